// The server asks for a new handshake (HelloRequest) and our client answers
// it; verify mode "once" keeps a client certificate checked on the
// connection from being asked for again.

#include "server_fixture.h"

#include <cstring>

namespace tls_server_test {
namespace {

// Puts the server connection into its renegotiation state and runs it: HelloRequest goes out; 1 when it did.
int server_renegotiate(R_SSL* conn) {
    if (!conn->method->ssl_renegotiate(conn) || !conn->method->ssl_renegotiate_check(conn)) return -2;
    return R_SSL_do_handshake(conn);
}

class ServerRenegotiation : public ServerFixture {
protected:
    // Moves the records of a renegotiation started by the server until both sides are done; the application reads
    // drive both state machines. True when the client completed a new handshake.
    bool run_renegotiation() {
        unsigned char buf[16];
        for (int i = 0; i < 12; ++i) {
            Bytes to_c = drain(sw);
            R_BIO_write(cr, to_c.data(), static_cast<int>(to_c.size()));
            R_SSL_read(c, buf, sizeof buf);
            Bytes to_s = drain(cw);
            R_BIO_write(sr, to_s.data(), static_cast<int>(to_s.size()));
            R_SSL_read(s, buf, sizeof buf);
            if (to_c.empty() && to_s.empty() && i > 1) break;
        }
        return R_SSL_do_handshake(c) == 1 && R_SSL_do_handshake(s) == 1;
    }
    long stat(R_SSL_CTX* ctx, int which) { return ssl_ctx_sess_stat(ctx, SSL_SESS_CTRL_FIRST + 1 + which); }
};

TEST_F(ServerRenegotiation, OurHelloRequestIsAnsweredByANewHandshake) {
    // Without the flag that lets clients renegotiate on their own: the server's request is what allows it.
    pair();
    ASSERT_TRUE(pump()) << errors;
    R_SSL_SESSION* first = ssl_get1_session(s);
    ASSERT_NE(first, nullptr);
    long accepts = stat(sctx, SSL_SESS_STAT_ACCEPT_GOOD);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(server_renegotiate(s), 1);
        Bytes request = drain(sw);
        // One encrypted record: the four bytes of HelloRequest under the record protection.
        ASSERT_GT(request.size(), 5u);
        EXPECT_EQ(request[0], 22);
        EXPECT_EQ(static_cast<size_t>(request[3] << 8 | request[4]) + 5, request.size());
        R_BIO_write(sw, request.data(), static_cast<int>(request.size()));
        ASSERT_TRUE(run_renegotiation()) << round;
        EXPECT_NE(s->session, first);
        EXPECT_TRUE(send(c, cw, s, sr, 3000));
        EXPECT_TRUE(send(s, sw, c, cr, 3000));
    }
    EXPECT_EQ(stat(sctx, SSL_SESS_STAT_ACCEPT_RENEGOTIATE), 4);  // two requests, two handshakes they led to
    EXPECT_EQ(stat(sctx, SSL_SESS_STAT_ACCEPT_GOOD), accepts + 2);
    ssl_session_free(first);

    // A client's renegotiation of its own is still refused after the requested ones completed: with a warning.
    ASSERT_TRUE(c->method->ssl_renegotiate(c) && c->method->ssl_renegotiate_check(c));
    R_SSL_do_handshake(c);
    Bytes hello = drain(cw);
    R_BIO_write(sr, hello.data(), static_cast<int>(hello.size()));
    unsigned char buf[16];
    EXPECT_LT(R_SSL_read(s, buf, sizeof buf), 0);
    EXPECT_EQ(R_SSL_get_error(s, -1), R_SSL_ERROR_WANT_READ);
    Bytes alert = drain(sw);
    R_BIO_write(cr, alert.data(), static_cast<int>(alert.size()));
    EXPECT_LT(R_SSL_do_handshake(c), 1);
    EXPECT_EQ(c->s3->warn_alert, 100);
    EXPECT_EQ(ssl_rec_get(c)->fatal_alert, 0);
}

TEST_F(ServerRenegotiation, ARequestBeforeAnyHandshakeIsRefused) {
    pair();
    // In accept mode the connection is in a handshake already: no request is started.
    EXPECT_EQ(server_renegotiate(s), -2);
    // Forced into the renegotiation state, it still sends nothing before a handshake completed.
    s->state = SSL_ST_RENEGOTIATE;
    EXPECT_EQ(R_SSL_do_handshake(s), -1);
    EXPECT_TRUE(drain(sw).empty());
}

TEST_F(ServerRenegotiation, VerifyOnceAsksForTheClientCertificateOnlyOnce) {
    struct Case {
        int mode;
        int checks_after_renegotiation;
    } cases[] = {
        {R_SSL_VERIFY_PEER | R_SSL_VERIFY_FAIL_IF_NO_PEER_CERT, 2},
        {R_SSL_VERIFY_PEER | R_SSL_VERIFY_FAIL_IF_NO_PEER_CERT | R_SSL_VERIFY_CLIENT_ONCE, 1},
    };
    int server_verified = 0;
    R_SSL_CTX_set_verify_callback(sctx, accept_all, &server_verified);
    Own own(lib, cctx, "rsa2048");
    ASSERT_TRUE(own.install(cctx));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        R_SSL_CTX_set_verify_mode(sctx, k.mode);
        server_verified = 0;
        pair();
        ASSERT_TRUE(pump()) << errors;
        ASSERT_EQ(server_verified, 1);
        ASSERT_NE(s->session->peer, nullptr);
        R_SSL_SESSION* first = ssl_get1_session(c);

        ASSERT_EQ(server_renegotiate(s), 1);
        ASSERT_TRUE(run_renegotiation());
        EXPECT_EQ(server_verified, k.checks_after_renegotiation);
        // Either way the connection's session names the client's certificate.
        ASSERT_NE(s->session->peer, nullptr);
        unsigned char* der = nullptr;
        unsigned int len = 0;
        ASSERT_EQ(R_CERT_to_binary(s->session->peer, &der, &len), 0);
        EXPECT_TRUE(Bytes(der, der + len) == cert_der(keys().cert("rsa2048")));
        R_MEM* mem = nullptr;
        R_CERT_get_info(s->session->peer, R_CERT_INFO_MEM, &mem);
        R_MEM_free(mem, der);
        EXPECT_TRUE(send(c, cw, s, sr, 1000));

        // A resumption of the first session does not ask in either mode.
        pair();
        ssl_set_session(c, first);
        ssl_session_free(first);
        ASSERT_TRUE(pump()) << errors;
        EXPECT_TRUE(ssl_srvr_session_reused(s));
        EXPECT_EQ(server_verified, k.checks_after_renegotiation);
        EXPECT_NE(s->session->peer, nullptr);
    }
}

}  // namespace
}  // namespace tls_server_test
