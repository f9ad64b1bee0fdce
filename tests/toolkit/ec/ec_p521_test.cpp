// P-521 on its fixed nine-limb field: k * P and k * G through
// r_ec_point_mul against OpenSSL's EC_POINT_mul and against the general
// constant-time routine (ri_ec_ct_mul, the same product on the generic
// fixed-length field code), for scalars around the order, above it, near
// 2^521, at word and window edges and seeded random ones; scalars at or
// above 2^521 leave the fixed routine and still give the right product;
// u1 * G + u2 * Q against OpenSSL with equal, opposite and random terms.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <random>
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

    // The general constant-time routine's product.
    std::string Twin(const R_BN* k, const R_EC_POINT* Q) {
        R_EC_POINT out;
        r_ec_point_init(&out, mem);
        EXPECT_EQ(0, ri_ec_ct_mul(&out, k, Q, g));
        std::string s = Got(&out);
        r_ec_point_free(&out, 0);
        return s;
    }

    EC_GROUP* og = nullptr;
    R_EC_GROUP* g = nullptr;
    R_EC_POINT G, P, R;
    EC_POINT* op = nullptr;
};

TEST_F(P521PointTest, ProductsMatchOpenSslAndTheGeneralRoutine) {
    const BIGNUM* n = EC_GROUP_get0_order(og);
    std::vector<BIGNUM*> scalars;
    auto add_offset = [&](const BIGNUM* base, long d) {
        BIGNUM* b = base != nullptr ? BN_dup(base) : BN_new();
        if (d >= 0)
            BN_add_word(b, static_cast<BN_ULONG>(d));
        else
            BN_sub_word(b, static_cast<BN_ULONG>(-d));
        scalars.push_back(b);
    };
    // small values (the table's own multiples), the order's neighbourhood
    // (where the last additions meet equal or opposite points or give
    // infinity), values above the order up to 2^521 - 1
    for (long d = 1; d <= 40; d++) add_offset(nullptr, d);
    for (long d = -40; d <= 40; d++) add_offset(n, d);
    BIGNUM* top = BN_new();
    BN_set_bit(top, 521);
    for (long d : {-1L, -2L, -3L, -32L, -33L}) add_offset(top, d);
    for (int bit : {5, 6, 10, 63, 64, 65, 128, 255, 256, 460, 512, 519, 520}) {
        BIGNUM* b = BN_new();
        BN_set_bit(b, bit);
        scalars.push_back(b);
        BIGNUM* c = BN_new();
        BN_set_bit(c, bit);
        BN_sub_word(c, 1);
        scalars.push_back(c);
    }
    std::mt19937_64 rng(0x521);
    for (int i = 0; i < 40; i++) {
        unsigned char buf[66];
        for (auto& c : buf) c = static_cast<unsigned char>(rng());
        buf[0] &= 1;
        scalars.push_back(BN_bin2bn(buf, sizeof buf, nullptr));
    }
    EC_POINT* want = EC_POINT_new(og);
    for (BIGNUM* k : scalars) {
        SCOPED_TRACE(OsslHex(k));
        R_BN* rk = New();
        SetFromOssl(rk, k);
        ASSERT_EQ(1, ri_ec_p521_applies(rk, &P, g));
        RI_EC_CT_RESULT words;
        ASSERT_EQ(0, ri_ec_p521_mul_words(&words, rk, &P, g));
        EXPECT_EQ(0u, words.broken);
        ASSERT_EQ(1, EC_POINT_mul(og, want, k, nullptr, nullptr, bnctx));
        ASSERT_EQ(0, r_ec_point_mul(&R, rk, &G, 0, g));
        EXPECT_EQ(Expect(og, want), Got(&R)) << "k * G";
        EXPECT_TRUE(R.infinity || Hex(&R.z) == "01") << "affine";
        EXPECT_EQ(Twin(rk, &G), Got(&R)) << "k * G, general routine";
        ASSERT_EQ(1, EC_POINT_mul(og, want, nullptr, op, k, bnctx));
        ASSERT_EQ(0, r_ec_point_mul(&R, rk, &P, 0, g));
        EXPECT_EQ(Expect(og, want), Got(&R)) << "k * P";
        EXPECT_EQ(Twin(rk, &P), Got(&R)) << "k * P, general routine";
        // the public product takes the same routine
        ASSERT_EQ(0, r_ec_point_mul_public(&R, rk, &P, 0, g));
        EXPECT_EQ(Expect(og, want), Got(&R)) << "k * P, public";
        BN_free(k);
    }
    // the fixed field served these: the general window tables were never made
    EXPECT_EQ(nullptr, g->window_tables[0]);
    BN_free(top);
    EC_POINT_free(want);
}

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

// u1 * G + u2 * Q against OpenSSL with both terms, on Q = G (where the terms
// meet equal or opposite points) and on another Q.
TEST_F(P521PointTest, TwoTermProductMatchesOpenSsl) {
    const BIGNUM* n = EC_GROUP_get0_order(og);
    std::mt19937_64 rng(0x5eed521);
    auto random_below_n = [&] {
        BIGNUM* b = BN_new();
        unsigned char buf[66];
        for (auto& c : buf) c = static_cast<unsigned char>(rng());
        BN_bin2bn(buf, sizeof buf, b);
        BN_mod(b, b, n, bnctx);
        return b;
    };
    auto word = [](unsigned long w) {
        BIGNUM* b = BN_new();
        BN_set_word(b, w);
        return b;
    };
    auto n_minus = [&](BIGNUM* a) {
        BIGNUM* b = BN_dup(n);
        BN_sub(b, b, a);
        BN_free(a);
        return b;
    };
    struct Case {
        BIGNUM *u1, *u2;
        bool q_is_g;
    };
    std::vector<Case> cases;
    BIGNUM* r1 = random_below_n();
    cases.push_back({word(0), word(5), false});
    cases.push_back({word(7), word(0), false});
    cases.push_back({word(0), word(0), false});
    cases.push_back({word(3), word(3), true});                 // equal terms
    cases.push_back({BN_dup(r1), n_minus(BN_dup(r1)), true});  // opposite terms: infinity
    cases.push_back({n_minus(word(1)), word(1), true});
    cases.push_back({n_minus(word(1)), n_minus(word(2)), false});
    for (int i = 0; i < 30; i++) cases.push_back({random_below_n(), random_below_n(), i % 5 == 0});
    EC_POINT* want = EC_POINT_new(og);
    for (Case& c : cases) {
        SCOPED_TRACE(OsslHex(c.u1) + " " + OsslHex(c.u2) + (c.q_is_g ? " G" : " Q"));
        R_BN* a = New();
        R_BN* b = New();
        SetFromOssl(a, c.u1);
        SetFromOssl(b, c.u2);
        ASSERT_EQ(1, EC_POINT_mul(og, want, c.u1, c.q_is_g ? EC_GROUP_get0_generator(og) : op, c.u2, bnctx));
        ASSERT_EQ(0, ri_ec_p521_mul2(&R, a, b, c.q_is_g ? &G : &P, g));
        EXPECT_EQ(Expect(og, want), Got(&R));
        BN_free(c.u1);
        BN_free(c.u2);
    }
    BN_free(r1);
    EC_POINT_free(want);
}

}  // namespace
