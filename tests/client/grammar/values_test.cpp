// Bare arguments, simple arrays, value scopes and session contexts, context
// scopes, property setters, and the complete undo of a failed alternative.
#include <gtest/gtest.h>

#include "exceptions.h"
#include "grammarTestSupport.h"
#include "parseNodesChoice.h"
#include "parseNodesKeywords.h"
#include "parseNodesValues.h"

namespace cli {
namespace {

using test::candidates;
using test::completeWords;
using test::expected;
using test::near;
using test::parseError;
using test::parseName;
using test::terminal;
using test::TestSession;
using test::values;
using test::words;

// Stores nothing itself, since it gets no session and no value id. Tests put it behind the node
// under test, so that a wrong word there makes the line fail late, after that node has already
// stored its values.
ParseNodePtr plainKeyword(const std::string& word, const ParseNodePtr& next) {
    return std::make_shared<AbstractKeyword>(word, "", next, false, "");
}

// ---- bare arguments ---------------------------------------------------------

TEST(BareArgument, StoresTheWordAsTyped) {
    TestSession s;
    // The last argument is the id under which the word is stored; values() and findValues() look
    // it up by the same number. A leading dash does not keep a word from being taken as the value.
    auto arg = std::make_shared<AbstractBareArgument>("<value>", terminal(), &s.context, 5);
    EXPECT_EQ(parseName(*arg, {"-odd"}), "done");
    EXPECT_EQ(values(*s.context.root, 5), words({"-odd"}));
    EXPECT_EQ(parseError(*arg, {}), expected("\"<value>\""));

    // Id 0 turns storing off: the word is still consumed and the parse succeeds, but the root
    // scope has no entry under 0.
    auto silent = std::make_shared<AbstractBareArgument>("<value>", terminal(), &s.context, 0);
    EXPECT_EQ(parseName(*silent, {"x"}), "done");
    EXPECT_EQ(s.context.root->findValues(0), nullptr);

    // "v" is accepted before "now" is compared with "later". The failure has to take the value
    // back so fully that findValues(6) yields null, not an empty list.
    auto chained = std::make_shared<AbstractBareArgument>("<value>", plainKeyword("now", terminal()), &s.context, 6);
    EXPECT_EQ(parseError(*chained, {"v", "later"}), near("later"));
    EXPECT_EQ(s.context.root->findValues(6), nullptr);
}

TEST(BareArgument, Completion) {
    // The null session goes with id 0: nothing is stored here, so no context is needed.
    auto arg = std::make_shared<AbstractBareArgument>("<value>", plainKeyword("now", terminal()), nullptr, 0);
    // The last argument tells whether the final word is finished. While "ab" is still being typed,
    // a free value has nothing to offer, yet it does fit, so noMatch stays false.
    auto r = completeWords(*arg, words({"ab"}), false);
    EXPECT_TRUE(r.candidates.empty());
    EXPECT_FALSE(r.noMatch);
    // Once "ab" is finished it counts as consumed, and the candidates come from the successor.
    r = completeWords(*arg, words({"ab"}), true);
    EXPECT_EQ(candidates(r), words({"now"}));
    EXPECT_TRUE(r.lastTokenConsumed);
}

// ---- simple arrays ------------------------------------------------------------

struct ArrayFixture : ::testing::Test {
    ArrayFixture() {
        // The element chain ends in the shared array terminal, not in the word after the list.
        // That word is handed to the array node, which goes on to it once no further element
        // follows.
        auto bare =
            std::make_shared<AbstractBareArgument>("<value>", AbstractSimpleArrayTerminal::instance(), &s.context, 8);
        array = std::make_shared<AbstractSimpleArray>(bare, plainKeyword("now", terminal()));
        using Entry = AbstractEnumeratedValue::Entry;
        // All three values share id 9, so a list of them reads back as one sequence. "bar" and
        // "baz" have a common prefix, which gives the completion test an ambiguous case.
        auto words3 = std::make_shared<AbstractEnumeratedValue>(
            std::vector<Entry>{{"a", "a", 9}, {"bar", "bar", 9}, {"baz", "baz", 9}},
            AbstractSimpleArrayTerminal::instance(), &s.context);
        enumArray = std::make_shared<AbstractSimpleArray>(words3, plainKeyword("next", terminal()));
    }
    // Declared before the arrays because their nodes point into its context: members are destroyed
    // in reverse order, so the nodes go first.
    TestSession s;
    ParseNodePtr array;
    ParseNodePtr enumArray;
};

TEST_F(ArrayFixture, JoinsTokensAroundSeparators) {
    struct Case {
        std::vector<std::string> tokens;
        std::vector<std::string> stored;
    };
    // A separator may end a token, start one, stand alone or sit inside one, and the result is the
    // same two elements. Two separators in a row make an empty element, so "a,,b" stores three
    // values.
    const Case cases[] = {
        {{"a,", "b", "now"}, {"a", "b"}},     {{"a", ",b", "now"}, {"a", "b"}},  {{"a,b", "now"}, {"a", "b"}},
        {{"a", ",", "b", "now"}, {"a", "b"}}, {{"a,,b", "now"}, {"a", "", "b"}}, {{"x", "now"}, {"x"}},
    };
    for (const Case& c : cases) {
        // Values under one id accumulate, so without this reset each case would also see the
        // elements of the cases before it.
        s.context.reset();
        EXPECT_EQ(parseName(*array, c.tokens), "done");
        EXPECT_EQ(values(*s.context.root, 8), c.stored);
    }
    s.context.reset();
    // a and b are two words: the list ends after a.
    EXPECT_EQ(parseError(*array, {"a", "b"}), near("b"));
    // A trailing separator calls for another element, so the end of the line gives the same error
    // as a list that never started.
    EXPECT_EQ(parseError(*array, {"a,"}), expected("\"<value>\""));
    EXPECT_EQ(parseError(*array, {}), expected("\"<value>\""));
}

TEST_F(ArrayFixture, FailedListLeavesNoElementsBehind) {
    // The successor fails after the elements stored their pieces.
    EXPECT_EQ(parseError(*array, {"a,b", "later"}), near("later"));
    // Null means that the entry for the id is gone, not merely emptied.
    EXPECT_EQ(s.context.root->findValues(8), nullptr);
    // An element rejects a later piece.
    EXPECT_EQ(parseError(*enumArray, {"a,bar,qux", "next"}), near("qux"));
    EXPECT_EQ(s.context.root->findValues(9), nullptr);
    // There is no reset after the two failed lines on purpose: a leftover "a" or "bar" from them
    // would show up in the values compared next.
    EXPECT_EQ(parseName(*enumArray, {"a,bar", "next"}), "done");
    EXPECT_EQ(values(*s.context.root, 9), words({"a", "bar"}));
}

TEST(SimpleArrays, EveryKindOfElementIsTakenBackWhenTheLineFails) {
    TestSession s;
    // A list of booleans: its element is a choice of property keywords.
    const auto flag = test::booleanDefinition();
    // Value nodes built from a definition store under its instance number, so the test reads the
    // id from there instead of fixing one.
    const std::int32_t id = flag->instanceNumber_;
    auto flags = std::make_shared<AbstractSimpleArray>(
        createBooleanValueNodes(*flag, AbstractSimpleArrayTerminal::instance(), &s.context),
        plainKeyword("now", terminal()));
    // "t" is accepted as a boolean as well, so all three pieces are stored before "later" fails.
    EXPECT_EQ(parseError(*flags, {"yes,no,t", "later"}), near("later"));
    EXPECT_EQ(s.context.root->findValues(id), nullptr);
    // The second piece fails after "yes" was stored. The error names the piece "maybe" alone, not
    // the whole token "yes,maybe".
    EXPECT_EQ(parseError(*flags, {"yes,maybe", "now"}), near("maybe"));
    EXPECT_EQ(s.context.root->findValues(id), nullptr);
    EXPECT_EQ(parseName(*flags, {"yes,", "F", "now"}), "done");
    // Different spellings are stored in one form: "F" comes back as "no". The comma at the end of
    // "yes," is what joins "F" to the list.
    EXPECT_EQ(values(*s.context.root, id), words({"yes", "no"}));

    // An element with two ways to read a piece: a word (50) or a free value
    // (51). When the line fails late, each piece is tried both ways and
    // nothing of either stays.
    s.context.reset();
    auto word = std::make_shared<AbstractPropertyKeyword>("a", "", AbstractSimpleArrayTerminal::instance(), false, "",
                                                          VersionNotes(), "A", 50, &s.context);
    auto free = std::make_shared<AbstractBareArgument>("<v>", AbstractSimpleArrayTerminal::instance(), &s.context, 51);
    // Both alternatives already end in the array terminal, so the choice itself gets the null node
    // as its successor.
    auto either =
        std::make_shared<AbstractChoice>(std::vector<ParseNodePtr>{word, free}, NullParseNode::instance(), false);
    auto list = std::make_shared<AbstractSimpleArray>(either, plainKeyword("now", terminal()));
    EXPECT_EQ(parseError(*list, {"a,b", "later"}), near("later"));
    // Looks at the whole map rather than at one id, so a piece left behind by either reading would
    // be noticed.
    EXPECT_TRUE(s.context.root->values.empty());
    // The keyword is listed first and wins for "a", storing its own value "A" under 50. "b" fits
    // just the free argument and lands under 51, so one list can spread over two ids.
    EXPECT_EQ(parseName(*list, {"a,b", "now"}), "done");
    EXPECT_EQ(values(*s.context.root, 50), words({"A"}));
    EXPECT_EQ(values(*s.context.root, 51), words({"b"}));
}

TEST(SimpleArrays, AListAfterAListAndTheSameListAgain) {
    // -ids <id>,... any number of times in a set, then "-tags" <tag>,...: the
    // same list node runs again behind itself, and a list follows a list.
    TestSession s;
    // The members need a node to return to before the set that holds them exists. The placeholder
    // stands in for the set and must get its target before the first parse.
    auto cycle = std::make_shared<CycleBack>();
    auto ids = std::make_shared<AbstractSimpleArray>(
        std::make_shared<AbstractBareArgument>("<id>", AbstractSimpleArrayTerminal::instance(), &s.context, 80), cycle);
    auto idsMember = std::make_shared<AbstractArgSetOptional>(
        std::make_shared<AbstractFlag>("ids", "", ids, false, "", true), cycle);
    auto tags = std::make_shared<AbstractSimpleArray>(
        std::make_shared<AbstractBareArgument>("<tag>", AbstractSimpleArrayTerminal::instance(), &s.context, 81),
        plainKeyword("now", terminal()));
    // The flag true in the member entry lets "-ids" occur more than once; the line with two "-ids"
    // below depends on it.
    auto set = std::make_shared<AbstractArgSet>(
        std::vector<MaybeParseNodePtr>{std::make_shared<MaybeParseNode>(idsMember, true)},
        std::make_shared<AbstractFlag>("tags", "", tags, false, "", true));
    cycle->target = set;

    EXPECT_EQ(parseName(*set, {"-ids", "1,2", "-ids", "3", "-tags", "x,", "y", "now"}), "done");
    // Both runs of the same list append to one entry: 1 and 2 from the first "-ids", 3 from the
    // second.
    EXPECT_EQ(values(*s.context.root, 80), words({"1", "2", "3"}));
    EXPECT_EQ(values(*s.context.root, 81), words({"x", "y"}));
    s.context.reset();
    // Five values from three list runs are stored when "later" fails, under two ids, and every one
    // has to be withdrawn.
    EXPECT_EQ(parseError(*set, {"-ids", "1,2", "-ids", "3", "-tags", "x,y", "later"}), near("later"));
    EXPECT_TRUE(s.context.root->values.empty());
}

TEST_F(ArrayFixture, Completion) {
    struct Case {
        std::vector<std::string> tokens;
        bool ended;
        std::vector<std::string> expect;
    };
    // A candidate replaces the whole token being typed, so it repeats the part before the last
    // separator: "a,ba" becomes "a,bar" or "a,baz". An "a" earlier in the same token is not
    // offered again, but one in an earlier token is. A finished "b", though just a prefix of two
    // values, still lets completion go on to the successor.
    const Case cases[] = {
        {{"a,"}, false, {"a,bar", "a,baz"}},
        {{"a,ba"}, false, {"a,bar", "a,baz"}},
        {{"a,", "b", "x"}, false, {}},  // x is left to the successor, which has no word for it
        {{"a,", "b", "ne"}, false, {"next"}},
        {{"a"}, true, {"next"}},
        {{"a", ","}, false, {",a", ",bar", ",baz"}},
        {{"b"}, false, {"bar", "baz"}},
    };
    for (const Case& c : cases) {
        auto r = completeWords(*enumArray, c.tokens, c.ended);
        // The last token is added to the message to show which row failed.
        EXPECT_EQ(candidates(r), c.expect) << c.tokens.back();
    }
    // Read together, the tokens are "a,,b", and the empty middle piece is none of the three
    // allowed values.
    EXPECT_TRUE(completeWords(*enumArray, words({"a,", ",b"}), false).noMatch);
    // The same line gave an empty candidate list in the table above. This flag tells that apart
    // from a free value, which also has no candidates but does match.
    EXPECT_TRUE(completeWords(*enumArray, words({"a,", "b", "x"}), false).noMatch);
}

TEST_F(ArrayFixture, UsageAndJson) {
    EXPECT_EQ(test::usage(*array), " <value>,... now");
    rapidjson::Document doc;
    // No session and id 0 are enough, since this node is just described as JSON and never parsed.
    auto bare = std::make_shared<AbstractBareArgument>("<value>", AbstractSimpleArrayTerminal::instance(), nullptr, 0);
    AbstractSimpleArray plain(bare, terminal());
    rapidjson::Value json = plain.getJson(doc.GetAllocator());
    rapidjson::Document want;
    want.Parse(R"({"type":"array","complex":false,"separator":",","arrayOf":{"type":"argument","name":"<value>"}})");
    // RapidJSON compares objects without regard to the order of their members, so the text above
    // need not follow the order in which the node writes them.
    EXPECT_TRUE(json == want);

    auto item = plainKeyword("disk", NullParseNode::instance());
    AbstractComplexArrayEnd endMarker(plainKeyword("done", terminal()));
    auto endPtr = std::make_shared<AbstractComplexArrayEnd>(plainKeyword("done", terminal()));
    // The repeated part lies between two marker nodes: start, then "disk", then the end marker,
    // which leads on to "done". Usage draws the brackets from these markers, and parsing takes no
    // word for them.
    auto start = std::make_shared<AbstractComplexArrayStart>(plainKeyword("disk", endPtr));
    EXPECT_EQ(test::usage(*start), " ( disk )... done");
    EXPECT_EQ(parseName(*start, {"disk", "done"}), "done");
}

// ---- value-node builders -------------------------------------------------------

TEST(ValueBuilders, StringEnumerationFromASchemaObject) {
    rapidjson::Document schema;
    schema.Parse(R"({"enum":["b","a"],"x-added_value":{"2.0":["a"]},"x-deprecated_value":{"3.0":["b"]}})");
    // The constraint keeps two views of the values: its hint sorts and quotes them, while values_
    // stays in schema order, which is why the plain hint below reads "b, a".
    auto constraint = readEnumValues("volume.kind", schema);
    EXPECT_EQ(constraint->valuesHint(false), "enumerated value (\"a\", \"b\")");
    EXPECT_EQ(constraint->valuesHint(true), "enumerated values (\"a\", \"b\")");
    EXPECT_EQ(enumeratedValueHint(false, constraint->values_), "enumerated value (b, a)");
    EXPECT_EQ(*constraint->findValue("a"), "a");
    // Caught by hand because the message text is checked; ADD_FAILURE covers the case that nothing
    // is thrown.
    try {
        constraint->findValue("c");
        ADD_FAILURE() << "c was accepted";
    } catch (const ConversionError& e) {
        EXPECT_EQ(e.message, "Failed to convert \"c\" to enumerated value (\"a\", \"b\")");
    }

    TestSession s;
    const auto definition = test::booleanDefinition();
    // The definition lends its instance number as the value id, while the words come from the
    // constraint. The choice keeps the schema order, and each keyword carries the version note of
    // its own value.
    ParseNodePtr node = constraint->createValueNode(*definition, terminal(), &s.context);
    rapidjson::Document doc;
    rapidjson::Document want;
    want.Parse(R"({"type":"choice","helpHidden":true,"oneOf":[
        {"type":"keyword","name":"b","caseSensitive":false,"version":{"x-deprecated":"3.0"}},
        {"type":"keyword","name":"a","caseSensitive":false,"version":{"x-added":"2.0"}}]})");
    EXPECT_TRUE(node->getJson(doc.GetAllocator()) == want);
    EXPECT_EQ(parseName(*node, {"A"}), "done");
    // Case is ignored when matching, but the spelling of the schema is what gets stored: "A" was
    // typed and "a" is kept.
    EXPECT_EQ(values(*s.context.root, definition->instanceNumber_), words({"a"}));

