// Saving, restoring, duplicating and switching a running cipher object
// through the public crypto API: the continued stream equals OpenSSL's
// output over the whole message whichever AES family runs the second half,
// and damaged saved states are refused without leaving a runnable object.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cipher_harness.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_kalg.h"
#include "crypto_kernel/core/r_state_int.h"
#include "r_lib_ctx.h"
#include "r_skey.h"
#include "source/common/crypto/r_cr_int.h"
#include "support/legacy_crypto.h"

using namespace halvtest;

namespace {

// Ids for R_CR_get_info and R_CR_set_info. The first moves a saved state through an R_ITEM in both
// directions; the second is only set, with an int32_t index into the object's candidate list.
constexpr int kInfoState = 30023;
constexpr int kInfoSwitch = 30013;

// One cipher named twice: mode selects it for evp_run, which gives the reference output, and alg
// selects it for R_CR_new, so the two must agree. pad goes only to the reference; started() sets
// no padding, so it has to match what the toolkit object does by default.
struct ModeCase {
    const char* name;
    int mode;
    int32_t alg;  // 128-bit key
    bool pad;
};
// CBC must stay first: the tests that use kStateModes[0] by index rely on its input buffer and its
// padding.
const ModeCase kStateModes[] = {
    {"cbc", R_AES_MODE_CBC, R_CR_ID_AES_128_CBC, true},  {"ecb", R_AES_MODE_ECB, R_CR_ID_AES_128_ECB, true},
    {"ctr", R_AES_MODE_CTR, R_CR_ID_AES_128_CTR, false}, {"cfb", R_AES_MODE_CFB, R_CR_ID_AES_128_CFB, false},
    {"ofb", R_AES_MODE_OFB, R_CR_ID_AES_128_OFB, false},
};

// Objects made here share one key, held in skey, and one fixed IV. A test calls started(), then
// update() any number of times, then finish() once, and frees the R_CR itself. The helpers report
// errors with EXPECT, so a test runs on after a failed call.
class CipherState : public legacytest::CryptoCtx {
protected:
    void SetUp() override {
        CryptoCtx::SetUp();
        R_ITEM k{16, key.data()};
        ASSERT_EQ(R_SKEY_new_ef(lib, nullptr, 1, &k, &skey), 0);
    }
    // skey was created from lib, so it is released before the base fixture tears down.
    void TearDown() override {
        R_SKEY_free(skey);
        CryptoCtx::TearDown();
    }

    R_CR* make(int32_t alg) {
        R_CR* cr = nullptr;
        EXPECT_EQ(R_CR_new(&cctx.base, R_CR_CLASS_CIPHER, alg, 0, &cr), 0);
        return cr;
    }
    // ECB has no IV, so a null item is passed for it; the other modes get all 16 bytes of iv.
    R_CR* started(const ModeCase& m, bool enc) {
        R_CR* cr = make(m.alg);
        R_ITEM v{16, iv.data()};
        R_ITEM* vp = m.mode == R_AES_MODE_ECB ? nullptr : &v;
        EXPECT_EQ(enc ? R_CR_cipher_encrypt_init(cr, skey, vp) : R_CR_cipher_decrypt_init(cr, skey, vp), 0);
        return cr;
    }
    // n goes in as the room in out and comes back as the bytes written. The 32 spare bytes are
    // there because a block mode can also release input held from an earlier call, making the
    // output longer than this input.
    static Bytes update(R_CR* cr, const Bytes& in) {
        Bytes out(in.size() + 32);
        unsigned int n = static_cast<unsigned int>(out.size());
        EXPECT_EQ(R_CR_cipher_update(cr, in.data(), static_cast<unsigned int>(in.size()), out.data(), &n), 0);
        out.resize(n);
        return out;
    }
    static Bytes finish(R_CR* cr, const Bytes& in) {
        Bytes out = update(cr, in), tail(48);
        unsigned int n = static_cast<unsigned int>(tail.size());
        EXPECT_EQ(R_CR_cipher_final(cr, tail.data(), &n), 0);
        out.insert(out.end(), tail.begin(), tail.begin() + n);
        return out;
    }
    // The first call has no buffer and only asks for the size. The second offers 8 bytes more than
    // that, so the lengths match only if the call itself sets s.len to what it wrote.
    static Bytes save(R_CR* cr) {
        R_ITEM q{0, nullptr};
        EXPECT_EQ(R_CR_get_info(cr, kInfoState, &q), 0);
        Bytes blob(q.len + 8, 0);
        R_ITEM s{static_cast<unsigned int>(blob.size()), blob.data()};
        EXPECT_EQ(R_CR_get_info(cr, kInfoState, &s), 0);
        EXPECT_EQ(s.len, q.len) << "the size query gives the size written";
        blob.resize(s.len);
        return blob;
    }

