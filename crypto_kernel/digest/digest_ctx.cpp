// The digest context: one allocation holding a header, the driver state and
// the core state of one method record, and the operations every hash user
// calls (init, update, final, information, duplication, state transport).
#include "crypto_kernel/cipher/r_ck_impl.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_obj_state.h"
#include "crypto_kernel/digest/r_ck_digest.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"

namespace {

// A context is one block: a 40-byte header, then the driver state, then the core state, with
// pointers in the header to both states. The calls check their arguments and forward to the
// method's driver, which buffers input and calls the core; a core with a one-shot function can
// bypass the driver. A context needs a method before it can hash, and construction already resets
// the driver. Exported state puts the core part before the driver part, and import reads the same
// order. Duplication is built from these pieces: new context, settings copied through the
// information calls, then export and import.
const uint32_t kHeader = 40;

uint32_t driver_size(const R_CK_DIGEST_IMPL *impl)
{
    return impl->driver != nullptr ? impl->driver->state_size : 0;
}

uint32_t core_size(const R_CK_DIGEST_IMPL *impl)
{
    return impl->core != nullptr ? impl->core->state_size : 0;
}

// A block for r_ck_digest_ctx_construct must have at least this size. With a 72-byte driver state
// and a 96-byte core state it is 40 + 8 + 72 + 96 = 216; without a method the header alone is
// enough.
uint32_t needed_size(const R_CK_DIGEST_IMPL *impl)
{
    if (impl == nullptr)
        return kHeader;
    return kHeader + 8 + ri_round8(driver_size(impl)) + ri_round8(core_size(impl));
}

// A list that starts with the zero end mark describes no fields and counts as absent, as with the
// null driver's layout.
bool has_layout(const uint32_t *layout)
{
    return layout != nullptr && layout[0] != 0;
}

// Number results also null the pointer output, so a stale pointer is not taken for an answer.
void set_int(int *iout, void **pout, int v)
{
    if (iout != nullptr)
        *iout = v;
    if (pout != nullptr)
        *pout = nullptr;
}

// The integer output stays as the caller set it. The pointer leads into the method record itself,
// so the caller must neither write through it nor free it.
void set_ptr(int *iout, void **pout, const void *p)
{
    if (pout != nullptr)
        *pout = const_cast<void *>(p);
    (void)iout;
}

// A core whose spare field names a plain layout keeps its chaining words in
// another order (the single 32-bit fields of its own layout): its state is
// gathered into the plain order for export and scattered back on import.
const uint32_t *plain_layout(const R_CK_DIGEST_CORE *core)
{
    return core != nullptr ? static_cast<const uint32_t *>(core->spare) : nullptr;
}

// Bits 11 to 22 of a layout word give the field's byte offset: a word holding 8 there copies four
// bytes from state + 8. The zero word ends the walk, and the callers' array has room for 16
// fields.
void gather(const R_CK_DIGEST_CORE *core, const void *state, uint32_t *plain)
{
    int i = 0;
    for (const uint32_t *w = core->layout; *w != 0; w++, i++)
        memcpy(&plain[i], static_cast<const unsigned char *>(state) + ((*w >> 11) & 0xfff), 4);
}

// The inverse of gather: the same layout walk in the same order, so plain[i] returns to the offset
// it was read from.
void scatter(const R_CK_DIGEST_CORE *core, const uint32_t *plain, void *state)
{
    int i = 0;
    for (const uint32_t *w = core->layout; *w != 0; w++, i++)
        memcpy(static_cast<unsigned char *>(state) + ((*w >> 11) & 0xfff), &plain[i], 4);
}

int core_export(const R_CK_DIGEST_CORE *core, const void *state, unsigned char *buf, uint32_t *len, uint32_t avail)
{
    if (plain_layout(core) == nullptr)
        return r_obj_state_export(state, core->layout, buf, len, avail);
    // The export works on a temporary copy, so the live core state is not reordered and the
    // context can go on hashing.
    uint32_t plain[16] = {0};
    gather(core, state, plain);
    const int rc = r_obj_state_export(plain, plain_layout(core), buf, len, avail);
    // The copy holds chaining words of a running hash, so it is wiped before the stack is reused,
    // also when the export failed.
    r_mem_cleanse(plain, sizeof(plain));
    return rc;
}

int core_import(const R_CK_DIGEST_CORE *core, void *state, const unsigned char *data, uint32_t len, uint32_t *used,
                R_MEM *mem)
{
    if (plain_layout(core) == nullptr)
        return r_obj_state_import(state, core->layout, data, len, used, mem);
    uint32_t plain[16] = {0};
    const int rc = r_obj_state_import(plain, plain_layout(core), data, len, used, mem);
    // The live state is written only after the whole import succeeded; bad data leaves the core's
    // words as they were.
    if (rc == 0)
        scatter(core, plain, state);
    r_mem_cleanse(plain, sizeof(plain));
    return rc;
}

}  // namespace

