/*
 * Resource items, providers, requests, candidate lists, filters and the two
 * tables a library context searches through (the resource table and the
 * filter table). Toolkit-internal: other toolkit code defines its items and
 * filters with these records.
 */
#ifndef R_RES_INT_H
#define R_RES_INT_H

#include "crypto_kernel/core/r_state_int.h"
#include "r_res.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct R_LIB_CTX R_LIB_CTX;

/* ------------------------------------------------------------------------
 * Items and providers
 * ---------------------------------------------------------------------- */

/* Item flags: approval for the four modes, hardware, exact identifier,
 * disabled. */
#define R_RES_FLAG_FIPS140 0x1u
#define R_RES_FLAG_JCMVP 0x2u
#define R_RES_FLAG_FIPS140_SSL 0x4u
#define R_RES_FLAG_JCMVP_SSL 0x8u
#define R_RES_FLAG_APPROVED_ALL 0xFu
#define R_RES_FLAG_HARDWARE 0x100u
#define R_RES_FLAG_EXACT_ID 0x200u
#define R_RES_FLAG_DISABLED 0x400u

/* Item method commands. */
#define R_RES_CMD_GET_IMPL 1
#define R_RES_CMD_GET_INFO 2
#define R_RES_CMD_MODULE_CONFIG 1001 /* type 50: hand over the module configuration */

/* Provider kinds. */
#define R_RES_PROVIDER_DEFAULT 0
#define R_RES_PROVIDER_SOFTWARE 1
#define R_RES_PROVIDER_FIPS_MODULE 2 /* items handed in by a FIPS module library */
#define R_RES_PROVIDER_VKS 4

typedef struct R_RES_PROVIDER {
    int32_t kind;
    int32_t reserved;
    uint32_t name_len; /* compared byte for byte by the provider filters */
    const char *name;
    int32_t disabled; /* non-zero removes every item of the provider from searches */
} R_RES_PROVIDER;

typedef int (*R_RES_ITEM_METHOD)(const R_RES_ITEM *item, int cmd, void *out);
/* 0 keeps the item for a request carrying this data. */
typedef int (*R_RES_DATA_MATCH)(const R_RES_ITEM *item, const void *request_data);

/* 48 bytes. Constant data. */
struct R_RES_ITEM {
    int32_t type;
    int32_t subtype;
    uint32_t identifier;
    uint32_t flags;
    const R_RES_PROVIDER *provider;
    R_RES_ITEM_METHOD method;
    R_RES_DATA_MATCH data_match;
    const void *impl;
};

extern const R_RES_PROVIDER r_res_provider_default;
extern const R_RES_PROVIDER r_res_provider_vks;
extern const R_RES_PROVIDER r_res_provider_software;
extern const R_RES_PROVIDER r_res_provider_deprecated;

/* Items of the toolkit core in the built-in lists. */
extern const R_RES_ITEM r_res_item_placeholder;  /* (0, 0), provider "Deprecated" */
extern const R_RES_ITEM r_res_item_status_texts; /* (4900, 200), command 2 gives the status table */
extern const R_RES_ITEM r_res_item_edition_5_1;  /* (2800, 5), identifier-only */
extern const R_RES_ITEM r_res_item_edition_5_2;
extern const R_RES_ITEM r_res_item_edition_5_16;

/* Answers command 1 with the implementation field, everything else 10011. */
int r_res_item_method_default(const R_RES_ITEM *item, int cmd, void *out);
/* Method of withdrawn placeholder items: 10009 for every command. */
int r_res_item_method_placeholder(const R_RES_ITEM *item, int cmd, void *out);
/* Item command 2: the item's information record. */
int r_res_item_get_info(const R_RES_ITEM *item, const void **out);
/* Sends any command to the item's method (10017 null item, 10011 no method). */
int r_res_item_ctrl(const R_RES_ITEM *item, int cmd, void *out);

/* Name record: text, length in bytes, encoding (1 single-byte, 2 16-bit). */
typedef struct R_RES_NAME {
    const void *text;
    uint16_t len;
    uint8_t encoding;
} R_RES_NAME;

/* Storage size of a name text with its terminator: encoding 1 length + 1,
 * encoding 2 twice the characters + 2, else 0. */
