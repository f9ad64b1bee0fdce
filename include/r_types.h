/*
 * Common types of the toolkit: the counted byte string R_ITEM and the opaque
 * handles of the core objects. Every toolkit object is a record whose first
 * field points to its method table; callers only ever hold pointers.
 */
#ifndef R_TYPES_H
#define R_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A counted byte string. It never owns its bytes. */
typedef struct R_ITEM {
    unsigned int len;
    unsigned char *data;
} R_ITEM;

/* Opaque handles of the core objects. */
typedef struct R_MEM R_MEM;                 /* memory object */
typedef struct R_MEM_METHOD R_MEM_METHOD;   /* memory method table */
typedef struct R_STATUS R_STATUS;           /* one status record */
typedef struct R_STATUS_LIST R_STATUS_LIST; /* an object's status records */
typedef struct R_ERR_STATE R_ERR_STATE;     /* one thread's error ring */
typedef struct R_STATE R_STATE;             /* the process state */
typedef struct R_MUTEX R_MUTEX;             /* a reference-counted mutex */
typedef struct R_MUTEX_METHOD R_MUTEX_METHOD;
typedef struct R_LOCK_SET R_LOCK_SET; /* 29 numbered mutexes */
typedef struct R_HASH_TABLE R_HASH_TABLE;
typedef struct R_ITEM_RECORD R_ITEM_RECORD; /* one typed item of an item list */
typedef struct R_ITEM_LIST R_ITEM_LIST;
typedef struct R_PTR_STACK R_PTR_STACK;
typedef struct R_ATTR_ENTRY R_ATTR_ENTRY; /* one attribute of an attribute list */

/* Destructor of a process-state slot and free callbacks of containers. */
typedef void (*R_FREE_FN)(void *ptr);
typedef void (*R_FREE_WITH_FN)(void *ctx, void *ptr);

#ifdef __cplusplus
}
#endif

#endif /* R_TYPES_H */
