// Our server against our client over memory channels: every default suite
// with a megabyte each way, resumption on both sides, client certificates
// of each key kind accepted or refused, the older versions, and the
// server's refusal of a client's renegotiation.

#include "server_fixture.h"

#include <cstring>

#include "source/tlsk/ssl/ssl_clnt.h"

namespace tls_server_test {
namespace {

// Runs whole handshakes between the fixture's client and server and checks what both ends hold
// afterwards. A test first adjusts the contexts, calls pair() for fresh connections, narrows
// suites or sets a session on them, and then lets pump() carry the bytes; send() proves that the
// agreed keys work. Tests that need to see a single step move the bytes by hand instead. The
// server context is shared by the cases of a test, so version bits opened for one case are closed
// again after it, and connections are ended before their client context is freed.
TEST_F(ServerFixture, EveryDefaultSuiteCompletesAndMovesAMegabyteEachWay) {
    // A throwaway connection, made just to read the default suite list.
    R_SSL* probe = R_SSL_new(cctx);
    const SSL_SUITE_LIST* list = ssl_get_ciphers(probe);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 16);
    // The suite pointers are copied out before the probe is freed. Later they are compared by
    // identity with the suite in both connections' records.
    std::vector<const R_SSL_CIPHER*> suites(list->items, list->items + list->count);
    R_SSL_free(probe);
    for (const R_SSL_CIPHER* suite : suites) {
        SCOPED_TRACE(suite->name);
        pair();
        // Only the client is narrowed to one suite. The server keeps its defaults and its RSA,
        // ECDSA and DSA certificates, so it has to find the right key itself.
        ASSERT_EQ(ssl_set_cipher_list(c, suite->name), 1);
        ASSERT_TRUE(pump()) << errors;
        EXPECT_EQ(ssl_rec_get(s)->suite, suite);
        EXPECT_EQ(ssl_rec_get(c)->suite, suite);
        EXPECT_EQ(R_SSL_version(s), 0x0303);
        // send() writes at most 65536 bytes at a time, more than the 16384 a single record can
        // carry, so each full write spans several records.
        EXPECT_TRUE(send(c, cw, s, sr, 1 << 20));
        EXPECT_TRUE(send(s, sw, c, cr, 1 << 20));
    }
}

TEST_F(ServerFixture, OlderVersionsOnAServerThatAllowsThem) {
    struct {
        const R_SSL_METHOD* (*client)(void);
        // The option bit that switches this version off. It is cleared on both contexts for the
        // case.
        uint32_t off;
        int version;
        const char* suite;
    } const cases[] = {
        {R_SSL_TLS11_client_method, R_SSL_OP_A_NO_TLSv1_1, 0x0302, "ECDHE-ECDSA-AES128-SHA"},
        {R_SSL_TLS10_client_method, R_SSL_OP_A_NO_TLSv1, 0x0301, "EDH-RSA-AES256-SHA"},
        {R_SSL_TLS10_client_method, R_SSL_OP_A_NO_TLSv1, 0x0301, "AES128-SHA"},
        {R_SSL_TLS11_client_method, R_SSL_OP_A_NO_TLSv1_1, 0x0302, "EDH-DSS-AES128-SHA"},
        {R_SSL_SSL3_client_method, R_SSL_OP_A_NO_SSLv3, 0x0300, "AES128-SHA"},
        {R_SSL_SSL3_client_method, R_SSL_OP_A_NO_SSLv3, 0x0300, "EDH-RSA-AES256-SHA"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.suite);
        R_SSL_CTX* client = R_SSL_CTX_new(lib, k.client());
        ASSERT_NE(client, nullptr);
        R_SSL_CTX_set_verify_callback(client, accept_all, nullptr);
        // Both sides must have the version open: the client to offer it, the server to accept it.
        client->options[SSL_OPT_A] &= ~k.off;
        sctx->options[SSL_OPT_A] &= ~k.off;
        pair(nullptr, client);
        ASSERT_EQ(ssl_set_cipher_list(c, k.suite), 1);
        // The context's default list was chosen for TLS 1.2 alone.
        ASSERT_EQ(ssl_set_cipher_list(s, k.suite), 1);
        EXPECT_TRUE(pump()) << errors;
        EXPECT_EQ(R_SSL_version(s), k.version);
        EXPECT_TRUE(send(c, cw, s, sr, 40000));
        EXPECT_TRUE(send(s, sw, c, cr, 40000));
        // The connection made from this client context has to go before the context does.
        end();
        R_SSL_CTX_free(client);
        // Closes the version again, so the next case runs with no older version open but its own.
        sctx->options[SSL_OPT_A] |= k.off;
    }
}

TEST_F(ServerFixture, AClientOfferingOnlyADisabledVersionHearsProtocolVersion) {
    R_SSL_CTX* client = R_SSL_CTX_new(lib, R_SSL_TLS10_client_method());
    ASSERT_NE(client, nullptr);
    // Opened on the client alone; the server context keeps TLS 1.0 switched off.
    client->options[SSL_OPT_A] &= ~R_SSL_OP_A_NO_TLSv1;
    pair(nullptr, client);
    EXPECT_LT(R_SSL_do_handshake(c), 1);
    Bytes hello = drain(cw);
    R_BIO_write(sr, hello.data(), static_cast<int>(hello.size()));
    // Cleared after the client's step, so the error read below is one the server raised.
    R_SSL_ERR_clear();
    EXPECT_EQ(R_SSL_do_handshake(s), -1);
    // The low 12 bits of a packed error code are its reason.
    EXPECT_EQ(static_cast<int>(R_SSL_ERR_peek(1, nullptr, nullptr, nullptr, nullptr) & 0xfff),
              R_SSL_R_NO_PROTOCOLS_AVAILABLE);
    // The answer is the alert alone.
    Bytes alert = drain(sw);
    R_BIO_write(cr, alert.data(), static_cast<int>(alert.size()));
    EXPECT_LT(R_SSL_do_handshake(c), 1);
    // Alert 70 is protocol_version.
    EXPECT_EQ(ssl_rec_get(c)->fatal_alert, 70);
    end();
    R_SSL_CTX_free(client);
}

// ClientHellos built by hand: versions above ours negotiate TLS 1.2, whatever the first record's version says; a
// version below the protocol family gets no answer at all.
TEST_F(ServerFixture, TheClientsVersionAboveOursNegotiatesTlsOneTwo) {
    const struct {
        unsigned char record[2];
        unsigned char hello[2];
        bool answered;
    } cases[] = {{{3, 1}, {3, 4}, true},     {{3, 3}, {4, 1}, true},  {{3, 4}, {3, 4}, true}, {{3, 254}, {6, 3}, true},
                 {{3, 1}, {254, 254}, true}, {{3, 1}, {0, 0}, false}, {{3, 1}, {2, 0}, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.record[1]) + " " + std::to_string(k.hello[0]) + "." + std::to_string(k.hello[1]));
        pair();
        // version, random, no session id, four suites of RSA and ECDSA, null compression, no extensions
        Bytes body = {k.hello[0], k.hello[1]};
        // Fills up to 34 bytes: the two version bytes already there and 32 bytes of 7 as the
        // random.
        body.resize(2 + 32, 7);
        // An empty session id, 8 bytes of suites (C02F, 009C, 002F, C02B), then one compression
        // method, null. This brings the body to 34 + 13 = 47 bytes.
        body.insert(body.end(), {0, 0, 8, 0xC0, 0x2F, 0x00, 0x9C, 0x00, 0x2F, 0xC0, 0x2B, 1, 0});
        // Record header, then handshake header. With a 47-byte body the record length is 51 and
        // the message length 47, so the low byte of each length field is enough; a body of 252
        // bytes or more would need the higher ones too.
        Bytes rec = {22,
                     k.record[0],
                     k.record[1],
                     0,
                     static_cast<unsigned char>(body.size() + 4),
                     1,
                     0,
                     0,
                     static_cast<unsigned char>(body.size())};
        rec.insert(rec.end(), body.begin(), body.end());
        R_BIO_write(sr, rec.data(), static_cast<int>(rec.size()));
        R_SSL_ERR_clear();
        // The result is not checked, because even an accepted hello leaves the server waiting for
        // the client's next flight.
        R_SSL_do_handshake(s);
        Bytes out = drain(sw);
        if (!k.answered) {
            // Not even an alert goes out; the refusal shows only in the error queue.
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(static_cast<int>(R_SSL_ERR_peek(1, nullptr, nullptr, nullptr, nullptr) & 0xfff),
                      R_SSL_R_NO_PROTOCOLS_AVAILABLE);
            continue;
        }
        // A ServerHello of TLS 1.2 in a TLS 1.2 record.
        ASSERT_GE(out.size(), 11u);
        // Byte 0 is the record type (22, handshake), bytes 1 and 2 the record version, byte 5 the
        // message type (2, ServerHello), and bytes 9 and 10 the version chosen, 3.3.
        EXPECT_EQ(out[0], 22);
        EXPECT_EQ(out[2], 3);
        EXPECT_EQ(out[5], 2);
        EXPECT_EQ(out[9], 3);
        EXPECT_EQ(out[10], 3);
        EXPECT_EQ(R_SSL_version(s), R_TLS1_2_VERSION);
    }
}

