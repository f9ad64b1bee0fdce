// The verification context's settings, the check runner's rules and the
// basic check modules, over chains made with the OpenSSL library.
#include "verify_fixture.h"

namespace vfytest {
namespace {

// Owns the four keys and frees them with the fixture, so it must not be copied: two copies would
// free the same keys. A fixture object is made for each test, which gives each test its own keys.
struct Keys {
    EVP_PKEY* root = new_key();
    EVP_PKEY* ca = new_key();
    EVP_PKEY* ca2 = new_key();
    EVP_PKEY* leaf = new_key();
    ~Keys() {
        EVP_PKEY_free(root);
        EVP_PKEY_free(ca);
        EVP_PKEY_free(ca2);
        EVP_PKEY_free(leaf);
    }
};

const std::pair<int, std::string> kCaKu{NID_key_usage, "critical,keyCertSign,cRLSign"};

// Fixture for three-level chains that bring their own root. The root is accepted by the
// accept_root callback and not by a store, so a test sees only the failures it builds in itself.
class Runner : public VerifyTest {
protected:
    void SetUp() override {
        // The base set-up goes first, since the settings below are made on the inherited vctx.
        VerifyTest::SetUp();
        ASSERT_EQ(R_VERIFY_CTX_set_flags(vctx, kNoAnchor), 0);
        R_VERIFY_FN_PAIR cb = {reinterpret_cast<void (*)(void)>(&accept_root), nullptr};
        ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_CALLBACK, &cb), 0);
    }
    // root -> ca -> leaf, with the CA's and the leaf's extensions given.
    std::vector<R_CERT*> chain(const CertSpec& ca_spec, const CertSpec& leaf_spec) {
        // The root is the same good CA in each test, which leaves the CA and the leaf to decide
        // the verdict.
        const Bytes root = make_cert({"CN=Root", "CN=Root", 1, 3, {kCaBc, kCaKu}}, keys.root, keys.root);
        const Bytes ca = make_cert(ca_spec, keys.ca, keys.root);
        const Bytes leaf = make_cert(leaf_spec, keys.leaf, keys.ca);
        // Leaf first: index 0 is the leaf, 1 the CA and 2 the root, and the tests check failures
        // by these numbers. The certificates link by name, so a given spec has to keep CN=CA below
        // CN=Root and CN=Leaf below CN=CA.
        return {cert(leaf), cert(ca), cert(root)};
    }
    // Name and issuer are fixed so that the result fits into chain(); a test varies just the
    // extensions and the version.
    CertSpec ca_spec(std::vector<std::pair<int, std::string>> ext, int version = 3) {
        return {"CN=CA", "CN=Root", 2, version, std::move(ext)};
    }
    CertSpec leaf_spec() { return {"CN=Leaf", "CN=CA", 3, 3, {}}; }
    Keys keys;
};

TEST_F(Runner, NewContextDefaultsAndFlagGroups) {
    uint32_t flags = 0;
    ASSERT_EQ(R_VERIFY_CTX_new(lib, nullptr, &vctx2), 0);
    ASSERT_EQ(R_VERIFY_CTX_get_flags(vctx2, &flags), 0);
    EXPECT_EQ(flags, 0x332a418fu);
    int32_t depth = 0;
    ASSERT_EQ(R_VERIFY_CTX_get_info(vctx2, R_VERIFY_CTX_INFO_DEPTH, &depth), 0);
    EXPECT_EQ(depth, 10);
    uint32_t relax = 0;
    ASSERT_EQ(R_VERIFY_CTX_get_info(vctx2, R_VERIFY_CTX_INFO_RELAX, &relax), 0);
    // keyCertSign is never waived by default
    EXPECT_EQ(relax, 0x3fu);
    EXPECT_EQ(relax & R_VERIFY_RELAX_CA_KEY_CERT_SIGN, 0u);
    uint32_t supported = 0;
    ASSERT_EQ(R_VERIFY_CTX_get_info(vctx2, R_VERIFY_CTX_INFO_SUPPORTED, &supported), 0);
    // signature 0x2, extensions 0x80, CRL 0x10, validity 0xc, with 0x141
    EXPECT_EQ(supported & 0x1df, 0x1dfu);
    ASSERT_EQ(R_VERIFY_CTX_set_flags(vctx2, 0xffffffffu), 0);
    ASSERT_EQ(R_VERIFY_CTX_get_flags(vctx2, &flags), 0);
    // With all bits asked for, 0x3400 is dropped. What stays is the union of the five group masks
    // listed in InitialPoliciesAndGroupWordsReadBack.
    EXPECT_EQ(flags, 0xffffcbffu);
    ASSERT_EQ(R_VERIFY_CTX_get_info(vctx2, R_VERIFY_CTX_INFO_RELAX, &relax), 0);
    EXPECT_EQ(relax, 0u);  // flag 0x4000000 cleared it
    // The relax bits are a setting of their own: putting the default flags back does not bring
    // back what an earlier flags call cleared.
    ASSERT_EQ(R_VERIFY_CTX_set_flags(vctx2, R_VERIFY_FLAGS_DEFAULT), 0);
    ASSERT_EQ(R_VERIFY_CTX_get_info(vctx2, R_VERIFY_CTX_INFO_RELAX, &relax), 0);
    EXPECT_EQ(relax, 0u);  // not restored
    // Groups run from 0 to 4, so 5 is the first bad number. The call has to fail and leave the
    // flags as they were.
    R_VERIFY_GROUP_WORD g = {5, 0};
    EXPECT_EQ(R_VERIFY_CTX_set_info(vctx2, R_VERIFY_CTX_INFO_GROUP, &g), R_ERROR_BAD_DATA);
    ASSERT_EQ(R_VERIFY_CTX_get_flags(vctx2, &flags), 0);
    EXPECT_EQ(flags, R_VERIFY_FLAGS_DEFAULT);
    // Set to a non-zero value first, so that the zero read below can only come from the group
    // write.
    relax = 0x7f;
    ASSERT_EQ(R_VERIFY_CTX_set_info(vctx2, R_VERIFY_CTX_INFO_RELAX, &relax), 0);
    // Clearing the relax bits is tied to the flag itself, so it happens through a group word just
    // as through R_VERIFY_CTX_set_flags.
    g = {3, R_VERIFY_FLAG_STRUCT_FIELDS};
    ASSERT_EQ(R_VERIFY_CTX_set_info(vctx2, R_VERIFY_CTX_INFO_GROUP, &g), 0);
    ASSERT_EQ(R_VERIFY_CTX_get_info(vctx2, R_VERIFY_CTX_INFO_RELAX, &relax), 0);
    EXPECT_EQ(relax, 0u);
    EXPECT_EQ(R_VERIFY_CTX_get_info(vctx2, 99, &flags), R_ERROR_BAD_VALUE);
    R_VERIFY_CTX_free(vctx2);
    // vctx2 belongs to the fixture, so no freed pointer is left in it.
    vctx2 = nullptr;
}

