/*
 * The TLS library's object layouts and internal calls.
 */
#ifndef HALV_SOURCE_TLSK_SSL_SSL_INT_H
#define HALV_SOURCE_TLSK_SSL_SSL_INT_H

#include <stdint.h>

#include "r_bio.h"
#include "r_cr.h"
#include "r_pkey.h"
#include "r_ssl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Length of a connection's external secret. */
#define SSL_EXTERNAL_SECRET_LEN 32

/* Option groups. */
#define SSL_OPT_A 0
#define SSL_OPT_B 1
#define SSL_OPT_C 2
#define SSL_OPT_D 3
#define SSL_OPT_GROUPS 4

/* I/O wait states. */
#define SSL_NOTHING 1
#define SSL_WRITING 2
#define SSL_READING 3
#define SSL_X509_LOOKUP 4

/* Handshake state word bits and starting values. */
#define SSL_ST_CONNECT 0x1000
#define SSL_ST_ACCEPT 0x2000
#define SSL_ST_BEFORE 0x4000
#define SSL_ST_BEFORE_CONNECT (SSL_ST_BEFORE | SSL_ST_CONNECT)
#define SSL_ST_BEFORE_ACCEPT (SSL_ST_BEFORE | SSL_ST_ACCEPT)
#define SSL_ST_RENEGOTIATE 0x3004
#define SSL_READ_STATE_HEADER 240

/* Shutdown flags. */
#define SSL_SENT_SHUTDOWN 1
#define SSL_RECEIVED_SHUTDOWN 2

/* Protocol-state flags. */
#define SSL3_FLAGS_NO_RENEGOTIATE 0x1
#define SSL3_FLAGS_DELAY_CLIENT_FINISHED 0x4 /* keep write buffering until the first application write */
#define SSL3_FLAGS_SERVER_FINISHED_PENDING \
    0x10                     /* the client is done; the server's ChangeCipherSpec and Finished \
                                                 * are still to be read (only a ChangeCipherSpec may come next) */
#define SSL3_FLAGS_KEPT 0x80 /* kept across clears */

/* Record content types (the alerts' levels and descriptions are in ssl_rec.h). */
#define SSL3_RT_ALERT 21
#define SSL3_RT_APPLICATION_DATA 23

/* Roles of a method record (which default verify mode its contexts start with). */
#define SSL_ROLE_CLIENT 1
#define SSL_ROLE_SERVER 2
#define SSL_ROLE_BOTH 3

/* Buffering channel. */
#define R_BIO_TYPE_BUFFER 0x209
#define SSL_WBIO_BUFFER_OUT 2048
#define SSL_WBIO_BUFFER_IN 1
#define R_BIO_CTRL_BUFFER_NEWLINES 116
#define R_BIO_CTRL_BUFFER_SET_SIZE 117
#define R_BIO_CTRL_BUFFER_SET_READ_DATA 122
#define R_BIO_CTRL_BUFFER_OUT_PENDING 3

/* Certificate set entry kinds. */
#define SSL_PKEY_NONE (-1)
#define SSL_PKEY_RSA 0
#define SSL_PKEY_DSA 2
#define SSL_PKEY_DH_RSA 3
#define SSL_PKEY_DH_DSA 4
#define SSL_PKEY_ECDSA 5 /* EC key in a certificate whose key usage allows signing */
#define SSL_PKEY_EC 8    /* EC key without certificate or without key usage */

typedef struct SSL_CERT_PKEY {
    R_CERT *cert;
    R_PKEY *key;
    int kind;
} SSL_CERT_PKEY;

/* Temporary key slots of a certificate set (the key-exchange controls). */
#define SSL_TMP_DH 0       /* control 60 */
#define SSL_TMP_RSA 1      /* controls 61 and 66 */
#define SSL_TMP_KEY_1 2    /* controls 71, 72 and 73 */
#define SSL_TMP_KEY_67 5   /* context control 67 */
#define SSL_TMP_ECDH_256 6 /* context control 68 */
#define SSL_TMP_ECDH_384 7 /* context control 69 */
#define SSL_TMP_SLOTS 8

