// The documentation writer: anchors, escaping, version notes, the usage and
// qualifier walks over grammar descriptions, the whole document written from
// a description document, and its failures.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cliDocWriter.h"
#include "client/docs/docTestSupport.h"
#include "client/model/modelTestSupport.h"
#include "exceptionJson.h"
#include "exceptions.h"

namespace cli {
namespace {

using test::linkIn;
using test::linkTargets;
using test::sectionAt;
using test::TraceCapture;
using test::versionOf;

rapidjson::Document parse(const std::string& text) {
    rapidjson::Document document;
    document.Parse(text.c_str());
    EXPECT_FALSE(document.HasParseError()) << text;
    return document;
}

// What the writer writes for `root`, through a memory file.
std::string written(const std::string& root) {
    const rapidjson::Document document = parse(root);
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* file = ::open_memstream(&buffer, &size);
    EXPECT_NE(file, nullptr);
    std::string text;
    try {
        CliDocWriter writer("clidoc.adoc", document, file);
    } catch (...) {
        std::fclose(file);
        std::free(buffer);
        throw;
    }
    std::fclose(file);
    text.assign(buffer, size);
    std::free(buffer);
    return text;
}

// A writer over an empty document, for the walks.
struct Walker {
    Walker() : file(::open_memstream(&buffer, &size)), writer("clidoc.adoc", empty, file) {}
    ~Walker() {
        std::fclose(file);
        std::free(buffer);
    }
    std::string usage(const std::string& node, const std::vector<ChangelogVersion>& stack = {versionOf("1.0.0")}) {
        const rapidjson::Document document = parse(node);
        CliDocWriter::VersionStack copy = stack;
        return writer.collectUsage(document, copy, false);
    }
    std::string help(const std::string& node) {
        const rapidjson::Document document = parse(node);
        writer.collectHelpPage(document, versionOf("1.0.0"));
        std::fflush(file);
        return std::string(buffer, size);
    }
    rapidjson::Document empty = parse("{}");
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* file;
    CliDocWriter writer;
};

// ---- texts -------------------------------------------------------------------------------------

TEST(DocWriterTexts, Anchors) {
    const struct {
        const char* text;
        const char* anchor;
    } cases[] = {
        {"#/definitions/volume", "__definitions_volume"},
        {"a/b_0_show", "a_b_0_show"},
        {"plain-name.v2", "plain-name.v2"},
        {"x]]\n== y", "x______y"},
        {"size <value>", "size__value_"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CliDocWriter::toAnchor(c.text), c.anchor) << c.text;
        EXPECT_EQ(CliDocWriter::toAnchor(c.text).size(), std::string(c.text).size());
    }
}

TEST(DocWriterTexts, EscapeChar) {
    EXPECT_EQ(CliDocWriter::escapeChar("no bar", '|'), "no bar");
    EXPECT_EQ(CliDocWriter::escapeChar("a|b||c", '|'), "a\\|b\\|\\|c");
    EXPECT_EQ(CliDocWriter::escapeChar("`x`", '`'), "\\`x\\`");
}

// Server texts cannot open markup: each special character becomes a
// character reference (rendered as the character itself).
TEST(DocWriterTexts, ServerTextsAreInert) {
    const struct {
        const char* text;
        const char* block;
        const char* inlineForm;
    } cases[] = {
        {"Plain words, 3 of them.", "Plain words, 3 of them.", "Plain words, 3 of them."},
        {"größe", "größe", "größe"},
        {"include::/etc/passwd[]", "include&#58;&#58;/etc/passwd&#91;&#93;", "include&#58;&#58;/etc/passwd&#91;&#93;"},
        {"== Title", "&#61;= Title", "== Title"},
        {"-select", "&#45;select", "-select"},
        {"a\n--\nb", "a\n&#45;-\nb", "a\n&#45;-\nb"},
        {"1. first", "1&#46; first", "1. first"},
        {"  * item", "  &#42; item", "  &#42; item"},
        {"{attribute} and *bold* _it_ `mono` ^sup^ ~sub~ #mark#",
         "&#123;attribute&#125; and &#42;bold&#42; &#95;it&#95; &#96;mono&#96; &#94;sup&#94; &#126;sub&#126; "
         "&#35;mark&#35;",
         "&#123;attribute&#125; and &#42;bold&#42; &#95;it&#95; &#96;mono&#96; &#94;sup&#94; &#126;sub&#126; "
         "&#35;mark&#35;"},
        {"<<xref>> a|b c+d pass:[x] $$y$$ \\z &amp;",
         "&#60;&#60;xref&#62;&#62; a&#124;b c&#43;d pass&#58;&#91;x&#93; "
         "&#36;&#36;y&#36;&#36; &#92;z &#38;amp&#59;",
         "&#60;&#60;xref&#62;&#62; a&#124;b c&#43;d pass&#58;&#91;x&#93; &#36;&#36;y&#36;&#36; &#92;z &#38;amp&#59;"},
        {"term:: text", "term&#58;&#58; text", "term&#58;&#58; text"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CliDocWriter::escapeText(c.text), c.block) << c.text;
        EXPECT_EQ(CliDocWriter::escapeInline(c.text), c.inlineForm) << c.text;
    }
}

TEST(DocWriterTexts, VersionNotes) {
    const struct {
        const char* element;
        const char* base;
        const char* notes;
        const char* out;
    } cases[] = {
        {R"({})", "1.0.0", "", "1.0.0"},
        {R"({"version":{}})", "1.0.0", "^[]^", "1.0.0"},
        {R"({"version":{"x-removed":"3"}})", "1.0.0", "^[]^", "1.0.0"},
        {R"({"version":{"x-added":"1.0.0","x-deprecated":"2"}})", "1.0.0", "", "1.0.0"},
        {R"({"version":{"x-added":"0.9","x-deprecated":"2"}})", "1.0.0", "", "1.0.0"},
        {R"({"version":{"x-added":"2.1.0"}})", "1.0.0", "^[Added{sp}in{sp}2.1.0]^", "2.1.0"},
        {R"({"version":{"x-added":"2.1","x-removed":"4"}})", "1.0.0", "^[Added{sp}in{sp}2.1]^", "2.1.0"},
        {R"({"version":{"x-added":"2.1.0","x-deprecated":"3.0"}})", "1.0.0",
         "^[Added{sp}in{sp}2.1.0;{sp}Deprecated{sp}in{sp}3.0]^", "2.1.0"},
        {R"({"version":{"x-added":"2.1.0","x-deprecated":"3.0","x-removed":"4.0"}})", "1.0.0",
         "^[Added{sp}in{sp}2.1.0;{sp}Deprecated{sp}in{sp}3.0;{sp}Will{sp}be{sp}removed{sp}in{sp}4.0]^", "2.1.0"},
        {R"({"version":{"x-deprecated":"3.0"}})", "1.0.0", "^[Deprecated{sp}in{sp}3.0]^", "1.0.0"},
        {R"({"version":{"x-deprecated":"3.0","x-removed":"4.0"}})", "1.0.0",
         "^[Deprecated{sp}in{sp}3.0;{sp}Will{sp}be{sp}removed{sp}in{sp}4.0]^", "1.0.0"},
        {R"({"version":{"x-added":"1.0.0.5"}})", "1.0.0", "^[Added{sp}in{sp}1.0.0.5]^", "1.0.0.5"},
        {R"({"version":{"x-added":"1.0.0"}})", "1.0.0.5", "", "1.0.0.5"},
        {R"({"version":{"x-deprecated":"3 [x]"}})", "1.0.0", "^[Deprecated{sp}in{sp}3{sp}&#91;x&#93;]^", "1.0.0"},
    };
    Walker walker;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        const rapidjson::Document element = parse(c.element);
        ChangelogVersion out = versionOf("9.9.9");
        EXPECT_EQ(walker.writer.formatVersionNotes(element, "the element", versionOf(c.base), out), c.notes);
        EXPECT_EQ(versionToString(out), versionToString(versionOf(c.out)));
    }
}

// An "x-added" that is no version (the server's text, not the command
// line's) is left out with a trace line naming it and the element: the
// notes are those of the element without it.
TEST(DocWriterTexts, VersionNotesThatAreNoVersion) {
    const struct {
        const char* element;
        const char* notes;
    } cases[] = {
        {R"({"version":{"x-added":"3,1"}})", ""},
        {R"({"version":{"x-added":""}})", ""},
        {R"({"version":{"x-added":"3..1"}})", ""},
        {R"({"version":{"x-added":"v3"}})", ""},
        {R"({"version":{"x-added":"3.1.2.3.4"}})", ""},
        {R"({"version":{"x-added":"4294967296"}})", ""},
        {R"({"version":{"x-added":"3,1","x-deprecated":"3.0"}})", "^[Deprecated{sp}in{sp}3.0]^"},
        {R"({"version":{"x-added":"v3","x-deprecated":"3.0","x-removed":"4.0"}})",
         "^[Deprecated{sp}in{sp}3.0;{sp}Will{sp}be{sp}removed{sp}in{sp}4.0]^"},
        {R"({"version":{"x-added":"v3","x-removed":"4.0"}})", "^[]^"},
    };
    Walker walker;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        const rapidjson::Document element = parse(c.element);
        ChangelogVersion out = versionOf("9.9.9");
        TraceCapture trace;
        EXPECT_EQ(walker.writer.formatVersionNotes(element, "the element -x", versionOf("1.0.0"), out), c.notes);
        const std::string traced = trace.finish();
        EXPECT_EQ(versionToString(out), "1.0.0");
        const std::string added = element["version"]["x-added"].GetString();
        EXPECT_NE(traced.find("Leaving out the version note x-added \"" + added +
                              "\" of the element -x: it is no version number"),
                  std::string::npos)
            << traced;
    }
}

