/*
 * The TLS library: TLS contexts (R_SSL_CTX), connections (R_SSL) and the
 * method records (R_SSL_METHOD) that bind a protocol version to the
 * operations a connection runs.
 *
 * Object calls return a toolkit status (0 success) or, for the classic
 * operations, 1 for success and 0 or -1 for failure as each entry says;
 * every failure leaves an error (library R_ERR_LIB_SSL, see r_ssl_err.h) on
 * the calling thread's error queue. R_SSL_get_error classifies the result
 * of the last call and must be asked right after that call.
 */
#ifndef HALV_INCLUDE_R_SSL_H
#define HALV_INCLUDE_R_SSL_H

#include <stdint.h>

#include "r_bio.h"
#include "r_cert.h"
#include "r_cr.h"
#include "r_lib_ctx.h"
#include "r_ssl_err.h"
#include "r_store.h"
#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct R_SSL_CTX R_SSL_CTX;
typedef struct R_SSL R_SSL;
typedef struct R_SSL_METHOD R_SSL_METHOD;

/* ---- protocol versions -------------------------------------------------- */
#define R_SSL3_VERSION 0x0300
#define R_TLS1_VERSION 0x0301
#define R_TLS1_1_VERSION 0x0302
#define R_TLS1_2_VERSION 0x0303

/* ---- options ------------------------------------------------------------
 * R_SSL_CTX_set_options splits its argument into four groups by these masks
 * and ORs each part into its group; no call clears a bit. A mask bit may
 * belong to two groups. */
#define R_SSL_OP_GROUP_A_MASK 0x47cc9005u
/* Group B's mask holds the two pre-master-secret corruption settings; a library built without its test
 * settings drops them. */
#define R_SSL_OP_GROUP_B_MASK 0x181000c0u
#define R_SSL_OP_GROUP_C_MASK 0xa0080fb2u
#define R_SSL_OP_GROUP_D_MASK 0x00060000u

/* Group A. */
#define R_SSL_OP_A_RENEG_INFO_EXT 0x00000001u      /* first ClientHello sends an empty renegotiation_info */
#define R_SSL_OP_A_NO_RENEG_INDICATION 0x00000004u /* no secure-renegotiation indication is sent */
#define R_SSL_OP_A_SERVER_PREFERENCE 0x00008000u   /* read by the server handshake; set on every new context */
#define R_SSL_OP_A_LEGACY_RENEG 0x00040000u        /* a server without secure renegotiation is accepted always */
#define R_SSL_OP_A_EARLY_DONE_RESUMED 0x00400000u  /* resumed: client done after its Finished */
#define R_SSL_OP_A_EARLY_DONE_FULL 0x00800000u     /* full handshake: client done after its Finished */
#define R_SSL_OP_A_NO_TLSv1_2 0x01000000u
#define R_SSL_OP_A_NO_SSLv3 0x02000000u
#define R_SSL_OP_A_NO_TLSv1 0x04000000u
#define R_SSL_OP_A_NO_TLSv1_1 0x40000000u
/* Group A of a new context: SSL 3.0, TLS 1.0 and TLS 1.1 disabled, server preference. */
#define R_SSL_OP_A_CTX_DEFAULT \
    (R_SSL_OP_A_NO_SSLv3 | R_SSL_OP_A_NO_TLSv1 | R_SSL_OP_A_NO_TLSv1_1 | R_SSL_OP_A_SERVER_PREFERENCE)
/* Group B. */
#define R_SSL_OP_B_NO_RECORD_SPLIT 0x00000080u /* application data is never split 1/n-1 */
/* Group C. */
#define R_SSL_OP_C_LARGE_RECORDS 0x00000020u     /* records up to 16384 bytes over the standard maximum */
#define R_SSL_OP_C_CBC_PAD_TOLERANCE 0x00000200u /* padding-length tolerance of the CBC record check */
#define R_SSL_OP_C_RENEG_SAME_VERSION \
    0x00001000u /* outside group C's mask: never set by set_options; client: a
                                                   * renegotiating hello repeats the first version; server: an RSA
                                                   * pre-master secret may carry the negotiated version */
#define R_SSL_OP_C_LENIENT_CA_NAMES \
    0x20000000u /* client: a malformed CA name list is accepted as far as read;
                                                    * server: each CA name's length is written less 2 */
/* Group C bits read by the server handshake. */
#define R_SSL_OP_C_DH_UNFRAMED 0x00000080u    /* a DH ClientKeyExchange without its 2-byte length is the value */
#define R_SSL_OP_C_RSA_UNFRAMED 0x00000100u   /* an RSA ClientKeyExchange without its 2-byte length is the value */
#define R_SSL_OP_C_PMS_MINOR_ZERO 0x00000400u /* an RSA pre-master secret may carry the major version, minor 0 */
/* Accepted by R_SSL_CTX_set_options and kept, but never acted on, as each would weaken a check: a ClientHello
 * in place of the client's Certificate restarting the handshake, and a resumed session moved to a suite
 * without encryption. */
