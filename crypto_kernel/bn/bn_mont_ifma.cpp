/*
 * Montgomery products and fixed-window exponentiation in 52-bit limbs on the
 * AVX-512 52-bit multiply-add (VPMADD52LUQ/HUQ on 256-bit vectors), for
 * moduli of 16, 32 and 64 words. A modulus of 16 words is held in 20 limbs,
 * one of 32 words in 40 and one of 64 in 80, so the radix R = 2^(52 L)
 * exceeds 4N and every product of
 * two values below 2N stays below 2N ("almost" Montgomery form): nothing is
 * reduced until the result leaves Montgomery form.
 *
 * Two exponentiations of one size can run side by side (the two halves of an
 * RSA private key): each step of one products loop is one dependency chain,
 * and interleaving a second, independent chain fills the multiplier's
 * latency.
 *
 * Constant time: loop bounds and the product sequence depend only on the
 * sizes and the program's (public) squaring counts; table entries are read by
 * a masked scan of the whole table; carries are resolved with mask
 * arithmetic; the final subtraction is a masked selection.
 */
#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/core/r_mem_int.h"

#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#define RI_MONT_IFMA 1
#else
#define RI_MONT_IFMA 0
#endif

#if RI_MONT_IFMA
#define RI_IFMA_TARGET __attribute__((target("avx512f,avx512vl,avx512ifma")))
#define RI_IFMA_INLINE RI_IFMA_TARGET inline __attribute__((always_inline))

