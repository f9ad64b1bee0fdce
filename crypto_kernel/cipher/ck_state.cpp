// Saving, restoring, duplicating and moving a running cipher object.
//
// The saved state is a byte string: a header (version, algorithm, direction,
// provider name) that the crypto API layer reads to bind the object, then
// the body: the object's flags and padding mode, its input buffer and held
// output when it has them, and the implementation context's exported state
// (key copy and mode state, never a key schedule). Integers are big-endian.
#include <cstring>

#include "crypto_kernel/aes/r_aes_alg.h"
#include "crypto_kernel/cipher/r_ck_cipher.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_kalg.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_res_int.h"
#include "crypto_kernel/legacy/r_legacy.h"

namespace {

// Carries a cipher in mid-stream into a byte string and back, into a second object, or onto
// another implementation. All of these rest on the context's own export and import, and add what
// the object itself holds: flags, padding mode and the two buffers with their fill counts. Saving
// writes header and body, while restoring expects the body alone. Exports held in temporary memory
// contain key bytes, so duplication and switching wipe them on success and on failure alike.
constexpr unsigned char kVersion = 2;
// The widths are 1 + 4 + 1 + 4 bytes; the name with its terminating zero comes after them.
constexpr uint32_t kHeaderFixed = 10; /* version, algorithm, direction, name length */
constexpr uint32_t kObjectFixed = 9;  /* flags, padding mode, input-buffer byte */
constexpr int kFuncSave = 1313;
constexpr int kFuncRestore = 1314;
constexpr int kReasonShort = 10;

// Hands the status back, so that a caller can report and return in one expression. An object
// without a reporting method just returns it.
int report(R_KALG *obj, int reason, int func, int status)
{
    if (obj && obj->method && obj->method->report_error)
        obj->method->report_error(obj, 1, reason, func);
    return status;
}

int kst(int s)
{
    return s ? r_mem_error_to_status(s) : 0;
}

void put32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
uint32_t get32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// An empty string stands in when any link to the name is absent, so the saved name always takes at
// least its terminating zero.
const char *provider_name(R_KALG *obj)
{
    const R_RES_ITEM *item = obj->impl_item;
    return item && item->provider && item->provider->name ? item->provider->name : "";
}

// Exports a context's state into a fresh buffer of the object's memory.
int export_ctx(R_KALG *obj, R_CK_CIPHER_CTX *ctx, unsigned char **buf, uint32_t *len)
{
    uint32_t n = 0;
    int s = ri_cipher_ctx_get_state(ctx, nullptr, &n, 0);
    if (s)
        return s;
    void *p = nullptr;
    // A size of zero still allocates one byte, so success always yields a buffer.
    if ((s = r_mem_alloc(&p, n ? n : 1, obj->mem, 0)) != 0)
        return s;
    *buf = static_cast<unsigned char *>(p);
    if ((s = ri_cipher_ctx_get_state(ctx, *buf, &n, n)) != 0) {
        r_mem_cleanse(*buf, n);
        r_mem_free(*buf, obj->mem);
        *buf = nullptr;
        return s;
    }
    *len = n;
    return 0;
}

// The exported state holds the raw key: it is wiped before it is freed.
void drop_export(R_KALG *obj, unsigned char *buf, uint32_t len)
{
    if (!buf)
        return;
    r_mem_cleanse(buf, len);
    r_mem_free(buf, obj->mem);
}

// Candidate records of an algorithm, in the order of its candidate list.
const R_CK_CIPHER_IMPL *const *candidates_for(int32_t alg)
{
    int mode = 0;
    unsigned int key_len = 0;
    if (ri_aes_alg_mode(alg, &mode, &key_len) == 0) {
        const R_CK_CIPHER_INFO *info = ri_aes_cipher_info(mode, key_len);
        return info && info->list ? info->list(nullptr) : nullptr;
    }
    struct Row {
        int32_t alg;
        const R_CK_CIPHER_IMPL *const *(*list)(int *);
    };
    static const Row kRows[] = {
        {29, ri_list_des_ecb},     {31, ri_list_des_cbc},    {30, ri_list_des_cfb64},  {45, ri_list_des_ofb64},
        {32, ri_list_des3_ecb},    {33, ri_list_des3_ecb},   {43, ri_list_des3_cbc},   {44, ri_list_des3_cbc},
        {60, ri_list_des3_cfb64},  {61, ri_list_des3_cfb64}, {62, ri_list_des3_ofb64}, {63, ri_list_des3_ofb64},
        {38, ri_list_rc2_ecb},     {37, ri_list_rc2_cbc},    {98, ri_list_rc2_cbc},    {118, ri_list_rc5_32_cbc},
        {120, ri_list_rc5_32_cbc}, {5, ri_list_rc4},
    };
    for (const Row &r : kRows)
        if (r.alg == alg)
            return r.list(nullptr);
    return nullptr;
}

}  // namespace

