// Implementation contexts, keying, the mode slots' counters and positions,
// and the faults mended in keying and state import.
#include <gtest/gtest.h>

#include "cipher_harness.h"

using namespace halvtest;

namespace {

// Ties a cipher context to its own memory object for one test. The creation result is kept in
// status for the test to check.
class Ctx {
public:
    explicit Ctx(const R_CK_CIPHER_IMPL* impl) {
        R_MEM_new_default(&mem_);
        status = ri_cipher_ctx_new(&ctx, impl, mem_);
    }
    ~Ctx() {
        // The context is freed first because it was created from mem_.
        ri_cipher_ctx_free(ctx);
        R_MEM_delete(&mem_);
    }
    // Public so that a test can pass its address to ri_cipher_ctx_new for re-binding; the
    // destructor frees whatever it holds at the end.
    R_CK_CIPHER_CTX* ctx = nullptr;
    int status;

private:
    R_MEM* mem_ = nullptr;
};

TEST(CipherContext, LayoutAlignmentAndReuse) {
    // 264-byte schedule, 34-byte state, room for the longest (32-byte) key
    // copy: 80 + 272 + 48 + 32 with 16-byte alignment, 80 + 264 + 40 + 32
    // without.
    Ctx a(ri_impl_aes_cbc_x86_intel_len());
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.ctx->alloc_size, 432u);
    EXPECT_EQ(a.ctx->key_room, 32u);
    auto* base = reinterpret_cast<unsigned char*>(a.ctx);
    EXPECT_EQ(static_cast<unsigned char*>(a.ctx->ks) - base, 80);
    // The state follows the schedule, whose 264 bytes round up to 272: 80 + 272 = 352.
    EXPECT_EQ(static_cast<unsigned char*>(a.ctx->state) - base, 352);
    // The key copy takes the room after the state, in the block itself.
    const Bytes k32(32, 5);
    ASSERT_EQ(ri_cipher_ctx_keyed_op(a.ctx, k32.data(), 32, 1, R_CK_SK_COPY_KEY), 0);
    // The state's 34 bytes round up to 48, so the key copy starts at 352 + 48 = 400 and its 32
    // bytes end exactly at alloc_size, 432.
    EXPECT_EQ(a.ctx->key - base, 400);
    EXPECT_NE(a.ctx->ctx_flags & R_CK_CTX_F_KEY_INLINE, 0u);
    EXPECT_EQ(Bytes(a.ctx->key, a.ctx->key + 32), k32);
    Ctx b(ri_impl_aes_cbc_k8_64_len());
    // With 8-byte rounding the schedule stays at 264 and the state takes 40, so the sum is 80 +
    // 264 + 40 + 32 = 416.
    EXPECT_EQ(b.ctx->alloc_size, 416u);

    // Re-binding to a smaller record re-uses the block and leaves it unkeyed.
    const Bytes key(16, 9);
    ASSERT_EQ(ri_cipher_ctx_keyed_op(b.ctx, key.data(), 16, 1, R_CK_SK_COPY_KEY), 0);
    R_CK_CIPHER_CTX* before = b.ctx;
    // A null memory object is accepted here because the existing block is large enough. Below,
    // with no context to re-use, the same null gives R_CK_E_NULL.
    ASSERT_EQ(ri_cipher_ctx_new(&b.ctx, ri_impl_aes_ecb_k8_64_len(), nullptr), 0);
    EXPECT_EQ(b.ctx, before);
    // The context was keyed just before, so the cleared flag and zero length come from the
    // re-binding. A schedule built for the old record must not be used with the new one.
    EXPECT_EQ(b.ctx->keying_flags & R_CK_CTX_KEYED, 0u);
    EXPECT_EQ(b.ctx->key_len, 0u);
    unsigned char blk[16] = {0};
    EXPECT_EQ(ri_cipher_ctx_process(b.ctx, blk, blk, 16), R_CK_E_NOT_KEYED);
    R_CK_CIPHER_CTX* none = nullptr;
    EXPECT_EQ(ri_cipher_ctx_new(&none, ri_impl_aes_ecb_k8_64_len(), nullptr), R_CK_E_NULL);
    EXPECT_EQ(ri_cipher_ctx_new(nullptr, ri_impl_aes_ecb_k8_64_len(), nullptr), R_CK_E_NULL);
}

