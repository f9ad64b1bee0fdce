/*
 * The library context: the root object of the toolkit. It holds the
 * registered resources, the filters applied to every look-up, the selected
 * approval mode and the minimum key strengths. Every other toolkit object is
 * created from a library context or from its read-only snapshot.
 */
#ifndef R_LIB_CTX_H
#define R_LIB_CTX_H

#include "r_res.h"
#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct R_LIB_CTX R_LIB_CTX;

/* Approval modes (get-info / set-info R_LIB_CTX_INFO_MODE). */
#define R_MODE_NONE 0
#define R_MODE_FIPS140 1
#define R_MODE_FIPS140_SSL 2
#define R_MODE_JCMVP 3
#define R_MODE_JCMVP_SSL 4

/* Information identifiers. */
#define R_LIB_CTX_INFO_MODE 2
#define R_LIB_CTX_INFO_MEM 8
#define R_LIB_CTX_INFO_LOCK_SET 9
#define R_LIB_CTX_INFO_FILTER_TABLE 10
#define R_LIB_CTX_INFO_OBSERVER 11
#define R_LIB_CTX_INFO_STRENGTH 40 /* set both minimum strengths */
#define R_LIB_CTX_INFO_STRENGTH_A 41
#define R_LIB_CTX_INFO_STRENGTH_B 42
#define R_LIB_CTX_INFO_MODE_FILTER 5001

/* Controls. */
#define R_LIB_CTX_CTRL_ADD_REF 1001
#define R_LIB_CTX_CTRL_SNAPSHOT 1002
#define R_LIB_CTX_CTRL_ADD_RESOURCES 1003
#define R_LIB_CTX_CTRL_ADD_MODULE 1004
#define R_LIB_CTX_CTRL_ADD_FILTER 1006

/* As R_LIB_CTX_new_ef with the process's default memory (reserved is ignored). */
int R_LIB_CTX_new(R_RES_LIST *list, int reserved, R_LIB_CTX **out);
/* Makes a library context holding the resources of list (mem null: the default memory) at *out;
 * 0 or a status. Release it with R_LIB_CTX_delete. */
int R_LIB_CTX_new_ef(R_RES_LIST *list, R_MEM *mem, R_LIB_CTX **out);
/* Drops one reference to the context, freeing it with the last (a null is ignored); always 0. */
int R_LIB_CTX_delete(R_LIB_CTX *ctx);
/* Registers the resources of list in the context (list must outlive it); 0 or a status. */
int R_LIB_CTX_add_resources(R_LIB_CTX *ctx, R_RES_LIST *list);
/* Sets *out to the context's read-only snapshot with a reference taken; 0 or a status.
 * Release it with R_LIB_CTX_delete. */
int R_LIB_CTX_get_snapshot(R_LIB_CTX *ctx, R_LIB_CTX **out);
/* Sets *out to the first item of (type, subtype) left after filtering by identifier and request data (owned by
 * its list); 0, R_ERROR_NOT_FOUND, or the status of a search that could not be made (e.g. a lock not taken). */
int R_LIB_CTX_get_resource(R_LIB_CTX *ctx, int type, int subtype, unsigned int identifier, const void *data,
                           const R_RES_ITEM **out);
/* As R_LIB_CTX_get_resource, giving the item's implementation table (owned by the list); 0 or a status. */
int R_LIB_CTX_get_resource_impl(R_LIB_CTX *ctx, int type, int subtype, unsigned int identifier, const void *data,
                                const void **out);

#ifdef __cplusplus
}
#endif

#endif /* R_LIB_CTX_H */
