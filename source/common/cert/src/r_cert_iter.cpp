// The resource iterator (kind 30): walks the objects that the resources of
// type 5000, subtype 2100 provide, one source object after the other. A
// source hands out its next element through its control slot (command
// R_CERT_ITER_NEXT) and answers R_ERROR_NOT_FOUND when it has no more; it is
// made by the resource's constructor with the library context, the memory
// object and the iterator's owner, and released through its free slot.
#include "source/common/cert/src/r_cert_int.h"

#include "crypto_kernel/r_ck_seam.h"

#include <new>
#include <vector>

namespace {

constexpr int kSourceType = 5000;
constexpr int kSourceSubtype = 2100;
constexpr int kSourceCtrlSlot = 5;

// The real object behind an R_CERT_ITER pointer: iter_new casts it on the way out and as_iter
// casts it back.
struct Iter {
    const R_CERT_ITER_METHOD *method;
    R_LIB_CTX *lib;
    R_MEM *mem;
    std::vector<R_RES_FILTER_PAIR> filters;
    // Storage a search starts with. results points here or at the list the search put in its
    // place, so r_res_cand_free is given both.
    R_RES_CAND_LIST own;
    R_RES_CAND_LIST *results;
    // Index of the candidate to open next. iter_next moves it on before opening, so a candidate
    // that fails to open is passed over by the following call.
    uint32_t next_result;
    void *source;
    void *owner;
};

Iter *as_iter(R_CERT_ITER *it)
{
    return reinterpret_cast<Iter *>(it);
}

// Ends a walk: the open source goes first, then the list it was made from. Setting results to null
// keeps a second call from freeing the list again.
void drop_results(Iter *it)
{
    r_res_obj_delete_clear(&it->source);
    if (it->results != nullptr)
        r_res_cand_free(it->results, &it->own, it->mem);
    it->results = nullptr;
    it->next_result = 0;
}

int iter_free(R_CERT_ITER *obj)
{
    Iter *it = as_iter(obj);
    if (it == nullptr)
        return R_ERROR_NONE;
    drop_results(it);
    // lib is read out before the delete, and the snapshot is released last because the source and
    // the candidates were obtained through it.
    R_LIB_CTX *lib = it->lib;
    delete it;
    if (lib != nullptr)
        R_LIB_CTX_delete(lib);
    return R_ERROR_NONE;
}

int iter_start(Iter *it, void *owner)
{
    // A start in mid-walk gives up the old walk first, or its open source and list would be lost.
    // The filters stay and apply to the new search too.
    drop_results(it);
    it->owner = owner;
    const R_RES_REQUEST req = {kSourceType,
                               kSourceSubtype,
                               0,
                               nullptr,
                               static_cast<uint32_t>(it->filters.size()),
                               it->filters.empty() ? nullptr : it->filters.data()};
    r_res_cand_init(&it->own);
    R_RES_CAND_LIST *list = &it->own;
    int st = r_lib_ctx_find_resource(it->lib, it->mem, &req, &list);
    if (st == R_ERROR_NOT_FOUND)
        return R_ERROR_NONE; /* nothing to walk: the first next ends it */
    if (st != R_ERROR_NONE)
        return st;
    // Set on success alone: after a failed search results is still null, and iter_next answers
    // R_ERROR_NOT_FOUND.
    it->results = list;
    return R_ERROR_NONE;
}

int iter_next(Iter *it, void *out)
{
    using CtrlFn = int (*)(void *, int, void *);
    // With two candidates, the first of them empty, one call opens the first, gets
    // R_ERROR_NOT_FOUND, drops it, opens the second and returns that one's first element.
    for (;;) {
        if (it->source != nullptr) {
            R_OBJ_SLOT slot = r_obj_slot(it->source, kSourceCtrlSlot);
            int st = slot != nullptr ? reinterpret_cast<CtrlFn>(slot)(it->source, R_CERT_ITER_NEXT, out)
                                     : R_ERROR_NOT_SUPPORTED;
            // Any other status, success or error, goes to the caller with the source still open,
            // so the next call asks the same source again.
            if (st != R_ERROR_NOT_FOUND)
                return st;
            r_res_obj_delete_clear(&it->source);
        }
        if (it->results == nullptr || it->next_result >= it->results->count)
            return R_ERROR_NOT_FOUND;
        const R_RES_ITEM *item = r_res_cand_items(it->results)[it->next_result++];
        int st = r_res_new_object(it->lib, it->mem, item, it->owner, &it->source);
        if (st != R_ERROR_NONE)
            return st;
    }
}

int iter_ctrl(R_CERT_ITER *obj, int cmd, void *arg)
{
    Iter *it = as_iter(obj);
    if (it == nullptr)
        return R_ERROR_NULL_ARG;
    switch (cmd) {
    case R_CERT_ITER_START: return iter_start(it, arg);
    case R_CERT_ITER_NEXT: return iter_next(it, arg);
    case R_CERT_ITER_ADD_FILTER: {
        if (arg == nullptr)
            return R_ERROR_NULL_ARG;
        try {
            // The pair is copied. One added in mid-walk counts from the next start, since
            // iter_next does not read the filters.
            it->filters.push_back(*static_cast<const R_RES_FILTER_PAIR *>(arg));
        } catch (const std::bad_alloc &) {
            return R_ERROR_ALLOC_FAILURE;
        }
        return R_ERROR_NONE;
    }
    default: return R_ERROR_BAD_TYPE;
    }
}

int iter_info(R_CERT_ITER *, int, void *)
{
    return R_ERROR_NOT_SUPPORTED;
}

// Declared ahead because the method table names iter_new, while iter_new stores the table's
// address.
int iter_new(R_LIB_CTX *lib, R_MEM *mem, const R_RES_ITEM *item, R_CERT_ITER **out);

}  // namespace

const R_CERT_ITER_METHOD r_cert_iter_method = {1, iter_new, iter_free, iter_info, iter_info, iter_ctrl};

namespace {

int iter_new(R_LIB_CTX *lib, R_MEM *mem, const R_RES_ITEM *item, R_CERT_ITER **out)
{
    (void)item;
    if (lib == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    if (mem == nullptr) {
        int st = r_lib_ctx_get_memory(lib, R_LIB_CTX_INFO_MEM, &mem);
        if (st != R_ERROR_NONE)
            return st;
    }
    Iter *it = new (std::nothrow) Iter();
    if (it == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    it->method = &r_cert_iter_method;
    it->mem = mem;
    it->results = nullptr;
    it->next_result = 0;
    it->source = nullptr;
    it->owner = nullptr;
    // The iterator holds its own snapshot, which iter_free gives back. If taking it fails nothing
    // else is held yet, so a plain delete is enough.
    int st = R_LIB_CTX_get_snapshot(lib, &it->lib);
    if (st != R_ERROR_NONE) {
        delete it;
        return st;
    }
    *out = reinterpret_cast<R_CERT_ITER *>(it);
    return R_ERROR_NONE;
}

}  // namespace
