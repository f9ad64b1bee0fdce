/*
 * libcurl's TLS backend over the toolkit's TLS library.
 *
 * One process-wide TLS 1.2 client context serves every connection. Each
 * connection filter of libcurl's TLS layer owns one R_SSL whose records go
 * through the filter below it (a callback stream over Curl_conn_cf_recv and
 * Curl_conn_cf_send), never straight to the socket. The server's chain is
 * judged by the application's certificate callback alone.
 */
#include "curl_setup.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <curl/mprintf.h>

#include "cfilters.h"
#include "connect.h"
#include "curl_log.h"
#include "select.h"
#include "sendf.h"
#include "urldata.h"
#include "vtls/vtls.h"
#include "vtls/vtls_int.h"

#include "r_bio.h"
#include "r_cert.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_mem.h"
#include "r_p12.h"
#include "r_pkey.h"
#include "r_rand.h"
#include "r_res.h"
#include "r_sio.h"
#include "r_ssl.h"
#include "r_state.h"

#include "halv_tls_backend.h"

/* The option word of the shared context: the backend's value without the
 * oversized-record allowance and the CBC padding tolerance, which would
 * loosen the record checks against a hostile server. */
#define HALV_TLS_OPTIONS (R_SSL_OP_BACKEND & ~(R_SSL_OP_C_LARGE_RECORDS | R_SSL_OP_C_CBC_PAD_TOLERANCE))
#define HALV_TLS_VERIFY_DEPTH 1
#define HALV_TLS_EX_KEY 1
#define HALV_TLS_VERIFY_REJECTED 10
#define HALV_TLS_ACCEPT 1
#define HALV_TLS_SEED_SIZE 64
#define HALV_TLS_KEEPIDLE_S 120
#define HALV_TLS_KEEPINTVL_S 5
#define HALV_TLS_CONNECT_BACKOFF_US 5000
#define HALV_TLS_REASON_SIZE 256

struct ssl_backend_data {
    R_SSL* ssl;
    struct Curl_cfilter* cf; /* the filter this connection belongs to */
    CURLcode io_result;      /* the filter's own failure seen by the stream */
    int verify_rejected;     /* the certificate decision refused the chain */
    /* The end a read met after it had already taken data: reported by the
     * next read, so that the data goes up first. 0: none. */
    int deferred_class;
    CURLcode deferred_io_result;
    /* The last read filled the caller's buffer: records read ahead may wait
     * in the connection with nothing left on the socket. */
    int maybe_buffered;
    /* The fatal alert the server ended the handshake with, plus one (0:
     * none), and whether it had asked for the client's certificate. */
    int alert_received;
    int client_cert_requested;
    /* A read met the end of the connection. */
    int peer_closed;
};

static R_LIB_CTX* g_lib_ctx;
static R_SSL_CTX* g_ssl_ctx;

const char* curl_backend_keystore_path = NULL;

static struct Curl_easy* current_easy(struct Curl_cfilter* cf) { return CF_DATA_CURRENT(cf); }

/* ---- the stream below the connection -------------------------------------- */

static int filter_read(void* arg, void* buf, int len) {
    struct ssl_backend_data* b = arg;
    CURLcode err = CURLE_OK;
    ssize_t n = Curl_conn_cf_recv(b->cf->next, current_easy(b->cf), buf, (size_t)len, &err);
    if (n > 0) return (int)n;
    if (n == 0) {
        b->peer_closed = 1;
        return 0;
    }
    if (err == CURLE_AGAIN) return R_BIO_CB_RETRY;
    b->io_result = err;
    return -1;
}

static int filter_write(void* arg, const void* data, int len) {
    struct ssl_backend_data* b = arg;
    CURLcode err = CURLE_OK;
    ssize_t n = Curl_conn_cf_send(b->cf->next, current_easy(b->cf), data, (size_t)len, &err);
    if (n >= 0) return (int)n;
    if (err == CURLE_AGAIN) return R_BIO_CB_RETRY;
    b->io_result = err;
    return -1;
}

/* ---- process-wide state ---------------------------------------------------- */

static void drop_contexts(void) {
    R_SSL_CTX_free(g_ssl_ctx);
    g_ssl_ctx = NULL;
    if (g_lib_ctx != NULL) R_LIB_CTX_delete(g_lib_ctx);
    g_lib_ctx = NULL;
}

static int verify_callback(R_SSL* ssl, R_CERT** certs, int count, void* arg, int* result);

/* ---- the client's keystore -------------------------------------------------- */

#define HALV_P12_DECODE_FLAGS (R_PKCS12_DECODE_RAW_SAFE_PASSWORD | R_PKCS12_DECODE_DECRYPT_KEYS)
#define HALV_P12_ENTRY_FAILED 10001

/* What the keystore gave the shared context: the keys (the loader's own
 * references, kept to tell the client's certificates from its chain) and
 * the number of certificates set as the client's own. */
struct keystore_load {
    R_PKEY** keys;
    int key_count;
    int own_certs;
};

