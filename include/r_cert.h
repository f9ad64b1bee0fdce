/*
 * X.509 certificates: the certificate context, certificate objects, names
 * and name entries, extension objects and the extension-list helpers.
 *
 * A certificate context is made from a library context that holds the
 * certificate resource (900, 1) (the default resource list does); it owns a
 * crypto context and a key context. Certificates are decoded from DER, read
 * through numbered information ids and encoded again byte for byte.
 * Every call returns a toolkit status (R_ERROR_*, 0 on success).
 */
#ifndef HALV_INCLUDE_R_CERT_H
#define HALV_INCLUDE_R_CERT_H

#include <stdint.h>

#include "r_bio.h"
#include "r_cr.h"
#include "r_lib_ctx.h"
#include "r_mem.h"
#include "r_pkey.h"
#include "r_time.h"
#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct r_cert_ctx_st R_CERT_CTX;
typedef struct r_cert_st R_CERT;
typedef struct r_cert_st R_CERT_REQ;
typedef struct r_cert_name_st R_CERT_NAME;
typedef struct r_cert_name_entry_st R_CERT_NAME_ENTRY;
typedef struct r_cert_ext_st R_CERT_EXT;

/* Resource of the certificate context and its method kinds. */
#define R_CERT_RES_TYPE 900
#define R_CERT_RES_CTX 1

/* Certificate types and the type bits their methods are registered under. */
#define R_CERT_TYPE_NONE 0
#define R_CERT_TYPE_X509 1
#define R_CERT_TYPE_URL 3
#define R_CERT_TYPE_X509_B 4
#define R_CERT_TYPE_REQUEST 10

/* from-binary flag: the certificate may point into the caller's bytes. */
#define R_FLAG_SHARE_DATA 1
/* R_CERT_REQ_from_binary flags: the request keeps its own copy. */
#define R_CERT_REQ_FLAG_DEFAULT 0
/* Request information: a caller's pointer kept with the request (void *). */
#define R_CERT_REQ_INFO_POINTER 0x9000

/* Formats of R_CERT_read_bio and R_CERT_write_bio. */
#define R_CERT_FORMAT_DER 0
#define R_CERT_FORMAT_BASE64 256
#define R_CERT_FORMAT_TEXT 4096       /* text dump */
#define R_CERT_FORMAT_C_FUNCTION 4097 /* a C function that rebuilds the object */
#define R_CERT_FORMAT_C_ARRAYS 4098   /* subject, key and DER as C arrays */
#define R_CERT_FORMAT_C_ARRAY 4099    /* one static array of the DER */
#define R_CERT_FORMAT_C_BYTES 4100    /* the C byte list of the DER alone */
#define R_CERT_FORMAT_PEM 4352

/* Certificate context information ids (R_CERT_CTX_get_info, set_info). */
#define R_CERT_CTX_INFO_LIB_CTX 0
#define R_CERT_CTX_INFO_CR_CTX 2
#define R_CERT_CTX_INFO_PKEY_CTX 3
#define R_CERT_CTX_INFO_FLAGS 4
#define R_CERT_CTX_INFO_MEM 5
#define R_CERT_CTX_INFO_TIME_CTX 6
/* Context flags word. */
#define R_CERT_CTX_FLAG_UTF8_NAMES 0x1 /* name text parser: UTF8String for free-typed attributes */
#define R_CERT_CTX_FLAG_INHERIT 0x2    /* copied into every certificate made */
/* Context controls. */
#define R_CERT_CTX_CTRL_ADD_REF 10001
#define R_CERT_CTX_CTRL_RES_QUERY 10002

/* Certificate information ids (R_CERT_get_info). Typed results are an
 * R_CERT_INFO_TYPED record, R_ITEM results an R_ITEM, integer results an
 * int32_t; the bytes stay owned by the certificate. */
