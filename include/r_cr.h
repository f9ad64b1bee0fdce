/*
 * Crypto operation objects: the crypto context R_CR_CTX and the operation
 * object R_CR with the public functions that drive them. Every function
 * checks its arguments and the object's class before it calls one slot of
 * the object's tables; the kind bound to the object does the work.
 */
#ifndef R_CR_H
#define R_CR_H

#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct R_LIB_CTX R_LIB_CTX;
typedef struct R_CR_CTX R_CR_CTX;
typedef struct R_CR R_CR;
typedef struct R_PKEY R_PKEY;
typedef struct R_SKEY R_SKEY;

/* Operation classes (the kind number of the bound algorithm). */
#define R_CR_CLASS_ASYM_CIPHER 1
#define R_CR_CLASS_CIPHER 2
#define R_CR_CLASS_DIGEST 3
#define R_CR_CLASS_RANDOM 4
#define R_CR_CLASS_KEY_EXCHANGE 5
#define R_CR_CLASS_SIGNATURE 6
#define R_CR_CLASS_MAC 7
#define R_CR_CLASS_KEY_GEN 8
#define R_CR_CLASS_PARAM_GEN 9
#define R_CR_CLASS_KDF 10
#define R_CR_CLASS_KEY_WRAP 11
#define R_CR_CLASS_SECRET_SHARE 12
#define R_CR_CLASS_KEY_VALIDATE 13

/* Algorithm identifiers. */
#define R_CR_ID_MD5 4
#define R_CR_ID_SHA1 64
#define R_CR_ID_SHA224 165
#define R_CR_ID_SHA256 162
#define R_CR_ID_SHA384 163
#define R_CR_ID_SHA512 164
#define R_CR_ID_SHA512_224 160
#define R_CR_ID_SHA512_256 161
#define R_CR_ID_SHA3_224 171
#define R_CR_ID_SHA3_256 172
#define R_CR_ID_SHA3_384 173
#define R_CR_ID_SHA3_512 174
#define R_CR_ID_HMAC_MD5 245
#define R_CR_ID_HMAC_SHA1 243
#define R_CR_ID_HMAC_SHA224 285
#define R_CR_ID_HMAC_SHA256 246
#define R_CR_ID_HMAC_SHA384 286
#define R_CR_ID_HMAC_SHA512 287
#define R_CR_ID_AES_128_ECB 141
#define R_CR_ID_AES_128_CBC 142
#define R_CR_ID_AES_128_OFB 143
#define R_CR_ID_AES_128_CFB 144
#define R_CR_ID_AES_192_ECB 145
#define R_CR_ID_AES_192_CBC 146
#define R_CR_ID_AES_192_OFB 147
#define R_CR_ID_AES_192_CFB 148
#define R_CR_ID_AES_256_ECB 149
#define R_CR_ID_AES_256_CBC 150
#define R_CR_ID_AES_256_OFB 151
#define R_CR_ID_AES_256_CFB 152
#define R_CR_ID_AES_128_CTR 198
#define R_CR_ID_AES_192_CTR 199
#define R_CR_ID_AES_256_CTR 200
#define R_CR_ID_AES_128_CFB64 20013
#define R_CR_ID_AES_192_CFB64 20014
#define R_CR_ID_AES_256_CFB64 20015
#define R_CR_ID_AES_128_GCM 20001
#define R_CR_ID_AES_192_GCM 20002
#define R_CR_ID_AES_256_GCM 20003
/* AES-CBC with ciphertext stealing (the last two blocks swapped, any
 * input of at least one block) and RC5-CBC likewise. */
#define R_CR_ID_AES_128_CTS 20004
#define R_CR_ID_AES_192_CTS 20005
#define R_CR_ID_AES_256_CTS 20006
#define R_CR_ID_RC5_CTS 44001
/* RC2-CBC (RFC 2268; effective key bits through R_CR_INFO_ID_RC2_BITS) and
 * RC5-CBC with a 64-bit block (RFC 2040; rounds through
 * R_CR_INFO_ID_RC5_ROUNDS once the cipher is initialised). */
#define R_CR_ID_RC2_CBC 37
#define R_CR_ID_RC5_CBC 120
/* AES-CCM (SP 800-38C): see the CCM information identifiers below. */
#define R_CR_ID_AES_128_CCM 201
#define R_CR_ID_AES_192_CCM 202
#define R_CR_ID_AES_256_CCM 203
/* AES-XTS: the key is the data key followed by the tweak key. */
#define R_CR_ID_AES_128_XTS 20007
#define R_CR_ID_AES_192_XTS 20008
#define R_CR_ID_AES_256_XTS 20009
/* Key wrap: AES key wrap (RFC 3394), AES key wrap with padding (RFC 5649)
 * and the password-recipient KEK wrap (RFC 3211, cipher set by
 * R_CR_INFO_ID_KW_CIPHER). */
#define R_CR_ID_AES_128_KW 230
#define R_CR_ID_AES_192_KW 231
#define R_CR_ID_AES_256_KW 232
#define R_CR_ID_KW_PWRI_KEK 313
#define R_CR_ID_KW_PAD_AES_128 120010
#define R_CR_ID_KW_PAD_AES_192 120011
#define R_CR_ID_KW_PAD_AES_256 120012
#define R_CR_ID_KW_RSA_KEM_KWS 350
#define R_CR_ID_KW_RSA_KEM_KWS_AES128_KDF_SHA256 120051
#define R_CR_ID_KW_RSA_KEM_KWS_AES128_KDF_SHA512_256 120052
#define R_CR_ID_KW_RSA_KEM_KWS_AES192_KDF_SHA384 120053
#define R_CR_ID_KW_RSA_KEM_KWS_AES256_KDF_SHA512 120054
#define R_CR_ID_PBKDF2_HMAC_SHA1 60004
#define R_CR_ID_PBKDF2_HMAC_SHA224 60005
#define R_CR_ID_PBKDF2_HMAC_SHA256 60006
#define R_CR_ID_PBKDF2_HMAC_SHA384 60007
#define R_CR_ID_PBKDF2_HMAC_SHA512 60008

