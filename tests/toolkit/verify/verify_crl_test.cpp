// CRL revocation through a store: which CRL may decide a certificate's
// status (issuer, signature, update times, scope) and what happens without one.
#include "support/der_build.h"
#include "verify_fixture.h"

namespace vfytest {
namespace {

// Checks how CRLs found in a store settle the status of a leaf with serial 3 under a CA with
// serial 2 and a trusted root. A table of cases varies the CA's CRL and key usage while the root's
// CRL stays empty and valid, so differences in outcome come from the CA's side. The tests after
// the table cover several CRLs of one issuer, the keep-going mode and malformed distribution
// points. Each of them fills the store and sets the CRL flag before running Chain, then compares
// the verdict and the index it is reported at.
struct CrlCase {
    const char* name;
    std::string issuer;         // the CA CRL's issuer text
    bool other_key;             // signed by a key that is not the CA's
    // The leaf has serial 3, so a list with 3 in it names the leaf and 7 is an unrelated entry.
    std::vector<long> revoked;  // serials listed
    std::string this_update, next_update;
    // The values go in as raw bytes and are marked critical when the CRL is built.
    std::vector<std::pair<int, Bytes>> ext;  // critical CRL extensions by DER value
    uint32_t relax;
    int32_t status;  // state verdict
    // Index 0 is the leaf and 1 is the CA. A CRL that does not apply leaves the leaf undecided at
    // 0, while a bad CRL signature or a CA without cRLSign is reported at 1.
    int32_t index;
    // When true, no CRL of the CA is stored and the columns describing it have no effect. The
    // default lets most rows leave it out.
    bool no_crl = false;
    std::string ca_ku = "critical,keyCertSign,cRLSign";
};

// Usual validity window of the CRLs. The table also has a CRL that ends in 2025 and one that
// starts in 2035, so those two rows hold only while the time of verification lies between these
// years.
const char* kT0 = "20200101000000Z";
const char* kT1 = "20400101000000Z";

// Where a CRL should be ignored, the row shows it by the verdict. The rows for CA certificates
// only and user certificates only both list serial 3 and differ in one tag byte, 0x82 against
// 0x81: the first leaves the leaf undecided, the second revokes it.
std::vector<CrlCase> cases() {
    return {
        {"not listed", "CN=CA", false, {7}, kT0, kT1, {}, 0x3f, 0, 0},
        {"listed", "CN=CA", false, {3, 7}, kT0, kT1, {}, 0x3f, R_VERIFY_STATUS_REVOKED, 0},
        {"issuer spelt in other case", "CN=ca", false, {3}, kT0, kT1, {}, 0x3f, R_VERIFY_STATUS_REVOKED, 0},
        {"no CRL", "CN=CA", false, {}, kT0, kT1, {}, 0x3f, R_VERIFY_STATUS_UNDECIDED, 0, true},
        {"no CRL soft", "CN=CA", false, {}, kT0, kT1, {}, 0x3f | R_VERIFY_RELAX_CRL_SOFT_FAIL, 0, 0, true},
        {"bad signature", "CN=CA", true, {}, kT0, kT1, {}, 0x3f, R_VERIFY_STATUS_BAD_CRL, 1},
        {"expired", "CN=CA", false, {}, kT0, "20250101000000Z", {}, 0x3f, R_VERIFY_STATUS_UNDECIDED, 0},
        {"not yet issued", "CN=CA", false, {}, "20350101000000Z", kT1, {}, 0x3f, R_VERIFY_STATUS_UNDECIDED, 0},
        {"delta",
         "CN=CA",
         false,
         {},
         kT0,
         kT1,
         {{NID_delta_crl, {0x02, 0x01, 0x01}}},
         0x3f,
         R_VERIFY_STATUS_UNDECIDED,
         0},
        {"only CA certificates",
         "CN=CA",
         false,
         {3},
         kT0,
         kT1,
         {{NID_issuing_distribution_point, {0x30, 0x03, 0x82, 0x01, 0xff}}},
         0x3f,
         R_VERIFY_STATUS_UNDECIDED,
         0},
        {"only user certificates",
         "CN=CA",
         false,
         {3},
         kT0,
         kT1,
         {{NID_issuing_distribution_point, {0x30, 0x03, 0x81, 0x01, 0xff}}},
         0x3f,
         R_VERIFY_STATUS_REVOKED,
         0},
        {"some reasons only",
         "CN=CA",
         false,
         {},
         kT0,
         kT1,
         {{NID_issuing_distribution_point, {0x30, 0x04, 0x83, 0x02, 0x06, 0x40}}},
         0x3f,
         R_VERIFY_STATUS_UNDECIDED,
         0},
        {"issuer without cRLSign",
         "CN=CA",
         false,
         {},
         kT0,
         kT1,
         {},
         0x3f,
         R_VERIFY_STATUS_BAD_CERT,
         1,
         false,
         "critical,keyCertSign"},
    };
}

class CrlModule : public VerifyTest, public ::testing::WithParamInterface<CrlCase> {};

TEST_P(CrlModule, Decides) {
    const CrlCase& c = GetParam();
    EVP_PKEY* root_key = new_key();
    EVP_PKEY* ca_key = new_key();
    // Belongs to no certificate, so a CRL signed with it carries the CA's name but fails against
    // the CA's key.
    EVP_PKEY* other = new_key();
    EVP_PKEY* leaf_key = new_key();
    R_CERT* root = cert(make_cert({"CN=Root", "CN=Root", 1, 3, {kCaBc}}, root_key, root_key));
    R_CERT* ca = cert(make_cert({"CN=CA", "CN=Root", 2, 3, {kCaBc, {NID_key_usage, c.ca_ku}}}, ca_key, root_key));
    R_CERT* leaf = cert(make_cert({"CN=Leaf", "CN=CA", 3, 3, {}}, leaf_key, ca_key));
    R_CERT_STORE_CTX* store = new_store();
    store_add(store, root, nullptr, R_STORE_VALUE_TRUSTED);
    // Without this CRL the CA's own status would stay open, and no row could end with status 0 on
    // the strength of the leaf's CRL.
    store_add(store, nullptr, crl(make_crl({"CN=Root", {}, kT0, kT1, {}, {}}, root_key)), 0);
    if (!c.no_crl) {
        CrlSpec spec{c.issuer, c.revoked, c.this_update, c.next_update, {}, {}};
        for (const auto& e : c.ext) spec.raw.push_back(raw_ext(e.first, true, e.second));
        store_add(store, nullptr, crl(make_crl(spec, c.other_key ? other : ca_key)), 0);
    }
    ASSERT_EQ(R_VERIFY_CTX_set_flags(vctx, R_VERIFY_FLAGS_DEFAULT | R_VERIFY_FLAG_CRL), 0);
    ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_RELAX, &c.relax), 0);
    {
        Chain r(vctx, {leaf, ca}, store);
        EXPECT_EQ(r.build_rc, 0);
        EXPECT_EQ(r.result_rc, 0);
        // Stops the case here if the chain is short, since the checks below read entries by index.
        ASSERT_EQ(r.count(), 3) << c.name;
        EXPECT_EQ(r.status(), c.status) << c.name;
        EXPECT_EQ(r.index(), c.index) << c.name;
        EXPECT_EQ(r.ok, c.status == 0 ? 1 : 0) << c.name;
        // The soft-fail row also ends with status 0, but no CRL decided anything there, so the
        // flag is not expected for it.
        if (c.status == 0 && !c.no_crl) {
            EXPECT_NE(r.entry_flags(0) & R_VERIFY_ENTRY_CRL_DONE, 0u) << c.name;
        }
        // The fault lies with the CA, so the leaf's own entry stays undecided and is not marked as
        // revoked or good.
        if (c.status == R_VERIFY_STATUS_BAD_CERT) {
            EXPECT_EQ(r.entry_status(0), R_VERIFY_STATUS_UNDECIDED);
        }
    }
    EVP_PKEY_free(root_key);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(other);
    EVP_PKEY_free(leaf_key);
}

