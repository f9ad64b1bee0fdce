/*
 * Internal records of the elliptic-curve code: points, groups and the field
 * method records through which a group does all of its field arithmetic, and
 * the word-level routines of the prime and binary fields.
 *
 * Word arrays are 64-bit words, least significant first; a double-length
 * array has 2n words. Word routines never allocate and never fail.
 */
#ifndef CRYPTO_KERNEL_EC_EC_LOCAL_H
#define CRYPTO_KERNEL_EC_EC_LOCAL_H

#include "crypto_kernel/bn/r_bn_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kernel statuses of the curve code. */
#define R_EC_ERR_INVALID_POINT 10001
#define R_EC_ERR_NO_INVERSE R_BN_ERR_NO_INVERSE /* 10008 */
#define R_EC_ERR_ENCODING 10009
#define R_EC_ERR_BUFFER R_BN_ERR_BUFFER
#define R_EC_ERR_LENGTH R_BN_ERR_LENGTH
#define R_EC_ERR_NO_MEMORY_OBJ R_BN_ERR_NO_MEMORY_OBJ
#define R_EC_ERR_NO_METHOD R_BN_ERR_NO_METHOD
#define R_EC_ERR_BAD_VALUE R_BN_ERR_BAD_VALUE
#define R_EC_ERR_NO_CONSTANTS 10043

/* Field types of a method record. */
#define R_EC_FIELD_PRIME 1
#define R_EC_FIELD_BINARY 2

/* Largest field the generic ("Small" and "Poly C") routines serve: their
 * working arrays live on the stack, sized for 9-word fields. */
#define RI_EC_MAX_WORDS 9
/* Largest number of terms of a field polynomial the generic binary reduction takes. */
#define RI_GF2M_MAX_TERMS 8

/* An octet string given to or taken from the curve code: big-endian bytes. */
typedef struct R_EC_CONST {
    const unsigned char *data;
    unsigned int len;
} R_EC_CONST;

typedef struct R_EC_POINT {
    R_BN x, y, z;
    int infinity;
    R_MEM *memory;
} R_EC_POINT;

struct R_EC_GROUP;
struct R_EC_METHOD;
struct R_EC_FIXED_BASE;
struct R_EC_CURVE_DESC;

typedef int (*R_EC_MUL_ROUTINE)(R_EC_POINT *r, const R_BN *k, const R_EC_POINT *p, struct R_EC_GROUP *group);

#define R_EC_GROUP_FLAG_ALLOCATED 0x2
#define R_EC_GROUP_FLAG_MONT_PASS 0x1000
/* Set while r_ec_point_mul_public runs: the scalar is public and the
 * variable-time routines may serve it. */
#define R_EC_GROUP_FLAG_PUBLIC_SCALAR 0x2000

typedef struct R_EC_GROUP {
    R_MEM *memory;
    R_BN modulus;
    int bits;
    int words;
    int bytes;
    const struct R_EC_METHOD *method;
    R_BN_CTX work;
    int status;
    unsigned int flags;
    R_EC_MUL_ROUTINE mul_routine;
    struct R_EC_FIXED_BASE *fixed_base;
    R_BN_MONT *mont;
    R_EC_POINT *window_tables[2];
    int window;
    R_BN *a;
    R_BN *b;
    R_BN *aux;
    const struct R_EC_CURVE_DESC *curve;
} R_EC_GROUP;

/* Word-routine shapes of a method record. */
typedef int (*RI_EC_WORDS_ADD_FN)(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int n, int bits);
typedef void (*RI_EC_WORDS_MUL_FN)(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int n, int bits);
typedef void (*RI_EC_WORDS_SQR_FN)(R_BN_WORD *r, const R_BN_WORD *a, int n, int bits);
typedef void (*RI_EC_WORDS_REDUCE_FN)(R_BN_WORD *r, R_BN_WORD *t, const R_BN_WORD *m, int n, int bits);
typedef int (*RI_EC_WORDS_SHL_FN)(R_BN_WORD *r, const R_BN_WORD *a, int n, int bits);

