/*
 * Security-strength checks shared by the public-key kinds: the crypto
 * context's minimum strengths (its information 8 for verifying and
 * decrypting, 9 for signing, encrypting and generating) against the strength
 * of a key or of the sizes a kind is asked to generate. The strength of a
 * size comes from the crypto context's strength function, so that every kind
 * rates a size by the same table.
 */
#ifndef CRYPTO_KERNEL_KIND_R_CK_STRENGTH_H
#define CRYPTO_KERNEL_KIND_R_CK_STRENGTH_H

#include "crypto_kernel/core/r_kalg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The crypto context's minimum strength of information id (8 or 9); 0 when
 * it has none or cannot tell. */
int r_ck_ctx_min_strength(R_CR_CTX *cctx, int id);

/* Into *out the strength, in bits, the crypto context gives sizes of a type:
 * R_CR_CTX_CTRL_STRENGTH_MODULUS (RSA modulus bits L), ..._PAIR (finite-field
 * prime bits L and subgroup bits N, -1 when unknown) or ..._EC (key size L);
 * 0 or a status (10011 when the context has no strength function). */
int r_ck_ctx_strength(R_CR_CTX *cctx, int type, int L, int N, int *out);

/* 0 when the key's strength (its information 2060) reaches the context's
 * minimum of information id, or when there is no minimum; 10041 otherwise,
 * also for a key that cannot tell its strength. */
int r_ck_alg_check_strength(R_CR_CTX *cctx, void *key, int id);

/* 0 when sizes (type, L, N as for r_ck_ctx_strength) reach the context's
 * minimum of information id, or when there is no minimum; 10041 otherwise;
 * the strength function's failure as it comes. */
int r_ck_alg_check_strength_params(R_CR_CTX *cctx, int type, int L, int N, int id);

#ifdef __cplusplus
}
#endif

#endif
