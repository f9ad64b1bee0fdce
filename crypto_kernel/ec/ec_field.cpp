/*
 * Field method records and the field entries every record shares: the
 * product, square and halving of group numbers through the record's word
 * routines, the group's modular addition, subtraction, doubling and
 * quadrupling, and the processor step that gives the binary records their
 * PCLMULQDQ product.
 */
#include <string.h>

#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/ec/ec_local.h"

extern "C" {
/* prime word routines bound to one field (ec_gfp_nist.cpp) */
#define RI_GFP_FIXED_DECL(NAME)                                                                  \
    int ri_gfp_add_modulus_##NAME(R_BN_WORD *r, const R_BN_WORD *, const R_BN_WORD *, int, int); \
    int ri_gfp_sub_modulus_##NAME(R_BN_WORD *r, const R_BN_WORD *, const R_BN_WORD *, int, int); \
    int ri_gfp_shl1_##NAME(R_BN_WORD *r, const R_BN_WORD *a, int, int);                          \
    int ri_gfp_shl2_##NAME(R_BN_WORD *r, const R_BN_WORD *a, int, int);
// Each macro use declares the four routines that carry one prime inside them. The last two int
// parameters are unnamed but keep the signature equal to that of the generic routines, which take
// a word count and a bit length there, so both sorts fit the same record slots.
RI_GFP_FIXED_DECL(p521)
RI_GFP_FIXED_DECL(p384)
RI_GFP_FIXED_DECL(p256)
RI_GFP_FIXED_DECL(p224)
RI_GFP_FIXED_DECL(p192)
#undef RI_GFP_FIXED_DECL
int ri_gfp_add_p521(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int, int);
int ri_gfp_sub_p521(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int, int);
int ri_gfp_add_p224(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int, int);
int ri_gfp_sub_p224(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int, int);
// Unlike the fixed-size routines above, this pair names its word count n, so records of different
// widths can share it: P-384, P-256 and P-192 below all do.
int ri_ec_words_add(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int n, int);
int ri_ec_words_sub(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int n, int);
void ri_ec_comba_mul9(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int, int);
void ri_ec_comba_sqr9(R_BN_WORD *r, const R_BN_WORD *a, int, int);
void ri_ec_comba_mul6(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int, int);
void ri_ec_comba_sqr6(R_BN_WORD *r, const R_BN_WORD *a, int, int);
void ri_ec_comba_mul4(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int, int);
void ri_ec_comba_sqr4(R_BN_WORD *r, const R_BN_WORD *a, int, int);
}