TEST(CipherContext, KeyLengthChecksAndKeyCopy) {
    Ctx c(ri_impl_aes_ctr_k8_64_3len());
    const Bytes k15(15, 1), k33(33, 1), k24(24, 2), k16(16, 3);
    // 15 and 33 lie one outside each end of the record's key range of 16 to 32 bytes.
    EXPECT_EQ(ri_cipher_ctx_keyed_op(c.ctx, k15.data(), 15, 1, 0), R_CK_E_BAD_LEN);
    EXPECT_EQ(ri_cipher_ctx_keyed_op(c.ctx, k33.data(), 33, 1, 0), R_CK_E_BAD_LEN);
    EXPECT_EQ(c.ctx->keying_flags & R_CK_CTX_KEYED, 0u);
    // A 20-byte key is within the record's range but not an AES length.
    const Bytes k20(20, 1);
    EXPECT_EQ(ri_cipher_ctx_keyed_op(c.ctx, k20.data(), 20, 1, 0), R_CK_E_BAD_LEN);
    EXPECT_EQ(c.ctx->keying_flags & R_CK_CTX_KEYED, 0u) << "a refused key leaves the context unkeyed";
    unsigned char blk[16] = {0};
    EXPECT_EQ(ri_cipher_ctx_process(c.ctx, blk, blk, 16), R_CK_E_NOT_KEYED);
    // Copy of 24 then 16 bytes into the block's room for the record's
    // longest key (32 bytes): the rest of the capacity is zero.
    ASSERT_EQ(ri_cipher_ctx_keyed_op(c.ctx, k24.data(), 24, 1, R_CK_SK_COPY_KEY), 0);
    ASSERT_EQ(ri_cipher_ctx_keyed_op(c.ctx, k16.data(), 16, 1, R_CK_SK_COPY_KEY), 0);
    EXPECT_EQ(c.ctx->key_len, 16u);
    // key_len follows the current key, while key_cap stays at the room reserved for the longest
    // one.
    EXPECT_EQ(c.ctx->key_cap, 32u);
    auto* block = reinterpret_cast<unsigned char*>(c.ctx);
    EXPECT_TRUE(c.ctx->key >= block && c.ctx->key + c.ctx->key_cap <= block + c.ctx->alloc_size);
    EXPECT_EQ(Bytes(c.ctx->key, c.ctx->key + 16), k16);
    // Bytes 16 to 23 held the tail of the 24-byte key, so zeros here show that the shorter copy
    // wiped it.
    EXPECT_EQ(Bytes(c.ctx->key + 16, c.ctx->key + 32), Bytes(16, 0));
    // Item 4 reports the length of the current key, not the capacity of 32.
    EXPECT_EQ(ri_cipher_ctx_get_int(c.ctx, 4), 16);
    // A null key on a never-keyed context without a copy.
    Ctx d(ri_impl_aes_ctr_k8_64_3len());
    EXPECT_EQ(ri_cipher_ctx_keyed_op(d.ctx, nullptr, 0, 1, 0), R_CK_E_NOT_KEYED);
    // This context does hold a kept key copy, yet asking for both schedules without passing a key
    // is still refused.
    EXPECT_EQ(ri_cipher_ctx_keyed_op(c.ctx, nullptr, 0, 1, R_CK_SK_BOTH), R_CK_E_UNSUPPORTED);
    char buf[5];
    // The five-byte buffer holds the four characters of the first part and the terminator, so the
    // later parts are cut off. The null pointer ends the list of parts.
    ri_str_concat(buf, sizeof buf, "ccm(", "a", ")", nullptr);
    EXPECT_STREQ(buf, "ccm(");
}

