// Usage, help and listings at fixed widths, the JSON self-description of a
// small command set, and the root help operation.
#include <gtest/gtest.h>

#include "grammarTestSupport.h"
#include "operation.h"
#include "parseNodesChoice.h"
#include "parseNodesKeywords.h"
#include "parseNodesValues.h"
#include "rootHelpOperation.h"

namespace cli {
namespace {

using test::parseName;
using test::RecordingStream;
using test::terminal;
using test::TestSession;
using test::words;

// The object "volume" with the actions create and delete.
struct VolumeGrammar {
    // The session is handed on as a raw pointer to the value nodes and the help node, so a test
    // declares its session before the grammar and lets it outlive the grammar.
    explicit VolumeGrammar(SessionContext* session) {
        // The values need a successor before the set that contains them exists. This placeholder
        // stands in as that successor and gets its target once the set is built.
        auto cycle = std::make_shared<CycleBack>();
        // The last argument is the number the parsed value is stored under: 1 for the name, 2 for
        // the size and 3 for the id of delete. Tests read values back by such a number.
        auto nameValue = std::make_shared<AbstractBareArgument>("<name>", cycle, session, 1);
        auto nameFlag = std::make_shared<AbstractFlag>("name", "", nameValue, false, "Name of the volume.", true,
                                                       VersionNotes::make("2.1", ""));
        auto sizeValue = std::make_shared<AbstractBareArgument>("<size>", cycle, session, 2);
        auto sizeFlag = std::make_shared<AbstractFlag>("size", "", sizeValue, false, "Size in bytes.", true);
        // The wrapper is what makes -size optional: usage puts it in brackets and help marks it
        // [Optional]. nameFlag goes into the set unwrapped and stays mandatory.
        auto sizeOptional = std::make_shared<AbstractArgSetOptional>(sizeFlag, cycle);
        // The false beside each member means it is not repeated; with true the member would
        // describe itself as an array. The terminal is where parsing ends up once the set is done.
        auto set = std::make_shared<AbstractArgSet>(
            std::vector<MaybeParseNodePtr>{std::make_shared<MaybeParseNode>(nameFlag, false),
                                           std::make_shared<MaybeParseNode>(sizeOptional, false)},
            terminal("create"));
        // Closes the loop. After "-name x" the value node hands over to the cycle, which leads
        // back to the set, so that "-size 5" can follow. Parsing before this assignment would find
        // no target.
        cycle->target = set;
        auto createWord = std::make_shared<AbstractKeyword>("create", "", set, true, "");
        // The operation wraps the keyword and adds the description for help. The description shows
        // up neither in usage nor in the JSON form, which is that of the keyword itself.
        create = std::make_shared<AbstractOperation>("create", "", createWord, "Creates a volume.");

        auto idValue = std::make_shared<AbstractBareArgument>("<id>", terminal("delete"), session, 3);
        auto deleteWord = std::make_shared<AbstractKeyword>("delete", "", idValue, true, "");
        remove = std::make_shared<AbstractOperation>("delete", "", deleteWord, "");

        // Help shares the action nodes with the root, so it prints their real usage. The nested
        // objects are plain names here, with no grammar behind them.
        help = std::make_shared<RootOperationHelp>(std::vector<AbstractOperationPtr>{create, remove},
                                                   std::vector<std::string>{"snapshot", "replica"}, session);
        // Help is one more alternative of the root, so "-?" and "create --help" are parsed like
        // other lines. The alternatives bring their own continuations, hence the null node as the
        // common successor.
        root = std::make_shared<RootOperationChoice>(std::vector<ParseNodePtr>{create, remove, help},
                                                     NullParseNode::instance(), false);
    }
    AbstractOperationPtr create;
    AbstractOperationPtr remove;
    std::shared_ptr<RootOperationHelp> help;
    std::shared_ptr<RootOperationChoice> root;
};

// Usage text starts with a blank before each element, so the parts can be joined without
// separators. The terminals contribute nothing, and the braces come from the choice.
TEST(Usage, ChoiceOfKeywordsAfterAKeyword) {
    auto a = std::make_shared<AbstractKeyword>("a", "", terminal(), false, "");
    auto b = std::make_shared<AbstractKeyword>("b", "", terminal(), false, "");
    auto choice = std::make_shared<AbstractChoice>(std::vector<ParseNodePtr>{a, b}, NullParseNode::instance(), false);
    auto show = std::make_shared<AbstractKeyword>("show", "", choice, false, "");
    EXPECT_EQ(test::usage(*show), " show { a | b }");
    TestSession s;
    // This grammar contains the loop from the values back to the set. The expected usage names
    // both flags once, so printing must stop at the loop instead of following it.
    VolumeGrammar g(&s.context);
    // An operation adds nothing to its grammar's usage.
    EXPECT_EQ(test::usage(*g.create), " create -name <name> [ -size <size> ]");
}

TEST(Help, ActionHelpWithParameters) {
    TestSession s;
    VolumeGrammar g(&s.context);
    RecordingStream out(true, 40);
    // Help is the description, then "Where:", then one block per parameter, closed by an empty
    // line. The {n} marks are part of what the recording stream captures, so they belong in the
    // expected text.
    g.create->printHelp(out, 0, true, false);
    EXPECT_EQ(out.output,
              "\nCreates a volume.\n"
              "\nWhere:\n"
              "{2}   -name <name>{0}\n"
              "   Name of the volume.\n"
              "\n"
              "{3}   [Optional]{2} -size <size>{0}\n"
              "   Size in bytes.\n"
              "\n");
}

TEST(Help, LongTextsWrapAtTheConsoleWidthUnderTheirIndent) {
    TestSession s;
    auto value = std::make_shared<AbstractBareArgument>("<size>", terminal(), &s.context, 2);
    auto flag = std::make_shared<AbstractFlag>("size", "", value, false,
                                               "Size of the volume in bytes, or with a unit such as GiB.", true);
    auto optional = std::make_shared<AbstractOptional>(flag, terminal());
    auto word = std::make_shared<AbstractKeyword>("grow", "", optional, true, "");
    AbstractOperation grow("grow", "", word, "Grows the volume to the given size and waits for it.");
    // At width 30 the first description line takes 29 columns, and "size" would make it 34. Under
    // the indent of three, "Size of the volume in" ends at column 24, and " bytes," would reach
    // 31, one too many. Continuation lines repeat the indent.
    RecordingStream out(true, 30);
    grow.printHelp(out, 0, true, false);
    EXPECT_EQ(out.output,
              "\nGrows the volume to the given\nsize and waits for it.\n"
              "\nWhere:\n"
              "{3}   [Optional]{2} -size <size>{0}\n"
              "   Size of the volume in\n   bytes, or with a unit such\n   as GiB.\n"
              "\n");
    RecordingStream usage(true, 30);
    grow.printUsage(usage, false);
    EXPECT_EQ(usage.output, " grow [ -size <size> ]");
}

// A keyword is hidden from help unless told otherwise, so there is nothing to put under "Where:"
// and the heading is left out with it.
TEST(Help, ActionWithoutParameterHelpPrintsNoWhere) {
    auto bare = std::make_shared<AbstractOperation>(
        "go", "", std::make_shared<AbstractKeyword>("go", "", terminal(), false, ""), "Goes.");
    RecordingStream out(false, 0);
    bare->printHelp(out, 0, true, false);
    EXPECT_EQ(out.output, "\nGoes.\n");
    // With neither a description nor parameter help the output is entirely empty, without even the
    // leading line break.
    auto silent = std::make_shared<AbstractOperation>(
        "go", "", std::make_shared<AbstractKeyword>("go", "", terminal(), false, ""), "");
    RecordingStream none(false, 0);
    silent->printHelp(none, 0, true, false);
    EXPECT_EQ(none.output, "");
}

TEST(Help, ChoiceHeadingAndAlternativesAtIndentThree) {
    // The last argument tells whether a value follows the flag. Both flags here lead straight to a
    // terminal, so it is false.
    auto a = std::make_shared<AbstractFlag>("all", "", terminal(), false, "Every record.", false);
    auto b = std::make_shared<AbstractFlag>("brief", "", terminal(), false, "", false);
    auto choice = std::make_shared<AbstractChoice>(std::vector<ParseNodePtr>{a, b}, NullParseNode::instance(), false);
    RecordingStream out(false, 0);
    // The heading repeats the alternatives in their usage form, then each gets its own block. The
    // flag without a description still prints its name and the closing empty line, but no blank
    // text line.
    choice->printHelp(out, 0, true, false);
    EXPECT_EQ(out.output,
              "{1}[Choice]{2} { -all | -brief }{0}\n"
              "{2}   -all{0}\n   Every record.\n\n"
              "{2}   -brief{0}\n\n");
}

TEST(Help, HiddenKeywordPrintsNothingButCompletesAndDescribesItself) {
    auto kw = std::make_shared<AbstractKeyword>("secret", "", terminal(), false, "Hidden.");
    RecordingStream out(false, 0);
    kw->printHelp(out, 0, true, false);
    EXPECT_EQ(out.output, "");
    // The final false says the last word is still being typed, so "sec" is completed to "secret"
    // although help keeps quiet about the keyword.
    EXPECT_EQ(test::candidates(test::completeWords(*kw, words({"sec"}), false)), words({"secret"}));
    // The document serves only as the source of the allocator. Values built with it must not be
    // used after the document is gone.
    rapidjson::Document doc;
    EXPECT_TRUE(kw->getJson(doc.GetAllocator())["helpHidden"].GetBool());
}

TEST(Help, VisibleKeywordPlusMinusFlagAndPlaceholders) {
    TestSession s;
    auto kw = std::make_shared<AbstractKeyword>("list", "", terminal(), false, "Lists them.");
    // Clearing the flag is enough to bring the keyword into help; with the default the same call
    // would print nothing, as in the previous test.
    kw->helpHidden = false;
    RecordingStream out(false, 0);
    kw->printHelp(out, 3, true, false);
    EXPECT_EQ(out.output, "   list\n   Lists them.\n\n");

    auto size = std::make_shared<AbstractPlusMinusFlag>("size", terminal(), "Sort by size.", &s.context, "size.desc",
                                                        "size.asc");
    RecordingStream pm(false, 0);
    // The indent passed is 6, yet the name and its text are expected at three blanks. The suffix
    // [+|-] is added by the node to the plain name "size".
    size->printHelp(pm, 6, true, true);
    EXPECT_EQ(pm.output, "{2}   size[+|-]{0}\n   Sort by size.\n\n");

    auto name = std::make_shared<AbstractPlusMinusFlag>("name", terminal(), "", &s.context, "name.desc", "name.asc");
    // In usage the placeholder replaces the list of alternatives. The JSON form keeps the full
    // list under "oneOf" and carries the placeholder as its "name".
    ObfuscatedChoice sort(std::vector<ParseNodePtr>{size, name}, NullParseNode::instance(), true, "<sort field>[+|-]");
    EXPECT_EQ(test::usage(sort), " <sort field>[+|-]");
    rapidjson::Document doc;
    rapidjson::Value json = sort.getJson(doc.GetAllocator());
    EXPECT_STREQ(json["type"].GetString(), "choice");
    EXPECT_STREQ(json["oneOf"][0]["type"].GetString(), "plusMinusFlag");
    EXPECT_STREQ(json["oneOf"][0]["name"].GetString(), "size[+|-]");
    EXPECT_TRUE(json["obfuscated"].GetBool());
    EXPECT_STREQ(json["name"].GetString(), "<sort field>[+|-]");

    using Entry = AbstractEnumeratedValue::Entry;
    AbstractObfuscatedEnumeratedValue fields(std::vector<Entry>{{"id", "id", -4}, {"name", "name", -4}}, terminal(),
                                             &s.context, "<field>");
    EXPECT_EQ(test::usage(fields), " <field>");
    rapidjson::Value fieldJson = fields.getJson(doc.GetAllocator());
    EXPECT_TRUE(fieldJson["obfuscated"].GetBool());
    EXPECT_EQ(fieldJson["oneOf"].Size(), 2u);
    // Without entries the placeholder would stand for nothing, so usage drops it too and prints an
    // empty string.
    AbstractObfuscatedEnumeratedValue none(std::vector<Entry>{}, terminal(), &s.context, "<field>");
    EXPECT_EQ(test::usage(none), "");
}

TEST(Listing, PlainNamesAndGroups) {
    // Names with an empty sublist are joined by commas on one line, in the order given and not
    // sorted.
    ArgumentListing plain("<field>", ArgumentListing::Entries{{"name", {}}, {"id", {}}}, terminal());
    RecordingStream out(false, 0);
    plain.printUsage(out, false);
    EXPECT_EQ(out.output, "\n\nWhere {2}<field>{0} is one of:\n  id, name");

    // A name with a sublist appears as a placeholder and gets its own paragraph with dotted names,
    // such as capacity.total. The second "id" is a duplicate: the first entry wins, and its
    // sublist "dup" shows up nowhere.
    ArgumentListing grouped("<field>",
                            std::list<std::pair<std::string, std::list<std::string>>>{
                                {"name", {}}, {"id", {}}, {"capacity", {"total", "used"}}, {"id", {"dup"}}},
                            terminal());
    RecordingStream out2(false, 0);
    grouped.printUsage(out2, false);
    EXPECT_EQ(out2.output,
              "\n\nWhere {2}<field>{0} is one of:\n  id, name, {2}<capacity>{0}"
              "\n\nWhere {2}<capacity>{0} is one of:\n  capacity.total, capacity.used");

    // With no entries there is no "Where" paragraph either, and usage is just that of the
    // successor node.
    ArgumentListing empty("<field>", ArgumentListing::Entries{},
                          std::make_shared<AbstractKeyword>("x", "", terminal(), false, ""));
    EXPECT_EQ(test::usage(empty), " x");
}

TEST(Columns, LayoutAtFixedWidths) {
    const std::vector<std::string> five = {"one", "two", "three", "four", "five"};
    // One row needs 29 columns: 18 for the five gaps of two, counting the one in front, and 19
    // less the overlap would not do; so the layout compares the full row with the width of 40 and
    // keeps it.
    RecordingStream wide(true, 40);
    printInColumns(wide, five.begin(), five.end());
    EXPECT_EQ(wide.output, "  one  two  three  four  five\n");

    // Three columns fit at width 20: rows of two, filled top to bottom.
    RecordingStream three(true, 20);
    // The columns are (one, two), (three, four) and (five), which take 2+3+2+5+2+4 = 18 of 20.
    // "four" is padded to the five columns of "three", which leaves the trailing blank in the
    // second row.
    printInColumns(three, five.begin(), five.end());
    EXPECT_EQ(three.output, "  one  three  five\n  two  four \n");

    // 5 texts in 2 columns fill top to bottom: (1, 4), (2, 5), (3).
    RecordingStream two(true, 15);
    // Three columns would need 18, more than 15, while two need 2+5+2+4 = 13. The last row has no
    // second text, and "three" already fills its column, so no padding follows.
    printInColumns(two, five.begin(), five.end());
    EXPECT_EQ(two.output, "  one    four\n  two    five\n  three\n");

    RecordingStream narrow(true, 8);
    // Two columns need 13, so width 8 leaves one text per line.
    printInColumns(narrow, five.begin(), five.end());
    EXPECT_EQ(narrow.output, "  one\n  two\n  three\n  four\n  five\n");

    RecordingStream redirected(false, 0);
    // A stream that is not a console has no width to fill. It gets one text per line, the same
    // form as the narrow console.
    printInColumns(redirected, five.begin(), five.end());
    EXPECT_EQ(redirected.output, "  one\n  two\n  three\n  four\n  five\n");

    // Under an indent: the indent counts against the width, and every text
    // stands two blanks right of it, in both forms.
    RecordingStream indented(true, 24);
    indented.setIndent("    ");
    // Width 24 less the indent of 4 leaves 20, so the layout matches the one at width 20. The call
    // must also leave the stream's indent as it found it.
    printInColumns(indented, five.begin(), five.end());
    EXPECT_EQ(indented.output, "      one  three  five\n      two  four \n");
    EXPECT_EQ(indented.indent_, "    ");
    RecordingStream listed(true, 12);
    listed.setIndent("    ");
    // Here 12 less 4 leaves 8, which again forces one text per line.
    printInColumns(listed, five.begin(), five.end());
    EXPECT_EQ(listed.output, "      one\n      two\n      three\n      four\n      five\n");

    const std::vector<std::string> none;
    RecordingStream empty(true, 40);
    // An empty range still ends the line, so callers get a line break and not an empty output.
    printInColumns(empty, none.begin(), none.end());
    EXPECT_EQ(empty.output, "\n");

    // Display widths: a double-width text lines up by columns, not bytes.
    const std::list<std::string> wideTexts = {"\xE6\x97\xA5\xE6\x9C\xAC", "ab", "c", "d"};
    RecordingStream cjk(true, 14);
    // The first text has six bytes but fills four columns. "ab" is therefore padded by two, and
    // with the gap of two there are four blanks before "d". Counting bytes would push "d" further
    // right.
    printCompletionCandidates(cjk, wideTexts.begin(), wideTexts.end());
    EXPECT_EQ(cjk.output, "  \xE6\x97\xA5\xE6\x9C\xAC  c\n  ab    d\n");
}

TEST(Strings, TrimRightAndTruncateAt) {
    // Blanks, tabs and line ends are cut on the right only; leading blanks stay, and a text of
    // nothing else becomes empty.
    EXPECT_EQ(utils::trimRight("  text \t\r\n"), "  text");
    EXPECT_EQ(utils::trimRight(" \t "), "");
    // The cut is made at the first separator, which is dropped along with the rest: "ab|c|d" gives
    // "ab". A text without the separator comes back whole.
    EXPECT_EQ(utils::truncateAt("abc", "|"), "abc");
    EXPECT_EQ(utils::truncateAt("|abc", "|"), "");
    EXPECT_EQ(utils::truncateAt("ab|c|d", "|"), "ab");
}

TEST(Json, DescriptionOfACommandSet) {
    TestSession s;
    VolumeGrammar g(&s.context);
    rapidjson::Document doc;
    rapidjson::Value json = g.create->getJson(doc.GetAllocator());
    rapidjson::Document want;
    want.Parse(R"({"type":"keyword","name":"create","caseSensitive":true,"helpHidden":true,
        "next":{"type":"argset","members":[
          {"type":"flag","name":"-name","description":"Name of the volume.","caseSensitive":false,"hasValue":true,
           "version":{"x-added":"2.1"},"next":{"type":"argument","name":"<name>"}},
          {"type":"optional","node":{"type":"flag","name":"-size","description":"Size in bytes.",
           "caseSensitive":false,"hasValue":true,"next":{"type":"argument","name":"<size>"}}}]}})");
    // A typing mistake in the expected JSON would otherwise show up as a misleading mismatch
    // below.
    ASSERT_FALSE(want.HasParseError());
    // RapidJSON compares objects without regard to member order, so the position of "type" needs
    // the separate check that follows.
    EXPECT_TRUE(json == want);
    // "type" comes first.
    EXPECT_STREQ(json.MemberBegin()->name.GetString(), "type");

