// What the message-syntax tests of the public surface share: a message
// context with a certificate and a key context beside it, certificates and
// keys read from the peer's DER and freed with the fixture, a message
// encoded to bytes, and the peer's parties (a key and a certificate for it,
// both also as DER).
#ifndef TESTS_TOOLKIT_PUBLIC_API_CMS_PUBLIC_FIXTURE_H
#define TESTS_TOOLKIT_PUBLIC_API_CMS_PUBLIC_FIXTURE_H

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <vector>

#include "public_fixture.h"
#include "r_cert.h"
#include "r_cms.h"
#include "r_pkey.h"

namespace cmspub {

using Bytes = std::vector<unsigned char>;

inline Bytes der_of_cert(X509* x) {
    unsigned char* p = nullptr;
    const int n = i2d_X509(x, &p);
    Bytes out(p, p + n);
    OPENSSL_free(p);
    return out;
}

// The PKCS #8 encoding of a private key.
inline Bytes der_of_key(EVP_PKEY* key) {
    Bytes out;
    unsigned char* q = nullptr;
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    const int m = i2d_PKCS8_PRIV_KEY_INFO(p8, &q);
    out.assign(q, q + m);
    OPENSSL_free(q);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return out;
}

// What a memory BIO holds.
inline Bytes bio_bytes(BIO* b) {
    BUF_MEM* m = nullptr;
    BIO_get_mem_ptr(b, &m);
    return Bytes(m->data, m->data + m->length);
}

}  // namespace cmspub

class CmsPublic : public PublicContext {
protected:
    using Bytes = cmspub::Bytes;

    void SetUp() override {
        PublicContext::SetUp();
        ASSERT_EQ(R_CMS_CTX_new(lib, nullptr, &cms), R_ERROR_NONE);
        ASSERT_EQ(R_CERT_CTX_new(lib, 0, 0, &certctx), R_ERROR_NONE);
        ASSERT_EQ(R_PKEY_CTX_new_ef(lib, nullptr, &pctx), R_ERROR_NONE);
    }
    void TearDown() override {
        for (R_CERT* c : certs) R_CERT_delete(c);
        for (R_PKEY* k : keys) R_PKEY_delete(&k);
        R_PKEY_CTX_delete(&pctx);
        R_CERT_CTX_delete(certctx);
        R_CMS_CTX_free(cms);
        PublicContext::TearDown();
    }
    // A party's certificate read here; freed with the fixture.
    template <class Party>
    R_CERT* cert_of(const Party& p) {
        R_CERT* c = nullptr;
        unsigned int used = 0;
        EXPECT_EQ(R_CERT_from_binary(certctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(p.cert_der.size()),
                                     p.cert_der.data(), &used, &c),
                  R_ERROR_NONE);
        certs.push_back(c);
        return c;
    }
    // A party's private key read here; freed with the fixture.
    template <class Party>
    R_PKEY* key_of(const Party& p) {
        R_PKEY* k = nullptr;
        unsigned int used = 0;
        EXPECT_EQ(R_PKEY_from_binary_ef(pctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(p.key_der.size()),
                                        p.key_der.data(), &used, &k),
                  R_ERROR_NONE);
        keys.push_back(k);
        return k;
    }
    // A message's encoding.
    Bytes encode(R_CMS_CONTENT* msg) {
        unsigned int n = 0;
        EXPECT_EQ(R_CMS_CONTENT_to_binary(msg, 0, 0, nullptr, &n), R_ERROR_NONE);
        Bytes out(n);
        EXPECT_EQ(R_CMS_CONTENT_to_binary(msg, 0, n, out.data(), &n), R_ERROR_NONE);
        return out;
    }

    R_CMS_CTX* cms = nullptr;
    R_CERT_CTX* certctx = nullptr;
    R_PKEY_CTX* pctx = nullptr;
    std::vector<R_CERT*> certs;
    std::vector<R_PKEY*> keys;
};

#endif