TEST(CipherContext, EcbDirectionChangesWithoutKey) {
    for (auto getter : {ri_impl_aes_ecb_k8_64_len, ri_impl_aes_ecb_core2_64, ri_impl_aes_ecb_x86_intel_len}) {
        // Passes over this one record when the processor lacks AES-NI; a skip of the whole test
        // would lose the other two.
        if (getter == ri_impl_aes_ecb_x86_intel_len && !have_aesni()) continue;
        const Bytes key = hex("000102030405060708090a0b0c0d0e0f");
        const Bytes pt = hex("00112233445566778899aabbccddeeff");
        // A fixed answer for the key and plaintext above, so this step does not lean on OpenSSL.
        const std::string ct = "69c4e0d86a7b0430d8cdb78070b4c55a";
        Ctx c(getter());
        // Keyed for decryption, a change to encryption needs the key again.
        ASSERT_EQ(ri_cipher_ctx_keyed_op(c.ctx, key.data(), 16, 0, 0), 0);
        // ks is the encryption schedule. Keying for decryption leaves it null, which is why the
        // change of direction below has nothing to work with.
        EXPECT_EQ(c.ctx->ks, nullptr);
        EXPECT_EQ(ri_cipher_ctx_set_direction(c.ctx, 1), R_CK_E_UNSUPPORTED);
        ASSERT_EQ(ri_cipher_ctx_keyed_op(c.ctx, key.data(), 16, 1, 0), 0);
        Bytes b = pt;
        ASSERT_EQ(ri_cipher_ctx_process(c.ctx, b.data(), b.data(), 16), 0);
        EXPECT_EQ(tohex(b), ct);
        // Keyed for encryption, then decrypt without key material.
        ASSERT_EQ(ri_cipher_ctx_set_direction(c.ctx, 0), 0);
        ASSERT_EQ(ri_cipher_ctx_process(c.ctx, b.data(), b.data(), 16), 0);
        EXPECT_EQ(b, pt);
        // Processing in a direction whose schedule is missing.
        ASSERT_EQ(ri_cipher_ctx_keyed_op(c.ctx, key.data(), 16, 1, 0), 0);
        // Calling the mode's slot directly turns the direction but builds no decryption schedule,
        // which ri_cipher_ctx_set_direction would have provided.
        ri_mode_ecb_direction(c.ctx, c.ctx->state, nullptr, 0, 0, 0);
        Bytes untouched(16, 0xAA);
        EXPECT_EQ(ri_cipher_ctx_process(c.ctx, untouched.data(), b.data(), 16), R_CK_E_BAD_DATA);
        // The refusal comes before any output is written.
        EXPECT_EQ(untouched, Bytes(16, 0xAA));
        // Keep-both: both schedules exist and processing works either way.
        ASSERT_EQ(ri_cipher_ctx_keyed_op(c.ctx, key.data(), 16, 1, R_CK_SK_BOTH), 0);
        EXPECT_NE(c.ctx->ks, nullptr);
        EXPECT_NE(c.ctx->ks2, nullptr);
        // The flag says that the second schedule lives in a block of its own, apart from the
        // context's allocation.
        EXPECT_TRUE(c.ctx->ctx_flags & R_CK_CTX_F_KS2_APART);
        // A later key for encryption alone also renews that separate block:
        // changing to decryption afterwards decrypts under the new key.
        const Bytes key2 = hex("2b7e151628aed2a6abf7158809cf4f3c");
        // If just ks were rebuilt here, the change to decryption below would pick up the schedule
        // of the first key and return garbage instead of pt.
        ASSERT_EQ(ri_cipher_ctx_keyed_op(c.ctx, key2.data(), 16, 1, 0), 0);
        b = pt;
        ASSERT_EQ(ri_cipher_ctx_process(c.ctx, b.data(), b.data(), 16), 0);
        EXPECT_EQ(b, evp_run(R_AES_MODE_ECB, key2, {}, pt, true, false));
        ASSERT_EQ(ri_cipher_ctx_set_direction(c.ctx, 0), 0);
        ASSERT_EQ(ri_cipher_ctx_process(c.ctx, b.data(), b.data(), 16), 0);
        EXPECT_EQ(b, pt);
    }
}

