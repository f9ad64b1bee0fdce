// Differential tests against OpenSSL's BN as an independent oracle: add,
// subtract, multiply, square, divide, gcd, inverse and modular
// exponentiation over sizes from 1 to 8192 bits, with all-ones and
// power-of-two edge values.
#include "tests/toolkit/bn/bn_test_util.h"

using bntest::BnTest;

namespace {

// Make builds an OpenSSL number of a chosen size and shape, Ours copies it into the toolkit's
// type, both libraries compute, and ExpectSame compares. The BIGNUMs from Make are freed by the
// tests.
class BnOracle : public BnTest {
protected:
    // GoogleTest builds a fresh fixture for each test, so each one starts from this seed and draws
    // the same numbers whether it runs alone or with the others.
    std::mt19937_64 rng{20261212};

    // Failure tags print these by number: "kinds 01" means a random a and an all-ones b.
    enum Kind { RANDOM, ALL_ONES, POW2, POW2_PLUS1, SPARSE };

    // For bits >= 1 the result is never zero, so it can serve as a divisor. It has exactly the
    // requested length, except that POW2_PLUS1 with one bit gives 1 + 1 = 2, which has two.
    BIGNUM* Make(int bits, Kind kind) {
        BIGNUM* x = BN_new();
        switch (kind) {
        case RANDOM: {
            std::vector<unsigned char> buf((bits + 7) / 8);
            for (auto& c : buf) c = static_cast<unsigned char>(rng());
            BN_bin2bn(buf.data(), static_cast<int>(buf.size()), x);
            // Whole bytes overshoot the size: 65 bits take 9 bytes, or 72 bits, and are cut back
            // here. BN_mask_bits reports failure when the number is already shorter, which changes
            // nothing, so its result is ignored. Setting the top bit then fixes the exact length.
            BN_mask_bits(x, bits);
            BN_set_bit(x, bits - 1);
            break;
        }
        case ALL_ONES:
            BN_set_bit(x, bits);
            BN_sub_word(x, 1);
            break;
        case POW2: BN_set_bit(x, bits - 1); break;
        case POW2_PLUS1:
            BN_set_bit(x, bits - 1);
            BN_add_word(x, 1);
            break;
        case SPARSE:
            BN_set_bit(x, bits - 1);
            // Adds at most four bits, since draws may coincide with each other or with the top
            // bit.
            for (int i = 0; i < 4; i++) BN_set_bit(x, static_cast<int>(rng() % bits));
            break;
        }
        return x;
    }

    R_BN* Ours(const BIGNUM* x) {
        R_BN* b = New();
        SetFromOssl(b, x);
        return b;
    }

