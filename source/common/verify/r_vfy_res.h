/*
 * Implementation records of the verification resources (2200, x) and the
 * resource items that carry them in the default list.
 */
#ifndef HALV_SOURCE_COMMON_VERIFY_R_VFY_RES_H
#define HALV_SOURCE_COMMON_VERIFY_R_VFY_RES_H

#include "crypto_kernel/r_ck_seam.h"
#include "r_verify.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Function tables through which the verification resources are called. Each record opens with a
   version, followed by functions that return an int status and hand their results back through
   pointers. Control runs from the context to a state created on it, then to the builder, which
   gets the store and the presented certificates, and last to the runner, which judges the entries
   held in that state. */
typedef struct {
    int32_t version; /* 2 */
    int (*ctx_new)(R_LIB_CTX *lib, const R_RES_ITEM *item, R_MEM *mem, R_VERIFY_CTX **out);
    int (*ctx_free)(R_VERIFY_CTX *ctx);
    int (*get_info)(R_VERIFY_CTX *ctx, int id, void *out);
    int (*set_info)(R_VERIFY_CTX *ctx, int id, const void *value);
    int (*up_ref)(R_VERIFY_CTX *ctx, int cmd);
    int (*dup)(R_VERIFY_CTX *ctx, R_MEM *mem, R_VERIFY_CTX **out);
} R_VERIFY_CTX_IMPL;

typedef struct {
    int32_t version; /* 1 */
    int (*state_new)(R_VERIFY_CTX *ctx, const R_RES_ITEM *item, R_MEM *mem, R_VERIFY_STATE **out);
    int (*state_free)(R_VERIFY_STATE *state);
    int (*get_info)(R_VERIFY_STATE *state, int id, void *out);
    int (*set_info)(R_VERIFY_STATE *state, int id, const void *value);
} R_VERIFY_STATE_IMPL;

typedef struct {
    int32_t version; /* 1 */
    int (*get_info)(R_VERIFY_ENTRY *entry, int id, void *out);
    int (*set_info)(R_VERIFY_ENTRY *entry, int id, const void *value);
} R_VERIFY_ENTRY_IMPL;

typedef struct {
    int32_t version; /* 1 */
    int (*build)(R_VERIFY_STATE *state, R_CERT_STORE_CTX *store, R_CERT *const *certs, int count, int mode);
} R_VERIFY_BUILDER_IMPL;

typedef struct {
    int32_t version; /* 1 */
    /* The return value tells whether the checks could run, *ok whether the chain passed: in
       r_vfy_run_checks a rejected chain gives R_ERROR_NONE with *ok 0, so callers need both. There
       a and b only reach the context's override function. */
    int (*run)(R_VERIFY_STATE *state, int *ok, void *a, void *b);
} R_VERIFY_RUNNER_IMPL;

extern const R_RES_ITEM r_vfy_ctx_item;
extern const R_RES_ITEM r_vfy_state_item;
extern const R_RES_ITEM r_vfy_entry_item;
extern const R_RES_ITEM r_vfy_builder_item;
extern const R_RES_ITEM r_vfy_runner_item;
/* the built-in check modules, in runner order */
extern const R_RES_ITEM r_vfy_signature_item;
extern const R_RES_ITEM r_vfy_ext_item;
extern const R_RES_ITEM r_vfy_crl_item;
extern const R_RES_ITEM r_vfy_validity_item;

#ifdef __cplusplus
}
#endif

#endif
