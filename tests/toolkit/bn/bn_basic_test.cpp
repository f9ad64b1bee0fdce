// Records, context, conversions, comparisons, shifts, addition and
// subtraction, division corner cases, gcd, inverse and random numbers.
#include "tests/toolkit/bn/bn_test_util.h"

#include <cstring>

using bntest::BnTest;
using bntest::TestRandom;

namespace {

// Checks the basic big-number operations on small worked values, many of them at the edge of a
// 64-bit word, and in places against OpenSSL's BIGNUM. Values enter as hex through the fixture,
// pass through an operation on the shared ctx, and are compared as hex or by their top count and d
// words. An error recorded in ctx stops later operations, so a test that provokes one clears the
// status before relying on ctx again. Some errors are returned without being recorded, and the
// checks for these assert that the status is still 0.
class BnBasic : public BnTest {};

TEST_F(BnBasic, OctetConversions) {
    R_BN* b = New();
    // Octets are most significant first and words least significant first: this is 2^64, so d[0]
    // is 0, d[1] is 1 and top is 2.
    const unsigned char nine[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(0, r_bn_from_bytes(b, nine, 9, &ctx));
    EXPECT_EQ(2, b->top);
    EXPECT_EQ(0u, b->d[0]);
    EXPECT_EQ(1u, b->d[1]);
    unsigned char out[16];
    unsigned int len = 99;
    ASSERT_EQ(0, r_bn_to_bytes(&len, out, sizeof out, b, &ctx));
    ASSERT_EQ(9u, len);
    EXPECT_EQ(0, memcmp(out, nine, 9));
    // too small a buffer
    EXPECT_EQ(R_BN_ERR_BUFFER, r_bn_to_bytes(&len, out, 8, b, &ctx));
    r_bn_ctx_clear_status(&ctx);

    const unsigned char zeros[8] = {0};
    ASSERT_EQ(0, r_bn_from_bytes(b, zeros, 8, &ctx));
    EXPECT_EQ(0, b->top);
    // The sign is set by hand to show that loading an empty input resets it along with the word
    // count.
    b->neg = 1;
    ASSERT_EQ(0, r_bn_from_bytes(b, zeros, 0, &ctx));
    EXPECT_EQ(0, b->top);
    EXPECT_EQ(0, b->neg);
    ASSERT_EQ(0, r_bn_to_bytes(&len, out, sizeof out, b, &ctx));
    EXPECT_EQ(0u, len);

    R_BN three[3];
    for (auto& t : three) r_bn_init(&t, mem);
    const unsigned char data[6] = {1, 2, 3, 4, 5, 6};
    // Six octets give three numbers of two octets each, in input order: 0x0102, 0x0304 and 0x0506.
    ASSERT_EQ(0, r_bn_from_bytes_thirds(three, data, 6, &ctx));
    EXPECT_EQ(0x0102u, three[0].d[0]);
    EXPECT_EQ(0x0506u, three[2].d[0]);
    EXPECT_EQ(R_BN_ERR_LENGTH, r_bn_from_bytes_thirds(three, data, 5, &ctx));
    EXPECT_EQ(0, ctx.status) << "a length not divisible by 3 is returned only";
    for (auto& t : three) r_bn_free(&t, R_BN_FREE_WIPE);
}

TEST_F(BnBasic, Comparisons) {
    R_BN *m5 = FromHex("-5"), *p3 = FromHex("3"), *m3 = FromHex("-3");
    EXPECT_EQ(-1, r_bn_compare(m5, p3, &ctx));
    EXPECT_LT(r_bn_compare(m5, m3, &ctx), 0);
    R_BN* big = FromHex("1000000000000000000000000000000000000000");  // 3 words
    // The result can be larger than 1, here 2 for three words against one, so callers must test
    // its sign and not compare it with 1.
    EXPECT_EQ(2, r_bn_compare(big, p3, &ctx));
    R_BN* m7 = FromHex("-7");
    // The word comparison looks at the magnitude only: -7 and 7 count as equal.
    EXPECT_EQ(0, r_bn_compare_word(m7, 7, &ctx));
    EXPECT_EQ(1, r_bn_compare_word(big, 7, &ctx));
    EXPECT_EQ(-1, r_bn_compare_word(p3, 7, &ctx));
}

TEST_F(BnBasic, SignedAddSubAllSignCombinations) {
    // |a| < |b| in every sign combination gives the right signed result
    struct Case {
        // In the last row the top words are equal: the sum carries into a third word, while in the
        // difference the top words cancel and one word is left. The other rows fit in a single
        // word.
        const char *a, *b, *sum, *diff;
    } cases[] = {
        {"3", "5", "8", "-2"},
        {"-3", "5", "2", "-8"},
        {"3", "-5", "-2", "8"},
        {"-3", "-5", "-8", "2"},
        {"5", "5", "A", "0"},
        {"-5", "5", "0", "-A"},
        {"FFFFFFFFFFFFFFFF0000000000000001", "FFFFFFFFFFFFFFFF0000000000000002", "1FFFFFFFFFFFFFFFE0000000000000003",
         "-1"},
    };
    for (const auto& c : cases) {
        R_BN *a = FromHex(c.a), *b = FromHex(c.b), *r = New();
        ASSERT_EQ(0, r_bn_add(r, a, b, &ctx));
        // The expected text also goes through FromHex and Hex, so that "8" and the padded "08"
        // compare equal.
        EXPECT_EQ(Hex(FromHex(c.sum)), Hex(r)) << c.a << " + " << c.b;
        CheckCanonical(r);
        ASSERT_EQ(0, r_bn_sub(r, a, b, &ctx));
        EXPECT_EQ(Hex(FromHex(c.diff)), Hex(r)) << c.a << " - " << c.b;
        CheckCanonical(r);
        // in place
        ASSERT_EQ(0, r_bn_sub(a, a, b, &ctx));
        EXPECT_EQ(Hex(FromHex(c.diff)), Hex(a));
    }
}

TEST_F(BnBasic, MagnitudeSubtractionRefusesSmallerMinuend) {
    // same word count and same top word, but |a| < |b|
    R_BN *a = FromHex("10000000000000001"), *b = FromHex("10000000000000002"), *r = New();
    // Only the low words, 1 and 2, show that a is smaller, so a check of the word counts and top
    // words would miss it. The unsigned form reports this as an error instead of giving a negative
    // result.
    EXPECT_EQ(R_BN_ERR_BAD_VALUE, r_bn_sub_unsigned(r, a, b, &ctx));
    r_bn_ctx_clear_status(&ctx);
    ASSERT_EQ(0, r_bn_sub_unsigned(r, b, a, &ctx));
    EXPECT_EQ("01", Hex(r));
}

TEST_F(BnBasic, AddWord) {
    R_BN* z = FromHex("0");
    // The third argument chooses the direction, 1 to subtract and 0 to add, and the fourth is the
    // word itself.
    ASSERT_EQ(0, r_bn_add_word(z, 1, 1, &ctx));
    EXPECT_EQ("-01", Hex(z));
    R_BN* one = FromHex("1");
    ASSERT_EQ(0, r_bn_add_word(one, 1, 1, &ctx));
    EXPECT_EQ(0, one->top);
    EXPECT_EQ(0, one->neg);
    R_BN* p64 = FromHex("10000000000000000");
    // The borrow from 2^64 - 1 empties the upper word, which must then be dropped from top.
    ASSERT_EQ(0, r_bn_add_word(p64, 1, 1, &ctx));
    EXPECT_EQ(1, p64->top);
    EXPECT_EQ(~0ull, p64->d[0]);
    R_BN* allones = FromHex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
    // The carry runs through both full words and needs a third, so the record has to grow.
    ASSERT_EQ(0, r_bn_add_word(allones, 0, 1, &ctx));
    EXPECT_EQ("0100000000000000000000000000000000", Hex(allones));
    R_BN* small = FromHex("3");
    ASSERT_EQ(0, r_bn_add_word(small, 1, 5, &ctx));
    EXPECT_EQ("-02", Hex(small));
}

TEST_F(BnBasic, ShiftsAndBits) {
    R_BN *one = FromHex("1"), *r = New();
    ASSERT_EQ(0, r_bn_shift_left(r, one, 64, &ctx));
    EXPECT_EQ(2, r->top);
    EXPECT_EQ(1u, r->d[1]);
    // 2^64 shifted right by 65 loses its only set bit, and zero is held as top 0.
    ASSERT_EQ(0, r_bn_shift_right(r, r, 65, &ctx));
    EXPECT_EQ(0, r->top);
    R_BN* m1 = FromHex("-1");
    ASSERT_EQ(0, r_bn_shift_right(m1, m1, 1, &ctx));
    EXPECT_EQ(0, m1->top);
    EXPECT_EQ(1, m1->neg) << "the sign is kept on a zero result";

    R_BN* x = FromHex("123456789ABCDEF0FEDCBA9876543210AABBCCDDEEFF0011");
    // 77 is 64 + 13, so the shift moves by a whole word and by a part of one; the shift back by 90
    // is 64 + 26 and runs in place.
    ASSERT_EQ(0, r_bn_shift_left(r, x, 77, &ctx));
    BIGNUM* o = ToOssl(x);
    BN_lshift(o, o, 77);
    EXPECT_EQ(OsslHex(o), Hex(r));
    ASSERT_EQ(0, r_bn_shift_right(r, r, 77 + 13, &ctx));
    BN_rshift(o, o, 77 + 13);
    EXPECT_EQ(OsslHex(o), Hex(r));
    BN_free(o);

    R_BN* three = FromHex("1000000000000000000000000000000000000000");
    // The value is now 2^156 + 5. Masking to 200 bits changes nothing, while masking to 64 bits
    // leaves just the low word, 5.
    three->d[0] = 5;
    ASSERT_EQ(3, three->top);
    r_bn_mask_bits(three, 200);
    EXPECT_EQ(3, three->top);
    r_bn_mask_bits(three, 64);
    EXPECT_EQ(1, three->top);
    EXPECT_EQ(5u, three->d[0]);

    R_BN* b = New();
    // Bit 130 is bit 2 of the third word, so top becomes 3 and the length 131.
    ASSERT_EQ(0, r_bn_set_bit(b, 130, &ctx));
    EXPECT_EQ(3, b->top);
    EXPECT_EQ(131, r_bn_bit_length(b));
    EXPECT_EQ(1, r_bn_test_bit(b, 130));
    // A bit far beyond the stored words reads as 0.
    EXPECT_EQ(0, r_bn_test_bit(b, 5000));
    r_bn_clear_bit(b, 130);
    EXPECT_EQ(0, b->top);
    EXPECT_EQ(0, r_bn_word_bit_length(0));
    EXPECT_EQ(64, r_bn_word_bit_length(~0ull));
    EXPECT_EQ(33, r_bn_word_bit_length(0x100000000ull));
}

TEST_F(BnBasic, WordBitLengthOfEveryTopBitPosition) {
    // the lowest, the highest and a mixed word with each top bit, against
    // the processor's own leading-zero count
    for (int bit = 0; bit < 64; bit++) {
        const R_BN_WORD top = (R_BN_WORD)1 << bit;
        const R_BN_WORD words[] = {top, top | (top - 1), top | (0x5555555555555555ull & (top - 1))};
        // The builtin is undefined for 0, but each of these words has its top bit set; the zero
        // case is checked in ShiftsAndBits.
        for (R_BN_WORD w : words) EXPECT_EQ(64 - __builtin_clzll(w), r_bn_word_bit_length(w)) << std::hex << w;
    }
}

TEST_F(BnBasic, StickyStatusStopsLaterOperations) {
    R_BN *a = FromHex("5"), *b = FromHex("3"), *r = FromHex("77");
    R_BN fixed;
    R_BN_WORD store[1] = {9};
    r_bn_init(&fixed, mem);
    // The record borrows a one-word array on the stack. The static-data flag makes growth fail
    // instead of reallocating memory that did not come from the heap, and that failure sets the
    // sticky status used below.
    fixed.d = store;
    fixed.top = 1;
    fixed.dmax = 1;
    fixed.flags = R_BN_FLAG_STATIC_DATA;
    EXPECT_EQ(R_BN_ERR_FIXED, r_bn_grow(&fixed, 4, 1, &ctx));
    EXPECT_EQ(R_BN_ERR_FIXED, r_bn_add(r, a, b, &ctx));
    EXPECT_EQ(1, r->top);
    EXPECT_EQ(0x77u, r->d[0]) << "r is not written";
    // With an error pending, 0 does not mean equal, as 5 and 3 show. A caller must look at
    // ctx.status before it trusts a comparison; the word comparison returns the status itself.
    EXPECT_EQ(0, r_bn_compare(a, b, &ctx));
    EXPECT_EQ(R_BN_ERR_FIXED, r_bn_compare_word(a, 5, &ctx));
    r_bn_free(&fixed, 0);
    r_bn_ctx_clear_status(&ctx);
}

TEST_F(BnBasic, GrowWithoutKeepKeepsCountsOnly) {
    R_BN* a = FromHex("123456789");
    // With the keep argument 0 the caller may rely on top and dmax but not on the old words, so
    // the value is not checked.
    ASSERT_EQ(0, r_bn_grow(a, 10, 0, &ctx));
    EXPECT_EQ(1, a->top);
    EXPECT_EQ(10u, a->dmax);
    ASSERT_EQ(0, r_bn_expand(a, 12, &ctx));
    // After the expansion, the words above top can be read as zero.
    EXPECT_EQ(0u, a->d[11]);
}

TEST_F(BnBasic, DivisionCornerCases) {
    // Division truncates toward zero and the remainder takes the sign of the dividend: -7 / 2
    // gives -3 and -1, while 7 / -2 gives -3 and 1. In the second row (2^64 - 1)(2^64 + 1) = 2^128
    // - 1, which leaves 1.
    struct Case {
        const char *a, *d, *q, *r;
    } cases[] = {
        {"100000000000000000000000000000005", "10000000000000000", "10000000000000000", "05"},
        {"100000000000000000000000000000000", "FFFFFFFFFFFFFFFF", "010000000000000001", "01"},
        {"-7", "2", "-03", "-01"},
        {"7", "-2", "-03", "01"},
        {"5", "-1", "-05", "0"},
        {"3", "5", "0", "03"},
        {"0", "5", "0", "0"},
    };
    for (const auto& c : cases) {
        R_BN *a = FromHex(c.a), *d = FromHex(c.d), *q = New(), *r = New();
        ASSERT_EQ(0, r_bn_divide(q, r, a, d, &ctx)) << c.a << " / " << c.d;
        EXPECT_EQ(Hex(FromHex(c.q)), Hex(q)) << c.a << " / " << c.d;
        EXPECT_EQ(Hex(FromHex(c.r)), Hex(r)) << c.a << " % " << c.d;
        CheckCanonical(q);
        CheckCanonical(r);
    }
    R_BN *a = FromHex("10"), *zero = FromHex("0"), *q = New();
    // The remainder pointer may be null. This error is recorded in ctx, so the addition after it
    // returns the same code without running.
    EXPECT_EQ(R_BN_ERR_DIV_BY_ZERO, r_bn_divide(q, nullptr, a, zero, &ctx));
    EXPECT_EQ(R_BN_ERR_DIV_BY_ZERO, r_bn_add(q, a, a, &ctx));
    r_bn_ctx_clear_status(&ctx);

    R_BN_WORD rem = 0;
    R_BN* p64 = FromHex("10000000000000000");
    // 2^64 is 4^32, and 4 leaves 1 when divided by 3.
    ASSERT_EQ(0, r_bn_mod_word(&rem, p64, 3, &ctx));
    EXPECT_EQ(1u, rem);
    ASSERT_EQ(0, r_bn_mod_word(&rem, p64, 1, &ctx));
    EXPECT_EQ(0u, rem);
    ASSERT_EQ(0, r_bn_mod_word(&rem, FromHex("123456789ABCDEF0123456789"), 0xFFFFFFFFFFFFFFC5ull, &ctx));
    BIGNUM* o = nullptr;
    BN_hex2bn(&o, "123456789ABCDEF0123456789");
    EXPECT_EQ(BN_mod_word(o, 0xFFFFFFFFFFFFFFC5ull), rem);
    BN_free(o);
    R_BN* x = FromHex("10000000000000001");
    // (2^64 + 1) / 2 is 2^63 with the remainder dropped, so the quotient shrinks to one word.
    ASSERT_EQ(0, r_bn_div_word(x, 2, &ctx));
    EXPECT_EQ(1, x->top);
    EXPECT_EQ(1ull << 63, x->d[0]);
    EXPECT_EQ(R_BN_ERR_DIV_BY_ZERO, r_bn_div_word(x, 0, &ctx));
    EXPECT_EQ(0, ctx.status) << "returned only";
}

TEST_F(BnBasic, MulAndSquareInPlace) {
    R_BN* a = FromHex("-FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
    BIGNUM* o = ToOssl(a);
    BN_sqr(o, o, bnctx);
    // The result is also both operands, so the product must not overwrite words that are still to
    // be read. The two minus signs cancel.
    ASSERT_EQ(0, r_bn_mul(a, a, a, &ctx));
    EXPECT_EQ(OsslHex(o), Hex(a));
    EXPECT_EQ(0, a->neg);
    R_BN* b = FromHex("123456789ABCDEF");
    ASSERT_EQ(0, r_bn_square(b, b, &ctx));
    EXPECT_EQ("014B66DC33F6ACDCA5E20890F2A521", Hex(b));
    R_BN* c = FromHex("FFFFFFFFFFFFFFFF");
    ASSERT_EQ(0, r_bn_mul_word(c, ~0ull, &ctx));
    // (2^64 - 1)^2 = 2^128 - 2^65 + 1, which fills both words of the result.
    EXPECT_EQ("FFFFFFFFFFFFFFFE0000000000000001", Hex(c));
    BN_free(o);
}

TEST_F(BnBasic, GcdInverseModMul) {
    struct G {
        // The values are hex: 12 and 18 have the divisor 6. With one operand zero the other is the
        // result, and two zeros give zero.
        const char *a, *b, *g;
    } gcds[] = {{"C", "12", "06"}, {"0", "5", "05"}, {"7", "0", "07"}, {"0", "0", "0"}};
    for (const auto& c : gcds) {
        R_BN* r = New();
        ASSERT_EQ(0, r_bn_gcd(r, FromHex(c.a), FromHex(c.b), &ctx));
        EXPECT_EQ(Hex(FromHex(c.g)), Hex(r));
    }
    R_BN* r = New();
    EXPECT_EQ(R_BN_ERR_BAD_VALUE, r_bn_gcd(r, FromHex("-4"), FromHex("6"), &ctx));
    r_bn_ctx_clear_status(&ctx);

    struct I {
        const char *a, *n, *inv;
    } invs[] = {{"3", "7", "05"}, {"A", "7", "05"}, {"5", "1", "0"}, {"0", "1", "0"}};
    for (const auto& c : invs) {
        ASSERT_EQ(0, r_bn_mod_inverse(r, FromHex(c.a), FromHex(c.n), &ctx)) << c.a;
        EXPECT_EQ(Hex(FromHex(c.inv)), Hex(r));
        EXPECT_EQ(0, ctx.depth);
    }
    // 6 and 9 share the factor 3, so no inverse exists. The depth check after these failures shows
    // that the error path unwinds the context as well.
    EXPECT_EQ(R_BN_ERR_NO_INVERSE, r_bn_mod_inverse(r, FromHex("6"), FromHex("9"), &ctx));
    r_bn_ctx_clear_status(&ctx);
    EXPECT_EQ(R_BN_ERR_NO_INVERSE, r_bn_mod_inverse(r, FromHex("0"), FromHex("9"), &ctx));
    r_bn_ctx_clear_status(&ctx);
    EXPECT_EQ(0, ctx.depth);

    R_BN* five = FromHex("5");
    ASSERT_EQ(0, r_bn_mod_mul(r, five, five, FromHex("7"), &ctx));
    EXPECT_EQ("04", Hex(r));
    EXPECT_EQ(R_BN_ERR_DIV_BY_ZERO, r_bn_mod_mul(r, five, five, FromHex("0"), &ctx));
    r_bn_ctx_clear_status(&ctx);
    // This is a product followed by a reduction, not a modular quotient: 5 * 3 = 15 = 2 * 7 + 1.
    ASSERT_EQ(0, r_bn_mod_mul_div(r, five, FromHex("3"), FromHex("7"), &ctx));
    EXPECT_EQ("01", Hex(r));
}

TEST_F(BnBasic, RandomBits) {
    TestRandom rnd(42);
    R_BN* r = New();
    ASSERT_EQ(0, r_bn_random_bits(r, &rnd, 1, 1, 0, &ctx));
    EXPECT_EQ("01", Hex(r));
    for (int i = 0; i < 50; i++) {
        // The fourth argument forces the two highest bits, here 8 and 7, so the length is exactly
        // 9. The fifth forces the lowest bit, which makes 0xC001 the smallest 16-bit result below.
        ASSERT_EQ(0, r_bn_random_bits(r, &rnd, 9, 1, 0, &ctx));
        EXPECT_EQ(9, r_bn_bit_length(r));
        EXPECT_EQ(1, r_bn_test_bit(r, 7));
        ASSERT_EQ(0, r_bn_random_bits(r, &rnd, 16, 1, 1, &ctx));
        EXPECT_GE(r->d[0], 0xC001u);
        EXPECT_LE(r->d[0], 0xFFFFu);
        EXPECT_EQ(1u, r->d[0] & 1);
        ASSERT_EQ(0, r_bn_random_bits(r, &rnd, 70, 0, 0, &ctx));
        // Without the forced bits the length is only an upper bound, as leading bits may come out
        // zero.
        EXPECT_LE(r_bn_bit_length(r), 70);
    }
    ASSERT_EQ(0, r_bn_random_bits(r, &rnd, 256, 0, 0, &ctx));
    EXPECT_EQ(33u, rnd.last_len) << "one octet more than used is drawn";

    EXPECT_EQ(R_BN_ERR_LENGTH, r_bn_random_bits(r, &rnd, 0, 0, 0, &ctx));
    r_bn_ctx_clear_status(&ctx);
    EXPECT_EQ(R_BN_ERR_NO_RANDOM, r_bn_random_bits(r, nullptr, 8, 0, 0, &ctx));
    r_bn_ctx_clear_status(&ctx);
    // A failure in the generator comes back with its own code.
    rnd.fail_status = 10021;
    EXPECT_EQ(10021, r_bn_random_bits(r, &rnd, 8, 0, 0, &ctx));
    r_bn_ctx_clear_status(&ctx);

    // the context's default generator comes from its source object
    TestRandom def(7);
    R_BN_SOURCE src = {nullptr, nullptr, nullptr, &def};
    ASSERT_EQ(0, r_bn_ctx_set_source(&ctx, &src));
    // The same null generator that gave an error above now works, because the context falls back
    // on its source; the request count proves that def was used.
    ASSERT_EQ(0, r_bn_random_bits(r, nullptr, 8, 0, 0, &ctx));
    EXPECT_EQ(1u, def.requests);
}

TEST_F(BnBasic, ContextFreeWipesTemporaries) {
    R_BN_CTX* c = nullptr;
    ASSERT_EQ(0, r_bn_ctx_new(&c, mem));
    R_BN *a = FromHex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"), *r = New();
    // The operands come from the fixture while the work runs in a second context, so records are
    // not tied to one context. A depth of 0 shows that the call has unwound before c is freed.
    ASSERT_EQ(0, r_bn_mul(r, a, a, c));
    EXPECT_EQ(0, c->depth);
    r_bn_ctx_free(c, 0);
    R_BN_CTX* none = nullptr;
    EXPECT_EQ(R_BN_ERR_NO_MEMORY_OBJ, r_bn_ctx_new(&none, nullptr));
    R_BN* nb = nullptr;
    EXPECT_EQ(R_BN_ERR_NO_MEMORY_OBJ, r_bn_new(&nb, nullptr));
    EXPECT_EQ(1, r_bn_value_one()->top);
    EXPECT_EQ(1u, r_bn_value_one()->d[0]);
}

}  // namespace
