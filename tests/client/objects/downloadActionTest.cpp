// Downloads against the test server: where the file lands and under which
// name, the replacement of an existing file, hostile file names, and that no
// error and no interruption leaves a file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cliDownloadAction.h"
#include "objectsTestSupport.h"
#include "utilsSignal.h"

namespace cli {
namespace {

using test::failureOf;

// Runs the download command against the test server and judges it by what is left on disk: file
// contents, the exact listing of the output folder, and whether an entry is a file or a link. The
// fixture gives each test an empty folder and a ready graph, and override() sets the server's
// reply for a file name. Tests then run the graph with -d for a folder or -f for an exact file and
// compare folder, output and error text. Comparing the full listing is what reveals a leftover
// temporary file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file,
// so it can be read at once. An existing file is cut to the new text.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// lstat looks at the entry itself, so a link to a regular file gives false, as does a missing
// path. The tests use this to tell a replaced link from one that was written through.
bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Because of lstat, a link counts as existing even when what it points to does not.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The names in a folder.
std::vector<std::string> listing(const std::string& folder) {
    // The names come in the order ls sorts them, which is the order the tests write in their
    // expected vectors.
    std::vector<std::string> names;
    // -A lists names with a leading dot, such as .bashrc, but leaves out "." and "..". The folder
    // stands between single quotes, so its path must not contain one.
    const std::string command = "ls -A '" + folder + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return names;
    // A file name of at most 255 bytes fits with its newline and the closing zero, so one read
    // gives one whole name.
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string name(line);
        if (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(name);
    }
    ::pclose(pipe);
    return names;
}

// Must match byte for byte what the test server generates for a file it has no override for. For
// "report.txt" one line is 12 + 10 + 1 = 23 bytes, so the file has 2300.
std::string expectedContent(const std::string& name) {
    std::string one = "contents of " + name + "\n";
    std::string all;
    for (int i = 0; i < 100; ++i) all += one;
    return all;
}

class DownloadOnServer : public test::ObjectsFixture {
protected:
    void SetUp() override {
        ObjectsFixture::SetUp();
        // A failed ASSERT in the base SetUp leaves just that function. Without this check the
        // setup would go on with a fixture that is not ready.
        if (HasFatalFailure()) return;
        folder_ = root_ + "/out";
        ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
        // No size limit is passed here; the test of the limit builds its own command with one.
        // This command ends with SetUp, while the graph made from it stays in grammar_.
        CliDownloadAction command{&action("/file/{name}/download", "get"), &request_, &broker_, "download"};
        grammar_ = command.buildGraph(&session_.context);
    }
    // The name fills the {name} of the action's path: "plain" sets the reply for
    // /api/rest/file/plain/download. The reply is raw JSON, pasted in unchanged.
    void override(const std::string& name, const std::string& reply) {
        ASSERT_TRUE(server_->control(R"({"override":{"/api/rest/file/)" + name + R"(/download":)" + reply + "}}"));
    }