typedef struct R_EC_METHOD {
    const char *name;
    int field_type;
    int words;
    int (*point_add)(R_EC_POINT *p, const R_EC_POINT *q, R_EC_GROUP *group);
    int (*point_double)(R_EC_POINT *p, R_EC_GROUP *group);
    int (*point_double_n)(R_EC_POINT *p, int k, R_EC_GROUP *group);
    int (*point_make_affine)(R_EC_POINT *p, R_EC_GROUP *group);
    int (*point_negate)(R_EC_POINT *p, R_EC_GROUP *group);
    int (*point_import)(R_EC_POINT *dst, const R_EC_POINT *src, R_EC_GROUP *group);
    int (*point_export)(R_EC_POINT *dst, const R_EC_POINT *src, R_EC_GROUP *group);
    void (*field_mul)(R_BN *r, R_BN *a, R_BN *b, const R_BN *m, R_EC_GROUP *group);
    void (*field_sqr)(R_BN *r, R_BN *a, const R_BN *m, R_EC_GROUP *group);
    int (*field_halve)(R_BN *r, const R_BN *m, int n, R_EC_GROUP *group);
    int (*field_invert)(R_BN *r, const R_BN *a, const R_BN *m, R_BN_CTX *ctx, int n, R_EC_GROUP *group);
    RI_EC_WORDS_REDUCE_FN words_reduce;
    RI_EC_WORDS_ADD_FN words_add;
    RI_EC_WORDS_ADD_FN words_sub;
    RI_EC_WORDS_MUL_FN words_mul;
    RI_EC_WORDS_SQR_FN words_sqr;
    RI_EC_WORDS_ADD_FN words_add_modulus;
    RI_EC_WORDS_ADD_FN words_sub_modulus;
    RI_EC_WORDS_SHL_FN words_shl1;
    RI_EC_WORDS_SHL_FN words_shl2;
} R_EC_METHOD;

/* ---- groups and points ---- */
void r_ec_group_init(R_EC_GROUP *group, R_MEM *mem);
int r_ec_group_new(R_EC_GROUP **out, R_MEM *mem);
void r_ec_group_free(R_EC_GROUP *group);
/* item 1 modulus, 2 method record, 3 generator table (R_EC_TABLE, into the
 * existing fixed-base object), 4 a, 5 b, 6 aux, 7 multiplication routine;
 * bit 0x8000 makes the value an R_EC_CONST instead of an R_BN. A field the
 * record's routines cannot serve is refused with 10017. */
int r_ec_group_set_param(R_EC_GROUP *group, int item, int reserved, const void *value);
/* Group information (the sticky status first): item 1 *ptr_out = the field
 * modulus number; 3 *ptr_out = the attached generator table's bytes and
 * *int_out their length (10017 without a fixed-base object; a run-time table
 * not built yet has none); 8 *int_out = bits; 9 *ptr_out = the work context.
 * Other items leave the outputs alone. A null output is not written. */
int r_ec_group_get_info(R_EC_GROUP *group, int item, int *int_out, void **ptr_out);
int r_ec_group_get_bits(const R_EC_GROUP *group);
int r_ec_group_is_prime_field(const R_EC_GROUP *group);
const char *r_ec_group_method_name(const R_EC_GROUP *group);
void r_ec_point_init(R_EC_POINT *point, R_MEM *mem);
void r_ec_point_free(R_EC_POINT *point, unsigned int flags);
/* Grows x, y and z to the word count, new words zero; the context's status. */
int r_ec_point_reserve(R_EC_POINT *point, int words, R_BN_CTX *ctx);
/* Copies x, y, z and the infinity flag; the context's status. */
int r_ec_point_copy_coords(R_EC_POINT *dst, const R_EC_POINT *src, R_BN_CTX *ctx);
/* Orders two affine points: two points at infinity are equal (0), a point at
 * infinity is above a finite one (1, or -1 the other way); finite points by
 * the signed comparison of x, then of y. z is not read. */
int r_ec_point_compare(const R_EC_POINT *a, const R_EC_POINT *b, R_BN_CTX *ctx);
/* Installs the group's point-multiplication routine; 0. */
int r_ec_group_set_mul_routine(R_EC_GROUP *group, R_EC_MUL_ROUTINE routine);

