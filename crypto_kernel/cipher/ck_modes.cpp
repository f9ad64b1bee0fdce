// Shared block-mode slots (ECB, CBC, CFB/OFB, CTR for 16- and 8-byte blocks),
// the generic process slots over a record's single-block functions, the
// block-mode loops, the stream slots and the null cipher record.
#include <cstring>

#include "crypto_kernel/cipher/r_ck_impl.h"

namespace {

// The copy through memcpy allows any alignment and keeps the host's byte order, so st16 and ld16
// must be used as a pair on the same state field.
inline uint16_t ld16(const unsigned char *p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void st16(unsigned char *p, uint16_t v)
{
    std::memcpy(p, &v, 2);
}
inline unsigned char *S(void *state)
{
    return static_cast<unsigned char *>(state);
}

// Treats the record's core field as an array of function pointers. In the slots below, entry 0 is
// the encrypt function and entry 1 the decrypt function. Stream records store a bare function in
// core and must not come through here.
inline R_CK_CORE_ENTRY core_entry(const R_CK_CIPHER_CTX *ctx, int i)
{
    return static_cast<const R_CK_CORE_ENTRY *>(ctx->impl->core)[i];
}
// The cast is unchecked: the record's table must hold functions that transform a 16-byte block in
// place. Records with 8-byte blocks cast core_entry to their own function types instead.
inline R_CK_BLOCK_FN block_fn(const R_CK_CIPHER_CTX *ctx, int i)
{
    return reinterpret_cast<R_CK_BLOCK_FN>(core_entry(ctx, i));
}

// An IV or block of len bytes: the usual widths are copied with fixed-size
// moves, which compilers turn into a register or two rather than a string
// instruction whose start-up outweighs a 16-byte copy.
inline void copy_bytes(unsigned char *to, const unsigned char *from, unsigned int len)
{
    if (len == 16)
        std::memcpy(to, from, 16);
    else if (len == 8)
        std::memcpy(to, from, 8);
    else
        std::memcpy(to, from, len);
}

// Offsets of the state fields by mode.
struct Off {
    // Byte offsets into the state: current chaining value, saved IV, direction, position within a
    // block, counter width and kept keystream. A value of -1 marks a field the mode lacks, and the
    // helpers test pos and width for that before touching them.
    int cur, saved, dir, pos, width, ks;
};
// The process slots use these offsets as literals (32 for direction here), and the state layout
// tables at the end of the file repeat them, so a change must be made in all three places.
constexpr Off kCbc128{0, 16, 32, -1, -1, -1};
constexpr Off kCbc64{0, 8, 16, -1, -1, -1};
// The CBC layout with a 16-bit position added at 34. CFB and OFB need it because a call may end in
// the middle of a block.
constexpr Off kCfb128{0, 16, 32, 34, -1, -1};
constexpr Off kCfb64{0, 8, 16, 18, -1, -1};
// Bytes 0 to 15 hold the next counter block, 16 to 31 the saved IV and 32 to 47 the keystream of a
// partly used block. Position, direction and width follow at 48, 50 and 52.
constexpr Off kCtr{0, 16, 50, 48, 52, 32};

// Stores a new IV as both the saved and the current value, so that iv_ctrl_common can later rewind
// to it. The record's iv_len must fit the mode's slots (16 or 8 bytes), or the copy would run into
// the next field.
int set_iv_common(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *iv, unsigned int len, const Off &o,
                  bool iv_required)
{
    // Where the IV is optional, null leaves the state untouched, including the position.
    if (!iv)
        return iv_required ? R_CK_E_NULL : 0;
    const unsigned int ivlen = ctx->impl->iv_len;
    // Zero stands for the record's own length. Any other length must match it exactly; a short IV
    // is refused rather than padded.
    if (len == 0)
        len = ivlen;
    if (len != ivlen)
        return R_CK_E_BAD_LEN;
    // The old position refers to keystream made from the previous IV. Left in place, it would make
    // the next call start in the middle of a block.
    if (o.pos >= 0)
        st16(S(state) + o.pos, 0);
    copy_bytes(S(state) + o.saved, iv, len);
    copy_bytes(S(state) + o.cur, iv, len);
    return 0;
}

// With the query flag this reads the stored direction and changes nothing. Otherwise it stores bit
// 0 of direction, where 1 means encrypt, and restarts at a block boundary.
int direction_common(void *state, int direction, unsigned int flags, const Off &o)
{
    if (flags & R_CK_SK_QUERY)
        return ld16(S(state) + o.dir) & 1;
    st16(S(state) + o.dir, static_cast<uint16_t>(direction & 1));
    if (o.pos >= 0)
        st16(S(state) + o.pos, 0);
    return 0;
}

// Moves the IV between its two slots. Bit 0 of flags makes the current chaining value the new
// saved IV; without it the current value goes back to the saved one, so the next message starts
// from the same IV.
int iv_ctrl_common(R_CK_CIPHER_CTX *ctx, void *state, unsigned int flags, const Off &o)
{
    if (flags & R_CK_SK_KEEP_IV)
        return 0;
    // Done for both directions of the copy, so any unused keystream of a partial block is dropped.
    if (o.pos >= 0)
        st16(S(state) + o.pos, 0);
    const unsigned int n = ctx->impl->iv_len;
    if (flags & 0x1)
        std::memmove(S(state) + o.saved, S(state) + o.cur, n);
    else
        std::memmove(S(state) + o.cur, S(state) + o.saved, n);
    return 0;
}

// Answers the items that live in the mode state. An item the mode lacks is not an error: it gives
// 0 with a null *out and a zero *io. For the items that read or set a field, state must be
// non-null.
int get_info_common(void *state, int id, int32_t *io, void **out, const Off &o, bool has_iv)
{
    if (out)
        *out = nullptr;
    switch (id) {
    // The pointer leads into the live state, not to a copy: it shows later changes and is valid as
    // long as the state is.
    case 11:
        if (has_iv && out)
            *out = S(state) + o.cur;
        return 0;
    case 12:
        if (has_iv && out)
            *out = S(state) + o.saved;
        return 0;
    case 21:
        if (io)
            *io = ld16(S(state) + o.dir);
        return 0;
    // Sets the counter width in bytes and reports the width in force. The value is clamped to
    // 4..16: a request of 2 becomes 4, 9 stays 9 and 20 becomes 16. A null io selects 4.
    case 24:
        if (o.width >= 0) {
            int32_t w = io ? *io : 4;
            if (w < 4)
                w = 4;
            if (w > 16)
                w = 16;
            st16(S(state) + o.width, static_cast<uint16_t>(w));
            if (io)
                *io = w;
            return 0;
        }
        break;
    case 25:
        if (o.pos >= 0) {
            if (io)
                *io = ld16(S(state) + o.pos);
            return 0;
        }
        break;
    // Setting the position needs a value, so a null io is an error here, while reading it under 25
    // accepts null.
    case 26:
        if (o.pos >= 0) {
            if (!io)
                return R_CK_E_NULL;
            st16(S(state) + o.pos, static_cast<uint16_t>(*io));
            return 0;
        }
        break;
    default: break;
    }
    // Reached by unknown items and by the width and position items of modes without those fields.
    if (io)
        *io = 0;
    return 0;
}

// Each output byte depends on the input bytes at the same index alone, so out may be the same
// buffer as a or b.
template <size_t B>
inline void xor_bytes(unsigned char *out, const unsigned char *a, const unsigned char *b)
{
    for (size_t i = 0; i < B; ++i)
        out[i] = static_cast<unsigned char>(a[i] ^ b[i]);
}

// CFB with s-byte segments over a b-byte block (R the register, E in place).
template <size_t Bsz, size_t Seg>
int cfb_run(R_CK_BLOCK_FN E, const void *ks, unsigned char *out, const unsigned char *in, size_t len,
            unsigned char *reg, uint16_t *posp, bool enc)
{
    // Returning early keeps the register and position as they are for an empty call.
    if (len == 0)
        return 0;
    unsigned int p = *posp;
    // Start of the segment in use within the register: 0 for whole-block feedback, 8 for 8-byte
    // segments over a 16-byte block.
    constexpr size_t off = Bsz - Seg;
    alignas(16) unsigned char o[Bsz];
    // Finishes a segment begun by an earlier call. From off + p on, the register still holds
    // unused keystream, and each used byte is replaced by its ciphertext byte, which becomes the
    // feedback.
    while (p != 0 && len) {
        const unsigned char k = reg[off + p];
        // The input byte is read before the output is written, so in and out may be the same
        // buffer.
        const unsigned char x = *in++;
        const unsigned char y = static_cast<unsigned char>(x ^ k);
        reg[off + p] = enc ? y : x;
        *out++ = y;
        p = static_cast<unsigned int>((p + 1) % Seg);
        --len;
    }
    // Here p is 0, as the loop above ends with either the segment or the input used up.
    while (len >= Seg) {
        std::memcpy(o, reg, Bsz);
        E(o, ks);
        unsigned char c[Seg];
        for (size_t i = 0; i < Seg; ++i) {
            const unsigned char x = in[i];
            const unsigned char y = static_cast<unsigned char>(x ^ o[i]);
            // The feedback is the ciphertext in both directions: the output when encrypting, the
            // input when decrypting.
            c[i] = enc ? y : x;
            out[i] = y;
        }
        // Drops the oldest Seg bytes to make room for the new ciphertext. With 8-byte segments,
        // bytes 8 to 15 move to 0 to 7; with whole blocks nothing remains to shift.
        if (off)
            std::memmove(reg, reg + Seg, off);
        std::memcpy(reg + off, c, Seg);
        in += Seg;
        out += Seg;
        len -= Seg;
    }
    // A short tail puts the new keystream into the register first and then overwrites its used
    // part with ciphertext. For 20 bytes in 8-byte segments, two full segments leave 4 bytes, so p
    // ends at 4 and the next call continues at reg[12].
    if (len) {
        std::memcpy(o, reg, Bsz);
        E(o, ks);
        if (off)
            std::memmove(reg, reg + Seg, off);
        std::memcpy(reg + off, o, Seg);
        for (p = 0; p < len; ++p) {
            const unsigned char x = in[p];
            const unsigned char y = static_cast<unsigned char>(x ^ reg[off + p]);
            reg[off + p] = enc ? y : x;
            out[p] = y;
        }
    }
    *posp = static_cast<uint16_t>(p);
    // The buffer holds raw cipher output, that is keystream, so it is wiped before the stack is
    // reused.
    r_mem_cleanse(o, sizeof o);
    return 0;
}

// Builds the two words byte by byte in little-endian order whatever the host: bytes 01 02 03 04
// give 0x04030201. The in-place 8-byte block functions work on this form.
inline void load_w64(const unsigned char *p, uint32_t w[2])
{
    w[0] = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
    w[1] = static_cast<uint32_t>(p[4]) | static_cast<uint32_t>(p[5]) << 8 | static_cast<uint32_t>(p[6]) << 16 |
           static_cast<uint32_t>(p[7]) << 24;
}
inline void store_w64(unsigned char *p, const uint32_t w[2])
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(w[0] >> (8 * i));
        p[4 + i] = static_cast<unsigned char>(w[1] >> (8 * i));
    }
}
// Reads from the highest byte down, so p[0] ends in the low 8 bits on any host. st64le is its
// exact inverse.
inline uint64_t ld64le(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
inline void st64le(unsigned char *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

extern "C" {

// --- ECB -------------------------------------------------------------------
int ri_mode_ecb_direction(R_CK_CIPHER_CTX *, void *state, const unsigned char *, unsigned int, int direction,
                          unsigned int flags)
{
    if (flags & R_CK_SK_QUERY)
        return ld16(S(state)) & 1;
    st16(S(state), static_cast<uint16_t>(direction & 1));
    return 0;
}

int ri_mode_ecb_get_info(const R_CK_CIPHER_IMPL *, R_CK_CIPHER_CTX *, void *state, int id, int32_t *io, void **out)
{
    // Direction is at 0. The two IV offsets are placeholders: passing false for has_iv keeps items
    // 11 and 12 from handing them out.
    static constexpr Off kEcb{0, 0, 0, -1, -1, -1};
    return get_info_common(state, id, io, out, kEcb, false);
}

// --- CBC -------------------------------------------------------------------
int ri_mode_cbc_set_iv(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *iv, unsigned int len)
{
    // A null IV is accepted and keeps the one already stored.
    return set_iv_common(ctx, state, iv, len, kCbc128, false);
}
int ri_mode_cbc_direction(R_CK_CIPHER_CTX *, void *state, const unsigned char *, unsigned int, int direction,
                          unsigned int flags)
{
    return direction_common(state, direction, flags, kCbc128);
}
int ri_mode_cbc_iv_ctrl(R_CK_CIPHER_CTX *ctx, void *state, unsigned int flags)
{
    return iv_ctrl_common(ctx, state, flags, kCbc128);
}
int ri_mode_cbc_get_info(const R_CK_CIPHER_IMPL *, R_CK_CIPHER_CTX *, void *state, int id, int32_t *io, void **out)
{
    return get_info_common(state, id, io, out, kCbc128, true);
}
int ri_mode64_cbc_set_iv(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *iv, unsigned int len)
{
    // The 8-byte form differs in its offsets alone: current IV at 0, saved IV at 8, direction at
    // 16.
    return set_iv_common(ctx, state, iv, len, kCbc64, false);
}
int ri_mode64_cbc_direction(R_CK_CIPHER_CTX *, void *state, const unsigned char *, unsigned int, int direction,
                            unsigned int flags)
{
    return direction_common(state, direction, flags, kCbc64);
}
int ri_mode64_cbc_iv_ctrl(R_CK_CIPHER_CTX *ctx, void *state, unsigned int flags)
{
    return iv_ctrl_common(ctx, state, flags, kCbc64);
}
int ri_mode64_cbc_get_info(const R_CK_CIPHER_IMPL *, R_CK_CIPHER_CTX *, void *state, int id, int32_t *io, void **out)
{
    return get_info_common(state, id, io, out, kCbc64, true);
}

// --- CFB / OFB -------------------------------------------------------------
int ri_mode128_cfb_ofb_set_iv(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *iv, unsigned int len)
{
    // One state shape serves CFB and OFB: CFB keeps its feedback register in the current-IV slot
    // and OFB its last keystream block.
    return set_iv_common(ctx, state, iv, len, kCfb128, false);
}
int ri_mode128_cfb_ofb_direction(R_CK_CIPHER_CTX *, void *state, const unsigned char *, unsigned int, int direction,
                                 unsigned int flags)
{
    return direction_common(state, direction, flags, kCfb128);
}
int ri_mode128_cfb_ofb_iv_ctrl(R_CK_CIPHER_CTX *ctx, void *state, unsigned int flags)
{
    return iv_ctrl_common(ctx, state, flags, kCfb128);
}
int ri_mode128_cfb_ofb_get_info(const R_CK_CIPHER_IMPL *, R_CK_CIPHER_CTX *, void *state, int id, int32_t *io,
                                void **out)
{
    return get_info_common(state, id, io, out, kCfb128, true);
}
int ri_mode64_cfb_ofb_set_iv(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *iv, unsigned int len)
{
    return set_iv_common(ctx, state, iv, len, kCfb64, false);
}
int ri_mode64_cfb_ofb_direction(R_CK_CIPHER_CTX *, void *state, const unsigned char *, unsigned int, int direction,
                                unsigned int flags)
{
    return direction_common(state, direction, flags, kCfb64);
}
int ri_mode64_cfb_ofb_iv_ctrl(R_CK_CIPHER_CTX *ctx, void *state, unsigned int flags)
{
    return iv_ctrl_common(ctx, state, flags, kCfb64);
}
int ri_mode64_cfb_ofb_get_info(const R_CK_CIPHER_IMPL *, R_CK_CIPHER_CTX *, void *state, int id, int32_t *io,
                               void **out)
{
    return get_info_common(state, id, io, out, kCfb64, true);
}

// --- CTR -------------------------------------------------------------------
int ri_mode_ctr_set_iv(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *iv, unsigned int len)
{
    // Unlike the other modes, a null IV is an error here. Going on with an old counter block under
    // the same key would repeat keystream.
    return set_iv_common(ctx, state, iv, len, kCtr, true);
}
int ri_mode_ctr_direction(R_CK_CIPHER_CTX *, void *state, const unsigned char *, unsigned int, int direction,
                          unsigned int flags)
{
    return direction_common(state, direction, flags, kCtr);
}
int ri_mode_ctr_iv_ctrl(R_CK_CIPHER_CTX *ctx, void *state, unsigned int flags)
{
    return iv_ctrl_common(ctx, state, flags, kCtr);
}
int ri_mode_ctr_get_info(const R_CK_CIPHER_IMPL *, R_CK_CIPHER_CTX *, void *state, int id, int32_t *io, void **out)
{
    return get_info_common(state, id, io, out, kCtr, true);
}

// --- Generic process slots -------------------------------------------------
int ri_mode128_ecb_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                           void *state)
{
    const bool enc = ld16(S(state)) != 0;
    const void *ks = enc ? ctx->ks : ctx->ks2;
    if (!ks)
        return R_CK_E_BAD_DATA;
    return ri_mode128_ecb(in, out, len, ks, block_fn(ctx, enc ? 0 : 1));
}

// The first 16 state bytes serve as the chaining value and are updated by the loop, so a message
// may be split over calls at block boundaries.
int ri_mode128_cbc_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                           void *state)
{
    const bool enc = ld16(S(state) + 32) != 0;
    const void *ks = enc ? ctx->ks : ctx->ks2;
    if (!ks)
        return R_CK_E_BAD_DATA;
    return enc ? ri_mode128_cbc_encrypt(in, out, len, ks, S(state), block_fn(ctx, 0))
               : ri_mode128_cbc_decrypt(in, out, len, ks, S(state), block_fn(ctx, 1));
}

// Both directions run the block cipher forwards, so ctx->ks and core entry 0 serve decryption too,
// and ks2 is not needed.
int ri_mode128_cfb_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                           void *state)
{
    return ld16(S(state) + 32) ? ri_mode128_cfb_encrypt(ctx, out, in, len, state)
                               : ri_mode128_cfb_decrypt(ctx, out, in, len, state);
}

