/*
 * Cipher suites, the key schedule, record protection and the record layer of
 * the TLS library: internal declarations.
 */
#ifndef HALV_SOURCE_TLSK_SSL_SSL_REC_H
#define HALV_SOURCE_TLSK_SSL_SSL_REC_H

#include <stddef.h>
#include <stdint.h>

#include "crypto_kernel/r_ck_seam.h"
#include "r_cr.h"
#include "r_pkey.h"
#include "r_skey.h"
#include "source/tlsk/ssl/ssl_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- suites (ssl_ciph.cpp) ---- */

/* Version bits of a suite. */
#define SSL_SUITE_SSL3 0x2u
#define SSL_SUITE_TLS1 0x4u
#define SSL_SUITE_TLS1_1 0x8u
#define SSL_SUITE_TLS1_2 0x10u
#define SSL_SUITE_FLAG_AEAD 0x10000000u
#define SSL_SUITE_FLAG_ROW 0x04000000u
#define SSL_SUITE_ID_FAMILY 0x03000000u
#define SSL_SUITE_ID_SCSV 0x030000FFu

/* Authentication kinds. */
#define SSL_AUTH_NONE 1
#define SSL_AUTH_RSA 3
#define SSL_AUTH_DSS 4
#define SSL_AUTH_ECDSA 5
#define SSL_AUTH_ECDH 6
/* Key-exchange kinds. */
#define SSL_KX_RSA 1
#define SSL_KX_DHE 2
#define SSL_KX_ECDHE 3
#define SSL_KX_NULL 4

struct R_SSL_CIPHER {
    const char *name;
    uint32_t id;       /* 0x03000000 | the two wire bytes */
    uint32_t versions; /* SSL_SUITE_SSL3 ... SSL_SUITE_TLS1_2 */
    uint32_t flags;
    int auth;
    int kx;
    int cipher_alg; /* crypto algorithm id, 0 for none */
    int key_len;
    int iv_len; /* CBC: the block; GCM: the 4-byte fixed nonce part */
    int bits;
    int digest_id; /* MAC digest (or PRF digest of a GCM suite) */
    int hmac_id;
    int mac_size; /* the digest's size; the MAC secret size of a non-AEAD suite */
};

/* The built-in rows, in table order, and their count. */
const R_SSL_CIPHER *ssl_suite_table(size_t *count);
/* The suite for a version bit mask list: count and index of the list made from the rows whose version bits
 * meet mask (first use builds it). */
int ssl_suite_list_count(uint32_t mask);
const R_SSL_CIPHER *ssl_suite_list_get(uint32_t mask, unsigned int index);
/* The version bit of a protocol version (0x0300-0x0303), 0 for others. */
uint32_t ssl_version_bit(int version);
/* The suite of the TLS 1.2 list with these wire bytes, or null. */
const R_SSL_CIPHER *ssl_suite_from_bytes(const unsigned char *bytes);
/* Whether a suite is an AEAD suite. */
int ssl_suite_is_aead(const R_SSL_CIPHER *c);
/* The MAC secret size of a suite (0 for AEAD suites). */
int ssl_suite_mac_secret_size(const R_SSL_CIPHER *c);
/* The TLS 1.2 PRF digest of a suite (SHA-256 for SHA-1 suites). */
int ssl_suite_prf_digest(const R_SSL_CIPHER *c);

/* A list of suites: preference order, and the same elements sorted by id. */
struct SSL_SUITE_LIST {
    R_MEM *mem;
    const R_SSL_CIPHER **items;
    int count;
    int room;
};

/* Frees a list (null is ignored). */
void ssl_suite_list_free(SSL_SUITE_LIST *list);
/* Appends a suite; 1, or 0 with "Malloc failure". */
int ssl_suite_list_push(SSL_SUITE_LIST *list, const R_SSL_CIPHER *c);
/* Whether the suite is in the list. */
int ssl_suite_list_has(const SSL_SUITE_LIST *list, const R_SSL_CIPHER *c);
/* Builds the list of the suites a cipher string names (suites of the version mask, available in cr_ctx, each
 * once, in string order) into *list and its id-sorted copy into *by_id (optional), freeing what they held;
 * the new list, or null with an error ("no ciphers loaded" when none resulted). */
SSL_SUITE_LIST *ssl_create_cipher_list(uint32_t mask, SSL_SUITE_LIST **list, SSL_SUITE_LIST **by_id, const char *str,
                                       R_MEM *mem, R_CR_CTX *cr_ctx);
