/*
 * Hello extensions: one extension object per type, kept in an ordered list that a connection offers, writes into
 * its hello and replaces by what the peer answered. Internal declarations.
 */
#ifndef HALV_SOURCE_TLSK_SSL_TLS_EXT_R_TLS_EXT_H
#define HALV_SOURCE_TLSK_SSL_TLS_EXT_R_TLS_EXT_H

#include <stddef.h>
#include <stdint.h>

#include "r_mem.h"
#include "source/tlsk/ssl/ssl_rec.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct R_SSL R_SSL;
typedef struct TLS_EXT TLS_EXT;
typedef struct TLS_EXT_LIST TLS_EXT_LIST;

/* A processing callback: called as cb(extension, connection, first data word); returns a toolkit status. */
typedef int (*TLS_EXT_CB)(TLS_EXT *ext, R_SSL *s, void *arg);

/* Extension flags. */
#define TLS_EXT_FLAG_MANDATORY 0x1u /* the peer must answer it */
#define TLS_EXT_FLAG_NOT_SENT 0x2u  /* processed, never written */
#define TLS_EXT_FLAG_CARRIED 0x100u /* accepted and carried, read by nobody */

/* Processing modes. */
#define TLS_EXT_MODE_RUN 0     /* run the callback; a failure is fatal */
#define TLS_EXT_MODE_SUSPEND 1 /* the callback may suspend; processing resumes at this entry */
#define TLS_EXT_MODE_DONE 2    /* the callback is not run */

/* Information ids of an extension. */
#define TLS_EXT_INFO_TYPE 0
#define TLS_EXT_INFO_DATA 1     /* value: const TLS_EXT_DATA * (set) or TLS_EXT_DATA * (get) */
#define TLS_EXT_INFO_FLAGS 2    /* value: uint32_t * */
#define TLS_EXT_INFO_MODE 3     /* value: int * */
#define TLS_EXT_INFO_ALERT 4    /* value: int * */
#define TLS_EXT_INFO_CB 5       /* value: TLS_EXT_CB_INFO * */
#define TLS_EXT_INFO_CB2 6      /* value: TLS_EXT_CB_INFO * */
#define TLS_EXT_INFO_MEM 7      /* get only; value: R_MEM ** */
#define TLS_EXT_INFO_DATA2 8    /* like TLS_EXT_INFO_DATA */
#define TLS_EXT_INFO_VALUES 100 /* value: TLS_EXT_VALUE_LIST * (set: a duplicate is stored) */

/* Well-known extension types. */
#define TLS_EXT_TYPE_SERVER_NAME 0
#define TLS_EXT_TYPE_CLIENT_CERT_URL 2
#define TLS_EXT_TYPE_STATUS_REQUEST 5
#define TLS_EXT_TYPE_CURVES 10
#define TLS_EXT_TYPE_SIG_ALGS 13
#define TLS_EXT_TYPE_RENEGOTIATION_INFO 0xFF01

/* The alert an extension sends by default when its callback fails: internal_error. */
#define TLS_EXT_DEFAULT_ALERT SSL_ALERT_INTERNAL_ERROR

typedef struct {
    uint32_t len;
    unsigned char *data;
} TLS_EXT_DATA;

typedef struct {
    TLS_EXT_CB cb;
    void *arg1;
    void *arg2;
} TLS_EXT_CB_INFO;

typedef struct {
    void *values;
    void *(*dup)(const void *values, R_MEM *mem);
    void (*free)(void *values, R_MEM *mem);
    R_MEM *mem;
} TLS_EXT_VALUE_LIST;

/* A zeroed extension of type at *out; memory from mem, else from s, else the default; 0 or a status. */
int TLS_EXT_NEW(unsigned type, R_MEM *mem, R_SSL *s, TLS_EXT **out);
/* Frees ext and everything it owns; null is accepted. */
void TLS_EXT_free(TLS_EXT *ext);
/* Sets one information item (ids above); 0, R_ERROR_NULL_ARG, R_ERROR_BAD_VALUE or R_ERROR_NOT_SUPPORTED. */
int TLS_EXT_SET_INFO(TLS_EXT *ext, int id, void *value);
/* Reads one information item into *out (payloads by reference); 0 or a status. */
int TLS_EXT_GET_INFO(const TLS_EXT *ext, int id, void *out);
/* A copy of ext (memory mem, else ext's) at *out; 0 or a status. */
int TLS_EXT_DUP(const TLS_EXT *ext, R_MEM *mem, TLS_EXT **out);

