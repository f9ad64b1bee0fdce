/*
 * Montgomery products and squares of 8, 16, 32 and 64 words built on MULX
 * with the two independent carry chains of ADCX (carry flag) and ADOX
 * (overflow flag): in each row the low halves of the products run through
 * one chain and the high halves through the other, so the additions of a
 * row never wait on each other. Chosen per exponentiation when the
 * processor reports BMI2 and ADX; the portable kernels stay the twin.
 *
 * Every loop has bounds fixed by the size, and the final subtraction is a
 * masked selection: nothing branches on or indexes by the operands.
 */
#include "crypto_kernel/bn/bn_local.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define RI_MONT_ADX 1
#else
#define RI_MONT_ADX 0
#endif

typedef unsigned __int128 ri_dword;

#if RI_MONT_ADX
namespace {

/* t[0..L-1] += a[0..L-1] * b; returns the word carried out of t[L-1]
 * (t + a*b < 2^(64(L+1)), so the carry fits one word). The row is written
 * out L steps long by the assembler's repetition. */
template <int L>
inline __attribute__((always_inline)) R_BN_WORD row_mulx(R_BN_WORD *t, const R_BN_WORD *a, R_BN_WORD b)
{
    R_BN_WORD lo, h0, h1;
    __asm__ volatile(
        "xor %k[h0], %k[h0]\n\t"
        ".set .Lri_j, 0\n\t"
        ".rept %c[pairs]\n\t"
        "mulx 8*.Lri_j(%[a]), %[lo], %[h1]\n\t"
        "adox %[h0], %[lo]\n\t"
        "adcx 8*.Lri_j(%[t]), %[lo]\n\t"
        "mov %[lo], 8*.Lri_j(%[t])\n\t"
        "mulx 8*.Lri_j+8(%[a]), %[lo], %[h0]\n\t"
        "adox %[h1], %[lo]\n\t"
        "adcx 8*.Lri_j+8(%[t]), %[lo]\n\t"
        "mov %[lo], 8*.Lri_j+8(%[t])\n\t"
        ".set .Lri_j, .Lri_j+2\n\t"
        ".endr\n\t"
        ".if %c[odd]\n\t"
        "mulx 8*.Lri_j(%[a]), %[lo], %[h1]\n\t"
        "adox %[h0], %[lo]\n\t"
        "adcx 8*.Lri_j(%[t]), %[lo]\n\t"
        "mov %[lo], 8*.Lri_j(%[t])\n\t"
        "mov %[h1], %[h0]\n\t"
        ".endif\n\t"
        "mov $0, %[lo]\n\t"
        "adox %[lo], %[h0]\n\t"
        "adcx %[lo], %[h0]\n\t"
        : [lo] "=&r"(lo), [h0] "=&r"(h0), [h1] "=&r"(h1)
        : [a] "r"(a), [t] "r"(t), "d"(b), [pairs] "i"(L / 2), [odd] "i"(L & 1)
        : "cc", "memory");
    return h0;
}

/* out = t / 2^(64N) mod n for t < n * 2^(64N), word by word; t (2N words)
 * is overwritten. out may be any buffer other than t. */
template <int N>
inline __attribute__((always_inline)) void mont_reduce(R_BN_WORD *out, R_BN_WORD *t, const R_BN_WORD *n, R_BN_WORD n0)
{
    R_BN_WORD top = 0;
    for (int i = 0; i < N; i++) {
        R_BN_WORD c = row_mulx<N>(t + i, n, t[i] * n0);
        ri_dword s = (ri_dword)t[i + N] + c + top;
        t[i + N] = (R_BN_WORD)s;
        top = (R_BN_WORD)(s >> 64);
    }
    /* the value (top, t[N..2N-1]) is below 2n: subtract n unless that borrows
     * without the top word, and choose by mask */
    unsigned char borrow = 0;
    for (int i = 0; i < N; i++) {
        unsigned long long d;
        borrow = _subborrow_u64(borrow, t[N + i], n[i], &d);
        out[i] = d;
    }
    R_BN_WORD keep_diff = top | (R_BN_WORD)(borrow ^ 1);
    R_BN_WORD mask = (R_BN_WORD)0 - keep_diff;
    for (int i = 0; i < N; i++)
        out[i] = (out[i] & mask) | (t[N + i] & ~mask);
}

template <int N>
inline __attribute__((always_inline)) void mont_mul(R_BN_WORD *out, const R_BN_WORD *a, const R_BN_WORD *b,
                                                    const R_BN_WORD *n, R_BN_WORD n0, R_BN_WORD *t)
{
    for (int i = 0; i < N; i++)
        t[i] = 0;
    for (int i = 0; i < N; i++)
        t[i + N] = row_mulx<N>(t + i, a, b[i]);
    mont_reduce<N>(out, t, n, n0);
}

/* The cross products a[i]*a[j] (i < j), one row per i. */
template <int N, int I>
inline __attribute__((always_inline)) void sqr_rows(R_BN_WORD *t, const R_BN_WORD *a)
{
    if constexpr (I < N - 1) {
        t[N + I] = row_mulx<N - 1 - I>(t + 2 * I + 1, a + I + 1, a[I]);
        sqr_rows<N, I + 1>(t, a);
    }
}

template <int N>
inline __attribute__((always_inline)) void mont_sqr(R_BN_WORD *out, const R_BN_WORD *a, const R_BN_WORD *n,
                                                    R_BN_WORD n0, R_BN_WORD *t)
{
    for (int i = 0; i < N; i++)
        t[i] = 0;
    sqr_rows<N, 0>(t, a);
    t[2 * N - 1] = 0;
    ri_words_double_add_squares(t, a, N);
    mont_reduce<N>(out, t, n, n0);
}

#define RI_ADX_SIZE(N)                                                                                              \
    __attribute__((target("bmi2,adx"))) void mul##N(R_BN_WORD *out, const R_BN_WORD *a, const R_BN_WORD *b,         \
                                                    const R_BN_WORD *n, R_BN_WORD n0, R_BN_WORD *t)                 \
    {                                                                                                               \
        mont_mul<N>(out, a, b, n, n0, t);                                                                           \
    }                                                                                                               \
    __attribute__((target("bmi2,adx"))) void sqr##N(R_BN_WORD *out, const R_BN_WORD *a, const R_BN_WORD *n,         \
                                                    R_BN_WORD n0, R_BN_WORD *t)                                     \
    {                                                                                                               \
        mont_sqr<N>(out, a, n, n0, t);                                                                              \
    }                                                                                                               \
    __attribute__((target("bmi2,adx"))) void red##N(R_BN_WORD *out, R_BN_WORD *t, const R_BN_WORD *n, R_BN_WORD n0) \
    {                                                                                                               \
        mont_reduce<N>(out, t, n, n0);                                                                              \
    }
