// Path building: issuers from the store, ordering of presented certificates,
// self-issued certificates, depth, and hostile inputs that must end quickly
// and fail closed.

#include "source/common/verify/r_vfy_int.h"
#include "verify_fixture.h"

namespace vfytest {
namespace {

// Builds small certificate hierarchies in memory, runs path building on them through Chain, and
// checks the order, flags, status and failing index of the result. Build's SetUp makes Root, CA
// and Leaf with only the root in the store, so each test decides what else is presented or stored.
// The later tests feed in cycles and floods and read the global work counters, which must be reset
// before a run to measure it alone. The last test records module callbacks through file-level
// globals that have to be set before the chain is run.
const std::pair<int, std::string> kSki{NID_subject_key_identifier, "hash"};
const std::pair<int, std::string> kAki{NID_authority_key_identifier, "keyid:always"};

class Build : public VerifyTest {
protected:
    void SetUp() override {
        VerifyTest::SetUp();
        root_key = new_key();
        ca_key = new_key();
        leaf_key = new_key();
        X509* root_x = nullptr;
        // The X509 form of the root is kept because the CA's authority key identifier is taken
        // from its issuer's certificate. With "keyid:always" that fails unless the issuer carries
        // a subject key identifier, hence kSki on both root and CA.
        root = cert(make_cert({"CN=Root", "CN=Root", 1, 3, {kCaBc, kSki}}, root_key, root_key, nullptr, &root_x));
        X509* ca_x = nullptr;
        ca = cert(make_cert({"CN=CA", "CN=Root", 2, 3, {kCaBc, kSki, kAki}}, ca_key, root_key, root_x, &ca_x));
        leaf = cert(make_cert({"CN=Leaf", "CN=CA", 3, 3, {kAki}}, leaf_key, ca_key, ca_x));
        X509_free(root_x);
        X509_free(ca_x);
        store = new_store();
        // Only the root is stored, so a test that presents the leaf alone finds no CA unless it
        // adds one.
        store_add(store, root, nullptr, R_STORE_VALUE_TRUSTED);
    }
    void TearDown() override {
        EVP_PKEY_free(root_key);
        EVP_PKEY_free(ca_key);
        EVP_PKEY_free(leaf_key);
        VerifyTest::TearDown();
    }
    // Borrows the certificate of entry i: callers do not delete it, unlike the COPY mode tested
    // below. EXPECT is used because ASSERT cannot return from a function with a result, so a
    // failed lookup yields null.
    R_CERT* entry_cert(const Chain& c, int i) {
        R_CERT* x = nullptr;
        EXPECT_EQ(R_VERIFY_ENTRY_get_cert(c.entry(i), nullptr, R_VERIFY_CERT_REF, &x), 0);
        return x;
    }
    EVP_PKEY *root_key = nullptr, *ca_key = nullptr, *leaf_key = nullptr;
    R_CERT *root = nullptr, *ca = nullptr, *leaf = nullptr;
    R_CERT_STORE_CTX* store = nullptr;
};

TEST_F(Build, IssuerFromTheStoreEndsAtTheTrustedRoot) {
    store_add(store, ca, nullptr, 0);
    Chain r(vctx, {leaf}, store);
    EXPECT_EQ(r.build_rc, 0);
    ASSERT_EQ(r.count(), 3);
    EXPECT_TRUE(R_CERT_is_equal(entry_cert(r, 1), ca));
    EXPECT_TRUE(R_CERT_is_equal(entry_cert(r, 2), root));
    EXPECT_EQ(r.entry_flags(2) & (R_VERIFY_ENTRY_TRUSTED | R_VERIFY_ENTRY_SELF_SIGNED),
              static_cast<uint32_t>(R_VERIFY_ENTRY_TRUSTED | R_VERIFY_ENTRY_SELF_SIGNED));
    EXPECT_EQ(r.entry_flags(1) & R_VERIFY_ENTRY_TRUSTED, 0u);
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.ok, 1);
    // the copy handed out is the caller's
    R_CERT* copy = nullptr;
    ASSERT_EQ(R_VERIFY_ENTRY_get_cert(r.entry(0), nullptr, R_VERIFY_CERT_COPY, &copy), 0);
    EXPECT_TRUE(R_CERT_is_equal(copy, leaf));
    EXPECT_NE(copy, leaf);
    R_CERT_delete(copy);
    // COPY and REF exclude each other, and asking for both is refused.
    EXPECT_EQ(R_VERIFY_ENTRY_get_cert(r.entry(0), nullptr, R_VERIFY_CERT_COPY | R_VERIFY_CERT_REF, &copy),
              R_ERROR_BAD_VALUE);
}

TEST_F(Build, PresentedOutOfOrderIsOrdered) {
    Chain r(vctx, {root, ca, leaf}, store);  // leaf last
    ASSERT_EQ(r.count(), 3);
    EXPECT_TRUE(R_CERT_is_equal(entry_cert(r, 0), leaf));
    EXPECT_TRUE(R_CERT_is_equal(entry_cert(r, 1), ca));
    EXPECT_TRUE(R_CERT_is_equal(entry_cert(r, 2), root));
    EXPECT_EQ(r.status(), 0);
}

TEST_F(Build, UnorderedWithoutOrderingIsBroken) {
    // The flags are passed as a whole set, so the default is repeated with only the ordering bit
    // cleared.
    ASSERT_EQ(R_VERIFY_CTX_set_flags(vctx, R_VERIFY_FLAGS_DEFAULT & ~static_cast<uint32_t>(R_VERIFY_FLAG_ORDER)), 0);
    Chain r(vctx, {leaf, root}, nullptr);
    // The leaf names CN=CA but the root follows it. Index 1 is the place where the missing issuer
    // should stand.
    EXPECT_EQ(r.status(), R_VERIFY_STATUS_NO_ISSUER);
    EXPECT_EQ(r.index(), 1);
}

// A complete chain that ends in a self-signed root reports that root as untrusted. Without the
// root the fault is a missing issuer at index 2, one past the two presented certificates.
TEST_F(Build, NoAnchorWithoutStore) {
    Chain r(vctx, {leaf, ca, root}, nullptr);
    EXPECT_EQ(r.status(), R_VERIFY_STATUS_UNTRUSTED_ROOT);
    Chain r2(vctx, {leaf, ca}, nullptr);
    EXPECT_EQ(r2.status(), R_VERIFY_STATUS_NO_ISSUER);
    EXPECT_EQ(r2.index(), 2);
}

TEST_F(Build, DepthLimit) {
    int32_t depth = 2;
    ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_DEPTH, &depth), 0);
    // The chain is otherwise valid, so the limit alone fails it: with a depth of 2 the third
    // certificate, index 2, is one too many, even though it is the trusted root.
    Chain r(vctx, {leaf, ca, root}, store);
    EXPECT_EQ(r.status(), R_VERIFY_STATUS_PATH_LENGTH);
    EXPECT_EQ(r.index(), 2);
}

