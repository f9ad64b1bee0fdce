// Records made without our library: the key block from OpenSSL's TLS PRF and
// CBC records built with OpenSSL's AES and HMAC, so a test can send records
// of any padding, MAC or length to our reader.
#ifndef HALV_TESTS_TOOLKIT_TLS_RECORD_RECORD_FORGE_H
#define HALV_TESTS_TOOLKIT_TLS_RECORD_RECORD_FORGE_H

#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "record_peer.h"

namespace rec_test {

inline Bytes ossl_tls_prf(const char* digest, const Bytes& secret, const Bytes& seed, size_t len) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* k = EVP_KDF_CTX_new(kdf);
    OSSL_PARAM p[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<unsigned char*>(secret.data()),
                                          secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<unsigned char*>(seed.data()), seed.size()),
        OSSL_PARAM_construct_end()};
    Bytes out(len);
    if (EVP_KDF_derive(k, out.data(), len, p) != 1) out.clear();
    EVP_KDF_CTX_free(k);
    EVP_KDF_free(kdf);
    return out;
}

// The client's write side of a TLS 1.2 CBC suite, built from a master secret and randoms.
struct CbcForge {
    const EVP_MD* md;
    const EVP_CIPHER* cipher;
    Bytes mac_key, key;
    uint64_t seq = 0;
    int version = 0x0303;

    CbcForge(const R_SSL_CIPHER* c, const Bytes& master, const Bytes& cr, const Bytes& sr) {
        md = c->digest_id == R_CR_ID_SHA384 ? EVP_sha384() : c->digest_id == R_CR_ID_SHA256 ? EVP_sha256() : EVP_sha1();
        cipher = c->key_len == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
        Bytes seed = {'k', 'e', 'y', ' ', 'e', 'x', 'p', 'a', 'n', 's', 'i', 'o', 'n'};
        seed.insert(seed.end(), sr.begin(), sr.end());
        seed.insert(seed.end(), cr.begin(), cr.end());
        size_t m = static_cast<size_t>(c->mac_size), k = static_cast<size_t>(c->key_len);
        Bytes kb =
            ossl_tls_prf(c->hmac_id == R_CR_ID_HMAC_SHA384 ? "SHA384" : "SHA256", master, seed, 2 * (m + k + 16));
        mac_key.assign(kb.begin(), kb.begin() + static_cast<long>(m));
        key.assign(kb.begin() + static_cast<long>(2 * m), kb.begin() + static_cast<long>(2 * m + k));
    }

    Bytes mac(int type, const Bytes& data) const {
        Bytes in(13);
        for (int i = 0; i < 8; ++i) in[static_cast<size_t>(i)] = static_cast<unsigned char>(seq >> (56 - 8 * i));
        in[8] = static_cast<unsigned char>(type);
        in[9] = static_cast<unsigned char>(version >> 8);
        in[10] = static_cast<unsigned char>(version);
        in[11] = static_cast<unsigned char>(data.size() >> 8);
        in[12] = static_cast<unsigned char>(data.size());
        in.insert(in.end(), data.begin(), data.end());
        Bytes out(EVP_MAX_MD_SIZE);
        unsigned int n = 0;
        HMAC(md, mac_key.data(), static_cast<int>(mac_key.size()), in.data(), in.size(), out.data(), &n);
        out.resize(n);
        return out;
    }

    // A whole record: data, its MAC (changed by flip_mac), pad_len + 1 pad bytes of value pad_len (the byte at
    // bad_pad_at from the end set wrong when >= 0), encrypted under a random IV.
    Bytes record(int type, const Bytes& data, int pad_len, bool flip_mac = false, int bad_pad_at = -1) {
        Bytes body = data, m = mac(type, data);
        if (flip_mac) m[m.size() / 2] ^= 1;
        body.insert(body.end(), m.begin(), m.end());
        body.insert(body.end(), static_cast<size_t>(pad_len) + 1, static_cast<unsigned char>(pad_len));
        if (bad_pad_at >= 0) body[body.size() - 1 - static_cast<size_t>(bad_pad_at)] ^= 0x40;
        Bytes iv(16);
        RAND_bytes(iv.data(), 16);
        Bytes out(iv);
        out.resize(16 + body.size());
        EVP_CIPHER_CTX* cx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(cx, cipher, nullptr, key.data(), iv.data());
        EVP_CIPHER_CTX_set_padding(cx, 0);
        int n = 0;
        EVP_EncryptUpdate(cx, out.data() + 16, &n, body.data(), static_cast<int>(body.size()));
        EVP_CIPHER_CTX_free(cx);
        ++seq;
        return record_bytes(type, version, out);
    }
};

}  // namespace rec_test

#endif
