// Sessions and the per-context session cache: a hash table keyed on version
// and session id, an LRU list for eviction, time-outs and statistics.
#ifndef HALV_TLSK_SSL_SESS_H
#define HALV_TLSK_SSL_SESS_H

#include <cstddef>
#include <cstdint>

#include "r_ssl.h"
#include "source/tlsk/ssl/ssl_int.h"

#define SSL_SESS_MASTER_LEN 48
#define SSL_SESS_ID_MAX 32
#define SSL_SESS_ID_CTX_MAX 32
#define SSL_SESS_NEW_TIMEOUT 304 /* seconds until the creator sets its own */

/* Cache mode bits. */
#define SSL_SC_MODE_CLIENT 0x1
#define SSL_SC_MODE_SERVER 0x2
#define SSL_SC_MODE_NO_AUTO_FLUSH 0x80
#define SSL_SC_MODE_NO_LOOKUP 0x100
#define SSL_SC_MODE_NO_STORE 0x200

/* Statistics counters, indexed by context control number minus 21. */
enum {
    SSL_SESS_STAT_CONNECT,
    SSL_SESS_STAT_CONNECT_GOOD,
    SSL_SESS_STAT_CONNECT_RENEGOTIATE,
    SSL_SESS_STAT_ACCEPT,
    SSL_SESS_STAT_ACCEPT_GOOD,
    SSL_SESS_STAT_ACCEPT_RENEGOTIATE,
    SSL_SESS_STAT_HITS,
    SSL_SESS_STAT_CB_HITS,
    SSL_SESS_STAT_MISSES,
    SSL_SESS_STAT_TIMEOUTS,
    SSL_SESS_STAT_CACHE_FULL,
    SSL_SESS_STAT_COUNT
};
#define SSL_SESS_CTRL_FIRST 20 /* context control 20: sessions in the table; 21..31: the counters above */
#define SSL_SESS_CTRL_LAST 31

typedef struct SSL_SESS_CACHE SSL_SESS_CACHE;
typedef struct R_SSL_SESSION R_SSL_SESSION;

struct R_SSL_SESSION {
    int version;
    unsigned int master_key_len;
    unsigned char master_key[SSL_SESS_MASTER_LEN];
    unsigned int session_id_len;
    unsigned char session_id[SSL_SESS_ID_MAX];
    unsigned int sid_ctx_len;
    unsigned char sid_ctx[SSL_SESS_ID_CTX_MAX];
    int not_resumable;
    int32_t references;
    long timeout;       /* seconds */
    int64_t time;       /* creation, seconds since the epoch */
    uint32_t cipher_id; /* wire id of the suite, the descriptor is found again from it */
    const R_SSL_CIPHER *cipher;
    long verify_result;
    uint32_t verify_outcome; /* EV chain 0x1, curve/digest pairing held 0x2 (ssl_crt_verify.cpp) */
    struct r_cert_st *peer;  /* the peer's certificate (one reference held), null when none */
    R_MEM *mem;
    R_SSL_SESSION *prev; /* LRU links of the cache holding it */
    R_SSL_SESSION *next;
    struct TLS_EXT_LIST *ext_list; /* the hello extensions negotiated, restored on resumption (owned) */
    struct SSL_EX_PAIR *ex_data;   /* application data (key, pointer) pairs, ex_count used of ex_room */
    int ex_count;
    int ex_room;
};

/* Session application-data classes (a process-wide registry of their own): new_fn runs when a session is made,
 * free_fn for each pointer stored under the class's key when it is replaced or its session freed (object: the
 * session; dup_fn is kept for the caller but sessions are never duplicated here). Returns the class's key, 0 on
 * failure. */
int ssl_sess_ex_data_register(long argl, void *argp, R_SSL_EX_NEW_FN new_fn, R_SSL_EX_DUP_FN dup_fn,
                              R_SSL_EX_FREE_FN free_fn);
/* Runs the new functions of the session classes on a session just made; the free function of key's class on ptr. */
void ssl_sess_ex_data_new(void *sess);
void ssl_sess_ex_data_release(void *sess, int key, void *ptr);
/* Stores ptr under key (0: the next key of the process counter); a pointer it replaces goes to its class's free
 * function. Returns the key used, 0 on failure (null session or pointer, negative key, no memory). */
int ssl_session_set_ex_data(R_SSL_SESSION *sess, int key, void *ptr);
/* The pointer stored under key, null when none. */
void *ssl_session_get_ex_data(const R_SSL_SESSION *sess, int key);

/* Current time in seconds; tests may replace the clock (null restores the system clock). */
int64_t ssl_sess_now(void);
void ssl_sess_set_clock(int64_t (*clock)(void));

