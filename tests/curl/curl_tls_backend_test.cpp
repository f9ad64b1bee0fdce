// libcurl over the toolkit's TLS backend, against the openssl tool's server
// and against raw loopback peers that misbehave on purpose.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "curl_backend/halv_tls_backend.h"
#include "r_cert.h"
#include "r_ssl.h"
#include "tests/support/peer_process.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A folder with an RSA and an EC server certificate for 127.0.0.1 and a
// page to serve, made once per run.
struct Fixture {
    std::string dir;
    bool ok = false;
    Fixture() {
        char tmpl[] = "/tmp/halv-curl-tls-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir = tmpl;
        const std::string req =
            "openssl req -x509 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -sha256 ";
        if (std::system(
                (req + "-newkey rsa:2048 -keyout " + dir + "/rsa.key -out " + dir + "/rsa.crt 2>/dev/null").c_str()) !=
            0)
            return;
        if (std::system((req + "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout " + dir + "/ec.key -out " + dir +
                         "/ec.crt 2>/dev/null")
                            .c_str()) != 0)
            return;
        if (std::system(("openssl x509 -in " + dir + "/rsa.crt -outform DER -out " + dir + "/rsa.der").c_str()) != 0)
            return;
        std::ofstream page(dir + "/page.txt", std::ios::binary);
        for (int i = 0; i < 4000; ++i) page << "line " << i << " of the page served over TLS\n";
        ok = page.good();
    }
    ~Fixture() {
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }
};

const Fixture& fixture() {
    static Fixture f;
    return f;
}

