// What the curve tests share: points moved between OpenSSL and the curve
// code, and both sides written as "x,y" in hex (or "inf") for comparison.
#ifndef TESTS_TOOLKIT_EC_EC_TEST_UTIL_H
#define TESTS_TOOLKIT_EC_EC_TEST_UTIL_H

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <string>

#include <gtest/gtest.h>

#include "crypto_kernel/ec/ec_local.h"
#include "toolkit/bn/bn_test_util.h"

namespace ectest {

class EcTest : public bntest::BnTest {
protected:
    // pt = OpenSSL's affine point p, with z = 1.
    void FromOsslPoint(R_EC_POINT* pt, const EC_GROUP* g, const EC_POINT* p) {
        BIGNUM *x = BN_new(), *y = BN_new();
        ASSERT_EQ(1, EC_POINT_get_affine_coordinates(g, p, x, y, bnctx));
        SetFromOssl(&pt->x, x);
        SetFromOssl(&pt->y, y);
        ASSERT_EQ(0, r_bn_set_word(&pt->z, 1, &ctx));
        pt->infinity = 0;
        BN_free(x);
        BN_free(y);
    }

    // OpenSSL's point as "inf" or "x,y" in hex.
    std::string Expect(const EC_GROUP* g, const EC_POINT* p) {
        if (EC_POINT_is_at_infinity(g, p)) return "inf";
        BIGNUM *x = BN_new(), *y = BN_new();
        EXPECT_EQ(1, EC_POINT_get_affine_coordinates(g, p, x, y, bnctx));
        std::string s = OsslHex(x) + "," + OsslHex(y);
        BN_free(x);
        BN_free(y);
        return s;
    }

    // An affine point of the curve code the same way.
    std::string Got(const R_EC_POINT* p) {
        if (p->infinity) return "inf";
        return Hex(&p->x) + "," + Hex(&p->y);
    }
};

}  // namespace ectest

#endif
