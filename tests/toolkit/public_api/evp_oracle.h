// OpenSSL as the oracle of the cipher tests of the public headers.
#ifndef TESTS_TOOLKIT_PUBLIC_API_EVP_ORACLE_H
#define TESTS_TOOLKIT_PUBLIC_API_EVP_ORACLE_H

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

namespace pubtest {

// OpenSSL's one-call cipher with padding as given; the tag of an AEAD cipher
// is produced (encrypt) into tag.
inline std::vector<unsigned char> evp_crypt(const EVP_CIPHER* c, const std::vector<unsigned char>& key,
                                            const std::vector<unsigned char>& iv, const std::vector<unsigned char>& in,
                                            bool enc, bool pad, const std::vector<unsigned char>& aad = {},
                                            std::vector<unsigned char>* tag = nullptr) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // OpenSSL can write up to one block more than it was given, so the buffer has room to spare:
    // 16 bytes with AES and padding come out as 32.
    std::vector<unsigned char> out(in.size() + 32);
    int n = 0, m = 0;
    // Only the cipher is chosen here, since a GCM IV length must be set before the IV itself goes
    // in with the second init.
    EXPECT_EQ(EVP_CipherInit_ex(ctx, c, nullptr, nullptr, nullptr, enc ? 1 : 0), 1);
    if (EVP_CIPHER_mode(c) == EVP_CIPH_GCM_MODE)
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
    EXPECT_EQ(EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0), 1);
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    // A null output marks the bytes as associated data; the count left in n is overwritten by the
    // next update.
    if (!aad.empty()) {
        EXPECT_EQ(EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
    }
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
    if (tag) {
        tag->assign(16, 0);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag->data());
    }
    EVP_CIPHER_CTX_free(ctx);
    // With AES-CBC and padding, 20 bytes encrypt to n = 16 and m = 16, so 32 remain.
    out.resize(static_cast<size_t>(n + m));
    return out;
}

}  // namespace pubtest

#endif
