/*
 * Exponentiation engine: the setup and precompute callbacks that build an
 * exponentiation state in the work context's temporaries, the program
 * runner, and each record family's multiply, square and leave-Montgomery
 * callbacks and drivers.
 */
#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_mem_int.h"

namespace {

inline void zero_words(R_BN_WORD *p, int from, int to)
{
    for (int i = from; i < to; i++)
        p[i] = 0;
}

inline void copy_words(R_BN_WORD *d, const R_BN_WORD *s, int n)
{
    memcpy(d, s, (size_t)n * sizeof(R_BN_WORD));
}

/* Reduces a base below the modulus and pads it to w words. */
R_BN_WORD *prepare_base(const R_BN *b, R_BN_MONT *mont, int w, R_BN_CTX *ctx)
{
    const R_BN *N = &mont->N;
    int n = mont->n;
    // Shortcut that uses the caller's words in place and pads them there up to w. At equal length,
    // a top word strictly below the modulus's proves b < N without a full comparison; an equal top
    // word goes the long way. The state then points into b, whose words must last until the run
    // has finished with st->base.
    if (b->top == n && !(b->neg && b->top) && n > 0 && b->d[n - 1] < N->d[n - 1] && b->dmax >= (unsigned int)w) {
        for (int i = n; i < w; i++)
            b->d[i] = 0;
        return b->d;
    }
    R_BN *t = &ctx->tmp[ctx->depth];
    ctx->depth++;
    if (b->top < n && !(b->neg && b->top)) {
        r_bn_copy(t, b, ctx);
    } else {
        r_bn_mod(t, b, N, ctx);
        // A negative remainder is lifted into range: -3 with N = 7 becomes 7 - 3 = 4.
        if (t->neg && t->top) {
            t->neg = 0;
            r_bn_sub(t, N, t, ctx);
        }
    }
    if (r_bn_grow(t, w > 0 ? w : 1, 1, ctx) != 0)
        return NULL;
    zero_words(t->d, t->top, w);
    return t->d;
}

/* ---------------- family callbacks ---------------- */

void word_mul(R_BN_EXP_STATE *st, R_BN_WORD *out, R_BN_WORD *a, const R_BN_WORD *b)
{
    // The full product is formed in st->product before out is written, so out may be a or b; the
    // runner passes acc as both input and output.
    int n = st->n;
    ri_bn_word_table.mul_school(st->product, a, n, b, n);
    r_bn_mont_reduce_words(out, st->product, st->mont->N.d, n, st->mont->n0);
}

void word_sqr_n(R_BN_EXP_STATE *st, R_BN_WORD *out, R_BN_WORD *in, int count)
{
    int n = st->n;
    // The first pass squares in and later ones square out again, so count passes raise the value
    // to the power 2^count. With count 0, out is not written.
    for (int c = 0; c < count; c++) {
        ri_bn_word_table.sqr_school(st->product, in, n, st->sqr_scratch);
        r_bn_mont_reduce_words(out, st->product, st->mont->N.d, n, st->mont->n0);
        in = out;
    }
}

// Reducing in with a zero upper half divides it by R, which takes it out of Montgomery form. in
// needs room for 2n words, more than a table entry is sure to have.
void word_from_mont(R_BN_EXP_STATE *st, R_BN_WORD *out, R_BN_WORD *in)
{
    int n = st->n;
    zero_words(in, n, 2 * n);
    r_bn_mont_reduce_words(out, in, st->mont->N.d, n, st->mont->n0);
}

void comba_mul(R_BN_EXP_STATE *st, R_BN_WORD *out, R_BN_WORD *a, const R_BN_WORD *b)
{
    st->kmul(st->product, a, b, 0);
    st->kred(out, st->product, st->mont->N.d, st->n, st->mont->n0);
}

void comba_sqr_n(R_BN_EXP_STATE *st, R_BN_WORD *out, R_BN_WORD *in, int count)
{
    for (int c = 0; c < count; c++) {
        st->ksqr(st->product, in, 0);
        st->kred(out, st->product, st->mont->N.d, st->n, st->mont->n0);
        in = out;
    }
}

void comba_from_mont(R_BN_EXP_STATE *st, R_BN_WORD *out, R_BN_WORD *in)
{
    zero_words(in, st->n, 2 * st->n);
    st->kred(out, in, st->mont->N.d, st->n, st->mont->n0);
}

// Operands are w words wide, but the reduction writes n, which may be fewer. Words n to w - 1 are
// cleared because the next Karatsuba call reads all w.
void kara_mul(R_BN_EXP_STATE *st, R_BN_WORD *out, R_BN_WORD *a, const R_BN_WORD *b)
{
    ri_words_mul_karatsuba(st->product, a, b, st->kscratch, &st->kinfo);
    st->kred(out, st->product, st->mont->N.d, st->n, st->mont->n0);
    zero_words(out, st->n, st->w);
}

void kara_sqr_n(R_BN_EXP_STATE *st, R_BN_WORD *out, R_BN_WORD *in, int count)
{
    for (int c = 0; c < count; c++) {
        ri_words_sqr_karatsuba(st->product, in, st->kscratch, &st->kinfo);
        st->kred(out, st->product, st->mont->N.d, st->n, st->mont->n0);
        zero_words(out, st->n, st->w);
        in = out;
    }
}

void kara_from_mont(R_BN_EXP_STATE *st, R_BN_WORD *out, R_BN_WORD *in)
{
    zero_words(in, st->n, 2 * st->n);
    st->kred(out, in, st->mont->N.d, st->n, st->mont->n0);
}

/* ---------------- drivers ---------------- */

enum Family { FAMILY_WORD, FAMILY_COMBA, FAMILY_KARA };

// Runs one exponentiation: setup builds the state in the context's temporaries, the family's
// callbacks and scratch areas are filled in, then the program is run. Setup has to come first,
// because the areas are offsets into the storage it allots.
int drive(R_BN_MODMUL *obj, R_BN_EXP_SETUP_FN setup, R_BN_EXP_PRECOMP_FN precompute, R_BN *result, const R_BN *base,
          const R_BN *base2, const R_BN *e, const R_BN *e2, R_BN_CTX *ctx, Family fam)
{
    if (ctx->status)
        return ctx->status;
    int depth = ctx->depth;
    // E counts the w-word areas ahead of the table, and A is the area where acc starts. The
    // product takes areas 0-1 and base_sqr starts at 2; acc takes two because from_mont clears it
    // up to 2n words. For FAMILY_KARA acc is 3-4 and the Karatsuba scratch 5-8; otherwise acc is
    // 4-5, and FAMILY_WORD squares with 6-7.
    int E = fam == FAMILY_KARA ? 9 : 8;
    int A = fam == FAMILY_KARA ? 3 : 4;
    R_BN_EXP_STATE *st = NULL;
    int ret = setup(&st, obj, result, base, base2, e, e2, E, ctx);
    if (ret == 0 && ctx->status == 0 && st != NULL) {
        int w = st->w;
        R_BN_WORD *storage = st->storage->d;
        st->acc = storage + A * w;
        const R_BN_MODMUL_METHOD *m = obj->method;
        switch (fam) {
        case FAMILY_WORD:
            st->sqr_scratch = storage + 6 * w;
            ri_modmul_set_word_callbacks(st);
            break;
        case FAMILY_COMBA:
            st->kmul = m->kernels->mul;
            st->ksqr = m->kernels->sqr;
            st->kred = m->kernels->reduce;
            st->mul = comba_mul;
            st->sqr_n = comba_sqr_n;
            st->from_mont = comba_from_mont;
            break;
        case FAMILY_KARA:
            // The recursion stays below 4w words of scratch, so four areas hold it. w has to be
            // the kernel size times 2^(depth + 1).
            st->kscratch = storage + 5 * w;
            st->kinfo.depth = m->depth;
            st->kinfo.w = w;
            st->kinfo.mul = m->kernels->mul;
            st->kinfo.sqr = m->kernels->sqr;
            st->kred = m->kernels->reduce;
            st->mul = kara_mul;
            st->sqr_n = kara_sqr_n;
            st->from_mont = kara_from_mont;
            break;
        }
        ri_mont_adx_select(st);
        if (!ri_mont_ifma_run_state(st, result))
            ri_modmul_exp_run(st, precompute, result);
    }
    // Gives back in one step the temporaries that setup took, also when it failed; st points into
    // them and must not be used after this.
    ctx->depth = depth;
    if (ctx->status)
        return ctx->status;
    return ret;
}

}  // namespace

