// The REST model: parameters and URL forming, responses, paths and the
// serving rules, the grammar, URL, headers and body of actions, and whole
// models built from the bundled test server's schema and from broken ones.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/jsonTestSupport.h"
#include "exceptionJson.h"
#include "exceptions.h"
#include "globals.h"
#include "httpRequestBody.h"
#include "model.h"
#include "modelDefinitionObjects.h"
#include "modelTestSupport.h"
#include "utils.h"

namespace cli {
namespace {

using test::TraceCapture;

// A model built from a document written in the test; the document lives as
// long as the model.
struct TestModel {
    // The three null arguments stand for collaborators these tests do without, so the model rests
    // on the document alone. keepUnresolved goes straight through to Model; with true, a link that
    // leads nowhere stays in the model as a link instead of causing a drop. Whatever Model throws
    // leaves this constructor, and buildFailure depends on that.
    explicit TestModel(const std::string& text, bool keepUnresolved = false) {
        document.Parse(text.c_str());
        // A fatal assertion cannot be used in a constructor, so a parse error is recorded here and
        // construction goes on. The text is printed with the failure because the documents are
        // assembled from fragments, where a missing brace is easy to overlook.
        EXPECT_FALSE(document.HasParseError()) << text;
        model = std::make_unique<Model>(document, nullptr, nullptr, nullptr, keepUnresolved);
    }
    // Looks the action up in two steps, first the path and then the method. The path is given
    // without the base path, as in "/item/{id}", and the method in lower case as the schema writes
    // it. An unknown path and a path without that method both give null, so a test that must tell
    // them apart looks at paths_ itself. The pointer leads into the model's own map and is good
    // only while this TestModel lives.
    const ModelPathAction* action(const std::string& path, const std::string& method) const {
        const auto found = model->paths_.find(path);
        if (found == model->paths_.end()) return nullptr;
        const auto action = found->second.actions_.find(method);
        return action == found->second.actions_.end() ? nullptr : &action->second;
    }
    // Declared before the model on purpose: members are destroyed in reverse order, so the model
    // goes first and the document it was built from is still there at that moment. Swapping the
    // two declarations would reverse this.
    rapidjson::Document document;
    std::unique_ptr<Model> model;
};

// A document with the given "paths" and "definitions" members.
std::string documentWith(const std::string& paths, const std::string& definitions = "{}",
                         const std::string& version = "3.6.0") {
    // The pieces are joined as raw JSON, so paths and definitions must be complete objects and the
    // version must need no escaping. The result starts with "{" followed at once by a member;
    // SharedParametersResponsesAndPlainTags relies on this when it inserts further members at
    // position 1.
    return R"({"swagger":"2.0","info":{"version":")" + version + R"("},"basePath":"/api/rest","paths":)" + paths +
           R"(,"definitions":)" + definitions + "}";
}

// The message of whatever building `text` throws, or "<built>".
std::string buildFailure(const std::string& text) {
    // The model is built and thrown away; only the outcome matters. A document that builds gives
    // "<built>", which fails a search for an error text and can itself be the expected result.
    // Drops do not show up here, because they are traced and the build goes on, so tests of drops
    // read the trace instead.
    try {
        TestModel built(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<built>";
}

// One command line of an action, parsed and turned into its request.
struct Request {
    // Runs the steps in the order a command would: build the grammar, parse the tokens, then form
    // the request. A parse failure returns early and leaves url, error and headers empty, so an
    // empty error proves nothing unless parsed was checked too. Exceptions of buildUrl end up in
    // error, while those of buildArguments leave the constructor, which is why tests of refused
    // actions call buildArguments directly.
    Request(const ModelPathAction& action, const std::vector<std::string>& tokens, std::uint32_t bits = 0)
        : end(test::terminal()) {
        grammar = action.buildArguments("act", end, &session.context, bits);
        // The grammar was built against this context, and the reset comes before parsing so that
        // the values read later from its root are those of this one command line.
        session.context.reset();
        parsed = test::parseError(*grammar, tokens);
        if (parsed != "<parsed>") return;
        // buildUrl works on the string it is given: it starts as the template, for example
        // "/api/rest/item/{id}", and has its placeholders replaced and the query appended in
        // place. Without this line there would be nothing to fill.
        url = action.fullPath();
        try {
            action.buildUrl(*session.context.root, url, headers, body, &hidden);
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    std::string header(const std::string& name) const {
        for (const auto& h : headers) {
            if (h.first == name) return h.second;
        }
        return "<none>";
    }
    std::string bodyText() const {
        if (!body) return "<none>";
        if (auto* json = dynamic_cast<HttpJsonBodyProvider*>(body.get())) return json->data();
        auto* stream = dynamic_cast<HttpStreamingDataProviderBase*>(body.get());
        if (stream == nullptr) return "<unknown>";
        std::string out;
        // The stream is drained in pieces of up to 4096 bytes until read gives 0. Each piece is
        // appended with its length, so zero bytes inside an uploaded file do not cut the text
        // short.
        char buffer[4096];
        std::size_t n = 0;
        while ((n = stream->read(buffer, sizeof buffer)) > 0) out.append(buffer, n);
        return out;
    }
    // The session comes first among the members because the grammar is built with a pointer to its
    // context. Destruction runs in reverse order, so the grammar is gone before the context it was
    // given.
    test::TestSession session;
    std::shared_ptr<test::TestTerminal> end;
    ParseNodePtr grammar;
    std::string parsed;
    std::string url;
    std::string error;
    HttpHeaders headers;
    std::shared_ptr<HttpBodyProviderBase> body;
    std::vector<std::string> hidden;
};

// ---- URL encoding -------------------------------------------------------------------

TEST(RestModelUrl, EncodingTable) {
    // Letters, digits and "-", "_", ".", "~", "*" pass unchanged; other bytes become "%" and two
    // lower-case hex digits. Encoding goes byte by byte, so the two-byte UTF-8 letter "\xc3\xa9"
    // gives "%c3%a9", and a space gives "%20", not "+". The case with a zero byte passes its
    // length of 3 explicitly, since a plain literal would end at the zero and test an empty
    // string.
    const struct {
        std::string text;
        std::string encoded;
    } cases[] = {
        {"A-z_0.9~*", "A-z_0.9~*"},
        {"a b&c=d", "a%20b%26c%3dd"},
        {"x/y", "x%2fy"},
        {"\xc3\xa9", "%c3%a9"},
        {"", ""},
        {"%+?#", "%25%2b%3f%23"},
        {std::string("\0\x7f\xff", 3), "%00%7f%ff"},
        {"name:vol,1", "name%3avol%2c1"},
    };
    for (const auto& c : cases) EXPECT_EQ(utils::urlEncode(c.text), c.encoded) << c.text;
}

// ---- path and query forming -------------------------------------------------------------

const char* const queryPaths = R"({"/item/{id}": {
    "parameters": [{"name":"id","in":"path","required":true,"type":"string"}],
    "get": {"parameters": [
        {"name":"csv","in":"query","type":"array","items":{"type":"string"}},
        {"name":"ssv","in":"query","type":"array","items":{"type":"string"},"collectionFormat":"ssv"},
        {"name":"tsv","in":"query","type":"array","items":{"type":"string"},"collectionFormat":"tsv"},
        {"name":"pipes","in":"query","type":"array","items":{"type":"string"},"collectionFormat":"pipes"},
        {"name":"multi","in":"query","type":"array","items":{"type":"string"},"collectionFormat":"multi"},
        {"name":"key","in":"query","type":"string","format":"password"},
        {"name":"a b","in":"query","type":"string"}],
      "responses": {"200": {"description": "OK"}}}}})";

// Covers the list formats side by side. The values "a,b" are joined with the format's separator
// and the result is then encoded, so the separator is encoded too: csv gives "a%2cb", ssv "a%20b",
// tsv "a%09b" and pipes "a%7cb". Only multi repeats the name, as in "multi=a&multi=b". The
// parameter "csv" has no collectionFormat, which makes the comma form the default.
TEST(RestModelUrl, PathAndQueryForming) {
    TestModel built(documentWith(queryPaths));
    const ModelPathAction* get = built.action("/item/{id}", "get");
    ASSERT_NE(get, nullptr);
    // The tokens put "-id" before the word "act", because path parameters are read ahead of the
    // action word. The case giving "-multi" before "-pipes" expects "pipes" first in the URL: the
    // query follows the order of the schema's parameters, not that of the command line. The "a b"
    // case shows that parameter names are encoded like values.
    const struct {
        std::vector<std::string> tokens;
        std::string url;
    } cases[] = {
        {{"-id", "7", "act"}, "/api/rest/item/7"},
        {{"-id", "x/y", "act"}, "/api/rest/item/x%2fy"},
        {{"-id", " ", "act"}, "/api/rest/item/%20"},
        {{"-id", "7", "act", "-csv", "a,b"}, "/api/rest/item/7?csv=a%2cb"},
        {{"-id", "7", "act", "-ssv", "a,b"}, "/api/rest/item/7?ssv=a%20b"},
        {{"-id", "7", "act", "-tsv", "a,b"}, "/api/rest/item/7?tsv=a%09b"},
        {{"-id", "7", "act", "-pipes", "a,b"}, "/api/rest/item/7?pipes=a%7cb"},
        {{"-id", "7", "act", "-multi", "a&,b c"}, "/api/rest/item/7?multi=a%26&multi=b%20c"},
        {{"-id", "7", "act", "-multi", "a", "-pipes", "c,d"}, "/api/rest/item/7?pipes=c%7cd&multi=a"},
        {{"-id", "7", "act", "-a b", "x=y"}, "/api/rest/item/7?a%20b=x%3dy"},
    };
    for (const auto& c : cases) {
        Request request(*get, c.tokens);
        EXPECT_EQ(request.parsed, "<parsed>") << c.tokens.back();
        EXPECT_EQ(request.error, "") << c.url;
        EXPECT_EQ(request.url, c.url);
        // The operation names no "produces", and the request still asks for JSON. The body check
        // after it makes sure that path and query values do not leak into a body for a GET.
        EXPECT_EQ(request.header("Accept"), "application/json");
        EXPECT_EQ(request.bodyText(), "<none>");
    }
}

// The schema gives the parameter "key" the format "password". Its value has to travel in the URL
// like any other, so buildUrl reports it separately and the caller can mask it wherever the URL is
// shown.
TEST(RestModelUrl, SecretValuesAreHandedOnForHiding) {
    TestModel built(documentWith(queryPaths));
    Request request(*built.action("/item/{id}", "get"), {"-id", "7", "act", "-key", "p w/d"});
    ASSERT_EQ(request.error, "");
    EXPECT_EQ(request.url, "/api/rest/item/7?key=p%20w%2fd");
    // The value is reported in its encoded form, "p%20w%2fd" for "p w/d". That is the text
    // standing in the URL; searching the URL for the raw value would find nothing to hide.
    EXPECT_EQ(request.hidden, std::vector<std::string>{"p%20w%2fd"});
    // The same action with an ordinary parameter reports nothing, although its schema still
    // declares "key": only values that were given are handed on.
    Request plain(*built.action("/item/{id}", "get"), {"-id", "7", "act", "-csv", "p w"});
    EXPECT_TRUE(plain.hidden.empty());
}

// Three causes are kept apart: an empty value, a value never set, and a path without the
// parameter's placeholder. The first two are reported to the user in terms of the parameter, while
// the last is a SchemaException, because no other command line could mend it.
TEST(RestModelUrl, PathFailures) {
    TestModel built(documentWith(queryPaths));
    TraceCapture trace;
    // An empty string passes the grammar and is refused only when the URL is formed. Accepting it
    // would turn "/item/{id}" into "/item/", which addresses a different resource. The trace
    // capture must already exist here, since the check below reads what this step traced.
    Request empty(*built.action("/item/{id}", "get"), {"-id", "", "act"});
    EXPECT_EQ(empty.error, "Required parameter \"id\" cannot be empty.");
    EXPECT_NE(trace.finish().find("Failed to form url /api/rest/item/{id}. Paremeter \"{id}\" is empty"),
              std::string::npos);

    // Placeholder forming on its own: a missing placeholder, a missing value
    // and a template naming the placeholder more than once.
    rapidjson::Document parameter;
    parameter.Parse(R"({"name":"id","in":"path","required":true,"type":"string"})");
    // Builds the parameter without a model, which is enough here because its definition is a plain
    // string with no link to resolve. This lets formUrl be called with templates that do not match
    // the parameter.
    ModelParameters::Parameter id(nullptr, "#/p", parameter, false);
    test::StoredValues stored(*id.value.definition, {"v"});
    std::string url = "/api/rest/other";
    // A path without the parameter's place is the schema's fault.
    EXPECT_EQ(test::messageOf<SchemaException>([&] { ModelParameters::formUrl(id, stored.scope(), url); }),
              "The server's REST schema cannot be used (the path /api/rest/other has no \"{id}\" for its parameter "
              "\"id\"). Ask the system's administrator to check the server.");
    // Every copy of the placeholder takes the value.
    url = "/a/{id}/b/{id}/{id}";
    // formUrl edits the string in place and must go on after the first replacement:
    // "/a/{id}/b/{id}/{id}" with the value "v" becomes "/a/v/b/v/v". Stopping early would send a
    // literal "{id}" to the server.
    ModelParameters::formUrl(id, stored.scope(), url);
    EXPECT_EQ(url, "/a/v/b/v/v");
    // A scope in which no value was stored is the user's omission, so the expected type is
    // SyntaxException, unlike the empty value above, which was given but is of no use in a path.
    test::StoredValues none(*id.value.definition, {});
    url = "/a/{id}";
    EXPECT_EQ(test::messageOf<SyntaxException>([&] { ModelParameters::formUrl(id, none.scope(), url); }),
              "Required parameter \"id\" is not set.");
}

// ---- parameters ---------------------------------------------------------------------------

TEST(RestModelParameters, ReadingAndInheritance) {
    // One path with five parameter situations: get overrides, adds and hides, post has no list,
    // patch has null and delete has an empty list. The capture comes before the build because the
    // drop of "gone" is reported while the model is built.
    TraceCapture trace;
    TestModel built(documentWith(R"({"/p/{id}": {
        "parameters": [{"name":"id","in":"path","required":true,"type":"string"},
                       {"name":"shared","in":"query","type":"string"}],
        "get": {"parameters": [{"name":"id","in":"query","type":"integer"},
                               {"name":"own","in":"header","type":"string"},
                               {"name":"gone","in":"query","type":"string","description":"x @novis"}],
                "responses": {"200": {"description": "OK"}}},
        "post": {"responses": {"200": {"description": "OK"}}},
        "patch": {"parameters": null, "responses": {"200": {"description": "OK"}}},
        "delete": {"parameters": [], "responses": {"200": {"description": "OK"}}}}})"));
    // The trace is taken right after building, so the text searched below holds only what reading
    // the schema wrote.
    const std::string traced = trace.finish();
    const ModelPathAction* get = built.action("/p/{id}", "get");
    ASSERT_NE(get, nullptr);
    std::vector<std::string> names;
    std::vector<ModelParameters::Location> locations;
    for (const auto& p : get->parameters_.parameters_) {
        names.push_back(p->value.name);
        locations.push_back(p->location);
    }
    // The inherited "shared" first; the action's own "id" replaces the path's.
    EXPECT_EQ(names, (std::vector<std::string>{"shared", "id", "own"}));
    // Both "id" parameters have the same name, so the names alone could not show which one
    // survived. The path's own is in "path" and the action's is in "query"; finding query proves
    // that the replacement took place.
    EXPECT_EQ(locations[1], ModelParameters::Location::query);
    EXPECT_NE(traced.find("Dropping /api/rest/p/{id}/get/parameters/3 due to \"@novis\""), std::string::npos);
    // An absent list, null and an empty list all mean the same: the action takes over both
    // parameters of the path. The trace checked above counts parameters from 1, which is why
    // "gone", the third in the list of get, appears as "parameters/3".
    for (const char* method : {"post", "patch", "delete"}) {
        ASSERT_NE(built.action("/p/{id}", method), nullptr) << method;
        EXPECT_EQ(built.action("/p/{id}", method)->parameters_.parameters_.size(), 2u) << method;
        // Inherited parameters are shared between the actions.
        EXPECT_EQ(*std::next(built.action("/p/{id}", method)->parameters_.parameters_.begin()),
                  get->parameters_.parameters_.front());
    }
}

// Separates two severities. A parameter list that contradicts itself costs just the action that
// declares it, and the model is still built. A parameter of the wrong shape ends the build with an
// exception. The same pair of body parameters declared for the whole path, tried in
// BrokenDocuments, ends the build too.
TEST(RestModelParameters, ListLevelDropsAndErrors) {
    const std::string twoBodies = R"({"/p": {"post": {"parameters": [
        {"name":"a","in":"body","schema":{"type":"string"}},{"name":"b","in":"body","schema":{"type":"string"}}],
        "responses": {"200": {"description": "OK"}}}}})";
    const std::string bodyAndForm = R"({"/p": {"post": {"parameters": [
        {"name":"a","in":"formData","type":"string"},{"name":"b","in":"body","schema":{"type":"string"}}],
        "responses": {"200": {"description": "OK"}}}}})";
    {
        TraceCapture trace;
        TestModel a(documentWith(twoBodies));
        TestModel b(documentWith(bodyAndForm));
        // Using at() also checks that the path is still in the model: the action was dropped, not
        // the path with it, so a path with an empty action map is a state other code has to cope
        // with.
        EXPECT_TRUE(a.model->paths_.at("/p").actions_.empty());
        EXPECT_TRUE(b.model->paths_.at("/p").actions_.empty());
        const std::string traced = trace.finish();
        EXPECT_NE(traced.find("Dropping /api/rest/p/post/parameters due to \"More than one body parameter is "
                              "specified\""),
                  std::string::npos);
        EXPECT_NE(traced.find("due to \"Has both body & formData parameters\""), std::string::npos);
    }
    // Each text is placed as the only parameter of a GET, which is why the place ends in
    // "parameters/1". The cases cover words outside the known sets, a flag given as the text
    // "true" instead of a JSON boolean, and each of the members "in", "name" and, for a body,
    // "schema" left out.
    const struct {
        const char* parameter;
        const char* message;
    } errors[] = {
        {R"({"name":"a","in":"cookie","type":"string"})", "Invalid value \"cookie\" for /api/rest/p/get/parameters/1"},
        {R"({"name":"a","in":"query","type":"string","collectionFormat":"space"})", "Invalid value \"space\""},
        {R"({"name":"a","in":"query","type":"string","required":"true"})", "\"required\""},
        {R"({"name":"a","type":"string"})", "Failed to locate member \"in\""},
        {R"({"in":"query","type":"string"})", "Failed to locate member \"name\""},
        {R"({"name":"a","in":"body"})", "Failed to locate member \"schema\""},
    };
    for (const auto& e : errors) {
        const std::string message =
            buildFailure(documentWith(std::string(R"({"/p": {"get": {"parameters": [)") + e.parameter +
                                      R"(], "responses": {"200": {"description": "OK"}}}}})"));
        EXPECT_NE(message.find(e.message), std::string::npos) << message;
    }
    // An object in place of the list is an error, whereas null was accepted as "no parameters" in
    // the test above.
    EXPECT_NE(buildFailure(documentWith(R"({"/p": {"get": {"parameters": {}, "responses": {"200": {"description":
              "OK"}}}}})"))
                  .find("expected array"),
              std::string::npos);
}

