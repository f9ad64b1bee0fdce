// The replies an operation declares, by status code: a description and the
// definition that walks the reply's JSON for the output.
#pragma once

#include <rapidjson/document.h>

#include <map>
#include <string>

#include "cliPrintStream.h"
#include "modelDefinitionBase.h"
#include "modelVersionData.h"

namespace cli {

class ModelDefinitions;

class ModelResponses {
public:
    struct Response {
        // "description" is mandatory; a "schema" that is present and not null
        // becomes the definition (resolved unless `keepUnresolved`). A schema
        // that cannot be built or resolved drops the response.
        Response(ModelDefinitions* definitions, const std::string& location, const rapidjson::Value& response,
                 bool keepUnresolved);

        ModelVersionData versionData;
        // Printed before the reply it documents.
        ServerText description;
        DefinitionPtr definition;  // empty without a schema
    };

    ModelResponses() = default;
    // One entry per member of the `responses` object; dropped members are
    // left out; none left drops the whole with "Responses are empty" (told
    // as the first dropped response's cause, when it has one).
    ModelResponses(ModelDefinitions* definitions, const std::string& location, const rapidjson::Value& responses,
                   bool keepUnresolved);

    // The entry of the status text, or null.
    const Response* find(const std::string& status) const;
    // When the response of `status` was dropped for a cause the user can be
    // told (its definition cannot be built), throws a drop of `location`
    // for `reason` that tells that cause, naming the reply as its part;
    // does nothing otherwise.
    void throwIfDropped(const std::string& status, const std::string& reason, const std::string& location) const;

    std::map<std::string, Response> responses_;

private:
    // A response dropped for a cause told in the user's words.
    struct Dropped {
        std::string plain;
        std::string member;
    };
    [[noreturn]] static void throwDrop(const std::string& reason, const std::string& location, const Dropped& cause);
    std::map<std::string, Dropped> dropped_;
};

}  // namespace cli
