// halvcmd against replies of the test server that it must refuse or print as
// they came: text that is not UTF-8, an asynchronous action's reply without
// its job, replies that cannot be printed after a success word, members that
// are lists of lists, values of another type in the raw JSON output, and the
// server's texts with terminal controls wherever they are printed.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/frame/frameTestSupport.h"
#include "client/jsonTestSupport.h"
#include "e2e/exitCodes.h"
#include "e2e/serverFixture.h"
#include "e2e/terminal.h"
#include "e2e/testServer.h"

namespace cli {
namespace {

using test::failedWith;
using test::RunResult;
using test::serverError;

const char malformed[] = "Server returned malformed response.";

// One reply the server gives instead of its own: the path it answers, the
// status and the body's bytes.
struct Reply {
    std::string path;
    int status;
    std::string body;
};

// The control request that makes the server answer each path of `replies`
// with its status and body (sent as bytes, so that they need not be UTF-8).
std::string repliesControl(const std::vector<Reply>& replies) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("override");
    writer.StartObject();
    for (const Reply& reply : replies) {
        writer.Key(reply.path.c_str());
        writer.StartObject();
        writer.Key("status");
        writer.Int(reply.status);
        writer.Key("body_b64");
        writer.String(test::base64Encode(reply.body).c_str());
        writer.EndObject();
    }
    writer.EndObject();
    writer.EndObject();
    return buffer.GetString();
}

class ServerRepliesTest : public test::ServerHome {
protected:
    std::vector<std::string> arguments(const std::vector<std::string>& words) const {
        std::vector<std::string> args{
            "-d", "http://127.0.0.1", "-port",   std::to_string(server_->port()), "-u", "admin",
            "-p", password_,          "-nocache"};
        args.insert(args.end(), words.begin(), words.end());
        return args;
    }
    RunResult run(const std::vector<std::string>& words) { return test::runHalvcmd(home_, arguments(words)); }
    void answer(const std::vector<Reply>& replies) { ASSERT_TRUE(server_->control(repliesControl(replies))); }
    // Standard error of the last run as written.
    std::string rawErr() const { return test::readFile(home_ + "/stderr.bin"); }
};

std::vector<std::string> plus(std::vector<std::string> words, const std::vector<std::string>& more) {
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

using test::outputForms;

// JSON between systems is UTF-8: a reply whose text is not, anywhere, is a
// malformed reply in every output form, whether a listing, a record or a
// job; an error reply so broken ends with its status's own error. Nothing
// of such a reply is printed, and the trace names the byte where the text
// stops being UTF-8.
TEST_F(ServerRepliesTest, RepliesWhoseTextIsNotUtf8AreMalformedInEveryForm) {
    const std::string record =
        "{\"id\":1,\"name\":\"a\xff\xfe"
        "b\"}";
    const std::string notUtf8 = "The text is not UTF-8 at this byte.";
    const std::string error =
        "{\"messages\":[{\"code\":\"0x1\",\"severity\":\"error\",\"message_l10n\":\"bad \xff\xfe\"}]}";
    ASSERT_NO_FATAL_FAILURE(answer({
        {"/api/rest/volume", 200, "[" + record + "]"},
        {"/api/rest/volume/1", 200, record},
        {"/api/rest/volume/2", 202, "{\"id\":\"job-\xff\"}"},
        {"/api/rest/volume/3", 400, error},
        {"/api/rest/volume/4", 404, error},
    }));
    struct Case {
        std::vector<std::string> words;
        std::string message;
        std::string traced;  // where the trace says the reply stops being UTF-8
    };
    std::vector<Case> cases;
    for (const std::vector<std::string>& form : outputForms) {
        cases.push_back({plus({"volume", "show"}, form), malformed, "at byte 18 of 24: " + notUtf8});
        cases.push_back({plus({"volume", "-id", "1", "show"}, form), malformed, "at byte 17 of 22: " + notUtf8});
    }
    cases.push_back({{"volume", "-id", "2", "delete", "-async"}, malformed, "at byte 11 of 14: " + notUtf8});
    // An error reply of an action without a documented reply of its own,
    // and one of a record whose status names its error.
    cases.push_back({{"volume", "-id", "3", "delete"}, failedWith(400), "at byte 66 of 72: " + notUtf8});
    cases.push_back(
        {{"volume", "-id", "4", "show"}, "The requested object does not exist.", "at byte 66 of 72: " + notUtf8});
    for (const Case& c : cases) {
        std::string words;
        for (const std::string& word : c.words) words += " " + word;
        SCOPED_TRACE(words);
        const RunResult result = run(c.words);
        EXPECT_EQ(result.exitCode, serverError) << result.out << result.err;
        EXPECT_EQ(result.err, c.message + "\n");
        EXPECT_EQ(rawOut(), "");
        EXPECT_NE(trace().find("The server's reply does not parse " + c.traced), std::string::npos) << trace();
    }
    // Nor is the schema's text for a documented error status printed before
    // such an error.
    ASSERT_NO_FATAL_FAILURE(serveChangedSchema([](rapidjson::Document& schema) {
        rapidjson::Document::AllocatorType& allocator = schema.GetAllocator();
        for (const char* method : {"get", "delete"}) {
            rapidjson::Document refused(&allocator);
            refused.Parse(R"({"description":"Refused","schema":{"$ref":"#/definitions/error"}})");
            schema["paths"]["/volume/{id}"][method]["responses"].AddMember("400", rapidjson::Value(refused, allocator),
                                                                           allocator);
        }
    }));
    for (const char* verb : {"show", "delete"}) {
        SCOPED_TRACE(verb);
        const RunResult result = run({"volume", "-id", "3", verb});
        EXPECT_EQ(result.exitCode, serverError) << result.out << result.err;
        EXPECT_EQ(result.err, failedWith(400) + "\n");
        EXPECT_EQ(rawOut(), "");
    }
}

// Each way text can fail to be UTF-8 makes the reply malformed, the trace
// naming the byte where it starts; a \u escape of half a surrogate pair
// names no character either (as RapidJSON finds for a lone high half), and
// the trace says so after the string.
TEST_F(ServerRepliesTest, EveryKindOfTextThatIsNotUtf8IsFound) {
    struct Case {
        const char* name;
        std::string text;    // the record's name
        std::string traced;  // what the trace says
    };
    const std::string notUtf8 = ": The text is not UTF-8 at this byte.";
    const std::string halfPair =
        ": The string before this byte holds a \\u escape of half a surrogate pair, which is no Unicode character.";
    const Case cases[] = {
        {"a byte that starts no character", "ok\x80", "at byte 19 of 23" + notUtf8},
        {"an overlong form of \"/\"", "ok\xc0\xaf", "at byte 19 of 24" + notUtf8},
        {"an overlong form of three bytes", "ok\xe0\x80\xaf", "at byte 19 of 25" + notUtf8},
        {"an encoded surrogate", "ok\xed\xa0\x80", "at byte 19 of 25" + notUtf8},
        {"a code point above U+10FFFF", "ok\xf4\x90\x80\x80", "at byte 19 of 26" + notUtf8},
        {"a byte above F4", "ok\xf5\x80\x80\x80", "at byte 19 of 26" + notUtf8},
        {"a sequence cut short", "ok\xe2\x82", "at byte 19 of 24" + notUtf8},
        {"an escaped lone low surrogate", "ok\\udc00", "at byte 26 of 28" + halfPair},
        {"an escaped lone high surrogate", "ok\\ud800", "at byte 19 of 28: The surrogate pair in string is invalid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(answer({{"/api/rest/volume", 200, "[{\"id\":1,\"name\":\"" + c.text + "\"}]"}}));
        const RunResult result = run({"volume", "show", "-output", "json", "-raw"});
        EXPECT_EQ(result.exitCode, serverError) << result.out << result.err;
        EXPECT_EQ(result.err, std::string(malformed) + "\n");
        EXPECT_EQ(rawOut(), "");
        EXPECT_NE(trace().find("The server's reply does not parse " + c.traced), std::string::npos) << trace();
    }
    // Characters of every length and a pair of escaped surrogates are text.
    ASSERT_NO_FATAL_FAILURE(answer(
        {{"/api/rest/volume", 200, "[{\"id\":1,\"name\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\\ud83d\\ude00\"}]"}}));
    const RunResult text = run({"volume", "show", "-output", "json", "-raw"});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(rawOut(), "[{\"id\":1,\"name\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf0\x9f\x98\x80\"}]\n");
}

// An asynchronous run is answered by its job: a 202 that names none (an
// empty body, an object without a text "id") loses the job and is a
// malformed reply. No success word ("Success", "Created") comes before a
// malformed reply's error: the output stays empty.
TEST_F(ServerRepliesTest, AReplyWithoutItsJobOrThatCannotBePrintedIsNoSuccess) {
    const std::vector<std::string> deleteLater{"volume", "-id", "2", "delete", "-async"};
    const std::vector<std::string> create{"volume", "create", "-name", "x"};
    const struct {
        const char* name;
        Reply reply;
        std::vector<std::string> words;
    } cases[] = {
        {"an empty job reply", {"/api/rest/volume/2", 202, ""}, deleteLater},
        {"an empty object", {"/api/rest/volume/2", 202, "{}"}, deleteLater},
        {"an identifier that is no text", {"/api/rest/volume/2", 202, "{\"id\":5}"}, deleteLater},
        {"a job under another name", {"/api/rest/volume/2", 202, "{\"job\":\"job-1\"}"}, deleteLater},
        {"a job list", {"/api/rest/volume/2", 202, "[{\"id\":\"job-1\"}]"}, deleteLater},
        // An empty identifier names no job either.
        {"an empty identifier", {"/api/rest/volume/2", 202, "{\"id\":\"\"}"}, deleteLater},
        {"an empty identifier asked for by the schema's parameter",
         {"/api/rest/volume/2", 202, "{\"id\":\"\"}"},
         {"volume", "-id", "2", "delete", "-is_async", "true"}},
        // The schema's own parameter asks for the job as the flag does.
        {"asked by the schema's parameter",
         {"/api/rest/volume/2", 202, ""},
         {"volume", "-id", "2", "delete", "-is_async", "true"}},
        {"a modification's empty job reply",
         {"/api/rest/volume/2", 202, ""},
         {"volume", "-id", "2", "set", "-size", "9", "-async"}},
        {"a creation's empty job reply", {"/api/rest/volume", 202, ""}, plus(create, {"-async"})},
        // A created record that does not parse, or that no output can print.
        {"a created record cut short", {"/api/rest/volume", 201, "{\"id\":"}, create},
        {"a created number", {"/api/rest/volume", 201, "5"}, create},
        {"a created list of lists", {"/api/rest/volume", 201, "[[1]]"}, create},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(answer({c.reply}));
        const RunResult result = run(c.words);
        EXPECT_EQ(result.exitCode, serverError) << result.out << result.err;
        EXPECT_EQ(result.err, std::string(malformed) + "\n");
        EXPECT_EQ(result.out, "");
    }
    // A job's reply names it; a 202 to a request that asked for no job is
    // printed as any other reply.
    ASSERT_NO_FATAL_FAILURE(answer({{"/api/rest/volume/2", 202, "{\"id\":\"job-7\"}"}}));
    const RunResult job = run(deleteLater);
    EXPECT_EQ(job.exitCode, 0) << job.err;
    EXPECT_EQ(job.out, "jobId = job-7\nSuccess\n");
    ASSERT_NO_FATAL_FAILURE(answer({{"/api/rest/volume/2", 202, ""}}));
    const RunResult accepted = run({"volume", "-id", "2", "delete"});
    EXPECT_EQ(accepted.exitCode, 0) << accepted.err;
    EXPECT_EQ(accepted.out, "Success\n");
}

// A member that is a list of lists is printed as the server sent it, whether
// it is required or not and whether its definition stands in place or under
// a name. It is no field to select; its
// object, the listing and the record stay whole; an action whose body must
// give it says so, naming it.
TEST_F(ServerRepliesTest, AListOfListsIsPrintedAsSentRequiredOrNot) {
    const std::string record = R"({"id":1,"name":"v","grid":[[1,2],[3]]})";
    const char* inPlace = R"({"type":"array","items":{"type":"array","items":{"type":"integer"}}})";
    const struct {
        const char* name;
        const char* grid;
        bool required;
    } cases[] = {
        {"optional, in place", inPlace, false},
        {"required, in place", inPlace, true},
        {"required, under a name", R"({"$ref":"#/definitions/matrix"})", true},
        {"optional, under a name", R"({"$ref":"#/definitions/matrix"})", false},
    };
    const std::string notAvailable =
        "the server's schema describes its request in a form the command line cannot take (the member \"grid\" of "
        "the request body is a list of lists).";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes the server's own schema.
        ASSERT_TRUE(server_->control(R"({"schema_body": null})"));
        ASSERT_NO_FATAL_FAILURE(serveChangedSchema([&](rapidjson::Document& schema) {
            rapidjson::Document::AllocatorType& allocator = schema.GetAllocator();
            rapidjson::Document matrix(&allocator);
            matrix.Parse(inPlace);
            schema["definitions"].AddMember("matrix", rapidjson::Value(matrix, allocator), allocator);
            rapidjson::Document grid(&allocator);
            grid.Parse(c.grid);
            rapidjson::Value& volume = schema["definitions"]["volume"];
            volume["properties"].AddMember("grid", rapidjson::Value(grid, allocator), allocator);
            if (c.required) {
                rapidjson::Value required(rapidjson::kArrayType);
                required.PushBack("grid", allocator);
                volume.AddMember("required", required, allocator);
            }
        }));
        ASSERT_NO_FATAL_FAILURE(answer({{"/api/rest/volume/1", 200, record}}));

        const RunResult listing = run({"volume", "show"});
        EXPECT_EQ(listing.exitCode, 0) << listing.err;
        EXPECT_NE(listing.out.find("vol12"), std::string::npos) << listing.out;
        const RunResult shown = run({"volume", "-id", "1", "show"});
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        EXPECT_NE(shown.out.find("grid = [[1,2],[3]]\n"), std::string::npos) << shown.out;
        const RunResult raw = run({"volume", "-id", "1", "show", "-output", "json", "-raw"});
        EXPECT_EQ(raw.exitCode, 0) << raw.err;
        EXPECT_EQ(raw.out, record + "\n");
        const RunResult selected = run({"volume", "show", "-select", "grid"});
        EXPECT_EQ(selected.exitCode, test::syntaxError) << selected.out << selected.err;

        const RunResult help = run({"help", "volume"});
        EXPECT_EQ(help.exitCode, 0) << help.err;
        const RunResult made = run({"volume", "create", "-name", "x"});
        if (c.required) {
            EXPECT_NE(help.out.find("[create]\n  Not available: " + notAvailable), std::string::npos) << help.out;
            EXPECT_EQ(made.exitCode, serverError) << made.out << made.err;
            EXPECT_EQ(made.err, "The action \"create\" of \"volume\" is not available: " + notAvailable + "\n");
        } else {
            EXPECT_EQ(help.out.find("Not available"), std::string::npos) << help.out;
            EXPECT_EQ(made.exitCode, 0) << made.err;
        }
    }
}

// With -output json -raw a record is the server's JSON member for member: a
// typed member whose value has another JSON type, or one its type cannot
// read, is printed as it came; the other forms say "(wrong data)".
TEST_F(ServerRepliesTest, TheRawJsonOutputPrintsValuesOfAnotherTypeAsSent) {
    const std::string record =
        R"({"id":"x","name":5,"size":{"a":[1,"b"]},"state":"Bogus","tags":"t","description":null})";
    ASSERT_NO_FATAL_FAILURE(answer({{"/api/rest/volume", 200, "[" + record + "]"}}));
    const RunResult raw = run({"volume", "show", "-output", "json", "-raw"});
    EXPECT_EQ(raw.exitCode, 0) << raw.err;
    EXPECT_EQ(raw.out, "[" + record + "]\n");
    const RunResult table = run({"volume", "show", "-select", "id,name,size,tags"});
    EXPECT_EQ(table.exitCode, 0) << table.err;
    EXPECT_NE(table.out.find("  1 | (wrong data) | (wrong data) | (wrong data) | (wrong data)"), std::string::npos)
        << table.out;
}

// A number printed as the server sent it keeps the server's text, whatever a
// double can hold: a member the schema does not name, in every form, a map
// entry of any value, and in the raw JSON form a typed member's value of
// another type. A typed member's number is read and printed as ever.
TEST_F(ServerRepliesTest, NumbersPrintedAsSentKeepTheServersText) {
    ASSERT_NO_FATAL_FAILURE(serveChangedSchema([](rapidjson::Document& schema) {
        rapidjson::Document::AllocatorType& allocator = schema.GetAllocator();
        rapidjson::Value& properties = schema["definitions"]["volume"]["properties"];
        for (const char* member : {R"({"ratio":{"type":"number","format":"double"}})",
                                   R"({"limits":{"type":"object","additionalProperties":true}})"}) {
            rapidjson::Document added(&allocator);
            added.Parse(member);
            for (auto& property : added.GetObject())
                properties.AddMember(property.name, rapidjson::Value(property.value, allocator), allocator);
        }
    }));
    const std::string typed = R"("id":1,"name":"x","size":9223372036854775807,"ratio":1E2)";
    const std::string sent = R"("a":18446744073709551617,"b":-9223372036854775809,"c":12345678901234567890123,"d":1E2)";
    const std::string map = R"("limits":{"e":-0,"f":0.125})";
    // Values of another type than their members': "(wrong data)" but in the
    // raw JSON form.
    const std::string wrong = R"({"id":2,"name":18446744073709551617,"size":1E2,"tags":[-0]})";
    ASSERT_NO_FATAL_FAILURE(answer({{"/api/rest/volume", 200, "[{" + typed + "," + sent + "," + map + "}]"},
                                    {"/api/rest/volume/1", 200, "{" + typed + "," + map + "," + sent + "}"},
                                    {"/api/rest/volume/2", 200, wrong}}));
    const std::string csv =
        "id,name,description,size,ratio,a,b,c,d,limits.e,limits.f\n"
        "1,x,,9223372036854775807,100.00,18446744073709551617,-9223372036854775809,12345678901234567890123,1E2,-0,"
        "0.125\n";
    const struct {
        std::vector<std::string> words;
        std::string out;
    } forms[] = {
        {{"volume", "show"},
         " #  | id | name | description |        size         | ratio  |          a           |          b           "
         "|            c            |  d  | limits.e | limits.f\n"
         "----+----+------+-------------+---------------------+--------+----------------------+----------------------"
         "+-------------------------+-----+----------+----------\n"
         "  1 |  1 | x    |             | 9223372036854775807 | 100.00 | 18446744073709551617 | -9223372036854775809 "
         "| 12345678901234567890123 | 1E2 | -0       | 0.125   \n"},
        {{"volume", "-id", "1", "show"},
         "id     = 1\nname   = x\nsize   = 9223372036854775807\nratio  = 100.00\nlimits:\n  e = -0\n  f = 0.125\n"
         "a      = 18446744073709551617\nb      = -9223372036854775809\nc      = 12345678901234567890123\n"
         "d      = 1E2\n\n"},
        {{"volume", "show", "-output", "csv"}, csv},
        {{"volume", "show", "-output", "csv", "-table"}, csv},
        {{"volume", "show", "-output", "json"},
         "\n[\n  {\n    \"id\": 1,\n    \"name\": \"x\",\n    \"size\": 9223372036854775807,\n    \"ratio\": 100.00,\n"
         "    \"a\": 18446744073709551617,\n    \"b\": -9223372036854775809,\n"
         "    \"c\": 12345678901234567890123,\n    \"d\": 1E2,\n    \"limits\":\n    {\n      \"e\": -0,\n"
         "      \"f\": 0.125\n    }\n  }\n]\n"},
        {{"volume", "show", "-output", "json", "-raw"},
         R"([{"id":1,"name":"x","size":9223372036854775807,"ratio":100.00,)" + sent + "," + map + "}]\n"},
        {{"volume", "-id", "2", "show", "-output", "json", "-raw"}, wrong + "\n"},
        {{"volume", "-id", "2", "show"}, "id   = 2\nname = (wrong data)\nsize = (wrong data)\ntags = (wrong data)\n\n"},
    };
    for (const auto& form : forms) {
        std::string words;
        for (const std::string& word : form.words) words += " " + word;
        SCOPED_TRACE(words);
        const RunResult result = run(form.words);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, form.out);
    }
}

// A number beyond what a double holds (1E400, -1E400, 1e309) is a number of
// JSON: a reply holding one is printed, each such number as the server sent
// it where what was sent is printed (a member the schema does not name and
// a map entry in every form, any member in the raw JSON form), and a typed
// member given one shows "(wrong data)", as for a value its type cannot
// hold. A schema with such a number for a bound is read, the bound being
// out of its type's range.
TEST_F(ServerRepliesTest, NumbersBeyondADoubleAreTakenAndPrintedAsSent) {
    // The bounds go in as strings that the text then loses the quotes of:
    // RapidJSON writes no number beyond a double.
    rapidjson::Document schema;
    ASSERT_FALSE(schema.Parse(server_->get("/api/rest/openapi.json").c_str()).HasParseError());
    rapidjson::Document::AllocatorType& allocator = schema.GetAllocator();
    rapidjson::Value& properties = schema["definitions"]["volume"]["properties"];
    for (const char* member : {R"({"ratio":{"type":"number","format":"double","maximum":"<1E400>"}})",
                               R"({"limits":{"type":"object","additionalProperties":true}})"}) {
        rapidjson::Document added(&allocator);
        added.Parse(member);
        for (auto& property : added.GetObject())
            properties.AddMember(property.name, rapidjson::Value(property.value, allocator), allocator);
    }
    properties["size"].AddMember("minimum", "<-1E400>", allocator);
    rapidjson::StringBuffer written;
    rapidjson::Writer<rapidjson::StringBuffer> writer(written);
    schema.Accept(writer);
    std::string schemaText = written.GetString();
    for (const char* bound : {"1E400", "-1E400"}) {
        const std::string quoted = std::string("\"<") + bound + ">\"";
        const std::size_t at = schemaText.find(quoted);
        ASSERT_NE(at, std::string::npos);
        schemaText.replace(at, quoted.size(), bound);
    }
    ASSERT_TRUE(server_->control(test::schemaControl(schemaText)));

    const std::string record =
        R"({"id":1,"name":"x","size":-1E400,"ratio":1E400,"a":1E400,"b":-1E400,"c":1e309,"limits":{"e":1e309,"f":[-1E400,1]}})";
    ASSERT_NO_FATAL_FAILURE(answer({{"/api/rest/volume", 200, "[" + record + R"(,{"id":2,"size":5,"ratio":0.5}])"},
                                    {"/api/rest/volume/1", 200, record}}));
    const std::string nvp =
        "id     = 1\nname   = x\nsize   = (wrong data)\nratio  = (wrong data)\na      = 1E400\nb      = -1E400\n"
        "c      = 1e309\nlimits:\n  e = 1e309\n  f = -1E400, 1\n\n";
    const std::string recordCsv =
        "id,name,size,state,tags,description,ratio,a,b,c,limits.e,limits.f\n"
        "1,x,(wrong data),,,,(wrong data),1E400,-1E400,1e309,1e309,";
    const std::string listingCsv =
        "id,name,description,size,ratio,a,b,c,limits.e,limits.f\n"
        "1,x,,(wrong data),(wrong data),1E400,-1E400,1e309,1e309,";
    const std::string json =
        "{\n  \"id\": 1,\n  \"name\": \"x\",\n  \"size\": \"(wrong data)\",\n"
        "  \"ratio\": \"(wrong data)\",\n  \"a\": 1E400,\n  \"b\": -1E400,\n  \"c\": 1e309,\n"
        "  \"limits\":\n  {\n    \"e\": 1e309,\n    \"f\":\n    [\n      -1E400,\n      1\n    ]\n"
        "  }\n}";
    std::string listingJson;
    for (std::size_t from = 0, to = 0; from < json.size(); from = to + 1) {
        to = std::min(json.find('\n', from), json.size());
        listingJson += "  " + json.substr(from, to - from) + "\n";
    }
    const struct {
        std::vector<std::string> words;
        std::string out;
    } forms[] = {
        {{}, nvp},
        {{"-output", "nvp"}, nvp},
        {{"-output", "csv"}, recordCsv + "\"-1E400,1\"\n"},
        {{"-output", "csv", "-table"}, recordCsv + "-1E400\n,,,,,,,,,,,1\n"},
        {{"-output", "json"}, "\n" + json + "\n"},
        {{"-output", "json", "-raw"}, record + "\n"},
    };
    const struct {
        std::vector<std::string> words;
        std::string out;
    } listings[] = {
        {{},
         " #  | id | name | description |     size     |    ratio     |   a   |   b    |   c   | limits.e | limits.f\n"
         "----+----+------+-------------+--------------+--------------+-------+--------+-------+----------+----------\n"
         "  1 |  1 | x    |             | (wrong data) | (wrong data) | 1E400 | -1E400 | 1e309 | 1e309    | -1E400  \n"
         "    |    |      |             |              |              |       |        |       |          | 1       \n"
         "  2 |  2 |      |             |            5 |         0.50 |       |        |       |          |         "
         "\n"},
        {{"-output", "nvp"},
         "1:    id     = 1\n      name   = x\n      size   = (wrong data)\n      ratio  = (wrong data)\n"
         "      a      = 1E400\n      b      = -1E400\n      c      = 1e309\n      limits:\n        e = 1e309\n"
         "        f = -1E400, 1\n\n2:    id    = 2\n      size  = 5\n      ratio = 0.50\n\n"},
        {{"-output", "csv"}, listingCsv + "\"-1E400,1\"\n2,,,5,0.50,,,,,\n"},
        {{"-output", "csv", "-table"}, listingCsv + "-1E400\n,,,,,,,,,1\n2,,,5,0.50,,,,,\n"},
        {{"-output", "json"},
         "\n[\n" + listingJson.substr(0, listingJson.size() - 1) +
             ",\n  {\n    \"id\": 2,\n    \"size\": 5,\n    \"ratio\": 0.50\n  }\n]\n"},
        {{"-output", "json", "-raw"}, "[" + record + R"(,{"id":2,"size":5,"ratio":0.50}])" + "\n"},
    };
    for (const auto& form : forms) {
        const std::vector<std::string> words = plus({"volume", "-id", "1", "show"}, form.words);
        SCOPED_TRACE(testing::PrintToString(words));
        const RunResult result = run(words);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, form.out);
    }
    for (const auto& listing : listings) {
        const std::vector<std::string> words = plus({"volume", "show"}, listing.words);
        SCOPED_TRACE(testing::PrintToString(words));
        const RunResult result = run(words);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, listing.out);
    }
    // The bounds are beyond their types' ranges: the values have none.
    const RunResult help = run({"volume", "-help"});
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_NE(help.out.find("[ -size <value> ]"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("[ -ratio <value> ]"), std::string::npos) << help.out;
}

// A reply is one JSON text to its last byte: one that goes on after a NUL
// byte is malformed, whatever follows it (a NUL is no blank of JSON), as
// a listing, a record, an action's, a job's or an error reply, and so is
// the schema. A NUL escaped in a string is text.
TEST_F(ServerRepliesTest, AReplyThatGoesOnAfterANulByteIsMalformed) {
    using namespace std::string_literals;
    const std::string record = R"({"id":1,"name":"x"})";
    const std::string nulReason = ": The text goes on after a NUL byte here, which JSON has only escaped in a string.";
    const std::vector<std::pair<std::string, std::string>> tails{
        {"bytes that are not UTF-8", "\0\xff\xfe"s}, {"another JSON text", "\0[{\"id\":2}]"s}, {"blanks", "\0 \n"s}};
    const std::vector<std::string> listing{"volume", "show"};
    const struct {
        const char* name;
        Reply reply;
        std::vector<std::string> words;
        std::string message;
    } kinds[] = {
        {"a listing", {"/api/rest/volume", 200, "[" + record + "]"}, listing, malformed},
        {"a listing as raw JSON",
         {"/api/rest/volume", 200, "[" + record + "]"},
         plus(listing, {"-output", "json", "-raw"}),
         malformed},
        {"a record", {"/api/rest/volume/1", 200, record}, {"volume", "-id", "1", "show"}, malformed},
        {"a created record", {"/api/rest/volume", 201, record}, {"volume", "create", "-name", "x"}, malformed},
        {"a job",
         {"/api/rest/volume/2", 202, R"({"id":"job-1"})"},
         {"volume", "-id", "2", "delete", "-async"},
         malformed},
        {"an error reply",
         {"/api/rest/volume/3", 400, R"({"messages":[{"code":"0x1","severity":"error","message_l10n":"bad"}]})"},
         {"volume", "-id", "3", "delete"},
         failedWith(400)},
    };
    for (const auto& kind : kinds) {
        for (const auto& tail : tails) {
            SCOPED_TRACE(std::string(kind.name) + ", a NUL byte and " + tail.first);
            Reply reply = kind.reply;
            const std::size_t nul = reply.body.size();
            reply.body += tail.second;
            ASSERT_NO_FATAL_FAILURE(answer({reply}));
            const RunResult result = run(kind.words);
            EXPECT_EQ(result.exitCode, serverError) << result.out << result.err;
            EXPECT_EQ(result.err, kind.message + "\n");
            EXPECT_EQ(rawOut(), "");
            EXPECT_NE(trace().find("The server's reply does not parse at byte " + std::to_string(nul) + " of " +
                                   std::to_string(reply.body.size()) + nulReason),
                      std::string::npos)
                << trace();
        }
    }
    ASSERT_NO_FATAL_FAILURE(answer({{"/api/rest/volume", 200, R"([{"id":1,"name":"a\u0000b"}])"}}));
    const RunResult escaped = run(plus(listing, {"-output", "json", "-raw"}));
    EXPECT_EQ(escaped.exitCode, 0) << escaped.err;
    EXPECT_EQ(escaped.out, "[{\"id\":1,\"name\":\"a\\u0000b\"}]\n");
    // The schema.
    const std::string schema = server_->get("/api/rest/openapi.json");
    ASSERT_FALSE(schema.empty());
    ASSERT_TRUE(server_->control(test::schemaControl(schema + "\0{}"s)));
    const RunResult refused = run(listing);
    EXPECT_EQ(refused.exitCode, serverError) << refused.out << refused.err;
    EXPECT_EQ(refused.err, "The REST schema of the storage system is not valid JSON. At byte " +
                               std::to_string(schema.size()) + " of " + std::to_string(schema.size() + 3) + nulReason +
                               " The schema cannot be used.\n");
    EXPECT_EQ(refused.out, "");
}

// A server's text written as it came: the controls of a screen clear, a
// window title ended by BEL and a C1 control sequence introducer, and a
// right-to-left override, which would drive the terminal that shows the
// output (now or later, from a file) or turn the text around.
const char controlledJson[] = R"(\u001b[2J\u001b]0;owned\u0007\u009b31m\u202eexe)";
const char controlledShown[] = R"(\u001B[2J\u001B]0;owned\u0007\u009B31m\u202Eexe)";
// What none of the server's texts may leave in the output: the controls'
// bytes, and U+FFFD, which a terminal showed in place of a control.
const std::vector<std::string> controlBytes{"\x1b", "\x07", "\xC2\x9B", "\xE2\x80\xAE", "\xEF\xBF\xBD"};

void expectNoControls(const std::string& shown) {
    for (const std::string& bytes : controlBytes) EXPECT_EQ(shown.find(bytes), std::string::npos) << shown;
}

// A job's identifier is the server's text: its controls are shown escaped as
// \uXXXX, redirected and at a terminal, and the same in every output form of
// an action that prints its reply in those forms.
TEST_F(ServerRepliesTest, TheJobIsShownEscapedInEveryForm) {
    const std::string job = std::string("{\"id\":\"j") + controlledJson + "\"}";
    const std::string shown = std::string("jobId = j") + controlledShown + "\nSuccess\n";
    ASSERT_NO_FATAL_FAILURE(answer({{"/api/rest/volume/2", 202, job}}));
    const std::vector<std::string> deleteLater{"volume", "-id", "2", "delete", "-async"};
    const RunResult redirected = run(deleteLater);
    EXPECT_EQ(redirected.exitCode, 0) << redirected.err;
    EXPECT_EQ(rawOut(), shown);
    const RunResult atTerminal = test::runHalvcmdOnTerminal(home_, arguments(plus({"-no_color"}, deleteLater)), "");
    EXPECT_EQ(atTerminal.exitCode, 0) << atTerminal.err;
    EXPECT_NE(atTerminal.out.find(shown), std::string::npos) << atTerminal.out;
    expectNoControls(atTerminal.out);

    ASSERT_NO_FATAL_FAILURE(serveChangedSchema([](rapidjson::Document& schema) {
        schema["paths"]["/volume/{id}"]["delete"].AddMember("x-format_cli", true, schema.GetAllocator());
    }));
    for (const std::vector<std::string>& form : outputForms) {
        const std::vector<std::string> words = plus({"volume", "-id", "2", "delete", "-is_async", "true"}, form);
        SCOPED_TRACE(words.back());
        const RunResult result = run(words);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(rawOut(), shown);
    }
}

// What the schema says of a reply is the server's text too: printed before
// the reply, on standard output after a success and on the error stream
// after an error, whether an action or a record's show got it.
TEST_F(ServerRepliesTest, WhatTheSchemaSaysOfAReplyIsShownEscaped) {
    ASSERT_NO_FATAL_FAILURE(serveChangedSchema([](rapidjson::Document& schema) {
        rapidjson::Document::AllocatorType& allocator = schema.GetAllocator();
        rapidjson::Value& paths = schema["paths"];
        rapidjson::Document created(&allocator);
        created.Parse((std::string(R"({"description":"Created)") + controlledJson +
                       R"(","schema":{"$ref":"#/definitions/volume"}})")
                          .c_str());
        paths["/volume"]["post"]["responses"]["201"].CopyFrom(created, allocator);
        for (const char* method : {"get", "delete"}) {
            rapidjson::Document refused(&allocator);
            refused.Parse((std::string(R"({"description":"Refused)") + controlledJson +
                           R"(","schema":{"$ref":"#/definitions/error"}})")
                              .c_str());
            paths["/volume/{id}"][method]["responses"].AddMember("400", rapidjson::Value(refused, allocator),
                                                                 allocator);
        }
    }));
    ASSERT_NO_FATAL_FAILURE(answer(
        {{"/api/rest/volume/3", 400, R"({"messages":[{"code":"0x1","severity":"error","message_l10n":"no"}]})"}}));
    const RunResult made = run({"volume", "create", "-name", "x"});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(rawOut().rfind(std::string("Created") + controlledShown + "\n", 0), 0u) << rawOut();
    expectNoControls(rawOut());
    for (const char* verb : {"show", "delete"}) {
        SCOPED_TRACE(verb);
        const RunResult refused = run({"volume", "-id", "3", verb});
        EXPECT_EQ(refused.exitCode, serverError) << refused.err;
        EXPECT_EQ(rawErr().rfind(std::string("Refused") + controlledShown + "\n", 0), 0u) << rawErr();
        expectNoControls(rawErr());
    }
}

