// halvcmd's object commands against the test server: one command per run for
// every verb of the schema, the help of categories, "all" and objects, and the
// interactive session driven through a pseudo-terminal; the same over a
// schema of many named definitions of which a command needs a few.
#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/frame/frameTestSupport.h"
#include "e2e/exitCodes.h"
#include "e2e/serverFixture.h"
#include "e2e/terminal.h"
#include "e2e/testServer.h"
#include "src/utilsUnicode.h"

namespace cli {
namespace {

using test::RunResult;
using test::schemaControl;
using test::ServerRequest;
using test::Terminal;

class ObjectCommandsTest : public test::ServerHome {
protected:
    std::vector<std::string> login() const {
        return {"-d", "http://127.0.0.1", "-port", std::to_string(server_->port()), "-u", "admin", "-p", password_};
    }
    RunResult run(const std::vector<std::string>& words) {
        std::vector<std::string> args = login();
        args.insert(args.end(), words.begin(), words.end());
        return test::runHalvcmd(home_, args);
    }
    // The requests of the last run other than the schema and the logout.
    std::vector<ServerRequest> commandRequests() const {
        std::vector<ServerRequest> found;
        for (const ServerRequest& request : server_->requests()) {
            if (request.path == "/api/rest/openapi.json" || request.path == "/api/rest/logout") continue;
            found.push_back(request);
        }
        return found;
    }
    bool loggedOut() const { return !server_->requestsTo("/api/rest/logout").empty(); }
};

TEST_F(ObjectCommandsTest, OneCommandPerRunForEveryVerb) {
    const std::string folder = home_ + "/downloads";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // A feature is shown with every field of its definition selected.
    const std::string featureFields =
        "?select=id,name,size,i8,i16,i32,i64,u8,u16,u32,u64,unint64,plain_integer,bigint,ratio,weight,created,changed,"
        "stamped,seen,start_time,secret,uuid,capacity,level,nothing,volume_id,enabled";
    struct Case {
        std::vector<std::string> words;
        int exitCode;
        std::vector<std::string> out;  // texts the output holds
        std::string err;               // a text the error stream holds
        std::string request;           // method and path of the one request sent ("" for none)
    };
    const Case cases[] = {
        {{"volume", "show"}, 0, {"vol01", "vol12"}, "", "GET /api/rest/volume?select=id,name,description"},
        // Leading slashes and another case name the same object.
        {{"//VOLUME", "-id", "3", "show"},
         0,
         {"vol03"},
         "",
         "GET /api/rest/volume/3?select=id,name,size,state,tags,description"},
        {{"volume", "show", "-query", "state = Error", "-select", "name"},
         0,
         {"vol01", "vol10"},
         "",
         "GET /api/rest/volume?select=name&state=eq.Error"},
        {{"volume", "create", "-name", "made", "-size", "7"}, 0, {"Created", "made"}, "", "POST /api/rest/volume"},
        {{"volume", "-id", "2", "set", "-size", "9"}, 0, {"Success"}, "", "PATCH /api/rest/volume/2"},
        {{"volume", "-id", "4", "delete"}, 0, {"Success"}, "", "DELETE /api/rest/volume/4"},
        {{"volume", "-id", "5", "delete", "-async"}, 0, {"job-1"}, "", "DELETE /api/rest/volume/5?is_async=true"},
        {{"volume", "-id", "99", "delete"},
         4,
         {},
         "The requested object does not exist.",
         "DELETE /api/rest/volume/99"},
        // An action without the identifier it needs names what is missing;
        // the help of an action also follows the identifier.
        {{"volume", "delete"},
         3,
         {},
         "Expected one of the following mandatory keywords: \"-id\".\nSyntax error.\n",
         ""},
        {{"volume", "-id", "1", "delete", "-help"}, 0, {"volume -id <value> delete [ -is_async"}, "", ""},
        {{"volume", "delete", "-h"}, 0, {"volume -id <value> delete [ -is_async"}, "", ""},
        // Every object the schema advertises is served. A verb below an
        // object's identifier is an action of the object.
        {{"feature", "-id", "2", "attach", "-label", "x"}, 0, {"Attached"}, "", "POST /api/rest/feature/2/attach"},
        {{"feature", "-id", "6", "attach", "-label", "x"},
         4,
         {},
         "The requested object does not exist.",
         "POST /api/rest/feature/6/attach"},
        {{"feature", "-id", "1", "show"}, 0, {"dedup"}, "", "GET /api/rest/feature/1" + featureFields},
        {{"feature", "-id", "3", "set", "-name", "sync", "-size", "4"}, 0, {}, "", "PATCH /api/rest/feature/3"},
        {{"feature", "-id", "3", "show"},
         0,
         {"name     = sync\nsize     = 4\n"},
         "",
         "GET /api/rest/feature/3" + featureFields},
        {{"login_banner", "-id", "0", "show"},
         0,
         {"Authorised use only."},
         "",
         "GET /api/rest/login_banner/0?select=banner_text,is_enabled"},
        // Paths whose operations have no command form leave no object.
        {{"system/report", "show"}, 3, {}, "Unknown object name system/report.", ""},
        {{"file", "-d", folder, "-name", "a.txt", "download"}, 0, {}, "", "GET /api/rest/file/a.txt/download"},
        {{"file", "-d", folder, "-name", "nothing.txt", "download"},
         4,
         {},
         "The requested object does not exist.",
         "GET /api/rest/file/nothing.txt/download"},
        // Help of an object: its actions with their usage.
        {{"volume", "-h"},
         0,
         {"Actions:\n", "[show]\n  volume [ -id <value> ] show [ -select <field>,... ]", "[create]\n", "[set]\n",
          "[delete]\n  volume -id <value> delete", "Where <field> is one of:"},
         "",
         ""},
        {{"volume", "create", "-h"}, 0, {"volume create", "-name"}, "", ""},
        // What is not an object, or not a command of it.
        {{"/"}, 3, {}, "Object name was not specified.\nSyntax error.\n", ""},
        {{"nothing", "show"}, 3, {}, "Unknown object name nothing.\nSyntax error.\n", ""},
        // A top-level POST alone has no object to belong to.
        {{"upload", "create"}, 3, {}, "Unknown object name upload.", ""},
        {{"volume", "fly"}, 3, {}, "\nSyntax error.\n", ""},
        {{"volume", "create", "-size", "x"}, 3, {}, "Syntax error.", ""},
    };
    for (const Case& c : cases) {
        const std::string line = c.words.front() + (c.words.size() > 1 ? " " + c.words[1] : std::string());
        server_->clearLog();
        const RunResult result = run(c.words);
        EXPECT_EQ(result.exitCode, c.exitCode) << line << "\n" << result.out << result.err;
        for (const std::string& text : c.out) {
            EXPECT_NE(result.out.find(text), std::string::npos) << line << result.out;
        }
        if (!c.err.empty()) {
            EXPECT_NE(result.err.find(c.err), std::string::npos) << line << "\n" << result.err;
        }
        if (c.exitCode == 0) {
            EXPECT_EQ(result.err, "") << line;
        }
        const std::vector<ServerRequest> sent = commandRequests();
        if (c.request.empty()) {
            EXPECT_TRUE(sent.empty()) << line;
        } else {
            ASSERT_EQ(sent.size(), 1u) << line;
            EXPECT_EQ(sent[0].method + " " + sent[0].path, c.request) << line;
        }
        // Every run that logged in logs out.
        EXPECT_TRUE(loggedOut()) << line;
    }
    EXPECT_EQ(test::readFile(folder + "/a.txt").rfind("contents of a.txt\n", 0), 0u);
}

// The server as it starts: its tags name the objects by their paths.
TEST_F(ObjectCommandsTest, HelpForCategoriesAllAndObjects) {
    struct Case {
        std::vector<std::string> words;
        std::string out;  // the whole output, or the text it holds with `part`
        bool part;
        std::string err;
    };
    const Case cases[] = {
        // Categories in the schema's order, each with its objects in columns;
        // "/retired" and "/system/report" name no object, so they and the
        // category left empty go.
        {{"help", "all"},
         "Storage - Volumes and files\n  /file\n  /volume\n\nModel - Model features\n  /feature\n",
         false,
         ""},
        {{"help", "storage"}, "/file   - Files to download\n/volume - Volumes of the system\n", false, ""},
        {{"help", "Model"}, "/feature - Model features\n", false, ""},
        {{"help"},
         "List of command categories available on the target system:\n  Storage - Volumes and files\n"
         "  Model   - Model features\n\n",
         true,
         ""},
        {{"help", "volume"}, "[create]\n  volume create [ -id <value> ]", true, ""},
        {{"help", "Volume", "create"}, "volume create", true, ""},
        {{"help", "login_banner"}, "[show]", true, ""},
        // The download's target choice is optional; the action's own
        // arguments follow it once, in the usage line and in the help.
        {{"help", "file", "download"},
         "file [ { -f <file_path> | -d <directory> } ] -name <value> download [ -format <value> ]\n\nWhere:\n"
         "   [Optional] { -f <file_path> | -d <directory> }\n      -f <file_path>\n      Local path with the file "
         "name\n\n      -d <directory>\n      Local folder where file shall be stored\n\n"
         "   [Optional] -format <value>\n",
         false,
         ""},
        // An object by the path that "help all" lists.
        {{"help", "/volume"}, "Actions:\n  [show]\n  volume [ -id <value> ] show", true, ""},
        {{"help", "//volume", "create"}, "volume create", true, ""},
        {{"help", "/retired"}, "", false, "Help topic \"/retired\" does not exist.\n"},
        {{"help", "retired"}, "", false, "Help topic \"retired\" does not exist.\n"},
        {{"help", "misc"}, "", false, "Help topic \"misc\" does not exist.\n"},
        {{"help", "all", "extra"}, "", false, "Help topic \"all extra\" does not exist.\n"},
        {{"help", "volume", "create", "x"}, "", false, "Help topic \"volume create x\" does not exist.\n"},
    };
    for (const Case& c : cases) {
        const RunResult result = run(c.words);
        const std::string line = c.words.size() > 1 ? c.words[1] : c.words[0];
        // A topic that does not exist ends the run with the syntax error's code.
        EXPECT_EQ(result.exitCode, c.err.empty() ? 0 : 3) << line << result.err;
        if (c.part) {
            EXPECT_NE(result.out.find(c.out), std::string::npos) << line << "\n" << result.out;
        } else {
            EXPECT_EQ(result.out, c.out) << line;
        }
        EXPECT_EQ(result.err, c.err) << line;
    }
}

// A volume whose members lead back to its own definition, its parent
// directly and its children through a list, as real schemas often have them:
// set and create, with and without -async, send what the command gives (the
// members leading back are not offered, as members the command line cannot
// take are not); show, delete and help work as they do without them.
TEST_F(ObjectCommandsTest, SetAndCreateWorkOnADefinitionThatRefersToItself) {
    ASSERT_NO_FATAL_FAILURE(serveChangedSchema([](rapidjson::Document& schema) {
        rapidjson::Document members;
        members.Parse(R"({"parent":{"$ref":"#/definitions/volume"},
                          "children":{"type":"array","items":{"$ref":"#/definitions/volume"}}})");
        rapidjson::Value& properties = schema["definitions"]["volume"]["properties"];
        for (auto& member : members.GetObject()) {
            properties.AddMember(rapidjson::Value(member.name, schema.GetAllocator()),
                                 rapidjson::Value(member.value, schema.GetAllocator()), schema.GetAllocator());
        }
    }));
    struct Case {
        std::vector<std::string> words;
        std::string out;      // a text the output holds
        std::string request;  // method and path of the one request sent
        std::string body;
    };
    const Case cases[] = {
        {{"volume", "-id", "1", "set", "-name", "q"}, "Success", "PATCH /api/rest/volume/1", R"({"name":"q"})"},
        {{"volume", "-id", "1", "set", "-name", "r", "-async"},
         "jobId = ",
         "PATCH /api/rest/volume/1?is_async=true",
         R"({"name":"r"})"},
        {{"volume", "create", "-name", "q"}, "Created", "POST /api/rest/volume", R"({"name":"q"})"},
        {{"volume", "create", "-name", "r", "-async"},
         "jobId = ",
         "POST /api/rest/volume?is_async=true",
         R"({"name":"r"})"},
        {{"volume", "-id", "2", "show"}, "vol02", "GET /api/rest/volume/2", ""},
        {{"volume", "-id", "3", "delete"}, "Success", "DELETE /api/rest/volume/3", ""},
    };
    for (const Case& c : cases) {
        const std::string line = c.words[c.words.size() > 3 ? 3 : 1];
        server_->clearLog();
        std::vector<std::string> words{"-nocache"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        const RunResult result = run(words);
        ASSERT_EQ(result.exitCode, 0) << line << result.out << result.err;
        EXPECT_NE(result.out.find(c.out), std::string::npos) << line << "\n" << result.out;
        const std::vector<ServerRequest> sent = commandRequests();
        ASSERT_EQ(sent.size(), 1u) << line;
        EXPECT_EQ(sent[0].method + " " + sent[0].path.substr(0, sent[0].path.find("?select")), c.request) << line;
        if (!c.body.empty()) {
            EXPECT_EQ(sent[0].body, c.body) << line;
        }
    }
    const RunResult help = run({"-nocache", "help", "volume"});
    ASSERT_EQ(help.exitCode, 0) << help.err;
    for (const char* action : {"[create]\n  volume create [ -id <value> ]", "[set]\n  volume -id <value> set "})
        EXPECT_NE(help.out.find(action), std::string::npos) << action << "\n" << help.out;
    for (const char* absent : {"Not available", "-parent", "-children"})
        EXPECT_EQ(help.out.find(absent), std::string::npos) << absent << "\n" << help.out;
}

// A server whose tags are plain words names no object in them: the help
// says that there are no categories instead of listing none, and an object's
// own help still answers.
TEST_F(ObjectCommandsTest, HelpWithoutObjectTagsSaysThatNoCategoryIsThere) {
    ASSERT_TRUE(server_->control("{\"object_tags\": false}"));
    const std::string none =
        "The system's REST schema names no object in its tags: there are no categories of commands to list. "
        "\"help <object>\" shows the commands of one object.\n";
    struct Case {
        std::vector<std::string> words;
        std::string out;  // a text the output holds
    } const cases[] = {
        {{"help", "all"}, none},
        {{"help"}, "List of command categories available on the target system:\n" + none},
        {{"help", "volume"}, "volume [ -id <value> ] show"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.back());
        std::vector<std::string> words{"-nocache"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        const RunResult result = run(words);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(run({"-nocache", "help", "all"}).out, none);
}

// A listing behind a server that pages at a size of its own, or answers
// its Range with the whole listing: it ends where the server says, with
// every record once, cut at the limit with its warning, or refused.
TEST_F(ObjectCommandsTest, AListingEndsWhereTheServerSays) {
    // The ids from 1 to `last`, as the CSV form of "-select id" lists them.
    const auto ids = [](int last) {
        std::string text = "id\n";
        for (int id = 1; id <= last; ++id) text += std::to_string(id) + "\n";
        return text;
    };
    const auto warning = [](int total) {
        return "Displayed 100 out of " + std::to_string(total) +
               " records. Use \"-limit\" or \"-all\" options to override the default limit of 100 records.";
    };
    struct Case {
        const char* control;
        std::vector<std::string> words;
        int exitCode;
        std::string out;
        std::string err;  // a text the error stream holds
        std::vector<std::string> ranges;
    };
    const auto check = [&](const Case& c) {
        std::string trace = c.control;
        for (const std::string& word : c.words) trace += " " + word;
        SCOPED_TRACE(trace);
        ASSERT_TRUE(server_->control(c.control));
        server_->clearLog();
        std::vector<std::string> words{"-nocache", "volume", "show", "-select", "id", "-output", "csv"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        const RunResult result = run(words);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        std::vector<std::string> ranges;
        for (const ServerRequest& r : server_->requestsTo("/api/rest/volume")) ranges.push_back(r.header("range"));
        EXPECT_EQ(ranges, c.ranges);
    };

    // 150 records answered whole, whatever the Range asks.
    ASSERT_TRUE(server_->control(R"({"populate": 138})"));
    const Case whole[] = {
        {R"({"range_ignored_after": 0})", {}, test::limitWarning, ids(100), warning(150), {"0-99"}},
        {R"({"range_ignored_after": 0})", {"-all"}, test::listingDone, ids(150), "", {"0-499"}},
    };
    for (const Case& c : whole) check(c);

    // 1000 records in pages of 200 or 50.
    ASSERT_TRUE(server_->control(R"({"populate": 850, "range_ignored_after": null})"));
    const Case paged[] = {
        {R"({"page_size": 200})",
         {"-all"},
         test::listingDone,
         ids(1000),
         "",
         {"0-499", "200-699", "400-899", "600-1099", "800-1299"}},
        {R"({"page_size": 200})", {"-limit", "300"}, test::listingDone, ids(300), "", {"0-299", "200-299"}},
        {R"({"page_size": 50})", {}, test::limitWarning, ids(100), warning(1000), {"0-99", "50-99"}},
        {R"({"page_size": 50})", {"-limit", "all"}, test::listingDone, ids(1000), "", {}},
    };
    for (const Case& c : paged) {
        Case expected = c;
        if (expected.ranges.empty()) {
            for (int first = 0; first < 1000; first += 50) {
                expected.ranges.push_back(std::to_string(first) + "-" + std::to_string(first + 499));
            }
        }
        check(expected);
    }

    // A listing answered in pages, then whole: its records would come twice.
    ASSERT_TRUE(server_->control(R"({"page_size": 100, "range_ignored_after": 1})"));
    server_->clearLog();
    const RunResult twice = run({"-nocache", "volume", "show", "-select", "id", "-output", "json", "-raw", "-all"});
    EXPECT_EQ(twice.exitCode, test::serverError) << twice.err;
    EXPECT_NE(twice.err.find("Server returned malformed response."), std::string::npos) << twice.err;
    EXPECT_EQ(twice.out.find("{\"id\":101}"), std::string::npos) << twice.out;
    EXPECT_EQ(twice.out.find("{\"id\":1}"), twice.out.rfind("{\"id\":1}")) << twice.out;
    EXPECT_EQ(server_->requestsTo("/api/rest/volume").size(), 2u);
}

// The cells of each line of a table, trimmed ("|" between cells), and the
// lines of a CSV text as they stand; the ruler under a table's header is left
// out.
std::vector<std::vector<std::string>> cellsOfRows(const std::string& text, bool table) {
    std::vector<std::vector<std::string>> rows;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!table) {
            rows.push_back({line});
            continue;
        }
        if (line.find_first_not_of("-+") == std::string::npos) continue;
        std::vector<std::string> cells;
        std::size_t from = 0;
        for (;;) {
            const std::size_t bar = line.find('|', from);
            std::string cell = line.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
            cell.erase(0, cell.find_first_not_of(' '));
            cell.erase(cell.find_last_not_of(' ') + 1);
            cells.push_back(cell);
            if (bar == std::string::npos) break;
            from = bar + 1;
        }
        rows.push_back(cells);
    }
    return rows;
}

// A member whose own name holds a dot is selected by that name: one column,
// headed by the name and holding its value, asked of the server by the name;
// a dotted path to a member of a referred object selects that member, as it
// did.
TEST_F(ObjectCommandsTest, AMemberWhoseNameHoldsADotIsSelectedByItsName) {
    ASSERT_NO_FATAL_FAILURE(serveChangedSchema([](rapidjson::Document& schema) {
        rapidjson::Document added;
        ASSERT_FALSE(added
                         .Parse(R"({"x.y":{"type":"string"},"owner":{"type":"object","x-ref":"feature",
            "properties":{"id":{"type":"integer"},"name":{"type":"string"}}}})")
                         .HasParseError());
        rapidjson::Value& properties = schema["definitions"]["volume"]["properties"];
        for (auto& member : added.GetObject()) {
            properties.AddMember(rapidjson::Value(member.name, schema.GetAllocator()),
                                 rapidjson::Value(member.value, schema.GetAllocator()), schema.GetAllocator());
        }
    }));
    const RunResult set =
        run({"-nocache", "volume", "-id", "1", "set", "-x.y", "dotted", "-owner", "-id", "7", "-name", "own"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    struct Case {
        const char* select;
        const char* output;
        std::string query;
        std::vector<std::vector<std::string>> rows;  // the header's and the first record's
    };
    const Case cases[] = {
        {"x.y", "csv", "select=x.y", {{"x.y"}, {"dotted"}}},
        {"x.y", "table", "select=x.y", {{"#", "x.y"}, {"1", "dotted"}}},
        // The server answers the referred object whole: its other member
        // comes after those asked for.
        {"owner.name", "csv", "select=owner(name)", {{"owner.name,owner.id"}, {"own,7"}}},
        {"x.y,owner.name", "csv", "select=x.y,owner(name)", {{"x.y,owner.name,owner.id"}, {"dotted,own,7"}}},
        {"owner.name,x.y",
         "table",
         "select=owner(name),x.y",
         {{"#", "owner.name", "x.y", "owner.id"}, {"1", "own", "dotted", "7"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.select) + " " + c.output);
        server_->clearLog();
        const RunResult result =
            run({"-nocache", "volume", "show", "-select", c.select, "-output", c.output, "-limit", "1"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        const auto rows = cellsOfRows(result.out, std::string(c.output) == "table");
        ASSERT_GE(rows.size(), 2u) << result.out;
        EXPECT_EQ(std::vector<std::vector<std::string>>(rows.begin(), rows.begin() + 2), c.rows) << result.out;
        const std::vector<ServerRequest> sent = server_->requestsTo("/api/rest/volume?");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].path, "/api/rest/volume?" + c.query);
    }
}

// A volume definition given its description by an "allOf" of the volume
// alone, for one half of show or both, or through a chain of two: the help
// offers both halves and each prints its records, as with the volume itself.
TEST_F(ObjectCommandsTest, AnAllOfOfOneTypeServesBothHalvesOfShow) {
    struct Case {
        const char* name;
        const char* listed;  // the definitions the listing's items and the single record name
        const char* single;
    } const cases[] = {
        {"both halves", "vol5", "vol5"},
        {"the single record", "volume", "vol5"},
        {"the listing, through a chain of two", "vol4", "volume"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(serveChangedSchema([&c](rapidjson::Document& schema) {
            rapidjson::Document added;
            ASSERT_FALSE(added
                             .Parse(R"({"vol5":{"description":"A volume.","allOf":[{"$ref":"#/definitions/volume"}]},
                                        "vol4":{"allOf":[{"$ref":"#/definitions/vol5"}]}})")
                             .HasParseError());
            auto& allocator = schema.GetAllocator();
            for (auto& member : added.GetObject()) {
                schema["definitions"].AddMember(rapidjson::Value(member.name, allocator),
                                                rapidjson::Value(member.value, allocator), allocator);
            }
            const auto reference = [&allocator](const char* name) {
                rapidjson::Value link(rapidjson::kObjectType);
                link.AddMember("$ref", rapidjson::Value(("#/definitions/" + std::string(name)).c_str(), allocator),
                               allocator);
                return link;
            };
            rapidjson::Value& paths = schema["paths"];
            paths["/volume"]["get"]["responses"]["200"]["schema"]["items"] = reference(c.listed);
            paths["/volume/{id}"]["get"]["responses"]["200"]["schema"] = reference(c.single);
        }));
        const RunResult help = run({"-nocache", "help", "volume"});
        ASSERT_EQ(help.exitCode, 0) << help.err;
        EXPECT_NE(help.out.find("[show]\n  volume [ -id <value> ] show"), std::string::npos) << help.out;
        EXPECT_EQ(help.out.find("Not available"), std::string::npos) << help.out;
        const RunResult listing = run({"-nocache", "volume", "show", "-limit", "2"});
        EXPECT_EQ(listing.exitCode, 0) << listing.err;
        for (const char* shown : {"vol01", "vol02"})
            EXPECT_NE(listing.out.find(shown), std::string::npos) << shown << "\n" << listing.out;
        const RunResult record = run({"-nocache", "volume", "-id", "3", "show"});
        EXPECT_EQ(record.exitCode, 0) << record.err;
        EXPECT_NE(record.out.find("name        = vol03"), std::string::npos) << record.out;
    }
}

class SessionTest : public ObjectCommandsTest {
protected:
    std::vector<std::string> sessionArgs() const {
        std::vector<std::string> args = login();
        args.push_back("-no_color");
        args.push_back("-session");
        return args;
    }
};

TEST_F(SessionTest, BannerPromptCompletionCommandsAndExit) {
    Terminal terminal(home_, sessionArgs());
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.expect("Authorised use only.")) << terminal.rest();
    ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();

    // Tab completes the one object that begins so, with a trailing space.
    terminal.type("vol\t");
    ASSERT_TRUE(terminal.expect("volume ")) << terminal.rest();
    terminal.type("show -select name\r");
    EXPECT_TRUE(terminal.expect("vol01")) << terminal.rest();
    EXPECT_TRUE(terminal.expect("vol12")) << terminal.rest();
    ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();

    // Inside a comma list Tab completes the element without a blank, so the
    // list goes on where it stands.
    terminal.type("volume show -select id,na\t");
    ASSERT_TRUE(terminal.expect("-select id,name")) << terminal.rest();
    terminal.type(",size\r");
    // What the editor wrote between the completed element and the comma
    // typed after it: cursor moves at most, no blank.
    ASSERT_TRUE(terminal.expect(",")) << terminal.rest();
    EXPECT_EQ(terminal.before().find(' '), std::string::npos) << terminal.before();
    EXPECT_TRUE(terminal.expect("| name  |   size")) << terminal.rest();
    EXPECT_TRUE(terminal.expect("vol12")) << terminal.rest();
    ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();

    // Tab on an empty line offers every object and the session commands.
    terminal.type("\t");
    ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();
    for (const char* name : {"feature", "file", "login_banner", "volume", "exit", "status", "help"}) {
        EXPECT_NE(terminal.before().find(name), std::string::npos) << name << terminal.before();
    }
    terminal.type("\\e\t");
    ASSERT_TRUE(terminal.expect("\\exit ")) << terminal.rest();
    // The line is left as it is: erase it.
    terminal.type(std::string(6, '\x7f'));

    terminal.type("status\r");
    EXPECT_TRUE(terminal.expect("Halvora system: http://127.0.0.1")) << terminal.rest();
    EXPECT_TRUE(terminal.expect("User:              admin")) << terminal.rest();
    EXPECT_TRUE(terminal.expect("Login time:")) << terminal.rest();
    ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();

    terminal.type("help exit\r");
    EXPECT_TRUE(terminal.expect("exit - End session and exit.")) << terminal.rest();
    ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();
    terminal.type("help\r");
    EXPECT_TRUE(terminal.expect("Session commands:")) << terminal.rest();
    ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();

    // Errors are printed and the session goes on.
    terminal.type("nothing here\r");
    EXPECT_TRUE(terminal.expect("Unknown object name nothing.")) << terminal.rest();
    EXPECT_TRUE(terminal.expect("Syntax error.")) << terminal.rest();
    ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();
    terminal.type("volume delete\r");
    EXPECT_TRUE(terminal.expect("Expected one of the following mandatory keywords: \"-id\".")) << terminal.rest();
    ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();
    terminal.type("volume -id 99 delete\r");
    EXPECT_TRUE(terminal.expect("The requested object does not exist.")) << terminal.rest();
    ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();
    terminal.type("  \r");
    ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();

    // Words after exit change nothing.
    terminal.type("EXIT now\r");
    EXPECT_EQ(terminal.finish(), 0) << terminal.rest();
    EXPECT_TRUE(loggedOut());
    // One login only: the schema's; every later request used the session.
    const std::vector<ServerRequest> all = server_->requests();
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_FALSE(all[i].has("authorization")) << all[i].path;
}

TEST_F(SessionTest, AuthenticationFailuresEndTheSession) {
    struct Case {
        int status;
        int exitCode;
    };
    for (const Case& c : {Case{401, 4}, Case{403, 4}}) {
        ASSERT_TRUE(server_->control(R"({"override":{"/api/rest/volume":{"status":)" + std::to_string(c.status) +
                                     R"(,"body":"{}"}}})"));
        Terminal terminal(home_, sessionArgs());
        ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();
        terminal.type("volume show\r");
        EXPECT_EQ(terminal.finish(), c.exitCode) << c.status << terminal.rest();
        EXPECT_EQ(terminal.rest().find("cli> "), std::string::npos) << c.status;
    }
}

TEST_F(SessionTest, CtrlDAndCtrlCEndTheSessionWithALogout) {
    {
        server_->clearLog();
        Terminal terminal(home_, sessionArgs());
        ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();
        terminal.type("\x04");
        EXPECT_TRUE(terminal.expect("\\exit")) << terminal.rest();
        EXPECT_EQ(terminal.finish(), 0) << terminal.rest();
        EXPECT_TRUE(loggedOut());
    }
    {
        server_->clearLog();
        Terminal terminal(home_, sessionArgs());
        ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();
        terminal.type("\x03");
        EXPECT_EQ(terminal.finish(), 128 + SIGINT) << terminal.rest();
        EXPECT_TRUE(loggedOut());
    }
}

// Ctrl-\ at the prompt ends the run as a quit does, the terminal given back
// as it was before the run.
TEST_F(SessionTest, AQuitGivesTheTerminalBackBeforeTheRunEndsByIt) {
    // The quit's core is no concern of the test.
    // (The soft limit only: a later test may raise it again.)
    struct rlimit noCore = {};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &noCore), 0);
    noCore.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &noCore), 0);
    Terminal terminal(home_, sessionArgs());
    ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();
    terminal.type("volume sh");
    // Each key is shown as it is taken; the last one is the only "h".
    ASSERT_TRUE(terminal.expect("h")) << terminal.rest();
    terminal.type("\x1c");
    EXPECT_EQ(terminal.finish(), 128 + SIGQUIT) << terminal.rest();
    EXPECT_TRUE(terminal.modeIsInitial()) << "the terminal was left as the editor set it";
    // The shell's prompt comes on a row of its own.
    EXPECT_NE(terminal.rest().find("\r\n"), std::string::npos) << terminal.rest();
}

