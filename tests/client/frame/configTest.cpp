// The configuration transaction over config.json: reading with the backup
// fallback, committing through the temporary file, kills between the writes,
// a damaged file, and the shared transaction.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cliConfig.h"
#include "client/frame/frameTestSupport.h"
#include "exceptions.h"

namespace cli {
namespace {

using Config::Transaction;
using test::exists;
using test::readFile;
using test::writeFile;

class ConfigTransactionTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test::makeTempDir();
        ASSERT_FALSE(root_.empty());
        folder_ = root_ + "/settings";
        ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    }
    void TearDown() override { test::removeTree(root_); }

    std::string file(const char* name) const { return folder_ + "/" + name; }
    fs::NativePathPtr folderPath() const { return std::make_shared<fs::NativePath::Impl>(folder_); }

    std::unique_ptr<Transaction> openReal() {
        return std::unique_ptr<Transaction>(
            new Transaction(std::unique_ptr<Transaction::Impl>(new Transaction::RealImpl(folderPath()))));
    }

    // Sets "value" to `text` and commits.
    void commitValue(const std::string& text) {
        std::unique_ptr<Transaction> transaction = openReal();
        rapidjson::Document& document = transaction->document();
        rapidjson::Value value(text.c_str(), document.GetAllocator());
        if (document.HasMember("value")) {
            document["value"] = value;
        } else {
            document.AddMember("value", value, document.GetAllocator());
        }
        transaction->markModified();
        transaction->commit();
    }

    std::string readValue() {
        std::unique_ptr<Transaction> transaction = openReal();
        const rapidjson::Document& document = transaction->document();
        if (!document.IsObject() || !document.HasMember("value") || !document["value"].IsString()) return "";
        return document["value"].GetString();
    }

    std::string root_;
    std::string folder_;
};

TEST_F(ConfigTransactionTest, NoFilesGivesEmptyObjectAndFirstCommitMakesNoBackup) {
    std::unique_ptr<Transaction> transaction = openReal();
    ASSERT_TRUE(transaction->document().IsObject());
    EXPECT_EQ(transaction->document().MemberCount(), 0u);
    EXPECT_FALSE(transaction->isModified());
    transaction->document().AddMember("theme", "dark", transaction->document().GetAllocator());
    transaction->markModified();
    EXPECT_TRUE(transaction->isModified());
    transaction->commit();

    EXPECT_EQ(readFile(file("config.json")), "{\n    \"theme\": \"dark\"\n}");
    EXPECT_FALSE(exists(file("config.json.bak")));
    EXPECT_FALSE(exists(file("config.json.tmp")));
    EXPECT_EQ(test::fileMode(file("config.json")), 0600u);
}

TEST_F(ConfigTransactionTest, CommitKeepsPreviousTextAsBackup) {
    writeFile(file("config.json"), "{\"value\": \"one\"}");
    writeFile(file("config.json.bak"), "{\"value\": \"older\"}");
    commitValue("two");
    EXPECT_EQ(readValue(), "two");
    EXPECT_EQ(readFile(file("config.json.bak")), "{\"value\": \"one\"}");
    EXPECT_FALSE(exists(file("config.json.tmp")));

    // A second transaction commits on top of the first.
    commitValue("three");
    EXPECT_EQ(readValue(), "three");
    EXPECT_NE(readFile(file("config.json.bak")).find("\"two\""), std::string::npos);
}

TEST_F(ConfigTransactionTest, BackupIsReadWhenMainFileIsMissingAndStaysUntouched) {
    writeFile(file("config.json.bak"), "{\"value\": \"saved\"}");
    EXPECT_EQ(readValue(), "saved");
    commitValue("new");
    EXPECT_EQ(readFile(file("config.json.bak")), "{\"value\": \"saved\"}");
    EXPECT_EQ(readValue(), "new");
}

TEST_F(ConfigTransactionTest, CommentsAreReadAndNotWrittenBack) {
    writeFile(file("config.json"), "/* block */ {\"value\": // line\n \"kept\"}\n");
    EXPECT_EQ(readValue(), "kept");
    commitValue("kept");
    EXPECT_EQ(readFile(file("config.json")), "{\n    \"value\": \"kept\"\n}");
}

TEST_F(ConfigTransactionTest, CommitWithoutMarkWritesNothingAndSecondCommitThrows) {
    writeFile(file("config.json"), "{\"value\": \"one\"}");
    std::unique_ptr<Transaction> transaction = openReal();
    transaction->document()["value"] = "changed but not marked";
    transaction->commit();
    EXPECT_EQ(readFile(file("config.json")), "{\"value\": \"one\"}");
    EXPECT_FALSE(exists(file("config.json.bak")));
    try {
        transaction->commit();
        FAIL() << "second commit accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Transaction is already closed");
    }

    // Also after a commit that wrote.
    std::unique_ptr<Transaction> second = openReal();
    second->markModified();
    second->commit();
    EXPECT_THROW(second->commit(), std::runtime_error);
}

TEST_F(ConfigTransactionTest, DamagedFilesFailToOpen) {
    for (const char* text : {"", "{\"value\": ", "{} {}", "{\"a\": 1,}"}) {
        writeFile(file("config.json"), text);
        EXPECT_THROW(openReal(), std::exception) << "text: " << text;
    }
}

