// GOST 28147-89: the expanded substitution table and its default, the key
// setup, the block functions, the set-key, information and cleanup slots and
// the four records.
#include "crypto_kernel/ciphers/ciphers_local.h"

namespace {

using namespace ri_ciphers;

// The boxes of the GOST R 34.11-94 test parameter set; box r acts on bits
// 4r to 4r + 3 of the round function's input.
constexpr unsigned char kTestParamBoxes[R_GOST_SBOX_BYTES] = {
    4,  10, 9,  2,  13, 8,  0,  14, 6,  11, 1,  12, 7,  15, 5,  3,   //
    14, 11, 4,  12, 6,  13, 15, 10, 2,  3,  8,  1,  0,  7,  5,  9,   //
    5,  8,  1,  13, 10, 3,  4,  2,  14, 15, 12, 7,  6,  0,  9,  11,  //
    7,  13, 10, 1,  0,  8,  9,  15, 14, 4,  6,  12, 11, 2,  5,  3,   //
    6,  12, 7,  1,  5,  15, 13, 8,  4,  10, 9,  14, 0,  3,  11, 2,   //
    4,  11, 10, 0,  7,  2,  1,  13, 3,  6,  8,  5,  9,  12, 15, 14,  //
    13, 11, 4,  1,  3,  15, 5,  9,  0,  10, 14, 7,  6,  8,  2,  12,  //
    1,  15, 13, 0,  5,  7,  10, 4,  9,  2,  3,  14, 6,  11, 8,  12,  //
};

// Eight boxes of 16 words, box r starting at word 16 * r. The struct lets a constexpr function
// return the array by value.
struct Table {
    uint32_t w[R_GOST_TABLE_WORDS];
};
constexpr uint32_t rotl11(uint32_t v)
{
    return (v << 11) | (v >> 21);
}
// Compile-time counterpart of ri_gost_expand_sbox; the two must agree because f reads tables from
// either. Entry 0 of box 1 is 14: shifted to 0xe0 and rotated by 11 it becomes 0x70000. Entry 1 of
// box 7 is 15, and 0xf0000000 wraps round to 0x780.
constexpr Table expand(const unsigned char *boxes)
{
    Table t{};
    for (int r = 0; r < 8; ++r)
        for (int v = 0; v < 16; ++v)
            t.w[16 * r + v] = rotl11(static_cast<uint32_t>(boxes[16 * r + v] & 0xf) << (4 * r));
    return t;
}
constexpr Table kDefault = expand(kTestParamBoxes);

// The round function: substitution and rotation by 11 in eight lookups.
inline uint32_t f(const uint32_t *T, uint32_t x)
{
    // The boxes fill separate bits, so XORing entries rotated beforehand equals rotating the whole
    // substituted word. The last index needs no mask, since x >> 28 leaves four bits.
    return T[x & 0xf] ^ T[16 + ((x >> 4) & 0xf)] ^ T[32 + ((x >> 8) & 0xf)] ^ T[48 + ((x >> 12) & 0xf)] ^
           T[64 + ((x >> 16) & 0xf)] ^ T[80 + ((x >> 20) & 0xf)] ^ T[96 + ((x >> 24) & 0xf)] ^ T[112 + (x >> 28)];
}

// Two rounds with key words a then b (N2 ^= f(N1 + a); N1 ^= f(N2 + b)).
#define GOST_2R(a, b)      \
    n2 ^= f(T, n1 + k[a]); \
    n1 ^= f(T, n2 + k[b])
// Eight rounds with the key words in rising order. The macros expand to several statements and use
// the caller's n1, n2, k and T, so they cannot be the body of an if without braces.
#define GOST_UP    \
    GOST_2R(0, 1); \
    GOST_2R(2, 3); \
    GOST_2R(4, 5); \
    GOST_2R(6, 7)
#define GOST_DOWN  \
    GOST_2R(7, 6); \
    GOST_2R(5, 4); \
    GOST_2R(3, 2); \
    GOST_2R(1, 0)

// ri_gost_key_setup ignores its length argument and reads 32 bytes, so the length has to be
// checked here.
int gost_expand(void *ks, const unsigned char *key, unsigned int key_len)
{
    if (key_len != 32)
        return R_CK_E_BAD_LEN;
    return ri_gost_key_setup(ks, key, key_len);
}

}  // namespace

