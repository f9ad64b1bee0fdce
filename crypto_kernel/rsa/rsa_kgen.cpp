// RSA key generation (kind 8): the FIPS 186 probable-prime construction with
// auxiliary primes ("RSA_KEY_GENERATION_FIPS186_3" 80003 and
// "RSA_KEY_GENERATION" 80001), the same construction with four 101-bit
// auxiliary primes (ANSI X9.31, "RSA_KEY_GENERATION_X931" 80002) and the
// multi-prime method of 2 to 9 primes ("RSA_KEY_GENERATION_VENDOR" 80004).
// The components go into the RSA key the caller hands to the generate call.
#include "crypto_kernel/rsa/r_ck_rsa.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/ffc/r_ffc.h"
#include "crypto_kernel/kind/r_ck_strength.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "crypto_kernel/provider/r_sw_res.h"
#include "r_cr.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

using ffc::Num;
using ffc::Work;

constexpr int32_t kAlgKeygen = 80001, kAlgKeygenX931 = 80002, kAlgKeygenFips = 80003, kAlgKeygenMulti = 80004;

// Information ids of the key-generation objects.
constexpr int kInfoPairwise = 40006, kInfoBits = 40001, kInfoExponent = 40102, kInfoPrimes = 40101;
constexpr int kInfoAuxSizes = 47001, kInfoAuxFirst = 47002, kInfoAuxLast = 47005, kInfoRandom = 30011;
constexpr int kKeyType = 2006, kKeyTypeRsa = 6;
constexpr int kCtxMinStrength = 9;

constexpr int kDefaultStrength = 112;  // of the default size
constexpr int kDefaultBits = 2048, kMinBits = 1024, kMaxBits = 16384, kBitsStep = 256;
constexpr int kMinPrimes = 2, kMaxPrimes = 9;
constexpr unsigned int kSmallPrimes = 4096;
constexpr int kMultiRounds = 5, kMultiCandidates = 1000;
constexpr int kX931AuxBits = 101;

enum class Strategy { Fips, X931, Multi };

struct KgRecord {
    Strategy strategy;
};
const KgRecord kFips = {Strategy::Fips}, kX931 = {Strategy::X931}, kMulti = {Strategy::Multi};

struct KgState {
    explicit KgState(R_MEM *m) : mem(m) {}
    R_MEM *mem;
    const KgRecord *rec = nullptr;
    int bits = kDefaultBits;
    int strength = kDefaultStrength;
    std::vector<unsigned char> e{0x01, 0x00, 0x01};
    int primes = 2;
    int32_t aux[4] = {0, 0, 0, 0};
    bool aux_set = false;
    bool pairwise = false;
    // the auxiliary primes of the last FIPS 186 / X9.31 key, as bytes
    std::vector<unsigned char> aux_out[4];
    ffc::Rng rng;
    RCkChooser chooser;  // the library context's, when it offers one
    ~KgState()
    {
        for (auto &a : aux_out)
            r_mem_cleanse(a.data(), a.size());
    }
};

KgState *state_of(R_KALG *obj)
{
    return ffc::state_of<KgState>(obj);
}

// Floors and ceilings of the auxiliary-prime sizes (FIPS 186-4 table B.1).
void aux_limits(int bits, int *floor, int *ceiling)
{
    *floor = 0;
    *ceiling = 0;  // none
    if (bits == 1024) {
        *floor = 100;
        *ceiling = 496;
    } else if (bits == 2048) {
        *floor = 140;
        *ceiling = 1007;
    } else if (bits == 3072) {
        *floor = 170;
        *ceiling = 1518;
    }
}

int check_aux_sizes(const KgState *s)
{
    int floor = 0, ceiling = 0;
    aux_limits(s->bits, &floor, &ceiling);
    int64_t sum = 0;
    for (int32_t a : s->aux) {
        if (a <= floor || a < 2)
            return R_ERROR_BAD_VALUE;
        sum += a;
    }
    if (ceiling && sum >= ceiling)
        return R_ERROR_BAD_VALUE;
    // each prime's two auxiliary primes must leave room for its search
    const int half = s->bits / 2;
    if (s->aux[0] + s->aux[1] > half - 32 || s->aux[2] + s->aux[3] > half - 32)
        return R_ERROR_BAD_VALUE;
    return 0;
}