#define R_CERT_INFO_VERSION 1           /* int: 1, 2 or 3 */
#define R_CERT_INFO_SERIAL 2            /* R_ITEM: INTEGER content */
#define R_CERT_INFO_SIG_ALG 3           /* typed: inner AlgorithmIdentifier DER */
#define R_CERT_INFO_ISSUER 4            /* typed: issuer Name DER */
#define R_CERT_INFO_NOT_BEFORE 5        /* typed: time text, type 23 or 24 */
#define R_CERT_INFO_NOT_AFTER 6         /* typed: time text, type 23 or 24 */
#define R_CERT_INFO_SUBJECT 7           /* typed: subject Name DER */
#define R_CERT_INFO_SPKI 9              /* typed: subjectPublicKeyInfo DER */
#define R_CERT_INFO_ISSUER_UID 10       /* typed: BIT STRING content; empty when absent */
#define R_CERT_INFO_SUBJECT_UID 11      /* typed: BIT STRING content; empty when absent */
#define R_CERT_INFO_EXTENSIONS 12       /* typed: Extensions SEQUENCE DER; empty when absent */
#define R_CERT_INFO_OUTER_SIG_ALG 13    /* typed: signatureAlgorithm DER */
#define R_CERT_INFO_SIGNATURE 14        /* typed: signature bits without the unused-bits octet */
#define R_CERT_INFO_ITEM_25 25          /* int: 64 when never stored */
#define R_CERT_INFO_TBS 64              /* typed: TBSCertificate DER */
#define R_CERT_INFO_SIG_TAIL 65         /* typed: signatureAlgorithm DER then the signature BIT STRING */
#define R_CERT_INFO_ENCODING 127        /* typed: the whole certificate DER */
#define R_CERT_INFO_CALLER_FIRST 0x4700 /* R_ITEM: caller-kept items 0x4700 to 0x480F */
#define R_CERT_INFO_CALLER_LAST 0x480F
#define R_CERT_INFO_EXT_COUNT 0x8000      /* int: number of extensions */
#define R_CERT_INFO_EXT_BY_INDEX 32769    /* R_CERT_EXT *: fills the extension at its index */
#define R_CERT_INFO_EXT_BY_OID 32770      /* R_CERT_EXT *: fills the extension of its OID or number */
#define R_CERT_INFO_TYPE 32772            /* int */
#define R_CERT_INFO_CTX 32773             /* R_CERT_CTX * */
#define R_CERT_INFO_VERSION_TEXT 32774    /* const char *: "0x0", "0x1", "0x2" or "UNKNOWN" */
#define R_CERT_INFO_PKEY 32777            /* R_PKEY *: owned by the certificate */
#define R_CERT_INFO_ISSUER_COPY 32778     /* R_CERT_NAME *: a new copy, the caller's */
#define R_CERT_INFO_SUBJECT_COPY 32779    /* R_CERT_NAME *: a new copy, the caller's */
#define R_CERT_INFO_TYPE_B 32782          /* int: certificate type */
#define R_CERT_INFO_KEY_USAGE 32784       /* int: keyUsage bits; 10008 without keyUsage */
#define R_CERT_INFO_FLAGS 32788           /* int */
#define R_CERT_INFO_MEM 32790             /* R_MEM * */
#define R_CERT_INFO_CALLER_PROVIDER 32799 /* R_ITEM: caller-kept items 32799 to 32801 */
#define R_CERT_INFO_CALLER_END 32801
#define R_CERT_INFO_ISSUER_NAME 32803      /* R_CERT_NAME *: the cached issuer, owned by the certificate */
#define R_CERT_INFO_SUBJECT_NAME 32804     /* R_CERT_NAME *: the cached subject, owned by the certificate */
#define R_CERT_INFO_ATTRIBUTES 16          /* typed: request attributes (content of [0]); empty when absent */
#define R_CERT_INFO_ITEM_32787 32787       /* int: a caller's number kept with the certificate */
#define R_CERT_INFO_OUTER_ALG_ID 32775     /* int: outer signature algorithm (R_CR_ID_*) */
#define R_CERT_INFO_OUTER_DIGEST_ID 32776  /* int: its digest algorithm */
#define R_CERT_INFO_INFO_LIST 32780        /* R_CERT_INFO_PAIR[] ended by id 0: each read or set in turn */
#define R_CERT_INFO_METHOD 32781           /* const void *: the instance table */
#define R_CERT_INFO_ATTR_COUNT 32785       /* int: number of attribute items */
#define R_CERT_INFO_ATTR 32786             /* R_CERT_ATTR_RECORD: the attribute item at its index */
#define R_CERT_INFO_OUTER_ALG_OID 32789    /* R_ITEM: OID content of the outer algorithm */
#define R_CERT_INFO_INNER_ALG_ID 32792     /* int: signed part's signature algorithm */
#define R_CERT_INFO_INNER_DIGEST_ID 32793  /* int: its digest algorithm */
#define R_CERT_INFO_INNER_ALG_OID 32794    /* R_ITEM: OID content of the signed part's algorithm */
#define R_CERT_INFO_INNER_ALG_PARAMS 32795 /* R_ALG_PARAMS *: new, the caller's (R_ALG_PARAMS_free) */
#define R_CERT_INFO_OUTER_ALG_PARAMS 32796 /* R_ALG_PARAMS *: new, the caller's; carries RSA-PSS parameters */
#define R_CERT_INFO_ATTACHED 32802         /* an object with its own table (free, add reference, duplicate) */
#define R_CERT_INFO_REMOVE 0x4900          /* set: int sub-id of the item to remove */
/* R_ITEM: the first rfc822Name, dNSName or iPAddress of subjectAltName or
 * issuerAltName (content bytes, owned by the certificate). */