/* Key derivation over one secret. */
#define R_CR_ID_KDF_X963 60020
#define R_CR_ID_KDF_X963_SHA1 60009
#define R_CR_ID_KDF_X963_SHA256 60010
#define R_CR_ID_KDF_X963_SHA384 60011
#define R_CR_ID_KDF_X963_SHA512 60012
#define R_CR_ID_KDF_X963_SHA224 60013
#define R_CR_ID_KDF_X963_SHA512_224 60016
#define R_CR_ID_KDF_X963_SHA512_256 60017
#define R_CR_ID_TLS_PRF 60018
#define R_CR_ID_TLS12_PRF 60019
#define R_CR_ID_TLS_TPRF 60021
#define R_CR_ID_KDF_SS 60030
#define R_CR_ID_KDF_SS_SHA224 60031
#define R_CR_ID_KDF_SS_SHA256 60032
#define R_CR_ID_KDF_SS_SHA384 60033
#define R_CR_ID_KDF_SS_SHA512 60034
#define R_CR_ID_KDF_SS_SHA512_224 60035
#define R_CR_ID_KDF_SS_SHA512_256 60036
#define R_CR_ID_KDF_HKDF 60037
#define R_CR_ID_KDF_HKDF_HMAC_SHA1 60038
#define R_CR_ID_KDF_HKDF_HMAC_SHA224 60039
#define R_CR_ID_KDF_HKDF_HMAC_SHA256 60040
#define R_CR_ID_KDF_HKDF_HMAC_SHA384 60041
#define R_CR_ID_KDF_HKDF_HMAC_SHA512 60042
#define R_CR_ID_KDF_SSH 60050

/* Defaults for algorithm 0. */
#define R_CR_ID_CIPHER_NULL 40001
#define R_CR_ID_DIGEST_NULL 50001

/* Crypto context information (R_CR_CTX_get_info; the context's set-information entry takes those marked set).
 * Ids 0 and 1 (the random objects) are in r_rand.h. */
#define R_CR_CTX_INFO_ID_TAG 2     /* get [unsigned char *]: the context's 16-byte value; set: copies 16 bytes in */
#define R_CR_CTX_INFO_ID_LIB_CTX 4 /* get [R_LIB_CTX *]: the library context, owned by the crypto context */
#define R_CR_CTX_INFO_ID_MIN_STRENGTH 7 /* set [int32_t]: both minimum strengths (0 none, 1-79 refused, else bits) */
#define R_CR_CTX_INFO_ID_MIN_STRENGTH_VERIFY 8 /* get/set [int32_t]: minimum strength for verifying */
#define R_CR_CTX_INFO_ID_MIN_STRENGTH_SIGN 9   /* get/set [int32_t]: minimum strength for signing */

/* Crypto context controls. */
#define R_CR_CTX_CTRL_NEW_CR 10004
#define R_CR_CTX_CTRL_AVAILABLE 10005
#define R_CR_CTX_CTRL_HANDLER_MAP 10006
#define R_CR_CTX_CTRL_RANDOM 10007

/* The record of crypto context control 10004. */
typedef struct R_CR_NEW_REQUEST {
    int32_t cr_class;
    R_MEM *mem;
    int32_t alg_id;
    uint32_t flags;
    R_CR **out;
} R_CR_NEW_REQUEST;

/* Information identifiers used across classes. */
#define R_CR_INFO_ID_KEY_LEN 30002
#define R_CR_INFO_ID_ALG_ID 30008
#define R_CR_INFO_ID_MEM 30120
#define R_CR_INFO_ID_CR_CTX 30124
#define R_CR_INFO_ID_STATUS_LIST 35001
#define R_CR_INFO_ID_KDF_OUT_LEN 45002
#define R_CR_INFO_ID_MAC_LEN 44002
#define R_CR_INFO_ID_BLOCK_LEN 44003
/* Key derivation: password and salt (R_ITEM), iteration count (uint32_t). */
#define R_CR_INFO_ID_KDF_PASSWORD 30015
#define R_CR_INFO_ID_KDF_SALT 30016
#define R_CR_INFO_ID_KDF_ITERATIONS 30017
/* Key derivation objects over one secret: the secret (R_ITEM), the T-PRF
 * seed (R_ITEM), the digest algorithm id (int32_t), HKDF's digest or HMAC id
 * (int32_t), the HKDF info or single-step other info (R_ITEM), an already
 * extracted HKDF key (R_ITEM, no extract step), a preset previous HKDF block
 * (R_ITEM), the SSH exchange hash (R_ITEM) and key letter (unsigned char). The
 * salt item 30016 is also the TLS label and seed and the SSH session id. */
#define R_CR_INFO_ID_KDF_SECRET 45003
#define R_CR_INFO_ID_KDF_SEED 45004
#define R_CR_INFO_ID_KDF_DIGEST 45005
#define R_CR_INFO_ID_HKDF_DIGEST 45007
#define R_CR_INFO_ID_KDF_INFO 45008
#define R_CR_INFO_ID_HKDF_PRK 45011
#define R_CR_INFO_ID_HKDF_PRESET 45012
#define R_CR_INFO_ID_SSH_KDF_HASH 45013
#define R_CR_INFO_ID_SSH_KDF_LETTER 45014
/* Cipher IV generation: fixed leading bytes (R_ITEM); an encryption init
 * without IV bytes then takes them followed by an 8-byte counter. */
#define R_CR_INFO_ID_CIPHER_PARTIAL_IV 41024
/* Password-based encryption objects (PBES1 213-218, PBES2 227): besides the
 * password, salt and count above, the PBES2 PRF (int32_t HMAC algorithm id)
 * and encryption cipher (int32_t CBC algorithm id; set it before the key
 * length and the cipher's own items). */
#define R_CR_INFO_ID_PBE_PRF 45007
#define R_CR_INFO_ID_PBE_CIPHER 30019
#define R_CR_ID_PBES2 227
/* Ciphers: the authentication tag (R_ITEM; read after an encrypting final,
 * set before a decrypting final), additional authenticated data (R_ITEM),
 * the padding mode (int32_t, R_CR_PADDING_*). */