// Encrypts the register over and over and XORs the result with the data; encryption and decryption
// are the same operation, so direction is not read. A message may be split at any byte.
int ri_mode128_ofb_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                           void *state)
{
    if (len == 0)
        return 0;
    R_CK_BLOCK_FN E = block_fn(ctx, 0);
    const void *ks = ctx->ks;
    unsigned char *st = S(state);
    unsigned int p = ld16(st + 34);
    alignas(16) unsigned char reg[16];
    std::memcpy(reg, st, 16);
    // Uses up keystream left by the previous call. A position of 0 means none is left, since a
    // block is generated when its first byte is needed.
    while (p != 0 && len) {
        *out++ = static_cast<unsigned char>(*in++ ^ reg[p]);
        p = (p + 1) & 15;
        --len;
    }
    while (len >= 16) {
        E(reg, ks);
        xor_bytes<16>(out, in, reg);
        in += 16;
        out += 16;
        len -= 16;
    }
    // The whole block stays in the register and p records how much was used. A 20-byte call makes
    // two blocks and leaves p at 4, so the next call starts with reg[4].
    if (len) {
        E(reg, ks);
        for (p = 0; p < len; ++p)
            out[p] = static_cast<unsigned char>(in[p] ^ reg[p]);
    }
    // The register is both the next cipher input and the source of leftover keystream, so it must
    // be stored together with the position.
    std::memcpy(st, reg, 16);
    st16(st + 34, static_cast<uint16_t>(p));
    r_mem_cleanse(reg, sizeof reg);
    return 0;
}