#define R_CERT_INFO_SAN_EMAIL 16897
#define R_CERT_INFO_SAN_DNS 16898
#define R_CERT_INFO_SAN_IP 16903
#define R_CERT_INFO_IAN_EMAIL 17409
#define R_CERT_INFO_IAN_DNS 17410
#define R_CERT_INFO_IAN_IP 17415
/* A selector of R_CERT_digest_info: the whole DER. */
#define R_CERT_DIGEST_WHOLE 32771

/* {id, value or out} pairs of R_CERT_INFO_INFO_LIST, ended by id 0. */
typedef struct r_cert_info_pair_st {
    int32_t id;
    void *value;
} R_CERT_INFO_PAIR;

/* An attribute item: index (-1 when setting: append), DER bytes. */
typedef struct r_cert_attr_record_st {
    int32_t index;
    const unsigned char *data;
    uint32_t len;
} R_CERT_ATTR_RECORD;

/* Typed information record. */
typedef struct r_cert_info_typed_st {
    int32_t type; /* ASN.1 tag or type number of the item */
    uint32_t len;
    unsigned char *data; /* owned by the object it was read from */
} R_CERT_INFO_TYPED;

/* ---- certificate context ---------------------------------------------- */
/* Makes a certificate context over a library context (its memory object
 * when mem is null); the caller releases it with R_CERT_CTX_delete. */
int R_CERT_CTX_new_ef(R_LIB_CTX *lib_ctx, R_MEM *mem, int reserved, int reserved2, R_CERT_CTX **out);
/* As R_CERT_CTX_new_ef with the library context's memory. */
int R_CERT_CTX_new(R_LIB_CTX *lib_ctx, int reserved, int reserved2, R_CERT_CTX **out);
/* Drops one reference; the context goes with the last one. */
int R_CERT_CTX_delete(R_CERT_CTX *ctx);
/* Context information (R_CERT_CTX_INFO_*): the objects handed out stay the
 * context's. set_info replaces the crypto, key or time context (taking the
 * caller's reference for the key context) or the flags word. */
int R_CERT_CTX_get_info(R_CERT_CTX *ctx, int id, void *out);
/* Sets context information id (R_CERT_CTX_INFO_*) from value as described above; 0 or a status. */
int R_CERT_CTX_set_info(R_CERT_CTX *ctx, int id, void *value);
/* Context controls: R_CERT_CTX_CTRL_ADD_REF (argument unused). */
int R_CERT_CTX_ctrl(R_CERT_CTX *ctx, int cmd, void *arg);

/* ---- certificates -------------------------------------------------------- */
/* Decodes one DER certificate of a type from data; *consumed gets the bytes
 * it took (bytes after it are not read). The certificate is the caller's
 * (R_CERT_delete). Malformed input gives R_ERROR_FAILED and no object. */