TEST_F(Runner, VerificationTimeIsCopied) {
    char text[] = "20300101000000Z";
    ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_TIME, text), 0);
    // The new text has the same length, and sizeof includes the terminator, so the whole buffer is
    // replaced. A context that kept the pointer would now read 1999.
    std::memcpy(text, "19990101000000Z", sizeof text);
    const char* kept = nullptr;
    ASSERT_EQ(R_VERIFY_CTX_get_info(vctx, R_VERIFY_CTX_INFO_TIME, &kept), 0);
    EXPECT_STREQ(kept, "20300101000000Z");
    // The run has to use the copy too, not just the read-back above.
    Chain r(vctx, chain(ca_spec({kCaBc, kCaKu}), leaf_spec()));
    EXPECT_EQ(r.status(), 0);  // 1999 would be before every notBefore
}

// The OIDs of a pointer stack of R_ITEM *, as hex.
std::vector<std::string> oid_list(const R_PTR_STACK* s) {
    // Writes two hex digits for each content byte, in stack order, so a list of OIDs can be
    // compared in one expectation.
    std::vector<std::string> out;
    for (int32_t i = 0; i < s->count; ++i) {
        const R_ITEM* it = static_cast<const R_ITEM*>(s->data[i]);
        std::string hex;
        for (unsigned int k = 0; k < it->len; ++k) {
            // Room for two digits and the terminator.
            char b[3];
            std::snprintf(b, sizeof b, "%02x", it->data[k]);
            hex += b;
        }
        out.push_back(hex);
    }
    return out;
}

