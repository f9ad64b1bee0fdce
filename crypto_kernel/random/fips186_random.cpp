/*
 * "FIPS 186-2 SHA-1 Random", the general-purpose generator of FIPS 186-2
 * Appendix 3.1 with the G function built from the SHA-1 compression, and
 * the modulus layer that reduces its output modulo a number q (FIPS 186-2
 * Appendix 3.1 with the "mod q" step). Kernel statuses.
 */
#include "crypto_kernel/bn/r_bn_int.h"
#include "crypto_kernel/digest/r_ck_digest.h"
#include "crypto_kernel/random/r_ck_random.h"

#include <cstring>
#include <initializer_list>

namespace {

constexpr unsigned int kKeyMax = 64; /* largest key and XSEED, bytes */
constexpr unsigned int kKeyMin = 20; /* smallest key that generates */
constexpr unsigned int kStep = 20;   /* output of one G step */
constexpr unsigned int kBlock = 40;  /* two steps make a block */
// Also bounds kKeyMax: fips_step copies up to kKeyMax key bytes into one buffer of this size, so
// raising kKeyMax alone would overrun it.
constexpr unsigned int kSha1Block = 64;

// State of the SHA-1 generator. fips_set_info installs sha1 and the key, fips_seed extends a short
// key or queues XSEED, and fips_generate draws blocks that advance xkey. No output comes until
// sha1 is set and b has reached kKeyMin.
struct FipsCtx {
    R_CK_DIGEST_CTX *sha1;
    // Copy of the starting key that no step changes; fips_generate compares a full-length XSEED
    // against it, which xkey could not serve for because it moves on with each step.
    unsigned char seed_key[kKeyMax];
    unsigned char xkey[kKeyMax];
    // Length in bytes of both seed_key and xkey, and the width of the modular arithmetic, 2^(8b).
    // It stays within 0..kKeyMax.
    unsigned int b;
    unsigned char xseed[kKeyMax];
    // Pending XSEED bytes, 0 meaning none. Must not exceed b, since fips_seed computes b -
    // xseed_fill in unsigned arithmetic.
    unsigned int xseed_fill;
    // Last block produced. It serves both as predecessor for the continuous test and as the store
    // of unread output, whose last avail bytes are still to be handed out.
    unsigned char out[kBlock];
    unsigned int avail;
    // Only stored and reported back through the info calls; the generator itself works in units of
    // kBlock.
    int32_t block_value;
};

FipsCtx *fips_ctx(R_CK_RANDOM *o)
{
    return static_cast<FipsCtx *>(o->ctx);
}

/* a = (a + b + carry_in) mod 2^(8 a_len), b right-aligned under a. */
void add_aligned(unsigned char *a, unsigned int a_len, const unsigned char *b, unsigned int b_len, unsigned int carry)
{
    // Works from the last byte, the least significant, towards the first. With a = 01 FF, b = 02
    // and carry 1, the low byte sums to 0x102, leaving 02 and carrying 1, so a becomes 02 02. The
    // carry out of the top byte is dropped, which gives the reduction modulo 2^(8 a_len).
    for (unsigned int i = 0; i < a_len; ++i) {
        unsigned int v = a[a_len - 1 - i] + carry;
        if (i < b_len)
            v += b[b_len - 1 - i];
        a[a_len - 1 - i] = static_cast<unsigned char>(v);
        carry = v >> 8;
    }
}

/* One G step: x = G(XKEY + XSEED), XKEY = 1 + XKEY + x, modulo 2^(8b). */
int fips_step(FipsCtx *c, unsigned char *x)
{
    // The zeros pad the key on the right to a full SHA-1 block: a 20-byte key fills bytes 0 to 19
    // and the other 44 stay zero.
    unsigned char block[kSha1Block] = {0};
    std::memcpy(block, c->xkey, c->b);
    // The sum covers only the first b bytes, so a carry cannot reach the padding. An XSEED shorter
    // than the key is added to its low-order end.
    if (c->xseed_fill)
        add_aligned(block, c->b, c->xseed, c->xseed_fill, 0);
    int st = r_ck_digest_ctx_init(c->sha1);
    if (st == 0)
        st = r_ck_digest_ctx_update(c->sha1, block, kSha1Block);
    if (st == 0)
        st = ri_fips186_sha1_state(c->sha1, x);
    r_mem_cleanse(block, sizeof block);
    /* The context holds a chaining value derived from the key: reset it. */
    r_ck_digest_ctx_init(c->sha1);
    if (st)
        return st;
    // The carry of 1 supplies the "1 +" of the update. A failed digest returns before this point,
    // so xkey then keeps its old value.
    add_aligned(c->xkey, c->b, x, kStep, 1);
    return 0;
}

/* A block of two steps over the pending XSEED, which is then consumed. */
int fips_block(FipsCtx *c, unsigned char *block)
{
    int st = fips_step(c, block);
    if (st == 0)
        st = fips_step(c, block + kStep);
    // Both steps above use the same XSEED, so it can be wiped only after the second. It is wiped
    // even when a step failed, so a retry runs without it.
    r_mem_cleanse(c->xseed, sizeof c->xseed);
    c->xseed_fill = 0;
    return st;
}

// Sets nothing but block_value, so the context memory must arrive zeroed: other methods test sha1,
// b, avail and xseed_fill without any earlier assignment.
int fips_init(R_CK_RANDOM *o)
{
    fips_ctx(o)->block_value = kBlock;
    return 0;
}

// Also called when a new digest is installed. Clearing the pointer allows a repeated call and
// makes fips_generate answer R_CK_RND_E_NOT_INIT until another digest is set.
void fips_cleanup(R_CK_RANDOM *o)
{
    FipsCtx *c = fips_ctx(o);
    if (c->sha1)
        r_ck_digest_ctx_free(c->sha1);
    c->sha1 = nullptr;
}

// Serves unread bytes of the last block first, then runs fips_block until len is met. *out_len
// stays 0 on failures past the argument check. fips_seed calls this too, for the side effect of
// consuming XSEED.
int fips_generate(R_CK_RANDOM *o, unsigned char *out, unsigned int *out_len, unsigned int len)
{
    FipsCtx *c = fips_ctx(o);
    if (!out_len || (!out && len))
        return R_CK_RND_E_NULL;
    *out_len = 0;
    if (c->b < kKeyMin)
        return R_CK_RND_E_SHORT_SEED;
    if (!c->sha1)
        return R_CK_RND_E_NOT_INIT;
    if (!(o->flags & R_CK_RND_F_SEEDKEY_SKIP)) {
        if (o->flags & R_CK_RND_F_SEEDKEY_FAILED)
            return R_CK_RND_E_FAILED;
        /* An XSEED equal to the seed key would cancel out its secrecy. */
        if (c->xseed_fill == c->b && std::memcmp(c->xseed, c->seed_key, c->b) == 0)
            return R_CK_RND_E_FAILED;
    }
    const bool test = !(o->flags & R_CK_RND_F_CT_OFF);
    int st = 0;
    if (test) {
        // The failure is sticky: once a repeated block has set this flag, each call with the test
        // on is refused until the flag is cleared.
        if (o->flags & R_CK_RND_F_CT_FAILED)
            return R_CK_RND_E_FAILED;
        if (!(o->flags & R_CK_RND_F_PREV)) {
            /* The first block only becomes the predecessor. */
            if ((st = fips_block(c, c->out)) != 0)
                return st;
            c->avail = 0;
            o->flags |= R_CK_RND_F_PREV;
        }
    }
    unsigned int done = 0;
    const unsigned int first = len < c->avail ? len : c->avail;
    // Unread bytes sit at the end of c->out. After a 50-byte request on an empty store, the second
    // block gave 10 bytes and avail is 30, so the next call reads from offset 10.
    std::memcpy(out, c->out + (kBlock - c->avail), first);
    c->avail -= first;
    done += first;
    unsigned char block[kBlock];
    // Entered only when the store has been emptied, so overwriting c->out below loses no unread
    // output.
    while (done < len) {
        if ((st = fips_block(c, block)) != 0)
            break;
        if (test && std::memcmp(block, c->out, kBlock) == 0) {
            o->flags |= R_CK_RND_F_CT_FAILED;
            st = R_CK_RND_E_FAILED;
            break;
        }
        std::memcpy(c->out, block, kBlock);
        // Set even with the test off, so that switching it on later compares against this block
        // instead of discarding a fresh one.
        o->flags |= R_CK_RND_F_PREV;
        const unsigned int n = len - done < kBlock ? len - done : kBlock;
        std::memcpy(out + done, block, n);
        c->avail = kBlock - n;
        done += n;
    }
    r_mem_cleanse(block, sizeof block);
    if (st) {
        // Clears the whole buffer, including bytes from earlier blocks of this call that had
        // passed the test.
        r_mem_cleanse(out, len);
        return st;
    }
    *out_len = done;
    return 0;
}

int fips_generate_ex(R_CK_RANDOM *o, void *, unsigned int, unsigned char *out, unsigned int *out_len,
                     unsigned int max_len)
{
    return fips_generate(o, out, out_len, max_len);
}

// Spreads the seed over the key while that is short, then over XSEED. Each time XSEED is full and
// more data waits, output is generated and thrown away so that the old XSEED is mixed into xkey
// first.
int fips_seed(R_CK_RANDOM *o, const unsigned char *data, unsigned int len)
{
    FipsCtx *c = fips_ctx(o);
    if (!data && len)
        return R_CK_RND_E_NULL;
    if (c->b < kKeyMin) {
        /* Short of a usable key: the seed extends it first. */
        const unsigned int n = len < kKeyMax - c->b ? len : kKeyMax - c->b;
        std::memcpy(c->seed_key + c->b, data, n);
        std::memcpy(c->xkey + c->b, data, n);
        c->b += n;
        data += n;
        len -= n;
        // Data can remain here only if the key was filled to kKeyMax. With an empty key, 70 bytes
        // put 64 into the key and leave 6 for XSEED.
        if (c->b < kKeyMin || !len)
            return 0;
    }
    unsigned char scratch[kKeyMax];
    unsigned int got = 0;
    int st = 0;
    if (c->xseed_fill == c->b) {
        /* A full XSEED is used up before new seed material replaces it. */
        c->avail = 0;
        st = fips_generate(o, scratch, &got, c->b);
    }
    if (st == 0) {
        // Tops up a partly filled XSEED. With b = 20, 5 bytes pending and 40 new ones, 15 go in
        // here; the loop below then takes 20 and finally 5, which stay pending.
        const unsigned int n = len < c->b - c->xseed_fill ? len : c->b - c->xseed_fill;
        std::memcpy(c->xseed + c->xseed_fill, data, n);
        c->xseed_fill += n;
        data += n;
        len -= n;
    }
    while (st == 0 && len) {
        // Asks for kKeyMax bytes because avail is at most 39 after a generate call: 64 cannot be
        // met from the store, so at least one block runs and consumes XSEED.
        if ((st = fips_generate(o, scratch, &got, kKeyMax)) != 0)
            break;
        const unsigned int n = len < c->b ? len : c->b;
        std::memcpy(c->xseed, data, n);
        c->xseed_fill = n;
        data += n;
        len -= n;
    }
    r_mem_cleanse(scratch, sizeof scratch);
    return st;
}

// Returns the generator to the unkeyed state but keeps the digest context and the seed-key and
// failure flags. Key or seed must be supplied again before output.
void fips_forget(R_CK_RANDOM *o, FipsCtx *c)
{
    r_mem_cleanse(c->seed_key, sizeof c->seed_key);
    r_mem_cleanse(c->xkey, sizeof c->xkey);
    r_mem_cleanse(c->xseed, sizeof c->xseed);
    r_mem_cleanse(c->out, sizeof c->out);
    c->b = 0;
    c->xseed_fill = 0;
    c->avail = 0;
    o->flags &= ~R_CK_RND_F_PREV;
}

int fips_get_info(R_CK_RANDOM *o, int type, int, void *out)
{
    if (!out)
        return R_CK_RND_E_NULL;
    if (type == R_CK_RND_T_BLOCK) {
        *static_cast<int32_t *>(out) = fips_ctx(o)->block_value;
        return 0;
    }
    return R_CK_RND_E_NOT_SUPPORTED;
}

int fips_set_info(R_CK_RANDOM *o, int type, int id, void *in)
{
    FipsCtx *c = fips_ctx(o);
    switch (type) {
    case R_CK_RND_T_CT:
        ri_drbg_set_generic(o, type, id, in, c->out, kBlock);
        /* A loaded predecessor is for comparison only, never handed out. */
        if (id && in)
            c->avail = 0;
        return 0;
    case R_CK_RND_T_SEEDKEY:
        // Both flags are cleared first, so an id other than 0 or 2 turns the seed-key comparison
        // back on.
        o->flags &= ~(R_CK_RND_F_SEEDKEY_SKIP | R_CK_RND_F_SEEDKEY_FAILED);
        if (id == 0)
            o->flags |= R_CK_RND_F_SEEDKEY_SKIP;
        else if (id == 2)
            o->flags |= R_CK_RND_F_SEEDKEY_FAILED;
        return 0;
    case R_CK_RND_T_BLOCK:
        // Setting the block value also discards key, XSEED and stored output.
        c->block_value = id;
        fips_forget(o, c);
        return 0;
    default: break;
    }
    if (id == R_CK_RND_I_METHOD) {
        if (!in)
            return R_CK_RND_E_NULL;
        const auto *d = static_cast<const R_CK_DIGEST_IMPL *>(in);
        // fips_step reserves exactly kStep bytes for each result, so a digest of another length is
        // refused.
        if (d->digest_len != kStep)
            return R_CK_RND_E_BAD_VALUE;
        R_CK_DIGEST_CTX *n = nullptr;
        const int st = r_ck_digest_ctx_new(&n, d, o->mem);
        if (st)
            return st;
        // The old context is released only once the new one exists; if creation fails, the
        // previous digest stays in use.
        fips_cleanup(o);
        c->sha1 = n;
        return 0;
    }
    if (id == R_CK_RND_I_KEY) {
        const auto *it = static_cast<const R_ITEM *>(in);
        if (!it || (!it->data && it->len))
            return R_CK_RND_E_NULL;
        // Only the upper limit is checked. A key below kKeyMin is accepted, and fips_generate
        // refuses to run until fips_seed has extended it.
        if (it->len > kKeyMax)
            return R_CK_RND_E_BAD_LENGTH;
        r_mem_cleanse(c->seed_key, sizeof c->seed_key);
        r_mem_cleanse(c->xkey, sizeof c->xkey);
        if (it->len) {
            std::memcpy(c->seed_key, it->data, it->len);
            std::memcpy(c->xkey, it->data, it->len);
        }
        c->b = it->len;
        // A shorter key could leave more XSEED pending than b allows, and the space computed in
        // fips_seed would wrap to a huge count. The pending bytes are dropped instead.
        if (c->xseed_fill > c->b) {
            r_mem_cleanse(c->xseed, sizeof c->xseed);
            c->xseed_fill = 0;
        }
        return 0;
    }
    return R_CK_RND_E_NOT_SUPPORTED;
}

const R_CK_RANDOM_METHOD kFips186 = {
    fips_init,     fips_cleanup, fips_generate,   fips_generate_ex,         fips_seed, nullptr, fips_get_info,
    fips_set_info, nullptr,      sizeof(FipsCtx), "FIPS 186-2 SHA-1 Random"};

/* ---- modulus layer ---- */
struct ModCtx {
    R_BN_CTX bn;
    // raw holds the unreduced draw, value the current result and prev the result before it, which
    // the continuous test compares.
    R_BN raw, q, value, prev;
    // Buffer of 2 * len bytes, present only while a modulus is set. Its size is not stored, so len
    // must not change while it is allocated.
    unsigned char *draw;
    unsigned int len; /* byte length of q; 0 = no modulus */
    bool ready;
};

ModCtx *mod_ctx(R_CK_RANDOM *o)
{
    return static_cast<ModCtx *>(o->ctx);
}

int mod_init(R_CK_RANDOM *o)
{
    ModCtx *c = mod_ctx(o);
    r_bn_ctx_init(&c->bn, o->mem);
    for (R_BN *n : {&c->raw, &c->q, &c->value, &c->prev})
        r_bn_init(n, o->mem);
    c->ready = true;
    return 0;
}

// Takes the size from c->len, so it has to run before len is updated.
void mod_drop_draw(R_CK_RANDOM *o, ModCtx *c)
{
    if (c->draw)
        ri_mem_clear_free(c->draw, 2 * c->len, o->mem);
    c->draw = nullptr;
}

void mod_cleanup(R_CK_RANDOM *o)
{
    ModCtx *c = mod_ctx(o);
    // Guards the frees below against a context that was never initialised or is already cleaned
    // up.
    if (!c->ready)
        return;
    for (R_BN *n : {&c->raw, &c->q, &c->value, &c->prev})
        r_bn_free(n, R_BN_FREE_WIPE);
    r_bn_ctx_free(&c->bn, R_BN_FREE_WIPE);
    mod_drop_draw(o, c);
    c->ready = false;
}

/* value = (2 x len bytes from next) mod q */
int mod_draw(R_CK_RANDOM *o, ModCtx *c, R_BN *value)
{
    unsigned int got = 0;
    // Twice the length of q keeps the remainders nearly even. For q = 200 one byte would give 0 to
    // 55 twice as often as the rest; with two bytes, 65536 = 327 * 200 + 136, so counts differ
    // only between 328 and 327.
    int st = r_ck_random_generate(o->next, c->draw, &got, 2 * c->len);
    if (st == 0 && got != 2 * c->len)
        st = R_CK_RND_E_FAILED;
    if (st == 0)
        st = r_bn_from_bytes(&c->raw, c->draw, 2 * c->len, &c->bn);
    if (st == 0)
        st = r_bn_mod(value, &c->raw, &c->q, &c->bn);
    r_mem_cleanse(c->draw, 2 * c->len);
    if (st)
        r_bn_ctx_clear_status(&c->bn);
    return st;
}

int mod_generate(R_CK_RANDOM *o, unsigned char *out, unsigned int *out_len, unsigned int len)
{
    ModCtx *c = mod_ctx(o);
    if (!c || !c->ready)
        return R_CK_RND_E_FAILED;
    if (!o->next)
        return R_CK_RND_E_FAILED;
    // With no modulus the layer is transparent: the request goes to the next generator, without
    // the continuous test of this layer.
    if (!c->len)
        return r_ck_random_generate(o->next, out, out_len, len);
    if (!out_len || !out)
        return R_CK_RND_E_NULL;
    *out_len = 0;
    if (len < c->len)
        return R_CK_RND_E_FAILED;
    const bool test = !(o->flags & R_CK_RND_F_CT_OFF);
    if (test && (o->flags & R_CK_RND_F_CT_FAILED))
        return R_CK_RND_E_FAILED;
    int st = 0;
    if (test && !(o->flags & R_CK_RND_F_PREV)) {
        // The first reduced value only seeds the comparison and is not returned, so the first call
        // draws twice.
        if ((st = mod_draw(o, c, &c->prev)) != 0)
            return st;
        o->flags |= R_CK_RND_F_PREV;
    }
    if ((st = mod_draw(o, c, &c->value)) != 0)
        return st;
    if (test) {
        if (r_bn_compare(&c->value, &c->prev, &c->bn) == 0) {
            o->flags |= R_CK_RND_F_CT_FAILED;
            return R_CK_RND_E_FAILED;
        }
        if ((st = r_bn_copy(&c->prev, &c->value, &c->bn)) != 0) {
            r_bn_ctx_clear_status(&c->bn);
            return st;
        }
    }
    // The first call asks only for the length, so that a short value can be placed behind leading
    // zeros. For a 20-byte q and len 20, a 19-byte value is written at out + 1.
    unsigned int n = 0;
    r_bn_to_bytes(&n, nullptr, 0, &c->value, &c->bn);
    std::memset(out, 0, len);
    st = r_bn_to_bytes(&n, out + (len - n), n, &c->value, &c->bn);
    if (st) {
        r_bn_ctx_clear_status(&c->bn);
        r_mem_cleanse(out, len);
        return st;
    }
    *out_len = c->len;
    return 0;
}

// Forwards to the next generator as is; the reduction happens only in mod_generate.
int mod_generate_ex(R_CK_RANDOM *o, void *a, unsigned int bits, unsigned char *out, unsigned int *out_len,
                    unsigned int max_len)
{
    return o->next ? r_ck_random_generate_ex(o->next, a, bits, out, out_len, max_len) : R_CK_RND_E_FAILED;
}
int mod_seed(R_CK_RANDOM *o, const unsigned char *data, unsigned int len)
{
    return o->next ? r_ck_random_seed(o->next, data, len) : R_CK_RND_E_NOT_INIT;
}
int mod_ctrl(R_CK_RANDOM *o, int cmd, long arg, void *inout)
{
    return o->next ? r_ck_random_ctrl(o->next, cmd, arg, inout) : 0;
}
int mod_get_info(R_CK_RANDOM *o, int type, int id, void *out)
{
    if (type == R_CK_RND_FAM_MODQ && id == R_CK_RND_I_MODULUS) {
        if (!out)
            return R_CK_RND_E_NULL;
        ModCtx *c = mod_ctx(o);
        auto *it = static_cast<R_ITEM *>(out);
        // A null data pointer is a length query, which lets the caller size the buffer before
        // asking for q itself.
        if (!it->data) {
            it->len = c->len;
            return 0;
        }
        if (it->len < c->len)
            return R_CK_RND_E_BAD_LENGTH;
        unsigned int n = 0;
        const int st = r_bn_to_bytes(&n, it->data, it->len, &c->q, &c->bn);
        it->len = n;
        return st;
    }
    return r_ck_random_get_info(o->next, type, id, out);
}

int mod_set_modulus(R_CK_RANDOM *o, ModCtx *c, const R_ITEM *it)
{
    if (!it || (!it->data && it->len))
        return R_CK_RND_E_NULL;
    int st = r_bn_from_bytes(&c->q, it->data, it->len, &c->bn);
    if (st) {
        r_bn_ctx_clear_status(&c->bn);
        return st;
    }
    mod_drop_draw(o, c);
    // Rounds bits up to bytes: a 160-bit q gives 20 and a 161-bit one 21. A zero q gives 0, which
    // removes the modulus.
    c->len = static_cast<unsigned int>(r_bn_bit_length(&c->q) + 7) / 8;
    /* A new modulus starts the continuous test afresh. */
    o->flags &= ~R_CK_RND_F_PREV;
    if (!c->len)
        return 0;
    void *p = nullptr;
    if (r_mem_alloc(&p, 2 * c->len, o->mem, R_MEM_FLAG_ZERO) != 0) {
        c->len = 0;
        return R_CK_RND_E_NO_MEMORY;
    }
    c->draw = static_cast<unsigned char *>(p);
    return 0;
}

int mod_set_info(R_CK_RANDOM *o, int type, int id, void *in)
{
    if (type == R_CK_RND_T_CT) {
        // These flags belong to this layer. The setting then goes on to the next generator as
        // well, except for the forced failure (id 2 without data), which stops here.
        o->flags &= ~(R_CK_RND_F_CT_OFF | R_CK_RND_F_CT_FAILED);
        if (id == 2 && !in) {
            o->flags |= R_CK_RND_F_CT_FAILED;
            return 0;
        }
        if (id == 0)
            o->flags |= R_CK_RND_F_CT_OFF;
    } else if (type == R_CK_RND_FAM_MODQ) {
        return id == R_CK_RND_I_MODULUS ? mod_set_modulus(o, mod_ctx(o), static_cast<const R_ITEM *>(in)) : 0;
    }
    return o->next ? r_ck_random_set_info(o->next, type, id, in) : 0;
}

const R_CK_RANDOM_METHOD kFips186ModQ = {mod_init,
                                         mod_cleanup,
                                         mod_generate,
                                         mod_generate_ex,
                                         mod_seed,
                                         mod_ctrl,
                                         mod_get_info,
                                         mod_set_info,
                                         nullptr,
                                         sizeof(ModCtx),
                                         "FIPS 186-2 SHA-1 Random With Modulus"};

}  // namespace

extern "C" {
const R_CK_RANDOM_METHOD *ri_fips186_random_method(void)
{
    return &kFips186;
}
const R_CK_RANDOM_METHOD *ri_fips186_modq_method(void)
{
    return &kFips186ModQ;
}
}