// A record whose set-key slot fails after the length check.
int g_fail_status = 0;
// While g_fail_status is nonzero it returns that status and leaves the context untouched; at zero
// it passes the call to the portable AES set-key. Tests have to put the status back to zero, since
// it is shared by all users of the record.
int failing_set_key(R_CK_CIPHER_CTX* ctx, const unsigned char* key, unsigned int len, int dir, unsigned int flags) {
    if (g_fail_status) return g_fail_status;
    return ri_aes_k8_set_key(ctx, key, len, dir, flags);
}
// Copies a working CTR record and swaps the name and set-key slot. The length limits stay, so a
// 16-byte key passes the length check and reaches the failing slot.
R_CK_CIPHER_IMPL make_failing() {
    R_CK_CIPHER_IMPL r = *ri_impl_aes_ctr_k8_64_3len();
    r.name = "failing";
    r.set_key = failing_set_key;
    return r;
}
const R_CK_CIPHER_IMPL kFailing = make_failing();
// A plain function, so that it can serve as the template argument of fixed_info below.
const R_CK_CIPHER_IMPL* failing_getter(void) { return &kFailing; }

TEST(CipherFaults, FailingSetKeySlotLeavesContextAndObjectUnkeyed) {
    const Bytes key(16, 4), iv(16, 5);
    {
        Ctx c(&kFailing);
        g_fail_status = 10001;
        // The slot's own status has to reach the caller unchanged. A key copy is requested as
        // well, so the failure must not leave the context keyed by way of that copy.
        EXPECT_EQ(ri_cipher_ctx_keyed_op(c.ctx, key.data(), 16, 1, R_CK_SK_COPY_KEY), 10001);
        EXPECT_EQ(c.ctx->keying_flags & R_CK_CTX_KEYED, 0u);
        unsigned char blk[16] = {0};
        EXPECT_EQ(ri_cipher_ctx_process(c.ctx, blk, blk, 16), R_CK_E_NOT_KEYED);
        g_fail_status = 0;
    }
    {
        CipherObj o(fixed_info<failing_getter>(16));
        ASSERT_EQ(o.status(), 0);
        g_fail_status = 10001;
        // At the object level the check is for failure of some kind, not for the slot's number.
        EXPECT_NE(o.init(&key, &iv, 1), 0);
        g_fail_status = 0;
        // The object was not keyed: a re-init without key material is refused
        // instead of running on a half-built schedule.
        EXPECT_EQ(o.init(nullptr, &iv, 1), R_ERROR_NULL_ARG);
        EXPECT_TRUE(o.reported(R_CR_ALG_ERR_CIPHER_NO_KEY));
        unsigned char buf[16];
        unsigned int n = 16;
        EXPECT_NE(o.update(buf, 16, buf, &n), 0);
        // A good key afterwards works.
        ASSERT_EQ(o.init(&key, &iv, 1), 0);
        Bytes out;
        ASSERT_EQ(o.run(Bytes(20, 1), {}, &out), 0);
        EXPECT_EQ(out, evp_run(R_AES_MODE_CTR, key, iv, Bytes(20, 1), true, false));
    }
}

