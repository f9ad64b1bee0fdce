// GOST R 34.11-94: the step function over 64-bit words, the core routines,
// the record with its information override and its resource item.
#include "crypto_kernel/gostd/r_gostd.h"

#include <cstring>

#include "crypto_kernel/ciphers/r_ciphers.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"
#include "crypto_kernel/kind/r_ck_kind.h"

namespace {

using W4 = uint64_t[4];

// The first byte ends up lowest: 01 02 followed by six zero bytes reads as 0x0201. Building the
// value with shifts keeps the result independent of the host's byte order and of the alignment of
// p.
inline uint64_t ld_le64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
inline void st_le64(unsigned char *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
// Reads 32 bytes. Word 0 gets the first eight, so the first byte of a block is the least
// significant byte of a 256-bit number, as add256 and step expect.
inline void load(uint64_t *w, const unsigned char *p)
{
    for (int i = 0; i < 4; ++i)
        w[i] = ld_le64(p + 8 * i);
}
inline void store(unsigned char *p, const uint64_t *w)
{
    for (int i = 0; i < 4; ++i)
        st_le64(p + 8 * i, w[i]);
}

// A: (y4, y3, y2, y1) -> (y1 ^ y2, y4, y3, y2), y1 the least significant word.
inline void a_shift(uint64_t *y)
{
    // The sum has to be taken before the moves below, which overwrite y[0] and y[1].
    const uint64_t t = y[0] ^ y[1];
    y[0] = y[1];
    y[1] = y[2];
    y[2] = y[3];
    y[3] = t;
}

// P: key byte i + 4k is byte 8i + k of the input (i = 0..3, k = 0..7).
inline void p_perm(unsigned char *key, const uint64_t *w)
{
    // The four words are interleaved bytewise: byte 0 of w[0], w[1], w[2] and w[3] become key[0]
    // to key[3], and byte 1 of w[0] becomes key[4].
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 8; ++k)
            key[i + 4 * k] = static_cast<unsigned char>(w[i] >> (8 * k));
}

// psi: the 16-bit feedback shift over the sixteen 16-bit words.
inline void psi(uint64_t *y, int times)
{
    for (int n = 0; n < times; ++n) {
        // The feedback is the xor of the 16-bit words 1, 2, 3, 4, 13 and 16, counted from the
        // least significant. It is computed first because the shifts below destroy words it needs.
        const uint64_t x = (y[0] ^ (y[0] >> 16) ^ (y[0] >> 32) ^ (y[0] >> 48) ^ y[3] ^ (y[3] >> 48)) & 0xffff;
        // Going upwards matters: each word takes its new top 16 bits from the next word's old low
        // bits, so that one must still be unshifted.
        y[0] = (y[0] >> 16) | (y[1] << 48);
        y[1] = (y[1] >> 16) | (y[2] << 48);
        y[2] = (y[2] >> 16) | (y[3] << 48);
        y[3] = (y[3] >> 16) | (x << 48);
    }
}

// C3 of the key generation: 0xff in these bytes, 0 in the others.
constexpr uint64_t kC3[4] = {0xff00ff00ff00ff00ull, 0x00ff00ff00ff00ffull, 0xff0000ff00ffff00ull,
                             0xff00ffff000000ffull};

// H = f(H, M).
int step(R_GOSTD_STATE *s, const uint64_t *m)
{
    // A digest context starts without a cipher. Until one is attached, each step stops here and H
    // stays as it was.
    if (!s->cipher)
        return R_GOSTD_E_NO_CIPHER;
    uint64_t u[4], v[4], w[4], out[4];
    unsigned char key[32], blk[8];
    std::memcpy(u, s->h, sizeof u);
    std::memcpy(v, m, sizeof v);
    int rc = 0;
    // Each pass derives one 256-bit key and encrypts one 64-bit word of H with it. A cipher error
    // ends the loop and skips the mixing.
    for (int j = 0; j < 4 && rc == 0; ++j) {
        if (j > 0) {
            a_shift(u);
            // The constants for the second and fourth keys are zero, so only the third key (j ==
            // 2) needs an xor.
            if (j == 2)
                for (int i = 0; i < 4; ++i)
                    u[i] ^= kC3[i];
            // V moves on by A applied twice per key, while U moves by one A. The first key uses H
            // and M unshifted.
            a_shift(v);
            a_shift(v);
        }
        for (int i = 0; i < 4; ++i)
            w[i] = u[i] ^ v[i];
        p_perm(key, w);
        rc = ri_cipher_ctx_set_key(s->cipher, nullptr, key, sizeof key, 1, 0);
        if (rc == 0) {
            // s->h is not written before the end of the step, so all four encryptions and the
            // later xor see the old H.
            st_le64(blk, s->h[j]);
            rc = ri_cipher_ctx_process(s->cipher, blk, blk, sizeof blk);
            out[j] = ld_le64(blk);
        }
    }
    // The mixing computes psi^61(H ^ psi(M ^ psi^12(S))), where S is the four encrypted words in
    // out. H is replaced only here, so a failed step leaves the old chaining value in place.
    if (rc == 0) {
        psi(out, 12);
        for (int i = 0; i < 4; ++i)
            out[i] ^= m[i];
        psi(out, 1);
        for (int i = 0; i < 4; ++i)
            out[i] ^= s->h[i];
        psi(out, 61);
        std::memcpy(s->h, out, sizeof out);
    }
    // The locals hold message words, keys and chaining values, and are wiped on the error path
    // too.
    r_mem_cleanse(u, sizeof u);
    r_mem_cleanse(v, sizeof v);
    r_mem_cleanse(w, sizeof w);
    r_mem_cleanse(out, sizeof out);
    r_mem_cleanse(key, sizeof key);
    r_mem_cleanse(blk, sizeof blk);
    return rc;
}

// Adds modulo 2^256; the carry out of the top word is dropped.
void add256(uint64_t *sum, const uint64_t *m)
{
    uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
        const uint64_t a = sum[i] + carry;
        // Adding the carry wraps only when sum[i] is all ones, giving a = 0. The second addition
        // then yields m[i] exactly and cannot wrap as well, so the new carry is at most 1.
        const uint64_t c1 = a < carry ? 1 : 0;
        sum[i] = a + m[i];
        carry = c1 + (sum[i] < m[i] ? 1 : 0);
    }
}

