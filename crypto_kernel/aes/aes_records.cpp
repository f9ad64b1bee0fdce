// AES implementation records: set-key slots of the software-keyed families,
// the process slots shared by the families, the record catalogue, the
// selectors and the candidate-list builders.
#include <cstring>

#include "crypto_kernel/aes/r_aes.h"
#include "crypto_kernel/aes/r_aes_ace.h"
#include "crypto_kernel/cipher/r_ck_kept_choice.h"
#include "crypto_kernel/cipher/r_ck_schedule_slot.h"
#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/core/r_mem_int.h"

namespace {

// The mode state is a raw byte buffer, so 16-bit fields are copied out with memcpy. That avoids
// alignment and aliasing trouble; the value is in the machine's own byte order, and st16 must
// write it the same way.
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

// Policy type for the set-key templates: good_len accepts the three AES key lengths, expand builds
// the forward schedule and derive builds the decrypt schedule from it. stream_set_key uses only
// good_len and expand, because counter, OFB and CFB modes run the block cipher forward in both
// directions.
struct Core2Fam {
    static bool good_len(unsigned int n)
    {
        return n == 16 || n == 24 || n == 32;
    }
    static void expand(void *ks, const unsigned char *key, unsigned int len)
    {
        // Core2Fam and K8Fam share the same key expansion and differ only in the tables they
        // attach. The pointers live inside the schedule, so a schedule stays tied to the family
        // that built it.
        ri_aes_key_expand(ks, key, len);
        auto *s = static_cast<R_AES_SW_SCHEDULE *>(ks);
        s->main_table = ri_aes_core2_tables(0);
        s->last_table = ri_aes_core2_tables(1);
    }
    static void derive(void *d, const void *e)
    {
        ri_aes_key_invert(d, e);
        auto *s = static_cast<R_AES_SW_SCHEDULE *>(d);
        // The inverted schedule needs its own tables, numbers 2 and 3, where expand attached 0 and
        // 1.
        s->main_table = ri_aes_core2_tables(2);
        s->last_table = ri_aes_core2_tables(3);
    }
};
struct K8Fam {
    static bool good_len(unsigned int n)
    {
        return n == 16 || n == 24 || n == 32;
    }
    static void expand(void *ks, const unsigned char *key, unsigned int len)
    {
        ri_aes_key_expand(ks, key, len);
        auto *s = static_cast<R_AES_SW_SCHEDULE *>(ks);
        s->main_table = ri_aes_k8_tables(0);
        s->last_table = ri_aes_k8_tables(1);
    }
    static void derive(void *d, const void *e)
    {
        ri_aes_key_invert(d, e);
        auto *s = static_cast<R_AES_SW_SCHEDULE *>(d);
        s->main_table = ri_aes_k8_tables(2);
        s->last_table = ri_aes_k8_tables(3);
    }
};
// Same policy shape as the table-driven families, but no table pointers are attached here; both
// schedules come straight from the AES-NI helpers.
struct NiFam {
    static bool good_len(unsigned int n)
    {
        return n == 16 || n == 24 || n == 32;
    }
    static void expand(void *ks, const unsigned char *key, unsigned int len)
    {
        ri_aes_ni_expand_key(ks, key, len);
    }
    static void derive(void *d, const void *e)
    {
        ri_aes_ni_decrypt_schedule(d, e);
    }
};

// Key setup for modes that need only the forward schedule, which is why the direction and flags
// arguments are unnamed and ignored. The length is checked before anything is written, so a
// rejected key leaves the previous schedule as it was. R_CK_CTX_KEYED is only read here, not set.
template <class F>
int stream_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int, unsigned int)
{
    // A null key means "keep the current key": it succeeds if the context is already keyed and
    // otherwise reports that it is not.
    if (!key)
        return (ctx->keying_flags & R_CK_CTX_KEYED) ? 0 : R_CK_E_NOT_KEYED;
    if (!F::good_len(key_len))
        return R_CK_E_BAD_LEN;
    // The forward schedule has to end up in ks, because ri_aes_ctr_process and ctr_process read it
    // there. If only ks2 holds a buffer, that buffer is moved over, and ks2 is cleared so that the
    // two fields never refer to the same memory. With neither buffer present there is nowhere to
    // expand into.
    if (!ctx->ks) {
        if (!ctx->ks2)
            return R_CK_E_INTERNAL;
        ctx->ks = ctx->ks2;
        ctx->ks2 = nullptr;
    }
    F::expand(ctx->ks, key, key_len);
    return 0;
}

