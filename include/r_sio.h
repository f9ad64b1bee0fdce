/*
 * The socket layer of the TLS library: socket options and readiness waits,
 * and host-name lookups through a small process-wide cache.
 *
 * Sockets are the platform's descriptors; R_SIO_INVALID_SOCKET is the
 * invalid value. Errors go to the calling thread's error queue under
 * R_ERR_LIB_SIO (r_ssl_err.h), after the failed system call's entry.
 */
#ifndef HALV_INCLUDE_R_SIO_H
#define HALV_INCLUDE_R_SIO_H

#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define R_SIO_INVALID_SOCKET (-1)

/* Type number and name of the "socket" channel a connection reads and writes through. */
#define R_BIO_TYPE_SOCKET 0x505

/* Returns 1 when the socket layer is started (started on the first call), 0 when it cannot be. */
int R_SIO_sock_init(void);
/* setsockopt: returns its result (0 success). */
int R_SIO_setsockopt(int sock, int level, int option, const void *value, unsigned int len);
/* Switches the socket to non-blocking (on non-zero) or blocking mode; 1 on success, 0 on failure. */
int R_SIO_socket_nbio(int sock, int on);
/* Waits up to usec microseconds for the socket to be readable: 1 ready, 0 timed out, -1 failure. */
int R_SIO_wait_readable(int sock, long usec);
/* Waits up to usec microseconds for the socket to be writable: 1 ready, 0 timed out, -1 failure. */
int R_SIO_wait_writable(int sock, long usec);
/* R_SIO_wait_readable without waiting. */
int R_SIO_can_read(int sock);
/* R_SIO_wait_writable without waiting. */
int R_SIO_can_write(int sock);

/* Resolves host (stream sockets; any family, then IPv6, then IPv4); the address list, null on failure.
 * Release it with the platform's freeaddrinfo. */
struct addrinfo *R_SIO_ghbn_default(R_MEM *mem, const char *host);
/* Writes the name of addr (len bytes) into host (size bytes; null: length only); the name's length, 0 when the
 * address has no name. */
int R_SIO_ghba_default(const void *addr, unsigned int len, char *host, unsigned int size);
/* Resolves host through the cache of the last four names; the address list (shared: give it back with
 * R_SIO_ghbn_cache_release), null on failure. */
struct addrinfo *R_SIO_ghbn_cache(R_MEM *mem, const char *host);
/* Gives back a list from R_SIO_ghbn_cache (a list the cache does not hold is freed; when the cache's lock cannot be
 * taken the list is kept, never freed). */
void R_SIO_ghbn_cache_release(R_MEM *mem, struct addrinfo *list);

#ifdef __cplusplus
}
#endif

#endif /* HALV_INCLUDE_R_SIO_H */
