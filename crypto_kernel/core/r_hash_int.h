/*
 * R_HASH_TABLE: pointers to caller-owned records found by a key that the
 * records carry. Grows and shrinks one bucket at a time (linear hashing).
 * The table takes no lock; its users lock around it.
 */
#ifndef R_HASH_H
#define R_HASH_H

#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int (*R_HASH_FN)(const void *key);
/* (stored record, key): 0 when they match */
typedef int (*R_HASH_CMP_FN)(const void *stored, const void *key);
typedef void (*R_HASH_WALK_FN)(void *record, void *arg);

/* Null hash means r_hash_string, null compare the string comparison. */
R_HASH_TABLE *r_hash_table_new(R_MEM *mem, R_HASH_FN hash, R_HASH_CMP_FN cmp);
/* Inserts under the record's own key; returns a replaced record or null
 * (r_hash_table_error tells a failed allocation). */
void *r_hash_table_insert(R_HASH_TABLE *table, void *record);
void *r_hash_table_delete(R_HASH_TABLE *table, const void *key);
void *r_hash_table_lookup(R_HASH_TABLE *table, const void *key);
void r_hash_table_walk(R_HASH_TABLE *table, R_HASH_WALK_FN fn, void *arg);
void r_hash_table_free(R_HASH_TABLE *table);
/* Non-zero when the last insert or delete failed to allocate. */
int r_hash_table_error(const R_HASH_TABLE *table);
unsigned int r_hash_string(const void *text);

#ifdef __cplusplus
}
#endif

#endif /* R_HASH_H */
