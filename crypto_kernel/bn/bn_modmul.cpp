/*
 * Modular-multiplication method objects: the 18 method records, the
 * selection list and its chooser, the object's control, exponentiation and
 * release, and r_bn_mod_exp for any modulus.
 */
#include <limits.h>

#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_mem_int.h"

extern "C" {

// Computes modular products and powers by binding a modulus to a method record, a set of routines
// suited to its word count. An object is initialised, given a modulus, which picks the record and
// builds its state, optionally given an exponent that is stored as a program, then used for powers
// and freed. The records differ in size, Karatsuba depth and kernels but share the state, control
// and release functions. Failures stay in the context's status, and the object's calls return at
// once when it is already set. One-shot modular powers sit on top, with a reciprocal path for
// moduli that are not odd.
int ri_modmul_exp_generic(R_BN_MODMUL *, R_BN_EXP_SETUP_FN, R_BN_EXP_PRECOMP_FN, R_BN *, const R_BN *, const R_BN *,
                          const R_BN *, const R_BN *, int, R_BN_CTX *);
int ri_modmul_exp_fixed(R_BN_MODMUL *, R_BN_EXP_SETUP_FN, R_BN_EXP_PRECOMP_FN, R_BN *, const R_BN *, const R_BN *,
                        const R_BN *, const R_BN *, int, R_BN_CTX *);
// Token pasting builds the name, so RI_DECL_C(2) declares ri_modmul_exp_c2. The macro carries its
// own semicolon, and its uses take none.
#define RI_DECL_C(N)                                                                                                  \
    int ri_modmul_exp_c##N(R_BN_MODMUL *, R_BN_EXP_SETUP_FN, R_BN_EXP_PRECOMP_FN, R_BN *, const R_BN *, const R_BN *, \
                           const R_BN *, const R_BN *, int, R_BN_CTX *);
RI_DECL_C(2)
RI_DECL_C(4)
RI_DECL_C(6)
RI_DECL_C(8)
RI_DECL_C(11)
RI_DECL_C(16)

int ri_modmul_usable(const R_BN_MODMUL_METHOD *m)
{
    (void)m;
    // Every record built by RI_REC shares this answer, so for them the chooser decides by length
    // alone.
    return 1;
}

// Builds the per-object state that the other slots rely on. obj->state is assigned only after the
// Montgomery context is initialised, so a failed allocation leaves the object's state pointer as
// it was.
int ri_modmul_new(R_BN_MODMUL *obj)
{
    void *p = NULL;
    int ret = ri_bn_alloc(&p, sizeof(R_BN_MODMUL_STATE), obj->mem, 1);
    if (ret != 0)
        return ret;
    R_BN_MODMUL_STATE *s = static_cast<R_BN_MODMUL_STATE *>(p);
    r_bn_mont_ctx_init(&s->mont, obj->mem);
    s->program = NULL;
    obj->state = s;
    return 0;
}

// A missing state counts as success, and the pointer is cleared at the end, so a second call does
// nothing.
int ri_modmul_free(R_BN_MODMUL *obj)
{
    R_BN_MODMUL_STATE *s = obj->state;
    if (s == NULL)
        return 0;
    // The context and the program go first because their pointers live inside the state, which is
    // wiped just before its own block is released.
    r_bn_mont_ctx_free(&s->mont);
    r_bn_exp_program_free(s->program, obj->mem);
    r_mem_cleanse(s, sizeof(*s));
    ri_bn_free(s, obj->mem);
    obj->state = NULL;
    return 0;
}