#define R_SSL_OP_C_RESTART_ON_HELLO 0x00000800u
#define R_SSL_OP_C_RESUME_NULL_CIPHER 0x80000000u
/* Group D. */
#define R_SSL_OP_D_QUIET_SHUTDOWN 0x00020000u   /* shutdown sends no close_notify and marks both directions shut */
#define R_SSL_OP_D_NO_WAIT_SHUTDOWN 0x00040000u /* shutdown does not wait for the peer's close_notify */

/* ---- verification ------------------------------------------------------- */
#define R_SSL_VERIFY_NONE 0 /* any chain is accepted */
#define R_SSL_VERIFY_PEER 1 /* a failed chain verification ends the handshake */
#define R_SSL_VERIFY_FAIL_IF_NO_PEER_CERT 2
#define R_SSL_VERIFY_CLIENT_ONCE 4 /* server: a client certificate already checked is not asked for again */

/* Verify callback: (connection, peer certificates, their count, argument, address of the verify result);
 * non-zero accepts the chain. */
typedef int (*R_SSL_VERIFY_CB)(R_SSL *ssl, R_CERT **certs, int count, void *arg, int *result);
/* Per-certificate callback of the built-in chain check: (connection, certificate, chain index with the leaf at 0,
 * in/out status of that certificate, 0 = good); a changed status becomes 0 when zero, else 10 (rejected). */
typedef void (*R_SSL_CERT_VERIFY_CB)(R_SSL *ssl, R_CERT *cert, int index, int *status);
/* The verification status of a chain whose leaf does not carry the connection's expected host name or address
 * (alert bad_certificate); the path verification engine's own statuses stay below it. */
#define R_SSL_VERIFY_STATUS_HOST_MISMATCH 62
/* The verification status of a chain whose leaf or an intermediate carries extendedKeyUsage without the peer's
 * purpose (serverAuth for a server, clientAuth for a client) or anyExtendedKeyUsage (alert
 * unsupported_certificate). */
#define R_SSL_VERIFY_STATUS_KEY_PURPOSE 63
/* The longest expected host name (a DNS name has at most 253 characters). */
#define R_SSL_MAX_HOST_LEN 253

/* ---- callbacks ---------------------------------------------------------
 * Each connection calls its own callback, else its context's. */
/* Information and message callbacks: (connection, event R_SSL_CB_*, value). */
typedef void (*R_SSL_INFO_CB)(const R_SSL *ssl, int where, int value);
/* Record callback: (connection, R_SSL_RECORD_CB_READ or _WRITE, byte count or write result, argument). */
typedef void (*R_SSL_RECORD_CB)(R_SSL *ssl, int code, int value, void *arg);
#define R_SSL_CB_HANDSHAKE_START 0x10 /* value 1 */
#define R_SSL_CB_HANDSHAKE_DONE 0x20  /* value 1 */
#define R_SSL_CB_CONNECT_LOOP 0x1001  /* value 1; R_SSL_get_state still shows the state left */
#define R_SSL_CB_CONNECT_EXIT 0x1002  /* value: the handshake call's result */
#define R_SSL_CB_ACCEPT_LOOP 0x2001   /* value 1; R_SSL_get_state still shows the state left */
#define R_SSL_CB_ACCEPT_EXIT 0x2002   /* value: the handshake call's result */
#define R_SSL_CB_READ_ALERT 0x4004    /* value: level << 8 | description (information and message callbacks) */
#define R_SSL_CB_WRITE_ALERT 0x4008   /* value: level << 8 | description (information and message callbacks) */
#define R_SSL_RECORD_CB_READ 4        /* application bytes handed to the caller: value is their count */
#define R_SSL_RECORD_CB_WRITE 8       /* after each application record write attempt: value is its result */

/* ---- mode bits (R_SSL_set_mode) ----------------------------------------- */
#define R_SSL_MODE_PARTIAL_WRITE 0x1u       /* a write returns after its first record went out */
#define R_SSL_MODE_MOVING_WRITE_BUFFER 0x2u /* a retried write may pass the same bytes at another address */
#define R_SSL_MODE_AUTO_RETRY 0x4u          /* a read goes on after a renegotiation instead of want-read */

/* ---- error classes (R_SSL_get_error) ------------------------------------ */
#define R_SSL_ERROR_NONE 0
#define R_SSL_ERROR_SSL 1
#define R_SSL_ERROR_WANT_READ 2
#define R_SSL_ERROR_WANT_WRITE 3
#define R_SSL_ERROR_WANT_X509_LOOKUP 4
#define R_SSL_ERROR_SYSCALL 5
#define R_SSL_ERROR_ZERO_RETURN 6
#define R_SSL_ERROR_WANT_CONNECT 7
#define R_SSL_ERROR_WANT_SERVER_EXT 8
#define R_SSL_ERROR_WANT_ACCEPT 9

