/*
 * Certificate stores: a store keeps an ordered list of providers that hold
 * entry records (a certificate, a CRL, a private key, a key identifier, a
 * record value and a category mask) and a cache of the entries it has found
 * or that were added through it. Callers work through search objects: they
 * set criteria, walk the matches one by one, read the current record, and
 * add, update or remove records.
 *
 * Names are compared by their DER first and, when that differs, by the
 * name-matching rules for certificates (attribute values of the string types
 * compared without regard to ASCII case, to leading and trailing spaces or
 * to runs of inner spaces, and across string types).
 *
 * Every call returns a toolkit status (R_ERROR_*, 0 on success).
 */
#ifndef HALV_INCLUDE_R_STORE_H
#define HALV_INCLUDE_R_STORE_H

#include <stdint.h>

#include "r_cert.h"
#include "r_crl.h"
#include "r_lib_ctx.h"
#include "r_mem.h"
#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct r_cert_store_ctx_st R_CERT_STORE_CTX;
typedef struct r_store_search_st R_STORE_SEARCH;

/* Resources: the store (2600, 1) and its providers (2600, 2) by id. */
#define R_STORE_RES_TYPE 2600
#define R_STORE_RES_STORE 1
#define R_STORE_RES_PROVIDER 2
#define R_STORE_PROVIDER_ID_LIST 0x2
#define R_STORE_PROVIDER_ID_DIR 0x4
#define R_STORE_PROVIDER_ID_RESOURCE 0x10

/* Search kinds (R_STORE_search_first). */
#define R_STORE_KIND_ISSUER_SERIAL 1     /* data: issuer R_CERT_NAME *, data2/len: serial INTEGER content */
#define R_STORE_KIND_WALK 2              /* the cached entries of the wanted type in cache order */
#define R_STORE_KIND_KEY_ID 4            /* data/len: subjectKeyIdentifier bytes (equal length and bytes) */
#define R_STORE_KIND_SUBJECT 41217       /* data: R_CERT_NAME * of the subject */
#define R_STORE_KIND_ISSUER 41218        /* data: R_CERT_NAME * of the issuer (with R_STORE_CRITERIA_CRL: CRLs) */
#define R_STORE_KIND_PUBLIC_KEY 41219    /* data: R_PKEY * */
#define R_STORE_KIND_FINGERPRINT 41220   /* data/len: the fingerprint with the store's digest (equal length) */
#define R_STORE_KIND_KEY_HASH 41221      /* data/len: SHA-1 of the subjectPublicKeyInfo DER */
#define R_STORE_KIND_CERT 41265          /* data: R_CERT * with the same encoding */
#define R_STORE_KIND_CALLER 8465         /* the caller's match function (field R_STORE_FIELD_MATCH) */
#define R_STORE_KIND_CACHED_KEY_ID 42001 /* data/len: key identifier of cached entries only */

/* Criteria flags. */
#define R_STORE_CRITERIA_CRL 0x1 /* search CRLs instead of certificates */

/* Criteria of a first search. The objects and bytes stay the caller's and
 * must live until the search ends. */
typedef struct R_STORE_CRITERIA {
    uint32_t mask;              /* category mask: an entry must share a bit */
    const void *data;           /* a name, a certificate, a key or bytes, by kind */
    const unsigned char *data2; /* the serial number of kind 1 */
    unsigned int len;           /* length of the bytes (of data2 for kind 1) */
    int32_t flags;              /* R_STORE_CRITERIA_* */
} R_STORE_CRITERIA;

/* An entry record as a search shows it (field R_STORE_FIELD_RECORD): the
 * objects and bytes belong to the search and change with its next step. */
typedef struct R_STORE_RECORD {
    R_CERT *cert;
    unsigned int key_id_len;
    const unsigned char *key_id;
    int32_t value;
    uint32_t mask;
    R_PKEY *key;
    R_CRL *crl;
    R_CERT_NAME *name;
} R_STORE_RECORD;

/* A caller's match (kind R_STORE_KIND_CALLER): 0 when the record matches. */
typedef int (*R_STORE_MATCH_FN)(const R_STORE_CRITERIA *criteria, const R_STORE_RECORD *record);

/* Search fields (R_STORE_search_get_field, R_STORE_search_set_field). The
 * certificate, key and CRL are handed out with a new reference (the
 * caller's); setting one hands the caller's reference to the search. */
