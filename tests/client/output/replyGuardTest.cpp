// One verdict on a reply in every output form: a member given twice in one
// object shows its first value only, and a value outside every object (null
// among the records) or an array among the records is a malformed reply in
// each form alike.
#include <functional>
#include <memory>

#include "csvFormatter.h"
#include "exceptions.h"
#include "jsonFormatter.h"
#include "nvpFormatter.h"
#include "outputTestSupport.h"
#include "tableFormatter.h"

namespace cli {
namespace test {
namespace {

struct Form {
    const char* name;
    std::function<std::unique_ptr<ModelDefinitionObserver>(CliPrintStream&)> make;
};

const Form forms[] = {
    {"nvp", [](CliPrintStream& s) { return std::make_unique<NvpFormatter>(s, true); }},
    {"csv", [](CliPrintStream& s) { return std::make_unique<CsvFormatter>(s, true); }},
    {"csv_table", [](CliPrintStream& s) { return std::make_unique<CsvTableFormatter>(s, true); }},
    {"table", [](CliPrintStream& s) { return std::make_unique<TableFormatter>(s, false); }},
    {"json", [](CliPrintStream& s) { return std::make_unique<JsonFormatter>(s); }},
    {"json_raw", [](CliPrintStream& s) { return std::make_unique<JsonUglyFormatter>(s); }},
};

// `reply` walked through the guard into the form's formatter, as a command
// prints one reply; what the form printed.
std::string printed(const Form& form, const char* reply) {
    rapidjson::Document document;
    document.Parse(reply);
    EXPECT_FALSE(document.HasParseError()) << reply;
    RecordingStream stream(false, 0);
    const std::unique_ptr<ModelDefinitionObserver> formatter = form.make(stream);
    ReplyGuard guard(*formatter);
    formatter->beginList();
    walk(document, guard);
    formatter->endList();
    return plain(stream.output);
}

TEST(ReplyGuard, AMemberGivenTwiceShowsItsFirstValueInEveryForm) {
    // The second "name" would be quoted apart in CSV, and the second "cfg"
    // holds members of its own: none of it is shown, what follows is.
    const char* const reply =
        R"([{"name": "first\"name", "name": "second-name", "cfg": {"a": "first-a"},)"
        R"( "cfg": {"a": "second-a", "b": {"c": "second-c"}, "d": ["second-d"]}, "after": "kept-after"}])";
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        const std::string out = printed(form, reply);
        for (const char* shown : {"first", "first-a", "kept-after"})
            EXPECT_NE(out.find(shown), std::string::npos) << out;
        for (const char* left : {"second-name", "second-a", "second-c", "second-d"}) {
            EXPECT_EQ(out.find(left), std::string::npos) << out;
        }
    }
}

TEST(ReplyGuard, AValueOutsideEveryObjectIsMalformedInEveryForm) {
    for (const char* reply : {R"([null, {"name": "a"}])", R"([{"name": "a"}, "text"])", R"([[1]])",
                              R"([{"name": "a"}, [{"name": "b"}]])", R"([[{"name": "a"}]])"}) {
        for (const Form& form : forms) {
            SCOPED_TRACE(std::string(form.name) + " " + reply);
            EXPECT_THROW(printed(form, reply), MalformedServerResponse);
        }
    }
}

// Told before a walk, so that no form prints the first records of a reply it
// then refuses: a record, or an array of records, whatever their members hold.
TEST(ReplyGuard, PrintableRepliesAreARecordOrAnArrayOfRecords) {
    const struct {
        const char* reply;
        bool printable;
    } cases[] = {
        {R"({"a": [1, null]})", true},
        {R"([])", true},
        {R"([{}, {"a": [[{"b": 1}], []]}])", true},
        {R"([null, {"a": 1}])", false},
        {R"([{}, [{}, 1]])", false},
        // An array where a record belongs, beside records or alone.
        {R"([{}, [{"a": null}], []])", false},
        {R"([{"a": 1}, [{"a": 2}]])", false},
        {R"([[{"a": 1}]])", false},
        {R"([[]])", false},
        {R"("text")", false},
        {R"(null)", false},
    };
    for (const auto& c : cases) {
        rapidjson::Document document;
        document.Parse(c.reply);
        ASSERT_FALSE(document.HasParseError()) << c.reply;
        EXPECT_EQ(ReplyGuard::printable(document), c.printable) << c.reply;
    }
}

TEST(ReplyGuard, RecordsPassWhole) {
    const char* const reply = R"([{"name": "a", "tags": ["t1", "t2"], "cfg": {"name": "inner"}}, {"name": "b"}])";
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        RecordingStream direct(false, 0);
        const std::unique_ptr<ModelDefinitionObserver> formatter = form.make(direct);
        walkPages(*formatter, {reply});
        EXPECT_EQ(printed(form, reply), plain(direct.output));
    }
}

}  // namespace
}  // namespace test
}  // namespace cli