typedef struct SSL_TMP_KEY {
    R_PKEY *key;    /* owned by the set */
    int cert_index; /* the set's current entry when the key was stored */
} SSL_TMP_KEY;

/* The certificates and keys a context presents. */
typedef struct R_SSL_CERT {
    R_MEM *mem;
    int32_t references;
    SSL_CERT_PKEY *entries;
    int count;
    int room;
    int current; /* index of the current entry, -1 for none */
    int valid;   /* cleared on every change of an entry */
    uint32_t flags;
    SSL_TMP_KEY tmp[SSL_TMP_SLOTS];
} R_SSL_CERT;

/* The crypto objects a context computes with, over one library context. */
typedef struct SSL_CRYPTO_GROUP {
    R_LIB_CTX *lib;  /* the group's library context (group 1: a child the group owns) */
    R_LIB_CTX *snap; /* read-only snapshot the objects are made over */
    R_CR_CTX *cr_ctx;
    R_CERT_CTX *cert_ctx;
    R_PKEY_CTX *pkey_ctx;
    R_CR *rand;      /* public generator: randoms, explicit IVs, session ids */
    R_CR *rand_priv; /* private generator: secrets and key pairs of the key exchange */
} SSL_CRYPTO_GROUP;

/* Extra chain certificates sent after the own certificate. */
typedef struct SSL_CHAIN {
    R_CERT **certs; /* each holds a reference */
    int count;
    int room;
} SSL_CHAIN;

typedef struct R_SSL3_STATE R_SSL3_STATE;
typedef struct SSL_REC SSL_REC;
typedef struct SSL_CLNT SSL_CLNT;
typedef struct SSL_SRVR SSL_SRVR;
typedef struct SSL_SUITE_LIST SSL_SUITE_LIST;
typedef struct R_SSL_CIPHER R_SSL_CIPHER;

struct R_SSL_METHOD {
    int version;
    int (*ssl_new)(R_SSL *s);
    int (*ssl_clear)(R_SSL *s);
    void (*ssl_free)(R_SSL *s);
    int (*ssl_accept)(R_SSL *s);
    int (*ssl_connect)(R_SSL *s);
    int (*ssl_read)(R_SSL *s, void *buf, int len);
    int (*ssl_peek)(R_SSL *s, void *buf, int len);
    int (*ssl_write)(R_SSL *s, const void *buf, int len);
    int (*ssl_shutdown)(R_SSL *s);
    int (*ssl_renegotiate)(R_SSL *s);
    int (*ssl_renegotiate_check)(R_SSL *s);
    long (*ssl_ctrl)(R_SSL *s, int cmd, long num, void *ptr);
    long (*ssl_ctx_ctrl)(R_SSL_CTX *ctx, int cmd, long num, void *ptr);
    const R_SSL_CIPHER *(*get_cipher_by_char)(const unsigned char *bytes);
    int (*put_cipher_by_char)(uint32_t suite_id, unsigned char *out);
    int (*ssl_pending)(const R_SSL *s);
    int (*num_ciphers)(void);
    const R_SSL_CIPHER *(*get_cipher)(unsigned int index);
    const R_SSL_METHOD *(*get_ssl_method)(int version);
    long (*get_timeout)(void);
    const void *enc; /* record-protection method of the version */
    int role;        /* SSL_ROLE_*: client records verify the peer by default */
};

/* The record layer and the handshake state machines the method operations
 * drive; an empty slot (or no table) stands for the built-in operation. */
typedef struct SSL3_RECORD_OPS {
    int (*read_bytes)(R_SSL *s, int type, unsigned char *buf, int len, int peek);
    int (*write_bytes)(R_SSL *s, int type, const void *buf, int len);
    int (*dispatch_alert)(R_SSL *s);
    int (*connect)(R_SSL *s);
    int (*accept)(R_SSL *s);
} SSL3_RECORD_OPS;

/* Installs the record layer and handshake operations (null: the built-in ones); returns the previous table. */
const SSL3_RECORD_OPS *r_ssl3_set_record_ops(const SSL3_RECORD_OPS *ops);