extern "C" {

const uint32_t *ri_gost_default_table(void)
{
    return kDefault.w;
}

void ri_gost_expand_sbox(uint32_t *table, const unsigned char *boxes)
{
    // Entries are 4-bit values: anything above would spill into the
    // neighbouring boxes' bits of the round function.
    for (int r = 0; r < 8; ++r)
        for (int v = 0; v < 16; ++v)
            table[16 * r + v] = rotl11(static_cast<uint32_t>(boxes[16 * r + v] & 0xf) << (4 * r));
}

// Key words are read little-endian: bytes 01 00 00 00 give 1.
int ri_gost_key_setup(void *schedule, const unsigned char *key, unsigned int)
{
    auto *s = static_cast<R_GOST_SCHEDULE *>(schedule);
    for (int i = 0; i < 8; ++i)
        s->k[i] = ld_le32(key + 4 * i);
    // The default is filled in just when no table is set, so boxes installed earlier survive a new
    // key. The pointer must therefore be null or valid before the first keying.
    if (!s->table)
        s->table = kDefault.w;
    return 0;
}

// Works in place on two 32-bit words and does no byte-order conversion. The key words go upwards
// three times and downwards once, 32 rounds in all.
void ri_gost_encrypt_blocks(uint32_t *block, const void *schedule)
{
    const auto *s = static_cast<const R_GOST_SCHEDULE *>(schedule);
    const uint32_t *T = s->table ? s->table : kDefault.w;
    const uint32_t *k = s->k;
    uint32_t n1 = block[0], n2 = block[1];
    GOST_UP;
    GOST_UP;
    GOST_UP;
    GOST_DOWN;
    // The halves are stored exchanged. Decryption then begins with the n2 of the last round in its
    // n1, and its first step, with key word 0, cancels that round.
    block[0] = n2;
    block[1] = n1;
}

void ri_gost_decrypt_blocks(uint32_t *block, const void *schedule)
{
    const auto *s = static_cast<const R_GOST_SCHEDULE *>(schedule);
    const uint32_t *T = s->table ? s->table : kDefault.w;
    const uint32_t *k = s->k;
    uint32_t n1 = block[0], n2 = block[1];
    // One pass up and three down is the encryption key order read backwards.
    GOST_UP;
    GOST_DOWN;
    GOST_DOWN;
    GOST_DOWN;
    block[0] = n2;
    block[1] = n1;
}

int ri_gost_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int, unsigned int)
{
    return same_schedule_set_key(ctx, key, key_len, gost_expand);
}

// Answers the usable query with 1 and installs substitution boxes for R_GOST_II_SBOX. Other
// identifiers also return success, with 0 in *io, so a caller has to look at the value and not
// just the status.
int ri_gost_impl_extra_op(const R_CK_CIPHER_IMPL *, R_CK_CIPHER_CTX *ctx, void *, int id, int32_t *io, void **out)
{
    if (id == R_CK_II_USABLE) {
        if (io)
            *io = 1;
        return 0;
    }
    if (id != R_GOST_II_SBOX) {
        if (io)
            *io = 0;
        return 0;
    }
    // out carries input here: *out points to the packed boxes, 128 bytes with one entry in the low
    // four bits of each.
    const unsigned char *boxes = out ? static_cast<const unsigned char *>(*out) : nullptr;
    if (!ctx || !ctx->ks || !boxes)
        return R_CK_E_NULL;
    auto *s = static_cast<R_GOST_SCHEDULE *>(ctx->ks);
    // The default table is shared and constant, so the first change of boxes needs a table of the
    // context's own. Later changes overwrite that one in place. If the allocation fails, the
    // previous table and flags remain.
    if (!(s->flags & R_GOST_F_OWNS_TABLE) || !s->table) {
        void *p = nullptr;
        const int st = r_mem_alloc(&p, R_GOST_TABLE_WORDS * sizeof(uint32_t), ctx->mem, R_MEM_FLAG_ZERO);
        if (st)
            return st;
        s->table = static_cast<const uint32_t *>(p);
        s->flags |= R_GOST_F_OWNS_TABLE;
    }
    // Casting const away is valid because the table is by now this context's own allocation. The
    // key words are not touched, so boxes may be installed before or after the key.
    ri_gost_expand_sbox(const_cast<uint32_t *>(s->table), boxes);
    return 0;
}

// Frees the table only when the ownership flag is set; the built-in default must never reach the
// free call. Clearing the pointer and flag makes a second call harmless and lets a later key setup
// return to the default.
int ri_gost_cleanup(R_CK_CIPHER_CTX *ctx)
{
    if (!ctx || !ctx->ks)
        return 0;
    auto *s = static_cast<R_GOST_SCHEDULE *>(ctx->ks);
    if (s->table && (s->flags & R_GOST_F_OWNS_TABLE))
        ri_mem_clear_free(const_cast<uint32_t *>(s->table), R_GOST_TABLE_WORDS * sizeof(uint32_t), ctx->mem);
    s->table = nullptr;
    s->flags &= ~R_GOST_F_OWNS_TABLE;
    return 0;
}

}  // extern "C"

