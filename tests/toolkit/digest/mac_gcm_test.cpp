// HMAC records against Wycheproof and RFC 4231; GHASH methods and the GCM
// records against Wycheproof, each other and the obvious faults mended.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <rapidjson/document.h>

#include <fstream>
#include <sstream>

#include "crypto_kernel/aes/r_aes.h"
#include "crypto_kernel/gcm/r_ck_gcm.h"
#include "crypto_kernel/mac/r_ck_mac.h"
#include "digest_test_util.h"
#include "support/wycheproof.h"

using namespace digest_test;

namespace {

// The member must exist and be a string, because rapidjson checks both only by assertion. An empty
// string gives empty Bytes, which several vectors rely on for empty messages and keys.
Bytes field(const rapidjson::Value& v, const char* name) { return unhex(v[name].GetString()); }

// HMAC of msg under key with the record's inner digest; empty on failure.
Bytes hmac(const R_CK_DIGEST_IMPL* digest, R_MEM* mem, const Bytes& key, const Bytes& msg) {
    // Stays null until ri_hmac_ctx_new fills it, so the failure return below has nothing to free.
    R_CK_DIGEST_CTX* ctx = nullptr;
    if (ri_hmac_ctx_new(&ctx, digest, key.data(), (unsigned)key.size(), mem) != 0) return {};
    Bytes out(digest->digest_len);
    // Each step runs only if the previous one returned 0, so the first failure falls through to
    // the single free below. Callers see a failure as an empty result, which has the wrong size
    // and so cannot be mistaken for a MAC.
    int rc = r_ck_digest_ctx_init(ctx);
    if (rc == 0) rc = r_ck_digest_ctx_update(ctx, msg.data(), (unsigned)msg.size());
    if (rc == 0) rc = r_ck_digest_ctx_final(ctx, out.data());
    r_ck_digest_ctx_free(ctx);
    return rc == 0 ? out : Bytes{};
}

class MacGcm : public ::testing::Test, public MemHolder {};

TEST_F(MacGcm, HmacWycheproof) {
    // Pairs a vector file with getters for the digest records that must all reproduce it. The
    // getters are called inside the loop, so the same vectors run once for each record the CPU
    // supports.
    struct File {
        const char* name;
        std::vector<const R_CK_DIGEST_IMPL* (*)()> digests;
    } files[] = {
        {"hmac_sha1_test.json", {ri_impl_sha1_ck_64, ri_impl_sha1_intel, ri_impl_sha1_ymm_64}},
        {"hmac_sha224_test.json", {ri_impl_sha224_k8_64_fast, ri_impl_sha224_intel}},
        {"hmac_sha256_test.json", {ri_impl_sha256_k8_64_fast, ri_impl_sha256_rorx, ri_impl_sha256_intel}},
        {"hmac_sha384_test.json", {ri_impl_sha384_k8_64_fast}},
        {"hmac_sha512_test.json", {ri_impl_sha512_k8_64_fast}},
    };
    for (const File& f : files) {
        const rapidjson::Document d = halvtest::loadWycheproof(f.name);
        ASSERT_TRUE(d.IsObject()) << f.name;
        int checked = 0;
        for (auto rec : f.digests) {
            const R_CK_DIGEST_IMPL* digest = rec();
            // Records this CPU cannot run are skipped, which is why the test also counts its cases
            // and demands at least one per file.
            if (!usable(digest)) continue;
            for (const auto& g : d["testGroups"].GetArray()) {
                // The file gives tag sizes in bits and some groups use truncated tags: a tagSize
                // of 128 means only the first 16 bytes of the MAC are compared.
                const size_t tag_bytes = g["tagSize"].GetUint() / 8;
                for (const auto& t : g["tests"].GetArray()) {
                    const Bytes mac = hmac(digest, mem, field(t, "key"), field(t, "msg"));
                    // This has to be an ASSERT. A failed hmac() returns an empty vector, and the
                    // next line would then build a range reaching past its end.
                    ASSERT_EQ(digest->digest_len, mac.size());
                    const bool match = hex(Bytes(mac.begin(), mac.begin() + tag_bytes)) == t["tag"].GetString();
                    // The check works both ways: a valid vector must match, and any other result
                    // must not match. A record that produced the tag of an invalid case would fail
                    // here too.
                    EXPECT_EQ(std::string(t["result"].GetString()) == "valid", match)
                        << f.name << " " << digest->name << " tcId " << t["tcId"].GetInt();
                    checked++;
                }
            }
        }
        // Without this, a file with no groups or a CPU with no usable record would let the test
        // pass having compared nothing.
        EXPECT_GT(checked, 0) << f.name;
    }
}

// RFC 4231 test case 6: a 131-byte key (longer than the block, hashed
// first), and the block-length boundary: a key of exactly B bytes is used as
// it is, one byte more is hashed.
TEST_F(MacGcm, HmacKeyLengthsAroundTheBlock) {
    const Bytes key131(131, 0xaa);
    const std::string msg = "Test Using Larger Than Block-Size Key - Hash Key First";
    EXPECT_EQ("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
              hex(hmac(ri_impl_sha256_k8_64_fast(), mem, key131, Bytes(msg.begin(), msg.end()))));
    const Bytes m = pattern(50);
    // SHA-256 has a 64-byte block, so 63 and 64 are used as they are, 65 is the first length to be
    // hashed down, and 0 covers a key that is nothing but padding.
    for (size_t klen : {0, 63, 64, 65}) {
        const Bytes key = pattern(klen, 3);
        unsigned char ref[32];
        unsigned int n = 0;
        HMAC(EVP_sha256(), key.data(), (int)key.size(), m.data(), m.size(), ref, &n);
        // If hmac() fails it returns empty Bytes, whose hex is an empty string, so a failure shows
        // up here as a mismatch for that key length.
        EXPECT_EQ(hex(ref, 32), hex(hmac(ri_impl_sha256_k8_64_fast(), mem, key, m))) << klen;
    }
}

// An HMAC context that was never keyed refuses to run instead of keying
// itself with the empty key; an explicit empty key is accepted.
TEST_F(MacGcm, UnkeyedHmacRefuses) {
    R_CK_DIGEST_CTX* ctx = nullptr;
    // The generic HMAC record is used directly here, unlike in hmac(), because ri_hmac_ctx_new
    // takes the key at once and would leave no unkeyed context to test. The inner digest is set
    // separately on the next step, so the key is the one thing still lacking.
    ASSERT_EQ(0, r_ck_digest_ctx_new(&ctx, ri_impl_hmac(), mem));
    ASSERT_EQ(0, r_ck_digest_ctx_info_value(ctx, R_CK_DI_SET_INNER, 0,
                                            const_cast<R_CK_DIGEST_IMPL*>(ri_impl_sha256_k8_64_fast())));
    EXPECT_EQ(R_CK_DKERR_NOT_KEYED, r_ck_digest_ctx_init(ctx));
    unsigned char out[32];
    // The one-shot call has to refuse as well, since it starts a message without a separate init
    // by the caller.
    EXPECT_EQ(R_CK_DKERR_NOT_KEYED, r_ck_digest_ctx_digest(ctx, (const unsigned char*)"x", 1, out));
    static const unsigned char empty[1] = {0};
    // The key pointer is real and only the length is 0, which makes this an explicit empty key.
    // The same context that refused twice must now work, so the refusals may not leave it in a
    // failed state.
    ASSERT_EQ(0, r_ck_digest_ctx_get_info_arg(ctx, const_cast<unsigned char*>(empty), 0));
    ASSERT_EQ(0, r_ck_digest_ctx_digest(ctx, (const unsigned char*)"x", 1, out));
    unsigned char ref[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), empty, 0, (const unsigned char*)"x", 1, ref, &n);
    EXPECT_EQ(hex(ref, 32), hex(out, 32));
    r_ck_digest_ctx_free(ctx);
}

