/*
 * Reciprocal (Barrett) division and the sliding-window exponentiation over
 * it, which serves even moduli.
 */
#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_mem_int.h"

extern "C" {

// Divides by a fixed modulus through a stored reciprocal, so a run of reductions costs
// multiplications and shifts instead of long divisions. A caller initialises the record, sets the
// modulus, then divides, multiplies or exponentiates; the reciprocal is made by the first division
// that needs it and kept while the working length stays the same. Exponentiation is built on the
// modular product and that on the division, each borrowing context temporaries by raising the
// depth and restoring it before returning.
void r_bn_recp_init(R_BN_RECP *recp, R_MEM *mem)
{
    recp->mem = mem;
    r_bn_init(&recp->m, mem);
    r_bn_init(&recp->recip, mem);
    recp->k = 0;
    recp->bits = 0;
    recp->flags = 0;
}

int r_bn_recp_set(R_BN_RECP *recp, const R_BN *m, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    r_bn_copy(&recp->m, m, ctx);
    r_bn_set_word(&recp->recip, 0, ctx);
    // Length 0 marks the old reciprocal as stale, so the next division that needs one makes it for
    // this modulus.
    recp->k = 0;
    recp->bits = r_bn_bit_length(m);
    return ctx->status;
}

void r_bn_recp_free(R_BN_RECP *recp)
{
    if (recp == NULL)
        return;
    r_bn_free(&recp->m, R_BN_FREE_WIPE);
    r_bn_free(&recp->recip, R_BN_FREE_WIPE);
    if (recp->flags & 1) {
        // The allocator pointer is saved first because the wipe clears the record that holds it.
        R_MEM *mem = recp->mem;
        r_mem_cleanse(recp, sizeof(*recp));
        ri_bn_free(recp, mem);
    }
}

int ri_bn_recp_reciprocal(R_BN *out, const R_BN *m, int n, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    R_BN *t = &ctx->tmp[ctx->depth];
    ctx->depth++;
    r_bn_set_word(t, 0, ctx);
    r_bn_set_bit(t, (unsigned int)n, ctx);
    r_bn_divide(out, NULL, t, m, ctx);
    ctx->depth--;
    return ctx->status;
}

int r_bn_recp_divrem(R_BN *q, R_BN *r, const R_BN *a, R_BN_RECP *recp, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    const R_BN *m = &recp->m;
    if (m->top == 0)
        return ri_bn_fail(ctx, R_BN_ERR_DIV_BY_ZERO);
    // Temporaries stack across nested calls: from depth 0 an exponentiation holds 2, its product
    // 2, this division 3 and the reciprocal 1, before the called number routines take their own.
    int depth = ctx->depth;
    R_BN *t1 = &ctx->tmp[ctx->depth++];
    R_BN *t2 = &ctx->tmp[ctx->depth++];
    if (q == NULL)
        q = &ctx->tmp[ctx->depth++];
    if (r == NULL)
        r = &ctx->tmp[ctx->depth++];
    int aneg = a->neg != 0 && a->top != 0;
    int mneg = m->neg != 0 && m->top != 0;
    if (r_bn_compare_unsigned(a, m, ctx) < 0) {
        r_bn_copy(r, a, ctx);
        r_bn_set_word(q, 0, ctx);
        ctx->depth = depth;
        return ctx->status;
    }
    int bm = recp->bits;
    /* the reciprocal is made for at least twice the modulus length, so the
     * products of one exponentiation share it */
    int n = r_bn_bit_length(a);
    if (n < 2 * bm)
        n = 2 * bm;
    // A dividend longer than twice the modulus forces a new reciprocal, and the next ordinary one
    // forces another, so mixed lengths lose the gain.
    if (n != recp->k) {
        ri_bn_recp_reciprocal(&recp->recip, m, n, ctx);
        recp->k = n;
    }
    r_bn_shift_right(t1, a, (unsigned int)bm, ctx);
    r_bn_mul(t2, t1, &recp->recip, ctx);
    // With m = 7 (3 bits) and a = 40, n is 6 and the reciprocal 64 / 7 = 9; 40 >> 3 = 5, 5 * 9 =
    // 45 and 45 >> 3 = 5, leaving 40 - 35 = 5. q is written before a is read again below, so the
    // two must be different numbers.
    r_bn_shift_right(q, t2, (unsigned int)(n - bm), ctx);
    q->neg = 0;
    r_bn_mul(t2, q, m, ctx);
    t2->neg = 0;
    /* r = |a| - t2 */
    {
        R_BN *abs_a = t1;
        r_bn_copy(abs_a, a, ctx);
        abs_a->neg = 0;
        r_bn_sub(r, abs_a, t2, ctx);
    }
    int corrections = 0;
    // Rounding down makes the estimate too small, never too large: a = 63, m = 7 estimates 7,
    // leaves 14, and two subtractions give 9 and 0.
    while (ctx->status == 0 && r_bn_compare_unsigned(r, m, ctx) >= 0) {
        if (corrections == 3) {
            ri_bn_fail(ctx, R_BN_ERR_RECP);
            break;
        }
        r_bn_sub_unsigned(r, r, m, ctx);
        r_bn_add_word(q, 0, 1, ctx);
        corrections++;
    }
    if (ctx->status == 0) {
        // Signs follow truncating division, so -40 by 7 gives -5 and remainder -5, and a zero
        // result is never negative.
        r->neg = r->top != 0 ? aneg : 0;
        q->neg = q->top != 0 ? (aneg ^ mneg) : 0;
    }
    ctx->depth = depth;
    return ctx->status;
}

int r_bn_recp_mod_mul(R_BN *r, const R_BN *a, const R_BN *b, R_BN_RECP *recp, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    const R_BN *x = a;
    R_BN *t = &ctx->tmp[ctx->depth + 1];
    ctx->depth += 2;
    if (b != NULL) {
        if (a == b)
            r_bn_square(t, a, ctx);
        else
            r_bn_mul(t, a, b, ctx);
        x = t;
    }
    r_bn_recp_divrem(NULL, r, x, recp, ctx);
    ctx->depth -= 2;
    return ctx->status;
}

int r_bn_recp_mod_exp(R_BN *r, const R_BN *a, const R_BN *e, R_BN_RECP *recp, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    const R_BN *m = &recp->m;
    if (m->top == 0)
        return ri_bn_fail(ctx, R_BN_ERR_DIV_BY_ZERO);
    if (e->neg && e->top)
        return ri_bn_fail(ctx, R_BN_ERR_BAD_VALUE);
    int mod_one = m->top == 1 && m->d[0] == 1;
    int depth = ctx->depth;
    R_BN *sq = &ctx->tmp[depth];
    R_BN *tab = &ctx->tmp[depth + 1];
    ctx->depth += 2;
    // Modulus 1 is handled before the zero exponent, since anything to the power 0 is then 0, not
    // 1.
    if (a->top == 0 || mod_one) {
        r_bn_set_word(r, 0, ctx);
        ctx->depth = depth;
        return ctx->status;
    }
    if (e->top == 0) {
        r_bn_set_word(r, 1, ctx);
        ctx->depth = depth;
        return ctx->status;
    }
    int b = r_bn_bit_length(e);
    int width = b <= 17 ? 1 : b <= 127 ? 3 : b <= 255 ? 4 : 5;
    int size = 1 << (width - 1);
    int table_words = (int)((16 * sizeof(R_BN) + sizeof(R_BN_WORD) - 1) / sizeof(R_BN_WORD));
    if (r_bn_grow(tab, table_words > 65 ? table_words : 65, 0, ctx) != 0) {
        ctx->depth = depth;
        return ctx->status;
    }
    // The temporary's word storage serves as raw room for 16 number records, so it must not be
    // used as a number until they are freed.
    R_BN *t = reinterpret_cast<R_BN *>(tab->d);
    for (int i = 0; i < 16; i++)
        r_bn_init(&t[i], ctx->mem);
    /* t[0] = a mod m, made non-negative */
    r_bn_mod(&t[0], a, m, ctx);
    if (ctx->status == 0 && t[0].neg && t[0].top) {
        t[0].neg = 0;
        r_bn_sub(&t[0], m, &t[0], ctx);
    }
    if (e->top == 1 && e->d[0] == 1) {
        r_bn_copy(r, &t[0], ctx);
    } else {
        R_BN acc;
        r_bn_init(&acc, ctx->mem);
        r_bn_recp_mod_mul(sq, &t[0], &t[0], recp, ctx);
        // Entry i becomes a^(2i+1); width 5 needs 16 entries, exactly filling the table.
        for (int i = 1; i < size; i++)
            r_bn_recp_mod_mul(&t[i], &t[i - 1], sq, recp, ctx);
        r_bn_set_word(&acc, 1, ctx);
        int started = 0;
        int i = b - 1;
        while (i >= 0 && ctx->status == 0) {
            if (!r_bn_test_bit(e, (unsigned int)i)) {
                if (started)
                    r_bn_recp_mod_mul(&acc, &acc, &acc, recp, ctx);
                i--;
                continue;
            }
            /* window [i, j] ending at the lowest set bit within reach */
            int j = i - width + 1;
            if (j < 0)
                j = 0;
            // Stops at i at the latest, since that bit is set. At width 3, bits 110 give the
            // window 11, so val is 3 and entry 1 (a^3) is used; the 0 is squared in later.
            while (!r_bn_test_bit(e, (unsigned int)j))
                j++;
            unsigned int val = 0;
            for (int k = i; k >= j; k--)
                val = (val << 1) | (unsigned int)r_bn_test_bit(e, (unsigned int)k);
            if (started)
                for (int k = i; k >= j; k--)
                    r_bn_recp_mod_mul(&acc, &acc, &acc, recp, ctx);
            r_bn_recp_mod_mul(&acc, &acc, &t[(val - 1) / 2], recp, ctx);
            started = 1;
            i = j - 1;
        }
        r_bn_copy(r, &acc, ctx);
        r_bn_free(&acc, R_BN_FREE_WIPE);
    }
    for (int i = 0; i < 16; i++)
        r_bn_free(&t[i], R_BN_FREE_WIPE);
    ctx->depth = depth;
    return ctx->status;
}

}  // extern "C"
