// Our client's built-in chain check (no verify callback) against the openssl
// tool's server sending its chain with -cert_chain and a stapled response
// with -status_file. The certificates, CRLs and OCSP responses are made with
// OpenSSL's library; the client's store holds the trust anchor (and, where a
// case says so, an intermediate or CRLs). Each case ends in the verification
// status the client keeps and the alert the server reports receiving.

// The library's internal header first: OpenSSL's headers then define their own SSLerr without a warning.
#include "source/tlsk/ssl/ssl_rec.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "r_cert.h"
#include "r_crl.h"
#include "r_lib_ctx.h"
#include "r_mem.h"
#include "r_pkey.h"
#include "r_res.h"
#include "r_ssl.h"
#include "r_ssl_err.h"
#include "r_state.h"
#include "r_store.h"
#include "r_verify.h"
#include "server_process.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext_status_req.h"

namespace tls_client_test {
namespace {

using Bytes = std::vector<unsigned char>;
constexpr long kDay = 86400;

struct Key {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    ~Key() { EVP_PKEY_free(k); }
};

struct Cert {
    X509* x = nullptr;
    ~Cert() { X509_free(x); }
    Bytes der() const {
        unsigned char* p = nullptr;
        int n = i2d_X509(x, &p);
        Bytes out(p, p + n);
        OPENSSL_free(p);
        return out;
    }
};

// A certificate for key with serial, valid from now + from to now + to seconds, signed by issuer (null: itself).
void make_cert(Cert* out, const std::string& cn, EVP_PKEY* key, long serial, long from, long to, const Cert* issuer,
               EVP_PKEY* issuer_key, const std::vector<std::pair<int, std::string>>& ext,
               const EVP_MD* md = EVP_sha256()) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_subject_name(x, n);
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer->x) : n);
    X509_NAME_free(n);
    X509_gmtime_adj(X509_getm_notBefore(x), from);
    X509_gmtime_adj(X509_getm_notAfter(x), to);
    X509_set_pubkey(x, key);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer != nullptr ? issuer->x : x, x, nullptr, nullptr, 0);
    for (const auto& e : ext) {
        X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, &v3, e.first, e.second.c_str());
        EXPECT_NE(ex, nullptr) << e.second;
        if (ex != nullptr) {
            X509_add_ext(x, ex, -1);
            X509_EXTENSION_free(ex);
        }
    }
    X509_sign(x, issuer_key, md);
    out->x = x;
}

Bytes make_crl(const Cert& issuer, EVP_PKEY* key, const std::vector<long>& revoked) {
    X509_CRL* crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer.x));
    ASN1_TIME* t = X509_gmtime_adj(nullptr, -kDay);
    X509_CRL_set1_lastUpdate(crl, t);
    X509_gmtime_adj(t, kDay);
    X509_CRL_set1_nextUpdate(crl, t);
    for (long serial : revoked) {
        X509_REVOKED* r = X509_REVOKED_new();
        ASN1_INTEGER* i = ASN1_INTEGER_new();
        ASN1_INTEGER_set(i, serial);
        X509_REVOKED_set_serialNumber(r, i);
        X509_gmtime_adj(t, -kDay);
        X509_REVOKED_set_revocationDate(r, t);
        X509_CRL_add0_revoked(crl, r);
        ASN1_INTEGER_free(i);
    }
    X509_CRL_sort(crl);
    X509_CRL_sign(crl, key, EVP_sha256());
    unsigned char* p = nullptr;
    int n = i2d_X509_CRL(crl, &p);
    Bytes out(p, p + n);
    OPENSSL_free(p);
    ASN1_TIME_free(t);
    X509_CRL_free(crl);
    return out;
}

// A stapled response.
struct Staple {
    int status = V_OCSP_CERTSTATUS_GOOD;
    long this_update = -120;  // seconds from now
    bool has_next = true;
    long next_update = 3600;
    bool other_serial = false;  // a CertID of another certificate
    const Cert* signer = nullptr;
    EVP_PKEY* signer_key = nullptr;
    bool carry_signer = true;    // the signer's certificate goes into the response
    const Cert* also = nullptr;  // and this one beside it
    bool by_key = false;         // the responder is named by its key hash
};

Bytes make_staple(const Staple& st, const Cert& leaf, const Cert& issuer) {
    ASN1_INTEGER* serial = ASN1_INTEGER_dup(X509_get0_serialNumber(leaf.x));
    if (st.other_serial) ASN1_INTEGER_set(serial, 999);
    OCSP_CERTID* id =
        OCSP_cert_id_new(EVP_sha1(), X509_get_subject_name(issuer.x), X509_get0_pubkey_bitstr(issuer.x), serial);
    ASN1_INTEGER_free(serial);
    OCSP_BASICRESP* bs = OCSP_BASICRESP_new();
    ASN1_TIME* this_up = X509_gmtime_adj(nullptr, st.this_update);
    ASN1_TIME* next_up = st.has_next ? X509_gmtime_adj(nullptr, st.next_update) : nullptr;
    ASN1_TIME* rev = X509_gmtime_adj(nullptr, -kDay);
    OCSP_basic_add1_status(bs, id, st.status,
                           st.status == V_OCSP_CERTSTATUS_REVOKED ? OCSP_REVOKED_STATUS_KEYCOMPROMISE : 0,
                           st.status == V_OCSP_CERTSTATUS_REVOKED ? rev : nullptr, this_up, next_up);
    STACK_OF(X509)* extra = sk_X509_new_null();
    if (st.also != nullptr) sk_X509_push(extra, st.also->x);
    unsigned long flags = OCSP_NOCERTS;
    if (st.carry_signer) flags = 0;
    if (st.by_key) flags |= OCSP_RESPID_KEY;
    OCSP_basic_sign(bs, st.signer->x, st.signer_key, EVP_sha256(), extra, flags);
    OCSP_RESPONSE* resp = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, bs);
    unsigned char* p = nullptr;
    int n = i2d_OCSP_RESPONSE(resp, &p);
    Bytes out(p, p + n);
    OPENSSL_free(p);
    OCSP_RESPONSE_free(resp);
    sk_X509_free(extra);
    ASN1_TIME_free(this_up);
    ASN1_TIME_free(next_up);
    ASN1_TIME_free(rev);
    OCSP_BASICRESP_free(bs);
    OCSP_CERTID_free(id);
    return out;
}

