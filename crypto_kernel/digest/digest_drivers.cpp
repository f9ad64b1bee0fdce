// Buffering drivers of the digests: they turn a stream of updates into runs
// of whole blocks for the cores, apply each family's padding and length
// encoding, and begin the next message after the digest is written.
#include <string.h>

#include "crypto_kernel/digest/r_ck_digest.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"

namespace {

// Each driver keeps a partial block and its fill position in the context's driver state and passes
// full blocks to the core named by the method. Reset empties the buffer and starts the core,
// update feeds it, and final pads the last block, lets the core write the digest and prepares the
// next message. Most drivers reset at once in final, but the Keccak one sets a mark and resets on
// the next non-empty update. Between calls the position stays below the block length, and the
// padding code relies on that. The constant tables at the end bind these functions to a state size
// and a field layout.
inline const R_CK_DIGEST_CORE *core_of(R_CK_DIGEST_CTX *ctx)
{
    return ctx->impl->core;
}

// The core's return value matters to the Keccak update, which takes it as the number of bytes
// absorbed; the other drivers ignore it.
inline int core_block(R_CK_DIGEST_CTX *ctx, const unsigned char *data, size_t len)
{
    const R_CK_DIGEST_CORE *core = core_of(ctx);
    return core->block(ctx->core_state, data, len, core);
}

// A method without a core, or a core without an init function, counts as successfully started.
inline int core_init(R_CK_DIGEST_CTX *ctx, int mode)
{
    const R_CK_DIGEST_CORE *core = core_of(ctx);
    if (core == nullptr || core->init == nullptr)
        return 0;
    return core->init(ctx->core_state, mode, core);
}

// Buffering shared by the Merkle-Damgard drivers: fills buf (block length B),
// hands every full buffer and every run of whole blocks of the input to the
// core, keeps the rest.
void md_buffer(R_CK_DIGEST_CTX *ctx, unsigned char *buf, uint32_t *pos, uint32_t B, const unsigned char *data,
               unsigned int len)
{
    uint32_t p = *pos;
    if (p > 0) {
        // With B = 64 and 60 bytes held, 3 more are just stored. A fourth would fill the block,
        // which is then processed at once, so a full buffer is not left waiting and *pos stays
        // below B.
        if (p + len < B) {
            memcpy(buf + p, data, len);
            *pos = p + len;
            return;
        }
        const uint32_t take = B - p;
        memcpy(buf + p, data, take);
        core_block(ctx, buf, B);
        data += take;
        len -= take;
        p = 0;
    }
    // Whole blocks go to the core straight from the input in one call, without copying: of 150
    // bytes with B = 64, 128 are passed on and 22 are kept.
    const unsigned int whole = len - len % B;
    if (whole > 0) {
        core_block(ctx, data, whole);
        data += whole;
        len -= whole;
    }
    if (len > 0)
        memcpy(buf, data, len);
    *pos = len;
}

// Names the fields for the state export and import of the context. Buffer, position and both count
// words are all listed, so a message can be continued in the middle of a block; the zero word ends
// the list.
const uint32_t kMd64Layout[] = {
    R_CK_LAYOUT(1, 1, 1, 0, 64),
    R_CK_LAYOUT(2, 1, 4, offsetof(R_CK_MD64_DRV_STATE, pos), 1),
    R_CK_LAYOUT(2, 4, 4, offsetof(R_CK_MD64_DRV_STATE, count_lo), 1),
    R_CK_LAYOUT(2, 4, 4, offsetof(R_CK_MD64_DRV_STATE, count_hi), 1),
    0,
};
const uint32_t kMd128Layout[] = {
    R_CK_LAYOUT(1, 1, 1, 0, 128),
    R_CK_LAYOUT(2, 1, 4, offsetof(R_CK_MD128_DRV_STATE, pos), 1),
    R_CK_LAYOUT(2, 4, 4, offsetof(R_CK_MD128_DRV_STATE, bits_lo), 1),
    R_CK_LAYOUT(2, 4, 4, offsetof(R_CK_MD128_DRV_STATE, bits_hi), 1),
    0,
};
// The finished mark is listed too, so a state saved after final still starts a new message on its
// next non-empty update.
const uint32_t kKeccakLayout[] = {
    R_CK_LAYOUT(1, 1, 1, 0, 144),
    R_CK_LAYOUT(1, 2, 4, offsetof(R_CK_KECCAK_DRV_STATE, pos), 1),
    R_CK_LAYOUT(1, 2, 4, offsetof(R_CK_KECCAK_DRV_STATE, reserved), 1),
    R_CK_LAYOUT(1, 2, 4, offsetof(R_CK_KECCAK_DRV_STATE, finished), 1),
    0,
};

// No byte count is kept, because the padding for this block size depends on the fill position
// alone.
struct Md16State {
    unsigned char buf[16];
    uint32_t pos;
};
struct Md32State {
    unsigned char buf[32];
    uint32_t pos;
};
const uint32_t kMd16Layout[] = {
    R_CK_LAYOUT(1, 1, 1, 0, 16),
    R_CK_LAYOUT(2, 1, 4, offsetof(Md16State, pos), 1),
    0,
};
const uint32_t kMd32Layout[] = {
    R_CK_LAYOUT(1, 1, 1, 0, 32),
    R_CK_LAYOUT(2, 1, 4, offsetof(Md32State, pos), 1),
    0,
};
// Holds just the end mark, so the context treats the driver as having no state to transport.
const uint32_t kEmptyLayout[] = {0};

int null_reset(R_CK_DIGEST_CTX *, int)
{
    return 0;
}
int null_update(R_CK_DIGEST_CTX *, const unsigned char *, unsigned int)
{
    return 0;
}
// Reports success without writing to out; the caller's buffer keeps its old content.
int null_final(R_CK_DIGEST_CTX *, unsigned char *, uint32_t, const R_CK_DIGEST_DRIVER *)
{
    return 0;
}

int md64_final(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t len, bool big_endian)
{
    // Checked before the padding touches the buffer, so after this error the caller can call again
    // with a larger output.
    if (len < ctx->impl->digest_len)
        return R_CK_DKERR_BUF_SMALL;
    R_CK_MD64_DRV_STATE *s = static_cast<R_CK_MD64_DRV_STATE *>(ctx->drv_state);
    uint32_t p = s->pos;
    s->buf[p++] = 0x80;
    // The length needs the last 8 bytes. With 55 bytes held the 0x80 brings p to 56 and everything
    // fits in one block; with 56 held p is 57, so this block is zero-filled and the length goes
    // into a second one.
    if (p > 56) {
        memset(s->buf + p, 0, 64 - p);
        core_block(ctx, s->buf, 64);
        p = 0;
    }
    memset(s->buf + p, 0, 56 - p);
    // Turns the byte count into bits: 3 bytes give 24, and one unit of count_hi stands for 2^32
    // bytes, or 2^35 bits.
    const uint64_t bits = ((uint64_t)s->count_hi << 35) | ((uint64_t)s->count_lo << 3);
    for (int i = 0; i < 8; i++) {
        const unsigned char b = (unsigned char)(bits >> (8 * i));
        // For a 24-bit message the byte 0x18 lands at index 63 in big-endian order and at index 56
        // in little-endian order.
        s->buf[big_endian ? 63 - i : 56 + i] = b;
    }
    core_block(ctx, s->buf, 64);
    core_of(ctx)->final(ctx->core_state, out);
    // Runs after the digest is written, because it restarts the core state that the digest is read
    // from.
    return ri_md64_drv_reset(ctx, 0);
}

}  // namespace

