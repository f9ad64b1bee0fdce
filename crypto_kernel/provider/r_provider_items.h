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
/* Key contexts, key objects, named parameters, key codecs, the PEM codec and
 * the passphrase prompt (1600, 1610, 1611, 1700, 2000), null-terminated. */
const R_RES_ITEM *const *r_pkey_res_items(void);
/* The algorithm parameter object (606, 80) and its handlers (606, 1-23). */
extern const R_RES_ITEM r_alg_params_item;
extern const R_RES_ITEM *const r_alg_params_handler_items[];
/* The crypto context (600, 100000). */
extern const R_RES_ITEM r_cr_ctx_item;
/* The IV generator (601, 20101). */
extern const R_RES_ITEM r_cr_iv_gen_item;
/* The crypto context (600, 100000) and the IV generator (601, 20101), in
 * type order, ended by a null pointer: the list a library context adds to
 * make crypto contexts (R_CR_CTX_new_ef) and fresh IVs. */
R_RES_LIST *r_cr_ctx_res_list(void);
/* Module item (50, 1). */
extern const R_RES_ITEM r_cr_module_item;

/* Every item of these layers, in list order, ended by a null pointer: the
 * class implementations, the software provider's algorithm resources
 * (601, 603, 604, 605), the module item, the parameter object and its
 * handlers and the secret keys. */
R_RES_LIST *r_crypto_api_res_list(void);

#ifdef __cplusplus
}
#endif

#endif