/* ---- build information (R_SSL_get_build_info) --------------------------- */
#define R_SSL_BUILD_INFO_PRODUCT 1
#define R_SSL_BUILD_INFO_DATE 2
#define R_SSL_BUILD_INFO_CFLAGS 3
#define R_SSL_BUILD_INFO_PLATFORM 4
#define R_SSL_BUILD_INFO_NAME 5
#define R_SSL_BUILD_INFO_ID 6

/* ---- connection information (R_SSL_get_info) ---------------------------- */
#define R_SSL_INFO_LIB_CTX 1 /* R_LIB_CTX *: the one set (it must outlive the connection), else the context's */
#define R_SSL_INFO_MODE_FILTERED 2
#define R_SSL_INFO_CR_CTX 3
#define R_SSL_INFO_ZERO 4
#define R_SSL_INFO_CERT_CTX 5 /* the active crypto group's objects, owned by the context */
#define R_SSL_INFO_PKEY_CTX 6
#define R_SSL_INFO_PKEY_CTX_B 14
#define R_SSL_INFO_CAPABILITIES 20
#define R_SSL_INFO_PROTOCOL_FLAG_80 21
#define R_SSL_INFO_MEM 22
#define R_SSL_INFO_CERT_DATA \
    34                          /* uint32_t: the certificate set's data word (R_ERROR_NULL_ARG without a set); setting
                                 * it gives the connection a set of its own */
#define R_SSL_INFO_SETTING_1 30 /* R_ITEM: set copies; get gives the connection's copy */
#define R_SSL_INFO_SETTING_2 31
#define R_SSL_INFO_OBJ_SLOT_1 \
    32 /* R_LIB_CTX *: get gives the slot's object (null when empty; the connection keeps its reference); set
        * takes a reference (the object's control 1001) and releases the object the slot held */
#define R_SSL_INFO_OBJ_SLOT_2 33
#define R_SSL_INFO_EXT_AT 12 /* R_SSL_EXT_AT: the hello extension at an index of the connection's list */
/* In and out of R_SSL_INFO_EXT_AT: index in; the entry itself (owned by the connection's list) out. Past the
 * end of the list, or without a list: R_ERROR_BAD_RANGE. */
typedef struct R_SSL_EXT_AT {
    int index;
    void *ext;
} R_SSL_EXT_AT;
/* R_SSL_set_info only. */
#define R_SSL_INFO_MODE 2             /* int: selects the context's crypto group of that mode */
#define R_SSL_INFO_EXTERNAL_SECRET 13 /* R_ITEM of exactly 32 bytes, copied */
#define R_SSL_INFO_EXT_LIST \
    7                        /* hello extension list: set replaces it by a copy of the one given (null clears it);
                               * get gives the connection's own list (null when none) */
#define R_SSL_INFO_ADD_EXT 8 /* hello extension: the connection's list takes it (R_ERROR_INTERNAL_ERROR if refused) */

/* ---- context information (R_SSL_CTX_get_info, R_SSL_CTX_set_info) -------- */
#define R_SSL_CTX_INFO_LIB_CTX 1 /* R_LIB_CTX *: setting another rebuilds the crypto objects */
#define R_SSL_CTX_INFO_MODE 2    /* set only, int: non-zero computes under the TLS mode filter, 0 without */
#define R_SSL_CTX_INFO_CR_CTX 3  /* R_CR_CTX *, owned by the context */
#define R_SSL_CTX_INFO_CERT_CTX 5
#define R_SSL_CTX_INFO_PKEY_CTX 6
#define R_SSL_CTX_INFO_PKEY_CTX_B 14
#define R_SSL_CTX_INFO_POLICIES \
    15                                    /* get: const R_ITEM *const * (null-terminated, owned; null when none);
                                    * set: a null-terminated array of identifier items, copied, replacing the list */
#define R_SSL_CTX_INFO_ADD_POLICY 16      /* set only: one R_ITEM appended as a copy */
#define R_SSL_CTX_INFO_MAPPING_INHIBIT 17 /* int32_t policy inputs of the chain check */
#define R_SSL_CTX_INFO_EXPLICIT_POLICY 18
#define R_SSL_CTX_INFO_ANY_POLICY_INHIBIT 19
#define R_SSL_CTX_INFO_OMIT_SELF_SIGNED 21 /* int: self-signed certificates are left out of the sent chain */
#define R_SSL_CTX_INFO_MEM 22
#define R_SSL_CTX_INFO_EXT_LIST \
    7 /* hello extension list each new connection starts with a copy of: set replaces it by
                                  * a copy of the one given (null clears it); get gives the context's own (null: none) */
