/*
 * Word routines fixed to the five NIST primes: the fast reductions of a
 * double-length product by P-192, P-224, P-256 and P-384 (sums of the
 * product's 32-bit words in signed 64-bit accumulators, FIPS 186-4 D.2) and
 * by P-521 (a shift and one addition), and the add, subtract, modulus and
 * shift routines that keep values within each prime's bit length.
 */
#include <string.h>

#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/ec/ec_local.h"

namespace {

const R_BN_WORD kP192[3] = {0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFEULL, 0xFFFFFFFFFFFFFFFFULL};
const R_BN_WORD kP224[4] = {0x0000000000000001ULL, 0xFFFFFFFF00000000ULL, 0xFFFFFFFFFFFFFFFFULL, 0x00000000FFFFFFFFULL};
const R_BN_WORD kP256[4] = {0xFFFFFFFFFFFFFFFFULL, 0x00000000FFFFFFFFULL, 0x0000000000000000ULL, 0xFFFFFFFF00000001ULL};
const R_BN_WORD kP384[6] = {0x00000000FFFFFFFFULL, 0xFFFFFFFF00000000ULL, 0xFFFFFFFFFFFFFFFEULL,
                            0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL};
const R_BN_WORD kP521[9] = {~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL, 0x1FFULL};

/* One term of a reduction formula: the 32-bit word indices of the product
 * that fall at each output word, written from the highest output word down
 * as the standard writes them (0 = nothing, every index used is >= k). */
struct Term {
    int coef;
    int idx[12];
};

inline uint32_t word32(const R_BN_WORD *t, int i)
{
    return (uint32_t)(t[i / 2] >> (32 * (i % 2)));
}

/* Fixed-size word sums for the reductions' final corrections. */
template <int n>
inline R_BN_WORD add_n(R_BN_WORD *w, const R_BN_WORD *p)
{
    unsigned __int128 c = 0;
    for (int i = 0; i < n; i++) {
        c += (unsigned __int128)w[i] + p[i];
        w[i] = (R_BN_WORD)c;
        c >>= 64;
    }
    return (R_BN_WORD)c;
}

template <int n>
inline R_BN_WORD sub_n(R_BN_WORD *r, const R_BN_WORD *w, const R_BN_WORD *p)
{
    R_BN_WORD borrow = 0;
    for (int i = 0; i < n; i++) {
        const unsigned __int128 d = (unsigned __int128)w[i] - p[i] - borrow;
        r[i] = (R_BN_WORD)d;
        borrow = (R_BN_WORD)(d >> 64) & 1;
    }
    return borrow;
}

/*
 * Reduces the 2k-word (32-bit) product t by the k-word prime p (n 64-bit
 * words) with the formula's terms; the canonical residue goes to t's low n
 * words and the rest of t is cleared.
 */
template <int n, int k, int nterms>
inline void nist_reduce32(R_BN_WORD *t, const R_BN_WORD *p, const Term (&terms)[nterms])
{
    uint32_t r[12];
    int64_t acc = 0;
    /* fixed sizes: the loops unroll and the term table folds into the code */
#pragma GCC unroll 12
    for (int i = 0; i < k; i++) {
        acc += word32(t, i);
#pragma GCC unroll 9
        for (int j = 0; j < nterms; j++) {
            int idx = terms[j].idx[k - 1 - i];
            if (idx != 0)
                acc += (int64_t)terms[j].coef * word32(t, idx);
        }
        r[i] = (uint32_t)acc;
        acc >>= 32; /* arithmetic: the signed carry */
    }
    R_BN_WORD w[6];
    for (int i = 0; i < n; i++)
        w[i] = (R_BN_WORD)r[2 * i] | (2 * i + 1 < k ? (R_BN_WORD)r[2 * i + 1] << 32 : 0);
    /* value = w + v * 2^(32k) with v = acc; bring v to zero by whole multiples of p */
    int64_t v = acc;
    const int tbits = 32 * k;
    while (v < 0) {
        R_BN_WORD c = add_n<n>(w, p);
        if (tbits % 64 != 0) {
            c = w[n - 1] >> 32;
            w[n - 1] &= 0xFFFFFFFFULL;
        }
        v += (int64_t)c;
    }
    while (v > 0) {
        R_BN_WORD b = sub_n<n>(w, w, p);
        if (tbits % 64 != 0) {
            b = (w[n - 1] >> 32) != 0;
            w[n - 1] &= 0xFFFFFFFFULL;
        }
        v -= (int64_t)b;
    }
    /* w < 2^(32k) < 2p: one subtraction, kept when it does not borrow */
    R_BN_WORD d[6];
    const R_BN_WORD keep = sub_n<n>(d, w, p) - 1; /* all ones when w >= p */
    for (int i = 0; i < n; i++)
        t[i] = (d[i] & keep) | (w[i] & ~keep);
    for (int i = n; i < 2 * n; i++)
        t[i] = 0;
}

/* FIPS 186-4 D.2.1: T + S1 + S2 + S3. */
constexpr Term kTerms192[] = {
    {1, {0, 0, 7, 6, 7, 6}},
    {1, {9, 8, 9, 8, 0, 0}},
    {1, {11, 10, 11, 10, 11, 10}},
};
/* D.2.2: T + S1 + S2 - D1 - D2. */
constexpr Term kTerms224[] = {
    {1, {10, 9, 8, 7, 0, 0, 0}},
    {1, {0, 13, 12, 11, 0, 0, 0}},
    {-1, {13, 12, 11, 10, 9, 8, 7}},
    {-1, {0, 0, 0, 0, 13, 12, 11}},
};
/* D.2.3: T + 2S1 + 2S2 + S3 + S4 - D1 - D2 - D3 - D4. */
constexpr Term kTerms256[] = {
    {2, {15, 14, 13, 12, 11, 0, 0, 0}},  {2, {0, 15, 14, 13, 12, 0, 0, 0}},   {1, {15, 14, 0, 0, 0, 10, 9, 8}},
    {1, {8, 13, 15, 14, 13, 11, 10, 9}}, {-1, {10, 8, 0, 0, 0, 13, 12, 11}},  {-1, {11, 9, 0, 0, 15, 14, 13, 12}},
    {-1, {12, 0, 10, 9, 8, 15, 14, 13}}, {-1, {13, 0, 11, 10, 9, 0, 15, 14}},
};
/* D.2.4: T + 2S1 + S2 + S3 + S4 + S5 + S6 - D1 - D2 - D3. */
constexpr Term kTerms384[] = {
    {2, {0, 0, 0, 0, 0, 23, 22, 21, 0, 0, 0, 0}},           {1, {23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12}},
    {1, {20, 19, 18, 17, 16, 15, 14, 13, 12, 23, 22, 21}},  {1, {19, 18, 17, 16, 15, 14, 13, 12, 20, 0, 23, 0}},
    {1, {0, 0, 0, 0, 23, 22, 21, 20, 0, 0, 0, 0}},          {1, {0, 0, 0, 0, 0, 0, 23, 22, 21, 0, 0, 20}},
    {-1, {22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 23}}, {-1, {0, 0, 0, 0, 0, 0, 0, 23, 22, 21, 20, 0}},
    {-1, {0, 0, 0, 0, 0, 0, 0, 23, 23, 0, 0, 0}},
};

/* The prime-specific add, subtract, modulus and shift routines are the
 * generic ones bound to the prime's constant size, which the compiler unrolls. */
#define RI_GFP_FIXED(NAME, N, BITS, P)                                                          \
    int ri_gfp_add_modulus_##NAME(R_BN_WORD *r, const R_BN_WORD *, const R_BN_WORD *, int, int) \
    {                                                                                           \
        return ri_gfp_add_small(r, r, P, N, BITS);                                              \
    }                                                                                           \
    int ri_gfp_sub_modulus_##NAME(R_BN_WORD *r, const R_BN_WORD *, const R_BN_WORD *, int, int) \
    {                                                                                           \
        return ri_gfp_sub_small(r, r, P, N, BITS);                                              \
    }                                                                                           \
    int ri_gfp_shl1_##NAME(R_BN_WORD *r, const R_BN_WORD *a, int, int)                          \
    {                                                                                           \
        return ri_gfp_shl1_small(r, a, N, BITS);                                                \
    }                                                                                           \
    int ri_gfp_shl2_##NAME(R_BN_WORD *r, const R_BN_WORD *a, int, int)                          \
    {                                                                                           \
        return ri_gfp_shl2_small(r, a, N, BITS);                                                \
    }

}  // namespace

