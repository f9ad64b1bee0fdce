// Texts of the server that hold terminal controls, in each output form: the
// display forms (table, name = value) show them escaped wherever the output
// goes; CSV keeps the data and JSON its own escapes, made harmless only at a
// terminal.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/console/consoleTestStreams.h"
#include "client/output/outputTestSupport.h"
#include "csvFormatter.h"
#include "jsonFormatter.h"
#include "nvpFormatter.h"
#include "tableFormatter.h"

namespace cli {
namespace test {
namespace {

// A name and a value with a colour change, a screen clear, a window title
// (ended by BEL), a C1 control sequence introducer and a right-to-left
// override that turns "exe.png" around.
const char controlsReply[] = R"([{"n\u001b[31m": "a\u001b[2Jb\u001b]0;t\u0007c\u009b1m\u202egnp.exe"}])";

const char escapedName[] = "n\\u001B[31m";
const char escapedValue[] = "a\\u001B[2Jb\\u001B]0;t\\u0007c\\u009B1m\\u202Egnp.exe";
const char rawValue[] =
    "a\x1b[2Jb\x1b]0;t\x07"
    "c\xC2\x9B"
    "1m\xE2\x80\xAEgnp.exe";

TEST(ServerTextControls, DisplayFormsShowThemEscapedDataFormsKeepThem) {
    using Make = std::function<std::unique_ptr<ModelDefinitionObserver>(CliPrintStream&)>;
    struct Case {
        const char* form;
        bool atTerminal;
        Make make;
        std::vector<std::string> holds;
        std::vector<std::string> lacks;
    };
    const Make table = [](CliPrintStream& s) { return std::make_unique<TableFormatter>(s, false); };
    const Make nvp = [](CliPrintStream& s) { return std::make_unique<NvpFormatter>(s, true); };
    const Make csv = [](CliPrintStream& s) { return std::make_unique<CsvFormatter>(s, true); };
    const Make json = [](CliPrintStream& s) { return std::make_unique<JsonUglyFormatter>(s); };
    const std::vector<std::string> noControl{"\x1b", "\x07", "\xC2\x9B", "\xE2\x80\xAE"};
    const std::vector<std::string> noReplacement{"\xEF\xBF\xBD"};
    const Case cases[] = {
        {"table", true, table, {escapedName, escapedValue}, noControl},
        {"table", false, table, {escapedName, escapedValue}, noControl},
        {"nvp", true, nvp, {escapedName, escapedValue}, noControl},
        {"nvp", false, nvp, {escapedName, escapedValue}, noControl},
        // The data as the server sent it; at a terminal each control is
        // replaced by U+FFFD.
        {"csv", false, csv, {"n\x1b[31m", rawValue}, noReplacement},
        {"csv", true, csv, {"\xEF\xBF\xBD"}, {"\x1b", "\x07", "\xC2\x9B"}},
        // JSON's own escapes for the C0 controls; the rest is valid JSON text.
        {"json",
         false,
         json,
         {"\"n\\u001B[31m\"",
          "\"a\\u001B[2Jb\\u001B]0;t\\u0007c\xC2\x9B"
          "1m\xE2\x80\xAEgnp.exe\""},
         noReplacement},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.form) + (c.atTerminal ? " at a terminal" : " redirected"));
        RecordingStream stream(c.atTerminal, 0);
        {
            const std::unique_ptr<ModelDefinitionObserver> formatter = c.make(stream);
            walkPages(*formatter, {controlsReply});
        }
        const std::string shown = plain(stream.output);
        for (const std::string& text : c.holds) EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
        for (const std::string& text : c.lacks) EXPECT_EQ(shown.find(text), std::string::npos) << text << "\n" << shown;
    }
}

}  // namespace
}  // namespace test
}  // namespace cli
