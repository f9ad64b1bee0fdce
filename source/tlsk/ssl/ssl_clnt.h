/*
 * The client handshake of the TLS library: internal declarations.
 */
#ifndef HALV_SOURCE_TLSK_SSL_SSL_CLNT_H
#define HALV_SOURCE_TLSK_SSL_SSL_CLNT_H

#include "r_cert.h"
#include "source/tlsk/ssl/ssl_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The state a client connection is left in after a fatal failure (still inside the handshake, so no
 * application data can pass). */
#define SSL_ST_ERR_CLNT 0x10ff
/* The verify result a rejecting callback leaves unless it sets its own. */
#define SSL_VERIFY_RESULT_REJECTED 10
#define SSL_ALERT_INSUFFICIENT_SECURITY 71

/* The connect operation of every client method record: drives the client handshake one state at a time;
 * 1 when established, 0 or -1 otherwise (see R_SSL_get_error). */
int ssl3_connect(R_SSL *s);
/* Frees the client's handshake values. */
void ssl_clnt_free(R_SSL *s);
/* The server's certificates of the last handshake (owned by the connection); 1, or 0 when none. */
int ssl_clnt_peer_chain(R_SSL *s, R_CERT ***certs, int *count);
/* The fatal alert a verify result maps to. */
int ssl_verify_alert(int result);
/* Restarts the handshake digest with the negotiated suite's PRF digest, keeping the messages so far; 1/0. */
int ssl_switch_finish_mac(R_SSL *s);

#ifdef __cplusplus
}
#endif

#endif /* HALV_SOURCE_TLSK_SSL_SSL_CLNT_H */
