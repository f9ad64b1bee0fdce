/*
 * Word routines of the generic prime-field record "Small": any prime field of
 * at most 9 words, values as plain residues in [0, p). The reduction folds
 * by the short complement c = 2^bits - p when the top word of p is all ones
 * and falls back to a schoolbook long division for every other prime.
 */
#include <string.h>

#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/ec/ec_local.h"

namespace {

inline R_BN_WORD top_mask(int k)
{
    return k == 0 ? ~(R_BN_WORD)0 : (((R_BN_WORD)1 << k) - 1);
}

/* t (len words) += s (slen words), the carry running upward through t. */
void add_into(R_BN_WORD *t, int len, const R_BN_WORD *s, int slen)
{
    R_BN_WORD c = RI_ADD(t, t, s, slen);
    for (int i = slen; c != 0 && i < len; i++) {
        t[i] += 1;
        c = t[i] == 0;
    }
}

/* Folding reduction for p = 2^bits - c with the top word of p all ones. */
void reduce_fold(R_BN_WORD *t, const R_BN_WORD *p, int n, int bits)
{
    const int k = bits % 64;
    R_BN_WORD c[RI_EC_MAX_WORDS] = {};
    /* 2^bits - p: ones' complement of the low words plus one (p is odd). */
    int L = n - 1;
    if (L == 0) {
        /* One-word prime: c = 2^bits - p fits one word. */
        c[0] = (k == 0 ? (R_BN_WORD)0 : ((R_BN_WORD)1 << k)) - p[0];
        L = 1;
    } else {
        for (int i = 0; i < n - 1; i++)
            c[i] = ~p[i];
        c[0] += 1; /* p odd: ~p_0 is even, no carry */
        while (L > 1 && c[L - 1] == 0)
            L--;
    }
    const int total = 2 * n + 1;
    R_BN_WORD h[2 * RI_EC_MAX_WORDS + 1];
    R_BN_WORD s[3 * RI_EC_MAX_WORDS + 2];
    /* Repeatedly replace the part above `bits` (h) by h * c until nothing is left above. */
    for (;;) {
        /* h = t >> bits over the words that can hold something */
        int hi = total;
        while (hi > 0 && t[hi - 1] == 0)
            hi--;
        int wstart = bits / 64;
        if (hi <= wstart)
            break;
        if (hi == wstart + 1 && (t[wstart] >> k) == 0 && k != 0)
            break;
        int hlen = hi - wstart;
        for (int i = 0; i < hlen; i++) {
            R_BN_WORD lo = t[wstart + i];
            R_BN_WORD up = (wstart + i + 1 < hi) ? t[wstart + i + 1] : 0;
            h[i] = k == 0 ? lo : ((lo >> k) | (up << (64 - k)));
        }
        while (hlen > 0 && h[hlen - 1] == 0)
            hlen--;
        if (hlen == 0)
            break;
        if (k != 0)
            t[wstart] &= top_mask(k);
        for (int i = (k == 0 ? wstart : wstart + 1); i < total; i++)
            t[i] = 0;
        ri_words_mul_school(s, h, hlen, c, L);
        add_into(t, total, s, hlen + L);
    }
    /* Final subtraction: t < 2^bits < 2p. */
    if (ri_words_cmp(t, p, n) >= 0)
        RI_SUB(t, t, p, n);
}

/* Schoolbook long division remainder of the 2n-word t by the n-word p. */
void reduce_divide(R_BN_WORD *t, const R_BN_WORD *p, int n, int bits)
{
    const int k = bits % 64;
    const int s0 = k == 0 ? 0 : 64 - k;
    R_BN_WORD v[RI_EC_MAX_WORDS];
    R_BN_WORD u[2 * RI_EC_MAX_WORDS + 1];
    for (int i = 0; i < n; i++)
        v[i] = s0 ? ((p[i] << s0) | (i > 0 ? p[i - 1] >> (64 - s0) : 0)) : p[i];
    u[2 * n] = s0 ? t[2 * n - 1] >> (64 - s0) : 0;
    for (int i = 2 * n - 1; i >= 0; i--)
        u[i] = s0 ? ((t[i] << s0) | (i > 0 ? t[i - 1] >> (64 - s0) : 0)) : t[i];
    const R_BN_WORD d = v[n - 1];
    R_BN_WORD prod[RI_EC_MAX_WORDS + 1];
    for (int j = n; j >= 0; j--) {
        /* estimate the quotient digit of u[j .. j+n] / v */
        R_BN_WORD qhat;
        R_BN_WORD top = u[j + n];
        if (top >= d) {
            qhat = ~(R_BN_WORD)0;
        } else {
            qhat = ri_word_div(top, u[j + n - 1], d);
        }
        prod[n] = RI_MUL(prod, v, n, qhat);
        /* while prod > u[j .. j+n], take one v off (at most twice for a normalised v) */
        while (ri_words_cmp(prod, u + j, n + 1) > 0) {
            R_BN_WORD b = RI_SUB(prod, prod, v, n);
            prod[n] -= b;
        }
        RI_SUB(u + j, u + j, prod, n + 1);
        /* an estimate that was too small leaves u[j..j+n] >= v: take v off */
        while (u[j + n] != 0 || ri_words_cmp(u + j, v, n) >= 0) {
            R_BN_WORD b = RI_SUB(u + j, u + j, v, n);
            u[j + n] -= b;
        }
    }
    for (int i = 0; i < n; i++)
        t[i] = s0 ? ((u[i] >> s0) | (u[i + 1] << (64 - s0))) : u[i];
    for (int i = n; i < 2 * n; i++)
        t[i] = 0;
}

}  // namespace

