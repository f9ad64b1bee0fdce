// The parameters of a REST operation or path: where each one goes in the
// request ("in"), its type definition, the command-line fragment through which
// the user gives it, and the forming of path, query, header, JSON body and
// multipart parts from the values the grammar collected.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "httpRequest.h"
#include "modelDefinitionBase.h"
#include "modelVersionData.h"

namespace cli {

class ModelDefinitions;

class ModelParameters {
public:
    // The Swagger "in" words.
    enum class Location : std::int32_t { query = 0, header = 1, path = 2, body = 3, formData = 4 };
    // The Swagger "collectionFormat" words.
    enum class CollectionFormat : std::int32_t { csv = 0, ssv = 1, tsv = 2, pipes = 3, multi = 4 };

    // A value text and whether any value was collected for it.
    using ValueText = std::pair<std::string, bool>;

    struct ParameterValue {
        // "name" (mandatory), the definition made from the parameter object
        // itself, "collectionFormat" (default csv).
        static ParameterValue fromParameter(ModelDefinitions* definitions, const std::string& location,
                                            const rapidjson::Value& parameter, bool keepUnresolved);
        // "name" (mandatory), the definition made from "schema" (mandatory).
        static ParameterValue fromSchema(ModelDefinitions* definitions, const std::string& location,
                                         const rapidjson::Value& parameter, bool keepUnresolved);

        // The definition's grammar under `name` (empty: the bare body grammar).
        ParseNodePtr graph(const std::string& name, const ParseNodeWeak& successor, SessionContext* session) const;
        // The collected values joined by the collection format's separator.
        // None: SyntaxException (msgRequiredParameterNotSet) when `mandatory`, else not present.
        ValueText valueText(const value_context_t& context, bool mandatory) const;
        // The collected values in the server's text form, in collected order.
        std::vector<std::string> values(const value_context_t& context) const;

        std::string name;
        DefinitionPtr definition;
        CollectionFormat collectionFormat = CollectionFormat::csv;
        ModelVersionData versionData;
    };

    struct Parameter {
        // Reads "in", "description", "required" and the value record; a
        // description holding "@novis" drops the parameter.
        Parameter(ModelDefinitions* definitions, const std::string& location, const rapidjson::Value& parameter,
                  bool keepUnresolved);

        // The member of the action's argument set: the body's grammar
        // unnamed, any other under "-name", optional unless required. A
        // drop (SilentlyDropExceptionImpl) names this parameter as its part.
        MaybeParseNodePtr graph(const ParseNodeWeak& successor, SessionContext* session) const;
        // "?" or "&", the encoded name, "=" and the encoded value text when a
        // value was given; the encoded texts of a secret are added to
        // `hiddenTexts` when it is not null.
        void appendQuery(const value_context_t& context, std::string& url,
                         std::vector<std::string>* hiddenTexts = nullptr) const;
        // ("name", joined value text) when a value was given. A text with a
        // line break or NUL throws SyntaxException: it would start a header
        // of its own.
        void appendHeader(const value_context_t& context, HttpHeaders& headers,
                          std::vector<std::string>* hiddenTexts = nullptr) const;
        // The body's JSON built with `allocator`, and whether it holds a secret value.
        DefinitionJson getJson(const value_context_t& context, WipingPoolAllocator& allocator) const;
        // The multipart part of the value, or empty.
        std::shared_ptr<HttpFormDataSourceBase> getForm(const value_context_t& context) const;

        Location location;
        std::string description;
        bool required = false;
        ParameterValue value;
    };

    using ParameterPtr = std::shared_ptr<Parameter>;

    // A parameter the request cannot go without (the body, a path
    // parameter, a required one) whose definition the client could not
    // build, with the drop that says why.
    struct Unbuilt {
        std::string name;
        // The parameter in the user's words.
        std::string part;
        std::exception_ptr drop;
    };

    // A parameter in the user's words: "the request body", or "the parameter"
    // and its name.
    static std::string userPart(bool body, const std::string& name);

    ModelParameters() = default;
    // Reads `parameters` (an array or null), then puts the inherited ones
    // (parameters and unbuilt ones) whose names the own list does not use in
    // front, shared.
    ModelParameters(ModelDefinitions* definitions, const std::string& location, const rapidjson::Value& parameters,
                    const ModelParameters& inherited, bool keepUnresolved);

    // Appends the parameters of one array (null adds nothing); dropped
    // elements are left out, and those the request needs are listed in
    // `unbuilt_`; two bodies, or a body with formData, drop the whole list.
    void read(ModelDefinitions* definitions, const std::string& location, const rapidjson::Value& parameters,
              bool keepUnresolved);

    // Rethrows the drop (SilentlyDropExceptionImpl) of the first unbuilt
    // parameter, naming it as the drop's part: a request without it would not be the one the schema
    // describes (a body sent empty), so the action is not offered.
    void throwIfUnbuilt() const;

    // Replaces every "{name}" of `url` by the encoded path value.
    // Missing placeholder: SchemaException (the server's fault); no value: msgRequiredParameterNotSet; an
    // empty value: msgRequiredParameterEmpty.
    static void formUrl(const Parameter& parameter, const value_context_t& context, std::string& url,
                        std::vector<std::string>* hiddenTexts = nullptr);

    static CollectionFormat collectionFormatFromString(const std::string& word, const std::string& location);
    static Location locationFromString(const std::string& word, const std::string& location);

    std::list<ParameterPtr> parameters_;
    std::vector<Unbuilt> unbuilt_;
};

}  // namespace cli
