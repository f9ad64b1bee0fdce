// The "cbc-mac" method record through a digest context, against OpenSSL's
// CBC encryption from a zero IV without padding (the MAC is the last
// ciphertext block of the zero-padded message), over AES with every key size
// and Triple-DES, at random lengths and splits of the input into updates.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cipher_harness.h"
#include "crypto_kernel/ccm/r_ck_ccm.h"
#include "crypto_kernel/digest/r_ck_digest.h"
#include "crypto_kernel/legacy/r_legacy.h"
#include "r_mem.h"

using namespace halvtest;

namespace {

// The last CBC block of the message zero-padded to whole blocks.
Bytes evp_cbc_mac(const Bytes& key, const Bytes& msg, size_t block) {
    // A block of 8 picks Triple-DES whatever the key length. For AES the key length decides, and a
    // size other than 16 or 24 falls through to AES-256.
    const EVP_CIPHER* c = block == 8         ? EVP_des_ede3_cbc()
                          : key.size() == 16 ? EVP_aes_128_cbc()
                          : key.size() == 24 ? EVP_aes_192_cbc()
                                             : EVP_aes_256_cbc();
    Bytes padded = msg;
    // Rounds the length up to whole blocks: 20 bytes with a block of 16 give (20 + 15) / 16 * 16 =
    // 32. A length that is already a multiple stays as it is, and an empty message stays empty.
    padded.resize((msg.size() + block - 1) / block * block, 0);
    const Bytes iv(block, 0);
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(x, c, nullptr, key.data(), iv.data());
    // The input is whole blocks, so with padding off the single update below yields all the
    // ciphertext and no final call is needed.
    EVP_CIPHER_CTX_set_padding(x, 0);
    Bytes out(padded.size() + block);
    int n = 0;
    EVP_EncryptUpdate(x, out.data(), &n, padded.data(), static_cast<int>(padded.size()));
    EVP_CIPHER_CTX_free(x);
    // An empty message produces no ciphertext, so an empty result comes back instead of a read
    // before the start of the buffer.
    if (n < static_cast<int>(block)) return {};
    return Bytes(out.begin() + n - static_cast<long>(block), out.begin() + n);
}

// Owns the memory object and every context made through context(), so a test may stop at a failed
// assertion without leaking.
class CbcMacRecord : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(R_MEM_new_default(&mem), 0); }
    void TearDown() override {
        // The contexts were created from mem, so they have to go before it is deleted.
        for (R_CK_DIGEST_CTX* c : made) r_ck_digest_ctx_free(c);
        R_MEM_delete(&mem);
    }

    // A context over the CBC record, keyed (when a key is given) and reset.
    R_CK_DIGEST_CTX* context(const R_CK_CIPHER_IMPL* cbc, const Bytes* key) {
        R_CK_DIGEST_CTX* ctx = nullptr;
        EXPECT_EQ(r_ck_digest_ctx_new(&ctx, ri_impl_cbc_mac(), mem), 0);
        if (!ctx) return nullptr;
        // Recorded before the cipher and key are set, so TearDown frees the context even when one
        // of those steps fails.
        made.push_back(ctx);
        if (cbc) {
            EXPECT_EQ(r_ck_digest_ctx_info_value(ctx, R_CK_DI_SET_CIPHER, 0, const_cast<R_CK_CIPHER_IMPL*>(cbc)), 0);
        }
        if (key) {
            // The cipher record has to be in place before this call: a context without one answers
            // R_CK_DKERR_NO_METHOD to a key.
            EXPECT_EQ(r_ck_digest_ctx_info_value(ctx, R_CK_DI_SET_KEY, static_cast<int>(key->size()),
                                                 const_cast<unsigned char*>(key->data())),
                      0);
            EXPECT_EQ(r_ck_digest_ctx_init(ctx), 0);
        }
        return ctx;
    }
    static Bytes mac_of(R_CK_DIGEST_CTX* ctx, size_t block) {
        // The buffer is 5 bytes longer than the MAC and its full size is passed on, so final has
        // room to overrun and the marker byte right after the MAC shows if it did.
        Bytes out(block + 5, 0xEE);
        const int s = r_ck_digest_ctx_final_len(ctx, out.data(), static_cast<uint32_t>(out.size()));
        EXPECT_EQ(s, 0);
        EXPECT_EQ(out[block], 0xEE) << "nothing beyond the MAC is written";
        // A failed final returns an empty result, which cannot compare equal to an expected MAC.
        out.resize(s ? 0 : block);
        return out;
    }

    R_MEM* mem = nullptr;
    std::vector<R_CK_DIGEST_CTX*> made;
};