TEST_F(ConfigTransactionTest, MissingMainFileAfterKillBetweenRenamesFallsBackToBackup) {
    // The state a kill leaves between "config.json -> .bak" and ".tmp -> config.json".
    writeFile(file("config.json.bak"), "{\"value\": \"previous\"}");
    writeFile(file("config.json.tmp"), "{\"value\": \"half");
    EXPECT_EQ(readValue(), "previous");
    commitValue("next");
    EXPECT_EQ(readValue(), "next");
    EXPECT_FALSE(exists(file("config.json.tmp")));
}

// Every state that a kill can leave between the writes of a commit of "new"
// over "old" (with "older" as the backup): the complete previous value is
// read, and the next commit goes through and leaves no temporary file.
TEST_F(ConfigTransactionTest, EveryStateBetweenTheWritesReadsThePreviousValue) {
    struct State {
        const char* what;
        const char* main;         // nullptr: missing
        const char* backup;       // nullptr: missing
        const char* temp;         // nullptr: missing
        const char* backupAfter;  // the backup after the next commit
        const char* staged;       // a staged backup or a kept previous one: "name=text" (nullptr: none)
        bool oneFile = false;     // the backup is "config.json" by a second name
    };
    const char* const oldText = "{\"value\": \"old\"}";
    const char* const olderText = "{\"value\": \"older\"}";
    const State states[] = {
        {"killed while writing the temporary file", oldText, olderText, "{\"value\": \"ne", oldText, nullptr},
        {"temporary file complete", oldText, olderText, "{\n    \"value\": \"new\"\n}", oldText, nullptr},
        {"backup removed", oldText, nullptr, "{\n    \"value\": \"new\"\n}", oldText, nullptr},
        {"configuration moved to the backup", nullptr, oldText, "{\n    \"value\": \"new\"\n}", oldText, nullptr},
        {"new backup staged", oldText, olderText, "{\n    \"value\": \"new\"\n}", oldText,
         "config.json.bak.tmp={\"value\": \"old\"}"},
        {"new backup in place, the previous one kept", oldText, oldText, "{\n    \"value\": \"new\"\n}", oldText,
         "config.json.bak.old={\"value\": \"older\"}"},
        // Where no second name can be made, the copies that stand in for them.
        {"killed while copying the previous file", oldText, olderText, "{\n    \"value\": \"new\"\n}", oldText,
         "config.json.bak.tmp={\"value\": \"o"},
        {"killed while copying the backup", oldText, olderText, "{\n    \"value\": \"new\"\n}", oldText,
         "config.json.bak.old={\"value\": \"ol"},
        // The previous file is the backup by a second name, the new one not
        // yet in place.
        {"new backup in place as the previous file itself", oldText, nullptr, "{\n    \"value\": \"new\"\n}", oldText,
         "config.json.bak.old={\"value\": \"older\"}", true},
    };
    for (const State& state : states) {
        for (const char* name :
             {"config.json", "config.json.bak", "config.json.tmp", "config.json.bak.tmp", "config.json.bak.old"})
            ::unlink(file(name).c_str());
        if (state.main != nullptr) writeFile(file("config.json"), state.main);
        if (state.backup != nullptr) writeFile(file("config.json.bak"), state.backup);
        if (state.oneFile) {
            ASSERT_EQ(::link(file("config.json").c_str(), file("config.json.bak").c_str()), 0);
        }
        if (state.temp != nullptr) writeFile(file("config.json.tmp"), state.temp);
        if (state.staged != nullptr) {
            const std::string staged = state.staged;
            writeFile(file(staged.substr(0, staged.find('=')).c_str()), staged.substr(staged.find('=') + 1));
        }

        EXPECT_EQ(readValue(), "old") << state.what;
        commitValue("next");
        EXPECT_EQ(readValue(), "next") << state.what;
        EXPECT_EQ(readFile(file("config.json.bak")), state.backupAfter) << state.what;
        EXPECT_EQ(test::filesIn(folder_), (std::set<std::string>{"config.json", "config.json.bak"})) << state.what;
        EXPECT_EQ(test::fileMode(file("config.json")), 0600u) << state.what;
    }
}

// A commit that cannot write is a client error naming the file, what stood
// in the way and its cause; the configuration it read stays where it was and
// no part-written file is left. A folder at a name the commit uses while it
// saves is that name's, not "config.json"'s, and is never removed.
TEST_F(ConfigTransactionTest, FailedCommitStepsKeepTheConfiguration) {
    struct Case {
        const char* blocker;  // made a directory (with a file in it) to block one step
        std::string message;
    };
    const std::string target = "The settings were not saved: \"" + file("config.json") + "\" cannot be written";
    auto staging = [this](const char* name) {
        return "The settings were not saved: \"" + file(name) +
               "\" (a name used while the settings are saved) is a folder, which is not removed: move it away.";
    };
    const Case cases[] = {
        {"config.json.tmp", staging("config.json.tmp")},
        {"config.json.bak.tmp", staging("config.json.bak.tmp")},
        {"config.json.bak.old", staging("config.json.bak.old")},
        {"config.json.bak", target + " (its backup \"config.json.bak\" cannot be made).\nCause: Is a directory."},
    };
    for (const Case& c : cases) {
        writeFile(file("config.json"), "{\"value\": \"kept\"}");
        ASSERT_EQ(::mkdir(file(c.blocker).c_str(), 0700), 0);
        writeFile(file(c.blocker) + "/inside", "x");
        try {
            commitValue("lost");
            ADD_FAILURE() << "commit went through despite " << c.blocker;
        } catch (const ClientException& e) {
            EXPECT_EQ(e.message, c.message);
            EXPECT_EQ(e.code, 5);
        }
        EXPECT_EQ(readFile(file("config.json")), "{\"value\": \"kept\"}") << c.blocker;
        EXPECT_EQ(readFile(file(c.blocker) + "/inside"), "x") << c.blocker;
        test::removeTree(file(c.blocker));
        EXPECT_FALSE(exists(file("config.json.tmp"))) << c.blocker;
    }
}