static int same_public_key(R_PKEY* a, R_PKEY* b) {
    int same = 0;
    int status = r_pkey_compare(a, b, &same);
    if (status == R_ERROR_NOT_SUPPORTED)
        return R_PKEY_get_type(a) == R_PKEY_get_type(b) && R_PKEY_cmp(a, b, R_PKEY_CMP_PUBLIC) == 0;
    return status == R_ERROR_NONE && same == 1;
}

/* Whether a certificate is for one of the keystore's keys. */
static int certificate_has_key(const struct keystore_load* load, R_CERT* cert) {
    R_PKEY* public_key = NULL; /* owned by the certificate */
    int i;
    if (R_CERT_get_info(cert, R_CERT_INFO_PKEY, &public_key) != R_ERROR_NONE || public_key == NULL) return 0;
    for (i = 0; i < load->key_count; ++i)
        if (same_public_key(load->keys[i], public_key)) return 1;
    return 0;
}

/* The keystore is loaded in libcurl's global start, before any transfer whose
 * error buffer or verbose output could carry a message: each failure's line
 * goes to the standard error stream here, and the cause the client shows is
 * left in curl_backend_keystore_failure. */
__attribute__((format(printf, 1, 2))) static void keystore_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

static int use_own_certificate(struct keystore_load* load, R_CERT* cert) {
    if (R_SSL_CTX_use_certificate(g_ssl_ctx, cert) == 0) {
        keystore_error("setting certificate failed\n");
        return 0;
    }
    ++load->own_certs;
    return 1;
}

/* First pass over one entry: its key, and the certificate paired with it.
 * The entry's key is the caller's reference: it is kept for the second
 * pass; the context keeps a copy of its own. */
static int add_keys(struct keystore_load* load, R_PKCS12_ENTRY* entry) {
    R_PKEY* key = entry->key;
    entry->key = NULL;
    if (key == NULL) return 1;
    load->keys[load->key_count++] = key;
    if (R_SSL_CTX_use_privatekey(g_ssl_ctx, key) == 0) {
        keystore_error("setting key failed\n");
        return 0;
    }
    if (entry->kind == R_PKCS12_ENTRY_KEY_CERT && entry->cert != NULL) return use_own_certificate(load, entry->cert);
    return 1;
}

/* Second pass over one entry: a certificate without its key in the same
 * entry. One for a key of the keystore is the client's own; any other (a
 * CA certificate exported beside the client's) is sent after the client's
 * certificate, instead of taking the place of the certificate that belongs
 * to the key of its kind. */
static int add_lone_certificate(struct keystore_load* load, R_PKCS12_ENTRY* entry) {
    if (entry->kind != R_PKCS12_ENTRY_CERT || entry->cert == NULL) return 1;
    if (certificate_has_key(load, entry->cert)) return use_own_certificate(load, entry->cert);
    if (R_SSL_CTX_ctrl(g_ssl_ctx, R_SSL_CTRL_EXTRA_CHAIN_CERT, 0, entry->cert) == 0) {
        keystore_error("setting certificate failed\n");
        return 0;
    }
    return 1;
}

/* Runs one pass over every entry of the keystore; 0 or a status. */
static int each_entry(R_PKCS12_STORE* store, int count, struct keystore_load* load,
                      int (*add)(struct keystore_load*, R_PKCS12_ENTRY*)) {
    int i;
    for (i = 0; i < count; ++i) {
        R_PKCS12_ENTRY* entry = NULL;
        int ok;
        if (R_PKCS12_STORE_get_entry(store, i, &entry) != 0) {
            keystore_error("pkcs12 get entry on index %d failure\n", i);
            return HALV_P12_ENTRY_FAILED;
        }
        if (entry == NULL) {
            keystore_error("NULL entry on index %d \n", i);
            return HALV_P12_ENTRY_FAILED;
        }
        ok = add(load, entry);
        /* every view hands out a new reference to the entry's key */
        if (entry->key != NULL) R_PKEY_free(entry->key);
        entry->key = NULL;
        if (!ok) return HALV_P12_ENTRY_FAILED;
    }
    return 0;
}

/* The longest keystore password taken from the client. */
#define HALV_P12_PASSWORD_MAX 1024

int (*curl_backend_keystore_password)(char* buffer, size_t size) = NULL;
const char* curl_backend_keystore_failure = NULL;

static int needs_password(int status) {
    return status == R_PKCS12_STATUS_MAC_MISMATCH || status == R_PKCS12_STATUS_BAD_PASSWORD ||
           status == R_PKCS12_STATUS_PASSWORD_MISSING;
}

static const char decode_failed_line[] = "Error: failed to decode pkcs12 keystore file.\n";

/* Reads and decodes the keystore file with one password into *store; 0 or a
 * status, with curl_backend_keystore_failure saying why and its line
 * written (keystore_error). With `password_follows` a keystore that only
 * wants another password writes no line: it is not refused yet, and a run
 * that then opens it with the password it asks for prints no error. */
