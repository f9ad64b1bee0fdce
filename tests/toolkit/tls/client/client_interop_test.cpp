// Our client against the openssl tool's server over loopback: every suite of
// the default list, the server key kinds and groups, forced signature
// algorithms, small server fragments, a megabyte each way, the verify
// callback's view and its rejection as the server sees it.

// The library's internal header first: OpenSSL's headers then define their own SSLerr without a warning.
#include "source/tlsk/ssl/ssl_rec.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "r_cert.h"
#include "r_lib_ctx.h"
#include "r_mem.h"
#include "r_pkey.h"
#include "r_res.h"
#include "r_ssl.h"
#include "r_ssl_err.h"
#include "r_state.h"
#include "server_process.h"
#include "source/tlsk/ssl/ssl_clnt.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext.h"
#include "toolkit/tls/tls_test_util.h"

namespace tls_client_test {
namespace {

using Bytes = std::vector<unsigned char>;

// What the verify callback saw.
struct Seen {
    // Goes up once per callback, so a test can tell a full handshake (1) from one followed by a
    // renegotiation (2).
    int calls = 0;
    int count = 0;
    // Replaced on each call that can encode the first certificate; when encoding fails it keeps
    // its earlier value.
    Bytes leaf;
    // Handed back as the callback's return value. Zero rejects the chain, and only then is a
    // result code written.
    int answer = 1;
};

// Runs inside R_SSL_do_handshake, or inside R_SSL_read during a renegotiation. It reports to the
// test only through arg, so the Seen object must live as long as the context can still run
// handshakes.
int verify_cb(R_SSL*, R_CERT** certs, int count, void* arg, int* result) {
    auto* seen = static_cast<Seen*>(arg);
    ++seen->calls;
    seen->count = count;
    unsigned char* der = nullptr;
    unsigned int len = 0;
    // The server's own certificate comes first in the chain. It is encoded again by our library,
    // so comparing it with cert_der also checks that the encoding matches OpenSSL's byte for byte.
    if (count > 0 && R_CERT_to_binary(certs[0], &der, &len) == 0 && der != nullptr) {
        seen->leaf.assign(der, der + len);
        R_MEM* mem = nullptr;
        // The encoding is released through the memory object the certificate itself reports, so
        // that must be fetched from the certificate before the free.
        R_CERT_get_info(certs[0], R_CERT_INFO_MEM, &mem);
        R_MEM_free(mem, der);
    }
    if (!seen->answer) *result = 10;
    return seen->answer;
}

// The DER of a PEM certificate file, read with OpenSSL.
Bytes cert_der(const std::string& path) {
    // An unreadable file or a parse failure gives back an empty vector instead of an error.
    Bytes out;
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return out;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (x == nullptr) return out;
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is released with
    // OPENSSL_free. On failure der stays null, which OPENSSL_free accepts.
    int n = i2d_X509(x, &der);
    if (n > 0) out.assign(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

// OpenSSL's name of a suite (by its two wire bytes).
std::string openssl_name(uint32_t id) {
    // Both objects are made on the first call and kept for the rest of the process.
    // SSL_CIPHER_find needs a connection because the lookup goes through its method.
    static SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    static SSL* ssl = SSL_new(ctx);
    // The high byte goes first, as on the wire: 0xC02F becomes {0xC0, 0x2F}, which OpenSSL names
    // ECDHE-RSA-AES128-GCM-SHA256.
    const unsigned char b[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
    const SSL_CIPHER* c = SSL_CIPHER_find(ssl, b);
    // A suite OpenSSL doesn't know gives an empty string; the default-suite test asserts against
    // that before it starts a server.
    return c != nullptr ? SSL_CIPHER_get_name(c) : "";
}

// Handshake starts and HelloRequests the information callback saw.
struct InfoSeen {
    int starts = 0;
    int hello_requests = 0;
};
// Global because the information callback has no user argument to carry it. A test must reset it
// before each connection whose events it counts.
InfoSeen g_info_seen;
void count_info(const R_SSL* s, int where, int) {
    if (where == R_SSL_CB_HANDSHAKE_START) ++g_info_seen.starts;
    // Loop events are counted only while the connection is in state 0x1101, so other steps of the
    // handshake don't add to the number.
    if (where == R_SSL_CB_CONNECT_LOOP && R_SSL_get_state(s) == 0x1101) ++g_info_seen.hello_requests;
}

class ClientInterop : public tls_test::LibFixture {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes the test framework skip the test body, so no test starts
        // a server without key files.
        ASSERT_TRUE(keys().ok) << "the openssl tool could not make the server keys";
        LibFixture::SetUp();
    }

    // A client context of method that calls verify_cb with seen.
    R_SSL_CTX* client_ctx(const R_SSL_METHOD* method, Seen* seen) {
        // The caller frees the context and must check for null. The address of seen is stored as
        // the callback's argument, so a test that reuses the context resets the object in place
        // instead of making a new one.
        R_SSL_CTX* ctx = R_SSL_CTX_new(lib, method);
        if (ctx != nullptr) R_SSL_CTX_set_verify_callback(ctx, verify_cb, seen);
        return ctx;
    }

    // Handshake over fd, then n bytes each way through the server's reversing echo (lines of 1023 bytes).
    void handshake_and_echo(R_SSL_CTX* ctx, int fd, size_t n, const std::string& suite_expected) {
        // An ASSERT or FAIL in here returns from this helper only, not from the test. Each caller
        // therefore has to look at HasFatalFailure() afterwards and stop by itself.
        R_SSL* s = R_SSL_new(ctx);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(R_SSL_set_fd(s, fd), 1);
        R_SSL_set_connect_state(s);
        int ret = R_SSL_do_handshake(s);
        if (ret != 1) {
            char buf[256] = "";
            // With 1 as its first argument the call also takes the entry off the error queue, as
            // the loops that drain the queue with it rely on.
            uint32_t e = R_SSL_ERR_peek(1, nullptr, nullptr, nullptr, nullptr);
            std::snprintf(buf, sizeof buf, "%08x", e);
            R_SSL_free(s);
            FAIL() << "handshake failed, error " << buf;
        }
        // An empty name leaves the choice of suite to the two sides and skips this check.
        if (!suite_expected.empty()) {
            SSL_REC* r = ssl_rec_get(s);
            ASSERT_NE(r, nullptr);
            ASSERT_NE(r->suite, nullptr);
            // Only the low 16 bits of the internal id are the wire value, so the rest is masked
            // off before the lookup.
            EXPECT_EQ(openssl_name(r->suite->id & 0xffff), suite_expected);
        }
        const size_t line = 1024;
        Bytes out;
        // Only whole lines are added, so n is rounded up to a multiple of 1024: 4096 gives 4
        // lines, and 1 << 20 gives 1024.
        for (size_t i = 0; out.size() < n; ++i) {
            for (size_t j = 0; j + 1 < line; ++j) out.push_back(static_cast<unsigned char>('a' + (i * 7 + j) % 26));
            out.push_back('\n');
        }
        Bytes want;
        for (size_t off = 0; off < out.size(); off += line) {
            // The range stops one byte short of the line's end to leave out the newline. The
            // server reverses the text alone and keeps the newline last, so "abc\n" comes back as
            // "cba\n".
            Bytes l(out.begin() + static_cast<long>(off), out.begin() + static_cast<long>(off + line - 1));
            std::reverse(l.begin(), l.end());
            want.insert(want.end(), l.begin(), l.end());
            want.push_back('\n');
        }
        Bytes got(want.size());
        size_t sent = 0, have = 0;
        // Interleave writes and reads so neither side's socket buffer fills up.
        while (have < want.size()) {
            if (sent < out.size()) {
                // At most 16 * 1024 = 16384 bytes go out at a time, the largest plaintext of one
                // TLS record. That is also a whole number of lines, which matters: the server
                // answers complete lines only, and the loop below waits until as many bytes have
                // come back as were sent.
                int w =
                    R_SSL_write(s, out.data() + sent, static_cast<int>(std::min<size_t>(16 * line, out.size() - sent)));
                ASSERT_GT(w, 0) << "write at " << sent;
                sent += static_cast<size_t>(w);
            }
            while (have < sent && have < want.size()) {
                // A read may return less than asked for, for example one record, so the inner loop
                // collects pieces until the echo has caught up with sent.
                int m = R_SSL_read(s, got.data() + have, static_cast<int>(want.size() - have));
                ASSERT_GT(m, 0) << "read at " << have;
                have += static_cast<size_t>(m);
            }
        }
        EXPECT_TRUE(got == want);
        R_SSL_free(s);
    }
};

// Picks the key file whose type matches the suite's authentication. Whatever is neither DSS nor
// ECDSA gets the RSA key.
const char* key_for(const R_SSL_CIPHER* c) {
    switch (c->auth) {
    case SSL_AUTH_DSS: return "dsa2048";
    case SSL_AUTH_ECDSA: return "p256";
    default: return "rsa2048";
    }
}

TEST_F(ClientInterop, EveryDefaultSuiteMovesAMegabyteEachWay) {
    Seen seen;
    R_SSL_CTX* ctx = client_ctx(R_SSL_TLS12_client_method(), &seen);
    ASSERT_NE(ctx, nullptr);
    // This connection is never handshaken; it exists only to ask which suites a new connection of
    // this context has.
    R_SSL* probe = R_SSL_new(ctx);
    const SSL_SUITE_LIST* list = ssl_get_ciphers(probe);
    ASSERT_NE(list, nullptr);
    // Pins the length of the default list, so adding or removing a suite fails here and the test
    // has to be looked at again.
    ASSERT_EQ(list->count, 16);
    // The pointers are copied out because the list was obtained through probe, which is freed
    // before the loop uses them.
    std::vector<const R_SSL_CIPHER*> suites(list->items, list->items + list->count);
    R_SSL_free(probe);
    for (const R_SSL_CIPHER* c : suites) {
        std::string name = openssl_name(c->id & 0xffff);
        SCOPED_TRACE(name);
        ASSERT_FALSE(name.empty());
        const char* k = key_for(c);
        // The suite's OpenSSL name is the only one the server is given, so the handshake can't
        // settle on another. The @SECLEVEL=1 suffix sets the security level for this server
        // whatever the tool's default is.
        Server srv(keys().cert(k), keys().key(k), {"-tls1_2", "-cipher", name + ":@SECLEVEL=1", "-rev"});
        int fd = srv.connect_fd();
        ASSERT_GE(fd, 0);
        // Assigned in place because the context still holds the address of seen; the counts below
        // are then for this suite alone.
        seen = Seen();
        handshake_and_echo(ctx, fd, 1 << 20, name);
        // The server is finished before the failure check so that its log can go into the failure
        // message.
        std::string log = srv.finish();
        if (HasFatalFailure()) {
            R_SSL_CTX_free(ctx);
            FAIL() << log;
        }
        // The context is shared by all suites, and a resumed TLS 1.2 session would bring no
        // certificate. Exactly one call thus shows that each connection made a full handshake.
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.count, 1);
        EXPECT_TRUE(seen.leaf == cert_der(keys().cert(k)));
    }
    R_SSL_CTX_free(ctx);
}

struct KeyCase {
    const char* key;
    // Added after the common arguments. The last entry also goes into the trace text, which tells
    // apart cases with the same key and suite.
    std::vector<std::string> args;
    // The plain OpenSSL name, without any @SECLEVEL suffix, because it is compared with the name
    // of the negotiated suite.
    const char* suite;
};

TEST_F(ClientInterop, ServerKeysGroupsSignatureAlgorithmsAndFragments) {
    // The first three rows vary the ECDHE group. The next six force one signature algorithm each;
    // the SHA-1 row needs level 0, since OpenSSL 3 refuses such signatures at higher levels. The
    // last two change how the server cuts its records: with fragments of at most 512 bytes, the
    // 262144 echoed bytes arrive in at least 512 records.
    const KeyCase cases[] = {
        {"rsa2048", {"-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-groups", "P-256"}, "ECDHE-RSA-AES128-GCM-SHA256"},
        {"rsa3072", {"-cipher", "ECDHE-RSA-AES256-GCM-SHA384", "-groups", "P-384"}, "ECDHE-RSA-AES256-GCM-SHA384"},
        {"rsa4096", {"-cipher", "ECDHE-RSA-AES128-SHA256", "-groups", "P-521"}, "ECDHE-RSA-AES128-SHA256"},
        {"p256",
         {"-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256", "-sigalgs", "ECDSA+SHA256"},
         "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"p384",
         {"-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384", "-sigalgs", "ECDSA+SHA384"},
         "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"p521", {"-cipher", "ECDHE-ECDSA-AES256-SHA384", "-sigalgs", "ECDSA+SHA512"}, "ECDHE-ECDSA-AES256-SHA384"},
        {"rsa2048",
         {"-cipher", "DHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0", "-sigalgs", "RSA+SHA1"},
         "DHE-RSA-AES128-GCM-SHA256"},
        {"rsa3072", {"-cipher", "DHE-RSA-AES256-GCM-SHA384", "-sigalgs", "RSA+SHA512"}, "DHE-RSA-AES256-GCM-SHA384"},
        {"rsa4096", {"-cipher", "DHE-RSA-AES256-SHA256", "-sigalgs", "RSA+SHA384"}, "DHE-RSA-AES256-SHA256"},
        {"dsa2048",
         {"-cipher", "DHE-DSS-AES128-GCM-SHA256:@SECLEVEL=1", "-sigalgs", "DSA+SHA256"},
         "DHE-DSS-AES128-GCM-SHA256"},
        {"rsa2048", {"-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-max_send_frag", "512"}, "ECDHE-RSA-AES128-GCM-SHA256"},
        {"rsa2048",
         {"-cipher", "ECDHE-RSA-AES256-GCM-SHA384", "-split_send_frag", "1024"},
         "ECDHE-RSA-AES256-GCM-SHA384"},
    };
    Seen seen;
    R_SSL_CTX* ctx = client_ctx(R_SSL_TLS12_client_method(), &seen);
    ASSERT_NE(ctx, nullptr);
    for (const KeyCase& kc : cases) {
        SCOPED_TRACE(std::string(kc.key) + " " + kc.suite + " " + kc.args.back());
        std::vector<std::string> args = {"-tls1_2", "-rev"};
        args.insert(args.end(), kc.args.begin(), kc.args.end());
        Server srv(keys().cert(kc.key), keys().key(kc.key), args);
        int fd = srv.connect_fd();
        ASSERT_GE(fd, 0);
        handshake_and_echo(ctx, fd, 256 * 1024, kc.suite);
        std::string log = srv.finish();
        if (HasFatalFailure()) {
            R_SSL_CTX_free(ctx);
            FAIL() << log;
        }
    }
    R_SSL_CTX_free(ctx);
}

TEST_F(ClientInterop, DheGroupsOfTheServerParameters) {
    // Groups of 2048, 3072 and 4096 bits from the server's own parameter files.
    Seen seen;
    R_SSL_CTX* ctx = client_ctx(R_SSL_TLS12_client_method(), &seen);
    ASSERT_NE(ctx, nullptr);
    for (const char* group : {"ffdhe2048", "ffdhe3072", "ffdhe4096"}) {
        SCOPED_TRACE(group);
        std::string file = keys().dir + "/" + group + ".pem";
        // Generating parameters for a named group writes out the known prime instead of searching
        // for a new one, so even 4096 bits take little time.
        ASSERT_EQ(run("openssl genpkey -genparam -algorithm DH -pkeyopt group:" + std::string(group) + " -out " + file +
                      " 2>/dev/null"),
                  0);
        // The RSA key stays the same for all groups, so only the size of the key exchange changes
        // between the rounds.
        Server srv(keys().cert("rsa2048"), keys().key("rsa2048"),
                   {"-tls1_2", "-rev", "-cipher", "DHE-RSA-AES128-GCM-SHA256", "-dhparam", file});
        int fd = srv.connect_fd();
        ASSERT_GE(fd, 0);
        handshake_and_echo(ctx, fd, 64 * 1024, "DHE-RSA-AES128-GCM-SHA256");
        std::string log = srv.finish();
        if (HasFatalFailure()) {
            R_SSL_CTX_free(ctx);
            FAIL() << log;
        }
    }
    R_SSL_CTX_free(ctx);
}

TEST_F(ClientInterop, RejectingCallbackEndsWithHandshakeFailureAtTheServer) {
    Seen seen;
    // Makes verify_cb return 0 and store a result code, while it still records the chain it was
    // shown.
    seen.answer = 0;
    R_SSL_CTX* ctx = client_ctx(R_SSL_TLS12_client_method(), &seen);
    ASSERT_NE(ctx, nullptr);
    Server srv(keys().cert("rsa2048"), keys().key("rsa2048"), {"-tls1_2", "-rev"});
    int fd = srv.connect_fd();
    ASSERT_GE(fd, 0);
    R_SSL* s = R_SSL_new(ctx);
    ASSERT_EQ(R_SSL_set_fd(s, fd), 1);
    R_SSL_set_connect_state(s);
    int ret = R_SSL_do_handshake(s);
    EXPECT_NE(ret, 1);
    // The refusal must surface as a protocol error of the library, not as a request to retry or a
    // failed system call.
    EXPECT_EQ(R_SSL_get_error(s, ret), R_SSL_ERROR_SSL);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.leaf == cert_der(keys().cert("rsa2048")));
    R_SSL_free(s);
    std::string log = srv.finish();
    // 40 is TLS's handshake_failure alert. It is looked for in the server's log, which proves that
    // the alert really was sent and not just noted on our side.
    EXPECT_NE(log.find("alert number 40"), std::string::npos) << log;
    R_SSL_CTX_free(ctx);
}

TEST_F(ClientInterop, OlderVersionsAtSecurityLevelZero) {
    struct {
        const R_SSL_METHOD* method;
        const char* flag;
    } const cases[] = {{R_SSL_TLS11_client_method(), "-tls1_1"}, {R_SSL_TLS10_client_method(), "-tls1"}};
    for (const auto& vc : cases) {
        // One suite for each way to exchange keys: ECDHE, DHE and plain RSA. All three use a SHA-1
        // MAC, because GCM and SHA-256 suites exist only from TLS 1.2 on.
        for (const char* suite : {"ECDHE-RSA-AES128-SHA", "DHE-RSA-AES256-SHA", "AES128-SHA"}) {
            SCOPED_TRACE(std::string(vc.flag) + " " + suite);
            Seen seen;
            R_SSL_CTX* ctx = client_ctx(vc.method, &seen);
            ASSERT_NE(ctx, nullptr);
            // Clears the options that forbid the two old versions. This has to come before
            // handshake_and_echo, which makes its connection from the context.
            ctx->options[SSL_OPT_A] &= ~(R_SSL_OP_A_NO_TLSv1 | R_SSL_OP_A_NO_TLSv1_1);
            // OpenSSL 3 allows TLS 1.0 and 1.1 only at security level 0, so the suffix is needed
            // for the server to accept the version at all.
            Server srv(keys().cert("rsa2048"), keys().key("rsa2048"),
                       {vc.flag, "-rev", "-cipher", std::string(suite) + ":@SECLEVEL=0"});
            int fd = srv.connect_fd();
            ASSERT_GE(fd, 0);
            handshake_and_echo(ctx, fd, 64 * 1024, suite);
            std::string log = srv.finish();
            // Freed ahead of the check, so the early return through FAIL has nothing left to clean
            // up.
            R_SSL_CTX_free(ctx);
            if (HasFatalFailure()) FAIL() << log;
        }
    }
}

TEST_F(ClientInterop, SecureRenegotiationStartedByTheServer) {
    // Without automatic retry the read that ran the new handshake returns want-read once; with it the read goes on.
    for (bool auto_retry : {false, true}) {
        SCOPED_TRACE(auto_retry ? "auto retry" : "want-read");
        Seen seen;
        R_SSL_CTX* ctx = client_ctx(R_SSL_TLS12_client_method(), &seen);
        ASSERT_NE(ctx, nullptr);
        if (auto_retry) R_SSL_CTX_set_mode(ctx, R_SSL_MODE_AUTO_RETRY);
        g_info_seen = InfoSeen{};
        R_SSL_CTX_set_info_callback(ctx, count_info);
        // Without -rev the tool reads commands and text from its input, which say() feeds: the
        // line "R" asks for a renegotiation, and other text is sent to the client.
        Server srv(keys().cert("rsa2048"), keys().key("rsa2048"), {"-tls1_2"}, true);
        int fd = srv.connect_fd();
        ASSERT_GE(fd, 0);
        R_SSL* s = R_SSL_new(ctx);
        ASSERT_EQ(R_SSL_set_fd(s, fd), 1);
        R_SSL_set_connect_state(s);
        ASSERT_EQ(R_SSL_do_handshake(s), 1);
        EXPECT_EQ(seen.calls, 1);
        // The server asks for a new handshake, then (once it is surely over) sends a line under the new keys.
        ASSERT_TRUE(srv.say("R"));
        // The delayed line comes from a second thread because the new handshake advances only
        // while this thread is inside R_SSL_read. The thread uses srv by reference, and destroying
        // an unjoined std::thread ends the process, so every way out from here on must join first;
        // don't put a fatal assertion before the join.
        std::thread later([&srv] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            srv.say("after renegotiation");
        });
        std::string got;
        char buf[256];
        int want_reads = 0;
        // The line may arrive in several reads, so text is gathered until its newline shows up.
        while (got.find('\n') == std::string::npos) {
            int n = R_SSL_read(s, buf, sizeof buf);
            // Without automatic retry, the first read runs the handshake and ends here, making
            // want_reads 1; the next one delivers the text. With automatic retry, this branch
            // should not be taken.
            if (n < 0 && R_SSL_get_error(s, n) == R_SSL_ERROR_WANT_READ) {
                // Only the read that ran the new handshake asks to be called again.
                if (++want_reads > 1) break;
                continue;
            }
            if (n <= 0) {
                // Joined before anything else, since FAIL returns from the test.
                later.join();
                std::string errs;
                // Each call removes one entry, so the loop ends when the queue is empty. Bits 12
                // to 23 hold the function and the low 12 bits the reason: 0x14092028 prints as
                // "146/40".
                for (uint32_t e; (e = R_SSL_ERR_peek(1, nullptr, nullptr, nullptr, nullptr)) != 0;)
                    errs += std::to_string(e >> 12 & 0xfff) + "/" + std::to_string(e & 0xfff) + " ";
                R_SSL_free(s);
                R_SSL_CTX_free(ctx);
                FAIL() << "read after \"" << got << "\": " << n << " " << errs << "\n" << srv.finish();
            }
            got.append(buf, static_cast<size_t>(n));
        }
        later.join();
        EXPECT_EQ(want_reads, auto_retry ? 0 : 1);
        EXPECT_EQ(g_info_seen.starts, 2) << "the first handshake and the renegotiation";
        EXPECT_EQ(g_info_seen.hello_requests, 1);
        EXPECT_EQ(got, "after renegotiation\n");
        EXPECT_EQ(seen.calls, 2) << "the renegotiation's chain went to the callback again";
        EXPECT_EQ(s->s3->total_renegotiations, 1);
        // Data in the other direction has to work under the new keys as well.
        ASSERT_EQ(R_SSL_write(s, "Q\n", 2), 2);
        R_SSL_free(s);
        std::string log = srv.finish();
        // Printed by the server when it handles the "R" command.
        EXPECT_NE(log.find("SSL_do_handshake -> 1"), std::string::npos) << log;
        EXPECT_NE(log.find("Secure Renegotiation IS supported"), std::string::npos) << log;
        R_SSL_CTX_free(ctx);
    }
}

TEST_F(ClientInterop, RenegotiationWithoutTheSecureIndicationIsRefused) {
    // A connection whose server never acknowledged secure renegotiation (the flag the ServerHello check sets;
    // the scripted-server test shows it set) refuses the server's request with the no_renegotiation alert.
    Seen seen;
    R_SSL_CTX* ctx = client_ctx(R_SSL_TLS12_client_method(), &seen);
    ASSERT_NE(ctx, nullptr);
    Server srv(keys().cert("rsa2048"), keys().key("rsa2048"), {"-tls1_2"}, true);
    int fd = srv.connect_fd();
    ASSERT_GE(fd, 0);
    R_SSL* s = R_SSL_new(ctx);
    ASSERT_EQ(R_SSL_set_fd(s, fd), 1);
    R_SSL_set_connect_state(s);
    ASSERT_EQ(R_SSL_do_handshake(s), 1);
    // Set on the connection only after the first handshake has completed, so that handshake runs
    // normally and just the later request meets the flag.
    s->options[SSL_OPT_A] |= R_SSL_OP_A_NO_RENEG_INDICATION;
    ASSERT_TRUE(srv.say("R"));
    char buf[64];
    // This read receives the HelloRequest. It must fail outright rather than ask to be called
    // again as in the successful renegotiation.
    int n = R_SSL_read(s, buf, sizeof buf);
    EXPECT_LT(n, 0);
    EXPECT_EQ(R_SSL_get_error(s, n), R_SSL_ERROR_SSL);
    // Still one call: the refusal comes before any second certificate chain is received.
    EXPECT_EQ(seen.calls, 1);
    R_SSL_free(s);
    std::string log = srv.finish();
    EXPECT_NE(log.find("alert number 100"), std::string::npos) << log;
    R_SSL_CTX_free(ctx);
}

// Loads name's certificate and key (from the key folder) into the context as its own.
bool use_own(R_LIB_CTX* lib, R_SSL_CTX* ctx, const char* name) {
    std::string der = keys().dir + "/" + name + ".key.der";
    // Unencrypted PKCS#8 gives RSA, EC and DSA keys the same outer form, which names the algorithm
    // inside. That lets one parse call with R_PKEY_TYPE_ANY serve every key kind.
    if (run("openssl pkcs8 -topk8 -nocrypt -in " + keys().key(name) + " -outform DER -out " + der) != 0) return false;
    std::string kb = read_file(der);
    Bytes cb = cert_der(keys().cert(name));
    R_PKEY_CTX* pctx = nullptr;
    R_CERT_CTX* cctx = nullptr;
    // The key context is made here and deleted at the end. The certificate context is only asked
    // for from the SSL context and is not deleted here.
    if (R_PKEY_CTX_new_ef(lib, nullptr, &pctx) != 0 || R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_CERT_CTX, &cctx) != 0)
        return false;
    R_PKEY* key = nullptr;
    R_CERT* cert = nullptr;
    unsigned int used = 0;
    int a = R_PKEY_from_binary_ef(pctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(kb.size()),
                                  reinterpret_cast<const unsigned char*>(kb.data()), &used, &key);
    int b =
        R_CERT_from_binary(cctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(cb.size()), cb.data(), &used, &cert);
    // The parse calls report success as 0 but the two use calls as 1. A step skipped because its
    // parse failed is marked -1, so a good run reads "0 0 1 1" and the failure text shows which
    // step went wrong.
    int c = b == 0 ? R_SSL_CTX_use_certificate(ctx, cert) : -1;
    int d = a == 0 ? R_SSL_CTX_use_privatekey(ctx, key) : -1;
    bool ok = a == 0 && b == 0 && c == 1 && d == 1;
    if (!ok) ADD_FAILURE() << a << " " << b << " " << c << " " << d;
    // Our handles are released while the context goes on to use the pair, so this relies on the
    // context keeping what it needs by itself.
    R_CERT_delete(cert);
    R_PKEY_delete(&key);
    R_PKEY_CTX_delete(&pctx);
    return ok;
}

TEST_F(ClientInterop, ClientCertificateWhenTheServerAsks) {
    struct {
        // Our own certificate. The server's is RSA throughout, so the client's key kind need not
        // match the suite's authentication.
        const char* own;
        const char* method_flag;
        const char* suite;
    } const cases[] = {{"rsa2048", "-tls1_2", "ECDHE-RSA-AES128-GCM-SHA256"},
                       {"p256", "-tls1_2", "ECDHE-RSA-AES256-GCM-SHA384"},
                       {"rsa3072", "-tls1_1", "ECDHE-RSA-AES128-SHA"},
                       // Before TLS 1.2, DSA and ECDSA sign the SHA-1 hash of the transcript.
                       {"p256", "-tls1_1", "ECDHE-RSA-AES128-SHA"},
                       {"p384", "-tls1", "DHE-RSA-AES256-SHA"},
                       {"dsa2048", "-tls1_1", "AES128-SHA"},
                       {"dsa2048", "-tls1", "ECDHE-RSA-AES256-SHA"}};
    for (const auto& cc : cases) {
        SCOPED_TRACE(std::string(cc.own) + " " + cc.method_flag);
        Seen seen;
        std::string flag = cc.method_flag;
        bool old = flag != "-tls1_2";
        const R_SSL_METHOD* method = flag == "-tls1_2"   ? R_SSL_TLS12_client_method()
                                     : flag == "-tls1_1" ? R_SSL_TLS11_client_method()
                                                         : R_SSL_TLS10_client_method();
        R_SSL_CTX* ctx = client_ctx(method, &seen);
        ASSERT_NE(ctx, nullptr);
        if (old) ctx->options[SSL_OPT_A] &= ~(R_SSL_OP_A_NO_TLSv1 | R_SSL_OP_A_NO_TLSv1_1);
        ASSERT_TRUE(use_own(lib, ctx, cc.own));
        // With a capital V the server insists on a client certificate, so an empty list would
        // break the handshake. Its trust file is our own certificate, which is self-signed and so
        // its own issuer.
        Server srv(keys().cert("rsa2048"), keys().key("rsa2048"),
                   {cc.method_flag, "-rev", "-cipher", std::string(cc.suite) + ":@SECLEVEL=0", "-Verify", "1",
                    "-CAfile", keys().cert(cc.own)});
        int fd = srv.connect_fd();
        ASSERT_GE(fd, 0);
        handshake_and_echo(ctx, fd, 4096, cc.suite);
        std::string log = srv.finish();
        R_SSL_CTX_free(ctx);
        if (HasFatalFailure()) FAIL() << log;
        // The server checked our certificate against its trust file and logged it.
        EXPECT_NE(log.find("CN = tls-client-test"), std::string::npos) << log;
        // Looked for separately, so that a finished handshake alone is not taken to mean the
        // certificate was accepted.
        EXPECT_EQ(log.find("verify error"), std::string::npos) << log;
    }
}

TEST_F(ClientInterop, NoSuitableCertificateSendsAnEmptyList) {
    // A server that asks but does not insist accepts the empty list.
    Seen seen;
    R_SSL_CTX* ctx = client_ctx(R_SSL_TLS12_client_method(), &seen);
    ASSERT_NE(ctx, nullptr);
    Server srv(keys().cert("rsa2048"), keys().key("rsa2048"),
               {"-tls1_2", "-rev", "-verify", "1", "-CAfile", keys().cert("rsa2048")});
    int fd = srv.connect_fd();
    ASSERT_GE(fd, 0);
    // The server is given no suite here, so none is expected. The context was never given a
    // certificate, which leaves the client nothing to send.
    handshake_and_echo(ctx, fd, 4096, "");
    std::string log = srv.finish();
    R_SSL_CTX_free(ctx);
    if (HasFatalFailure()) FAIL() << log;
    EXPECT_NE(log.find("No peer certificate"), std::string::npos) << log;
}

}  // namespace
}  // namespace tls_client_test