// ---- grammar walks ----------------------------------------------------------------------------------

const char* const flagWithValue =
    R"({"type":"flag","name":"-x","hasValue":true,"next":{"type":"argument","name":"<value>"}})";

TEST(DocWriterWalks, UsageShapes) {
    Walker walker;
    const struct {
        std::string node;
        std::string usage;
    } cases[] = {
        {flagWithValue, " -x &#60;value&#62;"},
        {std::string(R"({"type":"optional","node":)") + flagWithValue + "}", " [ -x &#60;value&#62; ]"},
        {R"({"type":"choice","oneOf":[{"type":"keyword","name":"a"},{"type":"keyword","name":"b"},
            {"type":"keyword","name":"c"}]})",
         " { a | b | c }"},
        {R"({"type":"choice","obfuscated":true,"name":"<level>","oneOf":[]})", " &#60;level&#62;"},
        {R"({"type":"array","complex":false,"separator":",","arrayOf":{"type":"argument","name":"<value>"}})",
         " &#60;value&#62;,..."},
        {std::string(R"({"type":"array","complex":true,"arrayOf":)") + flagWithValue + "}",
         " ( -x &#60;value&#62; )..."},
        {R"({"type":"argset","members":[{"type":"keyword","name":"k"},{"type":"filterArgument","name":"<query>"}],
            "next":{"type":"keyword","name":"end"}})",
         " k &#60;query&#62; end"},
        {R"({"type":"plusMinusFlag","name":"size[+|-]","hasValue":false})", " size&#91;&#43;&#124;-&#93;"},
    };
    for (const auto& c : cases) EXPECT_EQ(walker.usage(c.node), c.usage) << c.node;
}

TEST(DocWriterWalks, UsageVersionsFollowTheFlags) {
    Walker walker;
    // The value is measured against its flag; what follows the value against
    // the action again.
    EXPECT_EQ(walker.usage(R"({"type":"flag","name":"-a","hasValue":true,"version":{"x-added":"2.0.0"},
        "next":{"type":"argument","name":"v","version":{"x-added":"2.0.0"},
        "next":{"type":"flag","name":"-b","hasValue":false,"version":{"x-added":"2.0.0"}}}})"),
              " -a^[Added{sp}in{sp}2.0.0]^ v -b^[Added{sp}in{sp}2.0.0]^");
    // Under an action added in 2.0.0 nothing of 2.0.0 is news.
    EXPECT_EQ(walker.usage(R"({"type":"keyword","name":"k","version":{"x-added":"2.0.0"}})", {versionOf("2.0")}), " k");
    // Each argset member has its own copy of the stack.
    EXPECT_EQ(walker.usage(R"({"type":"argset","members":[
        {"type":"flag","name":"-a","hasValue":true,"version":{"x-added":"3.0"},"next":{"type":"argument","name":"v"}},
        {"type":"keyword","name":"k","version":{"x-added":"2.0"}}]})"),
              " -a^[Added{sp}in{sp}3.0]^ v k^[Added{sp}in{sp}2.0]^");
}

