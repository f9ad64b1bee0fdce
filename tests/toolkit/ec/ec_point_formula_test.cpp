// Point formulas of the prime (Jacobian) and binary (Lopez-Dahab) records
// against OpenSSL's EC arithmetic: chains of mixed and projective additions,
// doublings, repeated doublings, negation and the affine conversion, on
// curves that take every coefficient shortcut (a = -3 without a stored
// coefficient, a = 0, a general a; binary a = 0, a = 1, a general a, b = 1).
// The curve constants are read from OpenSSL's own group.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto_kernel/ec/ec_local.h"
#include "toolkit/bn/bn_test_util.h"

namespace {

using bntest::BnTest;

struct FormulaCurve {
    const char* label;
    int nid;
    const R_EC_METHOD* (*record)();
    bool store_a;  // prime curves: false leaves a absent (a = -3)
};

const FormulaCurve kFormulaCurves[] = {
    {"P-256", NID_X9_62_prime256v1, ri_impl_nist_p256_asm_x64, false},
    {"P-256 generic", NID_X9_62_prime256v1, ri_impl_small, true},
    {"P-384", NID_secp384r1, ri_impl_nist_p384_asm_x64, false},
    {"P-521", NID_secp521r1, ri_impl_nist_p521_c_64_bit_fast, false},
    {"P-224", NID_secp224r1, ri_impl_nist_p224_c_64_bit_fast, false},
    {"P-192", NID_X9_62_prime192v1, ri_impl_nist_p192_c_64_bit_fast, false},
    {"secp256k1", NID_secp256k1, ri_impl_small, true},
    {"secp160r1", NID_secp160r1, ri_impl_small, true},
    {"brainpoolP256r1", NID_brainpoolP256r1, ri_impl_small, true},
    {"sect163k1", NID_sect163k1, ri_ec_select_gf2m_generic, true},
    {"sect163r2", NID_sect163r2, ri_ec_select_gf2m_generic, true},
    {"sect193r1", NID_sect193r1, ri_ec_select_gf2m_generic, true},
    {"sect233k1", NID_sect233k1, ri_impl_nist_k233_asm_x64, true},
    {"sect283r1", NID_sect283r1, ri_impl_nist_b283_asm_x64, true},
    {"sect409k1", NID_sect409k1, ri_impl_nist_k409_asm_x64, true},
    {"sect571r1", NID_sect571r1, ri_impl_nist_b571_asm_x64, true},
};

class EcPointFormulaTest : public BnTest {
protected:
    void SetUp() override {
        BnTest::SetUp();
        r_ec_group_init(&group, mem);
    }
    void TearDown() override {
        FreePoints();
        r_ec_group_free(&group);
        EC_GROUP_free(og);
        BnTest::TearDown();
    }

    void FreePoints() {
        for (R_EC_POINT* p : points) {
            r_ec_point_free(p, 0);
            delete p;
        }
        points.clear();
    }

    void Load(const FormulaCurve& c) {
        og = EC_GROUP_new_by_curve_name(c.nid);
        ASSERT_NE(nullptr, og);
        BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new();
        ASSERT_EQ(1, EC_GROUP_get_curve(og, p, a, b, bnctx));
        R_BN *rp = New(), *ra = New(), *rb = New();
        SetFromOssl(rp, p);
        SetFromOssl(ra, a);
        SetFromOssl(rb, b);
        ASSERT_EQ(0, r_ec_group_set_param(&group, 1, 0, rp));
        ASSERT_EQ(0, r_ec_group_set_param(&group, 2, 0, c.record()));
        if (c.store_a) {
            ASSERT_EQ(0, r_ec_group_set_param(&group, 4, 0, ra));
        }
        ASSERT_EQ(0, r_ec_group_set_param(&group, 5, 0, rb));
        modulus = rp;
        BN_free(p);
        BN_free(a);
        BN_free(b);
    }

    R_EC_POINT* NewPoint() {
        auto* pt = new R_EC_POINT;
        r_ec_point_init(pt, mem);
        points.push_back(pt);
        return pt;
    }

    // k * G from the oracle as an affine point of ours.
    R_EC_POINT* Multiple(unsigned long k) {
        R_EC_POINT* pt = NewPoint();
        EC_POINT* q = EC_POINT_new(og);
        BIGNUM* bk = BN_new();
        BN_set_word(bk, k);
        EXPECT_EQ(1, EC_POINT_mul(og, q, bk, nullptr, nullptr, bnctx));
        BIGNUM *x = BN_new(), *y = BN_new();
        EXPECT_EQ(1, EC_POINT_get_affine_coordinates(og, q, x, y, bnctx));
        SetFromOssl(&pt->x, x);
        SetFromOssl(&pt->y, y);
        EXPECT_EQ(0, r_bn_set_word(&pt->z, 1, &ctx));
        BN_free(x);
        BN_free(y);
        BN_free(bk);
        EC_POINT_free(q);
        return pt;
    }

    R_EC_POINT* Copy(const R_EC_POINT* src) {
        R_EC_POINT* pt = NewPoint();
        EXPECT_EQ(0, r_ec_point_copy(pt, src, &group));
        return pt;
    }

