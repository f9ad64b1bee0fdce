// Validation of EC keys through the crypto context: OpenSSL's keys on the
// approved curves pass every check, keys with one part spoiled fail exactly
// the check that covers it, and keys on other curves fail the curve check.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "keyval_util.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_pkey.h"
#include "r_rand.h"
#include "source/common/crypto/r_cr_int.h"
#include "toolkit/public_api/ec_test_util.h"

namespace {

using namespace ectest;

// The order of P-256.
const char* const kP256Order = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

class EcKeyValidation : public EcFixture {
protected:
    // A key of curve id with the given parts (an empty part is left out).
    R_PKEY* key_of(int32_t curve, const Bytes& pub, const Bytes& priv) {
        R_PKEY* k = nullptr;
        EXPECT_EQ(R_PKEY_new_ef(pctx, nullptr, R_PKEY_TYPE_ECC, &k), R_ERROR_NONE);
        if (!keep(k)) return nullptr;
        EXPECT_EQ(R_PKEY_set_info(k, R_PKEY_INFO_ID_NAMED_PARAMS, &curve), R_ERROR_NONE);
        const std::pair<int, const Bytes*> parts[] = {{R_PKEY_INFO_ID_EC_PUBLIC, &pub},
                                                      {R_PKEY_INFO_ID_EC_PRIVATE, &priv}};
        for (const auto& p : parts) {
            if (p.second->empty()) continue;
            R_ITEM item = {static_cast<unsigned int>(p.second->size()), const_cast<unsigned char*>(p.second->data())};
            EXPECT_EQ(R_PKEY_set_info(k, p.first, &item), R_ERROR_NONE);
        }
        return k;
    }
    // The result mask (or the status of a failed run as a negative number).
    long validate(int alg, R_PKEY* key, unsigned int request, int type = 0) {
        return keyval_test::validate(cctx, alg, key, request, type);
    }
};

// The P-256 key of OpenSSL and spoiled forms of it, through the FIPS 186-4
// validation, the generic one and the default one.
TEST_F(EcKeyValidation, SoundKeysPassAndSpoiledPartsFailTheirCheck) {
    EVP_PKEY* ossl = EVP_EC_gen("P-256");
    ASSERT_NE(ossl, nullptr);
    ossl_keys.push_back(ossl);
    BIGNUM* dbn = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(ossl, "priv", &dbn), 1);
    Bytes d(32);
    BN_bn2binpad(dbn, d.data(), 32);
    BN_clear_free(dbn);
    const Bytes q = public_of(NID_X9_62_prime256v1, d);
    Bytes off_curve = q, short_point = q, other_d = d;
    off_curve.back() ^= 0x01;
    short_point.pop_back();
    other_d[31] ^= 0x01;
    const Bytes order = unhex(kP256Order);
    const Bytes zero(32, 0);
    struct Case {
        const char* what;
        int32_t curve;
        Bytes pub, priv;
        unsigned int request;
        long want;
    } cases[] = {
        {"sound key, every check", kCurveP256, q, d, R_CR_KEYVAL_ALL | R_CR_KEYVAL_PRIVATE | R_CR_KEYVAL_PAIR, 0},
        {"public part alone", kCurveP256, q, {}, R_CR_KEYVAL_ALL, 0},
        {"point off the curve", kCurveP256, off_curve, {}, R_CR_KEYVAL_PUBLIC, R_CR_KEYVAL_PUBLIC},
        {"point off the curve, every check", kCurveP256, off_curve, d, R_CR_KEYVAL_ALL, R_CR_KEYVAL_PUBLIC},
        {"point one octet short", kCurveP256, short_point, {}, R_CR_KEYVAL_PUBLIC, R_CR_KEYVAL_PUBLIC},
        {"private scalar 0", kCurveP256, q, zero, R_CR_KEYVAL_PRIVATE, R_CR_KEYVAL_PRIVATE},
        {"private scalar equal to the order", kCurveP256, q, order, R_CR_KEYVAL_PRIVATE, R_CR_KEYVAL_PRIVATE},
        {"pair of another scalar", kCurveP256, q, other_d, R_CR_KEYVAL_PUBLIC | R_CR_KEYVAL_PAIR, R_CR_KEYVAL_PAIR},
        {"pair of another scalar, private check", kCurveP256, q, other_d, R_CR_KEYVAL_PRIVATE, 0},
        {"no public point to check", kCurveP256, {}, d, R_CR_KEYVAL_PUBLIC, -R_ERROR_BAD_DATA},
        {"pair alone is no value check", kCurveP256, q, d, R_CR_KEYVAL_PAIR, -R_ERROR_BAD_DATA},
    };
    for (int alg : {R_CR_ID_KEY_VALIDATE_SP80056_FIPS186_4, R_CR_ID_KEY_VALIDATE_GENERIC, R_CR_ID_KEY_VALIDATE}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(alg) + ": " + c.what);
            EXPECT_EQ(validate(alg, key_of(c.curve, c.pub, c.priv), c.request), c.want);
        }
    }
}

