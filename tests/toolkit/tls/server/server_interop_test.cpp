// Our server against the openssl tool's client over loopback: every suite of
// the default list with a megabyte each way, TLS 1.0 and 1.1, a kept session
// resumed, and client certificates of each key kind. Each client process runs
// under a time limit on a fresh port and is reaped.

#include <openssl/ssl.h>

#include <fstream>
#include <functional>

#include "server_fixture.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext.h"

namespace tls_server_test {
namespace {

// OpenSSL's name of a suite (by its two wire bytes).
std::string openssl_name(uint32_t id) {
    // The context and connection are made once and kept for the life of the process. No handshake
    // ever runs on them: they are there because SSL_CIPHER_find looks a suite up through a
    // connection.
    static SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    static SSL* ssl = SSL_new(ctx);
    // The id goes high byte first, as on the wire: 0xC02F becomes {0xC0, 0x2F}. Higher bits are
    // dropped by the casts, and a suite unknown to OpenSSL yields an empty name below.
    const unsigned char b[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
    const SSL_CIPHER* c = SSL_CIPHER_find(ssl, b);
    return c != nullptr ? SSL_CIPHER_get_name(c) : "";
}

// One openssl s_client process against a listening loopback socket of ours.
class ClientProcess {
public:
    // The openssl tool's client with args after the address.
    ClientProcess(const std::vector<std::string>& args, const Bytes& input)
        : ClientProcess(
              [args](int port) {
                  // With -ign_eof the client stays connected after its input file has run out.
                  // Without it, s_client would close at end of file, perhaps before the reply had
                  // come back.
                  std::vector<std::string> v = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                                "-ign_eof"};
                  v.insert(v.end(), args.begin(), args.end());
                  return v;
              },
              input) {}
    // Any client program: its command line made for the port.
    ClientProcess(const std::function<std::vector<std::string>(int)>& command, const Bytes& input) : listener_(4) {
        // The listener is open before the command line is built, so the client cannot connect too
        // early. With port 0 nothing is started, and accept_fd() then reports -1 because no
        // process runs.
        if (listener_.port() == 0) return;
        int port = listener_.port();
        log_ = keys().dir + "/client-" + std::to_string(port) + ".log";
        std::string in = keys().dir + "/client-" + std::to_string(port) + ".in";
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // input file is complete before the process starts to read it.
        std::ofstream(in, std::ios::binary)
            .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
        // The timeout program ends a client that hangs after 60 seconds, whatever command follows
        // it on the line.
        std::vector<std::string> argv = {"timeout", "60"};
        for (const std::string& arg : command(port)) argv.push_back(arg);
        peer_process::Process::Io io;
        io.input = peer_process::Process::Input::kFile;
        io.input_file = in;
        io.log = log_;
        process_.start(argv, io);
    }
    ~ClientProcess() {
        // This is for tests that leave early through an ASSERT. After finish() fd_ is -1 and there
        // is nothing left to close. process_ is declared after listener_, so it is destroyed
        // first.
        if (fd_ >= 0) close(fd_);
    }
    // The client's connection (-1 when none came within 20 s).
    int accept_fd() {
        // A client that never started or has already ended fails at once instead of using up the
        // whole wait.
        if (!process_.running()) return -1;
        const int fd = listener_.accept_within(20000);
        if (fd < 0) return -1;
        // This object owns the descriptor, so a second accepted connection replaces and closes the
        // first. Callers only lend the number to an R_SSL and do not close it themselves.
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
        return fd_;
    }
    // Closes our end, waits for the client to end; its output.
    std::string finish() {
        // Closing comes before waiting: a client run with -ign_eof may go on until its connection
        // ends, so the other order could wait for the time limit. It also frees the client when
        // serve() gave up half way.
        if (fd_ >= 0) {
            close(fd_);
            // Forgetting the number keeps the destructor from closing it again, when it might
            // already belong to another file.
            fd_ = -1;
        }
        process_.wait_end(200);
        // The log is read only after the wait, so that it holds what the client printed up to its
        // end.
        return read_file(log_);
    }

private:
    peer_process::Listener listener_;
    peer_process::Process process_;
    int fd_ = -1;
    std::string log_;
};

// Pairs the fixture's server context with one ClientProcess at a time. The usual order in a test
// is to start the client, accept_fd(), serve(), then finish() and a search of the log. The
// connection stays in s after serve(), so a test can still question it.
class ServerInterop : public ServerFixture {
protected:
    // Serves one connection on fd: the handshake, then n bytes read and sent back reversed, then close_notify.
    void serve(int fd, size_t n, const char* own_suites = nullptr) {
        // Tests call serve() in loops, so the connection of the round before is ended here before
        // s is overwritten.
        end();
        s = R_SSL_new(sctx);
        // An ASSERT in this helper returns from serve() only. The test goes on to finish() and its
        // own checks, so a failed handshake is reported together with the client's log.
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(R_SSL_set_fd(s, fd), 1);
        R_SSL_set_accept_state(s);
        if (own_suites != nullptr) {
            // The list is set on this connection and before the handshake, which is when a suite
            // is chosen. The names are our library's own, which can differ from OpenSSL's.
            ASSERT_EQ(ssl_set_cipher_list(s, own_suites), 1);
        }
        ASSERT_EQ(R_SSL_do_handshake(s), 1);
        Bytes got;
        unsigned char buf[16384];
        // Reading goes on until n bytes are in, since one call returns at most 16384 and often
        // less. Everything is read before anything is written, so a client that sends fewer than n
        // bytes fails the check on m.
        while (got.size() < n) {
            int m = R_SSL_read(s, buf, sizeof buf);
            ASSERT_GT(m, 0) << "read at " << got.size();
            got.insert(got.end(), buf, buf + m);
        }
        // Reversing means that the first byte sent back is the last one received. The reply
        // therefore proves that the whole input arrived, and it cannot be confused with a plain
        // copy of it.
        std::reverse(got.begin(), got.end());
        for (size_t off = 0; off < got.size();) {
            // Pieces of 65536 bytes are larger than a TLS record, which carries at most 16384, so
            // the write has to split them. off moves by what was taken, which may be less than
            // what was offered.
            int w = R_SSL_write(s, got.data() + off, static_cast<int>(std::min<size_t>(got.size() - off, 65536)));
            ASSERT_GT(w, 0);
            off += static_cast<size_t>(w);
        }
        R_SSL_shutdown(s);
    }
};

// n bytes of printable lines, and the same reversed.
Bytes lines(size_t n) {
    Bytes b(n);
    // Each line is 63 letters and a newline. Letters step by 7 through the alphabet: i = 0, 1, 2,
    // 3, 4 gives a, h, o, v, c. Letters repeat every 26 bytes and lines every 64, so the whole
    // pattern repeats only after 832 bytes, and a lost or swapped record of another length shows
    // up.
    for (size_t i = 0; i < n; ++i) b[i] = (i % 64 == 63) ? '\n' : static_cast<unsigned char>('a' + (i * 7) % 26);
    return b;
}

bool has(const std::string& log, const Bytes& data) {
    // The data must stand in the log in one unbroken piece. The client's own messages may come
    // before or after it, but not within it.
    return log.find(std::string(data.begin(), data.end())) != std::string::npos;
}

TEST_F(ServerInterop, EveryDefaultSuiteWithAMegabyteEachWay) {
    R_SSL* probe = R_SSL_new(sctx);
    const SSL_SUITE_LIST* list = ssl_get_ciphers(probe);
    ASSERT_NE(list, nullptr);
    // The suite pointers are copied out before the probe is freed, so the loop does not go through
    // a list that was reached by way of a freed connection.
    std::vector<const R_SSL_CIPHER*> suites(list->items, list->items + list->count);
    R_SSL_free(probe);
    // The count is fixed so that a suite added to or dropped from the default list fails here,
    // instead of quietly changing what the loop covers.
    ASSERT_EQ(suites.size(), 16u);
    // 1 << 20 is 1048576 bytes, at least 64 full records of 16384 in each direction, so every
    // suite is used well past its first record.
    const size_t n = 1 << 20;
    Bytes data = lines(n);
    Bytes back(data.rbegin(), data.rend());
    for (const R_SSL_CIPHER* suite : suites) {
        std::string name = openssl_name(suite->id & 0xffff);
        SCOPED_TRACE(name);
        // The client offers this one suite, while the server keeps its full default list. The
        // handshake can therefore end only on the suite under test.
        ClientProcess client({"-tls1_2", "-cipher", name}, data);
        int fd = client.accept_fd();
        ASSERT_GE(fd, 0);
        serve(fd, n);
        std::string log = client.finish();
        // Only the start of the log goes into a failure message, since the log also holds the
        // megabyte of returned data. The same cut is used in the other tests.
        EXPECT_NE(log.find("Cipher is " + name), std::string::npos) << log.substr(0, 4000);
        EXPECT_TRUE(has(log, back));
    }
}

TEST_F(ServerInterop, TheEcdheCurveComesFromTheClientsGroups) {
    // In the second row the client names X25519 first, yet the handshake must end on P-521. In the
    // last row X25519 is all it has, so both ECDHE suites drop out and the DHE suite is taken.
    struct {
        const char* groups;
        const char* cipher;  // what the client offers and what it must end on
        const char* temp_key;
    } const cases[] = {
        {"P-384", "ECDHE-RSA-AES128-GCM-SHA256", "ECDH, secp384r1, 384 bits"},
        {"X25519:P-521", "ECDHE-RSA-AES128-GCM-SHA256", "ECDH, secp521r1, 521 bits"},
        // The context's own P-256 key pair is preferred when the client has its curve at all.
        {"P-384:P-256", "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDH, prime256v1, 256 bits"},
        // No curve in common: a suite that needs none.
        {"X25519", "DHE-RSA-AES128-GCM-SHA256", "DH, 2048 bits"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.groups);
        Bytes data = lines(3000);
        // The client always offers both ECDHE suites, then the expected one. In the first three
        // rows that repeats a suite already listed, which OpenSSL ignores; only in the last row
        // does it add something, the DHE suite to fall back on.
        ClientProcess client({"-tls1_2", "-groups", k.groups, "-cipher",
                              "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:" + std::string(k.cipher)},
                             data);
        int fd = client.accept_fd();
        ASSERT_GE(fd, 0);
        // rfind with position 0 is a test for a prefix. For the ECDSA row the server is narrowed
        // to the one suite, because the client also offers the RSA one and the server could pick
        // that instead.
        if (std::string(k.cipher).rfind("ECDHE-ECDSA", 0) == 0) {
            serve(fd, data.size(), "ECDHE-ECDSA-AES128-GCM-SHA256");
        } else {
            serve(fd, data.size());
        }
        std::string log = client.finish();
        EXPECT_NE(log.find("Cipher is " + std::string(k.cipher)), std::string::npos) << log.substr(0, 4000);
        // The suite name does not tell which curve was used. The client's line about the temporary
        // key does, and for DHE it gives the size of the group.
        EXPECT_NE(log.find("Server Temp Key: " + std::string(k.temp_key)), std::string::npos) << log.substr(0, 4000);
        EXPECT_TRUE(has(log, Bytes(data.rbegin(), data.rend())));
    }
}

TEST_F(ServerInterop, OlderVersionsAtSecurityLevelZero) {
    // off is the option bit that switches the version off in our library. ours and theirs name the
    // same suite in the two libraries: our EDH-DSS-AES256-SHA is OpenSSL's DHE-DSS-AES256-SHA.
    struct {
        const char* flag;
        uint32_t off;
        const char* ours;
        const char* theirs;
    } const cases[] = {{"-tls1", R_SSL_OP_A_NO_TLSv1, "ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES128-SHA"},
                       {"-tls1", R_SSL_OP_A_NO_TLSv1, "EDH-DSS-AES256-SHA", "DHE-DSS-AES256-SHA"},
                       {"-tls1_1", R_SSL_OP_A_NO_TLSv1_1, "ECDHE-ECDSA-AES256-SHA", "ECDHE-ECDSA-AES256-SHA"},
                       {"-tls1_1", R_SSL_OP_A_NO_TLSv1_1, "AES128-SHA", "AES128-SHA"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.flag) + " " + k.ours);
        // The bit is cleared on the context before serve() makes the connection from it. The other
        // version's bit is left alone.
        sctx->options[SSL_OPT_A] &= ~k.off;
        Bytes data = lines(20000);
        // Security level 0 is asked for because at higher levels OpenSSL can refuse these
        // versions, whose handshake signatures rest on SHA-1.
        ClientProcess client({k.flag, "-cipher", std::string(k.theirs) + ":@SECLEVEL=0"}, data);
        int fd = client.accept_fd();
        ASSERT_GE(fd, 0);
        serve(fd, data.size(), k.ours);
        std::string log = client.finish();
        EXPECT_NE(log.find("Cipher is " + std::string(k.theirs)), std::string::npos) << log.substr(0, 4000);
        EXPECT_TRUE(has(log, Bytes(data.rbegin(), data.rend())));
        // Setting the bit again keeps TLS 1.0 from still being enabled when the TLS 1.1 rows run.
        sctx->options[SSL_OPT_A] |= k.off;
    }
}

TEST_F(ServerInterop, AKeptSessionIsResumed) {
    // The file carries the session from the first client process to the second. Both connections
    // come from the same sctx, which is what lets the server recognise the session again.
    std::string sess = keys().dir + "/interop.sess";
    Bytes data = lines(640);
    {
        ClientProcess client({"-tls1_2", "-sess_out", sess}, data);
        int fd = client.accept_fd();
        ASSERT_GE(fd, 0);
        serve(fd, data.size());
        EXPECT_FALSE(ssl_srvr_session_reused(s));
        // finish() waits for the first client to end, so the session file is written before the
        // second client opens it.
        std::string log = client.finish();
        EXPECT_NE(log.find("New, TLSv1.2"), std::string::npos) << log.substr(0, 3000);
    }
    {
        ClientProcess client({"-tls1_2", "-sess_in", sess}, data);
        int fd = client.accept_fd();
        ASSERT_GE(fd, 0);
        serve(fd, data.size());
        // Both ends are asked: the server through its connection and the client through its log. A
        // resumption that only one side believed in would fail.
        EXPECT_TRUE(ssl_srvr_session_reused(s));
        std::string log = client.finish();
        EXPECT_NE(log.find("Reused, TLSv1.2"), std::string::npos) << log.substr(0, 3000);
        EXPECT_TRUE(has(log, Bytes(data.rbegin(), data.rend())));
    }
}

TEST_F(ServerInterop, ClientCertificatesAcceptedOrRefusedByTheCallback) {
    // accept_all gets the address of this counter, so it shows how often the callback ran. It is
    // not reset between key kinds, and each round compares it with its value just before.
    int verified = 0;
    R_SSL_CTX_set_verify_callback(sctx, accept_all, &verified);
    R_SSL_CTX_set_verify_mode(sctx, R_SSL_VERIFY_PEER | R_SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    for (const char* own : {"rsa2048", "p256", "dsa2048"}) {
        SCOPED_TRACE(own);
        Bytes data = lines(1000);
        ClientProcess client(
            {"-tls1_2", "-cert", keys().cert(own), "-key", keys().key(own), "-cipher", "DEFAULT:@SECLEVEL=0"}, data);
        int fd = client.accept_fd();
        ASSERT_GE(fd, 0);
        int before = verified;
        serve(fd, data.size());
        EXPECT_EQ(verified, before + 1);
        R_CERT** chain = nullptr;
        int count = 0;
        // The chain is only looked at, not freed here. It must be read while s still holds this
        // connection, that is before the next serve() ends it.
        ASSERT_EQ(ssl_srvr_peer_chain(s, &chain, &count), 1);
        ASSERT_EQ(count, 1);
        unsigned char* der = nullptr;
        unsigned int len = 0;
        // R_CERT_to_binary reports success as 0, unlike the R_SSL calls around it, which return 1.
        // The encoding is compared byte for byte with the client's certificate file, so a chain
        // with some other certificate would not pass.
        ASSERT_EQ(R_CERT_to_binary(chain[0], &der, &len), 0);
        EXPECT_TRUE(Bytes(der, der + len) == cert_der(keys().cert(own)));
        R_MEM* mem = nullptr;
        // The encoding is released through the memory context that the certificate itself reports,
        // so this has to come before the certificate goes away.
        R_CERT_get_info(chain[0], R_CERT_INFO_MEM, &mem);
        R_MEM_free(mem, der);
        std::string log = client.finish();
        EXPECT_TRUE(has(log, Bytes(data.rbegin(), data.rend())));
    }
    // Refused by the callback: the client hears the alert.
    R_SSL_CTX_set_verify_callback(
        sctx,
        [](R_SSL*, R_CERT**, int, void*, int* result) {
            *result = 10;
            // Returning 0 turns the chain down. The lambda captures nothing, so that it can be
            // passed as a plain function pointer, and the counter argument is null because it is
            // not used.
            return 0;
        },
        nullptr);
    ClientProcess client({"-tls1_2", "-cert", keys().cert("rsa2048"), "-key", keys().key("rsa2048")}, lines(64));
    int fd = client.accept_fd();
    ASSERT_GE(fd, 0);
    end();
    // These steps are spelled out because serve() asserts that the handshake succeeds, and here it
    // must not.
    s = R_SSL_new(sctx);
    ASSERT_EQ(R_SSL_set_fd(s, fd), 1);
    R_SSL_set_accept_state(s);
    EXPECT_NE(R_SSL_do_handshake(s), 1);
    std::string log = client.finish();
    EXPECT_NE(log.find("alert handshake failure"), std::string::npos) << log.substr(0, 3000);
}

TEST_F(ServerInterop, CurlFetchesAMegabyteUnderEachKeyKind) {
    // Between them the rows use the RSA, ECDSA and DSA keys, and RSA a second time with DHE. The
    // two names in a row are the same suite as our library and as OpenSSL write it.
    struct {
        const char* ours;
        const char* theirs;
    } const cases[] = {{"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
                       {"ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
                       {"EDH-DSS-AES128-SHA256", "DHE-DSS-AES128-SHA256"},
                       {"EDH-RSA-AES256-GCM-SHA384", "DHE-RSA-AES256-GCM-SHA384"}};
    const size_t n = 1 << 20;
    Bytes body = lines(n);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.ours);
        std::string out = keys().dir + "/curl.out";
        // The file name is the same for each row. Without the removal, a failed fetch could pass
        // on the body left by the row before.
        std::remove(out.c_str());
        ClientProcess client(
            [&](int port) {
                // -k accepts the self-made certificate, and the two version options hold curl to
                // exactly TLS 1.2. Capturing by reference is fine here, as the constructor calls
                // the command before it returns.
                return std::vector<std::string>{"curl",
                                                "-sS",
                                                "-k",
                                                "--tlsv1.2",
                                                "--tls-max",
                                                "1.2",
                                                "--ciphers",
                                                k.theirs,
                                                "-o",
                                                out,
                                                "https://127.0.0.1:" + std::to_string(port) + "/file"};
            },
            Bytes());
        int fd = client.accept_fd();
        ASSERT_GE(fd, 0);
        end();
        s = R_SSL_new(sctx);
        ASSERT_EQ(R_SSL_set_fd(s, fd), 1);
        R_SSL_set_accept_state(s);
        ASSERT_EQ(ssl_set_cipher_list(s, k.ours), 1);
        ASSERT_EQ(R_SSL_do_handshake(s), 1);
        std::string request;
        char buf[4096];
        // The request head may arrive in several reads. The empty line ends it, and a GET has no
        // body to wait for.
        while (request.find("\r\n\r\n") == std::string::npos) {
            int m = R_SSL_read(s, buf, sizeof buf);
            ASSERT_GT(m, 0);
            request.append(buf, static_cast<size_t>(m));
        }
        EXPECT_EQ(request.rfind("GET /file HTTP/1.1\r\n", 0), 0u) << request;
        // Content-Length lets curl tell a complete body from one that was cut off, which it
        // reports as an error.
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(R_SSL_write(s, head.data(), static_cast<int>(head.size())), static_cast<int>(head.size()));
        for (size_t off = 0; off < n;) {
            int w = R_SSL_write(s, body.data() + off, static_cast<int>(std::min<size_t>(n - off, 65536)));
            ASSERT_GT(w, 0);
            off += static_cast<size_t>(w);
        }
        R_SSL_shutdown(s);
        std::string log = client.finish();
        // The output file is read only after finish() has waited for curl to end; before that it
        // could be incomplete.
        std::string got = read_file(out);
        EXPECT_EQ(got.size(), n) << log;
        // The contents are compared inside EXPECT_TRUE so that a mismatch does not print two
        // megabytes. The size check above gives curl's log, where -sS puts its error message.
        EXPECT_TRUE(got == std::string(body.begin(), body.end()));
    }
}

// A status_request entry of the application's own: its callback sees the client's request.
int own_status_cb(TLS_EXT* ext, R_SSL*, void* arg) {
    // arg is the pointer stored beside the callback in TLS_EXT_CB_INFO, here the test's call
    // counter.
    ++*static_cast<int*>(arg);
    int done = TLS_EXT_MODE_DONE;
    // Marking the entry as done is all this callback does. It never touches the response, which
    // the test sets on the connection.
    return TLS_EXT_SET_INFO(ext, TLS_EXT_INFO_MODE, &done);
}

// The response set is stapled for a client that asks, whether the library's entry negotiates status_request or
// one the application put on the context's extension list (which its connections copy).
TEST_F(ServerInterop, TheClientAskingForStatusGetsTheConfiguredResponse) {
    // The smallest OCSPResponse: status tryLater, no body.
    const Bytes response = {0x30, 0x03, 0x0a, 0x01, 0x03};
    int own_calls = 0;
    // Rounds 0 and 1 use the library's own entry, rounds 2 and 3 the application's. Even rounds
    // ask for the status and odd ones do not, so the four rounds cover each combination once.
    for (int round = 0; round < 4; ++round) {
        const bool ask = round % 2 == 0;
        const bool own = round >= 2;
        SCOPED_TRACE(testing::Message() << ask << own);
        // The entry is added once and stays on the context for round 3 as well. It has to be there
        // before R_SSL_new, because a connection takes its copy of the list from the context.
        if (round == 2) {
            TLS_EXT* e = nullptr;
            ASSERT_EQ(TLS_EXT_NEW(TLS_EXT_TYPE_STATUS_REQUEST, nullptr, nullptr, &e), 0);
            TLS_EXT_CB_INFO cb = {own_status_cb, &own_calls, nullptr};
            ASSERT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_CB, &cb), 0);
            ASSERT_EQ(R_SSL_CTX_set_info(sctx, R_SSL_CTX_INFO_ADD_EXT, e), 0);
        }
        Bytes data = lines(640);
        std::vector<std::string> args = {"-tls1_2"};
        if (ask) args.push_back("-status");
        ClientProcess client(args, data);
        int fd = client.accept_fd();
        ASSERT_GE(fd, 0);
        end();
        s = R_SSL_new(sctx);
        ASSERT_EQ(R_SSL_set_fd(s, fd), 1);
        R_SSL_set_accept_state(s);
        // The response is given to the connection in every round, also when the client will not
        // ask, so that the odd rounds show it is not sent unasked.
        ASSERT_EQ(ssl_srvr_set_status_response(s, response.data(), response.size()), 0);
        ASSERT_EQ(R_SSL_do_handshake(s), 1);
        Bytes got;
        unsigned char buf[4096];
        while (got.size() < data.size()) {
            int m = R_SSL_read(s, buf, sizeof buf);
            ASSERT_GT(m, 0);
            got.insert(got.end(), buf, buf + m);
        }
        R_SSL_shutdown(s);
        std::string log = client.finish();
        if (ask) {
            EXPECT_NE(log.find("OCSP Response Status: trylater (0x3)"), std::string::npos) << log.substr(0, 3000);
        } else {
            // The returned log can be searched for the bare word, since the test data is made of
            // lower-case letters and newlines and nothing is sent back to the client here.
            EXPECT_EQ(log.find("OCSP"), std::string::npos) << log.substr(0, 3000);
        }
    }
    // Only round 2 has both the application's entry and a client that asks. In round 3 the entry
    // is present, but its callback must not run.
    EXPECT_EQ(own_calls, 1);
}