TEST_F(Build, KeyRolloverIsSelfIssuedAndNotCounted) {
    // CA renews its key: CA(new key) signed by CA(old key), both named CN=CA
    EVP_PKEY* new_ca = new_key();
    EVP_PKEY* leaf2 = new_key();
    R_CERT* rollover = cert(make_cert({"CN=CA", "CN=CA", 9, 3, {kCaBc}}, new_ca, ca_key));
    R_CERT* leaf_new = cert(make_cert({"CN=Leaf2", "CN=CA", 10, 3, {}}, leaf2, new_ca));
    Chain r(vctx, {leaf_new, rollover, ca}, store);
    // The three presented certificates plus the root from the store.
    ASSERT_EQ(r.count(), 4);
    // Subject and issuer are both CN=CA, which makes it self-issued, but the old key signed it, so
    // it is not self-signed. Taking equal names for a self-signature would end the chain here,
    // short of the root.
    EXPECT_NE(r.entry_flags(1) & R_VERIFY_ENTRY_SELF_ISSUED, 0u);
    EXPECT_EQ(r.entry_flags(1) & R_VERIFY_ENTRY_SELF_SIGNED, 0u);
    // Starting at -1 makes a counter that was never written fail the comparisons. The rollover
    // leaves the count at 0 and the CA above it raises it to 1.
    int32_t c1 = -1, c2 = -1;
    R_VERIFY_ENTRY_get_info(r.entry(1), R_VERIFY_ENTRY_INFO_COUNTER, &c1);
    R_VERIFY_ENTRY_get_info(r.entry(2), R_VERIFY_ENTRY_INFO_COUNTER, &c2);
    EXPECT_EQ(c1, 0);
    EXPECT_EQ(c2, 1);
    EXPECT_EQ(r.status(), 0);
    EVP_PKEY_free(new_ca);
    EVP_PKEY_free(leaf2);
}