TEST(CipherFaults, ImportedStateWithoutKeyIsNotKeyed) {
    // A context keyed without a kept copy exports an empty key; the importing
    // context has no schedule and must refuse to process.
    const Bytes key(16, 6), iv(16, 7);
    Ctx src(ri_impl_aes_cbc_k8_64_len());
    // Flags of 0 keep no copy of the key, so the state exported below has no key to carry.
    ASSERT_EQ(ri_cipher_ctx_keyed_op(src.ctx, key.data(), 16, 1, 0), 0);
    ASSERT_EQ(r_impl_call_sixth_op(src.ctx, nullptr, iv.data(), 16, 0), 0);
    uint32_t need = 0;
    // The null buffer asks for the size; the second call writes the state.
    ASSERT_EQ(ri_cipher_ctx_get_state(src.ctx, nullptr, &need, 0), 0);
    Bytes blob(need);
    ASSERT_EQ(ri_cipher_ctx_get_state(src.ctx, blob.data(), &need, need), 0);
    Ctx dst(ri_impl_aes_cbc_k8_64_len());
    uint32_t used = 0;
    // The import itself succeeds and the missing key shows up in the keying flags, so a caller has
    // to look there or at the result of processing.
    ASSERT_EQ(ri_cipher_ctx_set_state(dst.ctx, blob.data(), &used, need), 0);
    EXPECT_EQ(dst.ctx->keying_flags & R_CK_CTX_KEYED, 0u);
    unsigned char blk[16] = {0};
    EXPECT_EQ(ri_cipher_ctx_process(dst.ctx, blk, blk, 16), R_CK_E_NOT_KEYED);
    // Truncated states change nothing.
    Ctx other(ri_impl_aes_cbc_k8_64_len());
    EXPECT_EQ(ri_cipher_ctx_set_state(other.ctx, blob.data(), &used, need - 3), R_CK_E_BAD_LEN);
    // The null cipher's record exports the keying flags alone.
    Ctx n(ri_impl_cipher_null_c());
    // This record accepts a null key of length 0, which the AES record above refuses with
    // R_CK_E_NOT_KEYED.
    ASSERT_EQ(ri_cipher_ctx_keyed_op(n.ctx, nullptr, 0, 1, 0), 0);
    const Bytes msg = hex("0102");
    Bytes out(2);
    ASSERT_EQ(ri_cipher_ctx_process(n.ctx, out.data(), msg.data(), 2), 0);
    EXPECT_EQ(out, msg);
    // With the query flag the slot reports the direction instead of setting it: the answer is the
    // 1 given at keying, although the call passes 0.
    EXPECT_EQ(ri_stream_direction(n.ctx, nullptr, nullptr, 0, 0, R_CK_SK_QUERY), 1);
}

// CTR counter rule through every CTR record.
class CtrRecords : public ::testing::TestWithParam<const R_CK_CIPHER_IMPL* (*)(void)> {
protected:
    // The parameter is a getter, so the record can be recognised by its address and skipped
    // without being fetched.
    void SetUp() override {
        if (GetParam() == ri_impl_aes_ctr_x86_intel_len && !have_aesni()) GTEST_SKIP();
    }
};

// A CTR keystream block is the plain block encryption of the counter, so ECB gives the expected
// value for one counter at a time.
Bytes keystream_block(const Bytes& key, const Bytes& counter) {
    return evp_run(R_AES_MODE_ECB, key, {}, counter, true, false);
}

