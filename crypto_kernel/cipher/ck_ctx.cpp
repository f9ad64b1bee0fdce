// Implementation contexts: making, re-using and releasing the one-block
// context of a record, keying it, its information entry, processing, and
// the export and import of its state.
#include <cstdarg>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <mmintrin.h>
#endif

#include "crypto_kernel/cipher/r_ck_impl.h"
#include "crypto_kernel/core/r_mem_int.h"

namespace {

// Rounds v up to a multiple of a, which must be a power of two for the mask to work: 20 with a =
// 16 gives 35 & ~15 = 32, and 0 stays 0.
inline uint32_t round_up(uint32_t v, uint32_t a)
{
    return (v + a - 1) & ~(a - 1);
}

// Sizes of the areas of one context block, each already rounded up, in the order they lie: header,
// key schedule, state, key copy. An area's offset is the sum of the sizes before it, so lay_out
// and key_room_for must add them in the same order.
struct Layout {
    uint32_t header;
    uint32_t ks;
    uint32_t state;
    uint32_t key;
    uint32_t total;
};

// Records whose longest key fits this keep their key copy in the context's
// own block; longer keys (a stream cipher's) take a block of their own.
constexpr uint32_t kKeyRoomMax = 64;

// Works out the block for a record, or a bare header when impl is null. As each size is a multiple
// of 8 (16 for R_CK_IMPL_F_ALIGN16 records), the areas keep that alignment relative to the block's
// start, so the block itself has to be aligned as well.
Layout layout_for(const R_CK_CIPHER_IMPL *impl)
{
    Layout l{};
    const uint32_t a = (impl && (impl->flags & R_CK_IMPL_F_ALIGN16)) ? 16 : 8;
    l.header = round_up(sizeof(R_CK_CIPHER_CTX), a);
    if (!impl) {
        l.total = l.header;
        return l;
    }
    l.ks = impl->key_schedule_size ? round_up(impl->key_schedule_size, a) : 0;
    l.state = round_up(impl->state_size, a);
    // A longest key of 32 octets gets 32 here, while one of 65 or more gets none, which leaves
    // key_room at 0 and sends key_room_for to the allocator.
    l.key = impl->max_key_len <= kKeyRoomMax ? round_up(impl->max_key_len, a) : 0;
    l.total = l.header + l.ks + l.state + l.key;
    return l;
}

// Wipes the key copy and gives its block back when it has one of its own.
void drop_key(R_CK_CIPHER_CTX *ctx)
{
    if (!ctx->key)
        return;
    // The whole capacity is wiped, and before the room goes back to the allocator. An inline copy
    // is only wiped, as its room belongs to the context block.
    r_mem_cleanse(ctx->key, ctx->key_cap);
    if (!(ctx->ctx_flags & R_CK_CTX_F_KEY_INLINE))
        r_mem_free(ctx->key, ctx->mem);
    ctx->key = nullptr;
    ctx->key_cap = 0;
    ctx->ctx_flags &= ~R_CK_CTX_F_KEY_INLINE;
}

// Wiped room for a key copy of len bytes in ctx->key: the copy already
// there when it is large enough, else the block's own room, else a block of
// its own.
int key_room_for(R_CK_CIPHER_CTX *ctx, uint32_t len)
{
    // A shorter key may take over a longer key's room, so all of key_cap is wiped to leave no tail
    // of the old key behind the new one.
    if (ctx->key && ctx->key_cap >= len) {
        r_mem_cleanse(ctx->key, ctx->key_cap);
        return 0;
    }
    drop_key(ctx);
    // key_room was set by lay_out from the same record, so the offset worked out again here lands
    // on the key area.
    if (len <= ctx->key_room) {
        const Layout l = layout_for(ctx->impl);
        ctx->key = reinterpret_cast<unsigned char *>(ctx) + l.header + l.ks + l.state;
        ctx->key_cap = ctx->key_room;
        ctx->ctx_flags |= R_CK_CTX_F_KEY_INLINE;
        return 0;
    }
    void *p = nullptr;
    const int st = r_mem_alloc(&p, len, ctx->mem, 0);
    if (st)
        return st;
    ctx->key = static_cast<unsigned char *>(p);
    ctx->key_cap = len;
    return 0;
}

// Points the areas of a context at its block for the record.
void lay_out(R_CK_CIPHER_CTX *ctx, const R_CK_CIPHER_IMPL *impl)
{
    if (impl) {
        const Layout l = layout_for(impl);
        unsigned char *base = reinterpret_cast<unsigned char *>(ctx);
        ctx->impl = impl;
        ctx->key_len = 0;
        ctx->ks = l.ks ? base + l.header : nullptr;
        ctx->state = base + l.header + l.ks;
        ctx->key_room = l.key;
    }
    // The schedule for these areas is not built yet, so processing must be refused until the next
    // keying. A null record changes nothing but this bit.
    ctx->keying_flags &= ~R_CK_CTX_KEYED;
}

// Answers items through the record's get_info hook. A record without the hook yields zero and null
// with success, unlike the ids with high bits in ri_cipher_ctx_ctrl, which then report
// R_CK_E_NO_METHOD.
int slot_info(R_CK_CIPHER_CTX *ctx, int id, int32_t *io, void **out, void *state)
{
    if (!ctx->impl)
        return R_CK_E_NO_METHOD;
    if (!ctx->impl->get_info) {
        if (io)
            *io = 0;
        if (out)
            *out = nullptr;
        return 0;
    }
    return ctx->impl->get_info(ctx->impl, ctx, state ? state : ctx->state, id, io, out);
}

}  // namespace

