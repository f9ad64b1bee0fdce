/* Cryptographic Message Syntax (RFC 5652): the CMS context, content objects
 * (Data, SignedData, EnvelopedData, AuthEnvelopedData), signer and recipient
 * information objects, one-shot signing, verification, encryption and
 * decryption, and the streaming filters of signed data and data.
 *
 * Content read through a streaming filter is handed out before the
 * signatures at the end of the message have been checked: a caller must not
 * act on it until the read that ends the message has returned 0. */
#ifndef R_CMS_H
#define R_CMS_H

#include <stddef.h>
#include <stdint.h>

#include "r_bio.h"
#include "r_cert.h"
#include "r_lib_ctx.h"
#include "r_mem.h"
#include "r_pkey.h"
#include "r_store.h"
#include "r_verify.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct R_CMS_CTX R_CMS_CTX;
typedef struct R_CMS_CONTENT R_CMS_CONTENT;
typedef struct R_CMS_SIGNER R_CMS_SIGNER;
typedef struct R_CMS_RECIPIENT R_CMS_RECIPIENT;

/* Content kinds. */
#define R_CMS_CONTENT_DATA 0x1
#define R_CMS_CONTENT_SIGNED 0x2
#define R_CMS_CONTENT_ENVELOPED 0x4
#define R_CMS_CONTENT_AUTH_ENVELOPED 0x100
#define R_CMS_CONTENT_TSTINFO 0x80

/* An attribute: OID content octets, the identifier octet of its single value (4 OCTET STRING, 6 OBJECT IDENTIFIER,
 * 23 UTCTime, 24 GeneralizedTime, 0x30 SEQUENCE ...; 0 when value holds the SET OF values as encoded), the value's
 * content octets and an occurrence index. */
typedef struct R_CMS_ATTR {
    const unsigned char *oid;
    unsigned int oid_len;
    int tag;
    const unsigned char *value;
    unsigned int value_len;
    int index;
} R_CMS_ATTR;
/* set flag: replace the attribute of the same OID at the index instead of appending */
#define R_CMS_ATTR_REPLACE 0x2

/* Signer information ids (R_CMS_SIGNER_get_info / set_info). */
#define R_CMS_SIGNER_INFO_SKI 3      /* get R_ITEM */
#define R_CMS_SIGNER_INFO_ISSUER 4   /* get R_ITEM: issuer Name DER */
#define R_CMS_SIGNER_INFO_SERIAL 5   /* get R_ITEM: INTEGER content */
#define R_CMS_SIGNER_INFO_SIG_ALG 6  /* get/set int: signature algorithm (R_CR_ID_*); set fixes digest and scheme */
#define R_CMS_SIGNER_INFO_VERSION 8  /* get int: 0 no identifier, 1 issuer and serial, 3 key identifier */
#define R_CMS_SIGNER_INFO_CERT 1     /* set R_CERT * (flag 1 keeps a reference, else a copy) */
#define R_CMS_SIGNER_INFO_CERT_GET 9 /* get R_CERT *, the signer's */
#define R_CMS_SIGNER_INFO_PKEY 13    /* set R_PKEY * (copied) */
#define R_CMS_SIGNER_INFO_DIGEST_ALG \
    16                                       /* get/set int: digest algorithm (R_CR_ID_*); set gives 10009 when
                                                  it does not fit the key */
#define R_CMS_SIGNER_INFO_SKI_FLAG 17        /* get/set int: identify by subject key identifier when known */
#define R_CMS_SIGNER_INFO_SIGNED_ATTR 18     /* get R_CMS_ATTR by index (10019 out of range); set adds one */
#define R_CMS_SIGNER_INFO_UNSIGNED_ATTR 19   /* the same for unsigned attributes */
#define R_CMS_SIGNER_INFO_SIGNED_BY_OID 20   /* get R_CMS_ATTR by its oid */
#define R_CMS_SIGNER_INFO_UNSIGNED_BY_OID 21 /* get R_CMS_ATTR by its oid */
#define R_CMS_SIGNER_INFO_ATTR_BY_OID 22     /* get: signed list first, then unsigned (10008 in neither) */
#define R_CMS_SIGNER_INFO_CONTENT_TYPE 23    /* get R_ITEM; set R_ITEM: the contentType OID (signed) */
#define R_CMS_SIGNER_INFO_MESSAGE_DIGEST 24  /* get R_ITEM */
/* set const char *: UTCTime (13) or GeneralizedTime (15) text; get R_TIME *: the caller's time object is set to
 * the signed signing time (10008 when there is none) */
