/*
 * The certificate store's inner shapes: entry records, criteria, the cache
 * of index nodes, search objects and the provider table that the list,
 * hashed-directory and resource-backed providers fill.
 */
#ifndef SOURCE_COMMON_MODULE_CRL_SRC_R_STORE_INT_H
#define SOURCE_COMMON_MODULE_CRL_SRC_R_STORE_INT_H

#include "crypto_kernel/r_ck_seam.h"
#include "r_store.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

/* An entry record: each object held with its own reference. */
struct r_store_rec {
    R_CERT *cert = nullptr;
    std::vector<unsigned char> key_id;
    int32_t value = 0;
    uint32_t mask = 0xffff;
    R_PKEY *key = nullptr;
    R_CRL *crl = nullptr;
    R_CERT_NAME *name = nullptr;

    r_store_rec() = default;
    r_store_rec(const r_store_rec &) = delete;
    r_store_rec &operator=(const r_store_rec &) = delete;
    ~r_store_rec()
    {
        clear();
    }
    /* Releases the objects and resets every field. */
    void clear();
    /* Replaces this record with references to other's objects. */
    int copy_from(const r_store_rec &other);
    /* The public view (pointers stay this record's). */
    R_STORE_RECORD view() const;
};

struct r_store_crit;
/* A built-in match: 0 when the record matches. */
typedef int (*r_store_match_fn)(const r_store_crit &crit, const r_store_rec &rec);

/* The criteria of a first search, with what the store adds. */
struct r_store_crit {
    int kind = 0;
    uint32_t mask = 0;
    const void *data = nullptr;
    const unsigned char *data2 = nullptr;
    unsigned int len = 0;
    int32_t flags = 0;
    int digest = 0;
    r_store_match_fn match = nullptr;
    R_STORE_MATCH_FN caller = nullptr;
    R_STORE_CRITERIA pub = {};
    /* The name a lookup by name looks for, as DER and in its matching form
     * (empty for other kinds). */
    std::vector<unsigned char> name_der;
    std::string name_key;
    bool crl() const
    {
        return (flags & R_STORE_CRITERIA_CRL) != 0;
    }
};

/* A provider's walk state, kept in the search between steps. */
enum { kWalkNone = 0, kWalkList = 1, kWalkDir = 2, kWalkResource = 3 };
struct r_store_walk {
    int kind = kWalkNone;
    uint64_t position = 0; /* provider-defined: next entry, next index, ... */
    bool started = false;
    void close()
    {
        kind = kWalkNone;
        position = 0;
        started = false;
    }
};

struct r_store_prov;
/* Provider operation table (resource (2600, 2)); an empty slot makes the
 * store answer R_ERROR_NOT_SUPPORTED or skip the step. */
typedef struct r_store_provider_method_st {
    int32_t version;
    int (*prov_new)(R_MEM *mem, const R_RES_ITEM *item, R_CERT_CTX *cert_ctx, const R_STORE_PROVIDER_SETTINGS *settings,
                    r_store_prov **out);
    int (*prov_free)(r_store_prov *prov);
    int (*fetch)(r_store_prov *prov, void *handle, r_store_rec *rec);
    int (*fetch_crl)(r_store_prov *prov, void *handle, r_store_rec *rec);
    int (*replace)(r_store_prov *prov, void *handle, const r_store_rec *rec);
    int (*search)(r_store_prov *prov, const r_store_crit *crit, r_store_rec *rec, void **handle, r_store_walk *walk);
    int (*add)(r_store_prov *prov, const r_store_rec *rec, void **handle);
    int (*remove)(r_store_prov *prov, void *handle);
    int (*release)(r_store_prov *prov, void *handle);
    int (*set_info)(r_store_prov *prov, int id, void *value);
    int (*get_info)(r_store_prov *prov, int id, void *out);
} R_STORE_PROVIDER_METHOD;

/* The part every provider object starts with. */
struct r_store_prov {
    const R_STORE_PROVIDER_METHOD *method = nullptr;
    int32_t number = 0;
    virtual ~r_store_prov() = default;
};

/* One cache node. */
struct r_store_node {
    int64_t number = 0;
    uint32_t hash = 0;                 /* the SHA-1 name hash */
    std::vector<unsigned char> key_id; /* the record's key identifier, when it had one */
    uint32_t mask = 0;
    R_CERT_NAME *name = nullptr; /* a reference */
    std::string name_key;        /* the name's matching form */
    std::string ident;           /* digest of the certificate's (else the CRL's) DER */
    int type = 0;                /* kTypeCert | kTypeCrl */
    r_store_prov *prov = nullptr;
    void *handle = nullptr;
};
constexpr int kTypeCert = 1;
constexpr int kTypeCrl = 2;

