/*
 * Fixed-size word kernels: Comba products and squares of 2, 4, 6, 8, 9, 11
 * and 16 words in a MUL form (portable 128-bit products) and a MULX form
 * (BMI2/ADX through intrinsics), chosen by per-size dispatchers from the
 * processor features of the moment; fixed-size Montgomery reductions; the reduction for multiples
 * of eight words; and the Karatsuba routines built on the kernels.
 *
 * The kernels are templates over the size whose loops have constant bounds
 * and are fully unrolled by the compiler into straight-line code.
 */
#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_cpu.h"

#include <atomic>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#define RI_HAVE_MULX 1
#else
#define RI_HAVE_MULX 0
#endif

typedef unsigned __int128 ri_dword;

namespace {

/* three-word accumulator (c0, c1, c2) += x (a 128-bit product) */
#define ACC_ADD(c0, c1, c2, x)                                                      \
    do {                                                                            \
        ri_dword p_ = (x);                                                          \
        R_BN_WORD lo_ = (R_BN_WORD)p_, hi_ = (R_BN_WORD)(p_ >> 64);                 \
        (c0) += lo_;                                                                \
        hi_ += (c0) < lo_; /* hi_ <= 2^64 - 2 for a product, so this cannot wrap */ \
        (c1) += hi_;                                                                \
        (c2) += (c1) < hi_;                                                         \
    } while (0)

// Product scanning: column k sums the products a[i] * b[k - i], its low word becomes out[k], and
// the rest moves down as the start of column k + 1. out must not overlap a or b, since out[k] is
// stored while later columns still read both inputs.
template <int N>
inline __attribute__((always_inline)) void comba_mul_mul(R_BN_WORD *out, const R_BN_WORD *a, const R_BN_WORD *b)
{
    R_BN_WORD c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 64
    for (int k = 0; k < 2 * N - 1; k++) {
        // These bounds keep i and k - i inside 0..N - 1. With N = 4, column 5 runs i from 2 to 3
        // and adds a[2]*b[3] and a[3]*b[2].
        const int lo = k - N + 1 > 0 ? k - N + 1 : 0;
        const int hi = k < N - 1 ? k : N - 1;
#pragma GCC unroll 32
        for (int i = lo; i <= hi; i++)
            ACC_ADD(c0, c1, c2, (ri_dword)a[i] * b[k - i]);
        out[k] = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
    out[2 * N - 1] = c0;
}

/* Square: cross products by columns, then doubling with the diagonal. */
template <int N>
inline __attribute__((always_inline)) void comba_sqr_mul(R_BN_WORD *out, const R_BN_WORD *a)
{
    R_BN_WORD c0 = 0, c1 = 0, c2 = 0;
    out[0] = 0;
#pragma GCC unroll 64
    for (int k = 1; k < 2 * N - 2; k++) {
        const int lo = k - N + 1 > 0 ? k - N + 1 : 0;
#pragma GCC unroll 32
        // 2 * i < k takes a pair i < k - i once and leaves out the square term. With N = 4, column
        // 4 adds a[1]*a[3], and a[2]^2 comes in later with the diagonal.
        for (int i = lo; 2 * i < k; i++)
            ACC_ADD(c0, c1, c2, (ri_dword)a[i] * a[k - i]);
        out[k] = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
    // Column 2N - 2 has no cross product, so it takes the carry word of the column before. The
    // cross sum stays below 2^(64(2N - 1)), so the top word is zero until the doubling.
    out[2 * N - 2] = c0;
    out[2 * N - 1] = 0;
    ri_words_double_add_squares(out, a, N);
}

#if RI_HAVE_MULX
/* Product scanning with MULX: the product's two halves come from MULX
 * (which leaves the flags alone) and are added into the three-word column
 * accumulator. */
#define ACC_ADD_MULX(c0, c1, c2, x, y)                           \
    do {                                                         \
        unsigned long long hi_, lo_ = _mulx_u64((x), (y), &hi_); \
        (c0) += lo_;                                             \
        hi_ += (c0) < lo_;                                       \
        (c1) += hi_;                                             \
        (c2) += (c1) < hi_;                                      \
    } while (0)

// Same column walk and overlap rule as comba_mul_mul. The processor must have BMI2 and ADX,
// because the target attribute lets the compiler emit those instructions throughout the body.
template <int N>
inline __attribute__((always_inline, target("bmi2,adx"))) void comba_mul_mulx(R_BN_WORD *out, const R_BN_WORD *a,
                                                                              const R_BN_WORD *b)
{
    R_BN_WORD c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 64
    for (int k = 0; k < 2 * N - 1; k++) {
        const int lo = k - N + 1 > 0 ? k - N + 1 : 0;
        const int hi = k < N - 1 ? k : N - 1;
#pragma GCC unroll 32
        for (int i = lo; i <= hi; i++)
            ACC_ADD_MULX(c0, c1, c2, a[i], b[k - i]);
        out[k] = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
    out[2 * N - 1] = c0;
}

// Inlined into a bmi2 target, the portable square can have its 128-bit products compiled to MULX,
// with no second source to keep in step.
template <int N>
inline __attribute__((always_inline, target("bmi2,adx"))) void comba_sqr_mulx(R_BN_WORD *out, const R_BN_WORD *a)
{
    comba_sqr_mul<N>(out, a);
}
#endif

/* Montgomery reduction by columns; the quotient words live in out[]. */
template <int N>
inline __attribute__((always_inline)) void comba_mont_reduce(R_BN_WORD *out, R_BN_WORD *t, const R_BN_WORD *n,
                                                             R_BN_WORD n0)
{
    // Computes (t + m*n) / 2^(64N), with m chosen to clear the low N words. Needs n odd, n0 =
    // -1/n[0] mod 2^64 and t below n * 2^(64N); the quotient is then below 2n and one subtraction
    // is enough. The low N words of t are overwritten as scratch at the end.
    R_BN_WORD c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 32
    for (int k = 0; k < N; k++) {
        ACC_ADD(c0, c1, c2, (ri_dword)t[k]);
#pragma GCC unroll 32
        for (int j = 0; j < k; j++)
            ACC_ADD(c0, c1, c2, (ri_dword)out[j] * n[k - j]);
        // m makes c0 + m * n[0] a multiple of 2^64, so the low word turns to zero and the shift
        // drops it. In 4-bit words with n[0] = 7 and n0 = 9, c0 = 5 gives m = 45 mod 16 = 13, and
        // 5 + 13 * 7 = 96 = 6 * 16.
        R_BN_WORD m = c0 * n0;
        out[k] = m;
        ACC_ADD(c0, c1, c2, (ri_dword)m * n[0]);
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
#pragma GCC unroll 32
    for (int k = N; k < 2 * N; k++) {
        ACC_ADD(c0, c1, c2, (ri_dword)t[k]);
#pragma GCC unroll 32
        // The quotient words are read from j = k - N + 1 on, so out[k - N] is no longer needed and
        // can take a result word.
        for (int j = k - N + 1; j < N; j++)
            ACC_ADD(c0, c1, c2, (ri_dword)out[j] * n[k - j]);
        out[k - N] = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
    R_BN_WORD c = c0;
    R_BN_WORD borrow = 0;
#pragma GCC unroll 32
    // out - n goes to t whatever the outcome, so that the choice can be made by mask and not by a
    // branch. d < borrow holds just when x equals y and a borrow came in.
    for (int i = 0; i < N; i++) {
        R_BN_WORD x = out[i], y = n[i];
        R_BN_WORD d = x - y;
        R_BN_WORD b1 = x < y;
        R_BN_WORD e = d - borrow;
        borrow = b1 | (d < borrow);
        t[i] = e;
    }
    /* keep out only when there was no carry and the subtraction borrowed */
    R_BN_WORD flag = 2 * c + borrow - 1;
    // Spreads flag != 0 over a whole word. c = 0 with borrow = 1 gives flag 0 and a zero mask,
    // keeping out; c = 0 with borrow = 0 gives 2^64 - 1, and c = 1 with borrow = 1 gives 2, and
    // both take t.
    R_BN_WORD mask = (R_BN_WORD)0 - ((flag | ((R_BN_WORD)0 - flag)) >> 63);
#pragma GCC unroll 32
    for (int i = 0; i < N; i++)
        out[i] = (t[i] & mask) | (out[i] & ~mask);
}

}  // namespace

extern "C" {

#if RI_HAVE_MULX
// half gives the kernels the signature through which the Karatsuba routines pass a size; N fixes
// the size here, so the argument is ignored.
#define RI_MULX_VARIANTS(N)                                                                                       \
    __attribute__((target("bmi2,adx"))) void ri_comba_mul##N##_mulx(R_BN_WORD *out, const R_BN_WORD *a,           \
                                                                    const R_BN_WORD *b, int half)                 \
    {                                                                                                             \
        (void)half;                                                                                               \
        comba_mul_mulx<N>(out, a, b);                                                                             \
    }                                                                                                             \
    __attribute__((target("bmi2,adx"))) void ri_comba_sqr##N##_mulx(R_BN_WORD *out, const R_BN_WORD *a, int half) \
    {                                                                                                             \
        (void)half;                                                                                               \
        comba_sqr_mulx<N>(out, a);                                                                                \
    }
#else
#define RI_MULX_VARIANTS(N)                                                                       \
    void ri_comba_mul##N##_mulx(R_BN_WORD *out, const R_BN_WORD *a, const R_BN_WORD *b, int half) \
    {                                                                                             \
        (void)half;                                                                               \
        comba_mul_mul<N>(out, a, b);                                                              \
    }                                                                                             \
    void ri_comba_sqr##N##_mulx(R_BN_WORD *out, const R_BN_WORD *a, int half)                     \
    {                                                                                             \
        (void)half;                                                                               \
        comba_sqr_mul<N>(out, a);                                                                 \
    }
#endif

namespace {

/* The MULX choice with the feature generation it was made under, packed
 * into one word (generation << 1 | choice): a processor-feature mask set
 * after the first product reaches the next one. */
std::atomic<uint64_t> g_comba_choice{0};

// Looks at the processor features again when their generation has moved. Choice and generation
// share one atomic word, so a thread cannot pair a choice with the wrong generation, and relaxed
// ordering is enough because no other data hangs on the load. Generation 3 with MULX is stored as
// 7: 7 >> 1 gives back 3, and 7 & 1 the choice.
inline int comba_use_mulx()
{
    const uint64_t generation = r_cpu_features_generation();
    uint64_t seen = g_comba_choice.load(std::memory_order_relaxed);
    if ((seen >> 1) != generation) {
        seen = generation << 1 | (uint64_t)(ri_cpu_has_mulx_adx() != 0);
        g_comba_choice.store(seen, std::memory_order_relaxed);
    }
    return (int)(seen & 1);
}

}  // namespace

// Defines both forced forms for size N and the dispatchers under the plain names. These ask
// comba_use_mulx on each call, so a stored pointer to a dispatcher still follows a later feature
// mask.
#define RI_KERNELS(N)                                                                            \
    RI_MULX_VARIANTS(N)                                                                          \
    void ri_comba_mul##N##_mul(R_BN_WORD *out, const R_BN_WORD *a, const R_BN_WORD *b, int half) \
    {                                                                                            \
        (void)half;                                                                              \
        comba_mul_mul<N>(out, a, b);                                                             \
    }                                                                                            \
    void ri_comba_sqr##N##_mul(R_BN_WORD *out, const R_BN_WORD *a, int half)                     \
    {                                                                                            \
        (void)half;                                                                              \
        comba_sqr_mul<N>(out, a);                                                                \
    }                                                                                            \
    void ri_comba_mul##N(R_BN_WORD *out, const R_BN_WORD *a, const R_BN_WORD *b, int half)       \
    {                                                                                            \
        (comba_use_mulx() ? ri_comba_mul##N##_mulx : ri_comba_mul##N##_mul)(out, a, b, half);    \
    }                                                                                            \
    void ri_comba_sqr##N(R_BN_WORD *out, const R_BN_WORD *a, int half)                           \
    {                                                                                            \
        (comba_use_mulx() ? ri_comba_sqr##N##_mulx : ri_comba_sqr##N##_mul)(out, a, half);       \
    }

int ri_comba_using_mulx(void)
{
    return comba_use_mulx();
}

RI_KERNELS(2)
RI_KERNELS(4)
RI_KERNELS(6)
RI_KERNELS(8)
RI_KERNELS(9)
RI_KERNELS(11)
RI_KERNELS(16)

#define RI_REDUCE(N)                                                                                        \
    void ri_comba_mont_reduce##N(R_BN_WORD *out, R_BN_WORD *t, const R_BN_WORD *n, int count, R_BN_WORD n0) \
    {                                                                                                       \
        (void)count;                                                                                        \
        comba_mont_reduce<N>(out, t, n, n0);                                                                \
    }
RI_REDUCE(2)
RI_REDUCE(4)
RI_REDUCE(6)
RI_REDUCE(8)
RI_REDUCE(11)
RI_REDUCE(16)

void ri_mont_reduce_blocks8(R_BN_WORD *out, R_BN_WORD *t, const R_BN_WORD *n, int count, R_BN_WORD n0)
{
    /* Columns of t + m*n, eight products per inner step; the quotient words
     * live in out[] until the upper columns overwrite them. t is read only. */
    R_BN_WORD c0 = 0, c1 = 0, c2 = 0;
    // The column method of comba_mont_reduce for a size known at run time. At k = 19 the groups of
    // eight take j = 0..15 and the tail loop 16..18. count has to be a multiple of eight, because
    // the subtraction at the end steps through whole blocks.
    for (int k = 0; k < count; k++) {
        ACC_ADD(c0, c1, c2, (ri_dword)t[k]);
        int j = 0;
        for (; j + 8 <= k; j += 8) {
#pragma GCC unroll 8
            for (int u = 0; u < 8; u++)
                ACC_ADD(c0, c1, c2, (ri_dword)out[j + u] * n[k - j - u]);
        }
        for (; j < k; j++)
            ACC_ADD(c0, c1, c2, (ri_dword)out[j] * n[k - j]);
        R_BN_WORD m = c0 * n0;
        out[k] = m;
        ACC_ADD(c0, c1, c2, (ri_dword)m * n[0]);
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
    for (int k = count; k < 2 * count; k++) {
        ACC_ADD(c0, c1, c2, (ri_dword)t[k]);
        int j = k - count + 1;
        for (; j + 8 <= count; j += 8) {
#pragma GCC unroll 8
            for (int u = 0; u < 8; u++)
                ACC_ADD(c0, c1, c2, (ri_dword)out[j + u] * n[k - j - u]);
        }
        for (; j < count; j++)
            ACC_ADD(c0, c1, c2, (ri_dword)out[j] * n[k - j]);
        out[k - count] = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
    /* Final subtraction without a branch on the data: the borrow of out - n
     * decides, then n (masked) is subtracted block by block. */
    R_BN_WORD c = c0;
    R_BN_WORD borrow = 0;
    // Dry run of out - n that keeps nothing but the borrow, since t is not used as scratch here.
    for (int i = 0; i < count; i++) {
        R_BN_WORD x = out[i], y = n[i];
        R_BN_WORD e = x - y;
        borrow = (x < y) | (e < borrow);
    }
    R_BN_WORD flag = 2 * c + borrow - 1;
    R_BN_WORD mask = (R_BN_WORD)0 - ((flag | ((R_BN_WORD)0 - flag)) >> 63);
    borrow = 0;
    for (int i = 0; i < count; i += 8) {
#pragma GCC unroll 8
        for (int u = 0; u < 8; u++) {
            R_BN_WORD x = out[i + u], y = n[i + u] & mask;
            R_BN_WORD e = x - y;
            R_BN_WORD b1 = x < y;
            out[i + u] = e - borrow;
            borrow = b1 | (e < borrow);
        }
    }
}

// Two's complement of count words: low zero words stay zero, the first non-zero word is negated,
// and those above are inverted because the carry of the +1 has stopped. {0, 5, 0} becomes {0, 2^64
// - 5, 2^64 - 1}; an all-zero input stays zero. out may be the same array as in.
void ri_words_negate(R_BN_WORD *out, const R_BN_WORD *in, int count)
{
    int i = 0;
    for (; i < count && in[i] == 0; i++)
        out[i] = 0;
    if (i < count) {
        out[i] = (R_BN_WORD)0 - in[i];
        i++;
    }
    for (; i < count; i++)
        out[i] = ~in[i];
}

// Builds the 2w-word product from three half-size ones. This level owns the first 2w words of
// scratch and deeper levels start behind them, so the total stays below 4w. p must not overlap a
// or b, which are read again after p is filled. The leaf kernel must be the one for w >> (depth +
// 1) words: w = 32 with depth 1 ends in 8-word products.
void ri_words_mul_karatsuba(R_BN_WORD *p, const R_BN_WORD *a, const R_BN_WORD *b, R_BN_WORD *scratch,
                            R_BN_KARA_INFO *info)
{
    int w = info->w, d = info->depth, h = w / 2;
    const R_BN_WORD *a0 = a, *a1 = a + h, *b0 = b, *b1 = b + h;
    if (d > 0) {
        // info describes the level being entered: it is set to the half size for the three
        // recursive calls and put back after the last, so a caller finds it unchanged.
        info->w = h;
        info->depth = d - 1;
        ri_words_mul_karatsuba(p, a0, b0, scratch + 2 * w, info);
        ri_words_mul_karatsuba(p + w, a1, b1, scratch + 2 * w, info);
    } else {
        info->mul(p, a0, b0, h);
        info->mul(p + w, a1, b1, h);
    }
    R_BN_WORD *x = scratch + w, *y = scratch + w + h;
    int flip = 0;
    // A borrow means a0 < a1, and the wrapped difference is turned into its magnitude. flip ends
    // as 1 when exactly one of the two differences was negative.
    if (RI_SUB(x, a0, a1, h)) {
        ri_words_negate(x, x, h);
        flip ^= 1;
    }
    if (RI_SUB(y, b1, b0, h)) {
        ri_words_negate(y, y, h);
        flip ^= 1;
    }
    /* x*y = (a0 - a1)(b1 - b0) in magnitude */
    if (d > 0) {
        ri_words_mul_karatsuba(scratch, x, y, scratch + 2 * w, info);
        info->w = w;
        info->depth = d;
    } else {
        info->mul(scratch, x, y, h);
    }
    /* middle = a0b0 + a1b1 +/- |x*y| (sign of (a0-a1)(b1-b0)) */
    R_BN_WORD *u = scratch + w;
    // u reuses the space of x and y, which is free once their product is in scratch.
    R_BN_WORD c = RI_ADD(u, p, p + w, w);
    // With a0 = 2, a1 = 5, b0 = 3, b1 = 7, |x*y| is 3 * 4 = 12 and flip is 1, so the middle is 6 +
    // 35 - 12 = 29 = 2*7 + 5*3. c ends as 0 or 1, as the middle is below 2 * 2^(64w).
    if (flip) {
        c -= RI_SUB(scratch, u, scratch, w);
    } else {
        c += RI_ADD(scratch, u, scratch, w);
    }
    scratch[w] = c;
    // Adds the middle and its top word c at word h, which covers p[h] to p[h + w]; a carry goes on
    // from p[h + w + 1]. The full product fits 2w words, so no carry is left over.
    R_BN_WORD carry = RI_ADD(p + h, p + h, scratch, w + 1);
    for (int i = h + w + 1; carry && i < 2 * w; i++) {
        p[i] += 1;
        carry = p[i] == 0;
    }
}

// Same recursion and scratch layout as the product. The third square is (a0 - a1)^2, whose sign
// does not matter, so it is subtracted without a flip: a0 = 2, a1 = 5 gives 4 + 25 - 9 = 20 = 2 *
// 2 * 5.
void ri_words_sqr_karatsuba(R_BN_WORD *p, const R_BN_WORD *a, R_BN_WORD *scratch, R_BN_KARA_INFO *info)
{
    int w = info->w, d = info->depth, h = w / 2;
    const R_BN_WORD *a0 = a, *a1 = a + h;
    if (d > 0) {
        info->w = h;
        info->depth = d - 1;
        ri_words_sqr_karatsuba(p, a0, scratch + 2 * w, info);
        ri_words_sqr_karatsuba(p + w, a1, scratch + 2 * w, info);
    } else {
        info->sqr(p, a0, h);
        info->sqr(p + w, a1, h);
    }
    R_BN_WORD *x = scratch + w;
    if (RI_SUB(x, a0, a1, h))
        ri_words_negate(x, x, h);
    if (d > 0) {
        ri_words_sqr_karatsuba(scratch, x, scratch + 2 * w, info);
        info->w = w;
        info->depth = d;
    } else {
        info->sqr(scratch, x, h);
    }
    R_BN_WORD *u = scratch + w;
    R_BN_WORD c = RI_ADD(u, p, p + w, w);
    c -= RI_SUB(scratch, u, scratch, w);
    scratch[w] = c;
    R_BN_WORD carry = RI_ADD(p + h, p + h, scratch, w + 1);
    for (int i = h + w + 1; carry && i < 2 * w; i++) {
        p[i] += 1;
        carry = p[i] == 0;
    }
}

}  // extern "C"
