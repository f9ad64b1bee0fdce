/*
 * The secret key object: resource (800, 1) and the key generator (800, 3).
 * Every buffer that held key material is zero-filled before it goes back to
 * the memory object, and so is the object itself.
 */
#include "r_skey.h"

#include "source/common/crypto/r_cr_int.h"

#include "crypto_kernel/r_ck_seam.h"

#include "r_lib_ctx.h"
#include "r_rand.h"

#include <cstring>

// The kernel reads key bytes with its own copy of the id.
static_assert(R_SKEY_INFO_ID_BYTES == R_CK_KEY_INFO_BYTES, "the kernel reads key bytes with the public id");

extern "C" {
struct R_SKEY_METHOD;
}

// One secret key. ri_skey_new and ri_skey_dup allocate it zeroed, so a pointer not yet set is null
// and ri_skey_free can take apart a record that was only partly built. The key bytes and the item
// list are allocated from mem, which must therefore outlive the record.
struct R_SKEY {
    const struct R_SKEY_METHOD *method;
    int32_t value;
    R_MEM *mem;
    // Length of key in bytes. wipe_key_bytes passes it on as the size to clear, so the two fields
    // must change together.
    uint32_t key_len;
    unsigned char *key;
    R_LIB_CTX *lib_ctx;
    R_ITEM_LIST *items;
    // The filter and its data are plain pointers: they are stored and handed out as given, and
    // ri_skey_free does not release them.
    const R_RES_FILTER *filter;
    void *filter_data;
    // Attached object on which the record holds one reference, given back in ri_skey_free or when
    // another object takes its place.
    void *object;
    R_ITEM provider_name; /* refers to item (1, 20018) */
};

extern "C" {

// Table through which the public calls reach an implementation. R_SKEY_new_ef takes it from the
// resource item to build a key; later calls use the method pointer kept in the key, so a key stays
// with the table it was built with. The order of the members must match the initialiser of
// kSkeyMethod.
struct R_SKEY_METHOD {
    uint32_t version;
    int (*new_key)(R_LIB_CTX *ctx, const R_RES_ITEM *item, R_MEM *mem, int value, const R_ITEM *key, R_SKEY **out);
    int (*free_key)(R_SKEY *key);
    int (*get_info)(R_SKEY *key, int id, void *out);
    int (*set_info)(R_SKEY *key, int id, const void *in);
    int (*dup)(R_SKEY *key, R_MEM *mem, R_SKEY **out);
};

// Asks the candidate list to prefer the provider named in the key. The name is read from the key
// object through R_SKEY_get_info, not from the filter data argument. Without an object or a list
// there is no preference to apply and the result is 0.
int ri_res_filter_skey_provider(const R_RES_FILTER *, const R_RES_REQUEST *, void *, const void *object,
                                R_RES_CAND_LIST *list)
{
    if (!object || !list)
        return 0;
    R_ITEM name = {0, nullptr};
    const int st =
        R_SKEY_get_info(static_cast<R_SKEY *>(const_cast<void *>(object)), R_SKEY_INFO_ID_PROVIDER_NAME, &name);
    // A key without a provider name is normal and leaves the candidates as they are; other
    // failures are passed on.
    if (st == R_ERROR_NOT_FOUND)
        return 0;
    if (st)
        return st;
    r_res_cand_prefer_provider(list, name.data, name.len);
    return 0;
}

const R_RES_FILTER R_RES_FILTER_skey_provider = {1, "R_RES_FILTER_skey_provider", ri_res_filter_skey_provider, nullptr};

}  // extern "C"