// A running HMAC state exported mid-message imports into a fresh context
// (the dup path) and finishes to the uninterrupted value.
TEST_F(MacGcm, HmacStateTransportAndDup) {
    const Bytes key = pattern(20, 5), msg = pattern(300, 6);
    // The records cover three block sizes: 64 bytes for SHA-1 and SHA-256, 128 for SHA-512 and 136
    // for SHA3-256, so the exported state differs in size and layout between them.
    for (auto rec : {ri_impl_sha1_ck_64, ri_impl_sha256_intel, ri_impl_sha512_k8_64_fast, ri_impl_sha3_256_c_fast}) {
        const R_CK_DIGEST_IMPL* digest = rec();
        if (!usable(digest)) continue;
        R_CK_DIGEST_CTX *a = nullptr, *b = nullptr;
        ASSERT_EQ(0, ri_hmac_ctx_new(&a, digest, key.data(), (unsigned)key.size(), mem));
        ASSERT_EQ(0, r_ck_digest_ctx_init(a));
        // A split at 100 leaves a partial block for each digest: with 64-byte blocks one block is
        // compressed and 36 bytes wait in the buffer, while with 128 or 136 all 100 bytes wait.
        // The copy must therefore carry buffered bytes as well as the chaining state.
        ASSERT_EQ(0, r_ck_digest_ctx_update(a, msg.data(), 100));
        ASSERT_EQ(0, r_ck_digest_ctx_dup(&b, a)) << digest->name;
        // The original moves on before the copy does. If the two shared any state, these 200 bytes
        // would reach the copy as well and its result would differ.
        ASSERT_EQ(0, r_ck_digest_ctx_update(a, msg.data() + 100, 200));
        ASSERT_EQ(0, r_ck_digest_ctx_update(b, msg.data() + 100, 200));
        Bytes x(digest->digest_len), y(digest->digest_len);
        ASSERT_EQ(0, r_ck_digest_ctx_final(a, x.data()));
        ASSERT_EQ(0, r_ck_digest_ctx_final(b, y.data()));
        EXPECT_EQ(hex(hmac(digest, mem, key, msg)), hex(x)) << digest->name;
        EXPECT_EQ(hex(x), hex(y)) << digest->name;
        // The copy starts the next message from the saved pad state too.
        ASSERT_EQ(0, r_ck_digest_ctx_digest(b, msg.data(), 10, y.data()));
        EXPECT_EQ(hex(hmac(digest, mem, key, Bytes(msg.begin(), msg.begin() + 10))), hex(y));
        r_ck_digest_ctx_free(a);
        r_ck_digest_ctx_free(b);
    }
}