TEST_P(CtrRecords, CounterWidthCarriesAndWraps) {
    const Bytes key(16, 0x31);
    // width is how many trailing counter bytes take part in the carry. From 00000000ffffffff, a
    // width of 8 gives 0000000100000000, while a width of 4 wraps to zero and leaves the bytes
    // before it alone. A width of 0 means that none is set, and the default must then act like 4.
    struct Case {
        int width;
        const char* start;
        const char* next;
    } cases[] = {
        {8, "aaaaaaaaaaaaaaaa00000000ffffffff", "aaaaaaaaaaaaaaaa0000000100000000"},
        {4, "aaaaaaaaaaaaaaaa00000000ffffffff", "aaaaaaaaaaaaaaaa0000000000000000"},
        {0, "aaaaaaaaaaaaaaaa00000000ffffffff", "aaaaaaaaaaaaaaaa0000000000000000"},
        {16, "ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
        {16, "aaaaaaaaaaaaaaaaaaaaaaaaffffffff", "aaaaaaaaaaaaaaaaaaaaaaab00000000"},
    };
    for (const auto& cs : cases) {
        // A tail of 5 adds a partial third block, which sends the call through the leftover path
        // as well; the comparison still covers the first two blocks.
        for (unsigned int tail : {0u, 5u}) {
            Ctx c(GetParam()());
            ASSERT_EQ(ri_cipher_ctx_keyed_op(c.ctx, key.data(), 16, 1, 0), 0);
            const Bytes start = hex(cs.start);
            ASSERT_EQ(r_impl_call_sixth_op(c.ctx, nullptr, start.data(), 16, 0), 0);
            if (cs.width) {
                ASSERT_EQ(ri_cipher_ctx_ctrl_int(c.ctx, R_CK_II_CTR_WIDTH, cs.width, nullptr), 0);
            }
            // Encrypting zeros makes the output the keystream itself.
            const Bytes zeros(32 + tail, 0);
            Bytes out(zeros.size());
            ASSERT_EQ(ri_cipher_ctx_process(c.ctx, out.data(), zeros.data(), static_cast<unsigned int>(zeros.size())),
                      0);
            Bytes want = keystream_block(key, start);
            const Bytes k2 = keystream_block(key, hex(cs.next));
            want.insert(want.end(), k2.begin(), k2.end());
            EXPECT_EQ(tohex(Bytes(out.begin(), out.begin() + 32)), tohex(want)) << cs.start << " w" << cs.width;
        }
    }
    // Width is clamped to 4-16.
    Ctx c(GetParam()());
    // The control writes the value it settled on back through the pointer, so 2 comes back as 4
    // and 40 as 16. It works on a context without a key.
    int32_t w = 2;
    ASSERT_EQ(ri_cipher_ctx_ctrl(c.ctx, R_CK_II_CTR_WIDTH, &w, nullptr, nullptr), 0);
    EXPECT_EQ(w, 4);
    w = 40;
    ASSERT_EQ(ri_cipher_ctx_ctrl(c.ctx, R_CK_II_CTR_WIDTH, &w, nullptr, nullptr), 0);
    EXPECT_EQ(w, 16);
}

TEST_P(CtrRecords, PartialBlocksContinueAcrossCalls) {
    std::mt19937 rng(21);
    const Bytes key = random_bytes(rng, 32), iv = random_bytes(rng, 16), pt = random_bytes(rng, 64);
    const Bytes want = evp_run(R_AES_MODE_CTR, key, iv, pt, true, false);
    Ctx c(GetParam()());
    ASSERT_EQ(ri_cipher_ctx_keyed_op(c.ctx, key.data(), 32, 1, 0), 0);
    ASSERT_EQ(r_impl_call_sixth_op(c.ctx, nullptr, iv.data(), 16, 0), 0);
    // OpenSSL carries through all 16 counter bytes. With the default width the results would part
    // if the low four bytes of the random IV wrapped.
    ri_cipher_ctx_ctrl_int(c.ctx, R_CK_II_CTR_WIDTH, 16, nullptr);
    Bytes out(64);
    ASSERT_EQ(ri_cipher_ctx_process(c.ctx, out.data(), pt.data(), 5), 0);
    EXPECT_EQ(ri_cipher_ctx_get_int(c.ctx, R_CK_II_POSITION), 5);
    // 5 + 27 = 32 ends on a block boundary, so this call uses up the 11 leftover keystream bytes,
    // and the position returns to 0.
    ASSERT_EQ(ri_cipher_ctx_process(c.ctx, out.data() + 5, pt.data() + 5, 27), 0);
    EXPECT_EQ(ri_cipher_ctx_get_int(c.ctx, R_CK_II_POSITION), 0);
    ASSERT_EQ(ri_cipher_ctx_process(c.ctx, out.data() + 32, pt.data() + 32, 20), 0);
    // The previous call stopped at 52, 4 bytes into the last block; these 12 bytes finish it.
    ASSERT_EQ(ri_cipher_ctx_process(c.ctx, out.data() + 52, pt.data() + 52, 12), 0);
    EXPECT_EQ(out, want);
    // IV control: save the running counter, process, restore it.
    ASSERT_EQ(ri_cipher_ctx_iv_ctrl_own(c.ctx, 0), 0);
    Bytes again(64);
    ASSERT_EQ(ri_cipher_ctx_process(c.ctx, again.data(), pt.data(), 64), 0);
    EXPECT_EQ(again, want) << "flags 0 restores the saved counter";
}

// The generic CTR slot over a single-block function, run here over the
// portable AES block encryption.
const R_CK_CORE_ENTRY kSingleBlockCore[4] = {reinterpret_cast<R_CK_CORE_ENTRY>(&ri_aes_k8_encrypt_blocks), nullptr,
                                             nullptr, nullptr};
// Replaces the process slot and its block function but keeps the set-key slot, so the schedule is
// the one ri_aes_k8_encrypt_blocks expects.
R_CK_CIPHER_IMPL make_generic_ctr() {
    R_CK_CIPHER_IMPL r = *ri_impl_aes_ctr_k8_64_3len();
    r.name = "ctr over single blocks";
    r.process = ri_aria_ctr_c_fast_process;
    r.core = kSingleBlockCore;
    return r;
}
const R_CK_CIPHER_IMPL kGenericCtr = make_generic_ctr();
const R_CK_CIPHER_IMPL* generic_ctr(void) { return &kGenericCtr; }

INSTANTIATE_TEST_SUITE_P(Aes, CtrRecords,
                         ::testing::Values(ri_impl_aes_ctr_x86_intel_len, ri_impl_aes_ctr_k8_64_3len,
                                           ri_impl_aes_ctr_core2_64_3len, generic_ctr));

TEST(CipherModes, OfbAndCfbPositionsAndIvControl) {
    std::mt19937 rng(31);
    const Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 16), pt = random_bytes(rng, 35);
    const Bytes want = evp_run(R_AES_MODE_OFB, key, iv, pt, true, false);
    Ctx c(ri_impl_aes_ofb128_k8_64());
    ASSERT_EQ(ri_cipher_ctx_keyed_op(c.ctx, key.data(), 16, 1, 0), 0);
    ASSERT_EQ(r_impl_call_sixth_op(c.ctx, nullptr, iv.data(), 0, 0), 0) << "length 0 means the IV length";
    const Bytes bad(15, 0);
    // The wrong length must leave the IV set just before in place, as the output compared below
    // still depends on it.
    EXPECT_EQ(r_impl_call_sixth_op(c.ctx, nullptr, bad.data(), 15, 0), R_CK_E_BAD_LEN);
    Bytes out(35);
    ASSERT_EQ(ri_cipher_ctx_process(c.ctx, out.data(), pt.data(), 5), 0);
    EXPECT_EQ(ri_cipher_ctx_get_int(c.ctx, R_CK_II_POSITION), 5);
    ASSERT_EQ(ri_cipher_ctx_process(c.ctx, out.data() + 5, pt.data() + 5, 30), 0);
    // 35 bytes in all leave the position at 35 mod 16 = 3.
    EXPECT_EQ(ri_cipher_ctx_get_int(c.ctx, R_CK_II_POSITION), 3);
    EXPECT_EQ(out, want);
    // Position set to 7 continues with keystream byte 7 of the register.
    ASSERT_EQ(r_impl_call_sixth_op(c.ctx, nullptr, iv.data(), 16, 0), 0);
    Bytes tmp(16);
    ASSERT_EQ(ri_cipher_ctx_process(c.ctx, tmp.data(), pt.data(), 16), 0);
    // After 16 bytes the register still holds the first keystream block, so moving the position
    // back to 7 re-uses a byte of that block.
    ASSERT_EQ(ri_cipher_ctx_ctrl_int(c.ctx, R_CK_II_SET_POS, 7, nullptr), 0);
    EXPECT_EQ(ri_cipher_ctx_ctrl(c.ctx, R_CK_II_SET_POS, nullptr, nullptr, nullptr), R_CK_E_NULL);
    // Processing a zero byte returns the keystream byte, which is also what want[7] ^ pt[7] gives.
    unsigned char one = 0;
    ASSERT_EQ(ri_cipher_ctx_process(c.ctx, &one, &one, 1), 0);
    EXPECT_EQ(one, static_cast<unsigned char>(want[7] ^ pt[7]));
    // CBC IV control: flag 1 saves the running chaining value.
    Ctx b(ri_impl_aes_cbc_k8_64_len());
    ASSERT_EQ(ri_cipher_ctx_keyed_op(b.ctx, key.data(), 16, 1, 0), 0);
    ASSERT_EQ(r_impl_call_sixth_op(b.ctx, nullptr, iv.data(), 0, 0), 0);
    Bytes cb(32);
    ASSERT_EQ(ri_cipher_ctx_process(b.ctx, cb.data(), pt.data(), 16), 0);
    // The chaining value saved here is the first ciphertext block. Going back to it with flag 0
    // makes the second plaintext block encrypt to the same bytes again.
    ASSERT_EQ(ri_cipher_ctx_iv_ctrl_own(b.ctx, 1), 0);
    ASSERT_EQ(ri_cipher_ctx_process(b.ctx, cb.data() + 16, pt.data() + 16, 16), 0);
    ASSERT_EQ(ri_cipher_ctx_iv_ctrl_own(b.ctx, 0), 0);
    Bytes again(16);
    ASSERT_EQ(ri_cipher_ctx_process(b.ctx, again.data(), pt.data() + 16, 16), 0);
    EXPECT_EQ(again, Bytes(cb.begin() + 16, cb.end()));
    void* cur = nullptr;
    // Hands back a pointer to the running chaining value, which in CBC encryption is the
    // ciphertext block just produced.
    ASSERT_EQ(ri_cipher_ctx_info(b.ctx, R_CK_II_CUR_IV, nullptr, &cur), 0);
    EXPECT_EQ(Bytes(static_cast<unsigned char*>(cur), static_cast<unsigned char*>(cur) + 16), again);
}

