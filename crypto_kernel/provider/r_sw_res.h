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
/* Key validation items: command 1 answers the first or the second kind-13
 * table given with r_sw_keyval_set_tables (10011 without one), command 2
 * the record, every other command 0. */
int ri_pkeyval_item_method(const R_RES_ITEM *item, int cmd, void *out);
int ri_pkeyval_item_method2(const R_RES_ITEM *item, int cmd, void *out);
void r_sw_keyval_set_tables(const R_CK_KIND_TABLE *first, const R_CK_KIND_TABLE *second);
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
/* ECDSA: the key holds a private value (signing) or a public point (verifying). */
int ri_ecdsa_sign_match(const R_RES_ITEM *item, const void *key);
int ri_ecdsa_verify_match(const R_RES_ITEM *item, const void *key);
int ri_pkeyval_match_dsa(const R_RES_ITEM *item, const void *key);
int ri_pkeyval_match_rsa(const R_RES_ITEM *item, const void *key);

/* Curve descriptors (603): the part of a descriptor the item reads. Beyond
 * the curve values (commands 2007, 2020-2026) the item answers the curve's
 * name ({data, length}, no terminator) and the descriptor's field form
 * code (1 prime field, 10 or 12 the two binary-field forms), as a 32-bit
 * number. */
#define R_SW_CURVE_CMD_NAME 2037
#define R_SW_CURVE_CMD_FORM 2038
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
/* The alphabet a format-preserving cipher uses until it is given one
 * ("order8"). */
const R_SW_ALPHABET *r_sw_default_alphabet(void);

/* Secret-sharing primes (605, 100006). */
typedef struct R_SW_PRIME {
    uint32_t len;
    const unsigned char *prime;
    uint32_t bits;
} R_SW_PRIME;

/* ------------------------------------------------------------------------
 * Registration of algorithm resources.
 *
 * Every algorithm file that offers resource items publishes one registration
 * function of the form R_SW_REG_FN: it returns the file's items as a
 * null-terminated list of constant items (made once, on first call). The
 * registry (r_sw_registry.cpp) names these functions, one line each, in the
 * marked place of the algorithm's family; nothing else changes when an
 * algorithm is added.
 *
 * The catalogue builders below make such lists from the provider's own
 * catalogue of algorithm ids, key lengths, capability masks and records, so
 * that an algorithm file only names its kind table and implementation
 * getters. A builder that is given no kind table, or a getter that answers
 * null for an id, registers nothing for it: nothing is offered that is not
 * built. Each builder call makes a new list that lives as long as the
 * process; callers keep it in a function-local static.
 * ---------------------------------------------------------------------- */
typedef const R_RES_ITEM *const *(*R_SW_REG_FN)(void);

/* Cipher families of the catalogue (the kind table that serves them). */
#define R_SW_CIPHER_GENERIC 1 /* ECB, CBC, CFB, OFB, CTR, RC4, RC5, GOST, the null cipher */
#define R_SW_CIPHER_CCM 2
#define R_SW_CIPHER_GCM 3
#define R_SW_CIPHER_XTS 4
#define R_SW_CIPHER_CTS 5 /* AES and RC5 */
#define R_SW_CIPHER_RC2 6
#define R_SW_CIPHER_DES 7 /* DES, triple DES, DES-X */
#define R_SW_CIPHER_FPE_AES 8
#define R_SW_CIPHER_FPE_DES 9

/* Items (601, id, 0x80000018) for the catalogue's ciphers of a family that
 * impl_for answers with a getter of the implementation record. */
const R_RES_ITEM *const *r_sw_cipher_items(int family, const R_CK_KIND_TABLE *kind,
                                           R_SW_IMPL_GETTER (*impl_for)(int32_t alg));
/* Digest-then-sign items of the catalogue whose raw signature id is raw_sig
 * (6 RSA PKCS #1, 10002 raw RSA, 10003 X9.31, 242 and the PSS base ids,
 * 116 DSA, 10204 ECDSA; 0 all of them), served by the kind-6 table. */
const R_RES_ITEM *const *r_sw_sgnvfy_items(const R_CK_KIND_TABLE *kind, int32_t raw_sig);
/* Password-based KDFs of a version (1 PBKDF1, 2 PBKDF2) and the X9.63 KDFs
 * with a fixed digest. */
const R_RES_ITEM *const *r_sw_pbkdf_items(int32_t version, const R_CK_KIND_TABLE *kind);
const R_RES_ITEM *const *r_sw_x963_items(const R_CK_KIND_TABLE *kind);
/* The engine KDFs of the catalogue whose engine record has this name
 * ("TLS PRF fast", "TLS 1.2 PRF", "X9.63 KDF", "SS KDF", "hmac kdf",
 * "SSH KDF", "scrypt"). */
const R_RES_ITEM *const *r_sw_engine_kdf_items(const char *engine, const R_CK_KIND_TABLE *kind,
                                               R_SW_IMPL_GETTER engine_record);
/* PBES1 (213-218) and PBES2 (227). */
const R_RES_ITEM *const *r_sw_pbes1_items(const R_CK_KIND_TABLE *kind);
const R_RES_ITEM *const *r_sw_pbes2_items(const R_CK_KIND_TABLE *kind);
/* EC key exchange (10201, 10202). */
const R_RES_ITEM *const *r_sw_ecdh_items(const R_CK_KIND_TABLE *kind);
/* Secret sharing (130001, split and combine). */
const R_RES_ITEM *const *r_sw_sss_items(const R_CK_KIND_TABLE *kind, const R_CK_METHOD_GETTER *(*getters)(void));
/* Named curves (603): the catalogue's curve ids that curve_for answers. */
const R_RES_ITEM *const *r_sw_curve_items(const R_SW_CURVE_DESC *(*curve_for)(int32_t id));

/* Glue items of the algorithm resources that carry small pieces of their
 * own: ECDSA (601, 10204) and DSA (601, 116), verifying and signing items
 * with their data-match functions, and DH parameter generation (601,
 * 10301). Empty lists without the kind tables. */
const R_RES_ITEM *const *r_sw_glue_ecdsa_items(const R_CK_KIND_TABLE *sign, const R_CK_KIND_TABLE *verify);
const R_RES_ITEM *const *r_sw_glue_dsa_items(const R_CK_KIND_TABLE *sign, const R_CK_KIND_TABLE *verify);
const R_RES_ITEM *const *r_sw_glue_dh_pgen_items(const R_CK_KIND_TABLE *pgen);

/* The provider's own items that are built here: the format-preserving
 * alphabets (604) and the secret-sharing primes (605). */
const R_RES_ITEM *const *r_sw_builtin_items(void);

/* Catalogue look-up for tests and tools: the cipher row of an id (key
 * length in bytes, -1 variable; family); 10008 when the id is no cipher of
 * the catalogue. */
int r_sw_catalogue_cipher(int32_t alg, int32_t *key_len, int *family);

/* Every registered item of the software provider (types 601, 603, 604,
 * 605), in registration order, and its count. */
const R_RES_ITEM *const *r_sw_res_items(unsigned int *count);

#ifdef __cplusplus
}
#endif

#endif
