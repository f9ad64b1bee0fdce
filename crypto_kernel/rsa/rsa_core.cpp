// The raw RSA arithmetic: the key components as numbers, the public
// exponentiation and the private one with CRT (Garner's recombination, q
// first) or with d alone. The chain modules build on these.
#include "crypto_kernel/rsa/r_ck_rsa.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_item_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_obj.h"
#include "crypto_kernel/random/r_ck_random.h"

#include <cstring>
#include <vector>

namespace {

bool is_zero(const R_BN *b)
{
    return b->top == 0;
}

int load_item(const RiRsaKeySource &src, int id, R_BN *out, R_BN_CTX *ctx, bool *present)
{
    R_ITEM v = {0, nullptr};
    *present = false;
    if (src.get(src.ctx, id, &v) != 0 || v.data == nullptr || v.len == 0)
        return 0;
    if (r_bn_from_bytes(out, v.data, v.len, ctx) != 0)
        return r_bn_error_to_status(ctx->status);
    *present = !is_zero(out);
    return 0;
}

// The third and further primes with their exponents and coefficients, three
// key ids each from 25 on; *ok is cleared when one is incomplete or even, or
// when the key has more than the CRT holds.
int load_extra_primes(RiRsaKey *key, const RiRsaKeySource &src, R_BN_CTX *ctx, bool *ok)
{
    constexpr int kIdsPerPrime = 3;
    key->n_extra = 0;
    for (unsigned int i = 0;; ++i) {
        const int id = RI_RSA_PRIME_3 + kIdsPerPrime * static_cast<int>(i);
        RiBnLocal probe(key->mem);
        bool present = false;
        int st = load_item(src, id, &probe, ctx, &present);
        if (st || !present)
            return st;
        if (i >= RI_RSA_MAX_EXTRA_PRIMES) {
            *ok = false;
            return 0;
        }
        RiRsaExtraPrime *x = &key->extra[i];
        bool has_d = false, has_t = false;
        r_bn_copy(&x->r, &probe, ctx);
        st = load_item(src, id + 1, &x->d, ctx, &has_d);
        if (!st)
            st = load_item(src, id + 2, &x->t, ctx, &has_t);
        if (!st && ctx->status)
            st = r_bn_error_to_status(ctx->status);
        if (st)
            return st;
        if (!has_d || !has_t || !((&x->r)->d[0] & 1))
            *ok = false;
        key->n_extra = i + 1;
    }
}

// The word methods of a modulus come from the chooser of the object that
// owns the key (none: the generic method), whichever work context runs it.
struct ChooserScope {
    R_BN_CTX *ctx;
    void *saved;
    ChooserScope(R_BN_CTX *c, const RiRsaKey *key) : ctx(c), saved(c->source)
    {
        ctx->source = key->source;
    }
    ~ChooserScope()
    {
        ctx->source = saved;
    }
    ChooserScope(const ChooserScope &) = delete;
    ChooserScope &operator=(const ChooserScope &) = delete;
};

// A modular-multiplication object whose set-up failed part way is made
// anew, so that the next operation sets it up from the start instead of
// meeting a half-made one.
void reset_modmul(R_BN_MODMUL *mm, R_MEM *mem)
{
    r_bn_modmul_free(mm);
    r_bn_modmul_init(mm, mem);
}

int prepare_public(RiRsaKey *key, R_BN_CTX *ctx)
{
    if (key->mm_n_ready)
        return 0;
    const ChooserScope chooser(ctx, key);
    if (!key->has_e)
        return R_ERROR_NOT_FOUND;
    r_bn_modmul_ctrl(&key->mm_n, R_BN_MODMUL_CMD_SET_MODULUS, &key->n, nullptr, 0, ctx);
    r_bn_modmul_ctrl(&key->mm_n, R_BN_MODMUL_CMD_SET_EXPONENT, &key->e, nullptr, R_BN_EXP_PUBLIC, ctx);
    if (ctx->status) {
        reset_modmul(&key->mm_n, key->mem);
        return r_bn_error_to_status(ctx->status);
    }
    key->mm_n_ready = true;
    return 0;
}

int prepare_private(RiRsaKey *key, R_BN_CTX *ctx)
{
    if (key->mm_pq_ready)
        return 0;
    const ChooserScope chooser(ctx, key);
    if (key->crt) {
        r_bn_modmul_ctrl(&key->mm_p, R_BN_MODMUL_CMD_SET_MODULUS, &key->p, nullptr, 0, ctx);
        r_bn_modmul_ctrl(&key->mm_p, R_BN_MODMUL_CMD_SET_EXPONENT, &key->dp, nullptr, 0, ctx);
        r_bn_modmul_ctrl(&key->mm_q, R_BN_MODMUL_CMD_SET_MODULUS, &key->q, nullptr, 0, ctx);
        r_bn_modmul_ctrl(&key->mm_q, R_BN_MODMUL_CMD_SET_EXPONENT, &key->dq, nullptr, 0, ctx);
        for (unsigned int i = 0; i < key->n_extra; ++i) {
            RiRsaExtraPrime *x = &key->extra[i];
            r_bn_modmul_ctrl(&x->mm, R_BN_MODMUL_CMD_SET_MODULUS, &x->r, nullptr, 0, ctx);
            r_bn_modmul_ctrl(&x->mm, R_BN_MODMUL_CMD_SET_EXPONENT, &x->d, nullptr, 0, ctx);
        }
    } else {
        if (!key->has_d)
            return R_ERROR_NOT_FOUND;
        // the private exponent has its own object over n, so that the public
        // one keeps its program for the check
        r_bn_modmul_ctrl(&key->mm_p, R_BN_MODMUL_CMD_SET_MODULUS, &key->n, nullptr, 0, ctx);
        r_bn_modmul_ctrl(&key->mm_p, R_BN_MODMUL_CMD_SET_EXPONENT, &key->d, nullptr, 0, ctx);
    }
    if (ctx->status) {
        reset_modmul(&key->mm_p, key->mem);
        reset_modmul(&key->mm_q, key->mem);
        for (unsigned int i = 0; i < key->n_extra; ++i)
            reset_modmul(&key->extra[i].mm, key->mem);
        return r_bn_error_to_status(ctx->status);
    }
    key->mm_pq_ready = true;
    return 0;
}

// One step of Garner's recombination: with x the result modulo R (the
// product of the primes so far), m = in^d_r mod r and h = (m - x) t mod r,
// x + R h is the result modulo R r.
void garner_combine(const R_BN *m, const R_BN *r, const R_BN *t, const R_BN *R, R_BN *x, R_MEM *mem, R_BN_CTX *ctx)
{
    RiBnLocal u(mem), h(mem);
    r_bn_mod(&u, x, r, ctx);
    r_bn_sub(&h, m, &u, ctx);
    if (ctx->status == 0 && (&h)->neg)
        r_bn_add(&h, &h, r, ctx);
    r_bn_mod_mul(&h, &h, t, r, ctx);
    r_bn_mul(&u, &h, R, ctx);
    r_bn_add(x, x, &u, ctx);
}

void garner_step(const R_BN *in, const R_BN *r, R_BN_MODMUL *mm, const R_BN *t, const R_BN *R, R_BN *x, R_MEM *mem,
                 R_BN_CTX *ctx)
{
    RiBnLocal u(mem), m(mem);
    r_bn_mod(&u, in, r, ctx);
    r_bn_modmul_exp(mm, &m, &u, nullptr, 0, ctx);
    garner_combine(&m, r, t, R, x, mem, ctx);
}

// CRT with q first: x = m_q, then p with qInv (x = m_q + q ((m_p - m_q)
// qInv mod p)), then each further prime with its coefficient.
int private_exp(RiRsaKey *key, const R_BN *in, R_BN *out, R_BN_CTX *ctx)
{
    int st = prepare_private(key, ctx);
    if (st)
        return st;
    if (!key->crt) {
        r_bn_modmul_exp(&key->mm_p, out, in, nullptr, 0, ctx);
        return r_bn_error_to_status(ctx->status);
    }
    // the two halves' exponentiations run side by side where they can
    RiBnLocal t(key->mem), R(key->mem), tp(key->mem), mp(key->mem);
    r_bn_mod(&t, in, &key->q, ctx);
    r_bn_mod(&tp, in, &key->p, ctx);
    r_bn_modmul_exp_pair(&key->mm_q, out, &t, &key->mm_p, &mp, &tp, ctx);
    garner_combine(&mp, &key->p, &key->qinv, &key->q, out, key->mem, ctx);
    if (key->n_extra > 0)
        r_bn_mul(&R, &key->q, &key->p, ctx);
    for (unsigned int i = 0; i < key->n_extra && ctx->status == 0; ++i) {
        RiRsaExtraPrime *x = &key->extra[i];
        garner_step(in, &x->r, &x->mm, &x->t, &R, out, key->mem, ctx);
        if (i + 1 < key->n_extra)
            r_bn_mul(&R, &R, &x->r, ctx);
    }
    return r_bn_error_to_status(ctx->status);
}

}  // namespace

