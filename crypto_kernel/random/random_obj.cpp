/*
 * Kernel random objects: construction, the fronts through which every
 * consumer reaches a generator, stacking, and the generic layers (base with
 * locking, continuous test, output buffer, callback wrapper).
 */
#include "crypto_kernel/random/r_ck_random.h"

#include "crypto_kernel/digest/r_ck_digest_local.h"

#include <cstring>

namespace {

void no_lock(R_CK_RANDOM_LOCK *, int) {}

/* ---- base layer: serialises every call through its lock record ---- */
struct BaseCtx {
    R_CK_RANDOM_LOCK lock;
};
// Holds the layer's lock for one scope: the lock function gets 1 on entry and 0 on exit, so each
// early return releases it. It stays held during the whole call into the layers below.
struct Guard {
    BaseCtx *c;
    explicit Guard(R_CK_RANDOM *o) : c(static_cast<BaseCtx *>(o->ctx))
    {
        c->lock.lock(&c->lock, 1);
    }
    ~Guard()
    {
        c->lock.lock(&c->lock, 0);
    }
};
int base_init(R_CK_RANDOM *o)
{
    auto *c = static_cast<BaseCtx *>(o->ctx);
    c->lock.mem = o->mem;
    c->lock.lock = no_lock;
    return 0;
}
int base_generate(R_CK_RANDOM *o, unsigned char *out, unsigned int *out_len, unsigned int len)
{
    Guard g(o);
    return o->next ? r_ck_random_generate(o->next, out, out_len, len) : R_CK_RND_E_FAILED;
}
int base_generate_ex(R_CK_RANDOM *o, void *a, unsigned int bits, unsigned char *out, unsigned int *out_len,
                     unsigned int max_len)
{
    Guard g(o);
    return o->next ? r_ck_random_generate_ex(o->next, a, bits, out, out_len, max_len) : R_CK_RND_E_FAILED;
}
int base_seed(R_CK_RANDOM *o, const unsigned char *data, unsigned int len)
{
    Guard g(o);
    return o->next ? r_ck_random_seed(o->next, data, len) : R_CK_RND_E_NOT_INIT;
}
int base_ctrl(R_CK_RANDOM *o, int cmd, long arg, void *inout)
{
    Guard g(o);
    return o->next ? r_ck_random_ctrl(o->next, cmd, arg, inout) : R_CK_RND_E_FAILED;
}
int base_get_info(R_CK_RANDOM *o, int type, int id, void *out)
{
    Guard g(o);
    // No test of next is needed: the front answers a null object with R_CK_RND_E_NULL.
    return r_ck_random_get_info(o->next, type, id, out);
}
int base_set_info(R_CK_RANDOM *o, int type, int id, void *in)
{
    auto *c = static_cast<BaseCtx *>(o->ctx);
    // Handled before any Guard exists: a Guard here would lock through the old record and unlock
    // through the new one. The record is copied by value, so install it before other threads use
    // the object.
    if (type == R_CK_RND_FAM_BASE && id == 1) {
        if (!in)
            return R_CK_RND_E_NULL;
        c->lock = *static_cast<R_CK_RANDOM_LOCK *>(in);
        if (!c->lock.lock)
            c->lock.lock = no_lock;
        return 0;
    }
    if (type == R_CK_RND_FAM_BASE && id == 2) {
        if (!in)
            return R_CK_RND_E_NULL;
        Guard g(o);
        // Only the link changes. The previous next object is not freed, so whoever replaces it
        // still has to release it.
        o->next = static_cast<R_CK_RANDOM *>(in);
        return 0;
    }
    Guard g(o);
    return o->next ? r_ck_random_set_info(o->next, type, id, in) : R_CK_RND_E_FAILED;
}
const R_CK_RANDOM_METHOD kBase = {base_init, nullptr,         base_generate, base_generate_ex,
                                  base_seed, base_ctrl,       base_get_info, base_set_info,
                                  nullptr,   sizeof(BaseCtx), "Base Random"};

/* ---- continuous-test layer ---- */
struct CtCtx {
    unsigned char buf[64];
    unsigned char prev[64];
    // Compared bytes not yet delivered. They sit at the end of the block in buf, so the next one
    // is at buf + (block - held).
    unsigned int held;
    // Stays 0 until ct_prepare or a R_CK_RND_T_BLOCK setting fills it in; 0 is what makes
    // ct_prepare do its work.
    unsigned int block;
    uint32_t flags; /* 1 enabled, 2 failed, 4 previous block held */
};
int ct_init(R_CK_RANDOM *o)
{
    static_cast<CtCtx *>(o->ctx)->flags = 1;
    return 0;
}
void ct_cleanup(R_CK_RANDOM *o)
{
    r_mem_cleanse(o->ctx, sizeof(CtCtx));
}
// Runs its setup once, on the first generate with no block size set. It switches off the
// continuous test of the layer below, then asks that layer for its block size. A failed query, or
// a size outside 1 to 64, falls back to 64, the capacity of buf and prev.
int ct_prepare(R_CK_RANDOM *o, CtCtx *c)
{
    if (c->block)
        return 0;
    r_ck_random_set_info(o->next, R_CK_RND_T_CT, 0, nullptr);
    // Must start at 0: a layer without a get_info hook reports success and leaves the value
    // untouched, which then selects the fallback.
    int32_t b = 0;
    if (r_ck_random_get_info(o->next, R_CK_RND_T_BLOCK, 0, &b) != 0 || b <= 0 || b > 64)
        b = 64;
    c->block = static_cast<unsigned int>(b);
    return 0;
}
// Delivers only blocks that differ from their predecessor, keeping the unused tail for later. With
// block 20 and a first request of 30, the first fetch goes to prev, the second yields 20 bytes,
// the third yields 10 and leaves held at 10, so the next call resumes at buf + 10.
int ct_generate(R_CK_RANDOM *o, unsigned char *out, unsigned int *out_len, unsigned int len)
{
    auto *c = static_cast<CtCtx *>(o->ctx);
    // A latched failure is checked before the enabled flag, so turning the test off does not get
    // output flowing again.
    if ((c->flags & 2) || !o->next)
        return R_CK_RND_E_FAILED;
    ct_prepare(o, c);
    if (!(c->flags & 1))
        return r_ck_random_generate(o->next, out, out_len, len);
    unsigned int done = 0;
    while (done < len) {
        if (c->held) {
            const unsigned int n = len - done < c->held ? len - done : c->held;
            std::memcpy(out + done, c->buf + (c->block - c->held), n);
            c->held -= n;
            done += n;
            continue;
        }
        unsigned int got = 0;
        int st = r_ck_random_generate(o->next, c->buf, &got, c->block);
        // A short block counts as a failure, because the comparison below covers the full block
        // and would otherwise read bytes left from an earlier fetch.
        if (st == 0 && got != c->block)
            st = R_CK_RND_E_FAILED;
        if (st) {
            *out_len = done;
            return st;
        }
        if (!(c->flags & 4)) {
            /* The first block after enabling only becomes the predecessor. */
            std::memcpy(c->prev, c->buf, c->block);
            c->flags |= 4;
            continue;
        }
        if (std::memcmp(c->prev, c->buf, c->block) == 0) {
            // The failure is latched: later calls are refused until set_info with R_CK_RND_FAM_CT
            // and id 1 clears the bit. The repeated block is not delivered, and out_len counts
            // only what was copied before it.
            c->flags |= 2;
            *out_len = done;
            return R_CK_RND_E_FAILED;
        }
        std::memcpy(c->prev, c->buf, c->block);
        c->held = c->block;
    }
    *out_len = done;
    return 0;
}
// Passes straight down without comparing any output; this layer only contributes the refusal after
// a latched failure.
int ct_generate_ex(R_CK_RANDOM *o, void *a, unsigned int bits, unsigned char *out, unsigned int *out_len,
                   unsigned int max_len)
{
    auto *c = static_cast<CtCtx *>(o->ctx);
    if (c->flags & 2)
        return R_CK_RND_E_FAILED;
    return r_ck_random_generate_ex(o->next, a, bits, out, out_len, max_len);
}
int ct_seed(R_CK_RANDOM *o, const unsigned char *d, unsigned int n)
{
    return r_ck_random_seed(o->next, d, n);
}
int ct_ctrl(R_CK_RANDOM *o, int cmd, long arg, void *io)
{
    return r_ck_random_ctrl(o->next, cmd, arg, io);
}
int ct_get_info(R_CK_RANDOM *o, int type, int id, void *out)
{
    auto *c = static_cast<CtCtx *>(o->ctx);
    // These two states are answered here and not forwarded: R_CK_RND_T_CT gives enabled, family id
    // 1 gives failed.
    if (type == R_CK_RND_T_CT || (type == R_CK_RND_FAM_CT && id == 1)) {
        if (!out)
            return R_CK_RND_E_NULL;
        *static_cast<int32_t *>(out) = type == R_CK_RND_T_CT ? (c->flags & 1 ? 1 : 0) : (c->flags & 2 ? 1 : 0);
        return 0;
    }
    return r_ck_random_get_info(o->next, type, id, out);
}
int ct_set_info(R_CK_RANDOM *o, int type, int id, void *in)
{
    auto *c = static_cast<CtCtx *>(o->ctx);
    if (type == R_CK_RND_T_CT) {
        if (id)
            c->flags |= 1;
        else
            c->flags &= ~5u;
        return 0;
    }
    if (type == R_CK_RND_FAM_CT && id == 1) {
        if (in && *static_cast<int32_t *>(in))
            c->flags |= 2;
        else
            c->flags &= ~2u;
        return 0;
    }
    // A block size outside 20 to 64 leaves this layer unchanged, but the request still travels
    // down and the lower layer's status is returned. R_CK_RND_E_BAD_VALUE is reported only when
    // nothing is below.
    bool bad = false;
    if (type == R_CK_RND_T_BLOCK) {
        if (id >= 20 && id <= 64) {
            c->block = static_cast<unsigned int>(id);
            // Held bytes and the predecessor were laid out for the old size, so both are dropped.
            // The next generate fetches a new predecessor first.
            c->held = 0;
            c->flags &= ~4u;
        } else {
            bad = true;
        }
    } else if (type == R_CK_RND_FAM_OTP && id == 3) {
        c->flags &= ~5u;
    } else if (type == R_CK_RND_FAM_OTP && id == 4) {
        c->flags |= 1;
    }
    if (!o->next)
        return bad ? R_CK_RND_E_BAD_VALUE : 0;
    return r_ck_random_set_info(o->next, type, id, in);
}
const R_CK_RANDOM_METHOD kCt = {
    ct_init,     ct_cleanup, ct_generate,   ct_generate_ex,          ct_seed, ct_ctrl, ct_get_info,
    ct_set_info, nullptr,    sizeof(CtCtx), "Continuous Test Random"};

/* ---- buffer layer ---- */
struct BufCtx {
    unsigned char *buf;
    unsigned int size;
    unsigned int avail;
    unsigned int pos;
    int bypass;
    unsigned int minimum;
};
// Wipes the whole allocation, not just the undelivered range, and keeps it for the next refill.
void buf_discard(R_CK_RANDOM *o, BufCtx *c)
{
    if (c->buf)
        r_mem_cleanse(c->buf, c->size);
    c->avail = 0;
    c->pos = 0;
    (void)o;
}
void buf_cleanup(R_CK_RANDOM *o)
{
    auto *c = static_cast<BufCtx *>(o->ctx);
    if (c->buf)
        ri_mem_clear_free(c->buf, c->size, o->mem);
    c->buf = nullptr;
}
// Replaces the buffer without copying its contents, so call it only when avail is 0. If allocation
// fails, buf is null and size is 0, which keeps the record consistent for a later attempt or for
// cleanup.
int buf_grow(R_CK_RANDOM *o, BufCtx *c, unsigned int need)
{
    if (c->buf && c->size >= need)
        return 0;
    if (c->buf)
        ri_mem_clear_free(c->buf, c->size, o->mem);
    c->buf = nullptr;
    c->size = 0;
    void *p = nullptr;
    const int st = r_mem_alloc(&p, need, o->mem, R_MEM_FLAG_ZERO);
    if (st)
        return R_CK_RND_E_NO_MEMORY;
    c->buf = static_cast<unsigned char *>(p);
    c->size = need;
    return 0;
}
// Serves from the buffer first and refills when it runs dry, looping until len is reached. out_len
// reports the bytes copied even when an error is returned.
int buf_generate(R_CK_RANDOM *o, unsigned char *out, unsigned int *out_len, unsigned int len)
{
    auto *c = static_cast<BufCtx *>(o->ctx);
    if (c->bypass || !o->next)
        return o->next ? r_ck_random_generate(o->next, out, out_len, len) : R_CK_RND_E_FAILED;
    int32_t block = 0;
    // If the layer below reports no usable block size, refills are counted in units of 16 bytes.
    if (r_ck_random_get_info(o->next, R_CK_RND_T_BLOCK, 0, &block) != 0 || block <= 0)
        block = 16;
    const unsigned int b = static_cast<unsigned int>(block);
    unsigned int done = 0;
    while (done < len) {
        if (c->avail) {
            const unsigned int n = len - done < c->avail ? len - done : c->avail;
            std::memcpy(out + done, c->buf + c->pos, n);
            // Delivered bytes are erased at once, so past output does not linger in memory.
            r_mem_cleanse(c->buf + c->pos, n);
            c->pos += n;
            c->avail -= n;
            done += n;
            continue;
        }
        const unsigned int r = len - done;
        // Rounds up to whole blocks and always past the remainder: with b = 16, r = 40 gives 48
        // and r = 32 also gives 48. One full refill therefore finishes the request and leaves
        // something over, 8 bytes in the first case.
        unsigned int want = b * (r / b + 1);
        // The minimum replaces the rounded size as it is, so the refill need not be a multiple of
        // the block.
        if (want < c->minimum)
            want = c->minimum;
        int st = buf_grow(o, c, want);
        unsigned int got = 0;
        if (st == 0)
            st = r_ck_random_generate(o->next, c->buf, &got, want);
        if (st) {
            *out_len = done;
            return st;
        }
        c->pos = 0;
        c->avail = got;
        // A generator that succeeds with zero bytes would otherwise keep this loop running
        // forever; the request ends as failed instead.
        if (!got)
            break;
    }
    *out_len = done;
    return done == len ? 0 : R_CK_RND_E_FAILED;
}
// Goes around the buffer: held bytes are neither used nor discarded.
int buf_generate_ex(R_CK_RANDOM *o, void *a, unsigned int bits, unsigned char *out, unsigned int *out_len,
                    unsigned int max_len)
{
    return r_ck_random_generate_ex(o->next, a, bits, out, out_len, max_len);
}
int buf_seed(R_CK_RANDOM *o, const unsigned char *d, unsigned int n)
{
    return o->next ? r_ck_random_seed(o->next, d, n) : R_CK_RND_E_NOT_INIT;
}
int buf_ctrl(R_CK_RANDOM *o, int cmd, long arg, void *io)
{
    auto *c = static_cast<BufCtx *>(o->ctx);
    // Command 0 sets or clears bypass and command 1 only empties the buffer; both end here.
    // Discarding on a bypass change keeps bytes buffered before it from being handed out once
    // buffering resumes.
    if (cmd == 0) {
        c->bypass = static_cast<int>(arg);
        buf_discard(o, c);
        return 0;
    }
    if (cmd == 1) {
        buf_discard(o, c);
        return 0;
    }
    return r_ck_random_ctrl(o->next, cmd, arg, io);
}
int buf_get_info(R_CK_RANDOM *o, int type, int id, void *out)
{
    return r_ck_random_get_info(o->next, type, id, out);
}
int buf_set_info(R_CK_RANDOM *o, int type, int id, void *in)
{
    auto *c = static_cast<BufCtx *>(o->ctx);
    if (type == R_CK_RND_FAM_BUFFER) {
        if (id != 2)
            return R_CK_RND_E_NOT_SUPPORTED;
        if (!in)
            return R_CK_RND_E_NULL;
        // Takes effect at the next refill; bytes already held stay valid.
        c->minimum = static_cast<unsigned int>(*static_cast<int32_t *>(in));
        return 0;
    }
    /* A reconfiguration of the generator below invalidates what is held. */
    buf_discard(o, c);
    return r_ck_random_set_info(o->next, type, id, in);
}
const R_CK_RANDOM_METHOD kBuf = {nullptr,      buf_cleanup,  buf_generate, buf_generate_ex, buf_seed,       buf_ctrl,
                                 buf_get_info, buf_set_info, nullptr,      sizeof(BufCtx),  "Buffer Random"};

/* ---- callback wrapper ---- */
int cb_generate(R_CK_RANDOM *o, unsigned char *out, unsigned int *out_len, unsigned int len)
{
    auto *c = static_cast<R_CK_RANDOM_CALLBACKS *>(o->ctx);
    return c->generate ? c->generate(c->cb_ctx, out, out_len, len) : R_CK_RND_E_NOT_INIT;
}
// The callback table is asked for plain bytes: the object and bit count are ignored and max_len
// bytes are requested.
int cb_generate_ex(R_CK_RANDOM *o, void *, unsigned int, unsigned char *out, unsigned int *out_len,
                   unsigned int max_len)
{
    return cb_generate(o, out, out_len, max_len);
}
int cb_seed(R_CK_RANDOM *o, const unsigned char *d, unsigned int n)
{
    auto *c = static_cast<R_CK_RANDOM_CALLBACKS *>(o->ctx);
    return c->seed ? c->seed(c->cb_ctx, d, n) : R_CK_RND_E_NOT_INIT;
}
int cb_set_info(R_CK_RANDOM *o, int type, int id, void *in)
{
    // Other settings are accepted and ignored, so a configuration request sent down a stack does
    // not fail on reaching this layer.
    if (type != R_CK_RND_FAM_CALLBACK || id != 1)
        return 0;
    // The table is copied, so the caller's struct may go away, but cb_ctx is copied as a pointer
    // and its target must outlive this object.
    if (!in)
        return R_CK_RND_E_NULL;
    *static_cast<R_CK_RANDOM_CALLBACKS *>(o->ctx) = *static_cast<R_CK_RANDOM_CALLBACKS *>(in);
    return 0;
}
const R_CK_RANDOM_METHOD kCb = {nullptr,          nullptr, cb_generate, cb_generate_ex, cb_seed,
                                nullptr,          nullptr, cb_set_info, nullptr,        sizeof(R_CK_RANDOM_CALLBACKS),
                                "Callback Random"};

}  // namespace

