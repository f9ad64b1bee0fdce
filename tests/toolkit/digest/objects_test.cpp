// The digest object (kind 3), the MAC object (kind 7) with HMAC and GMAC,
// and the GMAC record against Wycheproof and the GCM records.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <rapidjson/document.h>

#include <fstream>
#include <sstream>

#include "crypto_kernel/core/r_kalg.h"
#include "crypto_kernel/gcm/r_ck_gcm.h"
#include "crypto_kernel/mac/r_ck_mac.h"
#include "digest_test_util.h"
#include "support/wycheproof.h"

using namespace digest_test;

namespace {

// An algorithm object bound to one of our resource items.
struct Obj {
    R_KALG obj{};
    // Null means the object cannot be used, either because no item had the algorithm or because
    // its state could not be created. Tests check this before calling through it.
    const R_CK_KIND_TABLE* kind = nullptr;
    // Walks the null-terminated item list to the first entry whose subtype is the wanted
    // algorithm, asks that entry for its kind table and lets the table create the state. The
    // object's memory handle and item are filled in before new_state, which receives the object.
    Obj(R_MEM* mem, int32_t alg, const R_RES_ITEM* const* items) {
        obj.mem = mem;
        obj.alg_id = alg;
        for (; *items != nullptr; ++items)
            if ((*items)->subtype == alg) {
                const void* table = nullptr;
                (*items)->method(*items, R_CK_ITEM_CMD_KIND_TABLE, &table);
                kind = static_cast<const R_CK_KIND_TABLE*>(table);
                obj.impl_item = *items;
                // Clearing kind on failure keeps the destructor from freeing a state that was
                // never created.
                if (kind->new_state(&obj, *items) != 0) kind = nullptr;
                return;
            }
    }
    ~Obj() {
        if (kind != nullptr) kind->free_state(&obj);
    }
    template <typename F>
    F op(int i) const {
        // The table slots are untyped, so the caller must pair each index with its own function
        // type; the compiler cannot catch a wrong pair. For digests the tests use 0 for one-shot,
        // 1 for update and 2 for final.
        return reinterpret_cast<F>(kind->ops[i]);
    }
};

class Objects : public ::testing::Test, public MemHolder {};

// -------------------------------------------------------------- digests

TEST_F(Objects, DigestObjectRunsAndReportsLengths) {
    Obj d(mem, 162, r_ck_digest_res_items());
    ASSERT_NE(d.kind, nullptr);
    auto oneshot = d.op<R_CK_OP_IO>(0);
    auto update = d.op<R_CK_OP_UPDATE>(1);
    auto final = d.op<R_CK_OP_FINAL>(2);
    unsigned char out[32], again[32];
    unsigned int len = sizeof(out);
    // An object with state but no init refuses both update and final, and the out buffer is not
    // read for its contents here.
    EXPECT_EQ(update(&d.obj, out, 1), R_ERROR_INIT_NOT_CALLED);
    EXPECT_EQ(final(&d.obj, out, &len), R_ERROR_INIT_NOT_CALLED);
    ASSERT_EQ(d.kind->init(&d.obj, nullptr), 0);
    len = 0;
    // With a null output, final only reports the length and the message stays open, so the later
    // final calls still succeed without another init.
    ASSERT_EQ(final(&d.obj, nullptr, &len), 0);
    EXPECT_EQ(len, 32u) << "a null output reports the length";
    // One byte below the 32 needed, the smallest shortfall that must be refused.
    len = 31;
    EXPECT_EQ(final(&d.obj, out, &len), R_ERROR_BUFFER_TOO_SMALL);
    len = 32;
    ASSERT_EQ(final(&d.obj, out, &len), 0);
    // No init comes between the two finals: the second one hashes a new empty message, so both
    // must give the digest of no data.
    ASSERT_EQ(final(&d.obj, again, &len), 0);
    unsigned char want[32];
    unsigned int n = 0;
    EVP_Digest("", 0, want, &n, EVP_sha256(), nullptr);
    EXPECT_EQ(hex(out, 32), hex(want, 32));
    EXPECT_EQ(hex(again, 32), hex(want, 32)) << "the object resets after each final";

    const Bytes msg = pattern(1000, 2);
    EVP_Digest(msg.data(), msg.size(), want, &n, EVP_sha256(), nullptr);
    // Runs on the object left by the finals above, so the one-shot call must begin a message of
    // its own. len still holds 32 from the previous call and serves as the buffer size.
    ASSERT_EQ(oneshot(&d.obj, msg.data(), 1000, out, &len), 0);
    EXPECT_EQ(hex(out, 32), hex(want, 32));
}

TEST_F(Objects, DigestObjectStateBlobs) {
    const Bytes msg = pattern(300, 3);
    unsigned char want[32];
    unsigned int n = 0;
    EVP_Digest(msg.data(), msg.size(), want, &n, EVP_sha256(), nullptr);

    Obj a(mem, 162, r_ck_digest_res_items());
    ASSERT_EQ(a.kind->init(&a.obj, nullptr), 0);
    // 100 bytes are one 64-byte block plus 36 buffered bytes, so the exported blob must carry both
    // the chaining value and the unfinished block.
    ASSERT_EQ(a.op<R_CK_OP_UPDATE>(1)(&a.obj, msg.data(), 100), 0);
    R_ITEM blob = {0, nullptr};
    // A null data pointer makes the first call report only the size. The second call, with a
    // buffer of that size in place, writes the blob.
    ASSERT_EQ(r_ck_digest_get_state(&a.obj, &blob), 0);
    Bytes buf(blob.len);
    blob.data = buf.data();
    ASSERT_EQ(r_ck_digest_get_state(&a.obj, &blob), 0);
    EXPECT_EQ(buf[0], 0x03);

    // A fresh object takes the state without init, on the portable record.
    Obj b(mem, 162, r_ck_digest_res_items());
    int count = 0;
    ri_digest_list_sha256(&count);
    int index = count - 1;  // "sha256 k8 64 fast" is always last
    // Info id 30013 picks the implementation by its index in the candidate list. It is set before
    // the state goes in, so the blob continues on a record that may differ from the one that
    // exported it.
    ASSERT_EQ(b.kind->set_info(&b.obj, 30013, &index), 0);
    ASSERT_EQ(b.kind->set_info(&b.obj, 30023, &blob), 0);
    // Continues at offset 100 without the first part of the message, so the right digest can come
    // only from the imported state.
    ASSERT_EQ(b.op<R_CK_OP_UPDATE>(1)(&b.obj, msg.data() + 100, 200), 0);
    unsigned char out[32];
    unsigned int len = 32;
    ASSERT_EQ(b.op<R_CK_OP_FINAL>(2)(&b.obj, out, &len), 0);
    EXPECT_EQ(hex(out, 32), hex(want, 32));

    // Out-of-range candidates and foreign blobs are refused.
    int past = count;
    EXPECT_EQ(b.kind->set_info(&b.obj, 30013, &past), R_ERROR_NOT_IMPLEMENTED);
    Obj sha1(mem, 64, r_ck_digest_res_items());
    ASSERT_EQ(sha1.kind->init(&sha1.obj, nullptr), 0);
    R_ITEM other = {0, nullptr};
    ASSERT_EQ(r_ck_digest_get_state(&sha1.obj, &other), 0);
    Bytes obuf(other.len);
    other.data = obuf.data();
    ASSERT_EQ(r_ck_digest_get_state(&sha1.obj, &other), 0);
    // The blob is well formed but comes from a SHA-1 object. The SHA-256 object must reject it and
    // not load a chaining value of another size.
    EXPECT_EQ(b.kind->set_info(&b.obj, 30023, &other), R_ERROR_INVALID_STATE);
}

TEST_F(Objects, ItemCommandsReportLengths) {
    // Finds the item by algorithm and returns its method's result, or -1 if the list has no such
    // entry, so a missing algorithm fails the checks for 0 below.
    auto ask = [](const R_RES_ITEM* const* items, int32_t alg, int cmd, uint32_t* v) {
        for (; *items != nullptr; ++items)
            if ((*items)->subtype == alg) return (*items)->method(*items, cmd, v);
        return -1;
    };
    uint32_t v = 0;
    ASSERT_EQ(ask(r_ck_digest_res_items(), 164, R_CK_ITEM_CMD_DIGEST_LEN, &v), 0);
    EXPECT_EQ(v, 64u);
    ASSERT_EQ(ask(r_ck_digest_res_items(), 172, R_CK_ITEM_CMD_DIGEST_BLK, &v), 0);
    // 136 bytes is the rate of a Keccak sponge with a 512-bit capacity: (1600 - 512) / 8. For such
    // digests this is the block length that HMAC pads its key to.
    EXPECT_EQ(v, 136u);
    ASSERT_EQ(ask(r_ck_mac_res_items(), 286, R_CK_ITEM_CMD_MAC_LEN, &v), 0);
    EXPECT_EQ(v, 48u);
    ASSERT_EQ(ask(r_ck_mac_res_items(), 286, R_CK_ITEM_CMD_MAC_BLK, &v), 0);
    EXPECT_EQ(v, 128u);
    ASSERT_EQ(ask(r_ck_mac_res_items(), 306, R_CK_ITEM_CMD_MAC_LEN, &v), 0);
    EXPECT_EQ(v, 16u);
    ASSERT_EQ(ask(r_ck_mac_res_items(), 306, R_CK_ITEM_CMD_MAC_BLK, &v), 0);
    EXPECT_EQ(v, 1u);
    const void* rec = nullptr;
    // ask() passes its last argument on unchanged, so the pointer variable is cast to fit. The
    // command is expected to fail, since there is no digest record to hand out. A missing item
    // would also give a nonzero result, but the two queries above have already found this one.
    EXPECT_NE(ask(r_ck_mac_res_items(), 306, R_CK_ITEM_CMD_METHOD, reinterpret_cast<uint32_t*>(&rec)), 0)
        << "GMAC runs no digest";
}

// ------------------------------------------------------------------ MACs

TEST_F(Objects, HmacObjectLengthsAndVerification) {
    const Bytes key = pattern(20, 4), msg = pattern(77, 5);
    unsigned char want[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), (int)key.size(), msg.data(), msg.size(), want, &n);

