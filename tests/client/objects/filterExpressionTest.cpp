// The filter language of "-query": tokens, conditions checked against the
// fields' definitions, the logic with its negations, the server's query text,
// the caret error texts and the parse node that stores the translation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cliFilterExpression.h"
#include "client/model/registrySupport.h"
#include "modelDefinitionObjects.h"

namespace cli {
namespace {

using Filter = FilterExpression;

// The fields of a listing, as the model resolves them.
struct Fields {
    // Each field stands for a type the operators tell apart: "tags" for arrays, "health" for
    // objects, "state" for enumerations. "small" has a range that a test oversteps with 9, and
    // "a", "b" and "c" are plain integers that keep the logic cases short.
    Fields()
        : registry(R"({"item":{"properties":{
            "id":{"type":"integer","format":"uint64","description":"The identifier"},
            "name":{"type":"string"},
            "description":{"type":"string"},
            "state":{"type":"string","enum":["Ready","Error","Offline"]},
            "tags":{"type":"array","items":{"type":"string"}},
            "enabled":{"type":"boolean"},
            "small":{"type":"integer","minimum":0,"maximum":5},
            "health":{"properties":{"ok":{"type":"boolean"}}},
            "a":{"type":"integer"},"b":{"type":"integer"},"c":{"type":"integer"}}}})") {
        auto item = std::dynamic_pointer_cast<ObjectDefinitionBase>(registry["item"]);
        EXPECT_NE(item, nullptr);
        // EXPECT_NE lets the constructor go on, and the ASSERT macros cannot be used in a
        // constructor, so this return prevents a null dereference. The map then stays empty, and
        // cases that name a field fail as well.
        if (item == nullptr) return;
        for (const auto& property : item->properties_) map[property.first] = property.second;
    }
    test::Registry registry;
    Filter::FieldMap map;
};

const Fields& fields() {
    // Built on the first call, so a failed expectation in the constructor is reported under the
    // test that made it. Later calls share the same instance, which is const so that no test can
    // change the fields for another.
    static const Fields instance;
    return instance;
}

std::string translate(const std::string& text) { return Filter::translateFilter(fields().map, text); }

// The text of the error that translating `text` raises.
std::string errorOf(const std::string& text) {
    try {
        const std::string result = translate(text);
        // Success comes back as text too, in a form no error message takes. The tables of valid
        // filters can therefore call this function as well: if such a filter is refused, the
        // failed comparison shows the error's text instead of an exception ending the test.
        return "<translated: " + result + ">";
    } catch (const SyntaxException& e) {
        // FilterParseException is caught here through its base, as are the plain SyntaxException
        // errors that carry no position. Exceptions of other types pass through and fail the test.
        return e.what();
    }
}

// The error text the language makes of a message at a position.
std::string caret(const std::string& message, const std::string& text, std::size_t position) {
    // The 8 is the length of "Filter: ", which stands before the text on its line. In "id => 5"
    // the ">" is at byte 4, so 12 spaces come before the caret. This holds only where each byte
    // before the position takes one column; texts beyond ASCII are checked by columns instead.
    return message + "\nFilter: " + text + "\n" + std::string(position + 8, ' ') + "^";
}

// Writes each token as kind:text@position, so "id>=100" becomes "1:id@0 6:>=@2 1:100@4 11:@7". The
// kinds appear as numbers, which means that reordering the token constants breaks the expectations
// below.
std::string tokens(const std::string& text) {
    std::string out;
    for (const Filter::Token& token : Filter::tokenize(text)) {
        if (!out.empty()) out += " ";
        out += std::to_string(token.kind) + ":" + token.text + "@" + std::to_string(token.position);
    }
    return out;
}

