// Block-cipher paddings: PKCS #5, ISO 10126 and CBC ciphertext stealing
// (the last two blocks always swapped), run through a cipher context.
#include <cstring>

#include "crypto_kernel/cipher/r_ck_impl.h"
#include "crypto_kernel/core/r_mem_int.h"

namespace {

// Pads, unpads and ciphertext-steals the end of a message while driving the block cipher of a
// context. Callers come in through ri_padding_pad, ri_padding_pad_state or ri_padding_unpad, which
// dispatch through a padding record to one scheme. The PKCS #5 and ISO 10126 entries check the
// mode and share pad_common and unpad_common; both stealing entries meet in ri_cts_final. The
// chaining state passed along is advanced by each cipher call, so whole blocks must go through
// before the final ones.
inline uint32_t block_of(R_CK_CIPHER_CTX *ctx)
{
    return ctx->impl->granularity;
}
inline bool ecb_or_cbc(R_CK_CIPHER_CTX *ctx)
{
    return (ctx->impl->flags & (R_CK_IMPL_F_ECB | R_CK_IMPL_F_CBC)) != 0;
}

// Runs the whole blocks straight from the input, then builds the last block in a local buffer and
// runs it separately. One to b bytes are added: with b = 16, 20 bytes of input give whole = 16, r
// = 4, v = 12 and 32 bytes out, while 32 bytes gain a full block of padding and give 48.
int pad_common(R_CK_CIPHER_CTX *ctx, R_CK_RANDOM_SOURCE *rnd, unsigned char *out, unsigned int *out_len,
               unsigned int capacity, const unsigned char *in, unsigned int in_len, void *state, bool random_fill)
{
    const uint32_t b = block_of(ctx);
    // The local block buffer holds 32 bytes, so a larger granularity cannot be handled, and zero
    // would divide by zero below.
    if (b == 0 || b > 32)
        return R_CK_E_BAD_MODE;
    const uint32_t whole = in_len / b * b;
    const uint32_t r = in_len - whole;
    // Checked before the first cipher call, so a short buffer leaves the chaining state unmoved
    // and the call can be repeated.
    if (capacity < whole + b)
        return R_CK_E_BUF_SMALL;
    int st = whole ? ri_cipher_ctx_process_state(ctx, out, in, whole, state) : 0;
    if (st)
        return st;
    unsigned char last[32];
    std::memcpy(last, in + whole, r);
    const unsigned char v = static_cast<unsigned char>(b - r);
    // Random filling leaves the last byte for the count: r = 4 and b = 16 take 11 random bytes and
    // then the value 12. With r = 15 nothing is wanted and the generator is not called.
    if (random_fill) {
        const unsigned int want = b - r - 1;
        unsigned int got = 0;
        if (want) {
            if (!rnd || !rnd->generate || rnd->generate(rnd->random, last + r, &got, want) != 0 || got != want) {
                r_mem_cleanse(last, sizeof last);
                return R_CK_E_FAILED;
            }
        }
        last[b - 1] = v;
    } else {
        std::memset(last + r, v, b - r);
    }
    st = ri_cipher_ctx_process_state(ctx, out + whole, last, b, state);
    r_mem_cleanse(last, sizeof last);
    if (st)
        return st;
    *out_len = whole + b;
    return 0;
}

// Decrypts all but the last block into the output and the last one into a local buffer, so that
// its pad can be examined before its data is copied out. A refused pad leaves *out_len unset here,
// though the earlier blocks are already in out.
int unpad_common(R_CK_CIPHER_CTX *ctx, unsigned char *out, unsigned int *out_len, unsigned int capacity,
                 const unsigned char *in, unsigned int in_len, void *state, bool check_all)
{
    const uint32_t b = block_of(ctx);
    if (b == 0 || b > 32)
        return R_CK_E_BAD_MODE;
    if (in_len % b)
        return R_CK_E_BAD_LEN;
    // The zero test also keeps in_len - b from wrapping. Only room for the blocks before the last
    // is demanded now, because the length of the pad is not known until it is decrypted.
    if (in_len == 0 || capacity < in_len - b)
        return R_CK_E_BUF_SMALL;
    const uint32_t head = in_len - b;
    unsigned char last[32];
    std::memcpy(last, in + head, b);
    int st = head ? ri_cipher_ctx_process_state(ctx, out, in, head, state) : 0;
    if (st == 0)
        st = ri_cipher_ctx_process_state(ctx, last, last, b, state);
    if (st) {
        r_mem_cleanse(last, sizeof last);
        return st;
    }
    const uint32_t v = last[b - 1];
    // Check the pad value and, for PKCS #5, every pad byte without an early
    // exit on the data.
    uint32_t bad = (v == 0) | (v > b);
    // The loop start b - v is valid only for v from 1 to b, hence the test of bad first.
    // Differences are gathered in acc, so one wrong byte anywhere in the pad makes it nonzero.
    if (check_all && !bad) {
        unsigned char acc = 0;
        for (uint32_t i = b - v; i < b; ++i)
            acc |= static_cast<unsigned char>(last[i] ^ v);
        bad |= acc != 0;
    }
    if (bad) {
        r_mem_cleanse(last, sizeof last);
        return R_CK_E_BAD_PADDING;
    }
    // Now the exact need is known: 32 bytes in with b = 16 and v = 12 leave 4 bytes after the
    // first 16, so a capacity of 20 is enough.
    if (capacity - head < b - v) {
        r_mem_cleanse(last, sizeof last);
        return R_CK_E_BUF_SMALL;
    }
    std::memcpy(out + head, last, b - v);
    r_mem_cleanse(last, sizeof last);
    *out_len = in_len - v;
    return 0;
}

// Each record binds a name to its pad and unpad entries. For stealing, the pad slot encrypts and
// the unpad slot decrypts, so callers can treat it like a padding although it adds no bytes.
const R_CK_PADDING kPkcs5 = {"pkcs5", 0, 0x00030004, ri_pkcs5_pad, ri_pkcs5_unpad};
const R_CK_PADDING kIso10126 = {"iso10126", 5, 0x00020000, ri_iso10126_pad, ri_iso10126_unpad};
const R_CK_PADDING kCts = {"cts", 2, 0x00030000, ri_cts_encrypt_final, ri_cts_decrypt_final};

}  // namespace

