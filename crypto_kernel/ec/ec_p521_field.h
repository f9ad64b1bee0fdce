/*
 * The P-521 field, p = 2^521 - 1, in nine 58-bit limbs: the arithmetic that
 * the constant-time multiplication of the general curves and the fixed
 * P-521 point code share. Every routine is inline, branch-free and free of
 * value-dependent memory indexes, and inline, so that a point routine runs
 * its field operations without calls.
 *
 * An element is nine limbs at 58-bit steps (value = sum l_i 2^(58 i)), every
 * limb below 2^58 + 2^7 between operations. As 2^522 = 2 mod p, whatever
 * passes limb 8's 58 bits comes back into limb 0 doubled: a product's upper
 * columns fold in through a doubled operand, and carries move every limb at
 * once rather than one after another. Only the export makes the residue
 * canonical.
 */
#ifndef CRYPTO_KERNEL_EC_EC_P521_FIELD_H
#define CRYPTO_KERNEL_EC_EC_P521_FIELD_H

#include <string.h>

#include "crypto_kernel/bn/r_bn_int.h"

namespace ri_p521 {

using W = R_BN_WORD;
using u128 = unsigned __int128;

// Forced, so that the point formulas become flat functions; an instrumented
// build may define it as plain inline (see crypto_kernel/CMakeLists.txt).
#ifndef RI_P521_INLINE
#define RI_P521_INLINE inline __attribute__((always_inline))
#endif

constexpr int kLimbs = 9;
constexpr int kLimbBits = 58;
constexpr W kLimbMask = ((W)1 << kLimbBits) - 1;
constexpr W kTopMask = ((W)1 << 57) - 1;

typedef W Fe[kLimbs];

/* Carries every limb into the next, the bits from 521 up folding to limb 0:
 * one limb after another, for the export. */
RI_P521_INLINE void carry_serial(W *r)
{
    for (int i = 0; i < kLimbs - 1; i++) {
        r[i + 1] += r[i] >> kLimbBits;
        r[i] &= kLimbMask;
    }
    r[0] += r[8] >> 57;
    r[8] &= kTopMask;
}

/* One carry step on all limbs at once (limbs below 2^64 in, below
 * 2^58 + 2^7 out); limb 8's carry lands on limb 0 doubled. */
RI_P521_INLINE void carry_once(W *r)
{
    W c[kLimbs];
#pragma GCC unroll 9
    for (int i = 0; i < kLimbs; i++) {
        c[i] = r[i] >> kLimbBits;
        r[i] &= kLimbMask;
    }
    r[0] += c[8] << 1;
#pragma GCC unroll 8
    for (int i = 1; i < kLimbs; i++)
        r[i] += c[i - 1];
}

/* r = the nine columns t (each below 2^127) split into three limb-sized
 * parts that land on their own limb and the two above it. */
RI_P521_INLINE void settle(W *r, const u128 *t)
{
    W lo[kLimbs], mid[kLimbs], hi[kLimbs];
#pragma GCC unroll 9
    for (int k = 0; k < kLimbs; k++) {
        lo[k] = (W)t[k] & kLimbMask;
        mid[k] = (W)(t[k] >> kLimbBits) & kLimbMask;
        hi[k] = (W)(t[k] >> (2 * kLimbBits));
    }
    /* mid of column 8 and hi of column 7 sit at 2^522, hi of column 8 at 2^580 */
    r[0] = lo[0] + (mid[8] << 1) + (hi[7] << 1);
    r[1] = lo[1] + mid[0] + (hi[8] << 1);
#pragma GCC unroll 7
    for (int k = 2; k < kLimbs; k++)
        r[k] = lo[k] + mid[k - 1] + hi[k - 2];
    carry_once(r);
}

/* The square, column by column (one accumulator each): each cross
 * product formed once, doubled, and doubled again where its column folds
 * past 2^522. */
RI_P521_INLINE void sqr(W *r, const W *a)
{
    W a2[kLimbs];
    u128 t[kLimbs];
#pragma GCC unroll 9
    for (int i = 0; i < kLimbs; i++)
        a2[i] = a[i] << 1;
#pragma GCC unroll 9
    for (int k = 0; k < kLimbs; k++) {
        u128 acc = 0;
#pragma GCC unroll 9
        for (int i = 0; i < kLimbs; i++) {
            const int j = k - i >= 0 ? k - i : k - i + kLimbs;
            const bool folds = k - i < 0;
            if (i > j)
                continue;
            if (i == j)
                acc += (u128)a[i] * (folds ? a2[i] : a[i]);
            else
                acc += (u128)a2[i] * (folds ? a2[j] : a[j]);
        }
        t[k] = acc;
    }
    settle(r, t);
}

/* The product column by column; columns at 2^(58 k) for k >= 9 fold onto
 * column k - 9 doubled: there b's doubled limbs serve. */
RI_P521_INLINE void mul_distinct(W *r, const W *a, const W *b)
{
    W b2[kLimbs];
    u128 t[kLimbs];
#pragma GCC unroll 9
    for (int j = 0; j < kLimbs; j++)
        b2[j] = b[j] << 1;
#pragma GCC unroll 9
    for (int k = 0; k < kLimbs; k++) {
        u128 acc = 0;
#pragma GCC unroll 9
        for (int i = 0; i < kLimbs; i++) {
            if (k - i >= 0)
                acc += (u128)a[i] * b[k - i];
            else
                acc += (u128)a[i] * b2[k - i + kLimbs];
        }
        t[k] = acc;
    }
    settle(r, t);
}

/* r = a b; the same storage for a and b takes the square. */
RI_P521_INLINE void mul(W *r, const W *a, const W *b)
{
    if (a == b)
        sqr(r, a);
    else
        mul_distinct(r, a, b);
}

RI_P521_INLINE void add(W *r, const W *a, const W *b)
{
#pragma GCC unroll 9
    for (int i = 0; i < kLimbs; i++)
        r[i] = a[i] + b[i];
    carry_once(r);
}

/* a - b + 4 p: 4 p = 2^523 - 4 has limbs 2^59 - 4, then 2^59 - 2, each
 * above any limb b can have */
RI_P521_INLINE void sub(W *r, const W *a, const W *b)
{
    r[0] = a[0] + ((kLimbMask - 1) << 1) - b[0];
#pragma GCC unroll 8
    for (int i = 1; i < kLimbs; i++)
        r[i] = a[i] + (kLimbMask << 1) - b[i];
    carry_once(r);
}

/* The canonical residue of a value below 2^1042 given in 18 words. */
inline void fold(W *r, const W *t)
{
    W s[kLimbs];
    u128 c = 0;
    for (int i = 0; i < kLimbs; i++) {
        const W low = i < kLimbs - 1 ? t[i] : (t[i] & 0x1FF);
        const W high = (t[i + 8] >> 9) | (t[i + 9] << 55);
        c += (u128)low + high;
        s[i] = (W)c;
        c >>= 64;
    }
    /* s < 2^522: fold its bit 521 back in, then s <= 2^521 = p + 1 */
    const W top = s[8] >> 9;
    s[8] &= 0x1FF;
    c = top;
    for (int i = 0; i < kLimbs; i++) {
        c += s[i];
        s[i] = (W)c;
        c >>= 64;
    }
    /* s - p, kept when it does not borrow */
    W d[kLimbs];
    u128 borrow = 0;
    for (int i = 0; i < kLimbs; i++) {
        const W pi = i < kLimbs - 1 ? ~(W)0 : 0x1FF;
        const u128 v = (u128)s[i] - pi - borrow;
        d[i] = (W)v;
        borrow = (W)(v >> 64) & 1;
    }
    const W take = (W)borrow - 1;
    for (int i = 0; i < kLimbs; i++)
        r[i] = (d[i] & take) | (s[i] & ~take);
}

/* Nine words below 2^576 (least significant first) into limbs. */
inline void from_words(W *r, const W *a)
{
    W t[2 * kLimbs] = {}, w[kLimbs];
    memcpy(t, a, sizeof(W) * kLimbs);
    fold(w, t);
    for (int i = 0; i < kLimbs; i++) {
        const int at = 58 * i, q = at / 64, off = at % 64;
        W v = w[q] >> off;
        if (off > 6 && q + 1 < kLimbs)
            v |= w[q + 1] << (64 - off);
        r[i] = v & kLimbMask;
    }
}

/* The canonical residue in nine words. */
inline void to_words(W *r, const W *a)
{
    W l[kLimbs];
    memcpy(l, a, sizeof l);
    carry_serial(l);
    carry_serial(l);
    /* limbs may still overlap by a carry bit: added, not merged */
    W t[2 * kLimbs] = {};
    for (int i = 0; i < kLimbs; i++) {
        const int at = 58 * i, q = at / 64, off = at % 64;
        u128 c = (u128)l[i] << off;
        for (int j = q; j < 2 * kLimbs; j++) {
            c += t[j];
            t[j] = (W)c;
            c >>= 64;
        }
    }
    fold(r, t);
}

}  // namespace ri_p521

#endif /* CRYPTO_KERNEL_EC_EC_P521_FIELD_H */