/* ---- named curves ---- */
typedef struct R_EC_CURVE_DESC {
    const char *name;
    const char *label;
    /* bits 0-15 degree, 16-20 field kind (1 prime, 10 binary, 12 binary
     * Koblitz), 21-22 generator-table mode, 25 precomputed table, 26
     * Montgomery-form multiplication */
    uint32_t info;
    const struct R_EC_METHOD *(*select)(void);
    int (*setup)(R_EC_GROUP *group, const struct R_EC_METHOD *record);
    /* mode 3: `get` returns the precomputed table; mode 1: `install` sets a
     * group up for a table built at run time */
    struct {
        const struct R_EC_TABLE *(*get)(void);
        int (*install)(R_EC_GROUP *group);
    } table;
    R_EC_MUL_ROUTINE window;
    const R_EC_CONST *(*generator)(void);
    const R_EC_CONST *(*order)(void);
    const R_EC_CONST *(*field)(void);
    const R_EC_CONST *(*cofactor)(void);
    const R_EC_CONST *(*a)(void);
    const R_EC_CONST *(*b)(void);
    const R_EC_CONST *(*aux)(void);
} R_EC_CURVE_DESC;

#define R_EC_CURVE_KIND_PRIME 1
#define R_EC_CURVE_KIND_BINARY 10
#define R_EC_CURVE_KIND_KOBLITZ 12

extern const R_EC_CURVE_DESC *const ri_ec_named_curves[];
extern const int ri_ec_named_curve_count;
/* The descriptor of a named curve ("p256v1", "bp571", ...), or null. */
const R_EC_CURVE_DESC *ri_ec_curve_find(const char *name);
const R_EC_CONST *r_ec_curve_get_field(const R_EC_CURVE_DESC *d);
const R_EC_CONST *r_ec_curve_get_a(const R_EC_CURVE_DESC *d);
const R_EC_CONST *r_ec_curve_get_b(const R_EC_CURVE_DESC *d);
const R_EC_CONST *r_ec_curve_get_generator(const R_EC_CURVE_DESC *d);
const R_EC_CONST *r_ec_curve_get_order(const R_EC_CURVE_DESC *d);
const R_EC_CONST *r_ec_curve_get_cofactor(const R_EC_CURVE_DESC *d);
/* item 1 degree, 2 field kind, 3 table mode, 4 bits 23-24, 5 precomputed-table bit, 6 Montgomery bit */
int r_ec_curve_get_info(const R_EC_CURVE_DESC *d, int item);
#define R_EC_CURVE_INFO_TABLE_MODE 3
#define R_EC_CURVE_INFO_MONT 6
/* Generator-table modes (item 3): a precomputed table (2 reads as 3), or a
 * table built at run time once a key record installs it. */
#define R_EC_TABLE_MODE_RUN_TIME 1
#define R_EC_TABLE_MODE_PRECOMPUTED_ALT 2
#define R_EC_TABLE_MODE_PRECOMPUTED 3
/* Loads the descriptor into the group; always 0 (setup failures stay in the group's status). */
int r_ec_group_set_curve(R_EC_GROUP *group, const R_EC_CURVE_DESC *desc);
const char *r_ec_group_curve_name(const R_EC_GROUP *group);

/* ---- records ---- */
const R_EC_METHOD *ri_impl_nist_p521_c_64_bit_fast(void);
const R_EC_METHOD *ri_impl_nist_p384_asm_x64(void);
const R_EC_METHOD *ri_impl_nist_p256_asm_x64(void);
const R_EC_METHOD *ri_impl_nist_p224_c_64_bit_fast(void);
const R_EC_METHOD *ri_impl_nist_p192_c_64_bit_fast(void);
const R_EC_METHOD *ri_impl_small(void);
const R_EC_METHOD *ri_impl_poly_c_rand(void);
/* Binary selectors: install the PCLMULQDQ product when the processor has it. */
const R_EC_METHOD *ri_impl_nist_b571_asm_x64(void);
const R_EC_METHOD *ri_impl_nist_k571_asm_x64(void);
const R_EC_METHOD *ri_impl_nist_b409_asm_x64(void);
const R_EC_METHOD *ri_impl_nist_k409_asm_x64(void);
const R_EC_METHOD *ri_impl_nist_b283_asm_x64(void);
const R_EC_METHOD *ri_impl_nist_k283_asm_x64(void);
const R_EC_METHOD *ri_impl_nist_b233_asm_x64(void);
const R_EC_METHOD *ri_impl_nist_k233_asm_x64(void);
const R_EC_METHOD *ri_ec_select_gf2m_generic(void);

