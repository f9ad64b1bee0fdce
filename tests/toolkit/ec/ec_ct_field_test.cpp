// The fixed-length field code of the secret-scalar routine against OpenSSL's
// modular arithmetic (BN_mod_mul, BN_mod_sqr, BN_mod_add, BN_mod_sub,
// BN_mod_inverse) on the prime curves: P-521 in its 58-bit limbs, P-384,
// P-256, P-224 and P-192 and the generic primes in Montgomery form, each
// with the MULX products present and masked. Operands: 0, 1, 2, p - 1,
// p - 2, the halves of p, values with all-ones words, powers of two and
// their neighbours at word and limb boundaries, and seeded random values;
// the chain op feeds unreduced sums and differences back into products.
// k * G of the secret-scalar routine is checked under both feature sets too.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/ec/ec_local.h"
#include "tests/support/cpu_mask.h"
#include "toolkit/ec/ec_test_util.h"

namespace {

struct Curve {
    const char* name;
    int nid;
};

const Curve kCurves[] = {
    {"p521v1", NID_secp521r1}, {"p384v1", NID_secp384r1},        {"p256v1", NID_X9_62_prime256v1},
    {"p224v1", NID_secp224r1}, {"p192v1", NID_X9_62_prime192v1}, {"p256k1", NID_secp256k1},
    {"p160r1", NID_secp160r1},
};

const halvtest::FeatureCase kFeatureCases[] = {
    {"all features", {}},
    {"MULX masked", {R_CPU_FEATURE_BMI2, R_CPU_FEATURE_ADX}},
};

class EcCtFieldTest : public ectest::EcTest {
protected:
    R_EC_GROUP* NewGroup(const char* name) {
        R_EC_GROUP* g = nullptr;
        EXPECT_EQ(0, r_ec_group_new(&g, mem));
        EXPECT_EQ(0, r_ec_group_set_curve(g, ri_ec_curve_find(name)));
        return g;
    }

    // Little-endian words <-> OpenSSL numbers.
    static BIGNUM* FromWords(const std::vector<R_BN_WORD>& w) {
        return BN_lebin2bn(reinterpret_cast<const unsigned char*>(w.data()),
                           static_cast<int>(w.size() * sizeof(R_BN_WORD)), nullptr);
    }
    static std::vector<R_BN_WORD> ToWords(const BIGNUM* b, int n) {
        std::vector<R_BN_WORD> w(n);
        EXPECT_EQ(static_cast<int>(n * sizeof(R_BN_WORD)), BN_bn2lebinpad(b, reinterpret_cast<unsigned char*>(w.data()),
                                                                          static_cast<int>(n * sizeof(R_BN_WORD))));
        return w;
    }

    // The operands below p: edge values and seeded random ones.
    std::vector<BIGNUM*> Operands(const BIGNUM* p, std::mt19937_64& rng, int random_count) {
        std::vector<BIGNUM*> out;
        auto keep = [&](BIGNUM* b) {
            if (!BN_is_negative(b) && BN_cmp(b, p) < 0)
                out.push_back(b);
            else
                BN_free(b);
        };
        for (unsigned long w : {0ul, 1ul, 2ul}) {
            BIGNUM* b = BN_new();
            BN_set_word(b, w);
            keep(b);
        }
        for (unsigned long d : {1ul, 2ul}) {
            BIGNUM* b = BN_dup(p);
            BN_sub_word(b, d);
            keep(b);
        }
        BIGNUM* half = BN_dup(p);  // (p - 1) / 2 and (p + 1) / 2
        BN_rshift1(half, half);
        BIGNUM* half_up = BN_dup(half);
        BN_add_word(half_up, 1);
        keep(half);
        keep(half_up);
        const int bits = BN_num_bits(p);
        // powers of two and their neighbours: word limits, P-521's limb
        // limits (58 k), and the top bits
        for (int k : {57, 58, 63, 64, 116, 128, 174, 192, 255, 256, 383, 464, 512, 520}) {
            if (k >= bits) continue;
            BIGNUM* b = BN_new();
            BN_set_bit(b, k);
            BIGNUM* below = BN_dup(b);
            BN_sub_word(below, 1);  // all ones below bit k
            BIGNUM* above = BN_dup(b);
            BN_add_word(above, 1);
            keep(b);
            keep(below);
            keep(above);
        }
        // all-ones words at alternating positions
        BIGNUM* stripes = BN_new();
        for (int i = 0; i + 64 <= bits; i += 128)
            for (int j = 0; j < 64; j++) BN_set_bit(stripes, i + j);
        keep(stripes);
        std::vector<unsigned char> buf(BN_num_bytes(p));
        for (int i = 0; i < random_count; i++) {
            for (auto& c : buf) c = static_cast<unsigned char>(rng());
            BIGNUM* b = BN_bin2bn(buf.data(), static_cast<int>(buf.size()), nullptr);
            BN_mod(b, b, p, bnctx);
            keep(b);
        }
        return out;
    }