#define R_SSL_CTX_INFO_ADD_EXT \
    8                               /* set only, hello extension: the context's list takes it (R_ERROR_INTERNAL_ERROR if
                                  * refused) */
#define R_SSL_CTX_INFO_SETTING_1 30 /* R_ITEM: get gives the context's copy; set copies */
#define R_SSL_CTX_INFO_SETTING_2 31
#define R_SSL_CTX_INFO_EPHEMERAL_REUSE 34 /* uint32_t: uses of an ephemeral key pair (needs a certificate set) */
#define R_SSL_CTX_INFO_MIN_STRENGTHS 35   /* set only: both minimum strengths */
#define R_SSL_CTX_INFO_MIN_STRENGTH_1 36  /* int32_t security bits: 0 none, 1-79 refused (R_ERROR_BAD_STRENGTH) */
#define R_SSL_CTX_INFO_MIN_STRENGTH_2 37
/* OCSP settings of the chain check, kept in the context's verification context (r_verify.h): connections made
 * later copy them, existing ones keep theirs. A null value is R_ERROR_NULL_ARG; the verification context's
 * own status is returned otherwise. */
#define R_SSL_CTX_INFO_OCSP_TRANSPORT 23  /* R_VERIFY_OCSP_TRANSPORT: copied (get: a copy) */
#define R_SSL_CTX_INFO_OCSP_ITEM_22 24    /* the verification context's information 22 */
#define R_SSL_CTX_INFO_OCSP_REQUESTOR 25  /* R_CERT *: a reference is taken */
#define R_SSL_CTX_INFO_OCSP_SIGN_KEY 26   /* R_PKEY *: the context keeps a copy until it is freed (get: that copy) */
#define R_SSL_CTX_INFO_OCSP_REQ_CERTS 27  /* R_CERT *const *: null-terminated, references taken */
#define R_SSL_CTX_INFO_OCSP_LOCATION 28   /* const char *: the responder location, copied */
#define R_SSL_CTX_INFO_OCSP_CRYPTO 29     /* void *: a crypto object (borrowed: it must outlive the context) */
#define R_SSL_CTX_INFO_OCSP_MAX_AGE 32    /* int32_t seconds (default 60) for a response without nextUpdate */
#define R_SSL_CTX_INFO_OCSP_CHECK_MODE 33 /* int32_t: 1 (default) runs the response checking function */

/* ---- context controls (R_SSL_CTX_ctrl) ------------------------------------ */
#define R_SSL_CTX_CTRL_SET_CACHE_SIZE 42 /* returns the old session-cache size limit */
#define R_SSL_CTX_CTRL_GET_CACHE_SIZE 43
#define R_SSL_CTX_CTRL_SET_CACHE_MODE 44 /* returns the old session-cache mode */
#define R_SSL_CTX_CTRL_GET_CACHE_MODE 45
#define R_SSL_CTX_CTRL_GET_RSA_BLINDING 55 /* the word new connections give their RSA keys */
#define R_SSL_CTX_CTRL_SET_RSA_BLINDING 56 /* returns the old word */
#define R_SSL_CTX_CTRL_OR_FLAGS 65         /* ORs num into the flag word new connections copy; returns it */
#define R_SSL_CTRL_GET_NUM_RENEGOTIATIONS 8
#define R_SSL_CTRL_CLEAR_NUM_RENEGOTIATIONS 9 /* returns the old count */
#define R_SSL_CTRL_GET_TOTAL_RENEGOTIATIONS 10
#define R_SSL_CTRL_GET_FLAGS 11
#define R_SSL_CTRL_EXTRA_CHAIN_CERT 17        /* ptr: R_CERT * sent after the own certificate (a reference) */
#define R_SSL_CTRL_CLEAR_EXTRA_CHAIN_CERTS 18 /* empties that list */
#define R_SSL_CTRL_LIMIT_A 57                 /* limits taken from the context (defaults 8192 and 128) */
#define R_SSL_CTRL_LIMIT_B 58
#define R_SSL_CTRL_MIN_KEY_SIZE 70 /* accepted when the size reaches the minimum strength */
#define R_SSL_CTRL_MAX_KEY_SIZE 74
/* Temporary keys (ptr: R_PKEY *). Checked ones need a size within the key-size bounds whose strength reaches the
 * minimum strength; a copy is kept. On a connection they go to its own certificate set. */
