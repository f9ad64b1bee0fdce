// NIST PKITS and x509-limbo cases through a TLS handshake: the client's
// built-in chain check (no verify callback) judges the chain a server sends,
// and its verdict must be the path verification engine's on the same inputs
// followed by the TLS peer checks (key purpose) and, for an x509-limbo case, the check of
// its expected peer name (set as the connection's expected host), which in
// turn is the suites' expected result unless the path-verification tests list
// the case as a known difference.
//
// The suites publish no private keys for their end-entity certificates, so no
// TLS server can finish a handshake with them; the client's verdict falls
// when the Certificate message arrives, before anything is signed. The server
// side is therefore a flight written here (ServerHello and Certificate), fed
// to the client over memory channels: a rejected chain ends in the alert the
// verification status maps to, an accepted one leaves the client waiting for
// the server's key exchange.
//
// Every in-scope PKITS case runs (each with its initial policy inputs and
// CRLs), and from x509-limbo up to kPerFamily cases of each family whose
// features the engine supports, twice: the intermediates sent by the server,
// and the leaf alone with the intermediates in the client's store (the
// limbo test's own set-up).
#include <openssl/pem.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "r_bio.h"
#include "r_ssl.h"
#include "r_ssl_err.h"
#include "source/tlsk/ssl/ssl_clnt.h"
#include "source/tlsk/ssl/ssl_crt_verify.h"
#include "source/tlsk/ssl/ssl_host_check.h"
#include "source/tlsk/ssl/ssl_int.h"
#include "toolkit/verify/verify_fixture.h"

namespace {

using vfytest::Bytes;

const std::string kPkits = std::string(HALV_TESTDATA_DIR) + "/pkits/";
const std::string kLimbo = std::string(HALV_TESTDATA_DIR) + "/x509-limbo/";
constexpr const char* kPkitsTime = "20110415000000Z";
constexpr size_t kPerFamily = 60;
constexpr size_t kMaxRecord = 16384;
constexpr uint16_t kSuite = 0xC02B;  // ECDHE-ECDSA-AES128-GCM-SHA256: any offered suite will do
constexpr int kAccepted = -1;
constexpr int32_t kNotVerified =
    10;  // the TLS library's status of a chain no check accepted        // the client accepted the chain and waits for the key exchange

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) out.push_back(cur);
    if (!s.empty() && s.back() == sep) out.emplace_back();
    return out;
}

// The ids a path-verification test lists as known differences.
std::set<std::string> listed(const std::string& path) {
    std::set<std::string> out;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line))
        if (!line.empty() && line[0] != '#') out.insert(line.substr(0, line.find('\t')));
    return out;
}

void put8(Bytes& b, size_t v) { b.push_back(static_cast<unsigned char>(v)); }
void put16(Bytes& b, size_t v) {
    put8(b, v >> 8);
    put8(b, v);
}
void put24(Bytes& b, size_t v) {
    put8(b, v >> 16);
    put16(b, v);
}

