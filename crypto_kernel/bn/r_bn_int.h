/*
 * Big numbers of 64-bit words, the big-number work context with its sticky
 * status, Montgomery and reciprocal (Barrett) arithmetic, modular
 * exponentiation through modular-multiplication method objects, and the
 * primality tests.
 *
 * Every function that takes a work context returns the context's sticky
 * status at once when one is set and changes nothing; the first failure an
 * operation meets is stored there, so a caller can chain operations and test
 * once. Status values are the crypto kernel's numbering (10001-10045).
 *
 * The records below are visible because kernel code embeds them (in key
 * contexts, curve groups and on the stack); outside the kernel treat them as
 * opaque and use the functions.
 */
#ifndef R_BN_H
#define R_BN_H

#include <stddef.h>
#include <stdint.h>

#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t R_BN_WORD;

/* Kernel statuses produced by the big-number code. */
#define R_BN_ERR_ALLOC 10003         /* allocation failure (from the memory object) */
#define R_BN_ERR_NOT_FOUND 10006     /* no method record for a modulus length */
#define R_BN_ERR_DIV_BY_ZERO 10007   /* division by zero (toolkit 10037) */
#define R_BN_ERR_NO_INVERSE 10008    /* no modular inverse exists */
#define R_BN_ERR_NO_PROGRAM 10010    /* exponentiation without exponent or stored program */
#define R_BN_ERR_BUFFER 10011        /* output buffer too small */
#define R_BN_ERR_NULL 10012          /* null argument */
#define R_BN_ERR_LENGTH 10013        /* bad length */
#define R_BN_ERR_NO_MEMORY_OBJ 10014 /* no memory object */
#define R_BN_ERR_NO_METHOD 10015     /* no method record set */
#define R_BN_ERR_NO_RANDOM 10016     /* no random generator */
#define R_BN_ERR_BAD_VALUE 10017     /* an argument outside the operation's domain */
#define R_BN_ERR_BAD_COMMAND 10018   /* unknown control command */
#define R_BN_ERR_FIXED 10020         /* growing a number with fixed storage */
#define R_BN_ERR_RECP 10021          /* reciprocal division did not converge */

/* R_BN flags */
#define R_BN_FLAG_MALLOCED 0x1
#define R_BN_FLAG_STATIC_DATA 0x2
/* r_bn_free / r_bn_ctx_free flag: wipe before release */
#define R_BN_FREE_WIPE 0x100

typedef struct R_BN {
    R_MEM *mem;         /* allocates the word storage; null only in the constant one */
    R_BN_WORD *d;       /* words, least significant first */
    int top;            /* significant words; d[top-1] != 0; zero has top 0 */
    unsigned int dmax;  /* words the storage holds */
    int neg;            /* 1 when negative */
    unsigned int flags; /* R_BN_FLAG_* */
} R_BN;

#define R_BN_CTX_TEMPS 12

/*
 * The source object attached to a work context: kernel code that attaches one
 * lays it out with these first four members (its own fields may follow).
 */
struct R_BN_CTX;
struct R_BN_MODMUL_METHOD;
typedef int (*R_BN_MODMUL_CHOOSER)(void *source, const struct R_BN_MODMUL_METHOD **out, int length, int flags,
                                   struct R_BN_CTX *ctx);
typedef struct R_BN_SOURCE {
    void *owner;
    R_BN_MODMUL_CHOOSER chooser; /* picks a modular-multiplication record, or null */
    void *progress;              /* progress callback object */
    void *random;                /* default random object */
} R_BN_SOURCE;

typedef struct R_BN_CTX {
    R_MEM *mem;
    void *source; /* R_BN_SOURCE layout, or null */
    int depth;    /* first free temporary */
    R_BN tmp[R_BN_CTX_TEMPS];
    unsigned int flags; /* bit 0: allocated by r_bn_ctx_new */
    int status;         /* sticky status */
    void *progress;     /* copied from the source object */
    void *random;       /* default random object, copied from the source */
} R_BN_CTX;