/* Turns received two-byte codes into a list of known, available suites (into *out when non-null, which is
 * emptied first); the list or null with an error. */
SSL_SUITE_LIST *ssl_bytes_to_cipher_list(R_MEM *mem, R_CR_CTX *cr_ctx, const unsigned char *bytes, int len,
                                         SSL_SUITE_LIST **out);
/* Removes the last signalling value; 1 when one was found. */
int ssl_remove_scsv(SSL_SUITE_LIST *list);
/* Appends the signalling value; 1, or 0 on failure. */
int ssl_add_scsv(SSL_SUITE_LIST *list);
/* The version mask of a method's suite list. */
uint32_t ssl_method_suite_mask(const R_SSL_METHOD *method);
/* Builds the context's lists from its default cipher string; 1, or 0 with "library has no ciphers". */
int ssl_ctx_build_cipher_list(R_SSL_CTX *ctx);
/* Gives the connection its own lists from a cipher string; 1 when a list resulted, 0 otherwise. */
int ssl_set_cipher_list(R_SSL *s, const char *str);
/* The connection's suites in preference order (its own, else its context's); null when none. */
const SSL_SUITE_LIST *ssl_get_ciphers(const R_SSL *s);
/* Whether the crypto context offers everything a suite needs. */
int ssl_suite_available(R_CR_CTX *cr_ctx, const R_SSL_CIPHER *c);
/* Sets usable[i] to 1 for each suite of list the crypto context offers, 0 otherwise (a suite of components
 * outside the known tables is left as it is), asking about each component once; 1. */
int ssl_suite_list_usable(const SSL_SUITE_LIST *list, unsigned char *usable, R_CR_CTX *cr_ctx);
/* Writes the 2-byte codes of the usable suites of list to out (room bytes); the byte count (0 when the flag
 * array cannot be made). */
int ssl_write_cipher_list(R_CR_CTX *cr_ctx, const SSL_SUITE_LIST *list, unsigned char *out, int room);

/* What a server's certificate sets allow: one byte per authentication kind (index = kind) and per key-exchange
 * kind (index = SSL_CAPS_KX + kind); a suite qualifies when both of its bytes are set. */
#define SSL_CAPS_KX 7
#define SSL_CAPS_LEN 11
typedef struct SSL_CERT_CAPS {
    unsigned char b[SSL_CAPS_LEN];
} SSL_CERT_CAPS;
/* Fills caps from the connection's set and the context's set (either missing: all zero). */
void ssl_cert_capabilities(const R_SSL_CERT *set, const R_SSL_CERT *ctx_set, SSL_CERT_CAPS *caps);
/* Bit of a connection's flag word: the server walks its own list first. */
#define SSL_FLAG_SERVER_PREFERENCE 0x1
/* The suite a server picks from the client's offer (in the client's order, or its own with the server-preference
 * bit of its flag word) that its version and certificates allow; null when none. */
const R_SSL_CIPHER *ssl_choose_cipher(const R_SSL *s, const SSL_SUITE_LIST *client, const SSL_SUITE_LIST *server,
                                      const SSL_SUITE_LIST *server_by_id);

/* Smallest finite-field group and curve (bits) offered or accepted by default. */
#define SSL_MIN_DH_BITS 2048
#define SSL_MIN_EC_BITS 224
/* Whether a DH group of p_bits or a curve of field_bits may be used; 1 or 0. */
int ssl_dh_group_acceptable(int p_bits);
int ssl_ec_curve_acceptable(int field_bits);

/* ---- key exchange helpers (ssl_kx.cpp) ---- */

/* Applies the connection's first present provider hint to a crypto object or a key; 0 or a status. */
int ssl_apply_cr_hint(R_CR *obj, const R_SSL *s);
int ssl_apply_key_hint(R_PKEY *key, const R_SSL *s);
/* Gives an RSA crypto object bound to key the connection's RSA word (context control 56) as its information
 * 40103 when the word is non-zero and key is RSA; 0 when nothing is to be done or the object took it. */
