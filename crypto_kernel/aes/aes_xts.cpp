// XTS-AES implementation records (IEEE 1619-2007, SP 800-38E): "xts aes fast
// ecb" over the AES-ECB record chosen for the processor and "xts aes x86
// intel len" over the AES-NI ECB record with the multi-block XTS cores. One
// process call is one data unit: the tweak T = AES_K2(data-unit number), the
// whole blocks as AES_K1(P xor T.a^j) xor T.a^j, a partial last block by
// ciphertext stealing; the data-unit number then advances by one.
#include <cstddef>
#include <cstring>

#include "crypto_kernel/aes/r_aes.h"
#include "crypto_kernel/aes/r_aes_xts.h"
#include "crypto_kernel/core/r_mem_int.h"

namespace {

// Runs XTS on top of two inner ECB contexts, one for the tweak key and one for the data key.
// Setting a key creates the contexts on first use and keys both; setting the IV stores the
// data-unit number; each process call then encrypts that number into a working tweak, handles the
// blocks and moves the number on. The two records share this code and differ in how blocks reach
// the cipher: through the ECB record's process call, or straight to the AES-NI kernels on the data
// context's schedules.
constexpr unsigned int kBlock = 16;
constexpr uint32_t kXtsFlags = R_CK_IMPL_F_STATE_IO | 0x10u | R_CK_IMPL_F_NAME_SLOT;
constexpr uint32_t kReqNiXts = R_CK_CAP_AESNI | R_CK_CAP_SSE42 | R_CK_CAP_SSE2 | R_CK_CAP_SSE_STATE;
constexpr uint16_t kEncrypt = 1;

enum XtsInfo {
    kInfoStateArea = R_CK_II_CUR_IV,
    kInfoName = R_CK_II_NAME,
    kInfoSetEcb = 18,
    kInfoUsable = R_CK_II_USABLE,
    kInfoEcb = 31,
    kInfoHalfCheck = 37,
};

static_assert(sizeof(R_XTS_KEY) == 56, "the XTS key area is the record's key-schedule size");
static_assert(sizeof(R_XTS_STATE) == 38, "the XTS state area is the record's state size");
static_assert(offsetof(R_XTS_STATE, tweak) == 0, "the tweak value opens the state area");
static_assert(offsetof(R_XTS_STATE, saved) == 16, "the saved tweak follows it");

// What distinguishes the records: where the default ECB record comes from, and which path the
// blocks take. The AES-NI path reads the data context's schedules directly, so that context must
// hold them in the form the kernels expect.
struct XtsCore {
    const R_CK_CIPHER_IMPL *(*ecb)(void);
    bool aesni; /* whole blocks through the AES-NI XTS cores */
};
const XtsCore kCoreFast = {ri_aes_ecb_select, false};
const XtsCore kCoreNi = {ri_impl_aes_ecb_x86_intel, true};

R_XTS_KEY *key_of(R_CK_CIPHER_CTX *ctx)
{
    return static_cast<R_XTS_KEY *>(ctx->ks);
}
// A caller may keep the state outside the context; a null pointer selects the context's own.
R_XTS_STATE *state_of(R_CK_CIPHER_CTX *ctx, void *state)
{
    return static_cast<R_XTS_STATE *>(state ? state : ctx->state);
}
const XtsCore *core_of(const R_CK_CIPHER_IMPL *impl)
{
    return static_cast<const XtsCore *>(impl->core);
}

void xor16(unsigned char *out, const unsigned char *a, const unsigned char *b)
{
    for (unsigned int i = 0; i < kBlock; ++i)
        out[i] = a[i] ^ b[i];
}

// T = T.a in GF(2^128), little-endian.
void times_alpha(unsigned char *t)
{
    // Each byte's top bit moves into the next byte. The bit leaving byte 15 is folded back as
    // 0x87, so 0x80 in byte 15 alone turns into 0x87 in byte 0.
    unsigned char carry = 0;
    for (unsigned int i = 0; i < kBlock; ++i) {
        const unsigned char next = t[i] >> 7;
        t[i] = static_cast<unsigned char>(t[i] << 1 | carry);
        carry = next;
    }
    if (carry)
        t[0] ^= 0x87;
}

// The data-unit number advances as a 128-bit little-endian integer.
void next_unit(unsigned char *n)
{
    // Byte 0 is the least significant: ff 00 becomes 00 01. Sixteen bytes of ff wrap to zero.
    for (unsigned int i = 0; i < kBlock; ++i)
        if (++n[i] != 0)
            break;
}

// Creates just what is absent. An ECB record set earlier through get_info is kept, and a call that
// failed between the two contexts can be repeated.
int make_inner(R_CK_CIPHER_CTX *ctx, R_XTS_KEY *k)
{
    if (!k->ecb) {
        const XtsCore *core = core_of(ctx->impl);
        if (!core || !core->ecb)
            return R_CK_E_NO_METHOD;
        k->ecb = core->ecb();
    }
    int st = 0;
    if (!k->tweak && (st = ri_cipher_ctx_new(&k->tweak, k->ecb, ctx->mem)) != 0)
        return st;
    if (!k->data)
        st = ri_cipher_ctx_new(&k->data, k->ecb, ctx->mem);
    return st;
}

// One block through the data context in the state's direction.
int crypt_block(R_XTS_KEY *k, R_XTS_STATE *s, unsigned char *block, const unsigned char *t, bool ni)
{
    unsigned char x[kBlock];
    xor16(x, block, t);
    int st = 0;
    if (ni) {
        // The data context keeps its encryption schedule in ks and the decryption one in ks2;
        // picking the wrong one would give wrong data and no error.
        if (s->direction == kEncrypt)
            ri_aes_ni_encrypt_blocks(x, k->data->ks);
        else
            ri_aes_ecb_x86_intel_decrypt_blocks(x, k->data->ks2);
    } else {
        st = ri_cipher_ctx_process_state(k->data, x, x, kBlock, &s->data_state);
    }
    xor16(block, x, t);
    r_mem_cleanse(x, sizeof x);
    return st;
}

// Whole blocks with consecutive tweaks starting at t; t ends as the tweak of
// the block after the last one.
int crypt_blocks(R_XTS_KEY *k, R_XTS_STATE *s, unsigned char *out, const unsigned char *in, size_t len,
                 unsigned char *t, bool ni)
{
    // The kernel advances t itself, which the ciphertext stealing in process_unit relies on just
    // as it does after the loop below.
    if (ni) {
        const bool enc = s->direction == kEncrypt;
        ri_xts_kernel(enc)(in, out, len, enc ? k->data->ks : k->data->ks2, t);
        return 0;
    }
    // Pre- and post-whitening around one ECB call per run of blocks.
    constexpr size_t kRun = 32;
    // The tweaks are stored because t has moved on by the time the ECB call returns and each block
    // needs its own value again. 65 blocks go as runs of 32, 32 and 1.
    unsigned char tweaks[kRun * kBlock];
    int st = 0;
    while (len && st == 0) {
        const size_t n = len / kBlock < kRun ? len / kBlock : kRun;
        for (size_t i = 0; i < n; ++i) {
            std::memcpy(tweaks + i * kBlock, t, kBlock);
            // Whitening writes to out, and the ECB call then works in place there. Each input
            // block is read before its output is written, so in and out may coincide.
            xor16(out + i * kBlock, in + i * kBlock, t);
            times_alpha(t);
        }
        st = ri_cipher_ctx_process_state(k->data, out, out, static_cast<unsigned int>(n * kBlock), &s->data_state);
        for (size_t i = 0; i < n; ++i)
            xor16(out + i * kBlock, out + i * kBlock, tweaks + i * kBlock);
        in += n * kBlock;
        out += n * kBlock;
        len -= n * kBlock;
    }
    r_mem_cleanse(tweaks, sizeof tweaks);
    return st;
}

int process_unit(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len, void *state,
                 bool ni)
{
    if (len < kBlock)
        return R_CK_E_BUF_SMALL;
    R_XTS_KEY *k = key_of(ctx);
    R_XTS_STATE *s = state_of(ctx, state);
    if (!k->tweak || !k->data)
        return R_CK_E_NOT_KEYED;
    unsigned char t[kBlock];
    // The tweak is produced by encryption in both directions, so this direction is local and
    // independent of the one in the state.
    uint16_t tweak_dir = kEncrypt;
    int st = ri_cipher_ctx_process_state(k->tweak, t, s->tweak, kBlock, &tweak_dir);
    const unsigned int r = len % kBlock;
    // Decryption with a partial tail must leave the last full block alone, as it needs the later
    // tweak. For 40 bytes, r is 8; encryption handles 32 bytes as whole blocks and decryption 16.
    const bool hold_back = r != 0 && s->direction != kEncrypt;
    const size_t whole = len - r - (hold_back ? kBlock : 0);
    if (st == 0)
        st = crypt_blocks(k, s, out, in, whole, t, ni);
    if (st == 0 && r != 0) {
        unsigned char pp[kBlock];
        unsigned char *last = out + whole;
        if (s->direction == kEncrypt) {
            // CC is the last whole output block: its head becomes the partial
            // block, the input tail stolen into it is encrypted in its place.
            unsigned char cc[kBlock];
            // With 40 bytes, cc is output 16 to 31. Its first 8 bytes become output 32 to 39, its
            // last 8 fill up the input tail, and that block is encrypted with the third tweak into
            // 16 to 31. The tail is read before its place is overwritten, which keeps in-place
            // calls correct.
            std::memcpy(cc, out + whole - kBlock, kBlock);
            std::memcpy(pp, in + whole, r);
            std::memcpy(pp + r, cc + r, kBlock - r);
            std::memcpy(last, cc, r);
            st = crypt_block(k, s, pp, t, ni);
            std::memcpy(out + whole - kBlock, pp, kBlock);
            r_mem_cleanse(cc, sizeof cc);
        } else {
            // The held-back block takes the next tweak; the rebuilt block
            // the current one.
            unsigned char t2[kBlock];
            // Encryption used the tweaks in this swapped order, so decryption has to undo the
            // later one first. t itself is kept for the second step.
            std::memcpy(t2, t, kBlock);
            times_alpha(t2);
            std::memcpy(pp, in + whole, kBlock);
            st = crypt_block(k, s, pp, t2, ni);
            if (st == 0) {
                unsigned char block[kBlock];
                std::memcpy(block, in + whole + kBlock, r);
                // The first decryption yields the plaintext tail in its first r bytes and the
                // stolen ciphertext in the rest. The latter completes the partial input block.
                // That input is copied before the tail is written over it, again for in-place use.
                std::memcpy(block + r, pp + r, kBlock - r);
                std::memcpy(last + kBlock, pp, r);
                st = crypt_block(k, s, block, t, ni);
                std::memcpy(last, block, kBlock);
                r_mem_cleanse(block, sizeof block);
            }
            r_mem_cleanse(t2, sizeof t2);
        }
        r_mem_cleanse(pp, sizeof pp);
    }
    r_mem_cleanse(t, sizeof t);
    // A failed call leaves the unit number where it was, so the next call uses the same number.
    if (st == 0)
        next_unit(s->tweak);
    return st;
}

int xts_fast_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len, void *state)
{
    return process_unit(ctx, out, in, len, state, false);
}

