// The MAC algorithm object (kind 7): a digest context over the "hmac" or
// "gmac aes fast hash" record, its resource items, and the direct MAC steps
// on an operation object that the password-based derivations call.
#include <cstring>

#include "crypto_kernel/core/r_key_view.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_obj.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"
#include "crypto_kernel/gcm/r_ck_gcm.h"
#include "crypto_kernel/mac/r_ck_mac.h"
#include "crypto_kernel/provider/r_cr_class.h"

namespace {

// Wraps a digest context running HMAC or GMAC in the algorithm object's operations: create, copy,
// key, stream, one-shot, verify and info. The resource list ties each algorithm number to a MAC
// record and, for HMAC, a digest; r_ck_mac_new builds the object's state from such an entry.
// Callers reach the operations through the kind table, as the direct functions at the end do for
// update and final. An object has to be keyed and initialised before data goes in, and the MAC
// length is read once at creation and kept in the state.
const int32_t kGmacAlg = 306;

struct MacState {
    // Points into the static table built by r_ck_mac_res_items, so it is not freed with the
    // object.
    const R_CK_MAC_INFO *info;
    // Lies in the same block as this state after r_ck_mac_new, but is a separate copy after
    // r_ck_mac_dup.
    R_CK_DIGEST_CTX *ctx;
    uint32_t mac_len;
};

// The state's part of its block: the MAC context follows at a 16-byte
// boundary (as a block of its own would be).
constexpr uint32_t kStateHead = (sizeof(MacState) + 15u) & ~15u;

MacState *state_of(R_KALG *obj)
{
    return obj != nullptr ? static_cast<MacState *>(obj->impl_ctx) : nullptr;
}

// Digest calls return kernel codes while this object returns R_ERROR values, so results pass
// through here before they leave.
int status(int kernel)
{
    return kernel == 0 ? 0 : r_mem_error_to_status(kernel);
}

// The record whose name and block length the object reports.
const R_CK_DIGEST_IMPL *reported_record(R_KALG *obj, const MacState *s)
{
    // GMAC has no digest beneath it and answers with its own record; an HMAC object answers with
    // that of its digest.
    if (obj->alg_id == kGmacAlg || s->info == nullptr || s->info->digest == nullptr)
        return s->info != nullptr ? s->info->mac() : nullptr;
    return s->info->digest();
}

// The saved form is the algorithm number in four big-endian bytes, then the context's state. GMAC,
// 306, starts with 00 00 01 32.
int mac_get_state(R_KALG *obj, MacState *s, R_ITEM *out)
{
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    uint32_t len = 0;
    int rc = r_ck_digest_ctx_get_state(s->ctx, nullptr, &len, 0);
    if (rc != 0)
        return status(rc);
    // A null data pointer asks for the size only.
    if (out->data == nullptr) {
        out->len = 4 + len;
        return 0;
    }
    if (out->len < 4 + len)
        return R_ERROR_BUFFER_TOO_SMALL;
    ri_store_be32(out->data, (uint32_t)obj->alg_id);
    rc = r_ck_digest_ctx_get_state(s->ctx, out->data + 4, &len, out->len - 4);
    if (rc == 0)
        out->len = 4 + len;
    return status(rc);
}

int mac_set_state(R_KALG *obj, MacState *s, const R_ITEM *in)
{
    if (in == nullptr)
        return R_ERROR_NULL_ARG;
    // There must be at least one byte of state after the four-byte number, which also keeps len -
    // 4 from wrapping.
    if (in->data == nullptr || in->len <= 4)
        return R_ERROR_BAD_DATA;
    // Stops a state saved under one algorithm from being loaded into an object for another.
    if (ri_load_be32(in->data) != (uint32_t)obj->alg_id)
        return R_ERROR_INVALID_STATE;
    return status(r_ck_digest_ctx_set_state(s->ctx, in->data + 4, nullptr, in->len - 4));
}

// The return value says whether the check could run and *result says whether the MAC matched, so
// callers must look at both. The compute function supplies the MAC, either by finishing a stream
// or in one shot.
int verify_with(MacState *s, const unsigned char *expected, unsigned int expected_len, int *result,
                int (*compute)(MacState *, unsigned char *, void *), void *arg)
{
    if (result == nullptr || (expected == nullptr && expected_len != 0))
        return R_ERROR_NULL_ARG;
    *result = R_ERROR_FAILED;
    // A wrong length counts as a mismatch, not an error, and returns before the MAC is computed; a
    // streamed MAC is then left unfinished.
    if (expected_len != s->mac_len)
        return 0;
    // Room for the longest MAC used here; a record with a longer one would need a larger buffer.
    unsigned char mac[64];
    const int rc = compute(s, mac, arg);
    if (rc == 0) {
        unsigned char diff = 0;
        // Differences are collected over all bytes with no early exit, so the time taken does not
        // show where the first one is.
        for (unsigned int i = 0; i < expected_len; i++)
            diff |= (unsigned char)(mac[i] ^ expected[i]);
        if (diff == 0)
            *result = 0;
    }
    r_mem_cleanse(mac, sizeof(mac));
    return status(rc);
}

// Carries the message through the untyped argument of verify_with; compute_final needs none, as
// its data is already in the context.
struct OneShot {
    const unsigned char *in;
    unsigned int len;
};
int compute_final(MacState *s, unsigned char *mac, void *)
{
    return r_ck_digest_ctx_final(s->ctx, mac);
}
int compute_oneshot(MacState *s, unsigned char *mac, void *arg)
{
    const auto *o = static_cast<const OneShot *>(arg);
    return r_ck_digest_ctx_digest(s->ctx, o->in, o->len, mac);
}

// Handles the output length for one-shot and final. Without a buffer it reports the MAC length and
// sets query, and the caller returns with the context untouched. With a buffer, *out_len is its
// capacity: GMAC needs 16, so 12 is refused.
int check_out(const MacState *s, unsigned char *out, unsigned int *out_len, bool *query)
{
    if (out_len == nullptr)
        return R_ERROR_NULL_ARG;
    *query = out == nullptr;
    if (*query) {
        *out_len = s->mac_len;
        return 0;
    }
    if (*out_len < s->mac_len)
        return R_ERROR_BUFFER_TOO_SMALL;
    return 0;
}

struct MacAlg {
    int32_t id;
    // Also used by r_ck_mac_res_items to decide between the GMAC and HMAC records.
    int32_t digest;  // 0 for GMAC
};
const MacAlg kMacAlgs[] = {{245, 4},   {243, 64},  {285, 165}, {246, 162}, {286, 163}, {287, 164}, {288, 160},
                           {289, 161}, {314, 171}, {315, 172}, {316, 173}, {317, 174}, {306, 0}};

}  // namespace

