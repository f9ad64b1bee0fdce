/*
 * The server handshake of the TLS library: internal declarations.
 */
#ifndef HALV_SOURCE_TLSK_SSL_SSL_SRVR_H
#define HALV_SOURCE_TLSK_SSL_SSL_SRVR_H

#include <stddef.h>
#include <stdint.h>

#include "source/tlsk/ssl/ssl_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The state a server connection is left in after a fatal failure (still inside the handshake, so no
 * application data can pass). */
#define SSL_ST_ERR_SRVR 0x21ff
/* Bit of a connection's flag word (context control 65): the server answers a client's renegotiation instead of
 * refusing it with no_renegotiation. */
#define SSL_FLAG_ALLOW_CLIENT_RENEGOTIATION 0x2

/* The accept operation of every server method record: drives the server handshake one state at a time; 1 when
 * established, 0 or -1 otherwise (see R_SSL_get_error). */
int ssl3_accept(R_SSL *s);
/* Frees the server's handshake values. */
void ssl_srvr_free(R_SSL *s);
/* Frees the server's handshake values but for what the application set (the response to staple): those come back
 * in fresh values for the protocol state to keep (null when there are none). */
SSL_SRVR *ssl_srvr_clear(R_SSL *s);
/* The client's certificates of the last handshake (owned by the connection); 1, or 0 when none. */
int ssl_srvr_peer_chain(R_SSL *s, R_CERT ***certs, int *count);
/* The OCSP response the server staples in CertificateStatus when a client asks for one (a copy; len 0: none). Set it
 * after the connection was put in accept mode, which clears it; 0, R_ERROR_BAD_PARAMETER or R_ERROR_ALLOC_FAILURE. */
int ssl_srvr_set_status_response(R_SSL *s, const unsigned char *resp, size_t len);
/* The certificates a client's CertificateURL names, handed over by the client_certificate_url entry's callback
 * (or the application, while the handshake reports a pending server extension) before it sets the entry's mode to
 * done: the handshake takes a reference on each and checks them as a received Certificate. Only while a
 * CertificateURL is being processed; 0 or R_ERROR_BAD_PARAMETER, R_ERROR_ALLOC_FAILURE. */
int ssl_srvr_set_peer_chain(R_SSL *s, R_CERT *const *certs, int count);
/* The URL list of the client's CertificateURL (owned by the connection), null when none came. */
struct TLS_URL_LIST;
const struct TLS_URL_LIST *ssl_srvr_url_list(const R_SSL *s);
/* Adds the subject name of ca to the CA names the server's CertificateRequest carries: the connection's own list
 * (which then replaces the context's for it) or the context's. 0, R_ERROR_BAD_PARAMETER (null argument, a
 * certificate whose subject cannot be read, or names over the 65535 bytes a request can carry) or
 * R_ERROR_ALLOC_FAILURE. */
int ssl_add_client_ca(R_SSL *s, R_CERT *ca);
int ssl_ctx_add_client_ca(R_SSL_CTX *ctx, R_CERT *ca);
/* Called by the extension framework while a ClientHello's extensions are processed. The client's
 * signature_algorithms pairs (len bytes, two per pair, in its order) become the peer's list: 0 or
 * R_ERROR_ALLOC_FAILURE. */
int ssl_srvr_set_peer_sigalgs(R_SSL *s, const unsigned char *pairs, size_t len);
/* When the suite chosen for the handshake uses elliptic curves: while no ECDSA certificate of the server serves it
 * on the client's curves (zero-terminated), the suite is dropped from the client's list and chosen again. 1 when a
 * suite stands (or nothing had to change), 0 when none is left or no curve is in common for an EC suite. */
int ssl_srvr_fit_suite_to_curves(R_SSL *s, const uint32_t *curves);
/* Whether the last handshake on the connection resumed a session: 1 or 0. */
int ssl_srvr_session_reused(const R_SSL *s);
/* 1 when a ClientHello the client sends after a completed handshake would be refused: we did not ask for it with a
 * HelloRequest and client renegotiation is not allowed. */
int ssl_srvr_refuses_renegotiation(const R_SSL *s);

#ifdef __cplusplus
}
#endif

#endif /* HALV_SOURCE_TLSK_SSL_SSL_SRVR_H */