// Makes one kind of file operation fail on one file while it lives, through
// the test builds' fault seam (see platform/files.cpp).
class InjectedFileFault {
public:
    explicit InjectedFileFault(const std::string& fault) {
        if (!fault.empty()) ::setenv("HALV_TEST_FILE_FAULT", fault.c_str(), 1);
    }
    ~InjectedFileFault() { ::unsetenv("HALV_TEST_FILE_FAULT"); }
    InjectedFileFault(const InjectedFileFault&) = delete;
    InjectedFileFault& operator=(const InjectedFileFault&) = delete;
};

// Commits under the injected `faults` what `removal` removes (when given)
// and "value" set to "new" (when `change`); the message of the client error
// the commit ends with, "" when it goes through.
std::string commitUnder(std::unique_ptr<Transaction> transaction, const std::string& faults,
                        const Transaction::Removal* removal, bool change) {
    const InjectedFileFault injected(faults);
    if (removal != nullptr) transaction->remove(*removal);
    if (change) {
        rapidjson::Document& document = transaction->document();
        if (document.HasMember("value")) {
            document["value"] = "new";
        } else {
            document.AddMember("value", "new", document.GetAllocator());
        }
        transaction->markModified();
    }
    try {
        transaction->commit();
    } catch (const ClientException& e) {
        EXPECT_EQ(e.code, 5);
        return e.message;
    }
    return std::string();
}