R_GOSTD_STATE *state_of(R_CK_DIGEST_CTX *ctx)
{
    return ctx ? static_cast<R_GOSTD_STATE *>(ctx->core_state) : nullptr;
}

#define L R_CK_LAYOUT
// H0, H, the checksum and the length: sixteen 64-bit words, big-endian.
constexpr uint32_t kLayout[] = {L(2, 8, 8, 0, 16), 0};
#undef L
const R_CK_DIGEST_CORE kCore = {ri_gostd_c_fast_init,
                                ri_gostd_c_fast_block,
                                ri_gostd_c_fast_final,
                                ri_gostd_c_fast_opt3,
                                nullptr,
                                nullptr,
                                sizeof(R_GOSTD_STATE),
                                kLayout};
unsigned char kOid[] = {0x06, 0x06, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x09};
// Flag 0x400: a duplicate copies the attached cipher (items 14, then 13).
const R_CK_DIGEST_IMPL kRecord = {"gostd C fast",
                                  {sizeof kOid, kOid},
                                  32,
                                  0,
                                  32,
                                  &ri_drv_md32,
                                  &kCore,
                                  ri_gostd_c_fast_get_info,
                                  1,
                                  R_CK_DIGEST_F_PARAMS2,
                                  0,
                                  nullptr};

const void *default_cipher(void)
{
    return ri_impl_gost_ecb_c_fast();
}

const R_CK_DIGEST_IMPL *select_gostd(void)
{
    return &kRecord;
}
const R_CK_DIGEST_IMPL *const *list_gostd(int *count)
{
    static const R_CK_DIGEST_IMPL *const list[2] = {&kRecord, nullptr};
    // The count leaves out the closing null pointer.
    if (count)
        *count = 1;
    return list;
}
const R_CK_DIGEST_CHOICE kChoice = {select_gostd, list_gostd, default_cipher};

}  // namespace

extern "C" {

int ri_gostd_c_fast_init(void *state, int mode, const R_CK_DIGEST_CORE *)
{
    auto *s = static_cast<R_GOSTD_STATE *>(state);
    // With bit 0 set, the running state is kept. Otherwise H restarts from H0 and the totals are
    // cleared, while H0 and the attached cipher survive for the next message.
    if (mode & 1)
        return 0;
    std::memcpy(s->h, s->h0, sizeof s->h);
    std::memset(s->sum, 0, sizeof s->sum);
    std::memset(s->len, 0, sizeof s->len);
    return 0;
}

int ri_gostd_c_fast_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *)
{
    auto *s = static_cast<R_GOSTD_STATE *>(state);
    // The length counts the bits really given, not the zero fill: 40 bytes add 320, though they
    // run as two blocks, the second with 8 data bytes and 24 zeros.
    s->len[0] += static_cast<uint64_t>(len) * 8;
    uint64_t m[4];
    int rc = 0;
    // A length that is no multiple of 32 pads at once, so it belongs only in the last call of a
    // message.
    for (size_t off = 0; off < len && rc == 0; off += 32) {
        if (len - off >= 32) {
            load(m, data + off);
        } else {
            // A short last block: only its own bytes are read.
            unsigned char tail[32] = {0};
            std::memcpy(tail, data + off, len - off);
            load(m, tail);
            r_mem_cleanse(tail, sizeof tail);
        }
        rc = step(s, m);
        // The checksum takes the same zero-filled block that step has just hashed.
        add256(s->sum, m);
    }
    r_mem_cleanse(m, sizeof m);
    return rc;
}