    Obj m(mem, 246, r_ck_mac_res_items());
    ASSERT_NE(m.kind, nullptr);
    ASSERT_EQ(r_ck_mac_init_key(&m.obj, key.data(), (unsigned)key.size()), 0);
    unsigned char out[32];
    unsigned int len = 0;
    // The length query and the refused short buffer both come after the key and before the first
    // update, with no new init in between. The final MAC is right only if neither of them
    // disturbed the keyed state.
    ASSERT_EQ(r_ck_mac_final(&m.obj, nullptr, &len), 0);
    EXPECT_EQ(len, 32u);
    len = 31;
    EXPECT_EQ(r_ck_mac_final(&m.obj, out, &len), R_ERROR_BUFFER_TOO_SMALL);
    ASSERT_EQ(r_ck_mac_update(&m.obj, msg.data(), 50), 0);
    ASSERT_EQ(r_ck_mac_update(&m.obj, msg.data() + 50, 27), 0);
    len = 32;
    ASSERT_EQ(r_ck_mac_final(&m.obj, out, &len), 0);
    EXPECT_EQ(hex(out, 32), hex(want, 32));

    int result = 0;
    // The return value says whether the call could run, and result carries the verdict. A wrong
    // MAC is therefore a return of 0 with R_ERROR_FAILED in result, and a caller must check both.
    ASSERT_EQ(r_ck_mac_verify(&m.obj, msg.data(), 77, want, 31, &result), 0);
    EXPECT_EQ(result, R_ERROR_FAILED) << "one byte short";
    Bytes wrong(want, want + 32);
    // Flips a single bit in the middle of an otherwise correct MAC, so a comparison that covered
    // only the first or last bytes would wrongly accept it.
    wrong[7] ^= 1;
    ASSERT_EQ(r_ck_mac_verify(&m.obj, msg.data(), 77, wrong.data(), 32, &result), 0);
    EXPECT_EQ(result, R_ERROR_FAILED);
    // The verifications follow each other without a new init, so each must start its own message
    // from the keyed state, even after one that failed.
    ASSERT_EQ(r_ck_mac_verify(&m.obj, msg.data(), 77, want, 32, &result), 0);
    EXPECT_EQ(result, 0);
    // Re-initialising without a key restores the saved inner pad state.
    ASSERT_EQ(r_ck_mac_init_key(&m.obj, nullptr, 0), 0);
    ASSERT_EQ(r_ck_mac_update(&m.obj, msg.data(), 77), 0);
    // Unlike r_ck_mac_verify, this takes no message: it finishes the one already fed through
    // update and compares the result.
    ASSERT_EQ(r_ck_mac_verify_final(&m.obj, want, 32, &result), 0);
    EXPECT_EQ(result, 0);