unsigned int r_name_text_size(const void *text, int encoding);
/* Sets *match to 1 when the name begins with the text and its terminator. */
int r_res_item_name_match(const R_RES_NAME *name, const char *text, int *match);

/* The known algorithm identifiers (sorted); an item of type 601 whose subtype
 * is not among them is refused when its list is added. */
int r_res_alg_id_known(int32_t alg_id);
const int32_t *r_res_alg_ids(unsigned int *count);

/* ------------------------------------------------------------------------
 * Requests, candidate lists and filters
 * ---------------------------------------------------------------------- */

typedef struct R_RES_FILTER R_RES_FILTER;

typedef struct R_RES_FILTER_PAIR {
    const R_RES_FILTER *filter;
    void *data;
} R_RES_FILTER_PAIR;

typedef struct R_RES_REQUEST {
    int32_t type;
    int32_t subtype;
    uint32_t identifier;
    const void *data; /* handed to data-match functions */
    uint32_t nfilters;
    const R_RES_FILTER_PAIR *filters;
} R_RES_REQUEST;

/* Candidate list: a count (on input the capacity) and item pointers. This
 * record has room for the 7 items callers keep on their stack; a longer list
 * is allocated with room for more (reach the items through r_res_cand_items). */
#define R_RES_CAND_STACK 7
typedef struct R_RES_CAND_LIST {
    uint32_t count;
    const R_RES_ITEM *items[R_RES_CAND_STACK];
} R_RES_CAND_LIST;

static inline const R_RES_ITEM **r_res_cand_items(R_RES_CAND_LIST *list)
{
    return (const R_RES_ITEM **)((unsigned char *)list + offsetof(R_RES_CAND_LIST, items));
}
/* Initialises a stack list to its full capacity. */
static inline void r_res_cand_init(R_RES_CAND_LIST *list)
{
    list->count = R_RES_CAND_STACK;
}
/* Frees a list returned by a search when it is not the caller's own. */
void r_res_cand_free(R_RES_CAND_LIST *list, R_RES_CAND_LIST *own, R_MEM *mem);

typedef int (*R_RES_FILTER_FN)(const R_RES_FILTER *filter, const R_RES_REQUEST *request, void *filter_data,
                               const void *request_data, R_RES_CAND_LIST *list);

struct R_RES_FILTER {
    uint32_t version;
    const char *name;
    R_RES_FILTER_FN fn;
    const void *data;
};

/* Fixed filters, first in every filter table. */
extern const R_RES_FILTER r_res_filter_state;
extern const R_RES_FILTER r_res_filter_subid;
extern const R_RES_FILTER r_res_filter_data;
/* Mode filters (masks 0x1, 0x4, 0x2, 0x8). */
extern const R_RES_FILTER r_mode_filter_fips140;
extern const R_RES_FILTER r_mode_filter_fips140_ssl;
extern const R_RES_FILTER r_mode_filter_jcmvp;
extern const R_RES_FILTER r_mode_filter_jcmvp_ssl;
/* Hardware choice for type-601 requests. */
extern const R_RES_FILTER r_cr_filter_software_only;
extern const R_RES_FILTER r_cr_filter_hardware_only;
/* Keeps the algorithm implementations of one kind (the pair's data). */
extern const R_RES_FILTER r_cr_filter_kind;
/* Provider name filters: data {length, bytes} as an R_ITEM, or a parameter
 * item holding the name. */
extern const R_RES_FILTER r_res_filter_provider;
extern const R_RES_FILTER r_cr_provider_filter;

int r_res_filter_state_fn(const R_RES_FILTER *, const R_RES_REQUEST *, void *, const void *, R_RES_CAND_LIST *);
int r_res_filter_subid_fn(const R_RES_FILTER *, const R_RES_REQUEST *, void *, const void *, R_RES_CAND_LIST *);
int r_res_filter_data_fn(const R_RES_FILTER *, const R_RES_REQUEST *, void *, const void *, R_RES_CAND_LIST *);
int r_mode_filter_fn(const R_RES_FILTER *, const R_RES_REQUEST *, void *, const void *, R_RES_CAND_LIST *);
int r_cr_filter_hw_fn(const R_RES_FILTER *, const R_RES_REQUEST *, void *, const void *, R_RES_CAND_LIST *);
int r_cr_filter_kind_fn(const R_RES_FILTER *, const R_RES_REQUEST *, void *, const void *, R_RES_CAND_LIST *);
int r_res_filter_provider_fn(const R_RES_FILTER *, const R_RES_REQUEST *, void *, const void *, R_RES_CAND_LIST *);
/* Moves the candidates whose provider name is name (len bytes, the
 * terminator counted as the providers count it) before the others, keeping
 * the order within each group. */
