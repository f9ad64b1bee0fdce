// What the object commands tell the documentation: the descriptions of path
// actions, downloads and shows, and the pages the writer makes of them.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cliAction.h"
#include "cliDocWriter.h"
#include "cliDownloadAction.h"
#include "cliShowAction.h"
#include "model.h"
#include "modelDefinitionBase.h"
#include "sessionContext.h"

namespace cli {
namespace {

// Writes the value without whitespace and with members in their stored order, so comparing the
// text also checks the order of the members.
std::string jsonText(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

// Wraps two JSON fragments, each a complete object, into a minimal Swagger document and builds a
// Model from it. Members are destroyed in reverse order, so the parsed document outlives the model
// made from it.
struct DescribedModel {
    DescribedModel(const std::string& paths, const std::string& definitions) {
        const std::string text = R"({"swagger":"2.0","info":{"version":"3.6.0"},"basePath":"/api/rest","paths":)" +
                                 paths + R"(,"definitions":)" + definitions + "}";
        document.Parse(text.c_str());
        // An ASSERT_ macro returns from its function and cannot be used in a constructor, so a
        // parse error is recorded here together with the whole text.
        EXPECT_FALSE(document.HasParseError()) << text;
        model = std::make_unique<Model>(document, nullptr, nullptr, nullptr, false);
    }
    // The reference points into the model's own maps and holds only while this object lives. A
    // path or method that the fragments lack throws std::out_of_range; methods are spelled in
    // lower case as in the JSON.
    const ModelPathAction& action(const std::string& path, const std::string& method) const {
        return model->paths_.at(path).actions_.at(method);
    }
    rapidjson::Document document;
    std::unique_ptr<Model> model;
    // The actions take the address of this pointer. It stays null, as the tests describe actions
    // and run none.
    HttpRequest* request = nullptr;
    // Lends its allocator to the described values, which therefore must not outlive this object.
    rapidjson::Document out;
    NullOutputSessionContext context;
};

// The listing's array items and the response for one id share a definition, so both can be merged
// into one show. Only the "post" carries "x-added", which gives one description with a version and
// one without.
const char* const thingPaths = R"({
    "/thing": {"get": {"responses": {"200": {"description": "OK",
                           "schema": {"type": "array", "items": {"$ref": "#/definitions/thing"}}}}},
               "post": {"description": "Creates a thing.", "x-added": "2.0",
                        "parameters": [{"name": "body", "in": "body", "required": true, "schema": {
                            "type": "object", "properties": {"name": {"type": "string", "description": "Its name"}}}}],
                        "responses": {"200": {"description": "OK"}}}},
    "/thing/{id}": {"get": {"parameters": [{"name": "id", "in": "path", "required": true, "type": "string"}],
                            "responses": {"200": {"description": "OK", "schema": {"$ref": "#/definitions/thing"}}}}},
    "/thing/{id}/log": {"get": {"description": "The log.", "produces": ["application/octet-stream"],
                                "parameters": [{"name": "id", "in": "path", "required": true, "type": "string"}],
                                "responses": {"200": {"description": "Log", "schema": {"type": "file"}}}}}})";

// The descriptions cover each ending: no full stop ("name"), an own line break ("Zeta"), a full
// stop ("size") and no description at all ("id"). "Zeta" stands between lower-case names so that
// sorted output differs from this order, and "owner" supplies the sub-fields.
const char* const thingDefinitions = R"({
    "thing": {"description": "A thing", "properties": {
        "name": {"type": "string", "description": "The name"},
        "Zeta": {"type": "string", "description": "Upper.\n"},
        "id": {"type": "string"},
        "size": {"type": "integer", "description": "Bytes."},
        "owner": {"$ref": "#/definitions/owner", "x-ref": "owner"}}},
    "owner": {"properties": {"id": {"type": "string"}, "name": {"type": "string"}}}})";

