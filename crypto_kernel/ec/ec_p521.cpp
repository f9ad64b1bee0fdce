/*
 * P-521 on the fixed nine-limb field of ec_p521_field.h: Jacobian point
 * formulas for a = -3 and the two scalar multiplications the curve code
 * needs from them, k * P for a secret k and u1 * G + u2 * Q for public
 * scalars.
 *
 * k * P takes P's odd multiples 1P .. 31P and the regular recoding of the
 * odd form of k into signed odd digits five bits apart: 520 doublings and
 * 105 additions whatever k is. Digits are recoded arithmetically, table
 * entries read by masked scans over the whole table, and the special cases
 * of the last additions resolved by masked selection among computed
 * results, so the scalar reaches neither a branch nor a memory index.
 *
 * The field code is plain 64-bit C with 128-bit products, one build for
 * every processor: the same code compiled for MULX measured slower.
 */
#include "crypto_kernel/ec/ec_p521.h"

#include <string.h>

#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_ct.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/ec/ec_p521_field.h"

namespace {

using ri_p521::Fe;
using ri_p521::kLimbs;
using ri_p521::W;

#define RI_INL RI_P521_INLINE

/* Scalars and public coordinates in 64-bit words. */
constexpr int kWords = 9;

const Fe kOne = {1, 0, 0, 0, 0, 0, 0, 0, 0};

RI_INL void fe_copy(Fe r, const Fe a)
{
    memcpy(r, a, sizeof(Fe));
}

/* r = mask ? a : r, mask all ones or zero */
RI_INL void fe_cmov(Fe r, const Fe a, W mask)
{
#pragma GCC unroll 9
    for (int i = 0; i < kLimbs; i++)
        r[i] ^= (r[i] ^ a[i]) & mask;
}

RI_INL void fe_neg(Fe r, const Fe a)
{
    const Fe zero = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    ri_p521::sub(r, zero, a);
}

inline W zero_mask(W v)
{
    return ri_ct_barrier64(((v | ((W)0 - v)) >> 63) - 1);
}

/* All ones when a is 0 modulo p, else 0. After two serial carry passes the
 * limbs above limb 0 are within their widths and limb 0 is at most 2^58,
 * so the value lies below 2p: it is 0 or p, and p's limbs are all ones. */
inline W fe_is_zero(const Fe a)
{
    W l[kLimbs];
    memcpy(l, a, sizeof l);
    ri_p521::carry_serial(l);
    ri_p521::carry_serial(l);
    W any = 0, diff = l[8] ^ ri_p521::kTopMask;
    for (int i = 0; i < kLimbs; i++)
        any |= l[i];
    for (int i = 0; i < kLimbs - 1; i++)
        diff |= l[i] ^ ri_p521::kLimbMask;
    return zero_mask(any) | zero_mask(diff);
}

RI_INL void fe_sqr_n(Fe r, const Fe a, int n)
{
    ri_p521::sqr(r, a);
    for (int i = 1; i < n; i++)
        ri_p521::sqr(r, r);
}

/* r = a^(p-2) = a^(2^521 - 3), the inverse (0 for 0): a^(2^519 - 1) by a
 * chain of a^(2^i - 1), then two squares and a product with a. */
RI_INL void fe_inv(Fe r, const Fe a)
{
    Fe x2, x3, x4, x7, t, acc;
    ri_p521::sqr(t, a);
    ri_p521::mul(x2, t, a); /* 2^2 - 1 */
    ri_p521::sqr(t, x2);
    ri_p521::mul(x3, t, a); /* 2^3 - 1 */
    fe_sqr_n(t, x2, 2);
    ri_p521::mul(x4, t, x2); /* 2^4 - 1 */
    fe_sqr_n(t, x4, 3);
    ri_p521::mul(x7, t, x3); /* 2^7 - 1 */
    fe_sqr_n(t, x4, 4);
    ri_p521::mul(acc, t, x4); /* 2^8 - 1 */
    for (int bits = 8; bits < 512; bits *= 2) {
        fe_sqr_n(t, acc, bits);
        ri_p521::mul(acc, t, acc); /* 2^(2 bits) - 1 */
    }
    fe_sqr_n(t, acc, 7);
    ri_p521::mul(acc, t, x7); /* 2^519 - 1 */
    fe_sqr_n(t, acc, 2);
    ri_p521::mul(r, t, a); /* 2^521 - 3 */
}

/* ---- points: Jacobian (X, Y, Z), x = X / Z^2, y = Y / Z^3; Z = 0 is infinity ---- */

struct Jac {
    Fe x, y, z;
};

/* 2P for a = -3 (3M + 5S): delta = Z^2, gamma = Y^2, beta = X gamma,
 * alpha = 3 (X - delta)(X + delta); X3 = alpha^2 - 8 beta,
 * Z3 = (Y + Z)^2 - gamma - delta, Y3 = alpha (4 beta - X3) - 8 gamma^2.
 * Infinity stays infinity; r may be p. */
RI_INL void jac_double(Jac *r, const Jac *p)
{
    Fe delta, gamma, beta, alpha, t, u;
    ri_p521::sqr(delta, p->z);
    ri_p521::sqr(gamma, p->y);
    ri_p521::mul(beta, p->x, gamma);
    ri_p521::sub(t, p->x, delta);
    ri_p521::add(u, p->x, delta);
    ri_p521::mul(alpha, t, u);
    ri_p521::add(t, alpha, alpha);
    ri_p521::add(alpha, t, alpha);
    ri_p521::add(t, p->y, p->z);
    ri_p521::sqr(t, t);
    ri_p521::sub(t, t, gamma);
    ri_p521::sub(r->z, t, delta);
    ri_p521::add(beta, beta, beta);
    ri_p521::add(beta, beta, beta); /* 4 beta */
    ri_p521::add(u, beta, beta);
    ri_p521::sqr(r->x, alpha);
    ri_p521::sub(r->x, r->x, u);
    ri_p521::sub(t, beta, r->x);
    ri_p521::mul(t, alpha, t);
    ri_p521::sqr(gamma, gamma);
    ri_p521::add(gamma, gamma, gamma);
    ri_p521::add(gamma, gamma, gamma);
    ri_p521::add(gamma, gamma, gamma);
    ri_p521::sub(r->y, t, gamma);
}

/* Which special cases of an addition are resolved (by masked selection). */
enum AddCases {
    kAddPlain,    /* the caller rules out an input at infinity and P = Q */
    kAddComplete, /* P or Q at infinity (Q: q_inf), and P = Q giving 2P */
};

/* P + Q, add-2007-bl (11M + 5S); P = -Q gives Z = 0 by itself. r may be p. */
RI_INL void jac_add(Jac *r, const Jac *p, const Jac *q, AddCases cases, W q_inf)
{
    Fe z1z1, z2z2, u1, u2, s1, s2, h, rr, i, j, v, t;
    Jac out;
    ri_p521::sqr(z1z1, p->z);
    ri_p521::sqr(z2z2, q->z);
    ri_p521::mul(u1, p->x, z2z2);
    ri_p521::mul(u2, q->x, z1z1);
    ri_p521::mul(s1, p->y, q->z);
    ri_p521::mul(s1, s1, z2z2);
    ri_p521::mul(s2, q->y, p->z);
    ri_p521::mul(s2, s2, z1z1);
    ri_p521::sub(h, u2, u1);
    ri_p521::sub(rr, s2, s1);
    ri_p521::add(rr, rr, rr);
    /* I = (2H)^2, J = H I, V = U1 I */
    ri_p521::add(i, h, h);
    ri_p521::sqr(i, i);
    ri_p521::mul(j, h, i);
    ri_p521::mul(v, u1, i);
    /* X3 = r^2 - J - 2V */
    ri_p521::sqr(out.x, rr);
    ri_p521::sub(out.x, out.x, j);
    ri_p521::sub(out.x, out.x, v);
    ri_p521::sub(out.x, out.x, v);
    /* Y3 = r (V - X3) - 2 S1 J */
    ri_p521::sub(t, v, out.x);
    ri_p521::mul(t, rr, t);
    ri_p521::mul(s1, s1, j);
    ri_p521::add(s1, s1, s1);
    ri_p521::sub(out.y, t, s1);
    /* Z3 = 2 Z1 Z2 H */
    ri_p521::mul(t, p->z, q->z);
    ri_p521::mul(t, t, h);
    ri_p521::add(out.z, t, t);
    if (cases == kAddComplete) {
        const W p_inf = fe_is_zero(p->z);
        const W same = fe_is_zero(h) & fe_is_zero(rr) & ~p_inf & ~q_inf;
        Jac twice;
        jac_double(&twice, p);
        fe_cmov(out.x, twice.x, same);
        fe_cmov(out.y, twice.y, same);
        fe_cmov(out.z, twice.z, same);
        fe_cmov(out.x, q->x, p_inf);
        fe_cmov(out.y, q->y, p_inf);
        fe_cmov(out.z, q->z, p_inf);
        fe_cmov(out.x, p->x, q_inf);
        fe_cmov(out.y, p->y, q_inf);
        fe_cmov(out.z, p->z, q_inf);
    }
    *r = out;
}

/* ---- k * P for a secret k ---- */

/* Digits five bits apart, odd, |d| <= 31: 16 odd multiples. */
constexpr int kVarShift = 5;
constexpr int kVarEntries = 1 << (kVarShift - 1);
/* 105 steps take 525 bits off the odd form of a scalar below 2^521; the
 * last digit is what remains (1). */
constexpr int kVarDigits = (521 + kVarShift) / kVarShift + 1;

/* Odd signed digits of k | 1, least significant first; the last positive. */
RI_INL void var_recode(int32_t digits[kVarDigits], const W k[kWords])
{
    W v[kWords + 1];
    memcpy(v, k, sizeof(W) * kWords);
    v[0] |= 1;
    v[kWords] = 0;
    const W mask = ((W)1 << (kVarShift + 1)) - 1;
    const W half = (W)1 << kVarShift;
    for (int j = 0; j < kVarDigits - 1; j++) {
        digits[j] = (int32_t)(v[0] & mask) - (int32_t)half;
        /* v - digit: the low bits become half, so v stays odd after the shift */
        v[0] = (v[0] & ~mask) | half;
        for (int i = 0; i < kWords + 1; i++)
            v[i] = (v[i] >> kVarShift) | (i + 1 < kWords + 1 ? v[i + 1] << (64 - kVarShift) : 0);
    }
    digits[kVarDigits - 1] = (int32_t)v[0];
    r_mem_cleanse(v, sizeof v);
}

/* out = the table's entry for the odd digit d (negated for d < 0): every
 * entry read, the wanted one passes the mask */
RI_INL void select_var(Jac *out, const Jac table[kVarEntries], int32_t d)
{
    const uint32_t s = (uint32_t)(d >> 31);
    const uint32_t mag = ((uint32_t)d ^ s) - s;
    const W neg = ri_ct_barrier64((W)0 - (W)(s & 1));
    memset(out, 0, sizeof *out);
    for (uint32_t j = 0; j < (uint32_t)kVarEntries; j++) {
        const W m = ri_ct_barrier64((W)0 - (W)((((uint64_t)(j ^ (mag >> 1))) - 1) >> 63));
        fe_cmov(out->x, table[j].x, m);
        fe_cmov(out->y, table[j].y, m);
        fe_cmov(out->z, table[j].z, m);
    }
    Fe ny;
    fe_neg(ny, out->y);
    fe_cmov(out->y, ny, neg);
}

RI_INL void mul_point_body(Jac *acc, const W k[kWords], const Jac *p)
{
    Jac table[kVarEntries], twice, e;
    table[0] = *p;
    jac_double(&twice, p);
    /* (2j+1) P from (2j-1) P + 2P: distinct finite multiples of a point of
     * the prime order */
    for (int j = 1; j < kVarEntries; j++)
        jac_add(&table[j], &table[j - 1], &twice, kAddComplete, 0);
    int32_t digits[kVarDigits];
    var_recode(digits, k);
    select_var(acc, table, digits[kVarDigits - 1]);
    /* The running multiple m is positive and, before the last step, below
     * 2^516 and far below the order; after the doublings it is at least 32,
     * above any digit's magnitude: only the last addition can meet equal
     * inputs or give infinity, so it alone takes the complete form. */
    for (int j = kVarDigits - 2; j >= 0; j--) {
        for (int i = 0; i < kVarShift; i++)
            jac_double(acc, acc);
        select_var(&e, table, digits[j]);
        jac_add(acc, acc, &e, j == 0 ? kAddComplete : kAddPlain, 0);
    }
    /* k was made odd: take P away again when it was even */
    Jac minus_p = *p, fixed;
    fe_neg(minus_p.y, p->y);
    jac_add(&fixed, acc, &minus_p, kAddComplete, 0);
    const W even = (W)0 - (W)((k[0] & 1) ^ 1);
    fe_cmov(acc->x, fixed.x, even);
    fe_cmov(acc->y, fixed.y, even);
    fe_cmov(acc->z, fixed.z, even);
    r_mem_cleanse(digits, sizeof digits);
    r_mem_cleanse(table, sizeof table);
    r_mem_cleanse(&e, sizeof e);
    r_mem_cleanse(&fixed, sizeof fixed);
    r_mem_cleanse(&twice, sizeof twice);
}

void mul_point(Jac *acc, const W k[kWords], const Jac *p)
{
    mul_point_body(acc, k, p);
}

/* ---- u1 * G + u2 * Q for public scalars, variable time ---- */

/* P + Q where either may be infinity or both equal. */
RI_INL void jac_add_public(Jac *r, const Jac *p, const Jac *q)
{
    if (fe_is_zero(p->z)) {
        *r = *q;
        return;
    }
    if (fe_is_zero(q->z)) {
        *r = *p;
        return;
    }
    Jac out;
    jac_add(&out, p, q, kAddPlain, 0);
    if (fe_is_zero(out.z) && fe_is_zero(out.x) && fe_is_zero(out.y)) {
        jac_double(r, p);
        return;
    }
    *r = out;
}

/* Width-w non-adjacent form: digits odd in (-2^(w-1), 2^(w-1)) or zero, at
 * most one nonzero among any w in a row. Returns the number of digits. */
constexpr int kNafMax = 523;
int naf_recode(int8_t digits[kNafMax], const W k[kWords], int w)
{
    W v[kWords + 1];
    memcpy(v, k, sizeof(W) * kWords);
    v[kWords] = 0;
    int n = 0;
    auto zero = [&v] {
        W acc = 0;
        for (W x : v)
            acc |= x;
        return acc == 0;
    };
    const W wmask = ((W)1 << w) - 1;
    while (!zero() && n < kNafMax) {
        int d = 0;
        if (v[0] & 1) {
            d = (int)(v[0] & wmask);
            if (d >= 1 << (w - 1))
                d -= 1 << w;
            /* v -= d: the low w bits become zero */
            if (d > 0) {
                W borrow = (W)d;
                for (int i = 0; i < kWords + 1 && borrow; i++) {
                    const W old = v[i];
                    v[i] = old - borrow;
                    borrow = old < borrow ? 1 : 0;
                }
            } else {
                W carry = (W)(-d);
                for (int i = 0; i < kWords + 1 && carry; i++) {
                    v[i] += carry;
                    carry = v[i] < carry ? 1 : 0;
                }
            }
        }
        digits[n++] = (int8_t)d;
        for (int i = 0; i < kWords; i++)
            v[i] = (v[i] >> 1) | (v[i + 1] << 63);
        v[kWords] >>= 1;
    }
    return n;
}

/* Width of the generator's form and of Q's; tables of their odd multiples. */
constexpr int kGenWidth = 7;
constexpr int kGenEntries = 1 << (kGenWidth - 2);
constexpr int kQWidth = 5;
constexpr int kQEntries = 1 << (kQWidth - 2);

RI_INL void odd_multiples(Jac *table, int count, const Jac *p)
{
    Jac twice;
    table[0] = *p;
    jac_double(&twice, p);
    for (int j = 1; j < count; j++)
        jac_add_public(&table[j], &table[j - 1], &twice);
}

struct GenTable {
    Jac entry[kGenEntries];
};

RI_INL void negate_into(Jac *r, const Jac *e, int d)
{
    *r = *e;
    if (d < 0)
        fe_neg(r->y, e->y);
}

RI_INL void mul2_body(Jac *acc, const W u1[kWords], const W u2[kWords], const GenTable *g, const Jac *q)
{
    Jac qt[kQEntries], e;
    odd_multiples(qt, kQEntries, q);
    int8_t d1[kNafMax], d2[kNafMax];
    const int n1 = naf_recode(d1, u1, kGenWidth), n2 = naf_recode(d2, u2, kQWidth);
    memset(acc, 0, sizeof *acc);
    bool started = false;
    for (int i = (n1 > n2 ? n1 : n2) - 1; i >= 0; i--) {
        if (started)
            jac_double(acc, acc);
        const int a = i < n1 ? d1[i] : 0, b = i < n2 ? d2[i] : 0;
        if (a != 0) {
            negate_into(&e, &g->entry[(a < 0 ? -a : a) >> 1], a);
            jac_add_public(acc, acc, &e);
            started = true;
        }
        if (b != 0) {
            negate_into(&e, &qt[(b < 0 ? -b : b) >> 1], b);
            jac_add_public(acc, acc, &e);
            started = true;
        }
    }
}

void mul2(Jac *acc, const W u1[kWords], const W u2[kWords], const GenTable *g, const Jac *q)
{
    mul2_body(acc, u1, u2, g, q);
}

void fe_inv_any(Fe r, const Fe a)
{
    fe_inv(r, a);
}

/* ---- conversions ---- */

void words_of(W r[kWords], const R_BN *a)
{
    for (int i = 0; i < kWords; i++)
        r[i] = i < a->top ? a->d[i] : 0;
}

void jac_from_affine(Jac *r, const R_BN *x, const R_BN *y)
{
    W w[kWords];
    words_of(w, x);
    ri_p521::from_words(r->x, w);
    words_of(w, y);
    ri_p521::from_words(r->y, w);
    fe_copy(r->z, kOne);
}

int store_number(R_BN *r, const W v[kWords], R_BN_CTX *ctx)
{
    if (r_bn_expand(r, kWords, ctx) != 0)
        return ctx->status;
    memcpy(r->d, v, kWords * sizeof(W));
    r->top = kWords;
    r->neg = 0;
    ri_bn_trim(r);
    return 0;
}

/* The affine x and y of j in canonical words and the all-ones mask of the
 * point at infinity, without a branch on j: Z = 0 inverts to 0. */
void affine_words(RI_EC_CT_RESULT *out, const Jac &j)
{
    Fe zi, t, x, y;
    fe_inv_any(zi, j.z);
    ri_p521::sqr(t, zi);
    ri_p521::mul(x, j.x, t);
    ri_p521::mul(t, t, zi);
    ri_p521::mul(y, j.y, t);
    ri_p521::to_words(out->x, x);
    ri_p521::to_words(out->y, y);
    out->infinity = fe_is_zero(j.z);
    out->broken = 0;
    for (int i = 0; i < kWords; i++) {
        out->x[i] &= ~out->infinity;
        out->y[i] &= ~out->infinity;
    }
    r_mem_cleanse(x, sizeof x);
    r_mem_cleanse(y, sizeof y);
    r_mem_cleanse(zi, sizeof zi);
}

/* R = the product given in words; from here on it may steer branches. */
void store_affine(R_EC_POINT *R, const RI_EC_CT_RESULT &w, R_BN_CTX *ctx)
{
    const W one[kWords] = {1};
    store_number(&R->x, w.x, ctx);
    store_number(&R->y, w.y, ctx);
    store_number(&R->z, one, ctx);
    R->infinity = w.infinity != 0 ? 1 : 0;
}

void store_affine(R_EC_POINT *R, const Jac &j, R_BN_CTX *ctx)
{
    RI_EC_CT_RESULT w;
    affine_words(&w, j);
    store_affine(R, w, ctx);
    r_mem_cleanse(&w, sizeof w);
}

/* The generator's odd multiples, built once per process from public data. */
struct GenState {
    GenTable table;
    W gx[kWords], gy[kWords];
    int status;
};

const GenState *gen_table()
{
    static GenState *state = [] {
        static GenState storage;
        const R_EC_CURVE_DESC *d = ri_ec_curve_find("p521v1");
        const R_EC_CONST *g = d != nullptr ? r_ec_curve_get_generator(d) : nullptr;
        if (g == nullptr || g->len != 133 || g->data[0] != 0x04) {
            storage.status = R_EC_ERR_NO_CONSTANTS;
            return &storage;
        }
        W *gx = storage.gx, *gy = storage.gy;
        for (int i = 0; i < 66; i++) {
            const int bit = 8 * (65 - i);
            gx[bit / 64] |= (W)g->data[1 + i] << (bit % 64);
            gy[bit / 64] |= (W)g->data[67 + i] << (bit % 64);
        }
        Jac base;
        ri_p521::from_words(base.x, gx);
        ri_p521::from_words(base.y, gy);
        fe_copy(base.z, kOne);
        odd_multiples(storage.table.entry, kGenEntries, &base);
        storage.status = 0;
        return &storage;
    }();
    return state;
}

bool fits(const R_BN *a)
{
    return !a->neg && a->top <= kWords;
}

}  // namespace

