// The GCM cipher object: additional data, text and tag through the generic
// cipher object, the tag check of its final, and its resource items.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto_kernel/cipher/r_ck_cipher.h"
#include "crypto_kernel/core/r_kalg.h"
#include "crypto_kernel/gcm/r_ck_gcm.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "digest_test_util.h"

using namespace digest_test;

namespace {

// Sets up a cipher object by hand from the resource item whose subtype equals the algorithm id. If
// no item matches or new_state fails, made stays false; a test must assert it before using obj,
// and the destructor frees state only when it is true.
struct GcmObj {
    R_KALG obj{};
    const R_CK_KIND_TABLE* kind = &r_ck_cipher_gcm_kind_table;
    bool made = false;
    GcmObj(R_MEM* mem, int32_t alg) {
        obj.mem = mem;
        obj.alg_id = alg;
        // The item list ends with a null pointer, so no count is needed.
        for (const R_RES_ITEM* const* it = r_ck_gcm_res_items(); *it != nullptr; ++it)
            if ((*it)->subtype == alg) {
                obj.impl_item = *it;
                made = kind->new_state(&obj, *it) == 0;
            }
    }
    ~GcmObj() {
        if (made) kind->free_state(&obj);
    }
};

struct Sealed {
    Bytes text, tag;
};

// Reference result from OpenSSL. A 16-byte key selects AES-128 and any other size AES-256, so
// callers must pass 16 or 32 bytes.
Sealed ossl_seal(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& pt) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    // The IV length has to be set after the cipher is chosen and before the IV is read, which is
    // why initialization is split into two calls.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, (int)iv.size(), nullptr);
    EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), iv.data());
    int n = 0;
    // A null output pointer tells OpenSSL that these bytes are additional data, not text.
    if (!aad.empty()) EVP_EncryptUpdate(c, nullptr, &n, aad.data(), (int)aad.size());
    Sealed s;
    s.text.resize(pt.size() + 16);
    EVP_EncryptUpdate(c, s.text.data(), &n, pt.data(), (int)pt.size());
    int m = 0;
    EVP_EncryptFinal_ex(c, s.text.data() + n, &m);
    s.text.resize((size_t)(n + m));
    s.tag.resize(16);
    // OpenSSL has the tag ready only after the final call.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, s.tag.data());
    EVP_CIPHER_CTX_free(c);
    return s;
}

// As a base class, MemHolder creates mem before the test body runs and deletes it afterwards, so
// objects local to a test are gone before their memory object.
class GcmObject : public ::testing::Test, public MemHolder {};

