// Differential test against OpenSSL's X509_verify_cert (strict X.509 mode):
// chains made from a fixed seed with one to three intermediates whose basic
// constraints, path lengths, key usage and version vary; both engines must
// reach the same verdict on every chain.
#include <openssl/x509_vfy.h>

#include <random>

#include "verify_fixture.h"

namespace vfytest {
namespace {

struct CaShape {
    int version;   // 1 or 3
    int bc;        // 0 absent, 1 cA TRUE, 2 cA FALSE
    int path_len;  // -1 none
    bool key_cert_sign;
    bool ku_present;
};

std::string describe(const std::vector<CaShape>& cas) {
    std::string s;
    for (const CaShape& c : cas)
        s += "[v" + std::to_string(c.version) + " bc" + std::to_string(c.bc) + " pl" + std::to_string(c.path_len) +
             (c.ku_present ? (c.key_cert_sign ? " ku+" : " ku-") : " noku") + "]";
    return s;
}

// OpenSSL's strict mode also holds CA certificates to the issuing profile (a CA certificate must carry keyUsage,
// a path length needs keyCertSign), which path validation does not ask for: those two findings are the listed
// differences, passed over here (and counted) so that OpenSSL goes on to its path validation verdict.
int g_profile_findings = 0;
int pass_profile_findings(int ok, X509_STORE_CTX* ctx) {
    const int err = X509_STORE_CTX_get_error(ctx);
    if (!ok && (err == X509_V_ERR_CA_CERT_MISSING_KEY_USAGE || err == X509_V_ERR_PATHLEN_WITHOUT_KU_KEY_CERT_SIGN)) {
        ++g_profile_findings;
        return 1;
    }
    return ok;
}

class OpenSslDiff : public VerifyTest {};

TEST_F(OpenSslDiff, SameVerdictsOnGeneratedChains) {
    std::mt19937 rng(50);
    const time_t when = 1893456000;  // 2030-01-01, the fixture's verification time
    int agreed = 0, valid = 0, listed = 0;
    const int kChains = 60;
    for (int n = 0; n < kChains; ++n) {
        const int depth = 1 + static_cast<int>(rng() % 3);
        std::vector<CaShape> cas;
        for (int i = 0; i < depth; ++i) {
            CaShape c{};
            c.version = rng() % 12 == 0 ? 1 : 3;
            const unsigned r = rng() % 12;
            c.bc = r < 10 ? 1 : (r < 11 ? 2 : 0);
            c.path_len = rng() % 3 == 0 ? static_cast<int>(rng() % 2) : -1;
            c.ku_present = rng() % 5 != 0;
            c.key_cert_sign = rng() % 8 != 0;
            cas.push_back(c);
        }
        // keys: root, cas (top first), leaf
        std::vector<EVP_PKEY*> keys;
        for (int i = 0; i < depth + 2; ++i) keys.push_back(new_key());
        std::vector<X509*> xs;  // root first
        X509* root_x = nullptr;
        make_cert({"CN=Root",
                   "CN=Root",
                   1,
                   3,
                   {{NID_basic_constraints, "critical,CA:TRUE"},
                    {NID_key_usage, "critical,keyCertSign,cRLSign"},
                    {NID_subject_key_identifier, "hash"}}},
                  keys[0], keys[0], nullptr, &root_x);
        xs.push_back(root_x);
        for (int i = 0; i < depth; ++i) {
            const CaShape& c = cas[static_cast<size_t>(i)];
            std::vector<std::pair<int, std::string>> ext;
            if (c.version == 3) {
                if (c.bc == 1)
                    ext.push_back({NID_basic_constraints, c.path_len >= 0
                                                              ? "critical,CA:TRUE,pathlen:" + std::to_string(c.path_len)
                                                              : std::string("critical,CA:TRUE")});
                if (c.bc == 2) ext.push_back({NID_basic_constraints, "critical,CA:FALSE"});
                if (c.ku_present)
                    ext.push_back({NID_key_usage, c.key_cert_sign ? "critical,keyCertSign,cRLSign"
                                                                  : "critical,digitalSignature,cRLSign"});
                ext.push_back({NID_subject_key_identifier, "hash"});
                if (i == 0 || cas[static_cast<size_t>(i - 1)].version == 3)
                    ext.push_back({NID_authority_key_identifier, "keyid:always"});
            }
            const std::string name = "CN=CA" + std::to_string(i);
            const std::string issuer = i == 0 ? "CN=Root" : "CN=CA" + std::to_string(i - 1);
            X509* x = nullptr;
            make_cert({name, issuer, 10 + i, c.version, ext}, keys[static_cast<size_t>(i + 1)],
                      keys[static_cast<size_t>(i)], xs.back(), &x);
            xs.push_back(x);
        }
        X509* leaf_x = nullptr;
        std::vector<std::pair<int, std::string>> leaf_ext{{NID_subject_key_identifier, "hash"}};
        if (cas.back().version == 3) leaf_ext.push_back({NID_authority_key_identifier, "keyid:always"});
        make_cert({"CN=Leaf", "CN=CA" + std::to_string(depth - 1), 99, 3, leaf_ext}, keys.back(),
                  keys[static_cast<size_t>(depth)], xs.back(), &leaf_x);
        // OpenSSL
        X509_STORE* st = X509_STORE_new();
        X509_STORE_add_cert(st, xs[0]);
        STACK_OF(X509)* untrusted = sk_X509_new_null();
        for (size_t i = 1; i < xs.size(); ++i) sk_X509_push(untrusted, xs[i]);
        X509_STORE_CTX* sctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(sctx, st, leaf_x, untrusted);
        X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(sctx), when);
        X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(sctx), X509_V_FLAG_X509_STRICT);
        X509_STORE_CTX_set_verify_cb(sctx, pass_profile_findings);
        const int findings_before = g_profile_findings;
        const bool theirs = X509_verify_cert(sctx) == 1;
        const int err = X509_STORE_CTX_get_error(sctx);
        // ours
        R_CERT_STORE_CTX* store = new_store();
        store_add(store, cert(der_of(xs[0])), nullptr, R_STORE_VALUE_TRUSTED);
        std::vector<R_CERT*> presented{cert(der_of(leaf_x))};
        for (size_t i = xs.size() - 1; i >= 1; --i) presented.push_back(cert(der_of(xs[i])));
        int32_t status = -1;
        bool ours = false;
        {
            Chain r(vctx, presented, store);
            ours = r.ok == 1;
            status = r.status();
        }
        listed += g_profile_findings > findings_before ? 1 : 0;
        EXPECT_EQ(ours, theirs) << "chain " << n << " " << describe(cas) << ": our status " << status << ", OpenSSL "
                                << X509_verify_cert_error_string(err);
        agreed += ours == theirs ? 1 : 0;
        valid += theirs ? 1 : 0;
        X509_STORE_CTX_free(sctx);
        sk_X509_free(untrusted);
        X509_STORE_free(st);
        for (X509* x : xs) X509_free(x);
        X509_free(leaf_x);
        for (EVP_PKEY* k : keys) EVP_PKEY_free(k);
    }
    // the generator must give both outcomes often enough to mean something
    EXPECT_GT(valid, kChains / 5);
    EXPECT_LT(valid, kChains * 4 / 5);
    EXPECT_LT(listed, kChains / 4);
    std::printf("differential: %d of %d chains agree, %d valid, %d listed differences\n", agreed, kChains, valid,
                listed);
}

}  // namespace
}  // namespace vfytest