extern "C" {

#if defined(__x86_64__) || defined(__i386__)
// MMX registers share storage with the x87 stack, so floating-point code run after an MMX cipher
// would find the stack full until this empties it. The target attribute lets the intrinsic compile
// even when the file is built without MMX.
__attribute__((target("mmx"))) void ri_cpu_emms(void)
{
    _mm_empty();
}
#else
void ri_cpu_emms(void) {}
#endif

int ri_slot_noop(void)
{
    return 0;
}

// Gives *slot an unkeyed context for impl, re-using the block already there when it is large
// enough and otherwise allocating a new one and then freeing the old. A null mem falls back to the
// old context's allocator, and a re-used block keeps its own. *slot is written only on success.
int ri_cipher_ctx_new(R_CK_CIPHER_CTX **slot, const R_CK_CIPHER_IMPL *impl, R_MEM *mem)
{
    if (!slot)
        return R_CK_E_NULL;
    R_CK_CIPHER_CTX *old = *slot;
    if (!mem)
        mem = old ? old->mem : nullptr;
    if (!mem)
        return R_CK_E_NULL;
    const Layout l = layout_for(impl);
    R_CK_CIPHER_CTX *ctx = nullptr;
    if (old) {
        // When the block turns out too small, ri_cipher_ctx_free below runs this hook a second
        // time on the same context, so a cleanup hook has to tolerate being called twice.
        if (old->impl && old->impl->cleanup)
            old->impl->cleanup(old);
        // alloc_size keeps the block's real size and is not lowered for a smaller record, so a
        // 600-octet block now serving a 300-octet record can later take a 600-octet one again.
        if (old->alloc_size >= l.total) {
            if (old->impl) {
                if (old->ks && !(old->ctx_flags & R_CK_CTX_F_KS_APART))
                    r_mem_cleanse(old->ks, old->impl->key_schedule_size);
                if (old->state)
                    r_mem_cleanse(old->state, old->impl->state_size);
            }
            // The new record lays the block out anew: a copy kept in the
            // block would sit in another record's areas.
            if (old->ctx_flags & R_CK_CTX_F_KEY_INLINE)
                drop_key(old);
            ctx = old;
        }
    }
    if (!ctx) {
        void *block = nullptr;
        // Zeroing matters for a null impl: lay_out then sets no pointers, and later calls test
        // impl, ks and key for null.
        const int st = r_mem_alloc(&block, l.total, mem, R_MEM_FLAG_ZERO);
        if (st)
            return st;
        if (old)
            ri_cipher_ctx_free(old);
        ctx = static_cast<R_CK_CIPHER_CTX *>(block);
        ctx->ctx_flags = R_CK_CTX_F_ALLOCATED;
        ctx->mem = mem;
        ctx->alloc_size = l.total;
    }
    // Separate schedule blocks are released before lay_out, which overwrites both ks and the impl
    // whose key_schedule_size says how much to wipe.
    if (ctx->ks && (ctx->ctx_flags & R_CK_CTX_F_KS_APART) && ctx->impl) {
        r_mem_cleanse(ctx->ks, ctx->impl->key_schedule_size);
        r_mem_free(ctx->ks, ctx->mem);
        ctx->ctx_flags &= ~R_CK_CTX_F_KS_APART;
    }
    if (ctx->ctx_flags & R_CK_CTX_F_KS2_APART) {
        if (ctx->ks2 && ctx->impl)
            r_mem_cleanse(ctx->ks2, ctx->impl->key_schedule_size);
        r_mem_free(ctx->ks2, ctx->mem);
        ctx->ctx_flags &= ~R_CK_CTX_F_KS2_APART;
    }
    ctx->ks2 = nullptr;
    lay_out(ctx, impl);
    *slot = ctx;
    return 0;
}

uint32_t ri_cipher_ctx_size(const R_CK_CIPHER_IMPL *impl)
{
    return layout_for(impl).total;
}

// Builds a context in the caller's block of at least ri_cipher_ctx_size(impl) octets. Flags, key
// and ks2 are not set here, so the block must arrive zeroed. As R_CK_CTX_F_ALLOCATED stays clear,
// ri_cipher_ctx_free wipes the block but leaves the memory to the caller.
R_CK_CIPHER_CTX *ri_cipher_ctx_place(void *block, const R_CK_CIPHER_IMPL *impl, R_MEM *mem)
{
    auto *ctx = static_cast<R_CK_CIPHER_CTX *>(block);
    ctx->mem = mem;
    ctx->alloc_size = layout_for(impl).total;
    lay_out(ctx, impl);
    return ctx;
}

// Runs the cleanup hook first, while the areas are still intact, then releases separate schedule
// and key blocks, then wipes the context itself. A null ctx is accepted.
int ri_cipher_ctx_free(R_CK_CIPHER_CTX *ctx)
{
    if (!ctx)
        return 0;
    // Copied out because the wipe of the block erases both fields while they are still needed; the
    // allocated flag is read ahead of it for the same reason.
    R_MEM *mem = ctx->mem;
    const R_CK_CIPHER_IMPL *impl = ctx->impl;
    if (impl) {
        if (impl->cleanup)
            impl->cleanup(ctx);
        // Areas inside the block go with the block's wipe below.
        if (ctx->ks && (ctx->ctx_flags & R_CK_CTX_F_KS_APART)) {
            r_mem_cleanse(ctx->ks, impl->key_schedule_size);
            r_mem_free(ctx->ks, mem);
        }
        if (ctx->ks2) {
            r_mem_cleanse(ctx->ks2, impl->key_schedule_size);
            if (ctx->ctx_flags & R_CK_CTX_F_KS2_APART)
                r_mem_free(ctx->ks2, mem);
        }
    }
    if (ctx->key && !(ctx->ctx_flags & R_CK_CTX_F_KEY_INLINE))
        drop_key(ctx);
    const bool allocated = (ctx->ctx_flags & R_CK_CTX_F_ALLOCATED) != 0;
    r_mem_cleanse(ctx, ctx->alloc_size ? ctx->alloc_size : sizeof *ctx);
    if (allocated)
        r_mem_free(ctx, mem);
    // A record that carries an allocator goes with the context, and last, after its hooks and
    // sizes have been used.
    if (impl && impl->mem)
        r_mem_free(const_cast<R_CK_CIPHER_IMPL *>(impl), impl->mem);
    return 0;
}

// Runs the process hook on an outside state, or on the context's own when state is null, so one
// schedule can serve several states. An unkeyed context is refused before the hook sees it.
int ri_cipher_ctx_process_state(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                                void *state)
{
    if (!ctx || !ctx->impl)
        return R_CK_E_NULL;
    if (!(ctx->keying_flags & R_CK_CTX_KEYED))
        return R_CK_E_NOT_KEYED;
    const int st = ctx->impl->process(ctx, out, in, len, state ? state : ctx->state);
    if (ctx->impl->cpu_req & R_CK_CAP_MMX)
        ri_cpu_emms();
    return st;
}

int ri_cipher_ctx_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len)
{
    return ri_cipher_ctx_process_state(ctx, out, in, len, nullptr);
}