extern "C" {

// Gives the digest behind an HMAC algorithm: 285 leads to the choice for 165. GMAC and unknown
// numbers both give null.
const R_CK_DIGEST_CHOICE *ri_hmac_digest_choice(int mac_alg_id)
{
    for (const MacAlg &a : kMacAlgs)
        if (a.id == mac_alg_id && a.digest != 0)
            return ri_digest_choice_by_alg(a.digest);
    return nullptr;
}

int r_ck_mac_new(R_KALG *obj, const R_RES_ITEM *item)
{
    if (obj == nullptr || item == nullptr)
        return R_ERROR_NULL_ARG;
    const void *info = nullptr;
    int rc = r_res_item_get_info(item, &info);
    if (rc != 0)
        return rc;
    if (info == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    // The state and the MAC context share one block, the object's own room
    // when it was sized for them; the context's construction clears its part.
    const auto *mac_info = static_cast<const R_CK_MAC_INFO *>(info);
    uint32_t ctx_size = 0;
    // With no memory passed in, this call only reports the size the context needs.
    r_ck_digest_ctx_construct(nullptr, mac_info->mac(), nullptr, &ctx_size, obj->mem);
    void *block = nullptr;
    // On a 64-bit build MacState takes 24 bytes, which rounds up to 32, so the context starts 32
    // bytes into the block. ri_mac_res_method reports the same sum as the state size, and the two
    // must stay in step.
    rc = r_kalg_state_alloc(obj, kStateHead + ctx_size, 0, &block);
    if (rc != 0)
        return status(rc);
    MacState *s = static_cast<MacState *>(block);
    // Leaves s->ctx null, which the error path relies on if construction fails.
    std::memset(s, 0, kStateHead);
    s->info = mac_info;
    rc = r_ck_digest_ctx_construct(&s->ctx, s->info->mac(), static_cast<unsigned char *>(block) + kStateHead, &ctx_size,
                                   obj->mem);
    // Set after construction, which clears the context's part and would drop flags set earlier.
    if (rc == 0)
        s->ctx->flags |= R_CK_DIGEST_CTX_F_ALLOCATED | R_CK_DIGEST_CTX_F_HELD;
    // The digest has to be in place before the length is asked for, since HMAC takes its MAC
    // length from it. GMAC skips this step.
    if (rc == 0 && s->info->digest != nullptr)
        rc =
            r_ck_digest_ctx_info_value(s->ctx, R_CK_DI_SET_INNER, 0, const_cast<R_CK_DIGEST_IMPL *>(s->info->digest()));
    int v = 0;
    if (rc == 0)
        rc = r_ck_digest_ctx_get_info(s->ctx, R_CK_DI_DIGEST_LEN, &v, nullptr);
    if (rc != 0) {
        // The context goes first, while its memory is still there; then the block is wiped and
        // handed back. The object's impl_ctx is not set until everything has succeeded.
        r_ck_digest_ctx_free(s->ctx);
        r_mem_cleanse(block, kStateHead + ctx_size);
        r_kalg_state_release(obj, block);
        return status(rc);
    }
    s->mac_len = (uint32_t)v;
    obj->impl_ctx = s;
    return 0;
}

// Wipes only the state's head, leaving the context's part to its own free function, and clears
// impl_ctx so that a second call does nothing.
void r_ck_mac_free(R_KALG *obj)
{
    MacState *s = state_of(obj);
    if (s == nullptr)
        return;
    r_ck_digest_ctx_free(s->ctx);
    r_mem_cleanse(s, kStateHead);
    r_kalg_state_release(obj, s);
    obj->impl_ctx = nullptr;
}

// The target must already have been created. The copy is made before the target's context is
// freed, so on failure the target stays as it was.
int r_ck_mac_dup(R_KALG *src, R_KALG *dst, const void *)
{
    MacState *s = state_of(src), *d = state_of(dst);
    if (s == nullptr || s->ctx == nullptr)
        return R_ERROR_INVALID_STATE;
    if (d == nullptr)
        return R_ERROR_INVALID_STATE;
    R_CK_DIGEST_CTX *copy = nullptr;
    const int rc = r_ck_digest_ctx_dup(&copy, s->ctx);
    if (rc != 0)
        return status(rc);
    r_ck_digest_ctx_free(d->ctx);
    d->ctx = copy;
    d->info = s->info;
    d->mac_len = s->mac_len;
    return 0;
}

// Sets a key if one is given and then restarts the MAC. A null key means another message under the
// current key, which for HMAC only restores the saved ipad state.
int r_ck_mac_init_key(R_KALG *obj, const unsigned char *key, unsigned int key_len)
{
    MacState *s = state_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    if (key != nullptr) {
        const int rc = r_ck_digest_ctx_get_info_arg(s->ctx, const_cast<unsigned char *>(key), (int)key_len);
        if (rc != 0)
            return status(rc);
    }
    return status(r_ck_digest_ctx_init(s->ctx));
}

int r_ck_mac_init(R_KALG *obj, const void *args)
{
    const auto *a = static_cast<const R_CR_INIT_KEYED *>(args);
    // No arguments or no key object means a restart with the key already set.
    if (a == nullptr || a->key == nullptr)
        return r_ck_mac_init_key(obj, nullptr, 0);
    R_ITEM raw = {0, nullptr};
    const int rc = r_ctx_get_info(static_cast<R_SKEY *>(a->key), R_CK_KEY_INFO_BYTES, &raw);
    if (rc != 0)
        return rc;
    // A key object that yields no bytes is treated as an explicit empty key. Passing its null
    // pointer on would keep the previous key instead.
    static const unsigned char kEmpty[1] = {0};
    return r_ck_mac_init_key(obj, raw.data != nullptr ? raw.data : kEmpty, raw.len);
}

int r_ck_mac(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len)
{
    MacState *s = state_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    bool query = false;
    int rc = check_out(s, out, out_len, &query);
    if (rc != 0 || query)
        return rc;
    rc = r_ck_digest_ctx_digest(s->ctx, in, len, out);
    // Updated from capacity to the actual length only on success.
    if (rc == 0)
        *out_len = s->mac_len;
    return status(rc);
}

int r_ck_mac_update(R_KALG *obj, const unsigned char *in, unsigned int len)
{
    MacState *s = state_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    return status(r_ck_digest_ctx_update(s->ctx, in, len));
}

// Ends the stream. After a real final the object needs a new init before more data, but a length
// query leaves the stream open.
int r_ck_mac_final(R_KALG *obj, unsigned char *out, unsigned int *out_len)
{
    MacState *s = state_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    bool query = false;
    int rc = check_out(s, out, out_len, &query);
    if (rc != 0 || query)
        return rc;
    rc = r_ck_digest_ctx_final(s->ctx, out);
    if (rc == 0)
        *out_len = s->mac_len;
    return status(rc);
}

// Finishes the stream begun with init and update and compares the result instead of returning it.
int r_ck_mac_verify_final(R_KALG *obj, const unsigned char *expected, unsigned int expected_len, int *result)
{
    MacState *s = state_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    return verify_with(s, expected, expected_len, result, compute_final, nullptr);
}

int r_ck_mac_verify(R_KALG *obj, const unsigned char *in, unsigned int len, const unsigned char *expected,
                    unsigned int expected_len, int *result)
{
    MacState *s = state_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    OneShot o = {in, len};
    return verify_with(s, expected, expected_len, result, compute_oneshot, &o);
}

int r_ck_mac_get_info(R_KALG *obj, int id, void *out)
{
    MacState *s = state_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    // Looked up for every item, so an object without a usable record refuses all of them, even
    // those that do not use rec.
    const R_CK_DIGEST_IMPL *rec = reported_record(obj, s);
    if (rec == nullptr)
        return R_ERROR_INVALID_STATE;
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case 30023: return mac_get_state(obj, s, static_cast<R_ITEM *>(out));
    // The name comes from the MAC record, so for HMAC it does not show the digest.
    case 30027: *static_cast<const char **>(out) = s->ctx->impl->name; return 0;
    case R_CR_INFO_ID_MAC_LEN: *static_cast<uint32_t *>(out) = s->mac_len; return 0;
    case R_CR_INFO_ID_BLOCK_LEN: {
        int v = 0;
        // Asked of the reported record and not of the context, so HMAC gives its digest's block
        // length.
        const int rc = r_ck_digest_method_get_info(rec, nullptr, R_CK_DI_BLOCK_LEN, &v, nullptr);
        if (rc != 0)
            return status(rc);
        *static_cast<uint32_t *>(out) = (uint32_t)v;
        return 0;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int r_ck_mac_set_info(R_KALG *obj, int id, const void *value)
{
    MacState *s = state_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    switch (id) {
    case 30023: return mac_set_state(obj, s, static_cast<const R_ITEM *>(value));
    case 44004: {
        const auto *iv = static_cast<const R_ITEM *>(value);
        if (iv == nullptr || iv->data == nullptr)
            return R_ERROR_NULL_ARG;
        // The length is checked here because the GMAC item behind set_iv always copies 12 bytes
        // and sees no length.
        if (obj->alg_id == kGmacAlg && iv->len != 12)
            return R_ERROR_BAD_LENGTH;
        int rc = r_ck_digest_ctx_set_iv(s->ctx, iv->data, (int)iv->len);
        // The restart loads the new IV, so anything fed in earlier is dropped; set the IV before
        // the first update.
        if (rc == 0)
            rc = r_ck_digest_ctx_init(s->ctx);
        return status(rc);
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// The operations are stored under one generic pointer type and must be cast back to their real
// signature before a call. Signing and verifying share the update function, as they differ only in
// the last step.
const R_CK_KIND_TABLE r_ck_mac_kind_table = {
    R_CK_KIND_TABLE_V1,
    R_CK_KIND_MAC,
    r_ck_mac_new,
    r_ck_mac_free,
    r_ck_mac_dup,
    r_ck_mac_get_info,
    r_ck_mac_set_info,
    r_ck_mac_init,
    {reinterpret_cast<R_CK_OP>(&r_ck_mac), reinterpret_cast<R_CK_OP>(&r_ck_mac_update),
     reinterpret_cast<R_CK_OP>(&r_ck_mac_final), reinterpret_cast<R_CK_OP>(&r_ck_mac_verify),
     reinterpret_cast<R_CK_OP>(&r_ck_mac_update), reinterpret_cast<R_CK_OP>(&r_ck_mac_verify_final), nullptr, nullptr},
};

int ri_mac_res_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (item == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    const auto *info = static_cast<const R_CK_MAC_INFO *>(item->impl);
    // The kind and record answers come first: every search for a MAC
    // object asks for the kind, which needs no digest record chosen.
    switch (cmd) {
    case R_CK_ITEM_CMD_KIND_TABLE: *static_cast<const void **>(out) = &r_ck_mac_kind_table; return 0;
    case R_CK_ITEM_CMD_IMPL_REC: *static_cast<const void **>(out) = info; return 0;
    case R_KALG_ITEM_CMD_STATE_SIZE: {
        uint32_t ctx_size = 0;
        // Needs only the record and creates nothing, so the size is known before an object exists.
        r_ck_digest_ctx_construct(nullptr, info->mac(), nullptr, &ctx_size, nullptr);
        *static_cast<uint32_t *>(out) = kStateHead + ctx_size;
        return 0;
    }
    default: break;
    }
    // HMAC answers with the digest's own lengths, since its MAC is as long as the digest's output;
    // GMAC answers from its own record.
    const R_CK_DIGEST_IMPL *rec = info->digest != nullptr ? info->digest() : info->mac();
    int v = 0;
    switch (cmd) {
    case R_CK_ITEM_CMD_MAC_BLK:
    case R_CK_ITEM_CMD_MAC_LEN: {
        const int rc = r_ck_digest_method_get_info(
            rec, nullptr, cmd == R_CK_ITEM_CMD_MAC_BLK ? R_CK_DI_BLOCK_LEN : R_CK_DI_DIGEST_LEN, &v, nullptr);
        if (rc != 0)
            return status(rc);
        *static_cast<uint32_t *>(out) = (uint32_t)v;
        return 0;
    }
    case R_CK_ITEM_CMD_METHOD:
        // GMAC runs no digest: there is no record to give.
        if (info->digest == nullptr)
            return R_ERROR_NOT_SUPPORTED;
        *static_cast<const void **>(out) = rec;
        return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int ri_mac_res_match(const R_RES_ITEM *, const void *data)
{
    // A search without a key accepts any entry.
    if (data == nullptr)
        return 0;
    // Any key object whose raw bytes can be read: control 20014 through the
    // object's own control slot must succeed and give the bytes.
    using CtrlFn = int (*)(void *, int, void *);
    auto fn = reinterpret_cast<CtrlFn>(r_obj_slot(data, R_OBJ_SLOT_CTRL));
    R_ITEM raw = {0, nullptr};
    return fn != nullptr && fn(const_cast<void *>(data), R_CK_KEY_INFO_BYTES, &raw) == 0 && raw.data != nullptr
               ? 0
               : R_ERROR_NOT_SUPPORTED;
}

// Builds the table on the first call and returns the same one afterwards. Everything is static
// because the items point into infos and list points into items.
const R_RES_ITEM *const *r_ck_mac_res_items(void)
{
    constexpr size_t n = sizeof kMacAlgs / sizeof kMacAlgs[0];
    static R_CK_MAC_INFO infos[n];
    static R_RES_ITEM items[n];
    // One more than the 13 algorithms, for the null that ends the list.
    static const R_RES_ITEM *list[n + 1];
    // A static's initialiser runs once, even if several threads make the first call together.
    static const bool built = [] {
        for (size_t i = 0; i < n; ++i) {
            if (kMacAlgs[i].digest == 0) {
                infos[i] = {ri_impl_gmac_aes_fast_hash, nullptr, nullptr};
            } else {
                // The result is used unchecked, so a digest number added to kMacAlgs must be one
                // this lookup knows.
                const R_CK_DIGEST_CHOICE *c = ri_digest_choice_by_alg(kMacAlgs[i].digest);
                infos[i] = {ri_impl_hmac, c->select, c->list};
            }
            items[i] = {R_RES_TYPE_ALG_IMPL,      kMacAlgs[i].id,    0x80000084u,      0,
                        &r_res_provider_software, ri_mac_res_method, ri_mac_res_match, &infos[i]};
            list[i] = &items[i];
        }
        list[n] = nullptr;
        return true;
    }();
    (void)built;
    return list;
}

// ------------------------------------------------------------ direct MAC

int r_ck_digest_direct_init(R_CR *cr, void *key)
{
    if (cr == nullptr)
        return R_ERROR_NULL_ARG;
    R_KALG *obj = r_ck_obj(cr);
    // Looks at the method's class, because the kind table may not be chosen until the object is
    // initialised.
    if (obj->method == nullptr || obj->method->kind != R_CR_CLASS_MAC)
        return R_ERROR_BAD_TYPE;
    R_CR_INIT_KEYED args = {1, key};
    return r_cr_class_init(obj, nullptr, &args);
}

int r_ck_digest_direct_update(R_CR *cr, const unsigned char *data, unsigned int len)
{
    if (cr == nullptr || (data == nullptr && len != 0))
        return R_ERROR_NULL_ARG;
    R_KALG *obj = r_ck_obj(cr);
    const R_CK_KIND_TABLE *k = r_ck_kind_of(obj);
    // No kind table yet means that init has not been run on this object.
    if (k == nullptr)
        return R_ERROR_INIT_NOT_CALLED;
    if (k->kind != R_CK_KIND_MAC)
        return R_ERROR_BAD_TYPE;
    R_CK_OP op = r_ck_kind_slot(k, R_CK_SLOT_UPDATE);
    if (op == nullptr)
        return R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED;
    // Casts back to the signature the update function really has; calling through the generic type
    // would be undefined.
    return reinterpret_cast<R_CK_OP_UPDATE>(op)(obj, data, len);
}

// Passes a null out on to the final slot, where r_ck_mac_final takes it as a length query and
// leaves the stream open.
int r_ck_digest_direct_final(R_CR *cr, unsigned char *out, unsigned int *out_len)
{
    if (cr == nullptr || out_len == nullptr)
        return R_ERROR_NULL_ARG;
    R_KALG *obj = r_ck_obj(cr);
    const R_CK_KIND_TABLE *k = r_ck_kind_of(obj);
    if (k == nullptr)
        return R_ERROR_INIT_NOT_CALLED;
    if (k->kind != R_CK_KIND_MAC)
        return R_ERROR_BAD_TYPE;
    R_CK_OP op = r_ck_kind_slot(k, R_CK_SLOT_FINAL);
    if (op == nullptr)
        return R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED;
    return reinterpret_cast<R_CK_OP_FINAL>(op)(obj, out, out_len);
}

}  // extern "C"