TEST_F(Build, TakeModeOwnsThePresentedCertificates) {
    R_VERIFY_STATE* st = nullptr;
    ASSERT_EQ(R_VERIFY_STATE_new(vctx, nullptr, &st), 0);
    // two extra references the state takes over (one per presented certificate)
    ASSERT_EQ(R_CERT_ctrl(leaf, R_CERT_CTRL_ADD_REF, nullptr), 0);
    ASSERT_EQ(R_CERT_ctrl(ca, R_CERT_CTRL_ADD_REF, nullptr), 0);
    R_CERT* presented[] = {leaf, ca};
    ASSERT_EQ(R_VERIFY_STATE_run(st, store, presented, 2, R_VERIFY_RUN_TAKE), 0);
    int ok = 0;
    ASSERT_EQ(R_VERIFY_STATE_get_result(st, &ok), 0);
    EXPECT_EQ(ok, 1);
    R_VERIFY_ENTRY* e = nullptr;
    ASSERT_EQ(R_VERIFY_STATE_get_entry(st, 0, &e), 0);
    uint32_t flags = 0;
    ASSERT_EQ(R_VERIFY_ENTRY_get_flags(e, &flags), 0);
    EXPECT_NE(flags & R_VERIFY_ENTRY_OWNS, 0u);
    EXPECT_EQ(R_VERIFY_STATE_free(st), 0);  // the sanitizer reports a lost or doubly dropped reference
}

// Two CAs that certify each other, neither trusted: the extension from the store must stop.
TEST_F(Build, CrossCertificateCycleEndsQuickly) {
    // The path runs L, then A issued by B, then B issued by A, whose issuer is A again. Three
    // distinct certificates are therefore the longest chain without a repeat.
    EVP_PKEY* a = new_key();
    EVP_PKEY* b = new_key();
    EVP_PKEY* l = new_key();
    R_CERT* a_by_b = cert(make_cert({"CN=A", "CN=B", 20, 3, {kCaBc}}, a, b));
    R_CERT* b_by_a = cert(make_cert({"CN=B", "CN=A", 21, 3, {kCaBc}}, b, a));
    R_CERT* l_by_a = cert(make_cert({"CN=L", "CN=A", 22, 3, {}}, l, a));
    R_CERT_STORE_CTX* cyc = new_store();
    store_add(cyc, a_by_b, nullptr, 0);
    store_add(cyc, b_by_a, nullptr, 0);
    {
        r_vfy_work() = VfyWork();
        Chain r(vctx, {l_by_a}, cyc);
        EXPECT_EQ(r.build_rc, 0);
        EXPECT_EQ(r.status(), R_VERIFY_STATUS_NO_ISSUER);
        EXPECT_LE(r.count(), 3);
        EXPECT_EQ(r.ok, 0);
        // Around the cycle once: a store lookup per certificate, each with its one hit.
        EXPECT_LE(r_vfy_work().store_hits, 3u);
        EXPECT_LE(r_vfy_work().signature_checks, 3u);
    }
    // with keep-going the chain still stops: at a repeat or at the depth limit
    EXPECT_EQ(R_VERIFY_CTX_set_flags(vctx, R_VERIFY_FLAGS_DEFAULT | R_VERIFY_FLAG_KEEP_GOING), 0);
    {
        Chain k(vctx, {l_by_a}, cyc);
        EXPECT_NE(k.status(), 0);
        EXPECT_LE(k.count(), 11);
    }
    EVP_PKEY_free(a);
    EVP_PKEY_free(b);
    EVP_PKEY_free(l);
}