namespace {

constexpr int kLimbBits = 52;
constexpr uint64_t kLimbMask = (1ull << kLimbBits) - 1;
constexpr int kLanes = 4; /* limbs per 256-bit vector */

/* Limbs for a modulus of N words: enough for 64 N + 2 bits (R > 4N), a
 * whole number of vectors. */
template <int N>
constexpr int limbs_for()
{
    return ((64 * N + 2 + kLimbBits - 1) / kLimbBits + kLanes - 1) / kLanes * kLanes;
}
static_assert(limbs_for<16>() == 20 && limbs_for<32>() == 40 && limbs_for<64>() == 80, "limb counts of the sizes");

/* 64-bit words to 52-bit limbs; the bit positions are public. */
void to_limbs(uint64_t *out, int limbs, const R_BN_WORD *in, int words)
{
    for (int j = 0; j < limbs; j++) {
        int bit = kLimbBits * j, w = bit / 64, s = bit % 64;
        uint64_t v = w < words ? in[w] >> s : 0;
        if (s > 64 - kLimbBits && w + 1 < words)
            v |= in[w + 1] << (64 - s);
        out[j] = v & kLimbMask;
    }
}

/* 52-bit limbs (a value below 2^(64 words)) to 64-bit words. */
void from_limbs(R_BN_WORD *out, int words, const uint64_t *in, int limbs)
{
    for (int i = 0; i < words; i++)
        out[i] = 0;
    for (int j = 0; j < limbs; j++) {
        int bit = kLimbBits * j, w = bit / 64, s = bit % 64;
        if (w < words)
            out[w] |= in[j] << s;
        if (s > 64 - kLimbBits && w + 1 < words)
            out[w + 1] |= in[j] >> (64 - s);
    }
}

/* x = x - n when x >= n, by mask (x < 2n, top the bit above x's words). */
void sub_if_not_below(R_BN_WORD *x, R_BN_WORD top, const R_BN_WORD *n, int words)
{
    R_BN_WORD d[64];
    unsigned char borrow = 0;
    for (int i = 0; i < words; i++) {
        unsigned long long t;
        borrow = _subborrow_u64(borrow, x[i], n[i], &t);
        d[i] = t;
    }
    R_BN_WORD mask = (R_BN_WORD)0 - (top | (R_BN_WORD)(borrow ^ 1));
    for (int i = 0; i < words; i++)
        x[i] = (d[i] & mask) | (x[i] & ~mask);
    r_mem_cleanse(d, sizeof(d));
}

/* R^2 mod n for R = 2^(52 limbs), from the context's 2^(128 words) mod n by
 * doublings modulo n. */
void radix_square(uint64_t *out, const R_BN_MONT *mont, int limbs)
{
    int words = mont->n;
    R_BN_WORD t[64];
    for (int i = 0; i < words; i++)
        t[i] = mont->RR.d[i];
    for (int k = 2 * kLimbBits * limbs - 128 * words; k > 0; k--) {
        R_BN_WORD top = t[words - 1] >> 63;
        for (int i = words - 1; i > 0; i--)
            t[i] = (t[i] << 1) | (t[i - 1] >> 63);
        t[0] <<= 1;
        sub_if_not_below(t, top, mont->N.d, words);
    }
    to_limbs(out, limbs, t, words);
    r_mem_cleanse(t, sizeof(t));
}

/* One product of each of K independent problems. */
struct Operands {
    uint64_t *out;
    const uint64_t *a;
    const uint64_t *b;
    const uint64_t *m;
    uint64_t k0; /* -m^-1 mod 2^52 */
};

/* Resolves the carries of limbs below 2^60 into 52-bit limbs: one shifted
 * add leaves limbs below 2^53, whose single carries ripple as a sum of
 * generate and propagate masks. */
template <int NV>
RI_IFMA_INLINE void normalize(__m256i (&r)[NV])
{
    const __m256i mask = _mm256_set1_epi64x((long long)kLimbMask);
    const __m256i zero = _mm256_setzero_si256();
    __m256i carry[NV];
#pragma GCC unroll 32
    for (int k = 0; k < NV; k++) {
        carry[k] = _mm256_srli_epi64(r[k], kLimbBits);
        r[k] = _mm256_and_si256(r[k], mask);
    }
    r[0] = _mm256_add_epi64(r[0], _mm256_alignr_epi64(carry[0], zero, kLanes - 1));
    for (int k = 1; k < NV; k++)
        r[k] = _mm256_add_epi64(r[k], _mm256_alignr_epi64(carry[k], carry[k - 1], kLanes - 1));
    /* one bit a limb: more than 64 limbs take a 128-bit mask */
    using Mask = typename std::conditional<(kLanes * NV > 64), unsigned __int128, uint64_t>::type;
    static_assert(kLanes * NV <= 128, "one mask bit a limb");
    Mask generate = 0, propagate = 0;
#pragma GCC unroll 32
    for (int k = 0; k < NV; k++) {
        generate |= (Mask)_mm256_cmpgt_epu64_mask(r[k], mask) << (kLanes * k);
        propagate |= (Mask)_mm256_cmpeq_epu64_mask(r[k], mask) << (kLanes * k);
    }
    Mask carry_in = ((generate << 1) + propagate) ^ propagate;
    const __m256i one = _mm256_set1_epi64x(1);
#pragma GCC unroll 32
    for (int k = 0; k < NV; k++) {
        __mmask8 c = (__mmask8)((carry_in >> (kLanes * k)) & 0xF);
        r[k] = _mm256_and_si256(_mm256_mask_add_epi64(r[k], c, r[k], one), mask);
    }
}

/* out = a b / R mod m, below 2m, for a, b below 2m in 52-bit limbs; out may
 * be a or b.
 *
 * Each step adds a b_i + m y_i to the accumulator and drops its lowest limb.
 * The quotient digit y_i needs only that lowest limb, which is tracked in a
 * scalar: the next one is the second limb (read before the step's vector
 * work) plus the step's contributions to it, so the vector sums never wait
 * for a lane to be read back and the next digit is ready early. */
template <int L, int K>
RI_IFMA_INLINE void amm(const Operands (&op)[K])
{
    constexpr int NV = L / kLanes;
    const __m256i zero = _mm256_setzero_si256();
    __m256i acc[K][NV], A[K][NV], M[K][NV];
    uint64_t a0[K], a1[K], m0[K], m1[K], t0[K];
    for (int s = 0; s < K; s++) {
#pragma GCC unroll 32
        for (int k = 0; k < NV; k++) {
            A[s][k] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(op[s].a + kLanes * k));
            M[s][k] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(op[s].m + kLanes * k));
            acc[s][k] = zero;
        }
        a0[s] = op[s].a[0];
        a1[s] = op[s].a[1];
        m0[s] = op[s].m[0];
        m1[s] = op[s].m[1];
        t0[s] = 0;
    }
    for (int i = 0; i < L; i++) {
#pragma GCC unroll 2
        for (int s = 0; s < K; s++) {
            uint64_t bi = op[s].b[i];
            uint64_t t1 = (uint64_t)_mm256_extract_epi64(acc[s][0], 1);
            uint64_t y = ((t0[s] + a0[s] * bi) * op[s].k0) & kLimbMask;
            unsigned __int128 ab = (unsigned __int128)a0[s] * bi, my = (unsigned __int128)m0[s] * y;
            /* limb 0 becomes a multiple of 2^52: its carry moves up with the shift */
            uint64_t c = (t0[s] + ((uint64_t)ab & kLimbMask) + ((uint64_t)my & kLimbMask)) >> kLimbBits;
            t0[s] = t1 + ((a1[s] * bi) & kLimbMask) + ((m1[s] * y) & kLimbMask) + (uint64_t)(ab >> kLimbBits) +
                    (uint64_t)(my >> kLimbBits) + c;
            __m256i B = _mm256_set1_epi64x((long long)bi), Y = _mm256_set1_epi64x((long long)y);
#pragma GCC unroll 32
            for (int k = 0; k < NV; k++) {
                acc[s][k] = _mm256_madd52lo_epu64(acc[s][k], A[s][k], B);
                acc[s][k] = _mm256_madd52lo_epu64(acc[s][k], M[s][k], Y);
            }
#pragma GCC unroll 32
            for (int k = 0; k < NV - 1; k++)
                acc[s][k] = _mm256_alignr_epi64(acc[s][k + 1], acc[s][k], 1);
            acc[s][NV - 1] = _mm256_alignr_epi64(zero, acc[s][NV - 1], 1);
/* the high halves belong one limb up, which is where the shift left them */
#pragma GCC unroll 32
            for (int k = 0; k < NV; k++) {
                acc[s][k] = _mm256_madd52hi_epu64(acc[s][k], A[s][k], B);
                acc[s][k] = _mm256_madd52hi_epu64(acc[s][k], M[s][k], Y);
            }
            acc[s][0] = _mm256_add_epi64(acc[s][0], _mm256_zextsi128_si256(_mm_cvtsi64_si128((long long)c)));
        }
    }
    for (int s = 0; s < K; s++) {
        normalize<NV>(acc[s]);
#pragma GCC unroll 32
        for (int k = 0; k < NV; k++)
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(op[s].out + kLanes * k), acc[s][k]);
    }
}

