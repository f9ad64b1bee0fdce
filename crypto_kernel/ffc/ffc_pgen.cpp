// Generation and check of finite-field domain parameters (kind 9): DSA
// parameters after FIPS 186-4 A.1.1.2 with the canonical generator of A.2.3
// ("DSA_FIPS186_3_PARAMETER_GENERATION", 10403), the same procedure for
// Diffie-Hellman groups with a subgroup order ("DH_PARAMETER_GENERATION",
// 10301), and the 1024/160-bit SHA-1 parameters of FIPS 186-2 appendix 2
// ("DSA_FIPS186_2_PARAMETER_GENERATION", 10402) whose g is h^((p-1)/q) for
// the first h from 2 that gives g != 1. The result goes into a key with the
// seed, counter (and generator index or h) that let anyone reproduce it; the
// check reproduces them. On request the new parameters are tried at once: a
// key pair drawn over them must be sound and agree with a second one. The
// primality tests and powers take the word method of each modulus from the
// chooser of the library context (the generic method when it offers none).
#include "crypto_kernel/ffc/r_ffc.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/kind/r_ck_strength.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "crypto_kernel/provider/r_sw_res.h"
#include "crypto_kernel/random/r_ck_random.h"
#include "r_cr.h"

#include <new>

namespace {

using ffc::Num;
using ffc::Work;

constexpr int32_t kAlgDsaPgen = 10403, kAlgDhPgen = 10301, kAlgDsaPgen186_2 = 10402;

// Information ids.
constexpr int kInfoL = 40001, kInfoLDh = 40301, kInfoN = 40011, kInfoNAlt = 40407, kInfoNDh = 40302;
constexpr int kInfoSeed = 40012, kInfoSeedAlt = 40404, kInfoIndex = 40013, kInfoIndexAlt = 40405;
constexpr int kInfoDigest = 30026, kInfoP = 40401, kInfoQ = 40402, kInfoRandom = 30011, kInfoName = 30027;
constexpr int kInfoTestAfter = 40005;
constexpr int kMaxSeed = 192;

struct SizeRow {
    int L, N, strength, digest;
};
// The permitted (L, N) pairs with their strength and default digest.
const SizeRow kSizes[] = {{1024, 160, 80, R_CR_ID_SHA1},
                          {2048, 224, 112, R_CR_ID_SHA224},
                          {2048, 256, 112, R_CR_ID_SHA256},
                          {3072, 256, 128, R_CR_ID_SHA384}};

const SizeRow *size_row(int L, int N)
{
    for (const auto &r : kSizes)
        if (r.L == L && r.N == N)
            return &r;
    return nullptr;
}

struct PgenRecord {
    bool dh;
    bool fips186_2;
};
const PgenRecord kDsaRec = {false, false}, kDhRec = {true, false}, kDsa186_2Rec = {false, true};

// Miller-Rabin rounds of FIPS 186-2 appendix 2.1 for q and p.
constexpr int kRounds186_2 = 50;

struct PgenState {
    explicit PgenState(R_MEM *m) : p(m), q(m) {}
    ~PgenState()
    {
        r_mem_cleanse(seed.data(), seed.size());
    }
    PgenState(const PgenState &) = delete;
    PgenState &operator=(const PgenState &) = delete;
    const PgenRecord *rec = nullptr;
    int L = 2048, N = 224;
    bool l_explicit = false, n_explicit = false;
    ffc::Bytes seed; /* a given seed, used for the next run */
    int index = 1;
    int digest = 0;
    Num p, q; /* given: only g is generated */
    bool has_p = false, has_q = false;
    bool test_after = false;
    ffc::Rng rng;
    RCkChooser chooser;  // the library context's, when it offers one
};

PgenState *state_of(R_KALG *obj)
{
    return ffc::state_of<PgenState>(obj);
}

// The crypto context's minimum strength for signing (its information 9).
int check_strength(R_KALG *obj, int strength)
{
    const int minimum = r_ck_ctx_min_strength(obj->cctx, 9);
    return minimum > 0 && strength < minimum ? R_ERROR_BAD_STRENGTH : 0;
}

// L implies N and N implies L, unless the other was given explicitly.
int set_l_n(R_KALG *obj, PgenState *s, bool is_l, int v)
{
    static const int kPairs[3][2] = {{1024, 160}, {2048, 224}, {3072, 256}};
    int L = s->L, N = s->N;
    bool known = false;
    for (const auto &pr : kPairs) {
        if (v != pr[is_l ? 0 : 1])
            continue;
        known = true;
        if (is_l) {
            L = v;
            if (!s->n_explicit)
                N = pr[1];
        } else {
            N = v;
            if (!s->l_explicit)
                L = pr[0];
        }
    }
    if (!known)
        return R_ERROR_BAD_VALUE;
    if (s->rec->fips186_2) {
        // only L = 1024 exists there, with N = 160
        if (!is_l || v != ffc::kL186_2)
            return is_l ? R_ERROR_BAD_VALUE : R_ERROR_NOT_SUPPORTED;
        N = ffc::kN186_2;
    }
    const SizeRow *row = size_row(L, N);
    const int st = check_strength(obj, row ? row->strength : 0);
    if (st)
        return st;
    s->L = L;
    s->N = N;
    (is_l ? s->l_explicit : s->n_explicit) = true;
    return 0;
}

int set_info(R_KALG *obj, int id, const void *value)
{
    PgenState *s = state_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    if (!value && id != kInfoRandom)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case kInfoL:
    case kInfoLDh: return set_l_n(obj, s, true, *static_cast<const int *>(value));
    case kInfoN:
    case kInfoNAlt:
    case kInfoNDh:
        if (s->rec->fips186_2)
            return R_ERROR_NOT_SUPPORTED;
        return set_l_n(obj, s, false, *static_cast<const int *>(value));
    case kInfoSeed:
    case kInfoSeedAlt: {
        const auto *v = static_cast<const R_ITEM *>(value);
        if (!v->data || v->len < 20 || v->len > kMaxSeed)
            return R_ERROR_BAD_LENGTH;
        r_mem_cleanse(s->seed.data(), s->seed.size());
        s->seed.assign(v->data, v->data + v->len);
        return 0;
    }
    case kInfoIndex:
    case kInfoIndexAlt: {
        const int v = *static_cast<const int *>(value);
        if (v < 0 || v > 255)
            return R_ERROR_BAD_VALUE;
        s->index = v;
        return 0;
    }
    case kInfoDigest: s->digest = *static_cast<const int *>(value); return 0;
    case kInfoP:
    case kInfoQ: {
        const auto *v = static_cast<const R_ITEM *>(value);
        Work w(obj->mem);
        R_BN *n = id == kInfoP ? &s->p : &s->q;
        if (!v->data || r_bn_from_bytes(n, v->data, v->len, &w) != 0)
            return v->data ? r_bn_error_to_status(w.c.status) : R_ERROR_NULL_ARG;
        (id == kInfoP ? s->has_p : s->has_q) = n->top != 0;
        return 0;
    }
    case kInfoRandom: s->rng.set_caller(const_cast<R_CR *>(static_cast<const R_CR *>(value))); return 0;
    case kInfoTestAfter: s->test_after = *static_cast<const int *>(value) != 0; return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int get_info(R_KALG *obj, int id, void *out)
{
    PgenState *s = state_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    if (!out)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case kInfoL:
    case kInfoLDh: *static_cast<int *>(out) = s->L; return 0;
    case kInfoN:
    case kInfoNAlt:
    case kInfoNDh: *static_cast<int *>(out) = s->N; return 0;
    case kInfoIndex:
    case kInfoIndexAlt: *static_cast<int *>(out) = s->index; return 0;
    case kInfoDigest: *static_cast<int *>(out) = s->rec->fips186_2 ? R_CR_ID_SHA1 : s->digest; return 0;
    case kInfoTestAfter: *static_cast<int *>(out) = s->test_after ? 1 : 0; return 0;
    case kInfoName: *static_cast<const char **>(out) = s->rec->fips186_2 ? "FIPS 186-2" : "FIPS 186-4"; return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int init(R_KALG *obj, const void *)
{
    PgenState *s = state_of(obj);
    if (!s)
        return R_ERROR_NULL_ARG;
    r_mem_cleanse(s->seed.data(), s->seed.size());
    s->seed.clear();
    s->index = 1;
    return 0;
}

// Miller-Rabin rounds of FIPS 186-4 C.3 for the size of p.
int gen_rounds(int L)
{
    return L <= 1024 ? 40 : (L <= 2048 ? 56 : 64);
}

// The digest of (L, N): the given one, else the table's; FIPS 186-2 knows only SHA-1.
int digest_for(const PgenState *s)
{
    if (s->rec->fips186_2)
        return R_CR_ID_SHA1;
    if (s->digest)
        return s->digest;
    const SizeRow *row = size_row(s->L, s->N);
    return row ? row->digest : 0;
}

// FIPS 186-4 A.1.1.2 (and FIPS 186-2 appendix 2.2): q from a seed, then p
// from the seed and a counter; a new seed when no p is found within the
// counters. The two differ in the seed length, how q comes from the seed,
// the rounds of the primality tests, the first offset and the counters tried.
int generate_pq(R_KALG *obj, PgenState *s, ffc::Domain *d, R_CK_RANDOM *rng, R_BN_CTX *ctx)
{
    const bool v186_2 = s->rec->fips186_2;
    const int L = s->L, N = s->N;
    const unsigned int seedlen = v186_2 ? ffc::kSeed186_2 : static_cast<unsigned int>(N + 7) / 8;
    const int rounds = v186_2 ? kRounds186_2 : gen_rounds(L);
    const uint32_t first_offset = v186_2 ? 2 : 1;
    const int32_t counters = v186_2 ? ffc::kCounters186_2 : 4 * L;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (attempt == 0 && !s->seed.empty()) {
            // FIPS 186-2 reads 20 octets of a longer seed
            d->seed.assign(s->seed.begin(), v186_2 ? s->seed.begin() + ffc::kSeed186_2 : s->seed.end());
        } else {
            d->seed.assign(seedlen, 0);
            unsigned int got = 0;
            int st = r_ck_random_generate(rng, d->seed.data(), &got, seedlen);
            if (st || got != seedlen)
                return st ? r_mem_error_to_status(st) : R_ERROR_INTERNAL_ERROR;
        }
        int st = v186_2 ? ffc::q_from_seed_186_2(obj->mem, d->seed, &d->q, ctx)
                        : ffc::q_from_seed(*d, d->seed, N, &d->q, ctx);
        if (st)
            return st;
        bool prime = false;
        if ((st = ffc::probable_prime(&d->q, rounds, rng, ctx, obj->mem, &prime)) != 0)
            return st;
        if (!prime)
            continue;
        uint32_t offset = first_offset;
        for (int32_t counter = 0; counter < counters; ++counter) {
            if ((st = ffc::p_candidate(obj->mem, d->digest, d->seed, &offset, L, &d->q, &d->p, ctx)) != 0)
                return st;
            if (r_bn_bit_length(&d->p) < L)
                continue;
            if ((st = ffc::probable_prime(&d->p, rounds, rng, ctx, obj->mem, &prime)) != 0)
                return st;
            if (prime) {
                d->counter = counter;
                d->has_p = d->has_q = d->has_seed = d->has_counter = true;
                return 0;
            }
        }
    }
    return R_ERROR_INTERNAL_ERROR;
}

struct KeyIds {
    int p, q, g, seed, counter, index;
};
const KeyIds kDsaIds = {ffc::kDsaPrime, ffc::kDsaSubprime, ffc::kDsaBase,
                        ffc::kDsaSeed,  ffc::kDsaCounter,  ffc::kDsaIndex};
const KeyIds kDhIds = {ffc::kDhPrime, ffc::kDhFactor, ffc::kDhGenerator, ffc::kDhSeed, ffc::kDhCounter, ffc::kDhIndex};

int export_domain(const ffc::Domain &d, const KeyIds &ids, const R_BN *h, void *key, R_BN_CTX *ctx, R_MEM *mem)
{
    int st = ffc::key_set_num(key, ids.p, &d.p, ctx, mem);
    if (!st)
        st = ffc::key_set_num(key, ids.q, &d.q, ctx, mem);
    if (!st)
        st = ffc::key_set_num(key, ids.g, &d.g, ctx, mem);
    if (!st && d.has_seed) {
        R_ITEM seed = {static_cast<unsigned int>(d.seed.size()), const_cast<unsigned char *>(d.seed.data())};
        st = ffc::key_set(key, ids.seed, &seed);
    }
    if (!st && d.has_counter)
        st = ffc::key_set(key, ids.counter, &d.counter);
    if (!st && d.has_index)
        st = ffc::key_set(key, ids.index, &d.index);
    if (!st && h)
        st = ffc::key_set_num(key, ffc::kDsaH, h, ctx, mem);
    if (!st)
        st = ffc::key_set(key, ffc::kKeyDigest, &d.digest);
    return st;
}

// g = h^((p-1)/q) mod p for h = 2, 3, ... until g != 1; h is kept.
int g_from_h(ffc::Domain *d, R_BN *h, R_BN_CTX *ctx)
{
    Num e(d->mem), rem(d->mem);
    r_bn_copy(&e, &d->p, ctx);
    r_bn_add_word(&e, 1, 1, ctx);
    r_bn_divide(&e, &rem, &e, &d->q, ctx);
    r_bn_set_word(h, 2, ctx);
    int st = r_bn_error_to_status(ctx->status);
    while (!st) {
        if ((st = ffc::exp_public(&d->g, h, &e, &d->p, ctx)) != 0 || r_bn_compare_word(&d->g, 1, ctx) > 0)
            break;
        r_bn_add_word(h, 0, 1, ctx);
        st = r_bn_error_to_status(ctx->status);
    }
    return st;
}

int generate(R_KALG *obj, void *key)
{
    PgenState *s = state_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    if (!key)
        return R_ERROR_NULL_ARG;
    const bool v186_2 = s->rec->fips186_2;
    const SizeRow *row = size_row(s->L, s->N);
    if (!row || (v186_2 && (s->L != ffc::kL186_2 || s->N != ffc::kN186_2)))
        return R_ERROR_BAD_VALUE;
    int st = check_strength(obj, row->strength);
    if (st)
        return st;
    ffc::Domain d(obj->mem);
    d.source = s->chooser.source();
    d.digest = digest_for(s);
    if (ffc::digest_len(d.digest) * 8 < static_cast<unsigned int>(s->N))
        return R_ERROR_BAD_DATA;
    d.index = s->index;
    d.has_index = !v186_2;
    s->rng.strength = row->strength;
    R_CK_RANDOM *rng = nullptr;
    if ((st = s->rng.get(obj, &rng)) != 0)
        return st;
    Work w(obj->mem, d.source);
    if (s->has_p && s->has_q) {
        // the domain is given: only its generator is made
        r_bn_copy(&d.p, s->p.get(), &w);
        r_bn_copy(&d.q, s->q.get(), &w);
        d.has_p = d.has_q = true;
        if (!s->seed.empty()) {
            d.seed = s->seed;
            d.has_seed = true;
        }
        if ((st = r_bn_error_to_status(w.c.status)) != 0)
            return st;
    } else if ((st = generate_pq(obj, s, &d, rng, &w)) != 0) {
        return st;
    }
    // without a seed, or after FIPS 186-2, g comes from the first fitting h
    Num h(obj->mem);
    const bool canonical = d.has_seed && !v186_2;
    st = canonical ? ffc::ggen(d, &d.g, &w) : g_from_h(&d, &h, &w);
    if (st)
        return st;
    d.has_g = true;
    if (s->seed.size()) {
        r_mem_cleanse(s->seed.data(), s->seed.size());
        s->seed.clear();
    }
    if (s->test_after && (st = ffc::test_new_pair(&d.p, &d.q, &d.g, rng, obj->mem, d.source)) != 0)
        return st;
    const bool h_kept = !canonical && !s->rec->dh;
    return export_domain(d, s->rec->dh ? kDhIds : kDsaIds, h_kept ? h.get() : nullptr, key, &w, obj->mem);
}

// The domain of a key: p, q, g and, when present, seed, counter, index, digest.
int import_domain(void *key, const KeyIds &ids, ffc::Domain *d)
{
    Work w(d->mem);
    int st = ffc::key_num(key, ids.p, &d->p, &w, &d->has_p);
    if (!st)
        st = ffc::key_num(key, ids.q, &d->q, &w, &d->has_q);
    if (!st)
        st = ffc::key_num(key, ids.g, &d->g, &w, &d->has_g);
    if (st)
        return st;
    R_ITEM seed = {0, nullptr};
    if (ffc::key_get(key, ids.seed, &seed) == 0 && seed.data && seed.len) {
        d->seed.assign(seed.data, seed.data + seed.len);
        d->has_seed = true;
    }
    int32_t v = 0;
    if (ffc::key_get(key, ids.counter, &v) == 0) {
        d->counter = v;
        d->has_counter = true;
    }
    if (ffc::key_get(key, ids.index, &v) == 0) {
        d->index = v;
        d->has_index = true;
    }
    if (ffc::key_get(key, ffc::kKeyDigest, &v) == 0)
        d->digest = v;
    return 0;
}

int check(R_KALG *obj, void *key, int *result)
{
    PgenState *s = state_of(obj);
    if (!s || !result)
        return R_ERROR_NULL_ARG;
    *result = R_ERROR_FAILED;
    if (!key)
        return R_ERROR_NULL_ARG;
    ffc::Domain d(obj->mem);
    d.source = s->chooser.source();
    int st = import_domain(key, s->rec->dh ? kDhIds : kDsaIds, &d);
    if (st)
        return st;
    R_CK_RANDOM *rng = nullptr;
    if ((st = s->rng.get(obj, &rng)) != 0)
        return st;
    uint32_t bad = 0;
    if (s->rec->fips186_2) {
        // FIPS 186-2 reproduces p and q with SHA-1; its g has no seed to come from
        if ((st = ffc::check_pq_186_2(d, rng, &bad)) != 0 || bad)
            return st;
        st = ffc::check_g_partial(d, &bad);
    } else {
        if ((st = ffc::check_pq_186_3(d, rng, &bad)) != 0 || bad)
            return st;
        st = (d.has_seed && d.has_index) ? ffc::check_g_canonical(d, &bad) : ffc::check_g_partial(d, &bad);
    }
    if (!st && !bad)
        *result = 0;
    return st;
}

// FIPS 186-2 objects start at its only size.
int new_state(R_KALG *obj, const R_RES_ITEM *item)
{
    const int st = ffc::new_state_with_chooser<PgenState, PgenRecord>(obj, item);
    PgenState *s = st ? nullptr : state_of(obj);
    if (s && s->rec->fips186_2) {
        s->L = ffc::kL186_2;
        s->N = ffc::kN186_2;
    }
    return st;
}

const R_CK_KIND_TABLE kPgen = {R_CK_KIND_TABLE_V1,
                               R_CK_KIND_PARAM_GEN,
                               new_state,
                               ffc::free_state<PgenState>,
                               nullptr,
                               get_info,
                               set_info,
                               init,
                               {reinterpret_cast<R_CK_OP>(generate), reinterpret_cast<R_CK_OP>(check)}};

}  // namespace

extern "C" const R_RES_ITEM *const *r_ck_ffc_pgen_res_items(void)
{
    static const R_RES_ITEM kItems[] = {
        {R_RES_TYPE_ALG_IMPL, kAlgDhPgen, 0x81000004u, 0, &r_res_provider_software,
         ffc::item_method<&kPgen, R_ERROR_NOT_SUPPORTED>, nullptr, &kDhRec},
        {R_RES_TYPE_ALG_IMPL, kAlgDsaPgen, 0x81000004u, 0, &r_res_provider_software,
         ffc::item_method<&kPgen, R_ERROR_NOT_SUPPORTED>, nullptr, &kDsaRec},
        {R_RES_TYPE_ALG_IMPL, kAlgDsaPgen186_2, 0x81000004u, 0, &r_res_provider_software,
         ffc::item_method<&kPgen, R_ERROR_NOT_SUPPORTED>, nullptr, &kDsa186_2Rec},
    };
    static const R_RES_ITEM *const kList[] = {&kItems[0], &kItems[1], &kItems[2], nullptr};
    return kList;
}
