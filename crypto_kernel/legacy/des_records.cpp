// The DES, triple-DES and DES-X implementation records: key slots with
// their handling of the encryption and decryption schedules, the DES-X
// whitening over an inner DES context, selectors and candidate lists.
#include "crypto_kernel/cipher/r_ck_schedule_slot.h"
#include "crypto_kernel/legacy/r_legacy.h"

#include <cstring>

namespace {

// Supplies the implementation records through which the cipher frame runs DES, triple DES and
// DES-X in its block and stream modes. A selector hands out a constant record; its set-key slot
// fills the context's key area, and its process slot works with the record's core functions on
// that area. Family structs give the key-setting templates their length check, expansion and
// inversion. DES-X instead keeps a whole DES ECB context inside its key area, which must be keyed
// before blocks are processed and released by the cleanup slot.
struct DesFam {
    static bool good_len(unsigned int n)
    {
        return n == 8;
    }
    static void expand(void *ks, const unsigned char *key, unsigned int)
    {
        ri_des_key_expand(ks, key);
    }
    static void derive(void *d, const void *e)
    {
        ri_des_key_invert(d, e);
    }
};
// The same three operations over an area of three schedules. The status of ri_des3_key_expand can
// be dropped in expand as long as good_len is asked first, because both accept exactly 16 and 24
// bytes.
struct Des3Fam {
    static bool good_len(unsigned int n)
    {
        return n == 16 || n == 24;
    }
    static void expand(void *ks, const unsigned char *key, unsigned int len)
    {
        ri_des3_key_expand(ks, key, len);
    }
    static void derive(void *d, const void *e)
    {
        ri_des3_key_invert(d, e);
    }
};

// CFB and OFB run the encryption in both directions.
template <class F>
int stream_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int, unsigned int)
{
    // A call without a key keeps the present schedule, which is an error if the context was never
    // keyed.
    if (!key)
        return (ctx->keying_flags & R_CK_CTX_KEYED) ? 0 : R_CK_E_NOT_KEYED;
    if (!F::good_len(key_len))
        return R_CK_E_BAD_LEN;
    // The key area may be reachable through either pointer; with neither set there is nowhere to
    // expand to.
    if (!ctx->ks) {
        if (!ctx->ks2)
            return R_CK_E_INTERNAL;
        ctx->ks = ctx->ks2;
    }
    F::expand(ctx->ks, key, key_len);
    // Both schedule pointers name the one encryption schedule, so no inverted copy is made for
    // decryption.
    ctx->ks2 = ctx->ks;
    return 0;
}

// The DES-X key area: whitening keys, the inner DES context and its two
// ECB states.
struct DesxArea {
    // The 24 key bytes split into three: bytes 0 to 7 key the inner DES, 8 to 15 land in k1 and 16
    // to 23 in k2.
    unsigned char k1[8];
    unsigned char k2[8];
    // Owned by the area: made at the first keying and freed by ri_desx_cbc_fast_cleanup. It must
    // be null before the first keying, since a non-null value is taken for a live context.
    R_CK_CIPHER_CTX *inner;
    // Each direction has its own state, so keying one leaves the other's bytes alone. Two bytes is
    // the state size the ECB record declares.
    unsigned char enc_state[2];
    unsigned char dec_state[2];
};
// The DES-X records announce R_DESX_AREA_SIZE as their key-area size, so the struct may not
// outgrow it.
static_assert(sizeof(DesxArea) <= R_DESX_AREA_SIZE, "DES-X key area");

constexpr unsigned int kDesxKeyLen = 24;

int desx_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                 unsigned int flags)
{
    if (key && key_len != kDesxKeyLen)
        return R_CK_E_BAD_LEN;
    auto *a = static_cast<DesxArea *>(ctx->ks ? ctx->ks : ctx->ks2);
    if (!a)
        return R_CK_E_INTERNAL;
    // Later keyings reuse this context; only the first allocates, from the outer context's memory
    // handle.
    if (!a->inner) {
        const int st = ri_cipher_ctx_new(&a->inner, ri_des_ecb_select(), ctx->mem);
        if (st)
            return st;
    }
    // One area serves both directions, and cleanup can find it through either pointer.
    ctx->ks = a;
    ctx->ks2 = a;
    unsigned char *state = (direction & 1) ? a->enc_state : a->dec_state;
    // Without a key only the inner context is set up for the direction; the whitening keys stay as
    // they were.
    if (!key)
        return ri_cipher_ctx_set_key(a->inner, state, nullptr, 0, direction, flags & ~R_CK_SK_COPY_KEY);
    // The whitening keys are stored the same way for both directions; desx_block decides which
    // goes first.
    std::memcpy(a->k1, key + 8, 8);
    std::memcpy(a->k2, key + 16, 8);
    return ri_cipher_ctx_set_key(a->inner, state, key, 8, direction, flags & ~R_CK_SK_COPY_KEY);
}

