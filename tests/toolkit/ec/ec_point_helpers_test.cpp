// The point helpers against OpenSSL's point functions, on prime and binary
// curves: octet forms (EC_POINT_point2oct), the curve equation
// (EC_POINT_set_affine_coordinates refuses a point off the curve),
// comparison (EC_POINT_cmp), validation, and the multiplication routine a
// group is given (EC_POINT_mul).
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <random>
#include <string>
#include <vector>

#include "toolkit/ec/ec_test_util.h"

namespace {

struct HelperCurve {
    const char* name;
    int nid;
};
const HelperCurve kHelperCurves[] = {{"p256v1", NID_X9_62_prime256v1}, {"p521v1", NID_secp521r1},
                                     {"p256k1", NID_secp256k1},        {"bp233", NID_sect233r1},
                                     {"kp283", NID_sect283k1},         {"bp163r1", NID_sect163r1}};

using Bytes = std::vector<unsigned char>;

class EcPointHelpersTest : public ectest::EcTest {
protected:
    R_EC_GROUP* NewGroup(const char* name) {
        R_EC_GROUP* g = nullptr;
        EXPECT_EQ(0, r_ec_group_new(&g, mem));
        EXPECT_EQ(0, r_ec_group_set_curve(g, ri_ec_curve_find(name)));
        EXPECT_EQ(0, r_ec_group_set_mul_routine(g, ri_ec_mul_wnaf));
        return g;
    }
    // k G from OpenSSL, k drawn from the seeded generator.
    EC_POINT* RandomPoint(const EC_GROUP* og, std::mt19937_64& rng) {
        BIGNUM* k = BN_new();
        BN_set_word(k, rng());
        BN_lshift(k, k, 64);
        BN_add_word(k, rng());
        EC_POINT* p = EC_POINT_new(og);
        EXPECT_EQ(1, EC_POINT_mul(og, p, k, nullptr, nullptr, bnctx));
        BN_free(k);
        return p;
    }
    Bytes Octets(const EC_GROUP* og, const EC_POINT* p, point_conversion_form_t form) {
        Bytes out(EC_POINT_point2oct(og, p, form, nullptr, 0, bnctx));
        EXPECT_EQ(out.size(), EC_POINT_point2oct(og, p, form, out.data(), out.size(), bnctx));
        return out;
    }
    // 1 when OpenSSL takes (x, y) as a point of the curve.
    int OsslOnCurve(const EC_GROUP* og, const R_EC_POINT* p) {
        BIGNUM *x = BN_new(), *y = BN_new();
        BN_hex2bn(&x, Hex(&p->x).c_str());
        BN_hex2bn(&y, Hex(&p->y).c_str());
        EC_POINT* q = EC_POINT_new(og);
        const int on = EC_POINT_set_affine_coordinates(og, q, x, y, bnctx);
        EC_POINT_free(q);
        BN_free(x);
        BN_free(y);
        ERR_clear_error();
        return on;
    }
};

// Octet forms: what OpenSSL writes uncompressed is read back, written back
// octet for octet (x | y and x | y | z alike), and other forms are refused.
TEST_F(EcPointHelpersTest, OctetFormsMatchOpenSsl) {
    std::mt19937_64 rng(120);
    for (const HelperCurve& c : kHelperCurves) {
        SCOPED_TRACE(c.name);
        EC_GROUP* og = EC_GROUP_new_by_curve_name(c.nid);
        ASSERT_NE(og, nullptr);
        R_EC_GROUP* g = NewGroup(c.name);
        const unsigned int L = static_cast<unsigned int>(r_ec_group_element_len(g));
        R_EC_POINT P;
        r_ec_point_init(&P, mem);
        for (int i = 0; i < 8; ++i) {
            EC_POINT* op = RandomPoint(og, rng);
            const Bytes full = Octets(og, op, POINT_CONVERSION_UNCOMPRESSED);
            ASSERT_EQ(full.size(), 2 * L + 1);
            ASSERT_EQ(0, r_ec_point_from_octets(&P, full.data(), static_cast<unsigned int>(full.size()), g));
            EXPECT_EQ(Got(&P), Expect(og, op));
            Bytes out(2 * L + 1);
            unsigned int out_len = 0;
            ASSERT_EQ(0, r_ec_point_to_octets(out.data(), static_cast<unsigned int>(out.size()), &out_len, &P, g));
            EXPECT_EQ(out, full);
            // x | y alone, and x | y | z with z = 1
            Bytes xy(2 * L, 0xee);
            ASSERT_EQ(0, r_ec_point_write_xy(&P, xy.data(), 2 * L, &ctx));
            EXPECT_EQ(xy, Bytes(full.begin() + 1, full.end()));
            Bytes xyz(3 * L, 0xee);
            ASSERT_EQ(0, r_ec_point_write_xyz(&P, xyz.data(), 3 * L, &ctx));
            Bytes want = xy;
            want.resize(3 * L, 0);
            want.back() = 1;
            EXPECT_EQ(xyz, want);
            R_EC_POINT Q;
            r_ec_point_init(&Q, mem);
            Q.infinity = 1;
            ASSERT_EQ(0, r_ec_point_set_affine_octets(&Q, xy.data(), 2 * L, &ctx));
            EXPECT_EQ(Q.infinity, 1) << "the infinity flag is left alone";
            Q.infinity = 0;
            EXPECT_EQ(Got(&Q), Expect(og, op));
            EXPECT_EQ(Hex(&Q.z), "01");
            r_ec_point_free(&Q, 0);
            // the compressed form of OpenSSL, and x | y without the leading 04
            const Bytes compressed = Octets(og, op, POINT_CONVERSION_COMPRESSED);
            EXPECT_EQ(R_EC_ERR_ENCODING,
                      r_ec_point_from_octets(&P, compressed.data(), static_cast<unsigned int>(compressed.size()), g));
            EXPECT_EQ(R_EC_ERR_ENCODING, r_ec_point_from_octets(&P, xy.data(), 2 * L, g));
            EC_POINT_free(op);
        }
        // lengths that do not divide into equal shares
        unsigned char buf[3 * 72 + 3];
        EXPECT_EQ(R_EC_ERR_LENGTH, r_ec_point_write_xy(&P, buf, 2 * L + 1, &ctx));
        EXPECT_EQ(R_EC_ERR_LENGTH, r_ec_point_write_xyz(&P, buf, 3 * L + 1, &ctx));
        EXPECT_EQ(R_EC_ERR_LENGTH, r_ec_point_set_affine_octets(&P, buf, 2 * L - 1, &ctx));
        EXPECT_EQ(R_EC_ERR_BUFFER, r_ec_point_to_octets(buf, 2 * L, nullptr, &P, g));
        EXPECT_EQ(0, ctx.status);
        // a coordinate longer than its share leaves its status in the context
        EXPECT_EQ(R_EC_ERR_BUFFER, r_ec_point_write_xy(&P, buf, 2 * (L - 2), &ctx));
        EXPECT_EQ(R_EC_ERR_BUFFER, ctx.status);
        r_bn_ctx_clear_status(&ctx);
        r_ec_point_free(&P, 0);
        r_ec_group_free(g);
        EC_GROUP_free(og);
    }
}

// The curve equation and validation: points of OpenSSL hold, the same
// points with one coordinate changed hold exactly when OpenSSL takes them,
// and validation refuses (0, 0), coordinates outside the field and missing
// constants.
TEST_F(EcPointHelpersTest, CurveEquationAndValidationMatchOpenSsl) {
    std::mt19937_64 rng(10120);
    for (const HelperCurve& c : kHelperCurves) {
        SCOPED_TRACE(c.name);
        EC_GROUP* og = EC_GROUP_new_by_curve_name(c.nid);
        R_EC_GROUP* g = NewGroup(c.name);
        const bool prime = r_ec_group_is_prime_field(g) != 0;
        const R_EC_CURVE_DESC* d = ri_ec_curve_find(c.name);
        R_BN* a = New();
        R_BN* b = New();
        const R_EC_CONST* ac = r_ec_curve_get_a(d);
        const R_EC_CONST* bc = r_ec_curve_get_b(d);
        ASSERT_TRUE(ac && bc);
        ASSERT_EQ(0, r_bn_from_bytes(a, ac->data, ac->len, &ctx));
        ASSERT_EQ(0, r_bn_from_bytes(b, bc->data, bc->len, &ctx));
        auto on_curve = [&](const R_EC_POINT* p) {
            return prime ? r_ec_point_on_curve_gfp(p, a, b, g) : r_ec_point_on_curve_gf2m(p, a, b, g);
        };
        R_EC_POINT P;
        r_ec_point_init(&P, mem);
        for (int i = 0; i < 6; ++i) {
            EC_POINT* op = RandomPoint(og, rng);
            FromOsslPoint(&P, og, op);
            EXPECT_EQ(0, on_curve(&P));
            EXPECT_EQ(0, r_ec_point_validate_octets(&P, nullptr, nullptr, nullptr, 0, g));
            EXPECT_EQ(0, r_ec_point_validate_octets(&P, ac, bc, r_ec_curve_get_order(d), 1, g));
            // one coordinate off by one: the equation and OpenSSL agree
            for (R_BN* coord : {&P.x, &P.y}) {
                ASSERT_EQ(0, r_bn_add_word(coord, 0, 1, &ctx));
                if (r_bn_bit_length(coord) < g->bits && (!prime || r_bn_compare(coord, &g->modulus, &ctx) < 0)) {
                    const int oss = OsslOnCurve(og, &P);
                    EXPECT_EQ(on_curve(&P) == 0 ? 1 : 0, oss);
                    EXPECT_EQ(oss ? 0 : R_EC_ERR_INVALID_POINT,
                              r_ec_point_validate_octets(&P, nullptr, nullptr, nullptr, 0, g));
                }
                ASSERT_EQ(0, r_bn_add_word(coord, 1, 1, &ctx));
            }
            // a coefficient b of no curve here (secp256k1 has 7)
            const R_EC_CONST other_b = {reinterpret_cast<const unsigned char*>("\x05"), 1};
            EXPECT_EQ(R_EC_ERR_INVALID_POINT, r_ec_point_validate_octets(&P, nullptr, &other_b, nullptr, 1, g));
            EC_POINT_free(op);
        }
        // (0, 0) fails however the curve is made
        r_bn_set_word(&P.x, 0, &ctx);
        r_bn_set_word(&P.y, 0, &ctx);
        EXPECT_EQ(R_EC_ERR_INVALID_POINT, r_ec_point_validate_octets(&P, nullptr, nullptr, nullptr, 1, g));
        // x at the field's size fails before the equation
        if (prime) {
            r_bn_copy(&P.x, &g->modulus, &ctx);
            r_bn_set_word(&P.y, 1, &ctx);
            EXPECT_EQ(R_EC_ERR_INVALID_POINT, r_ec_point_validate_octets(&P, nullptr, nullptr, nullptr, 1, g));
        }
        EXPECT_EQ(0, g->status);
        r_ec_point_free(&P, 0);
        r_ec_group_free(g);
        EC_GROUP_free(og);
    }
    // a group without a named curve has no constants to fill in
    R_EC_GROUP* bare = nullptr;
    ASSERT_EQ(0, r_ec_group_new(&bare, mem));
    R_EC_POINT P;
    r_ec_point_init(&P, mem);
    EXPECT_EQ(R_EC_ERR_NO_CONSTANTS, r_ec_point_validate_octets(&P, nullptr, nullptr, nullptr, 1, bare));
    r_ec_point_free(&P, 0);
    r_ec_group_free(bare);
}

// Comparison against EC_POINT_cmp, with the point at infinity ordered above
// every finite point; copies and reserved points keep their value; the
// group multiplies with the routine it was given.
TEST_F(EcPointHelpersTest, CompareCopyReserveAndTheMultiplicationRoutine) {
    std::mt19937_64 rng(1012);
    for (const HelperCurve& c : kHelperCurves) {
        SCOPED_TRACE(c.name);
        EC_GROUP* og = EC_GROUP_new_by_curve_name(c.nid);
        R_EC_GROUP* g = NewGroup(c.name);
        EC_POINT* o1 = RandomPoint(og, rng);
        EC_POINT* o2 = RandomPoint(og, rng);
        R_EC_POINT A, B, C, inf;
        for (R_EC_POINT* p : {&A, &B, &C, &inf}) r_ec_point_init(p, mem);
        FromOsslPoint(&A, og, o1);
        FromOsslPoint(&B, og, o2);
        inf.infinity = 1;
        EXPECT_EQ(r_ec_point_compare(&A, &B, &ctx) == 0, EC_POINT_cmp(og, o1, o2, bnctx) == 0);
        EXPECT_EQ(0, r_ec_point_compare(&A, &A, &ctx));
        EXPECT_EQ(r_ec_point_compare(&A, &B, &ctx) > 0, r_ec_point_compare(&B, &A, &ctx) < 0);
        EXPECT_EQ(0, r_ec_point_compare(&inf, &inf, &ctx));
        EXPECT_EQ(1, r_ec_point_compare(&inf, &A, &ctx));
        EXPECT_EQ(-1, r_ec_point_compare(&A, &inf, &ctx));
        // copies, the infinity flag included, and a reserve that keeps the value
        ASSERT_EQ(0, r_ec_point_copy_coords(&C, &A, &ctx));
        EXPECT_EQ(0, r_ec_point_compare(&C, &A, &ctx));
        ASSERT_EQ(0, r_ec_point_reserve(&C, g->words + 3, &ctx));
        for (const R_BN* v : {&C.x, &C.y, &C.z}) EXPECT_GE(v->dmax, static_cast<unsigned int>(g->words + 3));
        EXPECT_EQ(Got(&C), Expect(og, o1));
        ASSERT_EQ(0, r_ec_point_copy_coords(&C, &inf, &ctx));
        EXPECT_EQ(1, C.infinity);
        // k P through the installed routine, then without one
        BIGNUM* k = BN_new();
        BN_set_word(k, rng());
        EC_POINT* want = EC_POINT_new(og);
        ASSERT_EQ(1, EC_POINT_mul(og, want, nullptr, o1, k, bnctx));
        R_BN* rk = New();
        SetFromOssl(rk, k);
        ASSERT_EQ(0, r_ec_point_mul(&C, rk, &A, 0, g));
        EXPECT_EQ(Got(&C), Expect(og, want));
        ASSERT_EQ(0, r_ec_group_set_mul_routine(g, nullptr));
        EXPECT_EQ(R_EC_ERR_NO_ROUTINE, r_ec_point_mul(&C, rk, &A, 0, g));
        BN_free(k);
        EC_POINT_free(want);
        for (R_EC_POINT* p : {&A, &B, &C, &inf}) r_ec_point_free(p, 0);
        EC_POINT_free(o1);
        EC_POINT_free(o2);
        r_ec_group_free(g);
        EC_GROUP_free(og);
    }
}

}  // namespace