#define R_CR_INFO_ID_CIPHER_TAG 41017
#define R_CR_INFO_ID_CIPHER_AAD 41018
#define R_CR_INFO_ID_CIPHER_PADDING 41020
#define R_CR_INFO_ID_RC2_BITS 41001   /* int: RC2 effective key bits (1 to 1024) */
#define R_CR_INFO_ID_RC5_ROUNDS 41007 /* int: RC5 rounds (8 to 127) */
/* XTS: the data-unit size in bytes (int32_t, 16 to 16777216), the check that
 * refuses keys with equal halves (int32_t, on by default), and whole updates
 * as one data unit each (int32_t). */
#define R_CR_INFO_ID_XTS_UNIT_SIZE 41009
#define R_CR_INFO_ID_XTS_HALF_CHECK 41025
#define R_CR_INFO_ID_XTS_WHOLE_UNIT 41027
/* CCM, set before init: the tag length (uint32_t: 4, 6, ..., 16; default 8),
 * the length-field size L (uint32_t, 2 to 8; default 2),
 * the nonce (R_ITEM of 15 - L bytes, 7 to 13; needed for every message and
 * never reused for a second encryption under the same key), the lengths of
 * the additional data and of the text (uint32_t each; default 0). Updates
 * take the additional data, then the text. Encrypting, final writes the tag
 * (read again through R_CR_INFO_ID_CIPHER_TAG). Decrypting, updates write
 * nothing: the expected tag is set through R_CR_INFO_ID_CIPHER_TAG and final
 * writes the whole text only when the tag matches (R_ERROR_BAD_DATA
 * otherwise); the one-shot R_CR_cipher takes the ciphertext followed by its
 * tag. */
#define R_CR_INFO_ID_CCM_TAG_LEN 41010
#define R_CR_INFO_ID_CCM_L 41011
#define R_CR_INFO_ID_CCM_NONCE 41012
#define R_CR_INFO_ID_CCM_AAD_LEN 41014
#define R_CR_INFO_ID_CCM_TEXT_LEN 41016
/* Key wrap objects: the IV (R_ITEM; on a PWRI object after a wrap, the IV
 * that wrap drew), the random object (R_CR, referenced), the IV length
 * (accepted, ignored), the block cipher of a PWRI object (int32_t algorithm
 * id), the key-encoding format (int32_t, 0 raw) and the core's name
 * (const char *). */
#define R_CR_INFO_ID_KW_IV 41023
#define R_CR_INFO_ID_KW_RANDOM 49006
#define R_CR_INFO_ID_KW_IV_LEN 41005
#define R_CR_INFO_ID_KW_CIPHER 51002
#define R_CR_INFO_ID_KW_FORMAT 51001
#define R_CR_INFO_ID_KW_NAME 30027
/* RSA-KEM-KWS settings (R_CR_ID_KW_RSA_KEM_KWS and its fixed variants): the KDF algorithm id (int32_t; an
 * object of class R_CR_CLASS_KDF is made for it), the key wrap algorithm id (int32_t, a symmetric key wrap
 * such as R_CR_ID_AES_128_KW or R_CR_ID_KW_PAD_AES_128; an object of class R_CR_CLASS_KEY_WRAP is made for it
 * and, for the AES ones, the KEK length becomes its key size unless R_CR_INFO_ID_KEY_LEN, the KEK length in
 * bytes, was set before), the caller's KDF object and key wrap object in their place (R_CR *; the object
 * takes a reference and the caller keeps its own: the settings made on them, such as a digest or an IV, are
 * carried into each operation), and the KDF other information (R_CR_INFO_ID_KDF_INFO, an R_ITEM). All may be
 * set before the object is initialised. */
#define R_CR_INFO_ID_KW_KEM_KDF_ALG 40114
#define R_CR_INFO_ID_KW_KEM_WRAP_ALG 40115
#define R_CR_INFO_ID_KW_KEM_KDF_OBJ 51003
#define R_CR_INFO_ID_KW_KEM_WRAP_OBJ 51004
/* Flags of R_CR_new for key wrap objects: the operations the object must offer. Without any, an object offers
 * wrapping and unwrapping of bytes both, which the RSA key transport algorithms (R_CR_ID_RSA_PKCS1 and the
 * R_CR_ID_RSA_PKCS1_OAEP ids; wrapping with the public key, unwrapping with the private key) never do: create
 * those with one direction. The key-encoding format (R_CR_INFO_ID_KW_FORMAT) of a private key is 0 (its own
 * binary form) or 1 (PKCS#8); of a secret key 0 (its bytes). */
#define R_CR_KW_FLAG_WRAP 0x20000
#define R_CR_KW_FLAG_UNWRAP 0x40000
#define R_CR_KW_FLAG_WRAP_SKEY 0x80000
#define R_CR_KW_FLAG_UNWRAP_SKEY 0x100000
#define R_CR_KW_FLAG_WRAP_PKEY 0x200000
#define R_CR_KW_FLAG_UNWRAP_PKEY 0x400000
/* Padding modes. */
#define R_CR_PADDING_NONE 0
#define R_CR_PADDING_PKCS5 1
#define R_CR_PADDING_ISO10126 2
#define R_CR_PADDING_CTS 4096

/* Random objects: set once the object is instantiated. */
#define R_CR_STATE_INSTANTIATED 0x4000u

/* Contexts. */
/* Makes a crypto context over lib_ctx (its memory when mem is null) at *out; 0 or a status. Free with R_CR_CTX_free. */
int R_CR_CTX_new_ef(R_LIB_CTX *lib_ctx, R_MEM *mem, R_CR_CTX **out);
/* Drops one reference to the context, freeing it and what it owns with the last (a null is ignored); always 0. */
int R_CR_CTX_free(R_CR_CTX *ctx);
/* Reads context information id (R_CR_CTX_INFO_ID_*) into *out, owned by the context; 0 or a status. */
int R_CR_CTX_get_info(R_CR_CTX *ctx, int id, void *out);