// ---------------------------------------------------------------- settings

int set_info(R_KALG *obj, int id, const void *value)
{
    KgState *s = state_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    if (!value)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case kInfoRandom: s->rng.set_caller(const_cast<R_CR *>(static_cast<const R_CR *>(value))); return 0;
    case kInfoPairwise: s->pairwise = *static_cast<const int32_t *>(value) != 0; return 0;
    case kInfoBits: {
        const int32_t bits = *static_cast<const int32_t *>(value);
        if (bits < kMinBits || bits > kMaxBits || bits % kBitsStep != 0)
            return R_ERROR_BAD_LENGTH;
        int st = r_ck_alg_check_strength_params(obj->cctx, R_CR_CTX_CTRL_STRENGTH_MODULUS, bits, 0, kCtxMinStrength);
        int strength = 0;
        if (!st)
            st = r_ck_ctx_strength(obj->cctx, R_CR_CTX_CTRL_STRENGTH_MODULUS, bits, 0, &strength);
        if (st)
            return st;
        s->bits = bits;
        // the default random generator must offer the strength of the size
        s->strength = strength;
        return 0;
    }
    case kInfoExponent: {
        const auto *v = static_cast<const R_ITEM *>(value);
        if (!v->data && v->len)
            return R_ERROR_NULL_ARG;
        const unsigned int bits = ri_item_bit_length(v);
        // an exponent must be odd and above one: an even one has no inverse
        // modulo the even p - 1, and one leaves messages as they are
        if (bits <= 1 || !(v->data[v->len - 1] & 1))
            return R_ERROR_BAD_VALUE;
        // FIPS 186: 2^16 < e
        if (s->rec->strategy == Strategy::Fips && bits <= 16)
            return R_ERROR_BAD_VALUE;
        // no larger than the modulus can take
        if (bits > static_cast<unsigned int>(kMaxBits / 2))
            return R_ERROR_BAD_VALUE;
        const unsigned int len = (bits + 7) / 8;
        s->e.assign(v->data + (v->len - len), v->data + v->len);
        return 0;
    }
    case kInfoPrimes: {
        if (s->rec->strategy != Strategy::Multi)
            return R_ERROR_NOT_SUPPORTED;
        const int32_t n = *static_cast<const int32_t *>(value);
        if (n < kMinPrimes || n > kMaxPrimes)
            return R_ERROR_BAD_VALUE;
        s->primes = n;
        return 0;
    }
    case kInfoAuxSizes: {
        if (s->rec->strategy != Strategy::Fips)
            return R_ERROR_NOT_SUPPORTED;
        std::memcpy(s->aux, value, sizeof s->aux);
        s->aux_set = true;
        return 0;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int get_info(R_KALG *obj, int id, void *out)
{
    KgState *s = state_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    if (!out)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case kInfoPairwise: *static_cast<int32_t *>(out) = s->pairwise ? 1 : 0; return 0;
    case kInfoBits: *static_cast<int32_t *>(out) = s->bits; return 0;
    case kInfoPrimes:
        if (s->rec->strategy != Strategy::Multi)
            return R_ERROR_NOT_SUPPORTED;
        *static_cast<int32_t *>(out) = s->primes;
        return 0;
    default: break;
    }
    if (id >= kInfoAuxFirst && id <= kInfoAuxLast && s->rec->strategy == Strategy::Fips) {
        const auto &a = s->aux_out[id - kInfoAuxFirst];
        if (a.empty())
            return R_ERROR_NOT_FOUND;
        auto *item = static_cast<R_ITEM *>(out);
        item->data = const_cast<unsigned char *>(a.data());
        item->len = static_cast<unsigned int>(a.size());
        return 0;
    }
    return R_ERROR_NOT_SUPPORTED;
}

int init(R_KALG *obj, const void *)
{
    return state_of(obj) ? 0 : R_ERROR_NULL_ARG;
}

// ---------------------------------------------------------------- primes

// Hands the search's reports to the object's progress callback and keeps a
// stopping answer, which generation then returns as it is.
struct Progress {
    explicit Progress(R_CR_PROGRESS_CB *callback) : cb(callback) {}
    R_CR_PROGRESS_CB *cb;
    int answer = 0;
    R_BN_PROGRESS bn = {relay, this};
    static int relay(void *arg, int stage, int count)
    {
        return static_cast<Progress *>(arg)->report(stage, count);
    }
    int report(int stage, int count)
    {
        if (cb && cb->fn)
            answer = cb->fn(cb, stage, count, 0);
        return answer;
    }
};

// The prime search's shared context: the small-prime table (with the random
// generator the Miller-Rabin bases come from and the progress callback that
// hears every test round) and a work context.
struct Search {
    Search(R_MEM *mem, R_BN_SOURCE *chooser, R_CK_RANDOM *random, R_CR_PROGRESS_CB *callback)
        : w(mem, chooser), rng(random), progress(callback)
    {
        r_bn_prime_gen_init(&gen, mem);
        if (callback)
            w.c.progress = &progress.bn;
    }
    ~Search()
    {
        r_bn_prime_gen_free(&gen);
    }
    Search(const Search &) = delete;
    Search &operator=(const Search &) = delete;
    int build()
    {
        r_bn_prime_table_build(&gen, rng, kSmallPrimes, &w.c);
        return status();
    }
    int status()
    {
        return r_bn_error_to_status(w.c.status);
    }
    // The status of a failed probable-prime test: the callback's answer when
    // it stopped the test.
    int test_status(int st) const
    {
        return progress.answer ? progress.answer : r_bn_error_to_status(st);
    }
    Work w;
    R_CK_RANDOM *rng;
    Progress progress;
    R_BN_PRIME_GEN gen;
};

// Residues of x modulo the odd primes of the table (index 0 is 2).
int residues(Search &sr, const R_BN *x, std::vector<uint32_t> *out)
{
    out->assign(sr.gen.count, 0);
    for (unsigned int i = 1; i < sr.gen.count; ++i) {
        R_BN_WORD r = 0;
        if (r_bn_mod_word(&r, x, sr.gen.primes[i], &sr.w.c) != 0)
            return sr.status();
        (*out)[i] = static_cast<uint32_t>(r);
    }
    return 0;
}

// A random odd number of exactly `bits` bits, the top bit set.
int random_odd(Search &sr, R_BN *x, int bits)
{
    r_bn_random_bits(x, sr.rng, static_cast<unsigned int>(bits), 0, 1, &sr.w.c);
    r_bn_set_bit(x, static_cast<unsigned int>(bits - 1), &sr.w.c);
    return sr.status();
}

// An auxiliary prime of `bits` bits: the first probable prime from a random
// odd start, skipping candidates with a small factor.
int aux_prime(Search &sr, R_BN *out, int bits)
{
    int st = random_odd(sr, out, bits);
    std::vector<uint32_t> res;
    if (!st)
        st = residues(sr, out, &res);
    if (st)
        return st;
    const int rounds = r_bn_mr_rounds_for_aux_prime(out);
    for (uint32_t offset = 0;; offset += 2) {
        bool small_factor = false;
        for (unsigned int i = 1; i < sr.gen.count && !small_factor; ++i)
            small_factor = (res[i] + offset) % sr.gen.primes[i] == 0;
        if (small_factor)
            continue;
        Num c(sr.w.c.mem);
        r_bn_copy(&c, out, &sr.w.c);
        r_bn_add_word(&c, 0, offset, &sr.w.c);
        if (r_bn_bit_length(c.get()) != bits)
            return aux_prime(sr, out, bits);  // ran past the size: a new start
        int probable = 0;
        if ((st = ri_bn_mr_test(&probable, &sr.gen, c.get(), rounds, &sr.w.c)) != 0)
            return sr.test_status(st);
        if (probable) {
            r_bn_copy(out, c.get(), &sr.w.c);
            return sr.status();
        }
    }
}

// X of `bits` bits at least sqrt(2) * 2^(bits - 1): the top bit set, and the
// next one when the leading 32 bits are at most floor(sqrt(2) * 2^31).
int random_x(Search &sr, R_BN *x, int bits)
{
    r_bn_random_bits(x, sr.rng, static_cast<unsigned int>(bits), 0, 0, &sr.w.c);
    r_bn_set_bit(x, static_cast<unsigned int>(bits - 1), &sr.w.c);
    Num top(sr.w.c.mem);
    r_bn_shift_right(&top, x, static_cast<unsigned int>(bits - 32), &sr.w.c);
    if (sr.w.c.status == 0 && r_bn_compare_word(top.get(), 0xB504F333u, &sr.w.c) <= 0)
        r_bn_set_bit(x, static_cast<unsigned int>(bits - 2), &sr.w.c);
    return sr.status();
}

// 1 when gcd(y - 1, e) = 1.
bool coprime_minus_one(Search &sr, const R_BN *y, const R_BN *e)
{
    Num t(sr.w.c.mem), g(sr.w.c.mem);
    r_bn_copy(&t, y, &sr.w.c);
    r_bn_add_word(&t, 1, 1, &sr.w.c);
    r_bn_gcd(&g, &t, e, &sr.w.c);
    return sr.w.c.status == 0 && r_bn_compare_word(g.get(), 1, &sr.w.c) == 0;
}

// FIPS 186-4 B.3.6 / C.9: a prime of `bits` bits with p - 1 divisible by r1
// and p + 1 divisible by r2, found by stepping Y by 2 r1 r2; *x receives the
// X the search started from.
int derive_prime(Search &sr, R_BN *p, R_BN *x, R_BN *r1, R_BN *r2, int bits, int s1, int s2, const R_BN *e)
{
    R_MEM *mem = sr.w.c.mem;
    R_BN_CTX *c = &sr.w.c;
    Num m(mem), t(mem), u(mem), r(mem), step(mem);
    int st = aux_prime(sr, r1, s1);
    if (!st)
        st = aux_prime(sr, r2, s2);
    if (st)
        return st;
    // R = (r2^-1 mod r1) r2 - (r1^-1 mod r2) r1, taken modulo r1 r2
    r_bn_mul(&m, r1, r2, c);
    r_bn_mod_inverse(&t, r2, r1, c);
    r_bn_mul(&t, &t, r2, c);
    r_bn_mod_inverse(&u, r1, r2, c);
    r_bn_mul(&u, &u, r1, c);
    r_bn_sub(&r, &t, &u, c);
    if (c->status == 0 && r.b.neg)
        r_bn_add(&r, &r, &m, c);
    r_bn_shift_left_one(&step, &m, c);
    if ((st = sr.status()) != 0)
        return st;
    std::vector<uint32_t> res, res_step;
    if ((st = residues(sr, &step, &res_step)) != 0)
        return st;
    for (;;) {
        if ((st = random_x(sr, x, bits)) != 0)
            return st;
        // Y = X + ((R - X) mod r1 r2): the first number from X in R's class
        r_bn_sub(&t, &r, x, c);
        r_bn_mod(&t, &t, &m, c);
        if (c->status == 0 && t.b.neg)
            r_bn_add(&t, &t, &m, c);
        r_bn_add(p, x, &t, c);
        // every candidate odd: Y + r1 r2 when Y is even, then steps of 2 r1 r2
        if (c->status == 0 && !(p->d[0] & 1))
            r_bn_add(p, p, &m, c);
        if ((st = sr.status()) != 0 || (st = residues(sr, p, &res)) != 0)
            return st;
        const int mr_rounds = r_bn_mr_rounds_for_prime(p);
        for (;;) {
            if (r_bn_bit_length(p) != bits)
                break;  // past 2^bits: a new X
            bool small_factor = false;
            for (unsigned int i = 1; i < sr.gen.count && !small_factor; ++i)
                small_factor = res[i] == 0;
            if (!small_factor && coprime_minus_one(sr, p, e)) {
                int probable = 0;
                if ((st = ri_bn_mr_test(&probable, &sr.gen, p, mr_rounds, c)) != 0)
                    return sr.test_status(st);
                if (probable && r_bn_lucas_test(&sr.gen, p, nullptr, c, &probable) != 0)
                    return sr.status();
                if (probable)
                    return sr.status();
            }
            if ((st = sr.status()) != 0)
                return st;
            r_bn_add(p, p, &step, c);
            for (unsigned int i = 1; i < sr.gen.count; ++i)
                res[i] = (res[i] + res_step[i]) % sr.gen.primes[i];
        }
    }
}

// |a - b| has at least `bits` bits.
bool far_apart(Search &sr, const R_BN *a, const R_BN *b, int bits)
{
    Num d(sr.w.c.mem);
    r_bn_sub(&d, a, b, &sr.w.c);
    d.b.neg = 0;
    return sr.w.c.status == 0 && r_bn_bit_length(d.get()) >= bits;
}

// The components of a key: n, d, and per prime its exponent and CRT
// coefficient (the product of the earlier primes inverted modulo it).
struct Components {
    explicit Components(R_MEM *mem) : n(mem), d(mem) {}
    Num n, d;
    std::vector<std::unique_ptr<Num>> prime, exp, coeff;
    void add(R_MEM *mem)
    {
        prime.emplace_back(new Num(mem));
        exp.emplace_back(new Num(mem));
        coeff.emplace_back(new Num(mem));
    }
};

// d = e^-1 mod `modulus`, then the per-prime values.
int finish_components(Search &sr, Components *k, const R_BN *e, const R_BN *modulus)
{
    R_MEM *mem = sr.w.c.mem;
    R_BN_CTX *c = &sr.w.c;
    r_bn_mod_inverse(&k->d, e, modulus, c);
    Num t(mem);
    r_bn_set_word(&k->n, 1, c);
    for (size_t i = 0; i < k->prime.size(); ++i) {
        r_bn_copy(&t, k->prime[i]->get(), c);
        r_bn_add_word(&t, 1, 1, c);
        r_bn_mod(&k->exp[i]->b, &k->d, &t, c);
        if (i > 0)
            r_bn_mod_inverse(&k->coeff[i]->b, &k->n, k->prime[i]->get(), c);
        r_bn_mul(&k->n, &k->n, k->prime[i]->get(), c);
    }
    return sr.status();
}

// FIPS 186-4 B.3.6 (and X9.31 with 101-bit auxiliary primes): prime 0 is q,
// prime 1 is p, so that the coefficient of p is q^-1 mod p.
int generate_fips(KgState *s, Search &sr, const R_BN *e, Components *k)
{
    R_MEM *mem = sr.w.c.mem;
    R_BN_CTX *c = &sr.w.c;
    const int nlen = s->bits, half = nlen / 2;
    int32_t aux[4];
    if (s->rec->strategy == Strategy::X931) {
        for (auto &a : aux)
            a = kX931AuxBits;
    } else if (s->aux_set) {
        std::memcpy(aux, s->aux, sizeof aux);
    } else {
        const int32_t a = nlen <= 1024 ? 101 : nlen <= 2048 ? 141 : 173;
        for (auto &v : aux)
            v = a;
    }
    Num p(mem), q(mem), xp(mem), xq(mem), lambda(mem), pm1(mem), qm1(mem), g(mem);
    std::vector<std::unique_ptr<Num>> auxp;
    for (int i = 0; i < 4; ++i)
        auxp.emplace_back(new Num(mem));
    int st = derive_prime(sr, &p, &xp, &auxp[0]->b, &auxp[1]->b, half, aux[0], aux[1], e);
    if (!st)
        st = sr.progress.report(R_CR_PROGRESS_PRIME, 0);
    if (st)
        return st;
    for (;;) {
        if ((st = derive_prime(sr, &q, &xq, &auxp[2]->b, &auxp[3]->b, nlen - half, aux[2], aux[3], e)) != 0)
            return st;
        if (!far_apart(sr, xp.get(), xq.get(), half - 100) || !far_apart(sr, p.get(), q.get(), half - 100))
            continue;
        // lambda = lcm(p - 1, q - 1)
        r_bn_copy(&pm1, p.get(), c);
        r_bn_add_word(&pm1, 1, 1, c);
        r_bn_copy(&qm1, q.get(), c);
        r_bn_add_word(&qm1, 1, 1, c);
        r_bn_gcd(&g, &pm1, &qm1, c);
        r_bn_mul(&lambda, &pm1, &qm1, c);
        r_bn_divide(&lambda, nullptr, lambda.get(), g.get(), c);
        k->prime.clear();
        k->exp.clear();
        k->coeff.clear();
        k->add(mem);
        k->add(mem);
        r_bn_copy(&k->prime[0]->b, q.get(), c);
        r_bn_copy(&k->prime[1]->b, p.get(), c);
        if ((st = finish_components(sr, k, e, lambda.get())) != 0)
            return st;
        // d > 2^(nlen/2)
        const int dbits = r_bn_bit_length(k->d.get());
        if (dbits <= nlen - half)
            continue;
        for (int i = 0; i < 4; ++i)
            if ((st = ffc::num_bytes(auxp[static_cast<size_t>(i)]->get(), &s->aux_out[i], c)) != 0)
                return st;
        return sr.progress.report(R_CR_PROGRESS_PRIME, 1);
    }
}

// A prime of `bits` bits for the multi-prime method: the two top bits and
// the bottom bit set, moved to the nearest number above it for which neither
// it nor it minus one has a small odd factor, then Miller-Rabin.
int multi_prime(Search &sr, R_BN *out, int bits)
{
    R_BN_CTX *c = &sr.w.c;
    std::vector<uint32_t> res;
    Num previous(c->mem);
    for (int tries = 0; tries < kMultiCandidates; ++tries) {
        r_bn_random_bits(out, sr.rng, static_cast<unsigned int>(bits), 1, 1, c);
        int st = sr.status();
        if (!st)
            st = residues(sr, out, &res);
        if (st)
            return st;
        uint32_t offset = 0;
        for (;; offset += 2) {
            bool bad = false;
            for (unsigned int i = 1; i < sr.gen.count && !bad; ++i) {
                const uint32_t v = (res[i] + offset) % sr.gen.primes[i];
                bad = v == 0 || v == 1;
            }
            if (!bad)
                break;
        }
        r_bn_add_word(out, 0, offset, c);
        if ((st = sr.status()) != 0)
            return st;
        if (r_bn_bit_length(out) != bits)
            continue;
        // a generator that repeats itself will never find a prime
        if (tries > 0 && r_bn_compare(out, previous.get(), c) == 0)
            return R_ERROR_INTERNAL_ERROR;
        if ((st = sr.progress.report(R_CR_PROGRESS_CANDIDATE, tries)) != 0)
            return st;
        int probable = 0;
        if ((st = ri_bn_mr_test(&probable, &sr.gen, out, kMultiRounds, c)) != 0)
            return sr.test_status(st);
        if (probable)
            return 0;
        r_bn_copy(&previous, out, c);
    }
    return R_ERROR_INTERNAL_ERROR;
}

// One attempt: the primes in turn, each `left / primes left` bits, so that
// the sizes differ by one bit at most.
int multi_attempt(KgState *s, Search &sr, const R_BN *e, Components *k)
{
    R_MEM *mem = sr.w.c.mem;
    R_BN_CTX *c = &sr.w.c;
    const int m = s->primes;
    int left = s->bits;
    Num phi(mem), t(mem);
    r_bn_set_word(&phi, 1, c);
    k->prime.clear();
    k->exp.clear();
    k->coeff.clear();
    for (int i = 0; i < m; ++i) {
        const int size = left / (m - i);
        k->add(mem);
        R_BN *prime = &k->prime[static_cast<size_t>(i)]->b;
        for (;;) {
            int st = multi_prime(sr, prime, size);
            if (st)
                return st;
            bool ok = coprime_minus_one(sr, prime, e);
            for (int j = 0; j < i && ok; ++j)
                ok = far_apart(sr, prime, k->prime[static_cast<size_t>(j)]->get(), size / 2);
            if ((st = sr.status()) != 0)
                return st;
            if (ok)
                break;
        }
        if (const int answer = sr.progress.report(R_CR_PROGRESS_PRIME, i + 1))
            return answer;
        r_bn_copy(&t, prime, c);
        r_bn_add_word(&t, 1, 1, c);
        r_bn_mul(&phi, &phi, &t, c);
        left -= size;
    }
    return finish_components(sr, k, e, phi.get());
}

int generate_multi(KgState *s, Search &sr, const R_BN *e, Components *k)
{
    // Primes with their two top bits set make a product of at least 0.75^m
    // times the full size: with three or more primes it may fall one bit
    // short of the size asked for, and such a key is drawn again.
    constexpr int kAttempts = 64;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int st = multi_attempt(s, sr, e, k);
        if (st)
            return st;
        if (r_bn_bit_length(k->n.get()) == s->bits)
            return 0;
    }
    return R_ERROR_INTERNAL_ERROR;
}

