/*
 * The kernel algorithm object: the common base of every crypto-kernel
 * algorithm object (digests, ciphers, MACs, signatures, key agreement,
 * random generators, KDFs, key wrap, ...), its binding to an implementation
 * resource (type 601) and the generic parameter handlers.
 *
 * Each kind supplies a template resource (600, 100001, identifier 1 << kind)
 * whose implementation is an R_KALG_TEMPLATE; the template item's method is
 * r_kalg_template_method. A kind's own operations are slots 7 and 8 of its
 * method table; its implementations begin with R_KALG_IMPL.
 */
#ifndef R_KALG_H
#define R_KALG_H

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_item_int.h"
#include "crypto_kernel/core/r_res_int.h"
#include "crypto_kernel/core/r_state_int.h"

#include <atomic>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct R_KALG R_KALG;

/* The crypto context that creates kernel algorithm objects. Its method
 * table has this layout: slot 2 drops a reference, slot 4 get-info
 * (2 a pointer to its 16-byte tag or null, 5 its memory object, 6 a 32-bit
 * value, 40001 its lock set, 40002 the library generation number), slot 5
 * control (10001 adds a reference, 10003 adds a search filter), slot 6 finds
 * resources like a library context. */
typedef struct R_CR_CTX R_CR_CTX;
typedef struct R_KALG_CCTX_METHOD {
    uint32_t version;
    void (*ctor)(void);
    void (*free)(R_CR_CTX *ctx);
    int (*set_info)(R_CR_CTX *ctx, int id, const void *value);
    int (*get_info)(R_CR_CTX *ctx, int id, void *out);
    int (*ctrl)(R_CR_CTX *ctx, int cmd, int flag, void *arg);
    int (*find)(R_CR_CTX *ctx, R_MEM *mem, const R_RES_REQUEST *request, R_RES_CAND_LIST **list);
} R_KALG_CCTX_METHOD;
struct R_CR_CTX {
    const R_KALG_CCTX_METHOD *method;
};
#define R_CR_CTX_INFO_TAG 2
#define R_CR_CTX_INFO_MEM 5
#define R_CR_CTX_INFO_VALUE 6
#define R_CR_CTX_INFO_LOCK_SET 40001
#define R_CR_CTX_INFO_GENERATION 40002
/* [R_KALG_AVAIL_CACHE **]: the context's own availability answers; a context
 * that keeps none answers a status and every object is asked for anew. */
#define R_CR_CTX_INFO_AVAIL_CACHE 40003
/* [R_KALG_CCTX_NEW_INFO *]: in one answer, what a new object reads of its
 * context; a context without it is asked item by item. */
#define R_CR_CTX_INFO_NEW_OBJECT 40004
typedef struct R_KALG_AVAIL_CACHE R_KALG_AVAIL_CACHE;
typedef struct R_KALG_CCTX_NEW_INFO {
    R_MEM *mem;
    R_KALG_AVAIL_CACHE *answers; /* null: none kept */
    R_LOCK_SET *locks;
    const unsigned char *tag; /* 16 bytes or null */
    int32_t has_value;        /* whether value holds information 6 */
    int32_t value;
    int32_t has_progress; /* whether information 3 (the progress callback) may answer */
    /* the context among all made in this process (0: not told): an object
     * kept past its context's life tells a later context at the same
     * address by it */
    uint64_t serial;
} R_KALG_CCTX_NEW_INFO;
#define R_CR_CTX_CTRL_ADD_REF 10001
#define R_CR_CTX_CTRL_ADD_FILTER 10003 /* arg [const R_RES_FILTER_PAIR *]: searches carry it first */
/* Strength function of the crypto context, on a record int32_t {first size,
 * second size, strength out}: EC key size; RSA modulus bits; finite-field
 * prime bits with subgroup bits (-1 when unknown). */