/* Operation objects. */
/* As R_CR_new_ef with the context's memory object. */
int R_CR_new(R_CR_CTX *ctx, int cr_class, int alg_id, int flags, R_CR **out);
/* Makes an operation object of class R_CR_CLASS_* for alg_id (R_CR_ID_*; 0 the null cipher or digest) at *out;
 * 0, R_ERROR_BAD_VALUE (id 0 of another class) or a status. Free with R_CR_free. */
int R_CR_new_ef(R_CR_CTX *ctx, R_MEM *mem, int cr_class, int alg_id, int flags, R_CR **out);
/* Frees the operation object (a null is ignored); always 0. */
int R_CR_free(R_CR *obj);
/* As R_CR_free on *obj, then sets *obj to null; always 0. */
int R_CR_delete(R_CR **obj);
/* Reads information id (R_CR_INFO_ID_*) into *out; 0, or R_ERROR_NOT_SUPPORTED for an id not offered. */
int R_CR_get_info(R_CR *obj, int id, void *out);
/* Sets information id (R_CR_INFO_ID_*) from *value; 0, or R_ERROR_NOT_SUPPORTED for an id not offered. */
int R_CR_set_info(R_CR *obj, int id, void *value);

/* Random. */
/* Instantiates a random object once, then adds len bytes of seed material; 0 or a status. */
int R_CR_random_seed(R_CR *obj, const unsigned char *data, unsigned int len);
/* Instantiates a random object once, then writes up to len bytes to out and the count to *out_len (may be
 * fewer: loop); 0 or a status. */
int R_CR_random_bytes(R_CR *obj, unsigned int len, unsigned char *out, unsigned int *out_len);

/* Digest. */
/* Starts (or restarts) a digest; 0, R_ERROR_BAD_TYPE for another class, or a status. */
int R_CR_digest_init(R_CR *obj);
/* Digests data in one call (initialising when needed); *out_len: room on entry, length on return; 0 or a status. */
int R_CR_digest(R_CR *obj, const unsigned char *data, unsigned int len, unsigned char *out, unsigned int *out_len);
/* Adds len bytes to the digest; 0 or a status (R_ERROR_INIT_NOT_CALLED before R_CR_digest_init). */
int R_CR_digest_update(R_CR *obj, const unsigned char *data, unsigned int len);
/* Writes the digest to out; *out_len: room on entry, length on return; 0 or a status. */
int R_CR_digest_final(R_CR *obj, unsigned char *out, unsigned int *out_len);

/* Symmetric cipher. */
/* Starts encrypting under key with iv (null: none or generated, read back via the IV information); 0 or a status.
 * The caller keeps key and iv. */
int R_CR_cipher_encrypt_init(R_CR *obj, R_SKEY *key, R_ITEM *iv);
/* Starts decrypting under key with iv (null: none); 0 or a status. The caller keeps key and iv. */
int R_CR_cipher_decrypt_init(R_CR *obj, R_SKEY *key, R_ITEM *iv);
/* Encrypts or decrypts a whole message in one call; *out_len: room on entry, length on return; 0 or a status. */
int R_CR_cipher(R_CR *obj, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len);
/* Processes len bytes, writing what is ready; *out_len: room on entry, length on return; 0 or a status. */
int R_CR_cipher_update(R_CR *obj, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len);
/* Writes the rest (padding, AEAD tag; a wrong tag or padding: R_ERROR_BAD_DATA); *out_len in/out; 0 or a status. */
int R_CR_cipher_final(R_CR *obj, unsigned char *out, unsigned int *out_len);

/* Signature and MAC objects (classes 6 and 7). The key of a MAC object is its
 * secret key (an R_SKEY, passed as the key argument); the caller keeps it. */
/* Prepares the object to sign (or compute a MAC) with the key; 0 or a status. */
int R_CR_sign_init(R_CR *obj, R_PKEY *key);
/* Prepares the object to verify with the key; 0 or a status. */
int R_CR_verify_init(R_CR *obj, R_PKEY *key);
/* Signs (or computes the MAC of) data into sig; *sig_len holds the room on
 * entry and the length written on return. */
int R_CR_sign(R_CR *obj, const unsigned char *data, unsigned int len, unsigned char *sig, unsigned int *sig_len);
/* Checks sig over data; returns 0 when the check ran and sets *result to 0
 * when the signature (or MAC) matches, to another value when it does not. */
int R_CR_verify(R_CR *obj, const unsigned char *data, unsigned int len, const unsigned char *sig, unsigned int sig_len,
                int *result);

/* Asymmetric-cipher objects (class 1). The direction of an RSA object is
 * chosen at creation through the flags of R_CR_new: R_CR_ASYM_PUBLIC_ENCRYPT,
 * R_CR_ASYM_PUBLIC_DECRYPT, R_CR_ASYM_PRIVATE_ENCRYPT or
 * R_CR_ASYM_PRIVATE_DECRYPT (0 takes the first the key can serve). */
#define R_CR_ASYM_PUBLIC_ENCRYPT 0x800
#define R_CR_ASYM_PUBLIC_DECRYPT 0x1000
#define R_CR_ASYM_PRIVATE_ENCRYPT 0x2000
#define R_CR_ASYM_PRIVATE_DECRYPT 0x4000

/* RSA objects (classes 1 and 6): algorithm ids, information ids. */
#define R_CR_ID_RSA 19
#define R_CR_ID_RSA_PKCS1 6
#define R_CR_ID_RSA_PKCS1_SSL 10001
#define R_CR_ID_RSA_PKCS1_RAW 10002
#define R_CR_ID_RSA_PKCS1_OAEP 155
#define R_CR_ID_RSA_PKCS1_OAEP_SHA1 10014
#define R_CR_ID_RSA_PKCS1_OAEP_SHA224 10005
#define R_CR_ID_RSA_PKCS1_OAEP_SHA256 10004
#define R_CR_ID_RSA_PKCS1_OAEP_SHA384 10006
#define R_CR_ID_RSA_PKCS1_OAEP_SHA512 10007
#define R_CR_ID_RSA_PKCS1_OAEP_SHA512_224 10008
#define R_CR_ID_RSA_PKCS1_OAEP_SHA512_256 10009
#define R_CR_ID_RSA_PKCS1_OAEP_SHA3_224 10010
#define R_CR_ID_RSA_PKCS1_OAEP_SHA3_256 10011
#define R_CR_ID_RSA_PKCS1_OAEP_SHA3_384 10012
#define R_CR_ID_RSA_PKCS1_OAEP_SHA3_512 10013
#define R_CR_ID_RSA_PSS_BASE 242
/* RSA PKCS #1 v1.5 signatures with a digest (digest_RSA). */
#define R_CR_ID_MD5_RSA 8
#define R_CR_ID_SHA1_RSA 65
#define R_CR_ID_SHA224_RSA 133
#define R_CR_ID_SHA256_RSA 130
#define R_CR_ID_SHA384_RSA 131
#define R_CR_ID_SHA512_RSA 132

