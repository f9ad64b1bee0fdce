/*
 * Field inversion: the extended Euclidean algorithm for prime fields (and
 * any odd modulus, such as a group order), and the almost-inverse algorithm
 * for binary fields in three variants that differ in how the field
 * polynomial is added during the final division by x^k. A value without an
 * inverse is an error (10008), never a silent result.
 */
#include <string.h>

#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/ec/ec_local.h"

namespace {

/* Exchanges the values (storage included) of two numbers of one memory
 * object; each record keeps its own flags. */
inline void swap_values(R_BN *x, R_BN *y)
{
    R_BN_WORD *d = x->d;
    x->d = y->d;
    y->d = d;
    int top = x->top;
    x->top = y->top;
    y->top = top;
    unsigned int dmax = x->dmax;
    x->dmax = y->dmax;
    y->dmax = dmax;
    int neg = x->neg;
    x->neg = y->neg;
    y->neg = neg;
}

/* Which way the field polynomial is added to an odd B. */
enum class AddF { Xor, Terms };

int gf2m_invert(R_BN *r, const R_BN *a, const R_BN *f, R_BN_CTX *ctx, int n, R_EC_GROUP *group, AddF how)
{
    if (group != nullptr && group->status != 0)
        return group->status;
    if (ctx->status != 0)
        return ctx->status;
    if (a->top == 0)
        return ri_bn_fail(ctx, R_EC_ERR_NO_INVERSE);
    const int saved = ctx->depth;
    const int words = (f->top > n ? f->top : n) + 1;
    R_BN *t = ri_ec_reserve(ctx, 4, words);
    if (t == nullptr)
        return ctx->status;
    R_BN *U = &t[0], *V = &t[1], *C = &t[2], *B = &t[3];
    /* term positions of f below its degree (for the fixed-field variants) */
    int pos[RI_GF2M_MAX_TERMS];
    int npos = 0;
    if (how == AddF::Terms) {
        int m = r_bn_bit_length(f) - 1;
        pos[npos++] = m;
        for (int i = 0; i < f->top * 64 && npos < RI_GF2M_MAX_TERMS; i++)
            if (i != m && i != 0 && r_bn_test_bit(f, (unsigned int)i))
                pos[npos++] = i;
    }
    r_bn_copy(U, a, ctx);
    r_bn_copy(V, f, ctx);
    r_bn_set_word(B, 1, ctx);
    r_bn_set_word(C, 0, ctx);
    long k = 0;
    while (ctx->status == 0) {
        if (U->top == 0 || ri_ec_is_one(U))
            break;
        while (U->d[0] == 0) {
            r_bn_shift_right(U, U, 64, ctx);
            r_bn_shift_left(C, C, 64, ctx);
            k += 64;
        }
        if ((U->d[0] & 1) == 0) {
            int h = __builtin_ctzll(U->d[0]);
            r_bn_shift_right(U, U, (unsigned int)h, ctx);
            k += h;
            if (ri_ec_is_one(U))
                break;
            r_bn_shift_left(C, C, (unsigned int)h, ctx);
        }
        if (r_bn_bit_length(U) < r_bn_bit_length(V)) {
            swap_values(U, V);
            swap_values(B, C);
        }
        r_bn_xor(U, U, V, ctx);
        r_bn_xor(B, B, C, ctx);
    }
    if (ctx->status == 0 && U->top == 0)
        ri_bn_fail(ctx, R_EC_ERR_NO_INVERSE);
    /* B = B / x^k */
    for (long i = 0; i < k && ctx->status == 0; i++) {
        if (B->top > 0 && (B->d[0] & 1)) {
            if (how == AddF::Xor) {
                r_bn_xor(B, B, f, ctx);
            } else {
                for (int j = 0; j < npos; j++) {
                    if (r_bn_test_bit(B, (unsigned int)pos[j]))
                        r_bn_clear_bit(B, (unsigned int)pos[j]);
                    else
                        r_bn_set_bit(B, (unsigned int)pos[j], ctx);
                }
                /* the constant term is dropped by the shift */
            }
        }
        r_bn_shift_right_one(B, B, ctx);
    }
    if (ctx->status == 0)
        r_bn_copy(r, B, ctx);
    ctx->depth = saved;
    if (group != nullptr && group->status == 0 && ctx->status != 0 && ctx == &group->work)
        group->status = ctx->status;
    return ctx->status;
}

}  // namespace