TEST(DocWriterWalks, QualifierEntries) {
    Walker walker;
    const std::string help = walker.help(R"({"type":"argset","members":[
        {"type":"optional","node":{"type":"flag","name":"-a","description":"Alpha","hasValue":true,
            "next":{"type":"optional","node":{"type":"flag","name":"-b","description":"Beta","hasValue":false}}}},
        {"type":"flag","name":"-quiet","hasValue":true,"next":{"type":"argument","name":"<v>"}},
        {"type":"choice","helpHidden":true,"oneOf":[{"type":"flag","name":"-hidden","description":"H"}]},
        {"type":"choice","oneOf":[{"type":"flag","name":"-shown","description":"S","version":{"x-added":"2.0"}}]},
        {"type":"array","complex":true,"arrayOf":{"type":"flag","name":"-each","description":"E *x*"}},
        {"type":"array","complex":false,"separator":",","arrayOf":{"type":"flag","name":"-never","description":"N"}},
        {"type":"plusMinusFlag","name":"size[+|-]","description":"Sort by size","hasValue":false}]})");
    EXPECT_EQ(help,
              "&#45;a::\n+\n--\nAlpha +\nBeta\n--\n\n"
              "&#45;b::\n+\n--\nBeta\n--\n\n"
              "&#45;shown^[Added{sp}in{sp}2.0]^::\n+\n--\nS\n--\n\n"
              "&#45;each::\n+\n--\nE &#42;x&#42;\n--\n\n"
              "size&#91;&#43;&#124;-&#93;::\n+\n--\nSort by size\n--\n\n");
}

TEST(DocWriterWalks, UnknownNodes) {
    Walker walker;
    try {
        walker.usage(R"({"type":"mystery"})");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "collectUsage: Failed to handle \"mystery\"");
    }
    try {
        walker.help(R"({"type":"keyword","name":"k","next":{"type":"mystery"}})");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "collectHelpPage: Failed to handle \"mystery\"");
    }
    EXPECT_THROW(walker.usage(R"({"type":"flag"})"), MemberMissingExceptionImpl);
    EXPECT_THROW(walker.usage(R"({"type":"optional","node":{"type":"flag","name":"-x","hasValue":"yes"}})"),
                 WrongTypeExceptionImpl);
    EXPECT_THROW(walker.usage(R"({"type":"argset","members":{}})"), WrongTypeExceptionImpl);
}

// ---- the document -------------------------------------------------------------------------------------

const char* const descriptionDocument = R"({
  "Storage": {"description": "Volumes and hosts", "objects": {
    "volume": {"name": "volume", "actions": {
      "show": {"name": "show",
               "syntax": {"type": "optional", "node": {"type": "flag", "name": "-select", "description": "Fields",
                                                        "hasValue": true, "next": {"type": "argument", "name": "<fields>"}}},
               "objectDef": {"type": "object", "id": "#/definitions/volume", "description": "A volume",
                             "properties": {
                               "name": {"type": "string", "description": "The name"},
                               "size": {"type": "integer", "version": {"x-added": "2.0.0"}},
                               "host": {"type": "reference", "ref": "#/definitions/host", "description": "Owner"},
                               "tags": {"type": "array", "arrayOf": {"type": "object", "properties": {
                                 "key": {"type": "string"}}}}}},
               "capabilities": {"a|b": {"filter": true, "search": false, "sort": true},
                                "name": {"filter": true, "search": true, "sort": false}}},
      "create": {"name": "create", "description": "Creates a volume", "version": {"x-added": "1.5"},
                 "syntax": {"type": "flag", "name": "-name", "description": "Name", "hasValue": true,
                            "next": {"type": "argument", "name": "<value>", "version": {"x-added": "1.5"}}}}}}}},
  "Other": {"objects": {
    "a/b": {"name": "a/b", "actions": {
      "download": {"name": "download", "description": "", "syntax": {"type": "argument", "name": "<file>"}}}}}}
})";

// Worked out by hand from the document rules.
const char* const expectedDocument =
    "== Storage\n"
    "Volumes and hosts\n"
    "\n[[__definitions_volume]]\n"
    "=== volume\n"
    "A volume\n"
    "\n[none]\n.Attributes\n* {empty}\n"
    "name::\n+\n--\nThe name\n--\n\n"
    "size^[Added{sp}in{sp}2.0.0]^::\n{empty}\n\n"
    "host::\n+\n--\nOwner\n--\n\n"
    "tags::\n+\n--\nSee <<__definitions_volume_tags,tags>> for more details\n--\n\n"
    "\n[[__definitions_volume_tags]]\n\n[none]\n.Attributes of tags\n* {empty}\n"
    "key::\n{empty}\n\n"
    "\n[[volume_0_show]]\n==== show\n"
    "\n[caption=\"\" options=\"header\", cols=\".^~a,.^10a,.^10a,.^10a\"]\n.Property capabilities\n|===\n"
    "|Attribute|Select|Sort|Search\n"
    "|**a&#124;b**\n^|X\n^|X\n^|\n"
    "|**name**\n^|X\n^|\n^|X\n"
    "|===\n"
    "\n\n===== Format\n`volume [ -select &#60;fields&#62; ]`\n\n[none]\n.Action qualifiers\n* {empty}\n"
    "&#45;select::\n+\n--\nFields\n--\n\n"
    "\n[[volume_1_create]]\n==== create^[Added{sp}in{sp}1.5]^\n"
    "Creates a volume\n"
    "\n\n===== Format\n`volume -name &#60;value&#62;`\n\n[none]\n.Action qualifiers\n* {empty}\n"
    "&#45;name::\n+\n--\nName\n--\n\n"
    "== Other\n"
    "\n=== a/b\n"
    "\n[[a_b_0_download]]\n==== download\n"
    "\n\n===== Format\n`a/b &#60;file&#62;`\n\n[none]\n.Action qualifiers\n* {empty}\n";

TEST(DocWriterDocument, WholeDocument) {
    EXPECT_EQ(written(descriptionDocument), expectedDocument);
    EXPECT_EQ(written("{}"), "");
}