// The list closes with a token of kind 11 whose position is the length of the text. A quoted token
// has kind 0, its text without quotes and escapes, and the position of its opening quote.
// Spellings of one operator share a kind, as "=" and "==" do, and the longer spelling is taken
// first: "===" splits into "==" and "=". A bare word keeps its backslash, and "&" is a word
// character, so "a&&b" is a single word.
TEST(FilterTokens, EveryTokenKindWithItsTextAndPosition) {
    struct Case {
        const char* text;
        const char* tokens;
    };
    const Case cases[] = {
        {"", "11:@0"},
        {"   ", "11:@3"},
        {"id>=100", "1:id@0 6:>=@2 1:100@4 11:@7"},
        {"a<>b", "1:a@0 10:<>@1 1:b@3 11:@4"},
        {"a!=b", "1:a@0 10:!=@1 1:b@3 11:@4"},
        {"a==b", "1:a@0 9:==@1 1:b@3 11:@4"},
        {"a===b", "1:a@0 9:==@1 9:=@3 1:b@4 11:@5"},
        {"a < b > c <= d", "1:a@0 7:<@2 1:b@4 5:>@6 1:c@8 8:<=@10 1:d@13 11:@14"},
        {"x=\"y\"", "1:x@0 9:=@1 0:y@2 11:@5"},
        {"x>'y'", "1:x@0 5:>@1 0:y@2 11:@5"},
        {R"(name='it\'s')", "1:name@0 9:=@4 0:it's@5 11:@12"},
        {R"("a (b), 'c' \\ \"d\"")", R"(0:a (b), 'c' \ "d"@0 11:@21)"},
        {R"(a\b)", R"(1:a\b@0 11:@3)"},
        {"a&&b", "1:a&&b@0 11:@4"},
        {"(x)", "2:@0 1:x@1 3:@2 11:@3"},
        {"x,y", "1:x@0 4:,@1 1:y@2 11:@3"},
        {"a >=", "1:a@0 6:>=@2 11:@4"},
        {"\tab\t(c)", "1:ab@1 2:@4 1:c@5 3:@6 11:@7"},
    };
    for (const Case& c : cases) EXPECT_EQ(tokens(c.text), c.tokens) << c.text;
}

// An unexpected symbol is reported where it stands, but an unterminated token where it begins: in
// the case starting with "x = " the escaped quote does not close the string, so the error points
// at byte 4, the opening quote. A text ending in ">" is refused here, while one ending in ">=" is
// a valid token list in the table above.
TEST(FilterTokens, TokenizerErrorsPointAtTheFailingByte) {
    struct Case {
        const char* text;
        const char* message;
        std::size_t position;
    };
    const Case cases[] = {
        {"a=>b", "Unexpected symbol \">\".", 2},    {"!x", "Unexpected symbol \"x\".", 1},
        {"a! =b", "Unexpected symbol \" \".", 2},   {"ab'c'", "Unexpected symbol \"'\".", 2},
        {"a<(b)", "Unexpected symbol \"(\".", 2},   {"a=,b", "Unexpected symbol \",\".", 2},
        {"'abc", "Unterminated ' token.", 0},       {"x = \"abc\\\"", "Unterminated \" token.", 4},
        {"a >", "Unterminated operator token.", 2},
    };
    for (const Case& c : cases) {
        try {
            Filter::tokenize(c.text);
            // Reached only if nothing was thrown; without it a case that stopped failing would
            // pass unnoticed.
            ADD_FAILURE() << c.text;
        } catch (const Filter::FilterParseException& e) {
            EXPECT_EQ(std::string(e.what()), caret(c.message, c.text, c.position)) << c.text;
            EXPECT_EQ(e.code, 3);
        }
    }
    // The whole text of one error, written out.
    EXPECT_EQ(errorOf("id => 5"), "Unexpected symbol \">\".\nFilter: id => 5\n            ^");
}

// The caret stands under the failing byte's character on the terminal: the
// characters before it count the columns they are drawn in, not their bytes.
TEST(FilterTokens, TheCaretCountsTheColumnsBeforeIt) {
    struct Case {
        std::string text;
        // Counted in terminal columns, quotes and blanks included. For the two ideographs that is
        // 4 columns, a blank and the "=", so 6, although 8 bytes come before the ">". In the last
        // case the characters around the override take 11 of the 17 columns, which leaves 6 for
        // its escape.
        std::size_t columns;  // before the failing character
    };
    const Case cases[] = {
        {"\u540d\u524d => 5", 6},            // two wide ideographs: two columns each
        {"x = '\U0001F600' => 5", 10},       // an emoji: two columns
        {"caf\u00e9 => 5", 6},               // a letter of two bytes and one column
        {"cafe\u0301 => 5", 6},              // a combining mark: no column
        {"name = '\xe2\x80\xae' => 1", 17},  // a right-to-left override, shown as its escape
    };
    for (const Case& c : cases) {
        const std::string error = errorOf(c.text);
        // Compares just the last line, the one with the caret, so the case does not depend on how
        // the filter line above it shows the characters. The 8 again makes up for "Filter: ".
        EXPECT_EQ(error.substr(error.rfind('\n') + 1), std::string(c.columns + 8, ' ') + "^") << c.text;
    }
}

