/*
 * The library context record and its method table (toolkit-internal).
 */
#ifndef R_LIB_CTX_INT_H
#define R_LIB_CTX_INT_H

#include "crypto_kernel/core/r_res_int.h"
#include "r_lib_ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* More information identifiers answered by get-info. */
#define R_LIB_CTX_INFO_ZERO_14 14
#define R_LIB_CTX_INFO_NULL_15 15
#define R_LIB_CTX_INFO_NULL_16 16
#define R_LIB_CTX_INFO_NULL_17 17

/* Flags. */
#define R_LIB_CTX_FLAG_MODE_SET 0x1u
#define R_LIB_CTX_FLAG_OBSERVER_PENDING 0x2u

#define R_LIB_CTX_STRENGTH_A_DEFAULT 80
#define R_LIB_CTX_STRENGTH_B_DEFAULT 112

typedef struct R_LIB_CTX_METHOD {
    uint32_t version; /* 1 */
    int (*free)(R_LIB_CTX *ctx);
    int (*new_child)(R_LIB_CTX *ctx, R_MEM *mem, R_LIB_CTX **out);
    int (*ctrl)(R_LIB_CTX *ctx, int cmd, int flag, void *arg);
    int (*set_info)(R_LIB_CTX *ctx, int id, void *value);
    int (*get_info)(R_LIB_CTX *ctx, int id, void *out);
    int (*find)(R_LIB_CTX *ctx, R_MEM *mem, const R_RES_REQUEST *request, R_RES_CAND_LIST **list);
} R_LIB_CTX_METHOD;

struct R_LIB_CTX {
    const R_LIB_CTX_METHOD *method;
    R_MEM *mem;
    int32_t refs;
    R_RES_TABLE resources;
    R_FILTER_TABLE *filters;
    const R_RES_FILTER *mode_filter;
    int32_t mode;
    uint32_t nmodules;
    R_MODULE **modules;
    uint32_t flags;
    R_LOCK_SET *locks;
    void *observer_data;
    R_LIB_CTX *snapshot;
    uint32_t strength_a;
    uint32_t strength_b;
};

/* The slot functions of the library-context table. */
int r_lib_ctx_new(R_RES_LIST *list, R_MEM *mem, R_LIB_CTX **out);
int r_lib_ctx_free(R_LIB_CTX *ctx);
int r_lib_ctx_new_child(R_LIB_CTX *ctx, R_MEM *mem, R_LIB_CTX **out);
int r_lib_ctx_ctrl(R_LIB_CTX *ctx, int cmd, int flag, void *arg);
int r_lib_ctx_set_info(R_LIB_CTX *ctx, int id, void *value);
int r_lib_ctx_get_info(R_LIB_CTX *ctx, int id, void *out);
int r_lib_ctx_find_resource(R_LIB_CTX *ctx, R_MEM *mem, const R_RES_REQUEST *request, R_RES_CAND_LIST **list);
/* The snapshot's own slots. */
int r_lib_ctx_not_allowed(void);
int r_lib_ctx_ref_ctrl(R_LIB_CTX *ctx, int cmd, int flag, void *arg);

int r_lib_ctx_snapshot(R_LIB_CTX *ctx, R_LIB_CTX **out);
int r_lib_ctx_add_resource_list(R_LIB_CTX *ctx, R_RES_LIST *list);
int r_lib_ctx_add_module(R_LIB_CTX *ctx, R_MODULE *module);

/* Get-info through the context's table (slot 5); callers pass 8. */
int r_lib_ctx_get_memory(R_LIB_CTX *ctx, int id, R_MEM **out);

/* Calls through whichever table the context carries (context or snapshot). */
int r_lib_ctx_call_get_info(R_LIB_CTX *ctx, int id, void *out);
int r_lib_ctx_call_set_info(R_LIB_CTX *ctx, int id, void *value);
int r_lib_ctx_call_ctrl(R_LIB_CTX *ctx, int cmd, int flag, void *arg);
int r_lib_ctx_call_new_child(R_LIB_CTX *ctx, R_MEM *mem, R_LIB_CTX **out);
int r_lib_ctx_call_find(R_LIB_CTX *ctx, R_MEM *mem, const R_RES_REQUEST *request, R_RES_CAND_LIST **list);
/* 1 when the context's own search for (type, subtype) reads a request's data
 * only through data-match functions among the n given (see
 * r_res_search_data_within); a context with a search of another kind
 * answers 0. */
int r_lib_ctx_search_data_within(R_LIB_CTX *ctx, int32_t type, int32_t subtype, const R_RES_DATA_MATCH *set,
                                 unsigned int n);

#ifdef __cplusplus
}
#endif

#endif /* R_LIB_CTX_INT_H */
