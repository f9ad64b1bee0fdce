/*
 * Modular inverse by division steps in fixed batches.
 *
 * Each division step maps (delta, f, g), f odd, to
 *   (1 - delta, g, (g - f) / 2)  when delta > 0 and g is odd,
 *   (1 + delta, f, (g + f) / 2)  when g is odd otherwise,
 *   (1 + delta, f, g / 2)        when g is even.
 * Started from f = m, g = a and delta = 1/2, g reaches 0 and f reaches
 * +-gcd(m, a) within 590 steps for any odd m and a below 2^256. Batches of
 * 59 steps run on the low word of f and g only and yield a 2x2 matrix
 * (scaled by 2^62) that is then applied to the full f and g and to the
 * pair (d, e) tracking d a = f, e a = g modulo m. Ten batches are always
 * run: after g reaches 0 further steps leave f and d's value alone.
 *
 * Every step is written with masks; numbers live in five signed 62-bit
 * limbs so the matrix products fit 128-bit accumulators.
 */
#include "crypto_kernel/ec/ec_modinv.h"

#include <string.h>

#include "crypto_kernel/core/r_ct.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/ec/ec_local.h"
#include "crypto_kernel/ec/ec_p256.h"

namespace {

typedef __int128 i128;
typedef R_BN_WORD W;

constexpr uint64_t kMask62 = UINT64_MAX >> 2;
constexpr int kStepsPerBatch = 59;
constexpr int kBatches = 10; /* 590 steps: enough for inputs below 2^256 */

/* Wide moduli (up to 576 bits) run the division steps with an integer
 * delta started at 1, the form whose step count has a proven closed bound:
 * for f odd and f^2 + 4 g^2 <= 5 * 2^(2b) with b >= 46, g reaches 0 within
 * floor((49 b + 57) / 17) steps. Inputs below 2^576 satisfy it with
 * b = 576: 1663 steps. 29 batches of 59 run 1711, a margin of 48. */
constexpr int kWideBits = 576;
constexpr int kWideBoundSteps = (49 * kWideBits + 57) / 17;
constexpr int kWideBatches = 29;
static_assert(kWideBatches * kStepsPerBatch >= kWideBoundSteps + 40, "too few division steps for 576 bits");
static_assert(RI_MODINV_WIDE_LIMBS * 62 >= kWideBits + 3, "limbs too narrow for the signed values");

/* The matrix of one batch: 2^62 (f', g') = [u v; q r] (f, g). */
struct Matrix {
    int64_t u, v, q, r;
};

/* 59 division steps on the low bits of f and g. With HalfDelta, zeta =
 * -(delta + 1/2) so that "delta > 0" is zeta's sign bit; otherwise zeta =
 * -delta for an integer delta. The matrix starts at 8 = 2^3 and f's row
 * doubles on each step, so it ends scaled by 2^62. */
template <bool HalfDelta>
int64_t divsteps(int64_t zeta, uint64_t f, uint64_t g, Matrix *t)
{
    uint64_t u = 8, v = 0, q = 0, r = 8;
    for (int i = 0; i < kStepsPerBatch; i++) {
        const uint64_t neg = ri_ct_barrier64((uint64_t)(zeta >> 63)); /* delta > 0 */
        const uint64_t odd = ri_ct_barrier64((uint64_t)0 - (g & 1));
        /* g += f or g -= f (as delta's sign says) when g is odd */
        const uint64_t x = (f ^ neg) - neg, y = (u ^ neg) - neg, z = (v ^ neg) - neg;
        g += x & odd;
        q += y & odd;
        r += z & odd;
        /* exchange: f takes the old g, delta becomes 1 - delta (else
         * delta + 1) */
        const uint64_t swap = neg & odd;
        if (HalfDelta)
            zeta = (zeta ^ (int64_t)swap) - 1;
        else
            zeta = (zeta ^ (int64_t)swap) - 1 - (int64_t)swap;
        f += g & swap;
        u += q & swap;
        v += r & swap;
        g >>= 1;
        u <<= 1;
        v <<= 1;
    }
    t->u = (int64_t)u;
    t->v = (int64_t)v;
    t->q = (int64_t)q;
    t->r = (int64_t)r;
    return zeta;
}

/* (f, g) = [u v; q r] (f, g) / 2^62, exact. */
template <int N>
void update_fg(int64_t f[N], int64_t g[N], const Matrix &t)
{
    i128 cf = (i128)t.u * f[0] + (i128)t.v * g[0];
    i128 cg = (i128)t.q * f[0] + (i128)t.r * g[0];
    cf >>= 62;
    cg >>= 62;
    for (int i = 1; i < N; i++) {
        cf += (i128)t.u * f[i] + (i128)t.v * g[i];
        cg += (i128)t.q * f[i] + (i128)t.r * g[i];
        f[i - 1] = (int64_t)((uint64_t)cf & kMask62);
        g[i - 1] = (int64_t)((uint64_t)cg & kMask62);
        cf >>= 62;
        cg >>= 62;
    }
    f[N - 1] = (int64_t)cf;
    g[N - 1] = (int64_t)cg;
}

/* (d, e) = [u v; q r] (d, e) / 2^62 modulo m, for d and e in (-2m, m):
 * a multiple of m is added to each row to make it divisible by 2^62 (and
 * m once more per negative input), which keeps the results in (-2m, m). */
template <int N>
void update_de(int64_t d[N], int64_t e[N], const Matrix &t, const int64_t m[N], uint64_t m_inv62)
{
    const int64_t sd = d[N - 1] >> 63, se = e[N - 1] >> 63;
    int64_t md = (t.u & sd) + (t.v & se);
    int64_t me = (t.q & sd) + (t.r & se);
    i128 cd = (i128)t.u * d[0] + (i128)t.v * e[0];
    i128 ce = (i128)t.q * d[0] + (i128)t.r * e[0];
    /* md = -cd / m mod 2^62 (less the sign correction already in md) */
    md -= (int64_t)((m_inv62 * (uint64_t)cd + (uint64_t)md) & kMask62);
    me -= (int64_t)((m_inv62 * (uint64_t)ce + (uint64_t)me) & kMask62);
    cd += (i128)m[0] * md;
    ce += (i128)m[0] * me;
    cd >>= 62;
    ce >>= 62;
    for (int i = 1; i < N; i++) {
        cd += (i128)t.u * d[i] + (i128)t.v * e[i] + (i128)m[i] * md;
        ce += (i128)t.q * d[i] + (i128)t.r * e[i] + (i128)m[i] * me;
        d[i - 1] = (int64_t)((uint64_t)cd & kMask62);
        e[i - 1] = (int64_t)((uint64_t)ce & kMask62);
        cd >>= 62;
        ce >>= 62;
    }
    d[N - 1] = (int64_t)cd;
    e[N - 1] = (int64_t)ce;
}

/* Carries every limb's excess into the next, leaving the low limbs in
 * [0, 2^62) and the sign in the top limb. */
template <int N>
void carry(int64_t r[N])
{
    for (int i = 0; i < N - 1; i++) {
        r[i + 1] += r[i] >> 62;
        r[i] = (int64_t)((uint64_t)r[i] & kMask62);
    }
}

/* r += m when r is negative (top limb's sign), masked. */
template <int N>
void add_if_negative(int64_t r[N], const int64_t m[N])
{
    const int64_t neg = (int64_t)ri_ct_barrier64((uint64_t)(r[N - 1] >> 63));
    for (int i = 0; i < N; i++)
        r[i] += m[i] & neg;
}

/* r in (-2m, m) times the sign of f (f = +-1), brought into [0, m). */
template <int N>
void normalize(int64_t r[N], int64_t f_top, const int64_t m[N])
{
    add_if_negative<N>(r, m);
    const int64_t flip = (int64_t)ri_ct_barrier64((uint64_t)(f_top >> 63));
    for (int i = 0; i < N; i++)
        r[i] = (r[i] ^ flip) - flip;
    carry<N>(r);
    add_if_negative<N>(r, m);
    carry<N>(r);
}

/* words little-endian words into N limbs of 62 bits, the top limb taking
 * what is left. */
template <int N>
void from_words(int64_t r[N], const W *a, int words)
{
    for (int i = 0; i < N; i++) {
        const int bit = 62 * i, w = bit / 64, s = bit % 64;
        uint64_t x = w < words ? a[w] >> s : 0;
        if (s > 0 && w + 1 < words)
            x |= a[w + 1] << (64 - s);
        r[i] = (int64_t)(i < N - 1 ? x & kMask62 : x);
    }
}

/* For a in [0, 2^(64 words)) with normalized limbs. */
template <int N>
void to_words(W *r, const int64_t a[N], int words)
{
    unsigned __int128 acc = 0;
    int have = 0, j = 0;
    for (int i = 0; i < N && j < words; i++) {
        acc |= (unsigned __int128)((uint64_t)a[i] & kMask62) << have;
        have += 62;
        if (have >= 64) {
            r[j++] = (W)acc;
            acc >>= 64;
            have -= 64;
        }
    }
    while (j < words) {
        r[j++] = (W)acc;
        acc = 0;
    }
}

/* m^-1 mod 2^62 for odd m: Newton's iteration doubles the correct low
 * bits, m m = 1 mod 8, so five rounds give 96. */
uint64_t inverse62(uint64_t m0)
{
    uint64_t x = m0;
    for (int i = 0; i < 5; i++)
        x *= 2 - m0 * x;
    return x & kMask62;
}

/* r = a^-1 mod m by Batches batches of division steps (see above); the
 * mask of a unit gcd. */
template <int N, int Batches, bool HalfDelta>
W modinv(W *r, int words, const W *a, const int64_t m[N], uint64_t m_inv62)
{
    int64_t d[N] = {0}, e[N] = {1}, f[N], g[N];
    for (int i = 0; i < N; i++)
        f[i] = m[i];
    from_words<N>(g, a, words);
    int64_t zeta = -1; /* delta = 1/2, or 1 for the integer form */
    Matrix t;
    for (int i = 0; i < Batches; i++) {
        zeta = divsteps<HalfDelta>(zeta, (uint64_t)f[0], (uint64_t)g[0], &t);
        update_de<N>(d, e, t, m, m_inv62);
        update_fg<N>(f, g, t);
    }
    /* f = +-gcd(a, m) now (+-m for a = 0, with d = 0), and d a = f */
    uint64_t one = (uint64_t)f[0] ^ 1, minus_one = (uint64_t)f[0] ^ kMask62;
    for (int i = 1; i < N - 1; i++) {
        one |= (uint64_t)f[i];
        minus_one |= (uint64_t)f[i] ^ kMask62;
    }
    one |= (uint64_t)f[N - 1];
    minus_one |= ~(uint64_t)f[N - 1];
    /* bit 63 of ~x & (x - 1) is set only for x = 0 */
    const uint64_t unit = (~one & (one - 1)) | (~minus_one & (minus_one - 1));
    normalize<N>(d, f[N - 1], m);
    to_words<N>(r, d, words);
    r_mem_cleanse(d, sizeof(d));
    r_mem_cleanse(e, sizeof(e));
    r_mem_cleanse(f, sizeof(f));
    r_mem_cleanse(g, sizeof(g));
    r_mem_cleanse(&t, sizeof(t));
    return (W)0 - (unit >> 63);
}

}  // namespace

