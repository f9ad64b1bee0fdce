/*
 * CCM over AES (SP 800-38C, RFC 3610) and CCM* (tag length 0 allowed), and
 * the CBC-MAC that authenticates it: a MAC over a CBC block-cipher
 * implementation context whose last chaining value is the MAC.
 */
#ifndef CRYPTO_KERNEL_CCM_R_CK_CCM_H
#define CRYPTO_KERNEL_CCM_R_CK_CCM_H

#include <stddef.h>
#include <stdint.h>

#include "crypto_kernel/cipher/r_ck_impl.h"
#include "crypto_kernel/digest/r_ck_digest.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- CBC-MAC ----
 * A partial last block is padded with zero octets; there is no length
 * prefix and no final transformation, so the MAC is only sound where the
 * caller's own encoding fixes the message length (as CCM's B0 block does).
 * An empty message has no MAC: final refuses it. */
typedef struct R_CK_CBC_MAC {
    R_CK_CIPHER_CTX *ctx;   /* CBC implementation context, owned */
    unsigned char last[16]; /* chaining value */
    unsigned char buf[16];  /* pending partial block */
    uint32_t pos;           /* octets pending in buf */
    uint32_t block;         /* block length, also the MAC length */
    uint64_t total;         /* octets fed since the last reset */
} R_CK_CBC_MAC;

/* Makes the CBC context for rec (flag 0x20000 needed, else 10041). */
int ri_cbc_mac_init(R_CK_CBC_MAC *mac, const R_CK_CIPHER_IMPL *rec, R_MEM *mem);
/* Keys the context for encryption; 10015 without a context. */
int ri_cbc_mac_set_key(R_CK_CBC_MAC *mac, const unsigned char *key, unsigned int key_len);
/* Starts a new message from the zero IV; 10015 without a context. */
int ri_cbc_mac_reset(R_CK_CBC_MAC *mac);
int ri_cbc_mac_update(R_CK_CBC_MAC *mac, const unsigned char *data, size_t len);
/* Writes the block-length MAC; *len_io below the block length or 0 gives
 * 10011, an empty message 10013. *len_io receives the MAC length. */
int ri_cbc_mac_final(R_CK_CBC_MAC *mac, unsigned char *out, unsigned int *len_io);
/* Frees the context and wipes the buffers. */
void ri_cbc_mac_free(R_CK_CBC_MAC *mac, R_MEM *mem);

/* ---- the "cbc-mac" method record ----
 * A digest-family record over the helper above: item 13 gives it a CBC
 * cipher record, item 12 a key; final needs an output area of at least the
 * block length (r_ck_digest_ctx_final_len), so a zero length word is
 * refused, as is an empty message. */
const R_CK_DIGEST_IMPL *ri_impl_cbc_mac(void);
int ri_cbc_mac_driver_reset(R_CK_DIGEST_CTX *ctx, int mode);
int ri_cbc_mac_driver_update(R_CK_DIGEST_CTX *ctx, const unsigned char *data, unsigned int len);
int ri_cbc_mac_driver_final(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t len, const R_CK_DIGEST_DRIVER *driver);
void ri_cbc_mac_driver_free(R_CK_DIGEST_CTX *ctx);
int ri_cbc_mac_info(const R_CK_DIGEST_IMPL *impl, R_CK_DIGEST_CTX *ctx, int item, int *iout, void **pout);
/* Information of a method record, or of the record that is the first field
 * of holder: item 16 the record's name, every other item the record's
 * information override (10019 without one). */
int r_ck_method_get_info(const R_CK_DIGEST_IMPL *record, void *holder, int item, int *iout, void **pout);

/* ---- CCM records ---- */
#define R_CK_IMPL_F_CCM 0x100000u
#define R_CK_IMPL_F_CCMSTAR 0x200000u
#define R_CK_IMPL_F_NO_DEFAULTS 0x4u