struct R_SSL3_STATE {
    uint32_t flags;
    /* Result of an application write held in the buffering channel while it
     * is flushed; non-zero means those bytes are already built into a record
     * and a repeated call only finishes the flush. */
    int delay_buf_pop_ret;
    int renegotiate;
    int num_renegotiations;
    int total_renegotiations;
    int in_read_app_data;
    int in_handshake;
    /* Application bytes of the current record not yet handed out. */
    unsigned char *pending;
    int pending_len;
    int pending_off;
    int reading_body;
    int alert_dispatch;
    unsigned char send_alert[2];
    int warn_alert;
    /* Record layer and key schedule (made on first use, freed with the state). */
    SSL_REC *rec;
    /* The client handshake's values (made on first use, freed with the state). */
    SSL_CLNT *clnt;
    /* The server handshake's values (made on first use, freed with the state). */
    SSL_SRVR *srvr;
};

typedef struct SSL_EX_PAIR {
    int key;
    void *ptr;
} SSL_EX_PAIR;

struct R_SSL_CTX {
    const R_SSL_METHOD *method;
    uint32_t options[SSL_OPT_GROUPS];
    uint32_t options_set[SSL_OPT_GROUPS];
    R_LIB_CTX *lib_ctx;
    R_MEM *mem;
    int32_t references;
    int verify_mode;
    int verify_explicit; /* the mode was set by the caller, not taken from the record's role */
    int verify_depth;
    R_SSL_VERIFY_CB verify_cb;
    void *verify_arg;
    const char *cipher_string; /* the default cipher string chosen for the method and options */
    int default_list;
    SSL_SUITE_LIST *ciphers;       /* the suites offered, in preference order */
    SSL_SUITE_LIST *ciphers_by_id; /* the same, sorted by id */
    int session_cache_mode;
    long session_cache_size;
    long session_timeout;
    uint32_t max_cert_list;
    uint32_t max_record_write;
    uint32_t max_send_fragment;
    long limit_a; /* controls 57 and 58 */
    long limit_b;
    int min_key_bits;
    int max_key_bits;
    int min_key_bits_own;
    int max_key_bits_own;
    int min_strength_a;
    int min_strength_b;
    int rsa_blinding;
    uint32_t init_s3_flags;
    uint32_t capabilities;
    /* The active crypto group's objects (owned by the group). */
    R_CR_CTX *cr_ctx;
    R_CR *rand;      /* public generator */
    R_CR *rand_priv; /* private generator */
    R_CERT_CTX *cert_ctx;
    R_PKEY_CTX *pkey_ctx;
    SSL_CRYPTO_GROUP groups[2]; /* 0 over the library context as it is, 1 over a child in the other mode */
    int active_group;
    R_SSL_CERT *cert;
    int32_t policy_inputs[3]; /* mapping inhibit, explicit policy, any-policy inhibit */
    R_ITEM **policies;        /* initial policy list: copies, null-terminated (null when none) */
    int policy_count;
    int flag_omit_self_signed;
    R_ITEM settings[2]; /* copies the context owns */
    int rsa_bits_for_strength_b;
    SSL_CHAIN *extra_certs; /* controls 17 and 18; each new connection copies it */
    long rsa_blinding_word; /* control 56: copied by new connections */
    long flag_word;         /* control 65: copied by new connections */
    /* Chain checking: the store of anchors and intermediates (shared by the connections) and the verification
     * settings each new connection copies; both owned. */
    struct r_cert_store_ctx_st *store;
    struct r_verify_ctx_st *verify_ctx;
    struct SSL_KEY_KEEP *ocsp_keys; /* copies of the OCSP signing keys given, newest first */
    /* EV policy identifiers the built-in check hands to the engine (owned), or null. */
    struct SSL_EV_LIST *ev_policies;
    struct SSL_SESS_CACHE *sess_cache; /* sessions for resumption (ssl_sess.cpp), made on first use */
    struct SSL_CA_NAMES *ca_names;     /* CA names a server's CertificateRequest carries (s3_srvr.cpp; owned) */
    struct TLS_EXT_LIST *ext_list;     /* hello extensions each new connection starts with a copy of (owned) */
    /* Asked for a client certificate when the set has none to offer the server (null: none asked): 1 with a
     * certificate and key handed over (the caller frees both after taking its own references), 0 for none, < 0
     * to be asked again later (the handshake returns with a certificate-lookup wait). */
    int (*client_cert_cb)(R_SSL *s, R_CERT **cert, R_PKEY **key);
    /* Callbacks connections fall back on, and the mode and read-ahead flag each new connection copies. */
    R_SSL_INFO_CB info_cb;
    R_SSL_INFO_CB msg_cb;
    R_SSL_RECORD_CB record_cb;
    void *record_cb_arg;
    uint32_t mode;
    int read_ahead;
    R_STATUS_LIST *errors; /* the context's own error queue */
};