extern "C" {

// Serves both as size query and as save: null item->data only sets item->len. Saving does not
// change the object, and a state not initialised or already finished is refused.
int r_ck_cipher_get_state(R_KALG *obj, R_ITEM *item)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    if (!st)
        return R_ERROR_INVALID_STATE;
    if (!(st->flags & R_CK_CF_INIT) || (st->flags & R_CK_CF_FINISHED))
        return report(obj, R_CR_ALG_ERR_INIT_NOT_CALLED, kFuncSave, R_ERROR_INIT_NOT_CALLED);
    if (!item)
        return report(obj, R_CR_ALG_ERR_CIPHER_NULL_ARG, kFuncSave, R_ERROR_NULL_ARG);
    if (!(st->ctx->impl->flags & R_CK_IMPL_F_STATE_IO))
        return report(obj, R_CR_ALG_ERR_SAVE_STATE_NOT_SUPPORTED, kFuncSave, R_ERROR_NOT_SUPPORTED);
    const char *name = provider_name(obj);
    const uint32_t L = static_cast<uint32_t>(std::strlen(name)) + 1;
    // The final 1 is the held-output byte, which kObjectFixed leaves out. With an empty name and
    // no buffers this gives 10 + 1 + 9 + 1 = 21; a 16-byte input buffer adds 20 for its bytes and
    // its count.
    uint32_t fixed = kHeaderFixed + L + kObjectFixed + 1;
    if (st->in_buf)
        fixed += st->in_size + 4;
    if (st->held_buf)
        fixed += st->held_size + 4;
    uint32_t body = 0;
    if (!item->data) {
        const int s = ri_cipher_ctx_get_state(st->ctx, nullptr, &body, 0);
        if (s)
            return kst(s);
        item->len = fixed + body;
        return 0;
    }
    if (item->len < fixed)
        return R_ERROR_BUFFER_TOO_SMALL;
    // The context goes in first, behind the space left for the rest, because only this call can
    // still fail. The fields before it are written once it has succeeded.
    int s = ri_cipher_ctx_get_state(st->ctx, item->data + fixed, &body, item->len - fixed);
    if (s == R_CK_E_BUF_SMALL)
        return R_ERROR_BUFFER_TOO_SMALL;
    if (s)
        return kst(s);
    unsigned char *p = item->data;
    *p++ = kVersion;
    put32(p, static_cast<uint32_t>(obj->alg_id));
    p += 4;
    *p++ = (st->flags & R_CK_CF_ENCRYPT) ? 1 : 0;
    put32(p, L);
    p += 4;
    std::memcpy(p, name, L);
    p += L;
    put32(p, st->flags);
    put32(p + 4, st->pad_mode);
    p += 8;
    *p++ = st->in_buf ? 1 : 0;
    if (st->in_buf) {
        // The buffer is saved at its full size and not just up to the fill count, so the place of
        // every later field follows from the buffer sizes alone. The held output is treated the
        // same way.
        std::memcpy(p, st->in_buf, st->in_size);
        put32(p + st->in_size, st->buffered);
        p += st->in_size + 4;
    }
    *p++ = st->held_buf ? 1 : 0;
    if (st->held_buf) {
        std::memcpy(p, st->held_buf, st->held_size);
        put32(p + st->held_size, st->held);
    }
    item->len = fixed + body;
    return 0;
}

