/*
 * The CRL object's inner shape: fields and revoked entries are spans over
 * one DER buffer (the caller's when shared, else the CRL's own copy), so a
 * decoded CRL costs little beyond its encoding.
 */
#ifndef SOURCE_COMMON_MODULE_CRL_SRC_R_CRL_INT_H
#define SOURCE_COMMON_MODULE_CRL_SRC_R_CRL_INT_H

#include "crypto_kernel/r_ck_seam.h"
#include "r_crl.h"

#include <atomic>
#include <cstdint>
#include <vector>

struct r_crl_span {
    uint32_t off = 0;
    uint32_t len = 0;
    bool present = false;
};

/* One revoked entry, packed: a 100,000-entry list costs less than its DER.
 * A time text is never longer than kMaxTimeText. */
constexpr uint32_t kMaxTimeText = 255;
struct r_crl_entry_rec {
    uint32_t serial_off = 0;
    uint32_t serial_len = 0;
    uint32_t date_off = 0;
    uint32_t ext_off = 0;
    uint32_t ext_len = 0; /* the Extensions SEQUENCE, whole; 0 when absent */
    uint8_t date_len = 0;
    uint8_t date_tag = 0;
    r_crl_span serial() const
    {
        return r_crl_span{serial_off, serial_len, true};
    }
    r_crl_span date() const
    {
        return r_crl_span{date_off, date_len, true};
    }
    r_crl_span ext() const
    {
        return r_crl_span{ext_off, ext_len, ext_len != 0};
    }
};

struct r_crl_ext_rec {
    r_crl_span oid;
    r_crl_span value;
    int32_t critical = 0; /* 1 when the critical BOOLEAN is TRUE */
};

/* Operation table of resource (3000, 1). */
typedef struct r_crl_method_st {
    int32_t version;
    int (*crl_new)(R_LIB_CTX *lib, const R_RES_ITEM *item, R_MEM *mem, R_CRL **out);
    int (*crl_free)(R_CRL *crl);
    int (*from_binary)(R_CRL *crl, int flags, unsigned int len, const unsigned char *data, unsigned int *consumed);
    int (*to_binary)(R_CRL *crl, unsigned int size, unsigned char *buffer, unsigned int *out_len);
    int (*get_info)(R_CRL *crl, int id, void *out);
    int (*set_info)(R_CRL *crl, int id, void *value);
    int (*sign)(R_CRL *crl, R_CERT *issuer, R_PKEY *key, int sig_alg);
    int (*verify)(R_CRL *crl, R_CERT *issuer, int *result);
    int (*find_revoked)(R_CRL *crl, R_CERT *cert, R_CRL_ENTRY *entry);
    int (*up_ref)(R_CRL *crl);
    int (*dup)(R_CRL *crl, R_MEM *mem, int flags, R_CRL **out);
    int (*print)(R_CRL *crl, R_BIO *bio, int format, const char *prefix);
    int (*entry_get_info)(R_CRL *crl, R_CRL_ENTRY *entry, int id, void *out);
    int (*add_status)(R_CRL *crl, int library, int function, int reason, const char *file, int line);
    /* the check table: version, unknown critical extensions, fields */
    int (*checks[3])(R_CRL *crl, int *verdict);
} R_CRL_METHOD;

/* The fields of a CRL being built, each its DER element, encoded and signed
 * by R_CRL_sign. */
struct r_crl_builder {
    bool active = false;
    std::vector<unsigned char> this_update, next_update;
    std::vector<std::vector<unsigned char>> entries; /* whole revokedCertificate elements */
    std::vector<std::vector<unsigned char>> exts;    /* whole Extension elements */
    /* parts set one by one: the issuer Name, and a CRL signed elsewhere
     * (algorithm, to-be-signed DER, signature), which becomes the CRL once
     * all three are there */
    std::vector<unsigned char> issuer, tbs, signature;
    int32_t sig_alg = 0;
};

struct r_crl_st {
    const R_CRL_METHOD *method;
    R_LIB_CTX *lib;
    R_CR_CTX *cr_ctx; /* owned */
    R_MEM *mem;
    int32_t refs;
    int32_t version; /* -1 unset, 0 v1, 1 v2 */
    bool decoded;
    std::vector<unsigned char> own; /* the DER when not shared */
    const unsigned char *base;
    uint32_t whole_len;
    r_crl_span sig_alg, sig_oid, sig_params, issuer, this_update, next_update, exts, tbs, outer_alg, outer_oid,
        outer_params, signature;
    uint8_t this_tag, next_tag;
    std::vector<r_crl_entry_rec> entries;
    std::vector<r_crl_ext_rec> ext_list;
    /* entry indexes sorted by serial, built on first lookup: a CRL of a store
     * is looked up by many threads at once, so one of them builds it, under
     * the object lock of the process lock set */
    std::vector<uint32_t> serial_order;
    std::atomic<bool> serial_order_built;
    r_crl_builder build;
    r_finding_list findings; /* status list: what the checks found, under the process set's object lock */
};

extern "C" const R_RES_ITEM r_crl_item;

/* Reads a span of the CRL's buffer. */
inline R_ITEM r_crl_item_of(const R_CRL *crl, const r_crl_span &s)
{
    R_ITEM it = {s.len, const_cast<unsigned char *>(crl->base + s.off)};
    return it;
}

/* The text dump (prefix: written before every line, or none). */
int ri_crl_print(R_CRL *crl, R_BIO *bio, int format, const char *prefix);
/* Reads an entry's information (R_CRL_ENTRY_INFO_*). */
int ri_crl_entry_get_info(R_CRL *crl, R_CRL_ENTRY *entry, int id, void *out);

/* The three checks (library 45 findings). */
int ri_crl_chk_version(R_CRL *crl, int *verdict);
int ri_crl_chk_critical_extensions(R_CRL *crl, int *verdict);
int ri_crl_chk_fields(R_CRL *crl, int *verdict);
/* Known CRL and entry extension OIDs: 0 when known, R_ERROR_NOT_FOUND else. */
int ri_crl_known_extension(const unsigned char *oid, unsigned int len);
int ri_crl_known_entry_extension(const unsigned char *oid, unsigned int len);
/* Parses an Extensions SEQUENCE at (off, len) of the CRL's buffer. */
int r_crl_parse_extensions(const R_CRL *crl, uint32_t off, uint32_t len, std::vector<r_crl_ext_rec> *out);

#endif
