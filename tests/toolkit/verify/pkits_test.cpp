// NIST PKITS (tests/data/pkits): every case of sections 4.1 to 4.16 with its
// initial policy settings, the trust anchor and the case's CRLs in a
// certificate store, CRL checking on. Cases whose verdict differs from the
// suite's are listed with their reason in expected_failures.tsv; a listed case
// that starts to agree, or an unlisted one that disagrees, fails the test.
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "verify_fixture.h"

namespace vfytest {
namespace {

// Ends with a slash, so the callers append "certs/", "crls/" or a table's file name directly.
const std::string kDir = std::string(HALV_TESTDATA_DIR) + "/pkits/";
// A fixed checking time, 15 April 2011 at midnight UTC, keeps the verdicts independent of the
// clock of the machine running the test.
constexpr const char* kTime = "20110415000000Z";

// A file that cannot be opened gives empty Bytes, not an error, so a missing file shows only in
// what the decoder makes of empty input.
Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Empty fields are kept, because load_rows picks columns by position. An empty string gives no
// fields at all.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) out.push_back(cur);
    // getline reports no last field after a closing separator, so it is added here: "a,b," gives
    // "a", "b" and "".
    if (!s.empty() && s.back() == sep) out.emplace_back();
    return out;
}

// One line of the table. The inter, crls and ee fields are file names below kDir, and policies
// holds names that must be keys of policy_oids().
struct Row {
    std::string id, name, expected, ee;
    std::vector<std::string> inter, crls, policies;
    bool explicit_policy = false, mapping_inhibit = false, any_inhibit = false;
};

std::vector<Row> load_rows() {
    std::ifstream f(kDir + "pkits_expected.tsv");
    std::string line;
    std::getline(f, line);  // header
    std::vector<Row> rows;
    while (std::getline(f, line)) {
        if (line.empty()) continue;
        const std::vector<std::string> c = split(line, '\t');
        // Lines with fewer than ten columns are dropped silently. The row and case counts checked
        // by the test keep a damaged table from passing unnoticed.
        if (c.size() < 10) continue;
        Row r;
        r.id = c[0];
        r.name = c[1];
        r.expected = c[2];
        r.ee = c[3];
        // An empty column and a lone "-" both mean none. Without this test the "-" would be taken
        // for a file name.
        if (!c[4].empty() && c[4] != "-") r.inter = split(c[4], ',');
        if (!c[5].empty() && c[5] != "-") r.crls = split(c[5], ',');
        if (!c[6].empty() && c[6] != "-") r.policies = split(c[6], ',');
        r.explicit_policy = c[7] == "true";
        r.mapping_inhibit = c[8] == "true";
        r.any_inhibit = c[9] == "true";
        rows.push_back(r);
    }
    return rows;
}

// The closing dot of each prefix matters: "4.1." matches "4.1.3" but not "4.10.3" or "4.17.1".
bool in_scope(const std::string& id) {
    static const char* kSections[] = {"4.1.", "4.2.",  "4.3.",  "4.4.",  "4.5.",  "4.6.",  "4.7.",  "4.8.",
                                      "4.9.", "4.10.", "4.11.", "4.12.", "4.13.", "4.14.", "4.15.", "4.16."};
    for (const char* s : kSections)
        if (id.rfind(s, 0) == 0) return true;
    return false;
}

// Dotted OID text to DER content octets.
Bytes oid_der(const std::string& dotted) {
    const std::vector<std::string> parts = split(dotted, '.');
    Bytes out;
    // The first two arcs share one octet: 2.5 gives 2 * 40 + 5 = 85 (0x55), and 2.16 gives 96
    // (0x60). This form holds only for sums below 128, as in all the identifiers of policy_oids().
    out.push_back(static_cast<unsigned char>(std::stoul(parts[0]) * 40 + std::stoul(parts[1])));
    for (size_t i = 2; i < parts.size(); ++i) {
        unsigned long v = std::stoul(parts[i]);
        // Later arcs are written in base 128, high group first, with the top bit set on all octets
        // but the last. For 840 the low group is 0x48, then 6 remains and goes in front as 0x86,
        // giving 86 48. An arc of 0 still yields its one octet.
        Bytes tmp{static_cast<unsigned char>(v & 0x7f)};
        while (v >>= 7) tmp.insert(tmp.begin(), static_cast<unsigned char>(0x80 | (v & 0x7f)));
        out.insert(out.end(), tmp.begin(), tmp.end());
    }
    return out;
}

// run() looks names up with at(), so a policy name in the table that has no entry here throws
// instead of being ignored.
std::map<std::string, std::string> policy_oids() {
    // the names used by the table, from pkits_expected.json
    return {{"anyPolicy", "2.5.29.32.0"},
            {"NIST-test-policy-1", "2.16.840.1.101.3.2.1.48.1"},
            {"NIST-test-policy-2", "2.16.840.1.101.3.2.1.48.2"},
            {"NIST-test-policy-3", "2.16.840.1.101.3.2.1.48.3"},
            {"NIST-test-policy-4", "2.16.840.1.101.3.2.1.48.4"},
            {"NIST-test-policy-5", "2.16.840.1.101.3.2.1.48.5"},
            {"NIST-test-policy-6", "2.16.840.1.101.3.2.1.48.6"}};
}

// Maps a case id to its reason. A line without a tab is an id with an empty reason, and for a
// repeated id the last line wins. If the file cannot be read the map is empty, and every
// disagreement then fails the test.
std::map<std::string, std::string> expected_failures() {
    std::ifstream f(kDir + "expected_failures.tsv");
    std::map<std::string, std::string> out;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t tab = line.find('\t');
        out[line.substr(0, tab)] = tab == std::string::npos ? "" : line.substr(tab + 1);
    }
    return out;
}

