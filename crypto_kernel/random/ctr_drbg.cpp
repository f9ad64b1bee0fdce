/*
 * "CTR-DRBG Random": the counter-mode DRBG of NIST SP 800-90A over AES,
 * without a derivation function, with a continuous output test, prediction
 * resistance and a request limit.
 */
#include "crypto_kernel/cipher/r_ck_impl.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"
#include "crypto_kernel/random/r_ck_random.h"

#include <cstring>

namespace {

// Requests are limited to 65536 bytes, which is the 2^19 bits per request that SP 800-90A allows
// for AES.
constexpr unsigned int kMaxRequest = 65536;
constexpr unsigned int kBlock = 16;

// Generator state behind R_CK_RANDOM's ctx. The working state sits in one buffer, work, with V
// directly after the key, so an update can replace both with one copy. The context owns cipher and
// addin and releases them in ctr_cleanup; entropy is a borrowed pointer that is not released here.
struct CtrCtx {
    R_CK_CIPHER_CTX *cipher;
    const R_CK_CIPHER_IMPL *impl;
    R_CK_RANDOM *entropy;
    unsigned char work[48]; /* Key || V */
    unsigned int keylen;
    // Offset of V inside work; set_keylen keeps it equal to keylen.
    unsigned int vpos;
    unsigned char prev[kBlock];
    unsigned char seed[48];
    // Low and high half of a 64-bit request counter, set to 1 by instantiating and reseeding.
    uint32_t counter_lo, counter_hi;
    int32_t max_strength, strength;
    unsigned char *addin;
    unsigned int addin_len;
    // Set whenever the key bytes in work or the cipher context change, so that encrypt loads the
    // key again before its next block.
    int key_changed;
    int instantiated;
};

CtrCtx *ctx_of(R_CK_RANDOM *o)
{
    return static_cast<CtrCtx *>(o->ctx);
}
// Length of Key plus V: 32, 40 or 48 bytes for key lengths 16, 24 and 32. The 48-byte buffers are
// sized for the largest.
unsigned int seedlen(const CtrCtx *c)
{
    return c->keylen + kBlock;
}

// Rounds the strength up to whole 64-bit words, with 16 bytes as the smallest key. Strength 128
// gives w = 2 and 16 bytes, 129 gives w = 3 and 24 bytes, 256 gives w = 4 and 32 bytes.
void set_keylen(CtrCtx *c)
{
    const int w = (c->strength + 63) / 64;
    c->keylen = w < 2 ? 16 : static_cast<unsigned int>(w) * 8;
    c->vpos = c->keylen;
}

// Adds one to V as a big-endian number. The loop carries on only while a byte wraps to zero, so
// ...01 FF becomes ...02 00, and sixteen FF bytes wrap to zero.
void inc128(unsigned char *v)
{
    for (int i = kBlock - 1; i >= 0; --i)
        if (++v[i])
            break;
}

// Wipes and releases the stored additional input. Clearing pointer and length makes a repeated
// call harmless.
void forget_addin(R_CK_RANDOM *o, CtrCtx *c)
{
    if (c->addin)
        ri_mem_clear_free(c->addin, c->addin_len ? c->addin_len : 1, o->mem);
    c->addin = nullptr;
    c->addin_len = 0;
}

// Encrypts one block under the key in work. The key is loaded only after a change, so the blocks
// of one request share a single key setup; key_changed stays set if the setup fails, and the next
// call tries again.
int encrypt(CtrCtx *c, const unsigned char *in, unsigned char *out)
{
    if (c->key_changed) {
        const int st = ri_cipher_ctx_keyed_op(c->cipher, c->work, c->keylen, 1, 0);
        if (st)
            return st;
        c->key_changed = 0;
    }
    return ri_cipher_ctx_process(c->cipher, out, in, kBlock);
}

/* CTR_DRBG_Update: data of at most seedlen bytes. */
int update(CtrCtx *c, const unsigned char *data, unsigned int n)
{
    // The new state is computed in local copies, so a cipher failure leaves Key and V in work as
    // they were.
    unsigned char v[kBlock];
    unsigned char temp[48];
    std::memcpy(v, c->work + c->vpos, kBlock);
    // Enough blocks to cover seedlen: two make 32 bytes for a 16-byte key, three make 48 for the
    // longer keys. With a 24-byte key only the first 40 bytes are used.
    const unsigned int blocks = c->keylen > 16 ? 3 : 2;
    int st = 0;
    for (unsigned int i = 0; i < blocks && st == 0; ++i) {
        inc128(v);
        st = encrypt(c, v, temp + i * kBlock);
    }
    if (st == 0) {
        // Key and V are overwritten before data is mixed in, so data must not point into work.
        // Data shorter than seedlen acts as if padded with zeros, and with n = 0 it may be null.
        std::memcpy(c->work, temp, seedlen(c));
        for (unsigned int i = 0; i < n && i < seedlen(c); ++i)
            c->work[i] ^= data[i];
        c->key_changed = 1;
    }
    r_mem_cleanse(temp, sizeof temp);
    r_mem_cleanse(v, sizeof v);
    return st;
}

/* Draws seedlen bytes of entropy; a short draw is refused, since the seed
 * would otherwise carry less entropy than the strength promises. */
int draw_entropy(CtrCtx *c, unsigned char *buf)
{
    unsigned int got = 0;
    const int st =
        r_ck_random_generate_ex(c->entropy, nullptr, static_cast<unsigned int>(c->strength), buf, &got, seedlen(c));
    if (st)
        return st;
    return got < seedlen(c) ? R_CK_RND_E_NO_ENTROPY : 0;
}

int instantiate(R_CK_RANDOM *o, CtrCtx *c)
{
    if (!c->cipher)
        return R_CK_RND_E_NO_CIPHER;
    int st = draw_entropy(c, c->seed);
    if (st)
        return st;
    // Additional input set before instantiation is folded into the seed here, up to seedlen bytes,
    // and then consumed, so the first request does not use it again.
    for (unsigned int i = 0; i < c->addin_len && i < seedlen(c); ++i)
        c->seed[i] ^= c->addin[i];
    forget_addin(o, c);
    // The state starts from an all-zero Key and V; key_changed makes encrypt load that zero key in
    // place of whatever the cipher context held before.
    std::memset(c->work, 0, sizeof c->work);
    c->key_changed = 1;
    st = update(c, c->seed, seedlen(c));
    r_mem_cleanse(c->seed, sizeof c->seed);
    if (st)
        return st;
    c->counter_lo = 1;
    c->counter_hi = 0;
    c->instantiated = 1;
    o->flags &= ~R_CK_RND_F_PREV;
    return 0;
}

// Mixes fresh entropy, XORed with the caller's input, into the existing state. Input longer than
// seedlen is refused before entropy is drawn, and the request counter restarts only if the update
// succeeds.
int reseed(CtrCtx *c, const unsigned char *addin, unsigned int len)
{
    if (!c->entropy)
        return R_CK_RND_E_MISSING;
    if (len > seedlen(c))
        return R_CK_RND_E_BAD_LENGTH;
    int st = draw_entropy(c, c->seed);
    if (st)
        return st;
    for (unsigned int i = 0; i < len; ++i)
        c->seed[i] ^= addin[i];
    st = update(c, c->seed, seedlen(c));
    r_mem_cleanse(c->seed, sizeof c->seed);
    if (st == 0) {
        c->counter_lo = 1;
        c->counter_hi = 0;
    }
    return st;
}

// Wipes the working state and sets the error flag, so later generate and seed calls are refused
// rather than instantiating again. A caller that passes inout gets 1 there.
int uninstantiate(R_CK_RANDOM *o, CtrCtx *c, void *inout)
{
    r_mem_cleanse(c->work, sizeof c->work);
    r_mem_cleanse(c->seed, sizeof c->seed);
    r_mem_cleanse(c->prev, sizeof c->prev);
    o->flags |= R_CK_RND_F_ERROR;
    c->instantiated = 0;
    if (inout)
        *static_cast<int32_t *>(inout) = 1;
    return 0;
}

int ctr_init(R_CK_RANDOM *o)
{
    CtrCtx *c = ctx_of(o);
    c->max_strength = 256;
    c->strength = 256;
    set_keylen(c);
    c->key_changed = 1;
    return 0;
}

void ctr_cleanup(R_CK_RANDOM *o)
{
    CtrCtx *c = ctx_of(o);
    forget_addin(o, c);
    if (c->cipher)
        ri_cipher_ctx_free(c->cipher);
    c->cipher = nullptr;
}

// Instantiates on first use, reseeds if due, produces the output block by block and finally
// updates the state, so that the key that made this output is replaced. out_len is written only on
// success.
int ctr_generate_ex(R_CK_RANDOM *o, void *, unsigned int, unsigned char *out, unsigned int *out_len, unsigned int len)
{
    CtrCtx *c = ctx_of(o);
    if (o->flags & R_CK_RND_F_ERROR)
        return R_CK_RND_E_FAILED;
    if (len > kMaxRequest)
        return R_CK_RND_E_BAD_LENGTH;
    if (!out || !out_len)
        return R_CK_RND_E_NULL;
    if (!c->cipher)
        return R_CK_RND_E_NO_CIPHER;
    int st = 0;
    if (!c->instantiated && (st = instantiate(o, c)) != 0)
        return st;
    if (c->addin_len > seedlen(c))
        return R_CK_RND_E_BAD_LENGTH;
    // A high half of 0x10000 means the counter has reached 2^48, the reseed interval of SP
    // 800-90A. With prediction resistance on, every request reseeds.
    if (c->counter_hi > 0xFFFF || (o->flags & R_CK_RND_F_PRED_RES)) {
        if ((st = reseed(c, c->addin, c->addin_len)) != 0)
            return st;
        // The reseed has already absorbed the additional input. Dropping it sets addin_len to 0,
        // which skips the update below and makes the closing update run without data.
        forget_addin(o, c);
    }
    if (c->addin_len && (st = update(c, c->addin, c->addin_len)) != 0)
        return st;
    unsigned char block[kBlock];
    unsigned int done = 0;
    while (done < len) {
        inc128(c->work + c->vpos);
        if ((st = encrypt(c, c->work + c->vpos, block)) != 0)
            break;
        // The continuous test compares by way of prev: 1 hands the block out, 0 holds it back and
        // the loop makes another, and any other value is an error status that ends the request.
        const int hand = ri_drbg_ct_block(o, c->prev, block, kBlock);
        if (hand < 0 || hand > 1) {
            st = hand;
            break;
        }
        if (!hand)
            continue;
        // The last block may be used in part: for len 20 the first pass copies 16 bytes and the
        // second 4, and the rest is discarded.
        const unsigned int n = len - done < kBlock ? len - done : kBlock;
        std::memcpy(out + done, block, n);
        done += n;
    }
    r_mem_cleanse(block, sizeof block);
    if (st)
        return st;
    if ((st = update(c, c->addin, c->addin_len)) != 0)
        return st;
    if (++c->counter_lo == 0)
        ++c->counter_hi;
    *out_len = len;
    return 0;
}

int ctr_generate(R_CK_RANDOM *o, unsigned char *out, unsigned int *out_len, unsigned int len)
{
    return ctr_generate_ex(o, nullptr, 0, out, out_len, len);
}

// The caller's data does not replace the entropy source: reseed draws a full seed and XORs data
// into it, so data may be at most seedlen bytes.
int ctr_seed(R_CK_RANDOM *o, const unsigned char *data, unsigned int len)
{
    CtrCtx *c = ctx_of(o);
    if (o->flags & R_CK_RND_F_ERROR)
        return R_CK_RND_E_FAILED;
    int st = 0;
    if (!c->instantiated && (st = instantiate(o, c)) != 0)
        return st;
    if (o->flags & R_CK_RND_F_SELF_TEST) {
        if (ri_ctr_drbg_self_test(o, R_CK_DRBG_ST_OWN_STRENGTH | R_CK_DRBG_ST_OWN_PRED_RES) != 0) {
            // A failed self-test drops every flag but the ownership one and sets the error flag,
            // which blocks further generate and seed calls.
            o->flags = R_CK_RND_F_ERROR | (o->flags & R_CK_RND_F_OWNED);
            return R_CK_RND_E_FAILED;
        }
    }
    return reseed(c, data, len);
}

// Stirs extra entropy into a running generator without restarting the request counter. Before
// instantiation it does nothing and reports success.
int add_entropy(R_CK_RANDOM *o, CtrCtx *c, long bits)
{
    if (o->flags & R_CK_RND_F_ERROR)
        return R_CK_RND_E_FAILED;
    if (!c->instantiated)
        return 0;
    if (!c->entropy)
        return R_CK_RND_E_MISSING;
    // Asks for no more than the current strength: at strength 256, 64 bits asks for 64 and 1000
    // asks for 256.
    const unsigned int want = static_cast<unsigned int>(bits < c->strength ? bits : c->strength);
    unsigned int got = 0;
    unsigned char drawn[48];
    int st = r_ck_random_generate_ex(c->entropy, nullptr, want, drawn, &got, seedlen(c));
    if (st == 0) {
        // Data for the update is the old Key and V XORed with the drawn bytes, built in seed
        // because update overwrites work before it reads its data. Bytes beyond a short draw count
        // as zero.
        for (unsigned int i = 0; i < seedlen(c); ++i)
            c->seed[i] = c->work[i] ^ (i < got ? drawn[i] : 0);
        r_mem_cleanse(drawn, sizeof drawn);
        st = update(c, c->seed, seedlen(c));
        r_mem_cleanse(c->seed, sizeof c->seed);
    }
    return st;
}

int ctr_get_info(R_CK_RANDOM *o, int type, int id, void *out);

int ctr_ctrl(R_CK_RANDOM *o, int cmd, long arg, void *inout)
{
    CtrCtx *c = ctx_of(o);
    switch (cmd) {
    case R_CK_RND_CTRL_INSTANTIATE: return instantiate(o, c);
    case R_CK_RND_CTRL_UNSUPPORTED: return R_CK_RND_E_NOT_SUPPORTED;
    case R_CK_RND_CTRL_UNINSTANTIATE: return uninstantiate(o, c, inout);
    case R_CK_RND_CTRL_ADD_ENTROPY: return add_entropy(o, c, arg);
    case R_CK_RND_I_STRENGTH:
        if (!inout)
            return R_CK_RND_E_NULL;
        *static_cast<int32_t *>(inout) = c->strength;
        return 0;
    // Other commands are treated as queries, with arg as the id to look up.
    default: return ctr_get_info(o, R_CK_RND_FAM_CTR, static_cast<int>(arg), inout);
    }
}

int ctr_get_info(R_CK_RANDOM *o, int type, int id, void *out)
{
    CtrCtx *c = ctx_of(o);
    if (!out)
        return R_CK_RND_E_NULL;
    // The type or id decides what out must point to: a 32-bit number, an R_ITEM or a pointer.
    auto *iv = static_cast<int32_t *>(out);
    auto *item = static_cast<R_ITEM *>(out);
    switch (type) {
    case R_CK_RND_T_BLOCK: *iv = kBlock; return 0;
    case R_CK_RND_T_NAME: *static_cast<const char **>(out) = "CTR-DRBG Random"; return 0;
    case R_CK_RND_T_SELF_TEST: *iv = o->flags & R_CK_RND_F_SELF_TEST ? 1 : 0; return 0;
    default: break;
    }
    switch (id) {
    case R_CK_RND_T_PRED_RES: *iv = o->flags & R_CK_RND_F_PRED_RES ? 1 : 0; return 0;
    // V and the key are answered as pointers into the live state, not as copies, so their contents
    // change with the next update.
    case R_CK_RND_I_V:
        item->data = c->work + c->vpos;
        item->len = kBlock;
        return 0;
    case R_CK_RND_I_KEY:
        item->data = c->work;
        item->len = c->keylen;
        return 0;
    case R_CK_RND_I_MAX_STRENGTH: *iv = c->max_strength; return 0;
    case R_CK_RND_I_STRENGTH: *iv = c->strength; return 0;
    case R_CK_RND_I_CIPHER: *static_cast<const R_CK_CIPHER_IMPL **>(out) = c->impl; return 0;
    default: return R_CK_RND_E_NOT_SUPPORTED;
    }
}

// Replaces the additional input with a private copy. The old one goes first, so null or empty
// input simply clears it, and a failed allocation leaves none set.
int set_bytes(R_CK_RANDOM *o, CtrCtx *c, const R_ITEM *in)
{
    forget_addin(o, c);
    if (!in || !in->len)
        return 0;
    void *p = nullptr;
    if (r_mem_alloc(&p, in->len, o->mem, 0) != 0)
        return R_CK_RND_E_NO_MEMORY;
    std::memcpy(p, in->data, in->len);
    c->addin = static_cast<unsigned char *>(p);
    c->addin_len = in->len;
    return 0;
}

int ctr_set_info(R_CK_RANDOM *o, int type, int id, void *in)
{
    CtrCtx *c = ctx_of(o);
    const int32_t v = in ? *static_cast<int32_t *>(in) : 0;
    // The shared DRBG settings get the first try; anything they do not accept falls through to the
    // ids below.
    if (ri_drbg_set_generic(o, type, id, in, c->prev, kBlock) == 0)
        return 0;
    switch (id) {
    case R_CK_RND_I_COUNTER:
        if (!in)
            return R_CK_RND_E_NULL;
        c->counter_lo = static_cast<uint32_t>(static_cast<int32_t *>(in)[0]);
        c->counter_hi = static_cast<uint32_t>(static_cast<int32_t *>(in)[1]);
        return 0;
    case R_CK_RND_I_MAX_STRENGTH:
        if (!in || v < 1 || v > 256)
            return R_CK_RND_E_FAILED;
        // Sets the current strength to the new maximum as well, so strength never exceeds it; a
        // lower strength has to be set afterwards.
        c->max_strength = c->strength = v;
        set_keylen(c);
        return 0;
    case R_CK_RND_I_STRENGTH:
        if (!in || v < 1 || v > c->max_strength)
            return R_CK_RND_E_FAILED;
        c->strength = v;
        set_keylen(c);
        return 0;
    case R_CK_RND_I_ADDIN: return set_bytes(o, c, static_cast<const R_ITEM *>(in));
    case R_CK_RND_I_CIPHER: {
        if (!in)
            return R_CK_RND_E_NULL;
        R_CK_CIPHER_CTX *nc = nullptr;
        const auto *impl = static_cast<const R_CK_CIPHER_IMPL *>(in);
        // The new context is made before the old one is freed, so a refused cipher leaves the
        // generator with its previous one.
        if (ri_cipher_ctx_new(&nc, impl, o->mem) != 0)
            return R_CK_RND_E_BAD_CIPHER;
        if (c->cipher)
            ri_cipher_ctx_free(c->cipher);
        c->cipher = nc;
        c->impl = impl;
        // The new context has no key yet; this makes encrypt load the one in work.
        c->key_changed = 1;
        return 0;
    }
    case R_CK_RND_I_ENTROPY: c->entropy = static_cast<R_CK_RANDOM *>(in); return 0;
    // Changes only the flag, not the state: 0 makes the next generate or seed call instantiate
    // again, 1 makes it skip that step.
    case R_CK_RND_I_INSTANTIATED: c->instantiated = v ? 1 : 0; return 0;
    default: return R_CK_RND_E_NOT_SUPPORTED;
    }
}

const R_CK_RANDOM_METHOD kCtr = {ctr_init,     ctr_cleanup,  ctr_generate, ctr_generate_ex, ctr_seed,         ctr_ctrl,
                                 ctr_get_info, ctr_set_info, nullptr,      sizeof(CtrCtx),  "CTR-DRBG Random"};

}  // namespace

extern "C" const R_CK_RANDOM_METHOD *ri_ctr_drbg_method(void)
{
    return &kCtr;
}
