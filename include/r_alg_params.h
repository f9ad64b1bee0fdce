/*
 * The algorithm parameter object: an algorithm identifier in memory (class,
 * algorithm, parameters), converted to and from a DER AlgorithmIdentifier
 * and moved into and out of crypto operation objects. The parameters belong
 * to a parameter handler (resource type 606) bound by algorithm.
 */
#ifndef R_ALG_PARAMS_H
#define R_ALG_PARAMS_H

#include "r_cr.h"
#include "r_oid.h"
#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct R_ALG_PARAMS R_ALG_PARAMS;

/* {default subtype, pair count, pairs {algorithm id, subtype}}. */
typedef struct R_ALG_HANDLER_PAIR {
    int32_t alg_id;
    int32_t subtype;
} R_ALG_HANDLER_PAIR;
typedef struct R_ALG_HANDLER_MAP {
    int32_t default_subtype;
    int32_t count;
    const R_ALG_HANDLER_PAIR *pairs;
} R_ALG_HANDLER_MAP;

/* Resource type of the object and its handlers. */
#define R_ALG_PARAMS_RES_TYPE 606
#define R_ALG_PARAMS_RES_OBJECT 80

/* Information identifiers. */
#define R_ALG_PARAMS_INFO_CLASS 801
#define R_ALG_PARAMS_INFO_ALG_ID 802
#define R_ALG_PARAMS_INFO_OID 803
#define R_ALG_PARAMS_INFO_STATUS_LIST 804
#define R_ALG_PARAMS_INFO_NULL_PARAMS 805
#define R_ALG_PARAMS_INFO_DER 840
#define R_ALG_PARAMS_INFO_PASS_1 30203
#define R_ALG_PARAMS_INFO_PASS_2 30204
#define R_ALG_PARAMS_INFO_PASS_3 30205
#define R_ALG_PARAMS_INFO_RC2_BITS 41001
#define R_ALG_PARAMS_INFO_IV_LEN 41005
#define R_ALG_PARAMS_INFO_RC5_ROUNDS 41007
#define R_ALG_PARAMS_INFO_RC5_BLOCK 41009
#define R_ALG_PARAMS_INFO_CCM_NONCE 41012
#define R_ALG_PARAMS_INFO_TAG_LEN 41017
#define R_ALG_PARAMS_INFO_IV 41023
/* RSA-KEM-KWS: the algorithm ids (int) and the parameter objects (R_ALG_PARAMS *, the object keeps a reference)
 * of its key derivation and key wrap. */
#define R_ALG_PARAMS_INFO_KEM_KDF_ALG 40114
#define R_ALG_PARAMS_INFO_KEM_WRAP_ALG 40115
#define R_ALG_PARAMS_INFO_KEM_KDF 51003
#define R_ALG_PARAMS_INFO_KEM_WRAP 51004

/* Controls. */
#define R_ALG_PARAMS_CTRL_ADD_REF 100
#define R_ALG_PARAMS_CTRL_LOAD 101
#define R_ALG_PARAMS_CTRL_STORE 102
#define R_ALG_PARAMS_CTRL_NEW_OP 103
#define R_ALG_PARAMS_CTRL_GET_DER 104

/* Flags. */
#define R_ALG_PARAMS_FLAG_REF 0x1              /* set, decode: refer to the caller's bytes */
#define R_ALG_PARAMS_FLAG_BER 0x100            /* decode */
#define R_ALG_PARAMS_FLAG_CACHED 0x200         /* encode: the cached encoding when there is one */
#define R_ALG_PARAMS_FLAG_FRESH_IV 0x1000000   /* store */
#define R_ALG_PARAMS_FLAG_FRESH_SALT 0x2000000 /* store; decode: no size limits */

/* The record of control 103. */
typedef struct R_ALG_PARAMS_NEW_OP {
    R_CR_CTX *ctx;
    R_MEM *mem;
    int32_t create_flags;
    int32_t store_flags;
    R_CR **out;
} R_ALG_PARAMS_NEW_OP;

/* Makes an algorithm-parameter object for alg_id of class cr_class through ctx at *out; 0, R_ERROR_BAD_VALUE
 * for a class outside R_CR_CLASS_*, or a status. The caller frees it with R_ALG_PARAMS_free. */
int R_CR_new_from_impl(R_CR_CTX *ctx, R_MEM *mem, int alg_id, int cr_class, R_ALG_PARAMS **out);

/* Drops one reference to the object, freeing it with the last (a null is ignored); 0 or a status. */
int R_ALG_PARAMS_free(R_ALG_PARAMS *obj);
/* Reads information id (R_ALG_PARAMS_INFO_*) into *out, owned by the object; 0 or a status. */
int R_ALG_PARAMS_get_info(R_ALG_PARAMS *obj, int id, void *out);
/* Sets information id from value, copied unless flags has R_ALG_PARAMS_FLAG_REF; 0 or a status. */
int R_ALG_PARAMS_set_info(R_ALG_PARAMS *obj, int id, int flags, const void *value);
/* Runs control cmd (R_ALG_PARAMS_CTRL_*) with arg and ptr; 0 or a status. */
int R_ALG_PARAMS_ctrl(R_ALG_PARAMS *obj, int cmd, int arg, void *ptr);
/* Reads a DER AlgorithmIdentifier of at most len bytes; *consumed gets the bytes used; 0 or a status. */
int R_ALG_PARAMS_decode(R_ALG_PARAMS *obj, int flags, unsigned int len, const unsigned char *der,
                        unsigned int *consumed);
/* Writes the DER AlgorithmIdentifier; null buf: length only; R_ERROR_BUFFER_TOO_SMALL when size is short. */
int R_ALG_PARAMS_encode(R_ALG_PARAMS *obj, int flags, unsigned int size, unsigned char *buf, unsigned int *len);

#ifdef __cplusplus
}
#endif

#endif
