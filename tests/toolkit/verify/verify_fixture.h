// Path verification tests: certificates and CRLs made with the OpenSSL
// library (the oracle's encoder), decoded through include/, and a library
// context with the default resources.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "r_cert.h"
#include "r_crl.h"
#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_state.h"
#include "r_store.h"
#include "r_verify.h"

namespace vfytest {

using Bytes = std::vector<unsigned char>;

// The extension that makes a certificate a CA, as OpenSSL's configuration text.
const std::pair<int, std::string> kCaBc{NID_basic_constraints, "critical,CA:TRUE"};

// One EC P-256 key (generation is fast, signatures are real).
inline EVP_PKEY* new_key() { return EVP_EC_gen("P-256"); }

// What make_cert puts into a certificate. The defaults give version 3, serial 1 and a validity
// from 2020 to 2040, which covers the verification time of 2030-01-01 set in VerifyTest::SetUp, so
// a test can name just the fields it is about.
struct CertSpec {
    std::string subject;  // "CN=..." short text, one attribute per '/'
    std::string issuer;
    long serial = 1;
    int version = 3;                               // 1 or 3
    std::vector<std::pair<int, std::string>> ext;  // (nid, v3 config text)
    std::string not_before = "20200101000000Z";
    std::string not_after = "20400101000000Z";
    std::vector<Bytes> der_ext{};  // extensions given as DER, after those above
    Bytes subject_der{};           // a Name given as DER, in place of the text
    Bytes issuer_der{};
};

// Cuts the text at '/' and each part at its first '='. "CN=Leaf/O=Test" gives two attributes, CN
// with the value Leaf and then O with the value Test. A value may hold '=' but not '/', and empty
// text gives an empty name. The caller frees the result.
inline X509_NAME* name_of(const std::string& text) {
    X509_NAME* n = X509_NAME_new();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('/', start);
        // The last part has no '/' after it, so it runs to the end of the text; start then becomes
        // size + 1 and the loop ends.
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(start, end - start);
        const size_t eq = part.find('=');
        // Length -1 makes OpenSSL measure the value as a C string, position -1 appends, and set 0
        // opens a new RDN, so the attributes keep the order of the text.
        X509_NAME_add_entry_by_txt(n, part.substr(0, eq).c_str(), MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(part.c_str() + eq + 1), -1, -1, 0);
        start = end + 1;
    }
    return n;
}

inline X509_NAME* name_of_der(const Bytes& der) {
    // d2i moves the pointer it is given past the bytes it read, so it works on this local copy.
    // The caller frees the name.
    const unsigned char* p = der.data();
    X509_NAME* n = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(n, nullptr);
    return n;
}

inline Bytes der_of(X509* x) {
    unsigned char* p = nullptr;
    // Given a null pointer, i2d allocates the buffer itself and returns the length. The bytes are
    // copied into the vector and the buffer goes back with OPENSSL_free; x still belongs to the
    // caller.
    const int n = i2d_X509(x, &p);
    Bytes out(p, p + n);
    OPENSSL_free(p);
    return out;
}