class Pkits : public VerifyTest {
protected:
    // Returns null for a refused encoding without failing the test, since a refusal can be the
    // right outcome of a case. A decoded certificate is recorded in certs, and run() does not
    // delete it.
    R_CERT* try_cert(const Bytes& der) {
        R_CERT* c = nullptr;
        unsigned int used = 0;
        if (R_CERT_from_binary(cctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(), &used,
                               &c) != 0)
            return nullptr;
        certs.push_back(c);
        return c;
    }
    // Unlike try_cert, this records nothing: the caller owns the CRL and must free it.
    R_CRL* try_crl(const Bytes& der) {
        R_CRL* c = nullptr;
        unsigned int used = 0;
        if (R_CRL_from_binary_ef(lib, nullptr, 0, static_cast<unsigned int>(der.size()), der.data(), &used, &c) != 0)
            return nullptr;
        return c;
    }
    // Adds a certificate (trusted or not) or a CRL to the store as one record.
    void add(R_CERT_STORE_CTX* store, R_CERT* c, R_CRL* crl, int32_t value) {
        R_STORE_SEARCH* s = nullptr;
        ASSERT_EQ(R_STORE_search_new(store, nullptr, &s), 0);
        if (c != nullptr) {
            // The search takes over the reference it is given, so one is added first and the
            // caller's own stays valid. The CRL below is handled the same way.
            ASSERT_EQ(R_CERT_ctrl(c, R_CERT_CTRL_ADD_REF, nullptr), 0);
            ASSERT_EQ(R_STORE_search_set_field(s, R_STORE_FIELD_CERT, c), 0);
        }
        if (crl != nullptr) {
            ASSERT_EQ(R_CRL_up_ref(crl), 0);
            ASSERT_EQ(R_STORE_search_set_field(s, R_STORE_FIELD_CRL, crl), 0);
        }
        ASSERT_EQ(R_STORE_search_set_field(s, R_STORE_FIELD_VALUE, &value), 0);
        ASSERT_EQ(R_STORE_search_add(s), 0);
        R_STORE_search_free(&s);
    }

