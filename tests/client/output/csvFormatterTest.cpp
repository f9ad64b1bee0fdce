// The "csv" and "csv_table" formats: the worked example, quoting, arrays of
// objects, sizes with and without units, and the output read back by
// Python's csv module.
#include "csvFormatter.h"

#include <memory>
#include <string>
#include <vector>

#include "exceptions.h"
#include "outputTestSupport.h"

namespace cli {
namespace test {
namespace {

// Runs JSON pages through the two CSV formatters and compares the full text they print with
// literal expectations. The formatters are observers of a walk over parsed records: walkPages
// drives whole listings, while tests that need an event or an ending JSON text cannot give call
// the begin, value and end methods themselves. CsvFormatter joins an array into one cell and
// CsvTableFormatter spreads it over further lines, so several tests give both the same page. Where
// columns are requested, setColumns is called before the first event.
const char* const csvExamplePage =
    R"([{"id": "7", "name": "alpha", "tags": ["a", "b"], "config": {"mode": "fast"}},
        {"id": "8", "name": "beta, 2nd", "state": null, "tags": [], "config": {"mode": "slow"}, "size": 3}])";

// Each request is a path of member names and a flag. A column flagged true is in the header even
// when the listing is empty; one flagged false shows up only once a record has the member. So
// "config.mode" is printed for the example page, while "owner", which neither record has, is not.
std::vector<ColumnRequest> csvExampleColumns() {
    return {{{"id"}, true}, {{"name"}, true}, {{"tags"}, true}, {{"config", "mode"}, false}, {{"owner"}, false}};
}

TEST(CsvFormatter, WorkedExample) {
    RecordingStream stream(false, 0);
    CsvFormatter formatter(stream, true);
    formatter.setColumns(csvExampleColumns());
    walkPages(formatter, {csvExamplePage});
    // The requested columns come first and "size", which was not requested, follows them. The two
    // tags of record 7 join to a,b and the comma forces the quotes. The null "state" of record 8
    // brings no column, and its empty "tags" leaves an empty cell.
    EXPECT_EQ(plain(stream.output), "id,name,tags,config.mode,size\n7,alpha,\"a,b\",fast,\n8,\"beta, 2nd\",,slow,3\n");
}

TEST(CsvTableFormatter, WorkedExample) {
    RecordingStream stream(false, 0);
    CsvTableFormatter formatter(stream, true);
    formatter.setColumns(csvExampleColumns());
    walkPages(formatter, {csvExamplePage});
    // Record 7 takes two lines because "tags" has two elements; the second line holds b alone,
    // with the other cells empty rather than repeated. The empty array of record 8 still leaves
    // that record its one line.
    EXPECT_EQ(plain(stream.output), "id,name,tags,config.mode,size\n7,alpha,a,fast,\n,,b,,\n8,\"beta, 2nd\",,slow,3\n");
}

// A text is quoted only when it holds a comma, a quote, a line feed or a carriage return, and
// quotes inside it are doubled. A lone quote thus becomes four: the doubled one and the enclosing
// pair.
TEST(CsvFormatter, Quoting) {
    struct Case {
        const char* text;
        const char* quoted;
    };
    const Case cases[] = {
        {"", ""},           {"plain", "plain"},   {"a\"", "\"a\"\"\""},
        {"a,b", "\"a,b\""}, {"a\nb", "\"a\nb\""}, {"a\rb", "\"a\rb\""},
        {"\"", "\"\"\"\""},
    };
    for (const Case& c : cases) EXPECT_EQ(CsvFormatterCommon::quote(c.text), c.quoted) << c.text;
}

// What the formatter F prints of one page.
template <typename F>
std::string printedAs(const char* page) {
    RecordingStream stream(false, 0);
    F formatter(stream, true);
    walkPages(formatter, {page});
    return plain(stream.output);
}

TEST(CsvFormatter, ArraysOfObjectsJoinOrGoDown) {
    const char* const page = R"([{"id": "p", "ports": [{"n": "1"}, {"n": "2"}], "on": true}])";
    // The objects of an array share one column per member path, here "ports.n", so their values
    // join in one cell or go down line by line just as plain elements do. The boolean is printed
    // as yes.
    EXPECT_EQ(printedAs<CsvFormatter>(page), "id,ports.n,on\np,\"1,2\",yes\n");
    EXPECT_EQ(printedAs<CsvTableFormatter>(page), "id,ports.n,on\np,1,yes\n,2,\n");
}

// A member whose name holds a "." has a column of its own beside the nested
// member of that path: neither value is lost or joined into the other's cell.
TEST(CsvFormatter, NoColumnHoldsTwoMembers) {
    const char* const page = R"([{"parent.pid": 7, "parent": {"pid": 99}}])";
    // The header text appears twice on purpose: columns are told apart by their path, a single
    // name "parent.pid" against "parent" then "pid", and not by the name printed for them.
    EXPECT_EQ(printedAs<CsvFormatter>(page), "parent.pid,parent.pid\n7,99\n");
    EXPECT_EQ(printedAs<CsvTableFormatter>(page), "parent.pid,parent.pid\n7,99\n");
}

// Only arrays add lines in the table layout. Nested objects widen the record instead, with columns
// in the order the walk meets their leaves.
TEST(CsvFormatter, NestedObjectStaysOnOneLine) {
    RecordingStream stream(false, 0);
    CsvTableFormatter formatter(stream, true);
    walkPages(formatter, {R"([{"a": {"b": "1", "c": {"d": "2"}}, "e": "3"}])"});
    EXPECT_EQ(plain(stream.output), "a.b,a.c.d,e\n1,2,3\n");
}

TEST(CsvFormatter, EmptyListings) {
    RecordingStream withColumns(false, 0);
    CsvFormatter formatter(withColumns, true);
    formatter.setColumns(csvExampleColumns());
    walkPages(formatter, {"[]"});
    // With no records, just the columns flagged true make up the header; "config.mode" and "owner"
    // are left out.
    EXPECT_EQ(plain(withColumns.output), "id,name,tags\n");

    RecordingStream bare(false, 0);
    CsvTableFormatter table(bare, true);
    walkPages(table, {"[]"});
    // Without requested columns or records the header has no fields, yet its line break is still
    // written.
    EXPECT_EQ(plain(bare.output), "\n");
}

TEST(CsvFormatter, PagesShareOneHeader) {
    RecordingStream stream(false, 0);
    CsvFormatter formatter(stream, true);
    walkPages(formatter, {R"([{"id": "1"}])", R"([{"id": "2", "x": "y"}])"});
    // Column "x" is first met on the second page but stands in the header, and record 1 gets an
    // empty cell for it. The header therefore cannot be written as soon as the first page ends.
    EXPECT_EQ(plain(stream.output), "id,x\n1,\n2,y\n");
}

// A listing that fails between its pages: the lines of the pages walked are
// written under their header, as the forms that print each page at its end
// have printed them, in both layouts; a listing that failed before any
// record writes nothing, not even a header; a page whose walk failed is
// written by no form.
TEST(CsvFormatter, AFailedListingWritesThePagesWalked) {
    const struct {
        const char* name;
        std::vector<const char*> pages;
        bool cutInAPage;
        const char* csv;
        const char* csvTable;
    } cases[] = {
        {"two pages",
         {R"([{"id": "1", "tags": ["a", "b"]}])", R"([{"id": "2"}])"},
         false,
         "id,tags\n1,\"a,b\"\n2,\n",
         "id,tags\n1,a\n,b\n2,\n"},
        {"no record", {"[]"}, false, "", ""},
        {"a page cut in its walk", {R"([{"id": "1"}])"}, true, "", ""},
    };
    for (const auto& c : cases) {
        for (const bool table : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (table ? ", csv table" : ", csv"));
            RecordingStream stream(false, 0);
            std::unique_ptr<CsvFormatterCommon> formatter;
            if (table) {
                formatter = std::make_unique<CsvTableFormatter>(stream, true);
            } else {
                formatter = std::make_unique<CsvFormatter>(stream, true);
            }
            // The list is opened and walked by hand because it has to end with endFailedList in
            // place of endList.
            formatter->beginList();
            for (const char* page : c.pages) {
                rapidjson::Document document;
                document.Parse(page);
                walk(document, *formatter);
            }
            // Opening an array and an object without closing them leaves the formatter as a walk
            // broken off inside a record would. Nothing at all is then expected, not even the
            // record of the page walked before.
            if (c.cutInAPage) {
                formatter->beginArray();
                formatter->beginObject();
            }
            formatter->endFailedList();
            EXPECT_EQ(plain(stream.output), table ? c.csvTable : c.csv);
        }
    }
}

