// The CCM implementation records: an AES-CTR context for the keystream and
// a CBC-MAC over an AES-CBC context for the tag, driven through the stages
// of one message (start, additional data, payload, done).
#include <cstring>

#include "crypto_kernel/aes/r_aes_alg.h"
#include "crypto_kernel/ccm/r_ck_ccm.h"
#include "crypto_kernel/core/r_mem_int.h"

namespace {

constexpr unsigned int kBlock = 16;
// Nonce length and L always add up to 15, so the nonce range of 7 to 13 mirrors the L range of 8
// down to 2.
constexpr uint32_t kMaxNonce = 13;
constexpr uint32_t kMinNonce = 7;
constexpr uint32_t kMinL = 2;
constexpr uint32_t kMaxL = 8;
constexpr uint32_t kMaxTag = 16;
constexpr uint32_t kInfoGetDir = 0x8u;
constexpr uint32_t kIvCtrlKeep = 0x2u;
// A two-octet length may not start with 0xFF, because that octet marks the longer forms. This puts
// the limit at 0xFEFF instead of 0xFFFF.
constexpr uint64_t kAadShortMax = 0xFEFF;
constexpr uint64_t kAadMidMax = 0xFFFFFFFFull;

enum CcmInfo {
    kInfoNonce = 10,
    kInfoName = 15,
    kInfoSetRecord = 18,
    kInfoTag = 19,
    kInfoUsable = 23,
    kInfoTagLen = 27,
};

const R_CK_CIPHER_IMPL *aes_ctr_select(void)
{
    return ri_aes_cipher_info(R_AES_MODE_CTR, 16)->select();
}
const R_CK_CIPHER_IMPL *aes_cbc_select(void)
{
    return ri_aes_cipher_info(R_AES_MODE_CBC, 16)->select();
}

// Holds functions instead of records, so the AES records are looked up when ri_ccm_default_records
// runs.
const R_CCM_CORE kCore = {aes_ctr_select, aes_cbc_select};

#define CCM_REC(name, flags)                                                                        \
    {                                                                                               \
        name, {nullptr, nullptr}, 32, 16, 16, 1, 13, 96, 152, 1, 0, ri_ccm_aes_fast_ctr_direction,  \
            ri_ccm_aes_fast_ctr_set_iv, ri_ccm_aes_fast_ctr_set_key, ri_ccm_aes_fast_ctr_iv_ctrl,   \
            ri_ccm_aes_fast_ctr_process, ri_ccm_aes_fast_ctr_cleanup, ri_ccm_aes_fast_ctr_get_info, \
            ri_ccm_aes_fast_ctr_get_info, flags, 0, &kCore, nullptr, nullptr                        \
    }
const R_CK_CIPHER_IMPL kCcm = CCM_REC("ccm aes fast ctr", 0x100cbau);
const R_CK_CIPHER_IMPL kCcmStar = CCM_REC("ccmstar aes fast ctr", 0x200cbau);

// The limits repeat the 96 and 152 written in CCM_REC. If either structure outgrows its figure,
// the record and the assertion have to change together.
static_assert(sizeof(R_CCM_KEY) <= 96, "CCM key area");
static_assert(sizeof(R_CCM_STATE) <= 152, "CCM state area");

R_CCM_KEY *key_of(R_CK_CIPHER_CTX *ctx)
{
    return static_cast<R_CCM_KEY *>(ctx->ks);
}
// An explicit state takes precedence over the one in the context. Functions without a state
// argument work on the context's own.
R_CCM_STATE *state_of(R_CK_CIPHER_CTX *ctx, void *state)
{
    return static_cast<R_CCM_STATE *>(state ? state : ctx->state);
}
bool is_ccm(const R_CK_CIPHER_IMPL *impl)
{
    return impl && (impl->flags & (R_CK_IMPL_F_CCM | R_CK_IMPL_F_CCMSTAR)) != 0;
}

// Bits are only added, so once the full set has been collected, each later parameter change also
// sends the stage back to the start and abandons a message in progress.
void add_bits(R_CCM_STATE *s, uint32_t bits)
{
    s->mask |= bits;
    if ((s->mask & R_CCM_P_ALL) == R_CCM_P_ALL)
        s->stage = R_CCM_STAGE_START;
}

// Pads the MAC input to a block boundary, where count is the length of the section just fed. For
// count = 22 the remainder is 6 and 10 zero octets follow; for a multiple of 16 nothing is added.
int mac_zero_pad(R_CCM_STATE *s, uint64_t count)
{
    static const unsigned char kZero[kBlock] = {0};
    const unsigned int r = static_cast<unsigned int>(count % kBlock);
    return r ? ri_cbc_mac_update(&s->mac, kZero, kBlock - r) : 0;
}

// The key check value E_K(0^128) through the CTR context: it tells a new
// key from the one in use without keeping the key.
int key_check_value(R_CK_CIPHER_CTX *ctr, unsigned char out[kBlock])
{
    // This moves the CTR context to a zero counter block, so it must not run inside a message.
    // start_message loads the proper counter block afterwards.
    static const unsigned char kZero[kBlock] = {0};
    const int rc = ctr->impl->set_iv(ctr, ctr->state, kZero, kBlock);
    return rc ? rc : ri_cipher_ctx_process(ctr, out, kZero, kBlock);
}

// Checks that nonce, key and lengths fit together, then computes S0, feeds B0 and the encoded
// length of the additional data to the MAC, and picks the next stage. On an error the stage stays
// at start, so the next process call begins again from here.
int start_message(R_CK_CIPHER_CTX *ctx, R_CCM_KEY *k, R_CCM_STATE *s)
{
    // A message needs its own nonce: none given is refused rather than
    // treated as zeros, and an encryption never reuses a nonce under the
    // same key (CTR keystream reuse would reveal the xor of the texts).
    if (!s->nonce_given || k->nonce_len != 15 - k->L)
        return R_CK_E_REFUSED;
    if (s->direction == 1 && s->nonce_spent)
        return R_CK_E_REFUSED;
    if (!s->ctr || !(s->ctr->keying_flags & R_CK_CTX_KEYED))
        return R_CK_E_NOT_KEYED;
    if (k->M != 0 && !s->mac.ctx)
        return R_CK_E_NOT_KEYED;
    // The payload length has to fit in L octets: with L = 2 the limit is 65535. L = 8 is left out
    // because shifting a 64-bit value by 64 is undefined.
    if (k->L < 8 && (s->plen >> (8 * k->L)) != 0)
        return R_CK_E_REFUSED;
    unsigned char b0[kBlock], a0[kBlock];
    // Flags octet of B0. For M = 8, L = 2 and additional data present it is 64 + 8 * 6 / 2 + 1 =
    // 89. M = 0 is treated as 2 here so that the tag field becomes zero without the subtraction
    // wrapping.
    b0[0] = static_cast<unsigned char>((s->alen > 0 ? 64 : 0) + 8 * ((k->M ? k->M : 2) - 2) / 2 + (k->L - 1));
    a0[0] = static_cast<unsigned char>(k->L - 1);
    std::memcpy(b0 + 1, k->nonce, k->nonce_len);
    std::memcpy(a0 + 1, k->nonce, k->nonce_len);
    // The last L octets hold the payload length in B0, most significant octet first, and a zero
    // counter in A0. Together with the flags octet and the nonce they fill all 16 octets.
    for (uint32_t i = 0; i < k->L && i < kBlock - 1; i++) {
        b0[15 - i] = static_cast<unsigned char>(i < 8 ? s->plen >> (8 * i) : 0);
        a0[15 - i] = 0;
    }
    static const unsigned char kZero[kBlock] = {0};
    int rc = s->ctr->impl->set_iv(s->ctr, s->ctr->state, a0, kBlock);
    // Encrypting zeros yields the keystream block for counter 0, which later masks the tag. It
    // also moves the counter on to 1, where the payload keystream has to begin.
    if (rc == 0)
        rc = ri_cipher_ctx_process(s->ctr, s->S0, kZero, kBlock);
    if (rc == 0 && k->M != 0) {
        rc = ri_cbc_mac_reset(&s->mac);
        // B0 is always the first MAC input, so the final step never meets an empty message, even
        // with no additional data and no payload.
        if (rc == 0)
            rc = ri_cbc_mac_update(&s->mac, b0, kBlock);
    }
    r_mem_cleanse(b0, sizeof b0);
    if (rc)
        return rc;
    s->aad_left = s->alen;
    s->text_left = s->plen;
    s->enc_size = 0;
    if (s->alen == 0) {
        s->stage = R_CCM_STAGE_TEXT;
    } else {
        unsigned char enc[10];
        if (s->alen <= kAadShortMax) {
            s->enc_size = 2;
        } else if (s->alen <= kAadMidMax) {
            enc[0] = 0xFF;
            enc[1] = 0xFE;
            s->enc_size = 6;
        } else {
            enc[0] = 0xFF;
            enc[1] = 0xFF;
            s->enc_size = 10;
        }
        // The length follows the two marker octets, if there are any, in big-endian order. An alen
        // of 20 gives 00 14; an alen of 0x10000 gives FF FE 00 01 00 00.
        const uint32_t n = s->enc_size == 2 ? 2 : s->enc_size - 2;
        for (uint32_t i = 0; i < n; i++)
            enc[s->enc_size - 1 - i] = static_cast<unsigned char>(s->alen >> (8 * i));
        if (k->M != 0 && (rc = ri_cbc_mac_update(&s->mac, enc, s->enc_size)) != 0)
            return rc;
        s->stage = R_CCM_STAGE_AAD;
    }
    // Marked only once the start has succeeded, and only for encryption, so a refused start does
    // not use up the nonce and decryption may repeat it.
    if (s->direction == 1)
        s->nonce_spent = 1;
    return 0;
}

}  // namespace

