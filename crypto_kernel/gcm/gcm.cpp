// GCM implementation records: GHASH over the additional data and the
// ciphertext, CTR encryption from inc32(J0) through an inner AES-CTR
// implementation context, and the tag GHASH(A, C) xor AES_K(J0).
#include <stddef.h>
#include <string.h>

#include "crypto_kernel/aes/r_aes.h"
#include "crypto_kernel/cipher/r_ck_kept_choice.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/gcm/r_ck_gcm.h"

namespace {

// Implements GCM as three cipher records that share one set of callbacks and differ in the core
// they point to, which decides the GHASH method and the inner AES-CTR record. Key material (inner
// AES context, H, GHASH table) lives in the context's key area, while each message's counter,
// GHASH value, lengths and flags live in a state that the caller may supply. A message goes from
// phase 1, additional data, to phase 2, text, through the end-of-AAD request, and the tag is asked
// for last. Setting an IV or direction only raises a restart flag, and the next data or end-of-AAD
// call does the reset. Long texts may go through a one-pass kernel, and all others take CTR and
// GHASH separately.
const uint32_t kGcmFlags = 0x800abu;
// A message's additional data and its text are counted in 32-bit byte
// counts; anything that would pass 2^32 - 1 bytes is refused rather than
// hashed into a wrong length block.
const uint64_t kMaxLen = 0xffffffffull;

R_CK_GCM_KEY *key_of(R_CK_CIPHER_CTX *ctx)
{
    return static_cast<R_CK_GCM_KEY *>(ctx->ks);
}

// A state passed by the caller wins over the context's own, so several messages can run under one
// key without sharing counters or GHASH values.
R_CK_GCM_STATE *state_of(R_CK_CIPHER_CTX *ctx, void *state)
{
    return static_cast<R_CK_GCM_STATE *>(state != nullptr ? state : ctx->state);
}

const R_CK_GCM_CORE *core_of(const R_CK_CIPHER_IMPL *impl)
{
    return static_cast<const R_CK_GCM_CORE *>(impl->core);
}

// True only when both the inner AES context and H with its table are in place. Either half can be
// there alone: choosing an AES record without a key sets the first flag and leaves the second
// clear.
bool complete(const R_CK_GCM_KEY *k)
{
    return (k->kflags & (R_CK_GCM_KF_AES | R_CK_GCM_KF_H)) == (R_CK_GCM_KF_AES | R_CK_GCM_KF_H);
}

void inc32(unsigned char *block)
{
    // The carry stops at byte 12, so the first twelve bytes never change: a tail of 00 00 00 ff
    // becomes 00 00 01 00, and ff ff ff ff wraps to zero without touching byte 11.
    for (int i = 15; i >= 12; i--)
        if (++block[i] != 0)
            break;
}

// Encrypts one block in a temporary CTR state whose counter is `counter`.
int encrypt_counter(R_CK_GCM_KEY *k, const unsigned char *counter, unsigned char *out)
{
    // A scratch state keeps the message's own counter and keystream position untouched. Encrypting
    // sixteen zero bytes in CTR mode yields the bare AES output for the counter block, which
    // serves both for H (counter all zero) and for the tag mask (counter J0).
    alignas(16) R_CK_CTR_STATE tmp;
    memset(&tmp, 0, sizeof(tmp));
    memcpy(tmp.counter, counter, sizeof tmp.counter);
    memcpy(tmp.saved, counter, sizeof tmp.saved);
    tmp.direction = 1;
    static const unsigned char zero[16] = {0};
    const int rc = ri_cipher_ctx_process_state(k->aes_ctx, out, zero, 16, &tmp);
    r_mem_cleanse(&tmp, sizeof(tmp));
    return rc;
}

// Feeds bytes of any length into GHASH, holding back an incomplete block in the state until later
// bytes or flush_pending complete it. With 10 bytes pending and 30 new ones, 6 finish the pending
// block, 16 are hashed directly and 8 stay pending.
void ghash(R_CK_GCM_KEY *k, R_CK_GCM_STATE *s, const unsigned char *data, size_t len)
{
    if (s->pending_count > 0) {
        const size_t take = 16 - s->pending_count < len ? 16 - s->pending_count : len;
        memcpy(s->pending + s->pending_count, data, take);
        s->pending_count += (uint32_t)take;
        data += take;
        len -= take;
        // Still short of a block: everything was stored, and hashing now would pad in the middle
        // of the stream.
        if (s->pending_count < 16)
            return;
        k->ghash->update(s->X, s->pending, 16, k->table);
        s->pending_count = 0;
    }
    const size_t whole = len & ~(size_t)15;
    if (whole > 0)
        k->ghash->update(s->X, data, whole, k->table);
    if (len > whole) {
        memcpy(s->pending, data + whole, len - whole);
        s->pending_count = (uint32_t)(len - whole);
    }
}

// The "gf2 pclmulqdq" table is followed by the one-pass kernels' area: a
// 16-byte header holding the kernel kind and whether the powers of H after
// it were computed for the current key, then the powers.
const size_t kPclmulTableUsed = 64;
// Sixteen bytes rather than the eight in use, so that the powers after the header stay on a
// 16-byte boundary.
const size_t kStitchHeader = 16;
const size_t kPowersReadyAt = sizeof(int32_t);
// A text with fewer whole blocks than one group of the narrowest one-pass
// kernel (eight) takes the two passes over the GHASH table: a new key's
// short messages never pay for the sixteen powers.
const unsigned int kOnePassLeast = 8 * 16;

// Only this method's table carries the kernels' area, so every access to the header or the powers
// must be guarded by this test first.
bool pclmul_table(const R_CK_GCM_KEY *k)
{
    return k->ghash == ri_ghash_method_pclmul();
}

// The size must be the same at allocation and at wiping, so both take it from here. It depends on
// k->ghash, which therefore has to be set beforehand.
size_t table_bytes(const R_CK_GCM_KEY *k)
{
    return k->ghash->table_size + (pclmul_table(k) ? kStitchHeader + R_CK_GCM_POWERS_AREA : 0);
}

unsigned char *table16(const R_CK_GCM_KEY *k)
{
    // Rounds up to the next multiple of 16: an address ending in 8 moves on by 8 bytes, and one
    // already aligned stays. The block's real start remains in k->table, which is what gets freed.
    return reinterpret_cast<unsigned char *>(((uintptr_t)k->table + 15) & ~(uintptr_t)15);
}

unsigned char *stitch_area(const R_CK_GCM_KEY *k)
{
    return table16(k) + kPclmulTableUsed;
}

// Gives the kernel kind stored by prepare_stitch, or none where the table is absent or has no
// header to read.
int32_t stitch_kind_of(const R_CK_GCM_KEY *k)
{
    if (k->table == nullptr || !pclmul_table(k))
        return R_CK_GCM_STITCH_NONE;
    int32_t kind;
    memcpy(&kind, stitch_area(k), sizeof kind);
    return kind;
}

bool powers_ready(const R_CK_GCM_KEY *k)
{
    int32_t ready;
    memcpy(&ready, stitch_area(k) + kPowersReadyAt, sizeof ready);
    return ready != 0;
}

void set_powers_ready(R_CK_GCM_KEY *k, int32_t ready)
{
    memcpy(stitch_area(k) + kPowersReadyAt, &ready, sizeof ready);
}

// The one-pass kernels run on the AES-NI CTR record's schedule; any other
// AES record keeps the two passes. The powers of H are left to the first
// text long enough for a kernel; a former key's powers are wiped here.
void prepare_stitch(R_CK_GCM_KEY *k)
{
    if (!pclmul_table(k))
        return;
    int32_t kind = R_CK_GCM_STITCH_NONE;
    if (k->aes == ri_impl_aes_ctr_x86_intel_len())
        kind = ri_gcm_stitch_kind();
    // The old flag must be read before it is cleared below, since it alone tells whether powers of
    // the former key are there to wipe. This also relies on zero_new_table having cleared the
    // header of a fresh block.
    if (powers_ready(k))
        r_mem_cleanse(stitch_area(k) + kStitchHeader, R_CK_GCM_POWERS_AREA);
    set_powers_ready(k, 0);
    memcpy(stitch_area(k), &kind, sizeof kind);
}

// A new table block of total bytes zeroed but for the powers area: the
// powers are written in whole when a text first needs them, and the zeroed
// header marks them not ready until then. Short messages under a new key
// neither clear nor wipe the area.
void zero_new_table(R_CK_GCM_KEY *k, size_t total)
{
    unsigned char *start = k->table;
    if (!pclmul_table(k)) {
        memset(start, 0, total);
        return;
    }
    // Two ranges are cleared around the powers: from the block's start through the header,
    // alignment gap included, and from the end of the powers to the end of the block. The second
    // range covers the inner context's room when that shares the block.
    unsigned char *powers = stitch_area(k) + kStitchHeader;
    unsigned char *after = powers + R_CK_GCM_POWERS_AREA;
    memset(start, 0, static_cast<size_t>(powers - start));
    memset(after, 0, total - static_cast<size_t>(after - start));
}

// Wipes a table block of n bytes; the powers area only when it was written.
void wipe_table(R_CK_GCM_KEY *k, size_t n)
{
    unsigned char *start = k->table;
    // The ready flag sits inside the range about to be wiped, so it has to be consulted first.
    if (!pclmul_table(k) || powers_ready(k)) {
        r_mem_cleanse(start, n);
        return;
    }
    unsigned char *powers = stitch_area(k) + kStitchHeader;
    unsigned char *after = powers + R_CK_GCM_POWERS_AREA;
    r_mem_cleanse(start, static_cast<size_t>(powers - start));
    r_mem_cleanse(after, n - static_cast<size_t>(after - start));
}

// The powers of H the one-pass kernels read, computed on first use.
const unsigned char *stitch_powers(R_CK_GCM_KEY *k)
{
    unsigned char *powers = stitch_area(k) + kStitchHeader;
    // The powers are derived from the table, so ghash->init must have run for the current key. The
    // flag is raised only after they are written, and prepare_stitch lowers it again at the next
    // key.
    if (!powers_ready(k)) {
        ri_ghash_pclmul_powers16(powers, table16(k));
        set_powers_ready(k, 1);
    }
    return powers;
}

// Pads a partial block with zeros and hashes it, as GCM requires at the end of the additional data
// and again at the end of the ciphertext. On a block boundary it does nothing, so no extra zero
// block enters the hash.
void flush_pending(R_CK_GCM_KEY *k, R_CK_GCM_STATE *s)
{
    if (s->pending_count == 0)
        return;
    memset(s->pending + s->pending_count, 0, 16 - s->pending_count);
    k->ghash->update(s->X, s->pending, 16, k->table);
    s->pending_count = 0;
}

// Text through the AES-CTR record, then GHASH over the ciphertext.
int text_two_pass(R_CK_GCM_KEY *k, R_CK_GCM_STATE *s, unsigned char *out, const unsigned char *in, unsigned int len)
{
    // text_one_pass counts on this for an empty head or tail.
    if (len == 0)
        return 0;
    int rc = 0;
    // GHASH always covers the ciphertext. Encrypting, that is the output, so CTR runs first;
    // decrypting, it is the input, which must be hashed before CTR may overwrite it when both
    // buffers are the same.
    if (s->direction) {
        rc = ri_cipher_ctx_process_state(k->aes_ctx, out, in, len, s->ctr);
        if (rc == 0)
            ghash(k, s, out, len);
    } else {
        ghash(k, s, in, len);
        rc = ri_cipher_ctx_process_state(k->aes_ctx, out, in, len, s->ctr);
    }
    return rc;
}

// Whole blocks through a one-pass kernel. A keystream block left partly
// used by an earlier call is finished first, and the last partial block
// goes through the two passes, so the kernel always starts on a block
// boundary of both the counter and GHASH.
int text_one_pass(R_CK_GCM_KEY *k, R_CK_GCM_STATE *s, unsigned char *out, const unsigned char *in, unsigned int len,
                  int32_t kind)
{
    uint16_t width, position;
    memcpy(&width, s->ctr + offsetof(R_CK_CTR_STATE, width), sizeof width);
    memcpy(&position, s->ctr + offsetof(R_CK_CTR_STATE, position), sizeof position);
    // A counter wider than GCM's 32 bits is not the kernels' counting.
    if (width > 4)
        return text_two_pass(k, s, out, in, len);
    // The bytes needed to use up the current keystream block, capped at len. At position 5 with
    // 200 bytes, the head is 11, the kernel takes 176 of the remaining 189, and the last 13 go
    // through the two passes.
    const unsigned int head = position != 0 ? (16u - position < len ? 16u - position : len) : 0;
    int rc = text_two_pass(k, s, out, in, head);
    if (rc != 0)
        return rc;
    in += head;
    out += head;
    len -= head;
    const unsigned int whole = len & ~15u;
    // The head may have moved the position, so it is read again. Should the counter or GHASH still
    // be inside a block, the kernel is skipped and the whole rest takes the two passes.
    memcpy(&position, s->ctr + offsetof(R_CK_CTR_STATE, position), sizeof position);
    if (whole > 0 && position == 0 && s->pending_count == 0) {
        const R_CK_GCM_STITCH_FN fn = s->direction ? ri_gcm_stitch_encrypt(kind) : ri_gcm_stitch_decrypt(kind);
        fn(in, out, whole, k->aes_ctx->ks, s->ctr, s->X, stitch_powers(k));
        in += whole;
        out += whole;
        len -= whole;
    }
    return text_two_pass(k, s, out, in, len);
}

// Resets the GHASH value, lengths and pending bytes for a new message, and lets the inner record's
// iv_ctrl act on the CTR state. J0, the mask S and the direction are kept. The inner call comes
// first, so if it fails the restart flag stays up.
int restart(R_CK_CIPHER_CTX *ctx, R_CK_GCM_STATE *s, unsigned int flags)
{
    R_CK_GCM_KEY *k = key_of(ctx);
    if (complete(k) && k->aes_ctx->impl->iv_ctrl != nullptr) {
        const int rc = k->aes_ctx->impl->iv_ctrl(k->aes_ctx, s->ctr, flags);
        if (rc != 0)
            return rc;
    }
    s->pending_count = 0;
    s->aad_len = 0;
    s->text_len = 0;
    memset(s->X, 0, 16);
    s->flags &= (uint8_t) ~(R_CK_GCM_F_TAG | R_CK_GCM_F_RESTART);
    // Phase 0 means no usable IV and key yet, and a restart must not turn that into a state that
    // accepts data.
    if (s->phase != 0)
        s->phase = 1;
    return 0;
}

// Closes the hash and masks it into s->T. It changes s->X by padding and adding the length block,
// so it must not run twice on one message; the tag flag it sets lets the caller reuse T.
int compute_tag(R_CK_CIPHER_CTX *ctx, R_CK_GCM_STATE *s)
{
    R_CK_GCM_KEY *k = key_of(ctx);
    if (s->phase == 0)
        return R_CK_E_NOT_KEYED;
    if (!complete(k))
        return R_CK_E_NOT_KEYED;
    flush_pending(k, s);
    unsigned char lens[16];
    // Widened before multiplying, because a 32-bit byte count times 8 can pass 32 bits. The two
    // bit lengths go in big-endian, additional data first: 20 bytes of it give 160, so lens[7] is
    // a0.
    const uint64_t abits = (uint64_t)s->aad_len * 8, tbits = (uint64_t)s->text_len * 8;
    for (int i = 0; i < 8; i++) {
        lens[7 - i] = (unsigned char)(abits >> (8 * i));
        lens[15 - i] = (unsigned char)(tbits >> (8 * i));
    }
    k->ghash->update(s->X, lens, 16, k->table);
    // The mask AES_K(J0) is worked out once and kept in s->S. A new IV, direction or AES record
    // raises the flag again, since each can make the kept mask stale.
    if (s->flags & R_CK_GCM_F_NEED_S) {
        if (!(s->flags & R_CK_GCM_F_J0))
            return R_CK_E_NOT_KEYED;
        const int rc = encrypt_counter(k, s->J0, s->S);
        if (rc != 0)
            return rc;
        s->flags &= (uint8_t)~R_CK_GCM_F_NEED_S;
    }
    for (int i = 0; i < 16; i++)
        s->T[i] = s->X[i] ^ s->S[i];
    s->flags |= R_CK_GCM_F_TAG;
    return 0;
}

// Moves the message from additional data to text. It must come before the first text byte, because
// ri_gcm_process treats input in phase 1 as additional data and leaves the output untouched. A
// repeated call in phase 2 has no effect.
int end_aad(R_CK_CIPHER_CTX *ctx, R_CK_GCM_STATE *s)
{
    if (s->phase == 2)
        return 0;
    if (s->flags & R_CK_GCM_F_RESTART) {
        const int rc = restart(ctx, s, 0);
        if (rc != 0)
            return rc;
    } else if (s->phase != 1) {
        return R_CK_E_NOT_KEYED;
    }
    R_CK_GCM_KEY *k = key_of(ctx);
    if (!complete(k))
        return R_CK_E_NOT_KEYED;
    // The ciphertext must start on a fresh GHASH block, so the additional data is padded here: 20
    // bytes of it are hashed as 32.
    flush_pending(k, s);
    s->phase = 2;
    return 0;
}

// This and the next core hold the same values but must remain separate objects, because ghash_for
// tells them apart by address.
const R_CK_GCM_CORE kCore64k = {ri_aes_ctr_select, nullptr};
const R_CK_GCM_CORE kCore8k = {ri_aes_ctr_select, nullptr};
const R_CK_GCM_CORE kCoreIntel = {ri_impl_aes_ctr_x86_intel_len, nullptr};

// Picks the GHASH method by the identity of the record's core. Anything other than the 8k and
// Intel cores gets the 64k method.
const R_CK_GHASH_METHOD *ghash_for(const R_CK_CIPHER_IMPL *impl)
{
    const R_CK_GCM_CORE *core = core_of(impl);
    if (core == &kCore8k)
        return ri_ghash_method_8k();
    if (core == &kCoreIntel)
        return ri_ghash_method_pclmul();
    return ri_ghash_method_64k();
}

// The initialisers are positional, so their order has to follow the fields of R_CK_CIPHER_IMPL.
// The core argument must name an object, as its address is stored.
#define GCM_REC(name, req, core)                                                                                      \
    {                                                                                                                 \
        name, {nullptr, nullptr}, 32, 16, 16, 1, 12, 112, 152, 1, 0, ri_gcm_direction, ri_gcm_set_iv, ri_gcm_set_key, \
            ri_gcm_iv_ctrl, ri_gcm_process, ri_gcm_cleanup, ri_gcm_get_info, ri_gcm_get_info, kGcmFlags, req, &core,  \
            nullptr, nullptr                                                                                          \
    }
const R_CK_CIPHER_IMPL kGcm64k = GCM_REC("gcm 64k aes fast", 0, kCore64k);
const R_CK_CIPHER_IMPL kGcm8k = GCM_REC("gcm 8k aes fast", 0, kCore8k);
const R_CK_CIPHER_IMPL kGcmIntel =
    GCM_REC("gcm x86 intel", R_CK_CAP_SSSE3 | R_CK_CAP_SSE2 | R_CK_CAP_PCLMUL | R_CK_CAP_SSE_STATE, kCoreIntel);

// Builds "gcm(a,b)" from two names, or copies a alone when b is null. The caller's buffer needs 48
// bytes, the terminator included.
void copy_name(char *buf, const char *a, const char *b)
{
    char tmp[128];
    if (b != nullptr)
        ri_str_concat(tmp, sizeof(tmp), "gcm(", a, ",", b, ")", (const char *)nullptr);
    else
        ri_str_concat(tmp, sizeof(tmp), a, (const char *)nullptr);
    // The name buffer holds 47 characters; longer names are cut.
    size_t n = strlen(tmp);
    if (n > 47)
        n = 47;
    memcpy(buf, tmp, n);
    buf[n] = 0;
}

}  // namespace