int ri_mode64_ecb_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                          void *state)
{
    const bool enc = ld16(S(state)) != 0;
    const void *ks = enc ? ctx->ks : ctx->ks2;
    if (!ks)
        return R_CK_E_BAD_DATA;
    // The table entries must take the block as two 32-bit words; the records whose functions map
    // one 64-bit value to another use the k8 slots instead.
    return ri_mode64_ecb_blocks(in, out, len, ks, reinterpret_cast<R_CK_BLOCK64_FN>(core_entry(ctx, enc ? 0 : 1)));
}

// Same scheme as the 16-byte slot, with the direction at offset 16 because the two IV copies take
// 8 bytes each.
int ri_mode64_cbc_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                          void *state)
{
    const bool enc = ld16(S(state) + 16) != 0;
    const void *ks = enc ? ctx->ks : ctx->ks2;
    if (!ks)
        return R_CK_E_BAD_DATA;
    auto fn = reinterpret_cast<R_CK_BLOCK64_FN>(core_entry(ctx, enc ? 0 : 1));
    return enc ? ri_mode64_cbc_encrypt_inplace(in, out, len, ks, S(state), fn)
               : ri_mode64_cbc_decrypt_inplace(in, out, len, ks, S(state), fn);
}

int ri_mode64_cfb_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                          void *state)
{
    return ld16(S(state) + 16) ? ri_mode64_cfb64_encrypt(ctx, out, in, len, state)
                               : ri_mode64_cfb64_decrypt(ctx, out, in, len, state);
}

