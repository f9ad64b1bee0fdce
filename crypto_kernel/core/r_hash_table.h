// Layout of R_HASH_TABLE, for the toolkit code that tunes a table (the
// session cache sets the lower load limit to 0 to suspend shrinking) and for
// tests that watch the buckets.
#ifndef CRYPTO_KERNEL_CORE_R_HASH_TABLE_H
#define CRYPTO_KERNEL_CORE_R_HASH_TABLE_H

#include "crypto_kernel/core/r_hash_int.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct R_HASH_NODE {
    void *record;
    struct R_HASH_NODE *next;
    uint32_t hash;
} R_HASH_NODE;

typedef struct R_HASH_TABLE_STATS {
    uint32_t buckets_added;
    uint32_t levels_completed;
    uint32_t buckets_removed;
    uint32_t levels_undone;
    uint32_t hash_calls;
    uint32_t hash_matches_compared;
    uint32_t inserted_new;
    uint32_t replaced;
    uint32_t deleted;
    uint32_t deleted_absent;
    uint32_t lookups_found;
    uint32_t lookups_missed;
    uint32_t chain_steps;
} R_HASH_TABLE_STATS;

#define R_HASH_TABLE_MIN_BUCKETS 16
#define R_HASH_LOAD_MULT 256

struct R_HASH_TABLE {
    R_HASH_NODE **buckets;
    R_HASH_CMP_FN cmp;
    R_HASH_FN hash;
    uint32_t used;      /* buckets in use, starts at 8 */
    uint32_t allocated; /* bucket slots allocated, starts at 16 */
    uint32_t modulus;   /* modulus of the buckets already split */
    uint32_t split;     /* split position */
    uint32_t base;      /* modulus of the buckets not yet split */
    uint32_t up_load;   /* 512 */
    uint32_t down_load; /* 256 */
    uint32_t records;
    R_HASH_TABLE_STATS stats;
    int32_t error;
    R_MEM *mem;
};

#ifdef __cplusplus
}
#endif

#endif