/* Parameter bits (the records' control ids). */
#define R_CCM_P_CTR_REC 0x10001u
#define R_CCM_P_CBC_REC 0x10002u
#define R_CCM_P_M 0x10004u
#define R_CCM_P_L 0x10008u
#define R_CCM_P_NONCE 0x10010u
#define R_CCM_P_ALEN 0x10020u
#define R_CCM_P_PLEN 0x10040u
#define R_CCM_P_KEY 0x10080u
#define R_CCM_P_DIR 0x10100u
#define R_CCM_P_ALL 0x101FFu

#define R_CCM_STAGE_START 0
#define R_CCM_STAGE_AAD 1
#define R_CCM_STAGE_TEXT 2
#define R_CCM_STAGE_DONE 3

#define R_CK_E_NOT_DONE 10034
#define R_CK_E_TAG_LEN 10039

typedef struct R_CCM_CORE {
    const R_CK_CIPHER_IMPL *(*ctr_select)(void);
    const R_CK_CIPHER_IMPL *(*cbc_select)(void);
} R_CCM_CORE;

typedef struct R_CCM_KEY {
    const R_CK_CIPHER_IMPL *ctr_rec;
    const R_CK_CIPHER_IMPL *cbc_rec;
    uint32_t M;
    uint32_t L;
    uint32_t nonce_len;
    unsigned char nonce[13];
    char name[50];
} R_CCM_KEY;

typedef struct R_CCM_STATE {
    R_CK_CBC_MAC mac; /* no context when M = 0 */
    R_CK_CIPHER_CTX *ctr;
    unsigned char S0[16];
    uint64_t alen;
    uint64_t plen;
    uint64_t aad_left;
    uint64_t text_left;
    uint32_t enc_size;
    uint32_t stage;
    uint32_t mask;
    uint32_t direction;
    /* A nonce was given for the coming message, and an encryption has
     * already used it under the current key. */
    uint32_t nonce_given;
    uint32_t nonce_spent;
} R_CCM_STATE;

typedef struct R_CCM_PARAMS {
    const R_CK_CIPHER_IMPL *ctr_rec;
    const R_CK_CIPHER_IMPL *cbc_rec;
    uint8_t M;
    uint8_t L;
    uint8_t nonce_len;
    const unsigned char *nonce;
    uint64_t alen;
    uint64_t plen;
    const unsigned char *key;
    unsigned int key_len;
    uint32_t direction;
} R_CCM_PARAMS;

const R_CK_CIPHER_IMPL *ri_impl_ccm_aes_fast_ctr(void);
const R_CK_CIPHER_IMPL *ri_impl_ccmstar_aes_fast_ctr(void);

int ri_ccm_set_params(R_CK_CIPHER_CTX *ctx, const R_CCM_PARAMS *p, uint32_t bits);
int ri_ccm_ctrl(R_CK_CIPHER_CTX *ctx, uint32_t id, uint64_t value, const void *ptr);
int ri_ccm_default_records(R_CK_CIPHER_CTX *ctx);
/* The tag (M bytes) into out (room for cap bytes); the stage must be 3. */
int ri_ccm_compute_tag(R_CK_CIPHER_CTX *ctx, unsigned char *out, unsigned int cap);

int ri_ccm_aes_fast_ctr_direction(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *key, unsigned int key_len,
                                  int direction, unsigned int flags);
int ri_ccm_aes_fast_ctr_set_iv(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *iv, unsigned int len);
int ri_ccm_aes_fast_ctr_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                                unsigned int flags);
int ri_ccm_aes_fast_ctr_iv_ctrl(R_CK_CIPHER_CTX *ctx, void *state, unsigned int flags);
int ri_ccm_aes_fast_ctr_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                                void *state);
int ri_ccm_aes_fast_ctr_cleanup(R_CK_CIPHER_CTX *ctx);
int ri_ccm_aes_fast_ctr_get_info(const R_CK_CIPHER_IMPL *impl, R_CK_CIPHER_CTX *ctx, void *state, int id, int32_t *io,
                                 void **out);

#ifdef __cplusplus
}
#endif

#endif
