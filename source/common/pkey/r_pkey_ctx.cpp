// The key context: the factory and shared environment of key objects, the
// key-object resources of every key type, and the named DH groups and DSA
// parameter sets keys load by number.
#include "source/common/pkey/r_pkey_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "r_lib_ctx.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Table of operations behind a key context. It is the implementation a resource item carries:
// R_PKEY_CTX_new_ef calls new_ctx from it, and the public calls that follow go through the pointer
// stored in the context. The table must therefore outlive the contexts made from it.
typedef struct R_PKEY_CTX_METHOD {
    int32_t version;
    int32_t reserved;
    int (*new_ctx)(R_LIB_CTX *lib, const R_RES_ITEM *item, R_MEM *mem, R_PKEY_CTX **out);
    int (*free_ctx)(R_PKEY_CTX *ctx);
    int (*get_info)(R_PKEY_CTX *ctx, int id, void *out);
    int (*set_info)(R_PKEY_CTX *ctx, int id, void *value);
    int (*ctrl)(R_PKEY_CTX *ctx, int cmd, int num, void *ptr);
} R_PKEY_CTX_METHOD;

}  // namespace

// A reference-counted context. ctx_new fills method, lib, mem, refs and locks; the rest starts
// zeroed and is filled on demand by the get, set and control calls. ctx_free undoes both parts.
struct R_PKEY_CTX {
    const R_PKEY_CTX_METHOD *method;
    R_LIB_CTX *lib;
    R_MEM *mem;
    // Starts at 1 for the creator and is changed through r_lock_add under R_LOCK_PKEY_CTX, as
    // several holders may share the context.
    int32_t refs;
    R_LOCK_SET *locks;
    // Null until R_PKEY_CTX_INFO_ID_CR_CTX is first asked for; from then on the context owns it.
    R_CR_CTX *cr_ctx;
    uint32_t flags;
    // Freed with mem on replacement and at teardown, unless R_PKEY_CTX_FLAG_DATA_NOT_OWNED is set
    // in flags.
    void *provider_data;
    // Object set and read under the id R_PKEY_CTX_INFO_ID_PROMPT. It is let go through its own
    // free slot, not through mem.
    void *attached;
    uint32_t nfilters;
    // Holds exactly nfilters pairs, in the order they were added, and is null while there are
    // none.
    R_RES_FILTER_PAIR *filters;
};

