// The client's handshake hooks as a caller of the public headers sets them: the
// curves offered, the client-certificate callback and the key validation hook,
// each seen working against an OpenSSL server over memory channels.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "public_fixture.h"
#include "r_bio.h"
#include "r_cert.h"
#include "r_pkey.h"
#include "r_ssl.h"
#include "r_ssl_err.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A self-signed certificate over key.
X509* self_signed(EVP_PKEY* key, const char* cn) {
    // The caller frees the certificate. It is valid from an hour before now to an hour after.
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 5);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    // This is the certificate's own subject, changed in place and not to be freed. It is then
    // copied as the issuer, which makes the two equal.
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, n);
    X509_sign(x, key, EVP_sha256());
    return x;
}

// Returning 1 overrides the result of the chain check, so a self-signed client certificate passes.
// The proof that the client holds the key is checked apart from this callback.
int accept_any(int, X509_STORE_CTX*) { return 1; }

// An OpenSSL TLS 1.2 server with an ECDSA P-384 certificate that asks for a client certificate.
class Server {
public:
    // Minimum and maximum version are both TLS 1.2, so nothing else can be negotiated.
    Server() {
        key_ = EVP_EC_gen("P-384");
        X509* x = self_signed(key_, "server");
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_use_certificate(ctx_, x);
        SSL_CTX_use_PrivateKey(ctx_, key_);
        // SSL_VERIFY_PEER alone requests a certificate but does not insist on one, so a client
        // that sends none can still finish the handshake.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, accept_any);
        X509_free(x);
        ssl_ = SSL_new(ctx_);
        // The SSL object owns both channels from here on, and SSL_free releases them with it.
        SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        // An empty read channel then reports "try again" and not end of file, so the server waits
        // for the next bytes pump brings.
        BIO_set_mem_eof_return(SSL_get_rbio(ssl_), -1);
        SSL_set_accept_state(ssl_);
    }
    ~Server() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        EVP_PKEY_free(key_);
    }
    SSL* ssl() { return ssl_; }

private:
    EVP_PKEY* key_ = nullptr;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

