// A definition registry built from a "definitions" object written in the test,
// and a command line matched against a definition's grammar.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "modelDefinitionRegistry.h"
#include "modelTestSupport.h"

namespace cli {
namespace test {

struct Registry {
    explicit Registry(const std::string& definitions, ModelFilterProvider* provider = nullptr,
                      CliInputStream* in = nullptr, CliPrintStream* out = nullptr, bool keepUnresolved = false) {
        document.Parse(definitions.c_str());
        EXPECT_FALSE(document.HasParseError()) << definitions;
        registry = std::make_unique<ModelDefinitions>("#/definitions", document, provider, in, out, keepUnresolved);
    }
    DefinitionPtr operator[](const std::string& name) const { return registry->find("#/definitions/" + name); }

    rapidjson::Document document;
    std::unique_ptr<ModelDefinitions> registry;
};

// A definition built from one schema snippet and resolved as an owner would.
inline DefinitionPtr buildResolved(const std::string& schemaText, ModelDefinitions* registry = nullptr,
                                   const std::string& path = "#/definitions/t") {
    rapidjson::Document schema;
    schema.Parse(schemaText.c_str());
    EXPECT_FALSE(schema.HasParseError()) << schemaText;
    DefinitionPtr definition = makeDefinition(registry, path, schema);
    DefinitionPtr resolved = definition->resolve();
    return resolved ? resolved : definition;
}

// One command line matched against the grammar of a definition given with
// `name` (empty: a body), and the JSON that the definition then builds.
struct CommandLine {
    CommandLine(const DefinitionPtr& definition_, const std::string& name = "", CliInputStream* input = nullptr)
        : definition(definition_), end(terminal()) {
        (void)input;
        grammar = definition->graph(name, end, &session.context);
    }

    // "<parsed>" or the parse error.
    std::string parse(const std::vector<std::string>& tokens) {
        session.context.reset();
        return parseError(*grammar, tokens);
    }
    // The request JSON, "<absent>" when not present.
    std::string json() {
        WipingDocument document;
        DefinitionJson result = definition->getJson(*session.context.root, document.GetAllocator());
        return result.present ? jsonText(result.value) : std::string("<absent>");
    }
    std::string usageText() { return usage(*grammar); }

    DefinitionPtr definition;
    TestSession session;
    std::shared_ptr<TestTerminal> end;
    ParseNodePtr grammar;
};

}  // namespace test
}  // namespace cli
