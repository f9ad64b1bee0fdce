// Shared helpers of the finite-field algorithm objects: numbers and work
// contexts released with a wipe, key information as numbers, the random
// generator of an object and the two exponentiations (secret exponents take
// the fixed-window program; public ones the faster sliding window).
#include "crypto_kernel/ffc/r_ffc.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_obj.h"
#include "crypto_kernel/random/r_ck_random.h"
#include "crypto_kernel/rsa/r_ck_rsa.h"
#include "r_cr.h"

namespace ffc {

// The source is static so that its address outlives this constructor and stays valid for as long
// as any context holds it; all contexts built this way share it.
Work::Work(R_MEM *mem)
{
    // the sized modular-multiplication records for the modulus length
    static R_BN_SOURCE source = {nullptr, r_bn_modmul_choose, nullptr, nullptr};
    r_bn_ctx_init(&c, mem);
    r_bn_ctx_set_source(&c, &source);
}
Work::Work(R_MEM *mem, R_BN_SOURCE *source)
{
    r_bn_ctx_init(&c, mem);
    r_bn_ctx_set_source(&c, source);
}
Work::~Work()
{
    r_bn_ctx_free(&c, R_BN_FREE_WIPE);
}

Num::Num(R_MEM *mem)
{
    r_bn_init(&b, mem);
}
Num::~Num()
{
    r_bn_free(&b, R_BN_FREE_WIPE);
}

Domain::Domain(R_MEM *m) : mem(m)
{
    r_bn_init(&p, m);
    r_bn_init(&q, m);
    r_bn_init(&g, m);
}
Domain::~Domain()
{
    r_bn_free(&p, R_BN_FREE_WIPE);
    r_bn_free(&q, R_BN_FREE_WIPE);
    r_bn_free(&g, R_BN_FREE_WIPE);
}

int key_get(void *key, int id, void *out)
{
    using GetFn = int (*)(void *, int, void *, int);
    // The accessor comes from the key object's own slot table, so DH and DSA keys are read alike.
    // A null key and an empty slot both give R_ERROR_NULL_ARG.
    auto fn = key ? reinterpret_cast<GetFn>(r_obj_slot(key, R_OBJ_KEY_SLOT_GET_INFO)) : nullptr;
    return fn ? fn(key, id, out, 0) : R_ERROR_NULL_ARG;
}

int key_set(void *key, int id, const void *value)
{
    using SetFn = int (*)(void *, int, const void *);
    auto fn = key ? reinterpret_cast<SetFn>(r_obj_slot(key, R_OBJ_KEY_SLOT_SET_INFO)) : nullptr;
    return fn ? fn(key, id, value) : R_ERROR_NULL_ARG;
}

int key_num(void *key, int id, R_BN *out, R_BN_CTX *ctx, bool *present)
{
    *present = false;
    R_ITEM v = {0, nullptr};
    // A failed lookup counts as absence, not as an error, so callers must test *present before
    // using out. Only a failed conversion gives a nonzero status.
    if (key_get(key, id, &v) != 0 || !v.data || v.len == 0)
        return 0;
    if (r_bn_from_bytes(out, v.data, v.len, ctx) != 0)
        return r_bn_error_to_status(ctx->status);
    *present = true;
    return 0;
}

int num_bytes(const R_BN *n, Bytes *out, R_BN_CTX *ctx)
{
    unsigned int len = 0;
    // The call without a buffer only asks for the length. When it is 0, the second call is skipped
    // and out stays empty.
    r_bn_to_bytes(&len, nullptr, 0, n, ctx);
    out->assign(len, 0);
    if (len && r_bn_to_bytes(&len, out->data(), len, n, ctx) != 0)
        return r_bn_error_to_status(ctx->status);
    return r_bn_error_to_status(ctx->status);
}

int key_set_num(void *key, int id, const R_BN *n, R_BN_CTX *ctx, R_MEM *mem)
{
    R_ITEM item = {0, nullptr};
    if (!mem)
        mem = ctx->mem;
    int st = ri_item_set_bn(&item, n, ctx, mem);
    if (st == 0)
        st = key_set(key, id, &item);
    // This runs whether or not key_set succeeded. The encoding may be a private value, so it is
    // wiped before its memory goes back.
    if (item.data) {
        r_mem_cleanse(item.data, item.len);
        r_mem_free(item.data, mem);
    }
    return st;
}

int to_fixed(const R_BN *n, unsigned char *out, unsigned int len, R_BN_CTX *ctx)
{
    unsigned int m = 0;
    r_bn_to_bytes(&m, nullptr, 0, n, ctx);
    // This check also keeps the unsigned len - m below from wrapping. With len 20 and m 18, two
    // zero octets come first and the number starts at out + 2.
    if (m > len)
        return R_ERROR_BUFFER_TOO_SMALL;
    std::fill(out, out + (len - m), 0);
    r_bn_to_bytes(&m, out + (len - m), m, n, ctx);
    return r_bn_error_to_status(ctx->status);
}

int exp_secret(R_BN *r, const R_BN *base, const R_BN *e, const R_BN *m, R_BN_CTX *ctx, R_MEM *mem)
{
    // Errors stay in ctx->status, so one left by an earlier call is reported here instead of
    // computing on bad numbers.
    if (ctx->status)
        return r_bn_error_to_status(ctx->status);
    // The test of top comes first because a zero modulus has no word d[0] to read.
    if (m->top == 0 || !(m->d[0] & 1))
        return R_ERROR_BAD_VALUE;
    R_BN_MODMUL mm;
    r_bn_modmul_init(&mm, mem);
    r_bn_modmul_ctrl(&mm, R_BN_MODMUL_CMD_SET_MODULUS, m, nullptr, 0, ctx);
    r_bn_modmul_ctrl(&mm, R_BN_MODMUL_CMD_SET_EXPONENT, e, nullptr, 0, ctx);
    if (ctx->status == 0) {
        if (e->top == 0) {
            r_bn_set_word(r, 1, ctx);
        } else {
            // the base is reduced first: the exponentiation expects it below m
            Num b(mem);
            r_bn_mod(&b, base, m, ctx);
            r_bn_modmul_exp(&mm, r, &b, nullptr, 0, ctx);
        }
    }
    // Reached on success and failure alike, so the record set up by r_bn_modmul_init is always
    // released.
    r_bn_modmul_free(&mm);
    return r_bn_error_to_status(ctx->status);
}

int exp_public(R_BN *r, const R_BN *base, const R_BN *e, const R_BN *m, R_BN_CTX *ctx)
{
    if (ctx->status)
        return r_bn_error_to_status(ctx->status);
    r_bn_mod_exp(r, base, e, m, ctx);
    return r_bn_error_to_status(ctx->status);
}

int random_below(R_BN *out, const R_BN *bound, R_CK_RANDOM *rng, R_BN_CTX *ctx)
{
    if (!rng)
        return R_ERROR_INTERNAL_ERROR;
    const int bits = r_bn_bit_length(bound);
    // A bound of 0 or 1 leaves no number in [1, bound - 1].
    if (bits < 2)
        return R_ERROR_BAD_VALUE;
    const unsigned int n = static_cast<unsigned int>(bits + 7) / 8;
    // For a bound of 161 bits, n is 21 and the shift is 168 - 161 = 7, giving mask 0x01; for 160
    // bits, n is 20 and the mask 0xFF keeps the whole octet.
    const unsigned char top_mask = static_cast<unsigned char>(0xFF >> (8 * n - static_cast<unsigned int>(bits)));
    Bytes buf(n);
    int st = 0;
    // a fixed bound on the tries keeps a broken generator from looping forever
    for (int tries = 0; tries < 1000; ++tries) {
        unsigned int got = 0;
        st = r_ck_random_generate(rng, buf.data(), &got, n);
        // A short draw is an error, since the rest of buf would hold zeros or octets of the
        // previous try.
        if (st == 0 && got != n)
            st = R_ERROR_INTERNAL_ERROR;
        if (st) {
            st = r_mem_error_to_status(st);
            break;
        }
        buf[0] &= top_mask;
        if (r_bn_from_bytes(out, buf.data(), n, ctx) != 0) {
            st = r_bn_error_to_status(ctx->status);
            break;
        }
        // Zero and values from bound upwards are drawn again rather than reduced, because a
        // reduction would favour some results. The mask keeps the draw within the bound's bit
        // length, so for a large bound about half the tries or more succeed.
        if (out->top != 0 && r_bn_compare_unsigned(out, bound, ctx) < 0)
            break;
        // This status survives only if the last try is rejected too; otherwise the next draw
        // overwrites it.
        st = R_ERROR_INTERNAL_ERROR;
    }
    // Failures inside the loop break instead of returning so that they pass through this wipe.
    r_mem_cleanse(buf.data(), buf.size());
    return st;
}

// The bound 2^bits has bits + 1 bits: for 256 that means 33 octets with top mask 0x01 and results
// from 1 to 2^256 - 1. With bits 0 the bound is 1 and random_below refuses it.
int random_bits_below(R_BN *out, int bits, R_CK_RANDOM *rng, R_BN_CTX *ctx, R_MEM *mem)
{
    Num bound(mem);
    r_bn_set_word(&bound, 0, ctx);
    r_bn_set_bit(&bound, static_cast<unsigned int>(bits), ctx);
    const int st = r_bn_error_to_status(ctx->status);
    return st ? st : random_below(out, bound.get(), rng, ctx);
}

int Rng::get(R_KALG *obj, R_CK_RANDOM **out)
{
    // The generator is fetched once and kept, so strength must be set before the first call; a
    // later change has no effect while rng is cached. After a failure rng stays null and the next
    // call tries again.
    if (!rng) {
        void *kr = nullptr;
        const int st = r_ck_alg_random(obj, &pair, caller, strength, &kr);
        if (st)
            return st;
        rng = static_cast<R_CK_RANDOM *>(kr);
    }
    *out = rng;
    return 0;
}

void Rng::set_caller(R_CR *random_obj)
{
    caller = random_obj;
    // Dropping the cached pointer makes the next get choose again with the new caller.
    rng = nullptr;
}

// Rng has no destructor, so free_state must call this before destroying the state, or the pair
// would not be freed.
void Rng::release()
{
    r_ck_alg_key_rand_free(&pair);
    rng = nullptr;
    caller = nullptr;
}

unsigned int digest_len(int digest)
{
    return ri_rsa_digest_len(digest ? digest : R_CR_ID_SHA1);
}

int hash(R_MEM *mem, int digest, const unsigned char *data, unsigned int len, unsigned char *out, unsigned int *out_len)
{
    const int id = digest ? digest : R_CR_ID_SHA1;
    const unsigned int n = ri_rsa_digest_len(id);
    // An unknown digest is refused before out is written, and *out_len is set only on success.
    if (n == 0)
        return R_ERROR_NOT_SUPPORTED;
    const int st = ri_rsa_digest(mem, id, data, len, out);
    if (st == 0)
        *out_len = n;
    return st;
}

}  // namespace ffc
