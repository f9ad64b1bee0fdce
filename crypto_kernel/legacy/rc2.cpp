// RC2 (RFC 2268): key expansion with the effective key length, the block
// functions, the key slot and the records.
#include "crypto_kernel/legacy/r_legacy.h"

#include <cstring>

namespace {

// RFC 2268's PITABLE, a permutation of 0..255 derived from the digits of pi.
constexpr uint8_t kPiTable[256] = {
    0xd9, 0x78, 0xf9, 0xc4, 0x19, 0xdd, 0xb5, 0xed, 0x28, 0xe9, 0xfd, 0x79, 0x4a, 0xa0, 0xd8, 0x9d, 0xc6, 0x7e, 0x37,
    0x83, 0x2b, 0x76, 0x53, 0x8e, 0x62, 0x4c, 0x64, 0x88, 0x44, 0x8b, 0xfb, 0xa2, 0x17, 0x9a, 0x59, 0xf5, 0x87, 0xb3,
    0x4f, 0x13, 0x61, 0x45, 0x6d, 0x8d, 0x09, 0x81, 0x7d, 0x32, 0xbd, 0x8f, 0x40, 0xeb, 0x86, 0xb7, 0x7b, 0x0b, 0xf0,
    0x95, 0x21, 0x22, 0x5c, 0x6b, 0x4e, 0x82, 0x54, 0xd6, 0x65, 0x93, 0xce, 0x60, 0xb2, 0x1c, 0x73, 0x56, 0xc0, 0x14,
    0xa7, 0x8c, 0xf1, 0xdc, 0x12, 0x75, 0xca, 0x1f, 0x3b, 0xbe, 0xe4, 0xd1, 0x42, 0x3d, 0xd4, 0x30, 0xa3, 0x3c, 0xb6,
    0x26, 0x6f, 0xbf, 0x0e, 0xda, 0x46, 0x69, 0x07, 0x57, 0x27, 0xf2, 0x1d, 0x9b, 0xbc, 0x94, 0x43, 0x03, 0xf8, 0x11,
    0xc7, 0xf6, 0x90, 0xef, 0x3e, 0xe7, 0x06, 0xc3, 0xd5, 0x2f, 0xc8, 0x66, 0x1e, 0xd7, 0x08, 0xe8, 0xea, 0xde, 0x80,
    0x52, 0xee, 0xf7, 0x84, 0xaa, 0x72, 0xac, 0x35, 0x4d, 0x6a, 0x2a, 0x96, 0x1a, 0xd2, 0x71, 0x5a, 0x15, 0x49, 0x74,
    0x4b, 0x9f, 0xd0, 0x5e, 0x04, 0x18, 0xa4, 0xec, 0xc2, 0xe0, 0x41, 0x6e, 0x0f, 0x51, 0xcb, 0xcc, 0x24, 0x91, 0xaf,
    0x50, 0xa1, 0xf4, 0x70, 0x39, 0x99, 0x7c, 0x3a, 0x85, 0x23, 0xb8, 0xb4, 0x7a, 0xfc, 0x02, 0x36, 0x5b, 0x25, 0x55,
    0x97, 0x31, 0x2d, 0x5d, 0xfa, 0x98, 0xe3, 0x8a, 0x92, 0xae, 0x05, 0xdf, 0x29, 0x10, 0x67, 0x6c, 0xba, 0xc9, 0xd3,
    0x00, 0xe6, 0xcf, 0xe1, 0x9e, 0xa8, 0x2c, 0x63, 0x16, 0x01, 0x3f, 0x58, 0xe2, 0x89, 0xa9, 0x0d, 0x38, 0x34, 0x1b,
    0xab, 0x33, 0xff, 0xb0, 0xbb, 0x48, 0x0c, 0x5f, 0xb9, 0xb1, 0xcd, 0x2e, 0xc5, 0xf3, 0xdb, 0x47, 0xe5, 0xa5, 0x9c,
    0x77, 0x0a, 0xa6, 0x20, 0x68, 0xfe, 0x7f, 0xc1, 0xad,
};

// The 128 expanded key bytes are read as 64 words of 16 bits. The block functions use each word
// once in the mixing passes and can pick any of them in the mashing passes.
constexpr int kRc2Words = 64;

inline uint16_t rol16(uint16_t x, int n)
{
    // x is promoted to int, so bits pushed above bit 15 survive the shift and the cast cuts them
    // off. Rotating 0x8001 left by 1 gives 0x10002 | 1, which is cut to 0x0003.
    return static_cast<uint16_t>((x << n) | (x >> (16 - n)));
}
inline uint16_t ror16(uint16_t x, int n)
{
    return static_cast<uint16_t>((x >> n) | (x << (16 - n)));
}

// The cipher works on four 16-bit words, taken low half first from each 32-bit word: w[0] =
// 0x44332211 gives r[0] = 0x2211 and r[1] = 0x4433. store() is the exact inverse.
struct Block {
    uint16_t r[4];
    explicit Block(const uint32_t *w)
        : r{static_cast<uint16_t>(w[0]), static_cast<uint16_t>(w[0] >> 16), static_cast<uint16_t>(w[1]),
            static_cast<uint16_t>(w[1] >> 16)}
    {
    }
    void store(uint32_t *w) const
    {
        // The upper half is widened to unsigned before the shift. As a promoted int, a value of
        // 0x8000 or more would be shifted into the sign bit.
        w[0] = r[0] | static_cast<uint32_t>(r[1]) << 16;
        w[1] = r[2] | static_cast<uint32_t>(r[3]) << 16;
    }
};

// Rotation counts by word position. mix and rmix must share them, or decryption no longer undoes
// encryption.
const int kShift[4] = {1, 2, 3, 5};

// One mixing pass, which consumes four schedule words and leaves j on the next unused one. Each
// updated word feeds the ones after it, so the loop order is part of the cipher.
inline void mix(uint16_t *r, const uint16_t *k, int &j)
{
    for (int i = 0; i < 4; ++i) {
        // Indices wrap modulo 4, so i + 3 is the word before r[i]. Its bits select: a 1 takes the
        // bit from r[i-2], a 0 takes it from r[i-3]. The sum is formed in int and reduced modulo
        // 65536 by the cast.
        r[i] =
            static_cast<uint16_t>(r[i] + k[j] + (r[(i + 3) & 3] & r[(i + 2) & 3]) + (~r[(i + 3) & 3] & r[(i + 1) & 3]));
        ++j;
        r[i] = rol16(r[i], kShift[i]);
    }
}
// Adds a schedule word chosen by the data: the low six bits of the preceding word give an index of
// 0..63, which stays inside the 64 key words.
inline void mash(uint16_t *r, const uint16_t *k)
{
    for (int i = 0; i < 4; ++i)
        r[i] = static_cast<uint16_t>(r[i] + k[r[(i + 3) & 3] & 63]);
}
// Undoes mix by going through the words from 3 down to 0, rotating back before subtracting. When
// r[i] is restored, the words above it are already back to their old values and those below still
// hold the new ones, which is just what mix saw at that step.
inline void rmix(uint16_t *r, const uint16_t *k, int &j)
{
    for (int i = 3; i >= 0; --i) {
        r[i] = ror16(r[i], kShift[i]);
        r[i] =
            static_cast<uint16_t>(r[i] - k[j] - (r[(i + 3) & 3] & r[(i + 2) & 3]) - (~r[(i + 3) & 3] & r[(i + 1) & 3]));
        --j;
    }
}
inline void rmash(uint16_t *r, const uint16_t *k)
{
    for (int i = 3; i >= 0; --i)
        r[i] = static_cast<uint16_t>(r[i] - k[r[(i + 3) & 3] & 63]);
}

// The records' extra slot: the range of the algorithm parameter.
int param_info(const R_CK_CIPHER_IMPL *, R_CK_CIPHER_CTX *, void *, int id, int32_t *io, void **out)
{
    // The output pointer is cleared before the item is examined, so it is null on the error
    // returns too.
    if (out)
        *out = nullptr;
    switch (id) {
    // Only the range is checked here; the value is not stored. ri_rc2_key_expand later reads it
    // from ctx->alg_param.
    case R_CK_II_SET_PARAM: return io ? ri_rc2_check_param(*io) : R_CK_E_NULL;
    case R_CK_II_USABLE:
        if (io)
            *io = 1;
        return 0;
    default: return R_CK_E_NO_ITEM;
    }
}

#define E_(f) reinterpret_cast<R_CK_CORE_ENTRY>(&(f))
const R_CK_CORE_ENTRY kCore[2] = {E_(ri_rc2_encrypt_blocks), E_(ri_rc2_decrypt_blocks)};
// CFB and OFB run the block cipher forwards for both directions, so their records have no decrypt
// function.
const R_CK_CORE_ENTRY kCoreEnc[2] = {E_(ri_rc2_encrypt_blocks), nullptr};
#undef E_

// The initialisers are positional and must follow the member order of R_CK_CIPHER_IMPL. The
// records differ in block granularity, IV length, state size and mode functions, and share the key
// slot and schedule size.
#define REC(name, gran, ivlen, state, dir, setiv, ivctrl, proc, info, flags, core, layout)                         \
    {                                                                                                              \
        name, {nullptr, nullptr}, R_RC2_MAX_KEY, 16, 1, gran, ivlen, R_RC2_SCHEDULE_SIZE, state, 1, 0, dir, setiv, \
            ri_rc2_set_key, ivctrl, proc, nullptr, info, param_info, flags, 0, core, layout, nullptr               \
    }
const R_CK_CIPHER_IMPL kEcb = REC("rc2-ecb C fast", 8, 0, 2, ri_mode_ecb_direction, nullptr, nullptr,
                                  ri_mode64_ecb_process, ri_mode_ecb_get_info, 0x10001, kCore, ri_state_layout_ecb);
const R_CK_CIPHER_IMPL kCbc =
    REC("rc2-cbc C fast", 8, 8, 18, ri_mode64_cbc_direction, ri_mode64_cbc_set_iv, ri_mode64_cbc_iv_ctrl,
        ri_mode64_cbc_process, ri_mode64_cbc_get_info, 0x20001, kCore, ri_state_layout_cbc64);
const R_CK_CIPHER_IMPL kCfb =
    REC("rc2-cfb64 C fast", 1, 8, 20, ri_mode64_cfb_ofb_direction, ri_mode64_cfb_ofb_set_iv, ri_mode64_cfb_ofb_iv_ctrl,
        ri_mode64_cfb_process, ri_mode64_cfb_ofb_get_info, 0x1, kCoreEnc, ri_state_layout_cfb64);
// The 20 state bytes are needed in full: the process function keeps its register in bytes 0..7 and
// its position in bytes 18 and 19.
const R_CK_CIPHER_IMPL kOfb =
    REC("rc2-ofb64 C fast", 1, 8, 20, ri_mode64_cfb_ofb_direction, ri_mode64_cfb_ofb_set_iv, ri_mode64_cfb_ofb_iv_ctrl,
        ri_rc2_ofb64_c_fast_process, ri_mode64_cfb_ofb_get_info, 0x1, kCoreEnc, ri_state_layout_cfb64);
#undef REC

}  // namespace