// The control slot shared by all records. Its two commands record their failures in the context,
// while an unknown command only returns R_BN_ERR_BAD_COMMAND and leaves the sticky status alone.
int ri_modmul_ctrl(R_BN_MODMUL *obj, int cmd, const R_BN *num, int flags, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    R_BN_MODMUL_STATE *s = obj->state;
    if (s == NULL)
        return ri_bn_fail(ctx, R_BN_ERR_NO_METHOD);
    if (cmd == R_BN_MODMUL_CMD_SET_MODULUS) {
        if (num == NULL)
            return ri_bn_fail(ctx, R_BN_ERR_NO_METHOD);
        /* Montgomery arithmetic needs an odd modulus */
        if (num->top != 0 && !(num->d[0] & 1))
            return ri_bn_fail(ctx, R_BN_ERR_BAD_VALUE);
        return r_bn_mont_ctx_set(&s->mont, num, ctx);
    }
    if (cmd == R_BN_MODMUL_CMD_SET_EXPONENT) {
        if (num == NULL)
            return ri_bn_fail(ctx, R_BN_ERR_NULL);
        if (num->neg && num->top)
            return ri_bn_fail(ctx, R_BN_ERR_BAD_VALUE);
        // The new program is built completely before the old one is released, so a failure here
        // keeps the previous exponent usable.
        unsigned char *P = NULL;
        // Only the public-exponent bit is passed on; other flag bits are dropped.
        int option = (flags & R_BN_EXP_PUBLIC) ? R_BN_EXP_PUBLIC : 0;
        int ret = r_bn_exp_program_new(num, &P, obj->mem, option, ctx);
        if (ret != 0)
            return ret;
        r_bn_exp_program_free(s->program, obj->mem);
        s->program = P;
        return 0;
    }
    return R_BN_ERR_BAD_COMMAND;
}

/* ---------------- multiply slots ---------------- */

void ri_modmul_mul_generic(R_BN_MODMUL *obj, R_BN_WORD *out, R_BN_WORD *a, R_BN_WORD *b, R_BN_WORD *work)
{
    // With R = 2^(64n), every product comes out as a*b/R mod N, so operands in Montgomery form
    // (x*R) give a result in that form. NULL operands select the two conversions. The work buffer
    // takes the full product of 2n words before it is reduced.
    R_BN_MONT *m = &obj->state->mont;
    int n = m->n;
    // A NULL a means leaving Montgomery form: b is widened with n zero words and reduced, giving
    // b/R mod N. The buffer behind b must therefore have room for 2n words, and its upper half is
    // overwritten.
    if (a == NULL) {
        for (int i = n; i < 2 * n; i++)
            b[i] = 0;
        r_bn_mont_reduce_words(out, b, m->N.d, n, m->n0);
        return;
    }
    // A NULL b means entering Montgomery form: multiplying by R^2 mod N and reducing gives a*R^2/R
    // = a*R mod N.
    if (b == NULL)
        b = m->RR.d;
    // The squaring routine borrows out as scratch, so it may run only when out is not the operand
    // itself. An in-place square goes through the plain multiplication, which needs no scratch.
    if (a == b && out != a)
        ri_bn_word_table.sqr_school(work, a, n, out);
    else
        ri_bn_word_table.mul_school(work, a, n, b, n);
    r_bn_mont_reduce_words(out, work, m->N.d, n, m->n0);
}

// Follows the NULL conventions of the generic slot but calls the record's own kernels. The
// multiply and square kernels are not told n, because their word count is fixed; the modulus must
// therefore have exactly the record's size.
void ri_modmul_mul_comba(R_BN_MODMUL *obj, R_BN_WORD *out, R_BN_WORD *a, R_BN_WORD *b, R_BN_WORD *work)
{
    R_BN_MONT *m = &obj->state->mont;
    const R_BN_KERNEL_SET *k = obj->method->kernels;
    int n = m->n;
    if (a == NULL) {
        for (int i = n; i < 2 * n; i++)
            b[i] = 0;
        k->reduce(out, b, m->N.d, n, m->n0);
        return;
    }
    if (b == NULL)
        b = m->RR.d;
    // No check on out is needed for the square here, since out is not handed to the kernel and
    // receives only the reduced value.
    if (a == b)
        k->sqr(work, a, 0);
    else
        k->mul(work, a, b, 0);
    k->reduce(out, work, m->N.d, n, m->n0);
}

// The slot for larger sizes: Karatsuba splits the operands down to the record's small kernels,
// then one reduction runs over all n words. The NULL conventions are the same as in the other
// slots.
void ri_modmul_mul_fixed(R_BN_MODMUL *obj, R_BN_WORD *out, R_BN_WORD *a, R_BN_WORD *b, R_BN_WORD *work)
{
    R_BN_MONT *m = &obj->state->mont;
    const R_BN_MODMUL_METHOD *meth = obj->method;
    int n = m->n;
    if (a == NULL) {
        for (int i = n; i < 2 * n; i++)
            b[i] = 0;
        meth->kernels->reduce(out, b, m->N.d, n, m->n0);
        return;
    }
    if (b == NULL)
        b = m->RR.d;
    // The depth comes from the record and n from the modulus. For the 24-word record this is depth
    // 1 with 6-word kernels.
    R_BN_KARA_INFO info = {meth->depth, n, meth->kernels->mul, meth->kernels->sqr};
    if (a == b)
        ri_words_sqr_karatsuba(work, a, out, &info);
    else
        ri_words_mul_karatsuba(work, a, b, out, &info);
    meth->kernels->reduce(out, work, m->N.d, n, m->n0);
}

