/*
 * XTS-AES implementation records: their key and state areas, slots and the
 * selector of the XTS cipher algorithms. Slots return kernel status codes.
 */
#ifndef CRYPTO_KERNEL_AES_R_AES_XTS_H
#define CRYPTO_KERNEL_AES_R_AES_XTS_H

#include "crypto_kernel/cipher/r_ck_impl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Key area: the AES-ECB record both inner contexts run, the tweak context
 * (K2, encrypting) and the data context (K1, both directions), a name. */
typedef struct R_XTS_KEY {
    const R_CK_CIPHER_IMPL *ecb;
    R_CK_CIPHER_CTX *tweak;
    R_CK_CIPHER_CTX *data;
    char name[32];
} R_XTS_KEY;

/* State area: the number of the next data unit (128-bit little-endian), the
 * number restored by the IV control, the data context's ECB state, the
 * direction (1 encrypts) and the key-half check (non-zero refuses keys
 * whose halves are equal). */
typedef struct R_XTS_STATE {
    unsigned char tweak[16];
    unsigned char saved[16];
    uint16_t data_state;
    uint16_t direction;
    uint16_t half_check;
} R_XTS_STATE;

/* Implementation item 37: sets the key-half check from *io. */
#define R_XTS_II_HALF_CHECK 37

const R_CK_CIPHER_IMPL *ri_impl_xts_aes_fast_ecb(void);
const R_CK_CIPHER_IMPL *ri_impl_xts_aes_x86_intel_len(void);
/* The AES-NI record when this processor runs it, else the portable one. */
const R_CK_CIPHER_IMPL *ri_xts_select(void);

int ri_xts_aes_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                       unsigned int flags);
int ri_xts_aes_set_iv(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *iv, unsigned int len);
int ri_xts_aes_iv_ctrl(R_CK_CIPHER_CTX *ctx, void *state, unsigned int flags);
int ri_xts_aes_direction(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *key, unsigned int key_len,
                         int direction, unsigned int flags);
int ri_xts_aes_cleanup(R_CK_CIPHER_CTX *ctx);
int ri_xts_aes_get_info(const R_CK_CIPHER_IMPL *impl, R_CK_CIPHER_CTX *ctx, void *state, int id, int32_t *io,
                        void **out);

#ifdef __cplusplus
}
#endif

#endif
