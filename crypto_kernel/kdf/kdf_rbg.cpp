// The bit-generator object and the KDF method records that run on it: the
// TLS 1.0/1.1 PRF, PBKDF2 of SP 800-132 ("NIST PBKDF"), the ANSI X9.63 output
// loop and scrypt (RFC 7914).
#include <string.h>

#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"
#include "crypto_kernel/kdf/r_ck_kdf.h"
#include "crypto_kernel/kdf/r_ck_kdf_work.h"
#include "crypto_kernel/mac/r_ck_mac.h"

namespace {

// Offset from the start of the object to the method's state. The object and its state share one
// block, so R_CK_RBG must not outgrow this value; the static_assert in r_ck_rbg_new guards it.
const uint32_t kRbgHeader = 72;

// Replaces a kept input copy, reusing the buffer when it is large enough.
int keep_copy(R_MEM *mem, unsigned char **buf, uint32_t *len, uint32_t *cap, const unsigned char *data, unsigned int n)
{
    // A buffer that is too small is wiped over its full capacity before release, since it may
    // still hold an earlier secret.
    if (*buf != nullptr && *cap < n) {
        ri_mem_clear_free(*buf, *cap, mem);
        *buf = nullptr;
        *cap = 0;
    }
    if (*buf == nullptr && n > 0) {
        int rc = r_mem_alloc(reinterpret_cast<void **>(buf), n, mem, R_MEM_FLAG_ZERO);
        if (rc != 0)
            return rc;
        *cap = n;
    }
    if (*buf != nullptr) {
        // Clears the whole capacity and not just n bytes: with a capacity of 32 and a new input of
        // 16, the tail of the old input would otherwise remain. Because the wipe comes first, data
        // must not point into this buffer.
        r_mem_cleanse(*buf, *cap);
        if (n > 0)
            memcpy(*buf, data, n);
    }
    *len = n;
    return 0;
}

// Walks the output pieces as one stream.
struct PieceWriter {
    // Borrowed from the caller and written through; index and offset mark the next free byte of
    // the stream.
    const R_CK_RBG_PIECE *pieces;
    unsigned int count;
    uint32_t flags;
    unsigned int index = 0;
    uint32_t offset = 0;