/* ---------------- records ---------------- */

static const R_BN_KERNEL_SET ri_kset_c2 = {ri_comba_mul2, ri_comba_sqr2, ri_comba_mont_reduce2};
// In the c sets all three kernels have one built-in size, so each set serves a single record.
static const R_BN_KERNEL_SET ri_kset_c4 = {ri_comba_mul4, ri_comba_sqr4, ri_comba_mont_reduce4};
static const R_BN_KERNEL_SET ri_kset_c6 = {ri_comba_mul6, ri_comba_sqr6, ri_comba_mont_reduce6};
static const R_BN_KERNEL_SET ri_kset_c8 = {ri_comba_mul8, ri_comba_sqr8, ri_comba_mont_reduce8};
static const R_BN_KERNEL_SET ri_kset_c11 = {ri_comba_mul11, ri_comba_sqr11, ri_comba_mont_reduce11};
static const R_BN_KERNEL_SET ri_kset_c16 = {ri_comba_mul16, ri_comba_sqr16, ri_comba_mont_reduce16};
// The k sets pair small multiply kernels with a reduction that works at the full n, because one
// set serves several sizes: this one is used for 12, 24, 48 and 96 words.
static const R_BN_KERNEL_SET ri_kset_k6 = {ri_comba_mul6, ri_comba_sqr6, ri_mont_reduce_generic};
static const R_BN_KERNEL_SET ri_kset_k11 = {ri_comba_mul11, ri_comba_sqr11, ri_mont_reduce_generic};
// Used only by the 32, 64, 128 and 256-word records, whose sizes are all multiples of 8.
static const R_BN_KERNEL_SET ri_kset_k16 = {ri_comba_mul16, ri_comba_sqr16, ri_mont_reduce_blocks8};

// Fills a record by position, so the argument order must follow the field order of
// R_BN_MODMUL_METHOD. The state, control and release functions are the same for each record.
#define RI_REC(var, size, name, exp, mul, depth, kset)                                                    \
    static const R_BN_MODMUL_METHOD var = {                                                               \
        size,  name, ri_modmul_usable,           exp, mul, ri_modmul_new, ri_modmul_free, ri_modmul_ctrl, \
        depth, kset, R_BN_MODMUL_METHOD_TWO_BASE};