// A commit whose write (a full disk), sync, rename or link fails at any of
// its steps is a client error, and leaves "config.json" and its backup byte
// for byte as they were, with no file of its own beside them. Without the
// fault the same commit goes through, and the backup then holds nothing the
// user removed. Killed at any of its steps (through the same seam), it leaves the old
// settings or the new ones, never a new "config.json" beside a backup that
// still holds what was removed, and the next commit goes through.
// Where the file system refuses second names (as vfat does, EPERM), the
// commit copies where it would link, with the same promises and the same
// files as where it links; a link that fails otherwise is a failure.
TEST_F(ConfigTransactionTest, ACommitThatFailsAtAnyStepLeavesBothFilesAsTheyWere) {
    const std::string current = "{\"value\": \"old\", \"secret\": \"s1\"}";
    const std::string previous = "{\"value\": \"older\", \"secret\": \"s0\"}";
    const Transaction::Removal removeSecret = [](rapidjson::Document& document) {
        return document.IsObject() && document.RemoveMember("secret");
    };
    struct Commit {
        const char* what;
        std::string main;                    // config.json before
        bool change;                         // "value" is set to "new"
        bool removal;                        // "secret" is removed
        std::vector<std::string> steps;      // where second names are made
        std::vector<std::string> copySteps;  // where they are refused
    } const commits[] = {
        {"a change",
         current,
         true,
         false,
         {"write:config.json.tmp", "sync:config.json.tmp", "link:config.json", "link:config.json.bak",
          "rename:config.json.bak", "rename:config.json"},
         {"write:config.json.tmp", "sync:config.json.tmp", "write:config.json.bak.tmp", "sync:config.json.bak.tmp",
          "write:config.json.bak.old", "sync:config.json.bak.old", "rename:config.json.bak", "rename:config.json"}},
        {"a change and a removal",
         current,
         true,
         true,
         {"write:config.json.tmp", "sync:config.json.tmp", "write:config.json.bak.tmp", "sync:config.json.bak.tmp",
          "link:config.json.bak", "rename:config.json.bak", "rename:config.json"},
         {"write:config.json.tmp", "sync:config.json.tmp", "write:config.json.bak.tmp", "sync:config.json.bak.tmp",
          "write:config.json.bak.old", "sync:config.json.bak.old", "rename:config.json.bak", "rename:config.json"}},
        {"a removal the backup alone holds",
         "{\"value\": \"old\"}",
         false,
         true,
         {"write:config.json.bak.tmp", "sync:config.json.bak.tmp", "link:config.json.bak", "rename:config.json.bak"},
         {"write:config.json.bak.tmp", "sync:config.json.bak.tmp", "write:config.json.bak.old",
          "sync:config.json.bak.old", "rename:config.json.bak"}},
    };
    // Every way a file system refuses a second name as such; the first is
    // also tried at every step.
    const std::vector<std::string> refusals{"link/EPERM:*", "link/EXDEV:*", "link/ENOTSUP:*", "link/EMLINK:*",
                                            "link/ENOSYS:*"};
    const std::set<std::string> bothFiles{"config.json", "config.json.bak"};
    auto prepare = [&](const Commit& commit) {
        // (new files: after a commit the backup may be a second name of a file)
        for (const std::string& name : test::filesIn(folder_)) ::unlink(file(name.c_str()).c_str());
        writeFile(file("config.json"), commit.main);
        writeFile(file("config.json.bak"), previous);
    };
    auto commitWith = [&](const Commit& commit) {
        std::unique_ptr<Transaction> transaction = openReal();
        if (commit.removal) transaction->remove(removeSecret);
        if (commit.change) {
            transaction->document()["value"] = "new";
            transaction->markModified();
        }
        transaction->commit();
    };
    // Commits under `faults`; true when the commit was refused as it should be.
    auto refusedUnder = [&](const Commit& commit, const std::string& faults) {
        const InjectedFileFault injected(faults);
        try {
            commitWith(commit);
        } catch (const ClientException& e) {
            EXPECT_EQ(e.code, 5);
            EXPECT_EQ(e.message.rfind("The settings were not saved: \"" + folder_ + "/config.json", 0), 0u)
                << e.message;
            return true;
        }
        return false;
    };
    for (const Commit& commit : commits) {
        std::string mainAfter;
        std::string backupAfter;
        for (const std::string& system : std::vector<std::string>{std::string(), refusals[0]}) {
            const bool links = system.empty();
            SCOPED_TRACE(std::string(commit.what) + (links ? ", with links" : ", links refused"));
            // The normal case first: what the commit leaves.
            prepare(commit);
            struct stat before {};
            ASSERT_EQ(::stat(file("config.json").c_str(), &before), 0);
            ASSERT_FALSE(refusedUnder(commit, system));
            EXPECT_EQ(test::filesIn(folder_), bothFiles);
            const std::string main = readFile(file("config.json"));
            const std::string backup = readFile(file("config.json.bak"));
            if (commit.change) {
                EXPECT_NE(main.find("\"new\""), std::string::npos) << main;
            } else {
                EXPECT_EQ(main, commit.main);
            }
            if (commit.change && !commit.removal) {
                // The previous file, as it was: the very file where it can
                // have a second name, a copy of it where not.
                EXPECT_EQ(backup, commit.main);
                struct stat after {};
                ASSERT_EQ(::stat(file("config.json.bak").c_str(), &after), 0);
                EXPECT_EQ(after.st_ino == before.st_ino, links);
            }
            if (commit.removal) {
                EXPECT_EQ(main.find("\"s"), std::string::npos) << main;
                EXPECT_EQ(backup.find("\"s"), std::string::npos) << backup;
                EXPECT_NE(backup.find(commit.change ? "\"old\"" : "\"older\""), std::string::npos) << backup;
            }
            if (commit.change) {
                EXPECT_EQ(test::fileMode(file("config.json")), 0600u);
            }
            if (links) {
                mainAfter = main;
                backupAfter = backup;
            } else {
                // Byte for byte the files made where links are made.
                EXPECT_EQ(main, mainAfter);
                EXPECT_EQ(backup, backupAfter);
                EXPECT_EQ(test::fileMode(file("config.json.bak")), 0600u);
            }

            for (const std::string& step : links ? commit.steps : commit.copySteps) {
                SCOPED_TRACE(step);
                const std::string faults = links ? step : step + "," + system;
                prepare(commit);
                EXPECT_TRUE(refusedUnder(commit, faults));
                EXPECT_EQ(test::filesIn(folder_), bothFiles);
                EXPECT_EQ(readFile(file("config.json")), commit.main);
                EXPECT_EQ(readFile(file("config.json.bak")), previous);

                // Killed as the step starts.
                const std::string kill = step.substr(0, step.find(':')) + "/KILL" + step.substr(step.find(':'));
                prepare(commit);
                const pid_t child = ::fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    ::setenv("HALV_TEST_FILE_FAULT", (links ? kill : kill + "," + system).c_str(), 1);
                    try {
                        commitWith(commit);
                    } catch (...) {}
                    ::_exit(0);
                }
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the commit was not killed";
                const std::string mainKilled = readFile(file("config.json"));
                const std::string backupKilled = readFile(file("config.json.bak"));
                EXPECT_TRUE(mainKilled == commit.main || mainKilled == mainAfter) << mainKilled;
                EXPECT_TRUE(backupKilled == previous || backupKilled == backupAfter) << backupKilled;
                // The backup takes its place first.
                if (mainKilled != commit.main) {
                    EXPECT_EQ(backupKilled, backupAfter);
                }
                {
                    const InjectedFileFault injected(system);
                    commitValue("next");
                }
                EXPECT_EQ(readValue(), "next");
                EXPECT_EQ(test::filesIn(folder_), bothFiles);
            }
        }
        // Every other way a link is refused as such: copied the same way.
        for (std::size_t i = 1; i < refusals.size(); ++i) {
            SCOPED_TRACE(std::string(commit.what) + ", " + refusals[i]);
            prepare(commit);
            ASSERT_FALSE(refusedUnder(commit, refusals[i]));
            EXPECT_EQ(test::filesIn(folder_), bothFiles);
            EXPECT_EQ(readFile(file("config.json")), mainAfter);
            EXPECT_EQ(readFile(file("config.json.bak")), backupAfter);
        }
        // A link that fails for another reason is no sign of a file system
        // without links: the commit is refused, nothing copied.
        SCOPED_TRACE(std::string(commit.what) + ", link/EACCES");
        prepare(commit);
        EXPECT_TRUE(refusedUnder(commit, "link/EACCES:*"));
        EXPECT_EQ(test::filesIn(folder_), bothFiles);
        EXPECT_EQ(readFile(file("config.json")), commit.main);
        EXPECT_EQ(readFile(file("config.json.bak")), previous);
    }
}

