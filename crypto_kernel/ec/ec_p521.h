/*
 * P-521 on its fixed nine-limb field: the products the curve code needs,
 * in Jacobian coordinates, with the field operations compiled into each
 * routine.
 */
#ifndef CRYPTO_KERNEL_EC_EC_P521_H
#define CRYPTO_KERNEL_EC_EC_P521_H

#include "crypto_kernel/ec/ec_local.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the group runs on P-521's field record with a = -3 (the only
 * coefficient the formulas read). */
int ri_ec_p521_group(const R_EC_GROUP *group);
/* 1 when the fixed routine serves k * P: such a group, a finite P whose
 * coordinates fit nine words, and k below 2^521 (every scalar of the
 * group's order does; the test looks only at k's top word against that
 * bound). */
int ri_ec_p521_applies(const R_BN *k, const R_EC_POINT *P, const R_EC_GROUP *group);
/* R = k * P, affine or the point at infinity as (0, 0, 1), P on the curve:
 * a window of P's odd multiples over regular signed digits, every table
 * entry read by masks; the operation sequence and memory accesses do not
 * depend on k. */
int ri_ec_p521_mul(R_EC_POINT *R, const R_BN *k, const R_EC_POINT *P, R_EC_GROUP *group);
/* The same product in fixed-length words before anything branches on it:
 * canonical affine x and y and the all-ones mask of the point at infinity;
 * broken is all ones for a scalar from 2^521 up (the product is then not
 * k * P). Only public sizes are tested: R_EC_ERR_BAD_VALUE when the group,
 * P or k's word count is not served. */
int ri_ec_p521_mul_words(RI_EC_CT_RESULT *out, const R_BN *k, const R_EC_POINT *P, R_EC_GROUP *group);
/* R = u1 * G + u2 * Q for the curve's generator G and an affine Q on the
 * curve, in variable time (public scalars: signature verification). */
int ri_ec_p521_mul2(R_EC_POINT *R, const R_BN *u1, const R_BN *u2, const R_EC_POINT *Q, R_EC_GROUP *group);

/* 1 when P is P-521's generator, affine (z = 1). */
int ri_ec_p521_is_generator(const R_EC_POINT *P);

#ifdef __cplusplus
}
#endif

#endif /* CRYPTO_KERNEL_EC_EC_P521_H */