extern "C" {

const R_CK_CIPHER_IMPL *ri_impl_ccm_aes_fast_ctr(void)
{
    return &kCcm;
}
const R_CK_CIPHER_IMPL *ri_impl_ccmstar_aes_fast_ctr(void)
{
    return &kCcmStar;
}

// Replaces both records when either is missing. ri_ccm_set_params therefore calls it before
// applying the caller's records; called afterwards, it could overwrite a record the caller had
// just chosen.
int ri_ccm_default_records(R_CK_CIPHER_CTX *ctx)
{
    R_CCM_KEY *k = key_of(ctx);
    if (k->ctr_rec && k->cbc_rec)
        return 0;
    const auto *core = static_cast<const R_CCM_CORE *>(ctx->impl->core);
    if (!core || !core->ctr_select || !core->cbc_select)
        return R_CK_E_NO_METHOD;
    k->ctr_rec = core->ctr_select();
    k->cbc_rec = core->cbc_select();
    add_bits(state_of(ctx, nullptr), R_CCM_P_CTR_REC | R_CCM_P_CBC_REC);
    return 0;
}

// Applies the fields selected by bits and ignores the rest. Each test compares with the whole
// constant, so a constant made of several bits matches only when all of them are set. A refusal
// part way keeps the fields already stored but does not add their bits to the mask.
int ri_ccm_set_params(R_CK_CIPHER_CTX *ctx, const R_CCM_PARAMS *p, uint32_t bits)
{
    if (!ctx || !p)
        return R_CK_E_NULL;
    if (!is_ccm(ctx->impl))
        return R_CK_E_BAD_MODE;
    int rc = 0;
    if (!(ctx->impl->flags & R_CK_IMPL_F_NO_DEFAULTS) && (rc = ri_ccm_default_records(ctx)) != 0)
        return rc;
    R_CCM_KEY *k = key_of(ctx);
    R_CCM_STATE *s = state_of(ctx, nullptr);
    if ((bits & R_CCM_P_CTR_REC) == R_CCM_P_CTR_REC) {
        // Both modes are built on 16-octet blocks, so a record of another size would not match the
        // B0, A0 and S0 buffers.
        if (!p->ctr_rec || p->ctr_rec->iv_len != kBlock || !(p->ctr_rec->flags & R_CK_IMPL_F_CTR))
            return R_CK_E_BAD_MODE;
        k->ctr_rec = p->ctr_rec;
    }
    if ((bits & R_CCM_P_CBC_REC) == R_CCM_P_CBC_REC) {
        if (!p->cbc_rec || p->cbc_rec->granularity != kBlock || !(p->cbc_rec->flags & R_CK_IMPL_F_CBC))
            return R_CK_E_BAD_MODE;
        k->cbc_rec = p->cbc_rec;
    }
    if ((bits & R_CCM_P_M) == R_CCM_P_M) {
        const bool star = (ctx->impl->flags & R_CK_IMPL_F_CCMSTAR) != 0;
        // Tags are 4 to 16 octets long and even. Only the CCM* record also accepts 0, which means
        // encryption without a tag.
        if (!((p->M % 2 == 0 && p->M >= 4 && p->M <= kMaxTag) || (p->M == 0 && star)))
            return R_CK_E_REFUSED;
        k->M = p->M;
    }
    const bool set_l = (bits & R_CCM_P_L) == R_CCM_P_L;
    const bool set_nonce = (bits & R_CCM_P_NONCE) == R_CCM_P_NONCE;
    if (set_l && (p->L < kMinL || p->L > kMaxL))
        return R_CK_E_REFUSED;
    if (set_nonce && (!p->nonce || p->nonce_len < kMinNonce || p->nonce_len > kMaxNonce))
        return R_CK_E_REFUSED;
    // A 13-octet nonce goes with L = 2, for example, and a 7-octet nonce with L = 8.
    if (set_l && set_nonce && p->nonce_len != 15u - p->L)
        return R_CK_E_REFUSED;
    if (set_l) {
        k->L = p->L;
        k->nonce_len = 15 - k->L;
    }
    if (set_nonce) {
        std::memcpy(k->nonce, p->nonce, p->nonce_len);
        k->nonce_len = p->nonce_len;
        // The nonce length determines L, so L is derived here and its bit is added below: a caller
        // giving a nonce need not set L as well.
        k->L = 15 - p->nonce_len;
        s->nonce_given = 1;
        s->nonce_spent = 0;
        bits |= R_CCM_P_L;
    }
    if ((bits & R_CCM_P_DIR) == R_CCM_P_DIR)
        s->direction = p->direction & 1u;
    if ((bits & R_CCM_P_ALEN) == R_CCM_P_ALEN)
        s->alen = p->alen;
    if ((bits & R_CCM_P_PLEN) == R_CCM_P_PLEN)
        s->plen = p->plen;
    // The key comes last because setting it creates the inner contexts from the records, M and L,
    // and these may have been given in the same call.
    if ((bits & R_CCM_P_KEY) == R_CCM_P_KEY) {
        if (!p->key)
            return R_CK_E_BAD_DATA;
        if ((rc = ri_cipher_ctx_set_key(ctx, s, p->key, p->key_len, static_cast<int>(s->direction), 0)) != 0)
            return rc;
    }
    add_bits(s, bits);
    return 0;
}

// Sets a single parameter: one field of an otherwise zeroed structure is filled, and the id itself
// serves as the selection bits.
int ri_ccm_ctrl(R_CK_CIPHER_CTX *ctx, uint32_t id, uint64_t value, const void *ptr)
{
    R_CCM_PARAMS p;
    std::memset(&p, 0, sizeof p);
    switch (id) {
    case R_CCM_P_CTR_REC: p.ctr_rec = static_cast<const R_CK_CIPHER_IMPL *>(ptr); break;
    case R_CCM_P_CBC_REC: p.cbc_rec = static_cast<const R_CK_CIPHER_IMPL *>(ptr); break;
    case R_CCM_P_M:
        // Checked before narrowing to 8 bits, or a value of 260 would turn into 4 and pass as a
        // valid tag length.
        if (value > 0xFF)
            return R_CK_E_REFUSED;
        p.M = static_cast<uint8_t>(value);
        break;
    case R_CCM_P_L:
        if (value > 0xFF)
            return R_CK_E_REFUSED;
        p.L = static_cast<uint8_t>(value);
        break;
    case R_CCM_P_DIR: p.direction = static_cast<uint32_t>(value); break;
    case R_CCM_P_NONCE:
        if (value > kMaxNonce || !ptr)
            return R_CK_E_REFUSED;
        p.nonce_len = static_cast<uint8_t>(value);
        p.nonce = static_cast<const unsigned char *>(ptr);
        break;
    case R_CCM_P_ALEN: p.alen = static_cast<uint32_t>(value); break;
    case R_CCM_P_PLEN: p.plen = static_cast<uint32_t>(value); break;
    case R_CCM_P_KEY:
        p.key = static_cast<const unsigned char *>(ptr);
        p.key_len = static_cast<unsigned int>(value);
        break;
    default: return R_CK_E_UNKNOWN_Q;
    }
    return ri_ccm_set_params(ctx, &p, id);
}

int ri_ccm_aes_fast_ctr_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int,
                                unsigned int flags)
{
    if (!ctx || !ctx->ks || !ctx->state)
        return R_CK_E_NULL;
    R_CCM_KEY *k = key_of(ctx);
    R_CCM_STATE *s = state_of(ctx, nullptr);
    int rc = 0;
    if (!k->ctr_rec || !k->cbc_rec) {
        if (ctx->impl->flags & R_CK_IMPL_F_NO_DEFAULTS)
            return R_CK_E_NO_METHOD;
        if ((rc = ri_ccm_default_records(ctx)) != 0)
            return rc;
    }
    // The inner contexts are created on first use and kept across key changes. The MAC context is
    // left out when M is 0, as no tag is computed then.
    if (!s->ctr && (rc = ri_cipher_ctx_new(&s->ctr, k->ctr_rec, ctx->mem)) != 0)
        return rc;
    if (k->M != 0 && !s->mac.ctx && (rc = ri_cbc_mac_init(&s->mac, k->cbc_rec, ctx->mem)) != 0)
        return rc;
    // A call without a key stops here, having only prepared the inner contexts.
    if (!key)
        return 0;
    int32_t width = static_cast<int32_t>(k->L);
    ri_cipher_ctx_ctrl(s->ctr, R_CK_II_CTR_WIDTH, &width, nullptr, nullptr);
    unsigned char old_kcv[kBlock], new_kcv[kBlock];
    const bool had_key = (s->ctr->keying_flags & R_CK_CTX_KEYED) != 0;
    // The old check value has to be taken before the CTR context is rekeyed; afterwards the old
    // key can no longer be recognised.
    if (had_key && (rc = key_check_value(s->ctr, old_kcv)) != 0)
        return rc;
    if ((rc = ri_cipher_ctx_set_key(s->ctr, nullptr, key, key_len, 1, flags & ~R_CK_SK_COPY_KEY)) != 0)
        return rc;
    if ((rc = key_check_value(s->ctr, new_kcv)) != 0)
        return rc;
    // Only a different key frees a spent nonce for encryption again.
    if (!had_key || std::memcmp(old_kcv, new_kcv, kBlock) != 0)
        s->nonce_spent = 0;
    r_mem_cleanse(old_kcv, sizeof old_kcv);
    r_mem_cleanse(new_kcv, sizeof new_kcv);
    // CCM uses the same key for the keystream and the MAC.
    if (k->M != 0 && (rc = ri_cbc_mac_set_key(&s->mac, key, key_len)) != 0)
        return rc;
    s->stage = R_CCM_STAGE_START;
    return 0;
}