// True once something accepts connections on the loopback port (looked for
// every 50 ms, at most 200 times).
bool waitListening(int port) {
    for (int i = 0; i < 200; ++i) {
        int fd = peer_process::connect_to(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// openssl s_server -WWW in the fixture folder; the probe connection that
// finds it listening counts as one of its accepts.
class WwwServer {
public:
    WwwServer(const std::string& name, const std::vector<std::string>& extra) {
        static int started = 0;
        const std::string log = fixture().dir + "/www-" + std::to_string(++started) + ".log";
        // A port the system chooses as the server binds it, read from its log.
        std::vector<std::string> argv = {"timeout",     "120",   "openssl",     "s_server", "-WWW",       "-accept",
                                         "127.0.0.1:0", "-cert", name + ".crt", "-key",     name + ".key"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        peer_process::Process::Io io;
        io.folder = fixture().dir;
        io.log = log;
        up_ = server_.start(argv, io) && (port_ = peer_process::accepted_port(log)) != 0 && waitListening(port_);
    }
    bool up() const { return up_; }
    std::string url(const char* path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

private:
    int port_ = 0;
    peer_process::Process server_;
    bool up_ = false;
};

// A socket listening on a loopback port of the system's choosing (stored in
// `port`); the peers below accept on it in a thread, and close it to stop.
int listenLoopback(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = peer_process::loopback(0);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A loopback peer that accepts one connection and then does what it is told.
class RawPeer {
public:
    enum class Mode { closeAfterHello, stall, alert };
    explicit RawPeer(Mode mode) {
        fd_ = listenLoopback(port_);
        thread_ = std::thread([this, mode] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char hello[2048];
            ssize_t n = recv(c, hello, sizeof hello, 0);
            sawHello_ = n > 5 && hello[0] == 0x16;
            if (mode == Mode::alert) {
                // fatal handshake_failure alert
                const unsigned char alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
                send(c, alert, sizeof alert, MSG_NOSIGNAL);
            }
            if (mode == Mode::stall) {
                while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            close(c);
        });
    }
    ~RawPeer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
    bool sawHello() const { return sawHello_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> sawHello_{false};
    std::thread thread_;
};

struct Decision {
    int answer = 1;
    int calls = 0;
    std::string leafDer;
    std::string host;
    long port = 0;
};

int decide(void* cert, const char* host, long port, void* data) {
    auto* d = static_cast<Decision*>(data);
    ++d->calls;
    d->host = host != nullptr ? host : "";
    d->port = port;
    unsigned char buf[8192];
    unsigned int len = 0;
    if (R_CERT_get_info_bytes(static_cast<R_CERT*>(cert), R_CERT_INFO_ENCODING, buf, &len, sizeof buf) == 0)
        d->leafDer.assign(reinterpret_cast<char*>(buf), len);
    return d->answer;
}

size_t collect(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
}

struct Transfer {
    CURLcode result = CURLE_OK;
    std::string body;
    std::string error;
};

Transfer fetch(const std::string& url, Decision* decision, long connectTimeoutMs = 10000) {
    Transfer t;
    char err[CURL_ERROR_SIZE] = {0};
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t.body);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
    if (decision != nullptr) {
        curl_easy_setopt(h, CURLOPT_SSL_VALIDATE_CERTIFICATE, static_cast<curl_ssl_validate_cert_callback>(decide));
        curl_easy_setopt(h, CURLOPT_SSL_VALIDATE_CERTIFICATE_DATA, decision);
    }
    t.result = curl_easy_perform(h);
    t.error = err;
    curl_easy_cleanup(h);
    return t;
}

class CurlTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK); }
    static void TearDownTestSuite() { curl_global_cleanup(); }
    void SetUp() override { ASSERT_TRUE(fixture().ok) << "openssl could not make the fixture"; }
};

TEST_F(CurlTls, LibraryReportsTheBackendAndHttps) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    ASSERT_NE(info->ssl_version, nullptr);
    EXPECT_STREQ(info->ssl_version, R_SSL_get_build_info(R_SSL_BUILD_INFO_PRODUCT));
    EXPECT_NE(info->features & CURL_VERSION_SSL, 0);
    bool https = false;
    for (const char* const* p = info->protocols; *p != nullptr; ++p) https = https || std::strcmp(*p, "https") == 0;
    EXPECT_TRUE(https);
}

TEST_F(CurlTls, FetchesAPageFromTheOpensslServerForEachKeyKind) {
    const std::string page = readFile(fixture().dir + "/page.txt");
    for (const char* kind : {"rsa", "ec"}) {
        SCOPED_TRACE(kind);
        WwwServer server(kind, {});
        ASSERT_TRUE(server.up());
        Decision d;
        Transfer t = fetch(server.url("/page.txt"), &d);
        ASSERT_EQ(t.result, CURLE_OK) << t.error;
        EXPECT_EQ(t.body, page);
        EXPECT_EQ(d.calls, 1);
        EXPECT_EQ(d.host, "127.0.0.1");
        EXPECT_EQ(server.url("/").find(":" + std::to_string(d.port) + "/"), std::string("https://127.0.0.1").size());
        if (std::strcmp(kind, "rsa") == 0) {
            EXPECT_EQ(d.leafDer, readFile(fixture().dir + "/rsa.der"));
        }
    }
}

TEST_F(CurlTls, OnlyAnAnswerOfOneAcceptsTheCertificate) {
    for (int answer : {0, 2, -1, 7}) {
        SCOPED_TRACE(answer);
        WwwServer server("rsa", {});
        ASSERT_TRUE(server.up());
        Decision d;
        d.answer = answer;
        Transfer t = fetch(server.url("/page.txt"), &d);
        EXPECT_EQ(t.result, CURLE_PEER_FAILED_VERIFICATION);
        EXPECT_EQ(t.error, "Certificate is not trusted");
        EXPECT_EQ(d.calls, 1);
        EXPECT_TRUE(t.body.empty());
    }
}

TEST_F(CurlTls, WithoutADecisionEveryCertificateIsRefused) {
    WwwServer server("rsa", {});
    ASSERT_TRUE(server.up());
    Transfer t = fetch(server.url("/page.txt"), nullptr);
    EXPECT_EQ(t.result, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(t.error, "Certificate is not trusted");
}

TEST_F(CurlTls, AServerWithNoCommonSuiteIsAHandshakeFailureNotATrustFailure) {
    // TLS 1.3 only: nothing the client offers
    WwwServer server("rsa", {"-tls1_3"});
    ASSERT_TRUE(server.up());
    Decision d;
    Transfer t = fetch(server.url("/page.txt"), &d);
    EXPECT_EQ(t.result, CURLE_SSL_CONNECT_ERROR) << t.error;
    EXPECT_EQ(d.calls, 0);
    EXPECT_EQ(t.error.rfind("TLS handshake failed: ", 0), 0u) << t.error;
    EXPECT_GT(t.error.size(), std::strlen("TLS handshake failed: "));
}

TEST_F(CurlTls, AFatalAlertFromThePeerIsAHandshakeFailure) {
    RawPeer peer(RawPeer::Mode::alert);
    Decision d;
    Transfer t = fetch(peer.url(), &d);
    EXPECT_TRUE(peer.sawHello());
    EXPECT_EQ(t.result, CURLE_SSL_CONNECT_ERROR) << t.error;
    EXPECT_EQ(d.calls, 0);
    EXPECT_NE(t.error.find("TLS handshake failed"), std::string::npos) << t.error;
}

TEST_F(CurlTls, APeerThatClosesDuringTheHandshakeGivesNothing) {
    RawPeer peer(RawPeer::Mode::closeAfterHello);
    Decision d;
    Transfer t = fetch(peer.url(), &d);
    EXPECT_TRUE(peer.sawHello());
    EXPECT_EQ(t.result, CURLE_GOT_NOTHING) << t.error;
    EXPECT_EQ(t.error, "Socket closed by remote site");
}

TEST_F(CurlTls, AStalledHandshakeEndsWithTheTimeout) {
    RawPeer peer(RawPeer::Mode::stall);
    Decision d;
    // The peer never answers, so only the timeout can end the transfer.
    Transfer t = fetch(peer.url(), &d, 700);
    EXPECT_TRUE(peer.sawHello());
    EXPECT_EQ(t.result, CURLE_OPERATION_TIMEDOUT) << t.error;
    EXPECT_EQ(t.error, "SSL connection timeout");
}

TEST_F(CurlTls, AConnectionIsReusedWithoutASecondDecision) {
    WwwServer server("rsa", {});
    ASSERT_TRUE(server.up());
    Decision d;
    std::string body;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_SSL_VALIDATE_CERTIFICATE, static_cast<curl_ssl_validate_cert_callback>(decide));
    curl_easy_setopt(h, CURLOPT_SSL_VALIDATE_CERTIFICATE_DATA, &d);
    curl_easy_setopt(h, CURLOPT_URL, server.url("/page.txt").c_str());
    ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
    // s_server -WWW closes after each reply: the second transfer connects anew
    ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
    curl_easy_cleanup(h);
    EXPECT_EQ(body, readFile(fixture().dir + "/page.txt") + readFile(fixture().dir + "/page.txt"));
    EXPECT_EQ(d.calls, 2);
}

struct Inspect {
    CURL* handle = nullptr;
    bool seen = false;
    uint32_t groupC = 0;
    uint32_t groupB = 0;
};

size_t inspectConnection(char*, size_t size, size_t n, void* arg) {
    auto* in = static_cast<Inspect*>(arg);
    curl_tlssessioninfo* info = nullptr;
    if (!in->seen && curl_easy_getinfo(in->handle, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info != nullptr &&
        info->internals != nullptr) {
        const R_SSL* ssl = static_cast<const R_SSL*>(info->internals);
        in->groupB = R_SSL_get_options(ssl, 1);
        in->groupC = R_SSL_get_options(ssl, 2);
        in->seen = true;
    }
    return size * n;
}

TEST_F(CurlTls, TheConnectionRunsWithTheStrictRecordChecks) {
    WwwServer server("rsa", {});
    ASSERT_TRUE(server.up());
    Decision d;
    Inspect in;
    in.handle = curl_easy_init();
    curl_easy_setopt(in.handle, CURLOPT_URL, server.url("/page.txt").c_str());
    curl_easy_setopt(in.handle, CURLOPT_WRITEFUNCTION, inspectConnection);
    curl_easy_setopt(in.handle, CURLOPT_WRITEDATA, &in);
    curl_easy_setopt(in.handle, CURLOPT_SSL_VALIDATE_CERTIFICATE, static_cast<curl_ssl_validate_cert_callback>(decide));
    curl_easy_setopt(in.handle, CURLOPT_SSL_VALIDATE_CERTIFICATE_DATA, &d);
    EXPECT_EQ(curl_easy_perform(in.handle), CURLE_OK);
    curl_easy_cleanup(in.handle);
    ASSERT_TRUE(in.seen);
    // neither oversized records nor the CBC padding tolerance
    EXPECT_EQ(in.groupC & (R_SSL_OP_C_LARGE_RECORDS | R_SSL_OP_C_CBC_PAD_TOLERANCE), 0u);
    // the rest of the backend's option word is in force
    const uint32_t rest = R_SSL_OP_BACKEND & ~(R_SSL_OP_C_LARGE_RECORDS | R_SSL_OP_C_CBC_PAD_TOLERANCE);
    EXPECT_EQ(in.groupC & R_SSL_OP_GROUP_C_MASK & rest, R_SSL_OP_GROUP_C_MASK & rest);
    EXPECT_EQ(in.groupB & R_SSL_OP_GROUP_B_MASK & rest, R_SSL_OP_GROUP_B_MASK & rest);
}

// An OpenSSL server in a thread for one connection: it completes the
// handshake with the fixture's RSA certificate, reads the request and hands
// the connection to its answer, which may wait for the peer to be stopped.
class OpensslPeer {
public:
    using Answer = std::function<void(SSL* ssl, int fd, const std::atomic<bool>& stop)>;
    explicit OpensslPeer(Answer answer) : answer_(std::move(answer)) {
        fd_ = listenLoopback(port_);
        ctx_ = SSL_CTX_new(TLS_server_method());
        ok_ = ctx_ != nullptr &&
              SSL_CTX_use_certificate_file(ctx_, (fixture().dir + "/rsa.crt").c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx_, (fixture().dir + "/rsa.key").c_str(), SSL_FILETYPE_PEM) == 1;
        thread_ = std::thread([this] { serve(); });
    }
    ~OpensslPeer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        if (thread_.joinable()) thread_.join();
        SSL_CTX_free(ctx_);
    }
    bool ok() const { return ok_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    void serve() {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0 || !ok_) return;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
            char request[4096];
            SSL_read(ssl, request, sizeof request);
            answer_(ssl, c, stop_);
        }
        SSL_free(ssl);
        close(c);
    }
    Answer answer_;
    int fd_ = -1;
    int port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A server that answers one request with a body in one write and then keeps
// the connection open, as a keep-alive server does.
class KeepAliveServer {
public:
    explicit KeepAliveServer(std::size_t bodySize)
        : body_(makeBody(bodySize)), peer_([this](SSL* ssl, int, const std::atomic<bool>& stop) {
              const std::string reply =
                  "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_;
              SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
              while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }) {}
    bool ok() const { return peer_.ok(); }
    const std::string& body() const { return body_; }
    std::string url() const { return peer_.url(); }

private:
    static std::string makeBody(std::size_t size) {
        std::string body(size, 'b');
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
        return body;
    }
    std::string body_;
    OpensslPeer peer_;
};

TEST_F(CurlTls, DecryptedBytesLeftInTheConnectionAreReadWithoutWaitingForTheSocket) {
    // Reads far smaller than a record leave most of each record in the
    // connection; reads of one record's data or more leave whole records
    // read ahead from the socket.
    for (const long buffer : {1024L, 16384L, 200000L}) {
        SCOPED_TRACE(buffer);
        KeepAliveServer server(12 * 16384 + 123);
        ASSERT_TRUE(server.ok());
        Decision d;
        std::string body;
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, server.url().c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, buffer);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
        curl_easy_setopt(h, CURLOPT_SSL_VALIDATE_CERTIFICATE, static_cast<curl_ssl_validate_cert_callback>(decide));
        curl_easy_setopt(h, CURLOPT_SSL_VALIDATE_CERTIFICATE_DATA, &d);
        // The server neither sends more nor closes: a read that waited for the
        // socket before taking the bytes already in the connection would end
        // in the timeout.
        EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
        curl_easy_cleanup(h);
        EXPECT_EQ(body, server.body());
    }
}

}  // namespace