bool write_file(const std::string& path, const Bytes& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

bool write_pem(const std::string& path, const std::vector<const Cert*>& certs) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = true;
    for (const Cert* c : certs) ok = ok && PEM_write_X509(f, c->x) == 1;
    return std::fclose(f) == 0 && ok;
}

bool write_key(const std::string& path, EVP_PKEY* k) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(f) == 0 && ok;
}

// A status_request payload naming cert's subject as its one trusted responder (byName).
Bytes naming(const Cert& cert) {
    unsigned char* der = nullptr;
    int n = i2d_X509_NAME(X509_get_subject_name(cert.x), &der);
    Bytes id = {0xA1, static_cast<unsigned char>(n)};  // the test names are short
    id.insert(id.end(), der, der + n);
    OPENSSL_free(der);
    Bytes p = {1, static_cast<unsigned char>((id.size() + 2) >> 8), static_cast<unsigned char>(id.size() + 2),
               static_cast<unsigned char>(id.size() >> 8), static_cast<unsigned char>(id.size())};
    p.insert(p.end(), id.begin(), id.end());
    p.push_back(0);
    p.push_back(0);
    return p;
}

// The alert number the server reports receiving (-1: none).
int alert_in_log(const std::string& log) {
    const std::string mark = "alert number ";
    size_t at = log.find(mark);
    if (at == std::string::npos) return -1;
    return std::atoi(log.c_str() + at + mark.size());
}

// Whether the calling thread's error queue holds reason (library 20).
bool queue_has(int reason) {
    bool found = false;
    for (uint32_t e; (e = R_SSL_ERR_peek(1, nullptr, nullptr, nullptr, nullptr)) != 0;)
        found = found || (R_ERR_GET_LIB(e) == R_ERR_LIB_SSL && static_cast<int>(R_ERR_GET_REASON(e)) == reason);
    return found;
}