extern "C" {

void ri_modinv_modulus_init(RI_MODINV_MODULUS *mod, const R_BN_WORD m[4])
{
    from_words<RI_MODINV_LIMBS>(mod->m, m, 4);
    mod->m_inv62 = inverse62(m[0]);
}

R_BN_WORD ri_modinv256(R_BN_WORD r[4], const R_BN_WORD a[4], const RI_MODINV_MODULUS *mod)
{
    return modinv<RI_MODINV_LIMBS, kBatches, true>(r, 4, a, mod->m, mod->m_inv62);
}

void ri_modinv_wide_modulus_init(RI_MODINV_WIDE_MODULUS *mod, const R_BN_WORD m[RI_MODINV_WIDE_WORDS])
{
    from_words<RI_MODINV_WIDE_LIMBS>(mod->m, m, RI_MODINV_WIDE_WORDS);
    mod->m_inv62 = inverse62(m[0]);
}

R_BN_WORD ri_modinv_wide(R_BN_WORD r[RI_MODINV_WIDE_WORDS], const R_BN_WORD a[RI_MODINV_WIDE_WORDS],
                         const RI_MODINV_WIDE_MODULUS *mod)
{
    return modinv<RI_MODINV_WIDE_LIMBS, kWideBatches, false>(r, RI_MODINV_WIDE_WORDS, a, mod->m, mod->m_inv62);
}

/* r = a b R^-1 mod n for operands below n, by word-serial Montgomery
 * products at a length fixed at compile time (the loops unroll), then one
 * masked subtraction: the same operations for every a and b. */
extern "C++" {
template <int N>
static void mont_mul_fixed(W *r, const W *a, const W *b, const W *n, W n0)
{
    W t[N + 2] = {};
    for (int i = 0; i < N; i++) {
        unsigned __int128 acc = 0;
        for (int j = 0; j < N; j++) {
            acc += (unsigned __int128)a[j] * b[i] + t[j];
            t[j] = (W)acc;
            acc >>= 64;
        }
        acc += t[N];
        t[N] = (W)acc;
        t[N + 1] = (W)(acc >> 64);
        const W m = t[0] * n0;
        acc = (unsigned __int128)m * n[0] + t[0];
        acc >>= 64;
        for (int j = 1; j < N; j++) {
            acc += (unsigned __int128)m * n[j] + t[j];
            t[j - 1] = (W)acc;
            acc >>= 64;
        }
        acc += t[N];
        t[N - 1] = (W)acc;
        t[N] = t[N + 1] + (W)(acc >> 64);
    }
    /* t < 2n: keep t - n unless that borrows past t's top word */
    W d[N];
    W borrow = 0;
    for (int j = 0; j < N; j++) {
        const unsigned __int128 x = (unsigned __int128)t[j] - n[j] - borrow;
        d[j] = (W)x;
        borrow = (W)(x >> 64) & 1;
    }
    const W keep_t = (W)0 - (W)(borrow & ~t[N] & 1);
    for (int j = 0; j < N; j++)
        r[j] = (t[j] & keep_t) | (d[j] & ~keep_t);
    r_mem_cleanse(t, sizeof(t));
    r_mem_cleanse(d, sizeof(d));
}
}  // extern "C++"

/* r = a b R^-1 mod n on words-word operands below n. */
static void order_mont_mul(W *r, const W *a, const W *b, const RI_ORDER_POW *op)
{
    switch (op->words) {
    case 5: mont_mul_fixed<5>(r, a, b, op->n, op->n0); return;
    case 6: mont_mul_fixed<6>(r, a, b, op->n, op->n0); return;
    case 7: mont_mul_fixed<7>(r, a, b, op->n, op->n0); return;
    case 8: mont_mul_fixed<8>(r, a, b, op->n, op->n0); return;
    case 9: mont_mul_fixed<9>(r, a, b, op->n, op->n0); return;
    default: break;
    }
    W t[2 * RI_EC_MAX_WORDS];
    ri_bn_word_table.mul_school(t, a, op->words, b, op->words);
    r_bn_mont_reduce_words(r, t, op->n, op->words, op->n0);
    r_mem_cleanse(t, sizeof(t));
}

/* r = a^2 R^-1 mod n. */
static void order_mont_sqr(W *r, const W *a, const RI_ORDER_POW *op)
{
    order_mont_mul(r, a, a, op);
}

/* All ones when x = 0 (words words), else 0, without a branch. */
static W words_are_zero(const W *x, int words)
{
    W acc = 0;
    for (int i = 0; i < words; i++)
        acc |= x[i];
    return (W)0 - ((~acc & (acc - 1)) >> 63);
}

int ri_order_pow_init(RI_ORDER_POW *op, const R_BN *n, R_BN_CTX *ctx)
{
    memset(op, 0, sizeof(*op));
    if (n->neg || n->top < 1 || n->top > RI_EC_MAX_WORDS || (n->d[0] & 1) == 0 || r_bn_bit_length(n) < 3)
        return R_EC_ERR_NO_INVERSE;
    R_BN_MONT mont;
    r_bn_mont_ctx_init(&mont, ctx->mem);
    int rc = r_bn_mont_ctx_set(&mont, n, ctx);
    if (rc == 0) {
        op->words = n->top;
        op->n0 = mont.n0;
        for (int i = 0; i < n->top; i++) {
            op->n[i] = n->d[i];
            op->rr[i] = i < mont.RR.top ? mont.RR.d[i] : 0;
        }
        /* e = n - 2 (n is odd and at least 5) */
        memcpy(op->e, op->n, sizeof(op->e));
        W borrow = 2;
        for (int i = 0; i < op->words; i++) {
            const W d = op->e[i];
            op->e[i] = d - borrow;
            borrow = d < borrow;
        }
        op->e_bits = 64 * op->words;
        while (op->e_bits > 0 && ((op->e[(op->e_bits - 1) / 64] >> ((op->e_bits - 1) % 64)) & 1) == 0)
            op->e_bits--;
    }
    r_bn_mont_ctx_free(&mont);
    return rc;
}

/* The exponent n - 2 is public, so a sliding window over its bits may
 * choose the table entries: which entry is read and when follows the
 * exponent only, never a. */
W ri_order_pow_inverse(W *r, const W *a, const RI_ORDER_POW *op)
{
    enum { kWidth = 5, kOdd = 1 << (kWidth - 1) };
    const int words = op->words;
    W table[kOdd][RI_EC_MAX_WORDS], sq[RI_EC_MAX_WORDS], acc[RI_EC_MAX_WORDS], one[RI_EC_MAX_WORDS] = {1};
    /* a in [1, n - 1]: a - n borrows, and a is not 0 */
    W diff[RI_EC_MAX_WORDS];
    const W below = (W)0 - RI_SUB(diff, a, op->n, words);
    const W in_range = below & ~words_are_zero(a, words);
    order_mont_mul(table[0], a, op->rr, op); /* a R */
    order_mont_sqr(sq, table[0], op);
    for (int i = 1; i < kOdd; i++)
        order_mont_mul(table[i], table[i - 1], sq, op);
    order_mont_mul(acc, one, op->rr, op); /* R */
    int bit = op->e_bits - 1;
    while (bit >= 0) {
        if (((op->e[bit / 64] >> (bit % 64)) & 1) == 0) {
            order_mont_sqr(acc, acc, op);
            bit--;
            continue;
        }
        /* the longest window of at most kWidth bits from bit down that
         * ends in a one */
        int low = bit - kWidth + 1 < 0 ? 0 : bit - kWidth + 1;
        while (((op->e[low / 64] >> (low % 64)) & 1) == 0)
            low++;
        unsigned int digit = 0;
        for (int b = bit; b >= low; b--) {
            digit = (digit << 1) | (unsigned int)((op->e[b / 64] >> (b % 64)) & 1);
            order_mont_sqr(acc, acc, op);
        }
        order_mont_mul(acc, acc, table[digit >> 1], op);
        bit = low - 1;
    }
    order_mont_mul(r, acc, one, op); /* out of Montgomery form */
    /* a^(n-2) is the inverse only when n is prime: keep it only when
     * a r = 1, i.e. when a r R^-1 equals 1 R^-1 */
    order_mont_mul(acc, a, r, op);
    order_mont_mul(sq, one, op->rr, op);
    order_mont_mul(sq, sq, one, op);
    order_mont_mul(sq, sq, one, op); /* R^-1 */
    for (int i = 0; i < words; i++)
        diff[i] = acc[i] ^ sq[i];
    const W ok = in_range & words_are_zero(diff, words);
    for (int i = 0; i < words; i++)
        r[i] &= ok;
    r_mem_cleanse(table, sizeof(table));
    r_mem_cleanse(sq, sizeof(sq));
    r_mem_cleanse(acc, sizeof(acc));
    r_mem_cleanse(diff, sizeof(diff));
    return ok;
}

/* a^-1 mod n for orders of 257 to 576 bits by the wide division steps.
 * The result is kept only when a lies in [1, n-1], the gcd was a unit and
 * a r = 1 mod n (checked as a r R^-1 = 1 R^-1 with Montgomery products),
 * all under masks; else 10008 with r wiped. */
static int wide_order_inverse(R_BN *r, const R_BN *a, const R_BN *n, R_BN_CTX *ctx)
{
    if (n->top > RI_MODINV_WIDE_WORDS || a->neg || a->top > n->top)
        return R_EC_ERR_NO_INVERSE;
    RI_ORDER_POW op;
    memset(&op, 0, sizeof(op));
    op.words = n->top;
    for (int i = 0; i < n->top; i++)
        op.n[i] = n->d[i];
    /* -n^-1 mod 2^64 by Newton's iteration (six rounds give 3 * 2^6 bits) */
    W x = op.n[0];
    for (int i = 0; i < 6; i++)
        x *= 2 - op.n[0] * x;
    op.n0 = (W)0 - x;
    W aw[RI_MODINV_WIDE_WORDS] = {0}, inv[RI_MODINV_WIDE_WORDS], diff[RI_MODINV_WIDE_WORDS];
    W t[RI_MODINV_WIDE_WORDS], rinv[RI_MODINV_WIDE_WORDS], one[RI_MODINV_WIDE_WORDS] = {1};
    for (int i = 0; i < a->top; i++)
        aw[i] = a->d[i];
    const W below = (W)0 - RI_SUB(diff, aw, op.n, op.words);
    const W in_range = below & ~words_are_zero(aw, op.words);
    RI_MODINV_WIDE_MODULUS mod;
    ri_modinv_wide_modulus_init(&mod, op.n);
    const W unit = ri_modinv_wide(inv, aw, &mod);
    /* a may be out of range here: the products still run, their result is
     * only discarded */
    for (int i = 0; i < op.words; i++)
        aw[i] &= in_range;
    order_mont_mul(t, aw, inv, &op);
    order_mont_mul(rinv, one, one, &op);
    for (int i = 0; i < op.words; i++)
        diff[i] = t[i] ^ rinv[i];
    const W ok = in_range & unit & words_are_zero(diff, op.words);
    for (int i = 0; i < op.words; i++)
        inv[i] &= ok;
    int rc = ok != 0 ? r_bn_expand(r, op.words, ctx) : R_EC_ERR_NO_INVERSE;
    if (rc == 0) {
        memcpy(r->d, inv, sizeof(W) * (size_t)op.words);
        r->top = op.words;
        r->neg = 0;
        ri_bn_trim(r);
    } else if (r != a) {
        ri_bn_clear(r);
    }
    r_mem_cleanse(aw, sizeof(aw));
    r_mem_cleanse(inv, sizeof(inv));
    r_mem_cleanse(t, sizeof(t));
    r_mem_cleanse(diff, sizeof(diff));
    r_mem_cleanse(&mod, sizeof(mod));
    return rc;
}

int ri_ec_order_inverse(R_BN *r, const R_BN *a, const R_BN *n, R_BN_CTX *ctx, int words)
{
    if (ri_ec_p256_is_order(n))
        return ri_ec_p256_order_inverse(r, a, ctx);
    const int bits = r_bn_bit_length(n);
    if (bits < 2 || n->neg || (n->d[0] & 1) == 0)
        return r_ec_field_invert(r, a, n, ctx, words);
    if (bits > 256)
        return wide_order_inverse(r, a, n, ctx);
    /* a must lie in [1, n-1] */
    if (a->neg || r_bn_bit_length(a) == 0 || r_bn_compare_unsigned(a, n, ctx) >= 0)
        return R_EC_ERR_NO_INVERSE;
    W nw[4] = {0, 0, 0, 0}, aw[4] = {0, 0, 0, 0}, inv[4];
    for (int i = 0; i < n->top; i++)
        nw[i] = n->d[i];
    for (int i = 0; i < a->top; i++)
        aw[i] = a->d[i];
    RI_MODINV_MODULUS mod;
    ri_modinv_modulus_init(&mod, nw);
    const W unit = ri_modinv256(inv, aw, &mod);
    int rc = unit != 0 ? r_bn_expand(r, 4, ctx) : R_EC_ERR_NO_INVERSE;
    if (rc == 0) {
        memcpy(r->d, inv, sizeof(inv));
        r->top = 4;
        r->neg = 0;
        ri_bn_trim(r);
    }
    r_mem_cleanse(aw, sizeof(aw));
    r_mem_cleanse(inv, sizeof(inv));
    return rc;
}

}  // extern "C"