// Encryption computes k2 ^ E(block ^ k1), decryption k1 ^ D(block ^ k2). The const is cast away
// because the inner call takes its state as writable.
void desx_block(uint32_t *block, const void *area, bool enc)
{
    auto *a = static_cast<DesxArea *>(const_cast<void *>(area));
    unsigned char b[8];
    ri_legacy_words_to_bytes(block, b);
    const unsigned char *pre = enc ? a->k1 : a->k2, *post = enc ? a->k2 : a->k1;
    for (int i = 0; i < 8; ++i)
        b[i] ^= pre[i];
    // The frame's mode loops take no status from a block function; an
    // unkeyed inner context is caught before any data reaches here.
    (void)ri_cipher_ctx_process_state(a->inner, b, b, 8, enc ? a->enc_state : a->dec_state);
    for (int i = 0; i < 8; ++i)
        b[i] ^= post[i];
    ri_legacy_bytes_to_words(b, block);
    r_mem_cleanse(b, sizeof b);
}

// Adds no step of its own: the shared CFB-8 routine does the work for this record too.
int desx_cfb8_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len, void *state)
{
    return ri_gost_cfb8_c_fast_process(ctx, out, in, len, state);
}

// Stores functions of different signatures under one pointer type; each has to be cast back to its
// real type before it is called.
#define E_(f) reinterpret_cast<R_CK_CORE_ENTRY>(&(f))
// Both directions name the same function, because the schedule passed to it decides whether it
// encrypts or decrypts.
const R_CK_CORE_ENTRY kCoreDes[3] = {E_(ri_des_block), E_(ri_des_block), E_(ri_mode64_ecb_blocks_x4)};
// The stream modes never run the cipher backwards, so their decryption entry stays null.
const R_CK_CORE_ENTRY kCoreDesEnc[3] = {E_(ri_des_block), nullptr, E_(ri_mode64_ecb_blocks_x4)};
const R_CK_CORE_ENTRY kCoreDes3[3] = {E_(ri_des3_block), E_(ri_des3_block), E_(ri_mode64_ecb_blocks_x4)};
const R_CK_CORE_ENTRY kCoreDes3Enc[3] = {E_(ri_des3_block), nullptr, E_(ri_mode64_ecb_blocks_x4)};
// DES-X needs two distinct functions, as the whitening order and the inner state depend on the
// direction and the area does not record it. The last entry is the selector of the inner cipher
// instead of a bulk ECB function.
const R_CK_CORE_ENTRY kCoreDesx[3] = {E_(ri_desx_cbc_fast_encrypt_blocks), E_(ri_desx_cbc_fast_decrypt_blocks),
                                      E_(ri_des_ecb_select)};
const R_CK_CORE_ENTRY kCoreDesxEnc[3] = {E_(ri_desx_cbc_fast_encrypt_blocks), nullptr, E_(ri_des_ecb_select)};
#undef E_

// The key length fills three neighbouring fields, so a record states it once.
#define REC(name, key, gran, ivlen, ks, state, dir, setiv, setkey, ivctrl, proc, cleanup, info, flags, core, layout) \
    {                                                                                                                \
        name, {nullptr, nullptr}, key, key, key, gran, ivlen, ks, state, 1, 0, dir, setiv, setkey, ivctrl, proc,     \
            cleanup, info, nullptr, flags, 0, core, layout, nullptr                                                  \
    }
// ECB works on whole 8-byte blocks and has no IV, hence the length of 0 and the null IV slots.
#define ECB(name, key, ks, setkey, proc, cleanup, core)                                                               \
    REC(name, key, 8, 0, ks, 2, ri_mode_ecb_direction, nullptr, setkey, nullptr, proc, cleanup, ri_mode_ecb_get_info, \
        0x10001, core, ri_state_layout_ecb)