TEST_F(Runner, InitialPoliciesAndGroupWordsReadBack) {
    unsigned char any_policy[] = {0x55, 0x1d, 0x20, 0x00};
    unsigned char ev[] = {0x67, 0x81, 0x0c, 0x01, 0x01};
    unsigned char extra[] = {0x2a, 0x03};
    R_ITEM a = {sizeof any_policy, any_policy}, b = {sizeof ev, ev}, c = {sizeof extra, extra};
    // The list carries no count: the null pointer ends it.
    R_ITEM* list[] = {&a, &b, nullptr};
    ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_POLICIES, list), 0);
    // Without copies the first entry would read back as 001d2000.
    any_policy[0] = 0;  // the context keeps copies
    // Adding appends to the list, whereas setting R_VERIFY_CTX_INFO_POLICIES replaces it.
    ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_ADD_POLICY, &c), 0);
    const R_PTR_STACK* got = nullptr;
    ASSERT_EQ(R_VERIFY_CTX_get_info(vctx, R_VERIFY_CTX_INFO_POLICIES, &got), 0);
    EXPECT_EQ(oid_list(got), (std::vector<std::string>{"551d2000", "67810c0101", "2a03"}));

    // A new state starts from copies of the context's list; its own additions stay its own.
    R_VERIFY_STATE* st = nullptr;
    ASSERT_EQ(R_VERIFY_STATE_new(vctx, nullptr, &st), 0);
    // b is in the list already; the second copy is kept, as duplicates are not removed.
    ASSERT_EQ(R_VERIFY_STATE_set_info(st, R_VERIFY_STATE_INFO_ADD_POLICY, &b), 0);
    const R_PTR_STACK* run = nullptr;
    ASSERT_EQ(R_VERIFY_STATE_get_info(st, R_VERIFY_STATE_INFO_POLICIES, &run), 0);
    EXPECT_EQ(oid_list(run), (std::vector<std::string>{"551d2000", "67810c0101", "2a03", "67810c0101"}));
    ASSERT_EQ(R_VERIFY_CTX_get_info(vctx, R_VERIFY_CTX_INFO_POLICIES, &got), 0);
    // got was fetched again after the state's addition, so a list shared by both would show 4
    // here.
    EXPECT_EQ(got->count, 3);
    // A list made of the terminator alone is valid and empties the state's policies.
    R_ITEM* none[] = {nullptr};
    ASSERT_EQ(R_VERIFY_STATE_set_info(st, R_VERIFY_STATE_INFO_POLICIES, none), 0);
    ASSERT_EQ(R_VERIFY_STATE_get_info(st, R_VERIFY_STATE_INFO_POLICIES, &run), 0);
    EXPECT_EQ(run->count, 0);
    EXPECT_EQ(R_VERIFY_STATE_free(st), 0);

    // Each group word reads back as stored, unmasked; the flags word shows only the group's own bits.
    ASSERT_EQ(R_VERIFY_CTX_set_flags(vctx, R_VERIFY_FLAGS_DEFAULT), 0);
    // The bits that belong to each of the groups 0 to 4. No bit is in two groups, so each flag can
    // be reached through one word only.
    const uint32_t masks[5] = {0x021800ae, 0x00060341, 0x30800810, 0x4d61c000, 0x80000000};
    for (int32_t i = 0; i < 5; ++i) {
        R_VERIFY_GROUP_WORD g = {i, 0};
        ASSERT_EQ(R_VERIFY_CTX_get_info(vctx, R_VERIFY_CTX_INFO_GROUP, &g), 0);
        // After a flags call each group word holds its share of that value, so the five together
        // give the flags back.
        EXPECT_EQ(g.word, masks[i] & R_VERIFY_FLAGS_DEFAULT) << i;
    }
    R_VERIFY_GROUP_WORD set = {2, 0xffffffffu};
    ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_GROUP, &set), 0);
    R_VERIFY_GROUP_WORD g = {2, 0};
    ASSERT_EQ(R_VERIFY_CTX_get_info(vctx, R_VERIFY_CTX_INFO_GROUP, &g), 0);
    // The word keeps all 32 bits as written, although group 2 owns only 0x30800810 of them.
    EXPECT_EQ(g.word, 0xffffffffu);
    uint32_t flags = 0;
    ASSERT_EQ(R_VERIFY_CTX_get_flags(vctx, &flags), 0);
    // Only the group's own bits reach the flags, and the bits of the other groups keep their
    // default values.
    EXPECT_EQ(flags, R_VERIFY_FLAGS_DEFAULT | masks[2]);
    for (int32_t bad : {-1, 5}) {
        // The 7 shows whether a refused read writes to the caller's struct: it must still be there
        // afterwards.
        g = {bad, 7};
        EXPECT_EQ(R_VERIFY_CTX_get_info(vctx, R_VERIFY_CTX_INFO_GROUP, &g), R_ERROR_BAD_DATA) << bad;
        EXPECT_EQ(g.word, 7u);
    }
}

TEST_F(Runner, ContextOutlivesItsReleaseWhileAStateHoldsIt) {
    ASSERT_EQ(R_VERIFY_CTX_new(lib, nullptr, &vctx2), 0);
    R_VERIFY_STATE* st = nullptr;
    ASSERT_EQ(R_VERIFY_STATE_new(vctx2, nullptr, &st), 0);
    // The state still holds the context, so this gives up the caller's hold alone. vctx2 is not
    // used after this line except to be cleared.
    ASSERT_EQ(R_VERIFY_CTX_free(vctx2), 0);
    R_VERIFY_CTX* held = nullptr;
    // Reads the context through the state after the caller's release. The test does not free it
    // separately, as the state's own release follows below.
    ASSERT_EQ(R_VERIFY_STATE_get_ctx(st, &held), 0);
    int32_t depth = 0;
    EXPECT_EQ(R_VERIFY_CTX_get_info(held, R_VERIFY_CTX_INFO_DEPTH, &depth), 0);
    EXPECT_EQ(depth, 10);
    // Starts as a non-null value, so the null found below must have been written by the call.
    R_VERIFY_ENTRY* e = reinterpret_cast<R_VERIFY_ENTRY*>(1);
    EXPECT_EQ(R_VERIFY_STATE_get_entry(st, 0, &e), 0);  // index == count yields none
    EXPECT_EQ(e, nullptr);
    // The state has no entries yet: index 0 equals the count and is accepted, 1 lies beyond it and
    // is an error.
    EXPECT_EQ(R_VERIFY_STATE_get_entry(st, 1, &e), R_ERROR_BAD_VALUE);
    EXPECT_EQ(R_VERIFY_STATE_free(st), 0);
    vctx2 = nullptr;
}

