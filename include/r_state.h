/*
 * The process state (27 numbered slots, each a pointer with its destructor),
 * pluggable mutexes and lock sets of 29 numbered mutexes.
 *
 * Without an installed mutex method the platform's recursive mutex stands
 * in for one: every lock of a library context's set and of the process set
 * is a real lock, and counts change atomically.
 */
#ifndef R_STATE_H
#define R_STATE_H

#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define R_STATE_NUM_SLOTS 27

/* Slots in use. */
#define R_STATE_SLOT_DEFAULT_MEM 0
#define R_STATE_SLOT_LOCK_SET 1
#define R_STATE_SLOT_MUTEX_METHOD 2
#define R_STATE_SLOT_ERR_TABLE 7
#define R_STATE_SLOT_MODULE_CONFIG 14
#define R_STATE_SLOT_COUNTER 17

/* Process state controls. */
#define R_STATE_CTRL_CREATE_MUTEX 1
#define R_STATE_CTRL_ADD_REF 2

/* Lock numbers (see the lock table of the toolkit). */
#define R_LOCK_SET_NUM_MUTEXES 29
#define R_LOCK_CREATE 0
#define R_LOCK_OBJ_REFS 1
#define R_LOCK_LIB_CTX_REF 3
#define R_LOCK_LIB_CTX 4
#define R_LOCK_KALG_REFS 8
#define R_LOCK_PKEY_CTX 9
#define R_LOCK_ERR_TABLE 12

/* ------------------------------------------------------------------------
 * Mutex methods. A method is {reserved, function, argument}. Creation calls
 * the function as (kind, argument, &size, block): with a null block it
 * reports the size of the whole object (this header included), with a block
 * it initialises one (sets ops and its own data after the header).
 * Kind 1 is a mutex; kind 2 the second synchronisation object (r_sync_new).
 * A created object is driven through ops->op (object, command, argument).
 * A method whose function is null makes no mutex: every lock is the plain
 * operation, so no object is guarded, and an object shared between threads
 * (a library context, a certificate, a store) must not be used from two of
 * them at once.
 * ---------------------------------------------------------------------- */
#define R_MUTEX_KIND_MUTEX 1
#define R_MUTEX_KIND_SYNC 2

#define R_MUTEX_CMD_DESTROY 1
#define R_MUTEX_CMD_RUN 2 /* argument: R_MUTEX_RUN*, run while locked */
#define R_MUTEX_CMD_UNLOCK 3
#define R_MUTEX_CMD_LOCK 4
/* kind-2 object commands */
#define R_SYNC_CMD_UNLOCK 102
#define R_SYNC_CMD_READ_LOCK 103
#define R_SYNC_CMD_WRITE_LOCK 104

typedef struct R_MUTEX_OPS {
    void *reserved;
    int (*op)(R_MUTEX *mutex, int cmd, void *arg);
} R_MUTEX_OPS;

typedef struct R_MUTEX_RUN {
    void (*callback)(void *data);
    void *data;
} R_MUTEX_RUN;

typedef int (*R_MUTEX_METHOD_FN)(int kind, void *arg, unsigned int *size, void *block);

struct R_MUTEX_METHOD {
    void *reserved;
    R_MUTEX_METHOD_FN fn;
    void *arg;
};

/* Header of every mutex object; the method's own data follows at
 * R_MUTEX_DATA (16-byte aligned). */
struct R_MUTEX {
    int32_t refs;
    const R_MUTEX_OPS *ops;
    R_MEM *mem;
};
#define R_MUTEX_HEADER_SIZE ((sizeof(R_MUTEX) + 15u) & ~(size_t)15u)
#define R_MUTEX_DATA(m) ((void *)((unsigned char *)(m) + R_MUTEX_HEADER_SIZE))

/* ------------------------------------------------------------------------
 * Process state.
 * ---------------------------------------------------------------------- */
/* Installs the process state and takes a reference; mem becomes the default memory object, freed by the state
 * at its end; 0, or R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED when a default is already set (mem stays the caller's). */
int R_STATE_init(R_MEM *mem);
/* As R_STATE_init with a new heap memory object (an existing default is kept: 0); 0 or a status. */
int R_STATE_init_defaults(void);

/* ------------------------------------------------------------------------
 * Threads.
 * ---------------------------------------------------------------------- */
typedef uint32_t (*R_THREAD_ID_FN)(void);

#ifdef __cplusplus
}
#endif

#endif /* R_STATE_H */