int ri_ccm_aes_fast_ctr_set_iv(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *iv, unsigned int len)
{
    if (!ctx)
        return R_CK_E_NULL;
    R_CCM_PARAMS p;
    std::memset(&p, 0, sizeof p);
    if (len > kMaxNonce)
        return R_CK_E_REFUSED;
    p.nonce = iv;
    p.nonce_len = static_cast<uint8_t>(len);
    (void)state;
    return ri_ccm_set_params(ctx, &p, R_CCM_P_NONCE | R_CCM_P_L);
}

int ri_ccm_aes_fast_ctr_direction(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *, unsigned int, int direction,
                                  unsigned int flags)
{
    if (!ctx)
        return R_CK_E_NULL;
    R_CCM_STATE *s = state_of(ctx, state);
    // In this case the return value is the stored direction, 0 or 1, and not a status code.
    if (flags & kInfoGetDir)
        return static_cast<int>(s->direction);
    s->direction = static_cast<uint32_t>(direction) & 1u;
    return 0;
}

// Returns to the start of a message unless the keep flag is set. The spent mark on the nonce
// stays, so an encryption that had already started cannot simply be run again with it.
int ri_ccm_aes_fast_ctr_iv_ctrl(R_CK_CIPHER_CTX *ctx, void *state, unsigned int flags)
{
    if (!ctx)
        return R_CK_E_NULL;
    if (flags & kIvCtrlKeep)
        return 0;
    R_CCM_STATE *s = state_of(ctx, state);
    int rc = 0;
    if (s->ctr)
        rc = ri_cipher_ctx_iv_ctrl(s->ctr, nullptr, flags);
    if (rc == 0 && key_of(ctx)->M != 0 && s->mac.ctx)
        rc = ri_cbc_mac_reset(&s->mac);
    s->stage = R_CCM_STAGE_START;
    return rc;
}

