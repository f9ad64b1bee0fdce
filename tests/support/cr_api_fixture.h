// The fixture of the tests that drive ciphers and digests through the
// crypto API: a library context over the library's resource list (with any
// extra algorithm items a test puts ahead of the list's own), and cipher and
// digest operation objects keyed with secret-key objects.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto_kernel/cipher/r_ck_impl.h"
#include "crypto_kernel/core/r_res_int.h"
#include "crypto_kernel/core/r_state_int.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_skey.h"
#include "source/common/crypto/r_cr_int.h"
#include "support/cr_cipher_run.h"
#include "toolkit/crypto_api/crypto_api_util.h"

namespace halvtest {

using Bytes = std::vector<unsigned char>;

class CrApi : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), 0);
        // The library's list, with any extra algorithm items ahead of its
        // own of the same type (a test's IV generator before the list's).
        for (R_RES_LIST* p = R_RES_LIST_get_crypto(); *p; ++p) {
            if ((*p)->type >= 601 && !extra.empty()) {
                list.insert(list.end(), extra.begin(), extra.end());
                extra.clear();
            }
            list.push_back(*p);
        }
        list.push_back(nullptr);
        ASSERT_EQ(R_LIB_CTX_new(list.data(), 0, &lib), 0);
        ASSERT_EQ(r_mem_get_default(&mem), 0);
        cctx = {{&crapi_test::kCctxMethod}, lib, mem, 1, 0, 0, 0};
    }
    void TearDown() override {
        EXPECT_EQ(cctx.refs, 1) << "every operation object released its context";
        R_LIB_CTX_delete(lib);
    }

    // One cipher operation object with its key object.
    class Cipher {
    public:
        Cipher(CrApi* t, int32_t alg) : t_(t) { status_ = R_CR_new(&t->cctx.base, R_CR_CLASS_CIPHER, alg, 0, &cr_); }
        ~Cipher() {
            R_CR_free(cr_);
            R_SKEY_free(key_);
        }
        Cipher(const Cipher&) = delete;
        Cipher& operator=(const Cipher&) = delete;

        int status() const { return status_; }
        R_CR* cr() { return cr_; }

        // Keys the object (padding: -1 keeps the default, else the mode).
        int init(const Bytes& key, const Bytes* iv, bool enc, int padding = -1) {
            R_SKEY_free(key_);
            key_ = nullptr;
            R_ITEM k{static_cast<unsigned int>(key.size()), const_cast<unsigned char*>(key.data())};
            const int s = R_SKEY_new_ef(t_->lib, nullptr, 1, &k, &key_);
            if (s) return s;
            padding_ = padding;
            return start(iv, enc);
        }
        // Initialises again with the key already given.
        int reinit_same_key(const Bytes* iv, bool enc) { return start(iv, enc); }

        // Updates at the given split sizes (the rest in one piece), then final.
        int run(const Bytes& in, const std::vector<size_t>& splits, Bytes* out) {
            return cr_cipher_run(cr_, in, splits, out);
        }

        // AEAD helpers: additional data, the tag to check, the tag made.
        int add_aad(const Bytes& aad) {
            if (aad.empty()) return 0;
            R_ITEM a{static_cast<unsigned int>(aad.size()), const_cast<unsigned char*>(aad.data())};
            return R_CR_set_info(cr_, 41018, &a);
        }
        int set_tag(const Bytes& tag) {
            R_ITEM a{static_cast<unsigned int>(tag.size()), const_cast<unsigned char*>(tag.data())};
            return R_CR_set_info(cr_, 41017, &a);
        }
        Bytes tag() {
            R_ITEM a{0, nullptr};
            if (R_CR_get_info(cr_, 41017, &a) != 0 || !a.data) return {};
            return Bytes(a.data, a.data + a.len);
        }
        // Gives a GCM object another counter-mode engine record.
        int use_ctr_engine(const R_CK_CIPHER_IMPL* record) {
            R_CK_CIPHER_CTX* ctx = nullptr;
            const int s = R_CR_get_info(cr_, 36104, &ctx);
            if (s) return s;
            return ri_cipher_ctx_ctrl(ctx, 18, nullptr, reinterpret_cast<void**>(const_cast<R_CK_CIPHER_IMPL*>(record)),
                                      nullptr);
        }

        std::string impl_name() {
            const char* name = nullptr;
            return R_CR_get_info(cr_, 30027, &name) == 0 && name ? name : "";
        }

    private:
        int start(const Bytes* iv, bool enc) {
            R_ITEM v{iv ? static_cast<unsigned int>(iv->size()) : 0u,
                     iv ? const_cast<unsigned char*>(iv->data()) : nullptr};
            int s = enc ? R_CR_cipher_encrypt_init(cr_, key_, iv ? &v : nullptr)
                        : R_CR_cipher_decrypt_init(cr_, key_, iv ? &v : nullptr);
            if (s == 0 && padding_ >= 0) {
                int32_t mode = padding_;
                s = R_CR_set_info(cr_, 41020, &mode);
            }
            return s;
        }

        CrApi* t_;
        R_CR* cr_ = nullptr;
        R_SKEY* key_ = nullptr;
        int status_ = 0;
        int padding_ = -1;
    };

    // One digest operation object.
    class Digest {
    public:
        Digest(CrApi* t, int32_t alg) { status_ = R_CR_new(&t->cctx.base, R_CR_CLASS_DIGEST, alg, 0, &cr_); }
        ~Digest() { R_CR_free(cr_); }
        Digest(const Digest&) = delete;
        Digest& operator=(const Digest&) = delete;
        int status() const { return status_; }
        R_CR* cr() { return cr_; }
        // Digest of the pieces fed one update each.
        int run(const std::vector<Bytes>& pieces, Bytes* out) {
            int s = R_CR_digest_init(cr_);
            for (const Bytes& p : pieces)
                if (s == 0) s = R_CR_digest_update(cr_, p.data(), static_cast<unsigned int>(p.size()));
            out->assign(64, 0);
            unsigned int n = static_cast<unsigned int>(out->size());
            if (s == 0) s = R_CR_digest_final(cr_, out->data(), &n);
            out->resize(s == 0 ? n : 0);
            return s;
        }

    private:
        R_CR* cr_ = nullptr;
        int status_ = 0;
    };

    // Algorithm items a test puts ahead of the list's own (set before SetUp).
    std::vector<const R_RES_ITEM*> extra;
    std::vector<const R_RES_ITEM*> list;
    R_LIB_CTX* lib = nullptr;
    R_MEM* mem = nullptr;
    crapi_test::TestCctx cctx{};
};

}  // namespace halvtest