// A thousand presented certificates with one subject: bounded work, no chain.
TEST_F(Build, ThousandPresentedWithOneSubject) {
    EVP_PKEY* k = new_key();
    const Bytes der = make_cert({"CN=Same", "CN=Same", 30, 3, {kCaBc}}, k, k);
    std::vector<R_CERT*> many{leaf};
    for (int i = 0; i < 1000; ++i) many.push_back(cert(der));
    // Reset after the certificates are made, so that the bounds below cover the build alone.
    r_vfy_work() = VfyWork();
    Chain r(vctx, many, store);
    EXPECT_EQ(r.build_rc, 0);
    EXPECT_NE(r.status(), 0);
    EXPECT_EQ(r.ok, 0);
    // Only the first presented certificates are looked at, and the signature
    // checks stop at their budget: no pairing of each with every other.
    EXPECT_LE(r_vfy_work().name_comparisons, static_cast<uint64_t>(4 * kVfyMaxPresented * kVfyMaxPresented));
    EXPECT_LE(r_vfy_work().signature_checks, static_cast<uint64_t>(kVfyMaxBuildSignatures));
    EVP_PKEY_free(k);
}

}  // namespace
}  // namespace vfytest

namespace vfytest {
namespace {

// The callbacks are plain functions without captures, so they reach the test's data through these
// globals. record_index does not check the pointer, so it must be set before any run with the
// module enabled.
std::vector<int>* g_seen = nullptr;
// A value of -1 means that the per-chain callback was not called.
int g_chain_count = -1;
int record_index(void*, R_VERIFY_STATE*, R_VERIFY_ENTRY*, R_VERIFY_ENTRY*, int index) {
    g_seen->push_back(index);
    return 0;
}
int record_chain(void*, R_VERIFY_STATE*, R_VERIFY_ENTRY* const*, int count) {
    g_chain_count = count;
    return 0;
}

// The anchor is visited but not checked; the per-chain phase sees it.
TEST_F(Build, AnchorIsVisitedNotChecked) {
    std::vector<int> seen;
    g_seen = &seen;
    g_chain_count = -1;
    // The bit in the module's second field is also set in the context flags below.
    R_VERIFY_MODULE m = {1, 0x80000000u, nullptr, nullptr, record_index, record_chain};
    ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_MODULE, &m), 0);
    ASSERT_EQ(R_VERIFY_CTX_set_flags(vctx, R_VERIFY_FLAGS_DEFAULT | 0x80000000u), 0);
    {
        Chain r(vctx, {leaf, ca}, store);
        EXPECT_EQ(r.status(), 0);
        // Without keep-going the per-certificate callback sees the leaf and the CA but not the
        // trusted root at index 2, while the chain callback counts all three.
        EXPECT_EQ(seen, (std::vector<int>{0, 1}));
        EXPECT_EQ(g_chain_count, 3);
    }
    // The callback only appends, so indexes from the first run would otherwise stay in front of
    // the second.
    seen.clear();
    ASSERT_EQ(R_VERIFY_CTX_set_flags(vctx, R_VERIFY_FLAGS_DEFAULT | 0x80000000u | R_VERIFY_FLAG_KEEP_GOING), 0);
    {
        Chain r(vctx, {leaf, ca}, store);
        EXPECT_EQ(r.status(), 0);
        EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    }
    // The vector is local to this test, and the global would dangle once it returns.
    g_seen = nullptr;
}

}  // namespace
}  // namespace vfytest