#define R_CMS_SIGNER_INFO_SIGNING_TIME 25
#define R_CMS_SIGNER_INFO_COUNTERSIG \
    26                                        /* get R_CMS_ATTR by index: the n-th countersignature (tag 0x30, the
                                           SignerInfo's contents); set R_CMS_ATTR: value a DER SignerInfo */
#define R_CMS_SIGNER_INFO_COUNTERSIG_COUNT 27 /* get int */
#define R_CMS_SIGNER_INFO_SIGNED_COUNT 28     /* get int */
#define R_CMS_SIGNER_INFO_UNSIGNED_COUNT 29   /* get int */
#define R_CMS_SIGNER_INFO_SORT_SIGNED 30      /* set int: sort signed attributes into DER order on encoding */
#define R_CMS_SIGNER_INFO_SORT_UNSIGNED 31    /* set int */
#define R_CMS_SIGNER_INFO_ATTACHED 32         /* get void *: the attached verification state */
#define R_CMS_SIGNER_INFO_SIGNATURE 34        /* get R_ITEM */
#define R_CMS_SIGNER_INFO_CONTENT_DIGEST 35   /* set R_ITEM: the digest to sign or verify with (at most 64 bytes) */
#define R_CMS_SIGNER_INFO_OWNER 36            /* get R_CMS_CTX * */
#define R_CMS_SIGNER_INFO_KIND 38             /* get unsigned int: 0x1000001 */
#define R_CMS_SIGNER_INFO_MEM 2002            /* get R_MEM * */
#define R_CMS_SIGNER_INFO_SIGNED_DER 2011     /* get R_ITEM: signed attribute SET DER; set replaces the list */
#define R_CMS_SIGNER_INFO_UNSIGNED_DER 2012   /* the same for unsigned attributes */

/* SignedData information ids (R_CMS_CONTENT_get_info / set_info on a SignedData). */
#define R_CMS_SD_INFO_VERSION 1007      /* get int */
#define R_CMS_SD_INFO_DIGEST_COUNT 1008 /* get int */
#define R_CMS_SD_INFO_DIGEST_ALG 1009   /* get: int *in index, out algorithm; set: add int algorithm */
#define R_CMS_SD_INFO_CONTENT 1011      /* get/set R_ITEM: the encapsulated content */
#define R_CMS_SD_INFO_CERT_COUNT 1012   /* get int */
#define R_CMS_SD_INFO_CERT_DER 1013     /* get R_CMS_INDEXED (index in, bytes out); set R_ITEM adds one */
/* get R_CMS_INDEXED: object out a new R_CERT of carried certificate n (the caller's, R_CERT_delete), bytes
 * out its DER; set R_CERT *: adds its DER */
#define R_CMS_SD_INFO_CERT_OBJ 1014
#define R_CMS_SD_INFO_CRL_COUNT 1015     /* get int */
#define R_CMS_SD_INFO_CRL_DER 1016       /* get R_CMS_INDEXED; set R_ITEM adds one */
#define R_CMS_SD_INFO_INCLUDE_CERTS 1018 /* get/set int: add signers' certificates when signing (default 1) */
#define R_CMS_SD_INFO_ECONTENT_KIND 1046 /* get/set unsigned int: the eContentType kind (0 unknown) */
/* Caller-supplied digests of streamed content (get int; set turns the switch on whatever the value):
 * with either of NO_DIGEST or CALLER_DIGEST the stream filter computes no digests and the caller stores
 * them (DIGEST_VALUE) before the writer finishes; a reader then needs STREAM_WAIT, and at the end of the
 * content waits (retry) while DIGESTS_MISSING is 1. */
#define R_CMS_SD_INFO_STREAM_WAIT 1054
#define R_CMS_SD_INFO_STREAM_NO_DIGEST 1056
#define R_CMS_SD_INFO_STREAM_CALLER_DIGEST 1057
#define R_CMS_SD_INFO_DIGESTS_MISSING 1055 /* get int: 1 while digests are awaited and one is not stored */
#define R_CMS_SD_INFO_DIGESTS_PENDING 2006 /* set int: mark digests as awaited (0 clears) */
#define R_CMS_SD_INFO_DIGEST_VALUE 1049    /* set R_CMS_DIGEST_VALUE: store the digest of entry n */
#define R_CMS_SD_INFO_ISSUER_SERIAL 1051   /* get/set int: identify signers by issuer and serial number */
#define R_CMS_SD_INFO_ECONTENT_OID 1060    /* get/set R_ITEM: the eContentType OID content octets */
#define R_CMS_SD_INFO_SIGNER 2004          /* get R_CMS_INDEXED: object out is the signer (not a reference) */
#define R_CMS_SD_INFO_SIGNER_COUNT 2010    /* get int */