// Notes that are no version, on an attribute, an action and a value: the
// document is the one without them, and a trace line names each.
TEST(DocWriterDocument, VersionNotesThatAreNoVersionAreLeftOut) {
    std::string expected = expectedDocument;
    for (const std::string note : {"size^[Added{sp}in{sp}2.0.0]^::", "create^[Added{sp}in{sp}1.5]^"}) {
        const std::size_t at = expected.find(note);
        ASSERT_NE(at, std::string::npos) << note;
        expected.erase(expected.find('^', at), note.find("]^") + 2 - note.find('^'));
    }
    for (const std::string text : {"3,1", "", "3..1", "v3", "3.1.2.3.4", "4294967296"}) {
        SCOPED_TRACE("\"" + text + "\"");
        std::string document = descriptionDocument;
        for (const std::string note : {R"("x-added": "2.0.0")", R"("x-added": "1.5")"}) {
            for (std::size_t at = document.find(note); at != std::string::npos; at = document.find(note, at + 1))
                document.replace(at, note.size(), R"("x-added": ")" + text + "\"");
        }
        TraceCapture trace;
        EXPECT_EQ(written(document), expected);
        const std::string traced = trace.finish();
        for (const std::string where :
             {"the attribute size of volume", "the action volume create", "<value> in volume create"}) {
            EXPECT_NE(traced.find("Leaving out the version note x-added \"" + text + "\" of " + where +
                                  ": it is no version number"),
                      std::string::npos)
                << where << "\n"
                << traced;
        }
    }
}

TEST(DocWriterDocument, AttributeShapes) {
    // Polymorphic definitions list their types and queue each; arrays of
    // references are references (to what the document does not describe
    // here: a plain value); one nested definition reached twice is written
    // twice.
    const std::string page = written(R"({"C": {"objects": {"o": {"name": "o", "actions": {
      "show": {"name": "show", "syntax": {"type": "keyword", "name": "show"},
               "objectDef": {"type": "object", "id": "#/definitions/o", "polymorphic": true, "description": "Poly",
                             "descendants": [
                               {"id": "#/definitions/disk", "properties": {"d": {"type": "string"}}},
                               {"id": "net", "version": {"x-added": "3.0"},
                                "properties": {"refs": {"type": "array", "arrayOf": {"type": "reference",
                                                                                     "ref": "#/definitions/x"}},
                                               "p": {"type": "object", "properties": {}},
                                               "q": {"type": "object", "properties": {}}}}]}}}}}}})");
    const std::string expected =
        "== C\n"
        "\n[[__definitions_o]]\n=== o\nPoly\n\n[none]\n.Attributes\n* {empty}\n"
        "+\n--\nPoly\n"
        "May be one of the following types:\n"
        "* <<__definitions_o_0,disk>>\n"
        "* <<__definitions_o_1,net^[Added{sp}in{sp}3.0]^>>\n"
        "--\n\n"
        "\n[[__definitions_o_0]]\n\n[none]\n.Attributes of disk\n* {empty}\nd::\n{empty}\n\n"
        "\n[[__definitions_o_1]]\n\n[none]\n.Attributes of net^[Added{sp}in{sp}3.0]^\n* {empty}\n"
        "refs::\n{empty}\n\n"
        "p::\n+\n--\nSee <<__definitions_o_1_p,p>> for more details\n--\n\n"
        "q::\n+\n--\nSee <<__definitions_o_1_q,q>> for more details\n--\n\n"
        "\n[[__definitions_o_1_p]]\n\n[none]\n.Attributes of p\n* {empty}\n"
        "\n[[__definitions_o_1_q]]\n\n[none]\n.Attributes of q\n* {empty}\n"
        "\n[[o_0_show]]\n==== show\n"
        "\n\n===== Format\n`o show`\n\n[none]\n.Action qualifiers\n* {empty}\n";
    EXPECT_EQ(page, expected);
}

// A definition the description met before is a reference to it: the link
// goes to where the page describes it, also when the reference comes first
// on the page; a reference to what the page does not describe links to the
// page of the object whose record it is, further down too, and one to what
// the document describes nowhere is a plain value, with no link.
TEST(DocWriterDocument, AReferenceLinksToWhereThePageDescribesItsDefinition) {
    const std::string page = written(R"({"C": {"objects": {"o": {"name": "o", "actions": {
      "show": {"name": "show", "syntax": {"type": "keyword", "name": "show"},
               "objectDef": {"type": "object", "id": "#/definitions/o", "properties": {
                 "first": {"type": "reference", "ref": "#/definitions/w"},
                 "holder": {"type": "object", "id": "#/definitions/h", "properties": {
                   "w": {"type": "object", "id": "#/definitions/w", "properties": {"leaf": {"type": "string"}}},
                   "again": {"type": "array", "arrayOf": {"type": "reference", "ref": "#/definitions/w"}}}},
                 "self": {"type": "reference", "ref": "#/definitions/o"},
                 "other": {"type": "reference", "ref": "#/definitions/elsewhere"},
                 "nowhere": {"type": "reference", "ref": "#/definitions/nowhere", "description": "Gone"},
                 "device": {"type": "object", "id": "#/definitions/device", "polymorphic": true, "descendants": [
                   {"type": "reference", "ref": "#/definitions/w"}]}}}}}},
      "e": {"name": "e", "actions": {
        "show": {"name": "show", "syntax": {"type": "keyword", "name": "show"},
                 "objectDef": {"type": "object", "id": "#/definitions/elsewhere", "properties": {}}}}}}}})");
    for (const char* link : {"first::\n+\n--\nSee <<__definitions_o_w>> for more details\n",
                             "again::\n+\n--\nSee <<__definitions_o_w>> for more details\n",
                             "self::\n+\n--\nSee <<__definitions_o>> for more details\n",
                             "other::\n+\n--\nSee <<__definitions_elsewhere>> for more details\n",
                             "\n[[__definitions_elsewhere]]\n=== e\n", "nowhere::\n+\n--\nGone\n--\n\n",
                             "May be one of the following types:\n* <<__definitions_o_w,w>>\n",
                             "\n[[__definitions_o_w]]\n\n[none]\n.Attributes of w\n"}) {
        EXPECT_NE(page.find(link), std::string::npos) << link << "\n" << page;
    }
    EXPECT_EQ(page.find("__definitions_w"), std::string::npos) << page;
    EXPECT_EQ(page.find("__definitions_nowhere"), std::string::npos) << page;
}

// The anchors a page sets, each checked to be short and set once.
std::set<std::string> shortAnchorsSetOnce(const std::string& page) {
    std::set<std::string> anchors;
    for (std::size_t at = page.find("[["); at != std::string::npos; at = page.find("[[", at + 2)) {
        const std::string anchor = page.substr(at + 2, page.find("]]", at) - at - 2);
        EXPECT_LE(anchor.size(), 32u) << anchor;
        EXPECT_TRUE(anchors.insert(anchor).second) << anchor;
    }
    return anchors;
}