namespace {

using FreeFn = int (*)(void *);
using CtrlFn = int (*)(void *, int, int, void *);

// The attached-object control command that takes a reference.
constexpr int kCtrlTakeReference = 1;

// Calls the release slot found in the object's own method table, because the concrete type of an
// attached object is not known here.
int release_object(void *o)
{
    auto fn = reinterpret_cast<FreeFn>(r_obj_slot(o, R_OBJ_ATTACHED_SLOT_FREE));
    return fn ? fn(o) : R_ERROR_NOT_SUPPORTED;
}

// Takes one more reference through the control slot. The result matters: ri_skey_set_info keeps
// the object only when this returns 0.
int reference_object(void *o)
{
    auto fn = reinterpret_cast<CtrlFn>(r_obj_slot(o, R_OBJ_ATTACHED_SLOT_CTRL));
    return fn ? fn(o, kCtrlTakeReference, 0, nullptr) : R_ERROR_NOT_SUPPORTED;
}

// Clears and frees the current key bytes, then resets both fields, so a second call or a later
// ri_skey_free finds nothing left to release.
void wipe_key_bytes(R_SKEY *k)
{
    if (k->key)
        R_MEM_clear_free(k->mem, k->key, k->key_len);
    k->key = nullptr;
    k->key_len = 0;
}

// Replaces the key bytes with a private copy. A null data pointer is refused even with length 0. A
// non-null pointer with length 0 is accepted and leaves the key without bytes, so a later read of
// R_SKEY_INFO_ID_BYTES gives R_ERROR_NOT_FOUND.
int set_key_bytes(R_SKEY *k, const R_ITEM *in)
{
    if (!in || !in->data)
        return R_ERROR_BAD_VALUE;
    void *copy = nullptr;
    if (in->len) {
        const int st = R_MEM_dup(k->mem, in->data, in->len, &copy);
        if (st)
            return st;
    }
    // The copy is complete before the old bytes are wiped: a failed allocation leaves the old key
    // in place, and the input may point into the key being replaced.
    wipe_key_bytes(k);
    k->key = static_cast<unsigned char *>(copy);
    k->key_len = in->len;
    return 0;
}

}  // namespace

extern "C" {

// Releases what the record holds and then the record itself, which must go last because its fields
// are needed until then. The failure paths of ri_skey_new and ri_skey_dup end here too.
static int ri_skey_free(R_SKEY *k)
{
    if (!k)
        return 0;
    if (k->object)
        release_object(k->object);
    r_item_list_free(k->items);
    wipe_key_bytes(k);
    if (k->lib_ctx)
        R_LIB_CTX_delete(k->lib_ctx);
    R_MEM *mem = k->mem;
    /* The record held the key's length and the pointers to its material. */
    R_MEM_clear_free(mem, k, sizeof *k);
    return 0;
}

// Reads one value; the id decides which type out must point to. Pointers handed out are borrowed:
// key bytes, for example, stay valid until the key is replaced, removed or freed.
static int ri_skey_get_info(R_SKEY *k, int id, void *out)
{
    if (!k || !out)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_SKEY_INFO_ID_BYTES: {
        if (!k->key)
            return R_ERROR_NOT_FOUND;
        auto *o = static_cast<R_ITEM *>(out);
        o->data = k->key;
        o->len = k->key_len;
        return 0;
    }
    case R_SKEY_INFO_ID_MEM: *static_cast<R_MEM **>(out) = k->mem; return 0;
    case R_SKEY_INFO_ID_LIB_CTX: *static_cast<R_LIB_CTX **>(out) = k->lib_ctx; return 0;
    case R_SKEY_INFO_ID_PROVIDER_FILTER: *static_cast<const R_RES_FILTER **>(out) = k->filter; return 0;
    case R_SKEY_INFO_ID_FILTER_DATA: *static_cast<void **>(out) = k->filter_data; return 0;
    case R_SKEY_INFO_ID_ITEMS: *static_cast<R_ITEM_LIST **>(out) = k->items; return 0;
    case R_SKEY_INFO_ID_OBJECT: *static_cast<void **>(out) = k->object; return 0;
    // An id without a field of its own is looked up in the item list under the pair (1, id), the
    // same pair ri_skey_set_info stores it with.
    default: return r_item_list_get_item(k->items, 1, id, nullptr, static_cast<R_ITEM *>(out), 0);
    }
}

