/*
 * Public and private key objects (R_PKEY), key contexts (R_PKEY_CTX), their
 * binary and PEM encodings and their printed forms. Key fields are read and
 * written by number through R_PKEY_get_info / R_PKEY_set_info (declared in
 * r_cr.h with the object's other entry points); byte strings travel as an
 * R_ITEM whose bytes stay owned by the key, numbers as a 32-bit integer.
 */
#ifndef HALV_INCLUDE_R_PKEY_H
#define HALV_INCLUDE_R_PKEY_H

#include "r_bio.h"
#include "r_cr.h"
#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Key types. */
#define R_PKEY_TYPE_ANY (-1)
#define R_PKEY_TYPE_RSA 6
#define R_PKEY_TYPE_DH 28
#define R_PKEY_TYPE_DSA 116
#define R_PKEY_TYPE_ECC 178
#define R_PKEY_TYPE_DSAPARAMS 1001
#define R_PKEY_TYPE_ECCPARAMS 1002

/* Information identifiers of every key. */
#define R_PKEY_INFO_ID_ITEMS 2002
#define R_PKEY_INFO_ID_FLAGS 2003
#define R_PKEY_INFO_ID_EXT_DATA 2004
#define R_PKEY_INFO_ID_REFS 2005
#define R_PKEY_INFO_ID_NUM_PRIMES 2008
#define R_PKEY_INFO_ID_EXP_BITS 2009
#define R_PKEY_INFO_ID_PUBLIC_CHECK 2010
#define R_PKEY_INFO_ID_PROVIDER 2039
#define R_PKEY_INFO_ID_RES_FILTER 2042
#define R_PKEY_INFO_ID_NAMED_PARAMS 2045
#define R_PKEY_INFO_ID_FORMAT 2046
#define R_PKEY_INFO_ID_PUBLIC 2055  /* alias of the type's public value */
#define R_PKEY_INFO_ID_PRIVATE 2056 /* alias of the type's private value */
#define R_PKEY_INFO_ID_ALG_RECORD 2057
#define R_PKEY_INFO_ID_DIGEST 2200
#define R_PKEY_INFO_ID_ATTACHED 18401
#define R_PKEY_INFO_ID_REMOVE 0x4900

/* RSA fields. */
#define R_PKEY_INFO_ID_RSA_MOD 16
#define R_PKEY_INFO_ID_RSA_EXP 17
#define R_PKEY_INFO_ID_RSA_PRIV 18
#define R_PKEY_INFO_ID_RSA_PRIME_2 19
#define R_PKEY_INFO_ID_RSA_EXP_2 20
#define R_PKEY_INFO_ID_RSA_PRIME_1 22
#define R_PKEY_INFO_ID_RSA_EXP_1 23
#define R_PKEY_INFO_ID_RSA_COEFF 24
/* DH fields. */
#define R_PKEY_INFO_ID_DH_PRIME_MOD 1
#define R_PKEY_INFO_ID_DH_GENERATOR 2
#define R_PKEY_INFO_ID_DH_PUB_KEY 3
#define R_PKEY_INFO_ID_DH_PRIV_KEY 4
#define R_PKEY_INFO_ID_DH_FACTOR 6
#define R_PKEY_INFO_ID_DH_SUBGROUP_FACTOR 7
#define R_PKEY_INFO_ID_DH_SEED 8
#define R_PKEY_INFO_ID_DH_COUNTER 10
/* DSA fields (the names the C-source printer writes). */
#define R_PKEY_INFO_ID_DSA_PRIME 32
#define R_PKEY_INFO_ID_DSA_SUBPRIME 33
#define R_PKEY_INFO_ID_DSA_BASE 34
#define R_PKEY_INFO_ID_DSA_PUB_KEY 35
#define R_PKEY_INFO_ID_DSA_PRIV_KEY 36
#define R_PKEY_INFO_ID_DSA_SEED 37
#define R_PKEY_INFO_ID_DSA_COUNTER 38
#define R_PKEY_INFO_ID_DSA_H 39
#define R_PKEY_INFO_ID_DSA_G_INDEX 40
#define R_PKEY_INFO_ID_DSA_DIGEST 2200
/* EC fields. */
#define R_PKEY_INFO_ID_EC_FIELD_TYPE 2020
#define R_PKEY_INFO_ID_EC_FIELD_INFO 2021
#define R_PKEY_INFO_ID_EC_COEFF_A 2022
#define R_PKEY_INFO_ID_EC_COEFF_B 2023
#define R_PKEY_INFO_ID_EC_BASE 2024
#define R_PKEY_INFO_ID_EC_ORDER 2025
#define R_PKEY_INFO_ID_EC_COFACTOR 2026
#define R_PKEY_INFO_ID_EC_PUBLIC 2027
#define R_PKEY_INFO_ID_EC_PUBLIC_X 2028
#define R_PKEY_INFO_ID_EC_PUBLIC_Y 2029
#define R_PKEY_INFO_ID_EC_PRIVATE 2030
#define R_PKEY_INFO_ID_EC_CURVE_OID 2033
/* Get only, from the record of the key's named curve (10008 without one;
 * set is accepted and ignored): the curve's name [R_ITEM, no terminator]
 * and its form [int32_t, R_PKEY_EC_CURVE_FORM_*]. */
