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

/* The connect operation of every client method record: drives the client handshake one state at a time;
 * 1 when established, 0 or -1 otherwise (see R_SSL_get_error). */
int ssl3_connect(R_SSL *s);
/* Frees the client's handshake values. */
void ssl_clnt_free(R_SSL *s);
/* The server's certificates of the last handshake (owned by the connection); 1, or 0 when none. */
int ssl_clnt_peer_chain(R_SSL *s, R_CERT ***certs, int *count);
/* The response the server stapled in CertificateStatus, as an item over the connection's copy: 1, or 0 when none
 * was received. */
int r_ssl_get_stapled_response(const R_SSL *s, R_ITEM *out);
/* The fatal alert a verify result maps to. */
int ssl_verify_alert(int result);
/* Uses of a key handed to the key validation hook. */
#define SSL_KEY_USE_PEER 1     /* a peer certificate's key: RSA, DSA or EC */
#define SSL_KEY_USE_RSA_A 3    /* RSA only */
#define SSL_KEY_USE_RSA_B 6    /* RSA only */
#define SSL_KEY_USE_EXCHANGE 9 /* key exchange: RSA (passed on as 3), DH or EC */
/* The key validation hook: without a callback on the connection every key is accepted (0); a key type the use
 * does not allow, or a callback answer of ok = 0, is refused (R_ERROR_FAILED); a callback status is returned. */
int ssl_key_validate(R_SSL *s, R_PKEY *key, int use);
/* Certificate-type bits of a key under a certificate signature algorithm id; 0 when the key cannot be read. */
uint32_t ssl_cert_type_bits(int sig_alg, R_PKEY *key);
/* 1 when the bit lengths of the key's items 16 and 17 stay within the connection's first and second limits (a
 * limit of 0 or less, or a missing item, counts as within), else 0. */
int ssl_key_size_within(const R_SSL *s, R_PKEY *key);
/* Sets the curves the connection offers (a zero-terminated list of supported named curves, copied; null: the
 * default offer); 0, or a status with "Unsupported named curve" for a curve the library does not know. */
int ssl_set_curves(R_SSL *s, const uint32_t *list);
/* The curves the connection offers. */
const uint32_t *ssl_get_curves(const R_SSL *s);
/* Restarts the handshake digest with the negotiated suite's PRF digest, keeping the messages so far; 1/0. */
int ssl_switch_finish_mac(R_SSL *s);

#ifdef __cplusplus
}
#endif

#endif /* HALV_SOURCE_TLSK_SSL_SSL_CLNT_H */
