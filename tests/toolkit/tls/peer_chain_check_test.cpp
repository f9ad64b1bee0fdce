// The peer chain check as a server connection calls it for a client's
// certificates: client chains made by the openssl tool (req and x509, a CA,
// an intermediate and client certificates) judged by the context's verify
// callback or, without one, by the built-in check over the context's store.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "r_cert.h"
#include "r_ssl_err.h"
#include "r_store.h"
#include "r_verify.h"
#include "source/tlsk/ssl/ssl_both.h"
#include "source/tlsk/ssl/ssl_clnt.h"
#include "source/tlsk/ssl/ssl_crt_verify.h"
#include "source/tlsk/ssl/ssl_sess.h"
#include "tls_test_util.h"

namespace tls_test {
namespace {

using Bytes = std::vector<unsigned char>;

// Returns the raw status of system(), which is 0 on success. Pass one command at a time: the
// redirection is added at the end and would cover only the last of several.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A CA, an intermediate under it and a client certificate under that; a stranger CA with its own client.
struct ClientPki {
    // Stays empty until the directory exists, which is how the destructor knows whether there is
    // anything to remove.
    std::string dir;
    // Turns true only after the last certificate is written; an early return from the constructor
    // leaves it false, and SetUp then fails with a message.
    bool ok = false;
    ClientPki() {
        // A writable array, because mkdtemp replaces the six X's in place.
        char tmpl[] = "/tmp/halv-peer-chain-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir = tmpl;
        const std::string d = dir + "/";
        FILE* f = std::fopen((d + "ext.cnf").c_str(), "w");
        if (f == nullptr) return;
        // These sections apply only to certificates signed through issue(), which picks one by
        // name. The self-signed ones made by ca() take their extensions from the tool's own
        // configuration.
        std::fputs(
            "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
            "[leaf]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=clientAuth\n",
            f);
        std::fclose(f);
        // With -nodes the private key is written unencrypted, so the tool does not stop to ask for
        // a passphrase. The spaces at both ends matter, as the string is pasted between other
        // arguments.
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
        // Returns the command's status, so 0 means success, while issue() below returns true for
        // success. The chain of calls that sets ok has to treat the two differently.
        auto ca = [&](const char* name, const char* cn) {
            return sh("openssl req -x509" + key + "-subj '/CN=" + cn + "' -days 2 -keyout " + d + name + ".key -out " +
                      d + name + ".crt");
        };
        // Makes a key and a request, then signs the request with the issuer's key. The issuer's
        // .crt and .key must already be in the directory, so issuers have to be made before what
        // they sign.
        auto issue = [&](const char* name, const char* cn, const char* issuer, const char* ext, int serial) {
            return sh("openssl req" + key + "-subj '/CN=" + cn + "' -keyout " + d + name + ".key -out " + d + name +
                      ".csr") == 0 &&
                   sh("openssl x509 -req -in " + d + name + ".csr -CA " + d + issuer + ".crt -CAkey " + d + issuer +
                      ".key -set_serial " + std::to_string(serial) + " -days 2 -extfile " + d + "ext.cnf -extensions " +
                      ext + " -out " + d + name + ".crt") == 0;
        };
        // Each step relies on files from earlier ones, and the && stops at the first failure. The
        // stranger gets the same common name as the first CA but a key of its own, so "lost" names
        // an issuer that looks like the anchor and was not signed by it.
        ok = ca("ca", "Client CA") == 0 && issue("sub", "Client Sub CA", "ca", "ca", 2) &&
             issue("client", "client one", "sub", "leaf", 3) && issue("direct", "client two", "ca", "leaf", 4) &&
             ca("stranger", "Client CA") == 0 && issue("lost", "client three", "stranger", "leaf", 5);
    }
    ~ClientPki() {
        if (!dir.empty()) sh("rm -rf " + dir);
    }
    // Reads the PEM file and returns its DER bytes, or an empty vector when the file cannot be
    // opened, parsed or encoded.
    Bytes der(const char* name) const {
        Bytes out;
        FILE* f = std::fopen((dir + "/" + name + ".crt").c_str(), "r");
        if (f == nullptr) return out;
        X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        unsigned char* p = nullptr;
        // With p null, i2d_X509 allocates the buffer itself and stores its address there, which is
        // why it is released with OPENSSL_free after the copy.
        int n = x != nullptr ? i2d_X509(x, &p) : 0;
        if (n > 0) out.assign(p, p + n);
        OPENSSL_free(p);
        X509_free(x);
        return out;
    }
};

const ClientPki& client_pki() {
    // Built on the first call and shared by the tests of this process, so the slow key generation
    // runs once and not at all when none of them is selected. The directory is removed at normal
    // process exit.
    static ClientPki p;
    return p;
}

// The callback is a plain function, so its script and its call count live in globals that the test
// resets before each run.
int g_cb_calls = 0;
int g_cb_answer = 0;
int g_cb_status = -1;  // written to the status when not -1

int chain_cb(R_SSL*, R_CERT**, int, void*, int* status) {
    ++g_cb_calls;
    // With -1 the status is left untouched, so the test sees the value that the chain check had
    // put there before asking.
    if (g_cb_status >= 0) *status = g_cb_status;
    return g_cb_answer;
}

// Empties the error queue while searching and does not stop at a match. Ask once per check: a
// second call would find nothing, whatever was there before.
bool queue_has(int reason) {
    bool found = false;
    for (uint32_t e; (e = R_SSL_ERR_peek(1, nullptr, nullptr, nullptr, nullptr)) != 0;)
        found = found || (R_ERR_GET_LIB(e) == R_ERR_LIB_SSL && static_cast<int>(R_ERR_GET_REASON(e)) == reason);
    return found;
}

// Keeps a server context whose store trusts the test CA, at most one connection at a time, and the
// parsed certificates.
class PeerChainCheck : public LibFixture {
protected:
    void SetUp() override {
        LibFixture::SetUp();
        ASSERT_TRUE(client_pki().ok) << "the openssl tool could not make the client certificates";
        ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_server_method());
        ASSERT_NE(ctx, nullptr);
        R_SSL_CTX_set_verify_mode(ctx, R_SSL_VERIFY_PEER | R_SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
        // The certificate context belongs to the SSL context and is only borrowed, so TearDown
        // does not delete it. cert() parses into it and cannot be used before this line.
        ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_CERT_CTX, &cctx), 0);
        R_CERT* anchor = cert("ca");
        R_STORE_SEARCH* s = nullptr;
        ASSERT_EQ(R_STORE_search_new(R_SSL_CTX_get_cert_store(ctx), nullptr, &s), 0);
        // The certificate gets a further reference before it goes into the store, because TearDown
        // deletes the one that cert() recorded.
        ASSERT_EQ(R_CERT_ctrl(anchor, R_CERT_CTRL_ADD_REF, nullptr), 0);
        ASSERT_EQ(R_STORE_search_set_field(s, R_STORE_FIELD_CERT, anchor), 0);
        // This value is what makes the certificate an anchor. The intermediate that a later test
        // adds gets none and serves only for building chains.
        int32_t trusted = R_STORE_VALUE_TRUSTED;
        ASSERT_EQ(R_STORE_search_set_field(s, R_STORE_FIELD_VALUE, &trusted), 0);
        ASSERT_EQ(R_STORE_search_add(s), 0);
        R_STORE_search_free(&s);
    }
    void TearDown() override {
        // The certificates were parsed in a context that belongs to ctx, so they have to go before
        // ctx does.
        for (R_CERT* c : certs) R_CERT_delete(c);
        R_SSL_free(conn);
        R_SSL_CTX_free(ctx);
        LibFixture::TearDown();
    }
    R_CERT* cert(const char* name) {
        // Each call parses anew, so asking twice for one name gives two separate objects, both
        // deleted in TearDown.
        const Bytes der = client_pki().der(name);
        R_CERT* c = nullptr;
        unsigned int used = 0;
        EXPECT_EQ(
            R_CERT_from_binary(cctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(), &used, &c),
            0);
        if (c != nullptr) certs.push_back(c);
        return c;
    }
    // A server connection in the middle of a handshake: it has its session.
    R_SSL* server_conn() {
        // The previous connection is released first, so each row starts without an old status,
        // session or extra chain. A pointer from an earlier call is dead from here on.
        R_SSL_free(conn);
        conn = R_SSL_new(ctx);
        EXPECT_NE(conn, nullptr);
        R_SSL_set_accept_state(conn);
        EXPECT_TRUE(SSL_GET_NEW_SESSION(conn, 0));
        return conn;
    }