/* An indexed read: index in, bytes or object out. */
typedef struct R_CMS_INDEXED {
    int index;
    const unsigned char *data;
    unsigned int len;
    void *object;
} R_CMS_INDEXED;

/* A digest computed by the caller for digest entry n (at most 64 bytes, else R_ERROR_BAD_DATA; an entry out of
 * range gives 10018). */
typedef struct R_CMS_DIGEST_VALUE {
    int entry;
    unsigned int len;
    const unsigned char *value;
} R_CMS_DIGEST_VALUE;

/* SignedData encode flags (R_CMS_CONTENT_to_binary). */
#define R_CMS_SD_ENCODE_BARE 0x1     /* the SignedData alone, no ContentInfo around it */
#define R_CMS_SD_ENCODE_DETACHED 0x4 /* leave the encapsulated content out */

/* Makes a CMS context over a library context (its memory when mem is null); free with R_CMS_CTX_free. */
int R_CMS_CTX_new(R_LIB_CTX *lib_ctx, R_MEM *mem, R_CMS_CTX **out);
/* Drops one reference on the context. */
int R_CMS_CTX_free(R_CMS_CTX *ctx);

/* Creates an empty content object of a kind (0: Data); free with R_CMS_CONTENT_free. */
int R_CMS_CONTENT_new(R_CMS_CTX *ctx, unsigned int kind, R_CMS_CONTENT **out);
/* Reads a DER or BER ContentInfo of len bytes; the whole input must be one ContentInfo (trailing bytes, a cut-short
 * message or a malformed one give 10022 and no object); kind 0 accepts any type with an object here, another kind
 * must match (10021). */
int R_CMS_CONTENT_from_binary(R_CMS_CTX *ctx, unsigned int kind, unsigned int len, const unsigned char *bytes,
                              R_CMS_CONTENT **out);
/* Writes the object (flags: R_CMS_SD_ENCODE_* for SignedData, 0 for a ContentInfo); a null buffer asks for the
 * length; 10016 when size is short. */
int R_CMS_CONTENT_to_binary(R_CMS_CONTENT *obj, int flags, unsigned int size, unsigned char *buffer, unsigned int *len);
/* Drops one reference on a content object. */
int R_CMS_CONTENT_free(R_CMS_CONTENT *obj);
/* The kind of a content object. */
int R_CMS_CONTENT_get_kind(R_CMS_CONTENT *obj, unsigned int *kind);
/* Reads an information item of the object (R_CMS_SD_INFO_* for SignedData). */
int R_CMS_CONTENT_get_info(R_CMS_CONTENT *obj, int id, void *out);
/* Sets an information item (flag 1 keeps the caller's bytes by reference where the item allows it). */
int R_CMS_CONTENT_set_info(R_CMS_CONTENT *obj, int id, int flags, const void *value);

/* Makes a signer with its certificate and private key (both copied); free with R_CMS_SIGNER_free. */
int R_CMS_SIGNER_new(R_CMS_CTX *ctx, R_CERT *cert, R_PKEY *key, R_CMS_SIGNER **out);
/* Drops one reference on a signer. */
int R_CMS_SIGNER_free(R_CMS_SIGNER *signer);
/* Reads a signer information item (R_CMS_SIGNER_INFO_*). */
int R_CMS_SIGNER_get_info(R_CMS_SIGNER *signer, int id, void *out);
/* Sets a signer information item (R_CMS_SIGNER_INFO_*); 10021 for an attribute in a place RFC 5652 forbids. */
int R_CMS_SIGNER_set_info(R_CMS_SIGNER *signer, int id, int flags, const void *value);
/* Reads one DER SignerInfo into a new signer (consumed gets the bytes read). */
int R_CMS_SIGNER_from_binary(R_CMS_CTX *ctx, unsigned int len, const unsigned char *bytes, unsigned int *consumed,
                             R_CMS_SIGNER **out);
/* Writes the signer's SignerInfo DER; a null buffer asks for the length; 10016 when size is short. */
int R_CMS_SIGNER_to_binary(R_CMS_SIGNER *signer, unsigned int size, unsigned char *buffer, unsigned int *len);