namespace {

// Lets an attached object go through the function in its own slot table. A null object, or one
// without a free slot, is passed over.
void release_obj(void *obj)
{
    using Rel = int (*)(void *);
    if (obj && r_obj_slot(obj, R_OBJ_ATTACHED_SLOT_FREE))
        reinterpret_cast<Rel>(r_obj_slot(obj, R_OBJ_ATTACHED_SLOT_FREE))(obj);
}

// Drops one reference and tears the context down with the last one. The result is 0 in either
// case, so a caller can't learn from it whether the context still exists.
int ctx_free(R_PKEY_CTX *ctx)
{
    if (!ctx)
        return 0;
    // With two holders the count goes from 2 to 1 and the first call ends here; the second takes
    // it from 1 to 0 and goes on to the teardown.
    if (r_lock_add(ctx->locks, R_LOCK_PKEY_CTX, &ctx->refs, -1) != 0)
        return 0;
    R_MEM *mem = ctx->mem;
    if (ctx->filters)
        R_MEM_free(mem, ctx->filters);
    if (ctx->cr_ctx)
        R_CR_CTX_free(ctx->cr_ctx);
    release_obj(ctx->attached);
    if (ctx->provider_data && !(ctx->flags & R_PKEY_CTX_FLAG_DATA_NOT_OWNED))
        R_MEM_free(mem, ctx->provider_data);
    // Comes after the crypto context is freed, because that one was made from this library
    // context.
    R_LIB_CTX_delete(ctx->lib);
    R_MEM_free(mem, ctx);
    return 0;
}

// Builds a context with one reference, owned by the caller. A null mem is replaced by the library
// context's allocator, and *out is written on success alone.
int ctx_new(R_LIB_CTX *lib, const R_RES_ITEM *item, R_MEM *mem, R_PKEY_CTX **out)
{
    if (!lib || !out)
        return R_ERROR_NULL_ARG;
    int st = 0;
    if (!mem && (st = r_lib_ctx_call_get_info(lib, R_LIB_CTX_INFO_MEM, &mem)) != 0)
        return st;
    const void *impl = nullptr;
    if ((st = R_RES_ITEM_get_impl(item, &impl)) != 0)
        return st;
    R_PKEY_CTX *ctx = nullptr;
    if ((st = R_MEM_zalloc(mem, sizeof(R_PKEY_CTX), reinterpret_cast<void **>(&ctx))) != 0)
        return st;
    // Taken from the item rather than from kCtxMethod directly, so later calls dispatch through
    // the same table that new_ctx was found in.
    ctx->method = static_cast<const R_PKEY_CTX_METHOD *>(impl);
    ctx->mem = mem;
    ctx->refs = 1;
    // The context keeps its own handle on the library context, which ctx_free gives back with
    // R_LIB_CTX_delete.
    st = R_LIB_CTX_get_snapshot(lib, &ctx->lib);
    if (!st)
        st = r_lib_ctx_call_get_info(lib, R_LIB_CTX_INFO_LOCK_SET, &ctx->locks);
    if (st) {
        // The filters, crypto context, provider data and attached object are still null from the
        // zeroed allocation, so the teardown passes over them.
        ctx_free(ctx);
        return st;
    }
    *out = ctx;
    return 0;
}

// The id decides what type out must point to. Pointers are handed out as stored, with no reference
// added, so the caller must not free them and can use them only while the context lives.
int ctx_get_info(R_PKEY_CTX *ctx, int id, void *out)
{
    if (!ctx || !out)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_PKEY_CTX_INFO_ID_LIB_CTX: *static_cast<R_LIB_CTX **>(out) = ctx->lib; return 0;
    case R_PKEY_CTX_INFO_ID_METHOD: *static_cast<const void **>(out) = ctx->method; return 0;
    case R_PKEY_CTX_INFO_ID_CR_CTX: {
        /* a key context is shared by the connections of a TLS context: the
         * crypto context it makes on first use is made once */
        const RLockHold hold(ctx->locks, R_LOCK_PKEY_CTX);
        // The check for null and the creation both happen while hold is in scope; two threads
        // asking first at the same time would otherwise each make one. If the lock fails, nothing
        // is made and *out is left alone.
        int st = hold.status();
        if (!st && !ctx->cr_ctx)
            st = R_CR_CTX_new_ef(ctx->lib, ctx->mem, &ctx->cr_ctx);
        if (!st)
            *static_cast<R_CR_CTX **>(out) = ctx->cr_ctx;
        return st;
    }
    case R_PKEY_CTX_INFO_ID_FLAGS: *static_cast<int32_t *>(out) = static_cast<int32_t>(ctx->flags); return 0;
    case R_PKEY_CTX_INFO_ID_PROVIDER_DATA: *static_cast<void **>(out) = ctx->provider_data; return 0;
    case R_PKEY_CTX_INFO_ID_MEM: *static_cast<R_MEM **>(out) = ctx->mem; return 0;
    case R_PKEY_CTX_INFO_ID_PROMPT: *static_cast<void **>(out) = ctx->attached; return 0;
    case R_PKEY_CTX_INFO_ID_LOCKS: *static_cast<R_LOCK_SET **>(out) = ctx->locks; return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// Changes one setting by id. Null is refused for the flags, which are read through the pointer,
// but is accepted for the provider data and the attached object, where it clears the field.
int ctx_set_info(R_PKEY_CTX *ctx, int id, void *value)
{
    if (!ctx || (id == R_PKEY_CTX_INFO_ID_FLAGS && !value))
        return R_ERROR_NULL_ARG;
    switch (id) {
    // Bits are added, never replaced: flags 0x1 with a value of 0x4 become 0x5. A bit can't be
    // cleared through this id.
    case R_PKEY_CTX_INFO_ID_FLAGS: ctx->flags |= *static_cast<const uint32_t *>(value); return 0;
    case R_PKEY_CTX_INFO_ID_PROVIDER_DATA:
        // The old data is judged by the flag as it stood for that data, so this test has to run
        // before the flag is cleared below.
        if (ctx->provider_data && !(ctx->flags & R_PKEY_CTX_FLAG_DATA_NOT_OWNED))
            R_MEM_free(ctx->mem, ctx->provider_data);
        // New data counts as owned by default. A caller that keeps ownership must set
        // R_PKEY_CTX_FLAG_DATA_NOT_OWNED after this call; a flag set beforehand is lost here.
        ctx->flags &= ~R_PKEY_CTX_FLAG_DATA_NOT_OWNED;
        ctx->provider_data = value;
        return 0;
    case R_PKEY_CTX_INFO_ID_PROMPT: {
        using Ctrl = int (*)(void *, int, int, void *);
        if (value) {
            // The new object must have a control slot and accept command 1 before the old one is
            // released, so a refusal leaves the current object attached.
            R_OBJ_SLOT fn = r_obj_slot(value, R_OBJ_ATTACHED_SLOT_CTRL);
            if (!fn || reinterpret_cast<Ctrl>(fn)(value, 1, 0, nullptr) != 0)
                return R_ERROR_NOT_SUPPORTED;
        }
        release_obj(ctx->attached);
        ctx->attached = value;
        return 0;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// Makes a key object in three steps: the key type becomes a type bit, the bit selects a key item
// through the context's filtered search, and the item's method table builds the key.
int ctx_new_key(R_PKEY_CTX *ctx, R_PKEY_NEW_REQUEST *req)
{
    if (!req || !req->out)
        return R_ERROR_NULL_ARG;
    uint32_t bits = 0;
    int st = ri_pkey_type_bits(req->key_type, &bits);
    if (st)
        return st;
    const R_RES_ITEM *item = nullptr;
    if ((st = ri_pkey_ctx_find_item(ctx, R_PKEY_RES_TYPE, R_PKEY_RES_KEY, bits, &item)) != 0)
        return st;
    const void *impl = nullptr;
    if ((st = R_RES_ITEM_get_impl(item, &impl)) != 0)
        return st;
    const R_PKEY_METHOD *m = static_cast<const R_PKEY_METHOD *>(impl);
    // The request's allocator wins over the context's. The item is passed along with the key type
    // because one method may be reached for more than one type.
    return m->new_key(ctx, item, req->mem ? req->mem : ctx->mem, req->key_type, req->out);
}

/* A merged filter list this short stays on the stack. */
constexpr uint32_t kStackFilters = 4;

/* Answers a search through the library context with the context's filters
 * ahead of the request's own. */
int ctx_find_resource(R_PKEY_CTX *ctx, const R_CTX_FIND_RESOURCE_ARG *arg)
{
    if (!arg || !arg->request || !arg->result)
        return R_ERROR_NULL_ARG;
    const R_RES_REQUEST *req = static_cast<const R_RES_REQUEST *>(arg->request);
    R_RES_CAND_LIST **list = static_cast<R_RES_CAND_LIST **>(arg->result);
    // This allocator is for the candidate list. The merged filter array below uses the context's
    // own allocator, for its allocation and its release alike.
    R_MEM *mem = arg->mem ? arg->mem : ctx->mem;
    if (ctx->nfilters == 0)
        return r_lib_ctx_call_find(ctx->lib, mem, req, list);
    // A shallow copy, so the caller's request keeps its own filters whatever is put in the copy.
    R_RES_REQUEST merged = *req;
    // With filters on the context's side alone, its array is borrowed for the search and nothing
    // is copied.
    if (req->nfilters == 0) {
        merged.nfilters = ctx->nfilters;
        merged.filters = ctx->filters;
        return r_lib_ctx_call_find(ctx->lib, mem, &merged, list);
    }
    const uint32_t total = ctx->nfilters + req->nfilters;
    R_RES_FILTER_PAIR stack[kStackFilters];
    R_RES_FILTER_PAIR *pairs = stack;
    int st = 0;
    // Two context filters and two from the request make 4 and fit the stack array; three and two
    // make 5 and take an allocation.
    if (total > kStackFilters &&
        (st = R_MEM_alloc(ctx->mem, total * sizeof(R_RES_FILTER_PAIR), reinterpret_cast<void **>(&pairs))) != 0)
        return st;
    std::memcpy(pairs, ctx->filters, ctx->nfilters * sizeof(R_RES_FILTER_PAIR));
    std::memcpy(pairs + ctx->nfilters, req->filters, req->nfilters * sizeof(R_RES_FILTER_PAIR));
    merged.nfilters = total;
    merged.filters = pairs;
    st = r_lib_ctx_call_find(ctx->lib, mem, &merged, list);
    // The merged array lives just for the search; comparing with the stack array tells whether
    // there is an allocation to free.
    if (pairs != stack)
        R_MEM_free(ctx->mem, pairs);
    return st;
}

int ctx_ctrl(R_PKEY_CTX *ctx, int cmd, int, void *ptr)
{
    if (!ctx)
        return R_ERROR_NULL_ARG;
    switch (cmd) {
    // Each added reference has to be matched by one R_PKEY_CTX_delete, which ends in ctx_free.
    case R_PKEY_CTX_CTRL_ADD_REF: r_lock_add(ctx->locks, R_LOCK_PKEY_CTX, &ctx->refs, 1); return 0;
    case R_PKEY_CTX_CTRL_FIND: return ctx_find_resource(ctx, static_cast<const R_CTX_FIND_RESOURCE_ARG *>(ptr));
    case R_PKEY_CTX_CTRL_NEW_KEY: return ctx_new_key(ctx, static_cast<R_PKEY_NEW_REQUEST *>(ptr));
    case R_PKEY_CTX_CTRL_ADD_FILTER: {
        if (!ptr)
            return R_ERROR_NULL_ARG;
        // The reallocation works on a copy of the pointer, so on failure the context's pointer and
        // count stay as they were.
        R_RES_FILTER_PAIR *grown = ctx->filters;
        int st = R_MEM_realloc(ctx->mem, ctx->nfilters * sizeof(R_RES_FILTER_PAIR),
                               (ctx->nfilters + 1) * sizeof(R_RES_FILTER_PAIR), reinterpret_cast<void **>(&grown));
        if (st)
            return st;
        ctx->filters = grown;
        // The pair is copied, so the caller's may be temporary. With 2 filters present, the array
        // grows to 3, the new one lands at index 2 and the count becomes 3.
        ctx->filters[ctx->nfilters++] = *static_cast<const R_RES_FILTER_PAIR *>(ptr);
        return 0;
    }
    default: return R_ERROR_BAD_TYPE;
    }
}

const R_PKEY_CTX_METHOD kCtxMethod = {1, 0, ctx_new, ctx_free, ctx_get_info, ctx_set_info, ctx_ctrl};

/* ---- named parameter sets ---- */

#include "source/common/pkey/dh_groups.inc"

const unsigned char kTwo[] = {2};

// Builds a list of rows of id, length and data, closed by a row of zeros. The arrays must be
// visible here for sizeof to give their lengths. A new group needs its arrays, a block, a params
// entry, an item and a line in fixed_items.
#define DH_BLOCK(n)                          \
    const R_PKEY_PARAM_ROW kDhBlock##n[] = { \
        {1, sizeof(kDhP##n), kDhP##n}, {6, sizeof(kDhQ##n), kDhQ##n}, {2, 1, kTwo}, {0, 0, nullptr}};
DH_BLOCK(256)
DH_BLOCK(257)
DH_BLOCK(258)
DH_BLOCK(259)
DH_BLOCK(260)
DH_BLOCK(2)
DH_BLOCK(5)
DH_BLOCK(14)
DH_BLOCK(15)
DH_BLOCK(16)
DH_BLOCK(17)
DH_BLOCK(18)

int named_params_item(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    // Shared by the DH groups and the DSA sets: the item's implementation is the constant record,
    // and the command picks the record itself, its row list or its strength. The pointers returned
    // refer to constants and are not to be freed.
    const R_PKEY_NAMED_PARAMS *p = static_cast<const R_PKEY_NAMED_PARAMS *>(item->impl);
    if (cmd == R_RES_CMD_GET_IMPL) {
        *static_cast<const void **>(out) = p;
        return 0;
    }
    if (cmd == R_NAMED_PARAMS_CMD_BLOCK) {
        *static_cast<const R_PKEY_PARAM_ROW **>(out) = p->block;
        return 0;
    }
    if (cmd == R_NAMED_PARAMS_CMD_STRENGTH) {
        *static_cast<int32_t *>(out) = p->strength;
        return 0;
    }
    return R_ERROR_BAD_VALUE;
}

/* The strengths are those of the strength table for each prime size (the
 * 1536-bit group gets 96, as any other 1536-bit prime does). */
#define DH_PARAMS(n, safe, strength) const R_PKEY_NAMED_PARAMS kDhParams##n = {kDhBlock##n, safe, strength};
// Groups 2 and 5 are the ones marked 0 in the second field, and also the ones with a strength
// below 112.
DH_PARAMS(256, 1, 112)
DH_PARAMS(257, 1, 128)
DH_PARAMS(258, 1, 152)
DH_PARAMS(259, 1, 176)
DH_PARAMS(260, 1, 200)
DH_PARAMS(2, 0, 80)
DH_PARAMS(5, 0, 96)
DH_PARAMS(14, 1, 112)
DH_PARAMS(15, 1, 128)
DH_PARAMS(16, 1, 152)
DH_PARAMS(17, 1, 176)
DH_PARAMS(18, 1, 200)

#define DH_ITEM(n)                                                                                                     \
    const R_RES_ITEM kDhItem##n = {R_PKEY_RES_DH_GROUPS, n, 0, 0, &r_res_provider_default, named_params_item, nullptr, \
                                   &kDhParams##n};
DH_ITEM(256)
DH_ITEM(257)
DH_ITEM(258)
DH_ITEM(259)
DH_ITEM(260)
DH_ITEM(2)
DH_ITEM(5)
DH_ITEM(14)
DH_ITEM(15)
DH_ITEM(16)
DH_ITEM(17)
DH_ITEM(18)

#include "source/common/pkey/dsa_sets.inc"

/* DSA sets: h (no value), counter, generator index 1, the digest of the
 * generation, g, q, p and the seed. */
#define DSA_BLOCK(n, digest)                                                         \
    const R_PKEY_PARAM_ROW kDsaBlock##n[] = {{39, 0, nullptr},                       \
                                             {38, kDsaCounter##n, nullptr},          \
                                             {40, 1, nullptr},                       \
                                             {2200, digest, nullptr},                \
                                             {34, sizeof(kDsaG##n), kDsaG##n},       \
                                             {33, sizeof(kDsaQ##n), kDsaQ##n},       \
                                             {32, sizeof(kDsaP##n), kDsaP##n},       \
                                             {37, sizeof(kDsaSeed##n), kDsaSeed##n}, \
                                             {0, 0, nullptr}};
DSA_BLOCK(0, 64)
DSA_BLOCK(1, 165)
DSA_BLOCK(2, 162)
DSA_BLOCK(3, 163)

#define DSA_PARAMS(n, strength) const R_PKEY_NAMED_PARAMS kDsaParams##n = {kDsaBlock##n, 0, strength};
DSA_PARAMS(0, 80)
DSA_PARAMS(1, 112)
DSA_PARAMS(2, 112)
DSA_PARAMS(3, 128)

#define DSA_ITEM(n)                  \
    const R_RES_ITEM kDsaItem##n = { \
        R_PKEY_RES_DSA_PARAMS, n, 0, 0, &r_res_provider_default, named_params_item, nullptr, &kDsaParams##n};
DSA_ITEM(0)
DSA_ITEM(1)
DSA_ITEM(2)
DSA_ITEM(3)

int key_item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    return r_res_item_method_default(item, cmd, out);
}

}  // namespace

extern "C" {

extern const R_RES_ITEM r_prompt_item;

// Found by R_PKEY_CTX_new_ef under this type, subtype and id 0; its implementation is the method
// table that creates the context.
const R_RES_ITEM r_pkey_ctx_item = {R_PKEY_RES_TYPE,           R_PKEY_RES_CTX, 0,          0, &r_res_provider_default,
                                    r_res_item_method_default, nullptr,        &kCtxMethod};
// The key items share type and subtype and differ in the type bit used as id and in the method
// table. ctx_new_key searches by that bit.
const R_RES_ITEM r_pkey_any_item = {R_PKEY_RES_TYPE,         R_PKEY_RES_KEY,  R_PKEY_BIT_ANY, 0,
                                    &r_res_provider_default, key_item_method, nullptr,        &r_pkey_method_any};
const R_RES_ITEM r_pkey_rsa_item = {R_PKEY_RES_TYPE,         R_PKEY_RES_KEY,  R_PKEY_BIT_RSA, 0,
                                    &r_res_provider_default, key_item_method, nullptr,        &r_pkey_method_rsa};
const R_RES_ITEM r_pkey_dsa_item = {R_PKEY_RES_TYPE,         R_PKEY_RES_KEY,  R_PKEY_BIT_DSA, 0,
                                    &r_res_provider_default, key_item_method, nullptr,        &r_pkey_method_dsa};
const R_RES_ITEM r_pkey_dh_item = {R_PKEY_RES_TYPE,         R_PKEY_RES_KEY,  R_PKEY_BIT_DH, 0,
                                   &r_res_provider_default, key_item_method, nullptr,       &r_pkey_method_dh};
const R_RES_ITEM r_pkey_ec_item = {R_PKEY_RES_TYPE,         R_PKEY_RES_KEY,  R_PKEY_BIT_EC, 0,
                                   &r_res_provider_default, key_item_method, nullptr,       &r_pkey_method_ec};

namespace {

// The list ends at its first null, so new items go before it.
const R_RES_ITEM *const *fixed_items(void)
{
    static const R_RES_ITEM *const items[] = {
        /* (1600): the key context, key objects, key sources, each kind in
         * the built-in list's search order */
        &r_pkey_ctx_item,
        &r_pkey_any_item,
        &r_pkey_dsa_item,
        &r_pkey_dh_item,
        &r_pkey_rsa_item,
        &r_pkey_ec_item,
        &r_pkey_source_dsa,
        &r_pkey_source_dh,
        &r_pkey_source_file,
        &r_pkey_source_ecc,
        &r_pkey_source_pkey,
        &r_pkey_locator_item,
        /* (1610) DSA sets, (1611) DH groups */
        &kDsaItem0,
        &kDsaItem1,
        &kDsaItem2,
        &kDsaItem3,
        &kDhItem2,
        &kDhItem5,
        &kDhItem14,
        &kDhItem15,
        &kDhItem16,
        &kDhItem17,
        &kDhItem18,
        &kDhItem256,
        &kDhItem257,
        &kDhItem258,
        &kDhItem259,
        &kDhItem260,
        /* (1700) the PEM codec and its label table, (2000) the passphrase prompt */
        &r_pem_item,
        &r_pem_labels_item,
        &r_prompt_item,
        nullptr,
    };
    return items;
}

}  // namespace

/* The fixed items, then the key codecs (1600, 3 to 13). */
const R_RES_ITEM *const *r_pkey_res_items(void)
{
    // Built once, on the first call, by the static's thread-safe initialisation and not changed
    // afterwards, so the pointer returned stays valid for later callers.
    static const std::vector<const R_RES_ITEM *> v = [] {
        std::vector<const R_RES_ITEM *> l;
        for (const R_RES_ITEM *const *p = fixed_items(); *p; ++p)
            l.push_back(*p);
        // Neither source list's own null is copied, since one in the middle would hide the codecs.
        // The 31 fixed items take indexes 0 to 30, so the first codec is at 31.
        for (const R_RES_ITEM *const *p = r_pkey_codec_items(); *p; ++p)
            l.push_back(*p);
        l.push_back(nullptr);
        return l;
    }();
    return v.data();
}

// Calls ctx_get_info directly instead of going through the method table; its null checks cover
// both arguments. The library context returned is borrowed.
int ri_pkey_ctx_lib(R_PKEY_CTX *ctx, R_LIB_CTX **out)
{
    return ctx_get_info(ctx, R_PKEY_CTX_INFO_ID_LIB_CTX, out);
}

int ri_pkey_ctx_mem(R_PKEY_CTX *ctx, R_MEM **out)
{
    return ctx_get_info(ctx, R_PKEY_CTX_INFO_ID_MEM, out);
}

int ri_pkey_ctx_add_ref(R_PKEY_CTX *ctx)
{
    return ctx ? ctx->method->ctrl(ctx, R_PKEY_CTX_CTRL_ADD_REF, 0, nullptr) : R_ERROR_NULL_ARG;
}

/* A resource search through the context (its filters ahead of the
 * request's). */
int ri_pkey_ctx_find_resource(R_PKEY_CTX *ctx, const R_RES_REQUEST *req, R_MEM *mem, R_RES_CAND_LIST **list)
{
    if (!ctx)
        return R_ERROR_NULL_ARG;
    // The argument block lives on the stack, which is enough because the control call finishes
    // with it before returning.
    R_CTX_FIND_RESOURCE_ARG arg = {mem, req, list};
    return ctx->method->ctrl(ctx, R_PKEY_CTX_CTRL_FIND, 0, &arg);
}

/* The first resource of (type, subtype, id) through the context, its
 * filters first. */
int ri_pkey_ctx_find_item(R_PKEY_CTX *ctx, int type, int subtype, uint32_t id, const R_RES_ITEM **out)
{
    if (!ctx || !out)
        return R_ERROR_NULL_ARG;
    // Carries no filters, so ctx_find_resource passes the context's own on without merging.
    const R_RES_REQUEST req = {type, subtype, id, nullptr, 0, nullptr};
    R_RES_CAND_LIST stack_list;
    r_res_cand_init(&stack_list);
    R_RES_CAND_LIST *list = &stack_list;
    int st = ri_pkey_ctx_find_resource(ctx, &req, ctx->mem, &list);
    // A search may succeed with an empty list; it becomes an error here, before the first
    // candidate is read.
    if (st == R_ERROR_NONE && list->count == 0)
        st = R_ERROR_NOT_FOUND;
    if (st == R_ERROR_NONE)
        *out = r_res_cand_items(list)[0];
    // The list is released after a successful search, and after a failure if the search put
    // another list in place of the stack one.
    if (st == R_ERROR_NONE || list != &stack_list)
        r_res_cand_free(list, &stack_list, ctx->mem);
    return st;
}

int R_PKEY_CTX_new_ef(R_LIB_CTX *lib_ctx, R_MEM *mem, R_PKEY_CTX **out)
{
    if (!lib_ctx || !out)
        return R_ERROR_NULL_ARG;
    const R_RES_ITEM *item = nullptr;
    int st = R_LIB_CTX_get_resource(lib_ctx, R_PKEY_RES_TYPE, R_PKEY_RES_CTX, 0, nullptr, &item);
    const void *impl = nullptr;
    if (!st)
        st = R_RES_ITEM_get_impl(item, &impl);
    if (st)
        return st;
    // A null mem is passed on as it is; ctx_new replaces it with the library context's allocator.
    return static_cast<const R_PKEY_CTX_METHOD *>(impl)->new_ctx(lib_ctx, item, mem, out);
}

// The two integer arguments are ignored.
int R_PKEY_CTX_new(R_LIB_CTX *lib_ctx, int, int, R_PKEY_CTX **out)
{
    return R_PKEY_CTX_new_ef(lib_ctx, nullptr, out);
}

// Gives up the caller's reference and clears its pointer, even when other holders keep the context
// alive. A pointer that is already null is accepted and gives 0.
int R_PKEY_CTX_delete(R_PKEY_CTX **ctx)
{
    if (!ctx)
        return R_ERROR_NULL_ARG;
    if (*ctx)
        (*ctx)->method->free_ctx(*ctx);
    *ctx = nullptr;
    return 0;
}

int R_PKEY_CTX_get_info(R_PKEY_CTX *ctx, int id, void *out)
{
    return ctx ? ctx->method->get_info(ctx, id, out) : R_ERROR_NULL_ARG;
}

int R_PKEY_CTX_set_info(R_PKEY_CTX *ctx, int id, void *value)
{
    return ctx ? ctx->method->set_info(ctx, id, value) : R_ERROR_NULL_ARG;
}

}  // extern "C"
