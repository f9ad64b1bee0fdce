// The chain checks as the runner runs them, through include/ and a store:
// the pairing outcome, the exported policy tree kept by the state and read
// through resource (2200, 4), name constraints and EV outcomes on chains
// that OpenSSL signs.
#include "r_store.h"
#include "source/common/verify/r_vfy_chain_modules.h"
#include "toolkit/verify/verify_fixture.h"
#include "toolkit/verify_checks/openssl_chain.h"

// Each file keeps its helpers in its own namespace: the files of this program
// may be compiled as one unit.
namespace chaintest {
namespace runner_modules {
namespace {

const Bytes kCaBc = ext({0x55, 0x1d, 0x13}, true, seq({{0x01, 0x01, 0xff}}));
const Bytes kCaKu = ext({0x55, 0x1d, 0x0f}, true, tlv(0x03, {0x01, 0x06}));
const Bytes kLeafKu = ext({0x55, 0x1d, 0x0f}, true, tlv(0x03, {0x07, 0x80}));
const Bytes kCdp =
    ext({0x55, 0x1d, 0x1f}, false, seq({seq({tlv(0xa0, tlv(0xa0, text(0x86, "http://crl.example/ca")))})}));
Bytes san_dns(const std::string& n) { return ext(chaintest::kOidSan, false, seq({text(0x82, n)})); }

struct Level {
    std::string subject;
    std::vector<Bytes> exts;
    const char* not_before = "20200101000000Z";
    const char* not_after = "20400101000000Z";
};

class RunnerModules : public vfytest::VerifyTest {
protected:
    void SetUp() override {
        VerifyTest::SetUp();
        ASSERT_EQ(R_CERT_STORE_CTX_new_ef(lib, nullptr, &store), 0);
    }
    void TearDown() override {
        R_CERT_STORE_CTX_free(store);
        for (EVP_PKEY* k : keys) EVP_PKEY_free(k);
        VerifyTest::TearDown();
    }
    R_CERT* signed_cert(const Level& l, const std::string& issuer, long serial, EVP_PKEY* key, EVP_PKEY* signer) {
        return cert(
            vfytest::make_cert(signed_spec(l.subject, issuer, serial, l.exts, l.not_before, l.not_after), key, signer));
    }
    /* A root in the store with the record value, a CA and a leaf; the
     * presented list is the leaf and the CA. */
    std::vector<R_CERT*> chain(const Level& ca, const Level& leaf, int32_t root_value) {
        R_CERT* root = signed_cert({"CN=Root", {kCaBc, kCaKu}}, "CN=Root", 1, keys[0], keys[0]);
        R_STORE_SEARCH* s = nullptr;
        EXPECT_EQ(R_STORE_search_new(store, nullptr, &s), 0);
        EXPECT_EQ(R_CERT_ctrl(root, R_CERT_CTRL_ADD_REF, nullptr), 0);
        EXPECT_EQ(R_STORE_search_set_field(s, R_STORE_FIELD_CERT, root), 0);
        EXPECT_EQ(R_STORE_search_set_field(s, R_STORE_FIELD_VALUE, &root_value), 0);
        EXPECT_EQ(R_STORE_search_add(s), 0);
        R_STORE_search_free(&s);
        return {signed_cert(leaf, ca.subject, 3, keys[2], keys[1]), signed_cert(ca, "CN=Root", 2, keys[1], keys[0])};
    }
    R_CERT_STORE_CTX* store = nullptr;
    EVP_PKEY* keys[3] = {vfytest::new_key(), vfytest::new_key(), vfytest::new_key()};
};

TEST_F(RunnerModules, PairedP256ChainSetsTheOutcomeBit) {
    const auto c = chain({"CN=CA", {kCaBc, kCaKu}}, {"CN=leaf", {}}, R_STORE_VALUE_TRUSTED);
    vfytest::Chain r(vctx, c, store);
    EXPECT_EQ(r.ok, 1);
    int32_t paired = 0;
    ASSERT_EQ(R_VERIFY_STATE_get_info(r.st, R_VERIFY_STATE_INFO_PAIRED, &paired), 0);
    EXPECT_EQ(paired, 1);
    ASSERT_EQ(r.count(), 3);
    for (int i = 0; i < r.count(); ++i) EXPECT_NE(r.entry_flags(i) & R_VERIFY_ENTRY_PAIRED, 0u) << i;
}

TEST_F(RunnerModules, PolicyTreeIsKeptByTheStateAndReadThroughItsResource) {
    ASSERT_EQ(R_VERIFY_CTX_set_flags(vctx, R_VERIFY_FLAGS_DEFAULT | R_VERIFY_FLAG_POLICY), 0);
    const Bytes a = {0x2a, 0x03, 0x01}, b = {0x2a, 0x03, 0x02};
    const Bytes mapping = ext(chaintest::kOidPolicyMappings, true, seq({seq({oid(a), oid(b)})}));
    const auto c =
        chain({"CN=CA", {kCaBc, kCaKu, policies({a}), mapping}}, {"CN=leaf", {policies({b})}}, R_STORE_VALUE_TRUSTED);
    vfytest::Chain r(vctx, c, store);
    ASSERT_EQ(r.ok, 1);
    void* tree = nullptr;
    ASSERT_EQ(R_VERIFY_STATE_get_info(r.st, R_VERIFY_STATE_INFO_POLICY_TREE, &tree), 0);
    ASSERT_NE(tree, nullptr);
    const void* impl = nullptr;
    ASSERT_EQ(R_LIB_CTX_get_resource_impl(lib, R_VERIFY_RES_TYPE, R_VERIFY_RES_POLICY_TREE, 0, nullptr, &impl), 0);
    const auto* readers = static_cast<const R_POLICY_TREE_READERS*>(impl);
    auto* t = static_cast<R_POLICY_TREE_EXPORT*>(tree);
    int32_t leaves = 0;
    ASSERT_EQ(readers->tree_get_info(t, R_POLICY_TREE_INFO_LEAF_COUNT, &leaves), 0);
    ASSERT_EQ(leaves, 1);
    R_POLICY_INDEXED leaf{0, nullptr};
    ASSERT_EQ(readers->tree_get_info(t, R_POLICY_TREE_INFO_LEAF, &leaf), 0);
    auto* node = static_cast<R_POLICY_NODE_EXPORT*>(leaf.out);
    R_ITEM* item = nullptr;
    ASSERT_EQ(readers->node_get_info(node, R_POLICY_NODE_INFO_OID, &item), 0);
    EXPECT_EQ(Bytes(item->data, item->data + item->len), b);
    R_POLICY_NODE_EXPORT* parent = nullptr;
    ASSERT_EQ(readers->node_get_info(node, R_POLICY_NODE_INFO_PARENT, &parent), 0);
    ASSERT_EQ(readers->node_get_info(parent, R_POLICY_NODE_INFO_OID, &item), 0);
    EXPECT_EQ(Bytes(item->data, item->data + item->len), a);
}

TEST_F(RunnerModules, NameConstraintViolationFailsTheLeaf) {
    const Bytes nc = ext(chaintest::kOidNameConstraints, true, seq({tlv(0xa1, seq({text(0x82, "example.com")}))}));
    const auto c =
        chain({"CN=CA", {kCaBc, kCaKu, nc}}, {"CN=leaf", {san_dns("Evil.EXAMPLE.com")}}, R_STORE_VALUE_TRUSTED);
    vfytest::Chain r(vctx, c, store);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.status(), R_VERIFY_STATUS_NAME_CONSTRAINT);
    EXPECT_EQ(r.index(), 0);
    EXPECT_EQ(r.entry_status(0), R_VERIFY_STATUS_NAME_CONSTRAINT);
}

/* An EV anchor alone makes no EV chain: the rules must run and the leaf must
 * assert an EV policy. With the default relaxations (CPS pointers,
 * businessCategory and CA policies relaxed) a subscriber with every required
 * subject attribute is EV under an EV anchor. */
TEST_F(RunnerModules, EvOutcomeNeedsTheRulesAndAnEvLeaf) {
    const Bytes ev = {0x2a, 0x03, 0x63}, dv = {0x2a, 0x03, 0x07};
    struct Row {
        const char* what;
        uint32_t extra_flags;
        Bytes leaf_policy;
        int32_t anchor_value;
        int ev;
    };
    const std::vector<Row> rows = {
        {"rules on, EV leaf, EV anchor", R_VERIFY_FLAG_EV_RULES, ev, R_STORE_VALUE_TRUSTED | R_STORE_VALUE_EV_ANCHOR,
         1},
        {"rules on, EV leaf, plain anchor", R_VERIFY_FLAG_EV_RULES, ev, R_STORE_VALUE_TRUSTED, 0},
        {"rules off, EV leaf, EV anchor", 0, ev, R_STORE_VALUE_TRUSTED | R_STORE_VALUE_EV_ANCHOR, 0},
        {"rules on, DV leaf, EV anchor", R_VERIFY_FLAG_EV_RULES, dv, R_STORE_VALUE_TRUSTED | R_STORE_VALUE_EV_ANCHOR,
         0},
    };
    const std::string subscriber =
        "C=US/ST=State/L=Town/O=Example Inc/serialNumber=12345/jurisdictionC=US/CN=www.example.com";
    for (const Row& row : rows) {
        /* a store of its own: the anchor's record value is the row's */
        R_CERT_STORE_CTX_free(store);
        ASSERT_EQ(R_CERT_STORE_CTX_new_ef(lib, nullptr, &store), 0);
        R_VERIFY_CTX* ctx = nullptr;
        ASSERT_EQ(R_VERIFY_CTX_new(lib, nullptr, &ctx), 0);
        ASSERT_EQ(R_VERIFY_CTX_set_info(ctx, R_VERIFY_CTX_INFO_TIME, "20300101000000Z"), 0);
        ASSERT_EQ(R_VERIFY_CTX_set_flags(ctx, R_VERIFY_FLAGS_DEFAULT | row.extra_flags), 0);
        R_ITEM item{static_cast<unsigned int>(ev.size()), const_cast<unsigned char*>(ev.data())};
        ASSERT_EQ(R_VERIFY_CTX_set_info(ctx, R_VERIFY_CTX_INFO_EV_POLICY, &item), 0);
        Level leaf{subscriber, {kLeafKu, san_dns("www.example.com"), policies({row.leaf_policy}), kCdp}};
        leaf.not_before = "20290101000000Z";
        leaf.not_after = "20300601000000Z";
        const auto c = chain({"CN=CA", {kCaBc, kCaKu, policies({ev}), kCdp}}, leaf, row.anchor_value);
        {
            vfytest::Chain r(ctx, c, store);
            EXPECT_EQ(r.ok, 1) << row.what;
            int32_t outcome = -1;
            ASSERT_EQ(R_VERIFY_STATE_get_info(r.st, R_VERIFY_STATE_INFO_EV, &outcome), 0);
            EXPECT_EQ(outcome, row.ev) << row.what;
            if (row.extra_flags & R_VERIFY_FLAG_EV_RULES) {
                /* the leaf and the CA were evaluated; the EV leaf meets the rules */
                EXPECT_EQ((r.entry_flags(0) & R_VERIFY_ENTRY_EV) != 0, row.leaf_policy == ev) << row.what;
                EXPECT_NE(r.entry_flags(1) & R_VERIFY_ENTRY_EV, 0u) << row.what;
            }
        }
        R_VERIFY_CTX_free(ctx);
    }
}

}  // namespace
}  // namespace runner_modules
}  // namespace chaintest