/* Signs a content digest (null: the one set through R_CMS_SIGNER_INFO_CONTENT_DIGEST) of the signer's digest
 * algorithm; with a contentType signed attribute the messageDigest attribute is added and the signature covers the
 * signed attributes, else the digest is signed directly and the SignerInfo carries no signed attributes. 10023 for a
 * digest longer than 64 bytes or of another length than the digest algorithm's. */
int R_CMS_SIGNER_sign(R_CMS_SIGNER *signer, const unsigned char *digest, unsigned int digest_len);

/* The first signer whose identifier names the certificate (10008 when none); the signer stays the SignedData's. */
int R_CMS_SIGNED_find_signer(R_CMS_CONTENT *sd, R_CERT *cert, R_CMS_SIGNER **out);

/* Adds a signer to a SignedData (a reference is taken). */
int R_CMS_SIGNED_add_signer(R_CMS_CONTENT *sd, R_CMS_SIGNER *signer);
/* Digests the content (the encapsulated content, else the given detached content) and signs with every signer. */
int R_CMS_SIGNED_sign(R_CMS_CONTENT *sd, const unsigned char *detached, unsigned int detached_len);
/* Checks every signer's signature over the content (the encapsulated content, else the given detached content);
 * *result 1 only when there is at least one signer, each signer's certificate is found (its own or one carried in
 * the message) and every signature is good; a bad signature is *result 0. 10008 for a SignedData without signers
 * or a signer whose certificate is nowhere; 10001 (and *result 0) when a signer's signed attributes lack the content
 * type or the message digest, or do not match the content. */
int R_CMS_SIGNED_verify(R_CMS_CONTENT *sd, const unsigned char *detached, unsigned int detached_len, int *result);
/* Makes a streaming filter over a content object (SignedData, Data or id-smime-ct-TSTInfo) in front of next (the
 * filter takes its own reference on both). Writing: the bytes written become the content of a BER message written
 * to next (a SignedData's signers sign its digests when the writer ends with R_BIO_ctrl(R_BIO_CTRL_FINISH), which
 * also writes the trailer; 1 on success, -1 on failure). Reading: a BER message is read from next and its content
 * returned as it arrives; the read that returns 0 has read the whole message and found nothing after it; for
 * SignedData it has also checked the signature of every signer (at least one) with the certificates carried and,
 * unless flags hold R_CMS_BIO_NO_CHAIN, asked the verification callback (R_CMS_BIO_CTRL_VERIFY_CB; 10017 without
 * one) for a verification context under which one signer's chain must verify (a context whose flags are 0 asks for
 * no chain). A detached message ends in 10008 here (check it with R_CMS_SIGNED_verify and its content). A failure
 * returns -1 and R_BIO_ctrl(R_CMS_BIO_CTRL_STATUS) gives its status. Content read before that
 * last read is not yet verified and must not be acted on. Free with R_BIO_free. */
int R_CMS_CONTENT_bio_new(R_CMS_CONTENT *obj, int flags, R_BIO *next, R_BIO **out);
/* EnvelopedData and AuthEnvelopedData (AES-CBC or AES-GCM; not CCM) stream the same way: writing, the content is
 * encrypted for the object's recipients (a new key and IV or nonce per message) as it passes; reading, after the
 * header has been read the key callback (R_CMS_BIO_CTRL_KEY_CB; without one the read fails) names the recipient
 * through which the content-encryption key is recovered, and the content is decrypted as it arrives. Decrypted
 * content is handed out before the padding or tag at the end has been checked: only the read that returns 0 vouches
 * for it, and a read that returns -1 means what was handed out must be discarded. */
typedef struct R_CMS_KEY_CB {
    int (*fn)(R_CMS_CONTENT *env, void *data, R_CMS_RECIPIENT **recipient);
    void *data;
} R_CMS_KEY_CB;
#define R_CMS_BIO_CTRL_KEY_CB 191
/* Creation flag: signatures only, no chain (signatures are always checked). */
#define R_CMS_BIO_NO_CHAIN 0x10000
/* Creation flag (signed data): the writer does not sign when the content ends; the signers are written as they stand
 * (signed beforehand, R_CMS_SIGNER_sign). */