// Restores the body of a saved state. A body that is refused after the
// object's buffers were rebuilt leaves the object uninitialised, so that it
// cannot run on a half-restored state.
int r_ck_cipher_set_state(R_KALG *obj, const R_ITEM *item)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    if (!st)
        return R_ERROR_INVALID_STATE;
    // Ten bytes also cover the smallest readable body: flags, mode, and the two buffer bytes at
    // offsets 8 and 9.
    if (!item || !item->data || item->len < kHeaderFixed)
        return report(obj, kReasonShort, kFuncRestore, R_ERROR_INVALID_STATE);
    const unsigned char *b = item->data;
    const uint32_t len = item->len;
    const uint32_t flags = get32(b);
    if (!(flags & R_CK_CF_INIT) || (flags & R_CK_CF_FINISHED))
        return report(obj, R_CR_ALG_ERR_INIT_NOT_CALLED, kFuncRestore, R_ERROR_INIT_NOT_CALLED);
    const uint32_t mode = get32(b + 4);
    // The old flags are kept for the refusal path, which puts them back without the initialised
    // and running bits.
    const uint32_t keep = st->flags;
    // The padding record decides the buffers: it is installed from the
    // restored flags with the in-progress flag held back.
    r_ck_cipher_free_buffers(obj);
    // The stealing and random-padding bits are not taken from the saved word; of the three bits
    // masked here, only the running bit is put back at the end.
    st->flags = flags & ~(R_CK_CF_RUNNING | R_CK_CF_CTS | R_CK_CF_PAD_RANDOM);
    st->pad_mode = 0;
    int s = r_ck_cipher_set_padding(obj, mode);
    auto refuse = [&](int status) {
        r_ck_cipher_free_buffers(obj);
        st->flags = keep & ~(R_CK_CF_INIT | R_CK_CF_RUNNING);
        return status;
    };
    if (s)
        return refuse(s);
    uint32_t pos = kObjectFixed - 1;
    uint32_t buffered = 0, held = 0;
    if (b[pos++] == 1) {
        // The size comes from the buffer just rebuilt, never from the string. The comparison also
        // demands one byte beyond the count, because the held-output byte must follow.
        if (!st->in_buf || len <= pos + st->in_size + 4)
            return refuse(report(obj, kReasonShort, kFuncRestore, R_ERROR_INVALID_STATE));
        buffered = get32(b + pos + st->in_size);
        // A count above the buffer size would later index past its end.
        if (buffered > st->in_size)
            return refuse(report(obj, kReasonShort, kFuncRestore, R_ERROR_INVALID_STATE));
        std::memcpy(st->in_buf, b + pos, st->in_size);
        pos += st->in_size + 4;
    }
    if (pos >= len)
        return refuse(report(obj, kReasonShort, kFuncRestore, R_ERROR_INVALID_STATE));
    if (b[pos++] == 1) {
        if (!st->held_buf || len <= pos + st->held_size + 4)
            return refuse(report(obj, kReasonShort, kFuncRestore, R_ERROR_INVALID_STATE));
        held = get32(b + pos + st->held_size);
        if (held > st->held_size)
            return refuse(report(obj, kReasonShort, kFuncRestore, R_ERROR_INVALID_STATE));
        std::memcpy(st->held_buf, b + pos, st->held_size);
        pos += st->held_size + 4;
    }
    if (pos >= len)
        return refuse(report(obj, kReasonShort, kFuncRestore, R_ERROR_INVALID_STATE));
    // Whatever is left belongs to the context, which must have at least one byte.
    uint32_t used = 0;
    if ((s = ri_cipher_ctx_set_state(st->ctx, b + pos, &used, len - pos)) != 0)
        return refuse(kst(s));
    // A state that travelled without its key leaves an unkeyed object.
    if (!(st->ctx->keying_flags & R_CK_CTX_KEYED))
        return refuse(report(obj, R_CR_ALG_ERR_CIPHER_NO_KEY, kFuncRestore, R_ERROR_INIT_NOT_CALLED));
    // The counts are set only after every check has passed, so a refused body does not publish
    // them.
    st->buffered = buffered;
    st->held = held;
    int32_t key_len = 0;
    if (r_ck_cipher_get_info(obj, R_CR_INFO_ID_KEY_LEN, &key_len) == 0)
        st->key_len = static_cast<uint32_t>(key_len);
    // The running bit comes last, once buffers, context and counts agree.
    st->flags |= flags & R_CK_CF_RUNNING;
    return 0;
}

