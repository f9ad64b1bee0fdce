/*
 * OCSP (RFC 6960) requests and responses: built field by field, encoded to
 * DER, decoded from DER, signed, verified and printed as text.
 *
 * An OCSP context is made from a library context that holds the OCSP
 * resource (4600, 1) (the default resource list does); requests and
 * responses are made from it and keep a pointer to it, so the context must
 * outlive them. Fields are read and written through numbered information
 * ids (R_OCSP_REQ_INFO_*, R_OCSP_RESP_INFO_*). Every call returns a toolkit
 * status (R_ERROR_*, 0 on success).
 *
 * Times are GeneralizedTime text "YYYYMMDDhhmmssZ" (R_OCSP_TIME).
 */
#ifndef HALV_INCLUDE_R_OCSP_H
#define HALV_INCLUDE_R_OCSP_H

#include <stdint.h>

#include "r_bio.h"
#include "r_cert.h"
#include "r_lib_ctx.h"
#include "r_mem.h"
#include "r_pkey.h"
#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct r_ocsp_ctx_st R_OCSP_CTX;
typedef struct r_ocsp_msg_st R_OCSP_REQ;
typedef struct r_ocsp_msg_st R_OCSP_RESP;

#define R_OCSP_RES_TYPE 4600
#define R_OCSP_RES_SUBTYPE 1

/* The most single requests or responses, and the most certificates, one
 * message may hold; decoding more gives R_ERROR_BAD_DATA, adding more
 * R_ERROR_BAD_RANGE. */
#define R_OCSP_MAX_SINGLES 1024
#define R_OCSP_MAX_CERTS 64
/* The length of a fresh nonce. */
#define R_OCSP_NONCE_LEN 20

/* ---- context information -------------------------------------------------- */
#define R_OCSP_CTX_INFO_DIGEST \
    32769 /* int32_t: CertID digest: R_CR_ID_MD5, _SHA1 (default), _SHA256, _SHA384, _SHA512 */
#define R_OCSP_CTX_INFO_NUMBER 32770   /* int32_t: a non-negative number kept for callers */
#define R_OCSP_CTX_INFO_FLAGS 32771    /* uint32_t below 16: R_OCSP_FLAG_* */
#define R_OCSP_CTX_INFO_LIB_CTX 32772  /* get: R_LIB_CTX * (the snapshot) */
#define R_OCSP_CTX_INFO_CERT_CTX 32773 /* get: R_CERT_CTX *, owned by the context */
#define R_OCSP_CTX_INFO_CR_CTX 32774   /* get: R_CR_CTX *, owned by the context */
#define R_OCSP_CTX_INFO_MEM 32775      /* get: R_MEM * */

/* Message flags (context flags: the default of every request made). */
#define R_OCSP_FLAG_NO_NONCE 0x1

/* ---- certificate status and revocation reasons ---------------------------- */
#define R_OCSP_CERT_GOOD 0
#define R_OCSP_CERT_REVOKED 1
#define R_OCSP_CERT_UNKNOWN 2

/* responseStatus values. */
#define R_OCSP_RESP_SUCCESSFUL 0
#define R_OCSP_RESP_MALFORMED 1
#define R_OCSP_RESP_INTERNAL_ERROR 2
#define R_OCSP_RESP_TRY_LATER 3
#define R_OCSP_RESP_SIG_REQUIRED 5
#define R_OCSP_RESP_UNAUTHORIZED 6

/* A GeneralizedTime text, NUL-terminated; empty when absent. */
typedef struct r_ocsp_time_st {
    char text[16];
} R_OCSP_TIME;

/* A CertID: the digest (R_CR_ID_*) and its three values. Bytes read from a
 * message are the message's and stay valid until it changes. */
typedef struct r_ocsp_cert_id_st {
    int32_t hash_alg;
    R_ITEM issuer_name_hash;
    R_ITEM issuer_key_hash;
    R_ITEM serial; /* INTEGER content */
} R_OCSP_CERT_ID;