#define R_SSL_CTRL_TMP_DH 60  /* checked */
#define R_SSL_CTRL_TMP_RSA 61 /* connection: checked, refused while it shares the context's set; context: taken over */
#define R_SSL_CTX_CTRL_TMP_RSA_COPY 66 /* context only: a copy is kept */
#define R_SSL_CTX_CTRL_TMP_KEY 67      /* context only: the key is taken over (the context frees it) */
#define R_SSL_CTX_CTRL_TMP_ECDH_256 68 /* context only: an EC key of at least 256 bits, copied */
#define R_SSL_CTX_CTRL_TMP_ECDH_384 69 /* context only: an EC key of at least 384 bits, copied */
#define R_SSL_CTRL_TMP_KEY_1 71        /* checked */
#define R_SSL_CTRL_TMP_KEY_2 72        /* checked */
#define R_SSL_CTRL_TMP_KEY_3 73        /* checked */

/* ---- application data ---------------------------------------------------- */
#define R_SSL_EX_DATA_NEXT_KEY 0     /* ask R_SSL_set_ex_data for a new key */
#define R_SSL_EX_DATA_FIRST_KEY 1001 /* the first key handed out; keys below it are free for fixed use */
#define R_SSL_EX_CLASS_SSL 0         /* application-data classes of connections */
#define R_SSL_EX_CLASS_SSL_CTX 1     /* application-data classes of contexts */
/* Called when an object is made: (object, the pointer stored under key or null, key, argl, argp). */
typedef void (*R_SSL_EX_NEW_FN)(void *object, void *ptr, int key, long argl, void *argp);
/* Called with a stored pointer when it is replaced or its object is freed: (object, pointer, key, argl, argp). */
typedef void (*R_SSL_EX_FREE_FN)(void *object, void *ptr, int key, long argl, void *argp);
/* Kept with the class for copying objects: (new object, old object, address of the pointer, key, argl, argp). */
typedef int (*R_SSL_EX_DUP_FN)(void *to, const void *from, void **ptr, int key, long argl, void *argp);

/* ---- library --------------------------------------------------------------- */
/* Registers the error texts (once per process the common ones); returns the last registration's result. */
int R_SSL_library_init(void);
/* Returns the build information text for id (R_SSL_BUILD_INFO_*), owned by the library; null for other ids. */
const char *R_SSL_get_build_info(int id);

/* ---- method records (static, never freed) ---------------------------------- */
/* The TLS 1.2 client record. */
const R_SSL_METHOD *R_SSL_TLS12_client_method(void);
/* The TLS 1.2 server record. */
const R_SSL_METHOD *R_SSL_TLS12_server_method(void);
/* The TLS 1.2 record that can both connect and accept. */
const R_SSL_METHOD *R_SSL_TLS12_method(void);
/* The TLS 1.1 client record (using it enables TLS 1.1 on its connections). */
const R_SSL_METHOD *R_SSL_TLS11_client_method(void);
/* The TLS 1.1 server record (using it enables TLS 1.1 on its connections). */
const R_SSL_METHOD *R_SSL_TLS11_server_method(void);
/* The TLS 1.0 client record (using it enables TLS 1.0 on its connections). */
const R_SSL_METHOD *R_SSL_TLS10_client_method(void);
/* The TLS 1.0 server record (using it enables TLS 1.0 on its connections). */
const R_SSL_METHOD *R_SSL_TLS10_server_method(void);
/* The SSL 3.0 client record (using it enables SSL 3.0 on its connections). */
const R_SSL_METHOD *R_SSL_SSL3_client_method(void);
/* The SSL 3.0 server record (using it enables SSL 3.0 on its connections). */
const R_SSL_METHOD *R_SSL_SSL3_server_method(void);
/* Returns the record's protocol version (R_TLS1_2_VERSION, ...), 0 for a null record. */
int R_SSL_METHOD_get_version(const R_SSL_METHOD *method);
/* Returns the record the method answers for version (its "method for a version"), null when none. */
const R_SSL_METHOD *R_SSL_METHOD_for_version(const R_SSL_METHOD *method, int version);
/* Writes the two wire bytes of suite id (0x03xxxxxx) to out (null: size only); returns 2, or 0 for other ids. */
int R_SSL_METHOD_suite_to_bytes(const R_SSL_METHOD *method, uint32_t suite_id, unsigned char *out);

/* ---- contexts ---------------------------------------------------------------- */
/* As R_SSL_CTX_new_ef with the library context's memory object. */
R_SSL_CTX *R_SSL_CTX_new(R_LIB_CTX *lib_ctx, const R_SSL_METHOD *method);
/* Makes a TLS context (one reference) over lib_ctx for method; null on failure. Free with R_SSL_CTX_free. */
R_SSL_CTX *R_SSL_CTX_new_ef(R_LIB_CTX *lib_ctx, R_MEM *mem, const R_SSL_METHOD *method);
/* Drops one reference, freeing the context with the last (null is ignored). */
void R_SSL_CTX_free(R_SSL_CTX *ctx);
/* ORs bits into the option groups by their masks (never clears); returns the OR of the four groups (0: null). */
uint32_t R_SSL_CTX_set_options(R_SSL_CTX *ctx, uint32_t bits);
/* Sets the verify mode (R_SSL_VERIFY_*) that new connections copy. */
void R_SSL_CTX_set_verify_mode(R_SSL_CTX *ctx, int mode);
/* Returns the verify mode new connections copy (-1 for a null context). */
int R_SSL_CTX_get_verify_mode(const R_SSL_CTX *ctx);
/* Sets the verify depth new connections copy (a positive depth limits the chain). */
void R_SSL_CTX_set_verify_depth(R_SSL_CTX *ctx, int depth);
/* Sets the callback that replaces the built-in chain check, and its argument. */
void R_SSL_CTX_set_verify_callback(R_SSL_CTX *ctx, R_SSL_VERIFY_CB cb, void *arg);
/* The context's certificate store of trust anchors (record value R_STORE_VALUE_TRUSTED) and intermediates that
 * the built-in chain check searches; owned by the context (null for a null context). */
