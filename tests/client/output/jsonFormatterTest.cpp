// The "json" and "json_raw" formats: the worked example line by line, pages
// merged into one array, escapes, colours, misplaced events, and the output
// read back by Python's json module.
#include "jsonFormatter.h"

#include "exceptions.h"
#include "outputTestSupport.h"

namespace cli {
namespace test {
namespace {

// Checks the indented and the compact JSON formatter by comparing their text with literals and by
// parsing it again in Python. Pages are walked into a formatter that writes to a recording stream,
// or to a redirected one for the Python check. Events that a JSON page cannot produce, such as
// sizes, wrong data or misplaced calls, are sent to the formatter directly. Both layouts have to
// carry the same data, so many tests give them the same input.
const char* const recordSeven = R"([{"id": "7", "on": true, "tags": ["a"], "config": {"mode": "fast"}}])";

TEST(JsonFormatter, WorkedExampleListing) {
    RecordingStream stream(false, 0);
    JsonFormatter formatter(stream);
    walkPages(formatter, {recordSeven});
    // The text starts with a line break. A plain value follows its name on the same line, while
    // the bracket of an array or object goes on the next line at the name's own indent.
    EXPECT_EQ(plain(stream.output),
              "\n[\n  {\n    \"id\": \"7\",\n    \"on\": true,\n    \"tags\":\n    [\n      \"a\"\n    ],\n"
              "    \"config\":\n    {\n      \"mode\": \"fast\"\n    }\n  }\n]\n");
}

TEST(JsonFormatter, RawWorkedExample) {
    RecordingStream stream(false, 0);
    JsonUglyFormatter formatter(stream);
    walkPages(formatter, {recordSeven});
    EXPECT_EQ(plain(stream.output), "[{\"id\":\"7\",\"on\":true,\"tags\":[\"a\"],\"config\":{\"mode\":\"fast\"}}]\n");
}

// The three pages yield one pair of brackets, with commas between records across page ends too.
// Brackets written per page would leave several JSON values in a row, which a parser of one
// document rejects.
TEST(JsonFormatter, PagesMergeIntoOneArray) {
    RecordingStream pretty(false, 0);
    JsonFormatter formatter(pretty);
    walkPages(formatter, {R"([{"id": "1"}])", R"([{"id": "2"}, {"id": "3"}])", R"([{"id": "4"}])"});
    EXPECT_EQ(plain(pretty.output),
              "\n[\n  {\n    \"id\": \"1\"\n  },\n  {\n    \"id\": \"2\"\n  },\n  {\n    \"id\": \"3\"\n  },\n"
              "  {\n    \"id\": \"4\"\n  }\n]\n");

    RecordingStream raw(false, 0);
    JsonUglyFormatter ugly(raw);
    walkPages(ugly, {R"([{"id": "1"}])", R"([{"id": "2"}, {"id": "3"}])", R"([{"id": "4"}])"});
    EXPECT_EQ(plain(raw.output), "[{\"id\":\"1\"},{\"id\":\"2\"},{\"id\":\"3\"},{\"id\":\"4\"}]\n");
}

// A page that is an object is printed without an array around it. An empty array keeps its
// brackets on two lines in the indented layout, with no blank line between them.
TEST(JsonFormatter, EmptyListingAndSingleObject) {
    struct Case {
        const char* page;
        const char* pretty;
        const char* raw;
    };
    const Case cases[] = {
        {"[]", "\n[\n]\n", "[]\n"},
        {R"({"id": "7"})", "\n{\n  \"id\": \"7\"\n}\n", "{\"id\":\"7\"}\n"},
        {R"({"tags": []})", "\n{\n  \"tags\":\n  [\n  ]\n}\n", "{\"tags\":[]}\n"},
    };
    for (const Case& c : cases) {
        RecordingStream pretty(false, 0);
        JsonFormatter formatter(pretty);
        walkPages(formatter, {c.page});
        EXPECT_EQ(plain(pretty.output), c.pretty) << c.page;
        RecordingStream raw(false, 0);
        JsonUglyFormatter ugly(raw);
        walkPages(ugly, {c.page});
        EXPECT_EQ(plain(raw.output), c.raw) << c.page;
    }
}

TEST(JsonFormatter, ValuesEscapesAndNames) {
    RecordingStream stream(false, 0);
    JsonUglyFormatter formatter(stream);
    formatter.beginList();
    formatter.beginObject();
    formatter.beginMember("say \"hi\"\n");
    formatter.onString("a\nb\"c\\\x01");
    formatter.endMember();
    formatter.beginMember("n");
    formatter.onNull(ModelDefinitionObserver::NoData());
    formatter.endMember();
    formatter.beginMember("w");
    formatter.onWrongData(ModelDefinitionObserver::NoData());
    formatter.endMember();
    formatter.beginMember("d");
    formatter.onDouble(2.5);
    formatter.endMember();
    formatter.beginMember("s");
    formatter.onUnsignedSize(size::object_size_t<unsigned long long>{1536});
    formatter.endMember();
    formatter.beginMember("i");
    formatter.onSigned(-12);
    formatter.endMember();
    formatter.endObject();
    formatter.endList();
    EXPECT_EQ(plain(stream.output),
              "{\"say \\\"hi\\\"\\n\":\"a\\nb\\\"c\\\\\\u0001\",\"n\":null,\"w\":\"(wrong data)\",\"d\":2.50,"
              "\"s\":1536,\"i\":-12}\n");
}

TEST(JsonFormatter, DoubleServerTextIgnoresLocale) {
    EXPECT_EQ(utils::serverText(2.5), "2.50");
    // -0.125 is exact in binary, a true tie between -0.12 and -0.13, and the expected text takes
    // the even digit. The next case shows that large values get no exponent.
    EXPECT_EQ(utils::serverText(-0.125), "-0.12");
    EXPECT_EQ(utils::serverText(1e20), "100000000000000000000.00");
}

TEST(JsonFormatter, StylesOnConsole) {
    RecordingStream stream(true, 0);
    JsonFormatter formatter(stream);
    walkPages(formatter, {R"({"s": "x", "b": false, "i": 3, "n": null})"});
    // The output is compared with its style marks: a number in braces opens a style and {0} ends
    // it. Only the values are styled; names, commas and brackets stay outside the marks.
    EXPECT_EQ(stream.output,
              "\n{\n  \"s\": {2}\"x\"{0},\n  \"b\": {1}false{0},\n  \"i\": {3}3{0},\n  \"n\": {6}null{0}\n}\n");
}

TEST(JsonFormatter, MisplacedEventsAreMalformed) {
    RecordingStream stream(false, 0);
    JsonFormatter pretty(stream);
    pretty.beginList();
    EXPECT_THROW(pretty.onString("bare"), MalformedServerResponse);
    EXPECT_THROW(pretty.beginMember("m"), MalformedServerResponse);
    // This formatter gets no beginList, so it must refuse a value or member as its very first
    // event; the indented one above refuses them inside an open list.
    JsonUglyFormatter ugly(stream);
    EXPECT_THROW(ugly.onBool(true), MalformedServerResponse);
    EXPECT_THROW(ugly.beginMember("m"), MalformedServerResponse);
    // EXPECT_THROW checks only the type, so the exception is caught by hand to compare its message
    // and code. Without the flag the test would pass if nothing were thrown.
    bool thrown = false;
    try {
        ugly.onSigned(1);
    } catch (const Exception& e) {
        thrown = true;
        EXPECT_STREQ(e.what(), "Server returned malformed response.");
        EXPECT_EQ(e.code, serverErrorCode);
    }
    EXPECT_TRUE(thrown);
}

TEST(JsonFormatter, RedirectedOutputParsesAsJson) {
    const char* const pages[] = {
        R"([{"id": "1", "name": "tab\tquote\"back\\slash\u0001", "uni": "\u00e9\u4e2d", "on": false,
            "n": null, "size": 12, "ratio": 0.5, "nested": {"list": [1, 2], "empty": []}}])",
        R"([{"id": "2", "we\"ird\nname": "x"}])",
    };
    // One expected text serves both layouts, since they may differ in white space alone.
    for (const bool raw : {false, true}) {
        RedirectedOutput out;
        std::unique_ptr<ModelDefinitionObserver> formatter;
        if (raw) {
            formatter = std::make_unique<JsonUglyFormatter>(*out.stream);
        } else {
            formatter = std::make_unique<JsonFormatter>(*out.stream);
        }
        walkPages(*formatter, {pages[0], pages[1]});
        // json.loads accepts a single value, so this also proves that the two pages merged into
        // one array. Sorted keys and ASCII output make the comparison independent of member order
        // and of the console's encoding.
        EXPECT_EQ(out.python("print(json.dumps(json.loads(t), sort_keys=True, ensure_ascii=True))"),
                  "[{\"id\": \"1\", \"n\": null, \"name\": \"tab\\tquote\\\"back\\\\slash\\u0001\", "
                  "\"nested\": {\"empty\": [], \"list\": [1, 2]}, \"on\": false, \"ratio\": 0.5, \"size\": 12, "
                  "\"uni\": \"\\u00e9\\u4e2d\"}, {\"id\": \"2\", \"we\\\"ird\\nname\": \"x\"}]\n")
            << (raw ? "raw" : "pretty");
    }
}

}  // namespace
}  // namespace test
}  // namespace cli
