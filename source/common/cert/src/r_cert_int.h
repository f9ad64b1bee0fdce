/*
 * Internal shapes of the certificate family: the context, the certificate
 * object, names, entries and extension objects and the per-type method
 * tables. DER is read and written through crypto_kernel/core/r_der.h.
 */
#ifndef SOURCE_COMMON_CERT_SRC_R_CERT_INT_H
#define SOURCE_COMMON_CERT_SRC_R_CERT_INT_H

#include "crypto_kernel/r_ck_seam.h"
#include "r_alg_params.h"
#include "r_cert.h"
#include "source/common/time/r_time_int.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

using r_bytes_vec = std::vector<unsigned char>;

/* ---- method tables -------------------------------------------------------- */
/* Context table (method kind 1). */
typedef struct r_cert_ctx_method_st {
    int32_t version;
    int (*ctx_new)(R_LIB_CTX *lib, const R_RES_ITEM *item, R_MEM *mem, R_CERT_CTX **out);
    int (*ctx_free)(R_CERT_CTX *ctx);
    int (*ctrl)(R_CERT_CTX *ctx, int cmd, void *arg);
    int (*get_info)(R_CERT_CTX *ctx, int id, void *out);
    int (*set_info)(R_CERT_CTX *ctx, int id, void *value);
    int (*new_cert)(R_CERT_CTX *ctx, R_MEM *mem, int type, R_CERT **out);
    int (*new_name)(R_CERT_CTX *ctx, R_MEM *mem, R_CERT_NAME **out);
} R_CERT_CTX_METHOD;

/* Instance table (method kind 14). */
typedef struct r_cert_instance_method_st {
    int32_t version;
    int (*free_cert)(R_CERT *cert);
    int (*dup)(R_CERT *cert, R_MEM *mem, int flags, R_CERT **out);
    int (*ctrl)(R_CERT *cert, int cmd, void *arg);
    int (*get_info)(R_CERT *cert, int id, void *out);
    int (*set_info)(R_CERT *cert, int id, void *value);
} R_CERT_INSTANCE_METHOD;

/* To binary (kind 4): the common entry, then the per-type encoder. */
typedef struct r_cert_to_binary_method_st {
    int32_t version;
    int (*to_binary)(R_CERT *cert, unsigned int size, unsigned char *buffer, unsigned int *out_len);
    int (*encode)(R_CERT *cert, unsigned int size, unsigned char *buffer, unsigned int *out_len);
} R_CERT_TO_BINARY_METHOD;

/* From binary (kind 5): make and decode, then the per-type decoder. */
typedef struct r_cert_from_binary_method_st {
    int32_t version;
    int (*from_binary)(R_CERT_CTX *ctx, R_MEM *mem, int flags, int type, unsigned int len, const unsigned char *data,
                       unsigned int *consumed, R_CERT **out);
    int (*decode)(R_CERT *cert, int item_flags, unsigned int len, const unsigned char *data, unsigned int *consumed);
} R_CERT_FROM_BINARY_METHOD;

/* Public key (kind 6). */
typedef struct r_cert_pkey_method_st {
    int32_t version;
    int (*get_pkey)(R_CERT *cert, R_MEM *mem, int flags, R_PKEY **out);
    int (*pkey_from_spki)(R_CERT *cert, R_MEM *mem, unsigned int len, const unsigned char *data, R_PKEY **out);
} R_CERT_PKEY_METHOD;

/* Time conversions (kinds 7 and 8). */
typedef struct r_cert_time_item_st {
    int32_t tag;
    uint32_t len;
    unsigned char *data;
} R_CERT_TIME_ITEM;
typedef struct r_cert_time_to_item_method_st {
    int32_t version;
    int (*convert)(R_TIME *time, R_CERT_TIME_ITEM *item);
} R_CERT_TIME_TO_ITEM_METHOD;
typedef struct r_cert_item_to_time_method_st {
    int32_t version;
    int (*convert)(const R_CERT_TIME_ITEM *item, R_TIME *time);
} R_CERT_ITEM_TO_TIME_METHOD;

/* Name conversions (kinds 10, 11, 12). */
typedef struct r_cert_name_from_der_method_st {
    int32_t version;
    int (*convert)(R_CERT_CTX *ctx, R_MEM *mem, int share, unsigned int len, const unsigned char *data,
                   unsigned int *consumed, R_CERT_NAME **out);
} R_CERT_NAME_FROM_DER_METHOD;
typedef struct r_cert_name_to_der_method_st {
    int32_t version;
    int (*convert)(R_CERT_NAME *name, unsigned int size, unsigned char *buffer, unsigned int *out_len);
} R_CERT_NAME_TO_DER_METHOD;
typedef struct r_cert_name_to_text_method_st {
    int32_t version;
    int (*convert)(R_CERT_NAME *name, int mode, unsigned int size, char *buffer);
} R_CERT_NAME_TO_TEXT_METHOD;