// ---- responses --------------------------------------------------------------------------

TEST(RestModelResponses, EntriesDropsAndOrder) {
    // The responses of get cover four fates: "200" resolves its link, "201" has a null schema and
    // stays without a definition, "default" has no schema at all, and "404" refers to a missing
    // definition and is dropped. The post has nothing but such a broken response, so its drop
    // leaves the set empty and takes the action with it.
    const std::string definitions = R"({"thing": {"type":"object","properties":{"a":{"type":"string"}}}})";
    TraceCapture trace;
    TestModel built(documentWith(R"({"/r": {
        "get": {"responses": {"default": {"description":"D"}, "201": {"description":"C", "schema": null},
                              "200": {"description":"OK", "schema": {"$ref":"#/definitions/thing"}},
                              "404": {"description":"Lost", "schema": {"$ref":"#/definitions/none"}}}},
        "post": {"responses": {"200": {"description":"OK", "schema": {"$ref":"#/definitions/none"}}}}}})",
                                 definitions));
    const std::string traced = trace.finish();
    const ModelPathAction* get = built.action("/r", "get");
    ASSERT_NE(get, nullptr);
    std::vector<std::string> keys;
    // The document lists "default" first, yet the expected order is "200", "201", "default", the
    // sorted order of the keys. Output made by walking the responses therefore does not depend on
    // how the server orders them.
    for (const auto& entry : get->responses_.responses_) keys.push_back(entry.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"200", "201", "default"}));
    EXPECT_NE(get->responses_.find("200")->definition, nullptr);
    // A null definition is a valid state meaning that the reply has no described content, so users
    // of a response must test it before following it.
    EXPECT_EQ(get->responses_.find("201")->definition, nullptr);
    EXPECT_EQ(get->responses_.find("default")->description.raw(), "D");
    EXPECT_EQ(built.action("/r", "post"), nullptr);
    // The action dropped for its reply is kept with the cause, said of the
    // reply, for the commands to tell; the response dropped beside others is not.
    EXPECT_EQ(built.model->paths_.at("/r").unavailable_,
              (std::map<std::string, std::string>{
                  {"post", "the reply refers to \"#/definitions/none\", which the schema does not define"}}));
    // The drops are nested: the unresolved link drops the schema, which drops the response, and
    // for post the empty set then drops the action. Each level adds its own place to the trace, so
    // the reason text of the 404 itself begins with "Dropping".
    EXPECT_NE(traced.find("Dropping /api/rest/r/get/responses/404 due to \"Dropping"), std::string::npos);
    EXPECT_NE(traced.find("Failed to resolve link to \"#/definitions/none\""), std::string::npos);
    EXPECT_NE(traced.find("Dropping /api/rest/r/post/responses due to \"Responses are empty\""), std::string::npos);

    // For the REST change log the link stays as it is.
    TestModel kept(documentWith(R"({"/r": {"post": {"responses": {"200": {"description":"OK",
        "schema": {"$ref":"#/definitions/none"}}}}}})"),
                   true);
    // With keepUnresolved true the same post that was dropped above is present, and its definition
    // is a LinkDefinition that was never replaced by a target. Code working on such a model must
    // be ready to meet links.
    ASSERT_NE(kept.action("/r", "post"), nullptr);
    EXPECT_NE(dynamic_cast<LinkDefinition*>(kept.action("/r", "post")->responses_.find("200")->definition.get()),
              nullptr);

    // A missing "description" or a list in place of the response object breaks the document's
    // form, so it ends the build, while a link to an unknown definition above cost only the
    // response holding it.
    EXPECT_NE(buildFailure(documentWith(R"({"/r": {"get": {"responses": {"200": {}}}}})"))
                  .find("Failed to locate member \"description\""),
              std::string::npos);
    EXPECT_NE(buildFailure(documentWith(R"({"/r": {"get": {"responses": []}}})")).find("expected object"),
              std::string::npos);
}