extern "C" {

// schedule must be aligned for uint16_t and hold R_RC2_SCHEDULE_SIZE bytes, that is 65 words.
void ri_rc2_key_expand(void *schedule, int key_len, const unsigned char *key, int effective_bits)
{
    unsigned char L[128];
    static const unsigned char kZero = 0;
    // A null or empty key becomes a one-byte key, so T is at least 1. With T at 0 the fill loop
    // would start by reading L[-1].
    if (key_len <= 0 || !key) {
        key = &kZero;
        key_len = 1;
    }
    const int T = key_len > 128 ? 128 : key_len;
    std::memcpy(L, key, static_cast<size_t>(T));
    // Stretches the key to 128 bytes, each new byte depending on the one before it and the one T
    // places back. A 128-byte key skips the loop.
    for (int i = T; i < 128; ++i)
        L[i] = kPiTable[(L[i - 1] + L[i - T]) & 0xff];
    const int T1 = effective_bits <= 0 || effective_bits > R_RC2_MAX_EFF_BITS ? R_RC2_MAX_EFF_BITS : effective_bits;
    // T8 is the number of bytes that hold T1 bits, and TM masks the surplus bits of the first of
    // them. For T1 = 63, T8 is 8 and TM is 255 % 128 = 0x7f; for T1 = 64, TM is 255 % 256 = 0xff.
    const int T8 = (T1 + 7) / 8;
    const unsigned TM = 255u % (1u << (8 + T1 - 8 * T8));
    // From here on the whole buffer depends only on its last T8 bytes, with the first of those
    // masked, which limits the schedule to T1 bits of key. The loop runs downwards because each
    // byte needs the one above it. At 1024 bits T8 is 128 and the loop does not run.
    L[128 - T8] = kPiTable[L[128 - T8] & TM];
    for (int i = 127 - T8; i >= 0; --i)
        L[i] = kPiTable[L[i + 1] ^ L[i + T8]];
    auto *k = static_cast<uint16_t *>(schedule);
    for (int i = 0; i < kRc2Words; ++i)
        k[i] = static_cast<uint16_t>(L[2 * i] | (L[2 * i + 1] << 8));
    // This word lies past the 0..63 that the block functions read; it fills the schedule to its
    // full 130 bytes.
    k[kRc2Words] = 0;
    // L still holds bytes derived from the key, so it is wiped before the stack space is given up.
    r_mem_cleanse(L, sizeof L);
}

void ri_rc2_encrypt_blocks(uint32_t *block, const void *schedule)
{
    const auto *k = static_cast<const uint16_t *>(schedule);
    Block b(block);
    // The passes run 5, 6 and 5 with a mash between them: 16 passes of four words take j from 0 to
    // 64, using each key word once.
    int j = 0;
    for (int i = 0; i < 5; ++i)
        mix(b.r, k, j);
    mash(b.r, k);
    for (int i = 0; i < 6; ++i)
        mix(b.r, k, j);
    mash(b.r, k);
    for (int i = 0; i < 5; ++i)
        mix(b.r, k, j);
    b.store(block);
}

void ri_rc2_decrypt_blocks(uint32_t *block, const void *schedule)
{
    const auto *k = static_cast<const uint16_t *>(schedule);
    Block b(block);
    // Starts at the last key word and walks back. j ends at -1, so it has to be signed.
    int j = kRc2Words - 1;
    for (int i = 0; i < 5; ++i)
        rmix(b.r, k, j);
    rmash(b.r, k);
    for (int i = 0; i < 6; ++i)
        rmix(b.r, k, j);
    rmash(b.r, k);
    for (int i = 0; i < 5; ++i)
        rmix(b.r, k, j);
    b.store(block);
}

int ri_rc2_check_param(int32_t effective_bits)
{
    // 0 is refused here, although ri_rc2_set_key accepts a stored 0 as the default of 1024 bits.
    return effective_bits >= 1 && effective_bits <= R_RC2_MAX_EFF_BITS ? 0 : R_CK_E_REFUSED;
}

int ri_rc2_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int, unsigned int)
{
    if (key && key_len > R_RC2_MAX_KEY)
        return R_CK_E_BAD_LEN;
    // A null key asks to go on with the present schedule, which works only if the context is
    // already keyed.
    if (!key)
        return (ctx->keying_flags & R_CK_CTX_KEYED) ? 0 : R_CK_E_NOT_KEYED;
    // The expansion has room for 1..1024 effective bits only (0: 1024); a
    // parameter that arrived from elsewhere (a restored state) is checked
    // here too.
    if (ctx->alg_param != 0 && ri_rc2_check_param(ctx->alg_param) != 0)
        return R_CK_E_REFUSED;
    // ks2 remembers the schedule buffer, so a context whose ks was cleared can take it back. With
    // neither pointer set there is nowhere to expand into.
    if (!ctx->ks) {
        if (!ctx->ks2)
            return R_CK_E_INTERNAL;
        ctx->ks = ctx->ks2;
    }
    ri_rc2_key_expand(ctx->ks, static_cast<int>(key_len), key, ctx->alg_param);
    ctx->ks2 = ctx->ks;
    return 0;
}