RI_ADX_SIZE(8)
RI_ADX_SIZE(16)
RI_ADX_SIZE(32)
RI_ADX_SIZE(64)

typedef void (*MulFn)(R_BN_WORD *, const R_BN_WORD *, const R_BN_WORD *, const R_BN_WORD *, R_BN_WORD, R_BN_WORD *);
typedef void (*SqrFn)(R_BN_WORD *, const R_BN_WORD *, const R_BN_WORD *, R_BN_WORD, R_BN_WORD *);
typedef void (*RedFn)(R_BN_WORD *, R_BN_WORD *, const R_BN_WORD *, R_BN_WORD);

struct SizeKernels {
    int n;
    MulFn mul;
    SqrFn sqr;
    RedFn red;
};

const SizeKernels kSizes[] = {
    {8, mul8, sqr8, red8},
    {16, mul16, sqr16, red16},
    {32, mul32, sqr32, red32},
    {64, mul64, sqr64, red64},
};

const SizeKernels *find_size(int n)
{
    for (const SizeKernels &k : kSizes)
        if (k.n == n)
            return &k;
    return NULL;
}

/* Exponentiation callbacks; the kernels of the state's size are found again
 * per call from a four-entry table, which costs nothing next to a product. */
void adx_mul(R_BN_EXP_STATE *st, R_BN_WORD *out, R_BN_WORD *a, const R_BN_WORD *b)
{
    const SizeKernels *k = find_size(st->n);
    if (a == b)
        k->sqr(out, a, st->mont->N.d, st->mont->n0, st->product);
    else
        k->mul(out, a, b, st->mont->N.d, st->mont->n0, st->product);
}

void adx_sqr_n(R_BN_EXP_STATE *st, R_BN_WORD *out, R_BN_WORD *in, int count)
{
    const SizeKernels *k = find_size(st->n);
    for (int c = 0; c < count; c++) {
        k->sqr(out, in, st->mont->N.d, st->mont->n0, st->product);
        in = out;
    }
}

void adx_from_mont(R_BN_EXP_STATE *st, R_BN_WORD *out, R_BN_WORD *in)
{
    const SizeKernels *k = find_size(st->n);
    for (int i = st->n; i < 2 * st->n; i++)
        in[i] = 0;
    k->red(out, in, st->mont->N.d, st->mont->n0);
}

}  // namespace
#endif

extern "C" {

int ri_mont_adx_usable(int n)
{
#if RI_MONT_ADX
    return find_size(n) != NULL && ri_cpu_has_mulx_adx();
#else
    (void)n;
    return 0;
#endif
}

int ri_mont_adx_mul(R_BN_WORD *out, const R_BN_WORD *a, const R_BN_WORD *b, const R_BN_WORD *n, R_BN_WORD n0, int count,
                    R_BN_WORD *scratch)
{
    if (!ri_mont_adx_usable(count))
        return R_BN_ERR_NOT_FOUND;
#if RI_MONT_ADX
    const SizeKernels *k = find_size(count);
    if (a == b)
        k->sqr(out, a, n, n0, scratch);
    else
        k->mul(out, a, b, n, n0, scratch);
#else
    (void)out, (void)a, (void)b, (void)n, (void)n0, (void)scratch;
#endif
    return 0;
}

int ri_mont_adx_select(R_BN_EXP_STATE *st)
{
    if (st->n != st->w || !ri_mont_adx_usable(st->n))
        return 0;
#if RI_MONT_ADX
    st->mul = adx_mul;
    st->sqr_n = adx_sqr_n;
    st->from_mont = adx_from_mont;
#endif
    return 1;
}

}  // extern "C"
