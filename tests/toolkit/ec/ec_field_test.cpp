// Field method records against OpenSSL's big-number and GF(2^m) arithmetic
// as the oracle: products, squares, sums, differences, doublings,
// quadruplings, halvings and inverses of random elements (fixed seed) and of
// the edge values of every field record, the PCLMULQDQ products against the
// portable ones, and the field limits of the generic records.
#include <openssl/bn.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/ec/ec_local.h"
#include "toolkit/bn/bn_test_util.h"

namespace {

using bntest::BnTest;

// Runs each field operation twice, once through the method record under test and once through
// OpenSSL, and compares the two results as hex strings. The case tables supply a record and a
// modulus, and the two oracle tests load these into the shared group, rebuilt for each case,
// before calling the operations through it. Other tests skip the group and call the word-level
// routines directly on arrays whose lowest word comes first, checking carries, borrows and
// reductions by hand-worked or OpenSSL values. Operands come from a generator with a fixed seed,
// so a failing value turns up again on the next run. Errors are expected in two places: elements
// without an inverse, and fields the generic routines do not take.
struct PrimeCase {
    const char* label;
    const R_EC_METHOD* (*record)();
    const char* p;
};

// The NIST primes with their own records; for "Small": secp256k1 and
// secp224k1 (top word all ones, fold by a one-word complement), secp160r1
// (32 bits in the top word, fold by 2^31 + 1), brainpoolP256r1 and
// brainpoolP384r1 (long division), P-192 and P-521 once more through the
// generic routines.
const PrimeCase kPrimes[] = {
    {"P-521", ri_impl_nist_p521_c_64_bit_fast,
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFF"},
    {"P-384", ri_impl_nist_p384_asm_x64,
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF"},
    {"P-256", ri_impl_nist_p256_asm_x64, "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF"},
    {"P-224", ri_impl_nist_p224_c_64_bit_fast, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001"},
    {"P-192", ri_impl_nist_p192_c_64_bit_fast, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF"},
    {"secp256k1", ri_impl_small, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F"},
    {"secp224k1", ri_impl_small, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFE56D"},
    {"secp160r1", ri_impl_small, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7FFFFFFF"},
    {"brainpoolP256r1", ri_impl_small, "A9FB57DBA1EEA9BC3E660A909D838D726E3BF623D52620282013481D1F6E5377"},
    {"brainpoolP384r1", ri_impl_small,
     "8CB91E82A3386D280F5D6F7E50E641DF152F7109ED5456B412B1DA197FB71123ACD3A729901D1A71874700133107EC53"},
    {"P-192 generic", ri_impl_small, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF"},
    {"P-521 generic", ri_impl_small,
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFF"},
};

// The K- and B- entries of one size share a polynomial but name separate records, so both are
// exercised; the degree 571 polynomial also runs through the Poly C Rand record.
struct BinaryCase {
    const char* label;
    // A getter rather than a record, so the record is fetched while the test runs and not when the
    // static table is initialised.
    const R_EC_METHOD* (*record)();
    // The order matters: terms[0] is read as the degree m, which sets the size of the random
    // operands and the expected bit count of the group.
    std::vector<int> terms;  // exponents of f, highest first
};

const BinaryCase kBinary[] = {
    {"B-571", ri_impl_nist_b571_asm_x64, {571, 10, 5, 2, 0}},
    {"K-571", ri_impl_nist_k571_asm_x64, {571, 10, 5, 2, 0}},
    {"B-409", ri_impl_nist_b409_asm_x64, {409, 87, 0}},
    {"K-409", ri_impl_nist_k409_asm_x64, {409, 87, 0}},
    {"B-283", ri_impl_nist_b283_asm_x64, {283, 12, 7, 5, 0}},
    {"K-283", ri_impl_nist_k283_asm_x64, {283, 12, 7, 5, 0}},
    {"B-233", ri_impl_nist_b233_asm_x64, {233, 74, 0}},
    {"K-233", ri_impl_nist_k233_asm_x64, {233, 74, 0}},
    {"sect163 (Poly C Small)", ri_ec_select_gf2m_generic, {163, 7, 6, 3, 0}},
    {"sect193 (Poly C Small)", ri_ec_select_gf2m_generic, {193, 15, 0}},
    {"sect239 (Poly C Small)", ri_ec_select_gf2m_generic, {239, 158, 0}},
    {"sect571 (Poly C Rand)", ri_impl_poly_c_rand, {571, 10, 5, 2, 0}},
    {"sect131 (Poly C Rand)", ri_impl_poly_c_rand, {131, 8, 3, 2, 0}},
};

// Holds one group that the oracle tests tear down and set up again for each case; the base fixture
// provides the memory handle, the work context ctx and the OpenSSL context bnctx.
class EcFieldTest : public BnTest {
protected:
    void SetUp() override {
        BnTest::SetUp();
        r_ec_group_init(&group, mem);
    }
    // Runs in the reverse order of SetUp, so the group is gone before the base fixture that
    // supplied its memory handle.
    void TearDown() override {
        r_ec_group_free(&group);
        BnTest::TearDown();
    }

    // Item 1 is the modulus and item 2 the record. An ASSERT in a helper leaves only the helper,
    // so after a failure here the calling test still goes on with a group that is not fully set.
    void SetField(const R_BN* modulus, const R_EC_METHOD* record) {
        ASSERT_EQ(0, r_ec_group_set_param(&group, 1, 0, modulus));
        ASSERT_EQ(0, r_ec_group_set_param(&group, 2, 0, record));
    }

    // The buffer is 8 bytes longer than p, so reduction modulo p leaves a bias of less than about
    // 2^-64. The result lies in 0 to p - 1, zero included, and the caller frees it.
    BIGNUM* RandBelow(const BIGNUM* p) {
        // deterministic: bytes from the fixed-seed generator, reduced
        std::vector<unsigned char> buf(BN_num_bytes(p) + 8);
        for (auto& c : buf) c = static_cast<unsigned char>(rng());
        BIGNUM* x = BN_bin2bn(buf.data(), static_cast<int>(buf.size()), nullptr);
        BN_nnmod(x, x, p, bnctx);
        return x;
    }

    // A random polynomial of degree below m.
    BIGNUM* RandPoly(int m) {
        // Rounds up to whole bytes: m = 571 takes 72 bytes, or 576 bits, and the 5 surplus bits
        // are cut off below.
        std::vector<unsigned char> buf((m + 7) / 8);
        for (auto& c : buf) c = static_cast<unsigned char>(rng());
        BIGNUM* x = BN_bin2bn(buf.data(), static_cast<int>(buf.size()), nullptr);
        // Fails without changing x when x is already shorter than m bits; such a value has a
        // degree below m anyway, so the result need not be checked.
        BN_mask_bits(x, m);
        return x;
    }

    // Uses EXPECT, so a mismatch is reported with its operands and the remaining values are still
    // tried.
    void ExpectEq(const BIGNUM* want, const R_BN* got, const std::string& what) {
        CheckCanonical(got);
        EXPECT_EQ(OsslHex(want), Hex(got)) << what;
    }

    R_EC_GROUP group;
    // GoogleTest builds a new fixture for each test, so each one starts from this seed. Within a
    // test the draws are consumed in order, so adding a case or a value shifts the random operands
    // of those after it.
    std::mt19937_64 rng{20261212};
};

// Uses 44 operands per prime: 0, 1, p - 1, (p - 1)/2 and 40 random values. The record's multiply,
// square and halve are called through the method, the other operations through the functions that
// take the group.
TEST_F(EcFieldTest, PrimeFieldOperationsMatchOracle) {
    for (const PrimeCase& c : kPrimes) {
        SCOPED_TRACE(c.label);
        // SetUp has already initialised the group, so it is freed before each new start; this also
        // drops the modulus, record and status of the previous prime.
        r_ec_group_free(&group);
        r_ec_group_init(&group, mem);
        R_BN* p = FromHex(c.p);
        SetField(p, c.record());
        BIGNUM* P = ToOssl(p);
        BIGNUM* pm1 = BN_dup(P);
        BN_sub_word(pm1, 1);
        std::vector<BIGNUM*> values;
        values.push_back(BN_new());  // zero
        // Duplicated because the list owns its entries and frees them at the end, while
        // BN_value_one() returns a shared constant.
        values.push_back(BN_value_one() ? BN_dup(BN_value_one()) : nullptr);
        values.push_back(BN_dup(pm1));
        BIGNUM* half = BN_dup(P);
        // p is odd, so the shift gives (p - 1)/2, the largest value whose double, p - 1, still
        // needs no subtraction of p.
        BN_rshift1(half, half);
        values.push_back(half);
        for (int i = 0; i < 40; i++) values.push_back(RandBelow(P));
        BIGNUM* want = BN_new();
        BIGNUM* two = BN_new();
        BN_set_word(two, 2);
        // Equals (p + 1)/2 and exists because each modulus here is odd; multiplying by it is the
        // oracle for halving.
        BIGNUM* inv2 = BN_mod_inverse(nullptr, two, P, bnctx);
        R_BN *a = New(), *b = New(), *r = New();
        for (size_t i = 0; i < values.size(); i++) {
            const BIGNUM* A = values[i];
            // With 44 values, a step of 7 shares no factor with the count, so each value serves
            // once as second operand; zero does so at i = 31, since 7 * 31 + 3 = 220 = 5 * 44.
            // Changing the number of values can break this.
            const BIGNUM* B = values[(i * 7 + 3) % values.size()];
            SetFromOssl(a, A);
            SetFromOssl(b, B);
            std::string at = "a=" + OsslHex(A) + " b=" + OsslHex(B);

            group.method->field_mul(r, a, b, p, &group);
            BN_mod_mul(want, A, B, P, bnctx);
            ExpectEq(want, r, "mul " + at);

            group.method->field_sqr(r, a, p, &group);
            BN_mod_sqr(want, A, P, bnctx);
            ExpectEq(want, r, "sqr " + at);

            // the result may be the first operand
            R_BN* acopy = New();
            SetFromOssl(acopy, A);
            group.method->field_mul(acopy, acopy, b, p, &group);
            BN_mod_mul(want, A, B, P, bnctx);
            ExpectEq(want, acopy, "mul in place " + at);

            r_bn_field_add(r, a, b, p, &group);
            BN_mod_add(want, A, B, P, bnctx);
            ExpectEq(want, r, "add " + at);

            r_bn_field_sub(r, a, b, p, &group);
            BN_mod_sub(want, A, B, P, bnctx);
            ExpectEq(want, r, "sub " + at);

            r_bn_field_double(r, a, p, &group);
            BN_mod_lshift1(want, A, P, bnctx);
            ExpectEq(want, r, "double " + at);

            // The edge p - 1 gives 4p - 4, from which 3p must come off to leave p - 4, so a single
            // conditional subtraction would not be enough.
            r_bn_field_quadruple(r, a, p, &group);
            BN_mod_lshift(want, A, 2, P, bnctx);
            ExpectEq(want, r, "quadruple " + at);

            // Halving works in place, so r is loaded with the operand first. An odd operand cannot
            // simply be shifted: half of 1 is (p + 1)/2.
            SetFromOssl(r, A);
            EXPECT_EQ(0, group.method->field_halve(r, p, group.words, &group));
            BN_mod_mul(want, A, inv2, P, bnctx);
            ExpectEq(want, r, "halve " + at);

            // Zero has no inverse; its refusal is tested in PrimeInversionEdges.
            if (!BN_is_zero(A)) {
                EXPECT_EQ(0, r_ec_group_field_invert(r, a, p, &group.work, group.words, &group));
                BN_mod_inverse(want, A, P, bnctx);
                ExpectEq(want, r, "invert " + at);
            }
        }
        // The multiply, square, add and subtract calls above are not checked for a return value,
        // so an error they recorded in the group shows up here.
        EXPECT_EQ(0, group.status);
        // A depth other than zero would mean that some operation did not give back what it had
        // taken from the work context.
        EXPECT_EQ(0, group.work.depth);
        // Also frees half, which was handed to the list and so has no free of its own.
        for (BIGNUM* v : values) BN_free(v);
        BN_free(want);
        BN_free(two);
        BN_free(inv2);
        BN_free(pm1);
        BN_free(P);
    }
}

// The comparison is case-sensitive, and the names differ in the spelling of their suffix: B571 and
// K409 end in X64, B283 and K233 in x64.
TEST_F(EcFieldTest, RecordsAreTheNamedOnes) {
    EXPECT_STREQ("NIST_P521 C 64 Bit Fast", ri_impl_nist_p521_c_64_bit_fast()->name);
    EXPECT_STREQ("NIST_P384 ASM x64", ri_impl_nist_p384_asm_x64()->name);
    EXPECT_STREQ("NIST_P256 ASM x64", ri_impl_nist_p256_asm_x64()->name);
    EXPECT_STREQ("NIST_P224 C 64 Bit Fast", ri_impl_nist_p224_c_64_bit_fast()->name);
    EXPECT_STREQ("NIST_P192 C 64 Bit Fast", ri_impl_nist_p192_c_64_bit_fast()->name);
    EXPECT_STREQ("Small", ri_impl_small()->name);
    // Zero marks a record not tied to one size; the word count then comes from the group's
    // modulus, as with g3 in the last test.
    EXPECT_EQ(0, ri_impl_small()->words);
    // 521 bits need nine 64-bit words, the top one holding only 9 bits.
    EXPECT_EQ(9, ri_impl_nist_p521_c_64_bit_fast()->words);
    EXPECT_STREQ("NIST_B571 ASM X64", ri_impl_nist_b571_asm_x64()->name);
    EXPECT_STREQ("NIST_K409 ASM X64", ri_impl_nist_k409_asm_x64()->name);
    EXPECT_STREQ("NIST_B283 ASM x64", ri_impl_nist_b283_asm_x64()->name);
    EXPECT_STREQ("NIST_K233 ASM x64", ri_impl_nist_k233_asm_x64()->name);
    EXPECT_STREQ("Poly C Small", ri_ec_select_gf2m_generic()->name);
    EXPECT_STREQ("Poly C Rand", ri_impl_poly_c_rand()->name);
    EXPECT_NE(ri_impl_nist_b571_asm_x64(), ri_impl_nist_k571_asm_x64());
    // Code that doubles by shifting must not call through a binary record without looking, as this
    // pointer is null.
    EXPECT_EQ(nullptr, ri_impl_nist_b571_asm_x64()->words_shl1);
    EXPECT_EQ(R_EC_FIELD_BINARY, ri_impl_poly_c_rand()->field_type);
    EXPECT_EQ(R_EC_FIELD_PRIME, ri_impl_small()->field_type);
}

TEST_F(EcFieldTest, NistModulusRoutineEdges) {
    // P-224: p + 1 stays below 2^224; 2^96 - 1 + p is exactly 2^224.
    const R_EC_METHOD* m = ri_impl_nist_p224_c_64_bit_fast();
    R_BN_WORD r[4] = {1, 0, 0, 0};
    // The modulus pointer is null, so this routine has to supply p itself. 1 + p = 2^224 - 2^96 +
    // 2, which gives the four words checked below and no carry.
    EXPECT_EQ(0, m->words_add_modulus(r, r, nullptr, 4, 224));
    EXPECT_EQ(2u, r[0]);
    EXPECT_EQ(0xFFFFFFFF00000000ULL, r[1]);
    EXPECT_EQ(0xFFFFFFFFFFFFFFFFULL, r[2]);
    EXPECT_EQ(0xFFFFFFFFULL, r[3]);
    R_BN_WORD s[4] = {~0ULL, 0xFFFFFFFFULL, 0, 0};
    // The carry is counted at bit 224, not at the end of the four words: 2^224 would fit in the
    // array as bit 32 of the top word, but it must be returned as 1 and cleared.
    EXPECT_EQ(1, m->words_add_modulus(s, s, nullptr, 4, 224));
    EXPECT_EQ(0u, s[0] | s[1] | s[2] | s[3]);
    R_BN_WORD below[4] = {5, 0, 0, 0};
    // 5 - p is negative, so the borrow is 1; only the borrow is checked, not the wrapped words.
    EXPECT_EQ(1, m->words_sub_modulus(below, below, nullptr, 4, 224));
    // P-521: subtracting p from a value below it borrows.
    const R_EC_METHOD* m521 = ri_impl_nist_p521_c_64_bit_fast();
    R_BN_WORD v[9] = {7};
    EXPECT_EQ(1, m521->words_sub_modulus(v, v, nullptr, 9, 521));
    // Generic: 32 field bits in the top word, a + b = 2^160 overflows by one.
    R_BN_WORD a[3] = {~0ULL, ~0ULL, 0xFFFFFFFFULL}, b[3] = {1, 0, 0}, out[3];
    // The sum sets bit 32 of the top word, inside the 64-bit word but outside the 160-bit field,
    // so the routine has to return it and mask it off.
    EXPECT_EQ(1, ri_gfp_add_small(out, a, b, 3, 160));
    EXPECT_EQ(0u, out[0] | out[1] | out[2]);
    // Generic, full top word: doubling p - 1 of secp256k1 leaves 2p - 2 - 2^256.
    R_BN_WORD pm1[4] = {0xFFFFFFFEFFFFFC2EULL, ~0ULL, ~0ULL, ~0ULL};
    R_BN_WORD d[4];
    // Here the field fills its top word, so the lost bit is the carry out of the last word; the
    // low word is 0xFFFFFFFEFFFFFC2E doubled modulo 2^64.
    EXPECT_EQ(1, ri_gfp_shl1_small(d, pm1, 4, 256));
    EXPECT_EQ(0xFFFFFFFDFFFFF85CULL, d[0]);
    // Quadrupling with bits mod 64 = 1: both bits that leave the field are counted.
    R_BN_WORD q[2] = {0x8000000000000000ULL, 1}, q4[2];
    // q is 3 * 2^63, so 4q = 3 * 2^65 and the part above 65 bits is 3. One of the two bits starts
    // in the top word and the other crosses over from the word below.
    EXPECT_EQ(3, ri_gfp_shl2_small(q4, q, 2, 65));
}

// The NIST reductions on whole double-length values below 2^(2 bits), not
// only products, against BN_nnmod, with the edges of each fold: 0, p,
// p - 1, p + 1, 2p, (p - 1)^2, p^2 - 1, all-ones words, single bits at word
// boundaries, and the products (formed by OpenSSL) of the edge operands
// p - 1, p - 2, 2^k - 1 and 2^k + 1.
TEST_F(EcFieldTest, NistReductionsOfEdgeAndRandomValues) {
    // The label is also the key that finds the modulus in kPrimes, so it must match an entry there
    // exactly; "P-521" does not pick up "P-521 generic".
    struct Reduction {
        const char* label;
        const R_EC_METHOD* (*record)();
    };
    const Reduction kReductions[] = {
        {"P-521", ri_impl_nist_p521_c_64_bit_fast}, {"P-384", ri_impl_nist_p384_asm_x64},
        {"P-256", ri_impl_nist_p256_asm_x64},       {"P-224", ri_impl_nist_p224_c_64_bit_fast},
        {"P-192", ri_impl_nist_p192_c_64_bit_fast},
    };
    for (const Reduction& red : kReductions) {
        SCOPED_TRACE(red.label);
        const R_EC_METHOD* m = red.record();
        const PrimeCase* pc = nullptr;
        for (const PrimeCase& c : kPrimes)
            if (std::string(c.label) == red.label) pc = &c;
        ASSERT_NE(nullptr, pc);
        R_BN* p = FromHex(pc->p);
        BIGNUM* P = ToOssl(p);
        const int n = m->words;
        const int bits = BN_num_bits(P);
        // The bound follows the bits of p, not the array: for P-521 it is 1042 bits, while the 18
        // words could hold 1152.
        const int widest = 2 * bits;
        BIGNUM* limit = BN_new();
        BN_set_bit(limit, widest);
        std::vector<BIGNUM*> wide;
        // Takes ownership either way: the value is kept for the list or freed when out of range,
        // so the caller must not use it after the call.
        auto add = [&](BIGNUM* v) {
            if (!BN_is_negative(v) && BN_cmp(v, limit) < 0)
                wide.push_back(v);
            else
                BN_free(v);
        };
        // Returns a new number and leaves its argument alone. The word functions take unsigned
        // amounts, so a negative d is turned into a subtraction.
        auto plus = [&](const BIGNUM* a, long d) {
            BIGNUM* v = BN_dup(a);
            if (d >= 0)
                BN_add_word(v, static_cast<BN_ULONG>(d));
            else
                BN_sub_word(v, static_cast<BN_ULONG>(-d));
            return v;
        };
        add(BN_new());
        add(plus(P, 0));
        add(plus(P, -1));
        add(plus(P, 1));
        BIGNUM* twop = BN_new();
        BN_lshift1(twop, P);
        add(twop);
        BIGNUM* pm1 = plus(P, -1);
        BIGNUM* sq = BN_new();
        // (p - 1)^2 is the largest product two reduced operands can give, and it reduces to 1.
        BN_sqr(sq, pm1, bnctx);
        add(sq);
        BN_free(pm1);
        BIGNUM* psq = BN_new();
        BN_sqr(psq, P, bnctx);
        // p^2 - 1 = (p - 1)(p + 1) lies above any product of reduced operands and reduces to p -
        // 1, the largest remainder.
        add(plus(psq, -1));
        BN_free(psq);
        BIGNUM* ones = BN_new();  // all ones up to the widest value
        BN_set_bit(ones, widest);
        // 2^widest - 1 is the largest value that add accepts.
        add(plus(ones, -1));
        BN_free(ones);
        // Steps of 32 rather than 64, because the P-224, P-256 and P-384 primes are sums of powers
        // of 2^32 and their folds move half words.
        for (int k = 32; k < widest; k += 32) {  // one bit, and all ones below it
            BIGNUM* b = BN_new();
            BN_set_bit(b, k);
            add(plus(b, -1));
            // Passed on last, since the line before still reads b and add may free it.
            add(b);
        }
        // products of edge operands
        std::vector<BIGNUM*> ops = {plus(P, -1), plus(P, -2)};
        for (int k : {64, 128, 256, 384, 512, 520}) {
            // Keeps the operands within the field: P-224 uses k = 64 and 128 only, P-521 all six
            // values.
            if (k >= bits) continue;
            BIGNUM* b = BN_new();
            BN_set_bit(b, k);
            ops.push_back(plus(b, -1));
            ops.push_back(plus(b, 1));
            BN_free(b);
        }
        // Takes each ordered pair, squares included: P-256 has 6 operands and so 36 products,
        // P-521 has 14 and so 196.
        for (const BIGNUM* a : ops)
            for (const BIGNUM* b : ops) {
                BIGNUM* v = BN_new();
                BN_mul(v, a, b, bnctx);
                add(v);
            }
        for (int i = 0; i < 40; i++) {
            std::vector<unsigned char> buf(2 * n * 8);
            for (auto& c : buf) c = static_cast<unsigned char>(rng());
            BIGNUM* v = BN_bin2bn(buf.data(), static_cast<int>(buf.size()), nullptr);
            // The limit is a power of two, so this keeps just the low bits of the random value.
            BN_nnmod(v, v, limit, bnctx);
            add(v);
        }
        // The 40 random values are below the limit by construction, so a shorter list means the
        // filter in add is broken and the loop below would prove little.
        ASSERT_GE(wide.size(), 40u);
        BIGNUM* want = BN_new();
        for (const BIGNUM* v : wide) {
            std::vector<R_BN_WORD> t(2 * n);
            // Writes the lowest byte first and pads with zeros to the full 2n words, which on a
            // little-endian machine is the word layout the reduction reads; a value that did not
            // fit would return -1.
            ASSERT_EQ(static_cast<int>(t.size() * sizeof(R_BN_WORD)),
                      BN_bn2lebinpad(v, reinterpret_cast<unsigned char*>(t.data()),
                                     static_cast<int>(t.size() * sizeof(R_BN_WORD))));
            // Input and output share one buffer: the double-length value goes in, and the
            // remainder comes back in the low n words.
            m->words_reduce(t.data(), t.data(), p->d, n, bits);
            BIGNUM* got = BN_lebin2bn(reinterpret_cast<const unsigned char*>(t.data()),
                                      static_cast<int>(n * sizeof(R_BN_WORD)), nullptr);
            BN_nnmod(want, v, P, bnctx);
            EXPECT_EQ(OsslHex(want), OsslHex(got)) << "t=" << OsslHex(v);
            // The upper half must be cleared too; the comparison above reads only the low n words
            // and would miss leftovers there.
            for (int i = n; i < 2 * n; i++) EXPECT_EQ(0u, t[i]) << "word " << i << " of t=" << OsslHex(v);
            BN_free(got);
        }
        for (BIGNUM* v : wide) BN_free(v);
        for (BIGNUM* v : ops) BN_free(v);
        BN_free(want);
        BN_free(limit);
        BN_free(P);
    }
}

TEST_F(EcFieldTest, PrimeInversionEdges) {
    R_BN* r = New();
    R_BN *m7 = FromHex("7"), *three = FromHex("3");
    // 3 * 5 = 15 = 2 * 7 + 1, so the inverse of 3 modulo 7 is 5.
    EXPECT_EQ(0, r_ec_gfp_invert(r, three, m7, &ctx, 1));
    EXPECT_EQ("05", Hex(r));
    R_BN* one = FromHex("1");
    EXPECT_EQ(0, r_ec_gfp_invert(r, one, m7, &ctx, 1));
    EXPECT_EQ("01", Hex(r));
    R_BN* zero = New();
    EXPECT_EQ(R_EC_ERR_NO_INVERSE, r_ec_gfp_invert(r, zero, m7, &ctx, 1));
    EXPECT_EQ(0, ctx.status) << "zero is refused before the context is touched";
    R_BN *four = FromHex("4"), *eight = FromHex("8");
    // 4 and 8 share the factor 4. This refusal, like that of zero, leaves the context's status
    // clear, so the same context can serve the next call.
    EXPECT_EQ(R_EC_ERR_NO_INVERSE, r_ec_gfp_invert(r, four, eight, &ctx, 1));
    EXPECT_EQ(0, ctx.status);
    R_BN* nine = FromHex("9");
    // gcd(3, 9) = 3. This case has to come last, because its error stays in ctx and the checks for
    // a clear status above would then fail.
    EXPECT_EQ(R_EC_ERR_NO_INVERSE, r_ec_gfp_invert(r, three, nine, &ctx, 1));
    EXPECT_EQ(R_EC_ERR_NO_INVERSE, ctx.status) << "a shared factor stays in the context";
    // The failed inversion too must give back what it took from the context.
    EXPECT_EQ(0, ctx.depth);
}

// Uses 43 operands per polynomial: 1, x^(m-1), the polynomial with all m coefficients set, and 40
// random ones. Zero is left out of the fixed operands and tried on its own after the loop.
TEST_F(EcFieldTest, BinaryFieldOperationsMatchOracle) {
    for (const BinaryCase& c : kBinary) {
        SCOPED_TRACE(c.label);
        r_ec_group_free(&group);
        r_ec_group_init(&group, mem);
        BIGNUM* F = BN_new();
        for (int t : c.terms) BN_set_bit(F, t);
        R_BN* f = New();
        SetFromOssl(f, F);
        SetField(f, c.record());
        const int m = c.terms[0];
        // The group counts the bits of f itself, one more than the degree: 572 for m = 571.
        // Elements have at most m bits.
        EXPECT_EQ(m + 1, group.bits);
        std::vector<BIGNUM*> values;
        values.push_back(BN_dup(BN_value_one()));
        BIGNUM* top = BN_new();
        // x^(m-1) has the highest degree an element can have; its square, x^(2m-2), reaches the
        // top of the range the reduction must handle.
        BN_set_bit(top, m - 1);
        values.push_back(top);
        BIGNUM* ones = BN_new();
        BN_set_bit(ones, m);
        BN_sub_word(ones, 1);  // all m low bits set: the lower terms of f and more
        values.push_back(ones);
        for (int i = 0; i < 40; i++) values.push_back(RandPoly(m));
        BIGNUM* want = BN_new();
        R_BN *a = New(), *b = New(), *r = New();
        for (size_t i = 0; i < values.size(); i++) {
            const BIGNUM* A = values[i];
            // 43 is prime, so the step of 5 visits each value once as second operand. At i = 21 it
            // gives 107 mod 43 = 21, pairing a value with itself, so the sum there must be zero.
            const BIGNUM* B = values[(i * 5 + 2) % values.size()];
            SetFromOssl(a, A);
            SetFromOssl(b, B);
            std::string at = "a=" + OsslHex(A) + " b=" + OsslHex(B);
            group.method->field_mul(r, a, b, f, &group);
            BN_GF2m_mod_mul(want, A, B, F, bnctx);
            ExpectEq(want, r, "mul " + at);
            group.method->field_sqr(r, a, f, &group);
            BN_GF2m_mod_sqr(want, A, F, bnctx);
            ExpectEq(want, r, "sqr " + at);
            r_bn_field_add(r, a, b, f, &group);
            BN_GF2m_add(want, A, B);
            ExpectEq(want, r, "add " + at);
            // A random polynomial could in principle be zero, which has no inverse.
            if (!BN_is_zero(A)) {
                EXPECT_EQ(0, r_ec_group_field_invert(r, a, f, &group.work, group.words, &group));
                BN_GF2m_mod_inv(want, A, F, bnctx);
                ExpectEq(want, r, "invert " + at);
                // every variant gives the same inverse for the same field
                R_BN* r2 = New();
                // Calls the generic inversion directly, whatever the record chooses, and writes to
                // a fresh r2 so that the earlier result in r cannot stand in for its own.
                EXPECT_EQ(0, r_ec_gf2m_invert_poly(r2, a, f, &group.work, group.words, &group));
                ExpectEq(want, r2, "invert generic " + at);
            }
        }
        R_BN* zero = New();
        EXPECT_EQ(R_EC_ERR_NO_INVERSE, r_ec_group_field_invert(r, zero, f, &group.work, group.words, &group))
            << "zero has no inverse: an error, not a result";
        EXPECT_EQ(0, group.work.depth);
        for (BIGNUM* v : values) BN_free(v);
        BN_free(want);
        BN_free(F);
    }
}

// The PCLMULQDQ products give the same words as the portable ones.
TEST_F(EcFieldTest, CarrylessProductsAgree) {
    // Without the instruction the fast routines would stop the whole test program with an illegal
    // instruction, so the test is skipped instead.
    if (!r_cpu_feature_test(R_CPU_FEATURE_PCLMULQDQ)) GTEST_SKIP() << "no PCLMULQDQ (or masked)";
    // Pairs the two routines for one fixed size; n is the word count the pair is written for, for
    // example 9 words for 571 bits.
    struct Fixed {
        int n;
        RI_EC_WORDS_MUL_FN portable, fast;
    } fixed[] = {{9, ri_gf2m_mul_571, ri_gf2m_mul_571_pclmul},
                 {7, ri_gf2m_mul_409, ri_gf2m_mul_409_pclmul},
                 {5, ri_gf2m_mul_283, ri_gf2m_mul_283_pclmul},
                 {4, ri_gf2m_mul_233, ri_gf2m_mul_233_pclmul}};
    for (int n = 1; n <= 9; n++) {
        for (int rep = 0; rep < 50; rep++) {
            R_BN_WORD a[9], b[9], r1[18], r2[18];
            for (int i = 0; i < n; i++) {
                a[i] = rng();
                b[i] = rng();
            }
            if (rep == 0) {
                // All-ones operands make each partial product nonzero, which random words do not
                // guarantee.
                for (int i = 0; i < n; i++) a[i] = b[i] = ~0ULL;
            }
            // The last argument declares all 64 * n bits in use. The operands fill their top words
            // completely, beyond what an element of a field such as the 571-bit one would.
            ri_gf2m_mul_poly(r1, a, b, n, 64 * n);
            ri_gf2m_mul_poly_pclmul(r2, a, b, n, 64 * n);
            // Compares only the 2n words of the product, as the rest of the arrays is
            // uninitialised.
            ASSERT_EQ(0, memcmp(r1, r2, sizeof(R_BN_WORD) * 2 * n)) << "n=" << n;
            for (const Fixed& fx : fixed) {
                // Sizes 1, 2, 3, 6 and 8 have no fixed-size pair and are covered by the generic
                // comparison alone.
                if (fx.n != n) continue;
                fx.portable(r1, a, b, n, 0);
                fx.fast(r2, a, b, n, 0);
                ASSERT_EQ(0, memcmp(r1, r2, sizeof(R_BN_WORD) * 2 * n)) << "fixed n=" << n;
            }
        }
    }
}

// The selectors install the PCLMULQDQ product exactly when the processor
// (as the feature cache reports it) has the instruction.
TEST_F(EcFieldTest, SelectorFollowsProcessorFeature) {
    const R_EC_METHOD* rec = ri_impl_nist_b283_asm_x64();
    const R_EC_METHOD* gen = ri_ec_select_gf2m_generic();
    // Reads the same feature test as the skip above, so one of the two branches holds on each
    // machine, with or without the instruction.
    if (r_cpu_feature_test(R_CPU_FEATURE_PCLMULQDQ)) {
        EXPECT_EQ(reinterpret_cast<void*>(ri_gf2m_mul_283_pclmul), reinterpret_cast<void*>(rec->words_mul));
        EXPECT_EQ(reinterpret_cast<void*>(ri_gf2m_mul_poly_pclmul), reinterpret_cast<void*>(gen->words_mul));
    } else {
        EXPECT_EQ(reinterpret_cast<void*>(ri_gf2m_mul_283), reinterpret_cast<void*>(rec->words_mul));
        EXPECT_EQ(reinterpret_cast<void*>(ri_gf2m_mul_poly), reinterpret_cast<void*>(gen->words_mul));
    }
    // explicit binary parameters always take the portable product
    EXPECT_EQ(reinterpret_cast<void*>(ri_gf2m_mul_poly), reinterpret_cast<void*>(ri_impl_poly_c_rand()->words_mul));
}

TEST_F(EcFieldTest, FieldsBeyondGenericRoutinesAreRefused) {
    // a 10-word prime (the generic routines hold 9-word fields on the stack)
    BIGNUM* big = BN_new();
    // The prime differs from run to run, unlike the seeded operands, but only its length matters:
    // 600 bits need ten words.
    ASSERT_TRUE(BN_generate_prime_ex(big, 600, 0, nullptr, nullptr, nullptr));
    R_BN* p = New();
    SetFromOssl(p, big);
    BN_free(big);
    // The modulus alone is accepted; the size can be judged only once the record is known as well,
    // so the refusal comes with the second call.
    EXPECT_EQ(0, r_ec_group_set_param(&group, 1, 0, p));
    EXPECT_EQ(R_EC_ERR_BAD_VALUE, r_ec_group_set_param(&group, 2, 0, ri_impl_small()));
    EXPECT_EQ(R_EC_ERR_BAD_VALUE, r_ec_group_set_param(&group, 1, 0, p)) << "the refusal is sticky";

    // a pentanomial whose middle term lies within 64 of the degree
    R_EC_GROUP g2;
    // Needs a group of its own because the first one now keeps its error; TearDown frees only that
    // one, so this one is freed by hand.
    r_ec_group_init(&g2, mem);
    BIGNUM* F = BN_new();
    // The middle term is 233 - 200 = 33 below the degree.
    for (int t : {233, 200, 0}) BN_set_bit(F, t);
    R_BN* f = New();
    SetFromOssl(f, F);
    BN_free(F);
    // The record goes in before the modulus here, the reverse of the prime case, so the check must
    // work whichever of the two completes the pair.
    EXPECT_EQ(0, r_ec_group_set_param(&g2, 2, 0, ri_impl_poly_c_rand()));
    EXPECT_EQ(R_EC_ERR_BAD_VALUE, r_ec_group_set_param(&g2, 1, 0, f));
    r_ec_group_free(&g2);

    // a 9-word prime is served
    R_EC_GROUP g3;
    r_ec_group_init(&g3, mem);
    // Relies on P-521 being the first entry of kPrimes; reordering that table would change the
    // sizes expected below.
    R_BN* p521 = FromHex(kPrimes[0].p);
    EXPECT_EQ(0, r_ec_group_set_param(&g3, 1, 0, p521));
    EXPECT_EQ(0, r_ec_group_set_param(&g3, 2, 0, ri_impl_small()));
    EXPECT_EQ(9, g3.words);
    EXPECT_EQ(521, g3.bits);
    // 521 bits round up to 66 bytes, as 65 bytes hold only 520.
    EXPECT_EQ(66, g3.bytes);
    r_ec_group_free(&g3);
}

}  // namespace
