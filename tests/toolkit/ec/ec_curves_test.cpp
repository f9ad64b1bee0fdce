// The 25 named curves: every stored constant against OpenSSL's own group of
// the same parameter set (EC_GROUP getters), the stored lengths and packed
// information, the fourth root of b on binary curves, and each curve loaded
// into a group: sizes, field record, coefficients, and a doubling and an
// addition of the generator through the loaded group against OpenSSL.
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

// One row holds what a curve must look like both as stored constants and once loaded. Any kind
// other than 1 is treated as a binary field by both table-driven tests, so kind decides which size
// formulas and which null checks apply. The record string is compared exactly, and the first test
// also derives its expected flags from it.
struct Named {
    const char* name;
    int nid;
    int kind;
    const char* record;
    // Stored octet counts, not minimal ones: p160k1 has a = 0 kept in 20 octets, and the order of
    // p224k1 takes 29 octets because it is slightly above 2^224.
    int a_len, b_len, order_len;
    // Count of 64-bit words that hold the field modulus, e.g. 572 bits for bp571 need 9 words.
    int words;
};

const Named kNamed[] = {
    {"bp571", NID_sect571r1, 10, "NIST_B571 ASM X64", 1, 72, 72, 9},
    {"kp571", NID_sect571k1, 12, "NIST_K571 ASM X64", 1, 1, 72, 9},
    {"bp409", NID_sect409r1, 10, "NIST_B409 ASM X64", 1, 51, 52, 7},
    {"kp409", NID_sect409k1, 12, "NIST_K409 ASM X64", 1, 1, 51, 7},
    {"bp283", NID_sect283r1, 10, "NIST_B283 ASM x64", 1, 36, 36, 5},
    {"kp283", NID_sect283k1, 12, "NIST_K283 ASM x64", 1, 1, 36, 5},
    {"bp233", NID_sect233r1, 10, "NIST_B233 ASM x64", 1, 29, 30, 4},
    {"kp233", NID_sect233k1, 12, "NIST_K233 ASM x64", 1, 1, 29, 4},
    {"bp163", NID_sect163r2, 10, "Poly C Small", 1, 21, 21, 3},
    {"kp163", NID_sect163k1, 12, "Poly C Small", 1, 1, 21, 3},
    {"p521v1", NID_secp521r1, 1, "NIST_P521 C 64 Bit Fast", 66, 66, 66, 9},
    {"p384v1", NID_secp384r1, 1, "NIST_P384 ASM x64", 48, 48, 48, 6},
    {"p256v1", NID_X9_62_prime256v1, 1, "NIST_P256 ASM x64", 32, 32, 32, 4},
    {"p224v1", NID_secp224r1, 1, "NIST_P224 C 64 Bit Fast", 28, 28, 28, 4},
    {"p192v1", NID_X9_62_prime192v1, 1, "NIST_P192 C 64 Bit Fast", 24, 24, 24, 3},
    {"kp239v1", NID_sect239k1, 12, "Poly C Small", 1, 1, 30, 4},
    {"bp193r2", NID_sect193r2, 10, "Poly C Small", 25, 24, 25, 4},
    {"bp193r1", NID_sect193r1, 10, "Poly C Small", 24, 24, 25, 4},
    {"bp163r1", NID_sect163r1, 10, "Poly C Small", 21, 21, 21, 3},
    {"p256k1", NID_secp256k1, 1, "Small", 1, 1, 32, 4},
    {"p224k1", NID_secp224k1, 1, "Small", 1, 1, 29, 4},
    {"p192k1", NID_secp192k1, 1, "Small", 1, 1, 24, 3},
    {"p160r2", NID_secp160r2, 1, "Small", 20, 20, 21, 3},
    {"p160r1", NID_secp160r1, 1, "Small", 20, 20, 21, 3},
    {"p160k1", NID_secp160k1, 1, "Small", 20, 20, 21, 3},
};

// The helpers bring OpenSSL's values and the toolkit's values into one comparable form: numbers as
// hex text, points as octets or as affine coordinates with z = 1.
class EcCurvesTest : public BnTest {
protected:
    // Going through a BIGNUM drops leading zero octets, so equal text proves equal value only; the
    // stored lengths therefore need their own checks.
    std::string ConstHex(const R_EC_CONST* c) {
        BIGNUM* x = BN_bin2bn(c->data, static_cast<int>(c->len), nullptr);
        std::string s = OsslHex(x);
        BN_free(x);
        return s;
    }