// Size 0 marks the record that takes any word count and has no kernel set. In the records that use
// Karatsuba, size = kernel words * 2^(depth + 1): 6r96 has depth 3, and 6 * 16 = 96. A new record
// must keep that relation.
RI_REC(ri_rec_word, 0, "Word", ri_modmul_exp_generic, ri_modmul_mul_generic, 0, NULL)
RI_REC(ri_rec_c2, 2, "word c2", ri_modmul_exp_c2, ri_modmul_mul_comba, 0, &ri_kset_c2)
RI_REC(ri_rec_c4, 4, "word c4", ri_modmul_exp_c4, ri_modmul_mul_comba, 0, &ri_kset_c4)
RI_REC(ri_rec_c6, 6, "word c6", ri_modmul_exp_c6, ri_modmul_mul_comba, 0, &ri_kset_c6)
RI_REC(ri_rec_c8, 8, "word c8", ri_modmul_exp_c8, ri_modmul_mul_comba, 0, &ri_kset_c8)
RI_REC(ri_rec_c11, 11, "word c11", ri_modmul_exp_c11, ri_modmul_mul_comba, 0, &ri_kset_c11)
RI_REC(ri_rec_6r12, 12, "word 6r12", ri_modmul_exp_fixed, ri_modmul_mul_fixed, 0, &ri_kset_k6)
RI_REC(ri_rec_c16, 16, "word c16", ri_modmul_exp_c16, ri_modmul_mul_comba, 0, &ri_kset_c16)
RI_REC(ri_rec_11r22, 22, "word 11r22", ri_modmul_exp_fixed, ri_modmul_mul_fixed, 0, &ri_kset_k11)
RI_REC(ri_rec_6r24, 24, "word 6r24", ri_modmul_exp_fixed, ri_modmul_mul_fixed, 1, &ri_kset_k6)
RI_REC(ri_rec_16r32, 32, "word 16r32", ri_modmul_exp_fixed, ri_modmul_mul_fixed, 0, &ri_kset_k16)
RI_REC(ri_rec_11r44, 44, "word 11r44", ri_modmul_exp_fixed, ri_modmul_mul_fixed, 1, &ri_kset_k11)
RI_REC(ri_rec_6r48, 48, "word 6r48", ri_modmul_exp_fixed, ri_modmul_mul_fixed, 2, &ri_kset_k6)
RI_REC(ri_rec_16r64, 64, "word 16r64", ri_modmul_exp_fixed, ri_modmul_mul_fixed, 1, &ri_kset_k16)
RI_REC(ri_rec_11r88, 88, "word 11r88", ri_modmul_exp_fixed, ri_modmul_mul_fixed, 2, &ri_kset_k11)
RI_REC(ri_rec_6r96, 96, "word 6r96", ri_modmul_exp_fixed, ri_modmul_mul_fixed, 3, &ri_kset_k6)
RI_REC(ri_rec_16r128, 128, "word 16r128", ri_modmul_exp_fixed, ri_modmul_mul_fixed, 2, &ri_kset_k16)
RI_REC(ri_rec_16r256, 256, "word 16r256", ri_modmul_exp_fixed, ri_modmul_mul_fixed, 3, &ri_kset_k16)

const R_BN_MODMUL_METHOD *ri_impl_word(void)
{
    // The records have internal linkage, so other files reach them through these getters; the
    // selection list below stores the getters too.
    return &ri_rec_word;
}
const R_BN_MODMUL_METHOD *ri_impl_word_c2(void)
{
    return &ri_rec_c2;
}
const R_BN_MODMUL_METHOD *ri_impl_word_c4(void)
{
    return &ri_rec_c4;
}
const R_BN_MODMUL_METHOD *ri_impl_word_c6(void)
{
    return &ri_rec_c6;
}
const R_BN_MODMUL_METHOD *ri_impl_word_c8(void)
{
    return &ri_rec_c8;
}
const R_BN_MODMUL_METHOD *ri_impl_word_c11(void)
{
    return &ri_rec_c11;
}
const R_BN_MODMUL_METHOD *ri_impl_word_6r12(void)
{
    return &ri_rec_6r12;
}
const R_BN_MODMUL_METHOD *ri_impl_word_c16(void)
{
    return &ri_rec_c16;
}
const R_BN_MODMUL_METHOD *ri_impl_word_11r22(void)
{
    return &ri_rec_11r22;
}
const R_BN_MODMUL_METHOD *ri_impl_word_6r24(void)
{
    return &ri_rec_6r24;
}
const R_BN_MODMUL_METHOD *ri_impl_word_16r32(void)
{
    return &ri_rec_16r32;
}
const R_BN_MODMUL_METHOD *ri_impl_word_11r44(void)
{
    return &ri_rec_11r44;
}
const R_BN_MODMUL_METHOD *ri_impl_word_6r48(void)
{
    return &ri_rec_6r48;
}
const R_BN_MODMUL_METHOD *ri_impl_word_16r64(void)
{
    return &ri_rec_16r64;
}
const R_BN_MODMUL_METHOD *ri_impl_word_11r88(void)
{
    return &ri_rec_11r88;
}
const R_BN_MODMUL_METHOD *ri_impl_word_6r96(void)
{
    return &ri_rec_6r96;
}
const R_BN_MODMUL_METHOD *ri_impl_word_16r128(void)
{
    return &ri_rec_16r128;
}
const R_BN_MODMUL_METHOD *ri_impl_word_16r256(void)
{
    return &ri_rec_16r256;
}

// Used when the context's source offers no chooser. The generic record has size 0, so it fits a
// modulus of any length.
const R_BN_MODMUL_METHOD *ri_modmul_choose_default(void)
{
    return &ri_rec_word;
}

/* Selection list: {getter, low, high, flags}; flag 1 fallback, 2 bounds in
 * bits, 4 a non-matching entry does not end the walk. */