/* An empty list at *out; 0 or a status. */
int TLS_EXT_F_EXT_LIST_NEW(R_MEM *mem, R_SSL *s, TLS_EXT_LIST **out);
/* Frees the list and its extensions; null is accepted. */
void TLS_EXT_F_EXT_LIST_free(TLS_EXT_LIST *list);
/* Appends a copy of ext: refuses one without callback and a type already present (R_ERROR_BAD_DATA). */
int TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(TLS_EXT_LIST *list, const TLS_EXT *ext);
/* Removes and frees the first entry of type; an absent type is success. */
int TLS_EXT_F_EXT_LIST_REMOVE_TLS_EXT(TLS_EXT_LIST *list, unsigned type);
/* The entry of type itself and its index (either output may be null); R_ERROR_NOT_FOUND when absent. */
int TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE(const TLS_EXT_LIST *list, unsigned type, TLS_EXT **out, int *index);
/* The entry at index itself; R_ERROR_BAD_RANGE past the end. */
int TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_INDEX(const TLS_EXT_LIST *list, int index, TLS_EXT **out);
/* 0 when type is in the list, R_ERROR_NOT_FOUND otherwise. */
int TLS_EXT_F_EXT_LIST_CHECK_TYPE(const TLS_EXT_LIST *list, unsigned type);
/* Id 0: the count (int *); id 1: the memory object (R_MEM **); others R_ERROR_NOT_SUPPORTED. */
int TLS_EXT_F_EXT_LIST_GET_INFO(const TLS_EXT_LIST *list, int id, void *out);
/* A list of copies at *out; 0 or a status. */
int TLS_EXT_F_EXT_LIST_DUP(const TLS_EXT_LIST *list, R_MEM *mem, TLS_EXT_LIST **out);
/* Writes the extension block (2-byte total, then type, length, payload per entry; nothing for an empty list) to
 * buf (size bytes; null: size only), the length at *out_len; R_ERROR_BUFFER_TOO_SMALL with the needed size, or
 * R_ERROR_BAD_LENGTH for a block over 0xFFFF bytes. */
int TLS_EXT_F_EXT_LIST_TO_BINARY(const TLS_EXT_LIST *list, size_t size, unsigned char *buf, size_t *out_len);
/* Negotiates a received extension block (2-byte total, then the entries) against the connection's list: the
 * entries of types the connection offered become copies carrying the peer's payload, and the result replaces the
 * connection's list (an empty result clears it). A client refuses a type it did not offer (alert unsupported_extension); a server
 * skips it. On a resumed session only renegotiation_info is looked at. A duplicated type, a length that runs past
 * the block or disagrees with it is alert decode_error. *alert gets the alert to send (-1: none), *used the bytes
 * read; 0 or a status. */
int TLS_EXT_F_EXT_LIST_NEGOTIATE_EXTN(const unsigned char *block, size_t len, R_SSL *s, int resumed, int *alert,
                                      size_t *used);
/* Every own entry flagged mandatory must be in received; R_ERROR_NOT_FOUND otherwise (received null included). */
int TLS_EXT_F_EXT_VERIFY_MANDATORY(const TLS_EXT_LIST *own, const TLS_EXT_LIST *received);
/* Runs the callbacks of the connection's list from its resume index; a failure sends the entry's alert. */
int TLS_EXT_PROC_EXTN(R_SSL *s);

/* On a resumed session: runs every entry's callback in order, whatever its mode; the first failure's status. */
int TLS_EXT_F_EXT_LIST_RESUME(TLS_EXT_LIST *list, R_SSL *s);
/* Finds type in a received block (2-byte total, then the entries; avail bytes of the message from block on): a new
 * extension carrying its payload at *out, or *out null when absent (0). A zero total or one past avail, or an
 * entry past the total: R_ERROR_BAD_DATA. */
int tls_ext_find_in_hello(const unsigned char *block, size_t avail, R_SSL *s, unsigned type, TLS_EXT **out);

