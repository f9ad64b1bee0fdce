/*
 * Constant-time inverse modulo an odd modulus below 2^256 by batches of
 * division steps: the operation sequence and memory accesses are the same
 * for every input, so secret values (nonces, blinding values, projective
 * coordinates) may pass through it.
 */
#ifndef CRYPTO_KERNEL_EC_EC_MODINV_H
#define CRYPTO_KERNEL_EC_EC_MODINV_H

#include <stdint.h>

#include "crypto_kernel/bn/r_bn_int.h"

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
 * For an a sharing a factor with m, r a = +-gcd(a, m) mod m instead. */
void ri_modinv256(R_BN_WORD r[4], const R_BN_WORD a[4], const RI_MODINV_MODULUS *mod);

#ifdef __cplusplus
}
#endif

#endif /* CRYPTO_KERNEL_EC_EC_MODINV_H */