int ri_ccm_aes_fast_ctr_cleanup(R_CK_CIPHER_CTX *ctx)
{
    if (!ctx || !ctx->state)
        return 0;
    R_CCM_STATE *s = state_of(ctx, nullptr);
    if (s->ctr)
        ri_cipher_ctx_free(s->ctr);
    s->ctr = nullptr;
    ri_cbc_mac_free(&s->mac, ctx->mem);
    // S0 masks the tag, so it is wiped along with the contexts.
    r_mem_cleanse(s->S0, sizeof s->S0);
    return 0;
}

// Takes additional data and payload as one input stream and splits it by the lengths set
// beforehand. The first call starts the message, and a call may carry the end of one section and
// the beginning of the next.
int ri_ccm_aes_fast_ctr_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                                void *state)
{
    if (!ctx || (len && !in))
        return R_CK_E_NULL;
    R_CCM_KEY *k = key_of(ctx);
    R_CCM_STATE *s = state_of(ctx, state);
    int rc = 0;
    if (s->stage == R_CCM_STAGE_START && (rc = start_message(ctx, k, s)) != 0)
        return rc;
    // All announced octets have been taken. Further input is refused, while an empty call still
    // succeeds.
    if (s->stage == R_CCM_STAGE_DONE)
        return len ? R_CK_E_BUF_SMALL : 0;
    if (s->stage == R_CCM_STAGE_AAD) {
        // With 20 octets of additional data and a call of 30, the first 20 go to the MAC and the
        // other 10 are payload. The output pointer does not advance, so the payload result starts
        // at out[0].
        const uint64_t n = len < s->aad_left ? len : s->aad_left;
        if (n && k->M != 0 && (rc = ri_cbc_mac_update(&s->mac, in, static_cast<size_t>(n))) != 0)
            return rc;
        in += n;
        len -= static_cast<unsigned int>(n);
        s->aad_left -= n;
        if (s->aad_left == 0) {
            // The length encoding shares its block with the data, so it counts towards the
            // padding: 2 + 20 = 22 needs 10 zeros. B0 is a full block and can be left out.
            if (k->M != 0 && (rc = mac_zero_pad(s, s->enc_size + s->alen)) != 0)
                return rc;
            s->stage = R_CCM_STAGE_TEXT;
        }
    }
    if (s->stage == R_CCM_STAGE_TEXT && len) {
        // Checked before anything is written, so a call exceeding the announced payload length
        // produces no output.
        if (len > s->text_left)
            return R_CK_E_BUF_SMALL;
        if (!out)
            return R_CK_E_NULL;
        if (s->direction == 1) {
            // The MAC covers the plaintext. It has to read the input before encryption, which may
            // overwrite it when both buffers are the same.
            if (k->M != 0 && (rc = ri_cbc_mac_update(&s->mac, in, len)) != 0)
                return rc;
            rc = ri_cipher_ctx_process(s->ctr, out, in, len);
        } else {
            // On decryption the plaintext exists only after this step, so the MAC reads it from
            // the output. It is handed out before the tag can be computed, and the caller must
            // hold it back until the tags have been compared.
            rc = ri_cipher_ctx_process(s->ctr, out, in, len);
            if (rc == 0 && k->M != 0)
                rc = ri_cbc_mac_update(&s->mac, out, len);
        }
        if (rc)
            return rc;
        s->text_left -= len;
    }
    // Outside the branch above, so a message with an empty payload is completed in the same call
    // that ends its additional data.
    if (s->stage == R_CCM_STAGE_TEXT && s->text_left == 0) {
        if (k->M != 0 && (rc = mac_zero_pad(s, s->plen)) != 0)
            return rc;
        s->stage = R_CCM_STAGE_DONE;
    }
    return 0;
}

