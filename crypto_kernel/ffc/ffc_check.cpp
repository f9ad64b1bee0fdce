// Checks of finite-field domain parameters and key values: primality of p
// and q with q dividing p - 1, the reproduction of p and q from the seed and
// counter of FIPS 186-4 A.1.1, the generator (its order, or its canonical
// reproduction of A.2.3), and the range, subgroup and pair checks of public
// and private values (SP 800-56A 5.6.2). A failed check sets its bit in the
// result; a status is returned only for arithmetic or digest failures.
#include "crypto_kernel/ffc/r_ffc.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "r_cr.h"

#include <cstring>

namespace ffc {

namespace {

// Recomputes what domain parameters and key values claim and compares the outcome with the stored
// numbers. The seed-based checks of p and q rebuild q first, then walk the candidates for p
// through p_candidate, with probable_prime deciding primality underneath. Except in check_pq_plain
// and check_private, a check stores its failure bit before the first test and clears it only after
// the last, so an early return of 0 still reports a failed check. The two test functions at the
// end work differently: they answer through the status alone, with R_ERROR_FAILED for a pair that
// does not agree.
constexpr unsigned int kMaxDigest = 64;

// Odd primes below 2048 for trial division before Miller-Rabin.
const std::vector<R_BN_WORD> &small_primes()
{
    // Built on the first call and kept for the life of the process; C++ makes the initialisation
    // of a local static thread-safe.
    static const std::vector<R_BN_WORD> primes = [] {
        std::vector<R_BN_WORD> v;
        std::vector<bool> composite(2048, false);
        // Only odd numbers are visited, so even entries stay unmarked without harm, and 2 is not
        // in the table.
        for (unsigned int i = 3; i < 2048; i += 2) {
            if (composite[i])
                continue;
            v.push_back(i);
            // Smaller multiples of i were already struck out by smaller primes, and the step 2 * i
            // skips the even ones. For i = 3 this marks 9, 15, 21 and so on.
            for (unsigned int j = i * i; j < 2048; j += 2 * i)
                composite[j] = true;
        }
        return v;
    }();
    return primes;
}

// The bits argument only selects the number of rounds and need not be the length of w: the checks
// below pass the length of p when they test q as well.
int is_prime(const R_BN *w, int bits, R_CK_RANDOM *rng, R_BN_CTX *ctx, R_MEM *mem, bool *prime)
{
    return probable_prime(w, validation_rounds(bits), rng, ctx, mem, prime);
}

// seed + n as a big-endian number of the seed's length (wrapping).
void seed_add(Bytes *s, uint32_t n)
{
    uint64_t carry = n;
    for (size_t i = s->size(); i > 0 && carry; --i) {
        carry += (*s)[i - 1];
        (*s)[i - 1] = static_cast<unsigned char>(carry);
        carry >>= 8;
    }
}

}  // namespace

// A composite number is not an error: the status is 0 and *prime stays false. Callers must
// therefore test both the status and the flag.
int probable_prime(const R_BN *w, int rounds, R_CK_RANDOM *rng, R_BN_CTX *ctx, R_MEM *mem, bool *prime)
{
    *prime = false;
    if (w->top == 0 || w->neg)
        return 0;
    for (R_BN_WORD sp : small_primes()) {
        // Equality has to be tested before the remainder, since a small prime divides itself: 3 is
        // accepted here, while 9 goes on and is rejected for its remainder of 0.
        if (w->top == 1 && w->d[0] == sp) {
            *prime = true;
            return 0;
        }
        R_BN_WORD rem = 0;
        r_bn_mod_word(&rem, w, sp, ctx);
        if (ctx->status)
            return r_bn_error_to_status(ctx->status);
        if (rem == 0)
            return 0;
    }
    R_BN_PRIME_GEN gen;
    r_bn_prime_gen_init(&gen, mem);
    gen.random = rng;
    int probable = 0;
    const int st = r_bn_miller_rabin_test(&gen, w, rounds, ctx, &probable);
    // Released before the status is examined, so the failure path frees the generator state too.
    r_bn_prime_gen_free(&gen);
    if (st || ctx->status)
        return r_bn_error_to_status(st ? st : ctx->status);
    *prime = probable != 0;
    return 0;
}

int validation_rounds(int bits)
{
    return r_bn_mr_rounds_for_validation(bits);
}

// Reads the digest of the whole seed as a big-endian number. The digest buffer is wiped on success
// and on failure alike.
static int hash_seed_num(const Domain &d, const Bytes &seed, R_BN *out, unsigned int *outlen, R_BN_CTX *ctx)
{
    unsigned char h[kMaxDigest];
    int st = hash(d.mem, d.digest, seed.data(), static_cast<unsigned int>(seed.size()), h, outlen);
    if (st == 0 && r_bn_from_bytes(out, h, *outlen, ctx) != 0)
        st = r_bn_error_to_status(ctx->status);
    r_mem_cleanse(h, sizeof h);
    return st;
}

// q from the seed (A.1.1.2 steps 6-7): U = Hash(seed) mod 2^(N-1); q = 2^(N-1) + U + 1 - (U mod 2).
int q_from_seed(const Domain &d, const Bytes &seed, int N, R_BN *q, R_BN_CTX *ctx)
{
    unsigned int outlen = 0;
    int st = hash_seed_num(d, seed, q, &outlen, ctx);
    if (st)
        return st;
    // Keeping N - 1 bits is the reduction mod 2^(N-1). Bit N - 1 then fixes the length at exactly
    // N bits, and setting bit 0 equals adding 1 - (U mod 2). With N = 8 and a digest ending in
    // 0x34, the steps give 0x34, 0xb4 and 0xb5.
    r_bn_mask_bits(q, static_cast<unsigned int>(N - 1));
    r_bn_set_bit(q, static_cast<unsigned int>(N - 1), ctx);
    r_bn_set_bit(q, 0, ctx);
    return r_bn_error_to_status(ctx->status);
}

// The candidate p of one counter (FIPS 186-4 A.1.1.2 steps 11.1-11.5, FIPS 186-2
// 2.2 steps 7-10); *offset advances by n + 1.
int p_candidate(R_MEM *mem, int digest, const Bytes &seed, uint32_t *offset, int L, const R_BN *q, R_BN *p,
                R_BN_CTX *ctx)
{
    unsigned char h[kMaxDigest];
    unsigned int outlen = 0;
    Bytes v = seed;
    // Works on a copy, because every digest of the candidate starts again from the original seed
    // plus its own offset.
    seed_add(&v, *offset);
    int st = hash(mem, digest, v.data(), static_cast<unsigned int>(v.size()), h, &outlen);
    if (st)
        return st;
    const int outbits = static_cast<int>(outlen) * 8;
    // One less than the number of digests needed to cover L bits, rounded up. For L = 2048 and a
    // 256-bit digest, (2048 + 255) / 256 - 1 = 7, so digests 0 to 7 are joined and the offset
    // moves on by 8.
    const int n = (L + outbits - 1) / outbits - 1;
    Num W(mem), V(mem), c(mem), q2(mem);
    r_bn_set_word(&W, 0, ctx);
    // Digest 0 was taken above because its length determines n; the loop computes the remaining
    // ones.
    for (int j = 0; j <= n && st == 0; ++j) {
        if (j > 0) {
            v = seed;
            seed_add(&v, *offset + static_cast<uint32_t>(j));
            st = hash(mem, digest, v.data(), static_cast<unsigned int>(v.size()), h, &outlen);
        }
        if (st == 0) {
            r_bn_from_bytes(&V, h, outlen, ctx);
            // Digest j lands j * outbits bits up, so the first digest forms the least significant
            // part of W.
            r_bn_shift_left(&V, &V, static_cast<unsigned int>(j * outbits), ctx);
            r_bn_add(&W, &W, &V, ctx);
        }
    }
    *offset += static_cast<uint32_t>(n + 1);
    if (st)
        return st;
    // X = (W mod 2^(L-1)) + 2^(L-1); p = X - (X mod 2q - 1)
    r_bn_mask_bits(&W, static_cast<unsigned int>(L - 1));
    r_bn_set_bit(&W, static_cast<unsigned int>(L - 1), ctx);
    // Subtracting W mod 2q and adding 1 makes p congruent to 1 mod 2q, so p is odd and q divides p
    // - 1. With q = 11 and W = 200, 200 mod 22 = 2 and p = 200 - 2 + 1 = 199, where 198 = 9 * 22.
    // The subtraction can take p below L bits; check_p_counter skips such candidates.
    r_bn_shift_left_one(&q2, q, ctx);
    r_bn_mod(&c, &W, &q2, ctx);
    r_bn_sub(p, &W, &c, ctx);
    r_bn_add_word(p, 0, 1, ctx);
    return r_bn_error_to_status(ctx->status);
}

// q of FIPS 186-2 (appendix 2.2 steps 2-3) from the first 20 octets of the
// seed: U = SHA-1(seed) XOR SHA-1(seed + 1), top and low bits set.
int q_from_seed_186_2(R_MEM *mem, const Bytes &seed, R_BN *q, R_BN_CTX *ctx)
{
    // A longer seed is accepted but only its first kSeed186_2 bytes count; check_pq_186_2 cuts the
    // seed in the same way before it reproduces p.
    if (seed.size() < kSeed186_2)
        return R_ERROR_BAD_LENGTH;
    Bytes s(seed.begin(), seed.begin() + kSeed186_2);
    unsigned char a[kMaxDigest], b[kMaxDigest];
    unsigned int la = 0, lb = 0;
    int st = hash(mem, R_CR_ID_SHA1, s.data(), kSeed186_2, a, &la);
    seed_add(&s, 1);
    if (!st)
        st = hash(mem, R_CR_ID_SHA1, s.data(), kSeed186_2, b, &lb);
    if (!st) {
        for (unsigned int i = 0; i < la; ++i)
            a[i] ^= b[i];
        // The top bit gives q the full length of the digest and the low bit makes it odd.
        a[0] |= 0x80;
        a[la - 1] |= 0x01;
        if (r_bn_from_bytes(q, a, la, ctx) != 0)
            st = r_bn_error_to_status(ctx->status);
    }
    r_mem_cleanse(a, sizeof a);
    r_mem_cleanse(b, sizeof b);
    return st;
}

namespace {

// Reproduces p from the seed: valid (result 0) only when the first prime
// candidate of at least L bits comes at d.counter and equals d.p.
int check_p_counter(const Domain &d, int digest, const Bytes &seed, uint32_t offset, int L, const R_BN *q,
                    R_CK_RANDOM *rng, uint32_t *result)
{
    Work w(d.mem, d.source);
    Num p(d.mem);
    for (int32_t i = 0; i <= d.counter; ++i) {
        int st = p_candidate(d.mem, digest, seed, &offset, L, q, &p, &w);
        if (st)
            return st;
        // A candidate that came out too short uses up its counter value without a primality test.
        if (r_bn_bit_length(&p) < L)
            continue;
        bool prime = false;
        if ((st = is_prime(&p, L, rng, &w, d.mem, &prime)) != 0)
            return st;
        // The first prime ends the search either way. If the stored counter is 5 and a prime
        // already appears at 2, the parameters fail even if candidate 5 equals p.
        if (prime) {
            if (i == d.counter && r_bn_compare(&p, &d.p, &w) == 0)
                *result = 0;
            return 0;
        }
    }
    return 0;
}

}  // namespace

int check_pq_plain(const Domain &d, R_CK_RANDOM *rng, uint32_t *result)
{
    *result = 0;
    if (!d.has_p || !d.has_q || d.p.top == 0 || d.q.top == 0) {
        *result = kCheckPQ;
        return 0;
    }
    const int L = r_bn_bit_length(&d.p), N = r_bn_bit_length(&d.q);
    // Requiring q to be shorter than p also rules out equal lengths.
    if (L % 8 || N % 8 || N >= L) {
        *result = kCheckPQ;
        return 0;
    }
    Work w(d.mem, d.source);
    Num r(d.mem), pm1(d.mem);
    r_bn_copy(&pm1, &d.p, &w);
    // The middle argument is the sign: 1 subtracts the word, 0 adds it.
    r_bn_add_word(&pm1, 1, 1, &w);
    r_bn_mod(&r, &pm1, &d.q, &w);
    int st = r_bn_error_to_status(w.c.status);
    if (st)
        return st;
    bool pp = false, qp = false;
    // A zero remainder means q divides p - 1. The primality tests run only after that, and p is
    // tested only once q has passed.
    if (r.b.top == 0 && (st = is_prime(&d.q, L, rng, &w, d.mem, &qp)) == 0 && qp)
        st = is_prime(&d.p, L, rng, &w, d.mem, &pp);
    if (st)
        return st;
    if (!pp || !qp)
        *result = kCheckPQ;
    return 0;
}

int check_pq_186_3(const Domain &d, R_CK_RANDOM *rng, uint32_t *result)
{
    *result = kCheckPQ;
    if (!d.has_p || !d.has_q || !d.has_seed || !d.has_counter || d.p.top == 0 || d.q.top == 0)
        return 0;
    const int L = r_bn_bit_length(&d.p), N = r_bn_bit_length(&d.q);
    const unsigned int outlen = digest_len(d.digest);
    // The digest must supply at least N bits, since q is cut from a single digest.
    if (L % 8 || N % 8 || outlen * 8 < static_cast<unsigned int>(N))
        return 0;
    // the counter is checked before any digest is taken
    if (d.counter < 0 || d.counter >= 4 * L || d.seed.size() * 8 < static_cast<size_t>(N))
        return 0;
    Work w(d.mem, d.source);
    Num q(d.mem);
    int st = q_from_seed(d, d.seed, N, &q, &w);
    if (st)
        return st;
    if (r_bn_compare(&q, &d.q, &w) != 0)
        return 0;
    bool prime = false;
    // When q is merely composite, st is 0 here and *result still holds the failure bit.
    if ((st = is_prime(&q, L, rng, &w, d.mem, &prime)) != 0 || !prime)
        return st;
    // The offset starts at 1 because the unchanged seed was already used for q.
    return check_p_counter(d, d.digest, d.seed, 1, L, &q, rng, result);
}

int check_pq_186_2(const Domain &d, R_CK_RANDOM *rng, uint32_t *result)
{
    *result = kCheckPQ;
    if (!d.has_p || !d.has_q || !d.has_seed || !d.has_counter || d.p.top == 0 || d.q.top == 0)
        return 0;
    if (r_bn_bit_length(&d.p) != kL186_2 || r_bn_bit_length(&d.q) != kN186_2)
        return 0;
    if (d.counter < 0 || d.counter >= kCounters186_2 || d.seed.size() < kSeed186_2)
        return 0;
    Work w(d.mem, d.source);
    Num q(d.mem);
    int st = q_from_seed_186_2(d.mem, d.seed, &q, &w);
    if (st)
        return st;
    if (r_bn_compare(&q, &d.q, &w) != 0)
        return 0;
    bool prime = false;
    if ((st = is_prime(&q, kL186_2, rng, &w, d.mem, &prime)) != 0 || !prime)
        return st;
    const Bytes seed(d.seed.begin(), d.seed.begin() + kSeed186_2);
    // The offset starts at 2 because q consumed the digests of both seed and seed + 1.
    return check_p_counter(d, R_CR_ID_SHA1, seed, 2, kL186_2, &q, rng, result);
}

int check_g_partial(const Domain &d, uint32_t *result)
{
    *result = kCheckG;
    if (!d.has_p || !d.has_q || !d.has_g)
        return 0;
    Work w(d.mem, d.source);
    Num t(d.mem);
    if (r_bn_compare_word(&d.g, 1, &w) <= 0 || r_bn_compare(&d.g, &d.p, &w) >= 0)
        return 0;
    // A result of 1 shows that the order of g divides q; with q prime and g above 1 the order is
    // then exactly q. For p = 23 and q = 11, g = 2 passes as 2^11 = 2048 = 89 * 23 + 1, while g =
    // 5 gives 22 and fails. The primality of q is not tested here but in the p and q checks.
    int st = exp_public(&t, &d.g, &d.q, &d.p, &w);
    if (st)
        return st;
    if (r_bn_compare_word(&t, 1, &w) == 0)
        *result = 0;
    return 0;
}

// Raises digests of seed, "ggen", index and count to the power (p - 1) / q until the outcome is at
// least 2. The remainder of the division is ignored, so q must divide p - 1, and the index must
// fit in one byte, which check_g_canonical ensures.
int ggen(const Domain &d, R_BN *g, R_BN_CTX *ctx)
{
    Num e(d.mem), pm1(d.mem), W(d.mem), rem(d.mem);
    r_bn_copy(&pm1, &d.p, ctx);
    r_bn_add_word(&pm1, 1, 1, ctx);
    r_bn_divide(&e, &rem, &pm1, &d.q, ctx);
    int st = r_bn_error_to_status(ctx->status);
    if (st)
        return st;
    static const unsigned char kGgen[] = {'g', 'g', 'e', 'n'};
    Bytes u = d.seed;
    u.insert(u.end(), kGgen, kGgen + 4);
    u.push_back(static_cast<unsigned char>(d.index));
    u.push_back(0);
    u.push_back(0);
    // The count is wider than the two bytes it fills, so the loop can pass 0xFFFF and end. Count
    // 258 is written as 01 02.
    for (uint32_t count = 1; count <= 0xFFFF; ++count) {
        u[u.size() - 2] = static_cast<unsigned char>(count >> 8);
        u[u.size() - 1] = static_cast<unsigned char>(count);
        unsigned char h[kMaxDigest];
        unsigned int outlen = 0;
        if ((st = hash(d.mem, d.digest, u.data(), static_cast<unsigned int>(u.size()), h, &outlen)) != 0)
            return st;
        r_bn_from_bytes(&W, h, outlen, ctx);
        if ((st = exp_public(g, &W, &e, &d.p, ctx)) != 0)
            return st;
        if (r_bn_compare_word(g, 2, ctx) >= 0)
            return 0;
    }
    return R_ERROR_INTERNAL_ERROR;
}

int check_g_canonical(const Domain &d, uint32_t *result)
{
    int st = check_g_partial(d, result);
    if (st || *result)
        return st;
    *result = kCheckG;
    if (!d.has_seed || !d.has_index || d.index < 0 || d.index > 255)
        return 0;
    Work w(d.mem, d.source);
    Num g(d.mem);
    if ((st = ggen(d, &g, &w)) != 0)
        return st == R_ERROR_INTERNAL_ERROR ? 0 : st;
    // A spent count is a failed check, not an arithmetic failure, so that code from ggen is turned
    // into status 0 with the bit left set.
    if (r_bn_compare(&g, &d.g, &w) == 0)
        *result = 0;
    return 0;
}

int check_public(const R_BN *y, const R_BN *p, const R_BN *q, R_MEM *mem, R_BN_SOURCE *source, uint32_t *result)
{
    *result = kCheckPublic;
    Work w(mem, source);
    Num pm1(mem), t(mem);
    r_bn_copy(&pm1, p, &w);
    r_bn_add_word(&pm1, 1, 1, &w);
    int st = r_bn_error_to_status(w.c.status);
    if (st)
        return st;
    // 2 <= y <= p - 2
    if (y->neg || r_bn_compare_word(y, 1, &w) <= 0 || r_bn_compare(y, &pm1, &w) >= 0)
        return 0;
    // Without q only the range is checked, and membership of the subgroup remains undecided.
    if (q) {
        if ((st = exp_public(&t, y, q, p, &w)) != 0)
            return st;
        if (r_bn_compare_word(&t, 1, &w) != 0)
            return 0;
    }
    *result = 0;
    return 0;
}

int check_private(const R_BN *x, const R_BN *q, R_MEM *mem, uint32_t *result)
{
    Work w(mem);
    *result = (x->top == 0 || x->neg || r_bn_compare(x, q, &w) >= 0) ? kCheckPrivate : 0;
    return 0;
}

int check_pair(const R_BN *x, const R_BN *y, const R_BN *g, const R_BN *p, R_MEM *mem, R_BN_SOURCE *source,
               uint32_t *result)
{
    *result = kCheckPair;
    Work w(mem, source);
    Num t(mem);
    // The exponent is the private value, hence exp_secret where the checks of public values use
    // exp_public.
    const int st = exp_secret(&t, g, x, p, &w, mem);
    if (st)
        return st;
    if (r_bn_compare(&t, y, &w) == 0)
        *result = 0;
    return 0;
}

// Makes a second pair x2, y2 and compares y2^x with y^x2, both being g^(x * x2). For p = 23, g =
// 2, x = 3, y = 8 and x2 = 5, y2 is 9 and both sides give 16. A null q is allowed.
int test_pair_agrees(const R_BN *p, const R_BN *q, const R_BN *g, const R_BN *x, const R_BN *y, R_CK_RANDOM *rng,
                     R_MEM *mem, R_BN_SOURCE *source)
{
    uint32_t bad = 0;
    int st = check_public(y, p, q, mem, source, &bad);
    if (st || bad)
        return st ? st : R_ERROR_FAILED;
    Work w(mem, source);
    Num bound(mem), x2(mem), y2(mem), z1(mem), z2(mem);
    if (q) {
        r_bn_copy(&bound, q, &w);
    } else {
        // Without q the second private value is drawn below p - 1 instead.
        r_bn_copy(&bound, p, &w);
        r_bn_add_word(&bound, 1, 1, &w);
    }
    if ((st = r_bn_error_to_status(w.c.status)) != 0)
        return st;
    if ((st = random_below(&x2, &bound, rng, &w)) != 0 || (st = exp_secret(&y2, g, &x2, p, &w, mem)) != 0 ||
        (st = exp_secret(&z1, &y2, x, p, &w, mem)) != 0 || (st = exp_secret(&z2, y, &x2, p, &w, mem)) != 0)
        return st;
    // An agreed value of 0 or 1 is refused even when both sides match.
    if (r_bn_compare_word(&z1, 1, &w) <= 0 || r_bn_compare(&z1, &z2, &w) != 0)
        return R_ERROR_FAILED;
    return 0;
}

// Tries the parameters with a throwaway pair, of which only the status leaves the function. Here q
// is required, as x is drawn below it.
int test_new_pair(const R_BN *p, const R_BN *q, const R_BN *g, R_CK_RANDOM *rng, R_MEM *mem, R_BN_SOURCE *source)
{
    Work w(mem, source);
    Num x(mem), y(mem);
    int st = random_below(&x, q, rng, &w);
    if (!st)
        st = exp_secret(&y, g, &x, p, &w, mem);
    return st ? st : test_pair_agrees(p, q, g, &x, &y, rng, mem, source);
}

}  // namespace ffc