// The server asks the openssl tool's client for a new handshake after reading its data: the client answers the
// HelloRequest, the new handshake completes, and the data goes back under it. With a client certificate and verify
// mode "once" the new handshake does not ask for the certificate again; without "once" it does.
TEST_F(ServerInterop, OurHelloRequestIsAnsweredByTheClient) {
    // checks counts the callback's calls over both handshakes of a connection: none without a
    // request, one when the first check is enough, two when the new handshake asks again.
    struct Case {
        bool cert;
        int mode;
        int checks;
    } const cases[] = {
        {false, R_SSL_VERIFY_NONE, 0},
        {true, R_SSL_VERIFY_PEER | R_SSL_VERIFY_FAIL_IF_NO_PEER_CERT | R_SSL_VERIFY_CLIENT_ONCE, 1},
        {true, R_SSL_VERIFY_PEER | R_SSL_VERIFY_FAIL_IF_NO_PEER_CERT, 2},
    };
    int verified = 0;
    R_SSL_CTX_set_verify_callback(sctx, accept_all, &verified);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        R_SSL_CTX_set_verify_mode(sctx, k.mode);
        // The callback keeps the same counter address for all cases, so the count starts again
        // from zero for each.
        verified = 0;
        Bytes data = lines(640);
        // -state makes the client print its handshake steps, which are counted at the end of the
        // round.
        std::vector<std::string> args = {"-tls1_2", "-state"};
        if (k.cert) {
            for (const std::string& a :
                 {std::string("-cert"), keys().cert("rsa2048"), std::string("-key"), keys().key("rsa2048")})
                args.push_back(a);
        }
        ClientProcess client(args, data);
        int fd = client.accept_fd();
        ASSERT_GE(fd, 0);
        end();
        s = R_SSL_new(sctx);
        ASSERT_EQ(R_SSL_set_fd(s, fd), 1);
        R_SSL_set_accept_state(s);
        ASSERT_EQ(R_SSL_do_handshake(s), 1);
        // This takes a reference of its own. While it is held the first session cannot be freed,
        // so its address cannot be reused for the new one, and comparing the two pointers below
        // means something.
        R_SSL_SESSION* first = ssl_get1_session(s);
        Bytes got;
        unsigned char buf[4096];
        while (got.size() < data.size()) {
            int m = R_SSL_read(s, buf, sizeof buf);
            ASSERT_GT(m, 0);
            got.insert(got.end(), buf, buf + m);
        }
        EXPECT_EQ(got, data);
        // The counter belongs to the context and goes on growing from case to case, so its value
        // after the first handshake is noted as the base.
        long good = ssl_ctx_sess_stat(sctx, SSL_SESS_CTRL_FIRST + 1 + SSL_SESS_STAT_ACCEPT_GOOD);
        // The first call asks for the new handshake and the second starts it, which it can only do
        // after the first. All client data has been read by now, so none is left to mix with the
        // handshake messages.
        ASSERT_TRUE(s->method->ssl_renegotiate(s) && s->method->ssl_renegotiate_check(s));
        ASSERT_EQ(R_SSL_do_handshake(s), 1);
        // The client's ClientHello arrives as the next record: the read runs the new handshake and returns.
        for (int i = 0; i < 4 && ssl_ctx_sess_stat(sctx, SSL_SESS_CTRL_FIRST + 1 + SSL_SESS_STAT_ACCEPT_GOOD) == good;
             ++i) {
            // A result of 0 or less is expected, as the client has no more data to send. The loop
            // ends as soon as the counter moves, and four reads are its limit so that a client
            // that does not answer cannot hold it for ever.
            EXPECT_LE(R_SSL_read(s, buf, sizeof buf), 0);
        }
        // Exactly one more completed handshake is wanted, so a second renegotiation would fail
        // here just as a missing one would.
        EXPECT_EQ(ssl_ctx_sess_stat(sctx, SSL_SESS_CTRL_FIRST + 1 + SSL_SESS_STAT_ACCEPT_GOOD), good + 1);
        EXPECT_NE(s->session, first);
        // Gives back the reference taken after the first handshake, once the comparison no longer
        // needs it.
        ssl_session_free(first);
        EXPECT_EQ(verified, k.checks);
        Bytes back(data.rbegin(), data.rend());
        ASSERT_EQ(R_SSL_write(s, back.data(), static_cast<int>(back.size())), static_cast<int>(back.size()));
        R_SSL_shutdown(s);
        std::string log = client.finish();
        EXPECT_TRUE(has(log, back)) << log.substr(0, 3000);
        // The client's state trace shows a second ServerHello read.
        size_t hellos = 0;
        // Each search starts one character past the last match, so every occurrence is counted
        // once. The first handshake gives one and the new handshake the second.
        for (size_t at = log.find("read server hello"); at != std::string::npos;
             at = log.find("read server hello", at + 1))
            ++hellos;
        EXPECT_EQ(hellos, 2u) << log.substr(0, 3000);
    }
}