// One row: the CA's extensions and version, the relax bits, and the verdict expected for a chain
// whose root and leaf stay the same.
struct ExtModuleCase {
    const char* name;
    std::vector<std::pair<int, std::string>> ca_ext;
    int ca_version;
    uint32_t relax;
    int32_t status;  // state verdict
    // The entry expected to carry the failure, 1 being the CA. It is not compared when status is
    // 0.
    int32_t index;
};

class ExtModule : public Runner, public ::testing::WithParamInterface<ExtModuleCase> {};

// The relax bits are set anew in each case, before the run that reads them. Taking the v1 rows as
// an example, the same certificate fails with 0x3f and passes once R_VERIFY_RELAX_V1_CA is added.
TEST_P(ExtModule, CaRules) {
    const ExtModuleCase& c = GetParam();
    ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_RELAX, &c.relax), 0);
    Chain r(vctx, chain(ca_spec(c.ca_ext, c.ca_version), leaf_spec()));
    EXPECT_EQ(r.build_rc, 0);
    EXPECT_EQ(r.status(), c.status) << c.name;
    // A passing chain has no failing entry, so the index says nothing there.
    if (c.status != 0) {
        EXPECT_EQ(r.index(), c.index) << c.name;
    }
    // Ties the two results together: the chain is reported valid exactly when the expected status
    // is 0.
    EXPECT_EQ(r.ok, c.status == 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtModule,
    ::testing::Values(
        ExtModuleCase{"good", {kCaBc, kCaKu}, 3, 0x3f, 0, 0},
        ExtModuleCase{"v3 without basicConstraints", {kCaKu}, 3, 0x3f, 12, 1},
        ExtModuleCase{"v1 intermediate", {}, 1, 0x3f, 12, 1},
        ExtModuleCase{"v1 intermediate allowed", {}, 1, 0x3f | R_VERIFY_RELAX_V1_CA, 0, 0},
        ExtModuleCase{"v3 without BC, v1 allowance does not apply", {kCaKu}, 3, 0x3f | R_VERIFY_RELAX_V1_CA, 12, 1},
        ExtModuleCase{"cA false", {{NID_basic_constraints, "critical,CA:FALSE"}, kCaKu}, 3, 0x3f, 12, 1},
        ExtModuleCase{"no keyCertSign", {kCaBc, {NID_key_usage, "critical,digitalSignature"}}, 3, 0x3f, 12, 1},
        ExtModuleCase{"no keyCertSign relaxed",
                      {kCaBc, {NID_key_usage, "critical,digitalSignature"}},
                      3,
                      0x3f | R_VERIFY_RELAX_CA_KEY_CERT_SIGN,
                      0,
                      0},
        ExtModuleCase{
            "pathLen 0 above the leaf", {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"}}, 3, 0x3f, 0, 0}),
    [](const ::testing::TestParamInfo<ExtModuleCase>& i) {
        // Test names may hold only letters, digits and underscores, so "cA false" becomes
        // "cA_false". The names must still differ from each other after this change.
        std::string n = i.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST_F(Runner, PathLengthCountsIntermediatesBelow) {
    // root -> ca (pathLen 0) -> ca2 -> leaf: ca has one CA below it
    const Bytes root = make_cert({"CN=Root", "CN=Root", 1, 3, {kCaBc}}, keys.root, keys.root);
    // pathLen 0 allows leaves directly below this CA but no further CA, and ca2 is one.
    const Bytes ca = make_cert({"CN=CA", "CN=Root", 2, 3, {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"}}},
                               keys.ca, keys.root);
    const Bytes ca2 = make_cert({"CN=CA2", "CN=CA", 3, 3, {kCaBc}}, keys.ca2, keys.ca);
    const Bytes leaf = make_cert({"CN=Leaf", "CN=CA2", 4, 3, {}}, keys.leaf, keys.ca2);
    Chain r(vctx, {cert(leaf), cert(ca2), cert(ca), cert(root)});
    EXPECT_EQ(r.status(), R_VERIFY_STATUS_PATH_LENGTH);
    // The entries are leaf 0, ca2 1, ca 2 and root 3: the failure belongs to the CA whose limit is
    // broken, not to the one that exceeds it.
    EXPECT_EQ(r.index(), 2);
    int32_t counter = -1;
    ASSERT_EQ(R_VERIFY_ENTRY_get_info(r.entry(2), R_VERIFY_ENTRY_INFO_COUNTER, &counter), 0);
    // Equals the number of entries below this one, the leaf and ca2. Starting from -1 shows that
    // the call wrote it.
    EXPECT_EQ(counter, 2);
}

// Both ends of the period belong to it: exactly 2020-01-01 and exactly 2040-01-01 pass, and one
// second outside on either side fails with the status for that side.
TEST_F(Runner, ValidityBoundsAreInsideThePeriod) {
    struct {
        const char* time;
        int32_t status;
    } cases[] = {{"20400101000000Z", 0},
                 {"20400101000001Z", R_VERIFY_STATUS_EXPIRED},
                 {"20200101000000Z", 0},
                 {"20191231235959Z", R_VERIFY_STATUS_NOT_YET_VALID}};
    // Made once and used for each time, so the verdicts differ by the time alone.
    const std::vector<R_CERT*> c = chain(ca_spec({kCaBc, kCaKu}), leaf_spec());
    for (const auto& k : cases) {
        ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_TIME, k.time), 0);
        Chain r(vctx, c);
        EXPECT_EQ(r.status(), k.status) << k.time;
        EXPECT_EQ(r.index(), 0) << k.time;
    }
    // The malformed text is taken when it is set, and the error comes only with the run, from the
    // call that gives the result.
    ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_TIME, "2030-01-01"), 0);
    Chain bad(vctx, c);
    EXPECT_EQ(bad.result_rc, R_ERROR_BAD_FORMAT);
    EXPECT_EQ(bad.ok, 0);  // a run that ended on an error does not report the chain valid
}

// The leaf names CN=CA as its issuer but is signed with the key of ca2. The names still link, so
// the chain is built, and the signature check is what refuses it.
TEST_F(Runner, SignatureUnderAnotherKeyFails) {
    const Bytes root = make_cert({"CN=Root", "CN=Root", 1, 3, {kCaBc}}, keys.root, keys.root);
    const Bytes ca = make_cert(ca_spec({kCaBc}), keys.ca, keys.root);
    const Bytes leaf = make_cert(leaf_spec(), keys.leaf, keys.ca2);  // not the CA's key
    Chain r(vctx, {cert(leaf), cert(ca), cert(root)});
    EXPECT_EQ(r.status(), R_VERIFY_STATUS_SIGNATURE);
    EXPECT_EQ(r.index(), 0);
    // The flag marks a signature that was checked and found good, so it must stay unset and not
    // just be outweighed by the status.
    EXPECT_EQ(r.entry_flags(0) & R_VERIFY_ENTRY_SIG_OK, 0u);
}

// The issuer's key is made once and kept by its certificate: each later
// check uses that same key, and a certificate given another key checks with
// the new one, never the key it kept before.
TEST_F(Runner, IssuerKeyIsKeptByItsCertificateAndFollowsItsChanges) {
    // The same certificate objects serve all runs of this test, as a key kept by one of them can
    // only be seen that way.
    const std::vector<R_CERT*> c = chain(ca_spec({kCaBc, kCaKu}), leaf_spec());
    R_CERT* ca = c[1];
    // Returns the key type and a copy of the bytes, so the value saved in own is not touched when
    // the certificate is changed later.
    auto spki_of = [](R_CERT* cert) {
        R_CERT_INFO_TYPED t{};
        EXPECT_EQ(R_CERT_get_info(cert, R_CERT_INFO_SPKI, &t), 0);
        return std::make_pair(t.type, Bytes(t.data, t.data + t.len));
    };
    auto set_spki = [](R_CERT* cert, const std::pair<int, Bytes>& spki) {
        // R_CERT_INFO_TYPED wants a pointer to writable bytes, so the constant input is copied
        // first.
        Bytes copy = spki.second;
        R_CERT_INFO_TYPED t{spki.first, static_cast<uint32_t>(copy.size()), copy.data()};
        return R_CERT_set_info(cert, R_CERT_INFO_SPKI, &t);
    };
    // The second round runs after the first has used the issuer's key, so it covers the check with
    // a key already kept.
    for (int round = 0; round < 2; ++round) {
        Chain r(vctx, c);
        EXPECT_EQ(r.ok, 1) << round;
        EXPECT_NE(r.entry_flags(0) & R_VERIFY_ENTRY_SIG_OK, 0u) << round;
    }
    R_PKEY* kept = nullptr;
    R_PKEY* again = nullptr;
    ASSERT_EQ(R_CERT_get_info(ca, R_CERT_INFO_PKEY, &kept), 0);
    ASSERT_EQ(R_CERT_get_info(ca, R_CERT_INFO_PKEY, &again), 0);
    // Equal pointers, not just equal keys: the second request must not make a new one.
    EXPECT_EQ(kept, again);

    const auto own = spki_of(ca);
    // Its only use is to supply a well-formed public key that did not sign the leaf.
    R_CERT* other = cert(make_cert({"CN=Other", "CN=Other", 9, 3, {}}, keys.ca2, keys.ca2));
    ASSERT_NE(other, nullptr);
    // Only the key changes and the CA's name stays, so the chain still links and the leaf's
    // signature is what fails. A key kept from the earlier rounds would let it pass.
    ASSERT_EQ(set_spki(ca, spki_of(other)), 0);
    {
        Chain r(vctx, c);
        EXPECT_EQ(r.ok, 0);
        EXPECT_EQ(r.status(), R_VERIFY_STATUS_SIGNATURE);
        EXPECT_EQ(r.index(), 0);
        EXPECT_EQ(r.entry_flags(0) & R_VERIFY_ENTRY_SIG_OK, 0u);
    }
    // Its own key back: the leaf's signature checks again (the CA itself
    // lost its signature with the change).
    ASSERT_EQ(set_spki(ca, own), 0);
    Chain r(vctx, c);
    // Looks at the leaf's entry alone and not at r.ok, since the CA's own signature can no longer
    // be relied on.
    EXPECT_NE(r.entry_flags(0) & R_VERIFY_ENTRY_SIG_OK, 0u);
}

TEST_F(Runner, UntrustedRootWithoutCallbackAndKeepGoing) {
    // A pair of null pointers takes away the callback that SetUp installed, and nothing accepts
    // the root any more.
    R_VERIFY_FN_PAIR none = {nullptr, nullptr};
    ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_CALLBACK, &none), 0);
    const std::vector<R_CERT*> c = chain(ca_spec({kCaBc, kCaKu}), leaf_spec());
    {
        Chain r(vctx, c);
        EXPECT_EQ(r.status(), R_VERIFY_STATUS_UNTRUSTED_ROOT);
        EXPECT_EQ(r.index(), 2);
    }
    // keep-going needs an anchor as well: the untrusted root fails the build
    ASSERT_EQ(R_VERIFY_CTX_set_flags(vctx, kNoAnchor | R_VERIFY_FLAG_KEEP_GOING), 0);
    Chain r(vctx, c);
    EXPECT_EQ(r.status(), R_VERIFY_STATUS_UNTRUSTED_ROOT);
    EXPECT_EQ(r.index(), 2);
}

TEST_F(Runner, DepthLimitOneChecksOnlyTheLeaf) {
    // The limit counts entries and the chain has three.
    int32_t depth = 1;
    ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_DEPTH, &depth), 0);
    // The last argument holds the checks back, so the status read next is the builder's own;
    // r.check() then runs what is left.
    Chain r(vctx, chain(ca_spec({kCaBc, kCaKu}), leaf_spec()), nullptr, false);
    // more entries than the limit: the builder already failed and no module runs
    EXPECT_EQ(r.status(), R_VERIFY_STATUS_PATH_LENGTH);
    r.check();
    EXPECT_EQ(r.ok, 0);
    // An unset signature flag on the leaf shows that the modules were skipped, even for the entry
    // within the limit.
    EXPECT_EQ(r.entry_flags(0) & R_VERIFY_ENTRY_SIG_OK, 0u);
}