struct r_cert_store_ctx_st {
    const struct r_store_method_st *method;
    int32_t refs;
    R_LIB_CTX *lib; /* the snapshot */
    R_CERT_CTX *cert_ctx;
    R_MEM *mem;
    int digest;
    R_MUTEX *mutex;
    R_MUTEX *rw_lock;
    int64_t next_number;
    /* the cache: nodes by number, and in cache order (name hash, number),
     * by matching name form and by key identifier */
    std::map<int64_t, std::unique_ptr<r_store_node>> nodes;
    std::set<std::pair<uint32_t, int64_t>> order;
    std::multimap<std::string, int64_t> by_name;
    std::multimap<std::vector<unsigned char>, int64_t> by_key_id;
    std::vector<r_store_prov *> providers;
    r_store_prov *default_prov;
};

struct r_store_search_st {
    const struct r_store_method_st *method;
    R_CERT_STORE_CTX *store;
    R_MEM *mem;
    r_store_rec rec;
    int64_t node = -1;
    R_STORE_MATCH_FN caller = nullptr;
    int32_t restriction = -1;
    bool has_crit = false;
    r_store_crit crit;
    r_store_walk walk;
    size_t position = 0;     /* 0: the cache, else 1 + provider index */
    int64_t cache_last = -1; /* the last node the cache lookup gave */
    void *last_handle = nullptr;
};

/* Store operation table (resource (2600, 1)). */
typedef struct r_store_method_st {
    int32_t version;
    int (*store_new)(R_LIB_CTX *lib, const R_RES_ITEM *item, R_MEM *mem, R_CERT_STORE_CTX **out);
    int (*up_ref)(R_CERT_STORE_CTX *store);
    int (*store_free)(R_CERT_STORE_CTX *store);
    int (*get_info)(R_CERT_STORE_CTX *store, int id, void *out);
    int (*set_info)(R_CERT_STORE_CTX *store, int id, void *value);
    int (*lock)(R_CERT_STORE_CTX *store, int mode);
    int (*unlock)(R_CERT_STORE_CTX *store);
    int (*ctrl)(R_CERT_STORE_CTX *store, int cmd, void *arg);
    int (*search_new)(R_CERT_STORE_CTX *store, R_MEM *mem, R_STORE_SEARCH **out);
    int (*search_free)(R_STORE_SEARCH *search);
    int (*search_reset)(R_STORE_SEARCH *search);
    int (*search_add)(R_STORE_SEARCH *search);
    int (*search_update)(R_STORE_SEARCH *search);
    int (*search_remove)(R_STORE_SEARCH *search);
    int (*search_get_info)(R_STORE_SEARCH *search, int field, void *out);
    int (*search_set_info)(R_STORE_SEARCH *search, int field, void *value);
    int (*search_first)(R_STORE_SEARCH *search, int kind, const R_STORE_CRITERIA *criteria);
    int (*search_next)(R_STORE_SEARCH *search);
    int (*search_end)(R_STORE_SEARCH *search);
} R_STORE_METHOD;

extern "C" const R_RES_ITEM r_store_item;
extern "C" const R_RES_ITEM r_store_list_item;
extern "C" const R_RES_ITEM r_store_dir_item;
extern "C" const R_RES_ITEM r_store_res_item;

/* Reads (set 0: slot 11) or sets (set 1: slot 10) information of a store's
 * provider by its number; R_ERROR_NOT_FOUND for an unknown number,
 * R_ERROR_NOT_SUPPORTED when the provider has no such slot. */
extern "C" int r_store_provider_info(R_CERT_STORE_CTX *store, int32_t number, int set, int id, void *value);

/* The matching form of a name object, and the name a record is indexed by
 * (subject of its certificate, else issuer of its CRL; a new reference). */
int r_store_name_key(R_CERT_NAME *name, std::string *key, std::vector<unsigned char> *der);
/* The digest (R_CR_ID_*) of bytes through the certificate context's crypto
 * context. */
int r_store_digest(R_CERT_CTX *cert_ctx, int alg, const unsigned char *p, unsigned int n, std::string *out);
int r_store_record_name(R_CERT_CTX *cert_ctx, const r_store_rec &rec, R_CERT_NAME **out);

#endif