TEST_F(ServerFixture, ASessionIsResumedOnBothSides) {
    pair();
    ASSERT_TRUE(pump()) << errors;
    EXPECT_FALSE(ssl_srvr_session_reused(s));
    // This reference keeps the session alive when pair() frees the connection it came from; it is
    // given back at the end of the test.
    R_SSL_SESSION* first = ssl_get1_session(c);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->session_id_len, 32u);
    // Both ends must hold the same id and the same 48-byte master key, since a resumption rests on
    // these two.
    EXPECT_EQ(std::memcmp(first->session_id, s->session->session_id, 32), 0);
    EXPECT_EQ(std::memcmp(first->master_key, s->session->master_key, 48), 0);
    EXPECT_EQ(ssl_ctx_sess_stat(sctx, SSL_SESS_CTRL_FIRST), 1);  // one session in the server's cache
    for (int again = 0; again < 2; ++again) {
        SCOPED_TRACE(again);
        pair();
        ssl_set_session(c, first);
        ASSERT_TRUE(pump()) << errors;
        EXPECT_TRUE(ssl_srvr_session_reused(s));
        // The client goes on with the very object it offered, not with a copy or a new session.
        EXPECT_EQ(c->session, first);
        EXPECT_EQ(std::memcmp(first->master_key, s->session->master_key, 48), 0);
        EXPECT_TRUE(send(c, cw, s, sr, 5000));
        EXPECT_TRUE(send(s, sw, c, cr, 5000));
    }
    // The two resumed handshakes count as hits; the full one before them does not.
    EXPECT_EQ(ssl_ctx_sess_stat(sctx, SSL_SESS_CTRL_FIRST + 1 + SSL_SESS_STAT_HITS), 2);
    // A session the server no longer holds is not resumed: a full handshake under a new id.
    ASSERT_EQ(ssl_ctx_flush_sessions(sctx, 0), 1);
    pair();
    // The client still offers its old id, but the server's cache has been flushed and cannot find
    // it.
    ssl_set_session(c, first);
    ASSERT_TRUE(pump()) << errors;
    EXPECT_FALSE(ssl_srvr_session_reused(s));
    EXPECT_NE(std::memcmp(first->session_id, s->session->session_id, 32), 0);
    ssl_session_free(first);
}