// ---- custom modules through context information 13 ----

struct Trace {
    // One string for each call, the module's name and the entry index, in running order: "first0",
    // "second0" and so on.
    std::vector<std::string> calls;
    // Stays -1 until chain_module runs, which tells a chain function that did not run from one
    // given no entries.
    int chain_count = -1;
    int32_t entry_status = 0;  // what the first module writes on entry 0
    // Makes first_module write a failure for entry 1 into the state while it is working on entry
    // 0.
    bool plant_failure = false;
};
// The module functions reach the running test's trace through this pointer. The fixture sets and
// clears it, so they may run only inside a CustomModules test.
Trace* g_trace = nullptr;

// Reports its finding through the entry's status and returns 0, so the runner's handling of the
// status decides what happens next. It acts on the leaf alone and just records its call on the
// other entries.
int first_module(void*, R_VERIFY_STATE* st, R_VERIFY_ENTRY* e, R_VERIFY_ENTRY*, int index) {
    g_trace->calls.push_back("first" + std::to_string(index));
    if (index == 0) {
        if (g_trace->plant_failure) {
            // an earlier module recorded a failure on the issuer directly (as the CRL module does)
            const int32_t s = R_VERIFY_STATUS_BAD_CRL, i = 1;
            R_VERIFY_STATE_set_info(st, R_VERIFY_STATE_INFO_INDEX, &i);
            R_VERIFY_STATE_set_info(st, R_VERIFY_STATE_INFO_STATUS, &s);
        }
        // Written even when it is 0, the trace's default, which stands for no finding.
        R_VERIFY_ENTRY_set_info(e, R_VERIFY_ENTRY_INFO_STATUS, &g_trace->entry_status);
    }
    return 0;
}
// Only records that it ran, which shows whether the runner went on after the first module's
// finding.
int second_module(void*, R_VERIFY_STATE*, R_VERIFY_ENTRY*, R_VERIFY_ENTRY*, int index) {
    g_trace->calls.push_back("second" + std::to_string(index));
    return 0;
}
// The function for the whole chain: one call with all entries, so count is 3 for leaf, CA and
// root.
int chain_module(void*, R_VERIFY_STATE*, R_VERIFY_ENTRY* const*, int count) {
    g_trace->chain_count = count;
    return 0;
}