// Test names may hold only letters, digits and underscores, so "no CRL" becomes "no_CRL". Row
// names must still differ after this replacement.
INSTANTIATE_TEST_SUITE_P(Cases, CrlModule, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<CrlCase>& i) {
                             std::string n = i.param.name;
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char can hold.
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

}  // namespace
}  // namespace vfytest

namespace vfytest {
namespace {

// A CRL that does not cover the certificate does not hide another CRL of the same issuer that does.
TEST_F(VerifyTest, AnotherCrlOfTheIssuerDecidesWhenTheFirstIsOutOfScope) {
    EVP_PKEY* root_key = new_key();
    EVP_PKEY* ca_key = new_key();
    EVP_PKEY* leaf_key = new_key();
    R_CERT* root = cert(make_cert({"CN=Root", "CN=Root", 1, 3, {kCaBc}}, root_key, root_key));
    // This CA has no keyUsage extension, and its CRLs are still accepted, as the revoked verdict
    // at the end shows.
    R_CERT* ca = cert(make_cert({"CN=CA", "CN=Root", 2, 3, {kCaBc}}, ca_key, root_key));
    R_CERT* leaf = cert(make_cert({"CN=Leaf", "CN=CA", 3, 3, {}}, leaf_key, ca_key));
    // The CRL lists the leaf's serial although its scope leaves the leaf out. If the scope were
    // ignored, the first chain would report revoked instead of undecided.
    CrlSpec only_ca{"CN=CA", {3}, kT0, kT1, {}, {}};
    only_ca.raw.push_back(raw_ext(NID_issuing_distribution_point, true, {0x30, 0x03, 0x82, 0x01, 0xff}));
    R_CERT_STORE_CTX* store = new_store();
    store_add(store, root, nullptr, R_STORE_VALUE_TRUSTED);
    store_add(store, nullptr, crl(make_crl({"CN=Root", {}, kT0, kT1, {}, {}}, root_key)), 0);
    // the CA's own record carries the CRL for CA certificates only
    store_add(store, ca, crl(make_crl(only_ca, ca_key)), 0);
    ASSERT_EQ(R_VERIFY_CTX_set_flags(vctx, R_VERIFY_FLAGS_DEFAULT | R_VERIFY_FLAG_CRL), 0);
    {
        // Only the leaf is presented, so the CA comes from the store record that also holds the
        // limited CRL.
        Chain r(vctx, {leaf}, store);
        ASSERT_EQ(r.count(), 3);
        EXPECT_EQ(r.status(), R_VERIFY_STATUS_UNDECIDED);  // nothing covers the leaf yet
    }
    // a complete CRL of the same issuer listing the leaf
    store_add(store, nullptr, crl(make_crl({"CN=CA", {3}, kT0, kT1, {}, {}}, ca_key)), 0);
    {
        // A new chain is run because the store has changed. The limited CRL is still there, so the
        // search has to go past it.
        Chain r(vctx, {leaf}, store);
        ASSERT_EQ(r.count(), 3);
        EXPECT_EQ(r.status(), R_VERIFY_STATUS_REVOKED);
        EXPECT_EQ(r.index(), 0);
    }
    EVP_PKEY_free(root_key);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(leaf_key);
}

}  // namespace
}  // namespace vfytest

