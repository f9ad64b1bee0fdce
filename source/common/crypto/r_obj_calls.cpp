/*
 * Generic slot calls over toolkit objects, the public entry points of key
 * objects, and operation objects made from DER algorithm identifiers.
 */
#include "source/common/crypto/r_obj_calls.h"

#include "crypto_kernel/r_ck_seam.h"
#include "r_lib_ctx.h"
#include "source/common/crypto/r_alg_params_int.h"
#include "source/common/crypto/r_cr_int.h"

#include <cstring>

namespace {

// Every generic call below goes through this lookup: r_obj_slot fetches the entry at the given
// slot index and the cast gives it the signature Fn. Nothing checks that Fn fits the function
// stored there, so the slot index and the alias must be changed together. An empty slot comes back
// as a null Fn, which some callers turn into R_ERROR_NOT_SUPPORTED.
template <typename Fn>
Fn slot(const void *obj, int obj_slot)
{
    return reinterpret_cast<Fn>(r_obj_slot(obj, obj_slot));
}

using Release = int (*)(void *);
using Method3 = int (*)(void *, int, int, void *);
using Ctrl3 = int (*)(void *, int, void *);
using Ctrl5 = int (*)(void *, int, int, void *);
using Method7 = int (*)(void *, int, void *, int);
using Extended = int (*)(void *, void *, void *);

}  // namespace

extern "C" {

// The release function's own status is dropped: 0 means it was called, not that it reported
// success.
int r_obj_free_by_method(void *obj)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    slot<Release>(obj, R_OBJ_SLOT_RELEASE)(obj);
    return 0;
}

int r_obj_release(void *obj)
{
    return r_obj_free_by_method(obj);
}

// Differs from r_obj_release in testing the slot first, so an object type without a release
// function gives R_ERROR_NOT_SUPPORTED.
int r_obj_release_checked(void *obj)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    auto fn = slot<Release>(obj, R_OBJ_SLOT_RELEASE);
    if (!fn)
        return R_ERROR_NOT_SUPPORTED;
    fn(obj);
    return 0;
}

// Shares R_OBJ_SLOT_CTRL with r_obj_ctrl but passes an extra int. The caller has to pick the form
// that the object's slot function really takes.
int r_obj_call_method3(void *obj, int a, int b, void *out)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    return slot<Method3>(obj, R_OBJ_SLOT_CTRL)(obj, a, b, out);
}

int r_obj_ctrl(void *obj, int cmd, void *ptr)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    return slot<Ctrl3>(obj, R_OBJ_SLOT_CTRL)(obj, cmd, ptr);
}

int r_obj_retain(void *obj)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    return slot<Ctrl3>(obj, R_OBJ_SLOT_CTRL)(obj, R_OBJ_CMD_RETAIN, nullptr);
}

// Uses the four-argument form of the control slot with R_OBJ_CMD_ADD_REF, while r_obj_retain sends
// R_OBJ_CMD_RETAIN in the three-argument form. The two are not interchangeable between object
// types.
int r_obj_add_ref(void *obj)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    auto fn = slot<Method3>(obj, R_OBJ_SLOT_CTRL);
    return fn ? fn(obj, R_OBJ_CMD_ADD_REF, 0, nullptr) : R_ERROR_NOT_SUPPORTED;
}

int r_obj_call_method4(void *obj, int a, int b, void *out)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    return slot<Method3>(obj, R_OBJ_SLOT_INFO)(obj, a, b, out);
}

// Three-argument form of the info slot; r_obj_call_method4 calls the same slot with two ints.
// Unlike that call, a null out is refused here.
int r_obj_get_info(void *obj, int id, void *out)
{
    if (!obj || !out)
        return R_ERROR_NULL_ARG;
    return slot<Ctrl3>(obj, R_OBJ_SLOT_INFO)(obj, id, out);
}

int r_obj_call_method5(void *obj, int a, int b, void *ptr)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    auto fn = slot<Ctrl5>(obj, R_OBJ_SLOT_CONTROL);
    return fn ? fn(obj, a, b, ptr) : R_ERROR_NOT_SUPPORTED;
}