#define CBC(name, key, ks, setkey, proc, cleanup, core)                                                              \
    REC(name, key, 8, 8, ks, 18, ri_mode64_cbc_direction, ri_mode64_cbc_set_iv, setkey, ri_mode64_cbc_iv_ctrl, proc, \
        cleanup, ri_mode64_cbc_get_info, 0x20001, core, ri_state_layout_cbc64)
// Shared by CFB and OFB: data is taken in units of one byte, while the IV is still a full 8-byte
// block.
#define FB(name, key, ks, setkey, proc, cleanup, core)                                          \
    REC(name, key, 1, 8, ks, 20, ri_mode64_cfb_ofb_direction, ri_mode64_cfb_ofb_set_iv, setkey, \
        ri_mode64_cfb_ofb_iv_ctrl, proc, cleanup, ri_mode64_cfb_ofb_get_info, 0x1, core, ri_state_layout_cfb64)

const R_CK_CIPHER_IMPL kDesEcb =
    ECB("des-ecb k8 64", 8, R_DES_SCHEDULE_SIZE, ri_des_set_key, ri_mode64_k8_ecb_process, nullptr, kCoreDes);
const R_CK_CIPHER_IMPL kDesCbc =
    CBC("des-cbc k8 64", 8, R_DES_SCHEDULE_SIZE, ri_des_set_key, ri_mode64_k8_cbc_process, nullptr, kCoreDes);
const R_CK_CIPHER_IMPL kDesCfb = FB("des-cfb64 k8 64", 8, R_DES_SCHEDULE_SIZE, ri_des_set_key_cfb_ofb,
                                    ri_mode64_k8_cfb_process, nullptr, kCoreDesEnc);
const R_CK_CIPHER_IMPL kDesOfb = FB("des-ofb64 k8 64", 8, R_DES_SCHEDULE_SIZE, ri_des_set_key_cfb_ofb,
                                    ri_mode64_k8_ofb_process, nullptr, kCoreDesEnc);
// The triple-DES records state 24 key bytes. A two-key object reaches them with its 16 bytes
// already widened by r_ck_cipher_init_des.
const R_CK_CIPHER_IMPL kDes3Ecb = ECB("des3-ecb k8 64", 24, R_DES3_SCHEDULE_SIZE, ri_des3_set_key_ecb_cbc,
                                      ri_mode64_k8_ecb_process, nullptr, kCoreDes3);
const R_CK_CIPHER_IMPL kDes3Cbc = CBC("des3-cbc k8 64", 24, R_DES3_SCHEDULE_SIZE, ri_des3_set_key_ecb_cbc,
                                      ri_mode64_k8_cbc_process, nullptr, kCoreDes3);
const R_CK_CIPHER_IMPL kDes3Cfb =
    FB("des3-cfb64 k8 64", 24, R_DES3_SCHEDULE_SIZE, ri_des3_set_key, ri_mode64_k8_cfb_process, nullptr, kCoreDes3Enc);
const R_CK_CIPHER_IMPL kDes3Ofb =
    FB("des3-ofb64 k8 64", 24, R_DES3_SCHEDULE_SIZE, ri_des3_set_key, ri_mode64_k8_ofb_process, nullptr, kCoreDes3Enc);
// The DES-X records carry a cleanup function, because their key area owns a context that would
// otherwise leak.
const R_CK_CIPHER_IMPL kDesxEcb = ECB("desx-ecb fast", 24, R_DESX_AREA_SIZE, ri_desx_cbc_fast_set_key,
                                      ri_mode64_ecb_process, ri_desx_cbc_fast_cleanup, kCoreDesx);
const R_CK_CIPHER_IMPL kDesxCbc = CBC("desx-cbc fast", 24, R_DESX_AREA_SIZE, ri_desx_cbc_fast_set_key,
                                      ri_mode64_cbc_process, ri_desx_cbc_fast_cleanup, kCoreDesx);
const R_CK_CIPHER_IMPL kDesxCfb64 = FB("desx-cfb64 fast", 24, R_DESX_AREA_SIZE, ri_desx_set_key_encrypt,
                                       ri_mode64_cfb_process, ri_desx_cbc_fast_cleanup, kCoreDesxEnc);
const R_CK_CIPHER_IMPL kDesxCfb8 = FB("desx-cfb8 fast", 24, R_DESX_AREA_SIZE, ri_desx_set_key_encrypt,
                                      desx_cfb8_process, ri_desx_cbc_fast_cleanup, kCoreDesxEnc);