int R_CERT_from_binary_ef(R_CERT_CTX *ctx, R_MEM *mem, int flags, int type, unsigned int len, const unsigned char *data,
                          unsigned int *consumed, R_CERT **out);
/* As R_CERT_from_binary_ef with the context's memory. */
int R_CERT_from_binary_typed(R_CERT_CTX *ctx, int flags, int type, unsigned int len, const unsigned char *data,
                             unsigned int *consumed, R_CERT **out);
/* As R_CERT_from_binary_ef with the context's memory. */
int R_CERT_from_binary(R_CERT_CTX *ctx, int flags, int type, unsigned int len, const unsigned char *data,
                       unsigned int *consumed, R_CERT **out);
/* Decodes one DER PKCS #10 request (R_CERT_TYPE_REQUEST); the request is
 * the caller's (R_CERT_delete). Malformed input, or two extensionRequest
 * attributes, give R_ERROR_FAILED and no object. */
int R_CERT_REQ_from_binary(R_CERT_CTX *ctx, int flags, unsigned int len, const unsigned char *data,
                           unsigned int *consumed, R_CERT_REQ **out);
/* Allocates the DER with the certificate's memory object (information
 * R_CERT_INFO_MEM); the caller frees *out with R_MEM_free on that object. */
int R_CERT_to_binary(R_CERT *cert, unsigned char **out, unsigned int *out_len);
/* Drops one reference; the certificate goes with the last one. */
int R_CERT_delete(R_CERT *cert);
/* A new independent copy (the caller's). */
int R_CERT_dup_ef(R_CERT *cert, R_MEM *mem, int flags, R_CERT **out);
/* As R_CERT_dup_ef with the certificate's memory. */
int R_CERT_dup(R_CERT *cert, int flags, R_CERT **out);
/* Takes a reference: the certificate is read-only while shared. */
int R_CERT_ctrl(R_CERT *cert, int cmd, void *arg);
#define R_CERT_CTRL_ADD_REF 1
/* Reads a field (R_CERT_INFO_*) of a certificate, or with a context
 * (R_CERT_CTX *) its context information. */
int R_CERT_get_info(void *cert_or_ctx, int id, void *out);
/* Copies an R_ITEM or typed item into buffer (size bytes); *out_len gets
 * its length. R_ERROR_BUFFER_TOO_SMALL when it does not fit, R_ERROR_BAD_TYPE
 * for an id whose answer is not bytes. */
int R_CERT_get_info_bytes(R_CERT *cert, int id, unsigned char *buffer, unsigned int *out_len, unsigned int size);
/* Sets a field: the version (int32_t *: 1 to 3, a request 1), the serial
 * (R_ITEM: INTEGER content), names, times, subjectPublicKeyInfo, unique ids
 * and extensions (R_CERT_INFO_TYPED; names and keys must be one well-formed
 * element), a key (R_CERT_INFO_PKEY: an R_PKEY *, its public part is
 * encoded), a name object (R_CERT_INFO_ISSUER_COPY, _SUBJECT_COPY), the whole
 * DER (R_CERT_INFO_ENCODING, decoded afresh), caller-kept items, the flags
 * word and the other ids listed above. A changed field drops the signature
 * until R_CERT_sign runs again; the encoding is rebuilt on the next read.
 * R_ERROR_DENIED while the certificate is shared, R_ERROR_BAD_TYPE for an id
 * that cannot be set. */
int R_CERT_set_info(R_CERT *cert, int id, void *value);
/* Makes an empty certificate (or request, R_CERT_TYPE_REQUEST) to be built
 * through R_CERT_set_info and signed; the caller's (R_CERT_delete). */
int R_CERT_new_ef(R_CERT_CTX *ctx, R_MEM *mem, int type, R_CERT **out);
/* As R_CERT_new_ef with the context's memory. */
int R_CERT_new(R_CERT_CTX *ctx, int type, R_CERT **out);
/* Signs the certificate or request with a private key and a signature
 * algorithm (R_CR_ID_SHA256_RSA, _SHA256_RSA_PSS, _SHA256_ECDSA, ...): the
 * algorithm identifier is stored in the signed part and the signature
 * replaces any previous one. R_ERROR_DENIED while shared, R_ERROR_BAD_VALUE
 * when the key does not fit the algorithm. */
