/*
 * Point multiplication: r_ec_point_mul around the group's multiplication
 * routine (trivial cases, the optional Montgomery-form pass, the final
 * conversion to affine coordinates) and the variable-base window routine;
 * r_ec_point_mul_public, for public scalars, lets the variable-time
 * routines serve instead (a signed window that skips zero runs, the table
 * chains).
 * Where the group runs the window routine, the product is formed instead by
 * P-256's fixed field or by the fixed-length routine of ec_ct_mul.cpp, whose
 * field code does not follow the scalar either.
 *
 * The window routine serves secret scalars (key agreement, key generation),
 * so its sequence of point operations and the table entries it touches do
 * not follow the scalar's value: the scalar is made odd, recoded into a
 * fixed number of odd signed digits, every digit is read from the tables by
 * a full masked scan, and an even scalar is corrected by one addition whose
 * result is selected without a branch.
 */
#include <string.h>

#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/ec/ec_fixed_base.h"
#include "crypto_kernel/ec/ec_local.h"
#include "crypto_kernel/ec/ec_p256.h"
#include "crypto_kernel/ec/ec_p521.h"

extern "C" {

namespace {

void set_infinity(R_EC_POINT *R, R_BN_CTX *ctx)
{
    r_bn_set_word(&R->x, 0, ctx);
    r_bn_set_word(&R->y, 0, ctx);
    r_bn_set_word(&R->z, 1, ctx);
    R->infinity = 1;
}

/* The field product of a Montgomery-form pass: both operands and the result
 * are in Montgomery form with the group's context. */
void mont_mul_for_group(R_BN *r, R_BN *a, R_BN *b, const R_BN *m, R_EC_GROUP *group)
{
    (void)m;
    if (group->status != 0)
        return;
    int rc = r_bn_mont_mul(r, a, b, group->mont, &group->work);
    if (rc == 0)
        rc = r_bn_expand(r, group->words, &group->work);
    if (rc != 0 && group->status == 0)
        group->status = rc;
}

void mont_sqr_for_group(R_BN *r, R_BN *a, const R_BN *m, R_EC_GROUP *group)
{
    mont_mul_for_group(r, a, a, m, group);
}

int to_mont(R_BN *v, R_EC_GROUP *group)
{
    return r_bn_mont_mul(v, v, &group->mont->RR, group->mont, &group->work);
}

int from_mont(R_BN *v, R_EC_GROUP *group)
{
    return r_bn_mont_reduce(v, v, group->mont, &group->work);
}

/* Runs the routine with every field product in Montgomery form. */
int mul_in_mont_form(R_EC_POINT *R, const R_BN *k, R_EC_POINT *local, R_EC_GROUP *group)
{
    R_BN_CTX *ctx = &group->work;
    int rc = r_bn_mont_ctx_new(&group->mont, group->memory);
    if (rc != 0) {
        ri_bn_fail(ctx, rc);
        return rc;
    }
    rc = r_bn_mont_ctx_set(group->mont, &group->modulus, ctx);
    if (rc == 0)
        rc = to_mont(&local->x, group);
    if (rc == 0)
        rc = to_mont(&local->y, group);
    if (rc == 0)
        rc = to_mont(&local->z, group);
    int a_converted = 0;
    if (rc == 0 && group->a != nullptr && !ri_ec_is_zero(group->a)) {
        rc = to_mont(group->a, group);
        a_converted = rc == 0;
    }
    if (rc == 0) {
        R_EC_METHOD record = *group->method;
        record.field_mul = mont_mul_for_group;
        record.field_sqr = mont_sqr_for_group;
        const R_EC_METHOD *saved = group->method;
        group->flags |= R_EC_GROUP_FLAG_MONT_PASS;
        group->method = &record;
        rc = group->mul_routine(R, k, local, group);
        group->method = saved;
        group->flags &= ~R_EC_GROUP_FLAG_MONT_PASS;
    }
    if (a_converted) {
        int rc2 = from_mont(group->a, group);
        if (rc == 0)
            rc = rc2;
    }
    if (rc == 0 && !R->infinity) {
        rc = from_mont(&R->z, group);
        if (rc == 0)
            rc = from_mont(&R->y, group);
        if (rc == 0)
            rc = from_mont(&R->x, group);
    } else {
        r_bn_set_word(&R->x, 0, ctx);
        r_bn_set_word(&R->y, 0, ctx);
    }
    r_bn_mont_ctx_free(group->mont);
    group->mont = nullptr;
    return rc;
}

/* The product around the group's routine: its choice for a public scalar
 * was made by the caller (the routine in place, the group's flag). */
int point_mul(R_EC_POINT *R, const R_BN *k, const R_EC_POINT *P, unsigned int flags, R_EC_GROUP *group)
{
    R_BN_CTX *ctx = &group->work;
    if (group->status != 0)
        return group->status;
    if ((P != nullptr && P->infinity) || r_bn_bit_length(k) == 0) {
        set_infinity(R, ctx);
        return ctx->status;
    }
    if (group->mul_routine == nullptr)
        return R_EC_ERR_NO_ROUTINE;
    /* the window routine on P-256 runs on the fixed four-word field */
    if ((group->mul_routine == ri_ec_mul_wnaf || group->mul_routine == ri_ec_mul_wnaf_public) &&
        ri_ec_p256_applies(k, P, group))
        return ri_ec_p256_mul(R, k, P, group);
    /* and on P-521 on its fixed nine-limb field */
    if ((group->mul_routine == ri_ec_mul_wnaf || group->mul_routine == ri_ec_mul_wnaf_public) &&
        ri_ec_p521_applies(k, P, group))
        return ri_ec_p521_mul(R, k, P, group);
    if ((flags & R_EC_MUL_FLAG_MONT) && group->method->field_type != R_EC_FIELD_PRIME)
        return R_EC_ERR_BAD_VALUE;
    /* on the other curves the variable-base routine gives way to the one
     * whose field code does not follow the scalar */
    if (group->mul_routine == ri_ec_mul_wnaf && ri_ec_ct_applies(P, group))
        return ri_ec_ct_mul(R, k, P, group);
    /* a generator table the fixed-length field code can read holds
     * canonical coordinates, whichever way its product is formed: it takes
     * no Montgomery-form pass (nor is it built in one) */
    if (ri_ec_is_table_routine(group->mul_routine) && ri_ec_ct_table_serves(group))
        flags &= ~(unsigned int)R_EC_MUL_FLAG_MONT;
    R_EC_POINT local;
    r_ec_point_init(&local, group->memory);
    int rc = 0;
    if (P != nullptr)
        rc = group->method->point_import(&local, P, group);
    if (rc == 0) {
        if (flags & R_EC_MUL_FLAG_MONT) {
            rc = P == nullptr || group->method->field_type != R_EC_FIELD_PRIME ? R_EC_ERR_BAD_VALUE
                                                                               : mul_in_mont_form(R, k, &local, group);
        } else {
            rc = group->mul_routine(R, k, &local, group);
        }
    }
    if (rc == 0 && !(flags & R_EC_MUL_FLAG_PROJECTIVE))
        rc = group->method->point_make_affine(R, group);
    if (rc == 0)
        rc = group->method->point_export(R, R, group);
    if (rc == 0 && group->status != 0)
        rc = group->status;
    r_ec_point_free(&local, 0);
    return rc;
}

}  // namespace

int r_ec_point_mul(R_EC_POINT *R, const R_BN *k, const R_EC_POINT *P, unsigned int flags, R_EC_GROUP *group)
{
    /* a scalar given here may be secret: no variable-time routine serves it */
    group->flags &= ~(unsigned int)R_EC_GROUP_FLAG_PUBLIC_SCALAR;
    return point_mul(R, k, P, flags, group);
}

int r_ec_point_mul_public(R_EC_POINT *R, const R_BN *k, const R_EC_POINT *P, unsigned int flags, R_EC_GROUP *group)
{
    /* on prime curves the signed window over the general field code is the
     * faster one; binary curves keep the x-only ladder, faster still */
    const R_EC_MUL_ROUTINE saved = group->mul_routine;
    if (saved == ri_ec_mul_wnaf && group->method != nullptr && group->method->field_type == R_EC_FIELD_PRIME)
        r_ec_group_set_mul_routine(group, ri_ec_mul_wnaf_public);
    group->flags |= R_EC_GROUP_FLAG_PUBLIC_SCALAR;
    int rc = point_mul(R, k, P, flags, group);
    group->flags &= ~(unsigned int)R_EC_GROUP_FLAG_PUBLIC_SCALAR;
    r_ec_group_set_mul_routine(group, saved);
    return rc;
}

/* ---- the window routine ---- */

int ri_ec_wnaf_width(int bits)
{
    return bits <= 232 ? 4 : bits <= 600 ? 5 : 6;
}

void r_ec_group_free_window_table(R_EC_GROUP *group)
{
    const int count = group->window > 1 ? 1 << (group->window - 2) : 0;
    for (int t = 0; t < 2; t++) {
        R_EC_POINT *table = group->window_tables[t];
        if (table == nullptr)
            continue;
        for (int i = 0; i < count; i++) {
            table[i].memory = nullptr;
            r_ec_point_free(&table[i], 0);
        }
        ri_bn_free(table, group->memory);
        group->window_tables[t] = nullptr;
    }
}

int ri_ec_wnaf_tables_new(int w, R_EC_GROUP *group)
{
    const int count = 1 << (w - 2);
    R_BN_CTX *ctx = &group->work;
    for (int t = 0; t < 2; t++) {
        void *p = nullptr;
        int rc = ri_bn_alloc(&p, sizeof(R_EC_POINT) * (size_t)count, group->memory, 1);
        if (rc != 0) {
            r_ec_group_free_window_table(group);
            return rc;
        }
        R_EC_POINT *table = static_cast<R_EC_POINT *>(p);
        group->window_tables[t] = table;
        for (int i = 0; i < count; i++) {
            r_ec_point_init(&table[i], group->memory);
            r_ec_point_reserve(&table[i], group->words, ctx);
        }
    }
    if (ctx->status != 0) {
        r_ec_group_free_window_table(group);
        return ctx->status;
    }
    return 0;
}

/* Prefix products of the z values live in the second table's z numbers;
 * one inversion serves the whole table. */
int ri_ec_points_make_affine(R_EC_POINT *tables[2], int count, R_EC_GROUP *group)
{
    if (group->status != 0)
        return group->status;
    if (count < 2)
        return 0;
    R_EC_POINT *T = tables[0], *N = tables[1];
    const R_EC_METHOD *m = group->method;
    const R_BN *p = &group->modulus;
    R_BN_CTX *ctx = &group->work;
    for (int i = 1; i < count; i++)
        if (T[i].infinity || ri_ec_is_zero(&T[i].z)) {
            /* a point of small order: convert one by one */
            for (int j = 1; j < count; j++)
                m->point_make_affine(&T[j], group);
            return group->status;
        }
    const int saved = ctx->depth;
    R_BN *t = ri_ec_reserve(ctx, 2, group->words);
    if (t == nullptr)
        return ri_ec_finish(group, saved);
    R_BN *inv = &t[0], *zi = &t[1];
    r_bn_copy(&N[1].z, &T[1].z, ctx);
    for (int i = 2; i < count; i++)
        m->field_mul(&N[i].z, &N[i - 1].z, &T[i].z, p, group);
    int rc = group->status == 0 ? r_ec_group_field_invert(inv, &N[count - 1].z, p, ctx, group->words, group) : 0;
    if (rc != 0 && group->status == 0)
        group->status = rc;
    for (int i = count - 1; i >= 1 && group->status == 0; i--) {
        if (i > 1) {
            m->field_mul(zi, inv, &N[i - 1].z, p, group);
            m->field_mul(inv, inv, &T[i].z, p, group);
        } else {
            r_bn_copy(zi, inv, ctx);
        }
        R_EC_POINT *P = &T[i];
        if (m->field_type == R_EC_FIELD_PRIME) {
            m->field_sqr(&P->z, zi, p, group); /* z^-2 */
            m->field_mul(&P->x, &P->x, &P->z, p, group);
            m->field_mul(&P->z, &P->z, zi, p, group); /* z^-3 */
            m->field_mul(&P->y, &P->y, &P->z, p, group);
        } else {
            m->field_mul(&P->x, &P->x, zi, p, group);
            m->field_sqr(&P->z, zi, p, group);
            m->field_mul(&P->y, &P->y, &P->z, p, group);
        }
        r_bn_set_word(&P->z, 1, ctx);
    }
    return ri_ec_finish(group, saved);
}

int ri_ec_wnaf_tables_fill(const R_EC_POINT *P, int w, R_EC_GROUP *group)
{
    const int c = 1 << (w - 2);
    R_EC_POINT *T = group->window_tables[0], *N = group->window_tables[1];
    const R_EC_METHOD *m = group->method;
    R_BN_CTX *ctx = &group->work;
    const int n = group->words;
    auto reserve = [&](R_EC_POINT *pt) {
        r_bn_expand(&pt->x, n, ctx);
        r_bn_expand(&pt->y, n, ctx);
        r_bn_expand(&pt->z, n, ctx);
    };
    /* T[c-1] holds 2P while the odd multiples are formed */
    r_ec_point_copy(&T[c - 1], P, group);
    reserve(&T[c - 1]);
    if (ctx->status == 0)
        m->point_double(&T[c - 1], group);
    r_ec_point_copy(&T[0], P, group);
    reserve(&T[0]);
    for (int i = 1; i < c - 1 && ctx->status == 0; i++) {
        r_ec_point_copy(&T[i], &T[i - 1], group);
        reserve(&T[i]);
        m->point_add(&T[i], &T[c - 1], group);
    }
    if (c > 1 && ctx->status == 0)
        m->point_add(&T[c - 1], &T[c - 2], group);
    if (group->status == 0 && ctx->status == 0 && !(group->flags & R_EC_GROUP_FLAG_MONT_PASS)) {
        if (c == 2)
            m->point_make_affine(&T[1], group);
        else
            ri_ec_points_make_affine(group->window_tables, c, group);
    }
    for (int i = 0; i < c && ctx->status == 0 && group->status == 0; i++) {
        r_ec_point_copy(&N[i], &T[i], group);
        reserve(&N[i]);
        m->point_negate(&N[i], group);
    }
    return ri_ec_finish(group, ctx->depth);
}

namespace {

/* Flat copy of both tables: per entry x, y and z in n words each and one
 * infinity word, so that an entry can be read by a masked scan. */
struct FlatTable {
    R_BN_WORD *words = nullptr;
    size_t len = 0;
    int entries = 0;
    int n = 0;
    R_MEM *mem = nullptr;
    ~FlatTable()
    {
        if (words != nullptr) {
            r_mem_cleanse(words, len);
            ri_bn_free(words, mem);
        }
    }
    int stride() const
    {
        return 3 * n + 1;
    }
};

void put_number(R_BN_WORD *out, const R_BN *v, int n)
{
    for (int i = 0; i < n; i++)
        out[i] = i < v->top ? v->d[i] : 0;
}

int flatten(FlatTable *flat, R_EC_GROUP *group, int c)
{
    flat->n = group->words;
    flat->entries = 2 * c;
    flat->mem = group->memory;
    flat->len = sizeof(R_BN_WORD) * (size_t)flat->stride() * (size_t)flat->entries;
    void *p = nullptr;
    int rc = ri_bn_alloc(&p, flat->len, group->memory, 1);
    if (rc != 0)
        return rc;
    flat->words = static_cast<R_BN_WORD *>(p);
    for (int e = 0; e < flat->entries; e++) {
        const R_EC_POINT *pt = &group->window_tables[e / c][e % c];
        R_BN_WORD *out = flat->words + (size_t)e * (size_t)flat->stride();
        put_number(out, &pt->x, flat->n);
        put_number(out + flat->n, &pt->y, flat->n);
        put_number(out + 2 * flat->n, &pt->z, flat->n);
        out[3 * flat->n] = (R_BN_WORD)(pt->infinity != 0);
    }
    return 0;
}

/* Loads n words into v with every word written, then trims. */
void load_number(R_BN *v, const R_BN_WORD *w, int n)
{
    memcpy(v->d, w, sizeof(R_BN_WORD) * (size_t)n);
    v->top = n;
    v->neg = 0;
    ri_bn_trim(v);
}

/* out = entry index of the flat table, read by touching every entry. */
void select_entry(R_EC_POINT *out, R_BN_WORD *scratch, const FlatTable *flat, uint32_t index)
{
    const int s = flat->stride();
    memset(scratch, 0, sizeof(R_BN_WORD) * (size_t)s);
    for (int e = 0; e < flat->entries; e++) {
        const uint32_t diff = (uint32_t)e ^ index;
        const R_BN_WORD mask = (R_BN_WORD)0 - (R_BN_WORD)(((uint64_t)diff - 1) >> 63);
        const R_BN_WORD *src = flat->words + (size_t)e * (size_t)s;
        for (int i = 0; i < s; i++)
            scratch[i] |= src[i] & mask;
    }
    load_number(&out->x, scratch, flat->n);
    load_number(&out->y, scratch + flat->n, flat->n);
    load_number(&out->z, scratch + 2 * flat->n, flat->n);
    out->infinity = (int)scratch[3 * flat->n];
}

/* The flat-table index of an odd digit d, |d| < 2c: positive digits in the
 * first table, negative ones in the second. */
uint32_t digit_index(int32_t d, int c)
{
    const uint32_t sign = (uint32_t)(d >> 31);
    const uint32_t mag = ((uint32_t)d ^ sign) - sign;
    return (mag >> 1) + (sign & (uint32_t)c);
}

/* r = cond ? a : r over n words of each coordinate, and the infinity flag. */
void select_point(int cond, R_EC_POINT *r, const R_EC_POINT *a, int n, R_BN_WORD *scratch)
{
    const R_BN *src[3] = {&a->x, &a->y, &a->z};
    R_BN *dst[3] = {&r->x, &r->y, &r->z};
    for (int i = 0; i < 3; i++) {
        R_BN_WORD *sa = scratch, *sr = scratch + n;
        put_number(sa, src[i], n);
        put_number(sr, dst[i], n);
        ri_bn_words_select(cond, sr, sa, sr, n);
        load_number(dst[i], sr, n);
    }
    const int mask = -cond;
    r->infinity = (a->infinity & mask) | (r->infinity & ~mask);
}

}  // namespace

int ri_ec_regular_recode(int32_t *digits, int count, const R_BN *k, int w, R_EC_GROUP *group)
{
    /* k made odd, then d = (k mod 2^w) - 2^(w-1) and k = (k - d) / 2^(w-1):
     * every digit is odd, |d| < 2^(w-1), and the last one is positive */
    const int words = (count * (w - 1) + 63) / 64 + 2;
    void *p = nullptr;
    int rc = ri_bn_alloc(&p, sizeof(R_BN_WORD) * (size_t)words, group->memory, 1);
    if (rc != 0)
        return rc;
    R_BN_WORD *v = static_cast<R_BN_WORD *>(p);
    for (int i = 0; i < words && i < k->top; i++)
        v[i] = k->d[i];
    v[0] |= 1;
    const R_BN_WORD mask = ((R_BN_WORD)1 << w) - 1;
    const R_BN_WORD half = (R_BN_WORD)1 << (w - 1);
    const int shift = w - 1;
    for (int j = 0; j < count - 1; j++) {
        const R_BN_WORD low = v[0] & mask;
        digits[j] = (int32_t)low - (int32_t)half;
        v[0] = (v[0] & ~mask) | half;
        for (int i = 0; i < words; i++)
            v[i] = (v[i] >> shift) | (i + 1 < words ? v[i + 1] << (64 - shift) : 0);
    }
    digits[count - 1] = (int32_t)v[0];
    r_mem_cleanse(v, sizeof(R_BN_WORD) * (size_t)words);
    ri_bn_free(v, group->memory);
    return 0;
}

namespace {

/* The start of both window routines: the group's sticky status, R at
 * infinity, and the window tables of width w (made or remade at that
 * width) filled with the odd multiples of P and their negatives. */
int window_start(R_EC_POINT *R, const R_EC_POINT *P, int w, R_EC_GROUP *group)
{
    if (group->status != 0)
        return group->status;
    R->infinity = 1;
    if (group->window_tables[0] != nullptr && group->window != w)
        r_ec_group_free_window_table(group);
    group->window = w;
    if (group->window_tables[0] == nullptr) {
        int rc = ri_ec_wnaf_tables_new(w, group);
        if (rc != 0)
            return rc;
    }
    return ri_ec_wnaf_tables_fill(P, w, group);
}

}  // namespace

int ri_ec_wnaf_public_digits(int8_t *digits, int count, const R_BN *k, int w)
{
    /* v = k, one spare word for the carries of negative digits */
    R_BN_WORD v[2 * RI_EC_MAX_WORDS + 2] = {};
    const int words = k->top + 1;
    if (words > (int)(sizeof v / sizeof v[0]))
        return -1;
    for (int i = 0; i < k->top; i++)
        v[i] = k->d[i];
    const R_BN_WORD full = (R_BN_WORD)1 << w, half = full >> 1;
    int len = 0;
    for (;;) {
        bool zero = true;
        for (int i = 0; i < words; i++)
            zero = zero && v[i] == 0;
        if (zero)
            break;
        if (len == count)
            return -1;
        int32_t d = 0;
        if (v[0] & 1) {
            const R_BN_WORD low = v[0] & (full - 1);
            d = low >= half ? (int32_t)low - (int32_t)full : (int32_t)low;
            /* v -= d: the low w bits become zero, a negative digit carries up */
            v[0] -= low;
            R_BN_WORD carry = d < 0 ? full : 0;
            for (int i = 0; i < words && carry != 0; i++) {
                v[i] += carry;
                carry = v[i] < carry ? 1 : 0;
            }
        }
        digits[len++] = (int8_t)d;
        for (int i = 0; i < words; i++)
            v[i] = (v[i] >> 1) | (i + 1 < words ? v[i + 1] << 63 : 0);
    }
    return len;
}

int ri_ec_mul_wnaf_public(R_EC_POINT *R, const R_BN *k, const R_EC_POINT *P, R_EC_GROUP *group)
{
    const int w = ri_ec_wnaf_width(group->bits);
    int rc = window_start(R, P, w, group);
    if (rc != 0)
        return rc;
    R_BN_CTX *ctx = &group->work;
    int8_t digits[64 * (2 * RI_EC_MAX_WORDS + 2) + 1];
    const int count = ri_ec_wnaf_public_digits(digits, (int)sizeof digits, k, w);
    if (count < 0)
        return R_EC_ERR_BAD_VALUE;
    const R_EC_METHOD *m = group->method;
    const R_EC_POINT *T = group->window_tables[0], *N = group->window_tables[1];
    for (int i = count - 1; i >= 0 && group->status == 0 && ctx->status == 0; i--) {
        if (!R->infinity)
            m->point_double(R, group);
        const int d = digits[i];
        if (d == 0)
            continue;
        const R_EC_POINT *add = d > 0 ? &T[d >> 1] : &N[(-d) >> 1];
        if (R->infinity) {
            r_ec_point_copy(R, add, group);
            r_bn_expand(&R->x, group->words, ctx);
            r_bn_expand(&R->y, group->words, ctx);
            r_bn_expand(&R->z, group->words, ctx);
        } else {
            m->point_add(R, add, group);
        }
    }
    return ri_ec_finish(group, ctx->depth);
}

int ri_ec_mul_wnaf(R_EC_POINT *R, const R_BN *k, const R_EC_POINT *P, R_EC_GROUP *group)
{
    const int w = ri_ec_wnaf_width(group->bits);
    int rc = window_start(R, P, w, group);
    if (rc != 0)
        return rc;
    R_BN_CTX *ctx = &group->work;
    const int c = 1 << (w - 2);
    const int n = group->words;
    /* the digit count follows the field size, not the scalar's length */
    int length = group->bits + 1;
    const int kbits = r_bn_bit_length(k);
    if (kbits > length)
        length = kbits;
    const int count = (length + w - 2) / (w - 1) + 1;
    FlatTable flat;
    rc = flatten(&flat, group, c);
    if (rc != 0)
        return rc;
    void *p = nullptr;
    rc = ri_bn_alloc(&p, sizeof(int32_t) * (size_t)count + sizeof(R_BN_WORD) * (size_t)(flat.stride() + 2 * n),
                     group->memory, 1);
    if (rc != 0)
        return rc;
    R_BN_WORD *scratch = static_cast<R_BN_WORD *>(p);
    int32_t *digits = reinterpret_cast<int32_t *>(scratch + flat.stride() + 2 * n);
    R_EC_POINT addend, fixed;
    r_ec_point_init(&addend, group->memory);
    r_ec_point_init(&fixed, group->memory);
    const R_EC_METHOD *m = group->method;
    rc = ri_ec_regular_recode(digits, count, k, w, group);
    if (rc == 0) {
        r_bn_expand(&addend.x, n, ctx);
        r_bn_expand(&addend.y, n, ctx);
        r_bn_expand(&addend.z, n, ctx);
        r_bn_expand(&R->x, n, ctx);
        r_bn_expand(&R->y, n, ctx);
        r_bn_expand(&R->z, n, ctx);
        if (ctx->status == 0) {
            select_entry(R, scratch, &flat, digit_index(digits[count - 1], c));
            for (int j = count - 2; j >= 0 && group->status == 0 && ctx->status == 0; j--) {
                m->point_double_n(R, w - 1, group);
                select_entry(&addend, scratch, &flat, digit_index(digits[j], c));
                m->point_add(R, &addend, group);
            }
            /* an even scalar was made odd: take P away again */
            r_ec_point_copy(&fixed, R, group);
            r_bn_expand(&fixed.x, n, ctx);
            r_bn_expand(&fixed.y, n, ctx);
            r_bn_expand(&fixed.z, n, ctx);
            select_entry(&addend, scratch, &flat, (uint32_t)c);
            if (ctx->status == 0)
                m->point_add(&fixed, &addend, group);
            const int even = 1 ^ (int)((k->top > 0 ? k->d[0] : 0) & 1);
            if (ctx->status == 0 && group->status == 0)
                select_point(even, R, &fixed, n, scratch);
        }
        r_mem_cleanse(digits, sizeof(int32_t) * (size_t)count);
    }
    ri_bn_free(scratch, group->memory);
    r_ec_point_free(&addend, 0);
    r_ec_point_free(&fixed, 0);
    if (rc != 0)
        return rc;
    return ri_ec_finish(group, ctx->depth);
}

}  // extern "C"