    std::string PointOctets(const EC_GROUP* g, const EC_POINT* p) {
        // The longest point here is on the 571-bit curves: 1 + 2 * 72 = 145 octets.
        unsigned char buf[200];
        size_t n = EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, buf, sizeof(buf), bnctx);
        return std::string(reinterpret_cast<char*>(buf), n);
    }

    // Returns void because the ASSERT macros need it; a failure inside leaves this helper only,
    // and the calling test runs on with the point incompletely set.
    void LoadAffine(R_EC_POINT* pt, const EC_GROUP* g, const EC_POINT* p) {
        BIGNUM *x = BN_new(), *y = BN_new();
        ASSERT_EQ(1, EC_POINT_get_affine_coordinates(g, p, x, y, bnctx));
        SetFromOssl(&pt->x, x);
        SetFromOssl(&pt->y, y);
        ASSERT_EQ(0, r_bn_set_word(&pt->z, 1, &ctx));
        BN_free(x);
        BN_free(y);
    }
};

TEST_F(EcCurvesTest, ConstantsMatchOpenSsl) {
    // The loop below visits kNamed, not the library's own table, so a new curve needs both a new
    // row there and a new number here.
    ASSERT_EQ(25, ri_ec_named_curve_count);
    for (const Named& n : kNamed) {
        SCOPED_TRACE(n.name);
        const R_EC_CURVE_DESC* d = ri_ec_curve_find(n.name);
        ASSERT_NE(nullptr, d);
        EC_GROUP* g = EC_GROUP_new_by_curve_name(n.nid);
        ASSERT_NE(nullptr, g);
        BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new();
        // For a binary curve p receives the reduction polynomial as a bit string, so the same
        // comparison with the stored field constant serves both field types.
        ASSERT_EQ(1, EC_GROUP_get_curve(g, p, a, b, bnctx));
        const bool binary = n.kind != 1;
        EXPECT_EQ(binary ? NID_X9_62_characteristic_two_field : NID_X9_62_prime_field, EC_GROUP_get_field_type(g));
        EXPECT_EQ(OsslHex(p), ConstHex(r_ec_curve_get_field(d)));
        EXPECT_EQ(OsslHex(a), ConstHex(r_ec_curve_get_a(d)));
        EXPECT_EQ(OsslHex(b), ConstHex(r_ec_curve_get_b(d)));
        EXPECT_EQ(OsslHex(EC_GROUP_get0_order(g)), ConstHex(r_ec_curve_get_order(d)));
        EXPECT_EQ(OsslHex(EC_GROUP_get0_cofactor(g)), ConstHex(r_ec_curve_get_cofactor(d)));
        const R_EC_CONST* gen = r_ec_curve_get_generator(d);
        // Compared octet by octet, so the leading form octet and any leading zeros of x and y have
        // to match as well.
        EXPECT_EQ(PointOctets(g, EC_GROUP_get0_generator(g)),
                  std::string(reinterpret_cast<const char*>(gen->data), gen->len));

        // stored lengths and forms
        const int degree = EC_GROUP_get_degree(g);
        // A reduction polynomial of degree m has m + 1 bits: degree 571 gives (571 + 1 + 7) / 8 =
        // 72 octets, while the 521-bit prime gives (521 + 7) / 8 = 66.
        const int bytes = binary ? (degree + 1 + 7) / 8 : (degree + 7) / 8;
        EXPECT_EQ(static_cast<unsigned>(bytes), r_ec_curve_get_field(d)->len);
        EXPECT_EQ(static_cast<unsigned>(2 * bytes + 1), gen->len);
        EXPECT_EQ(static_cast<unsigned>(n.a_len), r_ec_curve_get_a(d)->len);
        EXPECT_EQ(static_cast<unsigned>(n.b_len), r_ec_curve_get_b(d)->len);
        EXPECT_EQ(static_cast<unsigned>(n.order_len), r_ec_curve_get_order(d)->len);
        EXPECT_EQ(1u, r_ec_curve_get_cofactor(d)->len);

        // packed information
        EXPECT_EQ(degree, r_ec_curve_get_info(d, 1));
        EXPECT_EQ(n.kind, r_ec_curve_get_info(d, 2));
        // The record name alone does not settle this flag: bp163 and kp163 run on the generic
        // "Poly C Small" record and still count, so they are named explicitly. Items 3 and 5 and
        // the label all follow the result.
        const bool fips = std::string(n.record) != "Small" && std::string(n.record) != "Poly C Small"
                              ? true
                              : (std::string(n.name) == "bp163" || std::string(n.name) == "kp163");
        EXPECT_EQ(fips ? 3 : 1, r_ec_curve_get_info(d, 3));
        EXPECT_EQ(0, r_ec_curve_get_info(d, 4));
        EXPECT_EQ(fips ? 1 : 0, r_ec_curve_get_info(d, 5));
        // Set for the generic prime record only; "Poly C Small" curves give 0 here.
        EXPECT_EQ(std::string(n.record) == "Small" ? 1 : 0, r_ec_curve_get_info(d, 6));
        EXPECT_EQ(0, r_ec_curve_get_info(d, 7));
        EXPECT_STREQ(fips ? "fast_wnaf_fast" : "dynamic_wnaf_small", d->label);
        if (!binary) {
            EXPECT_EQ(nullptr, d->aux);
        }
        BN_free(p);
        BN_free(a);
        BN_free(b);
        EC_GROUP_free(g);
    }
}

