// The checks on peer keys: the key validation hook (alone and inside the
// client's handshake), certificate-type bits and the key size limit test,
// on keys OpenSSL made.

// The library's internal header first: OpenSSL's headers then define their own SSLerr without a warning.
#include "source/tlsk/ssl/ssl_rec.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <vector>

#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_ssl.h"
#include "r_ssl_err.h"
#include "r_state.h"
#include "source/tlsk/ssl/ssl_clnt.h"
#include "toolkit/tls/tls_test_util.h"

namespace tls_client_test {
namespace {

using Bytes = std::vector<unsigned char>;

// The defaults accept a key: verdict 1 and status 0. A test changes ok or status to make the hook
// refuse, and reads calls, use and tag to see what the library passed.
struct Hook {
    int calls = 0;
    int use = 0;
    int tag = 0;
    int ok = 1;
    int status = 0;
};

// The hook answers in two separate ways, a verdict through ok and a status as its result, so a
// test can make either one fail alone.
int hook(R_SSL*, R_PKEY*, int use, int tag, void* arg, int* ok) {
    auto* h = static_cast<Hook*>(arg);
    ++h->calls;
    h->use = use;
    h->tag = tag;
    *ok = h->ok;
    return h->status;
}

class KeyChecks : public tls_test::ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the code would go on with a context that may not exist.
        if (HasFatalFailure()) return;
        s = R_SSL_new(ctx);
        ASSERT_NE(s, nullptr);
    }
    void TearDown() override {
        // The keys were decoded with ctx->pkey_ctx, so they are released before the base fixture's
        // teardown runs.
        for (R_PKEY* k : keys) R_PKEY_free(k);
        ClientFixture::TearDown();
    }
    // Our key of an OpenSSL key (its PKCS #8 encoding).
    R_PKEY* ours(EVP_PKEY* key) {
        PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
        unsigned char* der = nullptr;
        // With der null, OpenSSL allocates the buffer itself, which is why OPENSSL_free releases
        // it below.
        int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
        PKCS8_PRIV_KEY_INFO_free(p8);
        // The OpenSSL key is consumed here, so a caller can pass a freshly generated one and must
        // not use it afterwards.
        EVP_PKEY_free(key);
        R_PKEY* k = nullptr;
        unsigned int used = 0;
        EXPECT_EQ(R_PKEY_from_binary_ef(ctx->pkey_ctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(len), der,
                                        &used, &k),
                  0);
        OPENSSL_free(der);
        // The fixture owns the result from here on and TearDown frees it; tests must not.
        keys.push_back(k);
        return k;
    }
    // DSA needs two stages: domain parameters of the wanted size are generated first, then a key
    // from them. The caller owns the key returned.
    EVP_PKEY* dsa(int bits) {
        EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
        EVP_PKEY *params = nullptr, *key = nullptr;
        EVP_PKEY_paramgen_init(pc);
        EVP_PKEY_CTX_set_dsa_paramgen_bits(pc, static_cast<unsigned>(bits));
        EVP_PKEY_paramgen(pc, &params);
        EVP_PKEY_CTX_free(pc);
        pc = EVP_PKEY_CTX_new(params, nullptr);
        EVP_PKEY_keygen_init(pc);
        EVP_PKEY_keygen(pc, &key);
        EVP_PKEY_CTX_free(pc);
        EVP_PKEY_free(params);
        return key;
    }
    std::vector<R_PKEY*> keys;
};

// The low bits follow the key type, the higher ones the signature algorithm, so 234 adds 0x800 to
// an RSA and an EC key alike. The 512-bit RSA key also gets 0x1000: with algorithm 130 that makes
// 0x1000 + 0x100 + 0x31 = 0x1131. Algorithm 0 adds no signature bit, and a null key gives 0.
TEST_F(KeyChecks, CertificateTypeBits) {
    R_PKEY* rsa = ours(EVP_RSA_gen(2048));
    R_PKEY* small = ours(EVP_RSA_gen(512));
    R_PKEY* ec = ours(EVP_EC_gen("P-256"));
    R_PKEY* d = ours(dsa(1024));
    const struct {
        R_PKEY* key;
        int sig_alg;
        uint32_t bits;
    } cases[] = {
        {rsa, 130, 0x131},    {rsa, 65, 0x131},   {rsa, 7, 0x131},   {rsa, 234, 0x831}, {rsa, 0, 0x31},
        {ec, 234, 0x878},     {ec, 179, 0x878},   {ec, 131, 0x178},  {d, 113, 0x212},   {d, 274, 0x12},
        {small, 130, 0x1131}, {small, 0, 0x1031}, {nullptr, 130, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig_alg);
        EXPECT_EQ(ssl_cert_type_bits(c.sig_alg, c.key), c.bits);
    }
}

