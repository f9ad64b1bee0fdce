// The curves with a fixed field of their own (P-256 on four words, P-521 on
// nine limbs), one table of cases for both: k * G and k * P through
// r_ec_point_mul against OpenSSL's EC_POINT_mul and against a general
// routine of the curve code, for small scalars, the order's neighbourhood,
// values above it up to the field's top, word and window edges and seeded
// random ones; and u1 * G + u2 * Q against OpenSSL with zero, equal,
// opposite and random terms.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto_kernel/ec/ec_local.h"
#include "crypto_kernel/ec/ec_p256.h"
#include "crypto_kernel/ec/ec_p521.h"
#include "toolkit/ec/ec_test_util.h"

namespace {

// The general routine a curve's fixed products are compared with.
enum class TwinRoutine {
    kWindow,        // the window routine on a group of its own, made affine
    kConstantTime,  // the constant-time routine on the generic fixed-length field code
};

struct FixedCurve {
    const char* label;
    int nid;
    const char* record;  // the curve record's name
    int bits;            // the field's size: scalars up to 2^bits - 1 stay on the fixed routine
    long near;           // small scalars 1..near and the order's neighbourhood n - near .. n + near
    std::vector<long> below_top;
    std::vector<int> edge_bits;  // 2^b and 2^b - 1 for each
    unsigned long product_seed;
    unsigned long two_term_seed;
    TwinRoutine twin;
    bool fixed_q;  // Q = (0x5eed << 400 + 12345) * G; otherwise a random multiple
    int (*group)(const R_EC_GROUP*);
    int (*applies)(const R_BN*, const R_EC_POINT*, const R_EC_GROUP*);
    int (*mul_words)(RI_EC_CT_RESULT*, const R_BN*, const R_EC_POINT*, R_EC_GROUP*);
    int (*mul2)(R_EC_POINT*, const R_BN*, const R_BN*, const R_EC_POINT*, R_EC_GROUP*);
};

const FixedCurve kFixedCurves[] = {
    {"P256",
     NID_X9_62_prime256v1,
     "p256v1",
     256,
     33,
     {-1, -2, -3, -64},
     {6, 7, 63, 64, 65, 128, 191, 192, 251, 252, 255},
     0x256,
     0x5eed,
     TwinRoutine::kWindow,
     false,
     ri_ec_p256_group,
     ri_ec_p256_applies,
     ri_ec_p256_mul_words,
     ri_ec_p256_mul2},
    {"P521",
     NID_secp521r1,
     "p521v1",
     521,
     40,
     {-1, -2, -3, -32, -33},
     {5, 6, 10, 63, 64, 65, 128, 255, 256, 460, 512, 519, 520},
     0x521,
     0x5eed521,
     TwinRoutine::kConstantTime,
     true,
     ri_ec_p521_group,
     ri_ec_p521_applies,
     ri_ec_p521_mul_words,
     ri_ec_p521_mul2},
};

class FixedCurvePoints : public ectest::EcTest, public ::testing::WithParamInterface<FixedCurve> {
protected:
    void SetUp() override {
        BnTest::SetUp();
        const FixedCurve& c = GetParam();
        og = EC_GROUP_new_by_curve_name(c.nid);
        ASSERT_NE(nullptr, og);
        ASSERT_EQ(0, r_ec_group_new(&g, mem));
        ASSERT_EQ(0, r_ec_group_set_curve(g, ri_ec_curve_find(c.record)));
        ASSERT_EQ(0, r_ec_group_set_param(g, 7, 0, reinterpret_cast<const void*>(ri_ec_mul_wnaf)));
        ASSERT_EQ(1, c.group(g));
        ASSERT_EQ(0, r_ec_group_new(&generic, mem));
        ASSERT_EQ(0, r_ec_group_set_curve(generic, ri_ec_curve_find(c.record)));
        for (R_EC_POINT* pt : {&G, &Q, &R}) r_ec_point_init(pt, mem);
        FromOsslPoint(&G, og, EC_GROUP_get0_generator(og));
        oq = EC_POINT_new(og);
        BIGNUM* m = BN_new();
        if (c.fixed_q) {
            ASSERT_EQ(1, BN_set_word(m, 0x5eed));
            ASSERT_EQ(1, BN_lshift(m, m, 400));
            ASSERT_EQ(1, BN_add_word(m, 12345));
        } else {
            ASSERT_EQ(1, BN_rand_range(m, EC_GROUP_get0_order(og)));
        }
        ASSERT_EQ(1, EC_POINT_mul(og, oq, m, nullptr, nullptr, bnctx));
        BN_free(m);
        FromOsslPoint(&Q, og, oq);
    }
    void TearDown() override {
        for (R_EC_POINT* pt : {&G, &Q, &R}) r_ec_point_free(pt, 0);
        EC_POINT_free(oq);
        r_ec_group_free(g);
        r_ec_group_free(generic);
        EC_GROUP_free(og);
        BnTest::TearDown();
    }