// What a run that was killed (or anyone) left at a name the commit uses
// while it saves, other than a folder, is taken away as a name (a symbolic
// link is never followed) and the commit goes through; when it cannot be
// taken away, the message names it and what it is, not "config.json", and
// both files stay as they were.
TEST_F(ConfigTransactionTest, SomethingAtAStagingNameIsTakenAwayOrNamed) {
    const std::string victim = root_ + "/victim.json";
    struct Kind {
        const char* what;  // as the message names it
        std::function<void(const std::string&)> make;
    } const kinds[] = {
        {"a symbolic link", [&](const std::string& path) { ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0); }},
        {"a named pipe (FIFO)", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a file", [](const std::string& path) { writeFile(path, "{\"value\": \"left\"}"); }},
    };
    for (const char* name : {"config.json.tmp", "config.json.bak.tmp", "config.json.bak.old"}) {
        for (const Kind& kind : kinds) {
            for (const bool removable : {true, false}) {
                SCOPED_TRACE(std::string(name) + ", " + kind.what + (removable ? "" : ", not removable"));
                for (const std::string& left : test::filesIn(folder_)) ::unlink(file(left.c_str()).c_str());
                writeFile(victim, "precious");
                writeFile(file("config.json"), "{\"value\": \"old\"}");
                writeFile(file("config.json.bak"), "{\"value\": \"older\"}");
                ASSERT_NO_FATAL_FAILURE(kind.make(file(name)));
                bool refused = false;
                {
                    const InjectedFileFault injected(removable ? std::string() : std::string("remove:") + name);
                    try {
                        commitValue("new");
                    } catch (const ClientException& e) {
                        refused = true;
                        EXPECT_EQ(e.code, 5);
                        EXPECT_EQ(e.message, "The settings were not saved: \"" + file(name) +
                                                 "\" (a name used while the settings are saved) is " + kind.what +
                                                 " that cannot be removed.\nCause: the disk reported an "
                                                 "input/output error.");
                    }
                }
                EXPECT_EQ(refused, !removable);
                EXPECT_EQ(readFile(victim), "precious");
                if (removable) {
                    EXPECT_EQ(readValue(), "new");
                    EXPECT_EQ(readFile(file("config.json.bak")), "{\"value\": \"old\"}");
                    EXPECT_EQ(test::filesIn(folder_), (std::set<std::string>{"config.json", "config.json.bak"}));
                } else {
                    EXPECT_EQ(readFile(file("config.json")), "{\"value\": \"old\"}");
                    EXPECT_EQ(readFile(file("config.json.bak")), "{\"value\": \"older\"}");
                    EXPECT_TRUE(test::filesIn(folder_).count(name));
                }
            }
        }
    }
}

// The last step of a commit takes away the backup it replaced. When that
// fails (the disk answers EIO) after a removal, and that file still holds
// what was removed, the run is not told the removal was done: the change is
// saved, and the message says so and names the file. Where the file holds
// nothing removed (no removal, or none it held), the commit ends as ever and
// the next one takes the file away.
TEST_F(ConfigTransactionTest, APreviousBackupLeftHoldingWhatWasRemovedIsReported) {
    const Transaction::Removal removeSecret = [](rapidjson::Document& document) {
        return document.IsObject() && document.RemoveMember("secret");
    };
    struct Case {
        const char* what;
        std::string main;
        std::string backup;
        bool change;
        bool removal;
        bool reported;
    } const cases[] = {
        {"a change and a removal", "{\"value\": \"old\", \"secret\": \"s1\"}",
         "{\"value\": \"older\", \"secret\": \"s0\"}", true, true, true},
        {"a removal the backup alone holds", "{\"value\": \"old\"}", "{\"value\": \"older\", \"secret\": \"s0\"}",
         false, true, true},
        {"a removal the replaced backup does not hold", "{\"value\": \"old\", \"secret\": \"s1\"}",
         "{\"value\": \"older\"}", true, true, false},
        {"a change", "{\"value\": \"old\", \"secret\": \"s1\"}", "{\"value\": \"older\", \"secret\": \"s0\"}", true,
         false, false},
    };
    const std::string message = "The change was saved, but the previous backup \"" + file("config.json.bak.old") +
                                "\" still holds what was removed, and it cannot be removed: remove it "
                                "yourself.\nCause: the disk reported an input/output error.";
    for (const Case& c : cases) {
        for (const std::string system : {"", ",link/EPERM:*"}) {
            SCOPED_TRACE(std::string(c.what) + (system.empty() ? ", with links" : ", links refused"));
            for (const std::string& left : test::filesIn(folder_)) ::unlink(file(left.c_str()).c_str());
            writeFile(file("config.json"), c.main);
            writeFile(file("config.json.bak"), c.backup);
            const std::string reported = commitUnder(openReal(), "remove:config.json.bak.old" + system,
                                                     c.removal ? &removeSecret : nullptr, c.change);
            EXPECT_EQ(reported, c.reported ? message : std::string());
            // The change is in place either way.
            const std::string main = readFile(file("config.json"));
            const std::string backup = readFile(file("config.json.bak"));
            EXPECT_NE(main.find(c.change ? "\"new\"" : "\"old\""), std::string::npos) << main;
            if (c.removal) {
                EXPECT_EQ(main.find("\"s"), std::string::npos) << main;
                EXPECT_EQ(backup.find("\"s"), std::string::npos) << backup;
            }
            EXPECT_EQ(readFile(file("config.json.bak.old")), c.backup);
            commitValue("next");
            EXPECT_EQ(test::filesIn(folder_), (std::set<std::string>{"config.json", "config.json.bak"}));
        }
    }
}

