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

// An "allOf" of one type is that type: a definition made of one reference
// (to give it a description, say), used by either half of show or both, or a
// chain of such, is the record of the other half; both halves work. Parts
// that add members of their own make another type, and definitions that
// differ are refused as before.
TEST(ShowHalves, AnAllOfOfOneTypeIsThatTypeForBothHalves) {
    const std::string single = "/paths/~1vol~1{id}/get/responses/200/schema";
    const std::string items = "/paths/~1vol/get/responses/200/schema/items";
    const std::string aliasOfVol = R"({"allOf":[{"$ref":"#/definitions/vol"}]})";
    const std::string refused =
        "the server's schema gives the listing (/api/rest/vol) and the single record (/api/rest/vol/{id}) different "
        "definitions, which one show cannot print";
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> members;  // JSON pointer, value
        const char* record;  // the members of the show's record; "" when the halves differ
    } cases[] = {
        {"a plain reference on both halves", {}, "id name"},
        {"on both halves",
         {{"/definitions/vol5", aliasOfVol},
          {single, R"({"$ref":"#/definitions/vol5"})"},
          {items, R"({"$ref":"#/definitions/vol5"})"}},
         "id name"},
        {"on the single record only",
         {{"/definitions/vol5", aliasOfVol}, {single, R"({"$ref":"#/definitions/vol5"})"}},
         "id name"},
        {"on the listing only",
         {{"/definitions/vol5", aliasOfVol}, {items, R"({"$ref":"#/definitions/vol5"})"}},
         "id name"},
        {"a chain of two",
         {{"/definitions/vol5", aliasOfVol},
          {"/definitions/vol4", R"({"allOf":[{"$ref":"#/definitions/vol5"}]})"},
          {items, R"({"$ref":"#/definitions/vol4"})"}},
         "id name"},
        {"with a description of its own",
         {{"/definitions/vol5", R"({"description":"A volume.","allOf":[{"$ref":"#/definitions/vol"}]})"},
          {single, R"({"$ref":"#/definitions/vol5"})"}},
         "id name"},
        {"with a part that only describes",
         {{"/definitions/vol5",
           R"({"allOf":[{"$ref":"#/definitions/vol"},{"description":"A volume.","example":{"id":1}}]})"},
          {single, R"({"$ref":"#/definitions/vol5"})"}},
         "id name"},
        {"inline in the reply, with a description",
         {{single, R"({"description":"One volume.","allOf":[{"$ref":"#/definitions/vol"}]})"}},
         "id name"},
        // Members beside "allOf" are not read: the type is its part's.
        {"with properties beside it",
         {{"/definitions/vol5", R"({"allOf":[{"$ref":"#/definitions/vol"}],"properties":{"extra":{"type":"string"}}})"},
          {single, R"({"$ref":"#/definitions/vol5"})"}},
         "id name"},
        // A composite of one composite is that composite.
        {"around a composite",
         {{"/definitions/volx",
           R"({"allOf":[{"$ref":"#/definitions/vol"},{"properties":{"extra":{"type":"string"}}}]})"},
          {"/definitions/vol5", R"({"description":"A volume.","allOf":[{"$ref":"#/definitions/volx"}]})"},
          {items, R"({"$ref":"#/definitions/volx"})"},
          {single, R"({"$ref":"#/definitions/vol5"})"}},
         "id name extra"},
        // Another type: a part that adds members, one part of its own members
        // (however like the other's), a kind of a base with a discriminator,
        // another definition of the same members, one of other members.
        {"with a part that adds a member",
         {{"/definitions/vol5",
           R"({"allOf":[{"$ref":"#/definitions/vol"},{"properties":{"extra":{"type":"string"}}}]})"},
          {single, R"({"$ref":"#/definitions/vol5"})"}},
         ""},
        {"of one part of its own",
         {{"/definitions/vol5",
           R"({"allOf":[{"type":"object","properties":{"id":{"type":"integer"},"name":{"type":"string"}}}]})"},
          {single, R"({"$ref":"#/definitions/vol5"})"}},
         ""},
        {"around a base with a discriminator",
         {{"/definitions/base", R"({"type":"object","discriminator":"kind","properties":{"kind":{"type":"string"}}})"},
          {"/definitions/vol5", R"({"allOf":[{"$ref":"#/definitions/base"}]})"},
          {items, R"({"$ref":"#/definitions/base"})"},
          {single, R"({"$ref":"#/definitions/vol5"})"}},
         ""},
        {"another definition of the same members",
         {{"/definitions/vol7", R"({"type":"object","properties":{"id":{"type":"integer"},"name":{"type":"string"}}})"},
          {single, R"({"$ref":"#/definitions/vol7"})"}},
         ""},
        {"another definition",
         {{"/definitions/vol7", R"({"type":"object","properties":{"id":{"type":"integer"}}})"},
          {single, R"({"allOf":[{"$ref":"#/definitions/vol7"}]})"}},
         ""},
    };
    const std::vector<std::string> one{"-id", "1", "show"};
    const std::vector<std::string> all{"show", "-select", "name"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = halvesSchema;
        for (const auto& member : c.members) text = test::withMember(text, member.first, member.second.c_str());
        ASSERT_FALSE(text.empty());
        HalvesTree tree(text);
        ASSERT_NE(tree.object, nullptr);
        ASSERT_TRUE(tree.grammar);
        const std::string help = tree.help();
        if (*c.record == '\0') {
            EXPECT_NE(help.find("[show]\n  Not available: " + refused + ".\n"), std::string::npos) << help;
            EXPECT_EQ(tree.outcome(one),
                      "refused: The action \"show\" of \"volume\" is not available: " + refused + ".");
            continue;
        }
        // Help lists both halves, and both parse.
        EXPECT_EQ(help.find("Not available"), std::string::npos) << help;
        EXPECT_NE(help.find("[show]\n  volume [ -id <value> ] show"), std::string::npos) << help;
        EXPECT_EQ(tree.outcome(one), "show");
        EXPECT_EQ(tree.outcome(all), "show");
        // The record is the listing's, member for member.
        EXPECT_TRUE(tree.object->hasShow());
        if (!tree.object->hasShow()) continue;
        std::string members;
        for (const auto& property : tree.object->show_.objectDef_->properties_)
            members += (members.empty() ? "" : " ") + property.first;
        EXPECT_EQ(members, c.record);
    }
}

}  // namespace
}  // namespace cli