TEST(Describe, PathActionAndDownload) {
    DescribedModel m(thingPaths, thingDefinitions);
    CliAction create{"create", &m.action("/thing", "post"), &m.request};
    const rapidjson::Value described = create.describe(&m.context, m.out.GetAllocator());
    EXPECT_STREQ(described["name"].GetString(), "create");
    EXPECT_STREQ(described["description"].GetString(), "Creates a thing.");
    EXPECT_EQ(jsonText(described["version"]), R"({"x-added":"2.0"})");
    // Only the names are looked for, which leaves the layout of the grammar open. The body
    // property "name" has to turn up as the qualifier "-name".
    const std::string syntax = jsonText(described["syntax"]);
    EXPECT_NE(syntax.find(R"("name":"create")"), std::string::npos) << syntax;
    EXPECT_NE(syntax.find(R"("name":"-name")"), std::string::npos) << syntax;

    CliDownloadAction download;
    // A default-constructed download has no constructor arguments to take these from, so both are
    // set before describe is called.
    download.action_ = &m.action("/thing/{id}/log", "get");
    download.request_ = &m.request;
    const rapidjson::Value log = download.describe(&m.context, m.out.GetAllocator());
    EXPECT_STREQ(log["name"].GetString(), "download");
    EXPECT_STREQ(log["description"].GetString(), "The log.");
    // Without an "x-added" the member is absent, not an empty object.
    EXPECT_FALSE(log.HasMember("version"));
    EXPECT_TRUE(log["syntax"].IsObject());
}

TEST(Describe, ShowDefinitionAndCapabilities) {
    DescribedModel m(thingPaths, thingDefinitions);
    ShowAction show(&m.request);
    // Both halves go in under the same name, the listing and the show by id, before readShowModel
    // is called; the checks below read the result.
    show.mergeShowDefinition("thing", m.action("/thing", "get"), "3.6.0");
    show.mergeShowDefinition("thing", m.action("/thing/{id}", "get"), "3.6.0");
    show.readShowModel();
    // A fatal check: without paging_ the test ends here and does not go on to describe the show.
    ASSERT_TRUE(show.paging_);
    const rapidjson::Value described = show.describe(&m.context, m.out.GetAllocator());
    EXPECT_STREQ(described["name"].GetString(), "show");
    EXPECT_TRUE(described["syntax"].IsObject());

    // Query fields are headed by their type; the old description follows
    // after an empty line and ends the text with a full stop or its own
    // line break.
    const auto typeLine = [&](const char* field) {
        // The type's wording is taken from the field itself, so these checks pin the layout around
        // it and not the wording. A name that is no query field makes at() throw.
        return "Type: *" + show.queryFieldMap().at(field)->formatDescription(false) + "*\n";
    };
    const rapidjson::Value& properties = described["objectDef"]["properties"];
    EXPECT_EQ(properties["name"]["description"].GetString(), typeLine("name") + "\nThe name.\n");
    EXPECT_EQ(properties["Zeta"]["description"].GetString(), typeLine("Zeta") + "\nUpper.\n");
    // With no old description the text ends after the type line, and no empty line is added.
    EXPECT_EQ(properties["id"]["description"].GetString(), typeLine("id"));
    EXPECT_EQ(properties["size"]["description"].GetString(), typeLine("size") + "\nBytes.\n");
    // The member "description" was read above, so the object is not empty and stepping back from
    // its end is valid.
    const auto last = properties["name"].MemberEnd() - 1;
    EXPECT_STREQ(last->name.GetString(), "description");

    // Bytewise key order: upper case first, a field before its sub-fields.
    EXPECT_EQ(jsonText(described["capabilities"]), R"({"Zeta":{"filter":true,"search":true,"sort":true},)"
                                                   R"("id":{"filter":true,"search":true,"sort":true},)"
                                                   R"("name":{"filter":true,"search":true,"sort":true},)"
                                                   R"("owner.id":{"filter":true,"search":false,"sort":false},)"
                                                   R"("owner.name":{"filter":true,"search":false,"sort":false},)"
                                                   R"("size":{"filter":true,"search":true,"sort":true}})");

    // The writer makes a page of it: the record's attributes, then the show
    // section with its capability table and usage line.
    rapidjson::Value object(rapidjson::kObjectType);
    // The tree is built from the inside out, because AddMember moves a value into its parent and
    // leaves the source null. The result has the shape
    // {"Things":{"objects":{"thing":{"name":...,"actions":{"show":...}}}}}.
    object.AddMember("name", "thing", m.out.GetAllocator());
    rapidjson::Value actions(rapidjson::kObjectType);
    // The description is const and cannot be moved, so a deep copy goes into the tree.
    actions.AddMember("show", rapidjson::Value(described, m.out.GetAllocator()), m.out.GetAllocator());
    object.AddMember("actions", actions, m.out.GetAllocator());
    rapidjson::Value objects(rapidjson::kObjectType);
    objects.AddMember("thing", object, m.out.GetAllocator());
    rapidjson::Value category(rapidjson::kObjectType);
    category.AddMember("objects", objects, m.out.GetAllocator());
    rapidjson::Value root(rapidjson::kObjectType);
    root.AddMember("Things", category, m.out.GetAllocator());
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* file = ::open_memstream(&buffer, &size);
    ASSERT_NE(file, nullptr);
    { CliDocWriter writer("clidoc.adoc", root, file); }
    // The memory stream brings buffer and size up to date on a flush or close, so they are read
    // only after this. The writer's block has ended by then, so it never outlives its file. The
    // buffer is the caller's to free.
    std::fclose(file);
    const std::string page(buffer, size);
    std::free(buffer);
    // Searching backwards from position 0 tests for a prefix. The anchor is the record's id with
    // "#" and "/" each turned into "_".
    EXPECT_EQ(page.rfind("== Things\n\n[[__definitions_thing]]\n=== thing\nA thing\n", 0), 0u) << page;
    // The columns are Select, Sort and Search: "owner.name" can only be filtered by, so just the
    // first holds an X.
    EXPECT_NE(page.find("|**owner.name**\n^|X\n^|\n^|\n"), std::string::npos) << page;
    // The anchor joins the object's name, the action's position among its actions and the action's
    // name.
    EXPECT_NE(page.find("\n[[thing_0_show]]\n==== show\n"), std::string::npos) << page;
    EXPECT_NE(page.find("===== Format\n`thing "), std::string::npos) << page;
}

