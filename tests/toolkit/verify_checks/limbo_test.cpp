// x509-limbo (tests/data/x509-limbo, kept xz-compressed): every case whose
// optional features the engine supports runs with its trust anchors in a
// certificate store, its intermediates beside them, its validation time,
// depth limit and CRLs (checked, as a caller that turns revocation on may
// ask, against the whole CRL profile), and is judged as the TLS layer's
// built-in check judges a peer: the engine's chain, then the peer checks on
// it (ssl_peer_chain_status: key purpose, CA-only extensions, weak digests
// on CA certificates), then the expected peer name (a DNS name or an IP
// address) through the host check the TLS layer calls. The number of cases
// that agree with the expected result and the list of those that do not,
// each with its reason, are checked in (expected_failures.tsv); an
// unlisted disagreement, a listed
// case that starts to agree, or another count fails the test. Every
// pathological and cve case must end within its work bound.
//
// HALV_LIMBO_RECORD=<file> writes every disagreement (id, expected result,
// status of the step that refused, 0 for a wrong accept) for scripts/limbo_expected_failures.py; HALV_LIMBO_ONLY=<id>
// runs one case and prints its chain.
#include <openssl/pem.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "r_ssl.h"
#include "r_store.h"
#include "source/common/verify/r_vfy_int.h"
#include "source/common/verify/r_vfy_store.h"
#include "source/tlsk/ssl/ssl_crt_verify.h"
#include "source/tlsk/ssl/ssl_host_check.h"
#include "toolkit/verify/verify_fixture.h"

// Each file keeps its helpers in its own namespace: the files of this program
// may be compiled as one unit.
namespace vfytest {
namespace limbo_suite {
namespace {

const std::string kDir = std::string(HALV_TESTDATA_DIR) + "/x509-limbo/";

/* Optional behaviours the engine implements; a case that carries another
 * tag is skipped. */
const std::set<std::string> kSupportedFeatures = {"has-crl", "max-chain-depth", "name-constraint-dn",
                                                  "has-policy-constraints", "denial-of-service"};

/* Work bound of one pathological or cve case, from the builder's own limits:
 * its signature budget, and a store lookup per chain position for each of
 * its hits, every hit and presented certificate compared by name a few times. */
constexpr uint64_t kCaseSignatureChecks = kVfyMaxBuildSignatures;
constexpr uint64_t kCaseStoreHits = kVfyMaxStoreHits * (kVfyMaxPresented + 1);
constexpr uint64_t kCaseNameComparisons = 4 * (kCaseStoreHits + kVfyMaxPresented * kVfyMaxPresented);

std::string decompress() {
    std::string out;
    FILE* p = popen(("xz -dc '" + kDir + "limbo.json.xz'").c_str(), "r");
    if (p == nullptr) return out;
    char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    return out;
}

/* The DER of every certificate (or CRL) of a PEM text. */
std::vector<Bytes> pem_ders(const std::string& pem, bool crl) {
    std::vector<Bytes> out;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    for (;;) {
        unsigned char* der = nullptr;
        int n = -1;
        if (crl) {
            X509_CRL* c = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr);
            if (c == nullptr) break;
            n = i2d_X509_CRL(c, &der);
            X509_CRL_free(c);
        } else {
            X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
            if (x == nullptr) break;
            n = i2d_X509(x, &der);
            X509_free(x);
        }
        if (n > 0) out.emplace_back(der, der + n);
        OPENSSL_free(der);
    }
    BIO_free(bio);
    return out;
}

/* RFC 3339 "YYYY-MM-DDThh:mm:ssZ" to GeneralizedTime text. */
std::string generalized(const std::string& t) {
    std::string out;
    for (char ch : t.substr(0, 19))
        if (ch >= '0' && ch <= '9') out.push_back(ch);
    return out.size() == 14 ? out + "Z" : std::string();
}

struct Listed {
    int pass_count = -1;
    std::map<std::string, std::string> reasons;
};

Listed read_list() {
    Listed l;
    std::ifstream f(kDir + "expected_failures.tsv");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("#agree\t", 0) == 0) {
            l.pass_count = std::stoi(line.substr(7));
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        const size_t tab = line.find('\t');
        l.reasons[line.substr(0, tab)] = tab == std::string::npos ? "" : line.substr(tab + 1);
    }
    return l;
}

class Limbo : public vfytest::VerifyTest {
protected:
    R_CERT* try_cert(const Bytes& der) {
        R_CERT* c = nullptr;
        unsigned int used = 0;
        if (R_CERT_from_binary(cctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(), &used,
                               &c) != 0)
            return nullptr;
        return c;
    }
    void add(R_CERT_STORE_CTX* store, R_CERT* c, R_CRL* crl, int32_t value) {
        R_STORE_SEARCH* s = nullptr;
        ASSERT_EQ(R_STORE_search_new(store, nullptr, &s), 0);
        if (c != nullptr) {
            ASSERT_EQ(R_STORE_search_set_field(s, R_STORE_FIELD_CERT, c), 0);
        }
        if (crl != nullptr) {
            ASSERT_EQ(R_STORE_search_set_field(s, R_STORE_FIELD_CRL, crl), 0);
        }
        ASSERT_EQ(R_STORE_search_set_field(s, R_STORE_FIELD_VALUE, &value), 0);
        ASSERT_EQ(R_STORE_search_add(s), 0);
        R_STORE_search_free(&s);
    }