TEST(FilterTokens, PrintableNamesAndEscapes) {
    EXPECT_EQ(Filter::tokenName({Filter::TOKEN_STRING, "a b", 0}), "\"a b\"");
    EXPECT_EQ(Filter::tokenName({Filter::TOKEN_EQ, "==", 0}), "= or ==");
    EXPECT_EQ(Filter::tokenName({Filter::TOKEN_NE, "<>", 0}), "!= or <>");
    EXPECT_EQ(Filter::tokenName({Filter::TOKEN_END, "", 0}), "<end of line>");
    // The backslash goes whatever byte follows it: an escaped quote or backslash leaves that byte,
    // and "\n" leaves the letter n, not a line break.
    EXPECT_EQ(Filter::unquote(R"(a\'b\"c\\d\ne)"), R"(a'b"c\dne)");
    EXPECT_TRUE(Filter::isWordChar('%'));
    // A byte above 127, negative where char is signed, has to count as part of a word; otherwise a
    // name outside ASCII would break up between its bytes.
    EXPECT_TRUE(Filter::isWordChar('\xc3'));
    // "!" begins an operator, so it must end a word: this is what lets "a!=b" be split without
    // blanks.
    EXPECT_FALSE(Filter::isWordChar('!'));
}

TEST(FilterTranslation, EveryOperatorAndValueForm) {
    struct Case {
        const char* text;
        const char* query;
    };
    // A bare yes or no is read as a boolean even for a string field, while the quoted 'yes' stays
    // text. A list may be empty, may end in one comma, and may be a single value without brackets.
    // Commas between list values stay as they are, but a comma inside a value is quoted and
    // encoded, so that the two can be told apart: (n, 'x,y') gives (n,%22x%2cy%22).
    const Case cases[] = {
        {"id > 1", "id=gt.1"},
        {"id >= 1", "id=gte.1"},
        {"id < 1", "id=lt.1"},
        {"id <= 1", "id=lte.1"},
        {"id = 1", "id=eq.1"},
        {"id == 1", "id=eq.1"},
        {"id != 1", "id=neq.1"},
        {"id <> 1", "id=neq.1"},
        {"enabled is true", "enabled=is.true"},
        {"enabled IS NOT no", "enabled=not.is.false"},
        {"name is null", "name=is.null"},
        {"state is not null", "state=not.is.null"},
        {"id in (1, 2)", "id=in.(1,2)"},
        {"id in 5", "id=in.(5)"},
        {"id in ()", "id=in.()"},
        {"id in (7,)", "id=in.(7)"},
        {"id not in 5", "id=not.in.(5)"},
        {"name LIKE 'web*'", "name=like.web*"},
        {"name Not Like x", "name=not.like.x"},
        {"name ilike X", "name=ilike.X"},
        {"name not ilike x", "name=not.ilike.x"},
        {"tags contains a", "tags=cs.%7Ba%7D"},
        {"tags contains (a, b)", "tags=cs.%7Ba,b%7D"},
        {"tags not contains a", "tags=not.cs.%7Ba%7D"},
        {"tags contained (a)", "tags=cd.%7Ba%7D"},
        {"tags not contained (a,)", "tags=not.cd.%7Ba%7D"},
        {"'id' > 1", "id=gt.1"},
        // Values pass through the fields' conversions, range checks skipped.
        {"small = 9", "small=eq.9"},
        {"name = yes", "name=eq.true"},
        {"name = 'yes'", "name=eq.yes"},
        {"enabled = No", "enabled=eq.false"},
        {"state = Ready", "state=eq.Ready"},
        {"description = ''", "description=eq."},
        {"name = ,", "name=eq.%22%2c%22"},
        {"name = >=", "name=eq.%3e%3d"},
        {"name = 'a b'", "name=eq.a%20b"},
        // Characters the server's grammar reads are quoted and escaped.
        {"name = 'a,b'", "name=eq.%22a%2cb%22"},
        {"name = 'f(x)'", "name=eq.%22f%28x%29%22"},
        {"name = '{x}'", "name=eq.%22%7bx%7d%22"},
        {R"(name = 'say "hi"')", "name=eq.%22say%20%5c%22hi%5c%22%22"},
        {R"(name = 'a\\b')", "name=eq.%22a%5c%5cb%22"},
        {"name in (n, 'x,y')", "name=in.(n,%22x%2cy%22)"},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf(c.text), std::string("<translated: ") + c.query + ">") << c.text;
}