int xts_ni_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len, void *state)
{
    return process_unit(ctx, out, in, len, state, true);
}

// The records differ in name, processor requirement, process function and core; the remaining
// fields and methods are common. The core is stored by address and must outlive the record, which
// the file-level constants do.
#define XTS_REC(name, req, process, core)                                                                         \
    {                                                                                                             \
        name, {nullptr, nullptr}, 64, 32, 32, 1, kBlock, sizeof(R_XTS_KEY), sizeof(R_XTS_STATE), 1, 0,            \
            ri_xts_aes_direction, ri_xts_aes_set_iv, ri_xts_aes_set_key, ri_xts_aes_iv_ctrl, process,             \
            ri_xts_aes_cleanup, ri_xts_aes_get_info, ri_xts_aes_get_info, kXtsFlags, req, &core, nullptr, nullptr \
    }
const R_CK_CIPHER_IMPL kXtsFast = XTS_REC("xts aes fast ecb", 0, xts_fast_process, kCoreFast);
const R_CK_CIPHER_IMPL kXtsNi = XTS_REC("xts aes x86 intel len", kReqNiXts, xts_ni_process, kCoreNi);

}  // namespace

extern "C" {

const R_CK_CIPHER_IMPL *ri_impl_xts_aes_fast_ecb(void)
{
    return &kXtsFast;
}
const R_CK_CIPHER_IMPL *ri_impl_xts_aes_x86_intel_len(void)
{
    return &kXtsNi;
}

// The fast record asks for no processor capability of its own, so it is the fallback.
const R_CK_CIPHER_IMPL *ri_xts_select(void)
{
    return r_ck_impl_query(&kXtsNi, nullptr, R_CK_II_USABLE) ? &kXtsNi : &kXtsFast;
}

int ri_xts_aes_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                       unsigned int flags)
{
    if (!ctx || !ctx->ks)
        return R_CK_E_NULL;
    R_XTS_KEY *k = key_of(ctx);
    int st = make_inner(ctx, k);
    // A null key just prepares the inner contexts and succeeds.
    if (st || !key)
        return st;
    if (key_len % 2)
        return R_CK_E_BAD_DATA;
    // The first half is the data key, the second the tweak key: with 64 bytes, 0 to 31 and 32 to
    // 63.
    const unsigned int half = key_len / 2;
    R_XTS_STATE *s = state_of(ctx, nullptr);
    // Equal halves are refused only when the check has been switched on in the context's own
    // state.
    if (s->half_check && std::memcmp(key, key + half, half) == 0)
        return R_CK_E_BAD_DATA;
    // Both schedules of the data key, so that a change of direction needs
    // no new key material.
    s->direction = (direction & 1) ? kEncrypt : 0;
    if ((st = ri_cipher_ctx_set_key(k->data, &s->data_state, key, half, 1, flags | R_CK_SK_BOTH)) != 0)
        return st;
    // The data key was set with direction 1 whatever was asked for, so the requested direction is
    // put back before any data is processed.
    s->data_state = s->direction;
    uint16_t tweak_dir = kEncrypt;
    return ri_cipher_ctx_set_key(k->tweak, &tweak_dir, key + half, half, 1, 0);
}