/* out[s] = a[s] b[s] / R for each problem s. */
template <int L, int K>
RI_IFMA_INLINE void product(uint64_t *const (&out)[K], uint64_t *const (&a)[K], uint64_t *const (&b)[K],
                            const uint64_t (&m)[K][L], const uint64_t (&k0)[K])
{
    Operands op[K];
    for (int s = 0; s < K; s++)
        op[s] = Operands{out[s], a[s], b[s], m[s], k0[s]};
    amm<L, K>(op);
}

/* out = table[index] reading every entry. */
template <int L>
RI_IFMA_INLINE void table_select(uint64_t *out, const uint64_t *table, int count, unsigned int index)
{
    constexpr int NV = L / kLanes;
    __m256i r[NV];
    for (int k = 0; k < NV; k++)
        r[k] = _mm256_setzero_si256();
    const __m256i want = _mm256_set1_epi64x((long long)index);
    for (int t = 0; t < count; t++) {
        /* an and-or with a vector mask: every entry is loaded whole */
        __m256i hit = _mm256_cmpeq_epi64(_mm256_set1_epi64x(t), want);
        for (int k = 0; k < NV; k++) {
            __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(table + (size_t)t * L + kLanes * k));
            r[k] = _mm256_or_si256(r[k], _mm256_and_si256(e, hit));
        }
    }
    for (int k = 0; k < NV; k++)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + kLanes * k), r[k]);
}

/* One exponentiation problem: out = base^e mod the context's modulus, e
 * given by a fixed-window program. */
struct Job {
    R_BN_WORD *out;
    const R_BN_WORD *base; /* below the modulus, mont->n words */
    const unsigned char *program;
    const R_BN_MONT *mont;
};