/* ANSI X9.31 signatures: over a digest the caller made (R_CR_INFO_ID_SIG_DIGEST
 * names it; keys of at least 1024 bits in steps of 256, odd exponent) and
 * the digest-then-sign ids. */
#define R_CR_ID_RSA_X931 10003
#define R_CR_ID_SHA1_RSA_X931 10102
#define R_CR_ID_SHA256_RSA_X931 10103
#define R_CR_ID_SHA384_RSA_X931 10104
#define R_CR_ID_SHA512_RSA_X931 10105
#define R_CR_ID_SHA224_RSA_X931 10117
#define R_CR_ID_SHA512_224_RSA_X931 10122
#define R_CR_ID_SHA512_256_RSA_X931 10123
/* RSA-PSS signatures: digest-then-sign ids (digest_RSA_PSS) and ids over a
 * digest computed by the caller (RSA_PSS_digest). */
#define R_CR_ID_SHA1_RSA_PSS 10109
#define R_CR_ID_SHA224_RSA_PSS 10115
#define R_CR_ID_SHA256_RSA_PSS 10107
#define R_CR_ID_SHA384_RSA_PSS 10111
#define R_CR_ID_SHA512_RSA_PSS 10113
#define R_CR_ID_SHA512_224_RSA_PSS 10119
#define R_CR_ID_SHA512_256_RSA_PSS 10121
#define R_CR_ID_SHA3_224_RSA_PSS 10125
#define R_CR_ID_SHA3_256_RSA_PSS 10127
#define R_CR_ID_SHA3_384_RSA_PSS 10129
#define R_CR_ID_SHA3_512_RSA_PSS 10131
#define R_CR_ID_RSA_PSS 10106
#define R_CR_ID_RSA_PSS_SHA1 10108
#define R_CR_ID_RSA_PSS_SHA224 10114
#define R_CR_ID_RSA_PSS_SHA384 10110
#define R_CR_ID_RSA_PSS_SHA512 10112
#define R_CR_ID_RSA_PSS_SHA512_224 10118
#define R_CR_ID_RSA_PSS_SHA512_256 10120
#define R_CR_ID_RSA_PSS_SHA3_224 10124
#define R_CR_ID_RSA_PSS_SHA3_256 10126
#define R_CR_ID_RSA_PSS_SHA3_384 10128
#define R_CR_ID_RSA_PSS_SHA3_512 10130
/* Random generator to use (an R_CR of class 4, the caller's). */
#define R_CR_INFO_ID_RANDOM 30011
/* RSA key generation (class 8): FIPS 186-4 probable primes with auxiliary
 * primes (RSA_KEY_GENERATION is the same), ANSI X9.31 (four 101-bit auxiliary
 * primes) and the multi-prime method (2 to 9 primes). Settings: the modulus
 * size in bits (int32_t, 1024 to 16384 in steps of 256, 2048 the default), the
 * public exponent (R_ITEM big-endian, odd and above 1; above 2^16 for FIPS
 * 186-4; 65537 the default), the number of primes (int32_t, multi-prime), the
 * four auxiliary-prime sizes in bits (int32_t[4] for p1, p2, q1, q2, FIPS
 * 186-4), a pair-wise test after generation (R_CR_INFO_ID_PAIRWISE_TEST) and
 * the random object (R_CR_INFO_ID_RANDOM). The auxiliary primes of the last
 * key are read back as R_ITEM (owned by the object). R_CR_generate_key writes
 * the components into *key, an RSA key the caller made. */
#define R_CR_ID_RSA_KEY_GENERATION 80001
#define R_CR_ID_RSA_KEY_GENERATION_X931 80002
#define R_CR_ID_RSA_KEY_GENERATION_FIPS186_3 80003
#define R_CR_ID_RSA_KEY_GENERATION_VENDOR 80004
#define R_CR_INFO_ID_RSA_KEYGEN_BITS 40001
#define R_CR_INFO_ID_RSA_KEYGEN_PRIMES 40101
#define R_CR_INFO_ID_RSA_KEYGEN_EXPONENT 40102
#define R_CR_INFO_ID_RSA_KEYGEN_AUX_SIZES 47001
#define R_CR_INFO_ID_RSA_KEYGEN_AUX_P1 47002
#define R_CR_INFO_ID_RSA_KEYGEN_AUX_P2 47003
#define R_CR_INFO_ID_RSA_KEYGEN_AUX_Q1 47004
#define R_CR_INFO_ID_RSA_KEYGEN_AUX_Q2 47005

/* Progress of a long generation (RSA key generation): the caller's record,
 * copied by the object. fn is called with the object's copy of the record
 * (so that it can reach arg), the stage (R_CR_PROGRESS_*), a count and 0. A
 * non-zero answer stops the generation, which returns that answer. */
typedef struct R_CR_PROGRESS_CB R_CR_PROGRESS_CB;
typedef int (*R_CR_PROGRESS_FN)(const R_CR_PROGRESS_CB *cb, int stage, int count, int reserved);
struct R_CR_PROGRESS_CB {
    R_CR_PROGRESS_FN fn;
    void *arg;
};
/* A new prime candidate is about to be tested; count: its number for this
 * prime, from 0 (multi-prime keys). */
#define R_CR_PROGRESS_CANDIDATE 0
/* A probable-prime test round passed; count: the round, from 0. */
#define R_CR_PROGRESS_ROUND 1
/* A prime of the key is found; count: the primes found so far (multi-prime
 * keys), or 0 for the first prime and 1 for the finished pair (the
 * auxiliary-prime methods). */
