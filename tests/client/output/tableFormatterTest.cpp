// The table format: the worked example on a 50-column console and uncut on a
// pipe, arrays down rows, nested columns, fitting rules and cut cells.
#include "tableFormatter.h"

#include "exceptions.h"
#include "outputTestSupport.h"

namespace cli {
namespace test {
namespace {

const char* const tableExamplePage =
    R"([{"id": "A1", "name": "backup-volume", "size": 12, "description": "nightly copy of the main database"},
        {"id": "A2", "name": "logs", "size": 7, "description": "rotated logs"}])";

std::vector<ColumnRequest> tableExampleColumns() {
    return {{{"id"}, true}, {{"name"}, true}, {{"size"}, true}, {{"description"}, true}};
}

TEST(TableFormatter, WorkedExampleOnFiftyColumnConsole) {
    // A console 50 columns wide reports 49.
    RecordingStream stream(true, 49);
    TableFormatter formatter(stream, true);
    formatter.setRecordIndex(0);
    formatter.setColumns(tableExampleColumns());
    walkPages(formatter, {tableExamplePage});
    EXPECT_EQ(plain(stream.output),
              " #  | id |   name   | size |    description    \n"
              "----+----+----------+------+--------------------\n"
              "  1 | A1 | backup-~ |   12 | nightly copy of t~\n"
              "  2 | A2 | logs     |    7 | rotated logs      \n");
    // Names green, values bright, the cut mark grey.
    EXPECT_NE(stream.output.find("{1}name{0}"), std::string::npos);
    EXPECT_NE(stream.output.find("{2}backup-{5}~{0}"), std::string::npos);
}

TEST(TableFormatter, WorkedExampleUncutOnPipe) {
    RecordingStream stream(false, 0);
    TableFormatter formatter(stream, true);
    formatter.setColumns(tableExampleColumns());
    walkPages(formatter, {tableExamplePage});
    EXPECT_EQ(plain(stream.output),
              " #  | id |     name      | size |            description           \n"
              "----+----+---------------+------+-----------------------------------\n"
              "  1 | A1 | backup-volume |   12 | nightly copy of the main database\n"
              "  2 | A2 | logs          |    7 | rotated logs                     \n");
}

TEST(TableFormatter, FitOffNeverCuts) {
    RecordingStream stream(true, 30);
    TableFormatter formatter(stream, false);
    formatter.setColumns(tableExampleColumns());
    walkPages(formatter, {tableExamplePage});
    EXPECT_NE(plain(stream.output).find("backup-volume"), std::string::npos);
}

TEST(TableFormatter, EmptyListings) {
    RecordingStream stream(false, 0);
    TableFormatter formatter(stream, true);
    formatter.setColumns({{{"id"}, true}, {{"name"}, true}, {{"hidden"}, false}});
    walkPages(formatter, {"[]"});
    EXPECT_EQ(plain(stream.output), " #  | id | name\n----+----+------\n");

    RecordingStream bare(false, 0);
    TableFormatter noColumns(bare, true);
    walkPages(noColumns, {"[]"});
    EXPECT_EQ(plain(bare.output), "\n\n");
}

TEST(TableFormatter, ArrayRowsNestedColumnsAndLineFeeds) {
    RecordingStream stream(false, 0);
    TableFormatter formatter(stream, true);
    walkPages(formatter, {R"([{"id": "x", "tags": ["a", "b", "c"], "cfg": {"mode": "fast"}, "note": "two\nlines"},
                               {"id": "y", "n": null, "e": []}])"});
    EXPECT_EQ(plain(stream.output),
              " #  | id | tags | cfg.mode |   note   \n"
              "----+----+------+----------+-----------\n"
              "  1 | x  | a    | fast     | two lines\n"
              "    |    | b    |          |          \n"
              "    |    | c    |          |          \n"
              "  2 | y  |      |          |          \n");
}

// Every member has a column of its own: one named "#" beside the record
// numbers, one whose name holds a "." beside the nested member of that path.
TEST(TableFormatter, NoColumnHoldsTwoMembers) {
    RecordingStream stream(false, 0);
    TableFormatter formatter(stream, true);
    formatter.setColumns({{{"parent", "pid"}, false}});
    walkPages(formatter, {R"([{"#": "x", "parent.pid": 7, "parent": {"pid": 99}}, {"parent": {"pid": 5}}])"});
    EXPECT_EQ(plain(stream.output),
              " #  | parent.pid | #  | parent.pid\n"
              "----+------------+----+------------\n"
              "  1 |         99 | x  |          7\n"
              "  2 |          5 |    |           \n");
}

TEST(TableFormatter, FixedColumnsKeepWidthAndHiddenCountsInOverhead) {
    // Fixed "#" and "id" stay whole; the other columns share what is left.
    RecordingStream stream(true, 29);
    TableFormatter formatter(stream, true);
    formatter.setColumns({{{"id"}, true}, {{"a"}, true}, {{"unused"}, false}});
    walkPages(formatter, {R"([{"id": "identifier", "a": "abcdefghijklmnop"}])"});
    // A = 28, O = 5 * 4 - 1 = 19 (the hidden column counts), F = 0 + 8, B = 1:
    // "a" narrows from 14 to 1 and is cut.
    EXPECT_EQ(plain(stream.output),
              " #  |     id     |  a \n"
              "----+------------+-----\n"
              "  1 | identifier | ab~\n");
}

TEST(TableFormatter, NumbersAlignRightStringsLeft) {
    RecordingStream stream(false, 0);
    TableFormatter formatter(stream, true);
    walkPages(formatter,
              {R"([{"word": "x", "count": 5, "flag": true}, {"word": "long", "count": 12345, "flag": false}])"});
    EXPECT_EQ(plain(stream.output),
              " #  | word | count | flag\n"
              "----+------+-------+------\n"
              "  1 | x    |     5 | yes \n"
              "  2 | long | 12345 | no  \n");
}

TEST(TableFormatter, WideCharactersCountTwoColumns) {
    RecordingStream stream(false, 0);
    TableFormatter formatter(stream, true);
    walkPages(formatter, {"[{\"v\": \"\xE4\xB8\xAD\xE6\x96\x87\"}, {\"v\": \"ab\"}]"});
    EXPECT_EQ(plain(stream.output),
              " #  |  v  \n"
              "----+------\n"
              "  1 | \xE4\xB8\xAD\xE6\x96\x87\n"
              "  2 | ab  \n");
}

TEST(TableFormatter, AListingIsPrintedPageByPage) {
    RecordingStream stream(false, 0);
    TableFormatter formatter(stream, true);
    formatter.setColumns({{{"id"}, true}, {{"name"}, true}});
    const auto page = [&](const char* text) {
        rapidjson::Document document;
        document.Parse(text);
        walk(document, formatter);
    };
    formatter.beginList();
    page(R"([{"id": "1", "name": "ab"}, {"id": "2", "name": "cd"}])");
    // The first page is out before the listing ends.
    const std::string header = " #  | id | name\n----+----+------\n";
    EXPECT_EQ(plain(stream.output), header + "  1 | 1  | ab  \n  2 | 2  | cd  \n");
    // A page that fits the same widths continues the table; an empty one adds nothing.
    page(R"([{"id": "3", "name": "ef"}])");
    page("[]");
    EXPECT_EQ(plain(stream.output), header + "  1 | 1  | ab  \n  2 | 2  | cd  \n  3 | 3  | ef  \n");
    // A page with a wider cell has a header laid out for it.
    page(R"([{"id": "4", "name": "much longer"}])");
    formatter.endList();
    EXPECT_EQ(plain(stream.output), header + "  1 | 1  | ab  \n  2 | 2  | cd  \n  3 | 3  | ef  \n" +
                                        " #  | id |    name    \n----+----+-------------\n  4 | 4  | much longer\n");
}

TEST(TableFormatter, MisplacedEventsAreMalformed) {
    RecordingStream stream(false, 0);
    TableFormatter formatter(stream, true);
    formatter.beginList();
    EXPECT_THROW(formatter.beginMember("m"), MalformedServerResponse);
    EXPECT_THROW(formatter.onString("v"), MalformedServerResponse);
    EXPECT_EQ(plain(stream.output), "");
}

// Control characters of the server's texts are shown escaped, at a terminal
// and redirected alike (a file is shown later by a pager); line breaks
// become blanks, so that a row stays one line.
TEST(TableFormatter, ControlCharactersAreShownEscaped) {
    for (const bool atTerminal : {true, false}) {
        RecordingStream stream(atTerminal, 0);
        TableFormatter formatter(stream, false);
        walkPages(formatter, {"[{\"v\": \"a\\bb\\rc\\td\"}]"});
        EXPECT_NE(plain(stream.output).find("a\\u0008b c\\u0009d"), std::string::npos) << stream.output;
    }
}

}  // namespace
}  // namespace test
}  // namespace cli
