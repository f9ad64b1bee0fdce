/*
 * The crypto context resource (600, 100000), the subtypes of the
 * algorithm-template type it searches, the IV generator it serves and its
 * strength functions, for the resource lists and the layers that ask
 * strength questions (TLS).
 */
#ifndef SOURCE_COMMON_CRYPTO_R_CR_CTX_INT_H
#define SOURCE_COMMON_CRYPTO_R_CR_CTX_INT_H

#include "crypto_kernel/r_ck_seam.h"

#ifdef __cplusplus
extern "C" {
#endif

#define R_CR_RES_SUB_CTX 100000   /* the crypto context */
#define R_CR_RES_SUB_CLASS 100001 /* class implementations, identifier 1 << class */

extern const R_KALG_CCTX_METHOD r_cr_ctx_method;
extern const R_RES_ITEM r_cr_ctx_item;
/* The IV generator (601, 20101): fresh IVs from the context's random. */
extern const R_RES_ITEM r_cr_iv_gen_item;

/* Comparable strengths of NIST SP 800-57 Part 1: elliptic-curve or subgroup
 * bits to strength, modulus bits to strength, and strength to modulus bits. */
int r_cr_strength_of_subgroup(int bits);
int r_cr_strength_of_modulus(int bits);
int r_cr_modulus_for_strength(int strength);

#ifdef __cplusplus
}
#endif

#endif