// --- Loops -----------------------------------------------------------------
int ri_mode128_ecb(const unsigned char *in, unsigned char *out, size_t len, const void *schedule, R_CK_BLOCK_FN fn)
{
    // The aligned copy gives fn a 16-byte aligned block whatever the caller's buffers are, and
    // lets in and out be the same.
    alignas(16) unsigned char blk[16];
    for (size_t off = 0; off + 16 <= len; off += 16) {
        std::memcpy(blk, in + off, 16);
        fn(blk, schedule);
        std::memcpy(out + off, blk, 16);
    }
    r_mem_cleanse(blk, sizeof blk);
    return 0;
}

// Chains each plaintext block into the previous ciphertext block. At the end v holds the last
// ciphertext block, which goes back to iv so the next call continues the chain; with no whole
// block iv keeps its value.
int ri_mode128_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                           unsigned char *iv, R_CK_BLOCK_FN fn)
{
    alignas(16) unsigned char v[16];
    std::memcpy(v, iv, 16);
    for (size_t off = 0; off + 16 <= len; off += 16) {
        xor_bytes<16>(v, v, in + off);
        fn(v, schedule);
        std::memcpy(out + off, v, 16);
    }
    std::memcpy(iv, v, 16);
    return 0;
}

int ri_mode128_cbc_decrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                           unsigned char *iv, R_CK_BLOCK_FN fn)
{
    alignas(16) unsigned char v[16], c[16], p[16];
    std::memcpy(v, iv, 16);
    for (size_t off = 0; off + 16 <= len; off += 16) {
        // The ciphertext is kept aside because it is the next chaining value, and with in and out
        // equal the write below destroys it.
        std::memcpy(c, in + off, 16);
        std::memcpy(p, c, 16);
        fn(p, schedule);
        xor_bytes<16>(out + off, p, v);
        std::memcpy(v, c, 16);
    }
    std::memcpy(iv, v, 16);
    // The block held the cipher output before the XOR, from which plaintext can be derived, so it
    // is wiped.
    r_mem_cleanse(p, sizeof p);
    return 0;
}

// Loads the position, runs whole-block feedback on the register at the start of the state and
// stores the new position. The register is updated in place, so the two stay in step.
int ri_mode128_cfb_encrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state)
{
    uint16_t p = ld16(S(state) + 34);
    const int r = cfb_run<16, 16>(block_fn(ctx, 0), ctx->ks, out, in, len, S(state), &p, true);
    st16(S(state) + 34, p);
    return r;
}

int ri_mode128_cfb_decrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state)
{
    uint16_t p = ld16(S(state) + 34);
    const int r = cfb_run<16, 16>(block_fn(ctx, 0), ctx->ks, out, in, len, S(state), &p, false);
    st16(S(state) + 34, p);
    return r;
}

// 64-bit feedback over a 16-byte block: each cipher call yields 8 bytes of keystream, so it takes
// twice the block operations of the 16-byte form. Positions run from 0 to 7, so a state left in
// mid-segment by one form must not be continued with the other.
int ri_aes_cfb64_encrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state)
{
    uint16_t p = ld16(S(state) + 34);
    const int r = cfb_run<16, 8>(block_fn(ctx, 0), ctx->ks, out, in, len, S(state), &p, true);
    st16(S(state) + 34, p);
    return r;
}

int ri_aes_cfb64_decrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state)
{
    uint16_t p = ld16(S(state) + 34);
    const int r = cfb_run<16, 8>(block_fn(ctx, 0), ctx->ks, out, in, len, S(state), &p, false);
    st16(S(state) + 34, p);
    return r;
}

// Same contract as ri_mode128_ecb, including the silent treatment of a trailing partial block.
int ri_mode128_ecb_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                          R_CK_BLOCK_FN fn)
{
    return ri_mode128_ecb(in, out, len, schedule, fn);
}
int ri_mode128_cbc_encrypt_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                  unsigned char *iv, R_CK_BLOCK_FN fn)
{
    return ri_mode128_cbc_encrypt(in, out, len, schedule, iv, fn);
}
int ri_mode128_cbc_decrypt_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                  unsigned char *iv, R_CK_BLOCK_FN fn)
{
    return ri_mode128_cbc_decrypt(in, out, len, schedule, iv, fn);
}