extern "C" {

const R_CK_CIPHER_IMPL *ri_impl_gcm_64k_aes_fast(void)
{
    return &kGcm64k;
}
const R_CK_CIPHER_IMPL *ri_impl_gcm_8k_aes_fast(void)
{
    return &kGcm8k;
}
const R_CK_CIPHER_IMPL *ri_impl_gcm_x86_intel(void)
{
    return &kGcmIntel;
}

int ri_gcm_ctx_stitch_kind(R_CK_CIPHER_CTX *ctx)
{
    if (ctx == nullptr || ctx->ks == nullptr || !complete(key_of(ctx)))
        return R_CK_GCM_STITCH_NONE;
    return stitch_kind_of(key_of(ctx));
}

const R_CK_CIPHER_IMPL *ri_gcm_select_64k(void)
{
    static std::atomic<uint64_t> kept{0};
    static const R_CK_CIPHER_IMPL *const candidates[2] = {&kGcmIntel, &kGcm64k};
    // The lambda returns an index into candidates: 0 for the Intel record if it reports itself
    // usable on this CPU, otherwise 1 for the 64k record.
    return r_ck_kept_choice(kept, candidates, 2, []() -> size_t {
        int32_t ok = 0;
        ri_gcm_get_info(&kGcmIntel, nullptr, nullptr, R_CK_GCM_II_USABLE, &ok, nullptr);
        return ok ? 0 : 1;
    });
}

// Creates whatever the key area still lacks, keys the inner AES context, and derives H and the
// GHASH table from it. A null key is allowed: it can install a chosen AES record, using the key
// kept in the context if there is one.
int ri_gcm_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int, unsigned int flags)
{
    if (ctx == nullptr || ctx->ks == nullptr)
        return R_CK_E_NULL;
    R_CK_GCM_KEY *k = key_of(ctx);
    // Chosen before anything is allocated, since the table's size depends on it, and not changed
    // by later keys.
    if (k->ghash == nullptr)
        k->ghash = ghash_for(ctx->impl);
    // A new inner context is needed for the first key, or when another AES record was chosen since
    // the last one. The pending record takes precedence over the core's own choice.
    if (k->aes_ctx == nullptr || k->pending != nullptr) {
        const R_CK_CIPHER_IMPL *rec = k->pending;
        k->pending = nullptr;
        if (rec == nullptr) {
            const R_CK_GCM_CORE *core = core_of(ctx->impl);
            if (core == nullptr || core->aes_select == nullptr)
                return R_CK_E_UNSUPPORTED + 2;  // 10040: no block cipher to run
            rec = core->aes_select();
        }
        if (k->aes_ctx == nullptr && k->table == nullptr) {
            // A first key: the GHASH table (with the one-pass kernels' area
            // where it has one) and the inner AES context share one block, the
            // context at a 16-byte boundary after the table.
            const uint32_t head = (static_cast<uint32_t>(table_bytes(k)) + 15u) & ~15u;
            void *block = nullptr;
            const uint32_t total = head + ri_cipher_ctx_size(rec);
            const int rc = r_mem_alloc(&block, total, ctx->mem, 0);
            if (rc != 0)
                return rc;
            k->table = static_cast<unsigned char *>(block);
            zero_new_table(k, total);
            k->aes_ctx = ri_cipher_ctx_place(k->table + head, rec, ctx->mem);
        } else {
            const int rc = ri_cipher_ctx_new(&k->aes_ctx, rec, ctx->mem);
            if (rc != 0)
                return rc;
        }
        k->aes = rec;
        // H and its table belong to the former AES context, so that flag drops until they are
        // derived again below.
        k->kflags = (k->kflags & ~R_CK_GCM_KF_H) | R_CK_GCM_KF_AES;
        // With no key here or in the context, the call succeeds with only the AES half ready. A
        // 12-byte IV can already be set then, but data is refused.
        if (key == nullptr) {
            if (ctx->key == nullptr || ctx->key_len == 0)
                return 0;
            key = ctx->key;
            key_len = ctx->key_len;
        }
    } else if (key == nullptr) {
        return 0;
    }
    alignas(16) R_CK_CTR_STATE tmp;
    memset(&tmp, 0, sizeof(tmp));
    // The inner context is always keyed in direction 1, because CTR uses the forward cipher for
    // both encryption and decryption. The copy flag is masked off so that it is not passed on to
    // the inner context.
    int rc = ri_cipher_ctx_set_key(k->aes_ctx, &tmp, key, key_len, 1, flags & ~(unsigned)R_CK_SK_COPY_KEY);
    if (rc != 0)
        return rc;
    static const unsigned char zero[16] = {0};
    // H is the encryption of the all-zero block, so the inner key has to be in place before this.
    rc = encrypt_counter(k, zero, k->H);
    if (rc != 0)
        return rc;
    if (k->table == nullptr) {
        rc = r_mem_alloc(reinterpret_cast<void **>(&k->table), (unsigned)table_bytes(k), ctx->mem, 0);
        if (rc != 0)
            return rc;
        zero_new_table(k, table_bytes(k));
    }
    // The order matters: the table is built from H, and prepare_stitch then marks any powers of
    // the former key as stale.
    k->ghash->init(k->table, k->H);
    prepare_stitch(k);
    k->kflags |= R_CK_GCM_KF_H;
    return 0;
}