/* Version conversions (kinds 20, 21, 22). */
typedef struct r_cert_version_method_st {
    int32_t version;
    int (*from_stored)(int present, int32_t stored, int32_t *out);
    int (*to_stored)(int32_t number, int32_t *stored, int32_t *tag);
    const char *(*text)(int present, int32_t stored);
} R_CERT_VERSION_METHOD;

/* After decode (kind 25). */
typedef struct r_cert_after_decode_method_st {
    int32_t version;
    int (*after_decode)(R_CERT *cert);
} R_CERT_AFTER_DECODE_METHOD;

/* Status operations (kind 28). */
typedef struct r_cert_status_method_st {
    int32_t version;
    int (*record)(R_CERT *cert, int library, int function, int reason, const char *file, int line);
    int (*next)(R_CERT *cert, int flags, int32_t *out);
    int (*clear)(R_CERT *cert);
} R_CERT_STATUS_METHOD;

struct r_cert_field;
using r_cert_items = std::map<int32_t, r_cert_field>;

/* Re-encoding (kind 17): the extension part into the item list, the signed
 * part into a copy of the item list, then the copy made current. */
typedef struct r_cert_encode_method_st {
    int32_t version;
    int (*encode_ext)(R_CERT *cert);
    int (*encode_signed)(R_CERT *cert, r_cert_items *items);
    int (*adopt)(R_CERT *cert, r_cert_items *items);
} R_CERT_ENCODE_METHOD;

/* Verify (kind 2) and sign (kind 3). */
typedef struct r_cert_verify_method_st {
    int32_t version;
    int (*verify)(R_CERT *cert, R_PKEY *issuer_key, int *result);
} R_CERT_VERIFY_METHOD;
typedef struct r_cert_sign_method_st {
    int32_t version;
    int (*sign)(R_CERT *cert, R_PKEY *key, int sig_alg);
} R_CERT_SIGN_METHOD;

/* Certificate checks (kind 29, table version 2): version and unique ids,
 * the extension list, field and per-extension rules, the signed part. Each
 * answers 0, R_ERROR_BAD_DATA (violations recorded) or another status. */
typedef struct r_cert_check_method_st {
    int32_t version_number;
    int (*version)(R_CERT *cert);
    int (*ext_list)(R_CERT *cert);
    int (*fields)(R_CERT *cert);
    int (*signed_part)(R_CERT *cert);
} R_CERT_CHECK_METHOD;

/* Flags of ri_cert_check: the rule groups to run. The field rules bring the
 * version and extension-list rules with them; the signed-part rules run
 * unless skipped. */
#define R_CERT_CHECK_EXT_LIST 0x1000000
#define R_CERT_CHECK_VERSION 0x2000000
#define R_CERT_CHECK_FIELDS 0x4000000
#define R_CERT_CHECK_SKIP_SIGNED 0x8000000

/* Print (kind 9): format 4096 text, 4097 to 4100 C source; name is the
 * C identifier of the source formats. */
typedef struct r_cert_print_method_st {
    int32_t version;
    int (*print)(R_BIO *bio, R_CERT *cert, int format, const char *name);
} R_CERT_PRINT_METHOD;

/* The resource iterator (kind 30): new, free, get info, set info (both
 * R_ERROR_NOT_SUPPORTED), ctrl: R_CERT_ITER_START (argument: the owner
 * handed to every source), R_CERT_ITER_NEXT (argument: where the source
 * writes its element; R_ERROR_NOT_FOUND at the end), R_CERT_ITER_ADD_FILTER
 * (an R_RES_FILTER_PAIR *); other commands R_ERROR_BAD_TYPE. */
typedef struct r_cert_iter_st R_CERT_ITER;
#define R_CERT_ITER_START 10001
#define R_CERT_ITER_NEXT 10002
#define R_CERT_ITER_ADD_FILTER 10003
typedef struct r_cert_iter_method_st {
    int32_t version;
    int (*iter_new)(R_LIB_CTX *lib, R_MEM *mem, const R_RES_ITEM *item, R_CERT_ITER **out);
    int (*iter_free)(R_CERT_ITER *it);
    int (*get_info)(R_CERT_ITER *it, int id, void *out);
    int (*set_info)(R_CERT_ITER *it, int id, void *value);
    int (*ctrl)(R_CERT_ITER *it, int cmd, void *arg);
} R_CERT_ITER_METHOD;