namespace {

// A server whose whole answer (a body without a length, read to the end of
// the stream) and its ending go out in one write, so that the client finds
// the data records and what ends them in one read.
class OneWriteServer {
public:
    enum class Ending { closeNotify, damagedRecord };
    OneWriteServer(std::string body, Ending ending)
        : body_(std::move(body)), ending_(ending), peer_([this](SSL* ssl, int fd, const std::atomic<bool>&) {
              BIO* out = BIO_new(BIO_s_mem());
              SSL_set0_wbio(ssl, out);
              const std::string reply = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body_;
              SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
              if (ending_ == Ending::closeNotify) SSL_shutdown(ssl);
              char* p = nullptr;
              long n = BIO_get_mem_data(out, &p);
              std::string wire(p, static_cast<std::size_t>(n));
              if (ending_ == Ending::damagedRecord) {
                  // application data whose tag cannot check
                  wire += std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, '\x5a');
              }
              send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
              // the client reads to the end of the stream
              char sink[256];
              while (recv(fd, sink, sizeof sink, 0) > 0) {}
          }) {}
    bool ok() const { return peer_.ok(); }
    std::string url() const { return peer_.url(); }

private:
    std::string body_;
    Ending ending_;
    OpensslPeer peer_;
};

// A read that meets the end of the stream, or a record that fails, after it
// has taken data hands the data up first and reports the end on the next read.
TEST_F(CurlTls, DataBeforeTheEndOfTheStreamIsDeliveredBeforeTheEnd) {
    std::string body;
    for (int i = 0; body.size() < 3 * 16384 + 321; ++i) body += "record line " + std::to_string(i) + "\n";
    struct Case {
        OneWriteServer::Ending ending;
        CURLcode want;
    } cases[] = {{OneWriteServer::Ending::closeNotify, CURLE_OK},
                 {OneWriteServer::Ending::damagedRecord, CURLE_RECV_ERROR}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.ending));
        OneWriteServer server(body, c.ending);
        ASSERT_TRUE(server.ok());
        Decision d;
        Transfer t = fetch(server.url(), &d);
        EXPECT_EQ(t.result, c.want) << t.error;
        EXPECT_EQ(t.body, body);
    }
}

}  // namespace