TEST_F(ServerFixture, ClientCertificatesOfEachKindAreCheckedAndProven) {
    struct {
        const char* own;
        const R_SSL_METHOD* (*client)(void);
        uint32_t off;
        const char* suite;
    } const cases[] = {
        {"rsa2048", R_SSL_TLS12_client_method, 0, "ECDHE-RSA-AES128-GCM-SHA256"},
        {"p256", R_SSL_TLS12_client_method, 0, "AES256-GCM-SHA384"},
        {"dsa2048", R_SSL_TLS12_client_method, 0, "EDH-RSA-AES128-SHA256"},
        {"rsa3072", R_SSL_TLS11_client_method, R_SSL_OP_A_NO_TLSv1_1, "AES128-SHA"},
        {"p384", R_SSL_TLS10_client_method, R_SSL_OP_A_NO_TLSv1, "ECDHE-RSA-AES256-SHA"},
        {"dsa2048", R_SSL_TLS11_client_method, R_SSL_OP_A_NO_TLSv1_1, "EDH-RSA-AES256-SHA"},
        {"rsa2048", R_SSL_SSL3_client_method, R_SSL_OP_A_NO_SSLv3, "AES128-SHA"},
    };
    // Counts the calls of accept_all on the server, which receives its address as the callback
    // argument.
    int server_verified = 0;
    R_SSL_CTX_set_verify_callback(sctx, accept_all, &server_verified);
    // The first flag makes the server ask for a certificate, the second makes a missing one fatal.
    R_SSL_CTX_set_verify_mode(sctx, R_SSL_VERIFY_PEER | R_SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.own) + " " + k.suite);
        R_SSL_CTX* client = R_SSL_CTX_new(lib, k.client());
        ASSERT_NE(client, nullptr);
        R_SSL_CTX_set_verify_callback(client, accept_all, nullptr);
        client->options[SSL_OPT_A] &= ~k.off;
        sctx->options[SSL_OPT_A] &= ~k.off;
        // The certificate is installed in the client context before pair() makes the connection
        // that has to present it.
        Own own(lib, client, k.own);
        ASSERT_TRUE(own.install(client));
        pair(nullptr, client);
        ASSERT_EQ(ssl_set_cipher_list(c, k.suite), 1);
        ASSERT_EQ(ssl_set_cipher_list(s, k.suite), 1);
        int before = server_verified;
        EXPECT_TRUE(pump()) << errors;
        // Exactly one more call: the server checked the client's chain once in this full
        // handshake.
        EXPECT_EQ(server_verified, before + 1);
        R_CERT** chain = nullptr;
        int count = 0;
        ASSERT_EQ(ssl_srvr_peer_chain(s, &chain, &count), 1);
        ASSERT_EQ(count, 1);
        unsigned char* der = nullptr;
        unsigned int len = 0;
        ASSERT_EQ(R_CERT_to_binary(chain[0], &der, &len), 0);
        // The certificate the server received must match, byte for byte, the file the client's was
        // loaded from.
        EXPECT_TRUE(Bytes(der, der + len) == cert_der(keys().cert(k.own)));
        // The encoding is released through the memory object of the certificate that produced it.
        R_MEM* mem = nullptr;
        R_CERT_get_info(chain[0], R_CERT_INFO_MEM, &mem);
        R_MEM_free(mem, der);
        EXPECT_TRUE(send(c, cw, s, sr, 3000));
        // The session keeps the certificate: a resumption of it finds the client's certificate again.
        ASSERT_NE(s->session, nullptr);
        ASSERT_EQ(s->session->peer, chain[0]);
        EXPECT_EQ(s->session->verify_result, 0);
        // Taken before the next pair(), which frees the connection holding it.
        R_SSL_SESSION* kept = ssl_get1_session(c);
        pair(nullptr, client);
        ASSERT_EQ(ssl_set_cipher_list(c, k.suite), 1);
        ASSERT_EQ(ssl_set_cipher_list(s, k.suite), 1);
        ssl_set_session(c, kept);
        EXPECT_TRUE(pump()) << errors;
        EXPECT_TRUE(ssl_srvr_session_reused(s));
        // A resumed handshake carries no certificate messages, so this one can only come from the
        // stored session. The chain read earlier belonged to a connection that pair() has since
        // freed.
        ASSERT_NE(s->session->peer, nullptr);
        ASSERT_EQ(R_CERT_to_binary(s->session->peer, &der, &len), 0);
        EXPECT_TRUE(Bytes(der, der + len) == cert_der(keys().cert(k.own)));
        R_CERT_get_info(s->session->peer, R_CERT_INFO_MEM, &mem);
        R_MEM_free(mem, der);
        ssl_session_free(kept);
        end();
        R_SSL_CTX_free(client);
        sctx->options[SSL_OPT_A] |= k.off;
    }
}