    // The curve's general routine's product k * P.
    std::string Twin(const R_BN* k, const R_EC_POINT* P) {
        R_EC_POINT out;
        r_ec_point_init(&out, mem);
        if (GetParam().twin == TwinRoutine::kWindow) {
            EXPECT_EQ(0, ri_ec_mul_wnaf(&out, k, P, generic));
            if (!out.infinity) {
                EXPECT_EQ(0, generic->method->point_make_affine(&out, generic));
            }
        } else {
            EXPECT_EQ(0, ri_ec_ct_mul(&out, k, P, g));
        }
        std::string s = Got(&out);
        r_ec_point_free(&out, 0);
        return s;
    }

    // A seeded number of the field's size, reduced below the order when asked.
    BIGNUM* Random(std::mt19937_64& rng, bool below_order) {
        const int bits = GetParam().bits;
        std::vector<unsigned char> buf(static_cast<size_t>(bits + 7) / 8);
        for (auto& c : buf) c = static_cast<unsigned char>(rng());
        if (bits % 8 != 0) buf[0] &= static_cast<unsigned char>((1u << (bits % 8)) - 1);
        BIGNUM* b = BN_bin2bn(buf.data(), static_cast<int>(buf.size()), nullptr);
        if (below_order) BN_mod(b, b, EC_GROUP_get0_order(og), bnctx);
        return b;
    }