// Ctrl-Z in the middle of a line gives the shell the terminal as it was; its
// `fg` gives the editor its mode back, and the prompt and the line are shown
// again, where editing goes on.
TEST_F(SessionTest, AStopGivesTheTerminalBackAndTheLineIsShownAgainAfterIt) {
    Terminal terminal(home_, sessionArgs(), std::string(), {}, Terminal::Job::underShell);
    ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();
    terminal.type("volume sh");
    // Each key is shown as it is taken; the last one is the only "h".
    ASSERT_TRUE(terminal.expect("h")) << terminal.rest();
    terminal.type("\x1a");
    ASSERT_TRUE(terminal.awaitStop()) << terminal.rest();
    ASSERT_TRUE(terminal.modeIsInitial()) << "the terminal stayed as the editor set it";
    terminal.resume();
    ASSERT_TRUE(terminal.expect("cli> volume sh")) << terminal.rest();
    struct termios now {};
    ASSERT_TRUE(terminal.mode(now));
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO), 0u) << "the editor's mode did not come back";
    terminal.type("ow -select name\r");
    EXPECT_TRUE(terminal.expect("vol01")) << terminal.rest();
    ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();
    // Stopped and continued again, between lines this time.
    terminal.type("\x1a");
    ASSERT_TRUE(terminal.awaitStop()) << terminal.rest();
    EXPECT_TRUE(terminal.modeIsInitial());
    terminal.resume();
    ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();
    terminal.type("exit\r");
    EXPECT_EQ(terminal.finish(), 0) << terminal.rest();
    EXPECT_TRUE(terminal.modeIsInitial());
}