// Key ids of the components, in the order they are written.
constexpr int kIdN = 16, kIdE = 17, kIdD = 18, kIdQ = 19, kIdExpQ = 20, kIdP = 22, kIdExpP = 23, kIdCoeff = 24;
constexpr int kIdNumPrimes = 2008, kIdFirstExtra = 25;

int export_key(R_MEM *mem, Work &w, void *key, const Components &k, const R_BN *e)
{
    struct Out {
        int id;
        const R_BN *v;
    } outs[] = {{kIdP, k.prime[1]->get()},  {kIdQ, k.prime[0]->get()}, {kIdE, e},
                {kIdN, k.n.get()},          {kIdD, k.d.get()},         {kIdCoeff, k.coeff[1]->get()},
                {kIdExpP, k.exp[1]->get()}, {kIdExpQ, k.exp[0]->get()}};
    for (const Out &o : outs) {
        const int st = ffc::key_set_num(key, o.id, o.v, &w, mem);
        if (st)
            return st;
    }
    const int32_t count = static_cast<int32_t>(k.prime.size());
    int st = ffc::key_set(key, kIdNumPrimes, &count);
    for (size_t i = 2; !st && i < k.prime.size(); ++i) {
        const int id = kIdFirstExtra + 3 * static_cast<int>(i - 2);
        st = ffc::key_set_num(key, id, k.prime[i]->get(), &w, mem);
        if (!st)
            st = ffc::key_set_num(key, id + 1, k.exp[i]->get(), &w, mem);
        if (!st)
            st = ffc::key_set_num(key, id + 2, k.coeff[i]->get(), &w, mem);
    }
    return st;
}