// Produces the tag for either direction; comparing it with a received one is left to the caller.
// It works once per message, because success returns the stage to start and a second call gets
// R_CK_E_NOT_DONE.
int ri_ccm_compute_tag(R_CK_CIPHER_CTX *ctx, unsigned char *out, unsigned int cap)
{
    if (!ctx)
        return R_CK_E_NULL;
    R_CCM_KEY *k = key_of(ctx);
    R_CCM_STATE *s = state_of(ctx, nullptr);
    if (s->stage != R_CCM_STAGE_DONE)
        return R_CK_E_NOT_DONE;
    if (cap < k->M)
        return R_CK_E_BUF_SMALL;
    if (k->M > kMaxTag)
        return R_CK_E_TAG_LEN;
    if (k->M > 0) {
        if (!out)
            return R_CK_E_NULL;
        unsigned char t[kBlock];
        unsigned int n = kBlock;
        const int rc = ri_cbc_mac_final(&s->mac, t, &n);
        if (rc)
            return rc;
        // The tag is the first M octets of the MAC, masked with S0. The input was padded to whole
        // blocks, so the final step adds no padding of its own.
        for (uint32_t i = 0; i < k->M; i++)
            out[i] = static_cast<unsigned char>(t[i] ^ s->S0[i]);
        r_mem_cleanse(t, sizeof t);
    }
    s->stage = R_CCM_STAGE_START;
    return 0;
}