// The test PKI: root -> intermediate -> leaf, an expired leaf, a revoked leaf, a delegated OCSP responder and a
// stranger root, all with P-256 keys, written to a private folder.
struct Pki {
    Key root_key, int_key, leaf_key, responder_key, other_key;
    Cert root, inter, leaf, expired, revoked, responder, plain_signer, other_root;
    Cert named, broad;  // leaves with subjectAltName: names, a wildcard and addresses; a "*.example" wildcard
    // An intermediate permitted DNS:example.com only and two leaves without subjectAltName under it, one named
    // outside by its common name; leaves limited by extendedKeyUsage; an intermediate limited to emailProtection
    // and a leaf under it.
    Cert bank_ca, bank, bank_ok, email, client_eku, server_eku, any_eku, email_ca, under_email_ca;
    // A leaf that may sign certificates without being a CA; an intermediate signed over SHA-1 and a leaf under
    // it; a leaf signed over SHA-1; intermediates with a non-critical and a critical policyConstraints, a leaf
    // under each.
    Cert certsign_leaf, sha1_ca, under_sha1_ca, sha1_leaf, pc_ca, under_pc_ca, pc_critical_ca, under_pc_critical_ca;
    std::string dir;
    bool ok = false;
    Pki() {
        char tmpl[] = "/tmp/halv-builtin-verify-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir = tmpl;
        const std::vector<std::pair<int, std::string>> ca = {{NID_basic_constraints, "critical,CA:TRUE"},
                                                             {NID_key_usage, "critical,keyCertSign,cRLSign"}};
        const std::vector<std::pair<int, std::string>> ee = {{NID_basic_constraints, "critical,CA:FALSE"},
                                                             {NID_key_usage, "critical,digitalSignature"}};
        make_cert(&root, "Test Root", root_key.k, 1, -kDay, 30 * kDay, nullptr, root_key.k, ca);
        make_cert(&other_root, "Test Root", other_key.k, 1, -kDay, 30 * kDay, nullptr, other_key.k, ca);
        make_cert(&inter, "Test Intermediate", int_key.k, 2, -kDay, 30 * kDay, &root, root_key.k, ca);
        make_cert(&leaf, "localhost", leaf_key.k, 10, -kDay, 30 * kDay, &inter, int_key.k, ee);
        make_cert(&expired, "localhost", leaf_key.k, 11, -30 * kDay, -kDay, &inter, int_key.k, ee);
        make_cert(&revoked, "localhost", leaf_key.k, 12, -kDay, 30 * kDay, &inter, int_key.k, ee);
        auto responder_ext = ee;
        responder_ext.push_back({NID_ext_key_usage, "OCSPSigning"});
        make_cert(&responder, "Test Responder", responder_key.k, 20, -kDay, 30 * kDay, &inter, int_key.k,
                  responder_ext);
        make_cert(&plain_signer, "Test Signer", responder_key.k, 21, -kDay, 30 * kDay, &inter, int_key.k, ee);
        auto named_ext = ee;
        named_ext.push_back(
            {NID_subject_alt_name, "DNS:host.example,DNS:*.wild.example,IP:127.0.0.1,IP:::1,email:a@host.example"});
        make_cert(&named, "other.example", leaf_key.k, 13, -kDay, 30 * kDay, &inter, int_key.k, named_ext);
        auto broad_ext = ee;
        broad_ext.push_back({NID_subject_alt_name, "DNS:*.example"});
        make_cert(&broad, "a.example", leaf_key.k, 14, -kDay, 30 * kDay, &inter, int_key.k, broad_ext);
        auto constrained = ca;
        constrained.push_back({NID_name_constraints, "critical,permitted;DNS:example.com"});
        make_cert(&bank_ca, "Constrained Intermediate", int_key.k, 3, -kDay, 30 * kDay, &root, root_key.k, constrained);
        make_cert(&bank, "www.bank.test", leaf_key.k, 15, -kDay, 30 * kDay, &bank_ca, int_key.k, ee);
        make_cert(&bank_ok, "www.example.com", leaf_key.k, 16, -kDay, 30 * kDay, &bank_ca, int_key.k, ee);
        auto with_eku = [&ee](const char* eku) {
            auto e = ee;
            e.push_back({NID_subject_alt_name, "DNS:host.example"});
            e.push_back({NID_ext_key_usage, eku});
            return e;
        };
        make_cert(&email, "email", leaf_key.k, 17, -kDay, 30 * kDay, &inter, int_key.k, with_eku("emailProtection"));
        make_cert(&client_eku, "client", leaf_key.k, 18, -kDay, 30 * kDay, &inter, int_key.k, with_eku("clientAuth"));
        make_cert(&server_eku, "server", leaf_key.k, 19, -kDay, 30 * kDay, &inter, int_key.k,
                  with_eku("clientAuth,serverAuth"));
        make_cert(&any_eku, "any", leaf_key.k, 22, -kDay, 30 * kDay, &inter, int_key.k,
                  with_eku("anyExtendedKeyUsage"));
        auto email_ca_ext = ca;
        email_ca_ext.push_back({NID_ext_key_usage, "emailProtection"});
        make_cert(&email_ca, "Mail Intermediate", int_key.k, 4, -kDay, 30 * kDay, &root, root_key.k, email_ca_ext);
        auto host_ee = ee;
        host_ee.push_back({NID_subject_alt_name, "DNS:host.example"});
        make_cert(&under_email_ca, "under mail", leaf_key.k, 23, -kDay, 30 * kDay, &email_ca, int_key.k, host_ee);
        auto certsign_ext = ca;
        certsign_ext[0].second = "critical,CA:FALSE";
        certsign_ext[1].second = "critical,digitalSignature,keyCertSign";
        certsign_ext.push_back({NID_subject_alt_name, "DNS:host.example"});
        make_cert(&certsign_leaf, "signs", leaf_key.k, 24, -kDay, 30 * kDay, &inter, int_key.k, certsign_ext);
        make_cert(&sha1_ca, "Legacy Intermediate", int_key.k, 5, -kDay, 30 * kDay, &root, root_key.k, ca, EVP_sha1());
        make_cert(&under_sha1_ca, "under legacy", leaf_key.k, 25, -kDay, 30 * kDay, &sha1_ca, int_key.k, host_ee);
        make_cert(&sha1_leaf, "legacy leaf", leaf_key.k, 26, -kDay, 30 * kDay, &inter, int_key.k, host_ee, EVP_sha1());
        auto pc_ext = ca;
        pc_ext.push_back({NID_policy_constraints, "inhibitPolicyMapping:0"});
        make_cert(&pc_ca, "Loose Policy Intermediate", int_key.k, 6, -kDay, 30 * kDay, &root, root_key.k, pc_ext);
        make_cert(&under_pc_ca, "under loose", leaf_key.k, 27, -kDay, 30 * kDay, &pc_ca, int_key.k, host_ee);
        pc_ext.back().second = "critical,inhibitPolicyMapping:0";
        make_cert(&pc_critical_ca, "Policy Intermediate", int_key.k, 7, -kDay, 30 * kDay, &root, root_key.k, pc_ext);
        make_cert(&under_pc_critical_ca, "under policy", leaf_key.k, 28, -kDay, 30 * kDay, &pc_critical_ca, int_key.k,
                  host_ee);
        ok = write_pem(path("certsign_leaf.crt"), {&certsign_leaf}) && write_pem(path("sha1_ca.crt"), {&sha1_ca}) &&
             write_pem(path("under_sha1_ca.crt"), {&under_sha1_ca}) && write_pem(path("sha1_leaf.crt"), {&sha1_leaf}) &&
             write_pem(path("pc_ca.crt"), {&pc_ca}) && write_pem(path("under_pc_ca.crt"), {&under_pc_ca}) &&
             write_pem(path("pc_critical_ca.crt"), {&pc_critical_ca}) &&
             write_pem(path("under_pc_critical_ca.crt"), {&under_pc_critical_ca}) &&
             write_pem(path("bank_ca.crt"), {&bank_ca}) && write_pem(path("bank.crt"), {&bank}) &&
             write_pem(path("bank_ok.crt"), {&bank_ok}) && write_pem(path("email.crt"), {&email}) &&
             write_pem(path("client_eku.crt"), {&client_eku}) && write_pem(path("server_eku.crt"), {&server_eku}) &&
             write_pem(path("any_eku.crt"), {&any_eku}) && write_pem(path("email_ca.crt"), {&email_ca}) &&
             write_pem(path("under_email_ca.crt"), {&under_email_ca}) && write_pem(path("root.crt"), {&root}) &&
             write_pem(path("named.crt"), {&named}) && write_pem(path("broad.crt"), {&broad}) &&
             write_key(path("leaf.key"), leaf_key.k) && write_pem(path("leaf.crt"), {&leaf}) &&
             write_pem(path("expired.crt"), {&expired}) && write_pem(path("revoked.crt"), {&revoked}) &&
             write_pem(path("inter.crt"), {&inter}) && write_pem(path("inter_root.crt"), {&inter, &root});
    }
    ~Pki() {
        if (!dir.empty()) run("rm -rf " + dir);
    }
    std::string path(const char* name) const { return dir + "/" + name; }
};