// The meaning of index i depends on the mode: direction for CBC, key size for table-driven CTR,
// and block or multi-block routine per direction for ECB. The caller must cast the result back to
// the slot's real function type.
inline R_CK_CORE_ENTRY entry(const R_CK_CIPHER_CTX *ctx, int i)
{
    return static_cast<const R_CK_CORE_ENTRY *>(ctx->impl->core)[i];
}

// Carries an overflow of the low 32 counter bits into the higher bytes of a big-endian counter
// that is w bytes wide, w being at most 16. With w = 8, bytes 8 to 11 holding 00 00 00 FF become
// 00 00 01 00, and the loop stops at the first byte that does not wrap. Bytes before 16 - w are
// never touched, so a full counter wraps within its own width.
void ctr_carry(unsigned char *ctr, unsigned int w)
{
    // A 4-byte counter lies wholly in the low 32 bits, so its wrap has nowhere to carry.
    if (w <= 4)
        return;
    for (int i = 11; i >= static_cast<int>(16 - w); --i)
        if (++ctr[i] != 0)
            break;
}

// Counter mode over any length, resumable at any byte. In state, bytes 0 to 15 are the counter, 32
// to 47 the last keystream block, 48 the number of bytes of it already used, and 52 the counter
// width in bytes. fn takes a byte length and is relied on to advance only the last four counter
// bytes, modulo 2^32; carries beyond them are handled here.
int ctr_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len, void *state,
                R_CK_LEN_FN fn)
{
    if (len == 0)
        return 0;
    unsigned char *st = S(state);
    unsigned int w = ld16(st + 52);
    // Narrower widths are treated as 4, since fn steps the low 32 bits as a unit.
    if (w < 4)
        w = 4;
    unsigned int u = ld16(st + 48);
    // Use up keystream left by the previous call before making new blocks; skipping this would
    // break the stream across calls.
    if (u != 0) {
        while (u < 16 && len) {
            *out++ = static_cast<unsigned char>(*in++ ^ st[32 + u]);
            ++u;
            --len;
        }
        if (len == 0) {
            // The mask turns a fully used block into "nothing left": starting at offset 14 with 2
            // bytes of input, u reaches 16 and 0 is stored. The counter was not advanced, so it
            // needs no write-back on this path.
            st16(st + 48, static_cast<uint16_t>(u & 15));
            return 0;
        }
    }
    alignas(16) unsigned char ctr[16];
    std::memcpy(ctr, st, 16);
    // Each pass ends either at the last whole block or exactly where the low 32 bits wrap. With
    // those bits at 0xFFFFFFFE and 80 bytes of input, n is 5 and room is 2: the first pass does 32
    // bytes and carries, and the second does the other 48 from a low word of 0.
    while (len >= 16) {
        const uint32_t f = static_cast<uint32_t>(ctr[12]) << 24 | static_cast<uint32_t>(ctr[13]) << 16 |
                           static_cast<uint32_t>(ctr[14]) << 8 | ctr[15];
        const uint64_t n = len / 16;
        // Needs 64 bits, because with f = 0 the room is 2^32 blocks.
        const uint64_t room = 0x100000000ull - f;
        // Equality belongs to the carry branch: using exactly room blocks leaves the low word at
        // zero, so the next block already needs the higher bytes incremented.
        if (n >= room) {
            fn(in, out, static_cast<size_t>(room * 16), ctx->ks, ctr);
            ctr_carry(ctr, w);
            in += room * 16;
            out += room * 16;
            len -= static_cast<unsigned int>(room * 16);
        } else {
            fn(in, out, static_cast<size_t>(n * 16), ctx->ks, ctr);
            in += n * 16;
            out += n * 16;
            len -= static_cast<unsigned int>(n * 16);
        }
    }
    if (len) {
        // Running fn over a zero block yields the bare keystream, which is needed because its
        // unused tail must be kept.
        alignas(16) unsigned char z[16] = {0};
        fn(z, z, 16, ctx->ks, ctr);
        // After a single block the low word can be zero only if it just wrapped, so this is the
        // carry test for the final partial block.
        if ((ctr[12] | ctr[13] | ctr[14] | ctr[15]) == 0)
            ctr_carry(ctr, w);
        for (unsigned int k = 0; k < len; ++k)
            out[k] = static_cast<unsigned char>(in[k] ^ z[k]);
        // Only the unused bytes are saved, at the positions the next call reads. After a tail of 5
        // bytes, z[5..15] goes to state bytes 37 to 47 and the offset becomes 5, so the next call
        // starts at st[32 + 5].
        std::memcpy(st + 32 + len, z + len, 16 - len);
        // z still holds keystream, some of it not yet used, so it is wiped from the stack.
        r_mem_cleanse(z, sizeof z);
    }
    // len is now 0 to 15; zero tells the next call that no keystream is pending.
    st16(st + 48, static_cast<uint16_t>(len));
    std::memcpy(st, ctr, 16);
    return 0;
}

}  // namespace