// Derives J0 from the IV and starts the counter one past it, J0 itself being reserved for the tag
// mask. Twelve bytes are used directly with a final 1; other lengths are hashed, which needs H and
// so a key set beforehand.
int ri_gcm_set_iv(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *iv, unsigned int len)
{
    if (ctx == nullptr || iv == nullptr)
        return R_CK_E_NULL;
    if (len == 0)
        return R_CK_E_BAD_LEN;
    R_CK_GCM_KEY *k = key_of(ctx);
    if (!(k->kflags & R_CK_GCM_KF_AES) || k->aes_ctx == nullptr)
        return R_CK_E_BAD_DATA;
    R_CK_GCM_STATE *s = state_of(ctx, state);
    if (len == 12) {
        memcpy(s->J0, iv, 12);
        s->J0[12] = s->J0[13] = s->J0[14] = 0;
        s->J0[15] = 1;
    } else {
        if (!(k->kflags & R_CK_GCM_KF_H))
            return R_CK_E_NOT_KEYED;
        unsigned char y[16] = {0};
        const unsigned int whole = len & ~15u;
        if (whole > 0)
            k->ghash->update(y, iv, whole, k->table);
        unsigned char block[16] = {0};
        if (len > whole) {
            memcpy(block, iv + whole, len - whole);
            k->ghash->update(y, block, 16, k->table);
        }
        // The closing block holds eight zero bytes and then the IV's bit length, big-endian. A
        // 20-byte IV gives one whole block, one padded block with 4 bytes, and a length block
        // ending in a0 for 160.
        memset(block, 0, 16);
        const uint64_t bits = (uint64_t)len * 8;
        for (int i = 0; i < 8; i++)
            block[15 - i] = (unsigned char)(bits >> (8 * i));
        k->ghash->update(y, block, 16, k->table);
        memcpy(s->J0, y, 16);
    }
    unsigned char counter[16];
    memcpy(counter, s->J0, 16);
    inc32(counter);
    const R_CK_CIPHER_IMPL *aes = k->aes_ctx->impl;
    // A record without this callback counts as success, and the same goes for direction below.
    int rc = aes->set_iv != nullptr ? aes->set_iv(k->aes_ctx, s->ctr, counter, 16) : 0;
    if (rc == 0 && aes->direction != nullptr)
        rc = aes->direction(k->aes_ctx, s->ctr, nullptr, 0, 1, 0);
    if (rc != 0)
        return rc;
    // Data counters and the GHASH value are not reset here; the restart flag leaves that to the
    // next data or end-of-AAD call.
    s->flags = (uint8_t)((s->flags | R_CK_GCM_F_J0 | R_CK_GCM_F_NEED_S | R_CK_GCM_F_RESTART) & ~R_CK_GCM_F_TAG);
    s->phase = 1;
    return 0;
}

