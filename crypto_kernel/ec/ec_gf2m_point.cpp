/*
 * Point formulas of the binary records: Lopez-Dahab doubling and addition on
 * y^2 + x y = x^3 + a x^2 + b (x = X/Z, y = Y/Z^2), with shortcuts for a
 * Z of one and for a = 0, a = 1 and b = 1.
 */
#include <string.h>

#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/ec/ec_local.h"

namespace {

/* Adds the constant 1 (flips bit 0). */
void flip_one(R_BN *r, R_BN_CTX *ctx)
{
    // Zero is held with top at 0 and has no word whose bit could be flipped, so it is set to 1
    // outright.
    if (r->top == 0) {
        r_bn_set_word(r, 1, ctx);
        return;
    }
    r->d[0] ^= 1;
    // A value of 1 has just become 0, so the word count must shrink again.
    ri_bn_trim(r);
}

/* One doubling step in place; t holds four temporaries. */
void double_step(R_EC_POINT *P, R_BN *t, R_EC_GROUP *group)
{
    const R_EC_METHOD *m = group->method;
    const R_BN *f = &group->modulus;
    R_BN_CTX *ctx = &group->work;
    R_BN *t1 = &t[0], *t2 = &t[1], *t3 = &t[2], *t4 = &t[3];
    R_BN *X = &P->x, *Y = &P->y, *Z = &P->z;
    R_BN *a = group->a, *b = group->b;
    // With T = b Z^4, the step computes Z3 = X^2 Z^2, X3 = X^4 + T and Y3 = X3 (Y^2 + T + a Z3) +
    // T Z3. X and Z are overwritten early, so X^2 and X^4 are put aside first in t1 and t3.
    m->field_sqr(t1, X, f, group);
    m->field_sqr(t3, t1, f, group);
    bool t4_one = false;
    if (ri_ec_is_one(Z)) {
        r_bn_copy(Z, t1, ctx);
        // With Z = 1 and b = 1 the term T is 1. It is never written to t4; t4_one makes the later
        // steps flip a bit or skip a product instead. Over single bits with a = 0, the point (1,
        // 0) gives X = 1 + 1 = 0, Z = 1 and Y = (0 + 1) * 0 + 1 = 1, which is (0, 1).
        if (ri_ec_is_one(b)) {
            t4_one = true;
            r_bn_copy(X, t3, ctx);
            flip_one(X, ctx);
        } else {
            r_bn_copy(t4, b, ctx);
            r_bn_field_add(X, t3, t4, f, group);
        }
    } else {
        m->field_sqr(t2, Z, f, group);
        m->field_mul(Z, t1, t2, f, group);
        m->field_sqr(t4, t2, f, group);
        if (!ri_ec_is_one(b))
            m->field_mul(t4, t4, b, f, group);
        r_bn_field_add(X, t3, t4, f, group);
    }
    m->field_sqr(Y, Y, f, group);
    if (t4_one)
        flip_one(Y, ctx);
    else
        r_bn_field_add(Y, Y, t4, f, group);
    // Z already holds Z3 here, which is the factor the formula wants beside a.
    if (!ri_ec_is_zero(a)) {
        if (ri_ec_is_one(a))
            r_bn_copy(t1, Z, ctx);
        else
            m->field_mul(t1, a, Z, f, group);
        r_bn_field_add(Y, Y, t1, f, group);
    }
    m->field_mul(Y, Y, X, f, group);
    if (t4_one) {
        r_bn_field_add(Y, Y, Z, f, group);
    } else {
        m->field_mul(t4, t4, Z, f, group);
        r_bn_field_add(Y, Y, t4, f, group);
    }
}

// Doubles P in place k times for both public doubling calls, with one set of temporaries for the
// whole run. A k of zero or less leaves the point as it was, and an error recorded earlier in the
// group is returned before anything is touched.
int double_k(R_EC_POINT *P, int k, R_EC_GROUP *group)
{
    if (group->status != 0)
        return group->status;
    if (P->infinity)
        return 0;
    if (ri_ec_is_zero(&P->x)) {
        /* (0, sqrt(b)) is its own negative: twice it is the point at infinity */
        P->infinity = k > 0 ? 1 : P->infinity;
        return 0;
    }
    // The depth is read before the reservation, so that every later exit can hand back the level
    // from before it.
    const int saved = group->work.depth;
    R_BN *t = ri_ec_reserve(&group->work, 4, 2 * group->words);
    if (t == nullptr)
        return ri_ec_finish(group, saved);
    for (int i = 0; i < k && group->status == 0; i++)
        double_step(P, t, group);
    return ri_ec_finish(group, saved);
}

}  // namespace

