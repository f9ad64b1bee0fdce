// The key locator: asks the key-resolution providers of a library context,
// one after another, for keys that match a template key. Each provider's
// resource makes a source object over the template; a source hands out keys
// until it answers "not found", then the next provider is tried.
#include "source/common/pkey/r_pkey_int.h"

#include "crypto_kernel/r_ck_seam.h"

namespace {

// The table behind a locator's resource item. The ri_pkey_locator functions at the end call
// through it, so they do not depend on the implementation below.
typedef struct R_PKEY_LOCATOR_METHOD {
    int32_t version;
    int (*new_locator)(R_PKEY_CTX *ctx, R_MEM *mem, const R_RES_ITEM *item, R_PKEY_LOCATOR **out);
    void (*free_locator)(R_PKEY_LOCATOR *loc);
    int (*get_info)(R_PKEY_LOCATOR *loc, int id, void *out);
    int (*set_info)(R_PKEY_LOCATOR *loc, int id, void *value);
    int (*ctrl)(R_PKEY_LOCATOR *loc, int cmd, void *ptr);
} R_PKEY_LOCATOR_METHOD;

}  // namespace

// State of one search. Entries are collected first, a reset turns them and a template into
// candidates, and next then walks the candidates with at most one source open.
struct R_PKEY_LOCATOR {
    const R_PKEY_LOCATOR_METHOD *method;
    // Holds a reference, taken in locator_new and given back last in locator_free.
    R_PKEY_CTX *ctx;
    R_MEM *mem;
    R_PKEY *tmpl;
    uint32_t nentries;
    R_RES_FILTER_PAIR *entries;
    R_RES_CAND_LIST own; /* candidates when they fit; else *cands is allocated */
    // Null until a reset has found its candidates; points to own or to an allocated list.
    R_RES_CAND_LIST *cands;
    // Index of the candidate to try next, so an open source came from the one before it.
    uint32_t next;
    void *source;
};