// Copies the whole blocks to out first and then transforms them there. The memmove allows
// overlapping buffers. As fn works directly on out, it must accept the caller's alignment, unlike
// in ri_mode128_ecb.
void ri_mode128_ecb_multi(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                          R_CK_BLOCK_FN fn)
{
    // Rounds down to a multiple of 16: 40 becomes 32, and the remaining 8 bytes are not even
    // copied.
    const size_t whole = len & ~static_cast<size_t>(15);
    if (out != in && whole)
        std::memmove(out, in, whole);
    size_t off = 0;
    // Four blocks per pass give the same result as the single-block loop below, which takes the up
    // to three blocks left.
    for (; off + 64 <= whole; off += 64) {
        fn(out + off, schedule);
        fn(out + off + 16, schedule);
        fn(out + off + 32, schedule);
        fn(out + off + 48, schedule);
    }
    for (; off < whole; off += 16)
        fn(out + off, schedule);
}

// The 8-byte counterpart of ri_mode128_ecb_multi. Going through w frees fn from the alignment and
// byte order of the buffer.
void ri_mode64_ecb_multi(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                         R_CK_BLOCK64_FN fn)
{
    const size_t whole = len & ~static_cast<size_t>(7);
    if (out != in && whole)
        std::memmove(out, in, whole);
    for (size_t off = 0; off < whole; off += 8) {
        uint32_t w[2];
        load_w64(out + off, w);
        fn(w, schedule);
        store_w64(out + off, w);
    }
}

// Converts from in and writes to out block by block, without the bulk copy of ri_mode64_ecb_multi.
// Bytes beyond the last multiple of 8 are left alone.
int ri_mode64_ecb_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                         R_CK_BLOCK64_FN fn)
{
    for (size_t off = 0; off + 8 <= len; off += 8) {
        uint32_t w[2];
        load_w64(in + off, w);
        fn(w, schedule);
        store_w64(out + off, w);
    }
    return 0;
}

// CBC over a function that works on two words in place. The chaining value stays in byte form for
// the XOR and is converted around each call; the last ciphertext block is written back to the
// first 8 state bytes.
int ri_mode64_cbc_encrypt_inplace(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                  unsigned char *state, R_CK_BLOCK64_FN fn)
{
    unsigned char v[8];
    std::memcpy(v, state, 8);
    for (size_t off = 0; off + 8 <= len; off += 8) {
        for (int i = 0; i < 8; ++i)
            v[i] = static_cast<unsigned char>(v[i] ^ in[off + i]);
        uint32_t w[2];
        load_w64(v, w);
        fn(w, schedule);
        store_w64(v, w);
        std::memcpy(out + off, v, 8);
    }
    std::memcpy(state, v, 8);
    return 0;
}

int ri_mode64_cbc_decrypt_inplace(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                  unsigned char *state, R_CK_BLOCK64_FN fn)
{
    unsigned char v[8], c[8], p[8];
    std::memcpy(v, state, 8);
    for (size_t off = 0; off + 8 <= len; off += 8) {
        // Saved before the output is written, so decrypting in place still has the ciphertext to
        // chain with.
        std::memcpy(c, in + off, 8);
        uint32_t w[2];
        load_w64(c, w);
        fn(w, schedule);
        store_w64(p, w);
        for (int i = 0; i < 8; ++i)
            out[off + i] = static_cast<unsigned char>(p[i] ^ v[i]);
        std::memcpy(v, c, 8);
    }
    std::memcpy(state, v, 8);
    return 0;
}

// The function takes a block as one little-endian 64-bit number and returns the result, so input
// is fully read before output is written and in may equal out.
int ri_mode64_ecb(const unsigned char *in, unsigned char *out, size_t len, const void *schedule, R_CK_WORD64_FN fn)
{
    for (size_t off = 0; off + 8 <= len; off += 8)
        st64le(out + off, fn(ld64le(in + off), schedule));
    return 0;
}

// Gives the same output as ri_mode64_ecb when in and out are the same or separate. All four
// results are computed before the first store, then the last up to three blocks are done singly.
// For a length of 50 that is one group, two single blocks and 2 bytes ignored.
int ri_mode64_ecb_blocks_x4(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                            R_CK_WORD64_FN fn)
{
    size_t off = 0;
    for (; off + 32 <= len; off += 32) {
        const uint64_t a = fn(ld64le(in + off), schedule), b = fn(ld64le(in + off + 8), schedule),
                       c = fn(ld64le(in + off + 16), schedule), d = fn(ld64le(in + off + 24), schedule);
        st64le(out + off, a);
        st64le(out + off + 8, b);
        st64le(out + off + 16, c);
        st64le(out + off + 24, d);
    }
    for (; off + 8 <= len; off += 8)
        st64le(out + off, fn(ld64le(in + off), schedule));
    return 0;
}

// The chaining value lives in a single 64-bit variable. It must be loaded and stored with the same
// byte order as the data, since it is XORed with the data as a number.
int ri_mode64_cbc_encrypt_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 unsigned char *state, R_CK_WORD64_FN fn)
{
    uint64_t v = ld64le(state);
    for (size_t off = 0; off + 8 <= len; off += 8) {
        v = fn(v ^ ld64le(in + off), schedule);
        st64le(out + off, v);
    }
    st64le(state, v);
    return 0;
}

int ri_mode64_cbc_decrypt_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 unsigned char *state, R_CK_WORD64_FN fn)
{
    uint64_t v = ld64le(state);
    for (size_t off = 0; off + 8 <= len; off += 8) {
        // Holding the ciphertext in c makes in-place use work: the store below may overwrite the
        // input that the next block still needs.
        const uint64_t c = ld64le(in + off);
        st64le(out + off, fn(c, schedule) ^ v);
        v = c;
    }
    st64le(state, v);
    return 0;
}