extern "C" {

int r_ec_gf2m_point_double(R_EC_POINT *P, R_EC_GROUP *group)
{
    return double_k(P, 1, group);
}

int r_ec_gf2m_point_double_n(R_EC_POINT *P, int k, R_EC_GROUP *group)
{
    return double_k(P, k, group);
}

// Sets P to P + Q from C = Y2 Z1^2 + Y1 Z2^2, D = X2 Z1 + X1 Z2 and F = D Z1 Z2, with Z3 = F^2.
// Over single bits with a = 0 and b = 1, (1, 0) + (0, 1) gives C = 1, D = 1, F = 1, X3 = 1 + 1 + 1
// = 1 and Y3 = 1, so the sum is (1, 1).
int r_ec_gf2m_point_add(R_EC_POINT *P, const R_EC_POINT *Qc, R_EC_GROUP *group)
{
    if (group->status != 0)
        return group->status;
    if (Qc->infinity)
        return 0;
    R_BN_CTX *ctx = &group->work;
    if (P->infinity) {
        r_ec_point_copy(P, Qc, group);
        return ri_ec_finish(group, ctx->depth);
    }
    R_EC_POINT *Q = const_cast<R_EC_POINT *>(Qc);
    // This catches only operands with identical coordinates, including a call where P and Q are
    // the same object. The code below depends on that, because it writes P while still reading Q.
    // One point given with two different Z values gets past this test and is found later through D
    // and C.
    if (r_bn_compare(&P->x, &Q->x, ctx) == 0 && r_bn_compare(&P->y, &Q->y, ctx) == 0 &&
        r_bn_compare(&P->z, &Q->z, ctx) == 0)
        return r_ec_gf2m_point_double(P, group);
    const int saved = ctx->depth;
    R_BN *t = ri_ec_reserve(&group->work, 8, 2 * group->words);
    if (t == nullptr)
        return ri_ec_finish(group, saved);
    const R_EC_METHOD *m = group->method;
    const R_BN *f = &group->modulus;
    R_BN *A0 = &t[0], *B0 = &t[1], *C = &t[2], *D = &t[3], *E = &t[4], *F = &t[5], *G1 = &t[6], *T = &t[7];
    R_BN *X1 = &P->x, *Y1 = &P->y, *Z1 = &P->z;
    R_BN *X2 = &Q->x, *Y2 = &Q->y, *Z2 = &Q->z;
    R_BN *a = group->a;
    const bool z1_one = ri_ec_is_one(Z1), z2_one = ri_ec_is_one(Z2);
    if (z1_one) {
        r_bn_copy(A0, Y2, ctx);
        r_bn_copy(B0, X2, ctx);
    } else {
        m->field_sqr(T, Z1, f, group);
        m->field_mul(A0, T, Y2, f, group);
        m->field_mul(B0, X2, Z1, f, group);
    }
    /* A1 into C, B1 into D, then C = A0 + A1, D = B0 + B1 */
    if (z2_one) {
        r_bn_copy(C, Y1, ctx);
        r_bn_copy(D, X1, ctx);
    } else {
        m->field_sqr(T, Z2, f, group);
        m->field_mul(C, T, Y1, f, group);
        m->field_mul(D, X1, Z2, f, group);
    }
    r_bn_field_add(C, A0, C, f, group);
    r_bn_field_add(D, B0, D, f, group);
    // A zero D means both points have the same affine x. If C is not zero the y values differ, so
    // the points are negatives and the sum is infinity; otherwise they are the same point. The
    // test counts only while no error is recorded, since a failed step may leave D meaningless.
    if (group->status == 0 && ctx->status == 0 && ri_ec_is_zero(D)) {
        if (!ri_ec_is_zero(C)) {
            P->infinity = 1;
            return ri_ec_finish(group, saved);
        }
        // The eight temporaries are given up before the doubling reserves its own four.
        ctx->depth = saved;
        return r_ec_gf2m_point_double(P, group);
    }
    if (z1_one && z2_one)
        r_bn_set_word(E, 1, ctx);
    else if (z1_one)
        r_bn_copy(E, Z2, ctx);
    else if (z2_one)
        r_bn_copy(E, Z1, ctx);
    else
        m->field_mul(E, Z1, Z2, f, group);
    if (z1_one && z2_one)
        r_bn_copy(F, D, ctx);
    else
        m->field_mul(F, D, E, f, group);
    // The old Z1 is lost from here on; E still carries the product Z1 Z2 where it is needed.
    m->field_sqr(Z1, F, f, group); /* Z3 */
    m->field_sqr(G1, D, f, group);
    /* G into T */
    if (!ri_ec_is_zero(a)) {
        m->field_sqr(T, E, f, group);
        if (!ri_ec_is_one(a))
            m->field_mul(T, T, a, f, group);
        r_bn_field_add(T, T, F, f, group);
        m->field_mul(T, T, G1, f, group);
    } else {
        m->field_mul(T, G1, F, f, group);
    }
    m->field_mul(F, F, C, f, group); /* H */
    // X1 and Y1 may be overwritten from here because C and D have already absorbed them.
    m->field_sqr(X1, C, f, group);
    r_bn_field_add(X1, X1, F, f, group);
    r_bn_field_add(X1, X1, T, f, group); /* X3 = C^2 + H + G */
    /* I into B0, J into A0 */
    if (z2_one) {
        m->field_mul(B0, X2, Z1, f, group);
        m->field_mul(A0, Y2, Z1, f, group);
    } else {
        m->field_mul(B0, B0, G1, f, group);
        m->field_mul(B0, B0, E, f, group);
        m->field_mul(A0, A0, G1, f, group);
    }
    r_bn_field_add(B0, B0, X1, f, group);
    r_bn_field_add(A0, A0, X1, f, group);
    m->field_mul(F, F, B0, f, group);
    m->field_mul(A0, A0, Z1, f, group);
    r_bn_field_add(Y1, F, A0, f, group);
    return ri_ec_finish(group, saved);
}

int r_ec_gf2m_point_make_affine(R_EC_POINT *P, R_EC_GROUP *group)
{
    if (group->status != 0)
        return group->status;
    R_BN_CTX *ctx = &group->work;
    // A zero Z has no inverse, so it is read as infinity even when the flag is clear. Infinity
    // leaves in one fixed form: (0, 0) with Z = 1 and the flag set.
    if (P->infinity || ri_ec_is_zero(&P->z)) {
        r_bn_set_word(&P->x, 0, ctx);
        r_bn_set_word(&P->y, 0, ctx);
        r_bn_set_word(&P->z, 1, ctx);
        P->infinity = 1;
        return ri_ec_finish(group, ctx->depth);
    }
    if (ri_ec_is_one(&P->z))
        return 0;
    const int saved = ctx->depth;
    R_BN *t = ri_ec_reserve(&group->work, 1, group->words);
    if (t == nullptr)
        return ri_ec_finish(group, saved);
    const R_EC_METHOD *m = group->method;
    const R_BN *f = &group->modulus;
    int rc = r_ec_group_field_invert(t, &P->z, f, ctx, group->words, group);
    if (rc != 0) {
        // An error already recorded in the group is kept in preference to this one. The
        // coordinates have not been changed at this point.
        if (group->status == 0)
            group->status = rc;
        return ri_ec_finish(group, saved);
    }
    m->field_mul(&P->x, &P->x, t, f, group);
    // x needs 1/Z and y needs 1/Z^2, so t is squared only after x is done.
    m->field_sqr(t, t, f, group);
    m->field_mul(&P->y, &P->y, t, f, group);
    r_bn_set_word(&P->z, 1, ctx);
    return ri_ec_finish(group, saved);
}

// The negative of (x, y) is (x, x + y). Over Z^2 that sum is (X Z + Y) / Z^2, so only Y changes
// and no inversion is needed; with Z = 1 the product is just X.
int r_ec_gf2m_point_negate(R_EC_POINT *P, R_EC_GROUP *group)
{
    if (group->status != 0)
        return group->status;
    R_BN_CTX *ctx = &group->work;
    const int saved = ctx->depth;
    R_BN *t = ri_ec_reserve(&group->work, 1, group->words);
    if (t == nullptr)
        return ri_ec_finish(group, saved);
    if (ri_ec_is_one(&P->z))
        r_bn_copy(t, &P->x, ctx);
    else
        group->method->field_mul(t, &P->x, &P->z, &group->modulus, group);
    r_bn_field_add(&P->y, t, &P->y, &group->modulus, group);
    return ri_ec_finish(group, saved);
}

}  // extern "C"