// A certificate for key, signed by signer (the issuer's private key).
inline Bytes make_cert(const CertSpec& s, EVP_PKEY* key, EVP_PKEY* signer, X509* issuer_cert = nullptr,
                       X509** keep = nullptr) {
    X509* x = X509_new();
    // X.509 encodes the version counted from zero: 3 is stored as 2, and 1 as 0.
    X509_set_version(x, s.version - 1);
    ASN1_INTEGER_set(X509_get_serialNumber(x), s.serial);
    // A name given as DER wins over the text. It lets a test use an encoding that name_of would
    // not produce.
    X509_NAME* subj = s.subject_der.empty() ? name_of(s.subject) : name_of_der(s.subject_der);
    X509_NAME* iss = s.issuer_der.empty() ? name_of(s.issuer) : name_of_der(s.issuer_der);
    X509_set_subject_name(x, subj);
    X509_set_issuer_name(x, iss);
    ASN1_TIME_set_string_X509(X509_getm_notBefore(x), s.not_before.c_str());
    ASN1_TIME_set_string_X509(X509_getm_notAfter(x), s.not_after.c_str());
    X509_set_pubkey(x, key);
    X509V3_CTX ctx;
    // Without an issuer certificate the new one stands as its own issuer, which fits a self-signed
    // certificate. The names and the public key are set before this, because extensions such as a
    // subject key identifier made by hash are computed from them.
    X509V3_set_ctx(&ctx, issuer_cert != nullptr ? issuer_cert : x, x, nullptr, nullptr, 0);
    for (const auto& e : s.ext) {
        X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, &ctx, e.first, e.second.c_str());
        EXPECT_NE(ex, nullptr) << e.second;
        // EXPECT_NE does not stop the function, so a config text OpenSSL refuses fails the test
        // here and the certificate is made without that extension.
        if (ex != nullptr) {
            // OpenSSL adds a copy at the end of the list, so the original is freed straight away.
            X509_add_ext(x, ex, -1);
            X509_EXTENSION_free(ex);
        }
    }
    for (const Bytes& e : s.der_ext) {
        const unsigned char* p = e.data();
        X509_EXTENSION* ex = d2i_X509_EXTENSION(nullptr, &p, static_cast<long>(e.size()));
        EXPECT_NE(ex, nullptr);
        X509_add_ext(x, ex, -1);
        X509_EXTENSION_free(ex);
    }
    // Signing comes after the last change, since the signature covers the names, dates, key and
    // extensions set above.
    X509_sign(x, signer, EVP_sha256());
    Bytes out = der_of(x);
    X509_NAME_free(subj);
    X509_NAME_free(iss);
    // With keep, the X509 passes to the caller, who must free it; it can then serve as issuer_cert
    // for the next certificate down.
    if (keep != nullptr)
        *keep = x;
    else
        X509_free(x);
    return out;
}

// What make_crl puts into a CRL: one entry for each serial in revoked, with the same 2020 to 2040
// window as a certificate. this_update also serves as the revocation date of the entries.
struct CrlSpec {
    std::string issuer;
    std::vector<long> revoked;
    std::string this_update = "20200101000000Z";
    std::string next_update = "20400101000000Z";
    std::vector<std::pair<int, std::string>> ext;  // CRL extensions by (nid, config)
    // make_crl frees these after copying them in, so a spec with raw extensions is good for one
    // call.
    std::vector<X509_EXTENSION*> raw;              // extensions handed over as made
};

// An extension from its DER value.
inline X509_EXTENSION* raw_ext(int nid, bool critical, const Bytes& value) {
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, value.data(), static_cast<int>(value.size()));
    // The extension gets its own copy of the octet string, so os is freed here and the caller has
    // just the extension to release or hand to CrlSpec::raw.
    X509_EXTENSION* ex = X509_EXTENSION_create_by_NID(nullptr, nid, critical ? 1 : 0, os);
    ASN1_OCTET_STRING_free(os);
    return ex;
}

inline Bytes make_crl(const CrlSpec& s, EVP_PKEY* signer) {
    X509_CRL* crl = X509_CRL_new();
    // The value 1 means a version 2 CRL, the version that may carry extensions.
    X509_CRL_set_version(crl, 1);
    X509_NAME* iss = name_of(s.issuer);
    X509_CRL_set_issuer_name(crl, iss);
    ASN1_TIME* t = ASN1_TIME_new();
    ASN1_TIME_set_string_X509(t, s.this_update.c_str());
    // The set1 call copies the time, which lets the one object t serve for both updates and for
    // the revocation dates below.
    X509_CRL_set1_lastUpdate(crl, t);
    ASN1_TIME_set_string_X509(t, s.next_update.c_str());
    X509_CRL_set1_nextUpdate(crl, t);
    for (long serial : s.revoked) {
        X509_REVOKED* r = X509_REVOKED_new();
        ASN1_INTEGER* i = ASN1_INTEGER_new();
        ASN1_INTEGER_set(i, serial);
        X509_REVOKED_set_serialNumber(r, i);
        ASN1_TIME_set_string_X509(t, s.this_update.c_str());
        X509_REVOKED_set_revocationDate(r, t);
        // The add0 call takes r over, so r is not freed here, whereas the serial was copied into
        // it and i is.
        X509_CRL_add0_revoked(crl, r);
        ASN1_INTEGER_free(i);
    }
    X509V3_CTX ctx;
    // The context holds the CRL alone, so an extension text that draws on an issuer certificate
    // finds none.
    X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, crl, 0);
    for (const auto& e : s.ext) {
        X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, &ctx, e.first, e.second.c_str());
        EXPECT_NE(ex, nullptr) << e.second;
        if (ex != nullptr) {
            X509_CRL_add_ext(crl, ex, -1);
            X509_EXTENSION_free(ex);
        }
    }
    for (X509_EXTENSION* ex : s.raw) {
        X509_CRL_add_ext(crl, ex, -1);
        X509_EXTENSION_free(ex);
    }
    // Sorting puts the entries in serial order and so changes the bytes to be signed; it has to
    // come before the signature.
    X509_CRL_sort(crl);
    X509_CRL_sign(crl, signer, EVP_sha256());
    unsigned char* p = nullptr;
    const int n = i2d_X509_CRL(crl, &p);
    Bytes out(p, p + n);
    OPENSSL_free(p);
    ASN1_TIME_free(t);
    X509_NAME_free(iss);
    X509_CRL_free(crl);
    return out;
}

