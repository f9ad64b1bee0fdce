// The generic symmetric-cipher object: creation over the record chosen for
// the processor, keying and IV handling, buffered streaming with padding,
// final and one-shot, and the numbered information items.
#include <cstring>

#include "crypto_kernel/cipher/r_ck_cipher.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_res_int.h"
#include "crypto_kernel/kind/r_ck_kind.h"

namespace {

int report(R_KALG *obj, int reason, int func, int status)
{
    // The callback is optional. The status is passed through unchanged, so a caller can report and
    // return in one statement.
    if (obj && obj->method && obj->method->report_error)
        obj->method->report_error(obj, 1, reason, func);
    return status;
}

inline int kst(int kernel_status)
{
    return r_mem_error_to_status(kernel_status);
}

// An item's bytes: wiped, and given back unless they sit in the room the
// state keeps for them (room may be null).
void item_clear(R_MEM *mem, R_ITEM *it, const unsigned char *room = nullptr)
{
    // The wipe covers it->len octets, so len must match what data really holds.
    if (it->data) {
        r_mem_cleanse(it->data, it->len);
        if (it->data != room)
            r_mem_free(it->data, mem);
    }
    it->data = nullptr;
    it->len = 0;
}

// Copies an IV-sized run: the common lengths with fixed-size moves that the
// compiler keeps in registers, the rest through the library call.
inline void copy_short(unsigned char *to, const unsigned char *from, unsigned int len)
{
    if (len == 16)
        std::memcpy(to, from, 16);
    else if (len == 12)
        std::memcpy(to, from, 12);
    else if (len == 8)
        std::memcpy(to, from, 8);
    else if (len)
        std::memcpy(to, from, len);
}

// Stores a copy of data in the item: in the room given (room_len bytes)
// when it fits, else in a block of its own. The old bytes are wiped after
// the copy is made (data may point at them).
int item_store(R_MEM *mem, R_ITEM *it, const unsigned char *data, unsigned int len, unsigned char *room = nullptr,
               unsigned int room_len = 0)
{
    if (data && room && len <= room_len) {
        // Holds when the item is empty and the source lies wholly before or wholly behind the
        // room.
        if (!it->data && (data + len <= room || data >= room + room_len)) {
            // Nothing to wipe first, so no staging copy is needed.
            copy_short(room, data, len);
        } else if (it->data != room) {
            // The item lives in a block of its own, or the source overlaps the room. item_clear
            // may free the very bytes data points at, so they are set aside first. The array takes
            // 32 octets, hence rooms handed to this function must not be larger.
            unsigned char held[32];
            const unsigned int n = len < sizeof held ? len : static_cast<unsigned int>(sizeof held);
            copy_short(held, data, n);
            item_clear(mem, it, room);
            copy_short(room, held, n);
            r_mem_cleanse(held, n);
        } else if (data != room && len) {
            // The item already sits in the room and the source may be a part of it, so the move
            // has to cope with overlap.
            std::memmove(room, data, len);
        }
        // Shortening an item in place leaves old octets behind the new end: going from 16 to 12
        // wipes the last 4.
        if (it->len > len)
            r_mem_cleanse(room + len, it->len - len);
        it->data = room;
        it->len = len;
        return 0;
    }
    unsigned char *copy = nullptr;
    if (data) {
        void *p = nullptr;
        // An empty value still gets one octet, so data is non-null and "set but empty" can be told
        // from "not set".
        const int st = r_mem_alloc(&p, len ? len : 1, mem, 0);
        if (st)
            return r_mem_error_to_status(st);
        if (len)
            std::memcpy(p, data, len);
        copy = static_cast<unsigned char *>(p);
    }
    // Reached only with the new copy in hand: if the allocation fails, the item keeps its old
    // value.
    item_clear(mem, it, room);
    it->data = copy;
    it->len = len;
    return 0;
}

// The IV kept for a re-initialisation takes the state's own room when it fits.
int iv_store(R_MEM *mem, R_CK_CIPHER_STATE *st, const unsigned char *data, unsigned int len)
{
    static_assert(sizeof(st->iv_room) <= 32, "the staging copy of item_store holds the whole room");
    return item_store(mem, &st->iv, data, len, st->iv_room, sizeof st->iv_room);
}

// Adapter that gives the library's random generator the signature a padding's random source needs.
// On failure it reports 0 octets produced and a single failure code, whatever the generator
// returned.
int random_fill(void *random, unsigned char *buf, unsigned int *produced, unsigned int len)
{
    unsigned int n = len;
    const int st = r_ck_cr_random_bytes(static_cast<R_CR *>(random), len, buf, &n);
    if (produced)
        *produced = st ? 0 : n;
    return st ? R_CK_E_FAILED : 0;
}

// The state's part of its block: the implementation context follows at a
// 16-byte boundary.
constexpr uint32_t kStateHead = (sizeof(R_CK_CIPHER_STATE) + 15u) & ~15u;
// An AES-128 object of the common modes, state and key schedules in one
// block, fits the C library's per-thread cache of freed blocks only while
// the state's part stays this small.
static_assert(kStateHead <= 288, "the cipher state outgrew its place in a per-message object's block");

bool overlaps(const unsigned char *a, size_t alen, const unsigned char *b, size_t blen)
{
    // Half-open ranges: two buffers that merely touch, such as octets 0 to 15 and 16 to 31, don't
    // overlap.
    return a < b + blen && b < a + alen;
}

}  // namespace

extern "C" {

R_CK_CIPHER_STATE *r_ck_cipher_state(R_KALG *obj)
{
    // Null both for a null object and for one without a state, such as after r_ck_cipher_free or
    // between rewind and restore. Callers test for it.
    return obj ? static_cast<R_CK_CIPHER_STATE *>(obj->impl_ctx) : nullptr;
}

void r_ck_cipher_free_buffers(R_KALG *obj)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    if (!st)
        return;
    // Both buffers share one area: the state's room or one block.
    unsigned char *area = st->in_buf ? st->in_buf : st->held_buf;
    // The input buffer, when there is one, begins the area and the held part follows it directly,
    // so one wipe over the sum of both sizes covers everything.
    if (area) {
        r_mem_cleanse(area, st->in_size + st->held_size);
        // The state's own room is part of the state's block and must not be freed by itself.
        if (area != st->buf_room)
            r_mem_free(area, obj->mem);
    }
    st->in_buf = nullptr;
    st->held_buf = nullptr;
    st->in_size = 0;
    st->held_size = 0;
    st->buffered = 0;
    st->held = 0;
}