// What a session sends is what was typed and shown: the editing keys take
// whole characters back (a code point the C library cannot print, shown
// escaped, too), and a byte that is no UTF-8 is U+FFFD without the key
// after it lost. Keys are read in the locale's code set, as the prompts read
// theirs: in ISO-8859-1 a byte is a character; in GB18030 the bytes after
// the lead of a sequence that is no character are keys of their own.
TEST_F(SessionTest, TheRequestHoldsTheCharactersShown) {
    const std::string left = "\x1b[D";
    const std::string grin = "\U0001F600";
    struct Case {
        std::string keys;
        std::string sent;  // what the one request to the volumes holds: method, path and body
    };
    struct Session {
        const char* locale;  // LC_ALL, or none for the test's own
        std::vector<Case> cases;
    };
    const Session sessions[] = {
        {nullptr,
         {
             {"volume show -query \"name=ab" + grin + "\x7f" + "c\"\r", "&name=eq.abc "},
             {"volume show -query \"name=x" + grin + "\"" + left + left + "a\r", "&name=eq.xa%f0%9f%98%80 "},
             {"volume show -query \"name=" + grin + "z\"" + left + left + left + "\x1b[3~\r", "&name=eq.z "},
             {"volume show -query \"name=cafe\u0301\x7f\"\r", "&name=eq.caf "},
             {"volume create -size 7 -name \"caf\xe9 x\"\r", "\"name\":\"caf\uFFFD x\""},
             {"volume show -query name=caf\xe9\r", "&name=eq.caf%ef%bf%bd "},
             {"volume show -query name=x\U00050000abc" + left + left + left + "z\r", "&name=eq.x%f1%90%80%80zabc "},
             {"volume show -query name=x\U00050000abc" + left + left + left + "\x7f\r", "&name=eq.xabc "},
         }},
        {"zh_CN.GB18030",
         {
             {"volume show -query name=x\x81\x30\x41y\r", "&name=eq.x%ef%bf%bd0Ay "},
             {"volume show -query name=x\x81\x30y\r", "&name=eq.x%ef%bf%bd0y "},
             {"volume show -query name=\x95\x32\x82\x36\xc8\xd5\r", "&name=eq.%f0%a0%80%80%e6%97%a5 "},
         }},
        {"en_US.ISO-8859-1",
         {
             {"volume create -size 7 -name caf\xe9\r", "\"name\":\"caf\u00e9\""},
             {"volume show -query \"name=\xa3\xe9\x7f"
              "1\"\r",
              "&name=eq.%c2%a31 "},
             {"volume show -query name=caf\xe9" + left + "\x7f\r", "&name=eq.ca%c3%a9 "},
         }},
    };
    for (const Session& session : sessions) {
        SCOPED_TRACE(session.locale == nullptr ? "the test's locale" : session.locale);
        std::vector<std::pair<std::string, std::string>> environment;
        if (session.locale != nullptr) environment.emplace_back("LC_ALL", session.locale);
        Terminal terminal(home_, sessionArgs(), std::string(), environment);
        ASSERT_TRUE(terminal.started());
        ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();
        for (const Case& c : session.cases) {
            server_->clearLog();
            terminal.type(c.keys);
            ASSERT_TRUE(terminal.expect("cli> ")) << c.sent << terminal.rest();
            const std::vector<ServerRequest> sent = server_->requestsTo("/api/rest/volume");
            ASSERT_EQ(sent.size(), 1u) << c.sent << terminal.before();
            const std::string request = sent[0].method + " " + sent[0].path + " " + sent[0].body;
            EXPECT_NE(request.find(c.sent), std::string::npos) << request;
        }
        terminal.type("exit\r");
        EXPECT_EQ(terminal.finish(), 0) << terminal.rest();
    }
}