// A named definition is anchored by its name under the page's anchor, not
// by the members that lead to it: a chain of definitions gives anchors of
// one name each, and the page grows with the chain's length alone. Names
// that read alike as anchors stay apart.
TEST(DocWriterDocument, NamedDefinitionsAreAnchoredByTheirNames) {
    const int length = 300;
    std::string chain = R"({"type": "string"})";
    for (int i = length - 1; i >= 0; --i) {
        chain = R"({"type": "object", "id": "#/definitions/c)" + std::to_string(i) +
                R"(", "properties": {"n": {"type": "string"}, "next": )" + chain + "}}";
    }
    const std::string page = written(R"({"C": {"objects": {"o": {"name": "o", "actions": {
      "show": {"name": "show", "syntax": {"type": "keyword", "name": "show"},
               "objectDef": {"type": "object", "id": "#/definitions/o", "properties": {
                 "c": )" + chain + R"(,
                 "a_b": {"type": "object", "properties": {"x": {"type": "string"}}},
                 "a": {"type": "object", "properties": {"b": {"type": "object", "properties": {}}}},
                 "inline": {"type": "object", "id": "#/definitions/o/inline", "properties": {
                   "deep": {"type": "object", "properties": {}}}}}}}}}}}})");
    for (const std::string& shown :
         {std::string("c::\n+\n--\nSee <<__definitions_o_c0,c>> for more details\n"),
          std::string("\n[[__definitions_o_c0]]\n\n[none]\n.Attributes of c\n"),
          "next::\n+\n--\nSee <<__definitions_o_c" + std::to_string(length - 1) + ",next>> for more details\n",
          "\n[[__definitions_o_c" + std::to_string(length - 1) + "]]\n",
          std::string("\n[[__definitions_o_a_b]]\n\n[none]\n.Attributes of a&#95;b\n"),
          std::string("\n[[__definitions_o_a_b_2]]\n\n[none]\n.Attributes of b\n"),
          std::string("\n[[__definitions_o_inline_deep]]\n")}) {
        EXPECT_NE(page.find(shown), std::string::npos) << shown;
    }
    const std::set<std::string> anchors = shortAnchorsSetOnce(page);
    EXPECT_EQ(anchors.size(), static_cast<std::size_t>(length) + 7);
}

// A name may hold "/" (its reference writes "~1"): such a definition is
// anchored by its name as any other, so a chain of them gives anchors of one
// name each; an object of a member, whose "id" goes on from its owner's, is
// anchored by the member under its owner. Anchors that read alike stay apart.
TEST(DocWriterDocument, NamesHoldingASlashAreAnchoredByTheirNamesToo) {
    const int length = 300;
    std::string chain = R"({"type": "string"})";
    for (int i = length - 1; i >= 0; --i) {
        const std::string id = "#/definitions/d/" + std::to_string(i);
        chain = R"({"type": "object", "id": ")" + id + R"(", "properties": {"inner": {"type": "object", "id": ")" + id +
                R"(/inner", "properties": {"x": {"type": "string"}}}, "next": )" + chain + "}}";
    }
    const std::string page = written(R"({"C": {"objects": {"o": {"name": "o", "actions": {
      "show": {"name": "show", "syntax": {"type": "keyword", "name": "show"},
               "objectDef": {"type": "object", "id": "#/definitions/o", "properties": {
                 "c": )" + chain + R"(,
                 "alike": {"type": "object", "id": "#/definitions/d_1", "properties": {}}}}}}}}}})");
    for (const std::string& shown :
         {std::string("c::\n+\n--\nSee <<__definitions_o_d_0,c>> for more details\n"),
          std::string("\n[[__definitions_o_d_0]]\n\n[none]\n.Attributes of c\n"),
          std::string("\n[[__definitions_o_d_0_inner]]\n\n[none]\n.Attributes of inner\n"),
          "next::\n+\n--\nSee <<__definitions_o_d_" + std::to_string(length - 1) + ",next>> for more details\n",
          // "alike" is met first, breadth first: the link "d/1" reads alike.
          std::string("alike::\n+\n--\nSee <<__definitions_o_d_1,alike>> for more details\n"),
          std::string("next::\n+\n--\nSee <<__definitions_o_d_1_2,next>> for more details\n")}) {
        EXPECT_NE(page.find(shown), std::string::npos) << shown;
    }
    const std::set<std::string> anchors = shortAnchorsSetOnce(page);
    // The page, each link of the chain and its member's object, "alike" and show.
    EXPECT_EQ(anchors.size(), 2 * static_cast<std::size_t>(length) + 3);
}