/* Method kinds. */
enum {
    R_CERT_KIND_CTX = 1,
    R_CERT_KIND_VERIFY = 2,
    R_CERT_KIND_SIGN = 3,
    R_CERT_KIND_TO_BINARY = 4,
    R_CERT_KIND_FROM_BINARY = 5,
    R_CERT_KIND_PKEY = 6,
    R_CERT_KIND_TIME_TO_ITEM = 7,
    R_CERT_KIND_ITEM_TO_TIME = 8,
    R_CERT_KIND_PRINT = 9,
    R_CERT_KIND_NAME_FROM_DER = 10,
    R_CERT_KIND_NAME_TO_DER = 11,
    R_CERT_KIND_NAME_TO_TEXT = 12,
    R_CERT_KIND_NAME_FROM_TEXT = 13,
    R_CERT_KIND_INSTANCE = 14,
    R_CERT_KIND_NAME = 15,
    R_CERT_KIND_NAME_ENTRY = 16,
    R_CERT_KIND_ENCODE = 17,
    R_CERT_KIND_VERSION_FROM = 20,
    R_CERT_KIND_VERSION_TO = 21,
    R_CERT_KIND_VERSION_TEXT = 22,
    R_CERT_KIND_AFTER_DECODE = 25,
    R_CERT_KIND_NAME_EDIT = 27,
    R_CERT_KIND_STATUS = 28,
    R_CERT_KIND_CHECKS = 29,
    R_CERT_KIND_ITERATOR = 30,
};

/* Type bit of a certificate type: 0, 2, 8 or 4; R_ERROR_NOT_SUPPORTED for
 * types without methods. */
int r_cert_type_bit(int type, uint32_t *bit);
/* The table of a method kind for a type bit (0 matches any registered
 * table); R_ERROR_NOT_FOUND when none is registered. */
int r_cert_kind_table(int kind, uint32_t type_bit, const void **out);
int r_cert_type_method_lookup(R_CERT_CTX *ctx, int kind, int type, const void **out);
int r_cert_ctx_get_type_method(R_CERT *cert, int kind, const void **out);

extern const R_CERT_CTX_METHOD r_cert_ctx_method;
/* The built-in tables by kind. */
extern const R_CERT_INSTANCE_METHOD r_cert_x509_instance_method;
extern const R_CERT_TO_BINARY_METHOD r_cert_x509_to_binary_method;
extern const R_CERT_FROM_BINARY_METHOD r_cert_x509_from_binary_method;
extern const R_CERT_PKEY_METHOD r_cert_pkey_method;
extern const R_CERT_TIME_TO_ITEM_METHOD r_cert_time_to_item_method;
extern const R_CERT_ITEM_TO_TIME_METHOD r_cert_item_to_time_method;
extern const R_CERT_NAME_FROM_DER_METHOD r_cert_name_from_der_method;
extern const R_CERT_NAME_TO_DER_METHOD r_cert_name_to_der_method;
extern const R_CERT_NAME_TO_TEXT_METHOD r_cert_name_to_text_method;
extern const R_CERT_VERSION_METHOD r_cert_x509_version_method;
extern const R_CERT_AFTER_DECODE_METHOD r_cert_x509_after_decode_method;
extern const R_CERT_STATUS_METHOD r_cert_status_method;
extern const R_CERT_ENCODE_METHOD r_cert_x509_encode_method;
extern const R_CERT_VERIFY_METHOD r_cert_verify_method;
extern const R_CERT_SIGN_METHOD r_cert_sign_method;
extern const R_CERT_CHECK_METHOD r_cert_x509_check_method;
/* Runs the checks of a certificate's type selected by flags
 * (R_CERT_CHECK_*), in the order version, signed part, extension list,
 * fields; R_ERROR_BAD_DATA when a violation was recorded in the
 * certificate's status list. */
int ri_cert_check(R_CERT *cert, int flags);
extern const R_CERT_PRINT_METHOD r_cert_print_method;
extern const R_CERT_ITER_METHOD r_cert_iter_method;
/* Prints every extension of an Extensions SEQUENCE DER as the certificate
 * dump prints them, indent spaces deep (names inside values are rendered
 * through ctx); R_ERROR_BAD_DATA for a malformed list or value (the
 * extensions before it stay written). CRLs and CRL entries print theirs
 * with it. */