int ssl_apply_rsa_word(R_CR *obj, const R_SSL *s, R_PKEY *key);
/* The same for a secret key object (key information 20019 or 20020). */
int ssl_apply_skey_hint(R_SKEY *key, const R_SSL *s);
/* Bits of a DH key's prime (0 when it has none). */
int ssl_dh_bits(R_PKEY *key);
/* A new DH key with the p and g of params (null: none), null on failure or for a group below the minimum. */
R_PKEY *ssl_dh_new(R_PKEY *params, R_PKEY_CTX *ctx);
/* A new EC key with the named curve or explicit parameters of params (null: none), null on failure. */
R_PKEY *ssl_ec_new(R_PKEY *params, R_PKEY_CTX *ctx);
/* Generates a DH key pair on key's parameters (public value stored as item 3; the private value as item 4
 * unless the exchange object is handed out through out_kx); 1/0. */
int ssl_dh_key_pair(R_PKEY *key, R_CR_CTX *cr, R_SSL *s, R_CR **out_kx);
/* The DH premaster of key (or the given exchange object) and the peer's value, which must be 1 < Y < p - 1,
 * into out (room bytes; *out_len its length); 1/0. */
int ssl_dh_premaster(R_PKEY *key, R_SSL *s, R_CR *kx, unsigned char *out, unsigned int *out_len, unsigned int room,
                     const unsigned char *peer, unsigned int peer_len);
/* Generates an ECDH key pair on key's curve (point as item 2027, private value as item 2030 unless the object is
 * handed out); curves below the minimum are refused; 1/0. */
int ssl_ecdh_key_pair(R_PKEY *key, R_CR_CTX *cr, R_SSL *s, R_CR **out_kx);
/* The ECDH premaster of key (or the given object) and the peer's point; 1/0. */
int ssl_ecdh_premaster(R_PKEY *key, R_SSL *s, R_CR *kx, unsigned char *out, unsigned int *out_len, unsigned int room,
                       const unsigned char *peer, unsigned int peer_len);

/* ---- key schedule and record protection (t1_enc.cpp, s3_enc.cpp) ---- */

#define SSL_MAX_MAC 64
#define SSL_SEQ_LEN 8
#define SSL_MASTER_LEN 48
#define SSL_RANDOM_LEN 32
#define SSL_GCM_FIXED 4
#define SSL_GCM_EXPLICIT 8
#define SSL_GCM_TAG 16

/* One direction's protection state. */
typedef struct SSL_CIPHER_STATE {
    R_CR *cipher;
    R_CR *inner; /* MAC digest, inner and outer hash of the MAC */
    R_CR *outer;
    R_CR *dummy; /* digest run over the blocks a shorter CBC record did not need */
    R_SKEY *key;
    int active;
    int aead;
    int ssl3;
    int mac_size;   /* MAC bytes on the wire */
    int mac_len;    /* the digest's full size */
    int block_size; /* 1 for no block cipher */
    int digest_block;
    int length_field; /* bytes of the digest's length encoding */
    unsigned char seq[SSL_SEQ_LEN];
    unsigned char mac_secret[SSL_MAX_MAC];
    int mac_secret_len;
    unsigned char ipad[128]; /* key ^ 0x36 .. (HMAC) */
    unsigned char opad[128];
    unsigned char fixed_iv[SSL_GCM_FIXED];
    int one_pass; /* write side: records sealed by the kernel's one-pass AES-CBC + HMAC routine */
    R_CK_CBC_HMAC one_pass_state;
} SSL_CIPHER_STATE;

/* Handshake digests: running digests and a copy buffer of their bytes. */
typedef struct SSL_HS_DIGEST {
    R_CR *d1;
    R_CR *d2;
    unsigned char *msgs;
    size_t msg_len;
    size_t msg_room;
    int failed;
} SSL_HS_DIGEST;

/* Record-layer and key-schedule state of a connection. */
struct SSL_REC {
    R_MEM *mem;
    R_CR_CTX *cr_ctx;
    R_CR *rand;
    unsigned char client_random[SSL_RANDOM_LEN];
    unsigned char server_random[SSL_RANDOM_LEN];
    unsigned char master[SSL_MASTER_LEN];
    int master_len;
    const R_SSL_CIPHER *suite;
    unsigned char *key_block;
    int key_block_len;
    SSL_CIPHER_STATE rd;
    SSL_CIPHER_STATE wr;
    SSL_HS_DIGEST hs;
    R_CR *prf;
    uint32_t flags; /* SSL_REC_F_* */
    /* read side */
    unsigned char *rbuf; /* records from rbuf + SSL_REC_HEADROOM */
    int rbuf_size;
    int rbuf_held; /* bytes read from the channel */
    int rbuf_used; /* bytes of the held ones consumed by whole records */
    int rec_type;
    int rec_version;
    unsigned char *rec_data;
    int rec_len;
    int empty_records; /* empty records in a row */
    int warnings;      /* warning alerts in a row */
    int fatal_alert;   /* description of a fatal alert received, 0 for none */
    int ccs_ok;        /* a ChangeCipherSpec may come now (set by the handshake before it waits for one) */
    int ccs_received;  /* cleared by the Finished check */
    unsigned char peer_finished[SSL_MAX_MAC];
    int peer_finished_len;
    /* write side */
    unsigned char *wbuf;
    int wbuf_size;
    int wbuf_off;
    int wbuf_left;
    int wpend_tot;
    const void *wpend_buf;
    int wpend_type;
    int wpend_ret;
    int wnum;
};