// A name may hold "/": the definition "a/b" and the member "b" of "a" have
// one path, "#/definitions/a/b", and so have the members "r" below both. The
// model names the definition each lies in where its path cannot tell it
// ("definition"): the two are described apart, whichever the page meets
// first, each link lands on its own section, "a/b" is anchored by its name
// also where it is met as a member of "a", and every anchor is set once.
TEST(DocWriterDocument, ADefinitionWhoseNameHoldsASlashIsToldFromTheMemberItReadsAs) {
    const std::string named = R"({"type": "object", "id": "#/definitions/a/b", "definition": "#/definitions/a/b",
        "properties": {"q": {"type": "string"}, "r": {"type": "object", "id": "#/definitions/a/b/r",
          "definition": "#/definitions/a/b", "properties": {"s2": {"type": "string"}}}}})";
    const std::string namedAgain = R"({"type": "reference", "ref": "#/definitions/a/b",
        "definition": "#/definitions/a/b"})";
    const std::string a = R"({"type": "object", "id": "#/definitions/a", "properties": {
        "b": {"type": "object", "id": "#/definitions/a/b", "properties": {"p": {"type": "string"},
          "r": {"type": "object", "id": "#/definitions/a/b/r", "properties": {"s1": {"type": "string"}}}}},
        "c": )";
    for (const bool memberFirst : {true, false}) {
        SCOPED_TRACE(memberFirst ? "a's member first" : "a/b first");
        // Met first, a definition is described; met again, it is referred to.
        const std::string members = memberFirst ? R"("x": )" + a + named + R"(}}, "z": )" + namedAgain
                                                : R"("z": )" + named + R"(, "x": )" + a + namedAgain + "}}";
        const std::string page = written(R"({"C": {"objects": {"o": {"name": "o", "actions": {
          "show": {"name": "show", "syntax": {"type": "keyword", "name": "show"},
                   "objectDef": {"type": "object", "id": "#/definitions/o", "properties": {)" +
                                         members + R"(,
                     "w": {"type": "reference", "ref": "#/definitions/a/b"},
                     "v": {"type": "reference", "ref": "#/definitions/a/b/r", "definition": "#/definitions/a/b"},
                     "u": {"type": "reference", "ref": "#/definitions/a/b/r"}}}}}}}}})");
        const std::string x = sectionAt(page, linkIn(page, "x"));
        ASSERT_NE(x.find("\nb::\n"), std::string::npos) << page;
        const std::string member = sectionAt(page, linkIn(x, "b"));
        const std::string definition = sectionAt(page, linkIn(page, "z"));
        // The member "b" of "a" and the definition "a/b", each in its section.
        EXPECT_NE(member.find("\np::\n"), std::string::npos) << page;
        EXPECT_NE(definition.find("\nq::\n"), std::string::npos) << page;
        EXPECT_EQ(sectionAt(page, linkIn(x, "c")), definition) << page;
        EXPECT_EQ(sectionAt(page, linkIn(page, "w")), member) << page;
        EXPECT_NE(sectionAt(page, linkIn(definition, "r")).find("\ns2::\n"), std::string::npos) << page;
        EXPECT_NE(sectionAt(page, linkIn(member, "r")).find("\ns1::\n"), std::string::npos) << page;
        EXPECT_EQ(sectionAt(page, linkIn(page, "v")), sectionAt(page, linkIn(definition, "r"))) << page;
        EXPECT_EQ(sectionAt(page, linkIn(page, "u")), sectionAt(page, linkIn(member, "r"))) << page;
        // "a/b" by its name under the page's anchor, wherever it is met.
        EXPECT_EQ(linkIn(page, "z").rfind("__definitions_o_a_b", 0), 0u) << page;
        EXPECT_EQ(linkIn(x, "c").rfind("__definitions_o_a_b", 0), 0u) << page;
        // Every link lands on an anchor of the page, each set once.
        const std::set<std::string> anchors = shortAnchorsSetOnce(page);
        for (const std::string& target : linkTargets(page)) EXPECT_EQ(anchors.count(target), 1u) << target;
        // The page, "a", the two sections of each path, and show.
        EXPECT_EQ(anchors.size(), 7u) << page;
    }
}

// The document is one file: each anchor is set once in it, whatever pages
// set anchors that read alike. The page of the definition "a/b" keeps its
// name, the member "b" of "a" on another page takes the next; objects whose
// names read alike as anchors keep their actions apart; an object whose
// record another object's page describes first describes it too, under
// anchors of its own; the kinds of a polymorphic member stay apart from a
// member named like one of them.
TEST(DocWriterDocument, EveryAnchorIsSetOnceInTheWholeDocument) {
    const std::string show = R"("show": {"name": "show", "syntax": {"type": "keyword", "name": "show"}, "objectDef": )";
    const std::string create = R"("create": {"name": "create", "syntax": {"type": "keyword", "name": "create"}})";
    const std::string a = R"({"type": "object", "id": "#/definitions/a", "properties": {
        "b": {"type": "object", "id": "#/definitions/a/b", "properties": {"p": {"type": "string"}}},
        "device": {"type": "object", "id": "#/definitions/device", "polymorphic": true, "descendants": [
          {"type": "object", "id": "#/definitions/disk", "properties": {"blocks": {"type": "integer"}}}]},
        "device_0": {"type": "object", "properties": {"d": {"type": "string"}}}}})";
    const std::string document = written(R"({"C": {"objects": {
      "/a": {"name": "/a", "actions": {)" +
                                         show + a + R"(}}},
      "/ab": {"name": "/ab", "actions": {)" +
                                         show + R"({"type": "object", "id": "#/definitions/a/b",
        "definition": "#/definitions/a/b", "properties": {"q": {"type": "string"}}}}}},
      "/x_y": {"name": "/x_y", "actions": {)" +
                                         create + R"(}},
      "/x/y": {"name": "/x/y", "actions": {)" +
                                         create + R"(}},
      "/again": {"name": "/again", "description": "Again", "actions": {)" +
                                         show + a + R"(}}}}}})");
    EXPECT_EQ(test::anchorFaults(document), std::vector<std::string>{}) << document;
    for (const char* shown :
         {"\n[[__definitions_a]]\n=== /a\n", "\n[[__definitions_a_b]]\n=== /ab\n",
          "b::\n+\n--\nSee <<__definitions_a_b_2,b>> for more details\n",
          "\n[[__definitions_a_b_2]]\n\n[none]\n.Attributes of b\n* {empty}\np::\n",
          "* <<__definitions_a_device_0,disk>>\n",
          "device&#95;0::\n+\n--\nSee <<__definitions_a_device_0_2,device&#95;0>> for more details\n",
          "\n[[_x_y_0_create]]\n", "\n[[_x_y_0_create_2]]\n",
          "\n[[__definitions_a_2]]\n=== /again\nAgain\n\n[none]\n.Attributes\n* {empty}\n"
          "b::\n+\n--\nSee <<__definitions_a_2_b,b>> for more details\n",
          "* <<__definitions_a_2_device_0,disk>>\n"}) {
        EXPECT_NE(document.find(shown), std::string::npos) << shown << "\n" << document;
    }
}

// Each page whose show prints a record describes it as that show prints it
// (a listing's query fields with their types and values, which a show of
// one record by id has not), the first under the record's anchors, the
// others under their own; a link to the record from elsewhere leads to the
// first. A record one page prints is described as before.
TEST(DocWriterDocument, EveryPageThatPrintsARecordDescribesItAsItsShowDoes) {
    const std::string show = R"("show": {"name": "show", "syntax": {"type": "keyword", "name": "show"}, "objectDef": )";
    const auto thing = [](const std::string& state) {
        return R"({"type": "object", "id": "#/definitions/thing", "properties": {
            "state": {"type": "string", "description": ")" +
               state + R"("},
            "spec": {"type": "object", "properties": {"size": {"type": "integer"}}},
            "parent": {"type": "reference", "ref": "#/definitions/thing"}}})";
    };
    const std::string document = written(R"({"C": {"objects": {
      "/a": {"name": "/a", "actions": {)" +
                                         show + thing("Whether it runs") + R"(}}},
      "/b": {"name": "/b", "actions": {)" +
                                         show + thing("Type: enumerated value (down, up). Whether it runs") + R"(}}},
      "/c": {"name": "/c", "actions": {)" +
                                         show +
                                         R"({"type": "object", "id": "#/definitions/c", "properties": {
        "thing": {"type": "reference", "ref": "#/definitions/thing"}}}}}}}}})");
    EXPECT_EQ(test::documentFaults(document), std::vector<std::string>{}) << document;
    const std::string first = sectionAt(document, "__definitions_thing");
    const std::string second = sectionAt(document, "__definitions_thing_2");
    EXPECT_NE(first.find("=== /a\n"), std::string::npos) << document;
    EXPECT_NE(second.find("=== /b\n"), std::string::npos) << document;
    EXPECT_NE(first.find("state::\n+\n--\nWhether it runs\n--\n"), std::string::npos) << first;
    EXPECT_NE(second.find("state::\n+\n--\nType&#58; enumerated value (down, up). Whether it runs\n--\n"),
              std::string::npos)
        << second;
    // Each page's links land on its own descriptions.
    EXPECT_EQ(linkIn(first, "spec"), "__definitions_thing_spec");
    EXPECT_EQ(linkIn(first, "parent"), "__definitions_thing");
    EXPECT_EQ(linkIn(second, "spec"), "__definitions_thing_2_spec");
    EXPECT_EQ(linkIn(second, "parent"), "__definitions_thing_2");
    EXPECT_NE(sectionAt(document, "__definitions_thing_2_spec").find("\nsize::\n"), std::string::npos) << document;
    // From elsewhere, to the first.
    EXPECT_EQ(linkIn(sectionAt(document, "__definitions_c"), "thing"), "__definitions_thing");
}

