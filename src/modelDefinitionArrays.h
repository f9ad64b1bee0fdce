// Array definitions: a list of simple values given as one comma-separated word
// after its option, and the object array whose items are objects given by
// repeating the item's option with its properties.
#pragma once

#include <rapidjson/document.h>

#include <memory>
#include <string>

#include "modelDefinitionBase.h"

namespace cli {

class ModelDefinitions;

class ArrayDefinition : public DefinitionBase {
public:
    // The item is built from the schema's "items" (MemberMissingExceptionImpl
    // without one); a dropped item drops the array.
    ArrayDefinition(ModelDefinitions* registry, const std::string& jsonPath, const rapidjson::Value& schema);
    // Base members with a fresh instance number; the item is shared.
    ArrayDefinition(const ArrayDefinition& other);

    // Resolves the item, then: objects (and placeholders) make an object array,
    // filtered fields a filtered-field array, simple values keep the array;
    // arrays, passwords and files drop it (SilentlyDropExceptionImpl).
    DefinitionPtr resolve() override;
    DefinitionPtr clone() override;
    // A copy whose item is the item's separate copy (the values are stored
    // under the item's number).
    DefinitionPtr separateCopy() override;
    // The item's values (stored under the item's instance number).
    ValueHolderList getValues(const value_context_t& context) const override;
    // Null when cleared; else the item's JSON, made an array of one when it is
    // a single value.
    DefinitionJson getJson(const value_context_t& context, WipingPoolAllocator& allocator) const override;
    ParseNodePtr graph(const std::string& name, const ParseNodeWeak& successor, SessionContext* session) override;
    bool isTheSame(const DefinitionPtr& other) const override;
    void observe(const std::string& path, const rapidjson::Value& value,
                 ModelDefinitionObserver& observer) const override;
    std::shared_ptr<HttpFormDataSourceBase> getForm(const std::string& fieldName,
                                                    const value_context_t& context) const override;
    // Always throws std::runtime_error: filter operands go through the item.
    std::string convertToServerFormat(const std::string& text, bool skipRangeCheck) const override;
    std::string formatDescription(bool plural) const override;
    rapidjson::Value metaDescription(JsonAllocator& allocator) const override;
    bool isSensitive() const override;

    DefinitionPtr items_;

private:
    // Tells a list that holds itself; not owned, may be null.
    ModelDefinitions* modelDefinitions_ = nullptr;
    std::shared_ptr<ArrayDefinition> cloneSlot_;

protected:
    // The clear flag of a nullable array, or null.
    ParseNodePtr clearFlag(const std::string& name, const ParseNodeWeak& successor, SessionContext* session) const;
    ParseNodePtr choiceOf(const ParseNodePtr& first, const std::string& name, const ParseNodeWeak& successor,
                          SessionContext* session) const;
};

class ObjectArrayDefinition : public ArrayDefinition {
public:
    // Made from an array whose item resolved to an object.
    explicit ObjectArrayDefinition(const ArrayDefinition& array);
    ObjectArrayDefinition(const ObjectArrayDefinition& other);

    DefinitionPtr clone() override;
    DefinitionPtr separateCopy() override;
    // The item's option with its properties, repeatable in the enclosing object.
    ParseNodePtr graph(const std::string& name, const ParseNodeWeak& successor, SessionContext* session) override;
    bool isTheSame(const DefinitionPtr& other) const override;

    std::shared_ptr<ObjectArrayDefinition> cloneSlot_;
};

}  // namespace cli