R_CERT_STORE_CTX *R_SSL_CTX_get_cert_store(R_SSL_CTX *ctx);
/* Sets the path verification flags (R_VERIFY_FLAG_*) that new connections copy; 0 or a status. */
int R_SSL_CTX_set_verify_flags(R_SSL_CTX *ctx, uint32_t flags);
/* Appends a copy of an EV policy identifier (OID content octets) to the context's list, which every built-in
 * chain check of its connections hands to the engine; 0, R_ERROR_NULL_ARG (null or empty) or
 * R_ERROR_ALLOC_FAILURE. */
int R_SSL_CTX_add_ev_policy(R_SSL_CTX *ctx, const R_ITEM *oid);
/* The number of EV policy identifiers on the context's list (0 for a null context). */
int R_SSL_CTX_get_ev_policy_count(const R_SSL_CTX *ctx);
/* Feeds len bytes to the context's random generator; its status, R_ERROR_BAD_PARAMETER when an argument is
 * missing. */
int R_SSL_CTX_add_seed(R_SSL_CTX *ctx, const unsigned char *bytes, unsigned int len);
/* Adds a private key (a copy is kept) to the context's certificate set, in the entry of its kind; 1, or 0 with
 * an error. */
int R_SSL_CTX_use_privatekey(R_SSL_CTX *ctx, R_PKEY *key);
/* Adds a certificate (a reference is taken) to the context's certificate set, in the entry of its kind and with
 * the key that matches it; 1, or 0 with an error. */
int R_SSL_CTX_use_certificate(R_SSL_CTX *ctx, R_CERT *cert);
/* Reads context information id (R_SSL_CTX_INFO_*) into *out; 0, R_ERROR_NULL_ARG or R_ERROR_NOT_SUPPORTED. */
int R_SSL_CTX_get_info(const R_SSL_CTX *ctx, int id, void *out);
/* Sets context information id from *value; 0 or a status (a failed set keeps the previous value). */
int R_SSL_CTX_set_info(R_SSL_CTX *ctx, int id, const void *value);
/* Runs the context control cmd of the context's method; the command's result, 0 when unknown. */
long R_SSL_CTX_ctrl(R_SSL_CTX *ctx, int cmd, long num, void *ptr);

/* Sets the information callback for connections without one of their own (null: none). */
void R_SSL_CTX_set_info_callback(R_SSL_CTX *ctx, R_SSL_INFO_CB cb);
/* Sets the message callback for connections without one of their own (null: none). */
void R_SSL_CTX_set_msg_callback(R_SSL_CTX *ctx, R_SSL_INFO_CB cb);
/* Sets the record callback and its argument for connections without one of their own (null: none). */
void R_SSL_CTX_set_record_callback(R_SSL_CTX *ctx, R_SSL_RECORD_CB cb, void *arg);
/* ORs mode bits (R_SSL_MODE_*) into the mode new connections copy; returns the new mode (0: null context). */
uint32_t R_SSL_CTX_set_mode(R_SSL_CTX *ctx, uint32_t bits);
/* Clears mode bits of the mode new connections copy; returns the new mode (0: null context). */
uint32_t R_SSL_CTX_clear_mode(R_SSL_CTX *ctx, uint32_t bits);
/* Sets the read-ahead flag new connections copy (non-zero: on). */
void R_SSL_CTX_set_read_ahead(R_SSL_CTX *ctx, int yes);

