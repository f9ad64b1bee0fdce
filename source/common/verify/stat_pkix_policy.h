/*
 * Certificate policy processing over a chain (leaf first, trust anchor
 * last): the valid policy tree, the explicit-policy, policy-mapping and
 * any-policy counters, and the read-only tree handed to the caller.
 */
#ifndef SOURCE_COMMON_VERIFY_STAT_PKIX_POLICY_H
#define SOURCE_COMMON_VERIFY_STAT_PKIX_POLICY_H

#include "r_cert.h"
#include "r_types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <atomic>
#include <vector>

/* Verification statuses written by policy processing. */
#define R_VFY_STATUS_INVALID_CERT 12
#define R_VFY_STATUS_NO_POLICIES 19
#define R_VFY_STATUS_NO_VALID_POLICY 20

/* Bounds of one run: nodes made in the working tree, and entries of the
 * expected policy sets together. A chain that needs more fails with status
 * 12 at the certificate that crossed the bound. */
#define R_VFY_POLICY_MAX_NODES 10000
#define R_VFY_POLICY_MAX_EXPECTED 100000

/* Reader ids of the exported tree and its nodes. */
#define R_POLICY_TREE_INFO_ROOT 0
#define R_POLICY_TREE_INFO_LEAF_COUNT 1
#define R_POLICY_TREE_INFO_LEAF 2       /* in/out: R_POLICY_INDEXED */
#define R_POLICY_NODE_INFO_OID 0        /* R_ITEM *: OID content */
#define R_POLICY_NODE_INFO_QUALIFIERS 1 /* R_ITEM *: qualifiers DER (len 0 when none) */
#define R_POLICY_NODE_INFO_PARENT 2
#define R_POLICY_NODE_INFO_CHILD_COUNT 3
#define R_POLICY_NODE_INFO_CHILD 4 /* in/out: R_POLICY_INDEXED */

typedef struct r_policy_tree_export_st R_POLICY_TREE_EXPORT;
typedef struct r_policy_node_export_st R_POLICY_NODE_EXPORT;

/* An index in, the object at that index out. */
typedef struct r_policy_indexed_st {
    int32_t index;
    void *out;
} R_POLICY_INDEXED;

struct r_policy_node_export_st {
    R_ITEM oid;        /* owned copy */
    R_ITEM qualifiers; /* owned copy, len 0 when none */
    R_POLICY_NODE_EXPORT *parent;
    std::vector<R_POLICY_NODE_EXPORT *> children;
    R_MEM *mem;
    R_LIB_CTX *lib;
};

struct r_policy_tree_export_st {
    R_LIB_CTX *lib;
    R_POLICY_NODE_EXPORT *root;
    std::vector<R_POLICY_NODE_EXPORT *> leaves;
    std::atomic<int32_t> refs;
    R_MEM *mem;
};

extern "C" {
/* Tree reader: root, leaf count, leaf by index (10018 outside). */
int r_policy_tree_get_info(R_POLICY_TREE_EXPORT *tree, int id, void *out);
/* Node reader: OID, qualifiers, parent, child count, child by index. */
int r_policy_node_get_info(R_POLICY_NODE_EXPORT *node, int id, void *out);
/* Adds a reference to the tree. */
int r_policy_tree_export_up_ref(R_POLICY_TREE_EXPORT *tree);
/* Drops one reference; the last one frees every node. */
void r_policy_tree_export_free(R_POLICY_TREE_EXPORT *tree);
}

namespace r_vfy {

/* The caller's inputs: the user-initial-policy-set (OID contents; empty or
 * only anyPolicy means any policy) and the three initial inhibits. */
struct PolicyInputs {
    std::vector<std::string> user_set;
    bool inhibit_mapping = false;
    bool explicit_policy = false;
    bool inhibit_any = false;
};

struct PolicyResult {
    int status = 0;                       /* 0, 12, 19 or 20 */
    int index = 0;                        /* chain position of the failure */
    R_POLICY_TREE_EXPORT *tree = nullptr; /* the caller's reference, or none */
    size_t steps = 0;                     /* the work done: nodes, mappings and policies looked at */
};

/* Runs policy processing over certs[0..n-1] (leaf first; certs[n-1] is the
 * trust anchor and is not processed). A verification failure is reported
 * in out->status and out->index; the return is an operational status
 * (10022 for a malformed policy extension, 10023 for a policyConstraints
 * value above four octets, 10005). */
int policy_process(R_CERT *const *certs, size_t n, const PolicyInputs &in, R_LIB_CTX *lib, R_MEM *mem,
                   PolicyResult *out);

}  // namespace r_vfy

#endif
