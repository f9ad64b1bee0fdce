/*
 * PKCS#12 keystores (RFC 7292): a keystore holds the entries of one PFX file
 * (private keys, certificates, a key paired with its certificate, secret and
 * CRL bags) and is read from a file or bytes, decoded with passwords, listed
 * by index, edited, encoded and written back.
 */
#ifndef HALV_INCLUDE_R_P12_H
#define HALV_INCLUDE_R_P12_H
#include "r_cert.h"
#include "r_lib_ctx.h"
#include "r_pkey.h"
#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct R_PKCS12_STORE_CTX R_PKCS12_STORE_CTX;
typedef struct R_PKCS12_STORE R_PKCS12_STORE;

/* Statuses of decode and encode. */
#define R_PKCS12_STATUS_PASSWORD_MISSING 10029 /* a password needed for a stage is not set */
#define R_PKCS12_STATUS_BAD_PASSWORD 10030     /* the password of a stage is wrong */
#define R_PKCS12_STATUS_KEY_ENCRYPTED 10034    /* an encrypted key written together with a key password */
#define R_PKCS12_STATUS_MAC_MISMATCH 10039     /* the integrity MAC does not match */
#define R_PKCS12_STATUS_WORK_LIMIT 10060       /* the file asks for more key derivation than one decode allows */
/* The key-derivation rounds one decode may spend in all (the MAC and every encrypted safe and key, each password
 * form tried counted): three times the largest count accepted for one of them. Each derived output (a key, an IV,
 * a MAC key) costs its iteration count once per digest-length block: ceil(output length / digest length) times. */
#define R_PKCS12_MAX_DECODE_ROUNDS 30000000
#define R_PKCS12_STATUS_CRL_BAG 64             /* a CRL bag cannot be written */

/* Entry kinds. */
#define R_PKCS12_ENTRY_KEY 1
#define R_PKCS12_ENTRY_CERT 2
#define R_PKCS12_ENTRY_KEY_CERT 3
#define R_PKCS12_ENTRY_SECRET 4
#define R_PKCS12_ENTRY_CRL 5

/* Attribute types of an entry. */
#define R_PKCS12_ATTR_OTHER 0         /* the whole attribute's DER */
#define R_PKCS12_ATTR_FRIENDLY_NAME 1 /* big-endian UCS-2 octets, no terminator */
#define R_PKCS12_ATTR_LOCAL_KEY_ID 2  /* the id's octets */

typedef struct R_PKCS12_ATTR {
    int type;
    unsigned int len;
    unsigned char *data;
} R_PKCS12_ATTR;

/* One entry. As returned by R_PKCS12_STORE_get_entry the key is the caller's own reference (release it with
 * R_PKEY_free); the certificate, byte strings and attributes belong to the keystore and stay valid until the
 * next get-entry call or the keystore's free. */
typedef struct R_PKCS12_ENTRY {
    int kind;                /* R_PKCS12_ENTRY_* */
    R_PKEY *key;             /* kinds 1 and 3 */
    R_CERT *cert;            /* kinds 2 and 3 */
    R_ITEM bag_type;         /* kinds 4 and 5: the secret or CRL type OID (DER content octets) */
    R_ITEM bag_value;        /* kinds 4 and 5: the secret or CRL value */
    unsigned int attr_count; /* attributes in the bag's order */
    R_PKCS12_ATTR *attrs;
    R_ITEM local_key_id; /* the first localKeyId attribute of a decoded bag */
} R_PKCS12_ENTRY;

/* Password item of information ids 3 to 6. Text is UTF-8: where a BMPString is asked for (the MAC, the PKCS#12
 * PBE schemes) it becomes UTF-16BE with two zero bytes at the end, PBES1 and PBES2 take its bytes as given; text
 * that is not well-formed UTF-8 has each byte widened to two instead, and a file whose writer widened text beyond
 * ASCII that way is opened with that form after the UTF-16 one. */