const Pki& pki() {
    static Pki p;
    return p;
}

class BuiltinVerify : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pki().ok);
        ASSERT_EQ(R_STATE_init_defaults(), 0);
        ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib), 0);
        ASSERT_EQ(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()), 0);
        ASSERT_EQ(R_CERT_CTX_new(lib, 0, 0, &cctx), 0);
        R_SSL_library_init();
        R_SSL_ERR_clear();
        ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        ASSERT_NE(ctx, nullptr);
        R_SSL_CTX_set_verify_mode(ctx, R_SSL_VERIFY_PEER);
        ASSERT_NE(R_SSL_CTX_get_cert_store(ctx), nullptr);
    }
    void TearDown() override {
        R_SSL_CTX_free(ctx);
        R_CERT_CTX_delete(cctx);
        R_SSL_ERR_clear();
        R_LIB_CTX_delete(lib);
    }

    // Puts a certificate (and a CRL beside it) into the context's store with a record value.
    void store_add(const Cert* c, const Bytes* crl_der, int32_t value) {
        R_STORE_SEARCH* s = nullptr;
        ASSERT_EQ(R_STORE_search_new(R_SSL_CTX_get_cert_store(ctx), nullptr, &s), 0);
        if (c != nullptr) {
            Bytes der = c->der();
            R_CERT* cert = nullptr;
            unsigned int used = 0;
            ASSERT_EQ(R_CERT_from_binary(cctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(),
                                         &used, &cert),
                      0);
            ASSERT_EQ(R_STORE_search_set_field(s, R_STORE_FIELD_CERT, cert), 0);
        }
        if (crl_der != nullptr) {
            R_CRL* crl = nullptr;
            unsigned int used = 0;
            ASSERT_EQ(R_CRL_from_binary_ef(lib, nullptr, 0, static_cast<unsigned int>(crl_der->size()), crl_der->data(),
                                           &used, &crl),
                      0);
            ASSERT_EQ(R_STORE_search_set_field(s, R_STORE_FIELD_CRL, crl), 0);
        }
        ASSERT_EQ(R_STORE_search_set_field(s, R_STORE_FIELD_VALUE, &value), 0);
        ASSERT_EQ(R_STORE_search_add(s), 0);
        R_STORE_search_free(&s);
    }

    struct Outcome {
        int handshake = 0;
        long status = -1;
        int alert = -1;  // as the server saw it
    };

    // One handshake against s_server with the server certificate file, its chain file and extra options; with
    // status_payload the client offers status_request. *reason_seen tells whether reason was queued.
    // Makes the leaf (signed by the intermediate) the client's own certificate.
    void use_leaf_as_own() {
        PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pki().leaf_key.k);
        unsigned char* kd = nullptr;
        int kn = i2d_PKCS8_PRIV_KEY_INFO(p8, &kd);
        PKCS8_PRIV_KEY_INFO_free(p8);
        ASSERT_GT(kn, 0);
        R_PKEY_CTX* pctx = nullptr;
        R_PKEY* key = nullptr;
        unsigned int used = 0;
        ASSERT_EQ(R_PKEY_CTX_new_ef(lib, nullptr, &pctx), 0);
        EXPECT_EQ(
            R_PKEY_from_binary_ef(pctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(kn), kd, &used, &key),
            0);
        OPENSSL_clear_free(kd, static_cast<size_t>(kn));
        const Bytes der = pki().leaf.der();
        R_CERT* cert = nullptr;
        EXPECT_EQ(R_CERT_from_binary(cctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(),
                                     &used, &cert),
                  0);
        EXPECT_EQ(R_SSL_CTX_use_certificate(ctx, cert), 1);
        EXPECT_EQ(R_SSL_CTX_use_privatekey(ctx, key), 1);
        R_CERT_delete(cert);
        R_PKEY_delete(&key);
        R_PKEY_CTX_delete(&pctx);
    }

    Outcome connect(const std::string& cert, const std::string& chain, const std::vector<std::string>& extra,
                    const Bytes* status_payload = nullptr, int reason = 0, bool* reason_seen = nullptr) {
        std::vector<std::string> args = {"-www"};
        if (!chain.empty()) args.insert(args.end(), {"-cert_chain", chain});
        args.insert(args.end(), extra.begin(), extra.end());
        Server server(cert, pki().path("leaf.key"), args);
        Outcome o;
        int fd = server.connect_fd();
        EXPECT_GE(fd, 0);
        if (fd < 0) return o;
        R_SSL* s = R_SSL_new(ctx);
        EXPECT_NE(s, nullptr);
        if (s == nullptr) return o;
        EXPECT_EQ(R_SSL_set_fd(s, fd), 1);
        R_SSL_set_connect_state(s);
        EXPECT_EQ(R_SSL_set_expected_host(s, expected_host), 0);
        if (status_payload != nullptr) {
            TLS_EXT* e = nullptr;
            EXPECT_EQ(tls_ext_status_req_new(status_payload->data(), status_payload->size(), nullptr, &e), 0);
            EXPECT_EQ(R_SSL_set_info(s, R_SSL_INFO_ADD_EXT, e), 0);
        }
        o.handshake = R_SSL_do_handshake(s);
        o.status = R_SSL_get_verify_result(s);
        if (reason_seen != nullptr) *reason_seen = queue_has(reason);
        R_SSL_ERR_clear();
        R_SSL_free(s);
        std::string log = server.finish();
        o.alert = alert_in_log(log);
        last_log = log;
        return o;
    }

    R_LIB_CTX* lib = nullptr;
    R_CERT_CTX* cctx = nullptr;
    R_SSL_CTX* ctx = nullptr;
    std::string last_log;                 // the server's output of the last connect
    const char* expected_host = nullptr;  // the name the client expects the server's leaf to carry (null: none)
};