namespace {

void release_source(R_PKEY_LOCATOR *loc)
{
    r_res_obj_delete_clear(&loc->source);
}

// The embedded list is passed along so that it can be told from an allocated one. Clearing the
// pointer makes a repeated call harmless.
void release_candidates(R_PKEY_LOCATOR *loc)
{
    if (loc->cands)
        r_res_cand_free(loc->cands, &loc->own, loc->mem);
    loc->cands = nullptr;
    loc->next = 0;
}

void locator_free(R_PKEY_LOCATOR *loc)
{
    if (!loc)
        return;
    // The source goes before the template it was made over.
    release_source(loc);
    release_candidates(loc);
    R_PKEY_free(loc->tmpl);
    if (loc->entries)
        R_MEM_free(loc->mem, loc->entries);
    // The context pointer is saved because loc is freed first. The context is released last, since
    // the memory object may have come from it.
    R_PKEY_CTX *ctx = loc->ctx;
    R_MEM_free(loc->mem, loc);
    R_PKEY_CTX_delete(&ctx);
}

int locator_new(R_PKEY_CTX *ctx, R_MEM *mem, const R_RES_ITEM *item, R_PKEY_LOCATOR **out)
{
    if (!ctx || !out)
        return R_ERROR_NULL_ARG;
    int st = 0;
    // Without a memory object of the caller's, the context's own is used, and it is kept in the
    // locator for later allocations.
    if (!mem && (st = ri_pkey_ctx_mem(ctx, &mem)) != 0)
        return st;
    const void *impl = nullptr;
    if ((st = R_RES_ITEM_get_impl(item, &impl)) != 0)
        return st;
    R_PKEY_LOCATOR *loc = nullptr;
    if ((st = R_MEM_zalloc(mem, sizeof(R_PKEY_LOCATOR), reinterpret_cast<void **>(&loc))) != 0)
        return st;
    loc->method = static_cast<const R_PKEY_LOCATOR_METHOD *>(impl);
    loc->mem = mem;
    // The context is stored only once its reference is held. On failure the bare block is all
    // there is to free.
    if ((st = ri_pkey_ctx_add_ref(ctx)) != 0) {
        R_MEM_free(mem, loc);
        return st;
    }
    loc->ctx = ctx;
    *out = loc;
    return 0;
}

int locator_no_info(R_PKEY_LOCATOR *, int, void *)
{
    return R_ERROR_NOT_SUPPORTED;
}

// Appends a copy of the pair, growing the array by one. Candidates are looked up only in reset, so
// an entry added later has no effect until the next reset.
int add_entry(R_PKEY_LOCATOR *loc, const R_RES_FILTER_PAIR *entry)
{
    if (!entry)
        return R_ERROR_NULL_ARG;
    // Growing through a local keeps loc->entries and its count unchanged when the allocation
    // fails.
    void *grown = loc->entries;
    const int st = R_MEM_realloc(loc->mem, loc->nentries * sizeof(R_RES_FILTER_PAIR),
                                 (loc->nentries + 1) * sizeof(R_RES_FILTER_PAIR), &grown);
    if (st)
        return st;
    loc->entries = static_cast<R_RES_FILTER_PAIR *>(grown);
    loc->entries[loc->nentries++] = *entry;
    return 0;
}

/* Starts over with a new template: the providers the key context knows,
 * through the request entries, become the candidates. */
int reset(R_PKEY_LOCATOR *loc, R_PKEY *tmpl)
{
    if (!tmpl)
        return R_ERROR_NULL_ARG;
    R_PKEY_free(loc->tmpl);
    loc->tmpl = nullptr;
    release_candidates(loc);
    release_source(loc);
    const R_RES_REQUEST req = {R_PKEY_RES_RESOLVER, R_PKEY_RES_RESOLVER_SOURCE, 0, nullptr, loc->nentries,
                               loc->entries};
    r_res_cand_init(&loc->own);
    // The lookup starts with the embedded list and may replace the pointer with a larger,
    // allocated one.
    R_RES_CAND_LIST *list = &loc->own;
    int st = ri_pkey_ctx_find_resource(loc->ctx, &req, loc->mem, &list);
    if (st == R_ERROR_NOT_FOUND) {
        /* No provider at all: the walk ends at the first next. */
        list = &loc->own;
        list->count = 0;
        st = 0;
    }
    if (st) {
        r_res_cand_free(list, &loc->own, loc->mem);
        return st;
    }
    loc->cands = list;
    // If the reference cannot be taken, the template stays null and next answers not found
    // although candidates are set.
    if ((st = tmpl->method->ctrl(tmpl, R_PKEY_CTRL_ADD_REF, 0, nullptr)) != 0)
        return st;
    loc->tmpl = tmpl;
    return 0;
}

/* The next key of the current source; when it has none, sources of the
 * remaining candidates in turn. */
int next(R_PKEY_LOCATOR *loc, R_PKEY **out)
{
    if (!out)
        return R_ERROR_NULL_ARG;
    for (;;) {
        if (loc->source) {
            using Next = int (*)(void *, R_PKEY **);
            R_OBJ_SLOT fn = r_obj_slot(loc->source, R_PKEY_SOURCE_SLOT_NEXT);
            const int st = fn ? reinterpret_cast<Next>(fn)(loc->source, out) : R_ERROR_NOT_SUPPORTED;
            // Only not found moves on to the next provider. A key or another error is returned
            // with the source kept open, so the following call asks the same source again.
            if (st != R_ERROR_NOT_FOUND)
                return st;
            release_source(loc);
        }
        // This also covers a locator that was never reset. Once the candidates are used up, the
        // answer stays not found until a reset.
        if (!loc->cands || !loc->tmpl || loc->next >= loc->cands->count)
            return R_ERROR_NOT_FOUND;
        R_LIB_CTX *lib = nullptr;
        int st = ri_pkey_ctx_lib(loc->ctx, &lib);
        // The index advances before the source is made, so a failing candidate is not retried:
        // with two candidates, if the first fails its status is returned, and the next call tries
        // the second.
        const R_RES_ITEM *cand = r_res_cand_items(loc->cands)[loc->next++];
        if (!st)
            st = r_res_new_object(lib, loc->mem, cand, loc->tmpl, &loc->source);
        if (st) {
            loc->source = nullptr;
            return st;
        }
    }
}

// The command decides what ptr is: the template key for a reset, the place for the found key for
// next, or a filter pair for an added entry.
int locator_ctrl(R_PKEY_LOCATOR *loc, int cmd, void *ptr)
{
    if (!loc)
        return R_ERROR_NULL_ARG;
    switch (cmd) {
    case R_PKEY_LOCATOR_CTRL_RESET: return reset(loc, static_cast<R_PKEY *>(ptr));
    case R_PKEY_LOCATOR_CTRL_NEXT: return next(loc, static_cast<R_PKEY **>(ptr));
    case R_PKEY_LOCATOR_CTRL_ADD_ENTRY: return add_entry(loc, static_cast<const R_RES_FILTER_PAIR *>(ptr));
    default: return R_ERROR_BAD_TYPE;
    }
}

const R_PKEY_LOCATOR_METHOD kLocatorMethod = {1,           locator_new, locator_free, locator_no_info, locator_no_info,
                                              locator_ctrl};

}  // namespace

extern "C" {

const R_RES_ITEM r_pkey_locator_item = {R_PKEY_RES_TYPE,         R_PKEY_RES_LOCATOR,        0,       0,
                                        &r_res_provider_default, r_res_item_method_default, nullptr, &kLocatorMethod};

// Finds the locator resource through the key context and lets its method table build the object.
// mem may be null, as locator_new then takes the context's.
int ri_pkey_locator_create(R_PKEY_CTX *ctx, R_MEM *mem, R_PKEY_LOCATOR **out)
{
    if (!ctx || !out)
        return R_ERROR_NULL_ARG;
    const R_RES_ITEM *item = nullptr;
    int st = ri_pkey_ctx_find_item(ctx, R_PKEY_RES_TYPE, R_PKEY_RES_LOCATOR, 0, &item);
    const void *impl = nullptr;
    if (!st)
        st = R_RES_ITEM_get_impl(item, &impl);
    if (st)
        return st;
    return static_cast<const R_PKEY_LOCATOR_METHOD *>(impl)->new_locator(ctx, mem, item, out);
}

int ri_pkey_locator_ctrl(R_PKEY_LOCATOR *loc, int cmd, void *ptr)
{
    return loc ? loc->method->ctrl(loc, cmd, ptr) : R_ERROR_NULL_ARG;
}

void ri_pkey_locator_free(R_PKEY_LOCATOR *loc)
{
    if (loc)
        loc->method->free_locator(loc);
}

}  // extern "C"