static int decode_keystore(R_PKCS12_STORE_CTX* p12_ctx, unsigned char* bytes, unsigned int length, int password_follows,
                           R_PKCS12_STORE** store) {
    R_PKCS12_PASSWORD password = {R_PKCS12_PASSWORD_TEXT, length, bytes};
    int status;
    /* only this try's failure counts: a password that opens the keystore
     * leaves no reason of the empty one's behind */
    curl_backend_keystore_failure = NULL;
    if ((status = R_PKCS12_STORE_read_file(p12_ctx, NULL, curl_backend_keystore_path, 0, store)) != 0) {
        keystore_error("Error: failed to open pkcs12 keystore file.\n");
        curl_backend_keystore_failure = "it cannot be opened";
        return status;
    }
    if ((status = r_p12_store_set_info_call(*store, R_PKCS12_INFO_PASSWORD, &password)) != 0) {
        keystore_error("Error: failed to set pkcs12 info.\n");
        curl_backend_keystore_failure = "its password cannot be set";
        return status;
    }
    if ((status = R_PKCS12_STORE_decode(*store, HALV_P12_DECODE_FLAGS)) != 0) {
        if (!(password_follows && needs_password(status))) keystore_error("%s", decode_failed_line);
        if (status == R_PKCS12_STATUS_WORK_LIMIT)
            curl_backend_keystore_failure = "it asks for more password-based key derivation than is allowed";
        else if (needs_password(status))
            curl_backend_keystore_failure = length == 0 ? "it needs a password" : "the password is wrong";
        else
            curl_backend_keystore_failure = "it is no PKCS#12 keystore, or it is damaged";
    }
    return status;
}

/* Loads the keystore named by curl_backend_keystore_path (opened without
 * following a final symbolic link) into the shared context, so that its key
 * and certificate answer a server's certificate request. The empty password
 * is tried first; a keystore that needs another gets the one the client's
 * curl_backend_keystore_password gives. 0 on success (also without a path),
 * else a status with curl_backend_keystore_failure saying why and the
 * failure's line on the standard error stream. The keystore wipes the
 * file's bytes and the decrypted keys when it is freed, the keys wipe
 * themselves, the password is wiped here. */
static int load_pkcs12_keystore(void) {
    R_PKCS12_STORE_CTX* p12_ctx = NULL;
    R_PKCS12_STORE* store = NULL;
    unsigned char secret[HALV_P12_PASSWORD_MAX];
    struct keystore_load load = {NULL, 0, 0};
    int status = 0;
    int count = 0;
    int length;
    int i;

    curl_backend_keystore_failure = NULL;
    if (curl_backend_keystore_path == NULL) return 0;
    if ((status = R_PKCS12_STORE_CTX_new(g_lib_ctx, NULL, 0, &p12_ctx)) != 0) {
        keystore_error("Error: failed to get pkcs12 context.\n");
        curl_backend_keystore_failure = "the keystore reader cannot be set up";
        goto done;
    }
    status = decode_keystore(p12_ctx, secret, 0, curl_backend_keystore_password != NULL, &store);
    if (needs_password(status) && curl_backend_keystore_password != NULL) {
        if (store != NULL) r_p12_store_free_call(store);
        store = NULL;
        length = curl_backend_keystore_password((char*)secret, sizeof(secret));
        if (length <= 0) {
            /* no password to be had, or none typed (the empty one was tried
             * already): the file is fine, and the cause alone is told,
             * without the decoder's failure line */
            curl_backend_keystore_failure = length < 0
                                                ? "it needs a password, and there is no terminal to ask for it on"
                                                : "it needs a password, and none was given";
            goto done;
        }
        status = decode_keystore(p12_ctx, secret, (unsigned int)length, 0, &store);
    }
    if (status != 0) goto done;
    if ((status = r_p12_store_get_info_call(store, R_PKCS12_INFO_COUNT, &count)) != 0 || count < 0) {
        keystore_error("Error: failed to get entry count.\n");
        curl_backend_keystore_failure = "its entries cannot be counted";
        if (status == 0) status = HALV_P12_ENTRY_FAILED;
        goto done;
    }
    load.keys = calloc(count > 0 ? (size_t)count : 1, sizeof(*load.keys));
    if (load.keys == NULL) {
        keystore_error("Error: failed to get global memory object.\n");
        curl_backend_keystore_failure = "there is not enough memory";
        status = HALV_P12_ENTRY_FAILED;
        goto done;
    }
    if ((status = each_entry(store, count, &load, add_keys)) != 0 ||
        (status = each_entry(store, count, &load, add_lone_certificate)) != 0) {
        curl_backend_keystore_failure = "its key or certificate is not usable";
        goto done;
    }
    /* A keystore that cannot prove who the client is would only show up
     * later as a handshake the server refuses. */
    if (load.key_count == 0 || load.own_certs == 0) {
        /* the file decodes: its fault is told once, by the client's line */
        curl_backend_keystore_failure = "it holds no private key with its certificate";
        status = HALV_P12_ENTRY_FAILED;
    }
done:
    for (i = 0; i < load.key_count; ++i) R_PKEY_free(load.keys[i]);
    free(load.keys);
    if (store != NULL) r_p12_store_free_call(store);
    if (p12_ctx != NULL) R_PKCS12_STORE_CTX_free(p12_ctx);
    R_MEM_cleanse(secret, sizeof(secret));
    return status;
}