template <int L, int K>
struct Work {
    uint64_t table[K][RI_EXP_MAX_TABLE * L];
    uint64_t m[K][L];
    uint64_t rr[K][L];
    uint64_t acc[K][L];
    uint64_t sel[K][L];
    uint64_t one[L];
};

template <int N, int K>
RI_IFMA_INLINE void exp_run(const Job (&job)[K])
{
    constexpr int L = limbs_for<N>();
    alignas(64) Work<L, K> w;
    uint64_t k0[K];
    for (int j = 0; j < L; j++)
        w.one[j] = j == 0;
    int count = job[0].program[3];
    const unsigned char *p[K];
    for (int s = 0; s < K; s++) {
        to_limbs(w.m[s], L, job[s].mont->N.d, N);
        radix_square(w.rr[s], job[s].mont, L);
        to_limbs(w.sel[s], L, job[s].base, N);
        k0[s] = job[s].mont->n0 & kLimbMask;
        p[s] = job[s].program + RI_EXP_PROG_HDR;
    }
    uint64_t *out[K], *a[K], *b[K];
    /* entry 0 = R mod m, entry 1 = base R mod m, then squares and products */
    for (int s = 0; s < K; s++) {
        out[s] = w.table[s];
        a[s] = w.rr[s];
        b[s] = w.one;
    }
    product<L, K>(out, a, b, w.m, k0);
    for (int s = 0; s < K; s++) {
        out[s] = w.table[s] + L;
        a[s] = w.sel[s];
        b[s] = w.rr[s];
    }
    product<L, K>(out, a, b, w.m, k0);
    for (int i = 2; i < count; i++) {
        for (int s = 0; s < K; s++) {
            out[s] = w.table[s] + (size_t)i * L;
            a[s] = (i & 1) ? w.table[s] + (size_t)(i - 1) * L : w.table[s] + (size_t)(i / 2) * L;
            b[s] = (i & 1) ? w.table[s] + L : a[s];
        }
        product<L, K>(out, a, b, w.m, k0);
    }
    for (int s = 0; s < K; s++) {
        table_select<L>(w.acc[s], w.table[s], count, p[s][0]);
        out[s] = a[s] = w.acc[s];
    }
    unsigned int squarings = p[0][1];
    for (int s = 0; s < K; s++)
        p[s] += 2;
    while (squarings != 0) {
        for (unsigned int c = 0; c < squarings; c++) {
            for (int s = 0; s < K; s++)
                b[s] = w.acc[s];
            product<L, K>(out, a, b, w.m, k0);
        }
        for (int s = 0; s < K; s++) {
            table_select<L>(w.sel[s], w.table[s], count, p[s][0]);
            b[s] = w.sel[s];
        }
        squarings = p[0][1];
        for (int s = 0; s < K; s++)
            p[s] += 2;
        product<L, K>(out, a, b, w.m, k0);
    }
    /* leave Montgomery form: acc / R is at most m, and m itself means 0 */
    for (int s = 0; s < K; s++)
        b[s] = w.one;
    product<L, K>(out, a, b, w.m, k0);
    for (int s = 0; s < K; s++) {
        from_limbs(job[s].out, N, w.acc[s], L);
        sub_if_not_below(job[s].out, 0, job[s].mont->N.d, N);
    }
    r_mem_cleanse(&w, sizeof(w));
}

RI_IFMA_TARGET void exp16(const Job (&job)[1])
{
    exp_run<16, 1>(job);
}
RI_IFMA_TARGET void exp32(const Job (&job)[1])
{
    exp_run<32, 1>(job);
}
RI_IFMA_TARGET void exp64(const Job (&job)[1])
{
    exp_run<64, 1>(job);
}
RI_IFMA_TARGET void exp16_pair(const Job (&job)[2])
{
    exp_run<16, 2>(job);
}
RI_IFMA_TARGET void mul16(const Operands (&op)[1])
{
    amm<limbs_for<16>(), 1>(op);
}
RI_IFMA_TARGET void mul32(const Operands (&op)[1])
{
    amm<limbs_for<32>(), 1>(op);
}
RI_IFMA_TARGET void mul64(const Operands (&op)[1])
{
    amm<limbs_for<64>(), 1>(op);
}