namespace vfytest {
namespace {

// With keep-going a revoked leaf is recorded and the issuer is still checked against its own issuer's CRL.
TEST_F(VerifyTest, KeepGoingChecksTheIssuerOfARevokedLeaf) {
    EVP_PKEY* root_key = new_key();
    EVP_PKEY* ca_key = new_key();
    EVP_PKEY* leaf_key = new_key();
    R_CERT* root = cert(make_cert({"CN=Root", "CN=Root", 1, 3, {kCaBc}}, root_key, root_key));
    R_CERT* ca = cert(make_cert({"CN=CA", "CN=Root", 2, 3, {kCaBc}}, ca_key, root_key));
    R_CERT* leaf = cert(make_cert({"CN=Leaf", "CN=CA", 3, 3, {}}, leaf_key, ca_key));
    R_CERT_STORE_CTX* store = new_store();
    store_add(store, root, nullptr, R_STORE_VALUE_TRUSTED);
    store_add(store, nullptr, crl(make_crl({"CN=Root", {}, kT0, kT1, {}, {}}, root_key)), 0);
    store_add(store, nullptr, crl(make_crl({"CN=CA", {3}, kT0, kT1, {}, {}}, ca_key)), 0);
    // Without keep-going there would be no reason to expect results for the CA, as the leaf
    // already fails at index 0.
    ASSERT_EQ(R_VERIFY_CTX_set_flags(vctx, R_VERIFY_FLAGS_DEFAULT | R_VERIFY_FLAG_CRL | R_VERIFY_FLAG_KEEP_GOING), 0);
    {
        Chain r(vctx, {leaf, ca}, store);
        ASSERT_EQ(r.count(), 3);
        // The overall verdict stays with the leaf, although the checks went on to the CA and
        // passed there.
        EXPECT_EQ(r.status(), R_VERIFY_STATUS_REVOKED);
        EXPECT_EQ(r.index(), 0);
        EXPECT_EQ(r.entry_status(0), R_VERIFY_STATUS_REVOKED);
        EXPECT_NE(r.entry_flags(1) & R_VERIFY_ENTRY_CRL_DONE, 0u);  // the CA was looked up in the root's CRL
        EXPECT_NE(r.entry_flags(1) & R_VERIFY_ENTRY_SIG_OK, 0u);
    }
    EVP_PKEY_free(root_key);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(leaf_key);
}

}  // namespace
}  // namespace vfytest