extern "C" {

// The three plain set-key functions give each stream_set_key instantiation an ordinary C-linkage
// function whose address fits in the CTR, OFB and CFB records.
int ri_aes_core2_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int d, unsigned int f)
{
    return stream_set_key<Core2Fam>(ctx, key, key_len, d, f);
}
int ri_aes_k8_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int d, unsigned int f)
{
    return stream_set_key<K8Fam>(ctx, key, key_len, d, f);
}
int ri_aes_ni_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int d, unsigned int f)
{
    return stream_set_key<NiFam>(ctx, key, key_len, d, f);
}
// ECB and CBC decryption needs the inverse cipher, so these go through ri_ecb_cbc_set_key instead.
// The ECB and CBC process functions below expect the encrypt schedule in ks and the decrypt
// schedule in ks2.
int ri_aes_core2_set_key_ecb_cbc(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int d,
                                 unsigned int f)
{
    return ri_ecb_cbc_set_key<Core2Fam>(ctx, key, key_len, d, f);
}
int ri_aes_k8_set_key_ecb_cbc(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int d,
                              unsigned int f)
{
    return ri_ecb_cbc_set_key<K8Fam>(ctx, key, key_len, d, f);
}
int ri_aes_ni_set_key_ecb_cbc(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int d,
                              unsigned int f)
{
    return ri_ecb_cbc_set_key<NiFam>(ctx, key, key_len, d, f);
}

// Counter processing for the table-driven families, which have a separate routine per key size.
// The size is recovered from the round count in the first four bytes of the schedule: 10, 12 and
// 14 rounds (16, 24 and 32-byte keys) select slots 0, 1 and 2. Any other count falls back to slot
// 0.
int ri_aes_ctr_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len, void *state)
{
    int32_t rounds = 10;
    if (ctx->ks)
        std::memcpy(&rounds, ctx->ks, 4);
    const int idx = rounds == 12 ? 1 : rounds == 14 ? 2 : 0;
    return ctr_process(ctx, out, in, len, state, reinterpret_cast<R_CK_LEN_FN>(entry(ctx, idx)));
}

// The AES-NI counter routine serves every key size from slot 0, so no round count is read here.
int ri_aes_ctr_x86_intel_len_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in,
                                     unsigned int len, void *state)
{
    return ctr_process(ctx, out, in, len, state, reinterpret_cast<R_CK_LEN_FN>(entry(ctx, 0)));
}

int ri_aes_ecb_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len, void *state)
{
    // The ECB state is just this 16-bit direction flag, nonzero for encryption.
    const bool enc = ld16(S(state)) != 0;
    const void *ks = enc ? ctx->ks : ctx->ks2;
    // Fails before any output is written if the schedule for the requested direction was never set
    // up.
    if (!ks)
        return R_CK_E_BAD_DATA;
    // Slots 2 and 3 are the multi-block routines for encryption and decryption; each is also given
    // the matching block routine from slot 0 or 1. Schedule, multi-block routine and block routine
    // must all be of the same direction.
    reinterpret_cast<R_CK_MULTI_FN>(entry(ctx, enc ? 2 : 3))(in, out, len, ks,
                                                             reinterpret_cast<R_CK_BLOCK_FN>(entry(ctx, enc ? 0 : 1)));
    return 0;
}