// ---- paths and the serving rules ------------------------------------------------------------

TEST(RestModelPaths, ServingRules) {
    // The member reasonOrAccept has two meanings: for a served action it is the Accept header of
    // its request, otherwise it is a piece of the trace that explains the drop. The method matters
    // as well: a GET may produce "text/csv" and then asks for it, while a DELETE producing only
    // "text/plain" is dropped. JSON wins wherever it is offered, even in second place, and an
    // empty "produces" counts as none.
    const std::string ok = R"("responses": {"200": {"description": "OK"}})";
    const struct {
        std::string operation;
        std::string method;
        bool served;
        std::string reasonOrAccept;
    } cases[] = {
        {"{" + ok + "}", "post", true, "application/json"},
        {R"({"consumes":["multipart/form-data"],"produces":["application/json"],)" + ok + "}", "post", true,
         "application/json"},
        {R"({"consumes":["application/octet-stream"],)" + ok + "}", "post", false,
         "Action expects \"application/octet-stream\". Not sure how to handle it"},
        {R"({"consumes":["text/xml","text/plain"],)" + ok + "}", "get", false,
         "Action expects \"text/plain\", \"text/xml\". Not sure how to handle it"},
        {R"({"produces":["text/plain"],)" + ok + "}", "delete", false,
         "POST expects \"text/plain\". Not sure how to handle it"},
        {R"({"produces":["application/json","text/plain"],)" + ok + "}", "patch", true, "application/json"},
        {R"({"produces":["application/octet-stream","application/json"],)" + ok + "}", "get", true, "application/json"},
        {R"({"produces":["text/csv"],)" + ok + "}", "get", true, "text/csv"},
        {R"({"produces":[],)" + ok + "}", "get", true, "application/json"},
        {R"({"responses": {"201": {"description": "C"}, "default": {"description": "D"}}})", "get", false,
         "GET action expects HTTP 200 to be defined"},
        {R"({"description":"Hidden @novis",)" + ok + "}", "get", false, "due to \"@novis\""},
    };
    for (const auto& c : cases) {
        TraceCapture trace;
        TestModel built(documentWith(R"({"/x": {")" + c.method + "\": " + c.operation + "}}"));
        const std::string traced = trace.finish();
        const ModelPathAction* action = built.action("/x", c.method);
        // Fatal because the next lines use the action through its pointer; with a mere
        // expectation, an action wrongly dropped would crash the test instead of naming the
        // operation.
        ASSERT_EQ(action != nullptr, c.served) << c.operation;
        if (c.served) {
            Request request(*action, {"act"});
            EXPECT_EQ(request.header("Accept"), c.reasonOrAccept) << c.operation;
        } else {
            // The place is checked apart from the reason, so that a drop of some other element
            // with a similar text cannot satisfy the case.
            EXPECT_NE(traced.find("Dropping /api/rest/x/" + c.method), std::string::npos) << traced;
            EXPECT_NE(traced.find(c.reasonOrAccept), std::string::npos) << traced;
        }
    }
}

// The description is cut before the sentence beginning "name:{name}", and what follows it goes as
// well: "More" does not survive. The line break before the cut stays, giving "Makes one.\n", while
// the blanks at the end of "Lists. \t\r\n" are removed.
TEST(RestModelPaths, ActionFields) {
    TestModel built(documentWith(R"({"/x": {"x-added": "3.1",
        "post": {"description": "Makes one.\nname:{name} can be used instead of {id}. More", "x-format_cli": true,
                 "x-simple_get": true, "responses": {"200": {"description": "OK"}}},
        "get": {"description": "Lists. \t\r\n", "x-format_cli": false, "responses": {"200": {"description": "OK"}}},
        "patch": {"responses": {"200": {"description": "OK"}}}}})"));
    const ModelPathAction* post = built.action("/x", "post");
    const ModelPathAction* get = built.action("/x", "get");
    const ModelPathAction* patch = built.action("/x", "patch");
    ASSERT_TRUE(post && get && patch);
    EXPECT_EQ(post->description_, "Makes one.\n");
    EXPECT_EQ(get->description_, "Lists.");
    EXPECT_TRUE(post->formatOption_);
    // The get has "x-format_cli" set to false and is still expected to have the option; the patch,
    // which lacks the member, has it off. Reading the JSON value here would change what is
    // offered.
    EXPECT_TRUE(get->formatOption_);
    EXPECT_FALSE(patch->formatOption_);
    EXPECT_TRUE(post->simpleGet_);
    EXPECT_FALSE(get->simpleGet_);
    EXPECT_EQ(post->method_, ModelPathAction::Method::post);
    EXPECT_EQ(post->fullPath(), "/api/rest/x");
    EXPECT_EQ(*built.model->paths_.at("/x").versionData_.added_, "3.1");
    // The document names post, get, patch, but the actions come out as get, patch, post, sorted by
    // method name. Anything that lists them gets the same order whatever the schema's own order
    // is.
    std::vector<std::string> order;
    for (const auto& entry : built.model->paths_.at("/x").actions_) order.push_back(entry.first);
    EXPECT_EQ(order, (std::vector<std::string>{"get", "patch", "post"}));

    // An extension of the wrong type is not ignored as an unknown one would be: "yes" instead of a
    // boolean ends the build, and the message names the member.
    EXPECT_NE(buildFailure(documentWith(R"({"/x": {"get": {"x-simple_get": "yes", "responses": {"200":
              {"description": "OK"}}}}})"))
                  .find("x-simple_get"),
              std::string::npos);
    EXPECT_NE(buildFailure(documentWith(R"({"/x": {"get": {}}})")).find("Failed to locate member \"responses\""),
              std::string::npos);
}

// ---- action grammar, URL and body --------------------------------------------------------------

const char* const actionDefinitions = R"({
    "plain": {"type":"object","properties":{"name":{"type":"string"}}},
    "thing": {"type":"object","required":["name"],"properties":{
        "name":{"type":"string"},"size":{"type":"integer","format":"int64"},
        "secret":{"type":"string","format":"password"}}}})";

// The fixture for the action tests below. The definition "plain" has no password property and
// "thing" has one, which the checks of isSensitive depend on; "thing" also requires "name", so
// command lines for it must give one. "/pair" has two path parameters to test their order, and
// "/upload" is the one operation here with form data.
const char* const actionPaths = R"({
    "/plain": {"post": {"parameters": [{"name":"body","in":"body","schema":{"$ref":"#/definitions/plain"}}],
                        "responses": {"200": {"description": "OK"}}}},
    "/thing": {"post": {"parameters": [{"name":"body","in":"body","schema":{"$ref":"#/definitions/thing"}},
                                       {"name":"dry","in":"query","type":"boolean"}],
                        "responses": {"200": {"description": "OK"}}}},
    "/thing/{id}": {"patch": {"parameters": [{"name":"id","in":"path","required":true,"type":"integer"},
                                             {"name":"body","in":"body","schema":{"$ref":"#/definitions/thing"}},
                                             {"name":"X-Trace","in":"header","type":"string"},
                                             {"name":"X-Key","in":"header","type":"string","format":"password"}],
                              "responses": {"200": {"description": "OK"}}}},
    "/pair/{a}/{b}": {"delete": {"parameters": [{"name":"a","in":"path","required":true,"type":"string"},
                                                {"name":"b","in":"path","required":true,"type":"string"}],
                                 "responses": {"200": {"description": "OK"}}}},
    "/upload": {"post": {"consumes": ["multipart/form-data"],
                         "parameters": [{"name":"file","in":"formData","type":"file"},
                                        {"name":"note","in":"formData","type":"string"},
                                        {"name":"pin","in":"formData","type":"string","format":"password"}],
                         "responses": {"200": {"description": "OK"}}}}})";

