/*
 * The library context and its read-only snapshot.
 */
#include "crypto_kernel/core/r_lib_ctx_int.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_state_int.h"

#include <cstring>

namespace {

// Indexed by mode number, 0 to 4. Entry 0 is null, so mode 0 searches without a mode filter.
// r_lib_ctx_set_info reads the table both ways: a mode number picks its filter, and a filter
// pointer is looked up to find its number, so the order of the entries is part of the interface.
const R_RES_FILTER *const kModeFilters[5] = {
    nullptr, &r_mode_filter_fips140, &r_mode_filter_fips140_ssl, &r_mode_filter_jcmvp, &r_mode_filter_jcmvp_ssl,
};

// Refuses without writing the out pointer, so a caller must check the status before using it.
int snap_new_child(R_LIB_CTX *, R_MEM *, R_LIB_CTX **)
{
    return r_lib_ctx_not_allowed();
}

int snap_set_info(R_LIB_CTX *, int, void *)
{
    return r_lib_ctx_not_allowed();
}

// Entries are positional and must follow the field order of R_LIB_CTX_METHOD, whose first field is
// the version number.
const R_LIB_CTX_METHOD kLibCtxMethod = {
    1,
    r_lib_ctx_free,
    r_lib_ctx_new_child,
    r_lib_ctx_ctrl,
    r_lib_ctx_set_info,
    r_lib_ctx_get_info,
    r_lib_ctx_find_resource,
};

// A snapshot shares the free, get-info and find functions with a full context. Its ctrl only hands
// out references, and its new-child and set-info slots refuse, so nothing reached through this
// table alters what the snapshot holds.
const R_LIB_CTX_METHOD kSnapshotMethod = {
    1, r_lib_ctx_free, snap_new_child, r_lib_ctx_ref_ctrl, snap_set_info, r_lib_ctx_get_info, r_lib_ctx_find_resource,
};

// Every change that a cached snapshot would not show must end here, so that the next
// r_lib_ctx_snapshot builds a new one. Callers hold R_LOCK_LIB_CTX, except r_lib_ctx_free, which
// runs when no reference is left. Only the cache's reference goes: a thread still using the old
// snapshot keeps it alive, with the old contents.
void drop_snapshot(R_LIB_CTX *ctx)
{
    R_LIB_CTX *snap = ctx->snapshot;
    ctx->snapshot = nullptr;
    if (snap)
        snap->method->free(snap);
}

// The block starts zeroed, so the tables, modules, locks and cached snapshot are all empty. That
// is what lets the callers pass a half-built context to r_lib_ctx_free when a later step fails.
int alloc_ctx(R_MEM *mem, const R_LIB_CTX_METHOD *method, R_LIB_CTX **out)
{
    void *p = nullptr;
    const int st = R_MEM_zalloc(mem, sizeof(R_LIB_CTX), &p);
    if (st)
        return st;
    auto *ctx = static_cast<R_LIB_CTX *>(p);
    ctx->method = method;
    ctx->mem = mem;
    // The first reference belongs to whoever receives the context: the caller for a new context or
    // child, the cache for a snapshot.
    ctx->refs = 1;
    ctx->strength_a = R_LIB_CTX_STRENGTH_A_DEFAULT;
    ctx->strength_b = R_LIB_CTX_STRENGTH_B_DEFAULT;
    *out = ctx;
    return R_ERROR_NONE;
}

/* Copies the module array, taking a reference to every module. */
int copy_modules(const R_LIB_CTX *from, R_LIB_CTX *to)
{
    // With no modules the target keeps its null array, which r_lib_ctx_add_module later takes as
    // the sign to allocate rather than reallocate.
    if (!from->nmodules)
        return R_ERROR_NONE;
    void *p = nullptr;
    const int st = R_MEM_zalloc(to->mem, from->nmodules * sizeof(R_MODULE *), &p);
    if (st)
        return st;
    to->modules = static_cast<R_MODULE **>(p);
    for (uint32_t i = 0; i < from->nmodules; ++i) {
        r_module_up_ref(from->modules[i]);
        to->modules[i] = from->modules[i];
        // The count rises with each reference taken, so it always equals the number of modules
        // r_lib_ctx_free has to release.
        to->nmodules = i + 1;
    }
    return R_ERROR_NONE;
}

// Stores one or both strengths, depending on the id. Zero is accepted and so is 80 or more, but 1
// to 79 is refused: 79 gives R_ERROR_BAD_STRENGTH, while 80 is stored. The value is checked before
// the lock is taken, so a refused call changes nothing and keeps the cached snapshot.
int set_strength(R_LIB_CTX *ctx, int id, const void *value)
{
    if (!value)
        return R_ERROR_NULL_ARG;
    const uint32_t bits = *static_cast<const uint32_t *>(value);
    if (bits >= 1 && bits <= 79)
        return R_ERROR_BAD_STRENGTH;
    const RLockHold hold(ctx->locks, R_LOCK_LIB_CTX);
    if (!hold.held())
        return hold.status();
    // The general id matches both this test and the next one, so a single call sets the two
    // strengths under one hold of the lock.
    if (id == R_LIB_CTX_INFO_STRENGTH || id == R_LIB_CTX_INFO_STRENGTH_A)
        ctx->strength_a = bits;
    if (id == R_LIB_CTX_INFO_STRENGTH || id == R_LIB_CTX_INFO_STRENGTH_B)
        ctx->strength_b = bits;
    drop_snapshot(ctx);
    return R_ERROR_NONE;
}

// The caller holds R_LOCK_LIB_CTX. The filter and the mode number change together, so that
// get-info and the search agree.
void set_mode_locked(R_LIB_CTX *ctx, const R_RES_FILTER *filter, int32_t mode)
{
    ctx->mode_filter = filter;
    ctx->mode = mode;
    // Marks the mode as chosen, even when the filter is null. From then on r_lib_ctx_add_module
    // leaves the mode alone instead of taking a filter from the module.
    ctx->flags |= R_LIB_CTX_FLAG_MODE_SET;
    drop_snapshot(ctx);
    r_res_search_changed(); /* answers kept from searches under the old mode go */
}

}  // namespace

