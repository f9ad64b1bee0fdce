/*
 * Point encodings (uncompressed octets 04 | x | y) and the validation of a
 * point received from outside: finite, coordinates inside the field, on the
 * curve, and in the subgroup of the order when the cofactor is above 1.
 */
#include <string.h>

#include <initializer_list>

#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/ec/ec_local.h"

extern "C" {

// Moves points between a group's R_EC_POINT form and fixed-width big-endian octets, and decides
// whether a point may be used with a group. Writing ends in one shared coordinate writer that pads
// to equal shares. Reading checks only form and length, so a decoded point still has to go through
// one of the two validate entries. Those differ in where the coefficients and order come from,
// then share the same checks: range first, then the curve equation, then the order multiplication.
// Errors travel both as return codes and as the status kept in the group and its work context,
// which most steps test before starting.
#define RI_EC_POINT_UNCOMPRESSED 0x04

// On a binary field bits is one more than the element size, since it counts the reduction
// polynomial's top term. With bits = 257 a prime field gives 264 / 8 = 33 octets and a binary one
// 263 / 8 = 32.
int r_ec_group_element_len(const R_EC_GROUP *group)
{
    return group->method != nullptr && group->method->field_type == R_EC_FIELD_BINARY ? (group->bits - 1 + 7) / 8
                                                                                      : (group->bits + 7) / 8;
}

/* Writes each of count coordinates big-endian, right-aligned in its share. */
static int write_coords(const R_BN *const *coords, int count, unsigned char *out, unsigned int len, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    // A length that does not divide evenly is refused before out is touched and without marking
    // ctx; a coordinate too wide for its share is recorded in ctx.
    if (len % (unsigned int)count != 0)
        return R_EC_ERR_LENGTH;
    memset(out, 0, len);
    const unsigned int share = len / (unsigned int)count;
    for (int c = 0; c < count; c++) {
        // Checked per coordinate, so when a later one is too wide the earlier shares are already
        // written and out must be discarded.
        if ((unsigned int)(r_bn_bit_length(coords[c]) + 7) / 8 > share)
            return ri_bn_fail(ctx, R_EC_ERR_BUFFER);
        unsigned char *dst = out + (unsigned int)c * share;
        for (unsigned int i = 0; i < share; i++) {
            // With share = 66, i = 0 gives byte 65, which is word 8 shifted by 8 bits, and i = 65
            // gives byte 0. Words at or past top count as zero, which supplies the left padding.
            const unsigned int byte = share - 1 - i; /* byte index from the least significant end */
            const int word = (int)(byte / 8);
            dst[i] = word < coords[c]->top ? (unsigned char)(coords[c]->d[word] >> (8 * (byte % 8))) : 0;
        }
    }
    return 0;
}

// The infinity flag is not consulted; a caller that cares must test it first, as
// r_ec_point_to_octets does.
int r_ec_point_write_xy(const R_EC_POINT *P, unsigned char *out, unsigned int len, R_BN_CTX *ctx)
{
    const R_BN *coords[2] = {&P->x, &P->y};
    return write_coords(coords, 2, out, len, ctx);
}

int r_ec_point_write_xyz(const R_EC_POINT *P, unsigned char *out, unsigned int len, R_BN_CTX *ctx)
{
    const R_BN *coords[3] = {&P->x, &P->y, &P->z};
    return write_coords(coords, 3, out, len, ctx);
}

// Splits data into two equal halves and sets z to 1. It neither compares the coordinates with the
// field nor touches P->infinity, which stays the caller's to set.
int r_ec_point_set_affine_octets(R_EC_POINT *P, const unsigned char *data, unsigned int len, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    if (len % 2 != 0)
        return R_EC_ERR_LENGTH;
    r_bn_from_bytes(&P->x, data, len / 2, ctx);
    r_bn_from_bytes(&P->y, data + len / 2, len / 2, ctx);
    r_bn_set_word(&P->z, 1, ctx);
    // The three results above are not tested one by one; a failure shows here through the
    // context's status.
    return ctx->status;
}

int r_ec_point_to_octets(unsigned char *out, unsigned int cap, unsigned int *out_len, const R_EC_POINT *P,
                         R_EC_GROUP *group)
{
    if (P->infinity)
        return R_EC_ERR_INVALID_POINT;
    const unsigned int L = (unsigned int)r_ec_group_element_len(group);
    if (cap < 2 * L + 1)
        return R_EC_ERR_BUFFER;
    // Testing the widths here reports an oversized coordinate as an invalid point and leaves the
    // group's context unmarked, which write_coords would not.
    if ((unsigned int)(r_bn_bit_length(&P->x) + 7) / 8 > L || (unsigned int)(r_bn_bit_length(&P->y) + 7) / 8 > L)
        return R_EC_ERR_INVALID_POINT;
    out[0] = RI_EC_POINT_UNCOMPRESSED;
    const int rc = r_ec_point_write_xy(P, out + 1, 2 * L, &group->work);
    if (rc == 0)
        *out_len = 2 * L + 1;
    return rc;
}

int r_ec_point_from_octets(R_EC_POINT *P, const unsigned char *data, unsigned int len, R_EC_GROUP *group)
{
    const unsigned int L = (unsigned int)r_ec_group_element_len(group);
    // For a 521-bit prime field L is 66, so exactly 133 octets are accepted.
    if (data == nullptr || len != 2 * L + 1 || data[0] != RI_EC_POINT_UNCOMPRESSED)
        return R_EC_ERR_ENCODING;
    const int rc = r_ec_point_set_affine_octets(P, data + 1, len - 1, &group->work);
    if (rc == 0)
        P->infinity = 0;
    return rc;
}

namespace {

/* The curve equation over the group's field: 0 when it holds, else
 * R_EC_ERR_INVALID_POINT, or the status the arithmetic left. */
int on_curve_with(const R_EC_POINT *P, const R_BN *a, const R_BN *b, R_EC_GROUP *group, int field_type)
{
    if (group->status != 0)
        return group->status;
    if (group->method == nullptr || group->method->field_type != field_type)
        return R_EC_ERR_NO_METHOD;
    if (b == nullptr)
        return R_EC_ERR_NO_CONSTANTS;
    R_BN_CTX *ctx = &group->work;
    const R_EC_METHOD *m = group->method;
    const R_BN *p = &group->modulus;
    // The depth is taken before the reservation, and both later exits hand it to ri_ec_finish.
    const int saved = ctx->depth;
    R_BN *t = ri_ec_reserve(ctx, 7, group->words);
    if (t == nullptr)
        return ri_ec_finish(group, saved);
    R_BN *x = &t[0], *y = &t[1], *lhs = &t[2], *rhs = &t[3], *u = &t[4], *ca = &t[5], *cb = &t[6];
    /* every operand of the field routines is grown to the field's words */
    r_bn_copy(x, &P->x, ctx);
    r_bn_copy(y, &P->y, ctx);
    r_bn_copy(cb, b, ctx);
    if (a != nullptr)
        r_bn_copy(ca, a, ctx);
    for (R_BN *v : {x, y, ca, cb})
        r_bn_expand(v, group->words, ctx);
    // If a copy or expansion failed, an operand may be shorter than the field routines need, so
    // the arithmetic is skipped.
    if (ctx->status == 0) {
        if (field_type == R_EC_FIELD_PRIME) {
            m->field_sqr(lhs, y, p, group);
            m->field_sqr(rhs, x, p, group);
            // The right side is built as (x^2 + a) x + b, which needs one multiplication after the
            // square. A null a stands for -3, hence the subtraction of 3.
            if (a != nullptr) {
                r_bn_field_add(rhs, rhs, ca, p, group);
            } else {
                r_bn_set_word(u, 3, ctx);
                r_bn_expand(u, group->words, ctx);
                r_bn_field_sub(rhs, rhs, u, p, group);
            }
            m->field_mul(rhs, rhs, x, p, group); /* x^3 + a x */
            r_bn_field_add(rhs, rhs, cb, p, group);
        } else {
            m->field_sqr(lhs, y, p, group);
            m->field_mul(u, x, y, p, group);
            r_bn_field_add(lhs, lhs, u, p, group); /* y^2 + x y */
            m->field_sqr(u, x, p, group);
            r_bn_copy(rhs, x, ctx);
            r_bn_expand(rhs, group->words, ctx);
            // On a binary curve a null a means the coefficient is 0, not -3.
            if (a != nullptr)
                r_bn_field_add(rhs, rhs, ca, p, group);
            m->field_mul(rhs, rhs, u, p, group); /* x^3 + a x^2 */
            r_bn_field_add(rhs, rhs, cb, p, group);
        }
    }
    // Compared before ri_ec_finish because lhs and rhs live in the reserved scratch numbers. An
    // arithmetic failure takes precedence over a mismatch in the result.
    const int equal = group->status == 0 && ctx->status == 0 && r_bn_compare_unsigned(lhs, rhs, ctx) == 0;
    const int st = ri_ec_finish(group, saved);
    return st != 0 ? st : (equal ? 0 : R_EC_ERR_INVALID_POINT);
}

// The sign is tested first because the comparison ignores it. A prime field needs v < p, so p
// itself is refused; a binary field needs a degree below that of the reduction polynomial.
int inside_field(const R_BN *v, const R_EC_GROUP *group)
{
    if (v->neg)
        return 0;
    if (group->method->field_type == R_EC_FIELD_PRIME)
        return r_bn_compare_unsigned(v, &group->modulus, nullptr) < 0;
    return r_bn_bit_length(v) < group->bits;
}

/* The checks of a point received from outside, with the coefficients and
 * the order given: finite and affine, not (0, 0), coordinates inside the
 * field, on the curve, and order * P the point at infinity unless the
 * order is not to be checked. */
int validate_with(const R_EC_POINT *P, const R_BN *a, const R_BN *b, const R_BN *order, int check_order,
                  R_EC_GROUP *group)
{
    if (group->status != 0)
        return group->status;
    if (group->method == nullptr)
        return R_EC_ERR_NO_METHOD;
    // z must be 1 because the range and curve checks read x and y as affine coordinates.
    if (P->infinity || !ri_ec_is_one(&P->z) || (ri_ec_is_zero(&P->x) && ri_ec_is_zero(&P->y)) ||
        !inside_field(&P->x, group) || !inside_field(&P->y, group))
        return R_EC_ERR_INVALID_POINT;
    const int rc = group->method->field_type == R_EC_FIELD_PRIME ? r_ec_point_on_curve_gfp(P, a, b, group)
                                                                 : r_ec_point_on_curve_gf2m(P, a, b, group);
    if (rc != 0 || !check_order)
        return rc;
    /* a point outside the order's subgroup would leak the key modulo the
     * small factors: order * P must be the point at infinity */
    if (order == nullptr || r_bn_bit_length(order) == 0)
        return R_EC_ERR_NO_CONSTANTS;
    // The group's own routine is put back right after the multiplication, before its result is
    // examined, so a failure cannot leave the group switched.
    const R_EC_MUL_ROUTINE saved = group->mul_routine;
    r_ec_group_set_mul_routine(group, ri_ec_mul_wnaf);
    R_EC_POINT R;
    r_ec_point_init(&R, group->memory);
    /* the order and the point are public */
    int st = r_ec_point_mul_public(&R, order, P, R_EC_MUL_FLAG_PROJECTIVE, group);
    r_ec_group_set_mul_routine(group, saved);
    if (st == 0 && !R.infinity)
        st = R_EC_ERR_INVALID_POINT;
    r_ec_point_free(&R, 0);
    return st;
}

}  // namespace

int r_ec_point_on_curve_gfp(const R_EC_POINT *P, const R_BN *a, const R_BN *b, R_EC_GROUP *group)
{
    return on_curve_with(P, a, b, group, R_EC_FIELD_PRIME);
}

int r_ec_point_on_curve_gf2m(const R_EC_POINT *P, const R_BN *a, const R_BN *b, R_EC_GROUP *group)
{
    return on_curve_with(P, a, b, group, R_EC_FIELD_BINARY);
}

// With cofactor 1 the curve has no points outside the order's group, so the multiplication is
// skipped and order may be null. A null group->a is passed on and takes the default of
// on_curve_with.
int r_ec_point_validate(const R_EC_POINT *P, const R_BN *order, int cofactor, R_EC_GROUP *group)
{
    if (group->status != 0)
        return group->status;
    /* b: stored on binary curves, from the descriptor on prime ones */
    if (group->b != nullptr)
        return validate_with(P, group->a, group->b, order, cofactor != 1, group);
    if (group->curve == nullptr)
        return R_EC_ERR_NO_CONSTANTS;
    const R_EC_CONST *c = r_ec_curve_get_b(group->curve);
    if (c == nullptr || c->data == nullptr)
        return R_EC_ERR_NO_CONSTANTS;
    RiBnLocal b(group->memory);
    if (r_bn_from_bytes(&b, c->data, c->len, &group->work) != 0)
        return ri_ec_finish(group, group->work.depth);
    return validate_with(P, group->a, &b, order, cofactor != 1, group);
}

// Each constant given explicitly wins, and a null one is filled from the group's curve descriptor.
// The cofactor is not consulted: skip_order alone decides about the order check.
int r_ec_point_validate_octets(const R_EC_POINT *P, const R_EC_CONST *a, const R_EC_CONST *b, const R_EC_CONST *order,
                               int skip_order, R_EC_GROUP *group)
{
    if (group->status != 0)
        return group->status;
    const R_EC_CURVE_DESC *d = group->curve;
    if (a == nullptr && d != nullptr)
        a = r_ec_curve_get_a(d);
    if (b == nullptr && d != nullptr)
        b = r_ec_curve_get_b(d);
    if (order == nullptr && d != nullptr)
        order = r_ec_curve_get_order(d);
    // The order is required even when skip_order is set.
    if (a == nullptr || b == nullptr || order == nullptr || a->data == nullptr || b->data == nullptr ||
        order->data == nullptr)
        return R_EC_ERR_NO_CONSTANTS;
    RiBnLocal la(group->memory), lb(group->memory), lo(group->memory);
    R_BN_CTX *ctx = &group->work;
    r_bn_from_bytes(&la, a->data, a->len, ctx);
    r_bn_from_bytes(&lb, b->data, b->len, ctx);
    r_bn_from_bytes(&lo, order->data, order->len, ctx);
    r_bn_expand(&la, group->words, ctx);
    r_bn_expand(&lb, group->words, ctx);
    if (ctx->status != 0)
        return ri_ec_finish(group, ctx->depth);
    return validate_with(P, &la, &lb, &lo, !skip_order, group);
}

}  // extern "C"