/* One single request or single response (R_OCSP_REQ_INFO_SINGLE,
 * R_OCSP_RESP_INFO_SINGLE): index, CertID, its extensions (the Extensions
 * SEQUENCE DER, len 0 when none) and, for responses, the status, the
 * revocation time and reason (CRLReason; 0 also when absent: reason 0 is never
 * written), thisUpdate and nextUpdate (empty when absent). */
typedef struct r_ocsp_single_st {
    int32_t index;
    R_OCSP_CERT_ID cert_id;
    R_ITEM extensions;
    int32_t status;
    R_OCSP_TIME revocation_time;
    int32_t reason;
    R_OCSP_TIME this_update;
    R_OCSP_TIME next_update;
} R_OCSP_SINGLE;

/* One message extension: its index (by-index reads), OID content, the
 * critical flag and the extnValue content. */
typedef struct r_ocsp_ext_st {
    int32_t index;
    R_ITEM oid;
    int32_t critical;
    R_ITEM value;
} R_OCSP_EXT;

/* requestorName / a certificate in a list: {choice or index, bytes}. */
typedef struct r_ocsp_general_name_st {
    int32_t choice; /* 1 rfc822Name, 2 dNSName, 4 directoryName (Name DER), 6 URI; -1 the whole GeneralName DER */
    R_ITEM value;
} R_OCSP_GENERAL_NAME;

typedef struct r_ocsp_cert_at_st {
    int32_t index;
    R_CERT *cert;
} R_OCSP_CERT_AT;
#define R_OCSP_CERT_FIRST 0
#define R_OCSP_CERT_LAST 1

/* responderID: {0, Name DER} byName or {1, key hash} byKey. */
typedef struct r_ocsp_responder_id_st {
    int32_t kind;
    R_ITEM value;
} R_OCSP_RESPONDER_ID;

/* ---- request information -------------------------------------------------- */
#define R_OCSP_REQ_INFO_VERSION 32869       /* int32_t: 0 (v1) only */
#define R_OCSP_REQ_INFO_EXTENSIONS 32870    /* R_ITEM: Extensions SEQUENCE DER (len 0: none); get runs the nonce rule */
#define R_OCSP_REQ_INFO_EXT_COUNT 32871     /* get: int32_t */
#define R_OCSP_REQ_INFO_EXT_BY_INDEX 32872  /* get: R_OCSP_EXT at its index */
#define R_OCSP_REQ_INFO_EXT_BY_OID 32873    /* get: R_OCSP_EXT of its OID */
#define R_OCSP_REQ_INFO_ADD_EXT 32874       /* set: R_OCSP_EXT, replacing one of the same OID */
#define R_OCSP_REQ_INFO_REMOVE_EXT 32875    /* set: R_OCSP_EXT whose OID is removed */
#define R_OCSP_REQ_INFO_SINGLE_COUNT 32876  /* get: int32_t */
#define R_OCSP_REQ_INFO_SINGLE 32877        /* get: R_OCSP_SINGLE at its index */
#define R_OCSP_REQ_INFO_ADD_SINGLE 32878    /* set: R_OCSP_SINGLE appended (CertID and extensions) */
#define R_OCSP_REQ_INFO_CLEAR_SINGLES 32879 /* set: null, removes every single request */
#define R_OCSP_REQ_INFO_REQUESTOR 32880     /* R_OCSP_GENERAL_NAME; set with len 0 removes it */
#define R_OCSP_REQ_INFO_NONCE 32881         /* R_ITEM: extnValue content of id-pkix-ocsp-nonce */
#define R_OCSP_REQ_INFO_CERT_COUNT 32882    /* get: int32_t */
#define R_OCSP_REQ_INFO_CERT 32883          /* get: R_OCSP_CERT_AT (decoded on first access, the message's) */
#define R_OCSP_REQ_INFO_ADD_CERT 32884      /* set: R_OCSP_CERT_AT {R_OCSP_CERT_FIRST or _LAST, cert} (copied) */
#define R_OCSP_REQ_INFO_CLEAR_CERTS 32885   /* set: null */
#define R_OCSP_REQ_INFO_SIGNATURE 32886     /* R_ITEM: signature bits; set len 0 removes signature and algorithm */
#define R_OCSP_REQ_INFO_SIG_ALG 32887       /* get: int32_t signature algorithm id (R_CR_ID_*) */
#define R_OCSP_REQ_INFO_SIG_DIGEST 32888    /* get: int32_t its digest id */
#define R_OCSP_REQ_INFO_FLAGS 32889         /* uint32_t: R_OCSP_FLAG_* */
#define R_OCSP_REQ_INFO_CTX 32890           /* get: R_OCSP_CTX * */
#define R_OCSP_REQ_INFO_MEM 32891           /* get: R_MEM * */