#define R_CR_CTX_CTRL_STRENGTH_EC 10008
#define R_CR_CTX_CTRL_STRENGTH_MODULUS 10009
#define R_CR_CTX_CTRL_STRENGTH_PAIR 10010
/* arg [R_KALG_DATA_WITHIN_ARG *]: whether the context's searches for
 * (type, subtype) read a request's data only through data-match functions
 * among the given ones (answer 1) or may read it otherwise (answer 0). */
#define R_CR_CTX_CTRL_DATA_WITHIN 10011
typedef struct R_KALG_DATA_WITHIN_ARG {
    int32_t type;
    int32_t subtype;
    const R_RES_DATA_MATCH *set;
    uint32_t n;
    int32_t answer;
} R_KALG_DATA_WITHIN_ARG;

/* Creation flags. */
#define R_KALG_FLAG_NO_LOCKS 0x800000u
#define R_KALG_FLAG_HARDWARE_ONLY 0x10000u
#define R_KALG_FLAG_SOFTWARE_ONLY 0x8000u
#define R_KALG_FLAG_CREATION_ONLY (R_KALG_FLAG_NO_LOCKS | R_KALG_FLAG_HARDWARE_ONLY | R_KALG_FLAG_SOFTWARE_ONLY)
/* State flags. */
#define R_KALG_STATE_NO_LOCKS 0x2000u

/* Kind method table: header {1, kind}, slots 1-9. Slot 7 receives the
 * implementation item at creation when the template asks for it; slot 8
 * answers whether the algorithm is available (arg: pointer to the creation
 * flags, out: int answer, 2 when available). */
typedef struct R_KALG_METHOD {
    uint32_t version;
    uint32_t kind;
    int (*new_obj)(R_CR_CTX *cctx, const R_RES_ITEM *tmpl_item, R_MEM *mem, int kind, int32_t alg_id, uint32_t flags,
                   const R_RES_ITEM *impl_item, R_KALG **out);
    int (*dup)(R_KALG *obj, R_MEM *mem, R_KALG **out);
    int (*free)(R_KALG *obj);
    int (*set_info)(R_KALG *obj, int id, const void *value);
    int (*get_info)(R_KALG *obj, int id, void *out);
    int (*ctrl)(R_KALG *obj, int cmd, int flag, void *arg);
    int (*op7)(R_KALG *obj, const void *arg, void *out);
    int (*op8)(R_KALG *obj, const void *arg, void *out);
    void (*report_error)(R_KALG *obj, int lib, int reason, int func);
} R_KALG_METHOD;

/* Parameter handler. */
typedef struct R_KALG_PARAM_HANDLER R_KALG_PARAM_HANDLER;
struct R_KALG_PARAM_HANDLER {
    int32_t id;
    int (*set)(R_KALG *obj, int id, const void *value, int index);
    int (*get)(R_KALG *obj, int id, void *out);
    int (*apply)(R_KALG *obj, R_ITEM_RECORD *param, int index, const R_KALG_PARAM_HANDLER *handler);
    void (*release)(R_KALG *obj, R_ITEM_RECORD *param);
};
typedef struct R_KALG_HANDLER_LIST {
    uint32_t count;
    const R_KALG_PARAM_HANDLER *records;
} R_KALG_HANDLER_LIST;

/* Template record (implementation of a (600, 100001) item). */
#define R_KALG_TMPL_BIND_AT_NEW 0x1u
#define R_KALG_TMPL_USE_LOCKS 0x2u
/* The class answers availability (slot 8) from the method, the algorithm,
 * the crypto context and the creation flags alone, so it is asked before
 * the object is made; it names the item it found in avail_item. */
#define R_KALG_TMPL_ASK_FIRST 0x4u
typedef struct R_KALG_TEMPLATE {
    const R_KALG_METHOD *method;
    R_KALG_HANDLER_LIST handlers;
    uint32_t flags;
    const void *opt1;
    const void *opt2;
} R_KALG_TEMPLATE;
#define R_KALG_TMPL_CMD_FLAGS 1001
#define R_KALG_TMPL_CMD_HANDLERS 1002
#define R_KALG_TMPL_CMD_OPT1 1003
#define R_KALG_TMPL_CMD_OPT2 1004
/* [const R_KALG_TEMPLATE **]: the whole record, for a method whose answers
 * to 1, 1001 and 1002 are the record's own fields. */
