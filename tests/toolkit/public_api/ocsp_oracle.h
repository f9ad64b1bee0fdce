// A small PKI for the OCSP tests, made with the OpenSSL library (the outside
// oracle): an RSA-2048 CA, leaf certificates it issued (with an OCSP
// location), and a delegated responder with id-kp-OCSPSigning; PEM files of
// them in a private folder for the openssl tool, and the tool's runner.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>

namespace ocsptest {

using Bytes = std::vector<unsigned char>;

// Owns one temporary directory for the life of the object. Copying is deleted because the
// destructor removes the whole tree, so a copy would pull the files away from the other owner.
class Folder {
public:
    Folder() {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // array. The result points into that array, which is why it is copied into path_ before
        // the constructor returns.
        char tmpl[] = "/tmp/halv_ocsp_XXXXXX";
        const char* d = mkdtemp(tmpl);
        path_ = d != nullptr ? d : "";
    }
    ~Folder() {
        // An empty path_ means that no directory was made, so there is nothing to remove. The
        // quotes keep the path a single shell word.
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A file that cannot be opened reads as an empty vector, so callers notice it only through a later
// check on the bytes.
inline Bytes read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
inline void write_bytes(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Runs the openssl tool; its standard output and error are returned in *out.
inline int run_openssl(const std::string& args, std::string* out) {
    // popen captures standard output alone, so the shell folds standard error into it.
    const std::string cmd = "openssl " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
    // Reading to the end of the output first keeps the tool from blocking on a full pipe. pclose
    // then waits for it and returns the wait status: 0 means a clean exit, but another value is
    // not the bare exit code.
    const int rc = pclose(p);
    if (out != nullptr) *out = text;
    return rc;
}

inline Bytes der_of(X509* x) {
    // With a null pointer passed in, i2d allocates the buffer itself, so the bytes are copied out
    // and the buffer goes back through OPENSSL_free.
    unsigned char* p = nullptr;
    const int n = i2d_X509(x, &p);
    Bytes out(p, p + n);
    OPENSSL_free(p);
    return out;
}

inline Bytes key_der(EVP_PKEY* k) {
    unsigned char* p = nullptr;
    const int n = i2d_PrivateKey(k, &p);
    Bytes out(p, p + n);
    OPENSSL_free(p);
    return out;
}

// Builds and signs one certificate, which the caller must free. A null issuer makes it
// self-issued: its own name becomes the issuer name, and signer should then be its own key.
inline X509* issue(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const std::string& cn, long serial,
                   const std::vector<std::pair<int, std::string>>& exts) {
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Halv Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_subject_name(x, n);
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : n);
    X509_NAME_free(n);
    // Fixed dates from 2020 to 2045 make the certificates independent of the moment the test runs.
    ASN1_TIME_set_string_X509(X509_getm_notBefore(x), "20200101000000Z");
    ASN1_TIME_set_string_X509(X509_getm_notAfter(x), "20450101000000Z");
    X509_set_pubkey(x, key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
    for (const auto& e : exts) {
        X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, &ctx, e.first, e.second.c_str());
        if (ex != nullptr) {
            // X509_add_ext stores a copy at the end of the list, so the local extension is still
            // ours to free.
            X509_add_ext(x, ex, -1);
            X509_EXTENSION_free(ex);
        }
    }
    // The signature covers every field set above, so signing has to stay the last step.
    X509_sign(x, signer, EVP_sha256());
    return x;
}

// CA, two leaves (0x1001 good, 0x1002 revoked), a delegated responder and a
// certificate the CA gave no OCSP signing right, with their PEM files.
struct Pki {
    // Declared first, so the directory exists before the constructor body writes into it and is
    // removed last, after the destructor body has run.
    Folder dir;
    EVP_PKEY* ca_key = EVP_RSA_gen(2048);
    // One key serves all three leaves, and resp_key serves both responder and plain. Certificates
    // sharing a key differ in name, serial and extensions.
    EVP_PKEY* leaf_key = EVP_RSA_gen(2048);
    EVP_PKEY* resp_key = EVP_RSA_gen(2048);
    X509* ca = nullptr;
    X509* leaf = nullptr;
    X509* revoked = nullptr;
    X509* unknown = nullptr;
    X509* responder = nullptr;
    X509* plain = nullptr;
    std::string location = "http://127.0.0.1:1/ocsp";

    Pki() {
        // The CA must come first, because the other calls take their issuer name from it.
        ca = issue(ca_key, ca_key, nullptr, "OCSP Test CA", 1,
                   {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}});
        const std::string aia = "OCSP;URI:" + location;
        leaf = issue(leaf_key, ca_key, ca, "good.example", 0x1001, {{NID_info_access, aia}});
        revoked = issue(leaf_key, ca_key, ca, "revoked.example", 0x1002, {{NID_info_access, aia}});
        // Serial 0x1003 gets no line in index.txt, which is what makes the tool's responder answer
        // "unknown" for it.
        unknown = issue(leaf_key, ca_key, ca, "unknown.example", 0x1003, {});
        responder = issue(resp_key, ca_key, ca, "OCSP Responder", 0x2001, {{NID_ext_key_usage, "OCSPSigning"}});
        plain = issue(resp_key, ca_key, ca, "Not A Responder", 0x2002, {{NID_ext_key_usage, "serverAuth"}});
        pem(ca, "ca.pem");
        pem(leaf, "leaf.pem");
        pem(revoked, "revoked.pem");
        pem(unknown, "unknown.pem");
        pem(responder, "responder.pem");
        key_pem(ca_key, "ca_key.pem");
        key_pem(resp_key, "responder_key.pem");
        // the responder's database: 0x1001 valid, 0x1002 revoked for keyCompromise
        std::ofstream idx(dir.file("index.txt"));
        // Fields are separated by tabs: state, expiry, revocation, serial, file name and subject.
        // A valid entry leaves the revocation field empty, hence the two tabs in a row.
        idx << "V\t450101000000Z\t\t1001\tunknown\t/O=Halv Test/CN=good.example\n";
        // The date has a two-digit year, so 240102030405Z comes back in a response as
        // 20240102030405Z. The reason follows it after a comma.
        idx << "R\t450101000000Z\t240102030405Z,keyCompromise\t1002\tunknown\t/O=Halv Test/CN=revoked.example\n";
    }
    ~Pki() {
        for (X509* x : {ca, leaf, revoked, unknown, responder, plain}) X509_free(x);
        for (EVP_PKEY* k : {ca_key, leaf_key, resp_key}) EVP_PKEY_free(k);
    }
    Pki(const Pki&) = delete;
    Pki& operator=(const Pki&) = delete;

    std::string file(const std::string& n) const { return dir.file(n); }
    void pem(X509* x, const std::string& name) {
        FILE* f = std::fopen(dir.file(name).c_str(), "w");
        PEM_write_X509(f, x);
        std::fclose(f);
    }
    void key_pem(EVP_PKEY* k, const std::string& name) {
        FILE* f = std::fopen(dir.file(name).c_str(), "w");
        // No cipher is given, so the key is written unencrypted and the tool never stops to ask
        // for a passphrase.
        PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
    }
};

}  // namespace ocsptest