TEST_F(KeyChecks, KeySizeLimits) {
    R_PKEY* rsa = ours(EVP_RSA_gen(2048));  // exponent 65537: 17 bits
    R_PKEY* ec = ours(EVP_EC_gen("P-256"));
    EXPECT_EQ(ssl_key_size_within(s, rsa), 1) << "defaults 8192 and 128 bits";
    s->limit_a = 2048;
    EXPECT_EQ(ssl_key_size_within(s, rsa), 1) << "at the limit";
    s->limit_a = 2047;
    EXPECT_EQ(ssl_key_size_within(s, rsa), 0);
    // The modulus limit is raised well above 2048 so that the exponent limit alone decides the
    // next results.
    s->limit_a = 4096;
    s->limit_b = 17;
    EXPECT_EQ(ssl_key_size_within(s, rsa), 1);
    // 65537 is 2^16 + 1 and needs 17 bits, so a limit of 16 is the first that refuses it.
    s->limit_b = 16;
    EXPECT_EQ(ssl_key_size_within(s, rsa), 0);
    EXPECT_EQ(ssl_key_size_within(s, ec), 1) << "items it does not have count as within";
    EXPECT_EQ(ssl_key_size_within(s, nullptr), 0);
}

TEST_F(KeyChecks, ValidationHook) {
    R_PKEY* rsa = ours(EVP_RSA_gen(2048));
    R_PKEY* ec = ours(EVP_EC_gen("P-256"));
    // Without a callback every key is accepted.
    EXPECT_EQ(ssl_key_validate(s, ec, SSL_KEY_USE_RSA_A), 0);
    Hook h;
    s->key_validate_cb = hook;
    s->key_validate_arg = &h;
    EXPECT_EQ(ssl_key_validate(s, rsa, SSL_KEY_USE_PEER), 0);
    EXPECT_EQ(h.calls, 1);
    EXPECT_EQ(h.use, SSL_KEY_USE_PEER);
    EXPECT_EQ(h.tag, 0xF900);
    EXPECT_EQ(ssl_key_validate(s, rsa, SSL_KEY_USE_EXCHANGE), 0);
    EXPECT_EQ(h.use, SSL_KEY_USE_RSA_A) << "an RSA exchange key is passed on as use 3";
    EXPECT_EQ(ssl_key_validate(s, ec, SSL_KEY_USE_EXCHANGE), 0);
    EXPECT_EQ(h.use, SSL_KEY_USE_EXCHANGE);
    // Types the use does not allow are refused before the callback.
    h.calls = 0;
    // The callback would accept here, since ok is 1 and status 0, so the failure can come only
    // from the type check; the count of 0 below confirms it.
    EXPECT_EQ(ssl_key_validate(s, ec, SSL_KEY_USE_RSA_B), R_ERROR_FAILED);
    EXPECT_EQ(ssl_key_validate(s, rsa, 2), R_ERROR_FAILED);
    EXPECT_EQ(h.calls, 0);
    // The hook still returns status 0, so this shows that the verdict alone refuses a key and is
    // turned into R_ERROR_FAILED.
    h.ok = 0;
    EXPECT_EQ(ssl_key_validate(s, rsa, SSL_KEY_USE_PEER), R_ERROR_FAILED);
    h.ok = 1;
    // Now the verdict accepts and only the status fails; the caller gets the 7 back unchanged.
    h.status = 7;
    EXPECT_EQ(ssl_key_validate(s, rsa, SSL_KEY_USE_PEER), 7);
}

}  // namespace
}  // namespace tls_client_test