    // An empty note is left out instead of being written as an empty string. When both notes are
    // empty, the "version" object itself is missing.
    rapidjson::Value deprecatedOnly(rapidjson::kObjectType);
    writeVersionNotes(VersionNotes::make("", "3.0"), deprecatedOnly, doc.GetAllocator());
    ASSERT_TRUE(deprecatedOnly.HasMember("version"));
    EXPECT_FALSE(deprecatedOnly["version"].HasMember("x-added"));
    EXPECT_STREQ(deprecatedOnly["version"]["x-deprecated"].GetString(), "3.0");
    rapidjson::Value none(rapidjson::kObjectType);
    writeVersionNotes(VersionNotes(), none, doc.GetAllocator());
    EXPECT_FALSE(none.HasMember("version"));

    // The true marks the node as repeatable, which wraps its description in an array object with
    // the node under "arrayOf".
    auto repeat =
        std::make_shared<MaybeParseNode>(std::make_shared<AbstractKeyword>("k", "", terminal(), false, ""), true);
    rapidjson::Value array = repeat->getJson(doc.GetAllocator());
    EXPECT_STREQ(array["type"].GetString(), "array");
    EXPECT_TRUE(array["complex"].GetBool());
    EXPECT_STREQ(array["arrayOf"]["name"].GetString(), "k");
}

TEST(Json, NestedObjectsListsChoicesAndInvisibleNodes) {
    // set -disk ( <size> )... -mode {yes|no}... [-tag <tag>,...] then "now",
    // with a fixed word set on the way.
    TestSession s;
    // The grammar is built from the end backwards, because constructors take their successor. The
    // setter stores "list" when the parse passes it, but it is invisible in usage and JSON, where
    // the keyword appears in its place.
    auto now = std::make_shared<PropertySetter>(std::make_shared<AbstractKeyword>("now", "", terminal(), false, ""),
                                                &s.context, "list");
    // The element ends at the array terminal, so it describes one item and not what follows the
    // list. The break lets parsing go on to "now" but stops usage and JSON there; otherwise "now"
    // would also be printed inside the brackets of the optional part.
    auto tags = std::make_shared<AbstractSimpleArray>(
        std::make_shared<AbstractBareArgument>("<tag>", AbstractSimpleArrayTerminal::instance(), &s.context, 5),
        std::make_shared<BreakUsageAndHelp>(now));
    // Both ways lead to the same node: with -tag through the array, and without it through the
    // optional node's own successor.
    auto tagPart =
        std::make_shared<AbstractOptional>(std::make_shared<AbstractFlag>("tag", "", tags, false, "", true), now);
    const auto modeDefinition = test::booleanDefinition();
    auto mode = createBooleanValueNodes(*modeDefinition, tagPart, &s.context);
    auto modeFlag = std::make_shared<AbstractFlag>("mode", "", mode, false, "", true);
    auto arrayEnd = std::make_shared<AbstractComplexArrayEnd>(modeFlag);
    // The scope needs its inner nodes first, and their end needs the scope. The end is therefore
    // created empty and linked after the scope exists, before anything is parsed.
    auto end = std::make_shared<ContextScope::Terminal>();
    auto size = std::make_shared<AbstractBareArgument>("<size>", end, &s.context, 3);
    // Values parsed inside go to a child context kept under number 2. At its end, control moves on
    // to the array end and values are stored in the outer context again.
    auto scope = std::make_shared<ContextScope>(&s.context, 2, size, arrayEnd);
    end->scope = scope;
    auto arrayStart = std::make_shared<AbstractComplexArrayStart>(scope);
    auto disk = std::make_shared<AbstractFlag>("disk", "", arrayStart, false, "", true);
    auto root = std::make_shared<AbstractKeyword>("set", "", disk, false, "");

    rapidjson::Document doc;
    rapidjson::Value json = root->getJson(doc.GetAllocator());
    rapidjson::Document want;
    want.Parse(R"({"type":"keyword","name":"set","caseSensitive":false,"helpHidden":true,
      "next":{"type":"flag","name":"-disk","caseSensitive":false,"hasValue":true,
        "next":{"type":"argument","name":"<size>",
          "next":{"type":"flag","name":"-mode","caseSensitive":false,"hasValue":true,
            "next":{"type":"choice","helpHidden":true,"oneOf":[
                {"type":"keyword","name":"yes","caseSensitive":false,"helpHidden":true},
                {"type":"keyword","name":"true","caseSensitive":false,"helpHidden":true},
                {"type":"keyword","name":"no","caseSensitive":false,"helpHidden":true},
                {"type":"keyword","name":"false","caseSensitive":false,"helpHidden":true}],
              "next":{"type":"optional",
                "node":{"type":"flag","name":"-tag","caseSensitive":false,"hasValue":true,
                  "next":{"type":"array","complex":false,"separator":",",
                    "arrayOf":{"type":"argument","name":"<tag>"}}},
                "next":{"type":"keyword","name":"now","caseSensitive":false,"helpHidden":true}}}}}}})");
    ASSERT_FALSE(want.HasParseError());
    EXPECT_TRUE(json == want);
    EXPECT_EQ(test::usage(*root), " set -disk ( <size> )... -mode { yes | true | no | false } [ -tag <tag>,... ] now");
    // A single element needs no parentheses, so "1" directly follows -disk. The "T" selects the
    // true word regardless of case, and "a,b" is split into two values under number 5.
    EXPECT_EQ(parseName(*root, {"set", "-disk", "1", "-mode", "T", "-tag", "a,b", "now"}), "done");
    EXPECT_EQ(test::values(*s.context.root, 5), words({"a", "b"}));
    EXPECT_EQ(test::values(*s.context.root, -11), words({"list"}));
    // The size must sit in exactly one group of children under 2. Asserting this first keeps the
    // lookup below from throwing on a missing key.
    ASSERT_EQ(s.context.root->children.count(2), 1u);
    EXPECT_EQ(test::values(*s.context.root->children.at(2).front(), 3), words({"1"}));