#define R_CMS_BIO_NO_SIGN 0x8000
/* The verification callback of a reading SignedData filter: gives a certificate store (or null) and a verification
 * context for the signers' chains; R_BIO_ctrl(filter, R_CMS_BIO_CTRL_VERIFY_CB, 0, &record) stores it. */
typedef struct R_CMS_VERIFY_CB {
    int (*fn)(R_CMS_CONTENT *sd, void *data, R_CERT_STORE_CTX **store, R_VERIFY_CTX **verify_ctx);
    void *data;
} R_CMS_VERIFY_CB;
#define R_CMS_BIO_CTRL_VERIFY_CB 192
/* Creation flag kept by signed and enveloped filters; no step of the filters reads it, so it changes nothing they
 * do. R_BIO_ctrl(filter, R_CMS_BIO_CTRL_OPTION, n, NULL) clears it when n is non-zero and sets it when n is 0 and
 * returns 1; a data-read filter passes the control on to the next stream like any control it does not know. */
#define R_CMS_BIO_OPTION 0x20000
#define R_CMS_BIO_CTRL_OPTION 161
/* The status of a streaming filter (0, or why its last read or finish failed). */
#define R_CMS_BIO_CTRL_STATUS 320

/* Checks every signer's certificate chain with a verification context (and a certificate store or null): the
 * signer's certificate (its own or the carried one its identifier names) first, then the carried certificates.
 * The chain-ordering flags are added for this call only; the context's override, when set, is called with the state
 * and the signer. *result 1 when every signer's chain verifies. 10008 without signers or for a signer whose
 * certificate is found nowhere. Each signer keeps its verification state for later calls. */
int R_CMS_SIGNED_verify_chains(R_CMS_CONTENT *sd, R_CERT_STORE_CTX *store, R_VERIFY_CTX *verify_ctx, int *result);

/* Recipient kinds: key agreement (ECDH), a previously shared key-encryption key, a password, key transport (RSA). */
#define R_CMS_RECIPIENT_KARI 0x2000001u
#define R_CMS_RECIPIENT_KEKRI 0x2000002u
#define R_CMS_RECIPIENT_PWRI 0x2000003u
#define R_CMS_RECIPIENT_KTRI 0x2000010u

/* Recipient information ids (R_CMS_RECIPIENT_get_info / set_info). */
#define R_CMS_RI_INFO_CERT 1   /* set R_CERT *: the recipient's certificate (ktri, kari): names and key */
#define R_CMS_RI_INFO_KEK 2    /* set R_ITEM: the key-encryption key of 16, 24 or 32 bytes (kekri; copied) */
#define R_CMS_RI_INFO_KEY_ID 3 /* get/set R_ITEM: kekri keyIdentifier, or ktri/kari subject key id */
#define R_CMS_RI_INFO_ISSUER 4 /* get R_ITEM: issuer Name DER (ktri, kari) */
#define R_CMS_RI_INFO_SERIAL 5 /* get R_ITEM: serial INTEGER content (ktri, kari) */
#define R_CMS_RI_INFO_KEY_ENC_ALG \
    6                                 /* get/set int: ktri R_CR_ID_RSA_PKCS1 (default) or an R_CR_ID_RSA_PKCS1_OAEP_SHA*
                                          id; kekri and kari the AES key wrap id; pwri the AES-CBC id of the wrap */
#define R_CMS_RI_INFO_ENCRYPTED_KEY 7 /* get R_ITEM */
#define R_CMS_RI_INFO_VERSION 8       /* get int */
#define R_CMS_RI_INFO_PKEY 13         /* set R_PKEY *: the private key that recovers the CEK (copied) */
#define R_CMS_RI_INFO_KEK_OTHER 14    /* get/set R_ITEM: kekri OtherKeyAttribute DER (SEQUENCE { OID, ANY }; copied) */
#define R_CMS_RI_INFO_KEK_DATE 15     /* get/set R_TIME *: kekri date (set copies the instant; get sets the caller's) */
#define R_CMS_RI_INFO_SKI_FLAG 17     /* get/set int: name the certificate by its key identifier when it has one */
#define R_CMS_RI_INFO_OWNER 36        /* get R_CMS_CTX * */
#define R_CMS_RI_INFO_KIND 38         /* get unsigned int: R_CMS_RECIPIENT_* */
#define R_CMS_RI_INFO_PASSWORD 39     /* set R_ITEM: the password (pwri; copied, the old one wiped) */
/* get R_CR **: the password recipient's key-derivation object (R_CR_CLASS_KDF, an R_CR_ID_PBKDF2_HMAC_* algorithm
 * with the salt and the iteration count it derives with; never the password). It is the recipient's, valid until
 * the next get of this id or the recipient's free. 10008 while no derivation is chosen (before the first wrap of a
 * new recipient). set R_CR *: a PBKDF2 object whose algorithm, salt (when it has one; else a random one is made at
 * the wrap) and iteration count (when set; 1 to 10000000, else 2048) the recipient derives with from then on; the
 * object stays the caller's. 10011 for another kind of object, 10019 for a count above the cap. */