/* The context every connection is made from. It is made where the first
 * TLS connection needs it, so that a run over plain HTTP never makes it nor
 * gathers the entropy of its generator; a keystore to be loaded into it has
 * it made at start-up instead, where a keystore that cannot be used fails
 * the start. 1 on success. */
static int make_ssl_ctx(void) {
    char seed[HALV_TLS_SEED_SIZE];
    struct curltime now;

    if (g_ssl_ctx != NULL) return 1;
    if (g_lib_ctx == NULL) return 0;
    g_ssl_ctx = R_SSL_CTX_new(g_lib_ctx, R_SSL_TLS12_client_method());
    if (g_ssl_ctx == NULL) return 0;
    now = Curl_now();
    curl_msnprintf(seed, sizeof(seed), "%llu.%llu", (unsigned long long)now.tv_sec, (unsigned long long)now.tv_usec);
    seed[sizeof(seed) - 1] = '\0';
    if (R_SSL_CTX_add_seed(g_ssl_ctx, (const unsigned char*)seed, (unsigned int)strlen(seed)) != 0) {
        R_SSL_CTX_free(g_ssl_ctx);
        g_ssl_ctx = NULL;
        return 0;
    }
    (void)R_SSL_CTX_set_options(g_ssl_ctx, HALV_TLS_OPTIONS);
    R_SSL_CTX_set_verify_depth(g_ssl_ctx, HALV_TLS_VERIFY_DEPTH);
    R_SSL_CTX_set_verify_mode(g_ssl_ctx, R_SSL_VERIFY_PEER);
    R_SSL_CTX_set_verify_callback(g_ssl_ctx, verify_callback, NULL);
    return 1;
}

static int halv_tls_init(void) {
    if (g_lib_ctx == NULL) {
        if (R_STATE_init_defaults() != 0) goto fail;
        if (R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &g_lib_ctx) != 0) goto fail;
        (void)R_SSL_library_init();
        if (R_LIB_CTX_add_resources(g_lib_ctx, R_RES_LIST_get_crypto()) != 0) goto fail;
    }
    if (g_ssl_ctx != NULL || curl_backend_keystore_path == NULL) return 1;
    if (make_ssl_ctx() == 0) goto fail;
    if (load_pkcs12_keystore() != 0) goto fail;
    return 1;
fail:
    drop_contexts();
    return 0;
}

static void halv_tls_cleanup(void) { drop_contexts(); }

static size_t halv_tls_version(char* buffer, size_t size) {
    const char* banner = R_SSL_get_build_info(R_SSL_BUILD_INFO_PRODUCT);
    int n;
    if (banner == NULL) banner = "Unknown Orvex VKS Library";
    n = curl_msnprintf(buffer, size, "%s", banner);
    return n < 0 ? 0 : (size_t)n;
}

/* ---- the certificate decision ---------------------------------------------- */

static int verify_callback(R_SSL* ssl, R_CERT** certs, int count, void* arg, int* result) {
    struct Curl_cfilter* cf = R_SSL_get_ex_data(ssl, HALV_TLS_EX_KEY);
    struct ssl_connect_data* connssl;
    struct Curl_easy* data;
    (void)arg;

    *result = HALV_TLS_VERIFY_REJECTED;
    if (cf == NULL) return 0;
    connssl = cf->ctx;
    /* Whatever the reason below, the chain is refused as untrusted. */
    connssl->backend->verify_rejected = 1;
    /* The handle of the call that drives the handshake now: a connection
     * made for one transfer may be taken up by the next. */
    data = current_easy(cf);
    if (data == NULL || data->set.ssl_validate_cert == NULL || count <= 0 || certs == NULL || certs[0] == NULL)
        return 0;
    /* the destination is the one this connection reached, which after a
     * redirect is not the one the transfer began with */
    if (data->set.ssl_validate_cert(certs[0], connssl->hostname, (long)connssl->port,
                                    data->set.ssl_validate_cert_data) != HALV_TLS_ACCEPT)
        return 0;
    connssl->backend->verify_rejected = 0;
    *result = 0;
    return 1;
}

/* ---- connecting ------------------------------------------------------------ */

/* The client handshake's states that write the client's certificate (its
 * certificate message or certificate URL, each with its send step); the
 * handshake enters them only when the server asked for a certificate. */
#define HALV_TLS_STATE_CLIENT_CERT_FIRST 0x1170
#define HALV_TLS_STATE_CLIENT_CERT_LAST 0x1175
#define HALV_TLS_ALERT_FATAL 2
#define HALV_TLS_BYTE_MASK 0xff

/* Watches the handshake for what the failure message names: the alert the
 * server sent and whether it asked for a client certificate. */
static void handshake_watch(const R_SSL* ssl, int where, int value) {
    struct Curl_cfilter* cf = R_SSL_get_ex_data(ssl, HALV_TLS_EX_KEY);
    struct ssl_backend_data* b;
    int state;
    if (cf == NULL || cf->ctx == NULL) return;
    b = ((struct ssl_connect_data*)cf->ctx)->backend;
    if (where == R_SSL_CB_READ_ALERT && ((value >> 8) & HALV_TLS_BYTE_MASK) == HALV_TLS_ALERT_FATAL) {
        b->alert_received = (value & HALV_TLS_BYTE_MASK) + 1;
    } else if (where == R_SSL_CB_CONNECT_LOOP) {
        state = R_SSL_get_state(ssl);
        if (state >= HALV_TLS_STATE_CLIENT_CERT_FIRST && state <= HALV_TLS_STATE_CLIENT_CERT_LAST)
            b->client_cert_requested = 1;
    }
}

