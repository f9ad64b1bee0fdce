// The server's hello extensions over memory channels with our client: the
// suite chosen again when the ECDSA certificate's curve is not among the
// client's, an application's extension whose callback sees the client's
// payload and answers it, and the ServerHello's extension block of a first
// and of a resumed handshake, byte for byte.

#include "server_fixture.h"

#include <cstring>

#include "source/tlsk/ssl/ssl_clnt.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext.h"

namespace tls_server_test {
namespace {

// An ECDSA certificate (keyUsage digitalSignature) on the P-384 key of the key folder: "p384ku".
bool make_p384_cert() {
    static const bool ok = [] {
        const std::string d = keys().dir;
        return run("cp " + d + "/p384.key " + d + "/p384ku.key") == 0 &&
               run("openssl req -x509 -new -key " + d +
                   "/p384.key -subj /CN=tls-server-test-384 -days 2 -sha384 "
                   "-addext keyUsage=digitalSignature -out " +
                   d + "/p384ku.crt 2>/dev/null") == 0;
    }();
    return ok;
}

class ServerCurves : public ServerFixture {
protected:
    // A server context holding the P-384 ECDSA certificate, and the RSA one when with_rsa.
    R_SSL_CTX* p384_ctx(bool with_rsa) {
        R_SSL_CTX* ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_server_method());
        if (ctx == nullptr) return nullptr;
        EXPECT_TRUE(make_p384_cert());
        for (const char* name : {"p384ku", "rsa2048"}) {
            if (!with_rsa && std::string(name) == "rsa2048") continue;
            Own own(lib, ctx, name);
            EXPECT_TRUE(own.install(ctx)) << name;
        }
        // The ECDHE parameters: P-256, on which the client's curve is.
        Own p256(lib, ctx, "p256");
        EXPECT_EQ(R_SSL_CTX_ctrl(ctx, R_SSL_CTX_CTRL_TMP_ECDH_256, 0, p256.key), 1);
        return ctx;
    }
    // A pair whose client offers only the given curve and the two ECDHE suites, ECDSA first.
    void curve_pair(R_SSL_CTX* server, uint32_t curve) {
        pair(server);
        const uint32_t curves[] = {curve, 0};
        ASSERT_EQ(R_SSL_set_curves(c, curves), 0);
        ASSERT_EQ(ssl_set_cipher_list(c, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256"), 1);
    }
};

TEST_F(ServerCurves, AnEcdsaCertificateOffTheClientsCurvesMakesTheServerChooseAgain) {
    R_SSL_CTX* server = p384_ctx(true);
    ASSERT_NE(server, nullptr);
    struct {
        uint32_t curve;
        const char* suite;
    } const cases[] = {
        {R_SSL_CURVE_SECP256R1, "ECDHE-RSA-AES128-GCM-SHA256"},    // the ECDSA key is on P-384: RSA instead
        {R_SSL_CURVE_SECP384R1, "ECDHE-ECDSA-AES128-GCM-SHA256"},  // on the client's curve: the client's first choice
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.suite);
        curve_pair(server, k.curve);
        ASSERT_TRUE(pump()) << errors;
        ASSERT_NE(ssl_rec_get(s)->suite, nullptr);
        EXPECT_STREQ(ssl_rec_get(s)->suite->name, k.suite);
        EXPECT_EQ(ssl_rec_get(c)->suite, ssl_rec_get(s)->suite);
        EXPECT_TRUE(send(c, cw, s, sr, 3000));
        EXPECT_TRUE(send(s, sw, c, cr, 3000));
    }
    end();
    R_SSL_CTX_free(server);
}

TEST_F(ServerCurves, WithOnlyTheEcdsaKeyNoSuiteIsLeftAndTheClientHearsHandshakeFailure) {
    R_SSL_CTX* server = p384_ctx(false);
    ASSERT_NE(server, nullptr);
    curve_pair(server, R_SSL_CURVE_SECP256R1);
    R_SSL_ERR_clear();
    // Both sides in turn until the server fails; its error queue is read before anything else runs.
    int ret = 1;
    for (int round = 0; round < 4 && ret > 0; ++round) {
        R_SSL_do_handshake(c);
        Bytes to_s = drain(cw);
        R_BIO_write(sr, to_s.data(), static_cast<int>(to_s.size()));
        ret = R_SSL_do_handshake(s);
        if (ret < 0 && s->state != SSL_ST_ERR_SRVR) ret = 1;  // still waiting for the client
    }
    ASSERT_LT(ret, 0);
    bool rejected = false;
    for (uint32_t e; (e = R_SSL_ERR_peek(1, nullptr, nullptr, nullptr, nullptr)) != 0;) {
        const char* text = R_SSL_ERR_reason_text(e);
        if (text != nullptr && std::string(text) == "TLS extension rejects use of available ciphers") rejected = true;
    }
    EXPECT_TRUE(rejected);
    Bytes alert = drain(sw);
    R_BIO_write(cr, alert.data(), static_cast<int>(alert.size()));
    EXPECT_LT(R_SSL_do_handshake(c), 1);
    EXPECT_EQ(ssl_rec_get(c)->fatal_alert, 40);
    end();
    R_SSL_CTX_free(server);
}

TEST_F(ServerCurves, OfTwoEcdsaCertificatesTheOneOnTheClientsCurveIsSent) {
    R_SSL_CTX* server = p384_ctx(false);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(make_ecdsa_cert());
    Own p256(lib, server, "p256ku");
    ASSERT_TRUE(p256.install(server));
    // The client notes the curve of the leaf it receives.
    int32_t leaf_curve = 0;
    R_SSL_CTX_set_verify_callback(
        cctx,
        [](R_SSL*, R_CERT** certs, int count, void* arg, int* status) {
            R_PKEY* key = nullptr;
            if (count > 0 && R_CERT_get_info(certs[0], R_CERT_INFO_PKEY, &key) == 0 && key != nullptr)
                R_PKEY_get_info(key, R_PKEY_INFO_ID_NAMED_PARAMS, static_cast<int32_t*>(arg));
            *status = 0;
            return 1;
        },
        &leaf_curve);
    for (uint32_t curve : {R_SSL_CURVE_SECP384R1, R_SSL_CURVE_SECP256R1}) {
        SCOPED_TRACE(curve);
        curve_pair(server, curve);
        ASSERT_TRUE(pump()) << errors;
        EXPECT_STREQ(ssl_rec_get(s)->suite->name, "ECDHE-ECDSA-AES128-GCM-SHA256");
        EXPECT_EQ(leaf_curve, curve == R_SSL_CURVE_SECP384R1 ? 4124 : 4122);  // the kernel's P-384 and P-256
    }
    end();
    R_SSL_CTX_free(server);
}

constexpr unsigned kPrivateType = 0xFE00;  // a type of the private range, known to nobody but these tests

// What an extension callback saw.
struct Seen {
    int calls = 0;
    Bytes payload;
    Bytes answer;   // the server's callback replaces the payload by this (empty: leaves it)
    int alert = 0;  // the callback fails with this alert instead
};

int record_payload(TLS_EXT* ext, R_SSL*, void* arg) {
    auto* seen = static_cast<Seen*>(arg);
    ++seen->calls;
    TLS_EXT_DATA d = {0, nullptr};
    if (TLS_EXT_GET_INFO(ext, TLS_EXT_INFO_DATA, &d) != 0) return R_ERROR_FAILED;
    seen->payload.assign(d.data, d.data + d.len);
    if (seen->alert != 0) {
        TLS_EXT_SET_INFO(ext, TLS_EXT_INFO_ALERT, &seen->alert);
        return R_ERROR_FAILED;
    }
    if (!seen->answer.empty()) {
        TLS_EXT_DATA a = {static_cast<uint32_t>(seen->answer.size()), seen->answer.data()};
        if (TLS_EXT_SET_INFO(ext, TLS_EXT_INFO_DATA, &a) != 0) return R_ERROR_FAILED;
    }
    int done = TLS_EXT_MODE_DONE;
    return TLS_EXT_SET_INFO(ext, TLS_EXT_INFO_MODE, &done);
}

void add_ext(R_SSL* conn, unsigned type, const Bytes& payload, Seen* seen) {
    TLS_EXT* e = nullptr;
    ASSERT_EQ(TLS_EXT_NEW(type, nullptr, conn, &e), 0);
    TLS_EXT_DATA d = {static_cast<uint32_t>(payload.size()), const_cast<unsigned char*>(payload.data())};
    TLS_EXT_CB_INFO cb = {record_payload, seen, nullptr};
    if (!payload.empty()) {
        EXPECT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_DATA, &d), 0);
    }
    EXPECT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_CB, &cb), 0);
    ASSERT_EQ(R_SSL_set_info(conn, R_SSL_INFO_ADD_EXT, e), 0);
}

