/*
 * The GOST R 34.11-94 digest ("gostd C fast"): a digest method record whose
 * compression runs an attached GOST 28147-89 electronic-codebook cipher
 * implementation, with the substitution table and the starting hash value
 * given by the caller. Kernel status codes.
 */
#ifndef CRYPTO_KERNEL_GOSTD_R_GOSTD_H
#define CRYPTO_KERNEL_GOSTD_R_GOSTD_H

#include <stdint.h>

#include "crypto_kernel/digest/r_ck_digest.h"

#ifdef __cplusplus
extern "C" {
#endif

#define R_GOSTD_ALG_ID 290
#define R_GOSTD_E_NO_CIPHER 10040
#define R_GOSTD_E_NOT_ECB 10041
/* Information items of the record's override. */
#define R_GOSTD_DI_DUP 8
#define R_GOSTD_DI_SET_CIPHER 13
#define R_GOSTD_DI_GET_CIPHER 14
#define R_GOSTD_DI_USABLE 18
#define R_GOSTD_DI_SBOX 20
#define R_GOSTD_DI_START 21

/* The core state: H0, H, the checksum and the bit length as four 64-bit
 * words each (least significant first), then the attached cipher. */
typedef struct R_GOSTD_STATE {
    uint64_t h0[4];
    uint64_t h[4];
    uint64_t sum[4];
    uint64_t len[4];
    R_CK_CIPHER_CTX *cipher;
    uint64_t reserved;
} R_GOSTD_STATE;

int ri_gostd_c_fast_init(void *state, int mode, const R_CK_DIGEST_CORE *core);
/* Processes ceil(len / 32) blocks; a short last block is read only up to
 * len and taken as zero-filled to 32 bytes. */
int ri_gostd_c_fast_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *core);
int ri_gostd_c_fast_final(void *state, unsigned char *out);
void ri_gostd_c_fast_opt3(R_CK_DIGEST_CTX *ctx);
int ri_gostd_set_cipher(R_GOSTD_STATE *state, const R_CK_CIPHER_IMPL *record, R_MEM *mem);
int ri_gostd_c_fast_get_info(const R_CK_DIGEST_IMPL *impl, R_CK_DIGEST_CTX *ctx, int item, int *iout, void **pout);
const R_CK_DIGEST_IMPL *ri_impl_gostd_c_fast(void);
/* The digest resource item of algorithm 290, ended by a null pointer. */
const struct R_RES_ITEM *const *r_ck_gostd_res_items(void);

#ifdef __cplusplus
}
#endif

#endif