typedef struct R_BN_MONT {
    R_MEM *mem;
    int set;
    int n;        /* modulus word count */
    R_BN RR;      /* R^2 mod N, zero-filled up to n words */
    R_BN N;       /* the modulus */
    R_BN Ni;      /* unused */
    R_BN_WORD n0; /* -N^-1 mod 2^64 */
    unsigned int flags;
} R_BN_MONT;

typedef struct R_BN_RECP {
    R_MEM *mem;
    R_BN m;
    R_BN recip; /* floor(2^k / m) */
    int k;      /* bit count the reciprocal was made for; 0 = none */
    int bits;   /* bit length of m */
    unsigned int flags;
} R_BN_RECP;

/* ---- modular-multiplication method objects ---- */
typedef struct R_BN_EXP_STATE R_BN_EXP_STATE;
struct R_BN_MODMUL;

typedef int (*R_BN_EXP_SETUP_FN)(R_BN_EXP_STATE **state, struct R_BN_MODMUL *obj, R_BN *result, const R_BN *base,
                                 const R_BN *base2, const R_BN *e, const R_BN *e2, int extra, R_BN_CTX *ctx);
typedef int (*R_BN_EXP_PRECOMP_FN)(R_BN_EXP_STATE *state);

typedef void (*R_BN_KERNEL_MUL_FN)(R_BN_WORD *out, const R_BN_WORD *a, const R_BN_WORD *b, int half);
typedef void (*R_BN_KERNEL_SQR_FN)(R_BN_WORD *out, const R_BN_WORD *a, int half);
typedef void (*R_BN_KERNEL_RED_FN)(R_BN_WORD *out, R_BN_WORD *t, const R_BN_WORD *n, int count, R_BN_WORD n0);

typedef struct R_BN_KERNEL_SET {
    R_BN_KERNEL_MUL_FN mul;
    R_BN_KERNEL_SQR_FN sqr;
    R_BN_KERNEL_RED_FN reduce;
} R_BN_KERNEL_SET;

typedef struct R_BN_MODMUL_METHOD {
    unsigned int size; /* modulus word count served; 0 = any */
    const char *name;
    int (*usable)(const struct R_BN_MODMUL_METHOD *m);
    int (*exp)(struct R_BN_MODMUL *obj, R_BN_EXP_SETUP_FN setup, R_BN_EXP_PRECOMP_FN precompute, R_BN *result,
               const R_BN *base, const R_BN *base2, const R_BN *e, const R_BN *e2, int flags, R_BN_CTX *ctx);
    void (*mul)(struct R_BN_MODMUL *obj, R_BN_WORD *out, R_BN_WORD *a, R_BN_WORD *b, R_BN_WORD *work);
    int (*new_state)(struct R_BN_MODMUL *obj);
    int (*free_state)(struct R_BN_MODMUL *obj);
    int (*ctrl)(struct R_BN_MODMUL *obj, int cmd, const R_BN *num, int flags, R_BN_CTX *ctx);
    int depth;
    const R_BN_KERNEL_SET *kernels;
    uint64_t flags; /* bit 0: exp takes the callback form */
} R_BN_MODMUL_METHOD;

typedef struct R_BN_MODMUL_STATE {
    R_BN_MONT mont;
    unsigned char *program; /* stored exponent program, or null */
} R_BN_MODMUL_STATE;

typedef struct R_BN_MODMUL {
    R_MEM *mem;
    const R_BN_MODMUL_METHOD *method;
    R_BN_MODMUL_STATE *state;
    int words;
    unsigned int flags;
} R_BN_MODMUL;

#define R_BN_MODMUL_CMD_SET_MODULUS 1
#define R_BN_MODMUL_CMD_SET_EXPONENT 3
/* R_BN_MODMUL flags: the object itself came from its memory object, so
 * r_bn_modmul_free wipes and releases it too. */
#define R_BN_MODMUL_FLAG_ALLOCATED 0x1u
/* R_BN_MODMUL_METHOD flags: exp takes the two-base form (r_bn_exp2_setup). */
#define R_BN_MODMUL_METHOD_TWO_BASE 0x1u

