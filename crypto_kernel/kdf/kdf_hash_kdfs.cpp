// Hash-based bit generators: "SSH KDF" (RFC 4253 section 7.2 key expansion)
// and "SS KDF" (NIST SP 800-56C single-step KDF, hash option). The output
// pieces of one call form one continuous stream.
#include <string.h>

#include "crypto_kernel/digest/r_ck_digest_local.h"
#include "crypto_kernel/kdf/r_ck_kdf.h"

namespace {

// Caps the digest length and sizes the fixed block buffers. digest_ready turns away anything
// longer, so a digest of 64 bytes just fits and the final calls cannot write past a block.
const unsigned int kMaxBlock = 64;

// Makes the digest context of a record state from its digest method.
int digest_ready(R_CK_RBG *rbg, const R_CK_DIGEST_IMPL *impl, R_CK_DIGEST_CTX **ctx, uint32_t *len)
{
    if (impl == nullptr)
        return R_CK_DKERR_NO_DIGEST;
    // A context that already exists is kept with the length stored beside it, so a repeated init
    // costs nothing. The ctrl functions free and null the context when the digest changes, which
    // is what makes the next init build a new one.
    if (*ctx != nullptr)
        return 0;
    int rc = r_ck_digest_ctx_new(ctx, impl, rbg->mem);
    int v = 0;
    if (rc == 0)
        rc = r_ck_digest_ctx_get_info(*ctx, R_CK_DI_DIGEST_LEN, &v, nullptr);
    // A length of zero would leave the generate loops spinning without progress, and one above 64
    // would overrun the block buffers.
    if (rc == 0 && (v <= 0 || static_cast<unsigned int>(v) > kMaxBlock))
        rc = R_CK_DKERR_BAD_LEN;
    if (rc != 0) {
        // Generate takes a non-null context as proof that init succeeded and that the length is
        // valid, so a half-made context must not stay in the state.
        if (*ctx != nullptr)
            r_ck_digest_ctx_free(*ctx);
        *ctx = nullptr;
        return rc;
    }
    *len = static_cast<uint32_t>(v);
    return 0;
}

// ---------------------------------------------------------------- SSH KDF

struct SshState {
    // Not owned: cleanup leaves it alone, so the digest method must outlive the state.
    const R_CK_DIGEST_IMPL *digest;
    R_CK_DIGEST_CTX *ctx;
    uint32_t dlen;
    // The single byte hashed into the first block only; it separates the different keys drawn from
    // the same K and H.
    unsigned char letter;
    // Holds H, copied in by item 20, with hash_len giving the part in use.
    unsigned char hash[kMaxBlock];
    uint32_t hash_len;
};

// Needs the digest from item 1 first. H and the letter are read only in generate, so they can be
// set after init or changed between two generate calls without another init.
int ssh_init(R_CK_RBG *rbg)
{
    SshState *st = static_cast<SshState *>(rbg->state);
    return digest_ready(rbg, st->digest, &st->ctx, &st->dlen);
}

// Fills the pieces in order from one stream of digest blocks. K is in1, hashed exactly as supplied
// with no length prefix added here, and the session id is in2. Nothing carries over between calls:
// each one starts again at K1, so equal inputs give equal output.
int ssh_generate(R_CK_RBG *rbg, const R_CK_RBG_PIECE *pieces, unsigned int count)
{
    SshState *st = static_cast<SshState *>(rbg->state);
    if (st->ctx == nullptr)
        return R_CK_DKERR_NOT_KEYED;
    // K1 = HASH(K || H || letter || session_id); Kn = HASH(K || H || K1 || ... || Kn-1).
    // The running hash of K || H || K1.. is kept in a second context so that
    // each block costs one digest of a block, not of everything so far.
    R_CK_DIGEST_CTX *run = nullptr;
    int rc = r_ck_digest_ctx_new(&run, st->digest, rbg->mem);
    unsigned char block[kMaxBlock];
    uint32_t avail = 0;
    // Selects the K1 formula once; every later block comes from the running hash instead.
    bool first = true;
    if (rc == 0)
        rc = r_ck_digest_ctx_init(run);
    if (rc == 0)
        rc = r_ck_digest_ctx_update(run, rbg->in1, rbg->in1_len);
    if (rc == 0)
        rc = r_ck_digest_ctx_update(run, st->hash, st->hash_len);
    for (unsigned int i = 0; rc == 0 && i < count; i++) {
        unsigned char *out = pieces[i].data;
        uint32_t need = ri_rbg_piece_bytes(pieces[i].len, rbg->flags);
        while (rc == 0 && need > 0) {
            // A new block is made only when the last one is used up, even across pieces. With a
            // 32-byte digest and pieces of 16 and 24 bytes, the second piece takes the remaining
            // 16 bytes of K1 and then 8 bytes of K2.
            if (avail == 0) {
                if (first) {
                    // K1 needs its own context, because the letter and session id must not enter
                    // the running hash that K2 and later blocks are built on.
                    rc = r_ck_digest_ctx_init(st->ctx);
                    if (rc == 0)
                        rc = r_ck_digest_ctx_update(st->ctx, rbg->in1, rbg->in1_len);
                    if (rc == 0)
                        rc = r_ck_digest_ctx_update(st->ctx, st->hash, st->hash_len);
                    if (rc == 0)
                        rc = r_ck_digest_ctx_update(st->ctx, &st->letter, 1);
                    if (rc == 0)
                        rc = r_ck_digest_ctx_update(st->ctx, rbg->in2, rbg->in2_len);
                    if (rc == 0)
                        rc = r_ck_digest_ctx_final(st->ctx, block);
                    first = false;
                } else {
                    R_CK_DIGEST_CTX *copy = nullptr;
                    // Finishing a digest ends its use for further input, so a duplicate is
                    // finished and run stays open to absorb the next block.
                    rc = r_ck_digest_ctx_dup(&copy, run);
                    if (rc == 0)
                        rc = r_ck_digest_ctx_final(copy, block);
                    if (copy != nullptr)
                        r_ck_digest_ctx_free(copy);
                }
                // Every block joins the running hash as soon as it is made, and always at full
                // digest length, even if the caller takes only part of it. K3 therefore sees K1
                // followed by K2.
                if (rc == 0)
                    rc = r_ck_digest_ctx_update(run, block, st->dlen);
                if (rc != 0)
                    break;
                avail = st->dlen;
            }
            const uint32_t take = avail < need ? avail : need;
            // Unread bytes sit at the end of the block: with dlen 32 and avail 16, copying starts
            // at offset 16.
            memcpy(out, block + (st->dlen - avail), take);
            avail -= take;
            out += take;
            need -= take;
        }
    }
    if (run != nullptr)
        r_ck_digest_ctx_free(run);
    // The block can hold key bytes that were never handed out, so it is wiped on success and
    // failure alike.
    r_mem_cleanse(block, sizeof(block));
    return rc;
}

// Item 1 sets the digest, item 20 copies H, and item 21 copies the letter. Other items are
// accepted and ignored with a return of 0.
int ssh_ctrl(R_CK_RBG *rbg, int item, int, void *ptr)
{
    SshState *st = static_cast<SshState *>(rbg->state);
    if (item == 1) {
        if (ptr == nullptr)
            return R_CK_DKERR_NULL;
        // The old context belongs to the old digest. Dropping it makes generate return
        // R_CK_DKERR_NOT_KEYED until init runs again.
        if (st->ctx != nullptr)
            r_ck_digest_ctx_free(st->ctx);
        st->ctx = nullptr;
        st->digest = static_cast<const R_CK_DIGEST_IMPL *>(ptr);
        return 0;
    }
    if (item == 20) {
        const R_ITEM *h = static_cast<const R_ITEM *>(ptr);
        if (h == nullptr || (h->data == nullptr && h->len != 0))
            return R_CK_DKERR_NULL;
        if (h->len > kMaxBlock)
            return R_CK_DKERR_BAD_LEN;
        memcpy(st->hash, h->data, h->len);
        st->hash_len = h->len;
        return 0;
    }
    if (item == 21) {
        if (ptr == nullptr)
            return R_CK_DKERR_NULL;
        st->letter = *static_cast<const unsigned char *>(ptr);
    }
    return 0;
}

void ssh_cleanup(R_CK_RBG *rbg)
{
    SshState *st = static_cast<SshState *>(rbg->state);
    if (st == nullptr)
        return;
    if (st->ctx != nullptr)
        r_ck_digest_ctx_free(st->ctx);
    st->ctx = nullptr;
    r_mem_cleanse(st->hash, sizeof(st->hash));
    st->hash_len = 0;
}

// ----------------------------------------------------------------- SS KDF

struct SsState {
    const R_CK_DIGEST_IMPL *digest;
    R_CK_DIGEST_CTX *ctx;
    uint32_t dlen;
    unsigned char block[kMaxBlock];
    // Owned copy of the optional extra input that is hashed after the secret; ss_drop_other
    // releases it.
    unsigned char *other;
    uint32_t other_len;
};

int ss_init(R_CK_RBG *rbg)
{
    SsState *st = static_cast<SsState *>(rbg->state);
    return digest_ready(rbg, st->digest, &st->ctx, &st->dlen);
}

// Block i is HASH(counter || in1 || other), with the counter starting at 1 on each call. Unlike
// the SSH generator, no block depends on an earlier one, so a single context is enough.
int ss_generate(R_CK_RBG *rbg, const R_CK_RBG_PIECE *pieces, unsigned int count)
{
    SsState *st = static_cast<SsState *>(rbg->state);
    if (st->ctx == nullptr)
        return R_CK_DKERR_NOT_KEYED;
    uint64_t total = 0;
    for (unsigned int i = 0; i < count; i++)
        total += ri_rbg_piece_bytes(pieces[i].len, rbg->flags);
    // The counter has 32 bits and starts at 1, which allows 0xFFFFFFFF blocks before it would
    // repeat. The check runs before any output is written.
    if (total > 0xFFFFFFFFull * st->dlen)
        return R_CK_DKERR_BAD_LEN;
    uint32_t counter = 1;
    uint32_t avail = 0;
    int rc = 0;
    for (unsigned int i = 0; rc == 0 && i < count; i++) {
        unsigned char *out = pieces[i].data;
        uint32_t need = ri_rbg_piece_bytes(pieces[i].len, rbg->flags);
        while (rc == 0 && need > 0) {
            if (avail == 0) {
                unsigned char ctr[4];
                // The counter is hashed as four big-endian bytes, so the first block begins with
                // 00 00 00 01.
                ri_store_be32(ctr, counter++);
                rc = r_ck_digest_ctx_init(st->ctx);
                if (rc == 0)
                    rc = r_ck_digest_ctx_update(st->ctx, ctr, 4);
                if (rc == 0)
                    rc = r_ck_digest_ctx_update(st->ctx, rbg->in1, rbg->in1_len);
                if (rc == 0 && st->other_len > 0)
                    rc = r_ck_digest_ctx_update(st->ctx, st->other, st->other_len);
                if (rc == 0)
                    rc = r_ck_digest_ctx_final(st->ctx, st->block);
                if (rc != 0)
                    break;
                avail = st->dlen;
            }
            const uint32_t take = avail < need ? avail : need;
            memcpy(out, st->block + (st->dlen - avail), take);
            avail -= take;
            out += take;
            need -= take;
        }
    }
    r_mem_cleanse(st->block, sizeof(st->block));
    return rc;
}

void ss_drop_other(R_CK_RBG *rbg, SsState *st)
{
    // The size passed here must match the allocation in ss_ctrl, where an empty input still gets
    // one byte.
    if (st->other != nullptr)
        ri_mem_clear_free(st->other, st->other_len ? st->other_len : 1, rbg->mem);
    st->other = nullptr;
    st->other_len = 0;
}

int ss_ctrl(R_CK_RBG *rbg, int item, int, void *ptr)
{
    SsState *st = static_cast<SsState *>(rbg->state);
    if (item == 1) {
        if (ptr == nullptr)
            return R_CK_DKERR_NULL;
        if (st->ctx != nullptr)
            r_ck_digest_ctx_free(st->ctx);
        st->ctx = nullptr;
        st->digest = static_cast<const R_CK_DIGEST_IMPL *>(ptr);
        return 0;
    }
    if (item == 5) {
        const R_ITEM *o = static_cast<const R_ITEM *>(ptr);
        if (o == nullptr || (o->data == nullptr && o->len != 0))
            return R_CK_DKERR_NULL;
        unsigned char *copy = nullptr;
        const int rc = r_mem_alloc(reinterpret_cast<void **>(&copy), o->len ? o->len : 1, rbg->mem, R_MEM_FLAG_ZERO);
        if (rc != 0)
            return rc;
        if (o->len)
            memcpy(copy, o->data, o->len);
        // The old value is dropped only once the new copy is complete, so a failed allocation
        // leaves the earlier input in force.
        ss_drop_other(rbg, st);
        st->other = copy;
        st->other_len = o->len;
    }
    return 0;
}

void ss_cleanup(R_CK_RBG *rbg)
{
    SsState *st = static_cast<SsState *>(rbg->state);
    if (st == nullptr)
        return;
    if (st->ctx != nullptr)
        r_ck_digest_ctx_free(st->ctx);
    st->ctx = nullptr;
    ss_drop_other(rbg, st);
    r_mem_cleanse(st->block, sizeof(st->block));
}

}  // namespace

extern "C" const R_CK_RBG_METHOD *ri_impl_ssh_kdf(void)
{
    // The size and the four functions go together: each function casts rbg->state to SshState, so
    // a change of state type must reach both.
    static const R_CK_RBG_METHOD kRec = {"SSH KDF", sizeof(SshState), ssh_init, ssh_generate,
                                         ssh_ctrl,  ssh_cleanup,      nullptr,  nullptr};
    return &kRec;
}

extern "C" const R_CK_RBG_METHOD *ri_impl_ss_kdf(void)
{
    static const R_CK_RBG_METHOD kRec = {"SS KDF", sizeof(SsState), ss_init, ss_generate,
                                         ss_ctrl,  ss_cleanup,      nullptr, nullptr};
    return &kRec;
}
