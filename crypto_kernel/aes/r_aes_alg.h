/*
 * The AES cipher algorithms as cipher objects: their information records
 * (fixed key length, selector, candidate-list builder) by mode and key size.
 */
#ifndef CRYPTO_KERNEL_AES_R_AES_ALG_H
#define CRYPTO_KERNEL_AES_R_AES_ALG_H

#include "crypto_kernel/aes/r_aes.h"
#include "crypto_kernel/cipher/r_ck_cipher.h"

#ifdef __cplusplus
extern "C" {
#endif

#define R_AES_MODE_ECB 0
#define R_AES_MODE_CBC 1
#define R_AES_MODE_CFB 2
#define R_AES_MODE_OFB 3
#define R_AES_MODE_CTR 4
#define R_AES_MODE_CFB64 5
#define R_AES_MODE_CTS 6
#define R_AES_MODE_COUNT 7

const R_CK_CIPHER_INFO *ri_aes_cipher_info(int mode, unsigned int key_len);
/* The one table of the AES algorithm identifiers of the generic cipher
 * object: mode (R_AES_MODE_*) and key length in bytes of alg_id; 0, or 10008
 * for an identifier that is none of them. */
int ri_aes_alg_mode(int32_t alg_id, int *mode, unsigned int *key_len);

#ifdef __cplusplus
}
#endif

#endif