extern "C" {

int ri_md64_drv_reset(R_CK_DIGEST_CTX *ctx, int mode)
{
    R_CK_MD64_DRV_STATE *s = static_cast<R_CK_MD64_DRV_STATE *>(ctx->drv_state);
    s->pos = 0;
    s->count_lo = 0;
    s->count_hi = 0;
    return core_init(ctx, mode);
}

int ri_md64_drv_update(R_CK_DIGEST_CTX *ctx, const unsigned char *data, unsigned int len)
{
    if (len == 0)
        return 0;
    R_CK_MD64_DRV_STATE *s = static_cast<R_CK_MD64_DRV_STATE *>(ctx->drv_state);
    const uint32_t lo = s->count_lo + len;
    // A sum smaller than the old value means the 32-bit word wrapped: 0xFFFFFFF0 + 0x20 gives
    // 0x10, so one is carried into the high word.
    if (lo < s->count_lo)
        s->count_hi++;
    s->count_lo = lo;
    md_buffer(ctx, s->buf, &s->pos, 64, data, len);
    return 0;
}

int ri_md64_le_drv_final(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t len, const R_CK_DIGEST_DRIVER *)
{
    return md64_final(ctx, out, len, false);
}

int ri_md64_be_drv_final(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t len, const R_CK_DIGEST_DRIVER *)
{
    return md64_final(ctx, out, len, true);
}

int ri_md128_drv_reset(R_CK_DIGEST_CTX *ctx, int mode)
{
    R_CK_MD128_DRV_STATE *s = static_cast<R_CK_MD128_DRV_STATE *>(ctx->drv_state);
    s->pos = 0;
    s->bits_lo = 0;
    s->bits_hi = 0;
    return core_init(ctx, mode);
}

int ri_md128_drv_update(R_CK_DIGEST_CTX *ctx, const unsigned char *data, unsigned int len)
{
    if (len == 0)
        return 0;
    R_CK_MD128_DRV_STATE *s = static_cast<R_CK_MD128_DRV_STATE *>(ctx->drv_state);
    // This driver counts bits, not bytes. The shift drops the top three bits of len, which are
    // added to the high word below.
    const uint32_t add = len << 3;
    const uint32_t lo = s->bits_lo + add;
    if (lo < s->bits_lo)
        s->bits_hi++;
    s->bits_lo = lo;
    // For len = 0x20000000 the shifted value is 0 and this adds 1, which is the correct 2^32 bits.
    s->bits_hi += len >> 29;
    md_buffer(ctx, s->buf, &s->pos, 128, data, len);
    return 0;
}

int ri_md128_drv_final(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t len, const R_CK_DIGEST_DRIVER *)
{
    if (len < ctx->impl->digest_len)
        return R_CK_DKERR_BUF_SMALL;
    R_CK_MD128_DRV_STATE *s = static_cast<R_CK_MD128_DRV_STATE *>(ctx->drv_state);
    uint32_t p = s->pos;
    s->buf[p++] = 0x80;
    // Sixteen bytes are reserved for the length: 111 held bytes still fit with the 0x80, while 112
    // need another block.
    if (p > 112) {
        memset(s->buf + p, 0, 128 - p);
        core_block(ctx, s->buf, 128);
        p = 0;
    }
    // Zeroing up to 120 also clears the upper half of the 16-byte length field, since the counter
    // has 64 bits; the lower half follows big-endian.
    memset(s->buf + p, 0, 120 - p);
    const uint64_t bits = ((uint64_t)s->bits_hi << 32) | s->bits_lo;
    for (int i = 0; i < 8; i++)
        s->buf[127 - i] = (unsigned char)(bits >> (8 * i));
    core_block(ctx, s->buf, 128);
    core_of(ctx)->final(ctx->core_state, out);
    return ri_md128_drv_reset(ctx, 0);
}

int ri_keccak_drv_reset(R_CK_DIGEST_CTX *ctx, int mode)
{
    R_CK_KECCAK_DRV_STATE *s = static_cast<R_CK_KECCAK_DRV_STATE *>(ctx->drv_state);
    s->pos = 0;
    s->finished = 0;
    return core_init(ctx, mode);
}

int ri_keccak_drv_update(R_CK_DIGEST_CTX *ctx, const unsigned char *data, unsigned int len)
{
    if (len == 0)
        return 0;
    R_CK_KECCAK_DRV_STATE *s = static_cast<R_CK_KECCAK_DRV_STATE *>(ctx->drv_state);
    // Final leaves the core state in place, so the restart happens here. It comes after the
    // zero-length test, so an empty update does not trigger it.
    if (s->finished)
        ri_keccak_drv_reset(ctx, 0);
    // The block length comes from the method, not from the driver, so one driver serves several
    // rates; it must not exceed the 144-byte buffer.
    const uint32_t r = ctx->impl->block_len;
    uint32_t p = s->pos;
    if (p > 0) {
        if (p + len < r) {
            memcpy(s->buf + p, data, len);
            s->pos = p + len;
            return 0;
        }
        const uint32_t take = r - p;
        memcpy(s->buf + p, data, take);
        core_block(ctx, s->buf, r);
        data += take;
        len -= take;
    }
    // The core reports how many bytes it took, and the remainder is what gets buffered. With less
    // than one block there is nothing to absorb, so the core is not called.
    const int absorbed = len >= r ? core_block(ctx, data, len) : 0;
    data += absorbed;
    len -= (unsigned int)absorbed;
    if (len > 0)
        memcpy(s->buf, data, len);
    s->pos = len;
    return 0;
}

int ri_keccak_drv_final(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t len, const R_CK_DIGEST_DRIVER *)
{
    if (len < ctx->impl->digest_len)
        return R_CK_DKERR_BUF_SMALL;
    R_CK_KECCAK_DRV_STATE *s = static_cast<R_CK_KECCAK_DRV_STATE *>(ctx->drv_state);
    const uint32_t r = ctx->impl->block_len;
    const uint32_t p = s->pos;
    // With one free byte the first and last padding marks share it: 0x06 | 0x80 = 0x86.
    if (p == r - 1) {
        s->buf[p] = 0x86;
    } else {
        s->buf[p] = 0x06;
        // For r = 136 and p = 10 this clears 124 bytes, indexes 11 to 134, between the 0x06 at 10
        // and the 0x80 at 135.
        memset(s->buf + p + 1, 0, r - 2 - p);
        s->buf[r - 1] = 0x80;
    }
    core_block(ctx, s->buf, r);
    core_of(ctx)->final(ctx->core_state, out);
    s->pos = 0;
    // Defers the restart to the next non-empty update or an explicit reset.
    s->finished = 1;
    return 0;
}

int ri_md2_c_small_drv_reset(R_CK_DIGEST_CTX *ctx, int mode)
{
    static_cast<Md16State *>(ctx->drv_state)->pos = 0;
    return core_init(ctx, mode);
}

int ri_md2_c_small_drv_update(R_CK_DIGEST_CTX *ctx, const unsigned char *data, unsigned int len)
{
    if (len == 0)
        return 0;
    Md16State *s = static_cast<Md16State *>(ctx->drv_state);
    md_buffer(ctx, s->buf, &s->pos, 16, data, len);
    return 0;
}

int ri_md2_c_small_drv_final(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t len, const R_CK_DIGEST_DRIVER *)
{
    if (len < ctx->impl->digest_len)
        return R_CK_DKERR_BUF_SMALL;
    Md16State *s = static_cast<Md16State *>(ctx->drv_state);
    // Each padding byte holds the number of padding bytes: 13 bytes held get three bytes of value
    // 3. An empty buffer gets a full block of sixteen 16s, so padding is present in every message.
    const uint32_t n = 16 - s->pos;
    memset(s->buf + s->pos, (int)n, n);
    core_block(ctx, s->buf, 16);
    core_of(ctx)->final(ctx->core_state, out);
    return ri_md2_c_small_drv_reset(ctx, 0);
}

int ri_gostd_c_fast_drv_reset(R_CK_DIGEST_CTX *ctx, int mode)
{
    static_cast<Md32State *>(ctx->drv_state)->pos = 0;
    return core_init(ctx, mode);
}

int ri_gostd_c_fast_drv_update(R_CK_DIGEST_CTX *ctx, const unsigned char *data, unsigned int len)
{
    if (len == 0)
        return 0;
    Md32State *s = static_cast<Md32State *>(ctx->drv_state);
    uint32_t p = s->pos;
    if (p > 0) {
        // Same rule as in md_buffer, with its own copy of the code because the whole blocks below
        // depend on the address of the data. That address is tested after data has moved past the
        // bytes used to fill the buffer.
        if (p + len < 32) {
            memcpy(s->buf + p, data, len);
            s->pos = p + len;
            return 0;
        }
        const uint32_t take = 32 - p;
        memcpy(s->buf + p, data, take);
        core_block(ctx, s->buf, 32);
        data += take;
        len -= take;
    }
    if (((uintptr_t)data & 7) == 0) {
        // Clears the low five bits: 100 becomes 96, three blocks in one call, and 4 bytes are
        // kept.
        const unsigned int whole = len & ~31u;
        if (whole > 0)
            core_block(ctx, data, whole);
        data += whole;
        len -= whole;
    } else {
        // The core reads 64-bit words: unaligned blocks go through the buffer.
        while (len >= 32) {
            memcpy(s->buf, data, 32);
            core_block(ctx, s->buf, 32);
            data += 32;
            len -= 32;
        }
    }
    if (len > 0)
        memcpy(s->buf, data, len);
    s->pos = len;
    return 0;
}

int ri_gostd_c_fast_drv_final(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t len, const R_CK_DIGEST_DRIVER *)
{
    if (len < ctx->impl->digest_len)
        return R_CK_DKERR_BUF_SMALL;
    Md32State *s = static_cast<Md32State *>(ctx->drv_state);
    // A message that ends on a block boundary, or an empty one, gets no extra block here.
    if (s->pos > 0) {
        memset(s->buf + s->pos, 0, 32 - s->pos);
        // The core receives the real number of message bytes, not 32, although the block is
        // zero-filled. This driver keeps no total, so the argument is how the core learns the size
        // of the tail.
        core_block(ctx, s->buf, s->pos);
    }
    core_of(ctx)->final(ctx->core_state, out);
    return ri_gostd_c_fast_drv_reset(ctx, 0);
}

// The null entries mean no cleanup and no export or import functions of its own, so the context
// transports this driver's state through the layout. The state size must match the structure that
// the functions cast to.
const R_CK_DIGEST_DRIVER ri_drv_md64_le = {ri_md64_drv_reset,
                                           ri_md64_drv_update,
                                           ri_md64_le_drv_final,
                                           nullptr,
                                           kMd64Layout,
                                           sizeof(R_CK_MD64_DRV_STATE),
                                           nullptr,
                                           nullptr};
// Differs from the little-endian table in the final function alone; state and layout are shared.
const R_CK_DIGEST_DRIVER ri_drv_md64_be = {ri_md64_drv_reset,
                                           ri_md64_drv_update,
                                           ri_md64_be_drv_final,
                                           nullptr,
                                           kMd64Layout,
                                           sizeof(R_CK_MD64_DRV_STATE),
                                           nullptr,
                                           nullptr};
const R_CK_DIGEST_DRIVER ri_drv_md128 = {ri_md128_drv_reset,
                                         ri_md128_drv_update,
                                         ri_md128_drv_final,
                                         nullptr,
                                         kMd128Layout,
                                         sizeof(R_CK_MD128_DRV_STATE),
                                         nullptr,
                                         nullptr};
const R_CK_DIGEST_DRIVER ri_drv_keccak = {ri_keccak_drv_reset,
                                          ri_keccak_drv_update,
                                          ri_keccak_drv_final,
                                          nullptr,
                                          kKeccakLayout,
                                          sizeof(R_CK_KECCAK_DRV_STATE),
                                          nullptr,
                                          nullptr};
const R_CK_DIGEST_DRIVER ri_drv_md16 = {ri_md2_c_small_drv_reset,
                                        ri_md2_c_small_drv_update,
                                        ri_md2_c_small_drv_final,
                                        nullptr,
                                        kMd16Layout,
                                        sizeof(Md16State),
                                        nullptr,
                                        nullptr};
const R_CK_DIGEST_DRIVER ri_drv_md32 = {ri_gostd_c_fast_drv_reset,
                                        ri_gostd_c_fast_drv_update,
                                        ri_gostd_c_fast_drv_final,
                                        nullptr,
                                        kMd32Layout,
                                        sizeof(Md32State),
                                        nullptr,
                                        nullptr};
// With size 0 and an empty layout this driver takes no room in the context and adds nothing to an
// exported state.
const R_CK_DIGEST_DRIVER ri_drv_null = {null_reset,   null_update, null_final, nullptr,
                                        kEmptyLayout, 0,           nullptr,    nullptr};

// Like the getters below, returns a constant table with static lifetime, which method records can
// point to and nobody frees.
const R_CK_DIGEST_DRIVER *ri_digest_driver_md64_le(void)
{
    return &ri_drv_md64_le;
}
const R_CK_DIGEST_DRIVER *ri_digest_driver_md64_be(void)
{
    return &ri_drv_md64_be;
}
const R_CK_DIGEST_DRIVER *ri_digest_driver_md128(void)
{
    return &ri_drv_md128;
}
const R_CK_DIGEST_DRIVER *ri_digest_driver_keccak(void)
{
    return &ri_drv_keccak;
}
const R_CK_DIGEST_DRIVER *ri_digest_driver_md16(void)
{
    return &ri_drv_md16;
}
const R_CK_DIGEST_DRIVER *ri_digest_driver_md32(void)
{
    return &ri_drv_md32;
}
const R_CK_DIGEST_DRIVER *ri_digest_driver_null(void)
{
    return &ri_drv_null;
}

}  // extern "C"