    // Declared before grammar_ and therefore destroyed after it, since the graph comes from a
    // command that was given this broker's address.
    signal::Broker broker_;
    std::string folder_;
    ParseNodePtr grammar_;
};

TEST_F(DownloadOnServer, TheTargetFromTheOptionsTheHeaderOrTheUrl) {
    run(*grammar_, {"-d", folder_, "-name", "report.txt", "download"});
    EXPECT_EQ(readFile(folder_ + "/report.txt"), expectedContent("report.txt"));
    EXPECT_EQ(session_.out.output, "Download complete.\n");
    // A single entry means that no temporary file was left beside the target.
    EXPECT_EQ(listing(folder_), std::vector<std::string>{"report.txt"});

    // -f names the file exactly; the header's name is not used.
    run(*grammar_, {"-f", folder_ + "/mine.bin", "-name", "other.txt", "download"});
    EXPECT_EQ(readFile(folder_ + "/mine.bin"), expectedContent("other.txt"));
    // The content is that of other.txt, but no file of that name may appear.
    EXPECT_FALSE(exists(folder_ + "/other.txt"));

    // Without a usable header: the URL's last segment, without its query.
    override("plain", R"({"status":200,"body":"abc"})");
    run(*grammar_, {"-d", folder_, "-name", "plain", "download", "-format", "x/y"});
    // The slash in the option's value is sent as %2f, so it cannot be taken for a path separator.
    EXPECT_EQ(server_->requestsTo("/api/rest/file/plain").back().path, "/api/rest/file/plain/download?format=x%2fy");
    // The URL ends in /plain/download?format=x%2fy: cutting the query and taking the last segment
    // gives "download".
    EXPECT_EQ(readFile(folder_ + "/download"), "abc");
    // The folder holds the files of all three runs, since nothing was removed in between.
    EXPECT_EQ(listing(folder_), (std::vector<std::string>{"download", "mine.bin", "report.txt"}));
}

TEST_F(DownloadOnServer, ServerFileNamesAreBaseNamesOrNothing) {
    struct Case {
        // Pasted into a JSON string, so the escapes are JSON's: \" reaches the client as a plain
        // quote, and the four backslashes in the a\\\\b.txt case as two.
        const char* disposition;
        const char* file;
    };
    // The word "attachment" counts in any case and on either side of the file name. Without it, or
    // with a name that is empty, ".." or contains a separator, the name falls back to "download",
    // the last segment of the URL.
    const Case cases[] = {
        {R"(attachment; filename=\"ok.txt\")", "ok.txt"},
        {R"(ATTACHMENT;filename=bare.txt)", "bare.txt"},
        {R"(filename=\"first.txt\"; attachment)", "first.txt"},
        {R"(inline; filename=\"inline.txt\")", "download"},
        {R"(attachment)", "download"},
        {R"(attachment; filename=\"../escape.txt\")", "download"},
        {R"(attachment; filename=\"/etc/passwd\")", "download"},
        {R"(attachment; filename=\"a\\\\b.txt\")", "download"},
        {R"(attachment; filename=\"..\")", "download"},
        {R"(attachment; filename=\"\")", "download"},
    };
    for (const Case& c : cases) {
        override("named", std::string(R"({"status":200,"body":"data","headers":[["Content-Disposition",")") +
                              c.disposition + R"("]]})");
        run(*grammar_, {"-d", folder_, "-name", "named", "download"});
        // The folder must hold this one file, which is why each case removes its file before the
        // next begins.
        EXPECT_EQ(listing(folder_), std::vector<std::string>{c.file}) << c.disposition;
        EXPECT_EQ(readFile(folder_ + "/" + c.file), "data") << c.disposition;
        ::unlink((folder_ + "/" + c.file).c_str());
    }
    // folder_ is root_/out, so "../escape.txt" would have landed here had the name been used as a
    // path.
    EXPECT_FALSE(exists(root_ + "/escape.txt"));
}

TEST_F(DownloadOnServer, AnExistingFileIsReplacedAndLinksAreNotFollowed) {
    const std::string target = folder_ + "/report.txt";
    writeFile(target, "old");
    // A file under the target's name with ".tmp" is no temporary of ours: it
    // is neither cut nor reused, and every run writes aside under a new name.
    writeFile(target + ".tmp", "stale stale stale");
    run(*grammar_, {"-f", target, "-name", "report.txt", "download"});
    EXPECT_EQ(readFile(target), expectedContent("report.txt"));
    EXPECT_EQ(readFile(target + ".tmp"), "stale stale stale");
    // The stale .tmp file is the test's own. The download's temporary file has another name and
    // would appear here as a third entry.
    EXPECT_EQ(listing(folder_), (std::vector<std::string>{"report.txt", "report.txt.tmp"}));
    ::unlink((target + ".tmp").c_str());

    // A link at the target is replaced by the file; what it pointed to stays.
    const std::string victim = root_ + "/victim";
    writeFile(victim, "keep me");
    ::unlink(target.c_str());
    ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
    run(*grammar_, {"-f", target, "-name", "report.txt", "download"});
    // This holds just when the link itself is gone: had the download been written through it, the
    // entry would still be a link.
    EXPECT_TRUE(isRegularFile(target));
    EXPECT_EQ(readFile(victim), "keep me");

    // A link at the old temporary name is never written through.
    ASSERT_EQ(::symlink(victim.c_str(), (target + ".tmp").c_str()), 0);
    run(*grammar_, {"-f", target, "-name", "report.txt", "download"});
    EXPECT_EQ(readFile(target), expectedContent("report.txt"));
    // The link is still there during this run, so opening the plain ".tmp" name for writing would
    // have changed the victim.
    EXPECT_EQ(readFile(victim), "keep me");
}