    R_SSL_CTX* ctx = nullptr;
    R_CERT_CTX* cctx = nullptr;
    R_SSL* conn = nullptr;
    std::vector<R_CERT*> certs;
};

TEST_F(PeerChainCheck, TheBuiltInCheckJudgesClientChainsMadeByTheOpensslTool) {
    struct Case {
        const char* name;
        std::vector<const char*> chain;
        uint32_t flags;
        int accepted;
        long status;
        int alert;
    };
    // A missing intermediate and a foreign CA of the same name end alike: no issuer, and alert 48,
    // unknown_ca. Flags of 0 do not let a chain through: the otherwise good one is refused as not
    // verified, with alert 40, handshake_failure. The alert column is not read for accepted rows.
    const Case cases[] = {
        {"client under an intermediate it sends", {"client", "sub"}, R_VERIFY_FLAGS_DEFAULT, 1, 0, 0},
        {"client directly under the anchor", {"direct"}, R_VERIFY_FLAGS_DEFAULT, 1, 0, 0},
        {"intermediate not sent", {"client"}, R_VERIFY_FLAGS_DEFAULT, 0, R_VERIFY_STATUS_NO_ISSUER, 48},
        // its authority key identifier names another key than the anchor's
        {"a stranger CA of the same name", {"lost"}, R_VERIFY_FLAGS_DEFAULT, 0, R_VERIFY_STATUS_NO_ISSUER, 48},
        {"the check switched off", {"client", "sub"}, 0, 0, SSL_VERIFY_STATUS_NOT_VERIFIED, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        R_SSL* s = server_conn();
        ASSERT_EQ(R_SSL_set_verify_flags(s, c.flags), 0);
        std::vector<R_CERT*> chain;
        // The chain runs from the leaf upwards, as a peer sends it, and leaves out the anchor,
        // which the check must find in the store.
        for (const char* n : c.chain) chain.push_back(cert(n));
        R_SSL_ERR_clear();
        ssl_put_error(s, R_ERR_LIB_SSL, 1, 1, __FILE__, __LINE__);  // an older error an accepted chain clears
        EXPECT_EQ(SSL_VERIFY_CERT_CHAIN(s, chain.data(), static_cast<int>(chain.size())), c.accepted);
        EXPECT_EQ(R_SSL_get_verify_result(s), c.status);
        if (c.accepted) {
            EXPECT_EQ(R_SSL_ERR_peek(0, nullptr, nullptr, nullptr, nullptr), 0u);
            // P-256 keys signing with SHA-256 all the way: the pairing held, and nothing made it an EV chain.
            EXPECT_EQ(s->session->verify_outcome, static_cast<uint32_t>(SSL_VERIFY_OUTCOME_PAIRED));
        } else {
            EXPECT_EQ(ssl_verify_alert(static_cast<int>(R_SSL_get_verify_result(s))), c.alert);
            // Only a chain no check ran on records that no callback judged it.
            EXPECT_EQ(queue_has(R_SSL_R_NO_VERIFY_CALLBACK), c.status == SSL_VERIFY_STATUS_NOT_VERIFIED);
        }
    }
}

TEST_F(PeerChainCheck, AVerifyCallbackTakesThePlaceOfTheBuiltInCheck) {
    // Registered on the context before server_conn() makes a connection from it.
    R_SSL_CTX_set_verify_callback(ctx, chain_cb, nullptr);
    struct Case {
        const char* name;
        int answer;
        int status_written;  // -1: the callback leaves the status alone
        long status;
        bool no_callback_error;
    };
    // In the second row the callback does run, yet the missing-callback error is expected: it goes
    // with a status still at not verified, not with whether a callback was called.
    const Case cases[] = {
        // the stranger's chain would fail the built-in check: the callback's word counts
        {"accepts and says so", 1, 0, 0, false},
        {"rejects without a status", 0, -1, SSL_VERIFY_STATUS_NOT_VERIFIED, true},
        {"rejects with a status", 0, R_VERIFY_STATUS_EXPIRED, R_VERIFY_STATUS_EXPIRED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        R_SSL* s = server_conn();
        R_CERT* lost = cert("lost");
        g_cb_calls = 0;
        g_cb_answer = c.answer;
        g_cb_status = c.status_written;
        R_SSL_ERR_clear();
        EXPECT_EQ(SSL_VERIFY_CERT_CHAIN(s, &lost, 1), c.answer);
        // One call judges the whole chain; the callback is not asked per certificate.
        EXPECT_EQ(g_cb_calls, 1);
        EXPECT_EQ(R_SSL_get_verify_result(s), c.status);
        EXPECT_EQ(queue_has(R_SSL_R_NO_VERIFY_CALLBACK), c.no_callback_error);
    }
    // An empty chain is never accepted and no callback is asked.
    R_SSL* s = server_conn();
    g_cb_calls = 0;
    // The callback is set to accept, so a refusal here can only come from the chain check itself.
    g_cb_answer = 1;
    EXPECT_EQ(SSL_VERIFY_CERT_CHAIN(s, nullptr, 0), 0);
    EXPECT_EQ(g_cb_calls, 0);
}

// The Certificate message a connection sends: its certificate completed from the store, or its extra chain.
TEST_F(PeerChainCheck, TheSentChainIsCompletedFromTheStore) {
    // The store: the anchor (added in SetUp) and the intermediate.
    R_CERT* sub = cert("sub");
    {
        R_STORE_SEARCH* s = nullptr;
        ASSERT_EQ(R_STORE_search_new(R_SSL_CTX_get_cert_store(ctx), nullptr, &s), 0);
        // As in SetUp, the store needs a reference apart from the one TearDown deletes.
        ASSERT_EQ(R_CERT_ctrl(sub, R_CERT_CTRL_ADD_REF, nullptr), 0);
        ASSERT_EQ(R_STORE_search_set_field(s, R_STORE_FIELD_CERT, sub), 0);
        ASSERT_EQ(R_STORE_search_add(s), 0);
        R_STORE_search_free(&s);
    }
    const ClientPki& p = client_pki();
    struct Case {
        const char* name;
        const char* own;  // null: none
        bool omit_self_signed;
        const char* conn_extra;  // the connection's own extra chain: no completion
        std::vector<const char*> want;
    };
    // Completion climbs from the own certificate to its issuer until it reaches a self-signed one:
    // "client", then "sub", then "ca". The "lost" row is the subtle one, since the store does hold
    // a CA with its issuer's name; that CA has another key and must not be appended.
    const Case cases[] = {
        {"completed up to the anchor", "client", false, nullptr, {"client", "sub", "ca"}},
        {"the anchor left out", "client", true, nullptr, {"client", "sub"}},
        {"nothing in the store above it", "lost", false, nullptr, {"lost"}},
        {"a self-signed certificate is sent even with the flag", "ca", true, nullptr, {"ca"}},
        {"the connection's extra chain instead of the store", "client", false, "sub", {"client", "sub"}},
        {"no own certificate: the extra chain alone", nullptr, false, "direct", {"direct"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        R_SSL* s = server_conn();
        const int flag = c.omit_self_signed ? 1 : 0;
        // Set in every row, to 0 as well as to 1, and passed by address.
        ASSERT_EQ(R_SSL_set_info(s, R_SSL_INFO_PROTOCOL_FLAG_80, &flag), 0);
        if (c.conn_extra != nullptr) {
            ASSERT_EQ(R_SSL_ctrl(s, R_SSL_CTRL_EXTRA_CHAIN_CERT, 0, cert(c.conn_extra)), 1);
        }
        unsigned char* msg = nullptr;
        size_t len = 0;
        const int n = SSL3_OUTPUT_CERT_CHAIN(s, c.own != nullptr ? cert(c.own) : nullptr, &msg, &len);
        ASSERT_GT(n, 0);
        ASSERT_EQ(static_cast<size_t>(n), len);
        Bytes want;
        for (const char* w : c.want) {
            const Bytes d = p.der(w);
            // Each entry is a three-byte big-endian length followed by the DER bytes. A
            // certificate of 600 bytes gets 00 02 58 in front.
            want.push_back(static_cast<unsigned char>(d.size() >> 16));
            want.push_back(static_cast<unsigned char>(d.size() >> 8));
            want.push_back(static_cast<unsigned char>(d.size()));
            want.insert(want.end(), d.begin(), d.end());
        }
        const Bytes got(msg, msg + len);
        // The message came from the connection's allocator and goes back to it. It is copied out
        // first, so an assertion that ends the test below leaves nothing unreleased.
        R_MEM_free(s->mem, msg);
        // Four bytes of handshake header and three of list length; without them the indexing below
        // would run past the end.
        ASSERT_GE(got.size(), 7u);
        // 11 is the handshake type of a Certificate message.
        EXPECT_EQ(got[0], 11);
        // The header's length leaves out its own four bytes, and the list length leaves out all
        // seven. With one certificate of 600 bytes the message has 610 bytes, and the two fields
        // say 606 and 603.
        EXPECT_EQ(static_cast<size_t>(got[1]) << 16 | got[2] << 8 | got[3], got.size() - 4);
        EXPECT_EQ(static_cast<size_t>(got[4]) << 16 | got[5] << 8 | got[6], got.size() - 7);
        // Comparing the entire remainder also catches a wrong order, a duplicate or an extra
        // certificate.
        EXPECT_EQ(Bytes(got.begin() + 7, got.end()), want);
    }
}

}  // namespace
}  // namespace tls_test
