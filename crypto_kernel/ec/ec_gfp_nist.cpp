/*
 * Word routines fixed to the five NIST primes: the fast reductions of a
 * double-length product by P-192, P-224 and P-256 (sums of the product's
 * 32-bit words in signed 64-bit accumulators, FIPS 186-4 D.2), by P-384
 * (two folds of whole 64-bit words by 2^384 = 2^128 + 2^96 - 2^32 + 1) and
 * by P-521 (a shift and one addition), and the add, subtract, modulus and
 * shift routines that keep values within each prime's bit length, all
 * straight-line over the prime's word count with masks instead of branches
 * where P-384 and P-521 decide.
 */
#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/ec/ec_local.h"

/* The reductions' short word loops run faster as scalar code: vector
 * loads of words just stored one by one stall. */
#if defined(__GNUC__) && !defined(__clang__)
#define RI_GFP_SCALAR __attribute__((optimize("no-tree-vectorize")))
#else
#define RI_GFP_SCALAR
#endif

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

/* Fixed-size word sums for the reductions and the modulus routines. */
template <int n>
inline R_BN_WORD add3_n(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b)
{
    unsigned __int128 c = 0;
    for (int i = 0; i < n; i++) {
        c += (unsigned __int128)a[i] + b[i];
        r[i] = (R_BN_WORD)c;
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
        R_BN_WORD c = add3_n<n>(w, w, p);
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

/* The bits of the top word kept within the field (all of them when the
 * bit length is a whole number of words). */
template <int bits>
constexpr R_BN_WORD kTopKeep = bits % 64 == 0 ? ~(R_BN_WORD)0 : (((R_BN_WORD)1 << (bits % 64)) - 1);

/* a + b within the field's bit length; what went above it (0 or 1). */
template <int n, int bits>
inline int fixed_add(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b)
{
    const R_BN_WORD carry = add3_n<n>(r, a, b);
    if (bits % 64 == 0)
        return (int)carry;
    const R_BN_WORD over = r[n - 1] >> (bits % 64);
    r[n - 1] &= kTopKeep<bits>;
    return (int)over;
}

/* a - b within the field's bit length (wrapping); the borrow. */
template <int n, int bits>
inline int fixed_sub(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b)
{
    const R_BN_WORD borrow = sub_n<n>(r, a, b);
    r[n - 1] &= kTopKeep<bits>;
    return (int)borrow;
}

/* 2a within the field's bit length (r may be a: each word is read before
 * the one above it is written); the bit that left it. */
template <int n, int bits>
inline int fixed_shl1(R_BN_WORD *r, const R_BN_WORD *a)
{
    const R_BN_WORD old_top = a[n - 1];
    for (int i = n - 1; i > 0; i--)
        r[i] = (a[i] << 1) | (a[i - 1] >> 63);
    r[0] = a[0] << 1;
    r[n - 1] &= kTopKeep<bits>;
    return (int)(old_top >> ((bits - 1) % 64));
}

/* 4a within the field's bit length; the two bits that left it, read from
 * the words that hold bits - 1 and bits - 2. */
template <int n, int bits>
inline int fixed_shl2(R_BN_WORD *r, const R_BN_WORD *a)
{
    const int over = (int)(((a[(bits - 1) / 64] >> ((bits - 1) % 64)) & 1) << 1) |
                     (int)((a[(bits - 2) / 64] >> ((bits - 2) % 64)) & 1);
    for (int i = n - 1; i > 0; i--)
        r[i] = (a[i] << 2) | (a[i - 1] >> 62);
    r[0] = a[0] << 2;
    r[n - 1] &= kTopKeep<bits>;
    return over;
}

/* The prime-specific modulus and shift routines: straight-line code over
 * the prime's word count. */
#define RI_GFP_FIXED(NAME, N, BITS, P)                                                          \
    int ri_gfp_add_modulus_##NAME(R_BN_WORD *r, const R_BN_WORD *, const R_BN_WORD *, int, int) \
    {                                                                                           \
        return fixed_add<N, BITS>(r, r, P);                                                     \
    }                                                                                           \
    int ri_gfp_sub_modulus_##NAME(R_BN_WORD *r, const R_BN_WORD *, const R_BN_WORD *, int, int) \
    {                                                                                           \
        return fixed_sub<N, BITS>(r, r, P);                                                     \
    }                                                                                           \
    int ri_gfp_shl1_##NAME(R_BN_WORD *r, const R_BN_WORD *a, int, int)                          \
    {                                                                                           \
        return fixed_shl1<N, BITS>(r, a);                                                       \
    }                                                                                           \
    int ri_gfp_shl2_##NAME(R_BN_WORD *r, const R_BN_WORD *a, int, int)                          \
    {                                                                                           \
        return fixed_shl2<N, BITS>(r, a);                                                       \
    }

/* s (9 words, below 2^513) = L + H (2^128 + 2^96 - 2^32 + 1) for 6-word L
 * and H, which is L + H 2^384 modulo P-384. Column sums in a signed 128-bit
 * accumulator; the one subtracted term, H 2^32, never exceeds H 2^128. */
inline void p384_fold(R_BN_WORD *s, const R_BN_WORD *L, const R_BN_WORD *H)
{
    R_BN_WORD hs[7]; /* H 2^32 */
    hs[0] = H[0] << 32;
    for (int j = 1; j < 6; j++)
        hs[j] = (H[j] << 32) | (H[j - 1] >> 32);
    hs[6] = H[5] >> 32;
    __int128 acc = 0;
    for (int i = 0; i < 9; i++) {
        if (i < 6)
            acc += (__int128)L[i] + (__int128)H[i]; /* L + H */
        if (i >= 2 && i < 8)
            acc += (__int128)H[i - 2]; /* H 2^128 */
        if (i >= 1 && i < 8)
            acc += (__int128)hs[i - 1]; /* H 2^96 */
        if (i < 7)
            acc -= (__int128)hs[i]; /* H 2^32 */
        s[i] = (R_BN_WORD)acc;
        acc >>= 64;
    }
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
    return fixed_add<9, 521>(r, a, b);
}
int ri_gfp_sub_p521(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int, int)
{
    return fixed_sub<9, 521>(r, a, b);
}
int ri_gfp_add_p224(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int, int)
{
    return fixed_add<4, 224>(r, a, b);
}
int ri_gfp_sub_p224(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int, int)
{
    return fixed_sub<4, 224>(r, a, b);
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

/* Two folds by 2^384 = 2^128 + 2^96 - 2^32 + 1 (the second on at most 129
 * bits above 2^384, leaving a value below 2^384 + 2^258 < 2p), then one
 * masked subtraction of p. */
RI_GFP_SCALAR void ri_gfp_reduce_p384(R_BN_WORD *, R_BN_WORD *t, const R_BN_WORD *, int, int)
{
    R_BN_WORD s[9], u[9], d[7];
    p384_fold(s, t, t + 6);
    const R_BN_WORD high[6] = {s[6], s[7], s[8], 0, 0, 0};
    p384_fold(u, s, high);
    const R_BN_WORD p7[7] = {kP384[0], kP384[1], kP384[2], kP384[3], kP384[4], kP384[5], 0};
    const R_BN_WORD keep = sub_n<7>(d, u, p7) - 1; /* all ones when u >= p */
    for (int i = 0; i < 6; i++)
        t[i] = (d[i] & keep) | (u[i] & ~keep);
    for (int i = 6; i < 12; i++)
        t[i] = 0;
}

/* t = low 521 bits + the rest (2^521 = 1 mod p); a sum that reached 2^521
 * folds its top bit back in, and a sum equal to p becomes zero, both by
 * masks. */
RI_GFP_SCALAR void ri_gfp_reduce_p521(R_BN_WORD *, R_BN_WORD *t, const R_BN_WORD *, int, int)
{
    R_BN_WORD h[9];
    for (int i = 0; i < 8; i++)
        h[i] = (t[8 + i] >> 9) | (t[9 + i] << 55);
    h[8] = t[16] >> 9;
    t[8] &= 0x1FF;
    add3_n<9>(t, t, h);
    unsigned __int128 c = t[8] >> 9;
    t[8] &= 0x1FF;
    for (int i = 0; i < 9; i++) {
        c += t[i];
        t[i] = (R_BN_WORD)c;
        c >>= 64;
    }
    R_BN_WORD ones = t[8] ^ 0x1FF;
    for (int i = 0; i < 8; i++)
        ones |= ~t[i];
    const R_BN_WORD is_p = ((ones | (0 - ones)) >> 63) - 1; /* all ones when t = p */
    for (int i = 0; i < 9; i++)
        t[i] &= ~is_p;
    for (int i = 9; i < 18; i++)
        t[i] = 0;
}

}  // extern "C"