    // Runs one case; *ok the engine's verdict, *status the state's status.
    void run(const Row& row, int* ok, int32_t* status) {
        *ok = -1;
        R_CERT_STORE_CTX* store = nullptr;
        ASSERT_EQ(R_CERT_STORE_CTX_new_ef(lib, nullptr, &store), 0);
        // The anchor comes only from the store, marked trusted. It is never among the presented
        // certificates.
        add(store, cert(read_file(kDir + "certs/TrustAnchorRootCertificate.crt")), nullptr, R_STORE_VALUE_TRUSTED);
        for (const std::string& name : row.crls) {
            // a CRL the decoder refuses is simply not available
            R_CRL* c = try_crl(read_file(kDir + "crls/" + name));
            if (c == nullptr) continue;
            add(store, nullptr, c, 0);
            R_CRL_free(c);
        }
        // The end entity goes first and the table's intermediates follow in reverse: a column
        // "A,B" is presented as end entity, B, A.
        std::vector<R_CERT*> presented{try_cert(read_file(kDir + "certs/" + row.ee))};
        for (auto it = row.inter.rbegin(); it != row.inter.rend(); ++it)
            presented.push_back(try_cert(read_file(kDir + "certs/" + *it)));
        for (R_CERT* p : presented) {
            if (p == nullptr) {
                // a certificate the decoder refuses cannot be part of a valid path
                *ok = 0;
                *status = -1;
                // Only the store has been created by now, so it is all this early exit has to
                // free.
                R_CERT_STORE_CTX_free(store);
                return;
            }
        }
        R_VERIFY_CTX* ctx = nullptr;
        ASSERT_EQ(R_VERIFY_CTX_new(lib, nullptr, &ctx), 0);
        ASSERT_EQ(R_VERIFY_CTX_set_flags(ctx, R_VERIFY_FLAGS_DEFAULT | R_VERIFY_FLAG_CRL | R_VERIFY_FLAG_POLICY), 0);
        ASSERT_EQ(R_VERIFY_CTX_set_info(ctx, R_VERIFY_CTX_INFO_TIME, kTime), 0);
        const std::map<std::string, std::string> oids = policy_oids();
        // The items below point into these buffers, which stay in place until after the context is
        // freed at the end of the function.
        std::vector<Bytes> ders;
        for (const std::string& p : row.policies) ders.push_back(oid_der(oids.at(p)));
        for (Bytes& d : ders) {
            R_ITEM item = {static_cast<unsigned int>(d.size()), d.data()};
            ASSERT_EQ(R_VERIFY_CTX_set_info(ctx, R_VERIFY_CTX_INFO_ADD_POLICY, &item), 0);
        }
        // The settings are passed by address as 32-bit integers, so the row's bools are widened
        // first and their own addresses are not used.
        const int32_t ep = row.explicit_policy, mi = row.mapping_inhibit, ai = row.any_inhibit;
        ASSERT_EQ(R_VERIFY_CTX_set_info(ctx, R_VERIFY_CTX_INFO_EXPLICIT_POLICY, &ep), 0);
        ASSERT_EQ(R_VERIFY_CTX_set_info(ctx, R_VERIFY_CTX_INFO_MAPPING_INHIBIT, &mi), 0);
        ASSERT_EQ(R_VERIFY_CTX_set_info(ctx, R_VERIFY_CTX_INFO_ANY_INHIBIT, &ai), 0);
        {
            // The inner block destroys the chain before the context and the store it was built on
            // are freed.
            Chain c(ctx, presented, store);
            EXPECT_EQ(c.build_rc, 0) << row.id;
            EXPECT_EQ(c.result_rc, 0) << row.id;
            *ok = c.ok;
            *status = c.status();
        }
        R_VERIFY_CTX_free(ctx);
        R_CERT_STORE_CTX_free(store);
    }
};