/* ---- connections --------------------------------------------------------------- */
/* As R_SSL_new_ef with the context's memory object. */
R_SSL *R_SSL_new(R_SSL_CTX *ctx);
/* Makes a connection (one reference; it holds a reference to ctx); null on failure. Free with R_SSL_free. */
R_SSL *R_SSL_new_ef(R_SSL_CTX *ctx, R_MEM *mem);
/* Drops one reference, freeing the connection with the last (null is ignored); sockets stay open. */
void R_SSL_free(R_SSL *ssl);
/* Reads and writes through socket fd (left open, blocking mode unchanged); 1, or 0 on failure. */
int R_SSL_set_fd(R_SSL *ssl, int fd);
/* Makes rbio the read and wbio the write channel; the connection takes over the caller's references. */
void R_SSL_set_bio(R_SSL *ssl, R_BIO *rbio, R_BIO *wbio);
/* Returns the read channel (owned by the connection), null when none. */
R_BIO *R_SSL_get_rbio(const R_SSL *ssl);
/* Returns the write channel (owned by the connection; the buffering channel while one is pushed). */
R_BIO *R_SSL_get_wbio(const R_SSL *ssl);
/* Stores ptr under key (R_SSL_EX_DATA_NEXT_KEY: a new key); returns the key used, 0 on failure. */
int R_SSL_set_ex_data(R_SSL *ssl, int key, void *ptr);
/* Returns the pointer stored under key, null when none. */
void *R_SSL_get_ex_data(const R_SSL *ssl, int key);
/* Registers an application-data class of connections or contexts (R_SSL_EX_CLASS_*), each function optional;
 * returns its key, taken from the counter R_SSL_set_ex_data uses, or 0 on failure. */
int R_SSL_ex_data_register(int which, long argl, void *argp, R_SSL_EX_NEW_FN new_fn, R_SSL_EX_DUP_FN dup_fn,
                           R_SSL_EX_FREE_FN free_fn);
/* Makes the connection a client and clears it. */
void R_SSL_set_connect_state(R_SSL *ssl);
/* Makes the connection a server and clears it. */
void R_SSL_set_accept_state(R_SSL *ssl);
/* Runs the handshake: 1 done, 0 or -1 not done (see R_SSL_get_error). */
int R_SSL_do_handshake(R_SSL *ssl);
/* Reads up to size application bytes: the count, 0 closed, below 0 failure or retry. */
int R_SSL_read(R_SSL *ssl, void *buf, int size);
/* Writes len application bytes: the count, 0 or below when not written (see R_SSL_get_error). */
int R_SSL_write(R_SSL *ssl, const void *buf, int len);
/* Ends the connection: 1 both directions shut, 0 not yet, below 0 failure. */
int R_SSL_shutdown(R_SSL *ssl);
/* Returns the class (R_SSL_ERROR_*) of result, the value the last call on ssl returned. */
int R_SSL_get_error(const R_SSL *ssl, int result);
/* Returns the application bytes already decrypted and not yet read (0 for a null connection). */
int R_SSL_pending(const R_SSL *ssl);
/* Returns the connection's protocol version word. */
int R_SSL_version(const R_SSL *ssl);
/* Returns the connection's current method record. */
const R_SSL_METHOD *R_SSL_get_method(const R_SSL *ssl);
/* Returns option group index (0 A, 1 B, 2 C, 3 D) of the connection; 0 for another index. */
uint32_t R_SSL_get_options(const R_SSL *ssl, int index);
/* Returns the connection's verify mode (-1 for a null connection). */
int R_SSL_get_verify_mode(const R_SSL *ssl);
/* Sets the connection's path verification flags for the built-in chain check (0: it accepts no chain); 0. */
int R_SSL_set_verify_flags(R_SSL *ssl, uint32_t flags);
/* The connection's path verification flags (0 for a null connection). */
uint32_t R_SSL_get_verify_flags(const R_SSL *ssl);
/* The verification status of the peer's chain (R_VERIFY_STATUS_*; 10 when no check accepted or ran). */
long R_SSL_get_verify_result(const R_SSL *ssl);
/* Sets the per-certificate callback of the connection's built-in chain check (null removes it); 0 or
 * R_ERROR_NULL_ARG. */
int R_SSL_set_cert_verify_callback(R_SSL *ssl, R_SSL_CERT_VERIFY_CB cb);
/* The policy tree the connection's last built-in chain check exported (the connection keeps the reference; read it
 * with the verification engine's tree readers, resource R_VERIFY_RES_POLICY_TREE); null when that check exported none. */
void *R_SSL_get_policy_tree(const R_SSL *ssl);
/* Sets the DNS name or IP address text (dotted IPv4 or IPv6) the peer's leaf certificate must carry in its
 * subjectAltName, checked once its chain is accepted (copied; null removes it: no name check); 0, R_ERROR_NULL_ARG,
 * R_ERROR_BAD_DATA (empty, longer than R_SSL_MAX_HOST_LEN or holding a '*') or R_ERROR_ALLOC_FAILURE. */
int R_SSL_set_expected_host(R_SSL *ssl, const char *host);
/* The connection's expected host (its copy), or null when none is set. */
const char *R_SSL_get_expected_host(const R_SSL *ssl);
/* 1 when the certificate's subjectAltName names host (a DNS name, or an IPv4/IPv6 address text) under the rule of
 * the expected-host check (dNSName entries in the preferred name syntax, a wildcard for one left-most label), 0
 * when it does not, has no subjectAltName (the common name never counts) or its names cannot be read. */