// Packs the arguments into one block and sends it as a control call. Null objects and empty
// control slots are answered by r_obj_call_method5.
int r_obj_new_op(void *obj, void *data, void *object, int value1, int value2, void *buffer)
{
    // The block lives on this stack frame, so the handler may use it only until the call returns.
    R_OBJ_NEW_OP_ARG arg = {data, object, value1, value2, buffer};
    return r_obj_call_method5(obj, R_ALG_PARAMS_CTRL_NEW_OP, 0, &arg);
}

// Answers a question rather than returning a status: a null context and a failed control call both
// read as 0, not available.
int r_obj_available(void *ctx, int cr_class, int alg_id, int flags)
{
    if (!ctx)
        return 0;
    // Starts at 0 so that a handler which succeeds without writing an answer also counts as not
    // available.
    int32_t result = 0;
    R_OBJ_AVAILABLE_ARG arg = {cr_class, alg_id, flags, &result};
    if (slot<Ctrl5>(ctx, R_OBJ_SLOT_CONTROL)(ctx, R_CR_CTX_CTRL_AVAILABLE, 0, &arg) != 0)
        return 0;
    return result;
}

int r_obj_ctrl_get_item(void *obj, int index, unsigned char **data, unsigned int *len)
{
    if (!obj || !data || !len)
        return R_ERROR_NULL_ARG;
    // The handler fills a local item, so *data and *len change only on success and always
    // together.
    R_ITEM item = {0, nullptr};
    const int st = slot<Ctrl5>(obj, R_OBJ_SLOT_CONTROL)(obj, R_ALG_PARAMS_CTRL_GET_DER, index, &item);
    if (st)
        return st;
    *data = item.data;
    *len = item.len;
    return 0;
}

// Returns the same pointer, not a copy, once the object has accepted the extra reference. Null
// means that no reference was taken, so the caller has nothing to give back.
void *r_obj_take_ref(void *obj)
{
    if (!obj)
        return nullptr;
    return slot<Ctrl5>(obj, R_OBJ_SLOT_CONTROL)(obj, R_ALG_PARAMS_CTRL_ADD_REF, 0, nullptr) == 0 ? obj : nullptr;
}

int r_obj_call_method7(void *obj, int a, void *ptr, int b)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    return slot<Method7>(obj, R_OBJ_SLOT_OPERATION)(obj, a, ptr, b);
}

int r_obj_call_extended_op(void *obj, void *arg, void *value)
{
    if (!obj || !value)
        return R_ERROR_NULL_ARG;
    return slot<Extended>(obj, R_OBJ_SLOT_EXTENDED)(obj, arg, value);
}

// Reads an integer control value in two attempts: first directly as an int, then as an item
// holding its bytes. *out is written only on success.
int r_obj_get_ctrl_int(void *obj, int *out)
{
    if (!obj || !out)
        return R_ERROR_NULL_ARG;
    auto fn = slot<Ctrl3>(obj, R_OBJ_SLOT_CTRL);
    int32_t v = 0;
    if (fn(obj, R_OBJ_CMD_INT, &v) == 0) {
        *out = v;
        return 0;
    }
    // Any failure of the direct form leads here, and its status is discarded; the caller sees the
    // status of this second attempt.
    R_ITEM item = {0, nullptr};
    const int st = fn(obj, R_OBJ_CMD_INT_ITEM, &item);
    if (st)
        return st;
    // Only an item of exactly 4 bytes can fill the int32_t; a 2-byte item, for example, gives
    // R_ERROR_NOT_SUPPORTED.
    if (item.len != 4 || !item.data)
        return R_ERROR_NOT_SUPPORTED;
    // The bytes are taken in the machine's own order, and memcpy avoids assuming that item.data is
    // aligned for an int.
    std::memcpy(&v, item.data, 4);
    *out = v;
    return 0;
}

