// Generic calls that reach an object's operations by slot number. Every
// toolkit object is a record whose first field points to its method table;
// a table begins with a 32-bit header (in kernel algorithm tables followed by
// a 32-bit kind) and then function pointers: slot n is the n-th pointer.
#ifndef CRYPTO_KERNEL_CORE_R_OBJ_H
#define CRYPTO_KERNEL_CORE_R_OBJ_H

#include "crypto_kernel/core/r_error_int.h"
#include "r_res.h"
#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct R_LIB_CTX R_LIB_CTX;
typedef struct R_CR R_CR;

typedef void (*R_OBJ_SLOT)(void);

/* Common controls and information identifiers. */
#define R_OBJ_CTRL_ADD_REF 10001
#define R_OBJ_CTRL_FIND_RESOURCE 10002
#define R_CTX_INFO_LIBRARY 1
#define R_CTX_INFO_MEM 6
#define R_OBJ_INFO_CONTEXT 32773

/* The record handed to control 10002 of a context. */
typedef struct R_CTX_FIND_RESOURCE_ARG {
    R_MEM *mem;
    const void *request;
    void *result;
} R_CTX_FIND_RESOURCE_ARG;

/* The generic slots of a method table (the n that r_obj_slot takes). The
 * object model fixes them: every object family fills them with the same
 * kinds of operation, in the forms named beside them. */
#define R_OBJ_SLOT_NEW 1       /* of a resource implementation: (context, memory, item, argument, &object) */
#define R_OBJ_SLOT_RELEASE 2   /* (object) */
#define R_OBJ_SLOT_CTRL 3      /* (object, command or information id, pointer) */
#define R_OBJ_SLOT_INFO 4      /* (object, id, out) */
#define R_OBJ_SLOT_CONTROL 5   /* (object, command, value, pointer) */
#define R_OBJ_SLOT_OPERATION 7 /* (object, value, pointer, value) */
#define R_OBJ_SLOT_EXTENDED 17 /* (object, argument, value) */

/* The slots of a key's table: 1 makes a key, 2 releases it, 3 reads its
 * information (object, id, out, 0), 4 sets it (object, id, value), 6 copies it
 * into another key of the same type. */
#define R_OBJ_KEY_SLOT_NEW 1
#define R_OBJ_KEY_SLOT_RELEASE R_OBJ_SLOT_RELEASE
#define R_OBJ_KEY_SLOT_GET_INFO R_OBJ_SLOT_CTRL
#define R_OBJ_KEY_SLOT_SET_INFO R_OBJ_SLOT_INFO
#define R_OBJ_KEY_SLOT_COPY 6

/* The slots of an object attached to a key, a key context or a secret key:
 * 1 frees it (object), 2 is its control, whose command 1 takes a reference
 * (object, 1, 0, null), 3 duplicates it (object, &copy). */
#define R_OBJ_ATTACHED_SLOT_FREE 1
#define R_OBJ_ATTACHED_SLOT_CTRL 2
#define R_OBJ_ATTACHED_SLOT_DUP 3

/* The slot of a library context's table that reads its information
 * (context, id, out). */
#define R_OBJ_LIB_CTX_SLOT_GET_INFO 5
/* The slot of a context's table that lists the resources matching a request
 * (context, memory, request, out). */
#define R_OBJ_CTX_SLOT_QUERY_RESOURCES 6

/* A slot (from 1) of the method table an object carries; null when the
 * object or its table is null. */
R_OBJ_SLOT r_obj_slot(const void *obj, int slot);

int r_res_new_object(R_LIB_CTX *ctx, R_MEM *mem, const R_RES_ITEM *item, void *arg, void **out);
void r_res_obj_delete(void *obj);
void r_res_obj_delete_clear(void *obj_ptr); /* takes a pointer to the object pointer */
int r_ctx_get_info(void *obj, int id, void *out);
int r_ctx_get_mem(void *obj, R_MEM **out);
R_LIB_CTX *r_ctx_get_library(void *obj);
int r_obj_up_ref(void *obj);
int r_lib_ctx_ref(void *obj);
int r_obj_ref_ctrl(void *obj);
int r_ctx_find_resource(void *ctx, const void *request, R_MEM *mem, void *result);
int r_ctx_query_resources(void *ctx, const void *request, R_MEM *mem, void *out);
int R_CR_set_info(R_CR *obj, int id, void *value);
int r_ctx_get_lib_ctx(void *obj, R_LIB_CTX **out);

#ifdef __cplusplus
}
#endif

#endif