// The openssl tool's client lists the CA names our CertificateRequest carries.
TEST_F(ServerInterop, TheClientSeesTheCaNamesOfTheRequest) {
    // The certificate is requested but not demanded, so a client that has none still completes the
    // handshake and serve() succeeds.
    R_SSL_CTX_set_verify_mode(sctx, R_SSL_VERIFY_PEER);
    Own ca(lib, sctx, "dsa2048");
    ASSERT_NE(ca.cert, nullptr);
    FILE* f = std::fopen(keys().cert("dsa2048").c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(x, nullptr);
    // The expected name is read with OpenSSL from the same certificate file instead of being
    // written into the test, so the two cannot drift apart.
    char cn[256] = {0};
    ASSERT_GT(X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn), 0);
    X509_free(x);
    // The round without names has to come first, because the name added in the second round stays
    // on the context.
    for (bool named : {false, true}) {
        SCOPED_TRACE(named);
        if (named) {
            ASSERT_EQ(ssl_ctx_add_client_ca(sctx, ca.cert), 0);
        }
        Bytes data = lines(64);
        ClientProcess client({"-tls1_2"}, data);
        int fd = client.accept_fd();
        ASSERT_GE(fd, 0);
        serve(fd, data.size());
        std::string log = client.finish();
        if (named) {
            size_t at = log.find("Acceptable client certificate CA names");
            ASSERT_NE(at, std::string::npos) << log.substr(0, 3000);
            // The search starts at the heading. The same text could also stand earlier in the log,
            // where the client prints the names in the server's certificate.
            EXPECT_NE(log.find(std::string("CN = ") + cn, at), std::string::npos) << log.substr(0, 3000);
        } else {
            EXPECT_NE(log.find("No client certificate CA names sent"), std::string::npos) << log.substr(0, 3000);
        }
    }
}