// A schema whose one object has a path three levels below it, with a body
// definition that only that path reaches, behind many definitions that no
// path names; `extraPath` is added to the paths and `extraDefinition` to
// the definitions.
std::string manyDefinitionsSchema(const std::string& extraPath = "", const std::string& extraDefinition = "") {
    std::string definitions =
        R"("top":{"type":"object","properties":{"id":{"type":"integer"},"name":{"type":"string"}}},
           "deepThing":{"type":"object","properties":{"size":{"$ref":"#/definitions/size"},
                        "label":{"type":"string","description":"Label of the deep thing"}}},
           "size":{"type":"integer","format":"uint64","x-units":"bytes","description":"Size in bytes"},
           "unused":{"type":"object","properties":{"when":{"type":"string","format":5}}})";
    for (int i = 0; i < 400; ++i)
        definitions += ",\"pad" + std::to_string(i) + R"(":{"type":"object","properties":{"n":{"type":"integer"}}})";
    if (!extraDefinition.empty()) definitions += "," + extraDefinition;
    return R"({"swagger":"2.0","info":{"version":"3.6.0","title":"t"},"basePath":"/api/rest",
        "tags":[{"name":"/top","description":"Tops"}],
        "x-categories":{"Things":{"description":"Things","tags":["/top"]}},
        "paths":{
          "/top":{"get":{"tags":["/top"],"description":"List tops","responses":{"200":{"description":"OK",
                  "schema":{"type":"array","items":{"$ref":"#/definitions/top"}}}}}},
          "/top/{id}/mid/low/deep":{"post":{"tags":["/top"],"description":"Make a deep thing","parameters":[
              {"name":"id","in":"path","required":true,"type":"integer"},
              {"name":"body","in":"body","schema":{"$ref":"#/definitions/deepThing"}}],
              "responses":{"201":{"description":"made"}}}})" +
           extraPath + R"(},
        "definitions":{)" +
           definitions + "}}";
}

TEST_F(ObjectCommandsTest, ACommandNeedsOnlyTheDefinitionsItsPathReaches) {
    ASSERT_TRUE(server_->control(schemaControl(manyDefinitionsSchema())));
    struct Case {
        std::vector<std::string> words;
        int exitCode;
        std::vector<std::string> out;  // texts the output holds
        std::string request;           // method, path and body of the one request sent ("" for none)
    };
    const Case cases[] = {
        {{"help", "top/mid/low", "deep"},
         0,
         {"top/mid/low -id <value> deep [ -size <size> ] [ -label <value> ] [ -async ]", "Size in bytes",
          "Label of the deep thing"},
         ""},
        {{"help", "all"}, 0, {"Things - Things\n  /top\n"}, ""},
        {{"top/mid/low", "-id", "7", "deep", "-size", "5", "-label", "x"},
         4,
         {},
         R"(POST /api/rest/top/7/mid/low/deep {"size":5,"label":"x"})"},
        {{"top", "show", "-select", "name"}, 4, {}, "GET /api/rest/top?select=name "},
    };
    // Twice: the first run downloads the schema, the second takes it from the cache.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            server_->clearLog();
            const RunResult result = run(c.words);
            const std::string line = c.words.front() + " " + c.words[1] + " round " + std::to_string(round);
            EXPECT_EQ(result.exitCode, c.exitCode) << line << result.err;
            for (const std::string& text : c.out)
                EXPECT_NE(result.out.find(text), std::string::npos) << line << result.out;
            const std::vector<ServerRequest> sent = commandRequests();
            if (c.request.empty()) {
                EXPECT_TRUE(sent.empty()) << line;
            } else {
                ASSERT_EQ(sent.size(), 1u) << line;
                EXPECT_EQ(sent[0].method + " " + sent[0].path + " " + sent[0].body, c.request) << line;
            }
            EXPECT_TRUE(loggedOut()) << line;
        }
    }
}