/* r_bn_exp_program_new's option word: the exponent is public (a sliding
 * window whose timing follows the exponent's bits is allowed). Anything else
 * gives the fixed-window program with constant-time table selection. */
#define R_BN_EXP_PUBLIC 1

typedef struct R_BN_PRIME_GEN {
    R_MEM *mem;
    uint16_t *primes;
    uint16_t *residues;
    unsigned int count;
    int rounds;
    void *progress;
    void *random;
    unsigned int flags;
} R_BN_PRIME_GEN;

/* ---------------- records and context ---------------- */
void r_bn_init(R_BN *bn, R_MEM *mem);
/* A kernel big-number status (R_BN_ERR_* or a memory status) in the toolkit's terms. */
int r_bn_error_to_status(int kernel_status);

int r_bn_new(R_BN **bn, R_MEM *mem);
void r_bn_free(R_BN *bn, unsigned int flags);
int r_bn_grow(R_BN *bn, int n, int keep, R_BN_CTX *ctx);
int r_bn_expand(R_BN *bn, int n, R_BN_CTX *ctx);
int r_bn_copy(R_BN *dst, const R_BN *src, R_BN_CTX *ctx);
void r_bn_ctx_init(R_BN_CTX *ctx, R_MEM *mem);
int r_bn_ctx_new(R_BN_CTX **ctx, R_MEM *mem);
void r_bn_ctx_free(R_BN_CTX *ctx, unsigned int flags);
int r_bn_ctx_set_source(R_BN_CTX *ctx, void *source);
void r_bn_ctx_clear_status(R_BN_CTX *ctx);
const R_BN *r_bn_value_one(void);

/* ---------------- conversions ---------------- */
int r_bn_set_word(R_BN *bn, R_BN_WORD w, R_BN_CTX *ctx);
int r_bn_set_uint(R_BN *bn, unsigned int v, R_BN_CTX *ctx);
int r_bn_from_bytes(R_BN *bn, const unsigned char *data, unsigned int len, R_BN_CTX *ctx);
int r_bn_from_buffer(R_BN *bn, const R_ITEM *buffer, R_BN_CTX *ctx);
int r_bn_from_bytes_thirds(R_BN *three, const unsigned char *data, unsigned int len, R_BN_CTX *ctx);
int r_bn_to_bytes(unsigned int *out_len, unsigned char *buf, unsigned int buf_len, const R_BN *bn, R_BN_CTX *ctx);

/* ---------------- comparison and bits ---------------- */
int r_bn_compare(const R_BN *a, const R_BN *b, R_BN_CTX *ctx);
int r_bn_compare_unsigned(const R_BN *a, const R_BN *b, R_BN_CTX *ctx);
int r_bn_compare_word(const R_BN *bn, unsigned int v, R_BN_CTX *ctx);
int ri_words_cmp(const R_BN_WORD *a, const R_BN_WORD *b, int n);
int r_bn_bit_length(const R_BN *bn);
int r_bn_word_bit_length(R_BN_WORD w);
int r_bn_test_bit(const R_BN *bn, unsigned int i);
int r_bn_set_bit(R_BN *bn, unsigned int i, R_BN_CTX *ctx);
void r_bn_clear_bit(R_BN *bn, unsigned int i);
int r_bn_mask_bits(R_BN *bn, unsigned int i);
int r_bn_or(R_BN *r, const R_BN *a, const R_BN *b, R_BN_CTX *ctx);