// The default flags without the need for a trust anchor.
constexpr uint32_t kNoAnchor = R_VERIFY_FLAGS_DEFAULT & ~static_cast<uint32_t>(R_VERIFY_FLAG_NEED_ANCHOR);

// Accepts the untrusted self-signed top certificate (status 6) and nothing else: stands in for a trust
// decision where the test has no store.
inline int accept_root(R_VERIFY_ENTRY* e, int, void*) {
    // Starts at 0 so that a status that could not be read is not taken for an untrusted root, and
    // the entry is left as it is.
    int32_t s = 0;
    R_VERIFY_ENTRY_get_status(e, &s);
    if (s == R_VERIFY_STATUS_UNTRUSTED_ROOT) {
        const int32_t zero = 0;
        R_VERIFY_ENTRY_set_info(e, R_VERIFY_ENTRY_INFO_STATUS, &zero);
    }
    return 0;
}

// Library context, certificate context and the objects a test decodes.
class VerifyTest : public ::testing::Test {
protected:
    // The library context comes first because the certificate and verification contexts are made
    // from it. A derived fixture calls this before using lib, cctx or vctx.
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), 0);
        ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib), 0);
        ASSERT_EQ(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()), 0);
        ASSERT_EQ(R_CERT_CTX_new(lib, 0, 0, &cctx), 0);
        ASSERT_EQ(R_VERIFY_CTX_new(lib, nullptr, &vctx), 0);
        // A fixed time keeps the results independent of the clock and lies inside the default
        // validity of CertSpec and CrlSpec.
        ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_TIME, "20300101000000Z"), 0);
    }
    // Releases in the reverse order of dependence: certificates, CRLs and stores, then the
    // contexts, and lib last. A test that fills vctx2 leaves its release to this method.
    void TearDown() override {
        for (R_CERT* c : certs) R_CERT_delete(c);
        for (R_CRL* c : crls) R_CRL_free(c);
        for (R_CERT_STORE_CTX* s : stores) R_CERT_STORE_CTX_free(s);
        R_VERIFY_CTX_free(vctx);
        R_VERIFY_CTX_free(vctx2);
        R_CERT_CTX_delete(cctx);
        R_LIB_CTX_delete(lib);
    }
    R_CERT* cert(const Bytes& der) {
        R_CERT* c = nullptr;
        unsigned int used = 0;
        EXPECT_EQ(
            R_CERT_from_binary(cctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(), &used, &c),
            0);
        // The fixture owns the decoded certificate and deletes it in TearDown; a test uses the
        // returned pointer without freeing it.
        if (c != nullptr) certs.push_back(c);
        return c;
    }
    // A CRL reference for an entry (which takes it) and one the fixture keeps.
    R_CRL* crl(const Bytes& der) {
        R_CRL* c = nullptr;
        unsigned int used = 0;
        EXPECT_EQ(R_CRL_from_binary_ef(lib, nullptr, 0, static_cast<unsigned int>(der.size()), der.data(), &used, &c),
                  0);
        return c;
    }

    // A store holding certificates (with a record value) and CRLs, one record each.
    R_CERT_STORE_CTX* new_store() {
        R_CERT_STORE_CTX* s = nullptr;
        EXPECT_EQ(R_CERT_STORE_CTX_new_ef(lib, nullptr, &s), 0);
        stores.push_back(s);
        return s;
    }
    void store_add(R_CERT_STORE_CTX* store, R_CERT* c, R_CRL* crl_ref, int32_t value) {
        R_STORE_SEARCH* s = nullptr;
        ASSERT_EQ(R_STORE_search_new(store, nullptr, &s), 0);
        if (c != nullptr) {
            // The added reference is for the record. The one listed in certs is still given up in
            // TearDown.
            ASSERT_EQ(R_CERT_ctrl(c, R_CERT_CTRL_ADD_REF, nullptr), 0);
            ASSERT_EQ(R_STORE_search_set_field(s, R_STORE_FIELD_CERT, c), 0);
        }
        if (crl_ref != nullptr) {
            // No reference is added for a CRL, so the record gets the one the caller passed.
            ASSERT_EQ(R_STORE_search_set_field(s, R_STORE_FIELD_CRL, crl_ref), 0);
        }
        ASSERT_EQ(R_STORE_search_set_field(s, R_STORE_FIELD_VALUE, &value), 0);
        ASSERT_EQ(R_STORE_search_add(s), 0);
        R_STORE_search_free(&s);
    }

    R_LIB_CTX* lib = nullptr;
    std::vector<R_CERT_STORE_CTX*> stores;
    R_CERT_CTX* cctx = nullptr;
    R_VERIFY_CTX* vctx = nullptr;
    R_VERIFY_CTX* vctx2 = nullptr;
    std::vector<R_CERT*> certs;
    std::vector<R_CRL*> crls;
};