// An object documented in another category (the description document says
// which) is listed in this one, under its title, with its description and a
// link to its page, also to a page further down; an object without a show
// takes an anchor before its title only when another category links to it.
TEST(DocWriterDocument, AnObjectDocumentedInAnotherCategoryIsListedWithALink) {
    const std::string create = R"("actions": {"create": {"name": "create", "syntax": {"type": "keyword",
        "name": "create"}}}})";
    const std::string document = written(R"({
      "Hosts": {"description": "Hosts", "objects": {
        "/link": {"name": "/link", "description": "Links", )" +
                                         create + R"(,
        "/nic": {"name": "/nic", "actions": {"show": {"name": "show", "syntax": {"type": "keyword", "name": "show"},
          "objectDef": {"type": "object", "id": "#/definitions/nic", "properties": {"mac": {"type": "string"}}}}}}}},
      "Network": {"description": "Networks", "objects": {
        "/link": {"name": "/link", "documentedIn": "Hosts", "description": "Links"},
        "/nic": {"name": "/nic", "documentedIn": "Hosts"},
        "/later": {"name": "/later", "documentedIn": "Later"}}},
      "Later": {"objects": {
        "/later": {"name": "/later", )" + create +
                                         R"(,
        "/quiet": {"name": "/quiet", )" + create +
                                         R"(}}})");
    EXPECT_EQ(test::documentFaults(document), std::vector<std::string>{}) << document;
    for (const char* shown : {"== Hosts\nHosts\n\n[[_link]]\n=== /link\nLinks\n\n[[_link_0_create]]\n",
                              "\n[[__definitions_nic]]\n=== /nic\n",
                              "== Network\nNetworks\n\n=== /link\nLinks\n\nSee <<_link>> in Hosts for more details\n"
                              "\n=== /nic\n\nSee <<__definitions_nic>> in Hosts for more details\n"
                              "\n=== /later\n\nSee <<_later>> in Later for more details\n\n== Later\n",
                              "\n[[_later]]\n=== /later\n", "* {empty}\n\n=== /quiet\n"}) {
        EXPECT_NE(document.find(shown), std::string::npos) << shown << "\n" << document;
    }
}

// AsciiDoc reads a section title only after a blank line: one right after a
// paragraph or a list item is text of that block. Each title the writer
// writes stands after one, also where no anchor line comes before it; where
// one was there, nothing is added.
TEST(DocWriterDocument, EverySectionTitleStandsAfterABlankLine) {
    const std::string download = R"({"name": "/f", "actions": {"download": {"name": "download",
        "syntax": {"type": "argument", "name": "<file>"}}}})";
    const std::string show = R"({"name": "/o", "actions": {"show": {"name": "show",
        "syntax": {"type": "keyword", "name": "show"},
        "objectDef": {"type": "object", "id": "#/definitions/o", "properties": {}}}}})";
    const std::string helped = R"({"name": "/h", "actions": {"create": {"name": "create",
        "syntax": {"type": "flag", "name": "-name", "description": "Name", "hasValue": true,
                   "next": {"type": "argument", "name": "<value>"}}}}})";
    struct Case {
        const char* name;
        std::string root;
        std::string shown;
    };
    const Case cases[] = {
        {"an object without a show after its category's description",
         R"({"C": {"description": "Files", "objects": {"/f": )" + download + "}}}", "== C\nFiles\n\n=== /f\n"},
        {"an object without a show after its category's title", R"({"C": {"objects": {"/f": )" + download + "}}}",
         "== C\n\n=== /f\n"},
        {"a category after an action without qualifier help",
         R"({"C": {"objects": {"/f": )" + download + R"(}}, "D": {"objects": {"/o": )" + show + "}}}",
         "* {empty}\n\n== D\n\n[[__definitions_o]]\n=== /o\n"},
        {"an object with a show after its category's description, as before",
         R"({"C": {"description": "Things", "objects": {"/o": )" + show + "}}}",
         "== C\nThings\n\n[[__definitions_o]]\n=== /o\n"},
        {"a category after qualifier help, as before",
         R"({"C": {"objects": {"/h": )" + helped + R"(}}, "D": {"description": "More", "objects": {"/o": )" + show +
             "}}}",
         "&#45;name::\n+\n--\nName\n--\n\n== D\nMore\n\n[[__definitions_o]]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string document = written(c.root);
        EXPECT_NE(document.find(c.shown), std::string::npos) << document;
        EXPECT_EQ(test::documentFaults(document), std::vector<std::string>{}) << document;
    }
}