int ri_gostd_c_fast_final(void *state, unsigned char *out)
{
    auto *s = static_cast<R_GOSTD_STATE *>(state);
    // The length goes in first and the checksum second. Both go straight to step, so they change
    // neither total, and out is written only if both succeed.
    int rc = step(s, s->len);
    if (rc == 0)
        rc = step(s, s->sum);
    if (rc == 0)
        store(out, s->h);
    return rc;
}

void ri_gostd_c_fast_opt3(R_CK_DIGEST_CTX *ctx)
{
    R_GOSTD_STATE *s = state_of(ctx);
    if (!s)
        return;
    // The cipher must go before the wipe, which erases the pointer to it.
    ri_cipher_ctx_free(s->cipher);
    r_mem_cleanse(s, sizeof *s);
}

int ri_gostd_set_cipher(R_GOSTD_STATE *state, const R_CK_CIPHER_IMPL *record, R_MEM *mem)
{
    // Every 64-bit word is enciphered on its own, so only records flagged as electronic codebook
    // are accepted.
    if (!record || !(record->flags & R_CK_IMPL_F_ECB))
        return R_GOSTD_E_NOT_ECB;
    return ri_cipher_ctx_new(&state->cipher, record, mem);
}

int ri_gostd_c_fast_get_info(const R_CK_DIGEST_IMPL *, R_CK_DIGEST_CTX *ctx, int item, int *iout, void **pout)
{
    R_GOSTD_STATE *s = state_of(ctx);
    // Items that take an argument receive it through *pout; the get item writes its answer to the
    // same place.
    void *arg = pout ? *pout : nullptr;
    switch (item) {
    case R_GOSTD_DI_DUP: {
        if (!s || !s->cipher)
            return R_CK_DKERR_NO_METHOD;
        // Here ctx is the source and arg the destination context. The destination gets a new
        // cipher context for the same record, made with its own memory object; step sets a key
        // before each encryption, so no key has to be carried over.
        R_GOSTD_STATE *d = state_of(static_cast<R_CK_DIGEST_CTX *>(arg));
        if (!d)
            return R_CK_DKERR_NULL;
        return ri_gostd_set_cipher(d, s->cipher->impl, static_cast<R_CK_DIGEST_CTX *>(arg)->mem);
    }
    case R_GOSTD_DI_SET_CIPHER:
        if (!s)
            return R_CK_DKERR_NOT_KEYED;
        return ri_gostd_set_cipher(s, static_cast<const R_CK_CIPHER_IMPL *>(arg), ctx->mem);
    case R_GOSTD_DI_GET_CIPHER:
        if (!s || !s->cipher)
            return R_CK_DKERR_NOT_KEYED;
        if (pout)
            *pout = const_cast<R_CK_CIPHER_IMPL *>(s->cipher->impl);
        return 0;
    case R_GOSTD_DI_USABLE:
        // With no cipher attached the answer is 1; otherwise the cipher record answers for itself.
        if (iout)
            *iout = (!s || !s->cipher) ? 1 : r_ck_impl_query(s->cipher->impl, nullptr, R_CK_II_USABLE);
        return 0;
    case R_GOSTD_DI_SBOX: {
        if (!s)
            return R_CK_DKERR_NOT_KEYED;
        if (!s->cipher)
            return R_GOSTD_E_NO_CIPHER;
        void *table = arg;
        return ri_cipher_ctx_ctrl(s->cipher, R_GOST_II_SBOX, nullptr, &table, nullptr);
    }
    case R_GOSTD_DI_START:
        if (!s)
            return R_CK_DKERR_NOT_KEYED;
        if (!arg)
            return R_CK_DKERR_NULL;
        // This sets H0 only. The 32 bytes reach H at the next init whose mode has bit 0 clear, so
        // they must be given before that init.
        load(s->h0, static_cast<const unsigned char *>(arg));
        return 0;
    default: return R_CK_DKERR_NO_ITEM;
    }
}

const R_CK_DIGEST_IMPL *ri_impl_gostd_c_fast(void)
{
    return &kRecord;
}

const R_RES_ITEM *const *r_ck_gostd_res_items(void)
{
    static const R_RES_ITEM item = {R_RES_TYPE_ALG_IMPL,      R_GOSTD_ALG_ID,       0x80000000u, 0,
                                    &r_res_provider_software, ri_digest_res_method, nullptr,     &kChoice};
    static const R_RES_ITEM *const list[2] = {&item, nullptr};
    return list;
}

}  // extern "C"