int r_ck_cipher_install_buffers(R_KALG *obj, uint32_t in_size, uint32_t held_size)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    if (!st)
        return R_ERROR_BAD_VALUE;
    unsigned char *area = nullptr;
    const uint32_t total = in_size + held_size;
    // The new block is obtained before the old buffers go, so running out of memory leaves the
    // object with the buffers it had.
    if (total > sizeof st->buf_room) {
        void *p = nullptr;
        const int s = r_mem_alloc(&p, total, obj->mem, 0);
        if (s)
            return kst(s);
        area = static_cast<unsigned char *>(p);
    }
    r_ck_cipher_free_buffers(obj);
    if (total == 0)
        return 0;
    // No block was allocated, so the area fits in the state's room, which the call above has
    // already wiped if it was in use.
    if (!area)
        area = st->buf_room;
    // With sizes 16 and 32 the input buffer starts at offset 0 and the held area at 16. A part of
    // size 0 gets a null pointer, and r_ck_cipher_free_buffers relies on that to find the start of
    // the area.
    st->in_buf = in_size ? area : nullptr;
    st->held_buf = held_size ? area + in_size : nullptr;
    st->in_size = in_size;
    st->held_size = held_size;
    return 0;
}

void r_ck_cipher_free(R_KALG *obj)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    if (!st)
        return;
    // The context lies in the same block as the state, so it has to be taken down before that
    // block is wiped and released.
    ri_cipher_ctx_free(st->ctx);
    // What lies in the state's own block goes with the one wipe below;
    // blocks of their own are wiped and given back here.
    unsigned char *area = st->in_buf ? st->in_buf : st->held_buf;
    if (area && area != st->buf_room) {
        r_mem_cleanse(area, st->in_size + st->held_size);
        r_mem_free(area, obj->mem);
    }
    // Gives back the reference that setting item 30011 or 49006, or a final with random padding,
    // took.
    if (st->random)
        r_ck_cr_free(st->random);
    if (st->iv.data != st->iv_room)
        item_clear(obj->mem, &st->iv);
    item_clear(obj->mem, &st->fixed_iv);
    item_clear(obj->mem, &st->tag, st->tag_room);
    item_clear(obj->mem, &st->param);
    item_clear(obj->mem, &st->gen_iv);
    if (st->variant)
        r_mem_free(st->variant, obj->mem);
    r_mem_cleanse(st, sizeof *st);
    r_kalg_state_release(obj, st);
    // Makes a second free harmless: it finds no state and returns.
    obj->impl_ctx = nullptr;
}

uint32_t r_ck_cipher_state_size(const R_CK_CIPHER_IMPL *impl)
{
    // Has to equal the size r_ck_cipher_new_base asks for, since an object's room may be sized by
    // it.
    return impl ? kStateHead + ri_cipher_ctx_size(impl) : 0;
}

int r_ck_cipher_new_base(R_KALG *obj, const R_RES_ITEM *item)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    const void *info = nullptr;
    int s = r_res_item_get_info(item, &info);
    if (s || !info) {
        report(obj, R_CR_ALG_ERR_INVALID_PARAMS, R_CK_F_CIPHER_NEW_BASE, 0);
        return s ? s : R_ERROR_NOT_SUPPORTED;
    }
    const auto *cinfo = static_cast<const R_CK_CIPHER_INFO *>(info);
    // The choice of record is made anew for each object through the resource's select function.
    const R_CK_CIPHER_IMPL *impl = cinfo->select ? cinfo->select() : nullptr;
    if (!impl)
        return R_ERROR_NOT_SUPPORTED;
    // The state and the record's context (its key schedule, working state
    // and key copy) are one block, the context at a 16-byte boundary: the
    // object's own room when it was sized for them.
    void *p = nullptr;
    s = r_kalg_state_alloc(obj, kStateHead + ri_cipher_ctx_size(impl), 1, &p);
    if (s)
        return kst(s);
    auto *st = static_cast<R_CK_CIPHER_STATE *>(p);
    obj->impl_ctx = st;
    st->info = cinfo;
    st->ctx = ri_cipher_ctx_place(static_cast<unsigned char *>(p) + kStateHead, impl, obj->mem);
    // The granularity decides how the object streams: above 1, input is gathered into whole
    // blocks; at 1, it needs no buffering.
    st->block = static_cast<uint32_t>(r_ck_impl_query(impl, nullptr, R_CK_II_GRANULARITY));
    if (st->block > 1)
        st->flags |= R_CK_CF_BUFFERING;
    // A new object counts as finished, so r_ck_cipher_update refuses to work until
    // r_ck_cipher_init_iv has taken the flag away.
    st->flags |= R_CK_CF_FINISHED;
    return 0;
}

int r_ck_cipher_default_padding(R_KALG *obj)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    if (!st)
        return R_ERROR_BAD_VALUE;
    // A granularity of 1 leaves nothing to pad, so no padding is installed and no buffers are
    // made.
    if (st->block <= 1)
        return 0;
    return r_ck_cipher_set_padding(obj, (obj->state_flags & R_CK_OBJ_F_ISO10126) ? R_CK_PAD_ISO10126 : R_CK_PAD_PKCS5);
}

int r_ck_cipher_new(R_KALG *obj, const R_RES_ITEM *item)
{
    int s = r_ck_cipher_new_base(obj, item);
    if (s)
        return s;
    s = r_ck_cipher_default_padding(obj);
    // r_ck_cipher_new_base has already attached a state, which must not stay behind when creation
    // fails.
    if (s)
        r_ck_cipher_free(obj);
    return s;
}

