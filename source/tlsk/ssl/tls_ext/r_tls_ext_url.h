/*
 * The client's certificate URL list (the CertificateURL message body): chain type, then entries of a URL, a
 * padding byte and the SHA-1 hash of the certificate. Internal declarations.
 */
#ifndef HALV_SOURCE_TLSK_SSL_TLS_EXT_R_TLS_EXT_URL_H
#define HALV_SOURCE_TLSK_SSL_TLS_EXT_R_TLS_EXT_URL_H

#include <stddef.h>
#include <stdint.h>

#include "source/tlsk/ssl/tls_ext/r_tls_ext.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Chain types. */
#define TLS_URL_CHAIN_INDIVIDUAL 0
#define TLS_URL_CHAIN_PKIPATH 1
#define TLS_URL_HASH_LEN 20
#define TLS_URL_HASH_PRESENT 1 /* the padding byte every entry must carry */

/* One entry: its pointers are into the parsed body, which must outlive the list. */
typedef struct TLS_URL_ENTRY {
    uint32_t url_len;
    const unsigned char *url;
    unsigned char padding;
    const unsigned char *hash; /* TLS_URL_HASH_LEN bytes */
} TLS_URL_ENTRY;

typedef struct TLS_URL_LIST TLS_URL_LIST;

/* Parses a CertificateURL body of len bytes into *out (free with tls_ext_url_list_free). The body holds the chain
 * type, a 2-byte list length that must be exactly len - 3, and the entries, each field checked to lie inside the
 * list before it is read: a body under 3 bytes, a list length other than len - 3, an entry past the list or one
 * without its hash: R_ERROR_BAD_DATA; a chain type other than 0 and 1: R_ERROR_BAD_TYPE; a URL longer than the
 * body: R_ERROR_BAD_RANGE; 0, or R_ERROR_ALLOC_FAILURE. */
int tls_ext_url_list_parse(const unsigned char *body, size_t len, TLS_URL_LIST **out);
/* As tls_ext_url_list_parse over the payload of an extension entry; R_ERROR_NULL_ARG without an entry. */
int tls_ext_url_list_from_ext(const TLS_EXT *ext, TLS_URL_LIST **out);
void tls_ext_url_list_free(TLS_URL_LIST *list);
/* The number of entries, the chain type, and entry index (null at or past the count). */
size_t tls_ext_url_list_count(const TLS_URL_LIST *list);
int tls_ext_url_list_chain_type(const TLS_URL_LIST *list);
const TLS_URL_ENTRY *tls_ext_url_list_entry(const TLS_URL_LIST *list, size_t index);

#ifdef __cplusplus
}
#endif

#endif /* HALV_SOURCE_TLSK_SSL_TLS_EXT_R_TLS_EXT_URL_H */