void ri_rsa_key_init(RiRsaKey *key, R_MEM *mem)
{
    key->mem = mem;
    for (R_BN *b : {&key->n, &key->e, &key->d, &key->p, &key->q, &key->dp, &key->dq, &key->qinv})
        r_bn_init(b, mem);
    r_bn_modmul_init(&key->mm_n, mem);
    r_bn_modmul_init(&key->mm_p, mem);
    r_bn_modmul_init(&key->mm_q, mem);
    for (RiRsaExtraPrime &x : key->extra) {
        for (R_BN *b : {&x.r, &x.d, &x.t})
            r_bn_init(b, mem);
        r_bn_modmul_init(&x.mm, mem);
    }
    key->n_extra = 0;
    key->has_e = key->has_d = key->crt = false;
    key->mm_n_ready = key->mm_pq_ready = false;
    key->k = key->bits = 0;
}

void ri_rsa_key_release(RiRsaKey *key)
{
    for (R_BN *b : {&key->n, &key->e, &key->d, &key->p, &key->q, &key->dp, &key->dq, &key->qinv})
        r_bn_free(b, R_BN_FREE_WIPE);
    r_bn_modmul_free(&key->mm_n);
    r_bn_modmul_free(&key->mm_p);
    r_bn_modmul_free(&key->mm_q);
    for (RiRsaExtraPrime &x : key->extra) {
        for (R_BN *b : {&x.r, &x.d, &x.t})
            r_bn_free(b, R_BN_FREE_WIPE);
        r_bn_modmul_free(&x.mm);
    }
    ri_rsa_key_init(key, key->mem);
}