    Bytes key = Bytes(16, 0x2B), iv = Bytes(16, 0x61);
    R_SKEY* skey = nullptr;
};

// The saved state, restored into a fresh object (its record chosen with the
// accelerators masked), continues the message as the original does.
TEST_F(CipherState, RestoredObjectContinuesTheStream) {
    std::mt19937 rng(1106);
    for (const ModeCase& m : kStateModes) {
        for (bool enc : {true, false}) {
            const Bytes msg = random_bytes(rng, 101);
            // 37 is two AES blocks and 5 bytes, so the save falls inside a block: CBC and ECB hold
            // pending input, and the stream modes stop partway through a keystream block.
            const Bytes first(msg.begin(), msg.begin() + 37), rest(msg.begin() + 37, msg.end());
            Bytes input = msg;
            // Decryption needs real ciphertext, or the padding check at the end would fail. With
            // padding the 101 bytes become 112, which is why in2 is cut from input and not from
            // msg.
            if (!enc) input = evp_run(m.mode, key, iv, msg, true, m.pad);
            const Bytes in1(input.begin(), input.begin() + 37), in2(input.begin() + 37, input.end());
            const Bytes want = evp_run(m.mode, key, iv, input, enc, m.pad);

            R_CR* a = started(m, enc);
            Bytes out_a = update(a, in1);
            const Bytes blob = save(a);
            ASSERT_GT(blob.size(), 10u) << m.name;
            R_CR* b = nullptr;
            {
                // The mask covers creating b and restoring into it, and ends with this block,
                // before finish() runs on b. b is never given skey or iv: what it needs to
                // continue comes from the blob.
                PortableOnly portable;
                b = make(m.alg);
                R_ITEM s{static_cast<unsigned int>(blob.size()), const_cast<unsigned char*>(blob.data())};
                ASSERT_EQ(R_CR_set_info(b, kInfoState, &s), 0) << m.name << " enc " << enc;
            }
            // b never saw the first part, so it borrows that output from a. The copy has to be
            // taken before a's tail is appended.
            Bytes out_b = out_a;
            // a carries on after being saved, which also shows that saving does not disturb the
            // running object.
            const Bytes tail_a = finish(a, in2), tail_b = finish(b, in2);
            out_a.insert(out_a.end(), tail_a.begin(), tail_a.end());
            out_b.insert(out_b.end(), tail_b.begin(), tail_b.end());
            EXPECT_EQ(tohex(out_a), tohex(want)) << m.name << " enc " << enc;
            EXPECT_EQ(tohex(out_b), tohex(want)) << m.name << " enc " << enc;
            R_CR_free(a);
            R_CR_free(b);
        }
    }
}

// A duplicate and its source, fed the same further input, produce the same
// output; moving the object to each record of its candidate list in
// mid-stream does not change the stream.
TEST_F(CipherState, DuplicateAndSwitchContinueTheStream) {
    std::mt19937 rng(13);
    for (const ModeCase& m : kStateModes) {
        const Bytes msg = random_bytes(rng, 90);
        // 21 bytes are one block and 5 bytes, so the duplicate and each switch also start in the
        // middle of a block.
        const Bytes in1(msg.begin(), msg.begin() + 21), in2(msg.begin() + 21, msg.end());
        const Bytes want = evp_run(m.mode, key, iv, msg, true, m.pad);
        R_CR* a = started(m, true);
        Bytes head = update(a, in1);
        R_KALG* copy = nullptr;
        ASSERT_EQ(r_kalg_dup(reinterpret_cast<R_KALG*>(a), nullptr, &copy), 0) << m.name;
        Bytes out_a = head, out_c = head;
        // The source is finished first, so a duplicate that shared its running state would give a
        // wrong tail.
        const Bytes ta = finish(a, in2), tc = finish(reinterpret_cast<R_CR*>(copy), in2);
        out_a.insert(out_a.end(), ta.begin(), ta.end());
        out_c.insert(out_c.end(), tc.begin(), tc.end());
        EXPECT_EQ(tohex(out_a), tohex(want)) << m.name;
        EXPECT_EQ(tohex(out_c), tohex(want)) << m.name << " duplicate";
        R_CR_free(a);
        R_CR_free(reinterpret_cast<R_CR*>(copy));

        int switched = 0;
        // Each index gets a new object, so every switch starts from the record chosen at creation.
        // R_ERROR_NOT_IMPLEMENTED marks the end of the list; at most 8 records are tried.
        for (int32_t n = 0; n < 8; n++) {
            R_CR* s = started(m, true);
            Bytes out = update(s, in1);
            const int st = R_CR_set_info(s, kInfoSwitch, &n);
            if (st == R_ERROR_NOT_IMPLEMENTED) {
                R_CR_free(s);
                break;
            }
            ASSERT_EQ(st, 0) << m.name << " record " << n;
            ++switched;
            const Bytes t = finish(s, in2);
            out.insert(out.end(), t.begin(), t.end());
            EXPECT_EQ(tohex(out), tohex(want)) << m.name << " record " << n;
            R_CR_free(s);
        }
        // Without this, a list that ended at index 0 would pass with nothing switched.
        EXPECT_GE(switched, 1) << m.name;
    }
    // Past the end of the list, and an algorithm without a candidate list.
    R_CR* c = started(kStateModes[0], true);
    int32_t far = 1000;
    EXPECT_EQ(R_CR_set_info(c, kInfoSwitch, &far), R_ERROR_NOT_IMPLEMENTED);
    R_CR_free(c);
    R_CR* ccm = make(R_CR_ID_AES_128_CCM);
    // CCM takes its nonce through set_info before init, so init gets a null IV. The nonce is the
    // first 13 bytes of iv.
    R_ITEM nonce{13, iv.data()};
    ASSERT_EQ(R_CR_set_info(ccm, R_CR_INFO_ID_CCM_NONCE, &nonce), 0);
    ASSERT_EQ(R_CR_cipher_encrypt_init(ccm, skey, nullptr), 0);
    int32_t zero = 0;
    EXPECT_EQ(R_CR_set_info(ccm, kInfoSwitch, &zero), R_ERROR_NOT_IMPLEMENTED);
    R_CR_free(ccm);
}

// RC4 moves to every record of its candidate list in mid-stream, and its
// saved state restores into a fresh object, each continuing OpenSSL's
// keystream; the list ends with the record the selector never picks.
TEST_F(CipherState, Rc4SwitchAndRestoreContinueTheKeystream) {
    constexpr int32_t kRc4 = 5;
    constexpr int kInfoImplName = 30027;
    std::mt19937 rng(106);
    const Bytes msg = random_bytes(rng, 300);
    const Bytes want = legacytest::evp_cipher("RC4", key, {}, msg, true, false);
    ASSERT_EQ(want.size(), msg.size());
    auto keyed = [&] {
        R_CR* cr = make(kRc4);
        EXPECT_EQ(R_CR_cipher_encrypt_init(cr, skey, nullptr), 0);
        return cr;
    };
    std::vector<std::string> names;
    // The cuts stop RC4 after its first byte, at an odd offset, and after 256 bytes, where its
    // 8-bit index has wrapped to zero.
    for (size_t cut : {size_t{1}, size_t{37}, size_t{256}}) {
        const Bytes in1(msg.begin(), msg.begin() + static_cast<long>(cut)),
            in2(msg.begin() + static_cast<long>(cut), msg.end());
        // The index at which the list ends is also its length: records 0 to 3 switch, and 4 is
        // refused.
        for (int32_t n = 0;; ++n) {
            R_CR* s = keyed();
            Bytes out = update(s, in1);
            const int st = R_CR_set_info(s, kInfoSwitch, &n);
            if (st == R_ERROR_NOT_IMPLEMENTED) {
                EXPECT_EQ(n, 4) << "four RC4 records are candidates";
                R_CR_free(s);
                break;
            }
            ASSERT_EQ(st, 0) << "record " << n;
            const char* name = nullptr;
            ASSERT_EQ(R_CR_get_info(s, kInfoImplName, &name), 0);
            ASSERT_NE(name, nullptr);
            // Names are gathered in the first pass only, so each record is entered once. The
            // vector holds string copies, which outlive the object freed below.
            if (cut == 1) names.push_back(name);
            const Bytes t = finish(s, in2);
            out.insert(out.end(), t.begin(), t.end());
            EXPECT_EQ(tohex(out), tohex(want)) << "record " << n << " after " << cut << " bytes";
            R_CR_free(s);
        }
        // Saved after the cut, restored into a fresh object.
        R_CR* a = keyed();
        Bytes out = update(a, in1);
        const Bytes blob = save(a);
        // The source is freed before the restore, so the blob has to be complete in itself.
        R_CR_free(a);
        R_CR* b = make(kRc4);
        R_ITEM item{static_cast<unsigned int>(blob.size()), const_cast<unsigned char*>(blob.data())};
        ASSERT_EQ(R_CR_set_info(b, kInfoState, &item), 0) << cut;
        const Bytes t = finish(b, in2);
        out.insert(out.end(), t.begin(), t.end());
        EXPECT_EQ(tohex(out), tohex(want)) << "restored after " << cut << " bytes";
        R_CR_free(b);
    }
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[3], "rc4 C fast");
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "each record appears once";
}