// Keys the context in one of three ways: with new key material, with a null key on a keyed
// context, where the hook works on what is there, or with a null key on an unkeyed one, from the
// kept copy. The hooks run in the order set_key, direction, iv_ctrl, and the first failure ends
// the sequence.
int ri_cipher_ctx_set_key(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *key, unsigned int key_len,
                          int direction, unsigned int flags)
{
    if (!ctx)
        return R_CK_E_NULL;
    const R_CK_CIPHER_IMPL *impl = ctx->impl;
    if (!impl)
        return R_CK_E_NO_METHOD;
    if (!state)
        state = ctx->state;
    const bool with_key = key != nullptr;
    bool from_copy = false;
    if (with_key) {
        if (key_len < impl->min_key_len || key_len > impl->max_key_len)
            return R_CK_E_BAD_LEN;
        if (flags & R_CK_SK_COPY_KEY) {
            if (key_len) {
                const int st = key_room_for(ctx, key_len);
                if (st)
                    return st;
                std::memcpy(ctx->key, key, key_len);
                ctx->ctx_flags |= R_CK_CTX_F_KEY_COPY;
                ctx->key_len = key_len;
            }
        }
        // Set ahead of the hook because the test below uses this bit to pick the path; a failing
        // set_key or direction hook takes it back.
        ctx->keying_flags |= R_CK_CTX_KEYED;
    } else {
        // A record whose shortest key is 0 can run without a key, so a null key of length 0 counts
        // as keyed.
        if (key_len == 0 && impl->min_key_len == 0)
            ctx->keying_flags |= R_CK_CTX_KEYED;
        if (flags & R_CK_SK_BOTH)
            return R_CK_E_UNSUPPORTED;
    }
    int st;
    if (!(ctx->keying_flags & R_CK_CTX_KEYED)) {
        if (!ctx->key || !(ctx->ctx_flags & R_CK_CTX_F_KEY_COPY) || ctx->key_len == 0)
            return R_CK_E_NOT_KEYED;
        // The direction already stored in the state wins over the caller's here. With
        // R_CK_SK_QUERY the hook returns the direction itself, not a status.
        int dir = direction;
        if (impl->direction)
            dir = impl->direction(ctx, state, nullptr, 0, 0, R_CK_SK_QUERY);
        from_copy = true;
        ctx->keying_flags |= R_CK_CTX_KEYED;
        st = impl->set_key(ctx, ctx->key, ctx->key_len, dir, flags);
        if (impl->cpu_req & R_CK_CAP_MMX)
            ri_cpu_emms();
    } else {
        st = impl->set_key(ctx, key, key_len, direction, flags);
        if (impl->cpu_req & R_CK_CAP_MMX)
            ri_cpu_emms();
        if (st == 0 && impl->direction)
            st = impl->direction(ctx, state, key, key_len, direction, flags);
    }
    if (st) {
        // A schedule that the slot refused to build is not a key: leave the
        // context unkeyed when new key material (or the kept copy) was used.
        if (with_key || from_copy)
            ctx->keying_flags &= ~R_CK_CTX_KEYED;
        return st;
    }
    if (impl->iv_ctrl)
        return impl->iv_ctrl(ctx, state, flags | R_CK_SK_AFTER_KEY);
    return 0;
}