TEST_F(GcmObject, SealsAndOpensLikeOpenSsl) {
    const Bytes key = pattern(16, 1), iv = pattern(12, 2), aad = pattern(37, 3), pt = pattern(1000, 4);
    const Sealed want = ossl_seal(key, iv, aad, pt);
    GcmObj e(mem, 20001);
    ASSERT_TRUE(e.made);
    R_ITEM k = {16, const_cast<unsigned char*>(key.data())}, v = {12, const_cast<unsigned char*>(iv.data())};
    ASSERT_EQ(r_ck_cipher_init(&e.obj, &k, &v, 1), 0);
    // The 37 bytes are split as 17 and 20, off the 16-byte block boundary, so the second call must
    // continue a partly filled block.
    R_ITEM a1 = {17, const_cast<unsigned char*>(aad.data())}, a2 = {20, const_cast<unsigned char*>(aad.data() + 17)};
    ASSERT_EQ(e.kind->set_info(&e.obj, 41018, &a1), 0);
    ASSERT_EQ(e.kind->set_info(&e.obj, 41018, &a2), 0);
    Bytes out(1000);
    // 600 is 37 whole blocks and 8 bytes, so the second update starts in the middle of a block.
    // The returned n is then used as the offset for the next output.
    unsigned int n = 600;
    ASSERT_EQ(r_ck_cipher_update(&e.obj, pt.data(), 600, out.data(), &n), 0);
    unsigned int m = 400;
    ASSERT_EQ(r_ck_cipher_update(&e.obj, pt.data() + 600, 400, out.data() + n, &m), 0);
    // Whatever the two updates have not yet written of the 1000 bytes is left as room for the
    // final.
    unsigned int f = (unsigned)out.size() - n - m;
    ASSERT_EQ(r_ck_cipher_gcm_final(&e.obj, out.data() + n + m, &f), 0);
    EXPECT_EQ(hex(out), hex(want.text));
    // The item starts out empty; the call supplies both the length and the pointer, and the test
    // does not free the data.
    R_ITEM tag = {0, nullptr};
    ASSERT_EQ(e.kind->get_info(&e.obj, 41017, &tag), 0);
    ASSERT_EQ(tag.len, 16u);
    EXPECT_EQ(hex(tag.data, 16), hex(want.tag));
    // The generic cipher object's own answer copies the record's 16 bytes
    // into its state, not into a pointer-sized slot.
    R_ITEM generic = {0, nullptr};
    ASSERT_EQ(r_ck_cipher_get_info(&e.obj, 41017, &generic), 0);
    ASSERT_EQ(generic.len, 16u);
    EXPECT_EQ(hex(generic.data, 16), hex(want.tag));

    // Additional data after the text has begun is refused, never written
    // through the missing output.
    EXPECT_NE(e.kind->set_info(&e.obj, 41018, &a1), 0);

    // Opening: the right tag passes, a changed or shortened tag fails with
    // the final's output wiped.
    for (int variant = 0; variant < 3; variant++) {
        GcmObj d(mem, 20001);
        ASSERT_EQ(r_ck_cipher_init(&d.obj, &k, &v, 0), 0);
        // Here the additional data goes in as one piece, though sealing used two: the tag must not
        // depend on the split.
        R_ITEM whole = {37, const_cast<unsigned char*>(aad.data())};
        ASSERT_EQ(d.kind->set_info(&d.obj, 41018, &whole), 0);
        Bytes expected = want.tag;
        if (variant == 1) expected[15] ^= 1;
        // The 12 bytes kept are still correct, so this variant fails on the tag's length alone.
        if (variant == 2) expected.resize(12);
        R_ITEM ti = {(unsigned)expected.size(), expected.data()};
        // The expected tag must be in place before the one-shot call, which ends with the check.
        ASSERT_EQ(d.kind->set_info(&d.obj, 41017, &ti), 0);
        // Filled with a nonzero byte so that the zeros expected after a failure prove a wipe and
        // not an untouched buffer.
        Bytes plain(1000, 0xEE);
        unsigned int len = 1000;
        const int rc = r_ck_cipher_gcm_oneshot(&d.obj, want.text.data(), 1000, plain.data(), &len);
        if (variant == 0) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(hex(plain), hex(pt));
        } else {
            EXPECT_EQ(rc, R_ERROR_BAD_VALUE) << "variant " << variant;
            EXPECT_EQ(hex(plain), hex(Bytes(1000, 0))) << "nothing of an unauthenticated message is left";
        }
    }
}

TEST_F(GcmObject, ResourceItemsNameTheirKeyLengths) {
    int seen = 0;
    for (const R_RES_ITEM* const* it = r_ck_gcm_res_items(); *it != nullptr; ++it, ++seen) {
        uint32_t key_len = 0;
        ASSERT_EQ((*it)->method(*it, R_CK_ITEM_CMD_KEY_LEN, &key_len), 0);
        // Subtypes 20001, 20002 and 20003 give 16, 24 and 32 bytes, for example 16 + 8 * 2 = 32
        // for the last.
        EXPECT_EQ(key_len, (uint32_t)(16 + 8 * ((*it)->subtype - 20001)));
    }
    EXPECT_EQ(seen, 3);
}

}  // namespace
