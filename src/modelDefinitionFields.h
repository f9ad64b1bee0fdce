// Definitions with a behaviour of their own on the command line: a file whose
// content becomes a multipart part, a password that may be queried at a prompt
// and is kept protected until the request is built, and a field holding the
// identifier of another object, which may instead be given by that object's
// name.
#pragma once

#include <rapidjson/document.h>

#include <list>
#include <memory>
#include <string>

#include "modelDefinitionBase.h"
#include "modelFilterProvider.h"

namespace cli {

class CliInputStream;
class CliPrintStream;
class ModelDefinitions;

class FileTypeDefinition : public DefinitionBase {
public:
    FileTypeDefinition(const std::string& jsonPath, const rapidjson::Value& schema);
    FileTypeDefinition(const FileTypeDefinition& other) = default;

    DefinitionPtr resolve() override;
    DefinitionPtr clone() override;
    // The first path given, or nothing.
    ValueHolderList getValues(const value_context_t& context) const override;
    // std::runtime_error "Not supported": a file has no JSON form.
    DefinitionJson getJson(const value_context_t& context, WipingPoolAllocator& allocator) const override;
    ParseNodePtr graph(const std::string& name, const ParseNodeWeak& successor, SessionContext* session) override;
    bool isTheSame(const DefinitionPtr& other) const override;
    // std::runtime_error "Not supported".
    void observe(const std::string& path, const rapidjson::Value& value,
                 ModelDefinitionObserver& observer) const override;
    // A file part of the first path given (opened now:
    // FailedToOpenFileForReadException), or empty.
    std::shared_ptr<HttpFormDataSourceBase> getForm(const std::string& fieldName,
                                                    const value_context_t& context) const override;
    std::string convertToServerFormat(const std::string& text, bool skipRangeCheck) const override;
    std::string formatDescription(bool plural) const override;
    // JSON null: objects leave a file out of their description.
    rapidjson::Value metaDescription(JsonAllocator& allocator) const override;
};

class PasswordDefinition : public DefinitionBase {
public:
    // The inner string definition is built from the same schema; the streams
    // are the registry's.
    PasswordDefinition(ModelDefinitions* registry, const std::string& jsonPath, const rapidjson::Value& schema);
    PasswordDefinition(const PasswordDefinition& other);

    DefinitionPtr resolve() override;
    DefinitionPtr clone() override;
    // The typed values, then per "secure" request a secret read at the prompt
    // "Password: " (a cleared value gives the null marker). A secret the input
    // ended before, or left empty at a terminal, is refused
    // (ClientException naming the option) before any request is built.
    ValueHolderList getValues(const value_context_t& context) const override;
    DefinitionJson getJson(const value_context_t& context, WipingPoolAllocator& allocator) const override;
    // -name <value>, -nameSecure (queried), and -clear_name when nullable.
    ParseNodePtr graph(const std::string& name, const ParseNodeWeak& successor, SessionContext* session) override;
    bool isTheSame(const DefinitionPtr& other) const override;
    void observe(const std::string& path, const rapidjson::Value& value,
                 ModelDefinitionObserver& observer) const override;
    std::shared_ptr<HttpFormDataSourceBase> getForm(const std::string& fieldName,
                                                    const value_context_t& context) const override;
    // Refused: a password is never a filter operand.
    std::string convertToServerFormat(const std::string& text, bool skipRangeCheck) const override;
    std::string formatDescription(bool plural) const override;
    rapidjson::Value metaDescription(JsonAllocator& allocator) const override;
    bool isSensitive() const override;

    // The option that asks for the secret ("-" name "Secure"), as the
    // grammar built last named it.
    std::string secureOptionName() const;

    DefinitionPtr definition_;
    CliInputStream* inputStream_;
    CliPrintStream* outputStream_;
    // The property name the grammar was built with.
    std::string optionName_;
    std::shared_ptr<PasswordDefinition> cloneSlot_;
};

class FilteredField : public DefinitionBase {
public:
    // Wraps `inner`, the definition chosen for the schema's format.
    FilteredField(ModelDefinitions* registry, const std::string& jsonPath, const rapidjson::Value& schema,
                  const DefinitionPtr& inner);
    // Base members with a fresh instance number; the inner definition shared.
    FilteredField(const FilteredField& other);

    DefinitionPtr resolve() override;
    DefinitionPtr clone() override;
    ValueHolderList getValues(const value_context_t& context) const override;
    DefinitionJson getJson(const value_context_t& context, WipingPoolAllocator& allocator) const override;
    // The inner grammar, and (when the kind offers lookups) the name option.
    ParseNodePtr graph(const std::string& name, const ParseNodeWeak& successor, SessionContext* session) override;
    bool isTheSame(const DefinitionPtr& other) const override;
    void observe(const std::string& path, const rapidjson::Value& value,
                 ModelDefinitionObserver& observer) const override;
    std::shared_ptr<HttpFormDataSourceBase> getForm(const std::string& fieldName,
                                                    const value_context_t& context) const override;
    std::string convertToServerFormat(const std::string& text, bool skipRangeCheck) const override;
    std::string formatDescription(bool plural) const override;
    rapidjson::Value metaDescription(JsonAllocator& allocator) const override;
    bool isSensitive() const override;

    // The server resolves "name:" texts itself (schema major version 3 on).
    static bool isNameMappingSupported();
    // A copy of `context` in which the names given are turned into what the
    // inner definition reads: "name:" texts or looked-up identifiers.
    value_context_t withNamePrefix(const value_context_t& context) const;

    // The option word that gives a name in place of `name` ("host_id" ->
    // "host_name"); `plural` for lists ("ids" -> "names").
    static std::string nameOptionWord(const std::string& name, bool plural);
    // The name option's help text made from the identifier's description.
    static std::string nameOptionDescription(const std::string& description, const std::string& kind);

    ModelFilterProvider* filterProvider_;
    DefinitionPtr definition_;
    ModelFilterProvider::FilterByName* filterByName_ = nullptr;
    bool filterLookupDone_ = false;
    std::shared_ptr<FilteredField> cloneSlot_;

protected:
    // Looks the resolver up once; false (after a WARN line) when there is none.
    bool findResolver();
};

class FilteredFieldArray : public FilteredField {
public:
    // A copy of the item with a fresh instance number.
    explicit FilteredFieldArray(const FilteredField& item);
    FilteredFieldArray(const FilteredFieldArray& other);

    DefinitionPtr clone() override;
    DefinitionJson getJson(const value_context_t& context, WipingPoolAllocator& allocator) const override;
    ParseNodePtr graph(const std::string& name, const ParseNodeWeak& successor, SessionContext* session) override;
    bool isTheSame(const DefinitionPtr& other) const override;

    std::shared_ptr<FilteredFieldArray> cloneSlot_;
};

}  // namespace cli
