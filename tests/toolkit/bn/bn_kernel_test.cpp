// Word primitives, fixed-size kernels (every processor variant against the
// generic schoolbook path), Montgomery reductions and the Karatsuba routines.
#include "tests/toolkit/bn/bn_test_util.h"

#include <cstring>

#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/kind/r_ck_alg_helpers.h"

using bntest::BnTest;

namespace {

using W = R_BN_WORD;

// Draws full 64-bit words, so no range mapping is needed. The callers seed their generators with
// constants, which makes a failing run repeatable, and n = 0 gives an empty vector.
std::vector<W> RandomWords(std::mt19937_64& rng, int n) {
    std::vector<W> v(n);
    for (auto& x : v) x = rng();
    return v;
}

// Reference product for the kernels and the Karatsuba routines. Words are stored least significant
// first. The result has exactly a.size() + b.size() words, so comparing whole vectors also checks
// leading zero words.
std::vector<W> Schoolbook(const std::vector<W>& a, const std::vector<W>& b) {
    std::vector<W> r(a.size() + b.size());
    ri_words_mul_school(r.data(), a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()));
    return r;
}

// Turns the processor query into a bool. It must guard each direct call of a _mulx kernel, because
// MULX and ADX instructions trap on a processor that lacks them.
bool HaveMulx() { return ri_cpu_has_mulx_adx() != 0; }

TEST(BnWords, MulxPrimitivesEqualPortable) {
    // The _bmi2 functions are called directly below, with no dispatcher to choose a fallback, so
    // the whole test has to stop here on a processor without BMI2.
    if (!ri_cpu_has_bmi2()) GTEST_SKIP() << "no BMI2";
    std::mt19937_64 rng(3);
    // Length 0 runs on empty vectors, where the two forms must still return the same carry. The
    // others lie on and beside multiples of four, such as 3, 4, 5 and 17.
    for (int n : {0, 1, 3, 4, 5, 8, 17, 64}) {
        for (int pattern = 0; pattern < 3; pattern++) {
            std::vector<W> a = RandomWords(rng, n), r1 = RandomWords(rng, n);
            W w = rng();
            // All ones is the extreme case of a multiply-add step: (2^64-1)^2 plus an addend and a
            // carry of 2^64-1 each is exactly 2^128-1, the largest value two words can hold.
            // Patterns 0 and 2 stay random.
            if (pattern == 1) {
                std::fill(a.begin(), a.end(), ~0ull);
                std::fill(r1.begin(), r1.end(), ~0ull);
                w = ~0ull;
            }
            // Copied after the pattern is applied, because multiply-add also reads its output
            // array and both forms must begin with the same addend.
            std::vector<W> r2 = r1;
            EXPECT_EQ(ri_words_mul_add(r1.data(), a.data(), n, w), ri_words_mul_add_bmi2(r2.data(), a.data(), n, w));
            EXPECT_EQ(r1, r2);
            EXPECT_EQ(ri_words_mul(r1.data(), a.data(), n, w), ri_words_mul_bmi2(r2.data(), a.data(), n, w));
            EXPECT_EQ(r1, r2);
        }
    }
    // the table was switched on the first context initialisation
    R_BN_CTX c;
    r_bn_ctx_init(&c, nullptr);
    // The expected 1 depends on the skip at the top, since only a processor with BMI2 gets this
    // far.
    EXPECT_EQ(1, ri_bn_words_using_mulx());
}

// A mask set after the kernels ran once still turns their MULX forms off,
// so masked runs test the portable twins.
TEST(BnKernels, DispatchersFollowAFeatureMaskSetAfterTheirFirstUse) {
    std::vector<W> a(4, ~0ull), p(8), q(8);
    // This first call makes the dispatcher run before any mask exists. Its product in p is the
    // reference for the masked call later.
    ri_comba_mul4(p.data(), a.data(), a.data(), 0);
    EXPECT_EQ(HaveMulx() ? 1 : 0, ri_comba_using_mulx());
    // A feature number is split into a word index and a bit: number 40, for instance, would be bit
    // 8 of word 1. The bits are ORed in because both features may share one word.
    uint32_t mask[R_CPU_FEATURE_WORDS] = {0};
    mask[R_CPU_FEATURE_BMI2 / 32] |= 1u << (R_CPU_FEATURE_BMI2 % 32);
    mask[R_CPU_FEATURE_ADX / 32] |= 1u << (R_CPU_FEATURE_ADX % 32);
    r_cpu_features_mask_set(mask, R_CPU_FEATURE_WORDS);
    EXPECT_EQ(0, ri_comba_using_mulx());
    ri_comba_mul4(q.data(), a.data(), a.data(), 0);
    // Cleared before the remaining checks, so the last one sees the processor's own features
    // again. EXPECT macros do not leave the function, so this line is reached even if the check
    // under the mask failed, and later tests run unmasked.
    r_cpu_features_mask_clear();
    EXPECT_EQ(p, q);
    EXPECT_EQ(HaveMulx() ? 1 : 0, ri_comba_using_mulx());
}