// A value that names an object of another kind by "x-ref" links to the page
// of that kind's records: "<kind>_instance" (whose objects name lookups find)
// before "<kind>"; a kind the document has no page of is a plain value.
TEST(DocWriterDocument, AValueNamingAnotherKindLinksToThatKindsRecords) {
    const std::string show = R"("show": {"name": "show", "syntax": {"type": "keyword", "name": "show"}, "objectDef": )";
    const std::string document = written(R"({"C": {"objects": {
      "/o": {"name": "/o", "actions": {)" +
                                         show + R"({"type": "object", "id": "#/definitions/o", "properties": {
        "vol_id": {"type": "reference", "ref": "#/definitions/o/vol_id", "x-ref": "vol"},
        "host_ids": {"type": "array", "arrayOf": {"type": "reference", "ref": "#/definitions/o/host_ids/items",
                                                   "x-ref": "host"}},
        "gone_id": {"type": "reference", "ref": "#/definitions/o/gone_id", "x-ref": "gone", "description": "Gone"},
        "self_id": {"type": "reference", "ref": "#/definitions/o", "x-ref": "none"}}}}}},
      "/vol": {"name": "/vol", "actions": {)" +
                                         show + R"({"type": "object", "id": "#/definitions/vol",
        "properties": {}}}}},
      "/vol/instance": {"name": "/vol/instance", "actions": {)" +
                                         show + R"({"type": "object",
        "id": "#/definitions/vol_instance", "properties": {}}}}},
      "/host": {"name": "/host", "actions": {)" +
                                         show + R"({"type": "object", "id": "#/definitions/host",
        "properties": {}}}}}}}})");
    for (const char* shown : {"vol&#95;id::\n+\n--\nSee <<__definitions_vol_instance>> for more details\n--\n",
                              "host&#95;ids::\n+\n--\nSee <<__definitions_host>> for more details\n--\n",
                              "gone&#95;id::\n+\n--\nGone\n--\n\n", "self&#95;id::\n{empty}\n\n"}) {
        EXPECT_NE(document.find(shown), std::string::npos) << shown << "\n" << document;
    }
    EXPECT_EQ(test::anchorFaults(document), std::vector<std::string>{}) << document;
}

// A polymorphic definition met again on a page lists its kinds again, each
// linked to where the page describes it: the definition itself has no
// section of its own to link to.
TEST(DocWriterDocument, APolymorphicDefinitionMetAgainListsItsKinds) {
    const std::string document = written(R"({"C": {"objects": {"/o": {"name": "/o", "actions": {
      "show": {"name": "show", "syntax": {"type": "keyword", "name": "show"},
               "objectDef": {"type": "object", "id": "#/definitions/o", "properties": {
                 "w": {"type": "object", "id": "#/definitions/w", "properties": {}},
                 "first": {"type": "object", "id": "#/definitions/device", "polymorphic": true, "descendants": [
                   {"type": "object", "id": "#/definitions/disk", "properties": {"blocks": {"type": "integer"}}},
                   {"type": "reference", "ref": "#/definitions/w"}]},
                 "second": {"type": "array", "description": "More",
                            "arrayOf": {"type": "reference", "ref": "#/definitions/device"}}}}}}}}}})");
    const std::string kinds =
        "May be one of the following types:\n* <<__definitions_o_device_0,disk>>\n* <<__definitions_o_w,w>>\n--\n";
    for (const std::string& shown : {"first::\n+\n--\n" + kinds, "second::\n+\n--\nMore\n" + kinds}) {
        EXPECT_NE(document.find(shown), std::string::npos) << shown << "\n" << document;
    }
    EXPECT_EQ(test::anchorFaults(document), std::vector<std::string>{}) << document;
}

// Names and descriptions of the schema that hold terminal controls or
// directional overrides reach the document escaped: a pager or `cat` that
// shows it later runs none of them. Line feeds stay.
TEST(DocWriterDocument, ControlsOfTheSchemaAreShownEscaped) {
    const std::string page = written(R"({"C\u001b[2J": {"description": "Clear\u001b]0;title\u0007\nnext", "objects": {
      "o": {"name": "o", "actions": {
        "show": {"name": "show", "syntax": {"type": "keyword", "name": "show"},
                 "objectDef": {"type": "object", "id": "#/definitions/o", "description": "Od\u202egnp.exe",
                               "properties": {"n\u009b31m": {"type": "string", "description": "x\u2066y\u2069"}}}}}}}}})");
    for (const char* raw : {"\x1b", "\x07", "\xC2\x9B", "\xE2\x80\xAE", "\xE2\x81\xA6"})
        EXPECT_EQ(page.find(raw), std::string::npos) << page;
    for (const char* shown : {"== C\\u001B&#91;2J\n", "Clear\\u001B&#93;0&#59;title\\u0007\nnext\n",
                              "Od\\u202Egnp.exe\n", "n\\u009B31m::", "x\\u2066y\\u2069"})
        EXPECT_NE(page.find(shown), std::string::npos) << shown << "\n" << page;
}

TEST(DocWriterDocument, Failures) {
    // A show action without the definition's id, a non-polymorphic one without properties.
    EXPECT_THROW(written(R"({"C": {"objects": {"o": {"actions": {"show": {"name": "show", "syntax": {"type": "keyword",
        "name": "s"}, "objectDef": {"type": "object", "properties": {}}}}}}}})"),
                 MemberMissingExceptionImpl);
    EXPECT_THROW(written(R"({"C": {"objects": {"o": {"actions": {"show": {"name": "show", "syntax": {"type": "keyword",
        "name": "s"}, "objectDef": {"type": "object", "id": "#/definitions/o"}}}}}}})"),
                 MemberMissingExceptionImpl);
    EXPECT_THROW(written(R"({"C": {}})"), MemberMissingExceptionImpl);
    EXPECT_THROW(written(R"({"C": {"objects": {"o": {"actions": {"x": {"name": "x", "syntax": {"type": "keyword",
        "name": "s"}, "capabilities": {"f": {"filter": 1}}}}}}}})"),
                 WrongTypeExceptionImpl);

    // A short write: the device is full and nothing is buffered.
    const rapidjson::Document document = parse(descriptionDocument);
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    ASSERT_EQ(std::setvbuf(full, nullptr, _IONBF, 0), 0);
    try {
        CliDocWriter writer("clidoc.adoc", document, full);
        ADD_FAILURE() << "no exception";
    } catch (const FileWriteException& e) {
        EXPECT_NE(std::string(e.what()).find("\"clidoc.adoc\""), std::string::npos) << e.what();
    }
    std::fclose(full);
}

}  // namespace
}  // namespace cli
