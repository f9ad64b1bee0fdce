// Shared pieces of the store tests: certificates and CRLs made once per
// suite by tests/data/store/make_store.sh, a store and a search per test,
// and helpers that add files and collect what a search walks.
#pragma once

#include "r_store.h"
#include "toolkit/crl/crl_test_util.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <map>
#include <memory>

namespace storetest {

using certtest::Bytes;

// Prepares the data for certificate store tests: a shell script writes the PEM files once per
// suite into a temporary directory, and each test starts with a new store and one search on it.
// The helpers look files up by name, turn PEM into DER and decode that into toolkit objects, or
// into OpenSSL's X509 for comparison. Adding an entry goes through a short-lived search, while
// results() drives the fixture's own search_ and returns DER as hex, so tests compare plain
// strings.
struct Name {
    R_CERT_NAME* p = nullptr;
    ~Name() { R_CERT_NAME_delete(&p); }
};

// The store must outlive this object. Creation is checked with EXPECT because googletest's ASSERT
// macros return from the function and cannot be used in a constructor.
struct Search {
    R_STORE_SEARCH* p = nullptr;
    explicit Search(R_CERT_STORE_CTX* s) { EXPECT_EQ(R_STORE_search_new(s, nullptr, &p), 0); }
    ~Search() { R_STORE_search_free(&p); }
};

class StoreFixture : public ::testing::Test {
protected:
    // Static because SetUpTestSuite runs before a fixture object exists. The tests of a suite
    // share the directory, so a test that changes a file changes it for those after it.
    static certtest::TempDir* dir_;
    certtest::Env env_;
    R_CERT_STORE_CTX* store_ = nullptr;
    R_STORE_SEARCH* search_ = nullptr;
    std::map<std::string, R_CERT*> certs_;
    std::map<std::string, X509*> ossl_;

    static void SetUpTestSuite() {
        dir_ = new certtest::TempDir();
        // The directory has to exist first, since the script gets its path. The single quotes keep
        // a path with spaces one argument.
        certtest::run("sh '" HALV_SOURCE_DIR "/tests/data/store/make_store.sh' '" + dir_->path + "'");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(R_CERT_STORE_CTX_new_ef(env_.lib, nullptr, &store_), 0);
        ASSERT_EQ(R_STORE_search_new(store_, nullptr, &search_), 0);
    }
    void TearDown() override {
        // The search was made on the store, so it goes first.
        R_STORE_search_free(&search_);
        R_CERT_STORE_CTX_free(store_);
        for (auto& kv : certs_) R_CERT_delete(kv.second);
        for (auto& kv : ossl_) X509_free(kv.second);
    }
    static std::string file(const std::string& name) { return dir_->file(name); }

    static Bytes pem_der(const std::string& name, const char* label) {
        // Only the first block with the label is used; later blocks of that kind in the file are
        // ignored.
        return certtest::pem_blocks(certtest::read_file(file(name)), label).at(0);
    }
    /* A certificate the fixture keeps. */
    R_CERT* cert(const std::string& name) {
        // Repeated calls with one name give the same pointer. TearDown deletes it, so callers must
        // not.
        auto it = certs_.find(name);
        if (it != certs_.end()) return it->second;
        R_CERT* c = ref(name);
        certs_[name] = c;
        return c;
    }
    /* A new certificate object for the caller (or a search) to own. */
    R_CERT* ref(const std::string& name) {
        const Bytes d = pem_der(name, "CERTIFICATE");
        unsigned int used = 0;
        R_CERT* c = nullptr;
        EXPECT_EQ(
            R_CERT_from_binary(env_.ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(d.size()), d.data(), &used, &c),
            0);
        return c;
    }
    X509* ossl(const std::string& name) {
        auto it = ossl_.find(name);
        if (it != ossl_.end()) return it->second;
        FILE* f = std::fopen(file(name).c_str(), "r");
        X509* x = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
        if (f != nullptr) std::fclose(f);
        EXPECT_NE(x, nullptr) << name;
        // A failed read is stored as null too; X509_free accepts null, so TearDown needs no check.
        ossl_[name] = x;
        return x;
    }
    std::string der_hex(const std::string& name) {
        const Bytes d = pem_der(name, "CERTIFICATE");
        return certtest::hex(d.data(), d.size());
    }
    static Bytes crl_der(R_CRL* crl) {
        unsigned int n = 0;
        // The first call, with no buffer, only asks for the length; the second fills a buffer of
        // that size.
        EXPECT_EQ(R_CRL_to_binary(crl, 0, nullptr, &n), 0);
        Bytes out(n);
        EXPECT_EQ(R_CRL_to_binary(crl, n, out.data(), &n), 0);
        return out;
    }
    R_CRL* crl_ref(const std::string& name) {
        const Bytes d = pem_der(name, "X509 CRL");
        unsigned int used = 0;
        R_CRL* c = nullptr;
        EXPECT_EQ(R_CRL_from_binary_ef(env_.lib, nullptr, 0, static_cast<unsigned int>(d.size()), d.data(), &used, &c),
                  0);
        return c;
    }
    /* Adds a certificate through a fresh search. */
    void add(const std::string& name) {
        Search q(store_);
        // Uses ref() and not cert(): a certificate kept in certs_ would be deleted again in
        // TearDown.
        ASSERT_EQ(R_STORE_search_set_field(q.p, R_STORE_FIELD_CERT, ref(name)), 0);
        ASSERT_EQ(R_STORE_search_add(q.p), 0) << name;
    }
    void add_crl(const std::string& name) {
        Search q(store_);
        ASSERT_EQ(R_STORE_search_set_field(q.p, R_STORE_FIELD_CRL, crl_ref(name)), 0);
        ASSERT_EQ(R_STORE_search_add(q.p), 0) << name;
    }
    /* The certificates a search walks (DER as hex), in order. */
    std::vector<std::string> results(int kind, const R_STORE_CRITERIA& c) {
        std::vector<std::string> out;
        /* a walk starts after the current entry: start it from the beginning */
        if (kind == R_STORE_KIND_WALK) {
            EXPECT_EQ(R_STORE_search_reset(search_), 0);
        }
        int st = R_STORE_search_first(search_, kind, &c);
        // The guard stops a walk that never ends. Up to 100 entries pass; with more, st is still 0
        // after the loop and the check below fails instead of the test hanging.
        for (int guard = 0; st == 0 && guard < 100; ++guard) {
            R_CERT* got = nullptr;
            EXPECT_EQ(R_STORE_search_get(search_, &got, nullptr), 0);
            if (got != nullptr) {
                const Bytes d = certtest::to_binary(got);
                out.push_back(certtest::hex(d.data(), d.size()));
                R_CERT_delete(got);
            }
            st = R_STORE_search_next(search_);
        }
        EXPECT_EQ(st, R_ERROR_NOT_FOUND);
        R_STORE_search_end(search_);
        return out;
    }
    std::vector<std::string> subjects(int kind, R_CERT_NAME* name) {
        R_STORE_CRITERIA c{};
        c.mask = 0xffff;
        // Only the pointer is stored, so the name must stay alive until results() returns.
        c.data = name;
        return results(kind, c);
    }
};
// Being inline, this definition can sit in a header that several test sources include.
inline certtest::TempDir* StoreFixture::dir_ = nullptr;

}  // namespace storetest