class CustomModules : public Runner {
protected:
    void SetUp() override {
        Runner::SetUp();
        // trace is a member and so starts fresh for each test.
        g_trace = &trace;
    }
    void TearDown() override {
        g_trace = nullptr;
        Runner::TearDown();
    }
    // Registers the two modules in running order: first comes before second on each entry. Each
    // mask holds the flag bits that switch its module on, so a test has to set matching flags.
    void add(uint32_t first_mask, uint32_t second_mask) {
        first = {1, first_mask, nullptr, nullptr, first_module, nullptr};
        // Only the second module has a chain function, so chain_count shows that the runner got
        // past the entries.
        second = {1, second_mask, nullptr, nullptr, second_module, chain_module};
        ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_MODULE, &first), 0);
        ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_MODULE, &second), 0);
    }
    Trace trace;
    R_VERIFY_MODULE first{}, second{};
};

TEST_F(CustomModules, TolerateUnknownClearsOnlyThisEntrysStatus) {
    add(R_VERIFY_FLAG_OCSP, 0x80000000u);
    ASSERT_EQ(
        R_VERIFY_CTX_set_flags(vctx, kNoAnchor | R_VERIFY_FLAG_OCSP | R_VERIFY_FLAG_TOLERATE_UNKNOWN | 0x80000000u), 0);
    const std::vector<R_CERT*> c = chain(ca_spec({kCaBc, kCaKu}), leaf_spec());
    // The leaf gets the unknown status. With the tolerance flag it has to vanish from the entry
    // and from the state alike.
    trace.entry_status = R_VERIFY_STATUS_REVOCATION_UNKNOWN;
    {
        Chain r(vctx, c);
        EXPECT_EQ(r.status(), 0);
        EXPECT_EQ(r.entry_status(0), 0);
        EXPECT_EQ(r.ok, 1);
    }
    // an earlier recorded failure survives the tolerated unknown status
    trace.plant_failure = true;
    {
        Chain r(vctx, c);
        // The state already held the failure planted on entry 1 when entry 0's status was cleared;
        // wiping the state together with the entry would lose it.
        EXPECT_EQ(r.status(), R_VERIFY_STATUS_BAD_CRL);
        EXPECT_EQ(r.index(), 1);
        EXPECT_EQ(r.ok, 0);
    }
    // without the tolerance flag the unknown status is final
    ASSERT_EQ(R_VERIFY_CTX_set_flags(vctx, kNoAnchor | R_VERIFY_FLAG_OCSP | 0x80000000u), 0);
    // Takes the planted failure away again, so the status that remains can only be the leaf's
    // unknown one.
    trace.plant_failure = false;
    Chain r2(vctx, c);
    EXPECT_EQ(r2.status(), R_VERIFY_STATUS_REVOCATION_UNKNOWN);
}