static int ri_skey_set_info(R_SKEY *k, int id, const void *in)
{
    if (!k)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_SKEY_INFO_ID_BYTES: return set_key_bytes(k, static_cast<const R_ITEM *>(in));
    case R_SKEY_INFO_ID_PROVIDER_NAME: {
        const auto *v = static_cast<const R_ITEM *>(in);
        if (!v || (!v->data && v->len))
            return R_ERROR_NULL_ARG;
        int st = r_item_list_add(k->items, 1, id, 0, v->data, static_cast<int>(v->len), R_ITEM_COPY | R_ITEM_REPLACE);
        if (st)
            return st;
        // The list made its own copy of the name. The record is looked up again so that
        // provider_name refers to that copy and not to the caller's buffer, which may be gone
        // after this call.
        R_ITEM_RECORD *stored = nullptr;
        if ((st = r_item_list_find(k->items, 1, id, nullptr, &stored, 0)) != 0)
            return st;
        k->provider_name.data = stored->data;
        k->provider_name.len = static_cast<unsigned int>(stored->len);
        k->filter = &R_RES_FILTER_skey_provider;
        k->filter_data = &k->provider_name;
        return 0;
    }
    case R_SKEY_INFO_ID_PROVIDER_FILTER: k->filter = static_cast<const R_RES_FILTER *>(in); return 0;
    case R_SKEY_INFO_ID_FILTER_DATA: k->filter_data = const_cast<void *>(in); return 0;
    case R_SKEY_INFO_ID_OBJECT: {
        if (!in)
            return R_ERROR_NULL_ARG;
        void *o = const_cast<void *>(in);
        if (k->object)
            release_object(k->object);
        k->object = nullptr;
        // The field stays null while the reference is taken, so a failure leaves the key without
        // an object instead of with one it holds no reference on.
        const int st = reference_object(o);
        if (st == 0)
            k->object = o;
        return st;
    }
    case R_SKEY_INFO_ID_REMOVE: {
        if (!in)
            return R_ERROR_NULL_ARG;
        int32_t which;
        std::memcpy(&which, in, sizeof which);
        // Key bytes live in their own field and not in the item list, so they are wiped here.
        // Removing them from a key that has none also returns 0.
        if (which == R_SKEY_INFO_ID_BYTES) {
            wipe_key_bytes(k);
            return 0;
        }
        return r_item_list_remove(k->items, 1, which);
    }
    default: {
        const auto *v = static_cast<const R_ITEM *>(in);
        if (!v || (!v->data && v->len))
            return R_ERROR_NULL_ARG;
        /* Settings of a secret key may be secret too: wiped when released. */
        return r_item_list_add(k->items, 1, id, 0, v->data, static_cast<int>(v->len),
                               R_ITEM_COPY | R_ITEM_COPY_WIPE | R_ITEM_REPLACE);
    }
    }
}

static int ri_skey_new(R_LIB_CTX *ctx, const R_RES_ITEM *item, R_MEM *mem, int value, const R_ITEM *key, R_SKEY **out);

// Builds a second key with its own item list and key bytes, in the given memory object or, when
// that is null, in the source's. Each step runs only while st is 0, and one exit frees the
// unfinished copy, so *out is written on success alone.
static int ri_skey_dup(R_SKEY *k, R_MEM *mem, R_SKEY **out)
{
    if (!k || !out)
        return R_ERROR_NULL_ARG;
    if (!mem)
        mem = k->mem;
    void *p = nullptr;
    int st = R_MEM_zalloc(mem, sizeof(R_SKEY), &p);
    if (st)
        return st;
    auto *n = static_cast<R_SKEY *>(p);
    n->method = k->method;
    n->value = k->value;
    n->mem = mem;
    n->items = r_item_list_new(mem);
    if (!n->items)
        st = R_ERROR_ALLOC_FAILURE;
    if (!st && k->lib_ctx)
        st = R_LIB_CTX_get_snapshot(k->lib_ctx, &n->lib_ctx);
    if (!st && !r_item_list_merge(n->items, k->items, mem, R_ITEM_COPY))
        st = R_ERROR_ALLOC_FAILURE;
    // The name must refer to the new key's own list; a pointer copied from the source would dangle
    // once the source is freed.
    if (!st) {
        R_ITEM_RECORD *name = nullptr;
        if (r_item_list_find(n->items, 1, R_SKEY_INFO_ID_PROVIDER_NAME, nullptr, &name, 0) == 0) {
            n->provider_name.data = name->data;
            n->provider_name.len = static_cast<unsigned int>(name->len);
        }
    }
    if (!st && k->object) {
        using DupFn = int (*)(void *, void **);
        // The attached object is duplicated through its own slot, not shared. An object without
        // that slot fails the whole duplication.
        auto fn = reinterpret_cast<DupFn>(r_obj_slot(k->object, R_OBJ_ATTACHED_SLOT_DUP));
        st = fn ? fn(k->object, &n->object) : R_ERROR_NOT_SUPPORTED;
    }
    // set_key_bytes allocates from n->mem, the memory object that later wipes and frees these
    // bytes.
    if (!st && k->key) {
        R_ITEM v = {k->key_len, k->key};
        st = set_key_bytes(n, &v);
    }
    if (st) {
        ri_skey_free(n);
        return st;
    }
    *out = n;
    return 0;
}

static const R_SKEY_METHOD kSkeyMethod = {1,          ri_skey_new, ri_skey_free, ri_skey_get_info, ri_skey_set_info,
                                          ri_skey_dup};

