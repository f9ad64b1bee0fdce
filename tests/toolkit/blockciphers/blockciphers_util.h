// Shared fixtures of the block-cipher tests: cipher and digest operation
// objects made through the library's resource list, and OpenSSL's EVP as
// the oracle (with the legacy provider for the ciphers it keeps there).
#ifndef TESTS_TOOLKIT_BLOCKCIPHERS_UTIL_H
#define TESTS_TOOLKIT_BLOCKCIPHERS_UTIL_H

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <random>
#include <string>
#include <vector>

#include "support/cr_api_fixture.h"

namespace bctest {

using halvtest::Bytes;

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

// OpenSSL with its default and legacy providers in a library context of
// its own.
class Oracle {
public:
    Oracle() {
        ctx_ = OSSL_LIB_CTX_new();
        legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
        default_ = OSSL_PROVIDER_load(ctx_, "default");
    }
    ~Oracle() {
        OSSL_PROVIDER_unload(legacy_);
        OSSL_PROVIDER_unload(default_);
        OSSL_LIB_CTX_free(ctx_);
    }
    Oracle(const Oracle&) = delete;
    Oracle& operator=(const Oracle&) = delete;
    EVP_CIPHER* fetch(const char* name) { return EVP_CIPHER_fetch(ctx_, name, nullptr); }

    static Bytes run(const EVP_CIPHER* c, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc, bool pad) {
        EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
        Bytes out(in.size() + 32);
        int n = 0, m = 0;
        EVP_CipherInit_ex(x, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0);
        EVP_CIPHER_CTX_set_padding(x, pad ? 1 : 0);
        EVP_CipherUpdate(x, out.data(), &n, in.data(), static_cast<int>(in.size()));
        EVP_CipherFinal_ex(x, out.data() + n, &m);
        out.resize(static_cast<size_t>(n + m));
        EVP_CIPHER_CTX_free(x);
        return out;
    }

private:
    OSSL_LIB_CTX* ctx_ = nullptr;
    OSSL_PROVIDER *legacy_ = nullptr, *default_ = nullptr;
};

// The crypto-API fixture the cipher tests share.
using CrApi = halvtest::CrApi;

}  // namespace bctest

#endif
