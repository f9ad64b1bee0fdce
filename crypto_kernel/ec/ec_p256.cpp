/*
 * P-256 on a fixed four-word field: Montgomery arithmetic modulo
 * p = 2^256 - 2^224 + 2^192 + 2^96 - 1 (p = -1 mod 2^64, so the Montgomery
 * factor of each reduction step is the low word itself), Jacobian point
 * formulas for a = -3, and the two scalar multiplications the curve code
 * needs: k * G on a table of signed multiples of G per 6-bit window (one
 * mixed addition per window, no doublings), and k * P on a window of P's
 * odd multiples with the regular odd-digit recoding.
 *
 * The field products come in two forms chosen at run time: MULX
 * with the ADCX/ADOX carry chains where the processor has BMI2 and ADX, and
 * portable 64-bit code with 128-bit products, each the other's twin.
 * Inverses (Z back to affine, the signing nonce modulo n) run on the
 * fixed-count division steps of ec_modinv; exponentiation chains stay
 * beside them as the twins they are checked against.
 *
 * Secret scalars reach neither a branch nor a memory index: digits are
 * recoded arithmetically, table entries are read by masked scans over the
 * whole row, and the special cases of the addition (an input at infinity,
 * equal inputs) are resolved by masked selection among computed results.
 */
#include "crypto_kernel/ec/ec_p256.h"

#include <string.h>
#include <x86intrin.h>

#include <atomic>

#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/core/r_ct.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/ec/ec_modinv.h"

/* gcc's straight-line vectorizer turns the masked selections of four words
 * into vector stores and reloads of the scalar results, which stall on
 * their store forwarding in every field operation: kept scalar here. */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-slp-vectorize")
#endif

