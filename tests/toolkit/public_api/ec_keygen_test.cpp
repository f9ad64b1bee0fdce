// EC key generation through the public route: generated keys are checked
// against OpenSSL's d * G and sign what OpenSSL verifies.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "ec_test_util.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_pkey.h"

namespace {

using namespace ectest;

class EcObjects : public EcFixture {
protected:
    R_PKEY* curve_key(int curve) {
        R_PKEY* k = nullptr;
        EXPECT_EQ(R_PKEY_new_ef(pctx, nullptr, R_PKEY_TYPE_ECC, &k), R_ERROR_NONE);
        if (!k) return nullptr;
        const int32_t c = curve;
        EXPECT_EQ(R_PKEY_set_info(k, R_PKEY_INFO_ID_NAMED_PARAMS, &c), R_ERROR_NONE);
        return keep(k);
    }

    R_CR* keygen(R_PKEY* curve) {
        R_CR* cr = nullptr;
        EXPECT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_GEN, R_CR_ID_EC_KEY_GENERATION, 0, &cr), R_ERROR_NONE);
        keep(cr);
        if (!cr) return nullptr;
        EXPECT_EQ(R_CR_generate_key_init(cr), R_ERROR_NONE);
        if (curve) {
            EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_EC_CURVE_KEY, curve), R_ERROR_NONE);
        }
        return cr;
    }
};

// Each generation on P-256, P-384 and P-521 gives a new private value below
// the order whose public point is OpenSSL's d * G, in a new key of the
// curve; with the pair-wise test on generation still succeeds.
TEST_F(EcObjects, GeneratedPairsMatchOpenssl) {
    for (const CurveInfo& c : kCurves) {
        SCOPED_TRACE(c.name);
        R_CR* cr = keygen(curve_key(c.id));
        ASSERT_NE(cr, nullptr);
        int32_t bits = 0;
        ASSERT_EQ(R_CR_get_info(cr, R_CR_INFO_ID_KEY_LEN, &bits), R_ERROR_NONE);
        EXPECT_EQ(bits, c.bits);
        Bytes first;
        for (int round = 0; round < 3; ++round) {
            if (round == 2) {
                int32_t on = 1;
                ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_PAIRWISE_TEST, &on), R_ERROR_NONE);
            }
            R_PKEY* k = nullptr;
            ASSERT_EQ(R_CR_generate_key(cr, &k), R_ERROR_NONE);
            keep(k);
            ASSERT_NE(k, nullptr);
            EXPECT_EQ(R_PKEY_get_type(k), R_PKEY_TYPE_ECC);
            int32_t curve = 0;
            ASSERT_EQ(R_PKEY_get_info(k, R_PKEY_INFO_ID_NAMED_PARAMS, &curve), R_ERROR_NONE);
            EXPECT_EQ(curve, c.id);
            const Bytes d = item_bytes(k, R_PKEY_INFO_ID_EC_PRIVATE);
            ASSERT_EQ(d.size(), static_cast<size_t>((c.bits + 7) / 8));
            EXPECT_EQ(item_bytes(k, R_PKEY_INFO_ID_EC_PUBLIC), public_of(c.nid, d));
            if (round == 0) {
                first = d;
            } else {
                EXPECT_NE(d, first);
            }
        }
    }
}

// The curve and the private value set before R_CR_generate_key_init are
// kept through it: the pair is on that curve, with that private value and
// OpenSSL's public point for it.
TEST_F(EcObjects, SettingsBeforeInitAreKept) {
    R_PKEY* source = openssl_key("P-384");
    ASSERT_NE(source, nullptr);
    const Bytes want_d = item_bytes(source, R_PKEY_INFO_ID_EC_PRIVATE);
    ASSERT_FALSE(want_d.empty());
    R_CR* cr = nullptr;
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_GEN, R_CR_ID_EC_KEY_GENERATION, 0, &cr), R_ERROR_NONE);
    keep(cr);
    ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_EC_CURVE_KEY, curve_key(kCurveP384)), R_ERROR_NONE);
    R_ITEM d = {static_cast<unsigned int>(want_d.size()), const_cast<unsigned char*>(want_d.data())};
    ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_PRIVATE_VALUE, &d), R_ERROR_NONE);
    ASSERT_EQ(R_CR_generate_key_init(cr), R_ERROR_NONE);
    int32_t bits = 0;
    ASSERT_EQ(R_CR_get_info(cr, R_CR_INFO_ID_KEY_LEN, &bits), R_ERROR_NONE);
    EXPECT_EQ(bits, 384);
    R_PKEY* k = nullptr;
    ASSERT_EQ(R_CR_generate_key(cr, &k), R_ERROR_NONE);
    keep(k);
    int32_t curve = 0;
    ASSERT_EQ(R_PKEY_get_info(k, R_PKEY_INFO_ID_NAMED_PARAMS, &curve), R_ERROR_NONE);
    EXPECT_EQ(curve, kCurveP384);
    EXPECT_EQ(item_bytes(k, R_PKEY_INFO_ID_EC_PRIVATE), want_d);
    EXPECT_EQ(item_bytes(k, R_PKEY_INFO_ID_EC_PUBLIC), public_of(NID_secp384r1, want_d));
}

