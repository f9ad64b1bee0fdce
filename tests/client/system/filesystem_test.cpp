// Paths, files and the settings folder.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "utilsFilesystemCommon.h"
#include "utilsTracing.h"

namespace stdfs = std::filesystem;
namespace fs = cli::fs;

namespace {

// lstat gives a link's own mode, not that of its target. The mask keeps the set-id and sticky bits
// along with the permissions. The value for failure is larger than 07777, so a file that is not
// there can never match an expected mode.
unsigned modeOf(const stdfs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}

// Runs `body` where file permissions bind: as root, in a child process that
// has dropped the capabilities which let the superuser pass them by (its
// files stay its own, so it can still set and restore their modes). The
// child's failures are printed by the child and reported by its exit status.
template <typename Body>
void whereFilePermissionsBind(Body body) {
    // Any other user is already bound by file permissions, so the body can run in the test process
    // itself.
    if (::geteuid() != 0) {
        body();
        return;
    }
    // A capability taken out of the permitted set cannot be regained, so the drop happens in a
    // child and the test process keeps its own for later tests. What the child does to files on
    // disk is still seen by the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Version 3 of the capability interface uses two 32-bit words for each set, hence the
        // array of two below. The 0 stands for the calling thread.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        bool dropped = ::syscall(SYS_capget, &header, data) == 0;
        // The sets read by capget are edited, so other capabilities stay as they are. A number is
        // split into word and bit: CAP_FOWNER is 3, so it is bit 3 of word 0. Clearing the
        // effective bit makes the kernel apply the check, and clearing the permitted bit keeps it
        // from being raised again.
        for (const unsigned capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
            data[capability / 32].effective &= ~(1u << (capability % 32));
            data[capability / 32].permitted &= ~(1u << (capability % 32));
            data[capability / 32].inheritable &= ~(1u << (capability % 32));
        }
        // If capget failed, the short circuit skips capset, which would otherwise be given sets
        // that were never read.
        dropped = dropped && ::syscall(SYS_capset, &header, data) == 0;
        // _exit ends the child at once. Returning instead would let it go on as a second test run,
        // whose TearDown would delete the folder the parent is still using.
        if (!dropped) ::_exit(2);
        body();
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by a signal";
    // Status 2 is told apart because it means the body never ran. It fails the next check as well,
    // so the run still counts as failed.
    EXPECT_NE(WEXITSTATUS(status), 2) << "the child could not drop its capabilities";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (printed above)";
}

// A private temporary folder; HOME and XDG_DATA_HOME restored afterwards.
class FilesystemTest : public ::testing::Test {
protected:
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a string literal. The folder it makes is open to its owner only.
    void SetUp() override {
        char pattern[] = "/tmp/halv-fs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        save("HOME", home_);
        save("XDG_DATA_HOME", dataHome_);
    }
    // The owner's rights on the root come back before the removal, because entries cannot be
    // deleted from a folder without write and search permission. The error_code forms do not
    // throw, so a failed clean-up does not turn into a failed test.
    void TearDown() override {
        restore("HOME", home_);
        restore("XDG_DATA_HOME", dataHome_);
        std::error_code ignored;
        stdfs::permissions(root_, stdfs::perms::owner_all, ignored);
        stdfs::remove_all(root_, ignored);
    }

    // The first member says whether the variable was set at all, so restore can remove it again
    // instead of leaving it set to an empty text.
    static void save(const char* name, std::pair<bool, std::string>& slot) {
        const char* value = std::getenv(name);
        slot = {value != nullptr, value != nullptr ? value : ""};
    }
    static void restore(const char* name, const std::pair<bool, std::string>& slot) {
        if (slot.first)
            ::setenv(name, slot.second.c_str(), 1);
        else
            ::unsetenv(name);
    }

    // Passing this with a name picks the overloads for files inside a folder, which refuse
    // symbolic links. The overloads that take one string open what the path names, links included;
    // LinksInTheFolderAreNeverFollowed shows both.
    fs::NativePathPtr folder() const { return std::make_shared<const fs::NativePath::Impl>(root_.string()); }