#define R_KALG_TMPL_CMD_RECORD 1005
/* Item method of template items: 1 the method table, 1001 the flags,
 * 1002 the handler list, 1003 and 1004 the optional pointers, 1005 the
 * record. */
int r_kalg_template_method(const R_RES_ITEM *item, int cmd, void *out);

/* Implementation record (what command 1 of a 601 item gives); kinds append
 * their operations. */
typedef struct R_KALG_IMPL {
    uint32_t reserved;
    uint32_t kind;
    int (*init)(R_KALG *obj, const R_RES_ITEM *item);
    void (*cleanup)(R_KALG *obj);
    int (*copy_state)(R_KALG *src, R_KALG *dst, const void *record);
    int (*get_info)(R_KALG *obj, int id, void *out);
    int (*set_info)(R_KALG *obj, int id, const void *value);
} R_KALG_IMPL;

/* Item command 1050: prepare an approved implementation for use. */
#define R_RES_CMD_PREPARE_APPROVED 1050
#define R_RES_PREPARE_VERSION 1
#define R_RES_PREPARE_FIRST_USE 1
#define R_RES_PREPARE_SECOND_USE 17
typedef struct R_RES_PREPARE_ARG {
    int32_t version; /* R_RES_PREPARE_VERSION */
    void *ctx;
    int32_t use; /* R_RES_PREPARE_FIRST_USE or R_RES_PREPARE_SECOND_USE */
    void *data;
} R_RES_PREPARE_ARG;

/* No implementation is bound, but impl_ctx holds, in the object's room, the
 * data of its last binding laid out again as binding left it, with no key
 * or message in it (an object kept for reuse, see r_kalg_free_keeping). */
#define R_KALG_IMPL_STATE_KEPT 2

struct R_KALG {
    /* Fields are ordered to leave no padding: a per-message object's block
     * stays small enough for the allocator's per-thread cache. */
    const R_KALG_METHOD *method;
    const R_KALG_IMPL *impl;
    int32_t alg_id;
    uint32_t cap_flags;
    uint32_t state_flags;
    int32_t ctx_value;
    const R_RES_ITEM *impl_item;
    R_CR_CTX *cctx;
    R_MEM *mem;
    R_ITEM_LIST *params;
    R_ITEM_LIST *values;
    R_LOCK_SET *locks;
    int32_t impl_state; /* 1 bound; R_KALG_IMPL_STATE_KEPT: see r_kalg_free_keeping */
    uint32_t nfilters;
    uint32_t filter_cap;
    uint32_t tmpl_flags;
    R_RES_FILTER_PAIR *filters;
    unsigned char tag[16];
    const R_RES_ITEM *tmpl_item;
    const R_KALG_HANDLER_LIST *handlers;
    int32_t refs;
    /* The processor-feature generation the room was sized under (0: not
     * known). */
    uint32_t room_features;
    R_STATUS_LIST *status;
    void *impl_ctx; /* the bound implementation's own data */
    /* Room in the object's own block for the bound implementation's data,
     * sized at creation from the implementation the availability check
     * found; r_kalg_state_alloc hands it to one user at a time. */
    void *room;
    uint32_t room_size;
    uint32_t room_busy;
    /* The implementation item the availability check found (or null), the
     * identifier it searched with and the search generation then. */
    const R_RES_ITEM *avail_item;
    uint32_t avail_ident;
    uint32_t avail_generation;
    uint64_t ctx_serial; /* of the creating context (0: not told) */
};

/* Availability answers a crypto context keeps for the objects it makes: the
 * item found for a (kind, algorithm, creation flags) request, valid while the
 * search generation it was found under stands. Each slot is a sequence lock
 * (odd while written), so readers on any thread take no lock and a torn read
 * is a miss. */