extern "C" {

const R_CK_RANDOM_METHOD *ri_base_random_method(void)
{
    return &kBase;
}
// Returns the continuous-test layer, not a second form of the locking base.
const R_CK_RANDOM_METHOD *ri_base_random2_method(void)
{
    return &kCt;
}
const R_CK_RANDOM_METHOD *ri_random_buffer_method(void)
{
    return &kBuf;
}
const R_CK_RANDOM_METHOD *ri_callback_random_method(void)
{
    return &kCb;
}

// Builds an object in memory supplied by the caller. With a null room it only reports the needed
// size through room_size. That size is also written when the room is too small, so the caller can
// retry. The room itself remains the caller's, also on failure.
int r_ck_random_init(R_CK_RANDOM **out, const R_CK_RANDOM_METHOD *method, void *room, unsigned int *room_size,
                     R_MEM *mem)
{
    const unsigned int need = sizeof(R_CK_RANDOM);
    const unsigned int have = room_size ? *room_size : 0;
    if (room_size)
        *room_size = need;
    if (!room)
        return 0;
    if (have < need)
        return R_CK_RND_E_NOT_INIT;
    auto *o = static_cast<R_CK_RANDOM *>(room);
    std::memset(o, 0, sizeof *o);
    o->mem = mem;
    o->method = method;
    int st = 0;
    if (method && method->ctx_size) {
        void *ctx = nullptr;
        if (r_mem_alloc(&ctx, method->ctx_size, mem, R_MEM_FLAG_ZERO) != 0)
            return R_CK_RND_E_NO_MEMORY;
        o->ctx = ctx;
    }
    if (method && method->init)
        st = method->init(o);
    if (st) {
        // The flags are still zero here, so this releases the context but not the room.
        r_ck_random_free(o);
        return st;
    }
    if (out)
        *out = o;
    return 0;
}

// Allocates and initialises an object. *out must be null or a valid object on entry: an existing
// one is freed, and lends its R_MEM if mem is null. The old object is gone before the new one is
// allocated, so *out is null if a later step fails.
int r_ck_random_new(R_CK_RANDOM **out, const R_CK_RANDOM_METHOD *method, R_MEM *mem)
{
    if (!out)
        return R_CK_RND_E_NULL;
    // Fetched before the free below, which may release the record that holds the pointer.
    if (!mem)
        mem = *out ? (*out)->mem : nullptr;
    if (!mem)
        return R_CK_RND_E_NO_MEM_OBJ;
    if (*out) {
        r_ck_random_free(*out);
        *out = nullptr;
    }
    unsigned int size = 0;
    r_ck_random_init(nullptr, method, nullptr, &size, mem);
    void *room = nullptr;
    if (r_mem_alloc(&room, size, mem, R_MEM_FLAG_ZERO) != 0)
        return R_CK_RND_E_NO_MEMORY;
    R_CK_RANDOM *o = nullptr;
    /* The record is owned before init so a failing init frees it too. */
    static_cast<R_CK_RANDOM *>(room)->flags = 0;
    const int st = r_ck_random_init(&o, method, room, &size, mem);
    if (st) {
        // A failed init has left the record itself alone, because the owned flag is set only after
        // success; this is its single release.
        r_mem_free(room, mem);
        return st;
    }
    o->flags |= R_CK_RND_F_OWNED;
    *out = o;
    return 0;
}

int r_ck_random_generate(R_CK_RANDOM *obj, unsigned char *out, unsigned int *out_len, unsigned int len)
{
    if (!obj)
        return R_CK_RND_E_NULL;
    if (!obj->method || !obj->method->generate)
        return R_CK_RND_E_NO_METHOD;
    return obj->method->generate(obj, out, out_len, len);
}

int r_ck_random_generate_ex(R_CK_RANDOM *obj, void *a, unsigned int bits, unsigned char *out, unsigned int *out_len,
                            unsigned int max_len)
{
    if (!obj)
        return R_CK_RND_E_MISSING;
    // Generating and seeding need a hook and fail without one, whereas ctrl and set_info treat a
    // missing hook as success.
    if (!obj->method || !obj->method->generate_ex)
        return R_CK_RND_E_NO_METHOD;
    return obj->method->generate_ex(obj, a, bits, out, out_len, max_len);
}

int r_ck_random_seed(R_CK_RANDOM *obj, const unsigned char *data, unsigned int len)
{
    if (!obj)
        return R_CK_RND_E_NULL;
    if (!obj->method || !obj->method->seed)
        return R_CK_RND_E_NO_METHOD;
    return obj->method->seed(obj, data, len);
}

int r_ck_random_ctrl(R_CK_RANDOM *obj, int cmd, long arg, void *inout)
{
    if (!obj)
        return R_CK_RND_E_NULL;
    if (!obj->method)
        return R_CK_RND_E_NO_METHOD;
    return obj->method->ctrl ? obj->method->ctrl(obj, cmd, arg, inout) : 0;
}

// Success does not prove that out was written: without a get_info hook, requests other than
// R_CK_RND_T_NAME return 0 and leave it alone. Callers should preset the value.
int r_ck_random_get_info(R_CK_RANDOM *obj, int type, int id, void *out)
{
    if (!obj)
        return R_CK_RND_E_NULL;
    if (!obj->method)
        return R_CK_RND_E_NO_METHOD;
    if (obj->method->get_info) {
        const int st = obj->method->get_info(obj, type, id, out);
        // A name request that the hook cannot answer falls back to the method's own name. The
        // layers forward it, so a stack reports its lowest layer; a base object with no next
        // reports "Base Random".
        if (st == 0 || type != R_CK_RND_T_NAME)
            return st;
    }
    if (type == R_CK_RND_T_NAME) {
        if (!out)
            return R_CK_RND_E_NULL;
        *static_cast<const char **>(out) = obj->method->name;
    }
    return 0;
}

int r_ck_random_set_info(R_CK_RANDOM *obj, int type, int id, void *in)
{
    if (!obj)
        return R_CK_RND_E_NULL;
    if (!obj->method)
        return R_CK_RND_E_NO_METHOD;
    return obj->method->set_info ? obj->method->set_info(obj, type, id, in) : 0;
}

// Continuous test for generators that keep their state in the object's flags. Returns 1 when the
// block may be used, 0 when it was only stored as predecessor and another must be produced, and an
// error code on a repeat. prev and block must both hold len bytes.
int ri_drbg_ct_block(R_CK_RANDOM *o, unsigned char *prev, const unsigned char *block, unsigned int len)
{
    // Tested ahead of the failure flag, so a latched failure has no effect while the test is off.
    if (o->flags & R_CK_RND_F_CT_OFF)
        return 1;
    if (o->flags & R_CK_RND_F_CT_FAILED)
        return R_CK_RND_E_FAILED;
    if (!(o->flags & R_CK_RND_F_PREV)) {
        std::memcpy(prev, block, len);
        o->flags |= R_CK_RND_F_PREV;
        return 0;
    }
    if (std::memcmp(prev, block, len) == 0) {
        o->flags |= R_CK_RND_F_CT_FAILED;
        return R_CK_RND_E_FAILED;
    }
    std::memcpy(prev, block, len);
    return 1;
}

// Applies the settings kept in the object's flags. Returns 0 when handled and 1 when the type is
// not one of them, leaving it to the caller.
int ri_drbg_set_generic(R_CK_RANDOM *o, int type, int id, void *in, unsigned char *prev, unsigned int cap)
{
    uint32_t bit = 0;
    switch (type) {
    case R_CK_RND_T_CT:
        // Each request of this type first clears a latched failure and re-enables the test; the
        // branches then decide what to set again.
        o->flags &= ~(R_CK_RND_F_CT_OFF | R_CK_RND_F_CT_FAILED);
        if (id == 0) {
            o->flags |= R_CK_RND_F_CT_OFF;
        } else if (in) {
            const auto *it = static_cast<const R_ITEM *>(in);
            // Loads a chosen predecessor, cut to cap so that prev cannot overflow. With the flag
            // below set, the very next block is compared with it.
            std::memcpy(prev, it->data, it->len < cap ? it->len : cap);
            o->flags |= R_CK_RND_F_PREV;
        } else if (id == 2) {
            o->flags |= R_CK_RND_F_CT_FAILED;
        }
        return 0;
    case R_CK_RND_T_PRED_RES: bit = R_CK_RND_F_PRED_RES; break;
    case R_CK_RND_T_SELF_TEST: bit = R_CK_RND_F_SELF_TEST; break;
    default: return 1;
    }
    o->flags = id ? (o->flags | bit) : (o->flags & ~bit);
    return 0;
}

int r_ck_random_set_int(R_CK_RANDOM *obj, int type, int id, int32_t value)
{
    // The pointer refers to a local, so a set_info hook must read the value during the call and
    // not keep the address.
    return r_ck_random_set_info(obj, type, id, &value);
}

// Frees one layer and leaves the objects below it alive; r_ck_random_chain_free handles a whole
// stack. A record in caller-supplied room has only its context released.
void r_ck_random_free(R_CK_RANDOM *obj)
{
    if (!obj)
        return;
    if (obj->method && obj->ctx) {
        // Cut before the ctrl call, so that the teardown command stops at this layer and does not
        // uninstantiate a generator still in use below. For the base layer that call still takes
        // the lock, so its lock function must work until then.
        obj->next = nullptr;
        int32_t done = 0;
        if (obj->method->ctrl)
            obj->method->ctrl(obj, R_CK_RND_CTRL_UNINSTANTIATE, 0, &done);
        if (obj->method->cleanup)
            obj->method->cleanup(obj);
        ri_mem_clear_free(obj->ctx, obj->method->ctx_size, obj->mem);
        obj->ctx = nullptr;
    }
    if (obj->flags & R_CK_RND_F_OWNED)
        r_mem_free(obj, obj->mem);
}

void r_ck_random_chain_free(R_CK_RANDOM *obj)
{
    while (obj) {
        // Read first, because freeing the object may release the record that holds the link.
        R_CK_RANDOM *next = obj->next;
        obj->next = nullptr;
        r_ck_random_free(obj);
        obj = next;
    }
}

// Creates one object per getter up to the null terminator, each placed on top of the last, so the
// array runs from bottom to top: callback, test, buffer, base ends with base as *head. *head must
// be null or an existing chain, which is extended, and mem must not be null.
int r_ck_random_stack_build(R_MEM *mem, const R_CK_RANDOM_GETTER *getters, R_CK_RANDOM **head)
{
    if (!getters || !head)
        return R_CK_RND_E_NULL;
    for (; *getters; ++getters) {
        R_CK_RANDOM *o = nullptr;
        const int st = r_ck_random_new(&o, (*getters)(), mem);
        // Layers built so far stay linked at *head, so after a failure the caller still has a
        // chain to free.
        if (st)
            return st;
        o->next = *head;
        *head = o;
    }
    return 0;
}

}  // extern "C"
