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
    // left out; none left drops the whole with "Responses are empty".
    ModelResponses(ModelDefinitions* definitions, const std::string& location, const rapidjson::Value& responses,
                   bool keepUnresolved);

    // The entry of the status text, or null.
    const Response* find(const std::string& status) const;

    std::map<std::string, Response> responses_;
};

}  // namespace cli