int ri_cipher_ctx_keyed_op(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                           unsigned int flags)
{
    return ri_cipher_ctx_set_key(ctx, nullptr, key, key_len, direction, flags);
}

// Common entry for the items of a context. An id with a bit of 0xF0000 set goes to the record's
// hook, so 0x10004 reaches the hook while 4 is answered here with the key length. The other ids
// are answered here, by slot_info or by r_ck_cipher_impl_get_info.
int ri_cipher_ctx_ctrl(R_CK_CIPHER_CTX *ctx, int id, int32_t *io, void **out, void *state)
{
    if (!ctx)
        return R_CK_E_NULL;
    if (!state)
        state = ctx->state;
    if (id & 0xF0000) {
        if (!ctx->impl || !ctx->impl->get_info)
            return R_CK_E_NO_METHOD;
        return ctx->impl->get_info(ctx->impl, ctx, state, id, io, out);
    }
    switch (id) {
    case 4:
        if (io)
            *io = static_cast<int32_t>(ctx->key_len);
        if (out)
            *out = nullptr;
        return 0;
    case 8:
        if (io)
            *io = ctx->alg_param;
        if (out)
            *out = nullptr;
        return 0;
    case 9:
        if (!io)
            return R_CK_E_NULL;
        // A record whose parameter has a range answers this item on its
        // extra slot first; a value it refuses is not stored.
        if (ctx->impl && ctx->impl->extra_info) {
            const int st = ctx->impl->extra_info(ctx->impl, ctx, state, id, io, out);
            if (st != 0 && st != R_CK_E_NO_ITEM)
                return st;
        }
        ctx->alg_param = *io;
        *io = 0;
        return 0;
    case 16:
        // Hands out the kept key copy itself, null if there is none. The pointer goes stale once
        // key_room_for replaces the room or the context is freed.
        if (out)
            *out = ctx->key;
        if (io)
            *io = 0;
        return 0;
    case 22: return R_CK_E_REFUSED;
    case 10:
    case 11:
    case 12:
    case 17:
    case 18:
    case 19:
    case 21:
    case 24:
    case 25:
    case 26:
    case 27:
    case 38: return slot_info(ctx, id, io, out, state);
    default:
        if (!ctx->impl)
            return R_CK_E_NO_METHOD;
        return r_ck_cipher_impl_get_info(ctx->impl, ctx, state, id, io, out);
    }
}