    stdfs::path root_;
    std::pair<bool, std::string> home_, dataHome_;
};

TEST_F(FilesystemTest, SettingsFolderIsCreatedPrivateUnderTheDataFolder) {
    struct Case {
        const char* dataHome;  // relative to root, or null for unset; "!" for a relative value
        const char* home;      // relative to root, or null for unset
        const char* expected;  // relative to root, or null for the empty path
    };
    const Case cases[] = {
        {"data", "home", "data/.halvcmd"},
        {"deep/er/data", "home", "deep/er/data/.halvcmd"},  // missing folders are made
        {nullptr, "home", "home/.local/share/.halvcmd"},
        {"!", "home", "home/.local/share/.halvcmd"},  // a relative XDG_DATA_HOME is not used
        {nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty root, so a settings folder found afterwards was made by
        // this case's call and not left by the one before.
        stdfs::remove_all(root_);
        stdfs::create_directories(root_);
        if (c.dataHome == nullptr)
            ::unsetenv("XDG_DATA_HOME");
        else if (std::string(c.dataHome) == "!")
            ::setenv("XDG_DATA_HOME", "relative/data", 1);
        else
            ::setenv("XDG_DATA_HOME", (root_ / c.dataHome).c_str(), 1);
        if (c.home == nullptr)
            ::unsetenv("HOME");
        else
            ::setenv("HOME", (root_ / c.home).c_str(), 1);

        fs::NativePathPtr settings = fs::getSettingsFolder();
        // With neither variable set there is no place for the folder, and the result is an empty
        // path object, not a null pointer. The loop must move on here, as a null expected cannot
        // be joined to a path.
        if (c.expected == nullptr) {
            EXPECT_TRUE(settings->isEmpty());
            continue;
        }
        const stdfs::path expected = root_ / c.expected;
        EXPECT_EQ(settings->toString(), expected.string());
        EXPECT_TRUE(stdfs::is_directory(expected)) << expected;
        // Just the settings folder itself is checked for 0700; the modes of the parents made on
        // the way, such as deep/er/data, are not looked at.
        EXPECT_EQ(modeOf(expected), 0700u) << expected;
        // Asking again finds it in place.
        EXPECT_EQ(fs::getSettingsFolder()->toString(), expected.string());
    }
}

// "Already exists" counts as success even when the name is a plain file, so the trouble shows only
// when a file inside it is opened. Making a folder below that file fails for a different reason
// and does give the empty path.
TEST_F(FilesystemTest, SubfolderOverAPlainFileCountsAsMade) {
    halvtest::write_file(root_ / "cache", "not a folder");
    fs::NativePathPtr cache = fs::makeSubfolder(folder(), "cache");
    EXPECT_EQ(cache->toString(), (root_ / "cache").string());
    EXPECT_FALSE(fs::openForWriting(cache, "index.json"));
    // A failure other than "exists" gives the empty path.
    EXPECT_TRUE(fs::makeSubfolder(cache, "below")->isEmpty());
}

// A null file alone does not say what happened. With failed off the name does not exist, which a
// caller may treat as nothing to read; with failed on something is there, or in the way, and it
// cannot be used.
TEST_F(FilesystemTest, OpenForReadingTellsMissingFromUnusable) {
    halvtest::write_file(root_ / "config.json", "{}");
    stdfs::create_directory(root_ / "folder");
    halvtest::write_file(root_ / "plain", "x");
    struct Case {
        std::string name;
        bool open;
        bool failed;
    };
    const Case cases[] = {
        {"config.json", true, false},
        {"missing.json", false, false},
        {"folder", false, true},
        {"plain/below", false, true},  // the status query fails for another reason
    };
    for (const Case& c : cases) {
        fs::OpenResult byPath = fs::openForReading((root_ / c.name).string());
        fs::OpenResult byFolder = fs::openForReading(folder(), c.name);
        for (const fs::OpenResult& result : {byPath, byFolder}) {
            EXPECT_EQ(static_cast<bool>(result.file), c.open) << c.name;
            EXPECT_EQ(result.failed, c.failed) << c.name;
        }
    }
    fs::OpenResult result = fs::openForReading(folder(), "config.json");
    char text[8] = {};
    ASSERT_TRUE(result.file);
    // The buffer is larger than the content and zeroed, so the two bytes read are followed by a
    // terminator and can be compared as a C string.
    EXPECT_EQ(std::fread(text, 1, sizeof text, result.file.get()), 2u);
    EXPECT_STREQ(text, "{}");
}

TEST_F(FilesystemTest, UnreadableFileFailsToOpen) {
    halvtest::write_file(root_ / "secret", "x");
    ::chmod((root_ / "secret").c_str(), 0);
    // Mode 0 does not stop the superuser from opening a file, so without this wrapper the open
    // would succeed in a test run as root. Looking up the file still works, and the refusal comes
    // from the open, hence failed.
    whereFilePermissionsBind([&] {
        fs::OpenResult result = fs::openForReading(folder(), "secret");
        EXPECT_FALSE(result.file);
        EXPECT_TRUE(result.failed);
    });
}

TEST_F(FilesystemTest, OpenForWritingTruncatesAndHonoursPermissions) {
    halvtest::write_file(root_ / "out.txt", "old content");
    // A known umask makes the modes below predictable: 0666 without 022 is 0644, while 0600 has no
    // bits for it to take away. The umask belongs to the whole process, so the earlier one is put
    // back afterwards.
    const mode_t previous = ::umask(022);
    {
        // The handle lives in a block of its own because closing it at the brace writes out the
        // buffered text; read_file would not be sure to see "new" before that.
        fs::FileHandle file = fs::openForWriting((root_ / "out.txt").string());
        ASSERT_TRUE(file);
        std::fputs("new", file.get());
    }
    EXPECT_EQ(halvtest::read_file(root_ / "out.txt"), "new");
    {
        fs::FileHandle file = fs::openForWriting(folder(), "made.txt");
        ASSERT_TRUE(file);
    }
    EXPECT_EQ(modeOf(root_ / "made.txt"), 0644u);
    {
        fs::FileHandle file = fs::openForWriting(folder(), "private.txt", fs::FilePermissions::ownerOnly);
        ASSERT_TRUE(file);
    }
    EXPECT_EQ(modeOf(root_ / "private.txt"), 0600u);
    ::umask(previous);
    EXPECT_FALSE(fs::openForWriting(folder(), "no/such/folder.txt"));
    EXPECT_TRUE(fs::openForWriting("/dev/null"));  // a device is written, not cut
}

// Opening takes a lock that readers share and a writer holds alone. The competing opens come from
// one process, so the lock has to belong to the open file: classic POSIX record locks belong to
// the process and would let the second open through.
TEST_F(FilesystemTest, AnOpenFileShutsOutWriters) {
    halvtest::write_file(root_ / "config.json", "kept");
    {
        fs::OpenResult reader = fs::openForReading(folder(), "config.json");
        fs::OpenResult another = fs::openForReading(folder(), "config.json");
        ASSERT_TRUE(reader.file);
        EXPECT_TRUE(another.file);  // readers share
        // The refusal has to come before the file is cut. Truncating as part of the open itself
        // would empty the file under its readers even though the writer is turned away.
        EXPECT_FALSE(fs::openForWriting(folder(), "config.json"));
        EXPECT_EQ(halvtest::read_file(root_ / "config.json"), "kept");  // the refused open truncated nothing
    }
    {
        fs::FileHandle writer = fs::openForWriting(folder(), "config.json");
        ASSERT_TRUE(writer);
        EXPECT_FALSE(fs::openForWriting(folder(), "config.json"));
        fs::OpenResult reader = fs::openForReading(folder(), "config.json");
        EXPECT_FALSE(reader.file);
        // A file held by a writer is reported as unusable and not as missing, so a caller does not
        // mistake it for a file that was never written.
        EXPECT_TRUE(reader.failed);
    }
    EXPECT_TRUE(fs::openForWriting(folder(), "config.json"));  // free again once closed
}

// The system's plain rename replaces an existing target; this one must refuse and leave both files
// as they were. To replace a file a caller therefore removes the old one first and then renames,
// as the second half does.
TEST_F(FilesystemTest, RenameNeverReplaces) {
    halvtest::write_file(root_ / "config.json.tmp", "new");
    halvtest::write_file(root_ / "config.json", "old");
    EXPECT_FALSE(fs::renameFile(folder(), "config.json.tmp", "config.json"));
    EXPECT_EQ(halvtest::read_file(root_ / "config.json.tmp"), "new");
    EXPECT_EQ(halvtest::read_file(root_ / "config.json"), "old");

    EXPECT_TRUE(fs::removeFile(folder(), "config.json"));
    EXPECT_TRUE(fs::renameFile((root_ / "config.json.tmp").string(), (root_ / "config.json").string()));
    EXPECT_EQ(halvtest::read_file(root_ / "config.json"), "new");
    EXPECT_FALSE(stdfs::exists(root_ / "config.json.tmp"));

    EXPECT_FALSE(fs::renameFile(folder(), "missing", "other"));
}

// The result of removeFile tells whether the name is free of a file afterwards, so a file that is
// already gone counts as success. A folder under the name is left alone and gives false.
TEST_F(FilesystemTest, RemoveFileAndExistence) {
    halvtest::write_file(root_ / "a.txt", "a");
    stdfs::create_directory(root_ / "dir");
    EXPECT_TRUE(fs::fileExists(folder(), "a.txt"));
    EXPECT_TRUE(fs::fileExists((root_ / "dir").string()));  // a folder counts
    EXPECT_FALSE(fs::fileExists(folder(), "none"));

    EXPECT_TRUE(fs::removeFile(folder(), "a.txt"));
    EXPECT_FALSE(stdfs::exists(root_ / "a.txt"));
    EXPECT_TRUE(fs::removeFile((root_ / "a.txt").string()));  // already gone
    EXPECT_FALSE(fs::removeFile(folder(), "dir"));            // not a file
    EXPECT_TRUE(stdfs::is_directory(root_ / "dir"));
}

TEST_F(FilesystemTest, FileSizeKeepsThePosition) {
    halvtest::write_file(root_ / "ten", "0123456789");
    fs::OpenResult result = fs::openForReading(folder(), "ten");
    ASSERT_TRUE(result.file);
    // Moving to 3 first shows that measuring does not disturb a read in progress: the size is 10
    // from the start of the file, and the position is 3 again afterwards. A null handle gives -1,
    // which no real size can be.
    ASSERT_EQ(std::fseek(result.file.get(), 3, SEEK_SET), 0);
    EXPECT_EQ(fs::getFileSize(result.file), 10);
    EXPECT_EQ(std::ftell(result.file.get()), 3);
    EXPECT_EQ(fs::getFileSize(fs::FileHandle()), -1);
}

TEST_F(FilesystemTest, RemoveRecursiveNeverFollowsSymbolicLinks) {
    // Outside the tree: a folder and a file that links inside point to.
    const stdfs::path outside = root_ / "outside";
    stdfs::create_directories(outside / "keep");
    halvtest::write_file(outside / "keep" / "precious.txt", "keep me");
    halvtest::write_file(outside / "alone.txt", "keep me too");

    const stdfs::path tree = root_ / "cache";
    stdfs::create_directories(tree / "A" / "deeper");
    stdfs::create_directories(tree / "B");
    halvtest::write_file(tree / "index.json", "{}");
    halvtest::write_file(tree / "A" / "host1", "1");
    halvtest::write_file(tree / "A" / "deeper" / "x", "x");
    halvtest::write_file(tree / "B" / "host2", "2");
    // Three kinds of link lie in the tree: to a folder, to a file and to nothing. Each must be
    // removed as an entry of its own. Walking into linkToFolder would delete precious.txt, and a
    // check that follows links would take the dangling one for missing and leave its folder not
    // empty.
    stdfs::create_directory_symlink(outside / "keep", tree / "B" / "linkToFolder");
    stdfs::create_symlink(outside / "alone.txt", tree / "linkToFile");
    stdfs::create_symlink(root_ / "nowhere", tree / "A" / "dangling");

    EXPECT_TRUE(fs::removeFolder(std::make_shared<const fs::NativePath::Impl>(tree.string())));
    // The status is taken without following links, so even a dangling link left under this name
    // would count as existing.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tree)));
    EXPECT_EQ(halvtest::read_file(outside / "keep" / "precious.txt"), "keep me");
    EXPECT_EQ(halvtest::read_file(outside / "alone.txt"), "keep me too");

    // A missing folder is no error.
    EXPECT_TRUE(fs::removeRecursive(tree.string()));
    // A link given as the folder itself is not followed either.
    stdfs::create_directory_symlink(outside / "keep", root_ / "link");
    // This fails, where a missing folder succeeds: the name is there but is not a real folder, and
    // the files behind the link must stay.
    EXPECT_FALSE(fs::removeRecursive((root_ / "link").string()));
    EXPECT_EQ(halvtest::read_file(outside / "keep" / "precious.txt"), "keep me");
}

TEST_F(FilesystemTest, RemoveRecursiveStopsAtAFolderItCannotEnter) {
    const stdfs::path tree = root_ / "tree";
    stdfs::create_directories(tree / "locked");
    halvtest::write_file(tree / "locked" / "f", "f");
    ::chmod((tree / "locked").c_str(), 0);
    // The superuser could enter a folder of mode 0, so the refusal can only be seen where
    // permissions bind.
    whereFilePermissionsBind([&] { EXPECT_FALSE(fs::removeRecursive(tree.string())); });
    ::chmod((tree / "locked").c_str(), 0700);
    // Asked only after the mode is back at 0700, because an ordinary user needs search permission
    // on the folder even to find out whether the file exists. Its presence shows that the failed
    // walk deleted nothing inside.
    EXPECT_TRUE(stdfs::exists(tree / "locked" / "f"));
}

// Each failure leaves one ERROR line naming the path; success, a missing
// file to read (an INFO line) and a missing file to remove leave none.
TEST_F(FilesystemTest, FailuresAreTraced) {
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    halvtest::write_file(root_ / "a", "a");
    halvtest::write_file(root_ / "b", "b");
    stdfs::create_directory(root_ / "folder");
    std::string log;
    {
        cli::Tracer tracer;
        cli::globalTracer.store(&tracer);
        // The log goes into the settings folder, so XDG_DATA_HOME has to point inside the root by
        // now; line for line it is read back from there below.
        tracer.openLogFile();
        fs::openForReading(folder(), "config.json");
        fs::openForReading(folder(), "a/x");
        fs::openForReading(folder(), "folder");
        fs::openForWriting(folder(), "none/x");
        // This fails because b exists, so a is still there for the successful removal two lines
        // further on.
        fs::renameFile(folder(), "a", "b");
        fs::removeFile(folder(), "gone");
        fs::removeFile(folder(), "a");
        fs::removeFolder(std::make_shared<const fs::NativePath::Impl>((root_ / "folder").string()));
        // Read while the tracer is still alive, so the lines must have reached the file by the
        // time each call returns and not only when the log is closed.
        log = halvtest::read_file(root_ / "data" / ".halvcmd" / cli::Tracer::makeProcessLogName());
    }
    cli::globalTracer.store(nullptr);
    const std::string r = root_.string();
    // Fragments in the order the calls above produce them. The source line numbers between them
    // are left out, so editing the traced file does not break the test. Here errno 20 means a path
    // component is not a folder, and 2 means no such file or folder.
    const std::vector<std::string> expected = {
        "[ INFO] (utilsFilesystemCommon.cpp:",
        ") File \"" + r + "/config.json\" does not exist\n",
        "[ERROR] (utilsFilesystemCommon.cpp:",
        ") Failed to stat \"" + r + "/a/x\". errno=20\n",
        ") Path  \"" + r + "/folder\" does not point to a file\n",
        ") Failed to open \"" + r + "/none/x\" for writing. errno=2\n",
        ") Failed to rename \"" + r + "/a\" to \"" + r + "/b\"\n",
        "[DEBUG] (utilsFilesystemCommon.cpp:",
        ") Removed directory " + r + "/folder\n",
    };
    std::size_t from = 0;
    for (const std::string& part : expected) {
        std::size_t at = log.find(part, from);
        ASSERT_NE(at, std::string::npos) << part << "\nin\n" << log;
        // The search goes on from the last match, which checks the order as well as the presence
        // of the fragments. Text found only earlier in the log does not count.
        from = at;
    }
    // These must be absent: an errno for the file that was simply missing, a mention of the file
    // that was already gone, and a failed removal.
    EXPECT_EQ(log.find("config.json\". errno"), std::string::npos);
    EXPECT_EQ(log.find("gone"), std::string::npos);
    EXPECT_EQ(log.find("Failed to remove"), std::string::npos);
}

TEST(PathText, LastComponent) {
    // Both kinds of slash separate, whichever comes last: "a/b\c" and "a\b/c" both give "c". A
    // text that ends in a separator has an empty last component, and one without a separator is
    // returned whole.
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\dir\\file.txt", "file.txt"}, {"a/b\\c", "c"},    {"a\\b/c", "c"}, {"dir/", ""},
        {"/home/u/x.json", "x.json"},      {"plain", "plain"}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(fs::getFileName(c.first), c.second) << c.first;
}

TEST(PathText, Append) {
    struct Case {
        const char* folder;
        const char* name;
        const char* expected;
    };
    // A separator is added only after a folder that does not already end in one of either kind. An
    // empty folder gives the bare name; adding a slash there would turn a relative name into one
    // at the root.
    const Case cases[] = {
        {"", "x", "x"},
        {"/d/", "x", "/d/x"},
        {"C:\\d\\", "x", "C:\\d\\x"},
        {"/d", "x", "/d/x"},
    };
    for (const Case& c : cases) EXPECT_EQ(fs::appendPath(c.folder, c.name), c.expected) << c.folder;
}

// Both pointers are held during the comparison, and sharing is promised only for that time.
// Nothing here says that an empty path asked for after both are released is the same object.
TEST(PathObjects, EmptyPathIsSharedWhileHeld) {
    fs::NativePathPtr first = fs::emptyPath();
    fs::NativePathPtr second = fs::emptyPath();
    EXPECT_EQ(first.get(), second.get());
    EXPECT_TRUE(first->isEmpty());
    EXPECT_EQ(first->toString(), "");
    fs::NativePath::Impl some("/x/y");
    EXPECT_FALSE(some.isEmpty());
    EXPECT_EQ(some.toString(), "/x/y");
}

}  // namespace

namespace {

// Adds no state; it gives the tests below a suite name of their own on the same temporary folder
// and restored variables.
class SettingsFiles : public FilesystemTest {};

// A folder that someone else controls is refused, with a reason.
TEST_F(SettingsFiles, FoldersOthersControlAreRefused) {
    struct Case {
        const char* name;
        unsigned mode;
        bool link;           // the name is a link to a private folder
        bool otherOwner;     // the folder belongs to another user
        const char* reason;  // nullptr: accepted
    };
    // The rule is about writing, not reading. Mode 0755 has none of the bits of 022 and passes,
    // 0770 has 020 and 0707 has 002. The sticky bit is no excuse: 1777 is refused too. The reason
    // quotes the mode as four octal digits.
    const Case cases[] = {
        {"private", 0700, false, false, nullptr},
        {"readable", 0755, false, false, nullptr},
        {"groupWritable", 0770, false, false, "can be written by group or others (mode 0770)"},
        {"worldWritable", 0707, false, false, "can be written by group or others (mode 0707)"},
        {"sticky", 01777, false, false, "can be written by group or others (mode 1777)"},
        {"linked", 0700, true, false, "is a symbolic link"},
        {"foreign", 0700, false, true, "belongs to another user"},
    };
    for (const Case& c : cases) {
        const stdfs::path path = root_ / c.name;
        if (c.link) {
            stdfs::create_directory(root_ / "target");
            stdfs::create_directory_symlink(root_ / "target", path);
        } else {
            stdfs::create_directory(path);
            // The mode is set in a separate step because the umask would strip write bits from a
            // mode given at creation, and the cases that expect a refusal would then pass as
            // private.
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        }
        if (c.otherOwner) {
            if (::geteuid() != 0) continue;  // only the superuser can give a folder away
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        // Taking the problem also clears it. This call throws away one left from before, so the
        // text read after makeSubfolder belongs to this case.
        fs::takeFolderProblem();
        fs::NativePathPtr made = fs::makeSubfolder(folder(), c.name);
        const std::string problem = fs::takeFolderProblem();
        if (c.reason == nullptr) {
            EXPECT_EQ(made->toString(), path.string()) << c.name;
            EXPECT_EQ(problem, "") << c.name;
        } else {
            EXPECT_TRUE(made->isEmpty()) << c.name;
            EXPECT_NE(problem.find("\"" + path.string() + "\" is not used: it " + c.reason), std::string::npos)
                << problem;
            // Reported once.
            EXPECT_EQ(fs::takeFolderProblem(), "");
        }
    }
    // The settings folder itself is checked the same way.
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    stdfs::create_directories(root_ / "data" / ".halvcmd");
    // The folder already exists with open permissions. It is refused and not tightened, so the
    // caller gets an empty path and a reason.
    ASSERT_EQ(::chmod((root_ / "data" / ".halvcmd").c_str(), 0777), 0);
    EXPECT_TRUE(fs::getSettingsFolder()->isEmpty());
    EXPECT_NE(fs::takeFolderProblem().find("mode 0777"), std::string::npos);
}

// Files of the settings folder are never read or written through a link.
TEST_F(SettingsFiles, LinksInTheFolderAreNeverFollowed) {
    // The content of this file tells whether a link was followed: a write or truncation through
    // config.json would change it.
    const stdfs::path victim = root_ / "victim.txt";
    halvtest::write_file(victim, "precious");
    stdfs::create_symlink(victim, root_ / "config.json");
    stdfs::create_symlink(root_ / "nowhere", root_ / "dangling");

    // Reading: a link is a file that cannot be used.
    fs::OpenResult read = fs::openForReading(folder(), "config.json");
    EXPECT_FALSE(read.file);
    EXPECT_TRUE(read.failed);
    // Writing: neither the existing link nor a dangling one is written through.
    EXPECT_FALSE(fs::openForWriting(folder(), "config.json"));
    // Creating through a dangling link would make its target, so the check that follows looks for
    // "nowhere" and not for the link. It is repeated after the calls that create files, which
    // could do the same.
    EXPECT_FALSE(fs::openForWriting(folder(), "dangling"));
    EXPECT_FALSE(stdfs::exists(root_ / "nowhere"));
    EXPECT_FALSE(fs::createNewFile(folder(), "config.json"));
    EXPECT_FALSE(fs::createCacheFile(folder(), "config.json"));
    EXPECT_FALSE(fs::createCacheFile(folder(), "dangling"));
    EXPECT_FALSE(stdfs::exists(root_ / "nowhere"));
    EXPECT_EQ(halvtest::read_file(victim), "precious");
    // The link itself exists as far as the folder is concerned.
    EXPECT_TRUE(fs::fileExists(folder(), "dangling"));

    // A path the user names is opened as named.
    fs::OpenResult named = fs::openForReading((root_ / "config.json").string());
    ASSERT_TRUE(named.file);

    // A new file is made private and only when the name is free.
    fs::FileHandle fresh = fs::createNewFile(folder(), "new.tmp");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(modeOf(root_ / "new.tmp"), 0600u);
    // Closed before the next attempt, so the refusal comes from the name being taken and not from
    // the handle that was still open.
    fresh.reset();
    EXPECT_FALSE(fs::createNewFile(folder(), "new.tmp"));
    // So is a cache file, and what is written is what it holds.
    EXPECT_FALSE(fs::createCacheFile(folder(), "new.tmp"));
    fs::FileHandle cache = fs::createCacheFile(folder(), "cache.body");
    ASSERT_TRUE(cache);
    EXPECT_EQ(modeOf(root_ / "cache.body"), 0600u);
    std::fputs("body", cache.get());
    // Closing writes out the buffered text, which has to happen before the file is read back.
    cache.reset();
    EXPECT_EQ(halvtest::read_file(root_ / "cache.body"), "body");
    // An existing plain file is still opened for writing (and emptied).
    halvtest::write_file(root_ / "plain.txt", "old");
    fs::FileHandle plain = fs::openForWriting(folder(), "plain.txt");
    ASSERT_TRUE(plain);
    // Nothing was written through this handle, so the empty file seen next is the work of the open
    // alone.
    plain.reset();
    EXPECT_EQ(halvtest::read_file(root_ / "plain.txt"), "");
    // A pipe under the name neither blocks nor is written.
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    // Opening a pipe for writing normally waits until someone reads from it. No one does here, so
    // an open that waits would hang the test instead of failing it.
    EXPECT_FALSE(fs::openForWriting(folder(), "pipe"));
}

}  // namespace
