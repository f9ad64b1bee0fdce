/*
 * Point formulas of the prime records: Jacobian addition and doubling on
 * y^2 = x^3 + a x + b (x = X/Z^2, y = Y/Z^3), with shortcuts for Z = 1 and
 * for a = -3 (no coefficient stored) and a = 0.
 */
#include <string.h>

#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/ec/ec_local.h"

extern "C" {

// Doubles P in place with M = 3 X^2 + a Z^4, S = 4 X Y^2, X3 = M^2 - 2 S, Y3 = M (S - X3) - 8 Y^4
// and Z3 = 2 Y Z. Modulo 17 with a = 2, the point (5, 1) gives M = 9, S = 3, X3 = 7, Y3 = 7 and Z3
// = 2, which is (6, 3) in affine form.
int r_ec_gfp_point_double(R_EC_POINT *P, R_EC_GROUP *group)
{
    if (group->status != 0)
        return group->status;
    if (P->infinity)
        return 0;
    const int saved = group->work.depth;
    R_BN *t = ri_ec_reserve(&group->work, 3, group->words);
    if (t == nullptr)
        return ri_ec_finish(group, saved);
    R_BN *t1 = &t[0], *t2 = &t[1], *t3 = &t[2];
    const R_EC_METHOD *m = group->method;
    const R_BN *p = &group->modulus;
    R_BN *X = &P->x, *Y = &P->y, *Z = &P->z;
    R_BN *a = group->a;
    const bool z_one = ri_ec_is_one(Z);
    // Each branch leaves M in t1 and Z3 in Z. Z3 is formed here because Y is reused further down.
    if (a != nullptr) {
        m->field_sqr(t2, X, p, group);
        r_bn_field_double(t3, t2, p, group);
        if (z_one) {
            r_bn_field_add(t1, t2, t3, p, group);
            if (!ri_ec_is_zero(a))
                r_bn_field_add(t1, t1, a, p, group);
            r_bn_field_double(Z, Y, p, group);
        } else {
            if (!ri_ec_is_zero(a)) {
                r_bn_field_add(t3, t2, t3, p, group);
                m->field_sqr(t1, Z, p, group);
                m->field_sqr(t2, t1, p, group);
                m->field_mul(t1, t2, a, p, group);
                r_bn_field_add(t1, t3, t1, p, group);
            } else {
                r_bn_field_add(t1, t2, t3, p, group);
            }
            m->field_mul(t2, Y, Z, p, group);
            r_bn_field_double(Z, t2, p, group);
        }
    } else {
        // With a = -3, M factors as 3 (X - Z^2)(X + Z^2), which replaces the squarings for X^2 and
        // Z^4 by one product. For Z = 1 the product is simply X^2 - 1. The factor 3 is applied
        // after both cases.
        if (z_one) {
            m->field_sqr(t1, X, p, group);
            r_bn_set_word(t2, 1, &group->work);
            r_bn_field_sub(t1, t1, t2, p, group);
            r_bn_field_double(Z, Y, p, group);
        } else {
            m->field_sqr(t1, Z, p, group);
            r_bn_field_add(t2, X, t1, p, group);
            r_bn_field_sub(t3, X, t1, p, group);
            m->field_mul(t1, t2, t3, p, group);
            m->field_mul(t2, Y, Z, p, group);
            r_bn_field_double(Z, t2, p, group);
        }
        r_bn_field_double(t2, t1, p, group);
        r_bn_field_add(t1, t1, t2, p, group);
    }
    // Z3 = 2 Y Z vanishes when Y is zero, which marks a point of order two, so its double is
    // infinity. The zero is believed only while no error is recorded.
    if (group->status == 0 && group->work.status == 0 && ri_ec_is_zero(Z)) {
        P->infinity = 1;
        return ri_ec_finish(group, saved);
    }
    m->field_sqr(t2, Y, p, group);
    // Y^2 is already in t2, so Y can hold M and leave t1 free for S.
    r_bn_copy(Y, t1, &group->work);
    m->field_mul(t1, t2, X, p, group);
    r_bn_field_quadruple(t1, t1, p, group);
    m->field_sqr(t3, Y, p, group);
    r_bn_field_sub(t3, t3, t1, p, group);
    r_bn_field_sub(X, t3, t1, p, group);
    m->field_sqr(t3, t2, p, group);
    r_bn_field_quadruple(t3, t3, p, group);
    // Four times Y^4 and then twice that gives the 8 Y^4 that Y3 subtracts.
    r_bn_field_double(t3, t3, p, group);
    r_bn_field_sub(t2, t1, X, p, group);
    m->field_mul(t1, Y, t2, p, group);
    r_bn_field_sub(Y, t1, t3, p, group);
    return ri_ec_finish(group, saved);
}

// Sets P to P + Q from H = U2 - U1 and R = S2 - S1, the differences of x and y over a common
// denominator. Modulo 17 with a = 2, (5, 1) + (6, 3) gives H = 1, R = 2, V = 11, X = 4 - 11 = 10
// and W = 11 - 20 = 8. Then 8 * 2 - 4 = 12 is halved to Y = 6, so the sum is (10, 6).
int r_ec_gfp_point_add(R_EC_POINT *P, const R_EC_POINT *Qc, R_EC_GROUP *group)
{
    if (group->status != 0)
        return group->status;
    if (Qc->infinity)
        return 0;
    R_BN_CTX *ctx = &group->work;
    const int n = group->words;
    if (P->infinity) {
        r_ec_point_copy(P, Qc, group);
        r_ec_point_reserve(P, n, ctx);
        return ri_ec_finish(group, ctx->depth);
    }
    /* the field entries grow their operands: Q's numbers are grown here once */
    R_EC_POINT *Q = const_cast<R_EC_POINT *>(Qc);
    // Equal coordinates go straight to doubling, which also covers P and Q being the same object;
    // past this test P is overwritten while Q is still read. Equal points with different Z values
    // are found below when H and R are both zero.
    if (r_bn_compare_unsigned(&P->x, &Q->x, ctx) == 0 && r_bn_compare_unsigned(&P->y, &Q->y, ctx) == 0 &&
        r_bn_compare_unsigned(&P->z, &Q->z, ctx) == 0)
        return r_ec_gfp_point_double(P, group);
    const int saved = ctx->depth;
    R_BN *t = ri_ec_reserve(&group->work, 6, group->words);
    if (t == nullptr)
        return ri_ec_finish(group, saved);
    const R_EC_METHOD *m = group->method;
    const R_BN *p = &group->modulus;
    R_BN *U1 = &t[0], *U2 = &t[1], *S1 = &t[2], *S2 = &t[3], *H = &t[4], *R = &t[5];
    R_BN *X1 = &P->x, *Y1 = &P->y, *Z1 = &P->z;
    R_BN *X2 = &Q->x, *Y2 = &Q->y, *Z2 = &Q->z;
    r_bn_expand(X1, n, ctx);
    r_bn_expand(Y1, n, ctx);
    r_bn_expand(Z1, n, ctx);
    const bool z1_one = ri_ec_is_one(Z1), z2_one = ri_ec_is_one(Z2);
    if (z1_one) {
        r_bn_copy(U2, X2, ctx);
        r_bn_copy(S2, Y2, ctx);
    } else {
        // H only serves as scratch here for Z1^2 and then Z1^3; its real value is set once both
        // points are scaled.
        m->field_sqr(H, Z1, p, group);
        m->field_mul(U2, X2, H, p, group);
        m->field_mul(H, H, Z1, p, group);
        m->field_mul(S2, Y2, H, p, group);
    }
    if (z2_one) {
        r_bn_copy(U1, X1, ctx);
        r_bn_copy(S1, Y1, ctx);
    } else {
        m->field_sqr(H, Z2, p, group);
        m->field_mul(U1, X1, H, p, group);
        m->field_mul(S1, Y1, H, p, group);
        m->field_mul(S1, S1, Z2, p, group);
    }
    r_bn_field_sub(H, U2, U1, p, group);
    r_bn_field_sub(R, S2, S1, p, group);
    // A zero H means the same affine x. A zero R as well means the same point, where the addition
    // formula breaks down and doubling must take over; otherwise the points are negatives and
    // cancel.
    if (group->status == 0 && ctx->status == 0 && ri_ec_is_zero(H)) {
        if (ri_ec_is_zero(R)) {
            // This drops the six temporaries first, as the doubling reserves its own.
            ctx->depth = saved;
            return r_ec_gfp_point_double(P, group);
        }
        P->infinity = 1;
        return ri_ec_finish(group, saved);
    }
    /* T1 = U1 + U2 in U1, T2 = S1 + S2 in S1 */
    r_bn_field_add(U1, U1, U2, p, group);
    r_bn_field_add(S1, S1, S2, p, group);
    // Z3 is Z1 Z2 H, and a factor known to be one is left out.
    if (z1_one && z2_one) {
        r_bn_copy(Z1, H, ctx);
    } else if (z1_one) {
        m->field_mul(Z1, H, Z2, p, group);
    } else if (z2_one) {
        m->field_mul(Z1, Z1, H, p, group);
    } else {
        m->field_mul(Z1, Z1, H, p, group);
        m->field_mul(Z1, Z1, Z2, p, group);
    }
    if (group->status == 0 && ctx->status == 0 && ri_ec_is_zero(Z1)) {
        P->infinity = 1;
        return ri_ec_finish(group, saved);
    }
    m->field_sqr(U2, H, p, group);      /* H^2 */
    m->field_mul(S2, H, U2, p, group);  /* H^3 */
    m->field_mul(U2, U2, U1, p, group); /* V = H^2 T1 */
    // X1 can be reused now, since its scaled value is already part of U1 and H.
    m->field_sqr(X1, R, p, group);
    r_bn_field_sub(X1, X1, U2, p, group); /* X = R^2 - V */
    r_bn_field_double(H, X1, p, group);
    r_bn_field_sub(U2, U2, H, p, group); /* W = V - 2X */
    m->field_mul(U2, U2, R, p, group);   /* W R */
    m->field_mul(S1, S1, S2, p, group);  /* T2 H^3 */
    r_bn_field_sub(Y1, U2, S1, p, group);
    // The formula yields 2 Y3, so a halving in the field finishes it. The halving works on n
    // words, hence Y1 is grown first, and neither step runs after an error.
    if (ctx->status == 0)
        r_bn_expand(Y1, n, ctx);
    if (group->status == 0 && ctx->status == 0)
        m->field_halve(Y1, p, n, group);
    return ri_ec_finish(group, saved);
}

int r_ec_gfp_point_double_n(R_EC_POINT *P, int k, R_EC_GROUP *group)
{
    if (group->status != 0)
        return group->status;
    // Infinity ends the run early, as further doublings cannot change it. The return value of each
    // doubling is dropped, so a failure is noticed only through group->status.
    for (int i = 0; i < k && !P->infinity && group->status == 0; i++)
        r_ec_gfp_point_double(P, group);
    return group->status;
}

int r_ec_gfp_point_make_affine(R_EC_POINT *P, R_EC_GROUP *group)
{
    if (group->status != 0)
        return group->status;
    R_BN_CTX *ctx = &group->work;
    // A zero Z is treated as infinity too, and the point is rewritten as (0, 0) with Z = 1 and the
    // flag set.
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
    const R_BN *p = &group->modulus;
    /* A Z without an inverse means a fault upstream: reported, never taken
     * silently as the point at infinity. */
    int rc = r_ec_group_field_invert(t, &P->z, p, ctx, group->words, group);
    if (rc != 0) {
        // The first error recorded in the group wins; x, y and z are still as they came in.
        if (group->status == 0)
            group->status = rc;
        return ri_ec_finish(group, saved);
    }
    // Z is spare once its inverse is in t, so it holds 1/Z^2 for x, and t then becomes 1/Z^3 for
    // y. Modulo 17, (7, 7) with Z = 2 has the inverse 9, then 13 and 15, which gives x = 6 and y =
    // 3. Z must be set to 1 afterwards.
    m->field_sqr(&P->z, t, p, group);
    m->field_mul(&P->x, &P->x, &P->z, p, group);
    m->field_mul(t, t, &P->z, p, group);
    m->field_mul(&P->y, &P->y, t, p, group);
    r_bn_set_word(&P->z, 1, ctx);
    return ri_ec_finish(group, saved);
}

int r_ec_gfp_point_negate(R_EC_POINT *P, R_EC_GROUP *group)
{
    if (group->status != 0)
        return group->status;
    // The negative has y replaced by p - y, so 3 becomes 14 modulo 17. Zero is skipped because p -
    // 0 would leave p itself, which is not a reduced value. The unsigned subtraction needs y to be
    // no larger than p. X and Z stay as they are.
    if (!ri_ec_is_zero(&P->y))
        r_bn_sub_unsigned(&P->y, &group->modulus, &P->y, &group->work);
    return ri_ec_finish(group, group->work.depth);
}

}  // extern "C"