// Damaged bodies are refused, and a refused restore leaves an object that
// must be initialised again.
TEST_F(CipherState, DamagedStatesAreRefused) {
    std::mt19937 rng(2);
    const Bytes msg = random_bytes(rng, 37);
    R_CR* a = started(kStateModes[0], true);
    update(a, msg);
    const Bytes blob = save(a);
    R_CR_free(a);
    // Bytes 6 to 9 hold a big-endian length L, and the body starts after those L bytes: 00 00 00
    // 14 gives L = 20 and body = 30. The offsets below count from body.
    const uint32_t L = static_cast<uint32_t>(blob[6]) << 24 | blob[7] << 16 | blob[8] << 8 | blob[9];
    const size_t body = 10 + L;
    // Encrypting CBC with PKCS #5 keeps an input buffer: its count follows
    // the buffer.
    ASSERT_EQ(blob[body + 8], 1);
    struct Case {
        const char* name;
        Bytes state;
    };
    std::vector<Case> cases;
    // Keeps 5 bytes of the body: the flag bytes changed in the next cases are present, but the
    // buffer marker at body + 8 is cut off.
    cases.push_back({"header only", Bytes(blob.begin(), blob.begin() + static_cast<long>(body) + 5)});
    Bytes no_init = blob;
    no_init[body + 3] &= static_cast<unsigned char>(~0x08);
    cases.push_back({"flags without initialised", no_init});
    Bytes finished = blob;
    finished[body + 2] |= 0x10;
    cases.push_back({"flags finished", finished});
    Bytes too_many = blob;
    // The count (5 of the 37 bytes) follows the buffer of one or two blocks.
    size_t count_at = 0;
    // 37 bytes leave 5 pending, so the count reads 00 00 00 05, at body + 25 after a 16-byte
    // buffer or body + 41 after a 32-byte one. Zero can mean "not found" because both places lie
    // well past the header.
    for (size_t S : {size_t{16}, size_t{32}})
        if (blob[body + 9 + S] == 0 && blob[body + 10 + S] == 0 && blob[body + 11 + S] == 0 && blob[body + 12 + S] == 5)
            count_at = body + 9 + S;
    ASSERT_NE(count_at, 0u);
    too_many[count_at] = 0;
    too_many[count_at + 1] = 0;
    too_many[count_at + 2] = 0;
    // 17 is one more than an AES block.
    too_many[count_at + 3] = 17;
    cases.push_back({"buffered count beyond the buffer", too_many});
    cases.push_back({"truncated context state", Bytes(blob.begin(), blob.end() - 20)});
    for (const Case& c : cases) {
        R_CR* b = make(kStateModes[0].alg);
        R_ITEM s{static_cast<unsigned int>(c.state.size()), const_cast<unsigned char*>(c.state.data())};
        EXPECT_NE(R_CR_set_info(b, kInfoState, &s), 0) << c.name;
        Bytes out(64);
        unsigned int n = 64;
        // b was never initialised in any other way, so an update that succeeded would mean the
        // refused restore had left it partly set up.
        EXPECT_NE(R_CR_cipher_update(b, msg.data(), 16, out.data(), &n), 0) << c.name << ": runs after a refusal";
        R_CR_free(b);
    }
    // A finished object has nothing to save until it is initialised again.
    R_CR* done = started(kStateModes[0], true);
    finish(done, msg);
    R_ITEM q{0, nullptr};
    // Even the size query, with no buffer, is refused.
    EXPECT_EQ(R_CR_get_info(done, kInfoState, &q), R_ERROR_INIT_NOT_CALLED);
    R_CR_free(done);
}

}  // namespace
