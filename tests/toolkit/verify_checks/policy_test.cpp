// Policy processing over hand-made chains: the tree it keeps and exports,
// the statuses it records, the counters across self-issued certificates,
// an emptied tree followed by requireExplicitPolicy, malformed extensions,
// and a chain crafted to make the tree explode.
#include "toolkit/verify_checks/alloc_meter.h"
#include "toolkit/verify_checks/chain_der.h"

#include <cstdio>
#include <cstring>

#include "r_error.h"
#include "source/common/verify/stat_pkix_policy.h"

// Each file keeps its helpers in its own namespace: the files of this program
// may be compiled as one unit.
namespace chaintest {
namespace policy_tree {
namespace {

/* Policy OID number k (1.2.3.k). */
Bytes pol(unsigned k) {
    if (k < 0x80) return {0x2a, 0x03, static_cast<unsigned char>(k)};
    return {0x2a, 0x03, static_cast<unsigned char>(0x80 | (k >> 7)), static_cast<unsigned char>(k & 0x7f)};
}

/* A CPS qualifier holding a text. */
Bytes cps(const std::string& t) {
    return seq({seq({oid({0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x01}), text(0x16, t)})});
}

Bytes mappings(const std::vector<std::pair<Bytes, Bytes>>& m) {
    std::vector<Bytes> items;
    for (const auto& p : m) items.push_back(seq({oid(p.first), oid(p.second)}));
    return ext(kOidPolicyMappings, true, seq(items));
}
Bytes constraints(int require, int inhibit) {
    std::vector<Bytes> parts;
    if (require >= 0) parts.push_back(tlv(0x80, {static_cast<unsigned char>(require)}));
    if (inhibit >= 0) parts.push_back(tlv(0x81, {static_cast<unsigned char>(inhibit)}));
    return ext(kOidPolicyConstraints, true, seq(parts));
}

Spec cert(const std::string& subject, const std::string& issuer, std::vector<Bytes> exts) {
    Spec sp;
    sp.subject = cn(subject);
    sp.issuer = cn(issuer);
    sp.exts = std::move(exts);
    return sp;
}

struct TreeOwner {
    R_POLICY_TREE_EXPORT* t = nullptr;
    ~TreeOwner() { r_policy_tree_export_free(t); }
};

std::string node_oid(R_POLICY_NODE_EXPORT* n) {
    R_ITEM* item = nullptr;
    EXPECT_EQ(r_policy_node_get_info(n, R_POLICY_NODE_INFO_OID, &item), 0);
    return std::string(reinterpret_cast<char*>(item->data), item->len);
}

/* Each leaf's path from the root as "oid>oid>...", in export order. */
std::vector<std::string> leaf_paths(R_POLICY_TREE_EXPORT* t) {
    std::vector<std::string> out;
    int32_t count = 0;
    EXPECT_EQ(r_policy_tree_get_info(t, R_POLICY_TREE_INFO_LEAF_COUNT, &count), 0);
    for (int32_t i = 0; i < count; ++i) {
        R_POLICY_INDEXED r{i, nullptr};
        EXPECT_EQ(r_policy_tree_get_info(t, R_POLICY_TREE_INFO_LEAF, &r), 0);
        std::string path;
        for (auto* n = static_cast<R_POLICY_NODE_EXPORT*>(r.out); n != nullptr;) {
            path = node_oid(n) + (path.empty() ? "" : ">" + path);
            R_POLICY_NODE_EXPORT* parent = nullptr;
            EXPECT_EQ(r_policy_node_get_info(n, R_POLICY_NODE_INFO_PARENT, &parent), 0);
            n = parent;
        }
        out.push_back(path);
    }
    return out;
}

const std::string kAny = text_of(kOidAnyPolicy);
const std::string kA = text_of(pol(1)), kB = text_of(pol(2)), kC = text_of(pol(3));

class PolicyTest : public ::testing::Test {
protected:
    Env env;
    int run(const Chain& c, const r_vfy::PolicyInputs& in, r_vfy::PolicyResult* out, TreeOwner* owner) {
        int st = r_vfy::policy_process(c.data(), c.size(), in, env.lib, nullptr, out);
        owner->t = out->tree;
        return st;
    }
};

TEST_F(PolicyTest, ChainWithoutPoliciesEmptiesTreeWithoutFailureByDefault) {
    Chain c(env);
    c.add(cert("leaf", "I", {}));
    c.add(cert("I", "root", {}));
    c.add(cert("root", "root", {}));
    r_vfy::PolicyResult r;
    TreeOwner t;
    ASSERT_EQ(run(c, {}, &r, &t), 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.tree, nullptr);

    r_vfy::PolicyInputs in;
    in.explicit_policy = true;
    ASSERT_EQ(run(c, in, &r, &t), 0);
    EXPECT_EQ(r.status, R_VFY_STATUS_NO_POLICIES);
    EXPECT_EQ(r.index, 1); /* the first certificate below the anchor */
}

TEST_F(PolicyTest, MappingKeepsIssuerPolicyAboveMappedLeafPolicy) {
    Chain c(env);
    c.add(cert("leaf", "I", {policies({pol(2)}, cps("leaf cps"))}));
    c.add(cert("I", "root", {policies({pol(1)}), mappings({{pol(1), pol(2)}})}));
    c.add(cert("root", "root", {}));
    r_vfy::PolicyResult r;
    {
        TreeOwner t;
        ASSERT_EQ(run(c, {}, &r, &t), 0);
        EXPECT_EQ(r.status, 0);
        ASSERT_NE(r.tree, nullptr);
        EXPECT_EQ(leaf_paths(r.tree), std::vector<std::string>({kAny + ">" + kA + ">" + kB}));
        /* the leaf node carries the leaf certificate's qualifiers */
        R_POLICY_INDEXED leaf{0, nullptr};
        ASSERT_EQ(r_policy_tree_get_info(r.tree, R_POLICY_TREE_INFO_LEAF, &leaf), 0);
        R_ITEM* q = nullptr;
        ASSERT_EQ(
            r_policy_node_get_info(static_cast<R_POLICY_NODE_EXPORT*>(leaf.out), R_POLICY_NODE_INFO_QUALIFIERS, &q), 0);
        EXPECT_EQ(Bytes(q->data, q->data + q->len), cps("leaf cps"));
        R_POLICY_INDEXED out_of_range{1, nullptr};
        EXPECT_EQ(r_policy_tree_get_info(r.tree, R_POLICY_TREE_INFO_LEAF, &out_of_range), R_ERROR_BAD_VALUE);
        EXPECT_EQ(r_policy_tree_get_info(r.tree, 3, &out_of_range), R_ERROR_BAD_VALUE);
    }
    for (const auto& row : std::vector<std::pair<Bytes, bool>>{{pol(1), true}, {pol(2), false}}) {
        r_vfy::PolicyInputs in;
        in.user_set = {text_of(row.first)};
        in.explicit_policy = true;
        TreeOwner t;
        ASSERT_EQ(run(c, in, &r, &t), 0);
        if (row.second) {
            EXPECT_EQ(r.status, 0);
            ASSERT_NE(r.tree, nullptr);
            EXPECT_EQ(leaf_paths(r.tree), std::vector<std::string>({kAny + ">" + kA + ">" + kB}));
        } else {
            EXPECT_EQ(r.status, R_VFY_STATUS_NO_VALID_POLICY);
            EXPECT_EQ(r.index, 0);
            EXPECT_EQ(r.tree, nullptr);
        }
    }
}

TEST_F(PolicyTest, InhibitedMappingDeletesMappedNodes) {
    Chain c(env);
    c.add(cert("leaf", "I", {policies({pol(1), pol(2)})}));
    c.add(cert("I", "root", {policies({pol(1), pol(3)}), mappings({{pol(1), pol(2)}})}));
    c.add(cert("root", "root", {}));
    r_vfy::PolicyInputs in;
    in.inhibit_mapping = true;
    r_vfy::PolicyResult r;
    TreeOwner t;
    ASSERT_EQ(run(c, in, &r, &t), 0);
    /* A was deleted at the intermediate, C has no match below it */
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.tree, nullptr);