extern "C" {

// Works in two steps: a null block asks for the size, then a call with a block of at least that
// size builds the context in place. The block stays the caller's, and a context made this way does
// not carry the allocated flag.
int r_ck_digest_ctx_construct(R_CK_DIGEST_CTX **out, const R_CK_DIGEST_IMPL *impl, void *block, uint32_t *size,
                              R_MEM *mem)
{
    if (size == nullptr)
        return R_CK_DKERR_NULL;
    const uint32_t need = needed_size(impl);
    if (block == nullptr) {
        *size = need;
        return 0;
    }
    // A short block is left untouched, and the needed size is reported so that the caller can
    // retry.
    if (*size < need) {
        *size = need;
        return R_CK_DKERR_BAD_LEN;
    }
    *size = need;
    memset(block, 0, need);
    R_CK_DIGEST_CTX *ctx = static_cast<R_CK_DIGEST_CTX *>(block);
    ctx->mem = mem;
    ctx->size = need;
    if (impl != nullptr) {
        unsigned char *base = static_cast<unsigned char *>(block);
        ctx->impl = impl;
        ctx->drv_state = base + kHeader;
        // The core state starts right after the rounded driver state: with 72 bytes of driver
        // state it lies at offset 40 + 72 = 112. A method without a core gets null here.
        ctx->core_state = impl->core != nullptr ? base + kHeader + ri_round8(driver_size(impl)) : nullptr;
        if (impl->driver != nullptr) {
            // The reset runs after impl and both state pointers are set, because the drivers reach
            // their state and core through ctx. Mode 1 marks a fresh context; r_ck_digest_ctx_init
            // passes 0.
            const int rc = impl->driver->reset(ctx, 1);
            if (rc != 0)
                return rc;
        }
    }
    if (out != nullptr)
        *out = ctx;
    return 0;
}

// Replaces whatever *ctx holds, so *ctx must be null or a live context. If the allocation fails
// the old context survives; if construction fails the old one is already gone and *ctx is null.
int r_ck_digest_ctx_new(R_CK_DIGEST_CTX **ctx, const R_CK_DIGEST_IMPL *impl, R_MEM *mem)
{
    if (ctx == nullptr)
        return R_CK_DKERR_NULL;
    // The memory object is read from the old context here, before that context is freed and wiped.
    if (mem == nullptr && *ctx != nullptr)
        mem = (*ctx)->mem;
    if (mem == nullptr)
        return R_CK_DKERR_NO_MEM_OBJ;
    uint32_t size = 0;
    r_ck_digest_ctx_construct(nullptr, impl, nullptr, &size, mem);
    void *block = nullptr;
    int rc = r_mem_alloc(&block, size, mem, R_MEM_FLAG_ZERO);
    if (rc != 0)
        return rc;
    if (*ctx != nullptr) {
        r_ck_digest_ctx_free(*ctx);
        *ctx = nullptr;
    }
    R_CK_DIGEST_CTX *made = nullptr;
    rc = r_ck_digest_ctx_construct(&made, impl, block, &size, mem);
    if (rc != 0) {
        ri_mem_clear_free(block, size, mem);
        return rc;
    }
    // Set after construction, which zeroes the header. Without it r_ck_digest_ctx_free would keep
    // the block and r_ck_digest_ctx_get_state would refuse the context.
    made->flags |= R_CK_DIGEST_CTX_F_ALLOCATED;
    *ctx = made;
    return 0;
}

// Clears *out first, because r_ck_digest_ctx_new would treat an uninitialised pointer as an old
// context to free. The result has no method, so hashing calls on it return R_CK_DKERR_NO_METHOD.
int r_ck_digest_ctx_new_default(R_CK_DIGEST_CTX **out, R_MEM *mem)
{
    if (out == nullptr)
        return R_CK_DKERR_NULL;
    *out = nullptr;
    return r_ck_digest_ctx_new(out, nullptr, mem);
}

int r_ck_digest_ctx_free(R_CK_DIGEST_CTX *ctx)
{
    if (ctx == nullptr)
        return 0;
    // The driver and core states lie in the context's block: the block's
    // wipe below covers them once the cleanups have run.
    const R_CK_DIGEST_IMPL *impl = ctx->impl;
    if (impl != nullptr) {
        if (impl->driver != nullptr && impl->driver->cleanup != nullptr)
            impl->driver->cleanup(ctx);
        if (impl->core != nullptr && impl->core->cleanup != nullptr)
            impl->core->cleanup(ctx);
    }
    // These three are copied out because the wipe erases the header along with the states.
    R_MEM *mem = ctx->mem;
    const uint32_t flags = ctx->flags;
    const uint32_t size = ctx->size;
    r_mem_cleanse(ctx, size);
    // A context built in the caller's block, or one marked held, is wiped but its memory is not
    // released.
    if ((flags & R_CK_DIGEST_CTX_F_ALLOCATED) && !(flags & R_CK_DIGEST_CTX_F_HELD))
        r_mem_free(ctx, mem);
    return 0;
}

int r_ck_digest_ctx_init(R_CK_DIGEST_CTX *ctx)
{
    if (ctx == nullptr)
        return R_CK_DKERR_NULL;
    if (ctx->impl == nullptr)
        return R_CK_DKERR_NO_METHOD;
    return ctx->impl->driver->reset(ctx, 0);
}

// Null data is accepted for a zero length, so an empty update needs no buffer.
int r_ck_digest_ctx_update(R_CK_DIGEST_CTX *ctx, const unsigned char *data, unsigned int len)
{
    if (ctx == nullptr)
        return R_CK_DKERR_NULL;
    if (ctx->impl == nullptr)
        return R_CK_DKERR_NO_METHOD;
    if (data == nullptr && len != 0)
        return R_CK_DKERR_NULL;
    return ctx->impl->driver->update(ctx, data, len);
}

// The method's own digest length is passed as the capacity, so out must have room for that many
// bytes; r_ck_digest_ctx_final_len takes the real capacity instead.
int r_ck_digest_ctx_final(R_CK_DIGEST_CTX *ctx, unsigned char *out)
{
    if (ctx == nullptr)
        return R_CK_DKERR_NULL;
    if (ctx->impl == nullptr)
        return R_CK_DKERR_NO_METHOD;
    return ctx->impl->driver->final(ctx, out, ctx->impl->digest_len, ctx->impl->driver);
}

int r_ck_digest_ctx_final_len(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t len)
{
    if (ctx == nullptr || out == nullptr)
        return R_CK_DKERR_NULL;
    if (ctx->impl == nullptr)
        return R_CK_DKERR_NO_METHOD;
    return ctx->impl->driver->final(ctx, out, len, ctx->impl->driver);
}

int r_ck_digest_ctx_digest(R_CK_DIGEST_CTX *ctx, const unsigned char *data, unsigned int len, unsigned char *out)
{
    if (ctx == nullptr)
        return R_CK_DKERR_NULL;
    if (ctx->impl == nullptr)
        return R_CK_DKERR_NO_METHOD;
    const R_CK_DIGEST_IMPL *impl = ctx->impl;
    // The one-shot path works on the core state alone: bytes buffered by earlier updates are not
    // part of the digest, and the driver's position and counters stay as they were.
    if (impl->core != nullptr && impl->core->oneshot != nullptr)
        return impl->core->oneshot(ctx->core_state, data, len, out);
    int rc = r_ck_digest_ctx_init(ctx);
    if (rc == 0)
        rc = r_ck_digest_ctx_update(ctx, data, len);
    if (rc == 0)
        rc = r_ck_digest_ctx_final(ctx, out);
    return rc;
}

int r_ck_digest_method_get_info(const R_CK_DIGEST_IMPL *impl, R_CK_DIGEST_CTX *ctx, int item, int *iout, void **pout)
{
    // An explicitly given method wins over the context's; ctx may be null for items that belong to
    // the method.
    if (impl == nullptr && ctx != nullptr)
        impl = ctx->impl;
    if (impl == nullptr)
        return R_CK_DKERR_NO_METHOD;
    if (impl->get_info != nullptr) {
        const int rc = impl->get_info(impl, ctx, item, iout, pout);
        // The method's own handler is asked first. Only "no such item" falls through to the
        // general answers below; success or another error is final.
        if (rc != R_CK_DKERR_NO_ITEM)
            return rc;
    }
    switch (item) {
    case R_CK_DI_CTX_SIZE:
        set_int(iout, pout, (int)(kHeader + ri_round8(driver_size(impl)) + ri_round8(core_size(impl))));
        return 0;
    case R_CK_DI_CLASS: set_int(iout, pout, (int)impl->class_word); return 0;
    case R_CK_DI_OID: set_ptr(iout, pout, &impl->oid); return 0;
    case R_CK_DI_BLOCK_LEN: set_int(iout, pout, impl->block_len); return 0;
    case R_CK_DI_DIGEST_LEN: set_int(iout, pout, impl->digest_len); return 0;
    case R_CK_DI_NAME: set_ptr(iout, pout, impl->name); return 0;
    case R_CK_DI_USABLE: set_int(iout, pout, r_ck_cpu_capability_mask(impl->cpu_req)); return 0;
    // Reached with a handler only when it did not know the item, and that answer is passed on. A
    // method without a handler reports 0.
    case R_CK_DI_RESTORED:
        if (impl->get_info == nullptr) {
            set_int(iout, pout, 0);
            return 0;
        }
        return R_CK_DKERR_NO_ITEM;
    default: return R_CK_DKERR_NO_ITEM;
    }
}

int r_ck_digest_ctx_get_info(R_CK_DIGEST_CTX *ctx, int item, int *iout, void **pout)
{
    if (ctx == nullptr || ctx->impl == nullptr)
        return R_CK_DKERR_NO_METHOD;
    return r_ck_digest_method_get_info(ctx->impl, ctx, item, iout, pout);
}

// Sends values in through the information call by passing addresses of local copies. Whatever the
// handler writes back is lost, so this suits items that set something.
int r_ck_digest_ctx_info_value(R_CK_DIGEST_CTX *ctx, int item, int value, void *ptr)
{
    int v = value;
    void *p = ptr;
    return r_ck_digest_ctx_get_info(ctx, item, &v, &p);
}

int r_ck_digest_ctx_get_info_arg(R_CK_DIGEST_CTX *ctx, void *ptr, int value)
{
    return r_ck_digest_ctx_info_value(ctx, R_CK_DI_SET_KEY, value, ptr);
}

int r_ck_digest_ctx_set_iv(R_CK_DIGEST_CTX *ctx, void *ptr, int value)
{
    return r_ck_digest_ctx_info_value(ctx, R_CK_DI_SET_IV, value, ptr);
}

// A failed query and a real value of 0 both give 0, so the caller cannot tell them apart.
int r_ck_digest_method_usable(const R_CK_DIGEST_IMPL *impl, R_CK_DIGEST_CTX *ctx, int item)
{
    int v = 0;
    if (r_ck_digest_method_get_info(impl, ctx, item, &v, nullptr) != 0)
        return 0;
    return v;
}

uint32_t r_ck_digest_ctx_method_flags(const R_CK_DIGEST_CTX *ctx)
{
    return ctx != nullptr && ctx->impl != nullptr ? ctx->impl->flags : 0;
}

int r_ck_digest_ctx_get_state(R_CK_DIGEST_CTX *ctx, unsigned char *buf, uint32_t *len, uint32_t avail)
{
    if (ctx == nullptr || ctx->impl == nullptr)
        return R_CK_DKERR_NO_METHOD;
    const R_CK_DIGEST_IMPL *impl = ctx->impl;
    const uint32_t *core_layout = impl->core != nullptr ? impl->core->layout : nullptr;
    const uint32_t *drv_layout = impl->driver != nullptr ? impl->driver->layout : nullptr;
    // A driver with its own export function uses it in place of its layout.
    const bool custom = impl->driver != nullptr && impl->driver->state_export != nullptr;
    if (!has_layout(core_layout) && !has_layout(drv_layout) && !custom)
        return R_CK_DKERR_NO_ITEM;
    if (!(ctx->flags & R_CK_DIGEST_CTX_F_ALLOCATED))
        return R_CK_DKERR_NOT_KEYED;
    uint32_t clen = 0, dlen = 0;
    int rc = 0;
    if (has_layout(core_layout))
        rc = core_export(impl->core, ctx->core_state, buf, &clen, avail);
    // Prevents unsigned wrap-around: with 10 bytes available and a core part of 20, the rest is 0
    // and not a number near 4 billion.
    const uint32_t rest = avail > clen ? avail - clen : 0;
    if (rc == 0 && custom)
        rc = impl->driver->state_export(ctx, buf != nullptr ? buf + clen : nullptr, &dlen, rest);
    else if (rc == 0 && has_layout(drv_layout))
        rc = r_obj_state_export(ctx->drv_state, drv_layout, buf != nullptr ? buf + clen : nullptr, &dlen, rest);
    if (rc == R_CK_DKERR_BUF_SMALL && buf != nullptr && dlen == 0) {
        // Still report the full length when the core part alone did not fit.
        if (custom)
            impl->driver->state_export(ctx, nullptr, &dlen, 0);
        else if (has_layout(drv_layout))
            r_obj_state_export(ctx->drv_state, drv_layout, nullptr, &dlen, 0);
    }
    // The length is written on failure too, so a caller whose buffer was too small learns what to
    // allocate.
    if (len != nullptr)
        *len = clen + dlen;
    return rc;
}

// Restores what r_ck_digest_ctx_get_state wrote. Parts are imported straight into the context, so
// an error in a later part leaves it partly restored; it must be initialised or restored again
// before use.
int r_ck_digest_ctx_set_state(R_CK_DIGEST_CTX *ctx, const unsigned char *data, uint32_t *consumed, uint32_t len)
{
    if (ctx == nullptr || data == nullptr)
        return R_CK_DKERR_NULL;
    if (ctx->impl == nullptr)
        return R_CK_DKERR_NO_METHOD;
    const R_CK_DIGEST_IMPL *impl = ctx->impl;
    const uint32_t *core_layout = impl->core != nullptr ? impl->core->layout : nullptr;
    const uint32_t *drv_layout = impl->driver != nullptr ? impl->driver->layout : nullptr;
    const bool custom = impl->driver != nullptr && impl->driver->state_import != nullptr;
    if (!has_layout(core_layout) && !has_layout(drv_layout) && !custom)
        return R_CK_DKERR_NO_ITEM;
    // The reset clears what the previous message left, so fields that the data does not carry
    // start from fresh values.
    int rc = impl->driver->reset(ctx, 1);
    if (rc != 0)
        return rc;
    uint32_t clen = 0, dlen = 0;
    if (has_layout(core_layout)) {
        rc = core_import(impl->core, ctx->core_state, data, len, &clen, ctx->mem);
        if (rc != 0)
            return rc;
    }
    if (custom) {
        // The driver part begins where the core part ended; clen is what the core import consumed,
        // or 0 without a core layout.
        rc = impl->driver->state_import(ctx, data + clen, len - clen, &dlen);
        if (rc != 0)
            return rc;
    } else if (has_layout(drv_layout)) {
        rc = r_obj_state_import(ctx->drv_state, drv_layout, data + clen, len - clen, &dlen, ctx->mem);
        if (rc != 0)
            return rc;
    }
    if (impl->get_info != nullptr) {
        int v = 0;
        // Tells the method's handler that the state was replaced. A handler that does not know the
        // item is no error.
        rc = impl->get_info(impl, ctx, R_CK_DI_RESTORED, &v, nullptr);
        if (rc != 0 && rc != R_CK_DKERR_NO_ITEM)
            return rc;
    }
    if (consumed != nullptr)
        *consumed = clen + dlen;
    return 0;
}

// Copies the states byte for byte, core first, without using the layouts, so the result suits only
// the same method and the same structure layout in memory. A null out just reports the length.
int ri_digest_ctx_raw_get_state(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t *len, uint32_t avail)
{
    if (ctx == nullptr || ctx->impl == nullptr || len == nullptr)
        return R_CK_DKERR_NULL;
    const uint32_t c = core_size(ctx->impl), d = driver_size(ctx->impl);
    *len = c + d;
    if (out == nullptr)
        return 0;
    if (avail < c + d)
        return R_CK_DKERR_BUF_SMALL;
    if (c > 0)
        memcpy(out, ctx->core_state, c);
    if (d > 0)
        memcpy(out + c, ctx->drv_state, d);
    return 0;
}

// Checks the length and nothing else: the bytes overwrite both states without a reset. Input
// beyond the two sizes is ignored.
int ri_digest_ctx_raw_set_state(R_CK_DIGEST_CTX *ctx, const unsigned char *data, uint32_t len)
{
    if (ctx == nullptr || ctx->impl == nullptr || data == nullptr)
        return R_CK_DKERR_NULL;
    const uint32_t c = core_size(ctx->impl), d = driver_size(ctx->impl);
    if (len < c + d)
        return R_CK_DKERR_BUF_SMALL;
    if (c > 0)
        memcpy(ctx->core_state, data, c);
    if (d > 0)
        memcpy(ctx->drv_state, data + c, d);
    return 0;
}

int r_ck_digest_ctx_dup(R_CK_DIGEST_CTX **holder, R_CK_DIGEST_CTX *src)
{
    if (holder == nullptr)
        return R_CK_DKERR_NULL;
    if (src == nullptr || src->impl == nullptr)
        return R_CK_DKERR_NO_METHOD;
    // A context already in *holder is freed by this call. The copy shares the source's method
    // record and memory object.
    int rc = r_ck_digest_ctx_new(holder, src->impl, src->mem);
    if (rc != 0)
        return rc;
    R_CK_DIGEST_CTX *copy = *holder;
    uint32_t len = 0;
    unsigned char *tmp = nullptr;
    rc = r_ck_digest_ctx_get_state(src, nullptr, &len, 0);
    // An empty state still asks for one byte, so the allocation is not made with size zero; the
    // release below repeats the same expression.
    if (rc == 0)
        rc = r_mem_alloc(reinterpret_cast<void **>(&tmp), len > 0 ? len : 1, src->mem, R_MEM_FLAG_ZERO);
    if (rc == 0)
        rc = r_ck_digest_ctx_get_state(src, tmp, &len, len);
    const uint32_t flags = src->impl->flags;
    if (rc == 0 && (flags & R_CK_DIGEST_F_INNER)) {
        void *inner = nullptr;
        rc = r_ck_digest_ctx_get_info(src, R_CK_DI_GET_INNER, nullptr, &inner);
        if (rc == 0)
            rc = r_ck_digest_ctx_info_value(copy, R_CK_DI_SET_INNER, 0, inner);
    }
    if (rc == 0 && (flags & (R_CK_DIGEST_F_PARAMS1 | R_CK_DIGEST_F_PARAMS2))) {
        void *params = nullptr;
        rc = r_ck_digest_ctx_get_info(src, R_CK_DI_GET_PARAMS, nullptr, &params);
        if (rc == 0)
            rc = r_ck_digest_ctx_info_value(copy, R_CK_DI_SET_CIPHER, 0, params);
    }
    // The state goes in last, after the inner object and parameters have been handed to the copy.
    if (rc == 0)
        rc = r_ck_digest_ctx_set_state(copy, tmp, nullptr, len);
    if (tmp != nullptr)
        ri_mem_clear_free(tmp, len > 0 ? len : 1, src->mem);
    if (rc != 0) {
        // A half-built copy is not handed out: it is freed and the holder is nulled, while src
        // stays with its owner.
        r_ck_digest_ctx_free(copy);
        *holder = nullptr;
    }
    return rc;
}

}  // extern "C"
