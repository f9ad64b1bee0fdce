/*
 * Scalar multiplication whose running time does not follow the scalar, for
 * the prime and binary curves that have no fixed field code of their own.
 *
 * Everything below the point level works on fixed-length word arrays: no
 * number is trimmed, no loop ends early and no branch looks at a value that
 * depends on the scalar. Prime fields run in Montgomery form (P-521 in its
 * own Mersenne form); binary fields use the record's product, square and
 * reduction, which are branch-free. Prime curves add with complete
 * projective formulas, so the equal-point, inverse-point and infinity cases
 * need no branch; binary curves run the x-only Montgomery ladder and
 * recover y once at the end, its edge cases picked by masks. Table entries
 * and ladder swaps are selected by masks as well.
 *
 * The point P and the curve are public: only the scalar is kept out of
 * branches and addresses. The scalar's word count is the one given.
 *
 * Generator products through a table take the same field code: buckets in
 * fixed words, each digit's entry and bucket found by masked scans, complete
 * prime formulas, and on binary curves homogeneous additions whose equal,
 * inverse and infinite cases are chosen by masks.
 */
#include <string.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/core/r_ct.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/ec/ec_fixed_base.h"
#include "crypto_kernel/ec/ec_local.h"
#include "crypto_kernel/ec/ec_modinv.h"
#include "crypto_kernel/ec/ec_p521_field.h"