    TreeOwner t2;
    ASSERT_EQ(run(c, {}, &r, &t2), 0);
    ASSERT_NE(r.tree, nullptr);
    EXPECT_EQ(leaf_paths(r.tree), std::vector<std::string>({kAny + ">" + kA + ">" + kB}));
}

/* A requireExplicitPolicy of 1 in the top intermediate: a self-issued
 * intermediate below it does not count, so the leaf without policies still
 * has explicit_policy 1 (the tree merely empties, status 20 at the end); a
 * non-self-issued one counts, and the leaf fails with 19. */
TEST_F(PolicyTest, SelfIssuedIntermediateDoesNotLowerCounters) {
    for (bool self_issued : {true, false}) {
        Chain c(env);
        c.add(cert("leaf", "I2", {}));
        c.add(cert("I2", self_issued ? "I2" : "I1", {policies({kOidAnyPolicy})}));
        c.add(cert(self_issued ? "I2" : "I1", "root", {policies({kOidAnyPolicy}), constraints(1, -1)}));
        c.add(cert("root", "root", {}));
        r_vfy::PolicyResult r;
        TreeOwner t;
        ASSERT_EQ(run(c, {}, &r, &t), 0);
        EXPECT_EQ(r.status, self_issued ? R_VFY_STATUS_NO_VALID_POLICY : R_VFY_STATUS_NO_POLICIES) << self_issued;
        EXPECT_EQ(r.index, 0);
    }
}

TEST_F(PolicyTest, MappingToOrFromAnyPolicyIsInvalid) {
    for (const auto& m : std::vector<std::pair<Bytes, Bytes>>{{pol(1), kOidAnyPolicy}, {kOidAnyPolicy, pol(1)}}) {
        Chain c(env);
        c.add(cert("leaf", "I", {policies({pol(1)})}));
        c.add(cert("I", "root", {policies({pol(1)}), mappings({m})}));
        c.add(cert("root", "root", {}));
        r_vfy::PolicyResult r;
        TreeOwner t;
        ASSERT_EQ(run(c, {}, &r, &t), 0);
        EXPECT_EQ(r.status, R_VFY_STATUS_INVALID_CERT);
        EXPECT_EQ(r.index, 1);
    }
}

TEST_F(PolicyTest, InhibitAnyPolicyStopsAnyPolicyExpansionBelow) {
    for (int skip : {0, 1}) {
        Chain c(env);
        c.add(cert("leaf", "I2", {policies({pol(1)})}));
        c.add(cert("I2", "I1", {policies({kOidAnyPolicy})}));
        c.add(cert("I1", "root", {policies({kOidAnyPolicy}), inhibit_any(skip)}));
        c.add(cert("root", "root", {}));
        r_vfy::PolicyInputs in;
        in.explicit_policy = true;
        r_vfy::PolicyResult r;
        TreeOwner t;
        ASSERT_EQ(run(c, in, &r, &t), 0);
        if (skip == 0) {
            EXPECT_EQ(r.status, R_VFY_STATUS_NO_VALID_POLICY);
            EXPECT_EQ(r.index, 1);
        } else {
            EXPECT_EQ(r.status, 0);
            ASSERT_NE(r.tree, nullptr);
            EXPECT_EQ(leaf_paths(r.tree), std::vector<std::string>({kAny + ">" + kAny + ">" + kAny + ">" + kA}));
        }
    }
}

/* The tree empties at the first intermediate; a requireExplicitPolicy 0
 * further down must still be counted and fail the chain. */
TEST_F(PolicyTest, RequireExplicitPolicyAfterEmptiedTreeIsApplied) {
    Chain c(env);
    c.add(cert("leaf", "I2", {policies({pol(1)})}));
    c.add(cert("I2", "I1", {policies({pol(1)}), constraints(0, -1)}));
    c.add(cert("I1", "root", {}));
    c.add(cert("root", "root", {}));
    r_vfy::PolicyResult r;
    TreeOwner t;
    ASSERT_EQ(run(c, {}, &r, &t), 0);
    EXPECT_EQ(r.status, R_VFY_STATUS_NO_VALID_POLICY);
    EXPECT_EQ(r.index, 0);
}

TEST_F(PolicyTest, UserSetReplacesAnyPolicyLeaf) {
    Chain c(env);
    c.add(cert("leaf", "I", {policies({kOidAnyPolicy}, cps("any"))}));
    c.add(cert("I", "root", {policies({kOidAnyPolicy})}));
    c.add(cert("root", "root", {}));
    r_vfy::PolicyInputs in;
    in.user_set = {kA, kC};
    r_vfy::PolicyResult r;
    TreeOwner t;
    ASSERT_EQ(run(c, in, &r, &t), 0);
    EXPECT_EQ(r.status, 0);
    ASSERT_NE(r.tree, nullptr);
    EXPECT_EQ(leaf_paths(r.tree),
              std::vector<std::string>({kAny + ">" + kAny + ">" + kA, kAny + ">" + kAny + ">" + kC}));
}

TEST_F(PolicyTest, MalformedPolicyExtensions) {
    struct Row {
        const char* what;
        Bytes ext;
        int ret;
        int status;
    };
    const std::vector<Row> rows = {
        {"constraints without element", ext(kOidPolicyConstraints, true, seq({})), 0, R_VFY_STATUS_INVALID_CERT},
        {"constraints with three elements",
         ext(kOidPolicyConstraints, true, seq({tlv(0x80, {1}), tlv(0x81, {1}), tlv(0x81, {1})})), 0,
         R_VFY_STATUS_INVALID_CERT},
        {"constraint value of five octets", ext(kOidPolicyConstraints, true, seq({tlv(0x80, {1, 0, 0, 0, 0})})),
         R_ERROR_BAD_LENGTH, 0},
        {"constraint of another tag", ext(kOidPolicyConstraints, true, seq({tlv(0x82, {1})})), R_ERROR_BAD_DATA, 0},
        {"empty mappings", ext(kOidPolicyMappings, true, seq({})), R_ERROR_BAD_DATA, 0},
        {"policy listed twice", policies({pol(1), pol(1)}), R_ERROR_BAD_DATA, 0},
        {"negative inhibitAnyPolicy", ext(kOidInhibitAny, true, tlv(0x02, {0xff})), R_ERROR_BAD_DATA, 0},
    };
    for (const Row& row : rows) {
        Chain c(env);
        c.add(cert("leaf", "I", {policies({pol(1)})}));
        std::vector<Bytes> exts{row.ext};
        if (row.ext[6] != 0x20) exts.insert(exts.begin(), policies({pol(1)}));
        c.add(cert("I", "root", exts));
        c.add(cert("root", "root", {}));
        r_vfy::PolicyResult r;
        TreeOwner t;
        EXPECT_EQ(run(c, {}, &r, &t), row.ret) << row.what;
        EXPECT_EQ(r.status, row.status) << row.what;
        if (row.status != 0) {
            EXPECT_EQ(r.index, 1) << row.what;
        }
    }
}

/* Ten intermediates of a hundred policies, each mapping every policy to
 * every other: the tree would grow a hundredfold per level. It stops at the
 * node bound with status 12, quickly. */
TEST_F(PolicyTest, ExplodingChainStopsAtNodeBound) {
    constexpr unsigned kPolicies = 100, kLevels = 10;
    std::vector<Bytes> all;
    for (unsigned k = 1; k <= kPolicies; ++k) all.push_back(pol(k));
    std::vector<std::pair<Bytes, Bytes>> every;
    for (const Bytes& a : all)
        for (const Bytes& b : all) every.push_back({a, b});
    Chain c(env);
    c.add(cert("leaf", "I1", {policies(all)}));
    for (unsigned i = 1; i <= kLevels; ++i)
        c.add(cert("I" + std::to_string(i), i == kLevels ? "root" : "I" + std::to_string(i + 1),
                   {policies(all), mappings(every)}));
    c.add(cert("root", "root", {}));
    r_vfy::PolicyResult r;
    TreeOwner t;
    allocmeter::reset_peak();
    ASSERT_EQ(run(c, {}, &r, &t), 0);
    std::printf("exploding policy chain: %zu steps, %zu bytes at most\n", r.steps, allocmeter::peak_above_reset());
    /* the working tree at the bound is held at once, and stays under 10 MB */
    EXPECT_GT(allocmeter::peak_above_reset(), static_cast<size_t>(100) << 10);
    EXPECT_LT(allocmeter::peak_above_reset(), static_cast<size_t>(10) << 20);
    EXPECT_EQ(r.status, R_VFY_STATUS_INVALID_CERT);
    /* level one makes 100 nodes, level two 10,000: the bound is crossed
     * at the second intermediate from the top */
    EXPECT_EQ(r.index, static_cast<int>(kLevels) - 1);
    EXPECT_EQ(r.tree, nullptr);
    /* the work: the policies and mappings of the two certificates processed,
     * each looked at a few times, and each node of the bound a few times */
    const size_t per_cert = kPolicies * kPolicies + kPolicies;
    EXPECT_GT(r.steps, static_cast<size_t>(R_VFY_POLICY_MAX_NODES));
    EXPECT_LE(r.steps, 2 * 3 * per_cert + 4 * static_cast<size_t>(R_VFY_POLICY_MAX_NODES));
}

/* The same shape with one-to-one mappings stays linear and passes. */
TEST_F(PolicyTest, WideChainWithOneToOneMappingsPasses) {
    constexpr unsigned kPolicies = 100, kLevels = 10;
    std::vector<Bytes> all;
    std::vector<std::pair<Bytes, Bytes>> shift;
    for (unsigned k = 1; k <= kPolicies; ++k) {
        all.push_back(pol(k));
        shift.push_back({pol(k), pol(k)});
    }
    Chain c(env);
    c.add(cert("leaf", "I1", {policies(all)}));
    for (unsigned i = 1; i <= kLevels; ++i)
        c.add(cert("I" + std::to_string(i), i == kLevels ? "root" : "I" + std::to_string(i + 1),
                   {policies(all), mappings(shift)}));
    c.add(cert("root", "root", {}));
    r_vfy::PolicyInputs in;
    in.explicit_policy = true;
    r_vfy::PolicyResult r;
    TreeOwner t;
    ASSERT_EQ(run(c, in, &r, &t), 0);
    EXPECT_EQ(r.status, 0);
    ASSERT_NE(r.tree, nullptr);
    int32_t leaves = 0;
    ASSERT_EQ(r_policy_tree_get_info(r.tree, R_POLICY_TREE_INFO_LEAF_COUNT, &leaves), 0);
    EXPECT_EQ(leaves, static_cast<int32_t>(kPolicies));
    /* a second reference keeps the tree after the first is dropped */
    ASSERT_EQ(r_policy_tree_export_up_ref(r.tree), 0);
    r_policy_tree_export_free(r.tree);
    R_POLICY_NODE_EXPORT* root = nullptr;
    ASSERT_EQ(r_policy_tree_get_info(r.tree, R_POLICY_TREE_INFO_ROOT, &root), 0);
    EXPECT_EQ(node_oid(root), kAny);
}

}  // namespace
}  // namespace policy_tree
}  // namespace chaintest
