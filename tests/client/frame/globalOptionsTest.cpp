// The global option table and its pre-parser: names, prefixes, ambiguity,
// values, help words and the single-command check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cliGlobalOptions.h"
#include "exceptions.h"

namespace cli {
namespace {

// `result` is the argv index of the first word the parser left for the object command, counting
// the program name as 0. It equals argc when the options used up the whole line.
struct Parsed {
    GlobalOptions table;
    int result = -1;
};

// Each call builds its own table, so nothing set by one line can leak into the next. The argv
// pointers refer to the strings in `words`, and argv gets no closing null pointer: its end is
// known from argc alone.
Parsed parseWords(const std::vector<std::string>& words) {
    std::vector<const char*> argv{"halvcmd"};
    for (const std::string& word : words) argv.push_back(word.c_str());
    Parsed parsed;
    buildGlobalOptions(parsed.table);
    parsed.result = GlobalOptionParser::parse(parsed.table, static_cast<int>(argv.size()), argv.data());
    return parsed;
}

// Returns the message instead of letting the exception out, so that a test can compare it as text.
// A line that parses yields "(no error)", which then shows up as a plain mismatch. The code 3 is
// checked here for every syntax error the tests provoke.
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
    // Some rows pin down a precedence. "-d" is a whole name and so wins although -default starts
    // with it too; "-se" also begins -service, but that option takes no prefixes, so -session is
    // left. "-secret" after "-p" is taken as the value despite its dash, and of two -port options
    // the later value, 9443, stays.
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
        // A switch can be compared the same way, since its entry holds one empty value even though
        // it takes none.
        EXPECT_EQ(parsed.table[c.entry].values[0], c.value) << c.words[0];
        // All words are used up, so the result is argc: for {"-d", "a3"} that is 2 + 1 = 3.
        EXPECT_EQ(parsed.result, static_cast<int>(c.words.size()) + 1) << c.words[0];
    }
    // -token is also a prefix of -tokenSecure, which is not set by it.
    EXPECT_FALSE(parseWords({"-token", "1", "-version"}).table[optTokenSecure].present);
}

// Tells the options that are commands of their own from those that only modify a run, such as -utc
// or -port. The test below expects help to be set for the latter, so a new command option has to
// be added here as well.
bool isCommand(std::size_t entry) {
    for (std::size_t command : {optHelp, optCertList, optCertDel, optCertClear, optVersion, optSaveCred, optRemoveCred,
                                optRemoveAllCreds, optDefault, optSession, optGenDocs, optClearCache, optGenRestDocs}) {
        if (command == entry) return true;
    }
    return false;
}