#define R_CR_PROGRESS_PRIME 3
/* get/set [R_CR_PROGRESS_CB]: the object's progress callback; a record with a
 * null fn removes it; get gives R_ERROR_NOT_FOUND when there is none. */
#define R_CR_INFO_ID_PROGRESS_CB 30028
/* Crypto context information, get/set [R_CR_PROGRESS_CB]: the progress
 * callback that every object made afterwards copies (a null fn removes it). */
#define R_CR_CTX_INFO_ID_PROGRESS_CB 3
/* Blinding of private-key operations (int32_t 1 on, the default, 0 off). */
#define R_CR_INFO_ID_RSA_BLINDING 40103
/* get/set [R_CR_RSA_BLINDING_VALUES], private-key objects after their init:
 * the blinding pair A = r^e mod n and B = r^-1 mod n (big-endian) the next
 * private operation uses, squared after every use (32 uses at most). Set:
 * both in 1 .. n - 1 with A B^e = 1 mod n, else R_ERROR_BAD_VALUE. Get: each
 * of the modulus length, pointing into the object until its next call or
 * release (which wipes them); R_ERROR_NOT_FOUND while the object has no pair
 * of the caller's (it then blinds with the key's own, kept out of reach). */
#define R_CR_INFO_ID_RSA_BLINDING_VALUES 40108
typedef struct R_CR_RSA_BLINDING_VALUES {
    R_ITEM a;
    R_ITEM b;
} R_CR_RSA_BLINDING_VALUES;
/* get [R_CR_RSA_METHOD_NAME]: into name the modular-multiplication method of
 * the context at index (0 the public key; then the private exponent over the
 * modulus, or the CRT primes q, p and the further primes): "undef" before the
 * context has one, "NA" past the last context. */
#define R_CR_INFO_ID_RSA_METHOD_NAME 30027
typedef struct R_CR_RSA_METHOD_NAME {
    int32_t index;
    const char *name;
} R_CR_RSA_METHOD_NAME;
/* PSS salt length in bytes (int32_t; -1 the digest length when signing and
 * any length when verifying, the default). */
#define R_CR_INFO_ID_RSA_SALT_LEN 40104
/* OAEP label (R_ITEM; copied). */
#define R_CR_INFO_ID_RSA_OAEP_LABEL 40105
/* OAEP digest and MGF1 digest by digest algorithm id (int32_t). */
#define R_CR_INFO_ID_RSA_OAEP_DIGEST 40106
#define R_CR_INFO_ID_RSA_MGF1_DIGEST 40107
/* Signature length in bytes (int32_t, get). */
#define R_CR_INFO_ID_SIG_LEN 50002
/* Recomputing a private result with the public key (int32_t 1 on, the default, 0 off). */
#define R_CR_INFO_ID_RSA_FAULT_CHECK 50004
/* The digest a PKCS #1 v1.5 or PSS signature covers, by digest algorithm id (int32_t). */
#define R_CR_INFO_ID_SIG_DIGEST 50005

/* ECDSA objects (class 6): the raw algorithm signs and verifies a digest the
 * caller computed (cut to the order's length); the digest-then-sign ids take
 * the message. Signatures are DER ECDSA-Sig-Value by default. */
#define R_CR_ID_ECDSA 10204
#define R_CR_ID_SHA1_ECDSA 179
#define R_CR_ID_SHA224_ECDSA 233
#define R_CR_ID_SHA256_ECDSA 234
#define R_CR_ID_SHA384_ECDSA 235
#define R_CR_ID_SHA512_ECDSA 236
#define R_CR_ID_SHA3_224_ECDSA 247
#define R_CR_ID_SHA3_256_ECDSA 248
#define R_CR_ID_SHA3_384_ECDSA 249
#define R_CR_ID_SHA3_512_ECDSA 250
#define R_CR_ID_SHA512_224_ECDSA 10212
#define R_CR_ID_SHA512_256_ECDSA 10213
/* DER signatures (int32_t 1, the default) or r || s of the order's length each (0). */
#define R_CR_INFO_ID_SIG_DER 50001
/* Blinding of EC private-key arithmetic (int32_t 1 on, the default, 0 off). */
#define R_CR_INFO_ID_EC_BLINDING 40103
/* Key validation of every key an init takes (int32_t, 0 off, the default; any other value on): the key must
 * pass all checks of R_CR_ID_KEY_VALIDATE (R_CR_KEYVAL_ALL), else the init fails with R_ERROR_BAD_DATA. */
#define R_CR_INFO_ID_KEY_VALIDATION 30014

/* EC key generation (class 8): the curve comes from a key or parameters
 * object (R_PKEY *, information 40204, also read back into a key); a private
 * value for the next generation only from a key (R_PKEY *, 40003) or as
 * bytes (R_ITEM, 40009); a pair-wise sign-and-verify test after generation
 * (int32_t 1 on, 40006); the random object (R_CR_INFO_ID_RANDOM). The key
 * size in bits is information 30002. R_CR_generate_key writes into *key when
 * it is a key, else makes a new key in the curve key's context. */
#define R_CR_ID_EC_KEY_GENERATION 10205
#define R_CR_INFO_ID_EC_CURVE_KEY 40204
#define R_CR_INFO_ID_PRIVATE_FROM_KEY 40003
#define R_CR_INFO_ID_PRIVATE_VALUE 40009
#define R_CR_INFO_ID_PAIRWISE_TEST 40006

/* ECIES (class 1, encrypting with a public EC key and decrypting with the
 * private one): ephemeral point || ciphertext || HMAC tag. Shared
 * information for the KDF and for the MAC (R_ITEM, copied; empty refused)
 * and the fixed overhead (int32_t, point and tag lengths). */
