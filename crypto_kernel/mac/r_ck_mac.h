/*
 * MAC records run through a digest context: "hmac" over an inner digest
 * context of any digest record, and "gmac aes fast hash" over an AES-GCM
 * implementation context; the MAC algorithm object (kind 7) and its
 * resources. Kernel statuses unless noted.
 */
#ifndef CRYPTO_KERNEL_MAC_R_CK_MAC_H
#define CRYPTO_KERNEL_MAC_R_CK_MAC_H

#include "crypto_kernel/digest/r_ck_digest.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct R_CK_HMAC_STATE {
    unsigned char *key;       /* key block, owned */
    R_CK_DIGEST_CTX *inner;   /* inner digest context, owned */
    uint32_t key_len;         /* the inner digest's block length */
    uint32_t mac_len;
    unsigned char *ipad_state; /* saved states, owned */
    unsigned char *opad_state;
    uint32_t saved_len;       /* length of each saved state, rounded up to 8 */
    void *spare;
    uint32_t raw;             /* 1: the pad states are raw copies */
} R_CK_HMAC_STATE;

typedef struct R_CK_GMAC_STATE {
    unsigned char *key;
    uint32_t key_len;
    R_CK_CIPHER_CTX *gcm;
    uint32_t info1;
    unsigned char iv[12];
    void *spare;
} R_CK_GMAC_STATE;

const R_CK_DIGEST_IMPL *ri_impl_hmac(void);
const R_CK_DIGEST_IMPL *ri_impl_gmac_aes_fast_hash(void);

int ri_hmac_reset(R_CK_DIGEST_CTX *ctx, int mode);
int ri_hmac_update(R_CK_DIGEST_CTX *ctx, const unsigned char *data, unsigned int len);
int ri_hmac_final(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t len, const R_CK_DIGEST_DRIVER *drv);
void ri_hmac_cleanup(R_CK_DIGEST_CTX *ctx);
int ri_hmac_set_key(R_CK_HMAC_STATE *st, const unsigned char *key, unsigned int len, R_MEM *mem);
int ri_hmac_set_digest(R_CK_HMAC_STATE *st, const R_CK_DIGEST_IMPL *record, R_MEM *mem);
int ri_hmac_get_info(const R_CK_DIGEST_IMPL *impl, R_CK_DIGEST_CTX *ctx, int item, int *iout, void **pout);

int ri_gmac_reset(R_CK_DIGEST_CTX *ctx, int mode);
int ri_gmac_update(R_CK_DIGEST_CTX *ctx, const unsigned char *data, unsigned int len);
int ri_gmac_final(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t len, const R_CK_DIGEST_DRIVER *drv);
void ri_gmac_cleanup(R_CK_DIGEST_CTX *ctx);
int ri_gmac_attach_cipher(R_CK_GMAC_STATE *st, const R_CK_CIPHER_IMPL *gcm, R_MEM *mem);
int ri_gmac_get_info(const R_CK_DIGEST_IMPL *impl, R_CK_DIGEST_CTX *ctx, int item, int *iout, void **pout);

/* A keyed HMAC context over a digest record in one call (KDF helpers). */
int ri_hmac_ctx_new(R_CK_DIGEST_CTX **out, const R_CK_DIGEST_IMPL *digest, const unsigned char *key,
                    unsigned int key_len, R_MEM *mem);

#ifdef __cplusplus
}
#endif

#endif
