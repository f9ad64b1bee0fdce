/*
 * Handshake messages both ends send: internal declarations.
 */
#ifndef HALV_SOURCE_TLSK_SSL_SSL_BOTH_H
#define HALV_SOURCE_TLSK_SSL_SSL_BOTH_H

#include <stddef.h>

#include "r_cert.h"
#include "source/tlsk/ssl/ssl_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The whole Certificate message (header included) for cert (null: an empty list, then the extra chains): cert,
 * then, when the context has a store and the connection no extra chain of its own, each issuer the store holds
 * (found by the authority key identifier, else the issuer name, and verifying the signature) up to a self-signed
 * one (left out past the first with the connection's protocol flag 0x80), then the connection's and the context's
 * extra chain certificates. *msg is allocated from the connection's memory (the caller frees it). Returns the
 * length, or 0 with an error recorded. */
int SSL3_OUTPUT_CERT_CHAIN(R_SSL *s, R_CERT *cert, unsigned char **msg, size_t *len);

#ifdef __cplusplus
}
#endif

#endif /* HALV_SOURCE_TLSK_SSL_SSL_BOTH_H */
