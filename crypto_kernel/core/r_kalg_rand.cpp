/*
 * The delegating random generators of the default provider: (601, 100001)
 * and (601, 100003). Binding one of them binds the first real generator, in
 * the item's order of preference, whose initialisation succeeds.
 */
#include "crypto_kernel/core/r_kalg.h"

#include "crypto_kernel/core/r_mem_int.h"

namespace {

/* Preference lists, ended by 0. */
const int32_t kPrefer100001[] = {100022, 100017, 100021, 100016, 100020, 100015, 100019,
                                 100018, 100024, 100023, 100026, 100025, 0};
// Order matters: the first id whose generator initialises wins. Both lists start with 100022, but
// 100015 is second here and sixth in the list above.
const int32_t kPrefer100003[] = {100022, 100015, 100017, 100021, 100016, 100020, 100018,
                                 100019, 100023, 100024, 100025, 100026, 0};

constexpr uint32_t kRandomKind = 4;

int delegate_init(R_KALG *obj, const R_RES_ITEM *item);

// Only init is set, because a successful init leaves the object bound to the real generator's
// record and no longer to this one.
const R_KALG_IMPL kDelegateImpl = {0, kRandomKind, delegate_init, nullptr, nullptr, nullptr, nullptr};

// Undoes the binding that a failed candidate left in the object, so that it does not go on naming
// a generator whose init failed.
void restore(R_KALG *obj, const R_RES_ITEM *self)
{
    obj->impl_item = self;
    obj->impl = &kDelegateImpl;
}

int delegate_init(R_KALG *obj, const R_RES_ITEM *self)
{
    if (!obj || !self)
        return R_ERROR_NULL_ARG;
    const void *info = nullptr;
    int st = r_res_item_get_info(self, &info);
    if (st)
        return st;
    // The list has no count, so the closing 0 is the only thing that stops this loop.
    for (const int32_t *id = static_cast<const int32_t *>(info); *id; ++id) {
        // The object's own capability flags and filters go into each search, so a delegated
        // generator meets the same limits as a direct one.
        const R_RES_REQUEST req = {R_RES_TYPE_ALG_IMPL, *id, obj->cap_flags, nullptr, obj->nfilters, obj->filters};
        R_RES_CAND_LIST stack;
        r_res_cand_init(&stack);
        R_RES_CAND_LIST *list = &stack;
        st = obj->cctx->method->find(obj->cctx, obj->mem, &req, &list);
        if (st == R_ERROR_NOT_FOUND)
            continue;
        if (st)
            break;
        const R_RES_ITEM **cands = r_res_cand_items(list);
        // -1 means that no candidate has settled the matter; 0 or a status ends the search.
        int result = -1;
        for (uint32_t i = 0; i < list->count && result < 0; ++i) {
            const R_RES_ITEM *cand = cands[i];
            // Choosing itself would call this init again without end.
            if (cand == self)
                continue;
            const void *impl = nullptr;
            if (R_RES_ITEM_get_impl(cand, &impl) != R_ERROR_NONE || !impl)
                continue;
            const auto *ci = static_cast<const R_KALG_IMPL *>(impl);
            // Bound before init runs, so the candidate's init and cleanup see their own item and
            // record in the object.
            obj->impl_item = cand;
            obj->impl = ci;
            const int ist = ci->init ? ci->init(obj, cand) : R_ERROR_NONE;
            if (ist == R_ERROR_NONE) {
                result = R_ERROR_NONE;
                break;
            }
            // Cleanup also follows a failed init, so it has to cope with state that is only partly
            // set up.
            if (ci->cleanup)
                ci->cleanup(obj);
            // Lack of entropy is final and goes to the caller, while other init failures just move
            // on to the next candidate.
            if (ist == R_ERROR_NOT_ENOUGH_ENTROPY_AVAILABLE) {
                restore(obj, self);
                result = ist;
            }
        }
        r_res_cand_free(list, &stack, obj->mem);
        if (result >= 0)
            return result;
        restore(obj, self);
    }
    restore(obj, self);
    // If the last search found nothing, or found only candidates that failed, the answer is
    // R_ERROR_NOT_SUPPORTED; a search that broke off keeps its own status.
    return st && st != R_ERROR_NOT_FOUND ? st : R_ERROR_NOT_SUPPORTED;
}

int delegate_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item)
        return R_ERROR_NULL_ARG;
    switch (cmd) {
    case R_RES_CMD_GET_INFO:
        if (!out)
            return R_ERROR_NULL_ARG;
        *static_cast<const void **>(out) = item->subtype == 100001 ? kPrefer100001 : kPrefer100003;
        return R_ERROR_NONE;
    case R_RES_CMD_PREPARE_APPROVED: return R_ERROR_NONE;
    default: return r_res_item_method_default(item, cmd, out);
    }
}

}  // namespace

extern "C" {

// The subtype is what delegate_method reads to pick the preference list.
const R_RES_ITEM r_kalg_rand_delegate_100001 = {
    R_RES_TYPE_ALG_IMPL,     100001,          0,       R_RES_FLAG_APPROVED_ALL,
    &r_res_provider_default, delegate_method, nullptr, &kDelegateImpl,
};

const R_RES_ITEM r_kalg_rand_delegate_100003 = {
    R_RES_TYPE_ALG_IMPL,     100003,          0,       R_RES_FLAG_APPROVED_ALL,
    &r_res_provider_default, delegate_method, nullptr, &kDelegateImpl,
};

}  // extern "C"