Bytes text(const char* t) { return Bytes(t, t + std::strlen(t)); }

// The extension block of the first ServerHello among plaintext handshake records (empty when it has none).
Bytes server_hello_extensions(const Bytes& flight) {
    if (flight.size() < 5 + 4 + 2 + 32 + 1 || flight[0] != 22 || flight[5] != 2) return Bytes{0xde, 0xad};
    size_t len = static_cast<size_t>(flight[6]) << 16 | static_cast<size_t>(flight[7]) << 8 | flight[8];
    size_t at = 9 + 2 + 32;
    size_t end = 9 + len;
    if (end > flight.size()) return Bytes{0xde, 0xad};
    at += 1 + flight[at] + 2 + 1;  // session id, suite, compression
    return at < end ? Bytes(flight.begin() + static_cast<long>(at), flight.begin() + static_cast<long>(end)) : Bytes();
}

class ServerExtensions : public ServerFixture {
protected:
    // One handshake of the pair that keeps the server's first flight; true when both sides finished.
    bool pump_keeping_flight(Bytes* flight) {
        R_SSL_do_handshake(c);
        Bytes to_s = drain(cw);
        R_BIO_write(sr, to_s.data(), static_cast<int>(to_s.size()));
        R_SSL_do_handshake(s);
        *flight = drain(sw);
        R_BIO_write(cr, flight->data(), static_cast<int>(flight->size()));
        return pump();
    }
};

