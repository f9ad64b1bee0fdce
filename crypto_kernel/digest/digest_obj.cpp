// The digest algorithm object (kind 3): a digest context over the record
// the algorithm's selector picks for this processor, state save and restore,
// candidate selection, and the digest resource items.
#include <cstring>

#include "crypto_kernel/digest/r_ck_digest.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"
#include "crypto_kernel/kind/r_ck_kind.h"

namespace {

enum { E_NOT_INIT = 1001, E_FORMAT = 1002, E_NO_SAVE = 1004, E_UNSUPPORTED = 1401, E_BAD_FORMAT = 1403 };
enum {
    F_NEW = 1401,
    F_GET_INFO = 1402,
    F_SET_INFO = 1403,
    F_GET_STATE = 1404,
    F_SET_STATE = 1405,
    F_DIGEST = 1406,
    F_UPDATE = 1407,
    F_FINAL = 1408,
};

// What impl_ctx of a digest object points to. choice is borrowed from the resource item, ctx
// starts out inside the same block, and initialised gates digest, update, final and state export,
// which report E_NOT_INIT while it is 0.
struct DigestState {
    const R_CK_DIGEST_CHOICE *choice;
    R_CK_DIGEST_CTX *ctx;
    int32_t initialised;
};

// The state's part of its block: the context follows at a 16-byte boundary
// (as a block of its own would be).
constexpr uint32_t kStateHead = (sizeof(DigestState) + 15u) & ~15u;

DigestState *state_of(R_KALG *obj)
{
    return obj != nullptr ? static_cast<DigestState *>(obj->impl_ctx) : nullptr;
}

int status(int kernel)
{
    return kernel == 0 ? 0 : r_mem_error_to_status(kernel);
}

// Read from the record in use rather than from the selector, because ri_digest_select_by_index may
// have put another record in place.
uint32_t digest_len(const DigestState *s)
{
    return s->ctx->impl->digest_len;
}

/* Whether the context's driver begins the next message itself once it has
 * written a digest (the Merkle-Damgard drivers do), so that no second
 * reset is needed. */
bool restarts_at_final(const DigestState *s)
{
    // Drivers are told apart by address. Others, such as the Keccak, null and MD2 drivers, give
    // false and get an explicit r_ck_digest_ctx_init after a digest.
    const R_CK_DIGEST_DRIVER *d = s->ctx->impl->driver;
    return d == &ri_drv_md64_be || d == &ri_drv_md64_le || d == &ri_drv_md128;
}

// On entry *out_len is the room in out: for SHA-256, 31 is refused and 32 accepted. A null out
// only asks for the length, and *query tells the caller to stop there with success.
int check_out(const DigestState *s, unsigned char *out, unsigned int *out_len, bool *query)
{
    if (out_len == nullptr)
        return R_ERROR_NULL_ARG;
    *query = out == nullptr;
    if (*query) {
        *out_len = digest_len(s);
        return 0;
    }
    return *out_len < digest_len(s) ? R_ERROR_BUFFER_TOO_SMALL : 0;
}

}  // namespace