    uint32_t mac_len = 0, block = 0;
    ASSERT_EQ(m.kind->get_info(&m.obj, R_CR_INFO_ID_MAC_LEN, &mac_len), 0);
    ASSERT_EQ(m.kind->get_info(&m.obj, R_CR_INFO_ID_BLOCK_LEN, &block), 0);
    EXPECT_EQ(mac_len, 32u);
    EXPECT_EQ(block, 64u);
}

TEST_F(Objects, EveryHmacAlgorithmMatchesOpenSsl) {
    // Ties an algorithm number to the OpenSSL digest it must agree with under HMAC.
    struct Case {
        int alg;
        const EVP_MD* (*md)();
    } cases[] = {{245, EVP_md5},      {243, EVP_sha1},     {285, EVP_sha224},     {246, EVP_sha256},
                 {286, EVP_sha384},   {287, EVP_sha512},   {288, EVP_sha512_224}, {289, EVP_sha512_256},
                 {314, EVP_sha3_224}, {315, EVP_sha3_256}, {316, EVP_sha3_384},   {317, EVP_sha3_512}};
    const Bytes msg = pattern(201, 14);
    for (const Case& c : cases)
        for (size_t klen : {0u, 20u, 200u}) {
            // 200 bytes is longer than any block in the table, the largest being 144 for SHA3-224,
            // so that key is hashed first for each algorithm. 20 bytes is shorter than all of them
            // and is only padded.
            const Bytes key = pattern(klen, 15);
            unsigned char want[64];
            unsigned int n = 0;
            HMAC(c.md(), key.data(), (int)key.size(), msg.data(), msg.size(), want, &n);
            Obj m(mem, c.alg, r_ck_mac_res_items());
            ASSERT_NE(m.kind, nullptr) << c.alg;
            static const unsigned char empty[1] = {0};
            // data() of an empty vector may be null, and a null key means no key was given, as
            // UnkeyedHmacObjectRefuses shows. The static byte supplies a real address, so length 0
            // counts as an explicit empty key.
            ASSERT_EQ(r_ck_mac_init_key(&m.obj, klen ? key.data() : empty, (unsigned)klen), 0);
            unsigned char out[64];
            // Goes in as the buffer size, 64, enough for the longest MAC, and comes back as the
            // MAC length. Comparing hex over len and n bytes thus checks the length too.
            unsigned int len = sizeof(out);
            ASSERT_EQ(r_ck_mac(&m.obj, msg.data(), (unsigned)msg.size(), out, &len), 0);
            EXPECT_EQ(hex(out, len), hex(want, n)) << c.alg << " key " << klen;
        }
}

