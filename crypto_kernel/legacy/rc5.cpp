// RC5-32 (RFC 2040): key expansion, block functions, the key slot that owns
// the schedule and the records. The slot runs the round count it is given
// or refuses it: a count of 0 asks for the default of 12.
#include "crypto_kernel/legacy/r_legacy.h"

#include <cstring>

namespace {

// Supplies RC5 with 32-bit words as cipher records for ECB, CBC, CFB64 and OFB64. The records
// share one keying routine, which checks the round count, sizes or reuses the schedule held in
// ctx->ks and expands the key into it. The block functions named in the records then work from
// that schedule alone. They take the round count from it and not from the context, so a changed
// alg_param has no effect until the next keying. Cleanup wipes and frees the schedule.
constexpr uint32_t kP32 = 0xB7E15163u;
constexpr uint32_t kQ32 = 0x9E3779B9u;

// The schedule: the round count, the rounds its area has room for, then
// S[0 .. 2r+1] from the next 8-byte boundary (8r + 16 bytes in all).
struct Rc5Schedule {
    int32_t rounds;
    // Kept apart from rounds so that a later key with fewer rounds can reuse the area while the
    // wipe still covers all of it.
    int32_t capacity;
    // Declared with two words but runs on to 2r + 2 words in the allocated area, so
    // sizeof(Rc5Schedule) is not the size to allocate.
    uint32_t s[2];
};
// Eight bytes of counts plus 4 * (2r + 2) bytes of S: 12 rounds give 26 words, so 8 + 104 = 112
// bytes.
inline size_t schedule_size(int rounds)
{
    return 8u * static_cast<size_t>(rounds) + 16u;
}

inline uint32_t rotl(uint32_t x, uint32_t n)
{
    // Counts are whole data words, so they are reduced to 0..31. Zero is answered apart because
    // shifting a 32-bit value by 32 is undefined.
    n &= 31;
    return n ? (x << n) | (x >> (32 - n)) : x;
}
inline uint32_t rotr(uint32_t x, uint32_t n)
{
    n &= 31;
    return n ? (x >> n) | (x << (32 - n)) : x;
}

// Wipes by capacity, since rounds may be smaller after a rekey. ks2 is only a second pointer to
// the same area, so it is cleared and not freed.
void free_schedule(R_CK_CIPHER_CTX *ctx)
{
    auto *sch = static_cast<Rc5Schedule *>(ctx->ks);
    if (sch) {
        r_mem_cleanse(sch, schedule_size(sch->capacity));
        r_mem_free(sch, ctx->mem);
    }
    ctx->ks = nullptr;
    ctx->ks2 = nullptr;
    ctx->ctx_flags &= ~(R_CK_CTX_F_KS_APART | R_CK_CTX_F_KS2_APART);
}

// The records' extra slot: the range of the algorithm parameter.
int param_info(const R_CK_CIPHER_IMPL *, R_CK_CIPHER_CTX *, void *, int id, int32_t *io, void **out)
{
    if (out)
        *out = nullptr;
    switch (id) {
    // The value is only checked here, not stored; set_key checks alg_param again before using it.
    case R_CK_II_SET_PARAM: return io ? ri_rc5_check_param(*io) : R_CK_E_NULL;
    case R_CK_II_USABLE:
        if (io)
            *io = 1;
        return 0;
    default: return R_CK_E_NO_ITEM;
    }
}

#define E_(f) reinterpret_cast<R_CK_CORE_ENTRY>(&(f))
const R_CK_CORE_ENTRY kCore[2] = {E_(ri_rc5_32_encrypt_blocks), E_(ri_rc5_32_decrypt_blocks)};
// CFB and OFB run the block cipher forwards for both encryption and decryption, so they need no
// decrypt entry.
const R_CK_CORE_ENTRY kCoreEnc[2] = {E_(ri_rc5_32_encrypt_blocks), nullptr};
#undef E_

#define REC(name, gran, ivlen, state, dir, setiv, ivctrl, proc, info, flags, core, layout)                          \
    {                                                                                                               \
        name, {nullptr, nullptr}, R_RC5_MAX_KEY, 16, 1, gran, ivlen, 0, state, 1, 0, dir, setiv, ri_rc5_32_set_key, \
            ivctrl, proc, ri_rc5_32_cleanup, info, param_info, flags, 0, core, layout, nullptr                      \
    }
const R_CK_CIPHER_IMPL kEcb = REC("rc5-32-ecb k8 64", 8, 0, 2, ri_mode_ecb_direction, nullptr, nullptr,
                                  ri_mode64_k8_ecb_process, ri_mode_ecb_get_info, 0x10101, kCore, ri_state_layout_ecb);
const R_CK_CIPHER_IMPL kCbc =
    REC("rc5-32-cbc k8 64", 8, 8, 18, ri_mode64_cbc_direction, ri_mode64_cbc_set_iv, ri_mode64_cbc_iv_ctrl,
        ri_mode64_k8_cbc_process, ri_mode64_cbc_get_info, 0x20101, kCore, ri_state_layout_cbc64);
const R_CK_CIPHER_IMPL kCfb = REC("rc5-32-cfb64 k8 64", 1, 8, 20, ri_mode64_cfb_ofb_direction, ri_mode64_cfb_ofb_set_iv,
                                  ri_mode64_cfb_ofb_iv_ctrl, ri_mode64_k8_cfb_process, ri_mode64_cfb_ofb_get_info,
                                  0x101, kCoreEnc, ri_state_layout_cfb64);
const R_CK_CIPHER_IMPL kOfb = REC("rc5-32-ofb64 k8 64", 1, 8, 20, ri_mode64_cfb_ofb_direction, ri_mode64_cfb_ofb_set_iv,
                                  ri_mode64_cfb_ofb_iv_ctrl, ri_mode64_k8_ofb_process, ri_mode64_cfb_ofb_get_info,
                                  0x101, kCoreEnc, ri_state_layout_cfb64);
#undef REC

}  // namespace