// The direction flag sits at byte 32 here, not at 0 as in ECB. The start of the state is passed to
// the core routine as its chaining value, and slots 0 and 1 are the encrypt and decrypt routines.
int ri_aes_cbc_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len, void *state)
{
    const bool enc = ld16(S(state) + 32) != 0;
    const void *ks = enc ? ctx->ks : ctx->ks2;
    if (!ks)
        return R_CK_E_BAD_DATA;
    reinterpret_cast<R_CK_LEN_FN>(entry(ctx, enc ? 0 : 1))(in, out, len, ks, S(state));
    return 0;
}

int ri_aes_cfb64_128_encrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state)
{
    return ri_aes_cfb64_encrypt(ctx, out, in, len, state);
}
int ri_aes_cfb64_128_decrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state)
{
    return ri_aes_cfb64_decrypt(ctx, out, in, len, state);
}

// Picks the direction from the flag at byte 32. The two directions need separate code because CFB
// feeds back ciphertext, which is the output when encrypting but the input when decrypting.
int ri_aes_cfb64_128_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                             void *state)
{
    return ld16(S(state) + 32) ? ri_aes_cfb64_128_encrypt(ctx, out, in, len, state)
                               : ri_aes_cfb64_128_decrypt(ctx, out, in, len, state);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Catalogue.

namespace {

// Erases the function type so that routines of different signatures can share one table type. The
// compiler can no longer check them, so a routine must go in a slot whose reader casts back to its
// true type.
#define E_(f) reinterpret_cast<R_CK_CORE_ENTRY>(&(f))

// Stream tables fill only slots 0 (forward blocks) and 2 (forward multi-block); the decrypt slots
// stay null because these modes never run the inverse cipher.
const R_CK_CORE_ENTRY kCoreCore2Stream[4] = {E_(ri_aes_core2_encrypt_blocks), nullptr, E_(ri_mode128_ecb_multi),
                                             nullptr};
const R_CK_CORE_ENTRY kCoreK8Stream[4] = {E_(ri_aes_k8_encrypt_blocks), nullptr, E_(ri_mode128_ecb_multi), nullptr};
const R_CK_CORE_ENTRY kCoreNiStream[4] = {E_(ri_aes_ni_encrypt_blocks), nullptr, E_(ri_aes_ni_ecb_encrypt_multi),
                                          nullptr};
// ECB tables fill all four slots in the order ri_aes_ecb_process indexes them.
// ri_mode128_ecb_multi can stand in both slots 2 and 3 because the direction comes from the block
// routine and schedule it is handed.
const R_CK_CORE_ENTRY kCoreCore2Ecb[4] = {E_(ri_aes_core2_encrypt_blocks), E_(ri_aes_ecb_core2_64_decrypt_blocks),
                                          E_(ri_mode128_ecb_multi), E_(ri_mode128_ecb_multi)};
const R_CK_CORE_ENTRY kCoreK8Ecb[4] = {E_(ri_aes_k8_encrypt_blocks), E_(ri_aes_ecb_k8_64_len_decrypt_blocks),
                                       E_(ri_aes_k8_ecb_encrypt_multi), E_(ri_aes_k8_ecb_decrypt_multi)};
const R_CK_CORE_ENTRY kCoreNiEcb[4] = {E_(ri_aes_ni_encrypt_blocks), E_(ri_aes_ecb_x86_intel_decrypt_blocks),
                                       E_(ri_aes_ni_ecb_encrypt_multi), E_(ri_aes_ni_ecb_decrypt_multi)};
// CBC tables hold length-taking routines, encrypt in slot 0 and decrypt in slot 1.
const R_CK_CORE_ENTRY kCoreCore2Cbc[4] = {E_(ri_aes_cbc_core2_64_len_encrypt_blocks),
                                          E_(ri_aes_cbc_core2_64_len_decrypt_blocks), nullptr, nullptr};
const R_CK_CORE_ENTRY kCoreK8Cbc[4] = {E_(ri_aes_cbc_k8_64_len_encrypt_blocks), E_(ri_aes_cbc_k8_64_len_decrypt_blocks),
                                       nullptr, nullptr};
const R_CK_CORE_ENTRY kCoreNiCbc[4] = {E_(ri_aes_cbc_x86_intel_len_encrypt_blocks),
                                       E_(ri_aes_cbc_x86_intel_len_decrypt_blocks), nullptr, nullptr};
// Slot order must follow the index computed in ri_aes_ctr_process: 128, 192, then 256-bit keys.
const R_CK_CORE_ENTRY kCoreCore2Ctr[4] = {E_(ri_aes_ctr_core2_128_blocks), E_(ri_aes_ctr_core2_192_blocks),
                                          E_(ri_aes_ctr_core2_256_blocks), nullptr};
const R_CK_CORE_ENTRY kCoreK8Ctr[4] = {E_(ri_aes_ctr_k8_128_blocks), E_(ri_aes_ctr_k8_192_blocks),
                                       E_(ri_aes_ctr_k8_256_blocks), nullptr};
const R_CK_CORE_ENTRY kCoreNiCtr[4] = {E_(ri_aes_ctr_x86_intel_len_encrypt_blocks), nullptr, nullptr, nullptr};

#undef E_

// Capability bits a record asks for; a record with 0 asks for none. The two bits shared by kReqNi
// and kReqCore2Ctr, SSE_STATE and SSE2, make up 0x10002, which leaves 0x400 for AES-NI and 0x80000
// for the SSE4.1 bit that the counter record adds.
constexpr uint32_t kReqNi = R_CK_CAP_SSE_STATE | R_CK_CAP_AESNI | R_CK_CAP_SSE2;                      // 0x10402
constexpr uint32_t kReqNiCtr = kReqNi | R_CK_CAP_SSE41;                                               // 0x90402
constexpr uint32_t kReqCore2Ctr = R_CK_CAP_MMX | R_CK_CAP_MMX2 | R_CK_CAP_SSE_STATE | R_CK_CAP_SSE2;  // 0x10203

// Positional initialiser, so the order must match the fields of R_CK_CIPHER_IMPL exactly. The
// wrappers below fix what is common to a mode, leaving each record to name its key setup, process
// function, flags, requirements and core table.
#define AES_REC(name, gran, iv, state, dir, setiv, setkey, ivctrl, proc, info, flags, req, core, layout)              \
    {                                                                                                                 \
        name, {nullptr, nullptr}, 32, 16, 16, gran, iv, R_AES_SCHEDULE_SIZE, state, 1, 0, dir, setiv, setkey, ivctrl, \
            proc, nullptr, info, nullptr, flags, req, core, layout, nullptr                                           \
    }

// The state size of 54 is the width field at byte 52 plus its two bytes; ctr_process depends on
// all of it.
#define CTR_REC(name, setkey, proc, flags, req, core)                                                      \
    AES_REC(name, 1, 16, 54, ri_mode_ctr_direction, ri_mode_ctr_set_iv, setkey, ri_mode_ctr_iv_ctrl, proc, \
            ri_mode_ctr_get_info, flags, req, core, ri_state_layout_ctr)
#define FB_REC(name, setkey, proc, flags, req, core)                                          \
    AES_REC(name, 1, 16, 36, ri_mode128_cfb_ofb_direction, ri_mode128_cfb_ofb_set_iv, setkey, \
            ri_mode128_cfb_ofb_iv_ctrl, proc, ri_mode128_cfb_ofb_get_info, flags, req, core, ri_state_layout_cfb128)
// ECB has no IV, hence the zero IV length and the null IV handlers; its 2-byte state is the
// direction flag alone.
#define ECB_REC(name, setkey, proc, flags, req, core)                                                                \
    AES_REC(name, 16, 0, 2, ri_mode_ecb_direction, nullptr, setkey, nullptr, proc, ri_mode_ecb_get_info, flags, req, \
            core, ri_state_layout_ecb)
// 34 bytes of state: the direction flag at byte 32 plus its two bytes.
#define CBC_REC(name, setkey, proc, flags, req, core)                                                       \
    AES_REC(name, 16, 16, 34, ri_mode_cbc_direction, ri_mode_cbc_set_iv, setkey, ri_mode_cbc_iv_ctrl, proc, \
            ri_mode_cbc_get_info, flags, req, core, ri_state_layout_cbc128)

// The set-key function, process function and core table of a record must belong together, since
// the schedule format and slot layout are agreed only by convention. Within each mode the AES-NI
// record carries the same flags as the table-driven ones plus 0x200.
const R_CK_CIPHER_IMPL kCtrCore2 =
    CTR_REC("aes-ctr core2 64 3len", ri_aes_core2_set_key, ri_aes_ctr_process, 0x40001, kReqCore2Ctr, kCoreCore2Ctr);
const R_CK_CIPHER_IMPL kCtrK8 =
    CTR_REC("aes-ctr k8 64 3len", ri_aes_k8_set_key, ri_aes_ctr_process, 0x40001, 0, kCoreK8Ctr);
const R_CK_CIPHER_IMPL kCtrNi = CTR_REC("aes-ctr x86 intel len", ri_aes_ni_set_key, ri_aes_ctr_x86_intel_len_process,
                                        0x40201, kReqNiCtr, kCoreNiCtr);
const R_CK_CIPHER_IMPL kOfbCore2 =
    FB_REC("aes-ofb128 core2 64", ri_aes_core2_set_key, ri_mode128_ofb_process, 0x1, 0, kCoreCore2Stream);
const R_CK_CIPHER_IMPL kOfbK8 =
    FB_REC("aes-ofb128 k8 64", ri_aes_k8_set_key, ri_mode128_ofb_process, 0x1, 0, kCoreK8Stream);
const R_CK_CIPHER_IMPL kOfbNi =
    FB_REC("aes-ofb128 x86 intel", ri_aes_ni_set_key, ri_mode128_ofb_process, 0x201, kReqNi, kCoreNiStream);
// The CFB64 and CFB128 records share key setup and core tables and differ in the process function.
const R_CK_CIPHER_IMPL kCfb64Core2 =
    FB_REC("aes-cfb64-128 core2 64", ri_aes_core2_set_key, ri_aes_cfb64_128_process, 0x1, 0, kCoreCore2Stream);
const R_CK_CIPHER_IMPL kCfb64K8 =
    FB_REC("aes-cfb64-128 k8 64", ri_aes_k8_set_key, ri_aes_cfb64_128_process, 0x1, 0, kCoreK8Stream);
const R_CK_CIPHER_IMPL kCfb64Ni =
    FB_REC("aes-cfb64-128 x86 intel", ri_aes_ni_set_key, ri_aes_cfb64_128_process, 0x201, kReqNi, kCoreNiStream);
const R_CK_CIPHER_IMPL kCfbCore2 =
    FB_REC("aes-cfb128 core2 64", ri_aes_core2_set_key, ri_mode128_cfb_process, 0x1, 0, kCoreCore2Stream);
const R_CK_CIPHER_IMPL kCfbK8 =
    FB_REC("aes-cfb128 k8 64", ri_aes_k8_set_key, ri_mode128_cfb_process, 0x1, 0, kCoreK8Stream);
const R_CK_CIPHER_IMPL kCfbNi =
    FB_REC("aes-cfb128 x86 intel", ri_aes_ni_set_key, ri_mode128_cfb_process, 0x201, kReqNi, kCoreNiStream);
const R_CK_CIPHER_IMPL kEcbCore2 =
    ECB_REC("aes-ecb core2 64", ri_aes_core2_set_key_ecb_cbc, ri_mode128_ecb_process, 0x10001, 0, kCoreCore2Ecb);
const R_CK_CIPHER_IMPL kEcbK8 =
    ECB_REC("aes-ecb k8 64 len", ri_aes_k8_set_key_ecb_cbc, ri_aes_ecb_process, 0x10001, 0, kCoreK8Ecb);
const R_CK_CIPHER_IMPL kEcbNiLen =
    ECB_REC("aes-ecb x86 intel len", ri_aes_ni_set_key_ecb_cbc, ri_aes_ecb_process, 0x10201, kReqNi, kCoreNiEcb);
// Same key setup, requirements and core table as kEcbNiLen, but driven by ri_mode128_ecb_process.
// The selector and the candidate list both use kEcbNiLen; this one is reached through its own
// getter.
const R_CK_CIPHER_IMPL kEcbNi =
    ECB_REC("aes-ecb x86 intel", ri_aes_ni_set_key_ecb_cbc, ri_mode128_ecb_process, 0x10201, kReqNi, kCoreNiEcb);
const R_CK_CIPHER_IMPL kCbcCore2 =
    CBC_REC("aes-cbc core2 64 len", ri_aes_core2_set_key_ecb_cbc, ri_aes_cbc_process, 0x20001, 0, kCoreCore2Cbc);
const R_CK_CIPHER_IMPL kCbcK8 =
    CBC_REC("aes-cbc k8 64 len", ri_aes_k8_set_key_ecb_cbc, ri_aes_cbc_process, 0x20001, 0, kCoreK8Cbc);
const R_CK_CIPHER_IMPL kCbcNi =
    CBC_REC("aes-cbc x86 intel len", ri_aes_ni_set_key_ecb_cbc, ri_aes_cbc_process, 0x20201, kReqNi, kCoreNiCbc);

// True for family codes 4106 and 4108 to 4111; 4107 and everything else yields false and so leads
// to the K8 record.
bool prefers_core2()
{
    const uint32_t fam = r_cpu_features_get(nullptr, 0, 0);
    return fam == 4106 || (fam >= 4108 && fam <= 4111);
}

// AES-NI first, then the PadLock engine, then the table-driven families;
// the choice is kept per selector (one kept word each) until the processor
// features change.
const R_CK_CIPHER_IMPL *select4(std::atomic<uint64_t> &kept, const R_CK_CIPHER_IMPL *ni, const R_CK_CIPHER_IMPL *ace,
                                const R_CK_CIPHER_IMPL *core2, const R_CK_CIPHER_IMPL *k8)
{
    // The order must match the indices the lambda returns, because the result is an index into
    // this array.
    const R_CK_CIPHER_IMPL *const candidates[4] = {ni, ace, core2, k8};
    return r_ck_kept_choice(kept, candidates, 4, [&]() -> size_t {
        if (r_ck_impl_query(ni, nullptr, R_CK_II_USABLE))
            return 0;
        if (r_ck_impl_query(ace, nullptr, R_CK_II_USABLE))
            return 1;
        // The last step makes no usability query, so the lambda always has an answer.
        return prefers_core2() ? 2 : 3;
    });
}

}  // namespace

extern "C" {

// The getters return the address of a constant record with static storage: the pointer is the same
// on every call and must not be freed. Being plain functions, they can also serve as the candidate
// entries in AES_LIST.
const R_CK_CIPHER_IMPL *ri_impl_aes_ctr_core2_64_3len(void)
{
    return &kCtrCore2;
}
const R_CK_CIPHER_IMPL *ri_impl_aes_ctr_k8_64_3len(void)
{
    return &kCtrK8;
}
const R_CK_CIPHER_IMPL *ri_impl_aes_ctr_x86_intel_len(void)
{
    return &kCtrNi;
}
const R_CK_CIPHER_IMPL *ri_impl_aes_ofb128_core2_64(void)
{
    return &kOfbCore2;
}
const R_CK_CIPHER_IMPL *ri_impl_aes_ofb128_k8_64(void)
{
    return &kOfbK8;
}
const R_CK_CIPHER_IMPL *ri_impl_aes_ofb128_x86_intel(void)
{
    return &kOfbNi;
}
const R_CK_CIPHER_IMPL *ri_impl_aes_cfb64_128_core2_64(void)
{
    return &kCfb64Core2;
}
const R_CK_CIPHER_IMPL *ri_impl_aes_cfb64_128_k8_64(void)
{
    return &kCfb64K8;
}
const R_CK_CIPHER_IMPL *ri_impl_aes_cfb64_128_x86_intel(void)
{
    return &kCfb64Ni;
}
const R_CK_CIPHER_IMPL *ri_impl_aes_cfb128_core2_64(void)
{
    return &kCfbCore2;
}
const R_CK_CIPHER_IMPL *ri_impl_aes_cfb128_k8_64(void)
{
    return &kCfbK8;
}
const R_CK_CIPHER_IMPL *ri_impl_aes_cfb128_x86_intel(void)
{
    return &kCfbNi;
}
const R_CK_CIPHER_IMPL *ri_impl_aes_ecb_core2_64(void)
{
    return &kEcbCore2;
}
const R_CK_CIPHER_IMPL *ri_impl_aes_ecb_k8_64_len(void)
{
    return &kEcbK8;
}
const R_CK_CIPHER_IMPL *ri_impl_aes_ecb_x86_intel_len(void)
{
    return &kEcbNiLen;
}
const R_CK_CIPHER_IMPL *ri_impl_aes_ecb_x86_intel(void)
{
    return &kEcbNi;
}
const R_CK_CIPHER_IMPL *ri_impl_aes_cbc_core2_64_len(void)
{
    return &kCbcCore2;
}
const R_CK_CIPHER_IMPL *ri_impl_aes_cbc_k8_64_len(void)
{
    return &kCbcK8;
}
const R_CK_CIPHER_IMPL *ri_impl_aes_cbc_x86_intel_len(void)
{
    return &kCbcNi;
}

// Each selector owns a static atomic word, so concurrent callers share the remembered choice
// without a lock here. The word must not be shared between selectors, as each passes a different
// candidate set.
const R_CK_CIPHER_IMPL *ri_aes_ecb_select(void)
{
    static std::atomic<uint64_t> kept{0};
    return select4(kept, &kEcbNiLen, ri_impl_aes_ecb_via_ace(), &kEcbCore2, &kEcbK8);
}
const R_CK_CIPHER_IMPL *ri_aes_cbc_select(void)
{
    static std::atomic<uint64_t> kept{0};
    return select4(kept, &kCbcNi, ri_impl_aes_cbc_via_ace(), &kCbcCore2, &kCbcK8);
}
const R_CK_CIPHER_IMPL *ri_aes_ctr_select(void)
{
    static std::atomic<uint64_t> kept{0};
    return select4(kept, &kCtrNi, ri_impl_aes_ctr_via_ace(), &kCtrCore2, &kCtrK8);
}
const R_CK_CIPHER_IMPL *ri_aes_ofb128_select(void)
{
    static std::atomic<uint64_t> kept{0};
    return select4(kept, &kOfbNi, ri_impl_aes_ofb128_via_ace(), &kOfbCore2, &kOfbK8);
}
const R_CK_CIPHER_IMPL *ri_aes_cfb128_select(void)
{
    static std::atomic<uint64_t> kept{0};
    return select4(kept, &kCfbNi, ri_impl_aes_cfb128_via_ace(), &kCfbCore2, &kCfbK8);
}
const R_CK_CIPHER_IMPL *ri_aes_cfb64_128_select(void)
{
    static std::atomic<uint64_t> kept{0};
    return select4(kept, &kCfb64Ni, ri_impl_aes_cfb64_128_via_ace(), &kCfb64Core2, &kCfb64K8);
}

// Defines one list builder per mode. The candidates end with a null, and list has five places for
// four records and a terminator. list is static, so it outlives the call and is shared by all
// callers of that builder. K8 comes before Core2 here, the reverse of the order in select4.
#define AES_LIST(fn, ni, ace, k8, core2)                                       \
    const R_CK_CIPHER_IMPL *const *fn(int *all_usable)                         \
    {                                                                          \
        static const R_CK_IMPL_GETTER cand[5] = {ni, ace, k8, core2, nullptr}; \
        static const R_CK_CIPHER_IMPL *list[5];                                \
        return ri_impl_list_tested(cand, list, all_usable);                    \
    }
AES_LIST(ri_list_aes_ecb, ri_impl_aes_ecb_x86_intel_len, ri_impl_aes_ecb_via_ace, ri_impl_aes_ecb_k8_64_len,
         ri_impl_aes_ecb_core2_64)
AES_LIST(ri_list_aes_cbc, ri_impl_aes_cbc_x86_intel_len, ri_impl_aes_cbc_via_ace, ri_impl_aes_cbc_k8_64_len,
         ri_impl_aes_cbc_core2_64_len)
AES_LIST(ri_list_aes_ctr, ri_impl_aes_ctr_x86_intel_len, ri_impl_aes_ctr_via_ace, ri_impl_aes_ctr_k8_64_3len,
         ri_impl_aes_ctr_core2_64_3len)
AES_LIST(ri_list_aes_ofb128, ri_impl_aes_ofb128_x86_intel, ri_impl_aes_ofb128_via_ace, ri_impl_aes_ofb128_k8_64,
         ri_impl_aes_ofb128_core2_64)
AES_LIST(ri_list_aes_cfb128, ri_impl_aes_cfb128_x86_intel, ri_impl_aes_cfb128_via_ace, ri_impl_aes_cfb128_k8_64,
         ri_impl_aes_cfb128_core2_64)
AES_LIST(ri_list_aes_cfb64_128, ri_impl_aes_cfb64_128_x86_intel, ri_impl_aes_cfb64_128_via_ace,
         ri_impl_aes_cfb64_128_k8_64, ri_impl_aes_cfb64_128_core2_64)
#undef AES_LIST

}  // extern "C"