// One row per cipher and key size. The record is held as a getter, so it is looked up at each use
// and can differ once PortableOnly is in force.
struct Engine {
    const char* name;
    const R_CK_CIPHER_IMPL* (*cbc)();
    size_t key_len, block;
};
// The lookup passes 16, yet the record it selects serves all three AES rows, which are keyed with
// 16, 24 and 32 bytes.
const R_CK_CIPHER_IMPL* aes_cbc() { return ri_aes_cipher_info(R_AES_MODE_CBC, 16)->select(); }
const Engine kEngines[] = {
    {"aes-128", aes_cbc, 16, 16},
    {"aes-192", aes_cbc, 24, 16},
    {"aes-256", aes_cbc, 32, 16},
    {"des3", ri_des3_cbc_select, 24, 8},
};

// Random lengths and splits agree with OpenSSL, with the record chosen for
// this processor and with the accelerators masked.
TEST_F(CbcMacRecord, AgreesWithOpenSslCbc) {
    std::mt19937 rng(193);
    for (int pass = 0; pass < 2; ++pass) {
        std::unique_ptr<PortableOnly> masked;
        // Held by pointer because just the second pass needs it; it is destroyed at the end of
        // that pass.
        if (pass == 1) masked = std::make_unique<PortableOnly>();
        for (const Engine& e : kEngines) {
            for (int iter = 0; iter < 30; ++iter) {
                SCOPED_TRACE(std::string(e.name) + " iter " + std::to_string(iter) + (pass ? " portable" : ""));
                const Bytes key = random_bytes(rng, e.key_len);
                // The first three rounds pin the edges: one byte, exactly one block, and one block
                // plus 4. The others draw 1 to 400 bytes; zero is left out because final refuses
                // an empty message.
                const size_t len = iter < 3 ? std::vector<size_t>{1, e.block, e.block + 4}[iter] : 1 + rng() % 400;
                const Bytes msg = random_bytes(rng, len);
                const Bytes want = evp_cbc_mac(key, msg, e.block);
                ASSERT_EQ(want.size(), e.block);
                R_CK_DIGEST_CTX* ctx = context(e.cbc(), &key);
                ASSERT_NE(ctx, nullptr);
                size_t pos = 0;
                while (pos < msg.size()) {
                    // About a third of the pieces are 0 to 2 bytes and the rest 0 to 149, capped
                    // at what remains. A zero-length update must succeed too; it leaves pos alone
                    // and the loop draws again.
                    const size_t n = std::min<size_t>(msg.size() - pos, rng() % 3 == 0 ? rng() % 3 : rng() % 150);
                    ASSERT_EQ(r_ck_digest_ctx_update(ctx, msg.data() + pos, static_cast<unsigned int>(n)), 0);
                    pos += n;
                }
                EXPECT_EQ(tohex(mac_of(ctx, e.block)), tohex(want));
                // A reset starts the next message under the same key.
                ASSERT_EQ(r_ck_digest_ctx_init(ctx), 0);
                // The key is not set again, so a match also shows that the reset cleared the
                // previous chaining value and kept the key.
                for (unsigned char c : msg) ASSERT_EQ(r_ck_digest_ctx_update(ctx, &c, 1), 0);
                EXPECT_EQ(tohex(mac_of(ctx, e.block)), tohex(want)) << "one octet at a time";
            }
        }
    }
}

