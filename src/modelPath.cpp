/*
 * Turns each path item of a REST schema into actions, and a parsed command of an action into the
 * parts of a request. ModelPath reads the path-level parameters once, then builds a
 * ModelPathAction per operation member; a SilentlyDropExceptionImpl from one member skips that
 * member alone. The action's constructor applies the serving rules, while throwIfUnbuildable
 * checks path and parameters later, before buildArguments makes the grammar. That grammar stores
 * values through the session, and buildUrl takes them from the context: path values first, then
 * query, headers and body, and last the async flag.
 */
#include "modelPath.h"

#include "exceptionJson.h"
#include "exceptions.h"
#include "httpRequestBody.h"
#include "messageCatalogue.h"
#include "operation.h"
#include "outputOption.h"
#include "parseNodesChoice.h"
#include "parseNodesKeywords.h"
#include "utils.h"
#include "utilsJson.h"
#include "utilsTracing.h"

namespace cli {

namespace {

const char* const jsonMediaType = "application/json";
const char* const multipartMediaType = "multipart/form-data";
const char* const nameHint = "name:{name} can be used instead of {id}.";

// Both isOperationWord and methodFromString go by this table, so a word the first accepts has a
// row for the second. A new Method needs its row here, or its operations are dropped as
// unsupported members.
const utils::KeywordRow methodWords[] = {
    {static_cast<int>(ModelPathAction::Method::post), "post"},
    {static_cast<int>(ModelPathAction::Method::get), "get"},
    {static_cast<int>(ModelPathAction::Method::del), "delete"},
    {static_cast<int>(ModelPathAction::Method::patch), "patch"},
};

// The static null value outlives the call, which the returned reference needs. Callers can pass
// the result straight on to the parameter readers whether or not the member exists.
const rapidjson::Value& memberOrNull(const rapidjson::Value& object, const char* name, const std::string& location) {
    static const rapidjson::Value null;
    const rapidjson::Value* member = utils::findMember(object, name, location);
    return member == nullptr ? null : *member;
}

// A media type list: strings, numbers and booleans as text.
std::set<std::string> readMediaTypes(const rapidjson::Value& object, const char* name, const std::string& location) {
    const rapidjson::Value* member = utils::findMember(object, name, location);
    // An absent list means JSON, but a list that is present and empty gives an empty set. The
    // constructor then drops the action for an empty "consumes", and for an empty "produces"
    // unless the method is GET.
    if (member == nullptr) return ModelPathAction::defaultMediaTypes();
    if (!member->IsArray()) throw WrongTypeExceptionImpl(name, jsonArray, *member, location, CLI_SOURCE_FILE, __LINE__);
    std::set<std::string> types;
    for (const rapidjson::Value& element : member->GetArray()) {
        if (element.IsString()) {
            types.insert(utils::jsonToString(element, name, location));
        } else if (element.IsBool()) {
            types.insert(element.GetBool() ? "true" : "false");
        } else if (element.IsInt64()) {
            // The integer tests come before IsNumber, which holds for integers too: 3 becomes "3"
            // here, while std::to_string of a double writes six decimals, so 1.5 becomes
            // "1.500000".
            types.insert(std::to_string(element.GetInt64()));
        } else if (element.IsUint64()) {
            types.insert(std::to_string(element.GetUint64()));
        } else if (element.IsNumber()) {
            types.insert(std::to_string(element.GetDouble()));
        } else {
            throw WrongTypeExceptionImpl(name, jsonString, element, location, CLI_SOURCE_FILE, __LINE__);
        }
    }
    // Duplicates have collapsed and the texts are sorted, so which type stands first depends on
    // its text, not on its place in the schema.
    return types;
}

// Each type between double quotes, separated by ", ".
std::string typeList(const std::set<std::string>& types) {
    std::string text;
    for (const std::string& type : types) {
        if (!text.empty()) text += ", ";
        text += "\"" + type + "\"";
    }
    return text;
}

// The comparison is exact, so "GET" in capitals is no operation word.
bool isOperationWord(const std::string& word) {
    for (const utils::KeywordRow& row : methodWords) {
        if (word == row.keyword) return true;
    }
    return false;
}

}  // namespace

// ---- actions ------------------------------------------------------------------------

ModelPathAction::ModelPathAction(ModelDefinitions* definitions, const std::string* basePath,
                                 const std::string& location, const std::string& methodWord,
                                 const std::string& pathTemplate, const rapidjson::Value& operation,
                                 const ModelParameters& pathParameters, bool keepUnresolved)
    : basePath_(basePath), pathTemplate_(pathTemplate) {
    const std::string where = *basePath + location;
    if (!operation.IsObject())
        throw WrongTypeExceptionImpl(methodWord, jsonObject, operation, where, CLI_SOURCE_FILE, __LINE__);
    versionData_ = ModelVersionData(operation, where);
    method_ = methodFromString(methodWord, where);
    // A hidden description ends construction here, before the parameters and responses are read.
    description_ = checkVisible(utils::getMemberAsTextOr(operation, "description", where, ""), where);
    description_ = utils::truncateAt(utils::trimRight(description_), nameHint);
    parameters_ = ModelParameters(definitions, where + "/parameters", memberOrNull(operation, "parameters", where),
                                  pathParameters, keepUnresolved);
    responses_ = ModelResponses(definitions, where + "/responses",
                                utils::findMemberOrThrow(operation, "responses", where), keepUnresolved);
    simpleGet_ = utils::getMemberOr<bool>(operation, "x-simple_get", where, false);
    const bool formatCli = utils::getMemberOr<bool>(operation, "x-format_cli", where, false);
    // True for every GET, whatever "x-format_cli" says; the other methods need that member set to
    // true.
    formatOption_ = method_ == Method::get || formatCli;
    consumes_ = readMediaTypes(operation, "consumes", where);
    produces_ = readMediaTypes(operation, "produces", where);

    // One of the two types is enough: {"application/json", "text/plain"} passes, while
    // {"text/plain"} alone is dropped with that type in the message.
    if (consumes_.count(jsonMediaType) == 0 && consumes_.count(multipartMediaType) == 0) {
        throw SilentlyDropExceptionImpl("Action expects " + typeList(consumes_) + ". Not sure how to handle it", where,
                                        CLI_SOURCE_FILE, __LINE__);
    }
    if (method_ != Method::get) {
        if (produces_.count(jsonMediaType) == 0) {
            throw SilentlyDropExceptionImpl("POST expects " + typeList(produces_) + ". Not sure how to handle it",
                                            where, CLI_SOURCE_FILE, __LINE__);
        }
        // Narrowed to JSON because buildUrl asks for the first type in sorted order:
        // {"application/gzip", "application/json"} would otherwise send an Accept header for gzip.
        // A GET keeps its whole list.
        produces_ = defaultMediaTypes();
    } else if (responses_.find("200") == nullptr) {
        const char* const reason = "GET action expects HTTP 200 to be defined";
        // Throws when the 200 response was declared but dropped for a cause the user can be told,
        // so it must come before the general drop. In other cases it returns and the next line
        // throws.
        responses_.throwIfDropped("200", reason, where);
        throw SilentlyDropExceptionImpl(reason, where, CLI_SOURCE_FILE, __LINE__);
    }
}

std::string ModelPathAction::checkVisible(const std::string& description, const std::string& location) {
    if (description.find("@novis") != std::string::npos)
        throw SilentlyDropExceptionImpl("@novis", location, CLI_SOURCE_FILE, __LINE__);
    return description;
}

ModelPathAction::Method ModelPathAction::methodFromString(const std::string& word, const std::string& location) {
    return static_cast<Method>(utils::mapKeywordTable(word, location, methodWords));
}

std::set<std::string> ModelPathAction::defaultMediaTypes() { return std::set<std::string>{jsonMediaType}; }

std::pair<std::string, std::string> ModelPathAction::makeAcceptHeader(const std::string& mediaType) {
    return std::make_pair(std::string("Accept"), mediaType);
}

// basePath_ is a pointer the action does not own: the string handed to the constructor must
// outlive the action.
std::string ModelPathAction::fullPath() const { return *basePath_ + pathTemplate_; }

void ModelPathAction::throwIfUnbuildable() const {
    // Comes first, so a needed parameter that could not be built is reported ahead of a path that
    // is wrong as well.
    parameters_.throwIfUnbuilt();
    // A path the schema gets wrong is no request it describes: the action
    // is not offered, and nothing of it is sent.
    const auto refuse = [this](const std::string& reason, const std::string& plain) {
        // The plain text starts with its verb, and `part` names the path it speaks of. The lambda
        // throws on every call, so the checks below need no return after it.
        SilentlyDropExceptionImpl drop(reason, fullPath(), CLI_SOURCE_FILE, __LINE__, plain);
        drop.part = "the path \"" + fullPath() + "\"";
        throw drop;
    };
    // Each place of the path is a "{", its name and a "}": a brace outside
    // that form would be sent as it stands (the server would route it as it
    // likes).
    bool inPlace = false;
    // inPlace is true between a "{" and its "}". "/a/{b{c}" stops at the second "{" and "/a}" at
    // its "}", while "/a/{id" gets through the loop with inPlace still set and is refused after
    // it.
    for (const char c : pathTemplate_) {
        if (c == '{') {
            if (inPlace) refuse("A \"{\" inside a place", "has a \"{\" inside a place");
            inPlace = true;
        } else if (c == '}') {
            if (!inPlace) refuse("A \"}\" closes no place", "has a \"}\" that no \"{\" opens");
            inPlace = false;
        }
    }
    if (inPlace) refuse("A \"{\" is not closed", "has a \"{\" that no \"}\" closes");
    // A path parameter the path has no place for could be given and never
    // sent.
    for (const ModelParameters::ParameterPtr& parameter : parameters_.parameters_) {
        if (parameter->location != ModelParameters::Location::path) continue;
        // The braces belong to the searched text: a bare "id" would be found in "/a/{vid}", but
        // "{id}" is not.
        const std::string placeholder = "{" + parameter->value.name + "}";
        if (pathTemplate_.find(placeholder) != std::string::npos) continue;
        refuse("No place for the path parameter " + placeholder,
               "has no place \"" + placeholder + "\" for its parameter \"" + parameter->value.name + "\"");
    }
    // Every placeholder of the path needs a path parameter of its name: a
    // request with the placeholder left in it is no request the schema
    // describes.
    for (std::size_t open = pathTemplate_.find('{'); open != std::string::npos;
         open = pathTemplate_.find('{', open + 1)) {
        // The brace check above guarantees a "}" after each "{", so `close` is never npos. For
        // "/a/{id}" `open` is 3 and `close` is 6, and substr(4, 2) gives "id".
        const std::size_t close = pathTemplate_.find('}', open + 1);
        const std::string name = pathTemplate_.substr(open + 1, close - open - 1);
        bool filled = false;
        for (const ModelParameters::ParameterPtr& parameter : parameters_.parameters_) {
            // The location counts as well as the name: a query parameter called "id" does not fill
            // "{id}".
            if (parameter->location == ModelParameters::Location::path && parameter->value.name == name) {
                filled = true;
                break;
            }
        }
        if (filled) continue;
        const std::string placeholder = "{" + name + "}";
        refuse("No path parameter fills " + placeholder, "has a place \"" + placeholder + "\" that no parameter fills");
    }
}

ParseNodePtr ModelPathAction::buildArguments(const std::string& actionWord, const ParseNodeWeak& successor,
                                             SessionContext* session, std::uint32_t optionBits) const {
    // Refuses the action before any node is made, so a caller gets either a whole grammar or an
    // exception.
    throwIfUnbuildable();
    // The members need a successor that leads back to their set, but the set is constructed from
    // the finished members. CycleBack stands in as that successor until its target is assigned
    // below.
    auto back = std::make_shared<CycleBack>();
    std::vector<MaybeParseNodePtr> members;
    std::vector<ModelParameters::ParameterPtr> pathParameters;
    for (const ModelParameters::ParameterPtr& parameter : parameters_.parameters_) {
        if (parameter->location == ModelParameters::Location::path) {
            // Path parameters are held back, as they come before the action word and so must not
            // join the set that follows it.
            pathParameters.push_back(parameter);
            continue;
        }
        members.push_back(parameter->graph(back, session));
    }
    if ((optionBits & actionOptionFormat) != 0) members.push_back(buildCommonActionOptions(session, back));
    if ((optionBits & actionOptionAsync) != 0) {
        // The flag is given parameterIdAsync, the same id buildUrl looks up; the two must stay
        // equal or the option has no effect on the URL.
        auto flag = std::make_shared<AbstractPropertyFlag>("async", "", back, false, Message(msgAsyncHelp).format(),
                                                           false, VersionNotes(), "async", parameterIdAsync, session);
        auto optional = std::make_shared<AbstractArgSetOptional>(flag, back);
        members.push_back(std::make_shared<MaybeParseNode>(optional, false));
    }
    // The grammar is built from its end: this set leads to `successor`, the keyword to this set,
    // and the path parameters to the keyword.
    auto set = std::make_shared<AbstractArgSet>(members, successor);
    // Must be assigned before the grammar is used, since the members lead back through it.
    back->target = set;
    ParseNodePtr keyword = std::make_shared<AbstractKeyword>(actionWord, "", set, true, "");

    if (pathParameters.empty()) return keyword;
    // A single path parameter needs no set: its node leads straight to the keyword and becomes the
    // entry of the grammar.
    if (pathParameters.size() == 1) return pathParameters.front()->graph(keyword, session)->target;
    // Two or more path parameters get a set and a CycleBack of their own, so the path values loop
    // among themselves and leave only towards the keyword.
    auto pathBack = std::make_shared<CycleBack>();
    std::vector<MaybeParseNodePtr> pathMembers;
    for (const ModelParameters::ParameterPtr& parameter : pathParameters)
        pathMembers.push_back(parameter->graph(pathBack, session));
    auto pathSet = std::make_shared<AbstractArgSet>(pathMembers, keyword);
    pathBack->target = pathSet;
    return pathSet;
}

void ModelPathAction::buildUrl(const value_context_t& context, std::string& url, HttpHeaders& headers,
                               std::shared_ptr<HttpBodyProviderBase>& body,
                               std::vector<std::string>* hiddenTexts) const {
    // An operation that lists no reply type at all still gets JSON, the only
    // form the client reads.
    headers.push_back(makeAcceptHeader(produces_.empty() ? std::string(jsonMediaType) : *produces_.begin()));
    // Must run before the async flag is added, because the query parameters decide whether the URL
    // already has a "?".
    buildBody(parameters_, context, url, headers, body, hiddenTexts);
    // An entry without values counts as not given. With the option given, a URL ending in "/jobs"
    // gains "?is_async=true", and one ending in "/jobs?a=1" gains "&is_async=true".
    const value_list_t* async = context.findValues(parameterIdAsync);
    if (async != nullptr && !async->empty())
        url += url.find('?') == std::string::npos ? "?is_async=true" : "&is_async=true";
}

void ModelPathAction::buildBody(const ModelParameters& parameters, const value_context_t& context, std::string& url,
                                HttpHeaders& headers, std::shared_ptr<HttpBodyProviderBase>& body,
                                std::vector<std::string>* hiddenTexts) {
    using Location = ModelParameters::Location;
    // The list is walked once per location, so the order of the schema does not matter between
    // kinds: path values go in before any query text is appended to the URL.
    const auto& list = parameters.parameters_;
    for (const ModelParameters::ParameterPtr& parameter : list) {
        if (parameter->location == Location::path) ModelParameters::formUrl(*parameter, context, url, hiddenTexts);
    }
    for (const ModelParameters::ParameterPtr& parameter : list) {
        if (parameter->location == Location::query) parameter->appendQuery(context, url, hiddenTexts);
    }
    for (const ModelParameters::ParameterPtr& parameter : list) {
        if (parameter->location == Location::header) parameter->appendHeader(context, headers, hiddenTexts);
    }
    for (const ModelParameters::ParameterPtr& parameter : list) {
        // The first body parameter ends the method, so form parts are built only for a list
        // without one.
        if (parameter->location != Location::body) continue;
        auto json = std::make_shared<HttpJsonBodyProvider>();
        json->sensitive = parameter->value.definition->isSensitive();
        // The value is made with the provider's own allocator, so its memory lives as long as the
        // provider that keeps it.
        DefinitionJson value = parameter->getJson(context, json->allocator());
        json->secretGiven = value.secret;
        json->setJson(value.value);
        HttpJsonBodyProvider::addContentTypeHeader(headers);
        body = json;
        return;
    }
    auto form = std::make_shared<HttpFormData>();
    for (const ModelParameters::ParameterPtr& parameter : list) {
        if (parameter->location != Location::formData) continue;
        const bool sensitive = parameter->value.definition->isSensitive();
        // `sensitive` is set by the definition even when no value is given; `secretGiven` below is
        // set only once a sensitive parameter has yielded a part.
        if (sensitive) form->sensitive = true;
        std::shared_ptr<HttpFormDataSourceBase> part = parameter->getForm(context);
        if (!part) continue;
        form->addPart(part);
        if (sensitive) form->secretGiven = true;
    }
    // Without parts `body` stays as the caller passed it and no Content-Type header is added.
    if (form->partCount() == 0) return;
    form->addContentTypeHeader(headers);
    body = form;
}

// ---- paths --------------------------------------------------------------------------

ModelPath::ModelPath(ModelDefinitions* definitions, const std::string* basePath, const std::string& pathTemplate,
                     const rapidjson::Value& pathItem, bool keepUnresolved) {
    const std::string where = *basePath + pathTemplate;
    if (!pathItem.IsObject())
        throw WrongTypeExceptionImpl(pathTemplate, jsonObject, pathItem, *basePath, CLI_SOURCE_FILE, __LINE__);
    versionData_ = ModelVersionData(pathItem, where);
    ModelParameters pathParameters;
    // Read before the loop, because each action's constructor takes these parameters, wherever
    // "parameters" stands among the members.
    pathParameters.read(definitions, where + "/parameters", memberOrNull(pathItem, "parameters", where),
                        keepUnresolved);
    for (const auto& member : pathItem.GetObject()) {
        const std::string word(member.name.GetString(), member.name.GetStringLength());
        if (word == "parameters") continue;
        // The try block surrounds a single member, so a drop costs only that action. Exceptions of
        // other types leave the constructor, and the whole path with it.
        try {
            // Tested before the action is built: methodFromString would meet a word such as "put"
            // with UnmappedEnumException, which the handler below is not written for.
            if (!isOperationWord(word)) {
                // Methods the client has no command for, and extension members.
                throw SilentlyDropExceptionImpl("Unsupported path item member \"" + word + "\"", where + "/" + word,
                                                CLI_SOURCE_FILE, __LINE__);
            }
            // For the template "/jobs/{id}" and the word "get" the location is "/jobs/{id}/get";
            // the action's constructor puts the base path in front.
            ModelPathAction action(definitions, basePath, pathTemplate + "/" + word, word, pathTemplate, member.value,
                                   pathParameters, keepUnresolved);
            // emplace keeps the first entry, so a method word repeated in the path item does not
            // replace the action already stored.
            actions_.emplace(word, std::move(action));
        } catch (const SilentlyDropExceptionImpl& e) {
            // Traced when it was made; the other actions stay. One dropped
            // for a cause the user can be told is told where it is asked for.
            if (!e.plain.empty()) unavailable_.emplace(word, e.userReason());
        }
    }
}

}  // namespace cli