#define R_CMS_RI_INFO_PWRI_KDF 40
#define R_CMS_RI_INFO_PWRI_ITERATIONS 41 /* get/set unsigned int: the PBKDF2 count (1 to 10000000; 2048 default) */
#define R_CMS_RI_INFO_KDF_DIGEST 43      /* set int: the X9.63 KDF digest of kari (R_CR_ID_SHA*; SHA-256 default) */

/* EnvelopedData and AuthEnvelopedData information ids (R_CMS_CONTENT_get_info / set_info). */
#define R_CMS_ENV_INFO_VERSION 1007 /* get int */
#define R_CMS_ENV_INFO_CONTENT 1011 /* get/set R_ITEM: the plain content (set copies it) */
#define R_CMS_ENV_INFO_CIPHER \
    1017 /* get/set int: R_CR_ID_AES_*_CBC, R_CR_ID_RC2_CBC or R_CR_ID_RC5_CBC
                                               (enveloped; AES-128-CBC default) or
                                               R_CR_ID_AES_*_GCM / _CCM (authenticated; AES-128-GCM default) */
/* get/set int: RC2 effective key bits (1 to 1024, 128 default; the CEK is as long) and RC5 rounds (8 to 127, 16
 * default). Get is R_ERROR_NOT_SUPPORTED for another cipher. Set on another cipher switches it to R_CR_ID_RC2_CBC or
 * R_CR_ID_RC5_CBC, which is traced on the error queue (R_CMS_R_CIPHER_SWITCHED); the switch is refused, and traced
 * (R_CMS_R_CIPHER_REFUSED), where the crypto context does not offer that cipher (a FIPS 140 filter). */
#define R_CMS_ENV_INFO_RC2_BITS 1021
#define R_CMS_ENV_INFO_RC5_ROUNDS 1022
/* Error-queue codes of the enveloped content objects: R_ERR_PACK(R_ERR_LIB_CMS, function, reason). */
#define R_ERR_LIB_CMS 47
#define R_CMS_F_ENV_SET_INFO 1
#define R_CMS_R_CIPHER_SWITCHED 1
#define R_CMS_R_CIPHER_REFUSED 2
#define R_CMS_ENV_INFO_ENCRYPTED 1025       /* get R_ITEM: the encrypted content */
#define R_CMS_ENV_INFO_RECIPIENT_COUNT 1039 /* get int */
#define R_CMS_ENV_INFO_CONTENT_OID 1060     /* get/set R_ITEM: OID content octets of the encrypted content's type */
#define R_CMS_ENV_INFO_MAC 1062             /* get R_ITEM: the tag (authenticated) */
#define R_CMS_ENV_INFO_RECIPIENT 2005       /* get R_CMS_INDEXED: object out is the recipient (not a reference) */
/* Encode flags (R_CMS_CONTENT_to_binary). */
#define R_CMS_ENV_ENCODE_BARE 0x1       /* no ContentInfo around it */
#define R_CMS_ENV_ENCODE_NO_CONTENT 0x4 /* leave the encrypted content out */

/* An attribute request of the attribute controls: the list it belongs to (R_CMS_ATTR_CLASS_*) and the attribute. */
typedef struct R_CMS_ATTR_REQ {
    int cls;
    R_CMS_ATTR attr;
} R_CMS_ATTR_REQ;
#define R_CMS_ATTR_CLASS_AUTH 0        /* authenticated attributes (AuthEnvelopedData) */
#define R_CMS_ATTR_CLASS_UNAUTH 1      /* unauthenticated attributes (AuthEnvelopedData) */
#define R_CMS_ATTR_CLASS_UNPROTECTED 2 /* unprotected attributes (EnvelopedData) */
/* ctrl R_CMS_ATTR_REQ *: appends attr (its oid, tag and value copied) to the list of cls; 10018 a class the message
 * lacks; 10021 a messageDigest authenticated attribute; an authenticated contentType replaces the one held. */