int r_cert_print_ext_der(R_BIO *bio, R_CERT_CTX *ctx, R_MEM *mem, const unsigned char *der, size_t len, int indent);
/* The display name of a signature algorithm ("SHA256 with RSA
 * Encryption"), cut to size - 1 characters; R_ERROR_BAD_VALUE for an
 * algorithm without one, R_ERROR_BUFFER_TOO_SMALL when cut. */
int r_cert_sig_alg_name(int alg, unsigned int size, char *buffer);
/* Prints one extension (OID content, critical flag, extnValue content) as
 * the certificate text dump does, indent spaces deep; for lists kept outside
 * certificates. */
int r_cert_print_extension_text(R_CERT_CTX *ctx, R_BIO *bio, const unsigned char *oid, unsigned int oid_len,
                                int critical, const unsigned char *value, unsigned int value_len, int indent);
/* Request tables (type bit 4). */
extern const R_CERT_INSTANCE_METHOD r_cert_req_instance_method;
extern const R_CERT_TO_BINARY_METHOD r_cert_req_to_binary_method;
extern const R_CERT_FROM_BINARY_METHOD r_cert_req_from_binary_method;
extern const R_CERT_ENCODE_METHOD r_cert_req_encode_method;
extern const R_CERT_VERSION_METHOD r_cert_req_version_method;
extern const R_CERT_AFTER_DECODE_METHOD r_cert_req_after_decode_method;
extern const R_RES_ITEM r_cert_ctx_item;

/* ---- objects ---------------------------------------------------------------- */
struct r_cert_ctx_st {
    const R_CERT_CTX_METHOD *method;
    R_LIB_CTX *lib;       /* read-only snapshot, owned */
    R_CR_CTX *cr_ctx;     /* owned */
    R_PKEY_CTX *pkey_ctx; /* owned */
    int32_t flags;
    int32_t refs; /* the context, its certificates and names count under lock 1 of `locks` */
    R_MEM *mem;
    R_LIB_CTX *time_ctx; /* a reference, released with the context */
    R_LOCK_SET *locks;   /* the library context's, held through `lib` */
};

/* Adds delta to a count of an object of the certificate context (the
 * context itself, a certificate, a name) under the context's reference lock;
 * returns the new count. */
int32_t r_cert_ref_add(const R_CERT_CTX *ctx, int32_t *refs, int32_t delta);
/* Reads such a count (another thread may change it meanwhile). */
inline int32_t r_cert_ref_count(const int32_t *refs)
{
    return __atomic_load_n(refs, __ATOMIC_ACQUIRE);
}

/* What a certificate caches on first use (a name, its key) is made by
 * whichever thread asks first: a certificate shared by a store or a TLS
 * context is read by many threads at once. The cached object in *slot, or
 * null while none is made. */