extern "C" {

int ri_gfp_add_small(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int n, int bits)
{
    R_BN_WORD carry = RI_ADD(r, a, b, n);
    const int k = bits % 64;
    if (k == 0)
        return (int)carry;
    R_BN_WORD over = r[n - 1] >> k;
    r[n - 1] &= top_mask(k);
    return (int)over;
}

int ri_gfp_sub_small(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int n, int bits)
{
    R_BN_WORD borrow = RI_SUB(r, a, b, n);
    const int k = bits % 64;
    if (k != 0)
        r[n - 1] &= top_mask(k);
    return (int)borrow;
}

int ri_gfp_shl1_small(R_BN_WORD *r, const R_BN_WORD *a, int n, int bits)
{
    R_BN_WORD old_top = a[n - 1];
    for (int i = n - 1; i > 0; i--)
        r[i] = (a[i] << 1) | (a[i - 1] >> 63);
    r[0] = a[0] << 1;
    const int k = bits % 64;
    if (k != 0)
        r[n - 1] &= top_mask(k);
    return (int)(old_top >> ((bits - 1) % 64));
}

int ri_gfp_shl2_small(R_BN_WORD *r, const R_BN_WORD *a, int n, int bits)
{
    /* The two bits that leave the field: bits - 1 and bits - 2 of a, which for
     * bits mod 64 = 1 lie in two different words. */
    int over = (int)(((a[(bits - 1) / 64] >> ((bits - 1) % 64)) & 1) << 1) |
               (int)((a[(bits - 2) / 64] >> ((bits - 2) % 64)) & 1);
    for (int i = n - 1; i > 0; i--)
        r[i] = (a[i] << 2) | (a[i - 1] >> 62);
    r[0] = a[0] << 2;
    const int k = bits % 64;
    if (k != 0)
        r[n - 1] &= top_mask(k);
    return over;
}

void ri_gfp_mul_small(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int n, int)
{
    ri_words_mul_school(r, a, n, b, n);
}

void ri_gfp_sqr_small(R_BN_WORD *r, const R_BN_WORD *a, int n, int)
{
    R_BN_WORD scratch[2 * RI_EC_MAX_WORDS];
    ri_words_sqr_school(r, a, n, scratch);
}

void ri_gfp_reduce_small(R_BN_WORD *r, R_BN_WORD *t, const R_BN_WORD *m, int n, int bits)
{
    (void)r; /* always the same array as t */
    const int k = bits % 64;
    R_BN_WORD ptop = m[n - 1] & top_mask(k);
    if (ptop == top_mask(k) && (m[0] & 1) != 0) {
        /* room for the fold's carry word above the 2n words */
        R_BN_WORD work[2 * RI_EC_MAX_WORDS + 1];
        memcpy(work, t, (size_t)(2 * n) * sizeof(R_BN_WORD));
        work[2 * n] = 0;
        reduce_fold(work, m, n, bits);
        memcpy(t, work, (size_t)n * sizeof(R_BN_WORD));
        for (int i = n; i < 2 * n; i++)
            t[i] = 0;
        r_mem_cleanse(work, sizeof(work));
    } else {
        reduce_divide(t, m, n, bits);
    }
}

int ri_gfp_small_supported(const R_BN *p)
{
    int bits = r_bn_bit_length(p);
    return bits >= 2 && bits <= 64 * RI_EC_MAX_WORDS && p->top > 0 && (p->d[0] & 1) != 0;
}

}  // extern "C"