// An explicit lib_ctx takes precedence and obj is then not consulted; obj serves only to supply
// the library context when none is given.
int r_obj_find_resource(void *obj, R_LIB_CTX *lib_ctx, int type, int subtype, unsigned int id_bits, int flags,
                        const void *data, const R_RES_ITEM **out)
{
    if (!out || (!obj && !lib_ctx))
        return R_ERROR_NULL_ARG;
    (void)flags; /* the library context's own filters apply */
    if (!lib_ctx) {
        const int st = slot<Ctrl5>(obj, R_OBJ_SLOT_CONTROL)(obj, R_OBJ_CTRL_LIB_CTX, 0, &lib_ctx);
        if (st)
            return st;
        // A control call can succeed and still leave the context null, so this is tested apart
        // from the status.
        if (!lib_ctx)
            return R_ERROR_NOT_FOUND;
    }
    return R_LIB_CTX_get_resource(lib_ctx, type, subtype, id_bits, data, out);
}

/* ---- keys ---- */

int R_PKEY_new_ef(R_PKEY_CTX *ctx, R_MEM *mem, int key_type, R_PKEY **out)
{
    if (!ctx || !out)
        return R_ERROR_NULL_ARG;
    // The new key is delivered through out, which travels inside the request; the return value is
    // only the handler's status.
    R_PKEY_NEW_REQUEST req = {key_type, mem, out};
    // Called through the key context's own type: a call through a differently
    // typed pointer is undefined.
    using CtxCtrl = int (*)(R_PKEY_CTX *, int, int, void *);
    return slot<CtxCtrl>(ctx, R_OBJ_SLOT_CONTROL)(ctx, R_PKEY_CTX_CTRL_NEW_KEY, 0, &req);
}

int R_PKEY_get_info(R_PKEY *key, int id, void *out)
{
    if (!key)
        return R_ERROR_NULL_ARG;
    using Get = int (*)(R_PKEY *, int, void *, int);
    // Key slots have their own signatures: the getter takes a trailing int, always 0 here, which
    // the setter lacks.
    return slot<Get>(key, R_OBJ_KEY_SLOT_GET_INFO)(key, id, out, 0);
}

int R_PKEY_set_info(R_PKEY *key, int id, const void *value)
{
    if (!key)
        return R_ERROR_NULL_ARG;
    using Set = int (*)(R_PKEY *, int, const void *);
    return slot<Set>(key, R_OBJ_KEY_SLOT_SET_INFO)(key, id, value);
}

// Folds a null key and a failed query into -1, so the reason for a failure is lost; call
// R_PKEY_get_info when the status matters.
int R_PKEY_get_type(R_PKEY *key)
{
    int32_t type = -1;
    return key && R_PKEY_get_info(key, R_PKEY_INFO_ID_TYPE, &type) == 0 ? type : -1;
}

int R_PKEY_get_size(R_PKEY *key)
{
    int32_t size = 0;
    return key && R_PKEY_get_info(key, R_PKEY_INFO_ID_SIZE, &size) == 0 ? size : 0;
}

R_PKEY_CTX *R_PKEY_get_pkey_ctx(R_PKEY *key)
{
    R_PKEY_CTX *ctx = nullptr;
    return key && R_PKEY_get_info(key, R_PKEY_INFO_ID_PKEY_CTX, &ctx) == 0 ? ctx : nullptr;
}

// Accepts a null key and a key without a release slot, doing nothing for either, and returns 0 in
// all cases. Cleanup paths can therefore call it unconditionally.
int R_PKEY_free(R_PKEY *key)
{
    using KeyRelease = int (*)(R_PKEY *);
    if (key && r_obj_slot(key, R_OBJ_KEY_SLOT_RELEASE))
        slot<KeyRelease>(key, R_OBJ_KEY_SLOT_RELEASE)(key);
    return 0;
}

