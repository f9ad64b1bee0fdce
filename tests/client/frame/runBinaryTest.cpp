// halvcmd itself: exit codes of each error family, the local commands, the
// configuration it saves, and the trace file of every run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "buildInfo.h"
#include "cliInputStream.h"
#include "cliRun.h"
#include "client/console/consoleTestStreams.h"
#include "client/frame/frameTestSupport.h"
#include "client/frame/noInputStream.h"
#include "exceptions.h"
#include "utilsSignal.h"
#include "utilsTracing.h"

namespace cli {
namespace {

using test::RunResult;

class HalvcmdTest : public test::HalvcmdHome {
protected:
    RunResult run(const std::vector<std::string>& args, const std::string& input = std::string()) {
        return test::runHalvcmd(home_, args, input);
    }
};

TEST_F(HalvcmdTest, VersionPrintsClientVersionAndRevision) {
    for (const char* word : {"-version", "-v", "--VERSION", "-ver"}) {
        RunResult result = run({word});
        EXPECT_EQ(result.exitCode, 0) << word;
        EXPECT_EQ(result.out, std::string("Version:  ") + clientVersion + "\nRevision: " + sourceRevision + "\n");
        EXPECT_EQ(result.err, "");
    }
    const std::string revision = sourceRevision;
    EXPECT_EQ(revision.size(), 40u);
    EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_STREQ(clientVersion, "3.6.0.1007");
}

TEST_F(HalvcmdTest, ExitCodesOfTheErrorFamilies) {
    const test::ClosedPort closedPort;
    const std::string closed = closedPort.text();
    // The connection fails with its cause.
    const std::string noConnection =
        "The system was unable establish a secure connection to the storage server.\n"
        "Cause: the connection was refused (nothing listens on 127.0.0.1 port " +
        closed + ").\n";
    const std::string noDestination =
        "Destination host is not specified. Please use \"{ -d | -destination }\" option to provide target address.\n";
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err;  // the whole error output ("*": anything but empty)
    };
    const Case cases[] = {
        // 0: local commands that succeed.
        {{"-version"}, 0, ""},
        {{"help"}, 0, ""},
        {{"-h", "CMD"}, 0, ""},
        {{"-clear_cache"}, 0, ""},
        {{"-save_cred", "-d", "h", "-u", "u", "-p", "p"}, 0, ""},
        {{"-remove_cred", "-d", "h"}, 0, ""},
        {{"-remove_all_creds"}, 0, ""},
        // 3: syntax errors of the pre-parser, the run function and the values.
        {{"-de", "x"}, 3, "\"-de\" matches more than one option name.\nSyntax error.\n"},
        {{"-tok", "x"}, 3, "\"-tok\" matches more than one option name.\nSyntax error.\n"},
        {{"-TOK", "x"}, 3, "\"-TOK\" matches more than one option name.\nSyntax error.\n"},
        {{"-version", "-cert_list"}, 3, "Only one active command is allowed\nSyntax error.\n"},
        // A misspelt option is refused before anything is asked or sent.
        {{"-usr", "admin", "-d", "10.0.0.9", "volume", "show"}, 3, "Unknown option -usr.\nSyntax error.\n"},
        {{"-d", "h", "-no", "volume"}, 3, "Unknown option -no.\nSyntax error.\n"},
        {{"-d", "h", "-", "volume"}, 3, "Unknown option -.\nSyntax error.\n"},
        {{"-d"}, 3, "\"-d\" expects <value>.\nSyntax error.\n"},
        {{"-cert_p12", "/nonexistent/keystore.p12"},
         3,
         "file /nonexistent/keystore.p12 does not exist\nSyntax error.\n"},
        {{"-cert_p12", "/", "-u", "admin"}, 3, "Cannot specify both user/password and cert_p12\nSyntax error.\n"},
        {{"-cert_p12", "/", "-p", "secret"}, 3, "Cannot specify both user/password and cert_p12\nSyntax error.\n"},
        {{"-ssl", "store", "-default"}, 3, "Invalid value \"store\" for -ssl_policy\nSyntax error.\n"},
        {{"-ssl", "bogus", "-d", "h", "volume"}, 3, "Invalid value \"bogus\" for -ssl_policy\nSyntax error.\n"},
        {{"-cert_del", "x1"}, 3, "*"},
        {{"-port", "70000", "volume", "show"}, 3, "*"},
        // 5: client errors: no destination, and what this build cannot do yet.
        {{"volume", "show"}, 5, noDestination},
        {{"-se"}, 5, noDestination},
        {{"-SE"}, 5, noDestination},
        // 5: without -u and -p and without a terminal to ask on, the user
        // name is asked for on the error stream and the run stops there,
        // before any connection.
        {{"-d", "127.0.0.1", "-port", closed, "volume", "show"},
         5,
         "User name (for host 127.0.0.1): \nNo user name and no password were given (-u, -p), and there is no "
         "terminal to ask for them on.\n"},
        // 5: an HTTPS port where nothing listens: no secure connection.
        {{"-d", "127.0.0.1", "-port", closed, "-u", "u", "-p", "p", "volume", "show"}, 5, noConnection},
        {{"-d", "127.0.0.1", "-port", closed, "-session"}, 5, noConnection},
        {{"-d", "127.0.0.1", "-port", closed, "-u", "u", "-p", "p", "-gendocs"}, 5, noConnection},
        {{"-d", "127.0.0.1", "-port", closed, "-u", "u", "-p", "p", "-genrestdocs"}, 5, noConnection},
        // The certificate commands on an empty store.
        {{"-cert_list"}, 0, ""},
        {{"-cert_clear"}, 0, ""},
        {{"-certDel", "3"}, 3, "Failed to locate certificate with id \"3\".\nSyntax error.\n"},
        // Last, since it saves a default destination for the runs after it.
        {{"-d", "10.0.0.7", "-default"}, 0, ""},
    };
    for (const Case& c : cases) {
        std::string line;
        bool session = false;
        for (const std::string& arg : c.args) {
            line += arg + " ";
            session = session || arg == "-se" || arg == "-SE" || arg == "-session";
        }
        // A session is refused without a terminal before anything else is
        // looked at; on one (a user and a password typed where asked) it
        // meets the same failures as a command.
        RunResult result = session ? test::runHalvcmdOnTerminal(home_, c.args, "u\np\n") : run(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << line << result.err;
        if (c.err == "*") {
            EXPECT_FALSE(result.err.empty()) << line;
        } else if (session) {
            // the prompts went to the terminal: the error is the rest
            ASSERT_FALSE(result.err.empty()) << line;
            ASSERT_GE(c.err.size(), result.err.size()) << line << result.err;
            EXPECT_EQ(c.err.substr(c.err.size() - result.err.size()), result.err) << line;
            EXPECT_NE(result.err.find(c.err.substr(c.err.find('\n') + 1)), std::string::npos) << line;
        } else {
            EXPECT_EQ(result.err, c.err) << line;
        }
        EXPECT_EQ(result.err.find("Unexpected error"), std::string::npos) << line;
    }
    // Nothing was asked for the misspelt option's run.
    EXPECT_EQ(run({"-usr", "admin", "-d", "10.0.0.9", "volume", "show"}).out, "");
    // The messages of the credential commands.
    EXPECT_EQ(run({"-remove_cred", "-d", "h"}).out, "Removing credentials for Halvora system: h\n");
    EXPECT_EQ(run({"-save_cred", "-d", "h", "-u", "u", "-p", "p"}).out, "Saving credentials for Halvora system: h\n");
}

TEST_F(HalvcmdTest, HeaderPrintsStatusBeforeFailingWithoutDestination) {
    RunResult result = run({"-header", "-u", "admin", "volume", "show"});
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_EQ(result.out.rfind("Halvora system: 127.0.0.1\nTimezone:          ", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("\nUser:              admin\n\n"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("Destination host is not specified."), std::string::npos);
}

TEST_F(HalvcmdTest, OutputWhoseReaderIsGoneEndsQuietlyWithTheSigpipeStatus) {
    // As under "| head -1": no error text, the status of a program ended by
    // SIGPIPE, and the trace tells what happened.
    RunResult result = test::runHalvcmd(home_, {"-h", "CMD"}, std::string(), true);
    EXPECT_EQ(result.exitCode, 141);
    EXPECT_EQ(result.err, "");
    EXPECT_NE(trace().find("[ INFO] (cliRun.cpp:"), std::string::npos) << trace();
    EXPECT_NE(trace().find("The output was closed by its reader"), std::string::npos) << trace();
}

TEST_F(HalvcmdTest, HelpWithoutDestinationPrintsOverviewAndNote) {
    RunResult result = run({});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out.rfind("Perform a single action on an object on the destination system.\n", 0), 0u);
    EXPECT_NE(result.out.find("halvcmd help { CMD | -session |"), std::string::npos);
    const std::string note =
        "\n\nAdditional help topics will be provided once you connect to the remote server. Please provide "
        "destination address to obtain remote server command help.\n";
    ASSERT_GE(result.out.size(), note.size());
    EXPECT_EQ(result.out.substr(result.out.size() - note.size()), note);
}

TEST_F(HalvcmdTest, HelpTopicsOfTheLocalCommands) {
    RunResult result = run({"help", "-VERSION"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "halvcmd -version\n\nDisplay the version of this client.\n");

    // The keystore option is a topic of its own, though it takes a value.
    result = run({"help", "-cert_p12"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.rfind("halvcmd [-d <address>] [-port <number>] -cert_p12 <file> ", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("asked for at the terminal without echo"), std::string::npos) << result.out;

    // A command with help shows that command's topic.
    result = run({"-saveCred", "-h"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out.rfind("halvcmd [-d <address>] [-port <number>] [-u <user_name>] [-p <password>] -save_cred\n"
                               "\nSave access credentials for the destination system locally.\n\nWhere:\n",
                               0),
              0u)
        << result.out;

    // A local topic does not ask the server, even with a destination.
    result = run({"-d", "10.0.0.9", "help", "-session"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out.find("Failed to obtain help topics"), std::string::npos);
    EXPECT_NE(result.out.find("Default: 10.0.0.9"), std::string::npos) << result.out;

    // An unknown topic is reported; without a destination the server's topics
    // are not known (the note says so), and the exit code stays 0.
    result = run({"help", "all", "extra"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "Help topic \"all extra\" does not exist.\n");
}

TEST_F(HalvcmdTest, HelpWithDestinationNotesThatTheServerWasNotAsked) {
    const test::ClosedPort closed;
    RunResult result = run({"-d", "127.0.0.1", "-port", closed.text(), "help"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.out.find("\n\nFailed to obtain help topics from remote storage system (127.0.0.1). "),
              std::string::npos)
        << result.out;
}

TEST_F(HalvcmdTest, DefaultDestinationIsSavedAndUsed) {
    RunResult result = run({"-d", "10.1.2.3", "-port", "8443", "-ssl", "accept", "-default"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(config(),
              "{\n    \"default\": {\n        \"address\": \"10.1.2.3\",\n        \"port\": 8443,\n"
              "        \"validationPolicy\": \"accept\"\n    }\n}");
    EXPECT_EQ(test::fileMode(settings_ + "/config.json"), 0600u);

    // A second save starts from the saved default, keeps the first file as
    // the backup, and changes only what the options give.
    result = run({"-port", "9443", "-default"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(config(),
              "{\n    \"default\": {\n        \"address\": \"10.1.2.3\",\n        \"port\": 9443,\n"
              "        \"validationPolicy\": \"accept\"\n    }\n}");
    EXPECT_NE(test::readFile(settings_ + "/config.json.bak").find("8443"), std::string::npos);
    EXPECT_FALSE(test::exists(settings_ + "/config.json.tmp"));

    // "store" is refused and nothing changes.
    const std::string before = config();
    EXPECT_EQ(run({"-ssl", "store", "-default"}).exitCode, 3);
    EXPECT_EQ(config(), before);
}

TEST_F(HalvcmdTest, OtherMembersSurviveAndBadDefaultMembersAreRemoved) {
    ASSERT_EQ(run({"-version"}).exitCode, 0);  // creates the settings folder
    test::writeFile(settings_ + "/config.json",
                    "{\"theme\": \"dark\", \"default\": {\"port\": \"443\", \"address\": \"10.5.5.5\"}, "
                    "\"hosts\": {}}");
    RunResult result = run({"-h", "CMD"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.out.find("Default: 10.5.5.5"), std::string::npos);
    const std::string text = config();
    EXPECT_EQ(text.find("\"port\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"theme\": \"dark\""), std::string::npos);
    EXPECT_NE(text.find("\"hosts\": {}"), std::string::npos);
    EXPECT_NE(trace().find("Wrong type/value for default/port. Removing node"), std::string::npos);
}

TEST_F(HalvcmdTest, DamagedConfigurationIsKeptAndTheChangeIsReportedAsNotSaved) {
    ASSERT_EQ(run({"-version"}).exitCode, 0);
    const std::string damaged = "{\"default\": {\"address\": \"10.1.1.1\",, }";
    const std::string backup = "{\"default\": {\"address\": \"10.0.0.1\"}}";
    test::writeFile(settings_ + "/config.json", damaged);
    test::writeFile(settings_ + "/config.json.bak", backup);

    RunResult result = run({"-d", "10.9.9.9", "-default"});
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_NE(result.err.find("not saved"), std::string::npos) << result.err;
    EXPECT_EQ(config(), damaged);
    EXPECT_EQ(test::readFile(settings_ + "/config.json.bak"), backup);
    EXPECT_FALSE(test::exists(settings_ + "/config.json.tmp"));
    EXPECT_NE(trace().find("[ WARN] (cliConfig.cpp:"), std::string::npos);
    EXPECT_NE(trace().find("Failed to open configuration with: "), std::string::npos);

    // Commands that change nothing still work.
    EXPECT_EQ(run({"-version"}).exitCode, 0);
    EXPECT_EQ(config(), damaged);

    // Valid JSON that is no object cannot hold the default either.
    test::writeFile(settings_ + "/config.json", "[1, 2]");
    result = run({"-d", "10.9.9.9", "-default"});
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_NE(result.err.find("was not saved"), std::string::npos) << result.err;
    EXPECT_EQ(config(), "[1, 2]");
}

// A configuration that cannot be written is a client error (exit 5) naming
// what stands in the way: here a folder (which may hold the user's own
// files, never removed) at a name the settings are written through, for
// every change. "config.json" is not blamed, and it, its backup and the
// folder stay as they were.
TEST_F(HalvcmdTest, FailedConfigurationWriteIsAClientErrorAndKeepsTheFile) {
    ASSERT_EQ(run({"-d", "10.1.2.3", "-default"}).exitCode, 0);
    ASSERT_EQ(run({"-d", "10.1.2.3", "-u", "admin", "-p", "secret", "-save_cred"}).exitCode, 0);
    const std::string before = config();
    const std::string backupBefore = test::readFile(settings_ + "/config.json.bak");
    struct Case {
        std::vector<std::string> words;
        const char* folder;
    } const cases[] = {
        {{"-d", "10.3.3.3", "-default"}, "config.json.tmp"},
        {{"-d", "10.1.2.3", "-u", "someone", "-p", "other", "-save_cred"}, "config.json.bak.tmp"},
        {{"-d", "10.1.2.3", "-remove_cred"}, "config.json.bak.old"},
        {{"-cert_clear"}, "config.json.bak.tmp"},
        {{"-remove_all_creds"}, "config.json.tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.back() + ", " + c.folder);
        const std::string folder = settings_ + "/" + c.folder;
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        test::writeFile(folder + "/mine", "kept");
        const RunResult result = run(c.words);
        EXPECT_EQ(result.exitCode, 5);
        EXPECT_EQ(result.err, "The settings were not saved: \"" + folder +
                                  "\" (a name used while the settings are saved) is a folder, which is not removed: "
                                  "move it away.\n");
        EXPECT_EQ(config(), before);
        EXPECT_EQ(test::readFile(settings_ + "/config.json.bak"), backupBefore);
        EXPECT_EQ(test::readFile(folder + "/mine"), "kept");
        test::removeTree(folder);
    }
}

// A removal whose last step, taking away the replaced backup, fails (the
// disk answers EIO, through the test builds' fault seam) while that file
// still holds the removed password: the run does not end as if all were
// done; it says the change was saved and which file still holds what was
// removed (exit 5), also where links are refused. A save that meets the same
// ends as ever; the next change takes the file away.
TEST_F(HalvcmdTest, ARemovalThatLeavesAFileHoldingWhatWasRemovedSaysSo) {
    const std::string kept = settings_ + "/config.json.bak.old";
    struct Case {
        std::vector<std::string> words;
        std::string system;
        bool reported;
    } const cases[] = {
        {{"-d", "10.1.2.3", "-remove_cred"}, "", true},
        {{"-remove_all_creds"}, ",link/EPERM:*", true},
        {{"-d", "10.1.2.3", "-u", "admin", "-p", "other", "-save_cred"}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.back() + c.system);
        ::unlink((settings_ + "/config.json").c_str());
        ::unlink((settings_ + "/config.json.bak").c_str());
        ASSERT_EQ(run({"-d", "10.1.2.3", "-u", "admin", "-p", "secret", "-save_cred"}).exitCode, 0);
        ASSERT_EQ(run({"-d", "10.1.2.3", "-u", "admin", "-p", "secret", "-save_cred"}).exitCode, 0);
        test::RunOptions options;
        options.environment = {{"HALV_TEST_FILE_FAULT", "remove:config.json.bak.old" + c.system}};
        const RunResult result = test::runHalvcmdWith(home_, c.words, options);
        if (c.reported) {
            EXPECT_EQ(result.exitCode, 5);
            EXPECT_EQ(result.err, "The change was saved, but the previous backup \"" + kept +
                                      "\" still holds what was removed, and it cannot be removed: remove it "
                                      "yourself.\nCause: the disk reported an input/output error.\n");
            EXPECT_NE(test::readFile(kept).find("\"pwd\""), std::string::npos);
            EXPECT_EQ(config().find("\"pwd\""), std::string::npos);
            EXPECT_EQ(test::readFile(settings_ + "/config.json.bak").find("\"pwd\""), std::string::npos);
        } else {
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_EQ(result.err, "");
        }
        ASSERT_EQ(run({"-d", "10.1.2.3", "-default"}).exitCode, 0);
        EXPECT_FALSE(test::exists(kept));
    }
}

TEST_F(HalvcmdTest, ClearCacheRemovesTheCacheFolderOnly) {
    ASSERT_EQ(run({"-d", "10.1.2.3", "-default"}).exitCode, 0);
    ASSERT_EQ(::mkdir((settings_ + "/cache").c_str(), 0700), 0);
    test::writeFile(settings_ + "/cache/10.1.2.3", "{}");
    RunResult result = run({"-clearCache"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_FALSE(test::exists(settings_ + "/cache"));
    EXPECT_TRUE(test::exists(settings_ + "/config.json"));
    // The toolkit is not started for it.
    EXPECT_EQ(trace().find("secLibraryContext.cpp"), std::string::npos);
}

// The run's scope lines of one trace file: the "Enter" and "Exit, <n> ms"
// lines of cliRun.cpp in the trace line format, and the position of the exit.
void expectRunScope(const std::string& text, const std::string& what, std::size_t& exitAt) {
    static const std::regex enter(
        "(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{6}\\.[0-9]{3} \\[ PERF\\] "
        "\\(cliRun\\.cpp:[0-9]+\\) Enter\n");
    static const std::regex exit(
        "\n[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{6}\\.[0-9]{3} \\[ PERF\\] "
        "\\(cliRun\\.cpp:[0-9]+\\) Exit, [0-9]+ ms\n");
    std::smatch found;
    exitAt = std::string::npos;
    ASSERT_TRUE(std::regex_search(text, found, enter)) << what << "\n" << text;
    const std::size_t enterAt = static_cast<std::size_t>(found.position(0));
    ASSERT_TRUE(std::regex_search(text, found, exit)) << what << "\n" << text;
    exitAt = static_cast<std::size_t>(found.position(0));
    EXPECT_LT(enterAt, exitAt) << what;
    // Exactly one of each.
    const auto count = [&text](const std::regex& pattern) {
        return std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator());
    };
    EXPECT_EQ(count(enter), 1) << what;
    EXPECT_EQ(count(exit), 1) << what;
}

TEST_F(HalvcmdTest, TraceFileHasEnterAndExitOnEveryWayOut) {
    const test::ClosedPort closedPort;
    const std::string closed = closedPort.text();
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* errorLevel;  // the level of the error's own line, or nullptr
    };
    const Case cases[] = {
        {{"-version"}, 0, nullptr},
        {{}, 0, nullptr},
        {{"-h", "-cert_del"}, 0, nullptr},
        {{"-clear_cache"}, 0, nullptr},
        {{"-d", "127.0.0.1", "-port", closed, "-default"}, 0, nullptr},
        {{"-de", "x"}, 3, "[ERROR]"},
        {{"-cert_p12", "/nonexistent"}, 3, "[ERROR]"},
        // The default destination saved above is an HTTPS port where nothing
        // listens: a client error.
        {{"volume"}, 5, "[ERROR]"},
        {{"-cert_list"}, 0, nullptr},
        {{"-d", "127.0.0.1", "-port", closed, "volume"}, 5, "[ERROR]"},
    };
    for (const Case& c : cases) {
        const std::string what = c.args.empty() ? std::string("(no arguments)") : c.args[0];
        RunResult result = run(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << what;
        const std::string text = trace();
        EXPECT_EQ(text.rfind("20", 0), 0u) << what;
        EXPECT_NE(text.find("Starting halvcmd 3.6.0.1007 (HEAD:"), std::string::npos) << what;
        std::size_t exitAt = std::string::npos;
        expectRunScope(text, what, exitAt);
        if (exitAt == std::string::npos) continue;
        const std::size_t error = text.find("] (cliRun.cpp:", text.find('\n', exitAt + 1));
        if (c.errorLevel == nullptr) {
            // Nothing of the run function's after its scope ended.
            EXPECT_EQ(error, std::string::npos) << what << "\n" << text;
        } else {
            // The error is traced after the run's objects are gone.
            ASSERT_NE(error, std::string::npos) << what << "\n" << text;
            EXPECT_EQ(text.compare(error - 6, 7, std::string(c.errorLevel)), 0) << what << "\n" << text;
        }
    }

    // A write whose reader is gone on the way out still closes the scope first.
    RunResult result = test::runHalvcmd(home_, {"-version"}, std::string(), true);
    EXPECT_EQ(result.exitCode, 141);
    const std::string text = trace();
    std::size_t exitAt = std::string::npos;
    expectRunScope(text, "closed output", exitAt);
    ASSERT_NE(exitAt, std::string::npos);
    EXPECT_NE(text.find("[ INFO] (cliRun.cpp:", exitAt), std::string::npos) << text;

    // The toolkit's start-up has its own scope in every run that needs it.
    run({"-version"});
    const std::string withToolkit = trace();
    EXPECT_NE(withToolkit.find("[ PERF] (secLibraryContext.cpp:"), std::string::npos) << withToolkit;
}

// The run function in process: the colour mode it sets from -no_color and
// from the configured theme.
TEST_F(HalvcmdTest, ColourModeFromOptionAndTheme) {
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::string saved = old == nullptr ? std::string() : std::string(old);
    ::setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
    ASSERT_EQ(::mkdir((home_ + "/data").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(settings_.c_str(), 0700), 0);

    struct Case {
        const char* config;  // nullptr: none
        bool noColor;
        int mode;
    };
    const Case cases[] = {
        {"{\"theme\": \"light\"}", false, colorModeLight}, {"{\"theme\": \"dark\"}", false, colorModeDark},
        {"{\"theme\": \"Dark\"}", false, colorModeUnset},  {"{\"theme\": 1}", false, colorModeUnset},
        {"{\"theme\": \"light\"}", true, colorModeNone},   {nullptr, false, colorModeUnset},
    };
    for (const Case& c : cases) {
        if (c.config != nullptr) {
            test::writeFile(settings_ + "/config.json", c.config);
        } else {
            ::unlink((settings_ + "/config.json").c_str());
        }
        colorMode = colorModeUnset;
        test::NoInput input;
        test::RecordingStream output(false, 0);
        test::RecordingStream error(false, 0);
        std::vector<const char*> argv{"halvcmd", "-version"};
        if (c.noColor) argv.push_back("-no_color");
        EXPECT_EQ(runClient(input, output, error, static_cast<int>(argv.size()), argv.data()), 0) << error.output;
        EXPECT_EQ(colorMode, c.mode) << (c.config ? c.config : "(none)");
        EXPECT_EQ(output.output.rfind("Version:  ", 0), 0u);
    }
    colorMode = colorModeUnset;
    if (old != nullptr) {
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

// An input stream whose first read fails with a given exception: the failure
// then comes from inside a path of the real run function.
class FailingInput : public CliInputStream {
public:
    explicit FailingInput(std::exception_ptr failure) : failure_(std::move(failure)) {}
    bool isConsole() override { return false; }
    std::string readLine() override { std::rethrow_exception(failure_); }
    SensitiveString readPassword() override { std::rethrow_exception(failure_); }

private:
    std::exception_ptr failure_;
};

// Every error family raised inside a run (the user prompt of -save_cred
// fails): its exit code, what the error stream shows, and a trace file in
// which the run's scope has ended before the error's own line.
TEST_F(HalvcmdTest, EveryFamilyFromInsideTheRun) {
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::string saved = old == nullptr ? std::string() : std::string(old);
    ::setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);

    struct Case {
        std::exception_ptr failure;
        int exitCode;
        std::string printed;
        const char* traceLine;  // nullptr: the error is not traced
    };
    const Case cases[] = {
        {std::make_exception_ptr(SyntaxException("bad word")), 3, "bad word{4}\nSyntax error.\n{0}",
         "[ERROR] (cliRun.cpp:"},
        {std::make_exception_ptr(SilentServerException()), 4, "", nullptr},
        {std::make_exception_ptr(ServerException("server said no")), 4, "{4}server said no{0}\n",
         "[ERROR] (cliRun.cpp:"},
        {std::make_exception_ptr(ClientException("no file")), 5, "{4}no file{0}\n", "[ERROR] (cliRun.cpp:"},
        {std::make_exception_ptr(InternalException("the detail", "x.cpp", 1)), 2,
         "{4}Internal error. See trace file for more details.\n{0}", "[ERROR] (cliRun.cpp:"},
        {std::make_exception_ptr(WarningException("Displayed 100 records.")), 6, "{3}Displayed 100 records.{0}\n",
         "[ WARN] (cliRun.cpp:"},
        {std::make_exception_ptr(AuthenticateException("login failed")), 7, "{4}login failed{0}\n",
         "[ERROR] (cliRun.cpp:"},
        {std::make_exception_ptr(std::runtime_error("boom")), 1,
         "{4}Unexpected error. See trace file for more details.\n{0}", "[ERROR] (cliRun.cpp:"},
    };
    for (const Case& c : cases) {
        {
            Tracer tracer;
            Tracer* none = nullptr;
            ASSERT_TRUE(globalTracer.compare_exchange_strong(none, &tracer));
            tracer.openLogFile();
            FailingInput input(c.failure);
            test::RecordingStream output(true, 0);
            test::RecordingStream error(true, 0);
            const char* argv[] = {"halvcmd", "-save_cred", "-d", "10.0.0.1"};
            EXPECT_EQ(runClient(input, output, error, 4, argv), c.exitCode) << c.printed;
            // the question goes to the error stream (no terminal given), never to the output
            EXPECT_EQ(error.output, "User name (for host {2}10.0.0.1{0}): " + c.printed);
            // nothing is said to be saved that was not
            EXPECT_EQ(output.output, "");
            EXPECT_EQ(output.flushes > 0 && error.flushes > 0, true);
        }  // the tracer ends its file here
        EXPECT_EQ(globalTracer.load(), nullptr);
        const std::string text = trace();
        std::size_t exitAt = std::string::npos;
        expectRunScope(text, c.printed, exitAt);
        ASSERT_NE(exitAt, std::string::npos) << text;
        if (c.traceLine == nullptr) {
            EXPECT_EQ(text.find("] (cliRun.cpp:", text.find('\n', exitAt + 1)), std::string::npos) << text;
        } else {
            const std::size_t line = text.find(c.traceLine);
            ASSERT_NE(line, std::string::npos) << text;
            EXPECT_GT(line, exitAt) << text;
        }
    }
    // The internal error's own text goes to the trace only.
    EXPECT_EQ(trace().find("the detail"), std::string::npos);

    // A tracer registered with a broker already: the run refuses to start
    // (exit 1) and still ends its scope.
    {
        Tracer tracer;
        Tracer* none = nullptr;
        ASSERT_TRUE(globalTracer.compare_exchange_strong(none, &tracer));
        tracer.openLogFile();
        signal::Broker broker;
        tracer.attachSignalObserver(broker);
        test::NoInput input;
        test::RecordingStream output(false, 0);
        test::RecordingStream error(false, 0);
        const char* argv[] = {"halvcmd", "-version"};
        EXPECT_EQ(runClient(input, output, error, 2, argv), 1);
        EXPECT_EQ(output.output, "");
        EXPECT_EQ(error.output, "{4}Unexpected error. See trace file for more details.\n{0}");
        tracer.detachSignalObserver();
    }
    const std::string text = trace();
    EXPECT_NE(text.find("Already registered with signal broker"), std::string::npos) << text;
    EXPECT_NE(text.find(") Exit, "), std::string::npos) << text;

    if (old != nullptr) {
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

// The error mapping of every family, in process.
TEST(RunErrorMappingTest, EachFamilyHasItsTextStyleAndCode) {
    struct Case {
        std::exception_ptr failure;
        int exitCode;
        std::string printed;
    };
    const Case cases[] = {
        {std::make_exception_ptr(SyntaxException("bad word")), 3, "bad word{4}\nSyntax error.\n{0}"},
        {std::make_exception_ptr(SilentServerException()), 4, ""},
        {std::make_exception_ptr(ServerException("server said no")), 4, "{4}server said no{0}\n"},
        {std::make_exception_ptr(ClientException("no file")), 5, "{4}no file{0}\n"},
        {std::make_exception_ptr(InternalException("detail", "x.cpp", 1)), 2,
         "{4}Internal error. See trace file for more details.\n{0}"},
        {std::make_exception_ptr(WarningException("Displayed 100 records.")), 6, "{3}Displayed 100 records.{0}\n"},
        {std::make_exception_ptr(AuthenticateException("login failed")), 7, "{4}login failed{0}\n"},
        {std::make_exception_ptr(OutputClosedException()), 141, ""},
        {std::make_exception_ptr(SchemaTooDeepException("Deeper than 1000 levels.")), 4,
         "{4}Deeper than 1000 levels.{0}\n"},
        {std::make_exception_ptr(Exception("plain", 9)), 1,
         "{4}Unexpected error. See trace file for more details.\n{0}"},
        {std::make_exception_ptr(std::runtime_error("boom")), 1,
         "{4}Unexpected error. See trace file for more details.\n{0}"},
    };
    for (const Case& c : cases) {
        test::RecordingStream error(true, 0);
        EXPECT_EQ(reportRunError(c.failure, error), c.exitCode);
        EXPECT_EQ(error.output, c.printed);
        EXPECT_EQ(error.style(), 0);
    }
}

// A run that keeps no trace file sends nobody to one: the internal or
// unexpected error's own text is shown instead, without its source location.
TEST(RunErrorMappingTest, WithoutATraceFileTheErrorsOwnTextIsShown) {
    struct Case {
        std::exception_ptr failure;
        int exitCode;
        std::string printed;
    };
    const Case cases[] = {
        {std::make_exception_ptr(InternalException("the detail", "x.cpp", 1)), 2, "{4}Internal error: the detail\n{0}"},
        {std::make_exception_ptr(std::runtime_error("boom")), 1, "{4}Unexpected error: boom\n{0}"},
    };
    Tracer tracer;  // no file opened: its lines are held for the error stream
    Tracer* none = nullptr;
    ASSERT_TRUE(globalTracer.compare_exchange_strong(none, &tracer));
    for (const Case& c : cases) {
        test::RecordingStream error(true, 0);
        EXPECT_EQ(reportRunError(c.failure, error), c.exitCode);
        EXPECT_EQ(error.output, c.printed);
    }
    globalTracer.store(nullptr);
}

}  // namespace
}  // namespace cli