TEST_F(BuiltinVerify, ChainsFromTheServerEndInTheirStatusAndAlert) {
    const Pki& p = pki();
    const Bytes root_crl = make_crl(p.root, p.root_key.k, {});
    const Bytes int_crl = make_crl(p.inter, p.int_key.k, {12});
    struct Case {
        const char* name;
        const char* cert;
        const char* chain;  // "" sends the leaf alone
        bool anchor;        // the store holds the root as a trust anchor
        bool other_anchor;  // it holds a stranger root of the same name instead
        bool inter_in_store;
        bool crls;
        long status;
        int alert;  // -1: the handshake succeeds
    };
    const Case cases[] = {
        {"good chain", "leaf.crt", "inter.crt", true, false, false, false, 0, -1},
        {"good chain with its root", "leaf.crt", "inter_root.crt", true, false, false, false, 0, -1},
        {"expired leaf", "expired.crt", "inter.crt", true, false, false, false, R_VERIFY_STATUS_EXPIRED, 45},
        {"no anchor: issuer not found", "leaf.crt", "inter.crt", false, false, false, false, R_VERIFY_STATUS_NO_ISSUER,
         48},
        {"root sent but not trusted", "leaf.crt", "inter_root.crt", false, false, false, false,
         R_VERIFY_STATUS_UNTRUSTED_ROOT, 48},
        {"anchor of the same name but another key", "leaf.crt", "inter.crt", false, true, false, false,
         R_VERIFY_STATUS_SIGNATURE, 51},
        {"missing intermediate the store cannot supply", "leaf.crt", "", true, false, false, false,
         R_VERIFY_STATUS_NO_ISSUER, 48},
        {"missing intermediate completed from the store", "leaf.crt", "", true, false, true, false, 0, -1},
        {"CRL: good leaf", "leaf.crt", "inter.crt", true, false, false, true, 0, -1},
        {"CRL: revoked leaf", "revoked.crt", "inter.crt", true, false, false, true, R_VERIFY_STATUS_REVOKED, 44},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        R_SSL_CTX_free(ctx);
        ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        ASSERT_NE(ctx, nullptr);
        R_SSL_CTX_set_verify_mode(ctx, R_SSL_VERIFY_PEER);
        uint32_t flags = R_VERIFY_FLAGS_DEFAULT | (c.crls ? R_VERIFY_FLAG_CRL : 0u);
        ASSERT_EQ(R_SSL_CTX_set_verify_flags(ctx, flags), 0);
        if (c.anchor) store_add(&p.root, c.crls ? &root_crl : nullptr, R_STORE_VALUE_TRUSTED);
        if (c.other_anchor) store_add(&p.other_root, nullptr, R_STORE_VALUE_TRUSTED);
        if (c.inter_in_store || c.crls) store_add(&p.inter, c.crls ? &int_crl : nullptr, 0);
        std::string chain = *c.chain ? p.path(c.chain) : "";
        Outcome o = connect(p.path(c.cert), chain, {});
        EXPECT_EQ(o.status, c.status);
        if (c.alert < 0) {
            EXPECT_EQ(o.handshake, 1);
            EXPECT_EQ(o.alert, -1);
        } else {
            EXPECT_NE(o.handshake, 1);
            EXPECT_EQ(o.alert, c.alert);
        }
    }
}

