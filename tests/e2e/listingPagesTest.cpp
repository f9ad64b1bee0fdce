// A listing against a test server whose pages go wrong: each page is checked
// before any of it is printed, in every output form, so that no record is
// printed twice, none is left out while the run says it ended well, and the
// pages printed before a refused one stay printed (in CSV too); an empty
// whole reply or a 416 past the end of a listing whose total is not told ends
// it, and one short of a total told does not; an offset over a listing
// answered whole skips the records before it, whatever range in another unit
// than records it names.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "client/frame/frameTestSupport.h"
#include "e2e/exitCodes.h"
#include "e2e/serverFixture.h"
#include "e2e/testServer.h"

namespace cli {
namespace {

using test::RunResult;

const char pagesMalformed[] = "Server returned malformed response.\n";

std::string formName(const std::vector<std::string>& form) {
    std::string name = "table";
    if (!form.empty()) name = form[1] + (form.size() > 2 ? " " + form[2] : "");
    return name;
}

// The name of the listing's record `number` (from 1): the server's own twelve
// volumes, then the ones the test adds, or those of a long listing.
std::string volumeName(int number) {
    char text[32];
    std::snprintf(text, sizeof text, number <= 12 ? "vol%02d" : "bulk%04d", number);
    return text;
}
std::string longName(int number) {
    char text[32];
    std::snprintf(text, sizeof text, "long%08d", number);
    return text;
}

// The names of the records `first` to `last` (from 1), as `name` makes them.
std::vector<std::string> namesOf(int first, int last, std::string (*name)(int) = volumeName) {
    std::vector<std::string> names;
    for (int number = first; number <= last; ++number) names.push_back(name(number));
    return names;
}

// The record names in `out`, in the order printed, each as often as printed.
std::vector<std::string> printedNames(const std::string& out) {
    static const std::regex names("vol[0-9]{2}|bulk[0-9]{4}|long[0-9]{8}");
    std::vector<std::string> found;
    for (std::sregex_iterator at(out.begin(), out.end(), names), end; at != end; ++at) found.push_back(at->str());
    return found;
}

class ListingPagesTest : public test::ServerHome {
protected:
    RunResult run(const std::vector<std::string>& words, const std::vector<std::string>& form) {
        std::vector<std::string> args{
            "-d", "http://127.0.0.1", "-port",   std::to_string(server_->port()), "-u", "admin",
            "-p", password_,          "-nocache"};
        args.insert(args.end(), words.begin(), words.end());
        args.insert(args.end(), form.begin(), form.end());
        return test::runHalvcmd(home_, args);
    }

