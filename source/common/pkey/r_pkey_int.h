/*
 * Key objects, key contexts and key codecs: what the key code shares
 * internally. The object layouts stay private to this folder.
 */
#ifndef HALV_SOURCE_COMMON_PKEY_R_PKEY_INT_H
#define HALV_SOURCE_COMMON_PKEY_R_PKEY_INT_H

#include "crypto_kernel/r_ck_seam.h"
#include "r_oid.h"
#include "r_pkey.h"
#include "source/common/base64/r_base64_int.h"

#ifdef __cplusplus
#include <initializer_list>
extern "C" {
#endif

/* Resource types and subtypes of the key code. */
#define R_PKEY_RES_TYPE 1600
#define R_PKEY_RES_CTX 1
#define R_PKEY_RES_KEY 2
#define R_PKEY_RES_PRINT 7
#define R_PKEY_RES_COMPARE 10
#define R_PKEY_RES_SOURCE 14
#define R_PKEY_RES_DSA_PARAMS 1610
#define R_PKEY_RES_DH_GROUPS 1611
#define R_PEM_RES_LABELS 2
#define R_NAMED_PARAMS_CMD_BLOCK 2
#define R_NAMED_PARAMS_CMD_STRENGTH 1300
/* The capability mask the curve records (R_RES_TYPE_CURVE) are found by. */
#define R_PKEY_CURVE_CAPABILITY 0x80000001u

/* Key type bits of the key resources. */
#define R_PKEY_BIT_ANY 0x1u
#define R_PKEY_BIT_RSA 0x2u
#define R_PKEY_BIT_DSA 0x4u
#define R_PKEY_BIT_DH 0x10u
#define R_PKEY_BIT_EC 0x20u
#define R_PKEY_BIT_80 0x80u

/* Item groups. */
#define R_PKEY_GROUP_ANY 1
#define R_PKEY_GROUP_RSA 16
#define R_PKEY_GROUP_DH 18
#define R_PKEY_GROUP_DSA 20
#define R_PKEY_GROUP_EC 24
#define R_PKEY_GROUP_ENC 32
#define R_PKEY_GROUP_ENC2 33
#define R_PKEY_GROUP_EXT 128

/* Key flags. */
#define R_PKEY_FLAG_SHARED_EXT 0x1000u
#define R_PKEY_FLAG_NAMED_CURVE 0x10000u

/* Key-context controls. */
#define R_PKEY_CTX_CTRL_ADD_REF 10001
#define R_PKEY_CTX_CTRL_FIND 10002
#define R_PKEY_CTX_CTRL_ADD_FILTER 10004
/* The slot of a key locator source's table that hands out its next key
 * (source, &key); R_ERROR_NOT_FOUND when it has none left. */
#define R_PKEY_SOURCE_SLOT_NEXT 3
/* Key controls. */
#define R_PKEY_CTRL_ADD_REF 10001
#define R_PKEY_CTRL_MATCH_NAMED 10002
#define R_PKEY_CTRL_DROP_ATTACH 10003
#define R_PKEY_CTRL_DROP_ENC 10004

typedef struct R_PKEY_METHOD R_PKEY_METHOD;

struct R_PKEY {
    const R_PKEY_METHOD *method;
    R_PKEY_CTX *ctx;
    R_MEM *mem;
    R_ITEM_LIST *items;
    int32_t refs;
    R_LOCK_SET *locks;
    uint32_t flags;
    void *ext;
    void *attached;
    const void *curve;
};

typedef int (*R_PKEY_NEW_FN)(R_PKEY_CTX *ctx, const R_RES_ITEM *item, R_MEM *mem, int type, R_PKEY **out);
struct R_PKEY_METHOD {
    int32_t version;
    int32_t type;
    R_PKEY_NEW_FN new_key;
    int (*free_key)(R_PKEY *key);
    int (*get_info)(R_PKEY *key, int id, void *out, int aux);
    int (*set_info)(R_PKEY *key, int id, const void *in);
    int (*ctrl)(R_PKEY *key, int cmd, int num, void *ptr);
    int (*copy)(R_PKEY *src, R_PKEY *dst, int flags);
    int (*compare)(R_PKEY *key, R_PKEY *other, int flags);
    int (*for_each)(R_PKEY *key, int (*cb)(void *, int, const R_ITEM *), void *data);
    int (*init)(R_PKEY *key);
    int (*cleanup)(R_PKEY *key);
};

/* Named parameter set block rows, ended by id 0; a number keeps its value
 * in len with no data. */
typedef struct R_PKEY_PARAM_ROW {
    int32_t id;
    int32_t len;
    const unsigned char *data;
} R_PKEY_PARAM_ROW;
typedef struct R_PKEY_NAMED_PARAMS {
    const R_PKEY_PARAM_ROW *block;
    int32_t safe_prime;
    int32_t strength;
} R_PKEY_NAMED_PARAMS;

/* Method tables of the key types and the PEM codec's items. */
extern const R_PKEY_METHOD r_pkey_method_any;
extern const R_PKEY_METHOD r_pkey_method_rsa;
extern const R_PKEY_METHOD r_pkey_method_dh;
extern const R_PKEY_METHOD r_pkey_method_dsa;
extern const R_PKEY_METHOD r_pkey_method_ec;
extern const R_RES_ITEM r_pem_item;
extern const R_RES_ITEM r_pem_labels_item;

/* The key-object resources of every type, the key context, the named sets
 * and the PEM codec, for the resource lists (null-terminated). */
const R_RES_ITEM *const *r_pkey_res_items(void);
/* The key-encoding resources of the key wrap objects (600, 100004 and 100005). */
const R_RES_ITEM *const *r_kw_key_encoding_items(void);

/* Key type helpers. */
int ri_pkey_type_bits(int type, uint32_t *bits);
int ri_pkey_key_group(int type);     /* the group, or 10018 */
int ri_pkey_key_group_any(int type); /* 16, 18, 20, 24, else 1 */
const char *ri_pkey_type_name(int type);

/* Generic entries of the key method table. */
int ri_pkey_new(R_PKEY_CTX *ctx, const R_RES_ITEM *item, R_MEM *mem, int type, R_PKEY **out);
int ri_pkey_free(R_PKEY *key);
int ri_pkey_get_info(R_PKEY *key, int id, void *out, int aux);
int ri_pkey_set_info(R_PKEY *key, int id, const void *in);
int ri_pkey_ctrl(R_PKEY *key, int cmd, int num, void *ptr);
int ri_pkey_copy(R_PKEY *src, R_PKEY *dst, int flags);
int ri_pkey_compare(R_PKEY *key, R_PKEY *other, int flags);
/* The resource filter that prefers the provider a key names (information
 * 2039); its filter data is the key. */
extern const R_RES_FILTER r_res_filter_pkey_provider;

/* Records that a DH key equals a named group (its number and strength)
 * without replacing the key's own fields. */
int ri_pkey_note_named_params(R_PKEY *key, int id);
/* Makes the key of type -1 a key of the type (10011 for another type). */
int ri_pkey_retype(R_PKEY_CTX *ctx, R_PKEY *key, int type);

/* Rows that move key information between a key and an item list: item
 * (id, sub-id) <-> key information id, with the flags below. */
typedef struct R_INFO_ROW {
    int32_t item_id;
    int32_t item_sub_id;
    int32_t info_id;
    uint32_t flags;
} R_INFO_ROW;
#define R_INFO_ROW_OPTIONAL 0x1u     /* an absent value is skipped */
#define R_INFO_ROW_INT 0x2u          /* a 32-bit number, kept in the item's length */
#define R_INFO_ROW_TYPED 0x4u        /* an R_TYPED_VALUE, its type kept as the item's */
#define R_INFO_ROW_STOP 0x8u         /* an absent value ends the walk successfully */
#define R_INFO_ROW_DATA_PTR 0x40000u /* the item's data pointer alone is set */
/* A value with a type, as the typed rows read and write it. */
typedef struct R_TYPED_VALUE {
    int32_t type;
    uint32_t len;
    unsigned char *data;
} R_TYPED_VALUE;
/* Adds an item (referring to the key's bytes) for each row's key
 * information; an absent value (10008) is handled by the row's flags, else
 * returned. */
int ri_items_from_info_rows(const R_INFO_ROW *rows, int count, R_PKEY *key, R_ITEM_LIST *list);
/* Sets each row's key information from the list's item; an absent item is
 * handled by the row's flags, else 10008; the first failing set is returned. */
int ri_items_check_rows(const R_INFO_ROW *rows, int count, R_PKEY *key, R_ITEM_LIST *list);
/* Adds an item with a zeroed buffer of size bytes that the item owns (wiped
 * when flags has R_ITEM_COPY_WIPE; an older item of the same id replaced
 * with R_ITEM_REPLACE); the new record, or null. */
R_ITEM_RECORD *r_item_list_add_new(R_ITEM_LIST *list, int id, int sub_id, int type, unsigned int size, int flags);

/* Items (24, sub-id) of a key's EC domain parameters: the named curve's
 * identifier (DER contents) or the explicit ECParameters encoding. */
#define R_EC_ITEM_EXPLICIT 2
#define R_EC_ITEM_CURVE_OID 8
/* Adds item (24, 8) for a key on a named curve, else item (24, 2) with
 * the explicit parameters' encoding (with length_only: its length alone,
 * no data); 0 or a status. */
int ri_ec_params_to_items(R_PKEY *key, R_ITEM_LIST *list, int length_only);
/* Sets the key's named curve from item (24, 8), else decodes the explicit
 * parameters of item (24, 2) into it; neither: 10008, or 0 with absent_ok. */
int ri_ec_params_from_items(R_PKEY *key, R_ITEM_LIST *list, int absent_ok);
/* R_PKEY_new_ef without a memory object. */
int ri_pkey_new_of_type(R_PKEY_CTX *ctx, int type, R_PKEY **out);
/* Writes the key's DER in the format kind of its information 2046
 * (traditional when absent), whichever part it holds first of private,
 * public and parameters; a null data asks only *out_len; size bounds the
 * write (R_ERROR_BUFFER_TOO_SMALL). */
int ri_pkey_to_binary_own(R_PKEY *key, unsigned int size, unsigned char *data, unsigned int *out_len);
/* A private key's encryption settings as one record (the password and the
 * salt refer to the key's bytes; cipher and PRF are entries of the
 * algorithm table). Get zeroes the record and fills the members the key
 * holds; set stores the members given (non-zero lengths, count, entries). */
typedef struct R_PKEY_ENC_SETTINGS {
    unsigned int password_len;
    unsigned char *password;
    unsigned int salt_len;
    unsigned char *salt;
    int32_t iterations;
    const R_OID_ENTRY *cipher;
    const R_OID_ENTRY *prf;
} R_PKEY_ENC_SETTINGS;
/* Key information of the record (get and set). */
#define R_PKEY_INFO_ID_PBE_SETTINGS 12361
int ri_pkey_encset_get(R_PKEY *key, R_PKEY_ENC_SETTINGS *rec);
int ri_pkey_encset_set(R_PKEY *key, const R_PKEY_ENC_SETTINGS *rec);

/* The key structures' ASN.1 programs (r_asn1_encode_items and
 * r_asn1_decode_items_der) and the items of their temporary list. */
#define R_PKEY_ASN1_GROUP 24
#define R_PKEY_ASN1_ALG_OID 16    /* AlgorithmIdentifier's OID contents */
#define R_PKEY_ASN1_ALG_PARAMS 17 /* its parameters element (DER), optional */
#define R_PKEY_ASN1_KEY 18        /* the key value: BIT STRING bits or OCTET STRING contents */
#define R_PKEY_ASN1_VERSION 19    /* a version INTEGER's contents (read) */
#define R_PKEY_ASN1_ATTRS 20      /* PKCS#8 attributes: the contents of [0], optional */
#define R_PKEY_ASN1_INT_COUNT 21  /* the number of INTEGERs read (number item) */
#define R_PKEY_ASN1_INT_FIRST 64  /* the first INTEGER's magnitude; the next ones follow */
#define R_PKEY_ASN1_MAX_INTS 8    /* the most INTEGERs a key structure's sequence holds */
/* SubjectPublicKeyInfo. */
const uint32_t *ri_pkey_spki_encode_template(void);
const uint32_t *ri_pkey_spki_decode_template(void);
/* PrivateKeyInfo. */
const uint32_t *ri_pkey_pkcs8_encode_template(void);
const uint32_t *ri_pkey_pkcs8_decode_template(void);
/* SEQUENCE of INTEGERs: Dss-Parms, the DSA and the DH key structures. */
const uint32_t *ri_pkey_int_sequence_encode_template(void);
const uint32_t *ri_pkey_int_sequence_decode_template(void);
/* ECParameters as the namedCurve choice: the curve's OID contents. */
#define R_PKEY_ASN1_CURVE_OID 22
const uint32_t *ri_pkey_ec_named_params_encode_template(void);
const uint32_t *ri_pkey_ec_named_params_decode_template(void);
/* ECParameters as an explicit SpecifiedECDomain; the fieldID differs
 * between a prime and a binary field. */
#define R_PKEY_ASN1_FIELD_OID 23 /* the field type's OID contents */
#define R_PKEY_ASN1_PRIME 24     /* a prime field's p (magnitude) */
#define R_PKEY_ASN1_DEGREE 25    /* a binary field's degree m (magnitude) */
#define R_PKEY_ASN1_BASIS_OID 26 /* its basis OID contents */
#define R_PKEY_ASN1_BASIS_K 27   /* its first basis exponent; a pentanomial's next two follow */
#define R_PKEY_ASN1_CURVE_A 30   /* the curve coefficients (OCTET STRING contents) */
#define R_PKEY_ASN1_CURVE_B 31
#define R_PKEY_ASN1_SEED 32     /* the curve's seed bits, optional */
#define R_PKEY_ASN1_BASE 33     /* the base point (OCTET STRING contents) */
#define R_PKEY_ASN1_ORDER 34    /* the base point's order (magnitude) */
#define R_PKEY_ASN1_COFACTOR 35 /* the cofactor (magnitude), optional */
const uint32_t *ri_pkey_ec_prime_params_encode_template(void);
const uint32_t *ri_pkey_ec_prime_params_decode_template(void);
const uint32_t *ri_pkey_ec_binary_params_encode_template(void);
const uint32_t *ri_pkey_ec_binary_params_decode_template(void);
/* ECPrivateKey: the private key octets as R_PKEY_ASN1_KEY. */
#define R_PKEY_ASN1_EC_PARAMS 36 /* its ECParameters element (DER), optional */
#define R_PKEY_ASN1_EC_PUBLIC 37 /* its public key bits, optional */
const uint32_t *ri_pkey_ec_private_encode_template(void);
const uint32_t *ri_pkey_ec_private_decode_template(void);

/* Size in bits of a big-endian number (leading zero bytes skipped). */
int ri_pkey_item_bits(const R_ITEM *item);
/* Number items: value kept in the item's length. */
int ri_pkey_get_number(R_PKEY *key, int group, int id, int32_t *out);
int ri_pkey_get_bytes(R_PKEY *key, int group, int id, R_ITEM *out);

/* Strength. */
int ri_key_strength_bits(int size, int second);
int ri_strength_for_rsa_bits(int bits);
int ri_strength_for_ec_bits(int bits);
int ri_pkey_ec_curve_bits(R_PKEY *key, int32_t *out);
int ri_ec_curve_field_bits(int curve_id);

/* Key context. */
int ri_pkey_ctx_lib(R_PKEY_CTX *ctx, R_LIB_CTX **out);
int ri_pkey_ctx_mem(R_PKEY_CTX *ctx, R_MEM **out);
int ri_pkey_ctx_find_item(R_PKEY_CTX *ctx, int type, int subtype, uint32_t id, const R_RES_ITEM **out);
int ri_pkey_ctx_add_ref(R_PKEY_CTX *ctx);
/* A resource search through the context: its filters ahead of the
 * request's own; *list as r_lib_ctx_call_find. */
int ri_pkey_ctx_find_resource(R_PKEY_CTX *ctx, const R_RES_REQUEST *req, R_MEM *mem, R_RES_CAND_LIST **list);

/* Key locator (1600, 11): walks the key-resolution providers, resources
 * (5000, 100) outside the built-in lists. A provider's implementation is a
 * source table whose constructor is given the template key as its argument;
 * the source object it makes hands out keys with next (10008: no more). */
#define R_PKEY_RES_LOCATOR 11
#define R_PKEY_RES_RESOLVER 5000
#define R_PKEY_RES_RESOLVER_SOURCE 100
#define R_PKEY_LOCATOR_CTRL_RESET 10001     /* ptr: the template key */
#define R_PKEY_LOCATOR_CTRL_NEXT 10002      /* ptr: R_PKEY ** for a key the caller owns */
#define R_PKEY_LOCATOR_CTRL_ADD_ENTRY 10003 /* ptr: an R_RES_FILTER_PAIR for the provider query */
/* Template-key information a provider reads: the name after "pkey://"
 * (R_ITEM) and the part asked for (R_ITEM holding the number in len, no
 * data: 1 private key, 2 public key, 3 parameters). */
#define R_PKEY_INFO_ID_LOCATOR_PART 0x4700
#define R_PKEY_INFO_ID_LOCATOR_NAME 0x470A
typedef struct R_PKEY_RESOLVER_METHOD {
    int32_t version;
    int (*new_source)(R_LIB_CTX *lib, R_MEM *mem, const R_RES_ITEM *item, void *template_key, void **out);
    int (*free_source)(void *source);
    int (*next_key)(void *source, R_PKEY **out);
} R_PKEY_RESOLVER_METHOD;
typedef struct R_PKEY_LOCATOR R_PKEY_LOCATOR;
/* Makes a locator over the key context (a reference held) from resource
 * (1600, 11); 0 or a status. */
int ri_pkey_locator_create(R_PKEY_CTX *ctx, R_MEM *mem, R_PKEY_LOCATOR **out);
int ri_pkey_locator_ctrl(R_PKEY_LOCATOR *loc, int cmd, void *ptr);
void ri_pkey_locator_free(R_PKEY_LOCATOR *loc);
extern const R_RES_ITEM r_pkey_locator_item;

/* Opens a key source name (record of r_res_int.h: text, length with the
 * terminator, encoding 1 for 8-bit or 2 for 16-bit text) through the key
 * source resources: 10011 when no source takes the name or the parts, 10008
 * when the named thing does not exist. The key is the caller's. */
int r_pkey_from_source(R_PKEY_CTX *ctx, R_MEM *mem, const R_RES_NAME *name, int parts, int type, int flags,
                       R_PKEY **out);
extern const R_RES_ITEM r_pkey_source_ecc;
extern const R_RES_ITEM r_pkey_source_dh;
extern const R_RES_ITEM r_pkey_source_dsa;
extern const R_RES_ITEM r_pkey_source_file;
extern const R_RES_ITEM r_pkey_source_pkey;

/* The public value y = g^x mod p of a DH or DSA private key read without
 * one (PKCS#8 carries x alone); 0 when the key needs none, 10022 for
 * domain values unfit to compute it. */
int ri_pkey_fill_public_value(R_PKEY *key);

/* Key codecs (DER): resources (1600, subtype, format bits | key type
 * bits) whose implementation is an encoder or a decoder record. A request
 * is answered by the codecs whose id holds all its bits. */
#define R_PKEY_RES_PUBLIC_TO_DER 3
#define R_PKEY_RES_PRIVATE_TO_DER 4
#define R_PKEY_RES_PUBLIC_FROM_DER 5
#define R_PKEY_RES_PRIVATE_FROM_DER 6
#define R_PKEY_RES_PARAMS_TO_DER 12
#define R_PKEY_RES_PARAMS_FROM_DER 13
#define R_PKEY_CODEC_TRADITIONAL 0x10000u
#define R_PKEY_CODEC_PKCS8 0x40000u
#define R_PKEY_CODEC_SPKI 0x80000u
#define R_PKEY_CODEC_EXTRA 0x400000u /* carried by some readers; asked by no request */
#define R_PKEY_CODEC_PKCS8_ENCRYPTED 0x800000u
/* Encoder: without a buffer only *out_len; else the DER written, or
 * R_ERROR_BUFFER_TOO_SMALL (with *out_len) when size is short. */
typedef struct R_PKEY_ENCODER {
    int32_t version;
    int (*encode)(R_PKEY *key, unsigned int size, unsigned char *buf, unsigned int *out_len);
} R_PKEY_ENCODER;
/* Decoder: reads one structure into the key (retyping an untyped key);
 * *consumed is the length read. */
typedef struct R_PKEY_DECODER {
    int32_t version;
    int (*decode)(R_PKEY *key, unsigned int len, const unsigned char *data, unsigned int *consumed);
} R_PKEY_DECODER;
/* Key printer (subtype R_PKEY_RES_PRINT, id: the key-type bits it serves):
 * writes the key to bio as text or C source in one of the R_PKEY_PRINT_*
 * formats (R_PKEY_print). */
typedef struct R_PKEY_PRINTER {
    int32_t version;
    int (*print)(R_BIO *bio, R_PKEY *key, int format, const char *name);
} R_PKEY_PRINTER;
/* The built-in printer (1600, 7, every key type). */
int ri_pkey_print_key(R_BIO *bio, R_PKEY *key, int format, const char *name);
extern const R_RES_ITEM r_pkey_print_item;
/* Public key match (subtype R_PKEY_RES_COMPARE): *out = 1 when the two
 * keys hold the same public part, else 0; 0 or a status. */
typedef struct R_PKEY_MATCHER {
    int32_t version;
    int (*compare)(R_PKEY *key, R_PKEY *other, int *out);
} R_PKEY_MATCHER;
/* The EC match (1600, 10, 0x10020): the other key's point 2027 is required
 * (10022 without it); the key's own is used, or made from its private key
 * by the EC key generation of its context. */
int ri_pkey_ec_public_match(R_PKEY *key, R_PKEY *other, int *out);
extern const R_RES_ITEM r_pkey_ec_match_item;
/* The built-in codecs, for the resource lists (null-terminated). */
const R_RES_ITEM *const *r_pkey_codec_items(void);
/* The implementation of the first resource (1600, subtype, id) found
 * through the key's context; a key that names its provider (information
 * 2039) is served by that provider's resources alone. data goes to the
 * resources' data-match functions. 10008 when none answers. */
int ri_pkey_find_codec_filtered(R_PKEY *key, int subtype, uint32_t id, const void **impl, const void *data);
/* The writer and reader over the codecs: the formats of the parts asked,
 * in a fixed order, each through the codec found for the key. */
int ri_pkey_encode(R_PKEY *key, int format, int parts, unsigned char *out, size_t size, size_t *len);
int ri_pkey_decode(R_PKEY *key, int format_mask, int parts, const unsigned char *data, size_t len, size_t *consumed);
/* R_PKEY_from_binary_ef with only the readers of the parts asked for. */
int ri_pkey_from_binary(R_PKEY_CTX *ctx, R_MEM *mem, int flags, int parts, int key_type, unsigned int len,
                        const unsigned char *data, unsigned int *consumed, R_PKEY **out);
/* Reads the first PEM block whose label is a key label of *parts (its
 * body decrypted when encrypted); *parts becomes the part the label names,
 * and a traditional label sets *type when it is R_PKEY_TYPE_ANY. The body
 * is the caller's (R_MEM_clear_free). */
int ri_pem_read_key_block(R_PEM *pem, R_BIO *bio, int *parts, int *type, unsigned char **out, unsigned int *out_len);
/* The label of DH parameters: X9.42 DomainParameters (with a subgroup
 * order) have their own. */
#define R_PEM_LABEL_DH_X942 "X9.42 DH PARAMETERS"
int ri_pem_write_block(R_BIO *bio, const char *label, const char *headers, const unsigned char *body, unsigned int len,
                       R_MEM *mem);
int ri_pem_label_match(R_LIB_CTX *ctx, const char *requested, const char *block);
int ri_pem_parse_proc_type(const char *headers, const char **value);
/* The iterated MD5 key derivation of traditional encrypted PEM blocks. */
int ri_pem_bytes_to_key(R_CR *md5, const unsigned char *salt, const unsigned char *pass, unsigned int pass_len,
                        int count, unsigned char *key, unsigned char *iv, unsigned int iv_len, unsigned int *key_len);
/* Copies a label into buf, cut and terminated when it does not fit
 * (10016); 10017 for a null buf. */
int ri_label_copy(const char *label, unsigned int size, char *buf);
/* PEM labels. */
int ri_pem_label_traditional(int type, unsigned int size, char *buf);
int ri_pkey_pem_label_private(R_PKEY *key, int type, int format, unsigned int size, char *buf);
int ri_pkey_pem_label_public(int type, int format, unsigned int size, char *buf);

#ifdef __cplusplus
}
#endif

#endif