// RSA and ECDSA certificates with keyUsage digitalSignature (and keyEncipherment for RSA): "rsa2048ku", beside the
// folder's "rsa2048", which has none.
bool make_rsa_ku_cert() {
    // The static runs the commands once per process and keeps their result for later calls. The
    // certificate is made over the existing key, and the copied key file gives the pair a common
    // name.
    static const bool ok = [] {
        const std::string d = keys().dir;
        return run("cp " + d + "/rsa2048.key " + d + "/rsa2048ku.key") == 0 &&
               run("openssl req -x509 -new -key " + d +
                   "/rsa2048.key -subj /CN=tls-server-test -days 2 -sha256 "
                   "-addext keyUsage=digitalSignature,keyEncipherment -out " +
                   d + "/rsa2048ku.crt 2>/dev/null") == 0;
    }();
    return ok;
}

// Serves one HTTP request on fd over the handshake: a short reply, then close_notify. The suite chosen, or "".
std::string serve_http(R_SSL_CTX* ctx, R_SSL** sp, int fd) {
    R_SSL_free(*sp);
    // The new connection is stored in *sp before anything can fail, so the caller owns it on each
    // return path and can free it later.
    R_SSL* s = *sp = R_SSL_new(ctx);
    if (s == nullptr || R_SSL_set_fd(s, fd) != 1) return "";
    R_SSL_set_accept_state(s);
    if (R_SSL_do_handshake(s) != 1) return "";
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        int m = R_SSL_read(s, buf, sizeof buf);
        // A read that fails ends the wait but not the function: the reply is still tried, and the
        // suite of the completed handshake is still returned.
        if (m <= 0) break;
        request.append(buf, static_cast<size_t>(m));
    }
    static const char kReply[] = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nserved";
    // The 1 taken off is the string's closing zero byte. Content-Length in the reply is 6, the
    // length of "served".
    R_SSL_write(s, kReply, static_cast<int>(sizeof kReply - 1));
    R_SSL_shutdown(s);
    return ssl_rec_get(s)->suite != nullptr ? ssl_rec_get(s)->suite->name : "";
}