namespace {

const R_CK_CORE_ENTRY kCoreEcb[4] = {RI_CORE(ri_gost_encrypt_blocks), RI_CORE(ri_gost_decrypt_blocks),
                                     RI_CORE(ri_mode64_ecb_multi), RI_CORE(ri_mode64_ecb_multi)};
// CBC and the feedback records leave the two multi-block places null; only the ECB core fills
// them.
const R_CK_CORE_ENTRY kCore[4] = {RI_CORE(ri_gost_encrypt_blocks), RI_CORE(ri_gost_decrypt_blocks), nullptr, nullptr};

// Fixes what the four records share: a 32-byte key as the sole length, the schedule size and the
// set-key, cleanup and extra slots. Cleanup has to stay paired with the extra slot, which
// allocates the table.
#define GOST_REC(name, gran, iv, state, dir, setiv, ivctrl, proc, info, flags, core, layout)                          \
    RI_CIPHER_REC(name, 32, 32, 32, gran, iv, R_GOST_SCHEDULE_SIZE, state, dir, setiv, ri_gost_set_key, ivctrl, proc, \
                  ri_gost_cleanup, info, ri_gost_impl_extra_op, flags, core, layout)

// Differs from the 64-bit feedback record in its name and process function alone; direction, IV
// handling and state layout are the same.
const R_CK_CIPHER_IMPL kCfb8 = GOST_REC(
    "gost-cfb8 C fast", 1, 8, 20, ri_mode64_cfb_ofb_direction, ri_mode64_cfb_ofb_set_iv, ri_mode64_cfb_ofb_iv_ctrl,
    ri_gost_cfb8_c_fast_process, ri_mode64_cfb_ofb_get_info, 0x1, kCore, ri_state_layout_cfb64);
const R_CK_CIPHER_IMPL kCfb64 = GOST_REC("gost-cfb64 C fast", 1, 8, 20, ri_mode64_cfb_ofb_direction,
                                         ri_mode64_cfb_ofb_set_iv, ri_mode64_cfb_ofb_iv_ctrl, ri_mode64_cfb_process,
                                         ri_mode64_cfb_ofb_get_info, 0x1, kCore, ri_state_layout_cfb64);
const R_CK_CIPHER_IMPL kEcb =
    GOST_REC("gost-ecb C fast", 8, 0, 2, ri_mode_ecb_direction, nullptr, nullptr, ri_mode64_ecb_process,
             ri_mode_ecb_get_info, 0x10001, kCoreEcb, ri_state_layout_ecb);
const R_CK_CIPHER_IMPL kCbc =
    GOST_REC("gost-cbc C fast", 8, 8, 18, ri_mode64_cbc_direction, ri_mode64_cbc_set_iv, ri_mode64_cbc_iv_ctrl,
             ri_mode64_cbc_process, ri_mode64_cbc_get_info, 0x20001, kCore, ri_state_layout_cbc64);

}  // namespace

extern "C" {

const R_CK_CIPHER_IMPL *ri_impl_gost_ecb_c_fast(void)
{
    return &kEcb;
}
const R_CK_CIPHER_IMPL *ri_impl_gost_cbc_c_fast(void)
{
    return &kCbc;
}
const R_CK_CIPHER_IMPL *ri_impl_gost_cfb64_c_fast(void)
{
    return &kCfb64;
}
const R_CK_CIPHER_IMPL *ri_impl_gost_cfb8_c_fast(void)
{
    return &kCfb8;
}

// Returns the same static record as the matching getter above, so the caller must not free it.
const R_CK_CIPHER_IMPL *ri_gost_ecb_select(void)
{
    return &kEcb;
}
const R_CK_CIPHER_IMPL *ri_gost_cbc_select(void)
{
    return &kCbc;
}
const R_CK_CIPHER_IMPL *ri_gost_cfb64_select(void)
{
    return &kCfb64;
}
const R_CK_CIPHER_IMPL *ri_gost_cfb8_select(void)
{
    return &kCfb8;
}

RI_LIST_TESTED(ri_list_gost_ecb, ri_impl_gost_ecb_c_fast)
RI_LIST_TESTED(ri_list_gost_cbc, ri_impl_gost_cbc_c_fast)
RI_LIST_TESTED(ri_list_gost_cfb64, ri_impl_gost_cfb64_c_fast)
RI_LIST_TESTED(ri_list_gost_cfb8, ri_impl_gost_cfb8_c_fast)

}  // extern "C"
