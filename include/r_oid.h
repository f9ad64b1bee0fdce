/* Object identifiers, object numbers and the algorithm tables. */
#ifndef HALV_INCLUDE_R_OID_H
#define HALV_INCLUDE_R_OID_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define R_OID_FLAG_ALIAS 0x1 /* an alternative identifier; lookups by number skip it */
#define R_OID_FLAG_CURVE 0x2 /* a named elliptic curve */

typedef struct r_oid_entry_st {
    const char *short_name; /* for a named curve its symbolic name */
    const char *long_name;
    int32_t number; /* the toolkit's object number */
    int32_t der_len;
    const unsigned char *der; /* contents octets of the OBJECT IDENTIFIER */
    int32_t flags;
    int32_t reserved;
} R_OID_ENTRY;

/* A table sorted by DER contents (bytes compared over the shorter length,
 * then the shorter first). */
typedef struct r_oid_table_st {
    int32_t count;
    const R_OID_ENTRY *const *entries;
} R_OID_TABLE;

/* {id, name, description} rows ended by a null name; the name-attribute
 * table uses the same rows with the DER contents as name and its length. */
typedef struct r_alg_name_st {
    int32_t id;
    const char *name;
    const char *description;
    int32_t length;
} R_ALG_NAME;

typedef struct r_sig_alg_row_st {
    int32_t signature;
    int32_t digest;
    int32_t scheme;
    int32_t key_type;
} R_SIG_ALG_ROW;

typedef struct r_key_len_row_st {
    int32_t key_len;
    int32_t size1;
    int32_t size2;
    int32_t alg;
} R_KEY_LEN_ROW;

#ifdef __cplusplus
}
#endif

#endif