/* The name of a TLS alert (its description number), or null. */
static const char* alert_name(int description) {
    static const struct {
        int number;
        const char* name;
    } names[] = {
        {0, "close_notify"},
        {10, "unexpected_message"},
        {20, "bad_record_mac"},
        {21, "decryption_failed"},
        {22, "record_overflow"},
        {30, "decompression_failure"},
        {40, "handshake_failure"},
        {41, "no_certificate"},
        {42, "bad_certificate"},
        {43, "unsupported_certificate"},
        {44, "certificate_revoked"},
        {45, "certificate_expired"},
        {46, "certificate_unknown"},
        {47, "illegal_parameter"},
        {48, "unknown_ca"},
        {49, "access_denied"},
        {50, "decode_error"},
        {51, "decrypt_error"},
        {60, "export_restriction"},
        {70, "protocol_version"},
        {71, "insufficient_security"},
        {80, "internal_error"},
        {86, "inappropriate_fallback"},
        {90, "user_canceled"},
        {100, "no_renegotiation"},
        {109, "missing_extension"},
        {110, "unsupported_extension"},
        {112, "unrecognized_name"},
        {113, "bad_certificate_status_response"},
        {115, "unknown_psk_identity"},
        {116, "certificate_required"},
        {120, "no_application_protocol"},
    };
    size_t i;
    for (i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
        if (names[i].number == description) return names[i].name;
    }
    return NULL;
}

static CURLcode connect_step1(struct Curl_cfilter* cf, struct Curl_easy* data) {
    struct ssl_connect_data* connssl = cf->ctx;
    struct ssl_backend_data* b = connssl->backend;
    R_BIO* bio = NULL;

    b->cf = cf;
    b->io_result = CURLE_OK;
    b->verify_rejected = 0;
    b->deferred_class = 0;
    b->deferred_io_result = CURLE_OK;
    b->maybe_buffered = 0;
    b->alert_received = 0;
    b->client_cert_requested = 0;
    if (make_ssl_ctx() == 0) {
        failf(data, "Failed to set up the TLS context");
        return CURLE_SSL_ENGINE_INITFAILED;
    }
    b->ssl = R_SSL_new(g_ssl_ctx);
    if (b->ssl == NULL) {
        failf(data, "Failed to allocate SSL context");
        return CURLE_SSL_ENGINE_INITFAILED;
    }
    if (R_BIO_new_callback(NULL, filter_read, filter_write, b, &bio) != 0) {
        failf(data, "Failed to set the connection's stream in SSL context");
        return CURLE_SSL_ENGINE_INITFAILED;
    }
    /* one stream for both directions: the connection takes over this
     * reference and adds the second itself */
    R_SSL_set_bio(b->ssl, bio, bio);
    /* a channel read takes whatever the socket holds, several records at a
     * time; halv_tls_data_pending covers what it leaves in the buffer */
    R_SSL_set_read_ahead(b->ssl, 1);
    if (R_SSL_set_ex_data(b->ssl, HALV_TLS_EX_KEY, cf) == 0) {
        failf(data, "Failed to set extended data in SSL context with %i", 0);
        return CURLE_SSL_ENGINE_INITFAILED;
    }
    R_SSL_set_info_callback(b->ssl, handshake_watch);
    R_SSL_set_connect_state(b->ssl);
    connssl->connecting_state = ssl_connect_2;
    return CURLE_OK;
}

/* Forgets the errors of a failed call: the connection's own and the thread's. */
static void clear_errors(R_SSL* ssl) {
    R_SSL_ERR_clear_ssl(ssl);
    R_SSL_ERR_clear();
}

/* The reason of the oldest error the connection recorded (else the oldest on
 * the thread's queue, where failures below the TLS layer land), or a generic
 * text. */
static void handshake_reason(R_SSL* ssl, char* out, size_t size) {
    const char* text = NULL;
    uint32_t code = R_SSL_ERR_peek_ssl(ssl, 0, NULL, NULL);
    if (code == 0) code = R_SSL_ERR_peek(0, NULL, NULL, NULL, NULL);
    if (code != 0) text = R_SSL_ERR_reason_text(code);
    curl_msnprintf(out, size, "%s", text != NULL ? text : "handshake failure");
    clear_errors(ssl);
}