int ri_xts_aes_set_iv(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *iv, unsigned int len)
{
    // No IV is not an error and keeps the current number. Of a longer IV the first 16 bytes count.
    if (!iv)
        return 0;
    if (len < kBlock)
        return R_CK_E_BAD_LEN;
    R_XTS_STATE *s = state_of(ctx, state);
    std::memcpy(s->tweak, iv, kBlock);
    std::memcpy(s->saved, iv, kBlock);
    return 0;
}

int ri_xts_aes_iv_ctrl(R_CK_CIPHER_CTX *ctx, void *state, unsigned int flags)
{
    // Unless told to keep it, the unit number goes back to the one last given to set_iv, undoing
    // the steps made by process calls.
    if (!(flags & R_CK_SK_KEEP_IV)) {
        R_XTS_STATE *s = state_of(ctx, state);
        std::memcpy(s->tweak, s->saved, kBlock);
    }
    return 0;
}

int ri_xts_aes_direction(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *, unsigned int, int direction,
                         unsigned int flags)
{
    R_XTS_STATE *s = state_of(ctx, state);
    // A query returns the current direction, 1 or 0, and changes nothing.
    if (flags & R_CK_SK_QUERY)
        return s->direction;
    s->direction = (direction & 1) ? kEncrypt : 0;
    // The ECB calls take their direction from data_state, so it must change together with the
    // outer one. Both key schedules exist already and no new key is needed.
    s->data_state = s->direction;
    return 0;
}

