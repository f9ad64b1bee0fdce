/*
 * MAC records run through a digest context: "hmac" over an inner digest
 * context of any digest record, and "gmac aes fast hash" over an AES-GCM
 * implementation context; the MAC algorithm object (kind 7) and its
 * resources. Kernel statuses unless noted.
 */
#ifndef CRYPTO_KERNEL_MAC_R_CK_MAC_H
#define CRYPTO_KERNEL_MAC_R_CK_MAC_H

#include "crypto_kernel/digest/r_ck_digest.h"
#include "crypto_kernel/kind/r_ck_kind.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct R_CK_HMAC_STATE {
    unsigned char *key;     /* key block, owned */
    R_CK_DIGEST_CTX *inner; /* inner digest context, owned */
    uint32_t key_len;       /* the inner digest's block length */
    uint32_t mac_len;
    unsigned char *ipad_state; /* saved states, owned */
    unsigned char *opad_state;
    uint32_t saved_len; /* length of each saved state, rounded up to 8 */
    void *spare;
    uint32_t raw; /* 1: the pad states are raw copies */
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

/* Information record of a MAC resource item. */
typedef struct R_CK_MAC_INFO {
    const R_CK_DIGEST_IMPL *(*mac)(void);
    R_CK_DIGEST_SELECT_FN digest; /* none for GMAC */
    R_CK_DIGEST_LIST_FN list;
} R_CK_MAC_INFO;

/* The digest choice that an HMAC algorithm id runs (243 HMAC_SHA1 and kin),
 * or null. */
const R_CK_DIGEST_CHOICE *ri_hmac_digest_choice(int mac_alg_id);

/* MAC algorithm object (kind 7); toolkit statuses. */
int r_ck_mac_new(R_KALG *obj, const R_RES_ITEM *item);
void r_ck_mac_free(R_KALG *obj);
int r_ck_mac_dup(R_KALG *src, R_KALG *dst, const void *record);
int r_ck_mac_get_info(R_KALG *obj, int id, void *out);
int r_ck_mac_set_info(R_KALG *obj, int id, const void *value);
/* args: an R_CR_INIT_KEYED whose key is an R_SKEY, or none. */
int r_ck_mac_init(R_KALG *obj, const void *args);
/* The same with raw key bytes (null key: re-initialise with the key set). */
int r_ck_mac_init_key(R_KALG *obj, const unsigned char *key, unsigned int key_len);
int r_ck_mac(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len);
int r_ck_mac_update(R_KALG *obj, const unsigned char *in, unsigned int len);
int r_ck_mac_final(R_KALG *obj, unsigned char *out, unsigned int *out_len);
int r_ck_mac_verify(R_KALG *obj, const unsigned char *in, unsigned int len, const unsigned char *expected,
                    unsigned int expected_len, int *result);
int r_ck_mac_verify_final(R_KALG *obj, const unsigned char *expected, unsigned int expected_len, int *result);
int ri_mac_res_method(const R_RES_ITEM *item, int cmd, void *out);
int ri_mac_res_match(const R_RES_ITEM *item, const void *data);
extern const R_CK_KIND_TABLE r_ck_mac_kind_table;
/* MAC resource items (601), ended by a null pointer. */
const R_RES_ITEM *const *r_ck_mac_res_items(void);

/* Direct MAC steps on a class-7 operation object. */
int r_ck_digest_direct_init(R_CR *cr, void *key);
int r_ck_digest_direct_update(R_CR *cr, const unsigned char *data, unsigned int len);
int r_ck_digest_direct_final(R_CR *cr, unsigned char *out, unsigned int *out_len);

/* A keyed HMAC context over a digest record in one call (KDF helpers). */
int ri_hmac_ctx_new(R_CK_DIGEST_CTX **out, const R_CK_DIGEST_IMPL *digest, const unsigned char *key,
                    unsigned int key_len, R_MEM *mem);

#ifdef __cplusplus
}
#endif

#endif
