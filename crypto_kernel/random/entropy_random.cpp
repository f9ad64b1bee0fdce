/*
 * "Entropy Random": collects credited bytes from entropy sources and
 * conditions them with the Hash_df function of NIST SP 800-90A through a
 * bit-generator object ("Hash DF"); "Callback Entropy Random", which takes
 * its entropy from an application's function instead. Kernel statuses.
 */
#include "crypto_kernel/digest/r_ck_digest_local.h"
#include "crypto_kernel/kdf/r_ck_kdf.h"
#include "crypto_kernel/random/r_ck_random.h"

#include <atomic>
#include <cstring>

namespace {

/* ---- the Hash DF bit generator ---- */
struct HashDfState {
    // Set by hdf_ctrl and picked up by the next hdf_init, which compares it with the digest that
    // ctx was made for.
    const R_CK_DIGEST_IMPL *digest;
    R_CK_DIGEST_CTX *ctx;
    unsigned int len;
    unsigned char buf[64];
};

// Makes the digest context for the chosen digest. It can run again at little cost, because a
// context that already fits is kept.
int hdf_init(R_CK_RBG *rbg)
{
    auto *s = static_cast<HashDfState *>(rbg->state);
    if (!s->digest)
        return R_CK_RND_E_NOT_INIT;
    if (s->ctx && s->ctx->impl == s->digest)
        return 0;
    if (s->ctx)
        r_ck_digest_ctx_free(s->ctx);
    // Cleared before the allocation so that a failure leaves no pointer to the freed context for
    // hdf_cleanup to free again.
    s->ctx = nullptr;
    if (r_ck_digest_ctx_new(&s->ctx, s->digest, rbg->mem) != 0)
        return R_CK_RND_E_NO_MEMORY;
    s->len = s->digest->digest_len;
    return 0;
}

// Shifts an n-byte big-endian string right by s bits, with s from 1 to 7. AB CD shifted by 4
// becomes 0A BC.
void shift_right(unsigned char *p, uint32_t n, unsigned int s)
{
    // Runs from the last byte to the first, because each byte takes its high bits from a left
    // neighbour that must still be unshifted.
    for (uint32_t i = n; i-- > 0;) {
        const unsigned int hi = i ? p[i - 1] : 0;
        p[i] = static_cast<unsigned char>((p[i] >> s) | (hi << (8 - s)));
    }
}

// Fills each piece on its own: every block is the digest of a 5-byte header, in2 and in1, and
// blocks are joined until the piece is full. The order of the inputs is part of the result, so
// changing it changes all output.
int hdf_generate(R_CK_RBG *rbg, const R_CK_RBG_PIECE *pieces, unsigned int count)
{
    auto *s = static_cast<HashDfState *>(rbg->state);
    if (!s->ctx)
        return R_CK_RND_E_NOT_INIT;
    for (unsigned int p = 0; p < count; ++p) {
        const uint32_t bits = (rbg->flags & R_CK_RBG_F_BITS) ? pieces[p].len : 8 * pieces[p].len;
        // Rounds up to whole bytes: 125 bits need 16.
        const uint32_t bytes = (bits + 7) / 8;
        // Block counter starting at 1, then the piece length in bits as a 32-bit big-endian
        // number. A 128-bit piece starts with 01 00 00 00 80.
        unsigned char hdr[5] = {1, static_cast<unsigned char>(bits >> 24), static_cast<unsigned char>(bits >> 16),
                                static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
        uint32_t done = 0;
        while (done < bytes) {
            int st = r_ck_digest_ctx_init(s->ctx);
            if (st == 0)
                st = r_ck_digest_ctx_update(s->ctx, hdr, 5);
            if (st == 0 && rbg->in2_len)
                st = r_ck_digest_ctx_update(s->ctx, rbg->in2, rbg->in2_len);
            if (st == 0 && rbg->in1_len)
                st = r_ck_digest_ctx_update(s->ctx, rbg->in1, rbg->in1_len);
            if (st == 0)
                st = r_ck_digest_ctx_final(s->ctx, s->buf);
            if (st)
                return st;
            // The last block is cut to fit: with a 32-byte digest, 48 bytes are made from 32 and
            // then 16.
            const uint32_t n = bytes - done < s->len ? bytes - done : s->len;
            std::memcpy(pieces[p].data + done, s->buf, n);
            done += n;
            ++hdr[0];
        }
        r_mem_cleanse(s->buf, sizeof s->buf);
        // Right-aligns a length that is not a whole number of bytes. For 125 bits the 16 bytes
        // move by 3, leaving the top three bits of the first byte zero.
        if (bits % 8)
            shift_right(pieces[p].data, bytes, 8 - bits % 8);
    }
    return 0;
}

// Item 1 only records the digest; the context changes at the next hdf_init.
int hdf_ctrl(R_CK_RBG *rbg, int item, int, void *ptr)
{
    if (item != 1)
        return R_CK_RND_E_NOT_SUPPORTED;
    static_cast<HashDfState *>(rbg->state)->digest = static_cast<const R_CK_DIGEST_IMPL *>(ptr);
    return 0;
}

void hdf_cleanup(R_CK_RBG *rbg)
{
    auto *s = static_cast<HashDfState *>(rbg->state);
    if (s->ctx)
        r_ck_digest_ctx_free(s->ctx);
    s->ctx = nullptr;
}

const R_CK_RBG_METHOD kHashDf = {"Hash DF", sizeof(HashDfState), hdf_init, hdf_generate,
                                 hdf_ctrl,  hdf_cleanup,         nullptr,  nullptr};

/* ---- Entropy Random ---- */
constexpr unsigned int kPool = 256;
// Rounds in a row without any credited entropy after which collect gives up.
constexpr int kUnproductiveLimit = 16;

struct EntCtx {
    uint32_t flags; /* 1 initial collection due, 2 comparison value to be made */
    // Upper limit, in bits, on the entropy ent_generate asks for; ent_generate_ex takes its amount
    // from the caller instead.
    int32_t strength;
    unsigned int nsources;
    unsigned int cap;
    // Growable array of cap slots. The generator owns the sources in it, and ent_cleanup frees
    // them.
    R_CK_ENTROPY_SOURCE **sources;
    R_CK_RBG *conditioner;
    // Renewed by each conditioning round and fed into the next, which carries entropy from one
    // round to the following ones.
    unsigned char chain[16];
    // Comparison value of the previous output; the next one must differ from it.
    unsigned char cmp[8];
};

/* Passes over the entropy sources made by the process, read by tests through
 * r_ck_entropy_sweeps to see which work gathers system entropy. */
std::atomic<uint64_t> g_sweeps{0};

// One collection order, kept across rounds so that the pass number and the remaining need carry
// on.
struct Request {
    // Number of the next pass. Sources use it to decide when they may take a new sample.
    int counter;
    // Bits of credit still wanted. It can fall below zero, as a pass is counted in full.
    int need;
    // Null for the initial collection, which also limits it to one pass.
    unsigned char *out;
    unsigned int out_len;
    unsigned char *cmp;
};

// Makes passes over the sources, taking at most one byte from each, then conditions the pool. If
// three sources credit 4, 3 and 2 bits, a need of 128 takes 15 passes: 45 bytes, 135 bits, and
// need ends at -7.
int collect_once(R_CK_RANDOM *o, EntCtx *c, int flags, Request *req)
{
    unsigned char pool[kPool];
    unsigned int used = 0;
    int credited = 0;
    int st = 0;
    for (;;) {
        const int counter = req->counter++;
        int failures = 0, pass_bits = 0;
        g_sweeps.fetch_add(1, std::memory_order_relaxed);
        for (unsigned int i = 0; i < c->nsources && used < kPool; ++i) {
            int bits = 0;
            unsigned char b = 0;
            if (r_ck_entropy_source_gather(c->sources[i], flags, &b, counter, &bits) != 0) {
                ++failures;
                continue;
            }
            // A byte without credit is left out, so the pool's limited room goes to credited
            // bytes.
            if (bits >= 1) {
                pool[used++] = b;
                pass_bits += bits;
            }
        }
        // Single failing sources are tolerated; the round fails only when all of them did in the
        // same pass.
        if (c->nsources && failures == static_cast<int>(c->nsources)) {
            r_mem_cleanse(pool, sizeof pool);
            return R_CK_RND_E_SOURCE;
        }
        // A pass without credit ends the round. What earlier passes gathered is still conditioned
        // below, and collect starts another round for the rest.
        if (!pass_bits)
            break;
        credited += pass_bits;
        req->need -= pass_bits;
        if (req->need <= 0 || used >= kPool || !req->out)
            break;
    }
    if (!credited) {
        r_mem_cleanse(pool, sizeof pool);
        return R_CK_RND_E_NO_ENTROPY;
    }
    st = r_ck_rbg_instantiate(c->conditioner, pool, used, c->chain, sizeof c->chain, 0);
    r_mem_cleanse(pool, sizeof pool);
    R_CK_RBG_PIECE items[4];
    unsigned int n = 0;
    // Makes the stored comparison value, so that the first output has something to be compared
    // with.
    if (c->flags & 2) {
        items[n++] = {c->cmp, sizeof c->cmp};
        c->flags &= ~2u;
    }
    // Output is written only once the need is met. Until then a round renews just the chain, which
    // keeps its entropy for the rounds that follow.
    if (req->need <= 0) {
        if (req->out)
            items[n++] = {req->out, req->out_len};
        if (req->cmp)
            items[n++] = {req->cmp, 8};
    }
    items[n++] = {c->chain, sizeof c->chain};
    if (st == 0)
        st = r_ck_rbg_generate(c->conditioner, items, n);
    (void)o;
    return st;
}

// Repeats rounds until the need is met. The need must be positive on entry, otherwise no round
// runs and the output stays unwritten.
int collect(R_CK_RANDOM *o, EntCtx *c, int flags, Request *req)
{
    int unproductive = 0;
    while (req->need > 0) {
        const int before = req->need;
        const int st = collect_once(o, c, flags, req);
        // Such a round left need unchanged and is simply tried again, up to kUnproductiveLimit
        // times in a row; a round that gathers something restarts the count.
        if (st == R_CK_RND_E_NO_ENTROPY) {
            if (++unproductive >= kUnproductiveLimit)
                return st;
            continue;
        }
        if (st)
            return st;
        if (req->need < before)
            unproductive = 0;
    }
    return 0;
}

// One pass with flags 2 for the sources and no output: its result goes into the chain and, if due,
// the comparison value. Without any entropy the collection stays due, so the next ent_generate_ex
// tries again.
int initial_collection(R_CK_RANDOM *o, EntCtx *c)
{
    Request req = {1, 16, nullptr, 0, nullptr};
    const int st = collect_once(o, c, 2, &req);
    if (st != R_CK_RND_E_NO_ENTROPY)
        c->flags &= ~1u;
    return st;
}

int ent_init(R_CK_RANDOM *o)
{
    auto *c = static_cast<EntCtx *>(o->ctx);
    // Both the initial collection and the comparison value are due.
    c->flags = 3;
    c->strength = 128;
    return 0;
}

// Frees the added sources along with the list, so one source must not be added twice or freed by
// whoever added it.
void ent_cleanup(R_CK_RANDOM *o)
{
    auto *c = static_cast<EntCtx *>(o->ctx);
    r_ck_rbg_free(c->conditioner);
    c->conditioner = nullptr;
    for (unsigned int i = 0; i < c->nsources; ++i)
        r_ck_entropy_source_free(c->sources[i]);
    if (c->sources)
        r_mem_free(c->sources, o->mem);
    c->sources = nullptr;
    c->nsources = c->cap = 0;
    r_mem_cleanse(c->chain, sizeof c->chain);
    r_mem_cleanse(c->cmp, sizeof c->cmp);
}

// Produces len bytes backed by the given bits of entropy. The work is cut into chunks of at most
// 128 bits, each collected separately, and the comparison test runs on the result before it is
// released.
int ent_generate_ex(R_CK_RANDOM *o, void *, unsigned int bits, unsigned char *out, unsigned int *out_len,
                    unsigned int len)
{
    auto *c = static_cast<EntCtx *>(o->ctx);
    if (!c->conditioner || !c->nsources)
        return R_CK_RND_E_NOT_INIT;
    if (!out || !out_len)
        return R_CK_RND_E_NULL;
    // The output cannot carry more entropy than it has bits.
    if (bits > 8 * len)
        return R_CK_RND_E_BAD_LENGTH;
    // A failed comparison blocks all later output until ent_set_info resets the test.
    if (o->flags & R_CK_RND_F_CT_FAILED)
        return R_CK_RND_E_FAILED;
    int st = 0;
    // Finding no entropy here is not fatal, because the collection below has its own need and
    // retry limit.
    if ((c->flags & 1) && (st = initial_collection(o, c)) != 0 && st != R_CK_RND_E_NO_ENTROPY)
        return st;
    // The minimum of 4 keeps each chunk's need above zero, so collect runs at least one round even
    // for bits 0.
    const unsigned int want = bits < 4 ? 4 : bits;
    // For 300 bits in 40 bytes k is 3, each chunk needs 100 bits, and the chunks take 14, 14 and
    // 12 bytes.
    const unsigned int k = (want + 127) / 128;
    const unsigned int chunk_bits = (want + k - 1) / k;
    const unsigned int chunk_bytes = (len + k - 1) / k;
    unsigned char cmp[8] = {0};
    int counter = 1;
    unsigned int done = 0;
    for (unsigned int i = 0; i < k && st == 0; ++i) {
        const unsigned int n = len - done < chunk_bytes ? len - done : chunk_bytes;
        // Only the last chunk asks for a comparison value, so there is one per call.
        Request req = {counter, static_cast<int>(chunk_bits), out + done, n, i + 1 == k ? cmp : nullptr};
        st = collect(o, c, 0, &req);
        // The pass number runs on into the next chunk, so the sources keep their sampling rhythm
        // instead of starting over.
        counter = req.counter;
        done += n;
    }
    if (st) {
        // Chunks already finished are wiped too; a failed call leaves no partial output.
        r_mem_cleanse(out, len);
        return st;
    }
    if (!(o->flags & R_CK_RND_F_CT_OFF)) {
        // Two equal 8-byte values in succession count as a stuck generator. The failure is latched
        // in the object's flags and the output is wiped.
        if (std::memcmp(cmp, c->cmp, sizeof cmp) == 0) {
            o->flags |= R_CK_RND_F_CT_FAILED;
            r_mem_cleanse(out, len);
            return R_CK_RND_E_FAILED;
        }
        std::memcpy(c->cmp, cmp, sizeof cmp);
    }
    *out_len = len;
    return 0;
}

// Asks for full entropy up to the strength limit. With strength 128, 8 bytes need 64 bits, while
// 32 bytes need 128.
int ent_generate(R_CK_RANDOM *o, unsigned char *out, unsigned int *out_len, unsigned int len)
{
    auto *c = static_cast<EntCtx *>(o->ctx);
    const unsigned int bits = 8 * len < static_cast<unsigned int>(c->strength) ? 8 * len : c->strength;
    return ent_generate_ex(o, nullptr, bits, out, out_len, len);
}

// Conditions the caller's data into the chain, where it affects later output without counting as
// credited entropy. A successful seed also takes the place of the initial collection.
int ent_seed(R_CK_RANDOM *o, const unsigned char *data, unsigned int len)
{
    auto *c = static_cast<EntCtx *>(o->ctx);
    if (!data)
        return R_CK_RND_E_NULL;
    if (!len)
        return R_CK_RND_E_BAD_LENGTH;
    if (!c->conditioner)
        return R_CK_RND_E_NOT_INIT;
    // The chain joins the input only once it has been filled; before the initial collection it
    // holds nothing worth mixing.
    const bool nonce = !(c->flags & 1);
    int st = r_ck_rbg_instantiate(c->conditioner, data, len, nonce ? c->chain : nullptr, nonce ? 16 : 0, 0);
    R_CK_RBG_PIECE item = {c->chain, sizeof c->chain};
    if (st == 0)
        st = r_ck_rbg_generate(c->conditioner, &item, 1);
    if (st == 0)
        c->flags &= ~1u;
    return st;
}

int ent_ctrl(R_CK_RANDOM *o, int cmd, long, void *inout)
{
    auto *c = static_cast<EntCtx *>(o->ctx);
    switch (cmd) {
    case R_CK_RND_CTRL_INSTANTIATE:
        if (!c->conditioner || !c->nsources)
            return R_CK_RND_E_NOT_INIT;
        return initial_collection(o, c);
    case R_CK_RND_CTRL_UNINSTANTIATE:
        // Wipes the state and marks both first steps as due again, while the sources and the
        // conditioner stay.
        r_mem_cleanse(c->chain, sizeof c->chain);
        r_mem_cleanse(c->cmp, sizeof c->cmp);
        c->flags |= 3;
        return 0;
    case R_CK_RND_CTRL_ADD_SOURCE: {
        if (!inout)
            return R_CK_RND_E_NULL;
        if (c->nsources == c->cap) {
            // Room grows from 8 to 16, 32 and so on. The old array is freed only after the copy,
            // so a failed allocation leaves the list intact.
            const unsigned int cap = c->cap ? 2 * c->cap : 8;
            void *p = nullptr;
            if (r_mem_alloc(&p, cap * sizeof(void *), o->mem, R_MEM_FLAG_ZERO) != 0)
                return R_CK_RND_E_NO_MEMORY;
            if (c->sources) {
                std::memcpy(p, c->sources, c->nsources * sizeof(void *));
                r_mem_free(c->sources, o->mem);
            }
            c->sources = static_cast<R_CK_ENTROPY_SOURCE **>(p);
            c->cap = cap;
        }
        c->sources[c->nsources++] = static_cast<R_CK_ENTROPY_SOURCE *>(inout);
        return 0;
    }
    default: return 0;
    }
}

int ent_get_info(R_CK_RANDOM *o, int type, int id, void *out)
{
    auto *c = static_cast<EntCtx *>(o->ctx);
    if (!out)
        return R_CK_RND_E_NULL;
    if (type == R_CK_RND_T_BLOCK) {
        *static_cast<int32_t *>(out) = 1;
        return 0;
    }
    if (type != R_CK_RND_FAM_ENTROPY)
        return R_CK_RND_E_NOT_SUPPORTED;
    switch (id) {
    case 258: *static_cast<int32_t *>(out) = static_cast<int32_t>(c->nsources); return 0;
    // The caller puts an index in rec[0] and gets the source pointer in rec[1]. The source still
    // belongs to the generator.
    case 259: {
        auto *rec = static_cast<uintptr_t *>(out);
        if (!c->sources)
            return R_CK_RND_E_NOT_FOUND;
        if (rec[0] >= c->nsources)
            return R_CK_RND_E_BAD_VALUE;
        rec[1] = reinterpret_cast<uintptr_t>(c->sources[rec[0]]);
        return 0;
    }
    case R_CK_RND_I_MAX_STRENGTH: *static_cast<int32_t *>(out) = c->strength; return 0;
    default: return R_CK_RND_E_NOT_SUPPORTED;
    }
}

int ent_set_info(R_CK_RANDOM *o, int type, int id, void *in)
{
    auto *c = static_cast<EntCtx *>(o->ctx);
    // Id 0 turns the comparison test off and cancels a comparison value still due, id 2 forces the
    // failed state, and any other id turns the test on and clears a failure.
    if (type == R_CK_RND_T_CT) {
        if (id == 0) {
            o->flags |= R_CK_RND_F_CT_OFF;
            c->flags &= ~2u;
        } else if (id == 2) {
            o->flags |= R_CK_RND_F_CT_FAILED;
        } else {
            o->flags &= ~(R_CK_RND_F_CT_OFF | R_CK_RND_F_CT_FAILED);
        }
        return 0;
    }
    // Creates the conditioner, Hash DF by default. This has to come before a digest is set, data
    // is seeded or output is requested.
    if (type == R_CK_RND_FAM_ENTROPY && id == 256)
        return r_ck_rbg_new(&c->conditioner, in ? static_cast<const R_CK_RBG_METHOD *>(in) : &kHashDf, o->mem)
                   ? R_CK_RND_E_NO_MEMORY
                   : 0;
    if (type == R_CK_RND_FAM_ENTROPY && id == R_CK_RND_I_MAX_STRENGTH) {
        if (!in || *static_cast<int32_t *>(in) <= 0)
            return R_CK_RND_E_FAILED;
        c->strength = *static_cast<int32_t *>(in);
        return 0;
    }
    if (type == R_CK_RND_FAM_ANY && id == R_CK_RND_I_METHOD) {
        int zero = 0;
        // Passes the digest on as item 1, the one that hdf_ctrl accepts.
        return r_ck_rbg_ctrl(c->conditioner, 1, &zero, in);
    }
    return R_CK_RND_E_NOT_SUPPORTED;
}

const R_CK_RANDOM_METHOD kEntropy = {ent_init, ent_cleanup,    ent_generate,    ent_generate_ex,
                                     ent_seed, ent_ctrl,       ent_get_info,    ent_set_info,
                                     nullptr,  sizeof(EntCtx), "Entropy Random"};

/* ---- Callback Entropy Random ---- */
struct CbCtx {
    // The application's record is used in place, not copied, so it must stay valid as long as the
    // generator may call it.
    R_CK_ENTROPY_CB_REC *rec;
    int32_t strength;
};
int cbe_init(R_CK_RANDOM *o)
{
    static_cast<CbCtx *>(o->ctx)->strength = 128;
    return 0;
}
// Leaves the gathering to the application's function, passing it both the length and the entropy
// wanted. The function's own byte count is reported, which may differ from len.
int cbe_generate_ex(R_CK_RANDOM *o, void *, unsigned int bits, unsigned char *out, unsigned int *out_len,
                    unsigned int len)
{
    auto *c = static_cast<CbCtx *>(o->ctx);
    if (!c->rec || !c->rec->fn)
        return R_CK_RND_E_NOT_INIT;
    unsigned int got = 0;
    const int st = c->rec->fn(c->rec->arg, out, len, bits, &got, nullptr);
    if (st)
        return st;
    *out_len = got;
    return 0;
}
int cbe_generate(R_CK_RANDOM *o, unsigned char *out, unsigned int *out_len, unsigned int len)
{
    auto *c = static_cast<CbCtx *>(o->ctx);
    const unsigned int bits = 8 * len < static_cast<unsigned int>(c->strength) ? 8 * len : c->strength;
    return cbe_generate_ex(o, nullptr, bits, out, out_len, len);
}
int cbe_get_info(R_CK_RANDOM *o, int type, int id, void *out)
{
    if (!out)
        return R_CK_RND_E_NULL;
    if (type == R_CK_RND_T_BLOCK) {
        *static_cast<int32_t *>(out) = 1;
        return 0;
    }
    if (type == R_CK_RND_FAM_ENTROPY && id == R_CK_RND_I_MAX_STRENGTH) {
        *static_cast<int32_t *>(out) = static_cast<CbCtx *>(o->ctx)->strength;
        return 0;
    }
    return R_CK_RND_E_NOT_SUPPORTED;
}
int cbe_set_info(R_CK_RANDOM *o, int type, int id, void *in)
{
    auto *c = static_cast<CbCtx *>(o->ctx);
    // A null record is accepted and detaches the function; generating then reports
    // R_CK_RND_E_NOT_INIT.
    if (type == R_CK_RND_FAM_ENTROPY && id == 257) {
        c->rec = static_cast<R_CK_ENTROPY_CB_REC *>(in);
        return 0;
    }
    if (type == R_CK_RND_FAM_ENTROPY && id == R_CK_RND_I_MAX_STRENGTH) {
        if (!in || *static_cast<int32_t *>(in) <= 0)
            return R_CK_RND_E_FAILED;
        c->strength = *static_cast<int32_t *>(in);
        return 0;
    }
    return 0;
}
// No cleanup entry, since the record belongs to the application, and no seeding, as entropy comes
// from its function alone.
const R_CK_RANDOM_METHOD kCbe = {
    cbe_init,     nullptr, cbe_generate,  cbe_generate_ex,          nullptr, nullptr, cbe_get_info,
    cbe_set_info, nullptr, sizeof(CbCtx), "Callback Entropy Random"};

}  // namespace

extern "C" {
uint64_t r_ck_entropy_sweeps(void)
{
    // Relaxed order is enough for a plain count that guards no other data.
    return g_sweeps.load(std::memory_order_relaxed);
}
const R_CK_RANDOM_METHOD *ri_entropy_random_method(void)
{
    return &kEntropy;
}
const R_CK_RANDOM_METHOD *ri_callback_entropy_method(void)
{
    return &kCbe;
}
// Also the generator behind the Hash_df random method, which creates it in its own init.
const R_CK_RBG_METHOD *ri_impl_hash_df(void)
{
    return &kHashDf;
}
}