namespace {

// Folds an error of the work context into the group. The first error wins: a status already set on
// the group is kept, and callers test the returned group status before they touch any words.
inline int group_fail(R_EC_GROUP *group)
{
    if (group->status == 0 && group->work.status != 0)
        group->status = group->work.status;
    return group->status;
}

// The record's inversion slot passes the group as a last argument, which r_ec_gfp_invert does not
// take; this adapter drops it.
int gfp_invert_entry(R_BN *r, const R_BN *a, const R_BN *m, R_BN_CTX *ctx, int n, R_EC_GROUP *)
{
    return r_ec_gfp_invert(r, a, m, ctx, n);
}

// The initialiser is positional, so its order must follow the members of R_EC_METHOD exactly.
// r_ec_point_copy stands twice because import and export are both plain copies for these records,
// which makes an import or export of a point onto itself do nothing.
#define RI_GFP_RECORD(NAME, WORDS, RED, ADD, SUB, MUL, SQR, ADDM, SUBM, SHL1, SHL2)                              \
    {                                                                                                            \
        NAME, R_EC_FIELD_PRIME, WORDS, r_ec_gfp_point_add, r_ec_gfp_point_double, r_ec_gfp_point_double_n,       \
            r_ec_gfp_point_make_affine, r_ec_gfp_point_negate, r_ec_point_copy, r_ec_point_copy, r_ec_field_mul, \
            r_ec_field_sqr, r_ec_field_halve, gfp_invert_entry, RED, ADD, SUB, MUL, SQR, ADDM, SUBM, SHL1, SHL2  \
    }

// 521 bits need 9 words of 64 bits, which leaves 55 bits of the top word free. The P-384 and P-256
// records below fill their words exactly, so there a sum can run out of the top word and the
// returned carry matters.
const R_EC_METHOD kP521 = RI_GFP_RECORD("NIST_P521 C 64 Bit Fast", 9, ri_gfp_reduce_p521, ri_gfp_add_p521,
                                        ri_gfp_sub_p521, ri_ec_comba_mul9, ri_ec_comba_sqr9, ri_gfp_add_modulus_p521,
                                        ri_gfp_sub_modulus_p521, ri_gfp_shl1_p521, ri_gfp_shl2_p521);
const R_EC_METHOD kP384 = RI_GFP_RECORD("NIST_P384 ASM x64", 6, ri_gfp_reduce_p384, ri_ec_words_add, ri_ec_words_sub,
                                        ri_ec_comba_mul6, ri_ec_comba_sqr6, ri_gfp_add_modulus_p384,
                                        ri_gfp_sub_modulus_p384, ri_gfp_shl1_p384, ri_gfp_shl2_p384);
const R_EC_METHOD kP256 = RI_GFP_RECORD("NIST_P256 ASM x64", 4, ri_gfp_reduce_p256, ri_ec_words_add, ri_ec_words_sub,
                                        ri_ec_comba_mul4, ri_ec_comba_sqr4, ri_gfp_add_modulus_p256,
                                        ri_gfp_sub_modulus_p256, ri_gfp_shl1_p256, ri_gfp_shl2_p256);
const R_EC_METHOD kP224 = RI_GFP_RECORD("NIST_P224 C 64 Bit Fast", 4, ri_gfp_reduce_p224, ri_gfp_add_p224,
                                        ri_gfp_sub_p224, ri_ec_comba_mul4, ri_ec_comba_sqr4, ri_gfp_add_modulus_p224,
                                        ri_gfp_sub_modulus_p224, ri_gfp_shl1_p224, ri_gfp_shl2_p224);
// The modulus slots hold the ordinary addition and subtraction here. That works because callers
// pass the modulus words as the second operand in any case; the routines bound to one prime leave
// that parameter unnamed.
const R_EC_METHOD kP192 =
    RI_GFP_RECORD("NIST_P192 C 64 Bit Fast", 3, ri_gfp_reduce_p192, ri_ec_words_add, ri_ec_words_sub, ri_gfp_mul_small,
                  ri_gfp_sqr_small, ri_ec_words_add, ri_ec_words_sub, ri_gfp_shl1_p192, ri_gfp_shl2_p192);
// The word count is 0 because this record is not tied to one size. The code below takes the count
// from group->words and hands it to each word routine, so it does not depend on this member.
const R_EC_METHOD kSmall =
    RI_GFP_RECORD("Small", 0, ri_gfp_reduce_small, ri_gfp_add_small, ri_gfp_sub_small, ri_gfp_mul_small,
                  ri_gfp_sqr_small, ri_gfp_add_small, ri_gfp_sub_small, ri_gfp_shl1_small, ri_gfp_shl2_small);

// Addition and subtraction are the same XOR in characteristic 2, so one routine fills all four add
// and subtract slots. The two shift slots stay null, and r_bn_field_double and
// r_bn_field_quadruple call them without a test, so those two entries are for prime groups only.
#define RI_GF2M_RECORD(NAME, WORDS, INV, RED, XOR, MUL, SQR)                                                       \
    {                                                                                                              \
        NAME, R_EC_FIELD_BINARY, WORDS, r_ec_gf2m_point_add, r_ec_gf2m_point_double, r_ec_gf2m_point_double_n,     \
            r_ec_gf2m_point_make_affine, r_ec_gf2m_point_negate, r_ec_point_copy, r_ec_point_copy, r_ec_field_mul, \
            r_ec_field_sqr, r_ec_field_halve, INV, RED, XOR, XOR, MUL, SQR, XOR, XOR, nullptr, nullptr             \
    }

/* Writable: the processor step installs the PCLMULQDQ product. */
R_EC_METHOD gB571 = RI_GF2M_RECORD("NIST_B571 ASM X64", 9, r_ec_gf2m_invert, ri_gf2m_reduce_571, ri_gf2m_add_571,
                                   ri_gf2m_mul_571, ri_gf2m_sqr_571);
R_EC_METHOD gK571 = RI_GF2M_RECORD("NIST_K571 ASM X64", 9, r_ec_gf2m_invert, ri_gf2m_reduce_571, ri_gf2m_add_571,
                                   ri_gf2m_mul_571, ri_gf2m_sqr_571);
// The 409 and 233 bit fields are defined by trinomials and take the trinomial inversion, while 571
// and 283 have pentanomials and take r_ec_gf2m_invert. A record must pair its inversion and its
// reduction with the same polynomial.
R_EC_METHOD gB409 = RI_GF2M_RECORD("NIST_B409 ASM X64", 7, r_ec_gf2m_invert_trinomial, ri_gf2m_reduce_409,
                                   ri_gf2m_add_409, ri_gf2m_mul_409, ri_gf2m_sqr_409);
R_EC_METHOD gK409 = RI_GF2M_RECORD("NIST_K409 ASM X64", 7, r_ec_gf2m_invert_trinomial, ri_gf2m_reduce_409,
                                   ri_gf2m_add_409, ri_gf2m_mul_409, ri_gf2m_sqr_409);
R_EC_METHOD gB283 = RI_GF2M_RECORD("NIST_B283 ASM x64", 5, r_ec_gf2m_invert, ri_gf2m_reduce_283, ri_gf2m_add_283,
                                   ri_gf2m_mul_283, ri_gf2m_sqr_283);
R_EC_METHOD gK283 = RI_GF2M_RECORD("NIST_K283 ASM x64", 5, r_ec_gf2m_invert, ri_gf2m_reduce_283, ri_gf2m_add_283,
                                   ri_gf2m_mul_283, ri_gf2m_sqr_283);
R_EC_METHOD gB233 = RI_GF2M_RECORD("NIST_B233 ASM x64", 4, r_ec_gf2m_invert_trinomial, ri_gf2m_reduce_233,
                                   ri_gf2m_add_233, ri_gf2m_mul_233, ri_gf2m_sqr_233);
R_EC_METHOD gK233 = RI_GF2M_RECORD("NIST_K233 ASM x64", 4, r_ec_gf2m_invert_trinomial, ri_gf2m_reduce_233,
                                   ri_gf2m_add_233, ri_gf2m_mul_233, ri_gf2m_sqr_233);
R_EC_METHOD gPolySmall = RI_GF2M_RECORD("Poly C Small", 0, r_ec_gf2m_invert_poly, ri_gf2m_reduce_poly, ri_gf2m_add_poly,
                                        ri_gf2m_mul_poly, ri_gf2m_sqr_poly);
// Const, unlike the records above, because its accessor skips the processor step: this record
// keeps ri_gf2m_mul_poly as its product on every processor.
const R_EC_METHOD kPolyRand = RI_GF2M_RECORD("Poly C Rand", 0, r_ec_gf2m_invert_poly, ri_gf2m_reduce_poly,
                                             ri_gf2m_add_poly, ri_gf2m_mul_poly, ri_gf2m_sqr_poly);

/* The processor step: every writer stores the same value, so no lock is needed. */
const R_EC_METHOD *select_binary(R_EC_METHOD *record, RI_EC_WORDS_MUL_FN pclmul)
{
    // Without the feature the record keeps the product it was initialised with. The record is
    // shared by all groups that use it, so the replacement must give the same result as the
    // routine it displaces, for the same word count.
    if (r_cpu_feature_test(R_CPU_FEATURE_PCLMULQDQ))
        record->words_mul = pclmul;
    return record;
}

}  // namespace