// After generation: a private operation undone by the public one, both
// ways, on the new key.
int pairwise_test(R_MEM *mem, R_BN_SOURCE *chooser, void *key)
{
    static const unsigned char kText[] = "The quick brown fox jumped over the lazy dog.";
    RiRsaKey pub{}, priv{};
    ri_rsa_key_init(&pub, mem);
    ri_rsa_key_init(&priv, mem);
    pub.source = priv.source = chooser;
    int st = ri_rsa_key_load(&pub, key, false);
    if (!st)
        st = ri_rsa_key_load(&priv, key, true);
    const unsigned int k = pub.k;
    std::vector<unsigned char> in(k), mid(k), back(k);
    if (!st && k > sizeof kText)
        std::memcpy(in.data() + (k - sizeof kText), kText, sizeof kText);
    // encrypt then decrypt; sign (private) then verify (public)
    if (!st)
        st = ri_rsa_public(&pub, in.data(), k, mid.data());
    if (!st && std::memcmp(mid.data() + (k - sizeof kText), kText, sizeof kText) == 0)
        st = R_ERROR_FAILED;
    if (!st)
        st = ri_rsa_private(&priv, mid.data(), k, back.data());
    if (!st && back != in)
        st = R_ERROR_FAILED;
    if (!st)
        st = ri_rsa_private(&priv, in.data(), k, mid.data());
    if (!st)
        st = ri_rsa_public(&pub, mid.data(), k, back.data());
    if (!st && back != in)
        st = R_ERROR_FAILED;
    r_mem_cleanse(mid.data(), mid.size());
    ri_rsa_key_release(&pub);
    ri_rsa_key_release(&priv);
    return st;
}