struct R_SSL {
    R_SSL_CTX *ctx;
    const R_SSL_METHOD *method;
    R_MEM *mem;
    int32_t references;
    int version;
    int server;
    uint32_t options[SSL_OPT_GROUPS];
    uint32_t options_set[SSL_OPT_GROUPS];
    int verify_mode;
    int verify_explicit;
    int verify_depth;
    int (*handshake_func)(R_SSL *s);
    int state;
    int rwstate;
    int read_state;
    R_BIO *rbio;
    R_BIO *wbio;
    R_BIO *bbio; /* the buffering channel while one exists */
    R_SSL3_STATE *s3;
    int shutdown;
    int default_list;
    const char *cipher_string;
    SSL_SUITE_LIST *ciphers; /* the connection's own list, null: the context's */
    SSL_SUITE_LIST *ciphers_by_id;
    SSL_EX_PAIR *ex_data;
    int ex_count;
    int ex_room;
    uint32_t max_cert_list;
    long limit_a;
    long limit_b;
    int min_key_bits;
    int max_key_bits;
    int new_session;
    unsigned char *ext_secret; /* the external 32-byte secret, wiped when replaced */
    SSL_CHAIN *extra_certs;
    R_SSL_CERT *cert; /* the context's set, shared */
    long rsa_blinding_word;
    long flag_word;
    R_ITEM settings[2];
    int server_ext_pending; /* the server's extension processing waits for the caller (error class 8) */
    R_LIB_CTX *lib_ctx;     /* set by information 1; null: the context's */
    /* The verification settings: a copy of the context's, made with the connection. */
    struct r_verify_ctx_st *verify_ctx;
    /* Key validation hook of peer keys (null: every key accepted): (conn, key, use, 0xF900, arg, &ok). */
    int (*key_validate_cb)(R_SSL *s, R_PKEY *key, int use, int tag, void *arg, int *ok);
    void *key_validate_arg;
    uint32_t *curves;              /* the curves a client offers (zero-terminated, owned); null: the default offer */
    struct R_SSL_SESSION *session; /* the session of the handshake (one reference held); null: none yet */
    struct TLS_EXT_LIST *ext_list; /* the hello extensions offered, then negotiated (owned) */
    struct SSL_CA_NAMES *ca_names; /* a server's own CA names for CertificateRequest (null: the context's; owned) */
    /* Own callbacks (null: the context's), mode bits (R_SSL_MODE_*) and read-ahead flag. */
    R_SSL_INFO_CB info_cb;
    R_SSL_INFO_CB msg_cb;
    R_SSL_RECORD_CB record_cb;
    void *record_cb_arg;
    uint32_t mode;
    int read_ahead;
    uint32_t verify_flags; /* the engine's flags of the built-in chain check (0: no chain is accepted by it) */
    /* Shown each chain entry of the built-in check with its status (null: none). */
    void (*cert_verify_cb)(R_SSL *s, R_CERT *cert, int index, int *status);
    void *policy_tree;       /* the policy tree of the last built-in check (one reference held), or null */
    char *expected_host;     /* the name or address the peer's leaf must carry (owned); null: no name check */
    R_LIB_CTX *obj_slots[2]; /* information 32 and 33: one reference held on each (null: empty) */
    R_STATUS_LIST *errors;   /* the connection's own error queue */
    uint32_t errors_added;   /* entries ever recorded there (see ssl_err_mark) */
};

