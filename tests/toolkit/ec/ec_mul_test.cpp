// Point multiplication: k * P and k * G on all 25 named curves against
// OpenSSL's EC_POINT_mul for seeded random and edge scalars, secret and
// public (the variable-time path), the signed digits of public scalars, the projective
// and Montgomery-form variants, the trivial cases, the regular recoding, the
// window widths and the single-inversion affine conversion of the tables.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto_kernel/ec/ec_local.h"
#include "toolkit/ec/ec_test_util.h"

namespace {

// Drives most of the multiplication tests from one table that pairs each library curve name with
// its OpenSSL identifier. A test builds both groups for an entry, copies points and scalars from
// OpenSSL into the library's types, multiplies on both sides and compares the products as strings
// from Expect and Got. The fixture supplies the group builder and the scalar lists, and a derived
// fixture adds a direct call of the routine for secret scalars. Other tests look below the
// product, at the digits, the window tables and the number of point operations. Group state such
// as the installed routine, the flags and the tables outlives a call, so several tests check what
// a call leaves behind.
struct MulCurve {
    const char* name;
    int nid;
};

// The names do not map uniformly: "bp163" is sect163r2, while sect163r1 has the longer name
// "bp163r1". A wrong pair would make both sides compute on different curves and fail every
// nontrivial product.
const MulCurve kMulCurves[] = {
    {"bp571", NID_sect571r1},         {"kp571", NID_sect571k1},   {"bp409", NID_sect409r1},
    {"kp409", NID_sect409k1},         {"bp283", NID_sect283r1},   {"kp283", NID_sect283k1},
    {"bp233", NID_sect233r1},         {"kp233", NID_sect233k1},   {"bp163", NID_sect163r2},
    {"kp163", NID_sect163k1},         {"p521v1", NID_secp521r1},  {"p384v1", NID_secp384r1},
    {"p256v1", NID_X9_62_prime256v1}, {"p224v1", NID_secp224r1},  {"p192v1", NID_X9_62_prime192v1},
    {"kp239v1", NID_sect239k1},       {"bp193r2", NID_sect193r2}, {"bp193r1", NID_sect193r1},
    {"bp163r1", NID_sect163r1},       {"p256k1", NID_secp256k1},  {"p224k1", NID_secp224k1},
    {"p192k1", NID_secp192k1},        {"p160r2", NID_secp160r2},  {"p160r1", NID_secp160r1},
    {"p160k1", NID_secp160k1},
};

// Adds a group builder and a scalar generator to the shared base, from which the memory context,
// the BN contexts and the conversions to and from OpenSSL come.
class EcMulTest : public ectest::EcTest {
protected:
    // Returns a group with ri_ec_mul_wnaf installed by hand, because loading a curve does not
    // install a routine for all of them (kp239v1 gets none). It uses EXPECT, not ASSERT, since a
    // fatal assertion can only return from a void function. After a failure the caller therefore
    // still receives g, and some tests check g->status first. The caller frees the group.
    R_EC_GROUP* NewGroup(const char* name) {
        R_EC_GROUP* g = nullptr;
        EXPECT_EQ(0, r_ec_group_new(&g, mem));
        EXPECT_EQ(0, r_ec_group_set_curve(g, ri_ec_curve_find(name)));
        EXPECT_EQ(0, r_ec_group_set_param(g, 7, 0, reinterpret_cast<const void*>(ri_ec_mul_wnaf)));
        return g;
    }