TEST(FilterTranslation, LogicNegationsAndGrouping) {
    struct Case {
        const char* text;
        const char* query;
    };
    // The right operand is written first. A condition that stands alone has the form a=eq.1, while
    // inside a connective it is a.eq.1; likewise the outermost connective is followed by "=(" and
    // a nested one by "(" directly. A negation reaches the conditions themselves: a comparison
    // turns into its opposite, so "not a > 1" gives lte, whereas like, is and contained have no
    // opposite and get the prefix "not.". Two negations cancel out.
    const Case cases[] = {
        {"id > 100 and not description = ''", "and=(description.neq.,id.gt.100)"},
        {"(description <> '') or (state in (Ready, Error))", "or=(state.in.(Ready,Error),description.neq.)"},
        // De Morgan: both operands negated, the connective swapped.
        {"not (a = 1 or b = 2)", "and=(b.neq.2,a.neq.1)"},
        {"not (a = 1 and (b = 2 or c = 3))", "or=(and(c.neq.3,b.neq.2),a.neq.1)"},
        // Repeated connectives group to the right; and binds before or.
        {"a = 1 and b = 2 and c = 3", "and=(and(c.eq.3,b.eq.2),a.eq.1)"},
        {"a = 1 or b = 2 and c = 3", "or=(and(c.eq.3,b.eq.2),a.eq.1)"},
        {"a = 1 and b = 2 or c = 3", "or=(c.eq.3,and(b.eq.2,a.eq.1))"},
        {"(a = 1 or b = 2) and c = 3", "and=(c.eq.3,or(b.eq.2,a.eq.1))"},
        {"not not a = 1", "a=eq.1"},
        {"not a = 1", "a=neq.1"},
        {"not a > 1", "a=lte.1"},
        {"not a is null", "a=not.is.null"},
        {"not name like x", "name=not.like.x"},
        {"not tags contained x", "tags=not.cd.%7Bx%7D"},
        {"a = 1 AND b = 2", "and=(b.eq.2,a.eq.1)"},
        {"a = 1 && b = 2", "and=(b.eq.2,a.eq.1)"},
        {"a = 1 & b = 2", "and=(b.eq.2,a.eq.1)"},
        {"a = 1 || b = 2", "or=(b.eq.2,a.eq.1)"},
        {"a = 1 | b = 2", "or=(b.eq.2,a.eq.1)"},
        {"((a = 1))", "a=eq.1"},
        {"( not a = 1 )", "a=neq.1"},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf(c.text), std::string("<translated: ") + c.query + ">") << c.text;
}

