/*
 * The FIPS module libraries' one entry point and the module descriptor it
 * hands to a FIPS-mode host of the crypto kernel. A host loads a module
 * library, calls R_FIPS_MODULE_resource with R_FIPS_MODULE_SEL_RESOURCES and
 * adds the resource list it receives to a library context. Every record is
 * static data of the library, valid while the library stays loaded; the host
 * never frees it.
 */
#ifndef MODULES_R_FIPS_MODULE_H
#define MODULES_R_FIPS_MODULE_H

#include "crypto_kernel/r_ck_seam.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The selector that asks for the module descriptor and the resource list. */
#define R_FIPS_MODULE_SEL_RESOURCES 4

/* The provider every item of a module names. */
#define R_FIPS_MODULE_PROVIDER_NUMBER 29
#define R_FIPS_MODULE_PROVIDER_NAME "ORVEX FIPS140-2 PROVIDER"

/* Resource type of the kernel's function-name table (beside the reason
 * table, R_RES_TYPE_STATUS_TEXTS) and the subtype of both error tables. */
#define R_RES_TYPE_FUNCTION_NAMES 4901
#define R_ERRINFO_SUBTYPE_KERNEL 600

typedef struct R_MODULE_DESC R_MODULE_DESC;
struct R_MODULE_DESC {
    const char *name;
    uint64_t version;          /* 1 */
    R_RES_PROVIDER provider;   /* kind 2; the number sits in its reserved field */
    const R_MODULE_DESC *self; /* the descriptor's own address */
    uint32_t all_ones;         /* 0xFFFF or 0xFFFFFFFF, as each library was released */
};

/* The one export of a module library: selector R_FIPS_MODULE_SEL_RESOURCES stores the module descriptor in
 * *desc and its null-terminated resource list in *list and returns 0; any other selector returns
 * R_ERROR_NOT_SUPPORTED and writes neither. reserved is never read. */
typedef int (*R_FIPS_MODULE_RESOURCE_FN)(uint32_t selector, void *reserved, const R_MODULE_DESC **desc,
                                         R_RES_LIST **list);
int R_FIPS_MODULE_resource(uint32_t selector, void *reserved, const R_MODULE_DESC **desc, R_RES_LIST **list);

/* What each library defines for the shared entry point. */
extern const R_MODULE_DESC r_fips_module_desc;
extern R_RES_LIST r_fips_module_list[];

#ifdef __cplusplus
}
#endif

#endif /* MODULES_R_FIPS_MODULE_H */