    // One listing in every form: the exit code, the error stream and the
    // records printed, in order.
    struct Listing {
        const char* name;
        const char* control;  // the server's settings for it
        std::vector<std::string> words;
        int exitCode;
        std::string err;  // the error stream whole ("" for nothing)
        std::vector<std::string> printed;
    };
    void expectInEveryForm(const Listing& listing) {
        ASSERT_TRUE(server_->control(listing.control)) << listing.name;
        for (const std::vector<std::string>& form : test::outputForms) {
            SCOPED_TRACE(std::string(listing.name) + ", " + formName(form));
            const RunResult result = run(listing.words, form);
            EXPECT_EQ(result.exitCode, listing.exitCode) << result.err;
            EXPECT_EQ(result.err, listing.err);
            const std::vector<std::string> printed = printedNames(result.out);
            EXPECT_EQ(printed.size(), listing.printed.size());
            EXPECT_TRUE(printed == listing.printed) << result.out.substr(0, 2000);
            // A listing that ended well is one JSON document in both JSON forms.
            if (listing.exitCode == test::listingDone && form.size() > 1 && form[1] == "json") {
                rapidjson::Document document;
                document.Parse(result.out.c_str());
                EXPECT_FALSE(document.HasParseError())
                    << result.out.substr(std::max<std::size_t>(result.out.size(), 300) - 300);
                EXPECT_TRUE(document.IsArray() && document.Size() == listing.printed.size());
            }
        }
    }
};

// A server that never tells the total answers the Range past the end with a
// whole reply that holds no record: the listing ended, every record printed
// once. A whole reply that holds records after pages of the listing would
// print them twice and stays malformed.
TEST_F(ListingPagesTest, AnEmptyWholeReplyEndsAListingWhoseTotalIsNotTold) {
    const std::vector<std::string> all{"volume", "show", "-all"};
    const Listing listings[] = {
        {"an empty 200 past the end",
         R"({"long_listing": {"records": 1000}, "page_answers": {"1000": {"status": 200}}})", all, test::listingDone,
         "", namesOf(1, 1000, longName)},
        {"an empty 200 after a short page",
         R"({"long_listing": {"records": 999}, "page_answers": {"999": {"status": 200}}})", all, test::listingDone, "",
         namesOf(1, 999, longName)},
        // The same listing ended by a 416, as before.
        {"a 416 past the end", R"({"long_listing": {"records": 1000}, "page_answers": {}})", all, test::listingDone, "",
         namesOf(1, 1000, longName)},
        {"a 416 after a short page", R"({"long_listing": {"records": 999}, "page_answers": {}})", all,
         test::listingDone, "", namesOf(1, 999, longName)},
        {"a 200 holding records past the end",
         R"({"long_listing": {"records": 1000}, "page_answers": {"1000": {"status": 200, "records": [0, 5]}}})", all,
         test::serverError, pagesMalformed, namesOf(1, 1000, longName)},
    };
    for (const Listing& listing : listings) expectInEveryForm(listing);
}

// Pages that start elsewhere than the window asked for, or hold other records
// than their Content-Range names, are refused before any of their records is
// printed; the pages before them stay printed in every form, and the run never
// ends well short of the total the server told, by an empty page or a 416,
// unless that reply's own total says the listing shrank. A 200 that names a
// window from before the one asked for and holds it is cut there.
TEST_F(ListingPagesTest, APageIsCheckedBeforeAnyOfItIsPrinted) {
    ASSERT_TRUE(server_->control(R"({"populate": 988})"));
    const std::vector<std::string> all{"volume", "show", "-all"};
    const std::vector<std::string> byDefault{"volume", "show"};
    const std::string limit =
        "Displayed 100 out of 1000 records. Use \"-limit\" or \"-all\" options to override the "
        "default limit of 100 records.\n";
    const Listing listings[] = {
        // Exact pages of 200 and of 50 of 1000.
        {"pages of 200", R"({"page_size": 200, "page_answers": {}})", all, test::listingDone, "", namesOf(1, 1000)},
        {"pages of 50", R"({"page_size": 50, "page_answers": {}})", all, test::listingDone, "", namesOf(1, 1000)},
        {"pages of 50 by default", R"({"page_size": 50, "page_answers": {}})", byDefault, test::limitWarning, limit,
         namesOf(1, 100)},
        // The second page of 200 starts 50 records early, or 50 late.
        {"an overlapping page",
         R"({"page_size": 200, "page_answers": {"200": {"records": [150, 350], "content_range": "150-349/1000"}}})",
         all, test::serverError, pagesMalformed, namesOf(1, 200)},
        {"a page after a gap",
         R"({"page_size": 200, "page_answers": {"200": {"records": [250, 450], "content_range": "250-449/1000"}}})",
         all, test::serverError, pagesMalformed, namesOf(1, 200)},
        // The third page of 50 holds 40 records; the first one 60.
        {"a page short of its range",
         R"({"page_size": 50, "page_answers": {"100": {"records": [100, 140], "content_range": "100-149/1000"}}})", all,
         test::serverError, pagesMalformed, namesOf(1, 100)},
        {"a page beyond its range",
         R"({"page_size": 50, "page_answers": {"0": {"records": [0, 60], "content_range": "0-49/1000"}}})",
         byDefault,
         test::serverError,
         pagesMalformed,
         {}},
        // An empty page for a range inside the total, or naming no range.
        {"an empty page inside the total",
         R"({"page_size": 200, "page_answers": {"200": {"content_range": "200-399/1000"}}})", all, test::serverError,
         pagesMalformed, namesOf(1, 200)},
        {"an empty page short of the total",
         R"({"page_size": 200, "page_answers": {"200": {"content_range": "*/1000"}}})", all, test::serverError,
         pagesMalformed, namesOf(1, 200)},
        {"an empty page of no total short of the total",
         R"({"page_size": 200, "page_answers": {"200": {"content_range": "*/*"}}})", all, test::serverError,
         pagesMalformed, namesOf(1, 200)},
        // A 416 for the second page of 200, short of the 1000 told, whatever
        // it says of the total; or where the listing shrank to 200.
        {"a 416 short of the total",
         R"({"page_size": 200, "page_answers": {"200": {"status": 416, "content_range": "*/1000"}}})", all,
         test::serverError, pagesMalformed, namesOf(1, 200)},
        {"a 416 of no total short of the total",
         R"({"page_size": 200, "page_answers": {"200": {"status": 416, "content_range": "*/*"}}})", all,
         test::serverError, pagesMalformed, namesOf(1, 200)},
        {"a 416 without a range short of the total", R"({"page_size": 200, "page_answers": {"200": {"status": 416}}})",
         all, test::serverError, pagesMalformed, namesOf(1, 200)},
        {"a 416 where the listing shrank",
         R"({"page_size": 200, "page_answers": {"200": {"status": 416, "content_range": "*/200"}}})", all,
         test::listingDone, "", namesOf(1, 200)},
        // The second page answered 200 from 50 records early: cut where
        // asked; or with the first page again, none of the window asked for.
        {"an overlapping 200",
         R"({"page_size": 200,
             "page_answers": {"200": {"status": 200, "records": [150, 350], "content_range": "150-349/1000"}}})",
         all, test::listingDone, "", namesOf(1, 1000)},
        {"a 200 before the window",
         R"({"page_size": 200,
             "page_answers": {"200": {"status": 200, "records": [0, 200], "content_range": "0-199/1000"}}})",
         all, test::serverError, pagesMalformed, namesOf(1, 200)},
    };
    for (const Listing& listing : listings) expectInEveryForm(listing);
}