/* ---- shared entries ---- */
void r_ec_field_mul(R_BN *r, R_BN *a, R_BN *b, const R_BN *m, R_EC_GROUP *group);
void r_ec_field_sqr(R_BN *r, R_BN *a, const R_BN *m, R_EC_GROUP *group);
int r_ec_field_halve(R_BN *r, const R_BN *m, int n, R_EC_GROUP *group);
int r_ec_point_copy(R_EC_POINT *dst, const R_EC_POINT *src, R_EC_GROUP *group);
int r_ec_group_field_invert(R_BN *r, const R_BN *a, const R_BN *m, R_BN_CTX *ctx, int n, R_EC_GROUP *group);

/* Group modular addition, subtraction, doubling and quadrupling. */
void r_bn_field_add(R_BN *r, R_BN *a, R_BN *b, const R_BN *m, R_EC_GROUP *group);
void r_bn_field_sub(R_BN *r, R_BN *a, R_BN *b, const R_BN *m, R_EC_GROUP *group);
void r_bn_field_double(R_BN *r, R_BN *a, const R_BN *m, R_EC_GROUP *group);
void r_bn_field_quadruple(R_BN *r, R_BN *a, const R_BN *m, R_EC_GROUP *group);

/* Field limits of the generic records: 1 when the prime (bit length) or the
 * field polynomial is within what the stack-array routines serve. */
int ri_gfp_small_supported(const R_BN *p);
int ri_gf2m_poly_supported(const R_BN *f);

/* ---- point multiplication ---- */
/* Statuses: no multiplication routine installed; a given scalar or a
 * product that is unusable (a multiple of the order, the point at infinity). */
#define R_EC_ERR_NO_ROUTINE R_BN_ERR_NO_METHOD /* 10015 */
#define R_EC_ERR_UNUSABLE R_BN_ERR_RECP        /* 10021 */
/* Flags of r_ec_point_mul: keep the product projective; run the routine
 * with the field products in Montgomery form (prime fields). */
#define R_EC_MUL_FLAG_PROJECTIVE 0x1
#define R_EC_MUL_FLAG_MONT 0x2

/* R = k * P through the group's routine (P may be null for generator
 * routines); R affine unless R_EC_MUL_FLAG_PROJECTIVE. Returns a status. */
int r_ec_point_mul(R_EC_POINT *R, const R_BN *k, const R_EC_POINT *P, unsigned int flags, R_EC_GROUP *group);
/* The same product for a scalar that is public (verification, the order
 * times a point in validation): the variable-time routines may serve it
 * (the signed window of ri_ec_mul_wnaf_public, the table chains). Key
 * generation, signing and agreement never come here. */
int r_ec_point_mul_public(R_EC_POINT *R, const R_BN *k, const R_EC_POINT *P, unsigned int flags, R_EC_GROUP *group);
/* The variable-time window routine for public scalars: width-w signed
 * digits that skip runs of zeros, additions of the window tables' entries. */
int ri_ec_mul_wnaf_public(R_EC_POINT *R, const R_BN *k, const R_EC_POINT *P, R_EC_GROUP *group);
/* The width-w signed digits of k >= 0 (each 0 or odd, |d| < 2^(w-1), no two
 * nonzero within w places), least significant first: their count, or -1
 * when more than count would be needed. k = sum d_i 2^i. */
int ri_ec_wnaf_public_digits(int8_t *digits, int count, const R_BN *k, int w);
/* The variable-base routine: fixed operation sequence and masked table
 * reads, over the general field code whose numbers change length with their
 * values; r_ec_point_mul hands the product to ri_ec_ct_mul wherever that
 * routine serves the curve. */