TEST_F(ServerExtensions, AnApplicationsExtensionIsNegotiatedAndItsCallbackSeesTheClientsPayload) {
    Seen client_side, server_side, not_offered;
    server_side.answer = text("answer");
    pair();
    add_ext(c, kPrivateType, text("client says hi"), &client_side);
    add_ext(s, kPrivateType, text("configured"), &server_side);
    add_ext(s, kPrivateType + 1, text("never asked for"), &not_offered);
    Bytes flight;
    ASSERT_TRUE(pump_keeping_flight(&flight)) << errors;
    EXPECT_EQ(server_side.calls, 1);
    EXPECT_EQ(server_side.payload, text("client says hi"));
    // A type the client did not send is neither processed nor answered (our client would refuse it).
    EXPECT_EQ(not_offered.calls, 0);
    // The ServerHello carries the callback's answer and renegotiation_info for the signalling suite.
    const Bytes want = {0x00, 0x0f, 0xfe, 0x00, 0x00, 0x06, 'a', 'n', 's', 'w', 'e', 'r', 0xff, 0x01, 0x00, 0x01, 0x00};
    EXPECT_EQ(server_hello_extensions(flight), want);
    EXPECT_EQ(client_side.calls, 1);
    EXPECT_EQ(client_side.payload, text("answer"));
}

TEST_F(ServerExtensions, AFailingCallbackSendsItsAlert) {
    Seen client_side, server_side;
    server_side.alert = 47;
    pair();
    add_ext(c, kPrivateType, text("client says hi"), &client_side);
    add_ext(s, kPrivateType, Bytes(), &server_side);
    EXPECT_FALSE(pump());
    EXPECT_EQ(server_side.calls, 1);
    EXPECT_EQ(ssl_rec_get(c)->fatal_alert, 47);
    EXPECT_EQ(s->state, SSL_ST_ERR_SRVR);
}

TEST_F(ServerExtensions, AResumedHandshakeAnswersOnlyRenegotiationInfo) {
    Seen client_side, server_side;
    server_side.answer = text("answer");
    pair();
    add_ext(c, kPrivateType, text("client says hi"), &client_side);
    add_ext(s, kPrivateType, Bytes(), &server_side);
    Bytes flight;
    ASSERT_TRUE(pump_keeping_flight(&flight)) << errors;
    const Bytes first = {0x00, 0x0f, 0xfe, 0x00, 0x00, 0x06, 'a',  'n', 's',
                         'w',  'e',  'r',  0xff, 0x01, 0x00, 0x01, 0x00};
    EXPECT_EQ(server_hello_extensions(flight), first);
    R_SSL_SESSION* kept = ssl_get1_session(c);
    ASSERT_NE(kept, nullptr);

    pair();
    ssl_set_session(c, kept);
    add_ext(c, kPrivateType, text("client says hi"), &client_side);
    ASSERT_TRUE(pump_keeping_flight(&flight)) << errors;
    EXPECT_TRUE(ssl_srvr_session_reused(s));
    const Bytes resumed = {0x00, 0x05, 0xff, 0x01, 0x00, 0x01, 0x00};
    EXPECT_EQ(server_hello_extensions(flight), resumed);
    EXPECT_TRUE(send(c, cw, s, sr, 2000));
    ssl_session_free(kept);
}

TEST_F(ServerExtensions, WithoutTheSignalNoRenegotiationInfoIsAnswered) {
    // A client that sends neither the signalling suite nor the extension gets no renegotiation_info: nothing it
    // did not ask for comes back, and the peer is marked as one that never renegotiates securely.
    pair();
    c->options[SSL_OPT_A] |= R_SSL_OP_A_NO_RENEG_INDICATION;
    Bytes flight;
    ASSERT_TRUE(pump_keeping_flight(&flight)) << errors;
    EXPECT_EQ(server_hello_extensions(flight), Bytes());
    EXPECT_TRUE(s->options[SSL_OPT_A] & R_SSL_OP_A_NO_RENEG_INDICATION);
}

}  // namespace
}  // namespace tls_server_test