bool processor_ready()
{
    return r_cpu_feature_test(R_CPU_FEATURE_AVX512F) && r_cpu_feature_test(R_CPU_FEATURE_AVX512VL) &&
           r_cpu_feature_test(R_CPU_FEATURE_AVX512IFMA);
}

/* A fixed-window program with a table the runner holds. */
bool program_fits(const unsigned char *p)
{
    return p != NULL && (p[4] & RI_EXP_PROG_CT) && p[3] >= 2 && p[3] <= RI_EXP_MAX_TABLE &&
           ri_exp_prog_len(p) >= RI_EXP_PROG_HDR + 2;
}

}  // namespace
#endif

extern "C" {

int ri_mont_ifma_usable(int count)
{
#if RI_MONT_IFMA
    return (count == 16 || count == 32 || count == 64) && processor_ready();
#else
    (void)count;
    return 0;
#endif
}

int ri_mont_ifma_limbs(int count)
{
#if RI_MONT_IFMA
    return count == 16 ? limbs_for<16>() : count == 32 ? limbs_for<32>() : count == 64 ? limbs_for<64>() : 0;
#else
    (void)count;
    return 0;
#endif
}

int ri_mont_ifma_mul(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *m, uint64_t k0, int count)
{
    if (!ri_mont_ifma_usable(count))
        return R_BN_ERR_NOT_FOUND;
#if RI_MONT_IFMA
    const Operands op[1] = {{out, a, b, m, k0 & kLimbMask}};
    if (count == 16)
        mul16(op);
    else if (count == 32)
        mul32(op);
    else
        mul64(op);
#else
    (void)out, (void)a, (void)b, (void)m, (void)k0;
#endif
    return 0;
}

int ri_mont_ifma_exp(R_BN_WORD *out, const R_BN_WORD *base, const unsigned char *program, const R_BN_MONT *mont)
{
    if (!ri_mont_ifma_usable(mont->n) || !program_fits(program))
        return R_BN_ERR_NOT_FOUND;
#if RI_MONT_IFMA
    const Job job[1] = {{out, base, program, mont}};
    if (mont->n == 16)
        exp16(job);
    else if (mont->n == 32)
        exp32(job);
    else
        exp64(job);
#else
    (void)out, (void)base;
#endif
    return 0;
}

int ri_mont_ifma_exp_pair(R_BN_WORD *out1, const R_BN_WORD *base1, const unsigned char *program1,
                          const R_BN_MONT *mont1, R_BN_WORD *out2, const R_BN_WORD *base2,
                          const unsigned char *program2, const R_BN_MONT *mont2)
{
    if (mont1->n != 16 || mont2->n != 16 || !ri_mont_ifma_usable(16) || !program_fits(program1) ||
        !program_fits(program2))
        return R_BN_ERR_NOT_FOUND;
    /* side by side needs one shape: header, length and every squaring count
     * (public; only the digits differ) */
    unsigned int len = ri_exp_prog_len(program1);
    if (len != ri_exp_prog_len(program2) || memcmp(program1 + 2, program2 + 2, RI_EXP_PROG_HDR - 2) != 0)
        return R_BN_ERR_NOT_FOUND;
    for (unsigned int i = RI_EXP_PROG_HDR + 1; i < len; i += 2)
        if (program1[i] != program2[i])
            return R_BN_ERR_NOT_FOUND;
#if RI_MONT_IFMA
    const Job job[2] = {{out1, base1, program1, mont1}, {out2, base2, program2, mont2}};
    exp16_pair(job);
#else
    (void)out1, (void)base1, (void)out2, (void)base2;
#endif
    return 0;
}

}  // extern "C"

extern "C" int ri_mont_ifma_run_state(R_BN_EXP_STATE *st, R_BN *result)
{
    if (!st->ct || st->base2 != NULL || st->n != st->w)
        return 0;
    if (ri_mont_ifma_exp(result->d, st->base, st->program, st->mont) != 0)
        return 0;
    result->top = st->n;
    ri_bn_trim(result);
    result->neg = 0;
    return 1;
}
