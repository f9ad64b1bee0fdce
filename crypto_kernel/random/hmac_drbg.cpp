/*
 * "HMAC Random": the HMAC DRBG of NIST SP 800-90A with a continuous output
 * test, prediction resistance and a request limit.
 */
#include "crypto_kernel/digest/r_ck_digest_local.h"
#include "crypto_kernel/mac/r_ck_mac.h"
#include "crypto_kernel/random/r_ck_random.h"

#include <cstring>

namespace {

// Turns entropy from another R_CK_RANDOM into output by chaining HMAC over the secret state K and
// V. A digest must be set through hd_set_info before output can be made; the first generate or
// seed call then instantiates by itself. Each request may reseed, mixes in the additional input,
// makes blocks by running V through HMAC, and finally updates K and V so that earlier output
// cannot be worked out from the state left behind. Once the error flag is set on the object,
// generating and seeding are refused.
constexpr unsigned int kMaxRequest = 65536;
// Bounds K, V, prev and the entropy buffers. The digest setter refuses longer digests, which is
// what keeps outlen within these arrays.
constexpr unsigned int kMax = 64;

// Serves both as an owned copy (nonce, addin, seed_material) and as a borrowed view of a buffer
// passed to hmac or update. Only owned ones may go to bytes_clear, which wipes and frees them.
struct Bytes {
    unsigned char *data;
    unsigned int len;
};

struct HmacCtx {
    R_CK_DIGEST_CTX *hmac;
    // Borrowed: hd_cleanup does not free it, so the entropy source has to outlive its use here.
    R_CK_RANDOM *entropy;
    unsigned char K[kMax];
    unsigned char V[kMax];
    unsigned char prev[kMax];
    Bytes seed_material;
    // Together a 64-bit request number, set to 1 by instantiation and by reseeding.
    uint32_t counter_lo, counter_hi;
    int32_t max_strength, strength;
    unsigned int outlen;
    Bytes nonce;
    int nonce_set;
    Bytes addin;
    int instantiated;
};

HmacCtx *ctx_of(R_CK_RANDOM *o)
{
    return static_cast<HmacCtx *>(o->ctx);
}

void bytes_clear(R_MEM *mem, Bytes *b)
{
    if (b->data)
        ri_mem_clear_free(b->data, b->len ? b->len : 1, mem);
    b->data = nullptr;
    b->len = 0;
}

// The old content is freed before the copy is made, so data must not point into b. When memory
// runs out, b is left empty rather than with its old value.
int bytes_set(R_MEM *mem, Bytes *b, const unsigned char *data, unsigned int len)
{
    bytes_clear(mem, b);
    if (!len)
        return 0;
    void *p = nullptr;
    if (r_mem_alloc(&p, len, mem, 0) != 0)
        return R_CK_RND_E_NO_MEMORY;
    std::memcpy(p, data, len);
    b->data = static_cast<unsigned char *>(p);
    b->len = len;
    return 0;
}

int hmac(HmacCtx *c, const unsigned char *key, const Bytes *parts, unsigned int nparts, unsigned char *out)
{
    static const unsigned char kEmpty[1] = {0};
    // The key is handed over anew on every call because update changes K between calls. Its length
    // is always outlen, not the full size of the array.
    int st = r_ck_digest_ctx_get_info_arg(c->hmac, const_cast<unsigned char *>(key ? key : kEmpty),
                                          static_cast<int>(c->outlen));
    if (st == 0)
        st = r_ck_digest_ctx_init(c->hmac);
    for (unsigned int i = 0; st == 0 && i < nparts; ++i)
        if (parts[i].len)
            st = r_ck_digest_ctx_update(c->hmac, parts[i].data, parts[i].len);
    if (st == 0)
        st = r_ck_digest_ctx_final(c->hmac, out);
    return st;
}

/* HMAC_DRBG_Update with provided data p1 || p2 || p3. */
int update(HmacCtx *c, const Bytes &p1, const Bytes &p2, const Bytes &p3)
{
    // Only p1 decides whether the second round runs, so a caller has to put its entropy or
    // additional input there; data given in p2 or p3 alone would get a single round.
    const int rounds = p1.len ? 2 : 1;
    for (int r = 0; r < rounds; ++r) {
        unsigned char sep = static_cast<unsigned char>(r);
        // The separator byte is 0 in the first round and 1 in the second. V is referred to in
        // place, so the second round already works on the V the first one produced.
        const Bytes parts[5] = {{c->V, c->outlen}, {&sep, 1}, p1, p2, p3};
        int st = hmac(c, c->K, parts, 5, c->K);
        const Bytes v = {c->V, c->outlen};
        if (st == 0)
            st = hmac(c, c->K, &v, 1, c->V);
        if (st)
            return st;
    }
    return 0;
}

unsigned int entropy_len(const HmacCtx *c)
{
    // Rounds bits up to whole bytes: a strength of 112 asks for 14 bytes, 256 for 32.
    const unsigned int n = static_cast<unsigned int>((c->strength + 7) / 8);
    return n < kMax ? n : kMax;
}

int instantiate(R_CK_RANDOM *o, HmacCtx *c)
{
    if (!c->hmac)
        return R_CK_RND_E_NOT_KEYED;
    std::memset(c->K, 0, kMax);
    std::memset(c->V, 1, kMax);
    unsigned char ent[kMax];
    unsigned char nonce[kMax];
    unsigned int got = 0, ngot = 0;
    int st =
        r_ck_random_generate_ex(c->entropy, nullptr, static_cast<unsigned int>(c->strength), ent, &got, entropy_len(c));
    // A source may succeed and still deliver less than was asked for, as the one-time pad does
    // when it runs low, so the length is checked as well as the status.
    if (st == 0 && got < entropy_len(c))
        st = R_CK_RND_E_NO_ENTROPY;
    Bytes nb = c->nonce;
    // A nonce is drawn only if the caller has not set one. It asks for half the strength: at 256
    // that is 128 bits in (256 + 15) / 16 = 16 bytes.
    if (st == 0 && !c->nonce_set) {
        const unsigned int want = static_cast<unsigned int>((c->strength + 15) / 16);
        st = r_ck_random_generate_ex(c->entropy, nullptr, static_cast<unsigned int>(c->strength / 2), nonce, &ngot,
                                     want);
        nb = {nonce, ngot};
    }
    if (st == 0) {
        /* The seed material is kept to recognise an entropy source that
         * repeats itself at the next reseed. */
        bytes_clear(o->mem, &c->seed_material);
        const unsigned int total = got + nb.len + c->addin.len;
        void *p = nullptr;
        if (total && r_mem_alloc(&p, total, o->mem, 0) != 0) {
            st = R_CK_RND_E_NO_MEMORY;
        } else if (total) {
            auto *m = static_cast<unsigned char *>(p);
            std::memcpy(m, ent, got);
            if (nb.len)
                std::memcpy(m + got, nb.data, nb.len);
            if (c->addin.len)
                std::memcpy(m + got + nb.len, c->addin.data, c->addin.len);
            c->seed_material = {m, total};
        }
    }
    if (st == 0)
        st = update(c, {ent, got}, nb, c->addin);
    r_mem_cleanse(ent, sizeof ent);
    r_mem_cleanse(nonce, sizeof nonce);
    if (st)
        return st;
    // Nonce and additional input are used up only on success, so a failed attempt can be repeated
    // with the same values. Additional input set before instantiation thus acts as the
    // personalization string and does not reach the first request a second time.
    bytes_clear(o->mem, &c->nonce);
    c->nonce_set = 0;
    bytes_clear(o->mem, &c->addin);
    c->counter_lo = 1;
    c->counter_hi = 0;
    c->instantiated = 1;
    // Forgets that prev holds a block, so the continuous test starts afresh with the new state.
    o->flags &= ~R_CK_RND_F_PREV;
    return 0;
}

// Mixes new entropy into the existing K and V instead of starting from constants, so what the
// state already holds is kept. The counter restarts only if the update succeeds.
int reseed(HmacCtx *c, const Bytes &addin)
{
    if (!c->entropy)
        return R_CK_RND_E_MISSING;
    unsigned char ent[kMax];
    unsigned int got = 0;
    int st =
        r_ck_random_generate_ex(c->entropy, nullptr, static_cast<unsigned int>(c->strength), ent, &got, entropy_len(c));
    if (st == 0 && got < entropy_len(c))
        st = R_CK_RND_E_NO_ENTROPY;
    if (st == 0 && got == c->seed_material.len && std::memcmp(ent, c->seed_material.data, got) == 0)
        st = R_CK_RND_E_FAILED;
    if (st == 0)
        st = update(c, {ent, got}, addin, {nullptr, 0});
    r_mem_cleanse(ent, sizeof ent);
    if (st == 0) {
        c->counter_lo = 1;
        c->counter_hi = 0;
    }
    return st;
}

// Creates the HMAC context without choosing its digest. hd_generate_ex answers
// R_CK_RND_E_NOT_KEYED while outlen is 0.
int hd_init(R_CK_RANDOM *o)
{
    HmacCtx *c = ctx_of(o);
    return r_ck_digest_ctx_new(&c->hmac, ri_impl_hmac(), o->mem) ? R_CK_RND_E_NO_MEMORY : 0;
}

void hd_cleanup(R_CK_RANDOM *o)
{
    HmacCtx *c = ctx_of(o);
    bytes_clear(o->mem, &c->seed_material);
    bytes_clear(o->mem, &c->nonce);
    bytes_clear(o->mem, &c->addin);
    if (c->hmac)
        r_ck_digest_ctx_free(c->hmac);
    c->hmac = nullptr;
}

int hd_generate_ex(R_CK_RANDOM *o, void *, unsigned int, unsigned char *out, unsigned int *out_len, unsigned int len)
{
    HmacCtx *c = ctx_of(o);
    if ((o->flags & R_CK_RND_F_ERROR) || len > kMaxRequest)
        return R_CK_RND_E_FAILED;
    if (!out || !out_len)
        return R_CK_RND_E_NULL;
    if (!c->hmac || !c->outlen)
        return R_CK_RND_E_NOT_KEYED;
    int st = 0;
    if (!c->instantiated && (st = instantiate(o, c)) != 0)
        return st;
    // counter_hi passes 0xFFFF when the request number reaches 2^48, which forces a reseed. With
    // prediction resistance on, every request reseeds first.
    if (c->counter_hi > 0xFFFF || (o->flags & R_CK_RND_F_PRED_RES)) {
        if ((st = reseed(c, c->addin)) != 0)
            return st;
        // The reseed has already absorbed the additional input; clearing it keeps the two updates
        // below from mixing it in again.
        bytes_clear(o->mem, &c->addin);
    }
    if (c->addin.len && (st = update(c, c->addin, {nullptr, 0}, {nullptr, 0})) != 0)
        return st;
    unsigned int done = 0;
    *out_len = 0;
    while (done < len) {
        const Bytes v = {c->V, c->outlen};
        if ((st = hmac(c, c->K, &v, 1, c->V)) != 0)
            break;
        // A result of 1 releases the block. 0 holds it back, and the loop makes another without
        // advancing done; anything else ends the request with that value as its status.
        const int hand = ri_drbg_ct_block(o, c->prev, c->V, c->outlen);
        if (hand < 0 || hand > 1) {
            st = hand;
            break;
        }
        if (!hand)
            continue;
        // The last block may be cut: 50 bytes from a 32-byte digest take 32 and then 18, and the
        // rest of that block is dropped.
        const unsigned int n = len - done < c->outlen ? len - done : c->outlen;
        std::memcpy(out + done, c->V, n);
        done += n;
    }
    *out_len = done;
    if (st)
        return st;
    // Runs even without additional input, as a single round. It replaces K and V after the output,
    // so the state kept for the next request does not reveal the blocks just handed out.
    if ((st = update(c, c->addin, {nullptr, 0}, {nullptr, 0})) != 0)
        return st;
    if (++c->counter_lo == 0)
        ++c->counter_hi;
    return 0;
}

int hd_generate(R_CK_RANDOM *o, unsigned char *out, unsigned int *out_len, unsigned int len)
{
    return hd_generate_ex(o, nullptr, 0, out, out_len, len);
}

int hd_seed(R_CK_RANDOM *o, const unsigned char *data, unsigned int len)
{
    HmacCtx *c = ctx_of(o);
    if (o->flags & R_CK_RND_F_ERROR)
        return R_CK_RND_E_FAILED;
    int st = 0;
    if (!c->instantiated && (st = instantiate(o, c)) != 0)
        return st;
    // The self-test runs before the caller's data is used. If it fails, all flags but ownership
    // are dropped and the error flag is set, which blocks later generate and seed calls.
    if ((o->flags & R_CK_RND_F_SELF_TEST) &&
        ri_hmac_drbg_self_test(o, R_CK_DRBG_ST_OWN_STRENGTH | R_CK_DRBG_ST_OWN_PRED_RES) != 0) {
        o->flags = R_CK_RND_F_ERROR | (o->flags & R_CK_RND_F_OWNED);
        return R_CK_RND_E_FAILED;
    }
    // The caller's bytes count only as additional input: reseed still draws from the entropy
    // source and fails without one.
    return reseed(c, {const_cast<unsigned char *>(data), data ? len : 0});
}

int hd_get_info(R_CK_RANDOM *o, int type, int id, void *out);

int hd_ctrl(R_CK_RANDOM *o, int cmd, long arg, void *inout)
{
    HmacCtx *c = ctx_of(o);
    switch (cmd) {
    case R_CK_RND_CTRL_INSTANTIATE: return instantiate(o, c);
    case R_CK_RND_CTRL_UNSUPPORTED: return R_CK_RND_E_NOT_SUPPORTED;
    case R_CK_RND_CTRL_UNINSTANTIATE:
        r_mem_cleanse(c->K, kMax);
        r_mem_cleanse(c->V, kMax);
        r_mem_cleanse(c->prev, kMax);
        // Besides wiping the state, this sets the error flag, so the next request is refused
        // instead of quietly instantiating again.
        o->flags |= R_CK_RND_F_ERROR;
        c->instantiated = 0;
        if (inout)
            *static_cast<int32_t *>(inout) = 1;
        return 0;
    // Stirs in extra entropy between requests. Unlike reseed it demands no minimum length and
    // leaves the request counter alone; before instantiation it succeeds without doing anything.
    case R_CK_RND_CTRL_ADD_ENTROPY: {
        if (o->flags & R_CK_RND_F_ERROR)
            return R_CK_RND_E_FAILED;
        if (!c->instantiated)
            return 0;
        if (!c->entropy)
            return R_CK_RND_E_MISSING;
        unsigned char ent[kMax];
        unsigned int got = 0;
        const unsigned int bits = static_cast<unsigned int>(arg < c->strength ? arg : c->strength);
        int st = r_ck_random_generate_ex(c->entropy, nullptr, bits, ent, &got, kMax);
        if (st == 0)
            st = update(c, {ent, got}, {nullptr, 0}, {nullptr, 0});
        r_mem_cleanse(ent, sizeof ent);
        return st;
    }
    case R_CK_RND_I_STRENGTH:
        if (!inout)
            return R_CK_RND_E_NULL;
        *static_cast<int32_t *>(inout) = c->strength;
        return 0;
    default: return hd_get_info(o, R_CK_RND_FAM_HMAC, static_cast<int>(arg), inout);
    }
}

int hd_get_info(R_CK_RANDOM *o, int type, int id, void *out)
{
    HmacCtx *c = ctx_of(o);
    if (!out)
        return R_CK_RND_E_NULL;
    auto *iv = static_cast<int32_t *>(out);
    auto *item = static_cast<R_ITEM *>(out);
    switch (type) {
    case R_CK_RND_T_BLOCK: *iv = static_cast<int32_t>(c->outlen); return 0;
    case R_CK_RND_T_NAME: *static_cast<const char **>(out) = "HMAC Random"; return 0;
    case R_CK_RND_T_SELF_TEST: *iv = o->flags & R_CK_RND_F_SELF_TEST ? 1 : 0; return 0;
    default: break;
    }
    switch (id) {
    case R_CK_RND_T_PRED_RES: *iv = o->flags & R_CK_RND_F_PRED_RES ? 1 : 0; return 0;
    case 10: *iv = static_cast<int32_t>(c->outlen); return 0;
    // This item and the key item point straight into the context, not at copies: their content
    // changes with the next update, and the caller must not free them.
    case R_CK_RND_I_V:
        item->data = c->V;
        item->len = c->outlen;
        return 0;
    case R_CK_RND_I_KEY:
        item->data = c->K;
        item->len = c->outlen;
        return 0;
    case R_CK_RND_I_MAX_STRENGTH: *iv = c->max_strength; return 0;
    case R_CK_RND_I_STRENGTH: *iv = c->strength; return 0;
    default: return R_CK_RND_E_NOT_SUPPORTED;
    }
}

int check_max(const HmacCtx *c, int32_t v)
{
    if (v < 1 || v > 256)
        return R_CK_RND_E_FAILED;
    // Digests of 20 and 28 bytes, the sizes of SHA-1 and SHA-224, are held to 128 and 192 bits;
    // others may go up to 256.
    if ((c->outlen == 20 && v > 128) || (c->outlen == 28 && v > 192))
        return R_CK_RND_E_FAILED;
    return 0;
}

int hd_set_info(R_CK_RANDOM *o, int type, int id, void *in)
{
    HmacCtx *c = ctx_of(o);
    const int32_t v = in ? *static_cast<int32_t *>(in) : 0;
    // Settings common to the generators get the first try; only what is not accepted there reaches
    // the switch below.
    if (ri_drbg_set_generic(o, type, id, in, c->prev, kMax) == 0)
        return 0;
    switch (id) {
    case 0: {
        if (!in)
            return R_CK_RND_E_NULL;
        R_CK_DIGEST_CTX *n = nullptr;
        // The new context is made before the old one is freed, so a failure leaves the generator
        // as it was. Zeroing outlen then forces the digest to be set again.
        if (r_ck_digest_ctx_new(&n, static_cast<const R_CK_DIGEST_IMPL *>(in), o->mem) != 0)
            return R_CK_RND_E_NO_MEMORY;
        if (c->hmac)
            r_ck_digest_ctx_free(c->hmac);
        c->hmac = n;
        c->outlen = 0;
        return 0;
    }
    case R_CK_RND_I_COUNTER:
        if (!in)
            return R_CK_RND_E_NULL;
        // Expects two 32-bit values, the low half first. Setting the high one to 0x10000 makes the
        // next request reseed.
        c->counter_lo = static_cast<uint32_t>(static_cast<int32_t *>(in)[0]);
        c->counter_hi = static_cast<uint32_t>(static_cast<int32_t *>(in)[1]);
        return 0;
    case R_CK_RND_I_METHOD: {
        if (!in)
            return R_CK_RND_E_NULL;
        if (!c->hmac)
            return R_CK_RND_E_NOT_KEYED;
        const auto *d = static_cast<const R_CK_DIGEST_IMPL *>(in);
        if (d->digest_len > kMax)
            return R_CK_RND_E_BAD_VALUE;
        if (r_ck_digest_ctx_info_value(c->hmac, R_CK_DI_SET_INNER, 0, const_cast<R_CK_DIGEST_IMPL *>(d)) != 0)
            return R_CK_RND_E_FAILED;
        c->outlen = d->digest_len;
        if (!c->max_strength) {
            // Derives the limit from the digest unless one is already set: 20 bytes give 128, 32
            // give 256, and 48 would give 384 but are cut to 256. A limit set earlier stays, and a
            // digest with fewer bits than that is refused.
            c->max_strength = c->outlen == 20 ? 128 : c->outlen == 28 ? 192 : static_cast<int32_t>(8 * c->outlen);
            if (c->max_strength > 256)
                c->max_strength = 256;
            c->strength = c->max_strength;
        } else if (c->max_strength > static_cast<int32_t>(8 * c->outlen)) {
            return R_CK_RND_E_FAILED;
        }
        return 0;
    }
    case R_CK_RND_I_MAX_STRENGTH: {
        if (!in)
            return R_CK_RND_E_NULL;
        const int st = check_max(c, v);
        if (st)
            return st;
        // Sets the working strength along with the limit, so a lower strength has to be chosen
        // after this call, not before.
        c->max_strength = c->strength = v;
        return 0;
    }
    case R_CK_RND_I_STRENGTH:
        if (!in || v < 1 || v > c->max_strength)
            return R_CK_RND_E_FAILED;
        c->strength = v;
        return 0;
    case R_CK_RND_I_NONCE: {
        const auto *it = static_cast<const R_ITEM *>(in);
        const int st = bytes_set(o->mem, &c->nonce, it ? it->data : nullptr, it ? it->len : 0);
        // An item of length 0 still counts as a nonce that was set and stops instantiate from
        // drawing one; a null pointer goes back to drawing.
        c->nonce_set = st == 0 && it;
        return st;
    }
    case R_CK_RND_I_ADDIN: {
        const auto *it = static_cast<const R_ITEM *>(in);
        return bytes_set(o->mem, &c->addin, it ? it->data : nullptr, it ? it->len : 0);
    }
    case R_CK_RND_I_ENTROPY: c->entropy = static_cast<R_CK_RANDOM *>(in); return 0;
    // Setting 0 makes the next generate or seed call instantiate from fresh entropy.
    case R_CK_RND_I_INSTANTIATED: c->instantiated = v ? 1 : 0; return 0;
    default: return R_CK_RND_E_FAILED;
    }
}

const R_CK_RANDOM_METHOD kHmac = {hd_init,     hd_cleanup,  hd_generate, hd_generate_ex,  hd_seed,      hd_ctrl,
                                  hd_get_info, hd_set_info, nullptr,     sizeof(HmacCtx), "HMAC Random"};

}  // namespace

extern "C" const R_CK_RANDOM_METHOD *ri_hmac_drbg_method(void)
{
    return &kHmac;
}
