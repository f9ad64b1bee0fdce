/*
 * Generator tables: precomputed multiples of a curve's generator G and the
 * fixed-base multiplication over them.
 *
 * Table bytes: byte 0 = (kind << 2) | (projective << 1) | 1, byte 1 = the
 * radix n = 2^w, then cols columns of k entries each (entry e of column c
 * is m_e * 2^(w c) * G for the kind's multipliers m_0 = 1 < m_1 < ...),
 * then one more entry 2^(w cols) * G. An entry is x | y (affine) or
 * x | y | z (projective), every coordinate big-endian in the group's
 * `bytes` octets; cols = (w + bits - 1) / w + 1.
 *
 * A scalar is recoded into one signed digit per column (sign, magnitude
 * 1 .. K, entry) plus a final carry digit; the digits of each magnitude
 * are gathered into a bucket and the buckets combined by a fixed chain of
 * additions and doublings into the sum of magnitude * bucket.
 *
 * Generator products serve key generation and signing, so their scalars
 * are secret: where the fixed-length field code of ec_ct_mul.cpp takes the
 * group, the scalar is recoded into one digit per column whatever its
 * value, every entry of a column and every bucket is read and written
 * under masks, and the additions are complete. The digit-by-digit
 * collection and the chains, whose reads and additions follow the digits,
 * serve public scalars (r_ec_point_mul_public) and the groups that code
 * does not take.
 */
#ifndef CRYPTO_KERNEL_EC_EC_FIXED_BASE_H
#define CRYPTO_KERNEL_EC_EC_FIXED_BASE_H

#include "crypto_kernel/ec/ec_local.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Table kinds (also the largest digit magnitude K of each). */
#define R_EC_TABLE_KIND_4 4   /* radix 64, 10 entries per column */
#define R_EC_TABLE_KIND_8 8   /* radix 16, 1 entry per column (run-time tables) */
#define R_EC_TABLE_KIND_21 21 /* radix 128, 6 entries per column */

/* Bit 0 of the fixed-base object's `owned`: the table bytes belong to it. */
#define R_EC_FIXED_BASE_OWNED 0x1

/* A precomputed table: its bucket-sum routine, bytes and length. */
typedef struct R_EC_TABLE {
    R_EC_MUL_ROUTINE bucket_sum;
    const unsigned char *data;
    uint32_t len;
} R_EC_TABLE;

/* One recoded digit: sign +1 or -1, magnitude (0 for the zero digit), and
 * the table entry it selects. */
typedef struct R_EC_DIGIT {
    int32_t sign;
    int32_t magnitude;
    const unsigned char *entry;
} R_EC_DIGIT;

typedef struct R_EC_FIXED_BASE {
    int32_t kind;
    int32_t radix;
    int32_t projective;
    const int32_t *entry_map;
    const int32_t *multiplier_map;
    int32_t entries;
    int32_t w;
    int32_t column_bytes;
    int32_t coord_bytes;
    int32_t entry_bytes;
    int32_t digit_count;
    uint32_t digits_size;
    R_EC_DIGIT *digits;
    const unsigned char *data;
    uint32_t data_len;
    uint32_t owned;
    R_MEM *memory;
    R_EC_POINT scratch;
    /* x and z are scratch's own numbers, taken over by header; y is its own */
    R_EC_POINT negated;
    R_EC_MUL_ROUTINE bucket_sum;
} R_EC_FIXED_BASE;

/* Allocates and initialises an object for the group; the out argument stays
 * null on failure, whose status is returned. */
int r_ec_fixed_base_new(R_EC_FIXED_BASE **out, R_EC_GROUP *group);
/* Zero-fills the object, takes the group's memory object and element size. */
void r_ec_fixed_base_init(R_EC_FIXED_BASE *fb, R_EC_GROUP *group);
/* Frees the object with its points, digits and owned table bytes, wiped. */
void r_ec_fixed_base_free(R_EC_FIXED_BASE *fb);
/* Takes the table's bytes (referenced, not copied) and reads kind, radix and
 * projective from its header; the geometry is derived again on next use. */
int r_ec_fixed_base_attach(R_EC_FIXED_BASE *fb, const R_EC_TABLE *table);
/* Sets the geometry of the object's kind and radix; 10021 for a combination
 * no table uses, or when attached bytes do not have the geometry's length. */
int ri_ec_fixed_base_params(R_EC_FIXED_BASE *fb);
/* Decodes the window value v into *digit with the column's first entry at
 * column; returns the carry into the next window. */