int R_SSL_cert_names_host(R_CERT *cert, const char *host);
/* Reads information id (R_SSL_INFO_*) into *out; 0, R_ERROR_NULL_ARG or R_ERROR_NOT_SUPPORTED. */
int R_SSL_get_info(const R_SSL *ssl, int id, void *out);
/* Sets connection information id (R_SSL_INFO_LIB_CTX, _MODE, _EXTERNAL_SECRET, _PROTOCOL_FLAG_80, _SETTING_*,
 * _CERT_DATA) from value (a pointer for _LIB_CTX, else the address of the value); 0,
 * R_ERROR_NULL_ARG, R_ERROR_BAD_DATA (a secret not of 32 bytes) or R_ERROR_NOT_SUPPORTED. */
int R_SSL_set_info(R_SSL *ssl, int id, const void *value);
/* Sets the connection's own information callback (null: the context's is called). */
void R_SSL_set_info_callback(R_SSL *ssl, R_SSL_INFO_CB cb);
/* Sets the connection's own message callback (null: the context's is called). */
void R_SSL_set_msg_callback(R_SSL *ssl, R_SSL_INFO_CB cb);
/* Sets the connection's own record callback and argument (null: the context's is called). */
void R_SSL_set_record_callback(R_SSL *ssl, R_SSL_RECORD_CB cb, void *arg);
/* ORs mode bits (R_SSL_MODE_*) into the connection's mode; returns the new mode (0: null connection). */
uint32_t R_SSL_set_mode(R_SSL *ssl, uint32_t bits);
/* Clears mode bits of the connection's mode; returns the new mode (0: null connection). */
uint32_t R_SSL_clear_mode(R_SSL *ssl, uint32_t bits);
/* Sets read-ahead (non-zero: a channel read may take more than the record it waits for). */
void R_SSL_set_read_ahead(R_SSL *ssl, int yes);
/* Returns the read-ahead flag (0 for a null connection). */
int R_SSL_get_read_ahead(const R_SSL *ssl);
/* Returns the handshake state word (0x3 established; 0 for a null connection). */
int R_SSL_get_state(const R_SSL *ssl);

/* ---- client handshake hooks ----------------------------------------------- */
/* Named curves (RFC 4492 numbers) of R_SSL_set_curves; the library knows 15, these are the prime ones. */
#define R_SSL_CURVE_SECP192R1 19
#define R_SSL_CURVE_SECP224R1 21
#define R_SSL_CURVE_SECP256R1 23
#define R_SSL_CURVE_SECP384R1 24
#define R_SSL_CURVE_SECP521R1 25
/* Sets the curves a client connection offers (zero-terminated, copied, in order); null restores the default offer
 * (secp256r1, secp384r1, secp521r1); R_ERROR_BAD_DATA for a curve the library does not know (the list is kept). */
int R_SSL_set_curves(R_SSL *ssl, const uint32_t *curves);

/* Asked for a certificate and key when the server requests one and the certificate set has none to offer: 1 with
 * both set (the library takes them over), 0 for none, negative to be asked again (R_SSL_ERROR_WANT_X509_LOOKUP). */
typedef int (*R_SSL_CLIENT_CERT_CB)(R_SSL *ssl, R_CERT **cert, R_PKEY **key);
/* Sets the client-certificate callback of the context (null removes it). */
void R_SSL_CTX_set_client_cert_cb(R_SSL_CTX *ctx, R_SSL_CLIENT_CERT_CB cb);

/* Uses of a key handed to the key validation hook. */
#define R_SSL_KEY_USE_PEER 1     /* the key of the peer's certificate: RSA, DSA or EC */
#define R_SSL_KEY_USE_EXCHANGE 9 /* the peer's key-exchange key: DH or EC (RSA is passed on as use 3) */
#define R_SSL_KEY_VALIDATE_TAG 0xF900
/* Called with each key the peer sends, with its use, R_SSL_KEY_VALIDATE_TAG and the argument: *ok = 0 refuses the
 * key and ends the handshake; a non-zero return is a failure and ends it too. */
typedef int (*R_SSL_KEY_VALIDATE_CB)(R_SSL *ssl, R_PKEY *key, int use, int tag, void *arg, int *ok);
/* Sets the connection's key validation hook and its argument (null cb: every key is accepted). */
void R_SSL_set_key_validate_cb(R_SSL *ssl, R_SSL_KEY_VALIDATE_CB cb, void *arg);
/* Runs the method's control cmd on the connection; the command's result, 0 when unknown. */
long R_SSL_ctrl(R_SSL *ssl, int cmd, long num, void *ptr);

#ifdef __cplusplus
}
#endif

#endif /* HALV_INCLUDE_R_SSL_H */