TEST_F(Objects, UnkeyedHmacObjectRefuses) {
    Obj m(mem, 243, r_ck_mac_res_items());
    ASSERT_NE(m.kind, nullptr);
    // A null key asks to start again with the key already set, which works in
    // HmacObjectLengthsAndVerification but has nothing to fall back on here.
    EXPECT_NE(r_ck_mac_init_key(&m.obj, nullptr, 0), 0) << "no key was ever set";
    unsigned char out[20];
    unsigned int len = 20;
    EXPECT_NE(r_ck_mac(&m.obj, out, 1, out, &len), 0);
    // An explicit empty key is a key.
    static const unsigned char empty[1] = {0};
    ASSERT_EQ(r_ck_mac_init_key(&m.obj, empty, 0), 0);
    // A null message of length 0 is accepted, so the result is the MAC of no data under the empty
    // key.
    ASSERT_EQ(r_ck_mac(&m.obj, nullptr, 0, out, &len), 0);
    unsigned char want[20];
    unsigned int n = 0;
    HMAC(EVP_sha1(), "", 0, nullptr, 0, want, &n);
    EXPECT_EQ(hex(out, 20), hex(want, 20));
}

TEST_F(Objects, MacStateBlobsStayWithTheirAlgorithm) {
    const Bytes key = pattern(16, 6), msg = pattern(40, 7);
    Obj a(mem, 243, r_ck_mac_res_items());
    ASSERT_EQ(r_ck_mac_init_key(&a.obj, key.data(), 16), 0);
    // All 15 bytes fit in the 64-byte block, so the blob holds the state after the inner key pad
    // plus a buffer that has not been compressed yet.
    ASSERT_EQ(r_ck_mac_update(&a.obj, msg.data(), 15), 0);
    R_ITEM blob = {0, nullptr};
    ASSERT_EQ(a.kind->get_info(&a.obj, 30023, &blob), 0);
    Bytes buf(blob.len);
    blob.data = buf.data();
    ASSERT_EQ(a.kind->get_info(&a.obj, 30023, &blob), 0);

    Obj same(mem, 243, r_ck_mac_res_items());
    // This object never receives the key. The blob alone must be enough both to continue the
    // message and to finish it, which means it holds key-derived state and has to be handled like
    // the key.
    ASSERT_EQ(same.kind->set_info(&same.obj, 30023, &blob), 0);
    ASSERT_EQ(r_ck_mac_update(&same.obj, msg.data() + 15, 25), 0);
    unsigned char out[20], want[20];
    unsigned int len = 20, n = 0;
    ASSERT_EQ(r_ck_mac_final(&same.obj, out, &len), 0);
    HMAC(EVP_sha1(), key.data(), 16, msg.data(), msg.size(), want, &n);
    EXPECT_EQ(hex(out, 20), hex(want, 20)) << "a restored state continues the message";

    Obj other(mem, 246, r_ck_mac_res_items());
    // The other object runs HMAC with SHA-256, so the SHA-1 blob is refused even though both are
    // MAC objects with 64-byte blocks.
    EXPECT_EQ(other.kind->set_info(&other.obj, 30023, &blob), R_ERROR_INVALID_STATE);

    // Duplication carries the running state too.
    Obj copy(mem, 243, r_ck_mac_res_items());
    // The source is still 15 bytes into its message, because exporting its state did not move it
    // on. The copy is fed the remaining 25 bytes and must reach the same MAC.
    ASSERT_EQ(a.kind->dup(&a.obj, &copy.obj, nullptr), 0);
    ASSERT_EQ(r_ck_mac_update(&copy.obj, msg.data() + 15, 25), 0);
    ASSERT_EQ(r_ck_mac_final(&copy.obj, out, &len), 0);
    EXPECT_EQ(hex(out, 20), hex(want, 20));
}