namespace {

using W = R_BN_WORD;
using u128 = unsigned __int128;
constexpr int kMaxN = RI_EC_MAX_WORDS;
/* Window of the prime routine: 16 table entries. */
constexpr int kWindow = 4;
constexpr int kEntries = 1 << kWindow;

/* all ones when v is 0, else 0; hidden from the optimiser (clang at -O2
 * unswitched the loop over a table entry's bytes on the bare mask). */
inline W zero_mask(W v)
{
    return ri_ct_barrier64(((v | (0 - v)) >> 63) - 1);
}

inline void cmov(W *r, const W *a, W mask, int n)
{
    for (int i = 0; i < n; i++)
        r[i] ^= (r[i] ^ a[i]) & mask;
}

inline void cswap(W *a, W *b, W mask, int n)
{
    for (int i = 0; i < n; i++) {
        const W t = (a[i] ^ b[i]) & mask;
        a[i] ^= t;
        b[i] ^= t;
    }
}

inline W words_zero_mask(const W *a, int n)
{
    W acc = 0;
    for (int i = 0; i < n; i++)
        acc |= a[i];
    return zero_mask(acc);
}

/* ---- fields ---- */

struct Field;
typedef void (*OpFn)(W *r, const W *a, const W *b, const Field *f);
typedef void (*MapFn)(W *r, const W *a, const Field *f);

/* A field: its operations on elements of n words in the field's own form,
 * and the maps between that form and canonical words. */
struct Field {
    int n = 0;
    int bits = 0;
    bool binary = false;
    W p[kMaxN] = {};
    W n0 = 0;                  /* -p^-1 mod 2^64 */
    W one[kMaxN] = {};         /* 1 in the field's form */
    W r2[kMaxN] = {};          /* 2^(128 n) mod p */
    bool steps = false;        /* inverts by division steps (Montgomery, n <= 4) */
    RI_MODINV_MODULUS inv_mod; /* p for them */
    OpFn mul = nullptr;
    OpFn add = nullptr;
    OpFn sub = nullptr;
    MapFn in = nullptr;               /* words below 2^(64 n) to the field's form */
    MapFn out = nullptr;              /* the field's form to the canonical residue */
    const R_EC_METHOD *rec = nullptr; /* binary: the record's word routines */
};

#define RI_CT_INLINE inline __attribute__((always_inline))

/* The word loops below take their length from N when it is fixed (the
 * compiler then unrolls them into straight-line code), else from n. */
template <int N>
RI_CT_INLINE int words_of(int n)
{
    return N > 0 ? N : n;
}

/* Word sums (kSub false) and differences (kSub true) with the carry or
 * borrow out: chains through the base instruction set on x86-64, 128-bit
 * sums elsewhere. */
template <bool kSub, int N>
RI_CT_INLINE W chain_words(W *r, const W *a, const W *b, int n)
{
#if defined(__x86_64__)
    unsigned char c = 0;
    for (int i = 0; i < words_of<N>(n); i++) {
        unsigned long long w;
        c = kSub ? _subborrow_u64(c, a[i], b[i], &w) : _addcarry_u64(c, a[i], b[i], &w);
        r[i] = w;
    }
    return c;
#else
    W c = 0;
    for (int i = 0; i < words_of<N>(n); i++) {
        const u128 d = kSub ? (u128)a[i] - b[i] - c : (u128)a[i] + b[i] + c;
        r[i] = (W)d;
        c = (W)(d >> 64) & 1;
    }
    return c;
#endif
}

template <int N = 0>
RI_CT_INLINE W add_words(W *r, const W *a, const W *b, int n = N)
{
    return chain_words<false, N>(r, a, b, n);
}

template <int N = 0>
RI_CT_INLINE W sub_words(W *r, const W *a, const W *b, int n = N)
{
    return chain_words<true, N>(r, a, b, n);
}

/* r = a + b mod p, a and b below p */
template <int N>
void fp_add(W *r, const W *a, const W *b, const Field *f)
{
    const int n = words_of<N>(f->n);
    W t[kMaxN], s[kMaxN];
    const W carry = add_words<N>(t, a, b, n);
    const W borrow = sub_words<N>(s, t, f->p, n);
    /* t - p is the sum when the addition carried or the subtraction did not borrow */
    const W take = 0 - (carry | (borrow ^ 1));
#pragma GCC unroll 9
    for (int i = 0; i < n; i++)
        r[i] = (s[i] & take) | (t[i] & ~take);
}

template <int N>
void fp_sub(W *r, const W *a, const W *b, const Field *f)
{
    const int n = words_of<N>(f->n);
    W t[kMaxN], q[kMaxN];
    const W mask = 0 - sub_words<N>(t, a, b, n);
#pragma GCC unroll 9
    for (int i = 0; i < n; i++)
        q[i] = f->p[i] & mask;
    add_words<N>(r, t, q, n);
}

/* Montgomery product a b / 2^(64 n) mod p (word by word, one final masked subtraction). */
template <int N>
RI_CT_INLINE void mont_mul_body(W *r, const W *a, const W *b, const Field *f)
{
    const int n = words_of<N>(f->n);
    W t[kMaxN + 2] = {};
#pragma GCC unroll 9
    for (int i = 0; i < n; i++) {
        u128 c = 0;
#pragma GCC unroll 9
        for (int j = 0; j < n; j++) {
            c += (u128)a[j] * b[i] + t[j];
            t[j] = (W)c;
            c >>= 64;
        }
        c += t[n];
        t[n] = (W)c;
        t[n + 1] = (W)(c >> 64);
        const W m = t[0] * f->n0;
        c = (u128)m * f->p[0] + t[0];
        c >>= 64;
#pragma GCC unroll 9
        for (int j = 1; j < n; j++) {
            c += (u128)m * f->p[j] + t[j];
            t[j - 1] = (W)c;
            c >>= 64;
        }
        c += t[n];
        t[n - 1] = (W)c;
        t[n] = t[n + 1] + (W)(c >> 64);
    }
    W s[kMaxN];
    const W borrow = sub_words<N>(s, t, f->p, n);
    const W take = 0 - (t[n] | (borrow ^ 1));
#pragma GCC unroll 9
    for (int i = 0; i < n; i++)
        r[i] = (s[i] & take) | (t[i] & ~take);
}

void mont_mul(W *r, const W *a, const W *b, const Field *f)
{
    mont_mul_body<0>(r, a, b, f);
}

/* The fixed sizes in two forms: portable 128-bit products, and the same
 * code compiled for MULX (BMI2/ADX), chosen when the field is set up. */
template <int N>
void mont_mul_fixed(W *r, const W *a, const W *b, const Field *f)
{
    mont_mul_body<N>(r, a, b, f);
}

#if defined(__x86_64__)
template <int N>
__attribute__((target("bmi2,adx"))) void mont_mul_fixed_mulx(W *r, const W *a, const W *b, const Field *f)
{
    mont_mul_body<N>(r, a, b, f);
}
#define RI_CT_MULX(N) mont_mul_fixed_mulx<N>
#else
#define RI_CT_MULX(N) mont_mul_fixed<N>
#endif

/* P-521, p = 2^521 - 1, in the nine-limb form of ec_p521_field.h. */
constexpr int kP521Limbs = ri_p521::kLimbs;

void p521_mul(W *r, const W *a, const W *b, const Field *)
{
    ri_p521::mul(r, a, b);
}

void p521_add(W *r, const W *a, const W *b, const Field *)
{
    ri_p521::add(r, a, b);
}

void p521_sub(W *r, const W *a, const W *b, const Field *)
{
    ri_p521::sub(r, a, b);
}

void p521_in(W *r, const W *a, const Field *)
{
    ri_p521::from_words(r, a);
}

void p521_out(W *r, const W *a, const Field *)
{
    ri_p521::to_words(r, a);
}

void gf2m_mul(W *r, const W *a, const W *b, const Field *f)
{
    W t[2 * kMaxN + 1];
    if (a == b)
        f->rec->words_sqr(t, a, f->n, f->bits);
    else
        f->rec->words_mul(t, a, b, f->n, f->bits);
    t[2 * f->n] = 0;
    f->rec->words_reduce(t, t, f->p, f->n, f->bits);
    memcpy(r, t, sizeof(W) * (size_t)f->n);
    r_mem_cleanse(t, sizeof t);
}

inline void fe_mul(W *r, const W *a, const W *b, const Field *f)
{
    f->mul(r, a, b, f);
}

inline void fe_add(W *r, const W *a, const W *b, const Field *f)
{
    f->add(r, a, b, f);
}

inline void fe_sub(W *r, const W *a, const W *b, const Field *f)
{
    f->sub(r, a, b, f);
}

void gf2m_add(W *r, const W *a, const W *b, const Field *f)
{
    for (int i = 0; i < f->n; i++)
        r[i] = a[i] ^ b[i];
}

void gf2m_in(W *r, const W *a, const Field *f)
{
    W t[2 * kMaxN + 1] = {};
    memcpy(t, a, sizeof(W) * (size_t)f->n);
    f->rec->words_reduce(t, t, f->p, f->n, f->bits);
    memcpy(r, t, sizeof(W) * (size_t)f->n);
}

void copy_out(W *r, const W *a, const Field *f)
{
    memcpy(r, a, sizeof(W) * (size_t)f->n);
}

void mont_in(W *r, const W *a, const Field *f)
{
    mont_mul(r, a, f->r2, f);
}

void mont_out(W *r, const W *a, const Field *f)
{
    W one[kMaxN] = {1};
    mont_mul(r, a, one, f);
}

/* r = a^e for a public exponent e of ebits bits: fixed 4-bit windows over
 * the powers a^0 .. a^15; the table index is the public exponent's. */
void fe_pow(W *r, const W *a, const W *e, int ebits, const Field *f)
{
    const size_t len = sizeof(W) * (size_t)f->n;
    W pw[16][kMaxN];
    memcpy(pw[0], f->one, len);
    memcpy(pw[1], a, len);
    for (int i = 2; i < 16; i++)
        fe_mul(pw[i], pw[i - 1], a, f);
    W acc[kMaxN];
    memcpy(acc, f->one, len);
    const int top = (ebits + 3) / 4 * 4;
    for (int i = top - 4; i >= 0; i -= 4) {
        for (int s = 0; s < 4; s++)
            fe_mul(acc, acc, acc, f);
        unsigned digit = 0;
        for (int b = 3; b >= 0; b--) {
            const int bit = i + b;
            digit = (digit << 1) | (bit < ebits ? (unsigned)((e[bit / 64] >> (bit % 64)) & 1) : 0u);
        }
        fe_mul(acc, acc, pw[digit], f);
    }
    memcpy(r, acc, len);
    r_mem_cleanse(pw, sizeof pw);
}

/* r = a^-1 (0 for a = 0): on Montgomery fields of up to four words by
 * fixed-count division steps (1 / (a R), then twice times R^2 gives R / a),
 * otherwise a^(p-2) or a^(2^m - 2) */
void fe_invert(W *r, const W *a, const Field *f)
{
    if (f->steps) {
        W t[4] = {0, 0, 0, 0};
        memcpy(t, a, sizeof(W) * (size_t)f->n);
        ri_modinv256(t, t, &f->inv_mod);
        f->mul(t, t, f->r2, f);
        f->mul(r, t, f->r2, f);
        r_mem_cleanse(t, sizeof t);
        return;
    }
    W e[kMaxN] = {};
    int ebits = 0;
    if (f->binary) {
        const int m = f->bits - 1;
        for (int i = 1; i < m; i++)
            e[i / 64] |= (W)1 << (i % 64);
        ebits = m;
    } else {
        W two[kMaxN] = {2};
        sub_words(e, f->p, two, f->n);
        ebits = f->bits;
    }
    fe_pow(r, a, e, ebits, f);
}

/* Loads a public number into the field's form. */
void fe_import(W *r, const R_BN *v, const Field *f)
{
    W a[kMaxN] = {};
    for (int i = 0; i < f->n && i < v->top; i++)
        a[i] = v->d[i];
    f->in(r, a, f);
}

bool is_p521(const R_BN *p)
{
    if (r_bn_bit_length(p) != 521)
        return false;
    for (int i = 0; i < kP521Limbs - 1; i++)
        if (p->d[i] != ~(W)0)
            return false;
    return p->d[8] == 0x1FF;
}

/* The Montgomery field's operations: fixed-size code for the common word
 * counts, MULX only when the processor reports BMI2 and ADX. */
void set_prime_ops(Field *f, bool mulx)
{
    switch (f->n) {
#define RI_CT_FIXED_CASE(N)                                \
    case N:                                                \
        f->mul = mulx ? RI_CT_MULX(N) : mont_mul_fixed<N>; \
        f->add = fp_add<N>;                                \
        f->sub = fp_sub<N>;                                \
        return;
        RI_CT_FIXED_CASE(3)
        RI_CT_FIXED_CASE(4)
        RI_CT_FIXED_CASE(6)
#undef RI_CT_FIXED_CASE
    default:
        f->mul = mont_mul;
        f->add = fp_add<0>;
        f->sub = fp_sub<0>;
    }
}

int field_init(Field *f, R_EC_GROUP *group)
{
    const R_BN *p = &group->modulus;
    if (group->method->field_type == R_EC_FIELD_BINARY) {
        f->binary = true;
        f->bits = group->bits;
        f->n = group->words;
        if (f->n > kMaxN || p->top > f->n)
            return R_EC_ERR_BAD_VALUE;
        for (int i = 0; i < p->top; i++)
            f->p[i] = p->d[i];
        f->rec = group->method;
        f->mul = gf2m_mul;
        f->add = f->sub = gf2m_add;
        f->in = gf2m_in;
        f->out = copy_out;
        f->one[0] = 1;
        return 0;
    }
    f->bits = r_bn_bit_length(p);
    f->n = (f->bits + 63) / 64;
    if (f->n > kMaxN || f->bits < 2 || (p->d[0] & 1) == 0)
        return R_EC_ERR_BAD_VALUE;
    for (int i = 0; i < f->n; i++)
        f->p[i] = p->d[i];
    const bool mulx = r_cpu_feature_test(R_CPU_FEATURE_BMI2) && r_cpu_feature_test(R_CPU_FEATURE_ADX);
    if (is_p521(p)) {
        /* one build: compiled for MULX the nine-limb columns ran slower */
        f->mul = p521_mul;
        f->add = p521_add;
        f->sub = p521_sub;
        f->in = p521_in;
        f->out = p521_out;
        f->one[0] = 1;
        return 0;
    }
    set_prime_ops(f, mulx);
    f->in = mont_in;
    f->out = mont_out;
    /* n0 = -p^-1 mod 2^64 by Newton's iteration */
    W inv = 1;
    for (int i = 0; i < 6; i++)
        inv *= 2 - f->p[0] * inv;
    f->n0 = 0 - inv;
    /* 2^(64 n) and 2^(128 n) mod p by doubling 1 */
    W v[kMaxN] = {1};
    for (int i = 0; i < 128 * f->n; i++) {
        f->add(v, v, v, f);
        if (i + 1 == 64 * f->n)
            memcpy(f->one, v, sizeof(W) * (size_t)f->n);
    }
    memcpy(f->r2, v, sizeof(W) * (size_t)f->n);
    f->steps = f->n <= 4;
    if (f->steps)
        ri_modinv_modulus_init(&f->inv_mod, f->p);
    return 0;
}

/* The scalar in len bits (a multiple of 64), zero words above its top. */
int scalar_words(W **out, const R_BN *k, int len_words, R_MEM *mem)
{
    void *p = nullptr;
    int rc = ri_bn_alloc(&p, sizeof(W) * (size_t)len_words, mem, 1);
    if (rc != 0)
        return rc;
    W *w = static_cast<W *>(p);
    for (int i = 0; i < len_words && i < k->top; i++)
        w[i] = k->d[i];
    *out = w;
    return 0;
}

void free_words(W *w, int len_words, R_MEM *mem)
{
    r_mem_cleanse(w, sizeof(W) * (size_t)len_words);
    ri_bn_free(w, mem);
}

/* ---- prime curves: complete projective formulas ---- */

struct Proj {
    W x[kMaxN], y[kMaxN], z[kMaxN];
};

/* R = (X : Y : Z); the formulas keep their results apart until the end, so
 * that R may be one of their operands */
void proj_set(Proj *R, const W *X, const W *Y, const W *Z, int n)
{
    const size_t len = sizeof(W) * (size_t)n;
    memcpy(R->x, X, len);
    memcpy(R->y, Y, len);
    memcpy(R->z, Z, len);
}

struct PrimeCurve {
    Field f;
    bool a_minus_3 = false; /* the shorter formulas of a = -3 apply */
    W a[kMaxN];
    W b[kMaxN];
    W b3[kMaxN];
};

/* R = P + Q on a curve with a = -3, complete like proj_add. */
void proj_add_minus_3(Proj *R, const Proj *P, const Proj *Q, const PrimeCurve *c)
{
    const Field *f = &c->f;
    W t0[kMaxN], t1[kMaxN], t2[kMaxN], t3[kMaxN], t4[kMaxN];
    W X3[kMaxN], Y3[kMaxN], Z3[kMaxN];
    fe_mul(t0, P->x, Q->x, f);
    fe_mul(t1, P->y, Q->y, f);
    fe_mul(t2, P->z, Q->z, f);
    fe_add(t3, P->x, P->y, f);
    fe_add(t4, Q->x, Q->y, f);
    fe_mul(t3, t3, t4, f);
    fe_add(t4, t0, t1, f);
    fe_sub(t3, t3, t4, f);
    fe_add(t4, P->y, P->z, f);
    fe_add(X3, Q->y, Q->z, f);
    fe_mul(t4, t4, X3, f);
    fe_add(X3, t1, t2, f);
    fe_sub(t4, t4, X3, f);
    fe_add(X3, P->x, P->z, f);
    fe_add(Y3, Q->x, Q->z, f);
    fe_mul(X3, X3, Y3, f);
    fe_add(Y3, t0, t2, f);
    fe_sub(Y3, X3, Y3, f);
    fe_mul(Z3, c->b, t2, f);
    fe_sub(X3, Y3, Z3, f);
    fe_add(Z3, X3, X3, f);
    fe_add(X3, X3, Z3, f);
    fe_sub(Z3, t1, X3, f);
    fe_add(X3, t1, X3, f);
    fe_mul(Y3, c->b, Y3, f);
    fe_add(t1, t2, t2, f);
    fe_add(t2, t1, t2, f);
    fe_sub(Y3, Y3, t2, f);
    fe_sub(Y3, Y3, t0, f);
    fe_add(t1, Y3, Y3, f);
    fe_add(Y3, t1, Y3, f);
    fe_add(t1, t0, t0, f);
    fe_add(t0, t1, t0, f);
    fe_sub(t0, t0, t2, f);
    fe_mul(t1, t4, Y3, f);
    fe_mul(t2, t0, Y3, f);
    fe_mul(Y3, X3, Z3, f);
    fe_add(Y3, Y3, t2, f);
    fe_mul(X3, t3, X3, f);
    fe_sub(X3, X3, t1, f);
    fe_mul(Z3, t4, Z3, f);
    fe_mul(t1, t3, t0, f);
    fe_add(Z3, Z3, t1, f);
    proj_set(R, X3, Y3, Z3, f->n);
}

/* R = 2 P on a curve with a = -3. */
void proj_double_minus_3(Proj *R, const Proj *P, const PrimeCurve *c)
{
    const Field *f = &c->f;
    W t0[kMaxN], t1[kMaxN], t2[kMaxN], t3[kMaxN];
    W X3[kMaxN], Y3[kMaxN], Z3[kMaxN];
    fe_mul(t0, P->x, P->x, f);
    fe_mul(t1, P->y, P->y, f);
    fe_mul(t2, P->z, P->z, f);
    fe_mul(t3, P->x, P->y, f);
    fe_add(t3, t3, t3, f);
    fe_mul(Z3, P->x, P->z, f);
    fe_add(Z3, Z3, Z3, f);
    fe_mul(Y3, c->b, t2, f);
    fe_sub(Y3, Y3, Z3, f);
    fe_add(X3, Y3, Y3, f);
    fe_add(Y3, X3, Y3, f);
    fe_sub(X3, t1, Y3, f);
    fe_add(Y3, t1, Y3, f);
    fe_mul(Y3, X3, Y3, f);
    fe_mul(X3, X3, t3, f);
    fe_add(t3, t2, t2, f);
    fe_add(t2, t2, t3, f);
    fe_mul(Z3, c->b, Z3, f);
    fe_sub(Z3, Z3, t2, f);
    fe_sub(Z3, Z3, t0, f);
    fe_add(t3, Z3, Z3, f);
    fe_add(Z3, Z3, t3, f);
    fe_add(t3, t0, t0, f);
    fe_add(t0, t3, t0, f);
    fe_sub(t0, t0, t2, f);
    fe_mul(t0, t0, Z3, f);
    fe_add(Y3, Y3, t0, f);
    fe_mul(t0, P->y, P->z, f);
    fe_add(t0, t0, t0, f);
    fe_mul(Z3, t0, Z3, f);
    fe_sub(X3, X3, Z3, f);
    fe_mul(Z3, t0, t1, f);
    fe_add(Z3, Z3, Z3, f);
    fe_add(Z3, Z3, Z3, f);
    proj_set(R, X3, Y3, Z3, f->n);
}

/* R = P + Q for every pair of points, P = Q and infinity (0 : 1 : 0) included
 * (complete on curves of odd order). R may be P or Q. */
void proj_add(Proj *R, const Proj *P, const Proj *Q, const PrimeCurve *c)
{
    const Field *f = &c->f;
    W t0[kMaxN], t1[kMaxN], t2[kMaxN], t3[kMaxN], t4[kMaxN], t5[kMaxN];
    W X3[kMaxN], Y3[kMaxN], Z3[kMaxN];
    fe_mul(t0, P->x, Q->x, f);
    fe_mul(t1, P->y, Q->y, f);
    fe_mul(t2, P->z, Q->z, f);
    fe_add(t3, P->x, P->y, f);
    fe_add(t4, Q->x, Q->y, f);
    fe_mul(t3, t3, t4, f);
    fe_add(t4, t0, t1, f);
    fe_sub(t3, t3, t4, f);
    fe_add(t4, P->x, P->z, f);
    fe_add(t5, Q->x, Q->z, f);
    fe_mul(t4, t4, t5, f);
    fe_add(t5, t0, t2, f);
    fe_sub(t4, t4, t5, f);
    fe_add(t5, P->y, P->z, f);
    fe_add(X3, Q->y, Q->z, f);
    fe_mul(t5, t5, X3, f);
    fe_add(X3, t1, t2, f);
    fe_sub(t5, t5, X3, f);
    fe_mul(Z3, c->a, t4, f);
    fe_mul(X3, c->b3, t2, f);
    fe_add(Z3, X3, Z3, f);
    fe_sub(X3, t1, Z3, f);
    fe_add(Z3, t1, Z3, f);
    fe_mul(Y3, X3, Z3, f);
    fe_add(t1, t0, t0, f);
    fe_add(t1, t1, t0, f);
    fe_mul(t2, c->a, t2, f);
    fe_mul(t4, c->b3, t4, f);
    fe_add(t1, t1, t2, f);
    fe_sub(t2, t0, t2, f);
    fe_mul(t2, c->a, t2, f);
    fe_add(t4, t4, t2, f);
    fe_mul(t0, t1, t4, f);
    fe_add(Y3, Y3, t0, f);
    fe_mul(t0, t5, t4, f);
    fe_mul(X3, t3, X3, f);
    fe_sub(X3, X3, t0, f);
    fe_mul(t0, t3, t1, f);
    fe_mul(Z3, t5, Z3, f);
    fe_add(Z3, Z3, t0, f);
    proj_set(R, X3, Y3, Z3, f->n);
}

/* R = 2 P for every point (complete doubling of the same law). R may be P. */
void proj_double(Proj *R, const Proj *P, const PrimeCurve *c)
{
    const Field *f = &c->f;
    W t0[kMaxN], t1[kMaxN], t2[kMaxN], t3[kMaxN];
    W X3[kMaxN], Y3[kMaxN], Z3[kMaxN];
    fe_mul(t0, P->x, P->x, f);
    fe_mul(t1, P->y, P->y, f);
    fe_mul(t2, P->z, P->z, f);
    fe_mul(t3, P->x, P->y, f);
    fe_add(t3, t3, t3, f);
    fe_mul(Z3, P->x, P->z, f);
    fe_add(Z3, Z3, Z3, f);
    fe_mul(X3, c->a, Z3, f);
    fe_mul(Y3, c->b3, t2, f);
    fe_add(Y3, X3, Y3, f);
    fe_sub(X3, t1, Y3, f);
    fe_add(Y3, t1, Y3, f);
    fe_mul(Y3, X3, Y3, f);
    fe_mul(X3, t3, X3, f);
    fe_mul(Z3, c->b3, Z3, f);
    fe_mul(t2, c->a, t2, f);
    fe_sub(t3, t0, t2, f);
    fe_mul(t3, c->a, t3, f);
    fe_add(t3, t3, Z3, f);
    fe_add(Z3, t0, t0, f);
    fe_add(t0, Z3, t0, f);
    fe_add(t0, t0, t2, f);
    fe_mul(t0, t0, t3, f);
    fe_add(Y3, Y3, t0, f);
    fe_mul(t2, P->y, P->z, f);
    fe_add(t2, t2, t2, f);
    fe_mul(t0, t2, t3, f);
    fe_sub(X3, X3, t0, f);
    fe_mul(Z3, t2, t1, f);
    fe_add(Z3, Z3, Z3, f);
    fe_add(Z3, Z3, Z3, f);
    proj_set(R, X3, Y3, Z3, f->n);
}

void point_add(Proj *R, const Proj *P, const Proj *Q, const PrimeCurve *c)
{
    if (c->a_minus_3)
        proj_add_minus_3(R, P, Q, c);
    else
        proj_add(R, P, Q, c);
}

void point_double(Proj *R, const Proj *P, const PrimeCurve *c)
{
    if (c->a_minus_3)
        proj_double_minus_3(R, P, c);
    else
        proj_double(R, P, c);
}

/* out = table[index], every entry read */
void proj_select(Proj *out, const Proj *table, int count, W index, int n)
{
    memset(out, 0, sizeof *out);
    for (int e = 0; e < count; e++) {
        const W mask = zero_mask((W)e ^ index);
        cmov(out->x, table[e].x, mask, n);
        cmov(out->y, table[e].y, mask, n);
        cmov(out->z, table[e].z, mask, n);
    }
}

/* A curve number: the group's own, or the named curve's constant. */
int curve_number(W *r, const R_BN *given, const R_EC_CONST *(*named)(const R_EC_CURVE_DESC *), R_EC_GROUP *group,
                 const Field *f)
{
    if (given != nullptr) {
        fe_import(r, given, f);
        return 0;
    }
    if (group->curve == nullptr)
        return R_EC_ERR_BAD_VALUE;
    const R_EC_CONST *c = named(group->curve);
    if (c == nullptr)
        return R_EC_ERR_BAD_VALUE;
    R_BN v;
    r_bn_init(&v, group->memory);
    int rc = r_bn_from_bytes(&v, c->data, c->len, &group->work);
    if (rc == 0)
        fe_import(r, &v, f);
    r_bn_free(&v, 0);
    return rc;
}

int prime_curve_init(PrimeCurve *c, R_EC_GROUP *group)
{
    int rc = field_init(&c->f, group);
    if (rc != 0)
        return rc;
    const Field *f = &c->f;
    c->a_minus_3 = group->a == nullptr;
    if (group->a != nullptr) {
        fe_import(c->a, group->a, f);
    } else {
        /* no coefficient stored: a = -3 */
        W three[kMaxN] = {}, zero[kMaxN] = {};
        fe_add(three, f->one, f->one, f);
        fe_add(three, three, f->one, f);
        fe_sub(c->a, zero, three, f);
    }
    rc = curve_number(c->b, group->b, r_ec_curve_get_b, group, f);
    if (rc != 0)
        return rc;
    fe_add(c->b3, c->b, c->b, f);
    fe_add(c->b3, c->b3, c->b, f);
    return 0;
}

using Output = RI_EC_CT_RESULT;

/* The affine x and y of A in canonical words, the infinity mask (Z = 0) and
 * the broken mask added to the output's: (0 : 0 : 0) only comes of an
 * exceptional pair, possible on curves of even order, and is reported,
 * never taken as infinity. */
void affine_output(Output *out, const Proj *A, const Field *f)
{
    const int n = f->n;
    W zi[kMaxN], x[kMaxN], y[kMaxN], z[kMaxN];
    f->out(x, A->x, f);
    f->out(y, A->y, f);
    f->out(z, A->z, f);
    out->broken |= words_zero_mask(x, n) & words_zero_mask(y, n) & words_zero_mask(z, n);
    fe_invert(zi, A->z, f);
    fe_mul(x, A->x, zi, f);
    fe_mul(y, A->y, zi, f);
    f->out(out->x, x, f);
    f->out(out->y, y, f);
    out->infinity = words_zero_mask(z, n);
    r_mem_cleanse(zi, sizeof zi);
}

/* Jacobian doubling on a curve with a = -3 (x = X / Z^2, y = Y / Z^3):
 * 3 products and 5 squares against the 13 products of the complete
 * doubling. A point at infinity (Z = 0, X and Y not 0) stays one, and no
 * other point has Z3 = 2 Y Z = 0 on a curve of odd order. */
void jac_double_minus_3(W *X, W *Y, W *Z, const Field *f)
{
    W delta[kMaxN], gamma[kMaxN], beta[kMaxN], alpha[kMaxN], t[kMaxN], u[kMaxN];
    fe_mul(delta, Z, Z, f);
    fe_mul(gamma, Y, Y, f);
    fe_mul(beta, X, gamma, f);
    /* alpha = 3 (X - delta)(X + delta) */
    fe_sub(t, X, delta, f);
    fe_add(u, X, delta, f);
    fe_mul(alpha, t, u, f);
    fe_add(t, alpha, alpha, f);
    fe_add(alpha, t, alpha, f);
    /* Z3 = (Y + Z)^2 - gamma - delta */
    fe_add(t, Y, Z, f);
    fe_mul(t, t, t, f);
    fe_sub(t, t, gamma, f);
    fe_sub(Z, t, delta, f);
    /* X3 = alpha^2 - 8 beta */
    fe_add(beta, beta, beta, f);
    fe_add(beta, beta, beta, f);
    fe_add(u, beta, beta, f);
    fe_mul(X, alpha, alpha, f);
    fe_sub(X, X, u, f);
    /* Y3 = alpha (4 beta - X3) - 8 gamma^2 */
    fe_sub(t, beta, X, f);
    fe_mul(t, alpha, t, f);
    fe_mul(gamma, gamma, gamma, f);
    fe_add(gamma, gamma, gamma, f);
    fe_add(gamma, gamma, gamma, f);
    fe_add(gamma, gamma, gamma, f);
    fe_sub(Y, t, gamma, f);
}

/* A = 2^count A for A in homogeneous coordinates (x = X / Z, y = Y / Z),
 * the doublings made in Jacobian ones: (X Z, Y Z^2, Z) there, (X Z, Y, Z^3)
 * back. The point at infinity (0 : Y : 0) would become (0, 0, 0); it is
 * given (1, 1, 0) by a mask instead. */
void doublings_minus_3(Proj *A, int count, const Field *f)
{
    const int n = f->n;
    W X[kMaxN], Y[kMaxN], Z[kMaxN], zz[kMaxN], z[kMaxN];
    f->out(z, A->z, f);
    const W at_infinity = words_zero_mask(z, n);
    fe_mul(zz, A->z, A->z, f);
    fe_mul(X, A->x, A->z, f);
    fe_mul(Y, A->y, zz, f);
    memcpy(Z, A->z, sizeof(W) * (size_t)n);
    cmov(X, f->one, at_infinity, n);
    cmov(Y, f->one, at_infinity, n);
    for (int i = 0; i < count; i++)
        jac_double_minus_3(X, Y, Z, f);
    fe_mul(zz, Z, Z, f);
    fe_mul(A->z, zz, Z, f);
    fe_mul(A->x, X, Z, f);
    memcpy(A->y, Y, sizeof(W) * (size_t)n);
}

int prime_mul(Output *out, const W *k, int kbits, const R_EC_POINT *P, R_EC_GROUP *group)
{
    PrimeCurve c;
    int rc = prime_curve_init(&c, group);
    if (rc != 0)
        return rc;
    const Field *f = &c.f;
    const int n = f->n;
    const size_t len = sizeof(W) * (size_t)n;
    void *mem = nullptr;
    rc = ri_bn_alloc(&mem, sizeof(Proj) * (kEntries + 2), group->memory, 1);
    if (rc != 0)
        return rc;
    Proj *T = static_cast<Proj *>(mem);
    Proj *acc = &T[kEntries], *add = &T[kEntries + 1];
    /* T[0] = infinity, T[i] = i P */
    memcpy(T[0].y, f->one, len);
    fe_import(T[1].x, &P->x, f);
    fe_import(T[1].y, &P->y, f);
    memcpy(T[1].z, f->one, len);
    for (int i = 2; i < kEntries; i++)
        point_add(&T[i], &T[i - 1], &T[1], &c);
    const int windows = kbits / kWindow;
    for (int j = windows - 1; j >= 0; j--) {
        const W digit = (k[(j * kWindow) / 64] >> ((j * kWindow) % 64)) & (kEntries - 1);
        if (j == windows - 1) {
            proj_select(acc, T, kEntries, digit, n);
            continue;
        }
        if (c.a_minus_3) {
            doublings_minus_3(acc, kWindow, f);
        } else {
            for (int d = 0; d < kWindow; d++)
                point_double(acc, acc, &c);
        }
        proj_select(add, T, kEntries, digit, n);
        point_add(acc, acc, add, &c);
    }
    affine_output(out, acc, f);
    r_mem_cleanse(T, sizeof(Proj) * (kEntries + 2));
    ri_bn_free(T, group->memory);
    return 0;
}

/* ---- binary curves: the x-only ladder ---- */

/* (X1 : Z1) = x(Q1 + Q2) from x(Q2 - Q1) = x */
void ladder_add(W *X1, W *Z1, const W *X2, const W *Z2, const W *x, const Field *f)
{
    W u[kMaxN], v[kMaxN], s[kMaxN];
    fe_mul(u, X1, Z2, f);
    fe_mul(v, X2, Z1, f);
    fe_add(s, u, v, f);
    fe_mul(Z1, s, s, f);
    fe_mul(u, u, v, f);
    fe_mul(X1, x, Z1, f);
    fe_add(X1, X1, u, f);
}

/* (X : Z) = x(2 Q) */
void ladder_double(W *X, W *Z, const W *b, const Field *f)
{
    W x2[kMaxN], z2[kMaxN], t[kMaxN];
    fe_mul(x2, X, X, f);
    fe_mul(z2, Z, Z, f);
    fe_mul(Z, x2, z2, f);
    fe_mul(x2, x2, x2, f);
    fe_mul(z2, z2, z2, f);
    fe_mul(t, b, z2, f);
    fe_add(X, x2, t, f);
}

int binary_mul(Output *out, const W *k, int kbits, const R_EC_POINT *P, R_EC_GROUP *group)
{
    Field f;
    int rc = field_init(&f, group);
    if (rc != 0)
        return rc;
    const int n = f.n;
    const size_t len = sizeof(W) * (size_t)n;
    W b[kMaxN];
    rc = curve_number(b, group->b, r_ec_curve_get_b, group, &f);
    if (rc != 0)
        return rc;
    W x[kMaxN], y[kMaxN];
    fe_import(x, &P->x, &f);
    fe_import(y, &P->y, &f);
    if (words_zero_mask(x, n) != 0) {
        /* P of order two (public): k P is P for odd k, else infinity */
        memcpy(out->x, x, len);
        memcpy(out->y, y, len);
        out->infinity = (k[0] & 1) - 1;
        out->broken = 0;
        return 0;
    }
    /* (X1 : Z1) = x(m P), (X2 : Z2) = x((m + 1) P) over the scalar's top bits m */
    W X1[kMaxN] = {1}, Z1[kMaxN] = {}, X2[kMaxN], Z2[kMaxN] = {1};
    memcpy(X2, x, len);
    for (int i = kbits - 1; i >= 0; i--) {
        const W mask = 0 - ((k[i / 64] >> (i % 64)) & 1);
        cswap(X1, X2, mask, n);
        cswap(Z1, Z2, mask, n);
        ladder_add(X2, Z2, X1, Z1, x, &f);
        ladder_double(X1, Z1, b, &f);
        cswap(X1, X2, mask, n);
        cswap(Z1, Z2, mask, n);
    }
    /* y of k P from x, y of P and both ladder points:
     * y_k = (x_k + x) [(X1 + x Z1)(X2 + x Z2) + (x^2 + y) Z1 Z2] / (x Z1 Z2) + y */
    W t1[kMaxN], t2[kMaxN], t3[kMaxN], t4[kMaxN], inv[kMaxN], xk[kMaxN], yk[kMaxN];
    fe_mul(t1, Z1, Z2, &f);
    fe_mul(t2, x, t1, &f);
    fe_invert(inv, t2, &f); /* 1 / (x Z1 Z2) */
    fe_mul(t2, inv, Z2, &f);
    fe_mul(t2, t2, x, &f);
    fe_mul(xk, X1, t2, &f); /* X1 / Z1 */
    fe_mul(t2, x, Z1, &f);
    fe_add(t2, t2, X1, &f);
    fe_mul(t3, x, Z2, &f);
    fe_add(t3, t3, X2, &f);
    fe_mul(t2, t2, t3, &f);
    fe_mul(t3, x, x, &f);
    fe_add(t3, t3, y, &f);
    fe_mul(t3, t3, t1, &f);
    fe_add(t2, t2, t3, &f);
    fe_add(t4, xk, x, &f);
    fe_mul(t2, t2, t4, &f);
    fe_mul(t2, t2, inv, &f);
    fe_add(yk, t2, y, &f);
    /* (k + 1) P at infinity: k P = -P = (x, x + y) */
    const W minus_p = words_zero_mask(Z2, n);
    W neg_y[kMaxN];
    fe_add(neg_y, x, y, &f);
    cmov(xk, x, minus_p, n);
    cmov(yk, neg_y, minus_p, n);
    memcpy(out->x, xk, len);
    memcpy(out->y, yk, len);
    out->infinity = words_zero_mask(Z1, n);
    out->broken = 0;
    r_mem_cleanse(X1, sizeof X1);
    r_mem_cleanse(Z1, sizeof Z1);
    r_mem_cleanse(X2, sizeof X2);
    r_mem_cleanse(Z2, sizeof Z2);
    return 0;
}

void store(R_BN *r, const W *w, int n, R_BN_CTX *ctx)
{
    if (r_bn_expand(r, n, ctx) != 0)
        return;
    memcpy(r->d, w, sizeof(W) * (size_t)n);
    r->top = n;
    r->neg = 0;
    ri_bn_trim(r);
}

/* ---- generator tables: buckets in fixed words ---- */

/* The curve of a table product: prime curves add with the complete
 * formulas above; binary curves with the homogeneous ones below. */
struct TableCurve {
    PrimeCurve pc; /* pc.f is the field of either kind */
    W a[kMaxN];    /* binary curves: the coefficient a */
};

void proj_infinity(Proj *R, const Field *f)
{
    memset(R, 0, sizeof *R);
    memcpy(R->y, f->one, sizeof(W) * (size_t)f->n);
}

void proj_cmov(Proj *R, const Proj *P, W mask, int n)
{
    cmov(R->x, P->x, mask, n);
    cmov(R->y, P->y, mask, n);
    cmov(R->z, P->z, mask, n);
}

/* R = 2 P on y^2 + x y = x^3 + a x^2 + b, x = X / Z and y = Y / Z, for P
 * finite with x != 0: with N = X^2 + Y Z, D = X Z, F = N^2 + N D + a D^2,
 * 2P = (D F : X^5 Z + (N + D) F : D^3). Z = 0 comes of the other cases. */
void bin_double(Proj *R, const Proj *P, const TableCurve *c)
{
    const Field *f = &c->pc.f;
    W N[kMaxN], D[kMaxN], F[kMaxN], t[kMaxN], X2[kMaxN];
    fe_mul(X2, P->x, P->x, f);
    fe_mul(t, P->y, P->z, f);
    fe_add(N, X2, t, f);
    fe_mul(D, P->x, P->z, f);
    fe_mul(F, N, N, f);
    fe_mul(t, N, D, f);
    fe_add(F, F, t, f);
    fe_mul(t, D, D, f);
    fe_mul(t, t, c->a, f);
    fe_add(F, F, t, f);
    W X3[kMaxN], Y3[kMaxN], Z3[kMaxN];
    fe_mul(X3, D, F, f);
    fe_mul(Z3, D, D, f);
    fe_mul(Z3, Z3, D, f);
    fe_mul(Y3, X2, X2, f);
    fe_mul(Y3, Y3, P->x, f);
    fe_mul(Y3, Y3, P->z, f);
    fe_add(t, N, D, f);
    fe_mul(t, t, F, f);
    fe_add(Y3, Y3, t, f);
    proj_set(R, X3, Y3, Z3, f->n);
}

/* R = P + Q for every pair on a binary curve. The sum of distinct x:
 * A = Y1 Z2 + Y2 Z1, B = X1 Z2 + X2 Z1, E = Z1 Z2 (A^2 + A B + a B^2) + B^3,
 * R = (B E : (A + B) E + B^2 Z2 (A X1 + B Y1) : B^3 Z1 Z2). Equal points,
 * inverse points and infinity (Z = 0) replace it by masks. R may be P or Q. */
void bin_add(Proj *R, const Proj *P, const Proj *Q, const TableCurve *c)
{
    const Field *f = &c->pc.f;
    const int n = f->n;
    W A[kMaxN], B[kMaxN], E[kMaxN], Zp[kMaxN], t[kMaxN], u[kMaxN];
    fe_mul(A, P->y, Q->z, f);
    fe_mul(t, Q->y, P->z, f);
    fe_add(A, A, t, f);
    fe_mul(B, P->x, Q->z, f);
    fe_mul(t, Q->x, P->z, f);
    fe_add(B, B, t, f);
    fe_mul(Zp, P->z, Q->z, f);
    fe_mul(E, A, A, f);
    fe_mul(t, A, B, f);
    fe_add(E, E, t, f);
    W B2[kMaxN], B3[kMaxN];
    fe_mul(B2, B, B, f);
    fe_mul(B3, B2, B, f);
    fe_mul(t, B2, c->a, f);
    fe_add(E, E, t, f);
    fe_mul(E, E, Zp, f);
    fe_add(E, E, B3, f);
    Proj S, Dbl;
    fe_mul(S.x, B, E, f);
    fe_mul(S.z, B3, Zp, f);
    fe_mul(t, A, P->x, f);
    fe_mul(u, B, P->y, f);
    fe_add(t, t, u, f);
    fe_mul(t, t, B2, f);
    fe_mul(t, t, Q->z, f);
    fe_add(u, A, B, f);
    fe_mul(u, u, E, f);
    fe_add(S.y, u, t, f);
    bin_double(&Dbl, P, c);
    Proj inf;
    proj_infinity(&inf, f);
    const W p_inf = words_zero_mask(P->z, n), q_inf = words_zero_mask(Q->z, n);
    const W same_x = words_zero_mask(B, n) & ~p_inf & ~q_inf;
    const W same_y = words_zero_mask(A, n);
    proj_cmov(&S, &Dbl, same_x & same_y, n);
    proj_cmov(&S, &inf, same_x & ~same_y, n);
    proj_cmov(&S, P, q_inf, n);
    proj_cmov(&S, Q, p_inf & ~q_inf, n);
    /* a doubled point of order two comes out as (0 : 0 : 0) */
    proj_cmov(&S, &inf, words_zero_mask(S.z, n), n);
    *R = S;
}

void table_add(Proj *R, const Proj *P, const Proj *Q, const TableCurve *c)
{
    if (c->pc.f.binary)
        bin_add(R, P, Q, c);
    else
        point_add(R, P, Q, &c->pc);
}

int table_curve_init(TableCurve *c, R_EC_GROUP *group)
{
    if (group->method->field_type != R_EC_FIELD_BINARY)
        return prime_curve_init(&c->pc, group);
    int rc = field_init(&c->pc.f, group);
    if (rc == 0)
        rc = curve_number(c->a, group->a, r_ec_curve_get_a, group, &c->pc.f);
    return rc;
}

/* The n words of a big-endian coordinate of len octets. */
void words_from_bytes(W *r, const unsigned char *in, int len, int n)
{
    memset(r, 0, sizeof(W) * (size_t)n);
    for (int i = 0; i < len && i < 8 * n; i++)
        r[i / 8] |= (W)in[len - 1 - i] << (8 * (i % 8));
}

/* E = the entry at bytes, negated under the mask. Projective entries are
 * Jacobian (x = X / Z^2, y = Y / Z^3) and become (X Z : Y : Z^3). */
void load_entry(Proj *E, const unsigned char *bytes, W negate, const R_EC_FIXED_BASE *fb, const TableCurve *c)
{
    const Field *f = &c->pc.f;
    const int n = f->n, len = fb->coord_bytes;
    W t[kMaxN];
    words_from_bytes(t, bytes, len, n);
    f->in(E->x, t, f);
    words_from_bytes(t, bytes + len, len, n);
    f->in(E->y, t, f);
    if (fb->projective) {
        words_from_bytes(t, bytes + 2 * len, len, n);
        f->in(E->z, t, f);
        fe_mul(E->x, E->x, E->z, f);
        fe_mul(t, E->z, E->z, f);
        fe_mul(E->z, t, E->z, f);
    } else {
        memcpy(E->z, f->one, sizeof(W) * (size_t)n);
    }
    W neg[kMaxN];
    if (f->binary) {
        fe_add(neg, E->x, E->y, f);
    } else {
        const W zero[kMaxN] = {};
        fe_sub(neg, zero, E->y, f);
    }
    cmov(E->y, neg, negate, n);
}

/* Largest table bound and entry: kind 21; three coordinates of the widest field. */
constexpr int kMaxBound = 21;
constexpr int kMaxEntryBytes = 3 * 8 * kMaxN;

/* The buckets of the recoded digits and their weighted sum, all in fixed
 * words. Each digit reads every entry of its column and every bucket, adds
 * once, and writes every bucket back under masks; the zero digit adds into
 * a copy of infinity that no bucket takes. */
int table_sum(Output *out, const R_EC_FIXED_BASE *fb, R_EC_GROUP *group)
{
    TableCurve c;
    int rc = table_curve_init(&c, group);
    if (rc != 0)
        return rc;
    const int K = fb->kind, n = c.pc.f.n;
    if (K < 1 || K > kMaxBound || fb->entry_bytes > kMaxEntryBytes)
        return R_EC_ERR_UNUSABLE;
    const Field *f = &c.pc.f;
    const size_t count = (size_t)K + 5;
    void *mem = nullptr;
    rc = ri_bn_alloc(&mem, sizeof(Proj) * count, group->memory, 1);
    if (rc != 0)
        return rc;
    Proj *B = static_cast<Proj *>(mem); /* B[1 .. K]; B[0] unused */
    Proj *E = &B[K + 1], *T = &B[K + 2], *S = &B[K + 3], *U = &B[K + 4];
    for (int j = 0; j <= K; j++)
        proj_infinity(&B[j], f);
    unsigned char entry[kMaxEntryBytes];
    const size_t entry_len = (size_t)fb->entry_bytes;
    for (int i = 0; i < fb->digit_count; i++) {
        const R_EC_DIGIT *d = &fb->digits[i];
        const unsigned char *column = fb->data + 2 + (size_t)i * (size_t)fb->column_bytes;
        memset(entry, 0, entry_len);
        for (int e = 0; e < fb->entries; e++) {
            const unsigned char *at = column + (size_t)e * entry_len;
            const unsigned char m = (unsigned char)zero_mask((W)(uintptr_t)at ^ (W)(uintptr_t)d->entry);
            for (size_t b = 0; b < entry_len; b++)
                entry[b] |= at[b] & m;
        }
        load_entry(E, entry, (W)(int64_t)(d->sign >> 31), fb, &c);
        const W magnitude = (W)(uint32_t)d->magnitude;
        proj_infinity(T, f);
        for (int j = 1; j <= K; j++)
            proj_cmov(T, &B[j], zero_mask((W)j ^ magnitude), n);
        table_add(T, T, E, &c);
        for (int j = 1; j <= K; j++)
            proj_cmov(&B[j], T, zero_mask((W)j ^ magnitude), n);
    }
    /* the sum of j B_j: U runs through B_K + ... + B_j, S adds every U */
    proj_infinity(S, f);
    proj_infinity(U, f);
    for (int j = K; j >= 1; j--) {
        table_add(U, U, &B[j], &c);
        table_add(S, S, U, &c);
    }
    affine_output(out, S, f);
    r_mem_cleanse(B, sizeof(Proj) * count);
    r_mem_cleanse(entry, sizeof entry);
    ri_bn_free(B, group->memory);
    return 0;
}

/* The fixed-length field code takes the group's field. */
bool field_served(const R_EC_GROUP *group)
{
    if (group->method == nullptr)
        return false;
    if (group->method->field_type == R_EC_FIELD_BINARY)
        return group->words <= kMaxN && group->b != nullptr;
    const int bits = r_bn_bit_length(&group->modulus);
    return bits >= 2 && bits <= 64 * kMaxN && (group->b != nullptr || group->curve != nullptr);
}

}  // namespace