// Records the file operations of the test builds' seam (see
// platform/files.cpp) while it lives: "<operation>:<path>" a line.
class RecordedFileOperations {
public:
    explicit RecordedFileOperations(std::string path) : path_(std::move(path)) {
        ::unlink(path_.c_str());
        ::setenv("HALV_TEST_FILE_LOG", path_.c_str(), 1);
    }
    ~RecordedFileOperations() {
        ::unsetenv("HALV_TEST_FILE_LOG");
        ::unlink(path_.c_str());
    }
    RecordedFileOperations(const RecordedFileOperations&) = delete;
    RecordedFileOperations& operator=(const RecordedFileOperations&) = delete;

    std::vector<std::string> lines() const {
        std::vector<std::string> found;
        const std::string text = readFile(path_);
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            if (end == std::string::npos) break;
            found.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return found;
    }

private:
    std::string path_;
};

// Once a commit's last rename and removal are done, the settings folder is
// synced, once, so that a power loss takes back neither the new file nor a
// removal (its names are the folder's); where links are refused and copies
// stand in, the same. A commit that changes nothing syncs nothing. A folder
// that cannot be synced is a failure of the save (as a file that cannot be)
// that says the change is in place, which it is.
TEST_F(ConfigTransactionTest, TheFolderIsSyncedOnceAfterTheLastRenameAndRemoval) {
    const Transaction::Removal removeSecret = [](rapidjson::Document& document) {
        return document.IsObject() && document.RemoveMember("secret");
    };
    struct Case {
        const char* what;
        const char* main;  // nullptr: none
        bool change;
        bool removal;
        std::size_t syncs;  // of the folder
    } const cases[] = {
        {"a first save", nullptr, true, false, 1},
        {"a change", "{\"value\": \"old\", \"secret\": \"s1\"}", true, false, 1},
        {"a change and a removal", "{\"value\": \"old\", \"secret\": \"s1\"}", true, true, 1},
        {"a removal the backup alone holds", "{\"value\": \"old\"}", false, true, 1},
        {"nothing to change", "{\"value\": \"old\"}", false, false, 0},
    };
    const std::string folderSync = "sync:" + folder_;
    for (const Case& c : cases) {
        for (const std::string system : {"", "link/EPERM:*"}) {
            for (const bool failing : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + (system.empty() ? ", with links" : ", links refused") +
                             (failing ? ", the folder's sync failing" : ""));
                for (const std::string& left : test::filesIn(folder_)) ::unlink(file(left.c_str()).c_str());
                if (c.main != nullptr) writeFile(file("config.json"), c.main);
                writeFile(file("config.json.bak"), "{\"value\": \"older\", \"secret\": \"s0\"}");
                const RecordedFileOperations recorded(root_ + "/operations.log");
                const std::string faults = failing ? "sync:settings" + (system.empty() ? "" : "," + system) : system;
                const std::string reported =
                    commitUnder(openReal(), faults, c.removal ? &removeSecret : nullptr, c.change);
                const std::vector<std::string> lines = recorded.lines();
                std::size_t syncs = 0;
                std::size_t lastChange = 0;  // one past the last rename or removal in the folder
                std::size_t firstSync = lines.size();
                for (std::size_t i = 0; i < lines.size(); ++i) {
                    if (lines[i] == folderSync) {
                        ++syncs;
                        firstSync = std::min(firstSync, i);
                    }
                    if (lines[i].rfind("rename:" + folder_ + "/", 0) == 0 ||
                        lines[i].rfind("remove:" + folder_ + "/", 0) == 0)
                        lastChange = i + 1;
                }
                EXPECT_EQ(syncs, c.syncs);
                if (c.syncs != 0) {
                    EXPECT_NE(lastChange, 0u);
                    EXPECT_GE(firstSync, lastChange);
                }
                EXPECT_EQ(reported, failing && c.syncs != 0
                                        ? "The change was saved, but the settings folder \"" + folder_ +
                                              "\" cannot be written through to the disk: a power loss may still "
                                              "take the change back.\nCause: the disk reported an input/output error."
                                        : std::string());
                // The change is in place, synced or not.
                EXPECT_EQ(test::filesIn(folder_), (std::set<std::string>{"config.json", "config.json.bak"}));
                const std::string main = c.main != nullptr || c.change ? readFile(file("config.json")) : "";
                EXPECT_EQ(main.find("\"new\"") != std::string::npos, c.change) << main;
                if (c.removal) {
                    EXPECT_EQ(main.find("\"s"), std::string::npos) << main;
                    EXPECT_EQ(readFile(file("config.json.bak")).find("\"s"), std::string::npos);
                }
            }
        }
    }
}