void r_res_cand_prefer_provider(R_RES_CAND_LIST *list, const void *name, uint32_t len);
int r_cr_filter_provider_fn(const R_RES_FILTER *, const R_RES_REQUEST *, void *, const void *, R_RES_CAND_LIST *);

/* ------------------------------------------------------------------------
 * Search observer (the implementation of a (5100, 101) resource)
 * ---------------------------------------------------------------------- */
typedef struct R_RES_OBSERVER {
    void (*begin)(R_RES_CAND_LIST *listeners, R_MEM *mem, void *data, const R_RES_REQUEST *request);
    void (*lookup_failed)(R_MEM *mem, void *data, int status);
    void (*found)(R_RES_CAND_LIST *listeners, R_MEM *mem, void *data, R_RES_CAND_LIST *list);
    void (*filter_failed)(R_MEM *mem, void *data, const char *filter_name, int status);
    void (*after_filter)(R_RES_CAND_LIST *listeners, R_MEM *mem, void *data, const char *filter_name,
                         R_RES_CAND_LIST *list);
} R_RES_OBSERVER;

/* ------------------------------------------------------------------------
 * Resource table (held inline in a library context)
 * ---------------------------------------------------------------------- */
typedef struct R_RES_DATA R_RES_DATA;
typedef struct R_RES_TABLE R_RES_TABLE;

/* Look-up flag: the caller keeps the data alive (read-only tables). */
#define R_RES_LOOKUP_NO_REF 0x1

typedef struct R_RES_TABLE_METHOD {
    uint32_t version; /* 2 */
    void (*free)(R_RES_TABLE *handle);
    int (*copy)(const R_RES_TABLE *source, R_RES_TABLE *target);
    int (*add_list)(R_RES_TABLE *handle, R_RES_LIST *list);
    int (*lookup)(R_RES_TABLE *handle, int32_t type, int32_t subtype, R_MEM *mem, int flags, R_RES_CAND_LIST **list);
    int (*not_supported)(void);
} R_RES_TABLE_METHOD;

struct R_RES_TABLE {
    const R_RES_TABLE_METHOD *method;
    R_MUTEX *mutex;
    R_RES_DATA *data;
};

int r_res_table_new(R_MEM *mem, const R_MUTEX_METHOD *mutex_method, R_RES_TABLE *out);
void r_res_table_free(R_RES_TABLE *handle);
int r_res_table_copy(const R_RES_TABLE *source, R_RES_TABLE *target);
int r_res_table_add_list(R_RES_TABLE *handle, R_RES_LIST *list);
int r_res_table_lookup(R_RES_TABLE *handle, int32_t type, int32_t subtype, R_MEM *mem, int flags,
                       R_RES_CAND_LIST **list);
/* Number of (type, subtype) entries and the items of one entry (for tests
 * and diagnostics): 10008 when absent. */
unsigned int r_res_table_entry_count(const R_RES_TABLE *handle);
int r_res_table_entry_items(const R_RES_TABLE *handle, int32_t type, int32_t subtype, unsigned int *count);

/* ------------------------------------------------------------------------
 * Filter table
 * ---------------------------------------------------------------------- */
typedef struct R_FILTER_TABLE R_FILTER_TABLE;

#define R_FILTER_TABLE_CMD_ADD 1001       /* slot 3 */
#define R_FILTER_TABLE_CTRL_OBSERVER 1001 /* slot 4, argument R_FILTER_OBSERVER_ARG* or null */
#define R_FILTER_TABLE_CTRL_READ_ONLY 1002
#define R_FILTER_TABLE_FLAG_READ_ONLY 0x1u
#define R_FILTER_TABLE_FIXED 3