    rapidjson::Document plain;
    plain.Parse(R"({"type":"string"})");
    // A schema without "enum" is valid and yields an empty list; an "enum" that is not an array is
    // refused.
    EXPECT_TRUE(readEnumValues("x", plain)->values_.empty());
    rapidjson::Document wrong;
    wrong.Parse(R"({"enum":"a"})");
    EXPECT_THROW(readEnumValues("x", wrong), Exception);
}

TEST(ValueBuilders, VersionNotesOfEnumerationValues) {
    rapidjson::Document schema;
    schema.Parse(R"({"enum":["a","b","c"],
        "x-added_value":{"2.0":["a","b"],"10.0":["a"]},
        "x-deprecated_value":{"3.1":["c"]},
        "x-removed_value":{"4.0":["b"]}})");
    const ModelValueVersionData data(schema, "volume.kind");
    // The size counts versions, not values: "2.0" and "10.0" make two entries although three value
    // names are listed below them.
    ASSERT_EQ(data.added.size(), 2u);
    EXPECT_EQ(data.removed.size(), 1u);
    // A value named under two versions takes the first version in text order.
    EXPECT_EQ(*ModelValueVersionData::versionOf(data.added, "a"), "10.0");
    // "10.0" sorts before "2.0" as text because '1' is less than '2'. "b" is listed under "2.0"
    // alone, so the order does not matter for it.
    EXPECT_EQ(*ModelValueVersionData::versionOf(data.added, "b"), "2.0");
    // A value without a note gives null, so a caller has to test the result before using it.
    EXPECT_EQ(ModelValueVersionData::versionOf(data.added, "c"), nullptr);

    TestSession s;
    const std::list<std::string> allowed = {"a", "b", "c"};
    const auto definition = test::booleanDefinition();
    ParseNodePtr node = createEnumeratedValueNode(*definition, &data, allowed, terminal(), &s.context);
    rapidjson::Document doc;
    rapidjson::Document want;
    // "b" also stands under "x-removed_value" in the schema, but its expected node shows just the
    // added version.
    want.Parse(R"({"type":"choice","helpHidden":true,"oneOf":[
        {"type":"keyword","name":"a","caseSensitive":false,"version":{"x-added":"10.0"}},
        {"type":"keyword","name":"b","caseSensitive":false,"version":{"x-added":"2.0"}},
        {"type":"keyword","name":"c","caseSensitive":false,"version":{"x-deprecated":"3.1"}}]})");
    EXPECT_TRUE(node->getJson(doc.GetAllocator()) == want);
    EXPECT_EQ(test::usage(*node), " { a | b | c }");

    // Three wrong shapes: a table that is an array instead of an object, a version with a bare
    // string instead of an array, and an array holding a number instead of a string.
    for (const char* bad : {R"({"x-added_value":["a"]})", R"({"x-deprecated_value":{"1.0":"a"}})",
                            R"({"x-removed_value":{"1.0":[1]}})"}) {
        rapidjson::Document wrong;
        wrong.Parse(bad);
        EXPECT_THROW(ModelValueVersionData(wrong, "x"), Exception) << bad;
    }
}

