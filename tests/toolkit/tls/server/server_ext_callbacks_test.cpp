// The server-side processing callbacks of the extension framework, called on
// negotiated entries the way the callback runner calls them: the client's
// signature_algorithms and its renegotiation_info.

#include "server_fixture.h"

#include "source/tlsk/ssl/tls_ext/r_tls_ext.h"

namespace tls_server_test {
namespace {

// Calls two server-side extension callbacks directly, with no handshake and no channels. SetUp
// adds one server connection to the fixture's context. Each case then builds a fresh entry, stores
// the client's bytes in it, runs the callback and reads status, alert and mode back from that same
// entry. The renegotiation test also reads the entry's data again, because the callback puts the
// server's answer where the client's payload was.
class ServerExtCallbacks : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        conn = R_SSL_new(sctx);
        ASSERT_NE(conn, nullptr);
        R_SSL_set_accept_state(conn);
        // The callbacks look at this field: the signature test later sets it to 0 and expects its
        // entry to be left unprocessed.
        conn->server = 1;
    }
    void TearDown() override {
        // The connection goes before the base class frees the context it was made from.
        R_SSL_free(conn);
        ServerFixture::TearDown();
    }
    // The entry as negotiated: it carries the client's payload.
    static TLS_EXT* with_payload(TLS_EXT* e, const Bytes& payload) {
        TLS_EXT_DATA d = {static_cast<uint32_t>(payload.size()), const_cast<unsigned char*>(payload.data())};
        EXPECT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_DATA, &d), 0);
        return e;
    }
    static int info(const TLS_EXT* e, int id) {
        // A start value that is none of the alerts expected here, so a getter that writes nothing
        // cannot pass for 0.
        int v = -7;
        EXPECT_EQ(TLS_EXT_GET_INFO(e, id, &v), 0);
        return v;
    }
    R_SSL* conn = nullptr;
};

TEST_F(ServerExtCallbacks, SignatureAlgorithmsOfTheClient) {
    struct Case {
        const char* name;
        // A two-byte length, then pairs of hash and signature bytes. In the first case 0x0008
        // covers four pairs: 04 01 (SHA-256 with RSA), 01 01 (MD5 with RSA), 04 01 again and 06 03
        // (SHA-512 with ECDSA).
        Bytes payload;
        int status;
        int alert;  // left in the entry (0 on success)
    } const cases[] = {
        {"known pairs, MD5 among them, one repeated",
         {0x00, 0x08, 0x04, 0x01, 0x01, 0x01, 0x04, 0x01, 0x06, 0x03},
         0,
         0},
        {"unknown pairs are skipped", {0x00, 0x04, 0x08, 0x04, 0x02, 0x01}, 0, 0},
        {"only unknown pairs", {0x00, 0x04, 0x08, 0x04, 0x08, 0x05}, R_ERROR_NOT_FOUND, 40},
        // Nothing the server signs with: MD5 is kept for what a client asks, never used.
        {"only MD5", {0x00, 0x02, 0x01, 0x01}, R_ERROR_NOT_FOUND, 40},
        {"an empty list", {0x00, 0x00}, R_ERROR_BAD_DATA, 50},
        {"an odd length", {0x00, 0x03, 0x04, 0x01, 0x02}, R_ERROR_BAD_DATA, 50},
        {"a length past the payload", {0x00, 0x04, 0x04, 0x01}, R_ERROR_BAD_DATA, 50},
        {"one byte", {0x00}, R_ERROR_BAD_DATA, 50},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TLS_EXT* e = nullptr;
        ASSERT_EQ(tls_ext_signature_algorithms_new(nullptr, 0, nullptr, &e), 0);
        with_payload(e, k.payload);
        EXPECT_EQ(tls_ext_process_signature_algorithms(e, conn, nullptr), k.status);
        EXPECT_EQ(info(e, TLS_EXT_INFO_ALERT), k.alert);
        // A failed callback leaves the entry in the mode to run, so it never counts as negotiated.
        EXPECT_EQ(info(e, TLS_EXT_INFO_MODE), k.status == 0 ? TLS_EXT_MODE_DONE : TLS_EXT_MODE_RUN);
        TLS_EXT_free(e);
        R_SSL_ERR_clear();
    }
    // A client's own offer is not processed at all.
    conn->server = 0;
    TLS_EXT* e = nullptr;
    ASSERT_EQ(tls_ext_signature_algorithms_new(nullptr, 0, nullptr, &e), 0);
    // The length says three bytes and none follow, which a server connection would reject as bad
    // data. A result of 0 therefore shows that the payload was not parsed.
    with_payload(e, {0x00, 0x03});
    EXPECT_EQ(tls_ext_process_signature_algorithms(e, conn, nullptr), 0);
    TLS_EXT_free(e);
}