int R_CERT_sign(R_CERT *cert, R_PKEY *key, int sig_alg);
/* Checks the signature with the issuer's public key: *result 1 when it
 * verifies, else 0 (also for a key of another type). R_ERROR_BAD_DATA for a
 * signature whose length or structure does not fit the key. */
int R_CERT_verify_signature(R_CERT *cert, R_PKEY *key, int *result);

/* Status records of a certificate: {library << 24 | function << 12 |
 * reason}. R_CERT_CTX_put_error appends one (library 35 for certificate
 * findings) unless the certificate holds that finding already (same code,
 * file and line), so checking a certificate again and again, from many
 * threads at once, does not grow its list; R_CERT_next_status reads them in
 * the order first met (flag R_CERT_STATUS_ADVANCE moves on,
 * R_CERT_STATUS_LAST gives the one recorded last, also when it was held
 * already; R_ERROR_NOT_FOUND when none is left); R_CERT_clear_status empties
 * them. The list is guarded by the certificate's lock: with a mutex method
 * that makes no mutex (its function null, see r_state.h) nothing guards it,
 * and a certificate shared between threads must be checked from one of them
 * at a time. */
#define R_CERT_STATUS_LIB_CERT 35
#define R_CERT_STATUS_ADVANCE 1
#define R_CERT_STATUS_LAST 2
/* Appends a status record {library, function, reason} to the certificate unless it holds it already; 0 or a
 * status. */
int R_CERT_CTX_put_error(R_CERT *cert, int library, int function, int reason, const char *file, int line);
/* Reads the next (or, with R_CERT_STATUS_LAST, the last) status record into *out; 0 or R_ERROR_NOT_FOUND. */
int R_CERT_next_status(R_CERT *cert, int flags, int32_t *out);
/* Empties the certificate's status records (a null is ignored); 0 or a status. */
int R_CERT_clear_status(R_CERT *cert);

/* Orders two certificates by their encodings: 0 equal (also for one object
 * and for two nulls), -1 when a is null, 1 when b is null or an encoding
 * cannot be read; else shorter first, then the bytes. */
int R_CERT_compare(R_CERT *a, R_CERT *b);
/* 1 when R_CERT_compare gives 0, else 0. */
int R_CERT_is_equal(R_CERT *a, R_CERT *b);
/* Digests subjectPublicKeyInfo (id 9), the signed part (id 64) or the whole
 * DER (R_CERT_DIGEST_WHOLE) with a digest algorithm (R_CR_ID_*). With a
 * null out only *out_len (the digest length) is set; otherwise size is the
 * room at out and *out_len the bytes written. */
int R_CERT_digest_info(R_CERT *cert, int id, int digest_alg, unsigned int size, unsigned char *out,
                       unsigned int *out_len);
/* As R_CERT_digest_info over the whole DER (R_CERT_DIGEST_WHOLE). */
int R_CERT_get_fingerprint(R_CERT *cert, int digest_alg, unsigned int size, unsigned char *out, unsigned int *out_len);
/* The public key as a new key object (the caller's, R_PKEY_delete). */
int R_CERT_get_pkey_ef(R_CERT *cert, R_MEM *mem, int flags, R_PKEY **out);
/* As R_CERT_get_pkey_ef with the certificate's memory. */
int R_CERT_get_pkey(R_CERT *cert, int flags, R_PKEY **out);
/* The issuer or subject name object with a reference for the caller
 * (released with R_CERT_NAME_delete). */
