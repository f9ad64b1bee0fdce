// What the EC tests of the public route share: the curves with their
// OpenSSL names, the public point d * G computed by OpenSSL, and a fixture
// that reads OpenSSL's keys and keeps the keys and objects it hands out.
#ifndef TESTS_TOOLKIT_PUBLIC_API_EC_TEST_UTIL_H
#define TESTS_TOOLKIT_PUBLIC_API_EC_TEST_UTIL_H

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "public_fixture.h"
#include "r_cr.h"
#include "r_pkey.h"

namespace ectest {

using Bytes = std::vector<unsigned char>;

// Curve numbers of EC keys.
constexpr int kCurveP256 = 4122, kCurveP384 = 4124, kCurveP521 = 4125;

struct CurveInfo {
    int id;
    int nid;
    const char* name;
    int bits;
    unsigned int blind;  // bytes of an ECDSA blinding value: bits(n) - 1 bits
};
inline const CurveInfo kCurves[] = {
    {kCurveP256, NID_X9_62_prime256v1, "P-256", 256, 32},
    {kCurveP384, NID_secp384r1, "P-384", 384, 48},
    {kCurveP521, NID_secp521r1, "P-521", 521, 65},
};

using pubtest::unhex;

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The uncompressed public point d * G of a curve, computed by OpenSSL.
inline Bytes public_of(int nid, const Bytes& d) {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
    EC_POINT* q = EC_POINT_new(g);
    BIGNUM* x = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
    EC_POINT_mul(g, q, x, nullptr, nullptr, nullptr);
    Bytes out(EC_POINT_point2oct(g, q, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr));
    EC_POINT_point2oct(g, q, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
    BN_free(x);
    EC_POINT_free(q);
    EC_GROUP_free(g);
    return out;
}

// OpenSSL's digest-then-sign signature of msg with md, and its verdict on one.
inline Bytes ossl_digest_sign(EVP_PKEY* k, const EVP_MD* md, const Bytes& msg) {
    EVP_MD_CTX* mc = EVP_MD_CTX_new();
    size_t sl = 0;
    Bytes sig;
    if (EVP_DigestSignInit(mc, nullptr, md, nullptr, k) == 1 &&
        EVP_DigestSign(mc, nullptr, &sl, msg.data(), msg.size()) == 1) {
        sig.resize(sl);
        if (EVP_DigestSign(mc, sig.data(), &sl, msg.data(), msg.size()) == 1)
            sig.resize(sl);
        else
            sig.clear();
    }
    EVP_MD_CTX_free(mc);
    return sig;
}
inline bool ossl_digest_verify(EVP_PKEY* k, const EVP_MD* md, const Bytes& msg, const Bytes& sig) {
    EVP_MD_CTX* mc = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(mc, nullptr, md, nullptr, k) == 1 &&
                    EVP_DigestVerify(mc, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(mc);
    return ok;
}

inline Bytes item_bytes(R_PKEY* k, int id) {
    R_ITEM v = {0, nullptr};
    if (R_PKEY_get_info(k, id, &v) != 0 || !v.data) return {};
    return Bytes(v.data, v.data + v.len);
}

// The public contexts with a key context; keys and objects handed to keep()
// are freed at the end.
class EcFixture : public PublicContext {
protected:
    void SetUp() override {
        PublicContext::SetUp();
        ASSERT_EQ(R_PKEY_CTX_new_ef(lib, nullptr, &pctx), R_ERROR_NONE);
    }
    void TearDown() override {
        for (R_CR* c : crs) R_CR_free(c);
        for (R_PKEY* k : keys) R_PKEY_free(k);
        for (EVP_PKEY* k : ossl_keys) EVP_PKEY_free(k);
        R_PKEY_CTX_delete(&pctx);
        PublicContext::TearDown();
    }

    R_PKEY* keep(R_PKEY* k) {
        if (k) keys.push_back(k);
        return k;
    }
    R_CR* keep(R_CR* c) {
        if (c) crs.push_back(c);
        return c;
    }

    R_PKEY* key_from_der(const Bytes& der, int type = R_PKEY_TYPE_ECC) {
        R_PKEY* k = nullptr;
        unsigned int used = 0;
        EXPECT_EQ(
            R_PKEY_from_binary_ef(pctx, nullptr, 0, type, static_cast<unsigned int>(der.size()), der.data(), &used, &k),
            R_ERROR_NONE);
        return keep(k);
    }

    // A key pair made by OpenSSL (kept until the end) and the same key read here.
    R_PKEY* openssl_key(const char* curve, EVP_PKEY** ossl = nullptr) {
        EVP_PKEY* k = EVP_EC_gen(curve);
        if (!k) return nullptr;
        ossl_keys.push_back(k);
        if (ossl) *ossl = k;
        unsigned char* p = nullptr;
        const int n = i2d_PrivateKey(k, &p);
        const Bytes der(p, p + (n > 0 ? n : 0));
        OPENSSL_free(p);
        return key_from_der(der);
    }

    // Signs msg with a signature object (length query, then the signature).
    static int sign(R_CR* cr, const Bytes& msg, Bytes* out) {
        unsigned int n = 0;
        int st = R_CR_sign(cr, msg.data(), static_cast<unsigned int>(msg.size()), nullptr, &n);
        if (st) return st;
        out->assign(n, 0);
        st = R_CR_sign(cr, msg.data(), static_cast<unsigned int>(msg.size()), out->data(), &n);
        if (st == 0) out->resize(n);
        return st;
    }
    // 0 when the signature verifies, R_ERROR_FAILED when it does not; another
    // value when the call itself failed.
    static int verify(R_CR* cr, const Bytes& msg, const Bytes& sig) {
        static const unsigned char kNone = 0;
        int result = -1;
        const int st = R_CR_verify(cr, msg.data(), static_cast<unsigned int>(msg.size()),
                                   sig.empty() ? &kNone : sig.data(), static_cast<unsigned int>(sig.size()), &result);
        return st ? st : (result == 0 ? 0 : R_ERROR_FAILED);
    }

    R_PKEY_CTX* pctx = nullptr;
    std::vector<R_PKEY*> keys;
    std::vector<R_CR*> crs;
    std::vector<EVP_PKEY*> ossl_keys;
};

}  // namespace ectest

#endif
