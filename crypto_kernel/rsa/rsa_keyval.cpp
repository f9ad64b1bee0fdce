// Key validation of RSA keys (kind 13): the public key (a modulus that is
// no prime and has no small factor, a public exponent of at least 65537),
// the private key, the pair after NIST SP 800-56B (the exponents invert
// each other, the primes multiply to the modulus, are prime, far enough
// apart and of the right size, and the CRT values fit them), the key's
// strength against the crypto context's minimum and the permitted modulus
// sizes. The answer is a mask of the failed checks (0: valid); a status is
// returned only when the checks cannot run.
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/ffc/r_ffc.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "crypto_kernel/provider/r_cr_class.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "crypto_kernel/provider/r_sw_res.h"
#include "r_cr.h"

namespace {

using ffc::Num;
using ffc::Work;

/* Check bits of the request and the result. */
constexpr uint32_t kCheckPublic = 0x100, kCheckPrivate = 0x200, kCheckPair = 0x400;
constexpr uint32_t kCheckSizes = 0x1000, kValueChecks = kCheckPublic | kCheckPrivate | kCheckPair;
/* The checks each item answers; bit 0x4 marks a record that draws random numbers. */
constexpr uint32_t kAllowedFips = 0x1f04, kAllowedGeneric = 0xf04;

/* Key information of RSA keys. */
constexpr int kKeyType = 2006, kKeyTypeRsa = 6, kKeyPrimes = 2008, kKeyStrength = 2060;
constexpr int kModulus = 16, kPublicExp = 17, kPrivateExp = 18, kPrime2 = 19, kExp2 = 20;
constexpr int kPrime1 = 22, kExp1 = 23, kCoeff = 24;

/* Check types: 0-2 any key, 3-8 RSA only, 6-8 with the larger sizes. */
constexpr int kLastRsaType = 8, kFirstLargeType = 6, kLastGenericType = 2;
/* The smallest public exponent and the largest, in bits. */
constexpr R_BN_WORD kMinPublicExp = 65537;
constexpr int kMaxPublicExpBits = 256;
/* What the object records when a key cannot be validated: the function and the reasons. */
constexpr int kFuncSetKey = 2101, kReasonMultiPrime = 2003, kReasonMissingValues = 2101;
/* Attempts to recover the primes from (n, e, d) before giving up. */
constexpr int kFactorAttempts = 100;
/* How far apart the primes must be: bits(|p - q|) >= bits(n) / 2 - this. */
constexpr int kPrimeDistanceSlack = 101;
/* The odd primes 3 to 743 that the modulus must not be divisible by. */
constexpr R_BN_WORD kLargestSmallPrime = 743;

/* The values of the key, by the order of the key-set table. */
enum Value { kN, kE, kD, kP, kQ, kDP, kDQ, kQInv, kValues };

struct KvRecord {
    uint32_t allowed;
};
const KvRecord kFips = {kAllowedFips};
const KvRecord kGeneric = {kAllowedGeneric};

struct KvState {
    explicit KvState(R_MEM *m) : v{Num(m), Num(m), Num(m), Num(m), Num(m), Num(m), Num(m), Num(m)} {}
    const KvRecord *rec = nullptr;
    Num v[kValues];
    bool has[kValues] = {};
    bool initialised = false;
    bool incomplete = false; /* more than two primes, or a required value missing */
    int32_t strength = 0;
    ffc::Rng rng;
    RCkChooser chooser; /* the library context's, when it offers one */
};

/* The key-set table: key information, the value it fills, whether the key may lack it. */
struct KeyRow {
    int info;
    Value value;
    bool optional;
};
constexpr KeyRow kKeyRows[] = {{kPrivateExp, kD, true}, {kPublicExp, kE, false}, {kModulus, kN, false},
                               {kPrime1, kP, true},     {kPrime2, kQ, true},     {kExp1, kDP, true},
                               {kExp2, kDQ, true},      {kCoeff, kQInv, true}};

KvState *state_of(R_KALG *obj)
{
    return ffc::state_of<KvState>(obj);
}

/* The caller's random generator, which the primality tests and the
 * recovery of the primes draw from. */
void keep_random(KvState *s, R_CR *random, void *)
{
    s->rng.set_caller(random);
}

/* Reads the key's values; a key of more than two primes, or one without a
 * modulus or public exponent, is marked incomplete (the object records why)
 * and validates to R_ERROR_INVALID_STATE. */
int init(R_KALG *obj, const void *args)
{
    KvState *s = state_of(obj);
    const auto *a = static_cast<const R_CR_INIT_VALIDATE *>(args);
    if (!s || !a || !a->key)
        return R_ERROR_NULL_ARG;
    s->initialised = false;
    s->incomplete = false;
    int32_t type = 0;
    if (ffc::key_get(a->key, kKeyType, &type) != 0 || type != kKeyTypeRsa)
        return R_ERROR_BAD_TYPE;
    int32_t primes = 0;
    if (ffc::key_get(a->key, kKeyPrimes, &primes) == 0 && primes > 2) {
        s->incomplete = true;
        r_ck_report(obj, kReasonMultiPrime, kFuncSetKey, 0);
    }
    Work w(obj->mem);
    for (bool &h : s->has)
        h = false;
    for (const KeyRow &row : kKeyRows) {
        const int st = ffc::key_num(a->key, row.info, &s->v[row.value], &w, &s->has[row.value]);
        if (st) {
            s->incomplete = true;
            return st;
        }
        if (!s->has[row.value] && !row.optional) {
            s->incomplete = true;
            r_ck_report(obj, kReasonMissingValues, kFuncSetKey, 0);
            break;
        }
    }
    s->strength = 0;
    ffc::key_get(a->key, kKeyStrength, &s->strength);
    s->initialised = true;
    return 0;
}

/* The sizes permitted for the check type: 0 when the modulus passes,
 * kCheckSizes when it does not. */
uint32_t size_rule(int check_type, int bits)
{
    if (check_type >= kFirstLargeType)
        return (bits % 2 == 0 && bits >= 2048) ? 0 : kCheckSizes;
    if (check_type <= kLastGenericType)
        return (bits == 1024 || bits == 2048 || bits == 3072) ? 0 : kCheckSizes;
    return 0;
}

/* The numbers a run works with, wiped when released. */
struct Scratch {
    explicit Scratch(R_MEM *m) : t{Num(m), Num(m), Num(m), Num(m), Num(m), Num(m)} {}
    Num t[6];
    R_BN *operator[](int i)
    {
        return &t[i];
    }
};

int status_of(R_BN_CTX *ctx)
{
    return ctx->status ? r_bn_error_to_status(ctx->status) : 0;
}

/* n present, non-zero, odd and of even bit length; e odd, at least 65537 and at most 256 bits. */
bool basic_ok(const KvState *s)
{
    const R_BN *n = s->v[kN].get(), *e = s->v[kE].get();
    if (!s->has[kN] || n->top == 0 || n->neg || !(n->d[0] & 1) || r_bn_bit_length(n) % 2 != 0)
        return false;
    if (!s->has[kE] || e->top == 0 || e->neg || !(e->d[0] & 1) || r_bn_bit_length(e) > kMaxPublicExpBits)
        return false;
    return !(e->top == 1 && e->d[0] < kMinPublicExp);
}

/* The modulus is no probable prime and has no factor among the odd primes 3 to 743. */
int public_ok(KvState *s, R_KALG *obj, R_CK_RANDOM *rng, bool *ok)
{
    *ok = false;
    const R_BN *n = s->v[kN].get();
    Work w(obj->mem, s->chooser.source());
    for (R_BN_WORD f = 3; f <= kLargestSmallPrime; f += 2) {
        bool prime = true;
        for (R_BN_WORD g = 3; g * g <= f; g += 2)
            if (f % g == 0)
                prime = false;
        if (!prime)
            continue;
        R_BN_WORD rem = 1;
        r_bn_mod_word(&rem, n, f, &w);
        if (w.c.status)
            return status_of(&w.c);
        if (rem == 0)
            return 0;
    }
    bool prime = false;
    const int st = ffc::probable_prime(n, ffc::validation_rounds(r_bn_bit_length(n)), rng, &w, obj->mem, &prime);
    if (st)
        return st;
    *ok = !prime;
    return 0;
}

/* p and q from n, e and d (NIST SP 800-56B, appendix C): k = d e - 1 = 2^t r
 * with r odd; for a random g, the square roots of 1 along g^r, g^2r, ...
 * give a factor through gcd(y - 1, n). R_ERROR_NOT_ENOUGH_DATA when no
 * attempt found one. */
int recover_primes(KvState *s, R_KALG *obj, R_CK_RANDOM *rng, bool *found)
{
    *found = false;
    const R_BN *n = s->v[kN].get();
    Work w(obj->mem, s->chooser.source());
    Scratch t(obj->mem);
    R_BN *r = t[0], *g = t[1], *y = t[2], *x = t[3], *nm1 = t[4];
    r_bn_mul(r, s->v[kE].get(), s->v[kD].get(), &w);
    r_bn_add_word(r, 1, 1, &w);
    r_bn_copy(nm1, n, &w);
    r_bn_add_word(nm1, 1, 1, &w);
    if (w.c.status)
        return status_of(&w.c);
    if (r->top == 0 || (r->d[0] & 1))
        return 0; /* d e - 1 must be even: d does not invert e */
    int twos = 0;
    while (r->top != 0 && !(r->d[0] & 1)) {
        r_bn_shift_right_one(r, r, &w);
        ++twos;
    }
    for (int attempt = 0; attempt < kFactorAttempts; ++attempt) {
        int st = ffc::random_below(g, nm1, rng, &w);
        if (st)
            return st;
        if (r_bn_compare_word(g, 1, &w) <= 0)
            continue;
        if ((st = ffc::exp_secret(y, g, r, n, &w, obj->mem)) != 0)
            return st;
        if (r_bn_compare_word(y, 1, &w) == 0 || r_bn_compare(y, nm1, &w) == 0)
            continue;
        for (int j = 0; j < twos; ++j) {
            r_bn_mod_mul(x, y, y, n, &w);
            if (w.c.status)
                return status_of(&w.c);
            if (r_bn_compare_word(x, 1, &w) == 0) {
                // y is a square root of 1 other than +-1: gcd(y - 1, n) is a prime
                r_bn_add_word(y, 1, 1, &w);
                r_bn_gcd(&s->v[kP], y, n, &w);
                r_bn_divide(&s->v[kQ], nullptr, n, &s->v[kP], &w);
                if (w.c.status)
                    return status_of(&w.c);
                s->has[kP] = s->has[kQ] = true;
                *found = true;
                return 0;
            }
            if (r_bn_compare(x, nm1, &w) == 0)
                break;
            r_bn_copy(y, x, &w);
        }
    }
    return R_ERROR_NOT_ENOUGH_DATA;
}

/* One prime of the pair: probable prime, at most half the modulus's bits,
 * p^2 >= 2^(bits(n) - 1), and gcd(p - 1, e) = 1. */
int prime_ok(const R_BN *p, const KvState *s, R_KALG *obj, R_CK_RANDOM *rng, bool *ok)
{
    *ok = false;
    const int nbits = r_bn_bit_length(s->v[kN].get());
    const int pbits = r_bn_bit_length(p);
    if (p->neg || pbits == 0 || pbits > nbits / 2)
        return 0;
    Work w(obj->mem, nullptr);
    Scratch t(obj->mem);
    r_bn_square(t[0], p, &w);
    if (w.c.status)
        return status_of(&w.c);
    if (r_bn_bit_length(t[0]) < nbits) /* p^2 < 2^(bits(n) - 1) */
        return 0;
    r_bn_copy(t[1], p, &w);
    r_bn_add_word(t[1], 1, 1, &w);
    r_bn_gcd(t[2], t[1], s->v[kE].get(), &w);
    if (w.c.status)
        return status_of(&w.c);
    if (r_bn_compare_word(t[2], 1, &w) != 0)
        return 0;
    bool prime = false;
    const int st = ffc::probable_prime(p, ffc::validation_rounds(pbits), rng, &w, obj->mem, &prime);
    *ok = prime;
    return st;
}

/* (a * b) mod m == 1 */
bool product_is_one(const R_BN *a, const R_BN *b, const R_BN *m, R_BN *tmp, R_BN_CTX *ctx)
{
    r_bn_mul(tmp, a, b, ctx);
    r_bn_mod(tmp, tmp, m, ctx);
    return ctx->status == 0 && r_bn_compare_word(tmp, 1, ctx) == 0;
}

/* The pair after NIST SP 800-56B: *ok false on any failed rule. */
int pair_ok(KvState *s, R_KALG *obj, R_CK_RANDOM *rng, bool *ok)
{
    *ok = false;
    if (!s->has[kN] || !s->has[kE] || !s->has[kD])
        return 0;
    const R_BN *n = s->v[kN].get(), *e = s->v[kE].get(), *d = s->v[kD].get();
    const int nbits = r_bn_bit_length(n);
    Work w(obj->mem, s->chooser.source());
    Scratch t(obj->mem);
    // (2^e)^d mod n = 2
    r_bn_set_word(t[0], 2, &w);
    int st = ffc::exp_public(t[1], t[0], e, n, &w);
    if (!st)
        st = ffc::exp_secret(t[2], t[1], d, n, &w, obj->mem);
    if (st)
        return st;
    if (r_bn_compare_word(t[2], 2, &w) != 0)
        return 0;
    if (s->has[kP] != s->has[kQ])
        return 0;
    if (!s->has[kP]) {
        bool found = false;
        if ((st = recover_primes(s, obj, rng, &found)) != 0 || !found)
            return st;
    }
    const R_BN *p = s->v[kP].get(), *q = s->v[kQ].get();
    r_bn_mul(t[0], p, q, &w);
    if (w.c.status)
        return status_of(&w.c);
    if (r_bn_compare(t[0], n, &w) != 0)
        return 0;
    for (const R_BN *prime : {p, q}) {
        bool good = false;
        if ((st = prime_ok(prime, s, obj, rng, &good)) != 0 || !good)
            return st;
    }
    // |p - q| must not be small
    r_bn_sub(t[0], p, q, &w);
    t[0]->neg = 0;
    if (r_bn_bit_length(t[0]) < nbits / 2 - kPrimeDistanceSlack)
        return 0;
    // L = lcm(p - 1, q - 1)
    R_BN *pm1 = t[1], *qm1 = t[2], *L = t[3], *tmp = t[4];
    r_bn_copy(pm1, p, &w);
    r_bn_add_word(pm1, 1, 1, &w);
    r_bn_copy(qm1, q, &w);
    r_bn_add_word(qm1, 1, 1, &w);
    r_bn_gcd(tmp, pm1, qm1, &w);
    r_bn_mul(t[5], pm1, qm1, &w);
    r_bn_divide(L, nullptr, t[5], tmp, &w);
    if (w.c.status)
        return status_of(&w.c);
    if (r_bn_bit_length(d) < nbits / 2 - 1 || r_bn_compare(d, L, &w) >= 0 || !product_is_one(e, d, L, tmp, &w))
        return status_of(&w.c);
    if (s->has[kDP] && s->has[kDQ] && s->has[kQInv]) {
        const R_BN *dp = s->v[kDP].get(), *dq = s->v[kDQ].get(), *qinv = s->v[kQInv].get();
        for (const R_BN *c : {dp, dq, qinv})
            if (r_bn_compare_word(c, 1, &w) == 0)
                return 0;
        if (r_bn_compare(dp, pm1, &w) >= 0 || r_bn_compare(dq, qm1, &w) >= 0 || r_bn_compare(qinv, p, &w) >= 0)
            return 0;
        if (!product_is_one(e, dp, pm1, tmp, &w) || !product_is_one(e, dq, qm1, tmp, &w) ||
            !product_is_one(qinv, q, p, tmp, &w))
            return status_of(&w.c);
    }
    *ok = true;
    return status_of(&w.c);
}

/* The value checks, in order; the first failing one is the result. */
int check_values(KvState *s, R_KALG *obj, uint32_t r, uint32_t *result)
{
    R_CK_RANDOM *rng = nullptr;
    int st = s->rng.get(obj, &rng);
    if (st)
        return st;
    if ((r & kValueChecks) && !basic_ok(s)) {
        *result = (r & kCheckPublic) ? kCheckPublic : kCheckPrivate;
        return 0;
    }
    bool ok = true;
    if ((r & kCheckPublic) && ((st = public_ok(s, obj, rng, &ok)) != 0 || !ok)) {
        *result = st ? 0 : kCheckPublic;
        return st;
    }
    if ((r & kCheckPair) && ((st = pair_ok(s, obj, rng, &ok)) != 0 || !ok)) {
        *result = st ? 0 : kCheckPair;
        return st;
    }
    return 0;
}

int validate(R_KALG *obj, int check_type, uint32_t request, uint32_t *result)
{
    KvState *s = state_of(obj);
    if (!s || !result)
        return R_ERROR_NULL_ARG;
    *result = 0;
    if (s->initialised && s->incomplete)
        return R_ERROR_INVALID_STATE;
    uint32_t present = 0;
    if (s->has[kE])
        present |= kCheckPublic;
    if (s->has[kD])
        present |= kCheckPrivate;
    const R_CK_PKEYVAL_START start = {s->initialised, s->rec->allowed, present, 0, s->strength};
    uint32_t r = 0;
    const int opened = r_ck_pkeyval_start(obj, &start, check_type, request, &r, result);
    if (opened || *result)
        return opened;
    if (check_type < 0 || check_type > kLastRsaType)
        return R_ERROR_NOT_SUPPORTED;
    if ((r & kCheckSizes) && (*result = size_rule(check_type, r_bn_bit_length(s->v[kN].get()))) != 0)
        return 0;
    return check_values(s, obj, r, result);
}

const R_CK_KIND_TABLE kKeyval = {R_CK_KIND_TABLE_V1,
                                 R_CK_KIND_KEY_VALIDATE,
                                 ffc::new_state_with_chooser<KvState, KvRecord>,
                                 ffc::free_state<KvState>,
                                 r_ck_pkeyval_no_dup,
                                 r_ck_pkeyval_no_info,
                                 r_ck_pkeyval_set_info<KvState, keep_random>,
                                 init,
                                 {reinterpret_cast<R_CK_OP>(validate)}};

}  // namespace

extern "C" const R_RES_ITEM *const *r_ck_rsa_keyval_res_items(void)
{
    constexpr uint32_t kCap = 0x82000004u;
    static const R_RES_ITEM kItems[] = {
        {R_RES_TYPE_ALG_IMPL, 140002, kCap, 0, &r_res_provider_software, ffc::item_method<&kKeyval, 0>,
         ri_pkeyval_match_rsa, &kFips},
        {R_RES_TYPE_ALG_IMPL, 140004, kCap, 0, &r_res_provider_software, ffc::item_method<&kKeyval, 0>,
         ri_pkeyval_match_rsa, &kGeneric},
    };
    static const R_RES_ITEM *const kList[] = {&kItems[0], &kItems[1], nullptr};
    return kList;
}
