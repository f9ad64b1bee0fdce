/*
 * Multiplication, squaring and long division (Knuth's algorithm D on 64-bit
 * words), and the operations with one word.
 */
#include "crypto_kernel/bn/bn_local.h"

extern "C" {

// Signed-magnitude arithmetic on arrays of 64-bit words, lowest word first, where top counts the
// words in use and neg holds the sign. The public functions return early once ctx->status is set,
// so callers can chain calls and look at the status at the end. Scratch numbers come from ctx->tmp
// starting at ctx->depth, so a function that holds a slot across a call must raise depth first, as
// r_bn_mod_mul_div does. Long division normalises its operands, finds one quotient word per step
// and shifts the remainder back.
int r_bn_mul(R_BN *r, const R_BN *a, const R_BN *b, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    if (a->top == 0 || b->top == 0)
        return r_bn_set_word(r, 0, ctx);
    int neg = (a->neg != 0) ^ (b->neg != 0);
    // The product is written while a and b are still being read, so an aliased result is built in
    // a scratch slot and copied.
    R_BN *p = (r == a || r == b) ? &ctx->tmp[ctx->depth + 1] : r;
    int n = a->top + b->top;
    if (r_bn_grow(p, n, 1, ctx) != 0)
        return ctx->status;
    if (a->top >= b->top)
        ri_bn_word_table.mul_school(p->d, a->d, a->top, b->d, b->top);
    else
        ri_bn_word_table.mul_school(p->d, b->d, b->top, a->d, a->top);
    p->top = n;
    ri_bn_trim(p);
    p->neg = 0;
    if (p != r)
        r_bn_copy(r, p, ctx);
    r->neg = neg;
    return ctx->status;
}

int r_bn_square(R_BN *r, const R_BN *a, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    if (a->top == 0)
        return r_bn_set_word(r, 0, ctx);
    int n = a->top;
    R_BN *p = (r == a) ? &ctx->tmp[ctx->depth + 1] : r;
    // Must differ from the slot that p may take, since sqr_school uses both at once.
    R_BN *scratch = &ctx->tmp[ctx->depth];
    if (r_bn_grow(p, 2 * n, 1, ctx) != 0 || r_bn_grow(scratch, 2 * n, 0, ctx) != 0)
        return ctx->status;
    p->top = 2 * n;
    p->neg = 0;
    ri_bn_word_table.sqr_school(p->d, a->d, n, scratch->d);
    // The square of an n-word number has 2n or 2n - 1 words, so one test trims it: 3 squared is 9
    // and leaves the second word zero.
    if (p->d[2 * n - 1] == 0)
        p->top--;
    if (p != r)
        r_bn_copy(r, p, ctx);
    return ctx->status;
}

int r_bn_mul_word(R_BN *bn, R_BN_WORD w, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    if (w == 0)
        return r_bn_set_word(bn, 0, ctx);
    if (bn->top == 0)
        return 0;
    if (r_bn_grow(bn, bn->top + 1, 1, ctx) != 0)
        return ctx->status;
    // The sign stays as it was and a carry becomes a new top word: 2^64 - 1 times 2 leaves 2^64 -
    // 2 with carry 1, so top goes from 1 to 2.
    R_BN_WORD c = RI_MUL(bn->d, bn->d, bn->top, w);
    if (c != 0)
        bn->d[bn->top++] = c;
    return 0;
}

static void ri_shift_words_left(R_BN_WORD *out, const R_BN_WORD *in, int n, int sh, R_BN_WORD *top)
{
    /* out[0..n) = in << sh, the bits shifted out go to *top (out may not be in) */
    if (sh == 0) {
        // The general loop would shift right by 64 here, which is undefined for a 64-bit word.
        for (int i = 0; i < n; i++)
            out[i] = in[i];
        if (top)
            *top = 0;
        return;
    }
    R_BN_WORD carry = 0;
    for (int i = 0; i < n; i++) {
        R_BN_WORD x = in[i];
        out[i] = (x << sh) | carry;
        carry = x >> (64 - sh);
    }
    if (top)
        *top = carry;
}

// Truncating division: the quotient rounds toward zero and the remainder takes the sign of a, so
// -7 by 2 gives -3 and -1. Either output may be NULL.
int r_bn_divide(R_BN *q, R_BN *r, const R_BN *a, const R_BN *d, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    if (d->top == 0)
        return ri_bn_fail(ctx, R_BN_ERR_DIV_BY_ZERO);
    if (d->top == 1 && d->d[0] == 1) {
        int neg = (a->neg != 0) ^ (d->neg != 0);
        if (r != NULL)
            r_bn_set_word(r, 0, ctx);
        if (q != NULL) {
            r_bn_copy(q, a, ctx);
            if (ctx->status == 0)
                q->neg = q->top == 0 ? 0 : neg;
        }
        return ctx->status;
    }
    // Handling |a| < |d| here also guarantees that m below is not negative.
    if (r_bn_compare_unsigned(a, d, ctx) < 0) {
        if (r != NULL) {
            r_bn_copy(r, a, ctx);
            if (ctx->status == 0 && r->top == 0)
                r->neg = 0;
        }
        if (q != NULL)
            r_bn_set_word(q, 0, ctx);
        return ctx->status;
    }
    int aneg = a->neg != 0;
    int qneg = (a->neg != 0) ^ (d->neg != 0);
    int depth = ctx->depth;
    R_BN *T = &ctx->tmp[depth];
    R_BN *A = &ctx->tmp[depth + 1];
    R_BN *D = &ctx->tmp[depth + 2];
    R_BN *Q = q != NULL ? q : &ctx->tmp[depth + 4];
    int dt = d->top, at = a->top;
    // Shifting both operands by sh sets the top bit of the divisor, which keeps the estimate qhat
    // at most two too large. A top word of 5 has 3 bits, so sh is 61.
    int sh = 64 - r_bn_word_bit_length(d->d[dt - 1]);
    if (r_bn_grow(D, dt, 0, ctx) != 0 || r_bn_grow(A, at + 1, 0, ctx) != 0 || r_bn_grow(T, dt + 1, 0, ctx) != 0)
        return ctx->status;
    ri_shift_words_left(D->d, d->d, dt, sh, NULL);
    ri_shift_words_left(A->d, a->d, at, sh, &A->d[at]);
    int m = at - dt;
    // On this path a and d have been copied by now, so q may be the same object as either of them.
    if (r_bn_grow(Q, m + 1, 0, ctx) != 0)
        return ctx->status;
    R_BN_WORD *u = A->d, *v = D->d, *t = T->d;
    R_BN_WORD d1 = v[dt - 1], d0 = dt >= 2 ? v[dt - 2] : 0;
    for (int j = m; j >= 0; j--) {
        R_BN_WORD u2 = u[j + dt], u1 = u[j + dt - 1], u0 = (dt >= 2) ? u[j + dt - 2] : 0;
        R_BN_WORD qhat, rhat;
        int rhat_overflow = 0;
        // The running remainder stays below the divisor, so u2 can at most equal d1. The two-word
        // division would overflow then, and the largest word serves as the estimate.
        if (u2 >= d1) {
            qhat = ~(R_BN_WORD)0;
            /* rhat = u2*B + u1 - qhat*d1 = u1 + d1 (when u2 == d1) */
            rhat = u1 + d1;
            rhat_overflow = rhat < u1;
        } else {
            qhat = ri_word_div(u2, u1, d1);
            rhat = u1 - qhat * d1;
        }
        // Lowers qhat while qhat * d0 exceeds rhat * B + u0, with B = 2^64. Once rhat no longer
        // fits in a word the right side is the larger one, so no further test is needed.
        for (int corr = 0; corr < 2 && !rhat_overflow; corr++) {
            R_BN_WORD ph, pl = ri_word_mul(&ph, qhat, d0);
            if (ph > rhat || (ph == rhat && pl > u0)) {
                qhat--;
                R_BN_WORD nr = rhat + d1;
                rhat_overflow = nr < rhat;
                rhat = nr;
            } else {
                break;
            }
        }
        t[dt] = RI_MUL(t, v, dt, qhat);
        R_BN_WORD borrow = RI_SUB(u + j, u + j, t, dt + 1);
        // A borrow means qhat was still one too large. Adding the divisor back once repairs the
        // window, and the carry into its top word cancels the borrow.
        if (borrow) {
            qhat--;
            R_BN_WORD c = RI_ADD(u + j, u + j, v, dt);
            u[j + dt] += c;
        }
        Q->d[j] = qhat;
    }
    Q->top = m + 1;
    ri_bn_trim(Q);
    Q->neg = Q->top == 0 ? 0 : qneg;
    if (r != NULL) {
        if (r_bn_grow(r, dt, 0, ctx) != 0)
            return ctx->status;
        // The low dt words of u hold the remainder shifted left by sh, so it is shifted back; sh
        // == 0 is split off to avoid a shift by 64.
        if (sh == 0) {
            for (int i = 0; i < dt; i++)
                r->d[i] = u[i];
        } else {
            for (int i = 0; i < dt - 1; i++)
                r->d[i] = (u[i] >> sh) | (u[i + 1] << (64 - sh));
            r->d[dt - 1] = u[dt - 1] >> sh;
        }
        r->top = dt;
        ri_bn_trim(r);
        r->neg = r->top == 0 ? 0 : aneg;
    }
    return ctx->status;
}

int r_bn_mod(R_BN *r, const R_BN *a, const R_BN *d, R_BN_CTX *ctx)
{
    return r_bn_divide(NULL, r, a, d, ctx);
}

// Works on the magnitude and ignores the sign of bn. For 2^64 + 3 and w = 10 the top word leaves
// 1, then (2^64 + 3) mod 10 gives 9.
int r_bn_mod_word(R_BN_WORD *rem, const R_BN *bn, R_BN_WORD w, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    if (w == 0)
        return ri_bn_fail(ctx, R_BN_ERR_DIV_BY_ZERO);
    R_BN_WORD r = 0;
    for (int i = bn->top - 1; i >= 0; i--) {
        R_BN_WORD x = bn->d[i];
        /* r < w, so the two-word division cannot overflow; exact for every w */
        R_BN_WORD qw = ri_word_div(r, x, w);
        r = x - qw * w;
    }
    *rem = r;
    return 0;
}

int r_bn_div_word(R_BN *bn, R_BN_WORD w, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    if (w == 0)
        return R_BN_ERR_DIV_BY_ZERO;
    if (bn->top == 0)
        return 0;
    R_BN_WORD c = 0;
    for (int i = bn->top - 1; i >= 0; i--) {
        R_BN_WORD x = bn->d[i];
        R_BN_WORD qw = ri_word_div(c, x, w);
        c = x - qw * w;
        bn->d[i] = qw;
    }
    // At most one word can vanish: if the top quotient word is 0, its remainder is nonzero and
    // makes the next quotient word at least 1.
    if (bn->d[bn->top - 1] == 0)
        bn->top--;
    if (bn->top == 0)
        bn->neg = 0;
    return 0;
}

// Computes a * b mod m, or a mod m when b is NULL; the result has the sign of the unreduced value.
int r_bn_mod_mul_div(R_BN *r, const R_BN *a, const R_BN *b, const R_BN *m, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    // Reserves the slot for t, because the calls below take their own scratch from ctx->depth
    // upward.
    ctx->depth++;
    R_BN *t = &ctx->tmp[ctx->depth - 1];
    const R_BN *x = a;
    if (b != NULL) {
        if (a == b)
            r_bn_square(t, a, ctx);
        else
            r_bn_mul(t, a, b, ctx);
        x = t;
    }
    r_bn_divide(NULL, r, x, m, ctx);
    ctx->depth--;
    return ctx->status;
}

}  // extern "C"