/* ---- callbacks (ssl_lib.cpp) ---- */
/* Calls the information callback (the connection's, else the context's) with (where, value), if any. */
void ssl_info_event(const R_SSL *s, int where, int value);
/* Calls the information and then the message callback with (where, value), if any. */
void ssl_alert_event(const R_SSL *s, int where, int value);
/* Calls the record callback (the connection's, else the context's, with its argument) with (code, value). */
void ssl_record_event(R_SSL *s, int code, int value);

/* ---- chain checking objects (ssl_vfy.cpp) ---- */
/* Makes the context's certificate store and verification context over its library context; 0 or a status. */
int ssl_ctx_verify_new(R_SSL_CTX *ctx);
/* Replaces the context's certificate store by a new one over its (new) library context; 0 or a status. */
int ssl_ctx_store_renew(R_SSL_CTX *ctx);
/* Frees the context's certificate store, verification context and kept keys. */
void ssl_ctx_verify_free(R_SSL_CTX *ctx);
/* Context information 23-29, 32, 33, read from or written to the verification context. */
int ssl_ctx_verify_get_info(const R_SSL_CTX *ctx, int id, void *out);
int ssl_ctx_verify_set_info(R_SSL_CTX *ctx, int id, const void *value);
/* Gives the connection a copy of its context's verification context; 0 or a status. */
int ssl_verify_ctx_copy(R_SSL *s);
/* Releases the connection's chain-check state: its policy tree and expected host. */
void ssl_verify_conn_free(R_SSL *s);

/* ---- information items and settings (sslp_lib.cpp) ---- */
/* Capability bits of the TLS capability resources. */
#define SSL_CAP_DH 0x1u
#define SSL_CAP_DSA 0x2u
#define SSL_CAP_EC 0x10u
/* The OR of the identifiers of the library context's TLS capability resources (0 when it has none). */
uint32_t ssl_caps_of_lib(R_LIB_CTX *lib);
/* ORs bits into the process-wide capability word; returns 1. */
int ssl_caps_add(uint32_t bits);
/* The AND of bits and the process-wide capability word. */
uint32_t ssl_caps_test(uint32_t bits);
/* Whether the library context can make DSA keys. */
int ssl_dsa_available(R_SSL_CTX *ctx);

/* Builds the context's crypto objects over lib (crypto, certificate and key contexts, random generator) and
 * chooses its default cipher string; 0, or a status with an error reported. */
int ssl_ctx_crypto_new(R_SSL_CTX *ctx, R_LIB_CTX *lib);
/* Frees the context's crypto objects. */
void ssl_ctx_crypto_free(R_SSL_CTX *ctx);
/* Makes the crypto group of a mode (non-zero: under the mode filter) the active one, building it first when
 * needed; 0 or the status of building it. */
int ssl_ctx_select_crypto_group(R_SSL_CTX *ctx, int mode_flag);
/* Writes setting item index (0 or 1) of settings to *out (an R_ITEM pointing at the owner's copy); 0. */
int ssl_info_setting(const R_ITEM settings[2], int index, void *out);
/* Writes the certificate set's data word to *out (uint32_t); 0, or R_ERROR_NULL_ARG without a set. */
int ssl_info_cert_data(const R_SSL_CERT *set, void *out);
/* Frees the context's initial policy list. */
void ssl_policies_free(R_SSL_CTX *ctx);
/* Frees the copies a context or connection keeps of its setting items. */
void ssl_settings_free(R_MEM *mem, R_ITEM settings[2]);

/* A time value: seconds as a signed high and an unsigned low 32-bit part, and nanoseconds. */
typedef struct R_SSL_TIME_VALUE {
    int32_t high;
    uint32_t seconds;
    uint32_t nanoseconds;
} R_SSL_TIME_VALUE;
/* out = base (zero when null) + seconds + nanoseconds, carrying between the parts; returns 0. */
int r_time_add(R_SSL_TIME_VALUE *out, const R_SSL_TIME_VALUE *base, int32_t nanoseconds, int32_t seconds);