int ri_rsa_key_load_from(RiRsaKey *key, const RiRsaKeySource *src_in, bool want_private)
{
    ri_rsa_key_release(key);
    const RiRsaKeySource &src = *src_in;
    RiRsaBnCtx c(key->mem);
    bool has_n = false, has_p = false, has_q = false, has_dp = false, has_dq = false, has_qinv = false;
    int st = load_item(src, RI_RSA_MOD, &key->n, &c.c, &has_n);
    if (!st)
        st = load_item(src, RI_RSA_PUB_EXP, &key->e, &c.c, &key->has_e);
    if (!st && want_private) {
        st = load_item(src, RI_RSA_PRIV_EXP, &key->d, &c.c, &key->has_d);
        if (!st)
            st = load_item(src, RI_RSA_PRIME_P, &key->p, &c.c, &has_p);
        if (!st)
            st = load_item(src, RI_RSA_PRIME_Q, &key->q, &c.c, &has_q);
        if (!st)
            st = load_item(src, RI_RSA_EXP_P, &key->dp, &c.c, &has_dp);
        if (!st)
            st = load_item(src, RI_RSA_EXP_Q, &key->dq, &c.c, &has_dq);
        if (!st)
            st = load_item(src, RI_RSA_COEFF, &key->qinv, &c.c, &has_qinv);
    }
    if (st)
        return st;
    // an even modulus cannot be an RSA modulus (and breaks Montgomery form)
    if (!has_n || !((&key->n)->d[0] & 1))
        return R_ERROR_NOT_FOUND;
    if (key->has_e && r_bn_compare_word(&key->e, 1, &c.c) == 0)
        return R_ERROR_BAD_VALUE;
    // further primes (25, 26, 27, then 28, ...) until the key lacks one; the
    // CRT takes them all, or, when one of them is incomplete or there are
    // more than it holds, the key works with d
    bool extras_ok = true;
    if (want_private && (st = load_extra_primes(key, src, &c.c, &extras_ok)) != 0)
        return st;
    key->crt = want_private && extras_ok && has_p && has_q && has_dp && has_dq && has_qinv && ((&key->p)->d[0] & 1) &&
               ((&key->q)->d[0] & 1);
    if (!key->crt)
        key->n_extra = 0;
    if (want_private && !key->crt && !key->has_d)
        return R_ERROR_NOT_FOUND;
    if (!want_private && !key->has_e)
        return R_ERROR_NOT_FOUND;
    key->bits = static_cast<unsigned int>(r_bn_bit_length(&key->n));
    key->k = (key->bits + 7) / 8;
    return 0;
}