    // The help grammar describes itself as a hidden choice of no-op words.
    VolumeGrammar g(&s.context);
    rapidjson::Value help = g.help->getJson(doc.GetAllocator());
    EXPECT_STREQ(help["type"].GetString(), "choice");
    EXPECT_TRUE(help["helpHidden"].GetBool());
    // Four help flags come first, then the two action names, so index 3 is the last flag and index
    // 4 is "create".
    ASSERT_EQ(help["oneOf"].Size(), 6u);
    EXPECT_STREQ(help["oneOf"][3]["name"].GetString(), "--help");
    EXPECT_TRUE(help["oneOf"][3]["caseSensitive"].GetBool());
    EXPECT_STREQ(help["oneOf"][4]["name"].GetString(), "create");
    EXPECT_FALSE(help.HasMember("next"));
}

TEST(RootHelp, ListsNestedObjectsAndActions) {
    TestSession s(60, true);
    VolumeGrammar g(&s.context);
    // The tokens live in a named vector because parse takes two iterators, which must come from
    // the same live container.
    const std::vector<std::string> line = words({"-?"});
    Operation* op = g.root->parse(line.cbegin(), line.cend());
    ASSERT_NE(op, nullptr);
    // Parsing only selects the operation; the text is written to the session's output here. The
    // "volume" before each usage is the name the test session gives its context.
    op->execute();
    EXPECT_EQ(s.out.output,
              "Nested objects:\n  snapshot  replica\n\nActions:\n"
              "{1}  [create]\n{0}  volume create -name <name> [ -size <size> ]\n  \n"
              "{1}  [delete]\n{0}  volume delete <id>\n  \n");
}

