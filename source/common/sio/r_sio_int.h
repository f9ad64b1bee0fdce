/*
 * The socket layer's internal calls: the "socket" channel, address texts,
 * host hooks and the host-name cache.
 */
#ifndef HALV_SOURCE_COMMON_SIO_R_SIO_INT_H
#define HALV_SOURCE_COMMON_SIO_R_SIO_INT_H

#include "r_bio.h"
#include "r_sio.h"

#ifdef __cplusplus
extern "C" {
#endif

struct addrinfo;
struct sockaddr;

/* The process lock set's lock of host-name lookups and of the host-name cache. */
#define R_SIO_LOCK_HOSTS 15

/* Creation flags of r_sio_socket_bio_new. */
#define R_SIO_BIO_NOCLOSE 0x1 /* the socket stays open when the channel is freed */
#define R_SIO_BIO_NBIO 0x2    /* switch the socket to non-blocking mode first */
#define R_SIO_BIO_KEEPALIVE 0x800

/* Channel controls of the socket channel. */
#define R_SIO_CTRL_GET_CLOSE 8
#define R_SIO_CTRL_SET_CLOSE 9
#define R_SIO_CTRL_SHUTDOWN 97
#define R_SIO_CTRL_SET_NBIO 102
#define R_SIO_CTRL_SET_KEEPALIVE 103
#define R_SIO_CTRL_SET_SOCKET 104
#define R_SIO_CTRL_GET_SOCKET 105
#define R_SIO_CTRL_GETSOCKNAME 309
#define R_SIO_CTRL_GETPEERNAME 310
#define R_SIO_CTRL_PEER_TEXT 311

/* Wraps sock in a "socket" channel at *out; 0, R_ERROR_NULL_ARG, R_ERROR_IO or the channel's status. */
int r_sio_socket_bio_new(R_MEM *mem, uint32_t flags, int sock, R_BIO **out);
/* The socket of a channel (stored at *out when given); -1 when the channel is not a socket channel. */
int r_sio_bio_get_socket(R_BIO *bio, int *out);
/* SO_KEEPALIVE on or off; 1 on success, 0 on failure. */
int r_sio_set_keepalive(int sock, int on);
/* getsockname: the system's result (0 success), -1 on a bad argument. */
int r_sio_getsockname(int sock, void *addr, unsigned int *len);
/* getpeername into addr of *len bytes (len is required and at least 16); the system result, -1 on a bad
 * argument or when the peer's address is longer than *len. */
int r_sio_getpeername(int sock, void *addr, unsigned int *len);
/* Text of a socket address into buf (flag 1: numeric only); its length, -3 bad argument, -2 format failure. */
int r_sio_addr_to_text(const struct sockaddr *addr, int flags, int size, char *buf);
/* Text of an IPv4 (kind 4) or IPv6 (kind 16) address; the text length, 0 when refused. */
int r_sio_ip_to_text(const unsigned char *addr, int kind, char *buf, int size);
/* 16 for IPv6, 4 for IPv4, 0 otherwise. */
int r_sio_addr_length(const struct sockaddr *addr);
/* The address bytes inside the structure (IPv4 and IPv6), null otherwise. */
const unsigned char *r_sio_addr_bytes(const struct sockaddr *addr);
/* freeaddrinfo. */
void r_sio_free_addrinfo(R_MEM *mem, struct addrinfo *list);

/* Host hooks: lookup and release, with and without a memory object. */
typedef struct R_SIO_HOST_HOOKS {
    int (*to_addr_mem)(const char *host, R_MEM *mem, unsigned char *buf, int size);
    int (*to_addr)(const char *host, unsigned char *buf, int size);
    struct addrinfo *(*lookup)(const char *host);
    struct addrinfo *(*lookup_mem)(R_MEM *mem, const char *host);
    void (*release)(struct addrinfo *list);
    void (*release_mem)(R_MEM *mem, struct addrinfo *list);
} R_SIO_HOST_HOOKS;
/* Replaces the host hooks (null: the cache's defaults). */
void r_sio_set_host_hooks(const R_SIO_HOST_HOOKS *hooks);
struct addrinfo *r_sio_host_lookup(R_MEM *mem, const char *host);
void r_sio_host_release(R_MEM *mem, struct addrinfo *list);
/* The length of the first address of host that fits size (4 or 16), copied to buf when given; 0 when none. */
int r_sio_host_to_addr(const char *host, R_MEM *mem, unsigned char *buf, int size);
/* Frees the cache's unreferenced lists and drops one reference of each held one; the process-state slot's
 * destructor. */
void r_sio_ghbn_cache_cleanup(void *unused);
/* Cache counters (for tests): hits and misses so far. */
void r_sio_ghbn_cache_stats(unsigned long *hits, unsigned long *misses);
/* The resolver the cache calls on a miss (null: R_SIO_ghbn_default); returns the previous one. */
typedef struct addrinfo *(*R_SIO_RESOLVE_FN)(R_MEM *mem, const char *host);
R_SIO_RESOLVE_FN r_sio_ghbn_cache_set_resolver(R_SIO_RESOLVE_FN fn);

#ifdef __cplusplus
}
#endif

#endif /* HALV_SOURCE_COMMON_SIO_R_SIO_INT_H */
