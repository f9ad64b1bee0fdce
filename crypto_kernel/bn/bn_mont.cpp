/*
 * Montgomery context, word-level Montgomery reduction, the Montgomery
 * product and the self-contained Montgomery exponentiation.
 */
#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_mem_int.h"

extern "C" {

// Leaves flags at 0, which marks a context living in the caller's storage: r_bn_mont_ctx_free then
// releases the three numbers but not the structure itself.
void r_bn_mont_ctx_init(R_BN_MONT *mont, R_MEM *mem)
{
    mont->mem = mem;
    mont->set = 0;
    mont->n = 0;
    r_bn_init(&mont->RR, mem);
    r_bn_init(&mont->N, mem);
    r_bn_init(&mont->Ni, mem);
    mont->n0 = 0;
    mont->flags = 0;
}

int r_bn_mont_ctx_new(R_BN_MONT **out, R_MEM *mem)
{
    *out = NULL;
    if (mem == NULL)
        return R_BN_ERR_NO_MEMORY_OBJ;
    void *p = NULL;
    int ret = ri_bn_alloc(&p, sizeof(R_BN_MONT), mem, 1);
    if (ret != 0)
        return ret;
    R_BN_MONT *m = static_cast<R_BN_MONT *>(p);
    r_bn_mont_ctx_init(m, mem);
    // Must follow the init call, which clears flags. Bit 0 tells r_bn_mont_ctx_free that the
    // structure was allocated here and has to be given back to its memory object.
    m->flags = 1;
    *out = m;
    return 0;
}

// Returns -w^-1 mod 2^64 for odd w, one bit of the inverse per step. Before step k, w*b is 1 mod
// 2^k; if bit k of the product is set, adding 2^k to b clears it because w is odd. For w = 7: b
// starts at 3, 21 mod 8 = 5 exceeds 4 so b = 7, 49 mod 16 = 1 changes nothing, 49 mod 32 = 17
// exceeds 16 so b = 23, and 7*23 = 161 is 1 mod 32.
R_BN_WORD r_bn_mont_n0(R_BN_WORD w)
{
    R_BN_WORD b = (w & 3) == 3 ? 3 : 1;
    for (int k = 2; k <= 63; k++) {
        R_BN_WORD c = (R_BN_WORD)1 << k;
        // At k = 63 the shift wraps to 0, so the mask becomes all ones as needed.
        R_BN_WORD mask = (c << 1) - 1;
        if (((w * b) & mask) > c)
            b += c;
    }
    return (R_BN_WORD)0 - b;
}

int r_bn_mont_ctx_set(R_BN_MONT *mont, const R_BN *N, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    if (N->top == 0)
        return ri_bn_fail(ctx, R_BN_ERR_DIV_BY_ZERO);
    if (r_bn_copy(&mont->N, N, ctx) != 0)
        return ctx->status;
    mont->N.neg = 0;
    mont->set = 1;
    // Rounds up to whole words: 1024 bits give 16, 1025 give 17.
    int n = (r_bn_bit_length(N) + 63) / 64;
    mont->n = n;
    mont->n0 = r_bn_mont_n0(N->d[0]);
    r_bn_set_word(&mont->RR, 0, ctx);
    // With R = 2^(64n) this is R^2, reduced on the next step. A Montgomery product with RR
    // therefore turns x into xR mod N.
    r_bn_set_bit(&mont->RR, (unsigned int)(128 * n), ctx);
    r_bn_mod(&mont->RR, &mont->RR, &mont->N, ctx);
    if (r_bn_grow(&mont->RR, n, 1, ctx) != 0)
        return ctx->status;
    // The remainder may have fewer than n significant words, yet readers such as radix_square load
    // all n.
    for (int i = mont->RR.top; i < n; i++)
        mont->RR.d[i] = 0;
    /* the modulus is read as n full words by the kernels */
    if (r_bn_grow(&mont->N, n, 1, ctx) != 0)
        return ctx->status;
    return ctx->status;
}

void r_bn_mont_ctx_free(R_BN_MONT *mont)
{
    if (mont == NULL)
        return;
    r_bn_free(&mont->RR, R_BN_FREE_WIPE);
    r_bn_free(&mont->N, R_BN_FREE_WIPE);
    r_bn_free(&mont->Ni, R_BN_FREE_WIPE);
    if (mont->flags & 1) {
        // Read before the wipe, which erases the pointer along with the rest of the structure.
        R_MEM *mem = mont->mem;
        r_mem_cleanse(mont, sizeof(*mont));
        ri_bn_free(mont, mem);
    }
}

/* three-word column accumulator (c0, c1, c2) += x */
#define RI_ACC(c0, c1, c2, x)                                       \
    do {                                                            \
        unsigned __int128 p_ = (x);                                 \
        R_BN_WORD lo_ = (R_BN_WORD)p_, hi_ = (R_BN_WORD)(p_ >> 64); \
        (c0) += lo_;                                                \
        hi_ += (c0) < lo_;                                          \
        (c1) += hi_;                                                \
        (c2) += (c1) < hi_;                                         \
    } while (0)
// The cast comes before the multiplication so that the full 128-bit product is formed.
#define RI_ACC_MUL(c0, c1, c2, x, y) RI_ACC(c0, c1, c2, (unsigned __int128)(x) * (y))

// Computes t / 2^(64n) mod N and destroys t, which holds 2n words. t must be below N * 2^(64n), so
// that the quotient is below 2N and one subtraction is enough.
void r_bn_mont_reduce_words(R_BN_WORD *r, R_BN_WORD *t, const R_BN_WORD *N, int n, R_BN_WORD n0)
{
    /* Column by column over t + m*N: the quotient word m[k] replaces t[k]
     * once column k is summed, and each upper column's sum replaces t[k]. */
    R_BN_WORD c0 = 0, c1 = 0, c2 = 0;
    for (int k = 0; k < n; k++) {
        RI_ACC(c0, c1, c2, t[k]);
        int j = 0;
        for (; j + 4 <= k; j += 4) {
            RI_ACC_MUL(c0, c1, c2, t[j], N[k - j]);
            RI_ACC_MUL(c0, c1, c2, t[j + 1], N[k - j - 1]);
            RI_ACC_MUL(c0, c1, c2, t[j + 2], N[k - j - 2]);
            RI_ACC_MUL(c0, c1, c2, t[j + 3], N[k - j - 3]);
        }
        for (; j < k; j++)
            RI_ACC_MUL(c0, c1, c2, t[j], N[k - j]);
        // Makes c0 + m*N[0] a multiple of 2^64, so the shift below drops a zero word.
        R_BN_WORD m = c0 * n0;
        t[k] = m;
        RI_ACC_MUL(c0, c1, c2, m, N[0]);
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
    for (int k = n; k < 2 * n; k++) {
        RI_ACC(c0, c1, c2, t[k]);
        // Starts where k - j is n - 1, the top word of N. All t[j] read here are quotient words
        // from the first loop.
        int j = k - n + 1;
        for (; j + 4 <= n; j += 4) {
            RI_ACC_MUL(c0, c1, c2, t[j], N[k - j]);
            RI_ACC_MUL(c0, c1, c2, t[j + 1], N[k - j - 1]);
            RI_ACC_MUL(c0, c1, c2, t[j + 2], N[k - j - 2]);
            RI_ACC_MUL(c0, c1, c2, t[j + 3], N[k - j - 3]);
        }
        for (; j < n; j++)
            RI_ACC_MUL(c0, c1, c2, t[j], N[k - j]);
        t[k] = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
    R_BN_WORD carry = c0;
    R_BN_WORD borrow = RI_SUB(r, t + n, N, n);
    /* keep r (upper - N) unless the upper half was below N: borrow and no carry */
    int flag = (int)(borrow + 2 * carry) - 1;
    // The flag is 0 just for borrow 1 with carry 0; no borrow gives -1, and borrow with carry
    // gives 2.
    ri_bn_words_select(flag, r, r, t + n, n);
}

void ri_mont_reduce_generic(R_BN_WORD *out, R_BN_WORD *t, const R_BN_WORD *n, int count, R_BN_WORD n0)
{
    r_bn_mont_reduce_words(out, t, n, count, n0);
}

int r_bn_mont_mul(R_BN *r, const R_BN *a, const R_BN *b, R_BN_MONT *mont, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    if (a->top == 0 || b->top == 0)
        return r_bn_set_word(r, 0, ctx);
    int n = mont->n;
    R_BN *T = &ctx->tmp[ctx->depth];
    if (r_bn_grow(T, 2 * n, 0, ctx) != 0 || r_bn_grow(r, 2 * n, 1, ctx) != 0)
        return ctx->status;
    // Compares pointers, not values: equal numbers in separate objects take the general product.
    if (a == b) {
        R_BN *S = &ctx->tmp[ctx->depth + 1];
        if (r_bn_grow(S, 2 * a->top, 0, ctx) != 0)
            return ctx->status;
        ri_bn_word_table.sqr_school(T->d, a->d, a->top, S->d);
    } else {
        ri_bn_word_table.mul_school(T->d, a->d, a->top, b->d, b->top);
    }
    // The product fills a->top + b->top words, but the reduction reads 2n. With n = 16 and tops 16
    // and 15, word 31 is cleared.
    for (int i = a->top + b->top; i < 2 * n; i++)
        T->d[i] = 0;
    T->top = 2 * n;
    r_bn_mont_reduce_words(r->d, T->d, mont->N.d, n, mont->n0);
    r->top = n;
    r->neg = 0;
    ri_bn_trim(r);
    return 0;
}

int r_bn_mont_reduce(R_BN *r, const R_BN *a, R_BN_MONT *mont, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    if (a->top == 0 || mont->N.top == 0)
        return r_bn_set_word(r, 0, ctx);
    int n = mont->n, k = mont->N.top;
    R_BN *T = &ctx->tmp[ctx->depth];
    if (r_bn_copy(T, a, ctx) != 0 || r_bn_grow(r, k + n + 1, 1, ctx) != 0 || r_bn_expand(T, k + n + 1, ctx) != 0)
        return ctx->status;
    T->top = k + n + 1;
    R_BN_WORD carry = 0;
    for (int i = 0; i < k; i++) {
        R_BN_WORD m = T->d[i] * mont->n0;
        R_BN_WORD c = RI_MUL_ADD(T->d + i, mont->N.d, k, m);
        R_BN_WORD x = c + carry;
        // At most one of c1 and c2 is set, since two words plus a carry bit stay below 2^65.
        R_BN_WORD c1 = x < c;
        R_BN_WORD y = T->d[i + n] + x;
        R_BN_WORD c2 = y < x;
        T->d[i + n] = y;
        carry = c1 + c2;
    }
    T->d[n + k] = carry;
    for (int i = 0; i <= k; i++)
        r->d[i] = T->d[n + i];
    r->top = k + 1;
    r->neg = a->neg;
    ri_bn_trim(r);
    if (r_bn_compare_unsigned(r, &mont->N, ctx) >= 0) {
        int neg = r->neg;
        r_bn_sub_unsigned(r, r, &mont->N, ctx);
        // Restores the sign lost to the unsigned subtraction, but never gives zero a minus sign.
        if (r->top)
            r->neg = neg;
    }
    return ctx->status;
}

int r_bn_mont_mod_exp(R_BN *r, const R_BN *a, const R_BN *e, R_BN_MONT *mont, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    if (mont->N.top == 0 || !(mont->N.d[0] & 1))
        return ri_bn_fail(ctx, R_BN_ERR_BAD_VALUE);
    /* a negative exponent has no meaning here (no inverse is formed) */
    if (e->neg && e->top)
        return ri_bn_fail(ctx, R_BN_ERR_BAD_VALUE);
    // Modulo 1 every residue is 0, even x^0.
    int mod_one = mont->N.top == 1 && mont->N.d[0] == 1;
    /* x^0 is 1, 0^0 included; only then is a zero base 0 */
    if (e->top == 0)
        return r_bn_set_word(r, mod_one ? 0 : 1, ctx);
    if (a->top == 0)
        return r_bn_set_word(r, 0, ctx);
    if (e->top == 1 && e->d[0] == 1) {
        /* x^1 is x reduced below the modulus */
        r_bn_mod(r, a, &mont->N, ctx);
        if (ctx->status == 0 && r->neg && r->top) {
            // Maps a negative remainder into range: -3 modulo 7 becomes 7 - 3 = 4.
            r->neg = 0;
            r_bn_sub(r, &mont->N, r, ctx);
        }
        return ctx->status;
    }
    int depth = ctx->depth;
    int n = mont->n;
    unsigned char *prog = NULL;
    R_BN_EXP_STATE *st = NULL;
    /* r must not be the exponent: the result is written before the program is freed only */
    int ret = ri_bn_exp_setup_common(&st, NULL, mont, n, ctx->mem, &prog, r, a, NULL, e, NULL, 8, 0, ctx);
    if (ret == 0 && ctx->status == 0 && st != NULL) {
        R_BN_WORD *storage = st->storage->d;
        // Leaves 2n words for acc before the squaring scratch begins at 6n.
        st->acc = storage + 4 * n;
        st->sqr_scratch = storage + 6 * n;
        ri_modmul_set_word_callbacks(st);
        // Runs after the word callbacks are installed because it overwrites them when size and
        // processor allow, and otherwise leaves them in place.
        ri_mont_adx_select(st);
        if (!ri_mont_ifma_run_state(st, r))
            ri_modmul_exp_run(st, r_bn_exp_precompute, r);
    }
    r_bn_exp_program_free(prog, ctx->mem);
    // Restores the caller's temporary depth on success and failure alike.
    ctx->depth = depth;
    return ctx->status ? ctx->status : ret;
}

}  // extern "C"