TEST(RootHelp, NestedOnlyAndActionsOnly) {
    TestSession s(60, true);
    // An empty section disappears with its heading and the empty line that would separate it from
    // the other. The same holds for the actions-only case below.
    RootOperationHelp nestedOnly({}, {"snapshot"}, &s.context);
    const std::vector<std::string> flag = words({"-h"});
    nestedOnly.parse(flag.cbegin(), flag.cend())->execute();
    EXPECT_EQ(s.out.output, "Nested objects:\n  snapshot\n");

    TestSession t(60, true);
    VolumeGrammar g(&t.context);
    RootOperationHelp actionsOnly({g.remove}, {}, &t.context);
    actionsOnly.parse(flag.cbegin(), flag.cend())->execute();
    EXPECT_EQ(t.out.output, "Actions:\n{1}  [delete]\n{0}  volume delete <id>\n  \n");
}

TEST(RootHelp, ActionHelpAndFlagSpellings) {
    TestSession s(60, true);
    VolumeGrammar g(&s.context);
    const std::vector<std::string> line = words({"create", "--help"});
    // Both the create action and the help node accept the word "create"; the --help after it
    // decides for help. The output is the action's usage line followed by its full help.
    g.root->parse(line.cbegin(), line.cend())->execute();
    EXPECT_EQ(s.out.output,
              "volume create -name <name> [ -size <size> ]\n"
              "\nCreates a volume.\n\nWhere:\n"
              "{2}   -name <name>{0}\n   Name of the volume.\n\n"
              "{3}   [Optional]{2} -size <size>{0}\n   Size in bytes.\n\n");
    // Help flags must match exactly: neither another case nor a shortened form such as "-he" is
    // taken.
    for (const char* bad : {"-H", "-HELP", "-he"}) {
        EXPECT_EQ(test::parseError(*g.root, {bad}),
                  std::string("Command line parsing failed near \"") + bad + "\" token.");
    }
    // A help flag ends the line, so the error names the extra token and not the flag.
    EXPECT_EQ(test::parseError(*g.root, {"-?", "more"}), "Command line parsing failed near \"more\" token.");
    // Help flags never show up in completion; action words come from the actions.
    EXPECT_EQ(test::candidates(test::completeWords(*g.root, {}, false)), words({"create", "delete"}));
    EXPECT_EQ(test::candidates(test::completeWords(*g.root, words({"-"}), false)), words({}));
    // A session context without streams cannot print help.
    NullOutputSessionContext silent;
    // Declared after the context it points to, so it is destroyed first.
    RootOperationHelp help({g.create}, {}, &silent);
    const std::vector<std::string> flag = words({"-?"});
    EXPECT_THROW(help.parse(flag.cbegin(), flag.cend())->execute(), std::runtime_error);
}

}  // namespace
}  // namespace cli
