// CRLs signed outside the chain (a separate CRL-signing certificate of the
// issuer's name, accepted only with cRLSign and a verified path of its own to
// the same anchor), CRLs that cycle through such signers, and CRLs that each
// cover only some revocation reasons.
#include "verify_fixture.h"

namespace vfytest {
namespace {

struct SignerCase {
    const char* name;
    std::string signer_ku;         // keyUsage of the CRL-signing certificate
    bool signer_known = true;      // presented with the chain (else nowhere)
    bool signer_in_store = false;  // in the store instead of presented
    bool signer_revoked = false;   // listed in the root's CRL
    bool other_anchor = false;     // issued by a second trusted root
    bool other_key_id = false;     // the CRL's authorityKeyIdentifier names another key
    std::vector<long> ca_revoked;  // serials the CA's CRL lists
    int32_t status;
};

std::vector<SignerCase> signer_cases() {
    return {
        {"signer with cRLSign, leaf not listed", "critical,cRLSign", true, false, false, false, false, {9}, 0},
        {"signer from the store", "critical,cRLSign", true, true, false, false, false, {9}, 0},
        {"signer with cRLSign, leaf listed",
         "critical,cRLSign",
         true,
         false,
         false,
         false,
         false,
         {3},
         R_VERIFY_STATUS_REVOKED},
        {"signer without cRLSign",
         "critical,digitalSignature",
         true,
         false,
         false,
         false,
         false,
         {9},
         R_VERIFY_STATUS_BAD_CRL},
        {"signer revoked", "critical,cRLSign", true, false, true, false, false, {9}, R_VERIFY_STATUS_BAD_CRL},
        {"signer under another anchor",
         "critical,cRLSign",
         true,
         false,
         false,
         true,
         false,
         {9},
         R_VERIFY_STATUS_BAD_CRL},
        {"signer nowhere", "critical,cRLSign", false, false, false, false, false, {9}, R_VERIFY_STATUS_BAD_CRL},
        {"key identifier of another key",
         "critical,cRLSign",
         true,
         false,
         false,
         false,
         true,
         {9},
         R_VERIFY_STATUS_BAD_CRL},
    };
}

class CrlSigner : public VerifyTest, public ::testing::WithParamInterface<SignerCase> {};

TEST_P(CrlSigner, AcceptedOnlyWithCrlSignAndItsOwnPathToTheAnchor) {
    const SignerCase& c = GetParam();
    EVP_PKEY* root_key = new_key();
    EVP_PKEY* root2_key = new_key();
    EVP_PKEY* ca_key = new_key();
    EVP_PKEY* signer_key = new_key();
    EVP_PKEY* leaf_key = new_key();
    X509* root_x = nullptr;
    X509* root2_x = nullptr;
    R_CERT* root = cert(make_cert({"CN=Root", "CN=Root", 1, 3, {kCaBc, {NID_subject_key_identifier, "hash"}}}, root_key,
                                  root_key, nullptr, &root_x));
    R_CERT* root2 = cert(make_cert({"CN=Root2", "CN=Root2", 1, 3, {kCaBc, {NID_subject_key_identifier, "hash"}}},
                                   root2_key, root2_key, nullptr, &root2_x));
    // the CA signs certificates only; its CRLs come from a separate key of the same name
    R_CERT* ca =
        cert(make_cert({"CN=CA", "CN=Root", 2, 3, {kCaBc, {NID_key_usage, "critical,keyCertSign"}}}, ca_key, root_key));
    const std::string signer_issuer = c.other_anchor ? "CN=Root2" : "CN=Root";
    R_CERT* signer = cert(make_cert(
        {"CN=CA",
         signer_issuer,
         5,
         3,
         {{NID_key_usage, c.signer_ku}, {NID_subject_key_identifier, "hash"}, {NID_authority_key_identifier, "keyid"}}},
        signer_key, c.other_anchor ? root2_key : root_key, c.other_anchor ? root2_x : root_x));
    R_CERT* leaf = cert(make_cert({"CN=Leaf", "CN=CA", 3, 3, {}}, leaf_key, ca_key));
    R_CERT_STORE_CTX* store = new_store();
    store_add(store, root, nullptr, R_STORE_VALUE_TRUSTED);
    store_add(store, root2, nullptr, R_STORE_VALUE_TRUSTED);
    std::vector<long> root_revoked{77};
    if (c.signer_revoked) root_revoked.push_back(5);
    store_add(store, nullptr,
              crl(make_crl({"CN=Root", root_revoked, "20200101000000Z", "20400101000000Z", {}, {}}, root_key)), 0);
    store_add(store, nullptr, crl(make_crl({"CN=Root2", {}, "20200101000000Z", "20400101000000Z", {}, {}}, root2_key)),
              0);
    CrlSpec ca_crl{"CN=CA", c.ca_revoked, "20200101000000Z", "20400101000000Z", {}, {}};
    if (c.other_key_id) {
        ca_crl.raw.push_back(
            raw_ext(NID_authority_key_identifier, false, {0x30, 0x06, 0x80, 0x04, 0xde, 0xad, 0xbe, 0xef}));
    }
    store_add(store, nullptr, crl(make_crl(ca_crl, signer_key)), 0);
    if (c.signer_in_store) store_add(store, signer, nullptr, 0);
    std::vector<R_CERT*> presented{leaf, ca};
    if (c.signer_known && !c.signer_in_store) presented.push_back(signer);
    ASSERT_EQ(R_VERIFY_CTX_set_flags(vctx, R_VERIFY_FLAGS_DEFAULT | R_VERIFY_FLAG_CRL), 0);
    {
        Chain r(vctx, presented, store);
        EXPECT_EQ(r.build_rc, 0) << c.name;
        EXPECT_EQ(r.result_rc, 0) << c.name;
        ASSERT_EQ(r.count(), 3) << c.name;
        EXPECT_EQ(r.status(), c.status) << c.name;
        EXPECT_EQ(r.ok, c.status == 0 ? 1 : 0) << c.name;
        if (c.status == R_VERIFY_STATUS_BAD_CRL) {
            EXPECT_EQ(r.index(), 1) << c.name;  // the CA whose CRL could not be used
            EXPECT_EQ(r.entry_status(0), R_VERIFY_STATUS_UNDECIDED) << c.name;
        }
        if (c.status == 0) {
            EXPECT_NE(r.entry_flags(0) & R_VERIFY_ENTRY_CRL_DONE, 0u) << c.name;
        }
    }
    X509_free(root_x);
    X509_free(root2_x);
    for (EVP_PKEY* k : {root_key, root2_key, ca_key, signer_key, leaf_key}) EVP_PKEY_free(k);
}

INSTANTIATE_TEST_SUITE_P(Cases, CrlSigner, ::testing::ValuesIn(signer_cases()),
                         [](const ::testing::TestParamInfo<SignerCase>& i) {
                             std::string n = i.param.name;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// The root's CRL comes from a second key of the root's name, whose own status only that CRL can tell: the signer
// would vouch for itself, so the search ends at the visited signer and nothing is shown unrevoked.
TEST_F(VerifyTest, ASignerThatOnlyItsOwnCrlCoversIsNotAccepted) {
    EVP_PKEY* root_key = new_key();
    EVP_PKEY* root_crl_key = new_key();
    EVP_PKEY* ca_key = new_key();
    EVP_PKEY* leaf_key = new_key();
    R_CERT* root = cert(make_cert({"CN=Root", "CN=Root", 1, 3, {kCaBc}}, root_key, root_key));
    R_CERT* root_signer =
        cert(make_cert({"CN=Root", "CN=Root", 6, 3, {{NID_key_usage, "critical,cRLSign"}}}, root_crl_key, root_key));
    R_CERT* ca = cert(make_cert({"CN=CA", "CN=Root", 2, 3, {kCaBc}}, ca_key, root_key));
    R_CERT* leaf = cert(make_cert({"CN=Leaf", "CN=CA", 3, 3, {}}, leaf_key, ca_key));
    R_CERT_STORE_CTX* store = new_store();
    store_add(store, root, nullptr, R_STORE_VALUE_TRUSTED);
    store_add(store, root_signer, nullptr, 0);
    store_add(store, nullptr,
              crl(make_crl({"CN=Root", {}, "20200101000000Z", "20400101000000Z", {}, {}}, root_crl_key)), 0);
    store_add(store, nullptr, crl(make_crl({"CN=CA", {}, "20200101000000Z", "20400101000000Z", {}, {}}, ca_key)), 0);
    ASSERT_EQ(R_VERIFY_CTX_set_flags(vctx, R_VERIFY_FLAGS_DEFAULT | R_VERIFY_FLAG_CRL), 0);
    {
        Chain r(vctx, {leaf, ca}, store);
        EXPECT_EQ(r.result_rc, 0);
        EXPECT_EQ(r.ok, 0);
        EXPECT_EQ(r.status(), R_VERIFY_STATUS_BAD_CRL);
        EXPECT_EQ(r.index(), 2);  // the root, whose CRL no accepted signer vouches for
    }
    for (EVP_PKEY* k : {root_key, root_crl_key, ca_key, leaf_key}) EVP_PKEY_free(k);
}

// issuingDistributionPoint with onlySomeReasons: keyCompromise and cACompromise in one CRL, the other reasons in
// another. One alone leaves the status open; both settle it; a listing in either revokes.
TEST_F(VerifyTest, CrlsForSomeReasonsSettleTheStatusTogether) {
    const Bytes first = {0x30, 0x04, 0x83, 0x02, 0x05, 0x60};          // reasons 1 and 2
    const Bytes rest = {0x30, 0x05, 0x83, 0x03, 0x07, 0x1f, 0x80};     // reasons 3 to 8
    const Bytes too_few = {0x30, 0x05, 0x83, 0x03, 0x07, 0x0f, 0x80};  // reasons 4 to 8
    struct {
        const char* name;
        std::vector<std::pair<Bytes, std::vector<long>>> crls;  // scope and listed serials
        int32_t status;
    } cases[] = {
        {"one part", {{first, {}}}, R_VERIFY_STATUS_UNDECIDED},
        {"both parts", {{first, {}}, {rest, {}}}, 0},
        {"a reason missing", {{first, {}}, {too_few, {}}}, R_VERIFY_STATUS_UNDECIDED},
        {"listed in the second part", {{first, {}}, {rest, {3}}}, R_VERIFY_STATUS_REVOKED},
        {"listed in a part that alone decides nothing", {{first, {3}}}, R_VERIFY_STATUS_REVOKED},
    };
    EVP_PKEY* root_key = new_key();
    EVP_PKEY* ca_key = new_key();
    EVP_PKEY* leaf_key = new_key();
    R_CERT* root = cert(make_cert({"CN=Root", "CN=Root", 1, 3, {kCaBc}}, root_key, root_key));
    R_CERT* ca = cert(make_cert({"CN=CA", "CN=Root", 2, 3, {kCaBc}}, ca_key, root_key));
    R_CERT* leaf = cert(make_cert({"CN=Leaf", "CN=CA", 3, 3, {}}, leaf_key, ca_key));
    ASSERT_EQ(R_VERIFY_CTX_set_flags(vctx, R_VERIFY_FLAGS_DEFAULT | R_VERIFY_FLAG_CRL), 0);
    for (const auto& k : cases) {
        R_CERT_STORE_CTX* store = new_store();
        store_add(store, root, nullptr, R_STORE_VALUE_TRUSTED);
        store_add(store, nullptr,
                  crl(make_crl({"CN=Root", {}, "20200101000000Z", "20400101000000Z", {}, {}}, root_key)), 0);
        for (const auto& part : k.crls) {
            CrlSpec spec{"CN=CA", part.second, "20200101000000Z", "20400101000000Z", {}, {}};
            spec.raw.push_back(raw_ext(NID_issuing_distribution_point, true, part.first));
            store_add(store, nullptr, crl(make_crl(spec, ca_key)), 0);
        }
        Chain r(vctx, {leaf, ca}, store);
        EXPECT_EQ(r.result_rc, 0) << k.name;
        EXPECT_EQ(r.status(), k.status) << k.name;
        EXPECT_EQ(r.ok, k.status == 0 ? 1 : 0) << k.name;
        if (k.status != 0) {
            EXPECT_EQ(r.index(), 0) << k.name;
        }
    }
    for (EVP_PKEY* k : {root_key, ca_key, leaf_key}) EVP_PKEY_free(k);
}

}  // namespace
}  // namespace vfytest