// The meaning of out depends on the id: it may be a place for a pointer, a buffer of octets, or
// the input pointer itself. For values passed in, io carries the number or length.
int ri_ccm_aes_fast_ctr_get_info(const R_CK_CIPHER_IMPL *impl, R_CK_CIPHER_CTX *ctx, void *, int id, int32_t *io,
                                 void **out)
{
    if (id == kInfoUsable) {
        if (io)
            *io = 1;
        return 0;
    }
    if (!ctx || !ctx->ks)
        return R_CK_E_NULL;
    if (!impl)
        impl = ctx->impl;
    R_CCM_KEY *k = key_of(ctx);
    // Ids with this bit are parameter ids and go straight to ri_ccm_ctrl, with out as the data
    // pointer and not as a pointer to one.
    if (id & 0x10000)
        return ri_ccm_ctrl(ctx, static_cast<uint32_t>(id), io ? static_cast<uint32_t>(*io) : 0, out);
    switch (id) {
    case kInfoNonce: return ri_ccm_ctrl(ctx, R_CCM_P_NONCE, io ? static_cast<uint32_t>(*io) : 0, out);
    case kInfoName:
        if (!out)
            return R_CK_E_NULL;
        // The name is built in the key area of the context, so the returned pointer lasts no
        // longer than the context and the text changes with the next request. The typed null ends
        // the argument list.
        if (k->ctr_rec && k->cbc_rec)
            ri_str_concat(k->name, sizeof k->name, "ccm(", k->ctr_rec->name, ",", k->cbc_rec->name, ")",
                          static_cast<const char *>(nullptr));
        else
            ri_str_concat(k->name, sizeof k->name, "ccm", static_cast<const char *>(nullptr));
        *out = k->name;
        return 0;
    case kInfoSetRecord: {
        // The argument is the record itself, cast to the type of out. Its mode flag decides
        // whether it becomes the CTR or the CBC record.
        const auto *rec = reinterpret_cast<const R_CK_CIPHER_IMPL *>(out);
        if (rec && (rec->flags & R_CK_IMPL_F_CTR))
            return ri_ccm_ctrl(ctx, R_CCM_P_CTR_REC, 0, rec);
        if (rec && (rec->flags & R_CK_IMPL_F_CBC))
            return ri_ccm_ctrl(ctx, R_CCM_P_CBC_REC, 0, rec);
        return R_CK_E_BAD_MODE;
    }
    case kInfoTag: {
        if (io)
            *io = static_cast<int32_t>(k->M);
        if (k->M > kMaxTag)
            return R_CK_E_INTERNAL;
        unsigned char tag[kBlock];
        // Reading the tag this way also ends the message. The local buffer is a full block, and
        // only M octets are copied, so the caller's area needs room for M.
        const int rc = ri_ccm_compute_tag(ctx, tag, kBlock);
        if (rc == 0 && out)
            std::memcpy(out, tag, k->M);
        r_mem_cleanse(tag, sizeof tag);
        return rc;
    }
    case kInfoTagLen:
        if (io)
            *io = static_cast<int32_t>(k->M);
        return 0;
    // An unknown id is reported as success, with io and out left untouched.
    default: return 0;
    }
}

}  // extern "C"
