// client_certificate_url on the server: taken up only when the application
// gave the connection an entry whose callback fetches certificates; the
// client's CertificateURL is read into the URL list and the chain the callback
// hands over is checked like a received Certificate, at once or after the
// handshake reported a pending server extension. Malformed bodies end in
// their alerts.

#include "server_fixture.h"

#include <cstring>

#include "source/tlsk/ssl/tls_ext/r_tls_ext.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext_url.h"

namespace tls_server_test {
namespace {

const std::string kUrl = "http://certs.example/client.der";

Bytes url_body(unsigned char chain_type, const std::string& url, unsigned char padding = 1) {
    const size_t entry_len = 2 + url.size() + 1 + (padding == 1 ? 20 : 0);
    Bytes b = {chain_type, static_cast<unsigned char>(entry_len >> 8), static_cast<unsigned char>(entry_len),
               static_cast<unsigned char>(url.size() >> 8), static_cast<unsigned char>(url.size())};
    for (char ch : url) b.push_back(static_cast<unsigned char>(ch));
    b.push_back(padding);
    if (padding == 1) b.resize(b.size() + 20, 0x5a);
    return b;
}

int client_url_done(TLS_EXT*, R_SSL*, void*) { return 0; }

// What the server's fetching callback does.
struct Fetch {
    R_CERT* cert = nullptr;  // handed over when set
    bool finish = true;      // sets the entry's mode to done at once
    int fail_alert = 0;      // fails with this alert instead
    int calls = 0;
    std::string url_seen;
};

int server_fetch(TLS_EXT* ext, R_SSL* s, void* arg) {
    auto* f = static_cast<Fetch*>(arg);
    ++f->calls;
    const TLS_URL_LIST* list = ssl_srvr_url_list(s);
    if (list != nullptr && tls_ext_url_list_count(list) == 1) {
        const TLS_URL_ENTRY* e = tls_ext_url_list_entry(list, 0);
        f->url_seen.assign(reinterpret_cast<const char*>(e->url), e->url_len);
    }
    if (f->fail_alert != 0) {
        int alert = f->fail_alert;
        TLS_EXT_SET_INFO(ext, TLS_EXT_INFO_ALERT, &alert);
        return R_ERROR_FAILED;
    }
    if (!f->finish) return 0;
    if (f->cert != nullptr && ssl_srvr_set_peer_chain(s, &f->cert, 1) != 0) return R_ERROR_FAILED;
    int done = TLS_EXT_MODE_DONE;
    return TLS_EXT_SET_INFO(ext, TLS_EXT_INFO_MODE, &done);
}

void add_ext(R_SSL* conn, const Bytes& data, TLS_EXT_CB cb, void* arg) {
    TLS_EXT* e = nullptr;
    ASSERT_EQ(TLS_EXT_NEW(TLS_EXT_TYPE_CLIENT_CERT_URL, nullptr, conn, &e), 0);
    TLS_EXT_DATA d = {static_cast<uint32_t>(data.size()), const_cast<unsigned char*>(data.data())};
    TLS_EXT_CB_INFO info = {cb, arg, nullptr};
    if (!data.empty()) {
        ASSERT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_DATA, &d), 0);
    }
    ASSERT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_CB, &info), 0);
    ASSERT_EQ(R_SSL_set_info(conn, R_SSL_INFO_ADD_EXT, e), 0);
}

class ServerCertUrl : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        R_SSL_CTX_set_verify_callback(sctx, accept_all, &server_verified);
        R_SSL_CTX_set_verify_mode(sctx, R_SSL_VERIFY_PEER | R_SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
        own = new Own(lib, cctx, "rsa2048");
        ASSERT_TRUE(own->install(cctx));
        fetch.cert = own->cert;
    }
    void TearDown() override {
        end();
        delete own;
        ServerFixture::TearDown();
    }
    // A pair where the client offers client_certificate_url with body and the server (when serve) can fetch.
    void url_pair(const Bytes& body, bool serve = true) {
        pair();
        add_ext(c, body, client_url_done, nullptr);
        if (serve) add_ext(s, Bytes(), server_fetch, &fetch);
    }
    bool peer_is_own() {
        R_CERT** chain = nullptr;
        int count = 0;
        if (ssl_srvr_peer_chain(s, &chain, &count) != 1 || count != 1) return false;
        return chain[0] == own->cert && s->session != nullptr && s->session->peer == own->cert;
    }
    int server_verified = 0;
    Own* own = nullptr;
    Fetch fetch;
};

