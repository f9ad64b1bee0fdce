// Shared pieces of the tests of the older ciphers and digests: the library
// context of the crypto API resources with a crypto context, operation
// objects keyed through secret-key objects, and OpenSSL with its legacy
// provider as the reference.
#ifndef TESTS_SUPPORT_LEGACY_CRYPTO_H
#define TESTS_SUPPORT_LEGACY_CRYPTO_H

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <random>
#include <string>
#include <vector>

#include "crypto_kernel/core/r_state_int.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_skey.h"
#include "source/common/crypto/r_cr_int.h"
#include "support/cr_api_fixture.h"
#include "support/cr_cipher_run.h"
#include "toolkit/crypto_api/crypto_api_util.h"

namespace legacytest {

using Bytes = std::vector<unsigned char>;

inline Bytes hex(const std::string& h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string tohex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

inline Bytes random_bytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& c : b) c = static_cast<unsigned char>(rng());
    return b;
}

// Random update sizes that add up to at most n.
inline std::vector<size_t> random_splits(std::mt19937& rng, size_t n) {
    std::vector<size_t> s;
    size_t left = n;
    while (left > 0 && s.size() < 6) {
        const size_t k = rng() % (left + 1);
        s.push_back(k);
        left -= k;
    }
    return s;
}

// OpenSSL's legacy algorithms (single DES, DES-X, RC2, RC4, MD4) next to
// its default ones, loaded once for the program.
inline void load_openssl_legacy() {
    struct Providers {
        OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
        ~Providers() {
            OSSL_PROVIDER_unload(base);
            OSSL_PROVIDER_unload(legacy);
        }
    };
    // OpenSSL's own clean-up at exit must run after the unloading.
    OPENSSL_init_crypto(0, nullptr);
    static Providers providers;
    (void)providers;
}

// One OpenSSL cipher run; rc2_bits > 0 sets RC2's effective key bits.
inline Bytes evp_cipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc, bool pad,
                        int rc2_bits = 0) {
    load_openssl_legacy();
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EXPECT_NE(c, nullptr) << name;
    if (!c) return {};
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(x, c, nullptr, nullptr, nullptr, enc ? 1 : 0);
    EVP_CIPHER_CTX_set_key_length(x, static_cast<int>(key.size()));
    if (rc2_bits > 0) EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_SET_RC2_KEY_BITS, rc2_bits, nullptr);
    EVP_CipherInit_ex(x, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(x, pad ? 1 : 0);
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EVP_CipherUpdate(x, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(x, out.data() + n, &m);
    EVP_CIPHER_CTX_free(x);
    EVP_CIPHER_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

inline Bytes evp_digest(const char* name, const Bytes& in) {
    load_openssl_legacy();
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EXPECT_NE(md, nullptr) << name;
    if (!md) return {};
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
    EVP_MD_free(md);
    out.resize(n);
    return out;
}

// The library context of the toolkit's crypto resources with a crypto
// context that counts its references (the shared crypto-API fixture), with
// operation objects keyed the way the older algorithms' tests want.
class CryptoCtx : public halvtest::CrApi {
protected:
    // A cipher operation object with its key object.
    class Cipher {
    public:
        Cipher(CryptoCtx* t, int32_t alg) : t_(t) {
            status_ = R_CR_new(&t->cctx.base, R_CR_CLASS_CIPHER, alg, 0, &cr_);
        }
        ~Cipher() {
            R_CR_free(cr_);
            R_SKEY_free(key_);
        }
        Cipher(const Cipher&) = delete;
        Cipher& operator=(const Cipher&) = delete;

        int status() const { return status_; }
        R_CR* cr() { return cr_; }
        int set_int(int id, int32_t v) { return R_CR_set_info(cr_, id, &v); }
        int32_t get_int(int id) {
            int32_t v = -1;
            EXPECT_EQ(R_CR_get_info(cr_, id, &v), 0) << id;
            return v;
        }

        // Keys the object (padding: -1 keeps the default, else the mode);
        // a null key re-initialises with the key already set.
        int init(const Bytes* key, const Bytes* iv, bool enc, int padding = -1) {
            if (key) {
                R_SKEY_free(key_);
                key_ = nullptr;
                R_ITEM k{static_cast<unsigned int>(key->size()), const_cast<unsigned char*>(key->data())};
                const int s = R_SKEY_new_ef(t_->lib, nullptr, 1, &k, &key_);
                if (s) return s;
            }
            R_ITEM v{iv ? static_cast<unsigned int>(iv->size()) : 0u,
                     iv ? const_cast<unsigned char*>(iv->data()) : nullptr};
            R_SKEY* use = key ? key_ : nullptr;
            int s = enc ? R_CR_cipher_encrypt_init(cr_, use, iv ? &v : nullptr)
                        : R_CR_cipher_decrypt_init(cr_, use, iv ? &v : nullptr);
            if (s == 0 && padding >= 0) s = set_int(41020, padding);
            return s;
        }
        int init(const Bytes& key, const Bytes* iv, bool enc, int padding = -1) { return init(&key, iv, enc, padding); }

        // Updates at the given sizes (the rest in one piece), then final.
        int run(const Bytes& in, const std::vector<size_t>& splits, Bytes* out) {
            return halvtest::cr_cipher_run(cr_, in, splits, out);
        }

        std::string impl_name() {
            const char* name = nullptr;
            return R_CR_get_info(cr_, 30027, &name) == 0 && name ? name : "";
        }

    private:
        CryptoCtx* t_;
        R_CR* cr_ = nullptr;
        R_SKEY* key_ = nullptr;
        int status_ = 0;
    };

    // A whole message through a new object: key, IV, direction, padding.
    Bytes crypt(int32_t alg, const Bytes& key, const Bytes* iv, const Bytes& in, bool enc, int padding,
                const std::vector<size_t>& splits = {}, int32_t param_id = 0, int32_t param = 0) {
        Cipher c(this, alg);
        EXPECT_EQ(c.status(), 0) << alg;
        if (param_id) {
            EXPECT_EQ(c.set_int(param_id, param), 0) << alg;
        }
        EXPECT_EQ(c.init(key, iv, enc, padding), 0) << alg;
        Bytes out;
        EXPECT_EQ(c.run(in, splits, &out), 0) << alg;
        return out;
    }

    // A digest of a message fed at the given sizes through an operation
    // object of the library.
    Bytes digest(int32_t alg, const Bytes& in, const std::vector<size_t>& splits = {}) {
        R_CR* cr = nullptr;
        EXPECT_EQ(R_CR_new(&cctx.base, R_CR_CLASS_DIGEST, alg, 0, &cr), 0) << alg;
        if (!cr) return {};
        EXPECT_EQ(R_CR_digest_init(cr), 0);
        size_t pos = 0;
        for (size_t n : splits) {
            if (pos + n > in.size()) break;
            EXPECT_EQ(R_CR_digest_update(cr, in.data() + pos, static_cast<unsigned int>(n)), 0);
            pos += n;
        }
        EXPECT_EQ(R_CR_digest_update(cr, in.data() + pos, static_cast<unsigned int>(in.size() - pos)), 0);
        Bytes out(64);
        unsigned int n = static_cast<unsigned int>(out.size());
        EXPECT_EQ(R_CR_digest_final(cr, out.data(), &n), 0);
        out.resize(n);
        R_CR_free(cr);
        return out;
    }
};

}  // namespace legacytest

#endif