// An error's message may quote the server: a word of its schema the client
// cannot read, the names of the schema's keywords a command line lacks. It
// is shown escaped, run by run and in a session, where Tab's completions,
// the schema's words, are too.
TEST_F(ServerRepliesTest, ErrorsAndCompletionsThatQuoteTheServerShowItEscaped) {
    ASSERT_NO_FATAL_FAILURE(serveChangedSchema([](rapidjson::Document& schema) {
        rapidjson::Document::AllocatorType& allocator = schema.GetAllocator();
        rapidjson::Document parameter(&allocator);
        parameter.Parse((std::string(R"({"name":"q","in":"query","type":"str)") + controlledJson + R"(ing"})").c_str());
        schema["paths"]["/volume/{id}"]["get"]["parameters"].PushBack(rapidjson::Value(parameter, allocator),
                                                                      allocator);
    }));
    const RunResult unreadable = run({"volume", "-id", "1", "show"});
    EXPECT_EQ(unreadable.exitCode, serverError) << unreadable.err;
    EXPECT_NE(rawErr().find(std::string("Invalid value \"str") + controlledShown + "ing\""), std::string::npos)
        << rawErr();
    expectNoControls(rawErr());

    // A required member of the created record, whose name the command line
    // asks for.
    ASSERT_TRUE(server_->control(R"({"schema_body": null})"));
    ASSERT_NO_FATAL_FAILURE(serveChangedSchema([](rapidjson::Document& schema) {
        rapidjson::Document::AllocatorType& allocator = schema.GetAllocator();
        rapidjson::Document member(&allocator);
        member.Parse((std::string(R"({"evil)") + controlledJson + R"(":{"type":"string"}})").c_str());
        rapidjson::Value& volume = schema["definitions"]["volume"];
        volume["properties"].AddMember(rapidjson::Value(member.MemberBegin()->name, allocator),
                                       rapidjson::Value(member.MemberBegin()->value, allocator), allocator);
        rapidjson::Value required(rapidjson::kArrayType);
        required.PushBack(rapidjson::Value(member.MemberBegin()->name, allocator), allocator);
        volume.AddMember("required", required, allocator);
    }));
    const std::string expected =
        std::string("Expected one of the following mandatory keywords: \"-evil") + controlledShown + "\".";
    const RunResult lacking = run({"volume", "create"});
    EXPECT_EQ(lacking.exitCode, test::syntaxError) << lacking.err;
    EXPECT_EQ(rawErr(), expected + "\nSyntax error.\n");

    // The line editor moves the cursor with escape sequences of its own: of
    // the server's texts, nothing but their escaped form reaches the
    // terminal.
    test::Terminal terminal(home_, arguments({"-no_color", "-session"}));
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();
    terminal.type("volume create\r");
    ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();
    EXPECT_NE(terminal.before().find(expected), std::string::npos) << terminal.before();
    // The options of the action, listed in columns.
    terminal.type("volume create -\t");
    ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();
    EXPECT_NE(terminal.before().find(std::string("-evil") + controlledShown), std::string::npos) << terminal.before();
    terminal.type(std::string(15, '\x7f') + "exit\r");
    EXPECT_EQ(terminal.finish(), 0) << terminal.rest();
    EXPECT_EQ(terminal.screen().find("\xEF\xBF\xBD"), std::string::npos) << terminal.screen();
    for (const char* bytes : {"\x07", "\xC2\x9B", "\xE2\x80\xAE"})
        EXPECT_EQ(terminal.screen().find(bytes), std::string::npos) << terminal.screen();
}

// Tab's one completion, a word of the server's schema, is written by the line
// editor itself: a backspace, ESC and BEL in it are shown escaped there too,
// never as themselves nor as U+FFFD.
TEST_F(ServerRepliesTest, ACompletionTheLineEditorEchoesShowsItsControlsEscaped) {
    ASSERT_NO_FATAL_FAILURE(serveChangedSchema([](rapidjson::Document& schema) {
        rapidjson::Document::AllocatorType& allocator = schema.GetAllocator();
        rapidjson::Document member(&allocator);
        member.Parse(R"({"zz\b\u001b\u0007end":{"type":"string"}})");
        schema["definitions"]["volume"]["properties"].AddMember(
            rapidjson::Value(member.MemberBegin()->name, allocator),
            rapidjson::Value(member.MemberBegin()->value, allocator), allocator);
    }));
    test::Terminal terminal(home_, arguments({"-no_color", "-session"}));
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();
    // Completed, then wiped with Backspace.
    terminal.type("volume create -zz\t" + std::string(30, '\x7f') + "exit\r");
    EXPECT_EQ(terminal.finish(), 0) << terminal.rest();
    EXPECT_NE(terminal.screen().find(R"(-zz\u0008\u001B\u0007end )"), std::string::npos) << terminal.screen();
    for (const char* bytes : {"\b", "\x07", "\xEF\xBF\xBD"})
        EXPECT_EQ(terminal.screen().find(bytes), std::string::npos) << terminal.screen();
}

// Every status the server answers ends as the server's error (exit 4): the
// error its status names where there is one, else the request failed on the
// server, with the status as its cause, on the error stream and in the
// trace. Nothing of a download's error reply is shown and no file is left;
// a listing answered with an empty body and an action's error reply that
// cannot be read end alike.
TEST_F(ServerRepliesTest, EveryStatusTheServerAnswersEndsAsTheServersError) {
    const std::string folder = home_ + "/downloads";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string refusal =
        "{\"messages\":[{\"code\":\"0x1\",\"severity\":\"error\",\"message_l10n\":\"Refused here.\"}]}";
    const std::vector<std::string> listing{"volume", "show"};
    const std::vector<std::string> download{"file", "-d", folder, "-name", "a.txt", "download"};
    const std::vector<std::string> deletion{"volume", "-id", "3", "delete"};
    struct Case {
        std::vector<std::string> words;
        Reply reply;
        std::string err;
        std::string traced;  // what the trace holds of it
    };
    std::vector<Case> cases;
    const auto failed = [&cases](const std::vector<std::string>& words, const Reply& reply) {
        cases.push_back(
            {words, reply, failedWith(reply.status) + "\n", "HTTP status " + std::to_string(reply.status) + "."});
    };
    for (const int status : {304, 400, 409, 418, 429, 431, 502}) failed(listing, {"/api/rest/volume", status, ""});
    for (const int status : {400, 409, 422, 502}) failed(download, {"/api/rest/file/a.txt/download", status, refusal});
    for (const int status : {409, 502}) failed(deletion, {"/api/rest/volume/3", status, "<html>Bad Gateway</html>"});
    // The statuses with errors of their own keep them.
    const std::string noObject = "The requested object does not exist.";
    const std::string unavailable = "Remote server is not available. Please contact server support.";
    cases.push_back({listing, {"/api/rest/volume", 404, ""}, noObject + "\n", noObject});
    cases.push_back({download, {"/api/rest/file/a.txt/download", 503, refusal}, unavailable + "\n", unavailable});
    for (const Case& c : cases) {
        std::string words;
        for (const std::string& word : c.words) words += " " + word;
        SCOPED_TRACE(words + " answered " + std::to_string(c.reply.status));
        ASSERT_NO_FATAL_FAILURE(answer({c.reply}));
        const RunResult result = run(c.words);
        EXPECT_EQ(result.exitCode, serverError) << result.out << result.err;
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(rawOut(), "");
        EXPECT_NE(trace().find(c.traced), std::string::npos) << trace();
        EXPECT_TRUE(test::filesIn(folder).empty());
    }
}

// A value too long for the server's limits is answered with its status, and
// ends as the server's error: a user, password or passcode of 65,536
// characters makes a header line the server refuses (431), a path of that
// length a request line it refuses (414).
TEST_F(ServerRepliesTest, ValuesTooLongForTheServerEndAsTheServersError) {
    const std::string tooLong(65536, 'a');
    const std::vector<std::string> destination{"-d", "http://127.0.0.1", "-port", std::to_string(server_->port()),
                                               "-nocache"};
    struct Case {
        const char* what;
        std::vector<std::string> words;
        int status;
    } const cases[] = {
        {"a password", {"-u", "admin", "-p", tooLong, "volume", "show"}, 431},
        {"a user", {"-u", tooLong, "-p", password_, "volume", "show"}, 431},
        {"a passcode", {"-u", "admin", "-p", password_, "-t", tooLong, "volume", "show"}, 431},
        {"a file name", {"-u", "admin", "-p", password_, "file", "-name", tooLong, "download"}, 414},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = destination;
        args.insert(args.end(), c.words.begin(), c.words.end());
        const RunResult result = test::runHalvcmd(home_, args);
        EXPECT_EQ(result.exitCode, serverError) << result.out << result.err;
        EXPECT_EQ(result.err, failedWith(c.status) + "\n");
        EXPECT_NE(trace().find("HTTP status " + std::to_string(c.status) + "."), std::string::npos);
    }
}

// Every form a record can be printed in, the table included.
std::vector<std::vector<std::string>> everyForm() {
    std::vector<std::vector<std::string>> forms = outputForms;
    forms.push_back({"-output", "table"});
    return forms;
}

// The words, each after a blank.
std::string spaced(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += " " + word;
    return text;
}

// A date-time the client cannot show as the server sent it is "(wrong
// data)", in the raw JSON form the text as it came; never another date.
TEST_F(ServerRepliesTest, ADateTimeIsPrintedAsSentOrAsWrongData) {
    for (const char* sent : {"2026-02-30T00:00:00Z", "2025-02-29T10:00:00Z", "2026-01-01T00:00:00+24:00"}) {
        ASSERT_NO_FATAL_FAILURE(answer(
            {{"/api/rest/feature/1", 200, std::string(R"({"id":1,"name":"dedup","created":")") + sent + "\"}"}}));
        for (const std::vector<std::string>& form : everyForm()) {
            SCOPED_TRACE(sent + spaced(form));
            const RunResult result = run(plus({"feature", "-id", "1", "show"}, form));
            EXPECT_EQ(result.exitCode, 0) << result.err;
            const bool raw = !form.empty() && form.back() == "-raw";
            EXPECT_NE(result.out.find(raw ? "\"created\":\"" + std::string(sent) + "\"" : "(wrong data)"),
                      std::string::npos)
                << result.out;
            for (const char* other : {"2026-03-02", "03/02/26", "2025-03-01", "03/01/25", "2025-12-31", "12/31/25"}) {
                EXPECT_EQ(result.out.find(other), std::string::npos) << result.out;
            }
        }
    }
}

// A member of a record has its own cell in the table, one named "#" too;
// a member given twice in one object shows one value, its first, in every
// form; a reply of records holding null is malformed in every form.
TEST_F(ServerRepliesTest, EveryMemberOnceAndOneVerdictInEveryForm) {
    ASSERT_NO_FATAL_FAILURE(answer({{"/api/rest/volume", 200, R"([{"id":1,"name":"vol","#":"hash-member"}])"}}));
    const RunResult hash = run({"volume", "show"});
    EXPECT_EQ(hash.exitCode, 0) << hash.err;
    EXPECT_NE(hash.out.find("hash-member"), std::string::npos) << hash.out;

    ASSERT_NO_FATAL_FAILURE(
        answer({{"/api/rest/volume", 200, R"([{"id":1,"name":"first\"name","name":"second-name","size":5}])"}}));
    for (const std::vector<std::string>& form : everyForm()) {
        SCOPED_TRACE(spaced(form));
        const RunResult result = run(plus({"volume", "show", "-select", "name,size"}, form));
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find("first"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("second-name"), std::string::npos) << result.out;
    }

    ASSERT_NO_FATAL_FAILURE(answer({{"/api/rest/volume", 200, R"([null,{"id":1,"name":"vol"}])"}}));
    for (const std::vector<std::string>& form : everyForm()) {
        SCOPED_TRACE(spaced(form));
        const RunResult result = run(plus({"volume", "show"}, form));
        EXPECT_EQ(result.exitCode, serverError) << result.out << result.err;
        EXPECT_EQ(result.err, std::string(malformed) + "\n");
        EXPECT_EQ(rawOut(), "");
    }
}

// A list where a record belongs, beside records or alone, is malformed in
// every form before anything of the reply is printed, a listing's or a
// record's; a list of records is printed in every form.
TEST_F(ServerRepliesTest, AListWhereARecordBelongsIsMalformedInEveryForm) {
    const std::string first = R"({"id":1,"name":"first-record"})";
    const std::string second = R"({"id":2,"name":"second-record"})";
    const struct {
        const char* name;
        std::string path;
        std::string body;
        std::vector<std::string> words;
    } cases[] = {
        {"a list beside a record", "/api/rest/volume", "[" + first + ",[" + second + "]]", {"volume", "show"}},
        {"a list in the list", "/api/rest/volume", "[[" + first + "]]", {"volume", "show"}},
        {"a list after an empty one", "/api/rest/volume", "[[],[" + first + "]]", {"volume", "show"}},
        {"a record's list of lists", "/api/rest/volume/1", "[[" + first + "]]", {"volume", "-id", "1", "show"}},
    };
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(answer({{c.path, 200, c.body}}));
        for (const std::vector<std::string>& form : everyForm()) {
            SCOPED_TRACE(c.name + spaced(form));
            const RunResult result = run(plus(c.words, form));
            EXPECT_EQ(result.exitCode, serverError) << result.out << result.err;
            EXPECT_EQ(result.err, std::string(malformed) + "\n");
            EXPECT_EQ(rawOut(), "");
        }
    }

    ASSERT_NO_FATAL_FAILURE(answer({{"/api/rest/volume", 200, "[" + first + "," + second + "]"}}));
    for (const std::vector<std::string>& form : everyForm()) {
        SCOPED_TRACE(spaced(form));
        const RunResult result = run(plus({"volume", "show"}, form));
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_LT(result.out.find("first-record"), result.out.find("second-record")) << result.out;
        EXPECT_NE(result.out.find("second-record"), std::string::npos) << result.out;
    }
}

}  // namespace
}  // namespace cli