TEST_F(BuiltinVerify, StapledResponsesAreCheckedAgainstTheServerCertificate) {
    const Pki& p = pki();
    const Bytes offer = {1, 0, 0, 0, 0};
    struct Case {
        const char* name;
        Staple st;
        const char* cert;
        bool offer;
        bool inter_in_store;  // the intermediate is in the client's store (untrusted)
        bool signer_trusted;  // the signer is a trust anchor of the store
        bool list_signer;     // the client's status_request names the signer
        int reason;           // queued by the check (0: none expected)
        long status;
        int alert;
    };
    auto by_issuer = [&p](Staple s) {
        s.signer = &p.inter;
        s.signer_key = p.int_key.k;
        return s;
    };
    Staple good = by_issuer(Staple());
    Staple revoked = good;
    revoked.status = V_OCSP_CERTSTATUS_REVOKED;
    Staple wrong_id = good;
    wrong_id.other_serial = true;
    Staple stale = good;
    stale.this_update = -2 * 3600;
    stale.next_update = -3600;
    Staple old_no_next = good;
    old_no_next.has_next = false;
    old_no_next.this_update = -61;
    Staple future = good;
    future.this_update = 3600;
    Staple bare = good;  // signed by the issuing CA, no certificate carried
    bare.carry_signer = false;
    Staple delegated = good;
    delegated.signer = &p.responder;
    delegated.signer_key = p.responder_key.k;
    Staple delegated_with_issuer = delegated;
    delegated_with_issuer.also = &p.inter;
    Staple delegated_by_key = delegated_with_issuer;
    delegated_by_key.by_key = true;
    Staple not_delegated = delegated_with_issuer;
    not_delegated.signer = &p.plain_signer;
    Staple no_certs = not_delegated;
    no_certs.carry_signer = false;
    no_certs.also = nullptr;
    const Case cases[] = {
        {"good", good, "leaf.crt", true, false, false, false, 0, 0, -1},
        {"not asked for: not sent, chain checked alone", revoked, "leaf.crt", false, false, false, false, 0, 0, -1},
        {"revoked", revoked, "leaf.crt", true, false, false, false, R_SSL_R_OCSP_RESPONSE_CERTIFICATE_STATUS_IS_REVOKED,
         R_VERIFY_STATUS_OCSP_RESPONSE, 113},
        {"unknown",
         [&] {
             Staple s = good;
             s.status = V_OCSP_CERTSTATUS_UNKNOWN;
             return s;
         }(),
         "leaf.crt", true, false, false, false, R_SSL_R_OCSP_RESPONSE_CERTIFICATE_STATUS_IS_UNKNOWN,
         R_VERIFY_STATUS_OCSP_RESPONSE, 113},
        {"wrong CertID", wrong_id, "leaf.crt", true, false, false, false,
         R_SSL_R_OCSP_RESPONSE_NOT_THE_SERVER_CERTIFICATE, R_VERIFY_STATUS_OCSP_RESPONSE, 113},
        {"about another certificate", good, "revoked.crt", true, false, false, false,
         R_SSL_R_OCSP_RESPONSE_NOT_THE_SERVER_CERTIFICATE, R_VERIFY_STATUS_OCSP_RESPONSE, 113},
        {"stale: next update passed", stale, "leaf.crt", true, false, false, false,
         R_SSL_R_OCSP_RESPONSE_NEXT_UPDATE_TIME_IN_THE_PAST, R_VERIFY_STATUS_OCSP_RESPONSE, 113},
        {"no next update, 61 s old", old_no_next, "leaf.crt", true, false, false, false,
         R_SSL_R_OCSP_RESPONSE_THIS_UPDATE_TIME_IS_TOO_LONG_AGO, R_VERIFY_STATUS_OCSP_RESPONSE, 113},
        {"this update in the future", future, "leaf.crt", true, false, false, false,
         R_SSL_R_OCSP_RESPONSE_THIS_UPDATE_TIME_IN_THE_FUTURE, R_VERIFY_STATUS_OCSP_RESPONSE, 113},
        {"issuer signs, carries nothing, found in the store", bare, "leaf.crt", true, true, false, false, 0, 0, -1},
        {"issuer signs, carries nothing, not in the store", bare, "leaf.crt", true, false, false, false,
         R_SSL_R_OCSP_RESPONDERS_CERT_NOT_IN_STORE, R_VERIFY_STATUS_OCSP_RESPONSE, 113},
        {"delegated responder, issuer in the store", delegated, "leaf.crt", true, true, false, false, 0, 0, -1},
        {"delegated responder, issuer carried", delegated_with_issuer, "leaf.crt", true, false, false, false, 0, 0, -1},
        {"delegated responder named by its key", delegated_by_key, "leaf.crt", true, false, false, false, 0, 0, -1},
        {"delegated responder, issuer nowhere", delegated, "leaf.crt", true, false, false, false,
         R_SSL_R_OCSP_RESPONDERS_CERT_NOT_IN_STORE, R_VERIFY_STATUS_OCSP_RESPONSE, 113},
        {"responder without OCSPSigning, untrusted", not_delegated, "leaf.crt", true, false, false, false,
         R_SSL_R_OCSP_RESPONDERS_CERT_NOT_IN_STORE, R_VERIFY_STATUS_OCSP_RESPONSE, 113},
        {"signer nowhere to be found", no_certs, "leaf.crt", true, false, false, false,
         R_SSL_R_OCSP_RESPONDERS_CERT_NOT_IN_STORE, R_VERIFY_STATUS_OCSP_RESPONSE, 113},
        {"trusted responder the client named", not_delegated, "leaf.crt", true, false, true, true, 0, 0, -1},
        {"trusted responder the client did not name", not_delegated, "leaf.crt", true, false, true, false,
         R_SSL_R_OCSP_RESPONDER_ID_DID_NOT_MATCH, R_VERIFY_STATUS_OCSP_RESPONSE, 113},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        R_SSL_CTX_free(ctx);
        ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        ASSERT_NE(ctx, nullptr);
        R_SSL_CTX_set_verify_mode(ctx, R_SSL_VERIFY_PEER);
        store_add(&p.root, nullptr, R_STORE_VALUE_TRUSTED);
        if (c.inter_in_store) store_add(&p.inter, nullptr, 0);
        if (c.signer_trusted) store_add(c.st.signer, nullptr, R_STORE_VALUE_TRUSTED);
        const Bytes request = c.list_signer ? naming(*c.st.signer) : offer;
        const std::string file = p.path("staple.der");
        ASSERT_TRUE(write_file(file, make_staple(c.st, p.leaf, p.inter)));
        bool seen = false;
        Outcome o = connect(p.path(c.cert), p.path("inter.crt"), {"-status_file", file}, c.offer ? &request : nullptr,
                            c.reason, &seen);
        EXPECT_EQ(o.status, c.status);
        if (c.reason != 0) {
            EXPECT_TRUE(seen);
        }
        if (c.alert < 0) {
            EXPECT_EQ(o.handshake, 1);
            EXPECT_EQ(o.alert, -1);
        } else {
            EXPECT_NE(o.handshake, 1);
            EXPECT_EQ(o.alert, c.alert);
        }
    }
}

