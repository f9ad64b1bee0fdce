/*
 * Generic calls over any toolkit object: each checks the object (and a
 * required out pointer) and calls one slot of the object's method table
 * (slots counted from 1 after the table's header, as r_obj_slot counts).
 */
#ifndef SOURCE_COMMON_CRYPTO_R_OBJ_CALLS_H
#define SOURCE_COMMON_CRYPTO_R_OBJ_CALLS_H

#include "crypto_kernel/r_ck_seam.h"
#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Commands of the control slot (R_OBJ_SLOT_CTRL). */
#define R_OBJ_CMD_RETAIN 0       /* (object, 0, null) */
#define R_OBJ_CMD_ADD_REF 1      /* (object, 1, 0, null): one more reference */
#define R_OBJ_CMD_INT 20014      /* int32_t out: the object's integer */
#define R_OBJ_CMD_INT_ITEM 20015 /* R_ITEM out: the same integer as four bytes */
/* Commands of the control slot with a value (R_OBJ_SLOT_CONTROL) that have no
 * public name: the library context the object was made in (R_LIB_CTX ** out). */
#define R_OBJ_CTRL_LIB_CTX 1005

/* Slot 2 (release); returns 0. The checked form answers 10011 for an
 * empty slot. */
int r_obj_free_by_method(void *obj);
int r_obj_release(void *obj);
int r_obj_release_checked(void *obj);
/* Slot 3. */
int r_obj_call_method3(void *obj, int a, int b, void *out);
int r_obj_ctrl(void *obj, int cmd, void *ptr);
int r_obj_retain(void *obj);
int r_obj_add_ref(void *obj); /* command R_OBJ_CMD_ADD_REF; 10011 for an empty slot */
/* Slot 4. */
int r_obj_call_method4(void *obj, int a, int b, void *out);
int r_obj_get_info(void *obj, int id, void *out);
/* Slot 5 (control) with its three arguments; 10017 for a null object, 10011 for an empty slot. */
int r_obj_call_method5(void *obj, int a, int b, void *ptr);
/* Control R_ALG_PARAMS_CTRL_NEW_OP: a new operation object of the object's
 * algorithm carrying its settings, made through a crypto context. */
typedef struct R_OBJ_NEW_OP_ARG {
    void *data;
    void *object;
    int32_t value1;
    int32_t value2;
    void *buffer;
} R_OBJ_NEW_OP_ARG;
int r_obj_new_op(void *obj, void *data, void *object, int value1, int value2, void *buffer);
/* Control R_CR_CTX_CTRL_AVAILABLE of a crypto context: whether it offers an
 * algorithm of an operation class for the request flags. The answer starts at
 * 0, is non-zero when the algorithm is offered and 2 when it is fully
 * available. */
typedef struct R_OBJ_AVAILABLE_ARG {
    int32_t cr_class;
    int32_t alg_id;
    int32_t flags;
    int32_t *result;
} R_OBJ_AVAILABLE_ARG;
/* Asks ctx whether it offers the algorithm and returns the answer (0 when the call fails). */
int r_obj_available(void *ctx, int cr_class, int alg_id, int flags);
/* Control R_ALG_PARAMS_CTRL_GET_DER with an index: the item's data and length. */
int r_obj_ctrl_get_item(void *obj, int index, unsigned char **data, unsigned int *len);
/* Control R_ALG_PARAMS_CTRL_ADD_REF (one more reference): the object, null on failure. */
void *r_obj_take_ref(void *obj);
/* Slot 7. */
int r_obj_call_method7(void *obj, int a, void *ptr, int b);
/* Slot 17; 10017 also for a null value. */
int r_obj_call_extended_op(void *obj, void *arg, void *value);
/* Slot 3: command R_OBJ_CMD_INT gives an integer; else R_OBJ_CMD_INT_ITEM
 * gives a 4-byte item read as an integer (10011 for other sizes). */
int r_obj_get_ctrl_int(void *obj, int *out);

/* Finds a resource through a library context; without one, the object's
 * control R_OBJ_CTRL_LIB_CTX supplies it. */
int r_obj_find_resource(void *obj, R_LIB_CTX *lib_ctx, int type, int subtype, unsigned int id_bits, int flags,
                        const void *data, const R_RES_ITEM **out);

#ifdef __cplusplus
}
#endif

#endif