TEST_F(ObjectCommandsTest, ABrokenDefinitionAPathReachesStillFailsTheRun) {
    // The same definition that no path names changes nothing (see above);
    // named by a path, it ends the command of every object whose commands
    // that path takes part in as the server's error naming its place; the
    // help leaves those objects' commands out with a note that names it, and
    // prints the others.
    const std::string extraPath = R"(,"/top/{id}/when":{"patch":{"tags":["/top"],"description":"Set when",
        "parameters":[{"name":"id","in":"path","required":true,"type":"integer"},
                      {"name":"body","in":"body","schema":{"$ref":"#/definitions/unused"}}],
        "responses":{"200":{"description":"OK"}}}})";
    ASSERT_TRUE(server_->control(schemaControl(manyDefinitionsSchema(extraPath))));
    const std::string cause =
        "The server's REST schema cannot be used (Failed to match member \"format\" type in "
        "#/definitions/unused/when expected string";
    const RunResult command = run({"top", "show"});
    EXPECT_EQ(command.exitCode, 4) << command.err;
    EXPECT_EQ(command.err.rfind(cause, 0), 0u) << command.err;
    EXPECT_NE(trace().find(cause), std::string::npos);
    EXPECT_TRUE(commandRequests().empty());
    const std::string note =
        "Help topics of the path /top/{id}/when of remote storage system (http://127.0.0.1) are left out. " + cause;
    const RunResult help = run({"help", "top"});
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.find("top show"), std::string::npos) << help.out;
    // Its commands are left out with the path below it, which it says.
    EXPECT_EQ(help.out.rfind("The commands of \"top\" are left out: the path /top/{id}/when they take part in "
                             "cannot be used (the note below says why).\n\n" +
                                 note,
                             0),
              0u)
        << help.out;
    const RunResult lower = run({"help", "top/mid/low"});
    EXPECT_EQ(lower.exitCode, 0) << lower.err;
    EXPECT_EQ(lower.out.rfind("Actions:\n  [deep]\n  top/mid/low -id <value> deep [ -size <size> ]", 0), 0u)
        << lower.out;
    EXPECT_NE(lower.out.find(note), std::string::npos) << lower.out;
    // It runs: its request is sent (which the test server does not know).
    const RunResult deep = run({"top/mid/low", "-id", "7", "deep", "-size", "5"});
    EXPECT_EQ(deep.exitCode, 4) << deep.err;
    EXPECT_EQ(commandRequests().size(), 1u);
}

// A path of the schema the model cannot be built from (a parameter without
// "in", a listed value of another type than the parameter's) leaves help
// with what it has: every object the fault does not touch, and a note that
// names the place. A listed number beyond what a double holds is no fault:
// it is left out, as such a bound is.
TEST_F(ObjectCommandsTest, HelpOverASchemaWithOneBrokenPathPrintsEveryOtherObject) {
    rapidjson::Document original;
    ASSERT_FALSE(original.Parse(server_->get("/api/rest/openapi.json").c_str()).HasParseError());
    struct Case {
        const char* name;
        const char* level;  // the PATCH's query parameter
        std::string place;  // what the note names ("": no note)
    } const cases[] = {
        {"a number beyond a double listed", R"({"name":"level","in":"query","type":"number","enum":["<1E400>",2]})",
         ""},
        {"a parameter without \"in\"", R"({"name":"level","type":"number"})",
         "Failed to locate member \"in\" in /api/rest/vault/{id}/patch/parameters/2"},
        {"a listed value of another type", R"({"name":"level","in":"query","type":"number","enum":["two",2]})",
         "Failed to match member \"enum\" type in /api/rest/vault/{id}/patch/parameters/2 expected double found "
         "String [ \"two\" ]"},
    };
    const std::string all = "Storage - Volumes and files\n  /file\n  /volume\n\nModel - Model features\n  /feature\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rapidjson::Document schema;
        schema.CopyFrom(original, schema.GetAllocator());
        rapidjson::Document::AllocatorType& allocator = schema.GetAllocator();
        rapidjson::Document vault(&allocator);
        vault.Parse(R"({"patch":{"tags":["storage"],"description":"Change a vault","parameters":[
            {"name":"id","in":"path","required":true,"type":"integer"}],"responses":{"204":{"description":"Done"}}}})");
        ASSERT_FALSE(vault.HasParseError());
        rapidjson::Document level(&allocator);
        level.Parse(c.level);
        ASSERT_FALSE(level.HasParseError());
        vault["patch"]["parameters"].PushBack(rapidjson::Value(level, allocator), allocator);
        schema["paths"].AddMember("/vault/{id}", rapidjson::Value(vault, allocator), allocator);
        rapidjson::StringBuffer written;
        rapidjson::Writer<rapidjson::StringBuffer> writer(written);
        schema.Accept(writer);
        std::string text = written.GetString();
        // RapidJSON writes no number beyond a double: it goes in as text
        // that loses its quotes.
        const std::size_t quoted = text.find("\"<1E400>\"");
        if (quoted != std::string::npos) text.replace(quoted, 9, "1E400");
        ASSERT_TRUE(server_->control(schemaControl(text)));
        const std::string note = c.place.empty()
                                     ? std::string()
                                     : "\nHelp topics of the path /vault/{id} of remote storage system "
                                       "(http://127.0.0.1) are left out. The server's REST schema cannot "
                                       "be used (" +
                                           c.place + "). Ask the system's administrator to check the server.\n";
        const RunResult listed = run({"-nocache", "help", "all"});
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        EXPECT_EQ(listed.out, all + note);
        const RunResult volume = run({"-nocache", "help", "volume"});
        EXPECT_EQ(volume.exitCode, 0) << volume.err;
        EXPECT_EQ(volume.out.rfind("Actions:\n  [show]\n  volume [ -id <value> ] show [ -select", 0), 0u) << volume.out;
        EXPECT_NE(volume.out.find("  [create]\n  volume create [ -id <value> ]"), std::string::npos) << volume.out;
        EXPECT_EQ(volume.out.substr(volume.out.size() - std::min(volume.out.size(), note.size())), note) << volume.out;
        EXPECT_EQ(volume.out.find("Failed to obtain help topics"), std::string::npos) << volume.out;
        const RunResult vaultHelp = run({"-nocache", "help", "vault"});
        EXPECT_EQ(vaultHelp.exitCode, 0) << vaultHelp.err;
        if (c.place.empty()) {
            EXPECT_NE(vaultHelp.out.find("vault -id <value> set [ -level 2.00 ]"), std::string::npos) << vaultHelp.out;
        } else {
            // The object whose own path is left out says so.
            EXPECT_EQ(vaultHelp.err, "");
            EXPECT_EQ(vaultHelp.out,
                      "The commands of \"vault\" are left out: the path /vault/{id} they take part in "
                      "cannot be used (the note below says why).\n" +
                          note);
        }
    }
}

// A schema whose every path is broken leaves help nothing to list: it says
// so, each object's help says that its commands are left out with which
// paths, and the note names each path with its fault.
TEST_F(ObjectCommandsTest, HelpOverASchemaWhosePathsAreAllBrokenSaysWhatIsLeftOut) {
    ASSERT_TRUE(server_->control(schemaControl(
        R"({"swagger":"2.0","info":{"version":"3.6.0","title":"t"},"basePath":"/api/rest",
        "tags":[{"name":"/volume","description":"Volumes"},{"name":"/file","description":"Files"}],
        "x-categories":{"Storage":{"description":"Volumes and files","tags":["/volume","/file"]}},
        "paths":{
          "/volume":{"get":{"tags":["/volume"],"description":"List volumes",
              "parameters":[{"name":"q","type":"string"}],"responses":{"200":{"description":"OK"}}}},
          "/volume/{id}":{"patch":{"tags":["/volume"],"description":"Change a volume",
              "parameters":[{"name":"id","in":"path","required":true,"type":"integer"},
                            {"name":"level","type":"number"}],"responses":{"204":{"description":"Done"}}}},
          "/file/{name}":{"delete":{"tags":["/file"],"description":"Remove a file",
              "parameters":[{"name":"name","type":"string"}],"responses":{"204":{"description":"Done"}}}}},
        "definitions":{}})")));
    const auto noteOf = [](const std::string& path, const std::string& place) {
        return "Help topics of the path " + path +
               " of remote storage system (http://127.0.0.1) are left out. The server's REST schema cannot be used "
               "(Failed to locate member \"in\" in " +
               place + "). Ask the system's administrator to check the server.";
    };
    const std::string notes = "\n" + noteOf("/file/{name}", "/api/rest/file/{name}/delete/parameters/1") + "\n" +
                              noteOf("/volume", "/api/rest/volume/get/parameters/1") + "\n" +
                              noteOf("/volume/{id}", "/api/rest/volume/{id}/patch/parameters/2") + "\n";
    const std::string nothing = "Every path of the system's REST schema was left out: there are no commands to list.\n";
    const std::string volume =
        "The commands of \"volume\" are left out: the paths /volume, /volume/{id} they take "
        "part in cannot be used (the notes below say why).\n";
    const std::string file =
        "The commands of \"file\" are left out: the path /file/{name} they take part in cannot "
        "be used (the note below says why).\n";
    struct Case {
        std::vector<std::string> words;
        std::string out;  // a text the output holds, the notes following
    } const cases[] = {
        {{"help", "all"}, nothing},
        {{"help"}, "List of command categories available on the target system:\n" + nothing},
        {{"help", "volume"}, volume},
        {{"help", "/VOLUME"}, volume},
        {{"help", "volume", "set"}, volume},
        {{"help", "file"}, file},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& word : c.words) line += word + " ";
        SCOPED_TRACE(line);
        std::vector<std::string> words{"-nocache"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        const RunResult result = run(words);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
        EXPECT_EQ(result.out.substr(result.out.size() - std::min(result.out.size(), notes.size())), notes)
            << result.out;
    }
    // The exact output where nothing else is printed.
    EXPECT_EQ(run({"-nocache", "help", "all"}).out, nothing + notes);
    EXPECT_EQ(run({"-nocache", "help", "file"}).out, file + notes);
    EXPECT_EQ(run({"-nocache", "help", "volume"}).out, volume + notes);
}

TEST_F(SessionTest, CompletionOverObjectsBuiltFromAFewOfManyDefinitions) {
    ASSERT_TRUE(server_->control(schemaControl(manyDefinitionsSchema())));
    Terminal terminal(home_, sessionArgs());
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();
    terminal.type("top/mid/low -id 7 deep -la\t");
    ASSERT_TRUE(terminal.expect("-label ")) << terminal.rest();
    terminal.type("x -si\t");
    ASSERT_TRUE(terminal.expect("-size ")) << terminal.rest();
    terminal.type("3\r");
    ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();
    const std::vector<ServerRequest> made = server_->requestsTo("/api/rest/top/7/mid/low/deep");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].body, R"({"size":3,"label":"x"})");
    terminal.type("exit\r");
    EXPECT_EQ(terminal.finish(), 0) << terminal.rest();
}