int r_ck_cipher_rewind(R_KALG *obj, void *keep)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    // Up to the wipe near the end nothing in the object changes, so after a refusal it is still
    // whole and can be freed the normal way.
    if (!st || static_cast<void *>(st) != obj->room || !st->ctx || !st->info || !keep)
        return R_ERROR_NOT_SUPPORTED;
    R_CK_CIPHER_CTX *ctx = st->ctx;
    auto *base = reinterpret_cast<unsigned char *>(st);
    const R_CK_CIPHER_IMPL *impl = ctx->impl;
    // What r_ck_cipher_new leaves: the default padding of the block size,
    // buffering for block ciphers, no message under way.
    const bool blocks = st->block > 1;
    const R_CK_PADDING *fresh_pad = blocks ? ri_impl_pkcs5() : nullptr;
    // Flags that r_ck_cipher_restore doesn't bring back; an object that has one set can't be
    // rewound.
    constexpr uint32_t kSticky = R_CK_CF_CTS | R_CK_CF_PAD_RANDOM | R_CK_CF_TWO_BLOCKS | R_CK_CF_ANY_LENGTH;
    // Parts of the context in blocks of their own would be lost, neither wiped nor freed, if only
    // the room were cleared.
    constexpr uint32_t kApart = R_CK_CTX_F_ALLOCATED | R_CK_CTX_F_KS_APART | R_CK_CTX_F_KS2_APART;
    const unsigned char *area = st->in_buf ? st->in_buf : st->held_buf;
    // Only a state that lies wholly in the object's room, holds nothing
    // elsewhere and has the settings a new one has can be wiped in place.
    if (!impl || impl->cleanup || impl->mem || reinterpret_cast<unsigned char *>(ctx) != base + kStateHead ||
        kStateHead + ctx->alloc_size > obj->room_size || (ctx->ctx_flags & kApart) || ctx->ks2 ||
        (ctx->key && !(ctx->ctx_flags & R_CK_CTX_F_KEY_INLINE)) || st->random || st->variant ||
        (st->iv.data && st->iv.data != st->iv_room) || st->fixed_iv.data || st->param.data || st->gen_iv.data ||
        (st->tag.data && st->tag.data != st->tag_room) || (area && area != st->buf_room) || st->pad != fresh_pad ||
        st->pad_mode != (blocks ? static_cast<uint32_t>(R_CK_PAD_PKCS5) : 0u) || (st->flags & kSticky) ||
        ((st->flags & R_CK_CF_BUFFERING) != 0) != blocks)
        return R_ERROR_NOT_SUPPORTED;
    // The layout alone is kept aside (the state's rooms hold secrets); key
    // copy, key schedule, chaining state, IV and buffered bytes all go with
    // the wipe of the whole room.
    auto *k = static_cast<R_CK_CIPHER_KEPT *>(keep);
    k->info = st->info;
    k->impl = impl;
    k->mem = ctx->mem;
    k->pad = st->pad;
    k->item = obj->impl_item;
    k->block = st->block;
    k->pad_mode = st->pad_mode;
    k->in_size = st->in_size;
    k->held_size = st->held_size;
    k->alloc_size = ctx->alloc_size;
    k->key_room = ctx->key_room;
    k->has_in = st->in_buf != nullptr;
    k->has_held = st->held_buf != nullptr;
    k->has_ks = ctx->ks != nullptr;
    // Positions are kept as offsets from the start of the room, and restore adds them to the base
    // again.
    k->state_at = static_cast<uint32_t>(static_cast<unsigned char *>(ctx->state) - base);
    k->ks_at = ctx->ks ? static_cast<uint32_t>(static_cast<unsigned char *>(ctx->ks) - base) : 0;
    // keep must lie outside the room, or the layout just saved would be wiped with it.
    r_mem_cleanse(obj->room, obj->room_size);
    obj->impl_ctx = nullptr;
    return 0;
}

// Second half of the rewind: lays out the state and the context again in the wiped room from the
// saved layout. A field not written here keeps what the wipe left in it.
void r_ck_cipher_restore(R_KALG *obj, const void *keep)
{
    const auto *k = static_cast<const R_CK_CIPHER_KEPT *>(keep);
    auto *base = static_cast<unsigned char *>(obj->room);
    auto *st = reinterpret_cast<R_CK_CIPHER_STATE *>(base);
    auto *ctx = reinterpret_cast<R_CK_CIPHER_CTX *>(base + kStateHead);
    st->info = k->info;
    st->ctx = ctx;
    st->block = k->block;
    // The same flags a new object starts with. The mark for a loaded key is absent, so the next
    // init has to bring a key.
    st->flags = (k->block > 1 ? R_CK_CF_BUFFERING : 0u) | R_CK_CF_FINISHED;
    st->pad = k->pad;
    st->pad_mode = k->pad_mode;
    // Rewind accepted only buffers inside buf_room, so their places follow from the sizes: input
    // at 0, held area at in_size.
    st->in_buf = k->has_in ? st->buf_room : nullptr;
    st->held_buf = k->has_held ? st->buf_room + k->in_size : nullptr;
    st->in_size = k->in_size;
    st->held_size = k->held_size;
    // Remembers the resource item, which lets r_ck_cipher_kept_same compare one pointer without
    // querying the item.
    st->kept_item = k->item;
    ctx->mem = k->mem;
    ctx->alloc_size = k->alloc_size;
    ctx->impl = k->impl;
    ctx->ks = k->has_ks ? base + k->ks_at : nullptr;
    ctx->state = base + k->state_at;
    ctx->key_room = k->key_room;
    obj->impl_ctx = st;
}

int r_ck_cipher_kept_fits(R_KALG *obj, const R_RES_ITEM *item)
{
    const R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    const void *info = nullptr;
    // The information pointer itself is compared, so a different description with equal content
    // doesn't count as a match.
    if (!st || !st->ctx || r_res_item_get_info(item, &info) != 0 || info != st->info || !st->info->select)
        return 0;
    // The record is chosen again: the processor features it was chosen by
    // may have changed since.
    return st->info->select() == st->ctx->impl;
}

int r_ck_cipher_kept_same(R_KALG *obj, const R_RES_ITEM *item)
{
    const R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    // The record is chosen again, as the processor features may have
    // changed since.
    return st && item && st->kept_item == item && st->ctx && st->info && st->info->select &&
           st->info->select() == st->ctx->impl;
}

