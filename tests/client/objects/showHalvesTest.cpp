// The two halves of show (one record, the listing) of an object whose schema
// leaves one of them out: help tells why, a command that asks for it is
// refused with that reason, and the other half parses as it does.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <memory>
#include <string>
#include <vector>

#include "cliObject.h"
#include "client/grammar/grammarTestSupport.h"
#include "client/jsonTestSupport.h"
#include "client/output/outputTestSupport.h"
#include "exceptions.h"
#include "model.h"
#include "rootHelpOperation.h"

namespace cli {
namespace {

const char* const halvesSchema = R"({"swagger":"2.0","info":{"version":"3.6.0"},"basePath":"/api/rest",
  "paths":{
    "/vol":{"get":{"responses":{"200":{"description":"OK",
                   "schema":{"type":"array","items":{"$ref":"#/definitions/vol"}}}}}},
    "/vol/{id}":{"parameters":[{"name":"id","in":"path","required":true,"type":"integer"}],
                 "get":{"responses":{"200":{"description":"OK","schema":{"$ref":"#/definitions/vol"}}}}}},
  "definitions":{"vol":{"type":"object","properties":{"id":{"type":"integer"},"name":{"type":"string"}}}}})";

// The object "vol" of a schema, its grammar and what its commands print.
struct HalvesTree {
    explicit HalvesTree(const std::string& text) : root(&request) {
        document.Parse(text.c_str());
        EXPECT_FALSE(document.HasParseError()) << text;
        model = std::make_unique<Model>(document, &root, nullptr, nullptr, false);
        root.buildObjects(nullptr, &request, *model);
        object = root.findObject("vol");
        if (object != nullptr) grammar = object->buildObjectGraph(&session.context);
    }
    // What the words parse to: "refused: <message>", "show", or the parse error.
    std::string outcome(const std::vector<std::string>& words) {
        session.context.reset();
        Operation* operation = nullptr;
        try {
            operation = grammar->parse(words.cbegin(), words.cend());
        } catch (const CommandLineParsingException& e) {
            return e.getMessage();
        }
        if (dynamic_cast<UnavailableActionRequest::Refusal*>(operation) == nullptr) return "show";
        try {
            operation->execute();
        } catch (const ServerException& e) {
            return std::string("refused: ") + e.what();
        }
        return "refused without a reason";
    }
    std::string help() {
        session.context.reset();
        session.out.output.clear();
        const std::vector<std::string> words{"-h"};
        grammar->parse(words.cbegin(), words.cend())->execute();
        return test::plain(session.out.output);
    }

    HttpRequest* request = nullptr;
    CliObject root;
    rapidjson::Document document;
    std::unique_ptr<Model> model;
    test::TestSession session;
    CliObject* object = nullptr;
    ParseNodePtr grammar;
};

TEST(ShowHalves, AHalfThatCannotBeHadIsToldAndRefusedWhileTheOtherParses) {
    const std::string single = "/paths/~1vol~1{id}";
    const std::string listing = "/paths/~1vol/get/responses/200";
    const std::string request = "the server's schema describes its request in a form the command line cannot take (";
    const std::string reply = "the server's schema describes its reply in a form the client cannot read (";
    const std::vector<std::string> one{"-id", "1", "show"};
    const std::vector<std::string> all{"show"};
    const struct {
        const char* name;
        std::string pointer;  // "" for the schema as it is
        const char* value;
        std::string told;  // "" when both halves are there
        bool singleMissing;
    } cases[] = {
        {"both", "", nullptr, "", false},
        {"a reply that refers to nothing", single + "/get/responses/200", R"({"$ref":"#/responses/nope"})",
         "for one record, " + reply + "the reply refers to \"#/responses/nope\", which the schema does not define)",
         true},
        {"a place without a parameter", single + "/parameters", "[]",
         "for one record, " + request + "the path \"/api/rest/vol/{id}\" has a place \"{id}\" that no parameter fills)",
         true},
        {"a parameter of another name", single + "/parameters/0/name", R"("ID")",
         "for one record, " + request +
             "the path \"/api/rest/vol/{id}\" has no place \"{ID}\" for its parameter \"ID\")",
         true},
        {"items that refer to nothing", listing + "/schema/items", R"({"$ref":"#/definitions/nope"})",
         "for the listing, " + reply + "the reply refers to \"#/definitions/nope\", which the schema does not define)",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = c.pointer.empty() ? halvesSchema : test::withMember(halvesSchema, c.pointer, c.value);
        ASSERT_FALSE(text.empty());
        HalvesTree tree(text);
        ASSERT_NE(tree.object, nullptr);
        ASSERT_TRUE(tree.grammar);
        const std::string help = tree.help();
        const std::string refused = "refused: The action \"show\" of \"volume\" is not available: " + c.told + ".";
        if (c.told.empty()) {
            EXPECT_EQ(help.find("Not available"), std::string::npos) << help;
            EXPECT_EQ(tree.outcome(one), "show");
            EXPECT_EQ(tree.outcome(all), "show");
            continue;
        }
        EXPECT_NE(help.find("[show]\n  Not available: " + c.told + ".\n"), std::string::npos) << help;
        const std::vector<std::string>& missing = c.singleMissing ? one : all;
        const std::vector<std::string>& there = c.singleMissing ? all : one;
        EXPECT_EQ(tree.outcome(missing), refused);
        EXPECT_EQ(tree.outcome(there), "show");
        // Words after "show" go to the half asked for.
        std::vector<std::string> more = missing;
        more.insert(more.end(), {"-select", "name"});
        EXPECT_EQ(tree.outcome(more), refused);
        more = there;
        more.insert(more.end(), {"-select", "name"});
        EXPECT_EQ(tree.outcome(more), "show");
        // A mistake in a command of the half there is its own.
        more = there;
        more.insert(more.end(), {"-select", "bogus"});
        EXPECT_EQ(tree.outcome(more), "Command line parsing failed near \"bogus\" token.");
    }
}

}  // namespace
}  // namespace cli