// Curves outside the approved set fail the curve check (and every check that
// needs an approved curve); a curve below 224 bits fails the size rule.
TEST_F(EcKeyValidation, CurvesAndSizes) {
    struct Case {
        const char* curve;
        unsigned int request;
        long want;
    } cases[] = {
        {"P-384", R_CR_KEYVAL_ALL, 0},
        {"P-521", R_CR_KEYVAL_ALL, 0},
        {"K-283", R_CR_KEYVAL_ALL, 0},
        {"B-233", R_CR_KEYVAL_ALL, 0},
        {"secp256k1", R_CR_KEYVAL_ALL, R_CR_KEYVAL_CURVE},
        {"secp256k1", R_CR_KEYVAL_PUBLIC, 0},
        {"P-192", R_CR_KEYVAL_CURVE | R_CR_KEYVAL_PUBLIC, R_CR_KEYVAL_CURVE},
        {"P-192", R_CR_KEYVAL_SIZES | R_CR_KEYVAL_PUBLIC, R_CR_KEYVAL_SIZES},
        {"P-224", R_CR_KEYVAL_SIZES | R_CR_KEYVAL_PUBLIC, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.curve) + " " + std::to_string(c.request));
        R_PKEY* key = openssl_key(c.curve);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(validate(R_CR_ID_KEY_VALIDATE_SP80056_FIPS186_4, key, c.request), c.want);
    }
    // check types for RSA keys only do not take an EC key
    R_PKEY* key = openssl_key("P-256");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(validate(R_CR_ID_KEY_VALIDATE_GENERIC, key, R_CR_KEYVAL_PUBLIC, 5), -R_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(validate(R_CR_ID_KEY_VALIDATE_GENERIC, key, R_CR_KEYVAL_PUBLIC, 9), 0);
}

// EC validation takes the caller's random generator like every validation
// object, though its checks draw nothing; an object that is no generator,
// and any other information, are refused.
TEST_F(EcKeyValidation, TakesTheCallersRandomGenerator) {
    R_CR* random = nullptr;
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_RANDOM, R_CR_ID_RANDOM_HMAC_SHA256, 0, &random), R_ERROR_NONE);
    R_CR* digest = nullptr;
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_DIGEST, R_CR_ID_SHA256, 0, &digest), R_ERROR_NONE);
    R_PKEY* key = openssl_key("P-256");
    ASSERT_NE(key, nullptr);
    R_CR* cr = nullptr;
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_VALIDATE, R_CR_ID_KEY_VALIDATE_GENERIC, 0, &cr), R_ERROR_NONE);
    ASSERT_EQ(r_ck_pkeyval_set_key(cr, key), R_ERROR_NONE);
    EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_RANDOM, digest), R_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_RANDOM, random), R_ERROR_NONE);
    int32_t other = 1;
    EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_SIG_DER, &other), R_ERROR_NOT_SUPPORTED);
    unsigned int result = 0xdead;
    EXPECT_EQ(r_ck_pkeyval_validate(cr, 0, R_CR_KEYVAL_ALL, &result), R_ERROR_NONE);
    EXPECT_EQ(result, 0u);
    R_CR_free(cr);
    R_CR_free(digest);
    R_CR_free(random);
}

}  // namespace