int R_CERT_get_issuer_name_ef(R_CERT *cert, R_MEM *mem, int reserved, R_CERT_NAME **out);
/* As R_CERT_get_issuer_name_ef: the caller releases *out with R_CERT_NAME_delete. */
int R_CERT_get_issuer_name(R_CERT *cert, R_CERT_NAME **out);
/* The subject name with a reference for the caller (R_CERT_NAME_delete); mem and reserved are unused. */
int R_CERT_get_subject_name_ef(R_CERT *cert, R_MEM *mem, int reserved, R_CERT_NAME **out);
/* As R_CERT_get_subject_name_ef: the caller releases *out with R_CERT_NAME_delete. */
int R_CERT_get_subject_name(R_CERT *cert, R_CERT_NAME **out);
/* The issuer or subject in the reverse text form ("CN=host,O=Example,C=US"),
 * NUL-terminated; R_ERROR_BUFFER_TOO_SMALL when size bytes are too few. */
int R_CERT_issuer_to_string(R_CERT *cert, unsigned int size, char *buffer);
/* As R_CERT_issuer_to_string for the subject. */
int R_CERT_subject_to_string(R_CERT *cert, unsigned int size, char *buffer);
/* Sets a time object from notBefore or notAfter. */
int R_CERT_get_not_before(R_CERT *cert, R_TIME *time);
/* As R_CERT_get_not_before for notAfter; 0 or a status. */
int R_CERT_get_not_after(R_CERT *cert, R_TIME *time);
/* Reads one certificate from a channel in R_CERT_FORMAT_DER, _BASE64 or
 * _PEM ("CERTIFICATE" block); the certificate is the caller's. */
int R_CERT_read_bio_ef(R_CERT_CTX *ctx, R_MEM *mem, R_BIO *bio, int type, int format, R_CERT **out);
/* As R_CERT_read_bio_ef with the context's memory; the caller frees *out with R_CERT_delete. */
int R_CERT_read_bio(R_CERT_CTX *ctx, R_BIO *bio, int type, int format, R_CERT **out);
/* Writes the certificate or request in R_CERT_FORMAT_DER, _BASE64 (options:
 * line style, null for LF), _PEM, as a text dump (R_CERT_FORMAT_TEXT) or as
 * C source (R_CERT_FORMAT_C_*; options: the C identifier, null for the
 * default). Text from the certificate is written by its length with control
 * characters escaped. R_ERROR_NOT_IMPLEMENTED for other formats,
 * R_ERROR_BAD_DATA for a malformed extension value, R_ERROR_IO on a short
 * write. */
int R_CERT_write_bio(R_CERT *cert, R_BIO *bio, int format, void *options);
/* Prints every extension of a certificate or request as text (format
 * R_CERT_FORMAT_TEXT only), indent spaces deep; R_ERROR_BAD_DATA for a
 * malformed extension value (the extensions before it stay written). */
int R_CERT_print_extensions(R_CERT *cert, int indent, R_BIO *bio, int format);

/* ---- names ---------------------------------------------------------------- */
/* Name information ids (R_CERT_NAME_get_info). */
#define R_CERT_NAME_INFO_ZERO 1       /* int: 0 */
#define R_CERT_NAME_INFO_CTX 2        /* R_CERT_CTX * */
#define R_CERT_NAME_INFO_RDN_COUNT 10 /* int */
#define R_CERT_NAME_INFO_MEM 84       /* R_MEM * */
#define R_CERT_NAME_INFO_HASH 80      /* uint32_t: the SHA-1 name hash */
#define R_CERT_NAME_INFO_HASH_SHA1 82 /* uint32_t: the SHA-1 name hash */
#define R_CERT_NAME_INFO_HASH_MD5 83  /* uint32_t: the MD5 name hash */
/* Text modes of R_CERT_NAME_to_text. */
#define R_CERT_NAME_TEXT_REVERSE 1 /* last RDN first, "," and "+", RFC 2253 escapes */
#define R_CERT_NAME_TEXT_ONELINE 2 /* first RDN first, ";" and "+" */
/* Most entries one RDN holds in a name built by editing. */
#define R_CERT_NAME_MAX_RDN_ENTRIES 10

/* Decodes a DER Name; the name is the caller's (R_CERT_NAME_delete). */
int R_CERT_NAME_from_binary(R_CERT_CTX *ctx, R_MEM *mem, unsigned int len, const unsigned char *data,
                            unsigned int *consumed, R_CERT_NAME **out);
