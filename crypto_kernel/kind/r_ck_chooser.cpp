// The modular-multiplication chooser of the software provider and the way a
// public-key object fetches it: the resource fills a record whose chooser
// picks, per modulus size, the fixed-size word method (with the processor's
// fastest usable kernels) or the generic one. A context that filters the
// resource out leaves its objects on the generic method.
#include "crypto_kernel/kind/r_ck_alg_helpers.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_res_int.h"
#include "crypto_kernel/kind/r_ck_kind.h"

extern "C" {

int ri_chooser_record_new(R_MEM *mem, R_CK_CHOOSER **out)
{
    if (!out)
        return R_ERROR_NULL_ARG;
    *out = nullptr;
    void *block = nullptr;
    const int st = r_mem_alloc(&block, sizeof(R_CK_CHOOSER), mem, R_MEM_FLAG_ZERO);
    if (st)
        return st;
    auto *rec = static_cast<R_CK_CHOOSER *>(block);
    rec->mem = mem;
    rec->flags = R_CK_CHOOSER_HEAP;
    *out = rec;
    return 0;
}

int ri_modmul_chooser_item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item)
        return R_ERROR_NULL_ARG;
    // like every registered item it hands out its implementation: the
    // source whose chooser the records take
    if (cmd == R_RES_CMD_GET_IMPL)
        return r_res_item_method_default(item, cmd, out);
    if (cmd != R_CK_ITEM_CMD_CHOOSER)
        return R_ERROR_NOT_SUPPORTED;
    auto *rec = static_cast<R_CK_CHOOSER *>(out);
    const auto *impl = static_cast<const R_BN_SOURCE *>(item->impl);
    if (!rec)
        return R_ERROR_NULL_ARG;
    if (!impl || !impl->chooser)
        return R_ERROR_NOT_AVAILABLE;
    rec->source.owner = rec;
    rec->source.chooser = impl->chooser;
    return 0;
}

int r_ck_alg_rand_source_new(R_KALG *obj, R_CK_CHOOSER **out)
{
    if (!obj || !out)
        return R_ERROR_NULL_ARG;
    *out = nullptr;
    if (!obj->cctx)
        return 0;
    const R_RES_ITEM *item = nullptr;
    int st = r_res_find_filtered(obj->cctx, obj->mem, R_RES_TYPE_ALG_IMPL, R_CK_RES_MODMUL_CHOOSER, R_CK_CAP_BY_ID,
                                 nullptr, obj->nfilters, obj->filters, &item);
    // a context without the chooser (or that cannot search) leaves the
    // object on the generic method
    if (st == R_ERROR_NOT_FOUND || st == R_ERROR_NOT_SUPPORTED || (st == 0 && (!item || !item->method)))
        return 0;
    if (st)
        return st;
    R_CK_CHOOSER *rec = nullptr;
    if ((st = ri_chooser_record_new(obj->mem, &rec)) != 0)
        return st;
    if ((st = item->method(item, R_CK_ITEM_CMD_CHOOSER, rec)) != 0) {
        r_ck_alg_rand_source_free(rec);
        return st;
    }
    *out = rec;
    return 0;
}

void r_ck_alg_rand_source_free(R_CK_CHOOSER *rec)
{
    if (rec && (rec->flags & R_CK_CHOOSER_HEAP))
        r_mem_free(rec, rec->mem);
}

// The software provider's chooser item, found by its id alone: the sized
// word methods of the big-number layer, each used where the processor runs it.
const R_RES_ITEM *const *r_ck_modmul_chooser_res_items(void)
{
    static const R_BN_SOURCE kSource = {nullptr, r_bn_modmul_choose, nullptr, nullptr};
    static const R_RES_ITEM kItem = {R_RES_TYPE_ALG_IMPL,      R_CK_RES_MODMUL_CHOOSER,       R_CK_CAP_BY_ID, 0,
                                     &r_res_provider_software, ri_modmul_chooser_item_method, nullptr,        &kSource};
    static const R_RES_ITEM *const kList[] = {&kItem, nullptr};
    return kList;
}

}  // extern "C"