// A certificate without keyUsage restricts nothing: with or without it, RSA and ECDSA certificates serve every
// default suite of their kind, and the key exchange is signed with every pair of the signature table the client
// names alone.
TEST_F(ServerInterop, CertificatesWithAndWithoutKeyUsageServeEverySuiteAndSignaturePair) {
    ASSERT_TRUE(make_rsa_ku_cert());
    R_SSL* probe = R_SSL_new(sctx);
    const SSL_SUITE_LIST* list = ssl_get_ciphers(probe);
    ASSERT_NE(list, nullptr);
    // The suites are taken from the fixture's first context, before the loop replaces it. Both
    // certificate sets are thus held to the same list.
    std::vector<const R_SSL_CIPHER*> suites(list->items, list->items + list->count);
    R_SSL_free(probe);
    const struct {
        const char* rsa;
        const char* ecdsa;
    } sets[] = {{"rsa2048", "p256"}, {"rsa2048ku", "p256ku"}};
    const struct {
        const char* sig;
        const char* suite;
        const char* type;  // as the openssl tool reports the peer's signature
    } kinds[] = {{"RSA", "ECDHE-RSA-AES128-GCM-SHA256", "RSA"},
                 {"ECDSA", "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDSA"},
                 {"DSA", "DHE-DSS-AES128-GCM-SHA256", "DSA"}};
    for (const auto& set : sets) {
        SCOPED_TRACE(set.ecdsa);
        R_SSL_CTX_free(sctx);
        // The context is made anew for each set so that no certificate of the other set stays on
        // it. The DSA certificate belongs to both, as the default list also has DSS suites.
        sctx = server_ctx(R_SSL_TLS12_server_method(), {set.rsa, set.ecdsa, "dsa2048"});
        ASSERT_NE(sctx, nullptr);
        for (const R_SSL_CIPHER* suite : suites) {
            std::string name = openssl_name(suite->id & 0xffff);
            SCOPED_TRACE(name);
            Bytes data = lines(4000);
            ClientProcess client({"-tls1_2", "-cipher", name}, data);
            int fd = client.accept_fd();
            ASSERT_GE(fd, 0);
            serve(fd, data.size());
            std::string log = client.finish();
            EXPECT_NE(log.find("Cipher is " + name), std::string::npos) << log.substr(0, 3000);
            EXPECT_TRUE(has(log, Bytes(data.rbegin(), data.rend())));
        }
        for (const auto& kind : kinds) {
            for (const char* hash : {"SHA1", "SHA224", "SHA256", "SHA384", "SHA512"}) {
                std::string pair = std::string(kind.sig) + "+" + hash;
                SCOPED_TRACE(pair);
                Bytes data = lines(300);
                // With a single pair in -sigalgs the server has no other choice for signing its
                // key exchange. Level 0 lets the client name weak hashes such as SHA1. Three key
                // kinds with five hashes make 15 connections for each certificate set.
                ClientProcess client({"-tls1_2", "-sigalgs", pair, "-cipher", std::string(kind.suite) + ":@SECLEVEL=0"},
                                     data);
                int fd = client.accept_fd();
                ASSERT_GE(fd, 0);
                serve(fd, data.size());
                std::string log = client.finish();
                EXPECT_NE(log.find(std::string("Peer signing digest: ") + hash), std::string::npos)
                    << log.substr(0, 3000);
                EXPECT_NE(log.find(std::string("Peer signature type: ") + kind.type), std::string::npos);
                EXPECT_TRUE(has(log, Bytes(data.rbegin(), data.rend())));
            }
        }
    }
}