TEST(ValueBuilders, BooleanHintsAndUnsupportedRanges) {
    EXPECT_EQ(booleanEnumeratedValueHint(false), "boolean");
    EXPECT_EQ(booleanEnumeratedValueHint(true), "booleans");
    const ModelValueVersionData* tables = booleanTypeStaticTables();
    // The same address on a second call shows that the tables are shared, so a caller must not
    // free them.
    EXPECT_EQ(tables, booleanTypeStaticTables());
    EXPECT_TRUE(tables->added.empty() && tables->deprecated.empty() && tables->removed.empty());
    EXPECT_THROW(throwRangeNotSupportedForBooleans(), std::runtime_error);
    EXPECT_THROW(throwRangeNotSupportedForStrings(), std::runtime_error);
    EXPECT_EQ(utils::makeEmptyString(), "");
    TestSession s;
    const auto definition = test::booleanDefinition();
    // The hint "<date>" appears in the usage text, and the word is stored exactly as typed.
    ParseNodePtr bare = createBareArgumentNode(*definition, "<date>", terminal(), &s.context);
    EXPECT_EQ(test::usage(*bare), " <date>");
    EXPECT_EQ(parseName(*bare, {"2024-01-01"}), "done");
    EXPECT_EQ(values(*s.context.root, definition->instanceNumber_), words({"2024-01-01"}));
}