// ---- GHASH ----

struct Ghash {
    const R_CK_GHASH_METHOD* method;
    // False makes GhashMethodsAgree skip the method, so its code never runs on a CPU lacking the
    // instructions.
    bool usable;
};

std::vector<Ghash> ghash_methods() {
    // Both features are required, and lacking either one rules the method out. The two table
    // methods are marked usable unconditionally, so the first of them always supplies the
    // reference value that later methods are compared with.
    const bool pcl = r_cpu_feature_test(R_CPU_FEATURE_PCLMULQDQ) && r_cpu_feature_test(R_CPU_FEATURE_SSSE3);
    return {{ri_ghash_method_64k(), true}, {ri_ghash_method_8k(), true}, {ri_ghash_method_pclmul(), pcl}};
}

TEST_F(MacGcm, GhashMethodsAgree) {
    // SP 800-38D test case 2 (AES-128, zero key): H = 66e94bd4ef8a2c3b884cfa59ca342b2e,
    // C = 0388dace60b6a392f328c2b971b2fe78, GHASH(H, {}, C) = f38cbb1ad69223dcc3457ae5b6b0f885.
    const Bytes H = unhex("66e94bd4ef8a2c3b884cfa59ca342b2e");
    const Bytes C = unhex("0388dace60b6a392f328c2b971b2fe78");
    // The closing GHASH block holds two 64-bit big-endian bit counts: 0 for the additional data,
    // then 0x80 = 128 bits for the 16 bytes of C.
    const Bytes lens = unhex("00000000000000000000000000000080");
    // 37 blocks are nine groups of four plus one left over, so a single call over all 592 bytes
    // has to run both the four-block path and the single-block tail.
    const Bytes data = pattern(16 * 37, 2);
    std::string ref;
    for (const Ghash& g : ghash_methods()) {
        if (!g.usable) continue;
        std::vector<unsigned char> table(g.method->table_size + 16);
        // Everything derived from H lives in this table, and its form belongs to the method that
        // built it. Each method therefore gets its own table and must be handed that same one on
        // every update.
        g.method->init(table.data(), H.data());
        // GHASH starts from zero and X carries the running value between calls, so feeding C and
        // then the length block gives the complete hash with no closing step.
        unsigned char X[16] = {0};
        g.method->update(X, C.data(), 16, table.data());
        g.method->update(X, lens.data(), 16, table.data());
        EXPECT_EQ("f38cbb1ad69223dcc3457ae5b6b0f885", hex(X, 16)) << g.method->name;
        // Many blocks at once (the four-block path) and one at a time agree.
        unsigned char Y[16] = {0}, Z[16] = {0};
        g.method->update(Y, data.data(), data.size(), table.data());
        // Z is chained through 37 calls, so this result depends only on the single-block path and
        // on X being carried correctly from one call to the next.
        for (size_t off = 0; off < data.size(); off += 16) g.method->update(Z, data.data() + off, 16, table.data());
        EXPECT_EQ(hex(Y, 16), hex(Z, 16)) << g.method->name;
        // The first method run supplies the reference. Comparing across methods catches an error
        // that the bulk and single-block paths of one method have in common, which the check above
        // would miss.
        if (ref.empty()) ref = hex(Y, 16);
        EXPECT_EQ(ref, hex(Y, 16)) << g.method->name;
    }
}

