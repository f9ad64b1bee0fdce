// The key-wrap cores: the key-wrap context and the RFC 3394, RFC 5649 and
// RFC 3211 (PWRI-KEK) implementations over a block-cipher record.
#include "crypto_kernel/keywrap/r_ck_keywrap.h"

#include <cstring>

#include "crypto_kernel/core/r_mem_int.h"

namespace {

// The unit of the two AES wraps: keys are handled in 8-byte halves of a 16-byte cipher block, and
// wrapped data is one semiblock longer than the padded key.
constexpr unsigned int kSemiblock = 8;
constexpr unsigned int kAesBlock = 16;
// Starting value of the integrity register when the context holds no IV. Wrap and unwrap both
// reach it through iv_of, so they agree without the caller setting anything.
constexpr unsigned char kDefaultIv[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};
// First half of the RFC 5649 integrity register; the other four bytes carry the key length in
// big-endian order. The padded wrap uses this constant even when the context has an IV set.
constexpr unsigned char kPadMagic[4] = {0xA6, 0x59, 0x59, 0xA6};
constexpr unsigned int kCipherDecrypt = 0;
constexpr unsigned int kCipherEncrypt = 1;

// 0 when the n bytes are equal, in time that does not depend on where they
// differ.
unsigned int ct_diff(const unsigned char *a, const unsigned char *b, size_t n)
{
    // Differences are gathered with OR and there is no early exit, so the running time depends on
    // n alone. The result is some nonzero value on a mismatch, not an ordering as memcmp gives.
    unsigned int d = 0;
    for (size_t i = 0; i < n; ++i)
        d |= static_cast<unsigned int>(a[i] ^ b[i]);
    return d;
}

void put_be32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t get_be32(const unsigned char *p)
{
    // Each byte is widened to uint32_t before the shift; a plain unsigned char would promote to
    // signed int, and a top byte of 0x80 or more would be shifted into the sign bit.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// A heap buffer from the context's memory object, wiped and freed on scope
// exit.
class Scratch {
public:
    // A constructor can't return a status, so a failed allocation or a zero length leaves get()
    // null and each user has to test it before touching the buffer. The memory object must outlive
    // the Scratch, as the destructor frees through it.
    Scratch(R_MEM *mem, unsigned int len) : mem_(mem), len_(len)
    {
        void *p = nullptr;
        if (len && r_mem_alloc(&p, len, mem, R_MEM_FLAG_ZERO) == 0)
            p_ = static_cast<unsigned char *>(p);
    }
    ~Scratch()
    {
        if (p_)
            ri_mem_clear_free(p_, len_, mem_);
    }
    // The destructor frees the buffer, so a copied object would free the same block twice.
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    unsigned char *get() const
    {
        return p_;
    }

private:
    R_MEM *mem_;
    unsigned int len_;
    unsigned char *p_ = nullptr;
};

// Cipher set-up: a fresh block-cipher context when the record changed or none
// exists, checked against what the key-wrap record needs, then the KEK loaded
// for the direction.
int cipher_setup(R_CK_KEYWRAP_CTX *ctx, bool pwri, int direction)
{
    if (!ctx->cipher)
        return R_CK_E_NOT_KEYED;
    R_CK_KW_STATE_DATA *s = ctx->state;
    // The cipher context is kept between calls and rebuilt only after a setter raised changed or
    // after the context was initialised afresh. The old one is freed and its pointer cleared
    // before the new record is checked, so a refusal below leaves no stale pointer for kw_cleanup
    // to free again.
    if (ctx->changed || !s->cipher) {
        if (s->cipher) {
            ri_cipher_ctx_free(s->cipher);
            s->cipher = nullptr;
        }
        const uint32_t flags = r_impl_get_field(ctx->cipher);
        const unsigned int block =
            static_cast<unsigned int>(r_ck_impl_query(ctx->cipher, nullptr, R_CK_II_GRANULARITY));
        // The PWRI wrap chains whole messages and needs CBC with a block of 8 to 16 bytes, the
        // upper limit matching the kAesBlock-sized stack buffers. The AES wraps do their own
        // chaining, so they need ECB and exactly 16 bytes.
        if (pwri) {
            if (!(flags & R_CK_IMPL_F_CBC) || block < kSemiblock || block > kAesBlock)
                return R_CK_KW_E_CIPHER;
        } else if (!(flags & R_CK_IMPL_F_ECB) || block != kAesBlock) {
            return R_CK_KW_E_CIPHER;
        }
        const int st = ri_cipher_ctx_new(&s->cipher, ctx->cipher, ctx->mem);
        if (st)
            return st;
        // Only the PWRI routines read block_len; the AES wraps work with the fixed kAesBlock.
        if (pwri)
            s->block_len = block;
        // Cleared only once the new context exists, so a failed set-up is tried again in full on
        // the next call.
        ctx->changed = 0;
    }
    if (!ctx->kek)
        return R_CK_E_NOT_KEYED;
    if (!pwri && ctx->kek_len < ctx->cipher->min_key_len)
        return R_CK_KW_E_KEY_SHORT;
    // The KEK is loaded on every call, not just after a change. That is why ri_kw_ctx_set_key need
    // not raise changed, and why one context can alternate between wrapping and unwrapping.
    const int st = ri_cipher_ctx_keyed_op(s->cipher, ctx->kek, ctx->kek_len, direction, 0);
    if (st == R_CK_E_BAD_LEN)
        return R_CK_KW_E_KEY_SHORT;
    return st;
}

// Picks the RFC 3394 initial value: the default when no IV is set, the context's own when it is
// exactly 8 bytes, otherwise null with a refusal in *st. The pointer is borrowed from the context
// or the constant and is not to be freed.
const unsigned char *iv_of(const R_CK_KEYWRAP_CTX *ctx, int *st)
{
    *st = 0;
    if (!ctx->iv_len)
        return kDefaultIv;
    if (ctx->iv_len != kSemiblock) {
        *st = R_CK_E_REFUSED;
        return nullptr;
    }
    return ctx->iv;
}

// The six passes of RFC 3394 section 2.2.1 over n semiblocks at r with the
// integrity register a.
int w_passes(R_CK_CIPHER_CTX *c, unsigned char a[8], unsigned char *r, unsigned int n)
{
    unsigned char b[kAesBlock];
    int st = 0;
    // The break below leaves only the inner loop; the !st test here is what stops the remaining
    // passes after a cipher failure.
    for (unsigned int j = 0; j <= 5 && !st; ++j) {
        for (unsigned int i = 1; i <= n; ++i) {
            std::memcpy(b, a, 8);
            std::memcpy(b + 8, r + 8 * (i - 1), 8);
            if ((st = ri_cipher_ctx_process(c, b, b, kAesBlock)) != 0)
                break;
            // The step number runs from 1 to 6n without a gap: with n = 2 the first pass uses 1
            // and 2 and the last uses 11 and 12. A 32-bit byte length keeps n below 2^29, so 6n
            // fits in 32 bits, and XORing only the low half of the 64-bit register is enough.
            const uint32_t t = n * j + i;
            std::memcpy(a, b, 8);
            put_be32(a + 4, get_be32(a + 4) ^ t);
            std::memcpy(r + 8 * (i - 1), b + 8, 8);
        }
    }
    r_mem_cleanse(b, sizeof b);
    return st;
}

// The inverse passes of RFC 3394 section 2.2.2.
int w_inverse(R_CK_CIPHER_CTX *c, unsigned char a[8], unsigned char *r, unsigned int n)
{
    unsigned char b[kAesBlock];
    int st = 0;
    // j is signed so that the loop can end by going below zero; an unsigned counter would wrap and
    // never fail j >= 0.
    for (int j = 5; j >= 0 && !st; --j) {
        for (unsigned int i = n; i >= 1; --i) {
            // Steps are undone in exactly the reverse order, starting at t = 6n (12 for n = 2) and
            // ending at 1. Here t is XORed in before the cipher call, where w_passes does it
            // afterwards.
            const uint32_t t = n * static_cast<uint32_t>(j) + i;
            std::memcpy(b, a, 8);
            put_be32(b + 4, get_be32(b + 4) ^ t);
            std::memcpy(b + 8, r + 8 * (i - 1), 8);
            if ((st = ri_cipher_ctx_process(c, b, b, kAesBlock)) != 0)
                break;
            std::memcpy(a, b, 8);
            std::memcpy(r + 8 * (i - 1), b + 8, 8);
        }
    }
    r_mem_cleanse(b, sizeof b);
    return st;
}

// ---- RFC 3394 ----

int aeskw_init(R_CK_KEYWRAP_CTX *ctx)
{
    ctx->state->cipher = nullptr;
    return 0;
}

// RFC 3394 wraps two semiblocks at least: a single block run through the
// six passes is read by no peer, so it is refused in both directions.
int aeskw_wrap(R_CK_KEYWRAP_CTX *ctx, unsigned char *out, unsigned int *out_len, unsigned int cap,
               const unsigned char *in, unsigned int len)
{
    // Checked before the size query, so a query with an unusable length fails too instead of
    // returning a size.
    if (len < 2 * kSemiblock || len % kSemiblock)
        return R_CK_E_BAD_LEN;
    if (!out_len)
        return R_CK_E_NULL;
    // A null output is a size query: it needs neither cipher nor KEK, since the result is just the
    // input plus one semiblock.
    if (!out) {
        *out_len = len + kSemiblock;
        return 0;
    }
    if (cap < kAesBlock || cap < len + kSemiblock)
        return R_CK_E_BUF_SMALL;
    int st = 0;
    const unsigned char *iv = iv_of(ctx, &st);
    if (st)
        return st;
    if ((st = cipher_setup(ctx, false, kCipherEncrypt)) != 0)
        return st;
    unsigned char a[8];
    std::memcpy(a, iv, 8);
    // memmove, because the caller may wrap in place and the key then shifts up by 8 bytes within
    // the same buffer. The first 8 bytes stay free for the register, which is stored after the
    // passes.
    std::memmove(out + 8, in, len);
    st = w_passes(ctx->state->cipher, a, out + 8, len / 8);
    std::memcpy(out, a, 8);
    // The output area held the plain key before the passes ran, so on failure it is wiped and not
    // left half processed.
    if (st) {
        r_mem_cleanse(out, len + kSemiblock);
        return st;
    }
    *out_len = len + kSemiblock;
    return 0;
}

// Recovers the key and the register with w_inverse, then compares the register with the IV. A
// mismatch is not an error status: the call returns 0 with *valid at 0 and out untouched, though
// *out_len is set, so callers must test *valid. Returns for bad arguments come before *valid is
// written.
int aeskw_unwrap(R_CK_KEYWRAP_CTX *ctx, unsigned char *out, unsigned int *out_len, unsigned int cap,
                 const unsigned char *in, unsigned int len, int *valid)
{
    // The smallest input is 24 bytes: the register and the two semiblocks that aeskw_wrap requires
    // at least.
    if (len < kAesBlock + kSemiblock || len % kSemiblock)
        return R_CK_E_BAD_LEN;
    if (!out_len)
        return R_CK_E_NULL;
    if (!out) {
        *out_len = len - kSemiblock;
        return 0;
    }
    if (cap < kSemiblock || cap < len - kSemiblock)
        return R_CK_E_BUF_SMALL;
    if (!valid)
        return R_CK_E_NULL;
    *valid = 0;
    int st = 0;
    const unsigned char *iv = iv_of(ctx, &st);
    if (st)
        return st;
    if ((st = cipher_setup(ctx, false, kCipherDecrypt)) != 0)
        return st;
    // The key data is recovered in a buffer of our own: nothing unverified
    // reaches the caller's area.
    Scratch r(ctx->mem, len - kSemiblock);
    if (!r.get())
        return R_CK_E_ALLOC;
    unsigned char a[8];
    std::memcpy(a, in, 8);
    std::memcpy(r.get(), in + 8, len - kSemiblock);
    if ((st = w_inverse(ctx->state->cipher, a, r.get(), (len - kSemiblock) / 8)) != 0)
        return st;
    *out_len = len - kSemiblock;
    // Only this comparison lets the key out; until it matches, the plaintext stays in the scratch
    // buffer, which is wiped on every return path.
    if (ct_diff(a, iv, 8) == 0) {
        std::memcpy(out, r.get(), len - kSemiblock);
        *valid = 1;
    }
    return 0;
}

// ---- RFC 5649 ----

unsigned int kwp_wrapped_len(unsigned int m)
{
    // Rounds the key up to whole semiblocks and adds one for the register: 8 gives 16, 9 gives 24,
    // 20 gives 32. The limit of 0xFFFFFFF0 that aeskwp_wrap sets on m keeps the sums from wrapping
    // round.
    return m <= 8 ? kAesBlock : ((m + 7) / 8) * 8 + kSemiblock;
}

// Wraps a key of any byte length from 1 up by zero-padding it and storing its true length in the
// register, so that unwrap can cut the padding off. The context's IV plays no part.
int aeskwp_wrap(R_CK_KEYWRAP_CTX *ctx, unsigned char *out, unsigned int *out_len, unsigned int cap,
                const unsigned char *in, unsigned int m)
{
    // The RFC asks for at least one byte of key; an empty key is refused.
    if (m == 0 || m > 0xFFFFFFF0u)
        return R_CK_E_BAD_LEN;
    if (!out_len)
        return R_CK_E_NULL;
    const unsigned int w = kwp_wrapped_len(m);
    if (!out) {
        *out_len = w;
        return 0;
    }
    if (cap < kAesBlock || cap < w)
        return R_CK_E_BUF_SMALL;
    int st = cipher_setup(ctx, false, kCipherEncrypt);
    if (st)
        return st;
    unsigned char a[8];
    std::memcpy(a, kPadMagic, 4);
    put_be32(a + 4, m);
    // Zero-padded key after the integrity register, built in the output.
    std::memmove(out + 8, in, m);
    // The padding is 0 to 7 bytes: a 20-byte key has w = 32 and gets 32 - 8 - 20 = 4 zeros. Unwrap
    // checks that they are zero.
    std::memset(out + 8 + m, 0, w - 8 - m);
    // A key of up to 8 bytes makes one cipher block together with the register and is encrypted
    // directly; the six passes are used from two semiblocks up. aeskwp_unwrap makes the same
    // choice by testing for a 16-byte input.
    if (m <= 8) {
        std::memcpy(out, a, 8);
        st = ri_cipher_ctx_process(ctx->state->cipher, out, out, kAesBlock);
    } else {
        st = w_passes(ctx->state->cipher, a, out + 8, (w - 8) / 8);
        std::memcpy(out, a, 8);
    }
    if (st) {
        r_mem_cleanse(out, w);
        return st;
    }
    *out_len = w;
    return 0;
}

// Undoes aeskwp_wrap and judges the marker, the length and the padding together. A failed check
// returns 0 with *valid and *out_len both 0, so the status alone does not tell success.
int aeskwp_unwrap(R_CK_KEYWRAP_CTX *ctx, unsigned char *out, unsigned int *out_len, unsigned int cap,
                  const unsigned char *in, unsigned int len, int *valid)
{
    if (len < kAesBlock || len % kSemiblock)
        return R_CK_E_BAD_LEN;
    if (!out_len)
        return R_CK_E_NULL;
    // The size query gives an upper bound, as the true length is known only after decryption; the
    // final *out_len can be up to 7 bytes less. The capacity check below asks for this bound as
    // well.
    if (!out) {
        *out_len = len - kSemiblock;
        return 0;
    }
    if (!valid)
        return R_CK_E_NULL;
    if (cap < kSemiblock || cap < len - kSemiblock)
        return R_CK_E_BUF_SMALL;
    *valid = 0;
    int st = cipher_setup(ctx, false, kCipherDecrypt);
    if (st)
        return st;
    const unsigned int plen = len - kSemiblock;
    // Sized by len and not plen: in the one-block case all 16 decrypted bytes land here before the
    // register is split off.
    Scratch r(ctx->mem, len);
    if (!r.get())
        return R_CK_E_ALLOC;
    unsigned char a[8];
    if (len == kAesBlock) {
        if ((st = ri_cipher_ctx_process(ctx->state->cipher, r.get(), in, kAesBlock)) != 0)
            return st;
        std::memcpy(a, r.get(), 8);
        std::memmove(r.get(), r.get() + 8, 8);
    } else {
        std::memcpy(a, in, 8);
        std::memcpy(r.get(), in + 8, plen);
        if ((st = w_inverse(ctx->state->cipher, a, r.get(), plen / 8)) != 0)
            return st;
    }
    const uint32_t l = get_be32(a + 4);
    const unsigned int n = plen / 8;
    unsigned int bad = ct_diff(a, kPadMagic, 4);
    // The stated length must end inside the last semiblock, or the padding would exceed 7 bytes.
    // With plen = 24, n is 3 and l may be 17 to 24. The test also keeps the padding loop and the
    // final copy within the buffer.
    const bool len_ok = l > 8u * (n - 1) && l <= 8u * n;
    bad |= len_ok ? 0u : 1u;
    // The padding is read only when the length is plausible, since l is its start index. For l =
    // 20 and plen = 24 bytes 20 to 23 are ORed together, and one nonzero byte fails the unwrap.
    if (len_ok) {
        // The padding bytes after the key must all be zero.
        unsigned int pad = 0;
        for (unsigned int i = l; i < plen; ++i)
            pad |= r.get()[i];
        bad |= pad;
    }
    if (bad == 0) {
        std::memcpy(out, r.get(), l);
        *out_len = l;
        *valid = 1;
    } else {
        *out_len = 0;
    }
    return 0;
}

// ---- RFC 3211 ----

int pwri_init(R_CK_KEYWRAP_CTX *ctx)
{
    // Clears the random source too, so it has to be supplied again through pwri_ctrl whenever
    // ri_kw_ctx_new has set up the context.
    ctx->state->cipher = nullptr;
    ctx->state->random = nullptr;
    return 0;
}

// One CBC run over buf in place. The IV is handed to the cipher context on each call, so a run
// never continues the chaining of the one before; the direction is the one cipher_setup loaded.
int pwri_cbc(R_CK_KEYWRAP_CTX *ctx, const unsigned char *iv, unsigned char *buf, unsigned int len)
{
    R_CK_CIPHER_CTX *c = ctx->state->cipher;
    const int st = r_impl_call_sixth_op(c, nullptr, iv, ctx->state->block_len, 0);
    return st ? st : ri_cipher_ctx_process(c, buf, buf, len);
}

// Builds a block of length byte, three check bytes, key and random padding, then encrypts it twice
// with CBC. The second run starts from the last block of the first, which makes every output block
// depend on the whole input.
int pwri_wrap(R_CK_KEYWRAP_CTX *ctx, unsigned char *out, unsigned int *out_len, unsigned int cap,
              const unsigned char *in, unsigned int k)
{
    if (!ctx->iv_len)
        return R_CK_E_REFUSED;
    if (!out_len || !in)
        return R_CK_E_NULL;
    if (k < 16 || k > 32)
        return R_CK_E_REFUSED;
    // Set-up comes before the size query here, unlike in the AES wraps, because the result depends
    // on the cipher's block length. A query therefore needs the cipher, KEK and IV in place, but
    // not yet the random source.
    int st = cipher_setup(ctx, true, kCipherEncrypt);
    if (st)
        return st;
    const unsigned int b = ctx->state->block_len;
    if (ctx->iv_len != b)
        return R_CK_E_REFUSED;
    // Four header bytes plus the key, rounded up to whole blocks: k = 24 with b = 8 gives 28, so
    // 32; k = 16 with b = 16 gives 20, so 32.
    unsigned int w = ((k + 4 + b - 1) / b) * b;
    if (w < 2 * b)
        w = 2 * b;
    if (!out) {
        *out_len = w;
        return 0;
    }
    if (cap < w)
        return R_CK_E_REFUSED;
    if (!ctx->state->random || !ctx->state->random->generate)
        return R_CK_E_NOT_KEYED;
    // The key is moved first, since in may overlap out and the header bytes would overwrite it.
    // The check bytes are then computed from its new place, as complements of the first three key
    // bytes.
    std::memmove(out + 4, in, k);
    out[0] = static_cast<unsigned char>(k);
    out[1] = static_cast<unsigned char>(~out[4]);
    out[2] = static_cast<unsigned char>(~out[5]);
    out[3] = static_cast<unsigned char>(~out[6]);
    unsigned int got = 0;
    const unsigned int pad = w - k - 4;
    st = ctx->state->random->generate(ctx->state->random->arg, out + k + 4, pad, &got);
    // A source that reports success but delivers fewer bytes counts as a failure; otherwise
    // leftover buffer contents would be encrypted as padding.
    if (st == 0 && got != pad)
        st = R_CK_KW_E_SHORT_RANDOM;
    if (st == 0)
        st = pwri_cbc(ctx, ctx->iv, out, w);
    if (st == 0) {
        unsigned char last[kAesBlock];
        // The block is copied out because the second run overwrites it in place while it also
        // serves as that run's IV.
        std::memcpy(last, out + w - b, b);
        st = pwri_cbc(ctx, last, out, w);
    }
    if (st) {
        r_mem_cleanse(out, w);
        return st;
    }
    *out_len = w;
    return 0;
}

// Reverses the two CBC runs in a stack buffer and tests the length and check bytes. With a null
// out it still does the full decryption and reports the key's exact length. A failed check gives
// status 0 with *valid 0 and leaves *out_len alone.
int pwri_unwrap(R_CK_KEYWRAP_CTX *ctx, unsigned char *out, unsigned int *out_len, unsigned int cap,
                const unsigned char *in, unsigned int len, int *valid)
{
    if (!ctx->iv_len)
        return R_CK_E_REFUSED;
    if (!out_len || !valid || !in)
        return R_CK_E_NULL;
    *valid = 0;
    int st = cipher_setup(ctx, true, kCipherDecrypt);
    if (st)
        return st;
    const unsigned int b = ctx->state->block_len;
    if (ctx->iv_len != b)
        return R_CK_E_REFUSED;
    // At least two whole blocks are needed, because the last is decrypted with the one before it
    // as IV. The upper limit is the size of the stack buffer.
    if (len % b || len <= b || len > R_CK_KW_PWRI_MAX)
        return R_CK_E_REFUSED;
    unsigned char tmp[R_CK_KW_PWRI_MAX];
    unsigned char iv[kAesBlock];
    const unsigned int n = len / b;
    // The last block with the one before it as IV gives the IV of the first
    // n - 1 blocks; then the whole result is decrypted with the real IV.
    std::memcpy(tmp, in, len);
    // With b = 8 and len = 24, block 2 is decrypted using block 1 as IV, which yields the last
    // block of the first encryption run. That block is the IV the second run began with, so blocks
    // 0 and 1 can follow.
    st = pwri_cbc(ctx, tmp + (n - 2) * b, tmp + (n - 1) * b, b);
    if (st == 0) {
        std::memcpy(iv, tmp + (n - 1) * b, b);
        st = pwri_cbc(ctx, iv, tmp, (n - 1) * b);
    }
    if (st == 0)
        st = pwri_cbc(ctx, ctx->iv, tmp, len);
    if (st == 0) {
        const unsigned int k = tmp[0];
        unsigned int bad = (k < 16 || k > len - 4) ? 1u : 0u;
        // A key byte XORed with its complement gives 0xFF, so each term is zero only when check
        // byte and key byte match. The three are ORed so that all of them are evaluated.
        bad |= static_cast<unsigned char>(tmp[1] ^ tmp[4] ^ 0xFF) | static_cast<unsigned char>(tmp[2] ^ tmp[5] ^ 0xFF) |
               static_cast<unsigned char>(tmp[3] ^ tmp[6] ^ 0xFF);
        if (bad == 0) {
            if (out && cap < k) {
                st = R_CK_E_REFUSED;
            } else {
                if (out)
                    std::memcpy(out, tmp + 4, k);
                *out_len = k;
                *valid = 1;
            }
        }
    }
    r_mem_cleanse(tmp, sizeof tmp);
    r_mem_cleanse(iv, sizeof iv);
    return st;
}

// Keeps only the pointer, so the random source must stay alive as long as the context may wrap.
// Commands other than this one are accepted and ignored with status 0.
int pwri_ctrl(const R_CK_KEYWRAP_IMPL *, R_CK_KEYWRAP_CTX *ctx, int cmd, void *, void *value)
{
    if (cmd == R_CK_KW_CMD_SET_RANDOM)
        ctx->state->random = static_cast<const R_CK_KW_RANDOM *>(value);
    return 0;
}

int no_ctrl(const R_CK_KEYWRAP_IMPL *, R_CK_KEYWRAP_CTX *, int, void *, void *)
{
    return 0;
}

// Runs both when a context is freed and when it is set up again. Clearing the pointer makes a
// second call do nothing. The random source is borrowed and is left alone.
void kw_cleanup(R_CK_KEYWRAP_CTX *ctx)
{
    if (ctx->state && ctx->state->cipher) {
        ri_cipher_ctx_free(ctx->state->cipher);
        ctx->state->cipher = nullptr;
    }
}

const unsigned char kOidAesWrap[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x05};
const unsigned char kOidAesWrapPad[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x08};
const unsigned char kOidPwriKek[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x03, 0x09};

// The initialisers are positional and must follow the member order of R_CK_KEYWRAP_IMPL. All three
// records give the same state size, so a context made for one can be set up again for another
// without a new allocation.
const R_CK_KEYWRAP_IMPL kRfc3394 = {
    "rfc3394 aeskw", sizeof kOidAesWrap,         kOidAesWrap,     aeskw_init, aeskw_wrap, aeskw_unwrap, no_ctrl,
    kw_cleanup,      sizeof(R_CK_KW_STATE_DATA), R_CK_KW_F_CIPHER};
const R_CK_KEYWRAP_IMPL kRfc5649 = {
    "rfc5649 aeskw", sizeof kOidAesWrapPad,      kOidAesWrapPad,  aeskw_init, aeskwp_wrap, aeskwp_unwrap, no_ctrl,
    kw_cleanup,      sizeof(R_CK_KW_STATE_DATA), R_CK_KW_F_CIPHER};
const R_CK_KEYWRAP_IMPL kRfc3211 = {"rfc3211 pwri_kek",
                                    sizeof kOidPwriKek,
                                    kOidPwriKek,
                                    pwri_init,
                                    pwri_wrap,
                                    pwri_unwrap,
                                    pwri_ctrl,
                                    kw_cleanup,
                                    sizeof(R_CK_KW_STATE_DATA),
                                    R_CK_KW_F_CIPHER | R_CK_KW_F_GEN_IV | R_CK_KW_F_RANDOM};

void drop_copy(unsigned char **p, unsigned int *len, R_MEM *mem)
{
    if (*p)
        ri_mem_clear_free(*p, *len, mem);
    *p = nullptr;
    *len = 0;
}

// Replaces a stored value with a private copy. The old one is wiped and freed first, so a failed
// allocation leaves the slot empty and not with its former value. A zero length simply clears the
// slot; for the IV that brings RFC 3394 back to its default and makes the PWRI wrap refuse.
int set_copy(R_CK_KEYWRAP_CTX *ctx, unsigned char **p, unsigned int *plen, const unsigned char *v, unsigned int len)
{
    if (!ctx || (!v && len))
        return R_CK_E_NULL;
    drop_copy(p, plen, ctx->mem);
    if (!len)
        return 0;
    void *block = nullptr;
    const int st = r_mem_alloc(&block, len, ctx->mem, 0);
    if (st)
        return st;
    std::memcpy(block, v, len);
    *p = static_cast<unsigned char *>(block);
    *plen = len;
    return 0;
}

constexpr uint32_t kCtxAllocated = 0x1u;

}  // namespace

extern "C" {

const R_CK_KEYWRAP_IMPL *ri_impl_rfc3394_aeskw(void)
{
    return &kRfc3394;
}
const R_CK_KEYWRAP_IMPL *ri_impl_rfc5649_aeskw(void)
{
    return &kRfc5649;
}
const R_CK_KEYWRAP_IMPL *ri_impl_rfc3211_pwri_kek(void)
{
    return &kRfc3211;
}

// Creates a context or sets an existing one up again for another record. A block that is large
// enough is reused with its own memory object; otherwise a new one is allocated. A null impl gives
// a context that wrap, unwrap and ctrl refuse with R_CK_E_NO_METHOD.
int ri_kw_ctx_new(R_CK_KEYWRAP_CTX **pctx, const R_CK_KEYWRAP_IMPL *impl, R_MEM *mem)
{
    if (!pctx)
        return R_CK_E_NULL;
    R_CK_KEYWRAP_CTX *old = *pctx;
    if (!mem && old)
        mem = old->mem;
    const unsigned int size = sizeof(R_CK_KEYWRAP_CTX) + (impl ? impl->state_size : 0);
    R_CK_KEYWRAP_CTX *ctx = nullptr;
    if (old && old->alloc_size >= size) {
        // The old record's cleanup must run before the state is zeroed below, or the cipher
        // context it points to would be lost unfreed.
        if (old->impl && old->impl->cleanup)
            old->impl->cleanup(old);
        drop_copy(&old->kek, &old->kek_len, old->mem);
        drop_copy(&old->iv, &old->iv_len, old->mem);
        ctx = old;
    } else {
        if (!mem)
            return R_CK_E_NO_MEM_OBJ;
        void *block = nullptr;
        const int st = r_mem_alloc(&block, size, mem, R_MEM_FLAG_ZERO);
        if (st)
            return st;
        // The old context is freed only after the allocation succeeded, so on failure the caller's
        // pointer still refers to a usable context.
        if (old)
            ri_kw_ctx_free(old);
        ctx = static_cast<R_CK_KEYWRAP_CTX *>(block);
        ctx->alloc_size = size;
        ctx->flags = kCtxAllocated;
        ctx->mem = mem;
        *pctx = ctx;
    }
    ctx->impl = impl;
    if (!impl)
        return 0;
    ctx->kek_len = 0;
    ctx->iv_len = 0;
    // The state lies directly behind the context in the same block, which is why size covers both
    // and the state is never freed separately.
    ctx->state = reinterpret_cast<R_CK_KW_STATE_DATA *>(ctx + 1);
    std::memset(ctx->state, 0, impl->state_size);
    return impl->init ? impl->init(ctx) : 0;
}

void ri_kw_ctx_free(R_CK_KEYWRAP_CTX *ctx)
{
    if (!ctx)
        return;
    if (ctx->impl && ctx->impl->cleanup)
        ctx->impl->cleanup(ctx);
    R_MEM *mem = ctx->mem;
    drop_copy(&ctx->kek, &ctx->kek_len, mem);
    drop_copy(&ctx->iv, &ctx->iv_len, mem);
    // The flag, size and memory object are read out first, because the wipe clears the very fields
    // that the release needs.
    const bool allocated = ctx->flags & kCtxAllocated;
    const unsigned int size = ctx->alloc_size;
    r_mem_cleanse(ctx, size);
    if (allocated)
        r_mem_free(ctx, mem);
}

int ri_kw_ctx_set_cipher(R_CK_KEYWRAP_CTX *ctx, const R_CK_CIPHER_IMPL *cipher)
{
    if (!ctx)
        return R_CK_E_NULL;
    // The record is borrowed and not examined here; an unsuitable cipher is reported by the next
    // wrap or unwrap, when cipher_setup sees changed.
    ctx->cipher = cipher;
    ctx->changed = 1;
    return 0;
}

int ri_kw_ctx_set_aux(R_CK_KEYWRAP_CTX *ctx, const void *aux)
{
    if (!ctx)
        return R_CK_E_NULL;
    ctx->aux = aux;
    ctx->changed = 1;
    return 0;
}

int ri_kw_ctx_set_key(R_CK_KEYWRAP_CTX *ctx, const unsigned char *key, unsigned int len)
{
    return set_copy(ctx, &ctx->kek, &ctx->kek_len, key, len);
}

int ri_kw_ctx_set_iv(R_CK_KEYWRAP_CTX *ctx, const unsigned char *iv, unsigned int len)
{
    return set_copy(ctx, &ctx->iv, &ctx->iv_len, iv, len);
}

int ri_kw_ctx_wrap(R_CK_KEYWRAP_CTX *ctx, unsigned char *out, unsigned int *out_len, unsigned int cap,
                   const unsigned char *in, unsigned int len)
{
    if (!ctx)
        return R_CK_E_NULL;
    if (!ctx->impl || !ctx->impl->wrap)
        return R_CK_E_NO_METHOD;
    return ctx->impl->wrap(ctx, out, out_len, cap, in, len);
}

int ri_kw_ctx_unwrap(R_CK_KEYWRAP_CTX *ctx, unsigned char *out, unsigned int *out_len, unsigned int cap,
                     const unsigned char *in, unsigned int len, int *valid)
{
    if (!ctx)
        return R_CK_E_NULL;
    if (!ctx->impl || !ctx->impl->unwrap)
        return R_CK_E_NO_METHOD;
    return ctx->impl->unwrap(ctx, out, out_len, cap, in, len, valid);
}

int ri_kw_ctx_ctrl(R_CK_KEYWRAP_CTX *ctx, int cmd, void *arg, void *value)
{
    if (!ctx)
        return R_CK_E_NULL;
    if (!ctx->impl)
        return R_CK_E_NO_METHOD;
    // The name is answered here for every record, so the records' own ctrl routines never see this
    // command. The string belongs to the record and must not be freed.
    if (cmd == R_CK_KW_CMD_NAME) {
        if (!value)
            return R_CK_E_NULL;
        *static_cast<const char **>(value) = ctx->impl->name;
        return 0;
    }
    if (!ctx->impl->ctrl)
        return R_CK_E_NO_ITEM;
    return ctx->impl->ctrl(ctx->impl, ctx, cmd, arg, value);
}

}  // extern "C"