/* ---- response information ------------------------------------------------- */
#define R_OCSP_RESP_INFO_STATUS 33069     /* int32_t responseStatus (0 .. 255) */
#define R_OCSP_RESP_INFO_EXTENSIONS 33070 /* R_ITEM: as for requests, no nonce rule */
#define R_OCSP_RESP_INFO_EXT_COUNT 33071
#define R_OCSP_RESP_INFO_EXT_BY_INDEX 33072
#define R_OCSP_RESP_INFO_EXT_BY_OID 33073
#define R_OCSP_RESP_INFO_ADD_EXT 33074
#define R_OCSP_RESP_INFO_REMOVE_EXT 33075
#define R_OCSP_RESP_INFO_SINGLE_COUNT 33076
#define R_OCSP_RESP_INFO_SINGLE 33077 /* get: R_OCSP_SINGLE at its index; set (33078): appended */
#define R_OCSP_RESP_INFO_ADD_SINGLE 33078
#define R_OCSP_RESP_INFO_CLEAR_SINGLES 33079
#define R_OCSP_RESP_INFO_VERSION 33080
#define R_OCSP_RESP_INFO_RESPONDER_ID 33081 /* R_OCSP_RESPONDER_ID */
#define R_OCSP_RESP_INFO_PRODUCED_AT 33082  /* R_OCSP_TIME */
#define R_OCSP_RESP_INFO_NONCE 33083
#define R_OCSP_RESP_INFO_CERT_COUNT 33084
#define R_OCSP_RESP_INFO_CERT 33085 /* get: R_OCSP_CERT_AT; set (33086): R_OCSP_CERT_AT */
#define R_OCSP_RESP_INFO_ADD_CERT 33086
#define R_OCSP_RESP_INFO_CLEAR_CERTS 33087
#define R_OCSP_RESP_INFO_SIGNATURE 33088
#define R_OCSP_RESP_INFO_SIG_ALG 33089
#define R_OCSP_RESP_INFO_SIG_DIGEST 33090
#define R_OCSP_RESP_INFO_CTX 33091
#define R_OCSP_RESP_INFO_FLAGS 33092
#define R_OCSP_RESP_INFO_MEM 33093
#define R_OCSP_RESP_INFO_TYPE 33094 /* get: R_ITEM responseType OID content; R_ERROR_NOT_FOUND without responseBytes */

/* ---- context ------------------------------------------------------------- */
/* Makes an OCSP context through resource (4600, 1) of lib_ctx (memory: mem or
 * the library's); the caller frees it with R_OCSP_CTX_free after its messages. */
int R_OCSP_CTX_new(R_LIB_CTX *lib_ctx, R_MEM *mem, R_OCSP_CTX **out);
/* Frees the context (a null is ignored). */
int R_OCSP_CTX_free(R_OCSP_CTX *ctx);
/* Reads context information id (R_OCSP_CTX_INFO_*); R_ERROR_BAD_VALUE for others. */
int R_OCSP_CTX_get_info(R_OCSP_CTX *ctx, int id, void *out);
/* Sets context information id; R_ERROR_BAD_VALUE for others and for values out of range. */
int R_OCSP_CTX_set_info(R_OCSP_CTX *ctx, int id, const void *value);

/* ---- CertID ------------------------------------------------------------------ */
/* Computes the CertID of cert issued by issuer with the context's digest into
 * id; the bytes are written to buf (at least 2 * 64 bytes plus the serial's
 * length: size), which id then points into. R_ERROR_BUFFER_TOO_SMALL when short. */