    /* Runs one case: *ok the engine's verdict, *status the state's status
     * (-1 when a certificate does not decode, which no valid path has). */
    void run(const rapidjson::Value& tc, int* ok, int32_t* status) {
        *ok = 0;
        *status = -1;
        R_CERT* leaf = nullptr;
        {
            const std::vector<Bytes> ders = pem_ders(tc["peer_certificate"].GetString(), false);
            if (ders.size() == 1) leaf = try_cert(ders[0]);
        }
        if (leaf == nullptr) return;
        R_CERT_STORE_CTX* store = nullptr;
        ASSERT_EQ(R_CERT_STORE_CTX_new_ef(lib, nullptr, &store), 0);
        for (const char* field : {"trusted_certs", "untrusted_intermediates"})
            for (const auto& pem : tc[field].GetArray())
                for (const Bytes& der : pem_ders(pem.GetString(), false)) {
                    /* a certificate that does not decode takes no part */
                    if (R_CERT* c = try_cert(der)) add(store, c, nullptr, field[0] == 't' ? R_STORE_VALUE_TRUSTED : 0);
                }
        bool with_crls = false;
        if (tc.HasMember("crls") && tc["crls"].IsArray())
            for (const auto& pem : tc["crls"].GetArray())
                for (const Bytes& der : pem_ders(pem.GetString(), true)) {
                    R_CRL* c = nullptr;
                    unsigned int used = 0;
                    if (R_CRL_from_binary_ef(lib, nullptr, 0, static_cast<unsigned int>(der.size()), der.data(), &used,
                                             &c) != 0)
                        continue;
                    add(store, nullptr, c, 0);
                    with_crls = true;
                }
        R_VERIFY_CTX* ctx = nullptr;
        ASSERT_EQ(R_VERIFY_CTX_new(lib, nullptr, &ctx), 0);
        ASSERT_EQ(R_VERIFY_CTX_set_flags(
                      ctx, R_VERIFY_FLAGS_DEFAULT | (with_crls ? R_VERIFY_FLAG_CRL | R_VERIFY_FLAG_CRL_ALL : 0u)),
                  0);
        if (tc["validation_time"].IsString()) {
            const std::string t = generalized(tc["validation_time"].GetString());
            ASSERT_FALSE(t.empty());
            ASSERT_EQ(R_VERIFY_CTX_set_info(ctx, R_VERIFY_CTX_INFO_TIME, t.c_str()), 0);
        }
        if (tc.HasMember("max_chain_depth") && tc["max_chain_depth"].IsInt()) {
            /* intermediates allowed, plus the leaf and the anchor */
            const int32_t depth = tc["max_chain_depth"].GetInt() + 2;
            ASSERT_EQ(R_VERIFY_CTX_set_info(ctx, R_VERIFY_CTX_INFO_DEPTH, &depth), 0);
        }
        {
            vfytest::Chain c(ctx, {leaf}, store);
            *ok = c.build_rc == 0 && c.result_rc == 0 && c.ok == 1 ? 1 : 0;
            *status = c.status();
            const bool client = std::string(tc["validation_kind"].GetString()) == "CLIENT";
            if (*ok == 1) {
                *status = ssl_peer_chain_status(c.st, client ? SSL_PEER_CLIENT : SSL_PEER_SERVER);
                *ok = *status == R_VERIFY_STATUS_OK ? 1 : 0;
            }
            const auto& peer = tc["expected_peer_name"];
            if (*ok == 1 && peer.IsObject() && std::string(peer["kind"].GetString()) != "RFC822" &&
                !ssl_host_check(leaf, peer["value"].GetString())) {
                *ok = 0;
                *status = R_SSL_VERIFY_STATUS_HOST_MISMATCH;
            }
            if (std::getenv("HALV_LIMBO_ONLY") != nullptr)
                for (int i = 0; i < c.count(); ++i) {
                    char subject[256] = {0};
                    R_CERT* e = nullptr;
                    R_VERIFY_ENTRY_get_cert(c.entry(i), nullptr, R_VERIFY_CERT_REF, &e);
                    R_CERT_subject_to_string(e, sizeof subject, subject);
                    std::printf("entry %d: %s flags 0x%x status %d\n", i, subject, c.entry_flags(i), c.entry_status(i));
                }
        }
        R_VERIFY_CTX_free(ctx);
        R_CERT_STORE_CTX_free(store);
        R_CERT_delete(leaf);
    }
};

TEST_F(Limbo, SupportedCasesAgreeExceptListedOnes) {
    const std::string json = decompress();
    ASSERT_GT(json.size(), 1000000u);
    rapidjson::Document doc;
    doc.Parse(json.data(), json.size());
    ASSERT_FALSE(doc.HasParseError());
    const auto& cases = doc["testcases"];
    ASSERT_EQ(cases.Size(), 9780u);
    const Listed listed = read_list();
    const char* record_path = std::getenv("HALV_LIMBO_RECORD");
    std::ofstream record;
    if (record_path != nullptr) record.open(record_path);
    const char* only = std::getenv("HALV_LIMBO_ONLY");
    if (only != nullptr) record.open("/dev/null");

    int ran = 0, agreed = 0, skipped = 0, bounded = 0;
    std::set<std::string> seen;
    for (const auto& tc : cases.GetArray()) {
        const std::string id = tc["id"].GetString();
        if (only != nullptr && id != only) continue;
        bool supported = true;
        if (tc.HasMember("features") && tc["features"].IsArray())
            for (const auto& f : tc["features"].GetArray())
                supported = supported && kSupportedFeatures.count(f.GetString());
        if (!supported) {
            ++skipped;
            continue;
        }
        ++ran;
        seen.insert(id);
        int ok = 0;
        int32_t status = -1;
        r_vfy_work() = VfyWork();
        run(tc, &ok, &status);
        if (id.rfind("pathological::", 0) == 0 || id.rfind("cve::", 0) == 0) {
            ++bounded;
            const VfyWork& work = r_vfy_work();
            EXPECT_LE(work.signature_checks, kCaseSignatureChecks) << id;
            EXPECT_LE(work.store_hits, kCaseStoreHits) << id;
            EXPECT_LE(work.name_comparisons, kCaseNameComparisons) << id;
        }
        const bool want = std::string(tc["expected_result"].GetString()) == "SUCCESS";
        const bool agrees = (ok == 1) == want;
        agreed += agrees ? 1 : 0;
        if (!agrees && record.is_open())
            record << id << '\t' << tc["expected_result"].GetString() << '\t' << status << '\n';
        if (record.is_open()) continue;
        if (listed.reasons.count(id) != 0)
            EXPECT_FALSE(agrees) << id << " now agrees with the expected result: remove it from the list";
        else
            EXPECT_TRUE(agrees) << id << ": expected " << tc["expected_result"].GetString() << ", status " << status;
    }
    std::printf("x509-limbo: %d cases run, %d skipped for their features, %d agree\n", ran, skipped, agreed);
    EXPECT_GE(bounded, 14);
    if (record.is_open()) return;
    for (const auto& l : listed.reasons) EXPECT_TRUE(seen.count(l.first)) << "listed case not run: " << l.first;
    EXPECT_EQ(agreed, listed.pass_count);
    EXPECT_EQ(agreed + static_cast<int>(listed.reasons.size()), ran);
}

}  // namespace
}  // namespace limbo_suite
}  // namespace vfytest
