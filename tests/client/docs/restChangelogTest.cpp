// The REST change log: version texts and their order, anchors, what is listed
// under which version, the document's shape, and its failures.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/pointer.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "client/docs/docTestSupport.h"
#include "client/model/modelTestSupport.h"
#include "exceptions.h"
#include "model.h"
#include "restChangelog.h"

namespace cli {
namespace {

using test::jsonText;
using test::TraceCapture;
using test::versionOf;

// A model built for the change log (links unresolved) from a document written
// in the test; the document lives as long as the model.
struct ChangelogModel {
    explicit ChangelogModel(const std::string& text) {
        document.Parse(text.c_str());
        EXPECT_FALSE(document.HasParseError()) << text;
        model = std::make_unique<Model>(document, nullptr, nullptr, nullptr, true);
    }
    rapidjson::Document document;
    std::unique_ptr<Model> model;
};

std::string documentWith(const std::string& version, const std::string& paths, const std::string& definitions = "{}") {
    return R"({"swagger":"2.0","info":{"version":")" + version + R"("},"basePath":"/api/rest","paths":)" + paths +
           R"(,"definitions":)" + definitions + "}";
}

// A folder of its own for the files a test writes, removed afterwards.
struct TempFolder {
    TempFolder() {
        char pattern[] = "/tmp/halv-changelog-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        if (made != nullptr) path = made;
    }
    ~TempFolder() {
        const std::string command = "rm -rf '" + path + "'";
        if (!path.empty()) {
            EXPECT_EQ(std::system(command.c_str()), 0);
        }
    }
    std::string path;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The log of `text` as generateRestChangelog writes it.
std::string changelogOf(const std::string& text) {
    ChangelogModel built(text);
    TempFolder folder;
    generateRestChangelog(*built.model, folder.path + "/restchangelog");
    return readFile(folder.path + "/restchangelog.adoc");
}

// ---- versions --------------------------------------------------------------------------

// The texts are the server's: one that is no version reads as nothing, never
// as the command line's syntax error.
TEST(ChangelogVersion, Reading) {
    const struct {
        const char* text;
        std::uint32_t major, minor, patch, build;
        bool hasBuild;
        const char* shown;
    } cases[] = {
        {"2", 2, 0, 0, 0, false, "2.0.0"},
        {"1.2", 1, 2, 0, 0, false, "1.2.0"},
        {"1.2.3", 1, 2, 3, 0, false, "1.2.3"},
        {"1.2.3.4", 1, 2, 3, 4, true, "1.2.3.4"},
        {"1.2.3.0", 1, 2, 3, 0, true, "1.2.3.0"},
        {"0.0.0", 0, 0, 0, 0, false, "0.0.0"},
        {"4294967295.4294967295.4294967295.4294967295", 4294967295u, 4294967295u, 4294967295u, 4294967295u, true,
         "4294967295.4294967295.4294967295.4294967295"},
        {"010.02.3", 10, 2, 3, 0, false, "10.2.3"},
        // A "+" before a part's digits was always read.
        {"+3.+1", 3, 1, 0, 0, false, "3.1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<ChangelogVersion> version = readVersion(c.text);
        ASSERT_TRUE(version.has_value());
        EXPECT_EQ(version->major, c.major);
        EXPECT_EQ(version->minor, c.minor);
        EXPECT_EQ(version->patch, c.patch);
        EXPECT_EQ(version->build, c.build);
        EXPECT_EQ(version->hasBuild, c.hasBuild);
        EXPECT_EQ(versionToString(*version), c.shown);
    }
    EXPECT_EQ(versionToAnchor(versionOf("1.2.3.4")), "1_2_3_4");
    EXPECT_EQ(versionToAnchor(versionOf("7")), "7_0_0");

    // A comma, no text, an empty part, a letter, a fifth part, a part past
    // 32 bits, a blank, a sign "-", a sign without digits, other notations.
    for (const char* text :
         {"3,1",  "",    "3..1", "v3",   "3.1.2.3.4", "4294967296", "1.2.3.4294967296", "99999999999999999999.1",
          "a",    "a.1", "1.x",  "1.2.", ".1",        "v1.2",       "1.2.3 ",           " 1",
          "-1.0", "-0",  "+",    "1.+",  "1e3",       "0x10"}) {
        EXPECT_FALSE(readVersion(text).has_value()) << "\"" << text << "\"";
    }
}

// Every pair and triple of a set of versions keeps the rules a sorted map
// relies on: irreflexive, asymmetric, transitive, and "neither precedes the
// other" transitive too.
TEST(ChangelogVersion, OrderIsAStrictWeakOrder) {
    std::vector<ChangelogVersion> versions;
    for (const char* text : {"1.2.3", "1.2.3.0", "1.2.3.4", "1.2.4", "1.3", "1.10", "2", "1.2.3.5", "0.9.9.9"}) {
        versions.push_back(versionOf(text));
    }
    const auto same = [](const ChangelogVersion& a, const ChangelogVersion& b) { return !(a < b) && !(b < a); };
    for (const auto& a : versions) {
        EXPECT_FALSE(a < a);
        for (const auto& b : versions) {
            EXPECT_FALSE(a < b && b < a);
            for (const auto& c : versions) {
                if (a < b && b < c) {
                    EXPECT_TRUE(a < c);
                }
                if (same(a, b) && same(b, c)) {
                    EXPECT_TRUE(same(a, c));
                }
            }
        }
    }
    EXPECT_TRUE(same(versionOf("1.2.3"), versionOf("1.2.3.0")));
    EXPECT_TRUE(versionOf("1.2.3") < versionOf("1.2.3.4"));
    EXPECT_TRUE(versionOf("1.2.3.0") < versionOf("1.2.3.4"));
    EXPECT_TRUE(versionOf("1.9") < versionOf("1.10"));
    EXPECT_TRUE(versionOf("1.2") < versionOf("1.3"));
    EXPECT_TRUE(versionOf("1.99.99") < versionOf("2"));
}

// ---- anchors -----------------------------------------------------------------------------

TEST(ChangelogAnchors, ActionsAndDefinitions) {
    const char* const ok = R"("responses": {"200": {"description": "OK"}})";
    ChangelogModel built(documentWith("1.0.0", std::string(R"({"/volume/{id}/attach": {"post": {)") + ok + R"(}},
                 "/a/{b}": {"get": {)" + ok + R"(}, "delete": {)" +
                                                   ok + R"(}},
                 "/A//X": {"post": {)" + ok + R"(}, "patch": {)" +
                                                   ok + R"(}}})"));
    const struct {
        const char* path;
        const char* method;
        const char* anchor;
    } cases[] = {
        {"/volume/{id}/attach", "post", "_volume_id_attach_post"},
        {"/a/{b}", "get", "_a_b_get"},
        {"/a/{b}", "delete", "_a_b_delete"},
        {"/A//X", "post", "_a_x_post"},
        {"/A//X", "patch", "_a_x_patch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.method);
        const auto path = built.model->paths_.find(c.path);
        ASSERT_NE(path, built.model->paths_.end());
        const auto action = path->second.actions_.find(c.method);
        ASSERT_NE(action, path->second.actions_.end());
        EXPECT_EQ(changelogPathAnchor(action->second), c.anchor);
    }
    EXPECT_EQ(changelogDefinitionAnchor("#/definitions/VolumeGroup"), "_volumegroup");
    EXPECT_EQ(changelogDefinitionName("#/definitions/VolumeGroup"), "VolumeGroup");
    EXPECT_EQ(changelogDefinitionAnchor("Plain"), "_plain");
    EXPECT_EQ(changelogDefinitionName("Plain"), "Plain");
}

// ---- the document --------------------------------------------------------------------------

const char* const wholePaths = R"({
    "/volume/{id}/attach": {
        "x-added": "1.0.0",
        "post": {"x-added": "1.1.0",
                 "parameters": [{"name": "id", "in": "path", "required": true, "type": "string"},
                                {"name": "host", "in": "query", "type": "string", "x-added": "1.1.0"},
                                {"name": "mode", "in": "query", "type": "string", "x-added": "1.2"}],
                 "responses": {"200": {"description": "OK"},
                               "409": {"description": "Busy", "x-added": "2.0.0"}}},
        "get": {"responses": {"200": {"description": "OK"}}}},
    "/old": {
        "get": {"x-deprecated": "2.0.0", "x-removed": "3.0.0", "responses": {"200": {"description": "OK"}}},
        "post": {"x-removed": "4.0.0", "responses": {"200": {"description": "OK"}}}}})";

const char* const wholeDefinitions = R"({
    "Disk": {"type": "object", "x-added": "1.0.0", "properties": {
        "size": {"type": "integer", "x-added": "1.1.0"},
        "legacy": {"type": "string", "x-deprecated": "2.0.0", "x-removed": "2.5.0"},
        "state": {"type": "string", "enum": ["on", "off", "gone"],
                  "x-added_value": {"1.1.0": ["off"]}, "x-removed_value": {"2.5.0": ["gone"]}},
        "info": {"type": "object", "x-added": "2.0.0", "properties": {
            "note": {"type": "string", "x-added": "2.0.0"}}}}},
    "Pool": {"type": "object", "x-removed": "2.5.0", "properties": {
        "name": {"type": "string"},
        "tier": {"type": "string", "x-removed": "2.0.0"},
        "zone": {"type": "string", "x-removed": "2.5.0"}}}})";

// Worked out by hand from the listing rules: the path's version stands for
// actions without their own, an action's own version for its parameters and
// responses; removals announced after the model's version wait; a removed
// definition takes its members removed with it.
const char* const wholeExpected = R"([[_changelog]]
== Changelog

[[_changelog_1_0_0]]
=== Version 1.0.0

[[_changelog_1_0_0_paths]]
==== Paths

[[_changelog_1_0_0_paths_added]]
===== Added

* <<_volume_id_attach_get>>

[[_changelog_1_0_0_definitions]]
==== Definitions

[[_changelog_1_0_0_definitions_added]]
===== Added

* <<_disk,Disk>>


[[_changelog_1_1_0]]
=== Version 1.1.0

[[_changelog_1_1_0_paths]]
==== Paths

[[_changelog_1_1_0_paths_added]]
===== Added

* <<_volume_id_attach_post>>

[[_changelog_1_1_0_definitions_values]]
==== Enumeration values

[[_changelog_1_1_0_definitions_values_added]]
===== Added

* `off` in <<_disk_state,Disk::state>>

[[_changelog_1_1_0_definition_members]]
==== Definition members

[[_changelog_1_1_0_definition_members_added]]
===== Added

* `size` in <<_disk,Disk>>


[[_changelog_1_2_0]]
=== Version 1.2.0

[[_changelog_1_2_0_parameters]]
==== Parameters

[[_changelog_1_2_0_parameters_added]]
===== Added

* `mode` in <<_volume_id_attach_post>>


[[_changelog_2_0_0]]
=== Version 2.0.0

[[_changelog_2_0_0_paths]]
==== Paths

[[_changelog_2_0_0_paths_deprecated]]
===== Deprecated

* <<_old_get>>

[[_changelog_2_0_0_responses]]
==== Responses

[[_changelog_2_0_0_responses_added]]
===== Added

* `409` in <<_volume_id_attach_post>>

[[_changelog_2_0_0_definitions]]
==== Definitions

[[_changelog_2_0_0_definitions_added]]
===== Added

* <<_disk_info,Disk::info>>

[[_changelog_2_0_0_definition_members]]
==== Definition members

[[_changelog_2_0_0_definition_members_removed]]
===== Removed

* `tier` in <<_pool,Pool>>

[[_changelog_2_0_0_definition_members_deprecated]]
===== Deprecated

* `legacy` in <<_disk,Disk>>

[[_changelog_2_0_0_definition_members_added]]
===== Added

* `note` in <<_disk_info,Disk::info>>
* `info` in <<_disk,Disk>>


[[_changelog_2_5_0]]
=== Version 2.5.0

[[_changelog_2_5_0_definitions_values]]
==== Enumeration values

[[_changelog_2_5_0_definitions_values_removed]]
===== Removed

* `gone` in <<_disk_state,Disk::state>>

[[_changelog_2_5_0_definitions]]
==== Definitions

[[_changelog_2_5_0_definitions_removed]]
===== Removed

* <<_pool,Pool>>

[[_changelog_2_5_0_definition_members]]
==== Definition members

[[_changelog_2_5_0_definition_members_removed]]
===== Removed

* `legacy` in <<_disk,Disk>>


[[_changelog_3_0_0]]
=== Version 3.0.0

[[_changelog_3_0_0_paths]]
==== Paths

[[_changelog_3_0_0_paths_removed]]
===== Removed

* <<_old_get>>


)";

TEST(ChangelogDocument, WholeDocument) {
    EXPECT_EQ(changelogOf(documentWith("3.0.0", wholePaths, wholeDefinitions)), wholeExpected);
}

TEST(ChangelogDocument, RemovalsWaitForTheirVersion) {
    // At 2.9.0 the 3.0.0 removal of /old get is not news yet; 2.5.0 removals are.
    const std::string log = changelogOf(documentWith("2.9.0", wholePaths, wholeDefinitions));
    EXPECT_EQ(log.find("Version 3.0.0"), std::string::npos) << log;
    EXPECT_NE(log.find("* <<_pool,Pool>>"), std::string::npos) << log;
    // Additions and deprecations are listed whatever their version.
    const std::string early = changelogOf(documentWith("0.1", wholePaths, wholeDefinitions));
    EXPECT_NE(early.find("=== Version 2.0.0"), std::string::npos) << early;
    EXPECT_EQ(early.find("Removed"), std::string::npos) << early;
}

TEST(ChangelogDocument, NoAnnotationsGiveAnEmptyFile) {
    EXPECT_EQ(changelogOf(documentWith("3.0.0", R"({"/a": {"get": {"responses": {"200": {"description": "OK"}}}}})",
                                       R"({"T": {"type": "object", "properties": {"x": {"type": "string"}}}})")),
              "");
}

TEST(ChangelogDocument, ParametersTakeTheirDefinitionsVersion) {
    // The body parameter has no notes of its own: its schema's x-added counts.
    const std::string log = changelogOf(documentWith("3.0.0", R"({"/a": {"post": {
        "parameters": [{"name": "body", "in": "body", "schema": {"type": "object", "x-added": "1.5.0",
                        "properties": {"x": {"type": "string"}}}}],
        "responses": {"200": {"description": "OK"}}}}})"));
    EXPECT_NE(log.find("[[_changelog_1_5_0_parameters_added]]\n===== Added\n\n* `body` in <<_a_post>>\n"),
              std::string::npos)
        << log;
}