// One run over presented certificates; the state is freed with the object.
struct Chain {
    R_VERIFY_STATE* st = nullptr;
    // The results start at -1, so a call that was not made cannot be mistaken for one that
    // returned 0.
    int ok = -1;
    int build_rc = -1;
    int result_rc = -1;
    // Builds the path and, unless run_checks is false, runs the checks too. With false a test can
    // still set something on the state, such as an OCSP provider, before it calls check().
    Chain(R_VERIFY_CTX* ctx, std::vector<R_CERT*> chain, R_CERT_STORE_CTX* store = nullptr, bool run_checks = true) {
        EXPECT_EQ(R_VERIFY_STATE_new(ctx, nullptr, &st), 0);
        // The certificates are lent to the state and stay with the fixture, so a Chain has to end
        // before TearDown deletes them. As a local of the test body it does.
        build_rc = R_VERIFY_STATE_run(st, store, chain.data(), static_cast<int>(chain.size()), R_VERIFY_RUN_BORROW);
        if (run_checks) check();
    }
    void check() { result_rc = R_VERIFY_STATE_get_result(st, &ok); }
    ~Chain() { R_VERIFY_STATE_free(st); }
    int32_t status() const {
        // The start value -1 comes back if the call writes nothing, so a failed read does not look
        // like success, which is 0.
        int32_t s = -1;
        R_VERIFY_STATE_get_status(st, &s);
        return s;
    }
    // Position of the certificate that the state's status is about; the tests expect 0 for the
    // leaf.
    int32_t index() const {
        int32_t i = -1;
        R_VERIFY_STATE_get_info(st, R_VERIFY_STATE_INFO_INDEX, &i);
        return i;
    }
    R_VERIFY_ENTRY* entry(int i) const {
        R_VERIFY_ENTRY* e = nullptr;
        R_VERIFY_STATE_get_entry(st, i, &e);
        return e;
    }
    int32_t entry_status(int i) const {
        int32_t s = -1;
        R_VERIFY_ENTRY_get_status(entry(i), &s);
        return s;
    }
    uint32_t entry_flags(int i) const {
        uint32_t f = 0;
        R_VERIFY_ENTRY_get_flags(entry(i), &f);
        return f;
    }
    int32_t count() const {
        int32_t n = -1;
        R_VERIFY_STATE_get_entry_count(st, &n);
        return n;
    }
};

}  // namespace vfytest
