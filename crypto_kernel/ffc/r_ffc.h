/*
 * Finite-field public-key algorithms (Diffie-Hellman and DSA over a prime p
 * with a subgroup of prime order q): the helpers their algorithm objects
 * share (numbers released with a wipe, key information as numbers, the
 * random generator of an object, secret exponentiation with the
 * fixed-window program), and the checks of domain parameters and key values.
 *
 * Statuses returned here are toolkit statuses (r_error.h) unless a function
 * says otherwise. Check results are bit masks, 0 meaning valid.
 */
#ifndef CRYPTO_KERNEL_FFC_R_FFC_H
#define CRYPTO_KERNEL_FFC_R_FFC_H

#include "crypto_kernel/bn/r_bn_int.h"
#include "crypto_kernel/kind/r_ck_alg_helpers.h"
#include "crypto_kernel/kind/r_ck_kind.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"

#include <cstdint>
#include <new>
#include <vector>

struct R_CK_RANDOM;

namespace ffc {

using Bytes = std::vector<unsigned char>;

/* Key information ids of DH and DSA keys. */
constexpr int kDhPrime = 1, kDhGenerator = 2, kDhPublic = 3, kDhPrivate = 4, kDhFactor = 6;
constexpr int kDhSeed = 8, kDhCounter = 10, kDhIndex = 11;
constexpr int kDsaPrime = 32, kDsaSubprime = 33, kDsaBase = 34, kDsaPublic = 35, kDsaPrivate = 36;
constexpr int kDsaSeed = 37, kDsaCounter = 38, kDsaH = 39, kDsaIndex = 40;
constexpr int kKeyType = 2006, kKeyDigest = 2200, kKeyNamedGroup = 2045;
constexpr int kKeyTypeDh = 28, kKeyTypeDsa = 116, kKeyTypeDsaParams = 1001;

/* Check bits of the validation requests and results. */
constexpr uint32_t kCheckPublic = 0x100, kCheckPrivate = 0x200, kCheckPair = 0x400;
constexpr uint32_t kCheckStrength = 0x800, kCheckSizes = 0x1000;
constexpr uint32_t kCheckG = 0x2000, kCheckPQ = 0x4000;

/* A big-number work context released with a wipe. The first form picks
 * the word method of each modulus with the sized records; the second with
 * the chooser an algorithm object fetched (null: the generic method). */
struct Work {
    R_BN_CTX c{};
    explicit Work(R_MEM *mem);
    Work(R_MEM *mem, R_BN_SOURCE *source);
    ~Work();
    Work(const Work &) = delete;
    Work &operator=(const Work &) = delete;
    R_BN_CTX *operator&()
    {
        return &c;
    }
};

/* A number wiped when released. */
struct Num {
    R_BN b{};
    explicit Num(R_MEM *mem);
    ~Num();
    Num(const Num &) = delete;
    Num &operator=(const Num &) = delete;
    R_BN *operator&()
    {
        return &b;
    }
    const R_BN *get() const
    {
        return &b;
    }
};

/* Key information through the key object's own table. */
int key_get(void *key, int id, void *out);
int key_set(void *key, int id, const void *value);
/* A byte-valued item as a number; *present is false (status 0) when the key
 * has no such item or it is empty. */
int key_num(void *key, int id, R_BN *out, R_BN_CTX *ctx, bool *present);
/* Writes n as minimal big-endian octets into key information id. */
int key_set_num(void *key, int id, const R_BN *n, R_BN_CTX *ctx, R_MEM *mem);

/* Minimal and fixed-length big-endian forms. */
int num_bytes(const R_BN *n, Bytes *out, R_BN_CTX *ctx);
int to_fixed(const R_BN *n, unsigned char *out, unsigned int len, R_BN_CTX *ctx);

/* r = base^e mod m for a secret e: the fixed-window program with
 * constant-time table selection (the one RSA's private operation uses); m odd. */
int exp_secret(R_BN *r, const R_BN *base, const R_BN *e, const R_BN *m, R_BN_CTX *ctx, R_MEM *mem);
/* r = base^e mod m for public values. */
int exp_public(R_BN *r, const R_BN *base, const R_BN *e, const R_BN *m, R_BN_CTX *ctx);

/* A uniform number in [1, bound - 1] (bound > 2) drawn from rng by
 * rejection: ceil(bits(bound)/8) octets, top bits masked; the drawn octets
 * are wiped. */
int random_below(R_BN *out, const R_BN *bound, R_CK_RANDOM *rng, R_BN_CTX *ctx);
/* As random_below with the bound 2^bits. */
int random_bits_below(R_BN *out, int bits, R_CK_RANDOM *rng, R_BN_CTX *ctx, R_MEM *mem);

/* The random generator of an algorithm object: the caller's (information
 * 30011), else one of the object's strength made by the crypto context.
 * The object owns what it made. */
struct Rng {
    R_CK_RANDOM_PAIR pair{};
    R_CR *caller = nullptr;
    R_CK_RANDOM *rng = nullptr;
    int strength = 112;
    int get(R_KALG *obj, R_CK_RANDOM **out);
    void set_caller(R_CR *random_obj);
    void release();
};

/* ---- the kind state of an algorithm object ----
 * S is made in the object's memory as S(memory) and takes the item's record
 * as its `rec` (of type R); it is released with its random generator `rng`. */
template <typename S>
S *state_of(R_KALG *obj)
{
    return obj ? static_cast<S *>(obj->impl_ctx) : nullptr;
}

template <typename S, typename R>
int new_state(R_KALG *obj, const R_RES_ITEM *item)
{
    if (!obj || !item || !item->impl)
        return R_ERROR_NULL_ARG;
    void *mem = nullptr;
    const int st = r_mem_alloc(&mem, sizeof(S), obj->mem, R_MEM_FLAG_ZERO);
    if (st)
        return st;
    S *s = new (mem) S(obj->mem);
    s->rec = static_cast<const R *>(item->impl);
    obj->impl_ctx = s;
    return 0;
}

/* As new_state, the state also fetching the library context's
 * modular-multiplication chooser into its `chooser` (none when the context
 * offers none); a failure frees the state. */
template <typename S, typename R>
int new_state_with_chooser(R_KALG *obj, const R_RES_ITEM *item);

template <typename S>
void free_state(R_KALG *obj)
{
    S *s = state_of<S>(obj);
    if (!s)
        return;
    s->rng.release();
    s->~S();
    r_mem_free(s, obj->mem);
    obj->impl_ctx = nullptr;
}

template <typename S, typename R>
int new_state_with_chooser(R_KALG *obj, const R_RES_ITEM *item)
{
    int st = new_state<S, R>(obj, item);
    if (st == 0 && (st = state_of<S>(obj)->chooser.fetch(obj)) != 0)
        free_state<S>(obj);
    return st;
}

/* The method of an item of the kind table T: command 1 the table, 2 the
 * item's record, any other the status `other`. */
template <const R_CK_KIND_TABLE *T, int other>
int item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    switch (cmd) {
    case R_CK_ITEM_CMD_KIND_TABLE: *static_cast<const void **>(out) = T; return 0;
    case R_CK_ITEM_CMD_IMPL_REC: *static_cast<const void **>(out) = item->impl; return 0;
    default: return other;
    }
}

