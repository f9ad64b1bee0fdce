// The patched libcurl's store of a reply's header fields: a line that starts
// with white space continues the field before it in the same header block
// only. Right after a status line, on a handle whose earlier transfer's fields
// are gone or on a fresh one, it is no field and no failure: the header
// callback gets it like any other line, and the application judges it.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/peer_process.h"

namespace {

// The replies one connection answers its requests with, in turn, and whether
// the server keeps it open after the last one (until the client closes it)
// or closes it.
struct Exchange {
    std::vector<std::string> replies;
    bool keptOpen = false;
};

// Answers requests with raw bytes: reads each request's header block and
// writes the reply's bytes.
class RawReplies {
public:
    // Each of `replies` in turn, one connection each, closed after it.
    explicit RawReplies(const std::vector<std::string>& replies) : listener_(4) {
        for (const std::string& reply : replies) exchanges_.push_back({{reply}, false});
        thread_ = std::thread([this] { serve(); });
    }
    // Each of `exchanges` in turn, one connection each.
    explicit RawReplies(std::vector<Exchange> exchanges) : listener_(4), exchanges_(std::move(exchanges)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~RawReplies() { thread_.join(); }
    RawReplies(const RawReplies&) = delete;
    RawReplies& operator=(const RawReplies&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/"; }

private:
    // A client that does not come, or does not close a connection kept
    // open, within this time ends the test's wait.
    static constexpr int waitMs = 20000;

    void serve() {
        for (const Exchange& exchange : exchanges_) {
            const int fd = listener_.accept_within(waitMs);
            if (fd < 0) return;
            std::string request;
            char buffer[4096];
            for (const std::string& reply : exchange.replies) {
                std::size_t end = std::string::npos;
                while ((end = request.find("\r\n\r\n")) == std::string::npos) {
                    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                    if (got <= 0) break;
                    request.append(buffer, static_cast<std::size_t>(got));
                }
                if (end == std::string::npos) break;
                request.erase(0, end + 4);
                std::size_t sent = 0;
                while (sent < reply.size()) {
                    const ssize_t wrote = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                    if (wrote <= 0) break;
                    sent += static_cast<std::size_t>(wrote);
                }
            }
            pollfd closed = {fd, POLLIN, 0};
            while (exchange.keptOpen && ::poll(&closed, 1, waitMs) == 1 && ::recv(fd, buffer, sizeof buffer, 0) > 0) {}
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }

    peer_process::Listener listener_;
    std::vector<Exchange> exchanges_;
    std::thread thread_;
};

class CurlHeaderStore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
        handle_ = curl_easy_init();
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override {
        curl_easy_cleanup(handle_);
        curl_global_cleanup();
    }
    // One transfer to `url` on the handle; the header lines it got go to
    // lines_. With `closeAfter` its connection is not kept for another.
    CURLcode fetch(const std::string& url, bool closeAfter = false) {
        lines_.clear();
        curl_easy_setopt(handle_, CURLOPT_FORBID_REUSE, closeAfter ? 1L : 0L);
        curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &lines_);
        curl_easy_setopt(
            handle_, CURLOPT_HEADERFUNCTION, +[](char* line, size_t size, size_t count, void* into) {
                static_cast<std::vector<std::string>*>(into)->emplace_back(line, size * count);
                return size * count;
            });
        curl_easy_setopt(
            handle_, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
        return curl_easy_perform(handle_);
    }
    // The value the store gives for the field `name` of `origin` in the last
    // transfer's reply; "(none)" when it has none.
    std::string stored(const char* name, unsigned int origin = CURLH_HEADER) {
        curl_header* header = nullptr;
        if (curl_easy_header(handle_, name, 0, origin, -1, &header) != CURLHE_OK) return "(none)";
        return header->value;
    }
    bool got(const std::string& line) const {
        for (const std::string& each : lines_) {
            if (each == line) return true;
        }
        return false;
    }

    CURL* handle_ = nullptr;
    std::vector<std::string> lines_;
};

const char ok[] = "HTTP/1.1 200 OK\r\n";
const char empty[] = "Content-Length: 0\r\n\r\n";

TEST_F(CurlHeaderStore, ALineThatStartsWithWhiteSpaceAfterTheStatusLineIsNoFieldAndNoFailure) {
    const std::vector<std::string> folded = {" X-B: 2\r\n", "\tX-B: 2\r\n", " chunked\r\n"};
    std::vector<std::string> replies;
    for (const std::string& line : folded) {
        // The earlier transfer's last field is freed when the next one starts.
        replies.push_back(std::string(ok) + "X-A: 1\r\n" + empty);
        replies.push_back(ok + line + "X-C: 3\r\n" + empty);
    }
    const RawReplies server(replies);
    for (const std::string& line : folded) {
        SCOPED_TRACE(line);
        ASSERT_EQ(fetch(server.url()), CURLE_OK);
        EXPECT_EQ(stored("X-A"), "1");
        EXPECT_EQ(fetch(server.url()), CURLE_OK);
        EXPECT_TRUE(got(line));
        EXPECT_TRUE(got("X-C: 3\r\n"));
        EXPECT_EQ(stored("X-A"), "(none)");
        EXPECT_EQ(stored("X-B"), "(none)");
        EXPECT_EQ(stored("X-C"), "3");
    }
}

TEST_F(CurlHeaderStore, OnAFreshHandleTheFirstLineMayStartWithWhiteSpace) {
    const RawReplies server({std::string(ok) + " X-B: 2\r\nX-C: 3\r\n" + empty});
    EXPECT_EQ(fetch(server.url()), CURLE_OK);
    EXPECT_TRUE(got(" X-B: 2\r\n"));
    EXPECT_EQ(stored("X-C"), "3");
}

// An interim reply's block ends with its empty line: the next reply's first
// line does not continue the interim reply's last field, nor does a chunked
// body's first trailer line continue the last field of the block before it.
TEST_F(CurlHeaderStore, ALineContinuesOnlyAFieldOfItsOwnBlock) {
    const RawReplies server({"HTTP/1.1 100 Continue\r\nX-I: 1\r\n\r\n" + std::string(ok) + "\tmore\r\n" + empty,
                             std::string(ok) + "Transfer-Encoding: chunked\r\nX-Last: 1\r\n\r\n" +
                                 "1\r\na\r\n0\r\n more\r\nX-T: 1\r\n\r\n"});
    EXPECT_EQ(fetch(server.url()), CURLE_OK);
    EXPECT_TRUE(got("\tmore\r\n"));
    EXPECT_EQ(stored("X-I", CURLH_1XX), "1");
    EXPECT_EQ(fetch(server.url()), CURLE_OK);
    EXPECT_TRUE(got(" more\r\n"));
    EXPECT_EQ(stored("X-Last"), "1");
    EXPECT_EQ(stored("X-T", CURLH_TRAILER), "1");
}

// A line the store cannot take for a field (a trailer line without a colon
// or with a NUL byte, a header line whose carriage return comes before its
// colon) fails the transfer as a reply that is not valid HTTP, naming the
// fault, never as a wrong argument of the application's; a carriage return
// after the colon ends the value the store keeps, as ever.
TEST_F(CurlHeaderStore, ALineTheStoreCannotReadIsTheRepliesFault) {
    const std::string chunked = std::string(ok) + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n";
    struct Case {
        const char* name;
        std::string reply;
        CURLcode result;
        const char* error;
    } const cases[] = {
        {"a trailer line without a colon", chunked + "X-T 1\r\n\r\n", CURLE_WEIRD_SERVER_REPLY,
         "Trailer without colon"},
        {"a trailer line with a NUL byte", chunked + std::string("X-T: \0\r\n\r\n", 9), CURLE_WEIRD_SERVER_REPLY,
         "Nul byte in trailer"},
        {"a carriage return before the colon", std::string(ok) + "X-A\rB: 1\r\n" + empty, CURLE_WEIRD_SERVER_REPLY,
         "Carriage return inside a header"},
        // The normal replies through the same lines.
        {"a trailer line", chunked + "X-T: 1\r\n\r\n", CURLE_OK, ""},
        {"a carriage return after the colon", std::string(ok) + "X-A: 1\rB\r\n" + empty, CURLE_OK, ""},
    };
    std::vector<std::string> replies;
    for (const Case& c : cases) replies.push_back(c.reply);
    const RawReplies server(replies);
    char error[CURL_ERROR_SIZE];
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        error[0] = '\0';
        EXPECT_EQ(fetch(server.url()), c.result);
        EXPECT_STREQ(error, c.error);
    }
    EXPECT_EQ(stored("X-A"), "1");
}

// A header line that starts with a NUL byte is refused at once, as one with a
// NUL byte elsewhere is: after the status line or a field, in an interim
// reply's block and in the trailer, whether the server keeps the connection
// open or closes it, on the handle's first transfer and on a later one over
// the same connection. The same replies without the NUL byte are read.
TEST_F(CurlHeaderStore, ALineThatStartsWithANulByteIsRefusedAtOnce) {
    const std::string nulLine("\0X-A: 1\r\n", 9);
    const std::string chunked = std::string(ok) + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n";
    struct Placement {
        const char* name;
        std::string before;  // the reply up to the line
        std::string after;   // and after it
        const char* error;
    };
    const Placement placements[] = {
        {"after the status line", ok, empty, "Nul byte in header"},
        {"after a field", std::string(ok) + "X-B: 2\r\n", empty, "Nul byte in header"},
        {"in an interim reply", "HTTP/1.1 100 Continue\r\n", "\r\n" + std::string(ok) + empty, "Nul byte in header"},
        {"in the trailer", chunked, "\r\n", "Nul byte in trailer"},
    };
    // The first transfer of two over one connection.
    const std::string first = std::string(ok) + "X-C: 3\r\n" + empty;
    char error[CURL_ERROR_SIZE];
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error);
    // Only a transfer that waits for more of a reply the server ended meets this.
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT, 10L);
    for (const Placement& p : placements) {
        for (const bool keptOpen : {false, true}) {
            for (const bool later : {false, true}) {
                for (const bool withNul : {true, false}) {
                    SCOPED_TRACE(std::string(p.name) + (keptOpen ? ", kept open" : ", closed") +
                                 (later ? ", a later transfer" : ", the first transfer") +
                                 (withNul ? "" : ", without the NUL byte"));
                    Exchange exchange{{}, keptOpen};
                    if (later) exchange.replies.push_back(first);
                    exchange.replies.push_back(p.before + (withNul ? nulLine : nulLine.substr(1)) + p.after);
                    const RawReplies server({exchange});
                    if (later) {
                        ASSERT_EQ(fetch(server.url()), CURLE_OK);
                    }
                    error[0] = '\0';
                    EXPECT_EQ(fetch(server.url(), true), withNul ? CURLE_WEIRD_SERVER_REPLY : CURLE_OK);
                    EXPECT_STREQ(error, withNul ? p.error : "");
                    long connects = -1;
                    curl_easy_getinfo(handle_, CURLINFO_NUM_CONNECTS, &connects);
                    EXPECT_EQ(connects, later ? 0 : 1);
                    if (!withNul) {
                        EXPECT_TRUE(got("X-A: 1\r\n"));
                    }
                }
            }
        }
    }
}