namespace vfytest {
namespace {

// The certificate's distribution points are read by the extension's own
// decoder: a value it refuses leaves the certificate's status undecided even
// when a CRL lists it, whatever a laxer reading would have made of it.
TEST_F(VerifyTest, DistributionPointsTheExtensionRefusesLeaveTheStatusUndecided) {
    const std::string uri = "http://x.example/ca.crl";
    // Nested from the inside out: the URI, the full name around it and the distribution point name
    // around that.
    const Bytes full_name =
        halvtest::tlv(0xa0, halvtest::tlv(0xa0, halvtest::tlv(0x86, Bytes(uri.begin(), uri.end()))));
    // The leaf's serial is on the CRL in every row, so only a refused extension can explain an
    // undecided status. In the reasons row, 0x07 declares seven unused bits, which leaves just the
    // top bit of 0xe1 in use, yet lower bits are set as well, and DER requires unused bits to be
    // zero.
    const struct {
        const char* name;
        Bytes point;  // the DistributionPoint's fields
        int32_t status;
    } cases[] = {
        {"a full name", full_name, R_VERIFY_STATUS_REVOKED},
        {"the name given twice", halvtest::cat({full_name, full_name}), R_VERIFY_STATUS_UNDECIDED},
        {"reasons with an unused bit set", halvtest::cat({full_name, halvtest::tlv(0x81, {0x07, 0xe1})}),
         R_VERIFY_STATUS_UNDECIDED},
        {"an empty full name", halvtest::tlv(0xa0, halvtest::tlv(0xa0, {})), R_VERIFY_STATUS_UNDECIDED},
    };
    EVP_PKEY* root_key = new_key();
    EVP_PKEY* ca_key = new_key();
    EVP_PKEY* leaf_key = new_key();
    R_CERT* root = cert(make_cert({"CN=Root", "CN=Root", 1, 3, {kCaBc}}, root_key, root_key));
    R_CERT* ca = cert(make_cert({"CN=CA", "CN=Root", 2, 3, {kCaBc}}, ca_key, root_key));
    R_CERT_STORE_CTX* store = new_store();
    store_add(store, root, nullptr, R_STORE_VALUE_TRUSTED);
    store_add(store, nullptr, crl(make_crl({"CN=Root", {}, kT0, kT1, {}, {}}, root_key)), 0);
    store_add(store, nullptr, crl(make_crl({"CN=CA", {3}, kT0, kT1, {}, {}}, ca_key)), 0);
    ASSERT_EQ(R_VERIFY_CTX_set_flags(vctx, R_VERIFY_FLAGS_DEFAULT | R_VERIFY_FLAG_CRL), 0);
    // The store and its CRLs are shared by all rows. Only the leaf is made anew, with the same
    // serial and key, so the extension is the sole difference.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The inner sequence is one distribution point and the outer one is the list that holds
        // it.
        const Bytes value = halvtest::tlv(0x30, halvtest::tlv(0x30, c.point));
        // The whole extension is encoded by hand, since the malformed values have to reach the
        // decoder unchanged. It has no critical field, which means not critical.
        const Bytes ext =
            halvtest::tlv(0x30, halvtest::cat({halvtest::tlv(0x06, {0x55, 0x1d, 0x1f}), halvtest::tlv(0x04, value)}));
        CertSpec spec{"CN=Leaf", "CN=CA", 3, 3, {}};
        spec.der_ext.push_back(ext);
        R_CERT* leaf = cert(make_cert(spec, leaf_key, ca_key));
        Chain r(vctx, {leaf, ca}, store);
        ASSERT_EQ(r.count(), 3);
        EXPECT_EQ(r.status(), c.status);
        // Both outcomes concern the leaf, so the index is 0 whether it is revoked or undecided.
        EXPECT_EQ(r.index(), 0);
    }
    EVP_PKEY_free(root_key);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(leaf_key);
}

}  // namespace
}  // namespace vfytest