int ri_ec_fixed_base_digit(const R_EC_FIXED_BASE *fb, int v, const unsigned char *column, R_EC_DIGIT *digit);
/* The same decoding without a branch or a map read that follows v. */
int ri_ec_fixed_base_digit_ct(const R_EC_FIXED_BASE *fb, int v, const unsigned char *column, R_EC_DIGIT *digit);
/* Bits e .. e+w-1 of k (zero beyond its words). */
int ri_ec_scalar_window(const R_BN *k, int e, int w);
/* Recodes k into the object's digits (replacing the previous ones); 10021
 * when the scalar has more digits than the table has columns. */
int ri_ec_fixed_base_recode(R_EC_FIXED_BASE *fb, const R_BN *k);
/* Recodes k into one digit per column of the table whatever its value
 * (the last digit the carry alone), with no branch on k's bits. *too_long
 * is all ones when k has bits beyond what the columns cover (the digits
 * are then wrong and the product must be refused), else 0. Returns the
 * geometry or allocation status. */
int ri_ec_fixed_base_recode_ct(R_EC_FIXED_BASE *fb, const R_BN *k, R_BN_WORD *too_long);
/* Adds into P every entry selected by a digit of magnitude j (negated for
 * sign -1). Returns the group's sticky status. */
int ri_ec_bucket_collect(R_EC_POINT *P, int j, R_EC_FIXED_BASE *fb, R_EC_GROUP *group);
/* Builds a table of the given radix, kind and form from the point G into
 * the object (owned bytes). Returns a status. */
int ri_ec_fixed_base_build(R_EC_FIXED_BASE *fb, int radix, int kind, int projective, const R_EC_POINT *G,
                           R_EC_GROUP *group);
/* The run-time table routine: builds the table from P on first use (a
 * failed build is returned and leaves the table unbuilt), then runs the
 * object's bucket sum. */
int ri_ec_fixed_base_mul_lazy(R_EC_POINT *R, const R_BN *k, const R_EC_POINT *P, R_EC_GROUP *group);

/* R = k * (the table's base point) for tables of kind 4, 8 and 21; P is not
 * read. Return the group's sticky status. Where the fixed-length field code
 * serves the group (ri_ec_ct_table_serves) the product takes the same
 * steps and reads for every scalar: fixed recoding, masked entry and
 * bucket selection, complete additions. Otherwise, and for public scalars
 * (R_EC_GROUP_FLAG_PUBLIC_SCALAR), the buckets are collected digit by digit
 * and combined by the chains of additions and doublings. */
int ri_ec_bucket_sum_4(R_EC_POINT *R, const R_BN *k, const R_EC_POINT *P, R_EC_GROUP *group);
int ri_ec_bucket_sum_8(R_EC_POINT *R, const R_BN *k, const R_EC_POINT *P, R_EC_GROUP *group);
int ri_ec_bucket_sum_21(R_EC_POINT *R, const R_BN *k, const R_EC_POINT *P, R_EC_GROUP *group);

/* 1 when the routine is one of the table routines above or the lazy one. */
int ri_ec_is_table_routine(R_EC_MUL_ROUTINE routine);
/* 1 when the fixed-length field code can form the group's table products:
 * a fixed-base object outside a Montgomery-form pass, a field it takes, and
 * affine entries on binary curves. */
int ri_ec_ct_table_serves(const R_EC_GROUP *group);
/* R = k * (the table's base point) with the scalar kept out of branches
 * and addresses, R left in the record's working representation. 10021 for a
 * scalar longer than the table covers or an exceptional pair (prime curves
 * of even order); the failure becomes the group's sticky status. */
int ri_ec_ct_table_mul(R_EC_POINT *R, const R_BN *k, R_EC_GROUP *group);
/* The same product in fixed-length words, before anything branches on it
 * (its broken mask also marks a scalar too long for the table). */
int ri_ec_ct_table_mul_words(RI_EC_CT_RESULT *out, const R_BN *k, R_EC_GROUP *group);

/* Prepares the group for a table built from the first point multiplied:
 * creates the fixed-base object if needed, stores kind = bound, the radix,
 * projective = !binary and the routine, and installs the lazy routine. */
int r_ec_group_set_fixed_base(R_EC_GROUP *group, int radix, int bound, int binary, R_EC_MUL_ROUTINE routine);
/* Creates the fixed-base object if needed (10003 when it cannot), installs
 * the table's bucket-sum routine and attaches the table. */
int r_ec_group_attach_table(R_EC_GROUP *group, const R_EC_TABLE *table);
/* The routine that multiplies the group's generator through its table: the
 * attached table's bucket sum, the lazy routine of a run-time table, or null
 * when the group has neither. */
R_EC_MUL_ROUTINE ri_ec_group_generator_routine(const R_EC_GROUP *group);

#ifdef __cplusplus
}
#endif

#endif /* CRYPTO_KERNEL_EC_EC_FIXED_BASE_H */