// Duplicates in two steps: an empty key of the same type is made in the source key's context, then
// the source's copy slot fills it. *out is set only when both succeed, and the caller then owns
// the copy.
int R_PKEY_dup_ef(R_PKEY *key, R_MEM *mem, int flags, R_PKEY **out)
{
    if (!key || !out || !r_obj_slot(key, R_OBJ_KEY_SLOT_NEW))
        return R_ERROR_NULL_ARG;
    R_PKEY_CTX *ctx = R_PKEY_get_pkey_ctx(key);
    if (!ctx)
        return R_ERROR_NULL_ARG;
    // Without a memory object from the caller, the copy uses the one the source key reports.
    if (!mem) {
        const int st = R_PKEY_get_info(key, R_PKEY_INFO_ID_MEM, &mem);
        if (st)
            return st;
    }
    R_PKEY *copy = nullptr;
    int st = R_PKEY_new_ef(ctx, mem, R_PKEY_get_type(key), &copy);
    if (st)
        return st;
    using CopyInto = int (*)(R_PKEY *, R_PKEY *, int);
    auto fn = slot<CopyInto>(key, R_OBJ_KEY_SLOT_COPY);
    st = fn ? fn(key, copy, flags) : R_ERROR_NOT_SUPPORTED;
    // The half-made key is still owned here, so it has to be released before the copy status is
    // returned.
    if (st) {
        R_PKEY_free(copy);
        return st;
    }
    *out = copy;
    return 0;
}

/* ---- operation objects from DER algorithm identifiers ---- */

int r_cr_from_algid(R_CR_CTX *ctx, R_MEM *mem, int cr_class, const R_OID_TABLE *oids, const R_ALG_HANDLER_MAP *map,
                    int flags, const unsigned char *der, unsigned int len, unsigned int *consumed, R_ALG_PARAMS **out)
{
    if (!ctx || !der || !out)
        return R_ERROR_NULL_ARG;
    // The argument order changes here: len goes before der, the reverse of this function's own
    // parameters.
    return r_alg_params_new_from_der(ctx, mem, cr_class, oids, map, flags, len, der, consumed, out);
}

// Shared body of the five wrappers below, which differ only in class. The class item supplies the
// table that maps algorithm identifiers, and no handler map or flags are passed. The table is
// fetched before ctx, der and out are checked, so a failed lookup is reported ahead of a null
// argument.
static int from_algid_of_class(int cr_class, R_CR_CTX *ctx, R_MEM *mem, const unsigned char *der, unsigned int len,
                               unsigned int *consumed, R_ALG_PARAMS **out)
{
    const R_OID_TABLE *oids = nullptr;
    const int st = r_res_item_ctrl(r_cr_class_item(cr_class), R_CR_CLASS_CMD_OIDS, &oids);
    if (st)
        return st;
    return r_cr_from_algid(ctx, mem, cr_class, oids, nullptr, 0, der, len, consumed, out);
}

int r_cr_cipher_from_algid(R_CR_CTX *ctx, R_MEM *mem, const unsigned char *der, unsigned int len,
                           unsigned int *consumed, R_ALG_PARAMS **out)
{
    return from_algid_of_class(R_CR_CLASS_CIPHER, ctx, mem, der, len, consumed, out);
}
int r_cr_digest_from_algid(R_CR_CTX *ctx, R_MEM *mem, const unsigned char *der, unsigned int len,
                           unsigned int *consumed, R_ALG_PARAMS **out)
{
    return from_algid_of_class(R_CR_CLASS_DIGEST, ctx, mem, der, len, consumed, out);
}
int r_cr_sig_from_algid(R_CR_CTX *ctx, R_MEM *mem, const unsigned char *der, unsigned int len, unsigned int *consumed,
                        R_ALG_PARAMS **out)
{
    return from_algid_of_class(R_CR_CLASS_SIGNATURE, ctx, mem, der, len, consumed, out);
}
int r_cr_keywrap_from_algid(R_CR_CTX *ctx, R_MEM *mem, const unsigned char *der, unsigned int len,
                            unsigned int *consumed, R_ALG_PARAMS **out)
{
    return from_algid_of_class(R_CR_CLASS_KEY_WRAP, ctx, mem, der, len, consumed, out);
}
int r_cr_kdf_from_algid(R_CR_CTX *ctx, R_MEM *mem, const unsigned char *der, unsigned int len, unsigned int *consumed,
                        R_ALG_PARAMS **out)
{
    return from_algid_of_class(R_CR_CLASS_KDF, ctx, mem, der, len, consumed, out);
}

}  // extern "C"
