/*
 * The chain check modules of policies, name constraints, Suite B and EV as
 * the check runner calls them, the readers of the exported policy tree, and
 * the resource items that carry them in the default list.
 */
#ifndef SOURCE_COMMON_VERIFY_R_VFY_CHAIN_MODULES_H
#define SOURCE_COMMON_VERIFY_R_VFY_CHAIN_MODULES_H

#include "crypto_kernel/r_ck_seam.h"
#include "r_verify.h"
#include "source/common/verify/stat_pkix_policy.h"

extern "C" {

int r_vfy_stat_pkix_policy(void *data, R_VERIFY_STATE *state, R_VERIFY_ENTRY *const *entries, int count);
int r_vfy_stat_name_constraints(void *data, R_VERIFY_STATE *state, R_VERIFY_ENTRY *const *entries, int count);
int r_vfy_stat_suite_b_cert(void *data, R_VERIFY_STATE *state, R_VERIFY_ENTRY *entry, R_VERIFY_ENTRY *next, int index);
int r_vfy_stat_suite_b(void *data, R_VERIFY_STATE *state, R_VERIFY_ENTRY *const *entries, int count);
int r_vfy_stat_suite_b_profile(void *data, R_VERIFY_STATE *state, R_VERIFY_ENTRY *entry, R_VERIFY_ENTRY *next,
                               int index);
int r_vfy_stat_suite_b_profile_chain(void *data, R_VERIFY_STATE *state, R_VERIFY_ENTRY *const *entries, int count);
int r_vfy_stat_ev(void *data, R_VERIFY_STATE *state, R_VERIFY_ENTRY *entry, R_VERIFY_ENTRY *next, int index);
int r_vfy_stat_ev_chain(void *data, R_VERIFY_STATE *state, R_VERIFY_ENTRY *const *entries, int count);

/* The implementation of resource (2200, 4): the two readers of the
 * exported policy tree (state information 15). */
typedef struct r_policy_tree_readers_st {
    int32_t version; /* 1 */
    int (*tree_get_info)(R_POLICY_TREE_EXPORT *tree, int id, void *out);
    int (*node_get_info)(R_POLICY_NODE_EXPORT *node, int id, void *out);
} R_POLICY_TREE_READERS;

extern const R_VERIFY_MODULE r_vfy_module_ev;
extern const R_VERIFY_MODULE r_vfy_module_name_constraints;
extern const R_VERIFY_MODULE r_vfy_module_policy;
extern const R_VERIFY_MODULE r_vfy_module_profile;
extern const R_VERIFY_MODULE r_vfy_module_pairing;
extern const R_POLICY_TREE_READERS r_policy_tree_readers;

extern const R_RES_ITEM r_vfy_ev_item;
extern const R_RES_ITEM r_vfy_name_constraints_item;
extern const R_RES_ITEM r_vfy_policy_tree_item;
extern const R_RES_ITEM r_vfy_policy_item;
extern const R_RES_ITEM r_vfy_profile_item;
extern const R_RES_ITEM r_vfy_pairing_item;
}

#endif