int r_ck_cipher_set_padding(R_KALG *obj, uint32_t mode)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    if (!st)
        return R_ERROR_BAD_VALUE;
    // Ciphertext stealing, once chosen, stays: later requests report success and change nothing.
    if (st->flags & R_CK_CF_CTS)
        return 0;
    // The buffers are replaced below, which would throw away input already taken in for the
    // running message.
    if (st->flags & R_CK_CF_RUNNING)
        return report(obj, R_CR_ALG_ERR_CIPHER_CURRENTLY_IN_USE, R_CK_F_CIPHER_SET_PADDING,
                      R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED);
    // A cipher without blocks can only have mode 0. Any other request is turned into that, not
    // refused.
    if (st->block <= 1) {
        if (st->pad_mode == 0)
            return 0;
        mode = 0;
    }
    const R_CK_PADDING *pad = nullptr;
    switch (mode) {
    case R_CK_PAD_NONE: break;
    case R_CK_PAD_PKCS5: pad = ri_impl_pkcs5(); break;
    case R_CK_PAD_ISO10126: pad = ri_impl_iso10126(); break;
    case R_CK_PAD_CTS: pad = ri_impl_cts(); break;
    default: return report(obj, R_CR_ALG_ERR_CIPHER_UNKNOWN_PADDING_MODE, R_CK_F_CIPHER_SET_PADDING, R_ERROR_BAD_TYPE);
    }
    uint32_t flags = st->flags & ~(R_CK_CF_CTS | R_CK_CF_PAD_RANDOM);
    if (mode == R_CK_PAD_CTS)
        flags |= R_CK_CF_CTS;
    if (pad && (pad->flags & R_CK_PAD_F_RANDOM))
        flags |= R_CK_CF_PAD_RANDOM;
    uint32_t in_size = 0, held_size = 0;
    const uint32_t B = st->block ? st->block : 1;
    if (mode != 0 || (flags & R_CK_CF_BUFFERING)) {
        // With B = 16 this gives 16 octets of input buffer and 32 held; a padding or mode that
        // works on two blocks gets 32 and 64.
        in_size = ((pad && (pad->flags & R_CK_PAD_F_TWO_BLOCKS)) || (flags & R_CK_CF_TWO_BLOCKS)) ? 2 * B : B;
        // Produced output waiting for the caller never exceeds the input
        // buffer size; together with a buffer's worth of fresh output it is
        // staged in the held area.
        held_size = 2 * in_size;
    }
    // Buffers come first and the settings after them, so a failed allocation leaves the old mode,
    // flags and buffers together.
    const int s = r_ck_cipher_install_buffers(obj, in_size, held_size);
    if (s)
        return s;
    st->flags = flags;
    st->pad = pad;
    st->pad_mode = mode;
    return 0;
}

int r_ck_cipher_init_base(R_KALG *obj, const R_ITEM *key, int direction, unsigned int flags)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    if (!st)
        return R_ERROR_BAD_VALUE;
    // INIT returns only on the last step, so any failure in between leaves the object closed to
    // update and final.
    st->flags &= ~(R_CK_CF_INIT | R_CK_CF_RUNNING | R_CK_CF_ENCRYPT);
    // Input and output left from an abandoned message are wiped before the new one starts.
    if (st->in_buf || st->held_buf)
        r_mem_cleanse(st->in_buf ? st->in_buf : st->held_buf, st->in_size + st->held_size);
    st->buffered = 0;
    st->held = 0;
    if (direction)
        st->flags |= R_CK_CF_ENCRYPT;
    const uint32_t rf = st->ctx->impl->flags;
    // Copies of the record's properties, taken again at every init. Update uses up PREPARE, so it
    // has to be set anew for each message.
    st->flags &= ~(R_CK_CF_PREPARE | R_CK_CF_CTR | R_CK_CF_VAR_IV);
    if (rf & R_CK_IMPL_F_PREPARE)
        st->flags |= R_CK_CF_PREPARE;
    if (rf & R_CK_IMPL_F_CTR)
        st->flags |= R_CK_CF_CTR;
    if (rf & R_CK_IMPL_F_VAR_IV)
        st->flags |= R_CK_CF_VAR_IV;
    const int dir = direction ? 1 : 0;
    if (key && key->data) {
        // Bit 0 of flags skips both length checks and leaves the judgement to the implementation.
        if (!(flags & 1)) {
            // A key length of -1 in the cipher's description means that it isn't fixed; otherwise
            // the key must match it exactly.
            if (st->info->key_len != -1 && key->len != static_cast<unsigned int>(st->info->key_len))
                return report(obj, R_CR_ALG_ERR_CIPHER_NO_KEY, R_CK_F_CIPHER_INIT_BASE, R_ERROR_BAD_LENGTH);
            // The length asked for through item 30002 binds too: after setting 32, a 16-octet key
            // is refused. Zero means none was asked for.
            if (st->key_len && key->len != st->key_len)
                return report(obj, R_CR_ALG_ERR_KEY_LEN_INCORRECT, R_CK_F_CIPHER_INIT_BASE, R_ERROR_BAD_LENGTH);
        }
        const int s = ri_cipher_ctx_keyed_op(st->ctx, key->data, key->len, dir, R_CK_SK_COPY_KEY);
        if (s) {
            // A key the implementation refused is no key: a later init
            // without key material must not run on a half-built schedule.
            st->flags &= ~R_CK_CF_KEYED;
            return kst(s);
        }
        st->flags |= R_CK_CF_KEYED;
    } else {
        // An init without key material continues with the key loaded before, and is refused if
        // there was none or the last one was rejected.
        if (!(st->flags & R_CK_CF_KEYED))
            return report(obj, R_CR_ALG_ERR_CIPHER_NO_KEY, R_CK_F_CIPHER_INIT_BASE, R_ERROR_NULL_ARG);
        int s = ri_cipher_ctx_iv_ctrl_own(st->ctx, 0);
        if (s == 0)
            s = ri_cipher_ctx_set_direction(st->ctx, dir);
        if (s)
            return kst(s);
    }
    st->flags |= R_CK_CF_INIT;
    return 0;
}

int r_ck_cipher_init_iv(R_KALG *obj, int direction, R_ITEM *iv)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    if (!st)
        return R_ERROR_BAD_VALUE;
    int32_t ivlen = 0;
    int s = ri_cipher_ctx_info(st->ctx, R_CK_II_IV_LEN, &ivlen, nullptr);
    if (s)
        return report(obj, R_CR_ALG_ERR_CIPHER_BAD_IV_LEN, R_CK_F_CIPHER_INIT_IV, kst(s));
    // A cipher that takes no IV is ready at once, and whatever the caller passed as iv is ignored.
    if (ivlen == 0) {
        st->flags &= ~R_CK_CF_FINISHED;
        return 0;
    }
    R_ITEM use{0, nullptr};
    bool from_store = false;
    if (!iv) {
        // Success, but FINISHED isn't touched. If creation or an earlier final left it set,
        // updates stay refused until an init has an IV to load.
        if (!st->iv.data)
            return 0;
        // A stored IV serves one init. Storing one through item 41023 clears the mark; without
        // this check two messages could run under the same key and IV.
        if (st->flags & R_CK_CF_IV_USED)
            return report(obj, R_CR_ALG_ERR_CIPHER_IV_INFO_ALREADY_USED, R_CK_F_CIPHER_INIT_IV, R_ERROR_BAD_DATA);
        use = st->iv;
        from_store = true;
    } else {
        use = *iv;
        // Encrypting with an item that has no data asks for a generated IV, of the length in the
        // item or else the cipher's own.
        if (direction && !use.data) {
            R_ITEM gen{use.len ? use.len : static_cast<unsigned int>(ivlen), nullptr};
            s = ri_gen_iv(obj, &gen);
            if (s)
                return report(obj, R_CR_ALG_ERR_CIPHER_IV_GEN_FAILED, R_CK_F_CIPHER_INIT_IV, R_ERROR_BAD_LENGTH);
            // The caller learns the IV through its own item, which now points into the state's
            // gen_iv: it must not be freed and changes with the next generated IV.
            iv->data = gen.data;
            iv->len = gen.len;
            use = gen;
        }
    }
    // A fixed-length cipher takes just the first ivlen octets, so 20 given for 16 are accepted and
    // the last 4 aren't used. Too few are refused.
    uint32_t len = static_cast<uint32_t>(ivlen);
    if (st->flags & R_CK_CF_VAR_IV)
        len = use.len;
    if (!use.data || use.len < len)
        return report(obj, R_CR_ALG_ERR_CIPHER_BAD_IV_LEN, R_CK_F_CIPHER_INIT_IV, R_ERROR_BAD_LENGTH);
    s = r_impl_call_sixth_op(st->ctx, nullptr, use.data, len, 0);
    // In counter mode the record is also told how long the IV is.
    if (s == 0 && (st->flags & R_CK_CF_CTR))
        s = ri_cipher_ctx_ctrl_int(st->ctx, R_CK_II_CTR_WIDTH, static_cast<int32_t>(len), nullptr);
    if (s)
        return kst(s);
    // An IV from the caller is kept for item 41023 but marked as used just below, so a later init
    // without an IV doesn't pick it up again.
    if (!from_store) {
        s = iv_store(obj->mem, st, use.data, use.len);
        if (s)
            return s;
    }
    st->flags |= R_CK_CF_IV_USED;
    st->flags &= ~R_CK_CF_FINISHED;
    return 0;
}