int generate(R_KALG *obj, R_PKEY **key_out)
{
    KgState *s = state_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    if (!key_out || !*key_out)
        return R_ERROR_NULL_ARG;
    void *key = *key_out;
    int32_t type = 0;
    if (ffc::key_get(key, kKeyType, &type) != 0 || type != kKeyTypeRsa)
        return R_ERROR_BAD_TYPE;
    int st = 0;
    if (s->rec->strategy == Strategy::Fips && s->aux_set && (st = check_aux_sizes(s)) != 0)
        return st;
    if (s->rec->strategy == Strategy::Multi && s->primes * 64 > s->bits)
        return R_ERROR_BAD_VALUE;
    s->rng.strength = s->strength;
    R_CK_RANDOM *rng = nullptr;
    if ((st = s->rng.get(obj, &rng)) != 0)
        return st;
    Search sr(obj->mem, s->chooser.source(), rng, r_kalg_progress(obj));
    if ((st = sr.build()) != 0)
        return st;
    Num e(obj->mem);
    r_bn_from_bytes(&e, s->e.data(), static_cast<unsigned int>(s->e.size()), &sr.w.c);
    if ((st = sr.status()) != 0)
        return st;
    Components k(obj->mem);
    st = s->rec->strategy == Strategy::Multi ? generate_multi(s, sr, e.get(), &k) : generate_fips(s, sr, e.get(), &k);
    if (!st)
        st = export_key(obj->mem, sr.w, key, k, e.get());
    if (!st && s->pairwise)
        st = pairwise_test(obj->mem, s->chooser.source(), key);
    return st;
}