#define R_PKCS12_PASSWORD_TEXT 0  /* UTF-8 text */
#define R_PKCS12_PASSWORD_UCS2 1  /* UCS-2 starting with a byte-order mark */
#define R_PKCS12_PASSWORD_BYTES 2 /* used as they are */
typedef struct R_PKCS12_PASSWORD {
    int type;
    unsigned int len;
    unsigned char *data;
} R_PKCS12_PASSWORD;

/* Keystore information ids (get and set as listed). */
#define R_PKCS12_INFO_CTX 1             /* get [R_PKCS12_STORE_CTX *] */
#define R_PKCS12_INFO_COUNT 2           /* get [int] the number of entries */
#define R_PKCS12_INFO_PASSWORD 3        /* get/set [R_PKCS12_PASSWORD] the general password */
#define R_PKCS12_INFO_MAC_PASSWORD 4    /* get/set [R_PKCS12_PASSWORD] the integrity password */
#define R_PKCS12_INFO_SAFE_PASSWORD 5   /* get/set [R_PKCS12_PASSWORD] the privacy password */
#define R_PKCS12_INFO_KEY_PASSWORD 6    /* get/set [R_PKCS12_PASSWORD] the key password */
#define R_PKCS12_INFO_ITERATIONS 7      /* get/set [int] (set null: 200000) */
#define R_PKCS12_INFO_PBE_ALG 8         /* get/set [int] PBE algorithm id 213-218, 221-227 */
#define R_PKCS12_INFO_FAILED_PASSWORD 9 /* get [int] 1 integrity, 2 privacy, 3 key; 10001 when none failed */
#define R_PKCS12_INFO_FAILED_PASSWORD2 10
#define R_PKCS12_INFO_MEM 11              /* get [R_MEM *] */
#define R_PKCS12_INFO_OPTIONS 12          /* set [int]: bit 0x8 makes the options exactly "no pairing" */
#define R_PKCS12_INFO_MAC_DIGEST 13       /* set [int] digest id: MD5, SHA-1, SHA-224, SHA-256, SHA-384, SHA-512 */
#define R_PKCS12_INFO_PBES2_CIPHER 14     /* set [int] cipher id: 142, 146, 150, 44, 31, 37 (RC2), 120 (RC5) */
#define R_PKCS12_INFO_PBES2_PRF_DIGEST 15 /* set [int] digest id as for 13 */
#define R_PKCS12_INFO_ENCODED 201         /* get/set [R_ITEM] the encoded bytes */
/* set [R_ITEM or null]: the general password as raw bytes kept as they are; a null item or null bytes with
 * length 0 mean "no password" (files are written with the empty password and an unencrypted safe); bytes of
 * length 0, or null bytes with a length, give 10018. */
#define R_PKCS12_INFO_PASSWORD_RAW 301
/* set [const char * or null]: the general password from 7-bit text, stored as big-endian UCS-2 with two zero
 * bytes at the end; a character above 0x7F gives 10018; null means "no password" as for 301. */
#define R_PKCS12_INFO_PASSWORD_TEXT_UCS2 302

/* PBE algorithm ids. */
#define R_PKCS12_PBE_SHA1_RC4_128 221
#define R_PKCS12_PBE_SHA1_RC4_40 222
#define R_PKCS12_PBE_SHA1_3DES 223
#define R_PKCS12_PBE_SHA1_2DES 224
#define R_PKCS12_PBE_SHA1_RC2_128 225
#define R_PKCS12_PBE_SHA1_RC2_40 226
#define R_PKCS12_PBE_PBES2 227

/* Decode flags. */
#define R_PKCS12_DECODE_RAW_SAFE_PASSWORD 0x1 /* PBES1/PBES2 safes first tried with the password bytes as given */
#define R_PKCS12_DECODE_NO_MAC 0x2            /* do not check the MAC */
#define R_PKCS12_DECODE_DECRYPT_KEYS 0x4      /* decrypt shrouded keys (else they stay encrypted) */
#define R_PKCS12_DECODE_NO_PAIRING 0x8        /* keys and certificates are neither paired nor merged */

