// The settings folder and the trace as a user meets them: files that do not
// exist yet are no error in the trace, a run without HOME says why it has no
// settings, and a trace that cannot be written to its end (a full disk) is
// told once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/frame/frameTestSupport.h"
#include "e2e/exitCodes.h"
#include "e2e/serverFixture.h"

namespace cli {
namespace {

using test::clientError;
using test::listingDone;
using test::RunResult;

// The lines of `text` that hold `what`.
std::vector<std::string> linesHolding(const std::string& text, const std::string& what) {
    std::vector<std::string> found;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(what) != std::string::npos) found.push_back(line);
    }
    return found;
}

class SettingsAndTraceTest : public test::ServerHome {
protected:
    std::vector<std::string> listing() const {
        const std::string port = std::to_string(server_->port());
        return {"-d", "http://127.0.0.1", "-port", port, "-u", "admin", "-p", password_, "volume", "show"};
    }
};

// A first run finds no settings, no cache index and no backups: each is
// traced as a file that does not exist, none as an error.
TEST_F(SettingsAndTraceTest, FilesThatDoNotExistYetAreNoErrorInTheTrace) {
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first run" : "second run");
        const RunResult result = test::runHalvcmd(home_, listing());
        ASSERT_EQ(result.exitCode, listingDone) << result.err;
        EXPECT_EQ(result.err, "");
        const std::string log = trace();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(linesHolding(log, "[ERROR]"), std::vector<std::string>{}) << log;
        EXPECT_FALSE(linesHolding(log, "config.json.bak\" does not exist").empty()) << log;
    }
}

