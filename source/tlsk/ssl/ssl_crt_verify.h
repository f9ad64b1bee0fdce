/*
 * Peer certificate verification of a TLS connection: the application's verify callback or the built-in check
 * through the path verification engine, and the check of a response the server stapled. Internal declarations,
 * shared by the client and server handshakes.
 */
#ifndef HALV_SOURCE_TLSK_SSL_SSL_CRT_VERIFY_H
#define HALV_SOURCE_TLSK_SSL_SSL_CRT_VERIFY_H

#include <stddef.h>

#include "r_cert.h"
#include "r_ocsp.h"
#include "r_verify.h"
#include "source/tlsk/ssl/ssl_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The verification status the library sets before every check; it stays when no check accepted the chain. */
#define SSL_VERIFY_STATUS_NOT_VERIFIED 10
/* The kind of the verification state's application triple (kind, TLS context, connection). */
#define SSL_VERIFY_APP_KIND 1
/* Bits of the session's second verification word. */
#define SSL_VERIFY_OUTCOME_EV 0x1
#define SSL_VERIFY_OUTCOME_PAIRED 0x2

/* Judges the peer's chain (count certificates, leaf first) by the context's verify callback, else by the
 * built-in check; the status goes to the connection's session. Non-zero when accepted; an accepted chain empties
 * the thread's error queue. With an expected host on the connection an accepted chain whose leaf does not name
 * it is rejected with status R_SSL_VERIFY_STATUS_HOST_MISMATCH. For the client and the server handshake alike. */
int SSL_VERIFY_CERT_CHAIN(R_SSL *s, R_CERT **certs, int count);
/* The built-in check: the engine over the context's store with the connection's verification context and
 * flags (flags 0: nothing is checked, status 10); a client's stapled response feeds the OCSP module. 1 when no
 * step failed and the status is 0, else 0. */
int ssl_verify_cert_chain_internal(R_SSL *s, R_CERT **certs, int count);
/* The context's EV policy identifiers: their count, and the one at index i (its bytes stay the context's). */
int ssl_ctx_ev_policy_count(const R_SSL_CTX *ctx);
int ssl_ctx_ev_policy_at(const R_SSL_CTX *ctx, int i, R_ITEM *out);
/* The verification status of the connection's last chain check (10 when none ran). */
int ssl_verify_status(const R_SSL *s);

/* The checking function of a stapled OCSP response about the connection's peer certificate (the verification
 * context's information 1002): 0 when the response could be examined, the certificate status (R_OCSP_CERT_*)
 * in *cert_status (unknown when a check failed, with the reason on the error queue); a toolkit status when the
 * connection holds no peer certificate or the responder identifier is of an unknown kind. */
int VERIFY_VALIDATE_OCSP_RESPONSE(R_VERIFY_STATE *state, R_OCSP_RESP *resp, int *cert_status);

/* The peer whose chain is checked: a server (the client's check) or a client (the server's check). */
#define SSL_PEER_SERVER 0
#define SSL_PEER_CLIENT 1
/* 1 when the certificate may authenticate the peer: it has no extendedKeyUsage, or its list holds id-kp-serverAuth
 * (for SSL_PEER_SERVER) or id-kp-clientAuth (for SSL_PEER_CLIENT) or anyExtendedKeyUsage; 0 otherwise, a
 * malformed extension included. */
int ssl_cert_usage_allows(R_CERT *cert, int peer);
/* The TLS peer's checks on a chain the engine accepted (state), on every entry that is not a trust anchor: it
 * passes ssl_cert_usage_allows for the peer (else R_SSL_VERIFY_STATUS_KEY_PURPOSE); one that is not a CA carries
 * neither nameConstraints nor keyUsage keyCertSign, and its extensions read (else R_VERIFY_STATUS_BAD_CERT); a CA certificate above the leaf is not signed over MD2, MD5 or SHA-1 (else
 * R_VERIFY_STATUS_SIGNATURE). R_VERIFY_STATUS_OK when all hold; 10 when the chain cannot be read. The built-in
 * check gives an accepted chain this status. */
int ssl_peer_chain_status(R_VERIFY_STATE *state, int peer);

/* 1 when the certificate carries extendedKeyUsage, a SEQUENCE in which each of the count OID contents is one
 * element's content; 0 otherwise (count 0 with the extension present is 1). */
typedef struct SSL_OID_BYTES {
    const unsigned char *data;
    size_t len;
} SSL_OID_BYTES;
int ssl_cert_has_ext_usage(R_CERT *cert, const SSL_OID_BYTES *oids, size_t count);

#ifdef __cplusplus
}
#endif

#endif /* HALV_SOURCE_TLSK_SSL_SSL_CRT_VERIFY_H */
