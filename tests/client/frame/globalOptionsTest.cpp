// The global option table and its pre-parser: names, prefixes, ambiguity,
// values, help words and the single-command check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cliGlobalOptions.h"
#include "exceptions.h"

namespace cli {
namespace {

struct Parsed {
    GlobalOptions table;
    int result = -1;
};

Parsed parseWords(const std::vector<std::string>& words) {
    std::vector<const char*> argv{"halvcmd"};
    for (const std::string& word : words) argv.push_back(word.c_str());
    Parsed parsed;
    buildGlobalOptions(parsed.table);
    parsed.result = GlobalOptionParser::parse(parsed.table, static_cast<int>(argv.size()), argv.data());
    return parsed;
}

std::string syntaxError(const std::vector<std::string>& words) {
    try {
        parseWords(words);
    } catch (const SyntaxException& e) {
        EXPECT_EQ(e.code, 3);
        return e.what();
    }
    return "(no error)";
}

TEST(GlobalOptionsTest, NamesAndPrefixesSelectTheirEntry) {
    struct Case {
        std::vector<std::string> words;
        std::size_t entry;
        std::string value;
    };
    const Case cases[] = {
        {{"-DESTINATION", "a1"}, optDestination, "a1"},
        {{"-dest", "a2"}, optDestination, "a2"},
        {{"-d", "a3"}, optDestination, "a3"},
        {{"-token", "123", "-version"}, optToken, "123"},
        {{"-se"}, optSession, ""},
        {{"-v"}, optVersion, ""},
        {{"-ver"}, optVersion, ""},
        {{"--v"}, optVersion, ""},
        {{"--VERSION"}, optVersion, ""},
        {{"-certdel", "7"}, optCertDel, "7"},
        {{"-cert_d", "8"}, optCertDel, "8"},
        {{"-SAVECRED"}, optSaveCred, ""},
        {{"-ssl_pol", "accept", "-version"}, optSslPolicy, "accept"},
        {{"-p", "-secret", "-version"}, optPassword, "-secret"},
        {{"-NO_COLOR", "-version"}, optNoColor, ""},
        {{"-port", "8443", "-port", "9443", "-version"}, optPort, "9443"},
    };
    for (const Case& c : cases) {
        Parsed parsed = parseWords(c.words);
        EXPECT_TRUE(parsed.table[c.entry].present) << c.words[0];
        EXPECT_EQ(parsed.table[c.entry].values[0], c.value) << c.words[0];
        EXPECT_EQ(parsed.result, static_cast<int>(c.words.size()) + 1) << c.words[0];
    }
    // -token is also a prefix of -tokenSecure, which is not set by it.
    EXPECT_FALSE(parseWords({"-token", "1", "-version"}).table[optTokenSecure].present);
}

TEST(GlobalOptionsTest, AmbiguousPrefixesFailWithTheirWord) {
    EXPECT_EQ(syntaxError({"-de", "x"}), "\"-de\" matches more than one option name.");
    EXPECT_EQ(syntaxError({"-tok", "x"}), "\"-tok\" matches more than one option name.");
    EXPECT_EQ(syntaxError({"-REM"}), "\"-REM\" matches more than one option name.");
}

TEST(GlobalOptionsTest, ExactOnlyOptionsAndUnknownWordsStartTheCommand) {
    // -no and -servi match nothing (the exact-only options take no prefix) and
    // start the object command.
    Parsed parsed = parseWords({"-d", "h", "-no", "x"});
    EXPECT_EQ(parsed.result, 3);
    EXPECT_FALSE(parsed.table[optNoColor].present);
    EXPECT_FALSE(parsed.table[optNoCache].present);
    EXPECT_FALSE(parsed.table[optHelp].present);

    parsed = parseWords({"-servi"});
    EXPECT_EQ(parsed.result, 1);
    EXPECT_FALSE(parsed.table[optService].present);

    parsed = parseWords({"-service", "-nocache", "-d", "h", "volume", "show"});
    EXPECT_TRUE(parsed.table[optService].present);
    EXPECT_TRUE(parsed.table[optNoCache].present);
    EXPECT_EQ(parsed.result, 5);
}

TEST(GlobalOptionsTest, MissingValuesFailExceptForHelp) {
    EXPECT_EQ(syntaxError({"-d"}), "\"-d\" expects <value>.");
    EXPECT_EQ(syntaxError({"-version", "-PORT"}), "\"-PORT\" expects <value>.");

    Parsed parsed = parseWords({"help"});
    EXPECT_TRUE(parsed.table[optHelp].present);
    EXPECT_EQ(parsed.table[optHelp].values, std::vector<std::string>{""});
    EXPECT_EQ(parsed.result, 2);
}

TEST(GlobalOptionsTest, HelpCollectsItsWords) {
    Parsed parsed = parseWords({"help", "-d", "host"});
    EXPECT_EQ(parsed.table[optHelp].values, (std::vector<std::string>{"-d", "host"}));
    EXPECT_FALSE(parsed.table[optDestination].present);

    parsed = parseWords({"-h", "volume", "show"});
    EXPECT_EQ(parsed.table[optHelp].values, (std::vector<std::string>{"volume", "show"}));
    EXPECT_EQ(parsed.result, 4);

    parsed = parseWords({"-h", "volume", "-d", "host"});
    EXPECT_EQ(parsed.table[optHelp].values, std::vector<std::string>{"volume"});
    EXPECT_EQ(parsed.table[optDestination].values[0], "host");
}

TEST(GlobalOptionsTest, SingleCommandCheck) {
    // Nothing at all: help without words.
    Parsed parsed = parseWords({});
    EXPECT_TRUE(parsed.table[optHelp].present);
    EXPECT_EQ(parsed.table[optHelp].values, std::vector<std::string>{""});
    parsed = parseWords({"-d", "host"});
    EXPECT_TRUE(parsed.table[optHelp].present);

    EXPECT_EQ(syntaxError({"-version", "-cert_list"}), "Only one active command is allowed");
    EXPECT_EQ(syntaxError({"-version", "volume"}), "Only one active command is allowed");
    parsed = parseWords({"-version", "-v"});
    EXPECT_TRUE(parsed.table[optVersion].present);

    // A command with help asks for that command's topic.
    parsed = parseWords({"-saveCred", "-h"});
    EXPECT_TRUE(parsed.table[optHelp].present);
    EXPECT_FALSE(parsed.table[optSaveCred].present);
    EXPECT_EQ(parsed.table[optHelp].values, std::vector<std::string>{"-save_cred"});
    parsed = parseWords({"-session", "-h"});
    EXPECT_FALSE(parsed.table[optSession].present);
    EXPECT_EQ(parsed.table[optHelp].values, std::vector<std::string>{"-session"});

    // Help with object-command words after another option: the object command runs.
    parsed = parseWords({"-h", "x", "-d", "host", "volume"});
    EXPECT_FALSE(parsed.table[optHelp].present);
    EXPECT_EQ(parsed.result, 5);
}

TEST(GlobalOptionsTest, DisplayNames) {
    GlobalOptions table;
    buildGlobalOptions(table);
    EXPECT_EQ(table[optDestination].displayName(), "{ -d | -destination }");
    EXPECT_EQ(table[optPort].displayName(), "-port");
    EXPECT_EQ(table[optCertDel].displayName(), "{ -cert_del | -certDel }");
    EXPECT_EQ(table[optSslPolicy].displayName(), "{ -ssl | -ssl_policy }");
    EXPECT_EQ(table[optHelp].displayName(), "");
    EXPECT_EQ(table[optVersion].displayName(), "");
    EXPECT_EQ(table[optSslPolicy].fullName(), "-ssl_policy");
    EXPECT_EQ(table[optHelp].primaryName(), "-?");
    for (const GlobalOption& option : table) {
        EXPECT_FALSE(option.present);
        EXPECT_EQ(option.values.size(), 1u);
    }
}

}  // namespace
}  // namespace cli