extern "C" {

// The accessors hand out the address of a static record, which lives as long as the program and
// must not be freed. The prime ones return constant data and need no preparation.
const R_EC_METHOD *ri_impl_nist_p521_c_64_bit_fast(void)
{
    return &kP521;
}
const R_EC_METHOD *ri_impl_nist_p384_asm_x64(void)
{
    return &kP384;
}
const R_EC_METHOD *ri_impl_nist_p256_asm_x64(void)
{
    return &kP256;
}
const R_EC_METHOD *ri_impl_nist_p224_c_64_bit_fast(void)
{
    return &kP224;
}
const R_EC_METHOD *ri_impl_nist_p192_c_64_bit_fast(void)
{
    return &kP192;
}
const R_EC_METHOD *ri_impl_small(void)
{
    return &kSmall;
}
const R_EC_METHOD *ri_impl_poly_c_rand(void)
{
    return &kPolyRand;
}
// The binary accessors run the processor step on every call, before the record is returned, so a
// caller does not get a record whose product is still to be chosen. The B and K curves of one size
// pass the same PCLMULQDQ routine.
const R_EC_METHOD *ri_impl_nist_b571_asm_x64(void)
{
    return select_binary(&gB571, ri_gf2m_mul_571_pclmul);
}
const R_EC_METHOD *ri_impl_nist_k571_asm_x64(void)
{
    return select_binary(&gK571, ri_gf2m_mul_571_pclmul);
}
const R_EC_METHOD *ri_impl_nist_b409_asm_x64(void)
{
    return select_binary(&gB409, ri_gf2m_mul_409_pclmul);
}
const R_EC_METHOD *ri_impl_nist_k409_asm_x64(void)
{
    return select_binary(&gK409, ri_gf2m_mul_409_pclmul);
}
const R_EC_METHOD *ri_impl_nist_b283_asm_x64(void)
{
    return select_binary(&gB283, ri_gf2m_mul_283_pclmul);
}
const R_EC_METHOD *ri_impl_nist_k283_asm_x64(void)
{
    return select_binary(&gK283, ri_gf2m_mul_283_pclmul);
}
const R_EC_METHOD *ri_impl_nist_b233_asm_x64(void)
{
    return select_binary(&gB233, ri_gf2m_mul_233_pclmul);
}
const R_EC_METHOD *ri_impl_nist_k233_asm_x64(void)
{
    return select_binary(&gK233, ri_gf2m_mul_233_pclmul);
}
// Shares its word routines with the record of ri_impl_poly_c_rand but goes through the processor
// step, so the two can differ in the product they use.
const R_EC_METHOD *ri_ec_select_gf2m_generic(void)
{
    return select_binary(&gPolySmall, ri_gf2m_mul_poly_pclmul);
}

R_BN *ri_ec_reserve(R_BN_CTX *ctx, int count, int words)
{
    // Filling the stack exactly is allowed; one more fails and leaves the depth as it was.
    if (ctx->depth + count > R_BN_CTX_TEMPS) {
        ri_bn_fail(ctx, R_BN_ERR_ALLOC);
        return nullptr;
    }
    R_BN *t = &ctx->tmp[ctx->depth];
    for (int i = 0; i < count; i++) {
        // A failed expansion is not reported through the returned pointer, so a non-null result
        // does not prove that the words are there; the context status has to be checked before
        // they are used.
        r_bn_expand(&t[i], words, ctx);
        // A temporary may still hold an earlier user's value; with no words in use and a positive
        // sign it reads as zero.
        t[i].top = 0;
        t[i].neg = 0;
    }
    ctx->depth += count;
    return t;
}

// Counterpart of ri_ec_reserve: putting the depth back releases everything reserved since it was
// saved, on success and on failure alike. A caller that reserved nothing can pass the current
// depth just to fold the context error into the group.
int ri_ec_finish(R_EC_GROUP *group, int saved)
{
    group->work.depth = saved;
    if (group->status == 0 && group->work.status != 0)
        group->status = group->work.status;
    return group->status;
}

// Common body of product and square: r = a * b mod m, or a * a when square is set. The operands
// are not const because they are grown to the full word count first. Once the group has failed it
// returns at once and leaves r as it was.
static void field_product(R_BN *r, R_BN *a, R_BN *b, int square, const R_BN *m, R_EC_GROUP *group)
{
    if (group->status != 0)
        return;
    const R_EC_METHOD *meth = group->method;
    const int n = group->words;
    R_BN_CTX *ctx = &group->work;
    // The word routines read exactly n words whatever the operand's length in use, so a short
    // value needs its storage widened first. Errors from here on collect in the context and are
    // tested once, before the words are read.
    r_bn_expand(a, n, ctx);
    if (!square)
        r_bn_expand(b, n, ctx);
    R_BN *out = r;
    // The word product writes the 2n word result while it still reads its operands, so r must not
    // be one of them. The temporary can stay unreserved because nothing between here and the copy
    // reserves another.
    if (r == a || r == b) {
        /* the next free temporary, borrowed without reserving it */
        if (ctx->depth >= R_BN_CTX_TEMPS) {
            ri_bn_fail(ctx, R_BN_ERR_ALLOC);
            group_fail(group);
            return;
        }
        out = &ctx->tmp[ctx->depth];
    }
    // The unreduced product takes twice the field size, for example 8 words for a 4 word field.
    // The reduction then works in place and leaves the result in the low n words.
    r_bn_grow(out, 2 * n, 0, ctx);
    if (group_fail(group) != 0)
        return;
    if (square)
        meth->words_sqr(out->d, a->d, n, group->bits);
    else
        meth->words_mul(out->d, a->d, b->d, n, group->bits);
    meth->words_reduce(out->d, out->d, m->d, n, group->bits);
    if (out != r) {
        // The aliased operand is overwritten only now, when the product has been formed and
        // reduced elsewhere.
        r_bn_grow(r, n, 0, ctx);
        if (group_fail(group) != 0)
            return;
        memcpy(r->d, out->d, (size_t)n * sizeof(R_BN_WORD));
    }
    // All n words count as used at first; the trim then drops leading zero words so that the
    // length fits the value.
    r->top = n;
    r->neg = 0;
    ri_bn_trim(r);
}

// Equality of the addresses, not of the values, selects the squaring routine. Two separate numbers
// with the same value take the general product.
void r_ec_field_mul(R_BN *r, R_BN *a, R_BN *b, const R_BN *m, R_EC_GROUP *group)
{
    field_product(r, a, b, a == b, m, group);
}

void r_ec_field_sqr(R_BN *r, R_BN *a, const R_BN *m, R_EC_GROUP *group)
{
    field_product(r, a, a, 1, m, group);
}

// Halves r in place modulo m. An even value is just shifted; an odd one first gets the odd modulus
// added, which makes it even without changing its residue. With m = 7 and r = 3 this gives (3 + 7)
// / 2 = 5, and 2 * 5 = 10 is 3 again. In a binary field the same slot XORs the polynomial in.
int r_ec_field_halve(R_BN *r, const R_BN *m, int n, R_EC_GROUP *group)
{
    if (group->status != 0)
        return group->status;
    R_BN_CTX *ctx = &group->work;
    if (r_bn_expand(r, n, ctx) != 0)
        return group_fail(group);
    r->top = n;
    int carry = 0;
    if (r->d[0] & 1)
        carry = group->method->words_add_modulus(r->d, r->d, m->d, n, group->bits);
    // Shifts one bit right across the words from the low end up: each word takes the lowest bit of
    // the next one, which must therefore not have been shifted yet.
    for (int i = 0; i < n - 1; i++)
        r->d[i] = (r->d[i] >> 1) | (r->d[i + 1] << 63);
    r->d[n - 1] >>= 1;
    ri_bn_trim(r);
    // The carry of the addition weighs 2^bits, so after the halving it belongs at bit bits - 1,
    // for example bit 255 for a 256 bit prime. Without this the top bit of the sum would be lost.
    if (carry)
        r_bn_set_bit(r, (unsigned int)(group->bits - 1), ctx);
    group_fail(group);
    return ctx->status;
}

// Copying a point onto itself or from a null source succeeds and leaves dst unchanged. The records
// use this function for both import and export.
int r_ec_point_copy(R_EC_POINT *dst, const R_EC_POINT *src, R_EC_GROUP *group)
{
    if (dst == src || src == nullptr)
        return 0;
    return r_ec_point_copy_coords(dst, src, &group->work);
}

// Runs the inversion of the group's record, so callers need not know the field type. A group that
// has already failed gets its status back and r is not written.
int r_ec_group_field_invert(R_BN *r, const R_BN *a, const R_BN *m, R_BN_CTX *ctx, int n, R_EC_GROUP *group)
{
    if (group->status != 0)
        return group->status;
    return group->method->field_invert(r, a, m, ctx, n, group);
}

/* Grows the operands and the result to n words; 0 when the group may go on. */
static int field_prepare(R_BN *r, R_BN *a, R_BN *b, R_EC_GROUP *group)
{
    if (group->status != 0)
        return group->status;
    const int n = group->words;
    R_BN_CTX *ctx = &group->work;
    // The numbers may be the same object, as in r = r + a; all are grown before any word is
    // computed. b is null for the one-operand entries.
    r_bn_expand(a, n, ctx);
    if (b != nullptr)
        r_bn_expand(b, n, ctx);
    r_bn_expand(r, n, ctx);
    return group_fail(group);
}

/* One compare-and-subtract after the carry has been dealt with. */
static void field_settle(R_BN *r, int carry, const R_BN *m, R_EC_GROUP *group)
{
    const R_EC_METHOD *meth = group->method;
    const int n = group->words;
    r->top = n;
    r->neg = 0;
    // Without a modulus subtraction there is nothing to settle with, so the value is only trimmed.
    if (meth->words_sub_modulus == nullptr) {
        ri_bn_trim(r);
        return;
    }
    // The carry stands for that many times 2^bits above the stored words. Each subtraction that
    // borrows uses up one unit; one that does not borrow lowers the words and leaves the carry for
    // another round.
    while (carry > 0)
        carry -= meth->words_sub_modulus(r->d, r->d, m->d, n, group->bits);
    int c = ri_words_cmp(r->d, m->d, n);
    // A value equal to the modulus represents zero, so it is cleared directly instead of
    // subtracted. One subtraction is enough for a larger value, given that it is below 2m.
    if (m->top == n && c >= 0) {
        if (c > 0)
            meth->words_sub_modulus(r->d, r->d, m->d, n, group->bits);
        else
            memset(r->d, 0, (size_t)n * sizeof(R_BN_WORD));
    }
    ri_bn_trim(r);
}

// Expects both operands below the modulus: the sum is then below 2m and a single subtraction
// brings it back into range. In a binary field the XOR of two reduced values is already reduced,
// so that path returns before any modulus is applied.
void r_bn_field_add(R_BN *r, R_BN *a, R_BN *b, const R_BN *m, R_EC_GROUP *group)
{
    if (field_prepare(r, a, b, group) != 0)
        return;
    int carry = group->method->words_add(r->d, a->d, b->d, group->words, group->bits);
    if (group->method->field_type == R_EC_FIELD_BINARY) {
        r->top = group->words;
        r->neg = 0;
        ri_bn_trim(r);
        return;
    }
    field_settle(r, carry, m, group);
}

// A borrow means a < b and leaves the difference wrapped, so the modulus is added once, and the
// carry of that addition cancels the borrow and is dropped. With 3 bit words and m = 7, 2 - 5
// wraps to 5, and 5 + 7 = 12 wraps to 4, which is -3 mod 7. Operands must be reduced, or one
// addition may not be enough.
void r_bn_field_sub(R_BN *r, R_BN *a, R_BN *b, const R_BN *m, R_EC_GROUP *group)
{
    if (field_prepare(r, a, b, group) != 0)
        return;
    const int n = group->words;
    if (group->method->words_sub(r->d, a->d, b->d, n, group->bits) && group->method->field_type == R_EC_FIELD_PRIME)
        group->method->words_add_modulus(r->d, r->d, m->d, n, group->bits);
    r->top = n;
    r->neg = 0;
    ri_bn_trim(r);
}

// For prime groups. A reduced a gives 2a < 2m, so the carry is at most 1 and one settling pass is
// enough.
void r_bn_field_double(R_BN *r, R_BN *a, const R_BN *m, R_EC_GROUP *group)
{
    if (field_prepare(r, a, nullptr, group) != 0)
        return;
    int carry = group->method->words_shl1(r->d, a->d, group->words, group->bits);
    field_settle(r, carry, m, group);
}

// For prime groups. With 3 bit words, m = 7 and a = 6, 4a = 24 is stored as 0 with carry 3. Three
// subtractions, each with a borrow, give 1, 2 and 3, the carry is used up, and 3 is 24 mod 7.
void r_bn_field_quadruple(R_BN *r, R_BN *a, const R_BN *m, R_EC_GROUP *group)
{
    if (field_prepare(r, a, nullptr, group) != 0)
        return;
    int carry = group->method->words_shl2(r->d, a->d, group->words, group->bits);
    /* 4a can exceed p by up to 3p; the loop below takes it back under 2^bits */
    const R_EC_METHOD *meth = group->method;
    const int n = group->words;
    r->top = n;
    while (carry > 0)
        carry -= meth->words_sub_modulus(r->d, r->d, m->d, n, group->bits);
    // The carry is gone, so the value is below 2^bits. As a modulus of full bit length is above
    // half of that, the one compare-and-subtract is enough.
    field_settle(r, 0, m, group);
}

}  // extern "C"
