/*
 * Two digest-based generators: "Digest Random", a digest chain over a state
 * that steps by one (or by a seed-derived increment once seeded twice), and
 * "Hash Deterministic Function Random", which turns the seed material it
 * has gathered into output with Hash_df. Kernel statuses.
 */
#include "crypto_kernel/digest/r_ck_digest_local.h"
#include "crypto_kernel/kdf/r_ck_kdf.h"
#include "crypto_kernel/random/r_ck_random.h"

#include <cstring>

namespace {

/* ---- Digest Random ---- */
struct DigestCtx {
    // Chain state: dr_generate digests it to get an output block, then adds an increment to it.
    // Seeding replaces it with the digest of the gathered data.
    unsigned char S[64];
    unsigned char X[64];
    unsigned char O[64];
    // Unread bytes at the end of O, so reading resumes at len - o_left. With len 20 and o_left 5,
    // the next byte comes from O[15].
    unsigned int o_left;
    R_CK_DIGEST_CTX *digest;
    unsigned int len;
    // 2 until the first seed, 1 after it and 0 from the second one on. While it is positive
    // dr_generate steps S by one; at 0 it steps by X.
    int mode;
    // Seed data sits in the running digest and has not been finished into S yet. dr_seed sets it,
    // dr_generate clears it.
    int pending;
};

// Adds b to a as n-byte big-endian numbers, dropping the carry out of a[0]. For 00 FF plus 00 01
// the last byte gives 0x100, so 00 is stored and 1 carried, leaving 01 00.
void add_be(unsigned char *a, const unsigned char *b, unsigned int n)
{
    unsigned int carry = 0;
    for (unsigned int i = n; i-- > 0;) {
        const unsigned int v = a[i] + b[i] + carry;
        a[i] = static_cast<unsigned char>(v);
        carry = v >> 8;
    }
}

int dr_init(R_CK_RANDOM *o)
{
    static_cast<DigestCtx *>(o->ctx)->mode = 2;
    return 0;
}
void dr_cleanup(R_CK_RANDOM *o)
{
    auto *c = static_cast<DigestCtx *>(o->ctx);
    if (c->digest)
        r_ck_digest_ctx_free(c->digest);
    c->digest = nullptr;
}
// Feeds data into a running digest that dr_generate finishes later, so seed calls with no output
// between them hash like one longer input.
int dr_seed(R_CK_RANDOM *o, const unsigned char *data, unsigned int len)
{
    auto *c = static_cast<DigestCtx *>(o->ctx);
    if (!c->digest)
        return R_CK_RND_E_NOT_INIT;
    int st = 0;
    if (c->mode == 2) {
        st = r_ck_digest_ctx_digest(c->digest, nullptr, 0, c->X);
        // An odd increment makes repeated addition pass through all values of len bytes before one
        // recurs.
        c->X[c->len - 1] |= 1;
    }
    if (c->mode > 0)
        --c->mode;
    // Starts a new digest only if none is open. Once mode is 0 the old S goes in first, so a
    // reseed builds on the earlier state instead of replacing it.
    if (st == 0 && !c->pending) {
        st = r_ck_digest_ctx_init(c->digest);
        if (st == 0 && c->mode == 0)
            st = r_ck_digest_ctx_update(c->digest, c->S, c->len);
    }
    if (st == 0 && len)
        st = r_ck_digest_ctx_update(c->digest, data, len);
    if (st == 0)
        c->pending = 1;
    return st;
}
int dr_generate(R_CK_RANDOM *o, unsigned char *out, unsigned int *out_len, unsigned int len)
{
    auto *c = static_cast<DigestCtx *>(o->ctx);
    if (!c->digest)
        return R_CK_RND_E_NOT_INIT;
    int st = 0;
    // Finishing the seed must come before any block is made, since the same digest object is used
    // for both. Clearing o_left drops output left over from the old state.
    if (c->pending) {
        if ((st = r_ck_digest_ctx_final(c->digest, c->S)) != 0)
            return st;
        c->pending = 0;
        c->o_left = 0;
    }
    unsigned int done = 0;
    while (done < len) {
        if (!c->o_left) {
            if ((st = r_ck_digest_ctx_digest(c->digest, c->S, c->len, c->O)) != 0)
                return st;
            unsigned char one[64] = {0};
            one[c->len - 1] = 1;
            // S moves on only after its block has been computed, so the next block digests a
            // different value.
            add_be(c->S, c->mode > 0 ? one : c->X, c->len);
            c->o_left = c->len;
        }
        // With a 20-byte digest, a request for 50 bytes copies 20, 20 and 10, and the 10 unread
        // bytes serve the next call.
        const unsigned int n = len - done < c->o_left ? len - done : c->o_left;
        std::memcpy(out + done, c->O + (c->len - c->o_left), n);
        c->o_left -= n;
        done += n;
    }
    *out_len = len;
    return 0;
}
int dr_generate_ex(R_CK_RANDOM *o, void *, unsigned int, unsigned char *out, unsigned int *out_len, unsigned int len)
{
    return dr_generate(o, out, out_len, len);
}
int dr_get_info(R_CK_RANDOM *o, int type, int, void *out)
{
    if (type == R_CK_RND_T_BLOCK && out) {
        *static_cast<int32_t *>(out) = static_cast<int32_t>(static_cast<DigestCtx *>(o->ctx)->len);
        return 0;
    }
    return R_CK_RND_E_NOT_SUPPORTED;
}
int dr_set_info(R_CK_RANDOM *o, int, int id, void *in)
{
    auto *c = static_cast<DigestCtx *>(o->ctx);
    if (id != R_CK_RND_I_METHOD)
        return R_CK_RND_E_NOT_SUPPORTED;
    if (!in)
        return R_CK_RND_E_NULL;
    const auto *d = static_cast<const R_CK_DIGEST_IMPL *>(in);
    // S, X, O and the local increment in dr_generate are all 64 bytes long.
    if (d->digest_len > 64)
        return R_CK_RND_E_BAD_VALUE;
    R_CK_DIGEST_CTX *n = nullptr;
    if (r_ck_digest_ctx_new(&n, d, o->mem) != 0)
        return R_CK_RND_E_NO_MEMORY;
    // The new digest already exists here, so a failed allocation leaves the previous one in use.
    dr_cleanup(o);
    c->digest = n;
    c->len = d->digest_len;
    return 0;
}
const R_CK_RANDOM_METHOD kDigest = {dr_init,     dr_cleanup,  dr_generate, dr_generate_ex,    dr_seed,        nullptr,
                                    dr_get_info, dr_set_info, nullptr,     sizeof(DigestCtx), "Digest Random"};

/* ---- Hash Deterministic Function Random ---- */
struct HdfCtx {
    R_CK_RBG *rbg;
    // Owned buffer holding the seed calls' data in order, unhashed until hr_generate.
    unsigned char *seed;
    unsigned int seed_len;
    // Output length in bits for the next hr_generate alone; 0 means whole bytes, taken from len.
    unsigned int bits;
};
void hr_forget(R_CK_RANDOM *o, HdfCtx *c)
{
    if (c->seed)
        ri_mem_clear_free(c->seed, c->seed_len ? c->seed_len : 1, o->mem);
    c->seed = nullptr;
    c->seed_len = 0;
}
int hr_init(R_CK_RANDOM *o)
{
    auto *c = static_cast<HdfCtx *>(o->ctx);
    return r_ck_rbg_new(&c->rbg, ri_impl_hash_df(), o->mem) ? R_CK_RND_E_NO_MEMORY : 0;
}
void hr_cleanup(R_CK_RANDOM *o)
{
    auto *c = static_cast<HdfCtx *>(o->ctx);
    r_ck_rbg_free(c->rbg);
    c->rbg = nullptr;
    hr_forget(o, c);
}
// Appends by building a larger buffer, then clearing and freeing the old one through hr_forget.
int hr_seed(R_CK_RANDOM *o, const unsigned char *data, unsigned int len)
{
    auto *c = static_cast<HdfCtx *>(o->ctx);
    if (!len)
        return 0;
    void *p = nullptr;
    /* On failure the earlier seed material is kept. */
    if (r_mem_alloc(&p, c->seed_len + len, o->mem, 0) != 0)
        return R_CK_RND_E_NO_MEMORY;
    auto *n = static_cast<unsigned char *>(p);
    if (c->seed_len)
        std::memcpy(n, c->seed, c->seed_len);
    std::memcpy(n + c->seed_len, data, len);
    // Taken before hr_forget, which sets seed_len to 0.
    const unsigned int total = c->seed_len + len;
    hr_forget(o, c);
    c->seed = n;
    c->seed_len = total;
    return 0;
}
// Turns the gathered seed into output and then forgets it, whether or not the generator succeeded,
// so each call needs seeding anew.
int hr_generate(R_CK_RANDOM *o, unsigned char *out, unsigned int *out_len, unsigned int len)
{
    auto *c = static_cast<HdfCtx *>(o->ctx);
    int st = r_ck_rbg_instantiate(c->rbg, c->seed, c->seed_len, nullptr, 0, R_CK_RBG_F_BITS);
    // R_CK_RBG_F_BITS makes the piece length count bits: len 16 gives 128. If bits was set to 125,
    // the 16 bytes hold a value with three leading zero bits.
    R_CK_RBG_PIECE item = {out, c->bits ? c->bits : 8 * len};
    c->bits = 0;
    if (st == 0)
        st = r_ck_rbg_generate(c->rbg, &item, 1);
    hr_forget(o, c);
    if (st == 0)
        *out_len = len;
    return st;
}
int hr_generate_ex(R_CK_RANDOM *o, void *, unsigned int, unsigned char *out, unsigned int *out_len, unsigned int len)
{
    return hr_generate(o, out, out_len, len);
}
// For R_CK_RND_T_CT the id itself is the bit count. The method setting hands the digest to the bit
// generator, and other settings are accepted without effect.
int hr_set_info(R_CK_RANDOM *o, int type, int id, void *in)
{
    auto *c = static_cast<HdfCtx *>(o->ctx);
    if (type == R_CK_RND_T_CT) {
        c->bits = static_cast<unsigned int>(id);
        return 0;
    }
    if (id == R_CK_RND_I_METHOD) {
        int zero = 0;
        return r_ck_rbg_ctrl(c->rbg, 1, &zero, in);
    }
    return 0;
}
const R_CK_RANDOM_METHOD kHashDfRandom = {hr_init,
                                          hr_cleanup,
                                          hr_generate,
                                          hr_generate_ex,
                                          hr_seed,
                                          nullptr,
                                          nullptr,
                                          hr_set_info,
                                          nullptr,
                                          sizeof(HdfCtx),
                                          "Hash Deterministic Function Random"};

}  // namespace

extern "C" {
const R_CK_RANDOM_METHOD *ri_digest_random_method(void)
{
    return &kDigest;
}
const R_CK_RANDOM_METHOD *ri_hash_df_random_method(void)
{
    return &kHashDfRandom;
}
}