// The one-word case has a known answer: (2^64-1)^2 = 2^128 - 2^65 + 1, so the low word is 1 and
// the high word 2^64-2. Longer squares are compared with the general product of a by itself.
TEST(BnWords, SchoolbookSquare) {
    W a1[1] = {~0ull}, r1[2], s1[2];
    ri_words_sqr_school(r1, a1, 1, s1);
    EXPECT_EQ(1u, r1[0]);
    EXPECT_EQ(~0ull - 1, r1[1]);
    std::mt19937_64 rng(4);
    for (int n : {2, 3, 5, 16, 33}) {
        std::vector<W> a = RandomWords(rng, n), r(2 * n), s(2 * n);
        // The last argument is scratch space, given 2n words just like the result.
        ri_words_sqr_school(r.data(), a.data(), n, s.data());
        EXPECT_EQ(Schoolbook(a, a), r) << n;
    }
    W x, hi;
    // The low word is returned and the high word comes back through the pointer. The division
    // below takes its dividend as high and low words: (1, 0) is 2^64, and halved it is 2^63, which
    // fits one word because the high word is below the divisor.
    x = ri_word_mul(&hi, ~0ull, ~0ull);
    EXPECT_EQ(1u, x);
    EXPECT_EQ(~0ull - 1, hi);
    EXPECT_EQ(0x8000000000000000ull, ri_word_div(1, 0, 2));
}

// One row per operand size, holding the dispatcher and its two variants for multiplying and
// squaring, so that one loop can drive them all. Products take n words per operand and write 2n.
struct KernelSize {
    int n;
    void (*dispatch_mul)(W*, const W*, const W*, int);
    void (*mulx)(W*, const W*, const W*, int);
    void (*mul)(W*, const W*, const W*, int);
    void (*dispatch_sqr)(W*, const W*, int);
    void (*sqr_mulx)(W*, const W*, int);
    void (*sqr_mul)(W*, const W*, int);
    // Takes the output, the 2n-word input, the modulus, n and n0. It is null for a size without a
    // reduction, so test it before calling.
    void (*reduce)(W*, W*, const W*, int, W);
};

// Pastes the size into the names: KS(4, f) yields ri_comba_mul4, ri_comba_mul4_mulx,
// ri_comba_mul4_mul and the three squaring names. The initialiser is positional and the variants
// share a type, so two swapped entries would still compile and test the wrong function under each
// label.
#define KS(N, RED)                                                                                                  \
    KernelSize {                                                                                                    \
        N, ri_comba_mul##N, ri_comba_mul##N##_mulx, ri_comba_mul##N##_mul, ri_comba_sqr##N, ri_comba_sqr##N##_mulx, \
            ri_comba_sqr##N##_mul, RED                                                                              \
    }
const KernelSize kKernels[] = {
    KS(2, ri_comba_mont_reduce2),
    KS(4, ri_comba_mont_reduce4),
    KS(6, ri_comba_mont_reduce6),
    KS(8, ri_comba_mont_reduce8),
    KS(9, nullptr),
    KS(11, ri_comba_mont_reduce11),
    KS(16, ri_comba_mont_reduce16),
};
#undef KS