/* ---------------- shifts, addition, subtraction ---------------- */
int r_bn_shift_left(R_BN *r, const R_BN *a, unsigned int n, R_BN_CTX *ctx);
int r_bn_shift_right(R_BN *r, const R_BN *a, unsigned int n, R_BN_CTX *ctx);
int r_bn_shift_left_one(R_BN *r, const R_BN *a, R_BN_CTX *ctx);
int r_bn_shift_right_one(R_BN *r, const R_BN *a, R_BN_CTX *ctx);
int r_bn_add(R_BN *r, const R_BN *a, const R_BN *b, R_BN_CTX *ctx);
int r_bn_sub(R_BN *r, const R_BN *a, const R_BN *b, R_BN_CTX *ctx);
int r_bn_add_unsigned(R_BN *r, const R_BN *a, const R_BN *b, R_BN_CTX *ctx);
int r_bn_sub_unsigned(R_BN *r, const R_BN *a, const R_BN *b, R_BN_CTX *ctx);
int r_bn_add_word(R_BN *bn, int negative, R_BN_WORD w, R_BN_CTX *ctx);

/* ---------------- word primitives ---------------- */
R_BN_WORD ri_words_mul_add(R_BN_WORD *r, const R_BN_WORD *a, int n, R_BN_WORD w);
R_BN_WORD ri_words_mul(R_BN_WORD *r, const R_BN_WORD *a, int n, R_BN_WORD w);
void ri_words_sqr(R_BN_WORD *r, const R_BN_WORD *a, int n);
R_BN_WORD ri_words_add(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int64_t n);
R_BN_WORD ri_words_sub(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int64_t n);
R_BN_WORD ri_words_mul_add_bmi2(R_BN_WORD *r, const R_BN_WORD *a, int n, R_BN_WORD w);
R_BN_WORD ri_words_mul_bmi2(R_BN_WORD *r, const R_BN_WORD *a, int n, R_BN_WORD w);
void ri_words_mul_school(R_BN_WORD *r, const R_BN_WORD *a, int na, const R_BN_WORD *b, int nb);
void ri_words_sqr_school(R_BN_WORD *r, const R_BN_WORD *a, int n, R_BN_WORD *scratch);
R_BN_WORD ri_words_add_fwd(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int64_t n);
R_BN_WORD ri_words_sub_fwd(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int64_t n);
R_BN_WORD ri_word_mul(R_BN_WORD *high, R_BN_WORD a, R_BN_WORD b);
R_BN_WORD ri_word_div(R_BN_WORD high, R_BN_WORD low, R_BN_WORD d);
void r_bn_words_select_cpu(void);
/* 1 when the multiply entries of the word-primitive table are the MULX forms. */
int ri_bn_words_using_mulx(void);

/* ---------------- multiplication and division ---------------- */
int r_bn_mul(R_BN *r, const R_BN *a, const R_BN *b, R_BN_CTX *ctx);
int r_bn_square(R_BN *r, const R_BN *a, R_BN_CTX *ctx);
int r_bn_mul_word(R_BN *bn, R_BN_WORD w, R_BN_CTX *ctx);
int r_bn_divide(R_BN *q, R_BN *r, const R_BN *a, const R_BN *d, R_BN_CTX *ctx);
int r_bn_mod(R_BN *r, const R_BN *a, const R_BN *d, R_BN_CTX *ctx);
int r_bn_mod_word(R_BN_WORD *rem, const R_BN *bn, R_BN_WORD w, R_BN_CTX *ctx);
int r_bn_div_word(R_BN *bn, R_BN_WORD w, R_BN_CTX *ctx);
int r_bn_mod_mul_div(R_BN *r, const R_BN *a, const R_BN *b, const R_BN *m, R_BN_CTX *ctx);

/* ---------------- gcd, inverse, modular product, random ---------------- */
int r_bn_gcd(R_BN *r, const R_BN *a, const R_BN *b, R_BN_CTX *ctx);
int r_bn_gcd_binary(R_BN **result, R_BN *a, R_BN *b, R_BN_CTX *ctx);
int r_bn_mod_inverse(R_BN *r, const R_BN *a, const R_BN *n, R_BN_CTX *ctx);
int r_bn_mod_mul(R_BN *r, const R_BN *a, const R_BN *b, const R_BN *m, R_BN_CTX *ctx);
int r_bn_random_bits(R_BN *bn, void *generator, unsigned int bits, int top, int bottom, R_BN_CTX *ctx);

