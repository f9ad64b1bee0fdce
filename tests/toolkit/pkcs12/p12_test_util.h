// Shared fixture of the keystore tests: a library context, keys and
// certificates made by the openssl tool, and helpers that sign with a key of
// ours and verify with OpenSSL.
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "r_cert.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_p12.h"
#include "r_pkey.h"
#include "r_res.h"
#include "r_state.h"
#include "support/der_build.h"
#include "support/temp_dir.h"

namespace p12test {

using Bytes = std::vector<unsigned char>;

// A DER element with any length.
inline Bytes tlv(unsigned char tag, const Bytes& v) {
    Bytes out{tag};
    if (v.size() < 0x80) {
        out.push_back(static_cast<unsigned char>(v.size()));
    } else {
        Bytes len;
        for (size_t n = v.size(); n; n >>= 8) len.insert(len.begin(), static_cast<unsigned char>(n));
        out.push_back(static_cast<unsigned char>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), v.begin(), v.end());
    return out;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A non-negative INTEGER.
inline Bytes integer(uint32_t v) { return tlv(0x02, halvtest::uint_content(v)); }
inline const Bytes kDataOid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
// A ContentInfo of type data holding the octets.
inline Bytes data_ci(const Bytes& octets) { return tlv(0x30, cat({kDataOid, tlv(0xa0, tlv(0x04, octets))})); }
// A PFX whose authenticated safe holds the ContentInfos, with an optional MacData.
inline Bytes pfx_of_safes(const Bytes& safes, const Bytes& mac = {}) {
    return tlv(0x30, cat({integer(3), data_ci(tlv(0x30, safes)), mac}));
}
// A PFX whose one data safe holds the bags, with an optional MacData.
inline Bytes pfx(const Bytes& bags, const Bytes& mac = {}) { return pfx_of_safes(data_ci(tlv(0x30, bags)), mac); }
inline bool contains(const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Keys of each type with a self-signed certificate, made once per program.
struct KeySet {
    std::string name;
    std::string genpkey;  // arguments of openssl genpkey
};
inline const std::vector<KeySet>& key_sets() {
    static const std::vector<KeySet> k = {
        {"rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
        {"p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"},
        {"p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384"},
        {"dsa", "-paramfile DSAPARAMS"},
    };
    return k;
}

class P12Base : public ::testing::Test {
protected:
    // Made by the first suite and shared by the program's suites; removed with
    // its files when the program ends.
    static inline std::unique_ptr<halvtest::TempDir> dir;
    static void SetUpTestSuite() {
        if (dir) return;
        dir = std::make_unique<halvtest::TempDir>();
        ASSERT_TRUE(halvtest::openssl("genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out " +
                                      dir->file("dsa.param")));
        for (const KeySet& k : key_sets()) {
            std::string gen = k.genpkey;
            const size_t at = gen.find("DSAPARAMS");
            if (at != std::string::npos) gen.replace(at, 9, dir->file("dsa.param"));
            ASSERT_TRUE(halvtest::openssl("genpkey " + gen + " -out " + key(k.name))) << k.name;
            ASSERT_TRUE(halvtest::openssl("req -x509 -new -key " + key(k.name) + " -subj /CN=" + k.name +
                                          " -days 2 -out " + cert(k.name)))
                << k.name;
        }
    }
    static std::string key(const std::string& n) { return dir->file(n + ".key"); }
    static std::string cert(const std::string& n) { return dir->file(n + ".crt"); }

    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), 0);
        ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib), 0);
        ASSERT_EQ(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()), 0);
        ASSERT_EQ(R_CR_CTX_new_ef(lib, nullptr, &cctx), 0);
        ASSERT_EQ(R_PKCS12_STORE_CTX_new(lib, nullptr, 0, &ctx), 0);
    }
    void TearDown() override {
        R_PKCS12_STORE_CTX_free(ctx);
        R_CR_CTX_free(cctx);
        R_LIB_CTX_delete(lib);
    }

    // Reads a file into a keystore, sets the general password and decodes.
    int open(const std::string& path, const char* password, int flags, R_PKCS12_STORE** out) {
        *out = nullptr;
        int st = R_PKCS12_STORE_read_file(ctx, nullptr, path.c_str(), 0, out);
        if (st) return st;
        if (password) st = set_password(*out, R_PKCS12_INFO_PASSWORD, password);
        return st ? st : R_PKCS12_STORE_decode(*out, flags);
    }
    static int set_password(R_PKCS12_STORE* ks, int id, const char* pw) {
        R_PKCS12_PASSWORD p{R_PKCS12_PASSWORD_TEXT, static_cast<unsigned int>(strlen(pw)),
                            reinterpret_cast<unsigned char*>(const_cast<char*>(pw))};
        return r_p12_store_set_info_call(ks, id, &p);
    }

    // A new keystore holding a copy of the first entry of src (its key duplicated).
    R_PKCS12_STORE* copy_of_first(R_PKCS12_STORE* src) {
        R_PKCS12_ENTRY* e = nullptr;
        R_PKCS12_STORE* out = nullptr;
        EXPECT_EQ(R_PKCS12_STORE_get_entry(src, 0, &e), 0);
        EXPECT_EQ(R_PKCS12_STORE_new(ctx, nullptr, &out), 0);
        if (e && out) {
            EXPECT_EQ(R_PKCS12_STORE_add_entry(out, e), 0);
        }
        if (e) R_PKEY_free(e->key);
        return out;
    }

    // Signs data with our key and verifies the signature with OpenSSL over the certificate's DER.
    void sign_and_verify(R_PKEY* key, const Bytes& cert_der) {
        ASSERT_NE(key, nullptr);
        int alg = 0;
        switch (R_PKEY_get_type(key)) {
        case R_PKEY_TYPE_RSA: alg = R_CR_ID_SHA256_RSA; break;
        case R_PKEY_TYPE_ECC: alg = R_CR_ID_SHA256_ECDSA; break;
        case R_PKEY_TYPE_DSA: alg = R_CR_ID_SHA256_DSA; break;
        default: FAIL() << "key type " << R_PKEY_get_type(key);
        }
        const Bytes msg = bytes("data signed by a key read from a keystore");
        R_CR* cr = nullptr;
        ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_SIGNATURE, alg, 0, &cr), 0);
        Bytes sig(1024);
        unsigned int n = static_cast<unsigned int>(sig.size());
        int st = R_CR_sign_init(cr, key);
        if (st == 0) st = R_CR_sign(cr, msg.data(), static_cast<unsigned int>(msg.size()), sig.data(), &n);
        R_CR_free(cr);
        ASSERT_EQ(st, 0);
        sig.resize(n);
        const unsigned char* p = cert_der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
        ASSERT_NE(x, nullptr);
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(x)) == 1 &&
                        EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
        EVP_MD_CTX_free(md);
        X509_free(x);
        EXPECT_TRUE(ok) << "OpenSSL rejects the signature made with the keystore's key";
    }
    static Bytes der_of(R_CERT* c) {
        unsigned char* d = nullptr;
        unsigned int n = 0;
        EXPECT_EQ(R_CERT_to_binary(c, &d, &n), 0);
        Bytes out(d, d + n);
        R_MEM* mem = nullptr;
        R_CERT_get_info(c, R_CERT_INFO_MEM, &mem);
        R_MEM_free(mem, d);
        return out;
    }
    static Bytes pem_cert_der(const std::string& path) {
        const std::string der = dir->file("tmp.der");
        EXPECT_TRUE(halvtest::openssl("x509 -in " + path + " -outform DER -out " + der));
        return bytes(halvtest::read_file(der));
    }
    static Bytes encoded(R_PKCS12_STORE* ks) {
        unsigned int n = 0;
        EXPECT_EQ(R_PKCS12_STORE_to_binary(ks, 0, nullptr, &n), 0);
        Bytes out(n);
        EXPECT_EQ(R_PKCS12_STORE_to_binary(ks, n, out.data(), &n), 0);
        return out;
    }

    R_LIB_CTX* lib = nullptr;
    R_CR_CTX* cctx = nullptr;
    R_PKCS12_STORE_CTX* ctx = nullptr;
};

}  // namespace p12test
