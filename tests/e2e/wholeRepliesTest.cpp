// halvcmd takes a reply only whole: one cut before its header block ended is
// a failed transfer for every command; a download is written into place only
// from a final success reply whose body ended as its framing says and that
// holds the whole file; only that reply's headers speak for the body (an
// interim reply's or a redirect's never do), and lengths that disagree make
// the reply malformed, as do a length the client cannot hold, a length with
// chunks, and a field that places the body given twice with different values.
// A reply that is no success never reaches the file, and of its body no more
// than a small bound is read. The user's file stays as it was otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/frame/frameTestSupport.h"
#include "e2e/exitCodes.h"
#include "e2e/serverFixture.h"
#include "e2e/testServer.h"

namespace cli {
namespace {

using test::RunResult;

using test::ReplyOverride;
using Lines = test::HeaderLines;

// A reply of `status` with `body` and `headers`.
ReplyOverride reply(int status, const std::string& body, const Lines& headers = {}) {
    ReplyOverride answer;
    answer.status = status;
    answer.body = body;
    answer.headers = headers;
    return answer;
}

// The bytes `raw`, then the end of the connection.
ReplyOverride rawReply(const std::string& raw) {
    ReplyOverride answer;
    answer.raw = raw;
    return answer;
}

class WholeRepliesTest : public test::ServerHome {
protected:
    void SetUp() override {
        ServerHome::SetUp();
        if (HasFatalFailure()) return;
        folder_ = home_ + "/files";
        ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
        report_ = folder_ + "/report.txt";
        test::writeFile(report_, original_);
    }
    RunResult run(const std::vector<std::string>& words, const test::RunOptions& options = test::RunOptions()) {
        std::vector<std::string> args{"-d", "http://127.0.0.1", "-port", std::to_string(server_->port()), "-u", "admin",
                                      "-p", password_};
        args.insert(args.end(), words.begin(), words.end());
        return test::runHalvcmdWith(home_, args, options);
    }
    // The server answers `path` (alone) with `answer`.
    void answer(const std::string& path, const ReplyOverride& answer) {
        ASSERT_TRUE(server_->control("{\"override\": {}, \"redirect\": {}}"));
        ASSERT_TRUE(server_->control(test::overrideControl(path, answer)));
    }

    // The download into the user's file fails with `err` and keeps the file;
    // into the empty folder `empty`, it fails and makes no file there.
    void expectDownloadRefused(const std::string& err, const std::string& empty) {
        RunResult result = run({"file", "-f", report_, "-name", "a.txt", "download"});
        EXPECT_EQ(result.exitCode, test::clientError) << result.err;
        EXPECT_EQ(result.err, err);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(test::readFile(report_), original_);
        result = run({"file", "-d", empty, "-name", "a.txt", "download"});
        EXPECT_EQ(result.exitCode, test::clientError) << result.err;
        EXPECT_TRUE(test::filesIn(empty).empty());
    }