/* The Name's DER: the bytes it was decoded from. With a null buffer only
 * *out_len is set; R_ERROR_BUFFER_TOO_SMALL when size is short. */
int R_CERT_NAME_to_binary(R_CERT_NAME *name, unsigned int size, unsigned char *buffer, unsigned int *out_len);
/* An empty name (no RDNs), the caller's. */
int R_CERT_NAME_new(R_CERT_CTX *ctx, R_MEM *mem, R_CERT_NAME **out);
/* Parses a name written in the reverse text form ("CN=a+OU=b,O=c": the last
 * RDN of the text becomes RDN 0); R_ERROR_BAD_DATA for malformed text,
 * R_ERROR_NOT_FOUND for an unknown attribute short name. */
int R_CERT_NAME_from_text(R_CERT_CTX *ctx, R_MEM *mem, const char *text, R_CERT_NAME **out);
/* Adds a copy of an entry: at rdn equal to the RDN count as a new last
 * RDN; else position 0 inserts a new RDN at rdn, a higher position inserts
 * into RDN rdn. R_ERROR_BAD_VALUE for an RDN index out of range,
 * R_ERROR_BAD_RANGE for a position out of range or an eleventh entry. */
int R_CERT_NAME_add_entry(R_CERT_NAME *name, int rdn, int position, R_CERT_NAME_ENTRY *entry);
/* Removes an RDN; later RDNs move down. */
int R_CERT_NAME_delete_rdn(R_CERT_NAME *name, int rdn);
/* Releases one reference and clears the caller's pointer (null-safe). */
int R_CERT_NAME_delete(R_CERT_NAME **name);
/* Takes a reference for the caller. */
int R_CERT_NAME_add_ref(R_CERT_NAME *name);
/* Reads name information id (R_CERT_NAME_INFO_*) into *out, owned by the name; 0 or a status. The
 * name hashes are the first four digest bytes of the name's DER as a little-endian number;
 * R_ERROR_FAILED when the name's context has no crypto context. */
int R_CERT_NAME_get_info(R_CERT_NAME *name, int id, void *out);
/* Number of entries of an RDN (a negative index: the number of RDNs);
 * R_ERROR_BAD_RANGE for an index at or past the RDN count. */
int R_CERT_NAME_get_entry_count(R_CERT_NAME *name, int rdn, int *out);
/* A new entry object with copies of the type and value of (rdn, index);
 * the caller releases it with R_CERT_NAME_ENTRY_delete. */
int R_CERT_NAME_get_entry(R_CERT_NAME *name, int rdn, int index, R_CERT_NAME_ENTRY **out);
/* The name as text in a mode (R_CERT_NAME_TEXT_*); NUL-terminated;
 * R_ERROR_BUFFER_TOO_SMALL when size bytes are too few. */
int R_CERT_NAME_to_text(R_CERT_NAME *name, int mode, unsigned int size, char *buffer);
/* The reverse text form. */
int R_CERT_NAME_to_string(R_CERT_NAME *name, unsigned int size, char *buffer);

/* Entry information: the attribute type (OID content, tag 6) and value
 * (content bytes, tag of the value) as R_CERT_NAME_ENTRY_ITEM records. */
#define R_CERT_NAME_ENTRY_INFO_TYPE 1
#define R_CERT_NAME_ENTRY_INFO_VALUE 2
#define R_CERT_NAME_ENTRY_INFO_MEM 3
typedef struct r_cert_name_entry_item_st {
    int32_t tag;
    const unsigned char *data; /* owned by the entry */
    uint32_t len;
} R_CERT_NAME_ENTRY_ITEM;
/* Fills the R_CERT_NAME_ENTRY_ITEM at out for id (R_CERT_NAME_ENTRY_INFO_*, bytes the entry's); 0 or an error. */
int R_CERT_NAME_ENTRY_get_info(R_CERT_NAME_ENTRY *entry, int id, void *out);
/* Sets the type or value from a record, copying the bytes. */
int R_CERT_NAME_ENTRY_set_info(R_CERT_NAME_ENTRY *entry, int id, void *value);
/* Frees the entry and clears the caller's pointer (null-safe). */
int R_CERT_NAME_ENTRY_delete(R_CERT_NAME_ENTRY **entry);
/* Makes an empty entry bound to a certificate context. */
int R_CERT_NAME_ENTRY_new(R_CERT_CTX *ctx, R_MEM *mem, R_CERT_NAME_ENTRY **out);