// The information items of the record and its contexts.
TEST_F(CbcMacRecord, InformationItems) {
    const R_CK_DIGEST_IMPL* rec = ri_impl_cbc_mac();
    int v = -1;
    void* p = nullptr;
    ASSERT_EQ(r_ck_digest_method_get_info(rec, nullptr, R_CK_DI_CTX_SIZE, &v, nullptr), 0);
    // The state size is rounded up to a multiple of 8 before 40 is added: a state of 34 bytes
    // would give 40 + 40 = 80.
    EXPECT_EQ(v, static_cast<int>(40 + (rec->driver->state_size + 7) / 8 * 8));
    // The MAC length is the block length of the bound cipher, so without a context the record has
    // no answer.
    EXPECT_EQ(r_ck_digest_method_get_info(rec, nullptr, R_CK_DI_DIGEST_LEN, &v, nullptr), R_CK_DKERR_NOT_KEYED);
    EXPECT_EQ(r_ck_digest_method_get_info(rec, nullptr, 77, &v, nullptr), R_CK_DKERR_NO_ITEM);
    EXPECT_EQ(r_ck_method_get_info(rec, nullptr, 16, nullptr, &p), 0);
    EXPECT_EQ(std::string(static_cast<const char*>(p)), "cbc-mac");
    // Without a cipher record nothing can be keyed or reset.
    R_CK_DIGEST_CTX* bare = context(nullptr, nullptr);
    const Bytes key(16, 7);
    EXPECT_EQ(r_ck_digest_ctx_info_value(bare, R_CK_DI_SET_KEY, 16, const_cast<unsigned char*>(key.data())),
              R_CK_DKERR_NO_METHOD);
    EXPECT_EQ(r_ck_digest_ctx_init(bare), R_CK_DKERR_NO_METHOD);
    // The key length hint also comes from the cipher record, while the usable item below answers 1
    // without one.
    EXPECT_EQ(r_ck_digest_ctx_get_info(bare, R_CK_DI_KEY_HINT, &v, nullptr), R_CK_DKERR_NO_METHOD);
    ASSERT_EQ(r_ck_digest_ctx_get_info(bare, R_CK_DI_USABLE, &v, nullptr), 0);
    EXPECT_EQ(v, 1);
    // A record that is not CBC is refused.
    EXPECT_EQ(
        r_ck_digest_ctx_info_value(bare, R_CK_DI_SET_CIPHER, 0,
                                   const_cast<R_CK_CIPHER_IMPL*>(ri_aes_cipher_info(R_AES_MODE_ECB, 16)->select())),
        R_CK_E_BAD_MODE);
    // These contexts have a cipher record but no key, which is enough for the length items.
    for (const Engine& e : kEngines) {
        R_CK_DIGEST_CTX* ctx = context(e.cbc(), nullptr);
        ASSERT_EQ(r_ck_digest_ctx_get_info(ctx, R_CK_DI_DIGEST_LEN, &v, nullptr), 0);
        EXPECT_EQ(v, static_cast<int>(e.block)) << e.name;
        ASSERT_EQ(r_ck_digest_ctx_get_info(ctx, R_CK_DI_BLOCK_LEN, &v, nullptr), 0);
        EXPECT_EQ(v, static_cast<int>(e.block)) << e.name;
        ASSERT_EQ(r_ck_digest_ctx_get_info(ctx, R_CK_DI_KEY_HINT, &v, nullptr), 0);
        // AES answers 16 even for the rows with longer keys, since they share one record and no
        // key has been set here.
        EXPECT_EQ(v, e.block == 8 ? 24 : 16) << e.name;
        // Cleared so that a pointer left by an earlier query cannot satisfy the comparison.
        p = nullptr;
        ASSERT_EQ(r_ck_digest_ctx_get_info(ctx, R_CK_DI_GET_PARAMS, nullptr, &p), 0);
        EXPECT_EQ(p, e.cbc()) << e.name;
        // The same item failed above with a null context; with one bound to a cipher it gives the
        // block length.
        ASSERT_EQ(r_ck_method_get_info(rec, ctx, R_CK_DI_DIGEST_LEN, &v, nullptr), 0);
        EXPECT_EQ(v, static_cast<int>(e.block)) << "other items reach the record's override";
    }
}