namespace tls_client_test {
namespace {

// The server certificate's keyUsage is held against the suite: an ephemeral exchange needs a certificate that may
// sign. The peer serves a certificate for encipherment only with such suites; the client refuses it with alert 40.
TEST_F(ClientInterop, ServerKeyUsageMustFitTheSuite) {
    struct {
        const char* usage;
        const char* suite;
        int reason;  // 0: the handshake completes
    } const cases[] = {
        {"keyEncipherment", "ECDHE-RSA-AES128-GCM-SHA256", R_SSL_R_MISSING_RSA_SIGNING_CERT},
        {"keyEncipherment", "DHE-RSA-AES256-GCM-SHA384", R_SSL_R_MISSING_RSA_SIGNING_CERT},
        {"digitalSignature", "ECDHE-RSA-AES128-GCM-SHA256", 0},
        {"digitalSignature,keyEncipherment", "ECDHE-RSA-AES256-GCM-SHA384", 0},
    };
    for (const auto& kc : cases) {
        SCOPED_TRACE(std::string(kc.usage) + " " + kc.suite);
        // The usage is part of the file name, so the two keyEncipherment cases write to the same
        // files, the second replacing the first one's before its own server starts.
        std::string base = keys().dir + "/ku-" + kc.usage;
        ASSERT_EQ(run("openssl req -x509 -nodes -days 2 -subj /CN=tls-client-test -sha256 -newkey rsa:2048 "
                      "-addext keyUsage=" +
                      std::string(kc.usage) + " -keyout " + base + ".key -out " + base + ".crt 2>/dev/null"),
                  0);
        Seen seen;
        R_SSL_CTX* ctx = client_ctx(R_SSL_TLS12_client_method(), &seen);
        ASSERT_NE(ctx, nullptr);
        Server srv(base + ".crt", base + ".key", {"-tls1_2", "-rev", "-cipher", kc.suite});
        int fd = srv.connect_fd();
        ASSERT_GE(fd, 0);
        if (kc.reason == 0) {
            handshake_and_echo(ctx, fd, 4096, kc.suite);
            std::string log = srv.finish();
            R_SSL_CTX_free(ctx);
            if (HasFatalFailure()) FAIL() << log;
            continue;
        }
        R_SSL* s = R_SSL_new(ctx);
        ASSERT_EQ(R_SSL_set_fd(s, fd), 1);
        R_SSL_set_connect_state(s);
        int ret = R_SSL_do_handshake(s);
        EXPECT_NE(ret, 1);
        bool found = false;
        // Goes through the whole queue because the wanted entry need not be the first. Both
        // function and reason must match, in the layout with 12 bits each. Running until 0 also
        // empties the queue, so no old error can satisfy the next case.
        for (uint32_t e; (e = R_SSL_ERR_peek(1, nullptr, nullptr, nullptr, nullptr)) != 0;)
            found |=
                (e >> 12 & 0xfff) == R_SSL_F_SSL3_CHECK_CERT_AND_ALGORITHM && static_cast<int>(e & 0xfff) == kc.reason;
        EXPECT_TRUE(found);
        R_SSL_free(s);
        std::string log = srv.finish();
        EXPECT_NE(log.find("alert number 40"), std::string::npos) << log;
        R_SSL_CTX_free(ctx);
    }
}

// Every pair of the signature table signs the server's key exchange, under certificates with and without keyUsage
// (none restricts nothing): the peer signs with the one pair it is given and our client, offering all of them,
// takes it.
TEST_F(ClientInterop, EverySignaturePairUnderCertificatesWithAndWithoutKeyUsage) {
    // Five rows with five hashes each make 25 handshakes.
    struct {
        const char* key;
        const char* usage;  // null: the key folder's certificate, which has no keyUsage
        const char* sig;
        const char* suite;
    } const certs[] = {{"rsa2048", nullptr, "RSA", "ECDHE-RSA-AES128-GCM-SHA256"},
                       {"rsa2048", "digitalSignature,keyEncipherment", "RSA", "DHE-RSA-AES256-GCM-SHA384"},
                       {"p256", nullptr, "ECDSA", "ECDHE-ECDSA-AES128-GCM-SHA256"},
                       {"p256", "digitalSignature", "ECDSA", "ECDHE-ECDSA-AES256-GCM-SHA384"},
                       {"dsa2048", nullptr, "DSA", "DHE-DSS-AES128-GCM-SHA256"}};
    Seen seen;
    R_SSL_CTX* ctx = client_ctx(R_SSL_TLS12_client_method(), &seen);
    ASSERT_NE(ctx, nullptr);
    for (const auto& kc : certs) {
        std::string cert = keys().cert(kc.key);
        if (kc.usage != nullptr) {
            cert = keys().dir + "/" + kc.key + "-ku.crt";
            // Issues a new self-signed certificate over the existing key, so the row differs from
            // its neighbour in keyUsage and not in the key. The server below can then keep using
            // the same key file.
            ASSERT_EQ(run("openssl req -x509 -new -key " + keys().key(kc.key) +
                          " -subj /CN=tls-client-test -days 2 -sha256 -addext keyUsage=" + kc.usage + " -out " + cert +
                          " 2>/dev/null"),
                      0);
        }
        for (const char* hash : {"SHA1", "SHA224", "SHA256", "SHA384", "SHA512"}) {
            std::string pair = std::string(kc.sig) + "+" + hash;
            SCOPED_TRACE(std::string(kc.key) + " " + (kc.usage != nullptr ? kc.usage : "no keyUsage") + " " + pair);
            // The server may sign with this one pair only, for example ECDSA+SHA224, so the
            // handshake completes only if the client offered it. Level 0 keeps OpenSSL from ruling
            // out the SHA-1 pairs by itself.
            Server srv(cert, keys().key(kc.key),
                       {"-tls1_2", "-rev", "-sigalgs", pair, "-cipher", std::string(kc.suite) + ":@SECLEVEL=0"});
            int fd = srv.connect_fd();
            ASSERT_GE(fd, 0);
            handshake_and_echo(ctx, fd, 4096, kc.suite);
            std::string log = srv.finish();
            if (HasFatalFailure()) {
                R_SSL_CTX_free(ctx);
                FAIL() << log;
            }
        }
    }
    R_SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace tls_client_test

namespace tls_client_test {
namespace {

// With EC certificates on two curves, the client answers an EC server with the one on the server key's curve. The
// server trusts only that one, so the other would end the handshake with a verify error.
TEST_F(ClientInterop, ClientCertificateOnTheServerKeysCurveIsPreferred) {
    // Both certificates are loaded in the same order for either server. Always taking the first
    // would fail against p384 and always taking the last against p256, so only a choice by curve
    // passes both rounds.
    for (const char* server : {"p256", "p384"}) {
        SCOPED_TRACE(server);
        Seen seen;
        R_SSL_CTX* ctx = client_ctx(R_SSL_TLS12_client_method(), &seen);
        ASSERT_NE(ctx, nullptr);
        ASSERT_TRUE(use_own(lib, ctx, "p256"));
        ASSERT_TRUE(use_own(lib, ctx, "p384"));
        Server srv(keys().cert(server), keys().key(server),
                   {"-tls1_2", "-rev", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256", "-Verify", "1", "-CAfile",
                    keys().cert(server)});
        int fd = srv.connect_fd();
        ASSERT_GE(fd, 0);
        handshake_and_echo(ctx, fd, 4096, "ECDHE-ECDSA-AES128-GCM-SHA256");
        std::string log = srv.finish();
        R_SSL_CTX_free(ctx);
        if (HasFatalFailure()) FAIL() << log;
        EXPECT_EQ(log.find("verify error"), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace tls_client_test

namespace tls_client_test {
namespace {

// Does nothing but report success. The extension is given a callback, while the test reads the
// response itself through r_ssl_get_stapled_response.
int stapling_done(TLS_EXT*, R_SSL*, void*) { return 0; }

TEST_F(ClientInterop, AStatusRequestGetsTheServersStapledResponse) {
    // A CA, a server certificate it issued, and an OCSP response for it made by the openssl tool.
    const std::string d = keys().dir + "/ocsp";
    const std::string q = " 2>/dev/null";
    // The empty index is the responder's database. The certificate isn't listed there, so the
    // response gives its status as unknown; that is enough, as the test compares only the bytes.
    ASSERT_EQ(run("mkdir -p " + d + " && touch " + d + "/index.txt"), 0);
    ASSERT_EQ(run("openssl req -x509 -nodes -days 2 -newkey rsa:2048 -subj /CN=ocsp-ca -keyout " + d + "/ca.key -out " +
                  d + "/ca.crt" + q),
              0);
    ASSERT_EQ(run("openssl req -nodes -newkey rsa:2048 -subj /CN=stapling -keyout " + d + "/srv.key -out " + d +
                  "/srv.csr" + q),
              0);
    ASSERT_EQ(run("openssl x509 -req -days 2 -in " + d + "/srv.csr -CA " + d + "/ca.crt -CAkey " + d +
                  "/ca.key -set_serial 17 -out " + d + "/srv.crt" + q),
              0);
    ASSERT_EQ(
        run("openssl ocsp -no_nonce -issuer " + d + "/ca.crt -cert " + d + "/srv.crt -reqout " + d + "/req.der" + q),
        0);
    // The CA signs the response itself, so no separate responder certificate is needed.
    ASSERT_EQ(run("openssl ocsp -index " + d + "/index.txt -rsigner " + d + "/ca.crt -rkey " + d + "/ca.key -CA " + d +
                  "/ca.crt -reqin " + d + "/req.der -respout " + d + "/resp.der" + q),
              0);
    const std::string resp = read_file(d + "/resp.der");
    // An OCSP response that carries only an error status is 5 bytes long, so this size shows that
    // a full, signed response was made.
    ASSERT_GT(resp.size(), 100u);

    // The second round has the same server ready to staple but sends no request, and must end
    // without a response.
    for (bool ask : {true, false}) {
        SCOPED_TRACE(ask);
        Seen seen;
        R_SSL_CTX* ctx = client_ctx(R_SSL_TLS12_client_method(), &seen);
        ASSERT_NE(ctx, nullptr);
        Server srv(d + "/srv.crt", d + "/srv.key", {"-tls1_2", "-rev", "-status_file", d + "/resp.der"});
        int fd = srv.connect_fd();
        ASSERT_GE(fd, 0);
        R_SSL* s = R_SSL_new(ctx);
        ASSERT_EQ(R_SSL_set_fd(s, fd), 1);
        // The extension travels in the ClientHello, so it has to be added before the handshake
        // starts.
        if (ask) {
            // ocsp, no responder identifiers, no request extensions
            TLS_EXT* e = nullptr;
            ASSERT_EQ(TLS_EXT_NEW(TLS_EXT_TYPE_STATUS_REQUEST, nullptr, s, &e), 0);
            // One byte for the status type, then two 16-bit lengths, both zero: 1 + 2 + 2 = 5
            // bytes.
            unsigned char payload[] = {1, 0, 0, 0, 0};
            TLS_EXT_DATA data = {sizeof payload, payload};
            TLS_EXT_CB_INFO cb = {stapling_done, nullptr, nullptr};
            ASSERT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_DATA, &data), 0);
            ASSERT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_CB, &cb), 0);
            ASSERT_EQ(R_SSL_set_info(s, R_SSL_INFO_ADD_EXT, e), 0);
        }
        R_SSL_set_connect_state(s);
        ASSERT_EQ(R_SSL_do_handshake(s), 1);
        R_ITEM got = {0, nullptr};
        if (ask) {
            ASSERT_EQ(r_ssl_get_stapled_response(s, &got), 1);
            // Compared with the file byte for byte, and before the connection the response was
            // obtained from is freed.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data), got.len), resp);
        } else {
            EXPECT_EQ(r_ssl_get_stapled_response(s, &got), 0);
        }
        R_SSL_free(s);
        srv.finish();
        R_SSL_CTX_free(ctx);
    }
}

}  // namespace
}  // namespace tls_client_test