extern "C" {

int r_bn_xor(R_BN *r, const R_BN *a, const R_BN *b, R_BN_CTX *ctx)
{
    if (ctx->status != 0)
        return ctx->status;
    const R_BN *L = a->top >= b->top ? a : b;
    const R_BN *S = L == a ? b : a;
    if (r != L && r_bn_grow(r, L->top, 1, ctx) != 0)
        return ctx->status;
    for (int i = 0; i < S->top; i++)
        r->d[i] = L->d[i] ^ S->d[i];
    if (r != L) {
        for (int i = S->top; i < L->top; i++)
            r->d[i] = L->d[i];
    }
    r->top = L->top;
    ri_bn_trim(r);
    return 0;
}

int ri_gfp_divmod(R_BN *q, R_BN *rem, const R_BN *x, const R_BN *y, R_BN_CTX *ctx)
{
    /* quotient sign: XOR of the signs; remainder: x's sign (the division's own rules) */
    return r_bn_divide(q, rem, x, y, ctx);
}

int r_ec_gfp_invert(R_BN *r, const R_BN *a, const R_BN *m, R_BN_CTX *ctx, int n)
{
    if (ctx->status != 0)
        return ctx->status;
    if (a->top == 0 || (m->top > 0 && (a->d[0] & 1) == 0 && (m->d[0] & 1) == 0))
        return R_EC_ERR_NO_INVERSE;
    const int saved = ctx->depth;
    R_BN *t = ri_ec_reserve(ctx, 6, n + 2);
    if (t == nullptr)
        return ctx->status;
    R_BN *X0 = &t[0], *X1 = &t[1], *U = &t[2], *V = &t[3], *Q = &t[4], *R = &t[5];
    r_bn_set_word(X0, 0, ctx);
    r_bn_set_word(X1, 1, ctx);
    r_bn_copy(U, a, ctx);
    U->neg = 0;
    r_bn_copy(V, m, ctx);
    V->neg = 0;
    int sign = 1;
    while (V->top != 0 && ctx->status == 0) {
        ri_gfp_divmod(Q, R, U, V, ctx);
        /* T = Q * X0 + X1, kept in Q */
        r_bn_mul(Q, Q, X0, ctx);
        r_bn_add(Q, Q, X1, ctx);
        sign = -sign;
        /* U := V, V := R, X1 := X0, X0 := T by swapping the records */
        swap_values(U, V);
        swap_values(V, R);
        swap_values(X1, X0);
        swap_values(X0, Q);
    }
    if (ctx->status == 0) {
        if (sign < 0)
            r_bn_sub(X1, m, X1, ctx);
        if (ri_ec_is_one(U))
            r_bn_mod(r, X1, m, ctx);
        else
            ri_bn_fail(ctx, R_EC_ERR_NO_INVERSE);
    }
    ctx->depth = saved;
    return ctx->status;
}

int r_ec_field_invert(R_BN *r, const R_BN *a, const R_BN *modulus, R_BN_CTX *ctx, int n)
{
    return r_ec_gfp_invert(r, a, modulus, ctx, n);
}

int r_ec_gf2m_invert_poly(R_BN *r, const R_BN *a, const R_BN *f, R_BN_CTX *ctx, int n, R_EC_GROUP *group)
{
    return gf2m_invert(r, a, f, ctx, n, group, AddF::Xor);
}

int r_ec_gf2m_invert(R_BN *r, const R_BN *a, const R_BN *f, R_BN_CTX *ctx, int n, R_EC_GROUP *group)
{
    return gf2m_invert(r, a, f, ctx, n, group, AddF::Terms);
}

int r_ec_gf2m_invert_trinomial(R_BN *r, const R_BN *a, const R_BN *f, R_BN_CTX *ctx, int n, R_EC_GROUP *group)
{
    return gf2m_invert(r, a, f, ctx, n, group, AddF::Terms);
}

}  // extern "C"
