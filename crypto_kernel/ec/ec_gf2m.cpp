/*
 * Binary-field word routines: the generic ones of the "Poly C" records (any
 * field polynomial of at most eight terms whose lower terms lie more than 64
 * below the degree) and the ones fixed to the four NIST fields. Elements are
 * bit strings, bit i the coefficient of x^i; products are carry-less.
 *
 * Every product has a portable form and a PCLMULQDQ form; the record's
 * selector installs the latter when the processor has the instruction, and
 * both give the same words.
 */
#include <immintrin.h>
#include <string.h>

#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/ec/ec_local.h"

#define RI_PCLMUL __attribute__((target("pclmul,sse2")))

namespace {

/* The 32 bits of h spread to the even bits of a word (bit i to bit 2i), by
 * shifts and masks: no table is indexed by the element's bits. */
inline R_BN_WORD spread32(uint32_t h)
{
    R_BN_WORD x = h;
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
    x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | (x << 2)) & 0x3333333333333333ull;
    x = (x | (x << 1)) & 0x5555555555555555ull;
    return x;
}

typedef unsigned __int128 u128;

/*
 * Portable 64 x 64 carry-less product: every bit of a selects, by a mask,
 * whether b shifted to that bit enters the sum, so neither the branches nor
 * the addresses follow the operands.
 */
inline u128 clmul64(R_BN_WORD a, R_BN_WORD b)
{
    u128 acc = 0;
    const u128 wide = b;
    for (int i = 0; i < 64; i++) {
        const R_BN_WORD mask = (R_BN_WORD)0 - ((a >> i) & 1);
        acc ^= (wide & (u128)mask) << i;
    }
    return acc;
}

void mul_portable(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int n)
{
    memset(r, 0, (size_t)(2 * n) * sizeof(R_BN_WORD));
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++) {
            const u128 p = clmul64(a[j], b[i]);
            r[i + j] ^= (R_BN_WORD)p;
            r[i + j + 1] ^= (R_BN_WORD)(p >> 64);
        }
    }
}

RI_PCLMUL void mul_pclmul(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int n)
{
    memset(r, 0, (size_t)(2 * n) * sizeof(R_BN_WORD));
    for (int i = 0; i < n; i++) {
        __m128i bi = _mm_cvtsi64_si128((long long)b[i]);
        for (int j = 0; j < n; j++) {
            __m128i p = _mm_clmulepi64_si128(_mm_cvtsi64_si128((long long)a[j]), bi, 0x00);
            r[i + j] ^= (R_BN_WORD)_mm_cvtsi128_si64(p);
            r[i + j + 1] ^= (R_BN_WORD)_mm_cvtsi128_si64(_mm_unpackhi_epi64(p, p));
        }
    }
}

void sqr_words(R_BN_WORD *r, const R_BN_WORD *a, int n)
{
    for (int i = n - 1; i >= 0; i--) {
        R_BN_WORD w = a[i];
        r[2 * i + 1] = spread32((uint32_t)(w >> 32));
        r[2 * i] = spread32((uint32_t)w);
    }
}

/* XOR of d shifted left by pos bits into the word array r. */
inline void xor_at(R_BN_WORD *r, R_BN_WORD d, int pos)
{
    int q = pos / 64, u = pos % 64;
    r[q] ^= d << u;
    if (u != 0)
        r[q + 1] ^= d >> (64 - u);
}

/* Term positions of f below its degree m, lowest first; returns their count, or -1. */
int poly_terms(const R_BN_WORD *f, int n, int bits, int *terms)
{
    const int m = bits - 1;
    int count = 0;
    for (int w = 0; w < n; w++) {
        R_BN_WORD v = f[w];
        while (v != 0) {
            int bit = __builtin_ctzll(v);
            v &= v - 1;
            int pos = 64 * w + bit;
            if (pos == m)
                continue;
            if (count == RI_GF2M_MAX_TERMS - 1)
                return -1;
            terms[count++] = pos;
        }
    }
    return count;
}

/* Reduction of the 2n-word t modulo x^m + sum x^terms[i]; every term lies
 * more than 64 below m, so each fold lands below the word it clears. */