int ri_gcm_direction(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *, unsigned int, int direction,
                     unsigned int flags)
{
    R_CK_GCM_STATE *s = state_of(ctx, state);
    if (flags & R_CK_SK_QUERY)
        return s->direction;
    // The IV may have been set before the key, so the phase is settled again here once both are
    // present.
    if ((s->flags & R_CK_GCM_F_J0) && complete(key_of(ctx)))
        s->phase = 1;
    s->direction = (uint8_t)(direction & 1);
    s->flags = (uint8_t)((s->flags & ~R_CK_GCM_F_TAG) | R_CK_GCM_F_NEED_S | R_CK_GCM_F_RESTART);
    return 0;
}

int ri_gcm_iv_ctrl(R_CK_CIPHER_CTX *ctx, void *state, unsigned int flags)
{
    if (flags & R_CK_SK_KEEP_IV)
        return 0;
    return restart(ctx, state_of(ctx, state), flags);
}

// Takes additional data in phase 1 and text in phase 2, first doing any restart left by a new IV
// or direction. Lengths are checked and counted before the bytes are processed.
int ri_gcm_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len, void *state)
{
    R_CK_GCM_STATE *s = state_of(ctx, state);
    R_CK_GCM_KEY *k = key_of(ctx);
    if (s->flags & R_CK_GCM_F_RESTART) {
        const int rc = restart(ctx, s, 0);
        if (rc != 0)
            return rc;
    }
    if (s->phase == 0 || !complete(k))
        return R_CK_E_NOT_KEYED;
    if (len > 0 && in == nullptr)
        return R_CK_E_NULL;
    if (s->phase == 2 && len > 0) {
        // Text phase: data without an output buffer (additional data handed
        // in after the first update) is refused, never written through null.
        if (out == nullptr)
            return R_CK_E_NULL;
        // The sum is made in 64 bits so it cannot wrap: 0xfffffff0 bytes already counted plus 16
        // more exceed the limit and are refused with the count unchanged.
        if ((uint64_t)s->text_len + len > kMaxLen)
            return R_CK_E_BAD_LEN;
        s->text_len += len;
        s->flags &= (uint8_t)~R_CK_GCM_F_TAG;
        const int32_t kind = len >= kOnePassLeast ? stitch_kind_of(k) : R_CK_GCM_STITCH_NONE;
        if (kind != R_CK_GCM_STITCH_NONE)
            return text_one_pass(k, s, out, in, len, kind);
        return text_two_pass(k, s, out, in, len);
    }
    if ((uint64_t)s->aad_len + len > kMaxLen)
        return R_CK_E_BAD_LEN;
    s->aad_len += len;
    if (len > 0)
        ghash(k, s, in, len);
    s->flags &= (uint8_t)~R_CK_GCM_F_TAG;
    return 0;
}