int R_OCSP_CERT_ID_compute(R_OCSP_CTX *ctx, R_CERT *cert, R_CERT *issuer, R_OCSP_CERT_ID *id, unsigned char *buf,
                           unsigned int size);

/* ---- requests ------------------------------------------------------------------ */
/* Makes an empty request (its flags the context's); the caller's (R_OCSP_REQ_free). */
int R_OCSP_REQ_new(R_OCSP_CTX *ctx, R_OCSP_REQ **out);
int R_OCSP_REQ_free(R_OCSP_REQ *req);
/* Reads request information id (R_OCSP_REQ_INFO_*); R_ERROR_NOT_FOUND for an absent field. */
int R_OCSP_REQ_get_info(R_OCSP_REQ *req, int id, void *out);
/* Sets request information id. */
int R_OCSP_REQ_set_info(R_OCSP_REQ *req, int id, const void *value);
/* Decodes one OCSPRequest, replacing every field; *consumed gets the bytes taken. */
int R_OCSP_REQ_from_binary(R_OCSP_REQ *req, unsigned int len, const unsigned char *data, unsigned int *consumed);
/* Encodes the request (the nonce rule runs first) into buffer (size bytes);
 * a null buffer asks for the length only. */
int R_OCSP_REQ_to_binary(R_OCSP_REQ *req, unsigned int size, unsigned char *buffer, unsigned int *out_len);
/* Signs with key and R_CR_ID_SHA1_RSA, _SHA1_DSA or _SHA256_RSA (R_ERROR_BAD_VALUE for
 * others); a signer certificate (or null) sets requestorName when unset and goes first in the certificates. */
int R_OCSP_REQ_sign(R_OCSP_REQ *req, R_CERT *signer, R_PKEY *key, int sig_alg);
/* Verifies the request signature with key: *valid 1 when it matches, else 0; R_ERROR_NOT_FOUND as
 * for responses. */
int R_OCSP_REQ_verify(R_OCSP_REQ *req, R_PKEY *key, int *valid);
/* Writes the request as text to bio (the nonce rule runs first). */
int R_OCSP_REQ_print(R_OCSP_REQ *req, R_BIO *bio);

/* ---- responses ------------------------------------------------------------------ */
/* Makes an empty response whose responseType is id-pkix-ocsp-basic; the caller's (R_OCSP_RESP_free). */
int R_OCSP_RESP_new(R_OCSP_CTX *ctx, R_OCSP_RESP **out);
int R_OCSP_RESP_free(R_OCSP_RESP *resp);
int R_OCSP_RESP_get_info(R_OCSP_RESP *resp, int id, void *out);
int R_OCSP_RESP_set_info(R_OCSP_RESP *resp, int id, const void *value);
/* Decodes one OCSPResponse: a response without responseBytes carries only its
 * status; a responseType other than basic gives R_ERROR_NOT_SUPPORTED. */
int R_OCSP_RESP_from_binary(R_OCSP_RESP *resp, unsigned int len, const unsigned char *data, unsigned int *consumed);
/* Encodes the response (responseStatus must be set, R_ERROR_FAILED otherwise). */
int R_OCSP_RESP_to_binary(R_OCSP_RESP *resp, unsigned int size, unsigned char *buffer, unsigned int *out_len);
/* Signs the ResponseData with key and an algorithm as R_OCSP_REQ_sign; a
 * responder certificate (or null) goes first in the certificates. */
int R_OCSP_RESP_sign(R_OCSP_RESP *resp, R_CERT *responder, R_PKEY *key, int sig_alg);
/* Verifies the response signature with key: *valid 1 when it matches, else 0;
 * R_ERROR_NOT_FOUND when the signature, its algorithm or the signed ResponseData is
 * missing, or a field changed since the response was signed or decoded. */
int R_OCSP_RESP_verify(R_OCSP_RESP *resp, R_PKEY *key, int *valid);
/* Writes the response as text to bio. */
int R_OCSP_RESP_print(R_OCSP_RESP *resp, R_BIO *bio);

#ifdef __cplusplus
}
#endif

#endif
