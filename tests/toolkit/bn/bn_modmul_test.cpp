// Montgomery arithmetic, exponent programs, the modular-multiplication
// method records and their chooser, the exponentiation engine (single and
// two bases) and the reciprocal arithmetic.
#include "tests/toolkit/bn/bn_test_util.h"

#include <cstring>

using bntest::BnTest;

namespace {

// Shared ground for the modular tests: OpenSSL numbers are drawn here, converted to the library's
// type, run through the routines and compared as hex strings. The generator has a constant seed,
// so the numbers repeat from run to run.
class BnModmul : public BnTest {
protected:
    std::mt19937_64 rng{77};

    // Returns a number of exactly the given bit length, which must be at least 1. Whole bytes are
    // drawn and the excess masked off, for example 9 bytes cut to 65 bits; then the top bit and
    // bit 0 are set. The caller frees it.
    BIGNUM* RandomOdd(int bits) {
        BIGNUM* x = BN_new();
        std::vector<unsigned char> buf((bits + 7) / 8);
        for (auto& c : buf) c = static_cast<unsigned char>(rng());
        BN_bin2bn(buf.data(), static_cast<int>(buf.size()), x);
        BN_mask_bits(x, bits);
        BN_set_bit(x, bits - 1);
        BN_set_bit(x, 0);
        return x;
    }

    // Copies an OpenSSL number into one obtained from New(). The tests free their BIGNUMs
    // themselves but never these results.
    R_BN* Ours(const BIGNUM* x) {
        R_BN* b = New();
        SetFromOssl(b, x);
        return b;
    }