// Traces a command line to the complete request. In the body, properties follow the order of the
// definition: "-size 5 -name v1" still gives the name first, and the integer is written as a
// number without quotes. The async flag becomes "is_async=true" after the action's own query, so
// it starts the query with "?" when it is alone and is joined with "&" after "dry=true".
TEST(RestModelActions, JsonBodiesAndAsync) {
    TestModel built(documentWith(actionPaths, actionDefinitions));
    const ModelPathAction* post = built.action("/thing", "post");
    const ModelPathAction* patch = built.action("/thing/{id}", "patch");
    ASSERT_TRUE(post && patch);
    const struct {
        const ModelPathAction* action;
        std::vector<std::string> tokens;
        std::string url;
        std::string body;
    } cases[] = {
        {post, {"act", "-name", "v1", "-size", "5"}, "/api/rest/thing", R"({"name":"v1","size":5})"},
        {post,
         {"act", "-size", "5", "-name", "v1", "-async"},
         "/api/rest/thing?is_async=true",
         R"({"name":"v1","size":5})"},
        {post,
         {"act", "-ASYNC", "-dry", "yes", "-name", "n"},
         "/api/rest/thing?dry=true&is_async=true",
         R"({"name":"n"})"},
        {patch, {"-id", "4", "act", "-name", "a b"}, "/api/rest/thing/4", R"({"name":"a b"})"},
    };
    for (const auto& c : cases) {
        // The bit actionOptionAsync adds the flag to the grammar; the flag is no parameter of the
        // schema. The case with "-ASYNC" shows that its letters may be in either case.
        Request request(*c.action, c.tokens, actionOptionAsync);
        ASSERT_EQ(request.parsed, "<parsed>") << c.url;
        EXPECT_EQ(request.error, "");
        EXPECT_EQ(request.url, c.url);
        EXPECT_EQ(request.bodyText(), c.body);
        // Compares the complete set of headers, so an extra one fails as well. "Content-Type"
        // belongs to the body: the upload without any form value, tested below, goes out without
        // it.
        EXPECT_EQ(request.headers, (HttpHeaders{{"Accept", "application/json"}, {"Content-Type", "application/json"}}));
    }
    // A shortened async flag is no async flag, and the action word is exact.
    EXPECT_NE(Request(*post, {"act", "-name", "n", "-asy"}, actionOptionAsync).parsed, "<parsed>");
    // The same tokens with "act" are accepted, so the refusal comes from the word alone. Unlike
    // the async flag, the action word must match in case.
    EXPECT_NE(Request(*post, {"ACT", "-name", "n"}, actionOptionAsync).parsed, "<parsed>");
    EXPECT_NE(Request(*post, {"ac", "-name", "n"}, actionOptionAsync).parsed, "<parsed>");
    // Without the bit there is no async flag.
    EXPECT_NE(Request(*post, {"act", "-name", "n", "-async"}, 0).parsed, "<parsed>");
    // A body without a password may be traced; one with a password property
    // is kept out of the trace.
    Request plain(*built.action("/plain", "post"), {"act", "-name", "n"}, 0);
    ASSERT_EQ(plain.error, "");
    EXPECT_EQ(plain.bodyText(), R"({"name":"n"})");
    EXPECT_FALSE(plain.body->isSensitive());
    // The password value stands in the body text in full, since the server needs it; what changes
    // is the mark isSensitive, which code writing traces has to consult before it prints a body.
    Request secret(*post, {"act", "-name", "n", "-secret", "s3"}, 0);
    ASSERT_EQ(secret.error, "");
    EXPECT_EQ(secret.bodyText(), R"({"name":"n","secret":"s3"})");
    EXPECT_TRUE(secret.body->isSensitive());
}

// A parameter the request needs (the body, a path parameter, a required one)
// whose definition cannot be built leaves the action unoffered, with that
// drop as the reason, instead of a request sent without it; an "allOf" part
// that only carries an example adds nothing to the body; an optional one is
// left out of the grammar alone.
TEST(RestModelActions, ARequestWithoutAPartItNeedsIsNotOffered) {
    const char* const definitions = R"({"plain": {"type":"object","properties":{"name":{"type":"string"}}}})";
    // A fragment for a list whose items are lists, a type that cannot be built. It is used first
    // for a required query parameter, then for an optional one and last for a path parameter, so
    // that the differing results come from the parameter's role alone.
    const char* const nested = R"("type":"array","items":{"type":"array","items":{"type":"string"}})";
    const struct {
        std::string parameters;
        std::vector<std::string> tokens;
        std::string body;     // the request's body; empty: the action is not offered
        std::string refusal;  // the drop that says why
    } cases[] = {
        {R"([{"name":"body","in":"body","required":true,"schema":{"allOf":[{"$ref":"#/definitions/plain"},
            {"type":"object","example":{"name":"n"}}]}}])",
         {"act", "-name", "n"},
         R"({"name":"n"})",
         ""},
        {R"([{"name":"body","in":"body","required":true,"schema":{"type":"object","example":{"name":"n"}}}])",
         {},
         "",
         "Dropping /api/rest/p/{id}/post/parameters/1 due to \"Empty object definition\""},
        {R"([{"name":"body","in":"body","schema":{"$ref":"#/definitions/missing"}}])",
         {},
         "",
         "Failed to resolve link to \"#/definitions/missing\""},
        {std::string(R"([{"name":"q","in":"query","required":true,)") + nested + "}]",
         {},
         "",
         "Arrays of arrays will not be supported ever"},
        {std::string(R"([{"name":"q","in":"query",)") + nested + R"(},{"name":"body","in":"body","schema":
            {"$ref":"#/definitions/plain"}}])",
         {"act", "-name", "n"},
         R"({"name":"n"})",
         ""},
    };
    // An empty body in the table marks a refusal, which works because an offered case here never
    // has an empty body.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameters);
        TraceCapture trace;
        TestModel built(documentWith(R"({"/p/{id}": {"parameters": [{"name":"id","in":"path","required":true,
            "type":"string"}], "post": {"parameters": )" +
                                         c.parameters + R"(, "responses": {"200": {"description": "OK"}}}}})",
                                     definitions));
        // The action is in the model even when it cannot be offered. The refusal comes later, when
        // the grammar is built, so finding an action in the model is no promise that
        // buildArguments will succeed.
        const ModelPathAction* post = built.action("/p/{id}", "post");
        ASSERT_NE(post, nullptr);
        if (c.body.empty()) {
            // buildArguments is called directly because the exception is the expected result. The
            // refusal carries the drop of the part that failed, for example the empty object
            // definition of the body, so the cause is known where the action is refused.
            const std::string refusal = test::messageOf<SilentlyDropExceptionImpl>([&] {
                auto end = test::terminal();
                test::TestSession session;
                post->buildArguments("act", end, &session.context, 0);
            });
            EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
            continue;
        }
        // The path's own "id" is needed by each offered case, so it is put in front here, ahead of
        // the "act" that begins the tokens in the table.
        std::vector<std::string> tokens{"-id", "7"};
        tokens.insert(tokens.end(), c.tokens.begin(), c.tokens.end());
        Request request(*post, tokens);
        ASSERT_EQ(request.parsed, "<parsed>");
        EXPECT_EQ(request.url, "/api/rest/p/7");
        EXPECT_EQ(request.bodyText(), c.body);
        // In the offered cases "-q" is unknown: either it was never declared, or it is the
        // optional list that was left out. Parsing must refuse it, since accepting it would
        // silently lose a value the user gave.
        EXPECT_NE(Request(*post, {"-id", "7", "act", "-q", "a"}).parsed, "<parsed>");
    }
    // A path parameter of the path that cannot be built, declared again by
    // the action, costs nothing; not declared again, it refuses the action.
    TraceCapture trace;
    // Here the path declares "id" as a list of lists. The get declares "id" again as a string,
    // which replaces the inherited one before anything needs it; the delete inherits it and has no
    // way to fill "{id}".
    const std::string paths = std::string(R"({"/p/{id}": {"parameters": [{"name":"id","in":"path","required":true,)") +
                              nested + R"(}], "get": {"parameters": [{"name":"id","in":"path","required":true,
        "type":"string"}], "responses": {"200": {"description": "OK"}}}, "delete": {"responses": {"200": {
        "description": "OK"}}}}})";
    TestModel built(documentWith(paths, definitions));
    ASSERT_NE(built.action("/p/{id}", "get"), nullptr);
    EXPECT_EQ(Request(*built.action("/p/{id}", "get"), {"-id", "7", "act"}).url, "/api/rest/p/7");
    ASSERT_NE(built.action("/p/{id}", "delete"), nullptr);
    // The model was built and holds the delete, so the cause surfaces just here. The message must
    // still name the nested list, not merely say that the path has an unfilled place.
    EXPECT_NE(test::messageOf<SilentlyDropExceptionImpl>([&] {
                  auto end = test::terminal();
                  test::TestSession session;
                  built.action("/p/{id}", "delete")->buildArguments("act", end, &session.context, 0);
              }).find("Arrays of arrays"),
              std::string::npos);
}

// Every placeholder of a path is filled, every copy with the same value; a
// placeholder that no path parameter fills, a path parameter that has no
// place in the path, and a brace that opens or closes no place leave the
// action unbuildable, the path named in the reason.
TEST(RestModelActions, APathIsBuiltOnlyWithEveryPlaceholderFilled) {
    // Each case is a path template with its parameter list. One with a URL must be buildable and
    // give exactly that URL; one without must be refused with exactly the given reason. Where a
    // parameter link leads nowhere, the expected reason names that link and not the unfilled
    // "{id}" that follows from it, since the link is the cause.
    const char* const id = R"({"name":"id","in":"path","required":true,"type":"string"})";
    const std::string ids = std::string("[") + id + "]";
    const std::string xy = R"([{"name":"x","in":"path","required":true,"type":"string"},
        {"name":"y","in":"path","required":true,"type":"string"}])";
    const struct {
        std::string path;
        std::string parameters;
        std::string url;     // empty: the action is not offered
        std::string reason;  // why not, in the user's words
        // The default serves the cases whose parameter is "id". The path "/a/{x}-{y}" gives its
        // own words, "-x 1 -y 2", and shows that two places may share one path segment: the result
        // is "/a/1-2".
        std::vector<std::string> words = {"-id", "7"};
    } cases[] = {
        {"/p/{id}", ids, "/api/rest/p/7", ""},
        {"/p/{id}/q/{id}", ids, "/api/rest/p/7/q/7", ""},
        {"/a/{x}-{y}", xy, "/api/rest/a/1-2", "", {"-x", "1", "-y", "2"}},
        {"/p/{id}/q/{sid}", ids, "",
         "the path \"/api/rest/p/{id}/q/{sid}\" has a place \"{sid}\" that no parameter fills"},
        {"/p/{id}", "[]", "", "the path \"/api/rest/p/{id}\" has a place \"{id}\" that no parameter fills"},
        {"/p/{id}", R"([{"$ref":"#/parameters/nope"}])", "",
         "a parameter refers to \"#/parameters/nope\", which the schema does not define"},
        // A path parameter without its place could be given and never sent.
        {"/p/{sid}", ids, "", "the path \"/api/rest/p/{sid}\" has no place \"{id}\" for its parameter \"id\""},
        // A brace outside a place would be sent as it stands.
        {"/p/{id}}", ids, "", "the path \"/api/rest/p/{id}}\" has a \"}\" that no \"{\" opens"},
        {"/p/x}/{id}", ids, "", "the path \"/api/rest/p/x}/{id}\" has a \"}\" that no \"{\" opens"},
        {"/p/{id}/x{", ids, "", "the path \"/api/rest/p/{id}/x{\" has a \"{\" that no \"}\" closes"},
        {"/p/{id}{", ids, "", "the path \"/api/rest/p/{id}{\" has a \"{\" that no \"}\" closes"},
        {"/p/{{id}}", ids, "", "the path \"/api/rest/p/{{id}}\" has a \"{\" inside a place"},
        {"/p/{a{id}", ids, "", "the path \"/api/rest/p/{a{id}\" has a \"{\" inside a place"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.parameters);
        TraceCapture trace;
        TestModel built(documentWith("{\"" + c.path + "\": {\"delete\": {\"parameters\": " + c.parameters +
                                     R"(, "responses": {"200": {"description": "OK"}}}}})"));
        const ModelPathAction* remove = built.action(c.path, "delete");
        // A path with faulty braces does not drop the action from the model; it stays there, and
        // throwIfUnbuildable reports it. Callers therefore have to ask before they offer it.
        ASSERT_NE(remove, nullptr);
        if (c.url.empty()) {
            // The exception is caught by hand because the check is on userReason, the wording
            // meant for the user, and not on what(). Should nothing be thrown, ADD_FAILURE reports
            // it; otherwise such a case would pass without a single check.
            try {
                remove->throwIfUnbuildable();
                ADD_FAILURE() << "built";
            } catch (const SilentlyDropExceptionImpl& e) {
                EXPECT_EQ(e.userReason(), c.reason);
            }
            continue;
        }
        EXPECT_NO_THROW(remove->throwIfUnbuildable());
        // The table entry is constant, so the words are copied before the action word is added. It
        // goes last because the parameters of these cases are path parameters, which precede it.
        std::vector<std::string> words = c.words;
        words.push_back("act");
        EXPECT_EQ(Request(*remove, words).url, c.url);
    }
}