TEST(BnKernels, EveryVariantEqualsSchoolbook) {
    std::mt19937_64 rng(5);
    for (const auto& k : kKernels) {
        // Pattern 0 is all ones, 1 makes a zero, 2 puts all ones in the top word of a and the
        // bottom word of b, and 3 to 5 are plain random operands.
        for (int pattern = 0; pattern < 6; pattern++) {
            std::vector<W> a = RandomWords(rng, k.n), b = RandomWords(rng, k.n);
            if (pattern == 0) {
                std::fill(a.begin(), a.end(), ~0ull);
                std::fill(b.begin(), b.end(), ~0ull);
            } else if (pattern == 1) {
                std::fill(a.begin(), a.end(), 0);
            } else if (pattern == 2) {
                a[k.n - 1] = ~0ull;
                b[0] = ~0ull;
            }
            std::vector<W> want = Schoolbook(a, b), want_sq = Schoolbook(a, a);
            // The buffers are used again for the squares, so those kernels write over an old
            // product. A kernel that added to its output instead of replacing it would fail there.
            std::vector<W> o1(2 * k.n), o2(2 * k.n), o3(2 * k.n);
            k.mul(o1.data(), a.data(), b.data(), 0);
            EXPECT_EQ(want, o1) << "MUL " << k.n;
            k.dispatch_mul(o3.data(), a.data(), b.data(), 0);
            EXPECT_EQ(want, o3) << "dispatch " << k.n;
            k.sqr_mul(o1.data(), a.data(), 0);
            EXPECT_EQ(want_sq, o1) << "sqr MUL " << k.n;
            k.dispatch_sqr(o3.data(), a.data(), 0);
            EXPECT_EQ(want_sq, o3) << "sqr dispatch " << k.n;
            // The dispatched calls above run on any processor, but these name the MULX kernels
            // directly and need the check.
            if (HaveMulx()) {
                k.mulx(o2.data(), a.data(), b.data(), 0);
                EXPECT_EQ(want, o2) << "MULX " << k.n;
                k.sqr_mulx(o2.data(), a.data(), 0);
                EXPECT_EQ(want_sq, o2) << "sqr MULX " << k.n;
            }
        }
    }
}

// A random odd modulus of n words with the top bit set or several bits short.
std::vector<W> Modulus(std::mt19937_64& rng, int n, int short_bits) {
    std::vector<W> m = RandomWords(rng, n);
    // Montgomery reduction needs an inverse of the modulus mod 2^64, which exists only for an odd
    // number.
    m[0] |= 1;
    m[n - 1] |= 1ull << 63;
    // The top bit was set first, so the modulus has exactly 64n - short_bits bits. Only the top
    // word is shifted, which keeps bit 0 of the modulus set as long as n is at least 2.
    m[n - 1] >>= short_bits;
    return m;
}

// Takes t by value because the reduction gets a writable pointer to it. The caller's vector stays
// intact for its other comparisons.
std::vector<W> ReduceGeneric(std::vector<W> t, const std::vector<W>& m, W n0) {
    int n = static_cast<int>(m.size());
    std::vector<W> r(n);
    r_bn_mont_reduce_words(r.data(), t.data(), m.data(), n, n0);
    return r;
}

// Adds an independent reference for reductions: the oracle multiplies by the inverse of R =
// 2^(64n) modulo m, where the routines under test get the same value without ever computing that
// inverse.
class BnReduce : public BnTest {
protected:
    // t * R^-1 mod m through OpenSSL
    std::vector<W> Oracle(const std::vector<W>& t, const std::vector<W>& m) {
        int n = static_cast<int>(m.size());
        // The words are reinterpreted as little-endian bytes, so this relies on a little-endian
        // machine. t has 2n words, hence 16n bytes, and m has 8n.
        BIGNUM* bt = BN_lebin2bn(reinterpret_cast<const unsigned char*>(t.data()), 16 * n, nullptr);
        BIGNUM* bm = BN_lebin2bn(reinterpret_cast<const unsigned char*>(m.data()), 8 * n, nullptr);
        BIGNUM *R = BN_new(), *Ri = BN_new();
        BN_set_bit(R, 64 * n);
        BN_mod_inverse(Ri, R, bm, bnctx);
        BN_mod_mul(bt, bt, Ri, bm, bnctx);
        std::vector<W> out(n);
        // Padded to the full 8n bytes, so that a small result still fills all n words and compares
        // equal to the routine's output.
        BN_bn2lebinpad(bt, reinterpret_cast<unsigned char*>(out.data()), 8 * n);
        BN_free(bt);
        BN_free(bm);
        BN_free(R);
        BN_free(Ri);
        return out;
    }
};