TEST_F(EcCurvesTest, LoadedGroupsComputeWithOpenSsl) {
    for (const Named& n : kNamed) {
        SCOPED_TRACE(n.name);
        const R_EC_CURVE_DESC* d = ri_ec_curve_find(n.name);
        ASSERT_NE(nullptr, d);
        R_EC_GROUP* group = nullptr;
        ASSERT_EQ(0, r_ec_group_new(&group, mem));
        EXPECT_EQ(0, r_ec_group_set_curve(group, d));
        ASSERT_EQ(0, group->status);
        EXPECT_STREQ(n.record, r_ec_group_method_name(group));
        EXPECT_STREQ(n.name, r_ec_group_curve_name(group));
        const bool binary = n.kind != 1;
        const int degree = r_ec_curve_get_info(d, 1);
        // bits is the length of the modulus, so a binary group counts the leading term of its
        // polynomial and is one larger than the degree.
        EXPECT_EQ(binary ? degree + 1 : degree, group->bits);
        EXPECT_EQ(n.words, group->words);
        EXPECT_EQ((group->bits + 7) / 8, group->bytes);
        EXPECT_EQ(binary ? 0 : 1, r_ec_group_is_prime_field(group));
        // Among the prime curves only the four k1 ones keep a in the group. The others have a = p
        // - 3, and for them the pointer stays null.
        const bool a_stored = binary || std::string(n.name) == "p256k1" || std::string(n.name) == "p224k1" ||
                              std::string(n.name) == "p192k1" || std::string(n.name) == "p160k1";
        EXPECT_EQ(a_stored, group->a != nullptr);
        if (!binary) {
            EXPECT_EQ(nullptr, group->b) << "b is read from the descriptor when needed";
        } else {
            // aux is the fourth root of b
            ASSERT_NE(nullptr, group->aux);
            R_BN* t = New();
            // Two squarings raise aux to the fourth power, which must give b again. The second
            // call squares t in place, so field_sqr has to accept the same number as input and
            // output.
            group->method->field_sqr(t, group->aux, &group->modulus, group);
            group->method->field_sqr(t, t, &group->modulus, group);
            EXPECT_EQ(Hex(group->b), Hex(t));
        }
        EC_GROUP* g = EC_GROUP_new_by_curve_name(n.nid);
        const EC_POINT* G = EC_GROUP_get0_generator(g);
        EC_POINT *G2 = EC_POINT_new(g), *G3 = EC_POINT_new(g);
        ASSERT_EQ(1, EC_POINT_dbl(g, G2, G, bnctx));
        // 3G is built as 2G + G on both sides, so the addition routine gets two different points
        // and not the doubling case.
        ASSERT_EQ(1, EC_POINT_add(g, G3, G2, G, bnctx));
        R_EC_POINT P, W2, W3;
        r_ec_point_init(&P, mem);
        r_ec_point_init(&W2, mem);
        r_ec_point_init(&W3, mem);
        const R_EC_CONST* gen = r_ec_curve_get_generator(d);
        // The generator is one form octet followed by x and y of equal length: for p256v1 65
        // octets give half = 32, with x at offset 1 and y at offset 33.
        unsigned int half = (gen->len - 1) / 2;
        ASSERT_EQ(0, r_bn_from_bytes(&P.x, gen->data + 1, half, &ctx));
        ASSERT_EQ(0, r_bn_from_bytes(&P.y, gen->data + 1 + half, half, &ctx));
        ASSERT_EQ(0, r_bn_set_word(&P.z, 1, &ctx));
        LoadAffine(&W2, g, G2);
        LoadAffine(&W3, g, G3);
        R_EC_POINT Q;
        r_ec_point_init(&Q, mem);
        ASSERT_EQ(0, r_ec_point_copy(&Q, &P, group));
        ASSERT_EQ(0, group->method->point_double(&Q, group));
        R_EC_POINT Q2;
        r_ec_point_init(&Q2, mem);
        // Only the copy is made affine. Q keeps the coordinates the doubling left, and the
        // addition below has to work from those.
        ASSERT_EQ(0, r_ec_point_copy(&Q2, &Q, group));
        ASSERT_EQ(0, group->method->point_make_affine(&Q2, group));
        EXPECT_EQ(Hex(&W2.x), Hex(&Q2.x));
        EXPECT_EQ(Hex(&W2.y), Hex(&Q2.y));
        r_ec_point_free(&Q2, 0);
        // The sum replaces Q, turning 2G into 3G; P still has z = 1.
        ASSERT_EQ(0, group->method->point_add(&Q, &P, group));
        ASSERT_EQ(0, group->method->point_make_affine(&Q, group));
        EXPECT_EQ(Hex(&W3.x), Hex(&Q.x));
        EXPECT_EQ(Hex(&W3.y), Hex(&Q.y));
        for (R_EC_POINT* pt : {&P, &W2, &W3, &Q}) r_ec_point_free(pt, 0);
        EC_POINT_free(G2);
        EC_POINT_free(G3);
        EC_GROUP_free(g);
        r_ec_group_free(group);
    }
}