// Where the MAC would be unsound or the output unchecked, final refuses.
TEST_F(CbcMacRecord, RefusesEmptyMessagesAndUnsizedOutput) {
    std::mt19937 rng(10011);
    for (const Engine& e : kEngines) {
        const Bytes key = random_bytes(rng, e.key_len), msg = random_bytes(rng, 20);
        R_CK_DIGEST_CTX* ctx = context(e.cbc(), &key);
        Bytes out(32, 0);
        // The context is keyed and reset but has taken no input.
        EXPECT_EQ(r_ck_digest_ctx_final_len(ctx, out.data(), static_cast<uint32_t>(out.size())), R_CK_DKERR_BAD_LEN)
            << e.name << ": an empty message has no MAC";
        ASSERT_EQ(r_ck_digest_ctx_update(ctx, msg.data(), static_cast<unsigned int>(msg.size())), 0);
        EXPECT_EQ(r_ck_digest_ctx_final(ctx, out.data()), R_CK_DKERR_BUF_SMALL) << "no output size given";
        // One byte short of the MAC must be refused just like a missing size.
        EXPECT_EQ(r_ck_digest_ctx_final_len(ctx, out.data(), static_cast<uint32_t>(e.block - 1)), R_CK_DKERR_BUF_SMALL);
        EXPECT_EQ(std::count(out.begin(), out.end(), 0), 32) << "a refused final writes nothing";
        // The refused calls leave the running message intact: the 20 bytes are not fed again, and
        // the MAC still matches.
        EXPECT_EQ(tohex(mac_of(ctx, e.block)), tohex(evp_cbc_mac(key, msg, e.block))) << e.name;
    }
}

// A running context exported mid-message continues in a fresh one; a
// context sharing the cipher record computes the same MAC.
TEST_F(CbcMacRecord, StateTransferAndSharing) {
    std::mt19937 rng(8);
    for (const Engine& e : kEngines) {
        const Bytes key = random_bytes(rng, e.key_len), msg = random_bytes(rng, 173);
        const Bytes want = evp_cbc_mac(key, msg, e.block);
        R_CK_DIGEST_CTX* a = context(e.cbc(), &key);
        // 61 is a multiple of neither block size (3 * 16 + 13, 7 * 8 + 5), so the exported state
        // has to carry a partly filled block.
        ASSERT_EQ(r_ck_digest_ctx_update(a, msg.data(), 61), 0);
        uint32_t len = 0;
        // A null buffer asks for the length alone; the second call fills a buffer of that size.
        ASSERT_EQ(r_ck_digest_ctx_get_state(a, nullptr, &len, 0), 0);
        Bytes saved(len);
        ASSERT_EQ(r_ck_digest_ctx_get_state(a, saved.data(), &len, len), 0);
        // This context gets the cipher record but neither key nor reset, so both the key and the
        // running value must arrive with the imported state.
        R_CK_DIGEST_CTX* b = context(e.cbc(), nullptr);
        uint32_t used = 0;
        ASSERT_EQ(r_ck_digest_ctx_set_state(b, saved.data(), &used, len), 0) << e.name;
        EXPECT_EQ(used, len);
        ASSERT_EQ(r_ck_digest_ctx_update(b, msg.data() + 61, static_cast<unsigned int>(msg.size() - 61)), 0);
        EXPECT_EQ(tohex(mac_of(b, e.block)), tohex(want)) << e.name << " restored";
        // Truncated states are refused.
        R_CK_DIGEST_CTX* c = context(e.cbc(), nullptr);
        EXPECT_NE(r_ck_digest_ctx_set_state(c, saved.data(), &used, len - 1), 0) << e.name;

        // Starts without a cipher record. Setting a key would then fail, so the successful keying
        // below shows that the record was handed over.
        R_CK_DIGEST_CTX* shared = context(nullptr, nullptr);
        void* target = shared;
        // The request goes to the context that has the record; the receiving context is passed in
        // through the pointer argument.
        ASSERT_EQ(r_ck_digest_ctx_get_info(a, R_CK_DI_SHARE_INNER, nullptr, &target), 0);
        ASSERT_EQ(r_ck_digest_ctx_info_value(shared, R_CK_DI_SET_KEY, static_cast<int>(key.size()),
                                             const_cast<unsigned char*>(key.data())),
                  0);
        ASSERT_EQ(r_ck_digest_ctx_init(shared), 0);
        ASSERT_EQ(r_ck_digest_ctx_update(shared, msg.data(), static_cast<unsigned int>(msg.size())), 0);
        EXPECT_EQ(tohex(mac_of(shared, e.block)), tohex(want)) << e.name << " shared";
    }
}

}  // namespace