TEST_F(DownloadOnServer, AServerChosenNameNeverReplacesAFile) {
    struct Case {
        const char* name;
        // True makes the existing entry a link to the victim instead of a file with the text
        // "mine".
        bool link;
    };
    const Case cases[] = {{".bashrc", false}, {"report.txt", false}, {"linked.txt", true}};
    const std::string victim = root_ + "/victim";
    writeFile(victim, "keep me");
    for (const Case& c : cases) {
        const std::string existing = folder_ + "/" + c.name;
        if (c.link) {
            ASSERT_EQ(::symlink(victim.c_str(), existing.c_str()), 0);
        } else {
            writeFile(existing, "mine");
        }
        // The file is requested as "named", but the header proposes the name that already exists
        // in the folder.
        override("named", std::string(R"({"status":200,"body":"server data","headers":[["Content-Disposition",)") +
                              R"("attachment; filename=\")" + c.name + R"(\""]]})");
        const auto refused = failureOf<ClientException>([&] {
            run(*grammar_, {"-d", folder_, "-name", "named", "download"});
        });
        // The message names the full path and points to -f, the way to replace the file on
        // purpose.
        EXPECT_EQ(refused.first, "The server named the file \"" + existing +
                                     "\", which exists: it was not replaced and the download was not kept. Name the "
                                     "file with \"-f\" to replace it.")
            << c.name;
        EXPECT_EQ(refused.second, 5);
        EXPECT_EQ(session_.out.output, "");
        // The entry that was there is the only one left, so the refused download's temporary file
        // is gone too.
        EXPECT_EQ(listing(folder_), std::vector<std::string>{c.name});
        // Reading goes through the link, so the linked case sees the victim's text.
        EXPECT_EQ(readFile(existing), c.link ? "keep me" : "mine");
        // The entry must keep its kind: a link stays a link and a file stays a file.
        EXPECT_EQ(c.link, !isRegularFile(existing));

        // The user's own -f does replace it.
        run(*grammar_, {"-f", existing, "-name", "named", "download"});
        // For the linked case this reads the new file in the link's place; the check of the victim
        // after the loop shows that nothing went through the link.
        EXPECT_EQ(readFile(existing), "server data");
        EXPECT_EQ(session_.out.output, "Download complete.\n");
        ::unlink(existing.c_str());
    }
    EXPECT_EQ(readFile(victim), "keep me");
}

// A server-chosen name longer than a file name may be is reported as such,
// not as an existing file; nothing is kept.
TEST_F(DownloadOnServer, AServerChosenNameTooLongIsReportedAsTooLong) {
    // Far past the limit of 255 bytes, so the file system's refusal has to be told apart from
    // "exists".
    const std::string name(5000, 'n');
    override("named", std::string(R"({"status":200,"body":"server data","headers":[["Content-Disposition",)") +
                          R"("attachment; filename=\")" + name + R"(\""]]})");
    const auto refused = failureOf<ClientException>([&] {
        run(*grammar_, {"-d", folder_, "-name", "named", "download"});
    });
    // The message shows the first 40 characters and the full length, so a huge name cannot flood
    // the terminal.
    EXPECT_EQ(refused.first, "The server named the file \"" + name.substr(0, 40) +
                                 "...\" (5000 bytes), longer than a file name may be (255 bytes): the download was "
                                 "not kept. Name the file with \"-f\".");
    EXPECT_EQ(refused.second, 5);
    EXPECT_EQ(listing(folder_), std::vector<std::string>{});
}