    // The oracle: the operation on OpenSSL's numbers.
    BIGNUM* Expected(int op, const BIGNUM* a, const BIGNUM* b, const BIGNUM* p) {
        BIGNUM* r = BN_new();
        switch (op) {
        case RI_EC_CT_FIELD_MUL: EXPECT_EQ(1, BN_mod_mul(r, a, b, p, bnctx)); break;
        case RI_EC_CT_FIELD_SQR: EXPECT_EQ(1, BN_mod_sqr(r, a, p, bnctx)); break;
        case RI_EC_CT_FIELD_ADD: EXPECT_EQ(1, BN_mod_add(r, a, b, p, bnctx)); break;
        case RI_EC_CT_FIELD_SUB: EXPECT_EQ(1, BN_mod_sub(r, a, b, p, bnctx)); break;
        case RI_EC_CT_FIELD_INV:
            if (BN_is_zero(a))
                BN_zero(r);
            else
                EXPECT_NE(nullptr, BN_mod_inverse(r, a, p, bnctx));
            break;
        case RI_EC_CT_FIELD_CHAIN: {
            BIGNUM *t = BN_dup(a), *u = BN_new(), *v = BN_new();
            for (int i = 0; i < RI_EC_CT_CHAIN_ROUNDS; i++) {
                BN_mod_sub(u, t, b, p, bnctx);
                BN_mod_add(v, u, u, p, bnctx);
                BN_mod_add(v, v, u, p, bnctx);
                BN_mod_sub(u, b, v, p, bnctx);
                BN_mod_mul(t, u, v, p, bnctx);
                BN_mod_sqr(t, t, p, bnctx);
                BN_mod_sub(t, t, a, p, bnctx);
            }
            BN_copy(r, t);
            BN_free(t);
            BN_free(u);
            BN_free(v);
            break;
        }
        }
        return r;
    }

    // body(curve, rng) for every curve under every feature set, the random
    // numbers seeded afresh for each feature set.
    template <class Body>
    void EachCurveAndFeatureSet(uint64_t seed, Body body) {
        for (const halvtest::FeatureCase& fc : kFeatureCases) {
            SCOPED_TRACE(fc.name);
            halvtest::CpuFeatureMask masked(fc.masked);
            std::mt19937_64 rng(seed);
            for (const Curve& c : kCurves) {
                SCOPED_TRACE(c.name);
                body(c, rng);
            }
        }
    }