TEST_F(CustomModules, PairingStatusIsNotFatalWithoutStrictMode) {
    // The first module is tied to the pairing flag, as the runner treats the pairing status in its
    // own way.
    add(R_VERIFY_FLAG_PAIRING, 0x80000000u);
    trace.entry_status = R_VERIFY_STATUS_PAIRING;
    ASSERT_EQ(R_VERIFY_CTX_set_flags(vctx, kNoAnchor | 0x80000000u), 0);
    const std::vector<R_CERT*> c = chain(ca_spec({kCaBc, kCaKu}), leaf_spec());
    {
        Chain r(vctx, c);
        // the second module ran on the leaf after the 17, and on every other entry
        EXPECT_EQ(trace.calls,
                  (std::vector<std::string>{"first0", "second0", "first1", "second1", "first2", "second2"}));
        EXPECT_EQ(trace.chain_count, 3);
        EXPECT_EQ(r.status(), R_VERIFY_STATUS_PAIRING);  // recorded, the chain went on
    }
    // The trace goes on over both runs, so the first run's calls must be removed before the second
    // is compared.
    trace.calls.clear();
    ASSERT_EQ(R_VERIFY_CTX_set_flags(vctx, kNoAnchor | 0x80000000u | R_VERIFY_FLAG_PAIRING_STRICT), 0);
    Chain r(vctx, c);
    // In strict mode the same status ends the run at once: not even the second module sees the
    // leaf.
    EXPECT_EQ(trace.calls, (std::vector<std::string>{"first0"}));
    EXPECT_EQ(r.status(), R_VERIFY_STATUS_PAIRING);
}

TEST_F(CustomModules, CallbackAcceptsAFailure) {
    // Two separate bits switch the modules on, and both are set in the flags below.
    add(0x80000000u, 0x40000000u);
    trace.entry_status = R_VERIFY_STATUS_UNTRUSTED_ROOT;  // the callback clears 6 on any entry
    ASSERT_EQ(R_VERIFY_CTX_set_flags(vctx, kNoAnchor | 0x80000000u | 0x40000000u), 0);
    Chain r(vctx, chain(ca_spec({kCaBc, kCaKu}), leaf_spec()));
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.ok, 1);
    // Once the callback has accepted the failure the run goes on to its end, as the call for the
    // whole chain shows.
    EXPECT_EQ(trace.chain_count, 3);
}