// Changes ASCII letters only, whatever the locale; dashes, underscores and "?" stay as they are.
std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Every name of all 26 options, as typed, in upper case and (where prefixes
// count) cut to three characters or one short of the whole, selects exactly
// its own entry; two characters never do.
TEST(GlobalOptionsTest, EveryOptionByEveryNameCaseAndPrefix) {
    // `prefixes` is empty for the exact-only options, and also for -token, because each shorter
    // form of at least three characters begins -tokenSecure as well.
    struct Row {
        std::size_t entry;
        std::vector<std::string> names;     // every name that selects the entry whole
        std::vector<std::string> prefixes;  // short forms that select it alone
        bool takesValue;
    };
    const Row rows[] = {
        {optDestination, {"-d", "-destination"}, {"-des", "-destinatio"}, true},
        {optHelp, {"-?", "-h", "help", "-help", "--help"}, {"hel", "-hel", "--h", "--hel"}, true},
        {optUser, {"-u", "-user"}, {"-us", "-use"}, true},
        {optPassword, {"-p", "-password"}, {"-pa", "-passwor"}, true},
        {optToken, {"-t", "-token"}, {}, true},
        {optTokenSecure, {"-tokenSecure"}, {"-tokens", "-tokenSecur"}, false},
        {optCertP12, {"-cert_p12"}, {"-cert_p", "-cert_p1"}, true},
        {optPort, {"-port"}, {"-po", "-por"}, true},
        {optSaveCred, {"-save_cred", "-saveCred"}, {"-sa", "-save_c", "-saveC"}, false},
        {optRemoveCred, {"-remove_cred", "-removeCred"}, {"-remove_c", "-removeC"}, false},
        {optRemoveAllCreds, {"-remove_all_creds", "-removeAllCreds"}, {"-removeA", "-remove_a", "-remove_all"}, false},
        {optDefault, {"-default"}, {"-def", "-defaul"}, false},
        {optHeader, {"-header"}, {"-hea", "-heade"}, false},
        {optSslPolicy, {"-ssl", "-ssl_policy"}, {"-ss", "-ssl_", "-ssl_polic"}, true},
        {optCertList, {"-cert_list", "-certList"}, {"-cert_l", "-certL"}, false},
        {optCertDel, {"-cert_del", "-certDel"}, {"-cert_d", "-certD"}, true},
        {optCertClear, {"-cert_clear", "-certClear"}, {"-cert_c", "-certC"}, false},
        {optVersion, {"-version", "-v", "--version"}, {"-ve", "-versio", "--v", "--versio"}, false},
        {optSession, {"-session"}, {"-se", "-ses", "-sessio"}, false},
        {optUtc, {"-utc"}, {"-ut"}, false},
        {optNoCache, {"-nocache"}, {}, false},
        {optClearCache, {"-clear_cache", "-clearCache"}, {"-cl", "-clear", "-clear_", "-clearC"}, false},
        {optService, {"-service"}, {}, false},
        {optGenDocs, {"-gendocs"}, {}, false},
        {optGenRestDocs, {"-genrestdocs"}, {}, false},
        {optNoColor, {"-no_color"}, {}, false},
    };
    // An option added to the table without a row here stops the test, so no option can go
    // unchecked.
    ASSERT_EQ(sizeof rows / sizeof rows[0], static_cast<std::size_t>(globalOptionCount));
    for (const Row& row : rows) {
        std::vector<std::string> words;
        for (const std::string& name : row.names) {
            words.push_back(name);
            words.push_back(upper(name));
        }
        for (const std::string& prefix : row.prefixes) {
            words.push_back(prefix);
            words.push_back(upper(prefix));
        }
        for (const std::string& word : words) {
            // A value where one is taken, and -utc as a harmless companion so
            // that a lone switch does not turn into help.
            std::vector<std::string> line{word};
            if (row.takesValue) line.push_back("val");
            if (row.entry != optUtc) line.push_back("-utc");
            Parsed parsed = parseWords(line);
            // For "-port" the line is {"-port", "val", "-utc"} and the result 4; for "-utc", which
            // gets no companion, it is 2.
            EXPECT_EQ(parsed.result, static_cast<int>(line.size()) + 1) << word;
            // All entries are looked at, not just the wanted one, so a word that sets a second
            // option fails too. "-version" must leave version and utc set, while "-header" must
            // leave header, utc and help.
            for (std::size_t entry = 0; entry < globalOptionCount; ++entry) {
                // Without a command the line shows help (without words).
                const bool expected =
                    entry == row.entry || entry == optUtc || (entry == optHelp && !isCommand(row.entry));
                EXPECT_EQ(parsed.table[entry].present, expected) << word << " entry " << entry;
            }
            if (row.takesValue) {
                EXPECT_EQ(parsed.table[row.entry].values[0], "val") << word;
            }
        }
    }
}

// Fewer than three characters never count as a prefix, and the exact-only
// options take none at all: such words start the object command.
TEST(GlobalOptionsTest, ShortAndExactOnlyPrefixesMatchNothing) {
    for (const char* word : {"-r", "-c", "-g", "-n", "-s", "he", "--", "-x", "-noc", "-nocach", "-serv", "-servic",
                             "-gen", "-gend", "-genr", "-genrestdoc", "-no_c", "-no_colo"}) {
        Parsed parsed = parseWords({"-utc", word, "more"});
        // The index 2 is that of `word` itself, after the program name and -utc: parsing stopped
        // there without consuming it. Help must stay unset as well, because an object command
        // follows.
        EXPECT_EQ(parsed.result, 2) << word;
        for (std::size_t entry = 0; entry < globalOptionCount; ++entry) {
            if (entry != optUtc) {
                EXPECT_FALSE(parsed.table[entry].present) << word << " entry " << entry;
            }
        }
    }
    // Three characters are enough to count as a prefix, so "-he" fits both -help and -header and
    // is refused rather than passed on as a command. The message repeats the word in the case it
    // was typed.
    for (const char* word : {"-cert", "-CERT_", "-remove", "-remove_", "-he", "-Re"}) {
        EXPECT_EQ(syntaxError({word}), std::string("\"") + word + "\" matches more than one option name.") << word;
    }
}

TEST(GlobalOptionsTest, AmbiguousPrefixesFailWithTheirWord) {
    // "-de" begins both -destination and -default. "-tok" begins -token and -tokenSecure, whereas
    // the whole word "-token" would select its own entry.
    EXPECT_EQ(syntaxError({"-de", "x"}), "\"-de\" matches more than one option name.");
    EXPECT_EQ(syntaxError({"-tok", "x"}), "\"-tok\" matches more than one option name.");
    EXPECT_EQ(syntaxError({"-REM"}), "\"-REM\" matches more than one option name.");
}

TEST(GlobalOptionsTest, ExactOnlyOptionsAndUnknownWordsStartTheCommand) {
    // -no and -servi match nothing (the exact-only options take no prefix) and
    // start the object command.
    Parsed parsed = parseWords({"-d", "h", "-no", "x"});
    // "-d" and "h" are argv 1 and 2, so the object command begins at 3.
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
    // The four option words fill argv 1 to 4, which puts "volume" at 5.
    EXPECT_EQ(parsed.result, 5);
}

TEST(GlobalOptionsTest, MissingValuesFailExceptForHelp) {
    EXPECT_EQ(syntaxError({"-d"}), "\"-d\" expects <value>.");
    // An earlier complete command does not excuse the missing value, and the message keeps the
    // spelling that was typed.
    EXPECT_EQ(syntaxError({"-version", "-PORT"}), "\"-PORT\" expects <value>.");

    Parsed parsed = parseWords({"help"});
    EXPECT_TRUE(parsed.table[optHelp].present);
    // Help without words holds one empty string, not an empty list, so code reading the first
    // value needs no size check.
    EXPECT_EQ(parsed.table[optHelp].values, std::vector<std::string>{""});
    EXPECT_EQ(parsed.result, 2);
}

TEST(GlobalOptionsTest, ArgumentsThatAreNotUtf8AreSyntaxErrors) {
    struct Case {
        std::vector<std::string> words;
        const char* error;  // nullptr: accepted
    };
    // The number in the message is the argv index, so the first word after the program name is
    // argument 1. The check covers help words and option values alike, and the accepted row shows
    // that text beyond ASCII is not refused as such.
    const Case cases[] = {
        {{"help", "\xff"}, "Argument 2 is not valid UTF-8 text."},
        {{"-d", "\xff", "-default"}, "Argument 2 is not valid UTF-8 text."},
        {{"-d", "h", "-u", "\xC0\xAF"}, "Argument 4 is not valid UTF-8 text."},  // overlong "/"
        {{"-d", "\xED\xA0\x80"}, "Argument 2 is not valid UTF-8 text."},         // a surrogate
        {{"-d", "h\xC3"}, "Argument 2 is not valid UTF-8 text."},                // cut short
        {{"-d", "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}, nullptr},
    };
    for (const Case& c : cases) {
        if (c.error == nullptr) {
            EXPECT_TRUE(parseWords(c.words).table[optDestination].present);
        } else {
            EXPECT_EQ(syntaxError(c.words), c.error);
        }
    }
}

TEST(GlobalOptionsTest, HelpCollectsItsWords) {
    Parsed parsed = parseWords({"help", "-d", "host"});
    // The word right after help is taken even when it looks like an option, so "-d" becomes a
    // topic here and sets no destination.
    EXPECT_EQ(parsed.table[optHelp].values, (std::vector<std::string>{"-d", "host"}));
    EXPECT_FALSE(parsed.table[optDestination].present);

    parsed = parseWords({"-h", "volume", "show"});
    EXPECT_EQ(parsed.table[optHelp].values, (std::vector<std::string>{"volume", "show"}));
    EXPECT_EQ(parsed.result, 4);

    parsed = parseWords({"-h", "volume", "-d", "host"});
    // Once help has a first word, a following option ends its list and is parsed as usual.
    EXPECT_EQ(parsed.table[optHelp].values, std::vector<std::string>{"volume"});
    EXPECT_EQ(parsed.table[optDestination].values[0], "host");
}

TEST(GlobalOptionsTest, SingleCommandCheck) {
    // Nothing at all: help without words.
    Parsed parsed = parseWords({});
    EXPECT_TRUE(parsed.table[optHelp].present);
    EXPECT_EQ(parsed.table[optHelp].values, std::vector<std::string>{""});
    parsed = parseWords({"-d", "host"});
    // A destination alone is no command, so help is set here too.
    EXPECT_TRUE(parsed.table[optHelp].present);

    EXPECT_EQ(syntaxError({"-version", "-cert_list"}), "Only one active command is allowed");
    EXPECT_EQ(syntaxError({"-version", "volume"}), "Only one active command is allowed");
    // The same command given twice, under two of its names, counts as one.
    parsed = parseWords({"-version", "-v"});
    EXPECT_TRUE(parsed.table[optVersion].present);

    // A command with help asks for that command's topic.
    parsed = parseWords({"-saveCred", "-h"});
    // The command's own entry is cleared and its name becomes the help word, so only help remains
    // active. The word is "-save_cred" even though "-saveCred" was typed.
    EXPECT_TRUE(parsed.table[optHelp].present);
    EXPECT_FALSE(parsed.table[optSaveCred].present);
    EXPECT_EQ(parsed.table[optHelp].values, std::vector<std::string>{"-save_cred"});
    parsed = parseWords({"-session", "-h"});
    EXPECT_FALSE(parsed.table[optSession].present);
    EXPECT_EQ(parsed.table[optHelp].values, std::vector<std::string>{"-session"});

    // Help with object-command words after another option: the object command runs.
    parsed = parseWords({"-h", "x", "-d", "host", "volume"});
    EXPECT_FALSE(parsed.table[optHelp].present);
    // "volume" is argv 5, after "-h", "x", "-d" and "host"; the help request and its word "x" are
    // dropped in its favour.
    EXPECT_EQ(parsed.result, 5);
}

TEST(GlobalOptionsTest, DisplayNames) {
    GlobalOptions table;
    buildGlobalOptions(table);
    // Several names are joined inside braces, and a single name stands bare. Help and version have
    // an empty display name, though help still has a primary one.
    EXPECT_EQ(table[optDestination].displayName(), "{ -d | -destination }");
    EXPECT_EQ(table[optPort].displayName(), "-port");
    EXPECT_EQ(table[optCertDel].displayName(), "{ -cert_del | -certDel }");
    EXPECT_EQ(table[optSslPolicy].displayName(), "{ -ssl | -ssl_policy }");
    EXPECT_EQ(table[optHelp].displayName(), "");
    EXPECT_EQ(table[optVersion].displayName(), "");
    EXPECT_EQ(table[optSslPolicy].fullName(), "-ssl_policy");
    EXPECT_EQ(table[optHelp].primaryName(), "-?");
    // Before any parsing each option is absent yet already holds one value, which is what lets the
    // tests above read values[0] without looking at the size.
    for (const GlobalOption& option : table) {
        EXPECT_FALSE(option.present);
        EXPECT_EQ(option.values.size(), 1u);
    }
}

}  // namespace
}  // namespace cli
