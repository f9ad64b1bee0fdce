// The fixed four-word P-256 field and the point routines on it: every field
// operation against the general number code (r_bn_mod_mul, r_bn_mod_inverse,
// plain addition and subtraction with a reduction) on edge and seeded random
// elements, and the point routines that are P-256's own: the MULX product
// against its portable twin, projective inputs, blinded scalars, the order
// arithmetic and the generator table. The products it shares with P-521 are
// tested for both in ec_fixed_curve_points_test.cpp.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/ec/ec_local.h"
#include "crypto_kernel/ec/ec_p256.h"
#include "tests/support/cpu_mask.h"
#include "toolkit/bn/bn_test_util.h"
#include "toolkit/ec/ec_test_util.h"

namespace {

using bntest::BnTest;

const char kPHex[] = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF";

class P256FieldTest : public BnTest {
protected:
    void SetUp() override {
        BnTest::SetUp();
        p = FromHex(kPHex);
    }

    // The element's four words (the number must fit).
    void Words(RI_P256_FE out, const R_BN* a) {
        ASSERT_LE(a->top, 4);
        for (int i = 0; i < 4; i++) out[i] = i < a->top ? a->d[i] : 0;
    }
    R_BN* FromWords(const RI_P256_FE w) {
        R_BN* b = New();
        EXPECT_EQ(0, r_bn_expand(b, 4, &ctx));
        std::memcpy(b->d, w, 4 * sizeof(R_BN_WORD));
        b->top = 4;
        b->neg = 0;
        ri_bn_trim(b);
        return b;
    }
    // Reference: a mod p through the general code.
    R_BN* Mod(const R_BN* a) {
        R_BN* r = New();
        EXPECT_EQ(0, r_bn_mod(r, a, p, &ctx));
        return r;
    }

    // Edge values (all reduced modulo p before use) and seeded random ones.
    std::vector<R_BN*> Values() {
        std::vector<R_BN*> out;
        const char* edges[] = {
            "0",
            "1",
            "2",
            "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFE",  // p - 1
            "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFD",  // p - 2
            "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",  // 2^256 - 1
            "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",  // 2^255 - 1
            "8000000000000000000000000000000000000000000000000000000000000000",  // 2^255
            "8000000000000000000000000000000000000000000000000000000000000001",  // 2^255 + 1
            "FFFFFFFF00000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",  // below p, differing from it in word 3
            "00000000FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001",  // 2^256 - p
        };
        for (const char* e : edges) out.push_back(Mod(FromHex(e)));
        std::mt19937_64 rng(256);
        for (int i = 0; i < 40; i++) {
            char buf[65];
            for (int j = 0; j < 64; j++) buf[j] = "0123456789ABCDEF"[rng() & 15];
            buf[64] = 0;
            out.push_back(Mod(FromHex(buf)));
        }
        return out;
    }