/* A time record: a time value and the memory object that holds it. */
typedef struct R_SSL_TIME {
    R_SSL_TIME_VALUE value;
    R_MEM *mem;
} R_SSL_TIME;

/* Text formats of the time method beside the toolkit's (which pass as they are). */
#define SSL_TIME_FMT_SECONDS 3 /* seconds, big-endian two's complement of the buffer's size */
#define SSL_TIME_FMT_UTCTIME 23
#define SSL_TIME_FMT_GENERALIZEDTIME 24

/* The time method: version 1, then now, add, compare, from text, to text. */
typedef struct R_SSL_TIME_METHOD {
    int version;
    R_SSL_TIME *(*now)(R_MEM *mem);
    int (*add)(R_SSL_TIME_VALUE *out, const R_SSL_TIME_VALUE *base, int32_t nanoseconds, int32_t seconds);
    int (*compare)(const R_SSL_TIME_VALUE *a, const R_SSL_TIME_VALUE *b);
    int (*from_text)(R_SSL_TIME_VALUE *t, int format, const void *data, uint32_t length);
    int (*to_text)(const R_SSL_TIME_VALUE *t, int format, void *buffer, uint32_t size, uint32_t *out_len);
} R_SSL_TIME_METHOD;

/* The process's time method, built on first use (null when it cannot be made). */
const R_SSL_TIME_METHOD *ssl_time_method(void);
/* A new time record holding the current time (mem null: the default memory), null on failure. */
R_SSL_TIME *ssl_time_now(R_MEM *mem);
/* Frees a time record (null is ignored). */
void ssl_time_free(R_SSL_TIME *t);
/* Writes t in format (SSL_TIME_FMT_*, else a toolkit time format) to buffer of size bytes, the length written
 * at *out_len (optional); 0 or a status. */
int ssl_time_to_text(const R_SSL_TIME *t, int format, void *buffer, uint32_t size, uint32_t *out_len);
/* out = t (zero when null) + seconds + nanoseconds; 0 or a status. */
int ssl_time_add(R_SSL_TIME *out, const R_SSL_TIME *t, int32_t seconds, int32_t nanoseconds);
/* -1, 0 or 1 as a is before, at or after b. */
int ssl_time_compare(const R_SSL_TIME *a, const R_SSL_TIME *b);

/* ---- errors (ssl_err.cpp) ---- */
typedef struct R_SSL_ERR_STRING {
    uint32_t code;
    const char *text;
} R_SSL_ERR_STRING;

/* Registers table under lib (lib << 24 | code); 0, or a status when the registry cannot be made. */
int ssl_err_register_table(int lib, const R_SSL_ERR_STRING *table);
/* Registers the common tables once per process, then the TLS and TLS-extension tables; 0 or a status. */
int ssl_err_load_strings(void);
/* The text registered for a full code, or null. */
const char *ssl_err_lookup(uint32_t code);
/* Makes an object's own error queue: a status list whose entries also go to the calling thread's queue. */
int ssl_err_queue_new(R_MEM *mem, R_STATUS_LIST **out);
/* Records an error of lib with its source location on the connection's (or context's) own queue and the calling
 * thread's; a null object means the one of the innermost SslErrScope, else the thread's queue alone (10017).
 * 0, or 10005 when the object's queue cannot take the entry (the thread's queue still has it). */