TEST(CipherModes, Cfb64KeepsRegisterAndPosition) {
    const Bytes key(16, 0x12), iv = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes pt(11, 0x77);
    Ctx c(ri_impl_aes_cfb64_128_k8_64());
    ASSERT_EQ(ri_cipher_ctx_keyed_op(c.ctx, key.data(), 16, 1, 0), 0);
    ASSERT_EQ(r_impl_call_sixth_op(c.ctx, nullptr, iv.data(), 16, 0), 0);
    Bytes out(11);
    ASSERT_EQ(ri_cipher_ctx_process(c.ctx, out.data(), pt.data(), 8), 0);
    auto* reg = static_cast<unsigned char*>(c.ctx->state);
    // With 8 bytes of feedback the 16-byte register shifts left by 8: the second half of the IV
    // moves to the front and the new ciphertext fills the back.
    EXPECT_EQ(Bytes(reg, reg + 8), Bytes(iv.begin() + 8, iv.end()));
    EXPECT_EQ(Bytes(reg + 8, reg + 16), Bytes(out.begin(), out.begin() + 8));
    ASSERT_EQ(ri_cipher_ctx_process(c.ctx, out.data() + 8, pt.data() + 8, 3), 0);
    // The position counts within an 8-byte segment, so 11 bytes leave it at 3.
    EXPECT_EQ(ri_cipher_ctx_get_int(c.ctx, R_CK_II_POSITION), 3);
}