// With client authentication the server (trusting only the root) needs the intermediate: the client finds it in
// its store and sends it after its certificate.
TEST_F(BuiltinVerify, TheClientCompletesItsOwnChainFromTheStore) {
    const Pki& p = pki();
    ASSERT_TRUE(write_pem(p.path("root.crt"), {&p.root}));
    for (bool inter_in_store : {true, false}) {
        SCOPED_TRACE(inter_in_store ? "intermediate in the store" : "intermediate missing");
        R_SSL_CTX_free(ctx);
        ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        ASSERT_NE(ctx, nullptr);
        R_SSL_CTX_set_verify_mode(ctx, R_SSL_VERIFY_PEER);
        store_add(&p.root, nullptr, R_STORE_VALUE_TRUSTED);
        if (inter_in_store) store_add(&p.inter, nullptr, 0);
        use_leaf_as_own();
        Outcome o = connect(p.path("leaf.crt"), p.path("inter.crt"),
                            {"-Verify", "3", "-CAfile", p.path("root.crt"), "-verify_return_error"});
        EXPECT_EQ(o.status, 0);
        if (inter_in_store) {
            EXPECT_EQ(o.handshake, 1) << last_log;
            EXPECT_EQ(last_log.find("verify error"), std::string::npos) << last_log;
        } else {
            EXPECT_NE(o.handshake, 1);
            EXPECT_NE(last_log.find("unable to get local issuer certificate"), std::string::npos) << last_log;
        }
    }
}

// With an expected host the client takes a chain only when the server's leaf names it: subjectAltName dNSName
// (a wildcard for one left-most label only) and iPAddress entries; the subject's common name never, not even
// without any subjectAltName. A mismatch is its own status and the server reads bad_certificate.
TEST_F(BuiltinVerify, TheServerLeafMustNameTheExpectedHost) {
    const Pki& p = pki();
    struct Case {
        const char* cert;
        const char* host;
        bool match;
    };
    const Case cases[] = {
        {"named.crt", nullptr, true},
        {"named.crt", "host.example", true},
        {"named.crt", "HOST.Example", true},
        {"named.crt", "www.wild.example", true},
        {"named.crt", "a.www.wild.example", false},
        {"named.crt", "wild.example", false},
        {"named.crt", "127.0.0.1", true},
        {"named.crt", "::1", true},
        {"named.crt", "127.0.0.2", false},
        {"named.crt", "other.example", false},  // the common name does not count beside a subjectAltName
        {"named.crt", "a@host.example", false},
        {"named.crt", "evil.example", false},
        {"leaf.crt", "localhost", false},  // no subjectAltName: the common name names no host either
        {"leaf.crt", "LOCALHOST", false},
        {"leaf.crt", "otherhost", false},
        {"leaf.crt", "127.0.0.1", false},
        {"broad.crt", "a.example", false},  // "*.example" names no host
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " for " + (c.host != nullptr ? c.host : "(no name)"));
        R_SSL_CTX_free(ctx);
        ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        ASSERT_NE(ctx, nullptr);
        R_SSL_CTX_set_verify_mode(ctx, R_SSL_VERIFY_PEER);
        store_add(&p.root, nullptr, R_STORE_VALUE_TRUSTED);
        expected_host = c.host;
        Outcome o = connect(p.path(c.cert), p.path("inter.crt"), {});
        if (c.match) {
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.handshake, 1);
            EXPECT_EQ(o.alert, -1);
        } else {
            EXPECT_EQ(o.status, R_SSL_VERIFY_STATUS_HOST_MISMATCH);
            EXPECT_NE(o.handshake, 1);
            EXPECT_EQ(o.alert, 42) << last_log.substr(0, 2000);
        }
    }
    expected_host = nullptr;
}

