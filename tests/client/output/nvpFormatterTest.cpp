// The name = value format: the worked example, single-record mode, record
// numbers, nested arrays of objects and padding by code points.
#include "nvpFormatter.h"

#include "exceptions.h"
#include "outputTestSupport.h"

namespace cli {
namespace test {
namespace {

// Checks the name = value layout by walking JSON pages, or sending single events, into a formatter
// and comparing the recorded text. The formatter's flag selects the form for one record, which
// drops the number and the indent beside it. Names are padded so that the equals signs line up,
// which makes the expected spaces depend on the longest name in a record. Some tests compare the
// style marks as well, others only the plain text.
const char* const nvpExamplePage =
    R"([{"id": "7", "name": "alpha", "tags": ["a", "b"], "config": {"mode": "fast"}},
        {"id": "8", "name": "beta", "tags": [], "config": {"mode": "slow"}}])";

TEST(NvpFormatter, WorkedExample) {
    RecordingStream stream(false, 0);
    NvpFormatter formatter(stream, false);
    // The index counts from zero while the printed numbers count from one, so 0 gives "1:".
    formatter.setRecordIndex(0);
    walkPages(formatter, {nvpExamplePage});
    EXPECT_EQ(plain(stream.output),
              "1:    id     = 7\n      name   = alpha\n      tags   = a, b\n      config:\n        mode = fast\n"
              "\n"
              "2:    id     = 8\n      name   = beta\n      tags   = \n      config:\n        mode = slow\n");
    // The line break after the last record stays pending.
    EXPECT_TRUE(stream.hasPending_);
    // The break that sets records apart is held back until more output follows. That is why a
    // blank line stands between the two records and none after the last.
    EXPECT_EQ(stream.pending_.str(), "\n");
}

TEST(NvpFormatter, HeaderIsBrightOnConsole) {
    RecordingStream stream(true, 0);
    NvpFormatter formatter(stream, false);
    walkPages(formatter, {R"([{"id": "7"}])"});
    // The bright style covers the number with its padding to six columns and ends before the first
    // name.
    EXPECT_EQ(stream.output, "{2}1:    {0}id = 7\n");
}

// A lone record is printed without number or indent. After setRecordIndex(0), a page of three
// records is numbered even though the flag is true.
TEST(NvpFormatter, SingleRecordMode) {
    RecordingStream one(false, 0);
    NvpFormatter single(one, true);
    walkPages(single, {R"([{"id": "7", "name": "alpha", "tags": ["a", "b"], "config": {"mode": "fast"}}])"});
    EXPECT_EQ(plain(one.output), "id     = 7\nname   = alpha\ntags   = a, b\nconfig:\n  mode = fast\n");

    RecordingStream two(false, 0);
    NvpFormatter numbered(two, true);
    numbered.setRecordIndex(0);
    walkPages(numbered, {R"([{"id": "7"}, {"id": "8"}, {"id": "9"}])"});
    EXPECT_EQ(plain(two.output), "1:    id = 7\n\n2:    id = 8\n\n3:    id = 9\n");
}

TEST(NvpFormatter, RecordNumbers) {
    struct Case {
        int index;
        const char* output;
    };
    // The number and its colon are padded to six columns. 10000: fills them exactly, and 100000:
    // takes seven, so the name follows without a space and nothing is cut off.
    const Case cases[] = {
        {100, "101:  id = 7\n"},
        {99999, "100000:id = 7\n"},
        {9999, "10000:id = 7\n"},
    };
    for (const Case& c : cases) {
        RecordingStream stream(false, 0);
        NvpFormatter formatter(stream, false);
        formatter.setRecordIndex(c.index);
        walkPages(formatter, {R"([{"id": "7"}])"});
        EXPECT_EQ(plain(stream.output), c.output) << c.index;
    }
}

// Null and an empty array both leave the value empty, but their names are still printed and padded
// to the width of "list". Wrong data gets a style of its own.
TEST(NvpFormatter, NullEmptyArrayAndWrongData) {
    RecordingStream stream(true, 0);
    NvpFormatter formatter(stream, false);
    formatter.beginList();
    formatter.beginObject();
    formatter.beginMember("n");
    formatter.onNull(ModelDefinitionObserver::NoData());
    formatter.endMember();
    formatter.beginMember("list");
    formatter.beginArray();
    formatter.endArray();
    formatter.endMember();
    formatter.beginMember("w");
    formatter.onWrongData(ModelDefinitionObserver::NoData());
    formatter.endMember();
    formatter.endObject();
    formatter.endList();
    EXPECT_EQ(stream.output, "{2}1:    {0}n    = \n      list = \n      w    = {4}(wrong data){0}\n");
}

TEST(NvpFormatter, ArrayOfObjectsInsideRecord) {
    RecordingStream stream(false, 0);
    NvpFormatter formatter(stream, false);
    walkPages(formatter, {R"([{"id": "7", "ports": [{"n": "1", "speed": "fast"}, {"n": "2"}]}])"});
    // Each object of the array is aligned by itself: "speed" widens the first one, while the
    // second pads only to "n". A line of nothing but the record's indent parts them.
    EXPECT_EQ(plain(stream.output),
              "1:    id    = 7\n      ports:\n        n     = 1\n        speed = fast\n      \n        n = 2\n");
}

TEST(NvpFormatter, NamesArePaddedByCodePoints) {
    RecordingStream stream(false, 0);
    NvpFormatter formatter(stream, true);
    // Each of the two characters takes three bytes in UTF-8, so padding by bytes would count six
    // columns instead of two.
    walkPages(formatter, {"{\"\xE5\x90\x8D\xE5\x89\x8D\": \"x\", \"abc\": \"y\"}"});
    // Two wide characters count as two: "abc" is the widest name.
    EXPECT_EQ(plain(stream.output), "\xE5\x90\x8D\xE5\x89\x8D  = x\nabc = y\n");
}

TEST(NvpFormatter, WrappedValueContinuesUnderItself) {
    RecordingStream stream(true, 20);
    NvpFormatter formatter(stream, true);
    walkPages(formatter, {R"({"nm": "one two three four five"})"});
    // With a width of 20, "nm = " takes 5 columns and "one two three" 13, which makes 18; adding "
    // four" would reach 23. The rest goes on the next line, indented by the same 5 columns.
    EXPECT_EQ(plain(stream.output), "nm = one two three\n     four five\n");
}

TEST(NvpFormatter, MisplacedEventsAreMalformed) {
    RecordingStream stream(false, 0);
    NvpFormatter formatter(stream, false);
    EXPECT_THROW(formatter.beginMember("m"), MalformedServerResponse);
    EXPECT_THROW(formatter.onString("v"), MalformedServerResponse);
    // An open object is not enough for a value: it must also belong to a member.
    formatter.beginObject();
    EXPECT_THROW(formatter.onBool(true), MalformedServerResponse);
}

// Control characters of the server's texts are shown escaped, at a terminal
// and redirected alike (a file is shown later by a pager); line feeds and
// tabs lay the value out.
TEST(NvpFormatter, ControlCharactersAreShownEscaped) {
    for (const bool atTerminal : {true, false}) {
        RecordingStream stream(atTerminal, 0);
        NvpFormatter formatter(stream, true);
        walkPages(formatter, {"{\"v\": \"a\\bb\\u001b[2J\\tc\"}"});
        EXPECT_EQ(plain(stream.output), "v = a\\u0008b\\u001B[2J\tc\n") << atTerminal;
    }
}

}  // namespace
}  // namespace test
}  // namespace cli