TEST(CipherModes, EcbLoopsLeaveTrailingBytesAndWordSelect) {
    const Bytes key(16, 1);
    Ctx c(ri_impl_aes_ecb_core2_64());
    ASSERT_EQ(ri_cipher_ctx_keyed_op(c.ctx, key.data(), 16, 1, 0), 0);
    const Bytes in(40, 3);
    Bytes out(40, 0xCC);
    ASSERT_EQ(ri_cipher_ctx_process(c.ctx, out.data(), in.data(), 40), 0);
    // 40 bytes hold two whole blocks. The last 8 are neither processed nor reported as an error,
    // so their output keeps the filler.
    EXPECT_EQ(Bytes(out.begin() + 32, out.end()), Bytes(8, 0xCC));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), evp_run(R_AES_MODE_ECB, key, {}, Bytes(32, 3), true, false));
    Bytes multi(40, 0xCC);
    // This function takes the input before the output, the other way round from
    // ri_cipher_ctx_process.
    ri_mode128_ecb_multi(in.data(), multi.data(), 40, c.ctx->ks, ri_aes_core2_encrypt_blocks);
    EXPECT_EQ(multi, out);
    uint64_t a[2] = {1, 2}, b[2] = {3, 4}, o[2];
    // A selector of 0 takes the words of b; all ones, further down, takes those of a.
    ri_words_select_ct(0, o, a, b, 2);
    EXPECT_EQ(o[1], 4u);
    ri_words_select_ct(static_cast<uint64_t>(-1), o, a, b, 2);
    EXPECT_EQ(o[0], 1u);
    // Any bit set must count as true. A plain bitwise mix with 1 would give (2 & 1) | (4 & ~1) = 4
    // for the second word, not the 2 expected from a.
    ri_words_select_ct(1, o, a, b, 2);
    EXPECT_EQ(o[1], 2u);
}

}  // namespace