// ---- value scopes and session contexts ----------------------------------------

TEST(ValueScopes, StoreFindAndUndo) {
    TestSession s;
    SessionContext& c = s.context;
    // A new context starts with one scope, the root, which is also the current one and has the id
    // -1.
    ASSERT_EQ(c.scopes.size(), 1u);
    EXPECT_EQ(c.root, c.current);
    EXPECT_EQ(c.root->id, -1);
    // The handle marks the place of this value in the list for its id. Removing by handle cuts the
    // list from that place: the third handle leaves a and b, and the first then takes both away
    // and drops the entry itself.
    value_handle_t first = c.setValue(4, "a");
    c.setValue(4, "b");
    value_handle_t third = c.setValue(4, "c");
    EXPECT_EQ(values(*c.root, 4), words({"a", "b", "c"}));
    EXPECT_EQ(c.root->findValues(99), nullptr);
    c.root->removeValue(third);
    EXPECT_EQ(values(*c.root, 4), words({"a", "b"}));
    c.root->removeValue(first);  // everything from the handle on
    EXPECT_EQ(c.root->findValues(4), nullptr);

    // Ids order as unsigned numbers: positive first, then -11 .. -1.
    c.setValue(-1, "x");
    c.setValue(-11, "y");
    c.setValue(3, "z");
    std::vector<int> order;
    for (const auto& entry : c.root->values) order.push_back(entry.first);
    // Read as unsigned 32-bit numbers, -11 is 4294967285 and -1 is 4294967295, so both come after
    // 3 and -11 comes before -1.
    EXPECT_EQ(order, (std::vector<int>{3, -11, -1}));

    // A handle of another scope: ignored when the id is absent, refused otherwise.
    value_handle_t h = c.setValue(5, "r");
    value_context_t* child = c.openScope(20);
    // The child has nothing under id 5 yet, so this call changes nothing. Once it has a value
    // there, a handle from the root's list no longer fits and the call throws, leaving the child's
    // value in place.
    child->removeValue(h);
    c.setValue(5, "child");
    EXPECT_THROW(child->removeValue(h), std::runtime_error);
    EXPECT_EQ(values(*child, 5), words({"child"}));
    EXPECT_THROW(c.root->setValue(7, {}), std::runtime_error);
    // The child scope is still current here; reset must drop it and make the root current again,
    // besides clearing the root's values.
    c.reset();
    EXPECT_EQ(c.scopes.size(), 1u);
    EXPECT_TRUE(c.root->values.empty());
    EXPECT_EQ(c.root, c.current);
}