    // Equal hex text proves the value; CheckCanonical then looks at the stored form of the result.
    void ExpectSame(const BIGNUM* want, const R_BN* got, const std::string& what) {
        EXPECT_EQ(OsslHex(want), Hex(got)) << what;
        CheckCanonical(got);
    }
};

// Clustered around multiples of the 64-bit word, one bit below, at and above, where carries and
// word counts change.
const int kOracleBits[] = {1,   2,   7,    63,   64,   65,   127,  128,  129,  255,  256, 257,
                           511, 512, 1000, 1023, 1024, 1025, 2047, 2048, 3072, 4096, 8192};

TEST_F(BnOracle, AddSubMulSqrDiv) {
    const Kind kinds[] = {RANDOM, ALL_ONES, POW2, POW2_PLUS1, SPARSE};
    BIGNUM *o = BN_new(), *q = BN_new(), *r = BN_new();
    for (int abits : kOracleBits) {
        // The last entry makes b longer than a, so that many divisions have quotient 0 and return
        // a as the remainder. For small abits some entries repeat: abits = 1 gives 1, 64, 65, 1,
        // 1, 2.
        for (int bbits : {1, 64, 65, abits / 2 + 1, abits, abits + 1}) {
            for (Kind ka : kinds) {
                for (Kind kb : {RANDOM, ALL_ONES, POW2}) {
                    for (int signs = 0; signs < 4; signs++) {
                        BIGNUM *a = Make(abits, ka), *b = Make(bbits, kb);
                        // Bit 0 of signs negates a and bit 1 negates b, so 0 to 3 cover the four
                        // sign combinations.
                        BN_set_negative(a, signs & 1);
                        BN_set_negative(b, (signs >> 1) & 1);
                        R_BN *ra = Ours(a), *rb = Ours(b), *res = New(), *rq = New();
                        std::string tag = std::to_string(abits) + "/" + std::to_string(bbits) + " kinds " +
                                          std::to_string(ka) + std::to_string(kb) + " signs " + std::to_string(signs);
                        BN_add(o, a, b);
                        ASSERT_EQ(0, r_bn_add(res, ra, rb, &ctx));
                        ExpectSame(o, res, "add " + tag);
                        BN_sub(o, a, b);
                        ASSERT_EQ(0, r_bn_sub(res, ra, rb, &ctx));
                        ExpectSame(o, res, "sub " + tag);
                        BN_mul(o, a, b, bnctx);
                        ASSERT_EQ(0, r_bn_mul(res, ra, rb, &ctx));
                        ExpectSame(o, res, "mul " + tag);
                        // OpenSSL's BN_div truncates toward zero like ours
                        BN_div(q, r, a, b, bnctx);
                        // Quotient first, remainder second. With truncation the remainder takes
                        // the dividend's sign: -7 / 2 gives -3 and -1, not -4 and 1.
                        ASSERT_EQ(0, r_bn_divide(rq, res, ra, rb, &ctx));
                        ExpectSame(q, rq, "div q " + tag);
                        ExpectSame(r, res, "div r " + tag);
                        // Squaring involves neither b nor, in its result, the sign of a, so one
                        // combination per a and size is enough.
                        if (signs == 0 && kb == RANDOM) {
                            BN_sqr(o, a, bnctx);
                            ASSERT_EQ(0, r_bn_square(res, ra, &ctx));
                            ExpectSame(o, res, "sqr " + tag);
                        }
                        BN_free(a);
                        BN_free(b);
                        // Each operation has to bring ctx.depth back to zero; checking here names
                        // the first operand pair that leaves it raised.
                        ASSERT_EQ(0, ctx.depth);
                    }
                }
            }
        }
    }
    BN_free(o);
    BN_free(q);
    BN_free(r);
}

TEST_F(BnOracle, GcdAndInverse) {
    BIGNUM* o = BN_new();
    for (int bits : kOracleBits) {
        if (bits < 2) continue;
        // Above 2048 bits only repetitions 0 and 1 run, so the common-factor case below is limited
        // to the smaller sizes.
        int reps = bits > 2048 ? 2 : 6;
        for (int rep = 0; rep < reps; rep++) {
            BIGNUM* a = Make(bits, rep == 0 ? ALL_ONES : RANDOM);
            // n is three bits shorter than a at most sizes, so the inverse is taken of a number
            // larger than its modulus.
            BIGNUM* n = Make(bits > 8 ? bits - 3 : bits, rep == 1 ? POW2_PLUS1 : RANDOM);
            if (rep == 2) {
                // a common factor
                BIGNUM* f = Make(40, RANDOM);
                // Both numbers become multiples of a 40-bit f, so the gcd exceeds 1 and the
                // no-inverse branch is certain to be reached.
                BN_mul(a, a, f, bnctx);
                BN_mul(n, n, f, bnctx);
                BN_free(f);
            }
            R_BN *ra = Ours(a), *rn = Ours(n), *res = New();
            std::string tag = std::to_string(bits) + " rep " + std::to_string(rep);
            BN_gcd(o, a, n, bnctx);
            ASSERT_EQ(0, r_bn_gcd(res, ra, rn, &ctx));
            ExpectSame(o, res, "gcd " + tag);
            if (BN_is_one(o)) {
                ASSERT_NE(nullptr, BN_mod_inverse(o, a, n, bnctx));
                ASSERT_EQ(0, r_bn_mod_inverse(res, ra, rn, &ctx)) << tag;
                ExpectSame(o, res, "inverse " + tag);
            } else {
                EXPECT_EQ(R_BN_ERR_NO_INVERSE, r_bn_mod_inverse(res, ra, rn, &ctx)) << tag;
                // The refusal also stays recorded in ctx.status, so it is cleared before the next
                // repetition.
                r_bn_ctx_clear_status(&ctx);
            }
            EXPECT_EQ(0, ctx.depth);
            BN_free(a);
            BN_free(n);
        }
    }
    BN_free(o);
}

TEST_F(BnOracle, ModExpOddAndEvenModuli) {
    BIGNUM* o = BN_new();
    for (int bits : kOracleBits) {
        // With a single bit, clearing bit 0 for the even case would leave a modulus of zero. From
        // two bits up the top bit keeps it non-zero.
        if (bits < 2) continue;
        // full-size exponents up to 2048 bits, shorter ones above (run time)
        int ebits = bits <= 2048 ? bits : 160;
        for (int rep = 0; rep < 5; rep++) {
            // Repetition 0 is plain random, 1 has an all-ones base, 2 a base five bits longer than
            // the modulus, 3 an all-ones modulus and exponent, and 4 an even modulus.
            BIGNUM* m = Make(bits, rep == 3 ? ALL_ONES : RANDOM);
            if (rep == 4)
                BN_clear_bit(m, 0);  // even modulus: reciprocal path
            else
                BN_set_bit(m, 0);
            // Repetition 4 is the last for a size and ebits is set afresh for the next, so the
            // shorter exponent affects no other case.
            if (bits > 1024 && rep == 4) ebits = 96;
            BIGNUM* a = Make(bits + (rep == 2 ? 5 : 0), rep == 1 ? ALL_ONES : RANDOM);  // may exceed m
            BIGNUM* e = Make(ebits, rep == 3 ? ALL_ONES : RANDOM);
            R_BN *ra = Ours(a), *re = Ours(e), *rm = Ours(m), *res = New();
            std::string tag = std::to_string(bits) + " rep " + std::to_string(rep);
            ASSERT_EQ(1, BN_mod_exp(o, a, e, m, bnctx));
            ASSERT_EQ(0, r_bn_mod_exp(res, ra, re, rm, &ctx)) << tag;
            ExpectSame(o, res, "mod_exp " + tag);
            ASSERT_EQ(0, ctx.depth);
            BN_free(a);
            BN_free(e);
            BN_free(m);
        }
    }
    BN_free(o);
}

TEST_F(BnOracle, ModExpShortcutsAndFaults) {
    R_BN *m = FromHex("F123456789ABCDEF1"), *res = New();
    // exponent 1 reduces a base above the modulus
    R_BN* big = FromHex("123456789ABCDEF0123456789ABCDEF");
    ASSERT_EQ(0, r_bn_mod_exp(res, big, FromHex("1"), m, &ctx));
    BIGNUM *o = ToOssl(big), *om = ToOssl(m);
    BN_mod(o, o, om, bnctx);
    EXPECT_EQ(OsslHex(o), Hex(res));
    // exponent 0 gives 1, and 0 modulo 1
    ASSERT_EQ(0, r_bn_mod_exp(res, big, FromHex("0"), m, &ctx));
    EXPECT_EQ("01", Hex(res));
    // Everything is 0 modulo 1, so the shortcut for exponent 0 cannot simply answer 1.
    ASSERT_EQ(0, r_bn_mod_exp(res, big, FromHex("0"), FromHex("1"), &ctx));
    EXPECT_EQ("0", Hex(res));
    // a negative exponent is refused, not answered with 0
    EXPECT_EQ(R_BN_ERR_BAD_VALUE, r_bn_mod_exp(res, big, FromHex("-3"), m, &ctx));
    EXPECT_EQ(R_BN_ERR_BAD_VALUE, ctx.status);
    r_bn_ctx_clear_status(&ctx);
    // zero modulus
    EXPECT_EQ(R_BN_ERR_DIV_BY_ZERO, r_bn_mod_exp(res, big, FromHex("3"), FromHex("0"), &ctx));
    r_bn_ctx_clear_status(&ctx);
    // result aliasing the base, the exponent and the modulus
    R_BN *base = FromHex("ABCDEF"), *e = FromHex("10001");
    // The call overwrites its own base, so OpenSSL's input is rebuilt from the hex text
    // afterwards. The modulus case further down has the same inputs and reuses the expected value
    // in o.
    ASSERT_EQ(0, r_bn_mod_exp(base, base, e, m, &ctx));
    BIGNUM *ob = nullptr, *oe = ToOssl(e);
    BN_hex2bn(&ob, "ABCDEF");
    BN_mod_exp(o, ob, oe, om, bnctx);
    EXPECT_EQ(OsslHex(o), Hex(base));
    R_BN* m2 = FromHex("F123456789ABCDEF1");
    ASSERT_EQ(0, r_bn_mod_exp(m2, FromHex("ABCDEF"), e, m2, &ctx));
    EXPECT_EQ(OsslHex(o), Hex(m2));
    // 3^5 mod 8 through the reciprocal path
    ASSERT_EQ(0, r_bn_mod_exp(res, FromHex("3"), FromHex("5"), FromHex("8"), &ctx));
    EXPECT_EQ("03", Hex(res));
    // a negative base is taken modulo m
    ASSERT_EQ(0, r_bn_mod_exp(res, FromHex("-2"), FromHex("3"), FromHex("7"), &ctx));
    EXPECT_EQ("06", Hex(res));
    BN_free(o);
    BN_free(om);
    BN_free(ob);
    BN_free(oe);
}

}  // namespace