// Fixture joining our client to an OpenSSL server without sockets. The client reads from rb and
// writes to wb, and pump carries the bytes across. Hooks are set in the test body, after SetUp and
// before the first pump.
class TlsClientHooks : public PublicContext {
protected:
    void SetUp() override {
        PublicContext::SetUp();
        ASSERT_EQ(R_SSL_library_init(), 0);
        ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        ASSERT_NE(ctx, nullptr);
        // The server's certificate is self-signed and no trust is set up for it, so the client
        // does not verify the chain.
        R_SSL_CTX_set_verify_mode(ctx, R_SSL_VERIFY_NONE);
        s = R_SSL_new(ctx);
        ASSERT_NE(s, nullptr);
        rb = R_BIO_new_mem();
        wb = R_BIO_new_mem();
        R_SSL_set_bio(s, rb, wb);
        R_SSL_set_connect_state(s);
    }
    void TearDown() override {
        // The connection goes before its context, and both before the library context in the base
        // class. The error queue is cleared so that a handshake failed on purpose leaves nothing
        // to the next test.
        R_SSL_free(s);
        R_SSL_CTX_free(ctx);
        R_SSL_ERR_clear();
        PublicContext::TearDown();
    }
    // Moves bytes between the two until neither moves; our last result.
    int pump() {
        int ours = 0;
        // Each round lets the client step, carries its output to the server, lets the server step
        // and carries the answer back for the next round. It ends when a round moves nothing,
        // either because the handshake is done or because one side is stuck; 20 rounds is the
        // upper limit. All state lives in the two connections, so a later call resumes where this
        // one stopped.
        for (int round = 0; round < 20; ++round) {
            ours = R_SSL_do_handshake(s);
            Bytes out;
            unsigned char buf[4096];
            for (int n; (n = R_BIO_read(wb, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
            if (!out.empty()) BIO_write(SSL_get_rbio(server.ssl()), out.data(), static_cast<int>(out.size()));
            SSL_do_handshake(server.ssl());
            // Sized to what is pending, so a single read takes the server's whole output.
            Bytes in(static_cast<size_t>(BIO_ctrl_pending(SSL_get_wbio(server.ssl()))));
            if (!in.empty()) BIO_read(SSL_get_wbio(server.ssl()), in.data(), static_cast<int>(in.size()));
            if (!in.empty()) R_BIO_write(rb, in.data(), static_cast<int>(in.size()));
            if (out.empty() && in.empty()) break;
        }
        return ours;
    }
    Server server;
    R_SSL_CTX* ctx = nullptr;
    R_SSL* s = nullptr;
    R_BIO* rb = nullptr;
    R_BIO* wb = nullptr;
};

TEST_F(TlsClientHooks, TheCurvesOfferedDecideTheGroup) {
    // Curve lists end with 0. An entry that is not accepted gives R_ERROR_BAD_DATA, a null
    // connection R_ERROR_NULL_ARG.
    const uint32_t unknown[] = {22, 0};
    EXPECT_EQ(R_SSL_set_curves(s, unknown), R_ERROR_BAD_DATA);
    EXPECT_EQ(R_SSL_set_curves(nullptr, unknown), R_ERROR_NULL_ARG);
    // The server's P-384 certificate must be on an offered curve too; the exchange takes the first offered.
    const uint32_t p521_first[] = {R_SSL_CURVE_SECP521R1, R_SSL_CURVE_SECP384R1, 0};
    ASSERT_EQ(R_SSL_set_curves(s, p521_first), 0);
    ASSERT_EQ(pump(), 1);
    EXPECT_EQ(SSL_get_negotiated_group(server.ssl()), NID_secp521r1);
}

TEST_F(TlsClientHooks, NullRestoresTheDefaultOffer) {
    const uint32_t p384[] = {R_SSL_CURVE_SECP384R1, 0};
    // P-384 is set first so that the reset can be seen: had the null been ignored, the exchange
    // would use P-384 and not P-256.
    ASSERT_EQ(R_SSL_set_curves(s, p384), 0);
    ASSERT_EQ(R_SSL_set_curves(s, nullptr), 0);
    ASSERT_EQ(pump(), 1);
    EXPECT_EQ(SSL_get_negotiated_group(server.ssl()), NID_X9_62_prime256v1);
}

// What give_cert needs from the test. It is reached through a global because the callback's
// parameters have no place for a user pointer.
struct CertAnswers {
    R_LIB_CTX* lib = nullptr;
    R_SSL_CTX* ctx = nullptr;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    int calls = 0;
};
CertAnswers g_answers;

// Asks to be called again once, then gives a P-256 certificate and its key.
int give_cert(R_SSL*, R_CERT** cert, R_PKEY** key) {
    CertAnswers& a = g_answers;
    // The count was 0 on the first call, which returns -1 to suspend the handshake. The second
    // call sees 1 and goes on to give the certificate.
    if (a.calls++ == 0) return -1;
    unsigned char* der = nullptr;
    int len = i2d_X509(a.cert, &der);
    R_CERT_CTX* cctx = nullptr;
    unsigned int used = 0;
    // The certificate context comes from the SSL context and is not deleted here, unlike pctx,
    // which this function creates.
    int st = R_SSL_CTX_get_info(a.ctx, R_SSL_CTX_INFO_CERT_CTX, &cctx);
    if (st == 0) st = R_CERT_from_binary(cctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(len), der, &used, cert);
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(a.key);
    unsigned char* kd = nullptr;
    int klen = i2d_PKCS8_PRIV_KEY_INFO(p8, &kd);
    PKCS8_PRIV_KEY_INFO_free(p8);
    R_PKEY_CTX* pctx = nullptr;
    // A failure in st skips the later reading steps, but the OpenSSL buffers are still freed on
    // every path.
    if (st == 0) st = R_PKEY_CTX_new_ef(a.lib, nullptr, &pctx);
    if (st == 0)
        st = R_PKEY_from_binary_ef(pctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(klen), kd, &used, key);
    OPENSSL_free(kd);
    R_PKEY_CTX_delete(&pctx);
    // 1 tells the client that a certificate and key were given, 0 that there are none.
    return st == 0 ? 1 : 0;
}

TEST_F(TlsClientHooks, TheClientCertificateCallbackAnswersTheServersRequest) {
    // Resets the global, and with it the call count that decides how give_cert answers.
    g_answers = CertAnswers();
    g_answers.lib = lib;
    g_answers.ctx = ctx;
    g_answers.key = EVP_EC_gen("P-256");
    g_answers.cert = self_signed(g_answers.key, "client");
    R_SSL_CTX_set_client_cert_cb(ctx, give_cert);
    // This pump stalls when the callback returns -1: the client has nothing to send, so no bytes
    // move. The connection reports that it waits for a certificate, and the next pump makes the
    // client ask again.
    int ret = pump();
    EXPECT_EQ(R_SSL_get_error(s, ret), R_SSL_ERROR_WANT_X509_LOOKUP);
    EXPECT_EQ(g_answers.calls, 1);
    ASSERT_EQ(pump(), 1);
    EXPECT_EQ(g_answers.calls, 2);
    // The server holds the certificate the callback gave, and checked the CertificateVerify made with its key.
    X509* seen = SSL_get1_peer_certificate(server.ssl());
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(X509_cmp(seen, g_answers.cert), 0);
    // The get1 call returned a reference of its own, released here.
    X509_free(seen);
    X509_free(g_answers.cert);
    EVP_PKEY_free(g_answers.key);
}

TEST_F(TlsClientHooks, WithoutACallbackTheServerGetsNoCertificate) {
    // The server asked for a certificate, yet the handshake completes without one.
    ASSERT_EQ(pump(), 1);
    EXPECT_EQ(SSL_get0_peer_certificate(server.ssl()), nullptr);
}

// Records the calls of validate in order. With refuse_use left at 0 the handshake goes through, as
// neither use seen here is refused.
struct Validation {
    std::vector<int> uses;
    std::vector<int> tags;
    int refuse_use = 0;
};

// The verdict goes out through *ok, while the return value of 0 says that the hook itself ran
// without error. A refusal is therefore not a failed callback.
int validate(R_SSL*, R_PKEY* key, int use, int tag, void* arg, int* ok) {
    auto* v = static_cast<Validation*>(arg);
    v->uses.push_back(use);
    v->tags.push_back(tag);
    *ok = key != nullptr && use != v->refuse_use;
    return 0;
}

TEST_F(TlsClientHooks, TheKeyValidationHookSeesThePeersKeysAndMayRefuseThem) {
    Validation v;
    R_SSL_set_key_validate_cb(s, validate, &v);
    ASSERT_EQ(pump(), 1);
    // The server's certificate arrives before its key exchange message, so its key is validated
    // first, and each key once.
    EXPECT_EQ(v.uses, (std::vector<int>{R_SSL_KEY_USE_PEER, R_SSL_KEY_USE_EXCHANGE}));
    for (int tag : v.tags) EXPECT_EQ(tag, R_SSL_KEY_VALIDATE_TAG);
}

TEST_F(TlsClientHooks, ARefusedExchangeKeyEndsTheHandshake) {
    Validation v;
    // Refuses only the second key, so both uses are still recorded before the handshake ends.
    v.refuse_use = R_SSL_KEY_USE_EXCHANGE;
    R_SSL_set_key_validate_cb(s, validate, &v);
    EXPECT_NE(pump(), 1);
    EXPECT_EQ(v.uses, (std::vector<int>{R_SSL_KEY_USE_PEER, R_SSL_KEY_USE_EXCHANGE}));
    EXPECT_FALSE(SSL_is_init_finished(server.ssl()));
    // The client's fatal alert reached the server.
    EXPECT_EQ(SSL_get_error(server.ssl(), SSL_do_handshake(server.ssl())), SSL_ERROR_SSL);
    // Removing the hook accepts every key again.
    R_SSL_set_key_validate_cb(s, nullptr, nullptr);
    R_SSL_set_key_validate_cb(nullptr, validate, &v);  // ignored
}

}  // namespace