TEST(ValueScopes, OpenAndCloseScopes) {
    TestSession s;
    SessionContext& c = s.context;
    value_context_t* a = c.openScope(10);
    // openScope nests the new scope under the current one and makes it current. Going back to the
    // root first makes the second scope 10 a sibling of the first; both then share one list, in
    // the order they were opened.
    c.current = c.root;
    value_context_t* b = c.openScope(10);
    ASSERT_EQ(c.root->children.size(), 1u);
    EXPECT_EQ(c.root->children.at(10), (std::list<value_context_t*>{a, b}));
    value_context_t* inner = c.openScope(11);
    c.setValue(1, "deep");
    EXPECT_EQ(c.current, inner);
    c.current = b;
    // Four scopes are open: the root, a, b and inner. Closing b takes inner with it, which leaves
    // two, and the parent of b becomes current.
    c.closeScope(b);  // closes its child too
    EXPECT_EQ(c.current, c.root);
    EXPECT_EQ(c.root->children.at(10), (std::list<value_context_t*>{a}));
    EXPECT_EQ(c.scopes.size(), 2u);

    TestSession other;
    // The scope is still open in its own session, but another session refuses to close it.
    EXPECT_THROW(other.context.closeScope(a), std::runtime_error);
}

TEST(SessionContexts, NullOutputContextWithoutStreams) {
    NullOutputSessionContext c;
    EXPECT_EQ(c.getCommandName(), "");
    // Turns the exception into its text, so that a call that does not throw shows up as a plain
    // mismatch with "<no error>".
    auto message = [](auto call) {
        try {
            call();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("<no error>");
    };
    EXPECT_EQ(message([&] { c.getInputStream(); }), "NullOutputSessionContext::getInputStream()");
    EXPECT_EQ(message([&] { c.getErrorStream(); }), "NullOutputSessionContext::getErrorStream()");
    EXPECT_EQ(message([&] { c.getOutputStream(); }), "NullOutputSessionContext::getOutputStream()");
    test::RecordingStream out(false, 0);
    // The middle argument is the output stream; the getter hands back that very object, not a
    // copy.
    c.setStreams(nullptr, &out, nullptr);
    EXPECT_EQ(&c.getOutputStream(), &out);
}

// ---- context scopes and property setters --------------------------------------

// A nested object "disk <size>" in a scope of its own, then the successor.
struct NestedObject {
    // Built from the inside out: the terminal, the size, the word, then the scope around them. The
    // terminal needs the scope in order to leave it, but the scope is made last, so the link back
    // is set at the end and must be there before parsing.
    NestedObject(SessionContext* session, const ParseNodePtr& successor) {
        auto end = std::make_shared<ContextScope::Terminal>();
        auto size = std::make_shared<AbstractBareArgument>("<size>", end, session, 31);
        auto word = plainKeyword("disk", size);
        scope = std::make_shared<ContextScope>(session, 30, word, successor);
        end->scope = scope;
    }
    std::shared_ptr<ContextScope> scope;
};

TEST(ContextScopes, NestedValuesLiveInTheirScope) {
    TestSession s;
    NestedObject nested(&s.context, plainKeyword("now", terminal()));
    EXPECT_EQ(parseName(*nested.scope, {"disk", "10", "now"}), "done");
    // Leaving the nested object makes the outer scope current again, so whatever the successor
    // stores would not land in the nested scope.
    EXPECT_EQ(s.context.current, s.context.root);
    ASSERT_EQ(s.context.root->children.count(30), 1u);
    value_context_t* child = s.context.root->children.at(30).front();
    EXPECT_EQ(values(*child, 31), words({"10"}));
    EXPECT_EQ(s.context.root->findValues(31), nullptr);
    EXPECT_EQ(test::usage(*nested.scope), " disk <size> now");
}

TEST(ContextScopes, FailureInsideOrAfterTheNestedObjectLeavesNoScope) {
    TestSession s;
    NestedObject nested(&s.context, plainKeyword("now", terminal()));
    // Inside the nested grammar.
    EXPECT_EQ(parseError(*nested.scope, {"disk"}), expected("\"<size>\""));
    EXPECT_TRUE(s.context.root->children.empty());
    EXPECT_EQ(s.context.current, s.context.root);
    // After the nested object was complete: its scope goes as well.
    EXPECT_EQ(parseError(*nested.scope, {"disk", "10", "later"}), near("later"));
    EXPECT_TRUE(s.context.root->children.empty());
    EXPECT_EQ(s.context.scopes.size(), 1u);
    EXPECT_EQ(s.context.current, s.context.root);
}

TEST(ContextScopes, RepeatedNestedObjectInAnArgumentSet) {
    // -name <name> and any number of -disk <size>, each disk in a scope of its own.
    TestSession s;
    auto cycle = std::make_shared<CycleBack>();
    auto end = std::make_shared<ContextScope::Terminal>();
    auto size = std::make_shared<AbstractBareArgument>("<size>", end, &s.context, 31);
    auto disk = std::make_shared<AbstractFlag>("disk", "", size, false, "", true);
    // The scope's successor is the way back to the set, so each disk leaves its scope before the
    // next member is read.
    auto scope = std::make_shared<ContextScope>(&s.context, 30, disk, cycle);
    end->scope = scope;
    auto start = std::make_shared<AbstractComplexArrayStart>(scope);
    auto diskMember = std::make_shared<AbstractArgSetOptional>(start, cycle);
    auto nameValue = std::make_shared<AbstractBareArgument>("<name>", cycle, &s.context, 1);
    auto name = std::make_shared<AbstractFlag>("name", "", nameValue, false, "", true);
    auto set = std::make_shared<AbstractArgSet>(
        std::vector<MaybeParseNodePtr>{std::make_shared<MaybeParseNode>(name, false),
                                       std::make_shared<MaybeParseNode>(diskMember, true)},
        terminal());
    cycle->target = set;

    // Two disks are complete and "-name" has been read when the value is missing; both finished
    // scopes have to go.
    EXPECT_EQ(parseError(*set, {"-disk", "1", "-disk", "2", "-name"}), expected("\"<name>\""));
    EXPECT_TRUE(s.context.root->children.empty());
    EXPECT_TRUE(s.context.root->values.empty());
    EXPECT_EQ(s.context.scopes.size(), 1u);

    // The disks need not stand together. "v" goes to the root because the scope of the first disk
    // was closed before "-name" was read.
    EXPECT_EQ(parseName(*set, {"-disk", "1", "-name", "v", "-disk", "2"}), "done");
    const auto& disks = s.context.root->children.at(30);
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(values(*disks.front(), 31), words({"1"}));
    EXPECT_EQ(values(*disks.back(), 31), words({"2"}));
    EXPECT_EQ(values(*s.context.root, 1), words({"v"}));
    EXPECT_EQ(s.context.current, s.context.root);
}

TEST(ContextScopes, AnotherWayThroughTheNestedGrammarStoresIntoTheNestedScope) {
    // Nested grammar: a set of two ways to read "-a": with a value (60) or as
    // a switch (61); after the nested object comes "b". For "-a b" the first
    // way takes "b" as the value, leaves the nested scope and then misses "b";
    // the second way must store into the nested scope again, and the value of
    // the first way must be gone.
    TestSession s;
    auto end = std::make_shared<ContextScope::Terminal>();
    auto cycle = std::make_shared<CycleBack>();
    auto value = std::make_shared<AbstractBareArgument>("<x>", cycle, &s.context, 60);
    auto withValue = std::make_shared<AbstractArgSetOptional>(
        std::make_shared<AbstractFlag>("a", "", value, false, "", true), cycle);
    // This flag takes no word after it; it stores the fixed value "on" under 61 as soon as it
    // matches.
    auto asSwitch = std::make_shared<AbstractArgSetOptional>(
        std::make_shared<AbstractPropertyFlag>("a", "", cycle, false, "", false, VersionNotes(), "on", 61, &s.context),
        cycle);
    auto set = std::make_shared<AbstractArgSet>(
        std::vector<MaybeParseNodePtr>{std::make_shared<MaybeParseNode>(withValue, false),
                                       std::make_shared<MaybeParseNode>(asSwitch, false)},
        end);
    cycle->target = set;
    auto scope = std::make_shared<ContextScope>(&s.context, 70, set, plainKeyword("b", terminal()));
    end->scope = scope;

    EXPECT_EQ(parseName(*scope, {"-a", "b"}), "done");
    value_context_t* root = s.context.root;
    EXPECT_EQ(s.context.current, root);
    EXPECT_TRUE(root->values.empty());
    ASSERT_EQ(root->children.count(70), 1u);
    ASSERT_EQ(root->children.at(70).size(), 1u);
    value_context_t* nested = root->children.at(70).front();
    EXPECT_EQ(nested->findValues(60), nullptr);
    EXPECT_EQ(values(*nested, 61), words({"on"}));
    // The root and one nested scope: the scope used by the first way must not remain beside the
    // one that holds "on".
    EXPECT_EQ(s.context.scopes.size(), 2u);

    // A line that no way through matches leaves nothing at all.
    s.context.reset();
    // The first way reads "c" as the value and misses "b" at "d", while the second misses it
    // already at "c". The error reported is the one that got furthest along the line.
    EXPECT_EQ(parseError(*scope, {"-a", "c", "d"}), near("d"));
    EXPECT_TRUE(s.context.root->values.empty());
    EXPECT_TRUE(s.context.root->children.empty());
    EXPECT_EQ(s.context.scopes.size(), 1u);
    EXPECT_EQ(s.context.current, s.context.root);
}

TEST(ContextScopes, PropertySetterConsumesNothing) {
    TestSession s;
    // The setter takes no id: its value appears under the fixed id -11. It passes the words on
    // untouched, so "item" reaches the keyword and fails there, and then no value may remain.
    auto setter = std::make_shared<PropertySetter>(plainKeyword("list", terminal()), &s.context, "list");
    EXPECT_EQ(parseError(*setter, {"item"}), near("item"));
    EXPECT_EQ(s.context.root->findValues(-11), nullptr);
    EXPECT_EQ(parseName(*setter, {"list"}), "done");
    EXPECT_EQ(values(*s.context.root, -11), words({"list"}));
    EXPECT_EQ(test::usage(*setter), " list");
}

// ---- a failed alternative leaves nothing for the request ----------------------

TEST(FailedAlternatives, NoValueOfAFailedAlternativeReachesTheOperation) {
    TestSession s;
    // First alternative: a nested object, a list and a fixed word, then "x".
    // Second alternative: the same start, then "y". "... y" fails the first
    // alternative only after its nested object and its list were complete.
    auto bareA = std::make_shared<AbstractBareArgument>("<v>", AbstractSimpleArrayTerminal::instance(), &s.context, 40);
    auto listA = std::make_shared<AbstractSimpleArray>(bareA, plainKeyword("x", terminal("first")));
    auto setterA = std::make_shared<PropertySetter>(listA, &s.context, "item");
    NestedObject nestedA(&s.context, setterA);

    auto bareB = std::make_shared<AbstractBareArgument>("<v>", AbstractSimpleArrayTerminal::instance(), &s.context, 41);
    auto listB = std::make_shared<AbstractSimpleArray>(bareB, plainKeyword("y", terminal("second")));
    // Both nested objects use the same ids, 30 and 31. A scope left over from the first
    // alternative would therefore show up as a second entry under 30.
    NestedObject nestedB(&s.context, listB);

    auto choice = std::make_shared<AbstractChoice>(std::vector<ParseNodePtr>{nestedA.scope, nestedB.scope},
                                                   NullParseNode::instance(), false);
    // The name of the terminal tells which alternative completed the line.
    EXPECT_EQ(parseName(*choice, {"disk", "5", "p,q", "y"}), "second");
    value_context_t* root = s.context.root;
    EXPECT_EQ(root->findValues(40), nullptr);
    EXPECT_EQ(root->findValues(-11), nullptr);
    EXPECT_EQ(values(*root, 41), words({"p", "q"}));
    ASSERT_EQ(root->children.size(), 1u);
    ASSERT_EQ(root->children.at(30).size(), 1u);
    EXPECT_EQ(values(*root->children.at(30).front(), 31), words({"5"}));
    EXPECT_EQ(s.context.scopes.size(), 2u);
    EXPECT_EQ(s.context.current, root);
}

}  // namespace
}  // namespace cli