// A trailer line longer than the trailer's room (4093 bytes and its line end)
// is the server's fault, said as such; one of that length is read.
TEST_F(CurlHeaderStore, ATrailerLineLongerThanItsRoomIsTheRepliesFault) {
    const std::size_t room = 4093;
    const std::string chunked = std::string(ok) + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n";
    const std::string name = "X-T: ";
    const RawReplies server({chunked + name + std::string(room - name.size(), 'v') + "\r\n\r\n",
                             chunked + name + std::string(room + 1 - name.size(), 'v') + "\r\n\r\n"});
    char error[CURL_ERROR_SIZE];
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error);
    error[0] = '\0';
    EXPECT_EQ(fetch(server.url()), CURLE_OK);
    EXPECT_EQ(stored("X-T", CURLH_TRAILER), std::string(room - name.size(), 'v'));
    EXPECT_EQ(fetch(server.url()), CURLE_WEIRD_SERVER_REPLY);
    EXPECT_STREQ(error, "Trailer line longer than 4093 bytes");
}

// The normal replies through the same store: a line that starts with white
// space after a field of its block continues that field, in the header block
// and in the trailer alike.
TEST_F(CurlHeaderStore, ALineAfterAFieldOfItsBlockContinuesThatField) {
    const RawReplies server(
        {std::string(ok) + "X-A: 1\r\n   2\r\n" + empty,
         std::string(ok) + "Transfer-Encoding: chunked\r\n\r\n" + "1\r\na\r\n0\r\nX-T: 1\r\n\t2\r\n\r\n"});
    EXPECT_EQ(fetch(server.url()), CURLE_OK);
    EXPECT_EQ(stored("X-A"), "1 2");
    EXPECT_EQ(fetch(server.url()), CURLE_OK);
    EXPECT_EQ(stored("X-A"), "(none)");
    EXPECT_EQ(stored("X-T", CURLH_TRAILER), "1\t2");
}

}  // namespace