int ri_ec_mul_wnaf(R_EC_POINT *R, const R_BN *k, const R_EC_POINT *P, R_EC_GROUP *group);
/* The routine for scalars that may be secret on every curve but P-256:
 * branch-free fixed-length field code, complete prime formulas or the
 * binary ladder, masked selection. 1 when it serves P on the group. */
int ri_ec_ct_applies(const R_EC_POINT *P, const R_EC_GROUP *group);
/* R = k * P, affine; 10021 when the formulas met an exceptional pair (only
 * on prime curves of even order). */
int ri_ec_ct_mul(R_EC_POINT *R, const R_BN *k, const R_EC_POINT *P, R_EC_GROUP *group);
/* The same product in fixed-length words, before anything branches on it:
 * affine x and y in the field's word count, and all-ones masks for the
 * point at infinity and for an exceptional pair. */
typedef struct RI_EC_CT_RESULT {
    R_BN_WORD x[RI_EC_MAX_WORDS], y[RI_EC_MAX_WORDS];
    R_BN_WORD infinity, broken;
} RI_EC_CT_RESULT;
int ri_ec_ct_mul_words(RI_EC_CT_RESULT *out, const R_BN *k, const R_EC_POINT *P, R_EC_GROUP *group);
/* One operation of that routine's prime or binary field on canonical
 * words (the group's field word count): r = a * b, a^2, a + b, a - b, a^-1
 * (0 for 0), or, from t = a, RI_EC_CT_CHAIN_ROUNDS rounds of u = t - b,
 * v = 3 u, t = ((b - v) v)^2 - a kept in the field's own form throughout.
 * 0 or an error. */
#define RI_EC_CT_FIELD_MUL 1
#define RI_EC_CT_FIELD_SQR 2
#define RI_EC_CT_FIELD_ADD 3
#define RI_EC_CT_FIELD_SUB 4
#define RI_EC_CT_FIELD_INV 5
#define RI_EC_CT_FIELD_CHAIN 6
#define RI_EC_CT_CHAIN_ROUNDS 8
int ri_ec_ct_field_op(R_EC_GROUP *group, int op, R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b);
/* Window width of a field of the given bit length: 4, 5 or 6. */
int ri_ec_wnaf_width(int bits);
int ri_ec_wnaf_tables_new(int w, R_EC_GROUP *group);
int ri_ec_wnaf_tables_fill(const R_EC_POINT *P, int w, R_EC_GROUP *group);
/* Affine form of tables[0][1 .. count-1] with one field inversion; the
 * second table's z numbers are scratch. */
int ri_ec_points_make_affine(R_EC_POINT *tables[2], int count, R_EC_GROUP *group);
/* count odd signed digits of the odd form of k (k | 1), |d| < 2^(w-1), read
 * w-1 bits apart, least significant first; the last digit is positive. */
int ri_ec_regular_recode(int32_t *digits, int count, const R_BN *k, int w, R_EC_GROUP *group);
void r_ec_group_free_window_table(R_EC_GROUP *group);

/* ---- point encodings and validation ---- */
/* The longest field element of any named curve (B-571, K-571), in octets. */
#define R_EC_MAX_ELEMENT_BYTES 72
/* Octets 04 | x | y, each coordinate in the group's element length (prime:
 * the field's byte length; binary: the degree's). Returns a status. */
int r_ec_point_to_octets(unsigned char *out, unsigned int cap, unsigned int *out_len, const R_EC_POINT *P,
                         R_EC_GROUP *group);
/* An affine point from uncompressed octets 04 | x | y of the element
 * length; 10009 for any other form or length. Not validated. */
int r_ec_point_from_octets(R_EC_POINT *P, const unsigned char *data, unsigned int len, R_EC_GROUP *group);
/* Element length in octets: (bits + 7) / 8 prime, (bits - 1 + 7) / 8 binary. */
int r_ec_group_element_len(const R_EC_GROUP *group);
/* x | y octets in two equal halves, each big-endian: x from the first
 * half, y from the second, z = 1; the infinity flag is left alone.
 * R_EC_ERR_LENGTH for an odd length, else the context's status. */
