// Generic slot calls over toolkit objects.
#include "crypto_kernel/core/r_obj.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "r_res.h"

namespace {

// The slots follow the 32-bit header, at the first pointer-aligned offset.
const size_t kSlotsOffset = sizeof(void *);

// Reads the method table pointer from an object's first field. A null object gives null, so
// callers can cover both a null object and a missing table with a single test.
const void *table_of(const void *obj)
{
    return obj != nullptr ? *static_cast<const void *const *>(obj) : nullptr;
}

using CtorFn = int (*)(R_LIB_CTX *, R_MEM *, const R_RES_ITEM *, void *, void **);
using FreeFn = int (*)(void *);
using InfoFn = int (*)(void *, int, void *);
using CtrlFn = int (*)(void *, int, int, void *);
using FindFn = int (*)(void *, R_MEM *, const void *, void *);

// Fn must match the real signature of the function stored in the slot: the cast is unchecked, and
// a call through the wrong type is undefined. Neither table nor n is tested here, so callers do
// that first.
template <typename Fn>
Fn slot_as(const void *table, int n)
{
    const R_OBJ_SLOT *slots =
        reinterpret_cast<const R_OBJ_SLOT *>(static_cast<const unsigned char *>(table) + kSlotsOffset);
    // Slots count from 1. With 8-byte pointers, slot 1 sits at offset 8 and slot 3 at 8 + 2 * 8 =
    // 24.
    return reinterpret_cast<Fn>(slots[n - 1]);
}

}  // namespace

extern "C" {

R_OBJ_SLOT r_obj_slot(const void *obj, int n)
{
    const void *table = table_of(obj);
    // There is no upper bound to test, as a table does not record its length; n must be a slot
    // that this kind of table has.
    if (table == nullptr || n < 1)
        return nullptr;
    return slot_as<R_OBJ_SLOT>(table, n);
}

// There is no object yet to read a table from, so the constructor comes from the resource item's
// implementation, which is itself laid out as a method table.
int r_res_new_object(R_LIB_CTX *ctx, R_MEM *mem, const R_RES_ITEM *item, void *arg, void **out)
{
    if (ctx == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    const void *impl = nullptr;
    int ret = R_RES_ITEM_get_impl(item, &impl);
    if (ret != R_ERROR_NONE)
        return ret;
    if (impl == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    CtorFn ctor = slot_as<CtorFn>(impl, R_OBJ_SLOT_NEW);
    if (ctor == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    return ctor(ctx, mem, item, arg, out);
}

// The object must still carry its table and a filled release slot; only a null object is accepted
// as nothing to do.
void r_res_obj_delete(void *obj)
{
    if (obj == nullptr)
        return;
    slot_as<FreeFn>(table_of(obj), R_OBJ_SLOT_RELEASE)(obj);
}

void r_res_obj_delete_clear(void *obj_ptr)
{
    // The argument is the address of the caller's pointer, passed as void * so that any object
    // type fits. Passing the object itself would treat its table pointer as the object.
    void **p = static_cast<void **>(obj_ptr);
    if (p == nullptr || *p == nullptr)
        return;
    r_res_obj_delete(*p);
    *p = nullptr;
}

int r_ctx_get_info(void *obj, int id, void *out)
{
    const void *table = table_of(obj);
    if (table == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    return slot_as<InfoFn>(table, R_OBJ_SLOT_CTRL)(obj, id, out);
}

int r_ctx_get_mem(void *obj, R_MEM **out)
{
    return r_ctx_get_info(obj, R_CTX_INFO_MEM, out);
}

// Folds every failure into null, so callers cannot tell a null object from a refused query.
R_LIB_CTX *r_ctx_get_library(void *obj)
{
    R_LIB_CTX *lib = nullptr;
    if (r_ctx_get_info(obj, R_CTX_INFO_LIBRARY, &lib) != R_ERROR_NONE)
        return nullptr;
    return lib;
}

int r_obj_up_ref(void *obj)
{
    const void *table = table_of(obj);
    if (table == nullptr)
        return R_ERROR_NULL_ARG;
    return slot_as<CtrlFn>(table, R_OBJ_SLOT_CONTROL)(obj, R_OBJ_CTRL_ADD_REF, 0, nullptr);
}

int r_lib_ctx_ref(void *obj)
{
    if (obj == nullptr)
        return R_ERROR_NULL_ARG;
    return r_obj_up_ref(obj);
}

// Takes the reference through slot 3, where r_obj_up_ref goes through slot 5, and reports an empty
// slot as unsupported instead of calling it.
int r_obj_ref_ctrl(void *obj)
{
    const void *table = table_of(obj);
    if (table == nullptr)
        return R_ERROR_NULL_ARG;
    CtrlFn ctrl = slot_as<CtrlFn>(table, R_OBJ_SLOT_CTRL);
    if (ctrl == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    return ctrl(obj, R_OBJ_CTRL_ADD_REF, 0, nullptr);
}

int r_ctx_find_resource(void *ctx, const void *request, R_MEM *mem, void *result)
{
    const void *table = table_of(ctx);
    if (table == nullptr || request == nullptr || mem == nullptr || result == nullptr)
        return R_ERROR_NULL_ARG;
    // The control takes a single pointer, so the three arguments travel in a record. It lives on
    // this stack frame and is valid only until the call returns.
    R_CTX_FIND_RESOURCE_ARG arg{mem, request, result};
    return slot_as<CtrlFn>(table, R_OBJ_SLOT_CONTROL)(ctx, R_OBJ_CTRL_FIND_RESOURCE, 0, &arg);
}

int r_ctx_query_resources(void *ctx, const void *request, R_MEM *mem, void *out)
{
    const void *table = table_of(ctx);
    if (table == nullptr)
        return R_ERROR_NULL_ARG;
    FindFn find = slot_as<FindFn>(table, R_OBJ_CTX_SLOT_QUERY_RESOURCES);
    if (find == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    // The slot expects memory before request, the reverse of this function's own parameter order.
    return find(ctx, mem, request, out);
}

int R_CR_set_info(R_CR *obj, int id, void *value)
{
    const void *table = table_of(obj);
    if (table == nullptr)
        return R_ERROR_NULL_ARG;
    return slot_as<InfoFn>(table, R_OBJ_SLOT_INFO)(obj, id, value);
}

// Takes two steps: the object's info slot yields its context, then the same slot of that context's
// table, asked for id 0, yields the library context.
int r_ctx_get_lib_ctx(void *obj, R_LIB_CTX **out)
{
    const void *table = table_of(obj);
    if (table == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    void *context = nullptr;
    int ret = slot_as<InfoFn>(table, R_OBJ_SLOT_INFO)(obj, R_OBJ_INFO_CONTEXT, &context);
    if (ret != R_ERROR_NONE)
        return ret;
    // A successful query may still leave the context null, so it is checked before its table is
    // used.
    const void *ctx_table = table_of(context);
    if (ctx_table == nullptr)
        return R_ERROR_NULL_ARG;
    return slot_as<InfoFn>(ctx_table, R_OBJ_SLOT_INFO)(context, 0, out);
}

}  // extern "C"