// 8-byte CFB-64 with the in-place encrypt function (core-table entry 0).
static int cfb64_inplace(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state,
                         bool enc)
{
    if (len == 0)
        return 0;
    auto E = reinterpret_cast<R_CK_BLOCK64_FN>(core_entry(ctx, 0));
    unsigned char *reg = S(state);
    // Position within the 8-byte register, at the offset kCfb64 gives. It is 0 when the next byte
    // needs a fresh block.
    unsigned int p = ld16(reg + 18);
    // Uses the keystream bytes still in the register and replaces each with ciphertext, so that
    // after the eighth byte the register is the complete feedback block.
    while (p != 0 && len) {
        const unsigned char x = *in++, y = static_cast<unsigned char>(x ^ reg[p]);
        reg[p] = enc ? y : x;
        *out++ = y;
        p = (p + 1) & 7;
        --len;
    }
    while (len) {
        uint32_t w[2];
        load_w64(reg, w);
        E(w, ctx->ks);
        unsigned char k[8];
        store_w64(k, w);
        const size_t n = len < 8 ? len : 8;
        // All 8 keystream bytes go in first; the loop below then replaces the n used ones. After
        // 11 bytes, reg[0] to reg[2] hold ciphertext, reg[3] to reg[7] unused keystream, and p is
        // 3.
        for (size_t i = 0; i < 8; ++i)
            reg[i] = k[i];
        for (size_t i = 0; i < n; ++i) {
            const unsigned char x = in[i], y = static_cast<unsigned char>(x ^ k[i]);
            reg[i] = enc ? y : x;
            out[i] = y;
        }
        in += n;
        out += n;
        len -= n;
        // A full block wraps to 0, which asks for a new block next time. A shorter one must be the
        // last, so its length is the position to resume at.
        p = n == 8 ? 0 : static_cast<unsigned int>(n);
    }
    st16(reg + 18, static_cast<uint16_t>(p));
    return 0;
}

int ri_mode64_cfb64_encrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state)
{
    return cfb64_inplace(ctx, out, in, len, state, true);
}
int ri_mode64_cfb64_decrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state)
{
    return cfb64_inplace(ctx, out, in, len, state, false);
}

// Byte-wise feedback: every byte costs one block encryption, of which the first output byte is
// used. No position is kept, so calls may be split anywhere without extra state.
static int cfb8_inplace(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state,
                        bool enc)
{
    auto E = reinterpret_cast<R_CK_BLOCK64_FN>(core_entry(ctx, 0));
    unsigned char *reg = S(state);
    for (size_t i = 0; i < len; ++i) {
        uint32_t w[2];
        load_w64(reg, w);
        E(w, ctx->ks);
        unsigned char k[8];
        store_w64(k, w);
        const unsigned char x = in[i], y = static_cast<unsigned char>(x ^ k[0]);
        // Shifts the register left by one byte and appends the ciphertext byte. This comes after
        // the encryption, which needs the old register, and the input is read before out[i] is
        // written.
        std::memmove(reg, reg + 1, 7);
        reg[7] = enc ? y : x;
        out[i] = y;
    }
    return 0;
}

int ri_mode64_cfb8_encrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state)
{
    return cfb8_inplace(ctx, out, in, len, state, true);
}
int ri_mode64_cfb8_decrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state)
{
    return cfb8_inplace(ctx, out, in, len, state, false);
}

// Word-form 8-byte CFB-64 (generic scheme, register as 8 bytes).
static int cfb64_word(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state,
                      bool enc)
{
    if (len == 0)
        return 0;
    auto E = reinterpret_cast<R_CK_WORD64_FN>(core_entry(ctx, 0));
    unsigned char *reg = S(state);
    unsigned int p = ld16(reg + 18);
    while (p != 0 && len) {
        const unsigned char x = *in++, y = static_cast<unsigned char>(x ^ reg[p]);
        reg[p] = enc ? y : x;
        *out++ = y;
        p = (p + 1) & 7;
        --len;
    }
    while (len) {
        unsigned char k[8];
        st64le(k, E(ld64le(reg), ctx->ks));
        const size_t n = len < 8 ? len : 8;
        // The register takes the whole keystream block, so whatever a short tail does not
        // overwrite stays ready for the next call.
        std::memcpy(reg, k, 8);
        for (size_t i = 0; i < n; ++i) {
            const unsigned char x = in[i], y = static_cast<unsigned char>(x ^ k[i]);
            reg[i] = enc ? y : x;
            out[i] = y;
        }
        in += n;
        out += n;
        len -= n;
        p = n == 8 ? 0 : static_cast<unsigned int>(n);
    }
    st16(reg + 18, static_cast<uint16_t>(p));
    return 0;
}

int ri_mode64_cfb_encrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state)
{
    return cfb64_word(ctx, out, in, len, state, true);
}
int ri_mode64_cfb_decrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state)
{
    return cfb64_word(ctx, out, in, len, state, false);
}

// Picks schedule and function by direction as ri_mode64_cbc_process does, but for tables of 64-bit
// value functions.
int ri_mode64_k8_cbc_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                             void *state)
{
    const bool enc = ld16(S(state) + 16) != 0;
    const void *ks = enc ? ctx->ks : ctx->ks2;
    if (!ks)
        return R_CK_E_BAD_DATA;
    auto fn = reinterpret_cast<R_CK_WORD64_FN>(core_entry(ctx, enc ? 0 : 1));
    return enc ? ri_mode64_cbc_encrypt_blocks(in, out, len, ks, S(state), fn)
               : ri_mode64_cbc_decrypt_blocks(in, out, len, ks, S(state), fn);
}

// OFB with 8-byte blocks. The register in the state is the keystream itself and is worked on
// directly, so nothing has to be copied back at the end except the position.
int ri_mode64_k8_ofb_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                             void *state)
{
    if (len == 0)
        return 0;
    auto E = reinterpret_cast<R_CK_WORD64_FN>(core_entry(ctx, 0));
    unsigned char *reg = S(state);
    unsigned int p = ld16(reg + 18);
    while (p != 0 && len) {
        *out++ = static_cast<unsigned char>(*in++ ^ reg[p]);
        p = (p + 1) & 7;
        --len;
    }
    while (len) {
        // The new keystream block is the encryption of the previous one. Data does not enter the
        // register, which is why both directions give the same operation.
        st64le(reg, E(ld64le(reg), ctx->ks));
        const unsigned int n = len < 8 ? len : 8;
        for (unsigned int i = 0; i < n; ++i)
            out[i] = static_cast<unsigned char>(in[i] ^ reg[i]);
        in += n;
        out += n;
        len -= n;
        // After 11 bytes the second block leaves p at 3, and the next call goes on with reg[3].
        p = n == 8 ? 0 : n;
    }
    st16(reg + 18, static_cast<uint16_t>(p));
    return 0;
}