    EC_GROUP* og = nullptr;
    R_EC_GROUP* g = nullptr;
    R_EC_GROUP* generic = nullptr;
    R_EC_POINT G, Q, R;
    EC_POINT* oq = nullptr;
};

TEST_P(FixedCurvePoints, ProductsMatchOpenSslAndTheGeneralRoutine) {
    const FixedCurve& c = GetParam();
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
    // infinity), values above the order up to the field's top
    for (long d = 1; d <= c.near; d++) add_offset(nullptr, d);
    for (long d = -c.near; d <= c.near; d++) add_offset(n, d);
    BIGNUM* top = BN_new();
    BN_set_bit(top, c.bits);
    for (long d : c.below_top) add_offset(top, d);
    for (int bit : c.edge_bits) {
        BIGNUM* b = BN_new();
        BN_set_bit(b, bit);
        scalars.push_back(b);
        BIGNUM* m = BN_new();
        BN_set_bit(m, bit);
        BN_sub_word(m, 1);
        scalars.push_back(m);
    }
    std::mt19937_64 rng(c.product_seed);
    for (int i = 0; i < 40; i++) scalars.push_back(Random(rng, false));
    EC_POINT* want = EC_POINT_new(og);
    for (BIGNUM* k : scalars) {
        SCOPED_TRACE(OsslHex(k));
        R_BN* rk = New();
        SetFromOssl(rk, k);
        ASSERT_EQ(1, c.applies(rk, &Q, g));
        RI_EC_CT_RESULT words;
        ASSERT_EQ(0, c.mul_words(&words, rk, &Q, g));
        EXPECT_EQ(0u, words.broken);
        ASSERT_EQ(1, EC_POINT_mul(og, want, k, nullptr, nullptr, bnctx));
        ASSERT_EQ(0, r_ec_point_mul(&R, rk, &G, 0, g));
        EXPECT_EQ(Expect(og, want), Got(&R)) << "k * G";
        EXPECT_TRUE(R.infinity || Hex(&R.z) == "01") << "affine";
        EXPECT_EQ(Twin(rk, &G), Got(&R)) << "k * G, general routine";
        ASSERT_EQ(1, EC_POINT_mul(og, want, nullptr, oq, k, bnctx));
        ASSERT_EQ(0, r_ec_point_mul(&R, rk, &Q, 0, g));
        EXPECT_EQ(Expect(og, want), Got(&R)) << "k * P";
        EXPECT_TRUE(R.infinity || Hex(&R.z) == "01") << "affine";
        EXPECT_EQ(Twin(rk, &Q), Got(&R)) << "k * P, general routine";
        // the public product takes the same routine
        ASSERT_EQ(0, r_ec_point_mul_public(&R, rk, &Q, 0, g));
        EXPECT_EQ(Expect(og, want), Got(&R)) << "k * P, public";
        BN_free(k);
    }
    // the fixed field served these: the general window tables were never made
    EXPECT_EQ(nullptr, g->window_tables[0]);
    BN_free(top);
    EC_POINT_free(want);
}

// u1 * G + u2 * Q against OpenSSL with both terms, on Q = G (where the terms
// meet equal or opposite points) and on another Q.
TEST_P(FixedCurvePoints, TwoTermProductMatchesOpenSsl) {
    const FixedCurve& c = GetParam();
    const BIGNUM* n = EC_GROUP_get0_order(og);
    std::mt19937_64 rng(c.two_term_seed);
    auto word = [](unsigned long w) {
        BIGNUM* b = BN_new();
        BN_set_word(b, w);
        return b;
    };
    // n - a, taking a over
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
    BIGNUM* r1 = Random(rng, true);
    cases.push_back({word(0), word(5), false});
    cases.push_back({word(7), word(0), false});
    cases.push_back({word(0), word(0), false});
    cases.push_back({word(3), word(3), true});                 // 3G + 3G: equal terms
    cases.push_back({BN_dup(r1), n_minus(BN_dup(r1)), true});  // opposite terms: infinity
    cases.push_back({n_minus(word(1)), word(1), true});
    cases.push_back({n_minus(word(1)), n_minus(word(2)), false});
    for (int i = 0; i < 30; i++) cases.push_back({Random(rng, true), Random(rng, true), i % 5 == 0});
    EC_POINT* want = EC_POINT_new(og);
    for (Case& k : cases) {
        SCOPED_TRACE(OsslHex(k.u1) + " " + OsslHex(k.u2) + (k.q_is_g ? " G" : " Q"));
        R_BN* a = New();
        R_BN* b = New();
        SetFromOssl(a, k.u1);
        SetFromOssl(b, k.u2);
        ASSERT_EQ(1, EC_POINT_mul(og, want, k.u1, k.q_is_g ? EC_GROUP_get0_generator(og) : oq, k.u2, bnctx));
        ASSERT_EQ(0, c.mul2(&R, a, b, k.q_is_g ? &G : &Q, g));
        EXPECT_EQ(Expect(og, want), Got(&R));
        BN_free(k.u1);
        BN_free(k.u2);
    }
    BN_free(r1);
    EC_POINT_free(want);
}

INSTANTIATE_TEST_SUITE_P(Curves, FixedCurvePoints, ::testing::ValuesIn(kFixedCurves),
                         [](const ::testing::TestParamInfo<FixedCurve>& i) { return std::string(i.param.label); });

}  // namespace