// A server that answers the window from `first` of the volume listing with
// 200, its first `count` records and `range` as their Content-Range.
std::string wholeAt(const char* first, int count, const char* range) {
    return std::string(R"({"range_ignored_after": null, "window_status": 206, "page_size": null, "page_answers": {")") +
           first + R"(": {"status": 200, "records": [0, )" + std::to_string(count) + R"(], "content_range": ")" +
           range + R"("}}})";
}

// A listing answered whole (its Range ignored) starts at the offset: the
// records before it are skipped, the limit counts from there, and an offset
// past the end is refused as a server that pages refuses it; so does one that
// names itself, by its range of records or by its total, and one whose range
// is in bytes. A whole reply whose Content-Range names the window asked for is
// that window, as a partial one is, and is refused as one when it names
// another after it.
TEST_F(ListingPagesTest, AnOffsetSkipsTheRecordsBeforeItInAWholeReply) {
    ASSERT_TRUE(server_->control(R"({"populate": 138})"));
    const std::string limit =
        "Displayed 100 out of 150 records. Use \"-limit\" or \"-all\" options to override the "
        "default limit of 100 records.\n";
    const char* const whole =
        R"({"range_ignored_after": 0, "window_status": 206, "page_size": null, "page_answers": {}})";
    const char* const paged =
        R"({"range_ignored_after": null, "window_status": 206, "page_size": null, "page_answers": {}})";
    // Each window answered 200 with its records and its Content-Range.
    const char* const windows =
        R"({"range_ignored_after": null, "window_status": 200, "page_size": null, "page_answers": {}})";
    const std::string named3 = wholeAt("3", 150, "0-149/150");
    const std::string named10 = wholeAt("10", 150, "0-149/150");
    const std::string named200 = wholeAt("200", 150, "0-149/150");
    const std::string bytes0 = wholeAt("0", 150, "bytes 0-14999/15000");
    const std::string bytes3 = wholeAt("3", 150, "bytes 0-14999/15000");
    const std::string bytes10 = wholeAt("10", 150, "bytes 0-14999/15000");
    const std::string bytes140 = wholeAt("140", 150, "bytes 0-14999/15000");
    const std::string total0 = wholeAt("0", 150, "*/150");
    const std::string total10 = wholeAt("10", 150, "*/150");
    const std::string beyond =
        "Requested offset 200 cannot be satisfied. Available number of records on the server is 150.\n";
    const Listing listings[] = {
        {"-offset 10 -limit 5",
         whole,
         {"volume", "show", "-offset", "10", "-limit", "5"},
         test::listingDone,
         "",
         namesOf(11, 15)},
        {"-offset 10", whole, {"volume", "show", "-offset", "10"}, test::limitWarning, limit, namesOf(11, 110)},
        {"-offset 140 -all",
         whole,
         {"volume", "show", "-offset", "140", "-all"},
         test::listingDone,
         "",
         namesOf(141, 150)},
        {"-offset 200",
         whole,
         {"volume", "show", "-offset", "200"},
         test::serverError,
         "Requested offset 200 cannot be satisfied. Available number of records on the server is 150.\n",
         {}},
        // Without an offset, and the same offsets on a server that pages.
        {"no offset", whole, {"volume", "show", "-all"}, test::listingDone, "", namesOf(1, 150)},
        {"-offset 10 -limit 5 in pages",
         paged,
         {"volume", "show", "-offset", "10", "-limit", "5"},
         test::listingDone,
         "",
         namesOf(11, 15)},
        {"-offset 200 in pages",
         paged,
         {"volume", "show", "-offset", "200"},
         test::serverError,
         "Requested offset 200 cannot be satisfied. Available number of records on the server is 150.\n",
         {}},
        // Windows answered 200: each is the window its Content-Range names.
        {"-offset 3 -limit 10 in windows",
         windows,
         {"volume", "show", "-offset", "3", "-limit", "10"},
         test::listingDone,
         "",
         namesOf(4, 13)},
        {"-offset 10 -limit 5 in windows",
         windows,
         {"volume", "show", "-offset", "10", "-limit", "5"},
         test::listingDone,
         "",
         namesOf(11, 15)},
        {"no option in windows", windows, {"volume", "show"}, test::limitWarning, limit, namesOf(1, 100)},
        // The whole listing answered 200 naming itself, in records or by its
        // total, or naming a range in bytes: cut at the offset and the limit.
        {"named, -offset 3 -limit 4",
         named3.c_str(),
         {"volume", "show", "-offset", "3", "-limit", "4"},
         test::listingDone,
         "",
         namesOf(4, 7)},
        {"named, -offset 10",
         named10.c_str(),
         {"volume", "show", "-offset", "10"},
         test::limitWarning,
         limit,
         namesOf(11, 110)},
        {"named, -offset 200", named200.c_str(), {"volume", "show", "-offset", "200"}, test::serverError, beyond, {}},
        {"in bytes", bytes0.c_str(), {"volume", "show"}, test::limitWarning, limit, namesOf(1, 100)},
        {"in bytes, -all", bytes0.c_str(), {"volume", "show", "-all"}, test::listingDone, "", namesOf(1, 150)},
        {"in bytes, -offset 3 -limit 4",
         bytes3.c_str(),
         {"volume", "show", "-offset", "3", "-limit", "4"},
         test::listingDone,
         "",
         namesOf(4, 7)},
        {"in bytes, -offset 140 -all",
         bytes140.c_str(),
         {"volume", "show", "-offset", "140", "-all"},
         test::listingDone,
         "",
         namesOf(141, 150)},
        {"of */150", total0.c_str(), {"volume", "show"}, test::limitWarning, limit, namesOf(1, 100)},
        {"of */150, -offset 10 -limit 5",
         total10.c_str(),
         {"volume", "show", "-offset", "10", "-limit", "5"},
         test::listingDone,
         "",
         namesOf(11, 15)},
        // The third window of 50 names records one later than asked.
        {"a window that names another",
         R"({"range_ignored_after": null, "window_status": 200, "page_size": 50,
             "page_answers": {"100": {"status": 200, "records": [101, 151], "content_range": "101-150/150"}}})",
         {"volume", "show", "-all"},
         test::serverError,
         pagesMalformed,
         namesOf(1, 100)},
    };
    for (const Listing& listing : listings) expectInEveryForm(listing);

    // The table numbers the rows from the offset on: row #11 holds record 11.
    for (const char* control : {whole, windows, named10.c_str(), bytes10.c_str(), total10.c_str()}) {
        SCOPED_TRACE(control);
        ASSERT_TRUE(server_->control(control));
        const RunResult table = run({"volume", "show", "-offset", "10", "-limit", "5", "-select", "name"}, {});
        ASSERT_EQ(table.exitCode, test::listingDone) << table.err;
        for (int row = 11; row <= 15; ++row) {
            const std::regex line("(^|\n) *" + std::to_string(row) + " *\\| *" + volumeName(row) + " *(\n|$)");
            EXPECT_TRUE(std::regex_search(table.out, line)) << row << "\n" << table.out;
        }
    }
}

}  // namespace
}  // namespace cli