#define R_KALG_AVAIL_SLOTS 16u
typedef struct R_KALG_AVAIL_SLOT {
    std::atomic<uint32_t> seq;
    std::atomic<uint32_t> generation; /* 0: empty */
    std::atomic<uint32_t> kind;
    std::atomic<int32_t> alg_id;
    std::atomic<uint32_t> flags;
    std::atomic<uint32_t> ident;
    std::atomic<const R_RES_ITEM *> item;
    /* the room the item's bound data takes, under the processor-feature
     * generation it was measured in (the item's choice of record follows
     * the features) */
    std::atomic<uint32_t> room;
    std::atomic<uint32_t> features;
} R_KALG_AVAIL_SLOT;
struct R_KALG_AVAIL_CACHE {
    R_KALG_AVAIL_SLOT slots[R_KALG_AVAIL_SLOTS];
};

/* Answers of keyed implementation searches the context keeps beside the
 * availability answers: the item a search for (kind, algorithm, identifier)
 * found with a key of the given key class (what the items' data matches can
 * tell of a key), under the search generation given to the store, which the
 * caller read before it searched. A lookup answers 1 and the item while
 * that generation stands and the item is still usable, else 0. */
int r_kalg_keyed_lookup(R_CR_CTX *cctx, uint32_t kind, int32_t alg_id, uint32_t ident, uint32_t key_class,
                        const R_RES_ITEM **out);
void r_kalg_keyed_store(R_CR_CTX *cctx, uint32_t kind, int32_t alg_id, uint32_t ident, uint32_t key_class,
                        const R_RES_ITEM *item, uint32_t generation);

/* Whether an item found earlier still answers the same search while the
 * search generation stands: it and its provider are enabled and its data
 * match (with no request data) still passes. */
int r_kalg_item_still_usable(const R_RES_ITEM *item);

/* Item command of implementation items: the bytes their bound data takes
 * (uint32_t out); items that cannot tell answer a status. */
#define R_KALG_ITEM_CMD_STATE_SIZE 1061

/* Memory for the bound implementation's own data: the object's room when it
 * is free and large enough, else a block from the object's memory; zeroed
 * when zero is non-zero. 0 or a kernel memory status. */
int r_kalg_state_alloc(R_KALG *obj, uint32_t size, int zero, void **out);
/* Gives back what r_kalg_state_alloc gave; the caller has wiped it. */
void r_kalg_state_release(R_KALG *obj, void *p);

/* Parameters live in the parameter list as items (129, parameter id). */
#define R_KALG_PARAM_ITEM_ID 129

/* Information identifiers of the base. */
#define R_KALG_INFO_TAG 30006
#define R_KALG_INFO_KIND 30007
#define R_KALG_INFO_ALG_ID 30008
#define R_KALG_INFO_IDENTIFIER 30009
#define R_KALG_INFO_STATE_FLAGS 30010
#define R_KALG_INFO_VALUE_1 30020
#define R_KALG_INFO_CTX_VALUE 30024
#define R_KALG_INFO_MEM 30120
#define R_KALG_INFO_CTX 30124
#define R_KALG_INFO_PROVIDER_KIND 30202
#define R_KALG_INFO_PROVIDER_NAME 30203
/* The progress callback (a copy of the caller's R_CR_PROGRESS_CB, set as
 * R_CR_INFO_ID_PROGRESS_CB or copied from the crypto context's
 * R_CR_CTX_INFO_ID_PROGRESS_CB at creation) is item (1, 4096) of the
 * information list. */
#define R_KALG_PROGRESS_ITEM_ID 1
#define R_KALG_PROGRESS_ITEM_SUB 4096
#define R_KALG_INFO_STATUS_LIST 35001
#define R_KALG_INFO_BYTES_16 35002
#define R_KALG_INFO_TEMPLATE_ITEM 35003
/* Controls of the base. */
#define R_KALG_CTRL_ADD_REF 1001
#define R_KALG_CTRL_ADD_FILTER 1002
#define R_KALG_CTRL_CLEAR_STATUS 1003
#define R_KALG_CTRL_COPY_STATUS 1004
#define R_KALG_CTRL_GIVE_FILTERS 1006

