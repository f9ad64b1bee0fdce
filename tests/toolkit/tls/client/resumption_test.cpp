// Session resumption by our client against OpenSSL's server over memory
// channels: the full handshake's session holds the server's id and the master
// secret OpenSSL derived, a later connection offering it is resumed (OpenSSL
// says so and application data passes both ways), a server that forgot it
// gets a full handshake and a new session, and a session that may not be
// resumed is never offered. The same pair shows the options that end the
// client's handshake early and the test settings that damage the RSA
// pre-master secret.

// The library's internal header first: OpenSSL's headers then define their own SSLerr without a warning.
#include "source/tlsk/ssl/ssl_rec.h"
#include "source/tlsk/ssl/ssl_test_options.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_ssl.h"
#include "r_state.h"
#include "source/tlsk/ssl/ssl_sess.h"
#include "toolkit/tls/tls_test_util.h"

namespace tls_client_test {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr long kCtrlCount = 20, kCtrlConnectGood = 22, kCtrlHits = 27, kCtrlSetMode = 44;

// An OpenSSL TLS 1.2 server context with an RSA certificate and its session-id cache (no tickets).
struct ServerCtx {
    ServerCtx() {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 9);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, key);
        X509_NAME* n = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("resume"), -1, -1, 0);
        X509_set_issuer_name(x, n);
        X509_sign(x, key, EVP_sha256());
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>("t"), 1);
        SSL_CTX_use_certificate(ctx, x);
        SSL_CTX_use_PrivateKey(ctx, key);
        X509_free(x);
        EVP_PKEY_free(key);
    }
    ~ServerCtx() { SSL_CTX_free(ctx); }
    SSL_CTX* ctx = nullptr;
};