/* ---------------- Montgomery ---------------- */
void r_bn_mont_ctx_init(R_BN_MONT *mont, R_MEM *mem);
int r_bn_mont_ctx_new(R_BN_MONT **mont, R_MEM *mem);
int r_bn_mont_ctx_set(R_BN_MONT *mont, const R_BN *N, R_BN_CTX *ctx);
void r_bn_mont_ctx_free(R_BN_MONT *mont);
R_BN_WORD r_bn_mont_n0(R_BN_WORD w);
void r_bn_mont_reduce_words(R_BN_WORD *r, R_BN_WORD *t, const R_BN_WORD *N, int n, R_BN_WORD n0);
int r_bn_mont_mul(R_BN *r, const R_BN *a, const R_BN *b, R_BN_MONT *mont, R_BN_CTX *ctx);
int r_bn_mont_reduce(R_BN *r, const R_BN *a, R_BN_MONT *mont, R_BN_CTX *ctx);
int r_bn_mont_mod_exp(R_BN *r, const R_BN *a, const R_BN *e, R_BN_MONT *mont, R_BN_CTX *ctx);
int r_bn_exp_setup(R_BN_EXP_STATE **state, R_BN_MODMUL *obj, R_BN *result, const R_BN *base, const R_BN *base2,
                   const R_BN *e, const R_BN *e2, int extra, R_BN_CTX *ctx);
int r_bn_exp_precompute(R_BN_EXP_STATE *state);
int r_bn_exp2_setup(R_BN_EXP_STATE **state, R_BN_MODMUL *obj, R_BN *result, const R_BN *base, const R_BN *base2,
                    const R_BN *e, const R_BN *e2, int extra, R_BN_CTX *ctx);
int r_bn_exp2_precompute(R_BN_EXP_STATE *state);

/* ---------------- reciprocal (Barrett) ---------------- */
void r_bn_recp_init(R_BN_RECP *recp, R_MEM *mem);
int r_bn_recp_set(R_BN_RECP *recp, const R_BN *m, R_BN_CTX *ctx);
void r_bn_recp_free(R_BN_RECP *recp);
int r_bn_recp_divrem(R_BN *q, R_BN *r, const R_BN *a, R_BN_RECP *recp, R_BN_CTX *ctx);
int ri_bn_recp_reciprocal(R_BN *out, const R_BN *m, int n, R_BN_CTX *ctx);
int r_bn_recp_mod_mul(R_BN *r, const R_BN *a, const R_BN *b, R_BN_RECP *recp, R_BN_CTX *ctx);
int r_bn_recp_mod_exp(R_BN *r, const R_BN *a, const R_BN *e, R_BN_RECP *recp, R_BN_CTX *ctx);

/* ---------------- exponent programs ---------------- */
int r_bn_exp_program_new(const R_BN *e, unsigned char **out, R_MEM *mem, int option, R_BN_CTX *ctx);
void r_bn_exp_program_free(unsigned char *program, R_MEM *mem);
/* The sliding-window program of a public exponent (r_bn_exp_program_new
 * with R_BN_EXP_PUBLIC): window width 1 for one word, 4 for two or three, 5
 * for more; the fixed programs of 3, 17 and 65537; no program (0, *out
 * untouched) for zero. Release it with r_bn_exp_program_free. */
int ri_bn_exp_recode(const R_BN *e, unsigned char **out, R_MEM *mem, R_BN_CTX *ctx);
/* The (digit, squarings) pairs of e's sliding-window recoding with windows
 * of width bits (1 to 8), most significant first: odd digits below
 * 2^width, runs longer than 255 squarings split by (0, 255) pairs, ended by
 * (0, 0). Writes *written octets to out; R_BN_ERR_BUFFER when cap is below
 * ri_bn_exp_recode_pairs_max, R_BN_ERR_BAD_VALUE for another width. */
int ri_bn_exp_recode_pairs(const R_BN *e, unsigned int width, unsigned char *out, unsigned int cap,
                           unsigned int *written, R_MEM *mem);
