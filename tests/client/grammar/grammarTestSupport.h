// Small helpers for grammar tests: a session context over recording streams, a
// terminal whose operation records that it ran, and shorthands for building
// and running grammars.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cliInputStream.h"
#include "client/console/consoleTestStreams.h"
#include "client/frame/noInputStream.h"
#include "modelDefinitions.h"
#include "parseNode.h"
#include "sessionContext.h"

namespace cli {
namespace test {

struct TestSession {
    explicit TestSession(std::uint64_t width = 0, bool console = false)
        : out(console, width), err(console, width), context("volume", in, out, err) {}
    NoInput in;
    RecordingStream out;
    RecordingStream err;
    StreamingOutputSessionContext context;
};

class NamedOperation : public Operation {
public:
    explicit NamedOperation(std::string name_) : name(std::move(name_)) {}
    void execute() override { ++runs; }
    std::string name;
    int runs = 0;
};

class TestTerminal : public TerminalNode {
public:
    explicit TestTerminal(const std::string& name) : operation(name) {}
    Operation* getOperation() override { return &operation; }
    NamedOperation operation;
};

inline std::shared_ptr<TestTerminal> terminal(const std::string& name = "done") {
    return std::make_shared<TestTerminal>(name);
}

// A definition whose instance number the value builders store under.
inline std::shared_ptr<DefinitionBase> booleanDefinition() {
    rapidjson::Document schema;
    schema.Parse(R"({"type":"boolean"})");
    return std::make_shared<SimpleTypeDefinition<bool>>("#/definitions/test", schema);
}

inline std::vector<std::string> words(std::initializer_list<const char*> list) {
    return std::vector<std::string>(list.begin(), list.end());
}

// The name of the operation reached.
inline std::string parseName(ParseNode& node, const std::vector<std::string>& tokens) {
    Operation* op = node.parse(tokens.cbegin(), tokens.cend());
    auto* named = dynamic_cast<NamedOperation*>(op);
    return named == nullptr ? std::string("<none>") : named->name;
}

// The parse error's message (empty when the line parsed).
inline std::string parseError(ParseNode& node, const std::vector<std::string>& tokens) {
    try {
        node.parse(tokens.cbegin(), tokens.cend());
    } catch (const CommandLineParsingException& e) {
        return e.getMessage();
    }
    return std::string("<parsed>");
}

inline CompletionResult completeWords(ParseNode& node, const std::vector<std::string>& tokens, bool ended) {
    return node.complete(tokens.cbegin(), tokens.cend(), ended);
}

inline std::vector<std::string> candidates(const CompletionResult& r) {
    return std::vector<std::string>(r.candidates.begin(), r.candidates.end());
}

inline std::vector<std::string> values(const value_context_t& scope, std::int32_t id) {
    const value_list_t* list = scope.findValues(id);
    if (list == nullptr) return {};
    return std::vector<std::string>(list->begin(), list->end());
}

inline std::string usage(ParseNode& node) {
    RecordingStream stream(false, 0);
    node.printUsage(stream, false);
    return stream.output;
}

// The parser's messages for a token it could not place and for missing
// mandatory keywords.
inline std::string near(const std::string& token) {
    return "Command line parsing failed near \"" + token + "\" token.";
}
inline std::string expected(const std::string& list) {
    return "Expected one of the following mandatory keywords: " + list + ".";
}

}  // namespace test
}  // namespace cli