TEST(FilterTranslation, ErrorsNameTheTokenAndPointAtIt) {
    struct Case {
        const char* text;
        const char* message;
        std::size_t position;
    };
    // Field names must match in case, unlike the keywords. The position depends on the error: a
    // wrong operator is marked at the operator, after a leading "not" if there is one, and a list
    // cut off after a comma at its opening bracket, but a missing comma at the token found
    // instead. In "&&b" the missing blank makes one word, so no connective is recognised. A quoted
    // token is shown with its own quotes, hence the doubled ones in some messages.
    const Case cases[] = {
        {"Id > 1", "\"Id\" is not a valid field name.", 0},
        {"> 1", "Expected condition or opening bracket. Instead found: \">\".", 0},
        {"id like 1", "Operator is applicable to string fields only.", 3},
        {"state like x", "Operator is applicable to string fields only.", 6},
        {"id not ilike x", "Operator is applicable to string fields only.", 7},
        {"name contains a", "Operator is applicable to array fields only.", 5},
        {"tags = a", "Operator is not applicable to array.", 5},
        {"tags in (a)", "Operator is not applicable to array.", 5},
        {"health = 1", "Operator is not applicable to object.", 7},
        {"id = (1, 2)", "Operator is not applicable to array.", 3},
        {"id is (1)", "Operator is not applicable to array.", 3},
        {"id is 5", "Operator \"is\" may be used only with null, true, false keywords. Instead used with \"5\".", 3},
        {"name is not 'x'",
         "Operator \"is not\" may be used only with null, true, false keywords. Instead used with \"\"x\"\".", 5},
        {"name is not true", "Argument of \"is not\" must be of boolean type.", 0},
        {"name = ", "Expected value. Instead found \"<end of line>\".", 7},
        {"name = )", "Expected value. Instead found \")\".", 7},
        {"id in (,a)", "Unterminated bracket expression.", 6},
        {"id in (1,", "Unterminated bracket expression.", 6},
        {"id in (1 2)", "Expected comma or closing bracket. Instead found \"2\".", 9},
        {"id in (1", "Expected comma or closing bracket. Instead found \"<end of line>\".", 8},
        {"id between 1", "Expected operator. Instead found \"between\".", 3},
        {"id not equal 1", "Expected operator. Instead found \"equal\".", 7},
        {"id", "Expected operator. Instead found \"<end of line>\".", 2},
        {"", "Expected condition or opening bracket. Instead found: \"<end of line>\".", 0},
        {"not", "Expected condition or opening bracket. Instead found: \"<end of line>\".", 3},
        {"a = 1 and", "Expected condition or opening bracket. Instead found: \"<end of line>\".", 9},
        {"()", "Expected condition or opening bracket. Instead found: \")\".", 1},
        {"a = 1 &&b = 2", "Unexpected operator \"&&b\".", 6},
        {"a = 1 b = 2", "Unexpected operator \"b\".", 6},
        {"a = 1 (b = 2)", "Unexpected token \"(\".", 6},
        {"a = 1 'x'", "Unexpected token \"\"x\"\".", 6},
        {"a = 1)", "Mismatched closing bracket.", 5},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf(c.text), caret(c.message, c.text, c.position)) << c.text;
    // An open bracket at the end is reported without the filter line.
    EXPECT_EQ(errorOf("(a = 1"), "Mismatched opening bracket.");
    // Conversion errors keep their own text and point at the value.
    const std::string conversion = errorOf("id = abc");
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the rest of the conversion's text open.
    EXPECT_EQ(conversion.rfind("Failed to convert \"abc\"", 0), 0u) << conversion;
    EXPECT_NE(conversion.find("\nFilter: id = abc\n             ^"), std::string::npos) << conversion;
    const std::string enumeration = errorOf("state in (Ready, Bogus)");
    EXPECT_EQ(enumeration.rfind("Failed to convert \"Bogus\" to enumerated value", 0), 0u) << enumeration;
    // The caret marks the failing value, not the list or its operator: "Bogus" begins at byte 17
    // of the filter.
    EXPECT_NE(enumeration.find("\n" + std::string(17 + 8, ' ') + "^"), std::string::npos) << enumeration;
}

// ---- the parse node ----------------------------------------------------------------

struct FilterNode {
    FilterNode() : end(test::terminal()) {
        node = std::make_shared<Filter>(fields().map, "<value>", end, &session.context);
    }
    // Goes through `current` on each call instead of keeping a reference, so that it shows the
    // present scope after a test has reset the context.
    std::vector<std::string> stored() const { return test::values(*session.context.current, -5); }

    // Declared before `node`, which is given the address of its context: members are built in this
    // order and destroyed in reverse, so the context is there for as long as the node is.
    test::TestSession session;
    std::shared_ptr<test::TestTerminal> end;
    std::shared_ptr<Filter> node;
};

TEST(FilterTranslation, TheNumberOfConditionsIsBounded) {
    // Conditions joined by "or", "and" and in brackets: at the limit the
    // query nests them all; one more is a syntax error at that condition.
    const auto joined = [](std::size_t count, const std::string& connective, bool bracketed) {
        std::string text;
        // The conditions count from 0, so 1000 of them end in "id = 999" and the first one over
        // the limit is "id = 1000". Three joined by "or" read "id = 0 or id = 1 or id = 2".
        for (std::size_t i = 0; i < count; ++i) {
            if (i != 0) text += " " + connective + " ";
            text += bracketed ? "(id = " + std::to_string(i) + ")" : "id = " + std::to_string(i);
        }
        return text;
    };
    for (const std::string connective : {"or", "and"}) {
        for (const bool bracketed : {false, true}) {
            const std::string full = joined(1000, connective, bracketed);
            const std::string query = translate(full);
            // Compares the connective and the two characters "=(" after it, which shows that the
            // conditions ended up under one outermost connective.
            EXPECT_EQ(query.compare(0, connective.size() + 2, connective + "=("), 0) << query.substr(0, 20);
            EXPECT_NE(query.find("id.eq.999"), std::string::npos);
            const std::string over = joined(1001, connective, bracketed);
            // In the bracketed form this finds the field name after the opening bracket, so the
            // caret is expected under the condition and not under its bracket.
            const std::size_t last = over.rfind("id = 1000");
            EXPECT_EQ(errorOf(over), caret("The filter has more than 1000 conditions.", over, last));
        }
    }
    // A hostile filter of 30,000 conditions ends in the same error, not a crash.
    const std::string huge = joined(30000, "or", false);
    // Only the message is looked for; where the caret stands is settled by the cases above.
    EXPECT_NE(errorOf(huge).find("The filter has more than 1000 conditions."), std::string::npos);
}