TEST_F(CustomModules, PolicyExtensionRunsThePolicyModuleOrFails) {
    // A count of 0 demands an explicit policy from the certificate below the CA on, and the leaf
    // has none.
    const std::vector<std::pair<int, std::string>> ext = {
        kCaBc, kCaKu, {NID_policy_constraints, "critical,requireExplicitPolicy:0"}};
    const std::vector<R_CERT*> c = chain(ca_spec(ext), leaf_spec());
    {
        // the default policy module runs although its flag is off: requireExplicitPolicy 0 and a leaf
        // without policies
        Chain r(vctx, c);
        EXPECT_EQ(r.status(), R_VERIFY_STATUS_NO_POLICY);
        EXPECT_EQ(r.index(), 0);
    }
    // a policy module that the flags leave off still runs on this path
    R_VERIFY_MODULE policy = {1, R_VERIFY_FLAG_POLICY, nullptr, nullptr, nullptr, chain_module};
    ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_MODULE, &policy), 0);
    Chain r(vctx, c);
    EXPECT_EQ(trace.chain_count, 3);
    EXPECT_EQ(r.status(), 0);
    // and does not run on a path without such an extension
    trace.chain_count = -1;
    Chain plain(vctx, chain(ca_spec({kCaBc, kCaKu}), leaf_spec()));
    // The module is still registered, so the untouched -1 shows that the missing extension kept it
    // from running.
    EXPECT_EQ(trace.chain_count, -1);
    EXPECT_EQ(plain.status(), 0);
}

TEST_F(CustomModules, FailedBuildRunsNothing) {
    add(0x80000000u, 0x40000000u);
    ASSERT_EQ(R_VERIFY_CTX_set_flags(vctx, kNoAnchor | 0x80000000u | 0x40000000u), 0);
    const std::vector<R_CERT*> c = chain(ca_spec({kCaBc, kCaKu}), leaf_spec());
    // the leaf followed by the root: broken chain
    Chain r(vctx, {c[0], c[2]});
    // The state's index points at entry 1, where the wrong certificate stands, while the status is
    // also recorded on entry 0, whose issuer was not found.
    EXPECT_EQ(r.status(), R_VERIFY_STATUS_NO_ISSUER);
    EXPECT_EQ(r.index(), 1);
    EXPECT_EQ(r.entry_status(0), R_VERIFY_STATUS_NO_ISSUER);
    // The modules are switched on by the flags above, so an empty trace means that the failed
    // build stopped them.
    EXPECT_TRUE(trace.calls.empty());
    EXPECT_EQ(trace.chain_count, -1);
    EXPECT_EQ(r.ok, 0);
}

}  // namespace
}  // namespace vfytest

namespace vfytest {
namespace {

// Nothing to verify, or a build that stopped on an error, never gives a valid result, whatever the status says.
TEST_F(VerifyTest, NoChainOrAFailedBuildIsNotValid) {
    {
        // Building nothing is no error: both return codes are 0, so a caller has to look at ok to
        // learn that nothing was verified.
        Chain empty(vctx, {});
        EXPECT_EQ(empty.build_rc, 0);
        EXPECT_EQ(empty.count(), 0);
        EXPECT_EQ(empty.result_rc, 0);
        EXPECT_EQ(empty.ok, 0);
    }
    EVP_PKEY* key = new_key();
    R_CERT* root =
        cert(make_cert({"CN=Root", "CN=Root", 1, 3, {{NID_basic_constraints, "critical,CA:TRUE"}}}, key, key));
    R_VERIFY_STATE* st = nullptr;
    ASSERT_EQ(R_VERIFY_STATE_new(vctx, nullptr, &st), 0);
    // The null comes second, after a good certificate, so the run has to stop on an error partway
    // through the list.
    R_CERT* with_null[] = {root, nullptr};
    EXPECT_NE(R_VERIFY_STATE_run(st, nullptr, with_null, 2, R_VERIFY_RUN_BORROW), 0);
    int32_t status = -1;
    ASSERT_EQ(R_VERIFY_STATE_get_status(st, &status), 0);
    EXPECT_EQ(status, 0);  // the builder stopped before it recorded anything
    // Starts as neither result, so the 0 found below was written by the call. The call itself
    // returns 0: the failed run shows in ok and not in its return code.
    int ok = -1;
    EXPECT_EQ(R_VERIFY_STATE_get_result(st, &ok), 0);
    EXPECT_EQ(ok, 0);
    // A state whose run failed is still the caller's to release.
    R_VERIFY_STATE_free(st);
    EVP_PKEY_free(key);
}

}  // namespace
}  // namespace vfytest