#undef FB
#undef CBC
#undef ECB
#undef REC

}  // namespace

extern "C" {

int ri_des_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int d, unsigned int f)
{
    return ri_ecb_cbc_set_key<DesFam>(ctx, key, key_len, d, f);
}
int ri_des_set_key_cfb_ofb(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int d, unsigned int f)
{
    return stream_set_key<DesFam>(ctx, key, key_len, d, f);
}
int ri_des3_set_key_ecb_cbc(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int d, unsigned int f)
{
    return ri_ecb_cbc_set_key<Des3Fam>(ctx, key, key_len, d, f);
}
int ri_des3_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int d, unsigned int f)
{
    return stream_set_key<Des3Fam>(ctx, key, key_len, d, f);
}
int ri_desx_cbc_fast_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int d,
                             unsigned int f)
{
    return desx_set_key(ctx, key, key_len, d, f);
}
// The direction argument is ignored and 1 passed on: CFB decryption also runs the cipher forwards,
// so only enc_state has to be keyed.
int ri_desx_set_key_encrypt(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int, unsigned int f)
{
    return desx_set_key(ctx, key, key_len, 1, f);
}

// Frees the inner context but not the area itself. Clearing the pointer makes a second call
// harmless and lets a later keying create a new context.
int ri_desx_cbc_fast_cleanup(R_CK_CIPHER_CTX *ctx)
{
    auto *a = static_cast<DesxArea *>(ctx->ks ? ctx->ks : ctx->ks2);
    if (a && a->inner) {
        ri_cipher_ctx_free(a->inner);
        a->inner = nullptr;
    }
    return 0;
}

void ri_desx_cbc_fast_encrypt_blocks(uint32_t *block, const void *area)
{
    desx_block(block, area, true);
}
void ri_desx_cbc_fast_decrypt_blocks(uint32_t *block, const void *area)
{
    desx_block(block, area, false);
}

// Also chosen by desx_set_key as the cipher of its inner context.
const R_CK_CIPHER_IMPL *ri_des_ecb_select(void)
{
    return &kDesEcb;
}
const R_CK_CIPHER_IMPL *ri_des_cbc_select(void)
{
    return &kDesCbc;
}
const R_CK_CIPHER_IMPL *ri_des_cfb64_select(void)
{
    return &kDesCfb;
}
const R_CK_CIPHER_IMPL *ri_des_ofb64_select(void)
{
    return &kDesOfb;
}
const R_CK_CIPHER_IMPL *ri_des3_ecb_select(void)
{
    return &kDes3Ecb;
}
const R_CK_CIPHER_IMPL *ri_des3_cbc_select(void)
{
    return &kDes3Cbc;
}
const R_CK_CIPHER_IMPL *ri_des3_cfb64_select(void)
{
    return &kDes3Cfb;
}
const R_CK_CIPHER_IMPL *ri_des3_ofb64_select(void)
{
    return &kDes3Ofb;
}
const R_CK_CIPHER_IMPL *ri_impl_desx_ecb_fast(void)
{
    return &kDesxEcb;
}
const R_CK_CIPHER_IMPL *ri_impl_desx_cbc_fast(void)
{
    return &kDesxCbc;
}
const R_CK_CIPHER_IMPL *ri_impl_desx_cfb64_fast(void)
{
    return &kDesxCfb64;
}
const R_CK_CIPHER_IMPL *ri_impl_desx_cfb8_fast(void)
{
    return &kDesxCfb8;
}

// Each function generated here has its own static two-entry array, so the returned list stays
// valid and every call writes the same values into it.
#define LIST(fn, rec)                                            \
    const R_CK_CIPHER_IMPL *const *fn(int *all_usable)           \
    {                                                            \
        static const R_CK_CIPHER_IMPL *storage[2];               \
        return ri_legacy_single_list(&rec, storage, all_usable); \
    }
LIST(ri_list_des_ecb, kDesEcb)
LIST(ri_list_des_cbc, kDesCbc)
LIST(ri_list_des_cfb64, kDesCfb)
LIST(ri_list_des_ofb64, kDesOfb)
LIST(ri_list_des3_ecb, kDes3Ecb)
LIST(ri_list_des3_cbc, kDes3Cbc)
LIST(ri_list_des3_cfb64, kDes3Cfb)
LIST(ri_list_des3_ofb64, kDes3Ofb)
#undef LIST

}  // extern "C"