int ssl_put_error(const R_SSL *s, int lib, int func, int reason, const char *file, int line);
int ssl_ctx_put_error(const R_SSL_CTX *ctx, int lib, int func, int reason, const char *file, int line);
#define SSL_ERR(s, func, reason) ssl_put_error((s), R_ERR_LIB_SSL, (func), (reason), __FILE__, __LINE__)
#define SSL_CTX_ERR(ctx, func, reason) ssl_ctx_put_error((ctx), R_ERR_LIB_SSL, (func), (reason), __FILE__, __LINE__)
/* A failure that concerns no object (a null one passed in): the thread's queue alone. */
#define SSL_ERR_NO_OBJECT(func, reason) ssl_ctx_put_error(nullptr, R_ERR_LIB_SSL, (func), (reason), __FILE__, __LINE__)
/* For a helper that is not handed the object it works for. */
#define SSLerr(func, reason) SSL_ERR(nullptr, (func), (reason))
/* A mark of the connection's own queue, and the removal of every entry recorded after it. */
uint32_t ssl_err_mark(const R_SSL *s);
void ssl_err_rewind(R_SSL *s, uint32_t mark);
/* Removes the oldest entry of the calling thread's error queue. */
void ssl_err_drop_oldest(void);
/* Joins up to count texts (null ones skipped) and attaches them to the thread's newest error entry. */
void ssl_err_add_text(int count, ...);
/* Generates count random bytes with the connection's public random generator; 0 or a status. */
int ssl_rand_bytes(R_SSL *s, unsigned int count, unsigned char *out, unsigned int *produced);
/* The connection's generators. */
#define SSL_RAND_PUBLIC 0  /* randoms, explicit IVs, session ids */
#define SSL_RAND_PRIVATE 1 /* secrets and key pairs of the key exchange */
/* The connection's generator of that kind (the context's active group's), or null. */
R_CR *ssl_conn_rand(const R_SSL *s, int which);
/* Generates count random bytes with the connection's generator of that kind; 0 or a status. */
int ssl_rand_bytes_of(R_SSL *s, int which, unsigned int count, unsigned char *out, unsigned int *produced);
/* Capability bits of the random generators. */
#define SSL_CAP_RAND_PRED_RES 0x20u    /* generators resist prediction on every draw */
#define SSL_CAP_RAND_NO_INTERVAL 0x40u /* no time-based reseeding */
#define SSL_CAP_RAND_NO_AUTO 0x80u     /* no automatic nonce; the peer's address is not seeded */
/* The random generator factory: a generator of the crypto context (class random, the best DRBG); with prediction
 * (or the capability bits) it has no reseed interval and no automatic nonce; entropy (optional) is the generator
 * it draws its entropy from (its information 49022, which takes a reference); option is its prediction-resistance
 * setting, whose refusal counts only for 1 or an allocation failure. 0 or a status; nothing is made on failure. */
int ssl_rand_new(R_CR_CTX *cr, R_MEM *mem, int prediction, int32_t option, R_CR *entropy, R_CR **out);
/* The process-wide generator (the entropy input of the contexts' generators outside a mode filter), made on first
 * use over lib and kept to the end of the process; 0 or a status. */
int ssl_rand_shared(R_LIB_CTX *lib, R_CR **out);
/* Seeds the connection's random generator with the peer's address (when its channel is a socket) and the
 * current time; 0 or a status. */
int ssl_seed_from_peer(R_SSL *s);

/* The object in process-state slot, made by make and stored with destroy when the slot is empty (a thread that
 * stores second destroys its own and uses the first); null when make fails. */
void *ssl_state_slot(int slot, void *(*make)(void), void (*destroy)(void *));

/* ---- application-data classes (ssl_exdata.cpp) ---- */
/* The next key of the process counter (1001 first). */
int ssl_ex_next_key(void);
/* Tells every class of which (R_SSL_EX_CLASS_*) with a new function that object was made, with the pointer
 * stored under the class's key among pairs (null when none). */
void ssl_ex_data_new(int which, void *object, const SSL_EX_PAIR *pairs, int count);
/* Hands ptr, stored under key in object, to the free function of the class of that key (if any). */
void ssl_ex_data_release(int which, void *object, int key, void *ptr);

