/*
 * Point encodings (uncompressed octets 04 | x | y) and the validation of a
 * point received from outside: finite, coordinates inside the field, on the
 * curve, and in the subgroup of the order when the cofactor is above 1.
 */
#include <string.h>

#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/ec/ec_local.h"

extern "C" {

#define RI_EC_POINT_UNCOMPRESSED 0x04

int r_ec_group_element_len(const R_EC_GROUP *group)
{
    return group->method != nullptr && group->method->field_type == R_EC_FIELD_BINARY ? (group->bits - 1 + 7) / 8
                                                                                      : (group->bits + 7) / 8;
}

int r_ec_point_to_octets(unsigned char *out, unsigned int cap, unsigned int *out_len, const R_EC_POINT *P,
                         R_EC_GROUP *group)
{
    if (P->infinity)
        return R_EC_ERR_INVALID_POINT;
    const unsigned int L = (unsigned int)r_ec_group_element_len(group);
    if (cap < 2 * L + 1)
        return R_EC_ERR_BUFFER;
    if ((unsigned int)(r_bn_bit_length(&P->x) + 7) / 8 > L || (unsigned int)(r_bn_bit_length(&P->y) + 7) / 8 > L)
        return R_EC_ERR_INVALID_POINT;
    out[0] = RI_EC_POINT_UNCOMPRESSED;
    const R_BN *coords[2] = {&P->x, &P->y};
    for (int c = 0; c < 2; c++) {
        unsigned char *dst = out + 1 + (unsigned int)c * L;
        for (unsigned int i = 0; i < L; i++) {
            const unsigned int byte = L - 1 - i; /* byte index from the least significant end */
            const int word = (int)(byte / 8);
            dst[i] = word < coords[c]->top ? (unsigned char)(coords[c]->d[word] >> (8 * (byte % 8))) : 0;
        }
    }
    *out_len = 2 * L + 1;
    return 0;
}

int r_ec_point_from_octets(R_EC_POINT *P, const unsigned char *data, unsigned int len, R_EC_GROUP *group)
{
    const unsigned int L = (unsigned int)r_ec_group_element_len(group);
    if (data == nullptr || len != 2 * L + 1 || data[0] != RI_EC_POINT_UNCOMPRESSED)
        return R_EC_ERR_ENCODING;
    R_BN_CTX *ctx = &group->work;
    r_bn_from_bytes(&P->x, data + 1, L, ctx);
    r_bn_from_bytes(&P->y, data + 1 + L, L, ctx);
    r_bn_set_word(&P->z, 1, ctx);
    P->infinity = 0;
    return ctx->status;
}

namespace {

/* 1 when y^2 = x^3 + a x + b (prime) or y^2 + x y = x^3 + a x^2 + b
 * (binary) holds for the affine point. */
int on_curve(const R_EC_POINT *P, R_EC_GROUP *group)
{
    R_BN_CTX *ctx = &group->work;
    const R_EC_METHOD *m = group->method;
    const R_BN *p = &group->modulus;
    const int saved = ctx->depth;
    R_BN *t = ri_ec_reserve(ctx, 5, group->words);
    if (t == nullptr) {
        ri_ec_finish(group, saved);
        return 0;
    }
    R_BN *x = &t[0], *y = &t[1], *lhs = &t[2], *rhs = &t[3], *u = &t[4];
    r_bn_copy(x, &P->x, ctx);
    r_bn_copy(y, &P->y, ctx);
    /* b: stored on binary curves, from the descriptor on prime ones */
    R_BN b;
    r_bn_init(&b, group->memory);
    if (group->b != nullptr) {
        r_bn_copy(&b, group->b, ctx);
    } else if (group->curve != nullptr) {
        const R_EC_CONST *c = r_ec_curve_get_b(group->curve);
        r_bn_from_bytes(&b, c->data, c->len, ctx);
    } else {
        ri_bn_fail(ctx, R_EC_ERR_NO_CONSTANTS);
    }
    r_bn_expand(&b, group->words, ctx);
    int ok = 0;
    if (ctx->status == 0) {
        if (m->field_type == R_EC_FIELD_PRIME) {
            m->field_sqr(lhs, y, p, group);
            m->field_sqr(rhs, x, p, group);
            if (group->a != nullptr) {
                r_bn_field_add(rhs, rhs, group->a, p, group);
            } else {
                r_bn_set_word(u, 3, ctx);
                r_bn_expand(u, group->words, ctx);
                r_bn_field_sub(rhs, rhs, u, p, group);
            }
            m->field_mul(rhs, rhs, x, p, group); /* x^3 + a x */
            r_bn_field_add(rhs, rhs, &b, p, group);
        } else {
            m->field_sqr(lhs, y, p, group);
            m->field_mul(u, x, y, p, group);
            r_bn_field_add(lhs, lhs, u, p, group); /* y^2 + x y */
            m->field_sqr(u, x, p, group);
            r_bn_copy(rhs, x, ctx);
            r_bn_expand(rhs, group->words, ctx);
            if (group->a != nullptr)
                r_bn_field_add(rhs, rhs, group->a, p, group);
            m->field_mul(rhs, rhs, u, p, group); /* x^3 + a x^2 */
            r_bn_field_add(rhs, rhs, &b, p, group);
        }
        ok = group->status == 0 && ctx->status == 0 && r_bn_compare_unsigned(lhs, rhs, ctx) == 0;
    }
    r_bn_free(&b, 0);
    ri_ec_finish(group, saved);
    return ok;
}

int inside_field(const R_BN *v, const R_EC_GROUP *group)
{
    if (v->neg)
        return 0;
    if (group->method->field_type == R_EC_FIELD_PRIME)
        return r_bn_compare_unsigned(v, &group->modulus, nullptr) < 0;
    return r_bn_bit_length(v) < group->bits;
}

}  // namespace

int r_ec_point_validate(const R_EC_POINT *P, const R_BN *order, int cofactor, R_EC_GROUP *group)
{
    if (group->status != 0)
        return group->status;
    if (group->method == nullptr)
        return R_EC_ERR_NO_METHOD;
    if (P->infinity || !ri_ec_is_one(&P->z) || !inside_field(&P->x, group) || !inside_field(&P->y, group))
        return R_EC_ERR_INVALID_POINT;
    if (!on_curve(P, group))
        return group->status != 0 ? group->status : R_EC_ERR_INVALID_POINT;
    if (cofactor == 1)
        return 0;
    /* a point outside the order's subgroup would leak the key modulo the
     * small factors: order * P must be the point at infinity */
    if (order == nullptr || r_bn_bit_length(order) == 0)
        return R_EC_ERR_NO_CONSTANTS;
    const R_EC_MUL_ROUTINE saved = group->mul_routine;
    group->mul_routine = ri_ec_mul_wnaf;
    R_EC_POINT R;
    r_ec_point_init(&R, group->memory);
    /* the order and the point are public */
    int rc = r_ec_point_mul_public(&R, order, P, R_EC_MUL_FLAG_PROJECTIVE, group);
    group->mul_routine = saved;
    if (rc == 0 && !R.infinity)
        rc = R_EC_ERR_INVALID_POINT;
    r_ec_point_free(&R, 0);
    return rc;
}

}  // extern "C"