/* Room the pairs of an exponent of bits bits may take at width. */
static inline unsigned int ri_bn_exp_recode_pairs_max(unsigned int bits, unsigned int width)
{
    return 2u * (bits / width + bits / 255u + 6u);
}
int r_bn_joint_recode_new(const R_BN *e1, const R_BN *e2, unsigned char **out, R_MEM *mem, int reserved, R_BN_CTX *ctx);
int ri_bn_joint_recode(unsigned char *out, const R_BN *e1, const R_BN *e2, int width);

/* ---------------- small conversions of the public-key objects ---------------- */
/* The minimal big-endian octets of value into out (room for four); returns
 * their count, 0 for the value 0. */
unsigned int ri_bn_uint_to_octets(uint32_t value, unsigned char out[4]);
/* Wipes every word n holds and makes it 0 (a secret that must not outlive
 * its use; the storage stays). */
void ri_bn_clear(R_BN *n);

/* ---------------- modular-multiplication objects ---------------- */
void r_bn_modmul_init(R_BN_MODMUL *obj, R_MEM *mem);
int r_bn_modmul_ctrl(R_BN_MODMUL *obj, int cmd, const R_BN *num, const R_BN_MODMUL_METHOD *record, int flags,
                     R_BN_CTX *ctx);
int r_bn_modmul_exp(R_BN_MODMUL *obj, R_BN *result, const R_BN *base, const R_BN *e, int flags, R_BN_CTX *ctx);
/* result1 = base1^e1 mod m1 and result2 = base2^e2 mod m2 with each object's
 * stored exponent, as two r_bn_modmul_exp calls would give; the two run side
 * by side when the sizes, programs and processor allow. Results must be
 * distinct from each other and from the bases. */
int r_bn_modmul_exp_pair(R_BN_MODMUL *obj1, R_BN *result1, const R_BN *base1, R_BN_MODMUL *obj2, R_BN *result2,
                         const R_BN *base2, R_BN_CTX *ctx);
void r_bn_modmul_free(R_BN_MODMUL *obj);
/* A modular-multiplication object allocated from mem and initialised (no
 * method until its modulus is set); r_bn_modmul_free wipes and releases it.
 * R_BN_ERR_NULL without out, R_BN_ERR_NO_MEMORY_OBJ without mem, or the
 * allocation status. */
int ri_bn_modmul_new(R_BN_MODMUL **out, R_MEM *mem);
/* out = g^u1 * y^u2 mod m for public exponents, m the modulus of obj: 0
 * when g or y is 0; one exponentiation when an exponent is 0; else the two
 * powers multiplied (the two-base program of a method is not used here).
 * R_BN_ERR_NO_METHOD (sticky) when obj has no modulus. */
int ri_bn_double_exp(R_BN_MODMUL *obj, R_BN *out, const R_BN *g, const R_BN *u1, const R_BN *y, const R_BN *u2,
                     R_BN_CTX *ctx);
int r_bn_mod_exp(R_BN *result, const R_BN *base, const R_BN *e, const R_BN *m, R_BN_CTX *ctx);
int r_bn_modmul_choose(void *source, const R_BN_MODMUL_METHOD **out, int length, int flags, R_BN_CTX *ctx);
/* The method a work context without a chooser runs every modulus on. */
const R_BN_MODMUL_METHOD *ri_modmul_choose_default(void);
int ri_store_impl_pointer(void *object, void *pointer);