/* Encode flags (they hold for that one call). */
#define R_PKCS12_ENCODE_RAW_SAFE_PASSWORD 0x1 /* PBES1/PBES2 safes get the password bytes as given */
#define R_PKCS12_ENCODE_SHROUD_KEYS 0x2       /* shroud keys under the general password too */
#define R_PKCS12_ENCODE_ALLOW_PLAIN_KEYS 0x4  /* accept a private key in the clear in an unencrypted safe */

/* Makes a keystore context over lib_ctx (its memory when mem is null) at *out; 0 or a status. Free with
 * R_PKCS12_STORE_CTX_free; keystores keep their context alive. */
int R_PKCS12_STORE_CTX_new(R_LIB_CTX *lib_ctx, R_MEM *mem, int reserved, R_PKCS12_STORE_CTX **out);
/* Drops the caller's reference to the context (10017 on null). */
int R_PKCS12_STORE_CTX_free(R_PKCS12_STORE_CTX *ctx);
/* Makes an empty keystore at *out; 0 or a status. Free with r_p12_store_free_call. */
int R_PKCS12_STORE_new(R_PKCS12_STORE_CTX *ctx, R_MEM *mem, R_PKCS12_STORE **out);
/* Makes a keystore holding a copy of bytes (not yet decoded) at *out, *consumed the bytes taken; 0 or a status. */
int R_PKCS12_STORE_from_binary(R_PKCS12_STORE_CTX *ctx, R_MEM *mem, unsigned int len, const unsigned char *bytes,
                               unsigned int *consumed, R_PKCS12_STORE **out);
/* Reads a file (not following a final symbolic link) into a new keystore at *out; flags are unused; 0, 10017 for a
 * file that cannot be opened, or a status. */
int R_PKCS12_STORE_read_file(R_PKCS12_STORE_CTX *ctx, R_MEM *mem, const char *path, int flags, R_PKCS12_STORE **out);
/* Copies the encoded bytes into buffer (null: length only) and their length to *len; 10016 when size is short. */
int R_PKCS12_STORE_to_binary(R_PKCS12_STORE *store, unsigned int size, unsigned char *buffer, unsigned int *len);
/* Decodes the encoded bytes into entries with the passwords set (R_PKCS12_DECODE_*); 0 or a status. */
int R_PKCS12_STORE_decode(R_PKCS12_STORE *store, int flags);
/* Encodes the entries into the keystore's encoded bytes (R_PKCS12_ENCODE_*); 0 or a status. */
int R_PKCS12_STORE_encode(R_PKCS12_STORE *store, int flags);
/* Writes the encoded bytes (encoding first when there are none) to path through a temporary file of mode 0600
 * beside it, renamed over the target; the old file stays when the write fails; 0 or 10001. */
int R_PKCS12_STORE_write_file(R_PKCS12_STORE *store, const char *path);
/* Adds a copy of the entry (keys duplicated, certificates referenced) with the merging rules; 0 or a status. */
int R_PKCS12_STORE_add_entry(R_PKCS12_STORE *store, const R_PKCS12_ENTRY *entry);
/* Points *entry at a view of the entry at index (see R_PKCS12_ENTRY for ownership); 0 or 10008. */
int R_PKCS12_STORE_get_entry(R_PKCS12_STORE *store, int index, R_PKCS12_ENTRY **entry);
/* Reads keystore information id (R_PKCS12_INFO_*) into out; 0 or a status. */
int r_p12_store_get_info_call(R_PKCS12_STORE *store, int id, void *out);
/* Sets keystore information id (R_PKCS12_INFO_*) from value; 0 or a status. */
int r_p12_store_set_info_call(R_PKCS12_STORE *store, int id, void *value);
/* Frees the keystore (a null is ignored), wiping its secrets; 0. */
int r_p12_store_free_call(R_PKCS12_STORE *store);

#ifdef __cplusplus
}
#endif
#endif /* HALV_INCLUDE_R_P12_H */