    // Runs one op on the group and compares with the oracle.
    void Check(R_EC_GROUP* g, int op, const BIGNUM* a, const BIGNUM* b, const BIGNUM* p) {
        const int n = g->words;
        const std::vector<R_BN_WORD> wa = ToWords(a, n), wb = ToWords(b, n);
        std::vector<R_BN_WORD> wr(n, ~static_cast<R_BN_WORD>(0));
        ASSERT_EQ(0, ri_ec_ct_field_op(g, op, wr.data(), wa.data(), wb.data()));
        BIGNUM* got = FromWords(wr);
        BIGNUM* want = Expected(op, a, b, p);
        EXPECT_EQ(0, BN_cmp(got, want)) << "op " << op << " a=" << OsslHex(a) << " b=" << OsslHex(b)
                                        << " got=" << OsslHex(got) << " want=" << OsslHex(want);
        BN_free(got);
        BN_free(want);
    }
};

TEST_F(EcCtFieldTest, OperationsOnEdgeAndRandomValuesAgainstOpenSsl) {
    EachCurveAndFeatureSet(384521, [&](const Curve& c, std::mt19937_64& rng) {
        R_EC_GROUP* g = NewGroup(c.name);
        ASSERT_EQ(0, g->status);
        BIGNUM* p = FromWords(std::vector<R_BN_WORD>(g->modulus.d, g->modulus.d + g->modulus.top));
        ASSERT_EQ(BN_num_bits(p), g->bits);
        std::vector<BIGNUM*> vals = Operands(p, rng, 8);
        ASSERT_GE(vals.size(), 20u);
        // every pair of operands for the products, sums and differences
        for (const BIGNUM* a : vals)
            for (const BIGNUM* b : vals)
                for (int op : {RI_EC_CT_FIELD_MUL, RI_EC_CT_FIELD_ADD, RI_EC_CT_FIELD_SUB}) Check(g, op, a, b, p);
        for (const BIGNUM* a : vals) {
            Check(g, RI_EC_CT_FIELD_SQR, a, a, p);
            Check(g, RI_EC_CT_FIELD_INV, a, a, p);
        }
        // chains from pairs of neighbouring operands
        for (size_t i = 0; i + 1 < vals.size(); i++) Check(g, RI_EC_CT_FIELD_CHAIN, vals[i], vals[i + 1], p);
        for (BIGNUM* v : vals) BN_free(v);
        BN_free(p);
        r_ec_group_free(g);
    });
}

TEST_F(EcCtFieldTest, UnknownOperationIsRefused) {
    R_EC_GROUP* g = NewGroup("p521v1");
    std::vector<R_BN_WORD> w(g->words, 1), r(g->words, 0);
    EXPECT_EQ(R_EC_ERR_BAD_VALUE, ri_ec_ct_field_op(g, 0, r.data(), w.data(), w.data()));
    EXPECT_EQ(R_EC_ERR_BAD_VALUE, ri_ec_ct_field_op(g, RI_EC_CT_FIELD_CHAIN + 1, r.data(), w.data(), w.data()));
    r_ec_group_free(g);
}

// k * G of the secret-scalar routine on the curves with their own field
// forms, with the MULX products present and masked.
TEST_F(EcCtFieldTest, SecretScalarProductsUnderEveryFeatureSet) {
    EachCurveAndFeatureSet(2026, [&](const Curve& c, std::mt19937_64& rng) {
        if (std::string(c.name) == "p256v1") return;  // P-256 keeps its own fixed field
        EC_GROUP* og = EC_GROUP_new_by_curve_name(c.nid);
        ASSERT_NE(nullptr, og);
        R_EC_GROUP* g = NewGroup(c.name);
        R_EC_POINT G;
        r_ec_point_init(&G, mem);
        FromOsslPoint(&G, og, EC_GROUP_get0_generator(og));
        const BIGNUM* order = EC_GROUP_get0_order(og);
        std::vector<unsigned char> buf(BN_num_bytes(order));
        for (int i = 0; i < 3; i++) {
            for (auto& ch : buf) ch = static_cast<unsigned char>(rng());
            BIGNUM* k = BN_bin2bn(buf.data(), static_cast<int>(buf.size()), nullptr);
            BN_mod(k, k, order, bnctx);
            if (i == 0) BN_sub(k, order, BN_value_one());  // n - 1: -G
            EC_POINT* want = EC_POINT_new(og);
            ASSERT_EQ(1, EC_POINT_mul(og, want, nullptr, EC_GROUP_get0_generator(og), k, bnctx));
            R_BN* rk = New();
            SetFromOssl(rk, k);
            R_EC_POINT R;
            r_ec_point_init(&R, mem);
            ASSERT_EQ(0, ri_ec_ct_mul(&R, rk, &G, g));
            EXPECT_EQ(Expect(og, want), Got(&R));
            r_ec_point_free(&R, 0);
            EC_POINT_free(want);
            BN_free(k);
        }
        r_ec_point_free(&G, 0);
        r_ec_group_free(g);
        EC_GROUP_free(og);
    });
}

}  // namespace