int ri_cipher_ctx_info(R_CK_CIPHER_CTX *ctx, int id, int32_t *io, void **out)
{
    return ri_cipher_ctx_ctrl(ctx, id, io, out, nullptr);
}

int ri_cipher_ctx_info_state(R_CK_CIPHER_CTX *ctx, int id, int32_t *io, void **out, void *state)
{
    return ri_cipher_ctx_ctrl(ctx, id, io, out, state);
}

int ri_cipher_ctx_ctrl_int(R_CK_CIPHER_CTX *ctx, int id, int32_t value, void **out)
{
    int32_t v = value;
    return ri_cipher_ctx_ctrl(ctx, id, &v, out, nullptr);
}

// A failing item and an item whose value is 0 both give 0; use ri_cipher_ctx_ctrl where the
// difference matters.
int32_t ri_cipher_ctx_get_int(R_CK_CIPHER_CTX *ctx, int id)
{
    int32_t v = 0;
    void *o = nullptr;
    if (ri_cipher_ctx_ctrl(ctx, id, &v, &o, nullptr))
        return 0;
    return v;
}

uint32_t ri_cipher_ctx_record_flags(const R_CK_CIPHER_CTX *ctx)
{
    return (ctx && ctx->impl) ? ctx->impl->flags : 0;
}

uint32_t r_impl_get_field(const R_CK_CIPHER_IMPL *impl)
{
    return impl ? impl->flags : 0;
}

int ri_cipher_ctx_iv_ctrl(R_CK_CIPHER_CTX *ctx, void *state, unsigned int flags)
{
    if (!ctx || !ctx->impl)
        return R_CK_E_NULL;
    if (!ctx->impl->iv_ctrl)
        return 0;
    return ctx->impl->iv_ctrl(ctx, state ? state : ctx->state, flags);
}

int ri_cipher_ctx_iv_ctrl_own(R_CK_CIPHER_CTX *ctx, unsigned int flags)
{
    return ri_cipher_ctx_iv_ctrl(ctx, nullptr, flags);
}

// Changes the direction without new key material: set_key gets a null key with R_CK_SK_REDIRECT
// and must work from what the context holds. The direction and iv_ctrl hooks follow with flags 0,
// on the context's own state.
int ri_cipher_ctx_rekey(R_CK_CIPHER_CTX *ctx, int direction)
{
    if (!ctx || !ctx->impl)
        return R_CK_E_NULL;
    const R_CK_CIPHER_IMPL *impl = ctx->impl;
    int st = impl->set_key(ctx, nullptr, 0, direction, R_CK_SK_REDIRECT);
    if (impl->cpu_req & R_CK_CAP_MMX)
        ri_cpu_emms();
    if (st)
        return st;
    if (impl->direction) {
        st = impl->direction(ctx, ctx->state, nullptr, 0, direction, 0);
        if (st)
            return st;
    }
    if (impl->iv_ctrl)
        return impl->iv_ctrl(ctx, ctx->state, 0);
    return 0;
}

int ri_cipher_ctx_set_direction(R_CK_CIPHER_CTX *ctx, int direction)
{
    return ri_cipher_ctx_rekey(ctx, direction);
}