// A header parameter is given by its own name, so "X-Trace" becomes the option "-X-Trace". Such
// values appear neither in the URL nor in the body, and like the query options they follow the
// action word.
TEST(RestModelActions, HeaderParametersAreSent) {
    TestModel built(documentWith(actionPaths, actionDefinitions));
    const ModelPathAction* patch = built.action("/thing/{id}", "patch");
    Request request(*patch, {"-id", "4", "act", "-X-Trace", "t-1", "-X-Key", "k", "-name", "n"});
    ASSERT_EQ(request.error, "");
    EXPECT_EQ(
        request.headers,
        (HttpHeaders{
            {"Accept", "application/json"}, {"X-Trace", "t-1"}, {"X-Key", "k"}, {"Content-Type", "application/json"}}));
    // The value of "X-Key" is reported for hiding because of its password format, while the
    // ordinary "X-Trace" value is not. Secrets in headers thus reach the caller by the same list
    // as those in the query.
    EXPECT_EQ(request.hidden, std::vector<std::string>{"k"});
    // A value that would start a header line of its own is refused.
    Request injected(*patch, {"-id", "4", "act", "-X-Trace", "a\r\nX-Evil: 1", "-name", "n"});
    // A header line ends at CR LF, so "a\r\nX-Evil: 1" would be read as two headers. The value
    // gets through the grammar and is refused in buildUrl, which is why error is checked and not
    // parsed.
    EXPECT_NE(injected.error, "");
    EXPECT_EQ(injected.header("X-Evil"), "<none>");
}

// The parameters before the word may come in either order; each fills the place of its own name,
// so "-b 2 -a \"x y\"" still gives "/pair/x%20y/2".
TEST(RestModelActions, PathParametersBeforeTheWord) {
    TestModel built(documentWith(actionPaths, actionDefinitions));
    const ModelPathAction* pair = built.action("/pair/{a}/{b}", "delete");
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(Request(*pair, {"-a", "1", "-b", "2", "act"}).url, "/api/rest/pair/1/2");
    EXPECT_EQ(Request(*pair, {"-b", "2", "-a", "x y", "act"}).url, "/api/rest/pair/x%20y/2");
    // A missing path parameter is caught while parsing, so no URL with an unfilled place is ever
    // formed from this command line. The next check shows that the position counts as well: the
    // same options after the word are refused.
    EXPECT_NE(Request(*pair, {"-a", "1", "act"}).parsed, "<parsed>");
    EXPECT_NE(Request(*pair, {"act", "-a", "1", "-b", "2"}).parsed, "<parsed>");
}

TEST(RestModelActions, MultipartBodies) {
    // mkstemp writes the unique name into this array in place of the six X, so it has to be a
    // writable array and not a pointer to a literal. Afterwards path holds the real file name used
    // below.
    char path[] = "/tmp/halv_upload_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "file bytes", 10), 10);
    ::close(fd);
    TestModel built(documentWith(actionPaths, actionDefinitions));
    const ModelPathAction* upload = built.action("/upload", "post");
    ASSERT_NE(upload, nullptr);

    // With no form value given there is no body at all, and hence no "Content-Type", although the
    // operation consumes multipart forms. The body is a null pointer, not an empty form, so
    // callers must test it before use.
    Request none(*upload, {"act"});
    EXPECT_EQ(none.error, "");
    EXPECT_EQ(none.body, nullptr);
    EXPECT_EQ(none.headers, (HttpHeaders{{"Accept", "application/json"}}));

    Request both(*upload, {"act", "-file", path, "-note", "hi"});
    ASSERT_EQ(both.error, "");
    ASSERT_NE(both.body, nullptr);
    const std::string contentType = both.header("Content-Type");
    // The boundary is part of the header and not known to the test, so only the beginning is
    // compared: rfind with position 0 finds the prefix there or nowhere.
    ASSERT_EQ(contentType.rfind("multipart/form-data; boundary=", 0), 0u);
    // The body is read into one string that all later checks use, so the stream is drained once.
    // The file is removed at the very end, after this read, so the test holds whether the body
    // opens the file when it is made or when it is read.
    const std::string text = both.bodyText();
    // Taking the text from position 5 strips the five characters "/tmp/", so the expected file
    // name is the last part of the path. The server is told the name of the file and not where it
    // lies on the client's machine.
    EXPECT_NE(text.find("name=\"file\"; filename=\"" + std::string(path).substr(5) + "\""), std::string::npos);
    EXPECT_NE(text.find("file bytes"), std::string::npos);
    EXPECT_NE(text.find("name=\"note\""), std::string::npos);
    // The parts stand in the order of the schema's parameters, the file before the note.
    EXPECT_LT(text.find("file bytes"), text.find("name=\"note\""));
    // A password part marks the whole form, whether or not it was given.
    EXPECT_TRUE(both.body->isSensitive());
    ::unlink(path);
}

// ---- definitions that refer to themselves or that members share --------------------

// A node whose members lead back to its own definition, directly and through
// a list: its body is made of what the command gives; the members leading
// back are not offered, as members the command line cannot take are not.
TEST(RestModelShared, ASelfReferringBodyIsSentWithoutTheMembersLeadingBack) {
    // "node" leads back to itself twice, through "parent" directly and through the items of
    // "children". Expanding these members into options would never end, so the grammar has to
    // leave them out while "name" remains usable.
    const char* const definitions = R"({"node":{"type":"object","properties":{"name":{"type":"string"},
        "parent":{"$ref":"#/definitions/node"},"children":{"type":"array","items":{"$ref":"#/definitions/node"}}}}})";
    const char* const paths = R"({"/node":{"post":{"parameters":[{"name":"body","in":"body","required":true,
        "schema":{"$ref":"#/definitions/node"}}],"responses":{"201":{"description":"Created","schema":{
        "$ref":"#/definitions/node"}}}}},"/node/{id}":{"patch":{"parameters":[{"name":"id","in":"path",
        "required":true,"type":"integer"},{"name":"body","in":"body","required":true,"schema":{
        "$ref":"#/definitions/node"}}],"responses":{"204":{"description":"Done"}}}}})";
    TraceCapture trace;
    TestModel built(documentWith(paths, definitions));
    const ModelPathAction* post = built.action("/node", "post");
    const ModelPathAction* patch = built.action("/node/{id}", "patch");
    ASSERT_TRUE(post && patch);
    const struct {
        const ModelPathAction* action;
        std::vector<std::string> tokens;
        std::string url;
    } cases[] = {
        {post, {"act", "-name", "q"}, "/api/rest/node"},
        {post, {"act", "-name", "q", "-async"}, "/api/rest/node?is_async=true"},
        {patch, {"-id", "1", "act", "-name", "q"}, "/api/rest/node/1"},
        {patch, {"-id", "1", "act", "-name", "q", "-async"}, "/api/rest/node/1?is_async=true"},
    };
    // The four cases share one expected body, so neither the method, the path parameter nor the
    // async flag may change it. Nothing may be added for the members left out, not even as null or
    // an empty list.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Request request(*c.action, c.tokens, actionOptionAsync);
        ASSERT_EQ(request.parsed, "<parsed>");
        EXPECT_EQ(request.error, "");
        EXPECT_EQ(request.url, c.url);
        EXPECT_EQ(request.bodyText(), R"({"name":"q"})");
    }
    // The members leading back are missing from the grammar, so naming one is a parse error. The
    // value could otherwise be given and then not sent.
    EXPECT_NE(Request(*post, {"act", "-name", "q", "-parent", "-name", "p"}).parsed, "<parsed>");
    EXPECT_NE(Request(*post, {"act", "-children", "-name", "c"}).parsed, "<parsed>");
}

// Definitions w0 ... w<levels>, each of the first ones with two members
// referring to the next, the last with a text "leaf", below the member
// "tree" of the body of POST /volume: 2^levels paths lead through them.
std::string doublingDocument(int levels) {
    // With levels = 2 this gives w0 with "a" and "b" both leading to w1, w1 with both leading to
    // w2, and w2 with "leaf": three definitions, but four ways from "tree" to a leaf. Each further
    // level adds one definition and doubles the ways.
    std::string definitions = R"({"volume":{"type":"object","properties":{"name":{"type":"string"},
        "tree":{"$ref":"#/definitions/w0"}}})";
    // Writes w0 up to the level before the last, each referring to the next number; the last
    // definition is added after the loop since it refers to nothing. Starting at w<levels> or
    // leaving it out would leave links without a target.
    for (int level = 0; level < levels; ++level) {
        const std::string next = "\"$ref\":\"#/definitions/w" + std::to_string(level + 1) + "\"";
        definitions += ",\"w" + std::to_string(level) + "\":{\"type\":\"object\",\"properties\":{\"a\":{" + next +
                       "},\"b\":{" + next + "}}}";
    }
    definitions += ",\"w" + std::to_string(levels) + R"(":{"type":"object","properties":{"leaf":{"type":"string"}}}})";
    const char* const paths = R"({"/volume":{"post":{"parameters":[{"name":"body","in":"body","required":true,
        "schema":{"$ref":"#/definitions/volume"}}],"responses":{"201":{"description":"Created","schema":{
        "$ref":"#/definitions/volume"}}}}}})";
    return documentWith(paths, definitions);
}