/* ---- extension objects ---------------------------------------------------- */
/* Extension object numbers of the toolkit's extension table. */
#define R_CERT_EXT_SUBJECT_KEY_ID 16398
#define R_CERT_EXT_KEY_USAGE 16399
#define R_CERT_EXT_SUBJECT_ALT_NAME 16401
#define R_CERT_EXT_ISSUER_ALT_NAME 16402
#define R_CERT_EXT_BASIC_CONSTRAINTS 16403
#define R_CERT_EXT_CRL_DIST_POINTS 16415
#define R_CERT_EXT_AUTHORITY_KEY_ID 16419
#define R_CERT_EXT_EXT_KEY_USAGE 16421
#define R_CERT_EXT_AUTHORITY_INFO 16515
#define R_CERT_EXT_OCSP_RESPONSES 16538

/* Extension information ids (R_CERT_EXT_get_info). */
#define R_CERT_EXT_INFO_AKI_KEY_ID 1         /* R_ITEM */
#define R_CERT_EXT_INFO_AKI_ISSUER 2         /* R_ITEM: the directoryName, whole */
#define R_CERT_EXT_INFO_AKI_SERIAL 3         /* R_ITEM */
#define R_CERT_EXT_INFO_KEY_USAGE_BITS 16399 /* int */
#define R_CERT_EXT_INFO_SAN_FIRST 0x4200     /* + general-name tag: R_ITEM of the first such name */
#define R_CERT_EXT_INFO_IAN_FIRST 0x4400     /* the same for issuerAltName */
#define R_CERT_EXT_INFO_AUX 32769            /* int */
#define R_CERT_EXT_INFO_VALUE 32770          /* R_ITEM: extnValue content */
#define R_CERT_EXT_INFO_OID 32771            /* R_ITEM: OID content */
#define R_CERT_EXT_INFO_NUMBER 32772         /* int: object number, -1 unknown */
#define R_CERT_EXT_INFO_NAME 32773           /* const char *: long name */
#define R_CERT_EXT_INFO_CRITICAL 32774       /* int */
#define R_CERT_EXT_INFO_CA 32775             /* int: basicConstraints cA */
#define R_CERT_EXT_INFO_PATH_LEN 32776       /* int: pathLenConstraint; 10009 when absent */
#define R_CERT_EXT_INFO_SKI 32777            /* R_ITEM */
#define R_CERT_EXT_INFO_OCSP_TYPES 32778     /* int bits: 0x1 id-pkix-ocsp-basic */
#define R_CERT_EXT_INFO_ENUMERATED 32779     /* int */
#define R_CERT_EXT_INFO_MEM 32780            /* R_MEM * */

/* ---- time objects ---------------------------------------------------------- */
/* The time context is the library context's read-only snapshot; released
 * with R_LIB_CTX_release. */
int R_TIME_CTX_new(R_LIB_CTX *lib_ctx, int reserved, R_LIB_CTX **out);
/* Releases a time context (as R_LIB_CTX_delete); always 0. */
int R_LIB_CTX_release(R_LIB_CTX *ctx);
/* A time object (resource (500, 2)) of the time context; format 0 or a
 * form (R_TIME_FMT_*) the resource must support. The caller releases it
 * with R_TIME_delete. */
int R_TIME_new_ef(R_LIB_CTX *time_ctx, R_MEM *mem, int format, R_TIME **out);
/* As R_TIME_new_ef with the time context's memory and format 0. */
int R_TIME_new(R_LIB_CTX *time_ctx, R_TIME **out);
/* Writes the instant in a form (R_TIME_FMT_*) into buffer (size bytes). */
int R_TIME_export(R_TIME *time, int format, unsigned char *buffer, unsigned int *out_len, unsigned int size);

#ifdef __cplusplus
}
#endif

#endif
