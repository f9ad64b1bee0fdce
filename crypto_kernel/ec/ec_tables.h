/*
 * The precomputed generator tables of the named curves that carry one.
 *
 * The table bytes are not kept in the source tree: a host program built
 * from the kernel's own curve and table code (tablegen/) writes them at
 * build time, entry e of column c being m_e * 2^(w c) * G in affine form,
 * into a source file that the kernel library compiles. That program links
 * the kernel without the file it writes and supplies an empty
 * ri_ec_static_tables of its own.
 */
#ifndef CRYPTO_KERNEL_EC_EC_TABLES_H
#define CRYPTO_KERNEL_EC_EC_TABLES_H

#include "crypto_kernel/ec/ec_fixed_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Indices into ri_ec_static_tables. */
#define RI_EC_TABLE_P521V1 0
#define RI_EC_TABLE_P384V1 1
#define RI_EC_TABLE_BP571 2
#define RI_EC_TABLE_KP571 3
#define RI_EC_TABLE_BP409 4
#define RI_EC_TABLE_KP409 5
#define RI_EC_TABLE_P256V1 6
#define RI_EC_TABLE_P224V1 7
#define RI_EC_TABLE_P192V1 8
#define RI_EC_TABLE_BP283 9
#define RI_EC_TABLE_KP283 10
#define RI_EC_TABLE_BP233 11
#define RI_EC_TABLE_KP233 12
#define RI_EC_TABLE_BP163 13
#define RI_EC_TABLE_KP163 14
#define RI_EC_STATIC_TABLE_COUNT 15

/* What the build writes for one index: the curve and the table kind
 * (R_EC_TABLE_KIND_21 or R_EC_TABLE_KIND_4). */
typedef struct RI_EC_STATIC_TABLE_DEF {
    const char *curve;
    int kind;
} RI_EC_STATIC_TABLE_DEF;

extern const RI_EC_STATIC_TABLE_DEF ri_ec_static_table_defs[RI_EC_STATIC_TABLE_COUNT];
/* The tables themselves, by index (written at build time). */
extern const R_EC_TABLE ri_ec_static_tables[RI_EC_STATIC_TABLE_COUNT];

/* The radix of a table kind (128, 64 or 16), 0 for another kind. */
int ri_ec_table_kind_radix(int kind);
/* The bucket-sum routine of a table kind, or null. */
R_EC_MUL_ROUTINE ri_ec_table_kind_sum(int kind);

/* The run-time table installers of the curves without a precomputed table:
 * radix 16, kind 8, affine entries on binary curves and projective ones on
 * prime curves, built from the first point multiplied. */
int ri_ec_dynamic_table_gf2m(R_EC_GROUP *group);
int ri_ec_dynamic_table_gfp(R_EC_GROUP *group);

#ifdef __cplusplus
}
#endif

#endif /* CRYPTO_KERNEL_EC_EC_TABLES_H */