extern "C" {

int ri_ec_ct_table_serves(const R_EC_GROUP *group)
{
    const R_EC_FIXED_BASE *fb = group->fixed_base;
    if (fb == nullptr || (group->flags & R_EC_GROUP_FLAG_MONT_PASS) || !field_served(group))
        return 0;
    return group->method->field_type != R_EC_FIELD_BINARY || !fb->projective;
}

int ri_ec_ct_table_mul_words(RI_EC_CT_RESULT *out, const R_BN *k, R_EC_GROUP *group)
{
    memset(out, 0, sizeof *out);
    if (group->status != 0)
        return group->status;
    R_EC_FIXED_BASE *fb = group->fixed_base;
    if (fb == nullptr)
        return R_EC_ERR_NO_ROUTINE;
    R_BN_WORD too_long = 0;
    int rc = ri_ec_fixed_base_recode_ct(fb, k, &too_long);
    if (rc == 0)
        rc = table_sum(out, fb, group);
    out->broken |= too_long;
    return rc;
}

int ri_ec_ct_table_mul(R_EC_POINT *R, const R_BN *k, R_EC_GROUP *group)
{
    R_BN_CTX *ctx = &group->work;
    RI_EC_CT_RESULT out;
    int rc = ri_ec_ct_table_mul_words(&out, k, group);
    r_bn_set_word(&R->x, 0, ctx);
    r_bn_set_word(&R->y, 0, ctx);
    r_bn_set_word(&R->z, 1, ctx);
    R->infinity = 1;
    /* the product is the caller's result: from here on it may steer branches */
    if (rc == 0 && out.broken != 0)
        rc = R_EC_ERR_UNUSABLE;
    if (rc == 0 && out.infinity == 0) {
        const int n = group->method->field_type == R_EC_FIELD_BINARY ? group->words
                                                                     : (r_bn_bit_length(&group->modulus) + 63) / 64;
        store(&R->x, out.x, n, ctx);
        store(&R->y, out.y, n, ctx);
        R->infinity = 0;
        rc = ctx->status;
        if (rc == 0)
            rc = group->method->point_import(R, R, group);
    }
    r_mem_cleanse(&out, sizeof out);
    if (rc != 0 && group->status == 0)
        group->status = rc;
    return rc != 0 ? rc : group->status;
}

int ri_ec_ct_applies(const R_EC_POINT *P, const R_EC_GROUP *group)
{
    if (P == nullptr || P->infinity || group->method == nullptr || group->method == ri_impl_nist_p256_asm_x64())
        return 0;
    return field_served(group);
}

int ri_ec_ct_mul_words(RI_EC_CT_RESULT *out, const R_BN *k, const R_EC_POINT *P, R_EC_GROUP *group)
{
    if (group->status != 0)
        return group->status;
    memset(out, 0, sizeof *out);
    /* P is public: a projective P is made affine the usual way first */
    R_EC_POINT affine;
    r_ec_point_init(&affine, group->memory);
    int rc = r_ec_point_copy(&affine, P, group);
    if (rc == 0 && !ri_ec_is_one(&affine.z))
        rc = group->method->point_make_affine(&affine, group);
    /* the digit count follows the field and the scalar's word count, never
     * its value: bits + 2 digits, or all of a longer scalar's words */
    int kbits = (group->bits + 2 + kWindow - 1) / kWindow * kWindow;
    if (64 * k->top > kbits)
        kbits = 64 * k->top;
    const int kwords = (kbits + 63) / 64;
    W *kw = nullptr;
    if (rc == 0)
        rc = scalar_words(&kw, k, kwords, group->memory);
    if (rc == 0 && affine.infinity)
        out->infinity = ~(W)0;
    else if (rc == 0 && group->method->field_type == R_EC_FIELD_BINARY)
        rc = binary_mul(out, kw, kbits, &affine, group);
    else if (rc == 0)
        rc = prime_mul(out, kw, kbits, &affine, group);
    if (kw != nullptr)
        free_words(kw, kwords, group->memory);
    r_ec_point_free(&affine, 0);
    return rc;
}

int ri_ec_ct_mul(R_EC_POINT *R, const R_BN *k, const R_EC_POINT *P, R_EC_GROUP *group)
{
    R_BN_CTX *ctx = &group->work;
    RI_EC_CT_RESULT out;
    int rc = ri_ec_ct_mul_words(&out, k, P, group);
    /* the product is the caller's result: from here on it may steer branches */
    if (rc == 0 && out.broken != 0)
        rc = R_EC_ERR_UNUSABLE;
    if (rc == 0) {
        const int n = group->method->field_type == R_EC_FIELD_BINARY ? group->words
                                                                     : (r_bn_bit_length(&group->modulus) + 63) / 64;
        if (out.infinity != 0) {
            r_bn_set_word(&R->x, 0, ctx);
            r_bn_set_word(&R->y, 0, ctx);
            R->infinity = 1;
        } else {
            store(&R->x, out.x, n, ctx);
            store(&R->y, out.y, n, ctx);
            R->infinity = 0;
        }
        r_bn_set_word(&R->z, 1, ctx);
        rc = ctx->status;
    }
    r_mem_cleanse(&out, sizeof out);
    return rc;
}

int ri_ec_ct_field_op(R_EC_GROUP *group, int op, R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b)
{
    Field f;
    int rc = field_init(&f, group);
    if (rc != 0)
        return rc;
    const size_t len = sizeof(W) * (size_t)f.n;
    W x[kMaxN], y[kMaxN], t[kMaxN];
    f.in(x, a, &f);
    f.in(y, b, &f);
    switch (op) {
    case RI_EC_CT_FIELD_MUL: fe_mul(t, x, y, &f); break;
    case RI_EC_CT_FIELD_SQR: fe_mul(t, x, x, &f); break;
    case RI_EC_CT_FIELD_ADD: fe_add(t, x, y, &f); break;
    case RI_EC_CT_FIELD_SUB: fe_sub(t, x, y, &f); break;
    case RI_EC_CT_FIELD_INV: fe_invert(t, x, &f); break;
    case RI_EC_CT_FIELD_CHAIN:
        /* the sums and differences of the point formulas, fed back into
         * products without a canonical form in between */
        memcpy(t, x, len);
        for (int i = 0; i < RI_EC_CT_CHAIN_ROUNDS; i++) {
            W u[kMaxN], v[kMaxN];
            fe_sub(u, t, y, &f);
            fe_add(v, u, u, &f);
            fe_add(v, v, u, &f);
            fe_sub(u, y, v, &f);
            fe_mul(t, u, v, &f);
            fe_mul(t, t, t, &f);
            fe_sub(t, t, x, &f);
        }
        break;
    default: return R_EC_ERR_BAD_VALUE;
    }
    f.out(r, t, &f);
    return 0;
}

}  // extern "C"
