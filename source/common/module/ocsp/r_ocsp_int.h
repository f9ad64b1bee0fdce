/*
 * OCSP objects inside: the context, and one message shape for requests and
 * responses whose fields are kept as DER pieces so a decoded message encodes
 * again byte for byte and its signed part is the one that was received.
 */
#ifndef SOURCE_COMMON_MODULE_OCSP_R_OCSP_INT_H
#define SOURCE_COMMON_MODULE_OCSP_R_OCSP_INT_H

#include "crypto_kernel/r_ck_seam.h"
#include "r_ocsp.h"

#include <cstdint>
#include <string>
#include <vector>

using r_ocsp_bytes = std::vector<unsigned char>;

/* The 22 operations of resource (4600, 1), serving the context and both kinds of message. */
typedef struct r_ocsp_method_st {
    int (*ctx_new)(R_LIB_CTX *lib, const R_RES_ITEM *item, R_MEM *mem, R_OCSP_CTX **out);
    int (*ctx_free)(R_OCSP_CTX *ctx);
    int (*ctx_get_info)(R_OCSP_CTX *ctx, int id, void *out);
    int (*ctx_set_info)(R_OCSP_CTX *ctx, int id, const void *value);
    int (*req_new)(R_OCSP_CTX *ctx, R_OCSP_REQ **out);
    int (*req_free)(R_OCSP_REQ *req);
    int (*req_get_info)(R_OCSP_REQ *req, int id, void *out);
    int (*req_set_info)(R_OCSP_REQ *req, int id, const void *value);
    int (*req_sign)(R_OCSP_REQ *req, R_CERT *signer, R_PKEY *key, int alg);
    int (*req_verify)(R_OCSP_REQ *req, R_PKEY *key, int *valid);
    int (*req_from_binary)(R_OCSP_REQ *req, unsigned int len, const unsigned char *data, unsigned int *consumed);
    int (*req_to_binary)(R_OCSP_REQ *req, unsigned int size, unsigned char *buffer, unsigned int *out_len);
    int (*req_print)(R_OCSP_REQ *req, R_BIO *bio);
    int (*resp_new)(R_OCSP_CTX *ctx, R_OCSP_RESP **out);
    int (*resp_free)(R_OCSP_RESP *resp);
    int (*resp_get_info)(R_OCSP_RESP *resp, int id, void *out);
    int (*resp_set_info)(R_OCSP_RESP *resp, int id, const void *value);
    int (*resp_sign)(R_OCSP_RESP *resp, R_CERT *signer, R_PKEY *key, int alg);
    int (*resp_verify)(R_OCSP_RESP *resp, R_PKEY *key, int *valid);
    int (*resp_from_binary)(R_OCSP_RESP *resp, unsigned int len, const unsigned char *data, unsigned int *consumed);
    int (*resp_to_binary)(R_OCSP_RESP *resp, unsigned int size, unsigned char *buffer, unsigned int *out_len);
    int (*resp_print)(R_OCSP_RESP *resp, R_BIO *bio);
} R_OCSP_METHOD;

struct r_ocsp_ctx_st {
    const R_OCSP_METHOD *method;
    R_LIB_CTX *lib; /* snapshot */
    R_CERT_CTX *cert_ctx;
    R_CR_CTX *cr_ctx;
    R_MEM *mem;
    int32_t digest;
    int32_t number;
    uint32_t flags;
};

struct r_ocsp_ext {
    r_ocsp_bytes oid; /* content octets */
    bool critical = false;
    r_ocsp_bytes value; /* extnValue content */
};

struct r_ocsp_cert_id {
    int32_t hash_alg = 0;
    r_ocsp_bytes alg_der; /* the whole AlgorithmIdentifier */
    r_ocsp_bytes name_hash, key_hash, serial;
};

struct r_ocsp_single {
    r_ocsp_cert_id id;
    r_ocsp_bytes exts; /* Extensions SEQUENCE DER; empty when absent */
    int32_t status = R_OCSP_CERT_UNKNOWN;
    std::string revocation_time;
    int32_t reason = 0;
    bool has_reason = false;
    std::string this_update, next_update;
};

struct r_ocsp_msg_st {
    R_OCSP_CTX *ctx = nullptr;
    bool response = false;
    uint32_t flags = 0;
    bool dirty = true; /* the kept signed part no longer matches the fields */
    bool version_written = false;
    std::vector<r_ocsp_ext> exts;
    r_ocsp_bytes ext_der; /* the list's encoding as last read */
    std::vector<r_ocsp_single> singles;
    std::vector<r_ocsp_bytes> certs;
    std::vector<R_CERT *> cert_objs; /* decoded on first access */
    r_ocsp_bytes sig_alg;            /* whole AlgorithmIdentifier; empty when unsigned */
    r_ocsp_bytes signature;          /* BIT STRING content after the unused-bits octet */
    r_ocsp_bytes tbs;                /* kept TBSRequest / ResponseData */
    /* requests */
    r_ocsp_bytes requestor; /* GeneralName DER */
    /* responses */
    int32_t status = -1;
    bool has_type = false;
    r_ocsp_bytes type_oid;
    int32_t responder_kind = -1;
    r_ocsp_bytes responder; /* Name DER or key hash */
    std::string produced_at;
};

extern "C" const R_RES_ITEM r_ocsp_item;
extern const unsigned char r_ocsp_nonce_oid[9];
extern const unsigned char r_ocsp_basic_oid[9];

/* The nonce rule run before a request is encoded, signed, printed or its extensions read. */
int r_ocsp_nonce_rule(R_OCSP_REQ *req);
/* Printing (text form). */
int r_ocsp_req_print(R_OCSP_REQ *req, R_BIO *bio);
int r_ocsp_resp_print(R_OCSP_RESP *resp, R_BIO *bio);
/* Prints an extension list (Extensions SEQUENCE DER) with the certificate
 * printer's extension printer; format must be R_CERT_FORMAT_TEXT. */
int ri_ocsp_print_extensions(R_OCSP_CTX *ctx, const unsigned char *der, size_t len, R_BIO *bio, int format, int indent);

#endif