static CURLcode connect_step2(struct Curl_cfilter* cf, struct Curl_easy* data) {
    struct ssl_connect_data* connssl = cf->ctx;
    struct ssl_backend_data* b = connssl->backend;
    char reason[HALV_TLS_REASON_SIZE];
    int rc, cls;

    /* what the connection records from here on is this step's */
    R_SSL_ERR_clear_ssl(b->ssl);
    rc = R_SSL_do_handshake(b->ssl);
    cls = R_SSL_get_error(b->ssl, rc);

    switch (cls) {
    case R_SSL_ERROR_NONE:
        /* records the server sent right after its Finished may already be read */
        b->maybe_buffered = 1;
        connssl->connecting_state = ssl_connect_3;
        return CURLE_OK;
    case R_SSL_ERROR_WANT_READ: connssl->connecting_state = ssl_connect_2_reading; return CURLE_OK;
    case R_SSL_ERROR_WANT_WRITE: connssl->connecting_state = ssl_connect_2_writing; return CURLE_OK;
    case R_SSL_ERROR_WANT_CONNECT: usleep(HALV_TLS_CONNECT_BACKOFF_US); return CURLE_OK;
    case R_SSL_ERROR_ZERO_RETURN:
        clear_errors(b->ssl);
        failf(data, "Socket closed by remote site");
        return CURLE_GOT_NOTHING;
    default: break;
    }
    if (b->verify_rejected) {
        clear_errors(b->ssl);
        failf(data, "Certificate is not trusted");
        return CURLE_PEER_FAILED_VERIFICATION;
    }
    if (b->io_result == CURLE_OPERATION_TIMEDOUT) {
        clear_errors(b->ssl);
        failf(data, "SSL connection timeout");
        return CURLE_OPERATION_TIMEDOUT;
    }
    if (cls == R_SSL_ERROR_SYSCALL && b->io_result == CURLE_OK && rc == 0) {
        /* the peer closed the connection without a word */
        clear_errors(b->ssl);
        failf(data, "Socket closed by remote site");
        return CURLE_GOT_NOTHING;
    }
    if (b->alert_received != 0) {
        /* the server's own word on why it ended the handshake */
        const char* name = alert_name(b->alert_received - 1);
        clear_errors(b->ssl);
        if (name != NULL)
            curl_msnprintf(reason, sizeof(reason), "%s", name);
        else
            curl_msnprintf(reason, sizeof(reason), "%d", b->alert_received - 1);
        failf(data, "TLS handshake failed: the server sent the alert %s%s", reason,
              b->client_cert_requested ? " after it asked for a client certificate" : "");
        return CURLE_SSL_CONNECT_ERROR;
    }
    handshake_reason(b->ssl, reason, sizeof(reason));
    failf(data, "TLS handshake failed: %s", reason);
    return CURLE_SSL_CONNECT_ERROR;
}

static CURLcode connect_step3(struct Curl_cfilter* cf, struct Curl_easy* data) {
    struct ssl_connect_data* connssl = cf->ctx;
    curl_socket_t sock = Curl_conn_cf_get_socket(cf, data);
    int on = 1;
    int idle = HALV_TLS_KEEPIDLE_S;
    int interval = HALV_TLS_KEEPINTVL_S;

    if (sock != CURL_SOCKET_BAD) {
        if (R_SIO_setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
            failf(data, "R_SIO_setsockopt(SOL_SOCKET) failed");
            return CURLE_SSL_ENGINE_INITFAILED;
        }
        if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0 ||
            setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0) {
            failf(data, "setsockopt(TCP_KEEPIDLE, TCP_KEEPINTVL) failed");
            return CURLE_SSL_ENGINE_INITFAILED;
        }
    }
    connssl->connecting_state = ssl_connect_done;
    return CURLE_OK;
}

static int in_handshake(const struct ssl_connect_data* connssl) {
    return connssl->connecting_state == ssl_connect_2 || connssl->connecting_state == ssl_connect_2_reading ||
           connssl->connecting_state == ssl_connect_2_writing;
}

static CURLcode connect_common(struct Curl_cfilter* cf, struct Curl_easy* data, bool nonblocking, bool* done) {
    struct ssl_connect_data* connssl = cf->ctx;
    curl_socket_t sock = Curl_conn_cf_get_socket(cf, data);
    CURLcode result;

    *done = FALSE;
    if (connssl->state == ssl_connection_complete) {
        *done = TRUE;
        return CURLE_OK;
    }
    if (connssl->connecting_state == ssl_connect_1) {
        result = connect_step1(cf, data);
        if (result) return result;
    }
    while (in_handshake(connssl)) {
        timediff_t left = Curl_timeleft(data, NULL, TRUE);
        if (left < 0) {
            failf(data, "SSL connection timeout");
            return CURLE_OPERATION_TIMEDOUT;
        }
        if (connssl->connecting_state != ssl_connect_2) {
            curl_socket_t rd = connssl->connecting_state == ssl_connect_2_reading ? sock : CURL_SOCKET_BAD;
            curl_socket_t wr = connssl->connecting_state == ssl_connect_2_writing ? sock : CURL_SOCKET_BAD;
            int what = Curl_socket_check(rd, CURL_SOCKET_BAD, wr, nonblocking ? 0 : left);
            if (what < 0) {
                failf(data, "select/poll on SSL socket, errno: %d", SOCKERRNO);
                return CURLE_SSL_CONNECT_ERROR;
            }
            if (what == 0) {
                if (nonblocking) return CURLE_OK;
                failf(data, "SSL connection timeout");
                return CURLE_OPERATION_TIMEDOUT;
            }
            connssl->connecting_state = ssl_connect_2;
        }
        result = connect_step2(cf, data);
        if (result || (nonblocking && in_handshake(connssl))) return result;
    }
    /* time spent in the certificate decision (a question to the user)
     * counts against the connect time */
    if (Curl_timeleft(data, NULL, TRUE) < 0) {
        failf(data, "SSL connection timeout");
        return CURLE_OPERATION_TIMEDOUT;
    }
    if (connssl->connecting_state == ssl_connect_3) {
        result = connect_step3(cf, data);
        if (result) return result;
    }
    if (connssl->connecting_state == ssl_connect_done) {
        connssl->state = ssl_connection_complete;
        connssl->connecting_state = ssl_connect_1;
        *done = TRUE;
    }
    return CURLE_OK;
}

