// What the RSA tests of the public route share: hexadecimal vectors, the
// Wycheproof digest names and OpenSSL's digests and keys as the oracle.
#ifndef TESTS_TOOLKIT_PUBLIC_API_RSA_ORACLE_H
#define TESTS_TOOLKIT_PUBLIC_API_RSA_ORACLE_H

#include <openssl/evp.h>

#include <map>
#include <string>
#include <vector>

#include "r_cr.h"

namespace rsaoracle {

using Bytes = std::vector<unsigned char>;

inline Bytes unhex(const std::string& s) {
    Bytes b(s.size() / 2);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
    return b;
}

// The digest algorithm id of a Wycheproof digest name; 0 when unknown.
inline int digest_id(const std::string& sha) {
    static const std::map<std::string, int> ids = {{"SHA-1", R_CR_ID_SHA1},
                                                   {"SHA-224", R_CR_ID_SHA224},
                                                   {"SHA-256", R_CR_ID_SHA256},
                                                   {"SHA-384", R_CR_ID_SHA384},
                                                   {"SHA-512", R_CR_ID_SHA512}};
    const auto it = ids.find(sha);
    return it == ids.end() ? 0 : it->second;
}

inline const EVP_MD* evp_md(int id) {
    switch (id) {
    case R_CR_ID_SHA1: return EVP_sha1();
    case R_CR_ID_SHA224: return EVP_sha224();
    case R_CR_ID_SHA256: return EVP_sha256();
    case R_CR_ID_SHA384: return EVP_sha384();
    case R_CR_ID_SHA512: return EVP_sha512();
    default: return nullptr;
    }
}

// Owns an OpenSSL key.
struct EvpKey {
    EVP_PKEY* k = nullptr;
    EvpKey() = default;
    EvpKey(const EvpKey&) = delete;
    EvpKey& operator=(const EvpKey&) = delete;
    ~EvpKey() { EVP_PKEY_free(k); }
};

}  // namespace rsaoracle

#endif
