/*
 * Software-provider algorithm resources: the item method families, data
 * match functions and implementation records of the type-601 items, and the
 * auxiliary resources 603 (named curves), 604 (format-preserving alphabets)
 * and 605 (secret-sharing primes).
 */
#ifndef CRYPTO_KERNEL_PROVIDER_R_SW_RES_H
#define CRYPTO_KERNEL_PROVIDER_R_SW_RES_H

#include "crypto_kernel/kind/r_ck_kind.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Implementation records. */
typedef const void *(*R_SW_IMPL_GETTER)(void);
typedef struct R_SW_CIPHER_REC {
    const R_CK_KIND_TABLE *kind;
    int32_t key_len; /* bytes, -1 variable */
    R_SW_IMPL_GETTER impl;
} R_SW_CIPHER_REC;
typedef struct R_SW_SGNVFY_REC {
    int32_t digest;
    int32_t raw_sig;
    int32_t flags;
} R_SW_SGNVFY_REC;
typedef struct R_SW_PBKDF_REC {
    const R_CK_KIND_TABLE *kind;
    int32_t alg_id;
    int32_t digest;
    int32_t version;
    int32_t max_len; /* -1 no limit */
} R_SW_PBKDF_REC;
typedef struct R_SW_X963_REC {
    const R_CK_KIND_TABLE *kind;
    int32_t digest;
} R_SW_X963_REC;
typedef struct R_SW_ENGINE_KDF_REC {
    const R_CK_KIND_TABLE *kind;
    int32_t digest;
    R_SW_IMPL_GETTER engine;
} R_SW_ENGINE_KDF_REC;
typedef struct R_SW_PBES_REC {
    const R_CK_KIND_TABLE *kind;
    int32_t kdf;
    int32_t cipher;
} R_SW_PBES_REC;
typedef struct R_SW_ECDH_REC {
    int32_t cofactor;
} R_SW_ECDH_REC;
typedef struct R_SW_SSS_REC {
    const R_CK_KIND_TABLE *kind;
    const R_CK_METHOD_GETTER *(*getters)(void);
} R_SW_SSS_REC;
typedef struct R_SW_KEYVAL_REC {
    const R_CK_METHOD_GETTER *(*getters)(void);
    int (*import_hook)(R_KALG *obj, void *key);
    uint32_t allowed;
} R_SW_KEYVAL_REC;

/* The answer record of capability commands (a 32-bit value). */
int ri_cipher_item_method(const R_RES_ITEM *item, int cmd, void *out);
int ri_sgnvfy_item_method(const R_RES_ITEM *item, int cmd, void *out);
int ri_table_item_method(const R_RES_ITEM *item, int cmd, void *out);
int ri_pbes1_item_method(const R_RES_ITEM *item, int cmd, void *out);
int ri_pbes2_item_method(const R_RES_ITEM *item, int cmd, void *out);
int ri_ecdh_item_method(const R_RES_ITEM *item, int cmd, void *out);
int ri_sss_item_method(const R_RES_ITEM *item, int cmd, void *out);
int ri_pkeyval_item_method(const R_RES_ITEM *item, int cmd, void *out);
int ri_curve_item_method(const R_RES_ITEM *item, int cmd, void *out);
int ri_alphabet_item_method(const R_RES_ITEM *item, int cmd, void *out);
int ri_prime_item_method(const R_RES_ITEM *item, int cmd, void *out);

/* The request of the PBES2 capability commands: the operation object. */
typedef struct R_SW_PBES2_QUERY {
    R_CR *op;
    int32_t answer;
} R_SW_PBES2_QUERY;

/* Data-match functions: 0 serves, 10011 does not. */
int ri_cipher_item_match(const R_RES_ITEM *item, const void *data);
int ri_ecdh_item_match(const R_RES_ITEM *item, const void *key);
int ri_ecies_item_match_2030(const R_RES_ITEM *item, const void *key);
int ri_ecies_item_match_2027(const R_RES_ITEM *item, const void *key);
int ri_pkeyval_match_dsa(const R_RES_ITEM *item, const void *key);
int ri_pkeyval_match_rsa(const R_RES_ITEM *item, const void *key);

/* Curve descriptors (603): the part of a descriptor the item reads. */
typedef struct R_SW_CURVE_VALUE {
    const unsigned char *data;
    unsigned int len;
} R_SW_CURVE_VALUE;
typedef struct R_SW_CURVE_DESC {
    const char *name;
    int32_t degree;     /* descriptor item 1 */
    int32_t field_kind; /* descriptor item 2: 1 prime field, 10 or 12 binary field */
    R_SW_CURVE_VALUE field, a, b, generator, order, cofactor;
} R_SW_CURVE_DESC;

/* Format-preserving alphabets (604). */
typedef struct R_SW_ALPHABET_STATE {
    unsigned char *out;
    const unsigned char *in;
    unsigned int parse_pos;
    unsigned int format_pos;
    unsigned int in_len;
    uint32_t *numerals;
    unsigned int count;
    uint32_t radix;
} R_SW_ALPHABET_STATE;
typedef struct R_SW_ALPHABET {
    const char *name;
    uint32_t radix; /* 0: set by the caller */
    int (*run)(const struct R_SW_ALPHABET *alphabet, R_SW_ALPHABET_STATE *state, int direction, unsigned int n);
    uint32_t width;
    uint32_t big_endian;
    const char *symbols; /* null: every unit below the radix is a numeral */
} R_SW_ALPHABET;
#define R_SW_ALPHABET_CMD 2004

/* Secret-sharing primes (605, 100006). */
typedef struct R_SW_PRIME {
    uint32_t len;
    const unsigned char *prime;
    uint32_t bits;
} R_SW_PRIME;

/* Every item of the software provider's algorithm resources that is built,
 * in list order. */
const R_RES_ITEM *const *r_sw_res_items(unsigned int *count);

#ifdef __cplusplus
}
#endif

#endif