static CURLcode halv_tls_connect_blocking(struct Curl_cfilter* cf, struct Curl_easy* data) {
    bool done = FALSE;
    CURLcode result = connect_common(cf, data, FALSE, &done);
    if (result) return result;
    return done ? CURLE_OK : CURLE_SSL_CONNECT_ERROR;
}

static CURLcode halv_tls_connect_nonblocking(struct Curl_cfilter* cf, struct Curl_easy* data, bool* done) {
    return connect_common(cf, data, TRUE, done);
}

/* ---- application data ------------------------------------------------------ */

static ssize_t halv_tls_send(struct Curl_cfilter* cf, struct Curl_easy* data, const void* mem, size_t len,
                             CURLcode* code) {
    struct ssl_connect_data* connssl = cf->ctx;
    struct ssl_backend_data* b = connssl->backend;
    int chunk = len > (size_t)INT_MAX ? INT_MAX : (int)len;
    int rc, cls;

    b->io_result = CURLE_OK;
    R_SSL_ERR_clear_ssl(b->ssl);
    rc = R_SSL_write(b->ssl, mem, chunk);
    infof(data, "Curl_orvexssl_send: len(%i) sslRes(%i)", chunk, rc);
    if (rc > 0) {
        *code = CURLE_OK;
        return rc;
    }
    cls = R_SSL_get_error(b->ssl, rc);
    if (cls == R_SSL_ERROR_WANT_READ || cls == R_SSL_ERROR_WANT_WRITE) {
        *code = CURLE_AGAIN;
        return -1;
    }
    clear_errors(b->ssl);
    failf(data, "Curl_orvexssl_send: sslError(%i)", cls);
    *code = b->io_result != CURLE_OK ? b->io_result : CURLE_SEND_ERROR;
    return -1;
}

/* The outcome of a read that returned nothing: CURLE_AGAIN (-1), the end of
 * the stream (0) or a failure (-1). */
static ssize_t recv_outcome(struct Curl_easy* data, R_SSL* ssl, int cls, int peer_closed, CURLcode io_result,
                            CURLcode* code) {
    switch (cls) {
    case R_SSL_ERROR_WANT_READ:
    case R_SSL_ERROR_WANT_WRITE: *code = CURLE_AGAIN; return -1;
    case R_SSL_ERROR_ZERO_RETURN: *code = CURLE_OK; return 0;
    default: break;
    }
    /* A handshake the server asked for in the middle of the reply that ends
     * because the connection ended is the connection breaking off, as when
     * the end meets the reply's own records; whether the end or the
     * server's reset of it comes first is only a matter of timing. */
    if (cls == R_SSL_ERROR_SSL && peer_closed &&
        R_ERR_GET_REASON(R_SSL_ERR_peek_ssl(ssl, 0, NULL, NULL)) == R_SSL_R_SSL_HANDSHAKE_FAILURE)
        cls = R_SSL_ERROR_SYSCALL;
    if (cls == R_SSL_ERROR_SSL) {
        /* the TLS layer's reason (a refused renegotiation, a damaged
         * record) is what the user is told */
        char reason[HALV_TLS_REASON_SIZE];
        handshake_reason(ssl, reason, sizeof(reason));
        failf(data, "Curl_orvexssl_recv: sslError(%i): %s", cls, reason);
    } else {
        clear_errors(ssl);
        failf(data, "Curl_orvexssl_recv: sslError(%i)", cls);
    }
    *code = io_result != CURLE_OK ? io_result : CURLE_RECV_ERROR;
    return -1;
}

/* Decrypts as many records as are already at hand into buf, so that a bulk
 * transfer goes up in pieces of the caller's buffer size rather than one
 * record (16 KiB) at a time. A read that stops short of a full buffer met
 * an empty socket with no whole record left in the connection. */