TEST_F(DownloadOnServer, OnlyARegularFileIsReplacedAndOthersAreRefusedBeforeTheTransfer) {
    // Opening a fifo for writing blocks until somebody reads from it, so a download that opened
    // this target could hang.
    const std::string fifo = folder_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = folder_ + "/folder";
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    for (const std::string& target : {fifo, directory}) {
        // Empties the log so that the check below sees the requests of this target alone.
        server_->clearLog();
        const auto refused = failureOf<ClientException>([&] {
            run(*grammar_, {"-f", target, "-name", "report.txt", "download"});
        });
        EXPECT_EQ(refused.first, "\"" + target +
                                     "\" is not a regular file: a download replaces only a regular file. Nothing "
                                     "was written.");
        EXPECT_EQ(refused.second, 5);
        // An empty log shows that the target was checked before anything was asked of the server.
        EXPECT_TRUE(server_->requestsTo("/api/rest/file").empty()) << target;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(listing(folder_), (std::vector<std::string>{"fifo", "folder"}));
    // A directory given with -f is not taken as a folder to put the file into.
    EXPECT_TRUE(listing(directory).empty());
}

TEST_F(DownloadOnServer, ABodyPastTheSizeLimitIsStoppedAndNothingIsKept) {
    // 1 << 20 is 1048576, the number that the messages below must show.
    const std::uint64_t limit = 1 << 20;
    CliDownloadAction bounded{&action("/file/{name}/download", "get"), &request_, &broker_, "download", limit};
    ParseNodePtr grammar = bounded.buildGraph(&session_.context);

    // An endless body (no length announced) ends at the limit.
    ASSERT_TRUE(server_->control(R"({"endless":["/api/rest/file/endless/download"]})"));
    // With no length to check in advance, the limit has to be enforced by counting the bytes as
    // they arrive.
    const auto stopped = failureOf<ClientException>([&] {
        run(*grammar, {"-d", folder_, "-name", "endless", "download"});
    });
    EXPECT_EQ(stopped.first, "The download was stopped at the size limit of 1048576 bytes. Nothing was written.");
    EXPECT_EQ(stopped.second, 5);
    EXPECT_TRUE(listing(folder_).empty());

    // A length announced past the limit is refused with the first bytes.
    override("large", R"({"status":200,"body":")" + std::string(limit + 1, 'x') + R"("})");
    const auto announced = failureOf<ClientException>([&] {
        run(*grammar, {"-d", folder_, "-name", "large", "download"});
    });
    // The body is one byte over, 1048577, and its announced length is enough to refuse it. The
    // message differs from the one for a body that was stopped midway.
    EXPECT_EQ(announced.first,
              "The download of 1048577 bytes exceeds the size limit of 1048576 bytes. Nothing was written.");
    EXPECT_TRUE(listing(folder_).empty());

    // Up to the limit is fine.
    override("fits", R"({"status":200,"body":")" + std::string(limit, 'x') + R"("})");
    run(*grammar, {"-d", folder_, "-name", "fits", "download"});
    // Exactly 1048576 bytes pass, so the limit itself still belongs to the allowed sizes.
    EXPECT_EQ(readFile(folder_ + "/download").size(), limit);
}

// A 206 is the file only when its range is all of it and its body that
// range; a body of another length than its range names the disagreement.
// Nothing is kept either way.
TEST_F(DownloadOnServer, APartOfTheFileOrARangeTheBodyDisagreesWithIsRefused) {
    const std::string tenBytes = "0123456789";
    // A range names its first and last byte, both included, then the size of the file: 0-19/20 is
    // 20 bytes and all of the file, 5-14/20 is 14 - 5 + 1 = 10 bytes. The body's length is
    // compared with the range first; a body that agrees, as with 0-9/20, is then refused for being
    // just a part.
    struct Case {
        const char* name;
        std::string reply;  // the override's settings
        // The text after "Cause: " in the exception's message. With chunks no length is announced,
        // so that case speaks of the reply's size instead of its Content-Length.
        std::string cause;
    } const cases[] = {
        {"a length short of the range",
         R"({"status":206,"body":")" + tenBytes + R"(","headers":[["Content-Range","bytes 0-19/20"]]})",
         "the server's Content-Length (10 bytes) disagrees with its Content-Range (bytes 0-19 of the file, 20 "
         "bytes)."},
        {"a length past the range",
         R"({"status":206,"body":")" + tenBytes + tenBytes + tenBytes +
             R"(","headers":[["Content-Range","bytes 0-19/20"]]})",
         "the server's Content-Length (30 bytes) disagrees with its Content-Range (bytes 0-19 of the file, 20 "
         "bytes)."},
        {"a range inside the file", R"({"status":206,"body":"01234","headers":[["Content-Range","bytes 5-14/20"]]})",
         "the server's Content-Length (5 bytes) disagrees with its Content-Range (bytes 5-14 of the file, 10 "
         "bytes)."},
        {"chunks without a length",
         R"({"status":206,"body":")" + tenBytes +
             R"(","chunked_at":[4],"headers":[["Content-Range","bytes 0-19/20"]]})",
         "the server's reply of 10 bytes disagrees with its Content-Range (bytes 0-19 of the file, 20 bytes)."},
        {"a body that is its range, a part of the file",
         R"({"status":206,"body":")" + tenBytes + R"(","headers":[["Content-Range","bytes 0-9/20"]]})",
         "the server sent bytes 0-9 of the file of 20 bytes, not all of it."},
    };
    for (const Case& c : cases) {
        // Adds the case's name to a failure message, as the checks below do not print it.
        SCOPED_TRACE(c.name);
        override("part", c.reply);
        const auto refused = failureOf<TransferFailedException>([&] {
            run(*grammar_, {"-d", folder_, "-name", "part", "download"});
        });
        EXPECT_EQ(refused.first, "The transfer with the storage server failed.\nCause: " + c.cause);
        EXPECT_EQ(refused.second, 5);
        // The next case relies on this too, since the cases share one folder.
        EXPECT_TRUE(listing(folder_).empty());
    }
}

