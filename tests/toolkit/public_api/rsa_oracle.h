// What the RSA tests of the public route share: hexadecimal vectors, the
// Wycheproof digest names and OpenSSL's digests and keys as the oracle.
#ifndef TESTS_TOOLKIT_PUBLIC_API_RSA_ORACLE_H
#define TESTS_TOOLKIT_PUBLIC_API_RSA_ORACLE_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <string>
#include <vector>

#include "public_fixture.h"
#include "r_cr.h"
#include "r_pkey.h"
#include "r_rand.h"

namespace rsaoracle {

using Bytes = std::vector<unsigned char>;

using pubtest::unhex;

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

inline Bytes pkcs8_of(EVP_PKEY* k) {
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
    unsigned char* p = nullptr;
    const int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
    Bytes b(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return b;
}

inline Bytes spki_of(EVP_PKEY* k) {
    unsigned char* p = nullptr;
    const int n = i2d_PUBKEY(k, &p);
    Bytes b(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return b;
}

// OpenSSL's RSA key pair and the same keys read by us, freed with it.
struct KeyPair : EvpKey {
    R_PKEY* pub = nullptr;
    R_PKEY* priv = nullptr;
    ~KeyPair() {
        R_PKEY_free(pub);
        R_PKEY_free(priv);
    }
};

inline int read_key(R_PKEY_CTX* pctx, const Bytes& der, R_PKEY** out) {
    unsigned int used = 0;
    return R_PKEY_from_binary_ef(pctx, nullptr, 0, R_PKEY_TYPE_RSA, static_cast<unsigned int>(der.size()), der.data(),
                                 &used, out);
}

// A fresh key pair of the size; 0, or the status of reading it (-1 when
// OpenSSL made none).
inline int make_key_pair(R_PKEY_CTX* pctx, unsigned int bits, KeyPair* p) {
    p->k = EVP_RSA_gen(bits);
    if (!p->k) return -1;
    const int st = read_key(pctx, pkcs8_of(p->k), &p->priv);
    return st ? st : read_key(pctx, spki_of(p->k), &p->pub);
}

// A random object that hands out the bytes it is seeded with, in order (no
// continuous test holding a block back): the random input of a wrap made
// known. The caller frees *out.
inline int one_time_pad(R_CR_CTX* cctx, const Bytes& pad, R_CR** out) {
    constexpr int kOneTimePad = 100009;
    R_CR* r = nullptr;
    int st = R_CR_new(cctx, R_CR_CLASS_RANDOM, kOneTimePad, 0, &r);
    if (st) return st;
    int32_t off = 0;
    if ((st = R_CR_set_info(r, R_CR_INFO_ID_RANDOM_CONT_TEST, &off)) == 0)
        st = R_CR_random_seed(r, pad.data(), static_cast<unsigned int>(pad.size()));
    if (st) {
        R_CR_free(r);
        return st;
    }
    *out = r;
    return 0;
}

}  // namespace rsaoracle

#endif