    // Scalars: edge values around 0, 1, n and the field length, and random
    // values below n (seeded), some with long runs of zero bits.
    std::vector<BIGNUM*> Scalars(const BIGNUM* n, std::mt19937_64& rng, int random_count) {
        std::vector<BIGNUM*> out;
        auto add_word = [&](unsigned long w) {
            BIGNUM* b = BN_new();
            BN_set_word(b, w);
            out.push_back(b);
        };
        // 7, 15 and 31 are the largest odd digits at widths 4, 5 and 6, where a digit stays below
        // 2^(w-1). The neighbours 9, 16 and 32 lie just past those limits and need more than one
        // digit at the matching width.
        for (unsigned long w : {1ul, 2ul, 3ul, 7ul, 9ul, 15ul, 16ul, 31ul, 32ul}) add_word(w);
        for (unsigned long d : {1ul, 2ul, 3ul}) {
            BIGNUM* b = BN_dup(n);
            BN_sub_word(b, d);
            out.push_back(b);
        }
        BIGNUM* top = BN_new();  // 2^(bits-2): a long run of zero bits
        // For a 256-bit n this sets bit 254 alone. It stays below n because n is at least 2^255.
        BN_set_bit(top, BN_num_bits(n) - 2);
        out.push_back(top);
        BIGNUM* sparse = BN_new();  // 1 + 2^200 when it fits
        BN_set_bit(sparse, 0);
        // An n of more than 201 bits is at least 2^201 and so exceeds 1 + 2^200. For the 160-bit
        // and 192-bit curves the condition fails and the scalar is simply 1.
        if (BN_num_bits(n) > 201) BN_set_bit(sparse, 200);
        out.push_back(sparse);
        std::vector<unsigned char> buf(BN_num_bytes(n));
        for (int i = 0; i < random_count; i++) {
            for (auto& c : buf) c = static_cast<unsigned char>(rng());
            BIGNUM* b = BN_bin2bn(buf.data(), static_cast<int>(buf.size()), nullptr);
            // The buffer is as long as n in bytes, so the raw value can exceed n and is reduced. A
            // remainder of zero is replaced by 1 to keep the promise that no scalar is zero.
            BN_mod(b, b, n, bnctx);
            if (BN_is_zero(b)) BN_one(b);
            out.push_back(b);
        }
        return out;
    }
};

TEST_F(EcMulTest, WindowWidthFollowsFieldSize) {
    // The pairs sit on both sides of each step: 232 bits still give width 4 and 233 give 5, 600
    // still give 5 and 601 give 6.
    const struct {
        int bits, w;
    } cases[] = {{160, 4}, {232, 4}, {233, 5}, {256, 5}, {521, 5}, {600, 5}, {601, 6}, {1024, 6}};
    for (const auto& c : cases) EXPECT_EQ(c.w, ri_ec_wnaf_width(c.bits)) << c.bits;
}

// Rebuilds each scalar from its recoded digits with OpenSSL arithmetic, so the recoding is checked
// without any curve operation.
TEST_F(EcMulTest, RegularRecodingIsOddFixedLengthAndExact) {
    R_EC_GROUP* g = NewGroup("p256v1");
    std::mt19937_64 rng(26);
    const char* hex[] = {"1",
                         "2",
                         "7",
                         "9",
                         "F",
                         "10",
                         "8000000000000000000000000000000000",
                         "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"};
    std::vector<std::string> values(std::begin(hex), std::end(hex));
    for (int i = 0; i < 20; i++) {
        char buf[65];
        snprintf(buf, sizeof buf, "%016llX%016llX%016llX%016llX", (unsigned long long)rng(), (unsigned long long)rng(),
                 (unsigned long long)rng(), (unsigned long long)rng());
        values.push_back(buf);
    }
    for (int w : {4, 5, 6}) {
        for (const std::string& v : values) {
            SCOPED_TRACE(std::to_string(w) + " " + v);
            R_BN* k = FromHex(v);
            // This is 257 / (w - 1) rounded up, plus one digit. It gives 87 digits for w = 4, 66
            // for w = 5 and 53 for w = 6, and the same count serves the scalar 1 and a full
            // 256-bit value, which is what makes the length independent of the scalar.
            const int count = (257 + w - 2) / (w - 1) + 1;
            std::vector<int32_t> d(count);
            ASSERT_EQ(0, ri_ec_regular_recode(d.data(), count, k, w, g));
            // sum of d_j * 2^((w-1) j) equals k | 1
            BIGNUM *sum = BN_new(), *term = BN_new();
            BN_zero(sum);
            // Horner's scheme from the top digit down: shift the sum by w - 1 bits, then add the
            // next signed digit. For w = 4 the digits 1, -5, -7 would give 1, then 8 - 5 = 3, then
            // 24 - 7 = 17.
            for (int j = count - 1; j >= 0; j--) {
                // The mask also works for negative digits, since an odd number has its lowest bit
                // set in two's complement. Oddness rules out a zero digit, so no position lets the
                // multiplication skip an addition.
                EXPECT_EQ(1, d[j] & 1) << "digit " << j << " is even";
                EXPECT_LT(std::abs(d[j]), 1 << (w - 1));
                BN_lshift(sum, sum, w - 1);
                BN_set_word(term, static_cast<unsigned long>(std::abs(d[j])));
                if (d[j] < 0)
                    BN_sub(sum, sum, term);
                else
                    BN_add(sum, sum, term);
            }
            EXPECT_GT(d[count - 1], 0);
            BIGNUM* want = ToOssl(k);
            // With odd digits only, the sum is odd as well, so an even scalar such as 2 is
            // represented as 3. A caller of the recoding has to take the extra point off again
            // when k was even.
            BN_set_bit(want, 0);
            EXPECT_EQ(OsslHex(want), OsslHex(sum));
            BN_free(want);
            BN_free(sum);
            BN_free(term);
        }
    }
    r_ec_group_free(g);
}

// Runs the secret and the public entry point on the same scalar and point, against one OpenSSL
// result. The scalar list is extended by n and n + 1, whose products are infinity and the point
// itself.
TEST_F(EcMulTest, ScalarTimesPointAndGeneratorMatchOpenSsl) {
    std::mt19937_64 rng(2026);
    for (const MulCurve& c : kMulCurves) {
        SCOPED_TRACE(c.name);
        EC_GROUP* og = EC_GROUP_new_by_curve_name(c.nid);
        ASSERT_NE(nullptr, og);
        const BIGNUM* n = EC_GROUP_get0_order(og);
        R_EC_GROUP* g = NewGroup(c.name);
        ASSERT_EQ(0, g->status);
        // G and a second point P = m * G for a random m
        R_EC_POINT G, P, R;
        r_ec_point_init(&G, mem);
        r_ec_point_init(&P, mem);
        r_ec_point_init(&R, mem);
        FromOsslPoint(&G, og, EC_GROUP_get0_generator(og));
        EC_POINT* op = EC_POINT_new(og);
        BIGNUM* m = BN_new();
        // m comes from OpenSSL's own generator, not from the seeded rng, so P differs from run to
        // run while the scalars taken from Scalars do not. The traces show the curve and the
        // scalar, but not m.
        ASSERT_EQ(1, BN_rand_range(m, n));
        ASSERT_EQ(1, EC_POINT_mul(og, op, m, nullptr, nullptr, bnctx));
        FromOsslPoint(&P, og, op);
        EC_POINT* want = EC_POINT_new(og);
        std::vector<BIGNUM*> ks = Scalars(n, rng, 6);
        for (int d : {0, 1}) {  // n (infinity) and n + 1
            ks.push_back(BN_dup(n));
            BN_add_word(ks.back(), static_cast<BN_ULONG>(d));
        }
        for (BIGNUM* k : ks) {
            SCOPED_TRACE(OsslHex(k));
            R_BN* rk = New();
            SetFromOssl(rk, k);
            // k * G and k * P, each for a secret and for a public scalar
            const std::pair<const R_EC_POINT*, const EC_POINT*> points[] = {{&G, EC_GROUP_get0_generator(og)},
                                                                            {&P, op}};
            for (const auto& pt : points) {
                // The generator scalar is null and the point is passed explicitly, so OpenSSL
                // computes k times pt.second for G and P alike.
                ASSERT_EQ(1, EC_POINT_mul(og, want, nullptr, pt.second, k, bnctx));
                ASSERT_EQ(0, r_ec_point_mul(&R, rk, pt.first, 0, g));
                EXPECT_EQ(Expect(og, want), Got(&R));
                ASSERT_EQ(0, r_ec_point_mul_public(&R, rk, pt.first, 0, g));
                EXPECT_EQ(Expect(og, want), Got(&R)) << "public";
                // the choice lasts one call: the group is left as it was
                EXPECT_EQ(0u, g->flags & R_EC_GROUP_FLAG_PUBLIC_SCALAR);
                EXPECT_EQ(reinterpret_cast<void*>(ri_ec_mul_wnaf), reinterpret_cast<void*>(g->mul_routine));
            }
            BN_free(k);
        }
        EC_POINT_free(want);
        EC_POINT_free(op);
        BN_free(m);
        for (R_EC_POINT* pt : {&G, &P, &R}) r_ec_point_free(pt, 0);
        r_ec_group_free(g);
        EC_GROUP_free(og);
    }
}

// The flags may change the path and the form of the result, but not the point. Each product is
// compared with the same OpenSSL string, after conversion to affine where the projective form was
// asked for.
TEST_F(EcMulTest, ProjectiveAndMontgomeryFormsGiveTheSamePoint) {
    std::mt19937_64 rng(7);
    struct {
        const char* name;
        int nid;
        bool mont;
    } cases[] = {{"p256k1", NID_secp256k1, true},        {"p160k1", NID_secp160k1, true},
                 {"p256v1", NID_X9_62_prime256v1, true}, {"p521v1", NID_secp521r1, true},
                 {"kp283", NID_sect283k1, false},        {"bp163", NID_sect163r2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EC_GROUP* og = EC_GROUP_new_by_curve_name(c.nid);
        const BIGNUM* n = EC_GROUP_get0_order(og);
        R_EC_GROUP* g = NewGroup(c.name);
        R_EC_POINT G, R;
        r_ec_point_init(&G, mem);
        r_ec_point_init(&R, mem);
        FromOsslPoint(&G, og, EC_GROUP_get0_generator(og));
        EC_POINT* want = EC_POINT_new(og);
        for (BIGNUM* k : Scalars(n, rng, 3)) {
            R_BN* rk = New();
            SetFromOssl(rk, k);
            ASSERT_EQ(1, EC_POINT_mul(og, want, k, nullptr, nullptr, bnctx));
            const std::string expect = Expect(og, want);
            ASSERT_EQ(0, r_ec_point_mul(&R, rk, &G, R_EC_MUL_FLAG_PROJECTIVE, g));
            // Infinity has no affine form, so the conversion is left out for it.
            if (!R.infinity) {
                ASSERT_EQ(0, g->method->point_make_affine(&R, g));
            }
            EXPECT_EQ(expect, Got(&R)) << "projective";
            if (c.mont) {
                ASSERT_EQ(0, r_ec_point_mul(&R, rk, &G, R_EC_MUL_FLAG_MONT, g));
                EXPECT_EQ(expect, Got(&R)) << "Montgomery form";
                // The Montgomery context and the pass flag exist for the duration of the call
                // only. Leftovers would make later calls on this group treat ordinary coordinates
                // as Montgomery values.
                EXPECT_EQ(nullptr, g->mont);
                EXPECT_EQ(0u, g->flags & R_EC_GROUP_FLAG_MONT_PASS);
            } else {
                // The last two cases are binary curves. They have no Montgomery form here, and the
                // flag is refused with an error, not ignored.
                EXPECT_EQ(R_EC_ERR_BAD_VALUE, r_ec_point_mul(&R, rk, &G, R_EC_MUL_FLAG_MONT, g));
            }
            BN_free(k);
        }
        EC_POINT_free(want);
        r_ec_point_free(&G, 0);
        r_ec_point_free(&R, 0);
        r_ec_group_free(g);
        EC_GROUP_free(og);
    }
}

// Covers the inputs that are settled before any digit is processed, the order as a scalar, and a
// group without a routine.
TEST_F(EcMulTest, TrivialCasesAndMissingRoutine) {
    R_EC_GROUP* g = NewGroup("p256v1");
    R_EC_POINT G, R;
    r_ec_point_init(&G, mem);
    r_ec_point_init(&R, mem);
    const R_EC_CONST* gen = r_ec_curve_get_generator(ri_ec_curve_find("p256v1"));
    ASSERT_EQ(0, r_ec_point_from_octets(&G, gen->data, gen->len, g));
    R_BN* zero = FromHex("0");
    R_BN* five = FromHex("5");
    // k = 0: infinity as (0, 0, 1)
    ASSERT_EQ(0, r_ec_point_mul(&R, zero, &G, 0, g));
    EXPECT_EQ(1, R.infinity);
    EXPECT_EQ("0", Hex(&R.x));
    EXPECT_EQ("0", Hex(&R.y));
    EXPECT_EQ("01", Hex(&R.z));
    // P at infinity
    R_EC_POINT inf;
    r_ec_point_init(&inf, mem);
    inf.infinity = 1;
    // The k = 0 case above left this flag at 1. Clearing it makes the next check prove that the
    // call itself set it.
    R.infinity = 0;
    ASSERT_EQ(0, r_ec_point_mul(&R, five, &inf, 0, g));
    EXPECT_EQ(1, R.infinity);
    // the order times G is the point at infinity, through the routine
    R_BN* n = New();
    const R_EC_CONST* order = r_ec_curve_get_order(ri_ec_curve_find("p256v1"));
    ASSERT_EQ(0, r_bn_from_bytes(n, order->data, order->len, &ctx));
    ASSERT_EQ(0, r_ec_point_mul(&R, n, &G, 0, g));
    EXPECT_EQ(1, R.infinity);
    // no routine: 10015, whatever the scalar (a curve whose generator
    // table is built at run time installs none when loaded into a group)
    R_EC_GROUP* bare = nullptr;
    ASSERT_EQ(0, r_ec_group_new(&bare, mem));
    ASSERT_EQ(0, r_ec_group_set_curve(bare, ri_ec_curve_find("kp239v1")));
    // Guards the premise of the two checks below: if loading this curve ever installed a routine,
    // they would no longer test the missing one.
    ASSERT_EQ(nullptr, bare->mul_routine);
    // G lies on P-256 and not on this curve, which does not matter: the call ends with the error
    // or, for k = 0, with infinity before the point's coordinates count.
    EXPECT_EQ(R_EC_ERR_NO_ROUTINE, r_ec_point_mul(&R, five, &G, 0, bare));
    // This fixes the order of the checks in r_ec_point_mul: the zero scalar is answered before the
    // routine is looked up.
    EXPECT_EQ(0, r_ec_point_mul(&R, zero, &G, 0, bare)) << "k = 0 needs no routine";
    r_ec_group_free(bare);
    for (R_EC_POINT* pt : {&G, &R, &inf}) r_ec_point_free(pt, 0);
    r_ec_group_free(g);
}

// Looks at the tables the window routine leaves in the group after a direct call, then at their
// reuse by a second call with the same point.
TEST_F(EcMulTest, TablesAreKeptAndConvertedWithOneInversion) {
    EC_GROUP* og = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    R_EC_GROUP* g = NewGroup("p256v1");
    R_EC_POINT G, R;
    r_ec_point_init(&G, mem);
    r_ec_point_init(&R, mem);
    FromOsslPoint(&G, og, EC_GROUP_get0_generator(og));
    R_BN* k = FromHex("1234567890ABCDEF");
    // the routine itself: through r_ec_point_mul P-256 runs on its fixed field
    ASSERT_EQ(0, ri_ec_mul_wnaf(&R, k, &G, g));
    ASSERT_NE(nullptr, g->window_tables[0]);
    // 256 bits fall in the range from 233 to 600, which has width 5.
    EXPECT_EQ(5, g->window);
    R_EC_POINT* first = g->window_tables[0];
    ASSERT_EQ(0, ri_ec_mul_wnaf(&R, k, &G, g));
    // Comparing addresses shows that the second call kept the array and did not replace it.
    EXPECT_EQ(first, g->window_tables[0]) << "tables are reused";
    // T[i] = (2i + 1) G, affine; N[i] = -T[i]
    EC_POINT* want = EC_POINT_new(og);
    BIGNUM* m = BN_new();
    // Width 5 needs the odd multiples below 2^4, which are 1, 3, 5 up to 15, so each table has
    // eight entries. Digit d uses entry (|d| - 1) / 2: 13 is found at index 6, since 2 * 6 + 1 =
    // 13.
    for (int i = 0; i < 8; i++) {
        BN_set_word(m, 2 * i + 1);
        ASSERT_EQ(1, EC_POINT_mul(og, want, m, nullptr, nullptr, bnctx));
        EXPECT_EQ(Expect(og, want), Got(&g->window_tables[0][i])) << i;
        // Got compares the point, so z is checked on its own to show that the stored entry is
        // already affine.
        EXPECT_EQ("01", Hex(&g->window_tables[0][i].z)) << i;
        ASSERT_EQ(1, EC_POINT_invert(og, want, bnctx));
        EXPECT_EQ(Expect(og, want), Got(&g->window_tables[1][i])) << i;
    }
    BN_free(m);
    EC_POINT_free(want);
    r_ec_point_free(&G, 0);
    r_ec_point_free(&R, 0);
    r_ec_group_free(g);
    EC_GROUP_free(og);
}

// Counts the point operations of a multiplication through a copy of the
// group's record whose add and double entries count before they forward.
struct CountingRecord {
    // The counters are static because the method record holds plain function pointers with no room
    // for a context. They must be reset before each measured call.
    static inline int adds = 0, doubles = 0;
    // Must point at the group's original record before a counting entry runs. Pointing it at the
    // copy would make Add and Double call themselves without end.
    static inline const R_EC_METHOD* inner = nullptr;
    static int Add(R_EC_POINT* p, const R_EC_POINT* q, R_EC_GROUP* g) {
        adds++;
        return inner->point_add(p, q, g);
    }
    static int Double(R_EC_POINT* p, R_EC_GROUP* g) {
        doubles++;
        return inner->point_double(p, g);
    }
    // A batch of k doublings counts as k, so the total does not depend on how the routine groups
    // them. The results of the single steps are dropped, and an error is reported through the
    // group's status.
    static int DoubleN(R_EC_POINT* p, int k, R_EC_GROUP* g) {
        for (int i = 0; i < k; i++) Double(p, g);
        return g->status;
    }
};

// Checks that the numbers of additions and doublings are the same for very different scalars:
// short, sparse, alternating bits, half the order and the order less one. It compares totals only,
// not the order of the operations or their timing.
TEST_F(EcMulTest, OperationSequenceDoesNotFollowTheScalar) {
    for (const char* name : {"p256v1", "kp283", "p160r1"}) {
        SCOPED_TRACE(name);
        R_EC_GROUP* g = NewGroup(name);
        // A copy is changed and not the group's own record, to which the group is switched back
        // after each measured call.
        R_EC_METHOD counting = *g->method;
        CountingRecord::inner = g->method;
        counting.point_add = CountingRecord::Add;
        counting.point_double = CountingRecord::Double;
        counting.point_double_n = CountingRecord::DoubleN;
        R_EC_POINT G, R;
        r_ec_point_init(&G, mem);
        r_ec_point_init(&R, mem);
        const R_EC_CURVE_DESC* d = ri_ec_curve_find(name);
        ASSERT_EQ(0,
                  r_ec_point_from_octets(&G, r_ec_curve_get_generator(d)->data, r_ec_curve_get_generator(d)->len, g));
        R_BN* n = New();
        ASSERT_EQ(0, r_bn_from_bytes(n, r_ec_curve_get_order(d)->data, r_ec_curve_get_order(d)->len, &ctx));
        BIGNUM* on = ToOssl(n);
        BIGNUM* n1 = BN_dup(on);
        BN_sub_word(n1, 1);
        BIGNUM* half = BN_new();
        BN_rshift1(half, on);
        // The scalar 1 comes first and sets the expected counts. A routine that skipped leading
        // zeros would do far less work for it than for n - 1.
        std::vector<std::string> scalars = {
            "1", "2", "3", "10000000000000000", OsslHex(n1), OsslHex(half), "5555555555555555555555555555555555"};
        int want_adds = -1, want_doubles = -1;
        for (const std::string& hex : scalars) {
            SCOPED_TRACE(hex);
            R_BN* k = FromHex(hex);
            const R_EC_METHOD* saved = g->method;
            g->method = &counting;
            CountingRecord::adds = CountingRecord::doubles = 0;
            // the tables are filled first; the counts cover the whole routine
            ASSERT_EQ(0, ri_ec_mul_wnaf(&R, k, &G, g));
            // The counting record is a local of this loop, so the group must have its own record
            // back before it is used further or freed.
            g->method = saved;
            // -1 marks that no count has been taken yet. The first scalar fills both values, and
            // the later ones must match them.
            if (want_adds < 0) {
                want_adds = CountingRecord::adds;
                want_doubles = CountingRecord::doubles;
                // Keeps the comparison from passing on small equal counts: a 256-bit group must
                // show at least 248 doublings even for the scalar 1.
                EXPECT_GE(want_doubles, r_ec_group_get_bits(g) - 8);
            }
            EXPECT_EQ(want_adds, CountingRecord::adds);
            EXPECT_EQ(want_doubles, CountingRecord::doubles);
        }
        BN_free(on);
        BN_free(n1);
        BN_free(half);
        r_ec_point_free(&G, 0);
        r_ec_point_free(&R, 0);
        r_ec_group_free(g);
    }
}

TEST_F(EcMulTest, EveryNamedCurveUsesTheWindowRoutine) {
    // The window field of the curve description names the routine for kp239v1 too, although
    // loading that curve leaves a group's mul_routine null.
    for (const MulCurve& c : kMulCurves)
        EXPECT_EQ(reinterpret_cast<void*>(ri_ec_mul_wnaf), reinterpret_cast<void*>(ri_ec_curve_find(c.name)->window))
            << c.name;
}

TEST_F(EcMulTest, PublicScalarDigitsAreSparseAndExact) {
    // each digit 0 or odd and below 2^(w-1) in size, nonzero digits at least
    // w places apart, and sum d_i 2^i = k (checked with OpenSSL's numbers)
    const char* scalars[] = {"1",
                             "7",
                             "9",
                             "F",
                             "1F",
                             "20",
                             "FFFFFFFFFFFFFFFF",
                             "10000000000000000",
                             "80000000000000000000000000000000",
                             "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
                             "1000000000000000000000000000000000000000000000000000000000000001"};
    for (int w : {4, 5, 6}) {
        for (const char* hex : scalars) {
            SCOPED_TRACE(std::to_string(w) + " " + hex);
            R_BN* k = FromHex(hex);
            // Room for 258 digits, four for each of 64 hex digits plus two. Signed digits can need
            // one place more than the scalar has bits: at w = 4 the value F becomes 16 - 1, which
            // takes five places for four bits.
            std::vector<int8_t> digits(64 * 4 + 2);
            const int count = ri_ec_wnaf_public_digits(digits.data(), static_cast<int>(digits.size()), k, w);
            ASSERT_GT(count, 0);
            BIGNUM *sum = BN_new(), *term = BN_new();
            // Starting at -w lets a nonzero digit at place 0 pass the distance check, since 0 -
            // (-w) = w.
            int last = -w;
            for (int i = 0; i < count; i++) {
                const int d = digits[i];
                if (d == 0) continue;
                EXPECT_EQ(1, d & 1);
                EXPECT_LT(d < 0 ? -d : d, 1 << (w - 1));
                // For F at w = 4 the nonzero digits are -1 at place 0 and 1 at place 4, exactly w
                // apart. This spacing is what saves additions, and it depends on the scalar, so
                // the form suits public scalars only.
                EXPECT_GE(i - last, w);
                last = i;
                BN_set_word(term, static_cast<BN_ULONG>(d < 0 ? -d : d));
                BN_lshift(term, term, i);
                if (d < 0)
                    BN_sub(sum, sum, term);
                else
                    BN_add(sum, sum, term);
            }
            EXPECT_GT(digits[count - 1], 0) << "the top digit is positive";
            BIGNUM* want = ToOssl(k);
            EXPECT_EQ(0, BN_cmp(want, sum));
            // too small an output is refused, never overrun
            EXPECT_EQ(-1, ri_ec_wnaf_public_digits(digits.data(), count - 1, k, w));
            BN_free(want);
            BN_free(sum);
            BN_free(term);
        }
    }
}

// The routine for secret scalars, called directly.
class EcSecretScalarTest : public EcMulTest {
protected:
    // k * P of the routine for secret scalars, affine as "x,y" or "inf".
    std::string SecretProduct(R_EC_GROUP* g, const BIGNUM* k, const R_EC_POINT* P) {
        R_BN* rk = New();
        SetFromOssl(rk, k);
        R_EC_POINT R;
        r_ec_point_init(&R, mem);
        EXPECT_EQ(0, ri_ec_ct_mul(&R, rk, P, g));
        // Holds for infinity as well, which the routine must also return with z = 1.
        EXPECT_EQ(1, ri_ec_is_one(&R.z));
        const std::string got = Got(&R);
        r_ec_point_free(&R, 0);
        return got;
    }
};

// Takes the secret routine through the scalars where a complete addition matters, with three
// points per curve. For n - 1, n and n + 1 the product is -P, infinity and P.
TEST_F(EcSecretScalarTest, EveryCurveButP256AndItsEdgesAgainstOpenSsl) {
    std::mt19937_64 rng(1026);
    for (const MulCurve& c : kMulCurves) {
        SCOPED_TRACE(c.name);
        EC_GROUP* og = EC_GROUP_new_by_curve_name(c.nid);
        ASSERT_NE(nullptr, og);
        const BIGNUM* n = EC_GROUP_get0_order(og);
        R_EC_GROUP* g = NewGroup(c.name);
        ASSERT_EQ(0, g->status);
        R_EC_POINT G;
        r_ec_point_init(&G, mem);
        FromOsslPoint(&G, og, EC_GROUP_get0_generator(og));
        // P-256 keeps its own fixed field; every other curve takes this routine
        ASSERT_EQ(std::string(c.name) == "p256v1" ? 0 : 1, ri_ec_ct_applies(&G, g));
        if (std::string(c.name) == "p256v1") {
            r_ec_point_free(&G, 0);
            r_ec_group_free(g);
            EC_GROUP_free(og);
            continue;
        }
        // the points: G, -G and a random multiple of G
        EC_POINT* neg = EC_POINT_dup(EC_GROUP_get0_generator(og), og);
        ASSERT_EQ(1, EC_POINT_invert(og, neg, bnctx));
        EC_POINT* mult = EC_POINT_new(og);
        BIGNUM* m = BN_new();
        ASSERT_EQ(1, BN_rand_range(m, n));
        ASSERT_EQ(1, EC_POINT_mul(og, mult, m, nullptr, nullptr, bnctx));
        const EC_POINT* points[] = {EC_GROUP_get0_generator(og), neg, mult};
        // the scalars: the edges of the masked formulas and a few random ones
        std::vector<BIGNUM*> ks;
        for (unsigned long w : {1ul, 2ul, 3ul, 4ul, 16ul, 17ul}) {
            ks.push_back(BN_new());
            BN_set_word(ks.back(), w);
        }
        for (long d : {-2L, -1L, 0L, 1L}) {  // n - 2, n - 1 (k G = -G), n (infinity), n + 1
            ks.push_back(BN_dup(n));
            if (d < 0) BN_sub_word(ks.back(), static_cast<BN_ULONG>(-d));
            if (d > 0) BN_add_word(ks.back(), static_cast<BN_ULONG>(d));
        }
        // 2n - 1 is n + (n - 1), so the expected product is -P.
        ks.push_back(BN_dup(n));  // 2n - 1: the longest scalar within the fixed digit count
        BN_lshift1(ks.back(), ks.back());
        BN_sub_word(ks.back(), 1);
        ks.push_back(BN_new());  // a scalar far longer than the field: all of its words count
        // For a 256-bit n this sets bit 326 and then adds n - 1. A routine that read only as many
        // words as n has would see n - 1 and return -P, which differs from the true product.
        BN_set_bit(ks.back(), BN_num_bits(n) + 70);
        BN_add(ks.back(), ks.back(), n);
        BN_sub_word(ks.back(), 1);
        for (int i = 0; i < 3; i++) {
            ks.push_back(BN_new());
            ASSERT_EQ(1, BN_rand_range(ks.back(), n));
        }
        EC_POINT* want = EC_POINT_new(og);
        for (int p = 0; p < 3; p++) {
            SCOPED_TRACE(p);
            R_EC_POINT P;
            r_ec_point_init(&P, mem);
            FromOsslPoint(&P, og, points[p]);
            for (BIGNUM* k : ks) {
                SCOPED_TRACE(OsslHex(k));
                ASSERT_EQ(1, EC_POINT_mul(og, want, nullptr, points[p], k, bnctx));
                EXPECT_EQ(Expect(og, want), SecretProduct(g, k, &P));
            }
            r_ec_point_free(&P, 0);
        }
        // k = 0 reaches the routine only when called directly
        BIGNUM* zero = BN_new();
        EXPECT_EQ("inf", SecretProduct(g, zero, &G));
        BN_free(zero);
        for (BIGNUM* k : ks) BN_free(k);
        BN_free(m);
        EC_POINT_free(want);
        EC_POINT_free(mult);
        EC_POINT_free(neg);
        r_ec_point_free(&G, 0);
        r_ec_group_free(g);
        EC_GROUP_free(og);
    }
}

TEST_F(EcSecretScalarTest, SameProductAsTheGeneralFieldRoutine) {
    // the fixed-length fields (P-521's own among them) against the window
    // routine on the general field code, seeded random scalars and points
    std::mt19937_64 rng(4242);
    for (const MulCurve& c : kMulCurves) {
        // The secret routine does not apply to P-256, so there is nothing to compare.
        if (std::string(c.name) == "p256v1") continue;
        SCOPED_TRACE(c.name);
        EC_GROUP* og = EC_GROUP_new_by_curve_name(c.nid);
        const BIGNUM* n = EC_GROUP_get0_order(og);
        R_EC_GROUP* g = NewGroup(c.name);
        R_EC_POINT G, R;
        r_ec_point_init(&G, mem);
        r_ec_point_init(&R, mem);
        FromOsslPoint(&G, og, EC_GROUP_get0_generator(og));
        for (BIGNUM* k : Scalars(n, rng, 4)) {
            SCOPED_TRACE(OsslHex(k));
            R_BN* rk = New();
            SetFromOssl(rk, k);
            ASSERT_EQ(0, ri_ec_mul_wnaf(&R, rk, &G, g));
            // Called directly, the window routine can leave a projective result, while
            // SecretProduct returns an affine one. No infinity check is needed, as Scalars yields
            // only values from 1 to n - 1.
            ASSERT_EQ(0, g->method->point_make_affine(&R, g));
            EXPECT_EQ(Got(&R), SecretProduct(g, k, &G));
            BN_free(k);
        }
        r_ec_point_free(&G, 0);
        r_ec_point_free(&R, 0);
        r_ec_group_free(g);
        EC_GROUP_free(og);
    }
}

// Feeds the secret routine inputs that a normal caller seldom has: a point whose z is not 1, and a
// point that is its own negative.
TEST_F(EcSecretScalarTest, ProjectivePointsAndPointsOfOrderTwo) {
    struct {
        const char* name;
        int nid;
        bool order_two;  // a binary curve with an even cofactor: the point (0, sqrt(b))
    } cases[] = {{"p384v1", NID_secp384r1, false}, {"p521v1", NID_secp521r1, false}, {"p256k1", NID_secp256k1, false},
                 {"bp283", NID_sect283r1, true},   {"kp283", NID_sect283k1, true},   {"kp163", NID_sect163k1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EC_GROUP* og = EC_GROUP_new_by_curve_name(c.nid);
        R_EC_GROUP* g = NewGroup(c.name);
        R_EC_POINT G;
        r_ec_point_init(&G, mem);
        FromOsslPoint(&G, og, EC_GROUP_get0_generator(og));
        // 2G as the group's doubling leaves it: projective, z not 1
        R_EC_POINT D;
        r_ec_point_init(&D, mem);
        ASSERT_EQ(0, r_ec_point_copy(&D, &G, g));
        ASSERT_EQ(0, g->method->point_double(&D, g));
        // Without this the test could pass on an affine input and prove nothing about z.
        ASSERT_FALSE(ri_ec_is_one(&D.z));
        EC_POINT* want = EC_POINT_new(og);
        BIGNUM* k = BN_new();
        BIGNUM* twice = BN_new();
        for (unsigned long w : {1ul, 5ul, 0xFFFFFFFFul}) {
            BN_set_word(k, w);
            // D is 2G, so k * D is checked as (2k) * G: for k = 5 OpenSSL computes 10G.
            BN_lshift1(twice, k);
            ASSERT_EQ(1, EC_POINT_mul(og, want, twice, nullptr, nullptr, bnctx));
            EXPECT_EQ(Expect(og, want), SecretProduct(g, k, &D)) << w;
        }
        if (c.order_two) {
            EC_POINT* t = EC_POINT_new(og);
            BIGNUM* zero = BN_new();
            // On a binary curve the negative of (x, y) is (x, x + y), so a point with x = 0 equals
            // its own negative and has order two. Only one y belongs to x = 0, so the compression
            // bit 0 loses nothing.
            ASSERT_EQ(1, EC_POINT_set_compressed_coordinates(og, t, zero, 0, bnctx));
            R_EC_POINT T;
            r_ec_point_init(&T, mem);
            FromOsslPoint(&T, og, t);
            // Odd scalars must give T and even ones infinity: 0x10000 gives infinity and 0x10001
            // gives T. Adding T to itself or to its negative is the same step here, which a
            // formula for distinct points cannot handle.
            for (unsigned long w : {1ul, 2ul, 3ul, 0x10000ul, 0x10001ul}) {
                BN_set_word(k, w);
                ASSERT_EQ(1, EC_POINT_mul(og, want, nullptr, t, k, bnctx));
                EXPECT_EQ(Expect(og, want), SecretProduct(g, k, &T)) << w;
            }
            r_ec_point_free(&T, 0);
            BN_free(zero);
            EC_POINT_free(t);
        }
        BN_free(k);
        BN_free(twice);
        EC_POINT_free(want);
        r_ec_point_free(&D, 0);
        r_ec_point_free(&G, 0);
        r_ec_group_free(g);
        EC_GROUP_free(og);
    }
}

}  // namespace