extern "C" {

int r_lib_ctx_not_allowed(void)
{
    return R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED;
}

// Builds a context in the order its parts depend on each other: the lock set comes first, because
// adding the resource list takes a lock from it, and the resource table must exist before the list
// goes in. The out pointer is written only on success.
int r_lib_ctx_new(R_RES_LIST *list, R_MEM *mem, R_LIB_CTX **out)
{
    if (!out)
        return R_ERROR_NULL_ARG;
    int st;
    if (!mem && (st = r_mem_get_default(&mem)) != R_ERROR_NONE)
        return st;
    R_LIB_CTX *ctx = nullptr;
    if ((st = alloc_ctx(mem, &kLibCtxMethod, &ctx)) != R_ERROR_NONE)
        return st;
    // Gives the installed mutex method or else the platform's, never null, so the lock set made
    // from it is a real one.
    const R_MUTEX_METHOD *mm = r_mutex_method_in_use();
    st = r_lock_set_new(mem, mm, &ctx->locks);
    if (st == R_ERROR_NONE)
        st = r_res_table_new(mem, mm, &ctx->resources);
    if (st == R_ERROR_NONE)
        st = r_filter_table_new(ctx, mem, &ctx->filters);
    // The control command expects a pointer to the list pointer, hence the address of the
    // parameter rather than the list itself.
    if (st == R_ERROR_NONE && list)
        st = r_lib_ctx_ctrl(ctx, R_LIB_CTX_CTRL_ADD_RESOURCES, 0, const_cast<R_RES_LIST **>(&list));
    if (st) {
        r_lib_ctx_free(ctx);
        return st;
    }
    *out = ctx;
    return R_ERROR_NONE;
}

// Drops one reference and tears the context down when the count reaches zero. Serves contexts,
// children and snapshots alike, including ones whose construction stopped halfway.
int r_lib_ctx_free(R_LIB_CTX *ctx)
{
    if (!ctx)
        return R_ERROR_NONE;
    // A context that failed before it got a lock set still works here: with a null set, r_lock_add
    // falls back to a plain atomic add.
    if (r_lock_add(ctx->locks, R_LOCK_LIB_CTX_REF, &ctx->refs, -1) > 0)
        return R_ERROR_NONE;
    drop_snapshot(ctx);
    r_filter_table_free(ctx->filters);
    r_res_table_free(&ctx->resources);
    for (uint32_t i = 0; i < ctx->nmodules; ++i)
        if (ctx->modules[i] && ctx->modules[i]->method && ctx->modules[i]->method->free)
            ctx->modules[i]->method->free(ctx->modules[i]);
    R_MEM_free(ctx->mem, ctx->modules);
    // Released after the tables and modules, so the locks still exist while those are torn down.
    // Children and snapshots hold their own references to the same set, which therefore goes away
    // only with the last of them.
    r_lock_set_free(ctx->locks);
    R_MEM_free(ctx->mem, ctx);
    return R_ERROR_NONE;
}

// Makes an independent, changeable context from the parent's present state. The tables and the
// module array are copies, so later additions to one do not appear in the other, but the modules
// themselves and the lock set are shared by reference. A null mem means the parent's.
int r_lib_ctx_new_child(R_LIB_CTX *ctx, R_MEM *mem, R_LIB_CTX **out)
{
    if (!ctx || !out)
        return R_ERROR_NULL_ARG;
    if (!mem)
        mem = ctx->mem;
    R_LIB_CTX *child = nullptr;
    int st = alloc_ctx(mem, ctx->method, &child);
    if (st)
        return st;
    {
        // The parent stays locked for the whole copy, so the child sees one consistent state. The
        // inner block ends the hold before a failed child is freed below.
        const RLockHold hold(ctx->locks, R_LOCK_LIB_CTX);
        st = hold.status();
        if (st == R_ERROR_NONE) {
            // The observer is not copied to the child, so a pending attachment has nothing to
            // attach there and its flag is cleared.
            child->flags = ctx->flags & ~R_LIB_CTX_FLAG_OBSERVER_PENDING;
            child->mode_filter = ctx->mode_filter;
            child->strength_a = ctx->strength_a;
            child->strength_b = ctx->strength_b;
            // Parent and child use the same numbered mutexes, so holding R_LOCK_LIB_CTX for one
            // also keeps out changes to the other.
            child->locks = r_lock_set_up_ref(ctx->locks);
            st = copy_modules(ctx, child);
        }
        if (st == R_ERROR_NONE)
            st = r_res_table_copy(&ctx->resources, &child->resources);
        if (st == R_ERROR_NONE)
            st = r_filter_table_copy(ctx->filters, mem, &child->filters);
    }
    if (st) {
        r_lib_ctx_free(child);
        return st;
    }
    *out = child;
    return R_ERROR_NONE;
}

// Returns the cached snapshot, or builds one under the context's lock so that two threads cannot
// each make one. The caller gets its own reference and must release it. On failure nothing is
// cached, and the next call tries again.
int r_lib_ctx_snapshot(R_LIB_CTX *ctx, R_LIB_CTX **out)
{
    if (!ctx || !out)
        return R_ERROR_NULL_ARG;
    const RLockHold hold(ctx->locks, R_LOCK_LIB_CTX);
    if (!hold.held())
        return hold.status();
    if (ctx->snapshot) {
        r_lock_add(ctx->locks, R_LOCK_LIB_CTX_REF, &ctx->snapshot->refs, 1);
        *out = ctx->snapshot;
        return R_ERROR_NONE;
    }
    R_LIB_CTX *snap = nullptr;
    // Uses the context's own allocator, as the snapshot is shared by all callers and may outlive
    // its place in the cache.
    int st = alloc_ctx(ctx->mem, &kSnapshotMethod, &snap);
    if (st == R_ERROR_NONE) {
        snap->flags = ctx->flags;
        snap->mode = ctx->mode;
        snap->strength_a = ctx->strength_a;
        snap->strength_b = ctx->strength_b;
        snap->locks = r_lock_set_up_ref(ctx->locks);
        st = copy_modules(ctx, snap);
        if (st == R_ERROR_NONE)
            st = r_res_table_copy(&ctx->resources, &snap->resources);
        if (st == R_ERROR_NONE)
            st = r_filter_table_copy(ctx->filters, ctx->mem, &snap->filters);
        if (st == R_ERROR_NONE)
            st = r_filter_table_ctrl(snap->filters, R_FILTER_TABLE_CTRL_READ_ONLY, 1, nullptr);
        /* The snapshot filters by mode in its table instead of merging requests. */
        if (st == R_ERROR_NONE && ctx->mode_filter)
            st = r_filter_table_add(snap->filters, ctx->mode_filter, nullptr);
        if (st) {
            // Also gives back the module references and the lock-set reference taken so far.
            r_lib_ctx_free(snap);
            snap = nullptr;
        }
    }
    if (st == R_ERROR_NONE) {
        ctx->snapshot = snap; /* the cache keeps the first reference */
        // A new snapshot leaves here with two references, one for the cache and one for the
        // caller. If the context then changes, drop_snapshot brings the count from 2 to 1, and the
        // caller's release brings it to 0 and frees it.
        r_lock_add(ctx->locks, R_LOCK_LIB_CTX_REF, &snap->refs, 1);
        *out = snap;
    }
    return st;
}

// Adds a null-terminated list of resources. If a module configuration is stored in the process
// state, the list's module handlers of subtype 1 receive it first, before any search of this
// context can find them through the list.
int r_lib_ctx_add_resource_list(R_LIB_CTX *ctx, R_RES_LIST *list)
{
    if (!ctx || !list)
        return R_ERROR_NULL_ARG;
    void *config = r_state_get_slot(R_STATE_SLOT_MODULE_CONFIG);
    if (config) {
        for (R_RES_LIST *p = list; *p; ++p)
            if ((*p)->type == R_RES_TYPE_MODULE_HANDLER && (*p)->subtype == 1 && (*p)->method)
                (*p)->method(*p, R_RES_CMD_MODULE_CONFIG, config);
    }
    /* taken before the list goes in: a context whose lock cannot be taken
     * gains nothing its snapshot would miss */
    const RLockHold hold(ctx->locks, R_LOCK_LIB_CTX);
    if (!hold.held())
        return hold.status();
    const int st = r_res_table_add_list(&ctx->resources, list);
    if (st)
        return st;
    // Reached only once the list is in the table, so a failed addition leaves the cached snapshot
    // valid.
    drop_snapshot(ctx);
    // An earlier attempt to attach the observer may have failed. The new resources may now make it
    // possible, so it is tried again, and the flag stays set if it fails once more. That failure
    // does not fail the addition.
    if (ctx->observer_data && (ctx->flags & R_LIB_CTX_FLAG_OBSERVER_PENDING) &&
        r_filter_table_set_observer(ctx->filters, &ctx->resources, ctx->observer_data) == R_ERROR_NONE)
        ctx->flags &= ~R_LIB_CTX_FLAG_OBSERVER_PENDING;
    return R_ERROR_NONE;
}

// Appends the module with a reference of its own, attaches it, then may take over its mode filter.
// The lock is held only for the append; r_lib_ctx_set_info takes it again for the filter.
int r_lib_ctx_add_module(R_LIB_CTX *ctx, R_MODULE *module)
{
    if (!ctx || !module)
        return R_ERROR_NULL_ARG;
    int st = R_ERROR_NONE;
    {
        const RLockHold hold(ctx->locks, R_LOCK_LIB_CTX);
        if (!hold.held())
            return hold.status();
        void *p = ctx->modules;
        // The array has no spare room and grows by one pointer per call. With 8-byte pointers and
        // two modules, old is 16 and the new size is 24.
        const unsigned int old = ctx->nmodules * sizeof(R_MODULE *);
        st = p ? R_MEM_realloc(ctx->mem, old, old + sizeof(R_MODULE *), &p)
               : R_MEM_alloc(ctx->mem, sizeof(R_MODULE *), &p);
        if (st == R_ERROR_NONE) {
            // Stored only after success, as the block may have moved. On failure the context keeps
            // its old array and count.
            ctx->modules = static_cast<R_MODULE **>(p);
            r_module_up_ref(module);
            ctx->modules[ctx->nmodules++] = module;
            drop_snapshot(ctx);
        }
    }
    if (st)
        return st;
    if ((st = r_module_attach(module, ctx)) != R_ERROR_NONE)
        return st;
    // A module may supply the mode filter only while none has been chosen. The first one that does
    // sets the flag through r_lib_ctx_set_info, so later modules cannot replace it.
    if (!(ctx->flags & R_LIB_CTX_FLAG_MODE_SET)) {
        const R_RES_FILTER *filter = nullptr;
        if (r_module_get_info(module, 0, R_MODULE_INFO_MODE_FILTER, &filter) == R_ERROR_NONE && filter)
            return r_lib_ctx_set_info(ctx, R_LIB_CTX_INFO_MODE_FILTER, const_cast<R_RES_FILTER *>(filter));
    }
    return R_ERROR_NONE;
}

// The type behind value depends on the id: a pointer to a number for the mode and the strengths,
// but the object itself for a mode filter, a filter table or an observer.
int r_lib_ctx_set_info(R_LIB_CTX *ctx, int id, void *value)
{
    if (!ctx)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_LIB_CTX_INFO_MODE: {
        if (!value)
            return R_ERROR_NULL_ARG;
        const int32_t mode = *static_cast<const int32_t *>(value);
        // Keeps the index inside kModeFilters, which has entries 0 to 4.
        if (mode < 0 || mode > 4)
            return R_ERROR_BAD_VALUE;
        const RLockHold hold(ctx->locks, R_LOCK_LIB_CTX);
        if (!hold.held())
            return hold.status();
        set_mode_locked(ctx, kModeFilters[mode], mode);
        return R_ERROR_NONE;
    }
    case R_LIB_CTX_INFO_MODE_FILTER: {
        const auto *filter = static_cast<const R_RES_FILTER *>(value);
        // A filter that is not in kModeFilters is still installed, but get-info then reports mode
        // 0. A null value removes the filter and gives mode 0 as well.
        int32_t mode = 0;
        for (int32_t m = 1; m <= 4; ++m)
            if (filter && filter == kModeFilters[m])
                mode = m;
        const RLockHold hold(ctx->locks, R_LOCK_LIB_CTX);
        if (!hold.held())
            return hold.status();
        set_mode_locked(ctx, filter, mode);
        return R_ERROR_NONE;
    }
    case R_LIB_CTX_INFO_FILTER_TABLE: {
        if (!value)
            return R_ERROR_NULL_ARG;
        const RLockHold hold(ctx->locks, R_LOCK_LIB_CTX);
        if (!hold.held())
            return hold.status();
        // The context takes ownership of the table and frees the one it had. Passing the table
        // already in place must not free it, hence the comparison.
        if (ctx->filters != value) {
            r_filter_table_free(ctx->filters);
            ctx->filters = static_cast<R_FILTER_TABLE *>(value);
        }
        int st = R_ERROR_NONE;
        // The observer was attached to the previous table, so it has to be attached again to the
        // new one.
        if (ctx->observer_data) {
            st = r_filter_table_set_observer(ctx->filters, &ctx->resources, ctx->observer_data);
            if (st)
                ctx->flags |= R_LIB_CTX_FLAG_OBSERVER_PENDING;
            else
                ctx->flags &= ~R_LIB_CTX_FLAG_OBSERVER_PENDING;
        }
        drop_snapshot(ctx);
        (void)st; /* the table is in place; a missing observer is attached later */
        return R_ERROR_NONE;
    }
    case R_LIB_CTX_INFO_OBSERVER: {
        if (!value) {
            ctx->observer_data = nullptr;
            ctx->flags &= ~R_LIB_CTX_FLAG_OBSERVER_PENDING;
            return r_filter_table_clear_observer(ctx->filters);
        }
        // Remembered even if attaching fails, so that r_lib_ctx_add_resource_list or a new filter
        // table can retry with it. Unlike the filter-table case, the failure is reported to the
        // caller.
        ctx->observer_data = value;
        const int st = r_filter_table_set_observer(ctx->filters, &ctx->resources, value);
        if (st)
            ctx->flags |= R_LIB_CTX_FLAG_OBSERVER_PENDING;
        else
            ctx->flags &= ~R_LIB_CTX_FLAG_OBSERVER_PENDING;
        return st;
    }
    case R_LIB_CTX_INFO_STRENGTH:
    case R_LIB_CTX_INFO_STRENGTH_A:
    case R_LIB_CTX_INFO_STRENGTH_B: return set_strength(ctx, id, value);
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// Writes through out with a type that depends on the id, so the caller's variable must match it.
// Pointers are handed out without a new reference and stay the context's. The general strength id
// is not answered, since the two strengths may differ; each has its own id.
int r_lib_ctx_get_info(R_LIB_CTX *ctx, int id, void *out)
{
    if (!ctx || !out)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_LIB_CTX_INFO_MODE: *static_cast<int32_t *>(out) = ctx->mode; return R_ERROR_NONE;
    case R_LIB_CTX_INFO_MEM: *static_cast<R_MEM **>(out) = ctx->mem; return R_ERROR_NONE;
    case R_LIB_CTX_INFO_LOCK_SET: *static_cast<R_LOCK_SET **>(out) = ctx->locks; return R_ERROR_NONE;
    case R_LIB_CTX_INFO_OBSERVER: *static_cast<void **>(out) = ctx->observer_data; return R_ERROR_NONE;
    case R_LIB_CTX_INFO_ZERO_14: *static_cast<int32_t *>(out) = 0; return R_ERROR_NONE;
    case R_LIB_CTX_INFO_NULL_15:
    case R_LIB_CTX_INFO_NULL_16:
    case R_LIB_CTX_INFO_NULL_17: *static_cast<void **>(out) = nullptr; return R_ERROR_NONE;
    case R_LIB_CTX_INFO_STRENGTH_A: *static_cast<uint32_t *>(out) = ctx->strength_a; return R_ERROR_NONE;
    case R_LIB_CTX_INFO_STRENGTH_B: *static_cast<uint32_t *>(out) = ctx->strength_b; return R_ERROR_NONE;
    case R_LIB_CTX_INFO_MODE_FILTER: *static_cast<const R_RES_FILTER **>(out) = ctx->mode_filter; return R_ERROR_NONE;
    default: return R_ERROR_BAD_TYPE;
    }
}

// The control slot of a full context. The meaning of arg varies by command: adding resources takes
// a pointer to the list pointer, adding a module takes the module itself, and the snapshot command
// takes the place to store the result.
int r_lib_ctx_ctrl(R_LIB_CTX *ctx, int cmd, int flag, void *arg)
{
    if (!ctx)
        return R_ERROR_NULL_ARG;
    switch (cmd) {
    case R_LIB_CTX_CTRL_ADD_REF: r_lock_add(ctx->locks, R_LOCK_LIB_CTX_REF, &ctx->refs, 1); return R_ERROR_NONE;
    case R_LIB_CTX_CTRL_SNAPSHOT: return r_lib_ctx_snapshot(ctx, static_cast<R_LIB_CTX **>(arg));
    case R_LIB_CTX_CTRL_ADD_RESOURCES:
        if (!arg)
            return R_ERROR_NULL_ARG;
        return r_lib_ctx_add_resource_list(ctx, *static_cast<R_RES_LIST **>(arg));
    case R_LIB_CTX_CTRL_ADD_MODULE: return r_lib_ctx_add_module(ctx, static_cast<R_MODULE *>(arg));
    case R_LIB_CTX_CTRL_ADD_FILTER: {
        const auto *pair = static_cast<const R_RES_FILTER_PAIR *>(arg);
        if (!pair || !pair->filter)
            return R_ERROR_NULL_ARG;
        const RLockHold hold(ctx->locks, R_LOCK_LIB_CTX);
        if (!hold.held())
            return hold.status();
        // The flag only matters for this command: nonzero uses r_filter_table_add, zero uses
        // r_filter_table_append.
        const int st = flag ? r_filter_table_add(ctx->filters, pair->filter, pair->data)
                            : r_filter_table_append(ctx->filters, pair->filter, pair->data);
        if (st == R_ERROR_NONE)
            drop_snapshot(ctx);
        return st;
    }
    default: return R_ERROR_BAD_TYPE;
    }
}

// The control slot of a snapshot. It needs no context lock, since only the reference count
// changes; commands that would add something end in R_ERROR_BAD_TYPE.
int r_lib_ctx_ref_ctrl(R_LIB_CTX *ctx, int cmd, int flag, void *arg)
{
    if (!ctx)
        return R_ERROR_NULL_ARG;
    switch (cmd) {
    case R_LIB_CTX_CTRL_ADD_REF: r_lock_add(ctx->locks, R_LOCK_LIB_CTX_REF, &ctx->refs, 1); return R_ERROR_NONE;
    case R_LIB_CTX_CTRL_SNAPSHOT:
        if (!arg)
            return R_ERROR_NULL_ARG;
        // A snapshot is its own snapshot, so code can ask for one without knowing which kind of
        // context it was given.
        r_lock_add(ctx->locks, R_LOCK_LIB_CTX_REF, &ctx->refs, 1);
        *static_cast<R_LIB_CTX **>(arg) = ctx;
        return R_ERROR_NONE;
    default: return R_ERROR_BAD_TYPE;
    }
}

// Searches the resource table, adding the mode filter to the request's filters when there is one.
// A snapshot has a null mode_filter and takes the short path, because its filter table already
// holds that filter. A null mem means the context's.
int r_lib_ctx_find_resource(R_LIB_CTX *ctx, R_MEM *mem, const R_RES_REQUEST *request, R_RES_CAND_LIST **list)
{
    if (!ctx || !request || !list)
        return R_ERROR_NULL_ARG;
    if (!mem)
        mem = ctx->mem;
    if (!ctx->mode_filter)
        return r_res_table_search(ctx->filters, &ctx->resources, request, mem, list);

    /* The mode filter runs before the request's own filters. */
    constexpr uint32_t kStack = 8;
    R_RES_FILTER_PAIR stack[kStack];
    R_RES_FILTER_PAIR *pairs = stack;
    // One more than the request has, for the mode filter. Up to 7 request filters fit in the stack
    // array; with 8, n is 9 and the pairs come from the context's allocator.
    const uint32_t n = request->nfilters + 1;
    if (n > kStack) {
        void *p = nullptr;
        const int st = R_MEM_alloc(ctx->mem, n * sizeof(R_RES_FILTER_PAIR), &p);
        if (st)
            return st;
        pairs = static_cast<R_RES_FILTER_PAIR *>(p);
    }
    pairs[0].filter = ctx->mode_filter;
    pairs[0].data = nullptr;
    for (uint32_t i = 0; i < request->nfilters; ++i)
        pairs[i + 1] = request->filters[i];
    // A separate request, so the caller's own is left unchanged. Its pairs only need to live until
    // the search returns.
    const R_RES_REQUEST merged = {request->type, request->subtype, request->identifier, request->data, n, pairs};
    const int st = r_res_table_search(ctx->filters, &ctx->resources, &merged, mem, list);
    // Goes back to ctx->mem, where it came from, not to mem, which the caller may have chosen for
    // the results.
    if (pairs != stack)
        R_MEM_free(ctx->mem, pairs);
    return st;
}

// The id must be one whose answer is an R_MEM pointer, because get-info writes through out
// according to the id alone.
int r_lib_ctx_get_memory(R_LIB_CTX *ctx, int id, R_MEM **out)
{
    if (!ctx)
        return R_ERROR_NULL_ARG;
    return ctx->method->get_info(ctx, id, out);
}

int r_lib_ctx_call_get_info(R_LIB_CTX *ctx, int id, void *out)
{
    return ctx ? ctx->method->get_info(ctx, id, out) : R_ERROR_NULL_ARG;
}

// On a snapshot this reaches snap_set_info and returns its refusal, whatever the id.
int r_lib_ctx_call_set_info(R_LIB_CTX *ctx, int id, void *value)
{
    return ctx ? ctx->method->set_info(ctx, id, value) : R_ERROR_NULL_ARG;
}

int r_lib_ctx_call_ctrl(R_LIB_CTX *ctx, int cmd, int flag, void *arg)
{
    return ctx ? ctx->method->ctrl(ctx, cmd, flag, arg) : R_ERROR_NULL_ARG;
}

int r_lib_ctx_call_new_child(R_LIB_CTX *ctx, R_MEM *mem, R_LIB_CTX **out)
{
    return ctx ? ctx->method->new_child(ctx, mem, out) : R_ERROR_NULL_ARG;
}

int r_lib_ctx_call_find(R_LIB_CTX *ctx, R_MEM *mem, const R_RES_REQUEST *request, R_RES_CAND_LIST **list)
{
    return ctx ? ctx->method->find(ctx, mem, request, list) : R_ERROR_NULL_ARG;
}

// Both method tables use r_lib_ctx_find_resource, so contexts and snapshots alike pass the test
// below and have their tables examined.
int r_lib_ctx_search_data_within(R_LIB_CTX *ctx, int32_t type, int32_t subtype, const R_RES_DATA_MATCH *set,
                                 unsigned int n)
{
    /* the mode filter reads no request data */
    if (!ctx || ctx->method->find != r_lib_ctx_find_resource)
        return 0;
    return r_res_search_data_within(ctx->filters, &ctx->resources, type, subtype, set, n, ctx->mem);
}

/* ---- public functions ---- */

int R_LIB_CTX_new(R_RES_LIST *list, int reserved, R_LIB_CTX **out)
{
    (void)reserved;
    return R_LIB_CTX_new_ef(list, nullptr, out);
}

// A null mem selects the default allocator in r_lib_ctx_new.
int R_LIB_CTX_new_ef(R_RES_LIST *list, R_MEM *mem, R_LIB_CTX **out)
{
    return r_lib_ctx_new(list, mem, out);
}

// Gives up one reference; the context lives on while others remain. Null is accepted, and the
// status is always success.
int R_LIB_CTX_delete(R_LIB_CTX *ctx)
{
    if (ctx)
        ctx->method->free(ctx);
    return R_ERROR_NONE;
}

int R_LIB_CTX_add_resources(R_LIB_CTX *ctx, R_RES_LIST *list)
{
    if (!ctx || !list)
        return R_ERROR_NULL_ARG;
    // On a snapshot the table's ctrl does not know this command, so the call fails with
    // R_ERROR_BAD_TYPE.
    return ctx->method->ctrl(ctx, R_LIB_CTX_CTRL_ADD_RESOURCES, 0, &list);
}

// The result carries a reference that the caller gives back with R_LIB_CTX_delete.
int R_LIB_CTX_get_snapshot(R_LIB_CTX *ctx, R_LIB_CTX **out)
{
    if (!ctx || !out)
        return R_ERROR_NULL_ARG;
    return ctx->method->ctrl(ctx, R_LIB_CTX_CTRL_SNAPSHOT, 0, out);
}

// Runs a search without filters of its own and returns the first candidate. The out pointer is
// left untouched on failure.
int R_LIB_CTX_get_resource(R_LIB_CTX *ctx, int type, int subtype, unsigned int identifier, const void *data,
                           const R_RES_ITEM **out)
{
    if (!ctx || !out)
        return R_ERROR_NULL_ARG;
    R_MEM *mem = nullptr;
    int st = ctx->method->get_info(ctx, R_LIB_CTX_INFO_MEM, &mem);
    if (st)
        return st;
    const R_RES_REQUEST req = {type, subtype, identifier, data, 0, nullptr};
    // The candidate list starts on the stack, and the search may replace it with another through
    // the pointer it is given.
    R_RES_CAND_LIST stack;
    r_res_cand_init(&stack);
    R_RES_CAND_LIST *list = &stack;
    st = ctx->method->find(ctx, mem, &req, &list);
    // Relies on a successful search leaving at least one candidate. The item pointer is read
    // before the list is released.
    if (st == R_ERROR_NONE)
        *out = r_res_cand_items(list)[0];
    // A failed search may still have swapped in another list, which then has to be released; a
    // failure with the stack list still in place needs no release.
    if (st == R_ERROR_NONE || list != &stack)
        r_res_cand_free(list, &stack, mem);
    return st;
}

int R_LIB_CTX_get_resource_impl(R_LIB_CTX *ctx, int type, int subtype, unsigned int identifier, const void *data,
                                const void **out)
{
    if (!out)
        return R_ERROR_NULL_ARG;
    const R_RES_ITEM *item = nullptr;
    // A null ctx is caught in this call, so only out is checked above.
    const int st = R_LIB_CTX_get_resource(ctx, type, subtype, identifier, data, &item);
    if (st)
        return st;
    return R_RES_ITEM_get_impl(item, out);
}

}  // extern "C"