TEST_F(DownloadOnServer, AnErrorLeavesNoFile) {
    override("missing", R"({"status":404,"body":"{\"messages\":[]}"})");
    EXPECT_THROW(run(*grammar_, {"-d", folder_, "-name", "missing", "download"}), Http404Exception);
    EXPECT_TRUE(listing(folder_).empty());
    // "Download complete." must not be printed for a failed download.
    EXPECT_EQ(session_.out.output, "");

    // A transfer cut short: the body ends before its announced length.
    ASSERT_TRUE(server_->control(R"({"stall":["/api/rest/file/cut/download"]})"));
    ::setenv("HALV_TEST_NETWORK_LIMIT_SECONDS", "1", 1);
    // Accepts whichever exception ends the stalled transfer; what matters here is that the run
    // fails and the folder stays empty.
    EXPECT_ANY_THROW(run(*grammar_, {"-d", folder_, "-name", "cut", "download"}));
    ::unsetenv("HALV_TEST_NETWORK_LIMIT_SECONDS");
    EXPECT_TRUE(listing(folder_).empty());
}

TEST_F(DownloadOnServer, CtrlCRemovesTheTemporaryFileDuringTheTransfer) {
    ASSERT_TRUE(server_->control(R"({"stall":["/api/rest/file/slow/download"]})"));
    ::setenv("HALV_TEST_NETWORK_LIMIT_SECONDS", "4", 1);
    // A plain bool written by the transfer's thread. It may be read after join(), which orders the
    // write before the read.
    bool failed = false;
    std::thread transfer([&] {
        // The exception has to be caught inside the thread: one that escaped would end the whole
        // test program.
        try {
            run(*grammar_, {"-d", folder_, "-name", "slow", "download"});
        } catch (const std::exception&) {
            failed = true;
        }
    });
    // The temporary file has a fresh name beside the target's.
    const auto temporaryOf = [&] {
        // Matches names such as "download.abc.tmp". The size is tested before the subtraction,
        // which would wrap around for a name shorter than four characters. An empty string means
        // that no such file is there yet.
        for (const std::string& name : listing(folder_)) {
            if (name.rfind("download.", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
                return folder_ + "/" + name;
            }
        }
        return std::string();
    };
    // The transfer has begun: its file is open and the server stalls in the body.
    for (int i = 0; i < 200 && (temporaryOf().empty() || server_->requestsTo("/api/rest/file/slow").empty()); ++i) {
        // Polls for at most 200 * 20 ms = 4 seconds and goes on as soon as both the temporary file
        // and the logged request are there.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Looked up before the interrupt, because afterwards the name could not be found any more.
    const std::string temporary = temporaryOf();
    // Without this check an empty name would make the test after the interrupt pass for nothing,
    // as exists("") is false.
    EXPECT_FALSE(temporary.empty());
    EXPECT_TRUE(exists(temporary));
    {
        // The broker is shared with the running transfer, so it is notified with brokerLock held.
        std::lock_guard<std::mutex> guard(signal::brokerLock);
        broker_.notifySigint();
    }
    // Checked before the join: the file must be gone when notifySigint() returns, not just once
    // the transfer has failed and cleaned up.
    EXPECT_FALSE(exists(temporary));
    // The thread uses locals of this test by reference, so it has to end before they do, and
    // before the variable it runs under is unset.
    transfer.join();
    ::unsetenv("HALV_TEST_NETWORK_LIMIT_SECONDS");
    // An interrupted transfer must end in an exception, not report a complete download.
    EXPECT_TRUE(failed);
    EXPECT_TRUE(listing(folder_).empty());
}

TEST(DownloadNames, NamesAServerMayPropose) {
    using Op = CliDownloadAction::Terminal::Operation;
    // The quotes around the name are removed, while a space inside it stays.
    EXPECT_EQ(Op::safeFileName("\"a b.txt\""), "a b.txt");
    EXPECT_EQ(Op::safeFileName("'x'"), "x");
    EXPECT_EQ(Op::safeFileName("plain "), "plain");
    // An empty result means that the name is not usable; a download then takes its name from the
    // URL.
    EXPECT_EQ(Op::safeFileName("a/b"), "");
    EXPECT_EQ(Op::safeFileName("a\\b"), "");
    // The quotes must come off before the test for "..", or the quoted form would slip past it.
    EXPECT_EQ(Op::safeFileName("\"..\""), "");
    EXPECT_EQ(Op::safeFileName("."), "");
    // \a is a control character, which is refused although a file system would accept it in a
    // name.
    EXPECT_EQ(Op::safeFileName("bell\a"), "");
    EXPECT_EQ(Op::safeFileName("\"\""), "");
}

}  // namespace
}  // namespace cli