// Passes data to the record's set_iv hook, on the context's own state when state is null. A record
// without the hook reports success.
int r_impl_call_sixth_op(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *data, unsigned int len, int flag)
{
    (void)flag;
    if (!ctx || !ctx->impl)
        return R_CK_E_NULL;
    if (!ctx->impl->set_iv)
        return 0;
    return ctx->impl->set_iv(ctx, state ? state : ctx->state, data, len);
}

// Joins strings into buf, cutting the result to fit and ending it with a zero octet: size 8 with
// "fpe_" and "bps64(" gives "fpe_bps". The list must end in a null typed as a character pointer,
// because a bare 0 passes through variable arguments as an int.
void ri_str_concat(char *buf, size_t size, ...)
{
    if (!buf || size == 0)
        return;
    size_t n = 0;
    va_list ap;
    va_start(ap, size);
    for (const char *s = va_arg(ap, const char *); s; s = va_arg(ap, const char *)) {
        while (*s && n + 1 < size)
            buf[n++] = *s++;
        if (n + 1 >= size)
            break;
    }
    va_end(ap);
    buf[n] = 0;
}

// Copies src into a new block from mem that the caller has to free. A null src gives a null *out,
// whereas an empty but present src gets a 1-octet block, so the two can be told apart.
int ri_bytes_dup(unsigned char **out, const unsigned char *src, unsigned int len, R_MEM *mem)
{
    if (!out)
        return R_CK_E_NULL;
    if (!src) {
        *out = nullptr;
        return 0;
    }
    void *p = nullptr;
    const int st = r_mem_alloc(&p, len ? len : 1, mem, 0);
    if (st)
        return st;
    if (len)
        std::memcpy(p, src, len);
    *out = static_cast<unsigned char *>(p);
    return 0;
}

int ri_mem_dup(unsigned char **out, const unsigned char *src, unsigned int len, R_MEM *mem)
{
    return ri_bytes_dup(out, src, len, mem);
}

// ---------------------------------------------------------------------------
// State export and import: each field as a two-octet big-endian length and
// the field's octets, integers big-endian.

namespace {
// Largest key-schedule area whose fields a state layout names (the RC4
// word-cell state).
constexpr size_t kMaxStagedSchedule = 1040;
// A layout word packs the kind in bits 0 to 7, the offset in bits 8 to 19 and the size in bits 20
// to 31. Offset 4 and size 8 make 0x00800400 plus the kind. A word of 0 ends the layout.
uint32_t sl_kind(uint32_t w)
{
    return w & 0xff;
}
uint32_t sl_off(uint32_t w)
{
    return (w >> 8) & 0xfff;
}
uint32_t sl_size(uint32_t w)
{
    return w >> 20;
}
}  // namespace

