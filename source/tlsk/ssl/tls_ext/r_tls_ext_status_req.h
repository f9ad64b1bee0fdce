/*
 * The status_request extension's payload: the trusted responder identifiers and the request extensions a client
 * sends (status type 1, ocsp). Internal declarations.
 */
#ifndef HALV_SOURCE_TLSK_SSL_TLS_EXT_R_TLS_EXT_STATUS_REQ_H
#define HALV_SOURCE_TLSK_SSL_TLS_EXT_R_TLS_EXT_STATUS_REQ_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A parsed payload: its entries point into the payload, which must outlive it. */
typedef struct TLS_STATUS_REQ TLS_STATUS_REQ;

/* Responder identifier kinds. */
#define TLS_RESPONDER_BY_NAME 1
#define TLS_RESPONDER_BY_KEY 2
#define TLS_RESPONDER_KEY_HASH_LEN 20

/* Parses a payload of len bytes into *out (free with tls_ext_status_req_free). An empty payload gives two empty
 * lists. A payload of 4 bytes or less, a status type other than 1, a responder list past the payload, or an
 * extension-list length past it: R_ERROR_BAD_DATA; an entry past its list: R_ERROR_FAILED; 0 or a status. */
int tls_ext_status_req_parse(const unsigned char *payload, size_t len, TLS_STATUS_REQ **out);
void tls_ext_status_req_free(TLS_STATUS_REQ *req);
/* Number of responder entries and of request extensions. */
size_t tls_ext_status_req_responder_count(const TLS_STATUS_REQ *req);
size_t tls_ext_status_req_ext_count(const TLS_STATUS_REQ *req);
/* The bytes of responder entry index: R_ERROR_BAD_VALUE for an index above 0xFFFF, R_ERROR_BAD_RANGE at or past
 * the count; 0. */
int tls_ext_status_req_get_responder(const TLS_STATUS_REQ *req, size_t index, const unsigned char **data, size_t *len);
/* Request extension index: its type and bytes; R_ERROR_BAD_RANGE at or past the count; 0. */
int tls_ext_status_req_get_ext(const TLS_STATUS_REQ *req, size_t index, unsigned int *type, const unsigned char **data,
                               size_t *len);
/* Decodes a responder entry (the DER of a ResponderID): byName ([1], the content of the tag; short or long DER
 * length of at most 4 bytes that must equal the rest) or byKey (exactly A2 16 04 14 and 20 bytes: the key hash);
 * *kind is TLS_RESPONDER_BY_NAME or _BY_KEY; anything else is R_ERROR_BAD_DATA; 0. */
int tls_ext_status_req_responder_id(const unsigned char *entry, size_t len, int *kind, const unsigned char **data,
                                    size_t *data_len);

/* The reads above over a status_request extension object (another type: R_ERROR_BAD_TYPE), parsing its payload
 * for each call. The number of responder entries (above 0xFFFF: R_ERROR_BAD_RANGE). */
typedef struct TLS_EXT TLS_EXT;
int tls_ext_status_req_ext_responder_count(const TLS_EXT *ext, size_t *count);
/* Responder entry index: its bytes within the extension's payload (valid while the payload is unchanged): an
 * index above 0xFFFF is R_ERROR_BAD_VALUE before the payload is read, one at or past the count R_ERROR_BAD_RANGE. */
int tls_ext_status_req_ext_get_responder(const TLS_EXT *ext, size_t index, const unsigned char **data, size_t *len);
/* The decoded identifier of responder entry index (its kind, and its value within the payload), with the checks of
 * tls_ext_status_req_ext_get_responder and tls_ext_status_req_responder_id. */
int tls_ext_status_req_ext_responder_id(const TLS_EXT *ext, size_t index, int *kind, const unsigned char **value,
                                        size_t *len);
/* A status_request extension a client offers with payload (copied; checked as above, so a malformed payload is
 * refused with the parser's status); the server's empty answer is accepted. The caller's (TLS_EXT_free, or hand it
 * to the connection with R_SSL_INFO_ADD_EXT). 0 or a status. */
struct TLS_EXT;
struct R_MEM;
int tls_ext_status_req_new(const unsigned char *payload, size_t len, struct R_MEM *mem, struct TLS_EXT **out);

#ifdef __cplusplus
}
#endif

#endif /* HALV_SOURCE_TLSK_SSL_TLS_EXT_R_TLS_EXT_STATUS_REQ_H */
