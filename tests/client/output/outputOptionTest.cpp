// The output option: the forms it accepts and what they store, and the
// formatter the factory makes from the stored choice.
#include "outputOption.h"

#include "csvFormatter.h"
#include "jsonFormatter.h"
#include "nvpFormatter.h"
#include "outputTestSupport.h"
#include "parseNodesChoice.h"
#include "tableFormatter.h"

namespace cli {
namespace test {
namespace {

// A caller's argument set with the output option as its only member.
struct OptionGrammar {
    // The set and its member refer to each other: the set is built from the member, and the member
    // needs a way back to the set. An empty CycleBack breaks the circle. It is handed to the
    // member first and pointed at the set once that exists.
    OptionGrammar() {
        const auto back = std::make_shared<CycleBack>();
        const auto member = buildCommonActionOptions(&session.context, back);
        set = std::make_shared<AbstractArgSet>(std::vector<MaybeParseNodePtr>{member}, end);
        // Has to come last, since there is no set to point at before; every parse in these tests
        // starts after it.
        back->target = set;
    }
    TestSession session;
    // Initialised before the constructor body runs, so the set can take it as its end.
    std::shared_ptr<TestTerminal> end = terminal();
    std::shared_ptr<AbstractArgSet> set;
};

TEST(OutputOption, AcceptedFormsStoreTheirNames) {
    struct Case {
        std::vector<std::string> line;
        std::vector<std::string> format;
        std::vector<std::string> noFormat;
    };
    // Names are stored in lower case however they were typed, as "-O CSV -TABLE" shows. A
    // sub-option adds a second name behind its format, giving {"csv", "csv_table"}, while
    // -noformat goes to a parameter of its own as "true". The last two cases store the same in
    // either order.
    const Case cases[] = {
        {{}, {}, {}},
        {{"-o", "nvp"}, {"nvp"}, {}},
        {{"-output", "table"}, {"table"}, {}},
        {{"-o", "json"}, {"json"}, {}},
        {{"-o", "json", "-raw"}, {"json", "json_raw"}, {}},
        {{"-o", "csv"}, {"csv"}, {}},
        {{"-O", "CSV", "-TABLE"}, {"csv", "csv_table"}, {}},
        {{"-o", "csv", "-noformat"}, {"csv"}, {"true"}},
        {{"-o", "csv", "-noformat", "-table"}, {"csv", "csv_table"}, {"true"}},
        {{"-o", "csv", "-table", "-noformat"}, {"csv", "csv_table"}, {"true"}},
    };
    for (const Case& c : cases) {
        // A new session for each line, because the parse stores into its context and values of an
        // earlier case would mix with these.
        OptionGrammar grammar;
        EXPECT_EQ(parseName(*grammar.set, c.line), "done") << testing::PrintToString(c.line);
        EXPECT_EQ(values(*grammar.session.context.current, outputFormatParameterId), c.format);
        EXPECT_EQ(values(*grammar.session.context.current, csvNoFormatParameterId), c.noFormat);
    }
}

TEST(OutputOption, RefusedForms) {
    // In turn: no format name, an unknown one, a sub-option given twice, and two sub-options under
    // a format they do not belong to.
    const std::vector<std::string> lines[] = {
        {"-o"}, {"-o", "xml"}, {"-o", "csv", "-table", "-table"}, {"-o", "json", "-table"}, {"-o", "nvp", "-raw"},
    };
    for (const auto& line : lines) {
        OptionGrammar grammar;
        EXPECT_NE(parseError(*grammar.set, line), "<parsed>") << testing::PrintToString(line);
    }
}

TEST(OutputOption, FactoryFollowsTheStoredChoice) {
    struct Case {
        std::vector<std::string> line;
        const char* defaultFormat;
        const char* reply;  // what a single record {"a": 1} prints as
    };
    // The default decides only where the line stores nothing, as in the first two cases. The
    // others pass "table" as default and still print in the stored format. For one flat record
    // both CSV forms print alike, so FactoryKinds tells them apart by class.
    const Case cases[] = {
        {{}, "nvp", "a = 1\n"},
        {{}, "table", " #  | a \n----+----\n  1 |  1\n"},
        {{"-o", "nvp"}, "table", "a = 1\n"},
        {{"-o", "csv"}, "table", "a\n1\n"},
        {{"-o", "csv", "-table"}, "table", "a\n1\n"},
        {{"-o", "json"}, "table", "\n{\n  \"a\": 1\n}\n"},
        {{"-o", "json", "-raw"}, "table", "{\"a\":1}\n"},
    };
    for (const Case& c : cases) {
        OptionGrammar grammar;
        parseName(*grammar.set, c.line);
        RecordingStream stream(false, 0);
        auto formatter = createFormatter(grammar.session.context, stream, c.defaultFormat, true, true);
        // The page is a bare object, not an array, so the formatter gets one record directly
        // inside the list.
        walkPages(*formatter, {R"({"a": 1})"});
        EXPECT_EQ(plain(stream.output), c.reply) << testing::PrintToString(c.line) << c.defaultFormat;
    }
}

TEST(OutputOption, FactoryKinds) {
    OptionGrammar grammar;
    parseName(*grammar.set, {"-o", "csv", "-noformat", "-table"});
    RecordingStream stream(false, 0);
    const auto formatter = createFormatter(grammar.session.context, stream, "nvp", true, true);
    EXPECT_NE(dynamic_cast<CsvTableFormatter*>(formatter.get()), nullptr);
    // -noformat: byte counts as bare numbers.
    formatter->beginList();
    // The events are sent by hand because walk() reports whole numbers through the integer
    // definition and so never calls onUnsignedSize.
    formatter->beginObject();
    formatter->beginMember("s");
    formatter->onUnsignedSize(size::object_size_t<unsigned long long>{4096});
    formatter->endMember();
    formatter->endObject();
    formatter->endList();
    EXPECT_EQ(plain(stream.output), "s\n4096\n");

    // Nothing is parsed into this session, so the default name alone picks the class. A single
    // "json_raw" is enough here, though the option stores it behind "json".
    OptionGrammar none;
    EXPECT_NE(
        dynamic_cast<JsonUglyFormatter*>(createFormatter(none.session.context, stream, "json_raw", true, true).get()),
        nullptr);
    EXPECT_NE(dynamic_cast<NvpFormatter*>(createFormatter(none.session.context, stream, "nvp", true, true).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<TableFormatter*>(createFormatter(none.session.context, stream, "table", true, true).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<JsonFormatter*>(createFormatter(none.session.context, stream, "json", true, true).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<CsvFormatter*>(createFormatter(none.session.context, stream, "csv", true, true).get()),
              nullptr);
    // The factory compares names exactly: "NVP" fails here although the option accepts capitals,
    // and the beginning of a longer name, "csv_", does not count as that name.
    for (const char* unknown : {"", "NVP", "xml", "csv_"}) {
        EXPECT_EQ(
            messageOf<std::runtime_error>([&] { createFormatter(none.session.context, stream, unknown, true, true); }),
            "What is this format?")
            << unknown;
    }
}

}  // namespace
}  // namespace test
}  // namespace cli