/* Base slots. */
int r_kalg_new(R_CR_CTX *cctx, const R_RES_ITEM *tmpl_item, R_MEM *mem, int kind, int32_t alg_id, uint32_t flags,
               const R_RES_ITEM *impl_item, R_KALG **out);
int r_kalg_dup(R_KALG *obj, R_MEM *mem, R_KALG **out);
/* A new object of tmpl's class and algorithm in tmpl's crypto context and
 * memory, with the creation flags given, carrying the settings tmpl keeps as
 * parameters; 0 or a status. */
int r_kalg_new_like(R_KALG *tmpl, uint32_t flags, R_KALG **out);
int r_kalg_free(R_KALG *obj);
/* What a kind gives for keeping a released object's bound data in place.
 * rewind wipes the data, which lies in the object's room, leaving the room
 * all zeros, after writing to keep (R_KALG_KEEP_MAX bytes) what restore
 * needs to lay it out again as binding left it (never a key or message
 * byte); 0 when done, else nothing is changed. restore lays the data out
 * again in the zeroed room from keep and points impl_ctx at it. */
#define R_KALG_KEEP_MAX 128u
typedef struct R_KALG_KEEP_HOOKS {
    int (*rewind)(R_KALG *obj, void *keep);
    void (*restore)(R_KALG *obj, const void *keep);
} R_KALG_KEEP_HOOKS;
/* As r_kalg_free; when the object is kept for reuse and its bound data can
 * be rewound (hooks may be null), the next new object it serves has that
 * data laid out again without an implementation bound (impl_state
 * R_KALG_IMPL_STATE_KEPT) for its next binding to the same item, which
 * r_cr_impl_bind_kept takes. */
int r_kalg_free_keeping(R_KALG *obj, const R_KALG_KEEP_HOOKS *hooks);
int r_kalg_set_info(R_KALG *obj, int id, const void *value);
int r_kalg_get_info(R_KALG *obj, int id, void *out);
int r_kalg_ctrl(R_KALG *obj, int cmd, int flag, void *arg);
void r_kalg_report_error(R_KALG *obj, int lib, int reason, int func);
/* The object's progress callback (its own copy), null when it has none. */
typedef struct R_CR_PROGRESS_CB R_CR_PROGRESS_CB;
R_CR_PROGRESS_CB *r_kalg_progress(R_KALG *obj);

/* Binding and calls. */
int r_res_find_filtered(R_CR_CTX *cctx, R_MEM *mem, int32_t type, int32_t subtype, uint32_t identifier,
                        const void *data, uint32_t nfilters, const R_RES_FILTER_PAIR *filters, const R_RES_ITEM **out);
int r_cr_find_alg_impl(int kind, R_CR_CTX *cctx, int32_t alg_id, uint32_t flags, int *answer);
/* As r_cr_find_alg_impl, also naming the item that answered 2 (else null). */
int r_cr_find_alg_impl_item(int kind, R_CR_CTX *cctx, int32_t alg_id, uint32_t flags, int *answer,
                            const R_RES_ITEM **found);
/* The implementation an object binds: its filters and its kind applied. */
int r_cr_find_alg_impl_obj(R_KALG *obj, int32_t type, int32_t alg_id, uint32_t flags, const R_RES_ITEM **out);
int r_cr_find_alg_impl_key(R_KALG *obj, int32_t type, int32_t alg_id, uint32_t flags, void *key,
                           const R_RES_ITEM **out);
int r_cr_find_alg_impl_skey(R_KALG *obj, int32_t type, int32_t alg_id, uint32_t flags, void *skey,
                            const R_RES_ITEM **out);
int r_cr_impl_call(R_KALG *obj, uint32_t mask, int cmd, void *arg);
/* Prepares an approved implementation item for use (item command
 * R_RES_CMD_PREPARE_APPROVED); 0 for any other item. */