#define R_CR_ID_ECIES_AES_128_HMAC_SHA256 10207
#define R_CR_ID_ECIES_AES_192_HMAC_SHA384 10208
#define R_CR_ID_ECIES_AES_256_HMAC_SHA512 10209
#define R_CR_ID_ECIES_3DES_EDE_HMAC_SHA224 10210
#define R_CR_ID_ECIES_XOR_HMAC_SHA1 10211
#define R_CR_ID_ECIES_3DES_EDE_HMAC_SHA512_224 10214
#define R_CR_ID_ECIES_AES_128_HMAC_SHA512_256 10215
#define R_CR_INFO_ID_ECIES_OVERHEAD 40206
#define R_CR_INFO_ID_ECIES_SHARED_INFO_KDF 40207
#define R_CR_INFO_ID_ECIES_SHARED_INFO_MAC 40208

/* Secret sharing (class 12): Shamir's scheme, split objects made with the
 * R_CR_SECRET_SHARE_SPLIT flag and combine objects with
 * R_CR_SECRET_SHARE_COMBINE; the field prime (R_ITEM, 52002, set) and its
 * length in bytes (int32_t, 52001, get). */
#define R_CR_ID_SHAMIR 130001
#define R_CR_SECRET_SHARE_SPLIT 0x100
#define R_CR_SECRET_SHARE_COMBINE 0x200
#define R_CR_INFO_ID_SSS_PRIME_LEN 52001
#define R_CR_INFO_ID_SSS_PRIME 52002

/* Key exchange. */
/* Prepares a DH or ECDH exchange with the own private key (the caller keeps it); 0 or a status. */
int R_CR_key_exchange_init(R_CR *obj, R_PKEY *key);
/* Derives the shared secret from the peer's public value; *out_len: room on entry, length on return (null out:
 * length only); 0 or a status. The caller wipes the secret. */
int R_CR_key_exchange_secret(R_CR *obj, const unsigned char *peer, unsigned int peer_len, unsigned char *out,
                             unsigned int *out_len);

/* Key exchange algorithm ids: finite-field DH (plain, NIST SP 800-56A with the subgroup order q, IEEE P1363) and
 * EC DH (plain, cofactor). */
#define R_CR_ID_KE_DH 28
#define R_CR_ID_KE_DH_SP800_56A 10306
#define R_CR_ID_KE_DH_IEEE_P1363 10305
#define R_CR_ID_KE_ECDH 10201
#define R_CR_ID_KE_ECDHC 10202
/* DH key exchange information: the prime p, generator g and subgroup order q (R_ITEM), the private value and the
 * public value (R_ITEM), the private-value length in bits and the security strength (int32_t), and whether the
 * secret is padded to the length of p (int32_t, 1 the default). */
#define R_CR_INFO_ID_DH_PRIME 40306
#define R_CR_INFO_ID_DH_GENERATOR 40307
#define R_CR_INFO_ID_DH_SUBPRIME 40310
#define R_CR_INFO_ID_DH_PRIVATE 40303
#define R_CR_INFO_ID_DH_PUBLIC 40305
#define R_CR_INFO_ID_DH_PRIVATE_BITS 40304
#define R_CR_INFO_ID_DH_STRENGTH 40309
#define R_CR_INFO_ID_DH_FULL_LENGTH 40311

/* DSA: the signature over a digest the caller made (116; the DER form SEQUENCE { r, s } unless turned off) and
 * the digest-then-sign algorithms; key generation (class 8) and domain-parameter generation (class 9, FIPS 186-4
 * with the canonical generator, or FIPS 186-2: L = 1024, N = 160, SHA-1, g from the first fitting h, kept as
 * R_PKEY_INFO_ID_DSA_H). DH key generation (class 8) and domain-parameter generation (class 9). */
#define R_CR_ID_DSA 116
#define R_CR_ID_SHA1_DSA 113
#define R_CR_ID_SHA224_DSA 273
#define R_CR_ID_SHA256_DSA 274
#define R_CR_ID_SHA384_DSA 275
#define R_CR_ID_SHA512_DSA 276
#define R_CR_ID_DSA_KEY_GENERATION 10401
#define R_CR_ID_DSA_PARAMETER_GENERATION 10403
#define R_CR_ID_DSA_FIPS186_2_PARAMETER_GENERATION 10402
#define R_CR_ID_DH_KEY_GENERATION 10302
#define R_CR_ID_DH_IEEE_P1363_KEY_GENERATION 10303
#define R_CR_ID_DH_SP800_56A_KEY_GENERATION 10304
#define R_CR_ID_DH_PARAMETER_GENERATION 10301
/* Signature objects: the DER form of a DSA signature (int32_t, 1 the default, 0 raw r || s). */
#define R_CR_INFO_ID_SIG_DER 50001
/* Key generation objects: the key whose domain parameters the new pairs use (R_PKEY, the caller's), for DSA and
 * for DH; a private value to take for the next pair instead of a drawn one (R_ITEM). The pair goes into the key
 * handed to R_CR_generate_key (*key, the caller's). */
#define R_CR_INFO_ID_DSA_DOMAIN_KEY 40406
#define R_CR_INFO_ID_DH_DOMAIN_KEY 40308
#define R_CR_INFO_ID_KEYGEN_PRIVATE 40009
/* get [R_CR_RSA_METHOD_NAME] on the DH and DSA key generation objects: at index 0 the modular-multiplication
 * method the powers mod p run on ("undef" before p is set), "NA" at any other index. */
#define R_CR_INFO_ID_KEYGEN_METHOD_NAME 30027
/* Parameter generation objects: the bit lengths L of p and N of q (int32_t; (1024, 160), (2048, 224), (2048,
 * 256) or (3072, 256), either one implying the other), the seed (R_ITEM, at least 20 octets), the generator index
 * (int32_t, 0 to 255, 1 the default) and the digest (int32_t algorithm id, 0: by the sizes). */
#define R_CR_INFO_ID_PGEN_L 40001
#define R_CR_INFO_ID_PGEN_N 40011
#define R_CR_INFO_ID_PGEN_SEED 40012
#define R_CR_INFO_ID_PGEN_INDEX 40013
#define R_CR_INFO_ID_PGEN_DIGEST 30026
/* Parameter generation objects and DH key generation objects: try what was generated before handing it out
 * (int32_t 1 on, 0 off, the default): a key pair over new parameters, or the new DH pair, must agree with a second
 * pair; R_ERROR_FAILED when it does not. DH key generation takes R_CR_INFO_ID_PAIRWISE_TEST alike. */