TEST_F(BnReduce, FixedSizeAndBlockReductions) {
    std::mt19937_64 rng(6);
    // The flag keeps_t says how much of the input must survive: all of t when it is set, otherwise
    // just the upper n words.
    struct Red {
        int n;
        void (*fn)(W*, W*, const W*, int, W);
        bool keeps_t;
    };
    std::vector<Red> reds;
    for (const auto& k : kKernels)
        if (k.reduce) reds.push_back({k.n, k.reduce, false});
    // Every size here is a multiple of 8. Size 16 is thus run twice, once through its own kernel
    // and once through the block routine.
    for (int n : {16, 24, 32, 64, 128, 256}) reds.push_back({n, ri_mont_reduce_blocks8, true});
    for (const auto& rd : reds) {
        // With the top bit of m set, the value before the final subtraction can reach 2m and spill
        // past n words, so a carry has to be kept. Five bits short, 2m still fits in n words.
        for (int short_bits : {0, 5}) {
            std::vector<W> m = Modulus(rng, rd.n, short_bits);
            W n0 = r_bn_mont_n0(m[0]);
            // n0 is the negated inverse of m[0] mod 2^64, so the product is -1, a word of all
            // ones.
            EXPECT_EQ(~0ull, m[0] * n0) << "n0";
            std::vector<W> mm1 = m;
            // The modulus is odd, so taking 1 from the lowest word cannot borrow from the next.
            mm1[0] -= 1;
            std::vector<std::vector<W>> ts;
            ts.push_back(std::vector<W>(2 * rd.n, 0));  // t = 0
            ts.push_back(Schoolbook(mm1, mm1));         // (n-1)^2
            std::vector<W> below(2 * rd.n, 0);
            std::copy(mm1.begin(), mm1.end(), below.begin());  // t < n (leave Montgomery form)
            ts.push_back(below);
            for (int i = 0; i < 3; i++) {
                std::vector<W> a = RandomWords(rng, rd.n), b = RandomWords(rng, rd.n);
                // A zero top word keeps a and b below m, whose top word is at least 2^58 even when
                // shortened. Their product is then a valid input for the reduction.
                a[rd.n - 1] = 0;
                b[rd.n - 1] = 0;
                ts.push_back(Schoolbook(a, b));
            }
            for (const auto& t : ts) {
                std::vector<W> want = Oracle(t, m);
                // The routine works on a copy, because the fixed-size kernels may overwrite the
                // lower half of t and the original is needed for the comparisons below.
                std::vector<W> t1 = t, out(rd.n);
                rd.fn(out.data(), t1.data(), m.data(), rd.n, n0);
                EXPECT_EQ(want, out) << "size " << rd.n;
                EXPECT_EQ(want, ReduceGeneric(t, m, n0)) << "generic " << rd.n;
                if (rd.keeps_t)
                    EXPECT_EQ(t, t1) << "t is read only";
                else
                    EXPECT_TRUE(std::equal(t.begin() + rd.n, t.end(), t1.begin() + rd.n)) << "upper half kept";
            }
        }
    }
}

TEST_F(BnReduce, ValueEqualToModulusBeforeSubtraction) {
    // t = m: the quotient is R - 1, so (t + q*m) / R equals m exactly before the
    // final subtraction, and the reduction must give 0.
    std::mt19937_64 rng(7);
    // These are the sizes in the kernel table that have a reduction. Size 9 has none, and adding
    // it here would call a null pointer.
    for (int n : {2, 4, 6, 8, 11, 16}) {
        std::vector<W> m = Modulus(rng, n, 0);
        W n0 = r_bn_mont_n0(m[0]);
        std::vector<W> t(2 * n, 0);
        std::copy(m.begin(), m.end(), t.begin());
        // Filled with 7 so that a routine that writes nothing cannot pass as having produced 0.
        std::vector<W> out(n, 7);
        const KernelSize* k = nullptr;
        for (const auto& kk : kKernels)
            if (kk.n == n) k = &kk;
        k->reduce(out.data(), t.data(), m.data(), n, n0);
        EXPECT_EQ(std::vector<W>(n, 0), out) << n;
    }
    for (int n : {16, 32}) {
        std::vector<W> m = Modulus(rng, n, 0);
        W n0 = r_bn_mont_n0(m[0]);
        std::vector<W> t(2 * n, 0);
        std::copy(m.begin(), m.end(), t.begin());
        std::vector<W> out(n, 7);
        ri_mont_reduce_blocks8(out.data(), t.data(), m.data(), n, n0);
        EXPECT_EQ(std::vector<W>(n, 0), out) << n;
    }
}

