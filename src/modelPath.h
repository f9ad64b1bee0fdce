// The paths of the REST schema and their operations ("actions"): what each
// action reads from its operation object, the rules by which the client
// serves it or drops it, and the command-line grammar, URL, headers and body
// that a parsed command of the action becomes.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "httpRequest.h"
#include "modelParameters.h"
#include "modelResponses.h"
#include "modelVersionData.h"

namespace cli {

class ModelDefinitions;
class HttpBodyProviderBase;

// Option bits of ModelPathAction::buildArguments.
constexpr std::uint32_t actionOptionAsync = 1;
constexpr std::uint32_t actionOptionFormat = 2;

class ModelPathAction {
public:
    enum class Method : std::int32_t { post = 0, get = 1, del = 2, patch = 3 };

    // Reads the operation at `location` (the path template, "/" and the
    // method word) and applies the serving rules; an action the client
    // cannot serve throws SilentlyDropExceptionImpl.
    ModelPathAction(ModelDefinitions* definitions, const std::string* basePath, const std::string& location,
                    const std::string& methodWord, const std::string& pathTemplate, const rapidjson::Value& operation,
                    const ModelParameters& pathParameters, bool keepUnresolved);

    // The description unchanged, or the "@novis" drop naming `location`.
    static std::string checkVisible(const std::string& description, const std::string& location);
    // "post" 0, "get" 1, "delete" 2, "patch" 3; else UnmappedEnumException.
    static Method methodFromString(const std::string& word, const std::string& location);
    // {"application/json"}.
    static std::set<std::string> defaultMediaTypes();
    // ("Accept", mediaType).
    static std::pair<std::string, std::string> makeAcceptHeader(const std::string& mediaType);
    // The base path followed by the path template.
    std::string fullPath() const;

    // The action's grammar: path parameters, then the word `actionWord`,
    // then the other parameters (and the option bits' options) in any order,
    // then `successor`. Values are stored through `session`. A parameter the
    // request needs that could not be built throws its drop
    // (SilentlyDropExceptionImpl): the action is not offered.
    ParseNodePtr buildArguments(const std::string& actionWord, const ParseNodeWeak& successor, SessionContext* session,
                                std::uint32_t optionBits) const;
    // Throws the drop (SilentlyDropExceptionImpl) of what the action's
    // request cannot be built without: a parameter it needs that could not
    // be built, a brace of its path that opens or closes no place, a path
    // parameter its path has no place for, or a placeholder of its path that
    // no path parameter fills.
    void throwIfUnbuildable() const;
    // Completes `url` (given as fullPath()), adds the Accept header, the
    // header parameters and the body's Content-Type, sets `body` when the
    // request has one, and appends "is_async=true" when the async option was
    // given. The encoded texts of secret path and query values are added to
    // `hiddenTexts` (for HttpRequest::hideInTrace) when it is not null.
    void buildUrl(const value_context_t& context, std::string& url, HttpHeaders& headers,
                  std::shared_ptr<HttpBodyProviderBase>& body, std::vector<std::string>* hiddenTexts = nullptr) const;
    // Path values, query, header parameters and body of any parameter list.
    static void buildBody(const ModelParameters& parameters, const value_context_t& context, std::string& url,
                          HttpHeaders& headers, std::shared_ptr<HttpBodyProviderBase>& body,
                          std::vector<std::string>* hiddenTexts = nullptr);

    ModelVersionData versionData_;
    const std::string* basePath_;
    std::string pathTemplate_;
    Method method_;
    std::string description_;
    ModelParameters parameters_;
    ModelResponses responses_;
    bool simpleGet_ = false;
    bool formatOption_ = false;
    std::set<std::string> consumes_;
    std::set<std::string> produces_;
};

class ModelPath {
public:
    // One action per operation member of `pathItem`; the path-level
    // "parameters" go in front of every action's own. Members that are no
    // operation the client serves ("put", extensions, ...) are dropped with a
    // trace line, as are actions that cannot be served.
    ModelPath(ModelDefinitions* definitions, const std::string* basePath, const std::string& pathTemplate,
              const rapidjson::Value& pathItem, bool keepUnresolved);

    ModelVersionData versionData_;
    std::map<std::string, ModelPathAction> actions_;
    // The method words of the operations dropped for a cause the user can
    // be told (their reply cannot be read), with that cause.
    std::map<std::string, std::string> unavailable_;
};

}  // namespace cli