void reduce_terms(R_BN_WORD *t, int n, int m, const int *terms, int count)
{
    /* the same folds whatever the words hold: a zero word folds as zero */
    for (int k = 2 * n - 1; k >= n; k--) {
        const R_BN_WORD d = t[k];
        t[k] = 0;
        for (int i = 0; i < count; i++)
            xor_at(t, d, 64 * k - m + terms[i]);
    }
    /* the bits of word n - 1 at and above m: one fold lands them more than
     * 64 below m, so nothing is left above afterwards */
    const int s = m % 64;
    const R_BN_WORD d = t[n - 1] >> s;
    t[n - 1] &= ((R_BN_WORD)1 << s) - 1;
    for (int i = 0; i < count; i++)
        xor_at(t, d, terms[i]);
}

}  // namespace

extern "C" {

int ri_gf2m_add_poly(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int n, int)
{
    for (int i = 0; i < n; i++)
        r[i] = a[i] ^ b[i];
    return 0;
}

void ri_gf2m_sqr_poly(R_BN_WORD *r, const R_BN_WORD *a, int n, int)
{
    sqr_words(r, a, n);
}

void ri_gf2m_mul_poly(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int n, int)
{
    mul_portable(r, a, b, n);
}

void ri_gf2m_mul_poly_pclmul(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int n, int)
{
    mul_pclmul(r, a, b, n);
}

void ri_gf2m_reduce_poly(R_BN_WORD *r, R_BN_WORD *t, const R_BN_WORD *f, int n, int bits)
{
    if (r != t)
        memcpy(r, t, (size_t)(2 * n) * sizeof(R_BN_WORD));
    int terms[RI_GF2M_MAX_TERMS];
    int count = poly_terms(f, n, bits, terms);
    if (count < 0)
        return; /* refused when the group is set up */
    reduce_terms(r, n, bits - 1, terms, count);
}

int ri_gf2m_poly_supported(const R_BN *f)
{
    int bits = r_bn_bit_length(f);
    if (bits < 66 || bits > 64 * RI_EC_MAX_WORDS || (f->d[0] & 1) == 0)
        return 0;
    int terms[RI_GF2M_MAX_TERMS];
    int count = poly_terms(f->d, f->top, bits, terms);
    if (count < 0)
        return 0;
    for (int i = 0; i < count; i++)
        if (terms[i] >= bits - 1 - 64)
            return 0;
    return 1;
}

/* The four NIST fields: routines fixed to their word count and polynomial. */
#define RI_GF2M_NIST(M, N, ...)                                                                   \
    int ri_gf2m_add_##M(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int, int)           \
    {                                                                                             \
        for (int i = 0; i < N; i++)                                                               \
            r[i] = a[i] ^ b[i];                                                                   \
        return 0;                                                                                 \
    }                                                                                             \
    void ri_gf2m_sqr_##M(R_BN_WORD *r, const R_BN_WORD *a, int, int)                              \
    {                                                                                             \
        sqr_words(r, a, N);                                                                       \
    }                                                                                             \
    void ri_gf2m_mul_##M(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int, int)          \
    {                                                                                             \
        mul_portable(r, a, b, N);                                                                 \
    }                                                                                             \
    void ri_gf2m_mul_##M##_pclmul(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int, int) \
    {                                                                                             \
        mul_pclmul(r, a, b, N);                                                                   \
    }                                                                                             \
    void ri_gf2m_reduce_##M(R_BN_WORD *, R_BN_WORD *t, const R_BN_WORD *, int, int)               \
    {                                                                                             \
        static const int kTerms[] = {__VA_ARGS__};                                                \
        reduce_terms(t, N, M, kTerms, (int)(sizeof(kTerms) / sizeof(kTerms[0])));                 \
    }

RI_GF2M_NIST(571, 9, 0, 2, 5, 10)
RI_GF2M_NIST(409, 7, 0, 87)
RI_GF2M_NIST(283, 5, 0, 5, 7, 12)
RI_GF2M_NIST(233, 4, 0, 74)

}  // extern "C"