typedef struct R_FILTER_OBSERVER_ARG {
    R_RES_TABLE *table;
    void *data;
} R_FILTER_OBSERVER_ARG;

typedef struct R_FILTER_TABLE_METHOD {
    uint32_t version; /* 1 */
    void (*free)(R_FILTER_TABLE *table);
    int (*copy)(const R_FILTER_TABLE *table, R_MEM *mem, R_FILTER_TABLE **out);
    int (*add)(R_FILTER_TABLE *table, int cmd, int flag, const R_RES_FILTER *filter, void *data);
    int (*ctrl)(R_FILTER_TABLE *table, int cmd, long value, void *arg);
    int (*not_supported)(void);
    int (*search)(R_FILTER_TABLE *table, R_RES_TABLE *res, const R_RES_REQUEST *request, R_MEM *mem,
                  R_RES_CAND_LIST **list);
} R_FILTER_TABLE_METHOD;

int r_filter_table_new(R_LIB_CTX *ctx, R_MEM *mem, R_FILTER_TABLE **out);
void r_filter_table_free(R_FILTER_TABLE *table);
int r_filter_table_copy(const R_FILTER_TABLE *table, R_MEM *mem, R_FILTER_TABLE **out);
int r_filter_table_add(R_FILTER_TABLE *table, const R_RES_FILTER *filter, void *data);
int r_filter_table_append(R_FILTER_TABLE *table, const R_RES_FILTER *filter, void *data);
int r_filter_table_set_observer(R_FILTER_TABLE *table, R_RES_TABLE *res, void *data);
int r_filter_table_clear_observer(R_FILTER_TABLE *table);
int r_filter_table_ctrl(R_FILTER_TABLE *table, int cmd, long value, void *arg);
int r_res_table_search(R_FILTER_TABLE *table, R_RES_TABLE *res, const R_RES_REQUEST *request, R_MEM *mem,
                       R_RES_CAND_LIST **list);
/* 1 when a search for (type, subtype) through the table reads the request's
 * data only through the items' data-match functions and each of those is
 * one of the n given (or none): the table runs its fixed filters alone,
 * tells no observer, and every item of the entry has such a match; else 0.
 * A request's own filters are the caller's to judge. */
int r_res_search_data_within(const R_FILTER_TABLE *table, R_RES_TABLE *res, int32_t type, int32_t subtype,
                             const R_RES_DATA_MATCH *set, unsigned int n, R_MEM *mem);
/* Number of filters and the pair at an index (for tests and diagnostics). */
/* Tells the searches that a resource or filter table changed, was made or
 * was freed: what a thread remembers of earlier searches is forgotten. */
void r_res_search_changed(void);
/* The number r_res_search_changed moves (never 0): an answer kept from a
 * search stays right while it stays the same. */
uint32_t r_res_search_generation(void);
unsigned int r_filter_table_count(const R_FILTER_TABLE *table);
const R_RES_FILTER_PAIR *r_filter_table_pair(const R_FILTER_TABLE *table, unsigned int index);

/* ------------------------------------------------------------------------
 * Modules attached to a library context. A module's method table begins
 * with {version, kind}; slot 2 frees the module, slot 3 answers get-info,
 * slot 4 is its control (4 add a reference, 5 attach to a library context).
 * ---------------------------------------------------------------------- */
typedef struct R_MODULE R_MODULE;
typedef struct R_MODULE_METHOD {
    uint32_t version;
    uint32_t kind;
    void *reserved;
    void (*free)(R_MODULE *module);
    int (*get_info)(R_MODULE *module, int id, void *out);
    int (*ctrl)(R_MODULE *module, int cmd, void *arg);
} R_MODULE_METHOD;
struct R_MODULE {
    const R_MODULE_METHOD *method;
};
#define R_MODULE_CTRL_UP_REF 4
#define R_MODULE_CTRL_ATTACH 5
#define R_MODULE_INFO_MODE_FILTER 13

int r_module_get_info(R_MODULE *module, uint32_t kind, int id, void *out);
int r_module_up_ref(R_MODULE *module);
int r_module_attach(R_MODULE *module, R_LIB_CTX *ctx);

#ifdef __cplusplus
}
#endif

#endif /* R_RES_INT_H */
