/*
 * The algorithm parameter object as its handlers see it, the handler table
 * and the routines handlers share (value storage, status records, DER).
 */
#ifndef SOURCE_COMMON_CRYPTO_R_ALG_PARAMS_INT_H
#define SOURCE_COMMON_CRYPTO_R_ALG_PARAMS_INT_H

#include "crypto_kernel/r_ck_seam.h"
#include "r_alg_params.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct R_ALG_PARAMS_HANDLER {
    int (*attach)(R_ALG_PARAMS *obj, const R_RES_ITEM *item);
    void (*detach)(R_ALG_PARAMS *obj);
    int (*get)(R_ALG_PARAMS *obj, int id, int flags, void *out);
    int (*set)(R_ALG_PARAMS *obj, int id, int flags, const void *value);
    int (*control)(R_ALG_PARAMS *obj, int cmd, int flags, R_CR *op);
    int (*decode)(R_ALG_PARAMS *obj, int flags, unsigned int len, const unsigned char *bytes, unsigned int *consumed);
    int (*encode)(R_ALG_PARAMS *obj, int flags, unsigned int size, unsigned char *buf, unsigned int *len);
} R_ALG_PARAMS_HANDLER;

typedef struct R_ALG_PARAMS_METHOD R_ALG_PARAMS_METHOD;

struct R_ALG_PARAMS {
    const R_ALG_PARAMS_METHOD *method;
    const R_ALG_PARAMS_HANDLER *handler;
    int32_t refs;
    R_MEM *mem;
    R_CR_CTX *cctx;
    R_ITEM_LIST items;
    R_STATUS_LIST *status;
    uint32_t flags;
    const R_OID_TABLE *oids;
    int32_t cr_class;
    int32_t alg_id;
    const R_OID_ENTRY *oid;
    void *handler_data;
};

/* Object flags. */
#define R_ALG_PARAMS_F_NULL 0x100u
#define R_ALG_PARAMS_F_IV_GIVEN 0x200u

/* Item groups of the object's list (kept apart from other ids). */
#define R_AP_GROUP_VALUES 1000
#define R_AP_GROUP_CACHE 1010

/* Values of group 0: bytes, or a bare number held as the length. */
int r_ap_set_bytes(R_ALG_PARAMS *obj, int id, const R_ITEM *value, int flags);
int r_ap_set_num(R_ALG_PARAMS *obj, int id, int value);
int r_ap_get(R_ALG_PARAMS *obj, int id, R_ITEM *out);
void r_ap_remove(R_ALG_PARAMS *obj, int id);
void r_ap_drop_cache(R_ALG_PARAMS *obj);
/* Status record of library 46. */
void ri_cr_add_status(R_ALG_PARAMS *obj, int func, int reason);
/* Records decode status (8, reason) and returns R_ERROR_BAD_DATA. */
int ri_cr_bad_decode(R_ALG_PARAMS *obj, int reason);

/* DER pieces. */
int r_ap_der_take(R_ITEM *cursor, uint32_t tag, R_ITEM *out);
/* Header of an element with the identifier octet given; returns its size
 * and writes it when out is not null. */
unsigned int r_ap_der_header(unsigned char id, unsigned int len, unsigned char *out);
/* Content of a non-negative INTEGER in minimal form (at most 5 bytes). */
unsigned int r_ap_der_uint(uint32_t value, unsigned char *out);
int r_ap_der_read_uint(const R_ITEM *content, uint32_t *out);

/* The password-based KDF handlers (606, 16) and (606, 18). */
extern const R_ALG_PARAMS_HANDLER r_alg_params_pbkdf2_handler;
extern const R_ALG_PARAMS_HANDLER r_alg_params_scrypt_handler;
/* The scheme handlers: OAEP (606, 14), PSS (606, 15), PWRI-KEK (606, 20) and
 * the single-step and X9.63 KDF digest (606, 22) and RSA-KEM-KWS (606, 23). */
extern const R_ALG_PARAMS_HANDLER r_alg_params_oaep_handler;
extern const R_ALG_PARAMS_HANDLER r_alg_params_pss_handler;
extern const R_ALG_PARAMS_HANDLER r_alg_params_pwri_handler;
extern const R_ALG_PARAMS_HANDLER r_alg_params_kdf_hash_handler;
extern const R_ALG_PARAMS_HANDLER r_alg_params_rsa_kem_handler;

/* Writes the stored IV into an operation object (fresh when asked). */
int ri_cr_iv_to_op(R_ALG_PARAMS *obj, int flags, R_CR *op, unsigned int default_iv_len);

#ifdef __cplusplus
}
#endif

#include "r_alg_params.h"

#ifdef __cplusplus
extern "C" {
#endif

int r_cr_new_by_class(R_CR_CTX *ctx, R_MEM *mem, int cr_class, const R_OID_TABLE *oids, R_ALG_PARAMS **out);

int r_alg_params_new_from_der(R_CR_CTX *ctx, R_MEM *mem, int cr_class, const R_OID_TABLE *oids,
                              const R_ALG_HANDLER_MAP *map, int flags, unsigned int len, const unsigned char *der,
                              unsigned int *consumed, R_ALG_PARAMS **out);

int r_cr_check_class(R_ALG_PARAMS *obj, int cr_class);

/* An object of the class read from a DER AlgorithmIdentifier whose OID is
 * looked up in the given table (and its handler in the map, or the class's
 * map when none is given); without a consumed pointer the whole input must
 * be used (10022 otherwise). The fixed forms use the class's own table. */
int r_cr_from_algid(R_CR_CTX *ctx, R_MEM *mem, int cr_class, const R_OID_TABLE *oids, const R_ALG_HANDLER_MAP *map,
                    int flags, const unsigned char *der, unsigned int len, unsigned int *consumed, R_ALG_PARAMS **out);

int r_cr_cipher_from_algid(R_CR_CTX *ctx, R_MEM *mem, const unsigned char *der, unsigned int len,
                           unsigned int *consumed, R_ALG_PARAMS **out);

int r_cr_digest_from_algid(R_CR_CTX *ctx, R_MEM *mem, const unsigned char *der, unsigned int len,
                           unsigned int *consumed, R_ALG_PARAMS **out);

int r_cr_sig_from_algid(R_CR_CTX *ctx, R_MEM *mem, const unsigned char *der, unsigned int len, unsigned int *consumed,
                        R_ALG_PARAMS **out);

int r_cr_keywrap_from_algid(R_CR_CTX *ctx, R_MEM *mem, const unsigned char *der, unsigned int len,
                            unsigned int *consumed, R_ALG_PARAMS **out);

int r_cr_kdf_from_algid(R_CR_CTX *ctx, R_MEM *mem, const unsigned char *der, unsigned int len, unsigned int *consumed,
                        R_ALG_PARAMS **out);

#ifdef __cplusplus
}
#endif

#endif