    // Converts a copy to affine and compares it with k * G.
    void ExpectMultiple(const R_EC_POINT* pt, unsigned long k, const std::string& what) {
        R_EC_POINT* aff = Copy(pt);
        ASSERT_EQ(0, group.method->point_make_affine(aff, &group)) << what;
        ASSERT_FALSE(aff->infinity) << what;
        R_EC_POINT* want = Multiple(k);
        EXPECT_EQ(Hex(&want->x), Hex(&aff->x)) << what << " x";
        EXPECT_EQ(Hex(&want->y), Hex(&aff->y)) << what << " y";
        EXPECT_EQ("01", Hex(&aff->z)) << what;
    }

    R_EC_GROUP group;
    EC_GROUP* og = nullptr;
    const R_BN* modulus = nullptr;
    std::vector<R_EC_POINT*> points;
};

TEST_F(EcPointFormulaTest, ChainsMatchOracle) {
    for (const FormulaCurve& c : kFormulaCurves) {
        SCOPED_TRACE(c.label);
        FreePoints();
        r_ec_group_free(&group);
        r_ec_group_init(&group, mem);
        EC_GROUP_free(og);
        og = nullptr;
        Load(c);
        const R_EC_METHOD* m = group.method;
        R_EC_POINT* G = Multiple(1);

        // R = i G by mixed additions; R stays projective
        R_EC_POINT* R = Copy(G);
        for (unsigned long i = 2; i <= 9; i++) {
            ASSERT_EQ(0, m->point_add(R, G, &group));
            ExpectMultiple(R, i, "mixed add " + std::to_string(i));
        }
        // doubling, affine and projective input
        R_EC_POINT* D = Copy(G);
        ASSERT_EQ(0, m->point_double(D, &group));
        ExpectMultiple(D, 2, "double affine");
        ASSERT_EQ(0, m->point_double(D, &group));
        ExpectMultiple(D, 4, "double projective");
        // projective + projective: 9G + 4G
        R_EC_POINT* S = Copy(R);
        ASSERT_EQ(0, m->point_add(S, D, &group));
        ExpectMultiple(S, 13, "projective add");
        // affine + projective: G + 9G
        R_EC_POINT* T = Copy(G);
        ASSERT_EQ(0, m->point_add(T, R, &group));
        ExpectMultiple(T, 10, "affine + projective");
        // repeated doubling
        R_EC_POINT* N = Copy(R);
        ASSERT_EQ(0, m->point_double_n(N, 3, &group));
        ExpectMultiple(N, 72, "double_n 3");
        R_EC_POINT* Z0 = Copy(R);
        ASSERT_EQ(0, m->point_double_n(Z0, 0, &group));
        ExpectMultiple(Z0, 9, "double_n 0");
        // the same point in another Z doubles
        R_EC_POINT* R2 = Multiple(9);
        R_EC_POINT* Rp = Copy(R);
        ASSERT_EQ(0, m->point_add(Rp, R2, &group));
        ExpectMultiple(Rp, 18, "add to itself in other Z");
        // P + (-P) is the point at infinity, in both coordinate forms
        R_EC_POINT* neg = Copy(R);
        ASSERT_EQ(0, m->point_negate(neg, &group));
        R_EC_POINT* sum = Copy(R);
        ASSERT_EQ(0, m->point_add(sum, neg, &group));
        EXPECT_TRUE(sum->infinity);
        R_EC_POINT* negG = Copy(G);
        ASSERT_EQ(0, m->point_negate(negG, &group));
        R_EC_POINT* sumG = Copy(G);
        ASSERT_EQ(0, m->point_add(sumG, negG, &group));
        EXPECT_TRUE(sumG->infinity);
        // infinity is the neutral element
        R_EC_POINT* inf = NewPoint();
        inf->infinity = 1;
        ASSERT_EQ(0, m->point_add(inf, G, &group));
        ExpectMultiple(inf, 1, "infinity + G");
        R_EC_POINT* inf2 = NewPoint();
        inf2->infinity = 1;
        R_EC_POINT* g2 = Copy(G);
        ASSERT_EQ(0, m->point_add(g2, inf2, &group));
        ExpectMultiple(g2, 1, "G + infinity");
        // affine conversion of the point at infinity
        R_EC_POINT* mk = Copy(sum);
        ASSERT_EQ(0, m->point_make_affine(mk, &group));
        EXPECT_TRUE(mk->infinity);
        EXPECT_EQ("01", Hex(&mk->z));
        EXPECT_EQ(0, group.status);
        EXPECT_EQ(0, group.work.depth);
    }
}

// A Z without an inverse (a Z of p stands for a corrupted point) is reported,
// never taken silently as the point at infinity.
TEST_F(EcPointFormulaTest, FailedInversionIsAnError) {
    Load(kFormulaCurves[0]);
    R_EC_POINT* P = Multiple(3);
    ASSERT_EQ(0, r_bn_copy(&P->z, modulus, &ctx));
    EXPECT_EQ(R_EC_ERR_NO_INVERSE, group.method->point_make_affine(P, &group));
    EXPECT_FALSE(P->infinity);
    EXPECT_EQ(R_EC_ERR_NO_INVERSE, group.status) << "sticky";
}

}  // namespace