int ri_xts_aes_cleanup(R_CK_CIPHER_CTX *ctx)
{
    if (!ctx || !ctx->ks)
        return 0;
    R_XTS_KEY *k = key_of(ctx);
    ri_cipher_ctx_free(k->tweak);
    ri_cipher_ctx_free(k->data);
    // Cleared pointers make process_unit report a missing key and let make_inner create the
    // contexts again. The chosen ECB record stays.
    k->tweak = k->data = nullptr;
    return 0;
}

int ri_xts_aes_get_info(const R_CK_CIPHER_IMPL *impl, R_CK_CIPHER_CTX *ctx, void *state, int id, int32_t *io,
                        void **out)
{
    if (!impl && ctx)
        impl = ctx->impl;
    // These items can be answered without a context; the second switch needs one.
    switch (id) {
    case kInfoName:
        if (!out)
            return R_CK_E_NULL;
        *out = const_cast<char *>(impl ? impl->name : "xts");
        return 0;
    case kInfoUsable: {
        if (!io)
            return R_CK_E_NULL;
        // The context's own ECB record takes precedence, otherwise the one the core would pick is
        // judged. Both this record's processor needs and that ECB record must pass.
        const R_CK_CIPHER_IMPL *ecb = ctx && ctx->ks && key_of(ctx)->ecb ? key_of(ctx)->ecb
                                      : impl && core_of(impl)            ? core_of(impl)->ecb()
                                                                         : nullptr;
        *io = impl && ecb && r_ck_cpu_capability_mask(impl->cpu_req) && r_ck_impl_query(ecb, nullptr, R_CK_II_USABLE);
        return 0;
    }
    case kInfoHalfCheck:
        if (!io || (!state && !ctx))
            return R_CK_E_NULL;
        state_of(ctx, state)->half_check = static_cast<uint16_t>(*io != 0);
        return 0;
    default: break;
    }
    if (!ctx)
        return R_CK_E_NULL;
    R_XTS_KEY *k = key_of(ctx);
    switch (id) {
    case kInfoStateArea:
        if (!out)
            return R_CK_E_NULL;
        *out = state_of(ctx, state);
        return 0;
    case kInfoSetEcb: {
        // Here out carries a value in: the ECB record to use. One without the ECB flag is refused
        // before the key area is touched.
        const auto *ecb = static_cast<const R_CK_CIPHER_IMPL *>(out ? *out : nullptr);
        if (!ecb || !(ecb->flags & R_CK_IMPL_F_ECB))
            return R_CK_E_BAD_MODE;
        k->ecb = ecb;
        int st = ri_cipher_ctx_new(&k->tweak, ecb, ctx->mem);
        return st ? st : ri_cipher_ctx_new(&k->data, ecb, ctx->mem);
    }
    case kInfoEcb:
        if (!out)
            return R_CK_E_NULL;
        *out = const_cast<R_CK_CIPHER_IMPL *>(k->ecb);
        return 0;
    default: return R_CK_E_NO_ITEM;
    }
}

}  // extern "C"