int r_ck_cipher_init(R_KALG *obj, const R_ITEM *key, R_ITEM *iv, int direction)
{
    int s = r_ck_cipher_init_base(obj, key, direction, 0);
    if (s)
        return s;
    s = r_ck_cipher_init_iv(obj, direction, iv);
    if (s) {
        R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
        // Keying worked but the IV didn't, so the object must not accept data. The key stays
        // loaded, and the caller may retry without it.
        if (st)
            st->flags &= ~R_CK_CF_INIT;
    }
    return s;
}

// Moves the produced stream (held bytes, then the buffer-block output
// already staged behind them in the held area, then `n_in` bytes produced
// at out + s) into its place: the first `cap` bytes in out, the rest held.
static void arrange_output(R_CK_CIPHER_STATE *st, unsigned char *out, unsigned int cap, uint32_t A, uint32_t s,
                           uint32_t n_in, unsigned int *out_len)
{
    // T is all the output there is, A the part in the held area, W what the caller gets now. With
    // A = 16, n_in = 32 and cap = 40, T is 48, W is 40 and 8 octets stay held.
    const uint32_t T = A + n_in;
    const uint32_t W = T < cap ? T : cap;
    // Nothing comes before the direct output and it already starts at out, so no octet has to
    // move.
    if (A == 0 && s == 0) {
        *out_len = n_in;
        st->held = 0;
        return;
    }
    unsigned char tail[128];
    const uint32_t nt = T - W;
    // The overflow is saved first, because the moves below overwrite both places it is read from.
    // Positions below A come from the held area, the others from out + s.
    for (uint32_t i = 0; i < nt; ++i) {
        const uint32_t k = W + i;
        tail[i] = k < A ? st->held_buf[k] : out[s + (k - A)];
    }
    // This move must precede the copy of the held octets, which would otherwise run over direct
    // output not yet moved when s is smaller than A. Source and target can overlap.
    if (W > A)
        std::memmove(out + A, out + s, W - A);
    std::memcpy(out, st->held_buf, A < W ? A : W);
    std::memcpy(st->held_buf, tail, nt);
    r_mem_cleanse(tail, nt);
    st->held = nt;
    *out_len = W;
}