struct ri_modmul_sel {
    const R_BN_MODMUL_METHOD *(*getter)(void);
    // Both bounds are inclusive and count words unless flag 2 is set. A high of 0xFFFFFFFF means
    // no upper limit.
    unsigned int low;
    unsigned int high;
    unsigned int flags;
};
// The order matters: the fallback comes first so that the walk has seen it before it can stop, and
// the exact sizes follow in ascending order. The entry count is repeated in the chooser's loop, so
// both must change together.
static const ri_modmul_sel ri_modmul_selection[18] = {
    {ri_impl_word, 1, 0xFFFFFFFFu, 1}, {ri_impl_word_c2, 2, 2, 0},         {ri_impl_word_c4, 4, 4, 0},
    {ri_impl_word_c6, 6, 6, 0},        {ri_impl_word_c8, 8, 8, 0},         {ri_impl_word_c11, 11, 11, 0},
    {ri_impl_word_6r12, 12, 12, 0},    {ri_impl_word_c16, 16, 16, 0},      {ri_impl_word_11r22, 22, 22, 0},
    {ri_impl_word_6r24, 24, 24, 0},    {ri_impl_word_16r32, 32, 32, 0},    {ri_impl_word_11r44, 44, 44, 0},
    {ri_impl_word_6r48, 48, 48, 0},    {ri_impl_word_16r64, 64, 64, 0},    {ri_impl_word_11r88, 88, 88, 0},
    {ri_impl_word_6r96, 96, 96, 0},    {ri_impl_word_16r128, 128, 128, 0}, {ri_impl_word_16r256, 256, 256, 0},
};

// Walks the list for the first exact match and otherwise settles for the fallback. The caller's
// length is in bits when flag 2 is set, in words when it is not.
int r_bn_modmul_choose(void *source, const R_BN_MODMUL_METHOD **out, int length, int flags, R_BN_CTX *ctx)
{
    (void)source;
    (void)ctx;
    long long L = (flags & 2) ? (long long)length : (long long)length * 64;
    const R_BN_MODMUL_METHOD *fallback = NULL;
    for (int i = 0; i < 18; i++) {
        const ri_modmul_sel *e = &ri_modmul_selection[i];
        long long lo, hi;
        if (e->flags & 2) {
            lo = e->low;
            hi = e->high == 0xFFFFFFFFu ? INT_MAX : (long long)e->high;
        } else {
            // A word count covers every bit length that needs that many words: 32 words gives
            // 64*32 - 63 = 1985 up to 2048 bits.
            lo = 64LL * e->low - 63;
            hi = e->high == 0xFFFFFFFFu ? INT_MAX : 64LL * e->high;
        }
        const R_BN_MODMUL_METHOD *rec = e->getter();
        if (L >= lo && L <= hi && rec->usable(rec)) {
            // A fallback is only remembered, so that a later entry of exact size can still win.
            if (e->flags & 1) {
                fallback = rec;
                continue;
            }
            *out = rec;
            return 0;
        }
        // Since the sizes ascend, a length at or below this upper bound that did not match cannot
        // match later. For 1300 bits the walk passes the 16-word entry (up to 1024), stops at the
        // 22-word one (1345 to 1408) and leaves the generic record.
        if (!(e->flags & 4) && L <= hi)
            break;
    }
    if (fallback != NULL) {
        *out = fallback;
        return 0;
    }
    // Reached for length 0, which lies below even the fallback's lower bound of 1 bit.
    return R_BN_ERR_NOT_FOUND;
}

int ri_store_impl_pointer(void *object, void *pointer)
{
    // Writes the second pointer-sized slot of the object, which must therefore be at least two
    // pointers long.
    static_cast<void **>(object)[1] = pointer;
    return 0;
}

/* ---------------- the object ---------------- */

void r_bn_modmul_init(R_BN_MODMUL *obj, R_MEM *mem)
{
    // Any method or state already held would be lost without being released, so this is for fresh
    // or already freed objects.
    memset(obj, 0, sizeof(*obj));
    obj->mem = mem;
}