    // Just the chooser slot is filled. Until a test puts this source into the context, setting a
    // modulus without naming a record yields the generic one.
    R_BN_SOURCE source = {nullptr, r_bn_modmul_choose, nullptr, nullptr};
};

TEST_F(BnModmul, ChooserPicksTheRecordForTheWordCount) {
    struct Case {
        int bits;
        const char* name;
    } cases[] = {{65, "word c2"},       {128, "word c2"},       {1024, "word c16"},   {1000, "word c16"},
                 {900, "Word"},         {64, "Word"},           {700, "word c11"},    {768, "word 6r12"},
                 {1408, "word 11r22"},  {1536, "word 6r24"},    {2048, "word 16r32"}, {2816, "word 11r44"},
                 {3072, "word 6r48"},   {4096, "word 16r64"},   {5632, "word 11r88"}, {6144, "word 6r96"},
                 {8192, "word 16r128"}, {16384, "word 16r256"}, {16385, "Word"},      {1, "Word"}};
    for (const auto& c : cases) {
        const R_BN_MODMUL_METHOD* m = nullptr;
        // The fourth argument gives the unit of the size: 2 here for bits, 0 further down for
        // words. 32 words and 2048 bits lead to the same record.
        ASSERT_EQ(0, r_bn_modmul_choose(nullptr, &m, c.bits, 2, &ctx)) << c.bits;
        EXPECT_STREQ(c.name, m->name) << c.bits;
    }
    const R_BN_MODMUL_METHOD* m = nullptr;
    // A size of zero is an error and does not fall back to the generic record.
    EXPECT_EQ(R_BN_ERR_NOT_FOUND, r_bn_modmul_choose(nullptr, &m, 0, 2, &ctx));
    ASSERT_EQ(0, r_bn_modmul_choose(nullptr, &m, 32, 0, &ctx));  // word count
    EXPECT_STREQ("word 16r32", m->name);

    // through the object: with a chooser in the source, and without one
    BIGNUM* n = RandomOdd(2048);
    R_BN* rn = Ours(n);
    R_BN_MODMUL mm;
    r_bn_modmul_init(&mm, mem);
    // Command 1 installs a modulus, and a null record leaves the choice to the context's source.
    // There is no chooser in it yet, so the generic record is used.
    ASSERT_EQ(0, r_bn_modmul_ctrl(&mm, 1, rn, nullptr, 0, &ctx));
    EXPECT_STREQ("Word", mm.method->name);
    ASSERT_EQ(0, r_bn_ctx_set_source(&ctx, &source));
    // The choice is made when the modulus is set, so the same modulus has to be installed again
    // before the new chooser has any effect.
    ASSERT_EQ(0, r_bn_modmul_ctrl(&mm, 1, rn, nullptr, 0, &ctx));
    EXPECT_STREQ("word 16r32", mm.method->name);
    EXPECT_EQ(R_BN_ERR_BAD_COMMAND, r_bn_modmul_ctrl(&mm, 7, rn, nullptr, 0, &ctx));
    EXPECT_EQ(0, ctx.status) << "an unknown command is not stored";
    r_bn_modmul_free(&mm);
    BN_free(n);

    R_BN_SOURCE setter = {nullptr, nullptr, nullptr, nullptr};
    // The function travels as a void pointer and must arrive unchanged in the chooser slot.
    ri_store_impl_pointer(&setter, reinterpret_cast<void*>(&r_bn_modmul_choose));
    EXPECT_EQ(&r_bn_modmul_choose, setter.chooser);
}

// Pairs a record's getter with the word count it is built for. The count is checked against the
// record's own size field and also decides how long the test modulus is.
struct RecordCase {
    const R_BN_MODMUL_METHOD* (*getter)(void);
    int words;
};
const RecordCase kRecords[] = {
    {ri_impl_word_c2, 2},       {ri_impl_word_c4, 4},     {ri_impl_word_c6, 6},     {ri_impl_word_c8, 8},
    {ri_impl_word_c11, 11},     {ri_impl_word_6r12, 12},  {ri_impl_word_c16, 16},   {ri_impl_word_11r22, 22},
    {ri_impl_word_6r24, 24},    {ri_impl_word_16r32, 32}, {ri_impl_word_11r44, 44}, {ri_impl_word_6r48, 48},
    {ri_impl_word_16r64, 64},   {ri_impl_word_11r88, 88}, {ri_impl_word_6r96, 96},  {ri_impl_word_16r128, 128},
    {ri_impl_word_16r256, 256},
};

TEST_F(BnModmul, EveryRecordEqualsWordAndTheOracle) {
    BIGNUM* o = BN_new();
    for (const auto& rc : kRecords) {
        const R_BN_MODMUL_METHOD* rec = rc.getter();
        ASSERT_EQ(static_cast<unsigned int>(rc.words), rec->size);
        for (int short_bits : {0, 7}) {
            // Both lengths round up to the record's word count: for 2 words they are 128 and 121
            // bits. The shorter one leaves spare bits in the top word.
            BIGNUM* n = RandomOdd(64 * rc.words - short_bits);
            R_BN* rn = Ours(n);
            // exponents: small fixed ones, one with a run of more than 255 zero bits,
            // n - 1 and a random one (shorter for the largest sizes to bound run time)
            std::vector<BIGNUM*> exps;
            for (unsigned long v : {1ul, 2ul, 3ul, 17ul, 65537ul, 0xFFFFFFFFul}) {
                BIGNUM* e = BN_new();
                BN_set_word(e, v);
                exps.push_back(e);
            }
            // This is 2^600 + 2^3 + 1, with 596 zero bits between the top two ones. A squaring
            // count in an exponent program is a single byte, so such a run has to be spread over
            // several pairs.
            BIGNUM* runs = BN_new();
            BN_set_bit(runs, 600);
            BN_set_bit(runs, 3);
            BN_set_bit(runs, 0);
            exps.push_back(runs);
            BIGNUM* nm1 = BN_dup(n);
            BN_sub_word(nm1, 1);
            // Ownership of nm1 depends on the size. Up to 32 words it joins the list and is freed
            // with it; above that it stays separate and is freed by itself at the end of the loop
            // body.
            if (rc.words <= 32) exps.push_back(nm1);
            exps.push_back(RandomOdd(rc.words <= 32 ? 64 * rc.words : 256));
            std::vector<BIGNUM*> bases;
            BIGNUM* b1 = BN_new();
            BN_one(b1);
            bases.push_back(b1);
            bases.push_back(BN_dup(nm1));
            // This length fills one word less than the record has: for 2 words it is 58 bits, a
            // single used word.
            bases.push_back(RandomOdd(64 * rc.words - 70));  // fewer used words than the record
            BN_mod(bases.back(), bases.back(), n, bnctx);

            R_BN_MODMUL sized, word;
            r_bn_modmul_init(&sized, mem);
            r_bn_modmul_init(&word, mem);
            // The record is passed explicitly, so no chooser is involved, and sizes can be tested
            // whether or not a chooser would pick them.
            ASSERT_EQ(0, r_bn_modmul_ctrl(&sized, 1, rn, rec, 0, &ctx)) << rec->name;
            ASSERT_EQ(0, r_bn_modmul_ctrl(&word, 1, rn, ri_impl_word(), 0, &ctx));
            for (BIGNUM* b : bases) {
                for (BIGNUM* e : exps) {
                    R_BN *rb = Ours(b), *re = Ours(e), *r1 = New(), *r2 = New();
                    // stale words beyond the used count must not leak into the result
                    r_bn_grow(rb, rc.words + 3, 1, &ctx);
                    for (unsigned int i = static_cast<unsigned int>(rb->top); i < rb->dmax; i++) rb->d[i] = ~0ull;
                    ASSERT_EQ(0, r_bn_modmul_exp(&sized, r1, rb, re, 0, &ctx)) << rec->name;
                    ASSERT_EQ(0, r_bn_modmul_exp(&word, r2, rb, re, 0, &ctx));
                    EXPECT_EQ(Hex(r2), Hex(r1)) << rec->name;
                    BN_mod_exp(o, b, e, n, bnctx);
                    EXPECT_EQ(OsslHex(o), Hex(r1)) << rec->name << " e bits " << BN_num_bits(e);
                    CheckCanonical(r1);
                    // Temporaries taken from the context must all have been given back, or the
                    // depth would grow from call to call.
                    ASSERT_EQ(0, ctx.depth);
                    // Leaves just the loop over exponents. The next base still starts, and stops
                    // after its first exponent because the failure is still recorded.
                    if (HasFailure()) break;
                }
            }
            // base 0
            R_BN *zero = New(), *r = FromHex("55");
            ASSERT_EQ(0, r_bn_modmul_exp(&sized, r, zero, Ours(exps[2]), 0, &ctx));
            EXPECT_EQ(0, r->top);
            r_bn_modmul_free(&sized);
            r_bn_modmul_free(&word);
            for (BIGNUM* x : exps) BN_free(x);
            for (BIGNUM* x : bases) BN_free(x);
            if (rc.words > 32) BN_free(nm1);
            BN_free(n);
        }
    }
    BN_free(o);
}

// Follows one object through its states: no modulus, modulus set, program stored, program
// replaced, modulus changed. Command 1 sets the modulus and command 3 stores an exponent as a
// program, which a later call uses when its exponent argument is null.
TEST_F(BnModmul, StoredProgramLifecycle) {
    ASSERT_EQ(0, r_bn_ctx_set_source(&ctx, &source));
    BIGNUM *n = RandomOdd(1024), *e = RandomOdd(1000), *o = BN_new();
    R_BN *rn = Ours(n), *re = Ours(e), *r1 = New(), *r2 = New();
    R_BN_MODMUL mm;
    r_bn_modmul_init(&mm, mem);
    // exponentiation before a modulus
    EXPECT_EQ(R_BN_ERR_NO_METHOD, r_bn_modmul_exp(&mm, r1, rn, re, 0, &ctx));
    // A failure stays in the context's status, so it is cleared after each expected error before
    // the next call.
    r_bn_ctx_clear_status(&ctx);
    EXPECT_EQ(R_BN_ERR_NO_METHOD, r_bn_modmul_ctrl(&mm, 3, re, nullptr, 0, &ctx));
    r_bn_ctx_clear_status(&ctx);
    EXPECT_EQ(R_BN_ERR_NO_METHOD, r_bn_modmul_ctrl(&mm, 1, nullptr, nullptr, 0, &ctx));
    r_bn_ctx_clear_status(&ctx);

    ASSERT_EQ(0, r_bn_modmul_ctrl(&mm, 1, rn, nullptr, 0, &ctx));
    EXPECT_STREQ("word c16", mm.method->name);
    ASSERT_EQ(0, r_bn_modmul_ctrl(&mm, 3, re, nullptr, 0, &ctx));
    for (int i = 0; i < 3; i++) {
        BIGNUM* b = RandomOdd(900);
        R_BN* rb = Ours(b);
        // A null exponent runs the stored program. The next call passes the same exponent
        // explicitly, so both results have to agree with each other and with OpenSSL.
        ASSERT_EQ(0, r_bn_modmul_exp(&mm, r1, rb, nullptr, 0, &ctx));
        ASSERT_EQ(0, r_bn_modmul_exp(&mm, r2, rb, re, 0, &ctx));
        EXPECT_EQ(Hex(r2), Hex(r1));
        BN_mod_exp(o, b, e, n, bnctx);
        EXPECT_EQ(OsslHex(o), Hex(r1));
        BN_free(b);
    }
    // an exponent given per call replaces the stored program
    R_BN *five = FromHex("5"), *b7 = FromHex("7");
    ASSERT_EQ(0, r_bn_modmul_exp(&mm, r1, b7, five, 0, &ctx));
    ASSERT_EQ(0, r_bn_modmul_exp(&mm, r2, b7, nullptr, 0, &ctx));
    // 7^5 = 16807 = 0x41A7, far below the modulus, so no reduction hides which exponent was used.
    EXPECT_EQ("41A7", Hex(r2));
    // a modulus of the same word count keeps the record state and program
    BIGNUM* n2 = RandomOdd(1000);
    R_BN* rn2 = Ours(n2);
    R_BN_MODMUL_STATE* state = mm.state;
    ASSERT_EQ(0, r_bn_modmul_ctrl(&mm, 1, rn2, nullptr, 0, &ctx));
    EXPECT_EQ(state, mm.state);
    ASSERT_EQ(0, r_bn_modmul_exp(&mm, r2, b7, nullptr, 0, &ctx));
    EXPECT_EQ("41A7", Hex(r2));
    // another size switches records and drops the program
    BIGNUM* n3 = RandomOdd(2048);
    ASSERT_EQ(0, r_bn_modmul_ctrl(&mm, 1, Ours(n3), nullptr, 0, &ctx));
    EXPECT_STREQ("word 16r32", mm.method->name);
    EXPECT_EQ(R_BN_ERR_NO_PROGRAM, r_bn_modmul_exp(&mm, r2, b7, nullptr, 0, &ctx));
    EXPECT_EQ(0, ctx.depth) << "depth restored after a failing setup";
    r_bn_ctx_clear_status(&ctx);
    // exponent 0 stores no program
    ASSERT_EQ(0, r_bn_modmul_ctrl(&mm, 3, FromHex("0"), nullptr, 0, &ctx));
    EXPECT_EQ(R_BN_ERR_NO_PROGRAM, r_bn_modmul_exp(&mm, r2, b7, nullptr, 0, &ctx));
    r_bn_ctx_clear_status(&ctx);
    // shortcuts: exponent 0 gives 1, exponent 1 the base reduced
    ASSERT_EQ(0, r_bn_modmul_exp(&mm, r2, b7, FromHex("0"), 0, &ctx));
    EXPECT_EQ("01", Hex(r2));
    // The base is the modulus plus 9. With exponent 1 there is nothing to multiply, but the base
    // must still be reduced, which gives 9.
    R_BN* above = Ours(n3);
    r_bn_add_word(above, 0, 9, &ctx);
    ASSERT_EQ(0, r_bn_modmul_exp(&mm, r2, above, FromHex("1"), 0, &ctx));
    EXPECT_EQ("09", Hex(r2));
    // negative exponent and even modulus are refused
    EXPECT_EQ(R_BN_ERR_BAD_VALUE, r_bn_modmul_exp(&mm, r2, b7, FromHex("-5"), 0, &ctx));
    r_bn_ctx_clear_status(&ctx);
    // A power of two is even, and Montgomery arithmetic has no inverse for it.
    EXPECT_EQ(R_BN_ERR_BAD_VALUE,
              r_bn_modmul_ctrl(&mm, 1, FromHex("10000000000000000000000000000000"), nullptr, 0, &ctx));
    r_bn_ctx_clear_status(&ctx);
    r_bn_modmul_free(&mm);
    BN_free(n);
    BN_free(n2);
    BN_free(n3);
    BN_free(e);
    BN_free(o);
}

TEST_F(BnModmul, ExponentPrograms) {
    // The second column is the squaring count between the two one bits of the exponent: 3 = 2^1 +
    // 1, 17 = 2^4 + 1, 65537 = 2^16 + 1.
    struct Fixed {
        unsigned long e;
        unsigned char sq;
    } fixed[] = {{3, 1}, {17, 4}, {65537, 16}};
    for (const auto& f : fixed) {
        unsigned char* p = nullptr;
        R_BN* e = New();
        r_bn_set_word(e, f.e, &ctx);
        ASSERT_EQ(0, r_bn_exp_program_new(e, &p, mem, 0, &ctx));
        // Two length bytes, high byte first, then width, table entries, kind and a zero, followed
        // by pairs of digit and squaring count. For 17 the pairs are (1, 4), (1, 0), (0, 0): start
        // with 1, square 4 times to reach 16, multiply in 1 to reach 17.
        const unsigned char want[12] = {0, 12, 1, 1, 0, 0, 1, f.sq, 1, 0, 0, 0};
        EXPECT_EQ(0, memcmp(want, p, 12)) << f.e;
        r_bn_exp_program_free(p, mem);
    }
    // A marker address that is never dereferenced. It shows that a zero exponent returns success
    // without touching the output pointer, so callers must not take success as proof that a
    // program exists.
    unsigned char* p = reinterpret_cast<unsigned char*>(1);
    ASSERT_EQ(0, r_bn_exp_program_new(New(), &p, mem, 0, &ctx));
    EXPECT_EQ(reinterpret_cast<unsigned char*>(1), p) << "zero exponent: no program";

    // Fixed-window programs: the sequence of squaring counts depends only on
    // the exponent's word count, not on its bits.
    auto counts = [&](const char* hex, int option) {
        unsigned char* prog = nullptr;
        EXPECT_EQ(0, r_bn_exp_program_new(FromHex(hex), &prog, mem, option, &ctx));
        std::vector<int> c;
        unsigned int len = (prog[0] << 8) | prog[1];
        for (unsigned int i = 6; i < len; i += 2) c.push_back(prog[i + 1]);
        c.push_back(prog[4]);
        r_bn_exp_program_free(prog, mem);
        return c;
    };
    std::vector<int> dense = counts("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 0);
    std::vector<int> sparse = counts("800000000000000000000000000000000000000000000001", 0);
    std::vector<int> small = counts("10000000000000000000000000000000000000000000003", 0);
    // The three exponents differ widely in their bits but take the same number of words. Equal
    // count sequences mean the order of squarings and multiplications tells nothing about the
    // individual bits.
    EXPECT_EQ(dense, sparse);
    EXPECT_EQ(dense, small);
    EXPECT_EQ(1, dense.back()) << "fixed-window kind";
    // the sliding window of a public exponent skips zero runs
    std::vector<int> pub_dense = counts("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", R_BN_EXP_PUBLIC);
    std::vector<int> pub_sparse = counts("800000000000000000000000000000000000000000000001", R_BN_EXP_PUBLIC);
    // A public exponent may shape its own program: the long zero run in the second one becomes
    // squarings without multiplications, so its counts differ from the dense one.
    EXPECT_NE(pub_dense, pub_sparse);
    EXPECT_EQ(0, pub_sparse.back());

    // public programs give the same results as fixed-window ones
    BIGNUM *n = RandomOdd(768), *o = BN_new();
    R_BN* rn = Ours(n);
    for (const char* hex :
         {"800000000000000000000000000000000000000000000001", "FFFFFFFFFFFFFFFFF",
          "100000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
          "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001"}) {
        // A new object is set up for each option, so neither run can pick up the other's program.
        // Both options must give OpenSSL's result for the same exponent and base.
        for (int option : {0, R_BN_EXP_PUBLIC}) {
            R_BN_MODMUL mm;
            r_bn_modmul_init(&mm, mem);
            ASSERT_EQ(0, r_bn_modmul_ctrl(&mm, 1, rn, nullptr, 0, &ctx));
            R_BN *e = FromHex(hex), *r = New(), *b = FromHex("123456789");
            ASSERT_EQ(0, r_bn_modmul_ctrl(&mm, 3, e, nullptr, option, &ctx));
            ASSERT_EQ(0, r_bn_modmul_exp(&mm, r, b, nullptr, 0, &ctx));
            BIGNUM *ob = ToOssl(b), *oe = ToOssl(e);
            BN_mod_exp(o, ob, oe, n, bnctx);
            EXPECT_EQ(OsslHex(o), Hex(r)) << hex << " option " << option;
            BN_free(ob);
            BN_free(oe);
            r_bn_modmul_free(&mm);
        }
    }
    BN_free(n);
    BN_free(o);
}

// Every exponent program, read the way the runner reads it (multiply the
// digit in, then square count times; a pair with count 0 after the first
// ends it), recombines to its exponent. Public programs use odd digits below
// 2^w with w by the exponent's word count (1 word 1, 2-3 words 4, more 5);
// the fixed-window programs of secret exponents any digit below 2^w. The
// header's length is the bytes written, within the worst case of the width.
TEST_F(BnModmul, ExponentProgramsRecombineToTheExponent) {
    std::vector<BIGNUM*> exps;
    auto add_hex = [&](const char* hex) {
        BIGNUM* x = nullptr;
        BN_hex2bn(&x, hex);
        exps.push_back(x);
    };
    for (const char* hex : {"1", "2", "3", "5", "11", "10001", "10003", "FFFF", "8000000000000000", "FFFFFFFFFFFFFFFF",
                            "10000000000000000", "10000000000000001", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"})
        add_hex(hex);
    // A run can exceed what one byte counts. For 2^4095 + 1 there are 4095 squarings between the
    // two digits, and 4095 = 16 * 255 + 15, so at least 17 pairs are needed.
    for (int bit : {255, 256, 300, 511, 1000, 4095}) {  // zero runs past 255 squarings
        BIGNUM* x = BN_new();
        BN_set_bit(x, bit);
        BN_set_bit(x, 0);
        exps.push_back(x);
        BIGNUM* y = BN_new();
        BN_set_bit(y, bit);  // squarings after the lowest digit
        exps.push_back(y);
    }
    // Lengths on both sides of the word counts where the window width changes: 64 and 65 bits, 192
    // and 193 for public exponents, 256 and 257 for secret ones.
    for (int bits : {7, 63, 64, 65, 129, 192, 193, 256, 257, 1024, 2048, 3071, 4096}) exps.push_back(RandomOdd(bits));
    for (int i = 0; i < 20; ++i) {
        BIGNUM* x = RandomOdd(1 + static_cast<int>(rng() % 2500));
        if (i % 2) BN_clear_bit(x, 0);  // even exponents too
        // A 1-bit draw whose bit 0 was just cleared is zero. Zero has no program, and the loop
        // below insists on one, so it is not added.
        if (!BN_is_zero(x)) exps.push_back(x);
    }
    BIGNUM* v = BN_new();
    for (BIGNUM* oe : exps) {
        R_BN* e = Ours(oe);
        const unsigned words = static_cast<unsigned>((BN_num_bits(oe) + 63) / 64);
        // These three exponents get the same 12-byte program under both options, so the width rule
        // for secret exponents does not apply to them.
        const bool fixed = words == 1 && (BN_is_word(oe, 3) || BN_is_word(oe, 17) || BN_is_word(oe, 65537));
        for (int option : {R_BN_EXP_PUBLIC, 0}) {
            SCOPED_TRACE(OsslHex(oe) + (option ? " public" : " secret"));
            unsigned char* p = nullptr;
            ASSERT_EQ(0, r_bn_exp_program_new(e, &p, mem, option, &ctx));
            ASSERT_NE(nullptr, p);
            const unsigned len = (static_cast<unsigned>(p[0]) << 8) | p[1];
            const unsigned w = p[2];
            const bool sliding = fixed || option == R_BN_EXP_PUBLIC;
            unsigned want_w = 0;
            if (fixed)
                want_w = 1;
            else if (sliding)
                want_w = words == 1 ? 1 : words <= 3 ? 4 : 5;
            else
                want_w = words <= 4 ? 4 : 5;
            EXPECT_EQ(want_w, w);
            // A sliding window meets only odd digits and stores half as many powers. At width 5
            // that is 16 entries, against 32 for the fixed window, which needs every digit from 0
            // to 31.
            EXPECT_EQ(sliding ? 1u << (w - 1) : 1u << w, p[3]) << "table entries";
            EXPECT_EQ(0, p[5]);
            if (fixed) {
                EXPECT_EQ(12u, len);
            } else if (sliding) {
                // Upper bound on the length: the 6-byte header, two bytes per digit and 11 spare.
                // A 64-bit word has 64 digits of width 1 (128 bytes), 16 of width 4 (32 bytes) or
                // up to 13 of width 5 (26 bytes). Two words at width 4 may thus take 6 + 64 + 11 =
                // 81 bytes.
                const unsigned worst = 6 + words * (w == 1 ? 128 : w == 4 ? 32 : 26) + 11;
                EXPECT_LE(len, worst);
            }
            ASSERT_GE(len, 8u);
            ASSERT_EQ(0u, len % 2);
            BN_zero(v);
            unsigned i = 6;
            // The flag is needed because the first pair may have count 0 without ending the
            // program. Exponent 1 reads (1, 0) and then stops at the next pair with count 0, which
            // is also where the value is complete.
            for (bool first = true; i < len; first = false) {
                const unsigned d = p[i], c = p[i + 1];
                i += 2;
                EXPECT_LT(d, 1u << w);
                if (sliding && d) {
                    EXPECT_EQ(1u, d & 1) << "odd digits";
                }
                // The digit goes in before the shift, since a pair means multiply first and square
                // afterwards. In terms of the exponent, multiplying adds the digit and squaring
                // doubles the sum.
                BN_add_word(v, d);
                BN_lshift(v, v, static_cast<int>(c));
                if (!first && c == 0) break;
            }
            EXPECT_EQ(0, BN_cmp(v, oe)) << "recombined " << OsslHex(v);
            for (; i < len; ++i) EXPECT_EQ(0, p[i]) << "only (0, 0) pairs after the last";
            r_bn_exp_program_free(p, mem);
        }
    }
    BN_free(v);
    for (BIGNUM* x : exps) BN_free(x);

    // 65539 is no fixed program: one-bit digits at bits 16, 1 and 0
    R_BN* e = FromHex("10003");
    unsigned char* p = nullptr;
    ASSERT_EQ(0, r_bn_exp_program_new(e, &p, mem, R_BN_EXP_PUBLIC, &ctx));
    const unsigned len = (static_cast<unsigned>(p[0]) << 8) | p[1];
    // 65539 = 2^16 + 2 + 1. The pairs (1, 15), (1, 1), (1, 0) build 2^15, then (2^15 + 1) * 2 =
    // 2^16 + 2, then 2^16 + 3, and (0, 0) closes the program.
    EXPECT_EQ(std::vector<unsigned char>({1, 15, 1, 1, 1, 0, 0, 0}), std::vector<unsigned char>(p + 6, p + len));
    r_bn_exp_program_free(p, mem);
}

// The recoding of a public exponent by itself: the program of every width
// the exponent's word count picks (the same rules as above, now without the
// secret-exponent option), and the pairs of any window width 1 to 8, each
// recombined with OpenSSL's numbers to the exponent.
TEST_F(BnModmul, PublicExponentRecodingByWidth) {
    std::vector<BIGNUM*> exps;
    for (const char* hex : {"1", "3", "11", "10001", "10003", "FFFF", "8000000000000001", "10000000000000000",
                            "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}) {
        BIGNUM* x = nullptr;
        BN_hex2bn(&x, hex);
        exps.push_back(x);
    }
    // A lone top bit is a single digit followed only by squarings. The lengths step over 255, the
    // most one pair can hold, and 2047 needs at least nine pairs.
    for (int bit : {254, 255, 256, 600, 2047}) {  // zero runs of 255 squarings and more
        BIGNUM* x = BN_new();
        BN_set_bit(x, bit);
        exps.push_back(x);
    }
    for (int bits : {17, 64, 100, 191, 320, 1025, 2048}) exps.push_back(RandomOdd(bits));
    BIGNUM* v = BN_new();
    // recombines the pairs at p (n octets): multiply in the digit, square
    // count times; a (0, 0) pair after the first ends them
    auto recombine = [&](const unsigned char* p, unsigned n, unsigned w) {
        BN_zero(v);
        for (unsigned i = 0; i + 1 < n; i += 2) {
            const unsigned d = p[i], c = p[i + 1];
            EXPECT_LT(d, 1u << w);
            if (d) {
                EXPECT_EQ(1u, d & 1) << "odd digits";
            }
            if (d == 0 && c == 0 && i > 0) {
                for (unsigned j = i; j < n; ++j) EXPECT_EQ(0, p[j]) << "only (0, 0) after the end";
                return;
            }
            BN_add_word(v, d);
            BN_lshift(v, v, static_cast<int>(c));
        }
        ADD_FAILURE() << "no final pair";
    };
    for (BIGNUM* oe : exps) {
        SCOPED_TRACE(OsslHex(oe));
        R_BN* e = Ours(oe);
        const unsigned bits = static_cast<unsigned>(BN_num_bits(oe));
        const unsigned words = (bits + 63) / 64;
        for (unsigned w = 1; w <= 8; ++w) {
            SCOPED_TRACE("width " + std::to_string(w));
            // The bound depends on bit length and width alone, so a caller can size its buffer
            // before the recoding runs.
            const unsigned cap = ri_bn_exp_recode_pairs_max(bits, w);
            // Two octets more than the function is told about. The marker at out[cap] must
            // survive, which shows that the stated room is respected.
            std::vector<unsigned char> out(cap + 2, 0xAA);
            unsigned written = 0;
            ASSERT_EQ(0, ri_bn_exp_recode_pairs(e, w, out.data(), cap, &written, mem));
            ASSERT_LE(written, cap);
            ASSERT_EQ(0u, written % 2);
            EXPECT_EQ(0xAA, out[cap]) << "nothing past the room given";
            recombine(out.data(), written, w);
            EXPECT_EQ(0, BN_cmp(v, oe)) << "recombined " << OsslHex(v);
            // One octet less than the bound is refused even when the pairs just written were
            // shorter than that. The room is checked against the worst case and not against the
            // length actually needed.
            EXPECT_EQ(R_BN_ERR_BUFFER, ri_bn_exp_recode_pairs(e, w, out.data(), cap - 1, &written, mem));
        }
        unsigned written = 0;
        unsigned char scratch[64];
        // Widths run from 1 to 8. Both neighbours, 0 and 9, are rejected as bad values and not
        // clamped.
        EXPECT_EQ(R_BN_ERR_BAD_VALUE, ri_bn_exp_recode_pairs(e, 0, scratch, sizeof scratch, &written, mem));
        EXPECT_EQ(R_BN_ERR_BAD_VALUE, ri_bn_exp_recode_pairs(e, 9, scratch, sizeof scratch, &written, mem));

        unsigned char* p = nullptr;
        ASSERT_EQ(0, ri_bn_exp_recode(e, &p, mem, &ctx));
        ASSERT_NE(nullptr, p);
        const unsigned len = (static_cast<unsigned>(p[0]) << 8) | p[1];
        // 3, 17 and 65537 fit in one word, so they would have width 1 by the word rule too. Here
        // the distinction does not change the expected width.
        const bool fixed = BN_is_word(oe, 3) || BN_is_word(oe, 17) || BN_is_word(oe, 65537);
        const unsigned want_w = fixed || words == 1 ? 1 : words <= 3 ? 4 : 5;
        EXPECT_EQ(want_w, p[2]);
        EXPECT_EQ(1u << (want_w - 1), p[3]);
        EXPECT_EQ(0, p[4]) << "a sliding-window program";
        EXPECT_EQ(0, p[5]);
        // The pairs start behind the 6-byte header and run to the length it states, so the same
        // lambda checks a complete program.
        recombine(p + 6, len - 6, want_w);
        EXPECT_EQ(0, BN_cmp(v, oe));
        r_bn_exp_program_free(p, mem);
    }
    // zero has no program
    unsigned char* none = reinterpret_cast<unsigned char*>(1);
    EXPECT_EQ(0, ri_bn_exp_recode(New(), &none, mem, &ctx));
    EXPECT_EQ(reinterpret_cast<unsigned char*>(1), none);
    BN_free(v);
    for (BIGNUM* x : exps) BN_free(x);
}

// First checks the joint program of two exponents byte by byte, then uses such programs to compute
// g1^e1 * g2^e2 with one shared chain of squarings, compared with two separate OpenSSL powers
// multiplied together.
TEST_F(BnModmul, JointRecodingAndTwoBaseExponentiation) {
    struct Case {
        const char *e1, *e2;
        std::vector<unsigned char> records;
    } cases[] = {
        {"1", "0", {2, 0, 0, 0}},
        {"5", "3", {2, 2, 26, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        unsigned char* p = nullptr;
        ASSERT_EQ(0, r_bn_joint_recode_new(FromHex(c.e1), FromHex(c.e2), &p, mem, 0, &ctx));
        unsigned int len = (p[0] << 8) | p[1];
        EXPECT_EQ(2, p[2]);
        EXPECT_EQ(16, p[3]);
        EXPECT_EQ(std::vector<unsigned char>(p + 6, p + len), c.records) << c.e1 << "," << c.e2;
        r_bn_exp_program_free(p, mem);
    }
    {
        R_BN* e1 = New();
        r_bn_set_bit(e1, 300, &ctx);
        unsigned char* p = nullptr;
        ASSERT_EQ(0, r_bn_joint_recode_new(e1, New(), &p, mem, 0, &ctx));
        unsigned int len = (p[0] << 8) | p[1];
        // The single one bit is followed by 300 squarings. One byte cannot hold that count, so it
        // is split as 47 + 253, the second record having digit 0 and thus no multiplication.
        EXPECT_EQ(std::vector<unsigned char>({2, 47, 0, 253, 0, 0}), std::vector<unsigned char>(p + 6, p + len));
        r_bn_exp_program_free(p, mem);
    }
    unsigned char* none = nullptr;
    ASSERT_EQ(0, r_bn_joint_recode_new(New(), New(), &none, mem, 0, &ctx));
    // Two zero exponents leave nothing to do: the call succeeds and the pointer stays null.
    EXPECT_EQ(nullptr, none);

    // g1^e1 * g2^e2 through every family's driver
    ASSERT_EQ(0, r_bn_ctx_set_source(&ctx, &source));
    BIGNUM *o = BN_new(), *t = BN_new();
    // By the chooser's table these lengths select c2, c11, c16, 16r32 and the generic record, so
    // each kind of driver runs once.
    for (int bits : {128, 700, 1024, 2048, 900}) {
        // The bases are 3 and 9 bits shorter than the modulus, so they are already reduced when
        // the driver is called directly.
        BIGNUM *n = RandomOdd(bits), *g1 = RandomOdd(bits - 3), *g2 = RandomOdd(bits - 9);
        BIGNUM *e1 = RandomOdd(bits / 2), *e2 = RandomOdd(bits / 3);
        R_BN_MODMUL mm;
        r_bn_modmul_init(&mm, mem);
        ASSERT_EQ(0, r_bn_modmul_ctrl(&mm, 1, Ours(n), nullptr, 0, &ctx));
        R_BN *r = New(), *rg1 = Ours(g1), *rg2 = Ours(g2);
        // The driver works on a whole number of record words, so the bases are widened first. The
        // generic record has size 0, and its word count comes from the Montgomery state of the
        // current modulus.
        int w = mm.method->size ? static_cast<int>(mm.method->size) : mm.state->mont.n;
        r_bn_expand(rg1, w, &ctx);
        r_bn_expand(rg2, w, &ctx);
        // The method's driver is general: the two functions passed in make it a two-base
        // exponentiation, one preparing the program and the other the table of products.
        ASSERT_EQ(0,
                  mm.method->exp(&mm, r_bn_exp2_setup, r_bn_exp2_precompute, r, rg1, rg2, Ours(e1), Ours(e2), 0, &ctx))
            << mm.method->name;
        BN_mod_exp(o, g1, e1, n, bnctx);
        BN_mod_exp(t, g2, e2, n, bnctx);
        BN_mod_mul(o, o, t, n, bnctx);
        EXPECT_EQ(OsslHex(o), Hex(r)) << mm.method->name;
        EXPECT_EQ(0, ctx.depth);
        r_bn_modmul_free(&mm);
        for (BIGNUM* x : {n, g1, g2, e1, e2}) BN_free(x);
    }
    BN_free(o);
    BN_free(t);
}

// An object allocated from the memory object (a null one refused), and
// g^u1 * y^u2 mod n through it, on the chosen method (which offers the
// two-base form) and on one without it, and the short cuts for zero bases
// and exponents, each against the oracle.
TEST_F(BnModmul, AllocatedObjectDoubleExponentiation) {
    // Starts as a non-null address so that the null written by the failing call can be told from a
    // pointer left alone.
    R_BN_MODMUL* none = reinterpret_cast<R_BN_MODMUL*>(&ctx);  // overwritten with null
    EXPECT_EQ(R_BN_ERR_NULL, ri_bn_modmul_new(nullptr, mem));
    EXPECT_EQ(R_BN_ERR_NO_MEMORY_OBJ, ri_bn_modmul_new(&none, nullptr));
    EXPECT_EQ(nullptr, none);
    R_BN_MODMUL* mm = nullptr;
    ASSERT_EQ(0, ri_bn_modmul_new(&mm, mem));
    ASSERT_NE(nullptr, mm);
    EXPECT_EQ(mem, mm->mem);
    EXPECT_EQ(nullptr, mm->method);
    EXPECT_EQ(R_BN_MODMUL_FLAG_ALLOCATED, mm->flags & R_BN_MODMUL_FLAG_ALLOCATED);

    // no modulus yet: no method, and the failure sticks
    R_BN *out = New(), *one = New();
    ASSERT_EQ(0, r_bn_set_word(one, 3, &ctx));
    EXPECT_EQ(R_BN_ERR_NO_METHOD, ri_bn_double_exp(mm, out, one, one, one, one, &ctx));
    // The error is both returned and kept in the context, so it has to be cleared before the
    // object can be used further.
    EXPECT_EQ(R_BN_ERR_NO_METHOD, ctx.status);
    r_bn_ctx_clear_status(&ctx);

    // A copy of the generic record with the two-base flag removed, which forces the path that
    // computes two powers and multiplies them. It is declared outside the loops because its
    // address is handed to the object, which must not be left with a dangling method.
    R_BN_MODMUL_METHOD one_base = *ri_impl_word();
    one_base.flags &= ~static_cast<uint64_t>(R_BN_MODMUL_METHOD_TWO_BASE);
    ASSERT_EQ(0, r_bn_ctx_set_source(&ctx, &source));
    BIGNUM *o = BN_new(), *t = BN_new(), *zero = BN_new();
    BN_zero(zero);
    for (int bits : {160, 1000, 1024, 2048, 3072}) {
        for (bool two_base : {true, false}) {
            SCOPED_TRACE(std::to_string(bits) + (two_base ? " two-base" : " two powers"));
            BIGNUM* n = RandomOdd(bits);
            // With a null record the chooser decides; otherwise the reduced copy is installed. The
            // same object is used throughout, so this also switches between moduli and records of
            // different sizes.
            ASSERT_EQ(
                0, r_bn_modmul_ctrl(mm, R_BN_MODMUL_CMD_SET_MODULUS, Ours(n), two_base ? nullptr : &one_base, 0, &ctx));
            EXPECT_EQ(two_base, (mm->method->flags & R_BN_MODMUL_METHOD_TWO_BASE) != 0) << mm->method->name;
            BIGNUM* above = BN_dup(n);  // a base above the modulus is reduced first
            BN_add_word(above, 12345);
            // The rows own their numbers, including above, and the loop frees them after use. Rows
            // 4 and 5 have a zero exponent, where the answer is the other power alone. Rows 6 and
            // 7 have a zero base, where it is 0.
            struct Case {
                BIGNUM *g, *u1, *y, *u2;
            } cases[] = {
                {RandomOdd(bits - 2), RandomOdd(160), RandomOdd(bits - 5), RandomOdd(224)},
                {RandomOdd(bits - 1), RandomOdd(bits), RandomOdd(bits - 1), RandomOdd(bits / 2)},
                {above, RandomOdd(100), RandomOdd(bits - 3), RandomOdd(99)},
                {RandomOdd(bits - 2), BN_dup(zero), RandomOdd(bits - 3), RandomOdd(150)},
                {RandomOdd(bits - 2), RandomOdd(150), RandomOdd(bits - 3), BN_dup(zero)},
                {BN_dup(zero), RandomOdd(150), RandomOdd(bits - 3), RandomOdd(150)},
                {RandomOdd(bits - 2), RandomOdd(150), BN_dup(zero), RandomOdd(150)},
            };
            for (const Case& c : cases) {
                ASSERT_EQ(0, ri_bn_double_exp(mm, out, Ours(c.g), Ours(c.u1), Ours(c.y), Ours(c.u2), &ctx));
                // No row combines a zero base with a zero exponent, so a zero base makes the whole
                // product 0 and the oracle is not needed.
                if (BN_is_zero(c.g) || BN_is_zero(c.y)) {
                    BN_zero(o);
                } else {
                    BN_mod_exp(o, c.g, c.u1, n, bnctx);
                    BN_mod_exp(t, c.y, c.u2, n, bnctx);
                    BN_mod_mul(o, o, t, n, bnctx);
                }
                EXPECT_EQ(OsslHex(o), Hex(out));
                EXPECT_EQ(0, ctx.depth);
                for (BIGNUM* x : {c.g, c.u1, c.y, c.u2}) BN_free(x);
            }
            BN_free(n);
        }
    }
    BN_free(o);
    BN_free(t);
    BN_free(zero);
    r_bn_modmul_free(mm);  // wipes and releases the object itself (the leak check sees it)
}

// Uses a record's multiply slot directly, where a null operand selects a conversion: a null second
// operand takes the first into Montgomery form, and a null first operand takes the second back
// out.
TEST_F(BnModmul, MultiplySlots) {
    ASSERT_EQ(0, r_bn_ctx_set_source(&ctx, &source));
    for (int bits : {1024, 2048, 900}) {
        BIGNUM *n = RandomOdd(bits), *a = RandomOdd(bits - 2), *b = RandomOdd(bits - 5), *o = BN_new();
        R_BN_MODMUL mm;
        r_bn_modmul_init(&mm, mem);
        ASSERT_EQ(0, r_bn_modmul_ctrl(&mm, 1, Ours(n), nullptr, 0, &ctx));
        int w = mm.state->mont.n;
        // The slot works on bare word arrays without a used count, so they start zeroed and are
        // larger than the w words of a value. The work area has 2w words.
        std::vector<R_BN_WORD> A(4 * w), B(4 * w), out(4 * w), work(2 * w), x(4 * w);
        BN_bn2lebinpad(a, reinterpret_cast<unsigned char*>(A.data()), 8 * w);
        BN_bn2lebinpad(b, reinterpret_cast<unsigned char*>(B.data()), 8 * w);
        // into Montgomery form, multiply, square, and back out
        mm.method->mul(&mm, x.data(), A.data(), nullptr, work.data());
        std::vector<R_BN_WORD> y(4 * w);
        mm.method->mul(&mm, y.data(), B.data(), nullptr, work.data());
        // With x = aR and y = bR, the Montgomery product is aR * bR / R = abR, still in Montgomery
        // form. The squaring below turns that into (ab)^2 R, and the last call removes the factor
        // R.
        mm.method->mul(&mm, out.data(), x.data(), y.data(), work.data());
        std::vector<R_BN_WORD> sq(4 * w);
        // Both operands are the same array, so this also runs whatever path the method has for
        // squaring.
        mm.method->mul(&mm, sq.data(), out.data(), out.data(), work.data());
        std::vector<R_BN_WORD> plain(4 * w);
        mm.method->mul(&mm, plain.data(), nullptr, sq.data(), work.data());
        BN_mod_mul(o, a, b, n, bnctx);
        BN_mod_sqr(o, o, n, bnctx);
        // Reads back the low w words, the width of the modulus, where the reduced result lies.
        BIGNUM* got = BN_lebin2bn(reinterpret_cast<unsigned char*>(plain.data()), 8 * w, nullptr);
        EXPECT_EQ(OsslHex(o), OsslHex(got)) << mm.method->name;
        BN_free(got);
        r_bn_modmul_free(&mm);
        for (BIGNUM* v : {n, a, b, o}) BN_free(v);
    }
}

TEST_F(BnModmul, MontgomeryContext) {
    EXPECT_EQ(~0ull, r_bn_mont_n0(1));
    // n0 is the negated inverse mod 2^64. For 3 it is (2^64 - 1) / 3, because three times that is
    // 2^64 - 1, which is -1. For 1 it is -1 itself.
    EXPECT_EQ(~0ull / 3, r_bn_mont_n0(3));
    std::mt19937_64 gen(9);
    for (int i = 0; i < 100; i++) {
        // Setting bit 0 makes the word odd; an even word has no inverse mod 2^64.
        R_BN_WORD w = gen() | 1;
        EXPECT_EQ(~0ull, w * r_bn_mont_n0(w));
    }
    R_BN_MONT* mont = nullptr;
    ASSERT_EQ(0, r_bn_mont_ctx_new(&mont, mem));
    // The modulus is 2^64 + 1, two words long, so R = 2^128. Since 2^64 is -1 modulo it, R is 1,
    // and so is R squared, the value expected in RR.
    ASSERT_EQ(0, r_bn_mont_ctx_set(mont, FromHex("10000000000000001"), &ctx));
    EXPECT_EQ(2, mont->n);
    EXPECT_EQ("01", Hex(&mont->RR));
    EXPECT_EQ(R_BN_ERR_DIV_BY_ZERO, r_bn_mont_ctx_set(mont, FromHex("0"), &ctx));
    r_bn_ctx_clear_status(&ctx);

    BIGNUM *n = RandomOdd(1000), *x = RandomOdd(900), *y = RandomOdd(990), *o = BN_new();
    ASSERT_EQ(0, r_bn_mont_ctx_set(mont, Ours(n), &ctx));
    R_BN *xR = New(), *yR = New(), *p = New(), *back = New();
    // Multiplying by RR enters Montgomery form: x * R^2 / R = xR. The product of xR and yR is then
    // xyR, and the plain reduction divides by R once more to leave xy.
    ASSERT_EQ(0, r_bn_mont_mul(xR, Ours(x), &mont->RR, mont, &ctx));
    ASSERT_EQ(0, r_bn_mont_mul(yR, Ours(y), &mont->RR, mont, &ctx));
    ASSERT_EQ(0, r_bn_mont_mul(p, xR, yR, mont, &ctx));
    ASSERT_EQ(0, r_bn_mont_reduce(back, p, mont, &ctx));
    BN_mod_mul(o, x, y, n, bnctx);
    EXPECT_EQ(OsslHex(o), Hex(back));
    // Passing the same number twice covers the squaring case, checked against OpenSSL's modular
    // square.
    ASSERT_EQ(0, r_bn_mont_mul(p, xR, xR, mont, &ctx));
    ASSERT_EQ(0, r_bn_mont_reduce(back, p, mont, &ctx));
    BN_mod_sqr(o, x, n, bnctx);
    EXPECT_EQ(OsslHex(o), Hex(back));
    // Converting in and straight back out must return x itself, which holds because x has 900 bits
    // and is below the 1000-bit modulus.
    ASSERT_EQ(0, r_bn_mont_reduce(back, xR, mont, &ctx));
    EXPECT_EQ(OsslHex(x), Hex(back));

    // self-contained exponentiation and its corner cases
    R_BN* r = New();
    R_BN *two = FromHex("2"), *e = FromHex("10001");
    ASSERT_EQ(0, r_bn_mont_mod_exp(r, two, e, mont, &ctx));
    BIGNUM* ot = nullptr;
    BN_hex2bn(&ot, "2");
    BIGNUM* oe = ToOssl(e);
    BN_mod_exp(o, ot, oe, n, bnctx);
    EXPECT_EQ(OsslHex(o), Hex(r));
    ASSERT_EQ(0, r_bn_mont_mod_exp(r, two, FromHex("0"), mont, &ctx));
    EXPECT_EQ("01", Hex(r));
    ASSERT_EQ(0, r_bn_mont_mod_exp(r, FromHex("0"), e, mont, &ctx));
    EXPECT_EQ(0, r->top);
    // The base is the modulus plus 5, which is congruent to 5. It is used with exponent 1 and
    // again with a long exponent, so both paths have to reduce it first.
    R_BN* big = Ours(n);
    r_bn_add_word(big, 0, 5, &ctx);
    ASSERT_EQ(0, r_bn_mont_mod_exp(r, big, FromHex("1"), mont, &ctx));
    EXPECT_EQ("05", Hex(r)) << "exponent 1 reduces a base above the modulus";
    BIGNUM* e2 = RandomOdd(1000);
    ASSERT_EQ(0, r_bn_mont_mod_exp(r, big, Ours(e2), mont, &ctx));
    BIGNUM* ob = ToOssl(big);
    BN_mod_exp(o, ob, e2, n, bnctx);
    EXPECT_EQ(OsslHex(o), Hex(r));
    EXPECT_EQ(0, ctx.depth);
    EXPECT_EQ(R_BN_ERR_BAD_VALUE, r_bn_mont_mod_exp(r, two, FromHex("-3"), mont, &ctx));
    r_bn_ctx_clear_status(&ctx);
    // The context accepts the even modulus 0x100 without an error. The refusal comes from the
    // exponentiation, so a successful set does not mean that every later operation will work.
    ASSERT_EQ(0, r_bn_mont_ctx_set(mont, FromHex("100"), &ctx));
    EXPECT_EQ(R_BN_ERR_BAD_VALUE, r_bn_mont_mod_exp(r, two, e, mont, &ctx)) << "even modulus";
    r_bn_ctx_clear_status(&ctx);
    r_bn_mont_ctx_free(mont);
    for (BIGNUM* v : {n, x, y, o, ot, oe, e2, ob}) BN_free(v);
}

TEST_F(BnModmul, ReciprocalDivision) {
    R_BN_RECP recp;
    r_bn_recp_init(&recp, mem);
    BIGNUM *m = RandomOdd(700), *q = BN_new(), *rr = BN_new();
    // Clearing bit 0 makes the divisor even on purpose: dividing by a reciprocal does not need an
    // odd modulus as Montgomery arithmetic does.
    BN_clear_bit(m, 0);
    ASSERT_EQ(0, r_bn_recp_set(&recp, Ours(m), &ctx));
    std::mt19937_64 g(10);
    // Around the 700-bit divisor: 10 and 699 bits give quotient 0, 1399 and 1400 are about twice
    // its length, and 2100 bits are three times as long.
    for (int bits : {10, 699, 700, 1000, 1399, 1400, 2100}) {
        for (int neg = 0; neg < 2; neg++) {
            BIGNUM* a = RandomOdd(bits);
            // Division truncates towards zero and the remainder takes the dividend's sign, as in
            // OpenSSL: -7 divided by 2 is -3 with remainder -1.
            BN_set_negative(a, neg);
            R_BN *rq = New(), *rem = New();
            ASSERT_EQ(0, r_bn_recp_divrem(rq, rem, Ours(a), &recp, &ctx)) << bits;
            BN_div(q, rr, a, m, bnctx);
            EXPECT_EQ(OsslHex(q), Hex(rq)) << bits << " neg " << neg;
            EXPECT_EQ(OsslHex(rr), Hex(rem)) << bits << " neg " << neg;
            EXPECT_EQ(0, ctx.depth);
            BN_free(a);
        }
    }
    R_BN* r = New();
    ASSERT_EQ(0, r_bn_recp_set(&recp, FromHex("8"), &ctx));
    ASSERT_EQ(0, r_bn_recp_mod_exp(r, FromHex("3"), FromHex("5"), &recp, &ctx));
    // 3^5 = 243 = 30 * 8 + 3, so the result is 3. The modulus 8 is a power of two, which the
    // Montgomery exponentiation would refuse.
    EXPECT_EQ("03", Hex(r));
    // 17-bit and 18-bit exponents (window widths 1 and 3)
    BIGNUM *o = BN_new(), *b = BN_new(), *mm = BN_new(), *e = BN_new();
    BN_set_word(b, 123456789);
    BN_set_word(mm, 1000000);
    // The hex strings repeat the decimal values given to OpenSSL: F4240 is 1000000 and 75BCD15 is
    // 123456789. Change them together, or the two sides compute different things.
    ASSERT_EQ(0, r_bn_recp_set(&recp, FromHex("F4240"), &ctx));
    for (unsigned long ev : {0x1FFFFul, 0x3FFFFul, 0x2A5A5ul}) {
        BN_set_word(e, ev);
        BN_mod_exp(o, b, e, mm, bnctx);
        ASSERT_EQ(0, r_bn_recp_mod_exp(r, FromHex("75BCD15"), Ours(e), &recp, &ctx));
        EXPECT_EQ(OsslHex(o), Hex(r)) << ev;
    }
    r_bn_recp_free(&recp);
    // A zero modulus is reported as a division by zero before any result can be formed.
    EXPECT_EQ(R_BN_ERR_DIV_BY_ZERO, r_bn_mod_exp(r, FromHex("3"), FromHex("5"), FromHex("0"), &ctx));
    r_bn_ctx_clear_status(&ctx);
    for (BIGNUM* v : {m, q, rr, o, b, mm, e}) BN_free(v);
}

}  // namespace