#define SSL_REC_HEADROOM 3
#define SSL_REC_F_SPLIT 0x100u
#define SSL_REC_F_SPLIT_DONE 0x200u

/* Plain fragment and record limits. */
#define SSL3_RT_MAX_PLAIN 16384
#define SSL3_RT_MAX_COMPRESSED (SSL3_RT_MAX_PLAIN + 1024)
#define SSL3_RT_MAX_ENCRYPTED (SSL3_RT_MAX_PLAIN + 2048)
#define SSL_RT_HEADER 5
#define SSL3_RT_MAX_PACKET (SSL3_RT_MAX_ENCRYPTED + SSL_RT_HEADER)
/* Empty records in a row accepted before the peer is cut off. */
#define SSL_MAX_EMPTY_RECORDS 32

#define SSL3_RT_CHANGE_CIPHER_SPEC 20
#define SSL3_RT_HANDSHAKE 22

/* Alert levels and descriptions: the one list the record layer, the handshake core and both sides send and
 * read (the protocol's numbers). */
#define SSL3_AL_WARNING 1
#define SSL3_AL_FATAL 2
#define SSL_ALERT_CLOSE_NOTIFY 0
#define SSL_ALERT_UNEXPECTED_MESSAGE 10
#define SSL_ALERT_BAD_RECORD_MAC 20
#define SSL_ALERT_DECRYPTION_FAILED 21
#define SSL_ALERT_RECORD_OVERFLOW 22
#define SSL_ALERT_DECOMPRESSION_FAILURE 30
#define SSL_ALERT_HANDSHAKE_FAILURE 40
#define SSL_ALERT_NO_CERTIFICATE 41
#define SSL_ALERT_BAD_CERTIFICATE 42
#define SSL_ALERT_UNSUPPORTED_CERTIFICATE 43
#define SSL_ALERT_CERTIFICATE_REVOKED 44
#define SSL_ALERT_CERTIFICATE_EXPIRED 45
#define SSL_ALERT_CERTIFICATE_UNKNOWN 46
#define SSL_ALERT_ILLEGAL_PARAMETER 47
#define SSL_ALERT_UNKNOWN_CA 48
#define SSL_ALERT_ACCESS_DENIED 49
#define SSL_ALERT_DECODE_ERROR 50
#define SSL_ALERT_DECRYPT_ERROR 51
#define SSL_ALERT_PROTOCOL_VERSION 70
#define SSL_ALERT_INSUFFICIENT_SECURITY 71
#define SSL_ALERT_INTERNAL_ERROR 80
#define SSL_ALERT_USER_CANCELED 90
#define SSL_ALERT_NO_RENEGOTIATION 100
#define SSL_ALERT_UNSUPPORTED_EXTENSION 110
#define SSL_ALERT_UNRECOGNIZED_NAME 112
#define SSL_ALERT_BAD_CERTIFICATE_STATUS_RESPONSE 113

/* The connection's record state, made on first use (null on failure). */
SSL_REC *ssl_rec_get(R_SSL *s);
/* Frees the record state of a connection (wiping secrets). */
void ssl_rec_free(R_SSL *s);

/* PRF of the connection's version into out; 1/0. */
int ssl_tls1_prf(R_SSL *s, const unsigned char *label_seed, size_t ls_len, const unsigned char *secret,
                 size_t secret_len, unsigned char *out, size_t out_len);