// A verify callback that turns every chain down. The test expects the alert that ssl_verify_alert
// gives for the result stored here.
int refuse(R_SSL*, R_CERT**, int, void*, int* result) {
    *result = 10;
    return 0;
}

TEST_F(ServerFixture, ARefusedOrMissingClientCertificateEndsTheHandshake) {
    R_SSL_CTX_set_verify_mode(sctx, R_SSL_VERIFY_PEER | R_SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    // No certificate at all: handshake_failure.
    pair();
    // The shared client context has no certificate yet, so this step has to come before the one
    // that installs it.
    EXPECT_FALSE(pump());
    EXPECT_EQ(ssl_rec_get(c)->fatal_alert, 40);
    // A certificate the callback refuses: the alert its result maps to.
    R_SSL_CTX_set_verify_callback(sctx, refuse, nullptr);
    Own own(lib, cctx, "rsa2048");
    ASSERT_TRUE(own.install(cctx));
    pair();
    EXPECT_FALSE(pump());
    EXPECT_EQ(ssl_rec_get(c)->fatal_alert, ssl_verify_alert(10));
    // Asked for but not insisted on: an empty list is accepted.
    R_SSL_CTX_set_verify_mode(sctx, R_SSL_VERIFY_PEER);
    // A new client context is needed, because the shared one now holds a certificate. The refusing
    // callback is still set on the server, yet the empty list gets through.
    R_SSL_CTX* bare = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
    R_SSL_CTX_set_verify_callback(bare, accept_all, nullptr);
    pair(nullptr, bare);
    EXPECT_TRUE(pump()) << errors;
    R_CERT** chain = nullptr;
    // Starts at -1, so that the 0 expected below must have been written by the call.
    int count = -1;
    ASSERT_EQ(ssl_srvr_peer_chain(s, &chain, &count), 1);
    EXPECT_EQ(count, 0);
    end();
    R_SSL_CTX_free(bare);
}

// The client asks for a new handshake on an established connection.
int client_renegotiate(R_SSL* conn) {
    // Both hooks must succeed before the handshake call can send the new ClientHello. The value -2
    // marks a request that never started, apart from the -1, 0 and 1 of a handshake call.
    if (!conn->method->ssl_renegotiate(conn) || !conn->method->ssl_renegotiate_check(conn)) return -2;
    return R_SSL_do_handshake(conn);
}

TEST_F(ServerFixture, AClientsRenegotiationIsRefusedByDefaultAndAllowedByTheFlag) {
    pair();
    ASSERT_TRUE(pump()) << errors;
    int ret = client_renegotiate(c);
    ASSERT_NE(ret, -2);
    Bytes hello = drain(cw);
    ASSERT_FALSE(hello.empty());
    R_BIO_write(sr, hello.data(), static_cast<int>(hello.size()));
    unsigned char buf[16];
    // Refused with a warning: the server waits for data as before, and the client hears no_renegotiation.
    EXPECT_LT(R_SSL_read(s, buf, sizeof buf), 0);
    // The refusal is not an error of the connection: the server simply wants more data.
    EXPECT_EQ(R_SSL_get_error(s, -1), R_SSL_ERROR_WANT_READ);
    Bytes alert = drain(sw);
    R_BIO_write(cr, alert.data(), static_cast<int>(alert.size()));
    EXPECT_LT(R_SSL_do_handshake(c), 1);
    // Alert 100 is no_renegotiation. It arrives as a warning, so the fatal alert stays 0.
    EXPECT_EQ(c->s3->warn_alert, 100);
    EXPECT_EQ(ssl_rec_get(c)->fatal_alert, 0);

    // Allowed: two renegotiations in a row, each secure, data passing after each.
    R_SSL_CTX_ctrl(sctx, R_SSL_CTX_CTRL_OR_FLAGS, SSL_FLAG_ALLOW_CLIENT_RENEGOTIATION, nullptr);
    pair();
    ASSERT_TRUE(pump()) << errors;
    // The second round starts from a connection that has already renegotiated, so its previous
    // Finished values are those of the first round.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NE(client_renegotiate(c), -2);
        for (int i = 0; i < 10; ++i) {
            Bytes to_s = drain(cw);
            R_BIO_write(sr, to_s.data(), static_cast<int>(to_s.size()));
            // The server is already established and meets the new handshake while reading. No
            // application data is waiting, so the result is ignored.
            R_SSL_read(s, buf, sizeof buf);
            Bytes to_c = drain(sw);
            R_BIO_write(cr, to_c.data(), static_cast<int>(to_c.size()));
            // The client's handshake call stands first in the condition so that it runs in each
            // round and takes in what the server just sent. The loop ends early only when the
            // client is done and nothing moved either way.
            if (R_SSL_do_handshake(c) == 1 && to_s.empty() && to_c.empty()) break;
        }
        EXPECT_EQ(R_SSL_do_handshake(c), 1);
        EXPECT_TRUE(send(c, cw, s, sr, 2000));
        EXPECT_TRUE(send(s, sw, c, cr, 2000));
    }
}