// ------------------------------------------------------------------ GMAC

Bytes gcm_tag(const Bytes& key, const Bytes& iv, const Bytes& aad) {
    // Computes the reference with OpenSSL as a GCM encryption that has additional data and no
    // text, which is the definition of GMAC.
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // Any key length other than 16 or 24 bytes selects AES-256, so callers must pass exactly 32
    // bytes in that case, since OpenSSL reads the key without knowing its length.
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                               : key.size() == 24 ? EVP_aes_192_gcm()
                                                  : EVP_aes_256_gcm();
    int n = 0;
    Bytes tag(16);
    EVP_EncryptInit_ex(c, cipher, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, (int)iv.size(), nullptr);
    EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), iv.data());
    // Skipped for empty data, whose pointer may be null; the tag then covers nothing but the
    // lengths.
    if (!aad.empty()) EVP_EncryptUpdate(c, nullptr, &n, aad.data(), (int)aad.size());
    // The final call needs somewhere to point, although GCM produces no output there.
    unsigned char dummy[16];
    EVP_EncryptFinal_ex(c, dummy, &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(c);
    return tag;
}

TEST_F(Objects, GmacWycheproof) {
    const rapidjson::Document d = halvtest::loadWycheproof("aes_gmac_test.json");
    ASSERT_TRUE(d.IsObject());
    int checked = 0;
    for (const auto& g : d["testGroups"].GetArray()) {
        // Sizes are in bits: only 12-byte IVs with full 16-byte tags are run. The object refuses
        // an 11-byte IV, as the next test shows, so groups with other IV sizes do not apply to it.
        if (g["ivSize"].GetInt() != 96 || g["tagSize"].GetInt() != 128) continue;
        for (const auto& t : g["tests"].GetArray()) {
            const Bytes key = unhex(t["key"].GetString()), iv = unhex(t["iv"].GetString());
            const Bytes msg = unhex(t["msg"].GetString()), tag = unhex(t["tag"].GetString());
            Obj m(mem, 306, r_ck_mac_res_items());
            ASSERT_NE(m.kind, nullptr);
            R_ITEM ivi = {(unsigned)iv.size(), const_cast<unsigned char*>(iv.data())};
            ASSERT_EQ(r_ck_mac_init_key(&m.obj, key.data(), (unsigned)key.size()), 0);
            // Info id 44004 sets the IV. It is given after the key and before the first update.
            ASSERT_EQ(m.kind->set_info(&m.obj, 44004, &ivi), 0);
            // Split updates hash the same additional data.
            const size_t half = msg.size() / 3;
            // Despite its name, half is a third of the message: 16 bytes are split into 5 and 11,
            // which leaves a partial block between the calls. An empty message turns into two
            // updates of length 0.
            ASSERT_EQ(r_ck_mac_update(&m.obj, msg.data(), (unsigned)half), 0);
            ASSERT_EQ(r_ck_mac_update(&m.obj, msg.data() + half, (unsigned)(msg.size() - half)), 0);
            // Starts at a value other than 0, so a call that returned without writing a verdict
            // could not pass for a match.
            int result = -1;
            ASSERT_EQ(r_ck_mac_verify_final(&m.obj, tag.data(), (unsigned)tag.size(), &result), 0);
            EXPECT_EQ(result == 0, std::string(t["result"].GetString()) == "valid") << "tcId " << t["tcId"].GetInt();
            checked++;
        }
    }
    // Guards against the size filter above skipping every group and leaving nothing compared.
    EXPECT_GT(checked, 10);
}

