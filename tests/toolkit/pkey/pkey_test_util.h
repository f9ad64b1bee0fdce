// Shared pieces of the key tests: a library context over the crypto API
// resources (with a crypto context resource so that PEM encryption reaches
// ciphers and digests), a key context, memory streams, and the openssl tool
// as the outside oracle working in a private temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_item_int.h"
#include "crypto_kernel/core/r_res_int.h"
#include "crypto_kernel/core/r_state_int.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "r_lib_ctx.h"
#include "r_pkey.h"
#include "r_prompt.h"
#include "r_res.h"
#include "source/common/bio/r_bio_int.h"
#include "support/temp_dir.h"
#include "toolkit/bio/bio_test_util.h"
#include "toolkit/crypto_api/crypto_api_util.h"

namespace pkeytest {

using Bytes = std::vector<unsigned char>;

// A one-byte-character resource name over s (which must outlive it).
inline R_RES_NAME name8(const std::string& s) { return R_RES_NAME{s.c_str(), static_cast<uint16_t>(s.size() + 1), 1}; }

// The crypto context resource (600, 100000) of the tests: every creation
// hands out one shared context that counts its references.
inline crapi_test::TestCctx g_cctx{};
inline int cctx_new(R_LIB_CTX*, R_MEM*, const R_RES_ITEM*, void*, void** out) {
    ++g_cctx.refs;
    *out = &g_cctx.base;
    return 0;
}
struct CctxTable {
    uint32_t version;
    int (*ctor)(R_LIB_CTX*, R_MEM*, const R_RES_ITEM*, void*, void**);
};
inline const CctxTable kCctxTable = {1, cctx_new};
inline const R_RES_ITEM kCctxItem = {R_RES_TYPE_ALG_TEMPLATE,   100000,  0,          0, &r_res_provider_default,
                                     r_res_item_method_default, nullptr, &kCctxTable};
inline const R_RES_ITEM* const kCctxList[] = {&kCctxItem, nullptr};

class KeyFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), 0);
        if (public_cctx()) {
            // The public lists only: the crypto context of the crypto list,
            // with its random objects.
            ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib), 0);
        } else {
            // The test context comes first, ahead of the public list's own.
            ASSERT_EQ(R_LIB_CTX_new(const_cast<R_RES_LIST*>(first_list()), 0, &lib), 0);
        }
        ASSERT_EQ(R_LIB_CTX_add_resources(lib, public_list()), 0);
        ASSERT_EQ(r_mem_get_default(&mem), 0);
        g_cctx = {{&crapi_test::kCctxMethod}, lib, mem, 1, 0, 0, 0};
        ASSERT_EQ(R_PKEY_CTX_new_ef(lib, nullptr, &ctx), 0);
    }
    void TearDown() override {
        R_PKEY_CTX_delete(&ctx);
        if (!public_cctx()) {
            EXPECT_EQ(g_cctx.refs, 1) << "every user of the crypto context released it";
        }
        R_LIB_CTX_delete(lib);
    }

    // The list ahead of the public one: the test crypto context.
    virtual R_RES_LIST* first_list() { return kCctxList; }
    // The public list the keys are looked up in.
    virtual R_RES_LIST* public_list() { return R_RES_LIST_get_crypto(); }
    // True: the crypto context of the public lists instead of the counting
    // test context.
    virtual bool public_cctx() { return false; }

    R_PKEY* new_key(int type) {
        R_PKEY* k = nullptr;
        EXPECT_EQ(R_PKEY_new_ef(ctx, nullptr, type, &k), 0);
        return k;
    }

    R_LIB_CTX* lib = nullptr;
    R_MEM* mem = nullptr;
    R_PKEY_CTX* ctx = nullptr;
};

// Owns a key.
struct Key {
    R_PKEY* k = nullptr;
    Key() = default;
    explicit Key(R_PKEY* key) : k(key) {}
    ~Key() { R_PKEY_delete(&k); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    R_PKEY* get() const { return k; }
    R_PKEY** out() { return &k; }
};

// Owns an item list.
struct List {
    R_ITEM_LIST* l;
    explicit List(R_MEM* mem) : l(r_item_list_new(mem)) {}
    ~List() { r_item_list_free(l); }
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    // The item (id, sub-id): found, its type, length and bytes.
    bool find(int id, int sub, R_ITEM_RECORD** rec) const { return r_item_list_find(l, id, sub, nullptr, rec, 0) == 0; }
};

inline R_ITEM item_of(const Bytes& b) {
    return R_ITEM{static_cast<unsigned int>(b.size()), const_cast<unsigned char*>(b.data())};
}

inline Bytes bytes_of(const R_ITEM& i) { return Bytes(i.data, i.data + i.len); }

// One DER element with a definite, shortest length.
inline std::string der_tlv(unsigned char tag, const std::string& content) {
    std::string h(1, static_cast<char>(tag));
    const size_t n = content.size();
    if (n < 0x80) {
        h += static_cast<char>(n);
    } else if (n < 0x100) {
        h += '\x81';
        h += static_cast<char>(n);
    } else {
        h += '\x82';
        h += static_cast<char>(n >> 8);
        h += static_cast<char>(n & 0xff);
    }
    return h + content;
}

// A non-negative INTEGER of a small value, in its shortest form.
inline std::string der_integer(unsigned long v) {
    std::string b;
    do {
        b.insert(b.begin(), static_cast<char>(v & 0xff));
        v >>= 8;
    } while (v);
    if (static_cast<unsigned char>(b[0]) & 0x80) b.insert(b.begin(), '\0');
    return der_tlv(0x02, b);
}

inline Bytes from_hex(const std::string& h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

inline R_BIO* mem_bio(const std::string& data) {
    R_BIO* m = R_BIO_new_mem();
    if (!data.empty()) R_BIO_write(m, data.data(), static_cast<int>(data.size()));
    R_BIO_ctrl(m, R_BIO_CTRL_SET_EOF_RESULT, 0, nullptr);
    return m;
}

// The key's DER in one format kind for the parts asked.
inline std::string key_der(R_PKEY* key, int format, int parts) {
    unsigned int len = 0;
    EXPECT_EQ(R_PKEY_to_binary(key, format, parts, 0, nullptr, &len), 0);
    std::string out(len, '\0');
    EXPECT_EQ(R_PKEY_to_binary(key, format, parts, len, reinterpret_cast<unsigned char*>(&out[0]), &len), 0);
    out.resize(len);
    return out;
}

// The key as one PEM block (a cipher encrypts a traditional private key).
inline std::string key_pem(R_PKEY* key, int format, int parts, const char* cipher = nullptr) {
    biotest::BioRef out(R_BIO_new_mem());
    EXPECT_EQ(R_PKEY_to_pem_bio(key, out.get(), format, parts, cipher), 0);
    return biotest::held(out.get());
}

using halvtest::openssl;
using halvtest::read_file;
using halvtest::TempDir;
using halvtest::write_file;

}  // namespace pkeytest