// ---- GCM records ----

struct Gcm {
    R_CK_CIPHER_CTX* ctx = nullptr;
    // The ASSERT macros return from the test on failure, so freeing in the destructor releases the
    // context on those exits too.
    ~Gcm() { ri_cipher_ctx_free(ctx); }
};

// Creates, keys and sets the IV, stopping at the first nonzero code and returning it. The context
// is stored in g from the first step on, so g releases it even when a later step fails.
int gcm_start(Gcm& g, const R_CK_CIPHER_IMPL* rec, R_MEM* mem, const Bytes& key, const Bytes& iv, int encrypt) {
    int rc = ri_cipher_ctx_new(&g.ctx, rec, mem);
    if (rc == 0) rc = ri_cipher_ctx_set_key(g.ctx, nullptr, key.data(), (unsigned)key.size(), encrypt, 0);
    // The key must come first: only a 12-byte IV becomes the starting counter block directly, and
    // any other length is hashed under H, which is derived from the key.
    if (rc == 0) rc = ri_gcm_set_iv(g.ctx, nullptr, iv.data(), (unsigned)iv.size());
    return rc;
}

// Runs a whole message; aad and text are given in pieces of `piece` bytes.
int gcm_run(const R_CK_CIPHER_IMPL* rec, R_MEM* mem, const Bytes& key, const Bytes& iv, const Bytes& aad,
            const Bytes& in, int encrypt, Bytes& out, Bytes& tag, size_t piece = 0) {
    Gcm g;
    int rc = gcm_start(g, rec, mem, key, iv, encrypt);
    // An IV or key refusal leaves out and tag untouched, so callers may read them only when the
    // return value is 0.
    if (rc != 0) return rc;
    // Writes its outcome to the shared rc, so a failure ends this loop and turns the remaining
    // steps into no-ops. A null output pointer is how the record is told that the bytes are
    // additional data.
    auto feed = [&](const Bytes& data, unsigned char* o) {
        // A piece of 0 means one call for everything; otherwise the last call is cut to what is
        // left, so 45 bytes in pieces of 17 go in as 17, 17 and 11. Empty data makes no call at
        // all.
        const size_t step = piece == 0 ? std::max<size_t>(data.size(), 1) : piece;
        for (size_t off = 0; rc == 0 && off < data.size(); off += step) {
            const size_t n = std::min(step, data.size() - off);
            rc = ri_gcm_process(g.ctx, o != nullptr ? o + off : nullptr, data.data() + off, (unsigned)n, nullptr);
        }
    };
    feed(aad, nullptr);
    // Closes the additional data before any text, and is sent even when there is none, so each
    // message follows the same order of calls.
    if (rc == 0) rc = ri_gcm_get_info(rec, g.ctx, nullptr, R_CK_GCM_II_END_AAD, nullptr, nullptr);
    out.assign(in.size(), 0);
    // The output must be sized before its address is taken. For an empty message that address may
    // be null, but then feed makes no call, so it is never taken for additional data.
    feed(in, out.data());
    tag.assign(16, 0);
    int32_t n = 0;
    // For the tag the last argument is the 16-byte buffer itself, cast to fit the parameter, and
    // not the address of a pointer. In either direction the tag is only computed here; comparing
    // it is left to the caller.
    if (rc == 0) rc = ri_gcm_get_info(rec, g.ctx, nullptr, R_CK_GCM_II_TAG, &n, reinterpret_cast<void**>(tag.data()));
    return rc;
}