template <class T>
T *r_cert_cached(T *const *slot)
{
    return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

/* Keeps `mine` in *slot unless another thread kept one first, in which case
 * `mine` is released through release(&mine); returns the kept object. */
template <class T, class Release>
T *r_cert_keep_cached(T **slot, T *mine, Release release)
{
    T *expected = nullptr;
    if (__atomic_compare_exchange_n(slot, &expected, mine, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return mine;
    release(&mine);
    return expected;
}

/* One stored field of a certificate. */
struct r_cert_field {
    int32_t type = 0;
    int32_t value = 0; /* a number kept in place of bytes */
    r_bytes_vec bytes;
};

/* An object attached to a certificate: its table frees (slot 1), adds a
 * reference (slot 2) and duplicates (slot 3). */
typedef struct r_cert_attached_method_st {
    int32_t version;
    int (*free_obj)(struct r_cert_attached_st *obj);
    int (*add_ref)(struct r_cert_attached_st *obj);
    int (*dup)(struct r_cert_attached_st *obj, struct r_cert_attached_st **out);
} R_CERT_ATTACHED_METHOD;
typedef struct r_cert_attached_st {
    const R_CERT_ATTACHED_METHOD *method;
} R_CERT_ATTACHED;

struct r_cert_st {
    const R_CERT_INSTANCE_METHOD *method;
    R_CERT_CTX *ctx;
    int32_t flags;
    int32_t refs;
    int32_t type;
    R_MEM *mem;
    std::map<int32_t, r_cert_field> items;
    size_t enc_len;
    R_CERT_NAME *issuer; /* cached, made on first use */
    R_CERT_NAME *subject;
    R_PKEY *pkey;         /* cached */
    R_ITEM_LIST ext_list; /* extension list, id 108 */
    r_finding_list findings;   /* status list: what checks found, under the context's object lock */
    R_CERT_ATTACHED *attached; /* set through information 32802 */
};

/* Sub-ids of the fields a certificate or request keeps (item id 96 unless
 * noted). */
namespace r_cert_item {
enum : int32_t {
    kVersion = 1,
    kSerial = 2,
    kSigAlg = 3,
    kIssuer = 4,
    kNotBefore = 5,
    kNotAfter = 6,
    kSubject = 7,
    kSpki = 9,
    kIssuerUid = 10,
    kSubjectUid = 11,
    kExtensions = 12,
    kOuterSigAlg = 13,
    kSignature = 14,
    kAttributes = 16,
    kItem25 = 25,
    kTbs = 64,
    kSigTail = 65,
    kWhole = 127,
    kSpkiAlgOid = 0x3001,    /* item 48/1 */
    kSignatureCopy = 0x3110, /* item 49/16 */
    kSigAlgCopy = 0x3119,    /* item 49/25 (requests) */
    kReqPointer = 0x19000,   /* item (1, 0x9000) (requests) */
    kAttrCount = 0x7201,     /* item 114/1 */
    kAttrFirst = 0x7300,     /* item 114/(index + 256) */
    kItem32787 = 32787,
};
}  // namespace r_cert_item

/* One attribute of a name. */
struct r_cert_attr {
    r_bytes_vec oid;     /* OID content */
    int32_t tag = 0;     /* the value's tag number */
    r_bytes_vec value;   /* content octets */
    r_bytes_vec element; /* the value's whole DER element */
};

struct r_cert_name_st {
    const void *method;
    R_CERT_CTX *ctx;
    int32_t refs;
    int32_t flags;
    R_MEM *mem;
    r_bytes_vec der;
    std::vector<std::vector<r_cert_attr>> rdns;
};

struct r_cert_name_entry_st {
    const void *method;
    R_CERT_CTX *ctx;
    R_MEM *mem;
    r_cert_attr attr;
    bool has_type;
    bool has_value;
};

/* One DistributionPoint as the crlDistributionPoints handler keeps it. */
struct r_cert_cdp_entry {
    int32_t name_kind = 0;
    r_bytes_vec name;
    bool has_reasons = false;
    r_bytes_vec reasons;
    r_bytes_vec issuer;
};

/* The one decoder of a crlDistributionPoints value (the whole SEQUENCE): its
 * points, each checked field by field (r_cert_cdp.cpp); R_ERROR_BAD_DATA when
 * malformed. The extension's handler and the CRL revocation check both read
 * the extension through it. */
int r_cert_cdp_decode(const unsigned char *value, size_t len, std::vector<r_cert_cdp_entry> *out);
/* A point's ReasonFlags content (unused-bits octet first) as flags, bit n for
 * reason n; R_ERROR_BAD_DATA unless it is DER of at most 32 bits. */
int r_cert_cdp_reason_bits(const r_bytes_vec &content, uint32_t *out);

struct r_cert_ext_st {
    R_LIB_CTX *lib;
    int32_t flags;
    int32_t critical;
    int32_t aux;
    int32_t number;
    int32_t index;
    r_bytes_vec value;
    bool has_value;
    r_bytes_vec oid;
    R_MEM *mem;
    /* decoded authorityKeyIdentifier parts */
    bool aki_done;
    r_bytes_vec aki[3];
    bool aki_has[3];
    /* the handler bound to the object number, and the points it decoded or
     * was given (valid when cdp_done) */
    const struct r_cert_ext_handler_st *handler;
    bool cdp_done;
    std::vector<r_cert_cdp_entry> cdp;
};

/* The first resource item of (type, subtype) with the identifier bits and
 * its implementation. */
int r_cert_find_resource(R_LIB_CTX *lib, int type, int subtype, unsigned int identifier, const R_RES_ITEM **item,
                         const void **impl);

/* Field helpers shared by certificates and requests. */
void r_cert_put(R_CERT *cert, int32_t sub, int32_t type, const unsigned char *p, size_t n);
const r_cert_field *r_cert_field_get(R_CERT *cert, int32_t sub);
/* Marks the fields changed: the stored signature and whole encoding no
 * longer match and are dropped. */
void r_cert_mark_changed(R_CERT *cert);
/* Re-encodes a changed certificate or request (kind 17); 0 when nothing
 * changed. R_ERROR_DENIED while shared. */
int r_cert_update_encoding(R_CERT *cert);
/* The common instance operations that requests share with certificates. */
int r_cert_x509_get_info(R_CERT *cert, int id, void *out);
int r_cert_x509_set_info(R_CERT *cert, int id, void *value);
int r_cert_common_free(R_CERT *cert);
int r_cert_common_dup(R_CERT *cert, R_MEM *mem, int flags, R_CERT **out);
int r_cert_common_ctrl(R_CERT *cert, int cmd, void *arg);
/* A typed information record over a field (10008 when absent). */
int r_cert_give_typed(const r_cert_field *f, void *out);
/* The whole encoding: SEQUENCE { item 64, item 65 }. */
int r_cert_encode_whole(R_CERT *cert, unsigned int size, unsigned char *buffer, unsigned int *out_len);
int r_cert_common_to_binary(R_CERT *cert, unsigned int size, unsigned char *buffer, unsigned int *out_len);
int r_cert_common_from_binary(R_CERT_CTX *ctx, R_MEM *mem, int flags, int type, unsigned int len,
                              const unsigned char *data, unsigned int *consumed, R_CERT **out);
/* Item 65: an algorithm identifier, then the signature as a BIT STRING with
 * no unused bits. */
void r_cert_build_sig_tail(R_CERT *cert, int32_t alg_sub);

/* An algorithm-parameter object of the signature class from an
 * AlgorithmIdentifier DER (the caller frees it). */
int r_cert_alg_params_from_der(R_CERT *cert, const unsigned char *der, unsigned int len, R_ALG_PARAMS **out);

/* Signatures of the certificate-shaped objects (certificates, requests,
 * CRLs), made and checked the same way. */
/* The number of caller items an operation may be handed before its init. */
#define R_SIG_PASS_ITEMS 3
/* Checks `sig` over `data` with `key` by the operation that the whole
 * AlgorithmIdentifier `alg` names, its parameters (RSA-PSS) included; `pass`
 * (R_SIG_PASS_ITEMS entries or null; entries without data are skipped) goes to
 * the operation first. *result is 1 when the signature verifies, else 0; a key
 * of another type gives 0; a signature of the wrong shape for the key gives
 * 10022 before any arithmetic. */
int r_sig_verify(R_CR_CTX *cr, R_MEM *mem, const unsigned char *alg, unsigned int alg_len, R_PKEY *key,
                 const R_ITEM *pass, const unsigned char *data, unsigned int len, const unsigned char *sig,
                 unsigned int sig_len, int *result);
/* The parameters of signature algorithm `sig_alg` for `key` (10018 for a key
 * of another type) and their AlgorithmIdentifier DER, which the parameters
 * own (the caller frees the parameters). */
int r_sig_params_new(R_CR_CTX *cr, R_MEM *mem, int sig_alg, R_PKEY *key, R_ALG_PARAMS **out, R_ITEM *der);
/* Signs `data` with `key` by the operation those parameters name. */
int r_sig_sign(R_CR_CTX *cr, R_MEM *mem, R_ALG_PARAMS *params, R_PKEY *key, const unsigned char *data, size_t len,
               r_bytes_vec *sig);

/* The holder of an extension list that certificate-type methods hand out:
 * owner, memory object, a modified mark and the list. */
typedef struct r_ext_list_holder_st {
    void *owner;
    R_MEM *mem;
    int32_t modified;
    R_ITEM_LIST list;
} R_EXT_LIST_HOLDER;
/* Allocates a holder of at least size bytes (zero-filled) with an empty
 * list; the memory object is the owner's (its information 32775) when none
 * is given (R_ERROR_NULL_ARG when there is none). R_ERROR_FAILED and
 * nothing made when the list cannot start. */
int r_ext_list_holder_new(void *owner, R_MEM *mem, R_EXT_LIST_HOLDER **out, size_t size);
void r_ext_list_holder_free(R_EXT_LIST_HOLDER *holder);
/* Replaces the list with a DER SEQUENCE OF Extension (R_ERROR_BAD_DATA for
 * anything else) and marks the holder modified. */
int r_ext_list_holder_load(R_EXT_LIST_HOLDER *holder, const unsigned char *der, unsigned int len);
/* Adds (or replaces) an extension, copying it, and marks the holder modified. */
int r_ext_list_holder_add(R_EXT_LIST_HOLDER *holder, R_CERT_EXT *ext);
/* The slot of a name entry's or extension-list owner's table that reads its
 * information (object, id, out). */
#define R_CERT_OWNER_SLOT_GET_INFO 2
/* Calls slot 2 of an object's table with (id, out): the get-information
 * call of name entries and extension-list owners. */
int r_obj_call_method2(void *object, int id, void *out);
/* The record's data, or the pointer stored there when the record is
 * marked indirect (flag 2). */
int r_item_data_ptr(const R_ITEM_RECORD *record, void **out);
/* Frees a BER node table and starts it again empty over the same memory. */
int r_ber_nodes_reset(struct r_ber_nodes_st *nodes);

/* Context helpers. */
int r_cert_ctx_add_ref(R_CERT_CTX *ctx);

/* Name operations. */
int r_cert_name_decode(R_CERT_CTX *ctx, R_MEM *mem, unsigned int len, const unsigned char *data, unsigned int *consumed,
                       R_CERT_NAME **out);
/* Checks that bytes hold exactly one well-formed Name. */
int r_cert_name_check(const unsigned char *data, size_t len);
/* Appends one attribute as "type=value" in a text mode (R_CERT_NAME_TEXT_*):
 * the short name of the attribute table (the one-line names in the one-line
 * mode), else the dotted OID; the value converted as the mode converts it. */
int r_cert_attr_text(const r_cert_attr &attr, int mode, std::string *out);
int r_cert_name_dup(R_CERT_NAME *name, R_CERT_NAME **out);
/* Name matching as certificates use it: two Names match when their DER is
 * equal or, failing that, when their matching forms are equal: the same
 * RDNs in order, each the same set of attributes, values of the text types
 * (UTF8String, PrintableString, IA5String, BMPString, ...) compared as text
 * without regard to the string type, to ASCII case, to leading and trailing
 * spaces and to runs of inner spaces; other values compared as elements.
 * r_cert_name_canon gives the matching form of a Name DER (equal forms:
 * matching names; R_ERROR_BAD_DATA for a malformed Name); the other two
 * answer 1 for matching names, else 0 (also for malformed ones). */
int r_cert_name_canon(const unsigned char *der, size_t len, std::string *out);
int r_cert_name_der_equal(const unsigned char *a, size_t a_len, const unsigned char *b, size_t b_len);
int r_cert_name_match(R_CERT_NAME *a, R_CERT_NAME *b);

/* Extension lists (items under id 108: 1 count, 2 + 3i OID, 3 + 3i
 * critical byte FF, 4 + 3i value). */
#define R_EXT_LIST_ID 108
int r_ext_list_init(R_ITEM_LIST *list, R_MEM *mem);
int r_ext_list_count(R_ITEM_LIST *list, int32_t *out);
int r_ext_list_add(R_ITEM_LIST *list, int share, R_CERT_EXT *ext);
int r_ext_list_find(R_ITEM_LIST *list, int share, R_CERT_EXT *ext);
int r_ext_list_get(R_ITEM_LIST *list, int share, R_CERT_EXT *ext);
int r_ext_list_get_by_number(R_ITEM_LIST *list, int number, int share, R_CERT_EXT *ext);
int r_ext_list_remove(R_ITEM_LIST *list, R_CERT_EXT *ext);
/* Empties the list and loads a DER SEQUENCE OF Extension into it. */
int r_ext_list_load(R_ITEM_LIST *list, const unsigned char *der, size_t len);
/* The list as DER SEQUENCE OF Extension. */
int r_ext_list_encode(R_ITEM_LIST *list, r_bytes_vec *out);
/* The OID content of the extension object (from its number or its bytes). */
int r_cert_ext_oid_bytes(R_CERT_EXT *ext, const unsigned char **der, int32_t *len);
/* Reads a DER SEQUENCE OF Extension at the start of data into *list (made
 * with mem when *list is null; a list made here is freed and *list cleared
 * again on failure); *consumed gets the SEQUENCE's length. The list keeps
 * copies whatever share says. R_ERROR_BAD_DATA for malformed input. */
extern "C" int r_ext_list_from_der(R_ITEM_LIST **list, R_MEM *mem, int share, unsigned int len,
                                   const unsigned char *data, unsigned int *consumed);

/* Algorithm lookups. Digests (the digest OID table: MD2, MD4, MD5, SHA-1,
 * SHA-2, SHA-3, GOST): id by OID content, OID content by id (the bytes are
 * the table's) and short name by id ("SHA1", "SHA256", ...), each
 * R_ERROR_NOT_FOUND when the table lacks it. Signature algorithms (the
 * signature OID table): id by OID and OID by id, with the table lookup's
 * status when it lacks them. */
extern "C" int r_cert_digest_id_by_oid(const unsigned char *der, unsigned int len, int32_t *id);
extern "C" int r_cert_digest_oid_by_id(int32_t id, const unsigned char **der, unsigned int *len);
extern "C" int r_cert_digest_name_by_id(int32_t id, const char **name);
extern "C" int r_cert_sig_alg_id_by_oid(const unsigned char *der, unsigned int len, int32_t *id);
extern "C" int r_cert_sig_alg_oid_by_id(int32_t id, const unsigned char **der, unsigned int *len);

#include "r_cert.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the certificate's DER into buffer (size bytes); with a null buffer
 * only *out_len is set. R_ERROR_BUFFER_TOO_SMALL when size is short. */
int r_cert_to_binary(R_CERT *cert, unsigned int size, unsigned char *buffer, unsigned int *out_len);

/* Orders two names by their DER (shorter first, then bytes); 0 equal. */
int r_cert_name_compare_der(R_CERT_NAME *a, R_CERT_NAME *b);

/* Sets an entry's type from an attribute id of the attribute-id table
 * (13 commonName, 14 countryName, ...); R_ERROR_BAD_VALUE for other ids. */
int ri_name_entry_set_type_id(R_CERT_NAME_ENTRY *entry, int id);

/* ---- OID text ------------------------------------------------------------- */
/* OID content bytes as dotted decimal, NUL-terminated; R_ERROR_BAD_DATA for
 * malformed bytes, R_ERROR_BUFFER_TOO_SMALL when size is short. */
int r_oid_to_dotted(const unsigned char *der, unsigned int len, unsigned int size, char *buffer);

/* OID content bytes from dotted decimal text (len bytes), allocated with mem
 * (the process default when null); the caller frees them with R_MEM_free. */
int r_oid_from_dotted(const char *text, unsigned int len, unsigned char **out, unsigned int *out_len, R_MEM *mem);

/* Bytes of a NUL-terminated narrow (kind 1) or wide (kind 2) text; 0 for
 * other kinds. */
unsigned int r_text_size(const void *text, int kind);

/* Makes an empty extension object (number -1); the caller frees it with
 * r_cert_ext_delete. */
int r_cert_ext_new(R_LIB_CTX *lib_ctx, R_MEM *mem, int reserved, R_CERT_EXT **out);

void r_cert_ext_free(R_CERT_EXT *ext);

void r_cert_ext_delete(R_CERT_EXT **ext);

/* Setters: object number (an extension of the extension table), index (for
 * R_CERT_INFO_EXT_BY_INDEX), OID content bytes (the number becomes the
 * table's or -1), criticality and value (copied). */
int r_cert_ext_set_number(R_CERT_EXT *ext, int number);

int r_cert_ext_set_index(R_CERT_EXT *ext, int index);

int r_cert_ext_set_oid(R_CERT_EXT *ext, const unsigned char *der, unsigned int len);

int r_cert_ext_set_critical(R_CERT_EXT *ext, int critical);

int r_cert_ext_set_value(R_CERT_EXT *ext, const unsigned char *data, unsigned int len);

int r_cert_ext_get_info(R_CERT_EXT *ext, int id, void *out);

/* keyUsage from bits: 03 02 00 bb, or 03 03 uu bb cc above 255. */
int r_cert_ext_set_key_usage(R_CERT_EXT *ext, unsigned int bits);

/* OCSP response types: SEQUENCE { id-pkix-ocsp-basic } for bit 0x1, else
 * an empty SEQUENCE. */
int r_cert_ext_set_ocsp_responses(R_CERT_EXT *ext, unsigned int bits);

/* The certificate's subjectKeyIdentifier into a caller buffer record (the
 * bytes are copied into out->data, out->len bytes of room). */
int r_cert_get_ski(R_CERT *cert, unsigned int size, unsigned char *buffer, unsigned int *out_len);

/* A certificate identifier (the shape of an OCSP CertID): the digest
 * algorithm and three byte strings the record owns. */
typedef struct r_cert_id_st {
    int32_t digest_alg;
    R_ITEM issuer_name_hash;
    R_ITEM issuer_key_hash;
    R_ITEM serial;
    R_MEM *mem; /* null: the process default */
} R_CERT_ID;

/* Replaces the record's contents with copies of src's; on a failed
 * allocation the record is left empty and the status returned. */
int r_certid_set(R_CERT_ID *rec, const R_CERT_ID *src);

/* Frees the record's byte strings and clears it (its memory object stays). */
void r_certid_clear(R_CERT_ID *rec);

#ifdef __cplusplus
}
#endif

#endif