// The model, the grammar and the description of such a schema cost what the
// schema holds, whatever the number of paths through it: the definition
// objects made are counted, a grammar repeating the shared definitions past a
// bound is refused (the action is then not offered, naming why), and the
// description describes each definition once, referring to it after that.
TEST(RestModelShared, DefinitionsSharedLevelUponLevelCostWhatTheSchemaHolds) {
    // Each level is a definition, the links of its two members and the
    // separate copy that keeps the second member's values apart.
    const int perLevel = 4;
    // An allowance for the part that does not grow with the levels, such as the volume itself. The
    // bound is then 4 * 8 + 40 = 72 objects for 8 levels and 200 for 40, where one object for each
    // way would mean more than 10^12.
    const int besides = 40;
    for (const int levels : {8, 16, 40}) {
        SCOPED_TRACE(levels);
        TraceCapture trace;
        // The counter is shared by the whole program, so only the difference counts. It is read
        // inside the loop, after the model of the previous round is gone, and again directly after
        // building, before a grammar can add definitions of its own.
        const std::int32_t before = definitionCounter.load();
        TestModel built(doublingDocument(levels));
        const std::int32_t made = definitionCounter.load() - before;
        // Fatal, because if sharing fails the steps below would work on a model that is far too
        // large, and at 40 levels they would not finish.
        ASSERT_LE(made, perLevel * levels + besides);

        const ModelPathAction* post = built.action("/volume", "post");
        ASSERT_NE(post, nullptr);
        if (levels == 8) {
            // Deep enough to repeat, within the bound: offered, each
            // member's values its own.
            std::vector<std::string> tokens{"act", "-name", "n", "-tree"};
            // One "-a" for each level leads from w0 down to the last definition, where "-leaf v"
            // is set. The "-b" that follows belongs to the definition one step up, so the same
            // shared definition is filled twice with different values.
            for (int level = 0; level < levels; ++level) tokens.push_back("-a");
            for (const char* word : {"-leaf", "v", "-b", "-leaf", "w"}) tokens.push_back(word);
            Request request(*post, tokens);
            ASSERT_EQ(request.parsed, "<parsed>");
            ASSERT_EQ(request.error, "");
            std::string tree = R"({"a":{"leaf":"v"},"b":{"leaf":"w"}})";
            // The innermost object already stands for the last pair of members, w7 at 8 levels, so
            // it is wrapped levels - 1 = 7 times in "a". A loop over all levels would expect one
            // step too many.
            for (int level = 1; level < levels; ++level) tree = R"({"a":)" + tree + "}";
            EXPECT_EQ(request.bodyText(), R"({"name":"n","tree":)" + tree + "}");
        } else {
            // At 16 levels there are 2^16 = 65536 ways to a leaf, at 40 far more. The grammar
            // builder has to stop at its bound, maxRepeatedOptions, instead of running on, and its
            // own exception type tells this refusal from a drop caused by the schema.
            const std::string refusal = test::messageOf<CommandTooLargeException>([&] {
                auto end = test::terminal();
                test::TestSession session;
                post->buildArguments("act", end, &session.context, 0);
            });
            EXPECT_NE(refusal.find("more than " + std::to_string(maxRepeatedOptions) + " options"), std::string::npos)
                << refusal;
        }

        // This document holds nothing; it merely lends its allocator to the description and so has
        // to live until the text is made.
        rapidjson::Document document;
        const DefinitionPtr volume = built.model->modelDefinitions_.find("#/definitions/volume");
        ASSERT_NE(volume, nullptr);
        const std::string meta = test::jsonText(volume->metaDescription(document.GetAllocator()));
        // Each definition once ("id"), referred to by the second member.
        EXPECT_EQ(test::countOf(meta, "\"id\":\"#/definitions/w"), static_cast<std::size_t>(levels + 1));
        EXPECT_EQ(test::countOf(meta, "\"type\":\"reference\""), static_cast<std::size_t>(levels));
    }
}

// ---- whole models ------------------------------------------------------------------------

// The bundled test server's schema of the given version, written by the
// server program itself; its tags by plain words, whose stray and unused
// entries the model's tag and category rules are checked on.
std::string testServerSchema(const std::string& version) {
    // The source directory is a literal set when compiling, joined here to its neighbours. The
    // errors of the script are discarded and its exit status is not looked at, so a script or
    // interpreter that cannot run shows up as empty text, which the caller checks first. The
    // version becomes part of a shell command, so pass plain literals as the test below does.
    const std::string command =
        "python3 " HALV_SOURCE_DIR "/testserver/halvserver.py --plain-tags --print-schema " + version + " 2>/dev/null";
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    ::pclose(pipe);
    return text;
}

TEST(RestModelWhole, TestServerSchemaOnBothSidesOfThree) {
    // Both versions are held to the same expectations, so a difference in how the model treats a
    // server before and after version 3 would show up here. The loop variable is a string made
    // from each literal, as the comparisons and the command need.
    for (const std::string version : {"2.9.0", "3.6.0"}) {
        const std::string text = testServerSchema(version);
        ASSERT_FALSE(text.empty());
        TraceCapture trace;
        TestModel built(text);
        const std::string traced = trace.finish();
        const Model& model = *built.model;
        EXPECT_EQ(model.version_, version);
        EXPECT_EQ(model.basePath_, "/api/rest");
        EXPECT_EQ(model.swagger_, "2.0");

        // Served and dropped actions.
        EXPECT_NE(built.action("/volume", "get"), nullptr);
        EXPECT_NE(built.action("/volume/{id}", "patch"), nullptr);
        EXPECT_NE(built.action("/upload", "post"), nullptr);
        EXPECT_NE(built.action("/feature/{id}/attach", "post"), nullptr);
        // Three actions show the three results: a delete hidden by its "@novis" mark, a post that
        // expects a media type the client cannot send, and a get on the same path as that post
        // which is still served. Dropping one action leaves its neighbours alone.
        EXPECT_EQ(built.action("/feature/{id}", "delete"), nullptr);
        EXPECT_EQ(built.action("/system/report", "post"), nullptr);
        ASSERT_NE(built.action("/system/report", "get"), nullptr);
        EXPECT_EQ(built.action("/system/report", "get")->responses_.responses_.size(), 1u);
        EXPECT_NE(traced.find("Dropping /api/rest/feature/{id}/delete due to \"@novis\""), std::string::npos);
        EXPECT_NE(traced.find("Action expects \"application/octet-stream\""), std::string::npos);

        // The feature show: inherited path-level parameters first, hidden one left out.
        const ModelPathAction* get = built.action("/feature/{id}", "get");
        ASSERT_NE(get, nullptr);
        std::vector<std::string> names;
        for (const auto& p : get->parameters_.parameters_) names.push_back(p->value.name);
        EXPECT_EQ(names, (std::vector<std::string>{"id", "trace_id", "tags_csv", "tags_ssv", "tags_tsv", "tags_pipes",
                                                   "tags_multi", "key", "level"}));
        EXPECT_EQ(get->description_, "Shows one feature.\n");
        EXPECT_TRUE(get->simpleGet_);
        EXPECT_TRUE(get->formatOption_);
        // "HIGH" is accepted and goes out as "high", so the value is matched regardless of case
        // and sent in the schema's spelling. "trace_id" is a header parameter: it is missing from
        // the URL and found among the headers.
        Request show(*get, {"-id", "12", "act", "-tags_multi", "a,b", "-level", "HIGH", "-trace_id", "t"},
                     actionOptionFormat);
        ASSERT_EQ(show.parsed, "<parsed>");
        EXPECT_EQ(show.url, "/api/rest/feature/12?tags_multi=a&tags_multi=b&level=high");
        EXPECT_EQ(show.header("trace_id"), "t");

        // The patch body carries the features' formats.
        Request patch(*built.action("/feature/{id}", "patch"),
                      {"-id", "3", "act", "-name", "f", "-u64", "18446744073709551615", "-i8", "-5", "-weight", "1.5",
                       "-level", "low", "-capacity", "1K", "-created", "2024-01-02T03:04:05Z"},
                      actionOptionFormat);
        ASSERT_EQ(patch.parsed, "<parsed>");
        ASSERT_EQ(patch.error, "");
        const std::string body = patch.bodyText();
        // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit number. It must come out
        // digit for digit, which fails as soon as it passes through a signed integer or a double.
        EXPECT_NE(body.find("\"u64\":18446744073709551615"), std::string::npos) << body;
        EXPECT_NE(body.find("\"i8\":-5"), std::string::npos) << body;
        EXPECT_NE(body.find("\"level\":\"low\""), std::string::npos) << body;
        // "1K" is read as 1 * 1024 and sent as a plain number, since the server is given bytes and
        // not the user's shorthand.
        EXPECT_NE(body.find("\"capacity\":1024"), std::string::npos) << body;
        // The number 6 would fit into eight bits, so the refusal comes from a limit in the schema
        // and not from the width of the type. It is raised while the body is made, which is why
        // the text is looked for in error.
        Request outOfRange(*built.action("/feature/{id}", "patch"), {"-id", "3", "act", "-name", "f", "-i8", "6"},
                           actionOptionFormat);
        EXPECT_NE(outOfRange.error.find("out of range"), std::string::npos) << outOfRange.error;

        // Tags and categories.
        EXPECT_EQ(model.tags_.size(), 3u);
        std::vector<std::string> keys;
        for (const auto& entry : model.categories_) keys.push_back(entry.first);
        // "misc" is not in the schema's own list: it gathers tags that no category names, here
        // "system". The empty category is skipped and therefore missing from the keys.
        EXPECT_EQ(keys, (std::vector<std::string>{"Storage_objects", "misc"}));
        EXPECT_EQ(model.categories_.begin()->second.tags, (std::set<std::string>{"feature", "storage"}));
        EXPECT_NE(traced.find("Stripping unknown tag \"gone\" in #/x-categories/Storage_objects/tags"),
                  std::string::npos);
        EXPECT_NE(traced.find("Skipping empty category #/x-categories/Empty_one"), std::string::npos);
        EXPECT_NE(traced.find("Tag \"system\" was defined but not put in any category"), std::string::npos);
    }
}