// Writes the fields in layout order and sets *len_io to the size they need. A null buf only
// measures, ignoring capacity. A context with a key length but no key copy is refused, as the key
// field could not be filled.
int ri_cipher_ctx_get_state(R_CK_CIPHER_CTX *ctx, unsigned char *buf, uint32_t *len_io, uint32_t capacity)
{
    if (!ctx || !len_io)
        return R_CK_E_NULL;
    const R_CK_CIPHER_IMPL *impl = ctx->impl;
    if (!impl || !impl->state_layout || !(impl->flags & R_CK_IMPL_F_STATE_IO))
        return R_CK_E_NO_ITEM;
    if (ctx->key_len && !(ctx->ctx_flags & R_CK_CTX_F_KEY_COPY))
        return R_CK_E_NOT_KEYED;
    uint32_t total = 0;
    const unsigned char *st = static_cast<const unsigned char *>(ctx->state);
    // Key-schedule cells pass through here one field at a time.
    unsigned char cells[256];
    struct Wipe {
        unsigned char *p;
        size_t n;
        ~Wipe()
        {
            r_mem_cleanse(p, n);
        }
    } wipe_cells{cells, sizeof cells};
    for (const uint32_t *w = impl->state_layout; *w; ++w) {
        unsigned char tmp[4];
        const unsigned char *src = nullptr;
        uint32_t n = 0;
        switch (sl_kind(*w)) {
        case R_CK_SL_KEY_LEN:
            tmp[0] = static_cast<unsigned char>(ctx->key_len >> 8);
            tmp[1] = static_cast<unsigned char>(ctx->key_len);
            src = tmp;
            n = 2;
            break;
        case R_CK_SL_KEY:
            src = ctx->key;
            n = ctx->key_len;
            break;
        case R_CK_SL_PARAM:
        case R_CK_SL_KFLAGS: {
            const uint32_t v = sl_kind(*w) == R_CK_SL_PARAM ? static_cast<uint32_t>(ctx->alg_param) : ctx->keying_flags;
            tmp[0] = static_cast<unsigned char>(v >> 24);
            tmp[1] = static_cast<unsigned char>(v >> 16);
            tmp[2] = static_cast<unsigned char>(v >> 8);
            tmp[3] = static_cast<unsigned char>(v);
            src = tmp;
            n = 4;
            break;
        }
        case R_CK_SL_BYTES:
            src = st + sl_off(*w);
            n = sl_size(*w);
            break;
        case R_CK_SL_U16_BYTE: {
            uint16_t v;
            std::memcpy(&v, st + sl_off(*w), 2);
            tmp[0] = static_cast<unsigned char>(v);
            src = tmp;
            n = 1;
            break;
        }
        case R_CK_SL_KS_BYTES:
        case R_CK_SL_KS_WORD_BYTES: {
            const uint32_t width = sl_kind(*w) == R_CK_SL_KS_WORD_BYTES ? 4 : 1;
            n = sl_size(*w);
            // Checked in octets of the schedule: 256 word cells at offset 8 need 8 + 256 * 4 =
            // 1032 octets there, yet leave as 256.
            if (!ctx->ks || n > sizeof cells || sl_off(*w) + n * width > impl->key_schedule_size)
                return R_CK_E_INTERNAL;
            const unsigned char *ks = static_cast<const unsigned char *>(ctx->ks) + sl_off(*w);
            for (uint32_t i = 0; i < n; ++i) {
                uint32_t v = 0;
                std::memcpy(&v, ks + i * width, width);
                cells[i] = static_cast<unsigned char>(v);
            }
            src = cells;
            break;
        }
        default: return R_CK_E_INTERNAL;
        }
        if (buf) {
            // A field that does not fit is counted but not written, and as total is then past
            // capacity, no later field is written either. With capacity 10 and fields of 4 and 8
            // octets, the first takes 6, the total reaches 16 and R_CK_E_BUF_SMALL is returned
            // with 16 in *len_io.
            if (total + 2 + n > capacity) {
                total += 2 + n;
                continue;
            }
            buf[total] = static_cast<unsigned char>(n >> 8);
            buf[total + 1] = static_cast<unsigned char>(n);
            if (n)
                std::memcpy(buf + total + 2, src, n);
        }
        total += 2 + n;
    }
    *len_io = total;
    if (buf && total > capacity)
        return R_CK_E_BUF_SMALL;
    return 0;
}