TEST_F(ServerFixture, AClientFlightHandedOverByteByByteCompletesTheHandshake) {
    // With a client certificate, so that every message the server reads arrives in pieces.
    R_SSL_CTX_set_verify_callback(sctx, accept_all, nullptr);
    R_SSL_CTX_set_verify_mode(sctx, R_SSL_VERIFY_PEER);
    Own own(lib, cctx, "p256");
    ASSERT_TRUE(own.install(cctx));
    pair();
    int a = 0, b = 0;
    int calls = 0;
    for (int round = 0; round < 20 && !(a == 1 && b == 1); ++round) {
        a = R_SSL_do_handshake(c);
        Bytes to_s = drain(cw);
        for (unsigned char byte : to_s) {
            R_BIO_write(sr, &byte, 1);
            b = R_SSL_do_handshake(s);
            ++calls;
            // Until the handshake is complete, an unfinished message may only make the server ask
            // for more; any other error stops the test at that byte.
            if (b != 1) {
                ASSERT_EQ(R_SSL_get_error(s, b), R_SSL_ERROR_WANT_READ);
            }
        }
        // With nothing from the client the byte loop does not run, so the server gets its turn
        // here.
        if (to_s.empty()) b = R_SSL_do_handshake(s);
        Bytes to_c = drain(sw);
        R_BIO_write(cr, to_c.data(), static_cast<int>(to_c.size()));
    }
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    // There is one call per client byte, so this bound confirms that the flights really were
    // handed over in pieces.
    EXPECT_GT(calls, 500);
    EXPECT_TRUE(send(c, cw, s, sr, 3000));
    EXPECT_TRUE(send(s, sw, c, cr, 3000));
}

}  // namespace
}  // namespace tls_server_test