/* ---- connections (ssl_lib.cpp) ---- */
/* Clears the connection for a new handshake; 1, or 0 without a method. */
int ssl_clear(R_SSL *s, int keep_method);
/* Moves the connection to method (see the method switch); returns 1, or 0 on failure. */
int ssl_set_method(R_SSL *s, const R_SSL_METHOD *method);
/* Chooses the default cipher string for a method and option group A. */
const char *ssl_default_cipher_string(const R_SSL_METHOD *method, uint32_t options_a);
/* Re-chooses the connection's default cipher string; 1, or R_ERROR_BAD_PARAMETER when its list is its own. */
int ssl_reset_default_cipher_list(R_SSL *s);
/* Frees a list of CA names (s3_srvr.cpp); null is accepted. */
void ssl_ca_names_free(struct SSL_CA_NAMES *names);
/* Puts (on non-zero) or takes away the buffering channel in front of the write channel; 1, or 0 on failure. */
int ssl_set_wbio_buffering(R_SSL *s, int on);
/* Frees the buffering channel, making the channel behind it the write channel again. */
void ssl_free_wbio_buffer(R_SSL *s);
/* The default cipher string of the context (for its method and options). */
const char *r_ssl_ctx_cipher_string(const R_SSL_CTX *ctx);
/* The default cipher string of the connection. */
const char *r_ssl_cipher_string(const R_SSL *s);
/* The protocol state. */
R_SSL3_STATE *r_ssl_get_s3(R_SSL *s);

/* ---- SSL3 operations shared by the method records (s3_lib.cpp) ---- */
int ssl3_new(R_SSL *s);
int ssl3_clear(R_SSL *s);
void ssl3_free(R_SSL *s);
int ssl_undefined_function(R_SSL *s);

/* ---- certificate set (ssl_cert.cpp) ---- */
/* An empty set, or null with "Malloc failure". */
R_SSL_CERT *ssl_cert_new(R_MEM *mem);
/* Drops one reference, freeing the set and its entries with the last. */
void ssl_cert_free(R_SSL_CERT *set);
/* Adds a private key to the entry of its kind (a copy is kept); 1, or 0 with an error. */
int ssl_set_pkey(R_SSL_CERT *set, R_PKEY *key);
/* Adds a certificate (a reference is taken) to the entry of its kind; 1, or 0 with an error. */
int ssl_set_cert(R_SSL_CERT *set, R_CERT *cert);

/* A copy of set with its own entries (a new reference on each certificate, a copy of each key and temporary
 * key), or null with "Malloc failure". */
R_SSL_CERT *ssl_cert_dup(const R_SSL_CERT *set);
/* The connection's own certificate set, copied from the context's (or made) on first change so that the
 * context and its other connections keep theirs; null with an error on failure. */
R_SSL_CERT *ssl_own_cert_set(R_SSL *s);
/* Stores key in temporary slot (SSL_TMP_*), the set taking it over, freeing the previous one. */
void ssl_cert_set_tmp(R_SSL_CERT *set, int slot, R_PKEY *key);

/* Adds cert (with a new reference) to *chain, made on first use; 1, or 0 on failure. */
int ssl_chain_add(R_MEM *mem, SSL_CHAIN **chain, R_CERT *cert);
/* Releases every certificate and the chain (null is ignored). */
void ssl_chain_free(R_MEM *mem, SSL_CHAIN *chain);
/* A copy of src with a new reference on each certificate at *out (null for a null src); 1, or 0 on failure. */
int ssl_chain_dup(R_MEM *mem, const SSL_CHAIN *src, SSL_CHAIN **out);

/* ---- buffering channel (bf_buff.cpp) ---- */
/* Makes a buffering channel in front of next (sizes 0: 1024); R_BIO_FILTER_REF_NEXT takes a reference on
 * next; 0 or a status. */
int r_bio_buffer_new(R_MEM *mem, uint32_t flags, int out_size, int in_size, R_BIO *next, R_BIO **out);
/* The channel a filter writes to. */
R_BIO *r_bio_buffer_next(R_BIO *bio);

#ifdef __cplusplus
}

/* While alive, failures recorded without an object (SSLerr) go to this connection's or context's own queue;
 * scopes nest, the innermost wins. A public call on an object opens one for the helpers it reaches. */
class SslErrScope {
public:
    struct Target {
        const R_SSL *ssl;
        const R_SSL_CTX *ctx;
    };
    explicit SslErrScope(R_SSL *s);
    explicit SslErrScope(R_SSL_CTX *ctx);
    ~SslErrScope();
    SslErrScope(const SslErrScope &) = delete;
    SslErrScope &operator=(const SslErrScope &) = delete;

private:
    Target saved_;
};
#endif

#endif /* HALV_SOURCE_TLSK_SSL_SSL_INT_H */
