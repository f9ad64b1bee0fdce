/*
 * The P-256 field in four 64-bit words and the point routines built on it.
 *
 * Field elements are kept in Montgomery form (a * 2^256 mod p), fully
 * reduced, least significant word first. No routine allocates, branches on
 * or indexes memory by an element's value: selections are masked.
 */
#ifndef CRYPTO_KERNEL_EC_EC_P256_H
#define CRYPTO_KERNEL_EC_EC_P256_H

#include "crypto_kernel/ec/ec_local.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RI_P256_WORDS 4

typedef R_BN_WORD RI_P256_FE[RI_P256_WORDS];

/* r = a * 2^256 mod p for any a below 2^256; r = a / 2^256 mod p. */
void ri_p256_to_mont(RI_P256_FE r, const RI_P256_FE a);
void ri_p256_from_mont(RI_P256_FE r, const RI_P256_FE a);
/* Montgomery product and square: r = a * b / 2^256 mod p. */
void ri_p256_mul(RI_P256_FE r, const RI_P256_FE a, const RI_P256_FE b);
void ri_p256_sqr(RI_P256_FE r, const RI_P256_FE a);
/* r = a + b, a - b, -a modulo p (inputs reduced). */
void ri_p256_add(RI_P256_FE r, const RI_P256_FE a, const RI_P256_FE b);
void ri_p256_sub(RI_P256_FE r, const RI_P256_FE a, const RI_P256_FE b);
void ri_p256_neg(RI_P256_FE r, const RI_P256_FE a);
/* r = 1 / a in Montgomery form (0 for a = 0) by fixed-count division
 * steps; a may be any four words (taken mod p). */
void ri_p256_inv(RI_P256_FE r, const RI_P256_FE a);
/* The same inverse as a^(p-2) by a fixed chain of products (a below p):
 * the slower twin the division-step inverse is checked against. */
void ri_p256_inv_pow(RI_P256_FE r, const RI_P256_FE a);
/* All ones when a is 0, else 0. */
R_BN_WORD ri_p256_is_zero(const RI_P256_FE a);

/* 1 when the fixed field serves this group and the product k * P: the
 * group is P-256 on its named-curve record, k fits in five words and P's
 * coordinates in four. Depends only on public sizes. */
int ri_ec_p256_applies(const R_BN *k, const R_EC_POINT *P, const R_EC_GROUP *group);
/* R = k * P on the fixed field, R affine (z = 1) or the point at infinity
 * as (0, 0, 1). k * G for the curve's generator runs on a precomputed
 * table of multiples of G; every other P on a window of its odd multiples.
 * The operation sequence and memory accesses follow k's word count, never
 * its value. */
int ri_ec_p256_mul(R_EC_POINT *R, const R_BN *k, const R_EC_POINT *P, R_EC_GROUP *group);
/* The same product as affine words with an all-ones infinity mask, with no
 * branch on the product either (0, or R_EC_ERR_BAD_VALUE where the fixed field does not
 * serve). */
int ri_ec_p256_mul_words(RI_EC_CT_RESULT *out, const R_BN *k, const R_EC_POINT *P, R_EC_GROUP *group);
/* r = k + m n for P-256's order n, k below 2^256 and m at least 2, and its
 * inverse k = r - m n: fixed five-word arithmetic. A multiple of the order
 * added to a secret scalar leaves its product with any point of order n
 * unchanged, and the sum always fills five words (k + m n >= 2n > 2^256). */
void ri_p256_scalar_blind_words(R_BN_WORD r[5], const RI_P256_FE k, R_BN_WORD m);
void ri_p256_scalar_unblind_words(RI_P256_FE k, const R_BN_WORD r[5], R_BN_WORD m);
/* k = k + m n on a number below 2^256 (undo 0), or k = k - m n on such a
 * sum (undo 1); R_EC_ERR_BAD_VALUE for m below 2 or a k out of range. */
int ri_ec_p256_blind_scalar(R_BN *k, R_BN_WORD m, int undo, R_BN_CTX *ctx);

/* R = u1 * G + u2 * Q, affine or the point at infinity, for Q affine on
 * P-256: both products share the work of one pass each, in variable time,
 * so u1, u2 and Q must be public (signature verification). */
int ri_ec_p256_mul2(R_EC_POINT *R, const R_BN *u1, const R_BN *u2, const R_EC_POINT *Q, R_EC_GROUP *group);
/* r = a b mod n for P-256's order n and a, b below n, in fixed four-word
 * arithmetic. */
int ri_ec_p256_order_mul(R_BN *r, const R_BN *a, const R_BN *b, R_BN_CTX *ctx);
/* 1 when the group runs on the fixed P-256 field. */
int ri_ec_p256_group(const R_EC_GROUP *group);
/* R = R + B and, when double_b, B = 2B, for affine points (or points at
 * infinity) of such a group: every case by masked selection, both results
 * affine through one inversion. */
int ri_ec_p256_add_double(R_EC_POINT *R, R_EC_POINT *B, int double_b, R_EC_GROUP *group);
/* 1 when n is P-256's group order. */
int ri_ec_p256_is_order(const R_BN *n);
/* r = a^-1 mod n for P-256's order n and a in [1, n-1] (else 10008), by
 * fixed-count division steps on four words: the same operations and memory
 * accesses for every a, no allocation beyond r's storage. */
int ri_ec_p256_order_inverse(R_BN *r, const R_BN *a, R_BN_CTX *ctx);
/* r = a^(n-2) mod n for plain words a below n (0 for 0): the exponentiation
 * twin of the order inverse. */
void ri_p256_order_inv_pow(RI_P256_FE r, const RI_P256_FE a);

#ifdef __cplusplus
}
#endif

#endif /* CRYPTO_KERNEL_EC_EC_P256_H */