namespace {

// The get-information slot of a key object as a component source.
int key_object_get(void *pkey, int id, R_ITEM *out)
{
    using KeyGet = int (*)(void *, int, void *, int);
    auto get = reinterpret_cast<KeyGet>(r_obj_slot(pkey, R_OBJ_KEY_SLOT_GET_INFO));
    return get ? get(pkey, id, out, 0) : R_ERROR_BAD_TYPE;
}

}  // namespace

int ri_rsa_key_load(RiRsaKey *key, void *pkey, bool want_private)
{
    if (r_obj_slot(pkey, R_OBJ_KEY_SLOT_GET_INFO) == nullptr)
        return R_ERROR_BAD_TYPE;
    const RiRsaKeySource src = {key_object_get, pkey};
    return ri_rsa_key_load_from(key, &src, want_private);
}

int ri_rsa_bn_to_fixed(const R_BN *x, unsigned char *out, unsigned int k, R_BN_CTX *ctx)
{
    unsigned int len = 0;
    r_bn_to_bytes(&len, nullptr, 0, x, ctx);
    if (len > k)
        return R_ERROR_INTERNAL_ERROR;
    std::memset(out, 0, k - len);
    return r_bn_error_to_status(r_bn_to_bytes(&len, out + (k - len), len, x, ctx));
}

int ri_rsa_public_bn(RiRsaKey *key, const R_BN *in, R_BN *out, R_BN_CTX *ctx)
{
    if (r_bn_compare(in, &key->n, ctx) >= 0)
        return R_ERROR_BAD_LENGTH;
    const int st = prepare_public(key, ctx);
    if (st)
        return st;
    r_bn_modmul_exp(&key->mm_n, out, in, nullptr, R_BN_EXP_PUBLIC, ctx);
    return r_bn_error_to_status(ctx->status);
}

int ri_rsa_private_bn(RiRsaKey *key, const R_BN *in, R_BN *out, R_BN_CTX *ctx)
{
    if (r_bn_compare(in, &key->n, ctx) >= 0)
        return R_ERROR_BAD_LENGTH;
    return private_exp(key, in, out, ctx);
}

namespace {

using RawExp = int (*)(RiRsaKey *, const R_BN *, R_BN *, R_BN_CTX *);

int run_bytes(RawExp exp, RiRsaKey *key, const unsigned char *in, unsigned int in_len, unsigned char *out)
{
    RiRsaBnCtx c(key->mem);
    RiBnLocal x(key->mem), y(key->mem);
    if (r_bn_from_bytes(&x, in, in_len, &c.c) != 0)
        return r_bn_error_to_status(c.c.status);
    const int st = exp(key, &x, &y, &c.c);
    return st ? st : ri_rsa_bn_to_fixed(&y, out, key->k, &c.c);
}

}  // namespace

int ri_rsa_public(RiRsaKey *key, const unsigned char *in, unsigned int in_len, unsigned char *out)
{
    return run_bytes(ri_rsa_public_bn, key, in, in_len, out);
}

int ri_rsa_private(RiRsaKey *key, const unsigned char *in, unsigned int in_len, unsigned char *out)
{
    return run_bytes(ri_rsa_private_bn, key, in, in_len, out);
}

const char *ri_rsa_method_name(const RiRsaKey *key, int index)
{
    const R_BN_MODMUL *contexts[3 + RI_RSA_MAX_EXTRA_PRIMES] = {&key->mm_n};
    int count = 1;
    if (key->crt) {
        contexts[count++] = &key->mm_q;
        contexts[count++] = &key->mm_p;
        for (unsigned int i = 0; i < key->n_extra; ++i)
            contexts[count++] = &key->extra[i].mm;
    } else if (key->has_d) {
        contexts[count++] = &key->mm_p;
    }
    if (index < 0 || index >= count)
        return "NA";
    const R_BN_MODMUL_METHOD *m = contexts[index]->method;
    return m != nullptr && m->name != nullptr ? m->name : "undef";
}