TEST_F(ServerCertUrl, TheChainTheCallbackFetchesIsCheckedAndProven) {
    url_pair(url_body(TLS_URL_CHAIN_INDIVIDUAL, kUrl));
    ASSERT_TRUE(pump()) << errors;
    EXPECT_EQ(fetch.calls, 1);
    EXPECT_EQ(fetch.url_seen, kUrl);
    EXPECT_EQ(server_verified, 1);
    EXPECT_TRUE(peer_is_own());
    // The client's negotiated list keeps the entry: the server answered it.
    EXPECT_EQ(TLS_EXT_F_EXT_LIST_CHECK_TYPE(tls_ext_conn_list(c), TLS_EXT_TYPE_CLIENT_CERT_URL), 0);
    EXPECT_TRUE(send(c, cw, s, sr, 2000));
}

TEST_F(ServerCertUrl, AFetchStillRunningIsReportedAndTheHandshakeGoesOnWhenItIsDone) {
    fetch.finish = false;
    url_pair(url_body(TLS_URL_CHAIN_PKIPATH, kUrl));
    EXPECT_FALSE(pump());
    EXPECT_EQ(fetch.calls, 1);
    int ret = R_SSL_do_handshake(s);
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(R_SSL_get_error(s, ret), R_SSL_ERROR_WANT_SERVER_EXT);
    EXPECT_EQ(fetch.calls, 1);  // waiting runs no callback again
    // The application finishes the fetch.
    R_CERT* chain[] = {own->cert};
    ASSERT_EQ(ssl_srvr_set_peer_chain(s, chain, 1), 0);
    TLS_EXT* e = nullptr;
    ASSERT_EQ(TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE(tls_ext_conn_list(s), TLS_EXT_TYPE_CLIENT_CERT_URL, &e, nullptr),
              0);
    int done = TLS_EXT_MODE_DONE;
    ASSERT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_MODE, &done), 0);
    ASSERT_TRUE(pump()) << errors;
    EXPECT_EQ(server_verified, 1);
    EXPECT_TRUE(peer_is_own());
    EXPECT_EQ(s->server_ext_pending, 0);
    // Outside a CertificateURL no chain is taken.
    EXPECT_NE(ssl_srvr_set_peer_chain(s, chain, 1), 0);
}

TEST_F(ServerCertUrl, WithoutAFetchingEntryTheOfferIsNotTakenUp) {
    url_pair(url_body(TLS_URL_CHAIN_INDIVIDUAL, kUrl), false);
    ASSERT_TRUE(pump()) << errors;
    // The client sent its certificate itself.
    EXPECT_EQ(TLS_EXT_F_EXT_LIST_CHECK_TYPE(tls_ext_conn_list(c), TLS_EXT_TYPE_CLIENT_CERT_URL), R_ERROR_NOT_FOUND);
    EXPECT_EQ(ssl_srvr_url_list(s), nullptr);
    EXPECT_EQ(server_verified, 1);
    R_CERT** chain = nullptr;
    int count = 0;
    ASSERT_EQ(ssl_srvr_peer_chain(s, &chain, &count), 1);
    EXPECT_EQ(count, 1);
}

// Bodies that fail and the alert the client receives; no fetch is asked for a body that does not read.
TEST_F(ServerCertUrl, MalformedBodiesAndFailedFetchesEndInTheirAlerts) {
    Bytes good = url_body(TLS_URL_CHAIN_INDIVIDUAL, kUrl);
    Bytes long_list = good;
    long_list[2] += 1;
    Bytes short_list = good;
    short_list[2] -= 1;
    struct Case {
        const char* name;
        Bytes body;
        int fail_alert;
        bool hand_nothing;
        int alert;
        int calls;
    } const cases[] = {
        {"two bytes", {0, 0}, 0, false, 50, 0},
        {"list past the body", long_list, 0, false, 50, 0},
        {"list short of the body", short_list, 0, false, 50, 0},
        {"chain type 2", url_body(2, kUrl), 0, false, 80, 0},
        {"entry without hash", url_body(TLS_URL_CHAIN_INDIVIDUAL, kUrl, 0), 0, false, 80, 0},
        {"fetch refused", good, 42, false, 42, 1},
        {"nothing fetched", good, 0, true, 40, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fetch.calls = 0;
        fetch.fail_alert = k.fail_alert;
        fetch.cert = k.hand_nothing ? nullptr : own->cert;
        url_pair(k.body);
        EXPECT_FALSE(pump());
        EXPECT_EQ(ssl_rec_get(c)->fatal_alert, k.alert) << errors;
        EXPECT_EQ(fetch.calls, k.calls);
        R_SSL_ERR_clear();
    }
}

}  // namespace
}  // namespace tls_server_test