// GnuTLS, curl and Python take an ECDSA certificate without keyUsage; GnuTLS limited to (SHA-512, ECDSA) gets it.
TEST_F(ServerInterop, OtherPeersTakeAnEcdsaCertificateWithoutKeyUsage) {
    R_SSL_CTX_free(sctx);
    sctx = server_ctx(R_SSL_TLS12_server_method(), {"rsa2048", "p256"});
    ASSERT_NE(sctx, nullptr);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    const std::string py = keys().dir + "/peer.py";
    // As with the input files, the temporary stream closes the script at the end of the statement.
    // The script takes the port and the suite as arguments, reads until the server closes, then
    // prints the suite followed by the reply.
    std::ofstream(py) << "import socket, ssl, sys\n"
                         "c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
                         "c.check_hostname = False\n"
                         "c.verify_mode = ssl.CERT_NONE\n"
                         "c.maximum_version = ssl.TLSVersion.TLSv1_2\n"
                         "c.set_ciphers(sys.argv[2])\n"
                         "with c.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1])))) as s:\n"
                         "    s.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n')\n"
                         "    got = b''\n"
                         "    while True:\n"
                         "        d = s.recv(4096)\n"
                         "        if not d: break\n"
                         "        got += d\n"
                         "    print(s.cipher()[0], got.decode())\n";
    const struct {
        const char* peer;
        const char* suite;  // ours
        std::function<std::vector<std::string>(int)> command;
        const char* shows;  // in the peer's output
    } cases[] = {
        {"gnutls-cli", "ECDHE-ECDSA-AES256-GCM-SHA384",
         [](int port) {
             // The priority string removes all versions, key exchanges, ciphers and signatures and
             // adds back one of each. The server must therefore sign with SHA-512 although its key
             // is on P-256, and gnutls-cli names that signature in its output.
             return std::vector<std::string>{
                 "gnutls-cli", "--insecure", "--port=" + std::to_string(port),
                 "--priority=NORMAL:-VERS-ALL:+VERS-TLS1.2:-KX-ALL:+ECDHE-ECDSA:-CIPHER-ALL:+AES-256-GCM:"
                 "-SIGN-ALL:+SIGN-ECDSA-SHA512",
                 "127.0.0.1"};
         },
         "(ECDSA-SHA512)"},
        {"curl", "ECDHE-ECDSA-AES128-GCM-SHA256",
         [](int port) {
             return std::vector<std::string>{"curl",
                                             "-sS",
                                             "-k",
                                             "--tlsv1.2",
                                             "--tls-max",
                                             "1.2",
                                             "--ciphers",
                                             "ECDHE-ECDSA-AES128-GCM-SHA256",
                                             "https://127.0.0.1:" + std::to_string(port) + "/"};
         },
         "served"},
        {"python3", "ECDHE-ECDSA-AES256-GCM-SHA384",
         [py](int port) {
             // The script's path is captured by value, so the stored function carries its own
             // copy.
             return std::vector<std::string>{"/usr/bin/python3", py, std::to_string(port),
                                             "ECDHE-ECDSA-AES256-GCM-SHA384"};
         },
         "ECDHE-ECDSA-AES256-GCM-SHA384 HTTP/1.0 200 OK"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.peer);
        // Each peer gets the request as its input file, but curl and the Python script build their
        // own, so it matters for gnutls-cli, which sends what it reads.
        ClientProcess client(k.command, Bytes(request.begin(), request.end()));
        int fd = client.accept_fd();
        ASSERT_GE(fd, 0);
        // The suite is compared by content, as the function returns a std::string. A failed
        // handshake gives an empty one, which matches no row.
        EXPECT_EQ(serve_http(sctx, &s, fd), k.suite);
        std::string log = client.finish();
        EXPECT_NE(log.find(k.shows), std::string::npos) << log.substr(0, 3000);
    }
}

}  // namespace
}  // namespace tls_server_test
