// Suite B: curve/digest pairing (failing a chain only in strict mode) and
// the certificate profile, over hand-made elliptic-curve chains.
#include "toolkit/verify_checks/chain_der.h"

#include <functional>

#include "r_error.h"
#include "source/common/verify/stat_suite_b.h"

// Each file keeps its helpers in its own namespace: the files of this program
// may be compiled as one unit.
namespace chaintest {
namespace suite_b {
namespace {

// Only names, key and signature algorithm are set here; extensions and version keep the defaults
// of Spec, and callers overwrite fields afterwards, as rsa_ca does with its key.
Spec ec(const std::string& subject, const std::string& issuer, const Bytes& curve, const Bytes& sig) {
    Spec sp;
    sp.subject = cn(subject);
    sp.issuer = cn(issuer);
    sp.spki = ec_spki(curve);
    sp.sig_alg = sig;
    return sp;
}

// One chain, leaf first, with the pairing result and the outcome of strict mode. The status and
// the return value are separate: the RSA row expects a pairing status with return 0, the P-384
// over P-256 row the same status with R_ERROR_FAILED.
struct PairRow {
    const char* what;
    std::vector<Spec> chain;
    bool holds;
    int strict_status;
    // Position in the chain, 0 being the leaf; compared only when strict_status is not 0.
    int strict_index;
    int strict_ret;
};

TEST(SuiteBPairing, ChainsInDefaultAndStrictMode) {
    Env env;
    Spec rsa_ca = ec("I", "root", kOidP256, kOidSha256Rsa);
    rsa_ca.spki = rsa_spki();
    const std::vector<PairRow> rows = {
        {"P-256 with SHA-256 throughout",
         {ec("leaf", "I", kOidP256, kOidEcdsaSha256), ec("I", "root", kOidP256, kOidEcdsaSha256),
          ec("root", "root", kOidP256, kOidEcdsaSha256)},
         true,
         0,
         0,
         0},
        {"RSA-signed intermediate",
         {ec("leaf", "I", kOidP256, kOidEcdsaSha256), rsa_ca, ec("root", "root", kOidP256, kOidEcdsaSha256)},
         false,
         R_VFY_STATUS_SUITE_B_PAIRING,
         1,
         0},
        {"P-384 leaf under a P-256 intermediate",
         {ec("leaf", "I", kOidP384, kOidEcdsaSha384), ec("I", "root", kOidP256, kOidEcdsaSha256),
          ec("root", "root", kOidP256, kOidEcdsaSha256)},
         false,
         R_VFY_STATUS_SUITE_B_PAIRING,
         1,
         R_ERROR_FAILED},
        {"P-521 signed with SHA-384 counts as paired",
         {ec("leaf", "root", kOidP521, kOidEcdsaSha384), ec("root", "root", kOidP384, kOidEcdsaSha384)},
         true,
         0,
         0,
         0},
        {"P-256 key signed with SHA-384",
         {ec("leaf", "root", kOidP256, kOidEcdsaSha384), ec("root", "root", kOidP384, kOidEcdsaSha384)},
         false,
         R_VFY_STATUS_SUITE_B_PAIRING,
         0,
         0},
    };
    for (const PairRow& row : rows) {
        Chain c(env);
        for (const Spec& sp : row.chain) c.add(sp);
        r_vfy::SuiteBResult r;
        // Without strict mode a chain that does not pair still gives status 0, and only holds
        // tells the difference.
        ASSERT_EQ(r_vfy::suite_b_pairing(c.data(), c.size(), false, &r), 0) << row.what;
        EXPECT_EQ(r.status, 0) << row.what;
        EXPECT_EQ(r.holds, row.holds) << row.what;
        // The same result object is passed again, so the strict call has to replace the status 0
        // left by the first one.
        ASSERT_EQ(r_vfy::suite_b_pairing(c.data(), c.size(), true, &r), row.strict_ret) << row.what;
        EXPECT_EQ(r.status, row.strict_status) << row.what;
        if (row.strict_status != 0) {
            EXPECT_EQ(r.index, row.strict_index) << row.what;
            EXPECT_EQ(r.entry_status[static_cast<size_t>(row.strict_index)], row.strict_status) << row.what;
        }
    }
}

TEST(SuiteBPairing, EntryFlagMarksOnlyPairedCertificates) {
    Env env;
    Chain c(env);
    Spec rsa = ec("root", "root", kOidP256, kOidSha256Rsa);
    rsa.spki = rsa_spki();
    c.add(ec("leaf", "root", kOidP384, kOidEcdsaSha384));
    c.add(rsa);
    r_vfy::SuiteBResult r;
    ASSERT_EQ(r_vfy::suite_b_pairing(c.data(), c.size(), false, &r), 0);
    // Flags follow the order of adding: the P-384 leaf signed with SHA-384 is marked, the RSA root
    // stays 0.
    EXPECT_EQ(r.entry_flags, (std::vector<uint32_t>{R_VFY_ENTRY_FLAG_PAIRED, 0}));
}

/* Profile-conforming certificates, changed one rule at a time. */
Bytes ski() { return ext(kOidSki, false, tlv(0x04, {1, 2, 3, 4})); }
// This key identifier differs from the one in ski(), yet the conforming row expects status 0:
// these rows do not depend on the two matching.
Bytes aki() { return ext(kOidAki, false, seq({tlv(0x80, {5, 6, 7, 8})})); }
Bytes pols() { return ext({0x55, 0x1d, 0x20}, false, seq({seq({oid({0x2a, 0x03, 0x01})})})); }
Bytes san_dns(bool critical) { return ext(kOidSan, critical, seq({text(0x82, "a.example")})); }

Spec profile_leaf() {
    Spec sp = ec("leaf", "I", kOidP256, kOidEcdsaSha256);
    // The order matters, because the tests change extensions by position: 0 is keyUsage, 1 the
    // subject key identifier, 3 the subjectAltName.
    sp.exts = {ku(0x80), ski(), aki(), san_dns(false)};
    return sp;
}
Spec profile_ca() {
    Spec sp = ec("I", "root", kOidP256, kOidEcdsaSha256);
    // Rows rely on keyUsage at 0, basicConstraints at 3 and the policies last, where pop_back()
    // removes them. The value 0x06 is keyCertSign (0x04) plus cRLSign (0x02), so ku(0x02) drops
    // just keyCertSign.
    sp.exts = {ku(0x06), ski(), aki(), bc(true), pols()};
    return sp;
}

TEST(SuiteBProfile, RulesOneAtATime) {
    Env env;
    struct Row {
        const char* what;
        // Edits the two certificates in place before they are added to the chain.
        std::function<void(Spec& leaf, Spec& ca)> change;
        int status;
        int index;
    };
    const std::vector<Row> rows = {
        {"conforming", [](Spec&, Spec&) {}, 0, 0},
        {"CA with pathLenConstraint", [](Spec&, Spec& ca) { ca.exts[3] = bc(true, 0); }, R_VFY_STATUS_SUITE_B_PROFILE,
         1},
        {"CA without keyCertSign", [](Spec&, Spec& ca) { ca.exts[0] = ku(0x02); }, R_VFY_STATUS_SUITE_B_PROFILE, 1},
        {"CA without policies", [](Spec&, Spec& ca) { ca.exts.pop_back(); }, R_VFY_STATUS_SUITE_B_PROFILE, 1},
        {"leaf with empty subject and non-critical SAN", [](Spec& l, Spec&) { l.subject = seq({}); },
         R_VFY_STATUS_SUITE_B_PROFILE, 0},
        {"leaf with empty subject and critical SAN",
         [](Spec& l, Spec&) {
             l.subject = seq({});
             l.exts[3] = san_dns(true);
         },
         0, 0},
        {"leaf on P-521", [](Spec& l, Spec&) { l.spki = ec_spki(kOidP521); }, R_VFY_STATUS_SUITE_B_PROFILE, 0},
        {"leaf of version 2", [](Spec& l, Spec&) { l.version = 2; }, R_VFY_STATUS_SUITE_B_PROFILE, 0},
        {"non-critical keyUsage",
         [](Spec& l, Spec&) {
             // The bit string has no unused bits and the value 0x80, digitalSignature, so the
             // usage still suits a signing key and criticality is what the row tests.
             l.exts[0] = ext(kOidKeyUsage, false, tlv(0x03, {0, 0x80}));
         },
         R_VFY_STATUS_SUITE_B_PROFILE, 0},
        {"signing key with keyAgreement", [](Spec& l, Spec&) { l.exts[0] = ku(0x88); }, R_VFY_STATUS_SUITE_B_PROFILE,
         0},
        {"P-384 leaf under P-256 CA",
         [](Spec& l, Spec&) {
             // Key and signature algorithm change together, so the leaf pairs by itself and the
             // fault is reported at the P-256 CA, index 1.
             l.spki = ec_spki(kOidP384);
             l.sig_alg = kOidEcdsaSha384;
         },
         R_VFY_STATUS_SUITE_B_PROFILE, 1},
    };
    for (const Row& row : rows) {
        // Fresh copies for each row keep one row's change out of the next.
        Spec leaf = profile_leaf(), ca = profile_ca();
        row.change(leaf, ca);
        Spec root = ec("root", "root", kOidP256, kOidEcdsaSha256);
        // The root has neither an authority key identifier nor policies, and the conforming row
        // still expects it to carry the profile flag.
        root.exts = {ku(0x06), ski(), bc(true)};
        Chain c(env);
        c.add(leaf);
        c.add(ca);
        c.add(root);
        // Runs parallel to the chain, so it needs one entry for each certificate added above.
        const bool self_signed[3] = {false, false, true};
        r_vfy::SuiteBResult r;
        const int ret = r_vfy::suite_b_profile_chain(c.data(), self_signed, c.size(), &r);
        // The expected return value hangs on the row's label: only "P-384 leaf under P-256 CA"
        // contains "under". Rewording labels can change what is expected.
        const bool order_fault = std::string(row.what).find("under") != std::string::npos;
        EXPECT_EQ(ret, order_fault ? R_ERROR_FAILED : 0) << row.what;
        EXPECT_EQ(r.status, row.status) << row.what;
        EXPECT_EQ(r.holds, row.status == 0) << row.what;
        if (row.status != 0) {
            EXPECT_EQ(r.index, row.index) << row.what;
        } else {
            EXPECT_EQ(r.entry_flags, std::vector<uint32_t>(3, R_VFY_ENTRY_FLAG_PROFILE)) << row.what;
        }
    }
}

TEST(SuiteBProfile, MissingSubjectKeyIdentifierIsAReadError) {
    Env env;
    Spec leaf = profile_leaf();
    // Position 1 in profile_leaf() is the subject key identifier.
    leaf.exts.erase(leaf.exts.begin() + 1);
    Chain c(env);
    c.add(leaf);
    // Starting at -1 shows that the call itself wrote the 0 expected in reached.
    int result = -1, reached = -1;
    // A missing extension comes back as an error code, unlike the broken rules above, which mostly
    // return 0 and set a status.
    EXPECT_EQ(r_vfy::suite_b_profile_test(c.data()[0], 0, false, &result, &reached), R_ERROR_NOT_FOUND);
    EXPECT_EQ(reached, 0);
}

}  // namespace
}  // namespace suite_b
}  // namespace chaintest