#define R_CMS_CTRL_ATTR_ADD 119
/* ctrl R_CMS_ATTR_REQ *: removes the first attribute of attr.oid from the list of cls (10008 none; 10018 class). */
#define R_CMS_CTRL_ATTR_REMOVE 120
/* ctrl R_CMS_ATTR_REQ *: finds the next attribute of attr.oid from list position attr.index on, fills tag and
 * value (valid until the list changes) and sets attr.index past it, so that calls resume (10008 none left). */
#define R_CMS_CTRL_ATTR_FIND 121

/* Item-list controls of SignedData: the structure in pieces, as items (R_CMS_ITEM_GROUP, R_CMS_SD_ITEM_*) of an
 * R_ITEM_LIST made with R_ITEM_LIST_new. Byte items hold DER elements unless said otherwise; counts and the version
 * are number items. */
/* ctrl R_ITEM_LIST *: puts version, the digest AlgorithmIdentifiers with their count and the eContentType. */
#define R_CMS_CTRL_PUT_HEADER 109
/* ctrl R_ITEM_LIST *: adds each signer's certificate when the include switch is on and none listed matches it,
 * then puts the certificates, CRLs, the signer count and each SignerInfo. */
#define R_CMS_CTRL_PUT_TRAILER 110
/* ctrl R_ITEM_LIST *: reads version, digest algorithms (no duplicates), eContentType and the eContent when present
 * (10008 a missing version, count or type; 10022 a malformed one or a not-an-OCTET-STRING mark on Data content). */
#define R_CMS_CTRL_READ_HEADER 111
/* ctrl R_ITEM_LIST *: appends the certificates and CRLs (choices other than a SEQUENCE skipped) and decodes each
 * SignerInfo into a new signer (10008 without the signer count; 10022 a missing or malformed SignerInfo). */
#define R_CMS_CTRL_READ_TRAILER 112

#define R_CMS_ITEM_GROUP 112           /* the item id of every structure item */
#define R_CMS_SD_ITEM_ECONTENT_TYPE 16 /* bytes: the eContentType OID content octets */
#define R_CMS_SD_ITEM_ECONTENT 17      /* bytes: the eContent (the OCTET STRING's value unless marked) */
#define R_CMS_SD_ITEM_VERSION 18       /* number */
#define R_CMS_SD_ITEM_NOT_OCTETS 25    /* present: the eContent is an encoded element of its own type */
#define R_CMS_SD_ITEM_DIGEST_COUNT 32  /* number */
#define R_CMS_SD_ITEM_SIGNER_COUNT 33  /* number */
#define R_CMS_SD_ITEM_DIGEST_FIRST 256 /* + 3 * i: AlgorithmIdentifier of digest algorithm i */
#define R_CMS_SD_ITEM_SIGNER_FIRST 512 /* + i: SignerInfo i */
#define R_CMS_SD_ITEM_CERT_FIRST 768   /* + i: certificate i (read up to the first missing index) */
#define R_CMS_SD_ITEM_CRL_FIRST 1024   /* + i: CRL i (read up to the first missing index) */
#define R_CMS_SD_ITEM_LIST_MAX 256     /* certificates, CRLs or signers an item list carries (more: 10018 on put) */
#define R_CMS_SD_ITEM_DIGEST_MAX 85    /* digest algorithms an item list carries (more: 10018 on put) */
/* The same controls on EnvelopedData: 109 makes the key, has every recipient wrap it and encrypts the content when
 * that is not done yet (10022 without content), then puts version, originatorInfo when present, the recipients
 * with their count, the content type and the cipher's AlgorithmIdentifier; 110 puts the unprotected attributes
 * (nothing when there are none); 111 reads those items and the encrypted content when given (10008 a missing
 * version, count, type or algorithm; 10022 a malformed one; 10011 when no recipient kind is readable); 112 reads the
 * unprotected attributes (none when the item is absent). */
#define R_CMS_ENV_ITEM_CONTENT_TYPE 16      /* bytes: OID content octets of the encrypted content's type */
#define R_CMS_ENV_ITEM_VERSION 18           /* number */
#define R_CMS_ENV_ITEM_UNPROTECTED_ATTRS 38 /* bytes: the attributes as a DER SET */
#define R_CMS_ENV_ITEM_RECIPIENT_COUNT 40   /* number */
#define R_CMS_ENV_ITEM_CIPHER_ALG 48        /* bytes: contentEncryptionAlgorithm */
#define R_CMS_ENV_ITEM_ENCRYPTED 56         /* bytes: the encrypted content */
#define R_CMS_ENV_ITEM_ORIGINATOR 64        /* bytes: originatorInfo ([0] element) */
#define R_CMS_ENV_ITEM_RECIPIENT_FIRST 512  /* + i: RecipientInfo i */