static int ri_skey_new(R_LIB_CTX *ctx, const R_RES_ITEM *item, R_MEM *mem, int value, const R_ITEM *key, R_SKEY **out)
{
    if (!ctx || !out)
        return R_ERROR_NULL_ARG;
    void *p = nullptr;
    int st = R_MEM_zalloc(mem, sizeof(R_SKEY), &p);
    if (st)
        return st;
    auto *k = static_cast<R_SKEY *>(p);
    k->mem = mem;
    k->value = value;
    const void *table = nullptr;
    // The table is chosen before the first step that jumps to the failure path, since that path
    // frees the record through k->method.
    if (item && R_RES_ITEM_get_impl(item, &table) == 0 && table)
        k->method = static_cast<const R_SKEY_METHOD *>(table);
    else
        k->method = &kSkeyMethod;
    k->items = r_item_list_new(mem);
    if (!k->items)
        st = R_ERROR_ALLOC_FAILURE;
    if (!st)
        st = R_LIB_CTX_get_snapshot(ctx, &k->lib_ctx);
    if (!st && key)
        st = ri_skey_set_info(k, R_SKEY_INFO_ID_BYTES, key);
    if (st) {
        k->method->free_key(k);
        return st;
    }
    *out = k;
    return 0;
}

/* ---- key generation, resource (800, 3) ---- */

static bool is_mac_alg(int alg)
{
    // Decides whether ri_skey_generate creates a MAC or a cipher operation. For example 285, 287
    // and 306 are taken as MACs, while 290 is treated as a cipher.
    return alg == 243 || alg == 246 || (alg >= 285 && alg <= 289) || alg == 306;
}

// Draws random bytes and stores them as the key. Length 0 means the length the algorithm itself
// reports. The random source is the caller's or, without one, the default of a crypto context
// created here.
static int ri_skey_generate(R_SKEY *k, void *, R_CR *random, int alg, unsigned int len)
{
    if (!k)
        return R_ERROR_NULL_ARG;
    // With neither an algorithm nor a length there is nothing to derive the key size from.
    if (alg == 0 && len == 0)
        return R_ERROR_BAD_LENGTH;
    R_CR_CTX *cctx = nullptr;
    bool own_ctx = false;
    R_CR *rnd = random;
    int st = 0;
    // One more reference is taken on the context of the caller's random object, so the
    // R_CR_CTX_free at the end is balanced in this branch as it is for a context created here.
    if (random) {
        st = R_CR_get_info(random, R_CR_INFO_ID_CR_CTX, &cctx);
        if (!st && cctx && cctx->method && cctx->method->ctrl)
            st = cctx->method->ctrl(cctx, R_CR_CTX_CTRL_ADD_REF, 0, nullptr);
        if (st)
            return st;
    } else {
        if ((st = R_CR_CTX_new_ef(k->lib_ctx, k->mem, &cctx)) != 0)
            return st;
        if ((st = R_CR_CTX_get_info(cctx, R_CR_CTX_INFO_ID_DEFAULT_RANDOM, &rnd)) != 0) {
            R_CR_CTX_free(cctx);
            return st;
        }
    }
    own_ctx = true;
    R_CR *op = nullptr;
    const bool mac = is_mac_alg(alg);
    // The operation is created even when a length was given, so an algorithm the context cannot
    // supply fails before random bytes are drawn.
    st = R_CR_new_ef(cctx, k->mem, mac ? R_CR_CLASS_MAC : R_CR_CLASS_CIPHER, alg, 0, &op);
    if (!st && len == 0) {
        int n = 0;
        st = R_CR_get_info(op, mac ? R_CR_INFO_ID_MAC_LEN : R_CR_INFO_ID_KEY_LEN, &n);
        len = static_cast<unsigned int>(n);
    }
    // An XTS key is two keys of equal size joined together, so an odd length cannot be split and
    // is refused.
    const bool xts = alg >= 20007 && alg <= 20009;
    if (!st && xts && (len & 1))
        st = R_ERROR_BAD_VALUE;
    void *buf = nullptr;
    if (!st && len)
        st = R_MEM_alloc(k->mem, len, &buf);
    if (!st) {
        auto *b = static_cast<unsigned char *>(buf);
        // Other algorithms get one draw, XTS at most two. With len 64 the first 32 bytes are
        // compared with the last 32: if they are equal the loop draws again, and a second equal
        // pair ends with R_ERROR_FAILED.
        for (int attempt = 0; attempt < (xts ? 2 : 1); ++attempt) {
            unsigned int got = 0;
            st = R_CR_random_bytes(rnd, len, b, &got);
            // A short draw counts as a failure, because the rest of the buffer would not hold
            // random bytes.
            if (!st && got != len)
                st = R_ERROR_FAILED;
            if (st || !xts || std::memcmp(b, b + len / 2, len / 2) != 0)
                break;
            st = R_ERROR_FAILED; /* equal halves: one more draw */
        }
    }
    if (!st) {
        R_ITEM v = {len, static_cast<unsigned char *>(buf)};
        st = ri_skey_set_info(k, R_SKEY_INFO_ID_BYTES, &v);
    }
    /* The draw held key material: wiped before it is freed. */
    if (buf)
        R_MEM_clear_free(k->mem, buf, len);
    R_CR_free(op);
    if (own_ctx)
        R_CR_CTX_free(cctx);
    return st;
}