    // Adds up whole bytes per piece, so with bit lengths each piece is rounded up on its own: two
    // pieces of 4 bits count as 2 bytes, not 1.
    uint32_t total() const
    {
        uint32_t t = 0;
        for (unsigned int i = 0; i < count; i++)
            t += ri_rbg_piece_bytes(pieces[i].len, flags);
        return t;
    }
    // Copies n bytes of src into the stream; returns how many were taken.
    uint32_t put(const unsigned char *src, uint32_t n)
    {
        // A block may span pieces. With pieces of 10 and 30 bytes, a 20-byte block puts 10 in the
        // first and 10 in the second, leaving index 1 and offset 10 for the next call.
        uint32_t done = 0;
        while (done < n && index < count) {
            const uint32_t plen = ri_rbg_piece_bytes(pieces[index].len, flags);
            // Also steps over pieces of length zero, for which offset 0 already counts as full.
            if (offset >= plen) {
                index++;
                offset = 0;
                continue;
            }
            uint32_t take = plen - offset;
            if (take > n - done)
                take = n - done;
            memcpy(pieces[index].data + offset, src + done, take);
            offset += take;
            done += take;
        }
        // Less than n only when the pieces are full.
        return done;
    }
};

// Makes an HMAC context and sets its inner digest; a null digest leaves it unset. On failure the
// pointer is reset to null, which callers take as "not created yet".
int hmac_new(R_CK_DIGEST_CTX **ctx, const R_CK_DIGEST_IMPL *digest, R_MEM *mem)
{
    int rc = r_ck_digest_ctx_new(ctx, ri_impl_hmac(), mem);
    if (rc == 0 && digest != nullptr)
        rc = r_ck_digest_ctx_info_value(*ctx, R_CK_DI_SET_INNER, 0, const_cast<R_CK_DIGEST_IMPL *>(digest));
    if (rc != 0) {
        r_ck_digest_ctx_free(*ctx);
        *ctx = nullptr;
    }
    return rc;
}

int hmac_key(R_CK_DIGEST_CTX *ctx, const unsigned char *key, unsigned int len)
{
    // An empty key is passed as a real one-byte address with length 0, so the HMAC call never sees
    // a null key pointer.
    static const unsigned char kEmpty[1] = {0};
    // Despite its name, this call is what loads the key into the HMAC.
    return r_ck_digest_ctx_get_info_arg(ctx, const_cast<unsigned char *>(len > 0 ? key : kEmpty), (int)len);
}

// Asks the context rather than the digest record, so the result is the length of the HMAC as
// configured. On failure *out keeps its old value.
int mac_len_of(R_CK_DIGEST_CTX *ctx, uint32_t *out)
{
    int v = 0;
    const int rc = r_ck_digest_ctx_get_info(ctx, R_CK_DI_DIGEST_LEN, &v, nullptr);
    if (rc == 0)
        *out = (uint32_t)v;
    return rc;
}

// ---------------------------------------------------------------- TLS PRF
struct PrfHalf {
    // Digest record for the HMAC. It is read only while hmac is null, so changing it alone has no
    // effect on an existing context.
    const R_CK_DIGEST_IMPL *record;
    R_CK_DIGEST_CTX *hmac;
    // MAC length in bytes; buf holds twice as much.
    uint32_t L;
    unsigned char *buf;  // A(i) followed by the current output block
    uint32_t block_len;
    // Bytes of the current output block already handed out. A value of L means the block is used
    // up, which init also uses to force the first block.
    uint32_t pos;
    // Blocks made since the last keying; zero tells p_hash to start from the seed instead of A(i).
    uint32_t blocks;
};
struct PrfState {
    PrfHalf half[2];
};

// The first half of the secret drives HMAC-MD5 and the second HMAC-SHA1, so the order of the
// entries matters.
const R_CK_DIGEST_SELECT_FN kPrfDigests[2] = {ri_digest_select_md5, r_ck_sha1_impl_select};

// Next n bytes of P_hash into out, copied (first half) or combined by
// exclusive-or (second half).
int p_hash(PrfHalf *h, const unsigned char *seed, uint32_t seed_len, unsigned char *out, uint32_t n, bool xor_in)
{
    // With L = 16 and n = 20, one block gives 16 bytes and a second gives 4, leaving pos at 4. The
    // next call first uses the remaining 12 bytes, so the split into calls does not change the
    // stream.
    while (n > 0) {
        if (h->pos >= h->L) {
            // A(i) = HMAC(A(i-1)), A(0) = seed.
            int rc = r_ck_digest_ctx_init(h->hmac);
            if (rc == 0)
                rc = h->blocks == 0 ? r_ck_digest_ctx_update(h->hmac, seed, seed_len)
                                    : r_ck_digest_ctx_update(h->hmac, h->buf, h->L);
            if (rc == 0)
                rc = r_ck_digest_ctx_final(h->hmac, h->buf);
            // The same HMAC is restarted for the output block HMAC(A(i) || seed). Its result goes
            // to the second half of buf, because A(i) in the first half is needed to compute
            // A(i+1).
            if (rc == 0)
                rc = r_ck_digest_ctx_init(h->hmac);
            if (rc == 0)
                rc = r_ck_digest_ctx_update(h->hmac, h->buf, h->L);
            if (rc == 0)
                rc = r_ck_digest_ctx_update(h->hmac, seed, seed_len);
            if (rc == 0)
                rc = r_ck_digest_ctx_final(h->hmac, h->buf + h->L);
            if (rc != 0)
                return rc;
            h->blocks++;
            h->pos = 0;
        }
        uint32_t take = h->L - h->pos;
        if (take > n)
            take = n;
        const unsigned char *src = h->buf + h->L + h->pos;
        // The second half of the TLS 1.0 PRF is combined with bytes already written by the first,
        // so out must hold the first stream at this point.
        if (xor_in)
            for (uint32_t i = 0; i < take; i++)
                out[i] ^= src[i];
        else
            memcpy(out, src, take);
        out += take;
        n -= take;
        h->pos += take;
    }
    return 0;
}

// ------------------------------------------------------------- NIST PBKDF
thread_local uint64_t t_pbkdf_rounds = 0;

// Kept across instantiations: the HMAC with its digest and the iteration count survive, and only
// password and salt change.
struct PbkdfState {
    R_CK_DIGEST_CTX *hmac;
    uint32_t mac_len;
    uint32_t count;
    // Holds one finished block, which limits the MAC to 64 bytes; generate checks this before it
    // uses the buffer.
    unsigned char block[64];
};

// PBKDF2 block F(P, S, c, i) into st->block (the HMAC is keyed with P).
int pbkdf2_block(PbkdfState *st, const unsigned char *salt, uint32_t salt_len, uint32_t i)
{
    unsigned char ctr[4];
    // The block number is hashed as four big-endian bytes after the salt.
    ri_store_be32(ctr, i);
    unsigned char u[64];
    int rc = r_ck_digest_ctx_init(st->hmac);
    if (rc == 0)
        rc = r_ck_digest_ctx_update(st->hmac, salt, salt_len);
    if (rc == 0)
        rc = r_ck_digest_ctx_update(st->hmac, ctr, 4);
    if (rc == 0)
        rc = r_ck_digest_ctx_final(st->hmac, st->block);
    // U1 is both the start of the running exclusive-or in st->block and the input of the next
    // round, hence the second copy.
    if (rc == 0)
        memcpy(u, st->block, st->mac_len);
    // U1 is already done, so a count of 3 runs this loop twice. Each round replaces u with HMAC(u)
    // and folds it into the block; a failure stops before a bad u is folded in.
    for (uint32_t c = 1; rc == 0 && c < st->count; c++) {
        rc = r_ck_digest_ctx_init(st->hmac);
        if (rc == 0)
            rc = r_ck_digest_ctx_update(st->hmac, u, st->mac_len);
        if (rc == 0)
            rc = r_ck_digest_ctx_final(st->hmac, u);
        for (uint32_t k = 0; rc == 0 && k < st->mac_len; k++)
            st->block[k] ^= u[k];
    }
    if (rc == 0)
        ri_pbkdf_count(st->count);
    r_mem_cleanse(u, sizeof(u));
    return rc;
}

// ------------------------------------------------------------------ X9.63
struct X963RecState {
    // Wraps the state that ri_x963_kdf_generate also takes directly, so the loop can be used with
    // or without a generator object.
    R_CK_X963_STATE x;
};

// ----------------------------------------------------------------- scrypt
struct ScryptState {
    // Inner PBKDF2 generator with an iteration count of 1, used at the start and the end of
    // scrypt.
    R_CK_RBG *pbkdf;
    uint32_t n, r, p;
};

// Needs n between 1 and 31, since a shift by 32 is undefined; the callers use 7, 9, 13 and 18.
inline uint32_t rotl32(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// The Salsa20 core reduced to eight rounds, applied in place. Each pass of the loop is a double
// round, so stepping by 2 up to 8 makes four passes.
void salsa20_8(uint32_t B[16])
{
    uint32_t x[16];
    memcpy(x, B, sizeof(x));
    for (int i = 0; i < 8; i += 2) {
        // Column round. Each statement uses words changed just before it, so the lines within a
        // group of four cannot be reordered.
        x[4] ^= rotl32(x[0] + x[12], 7);
        x[8] ^= rotl32(x[4] + x[0], 9);
        x[12] ^= rotl32(x[8] + x[4], 13);
        x[0] ^= rotl32(x[12] + x[8], 18);
        x[9] ^= rotl32(x[5] + x[1], 7);
        x[13] ^= rotl32(x[9] + x[5], 9);
        x[1] ^= rotl32(x[13] + x[9], 13);
        x[5] ^= rotl32(x[1] + x[13], 18);
        x[14] ^= rotl32(x[10] + x[6], 7);
        x[2] ^= rotl32(x[14] + x[10], 9);
        x[6] ^= rotl32(x[2] + x[14], 13);
        x[10] ^= rotl32(x[6] + x[2], 18);
        x[3] ^= rotl32(x[15] + x[11], 7);
        x[7] ^= rotl32(x[3] + x[15], 9);
        x[11] ^= rotl32(x[7] + x[3], 13);
        x[15] ^= rotl32(x[11] + x[7], 18);
        // Row round, the same pattern applied along the rows of the 4 by 4 word matrix.
        x[1] ^= rotl32(x[0] + x[3], 7);
        x[2] ^= rotl32(x[1] + x[0], 9);
        x[3] ^= rotl32(x[2] + x[1], 13);
        x[0] ^= rotl32(x[3] + x[2], 18);
        x[6] ^= rotl32(x[5] + x[4], 7);
        x[7] ^= rotl32(x[6] + x[5], 9);
        x[4] ^= rotl32(x[7] + x[6], 13);
        x[5] ^= rotl32(x[4] + x[7], 18);
        x[11] ^= rotl32(x[10] + x[9], 7);
        x[8] ^= rotl32(x[11] + x[10], 9);
        x[9] ^= rotl32(x[8] + x[11], 13);
        x[10] ^= rotl32(x[9] + x[8], 18);
        x[12] ^= rotl32(x[15] + x[14], 7);
        x[13] ^= rotl32(x[12] + x[15], 9);
        x[14] ^= rotl32(x[13] + x[12], 13);
        x[15] ^= rotl32(x[14] + x[13], 18);
    }
    // Adding the original input keeps the permutation from simply being run backwards.
    for (int i = 0; i < 16; i++)
        B[i] += x[i];
}

// scryptBlockMix over 2r 64-byte blocks of 32-bit words: B -> Y.
void block_mix(const uint32_t *B, uint32_t *Y, uint32_t r)
{
    uint32_t X[16];
    // The chain starts from the last 64-byte block, so the first output already depends on the end
    // of the input.
    memcpy(X, B + (2 * r - 1) * 16, 64);
    for (uint32_t i = 0; i < 2 * r; i++) {
        // With r = 2 the outputs for blocks 0, 1, 2, 3 land in slots 0, 2, 1, 3. Slot 2 is written
        // before input block 2 is read, so B and Y must not overlap.
        for (int k = 0; k < 16; k++)
            X[k] ^= B[i * 16 + k];
        salsa20_8(X);
        // Even blocks go to the first half, odd ones to the second.
        uint32_t *dst = Y + ((i & 1) ? (r + i / 2) : (i / 2)) * 16;
        memcpy(dst, X, 64);
    }
}

// scryptROMix on one 128r-byte block, in place.
void ro_mix(unsigned char *block, uint32_t r, uint32_t N, uint32_t *V, uint32_t *X, uint32_t *Y)
{
    // The block is 128r bytes, or 32r words. V must hold N times that many words, X and Y one
    // block each.
    const uint32_t words = 32 * r;
    for (uint32_t k = 0; k < words; k++)
        X[k] = ri_load_le32(block + 4 * k);
    // First pass: V[i] keeps the state before step i. The size_t cast keeps the index from
    // wrapping in 32 bits.
    for (uint32_t i = 0; i < N; i++) {
        memcpy(V + (size_t)i * words, X, words * 4);
        block_mix(X, Y, r);
        memcpy(X, Y, words * 4);
    }
    for (uint32_t i = 0; i < N; i++) {
        // Picks a table entry from the first word of the last 64-byte block. The mask equals a
        // remainder only because N is a power of two: for N = 16 it keeps the low four bits,
        // giving 0 to 15.
        const uint32_t j = X[(2 * r - 1) * 16] & (N - 1);
        const uint32_t *v = V + (size_t)j * words;
        for (uint32_t k = 0; k < words; k++)
            X[k] ^= v[k];
        block_mix(X, Y, r);
        memcpy(X, Y, words * 4);
    }
    // Written back as little-endian bytes, matching the load above, so the result does not depend
    // on the machine's byte order.
    for (uint32_t k = 0; k < words; k++) {
        const uint32_t w = X[k];
        block[4 * k] = (unsigned char)w;
        block[4 * k + 1] = (unsigned char)(w >> 8);
        block[4 * k + 2] = (unsigned char)(w >> 16);
        block[4 * k + 3] = (unsigned char)(w >> 24);
    }
}

}  // namespace

extern "C" {

// With the bit flag set, len counts bits and is rounded up to whole bytes: 12 bits take 2 bytes.
// Without it len is already in bytes.
uint32_t ri_rbg_piece_bytes(uint32_t len, uint32_t flags)
{
    return (flags & R_CK_RBG_F_BITS) ? (len + 7) / 8 : len;
}

// ---------------------------------------------------------------- object

int r_ck_rbg_new(R_CK_RBG **rbg, const R_CK_RBG_METHOD *method, R_MEM *mem)
{
    if (rbg == nullptr || method == nullptr)
        return R_CK_DKERR_NULL;
    const uint32_t need = kRbgHeader + ri_round8(method->state_size);
    // The caller may pass its own storage in *rbg, with size filled in. It is not cleared here,
    // and the init functions test state pointers for null, so such storage must start zeroed.
    R_CK_RBG *obj = *rbg;
    if (obj != nullptr && obj->size < need)
        return R_CK_DKERR_BAD_LEN;
    if (obj == nullptr) {
        if (mem == nullptr)
            return R_CK_DKERR_NO_MEM_OBJ;
        void *block = nullptr;
        const int rc = r_mem_alloc(&block, need, mem, R_MEM_FLAG_ZERO);
        if (rc != 0)
            return rc;
        obj = static_cast<R_CK_RBG *>(block);
        // Tells r_ck_rbg_free that the block came from the memory object and has to be returned to
        // it.
        obj->allocated = 1;
        obj->size = need;
    }
    static_assert(sizeof(R_CK_RBG) <= kRbgHeader, "header fits");
    // Caller storage may come with a memory object already set; a null argument keeps it.
    obj->mem = mem != nullptr ? mem : obj->mem;
    obj->method = method;
    obj->state = reinterpret_cast<unsigned char *>(obj) + kRbgHeader;
    *rbg = obj;
    return 0;
}

int r_ck_rbg_instantiate(R_CK_RBG *rbg, const unsigned char *in1, unsigned int len1, const unsigned char *in2,
                         unsigned int len2, uint32_t mode)
{
    if (rbg == nullptr)
        return R_CK_DKERR_NULL;
    if (rbg->method == nullptr)
        return R_CK_DKERR_NO_METHOD;
    // Null is accepted for an empty input only. What the two inputs mean depends on the method:
    // secret and seed, password and salt, or shared value and info.
    if ((in1 == nullptr && len1 != 0) || (in2 == nullptr && len2 != 0))
        return R_CK_DKERR_NULL;
    // Both inputs are copied, so the caller may release its own after this call. The method's init
    // runs last because the TLS PRFs key their HMACs from these copies.
    int rc = keep_copy(rbg->mem, &rbg->in2, &rbg->in2_len, &rbg->in2_cap, in2, len2);
    if (rc == 0)
        rc = keep_copy(rbg->mem, &rbg->in1, &rbg->in1_len, &rbg->in1_cap, in1, len1);
    if (rc != 0)
        return rc;
    // Stays in force for later generate calls, where it decides whether piece lengths are bits or
    // bytes.
    rbg->flags = mode;
    return rbg->method->init != nullptr ? rbg->method->init(rbg) : 0;
}

int r_ck_rbg_generate(R_CK_RBG *rbg, const R_CK_RBG_PIECE *pieces, unsigned int count)
{
    if (rbg == nullptr || (pieces == nullptr && count != 0))
        return R_CK_DKERR_NULL;
    if (rbg->method == nullptr || rbg->method->generate == nullptr)
        return R_CK_DKERR_NO_METHOD;
    // All pieces are checked before the method runs, so a null buffer late in the list cannot
    // leave earlier ones half filled.
    for (unsigned int i = 0; i < count; i++)
        if (pieces[i].data == nullptr && pieces[i].len != 0)
            return R_CK_DKERR_NULL;
    return rbg->method->generate(rbg, pieces, count);
}

int r_ck_rbg_ctrl(R_CK_RBG *rbg, int item, int *ival, void *ptr)
{
    if (rbg == nullptr || rbg->method == nullptr)
        return R_CK_DKERR_NO_METHOD;
    // A method without controls accepts each one silently, and the methods below return 0 for
    // items they do not know. Success therefore does not prove that a setting took effect.
    if (rbg->method->ctrl == nullptr)
        return 0;
    return rbg->method->ctrl(rbg, item, ival != nullptr ? *ival : 0, ptr);
}

// The method's cleanup runs first, while its state and the memory object are still intact. The mem
// pointer is saved beforehand because the cleanse wipes the header that holds it.
void r_ck_rbg_free(R_CK_RBG *rbg)
{
    if (rbg == nullptr)
        return;
    if (rbg->method != nullptr && rbg->method->cleanup != nullptr)
        rbg->method->cleanup(rbg);
    R_MEM *mem = rbg->mem;
    if (rbg->in1 != nullptr)
        ri_mem_clear_free(rbg->in1, rbg->in1_cap, mem);
    if (rbg->in2 != nullptr)
        ri_mem_clear_free(rbg->in2, rbg->in2_cap, mem);
    const uint32_t size = rbg->size;
    if (rbg->allocated) {
        r_mem_cleanse(rbg, size);
        r_mem_free(rbg, mem);
    } else {
        // Caller storage stays with the caller, so only the freed buffers are forgotten; a later
        // instantiate then allocates new ones.
        rbg->in1 = rbg->in2 = nullptr;
        rbg->in1_cap = rbg->in2_cap = rbg->in1_len = rbg->in2_len = 0;
    }
}

// --------------------------------------------------------------- TLS PRF

int ri_tls_prf_init(R_CK_RBG *rbg)
{
    PrfState *st = static_cast<PrfState *>(rbg->state);
    const R_CK_DIGEST_SELECT_FN *choice = rbg->method->digest_choice;
    for (int i = 0; i < 2; i++) {
        PrfHalf *h = &st->half[i];
        // The HMACs are built on the first instantiate and reused afterwards, with only the key
        // changing.
        if (h->hmac == nullptr) {
            // A record set by control beats the method's default digest for that half.
            if (choice != nullptr && h->record == nullptr)
                h->record = choice[i]();
            if (h->record == nullptr)
                return R_CK_DKERR_NO_DIGEST;
            int rc = hmac_new(&h->hmac, h->record, rbg->mem);
            if (rc == 0)
                rc = mac_len_of(h->hmac, &h->L);
            if (rc != 0)
                return rc;
        }
        if (h->buf == nullptr) {
            const int rc = r_mem_alloc(reinterpret_cast<void **>(&h->buf), 2 * h->L, rbg->mem, R_MEM_FLAG_ZERO);
            if (rc != 0)
                return rc;
        } else {
            r_mem_cleanse(h->buf, 2 * h->L);
        }
        h->block_len = h->L;
    }
    // S1 is the first ceil(n/2) bytes, S2 the last ceil(n/2): for an odd
    // length they share the middle byte. An empty secret keys both halves
    // with the empty key.
    const uint32_t n = rbg->in1_len;
    // For a secret of 5 bytes half is 3: S1 is bytes 0 to 2, and S2 starts at 5 / 2 = 2 and is
    // bytes 2 to 4. For 6 bytes the halves are 0 to 2 and 3 to 5.
    const uint32_t half = (n + 1) / 2;
    int rc = hmac_key(st->half[0].hmac, rbg->in1, half);
    if (rc == 0)
        rc = hmac_key(st->half[1].hmac, rbg->in1 != nullptr ? rbg->in1 + n / 2 : nullptr, half);
    if (rc != 0)
        return rc;
    for (PrfHalf &h : st->half) {
        // Marks the block as used up and the chain as unstarted, so the next generate begins again
        // at A(1) from the seed.
        h.pos = h.L;
        h.blocks = 0;
    }
    return 0;
}

int ri_tls_prf_generate(R_CK_RBG *rbg, const R_CK_RBG_PIECE *pieces, unsigned int count)
{
    PrfState *st = static_cast<PrfState *>(rbg->state);
    if (st->half[0].hmac == nullptr || st->half[1].hmac == nullptr)
        return R_CK_DKERR_NOT_KEYED;
    for (unsigned int i = 0; i < count; i++) {
        const uint32_t n = ri_rbg_piece_bytes(pieces[i].len, rbg->flags);
        // The first half must run first: it overwrites the piece, and the second is then combined
        // into it. An error can leave a piece with only the first stream in it.
        int rc = p_hash(&st->half[0], rbg->in2, rbg->in2_len, pieces[i].data, n, false);
        if (rc == 0)
            rc = p_hash(&st->half[1], rbg->in2, rbg->in2_len, pieces[i].data, n, true);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Items 1 and 2 replace the digest of the first and second half. This has to happen before the
// first instantiate, because init no longer reads the record once the HMAC exists.
int ri_tls_prf_set_digest(R_CK_RBG *rbg, int item, int, void *record)
{
    PrfState *st = static_cast<PrfState *>(rbg->state);
    if (item == 1 || item == 2)
        st->half[item - 1].record = static_cast<const R_CK_DIGEST_IMPL *>(record);
    return 0;
}

void ri_tls_prf_cleanup(R_CK_RBG *rbg)
{
    PrfState *st = static_cast<PrfState *>(rbg->state);
    for (PrfHalf &h : st->half) {
        r_ck_digest_ctx_free(h.hmac);
        if (h.buf != nullptr)
            ri_mem_clear_free(h.buf, 2 * h.L, rbg->mem);
    }
    r_mem_cleanse(st, sizeof(*st));
}

const R_CK_RBG_METHOD *ri_impl_tls_prf_fast(void)
{
    static const R_CK_RBG_METHOD kRec = {
        "TLS PRF fast",        sizeof(PrfState),   ri_tls_prf_init, ri_tls_prf_generate,
        ri_tls_prf_set_digest, ri_tls_prf_cleanup, kPrfDigests,     nullptr};
    return &kRec;
}

// ------------------------------------------------------------ TLS 1.2 PRF

namespace {

// One P_hash (RFC 5246 section 5) over the digest set by control 1; the
// stream continues across the output items of a call and across calls until the
// next instantiate.
struct Tls12PrfState {
    // Uses the same half structure as the older PRF, but a single one keyed with the whole secret.
    PrfHalf h;
};

// The digest must be set through control 1 before instantiating, the reverse of the order for
// PBKDF2 and scrypt, whose init creates the object that receives the digest.
int tls12_prf_init(R_CK_RBG *rbg)
{
    auto *st = static_cast<Tls12PrfState *>(rbg->state);
    PrfHalf *h = &st->h;
    if (h->hmac == nullptr) {
        if (h->record == nullptr)
            return R_CK_DKERR_NO_DIGEST;
        int rc = hmac_new(&h->hmac, h->record, rbg->mem);
        if (rc == 0)
            rc = mac_len_of(h->hmac, &h->L);
        if (rc == 0 && (h->L == 0 || h->L > 64))
            rc = R_CK_DKERR_BAD_LEN;
        if (rc == 0)
            rc = r_mem_alloc(reinterpret_cast<void **>(&h->buf), 2 * h->L, rbg->mem, R_MEM_FLAG_ZERO);
        // Undoing the HMAC here keeps the rule that a non-null hmac comes with an allocated buf,
        // which the wipe in the reuse branch depends on. The next instantiate then starts over.
        if (rc != 0) {
            r_ck_digest_ctx_free(h->hmac);
            h->hmac = nullptr;
            return rc;
        }
        h->block_len = h->L;
    } else {
        r_mem_cleanse(h->buf, 2 * h->L);
    }
    const int rc = hmac_key(h->hmac, rbg->in1, rbg->in1_len);
    if (rc != 0)
        return rc;
    // Rekeying always restarts the stream, even if part of the last block was unread.
    h->pos = h->L;
    h->blocks = 0;
    return 0;
}

int tls12_prf_generate(R_CK_RBG *rbg, const R_CK_RBG_PIECE *pieces, unsigned int count)
{
    auto *st = static_cast<Tls12PrfState *>(rbg->state);
    if (st->h.hmac == nullptr)
        return R_CK_DKERR_NOT_KEYED;
    for (unsigned int i = 0; i < count; i++) {
        // No exclusive-or here: there is one stream, so each piece is simply filled.
        const int rc = p_hash(&st->h, rbg->in2, rbg->in2_len, pieces[i].data,
                              ri_rbg_piece_bytes(pieces[i].len, rbg->flags), false);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int tls12_prf_ctrl(R_CK_RBG *rbg, int item, int, void *ptr)
{
    auto *st = static_cast<Tls12PrfState *>(rbg->state);
    if (item != 1)
        return 0;
    if (ptr == nullptr)
        return R_CK_DKERR_NULL;
    // A new digest drops the HMAC made for the previous one.
    if (st->h.hmac != nullptr) {
        r_ck_digest_ctx_free(st->h.hmac);
        st->h.hmac = nullptr;
    }
    // The size to wipe is derived from the old L, so this has to come before L is reset. Until the
    // next instantiate, generate returns R_CK_DKERR_NOT_KEYED.
    if (st->h.buf != nullptr)
        ri_mem_clear_free(st->h.buf, 2 * st->h.L, rbg->mem);
    st->h.buf = nullptr;
    st->h.L = 0;
    st->h.record = static_cast<const R_CK_DIGEST_IMPL *>(ptr);
    return 0;
}

void tls12_prf_cleanup(R_CK_RBG *rbg)
{
    auto *st = static_cast<Tls12PrfState *>(rbg->state);
    r_ck_digest_ctx_free(st->h.hmac);
    if (st->h.buf != nullptr)
        ri_mem_clear_free(st->h.buf, 2 * st->h.L, rbg->mem);
    r_mem_cleanse(st, sizeof(*st));
}

}  // namespace

const R_CK_RBG_METHOD *ri_impl_tls12_prf(void)
{
    static const R_CK_RBG_METHOD kRec = {"TLS 1.2 PRF",  sizeof(Tls12PrfState), tls12_prf_init, tls12_prf_generate,
                                         tls12_prf_ctrl, tls12_prf_cleanup,     nullptr,        nullptr};
    return &kRec;
}

// ------------------------------------------------------------ NIST PBKDF

void ri_pbkdf_count(uint32_t rounds)
{
    // A per-thread tally of iterations, added once per PBKDF2 block and once per PBKDF1 key. A
    // count of 1000 over two blocks adds 2000; scrypt's inner passes add 1 per block.
    t_pbkdf_rounds += rounds;
}

uint64_t r_ck_pbkdf_rounds(void)
{
    return t_pbkdf_rounds;
}

// Keeps an existing HMAC, so digest and count survive a new instantiate. scrypt depends on this
// when it changes only password and salt between its two passes. The password is not keyed here,
// as the digest may still be unset.
int ri_nist_pbkdf_init(R_CK_RBG *rbg)
{
    PbkdfState *st = static_cast<PbkdfState *>(rbg->state);
    if (st->hmac != nullptr)
        return 0;
    return r_ck_digest_ctx_new(&st->hmac, ri_impl_hmac(), rbg->mem);
}

int ri_nist_pbkdf_ctrl(R_CK_RBG *rbg, int item, int ival, void *ptr)
{
    PbkdfState *st = static_cast<PbkdfState *>(rbg->state);
    if (item == 1) {
        if (st->hmac == nullptr)
            return R_CK_DKERR_NO_DIGEST;
        // The MAC length is read back right after the digest changes; generate takes a length of
        // zero as "no digest chosen".
        int rc = r_ck_digest_ctx_info_value(st->hmac, R_CK_DI_SET_INNER, 0, ptr);
        if (rc == 0)
            rc = mac_len_of(st->hmac, &st->mac_len);
        return rc;
    }
    if (item == 10)
        st->count = (uint32_t)ival;
    return 0;
}

// Fills the pieces as one stream, but numbering starts at block 1 on each call. A second call
// therefore repeats the same bytes, unlike the TLS PRFs, which continue.
int ri_nist_pbkdf_generate(R_CK_RBG *rbg, const R_CK_RBG_PIECE *pieces, unsigned int count)
{
    PbkdfState *st = static_cast<PbkdfState *>(rbg->state);
    if (st->hmac == nullptr || st->mac_len == 0 || st->mac_len > sizeof(st->block))
        return R_CK_DKERR_NO_DIGEST;
    if (st->count == 0)
        return R_CK_DKERR_BAD_LEN;
    PieceWriter w{pieces, count, rbg->flags};
    uint32_t left = w.total();
    int rc = hmac_key(st->hmac, rbg->in1, rbg->in1_len);
    // With a 20-byte MAC and 50 bytes wanted, blocks 1 and 2 give 20 each and block 3 gives 10.
    // The request to put never exceeds what the pieces can still take, so left reaches zero.
    for (uint32_t i = 1; rc == 0 && left > 0; i++) {
        rc = pbkdf2_block(st, rbg->in2, rbg->in2_len, i);
        if (rc == 0)
            left -= w.put(st->block, left < st->mac_len ? left : st->mac_len);
    }
    r_mem_cleanse(st->block, sizeof(st->block));
    return rc;
}

void ri_nist_pbkdf_cleanup(R_CK_RBG *rbg)
{
    PbkdfState *st = static_cast<PbkdfState *>(rbg->state);
    r_mem_cleanse(st->block, sizeof(st->block));
    r_ck_digest_ctx_free(st->hmac);
    st->hmac = nullptr;
}

const R_CK_RBG_METHOD *ri_impl_nist_pbkdf(void)
{
    static const R_CK_RBG_METHOD kRec = {"NIST PBKDF",
                                         sizeof(PbkdfState),
                                         ri_nist_pbkdf_init,
                                         ri_nist_pbkdf_generate,
                                         ri_nist_pbkdf_ctrl,
                                         ri_nist_pbkdf_cleanup,
                                         nullptr,
                                         nullptr};
    return &kRec;
}

// ----------------------------------------------------------------- X9.63

int ri_x963_kdf_generate(R_CK_X963_STATE *st, const unsigned char *z, unsigned int zlen, const unsigned char *info,
                         unsigned int info_len, const R_CK_RBG_PIECE *pieces, unsigned int count, uint32_t flags)
{
    if (st == nullptr || st->digest == nullptr)
        return R_CK_DKERR_NO_DIGEST;
    if (st->dlen == 0 || st->dlen > sizeof(st->buf))
        return R_CK_DKERR_BAD_LEN;
    // The counter runs on across pieces and starts at 1 for each call.
    uint32_t counter = 1;
    int rc = 0;
    for (unsigned int i = 0; rc == 0 && i < count; i++) {
        unsigned char *out = pieces[i].data;
        uint32_t need = ri_rbg_piece_bytes(pieces[i].len, flags);
        // Uses up the tail of the previous block first. With a 20-byte digest and pieces of 10 and
        // 25, piece two takes bytes 10 to 19 of block 1, then 15 bytes of block 2.
        if (st->unused > 0 && need > 0) {
            const uint32_t take = st->unused < need ? st->unused : need;
            memcpy(out, st->buf + st->dlen - st->unused, take);
            st->unused -= take;
            out += take;
            need -= take;
        }
        while (rc == 0 && need > 0) {
            unsigned char ctr[4];
            ri_store_be32(ctr, counter);
            rc = r_ck_digest_ctx_init(st->digest);
            // Each block is Hash(Z || counter || info), with the counter as four big-endian bytes;
            // the order of the three updates defines the result.
            if (rc == 0)
                rc = r_ck_digest_ctx_update(st->digest, z, zlen);
            if (rc == 0)
                rc = r_ck_digest_ctx_update(st->digest, ctr, 4);
            if (rc == 0)
                rc = r_ck_digest_ctx_update(st->digest, info, info_len);
            if (rc != 0)
                break;
            // Whole blocks are written straight to the output. Only a final partial block goes
            // through st->buf, which keeps its remainder for the next piece.
            if (need >= st->dlen) {
                rc = r_ck_digest_ctx_final(st->digest, out);
                out += st->dlen;
                need -= st->dlen;
            } else {
                rc = r_ck_digest_ctx_final(st->digest, st->buf);
                memcpy(out, st->buf, need);
                st->unused = st->dlen - need;
                need = 0;
            }
            counter++;
        }
    }
    // Leftover bytes are not carried into another call, which would otherwise start with stale
    // output.
    st->unused = 0;
    r_mem_cleanse(st->buf, sizeof(st->buf));
    return rc;
}

}  // extern "C"

namespace {

// No work is needed: instantiate has already copied the inputs and control 1 makes the digest
// context, so those two may come in either order.
int x963_init(R_CK_RBG *)
{
    return 0;
}

int x963_generate(R_CK_RBG *rbg, const R_CK_RBG_PIECE *pieces, unsigned int count)
{
    auto *st = static_cast<X963RecState *>(rbg->state);
    return ri_x963_kdf_generate(&st->x, rbg->in1, rbg->in1_len, rbg->in2, rbg->in2_len, pieces, count, rbg->flags);
}

int x963_ctrl(R_CK_RBG *rbg, int item, int, void *ptr)
{
    auto *st = static_cast<X963RecState *>(rbg->state);
    if (item != 1)
        return 0;
    // Unlike the other methods here, control 1 expects a digest choice and calls its select
    // function itself; passing a digest record would be misread.
    const auto *choice = static_cast<const R_CK_DIGEST_CHOICE *>(ptr);
    if (choice == nullptr || choice->select == nullptr)
        return R_CK_DKERR_NULL;
    const R_CK_DIGEST_IMPL *rec = choice->select();
    if (st->x.digest != nullptr) {
        r_ck_digest_ctx_free(st->x.digest);
        st->x.digest = nullptr;
    }
    int rc = r_ck_digest_ctx_new(&st->x.digest, rec, rbg->mem);
    // Output block length for the generate loop, taken from the same record as the context so the
    // two agree.
    if (rc == 0)
        st->x.dlen = rec->digest_len;
    return rc;
}

void x963_cleanup(R_CK_RBG *rbg)
{
    auto *st = static_cast<X963RecState *>(rbg->state);
    r_ck_digest_ctx_free(st->x.digest);
    r_mem_cleanse(st, sizeof(*st));
}

int scrypt_init(R_CK_RBG *rbg)
{
    auto *st = static_cast<ScryptState *>(rbg->state);
    if (st->pbkdf == nullptr) {
        int rc = r_ck_rbg_new(&st->pbkdf, ri_impl_nist_pbkdf(), rbg->mem);
        // Instantiated with empty inputs just to create the inner HMAC, so that control 1 can set
        // its digest. The real password and salt are supplied in scrypt_generate.
        if (rc == 0)
            rc = r_ck_rbg_instantiate(st->pbkdf, nullptr, 0, nullptr, 0, 0);
        // scrypt uses PBKDF2 with a single iteration in both passes; the cost comes from the
        // mixing in between.
        int one = 1;
        if (rc == 0)
            rc = r_ck_rbg_ctrl(st->pbkdf, 10, &one, nullptr);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int scrypt_ctrl(R_CK_RBG *rbg, int item, int ival, void *ptr)
{
    auto *st = static_cast<ScryptState *>(rbg->state);
    switch (item) {
    case 1:
        // The digest belongs to the inner generator, which exists only after the first
        // instantiate.
        if (st->pbkdf == nullptr)
            return R_CK_DKERR_NOT_KEYED;
        return r_ck_rbg_ctrl(st->pbkdf, 1, &ival, ptr);
    case 10: st->n = (uint32_t)ival; return 0;
    case 11: st->r = (uint32_t)ival; return 0;
    case 12: st->p = (uint32_t)ival; return 0;
    default: return 0;
    }
}

int scrypt_generate(R_CK_RBG *rbg, const R_CK_RBG_PIECE *pieces, unsigned int count)
{
    auto *st = static_cast<ScryptState *>(rbg->state);
    // Widened to 64 bits so the size products below can be tested before they are narrowed.
    const uint64_t N = st->n, r = st->r, p = st->p;
    if (st->pbkdf == nullptr)
        return R_CK_DKERR_NOT_KEYED;
    if (N < 2 || (N & (N - 1)) != 0 || r == 0 || p == 0)
        return R_CK_DKERR_BAD_LEN;
    // Every buffer is counted in 32-bit bytes; larger parameter sets are
    // refused rather than wrapped into a short allocation.
    const uint64_t blen = 128 * r * p, vlen = 128 * r * N;
    // N = 16384, r = 8, p = 1 needs 1024 bytes for B and 16 MiB for V; N = 2^21 with r = 8 reaches
    // 2^31 and is refused. The r * p test catches products so large that blen wrapped: r = p =
    // 2^29 would give 2^65.
    if (blen > 0x7fffffffull || vlen > 0x7fffffffull || r * p >= (1ull << 30))
        return R_CK_DKERR_BAD_LEN;
    R_MEM *mem = rbg->mem;
    unsigned char *B = nullptr;
    uint32_t *V = nullptr, *XY = nullptr;
    int rc = r_mem_alloc(reinterpret_cast<void **>(&B), (unsigned)blen, mem, R_MEM_FLAG_ZERO);
    // V needs no zeroing, because ro_mix fills all N entries before it reads any.
    if (rc == 0)
        rc = r_mem_alloc(reinterpret_cast<void **>(&V), (unsigned)vlen, mem, 0);
    if (rc == 0)
        rc = r_mem_alloc(reinterpret_cast<void **>(&XY), (unsigned)(256 * r), mem, R_MEM_FLAG_ZERO);
    // First pass: B is derived from password and salt. The mode is 0 because the length of this
    // internal buffer is in bytes, whatever unit the caller chose.
    if (rc == 0)
        rc = r_ck_rbg_instantiate(st->pbkdf, rbg->in1, rbg->in1_len, rbg->in2, rbg->in2_len, 0);
    R_CK_RBG_PIECE whole = {B, (uint32_t)blen};
    if (rc == 0)
        rc = r_ck_rbg_generate(st->pbkdf, &whole, 1);
    // The p lanes of 128r bytes are independent, so they can share one V and one XY in turn. X
    // takes the first 32r words of XY and Y the rest.
    for (uint64_t i = 0; rc == 0 && i < p; i++)
        ro_mix(B + i * 128 * r, (uint32_t)r, (uint32_t)N, V, XY, XY + 32 * r);
    // Second pass: the mixed B serves as the salt for the final output. The caller's mode applies
    // now, since the caller's own pieces are being filled.
    if (rc == 0)
        rc = r_ck_rbg_instantiate(st->pbkdf, rbg->in1, rbg->in1_len, B, (unsigned)blen, rbg->flags);
    if (rc == 0)
        rc = r_ck_rbg_generate(st->pbkdf, pieces, count);
    // All three buffers hold data derived from the password, so they are wiped as well as freed,
    // including after an error part way through.
    if (B != nullptr)
        ri_mem_clear_free(B, (unsigned)blen, mem);
    if (V != nullptr)
        ri_mem_clear_free(V, (unsigned)vlen, mem);
    if (XY != nullptr)
        ri_mem_clear_free(XY, (unsigned)(256 * r), mem);
    return rc;
}

// Frees the inner generator along with its copies of the password and of the mixed B, then wipes
// the state.
void scrypt_cleanup(R_CK_RBG *rbg)
{
    auto *st = static_cast<ScryptState *>(rbg->state);
    r_ck_rbg_free(st->pbkdf);
    r_mem_cleanse(st, sizeof(*st));
}

}  // namespace

extern "C" {

const R_CK_RBG_METHOD *ri_x963_kdf_record(void)
{
    static const R_CK_RBG_METHOD kRec = {"X9.63 KDF", sizeof(X963RecState), x963_init, x963_generate,
                                         x963_ctrl,   x963_cleanup,         nullptr,   nullptr};
    return &kRec;
}

const R_CK_RBG_METHOD *ri_scrypt_record(void)
{
    static const R_CK_RBG_METHOD kRec = {"scrypt",    sizeof(ScryptState), scrypt_init, scrypt_generate,
                                         scrypt_ctrl, scrypt_cleanup,      nullptr,     nullptr};
    return &kRec;
}

}  // extern "C"
