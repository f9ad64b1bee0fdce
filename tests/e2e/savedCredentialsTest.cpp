// Saved credentials end to end: -save_cred, -remove_cred and -remove_all_creds
// against the test server, the saved user and password going out with the
// first request, and a saved password that does not open never going out as
// an empty one.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "client/frame/frameTestSupport.h"
#include "e2e/exitCodes.h"
#include "e2e/serverFixture.h"
#include "e2e/testServer.h"

namespace cli {
namespace {

using test::RunResult;
using test::ServerRequest;

// A listing shows in its requests the credentials that were sent.
using test::clientError;
using test::listingDone;

class SavedCredentialsTest : public test::ServerHome {
public:
    std::vector<std::string> destination(int port) const {
        return {"-d", "http://127.0.0.1", "-port", std::to_string(port)};
    }
    // A run that waits on something planted in the settings (a named pipe)
    // is ended after this long, far beyond what any run takes.
    static const int hangSeconds = 120;

    RunResult run(std::vector<std::string> extra, const std::string& input = std::string(), int port = 0) {
        std::vector<std::string> args = destination(port == 0 ? server_->port() : port);
        args.insert(args.end(), extra.begin(), extra.end());
        test::RunOptions options;
        options.input = input;
        options.timeoutSeconds = hangSeconds;
        const RunResult result = test::runHalvcmdWith(home_, args, options);
        EXPECT_FALSE(result.timedOut) << "the run did not end";
        return result;
    }
    std::string key(int port) const { return "http://127.0.0.1:" + std::to_string(port); }
    rapidjson::Document configDocument() const {
        rapidjson::Document document;
        const std::string text = config();
        document.Parse(text.c_str(), text.size());
        return document;
    }
    std::string pwd(int port) const {
        rapidjson::Document document = configDocument();
        return document["hosts"][key(port).c_str()]["pwd"].GetString();
    }
    void setPwd(int port, const std::string& value) {
        rapidjson::Document document = configDocument();
        document["hosts"][key(port).c_str()]["pwd"].SetString(value.c_str(), document.GetAllocator());
        writeDocument(document);
    }
    void writeDocument(const rapidjson::Document& document) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        document.Accept(writer);
        test::writeFile(settings_ + "/config.json", buffer.GetString());
    }
    const std::string& password() const { return password_; }
    std::string keyFile() const { return home_ + "/data/.halvcmd-key/user.key"; }
    std::string basic(const std::string& password) const { return "Basic " + test::base64Encode("admin:" + password); }
    // No request of the log carries Basic credentials with an empty password.
    void expectNoEmptyPassword() const {
        for (const ServerRequest& request : server_->requests()) {
            const std::string authorization = request.header("authorization");
            if (authorization.empty()) continue;
            const std::string pair = test::base64Decode(authorization.substr(6));
            EXPECT_NE(pair.back(), ':') << request.path;
        }
    }
};

TEST_F(SavedCredentialsTest, SaveUseRemoveRoundTrip) {
    const int port = server_->port();
    RunResult result = run({"-u", "admin", "-p", password_, "-save_cred"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Saving credentials for Halvora system: http://127.0.0.1\n");
    // A local command: nothing goes to the server.
    EXPECT_TRUE(server_->requests().empty());
    rapidjson::Document document = configDocument();
    ASSERT_TRUE(document.IsObject());
    ASSERT_TRUE(document["hosts"][key(port).c_str()].IsObject()) << config();
    EXPECT_STREQ(document["hosts"][key(port).c_str()]["user"].GetString(), "admin");
    // The password is not in the file in any readable form.
    EXPECT_EQ(config().find(password_), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::lstat(keyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Neither -user nor -password, nothing asked: the saved ones go out.
    result = run({"volume", "show"});
    EXPECT_EQ(result.exitCode, listingDone) << result.err;
    std::vector<ServerRequest> requests = server_->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].header("authorization"), basic(password_));
    EXPECT_EQ((result.out + result.err).find("User name"), std::string::npos);
    EXPECT_EQ((result.out + result.err).find("Password"), std::string::npos);

    result = run({"-remove_cred"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Removing credentials for Halvora system: http://127.0.0.1\n");
    document = configDocument();
    EXPECT_FALSE(document["hosts"][key(port).c_str()].HasMember("user"));
    EXPECT_FALSE(document["hosts"][key(port).c_str()].HasMember("pwd"));

    // Now user and password are asked for, and the typed ones go out.
    server_->clearLog();
    result = run({"volume", "show"}, "admin\n" + password_ + "\n");
    EXPECT_EQ(result.exitCode, listingDone) << result.err;
    EXPECT_NE(result.err.find("User name (for host http://127.0.0.1): "), std::string::npos) << result.err;
    requests = server_->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].header("authorization"), basic(password_));
    expectNoEmptyPassword();
}

TEST_F(SavedCredentialsTest, RemoveAllKeepsAcceptedThumbprints) {
    const int port = server_->port();
    const int otherPort = port == 65535 ? 1 : port + 1;
    ASSERT_EQ(run({"-u", "admin", "-p", password_, "-save_cred"}).exitCode, 0);
    ASSERT_EQ(run({"-u", "other", "-p", "pw2", "-save_cred"}, std::string(), otherPort).exitCode, 0);
    rapidjson::Document document = configDocument();
    document["hosts"][key(otherPort).c_str()].AddMember("thumbprint", "aa bb", document.GetAllocator());
    writeDocument(document);

    RunResult result = run({"-remove_all_creds"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
    document = configDocument();
    const rapidjson::Value& hosts = document["hosts"];
    EXPECT_EQ(hosts[key(port).c_str()].MemberCount(), 0u) << config();
    ASSERT_EQ(hosts[key(otherPort).c_str()].MemberCount(), 1u) << config();
    EXPECT_STREQ(hosts[key(otherPort).c_str()]["thumbprint"].GetString(), "aa bb");

    // Nothing saved any more: the run asks.
    result = run({"volume", "show"}, "admin\n" + password_ + "\n");
    EXPECT_NE(result.err.find("User name (for host http://127.0.0.1): "), std::string::npos) << result.err;
}

// A removal takes the password out of the backup too: once "config.json"
// is gone (a common way to reset the client), the backup the client then
// reads logs in with no removed password. What was not removed stays.
TEST_F(SavedCredentialsTest, ARemovedPasswordIsNotUsableFromTheBackup) {
    const int port = server_->port();
    const int otherPort = port == 65535 ? 1 : port + 1;
    struct Case {
        const char* removal;
        bool otherKept;  // the other destination's credentials stay
    } const cases[] = {{"-remove_cred", true}, {"-remove_all_creds", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.removal);
        test::removeTree(settings_);
        ASSERT_EQ(run({"-u", "admin", "-p", password_, "-save_cred"}).exitCode, 0);
        ASSERT_EQ(run({"-u", "other", "-p", "pw2", "-save_cred"}, std::string(), otherPort).exitCode, 0);
        // Saved again: the backup holds the first seal of the password.
        ASSERT_EQ(run({"-u", "admin", "-p", password_, "-save_cred"}).exitCode, 0);
        const RunResult removed = run({c.removal});
        ASSERT_EQ(removed.exitCode, 0) << removed.err;
        ASSERT_TRUE(test::exists(settings_ + "/config.json.bak"));

        ASSERT_EQ(::unlink((settings_ + "/config.json").c_str()), 0);
        server_->clearLog();
        const RunResult listed = run({"volume", "show"});
        EXPECT_EQ(listed.exitCode, clientError) << listed.err;
        EXPECT_TRUE(server_->requests().empty()) << "a removed password was sent";
        rapidjson::Document backup;
        const std::string text = test::readFile(settings_ + "/config.json.bak");
        backup.Parse(text.c_str(), text.size());
        ASSERT_TRUE(backup.IsObject()) << text;
        EXPECT_FALSE(backup["hosts"][key(port).c_str()].HasMember("pwd")) << text;
        EXPECT_EQ(backup["hosts"][key(otherPort).c_str()].HasMember("pwd"), c.otherKept) << text;
    }
}

// A change that cannot be written, whichever step of it fails (a write on a
// full disk, a sync, a rename or a link that fails, made to fail through the
// test builds' fault seam), ends the run naming the file and leaves
// "config.json" and its backup byte for byte as they were, with nothing of
// its own beside them. The same changes without the fault go through, and a
// removal then leaves nothing removed in the backup either. Where the file
// system refuses a second name for a file (as vfat does with EPERM; EXDEV,
// ENOTSUP, EMLINK, ENOSYS elsewhere), every change goes through by copies,
// with the same promises.
TEST_F(SavedCredentialsTest, AChangeThatCannotBeWrittenLeavesTheSettingsAndTheBackupAsTheyWere) {
    const std::string main = settings_ + "/config.json";
    const std::string backup = settings_ + "/config.json.bak";
    const std::string certificates =
        R"("certificates": [{"id": 1, "thumbprint": "C0FFEE", "data": "stored-certificate"}], )";
    // Saved twice (the backup holds the first seal), and a stored certificate
    // in both files: the files every row starts from.
    ASSERT_EQ(run({"-u", "admin", "-p", password_, "-save_cred"}).exitCode, 0);
    ASSERT_EQ(run({"-u", "admin", "-p", password_, "-save_cred"}).exitCode, 0);
    std::string mainStart = test::readFile(main);
    std::string backupStart = test::readFile(backup);
    for (std::string* text : {&mainStart, &backupStart}) {
        ASSERT_EQ(text->rfind("{", 0), 0u) << *text;
        *text = "{" + certificates + text->substr(1);
    }
    auto prepare = [&]() {
        for (const std::string& name : test::filesIn(settings_)) {
            if (name.rfind("config.json", 0) == 0) ::unlink((settings_ + "/" + name).c_str());
        }
        test::writeFile(main, mainStart);
        test::writeFile(backup, backupStart);
        ASSERT_EQ(::chmod(main.c_str(), 0600), 0);
        ASSERT_EQ(::chmod(backup.c_str(), 0600), 0);
    };
    const std::vector<std::string> removalSteps{
        "write:config.json.tmp", "sync:config.json.tmp",   "write:config.json.bak.tmp", "sync:config.json.bak.tmp",
        "link:config.json.bak",  "rename:config.json.bak", "rename:config.json"};
    const std::vector<std::string> saveSteps{"write:config.json.tmp", "sync:config.json.tmp",   "link:config.json",
                                             "link:config.json.bak",  "rename:config.json.bak", "rename:config.json"};
    // Where no second names are made: the same for both.
    const std::vector<std::string> copySteps{"write:config.json.tmp",     "sync:config.json.tmp",
                                             "write:config.json.bak.tmp", "sync:config.json.bak.tmp",
                                             "write:config.json.bak.old", "sync:config.json.bak.old",
                                             "rename:config.json.bak",    "rename:config.json"};
    struct Change {
        std::vector<std::string> words;
        const std::vector<std::string>& steps;
        const char* removed;    // what neither file holds once it went through ("": nothing removed)
        bool everyStepCopying;  // each step is also failed where links are refused
    } const changes[] = {
        {{"-remove_cred"}, removalSteps, "\"pwd\"", true},
        {{"-remove_all_creds"}, removalSteps, "\"pwd\"", false},
        {{"-cert_clear"}, removalSteps, "stored-certificate", false},
        {{"-u", "someone", "-p", "other", "-save_cred"}, saveSteps, "", true},
        {{"-default"}, saveSteps, "", false},
    };
    const std::vector<std::string> refusals{"link/EPERM:*", "link/EXDEV:*", "link/ENOTSUP:*", "link/EMLINK:*",
                                            "link/ENOSYS:*"};
    for (const Change& change : changes) {
        for (const std::string& system :
             {std::string(), refusals[0], refusals[1], refusals[2], refusals[3], refusals[4]}) {
            std::vector<std::string> faults;
            if (system.empty()) faults = change.steps;
            if (system == refusals[0] && change.everyStepCopying) faults = copySteps;
            faults.push_back(std::string());  // the normal case last
            for (const std::string& fault : faults) {
                SCOPED_TRACE(change.words.back() + ", " + (fault.empty() ? std::string("no fault") : fault) +
                             (system.empty() ? std::string() : ", " + system));
                ASSERT_NO_FATAL_FAILURE(prepare());
                std::vector<std::string> words = destination(server_->port());
                words.insert(words.end(), change.words.begin(), change.words.end());
                test::RunOptions options;
                options.timeoutSeconds = hangSeconds;
                const std::string injected = fault.empty() || system.empty() ? fault + system : fault + "," + system;
                if (!injected.empty()) options.environment = {{"HALV_TEST_FILE_FAULT", injected}};
                // The file operations of the run, in their order.
                const std::string operations = home_ + "/operations.log";
                ::unlink(operations.c_str());
                options.environment.emplace_back("HALV_TEST_FILE_LOG", operations);
                const RunResult result = test::runHalvcmdWith(home_, words, options);
                for (const char* staged : {"/config.json.tmp", "/config.json.bak.tmp", "/config.json.bak.old"}) {
                    EXPECT_FALSE(test::exists(settings_ + staged)) << staged;
                }
                if (!fault.empty()) {
                    EXPECT_EQ(result.exitCode, clientError) << result.err;
                    EXPECT_NE(result.err.find("The settings were not saved: \"" + main), std::string::npos)
                        << result.err;
                    EXPECT_EQ(test::readFile(main), mainStart);
                    EXPECT_EQ(test::readFile(backup), backupStart);
                    continue;
                }
                EXPECT_EQ(result.exitCode, 0) << result.err;
                EXPECT_EQ(result.err, "");
                // The settings folder is synced once, after the last rename
                // and removal of the change in it.
                const std::string log = test::readFile(operations);
                const std::string folderSync = "sync:" + settings_ + "\n";
                const std::size_t synced = log.find(folderSync);
                ASSERT_NE(synced, std::string::npos) << log;
                EXPECT_EQ(log.find(folderSync, synced + 1), std::string::npos) << log;
                for (const std::string step : {"rename:", "remove:"}) {
                    const std::size_t last = log.rfind(step + settings_ + "/config.json");
                    ASSERT_NE(last, std::string::npos) << step << "\n" << log;
                    EXPECT_LT(last, synced) << log;
                }
                const std::string mainAfter = test::readFile(main);
                const std::string backupAfter = test::readFile(backup);
                EXPECT_NE(mainAfter, mainStart);
                EXPECT_EQ(test::fileMode(main), 0600u);
                EXPECT_EQ(test::fileMode(backup), 0600u);
                if (*change.removed != '\0') {
                    EXPECT_NE(mainStart.find(change.removed), std::string::npos) << mainStart;
                    EXPECT_EQ(mainAfter.find(change.removed), std::string::npos) << mainAfter;
                    EXPECT_EQ(backupAfter.find(change.removed), std::string::npos) << backupAfter;
                } else {
                    EXPECT_EQ(backupAfter, mainStart);
                }
            }
        }
    }
}

// A saved password that does not open for this user, machine and
// destination counts as no saved credentials: with no console to ask on, the
// run stops before any request and says how to clear the entry.
TEST_F(SavedCredentialsTest, AnUnreadableSavedPasswordIsNeverSent) {
    const int port = server_->port();
    const int otherPort = port == 65535 ? 1 : port + 1;
    struct Case {
        const char* what;
        void (*spoil)(SavedCredentialsTest& self, int port, int otherPort);
        const char* traced = "";  // what the trace and the error name as the cause
    };
    const Case cases[] = {
        {"a tampered blob",
         [](SavedCredentialsTest& self, int p, int) {
             std::string text = self.pwd(p);
             text[3 * 20] = text[3 * 20] == 'f' ? 'e' : 'f';
             self.setPwd(p, text);
         }},
        {"a blob moved from another destination",
         [](SavedCredentialsTest& self, int p, int other) {
             ASSERT_EQ(self.run({"-u", "admin", "-p", self.password(), "-save_cred"}, std::string(), other).exitCode,
                       0);
             self.setPwd(p, self.pwd(other));
         }},
        {"a missing key file",
         [](SavedCredentialsTest& self, int, int) { ASSERT_EQ(::unlink(self.keyFile().c_str()), 0); }},
        {"a key file of mode 0644",
         [](SavedCredentialsTest& self, int, int) { ASSERT_EQ(::chmod(self.keyFile().c_str(), 0644), 0); }},
        {"an empty key file",
         [](SavedCredentialsTest& self, int, int) { ASSERT_EQ(::truncate(self.keyFile().c_str(), 0), 0); },
         "is empty: it holds no key"},
        // Read without waiting for a writer that never comes.
        {"a named pipe in the key file's place",
         [](SavedCredentialsTest& self, int, int) {
             ASSERT_EQ(::unlink(self.keyFile().c_str()), 0);
             ASSERT_EQ(::mkfifo(self.keyFile().c_str(), 0600), 0);
         },
         "is not a regular file: it is a named pipe (FIFO)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::removeTree(home_ + "/data/.halvcmd-key");
        ::unlink((settings_ + "/config.json").c_str());
        ASSERT_EQ(run({"-u", "admin", "-p", password_, "-save_cred"}).exitCode, 0);
        c.spoil(*this, port, otherPort);
        server_->clearLog();

        RunResult result = run({"volume", "show"});
        EXPECT_EQ(result.exitCode, clientError) << result.err;
        EXPECT_NE(result.err.find("-remove_cred"), std::string::npos) << result.err;
        // The error says why on its second line.
        EXPECT_NE(result.err.find("-password.\nCause: "), std::string::npos) << result.err;
        if (*c.traced != '\0') {
            EXPECT_NE(trace().find(std::string("cannot be opened: the key file ") + keyFile() + " " + c.traced),
                      std::string::npos)
                << trace();
            EXPECT_NE(result.err.find(std::string("Cause: the key file ") + keyFile() + " " + c.traced + "."),
                      std::string::npos)
                << result.err;
        }
        EXPECT_TRUE(server_->requests().empty());
        expectNoEmptyPassword();

        // Given user and password still work, and -remove_cred clears the entry.
        result = run({"-u", "admin", "-p", password_, "volume", "show"});
        EXPECT_EQ(result.exitCode, listingDone) << result.err;
        const std::vector<ServerRequest> requests = server_->requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].header("authorization"), basic(password_));
        ASSERT_EQ(run({"-remove_cred"}).exitCode, 0);
        EXPECT_FALSE(configDocument()["hosts"][key(port).c_str()].HasMember("pwd"));
    }
}

// A key file that cannot be used to save a password: -save_cred says what
// is wrong with it (exit 5) and saves nothing.
TEST_F(SavedCredentialsTest, SavingWithAnUnusableKeyFileSaysWhatIsWrongWithIt) {
    struct Case {
        const char* what;
        void (*spoil)(const std::string& keyFile);
        const char* reason;
    };
    const Case cases[] = {
        {"mode 0644", [](const std::string& k) { ASSERT_EQ(::chmod(k.c_str(), 0644), 0); },
         "may be read or written by other users (mode 0644); it should have mode 0600."},
        {"cut short", [](const std::string& k) { ASSERT_EQ(::truncate(k.c_str(), 10), 0); },
         "is damaged: it holds 10 bytes, not a key of 32."},
        {"a folder",
         [](const std::string& k) {
             ASSERT_EQ(::unlink(k.c_str()), 0);
             ASSERT_EQ(::mkdir(k.c_str(), 0700), 0);
         },
         "is not a regular file: it is a folder."},
        // Opened without waiting for a writer that never comes.
        {"a named pipe",
         [](const std::string& k) {
             ASSERT_EQ(::unlink(k.c_str()), 0);
             ASSERT_EQ(::mkfifo(k.c_str(), 0600), 0);
         },
         "is not a regular file: it is a named pipe (FIFO)."},
        {"a link to a copy of it",
         [](const std::string& k) {
             const std::string copy = k + ".copy";
             ASSERT_EQ(::rename(k.c_str(), copy.c_str()), 0);
             ASSERT_EQ(::symlink(copy.c_str(), k.c_str()), 0);
         },
         "is a symbolic link, which is not followed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::removeTree(home_ + "/data/.halvcmd-key");
        ::unlink((settings_ + "/config.json").c_str());
        // A first save makes the key file.
        ASSERT_EQ(run({"-u", "admin", "-p", password_, "-save_cred"}).exitCode, 0);
        ASSERT_EQ(run({"-remove_cred"}).exitCode, 0);
        c.spoil(keyFile());

        const RunResult result = run({"-u", "admin", "-p", password_, "-save_cred"});
        EXPECT_EQ(result.exitCode, clientError) << result.err;
        EXPECT_NE(result.err.find("The password cannot be saved: the key file " + keyFile() + " " + c.reason),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find("Unexpected error"), std::string::npos) << result.err;
        EXPECT_FALSE(configDocument()["hosts"][key(server_->port()).c_str()].HasMember("pwd"));
    }
}

// A key folder that is no folder of its own (a link to one, a file in its
// place) is named as what it is, by -save_cred and by a run that needs the
// saved password, neither of which goes on with it. The folder itself is used.
TEST_F(SavedCredentialsTest, AnUnusableKeyFolderIsNamedAsWhatItIs) {
    const std::string folder = home_ + "/data/.halvcmd-key";
    const std::string elsewhere = home_ + "/elsewhere-key";
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::string reason;  // "": the folder is used
    } const cases[] = {
        {"a link to a folder of the user's own",
         [&] {
             ASSERT_EQ(::rename(folder.c_str(), elsewhere.c_str()), 0);
             ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
         },
         "the key folder " + folder + " is a symbolic link, which is not followed"},
        {"a file in its place",
         [&] {
             test::removeTree(folder);
             test::writeFile(folder, "not a folder");
         },
         "the key folder " + folder + " is not a folder: it is a file"},
        {"the folder itself", [] {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::removeTree(folder);
        test::removeTree(elsewhere);
        ::unlink((settings_ + "/config.json").c_str());
        ASSERT_EQ(run({"-u", "admin", "-p", password_, "-save_cred"}).exitCode, 0);
        ASSERT_NO_FATAL_FAILURE(c.spoil());

        server_->clearLog();
        RunResult result = run({"volume", "show"});
        if (c.reason.empty()) {
            EXPECT_EQ(result.exitCode, listingDone) << result.err;
        } else {
            EXPECT_EQ(result.exitCode, clientError) << result.err;
            EXPECT_NE(result.err.find("\nCause: " + c.reason + ".\n"), std::string::npos) << result.err;
            EXPECT_TRUE(server_->requests().empty());
        }
        result = run({"-u", "admin", "-p", password_, "-save_cred"});
        if (c.reason.empty()) {
            EXPECT_EQ(result.exitCode, 0) << result.err;
        } else {
            EXPECT_EQ(result.exitCode, clientError) << result.err;
            EXPECT_NE(result.err.find("The password cannot be saved: " + c.reason + ".\n"), std::string::npos)
                << result.err;
        }
    }
}

// A key file made and never written (a run stopped before it wrote the key)
// protected nothing: -save_cred makes a key anew in its place, and the
// password saved under it goes out with the next run.
TEST_F(SavedCredentialsTest, AnEmptyKeyFileLeftByAStoppedRunIsMadeAnew) {
    const std::string folder = home_ + "/data/.halvcmd-key";
    ASSERT_TRUE(::mkdir((home_ + "/data").c_str(), 0700) == 0 || errno == EEXIST);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    test::writeFile(keyFile(), "");
    ASSERT_EQ(::chmod(keyFile().c_str(), 0600), 0);

    RunResult result = run({"-u", "admin", "-p", password_, "-save_cred"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    struct stat st {};
    ASSERT_EQ(::lstat(keyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test::filesIn(folder), std::set<std::string>{"user.key"});

    result = run({"volume", "show"});
    EXPECT_EQ(result.exitCode, listingDone) << result.err;
    const std::vector<ServerRequest> requests = server_->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].header("authorization"), basic(password_));
}

// Without a terminal and without -u or -p nobody can be asked: the run
// names what is missing before any request, and -save_cred saves nothing.
// What the input gives is still taken as the answer.
TEST_F(SavedCredentialsTest, MissingCredentialsWithoutATerminalAreRefusedBeforeAnyRequest) {
    const std::string both =
        "No user name and no password were given (-u, -p), and there is no terminal to ask for "
        "them on.\n";
    struct Case {
        const char* what;
        std::vector<std::string> words;
        std::string input;
        std::string err;  // the error stream ends with it
    } const cases[] = {
        {"a command, no input", {"volume", "show"}, "", both},
        {"a command, -u alone",
         {"-u", "admin", "volume", "show"},
         "",
         "No password was given (-p), and there is no terminal to ask for it on.\n"},
        {"a command, -p alone",
         {"-p", "x", "volume", "show"},
         "",
         "No user name was given (-u), and there is no terminal to ask for it on.\n"},
        {"a command, an empty line for the user",
         {"volume", "show"},
         "\nx\n",
         "No user name was given (-u): the answer read from the input was empty.\n"},
        {"-save_cred, no input", {"-save_cred"}, "", both},
        {"-save_cred, -u alone",
         {"-u", "admin", "-save_cred"},
         "",
         "No password was given (-p), and there is no terminal to ask for it on.\n"},
        {"-save_cred, an empty user given",
         {"-u", "", "-p", "x", "-save_cred"},
         "",
         "The credentials were not saved: the user name is empty.\n"},
        {"-save_cred, a user of blanks given",
         {"-u", "  \t", "-p", "x", "-save_cred"},
         "",
         "The credentials were not saved: the user name is blank.\n"},
        {"-save_cred, a line of blanks for the user",
         {"-save_cred"},
         "   \nx\n",
         "No user name was given (-u): the answer read from the input was empty.\n"},
        {"-save_cred, an empty password given",
         {"-u", "admin", "-p", "", "-save_cred"},
         "",
         "The credentials were not saved: the password is empty.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_->clearLog();
        const RunResult result = run(c.words, c.input);
        EXPECT_EQ(result.exitCode, clientError) << result.out << result.err;
        ASSERT_GE(result.err.size(), c.err.size()) << result.err;
        EXPECT_EQ(result.err.substr(result.err.size() - c.err.size()), c.err) << result.err;
        EXPECT_TRUE(server_->requests().empty());
        EXPECT_FALSE(test::exists(settings_ + "/config.json")) << config();
        // Nothing is said to be saved that was not.
        EXPECT_EQ(result.out.find("Saving credentials"), std::string::npos) << result.out;
    }
    // Answers from the input count, for a command and for -save_cred.
    RunResult listed = run({"volume", "show"}, "admin\n" + password() + "\n");
    EXPECT_EQ(listed.exitCode, listingDone) << listed.err;
    ASSERT_FALSE(server_->requests().empty());
    EXPECT_EQ(server_->requests()[0].header("authorization"), basic(password()));
    RunResult saved = run({"-save_cred"}, "admin\n" + password() + "\n");
    EXPECT_EQ(saved.exitCode, 0) << saved.err;
    EXPECT_EQ(std::string(configDocument()["hosts"][key(server_->port()).c_str()]["user"].GetString()), "admin");
}

}  // namespace
}  // namespace cli