// A common name is held to the chain's dNSName constraints when the leaf has no subjectAltName (for callers
// that match it themselves), and it never names the expected host; a leaf or intermediate that carries
// extendedKeyUsage must allow serverAuth (or any purpose); only a CA may carry keyCertSign; a CA certificate
// below the anchor is not signed over SHA-1; policyConstraints is taken critical or not. OpenSSL's verify
// command with the same host and purpose, and the options given, is the oracle of each verdict it shares.
TEST_F(BuiltinVerify, TheServerChainMeetsNameConstraintsAndKeyPurposeForTheHost) {
    const Pki& p = pki();
    ASSERT_TRUE(write_pem(p.path("root.crt"), {&p.root}));
    struct Case {
        const char* name;
        const char* cert;
        const char* chain;
        const char* host;
        long status;
        int alert;           // -1: the handshake succeeds
        const char* oracle;  // the options with which OpenSSL's verify judges the same; null: none does
    };
    const Case cases[] = {
        {"common name outside the permitted domain", "bank.crt", "bank_ca.crt", "www.bank.test",
         R_VERIFY_STATUS_NAME_CONSTRAINT, 46, ""},
        // OpenSSL's verify still takes the common name of a leaf without subjectAltName for its host.
        {"common name inside the permitted domain", "bank_ok.crt", "bank_ca.crt", "www.example.com",
         R_SSL_VERIFY_STATUS_HOST_MISMATCH, 42, nullptr},
        {"common name of another host", "bank_ok.crt", "bank_ca.crt", "www.bank.test",
         R_SSL_VERIFY_STATUS_HOST_MISMATCH, 42, ""},
        {"leaf for mail only", "email.crt", "inter.crt", "host.example", R_SSL_VERIFY_STATUS_KEY_PURPOSE, 43, ""},
        {"leaf for clients only", "client_eku.crt", "inter.crt", "host.example", R_SSL_VERIFY_STATUS_KEY_PURPOSE, 43,
         ""},
        {"leaf for clients and servers", "server_eku.crt", "inter.crt", "host.example", 0, -1, ""},
        // OpenSSL's server purpose refuses a leaf whose only usage is anyExtendedKeyUsage, which stands for
        // every purpose.
        {"leaf for any purpose", "any_eku.crt", "inter.crt", "host.example", 0, -1, nullptr},
        {"intermediate for mail only", "under_email_ca.crt", "email_ca.crt", "host.example",
         R_SSL_VERIFY_STATUS_KEY_PURPOSE, 43, ""},
        {"leaf without extendedKeyUsage", "named.crt", "inter.crt", "host.example", 0, -1, ""},
        {"wildcard", "named.crt", "inter.crt", "www.wild.example", 0, -1, ""},
        {"address", "named.crt", "inter.crt", "::1", 0, -1, ""},
        // keyCertSign belongs to CA certificates (RFC 5280, section 4.2.1.9); OpenSSL holds to it when strict.
        {"leaf that signs certificates without being a CA", "certsign_leaf.crt", "inter.crt", "host.example",
         R_VERIFY_STATUS_BAD_CERT, 42, "-x509_strict"},
        // A signature over SHA-1 could stand for a colliding CA certificate; a leaf signed so is still taken.
        {"intermediate signed over SHA-1", "under_sha1_ca.crt", "sha1_ca.crt", "host.example",
         R_VERIFY_STATUS_SIGNATURE, 51, "-auth_level 1"},
        {"leaf signed over SHA-1", "sha1_leaf.crt", "inter.crt", "host.example", 0, -1, ""},
        // A non-critical policyConstraints was allowed before RFC 5280 and is still taken, as by OpenSSL.
        {"intermediate with a non-critical policyConstraints", "under_pc_ca.crt", "pc_ca.crt", "host.example", 0, -1,
         ""},
        {"intermediate with a critical policyConstraints", "under_pc_critical_ca.crt", "pc_critical_ca.crt",
         "host.example", 0, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        R_SSL_CTX_free(ctx);
        ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        ASSERT_NE(ctx, nullptr);
        R_SSL_CTX_set_verify_mode(ctx, R_SSL_VERIFY_PEER);
        store_add(&p.root, nullptr, R_STORE_VALUE_TRUSTED);
        expected_host = c.host;
        // s_server refuses to serve a certificate signed over SHA-1 at its default security level.
        Outcome o = connect(p.path(c.cert), p.path(c.chain), {"-cipher", "DEFAULT:@SECLEVEL=0"});
        EXPECT_EQ(o.status, c.status);
        if (c.alert < 0) {
            EXPECT_EQ(o.handshake, 1);
            EXPECT_EQ(o.alert, -1);
        } else {
            EXPECT_NE(o.handshake, 1);
            EXPECT_EQ(o.alert, c.alert) << last_log.substr(0, 2000);
        }
        if (c.oracle != nullptr) {
            const bool ip = std::string(c.host).find(':') != std::string::npos;
            const std::string cmd = "openssl verify -CAfile " + p.path("root.crt") + " -untrusted " + p.path(c.chain) +
                                    " -purpose sslserver " + c.oracle + (ip ? " -verify_ip " : " -verify_hostname ") +
                                    c.host + " " + p.path(c.cert) + " >/dev/null 2>&1";
            EXPECT_EQ(run(cmd) == 0, c.status == 0) << cmd;
        }
    }
    expected_host = nullptr;
}

}  // namespace
}  // namespace tls_client_test