int ri_gcm_cleanup(R_CK_CIPHER_CTX *ctx)
{
    if (ctx == nullptr || ctx->ks == nullptr)
        return 0;
    R_CK_GCM_KEY *k = key_of(ctx);
    // The inner context first: it may lie in the table's block.
    if (k->aes_ctx != nullptr) {
        ri_cipher_ctx_free(k->aes_ctx);
        k->aes_ctx = nullptr;
    }
    if (k->table != nullptr) {
        // Without a GHASH method the table's size cannot be known, so n is 0 and only the free is
        // done.
        const size_t n = k->ghash != nullptr ? table_bytes(k) : 0;
        if (n > 0)
            wipe_table(k, n);
        r_mem_free(k->table, ctx->mem);
        k->table = nullptr;
    }
    k->kflags = 0;
    r_mem_cleanse(k->H, 16);
    return 0;
}

// Answers queries and carries out control requests. The meaning of out depends on id: a place to
// store a pointer, the IV bytes, an AES record, or a 16-byte tag buffer. Name and usability are
// answered without a context; the rest need one.
int ri_gcm_get_info(const R_CK_CIPHER_IMPL *impl, R_CK_CIPHER_CTX *ctx, void *state, int id, int32_t *io, void **out)
{
    if (impl == nullptr && ctx != nullptr)
        impl = ctx->impl;
    if (id == R_CK_GCM_II_NAME) {
        if (out == nullptr)
            return R_CK_E_NULL;
        if (ctx == nullptr || ctx->ks == nullptr) {
            *out = const_cast<char *>(impl != nullptr ? impl->name : "gcm");
            return 0;
        }
        // The text is built in the key area, so the returned pointer stays valid only as long as
        // that area does, and a later name query rewrites it.
        R_CK_GCM_KEY *k = key_of(ctx);
        if (k->aes != nullptr)
            copy_name(k->name, (k->ghash != nullptr ? k->ghash : ghash_for(impl))->name, k->aes->name);
        else
            copy_name(k->name, impl != nullptr ? impl->name : "gcm", nullptr);
        *out = k->name;
        return 0;
    }
    if (id == R_CK_GCM_II_USABLE) {
        // The AES record is looked for in order of precedence: one chosen but not yet keyed, the
        // one in use, then the core's default. Both it and the GCM record must suit the CPU.
        const R_CK_CIPHER_IMPL *aes = nullptr;
        if (ctx != nullptr && ctx->ks != nullptr)
            aes = key_of(ctx)->pending != nullptr ? key_of(ctx)->pending : key_of(ctx)->aes;
        if (aes == nullptr && impl != nullptr && core_of(impl) != nullptr)
            aes = core_of(impl)->aes_select();
        const int ok = impl != nullptr && r_ck_cpu_capability_mask(impl->cpu_req) &&
                       (aes == nullptr || r_ck_cpu_capability_mask(aes->cpu_req));
        if (io != nullptr)
            *io = ok ? 1 : 0;
        return 0;
    }
    if (ctx == nullptr)
        return R_CK_E_NULL;
    R_CK_GCM_STATE *s = state_of(ctx, state);
    R_CK_GCM_KEY *k = key_of(ctx);
    switch (id) {
    case R_CK_GCM_II_SET_IV:
        if (io == nullptr)
            return R_CK_E_NULL;
        return ri_gcm_set_iv(ctx, s, reinterpret_cast<const unsigned char *>(out), (unsigned)*io);
    case R_CK_GCM_II_COUNTER:
        if (out != nullptr)
            *out = s->phase == 2 ? s->ctr : s->ctr + 16;
        return 0;
    case R_CK_GCM_II_STATE:
        if (out != nullptr)
            *out = s;
        return 0;
    case R_CK_GCM_II_END_AAD: return end_aad(ctx, s);
    case R_CK_GCM_II_SET_AES: {
        const R_CK_CIPHER_IMPL *rec = reinterpret_cast<const R_CK_CIPHER_IMPL *>(out);
        // Only a CTR record with a 16-byte IV will do, because set_iv hands it a full counter
        // block.
        if (rec == nullptr || !(rec->flags & R_CK_IMPL_F_CTR) || rec->iv_len != 16)
            return R_CK_E_BAD_MODE;
        // The record is only noted here. Clearing both flags makes complete() false, so data and
        // tag requests are refused until ri_gcm_set_key builds the new inner context.
        k->kflags &= ~(R_CK_GCM_KF_AES | R_CK_GCM_KF_H);
        k->pending = rec;
        s->phase = 0;
        s->flags = (uint8_t)((s->flags & ~R_CK_GCM_F_TAG) | R_CK_GCM_F_NEED_S | R_CK_GCM_F_RESTART);
        return 0;
    }
    case R_CK_GCM_II_TAG: {
        if (s->phase == 0)
            return R_CK_E_NOT_KEYED;
        // Asking again returns the stored T, which keeps the length block from being hashed a
        // second time.
        if (!(s->flags & R_CK_GCM_F_TAG)) {
            const int rc = compute_tag(ctx, s);
            if (rc != 0)
                return rc;
        }
        if (io != nullptr)
            *io = 16;
        if (out != nullptr)
            memcpy(out, s->T, 16);
        return 0;
    }
    case 27:
    case 38:
        if (io != nullptr)
            *io = 16;
        return 0;
    case 31:
        if (out != nullptr)
            *out = const_cast<R_CK_CIPHER_IMPL *>(k->pending != nullptr ? k->pending : k->aes);
        return 0;
    default: return 0;
    }
}

}  // extern "C"