TEST(RestModelWhole, BrokenDocuments) {
    // The message is a part of the expected text, or "<built>" where the document is valid. The
    // cycle cases turn on one question: is there an object on the way round? Links a to b to a
    // never arrive at a definition, so they are refused, while alias to node to "next" to alias
    // passes through an object and is an ordinary recursive type.
    const struct {
        std::string document;
        std::string message;
    } cases[] = {
        // No "basePath": refused as the server's fault, naming the member.
        {R"({"swagger":"2.0","info":{"version":"3"},"definitions":{}})", "has no \"basePath\" text"},
        {R"({"basePath":"/a","info":{"version":"3"},"definitions":{}})", "Failed to locate member \"swagger\" in #"},
        {R"({"basePath":"/a","swagger":"2.0","definitions":{}})", "Failed to locate member \"info\" in #"},
        {R"({"basePath":"/a","swagger":"2.0","info":{},"definitions":{}})",
         "Failed to locate member \"version\" in #/info"},
        {R"({"basePath":"/a","swagger":"2.0","info":{"version":"3"}})", "Failed to locate member \"definitions\""},
        {R"({"basePath":7,"swagger":"2.0","info":{"version":"3"},"definitions":{}})", "\"basePath\""},
        {R"({"basePath":"/a","swagger":"2.0","info":{"version":"3"},"definitions":{},"paths":[]})",
         "\"paths\" type in # expected object"},
        {R"({"basePath":"/a","swagger":"2.0","info":{"version":"3"},"definitions":{},"tags":{}})",
         "\"tags\" type in # expected array"},
        {R"({"basePath":"/a","swagger":"2.0","info":{"version":"3"},"definitions":{},"tags":[],
             "x-categories":{"c":{"description":"d"}}})",
         "Failed to locate member \"tags\" in #/x-categories"},
        // Links that lead back to themselves with nothing between: the schema's fault, named.
        {R"({"basePath":"/a","swagger":"2.0","info":{"version":"3"},
             "definitions":{"volume":{"$ref":"#/definitions/volume"}},
             "paths":{"/v":{"get":{"responses":{"200":{"description":"OK","schema":{"$ref":"#/definitions/volume"}}}}}}})",
         "definition \"#/definitions/volume\" refers back to itself through \"$ref\" links alone"},
        {R"({"basePath":"/a","swagger":"2.0","info":{"version":"3"},
             "definitions":{"a":{"$ref":"#/definitions/b"},"b":{"$ref":"#/definitions/a"}},
             "paths":{"/v":{"get":{"responses":{"200":{"description":"OK","schema":{"$ref":"#/definitions/b"}}}}}}})",
         "refers back to itself through \"$ref\" links alone"},
        // "allOf" around a single link only names another definition too.
        {R"({"basePath":"/a","swagger":"2.0","info":{"version":"3"},
             "definitions":{"a":{"allOf":[{"$ref":"#/definitions/b"}]},"b":{"allOf":[{"$ref":"#/definitions/a"}]},
                            "v":{"properties":{"m":{"allOf":[{"$ref":"#/definitions/a"}]}}}},
             "paths":{"/v":{"get":{"responses":{"200":{"description":"OK","schema":{"$ref":"#/definitions/v"}}}}}}})",
         "refers back to itself through \"$ref\" links alone"},
        {R"({"basePath":"/a","swagger":"2.0","info":{"version":"3"},
             "definitions":{"a":{"$ref":"#/definitions/b"},"b":{"$ref":"#/definitions/c"},
                            "c":{"allOf":[{"$ref":"#/definitions/a"}],"description":"C"},
                            "v":{"properties":{"m":{"type":"array","items":{"allOf":[{"$ref":"#/definitions/a"}]}}}}},
             "paths":{"/v":{"get":{"responses":{"200":{"description":"OK","schema":{"$ref":"#/definitions/v"}}}}}}})",
         "refers back to itself through \"$ref\" links alone"},
        // An object that reaches itself through a link is a recursion, not such a cycle.
        {R"({"basePath":"/a","swagger":"2.0","info":{"version":"3"},
             "definitions":{"alias":{"$ref":"#/definitions/node"},
                            "node":{"properties":{"next":{"$ref":"#/definitions/alias"}}}},
             "paths":{"/v":{"get":{"responses":{"200":{"description":"OK","schema":{"$ref":"#/definitions/alias"}}}}}}})",
         "<built>"},
        {R"({"basePath":"/a","swagger":"2.0","info":{"version":"3"},"definitions":{},
             "paths":{"/p":{"parameters":[{"name":"a","in":"body","schema":{"type":"string"}},
                                    {"name":"b","in":"body","schema":{"type":"string"}}],
             "get":{"responses":{"200":{"description":"OK"}}}}}})",
         "More than one body parameter is specified"},
    };
    for (const auto& c : cases) {
        // Keeps the trace of each build apart from the other cases; the check itself uses the
        // exception's text alone.
        TraceCapture trace;
        const std::string message = buildFailure(c.document);
        EXPECT_NE(message.find(c.message), std::string::npos) << c.document << "\n" << message;
    }
}

// A schema whose parts have the wrong JSON type, lack a mandatory member or
// hold a word or value no table has: building the model, tags and categories
// included, ends with the server's error naming the place, never an internal
// or a syntax error.
TEST(RestModelWhole, MalformedShapesAreTheServersFaultNamingThePlace) {
    // A document that is valid as it stands. Each case below changes one spot of it, so the fault
    // found must be the one put in. A member that a pointer addresses has to stay here if the base
    // is edited.
    const std::string base = R"({"swagger":"2.0","info":{"version":"3.6.0"},"basePath":"/api/rest",
        "tags":[{"name":"volume","description":"Volumes"}],
        "x-categories":{"Storage":{"description":"Storage","tags":["volume"]}},
        "paths":{
          "/volume":{
            "get":{"parameters":[{"name":"label","in":"query","type":"string"}],
                   "responses":{"200":{"description":"OK","schema":{"type":"array","items":{"$ref":"#/definitions/volume"}}}}},
            "post":{"parameters":[{"name":"body","in":"body","required":true,"schema":{"$ref":"#/definitions/volume"}}],
                    "responses":{"201":{"description":"Created"}}}},
          "/volume/{id}":{
            "get":{"parameters":[{"name":"id","in":"path","required":true,"type":"integer"}],
                   "responses":{"200":{"description":"OK","schema":{"$ref":"#/definitions/volume"}}}}}},
        "definitions":{"volume":{"type":"object","required":["name"],"x-select_cli":["name"],"properties":{
          "id":{"type":"integer"},"name":{"type":"string"},"state":{"type":"string","enum":["a","b"]},
          "born":{"type":"string","format":"date-time"},"tags":{"type":"array","items":{"type":"string"}}}}}})";
    // In a JSON pointer a "/" inside a key is written "~1", so this addresses the member "get" of
    // the path "/volume/{id}". The variable after it holds the same spot as messages name it, with
    // the base path in front and nothing escaped. The two also count differently: "parameters/0"
    // in the pointer is "parameters/1" in the message.
    const std::string item = "/paths/~1volume~1{id}/get";
    const std::string itemPlace = "/api/rest/volume/{id}/get";
    const std::string volume = "/definitions/volume";
    const struct {
        std::string pointer;
        const char* value;  // JSON text; null removes the member
        std::string place;  // in the message
    } cases[] = {
        // A path parameter without "type" (read as a schema, an object whose "required" is no list).
        {item + "/parameters/0", R"({"name":"id","in":"path","required":true})",
         "\"type\" in " + itemPlace + "/parameters/1"},
        {item + "/parameters/0/in", nullptr, "\"in\" in " + itemPlace + "/parameters/1"},
        {item + "/parameters/0/name", nullptr, "\"name\" in " + itemPlace + "/parameters/1"},
        {item + "/parameters/0/in", R"("cookie")", "\"cookie\" for " + itemPlace + "/parameters/1"},
        {item + "/parameters/0/required", R"("yes")", "\"required\" type in " + itemPlace + "/parameters/1"},
        {item + "/parameters/0/type", "5", "\"type\" type in " + itemPlace + "/parameters/1"},
        {item + "/parameters/0/collectionFormat", "5", "\"collectionFormat\" type in " + itemPlace + "/parameters/1"},
        {item + "/parameters/0", R"("id")", itemPlace + "/parameters/1 expected object"},
        {item + "/parameters", R"({"a":1})", itemPlace + "/parameters expected array"},
        {"/paths/~1volume/post/parameters/0/schema", nullptr, "\"schema\" in /api/rest/volume/post/parameters/1"},
        {"/paths/~1volume/post/consumes", R"("application/json")", "\"consumes\" type in /api/rest/volume/post"},
        {item + "/responses", "[1]", itemPlace + "/responses expected object"},
        {item + "/responses/200/description", nullptr, "\"description\" in " + itemPlace + "/responses/200"},
        {item + "/responses/200", "5", itemPlace + "/responses/200 expected object"},
        {item, "5", itemPlace + " expected object"},
        {"/paths/~1volume~1{id}", "5", "\"/volume/{id}\" type in /api/rest expected object"},
        {"/paths", "[]", "\"paths\" type in # expected object"},
        {"/definitions", "[]", "\"definitions\" type in # expected object"},
        {volume, "5", "#/definitions/volume expected object"},
        {volume + "/properties", R"(["id"])", "\"properties\" type in #/definitions/volume expected object"},
        {volume + "/required", "true", "\"required\" type in #/definitions/volume expected array"},
        {volume + "/x-select_cli", R"("name")", "\"x-select_cli\" type in #/definitions/volume expected array"},
        {volume + "/discriminator", "5", "\"discriminator\" type in #/definitions/volume expected string"},
        {volume + "/x-added", "5", "\"x-added\" type in #/definitions/volume expected string"},
        {volume + "/properties/name", "5", "#/definitions/volume/name expected object"},
        {volume + "/properties/name/type", "5", "\"type\" type in #/definitions/volume/name expected string"},
        {volume + "/properties/name/type", R"("Integer")", "\"Integer\" for #/definitions/volume/name"},
        {volume + "/properties/name/format", "5", "\"format\" type in #/definitions/volume/name expected string"},
        {volume + "/properties/name/description", "5", "\"description\" type in #/definitions/volume/name"},
        {volume + "/properties/name/x-nullable", R"("yes")", "\"x-nullable\" type in #/definitions/volume/name"},
        {volume + "/properties/name/$ref", "5", "\"$ref\" type in #/definitions/volume/name expected string"},
        {volume + "/properties/state/enum", R"("a")", "\"enum\" type in #/definitions/volume/state expected array"},
        {volume + "/properties/state/enum", R"([{"a":1}])", "\"enum\" type in #/definitions/volume/state"},
        {volume + "/properties/born/enum", R"(["someday"])", "\"enum\" of #/definitions/volume/born: "},
        {volume + "/properties/tags/items", nullptr, "\"items\" in #/definitions/volume/tags"},
        {volume + "/properties/tags/items", R"("string")", "#/definitions/volume/tags/items expected object"},
        {"/tags", "{}", "\"tags\" type in # expected array"},
        {"/tags/0", R"("volume")", "\"#/tags/0\" type: expected object"},
        {"/tags/0/name", nullptr, "\"name\" in #/tags/0"},
        {"/x-categories", R"("x")", "\"x-categories\" type in # expected object"},
        {"/x-categories/Storage/tags", nullptr, "\"tags\" in #/x-categories"},
        {"/info", nullptr, "\"info\" in #"},
        {"/swagger", "5", "\"swagger\" type in # expected string"},
    };
    // Checked before the cases: if the base itself did not build, each case could fail for that
    // reason and prove nothing about its own change.
    EXPECT_EQ(buildFailure(base), "<built>");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pointer);
        const std::string text = test::withMember(base, c.pointer, c.value);
        // Stops when the change could not be made, so that an outdated pointer is not taken for a
        // result of the model.
        ASSERT_FALSE(text.empty());
        rapidjson::Document document;
        document.Parse(text.c_str());
        TraceCapture trace;
        // These starting values mean "no exception": a malformed document that builds after all
        // keeps code 0 and "<built>" and so fails the checks below.
        std::string message = "<built>";
        int code = 0;
        try {
            // Built directly instead of by buildFailure, which returns the message alone; here the
            // code is needed too. Catching just Exception is deliberate strictness in effect:
            // another type leaves the test body and fails it, as an internal error should.
            Model model(document, nullptr, nullptr, nullptr, false);
            model.tags();
        } catch (const Exception& e) {
            message = e.what();
            code = e.code;
        }
        EXPECT_EQ(code, serverErrorCode) << message;
        // The opening is compared from position 0, so the message has to be put in the server's
        // terms from its first word and not carry them somewhere inside another error.
        EXPECT_EQ(message.rfind("The server's REST schema cannot be used (", 0), 0u) << message;
        EXPECT_NE(message.find(c.place), std::string::npos) << message;
        // No source location: the place is the schema's.
        EXPECT_EQ(message.find(".cpp:"), std::string::npos) << message;
    }
}