int r_res_item_prepare_approved(const R_RES_ITEM *item, void *ctx, int second_use, void *data);
/* Binds an implementation item (its implementation and init). */
int r_cr_impl_bind(R_KALG *obj, const R_RES_ITEM *item);
/* As r_cr_impl_bind, with the item's implementation record already asked for. */
int r_cr_impl_bind_record(R_KALG *obj, const R_RES_ITEM *item, const R_KALG_IMPL *impl);
int r_cr_impl_apply_params(R_KALG *obj);
/* Binds the item over the data a kept object holds of its last binding
 * (impl_state R_KALG_IMPL_STATE_KEPT), which the caller found to be what
 * impl's init would make for item; the object's parameters are applied. */
int r_cr_impl_bind_kept(R_KALG *obj, const R_RES_ITEM *item, const R_KALG_IMPL *impl);
/* Releases the bound kind and clears the status list. */
void r_cr_impl_release(R_KALG *obj);
/* Releases the bound kind after a failed bind or init, keeping the status
 * records the kind reported so that the caller can read why. */
void r_cr_impl_drop(R_KALG *obj);
int r_cr_add_filter(R_KALG *obj, const R_RES_FILTER *filter, void *data, int replace);
int r_cr_copy_status(R_KALG *obj, R_KALG *other);
typedef int (*R_ITEM_FOR_EACH_FN)(R_ITEM_RECORD *item, void *user);
int r_item_list_for_each(R_ITEM_LIST *list, int id, R_ITEM_FOR_EACH_FN fn, void *user);

/* Generic parameter handlers by the value form they carry. */
int r_kalg_param_set_bytes(R_KALG *obj, int id, const void *value, int index); /* R_ITEM * */
int r_kalg_param_get_bytes(R_KALG *obj, int id, void *out);                    /* R_ITEM * */
int r_kalg_param_apply_bytes(R_KALG *obj, R_ITEM_RECORD *p, int index, const R_KALG_PARAM_HANDLER *h);
int r_kalg_param_set_u32(R_KALG *obj, int id, const void *value, int index); /* uint32_t * */
int r_kalg_param_get_u32(R_KALG *obj, int id, void *out);
int r_kalg_param_apply_u32(R_KALG *obj, R_ITEM_RECORD *p, int index, const R_KALG_PARAM_HANDLER *h);
int r_kalg_param_set_byte(R_KALG *obj, int id, const void *value, int index); /* unsigned char * */
int r_kalg_param_get_byte(R_KALG *obj, int id, void *out);
int r_kalg_param_apply_byte(R_KALG *obj, R_ITEM_RECORD *p, int index, const R_KALG_PARAM_HANDLER *h);
int r_kalg_param_set_ptr(R_KALG *obj, int id, const void *value, int index); /* the pointer */
int r_kalg_param_get_ptr(R_KALG *obj, int id, void *out);                    /* void ** */
int r_kalg_param_apply_ptr(R_KALG *obj, R_ITEM_RECORD *p, int index, const R_KALG_PARAM_HANDLER *h);
int r_kalg_param_set_kalg(R_KALG *obj, int id, const void *value, int index); /* R_KALG * */
int r_kalg_param_get_kalg(R_KALG *obj, int id, void *out);                    /* R_KALG ** */
int r_kalg_param_apply_kalg(R_KALG *obj, R_ITEM_RECORD *p, int index, const R_KALG_PARAM_HANDLER *h);
void r_kalg_param_release_kalg(R_KALG *obj, R_ITEM_RECORD *p);
int r_kalg_param_set_resobj(R_KALG *obj, int id, const void *value, int index); /* object made from a resource */
int r_kalg_param_get_resobj(R_KALG *obj, int id, void *out);
int r_kalg_param_apply_resobj(R_KALG *obj, R_ITEM_RECORD *p, int index, const R_KALG_PARAM_HANDLER *h);
void r_kalg_param_release_resobj(R_KALG *obj, R_ITEM_RECORD *p);

/* The delegating random generators of the default provider. */
extern const R_RES_ITEM r_kalg_rand_delegate_100001;
extern const R_RES_ITEM r_kalg_rand_delegate_100003;

#ifdef __cplusplus
}
#endif

#endif /* R_KALG_H */