class Resumption : public tls_test::ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        if (HasFatalFailure()) return;
        R_SSL_CTX_set_verify_mode(ctx, R_SSL_VERIFY_NONE);
    }
    void TearDown() override {
        end_connection();
        ClientFixture::TearDown();
    }
    void end_connection() {
        R_SSL_free(s);
        s = nullptr;
        // A server connection freed without its close_notify drops its session, as a failed one would.
        if (peer != nullptr && SSL_is_init_finished(peer)) SSL_shutdown(peer);
        SSL_free(peer);
        peer = nullptr;
    }
    static Bytes drain_ours(R_BIO* b) {
        Bytes out;
        unsigned char buf[4096];
        int n;
        while ((n = R_BIO_read(b, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
        return out;
    }
    // A new pair of connections; our client offers sess (null: none). The ClientHello is kept.
    void connect(R_SSL_SESSION* sess) {
        end_connection();
        s = R_SSL_new(ctx);
        ASSERT_NE(s, nullptr);
        rb = R_BIO_new_mem();
        wb = R_BIO_new_mem();
        R_SSL_set_bio(s, rb, wb);
        R_SSL_set_connect_state(s);
        if (sess != nullptr) ssl_set_session(s, sess);
        peer = SSL_new(server.ctx);
        SSL_set_bio(peer, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        BIO_set_mem_eof_return(SSL_get_rbio(peer), -1);
        SSL_set_accept_state(peer);
        hello.clear();
    }
    // Moves bytes between the two until both finish (or nothing moves); our last result.
    int pump() {
        int ours = 0;
        for (int round = 0; round < 20; ++round) {
            ours = R_SSL_do_handshake(s);
            Bytes to_peer = drain_ours(wb);
            if (hello.empty()) hello = to_peer;
            if (!to_peer.empty()) BIO_write(SSL_get_rbio(peer), to_peer.data(), static_cast<int>(to_peer.size()));
            int theirs = SSL_do_handshake(peer);
            Bytes to_us(static_cast<size_t>(BIO_ctrl_pending(SSL_get_wbio(peer))));
            if (!to_us.empty()) BIO_read(SSL_get_wbio(peer), to_us.data(), static_cast<int>(to_us.size()));
            if (!to_us.empty()) R_BIO_write(rb, to_us.data(), static_cast<int>(to_us.size()));
            if (ours == 1 && theirs == 1 && to_us.empty() && to_peer.empty()) break;
            if (to_us.empty() && to_peer.empty() && ours != 1 && R_SSL_get_error(s, ours) != R_SSL_ERROR_WANT_READ)
                break;
        }
        return ours;
    }
    // Application bytes pass both ways under the handshake's keys.
    void exchange() {
        const char ping[] = "ping from the client";
        ASSERT_EQ(R_SSL_write(s, ping, sizeof ping), static_cast<int>(sizeof ping));
        Bytes rec = drain_ours(wb);
        BIO_write(SSL_get_rbio(peer), rec.data(), static_cast<int>(rec.size()));
        char got[64] = {};
        ASSERT_EQ(SSL_read(peer, got, sizeof got), static_cast<int>(sizeof ping));
        EXPECT_STREQ(got, ping);
        const char pong[] = "pong from the server";
        ASSERT_EQ(SSL_write(peer, pong, sizeof pong), static_cast<int>(sizeof pong));
        Bytes back(static_cast<size_t>(BIO_ctrl_pending(SSL_get_wbio(peer))));
        BIO_read(SSL_get_wbio(peer), back.data(), static_cast<int>(back.size()));
        R_BIO_write(rb, back.data(), static_cast<int>(back.size()));
        char mine[64] = {};
        ASSERT_EQ(read_app(s, mine, sizeof mine), static_cast<int>(sizeof pong));
        EXPECT_STREQ(mine, pong);
    }
    // Reads until application bytes come (a read that ran the rest of the handshake asks to be called again).
    static int read_app(R_SSL* s, char* buf, int size) {
        int n = -1;
        for (int tries = 0; tries < 4; ++tries) {
            n = R_SSL_read(s, buf, size);
            if (n > 0 || R_SSL_get_error(s, n) != R_SSL_ERROR_WANT_READ) break;
        }
        return n;
    }
    // The session id length byte of the ClientHello (record 5 + handshake 4 + version 2 + random 32).
    int offered_id_len() const { return hello.size() > 43 ? hello[43] : -1; }

    // Our session must be the one OpenSSL's server holds: same id, same master secret.
    void expect_same_session(const R_SSL_SESSION* ours) {
        SSL_SESSION* theirs = SSL_get_session(peer);
        ASSERT_NE(theirs, nullptr);
        unsigned int id_len = 0;
        const unsigned char* id = SSL_SESSION_get_id(theirs, &id_len);
        ASSERT_EQ(ours->session_id_len, id_len);
        EXPECT_EQ(std::memcmp(ours->session_id, id, id_len), 0);
        unsigned char master[SSL_MAX_MASTER_KEY_LENGTH];
        size_t master_len = SSL_SESSION_get_master_key(theirs, master, sizeof master);
        ASSERT_EQ(ours->master_key_len, master_len);
        EXPECT_EQ(std::memcmp(ours->master_key, master, master_len), 0);
        EXPECT_EQ(ours->cipher_id & 0xffff, SSL_CIPHER_get_id(SSL_SESSION_get0_cipher(theirs)) & 0xffff);
        EXPECT_EQ(ours->version, 0x0303);
    }

    ServerCtx server;
    SSL* peer = nullptr;
    R_BIO* rb = nullptr;
    R_BIO* wb = nullptr;
    Bytes hello;
};

TEST_F(Resumption, AKeptSessionIsResumedByTheServer) {
    connect(nullptr);
    ASSERT_EQ(pump(), 1);
    EXPECT_EQ(offered_id_len(), 0);
    EXPECT_FALSE(SSL_session_reused(peer));
    R_SSL_SESSION* first = ssl_get1_session(s);
    ASSERT_NE(first, nullptr);
    expect_same_session(first);
    EXPECT_EQ(s->options[SSL_OPT_A] & R_SSL_OP_A_NO_RENEG_INDICATION, 0u);
    exchange();
    EXPECT_EQ(R_SSL_CTX_ctrl(ctx, kCtrlConnectGood, 0, nullptr), 1);

    for (int again = 0; again < 2; ++again) {
        SCOPED_TRACE(again);
        connect(first);
        ASSERT_EQ(pump(), 1);
        EXPECT_EQ(offered_id_len(), 32);
        EXPECT_TRUE(SSL_session_reused(peer));
        EXPECT_EQ(s->session, first);
        expect_same_session(first);
        // The session brought back the negotiated renegotiation_info, and the server's answer passed its check.
        EXPECT_NE(first->ext_list, nullptr);
        EXPECT_EQ(s->options[SSL_OPT_A] & R_SSL_OP_A_NO_RENEG_INDICATION, 0u);
        exchange();
    }
    EXPECT_EQ(R_SSL_CTX_ctrl(ctx, kCtrlHits, 0, nullptr), 2);
    EXPECT_EQ(R_SSL_CTX_ctrl(ctx, kCtrlConnectGood, 0, nullptr), 1);
    ssl_session_free(first);
}

TEST_F(Resumption, AServerThatForgotTheSessionGivesAFullHandshake) {
    connect(nullptr);
    ASSERT_EQ(pump(), 1);
    R_SSL_SESSION* first = ssl_get1_session(s);
    ASSERT_NE(first, nullptr);
    SSL_CTX_flush_sessions(server.ctx, 0x7fffffffL);  // every session the server had is expired now
    connect(first);
    ASSERT_EQ(pump(), 1);
    EXPECT_EQ(offered_id_len(), 32);
    EXPECT_FALSE(SSL_session_reused(peer));
    R_SSL_SESSION* second = ssl_get1_session(s);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_NE(std::memcmp(second->session_id, first->session_id, 32), 0);
    expect_same_session(second);
    exchange();
    ssl_session_free(second);
    ssl_session_free(first);
}

TEST_F(Resumption, ASessionThatMayNotBeResumedIsNotOffered) {
    connect(nullptr);
    ASSERT_EQ(pump(), 1);
    R_SSL_SESSION* first = ssl_get1_session(s);
    ASSERT_NE(first, nullptr);
    first->not_resumable = 1;
    connect(first);
    ASSERT_EQ(pump(), 1);
    EXPECT_EQ(offered_id_len(), 0);
    EXPECT_FALSE(SSL_session_reused(peer));
    ssl_session_free(first);
}

TEST_F(Resumption, ClientSessionsEnterTheCacheWhenItsModeSaysSo) {
    R_SSL_CTX_ctrl(ctx, kCtrlSetMode, SSL_SC_MODE_CLIENT, nullptr);
    connect(nullptr);
    ASSERT_EQ(pump(), 1);
    EXPECT_EQ(R_SSL_CTX_ctrl(ctx, kCtrlCount, 0, nullptr), 1);
    R_SSL_SESSION* first = ssl_get1_session(s);
    ASSERT_NE(first, nullptr);
    // A resumed handshake does not store the session twice.
    connect(first);
    ASSERT_EQ(pump(), 1);
    EXPECT_TRUE(SSL_session_reused(peer));
    EXPECT_EQ(R_SSL_CTX_ctrl(ctx, kCtrlCount, 0, nullptr), 1);
    EXPECT_EQ(first->references, 3);  // ours, the connection's and the cache's
    ssl_session_free(first);
}

TEST_F(Resumption, AFailedHandshakeLeavesItsSessionUnresumable) {
    R_SSL_CTX_ctrl(ctx, kCtrlSetMode, SSL_SC_MODE_CLIENT, nullptr);
    connect(nullptr);
    ASSERT_EQ(pump(), 1);
    R_SSL_SESSION* first = ssl_get1_session(s);
    ASSERT_NE(first, nullptr);
    // The resumed handshake's server Finished is altered on the way: the client's check fails.
    connect(first);
    ASSERT_EQ(R_SSL_do_handshake(s), -1);
    Bytes ch = drain_ours(wb);
    BIO_write(SSL_get_rbio(peer), ch.data(), static_cast<int>(ch.size()));
    SSL_do_handshake(peer);
    Bytes flight(static_cast<size_t>(BIO_ctrl_pending(SSL_get_wbio(peer))));
    BIO_read(SSL_get_wbio(peer), flight.data(), static_cast<int>(flight.size()));
    ASSERT_GT(flight.size(), 20u);
    flight.back() ^= 1;  // inside the encrypted Finished record
    R_BIO_write(rb, flight.data(), static_cast<int>(flight.size()));
    EXPECT_EQ(R_SSL_do_handshake(s), -1);
    EXPECT_EQ(R_SSL_get_error(s, -1), R_SSL_ERROR_SSL);
    EXPECT_EQ(first->not_resumable, 1);
    EXPECT_EQ(R_SSL_CTX_ctrl(ctx, kCtrlCount, 0, nullptr), 0);
    ssl_session_free(first);
}

// A ServerHello that takes up the offered id with another suite than the session's is refused.
TEST_F(Resumption, AResumptionUnderAnotherSuiteIsIllegalParameter) {
    connect(nullptr);
    ASSERT_EQ(pump(), 1);
    R_SSL_SESSION* first = ssl_get1_session(s);
    ASSERT_NE(first, nullptr);
    unsigned int kept = first->cipher_id & 0xffff;
    connect(first);
    ASSERT_EQ(R_SSL_do_handshake(s), -1);
    ASSERT_EQ(R_SSL_get_error(s, -1), R_SSL_ERROR_WANT_READ);
    hello = drain_ours(wb);
    ASSERT_EQ(offered_id_len(), 32);
    // Another suite of the offer: the first of the ClientHello's list that differs from the session's.
    size_t at = 44 + 32;
    ASSERT_GT(hello.size(), at + 4);
    size_t list_len = static_cast<size_t>(hello[at]) << 8 | hello[at + 1];
    unsigned int other = 0;
    for (size_t i = 0; i + 1 < list_len && other == 0; i += 2) {
        unsigned int code = static_cast<unsigned int>(hello[at + 2 + i]) << 8 | hello[at + 3 + i];
        if (code != kept && code != 0x00ff) other = code;
    }
    ASSERT_NE(other, 0u);
    for (unsigned int suite : {other, kept}) {
        SCOPED_TRACE(suite);
        if (suite == kept) {
            connect(first);
            ASSERT_EQ(R_SSL_do_handshake(s), -1);
            drain_ours(wb);
        }
        Bytes body = {3, 3};
        for (int i = 0; i < 32; ++i) body.push_back(static_cast<unsigned char>(0x40 + i));
        body.push_back(32);
        body.insert(body.end(), first->session_id, first->session_id + 32);
        body.push_back(static_cast<unsigned char>(suite >> 8));
        body.push_back(static_cast<unsigned char>(suite));
        body.push_back(0);
        Bytes ext = {0xff, 0x01, 0x00, 0x01, 0x00};
        body.push_back(0);
        body.push_back(static_cast<unsigned char>(ext.size()));
        body.insert(body.end(), ext.begin(), ext.end());
        Bytes rec = {
            22, 3, 3, 0, static_cast<unsigned char>(body.size() + 4), 2, 0, 0, static_cast<unsigned char>(body.size())};
        rec.insert(rec.end(), body.begin(), body.end());
        R_BIO_write(rb, rec.data(), static_cast<int>(rec.size()));
        int ret = R_SSL_do_handshake(s);
        Bytes out = drain_ours(wb);
        if (suite == other) {
            EXPECT_EQ(ret, -1);
            EXPECT_EQ(R_SSL_get_error(s, ret), R_SSL_ERROR_SSL);
            ASSERT_EQ(out.size(), 7u);
            EXPECT_EQ(out[0], 21);
            EXPECT_EQ(out[5], 2);
            EXPECT_EQ(out[6], 47);  // illegal_parameter
            EXPECT_EQ(first->not_resumable, 1);
            first->not_resumable = 0;
        } else {
            // The session's own suite: the client now waits for the server's ChangeCipherSpec.
            EXPECT_EQ(R_SSL_get_error(s, ret), R_SSL_ERROR_WANT_READ);
            EXPECT_TRUE(out.empty());
        }
    }
    ssl_session_free(first);
}

}  // namespace
}  // namespace tls_client_test

namespace tls_client_test {
namespace {

constexpr long kCtrlFlags = 11;
constexpr uint32_t kFlagKeepBuffer = 0x4, kFlagServerFinishedPending = 0x10;
constexpr uint32_t kReasonMask = 0xfff;

// Option group A's early-done bits: the client is done as soon as its Finished is built (0x400000 on a
// resumed handshake, 0x800000 on a full one); its last flight stays in the write buffer until the first
// application bytes, and after a full handshake the record layer reads the server's ChangeCipherSpec and
// Finished later. Each bit acts only on its own kind of handshake.
TEST_F(Resumption, EarlyDoneOptionsHoldTheLastFlightForTheFirstWrite) {
    const struct {
        uint32_t option;
        bool resume;
        bool early;
    } cases[] = {
        {0, false, false}, {R_SSL_OP_A_EARLY_DONE_FULL, false, true},   {R_SSL_OP_A_EARLY_DONE_RESUMED, false, false},
        {0, true, false},  {R_SSL_OP_A_EARLY_DONE_RESUMED, true, true}, {R_SSL_OP_A_EARLY_DONE_FULL, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.option << (c.resume ? " resumed" : " full"));
        end_connection();
        R_SSL_CTX_free(ctx);
        ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        ASSERT_NE(ctx, nullptr);
        R_SSL_CTX_set_verify_mode(ctx, R_SSL_VERIFY_NONE);
        R_SSL_SESSION* first = nullptr;
        if (c.resume) {
            connect(nullptr);
            ASSERT_EQ(pump(), 1);
            first = ssl_get1_session(s);
            ASSERT_NE(first, nullptr);
        }
        R_SSL_CTX_set_options(ctx, c.option);
        connect(first);
        ASSERT_EQ(pump(), 1);
        EXPECT_EQ(R_SSL_get_state(s), 3);
        EXPECT_EQ(SSL_session_reused(peer) == 1, c.resume);
        uint32_t flags = static_cast<uint32_t>(R_SSL_ctrl(s, kCtrlFlags, 0, nullptr));
        EXPECT_EQ((flags & kFlagKeepBuffer) != 0, c.early);
        EXPECT_EQ((flags & kFlagServerFinishedPending) != 0, c.early && !c.resume);
        // The server has the client's Finished only when the client was not done early; the first write sends
        // it, and the server's answer brings its ChangeCipherSpec and Finished first.
        EXPECT_EQ(SSL_is_init_finished(peer) == 1, !c.early);
        exchange();
        EXPECT_EQ(static_cast<uint32_t>(R_SSL_ctrl(s, kCtrlFlags, 0, nullptr)) &
                      (kFlagKeepBuffer | kFlagServerFinishedPending),
                  0u);
        EXPECT_EQ(R_SSL_get_state(s), 3);
        // The second exchange runs on the plain path.
        exchange();
        ssl_session_free(first);
    }
}

// Done before the server's Finished, the client takes only a ChangeCipherSpec next: anything else ends the
// connection; a client reading first sends its held flight before it waits.
TEST_F(Resumption, AClientDoneEarlyTakesOnlyTheServersChangeCipherSpecNext) {
    const struct {
        Bytes record;
        bool ok;
    } cases[] = {{{23, 3, 3, 0, 1, 'x'}, false},
                 {{21, 3, 3, 0, 2, 1, 0}, false},
                 {{22, 3, 3, 0, 4, 0, 0, 0, 0}, false},
                 {{}, true}};
    R_SSL_CTX_set_options(ctx, R_SSL_OP_A_EARLY_DONE_FULL);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record.empty() ? 0 : c.record[0]);
        connect(nullptr);
        ASSERT_EQ(pump(), 1);
        ASSERT_FALSE(SSL_is_init_finished(peer));
        R_SSL_ERR_clear();
        if (!c.record.empty()) {
            R_BIO_write(rb, c.record.data(), static_cast<int>(c.record.size()));
        }
        char buf[16];
        int n = R_SSL_read(s, buf, sizeof buf);
        if (c.ok) {
            // The held flight left before the read waited: the server completes its side.
            EXPECT_EQ(R_SSL_get_error(s, n), R_SSL_ERROR_WANT_READ);
            Bytes out = drain_ours(wb);
            BIO_write(SSL_get_rbio(peer), out.data(), static_cast<int>(out.size()));
            EXPECT_EQ(SSL_do_handshake(peer), 1);
            continue;
        }
        EXPECT_EQ(n, -1);
        EXPECT_EQ(R_SSL_get_error(s, n), R_SSL_ERROR_SSL);
        EXPECT_EQ(R_SSL_ERR_peek(0, nullptr, nullptr, nullptr, nullptr) & kReasonMask,
                  static_cast<uint32_t>(R_SSL_R_DATA_BETWEEN_CCS_AND_FINISHED));
        R_SSL_ERR_clear();
    }
}

// The test settings of option group B damage the RSA pre-master secret: the encrypted value the server
// decrypts, or the client's own copy. Either way the two sides end with different keys and the handshake
// fails; without them it succeeds.
TEST_F(Resumption, TestSettingsDamageTheRsaPremasterSecret) {
    const struct {
        uint32_t option;
        bool ok;
    } cases[] = {{0, true}, {R_SSL_OP_B_TEST_BAD_PMS_BYTE2, false}, {R_SSL_OP_B_TEST_BAD_PMS_OWN_BYTE1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        end_connection();
        R_SSL_CTX_free(ctx);
        ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        ASSERT_NE(ctx, nullptr);
        R_SSL_CTX_set_verify_mode(ctx, R_SSL_VERIFY_NONE);
        R_SSL_CTX_set_options(ctx, c.option);
        connect(nullptr);
        // A test build keeps the settings.
        EXPECT_EQ(R_SSL_get_options(s, 1) & c.option, c.option);
        ASSERT_EQ(ssl_set_cipher_list(s, "AES128-SHA"), 1);
        int ret = pump();
        EXPECT_EQ(ret == 1 && SSL_is_init_finished(peer) == 1, c.ok);
        if (c.ok) exchange();
        R_SSL_ERR_clear();
    }
}

}  // namespace
}  // namespace tls_client_test