static int skey_item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    return r_res_item_method_default(item, cmd, out);
}

/* One implementation serves every value a key is requested with. */
const R_RES_ITEM r_skey_item = {R_SKEY_RES_TYPE,         R_SKEY_RES_OBJECT, 0,       0,
                                &r_res_provider_default, skey_item_method,  nullptr, &kSkeyMethod};

using R_SKEY_GEN_FN = int (*)(R_SKEY *, void *, R_CR *, int, unsigned int);
// The generator's table. R_SKEY_generate casts the resource's implementation pointer to this very
// type, so an item registered under R_SKEY_RES_GENERATE must have the same layout.
static const struct {
    uint32_t version;
    R_SKEY_GEN_FN generate;
} kSkeyGen = {1, ri_skey_generate};
const R_RES_ITEM r_skey_gen_item = {R_SKEY_RES_TYPE,         R_SKEY_RES_GENERATE, 0,       0,
                                    &r_res_provider_default, skey_item_method,    nullptr, &kSkeyGen};

/* ---- public functions ---- */

int R_SKEY_new_ef(R_LIB_CTX *lib_ctx, R_MEM *mem, int value, const R_ITEM *key, R_SKEY **out)
{
    if (!lib_ctx || !out)
        return R_ERROR_NULL_ARG;
    const R_RES_ITEM *item = nullptr;
    // The built-in item (identifier 0) serves every value; the value goes to
    // its constructor.
    int st = R_LIB_CTX_get_resource(lib_ctx, R_SKEY_RES_TYPE, R_SKEY_RES_OBJECT, 0, nullptr, &item);
    if (st)
        return st;
    // The memory object is settled before the constructor runs, because ri_skey_new allocates from
    // it and keeps it for the key's whole life.
    if (!mem && (st = r_lib_ctx_get_memory(lib_ctx, R_LIB_CTX_INFO_MEM, &mem)) != 0)
        return st;
    const void *table = nullptr;
    if ((st = R_RES_ITEM_get_impl(item, &table)) != 0)
        return st;
    return static_cast<const R_SKEY_METHOD *>(table)->new_key(lib_ctx, item, mem, value, key, out);
}

int R_SKEY_free(R_SKEY *key)
{
    // A null key, or one without a table, is ignored and the result is 0.
    if (key && key->method)
        key->method->free_key(key);
    return 0;
}

int R_SKEY_get_info(R_SKEY *key, int id, void *out)
{
    if (!key || !key->method || !out)
        return R_ERROR_NULL_ARG;
    return key->method->get_info(key, id, out);
}

int R_SKEY_set_info(R_SKEY *key, int id, const void *in)
{
    if (!key || !key->method)
        return R_ERROR_NULL_ARG;
    return key->method->set_info(key, id, in);
}

int R_SKEY_dup_ef(R_SKEY *key, R_MEM *mem, R_SKEY **out)
{
    if (!key || !key->method || !out)
        return R_ERROR_NULL_ARG;
    return key->method->dup(key, mem, out);
}

int R_SKEY_generate(R_LIB_CTX *lib_ctx, R_SKEY *key, R_CR *random, int alg_id, unsigned int len)
{
    // lib_ctx serves to find the generator; the generator itself creates its crypto context from
    // the library context kept in the key.
    if (!lib_ctx || !key)
        return R_ERROR_NULL_ARG;
    const R_RES_ITEM *item = nullptr;
    int st = R_LIB_CTX_get_resource(lib_ctx, R_SKEY_RES_TYPE, R_SKEY_RES_GENERATE, 0, nullptr, &item);
    if (st)
        return st;
    const void *table = nullptr;
    if ((st = R_RES_ITEM_get_impl(item, &table)) != 0)
        return st;
    return static_cast<const decltype(kSkeyGen) *>(table)->generate(key, nullptr, random, alg_id, len);
}

}  // extern "C"