// Forms of valid documents that the reader took for faults: a tag without a
// description, parameters and responses kept in the document's shared
// sections and named by "$ref" (a chain of them included); a missing shared
// entry drops only its element; a cycle is the schema's fault.
TEST(RestModelWhole, SharedParametersResponsesAndPlainTags) {
    // The key "limit~/x" holds both characters that a JSON pointer must escape. In the link they
    // appear as "limit~0~1x", with "~0" for "~" and "~1" for "/", so a lookup that does not undo
    // the escapes finds nothing. "again" and "okAgain" are links to links and test that a chain is
    // followed to its end.
    const std::string shared = R"("parameters":{"idParam":{"name":"id","in":"path","required":true,"type":"string"},
            "limit~/x":{"name":"limit","in":"query","type":"integer"},
            "again":{"$ref":"#/parameters/limit~0~1x"}},
        "responses":{"ok":{"description":"done","schema":{"type":"string"}},"okAgain":{"$ref":"#/responses/ok"}},
        "tags":[{"name":"plain"},{"name":"told","description":"Told."}],)";
    std::string document = documentWith(R"({"/p/{id}": {
        "parameters": [{"$ref":"#/parameters/idParam"}],
        "get": {"parameters": [{"$ref":"#/parameters/again"},{"$ref":"#/parameters/missing"}],
                "responses": {"200": {"$ref":"#/responses/okAgain"}, "404": {"$ref":"#/responses/nowhere"}}}}})");
    // Position 1 is right behind the opening brace. The inserted text ends with a comma, so the
    // members that follow keep the document valid.
    document.insert(1, shared);
    TraceCapture trace;
    TestModel built(document);
    const std::string traced = trace.finish();
    const ModelPathAction* get = built.action("/p/{id}", "get");
    ASSERT_NE(get, nullptr);
    std::vector<std::string> names;
    for (const auto& p : get->parameters_.parameters_) names.push_back(p->value.name);
    // "id" comes by a link from the path, "limit" by the chain from the action. The missing third
    // entry is simply absent, and the action survives it.
    EXPECT_EQ(names, (std::vector<std::string>{"id", "limit"}));
    EXPECT_EQ(get->parameters_.parameters_.front()->location, ModelParameters::Location::path);
    ASSERT_NE(get->responses_.find("200"), nullptr);
    EXPECT_EQ(get->responses_.find("200")->description.raw(), "done");
    EXPECT_EQ(get->responses_.find("404"), nullptr);
    EXPECT_NE(traced.find("Failed to resolve link to \"#/parameters/missing\""), std::string::npos) << traced;
    EXPECT_NE(traced.find("Failed to resolve link to \"#/responses/nowhere\""), std::string::npos) << traced;
    // A tag without a description is kept with an empty text instead of being refused, so its name
    // still counts as known.
    EXPECT_EQ(built.model->tags_.at("plain"), "");
    EXPECT_EQ(built.model->tags_.at("told"), "Told.");

    std::string cycle = documentWith(R"({"/p": {"get": {"parameters": [{"$ref":"#/parameters/a"}],
        "responses": {"200": {"description":"OK"}}}}})");
    // "a" leads to "b" and "b" back to "a". Unlike the missing entry above, which cost one
    // element, this ends the build, because following the chain would never arrive at a parameter.
    cycle.insert(1, R"("parameters":{"a":{"$ref":"#/parameters/b"},"b":{"$ref":"#/parameters/a"}},)");
    TraceCapture quiet;
    const std::string message = buildFailure(cycle);
    EXPECT_NE(message.find("The schema's shared parameters refer to one another in a cycle"), std::string::npos)
        << message;
}

// The members "x-..." inside definitions, info and operations are passed over. Inside a path item,
// a name that is not a supported method is dropped with a trace line, whether it is "put", "head"
// or an extension.
TEST(RestModelWhole, ForeignDocumentLoads) {
    // Members and forms of a document written elsewhere: extensions at every
    // level, methods the client has no command for, no tags or media types.
    const std::string text = R"({"swagger":"2.0","info":{"version":"1.0","title":"Pets","x-logo":{"url":"l"}},
        "host":"h","basePath":"/v1","schemes":["https"],"x-generator":"g",
        "securityDefinitions":{"key":{"type":"apiKey","name":"k","in":"header"}},
        "definitions":{"Pet":{"type":"object","x-internal":true,"properties":{"name":{"type":"string"}}},
                       "Empty":{"type":"object"}},
        "paths":{"/pets":{"x-swagger-router-controller":"pets",
            "get":{"operationId":"list","x-code":1,"responses":{"200":{"description":"OK",
                   "schema":{"type":"array","items":{"$ref":"#/definitions/Pet"}}}}},
            "put":{"parameters":[{"name":"body","in":"body","schema":{"$ref":"#/definitions/Pet"}}],
                   "responses":{"200":{"description":"OK"}}},
            "head":{"responses":{"200":{"description":"OK"}}},
            "options":{"responses":{"200":{"description":"OK"}}}},
          "/pets/{id}":{"parameters":[{"name":"id","in":"path","required":true,"type":"string"}],
            "delete":{"responses":{"204":{"description":"Gone"}}}}}})";
    TraceCapture trace;
    TestModel built(text);
    const std::string traced = trace.finish();
    EXPECT_NE(built.action("/pets", "get"), nullptr);
    // This delete declares just a 204 reply and is served, whereas a GET without a 200 is dropped
    // in ServingRules.
    EXPECT_NE(built.action("/pets/{id}", "delete"), nullptr);
    EXPECT_EQ(built.model->paths_.at("/pets").actions_.size(), 1u);
    for (const char* member : {"put", "head", "options", "x-swagger-router-controller"})
        EXPECT_NE(traced.find("Dropping /v1/pets/" + std::string(member) + " due to \"Unsupported path item member"),
                  std::string::npos)
            << member;
    EXPECT_TRUE(built.model->tags_.empty());
    // Without tags there is nothing left over to gather, so not even "misc" is made.
    EXPECT_EQ(built.model->categories_.size(), 0u);
}

TEST(RestModelWhole, EmptyDocumentAndPrune) {
    // The smallest document that builds: paths, tags and categories may be absent, while leaving
    // out one of these four members is an error in BrokenDocuments.
    TestModel bare(R"({"basePath":"/a","swagger":"2.0","info":{"version":"3"},"definitions":{}})");
    EXPECT_TRUE(bare.model->paths_.empty());
    EXPECT_TRUE(bare.model->tags_.empty());
    EXPECT_EQ(bare.model->categories_.size(), 0u);

    TraceCapture trace;
    // The categories are set up so that pruning has a different effect on each: "first one" loses
    // one of two tags, "second" keeps both, "third" loses its only one, and so does "misc", which
    // holds "/d". Blanks in a category name become underscores in the key, which is how "first
    // one" and "first_one" collide.
    TestModel built(R"({"basePath":"/a","swagger":"2.0","info":{"version":"3"},"definitions":{},
        "tags":[{"name":"/a","description":"A"},{"name":"/b","description":"B"},{"name":"/c","description":"C"},
                {"name":"/d","description":"D"}],
        "x-categories":{"first one":{"description":"1","tags":["/a","/b"]},"first_one":{"description":"dup",
                        "tags":["/c"]},"second":{"description":"2","tags":["/c","/a"]},"third":{"description":"3",
                        "tags":["/b"]}}})");
    Model& model = *built.model;
    std::vector<std::string> keys;
    for (const auto& entry : model.categories_) keys.push_back(entry.first);
    // The second "first one" has the same key and is not kept; "/d" is in
    // no category; "/a" in two.
    EXPECT_EQ(keys, (std::vector<std::string>{"first_one", "second", "third", "misc"}));
    EXPECT_EQ(model.categories_.find("misc")->tags, std::set<std::string>{"/d"});
    EXPECT_EQ(model.categories_.find("misc")->description, "Miscellaneous commands");

    // The list names what exists. Tags "/b" and "/d" are not in it and are deleted, first from the
    // tags and then from the categories, and a category goes once it has become empty.
    // "/orphan/child" has no tag and is merely reported; pruning does not add one.
    model.prune({"", "/a", "/c", "/orphan", "/orphan/child"});
    const std::string traced = trace.finish();
    keys.clear();
    for (const auto& entry : model.categories_) keys.push_back(entry.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"first_one", "second"}));
    EXPECT_EQ(model.categories_.find("first_one")->tags, std::set<std::string>{"/a"});
    // Of the four tags "/a" and "/c" remain. The unknown names in the list did not create entries.
    EXPECT_EQ(model.tags_.size(), 2u);
    EXPECT_NE(traced.find("Deleting tag \"/b\" as there's no object in model"), std::string::npos);
    EXPECT_NE(traced.find("Deleting category \"third\" as there are no tags in it"), std::string::npos);
    EXPECT_NE(traced.find("Deleting category \"misc\" as there are no tags in it"), std::string::npos);
    EXPECT_NE(traced.find("Endpoint without tag entry: /orphan/child"), std::string::npos);
    // The counterpart of the check above: an endpoint that has its tag must not be reported, or
    // the message would be of no use in a trace.
    EXPECT_EQ(traced.find("Endpoint without tag entry: /a"), std::string::npos);
}

// The repeated "a" collapses into one entry without an error. A number inside the list and a plain
// string in place of the list both count as a wrong type, while an absent member has its own
// exception type, so a caller can treat the two cases differently.
TEST(RestModelWhole, StringSetReaders) {
    rapidjson::Document document;
    document.Parse(R"({"two":["a","a"],"mixed":["a",1],"none":"a"})");
    EXPECT_EQ(utils::getMemberStringSet(document, "two", "#"), std::set<std::string>{"a"});
    EXPECT_THROW(utils::getMemberStringSet(document, "mixed", "#"), WrongTypeExceptionImpl);
    EXPECT_THROW(utils::getMemberStringSet(document, "none", "#"), WrongTypeExceptionImpl);
    EXPECT_THROW(utils::getMemberStringSet(document, "absent", "#"), MemberMissingExceptionImpl);
}

}  // namespace
}  // namespace cli