int ri_rc2_ofb64_c_fast_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                                void *state)
{
    // An empty call succeeds before the schedule is looked at, even on an unkeyed context.
    if (len == 0)
        return 0;
    if (!ctx->ks)
        return R_CK_E_BAD_DATA;
    unsigned char *reg = static_cast<unsigned char *>(state);
    uint16_t pos = 0;
    std::memcpy(&pos, reg + 18, 2);
    // reg holds the current keystream block and p the next unused byte in it. 0 means that no byte
    // is left over and a new block is needed.
    unsigned int p = pos & 7u;
    while (p != 0 && len) {
        *out++ = static_cast<unsigned char>(*in++ ^ reg[p]);
        p = (p + 1) & 7;
        --len;
    }
    while (len) {
        uint32_t w[2];
        ri_legacy_bytes_to_words(reg, w);
        // The register is encrypted in place and becomes the next input. Data never enters it, so
        // the same code encrypts and decrypts.
        ri_rc2_encrypt_blocks(w, ctx->ks);
        ri_legacy_words_to_bytes(w, reg);
        const unsigned int n = len < 8 ? len : 8;
        for (unsigned int i = 0; i < n; ++i)
            out[i] = static_cast<unsigned char>(in[i] ^ reg[i]);
        in += n;
        out += n;
        len -= n;
        // Only the last pass can be short. With 11 bytes from position 0, the second block gives 3
        // bytes and p becomes 3, so the next call goes on with reg[3].
        p = n == 8 ? 0 : n;
    }
    pos = static_cast<uint16_t>(p);
    std::memcpy(reg + 18, &pos, 2);
    return 0;
}