#define R_STORE_FIELD_STORE 1     /* R_CERT_STORE_CTX * (read only) */
#define R_STORE_FIELD_POSITION 2  /* int: the current node's position in cache order, -1 none (read only) */
#define R_STORE_FIELD_RECORD 3    /* R_STORE_RECORD (read only) */
#define R_STORE_FIELD_CERT 4      /* R_CERT * */
#define R_STORE_FIELD_KEY_ID 5    /* R_ITEM: key identifier (the bytes are the search's) */
#define R_STORE_FIELD_VALUE 6     /* int32_t: record value */
#define R_STORE_FIELD_MASK 7      /* uint32_t: category mask */
#define R_STORE_FIELD_MATCH 8     /* R_STORE_MATCH_FN */
#define R_STORE_FIELD_KEY 9       /* R_PKEY * */
#define R_STORE_FIELD_CRL 10      /* R_CRL * */
#define R_STORE_FIELD_PROVIDER 11 /* int: provider restriction, -1 any */
#define R_STORE_FIELD_MEM 12      /* R_MEM * (read only) */
/* Record value bits read by path verification. */
#define R_STORE_VALUE_TRUSTED 0x1
#define R_STORE_VALUE_EV_ANCHOR 0x8

/* Store information ids. */
#define R_STORE_INFO_LIB_CTX 1    /* R_LIB_CTX * (read only) */
#define R_STORE_INFO_DIGEST 2     /* int: fingerprint digest (R_CR_ID_*, SHA-1 at creation) */
#define R_STORE_INFO_NODE_COUNT 3 /* int: cached entries (read only) */
#define R_STORE_INFO_CERT_CTX 5   /* R_CERT_CTX *: set takes a reference */
#define R_STORE_INFO_MEM 10       /* R_MEM * */

/* Store controls. */
#define R_STORE_CTRL_ADD_PROVIDER 3    /* argument: R_STORE_PROVIDER_SETTINGS * */
#define R_STORE_CTRL_REMOVE_PROVIDER 4 /* argument: int * provider number */
#define R_STORE_LOCK_WRITE 4

/* Provider kinds and settings (R_STORE_CTRL_ADD_PROVIDER). */
#define R_STORE_PROVIDER_LIST 1           /* in memory; the only kind that takes additions */
#define R_STORE_PROVIDER_DIR 2            /* a hashed directory, read only */
#define R_STORE_PROVIDER_RESOURCE 3       /* certificate sources of the library context */
#define R_STORE_PROVIDER_FLAG_DEFAULT 0x2 /* additions go to this provider */
#define R_STORE_DIR_HASH_MD5 4            /* hash_kind: MD5 name hash (else SHA-1) */
/* Hashed directories: certificates are read from "<path>/<hash>.<i>" and
 * CRLs from "<path>/<hash>.r<i>", PEM, with the name hash printed as eight
 * lowercase hex digits and i from 0 to 4: a sixth certificate (or CRL) whose
 * name has the same hash is never read. Files are opened without following
 * symbolic links. A CRL file's companion certificate (same hash and index)
 * is kept with the CRL only when its key verifies the CRL. */
#define R_STORE_DIR_MAX_INDEX 4
typedef struct R_STORE_PROVIDER_SETTINGS {
    int32_t flags;  /* R_STORE_PROVIDER_FLAG_* */
    int32_t kind;   /* R_STORE_PROVIDER_* */
    int32_t number; /* written back: the provider's number */
    /* hashed directory */
    const char *path;
    int32_t hash_kind;
    int32_t value;
    uint32_t mask;
    /* resource-backed provider: two numbers kept, two selecting byte strings */
    int32_t number1;
    int32_t number2;
    R_ITEM select1;
    R_ITEM select2;
} R_STORE_PROVIDER_SETTINGS;

/* Makes a store with one list provider as its default; the caller's
 * (R_CERT_STORE_CTX_free). */
int R_CERT_STORE_CTX_new_ef(R_LIB_CTX *lib_ctx, R_MEM *mem, R_CERT_STORE_CTX **out);
/* Drops one reference; the last frees the store, its cache and providers. */
int R_CERT_STORE_CTX_free(R_CERT_STORE_CTX *store);
/* Takes a reference. */
int R_CERT_STORE_CTX_up_ref(R_CERT_STORE_CTX *store);
/* Reads information id (R_STORE_INFO_*); R_ERROR_BAD_TYPE for others. */
int R_CERT_STORE_CTX_get_info(R_CERT_STORE_CTX *store, int id, void *out);
/* Sets R_STORE_INFO_DIGEST (int *) or _CERT_CTX; R_ERROR_DENIED for read-only ids. */
int R_CERT_STORE_CTX_set_info(R_CERT_STORE_CTX *store, int id, void *value);
/* Takes the store's offered lock (R_STORE_LOCK_WRITE, else reading) for a
 * sequence of steps; R_CERT_STORE_CTX_unlock releases it. 0, or the failure
 * of the lock, which is then not held. */
