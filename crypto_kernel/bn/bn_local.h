/*
 * Internal helpers of the big-number code: memory access through the number's
 * memory object, the word-primitive table, sticky-status helpers and the
 * exponentiation state shared by the Montgomery setup and the method records.
 */
#ifndef CRYPTO_KERNEL_BN_BN_LOCAL_H
#define CRYPTO_KERNEL_BN_BN_LOCAL_H

#include <string.h>

#include "crypto_kernel/bn/r_bn_int.h"
#include "crypto_kernel/core/r_mem_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Memory through the memory object (kernel statuses). */
int ri_bn_alloc(void **out, size_t len, R_MEM *mem, int zero);
int ri_bn_realloc(void **block, size_t new_len, R_MEM *mem, size_t old_len);
void ri_bn_free(void *block, R_MEM *mem);

/* Word-primitive table. */
typedef struct RI_BN_WORD_TABLE {
    R_BN_WORD (*mul_add)(R_BN_WORD *r, const R_BN_WORD *a, int n, R_BN_WORD w);
    R_BN_WORD (*mul)(R_BN_WORD *r, const R_BN_WORD *a, int n, R_BN_WORD w);
    void *empty;
    void (*sqr)(R_BN_WORD *r, const R_BN_WORD *a, int n);
    R_BN_WORD (*add)(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int64_t n);
    R_BN_WORD (*sub)(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int64_t n);
    void (*mul_school)(R_BN_WORD *r, const R_BN_WORD *a, int na, const R_BN_WORD *b, int nb);
    void (*sqr_school)(R_BN_WORD *r, const R_BN_WORD *a, int n, R_BN_WORD *scratch);
} RI_BN_WORD_TABLE;
extern RI_BN_WORD_TABLE ri_bn_word_table;

#define RI_MUL_ADD(r, a, n, w) (ri_bn_word_table.mul_add((r), (a), (n), (w)))
#define RI_MUL(r, a, n, w) (ri_bn_word_table.mul((r), (a), (n), (w)))
#define RI_SQR(r, a, n) (ri_bn_word_table.sqr((r), (a), (n)))
#define RI_ADD(r, a, b, n) (ri_bn_word_table.add((r), (a), (b), (n)))
#define RI_SUB(r, a, b, n) (ri_bn_word_table.sub((r), (a), (b), (n)))

/* Branch-free selection: out = flag ? x : y, word by word. */
void ri_bn_words_select(int flag, R_BN_WORD *out, const R_BN_WORD *x, const R_BN_WORD *y, int n);

/* r = 2r + the squares of a's words, one pass over the word pairs: turns
 * the sum of the cross products a[i]*a[j] (i < j) in r (2n words, top bit
 * of the top word free) into the square of a. */
static inline __attribute__((always_inline)) void ri_words_double_add_squares(R_BN_WORD *r, const R_BN_WORD *a, int n)
{
    R_BN_WORD carry = 0;
#pragma GCC unroll 32
    for (int i = 0; i < n; i++) {
        R_BN_WORD lo = r[2 * i], hi = r[2 * i + 1];
        R_BN_WORD top = hi >> 63;
        hi = (hi << 1) | (lo >> 63);
        lo <<= 1;
        unsigned __int128 sq = (unsigned __int128)a[i] * a[i];
        unsigned __int128 s = (unsigned __int128)lo + (R_BN_WORD)sq + carry;
        r[2 * i] = (R_BN_WORD)s;
        unsigned __int128 s2 = (unsigned __int128)hi + (R_BN_WORD)(sq >> 64) + (R_BN_WORD)(s >> 64);
        r[2 * i + 1] = (R_BN_WORD)s2;
        carry = top + (R_BN_WORD)(s2 >> 64);
    }
}

/* Trims leading zero words. */
static inline void ri_bn_trim(R_BN *bn)
{
    while (bn->top > 0 && bn->d[bn->top - 1] == 0)
        bn->top--;
}

static inline int ri_bn_fail(R_BN_CTX *ctx, int status)
{
    if (ctx != NULL && ctx->status == 0)
        ctx->status = status;
    return status;
}

static inline int ri_bn_is_zero(const R_BN *a)
{
    return a->top == 0;
}

static inline int ri_bn_is_one_word(const R_BN *a, R_BN_WORD w)
{
    return a->top == 1 && a->d[0] == w;
}

/* Exponent program header. */
#define RI_EXP_PROG_HDR 6
#define RI_EXP_PROG_CT 0x01 /* byte 4: fixed window, constant-time selection */