int r_ck_cipher_update(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out,
                       unsigned int *out_len)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    if (!st)
        return R_ERROR_BAD_VALUE;
    if (!out_len || (len && (!in || !out)))
        return report(obj, R_CR_ALG_ERR_CIPHER_NULL_ARG, R_CK_F_CIPHER_UPDATE, R_ERROR_NULL_ARG);
    if (!(st->flags & R_CK_CF_INIT) || (st->flags & R_CK_CF_FINISHED))
        return report(obj, R_CR_ALG_ERR_INIT_NOT_CALLED, R_CK_F_CIPHER_UPDATE, R_ERROR_INIT_NOT_CALLED);
    const unsigned int cap = *out_len;
    // The capacity must cover the input length even when less will come out. Output beyond the
    // capacity waits in the held area for the next call.
    if (cap < len)
        return report(obj, R_CR_ALG_ERR_CIPHER_INPUT_EXCEEDS_OUTPUT_BUFFER, R_CK_F_CIPHER_UPDATE,
                      R_ERROR_BUFFER_TOO_SMALL);
    // Done once, at the first update after an init; the flag goes only on success, so a failed
    // attempt is repeated by the next call.
    if (st->flags & R_CK_CF_PREPARE) {
        int32_t v = 0;
        const int s = ri_cipher_ctx_ctrl(st->ctx, R_CK_II_PREPARE, &v, nullptr, nullptr);
        if (s)
            return kst(s);
        st->flags &= ~R_CK_CF_PREPARE;
    }
    st->flags |= R_CK_CF_RUNNING;
    const uint32_t B = st->block ? st->block : 1;

    // Without padding and buffering the input goes straight through. It must be whole blocks
    // unless the mode takes any length.
    if (!st->pad && !(st->flags & R_CK_CF_BUFFERING)) {
        if (len % B && !(st->flags & R_CK_CF_ANY_LENGTH))
            return report(obj, R_CR_ALG_ERR_CIPHER_BAD_SIZE, R_CK_F_CIPHER_UPDATE, R_ERROR_BAD_DATA);
        const int s = ri_cipher_ctx_process(st->ctx, out, in, len);
        if (s)
            return kst(s);
        *out_len = len;
        return 0;
    }

    const uint32_t C = st->in_size;
    const uint32_t total = st->buffered + len;
    uint32_t keep;
    if (st->pad) {
        // K is how much has to stay behind until final. When decrypting, the last block carries
        // the padding, and ciphertext stealing needs the end of the text in both directions; plain
        // padded encryption can let everything whole go.
        const uint32_t K = (!(st->flags & R_CK_CF_ENCRYPT) || (st->flags & R_CK_CF_CTS)) ? C : 0;
        if (st->buffered + len < C || total <= K) {
            keep = total;
        } else {
            // Starts from the remainder and adds blocks until K is reached or the buffer is full.
            // Decrypting 32 octets with B = C = 16 keeps 16; stealing with C = 32 and 40 octets
            // keeps 8 + 16 = 24 and processes 16.
            keep = total % C;
            while (keep < K && keep + B <= C)
                keep += B;
            if (keep > total)
                keep = total;
        }
    } else {
        // Buffering without padding holds back just an incomplete block: of 40 octets with B = 16,
        // 8 stay.
        keep = total % B;
    }
    const uint32_t n_proc = total - keep;
    if (n_proc == 0) {
        // Everything fits: the total is at most the buffer size when padding is on, and less than
        // a block otherwise.
        if (len)
            std::memcpy(st->in_buf + st->buffered, in, len);
        st->buffered = total;
        // Held output still goes out first.
        const uint32_t H = st->held;
        const uint32_t W = H < cap ? H : cap;
        std::memcpy(out, st->held_buf, W);
        std::memmove(st->held_buf, st->held_buf + W, H - W);
        st->held = H - W;
        *out_len = W;
        return 0;
    }
    // The blocks that touch the buffer are assembled apart; the rest of the
    // processed bytes are a contiguous run of the input.
    uint32_t Pb = (st->buffered + B - 1) / B * B;
    // Encrypting with padding, B = 16, 5 octets buffered and 40 new: n_proc is 32, Pb is 16, s_off
    // is 11 and Pi is 16. The first block is 5 + 11 octets, the second runs directly from in + 11.
    if (Pb > n_proc)
        Pb = n_proc;
    const uint32_t s_off = Pb > st->buffered ? Pb - st->buffered : 0;
    const uint32_t Pi = n_proc - Pb;
    unsigned char first[64];
    unsigned char saved[64];
    // The two stack arrays bound the block and buffer sizes this function can serve.
    if (Pb > sizeof first || keep > sizeof saved)
        return R_ERROR_INTERNAL_ERROR;
    // Both loops read the input before any output is written, since out may be the same memory as
    // in.
    for (uint32_t i = 0; i < Pb; ++i)
        first[i] = i < st->buffered ? st->in_buf[i] : in[i - st->buffered];
    // What stays may begin in the old buffer: with 32 buffered, 8 new and 16 processed, it is
    // octets 16 to 31 of the buffer and then the 8 new ones.
    for (uint32_t i = 0; i < keep; ++i) {
        const uint32_t k = n_proc + i;
        saved[i] = k < st->buffered ? st->in_buf[k] : in[k - st->buffered];
    }
    const uint32_t H = st->held;
    int s = 0;
    if (Pb)
        s = ri_cipher_ctx_process(st->ctx, st->held_buf + H, first, Pb);
    if (s == 0 && Pi) {
        // Exactly in place, or fully apart, the run can be processed directly, as input and output
        // are then at one address or don't meet.
        if (in == out || !overlaps(in, len, out, cap)) {
            s = ri_cipher_ctx_process(st->ctx, out + s_off, in + s_off, Pi);
        } else {
            // Buffers that overlap at a shift are first lined up by a move that allows overlap,
            // then processed in place.
            std::memmove(out + s_off, in + s_off, Pi);
            s = ri_cipher_ctx_process(st->ctx, out + s_off, out + s_off, Pi);
        }
    }
    r_mem_cleanse(first, Pb);
    if (s) {
        r_mem_cleanse(saved, keep);
        return kst(s);
    }
    std::memcpy(st->in_buf, saved, keep);
    r_mem_cleanse(saved, keep);
    st->buffered = keep;
    // With the figures above and nothing held before, A is 16 and s_off 11: the second block moves
    // from out + 11 to out + 16 and the first is copied in front of it.
    arrange_output(st, out, cap, H + Pb, s_off, Pi, out_len);
    return 0;
}

int r_ck_cipher_final(R_KALG *obj, unsigned char *out, unsigned int *out_len)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    if (!st)
        return R_ERROR_BAD_VALUE;
    if (!out_len)
        return report(obj, R_CR_ALG_ERR_CIPHER_NULL_ARG, R_CK_F_CIPHER_FINAL, R_ERROR_NULL_ARG);
    if (!(st->flags & R_CK_CF_INIT) || (st->flags & R_CK_CF_FINISHED))
        return report(obj, R_CR_ALG_ERR_INIT_NOT_CALLED, R_CK_F_CIPHER_FINAL, R_ERROR_INIT_NOT_CALLED);
    // Without padding the rest is known exactly. With padding this is an upper limit: 5 buffered
    // octets and a 16-octet buffer ask for 16, though unpadding will yield fewer.
    const uint32_t need = (!st->pad || (st->flags & R_CK_CF_CTS)) ? st->held + st->buffered : st->held + st->in_size;
    // Without an output buffer only the length is asked for, unless nothing
    // is left to hand out: then the message simply ends here.
    if (!out && need) {
        *out_len = need;
        return 0;
    }
    // Nothing has changed up to here, so final can be called again with more room.
    if (*out_len < need)
        return report(obj, R_CR_ALG_ERR_CIPHER_INPUT_EXCEEDS_OUTPUT_BUFFER, R_CK_F_CIPHER_FINAL,
                      R_ERROR_BUFFER_TOO_SMALL);
    // Leftover input without padding is an incomplete block, which only a mode for any length can
    // finish.
    if (st->buffered && !st->pad && !(st->flags & R_CK_CF_ANY_LENGTH))
        return report(obj, R_CR_ALG_ERR_CIPHER_BAD_SIZE, R_CK_F_CIPHER_FINAL, R_ERROR_BAD_LENGTH);
    const unsigned int cap = out ? *out_len : 0;
    const uint32_t H = st->held;
    // Held output is older than what the last block yields, so it goes first and the rest is
    // written behind it.
    if (H)
        std::memcpy(out, st->held_buf, H);
    unsigned int produced = 0;
    int s = 0;
    if (st->pad) {
        if (st->flags & R_CK_CF_ENCRYPT) {
            R_CK_RANDOM_SOURCE src{random_fill, nullptr};
            void *rs = nullptr;
            if (st->flags & R_CK_CF_PAD_RANDOM) {
                // A generator set by the caller is preferred. Otherwise the library context's own
                // is fetched once, with a reference that the state then owns until it is freed or
                // replaced.
                if (!st->random && obj->cctx && obj->cctx->method && obj->cctx->method->get_info) {
                    R_CR *r = nullptr;
                    if (obj->cctx->method->get_info(obj->cctx, 0, &r) == 0 && r &&
                        r_kalg_ctrl(reinterpret_cast<R_KALG *>(r), R_KALG_CTRL_ADD_REF, 0, nullptr) == 0)
                        st->random = r;
                }
                if (!st->random)
                    return report(obj, R_CR_ALG_ERR_CIPHER_NO_RNG, R_CK_F_CIPHER_FINAL, R_ERROR_NOT_AVAILABLE);
                src.random = st->random;
                // rs stays null for paddings that don't ask for random octets.
                rs = &src;
            }
            s = ri_padding_pad(st->pad, st->ctx, rs, out + H, &produced, cap - H, st->in_buf, st->buffered, 0);
        } else {
            s = ri_padding_unpad(st->pad, st->ctx, out + H, &produced, cap - H, st->in_buf, st->buffered, 0);
        }
    } else if (st->buffered) {
        s = ri_cipher_ctx_process(st->ctx, out + H, st->in_buf, st->buffered);
        produced = st->buffered;
    }
    st->held = 0;
    if (s)
        return kst(s);
    if (st->in_buf)
        r_mem_cleanse(st->in_buf, st->in_size);
    // INIT goes as well, so each message needs an init of its own.
    st->flags &= ~(R_CK_CF_INIT | R_CK_CF_RUNNING);
    st->flags |= R_CK_CF_FINISHED;
    st->buffered = 0;
    *out_len = H + produced;
    return 0;
}