#define R_PKEY_INFO_ID_EC_CURVE_NAME 2037
#define R_PKEY_INFO_ID_EC_CURVE_FORM 2038
#define R_PKEY_INFO_ID_EC_SEED 54
#define R_PKEY_INFO_ID_EC_HASH 56

/* EC field types (R_PKEY_INFO_ID_EC_FIELD_TYPE). */
#define R_PKEY_EC_FIELD_PRIME 0
#define R_PKEY_EC_FIELD_ONB 1
#define R_PKEY_EC_FIELD_BINARY 2

/* Curve forms (R_PKEY_INFO_ID_EC_CURVE_FORM). */
#define R_PKEY_EC_CURVE_FORM_PRIME 1
#define R_PKEY_EC_CURVE_FORM_BINARY 10
#define R_PKEY_EC_CURVE_FORM_BINARY_KOBLITZ 12 /* a in {0, 1}, b = 1 */

/* Comparison parts (R_PKEY_cmp). */
#define R_PKEY_CMP_PUBLIC 0x1
#define R_PKEY_CMP_PRIVATE 0x2

/* Format kinds of the binary and PEM forms. */
#define R_PKEY_FORMAT_TRADITIONAL 0     /* PKCS#1, SEC 1, DSA and DH structures */
#define R_PKEY_FORMAT_PKCS8 1           /* PrivateKeyInfo */
#define R_PKEY_FORMAT_PUBLIC_KEY_INFO 2 /* SubjectPublicKeyInfo */
#define R_PKEY_FORMAT_PKCS8_ENCRYPTED 4 /* EncryptedPrivateKeyInfo */

/* Parts of a key. */
#define R_PKEY_PART_PRIVATE 0x1
#define R_PKEY_PART_PUBLIC 0x2
#define R_PKEY_PART_PARAMS 0x4
#define R_PKEY_PART_ALL 0x7

/* Reader flags: the low byte holds format-kind bits (0: any); PEM input. */
#define R_PKEY_FL_DEFAULT 0
#define R_PKEY_FL_PEM 0x100

/* Print formats (R_PKEY_print). */
#define R_PKEY_PRINT_TEXT 4096
#define R_PKEY_PRINT_C_FUNCTION 4097
#define R_PKEY_PRINT_C_FIELDS 4098
#define R_PKEY_PRINT_C_ARRAY 4099
#define R_PKEY_PRINT_HEX 4100

/* PEM block ciphers for encrypted traditional keys. */
#define R_PKEY_PEM_CIPHER_DES "DES-CBC"
#define R_PKEY_PEM_CIPHER_DES3 "DES-EDE3-CBC"
#define R_PKEY_PEM_CIPHER_AES256 "AES-256-CBC"