// Setting the modulus also settles the method: an explicit record wins, then the chooser of the
// context's source, then the generic record. An explicit record with a NULL num installs the
// method without a modulus. A sized record must match the rounded-up word count, so 2047 bits suit
// the 32-word record and 1984 bits do not.
int r_bn_modmul_ctrl(R_BN_MODMUL *obj, int cmd, const R_BN *num, const R_BN_MODMUL_METHOD *record, int flags,
                     R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    if (cmd == R_BN_MODMUL_CMD_SET_MODULUS) {
        const R_BN_MODMUL_METHOD *rec = record;
        if (rec == NULL) {
            if (num == NULL)
                return ri_bn_fail(ctx, R_BN_ERR_NO_METHOD);
            const R_BN_SOURCE *src = static_cast<const R_BN_SOURCE *>(ctx->source);
            if (src != NULL && src->chooser != NULL) {
                // The 2 tells the chooser that the length is given in bits.
                int ret = src->chooser(ctx->source, &rec, r_bn_bit_length(num), 2, ctx);
                if (ret != 0)
                    return ri_bn_fail(ctx, ret);
            } else {
                rec = ri_modmul_choose_default();
            }
        } else if (num != NULL && rec->size != 0 && rec->size != (unsigned int)((r_bn_bit_length(num) + 63) / 64)) {
            /* a sized record runs its kernels at exactly its own word count */
            return ri_bn_fail(ctx, R_BN_ERR_BAD_VALUE);
        }
        // State is rebuilt only when the record changes, and a stored exponent program goes with
        // the old state. Setting another modulus under the same record keeps that program.
        if (rec != obj->method) {
            if (obj->method != NULL)
                obj->method->free_state(obj);
            obj->method = rec;
            int ret = rec->new_state(obj);
            if (ret != 0)
                return ri_bn_fail(ctx, ret);
        }
        if (num == NULL)
            return 0;
        obj->words = num->top;
        return rec->ctrl(obj, R_BN_MODMUL_CMD_SET_MODULUS, num, flags, ctx);
    }
    // Without a method there is no state to act on. A SET_EXPONENT is recorded as a sticky
    // failure; other commands are merely refused.
    if (obj->method == NULL)
        return cmd == R_BN_MODMUL_CMD_SET_EXPONENT ? ri_bn_fail(ctx, R_BN_ERR_NO_METHOD) : R_BN_ERR_BAD_COMMAND;
    return obj->method->ctrl(obj, cmd, num, flags, ctx);
}

// Handles the trivial cases itself and passes the rest to the method's exponentiation. A NULL e
// means the exponent stored earlier by SET_EXPONENT.
int r_bn_modmul_exp(R_BN_MODMUL *obj, R_BN *result, const R_BN *base, const R_BN *e, int flags, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    if (e != NULL && e->neg && e->top)
        return ri_bn_fail(ctx, R_BN_ERR_BAD_VALUE);
    /* 0^0 is 1 (below); any other power of 0 is 0 */
    if (base->top == 0 && !(e != NULL && e->top == 0))
        return r_bn_set_word(result, 0, ctx);
    if (obj->method == NULL || obj->state == NULL)
        return ri_bn_fail(ctx, R_BN_ERR_NO_METHOD);
    const R_BN *N = &obj->state->mont.N;
    // Anything to the power 0 is 1 mod N, which is 0 when N is 1.
    if (e != NULL && e->top == 0)
        return r_bn_set_word(result, (N->top == 1 && N->d[0] == 1) ? 0 : 1, ctx);
    if (e != NULL && e->top == 1 && e->d[0] == 1) {
        /* base^1 is the base reduced below the modulus */
        r_bn_mod(result, base, N, ctx);
        // A negative base can leave a negative remainder, which is moved into range: for -3 mod 7
        // the sign is dropped and 7 - 3 = 4 is returned.
        if (ctx->status == 0 && result->neg && result->top) {
            result->neg = 0;
            r_bn_sub(result, N, result, ctx);
        }
        return ctx->status;
    }
    int w = obj->method->size != 0 ? (int)obj->method->size : obj->state->mont.n;
    // The base's storage is grown to the method's word count in place despite the const, so
    // callers must pass a number that can really be modified.
    if (r_bn_expand(const_cast<R_BN *>(base), w, ctx) != 0)
        return ctx->status;
    // When the result is also an input, the power is built in a temporary, so the input stays
    // intact until the exponentiation is over.
    if (result == base || result == e) {
        R_BN tmp;
        r_bn_init(&tmp, ctx->mem);
        obj->method->exp(obj, r_bn_exp_setup, r_bn_exp_precompute, &tmp, base, NULL, e, NULL, flags, ctx);
        r_bn_copy(result, &tmp, ctx);
        r_bn_free(&tmp, R_BN_FREE_WIPE);
        return ctx->status;
    }
    return obj->method->exp(obj, r_bn_exp_setup, r_bn_exp_precompute, result, base, NULL, e, NULL, flags, ctx);
}

