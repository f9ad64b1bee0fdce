/*
 * Greatest common divisor, modular inverse, one modular product and random
 * numbers of a given bit length.
 */
#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_mem_int.h"

extern "C" {

/* Draws random octets from a kernel random object (its generate slot). */
int r_ck_random_generate(void *obj, unsigned char *out, unsigned int *out_len, unsigned int len);

/*
 * Fallback for builds in which the random generator is not linked: the same
 * contract over the random object's method record (the generate routine is
 * its third slot). The generator's own definition replaces this one.
 */
__attribute__((weak)) int r_ck_random_generate(void *obj, unsigned char *out, unsigned int *out_len, unsigned int len)
{
    // The generate routine sits behind two pointer-sized slots that this code does not call, so
    // init and cleanup are there to put it at the right offset. Reordering or dropping a field
    // would call the wrong address.
    struct ri_random_method {
        void *init;
        void *cleanup;
        int (*generate)(void *obj, unsigned char *out, unsigned int *out_len, unsigned int len);
    };
    if (obj == NULL)
        return R_BN_ERR_NULL;
    // The object's first field is taken to be the pointer to its method record, hence the double
    // indirection.
    const ri_random_method *m = *static_cast<const ri_random_method *const *>(obj);
    if (m == NULL || m->generate == NULL)
        return R_BN_ERR_NO_METHOD;
    return m->generate(obj, out, out_len, len);
}

// Works in place: a and b are both destroyed, and *result ends up pointing at one of the two
// records, not at a new one. The caller must pass a >= b. For 12 and 8, two joint halvings give 3
// and 2 with k = 2, the odd steps reduce these to 1 and 0, and 1 shifted left by 2 gives 4.
int r_bn_gcd_binary(R_BN **result, R_BN *a, R_BN *b, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    if ((a->neg && a->top) || (b->neg && b->top))
        return ri_bn_fail(ctx, R_BN_ERR_BAD_VALUE);
    unsigned int k = 0;
    while (b->top != 0 && ctx->status == 0) {
        int ao = a->d[0] & 1, bo = b->d[0] & 1;
        if (ao && bo) {
            // The difference of two odd numbers is even, so the halving loses nothing and the
            // common divisor stays the same.
            r_bn_sub(a, a, b, ctx);
            r_bn_shift_right_one(a, a, ctx);
        } else if (ao) {
            r_bn_shift_right_one(b, b, ctx);
        } else if (bo) {
            r_bn_shift_right_one(a, a, ctx);
        } else {
            r_bn_shift_right_one(a, a, ctx);
            r_bn_shift_right_one(b, b, ctx);
            k++;
            // Halving both keeps their order, so the comparison below can be skipped.
            continue;
        }
        // Restores a >= b, which the next subtraction needs for a result that is not negative.
        if (r_bn_compare(a, b, ctx) < 0) {
            R_BN *t = a;
            a = b;
            b = t;
        }
    }
    if (k != 0)
        r_bn_shift_left(a, a, k, ctx);
    *result = a;
    return ctx->status;
}

int r_bn_gcd(R_BN *r, const R_BN *a, const R_BN *b, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    if ((a->neg && a->top) || (b->neg && b->top))
        return ri_bn_fail(ctx, R_BN_ERR_BAD_VALUE);
    // The inputs are copied because the binary routine overwrites its operands. ctx->depth is not
    // raised, since the shifts, comparisons and subtractions used meanwhile take no temporaries.
    R_BN *x = &ctx->tmp[ctx->depth];
    R_BN *y = &ctx->tmp[ctx->depth + 1];
    if (r_bn_copy(x, a, ctx) != 0 || r_bn_copy(y, b, ctx) != 0)
        return ctx->status;
    R_BN *res = NULL;
    if (r_bn_compare(x, y, ctx) >= 0)
        r_bn_gcd_binary(&res, x, y, ctx);
    else
        r_bn_gcd_binary(&res, y, x, ctx);
    if (ctx->status == 0)
        r_bn_copy(r, res, ctx);
    return ctx->status;
}

// Extended Euclid that tracks only the cofactor of a, as a magnitude with a separate alternating
// sign. For a = 3, n = 7 the quotients are 0, 2, 3; the loop stops with cof = 2, g = 1 and a
// negative sign, so the result is 7 - 2 = 5, and 3 * 5 = 15 = 1 mod 7.
int r_bn_mod_inverse(R_BN *r, const R_BN *a, const R_BN *n, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    /* Defined for a >= 0 and n > 0 only. */
    if (n->top == 0 || n->neg || (a->neg && a->top))
        return ri_bn_fail(ctx, R_BN_ERR_BAD_VALUE);
    int depth = ctx->depth;
    R_BN *X = &ctx->tmp[depth], *Y = &ctx->tmp[depth + 1], *A = &ctx->tmp[depth + 2];
    R_BN *B = &ctx->tmp[depth + 3], *D = &ctx->tmp[depth + 4], *M = &ctx->tmp[depth + 5];
    ctx->depth += 6;
    r_bn_set_word(X, 0, ctx);
    r_bn_set_word(Y, 1, ctx);
    r_bn_copy(A, a, ctx);
    r_bn_copy(B, n, ctx);
    int sign = 1;
    R_BN *cof = X, *g = B;
    while (B->top != 0 && ctx->status == 0) {
        r_bn_divide(D, M, A, B, ctx);
        // A's value is spent once the division is done, so its record takes the new cofactor D * X
        // + Y.
        r_bn_mul(A, D, X, ctx);
        r_bn_add(A, A, Y, ctx);
        sign = -sign;
        if (M->top == 0) {
            cof = X;
            g = B;
            break;
        }
        // Only pointers rotate, no words are copied. The old Y record becomes the next remainder's
        // storage, so the six temporaries stay distinct.
        R_BN *oldY = Y;
        R_BN *T = A;
        A = B;
        B = M;
        Y = X;
        X = T;
        M = oldY;
    }
    if (ctx->status == 0) {
        if (sign < 0)
            r_bn_sub(cof, n, cof, ctx);
        if (g->top == 1 && g->d[0] == 1)
            r_bn_mod(r, cof, n, ctx);
        else
            ri_bn_fail(ctx, R_BN_ERR_NO_INVERSE);
    }
    ctx->depth = depth;
    return ctx->status;
}

int r_bn_mod_mul(R_BN *r, const R_BN *a, const R_BN *b, const R_BN *m, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    // The product goes to a temporary, so r may be the same record as a or b.
    R_BN *t = &ctx->tmp[ctx->depth];
    ctx->depth++;
    if (a == b)
        r_bn_square(t, a, ctx);
    else
        r_bn_mul(t, a, b, ctx);
    r_bn_mod(r, t, m, ctx);
    ctx->depth--;
    return ctx->status;
}

int r_bn_random_bits(R_BN *bn, void *generator, unsigned int bits, int top, int bottom, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    if (bits == 0)
        return ri_bn_fail(ctx, R_BN_ERR_LENGTH);
    unsigned int len = (bits + 7) / 8;
    unsigned int h = (bits - 1) % 8;
    R_BN *buf = &ctx->tmp[ctx->depth];
    buf->top = 0;
    buf->neg = 0;
    // len / 8 + 1 words hold at least len + 1 octets, the amount drawn below: len = 32 gives 5
    // words, or 40 octets.
    if (r_bn_grow(buf, (int)(len / 8) + 1, 0, ctx) != 0)
        return ctx->status;
    unsigned char *p = reinterpret_cast<unsigned char *>(buf->d);
    void *gen = generator != NULL ? generator : ctx->random;
    if (gen == NULL)
        return ri_bn_fail(ctx, R_BN_ERR_NO_RANDOM);
    unsigned int produced = 0;
    int ret = r_ck_random_generate(gen, p, &produced, len + 1);
    if (ret != 0)
        return ri_bn_fail(ctx, ret);
    if (top) {
        // With top set, the two highest of the requested bits are forced to 1. For bits = 9, h is
        // 0 and the pair straddles two octets: p[0] = 1 and the high bit of p[1]. For bits = 10, h
        // is 1 and both lie in p[0].
        if (h == 0) {
            p[0] = 1;
            if (len > 1)
                p[1] |= 0x80;
        } else {
            p[0] |= (unsigned char)((1u << h) | (1u << (h - 1)));
            p[0] &= (unsigned char)((2u << h) - 1);
        }
    } else {
        // Keeps the low h + 1 bits of the first octet: bits = 12 gives h = 3 and mask 0x0F, so the
        // number stays below 2^12.
        p[0] &= (unsigned char)((2u << h) - 1);
    }
    if (bottom)
        p[len - 1] |= 1;
    r_bn_from_bytes(bn, p, len, ctx);
    r_mem_cleanse(p, len + 1 <= buf->dmax * 8 ? len + 1 : len);
    return ctx->status;
}

}  // extern "C"