extern "C" {

const R_CK_PADDING *ri_impl_pkcs5(void)
{
    return &kPkcs5;
}
const R_CK_PADDING *ri_impl_iso10126(void)
{
    return &kIso10126;
}
const R_CK_PADDING *ri_impl_cts(void)
{
    return &kCts;
}

// Identifier 4 reduces one flag bit to 0 or 1, while 1 and 2 give the stored words. An unknown
// identifier leaves *out untouched.
int ri_padding_get_info(const R_CK_PADDING *pad, int id, int32_t *out)
{
    if (!pad || !out)
        return R_CK_E_NULL;
    switch (id) {
    case 1: *out = static_cast<int32_t>(pad->flags); return 0;
    case 2: *out = static_cast<int32_t>(pad->mode); return 0;
    case 4: *out = (pad->flags & R_CK_PAD_F_Q4) ? 1 : 0; return 0;
    default: return R_CK_E_UNKNOWN_Q;
    }
}

// The generator's own status is passed through. A caller must also compare *produced with the
// length it asked for, as pad_common does.
int ri_ck_random_fill(void *random_source, unsigned char *buf, unsigned int *produced, unsigned int len)
{
    auto *src = static_cast<R_CK_RANDOM_SOURCE *>(random_source);
    if (!src || !src->generate)
        return R_CK_E_NULL;
    return src->generate(src->random, buf, produced, len);
}

// A null state selects the context's own chaining state; any other lets the caller run the padding
// on a state kept elsewhere. The data pointers are not checked here.
int ri_padding_pad_state(const R_CK_PADDING *pad, R_CK_CIPHER_CTX *ctx, void *random, unsigned char *out,
                         unsigned int *out_len, unsigned int capacity, const unsigned char *in, unsigned int in_len,
                         unsigned int flags, void *state)
{
    if (!pad || !ctx || !out_len)
        return R_CK_E_NULL;
    return pad->pad(ctx, random, out, out_len, capacity, in, in_len, flags, state ? state : ctx->state);
}

int ri_padding_pad(const R_CK_PADDING *pad, R_CK_CIPHER_CTX *ctx, void *random, unsigned char *out,
                   unsigned int *out_len, unsigned int capacity, const unsigned char *in, unsigned int in_len,
                   unsigned int flags)
{
    return ri_padding_pad_state(pad, ctx, random, out, out_len, capacity, in, in_len, flags, nullptr);
}

int ri_padding_unpad(const R_CK_PADDING *pad, R_CK_CIPHER_CTX *ctx, unsigned char *out, unsigned int *out_len,
                     unsigned int capacity, const unsigned char *in, unsigned int in_len, unsigned int flags)
{
    if (!pad || !ctx || !out_len)
        return R_CK_E_NULL;
    return pad->unpad(ctx, out, out_len, capacity, in, in_len, flags, ctx->state);
}

// The random source is accepted only to fit the shared signature; with random_fill false it is not
// used.
int ri_pkcs5_pad(R_CK_CIPHER_CTX *ctx, void *random, unsigned char *out, unsigned int *out_len, unsigned int capacity,
                 const unsigned char *in, unsigned int in_len, unsigned int, void *state)
{
    if (!ecb_or_cbc(ctx))
        return R_CK_E_BAD_MODE;
    return pad_common(ctx, static_cast<R_CK_RANDOM_SOURCE *>(random), out, out_len, capacity, in, in_len, state, false);
}

int ri_pkcs5_unpad(R_CK_CIPHER_CTX *ctx, unsigned char *out, unsigned int *out_len, unsigned int capacity,
                   const unsigned char *in, unsigned int in_len, unsigned int, void *state)
{
    if (!ecb_or_cbc(ctx))
        return R_CK_E_BAD_MODE;
    return unpad_common(ctx, out, out_len, capacity, in, in_len, state, true);
}

// Needs CBC, where PKCS #5 also takes ECB. The output length is zeroed first, so every failure
// reports no output.
int ri_iso10126_pad(R_CK_CIPHER_CTX *ctx, void *random, unsigned char *out, unsigned int *out_len,
                    unsigned int capacity, const unsigned char *in, unsigned int in_len, unsigned int, void *state)
{
    *out_len = 0;
    if (!(ctx->impl->flags & R_CK_IMPL_F_CBC))
        return R_CK_E_BAD_MODE;
    if (!random)
        return R_CK_E_NULL;
    return pad_common(ctx, static_cast<R_CK_RANDOM_SOURCE *>(random), out, out_len, capacity, in, in_len, state, true);
}

int ri_iso10126_unpad(R_CK_CIPHER_CTX *ctx, unsigned char *out, unsigned int *out_len, unsigned int capacity,
                      const unsigned char *in, unsigned int in_len, unsigned int, void *state)
{
    *out_len = 0;
    if (!(ctx->impl->flags & R_CK_IMPL_F_CBC))
        return R_CK_E_BAD_MODE;
    // The filler bytes were random, so only the count in the last byte can be checked.
    return unpad_common(ctx, out, out_len, capacity, in, in_len, state, false);
}

// Encrypts or decrypts the end of a message without lengthening it; at least one full block is
// needed. Leading blocks take the normal path, and the last two are worked by hand with the
// chaining value cleared, so that each cipher call acts on a bare block.
int ri_cts_final(R_CK_CIPHER_CTX *ctx, unsigned char *out, unsigned int *out_len, unsigned int capacity,
                 const unsigned char *in, unsigned int in_len, unsigned int, void *state, int encrypt)
{
    if (!ecb_or_cbc(ctx))
        return R_CK_E_BAD_MODE;
    const uint32_t b = block_of(ctx);
    if (b == 0 || b > 32)
        return R_CK_E_BAD_MODE;
    if (in_len < b)
        return R_CK_E_BAD_LEN;
    if (capacity < in_len)
        return R_CK_E_BUF_SMALL;
    if (!state)
        state = ctx->state;
    // Leaves more than one and at most two blocks for the stealing step. With b = 16, 40 bytes
    // give f = 16 and a rest of 24, and 48 bytes give f = 16 and a rest of 32. The guard keeps the
    // subtraction from wrapping when in_len equals b.
    uint32_t f = 0;
    if (in_len > 2 * b)
        f = (in_len - b - 1) / b * b;
    int st = f ? ri_cipher_ctx_process_state(ctx, out, in, f, state) : 0;
    if (st)
        return st;
    const uint32_t L = in_len - f;
    in += f;
    out += f;
    // Reached only when the whole input is one block: there is nothing to steal from, so it is
    // processed normally.
    if (L == b) {
        st = ri_cipher_ctx_process_state(ctx, out, in, b, state);
        if (st == 0)
            *out_len = in_len;
        return st;
    }
    const uint32_t m = L - b;
    void *vp = nullptr;
    unsigned char none[32] = {0};
    ri_cipher_ctx_info_state(ctx, R_CK_II_CUR_IV, nullptr, &vp, state);
    // V points at the live chaining value, so writes to it steer the next cipher call. Without
    // one, as in ECB, a zero block stands in and the same steps hold.
    unsigned char *V = vp ? static_cast<unsigned char *>(vp) : none;
    unsigned char x[32], c2[32], saved[32];
    if (encrypt) {
        for (uint32_t i = 0; i < b; ++i)
            x[i] = static_cast<unsigned char>(in[i] ^ V[i]);
        // The chaining value is already mixed into x; left in place, CBC would mix it in a second
        // time. It is cleared again before the second call for the same reason.
        std::memset(V, 0, b);
        st = ri_cipher_ctx_process_state(ctx, x, x, b, state);
        if (st == 0) {
            // The first m bytes of this ciphertext become the short final piece. Its other b - m
            // bytes stay in x, as if the last plaintext had been filled up with zeros.
            std::memcpy(c2, x, m);
            for (uint32_t i = 0; i < m; ++i)
                x[i] = static_cast<unsigned char>(x[i] ^ in[b + i]);
            std::memset(V, 0, b);
            st = ri_cipher_ctx_process_state(ctx, x, x, b, state);
        }
        if (st == 0) {
            // The full block goes out first and the short one after it. Writing only now lets out
            // be the same buffer as in.
            std::memcpy(out, x, b);
            std::memcpy(out + b, c2, m);
        }
    } else {
        std::memcpy(saved, V, b);
        std::memset(V, 0, b);
        std::memcpy(c2, in + b, m);
        // Undoes the block made last in encryption. Its first m bytes are the final plaintext
        // mixed with c2, and the rest are the stolen bytes unchanged.
        st = ri_cipher_ctx_process_state(ctx, x, in, b, state);
        if (st == 0) {
            unsigned char p2[32];
            for (uint32_t i = 0; i < m; ++i) {
                p2[i] = static_cast<unsigned char>(c2[i] ^ x[i]);
                // Putting c2 over the first m bytes completes the stolen ciphertext block. The
                // saved chaining value is then put back so that its decryption yields the ordinary
                // CBC plaintext.
                x[i] = c2[i];
            }
            std::memcpy(V, saved, b);
            st = ri_cipher_ctx_process_state(ctx, x, x, b, state);
            if (st == 0) {
                std::memcpy(out, x, b);
                std::memcpy(out + b, p2, m);
            }
            r_mem_cleanse(p2, sizeof p2);
        }
    }
    r_mem_cleanse(x, sizeof x);
    r_mem_cleanse(c2, sizeof c2);
    r_mem_cleanse(saved, sizeof saved);
    if (st)
        return st;
    *out_len = in_len;
    return 0;
}

int ri_cts_encrypt_final(R_CK_CIPHER_CTX *ctx, void *, unsigned char *out, unsigned int *out_len, unsigned int capacity,
                         const unsigned char *in, unsigned int in_len, unsigned int flags, void *state)
{
    return ri_cts_final(ctx, out, out_len, capacity, in, in_len, flags, state, 1);
}

int ri_cts_decrypt_final(R_CK_CIPHER_CTX *ctx, unsigned char *out, unsigned int *out_len, unsigned int capacity,
                         const unsigned char *in, unsigned int in_len, unsigned int flags, void *state)
{
    return ri_cts_final(ctx, out, out_len, capacity, in, in_len, flags, state, 0);
}

}  // extern "C"
