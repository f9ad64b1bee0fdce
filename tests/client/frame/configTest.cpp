// The configuration transaction over config.json: reading with the backup
// fallback, committing through the temporary file, kills between the writes,
// a damaged file, and the shared transaction.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <thread>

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
    };
    const char* const oldText = "{\"value\": \"old\"}";
    const char* const olderText = "{\"value\": \"older\"}";
    const State states[] = {
        {"killed while writing the temporary file", oldText, olderText, "{\"value\": \"ne", oldText},
        {"temporary file complete", oldText, olderText, "{\n    \"value\": \"new\"\n}", oldText},
        {"backup removed", oldText, nullptr, "{\n    \"value\": \"new\"\n}", oldText},
        {"configuration moved to the backup", nullptr, oldText, "{\n    \"value\": \"new\"\n}", oldText},
    };
    for (const State& state : states) {
        for (const char* name : {"config.json", "config.json.bak", "config.json.tmp"}) ::unlink(file(name).c_str());
        if (state.main != nullptr) writeFile(file("config.json"), state.main);
        if (state.backup != nullptr) writeFile(file("config.json.bak"), state.backup);
        if (state.temp != nullptr) writeFile(file("config.json.tmp"), state.temp);

        EXPECT_EQ(readValue(), "old") << state.what;
        commitValue("next");
        EXPECT_EQ(readValue(), "next") << state.what;
        EXPECT_EQ(readFile(file("config.json.bak")), state.backupAfter) << state.what;
        EXPECT_FALSE(exists(file("config.json.tmp"))) << state.what;
        EXPECT_EQ(test::fileMode(file("config.json")), 0600u) << state.what;
    }
}

// A commit that cannot write throws with the step that failed and leaves the
// configuration it read where it was.
TEST_F(ConfigTransactionTest, FailedCommitStepsKeepTheConfiguration) {
    struct Case {
        const char* blocker;  // made a directory (with a file in it) to block one step
        const char* message;
    };
    const Case cases[] = {
        {"config.json.tmp", "Failed to open file for writing"},
        {"config.json.bak", "Failed remove backup"},
    };
    for (const Case& c : cases) {
        writeFile(file("config.json"), "{\"value\": \"kept\"}");
        ASSERT_EQ(::mkdir(file(c.blocker).c_str(), 0700), 0);
        writeFile(file(c.blocker) + "/inside", "x");
        try {
            commitValue("lost");
            ADD_FAILURE() << "commit went through despite " << c.blocker;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(readFile(file("config.json")), "{\"value\": \"kept\"}") << c.blocker;
        test::removeTree(file(c.blocker));
        ::unlink(file("config.json.tmp").c_str());
    }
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
    std::shared_ptr<Transaction> transaction = Transaction::open(slot);
    ASSERT_TRUE(transaction->document().IsObject());
    EXPECT_EQ(transaction->document().MemberCount(), 0u);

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