const R_CK_CIPHER_IMPL *ri_rc2_ecb_select(void)
{
    return &kEcb;
}
const R_CK_CIPHER_IMPL *ri_rc2_cbc_select(void)
{
    return &kCbc;
}
const R_CK_CIPHER_IMPL *ri_rc2_cfb64_select(void)
{
    return &kCfb;
}
const R_CK_CIPHER_IMPL *ri_rc2_ofb64_select(void)
{
    return &kOfb;
}

const R_CK_CIPHER_IMPL *const *ri_list_rc2_ecb(int *all_usable)
{
    // Static, so that the storage outlives the call; the other three lists do the same with arrays
    // of their own.
    static const R_CK_CIPHER_IMPL *storage[2];
    return ri_legacy_single_list(&kEcb, storage, all_usable);
}
const R_CK_CIPHER_IMPL *const *ri_list_rc2_cbc(int *all_usable)
{
    static const R_CK_CIPHER_IMPL *storage[2];
    return ri_legacy_single_list(&kCbc, storage, all_usable);
}
const R_CK_CIPHER_IMPL *const *ri_list_rc2_cfb64(int *all_usable)
{
    static const R_CK_CIPHER_IMPL *storage[2];
    return ri_legacy_single_list(&kCfb, storage, all_usable);
}
const R_CK_CIPHER_IMPL *const *ri_list_rc2_ofb64(int *all_usable)
{
    static const R_CK_CIPHER_IMPL *storage[2];
    return ri_legacy_single_list(&kOfb, storage, all_usable);
}

}  // extern "C"