// Names of the schema that hold terminal controls or directional overrides
// reach the log escaped.
TEST(ChangelogDocument, ControlsOfTheSchemaAreShownEscaped) {
    const std::string log = changelogOf(documentWith("3.0.0", R"({"/a": {"get": {"x-added": "1.0", "parameters": [
        {"name": "q\u001b[2J\u202e", "in": "query", "type": "string", "x-added": "2.0"}],
        "responses": {"200": {"description": "OK"}}}}})"));
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_EQ(log.find("\xE2\x80\xAE"), std::string::npos) << log;
    EXPECT_NE(log.find("* `q\\u001B[2J\\u202E` in <<_a_get>>\n"), std::string::npos) << log;
}

TEST(ChangelogDocument, EqualVersionsShareOneEntry) {
    // 1.2.3.0 (met first, on /a) and 1.2.3 are one version; 1.2.3.4 comes after them.
    const std::string log = changelogOf(documentWith("3.0.0", R"({
        "/a": {"get": {"x-added": "1.2.3.0", "responses": {"200": {"description": "OK"}}}},
        "/b": {"get": {"x-added": "1.2.3", "responses": {"200": {"description": "OK"}}}},
        "/c": {"get": {"x-added": "1.2.3.4", "responses": {"200": {"description": "OK"}}}}})"));
    EXPECT_NE(log.find("=== Version 1.2.3.0\n\n[[_changelog_1_2_3_0_paths]]\n==== Paths\n\n"
                       "[[_changelog_1_2_3_0_paths_added]]\n===== Added\n\n* <<_a_get>>\n* <<_b_get>>\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("=== Version 1.2.3\n"), std::string::npos) << log;
    EXPECT_LT(log.find("=== Version 1.2.3.0"), log.find("=== Version 1.2.3.4"));
}

// ---- failures ------------------------------------------------------------------------------

// Without the schema's own version no removal can be told to be news yet:
// one that is no version is the server's fault (code 4), not a syntax error,
// as a schema without one is.
TEST(ChangelogFailures, ASchemaVersionThatIsNoVersionLeavesTheFileAlone) {
    for (const std::string version : {"3.x", "3,1", "", "3..1", "v3", "3.1.2.3.4", "4294967296"}) {
        SCOPED_TRACE("\"" + version + "\"");
        ChangelogModel built(documentWith(version, wholePaths, wholeDefinitions));
        TempFolder folder;
        try {
            generateRestChangelog(*built.model, folder.path + "/restchangelog");
            ADD_FAILURE() << "a bad version was taken";
        } catch (const ServerException& e) {
            EXPECT_EQ(e.code, 4);
            EXPECT_EQ(std::string(e.what()), "The server's REST schema gives its version as \"" + version +
                                                 "\", which is no version number; the change log cannot be written.");
        }
        EXPECT_EQ(readFile(folder.path + "/restchangelog.adoc"), "");
        // A log written before stays as it was, and nothing is left beside it.
        { std::ofstream(folder.path + "/restchangelog.adoc") << "earlier log"; }
        EXPECT_THROW(generateRestChangelog(*built.model, folder.path + "/restchangelog"), ServerException);
        EXPECT_EQ(readFile(folder.path + "/restchangelog.adoc"), "earlier log");
        EXPECT_EQ(::system(("test $(ls -A '" + folder.path + "' | wc -l) -eq 1").c_str()), 0);
    }
}

// A note that is no version, at each place a note stands, is left out with a
// trace line naming it and its place, and the rest of the log is written:
// the log is the one of the schema without that note. The schema's notes
// otherwise are those of the worked example.
TEST(ChangelogDocument, NotesThatAreNoVersionAreLeftOut) {
    const struct {
        const char* pointer;  // to the note (a value table's: to its table)
        const char* key;      // the value table's version named, replaced by the text
        const char* text;
        const char* traced;
    } cases[] = {
        {"/paths/~1volume~1{id}~1attach/x-added", nullptr, "3,1", "x-added \"3,1\" of the path /volume/{id}/attach"},
        {"/paths/~1old/get/x-deprecated", nullptr, "v3", "x-deprecated \"v3\" of the action get /old"},
        {"/paths/~1old/get/x-removed", nullptr, "3..1", "x-removed \"3..1\" of the action get /old"},
        {"/paths/~1volume~1{id}~1attach/post/parameters/2/x-added", nullptr, "3.1.2.3.4",
         "x-added \"3.1.2.3.4\" of the parameter mode of post /volume/{id}/attach"},
        {"/paths/~1volume~1{id}~1attach/post/responses/409/x-added", nullptr, "4294967296",
         "x-added \"4294967296\" of the response 409 of post /volume/{id}/attach"},
        {"/definitions/Pool/x-removed", nullptr, "2.5.0.", "x-removed \"2.5.0.\" of the definition Pool"},
        {"/definitions/Disk/properties/info/x-added", nullptr, "2,0", "x-added \"2,0\" of the definition Disk::info"},
        {"/definitions/Disk/properties/size/x-added", nullptr, "1.1.x", "x-added \"1.1.x\" of the member size of Disk"},
        {"/definitions/Disk/properties/state/x-added_value", "1.1.0", "",
         "x-added_value \"\" of the values of Disk::state"},
        {"/definitions/Disk/properties/state/x-removed_value", "2.5.0", "3..1",
         "x-removed_value \"3..1\" of the values of Disk::state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pointer);
        rapidjson::Document bad;
        bad.Parse(documentWith("3.0.0", wholePaths, wholeDefinitions).c_str());
        ASSERT_FALSE(bad.HasParseError());
        rapidjson::Document without;
        without.CopyFrom(bad, without.GetAllocator());
        const rapidjson::Pointer note(c.pointer);
        if (c.key == nullptr) {
            ASSERT_NE(note.Get(bad), nullptr);
            note.Set(bad, c.text);
            ASSERT_TRUE(note.Erase(without));
        } else {
            rapidjson::Value* table = note.Get(bad);
            ASSERT_NE(table, nullptr);
            const rapidjson::Value values(table->FindMember(c.key)->value, bad.GetAllocator());
            table->RemoveMember(c.key);
            table->AddMember(rapidjson::Value(c.text, bad.GetAllocator()), rapidjson::Value(values, bad.GetAllocator()),
                             bad.GetAllocator());
            note.Get(without)->RemoveMember(c.key);
        }
        TraceCapture trace;
        const std::string log = changelogOf(jsonText(bad));
        const std::string traced = trace.finish();
        EXPECT_EQ(log, changelogOf(jsonText(without)));
        // The note mattered: the log differs from the worked example's.
        EXPECT_NE(log, wholeExpected);
        EXPECT_NE(traced.find(std::string("Leaving out the version note ") + c.traced + ": it is no version number"),
                  std::string::npos)
            << traced;
    }
}

// An action's own note that is no version does not fall back to its path's:
// the action gets no entry, and its parameters are measured against the path.
TEST(ChangelogDocument, AnActionsNoteThatIsNoVersionListsItNowhere) {
    std::string paths = wholePaths;
    const std::string post = R"("post": {"x-added": "1.1.0")";
    paths.replace(paths.find(post), post.size(), R"("post": {"x-added": "1,1")");
    const std::string log = changelogOf(documentWith("3.0.0", paths, wholeDefinitions));
    EXPECT_EQ(log.find("* <<_volume_id_attach_post>>"), std::string::npos) << log;
    EXPECT_NE(
        log.find("[[_changelog_1_1_0_parameters_added]]\n===== Added\n\n* `host` in <<_volume_id_attach_post>>\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("[[_changelog_1_0_0_paths_added]]\n===== Added\n\n* <<_volume_id_attach_get>>\n\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("* `mode` in <<_volume_id_attach_post>>"), std::string::npos) << log;
    EXPECT_NE(log.find("* `409` in <<_volume_id_attach_post>>"), std::string::npos) << log;
}

// A path has no entry of its own: each of its actions is listed, under its
// own note where that is newer than the path's (older for a deprecation or
// a removal), else under the path's, the same version included, so that an
// action noted with its path's version is not left out. A note that is no
// version still lists its action nowhere, and a removal announced after the
// schema's version still waits.
TEST(ChangelogDocument, EveryActionOfAPathIsListedWhereItsNoteOrItsPathsPutsIt) {
    // Where the log lists the action `anchor`: "<version> <list>" for each.
    const auto listed = [](const std::string& log, const std::string& anchor) {
        std::vector<std::string> places;
        std::string version;
        std::string list;
        std::size_t at = 0;
        while (at < log.size()) {
            const std::size_t end = std::min(log.find('\n', at), log.size());
            const std::string line = log.substr(at, end - at);
            at = end + 1;
            if (line.compare(0, 12, "=== Version ") == 0) version = line.substr(12);
            if (line.compare(0, 6, "===== ") == 0) list = line.substr(6);
            if (line == "* <<" + anchor + ">>") places.push_back(version + " " + list);
        }
        return places;
    };
    using Places = std::vector<std::string>;
    struct Case {
        const char* name;
        const char* pathNote;
        const char* getNote;
        Places get;
        Places post;  // no note of its own
    };
    const Case cases[] = {
        {"added with its path", R"("x-added": "3.1")", R"("x-added": "3.1")", {"3.1.0 Added"}, {"3.1.0 Added"}},
        {"added after its path", R"("x-added": "3.1")", R"("x-added": "3.2")", {"3.2.0 Added"}, {"3.1.0 Added"}},
        {"noted as added before its path",
         R"("x-added": "3.1")",
         R"("x-added": "3.0")",
         {"3.1.0 Added"},
         {"3.1.0 Added"}},
        {"deprecated with its path",
         R"("x-deprecated": "3.4")",
         R"("x-deprecated": "3.4")",
         {"3.4.0 Deprecated"},
         {"3.4.0 Deprecated"}},
        {"deprecated before its path",
         R"("x-deprecated": "3.4")",
         R"("x-deprecated": "3.2")",
         {"3.2.0 Deprecated"},
         {"3.4.0 Deprecated"}},
        {"removed with its path",
         R"("x-removed": "3.5")",
         R"("x-removed": "3.5")",
         {"3.5.0 Removed"},
         {"3.5.0 Removed"}},
        {"removed with its path after the schema's version", R"("x-removed": "4.0")", R"("x-removed": "4.0")", {}, {}},
        {"a note that is no version", R"("x-added": "3.1")", R"("x-added": "3,1")", {}, {"3.1.0 Added"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string response = R"("responses": {"200": {"description": "OK"}})";
        const std::string log =
            changelogOf(documentWith("3.6", std::string(R"({"/a": {)") + c.pathNote + R"(, "get": {)" + c.getNote +
                                                ", " + response + R"(}, "post": {)" + response + "}}}"));
        EXPECT_EQ(listed(log, "_a_get"), c.get) << log;
        EXPECT_EQ(listed(log, "_a_post"), c.post) << log;
        EXPECT_EQ(test::titleFaults(log), std::vector<std::string>{}) << log;
    }
}

TEST(ChangelogFailures, AGoodLogReplacesTheEarlierOneAndAStaleTemporaryStays) {
    ChangelogModel built(documentWith("3.0.0", wholePaths, wholeDefinitions));
    TempFolder folder;
    const std::string path = folder.path + "/restchangelog.adoc";
    { std::ofstream(path) << "earlier log"; }
    // A file under the old fixed temporary name is neither cut nor reused.
    { std::ofstream(path + ".tmp") << "someone else's"; }
    generateRestChangelog(*built.model, folder.path + "/restchangelog");
    EXPECT_NE(readFile(path).find("=== Version"), std::string::npos);
    EXPECT_EQ(readFile(path + ".tmp"), "someone else's");
    EXPECT_EQ(::system(("test $(ls -A '" + folder.path + "' | wc -l) -eq 2").c_str()), 0);
}

TEST(ChangelogFailures, FileThatCannotBeWritten) {
    ChangelogModel built(documentWith("3.0.0", wholePaths, wholeDefinitions));
    TempFolder folder;
    try {
        generateRestChangelog(*built.model, folder.path + "/missing/restchangelog");
        ADD_FAILURE() << "no exception";
    } catch (const FailedToOpenFileForWriteException& e) {
        EXPECT_NE(std::string(e.what()).find(folder.path + "/missing/restchangelog.adoc"), std::string::npos)
            << e.what();
    }

    // A link in the file's place is not written through.
    const std::string target = folder.path + "/target";
    { std::ofstream(target) << "kept"; }
    ASSERT_EQ(::symlink(target.c_str(), (folder.path + "/restchangelog.adoc").c_str()), 0);
    EXPECT_THROW(generateRestChangelog(*built.model, folder.path + "/restchangelog"),
                 FailedToOpenFileForWriteException);
    EXPECT_EQ(readFile(target), "kept");

    // A full device: unbuffered, the first write fails; buffered, the flush.
    FILE* unbuffered = std::fopen("/dev/full", "wb");
    ASSERT_NE(unbuffered, nullptr);
    ASSERT_EQ(std::setvbuf(unbuffered, nullptr, _IONBF, 0), 0);
    EXPECT_THROW(RestChangelogWriter(fs::FileHandle(unbuffered, std::fclose), "/dev/full", *built.model),
                 FileWriteException);
    FILE* buffered = std::fopen("/dev/full", "wb");
    ASSERT_NE(buffered, nullptr);
    ASSERT_EQ(std::setvbuf(buffered, nullptr, _IOFBF, 1 << 16), 0);
    EXPECT_THROW(RestChangelogWriter(fs::FileHandle(buffered, std::fclose), "/dev/full", *built.model),
                 FileFlushException);
}

}  // namespace
}  // namespace cli