// Runs the same loop as ri_mode64_cfb_encrypt, so states of the two are interchangeable for the
// same table and key.
int ri_mode64_k8_cfb_encrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state)
{
    return cfb64_word(ctx, out, in, len, state, true);
}
int ri_mode64_k8_cfb_decrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state)
{
    return cfb64_word(ctx, out, in, len, state, false);
}

int ri_mode64_k8_cfb_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                             void *state)
{
    return ld16(S(state) + 16) ? ri_mode64_k8_cfb_encrypt(ctx, out, in, len, state)
                               : ri_mode64_k8_cfb_decrypt(ctx, out, in, len, state);
}

int ri_mode64_k8_ecb_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                            R_CK_WORD64_FN fn)
{
    return ri_mode64_ecb(in, out, len, schedule, fn);
}

// Reads the direction from offset 16 of the 8-byte state and needs a table whose entry 0 works in
// place on two words. Both directions encrypt the register.
int ri_gost_cfb8_c_fast_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                                void *state)
{
    return ld16(S(state) + 16) ? ri_mode64_cfb8_encrypt(ctx, out, in, len, state)
                               : ri_mode64_cfb8_decrypt(ctx, out, in, len, state);
}

// CTR over the record's single-block encryption (core-table entry 0): the
// counter is the last W bytes of the counter block as one big-endian number.
int ri_aria_ctr_c_fast_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                               void *state)
{
    if (len == 0)
        return 0;
    R_CK_BLOCK_FN E = block_fn(ctx, 0);
    const void *ks = ctx->ks;
    unsigned char *st = S(state);
    // The width is clamped again on use, since the state may hold a value that was not set through
    // item 24: a zeroed field counts as 4.
    unsigned int w = ld16(st + 52);
    if (w < 4)
        w = 4;
    if (w > 16)
        w = 16;
    unsigned int p = ld16(st + 48);
    // Spends keystream kept at offset 32 by an earlier partial block. The bound on p keeps the
    // read inside those 16 bytes even if another position was set.
    while (p != 0 && p < 16 && len) {
        *out++ = static_cast<unsigned char>(*in++ ^ st[32 + p]);
        ++p;
        --len;
    }
    // The counter needs no update here, as it was advanced when the kept block was generated. The
    // mask turns 16 into 0: with p at 14 and 2 bytes of input, the block is used up and 0 is
    // stored.
    if (len == 0) {
        st16(st + 48, static_cast<uint16_t>(p & 15));
        return 0;
    }
    alignas(16) unsigned char ctr[16], k[16];
    std::memcpy(ctr, st, 16);
    auto next = [&] {
        // Adds one from the last byte upwards and stops when there is no carry. With a width of 4,
        // FF FF FF FF wraps to zero and byte 11 is left unchanged. The cast matters: with an
        // unsigned bound and a width of 16, i = -1 would compare as a huge number and the loop
        // would run past the start.
        for (int i = 15; i >= 16 - static_cast<int>(w); --i)
            if (++ctr[i] != 0)
                break;
    };
    while (len >= 16) {
        std::memcpy(k, ctr, 16);
        E(k, ks);
        xor_bytes<16>(out, in, k);
        next();
        in += 16;
        out += 16;
        len -= 16;
    }
    // Forgets the position of the kept block, which is used up by now, so an input ending on a
    // block boundary stores 0.
    p = 0;
    if (len) {
        std::memcpy(k, ctr, 16);
        E(k, ks);
        for (; p < len; ++p)
            out[p] = static_cast<unsigned char>(in[p] ^ k[p]);
        // Keeps the block for the next call and advances the counter at once. The stored counter
        // is thus the next one to encrypt: 20 bytes move it on by 2 and leave p at 4.
        std::memcpy(st + 32, k, 16);
        next();
    }
    std::memcpy(st, ctr, 16);
    st16(st + 48, static_cast<uint16_t>(p));
    r_mem_cleanse(k, sizeof k);
    return 0;
}

int ri_mode64_k8_ecb_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                             void *state)
{
    const bool enc = ld16(S(state)) != 0;
    const void *ks = enc ? ctx->ks : ctx->ks2;
    if (!ks)
        return R_CK_E_BAD_DATA;
    return ri_mode64_k8_ecb_blocks(in, out, len, ks, reinterpret_cast<R_CK_WORD64_FN>(core_entry(ctx, enc ? 0 : 1)));
}

// Copies a when flag is non-zero and b when it is 0, reading both arrays in full either way, so
// neither branches nor memory accesses depend on flag. Element by element, out may be the same
// array as a or b.
void ri_words_select_ct(uint64_t flag, uint64_t *out, const uint64_t *a, const uint64_t *b, size_t n)
{
    // mask = all ones when flag != 0, computed without a branch.
    const uint64_t nz = (flag | (0 - flag)) >> 63;
    // For any non-zero flag, the flag or its negative has the top bit set: 8 | -8 is
    // 0xFFFFFFFFFFFFFFF8, so nz is 1 and the mask all ones. A flag of 0 gives nz 0 and an empty
    // mask.
    const uint64_t mask = 0 - nz;
    for (size_t i = 0; i < n; ++i)
        out[i] = (a[i] & mask) | (b[i] & ~mask);
}

// --- Stream slots and the null cipher --------------------------------------
int ri_stream_direction(R_CK_CIPHER_CTX *, void *, const unsigned char *, unsigned int, int, unsigned int flags)
{
    return (flags & R_CK_SK_QUERY) ? 1 : 0;
}

// Restarts the stream by running the key set-up again with the key kept in the context, as there
// is no separate IV copy to restore.
int ri_stream_iv_ctrl(R_CK_CIPHER_CTX *ctx, void *, unsigned int flags)
{
    if (flags & R_CK_SK_KEEP_IV)
        return 0;
    // A key length of 0 means there is no key to miss, which lets the null cipher pass. This test
    // comes before the after-key exit, so a missing key is reported there too.
    if (!ctx->key && ctx->key_len)
        return R_CK_E_BAD_DATA;
    // The key has just been set up in this case, so a second run is skipped.
    if (flags & R_CK_SK_AFTER_KEY)
        return 0;
    return ctx->impl->set_key(ctx, ctx->key, ctx->key_len, 1, flags);
}

// Here core is the stream function itself, not a table. It takes the length before the input and
// output pointers, a different order from this slot. The const_cast is needed because
// reinterpret_cast cannot remove const.
int ri_stream_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len, void *)
{
    if (len)
        reinterpret_cast<R_CK_STREAM_FN>(const_cast<void *>(ctx->impl->core))(ctx->ks, len, in, out);
    return 0;
}