/* Key contexts: the factory of keys. */
/* Makes a key context over lib_ctx (its memory when mem is null) at *out; 0 or a status. Release it with
 * R_PKEY_CTX_delete; keys keep their context alive. */
int R_PKEY_CTX_new_ef(R_LIB_CTX *lib_ctx, R_MEM *mem, R_PKEY_CTX **out);
/* As R_PKEY_CTX_new_ef with the library context's memory (reserved and flags are ignored). */
int R_PKEY_CTX_new(R_LIB_CTX *lib_ctx, int reserved, int flags, R_PKEY_CTX **out);
/* Releases the caller's reference to *ctx (a null is ignored) and sets *ctx to null; 0 or R_ERROR_NULL_ARG. */
int R_PKEY_CTX_delete(R_PKEY_CTX **ctx);
/* Context information: 1 library context, 6 memory object, 7 the attached
 * object (the passphrase prompt used for PEM), 10001 the lock set. */
#define R_PKEY_CTX_INFO_ID_LIB_CTX 1
#define R_PKEY_CTX_INFO_ID_METHOD 2        /* get: the context's method table */
#define R_PKEY_CTX_INFO_ID_CR_CTX 3        /* get: the crypto context, made on first use and owned by the context */
#define R_PKEY_CTX_INFO_ID_FLAGS 4         /* get [int32_t]; set [uint32_t]: bits added to the flags */
#define R_PKEY_CTX_INFO_ID_PROVIDER_DATA 5 /* get/set [void *]: provider data, freed from the context memory */
#define R_PKEY_CTX_INFO_ID_MEM 6
#define R_PKEY_CTX_INFO_ID_PROMPT 7
#define R_PKEY_CTX_INFO_ID_LOCKS 10001
/* Context flag: the current provider data is not the context's to free (setting new data clears the flag). */
#define R_PKEY_CTX_FLAG_DATA_NOT_OWNED 0x1u
/* Reads context information id (R_PKEY_CTX_INFO_ID_*) into *out, owned by the context; 0 or R_ERROR_NOT_SUPPORTED. */
int R_PKEY_CTX_get_info(R_PKEY_CTX *ctx, int id, void *out);
/* Sets information id (FLAGS, PROVIDER_DATA, PROMPT: the context takes a reference); 0 or R_ERROR_NOT_SUPPORTED. */
int R_PKEY_CTX_set_info(R_PKEY_CTX *ctx, int id, void *value);

/* As R_PKEY_free on *key, then sets *key to null; 0 or R_ERROR_NULL_ARG. */
int R_PKEY_delete(R_PKEY **key);
/* Orders two keys of one type over the parts selected by R_PKEY_CMP_*: 0 equal, otherwise negative or positive. */
int R_PKEY_cmp(R_PKEY *key, R_PKEY *other, int parts);
/* Whether two keys of one type hold the same public part (*out 1, else 0), through the public key match of the
 * key's type (EC keys: their public points, a private key's made from its scalar); 0, R_ERROR_NULL_ARG,
 * R_ERROR_BAD_DATA (types differ, or the other key has no public part) or R_ERROR_NOT_SUPPORTED (no match for
 * the type). */
int r_pkey_compare(R_PKEY *key, R_PKEY *other, int *out);

/* The PKCS#8 working set of a private key (R_ITEM values): the algorithm OID, parameters and key octets of a
 * decoded PrivateKeyInfo, its attributes, and the plain PrivateKeyInfo encoding. */
#define R_PKEY_INFO_ID_P8_ALG_OID 12289
#define R_PKEY_INFO_ID_P8_ALG_PARAMS 12290
#define R_PKEY_INFO_ID_P8_KEY 12291
#define R_PKEY_INFO_ID_P8_ATTRIBUTES 12304
#define R_PKEY_INFO_ID_P8_PLAIN 12319
/* The encrypted form of a key read from EncryptedPrivateKeyInfo: the encryption algorithm's OID and parameters
 * (DER) and the encrypted data; R_PKEY_INFO_ID_PBE_ENCRYPTED answers 0 while the key holds that form. */