int r_ec_point_set_affine_octets(R_EC_POINT *P, const unsigned char *data, unsigned int len, R_BN_CTX *ctx);
/* Writes the affine point as x | y (or x | y | z), each coordinate
 * big-endian and right-aligned in its equal share of len octets, the
 * output zero-filled first. R_EC_ERR_LENGTH when len is not divisible into
 * the shares; a coordinate longer than its share leaves R_EC_ERR_BUFFER in
 * the context, whose status is returned. */
int r_ec_point_write_xy(const R_EC_POINT *P, unsigned char *out, unsigned int len, R_BN_CTX *ctx);
int r_ec_point_write_xyz(const R_EC_POINT *P, unsigned char *out, unsigned int len, R_BN_CTX *ctx);
/* 0 when the affine point satisfies y^2 = x^3 + a x + b over the group's
 * prime (a null a: a = -3), or y^2 + x y = x^3 + a x^2 + b over its binary
 * field (a null a: a = 0); R_EC_ERR_INVALID_POINT when not; a sticky
 * status of the group. The coordinates must lie inside the field. */
int r_ec_point_on_curve_gfp(const R_EC_POINT *P, const R_BN *a, const R_BN *b, R_EC_GROUP *group);
int r_ec_point_on_curve_gf2m(const R_EC_POINT *P, const R_BN *a, const R_BN *b, R_EC_GROUP *group);
/* r_ec_point_validate's checks with the coefficients and the order given
 * as octets; a missing one is taken from the group's named curve, and
 * R_EC_ERR_NO_CONSTANTS when it has none. The order check (order * P the
 * point at infinity) is skipped when skip_order is non-zero. */
int r_ec_point_validate_octets(const R_EC_POINT *P, const R_EC_CONST *a, const R_EC_CONST *b, const R_EC_CONST *order,
                               int skip_order, R_EC_GROUP *group);
/* 0 when the affine point is finite, has coordinates inside the field, lies
 * on the curve and, when a cofactor above 1 is given, order * P is the point
 * at infinity; R_EC_ERR_INVALID_POINT otherwise. */
int r_ec_point_validate(const R_EC_POINT *P, const R_BN *order, int cofactor, R_EC_GROUP *group);

/* ---- point formulas ---- */
int r_ec_gfp_point_add(R_EC_POINT *p, const R_EC_POINT *q, R_EC_GROUP *group);
int r_ec_gfp_point_double(R_EC_POINT *p, R_EC_GROUP *group);
int r_ec_gfp_point_double_n(R_EC_POINT *p, int k, R_EC_GROUP *group);
int r_ec_gfp_point_make_affine(R_EC_POINT *p, R_EC_GROUP *group);
int r_ec_gfp_point_negate(R_EC_POINT *p, R_EC_GROUP *group);
int r_ec_gf2m_point_add(R_EC_POINT *p, const R_EC_POINT *q, R_EC_GROUP *group);
int r_ec_gf2m_point_double(R_EC_POINT *p, R_EC_GROUP *group);
int r_ec_gf2m_point_double_n(R_EC_POINT *p, int k, R_EC_GROUP *group);
int r_ec_gf2m_point_make_affine(R_EC_POINT *p, R_EC_GROUP *group);
int r_ec_gf2m_point_negate(R_EC_POINT *p, R_EC_GROUP *group);

/* ---- helpers of the field and point code ---- */
/* Reserves count zeroed temporaries of the work context, grown to words
 * words; null (with the context's status set) when none are left. */
R_BN *ri_ec_reserve(R_BN_CTX *ctx, int count, int words);
/* Gives the temporaries back to depth saved and copies a work-context
 * failure into the group's status, which it returns. */
int ri_ec_finish(R_EC_GROUP *group, int saved);
static inline int ri_ec_is_one(const R_BN *a)
{
    return a->top == 1 && a->d[0] == 1;
}
static inline int ri_ec_is_zero(const R_BN *a)
{
    return a->top == 0 || (a->top == 1 && a->d[0] == 0);
}