const R_BN_MODMUL_METHOD *ri_impl_word(void);
const R_BN_MODMUL_METHOD *ri_impl_word_c2(void);
const R_BN_MODMUL_METHOD *ri_impl_word_c4(void);
const R_BN_MODMUL_METHOD *ri_impl_word_c6(void);
const R_BN_MODMUL_METHOD *ri_impl_word_c8(void);
const R_BN_MODMUL_METHOD *ri_impl_word_c11(void);
const R_BN_MODMUL_METHOD *ri_impl_word_6r12(void);
const R_BN_MODMUL_METHOD *ri_impl_word_c16(void);
const R_BN_MODMUL_METHOD *ri_impl_word_11r22(void);
const R_BN_MODMUL_METHOD *ri_impl_word_6r24(void);
const R_BN_MODMUL_METHOD *ri_impl_word_16r32(void);
const R_BN_MODMUL_METHOD *ri_impl_word_11r44(void);
const R_BN_MODMUL_METHOD *ri_impl_word_6r48(void);
const R_BN_MODMUL_METHOD *ri_impl_word_16r64(void);
const R_BN_MODMUL_METHOD *ri_impl_word_11r88(void);
const R_BN_MODMUL_METHOD *ri_impl_word_6r96(void);
const R_BN_MODMUL_METHOD *ri_impl_word_16r128(void);
const R_BN_MODMUL_METHOD *ri_impl_word_16r256(void);

/* ---------------- fixed-size kernels ---------------- */
#define RI_COMBA_DECL(N)                                                                           \
    void ri_comba_mul##N(R_BN_WORD *out, const R_BN_WORD *a, const R_BN_WORD *b, int half);        \
    void ri_comba_mul##N##_mulx(R_BN_WORD *out, const R_BN_WORD *a, const R_BN_WORD *b, int half); \
    void ri_comba_mul##N##_mul(R_BN_WORD *out, const R_BN_WORD *a, const R_BN_WORD *b, int half);  \
    void ri_comba_sqr##N(R_BN_WORD *out, const R_BN_WORD *a, int half);                            \
    void ri_comba_sqr##N##_mulx(R_BN_WORD *out, const R_BN_WORD *a, int half);                     \
    void ri_comba_sqr##N##_mul(R_BN_WORD *out, const R_BN_WORD *a, int half);
RI_COMBA_DECL(2)
RI_COMBA_DECL(4)
RI_COMBA_DECL(6)
RI_COMBA_DECL(8)
RI_COMBA_DECL(9)
RI_COMBA_DECL(11)
RI_COMBA_DECL(16)
#undef RI_COMBA_DECL
/* 1 when the size dispatchers above run the MULX forms under the processor
 * features as they stand now (a feature mask counts from the next product). */
int ri_comba_using_mulx(void);
void ri_comba_mont_reduce2(R_BN_WORD *out, R_BN_WORD *t, const R_BN_WORD *n, int count, R_BN_WORD n0);
void ri_comba_mont_reduce4(R_BN_WORD *out, R_BN_WORD *t, const R_BN_WORD *n, int count, R_BN_WORD n0);
void ri_comba_mont_reduce6(R_BN_WORD *out, R_BN_WORD *t, const R_BN_WORD *n, int count, R_BN_WORD n0);
void ri_comba_mont_reduce8(R_BN_WORD *out, R_BN_WORD *t, const R_BN_WORD *n, int count, R_BN_WORD n0);
void ri_comba_mont_reduce11(R_BN_WORD *out, R_BN_WORD *t, const R_BN_WORD *n, int count, R_BN_WORD n0);
void ri_comba_mont_reduce16(R_BN_WORD *out, R_BN_WORD *t, const R_BN_WORD *n, int count, R_BN_WORD n0);
void ri_mont_reduce_blocks8(R_BN_WORD *out, R_BN_WORD *t, const R_BN_WORD *n, int count, R_BN_WORD n0);
/* r_bn_mont_reduce_words with the kernel reduction's signature */
void ri_mont_reduce_generic(R_BN_WORD *out, R_BN_WORD *t, const R_BN_WORD *n, int count, R_BN_WORD n0);

typedef struct R_BN_KARA_INFO {
    int depth;
    int w;
    R_BN_KERNEL_MUL_FN mul;
    R_BN_KERNEL_SQR_FN sqr;
} R_BN_KARA_INFO;
void ri_words_mul_karatsuba(R_BN_WORD *p, const R_BN_WORD *a, const R_BN_WORD *b, R_BN_WORD *scratch,
                            R_BN_KARA_INFO *info);