namespace {

typedef unsigned __int128 u128;
typedef R_BN_WORD W;

const W kP[4] = {0xFFFFFFFFFFFFFFFFULL, 0x00000000FFFFFFFFULL, 0x0000000000000000ULL, 0xFFFFFFFF00000001ULL};
/* 2^512 mod p: multiplying by it enters Montgomery form. */
const W kR2[4] = {0x0000000000000003ULL, 0xFFFFFFFBFFFFFFFFULL, 0xFFFFFFFFFFFFFFFEULL, 0x00000004FFFFFFFDULL};
/* 2^256 mod p: one in Montgomery form. */
const W kOne[4] = {0x0000000000000001ULL, 0xFFFFFFFF00000000ULL, 0xFFFFFFFFFFFFFFFFULL, 0x00000000FFFFFFFEULL};

#define RI_P256_INLINE inline __attribute__((always_inline))

/* r = t - p when t (with its fifth word hi, 0 or 1) is at least p, else t. */
RI_P256_INLINE void reduce_once(W r[4], const W t[4], W hi)
{
    unsigned long long d0, d1, d2, d3, junk;
    unsigned char b = _subborrow_u64(0, t[0], kP[0], &d0);
    b = _subborrow_u64(b, t[1], kP[1], &d1);
    b = _subborrow_u64(b, t[2], kP[2], &d2);
    b = _subborrow_u64(b, t[3], kP[3], &d3);
    b = _subborrow_u64(b, hi, 0, &junk);
    /* a borrow out of the fifth word: t was below p and is the answer */
    const W mask = (W)0 - (W)b;
    r[0] = (t[0] & mask) | (d0 & ~mask);
    r[1] = (t[1] & mask) | (d1 & ~mask);
    r[2] = (t[2] & mask) | (d2 & ~mask);
    r[3] = (t[3] & mask) | (d3 & ~mask);
}

/* c0..c4 += a * bi, the carry out of c4 in c5: one row of a product. */
RI_P256_INLINE void add_row(unsigned long long &c0, unsigned long long &c1, unsigned long long &c2,
                            unsigned long long &c3, unsigned long long &c4, unsigned long long &c5, const W a[4], W bi)
{
    const u128 p0 = (u128)a[0] * bi, p1 = (u128)a[1] * bi, p2 = (u128)a[2] * bi, p3 = (u128)a[3] * bi;
    unsigned long long r0 = (W)p0, r1, r2, r3, r4;
    unsigned char c = _addcarry_u64(0, (W)p1, (W)(p0 >> 64), &r1);
    c = _addcarry_u64(c, (W)p2, (W)(p1 >> 64), &r2);
    c = _addcarry_u64(c, (W)p3, (W)(p2 >> 64), &r3);
    (void)_addcarry_u64(c, 0, (W)(p3 >> 64), &r4);
    c = _addcarry_u64(0, c0, r0, &c0);
    c = _addcarry_u64(c, c1, r1, &c1);
    c = _addcarry_u64(c, c2, r2, &c2);
    c = _addcarry_u64(c, c3, r3, &c3);
    c = _addcarry_u64(c, c4, r4, &c4);
    c5 = c;
}

/* One reduction step's end: (c1..c4, c5) + (s1..s4) with the carry in,
 * moved down one word into c0..c4 (the low word is zero by construction). */
RI_P256_INLINE void reduce_step(unsigned long long &c0, unsigned long long &c1, unsigned long long &c2,
                                unsigned long long &c3, unsigned long long &c4, unsigned long long c5,
                                unsigned char carry, W s1, W s2, W s3, W s4)
{
    unsigned long long w1, w2, w3, w4, w5;
    unsigned char c = _addcarry_u64(carry, c1, s1, &w1);
    c = _addcarry_u64(c, c2, s2, &w2);
    c = _addcarry_u64(c, c3, s3, &w3);
    c = _addcarry_u64(c, c4, s4, &w4);
    (void)_addcarry_u64(c, c5, 0, &w5);
    c0 = w1;
    c1 = w2;
    c2 = w3;
    c3 = w4;
    c4 = w5;
}

/*
 * Interleaved Montgomery product, one row of a times b[i] and one reduction
 * step per word, each a plain carry chain. With m the low word of the
 * running sum: low word + m p[0] = m 2^64, and m + m p[1] = m 2^32, so a
 * step needs one full product (m p[3]).
 */
RI_P256_INLINE void fe_mul_portable(W r[4], const W a[4], const W b[4])
{
    unsigned long long c0 = 0, c1 = 0, c2 = 0, c3 = 0, c4 = 0, c5 = 0;
    for (int i = 0; i < 4; i++) {
        add_row(c0, c1, c2, c3, c4, c5, a, b[i]);
        /* reduction step */
        const W m = c0;
        const u128 mp3 = (u128)m * kP[3];
        reduce_step(c0, c1, c2, c3, c4, c5, 0, m << 32, m >> 32, (W)mp3, (W)(mp3 >> 64));
    }
    const W t[4] = {c0, c1, c2, c3};
    reduce_once(r, t, c4);
}

/* Square: the six cross products once, doubled, the four squares added,
 * then four reduction steps as in the product. */
RI_P256_INLINE void fe_sqr_portable(W r[4], const W a[4])
{
    unsigned long long t[8];
    const u128 p01 = (u128)a[0] * a[1], p02 = (u128)a[0] * a[2], p03 = (u128)a[0] * a[3];
    const u128 p12 = (u128)a[1] * a[2], p13 = (u128)a[1] * a[3], p23 = (u128)a[2] * a[3];
    unsigned long long u4, u5, x;
    t[1] = (W)p01;
    unsigned char c = _addcarry_u64(0, (W)(p01 >> 64), (W)p02, &t[2]);
    c = _addcarry_u64(c, (W)(p02 >> 64), (W)p03, &t[3]);
    (void)_addcarry_u64(c, (W)(p03 >> 64), 0, &t[4]);
    c = _addcarry_u64(0, (W)(p12 >> 64), (W)p13, &u4);
    (void)_addcarry_u64(c, (W)(p13 >> 64), 0, &u5);
    c = _addcarry_u64(0, t[3], (W)p12, &t[3]);
    c = _addcarry_u64(c, t[4], u4, &t[4]);
    (void)_addcarry_u64(c, u5, 0, &t[5]);
    c = _addcarry_u64(0, t[5], (W)p23, &t[5]);
    (void)_addcarry_u64(c, (W)(p23 >> 64), 0, &t[6]);
    t[7] = t[6] >> 63;
    t[6] = (t[6] << 1) | (t[5] >> 63);
    t[5] = (t[5] << 1) | (t[4] >> 63);
    t[4] = (t[4] << 1) | (t[3] >> 63);
    t[3] = (t[3] << 1) | (t[2] >> 63);
    t[2] = (t[2] << 1) | (t[1] >> 63);
    t[1] <<= 1;
    const u128 s0 = (u128)a[0] * a[0], s1 = (u128)a[1] * a[1], s2 = (u128)a[2] * a[2], s3 = (u128)a[3] * a[3];
    t[0] = (W)s0;
    c = _addcarry_u64(0, t[1], (W)(s0 >> 64), &t[1]);
    c = _addcarry_u64(c, t[2], (W)s1, &t[2]);
    c = _addcarry_u64(c, t[3], (W)(s1 >> 64), &t[3]);
    c = _addcarry_u64(c, t[4], (W)s2, &t[4]);
    c = _addcarry_u64(c, t[5], (W)(s2 >> 64), &t[5]);
    c = _addcarry_u64(c, t[6], (W)s3, &t[6]);
    (void)_addcarry_u64(c, t[7], (W)(s3 >> 64), &t[7]);
    /* reduction: the carry out of word i+4 joins the next step's word i+5
     * (m p[3] has a high word of at most 2^64 - 2^32, so adding it cannot wrap) */
    W extra = 0;
    for (int i = 0; i < 4; i++) {
        const W m = t[i];
        const u128 mp3 = (u128)m * kP[3];
        c = _addcarry_u64(0, t[i + 1], m << 32, &t[i + 1]);
        c = _addcarry_u64(c, t[i + 2], m >> 32, &t[i + 2]);
        c = _addcarry_u64(c, t[i + 3], (W)mp3, &t[i + 3]);
        c = _addcarry_u64(c, t[i + 4], (W)(mp3 >> 64) + extra, &x);
        t[i + 4] = x;
        extra = c;
    }
    const W v[4] = {t[4], t[5], t[6], t[7]};
    reduce_once(r, v, extra);
}

/* The MULX forms below are inline assembly that needs a dozen registers at
 * once, which an unoptimized clang build cannot allocate: builds without
 * optimization keep the portable products. */
#if defined(__x86_64__) && defined(__OPTIMIZE__)
#define RI_P256_MULX_ASM 1
#else
#define RI_P256_MULX_ASM 0
#endif

#if RI_P256_MULX_ASM
/* Under the address sanitizer the assembly stays out of line and
 * uninstrumented, where the registers it needs are free. */
#if defined(__SANITIZE_ADDRESS__)
#define RI_P256_ASM_FN __attribute__((noinline, no_sanitize_address))
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RI_P256_ASM_FN __attribute__((noinline, no_sanitize_address))
#endif
#endif
#ifndef RI_P256_ASM_FN
#define RI_P256_ASM_FN RI_P256_INLINE
#endif

/*
 * The same Montgomery product with MULX and the two carry chains of ADCX
 * and ADOX: the full 512-bit product row by row (each row's low halves on
 * the carry flag, its high halves on the overflow flag), then the four
 * reduction steps of the portable square, each step's carry kept in the
 * word it consumed and added into the next step's high half.
 */
RI_P256_ASM_FN void fe_mul_mulx(W r[4], const W a[4], const W b[4])
{
    W t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
    __asm__(
        "xorl %k[lo], %k[lo]\n\t"
        "movq 0(%[b]), %%rdx\n\t"
        "mulxq 0(%[a]), %[t0], %[t1]\n\t"
        "mulxq 8(%[a]), %[lo], %[t2]\n\t"
        "adcxq %[lo], %[t1]\n\t"
        "mulxq 16(%[a]), %[lo], %[t3]\n\t"
        "adcxq %[lo], %[t2]\n\t"
        "mulxq 24(%[a]), %[lo], %[t4]\n\t"
        "adcxq %[lo], %[t3]\n\t"
        "movl $0, %k[lo]\n\t"
        "adcxq %[lo], %[t4]\n\t"
        "movq 8(%[b]), %%rdx\n\t"
        "mulxq 0(%[a]), %[lo], %[hi]\n\t"
        "adcxq %[lo], %[t1]\n\t"
        "adoxq %[hi], %[t2]\n\t"
        "mulxq 8(%[a]), %[lo], %[hi]\n\t"
        "adcxq %[lo], %[t2]\n\t"
        "adoxq %[hi], %[t3]\n\t"
        "mulxq 16(%[a]), %[lo], %[hi]\n\t"
        "adcxq %[lo], %[t3]\n\t"
        "adoxq %[hi], %[t4]\n\t"
        "mulxq 24(%[a]), %[lo], %[t5]\n\t"
        "adcxq %[lo], %[t4]\n\t"
        "movl $0, %k[lo]\n\t"
        "adoxq %[lo], %[t5]\n\t"
        "adcxq %[lo], %[t5]\n\t"
        "movq 16(%[b]), %%rdx\n\t"
        "mulxq 0(%[a]), %[lo], %[hi]\n\t"
        "adcxq %[lo], %[t2]\n\t"
        "adoxq %[hi], %[t3]\n\t"
        "mulxq 8(%[a]), %[lo], %[hi]\n\t"
        "adcxq %[lo], %[t3]\n\t"
        "adoxq %[hi], %[t4]\n\t"
        "mulxq 16(%[a]), %[lo], %[hi]\n\t"
        "adcxq %[lo], %[t4]\n\t"
        "adoxq %[hi], %[t5]\n\t"
        "mulxq 24(%[a]), %[lo], %[t6]\n\t"
        "adcxq %[lo], %[t5]\n\t"
        "movl $0, %k[lo]\n\t"
        "adoxq %[lo], %[t6]\n\t"
        "adcxq %[lo], %[t6]\n\t"
        "movq 24(%[b]), %%rdx\n\t"
        "mulxq 0(%[a]), %[lo], %[hi]\n\t"
        "adcxq %[lo], %[t3]\n\t"
        "adoxq %[hi], %[t4]\n\t"
        "mulxq 8(%[a]), %[lo], %[hi]\n\t"
        "adcxq %[lo], %[t4]\n\t"
        "adoxq %[hi], %[t5]\n\t"
        "mulxq 16(%[a]), %[lo], %[hi]\n\t"
        "adcxq %[lo], %[t5]\n\t"
        "adoxq %[hi], %[t6]\n\t"
        "mulxq 24(%[a]), %[lo], %[t7]\n\t"
        "adcxq %[lo], %[t6]\n\t"
        "movl $0, %k[lo]\n\t"
        "adoxq %[lo], %[t7]\n\t"
        "adcxq %[lo], %[t7]\n\t"
        "movq %[t0], %%rdx\n\t"
        "mulxq %[p3], %[lo], %[hi]\n\t"
        "shlq $32, %%rdx\n\t"
        "shrq $32, %[t0]\n\t"
        "addq %%rdx, %[t1]\n\t"
        "adcq %[t0], %[t2]\n\t"
        "adcq %[lo], %[t3]\n\t"
        "adcq %[hi], %[t4]\n\t"
        "movl $0, %k[t0]\n\t"
        "adcq $0, %[t0]\n\t"
        "movq %[t1], %%rdx\n\t"
        "mulxq %[p3], %[lo], %[hi]\n\t"
        "addq %[t0], %[hi]\n\t"
        "shlq $32, %%rdx\n\t"
        "shrq $32, %[t1]\n\t"
        "addq %%rdx, %[t2]\n\t"
        "adcq %[t1], %[t3]\n\t"
        "adcq %[lo], %[t4]\n\t"
        "adcq %[hi], %[t5]\n\t"
        "movl $0, %k[t1]\n\t"
        "adcq $0, %[t1]\n\t"
        "movq %[t2], %%rdx\n\t"
        "mulxq %[p3], %[lo], %[hi]\n\t"
        "addq %[t1], %[hi]\n\t"
        "shlq $32, %%rdx\n\t"
        "shrq $32, %[t2]\n\t"
        "addq %%rdx, %[t3]\n\t"
        "adcq %[t2], %[t4]\n\t"
        "adcq %[lo], %[t5]\n\t"
        "adcq %[hi], %[t6]\n\t"
        "movl $0, %k[t2]\n\t"
        "adcq $0, %[t2]\n\t"
        "movq %[t3], %%rdx\n\t"
        "mulxq %[p3], %[lo], %[hi]\n\t"
        "addq %[t2], %[hi]\n\t"
        "shlq $32, %%rdx\n\t"
        "shrq $32, %[t3]\n\t"
        "addq %%rdx, %[t4]\n\t"
        "adcq %[t3], %[t5]\n\t"
        "adcq %[lo], %[t6]\n\t"
        "adcq %[hi], %[t7]\n\t"
        "movl $0, %k[t3]\n\t"
        "adcq $0, %[t3]\n\t"
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
          [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
        : [a] "r"(a), [b] "r"(b), [p3] "m"(kP[3])
        : "rdx", "cc", "memory");
    (void)t0;
    (void)t1;
    (void)t2;
    (void)lo;
    (void)hi;
    /* the result is in t4 .. t7 with its fifth word (the last step's carry) in t3 */
    const W t[4] = {t4, t5, t6, t7};
    reduce_once(r, t, t3);
}

/*
 * The square with MULX: the six cross products once (two carry chains),
 * doubled by one shift chain, the four squares added, then the four
 * reduction steps of the portable square, each step's carry kept in the
 * word it consumed and added into the next step's high half.
 */
RI_P256_ASM_FN void fe_sqr_mulx(W r[4], const W a[4])
{
    W t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
    __asm__(
        "xorl %k[t7], %k[t7]\n\t"
        "movq 0(%[a]), %%rdx\n\t"
        "mulxq 8(%[a]), %[t1], %[t2]\n\t"
        "mulxq 16(%[a]), %[lo], %[t3]\n\t"
        "adcxq %[lo], %[t2]\n\t"
        "mulxq 24(%[a]), %[lo], %[t4]\n\t"
        "adcxq %[lo], %[t3]\n\t"
        "movq 8(%[a]), %%rdx\n\t"
        "mulxq 16(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t3]\n\t"
        "adcxq %[hi], %[t4]\n\t"
        "mulxq 24(%[a]), %[lo], %[t5]\n\t"
        "adoxq %[lo], %[t4]\n\t"
        "movq 16(%[a]), %%rdx\n\t"
        "mulxq 24(%[a]), %[lo], %[t6]\n\t"
        "adcxq %[lo], %[t5]\n\t"
        "adoxq %[t7], %[t5]\n\t"
        "adcxq %[t7], %[t6]\n\t"
        "adoxq %[t7], %[t6]\n\t"
        "addq %[t1], %[t1]\n\t"
        "adcq %[t2], %[t2]\n\t"
        "adcq %[t3], %[t3]\n\t"
        "adcq %[t4], %[t4]\n\t"
        "adcq %[t5], %[t5]\n\t"
        "adcq %[t6], %[t6]\n\t"
        "adcq %[t7], %[t7]\n\t"
        "movq 0(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %[t0], %[hi]\n\t"
        "addq %[hi], %[t1]\n\t"
        "movq 8(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %[lo], %[hi]\n\t"
        "adcq %[lo], %[t2]\n\t"
        "adcq %[hi], %[t3]\n\t"
        "movq 16(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %[lo], %[hi]\n\t"
        "adcq %[lo], %[t4]\n\t"
        "adcq %[hi], %[t5]\n\t"
        "movq 24(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %[lo], %[hi]\n\t"
        "adcq %[lo], %[t6]\n\t"
        "adcq %[hi], %[t7]\n\t"
        "movq %[t0], %%rdx\n\t"
        "mulxq %[p3], %[lo], %[hi]\n\t"
        "shlq $32, %%rdx\n\t"
        "shrq $32, %[t0]\n\t"
        "addq %%rdx, %[t1]\n\t"
        "adcq %[t0], %[t2]\n\t"
        "adcq %[lo], %[t3]\n\t"
        "adcq %[hi], %[t4]\n\t"
        "movl $0, %k[t0]\n\t"
        "adcq $0, %[t0]\n\t"
        "movq %[t1], %%rdx\n\t"
        "mulxq %[p3], %[lo], %[hi]\n\t"
        "addq %[t0], %[hi]\n\t"
        "shlq $32, %%rdx\n\t"
        "shrq $32, %[t1]\n\t"
        "addq %%rdx, %[t2]\n\t"
        "adcq %[t1], %[t3]\n\t"
        "adcq %[lo], %[t4]\n\t"
        "adcq %[hi], %[t5]\n\t"
        "movl $0, %k[t1]\n\t"
        "adcq $0, %[t1]\n\t"
        "movq %[t2], %%rdx\n\t"
        "mulxq %[p3], %[lo], %[hi]\n\t"
        "addq %[t1], %[hi]\n\t"
        "shlq $32, %%rdx\n\t"
        "shrq $32, %[t2]\n\t"
        "addq %%rdx, %[t3]\n\t"
        "adcq %[t2], %[t4]\n\t"
        "adcq %[lo], %[t5]\n\t"
        "adcq %[hi], %[t6]\n\t"
        "movl $0, %k[t2]\n\t"
        "adcq $0, %[t2]\n\t"
        "movq %[t3], %%rdx\n\t"
        "mulxq %[p3], %[lo], %[hi]\n\t"
        "addq %[t2], %[hi]\n\t"
        "shlq $32, %%rdx\n\t"
        "shrq $32, %[t3]\n\t"
        "addq %%rdx, %[t4]\n\t"
        "adcq %[t3], %[t5]\n\t"
        "adcq %[lo], %[t6]\n\t"
        "adcq %[hi], %[t7]\n\t"
        "movl $0, %k[t3]\n\t"
        "adcq $0, %[t3]\n\t"
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
          [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
        : [a] "r"(a), [p3] "m"(kP[3])
        : "rdx", "cc", "memory");
    (void)t0;
    (void)t1;
    (void)t2;
    (void)lo;
    (void)hi;
    /* the result is in t4 .. t7 with its fifth word (the last step's carry) in t3 */
    const W t[4] = {t4, t5, t6, t7};
    reduce_once(r, t, t3);
}

#endif

/* Whether the MULX product serves: set from the processor's features (and
 * a test's mask of them) at each entry of this file, read by every product. */
std::atomic<bool> g_mulx{false};

inline void refresh_mulx()
{
    g_mulx.store(RI_P256_MULX_ASM && r_cpu_feature_test(R_CPU_FEATURE_BMI2) && r_cpu_feature_test(R_CPU_FEATURE_ADX),
                 std::memory_order_relaxed);
}

RI_P256_INLINE void fe_mul(W r[4], const W a[4], const W b[4])
{
#if RI_P256_MULX_ASM
    if (g_mulx.load(std::memory_order_relaxed))
        return fe_mul_mulx(r, a, b);
#endif
    fe_mul_portable(r, a, b);
}

RI_P256_INLINE void fe_sqr(W r[4], const W a[4])
{
#if RI_P256_MULX_ASM
    if (g_mulx.load(std::memory_order_relaxed))
        return fe_sqr_mulx(r, a);
#endif
    fe_sqr_portable(r, a);
}

RI_P256_INLINE void fe_add(W r[4], const W a[4], const W b[4])
{
    unsigned long long s[4];
    unsigned char c = _addcarry_u64(0, a[0], b[0], &s[0]);
    c = _addcarry_u64(c, a[1], b[1], &s[1]);
    c = _addcarry_u64(c, a[2], b[2], &s[2]);
    c = _addcarry_u64(c, a[3], b[3], &s[3]);
    const W t[4] = {s[0], s[1], s[2], s[3]};
    reduce_once(r, t, c);
}

RI_P256_INLINE void fe_sub(W r[4], const W a[4], const W b[4])
{
    unsigned long long d0, d1, d2, d3;
    unsigned char b0 = _subborrow_u64(0, a[0], b[0], &d0);
    b0 = _subborrow_u64(b0, a[1], b[1], &d1);
    b0 = _subborrow_u64(b0, a[2], b[2], &d2);
    b0 = _subborrow_u64(b0, a[3], b[3], &d3);
    /* add p back when the difference went below zero */
    const W mask = (W)0 - (W)b0;
    unsigned long long o0, o1, o2, o3;
    unsigned char c = _addcarry_u64(0, d0, kP[0] & mask, &o0);
    c = _addcarry_u64(c, d1, kP[1] & mask, &o1);
    c = _addcarry_u64(c, d2, kP[2] & mask, &o2);
    (void)_addcarry_u64(c, d3, kP[3] & mask, &o3);
    r[0] = o0;
    r[1] = o1;
    r[2] = o2;
    r[3] = o3;
}

inline void fe_copy(W r[4], const W a[4])
{
    for (int i = 0; i < 4; i++)
        r[i] = a[i];
}

/* r = mask ? a : r, mask all ones or zero. */
inline void fe_cmov(W r[4], const W a[4], W mask)
{
    for (int i = 0; i < 4; i++)
        r[i] = (a[i] & mask) | (r[i] & ~mask);
}

inline W fe_is_zero(const W a[4])
{
    const W v = a[0] | a[1] | a[2] | a[3];
    /* all ones exactly when v is 0 */
    return ri_ct_barrier64((W)0 - (W)(((v | ((W)0 - v)) >> 63) ^ 1));
}

inline W fe_equal(const W a[4], const W b[4])
{
    W d[4];
    for (int i = 0; i < 4; i++)
        d[i] = a[i] ^ b[i];
    return fe_is_zero(d);
}

void fe_sqr_n(W r[4], const W a[4], int n)
{
    fe_sqr(r, a);
    for (int i = 1; i < n; i++)
        fe_sqr(r, r);
}

/* ---- points: Jacobian (X, Y, Z) in Montgomery form; Z = 0 is infinity ---- */

struct Jac {
    RI_P256_FE x, y, z;
};

struct Aff {
    RI_P256_FE x, y;
};

/* r = a / 2 mod p: add p when a is odd (a mask, no branch), then shift. */
RI_P256_INLINE void fe_half(W r[4], const W a[4])
{
    const W mask = (W)0 - (a[0] & 1);
    unsigned long long s0, s1, s2, s3, top;
    unsigned char c = _addcarry_u64(0, a[0], kP[0] & mask, &s0);
    c = _addcarry_u64(c, a[1], kP[1] & mask, &s1);
    c = _addcarry_u64(c, a[2], kP[2] & mask, &s2);
    c = _addcarry_u64(c, a[3], kP[3] & mask, &s3);
    top = c;
    r[0] = (s0 >> 1) | (s1 << 63);
    r[1] = (s1 >> 1) | (s2 << 63);
    r[2] = (s2 >> 1) | (s3 << 63);
    r[3] = (s3 >> 1) | (top << 63);
}

/*
 * 2P for a = -3 (4M + 4S): with S = (2Y)^2 = 4Y^2, M = 3 (X - Z^2)(X + Z^2),
 * T = S X = 4 X Y^2: X3 = M^2 - 2T, Y3 = M (T - X3) - S^2 / 2, Z3 = 2Y Z.
 * Infinity (Z = 0) stays infinity.
 */
void jac_double(Jac *r, const Jac *p)
{
    RI_P256_FE s, zz, m, t, u;
    fe_add(s, p->y, p->y);
    fe_sqr(zz, p->z);
    fe_mul(r->z, s, p->z);
    fe_sqr(s, s);
    fe_add(m, p->x, zz);
    fe_sub(zz, p->x, zz);
    fe_mul(m, m, zz);
    fe_add(u, m, m);
    fe_add(m, m, u);
    fe_mul(t, s, p->x);
    fe_sqr(s, s);
    fe_half(s, s);
    fe_sqr(u, m);
    fe_sub(u, u, t);
    fe_sub(r->x, u, t);
    fe_sub(t, t, r->x);
    fe_mul(t, m, t);
    fe_sub(r->y, t, s);
}

/* Which special cases of an addition are resolved (by masked selection). */
enum AddCases {
    kAddPlain,      /* the caller rules out both: no input at infinity, P != Q */
    kAddInfinities, /* P at infinity gives Q, Q at infinity (q_inf) gives P */
    kAddComplete,   /* and P = Q gives 2P */
};

/*
 * P + Q, add-2007-bl (11M + 5S) with Q Jacobian, or madd-2007-bl (7M + 4S)
 * when q_affine (Q's Z taken as one). P = -Q gives Z = 0 by itself; the
 * other special cases are resolved as the mode says.
 */
void jac_add(Jac *r, const Jac *p, const W *qx, const W *qy, const W *qz, bool q_affine, AddCases cases, W q_inf)
{
    RI_P256_FE z1z1, z2z2, u1, u2, s1, s2, h, rr, i, j, v, t;
    Jac out;
    fe_sqr(z1z1, p->z);
    fe_mul(u2, qx, z1z1);
    fe_mul(s2, qy, p->z);
    fe_mul(s2, s2, z1z1);
    if (q_affine) {
        fe_copy(u1, p->x);
        fe_copy(s1, p->y);
    } else {
        fe_sqr(z2z2, qz);
        fe_mul(u1, p->x, z2z2);
        fe_mul(s1, p->y, qz);
        fe_mul(s1, s1, z2z2);
    }
    fe_sub(h, u2, u1);
    fe_sub(rr, s2, s1);
    fe_add(rr, rr, rr);
    /* I = (2H)^2, J = H I, V = U1 I */
    fe_add(i, h, h);
    fe_sqr(i, i);
    fe_mul(j, h, i);
    fe_mul(v, u1, i);
    /* X3 = r^2 - J - 2V */
    fe_sqr(out.x, rr);
    fe_sub(out.x, out.x, j);
    fe_sub(out.x, out.x, v);
    fe_sub(out.x, out.x, v);
    /* Y3 = r (V - X3) - 2 S1 J */
    fe_sub(t, v, out.x);
    fe_mul(t, rr, t);
    fe_mul(s1, s1, j);
    fe_add(s1, s1, s1);
    fe_sub(out.y, t, s1);
    /* Z3 = ((Z1 + Z2)^2 - Z1Z1 - Z2Z2) H, that is 2 Z1 Z2 H */
    if (q_affine) {
        fe_mul(t, p->z, h);
    } else {
        fe_mul(t, p->z, qz);
        fe_mul(t, t, h);
    }
    fe_add(out.z, t, t);
    if (cases != kAddPlain) {
        const W p_inf = fe_is_zero(p->z);
        if (cases == kAddComplete) {
            const W same = fe_is_zero(h) & fe_is_zero(rr) & ~p_inf & ~q_inf;
            Jac twice;
            jac_double(&twice, p);
            fe_cmov(out.x, twice.x, same);
            fe_cmov(out.y, twice.y, same);
            fe_cmov(out.z, twice.z, same);
        }
        fe_cmov(out.x, qx, p_inf);
        fe_cmov(out.y, qy, p_inf);
        fe_cmov(out.z, q_affine ? kOne : qz, p_inf);
        fe_cmov(out.x, p->x, q_inf);
        fe_cmov(out.y, p->y, q_inf);
        fe_cmov(out.z, p->z, q_inf);
    }
    *r = out;
}

/* y = mask ? -y : y */
inline void fe_cond_neg(W y[4], W mask)
{
    const W zero[4] = {0, 0, 0, 0};
    RI_P256_FE n;
    fe_sub(n, zero, y);
    fe_cmov(y, n, mask);
}

/* Sign mask and magnitude of a signed digit, without a branch. */
inline void digit_split(int32_t d, W *neg, uint32_t *mag)
{
    const uint32_t s = (uint32_t)(d >> 31);
    *mag = ((uint32_t)d ^ s) - s;
    *neg = ri_ct_barrier64((W)0 - (W)(s & 1));
}

inline W index_mask(uint32_t a, uint32_t b)
{
    const uint32_t d = a ^ b;
    return ri_ct_barrier64((W)0 - (W)(((uint64_t)d - 1) >> 63));
}

/* ---- k * G: 6-bit windows, 32 affine multiples per window ---- */

constexpr int kCombBits = 6;
constexpr int kCombEntries = 1 << (kCombBits - 1);

/* The windows for a scalar of N words: 43 for four (bit 256 of such a
 * scalar is zero), 54 for five. */
template <int N>
constexpr int comb_windows()
{
    return (64 * N + kCombBits) / kCombBits;
}
constexpr int kCombWindows = comb_windows<5>();

struct CombTable {
    /* entry [i][j] = (j + 1) * 2^(6 i) * G */
    Aff entry[kCombWindows][kCombEntries];
};

void words_from_bytes(W r[4], const unsigned char *b)
{
    for (int i = 0; i < 4; i++) {
        W v = 0;
        for (int j = 0; j < 8; j++)
            v = (v << 8) | b[(3 - i) * 8 + j];
        r[i] = v;
    }
}

/* The curve's generator in plain words (public data). */
int generator_words(W gx[4], W gy[4])
{
    const R_EC_CURVE_DESC *d = ri_ec_curve_find("p256v1");
    const R_EC_CONST *g = d != nullptr ? r_ec_curve_get_generator(d) : nullptr;
    if (g == nullptr || g->len != 65 || g->data[0] != 0x04)
        return R_EC_ERR_NO_CONSTANTS;
    words_from_bytes(gx, g->data + 1);
    words_from_bytes(gy, g->data + 33);
    return 0;
}

/* Public data computed once and for all (scripts/gen_p256_comb.py): a
 * process that makes one key pair would otherwise spend longer building the
 * table than using it. */
const CombTable kCombTable = {{
#include "crypto_kernel/ec/ec_p256_comb.inc"
}};

const CombTable *comb_table()
{
    return &kCombTable;
}

/* Booth digit of window i: bits 6i-1 .. 6i+5 of k, in [-32, 32]. */
template <int N = 4>
inline int32_t comb_digit(const W k[N], int i)
{
    const int lo = kCombBits * i - 1;
    uint32_t v;
    if (lo < 0) {
        v = (uint32_t)(k[0] << 1) & 0x7F;
    } else {
        const int w = lo / 64, s = lo % 64;
        W bits = k[w] >> s;
        if (s > 64 - 7 && w + 1 < N)
            bits |= k[w + 1] << (64 - s);
        v = (uint32_t)bits & 0x7F;
    }
    /* sum of bits 6i .. 6i+4, plus bit 6i-1, minus 32 * bit 6i+5 */
    return (int32_t)((v >> 1) & 31) + (int32_t)(v & 1) - 32 * (int32_t)((v >> 6) & 1);
}

template <int N>
void mul_generator(Jac *acc, const W k[N], const CombTable *t)
{
    /* The sum so far is below 2^(6i - 1) in absolute value as an integer
     * and the new term at least 2^(6i), at most 2^(6i + 5): the two meet
     * modulo n only from window 42 on. For four words that is the top
     * window, whose term for scalars below 2^256 never meets the sum; five
     * words (a scalar carrying a multiple of the order) take the complete
     * addition from there. Infinity comes from zero digits. */
    constexpr int kComplete = N == 4 ? comb_windows<N>() : 42;
    memset(acc, 0, sizeof(*acc)); /* Z = 0: infinity */
    Aff e;
    for (int i = 0; i < comb_windows<N>(); i++) {
        W neg;
        uint32_t mag;
        digit_split(comb_digit<N>(k, i), &neg, &mag);
        /* every entry of the row is read; the wanted one passes the mask */
        W sel[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        const W *row = &t->entry[i][0].x[0];
        for (uint32_t j = 0; j < (uint32_t)kCombEntries; j++) {
            const W m = index_mask(j + 1, mag);
            for (int w = 0; w < 8; w++)
                sel[w] |= row[8 * j + w] & m;
        }
        memcpy(e.x, sel, sizeof(e.x));
        memcpy(e.y, sel + 4, sizeof(e.y));
        fe_cond_neg(e.y, neg);
        const W zero_digit = index_mask(0, mag);
        jac_add(acc, acc, e.x, e.y, nullptr, true, i < kComplete ? kAddInfinities : kAddComplete, zero_digit);
    }
    r_mem_cleanse(&e, sizeof(e));
}

/* ---- k * P: odd multiples 1P .. 31P, regular signed digits ---- */

constexpr int kVarBits = 6;
constexpr int kVarEntries = 1 << (kVarBits - 2); /* 16 */

/* The digit count for a scalar of N words: 53 for four, 66 for five. */
template <int N>
constexpr int var_digits()
{
    return (64 * N + 1 + kVarBits - 2) / (kVarBits - 1) + 1;
}

/* Odd signed digits of k | 1 (5 bits apart, |d| <= 31, the last positive). */
template <int N>
void var_recode(int32_t digits[var_digits<N>()], const W k[N])
{
    W v[N + 1];
    for (int i = 0; i < N; i++)
        v[i] = k[i];
    v[0] |= 1;
    v[N] = 0;
    const W mask = (W)((1 << kVarBits) - 1);
    const W half = (W)1 << (kVarBits - 1);
    for (int j = 0; j < var_digits<N>() - 1; j++) {
        digits[j] = (int32_t)(v[0] & mask) - (int32_t)half;
        v[0] = (v[0] & ~mask) | half;
        for (int i = 0; i <= N; i++)
            v[i] = (v[i] >> (kVarBits - 1)) | (i < N ? v[i + 1] << (64 - (kVarBits - 1)) : 0);
    }
    digits[var_digits<N>() - 1] = (int32_t)v[0];
    r_mem_cleanse(v, sizeof(v));
}

void select_var(Jac *out, const Jac table[kVarEntries], int32_t d)
{
    W neg;
    uint32_t mag;
    digit_split(d, &neg, &mag);
    memset(out, 0, sizeof(*out));
    for (uint32_t j = 0; j < (uint32_t)kVarEntries; j++) {
        const W m = index_mask(j, mag >> 1);
        fe_cmov(out->x, table[j].x, m);
        fe_cmov(out->y, table[j].y, m);
        fe_cmov(out->z, table[j].z, m);
    }
    fe_cond_neg(out->y, neg);
}

/* k * P for a scalar of N words (four, or five for a scalar that carries a
 * multiple of the order as blinding). */
template <int N>
void mul_point(Jac *acc, const W k[N], const Jac *p)
{
    constexpr int kDigits = var_digits<N>();
    /* Before digit j is added the running value is 32 times the integer of
     * the digits above it, at most k / 32^j + 32: below n - 31 from
     * 320 - 5j <= 255 on, where no addend can meet it. Below that digit
     * (only the last one for a scalar of four words; the last 13 for five,
     * whose running value passes the order) the addition is complete. */
    constexpr int kComplete = (64 * N - 255 + kVarBits - 2) / (kVarBits - 1);
    Jac table[kVarEntries], twice, e;
    table[0] = *p;
    jac_double(&twice, p);
    /* (2j+1) P from (2j-1) P + 2P: never equal inputs for a point of the
     * prime order n (all multiples below 32 are distinct and finite) */
    for (int j = 1; j < kVarEntries; j++)
        jac_add(&table[j], &table[j - 1], twice.x, twice.y, twice.z, false, kAddComplete, 0);
    int32_t digits[kDigits];
    var_recode<N>(digits, k);
    select_var(acc, table, digits[kDigits - 1]);
    for (int j = kDigits - 2; j >= 0; j--) {
        for (int i = 0; i < kVarBits - 1; i++)
            jac_double(acc, acc);
        select_var(&e, table, digits[j]);
        jac_add(acc, acc, e.x, e.y, e.z, false, j < kComplete ? kAddComplete : kAddPlain, 0);
    }
    /* k was made odd: take P away again when it was even */
    Jac fixed;
    RI_P256_FE ny;
    ri_p256_neg(ny, p->y);
    jac_add(&fixed, acc, p->x, ny, p->z, false, kAddComplete, 0);
    const W even = (W)0 - (W)((k[0] & 1) ^ 1);
    fe_cmov(acc->x, fixed.x, even);
    fe_cmov(acc->y, fixed.y, even);
    fe_cmov(acc->z, fixed.z, even);
    r_mem_cleanse(digits, sizeof(digits));
    r_mem_cleanse(table, sizeof(table));
    r_mem_cleanse(&e, sizeof(e));
    r_mem_cleanse(&fixed, sizeof(fixed));
    r_mem_cleanse(&twice, sizeof(twice));
}

/* ---- u1 * G + u2 * Q for verification: public scalars, variable time ---- */

/* P + Q where either may be infinity or both equal: the plain formula
 * leaves X3 = Y3 = Z3 = 0 exactly when H = 0 and r = 0 (P = Q). */
void jac_add_public(Jac *r, const Jac *p, const W *qx, const W *qy, const W *qz, bool q_affine)
{
    if (fe_is_zero(p->z)) {
        fe_copy(r->x, qx);
        fe_copy(r->y, qy);
        fe_copy(r->z, q_affine ? kOne : qz);
        return;
    }
    if (!q_affine && fe_is_zero(qz))
        return (void)(*r = *p);
    Jac out;
    jac_add(&out, p, qx, qy, qz, q_affine, kAddPlain, 0);
    if (fe_is_zero(out.z) && fe_is_zero(out.x) && fe_is_zero(out.y)) {
        jac_double(r, p);
        return;
    }
    *r = out;
}

constexpr int kNafWidth = 5;
constexpr int kNafEntries = 1 << (kNafWidth - 2); /* odd multiples 1Q .. 15Q */
constexpr int kNafDigits = 257;

/* Width-5 non-adjacent form of k: digits odd in [-15, 15] or zero, at most
 * one nonzero among any five in a row. Returns the number of digits. */
int naf_recode(int8_t digits[kNafDigits], const W k[4])
{
    W v[5] = {k[0], k[1], k[2], k[3], 0};
    int n = 0;
    auto zero = [&v] { return (v[0] | v[1] | v[2] | v[3] | v[4]) == 0; };
    while (!zero() && n < kNafDigits) {
        int d = 0;
        if (v[0] & 1) {
            d = (int)(v[0] & ((1u << kNafWidth) - 1));
            if (d >= 1 << (kNafWidth - 1))
                d -= 1 << kNafWidth;
            /* v -= d: the low five bits become zero */
            unsigned long long lo = v[0], out;
            const unsigned long long mag = (unsigned long long)(d < 0 ? -d : d);
            unsigned char c = d > 0 ? _subborrow_u64(0, lo, mag, &out) : _addcarry_u64(0, lo, mag, &out);
            v[0] = out;
            for (int i = 1; i < 5 && c; i++) {
                /* a borrow or carry runs up while it lasts */
                if (d > 0) {
                    c = v[i] == 0;
                    v[i] -= 1;
                } else {
                    v[i] += 1;
                    c = v[i] == 0;
                }
            }
        }
        digits[n++] = (int8_t)d;
        for (int i = 0; i < 4; i++)
            v[i] = (v[i] >> 1) | (v[i + 1] << 63);
        v[4] >>= 1;
    }
    return n;
}

/* acc = k * G from the comb table, reading only the entries the digits
 * name. */
void mul_generator_public(Jac *acc, const W k[4], const CombTable *t)
{
    memset(acc, 0, sizeof(*acc));
    for (int i = 0; i < comb_windows<4>(); i++) {
        const int32_t d = comb_digit(k, i);
        if (d == 0)
            continue;
        const Aff &e = t->entry[i][(d < 0 ? -d : d) - 1];
        RI_P256_FE y;
        fe_copy(y, e.y);
        if (d < 0)
            ri_p256_neg(y, y);
        jac_add_public(acc, acc, e.x, y, nullptr, true);
    }
}

/* acc = k * P with a window of P's odd multiples over the width-5 form. */
void mul_point_public(Jac *acc, const W k[4], const Jac *p)
{
    Jac table[kNafEntries], twice;
    table[0] = *p;
    jac_double(&twice, p);
    for (int j = 1; j < kNafEntries; j++)
        jac_add_public(&table[j], &table[j - 1], twice.x, twice.y, twice.z, false);
    int8_t digits[kNafDigits];
    const int n = naf_recode(digits, k);
    memset(acc, 0, sizeof(*acc));
    for (int i = n - 1; i >= 0; i--) {
        if (!fe_is_zero(acc->z))
            jac_double(acc, acc);
        const int d = digits[i];
        if (d == 0)
            continue;
        const Jac &e = table[(d < 0 ? -d : d) >> 1];
        RI_P256_FE y;
        fe_copy(y, e.y);
        if (d < 0)
            ri_p256_neg(y, y);
        jac_add_public(acc, acc, e.x, y, e.z, false);
    }
}

/* ---- arithmetic modulo the group order n ---- */

const W kN[4] = {0xF3B9CAC2FC632551ULL, 0xBCE6FAADA7179E84ULL, 0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFF00000000ULL};
/* -n^-1 mod 2^64 */
constexpr W kN0 = 0xCCD1C8AAEE00BC4FULL;

/* r = t - n when t (fifth word hi) is at least n, else t: masked. */
RI_P256_INLINE void order_reduce_once(W r[4], const W t[4], W hi)
{
    unsigned long long d[4], junk;
    unsigned char b = _subborrow_u64(0, t[0], kN[0], &d[0]);
    b = _subborrow_u64(b, t[1], kN[1], &d[1]);
    b = _subborrow_u64(b, t[2], kN[2], &d[2]);
    b = _subborrow_u64(b, t[3], kN[3], &d[3]);
    b = _subborrow_u64(b, hi, 0, &junk);
    const W mask = (W)0 - (W)b;
    for (int i = 0; i < 4; i++)
        r[i] = (t[i] & mask) | (d[i] & ~mask);
}

/* Montgomery product modulo n: r = a b / 2^256 mod n (a, b below n). One
 * row of a times b[i] and one reduction step per word, as in fe_mul, with
 * m = low word times -n^-1. */
void order_mul(W r[4], const W a[4], const W b[4])
{
    unsigned long long c0 = 0, c1 = 0, c2 = 0, c3 = 0, c4 = 0, c5 = 0;
    for (int i = 0; i < 4; i++) {
        unsigned char c;
        add_row(c0, c1, c2, c3, c4, c5, a, b[i]);
        /* reduction step: c0 + low(m n[0]) is 0 mod 2^64 */
        const W m = c0 * kN0;
        const u128 q0 = (u128)m * kN[0], q1 = (u128)m * kN[1], q2 = (u128)m * kN[2], q3 = (u128)m * kN[3];
        unsigned long long s1, s2, s3, s4, junk;
        c = _addcarry_u64(0, (W)q1, (W)(q0 >> 64), &s1);
        c = _addcarry_u64(c, (W)q2, (W)(q1 >> 64), &s2);
        c = _addcarry_u64(c, (W)q3, (W)(q2 >> 64), &s3);
        (void)_addcarry_u64(c, 0, (W)(q3 >> 64), &s4);
        c = _addcarry_u64(0, c0, (W)q0, &junk);
        reduce_step(c0, c1, c2, c3, c4, c5, c, s1, s2, s3, s4);
    }
    const W t[4] = {c0, c1, c2, c3};
    order_reduce_once(r, t, c4);
}

/* 2^512 mod n, computed once: 2^256 mod n doubled 256 times. */
const W *order_r2()
{
    static const struct R2 {
        W v[4];
        R2()
        {
            /* 2^256 mod n = 2^256 - n, as n > 2^255 */
            unsigned long long x[4];
            unsigned char b = _subborrow_u64(0, 0, kN[0], &x[0]);
            for (int i = 1; i < 4; i++)
                b = _subborrow_u64(b, 0, kN[i], &x[i]);
            for (int i = 0; i < 256; i++) {
                unsigned long long s[4];
                unsigned char c = _addcarry_u64(0, x[0], x[0], &s[0]);
                for (int j = 1; j < 4; j++)
                    c = _addcarry_u64(c, x[j], x[j], &s[j]);
                const W t[4] = {s[0], s[1], s[2], s[3]};
                W r[4];
                order_reduce_once(r, t, c);
                for (int j = 0; j < 4; j++)
                    x[j] = r[j];
            }
            for (int j = 0; j < 4; j++)
                v[j] = x[j];
        }
    } r2;
    return r2.v;
}

/* r = a^(n-2) = a^-1 mod n (0 for 0) for a below n: a fixed sequence of
 * squarings and products over the public exponent. Its top 128 bits are
 * 32 ones, 32 zeros and 64 ones (built from a^(2^32 - 1)); the low 128 bits
 * go in 4-bit windows. */
void order_inverse_pow(W r[4], const W a[4])
{
    W table[16][4], acc[4], x32[4], t[4];
    const W one[4] = {1, 0, 0, 0};
    /* table[i] = a^i in Montgomery form; table[0] = 1 */
    order_mul(table[0], one, order_r2());
    order_mul(table[1], a, order_r2());
    for (int i = 2; i < 16; i++)
        order_mul(table[i], table[i - 1], table[1]);
    /* x32 = a^(2^32 - 1) by doubling runs of ones: 1, 2, 4, 8, 16, 32 */
    fe_copy(x32, table[1]);
    for (int run = 1; run < 32; run *= 2) {
        fe_copy(t, x32);
        for (int i = 0; i < run; i++)
            order_mul(t, t, t);
        order_mul(x32, t, x32);
    }
    fe_copy(acc, x32);
    for (int i = 0; i < 32; i++)
        order_mul(acc, acc, acc);
    for (int part = 0; part < 2; part++) {
        for (int i = 0; i < 32; i++)
            order_mul(acc, acc, acc);
        order_mul(acc, acc, x32);
    }
    const W low[2] = {kN[0] - 2, kN[1]}; /* n is odd and its low word above 2 */
    for (int i = 31; i >= 0; i--) {
        for (int s = 0; s < 4; s++)
            order_mul(acc, acc, acc);
        const unsigned int nib = (unsigned int)(low[i / 16] >> (4 * (i % 16))) & 0xF;
        order_mul(acc, acc, table[nib]);
    }
    order_mul(r, acc, one);
    r_mem_cleanse(table, sizeof(table));
    r_mem_cleanse(acc, sizeof(acc));
    r_mem_cleanse(x32, sizeof(x32));
    r_mem_cleanse(t, sizeof(t));
}

/* p and n prepared once for the division-step inverse. */
const RI_MODINV_MODULUS *field_modulus()
{
    static const struct M {
        RI_MODINV_MODULUS m;
        M()
        {
            ri_modinv_modulus_init(&m, kP);
        }
    } mod;
    return &mod.m;
}

const RI_MODINV_MODULUS *order_modulus()
{
    static const struct M {
        RI_MODINV_MODULUS m;
        M()
        {
            ri_modinv_modulus_init(&m, kN);
        }
    } mod;
    return &mod.m;
}

/* m n in five words for P-256's order n. */
void order_multiple(W r[5], W m)
{
    W carry = 0;
    for (int i = 0; i < 4; i++) {
        const u128 t = (u128)m * kN[i] + carry;
        r[i] = (W)t;
        carry = (W)(t >> 64);
    }
    r[4] = carry;
}

void words_of(W r[4], const R_BN *a)
{
    for (int i = 0; i < 4; i++)
        r[i] = i < a->top ? a->d[i] : 0;
}

int store_number(R_BN *r, const W v[4], R_BN_CTX *ctx)
{
    if (r_bn_expand(r, 4, ctx) != 0)
        return ctx->status;
    memcpy(r->d, v, 4 * sizeof(W));
    r->top = 4;
    r->neg = 0;
    ri_bn_trim(r);
    return 0;
}

/* R = the affine form of j given zi = 1/Z; inf (all ones or zero) marks the
 * point at infinity, stored as (0, 0). */
void store_affine_inv(R_EC_POINT *R, const Jac &j, const RI_P256_FE zi, W inf, R_BN_CTX *ctx)
{
    const W zero[4] = {0, 0, 0, 0}, z_one[4] = {1, 0, 0, 0};
    W x[4], y[4], t[4];
    ri_p256_sqr(t, zi);
    ri_p256_mul(x, j.x, t);
    ri_p256_mul(t, t, zi);
    ri_p256_mul(y, j.y, t);
    ri_p256_from_mont(x, x);
    ri_p256_from_mont(y, y);
    fe_cmov(x, zero, inf);
    fe_cmov(y, zero, inf);
    store_number(&R->x, x, ctx);
    store_number(&R->y, y, ctx);
    store_number(&R->z, z_one, ctx);
    R->infinity = (int)(inf & 1);
    r_mem_cleanse(x, sizeof(x));
    r_mem_cleanse(y, sizeof(y));
}

/* Without a branch: Z = 0 inverts to 0. */
void store_affine(R_EC_POINT *R, const Jac &j, R_BN_CTX *ctx)
{
    RI_P256_FE zi;
    ri_p256_inv(zi, j.z);
    store_affine_inv(R, j, zi, fe_is_zero(j.z), ctx);
}

}  // namespace

extern "C" {

void ri_p256_mul(RI_P256_FE r, const RI_P256_FE a, const RI_P256_FE b)
{
    refresh_mulx();
    fe_mul(r, a, b);
}

void ri_p256_sqr(RI_P256_FE r, const RI_P256_FE a)
{
    refresh_mulx();
    fe_sqr(r, a);
}

void ri_p256_to_mont(RI_P256_FE r, const RI_P256_FE a)
{
    refresh_mulx();
    ri_p256_mul(r, a, kR2);
}

void ri_p256_from_mont(RI_P256_FE r, const RI_P256_FE a)
{
    refresh_mulx();
    const W one[4] = {1, 0, 0, 0};
    ri_p256_mul(r, a, one);
}

void ri_p256_add(RI_P256_FE r, const RI_P256_FE a, const RI_P256_FE b)
{
    fe_add(r, a, b);
}

void ri_p256_sub(RI_P256_FE r, const RI_P256_FE a, const RI_P256_FE b)
{
    fe_sub(r, a, b);
}

void ri_p256_neg(RI_P256_FE r, const RI_P256_FE a)
{
    const W zero[4] = {0, 0, 0, 0};
    ri_p256_sub(r, zero, a);
}

R_BN_WORD ri_p256_is_zero(const RI_P256_FE a)
{
    return fe_is_zero(a);
}

void ri_p256_inv(RI_P256_FE r, const RI_P256_FE a)
{
    refresh_mulx();
    /* a R (reduced first: the twins accept words up to 2^256) inverts to
     * 1 / (a R); two products with R^2 bring it to R / a */
    W t[4];
    reduce_once(t, a, 0);
    ri_modinv256(t, t, field_modulus());
    ri_p256_mul(t, t, kR2);
    ri_p256_mul(r, t, kR2);
    r_mem_cleanse(t, sizeof(t));
}

void ri_p256_inv_pow(RI_P256_FE r, const RI_P256_FE a)
{
    refresh_mulx();
    /* p - 2 = 2^256 - 2^224 + 2^192 + 2^96 - 3: runs of ones built up and
     * shifted into place */
    RI_P256_FE x2, x3, x6, x12, x15, x30, x32, t;
    ri_p256_sqr(t, a);
    ri_p256_mul(x2, t, a);
    ri_p256_sqr(t, x2);
    ri_p256_mul(x3, t, a);
    fe_sqr_n(t, x3, 3);
    ri_p256_mul(x6, t, x3);
    fe_sqr_n(t, x6, 6);
    ri_p256_mul(x12, t, x6);
    fe_sqr_n(t, x12, 3);
    ri_p256_mul(x15, t, x3);
    fe_sqr_n(t, x15, 15);
    ri_p256_mul(x30, t, x15);
    fe_sqr_n(t, x30, 2);
    ri_p256_mul(x32, t, x2);
    fe_sqr_n(t, x32, 32);
    ri_p256_mul(t, t, a);
    fe_sqr_n(t, t, 128);
    ri_p256_mul(t, t, x32);
    fe_sqr_n(t, t, 32);
    ri_p256_mul(t, t, x32);
    fe_sqr_n(t, t, 30);
    ri_p256_mul(t, t, x30);
    fe_sqr_n(t, t, 2);
    ri_p256_mul(r, t, a);
}

int ri_ec_p256_order_inverse(R_BN *r, const R_BN *a, R_BN_CTX *ctx)
{
    if (a->top > 4 || a->neg)
        return R_EC_ERR_BAD_VALUE;
    W aw[4], n[4];
    words_of(aw, a);
    fe_copy(n, kN);
    /* a must lie in [1, n-1]: 0 and multiples of n have no inverse */
    unsigned long long d;
    unsigned char b = 0;
    for (int i = 0; i < 4; i++)
        b = _subborrow_u64(b, aw[i], n[i], &d);
    if (!b || fe_is_zero(aw))
        return R_EC_ERR_NO_INVERSE;
    W inv[4];
    ri_modinv256(inv, aw, order_modulus());
    const int rc = store_number(r, inv, ctx);
    r_mem_cleanse(aw, sizeof(aw));
    r_mem_cleanse(inv, sizeof(inv));
    return rc;
}

void ri_p256_order_inv_pow(RI_P256_FE r, const RI_P256_FE a)
{
    order_inverse_pow(r, a);
}

int ri_ec_p256_order_mul(R_BN *r, const R_BN *a, const R_BN *b, R_BN_CTX *ctx)
{
    if (a->top > 4 || b->top > 4 || a->neg || b->neg)
        return R_EC_ERR_BAD_VALUE;
    W aw[4], bw[4], t[4];
    words_of(aw, a);
    words_of(bw, b);
    /* (a b / R) R^2 / R = a b */
    order_mul(t, aw, bw);
    order_mul(t, t, order_r2());
    const int rc = store_number(r, t, ctx);
    r_mem_cleanse(aw, sizeof(aw));
    r_mem_cleanse(bw, sizeof(bw));
    r_mem_cleanse(t, sizeof(t));
    return rc;
}

int ri_ec_p256_group(const R_EC_GROUP *group)
{
    return group->method == ri_impl_nist_p256_asm_x64() && group->bits == 256 ? 1 : 0;
}

int ri_ec_p256_add_double(R_EC_POINT *R, R_EC_POINT *B, int double_b, R_EC_GROUP *group)
{
    refresh_mulx();
    if (group->status != 0)
        return group->status;
    if (R->x.top > 4 || R->y.top > 4 || B->x.top > 4 || B->y.top > 4 || (!R->infinity && !ri_ec_is_one(&R->z)) ||
        (!B->infinity && !ri_ec_is_one(&B->z)))
        return R_EC_ERR_BAD_VALUE;
    R_BN_CTX *ctx = &group->work;
    W w[4];
    Jac r, b;
    words_of(w, &R->x);
    ri_p256_to_mont(r.x, w);
    words_of(w, &R->y);
    ri_p256_to_mont(r.y, w);
    fe_copy(r.z, kOne);
    const W zero[4] = {0, 0, 0, 0};
    const W r_inf = (W)0 - (W)(R->infinity != 0);
    fe_cmov(r.z, zero, r_inf);
    words_of(w, &B->x);
    ri_p256_to_mont(b.x, w);
    words_of(w, &B->y);
    ri_p256_to_mont(b.y, w);
    fe_copy(b.z, kOne);
    const W b_inf = (W)0 - (W)(B->infinity != 0);
    fe_cmov(b.z, zero, b_inf);
    /* R + B with every special case resolved by masks; 2B */
    Jac sum, twice;
    jac_add(&sum, &r, b.x, b.y, b.z, false, kAddComplete, b_inf);
    jac_double(&twice, &b);
    /* both to affine with one inversion; a zero Z (infinity) counts as one */
    const W sum_inf = fe_is_zero(sum.z), twice_inf = fe_is_zero(twice.z);
    RI_P256_FE z1, z2, prod, inv, i1, i2;
    fe_copy(z1, sum.z);
    fe_cmov(z1, kOne, sum_inf);
    fe_copy(z2, twice.z);
    fe_cmov(z2, kOne, twice_inf);
    ri_p256_mul(prod, z1, z2);
    ri_p256_inv(inv, prod);
    ri_p256_mul(i1, inv, z2);
    ri_p256_mul(i2, inv, z1);
    store_affine_inv(R, sum, i1, sum_inf, ctx);
    if (double_b)
        store_affine_inv(B, twice, i2, twice_inf, ctx);
    r_mem_cleanse(&r, sizeof(r));
    r_mem_cleanse(&sum, sizeof(sum));
    return ri_ec_finish(group, ctx->depth);
}

int ri_ec_p256_is_order(const R_BN *n)
{
    if (n->top != 4 || n->neg)
        return 0;
    W w[4];
    words_of(w, n);
    return fe_equal(w, kN) ? 1 : 0;
}

int ri_ec_p256_mul2(R_EC_POINT *R, const R_BN *u1, const R_BN *u2, const R_EC_POINT *Q, R_EC_GROUP *group)
{
    refresh_mulx();
    if (group->status != 0)
        return group->status;
    if (u1->top > 4 || u2->top > 4 || u1->neg || u2->neg || Q->infinity || Q->x.top > 4 || Q->y.top > 4 ||
        !ri_ec_is_one(&Q->z))
        return R_EC_ERR_BAD_VALUE;
    const CombTable *t = comb_table();
    R_BN_CTX *ctx = &group->work;
    W k1[4], k2[4], qx[4], qy[4];
    words_of(k1, u1);
    words_of(k2, u2);
    words_of(qx, &Q->x);
    words_of(qy, &Q->y);
    Jac a, b, q;
    ri_p256_to_mont(q.x, qx);
    ri_p256_to_mont(q.y, qy);
    fe_copy(q.z, kOne);
    mul_generator_public(&a, k1, t);
    mul_point_public(&b, k2, &q);
    jac_add_public(&a, &a, b.x, b.y, b.z, false);
    store_affine(R, a, ctx);
    return ri_ec_finish(group, ctx->depth);
}

int ri_ec_p256_applies(const R_BN *k, const R_EC_POINT *P, const R_EC_GROUP *group)
{
    return P != nullptr && group->method == ri_impl_nist_p256_asm_x64() && group->bits == 256 && k->top <= 5 &&
           P->x.top <= 4 && P->y.top <= 4 && P->z.top <= 4 && !P->infinity;
}

int ri_ec_p256_mul_words(RI_EC_CT_RESULT *out, const R_BN *k, const R_EC_POINT *P, R_EC_GROUP *group)
{
    refresh_mulx();
    memset(out, 0, sizeof *out);
    if (group->status != 0)
        return group->status;
    if (!ri_ec_p256_applies(k, P, group))
        return R_EC_ERR_BAD_VALUE;
    W kw[5], px[4], py[4], pz[4];
    for (int i = 0; i < 5; i++)
        kw[i] = i < k->top ? k->d[i] : 0;
    words_of(px, &P->x);
    words_of(py, &P->y);
    words_of(pz, &P->z);
    /* the generator is public: comparing against it reveals nothing; the
     * word count is public too (a blinded scalar always fills five) */
    W gx[4], gy[4];
    int rc = generator_words(gx, gy);
    if (rc != 0)
        return rc;
    const W one[4] = {1, 0, 0, 0};
    const bool is_generator = fe_equal(px, gx) && fe_equal(py, gy) && fe_equal(pz, one);
    Jac acc;
    if (is_generator && k->top <= 4) {
        mul_generator<4>(&acc, kw, comb_table());
    } else if (is_generator) {
        mul_generator<5>(&acc, kw, comb_table());
    } else {
        Jac p;
        ri_p256_to_mont(p.x, px);
        ri_p256_to_mont(p.y, py);
        ri_p256_to_mont(p.z, pz);
        if (k->top <= 4)
            mul_point<4>(&acc, kw, &p);
        else
            mul_point<5>(&acc, kw, &p);
        r_mem_cleanse(&p, sizeof(p));
    }
    r_mem_cleanse(kw, sizeof(kw));
    /* to affine without a branch: Z = 0 inverts to 0 */
    RI_P256_FE zi, t;
    const W inf = fe_is_zero(acc.z);
    ri_p256_inv(zi, acc.z);
    ri_p256_sqr(t, zi);
    ri_p256_mul(out->x, acc.x, t);
    ri_p256_mul(t, t, zi);
    ri_p256_mul(out->y, acc.y, t);
    ri_p256_from_mont(out->x, out->x);
    ri_p256_from_mont(out->y, out->y);
    const W zero[4] = {0, 0, 0, 0};
    fe_cmov(out->x, zero, inf);
    fe_cmov(out->y, zero, inf);
    out->infinity = inf;
    r_mem_cleanse(&acc, sizeof(acc));
    return 0;
}

int ri_ec_p256_mul(R_EC_POINT *R, const R_BN *k, const R_EC_POINT *P, R_EC_GROUP *group)
{
    RI_EC_CT_RESULT out;
    const int rc = ri_ec_p256_mul_words(&out, k, P, group);
    if (rc != 0)
        return rc;
    /* the product is the caller's result: from here on it may steer branches */
    R_BN_CTX *ctx = &group->work;
    const W z_one[4] = {1, 0, 0, 0};
    store_number(&R->x, out.x, ctx);
    store_number(&R->y, out.y, ctx);
    store_number(&R->z, z_one, ctx);
    R->infinity = (int)(out.infinity & 1);
    r_mem_cleanse(&out, sizeof(out));
    return ri_ec_finish(group, ctx->depth);
}

void ri_p256_scalar_blind_words(R_BN_WORD r[5], const RI_P256_FE k, R_BN_WORD m)
{
    W mn[5];
    order_multiple(mn, m);
    unsigned long long s;
    unsigned char c = 0;
    for (int i = 0; i < 5; i++) {
        c = _addcarry_u64(c, mn[i], i < 4 ? k[i] : 0, &s);
        r[i] = s;
    }
    r_mem_cleanse(mn, sizeof(mn));
}

void ri_p256_scalar_unblind_words(RI_P256_FE k, const R_BN_WORD r[5], R_BN_WORD m)
{
    W mn[5];
    order_multiple(mn, m);
    unsigned long long s;
    unsigned char b = 0;
    for (int i = 0; i < 4; i++) {
        b = _subborrow_u64(b, r[i], mn[i], &s);
        k[i] = s;
    }
    r_mem_cleanse(mn, sizeof(mn));
}

int ri_ec_p256_blind_scalar(R_BN *k, R_BN_WORD m, int undo, R_BN_CTX *ctx)
{
    if (k->neg || k->top > (undo ? 5 : 4) || m < 2)
        return R_EC_ERR_BAD_VALUE;
    W in[5], out[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < 5; i++)
        in[i] = i < k->top ? k->d[i] : 0;
    int words = 5;
    if (undo) {
        ri_p256_scalar_unblind_words(out, in, m);
        words = 4;
    } else {
        ri_p256_scalar_blind_words(out, in, m);
    }
    int rc = r_bn_expand(k, 5, ctx) != 0 ? ctx->status : 0;
    if (rc == 0) {
        memcpy(k->d, out, (size_t)words * sizeof(W));
        k->top = words;
        ri_bn_trim(k);
    }
    r_mem_cleanse(in, sizeof(in));
    r_mem_cleanse(out, sizeof(out));
    return rc;
}

}  // extern "C"