// An alias of a definition ("allOf" around it alone) is that definition:
// the show whose halves it joins, and a member that refers to it, are
// described by the definition's name, and a reference to what was described
// before names it as that description did. A value that names an object of
// another kind by "x-ref" says the kind.
TEST(Describe, AnAliasIsDescribedByTheNameOfItsDefinition) {
    // The listing returns "thing" and the show by id "thing_alias", so the two halves join only if
    // the alias is resolved.
    DescribedModel m(R"({
        "/thing": {"get": {"responses": {"200": {"description": "OK",
                       "schema": {"type": "array", "items": {"$ref": "#/definitions/thing"}}}}}},
        "/thing/{id}": {"get": {"parameters": [{"name": "id", "in": "path", "required": true, "type": "string"}],
                                "responses": {"200": {"description": "OK",
                                                      "schema": {"$ref": "#/definitions/thing_alias"}}}}}})",
                     R"({
        "thing": {"properties": {"id": {"type": "string"}, "parent": {"$ref": "#/definitions/thing"},
                                 "owner": {"$ref": "#/definitions/person"},
                                 "keeper": {"$ref": "#/definitions/person_alias"},
                                 "other_id": {"type": "string", "x-ref": "other"}}},
        "thing_alias": {"allOf": [{"$ref": "#/definitions/thing"}]},
        "person": {"properties": {"name": {"type": "string"}}},
        "person_alias": {"allOf": [{"$ref": "#/definitions/person"}]}})");
    ShowAction show(&m.request);
    show.mergeShowDefinition("thing", m.action("/thing", "get"), "3.6.0");
    show.mergeShowDefinition("thing", m.action("/thing/{id}", "get"), "3.6.0");
    show.readShowModel();
    const rapidjson::Value described = show.describe(&m.context, m.out.GetAllocator());
    const rapidjson::Value& record = described["objectDef"];
    EXPECT_STREQ(record["id"].GetString(), "#/definitions/thing");
    const rapidjson::Value& properties = record["properties"];
    // "parent" leads back to the record being described, so it has to be a reference; describing
    // it in place would never end.
    EXPECT_STREQ(properties["parent"]["type"].GetString(), "reference");
    EXPECT_STREQ(properties["parent"]["ref"].GetString(), "#/definitions/thing");
    // "owner" stands before "keeper" in the definition, so "person" is described in full here, and
    // "keeper", which reaches it through the alias, refers back to it.
    EXPECT_STREQ(properties["owner"]["id"].GetString(), "#/definitions/person");
    EXPECT_STREQ(properties["keeper"]["type"].GetString(), "reference");
    EXPECT_STREQ(properties["keeper"]["ref"].GetString(), "#/definitions/person");
    // The property is a plain string in the schema; its "x-ref" alone makes it a reference, though
    // no definition is called "other".
    EXPECT_STREQ(properties["other_id"]["type"].GetString(), "reference");
    EXPECT_STREQ(properties["other_id"]["x-ref"].GetString(), "other");
}

}  // namespace
}  // namespace cli