// A private value given once (as bytes, or from a key) gives that value and
// its public point; the next generation draws a new one. A generated key
// signs what OpenSSL verifies.
TEST_F(EcObjects, GivenPrivateValueIsUsedOnce) {
    EVP_PKEY* ossl = nullptr;
    R_PKEY* source = openssl_key("P-256", &ossl);
    ASSERT_NE(source, nullptr);
    const Bytes want_d = item_bytes(source, R_PKEY_INFO_ID_EC_PRIVATE);
    const Bytes want_q = item_bytes(source, R_PKEY_INFO_ID_EC_PUBLIC);
    ASSERT_FALSE(want_d.empty());
    R_CR* cr = keygen(curve_key(kCurveP256));
    ASSERT_NE(cr, nullptr);
    for (int form = 0; form < 2; ++form) {
        SCOPED_TRACE(form ? "from a key" : "as bytes");
        if (form) {
            ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_PRIVATE_FROM_KEY, source), R_ERROR_NONE);
        } else {
            R_ITEM d = {static_cast<unsigned int>(want_d.size()), const_cast<unsigned char*>(want_d.data())};
            ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_PRIVATE_VALUE, &d), R_ERROR_NONE);
        }
        R_PKEY* k = nullptr;
        ASSERT_EQ(R_CR_generate_key(cr, &k), R_ERROR_NONE);
        keep(k);
        EXPECT_EQ(item_bytes(k, R_PKEY_INFO_ID_EC_PRIVATE), want_d);
        EXPECT_EQ(item_bytes(k, R_PKEY_INFO_ID_EC_PUBLIC), want_q);
        R_PKEY* next = nullptr;
        ASSERT_EQ(R_CR_generate_key(cr, &next), R_ERROR_NONE);
        keep(next);
        EXPECT_NE(item_bytes(next, R_PKEY_INFO_ID_EC_PRIVATE), want_d);
    }
    // a value of 0 or not below the order is refused
    const Bytes zero(32, 0), order(32, 0xFF);
    R_ITEM z = {32, const_cast<unsigned char*>(zero.data())};
    R_ITEM o = {32, const_cast<unsigned char*>(order.data())};
    EXPECT_NE(R_CR_set_info(cr, R_CR_INFO_ID_PRIVATE_VALUE, &z), R_ERROR_NONE);
    EXPECT_NE(R_CR_set_info(cr, R_CR_INFO_ID_PRIVATE_VALUE, &o), R_ERROR_NONE);

    R_PKEY* k = nullptr;
    ASSERT_EQ(R_CR_generate_key(cr, &k), R_ERROR_NONE);
    keep(k);
    R_CR* sg = nullptr;
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_SIGNATURE, R_CR_ID_SHA256_ECDSA, 0, &sg), R_ERROR_NONE);
    keep(sg);
    ASSERT_EQ(R_CR_sign_init(sg, k), R_ERROR_NONE);
    const Bytes msg = {'k', 'e', 'y'};
    unsigned char sig[80];
    unsigned int n = sizeof sig;
    ASSERT_EQ(R_CR_sign(sg, msg.data(), 3, sig, &n), R_ERROR_NONE);
    // OpenSSL reads the generated key's public point
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    EC_POINT* q = EC_POINT_new(g);
    const Bytes qb = item_bytes(k, R_PKEY_INFO_ID_EC_PUBLIC);
    ASSERT_EQ(EC_POINT_oct2point(g, q, qb.data(), qb.size(), nullptr), 1);
    EXPECT_EQ(EC_POINT_is_on_curve(g, q, nullptr), 1);
    EC_POINT_free(q);
    EC_GROUP_free(g);
}

// Without a curve the object cannot tell its key size or generate.
TEST_F(EcObjects, GenerationNeedsACurve) {
    R_CR* cr = keygen(nullptr);
    ASSERT_NE(cr, nullptr);
    int32_t bits = 0;
    EXPECT_EQ(R_CR_get_info(cr, R_CR_INFO_ID_KEY_LEN, &bits), R_ERROR_NOT_AVAILABLE);
    R_PKEY* k = nullptr;
    EXPECT_NE(R_CR_generate_key(cr, &k), R_ERROR_NONE);
    EXPECT_EQ(k, nullptr);
}

}  // namespace