TEST_F(SessionTest, ASchemaTooDeepToBuildEndsTheSessionAsItStartsAndIsNotCached) {
    // "volume" lists records whose definitions chain 1500 deep through "$ref".
    std::string definitions;
    const int levels = 1500;
    for (int i = 0; i < levels; ++i) {
        definitions +=
            (i == 0 ? "" : ",") + std::string("\"d") + std::to_string(i) + "\":" +
            (i + 1 == levels ? std::string(R"({"properties":{"leaf":{"type":"string"}}})")
                             : R"({"properties":{"p":{"$ref":"#/definitions/d)" + std::to_string(i + 1) + R"("}}})");
    }
    ASSERT_TRUE(server_->control(schemaControl(
        R"({"swagger":"2.0","info":{"title":"chain","version":"3.6.0"},"basePath":"/api/rest",)"
        R"("consumes":["application/json"],"produces":["application/json"],"paths":{"/volume":{"get":{)"
        R"("responses":{"200":{"description":"OK","schema":{"type":"array","items":{"$ref":"#/definitions/d0"}}}}}}},)"
        R"("definitions":{)" +
        definitions + "}}")));
    // A session builds its commands as it starts: it ends there with the
    // schema's error, and the schema is not kept.
    Terminal terminal(home_, sessionArgs());
    ASSERT_TRUE(terminal.started());
    EXPECT_TRUE(terminal.expect("more than 1000 levels deep")) << terminal.rest();
    EXPECT_EQ(terminal.finish(), 4) << terminal.rest();
    EXPECT_EQ(terminal.rest().find("cli> "), std::string::npos) << terminal.rest();
    EXPECT_FALSE(test::exists(cacheFile(*server_)));
    EXPECT_FALSE(server_->requestsTo("/api/rest/openapi.json").empty());
}

// Public schemas (tests/data/swagger-real, README.txt there), served by the
// test server: each loads, answers help, completes an object's name and lists
// that object's records through a one-command run and a session.
struct RealSchema {
    const char* file;
    const char* object;      // an object with a listing
    const char* typed;       // what is typed before Tab
    const char* completed;   // what Tab makes of it
    const char* listPath;    // the listing's path
    const char* reply;       // one record the server answers
    const char* select;      // a field of the record
    const char* shown;       // a value of that field
    const char* helpObject;  // an object whose help names its nested objects
    const char* nested;      // one of them
    // The listing's required arguments: as typed before "show", as its usage
    // shows them, and as the query starts with them ("" for none).
    std::vector<std::string> arguments = {};
    const char* argumentsUsage = "";
    const char* query = "";
};

// The words that list the object's records with the field selected.
std::vector<std::string> listWords(const RealSchema& schema) {
    std::vector<std::string> words{schema.object};
    words.insert(words.end(), schema.arguments.begin(), schema.arguments.end());
    words.insert(words.end(), {"show", "-select", schema.select});
    return words;
}

const RealSchema realSchemas[] = {
    {"kubernetes-v1.27.swagger.json.gz", "api/v1", "api/v1/configm", "api/v1/configmaps ", "/api/rest/api/v1/",
     R"({"kind":"APIResourceList","groupVersion":"core-v1","resources":[{"name":"pods","kind":"Pod",)"
     R"("namespaced":true,"singularName":"pod","verbs":["get"]}]})",
     "groupVersion", "core-v1", "api/v1/namespaces", "api/v1/namespaces/configmaps"},
    {"kubevirt.swagger.json.gz", "apis", "apis/snapshot.kubevirt.io/v1b", "apis/snapshot.kubevirt.io/v1beta1",
     "/api/rest/apis",
     R"({"kind":"APIGroupList","apiVersion":"v1","groups":[{"name":"kubevirt.io","versions":[{"groupVersion":)"
     R"("kubevirt.io/v1","version":"v1"}]}]})",
     "groups", "kubevirt.io/v1", "apis", "apis/snapshot.kubevirt.io"},
    {"argo-workflows.swagger.json.gz", "api/v1/archived-workflows-label-keys", "api/v1/archived-workflows-label-k",
     "api/v1/archived-workflows-label-keys ", "/api/rest/api/v1/archived-workflows-label-keys",
     R"({"items":["team-alpha","team-beta"]})", "items", "team-beta", "api/v1/workflows", "api/v1/workflows/log"},
    {"petstore.swagger.json.gz",
     "pet/findByStatus",
     "pet/findByS",
     "pet/findByStatus",
     "/api/rest/pet/findByStatus",
     R"([{"id":3,"name":"Rex","photoUrls":[],"status":"sold"}])",
     "name",
     "Rex",
     "pet",
     "pet/findByStatus",
     {"-status", "sold,pending"},
     " -status { available | pending | sold },...",
     "status=sold&status=pending&"},
};

// The server's JSON control request: serve the schema in `file` and answer
// `listPath` with `reply`.
std::string schemaControl(const std::string& file, const char* listPath, const char* reply) {
    rapidjson::Document control(rapidjson::kObjectType);
    auto& allocator = control.GetAllocator();
    control.AddMember("schema_file", rapidjson::Value(file.c_str(), allocator), allocator);
    rapidjson::Value answer(rapidjson::kObjectType);
    answer.AddMember("status", 200, allocator);
    answer.AddMember("body", rapidjson::Value(reply, allocator), allocator);
    rapidjson::Value override(rapidjson::kObjectType);
    override.AddMember(rapidjson::Value(listPath, allocator), answer, allocator);
    control.AddMember("override", override, allocator);
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    control.Accept(writer);
    return text.GetString();
}

std::string realSchemaControl(const RealSchema& schema) {
    return schemaControl(std::string(HALV_TESTDATA_DIR "/swagger-real/") + schema.file, schema.listPath, schema.reply);
}

TEST_F(ObjectCommandsTest, LargePublicSchemasGiveHelpAndListings) {
    for (const RealSchema& schema : realSchemas) {
        SCOPED_TRACE(schema.file);
        ASSERT_TRUE(server_->control(realSchemaControl(schema)));
        // A fresh schema for each: the cache would hold the one before.
        const RunResult help = run({"-nocache", "help", schema.helpObject});
        EXPECT_EQ(help.exitCode, 0) << help.err;
        EXPECT_EQ(help.err, "");
        EXPECT_NE(help.out.find("Nested objects:\n"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("  " + std::string(schema.nested) + "\n"), std::string::npos) << help.out;
        EXPECT_EQ(help.out.find("Failed to obtain help topics"), std::string::npos) << help.out;

        const RunResult usage = run({"-nocache", "help", schema.object});
        EXPECT_EQ(usage.exitCode, 0) << usage.err;
        EXPECT_NE(usage.out.find("[show]\n  " + std::string(schema.object) + schema.argumentsUsage +
                                 " show [ -select <field>,... ]"),
                  std::string::npos)
            << usage.out;

        server_->clearLog();
        std::vector<std::string> words = listWords(schema);
        words.insert(words.begin(), "-nocache");
        const RunResult list = run(words);
        EXPECT_EQ(list.exitCode, 0) << list.out << list.err;
        EXPECT_EQ(list.err, "");
        EXPECT_NE(list.out.find(schema.shown), std::string::npos) << list.out;
        const std::vector<ServerRequest> sent = commandRequests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method + " " + sent[0].path,
                  "GET " + std::string(schema.listPath) + "?" + schema.query + "select=" + schema.select);
    }
}

// The test server's own schema and the three public ones give every command
// the same output, byte for byte, whether the cached schema is read through
// the index kept beside it, parsed whole (an index missing or damaged, made
// again then), or not cached at all.
TEST_F(ObjectCommandsTest, CommandsGiveTheSameOutputWithAndWithoutTheSchemaIndex) {
    struct Schema {
        const RealSchema* real;  // null: the test server's own schema
        std::vector<std::vector<std::string>> commands;
    };
    std::vector<Schema> schemas{{nullptr,
                                 {{"help", "all"},
                                  {"help", "volume"},
                                  {"volume", "show"},
                                  {"volume", "show", "-output", "json"},
                                  {"nosuch", "show"}}}};
    for (const RealSchema& real : realSchemas) {
        schemas.push_back({&real, {{"help", real.helpObject}, listWords(real), {"help", "all"}}});
    }
    const std::string index = cacheFile(*server_) + ".index";
    for (const Schema& schema : schemas) {
        SCOPED_TRACE(schema.real != nullptr ? schema.real->file : "the test server's schema");
        if (schema.real != nullptr) {
            ASSERT_TRUE(server_->control(realSchemaControl(*schema.real)));
        }
        test::removeTree(cacheFolder());
        ASSERT_FALSE(test::exists(cacheFolder()));
        std::vector<RunResult> uncached;
        for (const auto& command : schema.commands) {
            std::vector<std::string> words{"-nocache"};
            words.insert(words.end(), command.begin(), command.end());
            uncached.push_back(run(words));
        }
        const auto same = [&](const char* how) {
            for (std::size_t i = 0; i < schema.commands.size(); ++i) {
                SCOPED_TRACE(std::string(how) + ": " + schema.commands[i][0] + " " + schema.commands[i][1]);
                const RunResult result = run(schema.commands[i]);
                EXPECT_EQ(result.exitCode, uncached[i].exitCode);
                EXPECT_EQ(result.out, uncached[i].out);
                EXPECT_EQ(result.err, uncached[i].err);
            }
        };
        // The first run downloads the schema and makes its index; the others
        // read it.
        same("downloaded, then with the index");
        ASSERT_TRUE(test::exists(index));
        const std::string made = test::readFile(index);
        test::writeFile(index, made.substr(0, made.size() / 2));
        same("a damaged index, made again");
        EXPECT_EQ(test::readFile(index), made);
        ASSERT_EQ(std::remove(index.c_str()), 0);
        same("no index, made again");
        EXPECT_EQ(test::readFile(index), made);
    }
}

// Small schemas of tests/data/swagger-faults (README.txt there), each with
// one form a server's schema may take: what is valid is read whole (a map's
// entries printed), what is broken is refused as the server's fault with a
// message that names the cause.
std::string faultSchemaControl(const char* file) {
    return schemaControl(std::string(HALV_TESTDATA_DIR "/swagger-faults/") + file, "/api/rest/volume",
                         R"([{"id": "v1", "name": "one", "labels": {"zone": "eu-west"}, "options": {"fast": true}}])");
}

TEST_F(ObjectCommandsTest, SchemaFormsAreReadWholeOrRefusedAsTheServersFault) {
    struct Case {
        const char* file;
        std::vector<std::string> words;
        int exitCode;
        std::vector<std::string> shown;  // in the output (exit 0) or the error stream
    };
    const Case cases[] = {
        {"shared-sections-and-maps.json",
         {"volume", "show", "-output", "json"},
         0,
         {"\"labels\"", "\"zone\"", "\"eu-west\"", "\"options\"", "\"fast\""}},
        {"shared-sections-and-maps.json", {"volume", "show"}, 0, {"zone", "eu-west", "fast"}},
        {"shared-sections-and-maps.json", {"help", "volume"}, 0, {"volume show"}},
        // A show the client cannot have is told in the help, with the reason.
        {"list-and-item-differ.json",
         {"help", "volume"},
         0,
         {"[show]\n",
          "Not available: the server's schema gives the listing (/api/rest/volume) and the single record "
          "(/api/rest/volume/{id}) different definitions",
          "[create]\n",
          "Not available: the server's schema describes its request in a form the command line cannot take"}},
        // Run, such an action says so and why, as the help does.
        {"list-and-item-differ.json",
         {"volume", "show"},
         4,
         {"The action \"show\" of \"volume\" is not available: the server's schema gives the listing "
          "(/api/rest/volume) and the single record (/api/rest/volume/{id}) different definitions, which one show "
          "cannot print.\n"}},
        {"list-and-item-differ.json",
         {"VOLUME", "-id", "1", "Show", "-select", "name"},
         4,
         {"The action \"show\" of \"VOLUME\" is not available: the server's schema gives the listing "}},
        {"list-and-item-differ.json",
         {"volume", "create", "-name", "x"},
         4,
         {"The action \"create\" of \"volume\" is not available: the server's schema describes its request in a "
          "form the command line cannot take ("}},
        {"no-base-path.json", {"volume", "show"}, 4, {"\"basePath\""}},
        {"link-cycle.json", {"volume", "show"}, 4, {"refers back to itself through \"$ref\" links alone"}},
        {"text-version.json", {"-genrestdocs"}, 4, {"\"VERSION\"", "no version number"}},
        // A word of the schema the client does not know is the server's fault.
        {"unknown-type.json",
         {"volume", "show"},
         4,
         {"The server's REST schema cannot be used (Invalid value \"Integer\" for #/definitions/volume/"}},
        {"unknown-parameter-location.json", {"volume", "show"}, 4, {"Invalid value \"cookie\" for /api/rest/volume/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.words.front() + " " + c.words[1 % c.words.size()]);
        ASSERT_TRUE(server_->control(faultSchemaControl(c.file)));
        std::vector<std::string> words{"-nocache"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        const RunResult result = run(words);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
        const std::string& where = c.exitCode == 0 ? result.out : result.err;
        for (const std::string& text : c.shown) EXPECT_NE(where.find(text), std::string::npos) << text << "\n" << where;
        // No message for the user names a source file.
        EXPECT_EQ(result.err.find(".cpp:"), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find(".cpp:"), std::string::npos) << result.out;
        if (c.exitCode != 0) {
            EXPECT_EQ(result.err.find("Syntax error"), std::string::npos) << result.err;
        }
    }
}

// A schema with reply members the client cannot type and request bodies
// built with "allOf" (tests/data/swagger-faults/untyped-members-and-bodies.json):
// the raw JSON output is the server's record member for member; a body whose
// "allOf" adds only an example is sent whole; a body that cannot be built
// leaves its action unavailable, with the reason, and nothing is sent.
TEST_F(ObjectCommandsTest, RepliesPrintWholeAndBodiesAreSentWholeOrNotAtAll) {
    const std::string record =
        R"({"id":"v1","name":"one","input":{"payloads":[{"metadata":{"encoding":"anNvbg=="},"data":"eyJhIjoxfQ=="}]},)"
        R"("Type":"bind","DriverStatus":[["Pool","tank"],["Dirs","3"]],"Options":[{"k":"v"},3],)"
        R"("Mode":{"Global":{}},"Layout":{},"Extra":12.5})";
    rapidjson::Document control(rapidjson::kObjectType);
    auto& allocator = control.GetAllocator();
    const std::string file = HALV_TESTDATA_DIR "/swagger-faults/untyped-members-and-bodies.json";
    control.AddMember("schema_file", rapidjson::Value(file.c_str(), allocator), allocator);
    rapidjson::Value overrides(rapidjson::kObjectType);
    const auto answer = [&](const char* path, int status, const std::string& body) {
        rapidjson::Value reply(rapidjson::kObjectType);
        reply.AddMember("status", status, allocator);
        reply.AddMember("body", rapidjson::Value(body.c_str(), allocator), allocator);
        overrides.AddMember(rapidjson::Value(path, allocator), reply, allocator);
    };
    answer("/api/rest/volume", 200, "[" + record + "]");
    answer("/api/rest/secret", 201, R"({"Id":"s1"})");
    answer("/api/rest/config", 201, R"({"Id":"c1"})");
    control.AddMember("override", overrides, allocator);
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    control.Accept(writer);
    ASSERT_TRUE(server_->control(text.GetString()));

    const RunResult raw = run({"-nocache", "volume", "show", "-output", "json", "-raw"});
    EXPECT_EQ(raw.exitCode, 0) << raw.err;
    EXPECT_EQ(raw.out, "[" + record + "]\n");
    const RunResult table = run({"-nocache", "volume", "show"});
    EXPECT_EQ(table.exitCode, 0) << table.err;
    for (const char* shown : {R"([["Pool","tank"],["Dirs","3"]])", "Mode.Global", "{}", "12.5", "bind"})
        EXPECT_NE(table.out.find(shown), std::string::npos) << shown << "\n" << table.out;

    server_->clearLog();
    const RunResult made = run({"-nocache", "secret", "create", "-Name", "app-key", "-Data", "c2VjcmV0"});
    EXPECT_EQ(made.exitCode, 0) << made.out << made.err;
    EXPECT_NE(made.out.find("s1"), std::string::npos) << made.out;
    std::vector<ServerRequest> sent = commandRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method + " " + sent[0].path, "POST /api/rest/secret");
    EXPECT_EQ(sent[0].body, R"({"Name":"app-key","Data":"c2VjcmV0"})");

    const RunResult help = run({"-nocache", "help", "config"});
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_NE(help.out.find("[create]\n  Not available: the server's schema describes its request in a form the "
                            "command line cannot take (the request body is an object without properties)."),
              std::string::npos)
        << help.out;
    server_->clearLog();
    // Run, the action says what its help says (the server's schema stands in the way).
    const RunResult refused = run({"-nocache", "config", "create", "-Name", "server.conf"});
    EXPECT_EQ(refused.exitCode, 4) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("The action \"create\" of \"config\" is not available: the server's schema describes "
                               "its request in a form the command line cannot take (the request body is an object "
                               "without properties)."),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.out.find("No error"), std::string::npos) << refused.out;
    EXPECT_TRUE(server_->requestsTo("/api/rest/config").empty());
}

TEST_F(SessionTest, LargePublicSchemasCompleteAndList) {
    for (const RealSchema& schema : realSchemas) {
        SCOPED_TRACE(schema.file);
        ASSERT_TRUE(server_->control(realSchemaControl(schema)));
        std::vector<std::string> args = sessionArgs();
        args.insert(args.begin(), "-nocache");
        Terminal terminal(home_, args);
        ASSERT_TRUE(terminal.started());
        ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();
        terminal.type(std::string(schema.typed) + "\t");
        ASSERT_TRUE(terminal.expect(schema.completed)) << terminal.rest();
        // Erased, and the listing typed with its verb completed.
        terminal.type(std::string(std::strlen(schema.completed) + 1, '\x7f'));
        std::string typed = schema.object;
        for (const std::string& argument : schema.arguments) typed += " " + argument;
        terminal.type(typed + " sh\t");
        ASSERT_TRUE(terminal.expect("show ")) << terminal.rest();
        terminal.type("-output json\r");
        EXPECT_TRUE(terminal.expect(schema.shown)) << terminal.rest();
        ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();
        terminal.type("exit\r");
        EXPECT_EQ(terminal.finish(), 0) << terminal.rest();
    }
}

// A record's date-time in a locale of another code set (EUC-JP, GB18030,
// GBK, Big5, EUC-KR) is written as UTF-8 in every output form, the same
// bytes the UTF-8 locale of the same language writes; the C and POSIX
// locales write what C.UTF-8 does.
TEST_F(ObjectCommandsTest, ADateTimeIsWrittenAsUtf8InEveryCodeSet) {
    struct Locale {
        const char* name;
        const char* utf8;   // the UTF-8 locale of the same language
        const char* shown;  // what the local forms show of 2024-01-02T03:04:05Z
    };
    const Locale locales[] = {
        {"ja_JP.EUC-JP", "ja_JP.UTF-8", "2024\u5e7401\u670802\u65e5 03\u664204\u520605\u79d2"},
        {"zh_CN.GB18030", "zh_CN.UTF-8", "2024\u5e7401\u670802\u65e5 03\u65f604\u520605\u79d2"},
        {"zh_CN.GBK", "zh_CN.UTF-8", "2024\u5e7401\u670802\u65e5 03\u65f604\u520605\u79d2"},
        {"zh_TW.BIG5", "zh_TW.UTF-8", "2024\u5e7401\u670802\u65e5 03\u664204\u520605\u79d2"},
        {"ko_KR.EUC-KR", "ko_KR.UTF-8", "2024\ub144 01\uc6d4 02\uc77c 03\uc2dc 04\ubd84 05\ucd08"},
        {"ja_JP.UTF-8", "ja_JP.UTF-8", "2024\u5e7401\u670802\u65e5 03\u664204\u520605\u79d2"},
        {"C", "C.UTF-8", "01/02/24 03:04:05"},
        {"POSIX", "C.UTF-8", "01/02/24 03:04:05"},
    };
    struct Form {
        std::vector<std::string> words;
        bool local;  // the date in the locale's form (else ISO 8601)
        bool utc;    // with -utc, in a zone east of UTC
    };
    const Form forms[] = {
        {{"-output", "table"}, true, false}, {{"-output", "nvp"}, true, false}, {{"-output", "csv"}, true, false},
        {{"-output", "json"}, false, false}, {{"-output", "nvp"}, true, true},
    };
    auto show = [this](const char* locale, const Form& form, std::string& written) {
        std::vector<std::string> args;
        if (form.utc) args.push_back("-utc");
        const std::vector<std::string> login = this->login();
        args.insert(args.end(), login.begin(), login.end());
        for (const char* word : {"feature", "-id", "3", "show"}) args.push_back(word);
        args.insert(args.end(), form.words.begin(), form.words.end());
        test::RunOptions options;
        options.timeoutSeconds = 120;
        options.environment = {{"LC_ALL", locale}, {"TZ", form.utc ? "Asia/Tokyo" : "UTC"}};
        const RunResult result = test::runHalvcmdWith(home_, args, options);
        written = test::readFile(home_ + "/stdout.bin");
        return result;
    };
    for (const Locale& locale : locales) {
        for (const Form& form : forms) {
            SCOPED_TRACE(std::string(locale.name) + " " + form.words.back() + (form.utc ? " -utc" : ""));
            std::string written;
            const RunResult result = show(locale.name, form, written);
            EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
            EXPECT_EQ(result.err, "");
            EXPECT_TRUE(utils::isValidUtf8(written)) << written;
            EXPECT_NE(written.find(form.local ? locale.shown : "\"2024-01-02T03:04:05Z\""), std::string::npos)
                << written;
            std::string inUtf8;
            ASSERT_EQ(show(locale.utf8, form, inUtf8).exitCode, 0);
            EXPECT_EQ(written, inUtf8);
        }
    }
}

// A date-time typed past either end of the years, also where its zone
// offset moves it there, is refused alike before anything is sent; one just
// inside is sent and reads back as it was typed.
TEST_F(ObjectCommandsTest, ADateTimePastEitherEndOfTheYearsIsRefusedBeforeItIsSent) {
    struct Case {
        const char* typed;
        const char* sent;  // nullptr: refused
    };
    const Case cases[] = {
        {"9999-12-31T23:59:59-00:01", nullptr},
        {"1900-01-01T00:00:00+00:01", nullptr},
        {"1899-12-31T23:59:59Z", nullptr},
        {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
        {"9999-12-31T23:59:59+00:01", "9999-12-31T23:58:59Z"},
        {"1900-01-01T00:00:00Z", "1900-01-01T00:00:00Z"},
        {"1900-01-01T00:00:00-00:01", "1900-01-01T00:01:00Z"},
        {"2024-06-15T12:00:00+05:30", "2024-06-15T06:30:00Z"},
    };
    test::RunOptions options;
    options.timeoutSeconds = 120;
    options.environment = {{"TZ", "UTC"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        server_->clearLog();
        std::vector<std::string> args = login();
        for (const char* word : {"feature", "-id", "3", "set", "-name", "replication", "-created", c.typed})
            args.push_back(word);
        const RunResult result = test::runHalvcmdWith(home_, args, options);
        const std::vector<ServerRequest> sent = commandRequests();
        if (c.sent == nullptr) {
            EXPECT_EQ(result.exitCode, test::syntaxError) << result.out << result.err;
            EXPECT_NE(result.err.find("Date did not match any of the supported formats:\n"), std::string::npos)
                << result.err;
            EXPECT_NE(result.err.find("Failed to convert \"" + std::string(c.typed) +
                                      "\" to YYYY-MM-DD | YYYY-MM-DDThh:mm | YYYY-MM-DDThh:mm:ss | "
                                      "YYYY-MM-DDThh:mm:ss.frac (Year value is out of bounds)."),
                      std::string::npos)
                << result.err;
            EXPECT_TRUE(sent.empty()) << sent.front().path;
            continue;
        }
        EXPECT_EQ(result.exitCode, 0) << result.err;
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].body, std::string(R"({"name":"replication","created":")") + c.sent + "\"}");
        std::vector<std::string> show = login();
        for (const char* word : {"feature", "-id", "3", "show", "-output", "json"}) show.push_back(word);
        const RunResult shown = test::runHalvcmdWith(home_, show, options);
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        EXPECT_NE(shown.out.find(std::string("\"created\": \"") + c.sent + "\""), std::string::npos) << shown.out;
    }
}

// A schema of many objects, each a listing path with its tag and definition;
// "group/{id}/make" is a create alone that becomes a verb of "group", and the
// tag "/retired" names no object.
std::string manyObjectsSchema(int objects) {
    std::string paths = R"("/group":{"get":{"tags":["/group"],"responses":{"200":{"description":"OK",
            "schema":{"type":"array","items":{"$ref":"#/definitions/thing000_instance"}}}}}},
        "/group/{id}/make":{"post":{"tags":["/group"],"parameters":[
            {"name":"id","in":"path","required":true,"type":"integer"}],"responses":{"200":{"description":"OK"}}}})";
    std::string tags = R"({"name":"/group","description":"Groups"},{"name":"/retired","description":"Gone"})";
    std::string tagNames = R"("/group","/retired")";
    std::string definitions;
    for (int i = 0; i < objects; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "thing%03d", i);
        const std::string object(name);
        paths +=
            ",\"/" + object + R"(":{"get":{"tags":["/)" + object +
            R"("],"responses":{"200":{"description":"OK","schema":{"type":"array","items":{"$ref":"#/definitions/)" +
            object + R"(_instance"}}}}}})";
        tags += R"(,{"name":"/)" + object + R"(","description":"Things )" + object + "\"}";
        tagNames += ",\"/" + object + "\"";
        definitions += (i == 0 ? "\"" : ",\"") + object +
                       R"(_instance":{"type":"object","properties":{"id":{"type":"integer"},"name":{"type":"string"},)"
                       R"("size":{"type":"integer","format":"uint64","x-units":"bytes"}}})";
    }
    return R"({"swagger":"2.0","info":{"version":"3.6.0","title":"many"},"basePath":"/api/rest","tags":[)" + tags +
           R"(],"x-categories":{"Things":{"description":"Many things","tags":[)" + tagNames + R"(]}},"paths":{)" +
           paths + R"(},"definitions":{)" + definitions + "}}";
}

