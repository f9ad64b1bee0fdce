/*
 * Constant-time inverse modulo an odd modulus below 2^256 by batches of
 * division steps: the operation sequence and memory accesses are the same
 * for every input, so secret values (nonces, blinding values, projective
 * coordinates) may pass through it.
 */
#ifndef CRYPTO_KERNEL_EC_EC_MODINV_H
#define CRYPTO_KERNEL_EC_EC_MODINV_H

#include <stdint.h>

#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/ec/ec_local.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RI_MODINV_LIMBS 5

/* An odd modulus m in five signed 62-bit limbs with m^-1 mod 2^62. */
typedef struct {
    int64_t m[RI_MODINV_LIMBS];
    uint64_t m_inv62;
} RI_MODINV_MODULUS;

/* Prepares m (four words, least significant first) for ri_modinv256: m
 * must be odd and at least 3. */
void ri_modinv_modulus_init(RI_MODINV_MODULUS *mod, const R_BN_WORD m[4]);
/* r = a^-1 mod m for a in [0, m) prime to m, 0 for a = 0; r may alias a.
 * For an a sharing a factor with m, r a = +-gcd(a, m) mod m instead.
 * Returns all ones when a was invertible, else 0 (a mask, not a branch). */
R_BN_WORD ri_modinv256(R_BN_WORD r[4], const R_BN_WORD a[4], const RI_MODINV_MODULUS *mod);

#define RI_MODINV_WIDE_WORDS 9
#define RI_MODINV_WIDE_LIMBS 10

/* An odd modulus below 2^576 in ten signed 62-bit limbs with m^-1 mod
 * 2^62. */
typedef struct {
    int64_t m[RI_MODINV_WIDE_LIMBS];
    uint64_t m_inv62;
} RI_MODINV_WIDE_MODULUS;

/* Prepares m (nine words, least significant first) for ri_modinv_wide: m
 * must be odd and at least 3. */
void ri_modinv_wide_modulus_init(RI_MODINV_WIDE_MODULUS *mod, const R_BN_WORD m[RI_MODINV_WIDE_WORDS]);
/* As ri_modinv256 for moduli and values below 2^576 (nine words each). */
R_BN_WORD ri_modinv_wide(R_BN_WORD r[RI_MODINV_WIDE_WORDS], const R_BN_WORD a[RI_MODINV_WIDE_WORDS],
                         const RI_MODINV_WIDE_MODULUS *mod);

/* An odd order n of up to RI_EC_MAX_WORDS words for ri_order_pow_inverse:
 * n, R^2 mod n and -n^-1 mod 2^64 for its Montgomery products (R =
 * 2^(64 words)), and the public exponent n - 2. */
typedef struct {
    int words;
    int e_bits;
    R_BN_WORD n[RI_EC_MAX_WORDS], rr[RI_EC_MAX_WORDS], e[RI_EC_MAX_WORDS];
    R_BN_WORD n0;
} RI_ORDER_POW;

/* Prepares op for n (odd, at least 5, at most RI_EC_MAX_WORDS words; else
 * 10008). */
int ri_order_pow_init(RI_ORDER_POW *op, const R_BN *n, R_BN_CTX *ctx);
/* r = a^(n-2) mod n (op->words words each), the inverse of a when n is
 * prime, with the same operations and memory accesses for every a.
 * Returns all ones when a lies in [1, n-1] and a r = 1 mod n, else 0 with
 * r zeroed (a mask, not a branch). */
R_BN_WORD ri_order_pow_inverse(R_BN_WORD *r, const R_BN_WORD *a, const RI_ORDER_POW *op);

/* r = a^-1 mod n for a group order n (a in [1, n-1], else 10008), in
 * constant time for odd n: the fixed-count division steps up to 256 bits
 * and, for 257 to 576 bits, their wide form, whose result is kept only
 * when a r = 1 mod n (else 10008 and r wiped). An even n takes the general
 * inverse. words is n's word count. */
int ri_ec_order_inverse(R_BN *r, const R_BN *a, const R_BN *n, R_BN_CTX *ctx, int words);

#ifdef __cplusplus
}
#endif

#endif /* CRYPTO_KERNEL_EC_EC_MODINV_H */