// Reads back the fields ri_cipher_ctx_get_state wrote, by the same record layout. *len_io receives
// the octets consumed, so data after the last field is left alone, not refused.
int ri_cipher_ctx_set_state(R_CK_CIPHER_CTX *ctx, const unsigned char *bytes, uint32_t *len_io, uint32_t len)
{
    if (!ctx || !bytes)
        return R_CK_E_NULL;
    const R_CK_CIPHER_IMPL *impl = ctx->impl;
    if (!impl || !impl->state_layout || !(impl->flags & R_CK_IMPL_F_STATE_IO))
        return R_CK_E_NO_ITEM;
    // Parse into locals first so that a malformed state changes nothing.
    uint32_t pos = 0;
    uint32_t key_len = 0, param = 0, kflags = 0;
    const unsigned char *key = nullptr;
    unsigned char *st = static_cast<unsigned char *>(ctx->state);
    unsigned char state_copy[256];
    if (impl->state_size > sizeof state_copy)
        return R_CK_E_INTERNAL;
    // The key-schedule fields a layout names are staged the same way.
    struct KsCopy {
        unsigned char bytes[kMaxStagedSchedule];
        bool ready = false;
        ~KsCopy()
        {
            r_mem_cleanse(bytes, sizeof bytes);
        }
    } ks_copy;
    // Starts from the present state so that octets no field names keep their values when the copy
    // is written back.
    std::memcpy(state_copy, st, impl->state_size);
    for (const uint32_t *w = impl->state_layout; *w; ++w) {
        if (pos + 2 > len)
            return R_CK_E_BAD_LEN;
        const uint32_t n = static_cast<uint32_t>(bytes[pos]) << 8 | bytes[pos + 1];
        pos += 2;
        if (pos + n > len)
            return R_CK_E_BAD_LEN;
        const unsigned char *f = bytes + pos;
        pos += n;
        switch (sl_kind(*w)) {
        case R_CK_SL_KEY_LEN:
            if (n != 2)
                return R_CK_E_BAD_LEN;
            key_len = static_cast<uint32_t>(f[0]) << 8 | f[1];
            break;
        case R_CK_SL_KEY:
            // Compared with the length parsed so far, so a layout has to name the key length
            // before the key. Length 0 passes, for a state that travels without its key.
            if (n != key_len || (n && (n < impl->min_key_len || n > impl->max_key_len)))
                return R_CK_E_BAD_LEN;
            key = f;
            break;
        case R_CK_SL_PARAM:
        case R_CK_SL_KFLAGS: {
            if (n != 4)
                return R_CK_E_BAD_LEN;
            const uint32_t v = static_cast<uint32_t>(f[0]) << 24 | static_cast<uint32_t>(f[1]) << 16 |
                               static_cast<uint32_t>(f[2]) << 8 | f[3];
            (sl_kind(*w) == R_CK_SL_PARAM ? param : kflags) = v;
            break;
        }
        case R_CK_SL_BYTES:
            if (n != sl_size(*w))
                return R_CK_E_BAD_LEN;
            std::memcpy(state_copy + sl_off(*w), f, n);
            break;
        case R_CK_SL_U16_BYTE: {
            if (n != 1)
                return R_CK_E_BAD_LEN;
            const uint16_t v = f[0];
            std::memcpy(state_copy + sl_off(*w), &v, 2);
            break;
        }
        case R_CK_SL_KS_BYTES:
        case R_CK_SL_KS_WORD_BYTES: {
            const uint32_t width = sl_kind(*w) == R_CK_SL_KS_WORD_BYTES ? 4 : 1;
            if (n != sl_size(*w))
                return R_CK_E_BAD_LEN;
            if (!ctx->ks || impl->key_schedule_size > sizeof ks_copy.bytes ||
                sl_off(*w) + n * width > impl->key_schedule_size)
                return R_CK_E_INTERNAL;
            // Copied on the first schedule field only; later fields add to the same copy, and
            // cells no field names carry over.
            if (!ks_copy.ready) {
                std::memcpy(ks_copy.bytes, ctx->ks, impl->key_schedule_size);
                ks_copy.ready = true;
            }
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t v = f[i];
                std::memcpy(ks_copy.bytes + sl_off(*w) + i * width, &v, width);
            }
            break;
        }
        default: return R_CK_E_INTERNAL;
        }
    }
    if (key_len) {
        const int s = key_room_for(ctx, key_len);
        if (s)
            return s;
        std::memcpy(ctx->key, key, key_len);
        ctx->ctx_flags |= R_CK_CTX_F_KEY_COPY;
    }
    ctx->key_len = key_len;
    ctx->alg_param = static_cast<int32_t>(param);
    std::memcpy(st, state_copy, impl->state_size);
    r_mem_cleanse(state_copy, sizeof state_copy);
    if (ks_copy.ready)
        std::memcpy(ctx->ks, ks_copy.bytes, impl->key_schedule_size);
    ctx->keying_flags = kflags;
    // A state that travelled without its key cannot run: an empty schedule
    // must not be marked keyed.
    if (key_len == 0 && impl->min_key_len > 0)
        ctx->keying_flags &= ~R_CK_CTX_KEYED;
    if (len_io)
        *len_io = pos;
    // The schedule is rebuilt from the key for the direction held in the imported state, which is
    // why the query comes after the state is in place. Records without a direction hook skip this
    // and run on the schedule as it stands.
    if (key_len && impl->direction && (ctx->keying_flags & R_CK_CTX_KEYED)) {
        const int dir = impl->direction(ctx, st, nullptr, 0, 0, R_CK_SK_QUERY | R_CK_SK_KEEP_IV);
        const int s = impl->set_key(ctx, ctx->key, key_len, dir, R_CK_SK_REDIRECT);
        if (impl->cpu_req & R_CK_CAP_MMX)
            ri_cpu_emms();
        if (s)
            ctx->keying_flags &= ~R_CK_CTX_KEYED;
        return s;
    }
    return 0;
}

}  // extern "C"