int R_CERT_STORE_CTX_lock(R_CERT_STORE_CTX *store, int mode);
/* Releases the lock taken by R_CERT_STORE_CTX_lock; 0 or a status. */
int R_CERT_STORE_CTX_unlock(R_CERT_STORE_CTX *store);
/* R_STORE_CTRL_ADD_PROVIDER (R_ERROR_BAD_PARAMETER without settings,
 * R_ERROR_BAD_DATA for an unknown kind) or _REMOVE_PROVIDER (its cached
 * entries go first; R_ERROR_NOT_FOUND for an unknown number). */
int R_CERT_STORE_CTX_ctrl(R_CERT_STORE_CTX *store, int cmd, void *arg);

/* Makes a search of a store (a reference to the store is taken). */
int R_STORE_search_new(R_CERT_STORE_CTX *store, R_MEM *mem, R_STORE_SEARCH **out);
/* Frees the search and clears the caller's pointer (null-safe). */
int R_STORE_search_free(R_STORE_SEARCH **search);
/* Empties the record, the criteria and the restriction. */
int R_STORE_search_reset(R_STORE_SEARCH *search);
/* Starts a search: the first match becomes the current record;
 * R_ERROR_NOT_FOUND when nothing matches. */
int R_STORE_search_first(R_STORE_SEARCH *search, int kind, const R_STORE_CRITERIA *criteria);
/* The next match; R_ERROR_NOT_FOUND when none is left. */
int R_STORE_search_next(R_STORE_SEARCH *search);
/* Ends the search pass: the criteria are dropped, the record stays. */
int R_STORE_search_end(R_STORE_SEARCH *search);
/* Stores the search's record: an equal stored entry (same certificate; for a
 * record without certificate the CRL of the same issuer) is replaced, else
 * the record goes to the restricted or default provider. */
int R_STORE_search_add(R_STORE_SEARCH *search);
/* Replaces the stored entry of the current record, or adds it. */
int R_STORE_search_update(R_STORE_SEARCH *search);
/* Removes the stored entry of the current record; R_ERROR_NOT_FOUND when it
 * is not stored, R_ERROR_NOT_SUPPORTED when its provider is read only. */
int R_STORE_search_remove(R_STORE_SEARCH *search);
/* Reads a field (R_STORE_FIELD_*); R_ERROR_NOT_FOUND for an empty object
 * field, R_ERROR_BAD_TYPE for unknown fields. */
int R_STORE_search_get_field(R_STORE_SEARCH *search, int field, void *out);
/* Sets a field from value (objects: the pointer itself; numbers: a pointer
 * to them); R_ERROR_DENIED for read-only fields. */
int R_STORE_search_set_field(R_STORE_SEARCH *search, int field, void *value);

/* First searches of path verification and CRL lookups. */
/* Certificates whose subject is name (len: a limit kept for callers, unused). */
int R_STORE_search_set_name(R_STORE_SEARCH *search, R_CERT_NAME *name, unsigned int len);
/* CRLs whose issuer is the certificate's subject. */
int R_STORE_search_find_subject(R_STORE_SEARCH *search, R_CERT *cert, unsigned int len);
/* Certificates whose subjectKeyIdentifier is exactly the len bytes. */
int R_STORE_search_set_key_id(R_STORE_SEARCH *search, const unsigned char *key_id, unsigned int len);
/* The certificate of an issuer name and serial number. */
int R_STORE_search_set_issuer_serial(R_STORE_SEARCH *search, R_CERT_NAME *issuer, const unsigned char *serial,
                                     unsigned int len);
/* CRLs of an issuer within a category mask. */
int R_STORE_search_first_crl(R_STORE_SEARCH *search, R_CERT_NAME *issuer, uint32_t mask);
/* The current certificate (a new reference, the caller's) and, when key_id
 * is not null, the record's key identifier. */
int R_STORE_search_get(R_STORE_SEARCH *search, R_CERT **cert, R_ITEM *key_id);
/* The current record value. */
int R_STORE_search_get_value(R_STORE_SEARCH *search, int32_t *value);

#ifdef __cplusplus
}
#endif
#endif