extern "C" {

// The area must hold 2 * rounds + 2 words of S for the count left after the clamps below. Capacity
// is neither read nor written here; that is the caller's part.
int ri_rc5_32_key_expand(void *schedule, unsigned int key_len, const unsigned char *key, int rounds)
{
    if (!schedule)
        return 0;
    auto *sch = static_cast<Rc5Schedule *>(schedule);
    // set_key passes a count already in range, so these clamps only change what other callers
    // pass.
    if (rounds <= 0)
        rounds = R_RC5_DEFAULT_ROUNDS;
    if (rounds > R_RC5_MAX_ROUNDS)
        rounds = R_RC5_MAX_ROUNDS;
    sch->rounds = rounds;
    if (key_len > R_RC5_MAX_KEY)
        key_len = R_RC5_MAX_KEY;
    uint32_t L[(R_RC5_MAX_KEY + 3) / 4 + 1] = {0};
    // Key length in words, rounded up: 5 bytes give c = 2. An empty key still counts as one zero
    // word, which keeps j % c defined.
    const unsigned int c = key_len ? (key_len + 3) / 4 : 1;
    // Bytes fill each word from the low end: 01 02 03 04 becomes 0x04030201.
    for (unsigned int i = 0; i < key_len; ++i)
        L[i / 4] |= static_cast<uint32_t>(key[i]) << (8 * (i % 4));
    const unsigned int t = 2u * static_cast<unsigned int>(rounds) + 2u;
    uint32_t *S = sch->s;
    S[0] = kP32;
    for (unsigned int i = 1; i < t; ++i)
        S[i] = S[i - 1] + kQ32;
    uint32_t A = 0, B = 0;
    unsigned int i = 0, j = 0;
    // Three passes over the longer array: 12 rounds and a 16-byte key give t = 26, c = 4 and n =
    // 78, so S is mixed three times and L wraps around 19.5 times.
    const unsigned int n = 3 * (t > c ? t : c);
    for (unsigned int k = 0; k < n; ++k) {
        A = S[i] = rotl(S[i] + A + B, 3);
        B = L[j] = rotl(L[j] + A + B, A + B);
        i = (i + 1) % t;
        j = (j + 1) % c;
    }
    r_mem_cleanse(L, sizeof L);
    r_mem_cleanse(&A, sizeof A);
    r_mem_cleanse(&B, sizeof B);
    return 0;
}

// The low half of the block is A and the high half is B. Callers must load and store blocks the
// same way for both directions.
uint64_t ri_rc5_32_encrypt_blocks(uint64_t block, const void *schedule)
{
    const auto *sch = static_cast<const Rc5Schedule *>(schedule);
    const uint32_t *S = sch->s;
    uint32_t A = static_cast<uint32_t>(block) + S[0];
    uint32_t B = static_cast<uint32_t>(block >> 32) + S[1];
    for (int i = 1; i <= sch->rounds; ++i) {
        // B is mixed with the A just computed, so the two lines cannot be swapped. Round 12 uses
        // S[24] and S[25].
        A = rotl(A ^ B, B) + S[2 * i];
        B = rotl(B ^ A, A) + S[2 * i + 1];
    }
    return (static_cast<uint64_t>(B) << 32) | A;
}

uint64_t ri_rc5_32_decrypt_blocks(uint64_t block, const void *schedule)
{
    const auto *sch = static_cast<const Rc5Schedule *>(schedule);
    const uint32_t *S = sch->s;
    uint32_t A = static_cast<uint32_t>(block);
    uint32_t B = static_cast<uint32_t>(block >> 32);
    // Undoes the rounds from last to first, and B before A within each, because B was rotated by
    // the A that is still at hand.
    for (int i = sch->rounds; i >= 1; --i) {
        B = rotr(B - S[2 * i + 1], A) ^ A;
        A = rotr(A - S[2 * i], B) ^ B;
    }
    B -= S[1];
    A -= S[0];
    return (static_cast<uint64_t>(B) << 32) | A;
}

int ri_rc5_check_param(int32_t rounds)
{
    return rounds >= 0 && rounds <= R_RC5_MAX_ROUNDS ? 0 : R_CK_E_REFUSED;
}

// Keys the context, reusing the schedule area when it is large enough. A null key changes nothing
// and only reports whether a key is already set.
int ri_rc5_32_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int, unsigned int)
{
    if (key && key_len > R_RC5_MAX_KEY)
        return R_CK_E_BAD_LEN;
    if (!key)
        return (ctx->keying_flags & R_CK_CTX_KEYED) ? 0 : R_CK_E_NOT_KEYED;
    // A count the block functions would not run as asked is refused rather
    // than replaced.
    if (ri_rc5_check_param(ctx->alg_param) != 0)
        return R_CK_E_REFUSED;
    // The default is written back, so alg_param reads 12 afterwards instead of 0.
    if (ctx->alg_param == 0)
        ctx->alg_param = R_RC5_DEFAULT_ROUNDS;
    const int rounds = ctx->alg_param;
    auto *sch = static_cast<Rc5Schedule *>(ctx->ks);
    // Going from 12 rounds to 8 keeps the area; going from 8 to 12 frees it and allocates a new
    // one. If that allocation fails, the context is left with no schedule.
    if (!sch || sch->capacity < rounds) {
        free_schedule(ctx);
        void *p = nullptr;
        const int st = r_mem_alloc(&p, static_cast<unsigned int>(schedule_size(rounds)), ctx->mem, R_MEM_FLAG_ZERO);
        if (st)
            return st;
        sch = static_cast<Rc5Schedule *>(p);
        sch->capacity = rounds;
        ctx->ks = sch;
        ctx->ctx_flags |= R_CK_CTX_F_KS_APART;
    }
    // Both directions use one schedule, since decryption only reads S backwards.
    ctx->ks2 = ctx->ks;
    return ri_rc5_32_key_expand(sch, key_len, key, rounds);
}