TEST_F(Pkits, VerdictsMatchTheSuiteExceptListedCases) {
    const std::vector<Row> rows = load_rows();
    const std::map<std::string, std::string> listed = expected_failures();
    // A missing or cut-off table would otherwise let the loop below pass with little or nothing
    // checked.
    ASSERT_GT(rows.size(), 200u);
    int ran = 0, agreed = 0;
    std::set<std::string> seen;
    for (const Row& row : rows) {
        if (!in_scope(row.id)) continue;
        ++ran;
        seen.insert(row.id);
        // If a fatal assertion ends run() early, ok stays -1 and counts as not accepted. The
        // failure itself is already recorded.
        int ok = -1;
        int32_t status = -1;
        run(row, &ok, &status);
        const bool want = row.expected == "valid";
        // Only a verdict of 1 counts as accepted. For a case expected to be valid, ok == 0 gives
        // false == true, a disagreement; for one expected to be invalid it gives false == false,
        // an agreement.
        const bool agrees = (ok == 1) == want;
        agreed += agrees ? 1 : 0;
        const bool on_list = listed.count(row.id) != 0;
        if (on_list) {
            EXPECT_FALSE(agrees) << row.id << " " << row.name << " now agrees with the suite: remove it from the list";
            // a known difference may only fail closed: a valid case reported invalid, never the reverse
            EXPECT_EQ(row.expected, "valid") << row.id << " is listed but the suite expects it invalid";
        } else
            EXPECT_TRUE(agrees) << row.id << " " << row.name << ": expected " << row.expected << ", status " << status;
    }
    // Catches list entries that match no case in scope, such as a mistyped id, which would
    // otherwise sit there without effect.
    for (const auto& l : listed) EXPECT_TRUE(seen.count(l.first)) << "listed case not run: " << l.first;
    // Counts the cases in scope, which the check on rows.size() does not, so a change to
    // in_scope() that drops sections is noticed too.
    EXPECT_GT(ran, 240);
    std::printf("PKITS: %d cases, %d agree with the suite\n", ran, agreed);
}

// One store (the trust anchor and the CRLs), one verification context and the
// same presented certificates serve several threads at once, as a TLS
// context's do for its connections: every thread's verdicts are the suite's
// (a valid path, and one whose end entity the CA's CRL revokes) and the
// context's settings read meanwhile are its own.
TEST_F(Pkits, ThreadsShareTheStoreTheContextAndTheCertificates) {
    R_CERT_STORE_CTX* store = new_store();
    store_add(store, cert(read_file(kDir + "certs/TrustAnchorRootCertificate.crt")), nullptr, R_STORE_VALUE_TRUSTED);
    for (const char* name : {"TrustAnchorRootCRL.crl", "GoodCACRL.crl"})
        store_add(store, nullptr, crl(read_file(kDir + "crls/" + name)), 0);
    // All changes to the shared context are made here, before the first thread starts. The threads
    // only verify with it and read it.
    ASSERT_EQ(R_VERIFY_CTX_set_flags(vctx, R_VERIFY_FLAGS_DEFAULT | R_VERIFY_FLAG_CRL), 0);
    ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_TIME, kTime), 0);
    Bytes any_policy = oid_der(policy_oids().at("anyPolicy"));
    R_ITEM any_item = {static_cast<unsigned int>(any_policy.size()), any_policy.data()};
    // This is the one policy added, and the threads rely on it when they expect a count of 1.
    ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_ADD_POLICY, &any_item), 0);
    R_CERT* good_ca = cert(read_file(kDir + "certs/GoodCACert.crt"));
    const std::vector<R_CERT*> valid{cert(read_file(kDir + "certs/ValidCertificatePathTest1EE.crt")), good_ca};
    const std::vector<R_CERT*> revoked{cert(read_file(kDir + "certs/InvalidRevokedEETest3EE.crt")), good_ca};
    // Checked before the threads start, so that a certificate that failed to decode stops the test
    // here and is not counted as a wrong verdict in every round.
    for (R_CERT* c : {valid[0], revoked[0], good_ca}) ASSERT_NE(c, nullptr);

    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    // The threads only count mismatches, and the main thread does the one assertion after joining
    // them. The counter is atomic because several threads may add to it at once.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Both chains live until the end of the round, so each thread holds two
                // verifications over the same context, store and CA certificate. In all, 8 threads
                // * 25 rounds * 2 chains make 400 checks.
                Chain good(vctx, valid, store);
                Chain bad(vctx, revoked, store);
                // A round adds at most one here, even if both verdicts are wrong, so the total
                // shows that something failed and not how many chains did.
                if (good.build_rc != 0 || good.ok != 1 || bad.build_rc != 0 || bad.ok != 0) ++wrong;
                // the context's settings are read while the others verify
                const R_PTR_STACK* policies = nullptr;
                if (R_VERIFY_CTX_get_info(vctx, R_VERIFY_CTX_INFO_POLICIES, &policies) != 0 || policies == nullptr ||
                    policies->count != 1)
                    ++wrong;
            }
        });
    // The threads capture the locals by reference, so all must finish before the count is read and
    // before those locals go out of scope.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vfytest