static ssize_t halv_tls_recv(struct Curl_cfilter* cf, struct Curl_easy* data, char* buf, size_t size, CURLcode* code) {
    struct ssl_connect_data* connssl = cf->ctx;
    struct ssl_backend_data* b = connssl->backend;
    size_t total = 0;
    int rc, cls;

    if (b->deferred_class != 0) {
        cls = b->deferred_class;
        b->deferred_class = 0;
        return recv_outcome(data, b->ssl, cls, b->peer_closed, b->deferred_io_result, code);
    }
    b->maybe_buffered = 0;
    for (;;) {
        size_t left = size - total;
        int chunk = left > (size_t)INT_MAX ? INT_MAX : (int)left;
        b->io_result = CURLE_OK;
        R_SSL_ERR_clear_ssl(b->ssl);
        rc = R_SSL_read(b->ssl, buf + total, chunk);
        if (rc > 0) {
            total += (size_t)rc;
            if (total < size) continue;
            b->maybe_buffered = 1;
            break;
        }
        cls = R_SSL_get_error(b->ssl, rc);
        if (total == 0) return recv_outcome(data, b->ssl, cls, b->peer_closed, b->io_result, code);
        /* Data came first: hand it up now and report the end next time.
         * Wanting the socket is no end at all. */
        if (cls != R_SSL_ERROR_WANT_READ && cls != R_SSL_ERROR_WANT_WRITE) {
            b->deferred_class = cls;
            b->deferred_io_result = b->io_result;
            clear_errors(b->ssl);
        }
        break;
    }
    *code = CURLE_OK;
    return (ssize_t)total;
}

/* ---- the rest of the record ------------------------------------------------ */

static int halv_tls_check_cxn(struct Curl_cfilter* cf, struct Curl_easy* data) {
    struct ssl_connect_data* connssl = cf->ctx;
    curl_socket_t sock = Curl_conn_cf_get_socket(cf, data);
    int err = 0;
    socklen_t len = sizeof(err);
    if (connssl->backend == NULL || connssl->backend->ssl == NULL || sock == CURL_SOCKET_BAD) return 0;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && len == sizeof(err) && err == 0) return -1;
    return 0;
}

/* Decrypted bytes the connection holds, records it may have read ahead, or
 * an end a read put off: libcurl must read them even when the socket has
 * nothing more to say. */
static bool halv_tls_data_pending(struct Curl_cfilter* cf, const struct Curl_easy* data) {
    const struct ssl_connect_data* connssl = cf->ctx;
    (void)data;
    return connssl->backend != NULL && connssl->backend->ssl != NULL &&
           (connssl->backend->deferred_class != 0 || connssl->backend->maybe_buffered ||
            R_SSL_pending(connssl->backend->ssl) > 0);
}

static void* halv_tls_get_internals(struct ssl_connect_data* connssl, CURLINFO info) {
    (void)info;
    return connssl->backend != NULL ? connssl->backend->ssl : NULL;
}

static void halv_tls_close(struct Curl_cfilter* cf, struct Curl_easy* data) {
    struct ssl_connect_data* connssl = cf->ctx;
    (void)data;
    /* no close_notify: libcurl closes the socket itself */
    if (connssl->backend != NULL && connssl->backend->ssl != NULL) {
        R_SSL_free(connssl->backend->ssl);
        connssl->backend->ssl = NULL;
    }
}

static CURLcode halv_tls_random(struct Curl_easy* data, unsigned char* entropy, size_t length) {
    R_CR_CTX* cr_ctx = NULL;
    R_CR* rng = NULL; /* owned by the crypto context */
    CURLcode result = CURLE_FAILED_INIT;
    unsigned int got = 0;
    (void)data;

    if (g_lib_ctx == NULL || length > UINT_MAX) goto done;
    if (R_CR_CTX_new_ef(g_lib_ctx, NULL, &cr_ctx) != 0) goto done;
    if (R_CR_CTX_get_default_random(cr_ctx, &rng) != 0) goto done;
    if (R_CR_random_bytes(rng, (unsigned int)length, entropy, &got) != 0 || got != length) goto done;
    result = CURLE_OK;
done:
    if (cr_ctx != NULL) R_CR_CTX_free(cr_ctx);
    return result;
}

const struct Curl_ssl Curl_ssl_external = {
    .info = {.id = (curl_sslbackend)HALV_TLS_BACKEND_ID, .name = "zovorvex"},
    .supports = SSLSUPP_SSL_CTX | SSLSUPP_HTTPS_PROXY,
    .sizeof_ssl_backend_data = sizeof(struct ssl_backend_data),
    .init = halv_tls_init,
    .cleanup = halv_tls_cleanup,
    .version = halv_tls_version,
    .check_cxn = halv_tls_check_cxn,
    .shut_down = Curl_none_shutdown,
    .data_pending = halv_tls_data_pending,
    .random = halv_tls_random,
    .cert_status_request = Curl_none_cert_status_request,
    .connect_blocking = halv_tls_connect_blocking,
    .connect_nonblocking = halv_tls_connect_nonblocking,
    .get_select_socks = Curl_ssl_get_select_socks,
    .get_internals = halv_tls_get_internals,
    .close = halv_tls_close,
    .close_all = Curl_none_close_all,
    .session_free = Curl_none_session_free,
    .set_engine = Curl_none_set_engine,
    .set_engine_default = Curl_none_set_engine_default,
    .engines_list = Curl_none_engines_list,
    .false_start = Curl_none_false_start,
    .sha256sum = NULL,
    .attach_data = NULL,
    .detach_data = NULL,
    .free_multi_ssl_backend_data = NULL,
    .recv_plain = halv_tls_recv,
    .send_plain = halv_tls_send,
};
