// A crypto context and a key context for tests of public-key objects, the
// keys and operation objects a test makes (released after it), and the
// OpenSSL helpers those tests use as their oracle.
#ifndef TESTS_TOOLKIT_PUBLIC_API_PKEY_FIXTURE_H
#define TESTS_TOOLKIT_PUBLIC_API_PKEY_FIXTURE_H

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "public_fixture.h"
#include "r_pkey.h"

namespace pktest {

using Bytes = std::vector<unsigned char>;

using pubtest::unhex;

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Bytes bn_bytes(const BIGNUM* n) {
    Bytes b(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, b.data());
    return b;
}
// A number parameter of an OpenSSL key (null when it has none).
inline BnPtr evp_bn(EVP_PKEY* k, const char* name) {
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(k, name, &b);
    return BnPtr(b);
}
inline Bytes evp_bytes(EVP_PKEY* k, const char* name) {
    BnPtr b = evp_bn(k, name);
    return b ? bn_bytes(b.get()) : Bytes();
}

// An OpenSSL key pair of alg ("DSA" or "DHX") on new FIPS 186-4 domain
// parameters of (L, N); null on failure. The caller frees it.
inline EVP_PKEY* ossl_ffc_key(const char* alg, int L, int N) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr);
    EVP_PKEY* params = nullptr;
    EVP_PKEY_paramgen_init(c);
    if (std::string(alg) == "DSA") {
        EVP_PKEY_CTX_set_dsa_paramgen_bits(c, L);
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(c, N);
    } else {
        EVP_PKEY_CTX_set_dh_paramgen_prime_len(c, L);
        EVP_PKEY_CTX_set_dh_paramgen_subprime_len(c, N);
    }
    EVP_PKEY_paramgen(c, &params);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY* key = nullptr;
    c = EVP_PKEY_CTX_new(params, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &key);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(params);
    return key;
}

}  // namespace pktest

// The public contexts with a key context added.
class PkeyContext : public PublicContext {
protected:
    void SetUp() override {
        PublicContext::SetUp();
        ASSERT_EQ(R_PKEY_CTX_new_ef(lib, nullptr, &pctx), R_ERROR_NONE);
    }
    void TearDown() override {
        for (R_CR* c : crs) R_CR_free(c);
        for (R_PKEY* k : keys) R_PKEY_free(k);
        R_PKEY_CTX_delete(&pctx);
        PublicContext::TearDown();
    }
    // An empty key of the type, released after the test.
    R_PKEY* new_key(int type) {
        R_PKEY* k = nullptr;
        EXPECT_EQ(R_PKEY_new_ef(pctx, nullptr, type, &k), R_ERROR_NONE);
        if (k) keys.push_back(k);
        return k;
    }
    static void set_bytes(R_PKEY* k, int id, const pktest::Bytes& v) {
        R_ITEM item = {static_cast<unsigned int>(v.size()), const_cast<unsigned char*>(v.data())};
        ASSERT_EQ(R_PKEY_set_info(k, id, &item), R_ERROR_NONE) << "key information " << id;
    }
    // An operation object of the class, released after the test.
    R_CR* new_cr(int cr_class, int alg) {
        R_CR* cr = nullptr;
        EXPECT_EQ(R_CR_new(cctx, cr_class, alg, 0, &cr), R_ERROR_NONE) << "algorithm " << alg;
        if (cr) crs.push_back(cr);
        return cr;
    }

    R_PKEY_CTX* pctx = nullptr;
    std::vector<R_PKEY*> keys;
    std::vector<R_CR*> crs;
};

#endif