#define R_CR_INFO_ID_TEST_AFTER_GENERATION 40005

/* Key validation objects (class 13): R_CR_ID_KEY_VALIDATE picks the first of the NIST SP 800-56A / FIPS 186-4
 * validation (domain parameters reproduced from their seed, counter and generator index; permitted sizes), the
 * FIPS 186-2 one and the generic one (domain parameters checked for primality and order) that takes the key. */
#define R_CR_ID_KEY_VALIDATE 140001
#define R_CR_ID_KEY_VALIDATE_SP80056_FIPS186_4 140002
#define R_CR_ID_KEY_VALIDATE_SP80056_FIPS186_2 140003
#define R_CR_ID_KEY_VALIDATE_GENERIC 140004
/* Checks a key validation object is asked for, and the failed checks of its result (0: valid). */
#define R_CR_KEYVAL_PUBLIC 0x100
#define R_CR_KEYVAL_PRIVATE 0x200
#define R_CR_KEYVAL_PAIR 0x400
#define R_CR_KEYVAL_STRENGTH 0x800
#define R_CR_KEYVAL_SIZES 0x1000
#define R_CR_KEYVAL_GENERATOR 0x2000
#define R_CR_KEYVAL_PQ 0x4000
#define R_CR_KEYVAL_CURVE 0x8000
/* Every check of a whole key. */
#define R_CR_KEYVAL_ALL 0xf900

/* Key generation. */
/* Prepares key generation from the domain parameters set as information; 0 or a status. */
int R_CR_generate_key_init(R_CR *obj);
/* Generates a key pair into the key at *key (DSA and DH: an empty key of the type made by the caller); 0 or a
 * status. The caller frees it with R_PKEY_free. */
int R_CR_generate_key(R_CR *obj, R_PKEY **key);

/* Key derivation. */
/* Derives into out (its length gives the output length, its bytes the caller's); 0 or a status. */
int R_CR_kdf_generate_item(R_CR *obj, R_ITEM *out);
/* Derives len bytes into out (sets R_CR_INFO_ID_KDF_OUT_LEN first); 0 or a status. */
int R_CR_kdf_generate(R_CR *obj, unsigned int len, unsigned char *out);

/* Key wrap. */
/* Prepares key wrapping with data and value as the bound algorithm reads them; 0 or a status. */
int R_CR_keywrap_init(R_CR *obj, void *data, int value);
/* Prepares wrapping under the key-encryption key (the caller keeps it); 0 or a status. */
int R_CR_keywrap_init_wrap(R_CR *obj, void *key, int value);
/* Prepares unwrapping under the key-encryption key (the caller keeps it); 0 or a status. */
int R_CR_keywrap_init_unwrap(R_CR *obj, void *key, int value);
/* Prepare the object with data and value for a private-key wrap (the init
 * of mode 1) or unwrap (the plain init of mode 0); 0 or a status. */
int R_CR_keywrap_wrap_pkey(R_CR *obj, void *data, int value);
/* As R_CR_keywrap_wrap_pkey, preparing an unwrap (the plain init of mode 0); 0 or a status. */
int R_CR_keywrap_unwrap_pkey(R_CR *obj, void *data, int value);
/* Wraps the secret key key_obj into out; *out_len holds the room on entry
 * (out null: only the length is reported) and the length written on return. */
int R_CR_keywrap_wrap(R_CR *obj, void *key_obj, unsigned char *out, unsigned int *out_len);
/* Unwraps in into the caller's secret key *out_key, which receives the key
 * bytes only when the integrity check passed (R_ERROR_BAD_DATA otherwise). */
int R_CR_keywrap_unwrap(R_CR *obj, const unsigned char *in, unsigned int len, void **out_key);

/* Keys: the public entry points over key objects (their method tables:
 * slot 2 release, 3 get information (key, id, out, 0), 4 set information,
 * 6 copy into another key) and key contexts (slot 5 control). */
typedef struct R_PKEY_CTX R_PKEY_CTX;
#define R_PKEY_CTX_CTRL_NEW_KEY 10003
#define R_PKEY_INFO_ID_PKEY_CTX 2001
#define R_PKEY_INFO_ID_TYPE 2006
#define R_PKEY_INFO_ID_SIZE 2007
#define R_PKEY_INFO_ID_MEM 2034
#define R_PKEY_INFO_ID_STRENGTH 2060
/* The record of key-context control 10003. */
typedef struct R_PKEY_NEW_REQUEST {
    int32_t key_type;
    R_MEM *mem;
    R_PKEY **out;
} R_PKEY_NEW_REQUEST;
/* Makes an empty key of key_type (R_PKEY_TYPE_*) in ctx (its memory when mem is null) at *out; 0 or a status.
 * Free with R_PKEY_free. */
int R_PKEY_new_ef(R_PKEY_CTX *ctx, R_MEM *mem, int key_type, R_PKEY **out);
/* Releases the key (one reference; the last frees it; a null is ignored); always 0. */
int R_PKEY_free(R_PKEY *key);
/* Reads key information id (R_PKEY_INFO_ID_*) into *out, owned by the key; 0 or a status. */
int R_PKEY_get_info(R_PKEY *key, int id, void *out);
/* Sets key information id (R_PKEY_INFO_ID_*) from *value; 0 or a status. */
int R_PKEY_set_info(R_PKEY *key, int id, const void *value);
/* Returns the key's type (R_PKEY_TYPE_*), -1 when it cannot be read. */
int R_PKEY_get_type(R_PKEY *key);
/* Returns the key's size in bits, 0 when it cannot be read. */
int R_PKEY_get_size(R_PKEY *key);
/* Returns the key's context (no reference taken: the key keeps it), null when it cannot be read. */
R_PKEY_CTX *R_PKEY_get_pkey_ctx(R_PKEY *key);
/* Copies the key into a new key of its context (mem null: the key's memory) at *out; 0 or a status.
 * Free with R_PKEY_free. */
int R_PKEY_dup_ef(R_PKEY *key, R_MEM *mem, int flags, R_PKEY **out);

#ifdef __cplusplus
}
#endif

#endif /* R_CR_H */