TEST(FilterNode, StoresTheTranslationAndTakesItBackOnFailure) {
    FilterNode f;
    // The whole filter is one word of the command line, blanks included.
    EXPECT_EQ(test::parseName(*f.node, test::words({"id > 100"})), "done");
    EXPECT_EQ(f.stored(), std::vector<std::string>{"id=gt.100"});

    // Drops the value stored by the first parse; otherwise the checks for an empty result would
    // see it and not what the failed parses leave behind.
    f.session.context.reset();
    EXPECT_THROW(test::parseName(*f.node, test::words({"id >"})), Filter::FilterParseException);
    EXPECT_TRUE(f.stored().empty());
    // This filter splits into tokens without an error and fails only at its end, where the bracket
    // is still open, so it covers a later stage than "id >" does. That error is a plain
    // SyntaxException, hence the base type.
    EXPECT_THROW(test::parseName(*f.node, test::words({"(id > 1"})), SyntaxException);
    EXPECT_TRUE(f.stored().empty());
    // A word the rest of the command does not take: the value goes again.
    EXPECT_NE(test::parseError(*f.node, test::words({"id > 1", "extra"})), "<parsed>");
    EXPECT_TRUE(f.stored().empty());
    // The filter word is mandatory.
    EXPECT_THROW(test::parseName(*f.node, {}), MandatoryParameterMissingException);
}

TEST(FilterNode, CompletionUsageAndDescription) {
    FilterNode f;
    EXPECT_TRUE(test::candidates(test::completeWords(*f.node, {}, true)).empty());
    // A lone "id" would be refused by parsing for want of an operator, but completion must accept
    // it without an error, since a line being typed is often unfinished.
    const CompletionResult open = test::completeWords(*f.node, test::words({"id"}), false);
    EXPECT_TRUE(open.candidates.empty());
    EXPECT_FALSE(open.lastTokenConsumed);
    EXPECT_TRUE(test::completeWords(*f.node, test::words({"id > 1"}), true).lastTokenConsumed);
    EXPECT_EQ(test::usage(*f.node), " <value>");
    JsonAllocator allocator;
    EXPECT_EQ(test::jsonText(f.node->getJson(allocator)), R"({"type":"filterArgument","name":"<value>"})");
}

TEST(FilterNode, HelpListsTheLanguageAndTheFields) {
    FilterNode f;
    test::RecordingStream out(false, 0);
    f.node->printHelp(out, 6, false, false);
    const std::string& text = out.output;
    EXPECT_NE(text.find("<value>{0} is used to filter records."), std::string::npos) << text;
    // Names are padded to the longest one: "description" has 11 characters, so "id" is followed by
    // 10 blanks before the dash. The full stop is added by the help, as the schema's description
    // has none.
    EXPECT_NE(text.find("id          - The identifier.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Type: {2}"), std::string::npos) << text;
    EXPECT_LT(text.find("description - "), text.find("tags        - ")) << text;
    EXPECT_NE(text.find("Examples:\n"), std::string::npos) << text;

    // Without fields: the language, then the examples.
    auto bare = std::make_shared<Filter>(Filter::FieldMap(), "<value>", f.end, &f.session.context);
    test::RecordingStream plain(false, 0);
    bare->printHelp(plain, 3, false, false);
    const std::size_t fieldsLine = plain.output.find("names may be used in conditions:\n");
    // The searches below start at this offset. Were it npos, the check that no field is listed
    // would succeed without looking at anything, so the test has to stop here.
    ASSERT_NE(fieldsLine, std::string::npos) << plain.output;
    // Field lines are known by the " - " after the name. Looking only from the heading onwards
    // keeps dashes in the description of the language out of the check.
    EXPECT_EQ(plain.output.find(" - ", fieldsLine), std::string::npos) << plain.output;
    EXPECT_NE(plain.output.find("Examples:\n", fieldsLine), std::string::npos) << plain.output;
}

}  // namespace
}  // namespace cli
