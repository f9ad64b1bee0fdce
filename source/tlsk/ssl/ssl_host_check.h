/*
 * The name check of a peer's leaf certificate against the host a client
 * expects: subjectAltName dNSName and iPAddress entries only. The subject's
 * common name names no host, so a certificate without subjectAltName
 * matches none.
 */
#ifndef HALV_SOURCE_TLSK_SSL_SSL_HOST_CHECK_H
#define HALV_SOURCE_TLSK_SSL_SSL_HOST_CHECK_H

#include <stddef.h>

#include "r_cert.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the certificate's subjectAltName names host (a DNS name, or an IPv4/IPv6 address text), 0 when it does
 * not, when it has no subjectAltName or when its names cannot be read. */
int ssl_host_check(R_CERT *cert, const char *host);

/* 1 when the DNS name pattern (len bytes, from a certificate) matches host: a pattern of letters, digits, '-' and
 * '.' only (the preferred name syntax), letters compared without case; a '*' only as the whole left-most label of
 * a pattern with at least three labels, standing for exactly one non-empty label of host. */
int ssl_host_dns_match(const unsigned char *pattern, size_t len, const char *host);

#ifdef __cplusplus
}
#endif

#endif /* HALV_SOURCE_TLSK_SSL_SSL_HOST_CHECK_H */