void r_bn_modmul_free(R_BN_MODMUL *obj)
{
    if (obj == NULL)
        return;
    // The state goes through the method that built it. Clearing the method afterwards makes a
    // second call on a caller-owned object harmless.
    if (obj->method != NULL)
        obj->method->free_state(obj);
    obj->method = NULL;
    if (obj->flags & R_BN_MODMUL_FLAG_ALLOCATED) {
        // The memory object is saved first, because the wipe also erases obj->mem, which the
        // release still needs.
        R_MEM *mem = obj->mem;
        r_mem_cleanse(obj, sizeof(*obj));
        ri_bn_free(obj, mem);
    }
}

int ri_bn_modmul_new(R_BN_MODMUL **out, R_MEM *mem)
{
    if (out == NULL)
        return R_BN_ERR_NULL;
    *out = NULL;
    if (mem == NULL)
        return R_BN_ERR_NO_MEMORY_OBJ;
    void *p = NULL;
    int ret = ri_bn_alloc(&p, sizeof(R_BN_MODMUL), mem, 1);
    if (ret != 0)
        return ret;
    R_BN_MODMUL *obj = static_cast<R_BN_MODMUL *>(p);
    r_bn_modmul_init(obj, mem);
    // Must follow the initialisation, which clears all flags. The flag makes r_bn_modmul_free
    // release the block itself as well as the state.
    obj->flags |= R_BN_MODMUL_FLAG_ALLOCATED;
    *out = obj;
    return 0;
}

// Computes g^u1 * y^u2 mod N. A zero exponent drops its factor, leaving a single power of the
// other base.
int ri_bn_double_exp(R_BN_MODMUL *obj, R_BN *out, const R_BN *g, const R_BN *u1, const R_BN *y, const R_BN *u2,
                     R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    if (g->top == 0 || y->top == 0)
        return r_bn_set_word(out, 0, ctx);
    if (obj == NULL || obj->method == NULL || obj->state == NULL)
        return ri_bn_fail(ctx, R_BN_ERR_NO_METHOD);
    if (u1->top == 0)
        return r_bn_modmul_exp(obj, out, y, u2, 0, ctx);
    if (u2->top == 0)
        return r_bn_modmul_exp(obj, out, g, u1, 0, ctx);
    const R_BN *N = &obj->state->mont.N;
    // Everything is gathered in temporaries and out is written only by the final copy, so on this
    // path out may be the same number as any input.
    R_BN a, b, t;
    r_bn_init(&a, ctx->mem);
    r_bn_init(&b, ctx->mem);
    r_bn_init(&t, ctx->mem);
    /* the exponentiation takes bases below the modulus, at its word count */
    r_bn_mod(&a, g, N, ctx);
    r_bn_mod(&b, y, N, ctx);
    /* The two powers one after the other, whatever the method offers: for
     * the public exponents of a DSA verification (a 2048-bit p and 256-bit
     * exponents) the two-base program measured about a third slower. */
    r_bn_modmul_exp(obj, &t, &a, u1, 0, ctx);
    // The reduced g is no longer needed, so a is reused for the second power. Steps are not
    // checked one by one: if the first power fails, this call returns at once on the sticky
    // status.
    r_bn_modmul_exp(obj, &a, &b, u2, 0, ctx);
    r_bn_mod_mul(&t, &t, &a, N, ctx);
    r_bn_copy(out, &t, ctx);
    r_bn_free(&a, R_BN_FREE_WIPE);
    r_bn_free(&b, R_BN_FREE_WIPE);
    r_bn_free(&t, R_BN_FREE_WIPE);
    return ctx->status;
}