/* Exponentiation state. */
#define RI_EXP_MAX_TABLE 32
struct R_BN_EXP_STATE {
    int n;
    int w;
    int count;
    R_BN_MODMUL_STATE *rstate;
    const unsigned char *cursor;
    R_BN_WORD *base;
    R_BN *storage;
    R_BN_WORD *product;
    R_BN_WORD *kscratch;
    R_BN_WORD *base_sqr;
    R_BN_WORD *acc;
    void *progress;
    R_BN_WORD zero;
    R_BN_MODMUL *obj;
    R_BN_WORD *base2;
    R_BN_WORD *table[RI_EXP_MAX_TABLE];
    void (*sqr_n)(R_BN_EXP_STATE *st, R_BN_WORD *out, R_BN_WORD *in, int count);
    void (*mul)(R_BN_EXP_STATE *st, R_BN_WORD *out, R_BN_WORD *a, const R_BN_WORD *b);
    void (*from_mont)(R_BN_EXP_STATE *st, R_BN_WORD *out, R_BN_WORD *in);
    R_BN_KERNEL_MUL_FN kmul;
    R_BN_KERNEL_SQR_FN ksqr;
    R_BN_KERNEL_RED_FN kred;
    R_BN_KARA_INFO kinfo;
    int ct; /* program is fixed-window constant-time */
    const unsigned char *program;
    R_BN_MONT *mont;        /* modulus, n0 and R^2 mod N */
    R_BN_WORD *sqr_scratch; /* 2w words for the generic square */
};

/* Builds an exponentiation state (the setup callbacks' common part).
 * prog_slot holds the stored program and receives a new one when e is given. */
int ri_bn_exp_setup_common(R_BN_EXP_STATE **state, R_BN_MODMUL *obj, R_BN_MONT *mont, int w, R_MEM *mem,
                           unsigned char **prog_slot, R_BN *result, const R_BN *base, const R_BN *base2, const R_BN *e,
                           const R_BN *e2, int extra, int two_base, R_BN_CTX *ctx);
void ri_modmul_set_word_callbacks(R_BN_EXP_STATE *st);

/* Constant-time table read: out = table[index] (n words), touching every entry. */
void ri_bn_table_select(R_BN_WORD *out, R_BN_WORD *const *table, int count, unsigned int index, int n);

int ri_modmul_exp_run(R_BN_EXP_STATE *st, R_BN_EXP_PRECOMP_FN precompute, R_BN *result);

/* Montgomery products with MULX/ADCX/ADOX for 8, 16, 32 and 64 words. */
/* 1 when count is one of those sizes and the processor reports BMI2 and ADX. */
int ri_mont_adx_usable(int count);
/* out = a*b/R mod n (a square when a == b) for a, b < n of count words;
 * scratch holds 2*count words; out may be a or b. R_BN_ERR_NOT_FOUND when
 * the size or the processor does not allow it. */
int ri_mont_adx_mul(R_BN_WORD *out, const R_BN_WORD *a, const R_BN_WORD *b, const R_BN_WORD *n, R_BN_WORD n0, int count,
                    R_BN_WORD *scratch);
/* Replaces the state's product callbacks by these kernels when its size has
 * them (unpadded) and the processor allows: 1 when replaced, else 0. */
int ri_mont_adx_select(R_BN_EXP_STATE *st);

/* Montgomery exponentiation in 52-bit limbs on the AVX-512 52-bit
 * multiply-add, for moduli of 16, 32 and 64 words. */
/* 1 when count is 16, 32 or 64 and the processor reports AVX512F, AVX512VL
 * and AVX512IFMA. */
int ri_mont_ifma_usable(int count);
/* The limbs of 52 bits a modulus of count words is held in (20, 40 or 80),
 * 0 for other sizes. */
int ri_mont_ifma_limbs(int count);
/* out = a*b/2^(52 L) mod m, below 2m, for a, b below 2m in L limbs of 52
 * bits (ri_mont_ifma_limbs(count)), k0 = -m^-1 mod 2^52; out may be a or b.
 * R_BN_ERR_NOT_FOUND when the size or the processor does not allow it. */
int ri_mont_ifma_mul(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *m, uint64_t k0, int count);
/* out = base^e mod the context's modulus for base below it (mont->n words),
 * e given by a fixed-window program. R_BN_ERR_NOT_FOUND (nothing written)
 * when the size, the program or the processor does not allow it. */
int ri_mont_ifma_exp(R_BN_WORD *out, const R_BN_WORD *base, const unsigned char *program, const R_BN_MONT *mont);
/* Two such exponentiations side by side, for two moduli of 16 words and two
 * fixed-window programs of one shape; R_BN_ERR_NOT_FOUND (nothing written)
 * otherwise. */
int ri_mont_ifma_exp_pair(R_BN_WORD *out1, const R_BN_WORD *base1, const unsigned char *program1,
                          const R_BN_MONT *mont1, R_BN_WORD *out2, const R_BN_WORD *base2,
                          const unsigned char *program2, const R_BN_MONT *mont2);
/* Runs a single-base state's fixed-window program on the 52-bit kernels into
 * result: 1 when done, 0 when the state, its size or the processor does not
 * allow it (nothing done). */
int ri_mont_ifma_run_state(R_BN_EXP_STATE *st, R_BN *result);

/* Program helpers */
static inline unsigned int ri_exp_prog_len(const unsigned char *p)
{
    return ((unsigned int)p[0] << 8) | p[1];
}

#ifdef __cplusplus
}
#endif

#endif