// A configuration holding a number beyond what a double holds is read like
// any (the number held as infinity), but a change cannot write that number
// back: the commit says so, and the file stays as it was.
TEST_F(ConfigTransactionTest, ANumberBeyondADoubleIsReadButNotWrittenBack) {
    const std::string text = "{\"value\": \"kept\", \"limit\": -1E400}";
    writeFile(file("config.json"), text);
    EXPECT_EQ(readValue(), "kept");
    {
        std::unique_ptr<Transaction> transaction = openReal();
        ASSERT_TRUE(transaction->document()["limit"].IsNumber());
        EXPECT_EQ(transaction->document()["limit"].GetDouble(), -std::numeric_limits<double>::infinity());
    }
    try {
        commitValue("changed");
        ADD_FAILURE() << "a number beyond a double was written";
    } catch (const ClientException& e) {
        EXPECT_EQ(e.message, "The settings were not saved: \"" + file("config.json") +
                                 "\" cannot be written (it holds a number beyond the range of a double).");
        EXPECT_EQ(e.code, 5);
    }
    EXPECT_EQ(readFile(file("config.json")), text);
    EXPECT_FALSE(exists(file("config.json.tmp")));
    EXPECT_FALSE(exists(file("config.json.bak")));
}

// A leftover temporary file of another mode, and a configuration the user
// made readable to others: what this client writes is its owner's alone.
TEST_F(ConfigTransactionTest, WrittenFilesAreOwnerOnly) {
    writeFile(file("config.json"), "{\"value\": \"one\"}");
    ASSERT_EQ(::chmod(file("config.json").c_str(), 0644), 0);
    writeFile(file("config.json.tmp"), "stale");
    ASSERT_EQ(::chmod(file("config.json.tmp").c_str(), 0666), 0);
    commitValue("two");
    EXPECT_EQ(test::fileMode(file("config.json")), 0600u);
    EXPECT_EQ(readValue(), "two");
    commitValue("three");
    EXPECT_EQ(test::fileMode(file("config.json")), 0600u);
    EXPECT_EQ(test::fileMode(file("config.json.bak")), 0600u);
}

// Notes for the user about the configuration, collected while a test runs.
class NoticeCollector {
public:
    NoticeCollector() {
        Config::setNoticeSink([this](const std::string& text) { notes.push_back(text); });
    }
    ~NoticeCollector() { Config::setNoticeSink(nullptr); }
    std::vector<std::string> notes;
};