std::vector<const R_CK_CIPHER_IMPL*> gcm_records() {
    std::vector<const R_CK_CIPHER_IMPL*> v = {ri_impl_gcm_64k_aes_fast(), ri_impl_gcm_8k_aes_fast()};
    // Starts at 0, so a query that writes nothing leaves the Intel record out. The query needs no
    // context because it concerns the record and the CPU, not a key.
    int32_t ok = 0;
    ri_gcm_get_info(ri_impl_gcm_x86_intel(), nullptr, nullptr, R_CK_GCM_II_USABLE, &ok, nullptr);
    if (ok) v.push_back(ri_impl_gcm_x86_intel());
    return v;
}

TEST_F(MacGcm, GcmWycheproof) {
    const rapidjson::Document d = halvtest::loadWycheproof("aes_gcm_test.json");
    ASSERT_TRUE(d.IsObject());
    int checked = 0;
    for (const R_CK_CIPHER_IMPL* rec : gcm_records()) {
        for (const auto& g : d["testGroups"].GetArray()) {
            const size_t tag_bytes = g["tagSize"].GetUint() / 8;
            for (const auto& t : g["tests"].GetArray()) {
                const Bytes key = field(t, "key"), iv = field(t, "iv"), aad = field(t, "aad"), msg = field(t, "msg"),
                            ct = field(t, "ct"), tag = field(t, "tag");
                const bool valid = std::string(t["result"].GetString()) == "valid";
                Bytes out, got;
                const int rc = gcm_run(rec, mem, key, iv, aad, msg, 1, out, got);
                if (rc != 0) {
                    // Only invalid cases (an empty IV) may be refused.
                    EXPECT_FALSE(valid) << rec->name << " tcId " << t["tcId"].GetInt();
                    continue;
                }
                // Encryption of an invalid vector usually succeeds, for instance when only its tag
                // was altered. What must differ is the ciphertext or the leading tag bytes, so ok
                // has to equal valid exactly.
                const bool ok = hex(out) == hex(ct) && hex(Bytes(got.begin(), got.begin() + tag_bytes)) == hex(tag);
                EXPECT_EQ(valid, ok) << rec->name << " tcId " << t["tcId"].GetInt();
                // Decryption gives the message back and the same tag.
                Bytes back, tag2;
                // Decrypts the ciphertext just produced and not the vector's own, so the round
                // trip must hold for invalid vectors as well.
                ASSERT_EQ(0, gcm_run(rec, mem, key, iv, aad, out, 0, back, tag2));
                EXPECT_EQ(hex(msg), hex(back));
                EXPECT_EQ(hex(got), hex(tag2));
                checked++;
            }
        }
    }
    // Counts completed round trips over all records, so a file cut short or a record that refuses
    // most cases cannot pass unnoticed.
    EXPECT_GT(checked, 300);
}