// The expected values are written out here instead of being derived from the table, so a mistake
// in the table's formulas cannot hide a wrong item.
TEST_F(EcCurvesTest, InformationItemsOfSpecificCurves) {
    EXPECT_EQ(1, r_ec_curve_get_info(ri_ec_curve_find("p256k1"), 6));
    EXPECT_EQ(1, r_ec_curve_get_info(ri_ec_curve_find("p256v1"), 5));
    EXPECT_EQ(0, r_ec_curve_get_info(ri_ec_curve_find("bp193r1"), 5));
    EXPECT_EQ(12, r_ec_curve_get_info(ri_ec_curve_find("kp571"), 2));
    const R_EC_CONST* h = r_ec_curve_get_cofactor(ri_ec_curve_find("kp409"));
    ASSERT_EQ(1u, h->len);
    EXPECT_EQ(4, h->data[0]);
    EXPECT_EQ(2, r_ec_curve_get_cofactor(ri_ec_curve_find("kp163"))->data[0]);
    EXPECT_EQ(nullptr, ri_ec_curve_find("p257v1"));

    R_EC_GROUP* group = nullptr;
    ASSERT_EQ(0, r_ec_group_new(&group, mem));
    // A new group without a curve still returns a printable name from both getters, not null.
    EXPECT_STREQ("undef", r_ec_group_curve_name(group));
    EXPECT_STREQ("undef", r_ec_group_method_name(group));
    ASSERT_EQ(0, r_ec_group_set_curve(group, ri_ec_curve_find("bp571")));
    EXPECT_EQ(572, group->bits);
    EXPECT_EQ(9, group->words);
    EXPECT_EQ(72, group->bytes);
    EXPECT_NE(nullptr, group->aux);
    // setting b zeroes the stored fourth root
    R_BN* one = FromHex("1");
    ASSERT_EQ(0, r_ec_group_set_param(group, 5, 0, one));
    // The number stays allocated and becomes zero (top is 0), since a root of the former b would
    // not fit the new one.
    EXPECT_EQ(0, group->aux->top);
    // item 0x8002 does nothing
    EXPECT_EQ(0, r_ec_group_set_param(group, 0x8002, 0, nullptr));
    // Neither parameter call above changes the field record chosen when the curve was loaded.
    EXPECT_STREQ("NIST_B571 ASM X64", r_ec_group_method_name(group));
    r_ec_group_free(group);

    ASSERT_EQ(0, r_ec_group_new(&group, mem));
    ASSERT_EQ(0, r_ec_group_set_curve(group, ri_ec_curve_find("p160k1")));
    EXPECT_EQ(160, group->bits);
    EXPECT_EQ(20, group->bytes);
    EXPECT_EQ(3, group->words);
    // A coefficient of zero is still a stored one: the pointer is set and top is 0. A null pointer
    // means that a is not held in the group, so the two cases must be kept apart.
    ASSERT_NE(nullptr, group->a);
    EXPECT_EQ(0, group->a->top);
    r_ec_group_free(group);
}

}  // namespace