extern "C" {

RI_GFP_FIXED(p521, 9, 521, kP521)
RI_GFP_FIXED(p384, 6, 384, kP384)
RI_GFP_FIXED(p256, 4, 256, kP256)
RI_GFP_FIXED(p224, 4, 224, kP224)
RI_GFP_FIXED(p192, 3, 192, kP192)

int ri_gfp_add_p521(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int, int)
{
    return ri_gfp_add_small(r, a, b, 9, 521);
}
int ri_gfp_sub_p521(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int, int)
{
    return ri_gfp_sub_small(r, a, b, 9, 521);
}
int ri_gfp_add_p224(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int, int)
{
    return ri_gfp_add_small(r, a, b, 4, 224);
}
int ri_gfp_sub_p224(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int, int)
{
    return ri_gfp_sub_small(r, a, b, 4, 224);
}
int ri_ec_words_add(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int n, int)
{
    return (int)ri_words_add_fwd(r, a, b, n);
}
int ri_ec_words_sub(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int n, int)
{
    return (int)ri_words_sub_fwd(r, a, b, n);
}
void ri_ec_comba_mul9(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int, int)
{
    ri_comba_mul9(r, a, b, 0);
}
void ri_ec_comba_sqr9(R_BN_WORD *r, const R_BN_WORD *a, int, int)
{
    ri_comba_sqr9(r, a, 0);
}
void ri_ec_comba_mul6(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int, int)
{
    ri_comba_mul6(r, a, b, 0);
}
void ri_ec_comba_sqr6(R_BN_WORD *r, const R_BN_WORD *a, int, int)
{
    ri_comba_sqr6(r, a, 0);
}
void ri_ec_comba_mul4(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int, int)
{
    ri_comba_mul4(r, a, b, 0);
}
void ri_ec_comba_sqr4(R_BN_WORD *r, const R_BN_WORD *a, int, int)
{
    ri_comba_sqr4(r, a, 0);
}

void ri_gfp_reduce_p192(R_BN_WORD *, R_BN_WORD *t, const R_BN_WORD *, int, int)
{
    nist_reduce32<3, 6>(t, kP192, kTerms192);
}

void ri_gfp_reduce_p224(R_BN_WORD *, R_BN_WORD *t, const R_BN_WORD *, int, int)
{
    nist_reduce32<4, 7>(t, kP224, kTerms224);
}

void ri_gfp_reduce_p256(R_BN_WORD *, R_BN_WORD *t, const R_BN_WORD *, int, int)
{
    nist_reduce32<4, 8>(t, kP256, kTerms256);
}

void ri_gfp_reduce_p384(R_BN_WORD *, R_BN_WORD *t, const R_BN_WORD *, int, int)
{
    nist_reduce32<6, 12>(t, kP384, kTerms384);
}

void ri_gfp_reduce_p521(R_BN_WORD *, R_BN_WORD *t, const R_BN_WORD *, int, int)
{
    R_BN_WORD h[9];
    for (int i = 0; i < 8; i++)
        h[i] = (t[8 + i] >> 9) | (t[9 + i] << 55);
    h[8] = t[16] >> 9;
    t[8] &= 0x1FF;
    RI_ADD(t, t, h, 9);
    if (t[8] > 0x1FF) {
        t[8] &= 0x1FF;
        for (int i = 0; i < 9; i++) {
            t[i] += 1;
            if (t[i] != 0)
                break;
        }
    } else if (t[8] == 0x1FF) {
        int all = 1;
        for (int i = 0; i < 8; i++)
            all &= t[i] == ~0ULL;
        if (all)
            memset(t, 0, 9 * sizeof(R_BN_WORD));
    }
    for (int i = 9; i < 18; i++)
        t[i] = 0;
}

}  // extern "C"