// Passes the context through a temporary export, then rebuilds the buffers in dst at the source's
// sizes and copies their full contents. Both implementations must support export, and neither
// object's pointers to buffers are shared.
int r_ck_cipher_dup(R_KALG *src, R_KALG *dst, const void *)
{
    R_CK_CIPHER_STATE *a = r_ck_cipher_state(src);
    R_CK_CIPHER_STATE *b = r_ck_cipher_state(dst);
    if (!a || !b)
        return R_ERROR_INVALID_STATE;
    if (!(a->ctx->impl->flags & R_CK_IMPL_F_STATE_IO) || !(b->ctx->impl->flags & R_CK_IMPL_F_STATE_IO))
        return R_ERROR_NOT_IMPLEMENTED;
    unsigned char *buf = nullptr;
    uint32_t n = 0;
    int s = export_ctx(src, a->ctx, &buf, &n);
    if (s == 0) {
        uint32_t used = 0;
        s = ri_cipher_ctx_set_state(b->ctx, buf, &used, n);
    }
    drop_export(src, buf, n);
    if (s)
        return kst(s);
    r_ck_cipher_free_buffers(dst);
    // A size of 0 stands for a buffer the source does not have.
    if ((s = r_ck_cipher_install_buffers(dst, a->in_buf ? a->in_size : 0, a->held_buf ? a->held_size : 0)) != 0)
        return s;
    if (a->in_buf)
        std::memcpy(b->in_buf, a->in_buf, a->in_size);
    if (a->held_buf)
        std::memcpy(b->held_buf, a->held_buf, a->held_size);
    b->flags = a->flags;
    b->key_len = a->key_len;
    b->block = a->block;
    b->buffered = a->buffered;
    b->held = a->held;
    b->pad_mode = a->pad_mode;
    b->pad = a->pad;
    if (a->random) {
        // The generator is shared by reference, not copied. The new reference is taken before the
        // old one is released, so that a generator both objects already share cannot be dropped to
        // nothing in between.
        if ((s = r_kalg_ctrl(reinterpret_cast<R_KALG *>(a->random), R_KALG_CTRL_ADD_REF, 0, nullptr)) != 0)
            return s;
        if (b->random)
            r_ck_cr_free(b->random);
        b->random = a->random;
    }
    return 0;
}

// Counts n from zero: with three candidates, 0 to 2 select one, and 3 stops on the terminating
// null and is refused. Flags, buffers and counts stay as they are, since only the context changes.
int r_ck_cipher_switch_impl(R_KALG *obj, int n)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    if (!st)
        return R_ERROR_INVALID_STATE;
    const R_CK_CIPHER_IMPL *const *list = candidates_for(obj->alg_id);
    if (!list || n < 0)
        return R_ERROR_NOT_IMPLEMENTED;
    for (int i = 0; i < n && *list; ++i)
        ++list;
    if (!*list)
        return R_ERROR_NOT_IMPLEMENTED;
    if (!((*list)->flags & R_CK_IMPL_F_STATE_IO) || !(st->ctx->impl->flags & R_CK_IMPL_F_STATE_IO))
        return R_ERROR_NOT_IMPLEMENTED;
    unsigned char *buf = nullptr;
    uint32_t len = 0;
    int s = export_ctx(obj, st->ctx, &buf, &len);
    R_CK_CIPHER_CTX *fresh = nullptr;
    // The replacement is built and loaded beside the old context. If any step fails it is freed
    // and the object goes on with the context it had.
    if (s == 0)
        s = ri_cipher_ctx_new(&fresh, *list, obj->mem);
    if (s == 0) {
        uint32_t used = 0;
        s = ri_cipher_ctx_set_state(fresh, buf, &used, len);
    }
    drop_export(obj, buf, len);
    if (s) {
        if (fresh)
            ri_cipher_ctx_free(fresh);
        return kst(s);
    }
    ri_cipher_ctx_free(st->ctx);
    st->ctx = fresh;
    return 0;
}

}  // extern "C"