extern "C" {

void ri_modmul_set_word_callbacks(R_BN_EXP_STATE *st)
{
    st->mul = word_mul;
    st->sqr_n = word_sqr_n;
    st->from_mont = word_from_mont;
}

int ri_bn_exp_setup_common(R_BN_EXP_STATE **state, R_BN_MODMUL *obj, R_BN_MONT *mont, int w, R_MEM *mem,
                           unsigned char **prog_slot, R_BN *result, const R_BN *base, const R_BN *base2, const R_BN *e,
                           const R_BN *e2, int extra, int two_base, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    // The state record lives in the words of a temporary, its size rounded up to whole words, so
    // the error returns have nothing to free; drive resets the depth.
    R_BN *srec = &ctx->tmp[ctx->depth];
    int swords = (int)((sizeof(R_BN_EXP_STATE) + sizeof(R_BN_WORD) - 1) / sizeof(R_BN_WORD));
    if (r_bn_grow(srec, swords, 0, ctx) != 0)
        return ctx->status;
    ctx->depth++;
    R_BN_EXP_STATE *st = reinterpret_cast<R_BN_EXP_STATE *>(srec->d);
    memset(st, 0, sizeof(*st));
    st->n = mont->n;
    st->w = w;
    st->mont = mont;
    st->obj = obj;
    st->rstate = obj != NULL ? obj->state : NULL;
    st->progress = ctx->progress;
    st->base = prepare_base(base, mont, w, ctx);
    if (ctx->status)
        return ctx->status;
    if (two_base) {
        st->base2 = prepare_base(base2, mont, w, ctx);
        if (ctx->status)
            return ctx->status;
    }
    unsigned char *P = NULL;
    // With an exponent, a new program replaces the one in *prog_slot, and the old one is freed
    // once the recoding has succeeded. Without an exponent, the program kept from an earlier call
    // is run again.
    if (e != NULL) {
        int ret;
        if (two_base)
            ret = r_bn_joint_recode_new(e, e2 != NULL ? e2 : r_bn_value_one(), &P, mem, 0, ctx);
        else
            ret = r_bn_exp_program_new(e, &P, mem, 0, ctx);
        if (ret != 0)
            return ret;
        if (P == NULL)
            return ri_bn_fail(ctx, R_BN_ERR_NO_PROGRAM);
        r_bn_exp_program_free(*prog_slot, mem);
        *prog_slot = P;
    } else {
        P = *prog_slot;
        if (P == NULL)
            return ri_bn_fail(ctx, R_BN_ERR_NO_PROGRAM);
    }
    st->program = P;
    st->ct = (P[4] & RI_EXP_PROG_CT) != 0;
    st->count = P[3];
    if (st->count > RI_EXP_MAX_TABLE || st->count == 0)
        return ri_bn_fail(ctx, R_BN_ERR_BAD_VALUE);
    st->cursor = P + RI_EXP_PROG_HDR;
    R_BN *storage = &ctx->tmp[ctx->depth];
    ctx->depth++;
    storage->top = 0;
    storage->neg = 0;
    // The areas and table use (extra + count) * w words and the rest is spare. With w = 16, extra
    // = 8 and count = 8, 272 words are asked for and the table fills words 128 to 255.
    if (r_bn_grow(storage, (extra + st->count) * (w + 1), 0, ctx) != 0)
        return ctx->status;
    st->storage = storage;
    st->product = storage->d;
    st->base_sqr = storage->d + 2 * w;
    for (int i = 0; i < st->count; i++)
        st->table[i] = storage->d + extra * w + i * w;
    // w words and not n, since the last multiplication can write straight into result and kara_mul
    // clears it up to w.
    if (r_bn_grow(result, w, 1, ctx) != 0)
        return ctx->status;
    *state = st;
    return 0;
}

int r_bn_exp_setup(R_BN_EXP_STATE **state, R_BN_MODMUL *obj, R_BN *result, const R_BN *base, const R_BN *base2,
                   const R_BN *e, const R_BN *e2, int extra, R_BN_CTX *ctx)
{
    (void)base2;
    (void)e2;
    if (ctx->status)
        return ctx->status;
    if (obj == NULL || obj->state == NULL)
        return ri_bn_fail(ctx, R_BN_ERR_NO_METHOD);
    // A method with a fixed size sets the working width; size 0 means the modulus length is used.
    int w = obj->method->size != 0 ? (int)obj->method->size : obj->state->mont.n;
    return ri_bn_exp_setup_common(state, obj, &obj->state->mont, w, obj->mem, &obj->state->program, result, base, NULL,
                                  e, NULL, extra, 0, ctx);
}

int r_bn_exp2_setup(R_BN_EXP_STATE **state, R_BN_MODMUL *obj, R_BN *result, const R_BN *base, const R_BN *base2,
                    const R_BN *e, const R_BN *e2, int extra, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    if (obj == NULL || obj->state == NULL || base2 == NULL)
        return ri_bn_fail(ctx, R_BN_ERR_NO_METHOD);
    int w = obj->method->size != 0 ? (int)obj->method->size : obj->state->mont.n;
    return ri_bn_exp_setup_common(state, obj, &obj->state->mont, w, obj->mem, &obj->state->program, result, base, base2,
                                  e, e2, extra, 1, ctx);
}

int r_bn_exp_precompute(R_BN_EXP_STATE *st)
{
    int n = st->n, w = st->w;
    const R_BN_WORD *RR = st->mont->RR.d;
    if (st->ct) {
        /* entry k = g^k * R for every k below 2^width; entry 0 is R mod N */
        copy_words(st->acc, RR, n);
        zero_words(st->acc, n, 2 * w);
        // RR is R^2 mod N, so one reduction gives R mod N, the Montgomery form of 1. It goes
        // through acc because from_mont overwrites its input.
        st->from_mont(st, st->table[0], st->acc);
        zero_words(st->table[0], n, w);
        st->mul(st, st->table[1], st->base, RR);
        zero_words(st->table[1], n, w);
        // Entry 6 is entry 3 squared, and entry 7 is entry 6 times entry 1; the sources have lower
        // indexes, so they are ready.
        for (int i = 2; i < st->count; i++) {
            if ((i & 1) == 0)
                st->sqr_n(st, st->table[i], st->table[i / 2], 1);
            else
                st->mul(st, st->table[i], st->table[i - 1], st->table[1]);
            zero_words(st->table[i], n, w);
        }
        return 0;
    }
    // This table holds odd powers: entry i is g^(2i + 1), reached by multiplying by g^2 each time.
    // Digit d is therefore found at index d / 2, so 5 is at entry 2.
    st->mul(st, st->table[0], st->base, RR);
    zero_words(st->table[0], n, w);
    if (st->count > 1) {
        st->sqr_n(st, st->base_sqr, st->table[0], 1);
        zero_words(st->base_sqr, n, w);
        for (int i = 1; i < st->count; i++) {
            st->mul(st, st->table[i], st->table[i - 1], st->base_sqr);
            zero_words(st->table[i], n, w);
        }
    }
    return 0;
}

int r_bn_exp2_precompute(R_BN_EXP_STATE *st)
{
    int n = st->n, w = st->w;
    const R_BN_WORD *RR = st->mont->RR.d;
    R_BN_WORD **p = st->table;
    // Entry j + 4i becomes base^j * base2^i in Montgomery form, so entry 7 is base^3 * base2;
    // entry 0 stays zero. All 16 pointers are used, so the program's count must be at least 16.
    // Clearing first leaves zeros above word n before an entry serves as a w-word operand.
    for (int i = 0; i < 16; i++)
        zero_words(p[i], 0, w);
    st->mul(st, p[1], st->base, RR);
    st->mul(st, p[2], p[1], p[1]);
    st->mul(st, p[3], p[2], p[1]);
    st->mul(st, p[4], st->base2, RR);
    st->mul(st, p[8], p[4], p[4]);
    st->mul(st, p[12], p[8], p[4]);
    for (int i = 1; i <= 3; i++)
        for (int j = 1; j <= 3; j++)
            st->mul(st, p[j + 4 * i], p[j], p[4 * i]);
    for (int i = 1; i < 16; i++)
        zero_words(p[i], n, w);
    return 0;
}

int ri_modmul_exp_run(R_BN_EXP_STATE *st, R_BN_EXP_PRECOMP_FN precompute, R_BN *result)
{
    int n = st->n, w = st->w;
    precompute(st);
    const unsigned char *p = st->cursor;
    R_BN_WORD *acc = st->acc;
    R_BN_WORD *out = result->d;
    if (st->ct) {
        R_BN_WORD *sel = st->base_sqr;
        // The program is a list of byte pairs, a digit and the squarings after it, and a count of
        // 0 ends it. (3, 2), (1, 0) loads g^3, squares twice to g^12 and multiplies by g for g^13.
        // Digit 0 multiplies by entry 0, the Montgomery form of 1, so the squarings and
        // multiplications do not vary with the digits.
        unsigned int d = p[0], s = p[1];
        p += 2;
        ri_bn_table_select(acc, st->table, st->count, d, w);
        while (s != 0) {
            st->sqr_n(st, acc, acc, (int)s);
            d = p[0];
            s = p[1];
            p += 2;
            ri_bn_table_select(sel, st->table, st->count, d, w);
            st->mul(st, acc, acc, sel);
        }
        st->from_mont(st, out, acc);
        // sel still holds the last selected table entry, which depends on the exponent.
        r_mem_cleanse(sel, (size_t)w * sizeof(R_BN_WORD));
    } else {
        unsigned int d = p[0], s = p[1];
        p += 2;
        copy_words(acc, st->table[d / 2], w);
        if (s != 0) {
            st->sqr_n(st, acc, acc, (int)s);
            // The pair with zero squarings is left for the code after the loop. Digit 0 adds
            // squarings without a multiplication, so a run longer than the 255 one byte can count
            // may be split over pairs.
            while (p[1] != 0) {
                d = p[0];
                if (d != 0)
                    st->mul(st, acc, acc, st->table[d / 2]);
                st->sqr_n(st, acc, acc, p[1]);
                p += 2;
            }
        }
        unsigned int f = p[0];
        // Multiplying acc by the plain base cancels the one factor R, so a final digit 1 leaves
        // Montgomery form without a from_mont: after (3, 2), (1, 0) acc is g^12 * R, and acc * g /
        // R = g^13.
        if (f == 1) {
            st->mul(st, out, acc, st->base);
        } else {
            if (f != 0)
                st->mul(st, acc, acc, st->table[f / 2]);
            st->from_mont(st, out, acc);
        }
    }
    result->top = n;
    ri_bn_trim(result);
    result->neg = 0;
    return 0;
}

int ri_modmul_exp_generic(R_BN_MODMUL *obj, R_BN_EXP_SETUP_FN setup, R_BN_EXP_PRECOMP_FN precompute, R_BN *result,
                          const R_BN *base, const R_BN *base2, const R_BN *e, const R_BN *e2, int flags, R_BN_CTX *ctx)
{
    (void)flags;
    return drive(obj, setup, precompute, result, base, base2, e, e2, ctx, FAMILY_WORD);
}

int ri_modmul_exp_fixed(R_BN_MODMUL *obj, R_BN_EXP_SETUP_FN setup, R_BN_EXP_PRECOMP_FN precompute, R_BN *result,
                        const R_BN *base, const R_BN *base2, const R_BN *e, const R_BN *e2, int flags, R_BN_CTX *ctx)
{
    (void)flags;
    return drive(obj, setup, precompute, result, base, base2, e, e2, ctx, FAMILY_KARA);
}

// N enters the function name alone; the kernels come from obj->method, so obj has to carry those
// of the matching size.
#define RI_COMBA_DRIVER(N)                                                                                          \
    int ri_modmul_exp_c##N(R_BN_MODMUL *obj, R_BN_EXP_SETUP_FN setup, R_BN_EXP_PRECOMP_FN precompute, R_BN *result, \
                           const R_BN *base, const R_BN *base2, const R_BN *e, const R_BN *e2, int flags,           \
                           R_BN_CTX *ctx)                                                                           \
    {                                                                                                               \
        (void)flags;                                                                                                \
        return drive(obj, setup, precompute, result, base, base2, e, e2, ctx, FAMILY_COMBA);                        \
    }
RI_COMBA_DRIVER(2)
RI_COMBA_DRIVER(4)
RI_COMBA_DRIVER(6)
RI_COMBA_DRIVER(8)
RI_COMBA_DRIVER(11)
RI_COMBA_DRIVER(16)

}  // extern "C"
