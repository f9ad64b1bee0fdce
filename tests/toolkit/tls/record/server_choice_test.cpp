// Which suites a server may choose: the certificate capability record from
// its certificate sets and temporary keys, and the choice over the client's
// offer and the server's list, by the client's or the server's order.

#include <openssl/x509v3.h>

#include "r_cert.h"
#include "r_pkey.h"
#include "record_peer.h"

namespace rec_test {
namespace {

// Builds identities with OpenSSL, passes them as DER through the toolkit's own parsers into a
// server context's certificate set, and checks which suite the choice gives. A test first fills
// the set with a certificate, its key and perhaps a temporary key, then makes suite lists from
// strings and compares the chosen name. The connection is created at the first choice and kept, so
// changes to its version or flags carry over to later choices in the same test.
Bytes cert_der(EVP_PKEY* key, bool sign_usage) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("choice"), -1, -1, 0);
    X509_set_issuer_name(x, n);
    // Key usage limits the certificate to signatures, which is all ECDHE needs from it. Without
    // the extension the key is unrestricted, so the RSA test's key may also serve for key
    // exchange.
    if (sign_usage) {
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, "critical,digitalSignature");
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
    }
    X509_sign(x, key, EVP_sha256());
    unsigned char* p = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer, which is why p is freed here
    // after the copy.
    int len = i2d_X509(x, &p);
    Bytes out(p, p + len);
    OPENSSL_free(p);
    X509_free(x);
    return out;
}

Bytes pkcs8_der(EVP_PKEY* key) {
    // PKCS#8 names the key's algorithm, so one parse with no fixed key type reads both RSA and EC
    // keys.
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    unsigned char* p = nullptr;
    int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
    Bytes out(p, p + len);
    OPENSSL_free(p);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return out;
}

class ServerChoice : public RecordFixture {
protected:
    void SetUp() override {
        RecordFixture::SetUp();
        ASSERT_EQ(R_CERT_CTX_new(lib, 0, 0, &cctx), 0);
        ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_server_method());
        ASSERT_NE(ctx, nullptr);
        pctx = ctx->pkey_ctx;
        if (ctx->cert == nullptr) ctx->cert = ssl_cert_new(ctx->mem);
        ASSERT_NE(ctx->cert, nullptr);
        // The library's DH and EC support, as its capability resources announce it.
        ssl_caps_add(SSL_CAP_DH | SSL_CAP_EC);
    }
    void TearDown() override {
        // The connection goes before its context, and the certificates before the context they
        // were parsed with. s is still null if the test never called choose.
        R_SSL_free(s);
        R_SSL_CTX_free(ctx);
        for (R_CERT* c : certs) R_CERT_delete(c);
        for (R_PKEY* k : keys) R_PKEY_free(k);
        R_CERT_CTX_delete(cctx);
        RecordFixture::TearDown();
    }
    R_PKEY* key_from(const Bytes& der) {
        R_PKEY* k = nullptr;
        unsigned int used = 0;
        // EXPECT and not ASSERT, as an ASSERT macro needs a function returning void.
        EXPECT_EQ(R_PKEY_from_binary_ef(pctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(der.size()),
                                        der.data(), &used, &k),
                  0);
        keys.push_back(k);
        return k;
    }
    // Puts an OpenSSL key and a certificate for it in the context's set.
    void add_identity(EVP_PKEY* key, bool sign_usage) {
        Bytes der = cert_der(key, sign_usage);
        R_CERT* c = nullptr;
        unsigned int used = 0;
        ASSERT_EQ(
            R_CERT_from_binary(cctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(), &used, &c),
            0);
        certs.push_back(c);
        ASSERT_EQ(ssl_set_cert(ctx->cert, c), 1);
        ASSERT_EQ(ssl_set_pkey(ctx->cert, key_from(pkcs8_der(key))), 1);
    }
    // A temporary key in a slot of the context's set (the set takes it).
    void add_tmp(int slot, EVP_PKEY* key) {
        R_PKEY* k = nullptr;
        Bytes der = pkcs8_der(key);
        unsigned int used = 0;
        ASSERT_EQ(R_PKEY_from_binary_ef(pctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(der.size()),
                                        der.data(), &used, &k),
                  0);
        // k is not recorded in keys: TearDown would otherwise free a key that the set already
        // took.
        ssl_cert_set_tmp(ctx->cert, slot, k);
    }
    SSL_SUITE_LIST* list(const char* str, SSL_SUITE_LIST** by_id = nullptr) {
        SSL_SUITE_LIST* l = nullptr;
        EXPECT_NE(ssl_create_cipher_list(SSL_SUITE_TLS1_2, &l, by_id, str, ctx->mem, ctx->cr_ctx), nullptr);
        // The fixture owns both lists, so callers use the raw pointers and free nothing.
        lists.emplace_back(l);
        if (by_id != nullptr) lists.emplace_back(*by_id);
        return l;
    }
    const char* choose(const SSL_SUITE_LIST* client, const SSL_SUITE_LIST* server, const SSL_SUITE_LIST* by_id) {
        if (s == nullptr) s = R_SSL_new(ctx);
        const R_SSL_CIPHER* c = ssl_choose_cipher(s, client, server, by_id);
        return c != nullptr ? c->name : "";
    }
    struct ListFree {
        void operator()(SSL_SUITE_LIST* l) const { ssl_suite_list_free(l); }
    };

    R_CERT_CTX* cctx = nullptr;
    R_PKEY_CTX* pctx = nullptr;
    R_SSL_CTX* ctx = nullptr;
    R_SSL* s = nullptr;
    std::vector<R_CERT*> certs;
    std::vector<R_PKEY*> keys;
    std::vector<std::unique_ptr<SSL_SUITE_LIST, ListFree>> lists;
};