// A listing of many pages is written as it comes: the lines held at once stay
// at the bound plus one page, whatever the length; one header leads, every
// line comes in order, and a column first met after the header was written
// leaves the lines' fields in place.
TEST(CsvFormatter, LongListingIsWrittenAsItComes) {
    const std::uint64_t perPage = 100;
    // Two lengths, 3000 and 12000 records, are held to the same limit, so a formatter that kept
    // lines in proportion to the listing would fail.
    for (const std::uint64_t pages : {std::uint64_t{30}, std::uint64_t{120}}) {
        RecordingStream stream(false, 0);
        CsvFormatter formatter(stream, true);
        formatter.setColumns({{{"id"}, true}, {{"name"}, true}});
        formatter.beginList();
        for (std::uint64_t page = 0; page < pages; ++page) {
            std::string text = "[";
            for (std::uint64_t i = 0; i < perPage; ++i) {
                const std::uint64_t id = page * perPage + i;
                if (i != 0) text += ",";
                text += "{\"id\": \"" + std::to_string(id) + "\", \"name\": \"n" + std::to_string(id) + "\"";
                // Only the last page has "late", by when the header is already out. The expected
                // text has neither that column nor its values, unlike a short listing, whose
                // header still takes in a column from a later page.
                if (page == pages - 1) text += ", \"late\": \"x\"";
                text += "}";
            }
            text += "]";
            rapidjson::Document document;
            document.Parse(text.c_str());
            ASSERT_FALSE(document.HasParseError());
            walk(document, formatter);
        }
        formatter.endList();
        EXPECT_LE(formatter.rowsHeldAtMost(), CsvFormatterCommon::rowsHeldBeforeWriting + perPage);

        std::string expected = "id,name\n";
        for (std::uint64_t id = 0; id < pages * perPage; ++id) {
            expected += std::to_string(id) + ",n" + std::to_string(id) + "\n";
        }
        EXPECT_EQ(plain(stream.output), expected);
    }
}

