/*
 * The resource items of the crypto API objects and of the software
 * provider's algorithm resources, for the built-in resource lists.
 */
#ifndef CRYPTO_KERNEL_PROVIDER_R_PROVIDER_ITEMS_H
#define CRYPTO_KERNEL_PROVIDER_R_PROVIDER_ITEMS_H

#include "crypto_kernel/core/r_res_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Secret keys (800, 1) and their generator (800, 3). */
extern const R_RES_ITEM r_skey_item;
extern const R_RES_ITEM r_skey_gen_item;
/* The algorithm parameter object (606, 80) and its handlers (606, 1-23). */
extern const R_RES_ITEM r_alg_params_item;
extern const R_RES_ITEM *const r_alg_params_handler_items[];
/* Module item (50, 1). */
extern const R_RES_ITEM r_cr_module_item;

#ifdef __cplusplus
}
#endif

#endif