extern "C" {

int ri_ec_p521_is_generator(const R_EC_POINT *P)
{
    const GenState *g = gen_table();
    if (g->status != 0 || P == nullptr || P->infinity || !fits(&P->x) || !fits(&P->y) || !ri_ec_is_one(&P->z))
        return 0;
    W x[kWords], y[kWords];
    words_of(x, &P->x);
    words_of(y, &P->y);
    return memcmp(x, g->gx, sizeof x) == 0 && memcmp(y, g->gy, sizeof y) == 0 ? 1 : 0;
}

int ri_ec_p521_group(const R_EC_GROUP *group)
{
    if (group->method != ri_impl_nist_p521_c_64_bit_fast() || group->bits != 521)
        return 0;
    const R_BN *p = &group->modulus;
    if (p->top != kWords || p->d[8] != 0x1FF)
        return 0;
    for (int i = 0; i < 8; i++)
        if (p->d[i] != ~(W)0)
            return 0;
    const R_BN *a = group->a;
    if (a == nullptr)
        return 1;
    /* an explicit a must be p - 3 */
    if (a->neg || a->top != kWords || a->d[0] != ~(W)3 || a->d[8] != 0x1FF)
        return 0;
    for (int i = 1; i < 8; i++)
        if (a->d[i] != ~(W)0)
            return 0;
    return 1;
}

int ri_ec_p521_applies(const R_BN *k, const R_EC_POINT *P, const R_EC_GROUP *group)
{
    if (P == nullptr || P->infinity || !ri_ec_p521_group(group) || !fits(k) || !fits(&P->x) || !fits(&P->y) ||
        !ri_ec_is_one(&P->z))
        return 0;
    /* the bound on k reads its top word alone: every scalar below the
     * order passes, and what is refused goes to the general routine */
    return k->top < kWords || (k->d[kWords - 1] >> 9) == 0;
}

int ri_ec_p521_mul_words(RI_EC_CT_RESULT *out, const R_BN *k, const R_EC_POINT *P, R_EC_GROUP *group)
{
    memset(out, 0, sizeof *out);
    if (group->status != 0)
        return group->status;
    /* only public sizes decide here; a scalar from 2^521 up is marked broken */
    if (P == nullptr || P->infinity || !ri_ec_p521_group(group) || !fits(k) || !fits(&P->x) || !fits(&P->y) ||
        !ri_ec_is_one(&P->z))
        return R_EC_ERR_BAD_VALUE;
    W kw[kWords];
    words_of(kw, k);
    Jac p, acc;
    jac_from_affine(&p, &P->x, &P->y);
    mul_point(&acc, kw, &p);
    affine_words(out, acc);
    out->broken = ((kw[kWords - 1] >> 9) | ((W)0 - (kw[kWords - 1] >> 9))) >> 63;
    out->broken = (W)0 - out->broken;
    r_mem_cleanse(kw, sizeof kw);
    r_mem_cleanse(&acc, sizeof acc);
    return 0;
}

int ri_ec_p521_mul(R_EC_POINT *R, const R_BN *k, const R_EC_POINT *P, R_EC_GROUP *group)
{
    RI_EC_CT_RESULT out;
    if (!ri_ec_p521_applies(k, P, group))
        return R_EC_ERR_BAD_VALUE;
    const int rc = ri_ec_p521_mul_words(&out, k, P, group);
    if (rc != 0)
        return rc;
    R_BN_CTX *ctx = &group->work;
    store_affine(R, out, ctx);
    r_mem_cleanse(&out, sizeof out);
    return ri_ec_finish(group, ctx->depth);
}

int ri_ec_p521_mul2(R_EC_POINT *R, const R_BN *u1, const R_BN *u2, const R_EC_POINT *Q, R_EC_GROUP *group)
{
    if (group->status != 0)
        return group->status;
    if (!ri_ec_p521_group(group) || !fits(u1) || !fits(u2) || Q == nullptr || Q->infinity || !fits(&Q->x) ||
        !fits(&Q->y) || !ri_ec_is_one(&Q->z))
        return R_EC_ERR_BAD_VALUE;
    const GenState *g = gen_table();
    if (g->status != 0)
        return g->status;
    R_BN_CTX *ctx = &group->work;
    W k1[kWords], k2[kWords];
    words_of(k1, u1);
    words_of(k2, u2);
    Jac q, acc;
    jac_from_affine(&q, &Q->x, &Q->y);
    mul2(&acc, k1, k2, &g->table, &q);
    store_affine(R, acc, ctx);
    return ri_ec_finish(group, ctx->depth);
}

}  // extern "C"