constexpr const char* kOffer =
    "EDH-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES128-SHA256:EDH-DSS-AES128-SHA256";

TEST_F(ServerChoice, EcdsaCertificateWithCurveChoosesOnlyEcdheEcdsa) {
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    add_identity(ec, true);
    // The certificate's own P-256 key doubles as the temporary one. It is parsed again from DER,
    // so the two are separate toolkit objects.
    add_tmp(SSL_TMP_ECDH_256, ec);
    SSL_CERT_CAPS caps;
    ssl_cert_capabilities(ctx->cert, ctx->cert, &caps);
    EXPECT_TRUE(caps.b[SSL_AUTH_ECDSA]);
    EXPECT_TRUE(caps.b[SSL_CAPS_KX + SSL_KX_ECDHE]);
    EXPECT_FALSE(caps.b[SSL_AUTH_RSA]);
    EXPECT_FALSE(caps.b[SSL_CAPS_KX + SSL_KX_DHE]);
    EXPECT_FALSE(caps.b[SSL_AUTH_DSS]);
    SSL_SUITE_LIST* by_id = nullptr;
    SSL_SUITE_LIST* server = list("ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:AES128-GCM-SHA256", &by_id);
    // Without the preference bit the client's order rules: its first two suites need an RSA
    // certificate, so its third wins although the server lists ECDHE-ECDSA-AES128-SHA256 first.
    EXPECT_STREQ(choose(list(kOffer), server, by_id), "ECDHE-ECDSA-AES256-GCM-SHA384");
    // The server's order with its preference bit.
    s->flag_word |= 0x1;
    // The server's first suite is the client's fifth, and now wins over the client's third.
    EXPECT_STREQ(choose(list(kOffer), server, by_id), "ECDHE-ECDSA-AES128-SHA256");
    // Nothing ECDSA offered: no suite.
    EXPECT_STREQ(choose(list("AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256"), server, by_id), "");
    EVP_PKEY_free(ec);
}

TEST_F(ServerChoice, RsaServerWithoutDhParametersNeverChoosesDhe) {
    const ServerKeys& k = server_keys();
    add_identity(k.rsa, false);
    SSL_SUITE_LIST* by_id = nullptr;
    SSL_SUITE_LIST* server =
        list("EDH-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256:AES256-SHA", &by_id);
    // No curve and no DH parameters: only the RSA key exchange remains.
    EXPECT_STREQ(choose(list(kOffer), server, by_id), "AES128-GCM-SHA256");
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    add_tmp(SSL_TMP_ECDH_256, ec);
    // The connection already exists, yet it sees the key just added to the context's set. The
    // client's first suite still lacks DH parameters, so its second, ECDHE-RSA, replaces the
    // fourth.
    EXPECT_STREQ(choose(list(kOffer), server, by_id), "ECDHE-RSA-AES128-GCM-SHA256");
    EVP_PKEY_free(ec);
    // A TLS 1.2-only suite is never chosen by a TLS 1.1 connection.
    s->version = R_TLS1_1_VERSION;
    // All six offered suites use GCM or a SHA-256 MAC, which need TLS 1.2, so nothing is left.
    EXPECT_STREQ(choose(list(kOffer), server, by_id), "");
    EXPECT_STREQ(choose(list("AES256-SHA:AES128-GCM-SHA256"), server, by_id), "AES256-SHA");
}

TEST_F(ServerChoice, NoSetsNoCapabilities) {
    SSL_CERT_CAPS caps;
    // The nonzero fill proves that the call itself clears every entry.
    std::memset(&caps, 0x55, sizeof caps);
    ssl_cert_capabilities(nullptr, ctx->cert, &caps);
    for (unsigned char b : caps.b) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace rec_test
