// Digest-then-sign objects fed in pieces through their update and final
// entries (the route the TLS layer takes; the public functions sign in one
// call): a streamed message is signed whole, for the PKCS #1 v1.5 and the PSS
// base algorithms alike.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <vector>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_state_int.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "r_lib_ctx.h"
#include "r_pkey.h"
#include "r_res.h"
#include "source/common/crypto/r_cr_int.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The fixture holds one RSA key in two forms: OpenSSL generates it, and its DER encoding is read
// back as a toolkit key. The toolkit signs with one form in sign_streamed and OpenSSL checks with
// the other in openssl_verifies, so a signing error can't be hidden by the same error in the
// checking code.
class SignStream : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), R_ERROR_NONE);
        ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib), R_ERROR_NONE);
        ASSERT_EQ(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()), R_ERROR_NONE);
        ASSERT_EQ(R_CR_CTX_new_ef(lib, nullptr, &cctx), R_ERROR_NONE);
        ASSERT_EQ(R_PKEY_CTX_new_ef(lib, nullptr, &pctx), R_ERROR_NONE);
        ossl = EVP_RSA_gen(2048);
        ASSERT_NE(ossl, nullptr);
        unsigned char* p = nullptr;
        // With p null, i2d_PrivateKey allocates the buffer itself and returns its length, which is
        // why the buffer goes back through OPENSSL_free once the key is parsed.
        const int n = i2d_PrivateKey(ossl, &p);
        unsigned int used = 0;
        ASSERT_EQ(
            R_PKEY_from_binary_ef(pctx, nullptr, 0, R_PKEY_TYPE_RSA, static_cast<unsigned int>(n), p, &used, &key),
            R_ERROR_NONE);
        OPENSSL_free(p);
    }
    // The keys go before the key context, and the library context goes last because both other
    // contexts were made on it.
    void TearDown() override {
        R_PKEY_free(key);
        EVP_PKEY_free(ossl);
        R_PKEY_CTX_delete(&pctx);
        R_CR_CTX_free(cctx);
        R_LIB_CTX_delete(lib);
    }

    // Signs the pieces through the update and final entries.
    Bytes sign_streamed(int alg, const std::vector<Bytes>& pieces) {
        // A helper that returns a value can't use ASSERT macros, so failures are recorded and the
        // code runs on. That is why the slots are tested again before they are called.
        R_CR* cr = nullptr;
        EXPECT_EQ(R_CR_new(cctx, R_CR_CLASS_SIGNATURE, alg, 0, &cr), R_ERROR_NONE);
        EXPECT_EQ(R_CR_sign_init(cr, key), R_ERROR_NONE);
        const R_CK_KIND_TABLE* k = r_ck_kind_of(r_ck_obj(cr));
        auto update = reinterpret_cast<R_CK_OP_UPDATE>(r_ck_kind_slot(k, R_CK_SLOT_SIGN_UPDATE));
        auto final_ = reinterpret_cast<R_CK_OP_FINAL>(r_ck_kind_slot(k, R_CK_SLOT_SIGN_FINAL));
        EXPECT_NE(update, nullptr);
        EXPECT_NE(final_, nullptr);
        Bytes sig(256);
        // n starts as the buffer size, 256 bytes for a 2048-bit modulus, and the value the final
        // entry leaves there becomes the length of the returned signature.
        unsigned int n = 256;
        if (update && final_) {
            for (const Bytes& p : pieces)
                EXPECT_EQ(update(r_ck_obj(cr), p.data(), static_cast<unsigned int>(p.size())), R_ERROR_NONE);
            EXPECT_EQ(final_(r_ck_obj(cr), sig.data(), &n), R_ERROR_NONE);
        }
        R_CR_free(cr);
        sig.resize(n);
        return sig;
    }

    // pc belongs to mc and is released with it. The padding has to be set after the init call,
    // which creates pc, and before the verify call. A mismatch and an OpenSSL error both come out
    // as false.
    bool openssl_verifies(const EVP_MD* md, bool pss, const Bytes& msg, const Bytes& sig) {
        EVP_MD_CTX* mc = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pc = nullptr;
        EVP_DigestVerifyInit(mc, &pc, md, nullptr, ossl);
        EVP_PKEY_CTX_set_rsa_padding(pc, pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING);
        const bool ok = EVP_DigestVerify(mc, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
        EVP_MD_CTX_free(mc);
        return ok;
    }

    R_LIB_CTX* lib = nullptr;
    R_CR_CTX* cctx = nullptr;
    R_PKEY_CTX* pctx = nullptr;
    R_PKEY* key = nullptr;
    EVP_PKEY* ossl = nullptr;
};

TEST_F(SignStream, StreamedMessagesAreSignedWhole) {
    // The sizes leave SHA-256 with part-filled 64-byte blocks between updates: 100 bytes leave 36
    // over, one more makes 37, and 300 more complete five blocks with 17 left, 401 bytes in all.
    const std::vector<Bytes> pieces = {Bytes(100, 'a'), Bytes(1, 'b'), Bytes(300, 'c')};
    Bytes whole, last = pieces.back();
    for (const Bytes& p : pieces) whole.insert(whole.end(), p.begin(), p.end());
    struct Case {
        int alg;
        bool pss;
    };
    for (const Case c : {Case{130, false}, Case{10106, true}}) {
        SCOPED_TRACE(c.alg);
        const Bytes sig = sign_streamed(c.alg, pieces);
        EXPECT_TRUE(openssl_verifies(EVP_sha256(), c.pss, whole, sig));
        EXPECT_FALSE(openssl_verifies(EVP_sha256(), c.pss, last, sig)) << "not only the last piece";
        // the object signs again from the start after a final
        const Bytes again = sign_streamed(c.alg, {whole});
        EXPECT_TRUE(openssl_verifies(EVP_sha256(), c.pss, whole, again));
    }
}

}  // namespace
