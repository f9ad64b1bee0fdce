// Files and folders the user cannot write: a settings file of another owner,
// a read-only settings folder, a download into a folder that is missing or
// read-only, and a download over a file that only its owner may read.
//
// Root passes every permission check. Run as root, these tests give the
// folders to another user id (the system's "nobody") and run halvcmd as that
// user, in a child that drops root's rights before it starts halvcmd; run as
// anyone else, they take away their own write permission instead.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "client/frame/frameTestSupport.h"
#include "e2e/exitCodes.h"
#include "e2e/serverFixture.h"

namespace cli {
namespace {

using test::RunResult;

using test::clientError;

// The user id the runs are made as when the tests run as root.
const int otherUser = 65534;

// Why halvcmd cannot be run as `id` here ("" when it can): the system may
// refuse root another user id, or a folder on the way to the program may be
// closed to others.
std::string cannotRunAs(int id) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (!test::becomeUser(id)) ::_exit(1);
        ::_exit(::access(HALV_BINARY_DIR "/src/halvcmd", X_OK) == 0 ? 0 : 2);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "no child process";
    switch (WEXITSTATUS(status)) {
    case 0: return std::string();
    case 1: return "this system does not let root take another user id, which a file root cannot write needs";
    default: return "the user id " + std::to_string(id) + " cannot run " HALV_BINARY_DIR "/src/halvcmd";
    }
}

class UnwritableFilesTest : public test::ServerHome {
protected:
    void SetUp() override {
        ServerHome::SetUp();
        if (HasFatalFailure()) return;
        asRoot_ = ::geteuid() == 0;
        if (asRoot_) {
            const std::string why = cannotRunAs(otherUser);
            if (!why.empty()) GTEST_SKIP() << "Skipped: " << why << ".";
        }
        ASSERT_EQ(::mkdir((home_ + "/data").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(settings_.c_str(), 0700), 0);
        giveToRunner(home_);
    }

    // `path` and everything in it become the running user's.
    void giveToRunner(const std::string& path) const {
        if (!asRoot_) return;
        const std::string command =
            "chown -R " + std::to_string(otherUser) + ":" + std::to_string(otherUser) + " '" + path + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // The running user may no longer write the file `path` (it stays
    // readable): root keeps it as its own, anyone else takes away the write
    // bits.
    void closeFile(const std::string& path) const {
        if (asRoot_) {
            ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
            ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        } else {
            // (a file others may read would be made its owner's alone, and
            // writable, when it is read)
            ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
        }
    }

    std::vector<std::string> login() const {
        return {"-d", "http://127.0.0.1", "-port", std::to_string(server_->port()), "-u", "admin", "-p", password_};
    }
    // Runs halvcmd as the running user.
    RunResult run(const std::vector<std::string>& words) const {
        test::RunOptions options;
        options.userId = asRoot_ ? otherUser : -1;
        return test::runHalvcmdWith(home_, words, options);
    }
    RunResult runOnServer(const std::vector<std::string>& words) const {
        std::vector<std::string> all = login();
        all.insert(all.end(), words.begin(), words.end());
        return run(all);
    }

    bool asRoot_ = false;
};

// Every change refuses to replace a settings file the user cannot write: the
// file and the cause are named, and nothing in the folder is touched (the
// backup is not given up, no temporary file stays).
TEST_F(UnwritableFilesTest, AChangeToASettingsFileTheUserCannotWriteLeavesEveryFile) {
    const std::string file = settings_ + "/config.json";
    const std::string kept = R"({"default": {"address": "10.1.1.1", "port": 443, "validationPolicy": "interactive"}})";
    const std::string backup = R"({"theme": "dark"})";
    test::writeFile(file, kept);
    test::writeFile(settings_ + "/config.json.bak", backup);
    giveToRunner(settings_);
    closeFile(file);
    const std::string refused =
        "The settings were not saved: \"" + file + "\" cannot be written.\nCause: Permission denied.\n";
    const std::vector<std::vector<std::string>> changes = {
        {"-d", "10.2.2.2", "-default"},
        {"-d", "10.2.2.2", "-u", "someone", "-p", "secret", "-save_cred"},
        {"-cert_clear"},
    };
    for (const std::vector<std::string>& change : changes) {
        SCOPED_TRACE(change.back());
        const RunResult result = run(change);
        EXPECT_EQ(result.exitCode, clientError) << result.err;
        EXPECT_NE(result.err.find(refused), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("Unexpected error"), std::string::npos) << result.err;
        EXPECT_EQ(test::readFile(file), kept);
        EXPECT_EQ(test::readFile(settings_ + "/config.json.bak"), backup);
        EXPECT_FALSE(test::exists(settings_ + "/config.json.tmp"));
    }
    // What does not change the settings still works with them.
    EXPECT_EQ(run({"-version"}).exitCode, 0);
}

// A read-only settings folder: a change says once, in a sentence, which
// file could not be written and why; a run that changes nothing says only
// that it keeps no trace. No trace line reaches the user.
TEST_F(UnwritableFilesTest, AReadOnlySettingsFolderIsToldInOneSentence) {
    const std::string kept = R"({"theme": "dark"})";
    test::writeFile(settings_ + "/config.json", kept);
    ASSERT_EQ(::chmod((settings_ + "/config.json").c_str(), 0600), 0);
    giveToRunner(settings_);
    ASSERT_EQ(::chmod(settings_.c_str(), 0500), 0);
    const std::set<std::string> before = test::filesIn(settings_);

    const std::string refused = "The settings were not saved: \"" + settings_ +
                                "/config.json\" cannot be written in the settings folder \"" + settings_ +
                                "\".\nCause: Permission denied.\n";
    for (const std::vector<std::string>& change : std::vector<std::vector<std::string>>{
             {"-d", "10.2.2.2", "-default"}, {"-d", "10.2.2.2", "-u", "someone", "-p", "secret", "-save_cred"}}) {
        SCOPED_TRACE(change.back());
        const RunResult result = run(change);
        EXPECT_EQ(result.exitCode, clientError) << result.err;
        EXPECT_EQ(result.err, refused);
    }

    const RunResult listed = run({"-cert_list"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    const std::string start = "Warning: this run keeps no trace: \"" + settings_ + "/";
    const std::string end = "_halvcmd.log\" cannot be written.\nCause: Permission denied.\n";
    EXPECT_EQ(listed.err.compare(0, start.size(), start), 0) << listed.err;
    ASSERT_GE(listed.err.size(), end.size());
    EXPECT_EQ(listed.err.substr(listed.err.size() - end.size()), end) << listed.err;
    EXPECT_EQ(listed.err.find('\n'), listed.err.size() - end.size() + end.find('\n')) << listed.err;

    EXPECT_EQ(test::filesIn(settings_), before);
    EXPECT_EQ(test::readFile(settings_ + "/config.json"), kept);
    ASSERT_EQ(::chmod(settings_.c_str(), 0700), 0);
}

// A download names the file the user asked for and why it cannot be
// written, never the temporary file beside it.
TEST_F(UnwritableFilesTest, ADownloadIntoAMissingOrReadOnlyFolderNamesTheFileAndTheCause) {
    const std::string readOnly = home_ + "/read-only";
    ASSERT_EQ(::mkdir(readOnly.c_str(), 0700), 0);
    giveToRunner(readOnly);
    ASSERT_EQ(::chmod(readOnly.c_str(), 0500), 0);
    const std::string missing = home_ + "/missing";
    const std::string plain = home_ + "/plain";
    test::writeFile(plain, "a file, not a folder\n");
    const std::string notThere = "\nCause: the folder \"" + missing + "\" does not exist.\n";
    const std::string closed = "\nCause: the folder \"" + readOnly + "\" may not be written (permission denied).\n";
    const std::string noFolder = "\nCause: \"" + plain + "\" is not a folder.\n";
    struct Case {
        std::vector<std::string> target;  // -f or -d and its value
        std::string err;
    } const cases[] = {
        {{"-f", missing + "/a.txt"}, "Failed to open (write access) file \"" + missing + "/a.txt\"." + notThere},
        {{"-f", readOnly + "/a.txt"}, "Failed to open (write access) file \"" + readOnly + "/a.txt\"." + closed},
        // the file in the way is named, however deep below it the target is
        {{"-f", plain + "/a.txt"}, "Failed to open (write access) file \"" + plain + "/a.txt\"." + noFolder},
        {{"-f", plain + "/sub/a.txt"}, "Failed to open (write access) file \"" + plain + "/sub/a.txt\"." + noFolder},
        // the file's name is the server's to give: the folder is what the user named
        {{"-d", missing}, "The download cannot be stored in the folder \"" + missing + "\"." + notThere},
        {{"-d", readOnly}, "The download cannot be stored in the folder \"" + readOnly + "\"." + closed},
        {{"-d", plain}, "The download cannot be stored in the folder \"" + plain + "\"." + noFolder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target[0] + " " + c.target[1]);
        std::vector<std::string> words{"file"};
        words.insert(words.end(), c.target.begin(), c.target.end());
        for (const char* word : {"-name", "a.txt", "download"}) words.push_back(word);
        const RunResult result = runOnServer(words);
        EXPECT_EQ(result.exitCode, clientError) << result.err;
        EXPECT_EQ(result.err, c.err);
    }
    EXPECT_TRUE(test::filesIn(readOnly).empty());
    EXPECT_FALSE(test::exists(missing));
    EXPECT_EQ(test::readFile(plain), "a file, not a folder\n");
    ASSERT_EQ(::chmod(readOnly.c_str(), 0700), 0);
}

// A download over a file keeps that file's permissions: one only its owner
// could read stays so. A new file gets the usual ones.
TEST_F(UnwritableFilesTest, ADownloadKeepsTheModeOfTheFileItReplaces) {
    const std::string folder = home_ + "/downloads";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct Case {
        const char* name;
        unsigned before;  // 0: no file there
        unsigned after;
    } const cases[] = {
        {"owner only", 0600, 0600},
        {"owner and group", 0640, 0640},
        {"set-id bits are not handed on", 04750, 0750},
        {"a new file", 0, 0666u & ~static_cast<unsigned>(mask)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = folder + "/" + c.name;
        giveToRunner(folder);
        if (c.before != 0) {
            test::writeFile(target, "old contents\n");
            // given away first: a change of owner drops set-id bits
            giveToRunner(target);
            ASSERT_EQ(::chmod(target.c_str(), c.before), 0);
        }
        const RunResult result = runOnServer({"file", "-f", target, "-name", "a.txt", "download"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(test::readFile(target).rfind("contents of a.txt\n", 0), 0u);
        EXPECT_EQ(test::fileMode(target), c.after);
    }
    // nothing but the targets is left
    EXPECT_EQ(test::filesIn(folder).size(), sizeof cases / sizeof cases[0]);
}

// A download over a file keeps the file's owner and group where the run may
// give them: root replacing another user's file leaves it that user's, who
// can still read it. A user who may not give a file away makes the
// replacement their own, the mode kept, and the download succeeds.
TEST_F(UnwritableFilesTest, ADownloadKeepsTheOwnerOfTheFileItReplaces) {
    if (!asRoot_) GTEST_SKIP() << "Skipped: only root can give a file to another user.";
    const std::string folder = home_ + "/downloads";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    giveToRunner(folder);
    // root's runs keep their settings in a home of root's own
    const std::string rootHome = home_ + "/root";
    ASSERT_EQ(::mkdir(rootHome.c_str(), 0700), 0);
    const unsigned other = static_cast<unsigned>(otherUser);
    struct Case {
        const char* name;
        bool byRoot;  // run as root, else as the other user
        unsigned owner, group;
        unsigned ownerAfter, groupAfter;
    } const cases[] = {
        {"root over another user's file", true, other, other, other, other},
        {"root over its own file of another group", true, 0, other, 0, other},
        {"another user over root's file", false, 0, 0, other, other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = folder + "/" + c.name;
        test::writeFile(target, "old contents\n");
        ASSERT_EQ(::chown(target.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
        const std::vector<std::string> words{"file", "-f", target, "-name", "a.txt", "download"};
        std::vector<std::string> all = login();
        all.insert(all.end(), words.begin(), words.end());
        const RunResult result =
            c.byRoot ? test::runHalvcmdWith(rootHome, all, test::RunOptions()) : runOnServer(words);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(test::readFile(target).rfind("contents of a.txt\n", 0), 0u);
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, c.ownerAfter);
        EXPECT_EQ(info.st_gid, c.groupAfter);
        EXPECT_EQ(info.st_mode & 07777u, 0600u);
    }
    EXPECT_EQ(test::filesIn(folder).size(), sizeof cases / sizeof cases[0]);
}

}  // namespace
}  // namespace cli
