// The settings of the built-in chain check beyond the store: the context's
// EV policy identifiers, the connection's per-certificate callback and the
// policy tree the connection keeps from its last check. The chains are
// hand-made (names, policies and extensions matter here, not signatures), so
// the engine runs without its signature and validity modules unless a case
// says otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "r_cert.h"
#include "r_ssl.h"
#include "r_store.h"
#include "r_verify.h"
#include "source/common/verify/stat_pkix_policy.h"
#include "source/tlsk/ssl/ssl_both.h"
#include "source/tlsk/ssl/ssl_clnt.h"
#include "source/tlsk/ssl/ssl_crt_verify.h"
#include "source/tlsk/ssl/ssl_sess.h"
#include "tls_test_util.h"
#include "toolkit/verify_checks/chain_der.h"

namespace tls_test {
// a namespace of its own, so that the DER builders stay visible to this file only
namespace verify_hooks {
namespace {

using namespace chaintest;

const Bytes kEvPolicy = {0x2a, 0x03, 0x63, 0x01};
const Bytes kOtherPolicy = {0x2a, 0x03, 0x07};
const Bytes kDvPolicy = {0x2a, 0x03, 0x09};
const Bytes kOidSerial = {0x55, 0x04, 0x05};
const Bytes kOidL = {0x55, 0x04, 0x07};
const Bytes kOidSt = {0x55, 0x04, 0x08};
const Bytes kOidBusiness = {0x55, 0x04, 0x0f};
const Bytes kOidJurC = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x3c, 0x02, 0x01, 0x03};
const Bytes kOidCdp = {0x55, 0x1d, 0x1f};

// The engine's modules these chains can pass: anchor, extensions, EV rules and policies, no signatures or dates.
constexpr uint32_t kFlags = R_VERIFY_FLAG_NEED_ANCHOR | R_VERIFY_FLAG_EXTENSIONS | R_VERIFY_FLAG_EV |
                            R_VERIFY_FLAG_EV_RULES | R_VERIFY_FLAG_POLICY;

Bytes cps_policy(const Bytes& o) {
    return seq(
        {oid(o),
         seq({seq({oid({0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x01}), text(0x16, "https://cps.example")})})});
}
Bytes policies(const std::vector<Bytes>& infos) { return ext(kOidCertPolicies, false, seq(infos)); }
Bytes cdp() { return ext(kOidCdp, false, seq({seq({tlv(0xa0, tlv(0xa0, text(0x86, "http://crl.example/ca.crl")))})})); }
Bytes ku(unsigned char bits) { return ext(kOidKeyUsage, true, tlv(0x03, {0x00, bits})); }
Bytes bc_ca() { return ext(kOidBasicConstraints, true, seq({{0x01, 0x01, 0xff}})); }

// A subscriber that meets the EV rules under policy, and its CA and root.
Spec subscriber(const Bytes& policy) {
    Spec sp;
    sp.subject = name({{{kOidC, text(0x13, "US")}},
                       {{kOidSt, text(0x0c, "State")}},
                       {{kOidL, text(0x0c, "Town")}},
                       {{kOidO, text(0x0c, "Example Inc")}},
                       {{kOidSerial, text(0x13, "12345")}},
                       {{kOidJurC, text(0x13, "US")}},
                       {{kOidCn, text(0x0c, "www.example.com")}},
                       {{kOidBusiness, text(0x0c, "V1.0, Clause 5.(b)")}}});
    sp.issuer = cn("EV CA");
    sp.not_before = "240101000000Z";
    sp.not_after = "260331000000Z";
    sp.exts = {ku(0x80), ext(kOidSan, false, seq({text(0x82, "www.example.com")})), policies({cps_policy(policy)}),
               cdp()};
    return sp;
}
Spec sub_ca() {
    Spec sp;
    sp.subject = cn("EV CA");
    sp.issuer = cn("EV Root");
    sp.not_before = "240101000000Z";
    sp.not_after = "340101000000Z";
    sp.exts = {ku(0x06), bc_ca(), policies({cps_policy(kEvPolicy)}), cdp()};
    return sp;
}
Spec root() {
    Spec sp;
    sp.subject = cn("EV Root");
    sp.issuer = cn("EV Root");
    sp.exts = {ku(0x06), bc_ca()};
    return sp;
}

class VerifyHooks : public LibFixture {
protected:
    void SetUp() override {
        LibFixture::SetUp();
        ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_CERT_CTX, &cctx), 0);
        R_CERT* anchor = cert(root());
        R_STORE_SEARCH* s = nullptr;
        ASSERT_EQ(R_STORE_search_new(R_SSL_CTX_get_cert_store(ctx), nullptr, &s), 0);
        ASSERT_EQ(R_CERT_ctrl(anchor, R_CERT_CTRL_ADD_REF, nullptr), 0);
        ASSERT_EQ(R_STORE_search_set_field(s, R_STORE_FIELD_CERT, anchor), 0);
        int32_t value = R_STORE_VALUE_TRUSTED | R_STORE_VALUE_EV_ANCHOR;
        ASSERT_EQ(R_STORE_search_set_field(s, R_STORE_FIELD_VALUE, &value), 0);
        ASSERT_EQ(R_STORE_search_add(s), 0);
        R_STORE_search_free(&s);
    }
    void TearDown() override {
        for (R_CERT* c : certs) R_CERT_delete(c);
        R_SSL_free(conn);
        R_SSL_CTX_free(ctx);
        LibFixture::TearDown();
    }
    R_CERT* cert(const Spec& sp) {
        const Bytes der = sp.der();
        R_CERT* c = nullptr;
        unsigned int used = 0;
        EXPECT_EQ(
            R_CERT_from_binary(cctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(), &used, &c),
            0);
        if (c != nullptr) certs.push_back(c);
        return c;
    }
    // A new client connection with its session and the engine flags.
    R_SSL* new_conn(uint32_t flags = kFlags) {
        R_SSL_free(conn);
        conn = R_SSL_new(ctx);
        EXPECT_NE(conn, nullptr);
        R_SSL_set_connect_state(conn);
        EXPECT_TRUE(SSL_GET_NEW_SESSION(conn, 0));
        EXPECT_EQ(R_SSL_set_verify_flags(conn, flags), 0);
        return conn;
    }
    int check(const std::vector<R_CERT*>& chain) {
        return SSL_VERIFY_CERT_CHAIN(conn, const_cast<R_CERT**>(chain.data()), static_cast<int>(chain.size()));
    }