#define R_PKEY_INFO_ID_PBE_ALG_OID 12337
#define R_PKEY_INFO_ID_PBE_DATA 12338
#define R_PKEY_INFO_ID_PBE_PARAMS 12341
#define R_PKEY_INFO_ID_PBE_ENCRYPTED 12342

/* Password-based encryption of a private key (PKCS#8 EncryptedPrivateKeyInfo, format kind 4). Set before a key
 * is read to decrypt it, or before it is written in format kind 4 to encrypt it. Each is an R_ITEM (copied, the
 * password wiped with the key); the numbers are a 4-byte int32_t item. Writing draws a fresh salt (unless one is
 * set) and IV; PBES2 with HMAC-SHA256 and AES-256-CBC and 2048 iterations unless set. */
#define R_PKEY_INFO_ID_PBE_PASSWORD 12343
#define R_PKEY_INFO_ID_PBE_SALT 12354
#define R_PKEY_INFO_ID_PBE_ITERATIONS 12355
/* An AES-CBC or DES-EDE3-CBC cipher id (PBES2) or a PBES1 scheme id (213-218). */
#define R_PKEY_INFO_ID_PBE_CIPHER 12357
/* An HMAC algorithm id: the PBKDF2 pseudo-random function. */
#define R_PKEY_INFO_ID_PBE_PRF 12359

/* Status of a reader that found an encrypted PKCS#8 key: the key holds the
 * encrypted form until it is decrypted with a password. */
#define R_PKEY_STATUS_ENCRYPTED 10028

/* Reads a key from DER: flags' low byte selects format kinds (0 any), key_type a type or R_PKEY_TYPE_ANY; *consumed
 * gets the bytes used; 0, R_PKEY_STATUS_ENCRYPTED or a status. The caller frees *out with R_PKEY_delete. */
int R_PKEY_from_binary_ef(R_PKEY_CTX *ctx, R_MEM *mem, int flags, int key_type, unsigned int len,
                          const unsigned char *data, unsigned int *consumed, R_PKEY **out);
/* Writes the key's DER in one format kind for the parts asked. With a null
 * buffer only *out_len is set; R_ERROR_BUFFER_TOO_SMALL when size is short. */
int R_PKEY_to_binary(R_PKEY *key, int format, int parts, unsigned int size, unsigned char *buffer,
                     unsigned int *out_len);
/* Reads a key from a stream of DER or (with R_PKEY_FL_PEM) PEM, asking the context's prompt for the passphrase of
 * an encrypted block or encrypted PKCS#8 key; 0 or a status (without a prompt an encrypted PKCS#8 key gives
 * R_PKEY_STATUS_ENCRYPTED and *out holds its encrypted form). The caller frees *out with R_PKEY_delete. */
int R_PKEY_from_bio(R_BIO *bio, R_PKEY_CTX *ctx, R_MEM *mem, int parts, int key_type, int flags, R_PKEY **out);
/* Writes the key as one PEM block of a format kind; a cipher (R_PKEY_PEM_CIPHER_*) encrypts a traditional
 * private key under a passphrase from the context's prompt; 0 or a status. */
int R_PKEY_to_pem_bio(R_PKEY *key, R_BIO *bio, int format, int parts, const char *cipher);
/* Writes the key as text or C source (R_PKEY_PRINT_*); name: line prefix or C name (null: default); 0 or a status. */
int R_PKEY_print(R_BIO *bio, R_PKEY *key, int format, const char *name);

/* Returns the security strength in bits of a finite-field size and subgroup size (0 when there is none). */
int R_PKEY_strength_bits(int size_bits, int second_bits);

#ifdef __cplusplus
}
#endif

#endif /* HALV_INCLUDE_R_PKEY_H */
