// P-521 on its fixed nine-limb field, what is its own: scalars at or above
// 2^521 leave the fixed routine and still give the right product, and only
// its own group is served. The products it shares with P-256 are tested for
// both in ec_fixed_curve_points_test.cpp.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto_kernel/ec/ec_local.h"
#include "crypto_kernel/ec/ec_p521.h"
#include "toolkit/ec/ec_test_util.h"

namespace {

class P521PointTest : public ectest::EcTest {
protected:
    void SetUp() override {
        BnTest::SetUp();
        og = EC_GROUP_new_by_curve_name(NID_secp521r1);
        ASSERT_NE(nullptr, og);
        ASSERT_EQ(0, r_ec_group_new(&g, mem));
        ASSERT_EQ(0, r_ec_group_set_curve(g, ri_ec_curve_find("p521v1")));
        ASSERT_EQ(0, r_ec_group_set_param(g, 7, 0, reinterpret_cast<const void*>(ri_ec_mul_wnaf)));
        ASSERT_EQ(1, ri_ec_p521_group(g));
        for (R_EC_POINT* pt : {&G, &P, &R}) r_ec_point_init(pt, mem);
        FromOsslPoint(&G, og, EC_GROUP_get0_generator(og));
        op = EC_POINT_new(og);
        BIGNUM* m = BN_new();
        ASSERT_EQ(1, BN_set_word(m, 0x5eed));
        ASSERT_EQ(1, BN_lshift(m, m, 400));
        ASSERT_EQ(1, BN_add_word(m, 12345));
        ASSERT_EQ(1, EC_POINT_mul(og, op, m, nullptr, nullptr, bnctx));
        BN_free(m);
        FromOsslPoint(&P, og, op);
    }
    void TearDown() override {
        for (R_EC_POINT* pt : {&G, &P, &R}) r_ec_point_free(pt, 0);
        EC_POINT_free(op);
        r_ec_group_free(g);
        EC_GROUP_free(og);
        BnTest::TearDown();
    }

    EC_GROUP* og = nullptr;
    R_EC_GROUP* g = nullptr;
    R_EC_POINT G, P, R;
    EC_POINT* op = nullptr;
};

TEST_F(P521PointTest, ScalarsFromTwoTo521LeaveTheFixedRoutine) {
    EC_POINT* want = EC_POINT_new(og);
    for (int bit : {521, 522, 575}) {
        BIGNUM* k = BN_new();
        BN_set_bit(k, bit);
        BN_add_word(k, 7);
        SCOPED_TRACE(OsslHex(k));
        R_BN* rk = New();
        SetFromOssl(rk, k);
        EXPECT_EQ(0, ri_ec_p521_applies(rk, &P, g));
        EXPECT_EQ(R_EC_ERR_BAD_VALUE, ri_ec_p521_mul(&R, rk, &P, g));
        // the word form marks the product broken instead of branching on k
        RI_EC_CT_RESULT words;
        ASSERT_EQ(0, ri_ec_p521_mul_words(&words, rk, &P, g));
        EXPECT_EQ(~static_cast<R_BN_WORD>(0), words.broken);
        ASSERT_EQ(1, EC_POINT_mul(og, want, nullptr, op, k, bnctx));
        ASSERT_EQ(0, r_ec_point_mul(&R, rk, &P, 0, g));
        EXPECT_EQ(Expect(og, want), Got(&R));
        BN_free(k);
    }
    EC_POINT_free(want);
}

TEST_F(P521PointTest, OtherGroupsAreNotServed) {
    R_EC_GROUP* other = nullptr;
    ASSERT_EQ(0, r_ec_group_new(&other, mem));
    ASSERT_EQ(0, r_ec_group_set_curve(other, ri_ec_curve_find("p384v1")));
    EXPECT_EQ(0, ri_ec_p521_group(other));
    R_BN* one = New();
    ASSERT_EQ(0, r_bn_set_word(one, 1, &ctx));
    EXPECT_EQ(0, ri_ec_p521_applies(one, &P, other));
    r_ec_group_free(other);
    // an explicit a other than -3 takes the general code
    R_EC_GROUP* custom = nullptr;
    ASSERT_EQ(0, r_ec_group_new(&custom, mem));
    ASSERT_EQ(0, r_ec_group_set_curve(custom, ri_ec_curve_find("p521v1")));
    ASSERT_EQ(1, ri_ec_p521_group(custom));
    R_BN* a = New();
    ASSERT_EQ(0, r_bn_set_word(a, 5, &ctx));
    ASSERT_EQ(0, r_ec_group_set_param(custom, 4, 0, a));
    EXPECT_EQ(0, ri_ec_p521_group(custom));
    r_ec_group_free(custom);
    EXPECT_EQ(1, ri_ec_p521_is_generator(&G));
    EXPECT_EQ(0, ri_ec_p521_is_generator(&P));
}

}  // namespace
