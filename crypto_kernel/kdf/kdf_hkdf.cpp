// The "hmac kdf" bit generator: HKDF (RFC 5869). Instantiate keys an HMAC
// with the pseudorandom key (extracted from the secret and salt, or the
// secret itself); generate expands it. The output pieces of one call form
// one continuous T(1) || T(2) || ... stream, so splitting the output never
// changes the bytes.
#include <string.h>

#include "crypto_kernel/digest/r_ck_digest_local.h"
#include "crypto_kernel/kdf/r_ck_kdf.h"
#include "crypto_kernel/mac/r_ck_mac.h"

namespace {

// Also the size of the preset, scratch and prk buffers, so init must refuse a longer HMAC output.
const unsigned int kMaxBlock = 64;    // the largest HMAC output handled
const unsigned int kMaxBlocks = 255;  // RFC 5869: L <= 255 * HashLen
const uint32_t kFlagExtract = 0x4u;

struct HkdfState {
    R_CK_DIGEST_CTX *hmac;
    const R_CK_DIGEST_IMPL *digest;
    uint32_t hash_len;
    uint32_t flags;
    unsigned char *info;
    uint32_t info_len;
    // Allocated size of info, which can exceed info_len after a shorter value replaces a longer
    // one; freeing must use this size.
    uint32_t info_cap;
    // Zero means T(0) is empty, as in plain HKDF.
    uint32_t preset_len;
    unsigned char preset[kMaxBlock];
    // Holds the latest T(i), which serves both as output still to be copied and as input to the
    // next block.
    unsigned char scratch[kMaxBlock];
    unsigned char prk[kMaxBlock];
};

HkdfState *state_of(R_CK_RBG *rbg)
{
    return static_cast<HkdfState *>(rbg->state);
}

// Builds the HMAC context that generate expands with: in1 is the secret and in2 the salt. Without
// extraction, in1 keys the HMAC directly and prk stays zeroed. It can be called again after new
// inputs, since the old context is released first.
int hkdf_init(R_CK_RBG *rbg)
{
    HkdfState *st = state_of(rbg);
    if (st->digest == nullptr)
        return R_CK_DKERR_NO_DIGEST;
    if (st->hmac != nullptr) {
        r_ck_digest_ctx_free(st->hmac);
        st->hmac = nullptr;
    }
    r_mem_cleanse(st->prk, sizeof(st->prk));
    // Either source can turn extraction on, so clearing the flag through item 4 has no effect
    // while rbg->flags carries it.
    const bool extract = ((rbg->flags | st->flags) & kFlagExtract) != 0;
    int rc = 0;
    if (extract) {
        // PRK = HMAC(salt, IKM); an absent salt is HashLen zero bytes, the
        // same key as the empty one under HMAC's zero padding.
        R_CK_DIGEST_CTX *ex = nullptr;
        rc = ri_hmac_ctx_new(&ex, st->digest, rbg->in2, rbg->in2_len, rbg->mem);
        int v = 0;
        if (rc == 0)
            rc = r_ck_digest_ctx_get_info(ex, R_CK_DI_DIGEST_LEN, &v, nullptr);
        // Must come before the final call, which writes the whole HMAC output into the 64-byte
        // prk.
        if (rc == 0 && (v <= 0 || static_cast<unsigned int>(v) > kMaxBlock))
            rc = R_CK_DKERR_BAD_LEN;
        if (rc == 0)
            rc = r_ck_digest_ctx_init(ex);
        if (rc == 0)
            rc = r_ck_digest_ctx_update(ex, rbg->in1, rbg->in1_len);
        if (rc == 0)
            rc = r_ck_digest_ctx_final(ex, st->prk);
        if (ex != nullptr)
            r_ck_digest_ctx_free(ex);
        if (rc == 0) {
            // The length is stored first because it also says how much of prk is the key: with a
            // 32-byte hash, only the first 32 of its 64 bytes are used.
            st->hash_len = static_cast<uint32_t>(v);
            rc = ri_hmac_ctx_new(&st->hmac, st->digest, st->prk, st->hash_len, rbg->mem);
        }
    } else {
        rc = ri_hmac_ctx_new(&st->hmac, st->digest, rbg->in1, rbg->in1_len, rbg->mem);
        int v = 0;
        if (rc == 0)
            rc = r_ck_digest_ctx_get_info(st->hmac, R_CK_DI_DIGEST_LEN, &v, nullptr);
        if (rc == 0 && (v <= 0 || static_cast<unsigned int>(v) > kMaxBlock))
            rc = R_CK_DKERR_BAD_LEN;
        if (rc == 0)
            st->hash_len = static_cast<uint32_t>(v);
    }
    // Generate tests hmac to see whether init succeeded, so a context whose length check failed
    // must not remain.
    if (rc != 0 && st->hmac != nullptr) {
        r_ck_digest_ctx_free(st->hmac);
        st->hmac = nullptr;
    }
    return rc;
}

// Each call starts again from T(0) with the counter at 1, so two calls with unchanged state return
// the same bytes; a longer stream has to be requested as several pieces of one call.
int hkdf_generate(R_CK_RBG *rbg, const R_CK_RBG_PIECE *pieces, unsigned int count)
{
    HkdfState *st = state_of(rbg);
    if (st->hmac == nullptr || st->hash_len == 0)
        return R_CK_DKERR_NOT_KEYED;
    // Checked here and not when item 8 stores the block, since the hash length is known only after
    // init.
    if (st->preset_len != 0 && st->preset_len != st->hash_len)
        return R_CK_DKERR_BAD_LEN;
    uint64_t total = 0;
    for (unsigned int i = 0; i < count; i++)
        total += ri_rbg_piece_bytes(pieces[i].len, rbg->flags);
    // With a 32-byte hash the limit is 255 * 32 = 8160 bytes over all pieces together. It also
    // keeps the one-byte counter from wrapping, as 255 is the last value needed.
    if (total > static_cast<uint64_t>(kMaxBlocks) * st->hash_len)
        return R_CK_DKERR_BAD_LEN;
    // T(0) is the preset block (or empty); T(i) = HMAC(PRK, T(i-1) || info || i).
    const unsigned char *prev = st->preset_len ? st->preset : nullptr;
    uint32_t prev_len = st->preset_len;
    uint32_t avail = 0;  // unread bytes at the end of scratch
    unsigned int counter = 1;
    int rc = 0;
    for (unsigned int i = 0; rc == 0 && i < count; i++) {
        unsigned char *out = pieces[i].data;
        uint32_t need = ri_rbg_piece_bytes(pieces[i].len, rbg->flags);
        while (rc == 0 && need > 0) {
            if (avail == 0) {
                const unsigned char ctr = static_cast<unsigned char>(counter++);
                rc = r_ck_digest_ctx_init(st->hmac);
                // From the second block on, prev points at scratch, so it has to be fed in before
                // the final call overwrites that buffer.
                if (rc == 0 && prev_len > 0)
                    rc = r_ck_digest_ctx_update(st->hmac, prev, prev_len);
                if (rc == 0 && st->info_len > 0)
                    rc = r_ck_digest_ctx_update(st->hmac, st->info, st->info_len);
                if (rc == 0)
                    rc = r_ck_digest_ctx_update(st->hmac, &ctr, 1);
                if (rc == 0)
                    rc = r_ck_digest_ctx_final(st->hmac, st->scratch);
                if (rc != 0)
                    break;
                prev = st->scratch;
                prev_len = st->hash_len;
                avail = st->hash_len;
            }
            // Takes what the block still has or what the piece still needs, whichever is less.
            // With a 32-byte hash and pieces of 20 and 30 bytes, the second piece gets 12 bytes
            // from T(1) and 18 from T(2).
            const uint32_t take = avail < need ? avail : need;
            memcpy(out, st->scratch + (st->hash_len - avail), take);
            avail -= take;
            out += take;
            need -= take;
            // The chaining value is the whole last block: keep it in scratch
            // until it is used up, which the copy above never alters.
        }
    }
    r_mem_cleanse(st->scratch, sizeof(st->scratch));
    return rc;
}

// Copies src into a buffer that grows but never shrinks. The new buffer is allocated before the
// old one is cleared and freed, so on failure the previous contents and lengths still stand.
int keep_bytes(R_MEM *mem, unsigned char **buf, uint32_t *len, uint32_t *cap, const R_ITEM *src)
{
    if (src->len > *cap) {
        unsigned char *n = nullptr;
        const int rc = r_mem_alloc(reinterpret_cast<void **>(&n), src->len, mem, R_MEM_FLAG_ZERO);
        if (rc != 0)
            return rc;
        if (*buf != nullptr)
            ri_mem_clear_free(*buf, *cap, mem);
        *buf = n;
        *cap = src->len;
    }
    if (src->len > 0)
        memcpy(*buf, src->data, src->len);
    *len = src->len;
    return 0;
}

int hkdf_ctrl(R_CK_RBG *rbg, int item, int ival, void *ptr)
{
    HkdfState *st = state_of(rbg);
    switch (item) {
    case 1:
        if (ptr == nullptr)
            return R_CK_DKERR_NULL;
        // Takes effect at the next init, which creates the HMAC context from this digest.
        st->digest = static_cast<const R_CK_DIGEST_IMPL *>(ptr);
        return 0;
    case 3: {
        const R_ITEM *info = static_cast<const R_ITEM *>(ptr);
        if (info == nullptr || (info->data == nullptr && info->len != 0))
            return R_CK_DKERR_NULL;
        return keep_bytes(rbg->mem, &st->info, &st->info_len, &st->info_cap, info);
    }
    // Like the digest, this flag is read only by init, so an HMAC that is already keyed does not
    // change.
    case 4: st->flags = ival != 0 ? (st->flags | kFlagExtract) : (st->flags & ~kFlagExtract); return 0;
    case 6:
        if (ptr == nullptr)
            return R_CK_DKERR_NULL;
        *static_cast<int *>(ptr) = static_cast<int>(st->hash_len);
        return 0;
    case 7:
        if (ptr == nullptr)
            return R_CK_DKERR_NULL;
        *static_cast<unsigned char **>(ptr) = st->prk;
        return 0;
    case 8: {
        const R_ITEM *block = static_cast<const R_ITEM *>(ptr);
        if (block == nullptr || (block->data == nullptr && block->len != 0))
            return R_CK_DKERR_NULL;
        if (block->len > kMaxBlock)
            return R_CK_DKERR_BAD_LEN;
        // An empty block sets preset_len to 0 and so restores the standard empty T(0).
        memcpy(st->preset, block->data, block->len);
        st->preset_len = block->len;
        return 0;
    }
    default: return 0;
    }
}

// Releases what the state owns and wipes its key material, but not the state block itself.
// Pointers and lengths are reset so that a second call finds nothing to free.
void hkdf_cleanup(R_CK_RBG *rbg)
{
    HkdfState *st = state_of(rbg);
    if (st == nullptr)
        return;
    if (st->hmac != nullptr)
        r_ck_digest_ctx_free(st->hmac);
    st->hmac = nullptr;
    // Cleared over its full capacity, because bytes of an earlier, longer info can remain beyond
    // info_len.
    if (st->info != nullptr)
        ri_mem_clear_free(st->info, st->info_cap, rbg->mem);
    st->info = nullptr;
    st->info_len = st->info_cap = 0;
    r_mem_cleanse(st->prk, sizeof(st->prk));
    r_mem_cleanse(st->scratch, sizeof(st->scratch));
    r_mem_cleanse(st->preset, sizeof(st->preset));
}

}  // namespace

extern "C" const R_CK_RBG_METHOD *ri_impl_hmac_kdf(void)
{
    // The static record outlives every caller's use of the pointer. Its size entry must stay that
    // of HkdfState, the type state_of casts to.
    static const R_CK_RBG_METHOD kRec = {"hmac kdf", sizeof(HkdfState), hkdf_init, hkdf_generate,
                                         hkdf_ctrl,  hkdf_cleanup,      nullptr,   nullptr};
    return &kRec;
}