/* The connection's extension list (may be null) and its replacement (the old list is freed; list is taken). */
TLS_EXT_LIST *tls_ext_conn_list(const R_SSL *s);
void tls_ext_conn_set_list(R_SSL *s, TLS_EXT_LIST *list);

/* renegotiation_info carrying the given previous verify data (len may be 0); 0 or a status. */
int tls_ext_renegotiation_info_new(R_MEM *mem, const unsigned char *verify, uint32_t len, TLS_EXT **out);
/* Replaces the connection's renegotiation_info entry by one carrying this side's previous verify data when
 * renegotiating (empty otherwise), mode done when done is set; the list is made when missing. 1 or 0. */
int tls_ext_add_renegotiation_info(R_SSL *s, const unsigned char *own_verify, uint32_t own_len, int done);
/* The processing of a negotiated renegotiation_info entry carrying the peer's payload: exactly {0} on a first
 * handshake; on a client's renegotiation 2n, then its own and the server's previous verify data. */
int TLS_EXT_F_EXT_PROCESS_RENEGOTIATION_INFO(TLS_EXT *ext, R_SSL *s, void *arg);

/* The server's check of a client's renegotiation_info (mode done on success): {0} on a first handshake (prev null or
 * empty); on a renegotiation n, then the client's previous verify data, compared in constant time, after which the
 * entry's payload becomes the answer 2n, the client's and the server's previous verify data. prev holds the client's
 * then the server's previous verify data, n bytes each. A failure leaves alert handshake_failure. */
int tls_ext_server_renegotiation_info(TLS_EXT *ext, R_SSL *s, const TLS_EXT_DATA *prev);

/* One (hash, signature) pair as it goes on the wire. */
typedef struct {
    unsigned char hash;
    unsigned char sig;
} TLS_EXT_SIG_ALG;
/* signature_algorithms of count pairs (pairs null: the empty list), processed by
 * tls_ext_process_signature_algorithms; R_ERROR_BAD_LENGTH over 32766 pairs. */
int tls_ext_signature_algorithms_new(const TLS_EXT_SIG_ALG *pairs, size_t count, R_MEM *mem, TLS_EXT **out);
/* The processing of a negotiated signature_algorithms entry carrying a client's payload (server side; a client's
 * own entry has nothing to process): the pairs the library knows, in the client's order and once each, become the
 * connection's list of the peer's pairs. A malformed payload: alert decode_error, R_ERROR_BAD_DATA; no known pair:
 * alert handshake_failure, R_ERROR_NOT_FOUND. */
int tls_ext_process_signature_algorithms(TLS_EXT *ext, R_SSL *s, void *arg);

/* A supported-curves extension over list (zero-terminated, every curve supported, else R_ERROR_BAD_DATA): the
 * value list refers to the caller's array, the payload encodes it; flag not-sent when not_sent is set. */
int TLS_EXT_F_ECC_CREATE(const uint32_t *list, int not_sent, R_MEM *mem, TLS_EXT **out);
/* The processing of a negotiated supported-curves entry: keeps the curves of the peer's payload that are in the
 * entry's value list (peer's order) as its new, owned value list; none in common: alert handshake_failure, R_ERROR_NOT_FOUND, but
 * for a server whose chosen suite needs no curve. On a server whose chosen suite uses elliptic curves, a suite no
 * ECDSA certificate of the server can serve on those curves is dropped and the suite chosen again; none left:
 * alert handshake_failure, R_ERROR_FAILED. */
int TLS_EXT_F_ECC_PROCESS(TLS_EXT *ext, R_SSL *s, void *arg);
/* Re-encodes the payload of list's supported-curves entry from curves (zero-terminated); R_ERROR_NOT_FOUND without
 * such an entry; 0 or a status. */
int tls_ext_ecc_set_list_payload(TLS_EXT_LIST *list, const uint32_t *curves);
typedef struct R_SSL_CIPHER R_SSL_CIPHER;
/* 1 when suite is ECDHE with ECDSA authentication and none of the connection's EC certificates has its key on a
 * named curve of peer (zero-terminated); 0 otherwise. */
int ssl_ecdsa_cert_curve_mismatch(const R_SSL *s, const R_SSL_CIPHER *suite, const uint32_t *peer);

#ifdef __cplusplus
}
#endif

#endif /* HALV_SOURCE_TLSK_SSL_TLS_EXT_R_TLS_EXT_H */