TEST_F(ServerExtCallbacks, RenegotiationInfoOfTheClient) {
    Bytes client_prev(12), server_prev(12);
    for (size_t i = 0; i < 12; ++i) {
        client_prev[i] = static_cast<unsigned char>(0xa0 + i);
        server_prev[i] = static_cast<unsigned char>(0x30 + i);
    }
    // The client's 12 bytes come first and the server's follow, 24 in all. The callback takes the
    // previous values in this order.
    Bytes both = client_prev;
    both.insert(both.end(), server_prev.begin(), server_prev.end());
    TLS_EXT_DATA prev = {static_cast<uint32_t>(both.size()), both.data()};
    Bytes wrong = client_prev;
    // Only the last byte differs (0xab becomes 0x2b), so a comparison that stops early would miss
    // it.
    wrong[11] ^= 0x80;
    // Puts the one-byte length in front: 0x0c for one Finished value, 0x18 for both.
    auto payload = [](const Bytes& v) {
        Bytes p = {static_cast<unsigned char>(v.size())};
        p.insert(p.end(), v.begin(), v.end());
        return p;
    };
    struct Case {
        const char* name;
        bool renegotiating;
        Bytes payload;
        bool ok;
    } const cases[] = {
        {"first handshake, empty", false, {0x00}, true},
        {"first handshake, with content", false, {0x01, 0x00}, false},
        {"first handshake, no length byte", false, {}, false},
        {"renegotiation, the client's Finished", true, payload(client_prev), true},
        {"renegotiation, another Finished", true, payload(wrong), false},
        {"renegotiation, empty", true, {0x00}, false},
        {"renegotiation, both Finished values", true, payload(both), false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TLS_EXT* e = nullptr;
        ASSERT_EQ(tls_ext_renegotiation_info_new(nullptr, nullptr, 0, &e), 0);
        if (k.payload.empty()) {
            TLS_EXT_DATA none = {0, nullptr};
            ASSERT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_DATA, &none), 0);
        } else {
            with_payload(e, k.payload);
        }
        // A null third argument stands for a first handshake, and previous Finished values for a
        // renegotiation.
        int st = tls_ext_server_renegotiation_info(e, conn, k.renegotiating ? &prev : nullptr);
        if (!k.ok) {
            EXPECT_NE(st, 0);
            EXPECT_EQ(info(e, TLS_EXT_INFO_ALERT), 40);
            EXPECT_NE(info(e, TLS_EXT_INFO_MODE), TLS_EXT_MODE_DONE);
        } else {
            EXPECT_EQ(st, 0);
            EXPECT_EQ(info(e, TLS_EXT_INFO_MODE), TLS_EXT_MODE_DONE);
            // The answer: empty on a first handshake, else both sides' previous Finished values.
            TLS_EXT_DATA d = {0, nullptr};
            ASSERT_EQ(TLS_EXT_GET_INFO(e, TLS_EXT_INFO_DATA, &d), 0);
            EXPECT_EQ(Bytes(d.data, d.data + d.len), k.renegotiating ? payload(both) : Bytes{0x00});
        }
        TLS_EXT_free(e);
        R_SSL_ERR_clear();
    }
}

}  // namespace
}  // namespace tls_server_test