void ri_cipher_null_stream(void *, unsigned int len, const unsigned char *in, unsigned char *out)
{
    // Equal pointers need no copy, and memmove handles buffers that partly overlap.
    if (out != in && len)
        std::memmove(out, in, len);
}

// Takes any key and length without looking at them, so the null cipher can be driven through the
// same calls as a real one.
static int null_set_key(R_CK_CIPHER_CTX *, const unsigned char *, unsigned int, int, unsigned int)
{
    return ri_slot_noop();
}

// Lists the saved parts of a context, closed by 0. The direction entry uses offset 0, matching
// ri_mode_ecb_direction.
const uint32_t ri_state_layout_ecb[] = {R_CK_SL(R_CK_SL_KEY_LEN, 0, 0),  R_CK_SL(R_CK_SL_KEY, 0, 0),
                                        R_CK_SL(R_CK_SL_PARAM, 0, 0),    R_CK_SL(R_CK_SL_KFLAGS, 0, 0),
                                        R_CK_SL(R_CK_SL_U16_BYTE, 0, 0), 0};
// State offsets follow kCbc128: direction at 32, then the current and the saved IV of 16 bytes
// each.
const uint32_t ri_state_layout_cbc128[] = {R_CK_SL(R_CK_SL_KEY_LEN, 0, 0),   R_CK_SL(R_CK_SL_KEY, 0, 0),
                                           R_CK_SL(R_CK_SL_PARAM, 0, 0),     R_CK_SL(R_CK_SL_KFLAGS, 0, 0),
                                           R_CK_SL(R_CK_SL_U16_BYTE, 32, 0), R_CK_SL(R_CK_SL_BYTES, 0, 16),
                                           R_CK_SL(R_CK_SL_BYTES, 16, 16),   0};
const uint32_t ri_state_layout_cbc64[] = {R_CK_SL(R_CK_SL_KEY_LEN, 0, 0),   R_CK_SL(R_CK_SL_KEY, 0, 0),
                                          R_CK_SL(R_CK_SL_PARAM, 0, 0),     R_CK_SL(R_CK_SL_KFLAGS, 0, 0),
                                          R_CK_SL(R_CK_SL_U16_BYTE, 16, 0), R_CK_SL(R_CK_SL_BYTES, 0, 8),
                                          R_CK_SL(R_CK_SL_BYTES, 8, 8),     0};
// The CBC list plus the position at 34. Without it, a context restored in mid-block would treat
// leftover keystream as a finished register.
const uint32_t ri_state_layout_cfb128[] = {
    R_CK_SL(R_CK_SL_KEY_LEN, 0, 0), R_CK_SL(R_CK_SL_KEY, 0, 0),       R_CK_SL(R_CK_SL_PARAM, 0, 0),
    R_CK_SL(R_CK_SL_KFLAGS, 0, 0),  R_CK_SL(R_CK_SL_U16_BYTE, 32, 0), R_CK_SL(R_CK_SL_BYTES, 0, 16),
    R_CK_SL(R_CK_SL_BYTES, 16, 16), R_CK_SL(R_CK_SL_U16_BYTE, 34, 0), 0};
const uint32_t ri_state_layout_cfb64[] = {
    R_CK_SL(R_CK_SL_KEY_LEN, 0, 0), R_CK_SL(R_CK_SL_KEY, 0, 0),       R_CK_SL(R_CK_SL_PARAM, 0, 0),
    R_CK_SL(R_CK_SL_KFLAGS, 0, 0),  R_CK_SL(R_CK_SL_U16_BYTE, 16, 0), R_CK_SL(R_CK_SL_BYTES, 0, 8),
    R_CK_SL(R_CK_SL_BYTES, 8, 8),   R_CK_SL(R_CK_SL_U16_BYTE, 18, 0), 0};
// Covers the kept keystream at 32 as well as the counter, width and position, since a position
// other than 0 has meaning only together with those 16 bytes.
const uint32_t ri_state_layout_ctr[] = {R_CK_SL(R_CK_SL_KEY_LEN, 0, 0),
                                        R_CK_SL(R_CK_SL_KEY, 0, 0),
                                        R_CK_SL(R_CK_SL_PARAM, 0, 0),
                                        R_CK_SL(R_CK_SL_KFLAGS, 0, 0),
                                        R_CK_SL(R_CK_SL_U16_BYTE, 50, 0),
                                        R_CK_SL(R_CK_SL_BYTES, 0, 16),
                                        R_CK_SL(R_CK_SL_BYTES, 16, 16),
                                        R_CK_SL(R_CK_SL_BYTES, 32, 16),
                                        R_CK_SL(R_CK_SL_U16_BYTE, 52, 0),
                                        R_CK_SL(R_CK_SL_U16_BYTE, 48, 0),
                                        0};
const uint32_t ri_state_layout_null[] = {R_CK_SL(R_CK_SL_KFLAGS, 0, 0), 0};

// The initialisers are positional, so a field added to or moved in the record type must be matched
// here. The core entry is the copy function itself, as ri_stream_process expects, and there is no
// key schedule it would read.
static const R_CK_CIPHER_IMPL kNullImpl = {"cipher-null C",
                                           {nullptr, nullptr},
                                           32,
                                           8,
                                           0,
                                           1,
                                           0,
                                           0,
                                           0,
                                           1,
                                           0,
                                           ri_stream_direction,
                                           nullptr,
                                           null_set_key,
                                           ri_stream_iv_ctrl,
                                           ri_stream_process,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           R_CK_IMPL_F_STATE_IO,
                                           0,
                                           reinterpret_cast<const void *>(&ri_cipher_null_stream),
                                           ri_state_layout_null,
                                           nullptr};

const R_CK_CIPHER_IMPL *ri_impl_cipher_null_c(void)
{
    return &kNullImpl;
}

// The null cipher needs no processor capability, so its list is fixed and reported as fully usable
// without running ri_impl_list_tested.
const R_CK_CIPHER_IMPL *const *ri_list_cipher_null(int *all_usable)
{
    // Shared static storage closed by a null entry: callers must not free it, and each call writes
    // the same values again.
    static const R_CK_CIPHER_IMPL *list[2];
    list[0] = &kNullImpl;
    list[1] = nullptr;
    if (all_usable)
        *all_usable = 1;
    return list;
}

}  // extern "C"