TEST_F(Objects, GmacIsTheGcmTagOfTheMessageAsAdditionalData) {
    {
        const Bytes key = pattern(32, 8), iv = pattern(12, 9), msg = pattern(83, 10);
        Obj m(mem, 306, r_ck_mac_res_items());
        ASSERT_NE(m.kind, nullptr);
        ASSERT_EQ(r_ck_mac_init_key(&m.obj, key.data(), 32), 0);
        R_ITEM short_iv = {11, const_cast<unsigned char*>(iv.data())};
        // The length is checked when the IV is set, and the object stays usable: the correct IV is
        // accepted straight afterwards.
        EXPECT_EQ(m.kind->set_info(&m.obj, 44004, &short_iv), R_ERROR_BAD_LENGTH);
        R_ITEM ivi = {12, const_cast<unsigned char*>(iv.data())};
        ASSERT_EQ(m.kind->set_info(&m.obj, 44004, &ivi), 0);
        unsigned char out[16];
        unsigned int len = 16;
        ASSERT_EQ(r_ck_mac(&m.obj, msg.data(), (unsigned)msg.size(), out, &len), 0);
        EXPECT_EQ(hex(out, 16), hex(gcm_tag(key, iv, msg)));
        // A second message with the same key and IV starts over.
        ASSERT_EQ(r_ck_mac(&m.obj, msg.data(), 17, out, &len), 0);
        EXPECT_EQ(hex(out, 16), hex(gcm_tag(key, iv, Bytes(msg.begin(), msg.begin() + 17))));
    }
}

TEST_F(Objects, GmacRecordOnEachGcmRecord) {
    const Bytes key = pattern(16, 11), iv = pattern(12, 12), msg = pattern(100, 13);
    // Computed once with OpenSSL, since the tag may not depend on which GCM record does the work.
    const Bytes want = gcm_tag(key, iv, msg);
    for (const R_CK_CIPHER_IMPL* gcm :
         {ri_impl_gcm_64k_aes_fast(), ri_impl_gcm_8k_aes_fast(), ri_impl_gcm_x86_intel()}) {
        int32_t ok = 0;
        // Asked of the record itself, with no context. ok starts at 0, so a record that gives no
        // answer is skipped and not run.
        gcm->get_info(gcm, nullptr, nullptr, R_CK_GCM_II_USABLE, &ok, nullptr);
        if (!ok) continue;
        R_CK_DIGEST_CTX* ctx = nullptr;
        ASSERT_EQ(r_ck_digest_ctx_new(&ctx, ri_impl_gmac_aes_fast_hash(), mem), 0);
        // The GMAC record does its work through a GCM record, chosen here before the key and IV
        // are passed in. The message goes in only after init, and final then writes the 16-byte
        // tag.
        ASSERT_EQ(r_ck_digest_ctx_info_value(ctx, R_CK_DI_SET_CIPHER, 0, const_cast<R_CK_CIPHER_IMPL*>(gcm)), 0);
        ASSERT_EQ(r_ck_digest_ctx_get_info_arg(ctx, const_cast<unsigned char*>(key.data()), 16), 0);
        ASSERT_EQ(r_ck_digest_ctx_set_iv(ctx, const_cast<unsigned char*>(iv.data()), 12), 0);
        ASSERT_EQ(r_ck_digest_ctx_init(ctx), 0);
        ASSERT_EQ(r_ck_digest_ctx_update(ctx, msg.data(), 100), 0);
        unsigned char out[16];
        ASSERT_EQ(r_ck_digest_ctx_final(ctx, out), 0);
        EXPECT_EQ(hex(out, 16), hex(want)) << gcm->name;
        r_ck_digest_ctx_free(ctx);
    }
}

}  // namespace
