// The documentation generators against the bundled test server: -genrestdocs
// for older and newer schemas and -gendocs, each written to the current folder
// and compared byte for byte with the reviewed documents in tests/data.
#include <gtest/gtest.h>
#include <limits.h>
#include <rapidjson/document.h>
#include <rapidjson/pointer.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "client/docs/docTestSupport.h"
#include "client/frame/frameTestSupport.h"
#include "e2e/serverFixture.h"
#include "e2e/testServer.h"

namespace cli {
namespace {

using test::RunResult;

class DocumentationServerTest : public test::ServerHome {
protected:
    // Runs halvcmd with the current folder set to the private home.
    RunResult runIn(const std::vector<std::string>& extra) {
        char previous[PATH_MAX];
        if (::getcwd(previous, sizeof previous) == nullptr || ::chdir(home_.c_str()) != 0) return RunResult();
        std::vector<std::string> args = {
            "-d", "http://127.0.0.1", "-port", std::to_string(server_->port()), "-u", "admin", "-p", password_};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult result = test::runHalvcmd(home_, args);
        EXPECT_EQ(::chdir(previous), 0);
        return result;
    }

    // What a run (its words after "-nocache") shows: in the file it writes,
    // or on standard output when there is none.
    struct Shown {
        std::vector<std::string> words;
        const char* file;
        std::vector<std::string> holds;
        std::vector<std::string> lacks;
    };
    void expectShown(const std::vector<Shown>& cases) {
        for (const Shown& c : cases) {
            std::vector<std::string> words{"-nocache"};
            words.insert(words.end(), c.words.begin(), c.words.end());
            const RunResult result = runIn(words);
            const std::string line = words[1] + " " + words.back();
            ASSERT_EQ(result.exitCode, 0) << line << result.err;
            const std::string shown = c.file != nullptr ? test::readFile(home_ + "/" + c.file) : rawOut();
            for (const std::string& part : c.holds) {
                EXPECT_NE(shown.find(part), std::string::npos) << line << ": " << part << "\n" << shown;
            }
            for (const std::string& part : c.lacks) EXPECT_EQ(shown.find(part), std::string::npos) << line;
        }
    }
};

TEST_F(DocumentationServerTest, OlderAndNewerSchemas) {
    for (const std::string version : {"2.9.0", "3.6.0", "4.1.0"}) {
        SCOPED_TRACE(version);
        ASSERT_TRUE(server_->control("{\"schema_version\": \"" + version + "\"}"));
        const RunResult result = runIn({"-genrestdocs", "-nocache"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, "");
        const std::string expected =
            test::readFile(HALV_SOURCE_DIR "/tests/data/changelog/restchangelog-" + version + ".adoc");
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(test::readFile(home_ + "/restchangelog.adoc"), expected);
        EXPECT_EQ(test::titleFaults(expected), std::vector<std::string>{});
        // No command of the object tree runs: after the schema only the logout.
        const auto requests = server_->requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().path, "/api/rest/logout");
        server_->clearLog();
    }
}

// The server's tags are named after object paths by default, as a real
// system's are, and document the objects below them; server texts reach the
// page as inert text.
TEST_F(DocumentationServerTest, ReferenceDocumentation) {
    const RunResult result = runIn({"-gendocs", "-nocache"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
    const std::string expected = test::readFile(HALV_SOURCE_DIR "/tests/data/docs/clidoc.adoc");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(test::readFile(home_ + "/clidoc.adoc"), expected);
    // The page of /file, which has no show, is a section of its own.
    EXPECT_NE(expected.find("== Storage\nVolumes and files\n\n=== /file\n"), std::string::npos) << expected;
    EXPECT_EQ(test::documentFaults(expected), std::vector<std::string>{});

    // Without tags that name objects (the server's plain-word form) there is
    // nothing to document: the run says so, and the document written before
    // stays as it was instead of an empty one taking its place.
    ASSERT_TRUE(server_->control("{\"object_tags\": false}"));
    const RunResult untagged = runIn({"-gendocs", "-nocache"});
    EXPECT_EQ(untagged.exitCode, 4) << untagged.err;
    EXPECT_EQ(untagged.err,
              "No document was written: the system's REST schema names no object in its tags, so there is nothing "
              "to document.\n");
    EXPECT_EQ(test::readFile(home_ + "/clidoc.adoc"), expected);
}

// A schema and a reply whose names and descriptions hold terminal controls
// (a screen clear, a window title ended by BEL, a colour) and directional
// characters (a right-to-left override, an isolate): help, the generated
// documents and the table show them escaped, redirected as they are here, so
// that `cat` or a pager shows them later without running them; CSV keeps
// the data, JSON its own escapes.
TEST_F(DocumentationServerTest, TerminalControlsOfTheServerAreShownEscaped) {
    ASSERT_NO_FATAL_FAILURE(serveChangedSchema([](rapidjson::Document& schema) {
        rapidjson::Document::AllocatorType& allocator = schema.GetAllocator();
        rapidjson::Value& properties = schema["definitions"]["volume"]["properties"];
        properties["name"].AddMember("description",
                                     "Name\x1b[2J of the \x1b]0;pwned\x07 volume \xE2\x80\xAE"
                                     "exe.txt",
                                     allocator);
        rapidjson::Value evil(rapidjson::kObjectType);
        evil.AddMember("type", "string", allocator);
        evil.AddMember("description", "red \xE2\x81\xA6isolated\xE2\x81\xA9", allocator);
        evil.AddMember("x-added", "3.0.0", allocator);
        properties.AddMember("evil\x1b[31mred", evil, allocator);
    }));
    ASSERT_EQ(runIn({"-nocache", "volume", "create", "-name", "evil\x1b[2J\xE2\x80\xAEgnp.exe"}).exitCode, 0);

    const std::vector<std::string> raw{"\x1b", "\x07", "\xE2\x80\xAE", "\xE2\x81\xA6"};
    expectShown({
        {{"volume", "show", "-h"}, nullptr, {"evil\\u001B[31mred - red \\u2066isolated\\u2069"}, raw},
        {{"help", "volume", "create"},
         nullptr,
         {"-evil\\u001B[31mred <value>", "Name\\u001B[2J of the \\u001B]0;pwned\\u0007 volume \\u202Eexe.txt"},
         raw},
        {{"volume", "show"}, nullptr, {"evil\\u001B[2J\\u202Egnp.exe"}, raw},
        {{"-gendocs"}, "clidoc.adoc", {"evil\\u001B&#91;31mred", "Name\\u001B&#91;2J of the"}, raw},
        {{"-genrestdocs"}, "restchangelog.adoc", {"`evil\\u001B[31mred`"}, raw},
        {{"volume", "show", "-output", "csv"}, nullptr, {"evil\x1b[2J\xE2\x80\xAEgnp.exe"}, {}},
        {{"volume", "show", "-output", "json", "-raw"}, nullptr, {"\"evil\\u001B[2J\xE2\x80\xAEgnp.exe\""}, {}},
    });
}

// A NUL ("\u0000") in a server's text cuts nothing after it: JSON carries
// it as its escape, the table, name = value lines, help and the generated
// document show it escaped as any control, and CSV keeps the byte.
TEST_F(DocumentationServerTest, ANulInAServerTextCutsNothing) {
    ASSERT_NO_FATAL_FAILURE(serveChangedSchema([](rapidjson::Document& schema) {
        rapidjson::Document::AllocatorType& allocator = schema.GetAllocator();
        const std::string named("Name\0 of the volume", 19);
        schema["definitions"]["volume"]["properties"]["name"].AddMember(
            "description", rapidjson::Value(named.data(), static_cast<rapidjson::SizeType>(named.size()), allocator),
            allocator);
        rapidjson::Value& category = schema["x-categories"]["Storage"]["description"];
        const std::string described =
            std::string(category.GetString(), category.GetStringLength()) + std::string("\0!", 2);
        category.SetString(described.data(), static_cast<rapidjson::SizeType>(described.size()), allocator);
    }));
    ASSERT_TRUE(server_->control(
        "{\"override\": {\"/api/rest/volume\": {\"status\": 200, \"body\": "
        "\"[{\\\"id\\\": 1, \\\"name\\\": \\\"a\\\\u0000b\\\", \\\"description\\\": \\\"c\\\\u0000d\\\"}]\"}}}"));

    const std::vector<std::string> nul{std::string(1, '\0')};
    expectShown({
        {{"volume", "show"}, nullptr, {"a\\u0000b", "c\\u0000d"}, nul},
        {{"volume", "show", "-output", "nvp"}, nullptr, {"= a\\u0000b\n", "= c\\u0000d\n"}, nul},
        {{"volume", "show", "-output", "csv"}, nullptr, {std::string("1,a\0b,c\0d\n", 10)}, {}},
        {{"volume", "show", "-output", "json"}, nullptr, {"\"a\\u0000b\"", "\"c\\u0000d\""}, nul},
        {{"volume", "show", "-output", "json", "-raw"},
         nullptr,
         {"{\"id\":1,\"name\":\"a\\u0000b\",\"description\":\"c\\u0000d\"}"},
         nul},
        {{"help", "volume", "create"}, nullptr, {"Name\\u0000 of the volume"}, nul},
        {{"help"}, nullptr, {"Volumes and files\\u0000!\n"}, nul},
        {{"-gendocs"}, "clidoc.adoc", {"Name\\u0000 of the volume", "Volumes and files\\u0000!"}, nul},
    });
}

// Volumes whose members lead back to their own definition, in every shape a
// schema gives them: -gendocs and -genrestdocs write their documents, the
// reference describing the volume once and linking to it where the member
// comes back; help and show answer as they do without them.
TEST_F(DocumentationServerTest, EveryDocumentIsWrittenOverEverySelfReferringShape) {
    const std::string plain = R"("id":{"type":"integer","format":"int64"},"name":{"type":"string"})";
    const std::string toVolume = R"({"$ref":"#/definitions/volume"})";
    const std::string composite = R"({"volume":{"allOf":[{"$ref":"#/definitions/vbase"},)"
                                  R"({"type":"object","properties":{"parent":)" +
                                  toVolume + "}}]},";
    struct Case {
        const char* name;
        std::string definitions;  // replacing those of the same names
        bool sharedBody;          // the create's body a shared parameter
        const char* member;       // the attribute whose description links back
    };
    const Case cases[] = {
        {"direct", R"({"volume":{"properties":{)" + plain + R"(,"parent":)" + toVolume + "}}}", false, "parent"},
        {"list", R"({"volume":{"properties":{)" + plain + R"(,"kids":{"type":"array","items":)" + toVolume + "}}}}",
         false, "kids"},
        {"map",
         R"({"volume":{"properties":{)" + plain + R"(,"kids":{"type":"object","additionalProperties":)" + toVolume +
             "}}}}",
         false, "kids"},
        {"composite of one part",
         R"({"volume":{"properties":{)" + plain + R"(,"parent":{"allOf":[)" + toVolume + R"(],"description":"Up"}}}})",
         false, "parent"},
        {"composite of several parts, a list in the base",
         composite + R"("vbase":{"type":"object","properties":{)" + plain + R"(,"kids":{"type":"array","items":)" +
             toVolume + "}}}}",
         false, "kids"},
        {"composite of several parts, a map in the base",
         composite + R"("vbase":{"type":"object","properties":{)" + plain +
             R"(,"kids":{"type":"object","additionalProperties":)" + toVolume + "}}}}",
         false, "kids"},
        {"mutual",
         R"({"volume":{"properties":{)" + plain +
             R"(,"owner":{"$ref":"#/definitions/owner"}}},)"
             R"("owner":{"properties":{"title":{"type":"string"},)"
             R"("volumes":{"type":"array","items":)" +
             toVolume + "}}}}",
         false, "volumes"},
        {"a parameter", R"({"volume":{"properties":{)" + plain + R"(,"parent":)" + toVolume + "}}}", true, "parent"},
    };
    const std::string linked = "See <<__definitions_volume>> for more details";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(serveChangedSchema([&c](rapidjson::Document& schema) {
            rapidjson::Document::AllocatorType& allocator = schema.GetAllocator();
            rapidjson::Document changed;
            ASSERT_FALSE(changed.Parse(c.definitions.c_str()).HasParseError()) << c.definitions;
            rapidjson::Value& definitions = schema["definitions"];
            for (auto& member : changed.GetObject()) {
                definitions.RemoveMember(member.name);
                definitions.AddMember(rapidjson::Value(member.name, allocator),
                                      rapidjson::Value(member.value, allocator), allocator);
            }
            if (c.sharedBody) {
                rapidjson::Value& parameters = schema["paths"]["/volume"]["post"]["parameters"];
                rapidjson::Value shared(rapidjson::kObjectType);
                shared.AddMember("volumeBody", rapidjson::Value(parameters[0], allocator), allocator);
                schema.AddMember("parameters", shared, allocator);
                parameters[0].SetObject();
                parameters[0].AddMember("$ref", "#/parameters/volumeBody", allocator);
            }
        }));
        for (const char* file : {"clidoc.adoc", "restchangelog.adoc"}) std::remove((home_ + "/" + file).c_str());
        const RunResult reference = runIn({"-nocache", "-gendocs"});
        EXPECT_EQ(reference.exitCode, 0) << reference.err;
        const std::string document = test::readFile(home_ + "/clidoc.adoc");
        const std::size_t member = document.find("\n" + std::string(c.member) + "::\n");
        const std::size_t heading = document.find("[[__definitions_volume]]");
        if (member == std::string::npos || heading == std::string::npos) {
            ADD_FAILURE() << "no attribute " << c.member << " or no volume page in:\n" << document;
        } else {
            EXPECT_NE(document.find(linked, member), std::string::npos) << document.substr(member);
            // Described once: one list of the volume's attributes.
            EXPECT_EQ(document.find("[[__definitions_volume]]", heading + 1), std::string::npos);
        }

        const RunResult changelog = runIn({"-nocache", "-genrestdocs"});
        ASSERT_EQ(changelog.exitCode, 0) << changelog.err;
        EXPECT_NE(test::readFile(home_ + "/restchangelog.adoc"), "");

        const RunResult help = runIn({"-nocache", "help", "volume"});
        EXPECT_EQ(help.exitCode, 0) << help.err;
        for (const char* action : {"[show]", "[delete]"})
            EXPECT_NE(help.out.find(action), std::string::npos) << action << "\n" << help.out;
        const RunResult show = runIn({"-nocache", "volume", "show"});
        EXPECT_EQ(show.exitCode, 0) << show.err;
    }
}

// A volume member leading to a definition that is left out (its required
// member names nothing) after it was reached back from the volume: the
// documents leave the member out, and show prints it as the server sent it.
TEST_F(DocumentationServerTest, AMemberOfADefinitionLeftOutLaterIsPrintedAsSent) {
    ASSERT_NO_FATAL_FAILURE(serveChangedSchema([](rapidjson::Document& schema) {
        rapidjson::Document::AllocatorType& allocator = schema.GetAllocator();
        rapidjson::Document changed;
        changed.Parse(R"({"up":{"$ref":"#/definitions/a_dropped"},
                          "a_dropped":{"type":"object","required":["bad"],
                                       "properties":{"x":{"$ref":"#/definitions/volume"},
                                                     "bad":{"$ref":"#/definitions/missing"}}}})");
        ASSERT_FALSE(changed.HasParseError());
        schema["definitions"]["volume"]["properties"].AddMember("up", rapidjson::Value(changed["up"], allocator),
                                                                allocator);
        schema["definitions"].AddMember("a_dropped", rapidjson::Value(changed["a_dropped"], allocator), allocator);
    }));
    ASSERT_TRUE(server_->control(
        R"({"override": {"/api/rest/volume": {"status": 200, "body": "[{\"id\": 1, \"up\": {\"x\": {\"id\": 2}}}]"}}})"));
    expectShown({
        {{"-gendocs"}, "clidoc.adoc", {"\nname::\n"}, {"\nup::\n"}},
        {{"-genrestdocs"}, "restchangelog.adoc", {}, {}},
        {{"volume", "show", "-output", "json", "-raw"}, nullptr, {R"({"id":1,"up":{"x":{"id":2}}})"}, {}},
    });
}

// A chain of definitions whose names hold "/" (referred to as "d~1N"):
// -gendocs anchors each by its name, as a chain of plain names, so the
// document and its anchors grow alike for both.
TEST_F(DocumentationServerTest, AChainOfNamesHoldingASlashIsAnchoredAsAChainOfPlainNames) {
    constexpr int length = 400;
    struct Written {
        std::size_t bytes = 0;
        std::size_t anchors = 0;
        std::size_t longestAnchor = 0;
    };
    // `prefix`: how the names start, and as a reference and an anchor writes it.
    const auto written = [this](const std::string& prefix, const std::string& referred, const std::string& anchored) {
        Written result;
        EXPECT_TRUE(server_->control(R"({"schema_body": null})"));
        serveChangedSchema([&](rapidjson::Document& schema) {
            rapidjson::Document::AllocatorType& allocator = schema.GetAllocator();
            rapidjson::Value& definitions = schema["definitions"];
            for (int i = 0; i < length; ++i) {
                std::string text = R"({"type":"object","properties":{"n":{"type":"string"})";
                if (i + 1 < length)
                    text += R"(,"next":{"$ref":"#/definitions/)" + referred + std::to_string(i + 1) + "\"}";
                text += "}}";
                rapidjson::Document link;
                ASSERT_FALSE(link.Parse(text.c_str()).HasParseError()) << text;
                const std::string name = prefix + std::to_string(i);
                definitions.AddMember(rapidjson::Value(name.c_str(), allocator), rapidjson::Value(link, allocator),
                                      allocator);
            }
            rapidjson::Value chain(rapidjson::kObjectType);
            const std::string first = "#/definitions/" + referred + "0";
            chain.AddMember("$ref", rapidjson::Value(first.c_str(), allocator), allocator);
            definitions["volume"]["properties"].AddMember("chain", chain, allocator);
        });
        std::remove((home_ + "/clidoc.adoc").c_str());
        const RunResult run = runIn({"-nocache", "-gendocs"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const std::string document = test::readFile(home_ + "/clidoc.adoc");
        result.bytes = document.size();
        for (std::size_t at = document.find("[["); at != std::string::npos; at = document.find("[[", at + 2)) {
            const std::size_t end = document.find("]]", at);
            if (end == std::string::npos) break;
            ++result.anchors;
            result.longestAnchor = std::max(result.longestAnchor, end - at - 2);
        }
        // Every link of the chain is described.
        EXPECT_NE(document.find("_" + anchored + std::to_string(length - 1) + "]]"), std::string::npos);
        return result;
    };
    const Written plain = written("d", "d", "d");
    const Written slashed = written("d/", "d~1", "d_");
    EXPECT_EQ(slashed.anchors, plain.anchors);
    EXPECT_GE(plain.anchors, static_cast<std::size_t>(length));
    // An anchor is the page's and one name: a few bytes longer for the "_"
    // in place of each "/", never the chain's way to it.
    EXPECT_LE(plain.longestAnchor, 64u);
    EXPECT_LE(slashed.longestAnchor, plain.longestAnchor + 1);
    EXPECT_LE(slashed.bytes, plain.bytes + plain.bytes / 10) << plain.bytes;
}

// A definition named "a/b" beside a definition "a" whose member "b" is an
// object of its own (both "#/definitions/a/b" as paths), on the volume's
// page in either order, "a/b" met also as the member "c" of "a" and again
// after it is described: each link lands on the section of what it names,
// "a/b" is anchored by its name, and every anchor of the document is set once.
TEST_F(DocumentationServerTest, ADefinitionNamedAsAnotherOnesMemberIsDescribedApart) {
    for (const bool memberFirst : {true, false}) {
        SCOPED_TRACE(memberFirst ? "a's member first" : "a/b first");
        ASSERT_TRUE(server_->control(R"({"schema_body": null})"));
        ASSERT_NO_FATAL_FAILURE(serveChangedSchema([memberFirst](rapidjson::Document& schema) {
            rapidjson::Document added;
            ASSERT_FALSE(added
                             .Parse(R"({"definitions":{
                  "a":{"type":"object","properties":{"b":{"type":"object","properties":{"p":{"type":"string"}}},
                                                     "c":{"$ref":"#/definitions/a~1b"}}},
                  "a/b":{"type":"object","properties":{"q":{"type":"string"}}}},
                "x":{"$ref":"#/definitions/a"},"z":{"$ref":"#/definitions/a~1b"}})")
                             .HasParseError());
            auto& allocator = schema.GetAllocator();
            for (auto& member : added["definitions"].GetObject()) {
                schema["definitions"].AddMember(rapidjson::Value(member.name, allocator),
                                                rapidjson::Value(member.value, allocator), allocator);
            }
            rapidjson::Value& properties = schema["definitions"]["volume"]["properties"];
            for (const char* name :
                 memberFirst ? std::vector<const char*>{"x", "z"} : std::vector<const char*>{"z", "x"})
                properties.AddMember(rapidjson::StringRef(name), rapidjson::Value(added[name], allocator), allocator);
        }));
        std::remove((home_ + "/clidoc.adoc").c_str());
        const RunResult run = runIn({"-nocache", "-gendocs"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::string document = test::readFile(home_ + "/clidoc.adoc");
        const std::size_t start = document.find("\n[[__definitions_volume]]\n");
        ASSERT_NE(start, std::string::npos);
        const std::string page = document.substr(start, document.find("\n==== ", start) - start);
        const std::string x = test::sectionAt(page, test::linkIn(page, "x"));
        const std::string member = test::sectionAt(page, test::linkIn(x, "b"));
        const std::string definition = test::sectionAt(page, test::linkIn(page, "z"));
        EXPECT_NE(member.find("\np::\n"), std::string::npos) << page;
        EXPECT_NE(definition.find("\nq::\n"), std::string::npos) << page;
        EXPECT_EQ(test::sectionAt(page, test::linkIn(x, "c")), definition) << page;
        EXPECT_EQ(test::linkIn(page, "z"), "__definitions_volume_a_b" + std::string(memberFirst ? "_2" : "")) << page;
        std::set<std::string> anchors;
        for (std::size_t at = document.find("[["); at != std::string::npos; at = document.find("[[", at + 2))
            EXPECT_TRUE(anchors.insert(document.substr(at + 2, document.find("]]", at) - at - 2)).second);
        for (const std::string& target : test::linkTargets(page)) EXPECT_EQ(anchors.count(target), 1u) << target;
    }
}

// The paths of the schema's objects, as tags name them: "/" and the path's
// components but its parameters.
std::set<std::string> objectPaths(const rapidjson::Value& schema) {
    std::set<std::string> names;
    const auto paths = schema.FindMember("paths");
    if (paths == schema.MemberEnd() || !paths->value.IsObject()) return names;
    for (const auto& path : paths->value.GetObject()) {
        const std::string text(path.name.GetString(), path.name.GetStringLength());
        std::string name;
        for (std::size_t at = 0; at <= text.size();) {
            std::size_t end = text.find('/', at);
            if (end == std::string::npos) end = text.size();
            const std::string component = text.substr(at, end - at);
            if (!component.empty() && !(component.front() == '{' && component.back() == '}')) name += "/" + component;
            at = end + 1;
        }
        if (!name.empty()) names.insert(name);
    }
    return names;
}

// Every schema the tests hold (the server's own and every Swagger document
// of tests/data, as served and again with a tag of its own for each object,
// so that nested objects have tags too): the document -gendocs writes of it
// sets each anchor once, each of its links lands on one of them, and each
// of its section titles stands after a blank line, one level at most below
// the title before it. A schema the client refuses writes none.
TEST_F(DocumentationServerTest, EveryLinkOfTheDocumentOfEverySchemaLandsOnOneAnchor) {
    struct Schema {
        std::string file;  // "" for the server's own
        bool tagged;       // its tags name objects: a document is written of it as served
        bool valid;        // with a tag for each object, a document is written of it
    };
    std::vector<Schema> schemas{{"", true, true}};
    for (const char* folder : {"/swagger-docs/", "/swagger-faults/", "/swagger-real/"}) {
        for (const std::string& name : test::filesIn(HALV_TESTDATA_DIR + std::string(folder))) {
            for (const std::string end : {".json", ".json.gz"}) {
                if (name.size() <= end.size() || name.compare(name.size() - end.size(), end.size(), end) != 0) continue;
                // The shapes are tagged as a real system tags; the public
                // schemas are valid but tagged by plain words or not at all;
                // the forms a server may take are checked as they come.
                const bool shape = std::string(folder) == "/swagger-docs/";
                schemas.push_back({HALV_TESTDATA_DIR + std::string(folder) + name, shape,
                                   shape || std::string(folder) == "/swagger-real/"});
            }
        }
    }
    ASSERT_GT(schemas.size(), 12u);
    for (const Schema& schema : schemas) {
        for (const bool everyObjectTagged : {false, true}) {
            SCOPED_TRACE((schema.file.empty() ? std::string("the server's own schema") : schema.file) +
                         (everyObjectTagged ? ", every object tagged" : ""));
            ASSERT_TRUE(server_->control(schema.file.empty() ? R"({"schema_body": null})"
                                                             : R"({"schema_file": ")" + schema.file + "\"}"));
            if (everyObjectTagged) {
                ASSERT_NO_FATAL_FAILURE(serveChangedSchema([](rapidjson::Document& served) {
                    auto& allocator = served.GetAllocator();
                    rapidjson::Value tags(rapidjson::kArrayType);
                    for (const std::string& path : objectPaths(served)) {
                        rapidjson::Value tag(rapidjson::kObjectType);
                        tag.AddMember("name", rapidjson::Value(path.c_str(), allocator), allocator);
                        tags.PushBack(tag, allocator);
                    }
                    served.RemoveMember("x-categories");
                    served.RemoveMember("tags");
                    served.AddMember("tags", tags, allocator);
                }));
            }
            std::remove((home_ + "/clidoc.adoc").c_str());
            const RunResult run = runIn({"-nocache", "-gendocs"});
            if (everyObjectTagged ? schema.valid : schema.tagged) {
                ASSERT_EQ(run.exitCode, 0) << run.err;
            }
            if (run.exitCode != 0) {
                // The schema's fault, or no object to document.
                EXPECT_EQ(run.exitCode, 4) << run.err;
                EXPECT_FALSE(test::exists(home_ + "/clidoc.adoc"));
                continue;
            }
            const std::string document = test::readFile(home_ + "/clidoc.adoc");
            EXPECT_NE(document, "");
            const std::vector<std::string> faults = test::documentFaults(document);
            EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
        }
    }
}

// What a reader looks up from each shape of tests/data/swagger-docs
// (README.txt there) is where its link lands: the document's anchors set
// once, the links landing on them.
TEST_F(DocumentationServerTest, EachLinkLandsWhereItsReaderLooks) {
    // The entry of the attribute `name` (as written) in `text`: up to the
    // end of its open block, or of its line.
    const auto entry = [](const std::string& text, const std::string& name) {
        const std::string head = "\n" + name + "::\n";
        const std::size_t start = text.find(head);
        if (start == std::string::npos) return std::string();
        const std::size_t body = start + head.size();
        const bool block = text.compare(body, 5, "+\n--\n") == 0;
        return text.substr(start, text.find(block ? "\n--\n" : "\n", body + (block ? 4 : 0)) - start);
    };
    const auto count = [](const std::string& text, const std::string& part) {
        std::size_t found = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
        return found;
    };
    struct Case {
        const char* file;
        std::function<void(const std::string&)> check;
    };
    const Case cases[] = {
        {"x-ref-members.json",
         [&](const std::string& document) {
             // The kind's records, listed by /other; a kind no object lists
             // has no page to link to.
             EXPECT_NE(document.find("\n[[__definitions_other]]\n=== /other\n"), std::string::npos);
             EXPECT_EQ(test::linkTargets(entry(document, "other&#95;id")),
                       std::vector<std::string>{"__definitions_other"});
             EXPECT_EQ(test::linkTargets(entry(document, "other&#95;ids")),
                       std::vector<std::string>{"__definitions_other"});
             const std::string gone = entry(document, "gone&#95;id");
             EXPECT_NE(gone, "");
             EXPECT_EQ(test::linkTargets(gone), std::vector<std::string>{}) << gone;
         }},
        {"discriminated-base-met-again.json",
         [&](const std::string& document) {
             const std::vector<std::string> kinds = test::linkTargets(entry(document, "first"));
             ASSERT_EQ(kinds.size(), 2u) << document;
             EXPECT_EQ(test::linkTargets(entry(document, "second")), kinds) << document;
             EXPECT_NE(test::sectionAt(document, kinds[0]).find("\nblocks::\n"), std::string::npos);
             EXPECT_NE(test::sectionAt(document, kinds[1]).find("\nmac::\n"), std::string::npos);
         }},
        {"alias-of-a-described-definition.json",
         [&](const std::string& document) {
             const std::string owner = test::linkIn(document, "owner");
             EXPECT_EQ(test::linkIn(document, "keeper"), owner);
             EXPECT_NE(test::sectionAt(document, owner).find("\nname::\n"), std::string::npos) << document;
         }},
        {"show-halves-joined-by-an-alias.json",
         [&](const std::string& document) {
             EXPECT_NE(document.find("\n[[__definitions_thing]]\n=== /thing\n"), std::string::npos) << document;
             EXPECT_EQ(test::linkIn(document, "parent"), "__definitions_thing");
         }},
        {"nested-object-with-its-own-tag.json",
         [&](const std::string& document) {
             // Under its own tag (the category that lists it first), once;
             // each other category that takes it in lists it with a link,
             // to a page further down too, and keeps its description.
             EXPECT_EQ(count(document, "\n[[__definitions_part]]\n=== /thing/sub\n"), 1u) << document;
             EXPECT_NE(document.find("== Parts\nParts\n\n[[__definitions_part]]\n=== /thing/sub\nParts of things\n"),
                       std::string::npos)
                 << document;
             EXPECT_EQ(count(document, "\n[[__definitions_thing]]\n=== /thing\n"), 1u) << document;
             EXPECT_NE(document.find("\n=== /thing/sub\n\nSee <<__definitions_part>> in Parts for more details\n"
                                     "\n== Parts\n"),
                       std::string::npos)
                 << document;
             EXPECT_NE(document.find("== Everything\nEvery object again\n\n=== /thing\nThings\n\n"
                                     "See <<__definitions_thing>> in Things for more details\n\n=== /thing/sub\n"
                                     "Parts of things\n\nSee <<__definitions_part>> in Parts for more details\n"),
                       std::string::npos)
                 << document;
         }},
        {"slash-name-and-member-on-two-pages.json",
         [&](const std::string& document) {
             const std::string member = test::sectionAt(document, test::linkIn(document, "b"));
             EXPECT_NE(member.find("\np::\n"), std::string::npos) << document;
             const std::string definition = test::sectionAt(document, "__definitions_a_b");
             EXPECT_NE(definition.find("=== /ab\n"), std::string::npos) << document;
             EXPECT_NE(definition.find("\nq::\n"), std::string::npos) << document;
         }},
        {"one-record-for-two-objects.json",
         [&](const std::string& document) {
             // Described on the page of each object that lists it, the
             // first under the record's anchors: a page, its title after
             // the category's description.
             EXPECT_NE(document.find("\n[[__definitions_thing]]\n=== /thing\nThings\n"), std::string::npos);
             EXPECT_NE(document.find("== Archive\nWhat was archived\n\n[[__definitions_thing_2]]\n"
                                     "=== /archive/thing\nArchived things\n\n[none]\n.Attributes\n"),
                       std::string::npos)
                 << document;
             EXPECT_EQ(count(document, ".Attributes of spec\n"), 2u) << document;
             EXPECT_EQ(count(document, ".Attributes of owner\n"), 2u) << document;
             EXPECT_EQ(test::linkIn(test::sectionAt(document, "__definitions_thing_2"), "spec"),
                       "__definitions_thing_2_spec");
         }},
        {"record-shown-by-id-first.json",
         [&](const std::string& document) {
             // The listing's page keeps the types of its query fields and
             // the values of its enumeration, though the record is first
             // described on the page that shows one by id.
             const std::string byId = test::sectionAt(document, "__definitions_thing");
             const std::string listed = test::sectionAt(document, "__definitions_thing_2");
             EXPECT_NE(byId.find("=== /a\n"), std::string::npos) << document;
             EXPECT_EQ(byId.find("Type&#58;"), std::string::npos) << byId;
             EXPECT_NE(listed.find("=== /b\n"), std::string::npos) << document;
             EXPECT_NE(listed.find("state::\n+\n--\nType&#58; &#42;enumerated value (\"down\", \"up\")&#42;\n\n"
                                   "Whether it runs.\n\n--\n"),
                       std::string::npos)
                 << listed;
             // One for each query field: id, state, spec and owner.
             EXPECT_EQ(count(listed, "Type&#58;"), 4u) << listed;
         }},
        {"tag-in-two-categories.json",
         [&](const std::string& document) {
             // Documented in the first, listed with links in the second,
             // which keeps its description.
             EXPECT_NE(document.find("== Hosts\nHosts and what they hold\n\n[[_link]]\n=== /link\nLink reports\n"),
                       std::string::npos)
                 << document;
             EXPECT_NE(document.find("== Network\nWhat hosts talk over\n\n=== /link\nLink reports\n\n"
                                     "See <<_link>> in Hosts for more details\n\n=== /nic\nNetwork interfaces\n\n"
                                     "See <<__definitions_nic>> in Hosts for more details\n"),
                       std::string::npos)
                 << document;
             EXPECT_EQ(count(document, "[none]\n.Attributes\n"), 1u) << document;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(server_->control(R"({"schema_file": ")" + std::string(HALV_TESTDATA_DIR "/swagger-docs/") + c.file +
                                     "\"}"));
        std::remove((home_ + "/clidoc.adoc").c_str());
        const RunResult run = runIn({"-nocache", "-gendocs"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::string document = test::readFile(home_ + "/clidoc.adoc");
        c.check(document);
        EXPECT_EQ(test::documentFaults(document), std::vector<std::string>{});
    }
}

// Version notes of the server's schema whose texts are no version, each at
// a place of its own: both documents are written, as those of the schema
// without that note, and the trace names the note, its text and its place.
// The schema's own version that is no version ends -genrestdocs as the
// server's fault, as a schema without one does, and leaves -gendocs as it is.
TEST_F(DocumentationServerTest, VersionNotesThatAreNoVersionAreLeftOut) {
    struct Case {
        const char* owner;   // what holds the note
        const char* member;  // the note, set (or added) to the text
        const char* key;     // for a value table: the version it names, replaced by the text
        const char* text;
        const char* traced;  // in the trace of -gendocs (null: the note is not in that document)
        const char* tracedInLog;
    };
    const Case cases[] = {
        {"/definitions/feature/properties/volume_id", "x-added", nullptr, "3,1",
         "x-added \"3,1\" of -volume_id in /feature set", "x-added \"3,1\" of the member volume_id of feature"},
        {"/definitions/feature/properties/level", "x-added_value", "3.1", "3..1",
         "x-added \"3..1\" of high in /feature set", "x-added_value \"3..1\" of the values of feature::level"},
        {"/definitions/feature/properties/level", "x-added_value", "3.1", "", "x-added \"\" of high in /feature set",
         "x-added_value \"\" of the values of feature::level"},
        {"/definitions/volume_instance", "x-added", nullptr, "v3", nullptr,
         "x-added \"v3\" of the definition volume_instance"},
        {"/paths/~1feature~1{id}", "x-added", nullptr, "3.1.2.3.4", nullptr,
         "x-added \"3.1.2.3.4\" of the path /feature/{id}"},
        {"/paths/~1volume/post", "x-added", nullptr, "4294967296",
         "x-added \"4294967296\" of the action /volume create", "x-added \"4294967296\" of the action post /volume"},
    };
    // The documents the two runs write, and the trace of each.
    struct Written {
        std::string reference, referenceTrace, log, logTrace;
    };
    const auto write = [this](const std::function<void(rapidjson::Document&)>& change) {
        Written written;
        EXPECT_TRUE(server_->control(R"({"schema_body": null})"));
        serveChangedSchema(change);
        for (const char* file : {"clidoc.adoc", "restchangelog.adoc"}) std::remove((home_ + "/" + file).c_str());
        const RunResult reference = runIn({"-nocache", "-gendocs"});
        EXPECT_EQ(reference.exitCode, 0) << reference.err;
        written.reference = test::readFile(home_ + "/clidoc.adoc");
        written.referenceTrace = trace();
        const RunResult log = runIn({"-nocache", "-genrestdocs"});
        EXPECT_EQ(log.exitCode, 0) << log.err;
        written.log = test::readFile(home_ + "/restchangelog.adoc");
        written.logTrace = trace();
        return written;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.owner) + " " + c.member + " \"" + c.text + "\"");
        const rapidjson::Pointer owner(c.owner);
        const Written bad = write([&](rapidjson::Document& schema) {
            auto& allocator = schema.GetAllocator();
            rapidjson::Value* found = owner.Get(schema);
            ASSERT_NE(found, nullptr);
            if (c.key == nullptr) {
                found->RemoveMember(c.member);
                found->AddMember(rapidjson::StringRef(c.member), rapidjson::Value(c.text, allocator), allocator);
                return;
            }
            rapidjson::Value& table = (*found)[c.member];
            const rapidjson::Value values(table[c.key], allocator);
            table.RemoveMember(c.key);
            table.AddMember(rapidjson::Value(c.text, allocator), rapidjson::Value(values, allocator), allocator);
        });
        const Written without = write([&](rapidjson::Document& schema) {
            rapidjson::Value* found = owner.Get(schema);
            ASSERT_NE(found, nullptr);
            if (c.key == nullptr) {
                found->RemoveMember(c.member);
            } else {
                ASSERT_TRUE((*found)[c.member].RemoveMember(c.key));
            }
        });
        EXPECT_NE(bad.reference, "");
        EXPECT_EQ(bad.reference, without.reference);
        EXPECT_NE(bad.log, "");
        EXPECT_EQ(bad.log, without.log);
        const std::string tail = ": it is no version number";
        if (c.traced != nullptr) {
            EXPECT_NE(bad.referenceTrace.find(std::string("Leaving out the version note ") + c.traced + tail),
                      std::string::npos)
                << bad.referenceTrace;
        }
        EXPECT_NE(bad.logTrace.find(std::string("Leaving out the version note ") + c.tracedInLog + tail),
                  std::string::npos)
            << bad.logTrace;
    }

    ASSERT_TRUE(server_->control(R"({"schema_body": null})"));
    ASSERT_NO_FATAL_FAILURE(serveChangedSchema(
        [](rapidjson::Document& schema) { schema["info"]["version"].SetString("3,6", schema.GetAllocator()); }));
    const std::string earlier = "an earlier log";
    test::writeFile(home_ + "/restchangelog.adoc", earlier);
    const RunResult log = runIn({"-nocache", "-genrestdocs"});
    EXPECT_EQ(log.exitCode, 4) << log.err;
    EXPECT_EQ(log.err,
              "The server's REST schema gives its version as \"3,6\", which is no version number; the change log "
              "cannot be written.\n");
    EXPECT_EQ(test::readFile(home_ + "/restchangelog.adoc"), earlier);
    std::remove((home_ + "/clidoc.adoc").c_str());
    const RunResult reference = runIn({"-nocache", "-gendocs"});
    EXPECT_EQ(reference.exitCode, 0) << reference.err;
    EXPECT_EQ(test::readFile(home_ + "/clidoc.adoc"), test::readFile(HALV_SOURCE_DIR "/tests/data/docs/clidoc.adoc"));
}

// A path and its listing both noted as added in 3.1, its create without a
// note, and a path of 3.1 whose delete came in 3.2: the change log lists
// the listing and the create under 3.1, the delete under 3.2 alone.
TEST_F(DocumentationServerTest, AnActionAddedWithItsPathIsListedUnderThatVersion) {
    ASSERT_TRUE(server_->control(R"({"schema_file": ")" +
                                 std::string(HALV_TESTDATA_DIR "/swagger-docs/path-and-action-added-together.json") +
                                 "\"}"));
    const RunResult run = runIn({"-nocache", "-genrestdocs"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string log = test::readFile(home_ + "/restchangelog.adoc");
    EXPECT_NE(log.find("=== Version 3.1.0\n\n[[_changelog_3_1_0_paths]]\n==== Paths\n\n"
                       "[[_changelog_3_1_0_paths_added]]\n===== Added\n\n* <<_vol_get>>\n* <<_vol_post>>\n\n\n"
                       "[[_changelog_3_2_0]]\n=== Version 3.2.0\n\n[[_changelog_3_2_0_paths]]\n==== Paths\n\n"
                       "[[_changelog_3_2_0_paths_added]]\n===== Added\n\n* <<_vol_id_delete>>\n\n\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("_vol_get"), log.rfind("_vol_get")) << log;
    EXPECT_EQ(log.find("_vol_id_delete"), log.rfind("_vol_id_delete")) << log;
    EXPECT_EQ(test::titleFaults(log), std::vector<std::string>{});
}

TEST_F(DocumentationServerTest, AFolderInTheFilesPlaceIsAClientError) {
    for (const std::string name : {"restchangelog", "clidoc"}) {
        ASSERT_EQ(::mkdir((home_ + "/" + name + ".adoc").c_str(), 0700), 0);
        const RunResult result = runIn({name == "clidoc" ? "-gendocs" : "-genrestdocs"});
        EXPECT_EQ(result.exitCode, 5) << result.err;
        EXPECT_NE(result.err.find("Failed to open (write access) file \"" + name + ".adoc\"."), std::string::npos)
            << result.err;
    }
}

}  // namespace
}  // namespace cli