    R_BN* p = nullptr;
};

TEST_F(P256FieldTest, OperationsMatchTheGeneralNumberCode) {
    const std::vector<R_BN*> vals = Values();
    for (size_t i = 0; i < vals.size(); i++) {
        for (size_t j = 0; j < vals.size(); j += (i < 11 ? 1 : 7)) {
            const R_BN* a = vals[i];
            const R_BN* b = vals[j];
            SCOPED_TRACE(Hex(a) + " , " + Hex(b));
            RI_P256_FE aw, bw, am, bm, r, plain;
            Words(aw, a);
            Words(bw, b);
            ri_p256_to_mont(am, aw);
            ri_p256_to_mont(bm, bw);
            ri_p256_from_mont(plain, am);
            EXPECT_EQ(Hex(a), Hex(FromWords(plain))) << "round trip";

            R_BN* want = New();
            // product
            ASSERT_EQ(0, r_bn_mod_mul(want, a, b, p, &ctx));
            ri_p256_mul(r, am, bm);
            ri_p256_from_mont(plain, r);
            EXPECT_EQ(Hex(want), Hex(FromWords(plain))) << "product";
            // square
            ASSERT_EQ(0, r_bn_mod_mul(want, a, a, p, &ctx));
            ri_p256_sqr(r, am);
            ri_p256_from_mont(plain, r);
            EXPECT_EQ(Hex(want), Hex(FromWords(plain))) << "square";
            // sum
            R_BN* s = New();
            ASSERT_EQ(0, r_bn_add(s, a, b, &ctx));
            ri_p256_add(r, am, bm);
            ri_p256_from_mont(plain, r);
            EXPECT_EQ(Hex(Mod(s)), Hex(FromWords(plain))) << "sum";
            // the same on plain values: the sum is also fully reduced
            ri_p256_add(r, aw, bw);
            EXPECT_EQ(Hex(Mod(s)), Hex(FromWords(r))) << "plain sum";
            // difference: a - b + p, reduced
            ASSERT_EQ(0, r_bn_add(s, a, p, &ctx));
            ASSERT_EQ(0, r_bn_sub(s, s, b, &ctx));
            ri_p256_sub(r, aw, bw);
            EXPECT_EQ(Hex(Mod(s)), Hex(FromWords(r))) << "difference";
        }
        const R_BN* a = vals[i];
        SCOPED_TRACE(Hex(a));
        RI_P256_FE aw, am, r, plain;
        Words(aw, a);
        ri_p256_to_mont(am, aw);
        // negation
        R_BN* n = New();
        ASSERT_EQ(0, r_bn_sub(n, p, a, &ctx));
        ri_p256_neg(r, aw);
        EXPECT_EQ(Hex(Mod(n)), Hex(FromWords(r))) << "negation";
        // zero test
        EXPECT_EQ(r_bn_bit_length(a) == 0 ? ~static_cast<R_BN_WORD>(0) : 0, ri_p256_is_zero(aw));
        // inverse, 0 for 0
        ri_p256_inv(r, am);
        ri_p256_from_mont(plain, r);
        if (r_bn_bit_length(a) == 0) {
            EXPECT_EQ("0", Hex(FromWords(plain)));
        } else {
            R_BN* inv = New();
            ASSERT_EQ(0, r_bn_mod_inverse(inv, a, p, &ctx));
            EXPECT_EQ(Hex(inv), Hex(FromWords(plain))) << "inverse";
        }
    }
}

// The MULX product and its portable twin: the same words for every pair of
// edge and random elements, in and out of Montgomery form, also on words at
// or above p (the twins agree on unreduced inputs too), and both right
// against the general number code.
TEST_F(P256FieldTest, MulxAndPortableProductsAgree) {
    std::vector<R_BN*> vals = Values();
    for (const char* hex : {kPHex, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"})
        vals.push_back(FromHex(hex));
    std::mt19937_64 rng(0x256256);
    for (int i = 0; i < 200; i++) {
        char buf[65];
        for (int j = 0; j < 64; j++) buf[j] = "0123456789ABCDEF"[rng() & 15];
        buf[64] = 0;
        vals.push_back(Mod(FromHex(buf)));
    }
    // words of every product and square under one feature set
    auto run = [&] {
        std::vector<R_BN_WORD> out;
        for (size_t i = 0; i < vals.size(); i++) {
            RI_P256_FE aw, bw, r;
            Words(aw, vals[i]);
            Words(bw, vals[(i * 7 + 3) % vals.size()]);
            ri_p256_mul(r, aw, bw);
            out.insert(out.end(), r, r + 4);
            ri_p256_sqr(r, aw);
            out.insert(out.end(), r, r + 4);
            ri_p256_to_mont(r, aw);
            out.insert(out.end(), r, r + 4);
            ri_p256_inv(r, aw);
            out.insert(out.end(), r, r + 4);
        }
        return out;
    };
    const std::vector<R_BN_WORD> fast = run();
    std::vector<R_BN_WORD> portable;
    {
        halvtest::CpuFeatureMask masked({R_CPU_FEATURE_BMI2, R_CPU_FEATURE_ADX});
        portable = run();
    }
    ASSERT_EQ(fast.size(), portable.size());
    EXPECT_TRUE(fast == portable);
    // and the product is right: a b / 2^256 mod p
    R_BN* r256 = New();
    ASSERT_EQ(0, r_bn_set_word(r256, 1, &ctx));
    ASSERT_EQ(0, r_bn_shift_left(r256, r256, 256, &ctx));
    R_BN* rinv = New();
    ASSERT_EQ(0, r_bn_mod_inverse(rinv, Mod(r256), p, &ctx));
    for (size_t i = 0; i < vals.size(); i++) {
        RI_P256_FE got = {fast[16 * i], fast[16 * i + 1], fast[16 * i + 2], fast[16 * i + 3]};
        R_BN* want = New();
        ASSERT_EQ(0, r_bn_mod_mul(want, Mod(vals[i]), Mod(vals[(i * 7 + 3) % vals.size()]), p, &ctx));
        ASSERT_EQ(0, r_bn_mod_mul(want, want, rinv, p, &ctx));
        EXPECT_EQ(Hex(want), Hex(Mod(FromWords(got)))) << Hex(vals[i]);
    }
}

TEST_F(P256FieldTest, MontgomeryFormAcceptsUnreducedWords) {
    // every four-word value enters the field, also those at or above p
    for (const char* hex : {kPHex, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
                            "FFFFFFFF00000001000000000000000000000001000000000000000000000000"}) {
        SCOPED_TRACE(hex);
        R_BN* a = FromHex(hex);
        RI_P256_FE aw, am, plain;
        Words(aw, a);
        ri_p256_to_mont(am, aw);
        ri_p256_from_mont(plain, am);
        EXPECT_EQ(Hex(Mod(a)), Hex(FromWords(plain)));
    }
}

// ---- points ----

class P256PointTest : public ectest::EcTest {
protected:
    void SetUp() override {
        BnTest::SetUp();
        og = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
        ASSERT_NE(nullptr, og);
        ASSERT_EQ(0, r_ec_group_new(&g, mem));
        ASSERT_EQ(0, r_ec_group_set_curve(g, ri_ec_curve_find("p256v1")));
        ASSERT_EQ(0, r_ec_group_set_param(g, 7, 0, reinterpret_cast<const void*>(ri_ec_mul_wnaf)));
    }
    void TearDown() override {
        r_ec_group_free(g);
        EC_GROUP_free(og);
        BnTest::TearDown();
    }

    // G, and P = word * G both ours and OpenSSL's (returned; the caller frees it).
    EC_POINT* GeneratorAndMultiple(R_EC_POINT* G, R_EC_POINT* P, BN_ULONG word) {
        FromOsslPoint(G, og, EC_GROUP_get0_generator(og));
        EC_POINT* op = EC_POINT_new(og);
        BIGNUM* m = BN_new();
        EXPECT_EQ(1, BN_set_word(m, word));
        EXPECT_EQ(1, EC_POINT_mul(og, op, m, nullptr, nullptr, bnctx));
        BN_free(m);
        FromOsslPoint(P, og, op);
        return op;
    }

    EC_GROUP* og = nullptr;
    R_EC_GROUP* g = nullptr;
};

// The point routines over the MULX product and over its portable twin:
// k * G, k * P and u1 * G + u2 * Q the same on both, and OpenSSL's.
TEST_F(P256PointTest, ProductsAgreeWithMulxMasked) {
    const BIGNUM* n = EC_GROUP_get0_order(og);
    R_EC_POINT G, P, R;
    for (R_EC_POINT* pt : {&G, &P, &R}) r_ec_point_init(pt, mem);
    EC_POINT* op = GeneratorAndMultiple(&G, &P, 0x256);
    std::mt19937_64 rng(0x256a);
    std::vector<BIGNUM*> scalars;
    for (long d : {-1L, 0L, 1L}) {
        BIGNUM* b = BN_dup(n);
        if (d < 0) BN_sub_word(b, 1);
        if (d > 0) BN_add_word(b, 1);
        scalars.push_back(b);
    }
    for (int i = 0; i < 16; i++) {
        unsigned char buf[32];
        for (auto& c : buf) c = static_cast<unsigned char>(rng());
        scalars.push_back(BN_bin2bn(buf, sizeof buf, nullptr));
    }
    EC_POINT* want = EC_POINT_new(og);
    for (size_t i = 0; i < scalars.size(); i++) {
        BIGNUM* k = scalars[i];
        BIGNUM* k2 = scalars[(i + 5) % scalars.size()];
        SCOPED_TRACE(OsslHex(k));
        R_BN* rk = New();
        R_BN* rk2 = New();
        SetFromOssl(rk, k);
        SetFromOssl(rk2, k2);
        for (bool masked : {false, true}) {
            SCOPED_TRACE(masked ? "MULX masked" : "all features");
            std::vector<int> bits;
            if (masked) bits = {R_CPU_FEATURE_BMI2, R_CPU_FEATURE_ADX};
            halvtest::CpuFeatureMask mask(bits);
            ASSERT_EQ(1, EC_POINT_mul(og, want, k, nullptr, nullptr, bnctx));
            ASSERT_EQ(0, r_ec_point_mul(&R, rk, &G, 0, g));
            EXPECT_EQ(Expect(og, want), Got(&R)) << "k * G";
            ASSERT_EQ(1, EC_POINT_mul(og, want, nullptr, op, k, bnctx));
            ASSERT_EQ(0, r_ec_point_mul(&R, rk, &P, 0, g));
            EXPECT_EQ(Expect(og, want), Got(&R)) << "k * P";
            BIGNUM* u1 = BN_new();
            BIGNUM* u2 = BN_new();
            BN_mod(u1, k, n, bnctx);
            BN_mod(u2, k2, n, bnctx);
            R_BN* ru1 = New();
            R_BN* ru2 = New();
            SetFromOssl(ru1, u1);
            SetFromOssl(ru2, u2);
            ASSERT_EQ(1, EC_POINT_mul(og, want, u1, op, u2, bnctx));
            ASSERT_EQ(0, ri_ec_p256_mul2(&R, ru1, ru2, &P, g));
            EXPECT_EQ(Expect(og, want), Got(&R)) << "u1 * G + u2 * P";
            BN_free(u1);
            BN_free(u2);
        }
    }
    for (BIGNUM* k : scalars) BN_free(k);
    EC_POINT_free(want);
    EC_POINT_free(op);
    for (R_EC_POINT* pt : {&G, &P, &R}) r_ec_point_free(pt, 0);
}

TEST_F(P256PointTest, ProjectiveInputAndLongScalars) {
    // P given with Z != 1: (X, Y, Z) = (x z^2, y z^3, z) for z = 5
    const R_EC_CONST* gen = r_ec_curve_get_generator(ri_ec_curve_find("p256v1"));
    R_EC_POINT G, J, R, W;
    for (R_EC_POINT* pt : {&G, &J, &R, &W}) r_ec_point_init(pt, mem);
    ASSERT_EQ(0, r_ec_point_from_octets(&G, gen->data, gen->len, g));
    R_BN* z = FromHex("5");
    R_BN* z2 = New();
    R_BN* z3 = New();
    ASSERT_EQ(0, r_bn_mod_mul(z2, z, z, &g->modulus, &ctx));
    ASSERT_EQ(0, r_bn_mod_mul(z3, z2, z, &g->modulus, &ctx));
    ASSERT_EQ(0, r_bn_mod_mul(&J.x, &G.x, z2, &g->modulus, &ctx));
    ASSERT_EQ(0, r_bn_mod_mul(&J.y, &G.y, z3, &g->modulus, &ctx));
    ASSERT_EQ(0, r_bn_copy(&J.z, z, &ctx));
    R_BN* k = FromHex("C0FFEE0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789");
    ASSERT_EQ(0, r_ec_point_mul(&R, k, &J, 0, g));
    ASSERT_EQ(0, r_ec_point_mul(&W, k, &G, 0, g));
    EXPECT_EQ(Got(&W), Got(&R));
    // a scalar of five words takes the window over all of them: same product
    R_BN* n = New();
    const R_EC_CONST* order = r_ec_curve_get_order(ri_ec_curve_find("p256v1"));
    ASSERT_EQ(0, r_bn_from_bytes(n, order->data, order->len, &ctx));
    R_BN* longk = New();
    ASSERT_EQ(0, r_bn_shift_left(longk, n, 8, &ctx));  // 256 * n
    ASSERT_EQ(0, r_bn_add(longk, longk, k, &ctx));     // + k
    ASSERT_EQ(0, r_ec_point_mul(&R, longk, &G, 0, g));
    EXPECT_EQ(Got(&W), Got(&R));
    for (R_EC_POINT* pt : {&G, &J, &R, &W}) r_ec_point_free(pt, 0);
}

// A secret scalar blinded as k + m n (five words whatever k and m are) gives
// OpenSSL's k * P and k * G, with MULX and without, also as words with the
// infinity mask; undoing the blinding gives k back. Edge multiples (the
// least, the word's top, where the sum nears 2^320) and scalars (1, n - 1,
// where the window's last additions meet equal points) and seeded ones.
TEST_F(P256PointTest, ScalarsBlindedWithMultiplesOfTheOrder) {
    const BIGNUM* n = EC_GROUP_get0_order(og);
    R_EC_POINT G, P, R;
    for (R_EC_POINT* pt : {&G, &P, &R}) r_ec_point_init(pt, mem);
    EC_POINT* op = GeneratorAndMultiple(&G, &P, 0xB11D);
    std::mt19937_64 rng(0xB11D);
    std::vector<BIGNUM*> scalars;
    for (long d : {1L, 2L, 31L}) {
        BIGNUM* b = BN_new();
        BN_set_word(b, static_cast<BN_ULONG>(d));
        scalars.push_back(b);
        BIGNUM* c = BN_dup(n);
        BN_sub_word(c, static_cast<BN_ULONG>(d));
        scalars.push_back(c);
    }
    for (int i = 0; i < 6; i++) {
        unsigned char buf[32];
        for (auto& c : buf) c = static_cast<unsigned char>(rng());
        BIGNUM* b = BN_bin2bn(buf, sizeof buf, nullptr);
        BN_mod(b, b, n, bnctx);
        scalars.push_back(b);
    }
    const R_BN_WORD multiples[] = {2, 3, 0xFFFFFFFFull, 0x8000000000000000ull, ~0ull - 1, ~0ull, rng(), rng()};
    EC_POINT* want = EC_POINT_new(og);
    BIGNUM* sum = BN_new();
    BIGNUM* mb = BN_new();
    for (BIGNUM* k : scalars) {
        SCOPED_TRACE(OsslHex(k));
        for (R_BN_WORD m : multiples) {
            SCOPED_TRACE(m);
            R_BN* rk = New();
            SetFromOssl(rk, k);
            ASSERT_EQ(0, ri_ec_p256_blind_scalar(rk, m, 0, &ctx));
            ASSERT_EQ(1, BN_set_word(mb, m));
            ASSERT_EQ(1, BN_mul(sum, mb, n, bnctx));
            ASSERT_EQ(1, BN_add(sum, sum, k));
            EXPECT_EQ(OsslHex(sum), Hex(rk)) << "k + m n";
            EXPECT_EQ(5, rk->top);
            for (bool masked : {false, true}) {
                SCOPED_TRACE(masked ? "MULX masked" : "all features");
                std::vector<int> bits;
                if (masked) bits = {R_CPU_FEATURE_BMI2, R_CPU_FEATURE_ADX};
                halvtest::CpuFeatureMask mask(bits);
                ASSERT_EQ(1, EC_POINT_mul(og, want, nullptr, op, k, bnctx));
                ASSERT_EQ(0, r_ec_point_mul(&R, rk, &P, 0, g));
                EXPECT_EQ(Expect(og, want), Got(&R)) << "k * P";
                RI_EC_CT_RESULT words;
                ASSERT_EQ(0, ri_ec_p256_mul_words(&words, rk, &P, g));
                EXPECT_EQ(0u, words.infinity);
                for (int i = 0; i < 4; i++) {
                    EXPECT_EQ(i < R.x.top ? R.x.d[i] : 0, words.x[i]);
                    EXPECT_EQ(i < R.y.top ? R.y.d[i] : 0, words.y[i]);
                }
                ASSERT_EQ(1, EC_POINT_mul(og, want, k, nullptr, nullptr, bnctx));
                ASSERT_EQ(0, r_ec_point_mul(&R, rk, &G, 0, g));
                EXPECT_EQ(Expect(og, want), Got(&R)) << "k * G";
            }
            ASSERT_EQ(0, ri_ec_p256_blind_scalar(rk, m, 1, &ctx));
            EXPECT_EQ(OsslHex(k), Hex(rk)) << "k back";
        }
    }
    // m n alone (k = 0) is the point at infinity, as words too
    R_BN* zero = New();
    ASSERT_EQ(0, ri_ec_p256_blind_scalar(zero, 7, 0, &ctx));
    ASSERT_EQ(0, r_ec_point_mul(&R, zero, &P, 0, g));
    EXPECT_TRUE(R.infinity);
    RI_EC_CT_RESULT words;
    ASSERT_EQ(0, ri_ec_p256_mul_words(&words, zero, &P, g));
    EXPECT_EQ(~0ull, words.infinity);
    // refused: a multiple below 2, a scalar already of five words
    R_BN* k = FromHex("1234");
    EXPECT_EQ(R_EC_ERR_BAD_VALUE, ri_ec_p256_blind_scalar(k, 1, 0, &ctx));
    ASSERT_EQ(0, ri_ec_p256_blind_scalar(k, 2, 0, &ctx));
    EXPECT_EQ(R_EC_ERR_BAD_VALUE, ri_ec_p256_blind_scalar(k, 2, 0, &ctx));
    for (BIGNUM* b : scalars) BN_free(b);
    BN_free(sum);
    BN_free(mb);
    EC_POINT_free(want);
    EC_POINT_free(op);
    for (R_EC_POINT* pt : {&G, &P, &R}) r_ec_point_free(pt, 0);
}

// R + B and 2B through one inversion, against OpenSSL: distinct points,
// R = B, R = -B and either at infinity.
TEST_F(P256PointTest, AddAndDoubleMatchOpenSsl) {
    const BIGNUM* n = EC_GROUP_get0_order(og);
    const struct {
        unsigned long r, b;  // multiples of G; 0 is infinity
        bool opposite;       // R = -B
    } cases[] = {{5, 9, false}, {9, 9, false}, {9, 9, true},
                 {0, 4, false}, {4, 0, false}, {123456789, 987654321, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.r) + " " + std::to_string(c.b) + (c.opposite ? " opposite" : ""));
        EC_POINT *orr = EC_POINT_new(og), *ob = EC_POINT_new(og), *sum = EC_POINT_new(og), *twice = EC_POINT_new(og);
        BIGNUM *kr = BN_new(), *kb = BN_new();
        BN_set_word(kr, c.r);
        BN_set_word(kb, c.b);
        if (c.opposite) BN_sub(kr, n, kr);
        ASSERT_EQ(1, EC_POINT_mul(og, orr, kr, nullptr, nullptr, bnctx));
        ASSERT_EQ(1, EC_POINT_mul(og, ob, kb, nullptr, nullptr, bnctx));
        ASSERT_EQ(1, EC_POINT_add(og, sum, orr, ob, bnctx));
        ASSERT_EQ(1, EC_POINT_dbl(og, twice, ob, bnctx));
        R_EC_POINT R, B;
        r_ec_point_init(&R, mem);
        r_ec_point_init(&B, mem);
        auto load = [&](R_EC_POINT* pt, const EC_POINT* o) {
            if (EC_POINT_is_at_infinity(og, o)) {
                pt->infinity = 1;
                ASSERT_EQ(0, r_bn_set_word(&pt->z, 1, &ctx));
            } else {
                FromOsslPoint(pt, og, o);
            }
        };
        load(&R, orr);
        load(&B, ob);
        ASSERT_EQ(0, ri_ec_p256_add_double(&R, &B, 0, g));
        EXPECT_EQ(Expect(og, sum), Got(&R));
        EXPECT_EQ(Expect(og, ob), Got(&B)) << "B kept";
        load(&R, orr);
        ASSERT_EQ(0, ri_ec_p256_add_double(&R, &B, 1, g));
        EXPECT_EQ(Expect(og, sum), Got(&R));
        EXPECT_EQ(Expect(og, twice), Got(&B)) << "B doubled";
        r_ec_point_free(&R, 0);
        r_ec_point_free(&B, 0);
        BN_free(kr);
        BN_free(kb);
        for (EC_POINT* p : {orr, ob, sum, twice}) EC_POINT_free(p);
    }
}

// Products and inverses modulo the group order against OpenSSL's BN_mod_mul
// and BN_mod_inverse; 0 and n have no inverse.
TEST_F(P256PointTest, OrderArithmeticMatchesOpenSsl) {
    const BIGNUM* n = EC_GROUP_get0_order(og);
    R_BN* rn = New();
    SetFromOssl(rn, n);
    EXPECT_EQ(1, ri_ec_p256_is_order(rn));
    EXPECT_EQ(0, ri_ec_p256_is_order(&g->modulus));
    std::vector<BIGNUM*> vals;
    for (unsigned long w : {1ul, 2ul, 3ul}) {
        BIGNUM* b = BN_new();
        BN_set_word(b, w);
        vals.push_back(b);
        BIGNUM* c = BN_dup(n);
        BN_sub_word(c, w);
        vals.push_back(c);
    }
    std::mt19937_64 rng(0x0de7);
    for (int i = 0; i < 30; i++) {
        unsigned char buf[32];
        for (auto& c : buf) c = static_cast<unsigned char>(rng());
        BIGNUM* b = BN_bin2bn(buf, sizeof buf, nullptr);
        BN_mod(b, b, n, bnctx);
        if (BN_is_zero(b)) BN_one(b);
        vals.push_back(b);
    }
    BIGNUM *want = BN_new(), *prev = BN_new();
    BN_set_word(prev, 0x1234567);
    R_BN* got = New();
    for (BIGNUM* v : vals) {
        SCOPED_TRACE(OsslHex(v));
        R_BN* a = New();
        R_BN* b = New();
        SetFromOssl(a, v);
        SetFromOssl(b, prev);
        ASSERT_EQ(0, ri_ec_p256_order_inverse(got, a, &ctx));
        ASSERT_NE(nullptr, BN_mod_inverse(want, v, n, bnctx));
        EXPECT_EQ(OsslHex(want), Hex(got)) << "inverse";
        ASSERT_EQ(0, ri_ec_p256_order_mul(got, a, b, &ctx));
        ASSERT_EQ(1, BN_mod_mul(want, v, prev, n, bnctx));
        EXPECT_EQ(OsslHex(want), Hex(got)) << "product";
        BN_copy(prev, v);
    }
    R_BN* zero = New();
    EXPECT_EQ(R_EC_ERR_NO_INVERSE, ri_ec_p256_order_inverse(got, zero, &ctx));
    EXPECT_EQ(R_EC_ERR_NO_INVERSE, ri_ec_p256_order_inverse(got, rn, &ctx));
    for (BIGNUM* v : vals) BN_free(v);
    BN_free(want);
    BN_free(prev);
}

// k * G reads one entry of the generator table per window: a scalar
// (j + 1) * 2^(6 i) lands on entry j of window i (32 on the top entry with a
// carry into the next window), so every entry of every window meets OpenSSL.
// The windows from 43 on serve scalars of five words (below 2^320).
TEST_F(P256PointTest, EveryGeneratorTableEntryMatchesOpenSsl) {
    R_EC_POINT G, R;
    r_ec_point_init(&G, mem);
    r_ec_point_init(&R, mem);
    FromOsslPoint(&G, og, EC_GROUP_get0_generator(og));
    EC_POINT* want = EC_POINT_new(og);
    BIGNUM* k = BN_new();
    for (int i = 0; i < 54; i++) {
        for (unsigned j = 1; j <= 32; j++) {
            ASSERT_EQ(1, BN_set_word(k, j));
            ASSERT_EQ(1, BN_lshift(k, k, 6 * i));
            if (BN_num_bits(k) > 320) break;
            SCOPED_TRACE(OsslHex(k));
            R_BN* rk = New();
            SetFromOssl(rk, k);
            ASSERT_EQ(1, EC_POINT_mul(og, want, k, nullptr, nullptr, bnctx));
            ASSERT_EQ(0, r_ec_point_mul(&R, rk, &G, 0, g));
            ASSERT_EQ(Expect(og, want), Got(&R)) << "window " << i << ", multiple " << j;
        }
    }
    BN_free(k);
    EC_POINT_free(want);
    r_ec_point_free(&G, 0);
    r_ec_point_free(&R, 0);
}

}  // namespace