/* ---- domain parameter and key checks ---- */

/* The domain record of a check: which values are present, the values, and
 * the seed, counter and index that reproduce them. */
struct Domain {
    R_MEM *mem = nullptr;
    bool has_p = false, has_q = false, has_g = false;
    bool has_seed = false, has_counter = false, has_index = false;
    R_BN p{}, q{}, g{};
    Bytes seed;
    int32_t counter = -1;
    int32_t index = -1;
    int digest = 0; /* digest algorithm id; 0 SHA-1 */
    /* the chooser of the object that checks: the word method of each
     * modulus the checks run over (null: the generic method) */
    R_BN_SOURCE *source = nullptr;
    explicit Domain(R_MEM *m);
    ~Domain();
    Domain(const Domain &) = delete;
    Domain &operator=(const Domain &) = delete;
};

/* Probable primality: trial division by the odd primes below 2048, then
 * Miller-Rabin with the given rounds and bases drawn from rng. */
int probable_prime(const R_BN *w, int rounds, R_CK_RANDOM *rng, R_BN_CTX *ctx, R_MEM *mem, bool *prime);
/* Miller-Rabin rounds for validating a modulus of this many bits. */
int validation_rounds(int bits);

/* Result bit kCheckPQ when p or q fail: prime (with rounds for bits(p)), q | p - 1, sizes in octets. */
int check_pq_plain(const Domain &d, R_CK_RANDOM *rng, uint32_t *result);
/* Result bit kCheckPQ unless p and q are reproduced from seed and counter (FIPS 186-3/4 A.1.1.3). */
int check_pq_186_3(const Domain &d, R_CK_RANDOM *rng, uint32_t *result);
/* Result bit kCheckPQ unless p (1024 bits) and q (160 bits) are reproduced from
 * the first 20 octets of the seed and the counter with SHA-1 (FIPS 186-2 appendix 2). */