TEST(CsvFormatter, SizesWithAndWithoutUnits) {
    for (const bool units : {true, false}) {
        RecordingStream stream(false, 0);
        CsvFormatter formatter(stream, units);
        formatter.beginList();
        formatter.beginObject();
        formatter.beginMember("s");
        formatter.onUnsignedSize(size::object_size_t<unsigned long long>{1536});
        formatter.endMember();
        formatter.beginMember("d");
        formatter.onDoubleSize(size::object_size_t<double>{2048});
        formatter.endMember();
        formatter.endObject();
        formatter.endList();
        EXPECT_EQ(plain(stream.output), units ? "s,d\n1536 (1.50K),2048 (2.00K)\n" : "s,d\n1536,2048.00\n");
    }
}

// Between records neither a member nor a value is allowed, and inside a record a value needs an
// open member. The rejected events leave the formatter able to begin an object, and nothing
// reaches the stream.
TEST(CsvFormatter, MisplacedEventsAreMalformed) {
    RecordingStream stream(false, 0);
    CsvFormatter formatter(stream, true);
    formatter.beginList();
    EXPECT_THROW(formatter.beginMember("m"), MalformedServerResponse);
    EXPECT_THROW(formatter.onString("v"), MalformedServerResponse);
    formatter.beginObject();
    EXPECT_THROW(formatter.onNull(ModelDefinitionObserver::NoData()), MalformedServerResponse);
    EXPECT_EQ(plain(stream.output), "");
}

TEST(CsvFormatter, TerminalGetsNoControlCharacters) {
    RecordingStream console(true, 0);
    CsvFormatter formatter(console, true);
    walkPages(formatter, {"[{\"v\": \"a\\bb\\rc\"}]"});
    // Each control character becomes U+FFFD, three bytes in UTF-8, and the cell is not quoted for
    // the carriage return it held. The literal is split because b and c are hex digits and would
    // otherwise be read as part of the escape before them.
    EXPECT_EQ(plain(console.output),
              "v\na\xEF\xBF\xBD"
              "b\xEF\xBF\xBD"
              "c\n");
}

TEST(CsvFormatter, RedirectedOutputParsesAsCsv) {
    const char* const page =
        R"([{"id": "1", "text": "comma, \"quote\"\nline\rreturn\r\nboth", "uni": "\u00e9\u4e2d", "n": 3},
            {"id": "2", "text": "", "list": ["x", "y,z"]}])";
    for (const bool table : {false, true}) {
        RedirectedOutput out;
        std::unique_ptr<ModelDefinitionObserver> formatter;
        if (table) {
            formatter = std::make_unique<CsvTableFormatter>(*out.stream, true);
        } else {
            formatter = std::make_unique<CsvFormatter>(*out.stream, true);
        }
        walkPages(*formatter, {page});
        // newline='' stops Python from translating line ends, so the carriage returns inside the
        // quoted cell come back unchanged. Dumping the rows as JSON gives an ASCII text to
        // compare.
        const std::string rows = out.python("print(json.dumps(list(csv.reader(io.StringIO(t, newline='')))))");
        if (table) {
            EXPECT_EQ(rows,
                      "[[\"id\", \"text\", \"uni\", \"n\", \"list\"], "
                      "[\"1\", \"comma, \\\"quote\\\"\\nline\\rreturn\\r\\nboth\", \"\\u00e9\\u4e2d\", \"3\", \"\"], "
                      "[\"2\", \"\", \"\", \"\", \"x\"], [\"\", \"\", \"\", \"\", \"y,z\"]]\n");
        } else {
            // The element y,z is quoted by itself before the join, and the joined cell is then
            // quoted again. Reading the cell gives x,"y,z", which can be split as CSV once more
            // without mistaking the inner comma for a separator.
            EXPECT_EQ(rows,
                      "[[\"id\", \"text\", \"uni\", \"n\", \"list\"], "
                      "[\"1\", \"comma, \\\"quote\\\"\\nline\\rreturn\\r\\nboth\", \"\\u00e9\\u4e2d\", \"3\", \"\"], "
                      "[\"2\", \"\", \"\", \"\", \"x,\\\"y,z\\\"\"]]\n");
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace cli