TEST(BnKaratsuba, DepthsZeroToThreeEqualSchoolbook) {
    std::mt19937_64 rng(8);
    struct Set {
        int n;
        R_BN_KERNEL_MUL_FN mul;
        R_BN_KERNEL_SQR_FN sqr;
    } sets[] = {
        {6, ri_comba_mul6, ri_comba_sqr6}, {11, ri_comba_mul11, ri_comba_sqr11}, {16, ri_comba_mul16, ri_comba_sqr16}};
    for (const auto& s : sets) {
        for (int depth = 0; depth <= 3; depth++) {
            // Every level halves the operands, and depth 0 still splits once. With the 6-word
            // kernel at depth 3, w is 6 * 16 = 96, which goes 96, 48, 24, 12, 6.
            int w = s.n << (depth + 1);
            for (int pattern = 0; pattern < 3; pattern++) {
                std::vector<W> a = RandomWords(rng, w), b = RandomWords(rng, w);
                // All ones makes the two halves of each operand equal, so a difference of halves
                // is zero, while the products carry as far as they can.
                if (pattern == 0) {
                    std::fill(a.begin(), a.end(), ~0ull);
                    std::fill(b.begin(), b.end(), ~0ull);
                } else if (pattern == 1) {
                    std::fill(a.begin(), a.begin() + w / 2, 0);  // a0 < a1
                }
                // The product needs 2w words, and the scratch area is given 4w.
                std::vector<W> p(2 * w), scratch(4 * w);
                // The same record serves the multiplication and then the squaring. Both must
                // therefore hand it back with depth and w as they found them, which the checks
                // after each call confirm.
                R_BN_KARA_INFO info = {depth, w, s.mul, s.sqr};
                ri_words_mul_karatsuba(p.data(), a.data(), b.data(), scratch.data(), &info);
                EXPECT_EQ(Schoolbook(a, b), p) << s.n << " depth " << depth;
                EXPECT_EQ(depth, info.depth);
                EXPECT_EQ(w, info.w);
                ri_words_sqr_karatsuba(p.data(), a.data(), scratch.data(), &info);
                EXPECT_EQ(Schoolbook(a, a), p) << "sqr " << s.n << " depth " << depth;
                EXPECT_EQ(depth, info.depth);
                EXPECT_EQ(w, info.w);
            }
        }
    }
}

// Two's complement over the whole array: low zero words stay zero, the first nonzero word is
// negated and the words above it are inverted. So 0, 0, 5, 7 becomes 0, 0, 2^64-5, ~7.
TEST(BnKaratsuba, Negate) {
    W in[4] = {0, 0, 5, 7}, out[4];
    ri_words_negate(out, in, 4);
    EXPECT_EQ(0u, out[0]);
    EXPECT_EQ(0u, out[1]);
    EXPECT_EQ(0ull - 5, out[2]);
    EXPECT_EQ(~7ull, out[3]);
    ri_words_negate(in, in, 4);
    EXPECT_EQ(0, memcmp(in, out, sizeof out)) << "in place";
}

}  // namespace