int check_pq_186_2(const Domain &d, R_CK_RANDOM *rng, uint32_t *result);
/* Result bit kCheckG unless 1 < g < p and g^q = 1 mod p. */
int check_g_partial(const Domain &d, uint32_t *result);
/* Result bit kCheckG unless g is reproduced by the canonical generation (FIPS 186-3/4 A.2.4). */
int check_g_canonical(const Domain &d, uint32_t *result);
/* Result bit kCheckPublic unless 2 <= y <= p - 2 and, with q, y^q = 1 mod p.
 * The powers here and below take their word methods from source (an
 * object's chooser; null: the generic method). */
int check_public(const R_BN *y, const R_BN *p, const R_BN *q, R_MEM *mem, R_BN_SOURCE *source, uint32_t *result);
/* Result bit kCheckPrivate unless 1 <= x <= q - 1. */
int check_private(const R_BN *x, const R_BN *q, R_MEM *mem, uint32_t *result);
/* Result bit kCheckPair unless g^x = y mod p. */
int check_pair(const R_BN *x, const R_BN *y, const R_BN *g, const R_BN *p, R_MEM *mem, R_BN_SOURCE *source,
               uint32_t *result);

/* Canonical generator (FIPS 186-4 A.2.3): g = Hash(seed || "ggen" || index || count)^((p-1)/q) mod p. */
int ggen(const Domain &d, R_BN *g, R_BN_CTX *ctx);
/* Hash of the digest id (0: SHA-1) over data; out holds 64 octets. */
int hash(R_MEM *mem, int digest, const unsigned char *data, unsigned int len, unsigned char *out,
         unsigned int *out_len);
/* Output length in octets of the digest id (0: SHA-1); 0 for an unknown id. */
unsigned int digest_len(int digest);

/* The steps of FIPS 186-4 A.1.1.2 that generation and check share: q from a
 * seed of N bits' worth, and the candidate p of one counter (*offset starts
 * at 1 and advances by n + 1 per counter). */
int q_from_seed(const Domain &d, const Bytes &seed, int N, R_BN *q, R_BN_CTX *ctx);
int p_candidate(R_MEM *mem, int digest, const Bytes &seed, uint32_t *offset, int L, const R_BN *q, R_BN *p,
                R_BN_CTX *ctx);

/* FIPS 186-2 parameters: L and N, the seed length, the counters tried per
 * seed; q from a seed; and the candidate p of a counter starts at offset 2. */
constexpr int kL186_2 = 1024, kN186_2 = 160, kCounters186_2 = 4096;
constexpr size_t kSeed186_2 = 20;
int q_from_seed_186_2(R_MEM *mem, const Bytes &seed, R_BN *q, R_BN_CTX *ctx);

/* Tries fresh parameters: a key pair drawn over (p, q, g) must have a public
 * value in range and of order q, and must agree with a second pair as DH
 * does; R_ERROR_FAILED otherwise. */
int test_new_pair(const R_BN *p, const R_BN *q, const R_BN *g, R_CK_RANDOM *rng, R_MEM *mem, R_BN_SOURCE *source);
/* The agreement test of a pair (x, y) against a second pair drawn over the
 * same domain (q may be null: exponents below p - 1); R_ERROR_FAILED when
 * y is out of range (or of the wrong order) or the two secrets differ. */
int test_pair_agrees(const R_BN *p, const R_BN *q, const R_BN *g, const R_BN *x, const R_BN *y, R_CK_RANDOM *rng,
                     R_MEM *mem, R_BN_SOURCE *source);

}  // namespace ffc

#endif