    const std::string download_ = "/api/rest/file/a.txt/download";
    // The user's own file, which a download that is not whole leaves as it is.
    const std::string original_ = "original report!\n";
    std::string folder_;
    std::string report_;
};

// `body` in two chunks (cut in its middle) and the last chunk, as a chunked
// reply's body is sent.
std::string chunkFramed(const std::string& body) {
    std::string framed;
    const std::size_t half = body.size() / 2;
    for (const std::string& part : {body.substr(0, half), body.substr(half)}) {
        char size[20];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        framed += size + part + "\r\n";
    }
    return framed + "0\r\n\r\n";
}

const char cutInHeader[] = "Cause: the server closed the connection before the reply's header ended.";
const char tooLarge[] =
    "Cause: the server's reply gives a length larger than the client can take (Content-Length, at most "
    "9223372036854775807 bytes).";

// A download whose reply is not the whole file leaves the user's file as it
// was and nothing else behind, and prints no "Download complete.".
TEST_F(WholeRepliesTest, ADownloadThatIsNotWholeLeavesTheFileAsItWas) {
    const std::string tenBytes = "0123456789";
    struct Case {
        const char* name;
        ReplyOverride answer;
        std::string cause;
    } const cases[] = {
        {"a status line, then the end", rawReply("HTTP/1.1 200 OK\r\n"), cutInHeader},
        {"cut inside the header block",
         rawReply("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Le"), cutInHeader},
        // whole header lines, the block not ended (a length among them)
        {"cut after a whole header line", rawReply("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"),
         cutInHeader},
        {"cut after a whole length line", rawReply("HTTP/1.1 200 OK\r\nContent-Length: 800\r\n"), cutInHeader},
        {"cut inside the status line", rawReply("HTTP/1.1 200 O"),
         "Cause: the server closed the connection without a reply."},
        {"a part of the file", reply(206, tenBytes, {{"Content-Range", "bytes 0-9/800"}}),
         "Cause: the server sent bytes 0-9 of the file of 800 bytes, not all of it."},
        {"a part without its range", reply(206, tenBytes),
         "Cause: the server sent a part of the file without saying which part (206 without a readable "
         "Content-Range)."},
        {"two lengths that disagree", reply(200, tenBytes, {{"Content-Length", "800"}}),
         "Cause: the server's reply gives two different lengths (Content-Length)."},
        {"a length, then less", rawReply("HTTP/1.1 200 OK\r\nContent-Length: 800\r\n\r\n" + tenBytes),
         "Cause: the server closed the connection in the middle of the reply."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(answer(download_, c.answer));
        const RunResult result = run({"file", "-f", report_, "-name", "a.txt", "download"});
        EXPECT_EQ(result.exitCode, test::clientError) << result.err;
        EXPECT_NE(result.err.find("The transfer with the storage server failed.\n" + c.cause), std::string::npos)
            << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(test::readFile(report_), original_);
        EXPECT_EQ(test::filesIn(folder_), std::set<std::string>{"report.txt"});

        // Nor is a file made in a folder for the name a cut reply gives.
        const std::string empty = home_ + "/empty";
        ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
        EXPECT_EQ(run({"file", "-d", empty, "-name", "a.txt", "download"}).exitCode, test::clientError);
        EXPECT_TRUE(test::filesIn(empty).empty());
        ASSERT_TRUE(test::removeTreeUnder(home_, empty));
    }
}

// A Content-Length field is read whole: a list of one length is that
// length; a list of different ones, or anything but digits, makes the reply
// malformed for every command, and a download keeps the user's file.
TEST_F(WholeRepliesTest, ALengthIsReadWhole) {
    const std::string tenBytes = "0123456789";
    const std::string differ = "Cause: the server's reply gives two different lengths (Content-Length).";
    const std::string notANumber = "Cause: the server's reply gives a length that is not a number (Content-Length).";
    // The reply with the Content-Length lines `lengths` and ten bytes of body.
    const auto withLengths = [&](const std::vector<std::string>& lengths) {
        std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
        for (const std::string& length : lengths) raw += "Content-Length: " + length + "\r\n";
        return rawReply(raw + "\r\n" + tenBytes);
    };
    struct Case {
        const char* name;
        std::vector<std::string> lengths;
        std::string cause;
    } const cases[] = {
        {"a list of two lengths", {"10, 12"}, differ},
        {"the longer first", {"12, 10"}, differ},
        {"a list on the next line", {"10", "10, 12"}, differ},
        {"two numbers without a comma", {"10 12"}, notANumber},
        {"letters after the digits", {"10abc"}, notANumber},
        // libcurl takes these for no length and reads to the close.
        {"one more than the largest", {"9223372036854775808"}, tooLarge},
        {"twenty digits", {"99999999999999999999"}, tooLarge},
        {"beyond 64 bits", {"18446744073709551617"}, tooLarge},
        {"a list of two beyond the range", {"18446744073709551617, 99999999999999999999"}, tooLarge},
        {"two lines beyond the range", {"18446744073709551617", "99999999999999999999"}, tooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(answer(download_, withLengths(c.lengths)));
        const RunResult result = run({"file", "-f", report_, "-name", "a.txt", "download"});
        EXPECT_EQ(result.exitCode, test::clientError) << result.err;
        EXPECT_EQ(result.err, "The transfer with the storage server failed.\n" + c.cause + "\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(test::readFile(report_), original_);
        EXPECT_EQ(test::filesIn(folder_), std::set<std::string>{"report.txt"});
    }

    // Any other command's reply as well.
    const std::string feature = "/api/rest/feature/1";
    ASSERT_NO_FATAL_FAILURE(answer(feature, reply(200, "{}", {{"Content-Length", "2, 3"}})));
    RunResult result = run({"feature", "-id", "1", "show"});
    EXPECT_EQ(result.exitCode, test::clientError) << result.err;
    EXPECT_EQ(result.err, "The transfer with the storage server failed.\n" + differ + "\n");
    EXPECT_EQ(result.out, "");
    const std::string record = "/api/rest/volume/5";
    ASSERT_NO_FATAL_FAILURE(answer(record, rawReply("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                                    "Content-Length: 18446744073709551617\r\n\r\n{\"id\": 5, \"na")));
    result = run({"volume", "-id", "5", "show"});
    EXPECT_EQ(result.exitCode, test::clientError) << result.err;
    EXPECT_EQ(result.err, "The transfer with the storage server failed.\n" + std::string(tooLarge) + "\n");
    EXPECT_EQ(result.out, "");

    // A list whose lengths are all the same is that length.
    ASSERT_NO_FATAL_FAILURE(answer(download_, withLengths({"10, 10", "10"})));
    result = run({"file", "-f", report_, "-name", "a.txt", "download"});
    EXPECT_EQ(result.exitCode, test::listingDone) << result.err;
    EXPECT_EQ(result.out, "Download complete.\n");
    EXPECT_EQ(test::readFile(report_), tenBytes);
}

// Only the final reply's headers speak for the body: a same-origin
// redirect's length, an interim reply's length or file name count for
// nothing.
TEST_F(WholeRepliesTest, OnlyTheFinalRepliesHeadersSpeakForTheBody) {
    const std::string contents = "the whole report, in chunks\n";
    const Lines named = {{"Content-Disposition", "attachment; filename=\"final.txt\""}};

    // Redirected within the destination (the redirect says "Content-Length:
    // 0"), then answered in chunks without a length.
    ASSERT_TRUE(server_->control(test::redirectControl(download_, 302, "/api/rest/file/other.txt/download")));
    ReplyOverride chunked = reply(200, contents, named);
    chunked.chunkedAt = {5, 9};
    ASSERT_TRUE(server_->control(test::overrideControl("/api/rest/file/other.txt/download", chunked)));
    RunResult result = run({"file", "-f", report_, "-name", "a.txt", "download"});
    EXPECT_EQ(result.exitCode, test::listingDone) << result.err;
    EXPECT_EQ(result.out, "Download complete.\n");
    EXPECT_EQ(test::readFile(report_), contents);

    // An interim reply names a length and a file of its own.
    ReplyOverride interim = reply(200, contents, named);
    interim.interim = 103;
    interim.interimHeaders = {{"Content-Length", "3"}, {"Content-Disposition", "attachment; filename=\"interim.txt\""}};
    ASSERT_NO_FATAL_FAILURE(answer(download_, interim));
    result = run({"file", "-d", folder_, "-name", "a.txt", "download"});
    EXPECT_EQ(result.exitCode, test::listingDone) << result.err;
    EXPECT_EQ(result.out, "Download complete.\n");
    EXPECT_EQ(test::filesIn(folder_), (std::set<std::string>{"final.txt", "report.txt"}));
    EXPECT_EQ(test::readFile(folder_ + "/final.txt"), contents);

    // A part that is the whole file is the file.
    ASSERT_NO_FATAL_FAILURE(answer(download_, reply(206, contents, {{"Content-Range", "bytes 0-27/28"}})));
    result = run({"file", "-f", report_, "-name", "a.txt", "download"});
    EXPECT_EQ(result.exitCode, test::listingDone) << result.err;
    EXPECT_EQ(test::readFile(report_), contents);
}

// Any command's reply cut before its header block ended is a failed
// transfer: no "Success", nothing printed.
TEST_F(WholeRepliesTest, AReplyCutInItsHeaderFailsEveryCommand) {
    const std::string feature = "/api/rest/feature/1";
    struct Case {
        const char* name;
        std::string path;
        std::string raw;
        std::vector<std::string> words;
    } const cases[] = {
        {"a change", feature, "HTTP/1.1 204 No Content\r\n", {"feature", "-id", "1", "set", "-name", "x"}},
        {"a record", feature, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", {"feature", "-id", "1", "show"}},
        {"a listing", "/api/rest/volume", "HTTP/1.1 200 OK\r\n", {"volume", "show"}},
        {"a deletion",
         "/api/rest/volume/3",
         "HTTP/1.1 204 No Content\r\nX-Note: gone\r\n",
         {"volume", "-id", "3", "delete"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(answer(c.path, rawReply(c.raw)));
        const RunResult result = run(c.words);
        EXPECT_EQ(result.exitCode, test::clientError) << result.err;
        EXPECT_EQ(result.err, "The transfer with the storage server failed.\n" + std::string(cutInHeader) + "\n");
        EXPECT_EQ(result.out, "");
    }
}

// A body framed two ways, or placed by a field given twice with different
// values (whichever comes first), makes the reply malformed: the user's file
// stays as it was, and no file is made for a name.
TEST_F(WholeRepliesTest, AFieldThatFramesOrPlacesTheBodyIsGivenOnce) {
    const std::string tenBytes = "0123456789";
    const std::string twoRanges = "Cause: the server's reply gives two different ranges (Content-Range).";
    ReplyOverride lengthAndChunks = reply(200, tenBytes + tenBytes);
    lengthAndChunks.chunkedAt = {5, 15};
    lengthAndChunks.framing = {{"Transfer-Encoding", "chunked"}, {"Content-Length", "10"}};
    struct Case {
        const char* name;
        ReplyOverride answer;
        std::string cause;
    } const cases[] = {
        {"the whole file's range last",
         reply(206, tenBytes, {{"Content-Range", "bytes 0-9/20"}, {"Content-Range", "bytes 0-9/10"}}), twoRanges},
        {"the whole file's range first",
         reply(206, tenBytes, {{"Content-Range", "bytes 0-9/10"}, {"Content-Range", "bytes 0-9/20"}}), twoRanges},
        {"two file names",
         reply(200, tenBytes,
               {{"Content-Disposition", "attachment; filename=\"a.txt\""},
                {"Content-Disposition", "attachment; filename=\"b.txt\""}}),
         "Cause: the server's reply gives two different file names (Content-Disposition)."},
        {"inline, then an attachment without a file name",
         reply(200, tenBytes, {{"Content-Disposition", "inline"}, {"Content-Disposition", "attachment"}}),
         "Cause: the server's reply gives two different Content-Disposition fields."},
        {"a length and chunks", lengthAndChunks,
         "Cause: the server's reply gives both a length (Content-Length) and chunks (Transfer-Encoding)."},
    };
    const std::string empty = folder_ + "/empty";
    ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(answer(download_, c.answer));
        expectDownloadRefused("The transfer with the storage server failed.\n" + c.cause + "\n", empty);
    }
    EXPECT_EQ(test::filesIn(folder_), (std::set<std::string>{"empty", "report.txt"}));

    // The same range twice is that range.
    ASSERT_NO_FATAL_FAILURE(answer(
        download_, reply(206, tenBytes, {{"Content-Range", "bytes 0-9/10"}, {"Content-Range", "bytes 0-9/10"}})));
    const RunResult result = run({"file", "-f", report_, "-name", "a.txt", "download"});
    EXPECT_EQ(result.exitCode, test::listingDone) << result.err;
    EXPECT_EQ(test::readFile(report_), tenBytes);
}

// A field name ends at its colon, and a field line starts with its name: a
// field line with a blank or a tab between its name and the colon, or a line
// that starts with one (a field folded over two lines, or a line right after
// the status line, which continues nothing), which libcurl takes for no
// framing field and a proxy would frame differently, makes the reply
// malformed for every command and every reply (an error's, a redirect's, the
// final one after an interim reply, one of HTTP/1.0, one whose lines end in a
// line feed alone, the schema's as the run's first), naming the field it
// would continue or the status line; a download keeps the user's file and
// leaves nothing beside it. White space after the colon, or a field whose
// name only looks like a framing field's, is read as ever.
TEST_F(WholeRepliesTest, AFieldLineWithWhiteSpaceBeforeItsColonOrAtItsStartMakesTheReplyMalformed) {
    const std::string contents = "0123456789abcdefghi\n";
    const std::string record = "{\"id\": \"5\", \"name\": \"vol-a\"}";
    const std::string blankBefore = "Cause: the server's reply gives a field name with white space before its colon (";
    const std::string startsBlank = "Cause: the server's reply has a header line that starts with white space (after ";
    const std::string afterStatus = startsBlank + "its status line).";
    enum Body { whole, inChunks, lengthThenWhole, lengthThenHalf };
    // The commands a case runs: a download (into the user's file, and into
    // an empty folder where it fails) and a record's show, or one of them,
    // or a change, or any command whose schema is the run's first transfer.
    enum Runs { downloadAndShow, download, show, change, schemaFirst };
    struct Case {
        const char* name;
        std::string field;  // with lengthThen..., the whole body's length follows
        Body body;
        std::string cause;  // "" where the reply is whole
        // The line goes right after the status line, or after the field
        // line that follows it.
        bool first = false;
        // The reply's lines up to its status line (an interim reply's before).
        std::string status = "HTTP/1.1 200 OK";
        // The lines of the header block end in a line feed alone.
        bool bareLineFeeds = false;
        Runs runs = downloadAndShow;
    } const cases[] = {
        {"a blank before the colon of chunks", "Transfer-Encoding : chunked", inChunks,
         blankBefore + "Transfer-Encoding)."},
        {"a tab before the colon of chunks", "Transfer-Encoding\t: chunked", inChunks,
         blankBefore + "Transfer-Encoding)."},
        {"a blank before the colon of a length, then half", "Content-Length : ", lengthThenHalf,
         blankBefore + "Content-Length)."},
        {"chunks on a folded line", "Transfer-Encoding:\r\n chunked", inChunks, startsBlank + "Transfer-Encoding)."},
        {"a length on a line folded with a tab, then half",
         "X-Note: a\r\n\tContent-Length: 5\r\nContent-Length: ", lengthThenHalf, startsBlank + "X-Note)."},
        {"a blank before the colon of any field", "Content-Length-Note : 5", whole,
         blankBefore + "Content-Length-Note)."},
        {"a folded line of any field", "X-Note: a\r\n b", whole, startsBlank + "X-Note)."},
        // A line that starts with white space right after the status line,
        // which continues nothing, after the run's earlier transfers.
        {"a blank at the start of the first field line", " X-A: 1", whole, afterStatus, true},
        {"a tab at the start of the first line, without a colon", "\tchunked", inChunks, afterStatus, true,
         "HTTP/1.1 200 OK", false, show},
        {"the first field line of an error", " X-A: 1", whole, afterStatus, true, "HTTP/1.1 409 Conflict", false, show},
        {"the first field line of a redirect", " X-A: 1\r\nLocation: /api/rest/volume/6", whole, afterStatus, true,
         "HTTP/1.1 302 Found", false, show},
        {"the first field line of a change's reply", " X-A: 1", whole, afterStatus, true, "HTTP/1.1 204 No Content",
         false, change},
        {"the first field line after an interim reply", " X-A: 1", whole, afterStatus, true,
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", false, download},
        {"the first field line of HTTP/1.0", " X-A: 1", whole, afterStatus, true, "HTTP/1.0 200 OK", false, show},
        {"the first field line, the lines ending in a line feed", "\tX-A: 1", whole, afterStatus, true,
         "HTTP/1.1 200 OK", true, show},
        {"the first field line of the schema", " X-A: 1", whole, afterStatus, true, "HTTP/1.1 200 OK", false,
         schemaFirst},
        {"a folded line of any field, the lines ending in a line feed", "X-A: 1\r\nX-Note: a\r\n b", whole,
         startsBlank + "X-Note).", true, "HTTP/1.1 200 OK", true, show},
        // The normal replies through the same lines.
        {"chunks", "Transfer-Encoding: chunked", inChunks, ""},
        {"blanks and a tab after the colon", "Transfer-Encoding: \t  chunked", inChunks, ""},
        {"a length", "Content-Length: ", lengthThenWhole, ""},
        {"a blank and a colon in a value", "X-Note: a : b", whole, ""},
        {"blanks inside a value and at its end", "X-Note: a \t b \t", whole, ""},
        {"a name that only looks like a framing field's", "Content-Length-Note: 5", whole, ""},
        {"a field first", "X-A: 1", whole, "", true, "HTTP/1.1 200 OK", false, show},
        {"a change's reply", "X-A: 1", whole, "", true, "HTTP/1.1 204 No Content", false, change},
        {"after an interim reply", "X-A: 1", whole, "", true, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", false,
         download},
        {"HTTP/1.0", "X-A: 1", whole, "", true, "HTTP/1.0 200 OK", false, show},
        {"lines ending in a line feed", "Content-Length: ", lengthThenWhole, "", false, "HTTP/1.1 200 OK", true, show},
    };
    const std::string empty = folder_ + "/empty";
    ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
    const std::string feature = "/api/rest/feature/1";
    const std::string schema = server_->get("/api/rest/openapi.json");
    ASSERT_FALSE(schema.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A reply of `type` holding `body` as the case sends it.
        const auto sent = [&c](const std::string& type, const std::string& body, bool half) {
            std::string field = c.field;
            std::string framed = body;
            if (c.body == inChunks) framed = chunkFramed(body);
            if (c.body == lengthThenWhole || c.body == lengthThenHalf) {
                field += std::to_string(body.size());
                if (half && c.body == lengthThenHalf) framed = body.substr(0, body.size() / 2);
            }
            const std::string typeLine = "Content-Type: " + type;
            std::string head =
                c.status + "\r\n" + (c.first ? field + "\r\n" + typeLine : typeLine + "\r\n" + field) + "\r\n\r\n";
            if (c.bareLineFeeds) {
                for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at))
                    head.erase(at, 1);
            }
            return rawReply(head + framed);
        };
        const std::string fault = "The transfer with the storage server failed.\n" + c.cause + "\n";
        const auto expectRefused = [&](const RunResult& result) {
            EXPECT_EQ(result.exitCode, test::clientError) << result.err;
            EXPECT_EQ(result.err, fault);
            EXPECT_EQ(result.out, "");
        };
        if (c.runs == downloadAndShow || c.runs == download) {
            ASSERT_NO_FATAL_FAILURE(answer(download_, sent("application/octet-stream", contents, true)));
            if (c.cause.empty()) {
                const RunResult result = run({"file", "-f", report_, "-name", "a.txt", "download"});
                EXPECT_EQ(result.exitCode, test::listingDone) << result.err;
                EXPECT_EQ(result.out, "Download complete.\n");
                EXPECT_EQ(test::readFile(report_), contents);
                test::writeFile(report_, original_);
            } else {
                expectDownloadRefused(fault, empty);
            }
            EXPECT_EQ(test::filesIn(folder_), (std::set<std::string>{"empty", "report.txt"}));
        }
        if (c.runs == downloadAndShow || c.runs == show) {
            // A record's reply, whole, the same.
            ASSERT_NO_FATAL_FAILURE(answer("/api/rest/volume/5", sent("application/json", record, false)));
            const RunResult result = run({"volume", "-id", "5", "show"});
            if (c.cause.empty()) {
                EXPECT_EQ(result.exitCode, test::listingDone) << result.err;
                EXPECT_NE(result.out.find("vol-a"), std::string::npos) << result.out;
            } else {
                expectRefused(result);
            }
        }
        if (c.runs == change) {
            ASSERT_NO_FATAL_FAILURE(answer(feature, sent("application/json", "", false)));
            const RunResult result = run({"feature", "-id", "1", "set", "-name", "x"});
            if (c.cause.empty()) {
                EXPECT_EQ(result.exitCode, test::listingDone) << result.err;
                EXPECT_EQ(result.out, "Success\n");
            } else {
                expectRefused(result);
            }
        }
        if (c.runs == schemaFirst) {
            // A fresh settings folder: the schema is the run's first transfer.
            ASSERT_TRUE(test::removeTreeUnder(home_, cacheFolder()));
            ASSERT_NO_FATAL_FAILURE(answer("/api/rest/openapi.json", sent("application/json", schema, false)));
            expectRefused(run({"volume", "-id", "5", "show"}));
            ASSERT_TRUE(server_->control("{\"override\": {}}"));
        }
    }
}

// A line that libcurl cannot take for a field (a trailer line without a
// colon, a header line whose carriage return comes before its colon) makes
// the reply one that is not valid HTTP, naming the fault: a download keeps
// the user's file and leaves nothing beside it. A trailer is read as ever.
TEST_F(WholeRepliesTest, ALineThatIsNoFieldMakesTheReplyNotValidHttp) {
    const std::string contents = "0123456789abcdefghi\n";
    const std::string chunks =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Transfer-Encoding: chunked\r\n\r\n" +
        chunkFramed(contents);
    // The chunks with the trailer line `line` before the empty line that ends them.
    const auto withTrailer = [&chunks](const std::string& line) {
        return rawReply(chunks.substr(0, chunks.size() - 2) + line + "\r\n\r\n");
    };
    const std::string notValid =
        "The transfer with the storage server failed.\nCause: the server's reply is not valid HTTP (";
    const std::string empty = folder_ + "/empty";
    ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(answer(download_, withTrailer("X-Sum 19")));
    expectDownloadRefused(notValid + "Trailer without colon).\n", empty);
    EXPECT_EQ(test::filesIn(folder_), (std::set<std::string>{"empty", "report.txt"}));

    ASSERT_NO_FATAL_FAILURE(
        answer("/api/rest/volume/5", rawReply("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                              "X-Note\r: a\r\n\r\n{\"id\": \"5\"}")));
    RunResult result = run({"volume", "-id", "5", "show"});
    EXPECT_EQ(result.exitCode, test::clientError) << result.err;
    EXPECT_EQ(result.err, notValid + "Carriage return inside a header).\n");
    EXPECT_EQ(result.out, "");

    // The same chunks with a trailer line that is a field.
    ASSERT_NO_FATAL_FAILURE(answer(download_, withTrailer("X-Sum: 19")));
    result = run({"file", "-f", report_, "-name", "a.txt", "download"});
    EXPECT_EQ(result.exitCode, test::listingDone) << result.err;
    EXPECT_EQ(result.out, "Download complete.\n");
    EXPECT_EQ(test::readFile(report_), contents);
}

// A header line that starts with a NUL byte is refused at once, as one with a
// NUL byte elsewhere is (exit 5, the reply not valid HTTP), whether the
// server keeps the connection open or closes it: after the status line, in an
// interim reply's block and in the trailer, on the run's first transfer (the
// schema) and on a later one over the same connection. The same replies
// without the NUL byte are read. A trailer line longer than the room libcurl
// gives one is refused naming that; one that fits is read.
TEST_F(WholeRepliesTest, AHeaderLineThatStartsWithANulByteIsRefusedAtOnce) {
    test::RunOptions options;
    // Only a run that waits for more of a reply the server ended meets this
    // limit (the stall limit of 120 seconds otherwise).
    options.environment = {{"HALV_TEST_NETWORK_LIMIT_SECONDS", "30"}};
    options.timeoutSeconds = 120;
    const std::string notValid =
        "The transfer with the storage server failed.\nCause: the server's reply is not valid HTTP (";
    const std::string nulLine("\0X-A: 1\r\n", 9);
    const std::string feature = "/api/rest/feature/1";
    const std::string schemaPath = "/api/rest/openapi.json";
    const std::string schema = server_->get(schemaPath);
    const std::string record = server_->get(feature);
    ASSERT_FALSE(schema.empty());
    ASSERT_FALSE(record.empty());
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    // The reply of `body` with `line` as the place says.
    struct Placement {
        const char* name;
        std::string (*reply)(const std::string& head, const std::string& line, const std::string& body);
        const char* fault;
    };
    const Placement placements[] = {
        {"after the status line",
         [](const std::string& head, const std::string& line, const std::string& body) {
             return head + line + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
         },
         "Nul byte in header"},
        {"in an interim reply",
         [](const std::string& head, const std::string& line, const std::string& body) {
             return "HTTP/1.1 100 Continue\r\n" + line + "\r\n" + head +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
         },
         "Nul byte in header"},
        {"in the trailer",
         [](const std::string& head, const std::string& line, const std::string& body) {
             const std::string chunks = chunkFramed(body);
             return head + "Transfer-Encoding: chunked\r\n\r\n" + chunks.substr(0, chunks.size() - 2) + line + "\r\n";
         },
         "Nul byte in trailer"},
    };
    for (const Placement& p : placements) {
        for (const bool keptOpen : {true, false}) {
            for (const bool first : {true, false}) {
                for (const bool withNul : {true, false}) {
                    SCOPED_TRACE(std::string(p.name) + (keptOpen ? ", kept open" : ", closed") +
                                 (first ? ", the first transfer" : ", a later transfer") +
                                 (withNul ? "" : ", without the NUL byte"));
                    ReplyOverride served =
                        rawReply(p.reply(ok, withNul ? nulLine : nulLine.substr(1), first ? schema : record));
                    served.keepOpen = keptOpen;
                    ASSERT_NO_FATAL_FAILURE(answer(first ? schemaPath : feature, served));
                    const RunResult result = run({"-nocache", "feature", "-id", "1", "show"}, options);
                    EXPECT_FALSE(result.timedOut);
                    if (!withNul) {
                        EXPECT_EQ(result.exitCode, test::listingDone) << result.err;
                        EXPECT_NE(result.out.find("dedup"), std::string::npos) << result.out;
                        continue;
                    }
                    EXPECT_EQ(result.exitCode, test::clientError) << result.err;
                    EXPECT_EQ(result.err, notValid + p.fault + ").\n");
                    EXPECT_EQ(result.out, "");
                }
            }
        }
    }

    // The trailer line of a download: 4093 bytes fit, one more does not.
    const std::string contents = "0123456789abcdefghi\n";
    const std::string chunks = chunkFramed(contents);
    const std::string name = "X-Sum: ";
    const auto withTrailerOf = [&](std::size_t bytes) {
        return rawReply(
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Transfer-Encoding: chunked\r\n\r\n" +
            chunks.substr(0, chunks.size() - 2) + name + std::string(bytes - name.size(), '7') + "\r\n\r\n");
    };
    const std::string empty = folder_ + "/empty";
    ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(answer(download_, withTrailerOf(4094)));
    expectDownloadRefused(notValid + "Trailer line longer than 4093 bytes).\n", empty);
    ASSERT_NO_FATAL_FAILURE(answer(download_, withTrailerOf(4093)));
    const RunResult result = run({"file", "-f", report_, "-name", "a.txt", "download"});
    EXPECT_EQ(result.exitCode, test::listingDone) << result.err;
    EXPECT_EQ(result.out, "Download complete.\n");
    EXPECT_EQ(test::readFile(report_), contents);
}

// A header block moves no byte of a body, however it keeps coming: one that
// drips inside its status line, inside a field line or a line at a time for
// the whole stall period ends the transfer as a server that did not answer in
// time, before anything of the reply is used; a download keeps the user's
// file and leaves nothing beside it. A slow header block that ends sooner is
// read.
TEST_F(WholeRepliesTest, AHeaderBlockThatDripsIsAServerThatDidNotAnswerInTime) {
    const std::string limitSeconds = "5";
    test::RunOptions options;
    options.environment = {{"HALV_TEST_NETWORK_LIMIT_SECONDS", limitSeconds}};
    // Only a run that waits for a dripping header meets this: the blocks never end.
    options.timeoutSeconds = 120;
    const std::string notInTime =
        "The transfer with the storage server failed.\nCause: the server did not answer in time.\n";
    const std::string record = "{\"id\": 5, \"name\": \"vol-a\"}";
    // The reply `body` whose header block drips `where`, ending after
    // `drips` pieces (never when 0).
    const auto dripping = [](const std::string& where, const std::string& body, int drips) {
        ReplyOverride answer = reply(200, body);
        answer.dripHeader = where;
        answer.drips = drips;
        return answer;
    };
    // The run ended as at a server that did not answer in time, or (`ends`)
    // well.
    const auto expectEnded = [&notInTime](const RunResult& result, bool ends) {
        EXPECT_FALSE(result.timedOut);
        if (ends) {
            EXPECT_EQ(result.exitCode, test::listingDone) << result.err;
            return;
        }
        EXPECT_EQ(result.exitCode, test::clientError) << result.err;
        EXPECT_EQ(result.err, notInTime);
        EXPECT_EQ(result.out, "");
    };
    const std::string empty = folder_ + "/empty";
    ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::string where;
        int drips;
        bool download;  // else the record's show, or with `listing` the listing
        bool listing;
    } const cases[] = {
        {"inside the status line of a record", "status", 0, false, false},
        {"inside a field line of a download", "field", 0, true, false},
        {"a line at a time to a listing", "fields", 0, false, true},
        // The normal replies through the same path: slow, but ending within the period.
        {"a record's, a line at a time, ending", "fields", 2, false, false},
        {"a download's, inside a field line, ending", "field", 2, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.download) {
            ASSERT_NO_FATAL_FAILURE(answer(download_, dripping(c.where, "new contents\n", c.drips)));
            for (const std::string& into : {std::string("-f"), std::string("-d")}) {
                const RunResult result =
                    run({"file", into, into == "-f" ? report_ : empty, "-name", "a.txt", "download"}, options);
                expectEnded(result, c.drips != 0);
                if (c.drips != 0) {
                    EXPECT_EQ(result.out, "Download complete.\n");
                }
            }
            if (c.drips == 0) {
                EXPECT_EQ(test::readFile(report_), original_);
                EXPECT_TRUE(test::filesIn(empty).empty());
            } else {
                EXPECT_EQ(test::readFile(report_), "new contents\n");
                const std::set<std::string> written = test::filesIn(empty);
                ASSERT_EQ(written.size(), 1u);
                EXPECT_EQ(test::readFile(empty + "/" + *written.begin()), "new contents\n") << *written.begin();
            }
            continue;
        }
        const std::string path = c.listing ? "/api/rest/volume" : "/api/rest/volume/5";
        ASSERT_NO_FATAL_FAILURE(answer(path, dripping(c.where, c.listing ? "[" + record + "]" : record, c.drips)));
        const std::vector<std::string> words = c.listing ? std::vector<std::string>{"volume", "show"}
                                                         : std::vector<std::string>{"volume", "-id", "5", "show"};
        const RunResult result = run(words, options);
        expectEnded(result, c.drips != 0);
        if (c.drips != 0) {
            EXPECT_NE(result.out.find("vol-a"), std::string::npos) << result.out;
        }
    }
}

// A reply that is no success never goes into the download's file, nor into a
// file beside it: one whose body never ends fails the download at once with
// its status. Any other command reads such a body up to a bound sized for
// the server's messages, and past it fails with the status, naming the bound.
TEST_F(WholeRepliesTest, AFailedRequestsBodyIsReadOnlyUpToABound) {
    // A run that writes the endless body out is stopped as on a full disk,
    // long before it ends by itself.
    test::RunOptions options;
    options.timeoutSeconds = 300;
    options.fileSizeLimit = 16L * 1024 * 1024;
    const auto endless = [](int status, const Lines& headers = {}) {
        ReplyOverride answer = reply(status, "{\"messages\": [", headers);
        answer.endless = true;
        return answer;
    };
    struct Case {
        const char* name;
        ReplyOverride answer;
        std::string message;
    } const cases[] = {
        {"500", endless(500), "Internal error on server side. Please contact server support."},
        {"404", endless(404), "The requested object does not exist."},
        {"300", endless(300, {{"Location", "/elsewhere"}}), test::failedWith(300)},
        {"302 without a Location", endless(302), test::failedWith(302)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(answer(download_, c.answer));
        const RunResult result = run({"file", "-f", report_, "-name", "a.txt", "download"}, options);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, test::serverError) << result.err;
        EXPECT_EQ(result.err, c.message + "\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(test::readFile(report_), original_);
        EXPECT_EQ(test::filesIn(folder_), std::set<std::string>{"report.txt"});
    }

    const std::string record = "/api/rest/volume/5";
    ASSERT_NO_FATAL_FAILURE(answer(record, endless(500)));
    const RunResult result = run({"volume", "-id", "5", "show"}, options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, test::serverError) << result.err;
    EXPECT_EQ(result.err,
              "Internal error on server side. Please contact server support.\nCause: the server's reply to the failed "
              "request is longer than the 1048576 bytes the client reads of one; the rest was not read.\n");
    EXPECT_EQ(result.out, "");
}

// The body of a reply that is no success is also read within a time bound
// from the end of its header block (made short here): one that drips past it
// fails with its status, naming the bound, whatever the command. A whole
// error reply still shows the server's message, and a success's body that
// keeps moving past the bound is read to its end.
TEST_F(WholeRepliesTest, AFailedRequestsBodyIsReadWithinATimeBound) {
    const std::string limitSeconds = "3";
    test::RunOptions options;
    options.environment = {{"HALV_TEST_NETWORK_LIMIT_SECONDS", limitSeconds}};
    // Only a run that waits for a dripping body meets this: the bodies never end.
    options.timeoutSeconds = 120;
    const std::string bound = "\nCause: the server's reply to the failed request did not end within the " +
                              limitSeconds + " seconds the client waits for one; the rest was not read.\n";
    const auto dripping = [](int status) {
        ReplyOverride answer = reply(status, "{\"messages\": [");
        answer.drip = true;
        return answer;
    };
    const std::string record = "/api/rest/volume/5";
    const std::string listing = "/api/rest/volume";
    const std::string busy =
        R"({"messages": [{"code": "0x2001", "severity": "error", "message_l10n": "Volume busy."}]})";
    struct Case {
        const char* name;
        std::string path;
        ReplyOverride answer;
        std::vector<std::string> words;
        std::string err;
    } const cases[] = {
        {"a 409 to a record", record, dripping(409), {"volume", "-id", "5", "show"}, test::failedWith(409) + bound},
        {"a 500 to a change",
         record,
         dripping(500),
         {"volume", "-id", "5", "set", "-name", "x"},
         "Internal error on server side. Please contact server support." + bound},
        {"a 409 to a delete", record, dripping(409), {"volume", "-id", "5", "delete"}, test::failedWith(409) + bound},
        {"a 302 without a Location to a listing",
         listing,
         dripping(302),
         {"volume", "show"},
         test::failedWith(302) + bound},
        {"a 409 to a creation",
         listing,
         dripping(409),
         {"volume", "create", "-name", "x"},
         test::failedWith(409) + bound},
        {"a 409 to an action with a form",
         "/api/rest/feature/1/attach",
         dripping(409),
         {"feature", "-id", "1", "attach", "-label", "x"},
         test::failedWith(409) + bound},
        {"a whole 409 to a record",
         record,
         reply(409, busy),
         {"volume", "-id", "5", "show"},
         "Operation failed\nmessages:\n  code         = 0x2001\n  severity     = error\n  message_l10n = Volume "
         "busy.\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(answer(c.path, c.answer));
        const RunResult result = run(c.words, options);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, test::serverError) << result.err;
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
    }

    // A download's body that drips past the bound and then ends is the file.
    ReplyOverride slowFile = reply(200, "slow file:");
    slowFile.drip = true;
    slowFile.drips = 10;
    ASSERT_NO_FATAL_FAILURE(answer(download_, slowFile));
    const RunResult result = run({"file", "-f", report_, "-name", "a.txt", "download"}, options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, test::listingDone) << result.err;
    std::string expected = "slow file:";
    for (int piece = 0; piece < slowFile.drips; ++piece) expected += "0,";
    EXPECT_EQ(test::readFile(report_), expected);
}

}  // namespace
}  // namespace cli