namespace {

// The fewest big-endian octets of a 32-bit value, checked against OpenSSL's
// minimal form of the same number; 0 has none.
TEST(BnSmallConversions, UintToOctetsIsMinimal) {
    // The values sit on both sides of the octet boundaries. 0x80 must take one octet, since the
    // value is unsigned and needs no leading zero for a sign.
    const uint32_t cases[] = {0u, 1u, 0x7Fu, 0x80u, 255u, 256u, 0xFFFFu, 0x10000u, 0x1000000u, 0xFFFFFFFFu};
    for (uint32_t v : cases) {
        SCOPED_TRACE(v);
        unsigned char out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        const unsigned int n = ri_bn_uint_to_octets(v, out);
        BIGNUM* x = BN_new();
        ASSERT_EQ(1, BN_set_word(x, v));
        // OpenSSL reports 0 bytes for zero, so the expected vector is empty and the function must
        // return 0 for it.
        std::vector<unsigned char> want(BN_num_bytes(x));
        BN_bn2bin(x, want.data());
        BN_free(x);
        EXPECT_EQ(std::vector<unsigned char>(out, out + n), want);
        // nothing written past the octets produced
        for (unsigned int i = n; i < 4; ++i) EXPECT_EQ(out[i], 0xAA) << i;
    }
}

// Clearing wipes every word the number holds (not only the significant ones)
// and leaves 0; a constant's words are left alone.
TEST_F(BnTest, ClearWipesEveryWordAndLeavesZero) {
    const char* cases[] = {"-1234567890ABCDEF1234567890ABCDEF", "1", "0", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"};
    for (const char* hex : cases) {
        SCOPED_TRACE(hex);
        R_BN* b = FromHex(hex);
        ASSERT_EQ(0, r_bn_grow(b, 8, 1, &ctx));
        // Plants a marker in the words between the used count and the capacity. Without it, a
        // clear that stopped at top could go unnoticed.
        for (unsigned int i = static_cast<unsigned int>(b->top); i < b->dmax; ++i) b->d[i] = 0x5A5A5A5A5A5A5A5Aull;
        ri_bn_clear(b);
        EXPECT_EQ(b->top, 0);
        EXPECT_EQ(b->neg, 0);
        for (unsigned int i = 0; i < b->dmax; ++i) EXPECT_EQ(b->d[i], 0u) << i;
        EXPECT_EQ(Hex(b), "0");
    }
    R_BN_WORD words[2] = {7, 9};
    R_BN constant{};
    constant.d = words;
    constant.top = 2;
    constant.dmax = 2;
    // This flag marks the words as not the number's own. Clearing then just resets the count, and
    // 7 and 9 must still be there afterwards.
    constant.flags = R_BN_FLAG_STATIC_DATA;
    ri_bn_clear(&constant);
    EXPECT_EQ(constant.top, 0);
    EXPECT_EQ(words[0], 7u);
    EXPECT_EQ(words[1], 9u);
    ri_bn_clear(nullptr);
}

// The bit length of the number an item of big-endian octets holds: leading
// zero octets and the top octet's leading zero bits do not count.
TEST(ItemNumbers, BitLengthOfOctets) {
    struct Case {
        std::vector<unsigned char> octets;
        unsigned int bits;
    };
    // A worked row: 00 01 00 01 is the number 0x10001, whose top set bit is bit 16, so the length
    // is 17.
    const Case cases[] = {{{}, 0},
                          {{0x00}, 0},
                          {{0x00, 0x00, 0x00}, 0},
                          {{0x01}, 1},
                          {{0x00, 0x01}, 1},
                          {{0x00, 0x00, 0x80}, 8},
                          {{0xFF}, 8},
                          {{0x7F, 0xFF}, 15},
                          {{0x00, 0x01, 0x00, 0x01}, 17},
                          {{0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.octets));
        // The item's data pointer is not const, hence the cast. The cases are const objects, so
        // the function under test must not write through it.
        R_ITEM item = {static_cast<unsigned int>(c.octets.size()), const_cast<unsigned char*>(c.octets.data())};
        EXPECT_EQ(ri_item_bit_length(&item), c.bits);
    }
    // A null pointer counts as no number even when the stated length is not zero.
    R_ITEM none = {4, nullptr};
    EXPECT_EQ(ri_item_bit_length(&none), 0u);
    EXPECT_EQ(ri_item_bit_length(nullptr), 0u);
}

// A number written into an item takes its fewest octets, growing the item's
// buffer only when it is too short; a negative number is refused.
TEST_F(BnTest, ItemTakesTheMinimalOctetsOfANumber) {
    struct Case {
        const char* hex;
        std::vector<unsigned char> want;
    };
    const Case cases[] = {{"0", {}},
                          {"1", {0x01}},
                          {"FF", {0xFF}},
                          {"100", {0x01, 0x00}},
                          {"FFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF}},
                          {"10000000000000001", {0x01, 0, 0, 0, 0, 0, 0, 0, 0x01}},
                          {"2A", {0x2A}}};
    R_ITEM item = {0, nullptr};
    unsigned int room = 0;  // the buffer's size so far
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        // On entry len tells the function how much room the buffer has, and on return it holds the
        // octets written. It has to be reset before each call: after the 9-octet case, the case 2A
        // reuses those 9 octets and returns with len 1.
        item.len = room;
        const unsigned char* before = item.data;
        ASSERT_EQ(ri_item_set_bn(&item, FromHex(c.hex), &ctx, mem), R_ERROR_NONE);
        EXPECT_EQ(std::vector<unsigned char>(item.data, item.data + item.len), c.want);
        if (c.want.size() <= room) {
            EXPECT_EQ(item.data, before) << "a long enough buffer is kept";
        } else {
            room = static_cast<unsigned int>(c.want.size());
        }
    }
    // The same pointer with its full room goes into the failing calls, and it is still this test's
    // to release at the end.
    item.len = room;
    EXPECT_EQ(ri_item_set_bn(&item, FromHex("-5"), &ctx, mem), R_ERROR_BAD_VALUE);
    EXPECT_EQ(ri_item_set_bn(nullptr, FromHex("5"), &ctx, mem), R_ERROR_NULL_ARG);
    EXPECT_EQ(ri_item_set_bn(&item, nullptr, &ctx, mem), R_ERROR_NULL_ARG);
    r_mem_free(item.data, mem);
}

}  // namespace