int r_ck_cipher_oneshot(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out,
                        unsigned int *out_len)
{
    if (!out_len)
        return R_ERROR_NULL_ARG;
    const unsigned int cap = *out_len;
    unsigned int n = cap;
    int s = r_ck_cipher_update(obj, in, len, out, &n);
    if (s)
        return s;
    // n came back as the octets update wrote. Final gets the remaining capacity and writes
    // directly behind them; the caller's length is set only if both succeed.
    unsigned int m = cap - n;
    s = r_ck_cipher_final(obj, out ? out + n : nullptr, &m);
    if (s)
        return s;
    *out_len = n + m;
    return 0;
}

int ri_gen_iv(R_KALG *obj, R_ITEM *iv)
{
    if (!obj || !iv)
        return R_ERROR_NULL_ARG;
    // Matches the local buffer the generator writes into.
    if (iv->len > 64)
        return R_ERROR_NOT_SUPPORTED;
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    const R_RES_ITEM *res = nullptr;
    // The generator is a resource looked up in the library context, so an object without one can't
    // have IVs generated.
    int s = obj->cctx ? r_res_find_filtered(obj->cctx, obj->mem, R_CK_RES_TYPE_ALG, R_CK_RES_ID_IV_GEN, 0, nullptr, 0,
                                            nullptr, &res)
                      : R_ERROR_NOT_FOUND;
    if (s || !res)
        return report(obj, R_CR_ALG_ERR_NO_IV_GEN_RESOURCE, R_CK_F_GEN_IV, s ? s : R_ERROR_NOT_FOUND);
    const void *impl = nullptr;
    s = R_RES_ITEM_get_impl(res, &impl);
    if (s)
        return s;
    const auto *gen = static_cast<const R_CK_IV_GEN_IMPL *>(impl);
    if (!gen || !gen->generate)
        return R_ERROR_NOT_SUPPORTED;
    unsigned char buf[64];
    R_ITEM out{iv->len, buf};
    s = gen->generate(res, obj, &out);
    if (s)
        return s;
    if (st) {
        // The state keeps the copy and the caller's item borrows it. The length is the one the
        // generator left in out, which may differ from the one asked for.
        s = item_store(obj->mem, &st->gen_iv, buf, out.len);
        r_mem_cleanse(buf, sizeof buf);
        if (s)
            return s;
        iv->data = st->gen_iv.data;
        iv->len = st->gen_iv.len;
    }
    return 0;
}

int r_ck_cipher_get_info(R_KALG *obj, int id, void *value)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    if (!st)
        return R_ERROR_BAD_VALUE;
    if (!value)
        return R_ERROR_NULL_ARG;
    // One pointer read two ways: the id decides whether the caller must pass room for an integer,
    // an item or a pointer.
    auto *iv = static_cast<int32_t *>(value);
    auto *item = static_cast<R_ITEM *>(value);
    switch (id) {
    case 30002:
        *iv = st->info->key_len != -1 ? st->info->key_len : ri_cipher_ctx_get_int(st->ctx, R_CK_II_DEF_KEY);
        return 0;
    case 30023: return r_ck_cipher_get_state(obj, item);
    // The item is copied, not its bytes: it points into the state and lasts until the value is
    // replaced or the object is freed.
    case 30025: *item = st->param; return 0;
    case 30027: {
        void *name = nullptr;
        const int s = ri_cipher_ctx_info(st->ctx, R_CK_II_NAME, nullptr, &name);
        if (s)
            return kst(s);
        *static_cast<const char **>(value) = static_cast<const char *>(name);
        return 0;
    }
    case 36104: *static_cast<R_CK_CIPHER_CTX **>(value) = st->ctx; return 0;
    // Chooses afresh, so the answer is what a new object would get and may differ from the record
    // this one runs on.
    case 36108:
        *static_cast<const R_CK_CIPHER_IMPL **>(value) = st->info->select ? st->info->select() : nullptr;
        return 0;
    case 41001:
    case 41007: {
        int32_t v = 0;
        const int s = ri_cipher_ctx_info(st->ctx, R_CK_II_ALG_PARAM, &v, nullptr);
        if (s)
            return kst(s);
        *iv = v;
        return 0;
    }
    case 41002: *iv = st->pad ? 1 : 0; return 0;
    case 41003: *iv = (st->flags & R_CK_CF_BUFFERING) ? 1 : 0; return 0;
    case 41005: *iv = ri_cipher_ctx_get_int(st->ctx, R_CK_II_IV_LEN); return 0;
    case 41009: *iv = static_cast<int32_t>(st->block); return 0;
    case 41017: {
        int32_t n = 0;
        const int s = ri_cipher_ctx_info(st->ctx, R_CK_II_TAG, &n, reinterpret_cast<void **>(st->tag_bytes));
        if (s)
            return kst(s);
        if (n < 0 || n > static_cast<int32_t>(sizeof(st->tag_bytes)))
            return R_ERROR_BAD_LENGTH;
        item->len = static_cast<unsigned int>(n);
        item->data = st->tag_bytes;
        return 0;
    }
    case 41019: *iv = (obj->state_flags & R_CK_OBJ_F_41019) ? 1 : 0; return 0;
    case 41020: *iv = static_cast<int32_t>(st->pad_mode); return 0;
    case 41023: *item = st->iv; return 0;
    case 41024: *item = st->fixed_iv; return 0;
    case 41026: {
        int32_t n = 0;
        void *p = nullptr;
        // The length of the current IV is preferred; if the record doesn't know it or says 0, the
        // cipher's regular IV length stands in.
        if (ri_cipher_ctx_info(st->ctx, R_CK_II_IV_CUR_LEN, &n, nullptr) || n == 0)
            n = ri_cipher_ctx_get_int(st->ctx, R_CK_II_IV_LEN);
        const int s = ri_cipher_ctx_info(st->ctx, R_CK_II_CUR_IV, nullptr, &p);
        if (s)
            return kst(s);
        item->len = static_cast<unsigned int>(n);
        item->data = static_cast<unsigned char *>(p);
        return 0;
    }
    default: return report(obj, R_CR_ALG_ERR_UNKNOWN_IDENTIFIER_ERROR, R_CK_F_CIPHER_GET_INFO, R_ERROR_NOT_SUPPORTED);
    }
}