void ri_words_sqr_karatsuba(R_BN_WORD *p, const R_BN_WORD *a, R_BN_WORD *scratch, R_BN_KARA_INFO *info);
void ri_words_negate(R_BN_WORD *out, const R_BN_WORD *in, int count);
int ri_cpu_has_bmi2(void);
/* ADX (ADCX/ADOX) is also needed by the MULX kernels' carry chains. */
int ri_cpu_has_mulx_adx(void);

/* ---------------- prime testing ---------------- */
void r_bn_prime_gen_init(R_BN_PRIME_GEN *gen, R_MEM *mem);
int r_bn_prime_table_build(R_BN_PRIME_GEN *gen, void *generator, unsigned int count, R_BN_CTX *ctx);
void r_bn_prime_gen_free(R_BN_PRIME_GEN *gen);
int r_bn_miller_rabin_test(R_BN_PRIME_GEN *gen, const R_BN *w, int rounds, R_BN_CTX *ctx, int *probable);
int r_bn_miller_rabin_enhanced_test(R_BN_PRIME_GEN *gen, const R_BN *w, int rounds, R_BN_CTX *ctx, int *probable,
                                    int *verdict);
int r_bn_lucas_test(R_BN_PRIME_GEN *gen, const R_BN *C, void *reserved, R_BN_CTX *ctx, int *probable);
int r_bn_lucas_select_d(const R_BN *C, R_BN_CTX *ctx, R_BN *D);
int r_bn_jacobi(const R_BN *a, const R_BN *n, R_BN_CTX *ctx, int *j);
int r_bn_mr_rounds_for_prime(const R_BN *p);
int r_bn_mr_rounds_for_aux_prime(const R_BN *p);
int r_bn_mr_rounds_for_validation(int bits);

/* Progress callback of a prime search (R_BN_PRIME_GEN.progress): called with
 * (stage, count); a non-zero answer stops the search with that status. */
typedef struct R_BN_PROGRESS {
    int (*fn)(void *arg, int stage, int count);
    void *arg;
} R_BN_PROGRESS;
/* The stage reported after each Miller-Rabin round. */
#define R_BN_PROGRESS_MR_ROUND 1

/* Miller-Rabin with rounds random bases from gen's random object; *result 1
 * for a probable prime (2 included), 0 for a composite (0, 1 and even
 * numbers). After each round gen's progress callback, when set, is told
 * (R_BN_PROGRESS_MR_ROUND, round); its non-zero answer is returned. Returns
 * the sticky status, R_BN_ERR_NO_RANDOM without a random object. */
int ri_bn_mr_test(int *result, R_BN_PRIME_GEN *gen, const R_BN *n, int rounds, R_BN_CTX *ctx);
/* Trial division by the odd primes of gen's table (built) and then
 * ri_bn_mr_test: *result 1 for a probable prime. A number equal to a table
 * prime is prime. */
int ri_bn_probable_prime(int *result, R_BN_PRIME_GEN *gen, const R_BN *n, int rounds, R_BN_CTX *ctx);
/* A uniform k with 2 <= k < q - 1, drawn from random by rejection; a k the
 * caller gives that is already in range is kept. q must exceed 4
 * (R_BN_ERR_BAD_VALUE); no random object or a generator that keeps missing
 * the range: R_BN_ERR_NO_RANDOM. The drawn bytes are wiped. */
int ri_bn_random_below(R_BN *k, const R_BN *q, void *random, R_BN_CTX *ctx);

#ifdef __cplusplus
}

/* A number of a function's own, wiped and released on every way out; &n is
 * the number. */
struct RiBnLocal {
    R_BN v;
    explicit RiBnLocal(R_MEM *mem)
    {
        r_bn_init(&v, mem);
    }
    ~RiBnLocal()
    {
        r_bn_free(&v, R_BN_FREE_WIPE);
    }
    RiBnLocal(const RiBnLocal &) = delete;
    RiBnLocal &operator=(const RiBnLocal &) = delete;
    R_BN *operator&()
    {
        return &v;
    }
};
#endif

#endif /* R_BN_H */