const R_CK_KIND_TABLE kKeygen = {R_CK_KIND_TABLE_V1,
                                 R_CK_KIND_KEY_GEN,
                                 ffc::new_state_with_chooser<KgState, KgRecord>,
                                 ffc::free_state<KgState>,
                                 nullptr,
                                 get_info,
                                 set_info,
                                 init,
                                 {reinterpret_cast<R_CK_OP>(generate)}};

}  // namespace

extern "C" const R_RES_ITEM *const *r_ck_rsa_keygen_res_items(void)
{
    static const R_RES_ITEM kItems[] = {
        {R_RES_TYPE_ALG_IMPL, kAlgKeygen, 0, 0, &r_res_provider_software,
         ffc::item_method<&kKeygen, R_ERROR_NOT_SUPPORTED>, nullptr, &kFips},
        {R_RES_TYPE_ALG_IMPL, kAlgKeygenX931, 0, 0, &r_res_provider_software,
         ffc::item_method<&kKeygen, R_ERROR_NOT_SUPPORTED>, nullptr, &kX931},
        {R_RES_TYPE_ALG_IMPL, kAlgKeygenFips, 0, 0, &r_res_provider_software,
         ffc::item_method<&kKeygen, R_ERROR_NOT_SUPPORTED>, nullptr, &kFips},
        {R_RES_TYPE_ALG_IMPL, kAlgKeygenMulti, 0, 0, &r_res_provider_software,
         ffc::item_method<&kKeygen, R_ERROR_NOT_SUPPORTED>, nullptr, &kMulti},
    };
    static const R_RES_ITEM *const kList[] = {&kItems[0], &kItems[1], &kItems[2], &kItems[3], nullptr};
    return kList;
}
