/*
 * The crypto context resource (600, 100000) and the subtypes of the
 * algorithm-template type it searches.
 */
#ifndef SOURCE_COMMON_CRYPTO_R_CR_CTX_H
#define SOURCE_COMMON_CRYPTO_R_CR_CTX_H

#include "crypto_kernel/core/r_res_int.h"

#ifdef __cplusplus
extern "C" {
#endif

#define R_CR_RES_SUB_CTX 100000   /* the crypto context */
#define R_CR_RES_SUB_CLASS 100001 /* class implementations, identifier 1 << class */

extern const R_RES_ITEM r_cr_ctx_item;

#ifdef __cplusplus
}
#endif

#endif