// Without HOME (and XDG_DATA_HOME) there is no settings folder: the run
// says so, naming the cause, and does what needs no settings; a change to
// the settings is refused with the same cause.
TEST_F(SettingsAndTraceTest, WithoutHomeTheRunSaysWhyItHasNoSettings) {
    test::RunOptions options;
    options.unset = {"HOME", "XDG_DATA_HOME"};
    const std::string notice =
        "There is no settings folder: HOME is not set. No settings are read or saved, and the run keeps no trace.\n";

    RunResult result = test::runHalvcmdWith(home_, listing(), options);
    EXPECT_EQ(result.exitCode, listingDone) << result.err;
    EXPECT_NE(result.out.find("vol01"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, notice);

    result = test::runHalvcmdWith(home_, {"-d", "10.1.1.1", "-default"}, options);
    EXPECT_EQ(result.exitCode, clientError) << result.err;
    EXPECT_EQ(result.err, notice + "The change was not saved: there is no settings folder (HOME is not set).\n");

    // XDG_DATA_HOME that names no absolute folder is no help.
    options.unset = {"HOME"};
    options.environment = {{"XDG_DATA_HOME", "relative/data"}};
    result = test::runHalvcmdWith(home_, {"-cert_list"}, options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err,
              "There is no settings folder: HOME is not set (and XDG_DATA_HOME is not an absolute path). No settings "
              "are read or saved, and the run keeps no trace.\n");
    EXPECT_FALSE(test::exists(home_ + "/data"));
}

// A file where the settings folder should be: the run names the folder and
// why it is not used, blames no file below it, and goes on without settings
// and trace; a change to the settings is refused with the same cause.
TEST_F(SettingsAndTraceTest, AFileInPlaceOfTheSettingsFolderIsNamed) {
    ASSERT_TRUE(test::removeTreeUnder(home_, settings_));
    const std::string data = settings_.substr(0, settings_.rfind('/'));
    ASSERT_TRUE(::mkdir(data.c_str(), 0700) == 0 || errno == EEXIST);
    test::writeFile(settings_, "not a folder");
    ASSERT_EQ(test::readFile(settings_), "not a folder");
    const std::string cause = "\"" + settings_ + "\" is a file, not a folder";
    const std::string notice =
        "There is no settings folder: " + cause + ". No settings are read or saved, and the run keeps no trace.\n";

    RunResult result = test::runHalvcmd(home_, listing());
    EXPECT_EQ(result.exitCode, listingDone) << result.err;
    EXPECT_NE(result.out.find("vol01"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, notice);

    result = test::runHalvcmd(home_, {"-d", "10.1.1.1", "-default"});
    EXPECT_EQ(result.exitCode, clientError) << result.err;
    EXPECT_EQ(result.err, notice + "The change was not saved: there is no settings folder (" + cause + ").\n");
    EXPECT_EQ(test::readFile(settings_), "not a folder");
}

// A settings folder that is not used (a link to a folder of the user's own,
// a folder others may write) is given one cause wherever the run names it:
// in the warning, in the notice that there are no settings, and when a
// change is refused. The folder itself is used without a word.
TEST_F(SettingsAndTraceTest, ASettingsFolderThatIsNotUsedIsGivenOneCause) {
    const std::string data = settings_.substr(0, settings_.rfind('/'));
    const std::string elsewhere = home_ + "/elsewhere";
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::string cause;  // "": the folder is used
    } const cases[] = {
        {"a link to a folder of the user's own",
         [&] {
             ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
             ASSERT_EQ(::symlink(elsewhere.c_str(), settings_.c_str()), 0);
         },
         "is a symbolic link"},
        {"a folder others may write",
         [&] {
             ASSERT_EQ(::mkdir(settings_.c_str(), 0700), 0);
             ASSERT_EQ(::chmod(settings_.c_str(), 0777), 0);
         },
         "can be written by group or others (mode 0777)"},
        {"the folder itself", [&] { ASSERT_EQ(::mkdir(settings_.c_str(), 0700), 0); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(test::removeTreeUnder(home_, data));
        ASSERT_TRUE(test::removeTreeUnder(home_, elsewhere));
        ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
        ASSERT_NO_FATAL_FAILURE(c.spoil());
        const std::string folder = "\"" + settings_ + "\" ";
        const std::string warning = "The folder " + folder + "is not used: it " + c.cause +
                                    ". It must be a folder of your own that only you can write.\n";
        const std::string notice = "There is no settings folder: the folder " + folder + c.cause +
                                   ". No settings are read or saved, and the run keeps no trace.\n";

        RunResult result = test::runHalvcmd(home_, {"-cert_list"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, c.cause.empty() ? std::string() : warning + notice);

        result = test::runHalvcmd(home_, {"-d", "10.1.1.1", "-default"});
        if (c.cause.empty()) {
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_EQ(result.err, "");
            EXPECT_NE(config().find("10.1.1.1"), std::string::npos);
            continue;
        }
        EXPECT_EQ(result.exitCode, clientError) << result.err;
        EXPECT_EQ(result.err, warning + notice + "The change was not saved: there is no settings folder (the folder " +
                                  folder + c.cause + ").\n");
        EXPECT_TRUE(test::filesIn(c.cause == "is a symbolic link" ? elsewhere : settings_).empty());
    }
}

// A trace file that stops taking lines (here a file size limit, as a full
// disk does) is told once, after whatever else the run says; the run itself
// ends as it would have.
TEST_F(SettingsAndTraceTest, ATraceThatCannotBeWrittenToItsEndIsToldOnce) {
    test::RunOptions options;
    options.fileSizeLimit = 1024;
    const std::string note = "Warning: this run's trace is cut short: \"" + settings_ +
                             "/halvcmd.log\" could not be written to the end.\nCause: the file is larger than this "
                             "system allows.\n";

    RunResult result = test::runHalvcmdWith(home_, listing(), options);
    EXPECT_EQ(result.exitCode, listingDone) << result.err;
    EXPECT_NE(result.out.find("vol01"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, note);
    const std::string log = trace();
    EXPECT_FALSE(log.empty());
    EXPECT_LE(log.size(), 1024u);

    std::vector<std::string> refused = listing();
    refused[7] = "wrong";
    result = test::runHalvcmdWith(home_, refused, options);
    EXPECT_EQ(result.exitCode, 7) << result.err;
    EXPECT_EQ(result.err, "Authentication failed.\n" + note);

    // A trace with room for every line says nothing.
    result = test::runHalvcmd(home_, listing());
    EXPECT_EQ(result.exitCode, listingDone) << result.err;
    EXPECT_EQ(result.err, "");
}

// Something other than a file at the trace's own name (a folder, a named
// pipe, never opened) is left alone: each run says so once, naming it, and
// ends as it would have; the traces go on in the rotation's other names and
// stay as many as it keeps, none left under a run's process number. A file
// there rotates as ever, without a word.
TEST_F(SettingsAndTraceTest, SomethingOtherThanAFileAtTheTracesNameKeepsTheTracesBounded) {
    const std::string data = settings_.substr(0, settings_.rfind('/'));
    const std::string blocked = settings_ + "/halvcmd.log";
    const std::string kept = settings_ + "/halvcmd.log.1";
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string warning;  // what each run says
        std::set<std::string> traces;
    } const cases[] = {
        {"a folder",
         [&] { ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0); },
         "Warning: the trace cannot be kept as \"" + blocked + "\": it is a folder. This run's trace is \"" + kept +
             "\".\n",
         {"halvcmd.log.1", "halvcmd.log.2", "halvcmd.log.3", "halvcmd.log.4", "halvcmd.log.5"}},
        {"a named pipe",
         [&] { ASSERT_EQ(::mkfifo(blocked.c_str(), 0600), 0); },
         "Warning: the trace cannot be kept as \"" + blocked + "\": it is not a regular file. This run's trace is \"" +
             kept + "\".\n",
         {"halvcmd.log.1", "halvcmd.log.2", "halvcmd.log.3", "halvcmd.log.4", "halvcmd.log.5"}},
        {"a file",
         [&] { test::writeFile(blocked, "an older trace\n"); },
         "",
         {"halvcmd.log", "halvcmd.log.1", "halvcmd.log.2", "halvcmd.log.3", "halvcmd.log.4", "halvcmd.log.5"}},
    };
    // More runs than the rotation has names.
    const int runs = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(test::removeTreeUnder(home_, data));
        ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(settings_.c_str(), 0700), 0);
        ASSERT_NO_FATAL_FAILURE(c.plant());
        struct stat planted {};
        ASSERT_EQ(::lstat(blocked.c_str(), &planted), 0);
        for (int run = 0; run < runs; ++run) {
            test::RunOptions options;
            options.timeoutSeconds = 120;  // a pipe opened for writing would hold the run
            const RunResult result = test::runHalvcmdWith(home_, {"-cert_list"}, options);
            ASSERT_FALSE(result.timedOut);
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_EQ(result.err, c.warning);
        }
        std::set<std::string> traces;
        for (const std::string& name : test::filesIn(settings_)) {
            if (name.find("halvcmd.log") != std::string::npos) traces.insert(name);
        }
        if (!c.warning.empty()) traces.erase("halvcmd.log");
        EXPECT_EQ(traces, c.traces);
        // What stood there stands there still; the last run's trace is first.
        struct stat after {};
        ASSERT_EQ(::lstat(blocked.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & S_IFMT, planted.st_mode & S_IFMT);
        EXPECT_EQ(after.st_ino == planted.st_ino, !c.warning.empty());
        const std::string newest = test::readFile(c.warning.empty() ? blocked : kept);
        EXPECT_NE(newest.find("Starting halvcmd"), std::string::npos) << newest;
    }
}

}  // namespace
}  // namespace cli