extern "C" {

int r_ck_digest_new(R_KALG *obj, const R_RES_ITEM *item)
{
    if (obj == nullptr || item == nullptr)
        return R_ERROR_NULL_ARG;
    // The digest items' own information record is their choice record.
    const void *info = nullptr;
    // Items with the digest method carry the choice record in impl, so it is taken directly. Other
    // items are asked for their information record, which must also be an R_CK_DIGEST_CHOICE, as
    // it is cast to one below.
    int rc = item->method == ri_digest_res_method ? 0 : r_res_item_get_info(item, &info);
    if (rc == 0 && item->method == ri_digest_res_method)
        info = item->impl;
    if (rc == 0 && info == nullptr)
        rc = R_ERROR_NOT_SUPPORTED;
    if (rc != 0)
        return r_ck_report(obj, E_FORMAT, F_NEW, rc);
    // The state and the context of the chosen record share one block (the
    // context at a 16-byte boundary, as a block of its own would be).
    const auto *choice = static_cast<const R_CK_DIGEST_CHOICE *>(info);
    const R_CK_DIGEST_IMPL *impl = choice->select();
    // With 8-byte pointers DigestState takes 24 bytes, and (24 + 15) & ~15 gives 32.
    const uint32_t head = kStateHead;
    uint32_t ctx_size = 0;
    // With no context pointer and no buffer this call only works out ctx_size, which is needed
    // before the block can be allocated.
    r_ck_digest_ctx_construct(nullptr, impl, nullptr, &ctx_size, obj->mem);
    void *block = nullptr;
    // Not zeroed here: the context's construction clears its own part. The
    // object's own room takes the block when it was sized for it.
    rc = r_kalg_state_alloc(obj, head + ctx_size, 0, &block);
    if (rc != 0)
        return status(rc);
    DigestState *s = static_cast<DigestState *>(block);
    // Clearing the head makes ctx null and initialised 0; the failure path below reads s->ctx,
    // which must not be leftover memory if construction stops early.
    std::memset(s, 0, head);
    s->choice = choice;
    rc = r_ck_digest_ctx_construct(&s->ctx, impl, static_cast<unsigned char *>(block) + head, &ctx_size, obj->mem);
    if (rc == 0)
        s->ctx->flags |= R_CK_DIGEST_CTX_F_ALLOCATED | R_CK_DIGEST_CTX_F_HELD;
    if (rc == 0 && s->choice->default_param != nullptr)
        rc = r_ck_digest_ctx_info_value(s->ctx, R_CK_DI_SET_CIPHER, 0, const_cast<void *>(s->choice->default_param()));
    // The order matters: the context lies inside the block, so it is freed first, then the whole
    // block is wiped, then released. impl_ctx has not been set yet, so the object is not left
    // pointing at the released block.
    if (rc != 0) {
        r_ck_digest_ctx_free(s->ctx);
        r_mem_cleanse(block, head + ctx_size);
        r_kalg_state_release(obj, block);
        return status(rc);
    }
    obj->impl_ctx = s;
    return 0;
}

void r_ck_digest_free(R_KALG *obj)
{
    DigestState *s = state_of(obj);
    if (s == nullptr)
        return;
    r_ck_digest_ctx_free(s->ctx);
    r_kalg_state_release(obj, s);
    obj->impl_ctx = nullptr;
}

// Copies the running digest by exporting the source's state and importing it into dst, which must
// already have its own state from r_ck_digest_new. Going through the exported form, rather than
// copying memory, lets the two objects use different records of one algorithm.
int r_ck_digest_dup(R_KALG *src, R_KALG *dst, const void *)
{
    DigestState *s = state_of(src), *d = state_of(dst);
    if (s == nullptr || d == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    int rc = r_ck_digest_ctx_init(d->ctx);
    if (rc != 0)
        return status(rc);
    d->initialised = 1;
    uint32_t len = 0;
    rc = r_ck_digest_ctx_get_state(s->ctx, nullptr, &len, 0);
    if (rc != 0)
        return status(rc);
    unsigned char *tmp = nullptr;
    // At least one byte is requested so that a state of length 0 still gets a buffer.
    rc = r_mem_alloc(reinterpret_cast<void **>(&tmp), len > 0 ? len : 1, src->mem, R_MEM_FLAG_ZERO);
    if (rc == 0)
        rc = r_ck_digest_ctx_get_state(s->ctx, tmp, &len, len);
    if (rc == 0)
        rc = r_ck_digest_ctx_set_state(d->ctx, tmp, nullptr, len);
    if (tmp != nullptr)
        ri_mem_clear_free(tmp, len > 0 ? len : 1, src->mem);
    return status(rc);
}

int r_ck_digest_init(R_KALG *obj, const void *)
{
    DigestState *s = state_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    const int rc = r_ck_digest_ctx_init(s->ctx);
    if (rc != 0)
        return status(rc);
    s->initialised = 1;
    return 0;
}

// One-shot digest, done as update then final on the running context. It does not restart first, so
// bytes given earlier to r_ck_digest_update are part of the result.
int r_ck_digest(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len)
{
    DigestState *s = state_of(obj);
    if (s == nullptr || !s->initialised)
        return r_ck_report(obj, E_NOT_INIT, F_DIGEST, R_ERROR_INIT_NOT_CALLED);
    bool query = false;
    // Checked before any input is taken in: after a length query or a short buffer the running
    // digest is unchanged and the call can be repeated with the same input.
    int rc = check_out(s, out, out_len, &query);
    if (rc != 0 || query)
        return rc;
    rc = r_ck_digest_ctx_update(s->ctx, in, len);
    if (rc == 0)
        rc = r_ck_digest_ctx_final(s->ctx, out);
    if (rc != 0)
        return status(rc);
    *out_len = digest_len(s);
    // The digest is already delivered, so a failed reset does not turn the call into an error; it
    // clears initialised, and a following digest, update or final reports E_NOT_INIT.
    if (!restarts_at_final(s) && r_ck_digest_ctx_init(s->ctx) != 0)
        s->initialised = 0;
    return 0;
}

int r_ck_digest_update(R_KALG *obj, const unsigned char *in, unsigned int len)
{
    DigestState *s = state_of(obj);
    if (s == nullptr || !s->initialised)
        return r_ck_report(obj, E_NOT_INIT, F_UPDATE, R_ERROR_INIT_NOT_CALLED);
    return status(r_ck_digest_ctx_update(s->ctx, in, len));
}

int r_ck_digest_final(R_KALG *obj, unsigned char *out, unsigned int *out_len)
{
    DigestState *s = state_of(obj);
    if (s == nullptr || !s->initialised)
        return r_ck_report(obj, E_NOT_INIT, F_FINAL, R_ERROR_INIT_NOT_CALLED);
    bool query = false;
    int rc = check_out(s, out, out_len, &query);
    if (rc != 0 || query)
        return rc;
    rc = r_ck_digest_ctx_final(s->ctx, out);
    if (rc != 0)
        return status(rc);
    *out_len = digest_len(s);
    // Here the result of the reset is the return value, so a non-zero status can come after out
    // and *out_len were written.
    return restarts_at_final(s) ? 0 : status(r_ck_digest_ctx_init(s->ctx));
}

// Writes a 0x03 byte, the algorithm id as four big-endian bytes, then the context's state. For id
// 162 the header is 03 00 00 00 a2, and the total is 5 + len.
int r_ck_digest_get_state(R_KALG *obj, R_ITEM *out)
{
    DigestState *s = state_of(obj);
    if (s == nullptr || !s->initialised)
        return r_ck_report(obj, E_NOT_INIT, F_GET_STATE, R_ERROR_INIT_NOT_CALLED);
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    if (!(s->ctx->impl->flags & R_CK_DIGEST_F_STATE))
        return r_ck_report(obj, E_NO_SAVE, F_GET_STATE, R_ERROR_NOT_SUPPORTED);
    uint32_t len = 0;
    int rc = r_ck_digest_ctx_get_state(s->ctx, nullptr, &len, 0);
    if (rc != 0)
        return status(rc);
    if (out->data == nullptr) {
        out->len = 5 + len;
        return 0;
    }
    if (out->len < 5 + len)
        return R_ERROR_BUFFER_TOO_SMALL;
    out->data[0] = 0x03;
    ri_store_be32(out->data + 1, (uint32_t)obj->alg_id);
    rc = r_ck_digest_ctx_get_state(s->ctx, out->data + 5, &len, out->len - 5);
    if (rc == 0)
        out->len = 5 + len;
    return status(rc);
}

int r_ck_digest_set_state(R_KALG *obj, const R_ITEM *in)
{
    DigestState *s = state_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    // A fresh object is begun here, so the caller need not call r_ck_digest_init before restoring
    // a state.
    if (!s->initialised) {
        const int rc = r_ck_digest_ctx_init(s->ctx);
        if (rc != 0)
            return status(rc);
        s->initialised = 1;
    }
    if (in == nullptr)
        return R_ERROR_NULL_ARG;
    // The null and length tests come first because the header bytes are read after them; a length
    // of 5 would be a header with no state. The id must match: a SHA-256 state (162) is refused by
    // a SHA-224 object (165).
    if (in->data == nullptr || in->len <= 5 || in->data[0] != 0x03 ||
        ri_load_be32(in->data + 1) != (uint32_t)obj->alg_id)
        return r_ck_report(obj, E_BAD_FORMAT, F_SET_STATE, R_ERROR_INVALID_STATE);
    return status(r_ck_digest_ctx_set_state(s->ctx, in->data + 5, nullptr, in->len - 5));
}

// Puts a context over the candidate at this position of the choice's list in place. An object in
// use begins a new message; its progress is not carried over. For SHA-1 the list holds two
// records, so 0 and 1 are valid and 2 is refused.
int ri_digest_select_by_index(R_KALG *obj, int index)
{
    DigestState *s = state_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    if (s->choice->list == nullptr)
        return R_ERROR_NOT_IMPLEMENTED;
    int count = 0;
    const R_CK_DIGEST_IMPL *const *list = s->choice->list(&count);
    if (index < 0 || index >= count || list[index] == nullptr)
        return R_ERROR_NOT_IMPLEMENTED;
    int rc = r_ck_digest_ctx_new(&s->ctx, list[index], obj->mem);
    if (rc == 0 && s->initialised)
        rc = r_ck_digest_ctx_init(s->ctx);
    return status(rc);
}

int r_ck_digest_get_info(R_KALG *obj, int id, void *out)
{
    DigestState *s = state_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case 30023: return r_ck_digest_get_state(obj, static_cast<R_ITEM *>(out));
    case 30025:
    case 35002: {
        int cursor = 0;
        if (obj->values == nullptr)
            return R_ERROR_NOT_FOUND;
        return r_item_list_get_item(obj->values, 3, id, &cursor, static_cast<R_ITEM *>(out), 0);
    }
    case 30027: *static_cast<const char **>(out) = s->ctx->impl->name; return 0;
    case 36101: *static_cast<R_CK_DIGEST_CTX **>(out) = s->ctx; return 0;
    // The selector's current pick, which can differ from the record in use after
    // ri_digest_select_by_index.
    case 36102: *static_cast<const R_CK_DIGEST_IMPL **>(out) = s->choice->select(); return 0;
    case R_CR_INFO_ID_MAC_LEN: *static_cast<uint32_t *>(out) = s->ctx->impl->digest_len; return 0;
    case R_CR_INFO_ID_BLOCK_LEN: *static_cast<uint32_t *>(out) = s->ctx->impl->block_len; return 0;
    default: return r_ck_report(obj, E_UNSUPPORTED, F_GET_INFO, R_ERROR_NOT_SUPPORTED);
    }
}

int r_ck_digest_set_info(R_KALG *obj, int id, const void *value)
{
    DigestState *s = state_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    switch (id) {
    case 30013:
        if (value == nullptr)
            return R_ERROR_NULL_ARG;
        return ri_digest_select_by_index(obj, *static_cast<const int *>(value));
    case 30023: return r_ck_digest_set_state(obj, static_cast<const R_ITEM *>(value));
    case 30025:
    case 44004: {
        const auto *it = static_cast<const R_ITEM *>(value);
        if (it == nullptr)
            return R_ERROR_NULL_ARG;
        const unsigned int want = id == 30025 ? 128 : 32;
        if (it->len != want || it->data == nullptr)
            return R_ERROR_BAD_LENGTH;
        // The context takes the value first, and only an accepted value is recorded. A value set
        // as 44004 is stored under 35002, the id to read it back with. Without a value list there
        // is nothing to read back.
        int rc = status(r_ck_digest_ctx_info_value(s->ctx, id == 30025 ? 20 : 21, (int)it->len, it->data));
        if (rc == 0 && obj->values != nullptr)
            rc = r_item_list_add(obj->values, 3, id == 30025 ? 30025 : 35002, R_CK_ITEM_BYTES, it->data, (int)it->len,
                                 18);
        return rc;
    }
    default: return r_ck_report(obj, E_UNSUPPORTED, F_SET_INFO, R_ERROR_NOT_SUPPORTED);
    }
}

static int digest_kind_init(R_KALG *obj, const void *args)
{
    return r_ck_digest_init(obj, args);
}

// The first three operation slots hold functions of different signatures cast to R_CK_OP; a caller
// must cast each back to its real type before calling it.
const R_CK_KIND_TABLE r_ck_digest_kind_table = {
    R_CK_KIND_TABLE_V1,
    R_CK_KIND_DIGEST,
    r_ck_digest_new,
    r_ck_digest_free,
    r_ck_digest_dup,
    r_ck_digest_get_info,
    r_ck_digest_set_info,
    digest_kind_init,
    {reinterpret_cast<R_CK_OP>(&r_ck_digest), reinterpret_cast<R_CK_OP>(&r_ck_digest_update),
     reinterpret_cast<R_CK_OP>(&r_ck_digest_final), nullptr, nullptr, nullptr, nullptr, nullptr},
};

int ri_digest_res_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (item == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    const auto *choice = static_cast<const R_CK_DIGEST_CHOICE *>(item->impl);
    switch (cmd) {
    case R_CK_ITEM_CMD_KIND_TABLE: *static_cast<const void **>(out) = &r_ck_digest_kind_table; return 0;
    case R_CK_ITEM_CMD_IMPL_REC: *static_cast<const void **>(out) = choice; return 0;
    case R_CK_ITEM_CMD_DIGEST_LEN: *static_cast<uint32_t *>(out) = choice->select()->digest_len; return 0;
    case R_CK_ITEM_CMD_DIGEST_BLK: *static_cast<uint32_t *>(out) = choice->select()->block_len; return 0;
    case R_CK_ITEM_CMD_METHOD: *static_cast<const void **>(out) = choice->select(); return 0;
    // Must give the same size as r_ck_digest_new works out, so that room set aside in the object
    // fits the block; both add kStateHead to the sizing call's result.
    case R_KALG_ITEM_CMD_STATE_SIZE: {
        uint32_t ctx_size = 0;
        r_ck_digest_ctx_construct(nullptr, choice->select(), nullptr, &ctx_size, nullptr);
        *static_cast<uint32_t *>(out) = kStateHead + ctx_size;
        return 0;
    }
    default: return R_ERROR_BAD_TYPE;
    }
}

const R_RES_ITEM *const *r_ck_digest_res_items(void)
{
    // An id listed here needs a case in ri_digest_choice_by_alg; otherwise its item would carry a
    // null choice, which ri_digest_res_method dereferences.
    static const int32_t kIds[] = {4, 64, 165, 162, 163, 164, 160, 161, 171, 172, 173, 174, 50001};
    constexpr size_t n = sizeof kIds / sizeof kIds[0];
    static R_RES_ITEM items[n];
    static const R_RES_ITEM *list[n + 1];
    // A function-local static is initialised once, even with several threads, so the tables are
    // complete before a caller gets list.
    static const bool built = [] {
        for (size_t i = 0; i < n; ++i) {
            items[i] = {R_RES_TYPE_ALG_IMPL,  kIds[i], kIds[i] == 50001 ? 0u : 0x80000000u, 0, &r_res_provider_software,
                        ri_digest_res_method, nullptr, ri_digest_choice_by_alg(kIds[i])};
            list[i] = &items[i];
        }
        list[n] = nullptr;
        return true;
    }();
    (void)built;
    return list;
}

}  // extern "C"