    R_SSL_CTX* ctx = nullptr;
    R_CERT_CTX* cctx = nullptr;
    R_SSL* conn = nullptr;
    std::vector<R_CERT*> certs;
};

TEST_F(VerifyHooks, TheContextsEvPoliciesMakeAnEvChain) {
    const std::vector<R_CERT*> chain = {cert(subscriber(kEvPolicy)), cert(sub_ca())};
    const R_ITEM none = {0, nullptr};
    EXPECT_EQ(R_SSL_CTX_add_ev_policy(ctx, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_SSL_CTX_add_ev_policy(ctx, &none), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_SSL_CTX_get_ev_policy_count(ctx), 0);
    // Without the identifier on the context's list the chain is good but not EV.
    new_conn();
    EXPECT_EQ(check(chain), 1);
    EXPECT_EQ(R_SSL_get_verify_result(conn), 0);
    EXPECT_EQ(conn->session->verify_outcome & SSL_VERIFY_OUTCOME_EV, 0u);
    Bytes other = kOtherPolicy;
    Bytes ev = kEvPolicy;
    const R_ITEM other_item = {static_cast<unsigned int>(other.size()), other.data()};
    const R_ITEM ev_item = {static_cast<unsigned int>(ev.size()), ev.data()};
    ASSERT_EQ(R_SSL_CTX_add_ev_policy(ctx, &other_item), 0);
    ASSERT_EQ(R_SSL_CTX_add_ev_policy(ctx, &ev_item), 0);
    ev.assign(ev.size(), 0);  // the context keeps its own copy
    EXPECT_EQ(R_SSL_CTX_get_ev_policy_count(ctx), 2);
    new_conn();
    EXPECT_EQ(check(chain), 1);
    EXPECT_EQ(conn->session->verify_outcome & SSL_VERIFY_OUTCOME_EV, static_cast<uint32_t>(SSL_VERIFY_OUTCOME_EV));
    // A second check on the same connection hands the identifiers over again and comes to the same outcome.
    EXPECT_EQ(check(chain), 1);
    EXPECT_EQ(conn->session->verify_outcome & SSL_VERIFY_OUTCOME_EV, static_cast<uint32_t>(SSL_VERIFY_OUTCOME_EV));
    // Any identifier on the list counts; a leaf asserting none of them is not EV.
    const std::vector<R_CERT*> listed = {cert(subscriber(kOtherPolicy)), cert(sub_ca())};
    EXPECT_EQ(check(listed), 1);
    EXPECT_EQ(conn->session->verify_outcome & SSL_VERIFY_OUTCOME_EV, static_cast<uint32_t>(SSL_VERIFY_OUTCOME_EV));
    const std::vector<R_CERT*> dv = {cert(subscriber(kDvPolicy)), cert(sub_ca())};
    EXPECT_EQ(check(dv), 1);
    EXPECT_EQ(conn->session->verify_outcome & SSL_VERIFY_OUTCOME_EV, 0u);
}

TEST_F(VerifyHooks, TheConnectionKeepsTheLastPolicyTree) {
    const std::vector<R_CERT*> chain = {cert(subscriber(kEvPolicy)), cert(sub_ca())};
    new_conn();
    EXPECT_EQ(R_SSL_get_policy_tree(conn), nullptr);
    ASSERT_EQ(check(chain), 1);
    auto* tree = static_cast<R_POLICY_TREE_EXPORT*>(R_SSL_get_policy_tree(conn));
    ASSERT_NE(tree, nullptr);
    // The connection's reference outlives the verification state that made the tree.
    int32_t leaves = 0;
    ASSERT_EQ(r_policy_tree_get_info(tree, R_POLICY_TREE_INFO_LEAF_COUNT, &leaves), 0);
    EXPECT_EQ(leaves, 1);
    EXPECT_EQ(tree->refs, 1);
    // A check that runs no policy processing leaves no tree behind.
    ASSERT_EQ(R_SSL_set_verify_flags(conn, R_VERIFY_FLAG_NEED_ANCHOR | R_VERIFY_FLAG_EXTENSIONS), 0);
    const std::vector<R_CERT*> plain = {cert([] {
        Spec sp;
        sp.issuer = cn("EV Root");
        return sp;
    }())};
    ASSERT_EQ(check(plain), 1);
    EXPECT_EQ(R_SSL_get_policy_tree(conn), nullptr);
    // A new tree replaces the previous one.
    ASSERT_EQ(R_SSL_set_verify_flags(conn, kFlags), 0);
    ASSERT_EQ(check(chain), 1);
    void* first = R_SSL_get_policy_tree(conn);
    ASSERT_EQ(check(chain), 1);
    EXPECT_NE(R_SSL_get_policy_tree(conn), nullptr);
    EXPECT_NE(R_SSL_get_policy_tree(conn), first);
}

struct Seen {
    std::vector<int> indexes;
    std::vector<int> statuses;
    int set_at = -1;  // the index whose status the callback overwrites (-1: none)
    int set_to = 0;
};
Seen g_seen;

void per_cert(R_SSL*, R_CERT* cert, int index, int* status) {
    EXPECT_NE(cert, nullptr);
    g_seen.indexes.push_back(index);
    g_seen.statuses.push_back(*status);
    if (index == g_seen.set_at) *status = g_seen.set_to;
}

TEST_F(VerifyHooks, ThePerCertificateCallbackSeesAndChangesEntryStatuses) {
    Spec expired = subscriber(kEvPolicy);
    expired.not_after = "210101000000Z";
    const std::vector<R_CERT*> good = {cert(subscriber(kEvPolicy)), cert(sub_ca())};
    const std::vector<R_CERT*> old = {cert(expired), cert(sub_ca())};
    const uint32_t dated = kFlags | R_VERIFY_FLAG_NOT_AFTER;
    struct Case {
        const char* name;
        const std::vector<R_CERT*>* chain;
        uint32_t flags;
        bool callback;
        int set_at;
        int set_to;
        int accepted;
        long status;
    };
    const Case cases[] = {
        {"no callback, good chain", &good, kFlags, false, -1, 0, 1, 0},
        {"watching only", &good, kFlags, true, -1, 0, 1, 0},
        {"the leaf refused: any non-zero status becomes 10", &good, kFlags, true, 0, R_VERIFY_STATUS_PATH_LENGTH, 0,
         SSL_VERIFY_STATUS_NOT_VERIFIED},
        {"the CA refused", &good, kFlags, true, 1, 99, 0, SSL_VERIFY_STATUS_NOT_VERIFIED},
        {"no callback, expired leaf", &old, dated, false, -1, 0, 0, R_VERIFY_STATUS_EXPIRED},
        {"the expired leaf forgiven", &old, dated, true, 0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        new_conn(c.flags);
        g_seen = Seen();
        g_seen.set_at = c.set_at;
        g_seen.set_to = c.set_to;
        ASSERT_EQ(R_SSL_set_cert_verify_callback(conn, c.callback ? per_cert : nullptr), 0);
        EXPECT_EQ(check(*c.chain), c.accepted);
        EXPECT_EQ(R_SSL_get_verify_result(conn), c.status);
        if (!c.accepted) {
            EXPECT_EQ(ssl_verify_alert(static_cast<int>(R_SSL_get_verify_result(conn))),
                      c.status == R_VERIFY_STATUS_EXPIRED ? 45 : 40);
        }
        if (!c.callback) {
            EXPECT_TRUE(g_seen.indexes.empty());
            continue;
        }
        // The leaf is shown first; the expired one with its own status.
        ASSERT_FALSE(g_seen.indexes.empty());
        EXPECT_EQ(g_seen.indexes[0], 0);
        EXPECT_EQ(g_seen.statuses[0], c.chain == &old ? R_VERIFY_STATUS_EXPIRED : 0);
        if (c.set_at == 1 || c.accepted) {
            EXPECT_NE(std::find(g_seen.indexes.begin(), g_seen.indexes.end(), 1), g_seen.indexes.end());
        }
    }
    // A callback removed again no longer forgives.
    new_conn(dated);
    ASSERT_EQ(R_SSL_set_cert_verify_callback(conn, per_cert), 0);
    ASSERT_EQ(R_SSL_set_cert_verify_callback(conn, nullptr), 0);
    g_seen = Seen();
    g_seen.set_at = 0;
    EXPECT_EQ(check(old), 0);
    EXPECT_EQ(R_SSL_get_verify_result(conn), R_VERIFY_STATUS_EXPIRED);
    EXPECT_TRUE(g_seen.indexes.empty());
    EXPECT_EQ(R_SSL_set_cert_verify_callback(nullptr, per_cert), R_ERROR_NULL_ARG);
}

}  // namespace
}  // namespace verify_hooks
}  // namespace tls_test