/* Makes an empty item list over mem (the process default when null); free with R_ITEM_LIST_free. */
int R_ITEM_LIST_new(R_MEM *mem, R_ITEM_LIST **out);
/* Frees an item list with the bytes it holds. */
void R_ITEM_LIST_free(R_ITEM_LIST *list);
/* Stores a copy of len bytes as item (id, sub_id), replacing one already there. */
int R_ITEM_LIST_set_bytes(R_ITEM_LIST *list, int id, int sub_id, const unsigned char *data, unsigned int len);
/* Stores a number as item (id, sub_id), replacing one already there. */
int R_ITEM_LIST_set_number(R_ITEM_LIST *list, int id, int sub_id, int32_t value);
/* The bytes of item (id, sub_id), valid until the list changes (10008 absent). */
int R_ITEM_LIST_get_bytes(R_ITEM_LIST *list, int id, int sub_id, const unsigned char **data, unsigned int *len);
/* The number of item (id, sub_id) (10008 absent). */
int R_ITEM_LIST_get_number(R_ITEM_LIST *list, int id, int sub_id, int32_t *value);

/* Runs a control command (R_CMS_CTRL_*) on a content object; 10011 a command the object does not have. */
int R_CMS_CONTENT_ctrl(R_CMS_CONTENT *obj, int cmd, void *arg);

/* Makes a recipient of a kind (R_CMS_RECIPIENT_*); free with R_CMS_RECIPIENT_free. */
int R_CMS_RECIPIENT_new(R_CMS_CTX *ctx, unsigned int kind, R_CMS_RECIPIENT **out);
/* Drops one reference on a recipient. */
int R_CMS_RECIPIENT_free(R_CMS_RECIPIENT *r);
/* Reads a recipient information item (R_CMS_RI_INFO_*). */
int R_CMS_RECIPIENT_get_info(R_CMS_RECIPIENT *r, int id, void *out);
/* Sets a recipient information item (R_CMS_RI_INFO_*); 10025 once the recipient is shared with a message. */
int R_CMS_RECIPIENT_set_info(R_CMS_RECIPIENT *r, int id, int flags, const void *value);
/* Reads one RecipientInfo into a new recipient (consumed gets the bytes read); 10011 for a kind without an object
 * here, 10022 malformed, 10019 a password recipient's iteration count of 0 or above 10000000. */
int R_CMS_RECIPIENT_from_binary(R_CMS_CTX *ctx, unsigned int len, const unsigned char *bytes, unsigned int *consumed,
                                R_CMS_RECIPIENT **out);
/* Writes the RecipientInfo DER; a null buffer asks for the length; 10016 when size is short. */
int R_CMS_RECIPIENT_to_binary(R_CMS_RECIPIENT *r, unsigned int size, unsigned char *buffer, unsigned int *len);

/* Adds a recipient to an EnvelopedData or AuthEnvelopedData (a reference is taken). */
int R_CMS_ENVELOPED_add_recipient(R_CMS_CONTENT *env, R_CMS_RECIPIENT *r);
/* The first recipient (ktri or kari) whose identifier names the certificate (10008 when none); it stays the
 * message's. */
int R_CMS_ENVELOPED_find_recipient(R_CMS_CONTENT *env, R_CERT *cert, R_CMS_RECIPIENT **out);
/* Draws a new content-encryption key and IV or nonce, wraps the key for every recipient and encrypts the content.
 * 10022 without content, 10008 without recipients. */
int R_CMS_ENVELOPED_encrypt(R_CMS_CONTENT *env);
/* Recovers the content-encryption key through one of the message's recipients (holding its private key, KEK or
 * password) and decrypts; the content (R_CMS_ENV_INFO_CONTENT) is set only when the decryption, its padding and,
 * for AuthEnvelopedData, the tag check succeed. A wrong key, a bad key transport padding and altered content fail
 * alike (10022 or the cipher's status); a password recipient that fails forgets its password. */
int R_CMS_ENVELOPED_decrypt(R_CMS_CONTENT *env, R_CMS_RECIPIENT *r);

#ifdef __cplusplus
}
#endif
#endif