const int manyObjects = 120;

std::string objectName(int number) {
    char name[16];
    std::snprintf(name, sizeof name, "thing%03d", number);
    return name;
}

TEST_F(ObjectCommandsTest, OneObjectOfManyRunsAndHelpAndDocumentsSeeThemAll) {
    ASSERT_TRUE(server_->control(schemaControl(manyObjectsSchema(manyObjects))));
    // Twice: the schema downloaded, then taken from the cache.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        server_->clearLog();
        const RunResult one = run({"thing077", "show", "-select", "name"});
        // The server has no such listing: its 404 is the command's.
        EXPECT_EQ(one.exitCode, 4) << one.err;
        const std::vector<ServerRequest> sent = commandRequests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method + " " + sent[0].path, "GET /api/rest/thing077?select=name");
        const RunResult verb = run({"group", "-id", "3", "make"});
        EXPECT_EQ(verb.exitCode, 4) << verb.err;
        EXPECT_EQ(server_->requestsTo("/api/rest/group/3/make").size(), 1u);
        // The create became the verb: no object is left below "group".
        const RunResult folded = run({"group/make", "create"});
        EXPECT_EQ(folded.exitCode, 3);
        EXPECT_NE(folded.err.find("Unknown object name group/make."), std::string::npos) << folded.err;

        const RunResult all = run({"help", "all"});
        ASSERT_EQ(all.exitCode, 0) << all.err;
        EXPECT_EQ(all.out.rfind("Things - Many things\n  /group\n", 0), 0u) << all.out;
        for (int i = 0; i < manyObjects; ++i)
            EXPECT_NE(all.out.find("  /" + objectName(i) + "\n"), std::string::npos) << objectName(i);
        EXPECT_EQ(all.out.find("/retired"), std::string::npos);
    }

    char previous[PATH_MAX];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(home_.c_str()), 0);
    const RunResult docs = run({"-gendocs"});
    ASSERT_EQ(::chdir(previous), 0);
    ASSERT_EQ(docs.exitCode, 0) << docs.err;
    const std::string written = test::readFile(home_ + "/clidoc.adoc");
    EXPECT_EQ(written.rfind("== Things\n", 0), 0u) << written.substr(0, 200);
    EXPECT_NE(written.find("=== /group\n"), std::string::npos);
    EXPECT_NE(written.find("==== make\n"), std::string::npos);
    for (int i = 0; i < manyObjects; ++i)
        EXPECT_NE(written.find("=== /" + objectName(i) + "\n"), std::string::npos) << objectName(i);
    EXPECT_EQ(written.find("/retired"), std::string::npos);
}

TEST_F(SessionTest, TabAtTheTopLevelOffersEveryObjectOfMany) {
    ASSERT_TRUE(server_->control(schemaControl(manyObjectsSchema(manyObjects))));
    Terminal terminal(home_, sessionArgs());
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();
    terminal.type("\t");
    ASSERT_TRUE(terminal.expect("cli> ")) << terminal.rest();
    const std::string offered = terminal.before();
    for (int i = 0; i < manyObjects; ++i)
        EXPECT_NE(offered.find(objectName(i)), std::string::npos) << objectName(i) << offered;
    EXPECT_NE(offered.find("group"), std::string::npos) << offered;
    terminal.type("thing11\t");
    ASSERT_TRUE(terminal.expect("cli> thing11")) << terminal.rest();
    terminal.type("9\t");
    ASSERT_TRUE(terminal.expect("thing119 ")) << terminal.rest();
    terminal.type(std::string(9, '\x7f'));
    terminal.type("exit\r");
    EXPECT_EQ(terminal.finish(), 0) << terminal.rest();
}

}  // namespace
}  // namespace cli