/* Master secret from a premaster into the record state; 48 or 0. */
int ssl_master_secret(R_SSL *s, const unsigned char *premaster, size_t len);
/* Key block of the negotiated suite; 1/0 (a second call does nothing). */
int ssl_setup_key_block(R_SSL *s);
/* Frees the key block, wiping it. */
void ssl_cleanup_key_block(R_SSL *s);
/* Cipher-state change codes: a side's bit and a direction's bit. */
#define SSL_CHANGE_READ 0x01
#define SSL_CHANGE_WRITE 0x02
#define SSL_CHANGE_CLIENT 0x10
#define SSL_CHANGE_SERVER 0x20
/* Installs the cipher state of a direction (SSL_CHANGE_CLIENT or _SERVER | SSL_CHANGE_READ or _WRITE); 1/0. */
int ssl_change_cipher_state(R_SSL *s, int which);
/* Finished value of the version with label into out (room 64); its length or 0. */
int ssl_finished_mac(R_SSL *s, const char *label, size_t label_len, unsigned char *out);
/* Starts the handshake digests; 1/0. Feeds bytes to them; 1, or 0 when the digests failed (an internal error
 * is reported). */
int ssl_start_finish_mac(R_SSL *s);
int ssl_finish_mac(R_SSL *s, const unsigned char *buf, size_t len);
/* The CertificateVerify digest of handshake digest which (1, or 2 for the SHA-1 half below TLS 1.2) into out
 * (room 64): the transcript's hash, under SSL 3.0 with the master secret and pads; its length or 0. */
int ssl_verify_digest(R_SSL *s, int which, unsigned char *out);
/* Alert description of the version (-1: none). */
int ssl_alert_value(int version, int desc);

/* Protects a record body in place: the plaintext of *len bytes sits ssl_rec_prefix() bytes into buf, which
 * has room for the explicit IV or nonce, MAC and padding or tag behind it; *len becomes the protected length;
 * 1/0. */
int ssl_rec_seal(R_SSL *s, int type, unsigned char *buf, int *len);
/* Unprotects a received fragment in place, or for an AEAD cipher straight into dst when it is given and its
 * dst_len bytes hold the plaintext (a failed tag leaves dst wiped); on success *out and *out_len give the
 * plaintext; 1/0 (one failure for every cause, decided in constant time for CBC). */
int ssl_rec_open(R_SSL *s, int type, int version, unsigned char *frag, int len, unsigned char *dst, int dst_len,
                 unsigned char **out, int *out_len);
/* Bytes the write side puts in front of the plaintext (explicit IV or nonce); the caller places the
 * plaintext that far into the record body. */
int ssl_rec_prefix(R_SSL *s);

/* ---- record layer (s3_pkt.cpp) ---- */
int ssl3_read_bytes(R_SSL *s, int type, unsigned char *buf, int len, int peek);
int ssl3_write_bytes(R_SSL *s, int type, const void *buf, int len);
int ssl3_dispatch_alert(R_SSL *s);
int ssl3_send_alert(R_SSL *s, int level, int desc);
/* The record layer's operations. */
const SSL3_RECORD_OPS *ssl3_record_layer(void);

/* T-PRF (secret, label, seed) into out; 1/0. */
int ssl_tls1_tprf(R_SSL *s, const char *label, size_t label_len, const unsigned char *secret, size_t secret_len,
                  const unsigned char *seed, size_t seed_len, unsigned char *out, size_t out_len);
/* Switches the read side to the negotiated keys on a received ChangeCipherSpec and computes the Finished the peer
 * must send; 1/0. */
int ssl3_apply_change_cipher_spec(R_SSL *s);
/* Compares the peer's Finished verify data with the expected value in constant time and ends the
 * ChangeCipherSpec-to-Finished window; 1 when they match. */
int ssl3_check_finished(R_SSL *s, const unsigned char *verify, size_t len);
/* Stores a negotiated suite, master secret and randoms (no key block yet); 1/0. */
int ssl_rec_set_session(R_SSL *s, const R_SSL_CIPHER *suite, const unsigned char *master,
                        const unsigned char *client_random, const unsigned char *server_random);
/* Sets the connection's keys from a negotiated suite, master secret and randoms and switches both
 * directions to them (the state machines' last step before ChangeCipherSpec); 1/0. */
int ssl_rec_set_session_keys(R_SSL *s, const R_SSL_CIPHER *suite, const unsigned char *master,
                             const unsigned char *client_random, const unsigned char *server_random);

#ifdef __cplusplus
}
#endif

#endif /* HALV_SOURCE_TLSK_SSL_SSL_REC_H */