Bytes handshake(int type, const Bytes& body) {
    Bytes m;
    put8(m, static_cast<size_t>(type));
    put24(m, body.size());
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// ServerHello and Certificate with the chain, in handshake records.
Bytes server_flight(const std::vector<Bytes>& chain) {
    Bytes sh;
    put16(sh, 0x0303);
    sh.insert(sh.end(), 32, 0x5a);
    put8(sh, 0);
    put16(sh, kSuite);
    put8(sh, 0);
    const Bytes ext = {0xff, 0x01, 0x00, 0x01, 0x00};  // renegotiation_info, empty
    put16(sh, ext.size());
    sh.insert(sh.end(), ext.begin(), ext.end());
    Bytes list;
    for (const Bytes& der : chain) {
        put24(list, der.size());
        list.insert(list.end(), der.begin(), der.end());
    }
    Bytes cert;
    put24(cert, list.size());
    cert.insert(cert.end(), list.begin(), list.end());
    Bytes hs = handshake(2, sh);
    const Bytes cm = handshake(11, cert);
    hs.insert(hs.end(), cm.begin(), cm.end());
    Bytes out;
    for (size_t off = 0; off < hs.size(); off += kMaxRecord) {
        const size_t n = std::min(kMaxRecord, hs.size() - off);
        put8(out, 22);
        put16(out, 0x0303);
        put16(out, n);
        out.insert(out.end(), hs.begin() + static_cast<long>(off), hs.begin() + static_cast<long>(off + n));
    }
    return out;
}

Bytes drain(R_BIO* b) {
    Bytes out;
    unsigned char buf[4096];
    for (int n; (n = R_BIO_read(b, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
    return out;
}

// The DER of every certificate (or CRL) of a PEM text.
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

// Dotted OID text to DER content octets.
Bytes oid_der(const std::string& dotted) {
    const std::vector<std::string> parts = split(dotted, '.');
    Bytes out;
    out.push_back(static_cast<unsigned char>(std::stoul(parts[0]) * 40 + std::stoul(parts[1])));
    for (size_t i = 2; i < parts.size(); ++i) {
        unsigned long v = std::stoul(parts[i]);
        Bytes tmp{static_cast<unsigned char>(v & 0x7f)};
        while (v >>= 7) tmp.insert(tmp.begin(), static_cast<unsigned char>(0x80 | (v & 0x7f)));
        out.insert(out.end(), tmp.begin(), tmp.end());
    }
    return out;
}

// One case: what the store holds, what the server sends, and the verification settings.
struct Case {
    std::string id;
    bool want_valid = false;
    bool known_difference = false;
    std::vector<Bytes> trusted, untrusted, crls;  // the store's contents
    std::vector<Bytes> sent;                      // leaf first
    uint32_t flags = R_VERIFY_FLAGS_DEFAULT;
    std::string time;
    int32_t depth = 0;  // 0: none
    std::vector<Bytes> policies;
    int32_t inputs[3] = {0, 0, 0};  // mapping inhibit, explicit policy, any-policy inhibit
    std::string host;               // the connection's expected host; empty: none
};

class TlsChainSample : public vfytest::VerifyTest {
protected:
    R_CERT* try_cert(const Bytes& der) {
        R_CERT* c = nullptr;
        unsigned int used = 0;
        if (R_CERT_from_binary(cctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(), &used,
                               &c) != 0 ||
            used != der.size()) {
            R_CERT_delete(c);
            return nullptr;
        }
        return c;
    }
    // Whether the client can take the leaf at all: it decodes and carries an RSA, DSA or EC key.
    bool usable_leaf(const Bytes& der) {
        R_CERT* c = try_cert(der);
        if (c == nullptr) return false;
        R_PKEY* key = nullptr;
        bool ok = R_CERT_get_info(c, R_CERT_INFO_PKEY, &key) == 0 && key != nullptr;
        int type = ok ? R_PKEY_get_type(key) : 0;
        R_CERT_delete(c);
        return type == R_PKEY_TYPE_RSA || type == R_PKEY_TYPE_DSA || type == R_PKEY_TYPE_ECC;
    }
    void fill(R_CERT_STORE_CTX* store, const Case& c) {
        auto add = [&](R_CERT* cert, R_CRL* crl, int32_t value) {
            R_STORE_SEARCH* s = nullptr;
            ASSERT_EQ(R_STORE_search_new(store, nullptr, &s), 0);
            if (cert != nullptr) {
                ASSERT_EQ(R_STORE_search_set_field(s, R_STORE_FIELD_CERT, cert), 0);
            }
            if (crl != nullptr) {
                ASSERT_EQ(R_STORE_search_set_field(s, R_STORE_FIELD_CRL, crl), 0);
            }
            ASSERT_EQ(R_STORE_search_set_field(s, R_STORE_FIELD_VALUE, &value), 0);
            ASSERT_EQ(R_STORE_search_add(s), 0);
            R_STORE_search_free(&s);
        };
        for (const Bytes& d : c.trusted)
            if (R_CERT* x = try_cert(d)) add(x, nullptr, R_STORE_VALUE_TRUSTED);
        for (const Bytes& d : c.untrusted)
            if (R_CERT* x = try_cert(d)) add(x, nullptr, 0);
        for (const Bytes& d : c.crls) {
            R_CRL* crl = nullptr;
            unsigned int used = 0;
            if (R_CRL_from_binary_ef(lib, nullptr, 0, static_cast<unsigned int>(d.size()), d.data(), &used, &crl) == 0)
                add(nullptr, crl, 0);
        }
    }
    void settings(R_VERIFY_CTX* v, const Case& c) {
        if (!c.time.empty()) {
            ASSERT_EQ(R_VERIFY_CTX_set_info(v, R_VERIFY_CTX_INFO_TIME, c.time.c_str()), 0);
        }
        if (c.depth > 0) {
            ASSERT_EQ(R_VERIFY_CTX_set_info(v, R_VERIFY_CTX_INFO_DEPTH, &c.depth), 0);
        }
    }

    // The engine, then the key purpose and expected host checks: the status of the run (kNotVerified when the
    // run itself failed).
    int32_t engine(const Case& c) {
        R_CERT_STORE_CTX* store = nullptr;
        EXPECT_EQ(R_CERT_STORE_CTX_new_ef(lib, nullptr, &store), 0);
        fill(store, c);
        R_VERIFY_CTX* v = nullptr;
        EXPECT_EQ(R_VERIFY_CTX_new(lib, nullptr, &v), 0);
        EXPECT_EQ(R_VERIFY_CTX_set_flags(v, c.flags), 0);
        settings(v, c);
        for (const Bytes& p : c.policies) {
            R_ITEM item = {static_cast<unsigned int>(p.size()), const_cast<unsigned char*>(p.data())};
            EXPECT_EQ(R_VERIFY_CTX_set_info(v, R_VERIFY_CTX_INFO_ADD_POLICY, &item), 0);
        }
        EXPECT_EQ(R_VERIFY_CTX_set_info(v, R_VERIFY_CTX_INFO_MAPPING_INHIBIT, &c.inputs[0]), 0);
        EXPECT_EQ(R_VERIFY_CTX_set_info(v, R_VERIFY_CTX_INFO_EXPLICIT_POLICY, &c.inputs[1]), 0);
        EXPECT_EQ(R_VERIFY_CTX_set_info(v, R_VERIFY_CTX_INFO_ANY_INHIBIT, &c.inputs[2]), 0);
        std::vector<R_CERT*> presented;
        for (const Bytes& d : c.sent) presented.push_back(try_cert(d));
        int32_t status = -1;
        bool all = true;
        for (R_CERT* p : presented) all = all && p != nullptr;
        if (all) {
            vfytest::Chain chain(v, presented, store);
            // A run that fails outright (as the name-constraint check does on names it cannot compare) leaves
            // the status where it was; the TLS check then keeps its own mark of an unverified chain.
            status = chain.build_rc == 0 && chain.result_rc == 0 ? chain.status() : kNotVerified;
            if (status == R_VERIFY_STATUS_OK) status = ssl_peer_chain_status(chain.st, SSL_PEER_SERVER);
            if (status == R_VERIFY_STATUS_OK && !c.host.empty() && !ssl_host_check(presented[0], c.host.c_str()))
                status = R_SSL_VERIFY_STATUS_HOST_MISMATCH;
        }
        for (R_CERT* p : presented) R_CERT_delete(p);
        R_VERIFY_CTX_free(v);
        R_CERT_STORE_CTX_free(store);
        return status;
    }

    // The client: the alert it answers the flight with (kAccepted: none, it waits) and the status it keeps.
    int handshake_alert(const Case& c, long* status) {
        R_SSL_CTX* ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        EXPECT_NE(ctx, nullptr);
        if (ctx == nullptr) return -2;
        R_SSL_CTX_set_verify_mode(ctx, R_SSL_VERIFY_PEER);
        fill(R_SSL_CTX_get_cert_store(ctx), c);
        for (const Bytes& p : c.policies) {
            R_ITEM item = {static_cast<unsigned int>(p.size()), const_cast<unsigned char*>(p.data())};
            EXPECT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_ADD_POLICY, &item), 0);
        }
        EXPECT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_MAPPING_INHIBIT, &c.inputs[0]), 0);
        EXPECT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_EXPLICIT_POLICY, &c.inputs[1]), 0);
        EXPECT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_ANY_POLICY_INHIBIT, &c.inputs[2]), 0);
        R_SSL_CTX_set_verify_depth(ctx, c.depth);
        R_SSL* s = R_SSL_new(ctx);
        EXPECT_NE(s, nullptr);
        if (s == nullptr) {
            R_SSL_CTX_free(ctx);
            return -2;
        }
        EXPECT_EQ(R_SSL_set_verify_flags(s, c.flags), 0);
        if (!c.host.empty()) {
            EXPECT_EQ(R_SSL_set_expected_host(s, c.host.c_str()), 0);
        }
        // The validation time is a setting of the connection's verification context.
        settings(s->verify_ctx, c);
        R_BIO* rb = R_BIO_new_mem();
        R_BIO* wb = R_BIO_new_mem();
        R_SSL_set_bio(s, rb, wb);
        R_SSL_set_connect_state(s);
        int ret = R_SSL_do_handshake(s);
        EXPECT_EQ(R_SSL_get_error(s, ret), R_SSL_ERROR_WANT_READ);
        drain(wb);
        const Bytes flight = server_flight(c.sent);
        R_BIO_write(rb, flight.data(), static_cast<int>(flight.size()));
        ret = R_SSL_do_handshake(s);
        int alert = -2;
        if (ret != 1 && R_SSL_get_error(s, ret) == R_SSL_ERROR_WANT_READ) {
            alert = kAccepted;
        } else {
            const Bytes out = drain(wb);
            if (out.size() >= 7 && out[0] == 21 && out[5] == 2) alert = out[6];
        }
        *status = R_SSL_get_verify_result(s);
        R_SSL_free(s);
        R_SSL_CTX_free(ctx);
        R_SSL_ERR_clear();
        return alert;
    }

    // Runs a case through both; counts it. The verdicts must match and follow the suite (or its listed
    // difference); a rejected chain ends in the alert its status maps to.
    void check(const Case& c) {
        SCOPED_TRACE(c.id);
        const int32_t direct = engine(c);
        long status = -1;
        const int alert = handshake_alert(c, &status);
        EXPECT_EQ(status, direct);
        EXPECT_EQ(alert, direct == R_VERIFY_STATUS_OK ? kAccepted : ssl_verify_alert(direct));
        const bool valid = alert == kAccepted;
        if (c.known_difference)
            EXPECT_NE(valid, c.want_valid);
        else
            EXPECT_EQ(valid, c.want_valid);
        ++ran;
        accepted += valid ? 1 : 0;
    }

    int ran = 0;
    int accepted = 0;
    std::set<std::string> families;
};