TEST_F(MacGcm, GcmPiecesAndIvLengthsAgreeAcrossRecords) {
    // Neither length is a multiple of 16: 45 is two blocks and 13 bytes, 333 is twenty blocks and
    // 13 bytes. Both the additional data and the text therefore end in a padded block.
    const Bytes key = pattern(16, 1), aad = pattern(45, 2), text = pattern(333, 3);
    // A 12-byte IV is used directly, while 1 and 60 bytes take the hashed route, both with padding
    // to a whole block.
    for (size_t ivlen : {1, 12, 60}) {
        const Bytes iv = pattern(ivlen, 4);
        std::string ref_ct, ref_tag;
        // Piece sizes 15 and 17 sit on either side of the block size, so partial blocks must be
        // carried from one call to the next, and 1 does so at every offset within a block.
        for (const R_CK_CIPHER_IMPL* rec : gcm_records())
            for (size_t piece : {0, 1, 15, 17}) {
                Bytes out, tag;
                ASSERT_EQ(0, gcm_run(rec, mem, key, iv, aad, text, 1, out, tag, piece));
                // Only the first run finds this empty, since the text is never empty. That run is
                // the first table record fed in a single call, and each later combination is held
                // to it.
                if (ref_ct.empty()) {
                    ref_ct = hex(out);
                    ref_tag = hex(tag);
                }
                EXPECT_EQ(ref_ct, hex(out)) << rec->name << " iv " << ivlen << " piece " << piece;
                EXPECT_EQ(ref_tag, hex(tag)) << rec->name << " iv " << ivlen << " piece " << piece;
            }
        // OpenSSL agrees.
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
        // The IV length has to be set after the cipher is chosen and before the IV is given, which
        // is why the initialisation is split in two.
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, (int)ivlen, nullptr);
        EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), iv.data());
        int n = 0;
        EVP_EncryptUpdate(c, nullptr, &n, aad.data(), (int)aad.size());
        Bytes ct(text.size());
        EVP_EncryptUpdate(c, ct.data(), &n, text.data(), (int)text.size());
        // GCM writes no bytes at this step, so passing the start of ct does not overwrite the
        // ciphertext. The call is still needed, because the tag can be read only after it.
        EVP_EncryptFinal_ex(c, ct.data(), &n);
        unsigned char t[16];
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, t);
        EVP_CIPHER_CTX_free(c);
        EXPECT_EQ(hex(ct), ref_ct);
        EXPECT_EQ(hex(t, 16), ref_tag);
    }
}

// An empty message's tag is AES_K(J0).
TEST_F(MacGcm, GcmEmptyMessageTagIsEncryptedJ0) {
    // SP 800-38D test case 1.
    Bytes out, tag;
    for (const R_CK_CIPHER_IMPL* rec : gcm_records()) {
        // With nothing to feed, no data call is made between the IV and the tag. The only block
        // hashed is the all-zero length block, which leaves GHASH at zero, so the tag is the
        // encrypted J0 alone.
        ASSERT_EQ(0, gcm_run(rec, mem, Bytes(16, 0), Bytes(12, 0), {}, {}, 1, out, tag));
        EXPECT_EQ("58e2fccefa7e3061367f1d57a4e7455a", hex(tag)) << rec->name;
    }
}

// Additional data after the first text update has no output buffer: the
// record refuses it instead of writing through a null pointer.
TEST_F(MacGcm, GcmAadAfterTextIsRefused) {
    for (const R_CK_CIPHER_IMPL* rec : gcm_records()) {
        Gcm g;
        ASSERT_EQ(0, gcm_start(g, rec, mem, pattern(16), pattern(12), 1));
        ASSERT_EQ(0, ri_gcm_get_info(rec, g.ctx, nullptr, R_CK_GCM_II_END_AAD, nullptr, nullptr));
        unsigned char buf[20];
        const Bytes text = pattern(20);
        // Twenty bytes stop 4 bytes into the second block, so the refused call arrives while a
        // block is partly used.
        ASSERT_EQ(0, ri_gcm_process(g.ctx, buf, text.data(), 20, nullptr));
        EXPECT_EQ(R_CK_E_NULL, ri_gcm_process(g.ctx, nullptr, text.data(), 5, nullptr)) << rec->name;
    }
}