/* A new session (reference count 1, time-out 304 s, created now); null on failure (memory null: default). */
R_SSL_SESSION *SSL_SESSION_NEW(R_MEM *mem);
/* Takes one more reference. */
void ssl_session_up_ref(R_SSL_SESSION *sess);
/* Drops one reference; at zero wipes the secrets and frees the session. Returns 0. */
int ssl_session_free(R_SSL_SESSION *sess);
/* Whether the session's time-out has passed at now. */
int ssl_session_expired(const R_SSL_SESSION *sess, int64_t now);

/* Callbacks of the cache: new session (non-zero keeps the reference), removed session, get session. */
typedef int (*SSL_SESS_NEW_CB)(R_SSL_CTX *ctx, R_SSL *s, R_SSL_SESSION *sess);
typedef void (*SSL_SESS_REMOVE_CB)(R_SSL_CTX *ctx, R_SSL_SESSION *sess);
typedef R_SSL_SESSION *(*SSL_SESS_GET_CB)(R_SSL *s, const unsigned char *id, unsigned int id_len, int *copy);

/* The context's cache, made on first use; null when memory runs out. */
SSL_SESS_CACHE *ssl_ctx_sess_cache(R_SSL_CTX *ctx);
/* Frees the cache of a context being destroyed (every session loses the cache's reference). */
void ssl_ctx_sess_cache_free(R_SSL_CTX *ctx);
void ssl_ctx_sess_set_callbacks(R_SSL_CTX *ctx, SSL_SESS_NEW_CB new_cb, SSL_SESS_REMOVE_CB remove_cb,
                                SSL_SESS_GET_CB get_cb);

/* 1 new entry, 0 when the id was already there (or no cache could be made). */
int ssl_ctx_add_session(R_SSL_CTX *ctx, R_SSL_SESSION *sess);
/* 1 when this very session was in the table and is now removed (and not resumable). */
int ssl_ctx_remove_session(R_SSL_CTX *ctx, R_SSL_SESSION *sess);
/* Server-side lookup for resumption: a referenced, unexpired session of the version and id whose id context
 * equals sid_ctx (when sid_ctx_len > 0), or null. Counts hits, misses, callback hits and time-outs. */
R_SSL_SESSION *ssl_ctx_lookup_session(R_SSL_CTX *ctx, R_SSL *s, int version, const unsigned char *id,
                                      unsigned int id_len, const unsigned char *sid_ctx, unsigned int sid_ctx_len);
/* The same lookup for a server reading a ClientHello: hello_ext is its extension block (2-byte total first; null
 * or hello_ext_len 0 when it had none). A session kept with a server_name whose payload differs from the
 * ClientHello's fails, and a session's stored extension list must pass the framework's resumption run on s. */
R_SSL_SESSION *ssl_ctx_lookup_session_hello(R_SSL_CTX *ctx, R_SSL *s, int version, const unsigned char *id,
                                            unsigned int id_len, const unsigned char *sid_ctx, unsigned int sid_ctx_len,
                                            const unsigned char *hello_ext, size_t hello_ext_len);
/* After a handshake of the given role (SSL_SC_MODE_CLIENT or _SERVER): stores a new session, calls the
 * new-session callback, counts the good handshake and sweeps expired sessions every 256 of them. */
void ssl_ctx_update_cache(R_SSL_CTX *ctx, R_SSL *s, R_SSL_SESSION *sess, int mode, int resumed);
/* Mode 0 removes every session, mode 1 the expired ones; 1, or 0 for other modes or no cache. */
int ssl_ctx_flush_sessions(R_SSL_CTX *ctx, int mode);
/* Draws a fresh 32-byte id from the context's generator, unique among the cached sessions of the version;
 * 0 or a status. */
int ssl_sess_new_id(R_SSL_CTX *ctx, R_SSL_SESSION *sess);
/* Makes sess (null: none) the connection's session for the next handshake to offer: a reference is taken and
 * the previous session released. 1. */
int ssl_set_session(R_SSL *s, R_SSL_SESSION *sess);
/* The connection's session with a reference for the caller (null when none). */
R_SSL_SESSION *ssl_get1_session(R_SSL *s);
/* A fresh session of the connection's version for a new full handshake, installed as its session; the time-out
 * is the context's, else the method's default. With with_id the version must be SSL 3.0 to TLS 1.2 ("unsupported
 * ssl version") and the session gets a fresh 32-byte id unique in the cache ("r rand failure"); without, an empty
 * id. 1/0 (on failure the connection keeps its previous session). */
int SSL_GET_NEW_SESSION(R_SSL *s, int with_id);
/* A failed handshake's session leaves the cache and cannot be resumed. */
void ssl_drop_session(R_SSL *s);

/* Context controls 20-31 (table size and counters); -1 for other numbers. */
long ssl_ctx_sess_stat(R_SSL_CTX *ctx, int cmd);
/* Increments a counter (SSL_SESS_STAT_*). */
void ssl_ctx_sess_count(R_SSL_CTX *ctx, int stat);

#endif