int r_ck_cipher_set_info(R_KALG *obj, int id, const void *value)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    if (!st)
        return R_ERROR_BAD_VALUE;
    const auto *iv = static_cast<const int32_t *>(value);
    const auto *item = static_cast<const R_ITEM *>(value);
    switch (id) {
    case 30013:
        if (!value)
            return R_ERROR_NULL_ARG;
        return r_ck_cipher_switch_impl(obj, *iv);
    case 30023: return r_ck_cipher_set_state(obj, item);
    case 30002:
        if (!value)
            return R_ERROR_NULL_ARG;
        // Only a description with key length -1 leaves a choice. The value is recorded here and
        // enforced at the next init with a key.
        if (st->info->key_len != -1 && *iv != st->info->key_len)
            return report(obj, R_CR_ALG_ERR_CIPHER_NO_KEY, R_CK_F_CIPHER_SET_INFO, R_ERROR_BAD_LENGTH);
        st->key_len = static_cast<uint32_t>(*iv);
        return 0;
    case 30011:
    case 49006: {
        R_CR *r = const_cast<R_CR *>(static_cast<const R_CR *>(value));
        // The new generator's reference is taken before the old one is released, so setting the
        // same one again can't destroy it. Null just removes the current one.
        if (r) {
            const int s = r_kalg_ctrl(reinterpret_cast<R_KALG *>(r), R_KALG_CTRL_ADD_REF, 0, nullptr);
            if (s)
                return s;
        }
        if (st->random)
            r_ck_cr_free(st->random);
        st->random = r;
        return 0;
    }
    case 30025: {
        if (!item)
            return R_ERROR_NULL_ARG;
        if (item->len != 128)
            return R_ERROR_BAD_LENGTH;
        void *table = item->data;
        // The record sees the table first; the copy that item 30025 returns is made only once it
        // was accepted.
        const int s = ri_cipher_ctx_ctrl(st->ctx, 36, nullptr, &table, nullptr);
        if (s)
            return kst(s);
        return item_store(obj->mem, &st->param, item->data, item->len);
    }
    case 41001:
    case 41007: {
        if (!value)
            return R_ERROR_NULL_ARG;
        // 41007 acts on a message under way only; at other times it succeeds without effect.
        if (id == 41007 && !(st->flags & R_CK_CF_RUNNING))
            return 0;
        const int s = ri_cipher_ctx_ctrl_int(st->ctx, R_CK_II_SET_PARAM, *iv, nullptr);
        if (s)
            return kst(s);
        // After the parameter has changed, update and final are refused until the next init.
        st->flags &= ~R_CK_CF_INIT;
        return 0;
    }
    case 41002:
        if (!value)
            return R_ERROR_NULL_ARG;
        return r_ck_cipher_set_padding(obj, *iv ? R_CK_PAD_PKCS5 : R_CK_PAD_NONE);
    case 41003:
        if (!value)
            return R_ERROR_NULL_ARG;
        if (st->flags & R_CK_CF_RUNNING)
            return report(obj, R_CR_ALG_ERR_CIPHER_CURRENTLY_IN_USE, R_CK_F_CIPHER_SET_PADDING,
                          R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED);
        if (*iv)
            st->flags |= R_CK_CF_BUFFERING;
        else
            st->flags &= ~R_CK_CF_BUFFERING;
        // Applying the current mode again resizes the buffers to the new flag: with mode 0 and
        // buffering off they are released.
        return r_ck_cipher_set_padding(obj, st->pad_mode);
    case 41017:
        if (!item)
            return R_ERROR_NULL_ARG;
        // The expected tag for a CCM decryption arrives here, passed on by ccm_set_info, and
        // ccm_final reads it from st->tag. It has to be set before final.
        return item_store(obj->mem, &st->tag, item->data, item->len, st->tag_room, sizeof st->tag_room);
    case 41018: {
        if (!item || !item->data)
            return R_ERROR_NULL_ARG;
        // Input without an output pointer, the same form in which the CCM object feeds additional
        // data.
        const int s = ri_cipher_ctx_process(st->ctx, nullptr, item->data, item->len);
        return s ? kst(s) : 0;
    }
    case 41019:
        if (!value)
            return R_ERROR_NULL_ARG;
        if (*iv)
            obj->state_flags |= R_CK_OBJ_F_41019;
        else
            obj->state_flags &= ~R_CK_OBJ_F_41019;
        return 0;
    case 41020:
        if (!value)
            return R_ERROR_NULL_ARG;
        return r_ck_cipher_set_padding(obj, static_cast<uint32_t>(*iv));
    case 41023:
        // A null item removes the stored IV, after which an init without an IV finds none.
        if (!item) {
            item_clear(obj->mem, &st->iv, st->iv_room);
            return 0;
        }
        {
            const int s = iv_store(obj->mem, st, item->data, item->len);
            // A freshly stored IV may be used for one init again.
            if (s == 0)
                st->flags &= ~R_CK_CF_IV_USED;
            return s;
        }
    case 41024:
        if (!item) {
            item_clear(obj->mem, &st->fixed_iv);
            return 0;
        }
        return item_store(obj->mem, &st->fixed_iv, item->data, item->len);
    case 41026: {
        if (!item)
            return R_ERROR_NULL_ARG;
        // Goes straight to the running context: the stored IV and its used mark stay as they are.
        const int s = r_impl_call_sixth_op(st->ctx, nullptr, item->data, item->len, 0);
        return s ? kst(s) : 0;
    }
    default: return report(obj, R_CR_ALG_ERR_UNKNOWN_IDENTIFIER_ERROR, R_CK_F_CIPHER_SET_INFO, R_ERROR_NOT_SUPPORTED);
    }
}

}  // extern "C"