// Lengths that would pass 2^32 - 1 bytes are refused, not wrapped into a
// wrong length block. The counters are set close to the limit directly.
TEST_F(MacGcm, GcmLengthsPastFourGigabytesAreRefused) {
    for (const R_CK_CIPHER_IMPL* rec : gcm_records()) {
        Gcm g;
        ASSERT_EQ(0, gcm_start(g, rec, mem, pattern(16), pattern(12), 1));
        const Bytes data = pattern(32);
        ASSERT_EQ(0, ri_gcm_process(g.ctx, nullptr, data.data(), 16, nullptr));
        R_CK_GCM_STATE* s = static_cast<R_CK_GCM_STATE*>(g.ctx->state);
        // From 0xfffffff0, 16 more bytes make exactly 2^32, which a 32-bit counter would hold as
        // 0, while 15 more give 0xffffffff, the largest length that fits.
        s->aad_len = 0xfffffff0u;
        EXPECT_EQ(R_CK_E_BAD_LEN, ri_gcm_process(g.ctx, nullptr, data.data(), 16, nullptr)) << rec->name;
        // Succeeds only if the refused call left the counter alone, so this also checks that a
        // refusal adds nothing to it.
        EXPECT_EQ(0, ri_gcm_process(g.ctx, nullptr, data.data(), 15, nullptr)) << rec->name;
        ASSERT_EQ(0, ri_gcm_get_info(rec, g.ctx, nullptr, R_CK_GCM_II_END_AAD, nullptr, nullptr));
        // The same edge for text: 0xffffffe0 plus 32 is 2^32 and is refused, plus 31 is 0xffffffff
        // and is accepted. No tag is compared, as the counters no longer describe the data
        // actually fed.
        s->text_len = 0xffffffe0u;
        unsigned char out[32];
        EXPECT_EQ(R_CK_E_BAD_LEN, ri_gcm_process(g.ctx, out, data.data(), 32, nullptr)) << rec->name;
        EXPECT_EQ(0, ri_gcm_process(g.ctx, out, data.data(), 31, nullptr)) << rec->name;
    }
}

TEST_F(MacGcm, GcmNameAndRecordChecks) {
    Gcm g;
    ASSERT_EQ(0, gcm_start(g, ri_impl_gcm_64k_aes_fast(), mem, pattern(16), pattern(12), 1));
    void* name = nullptr;
    // Here the record stores a pointer into name, unlike the tag query, which fills a caller's
    // buffer. The record argument may be null because the context supplies what is asked for.
    ASSERT_EQ(0, ri_gcm_get_info(nullptr, g.ctx, nullptr, R_CK_GCM_II_NAME, nullptr, &name));
    const std::string n = static_cast<const char*>(name);
    // Only the start and the closing bracket are compared, so the rest of the name is free to
    // vary.
    EXPECT_EQ(0u, n.find("gcm(gf2 64k,aes-ctr")) << n;
    EXPECT_EQ(')', n.back());
    // A record that is not a 16-byte-IV CTR record is refused.
    EXPECT_EQ(R_CK_E_BAD_MODE,
              ri_gcm_get_info(nullptr, g.ctx, nullptr, R_CK_GCM_II_SET_AES, nullptr,
                              reinterpret_cast<void**>(const_cast<R_CK_CIPHER_IMPL*>(ri_impl_aes_ecb_k8_64_len()))));
    // No IV: data is refused.
    Gcm h;
    ASSERT_EQ(0, ri_cipher_ctx_new(&h.ctx, ri_impl_gcm_8k_aes_fast(), mem));
    ASSERT_EQ(0, ri_cipher_ctx_set_key(h.ctx, nullptr, pattern(16).data(), 16, 1, 0));
    // The key is set and only the IV is lacking, yet the code returned is the not-keyed one.
    // Callers cannot tell the two cases apart from it.
    EXPECT_EQ(R_CK_E_NOT_KEYED, ri_gcm_process(h.ctx, nullptr, pattern(4).data(), 4, nullptr));
    EXPECT_EQ(R_CK_E_BAD_LEN, ri_gcm_set_iv(h.ctx, nullptr, pattern(4).data(), 0));
}

// Masking PCLMULQDQ and AES-NI moves the GCM selector to the table record;
// the tags stay the same.
TEST_F(MacGcm, PortableOnlyGcmSelection) {
    // Taken before the mask is set, so the last check can show that clearing the mask brings back
    // the same choice.
    const R_CK_CIPHER_IMPL* fast = ri_gcm_select_64k();
    uint32_t all[R_CPU_FEATURE_WORDS];
    // Sets each bit in the mask and not just the two features named above, so the selector has no
    // CPU feature left to rely on.
    for (uint32_t& w : all) w = 0xffffffffu;
    r_cpu_features_mask_set(all, R_CPU_FEATURE_WORDS);
    // An EXPECT and not an ASSERT, because returning here would skip the clear below and leave the
    // mask set for later tests.
    EXPECT_EQ(ri_gcm_select_64k(), ri_impl_gcm_64k_aes_fast());
    r_cpu_features_mask_clear();
    EXPECT_EQ(ri_gcm_select_64k(), fast);
}

}  // namespace