// Odd moduli go through a temporary Montgomery object; even ones, such as 10, and zero go to the
// reciprocal method.
int r_bn_mod_exp(R_BN *result, const R_BN *base, const R_BN *e, const R_BN *m, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    /* no modular inverse is taken: a negative exponent is refused */
    if (e->neg && e->top)
        return ri_bn_fail(ctx, R_BN_ERR_BAD_VALUE);
    if (m->top >= 1 && (m->d[0] & 1)) {
        R_BN tmp;
        R_BN *out = result;
        // The modulus counts as an input too, so a result sharing any of the three operands is
        // built in tmp. The same test decides whether tmp was initialised, which is why the
        // cleanup compares out with result.
        if (result == base || result == e || result == m) {
            r_bn_init(&tmp, ctx->mem);
            out = &tmp;
        }
        R_BN_MODMUL mm;
        r_bn_modmul_init(&mm, ctx->mem);
        if (r_bn_modmul_ctrl(&mm, R_BN_MODMUL_CMD_SET_MODULUS, m, NULL, 0, ctx) == 0)
            r_bn_modmul_exp(&mm, out, base, e, 0, ctx);
        if (out != result) {
            r_bn_copy(result, out, ctx);
            r_bn_free(&tmp, R_BN_FREE_WIPE);
        }
        // Runs even when setting the modulus failed, since release copes with a missing method or
        // state. The object lives on the stack, so only what it holds is freed.
        r_bn_modmul_free(&mm);
        return ctx->status;
    }
    R_BN_RECP recp;
    r_bn_recp_init(&recp, ctx->mem);
    R_BN tmp;
    r_bn_init(&tmp, ctx->mem);
    if (r_bn_recp_set(&recp, m, ctx) == 0) {
        // The sign is dropped so that the reduction works with the modulus's absolute value.
        recp.m.neg = 0;
        r_bn_recp_mod_exp(&tmp, base, e, &recp, ctx);
        r_bn_copy(result, &tmp, ctx);
    }
    r_bn_free(&tmp, R_BN_FREE_WIPE);
    r_bn_recp_free(&recp);
    return ctx->status;
}

}  // extern "C"

extern "C" {

// Raises two bases to their objects' stored exponents, side by side when the processor and the
// sizes allow, otherwise one after the other. Both moduli must already be set.
int r_bn_modmul_exp_pair(R_BN_MODMUL *obj1, R_BN *result1, const R_BN *base1, R_BN_MODMUL *obj2, R_BN *result2,
                         const R_BN *base2, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    if (obj1->state != NULL && obj2->state != NULL && result1 != base1 && result2 != base2 && result1 != result2) {
        R_BN_MONT *m1 = &obj1->state->mont, *m2 = &obj2->state->mont;
        // The conditions run from cheap checks to storage growth to the kernel itself, so nothing
        // is grown for unsuitable operands. A refusing kernel writes nothing, which lets the plain
        // path start afresh; 32-word moduli, for one, pass the first test but are refused by the
        // pair kernel.
        int n = m1->n;
        /* the side-by-side kernels take bases already below their moduli */
        if (n == m2->n && ri_mont_ifma_usable(n) && !base1->neg && !base2->neg && base1->top <= n && base2->top <= n &&
            r_bn_compare_unsigned(base1, &m1->N, ctx) < 0 && r_bn_compare_unsigned(base2, &m2->N, ctx) < 0 &&
            r_bn_expand(const_cast<R_BN *>(base1), n, ctx) == 0 &&
            r_bn_expand(const_cast<R_BN *>(base2), n, ctx) == 0 && r_bn_grow(result1, n, 1, ctx) == 0 &&
            r_bn_grow(result2, n, 1, ctx) == 0 &&
            ri_mont_ifma_exp_pair(result1->d, base1->d, obj1->state->program, m1, result2->d, base2->d,
                                  obj2->state->program, m2) == 0) {
            // The kernel fills n raw words without touching the number's header, so the length is
            // set to n and leading zero words are then trimmed to restore the normal form.
            result1->top = result2->top = n;
            result1->neg = result2->neg = 0;
            ri_bn_trim(result1);
            ri_bn_trim(result2);
            return 0;
        }
        // Tells a real failure, such as storage that could not be grown, from operands that merely
        // do not suit the pair kernel.
        if (ctx->status)
            return ctx->status;
    }
    // The first return value can be ignored: a failure stays in the context, and the second call
    // then returns it without computing.
    r_bn_modmul_exp(obj1, result1, base1, NULL, 0, ctx);
    return r_bn_modmul_exp(obj2, result2, base2, NULL, 0, ctx);
}

}  // extern "C"