TEST_F(TlsChainSample, PkitsAndLimboVerdictsThroughAHandshakeMatchThePathVerification) {
    // PKITS: sections 4.1 to 4.16, the anchor and the case's CRLs in the store, the chain from the server.
    const std::set<std::string> pkits_listed = listed(kPkits + "expected_failures.tsv");
    // Valid paths the TLS peer checks refuse beyond path validation: an intermediate signed with DSA over SHA-1.
    const std::set<std::string> pkits_tls_refused = {"4.1.5"};
    const std::map<std::string, std::string> policy_oids = {{"anyPolicy", "2.5.29.32.0"},
                                                            {"NIST-test-policy-1", "2.16.840.1.101.3.2.1.48.1"},
                                                            {"NIST-test-policy-2", "2.16.840.1.101.3.2.1.48.2"},
                                                            {"NIST-test-policy-3", "2.16.840.1.101.3.2.1.48.3"},
                                                            {"NIST-test-policy-4", "2.16.840.1.101.3.2.1.48.4"},
                                                            {"NIST-test-policy-5", "2.16.840.1.101.3.2.1.48.5"},
                                                            {"NIST-test-policy-6", "2.16.840.1.101.3.2.1.48.6"}};
    std::ifstream rows(kPkits + "pkits_expected.tsv");
    std::string line;
    std::getline(rows, line);
    int pkits = 0;
    while (std::getline(rows, line)) {
        const std::vector<std::string> col = split(line, '\t');
        if (col.size() < 10) continue;
        const std::string section = col[0].substr(0, col[0].rfind('.') + 1);
        const int major = std::atoi(section.c_str() + 2);
        if (col[0].rfind("4.", 0) != 0 || major < 1 || major > 16) continue;
        Case c;
        c.id = "pkits::" + col[0];
        c.want_valid = col[2] == "valid";
        c.known_difference = pkits_listed.count(col[0]) != 0 || pkits_tls_refused.count(col[0]) != 0;
        c.trusted.push_back(read_file(kPkits + "certs/TrustAnchorRootCertificate.crt"));
        if (!col[5].empty() && col[5] != "-")
            for (const std::string& n : split(col[5], ',')) c.crls.push_back(read_file(kPkits + "crls/" + n));
        c.sent.push_back(read_file(kPkits + "certs/" + col[3]));
        if (!col[4].empty() && col[4] != "-") {
            const std::vector<std::string> inter = split(col[4], ',');
            for (auto it = inter.rbegin(); it != inter.rend(); ++it)
                c.sent.push_back(read_file(kPkits + "certs/" + *it));
        }
        if (!col[6].empty() && col[6] != "-")
            for (const std::string& p : split(col[6], ',')) c.policies.push_back(oid_der(policy_oids.at(p)));
        c.inputs[0] = col[8] == "true";
        c.inputs[1] = col[7] == "true";
        c.inputs[2] = col[9] == "true";
        c.flags = R_VERIFY_FLAGS_DEFAULT | R_VERIFY_FLAG_CRL | R_VERIFY_FLAG_POLICY;
        c.time = kPkitsTime;
        // A certificate the client cannot read ends the handshake before any verdict.
        bool readable = usable_leaf(c.sent[0]);
        for (size_t i = 1; readable && i < c.sent.size(); ++i) {
            R_CERT* x = try_cert(c.sent[i]);
            readable = x != nullptr;
            R_CERT_delete(x);
        }
        if (!readable) continue;
        check(c);
        families.insert("pkits " + section);
        ++pkits;
    }
    EXPECT_GT(pkits, 200);

    // x509-limbo: a sample of every family whose features the engine supports.
    std::string json;
    {
        FILE* p = popen(("xz -dc '" + kLimbo + "limbo.json.xz'").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[1 << 16];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) json.append(buf, n);
        ASSERT_EQ(pclose(p), 0);
    }
    rapidjson::Document doc;
    doc.Parse(json.data(), json.size());
    ASSERT_FALSE(doc.HasParseError());
    const std::set<std::string> supported = {"has-crl", "max-chain-depth", "name-constraint-dn",
                                             "has-policy-constraints", "denial-of-service"};
    const std::set<std::string> limbo_listed = listed(kLimbo + "expected_failures.tsv");
    std::map<std::string, size_t> taken;
    int limbo = 0;
    for (const auto& tc : doc["testcases"].GetArray()) {
        const std::string id = tc["id"].GetString();
        const std::string family = id.substr(0, id.find("::"));
        if (taken[family] >= kPerFamily) continue;
        bool ok = true;
        if (tc.HasMember("features") && tc["features"].IsArray())
            for (const auto& f : tc["features"].GetArray()) ok = ok && supported.count(f.GetString()) != 0;
        // Pathological inputs have their own bounded test; here the sample stays quick. A client judges server
        // chains only.
        if (!ok || family == "pathological" || std::string(tc["validation_kind"].GetString()) != "SERVER") continue;
        const std::vector<Bytes> leaf = pem_ders(tc["peer_certificate"].GetString(), false);
        if (leaf.size() != 1 || !usable_leaf(leaf[0])) continue;
        Case c;
        c.id = "limbo::" + id;
        c.want_valid = std::string(tc["expected_result"].GetString()) == "SUCCESS";
        c.known_difference = limbo_listed.count(id) != 0;
        for (const auto& pem : tc["trusted_certs"].GetArray())
            for (Bytes& d : pem_ders(pem.GetString(), false)) c.trusted.push_back(std::move(d));
        std::vector<Bytes> inter;
        for (const auto& pem : tc["untrusted_intermediates"].GetArray())
            for (Bytes& d : pem_ders(pem.GetString(), false)) inter.push_back(std::move(d));
        bool with_crls = false;
        if (tc.HasMember("crls") && tc["crls"].IsArray())
            for (const auto& pem : tc["crls"].GetArray())
                for (Bytes& d : pem_ders(pem.GetString(), true)) {
                    c.crls.push_back(std::move(d));
                    with_crls = true;
                }
        // the limbo test's flags: CRLs checked against the whole CRL profile
        c.flags = R_VERIFY_FLAGS_DEFAULT | (with_crls ? R_VERIFY_FLAG_CRL | R_VERIFY_FLAG_CRL_ALL : 0u);
        if (tc["validation_time"].IsString()) {
            // the limbo test's time text: digits of the RFC 3339 value
            std::string t;
            for (char ch : std::string(tc["validation_time"].GetString()).substr(0, 19))
                if (ch >= '0' && ch <= '9') t.push_back(ch);
            c.time = t + "Z";
        }
        if (tc.HasMember("max_chain_depth") && tc["max_chain_depth"].IsInt())
            c.depth = tc["max_chain_depth"].GetInt() + 2;
        const auto& peer = tc["expected_peer_name"];
        if (peer.IsObject() && std::string(peer["kind"].GetString()) != "RFC822") c.host = peer["value"].GetString();
        // As the limbo test runs it: the leaf alone, the intermediates in the store.
        c.sent = leaf;
        c.untrusted = inter;
        check(c);
        // The intermediates sent by the server instead: the engine's verdict on the same inputs.
        Case sent = c;
        sent.id += " (chain sent)";
        sent.untrusted.clear();
        sent.sent.insert(sent.sent.end(), inter.begin(), inter.end());
        {
            SCOPED_TRACE(sent.id);
            const int32_t direct = engine(sent);
            long status = -1;
            const int alert = handshake_alert(sent, &status);
            EXPECT_EQ(status, direct);
            EXPECT_EQ(alert, direct == R_VERIFY_STATUS_OK ? kAccepted : ssl_verify_alert(direct));
        }
        families.insert("limbo " + family);
        ++taken[family];
        ++limbo;
    }
    EXPECT_GT(limbo, 200);
    EXPECT_GE(ran, 260);
    EXPECT_GE(families.size(), 20u);
    EXPECT_GT(accepted, 40);
    EXPECT_GT(ran - accepted, 40);
    for (const auto& f : taken) std::printf("  %s: %zu\n", f.first.c_str(), f.second);
    std::printf("TLS chain sample: %d cases (%d PKITS, %d x509-limbo), %zu families, %d accepted\n", ran, pkits, limbo,
                families.size(), accepted);
}

}  // namespace