int ri_rc5_32_cleanup(R_CK_CIPHER_CTX *ctx)
{
    free_schedule(ctx);
    return 0;
}

const R_CK_CIPHER_IMPL *ri_rc5_32_ecb_select(void)
{
    return &kEcb;
}
const R_CK_CIPHER_IMPL *ri_rc5_32_cbc_select(void)
{
    return &kCbc;
}
const R_CK_CIPHER_IMPL *ri_rc5_32_cfb64_select(void)
{
    return &kCfb;
}
const R_CK_CIPHER_IMPL *ri_rc5_32_ofb64_select(void)
{
    return &kOfb;
}

const R_CK_CIPHER_IMPL *const *ri_list_rc5_32_ecb(int *all_usable)
{
    // Static, so the array outlives the call; each mode has its own, so building one list does not
    // disturb another.
    static const R_CK_CIPHER_IMPL *storage[2];
    return ri_legacy_single_list(&kEcb, storage, all_usable);
}
const R_CK_CIPHER_IMPL *const *ri_list_rc5_32_cbc(int *all_usable)
{
    static const R_CK_CIPHER_IMPL *storage[2];
    return ri_legacy_single_list(&kCbc, storage, all_usable);
}
const R_CK_CIPHER_IMPL *const *ri_list_rc5_32_cfb64(int *all_usable)
{
    static const R_CK_CIPHER_IMPL *storage[2];
    return ri_legacy_single_list(&kCfb, storage, all_usable);
}
const R_CK_CIPHER_IMPL *const *ri_list_rc5_32_ofb64(int *all_usable)
{
    static const R_CK_CIPHER_IMPL *storage[2];
    return ri_legacy_single_list(&kOfb, storage, all_usable);
}

}  // extern "C"