/* ---- inversion ---- */
int r_ec_gfp_invert(R_BN *r, const R_BN *a, const R_BN *m, R_BN_CTX *ctx, int n);
int ri_gfp_divmod(R_BN *q, R_BN *rem, const R_BN *x, const R_BN *y, R_BN_CTX *ctx);
int r_ec_gf2m_invert_poly(R_BN *r, const R_BN *a, const R_BN *f, R_BN_CTX *ctx, int n, R_EC_GROUP *group);
int r_ec_gf2m_invert(R_BN *r, const R_BN *a, const R_BN *f, R_BN_CTX *ctx, int n, R_EC_GROUP *group);
int r_ec_gf2m_invert_trinomial(R_BN *r, const R_BN *a, const R_BN *f, R_BN_CTX *ctx, int n, R_EC_GROUP *group);
int r_bn_xor(R_BN *r, const R_BN *a, const R_BN *b, R_BN_CTX *ctx);
/* r = a^-1 modulo any odd modulus (the group order as well as p). */
int r_ec_field_invert(R_BN *r, const R_BN *a, const R_BN *modulus, R_BN_CTX *ctx, int n);

/* ---- generic prime routines ("Small") ---- */
int ri_gfp_add_small(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int n, int bits);
int ri_gfp_sub_small(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int n, int bits);
int ri_gfp_shl1_small(R_BN_WORD *r, const R_BN_WORD *a, int n, int bits);
int ri_gfp_shl2_small(R_BN_WORD *r, const R_BN_WORD *a, int n, int bits);
void ri_gfp_mul_small(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int n, int bits);
void ri_gfp_sqr_small(R_BN_WORD *r, const R_BN_WORD *a, int n, int bits);
void ri_gfp_reduce_small(R_BN_WORD *r, R_BN_WORD *t, const R_BN_WORD *m, int n, int bits);

/* ---- NIST prime reductions ---- */
void ri_gfp_reduce_p521(R_BN_WORD *r, R_BN_WORD *t, const R_BN_WORD *m, int n, int bits);
void ri_gfp_reduce_p384(R_BN_WORD *r, R_BN_WORD *t, const R_BN_WORD *m, int n, int bits);
void ri_gfp_reduce_p256(R_BN_WORD *r, R_BN_WORD *t, const R_BN_WORD *m, int n, int bits);
void ri_gfp_reduce_p224(R_BN_WORD *r, R_BN_WORD *t, const R_BN_WORD *m, int n, int bits);
void ri_gfp_reduce_p192(R_BN_WORD *r, R_BN_WORD *t, const R_BN_WORD *m, int n, int bits);

/* ---- generic binary routines ("Poly C") ---- */
int ri_gf2m_add_poly(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int n, int bits);
void ri_gf2m_sqr_poly(R_BN_WORD *r, const R_BN_WORD *a, int n, int bits);
void ri_gf2m_mul_poly(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int n, int bits);
void ri_gf2m_mul_poly_pclmul(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int n, int bits);
void ri_gf2m_reduce_poly(R_BN_WORD *r, R_BN_WORD *t, const R_BN_WORD *f, int n, int bits);

/* ---- NIST binary routines ---- */
#define RI_GF2M_NIST_DECL(M)                                                                              \
    int ri_gf2m_add_##M(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int n, int bits);           \
    void ri_gf2m_sqr_##M(R_BN_WORD *r, const R_BN_WORD *a, int n, int bits);                              \
    void ri_gf2m_mul_##M(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int n, int bits);          \
    void ri_gf2m_mul_##M##_pclmul(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int n, int bits); \
    void ri_gf2m_reduce_##M(R_BN_WORD *r, R_BN_WORD *t, const R_BN_WORD *f, int n, int bits);
RI_GF2M_NIST_DECL(571)
RI_GF2M_NIST_DECL(409)
RI_GF2M_NIST_DECL(283)
RI_GF2M_NIST_DECL(233)
#undef RI_GF2M_NIST_DECL

#ifdef __cplusplus
}
#endif

#endif