// A "config.json" that cannot be read beside a good backup: the user is told
// why, the backup's settings are used, a change is refused (the damaged file
// may hold the user's own edits) and the damaged file is left as it was.
TEST_F(ConfigTransactionTest, UnreadableFileIsReportedAndTheBackupUsed) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* reason;
    };
    const Case cases[] = {
        {"corrupt", [](const std::string& path) { writeFile(path, "{\"value\": \"x\",, }"); }, "holds no valid JSON"},
        {"cut", [](const std::string& path) { writeFile(path, "{\"value\": \"x"); }, "holds no valid JSON"},
        {"empty", [](const std::string& path) { writeFile(path, ""); }, "it is empty"},
        {"100 MB",
         [](const std::string& path) {
             writeFile(path, "{}");
             ASSERT_EQ(::truncate(path.c_str(), 100 << 20), 0);
         },
         "larger than"},
        {"fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
        {"folder", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, "it is a folder"},
        {"link",
         [this](const std::string& path) {
             writeFile(root_ + "/elsewhere.json", "{\"value\": \"planted\"}");
             ASSERT_EQ(::symlink((root_ + "/elsewhere.json").c_str(), path.c_str()), 0);
         },
         "symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::removeTree(folder_);
        ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
        c.make(file("config.json"));
        writeFile(file("config.json.bak"), "{\"value\": \"saved\"}");
        NoticeCollector collected;
        std::unique_ptr<Transaction> transaction = openReal();
        ASSERT_TRUE(transaction->document().HasMember("value"));
        EXPECT_STREQ(transaction->document()["value"].GetString(), "saved");
        ASSERT_EQ(collected.notes.size(), 1u);
        EXPECT_NE(collected.notes[0].find("\"config.json\" in the settings folder cannot be read"), std::string::npos);
        EXPECT_NE(collected.notes[0].find(c.reason), std::string::npos) << collected.notes[0];
        EXPECT_NE(collected.notes[0].find("\"config.json.bak\" is used instead"), std::string::npos);

        transaction->document()["value"] = "changed";
        transaction->markModified();
        EXPECT_THROW(transaction->commit(), ClientException);
        EXPECT_EQ(readFile(file("config.json.bak")), "{\"value\": \"saved\"}");
        EXPECT_FALSE(exists(file("config.json.tmp")));
    }
    // Without a backup the file cannot be opened (the shared open then goes on
    // with nothing and tells the user, as tested with the slot below).
    test::removeTree(folder_);
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    writeFile(file("config.json"), "{\"value\": ");
    EXPECT_THROW(openReal(), std::runtime_error);
}

// A configuration others could read or write is made its owner's alone, with
// a word to the user, and the backup made from it is never more open.
TEST_F(ConfigTransactionTest, FileOpenToOthersIsLimitedAndReported) {
    writeFile(file("config.json"), "{\"value\": \"one\"}");
    ASSERT_EQ(::chmod(file("config.json").c_str(), 0666), 0);
    NoticeCollector collected;
    commitValue("two");
    ASSERT_EQ(collected.notes.size(), 1u);
    EXPECT_NE(collected.notes[0].find("could be used by other users (mode 0666)"), std::string::npos)
        << collected.notes[0];
    EXPECT_EQ(test::fileMode(file("config.json")), 0600u);
    EXPECT_EQ(test::fileMode(file("config.json.bak")), 0600u);
    EXPECT_EQ(readFile(file("config.json.bak")), "{\"value\": \"one\"}");
    EXPECT_EQ(readValue(), "two");
}

// Writers in many processes at once, each adding its own member: every
// member survives, and "config.json" is there and whole at every moment a
// reader looks.
TEST_F(ConfigTransactionTest, ConcurrentWritersKeepEveryChange) {
    commitValue("start");
    const int writers = 24;
    std::vector<pid_t> children;
    for (int i = 0; i < writers; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                std::unique_ptr<Transaction> transaction = openReal();
                rapidjson::Document& document = transaction->document();
                const std::string name = "writer" + std::to_string(i);
                rapidjson::Value key(name.c_str(), document.GetAllocator());
                document.AddMember(key, rapidjson::Value(i), document.GetAllocator());
                transaction->markModified();
                transaction->commit();
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    int readsWhole = 0;
    for (int look = 0; look < 200; ++look) {
        rapidjson::Document seen;
        seen.Parse(readFile(file("config.json")).c_str());
        if (!seen.HasParseError() && seen.IsObject()) ++readsWhole;
    }
    EXPECT_EQ(readsWhole, 200);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::unique_ptr<Transaction> transaction = openReal();
    const rapidjson::Document& document = transaction->document();
    for (int i = 0; i < writers; ++i) {
        const std::string name = "writer" + std::to_string(i);
        ASSERT_TRUE(document.HasMember(name.c_str())) << name;
        EXPECT_EQ(document[name.c_str()].GetInt(), i);
    }
    EXPECT_STREQ(document["value"].GetString(), "start");
    EXPECT_FALSE(exists(file("config.json.tmp")));
}

// A child process commits over and over and is killed at a random moment; the
// configuration it leaves is always readable and holds one of the committed
// values.
TEST_F(ConfigTransactionTest, KillDuringCommitsLeavesReadableConfiguration) {
    commitValue("value-0");
    for (int round = 0; round < 12; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 1;; ++i) {
                try {
                    commitValue("value-" + std::to_string(i));
                } catch (...) {
                    ::_exit(3);
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300 + 700 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the committing child stopped on its own";

        std::string value;
        ASSERT_NO_THROW(value = readValue()) << "round " << round;
        EXPECT_EQ(value.rfind("value-", 0), 0u) << "round " << round << ": \"" << value << "\"";
        // The next commit after the kill works.
        ASSERT_NO_THROW(commitValue("value-0"));
        EXPECT_EQ(readValue(), "value-0");
    }
}

// ---- the shared slot and the damaged-file transaction ---------------------------

class ConfigSlotTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test::makeTempDir();
        ASSERT_FALSE(root_.empty());
        const char* old = std::getenv("XDG_DATA_HOME");
        hadOld_ = old != nullptr;
        if (hadOld_) old_ = old;
        ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
        settings_ = root_ + "/data/.halvcmd";
        ASSERT_FALSE(fs::getSettingsFolder()->isEmpty());
    }
    void TearDown() override {
        if (hadOld_) {
            ::setenv("XDG_DATA_HOME", old_.c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        test::removeTree(root_);
    }

    std::string root_;
    std::string settings_;
    std::string old_;
    bool hadOld_ = false;
};

TEST_F(ConfigSlotTest, UsersOfALiveTransactionShareOneDocument) {
    Config::TransactionSlot slot;
    std::shared_ptr<Transaction> first = Transaction::open(slot);
    std::shared_ptr<Transaction> second = Transaction::open(slot);
    EXPECT_EQ(first.get(), second.get());
    first->document().AddMember("theme", "light", first->document().GetAllocator());
    EXPECT_TRUE(second->document().HasMember("theme"));

    // Once released, the next open reads the file again (nothing was committed).
    first.reset();
    second.reset();
    std::shared_ptr<Transaction> third = Transaction::open(slot);
    EXPECT_FALSE(third->document().HasMember("theme"));
}

TEST_F(ConfigSlotTest, DamagedFileIsLeftUntouchedAndAChangeIsRefused) {
    const std::string damaged = "{\"default\": {\"address\": \"10.1.1.1\"";
    writeFile(settings_ + "/config.json", damaged);
    Config::TransactionSlot slot;
    NoticeCollector collected;
    std::shared_ptr<Transaction> transaction = Transaction::open(slot);
    ASSERT_TRUE(transaction->document().IsObject());
    EXPECT_EQ(transaction->document().MemberCount(), 0u);
    // The user learns that the settings were not read, and why.
    ASSERT_EQ(collected.notes.size(), 1u);
    EXPECT_NE(collected.notes[0].find("cannot be read: it holds no valid JSON"), std::string::npos)
        << collected.notes[0];

    // Nothing marked: nothing to report.
    EXPECT_NO_THROW(transaction->commit());
    transaction.reset();

    transaction = Transaction::open(slot);
    transaction->document().AddMember("theme", "dark", transaction->document().GetAllocator());
    transaction->markModified();
    EXPECT_FALSE(transaction->isModified());
    try {
        transaction->commit();
        FAIL() << "a change to a damaged configuration was reported as saved";
    } catch (const ClientException& e) {
        EXPECT_EQ(e.code, 5);
        EXPECT_NE(std::string(e.what()).find("not saved"), std::string::npos) << e.what();
    }
    EXPECT_EQ(readFile(settings_ + "/config.json"), damaged);
    EXPECT_FALSE(exists(settings_ + "/config.json.tmp"));
    EXPECT_FALSE(exists(settings_ + "/config.json.bak"));
}

}  // namespace
}  // namespace cli
