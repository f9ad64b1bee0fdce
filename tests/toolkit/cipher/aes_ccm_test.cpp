// AES-CCM through the public crypto API: the SP 800-38C and RFC 3610
// examples, Wycheproof's aes_ccm vectors, random differential runs against
// OpenSSL's EVP over nonce and tag lengths, additional-data and text sizes
// and update splits, and the refusals that keep CCM safe to use (a missing
// or reused nonce, text released before the tag check). The CBC-MAC under it
// is checked against OpenSSL's AES-CBC.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <rapidjson/document.h>

#include <random>
#include <string>
#include <vector>

#include "cipher_harness.h"
#include "crypto_kernel/aes/r_aes_alg.h"
#include "crypto_kernel/ccm/r_ck_ccm.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_state_int.h"
#include "r_lib_ctx.h"
#include "r_skey.h"
#include "source/common/crypto/r_cr_int.h"
#include "support/legacy_crypto.h"
#include "support/wycheproof.h"

using namespace halvtest;

namespace {

// Maps a key length in bytes to the algorithm id. Any length other than 16 or 24 falls through to
// the AES-256 id, so a caller must pass 16, 24 or 32.
int32_t ccm_alg(size_t key_len) {
    return key_len == 16 ? R_CR_ID_AES_128_CCM : key_len == 24 ? R_CR_ID_AES_192_CCM : R_CR_ID_AES_256_CCM;
}

// OpenSSL's sealing: ciphertext followed by the tag.
bool ossl_ccm(bool enc, const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& in, size_t M, Bytes* out) {
    // The same three-way choice as in ccm_alg, so both sides of a comparison pick their cipher
    // from the key length alone.
    const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_ccm()
                          : key.size() == 24 ? EVP_aes_192_ccm()
                                             : EVP_aes_256_ccm();
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    // When opening, in holds ciphertext and tag, so it must be at least M bytes long or this
    // subtraction wraps around.
    const size_t text = enc ? in.size() : in.size() - M;
    // Sealing gives an empty range here; opening copies the last M bytes, which are the expected
    // tag.
    Bytes tag(in.end() - (enc ? 0 : static_cast<long>(M)), in.end());
    // The order matters to EVP: the cipher comes first, then the nonce and tag lengths, and the
    // key and nonce last, because CCM formats its first block from those lengths. The && chain
    // stops at the first call that fails.
    bool ok = EVP_CipherInit_ex(x, c, nullptr, nullptr, nullptr, enc) == 1 &&
              EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(M), enc ? nullptr : tag.data()) == 1 &&
              EVP_CipherInit_ex(x, nullptr, nullptr, key.data(), nonce.data(), enc) == 1;
    int n = 0;
    // A null output with a null input declares the total text length. CCM authenticates that
    // length in its first block, so EVP needs it before any additional data.
    ok = ok && EVP_CipherUpdate(x, nullptr, &n, nullptr, static_cast<int>(text)) == 1;
    // Empty additional data is skipped, since an empty vector may hand over a null pointer and the
    // call would then read as another length declaration.
    if (ok && !aad.empty()) ok = EVP_CipherUpdate(x, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
    // Room for text and tag in both directions; opening trims the tag's share off again below.
    out->assign(text + M, 0);
    unsigned char none[1];
    // With no text, the one-byte dummy stands in for both pointers, because null pointers have a
    // different meaning to EVP here. When opening, this single call also checks the tag, which is
    // why the final step below is for sealing only.
    ok = ok &&
         EVP_CipherUpdate(x, text ? out->data() : none, &n, in.empty() ? none : in.data(), static_cast<int>(text)) == 1;
    if (ok && enc) ok = EVP_CipherFinal_ex(x, none, &n) == 1;
    if (ok && enc) ok = EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(M), out->data() + text) == 1;
    if (!enc) out->resize(text);
    // Reached on success and failure alike, since the steps above record their result in ok
    // instead of returning.
    EVP_CIPHER_CTX_free(x);
    return ok;
}

// Fixture for the CCM tests. The base class supplies the crypto context and library handle that
// Obj needs to create its operation and key objects.
class Ccm : public legacytest::CryptoCtx {
protected:
    // One CCM operation object with its key object.
    class Obj {
    public:
        // A constructor cannot return an error, so the result of R_CR_new is kept in status_ for a
        // test to assert on before it goes on.
        Obj(Ccm* t, size_t key_len) : t_(t) {
            status_ = R_CR_new(&t->cctx.base, R_CR_CLASS_CIPHER, ccm_alg(key_len), 0, &cr_);
        }
        // The operation object goes first, because init has bound it to key_; the key then
        // outlives its user.
        ~Obj() {
            R_CR_free(cr_);
            R_SKEY_free(key_);
        }
        // Copying is disabled because the destructor frees both pointers, and a copy would free
        // them a second time.
        Obj(const Obj&) = delete;
        Obj& operator=(const Obj&) = delete;
        int status() const { return status_; }
        R_CR* cr() { return cr_; }

        int tag_len(uint32_t M) { return R_CR_set_info(cr_, R_CR_INFO_ID_CCM_TAG_LEN, &M); }
        int nonce(const Bytes& n) {
            // R_ITEM takes a non-const pointer, hence the cast.
            R_ITEM i{static_cast<unsigned int>(n.size()), const_cast<unsigned char*>(n.data())};
            return R_CR_set_info(cr_, R_CR_INFO_ID_CCM_NONCE, &i);
        }
        // Both lengths go in before the message, as CCM authenticates them ahead of the data. If
        // the first setting is refused, the second is not tried and the first error is returned.
        int lengths(uint32_t alen, uint32_t plen) {
            int s = R_CR_set_info(cr_, R_CR_INFO_ID_CCM_AAD_LEN, &alen);
            return s ? s : R_CR_set_info(cr_, R_CR_INFO_ID_CCM_TEXT_LEN, &plen);
        }
        // The key object is built on the first call and then kept, so later calls ignore the key
        // argument and bind the old key again. A test that wants another key must create another
        // Obj.
        int init(const Bytes& key, bool enc) {
            if (!key_) {
                R_ITEM k{static_cast<unsigned int>(key.size()), const_cast<unsigned char*>(key.data())};
                const int s = R_SKEY_new_ef(t_->lib, nullptr, 1, &k, &key_);
                if (s) return s;
            }
            return enc ? R_CR_cipher_encrypt_init(cr_, key_, nullptr) : R_CR_cipher_decrypt_init(cr_, key_, nullptr);
        }
        // The whole setting for one message.
        int setup(const Bytes& key, const Bytes& n, size_t M, size_t alen, size_t plen, bool enc) {
            // Every setting goes in before init, and the first non-zero status ends the sequence.
            // A caller therefore learns that the combination was refused, but not at which step.
            int s = tag_len(static_cast<uint32_t>(M));
            if (s == 0) s = nonce(n);
            if (s == 0) s = lengths(static_cast<uint32_t>(alen), static_cast<uint32_t>(plen));
            return s ? s : init(key, enc);
        }
        // Updates over aad || in at the given cut points, then final.
        // Encrypting, the output is the ciphertext and the tag; decrypting, in
        // ends with the tag, which is set before final.
        int run(const Bytes& aad, const Bytes& in, size_t M, bool enc, const std::vector<size_t>& cuts, Bytes* out,
                size_t* update_out = nullptr) {
            // Additional data and text form one stream, and the object finds the border from the
            // lengths given in setup. Cut points count from the start of that stream, so one
            // update may straddle the border.
            Bytes all = aad;
            const size_t text = enc ? in.size() : in.size() - M;
            all.insert(all.end(), in.begin(), in.begin() + static_cast<long>(text));
            // The 32 spare bytes leave room for a tag of up to 16. On an early error return, out
            // keeps this padded size and filler.
            out->assign(all.size() + 32, 0xEE);
            size_t pos = 0, o = 0;
            std::vector<size_t> c = cuts;
            // The end of the stream is the last cut, so the loop consumes everything. With an
            // empty stream it still makes one update of zero length.
            c.push_back(all.size());
            for (size_t cut : c) {
                // A cut that goes backwards or past the end is skipped, so callers should pass
                // cuts in ascending order. A cut equal to pos is kept and gives an update of zero
                // length.
                if (cut < pos || cut > all.size()) continue;
                // On entry ol is the room left in the output; after the call it is the number of
                // bytes written, which advances o.
                unsigned int ol = static_cast<unsigned int>(out->size() - o);
                const int s = R_CR_cipher_update(cr_, all.data() + pos, static_cast<unsigned int>(cut - pos),
                                                 out->data() + o, &ol);
                if (s) return s;
                pos = cut;
                o += ol;
            }
            // Taken before final, so a test can tell what the updates released from what final
            // added.
            if (update_out) *update_out = o;
            if (!enc) {
                // The tag is the last M bytes of in. It was kept out of the updates above, which
                // carry only the ciphertext.
                R_ITEM t{static_cast<unsigned int>(M), const_cast<unsigned char*>(in.data() + text)};
                if (const int s = R_CR_set_info(cr_, R_CR_INFO_ID_CIPHER_TAG, &t)) return s;
            }
            unsigned int ol = static_cast<unsigned int>(out->size() - o);
            // Sealing, this appends the tag; opening, it checks the tag and hands over the text.
            if (const int s = R_CR_cipher_final(cr_, out->data() + o, &ol)) return s;
            out->resize(o + ol);
            return 0;
        }
        // Takes additional data and text as one buffer, followed by the tag when decrypting. The
        // lengths from setup tell the parts apart. On failure, out keeps its padded size, so its
        // contents mean nothing to the caller.
        int oneshot(const Bytes& in, Bytes* out) {
            out->assign(in.size() + 32, 0xEE);
            unsigned int ol = static_cast<unsigned int>(out->size());
            const int s = R_CR_cipher(cr_, in.data(), static_cast<unsigned int>(in.size()), out->data(), &ol);
            if (s == 0) out->resize(ol);
            return s;
        }

    private:
        // Not owned: the fixture outlives each Obj made in a test body.
        Ccm* t_;
        R_CR* cr_ = nullptr;
        R_SKEY* key_ = nullptr;
        int status_ = 0;
    };
};

// Consecutive byte values, wrapping past 0xFF: seq(0x40, 16) gives 40 to 4f, the form in which the
// published examples write their keys and data.
Bytes seq(unsigned char from, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<unsigned char>(from + i);
    return b;
}

// SP 800-38C Appendix C examples 1-3 and RFC 3610 packet vectors 1 and 2:
// the ciphertext followed by the tag.
struct Known {
    const char* name;
    Bytes key, nonce, aad, pt;
    // Tag length in bytes.
    size_t M;
    // Lowercase hex, as it is compared with tohex output. Its length is text plus tag: example 1
    // has 4 + 4 bytes, so 16 digits.
    const char* ct_tag;
};

TEST_F(Ccm, PublishedExamples) {
    const Bytes k1 = seq(0x40, 16), k2 = seq(0xC0, 16);
    const Known cases[] = {
        {"SP 800-38C example 1", k1, seq(0x10, 7), seq(0, 8), seq(0x20, 4), 4, "7162015b4dac255d"},
        {"SP 800-38C example 2", k1, seq(0x10, 8), seq(0, 16), seq(0x20, 16), 6,
         "d2a1f0e051ea5f62081a7792073d593d1fc64fbfaccd"},
        {"SP 800-38C example 3", k1, seq(0x10, 12), seq(0, 20), seq(0x20, 24), 8,
         "e3b201a9f5b71a7a9b1ceaeccd97e70b6176aad9a4428aa5484392fbc1b09951"},
        {"RFC 3610 packet 1", k2, hex("00000003020100a0a1a2a3a4a5"), seq(0, 8), seq(8, 23), 8,
         "588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0"},
        {"RFC 3610 packet 2", k2, hex("00000004030201a0a1a2a3a4a5"), seq(0, 8), seq(8, 24), 8,
         "72c91a36e135f8cf291ca894085c87e3cc15c439c9e43a3ba091d56e10400916"},
    };
    for (const Known& c : cases) {
        Obj e(this, c.key.size());
        ASSERT_EQ(e.status(), 0) << c.name;
        ASSERT_EQ(e.setup(c.key, c.nonce, c.M, c.aad.size(), c.pt.size(), true), 0) << c.name;
        Bytes out;
        // No cuts, so the whole message goes through one update and a final.
        ASSERT_EQ(e.run(c.aad, c.pt, c.M, true, {}, &out), 0) << c.name;
        EXPECT_EQ(tohex(out), c.ct_tag) << c.name;

        // The oracle agrees with the published value.
        Bytes want;
        ASSERT_TRUE(ossl_ccm(true, c.key, c.nonce, c.aad, c.pt, c.M, &want)) << c.name;
        EXPECT_EQ(tohex(want), c.ct_tag) << c.name;

        // Decryption takes the one-shot call where encryption took update and final, so each
        // example covers both ways in.
        Obj d(this, c.key.size());
        ASSERT_EQ(d.setup(c.key, c.nonce, c.M, c.aad.size(), c.pt.size(), false), 0) << c.name;
        Bytes in = c.aad;
        const Bytes ct = hex(c.ct_tag);
        in.insert(in.end(), ct.begin(), ct.end());
        Bytes plain;
        ASSERT_EQ(d.oneshot(in, &plain), 0) << c.name;
        EXPECT_EQ(tohex(plain), tohex(c.pt)) << c.name;
    }
}

TEST_F(Ccm, WycheproofVectors) {
    const rapidjson::Document doc = loadWycheproof("aes_ccm_test.json");
    ASSERT_FALSE(doc.HasParseError());
    // Counts the vectors seen, so that a file with no tests in it fails at the end instead of
    // passing unnoticed.
    int checked = 0;
    for (const auto& g : doc["testGroups"].GetArray()) {
        // The file gives tag sizes in bits.
        const size_t M = g["tagSize"].GetUint() / 8;
        for (const auto& t : g["tests"].GetArray()) {
            const int id = t["tcId"].GetInt();
            const Bytes key = hex(t["key"].GetString()), iv = hex(t["iv"].GetString());
            const Bytes aad = hex(t["aad"].GetString()), msg = hex(t["msg"].GetString());
            Bytes ct_tag = hex(t["ct"].GetString());
            const Bytes tag = hex(t["tag"].GetString());
            ct_tag.insert(ct_tag.end(), tag.begin(), tag.end());
            // Any result other than "invalid" counts as valid here and so must decrypt.
            const bool valid = std::string(t["result"].GetString()) != "invalid";
            ++checked;
            Obj d(this, key.size());
            ASSERT_EQ(d.status(), 0) << id;
            const int s = d.setup(key, iv, M, aad.size(), msg.size(), false);
            // An invalid vector may be refused as early as the settings, for instance over its
            // nonce length. That is a pass for an invalid vector and a failure for a valid one.
            if (s != 0) {
                EXPECT_FALSE(valid) << id << ": a valid setting was refused";
                continue;
            }
            Bytes in = aad;
            in.insert(in.end(), ct_tag.begin(), ct_tag.end());
            Bytes plain;
            const int r = d.oneshot(in, &plain);
            if (!valid) {
                EXPECT_NE(r, 0) << id << ": an invalid message was accepted";
                continue;
            }
            ASSERT_EQ(r, 0) << id;
            EXPECT_EQ(tohex(plain), tohex(msg)) << id;

            Obj e(this, key.size());
            ASSERT_EQ(e.setup(key, iv, M, aad.size(), msg.size(), true), 0) << id;
            Bytes sealed;
            // One cut falls inside the additional data and one a third into the text, so the
            // middle update carries the end of one and the start of the other.
            ASSERT_EQ(e.run(aad, msg, M, true, {aad.size() / 2, aad.size() + msg.size() / 3}, &sealed), 0) << id;
            EXPECT_EQ(tohex(sealed), tohex(ct_tag)) << id;
        }
    }
    EXPECT_GT(checked, 0);
}

// Random keys, nonce lengths, tag lengths, sizes and update splits against
// OpenSSL, both directions, with the accelerators on and masked.
TEST_F(Ccm, RandomAgainstOpenSsl) {
    // A fixed seed makes every run draw the same cases, so the round number printed on failure is
    // enough to find one again.
    std::mt19937 rng(3610);
    for (int round = 0; round < 300; round++) {
        // Draws from the whole permitted range: keys of 16, 24 or 32 bytes, nonces of 7 to 13, and
        // even tag lengths from 4 to 16.
        const size_t key_len = 16 + 8 * (rng() % 3);
        const size_t nonce_len = 7 + rng() % 7;
        const size_t M = 4 + 2 * (rng() % 7);
        // Every fifth round has no additional data and every seventh no text, so rounds divisible
        // by 35 authenticate an entirely empty message.
        const size_t alen = round % 5 == 0 ? 0 : rng() % 300;
        const size_t plen = round % 7 == 0 ? 0 : rng() % 700;
        const Bytes key = random_bytes(rng, key_len), nonce = random_bytes(rng, nonce_len);
        const Bytes aad = random_bytes(rng, alen), pt = random_bytes(rng, plen);
        std::vector<size_t> cuts;
        // Up to three cuts. The + 1 lets a cut land on the very end, and equal cuts give empty
        // updates.
        for (size_t i = rng() % 4; i > 0; i--) cuts.push_back(rng() % (alen + plen + 1));
        // run skips a cut that goes backwards, so unsorted cuts would quietly test fewer splits.
        std::sort(cuts.begin(), cuts.end());
        Bytes want;
        ASSERT_TRUE(ossl_ccm(true, key, nonce, aad, pt, M, &want));

        Obj e(this, key_len);
        ASSERT_EQ(e.setup(key, nonce, M, alen, plen, true), 0) << round;
        Bytes got;
        size_t update_out = 0;
        ASSERT_EQ(e.run(aad, pt, M, true, cuts, &got, &update_out), 0) << round;
        EXPECT_EQ(tohex(got), tohex(want)) << round;
        // The updates must yield exactly the text length, which leaves only the tag for final.
        EXPECT_EQ(update_out, plen) << round << ": additional data produced output";

        Obj d(this, key_len);
        ASSERT_EQ(d.setup(key, nonce, M, alen, plen, false), 0) << round;
        Bytes plain;
        ASSERT_EQ(d.run(aad, want, M, false, cuts, &plain, &update_out), 0) << round;
        EXPECT_EQ(tohex(plain), tohex(pt)) << round;
        EXPECT_EQ(update_out, 0u) << round << ": text left before the tag check";
    }
}

// The additional-data length encodings at their borders (2 bytes up to
// 0xFEFF, then 0xFF 0xFE and 4 bytes).
TEST_F(Ccm, AdditionalDataLengthEncodings) {
    std::mt19937 rng(38);
    // With the 2-byte length prefix, 14 bytes fill one 16-byte block exactly, while 1 byte needs
    // padding. 65279 is 0xFEFF, the last size with the short prefix; 65280 is the first with the
    // long one, and 70000 lies well inside it.
    for (size_t alen : {size_t{1}, size_t{14}, size_t{65279}, size_t{65280}, size_t{70000}}) {
        const Bytes key = random_bytes(rng, 16), nonce = random_bytes(rng, 12);
        const Bytes aad = random_bytes(rng, alen), pt = random_bytes(rng, 33);
        Bytes want, got;
        ASSERT_TRUE(ossl_ccm(true, key, nonce, aad, pt, 16, &want));
        Obj e(this, 16);
        ASSERT_EQ(e.setup(key, nonce, 16, alen, pt.size(), true), 0) << alen;
        // The second cut is five bytes into the text, so one update crosses from additional data
        // to text. For a length of 1 the first cut is 0, which adds an empty update.
        ASSERT_EQ(e.run(aad, pt, 16, true, {alen / 3, alen + 5}, &got), 0) << alen;
        EXPECT_EQ(tohex(got), tohex(want)) << alen;
    }
}

// Decryption releases nothing before the tag is checked; a wrong, short or
// missing tag, or a changed byte, fails with no text written.
TEST_F(Ccm, DecryptionReleasesTextOnlyAfterTheTagCheck) {
    std::mt19937 rng(7);
    const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 13), aad = random_bytes(rng, 20);
    const Bytes pt = random_bytes(rng, 100);
    Bytes sealed;
    // The sealed message is 100 bytes of ciphertext and 12 of tag, so index 111 in the cases below
    // is the last tag byte.
    ASSERT_TRUE(ossl_ccm(true, key, nonce, aad, pt, 12, &sealed));
    struct Case {
        const char* name;
        size_t flip;       // byte of ciphertext||tag to change, or SIZE_MAX
        size_t tag_given;  // tag bytes handed to the check
    };
    const Case cases[] = {
        {"intact", SIZE_MAX, 12},
        {"text byte", 5, 12},
        {"tag byte", 111, 12},
        {"short tag", SIZE_MAX, 8},
    };
    for (const Case& c : cases) {
        Bytes in = sealed;
        if (c.flip != SIZE_MAX) in[c.flip] ^= 0x40;
        Obj d(this, 32);
        ASSERT_EQ(d.setup(key, nonce, 12, aad.size(), pt.size(), false), 0) << c.name;
        // The steps of run are written out here because the test has to look at the output buffer
        // after a failed final.
        Bytes all = aad;
        all.insert(all.end(), in.begin(), in.begin() + 100);
        // The filler makes any write visible: after a failed check all 200 bytes must still be
        // 0xEE.
        Bytes out(200, 0xEE);
        unsigned int ol = 200;
        ASSERT_EQ(R_CR_cipher_update(d.cr(), all.data(), static_cast<unsigned int>(all.size()), out.data(), &ol), 0);
        EXPECT_EQ(ol, 0u) << c.name;
        // In the short case the 8 bytes are the correct start of the tag, so a check that compared
        // only the bytes given would wrongly pass.
        R_ITEM t{static_cast<unsigned int>(c.tag_given), in.data() + 100};
        // Setting even the short tag succeeds; the refusal is expected from final.
        ASSERT_EQ(R_CR_set_info(d.cr(), R_CR_INFO_ID_CIPHER_TAG, &t), 0);
        // The update set ol to 0, so the room has to be stated again.
        ol = 200;
        const int s = R_CR_cipher_final(d.cr(), out.data(), &ol);
        if (std::string(c.name) == "intact") {
            ASSERT_EQ(s, 0);
            out.resize(ol);
            EXPECT_EQ(tohex(out), tohex(pt));
        } else {
            EXPECT_EQ(s, R_ERROR_BAD_DATA) << c.name;
            EXPECT_EQ(tohex(out), tohex(Bytes(200, 0xEE))) << c.name << ": text written on a failed check";
        }
        // The one-shot form likewise.
        Obj o(this, 32);
        ASSERT_EQ(o.setup(key, nonce, 12, aad.size(), pt.size(), false), 0) << c.name;
        Bytes one = aad;
        one.insert(one.end(), in.begin(), in.end());
        // The one-shot call takes its tag from the end of the input at the length set in setup, so
        // a shorter tag cannot be expressed there.
        if (c.tag_given != 12) continue;
        Bytes plain(200, 0xEE);
        unsigned int pl = 200;
        const int r = R_CR_cipher(o.cr(), one.data(), static_cast<unsigned int>(one.size()), plain.data(), &pl);
        if (c.flip == SIZE_MAX) {
            EXPECT_EQ(r, 0);
        } else {
            EXPECT_EQ(r, R_ERROR_BAD_DATA) << c.name;
            EXPECT_EQ(tohex(plain), tohex(Bytes(200, 0xEE))) << c.name;
        }
    }
}

// A message needs a nonce; an encryption never reuses one under the same
// key; decryptions may repeat, and a new nonce or another key is accepted.
TEST_F(Ccm, NonceIsRequiredAndNeverReusedForEncryption) {
    std::mt19937 rng(11);
    const Bytes key = random_bytes(rng, 16), key2 = random_bytes(rng, 16);
    const Bytes n1 = random_bytes(rng, 13), n2 = random_bytes(rng, 13), pt = random_bytes(rng, 40);
    Bytes out;
    {
        Obj e(this, 16);
        ASSERT_EQ(e.lengths(0, 40), 0);
        // Init succeeds without a nonce; the refusal is expected once a message is processed.
        ASSERT_EQ(e.init(key, true), 0);
        EXPECT_NE(e.oneshot(pt, &out), 0) << "a message without a nonce was encrypted";
    }
    Obj e(this, 16);
    ASSERT_EQ(e.setup(key, n1, 8, 0, 40, true), 0);
    Bytes first, want;
    ASSERT_EQ(e.oneshot(pt, &first), 0);
    ASSERT_TRUE(ossl_ccm(true, key, n1, {}, pt, 8, &want));
    EXPECT_EQ(tohex(first), tohex(want));
    // The object still holds n1 from setup, so a second message without a new nonce has to fail.
    EXPECT_NE(e.oneshot(pt, &out), 0) << "the nonce was used twice under one key";
    ASSERT_EQ(e.init(key, true), 0);
    EXPECT_NE(e.oneshot(pt, &out), 0) << "re-keying with the same key freed the nonce";
    // A new nonce alone is enough to go on: the key, tag length and message lengths stay in force.
    ASSERT_EQ(e.nonce(n2), 0);
    ASSERT_EQ(e.oneshot(pt, &out), 0);
    ASSERT_TRUE(ossl_ccm(true, key, n2, {}, pt, 8, &want));
    EXPECT_EQ(tohex(out), tohex(want));

    // n2 has just been used under the first key. A new object is needed because init on e would
    // keep that first key.
    Obj f(this, 16);
    ASSERT_EQ(f.setup(key2, n2, 8, 0, 40, true), 0);
    ASSERT_EQ(f.oneshot(pt, &out), 0) << "the same nonce under another key";

    Obj d(this, 16);
    ASSERT_EQ(d.setup(key, n1, 8, 0, 40, false), 0);
    // Opening the same message twice creates no new ciphertext under the nonce, so both rounds
    // must succeed without setting it again.
    for (int i = 0; i < 2; i++) {
        Bytes plain;
        ASSERT_EQ(d.oneshot(first, &plain), 0) << i;
        EXPECT_EQ(tohex(plain), tohex(pt)) << i;
    }
}

// Settings and sizes that are refused.
TEST_F(Ccm, RefusedSettingsAndSizes) {
    const Bytes key(16, 1), pt(20, 2);
    struct TagCase {
        uint32_t M;
        bool ok;
    };
    // Valid tag lengths are the even ones from 4 to 16: 2 and 18 lie just outside, and 5 is odd.
    for (const TagCase& c : {TagCase{0, false}, TagCase{2, false}, TagCase{4, true}, TagCase{5, false},
                             TagCase{16, true}, TagCase{18, false}}) {
        // Values set before init are checked when the object binds to its
        // implementation at init: the setting or the init refuses them.
        Obj e(this, 16);
        EXPECT_EQ(e.setup(key, Bytes(13, 4), c.M, 0, 20, true) == 0, c.ok) << c.M;
    }
    // Nonce and length field share 15 bytes, so 7 to 13 bytes of nonce leave L from 8 down to 2.
    // Sizes 6 and 14 are the nearest refused ones.
    for (size_t n : {size_t{6}, size_t{7}, size_t{13}, size_t{14}}) {
        Obj e(this, 16);
        EXPECT_EQ(e.setup(key, Bytes(n, 3), 8, 0, 20, true) == 0, n >= 7 && n <= 13) << n;
    }
    Bytes out;
    {
        // More text than announced.
        Obj e(this, 16);
        // 10 bytes are announced and 20 are passed.
        ASSERT_EQ(e.setup(key, Bytes(13, 4), 8, 0, 10, true), 0);
        EXPECT_EQ(e.oneshot(pt, &out), R_ERROR_BUFFER_TOO_SMALL);
    }
    {
        // A text length that does not fit in L = 2 bytes.
        Obj e(this, 16);
        // A 13-byte nonce leaves 15 - 13 = 2 bytes for the length, so 65535 is the largest text
        // and 65536 the first that cannot be encoded. Setup still succeeds; the error is expected
        // from the first update.
        ASSERT_EQ(e.setup(key, Bytes(13, 4), 8, 0, 65536, true), 0);
        unsigned int ol = 64;
        Bytes o(64);
        EXPECT_NE(R_CR_cipher_update(e.cr(), pt.data(), 20, o.data(), &ol), 0);
    }
    {
        // Less text than announced leaves no tag.
        Obj e(this, 16);
        // 30 bytes are announced and only 20 arrive. The announced length is already part of the
        // MAC, so no correct tag can be produced.
        ASSERT_EQ(e.setup(key, Bytes(13, 4), 8, 0, 30, true), 0);
        EXPECT_NE(e.oneshot(pt, &out), 0);
    }
    {
        // The output has no room for the tag.
        Obj e(this, 16);
        ASSERT_EQ(e.setup(key, Bytes(13, 4), 8, 0, 20, true), 0);
        // The text and tag need 20 + 8 = 28 bytes, so 24 would hold the text but not the whole
        // tag.
        Bytes o(24);
        unsigned int ol = 24;
        EXPECT_EQ(R_CR_cipher(e.cr(), pt.data(), 20, o.data(), &ol), R_ERROR_BUFFER_TOO_SMALL);
    }
    {
        // A decrypting one-shot shorter than the tag.
        Obj d(this, 16);
        ASSERT_EQ(d.setup(key, Bytes(13, 4), 8, 0, 0, false), 0);
        // Five bytes cannot contain the 8-byte tag, so there is nothing to split off.
        EXPECT_EQ(d.oneshot(Bytes(5, 1), &out), R_ERROR_BUFFER_TOO_SMALL);
    }
}

// The CBC-MAC under CCM against OpenSSL's AES-CBC from a zero IV over the
// zero-padded message: one update, single-octet updates and a 300-octet
// update give the same MAC; an empty message and a short output are refused.
TEST(CbcMac, MatchesCbcLastBlockAndRefusesEmptyMessages) {
    // This test runs without the fixture, so it initialises the library state itself.
    ASSERT_EQ(R_STATE_init_defaults(), 0);
    R_MEM* mem = nullptr;
    ASSERT_EQ(r_mem_get_default(&mem), 0);
    std::mt19937 rng(193);
    const R_CK_CIPHER_IMPL* cbc = ri_aes_cipher_info(R_AES_MODE_CBC, 16)->select();
    for (size_t len : {size_t{1}, size_t{16}, size_t{20}, size_t{300}, size_t{1024}}) {
        const Bytes key = random_bytes(rng, 16), msg = random_bytes(rng, len);
        Bytes padded = msg;
        // Rounds up to whole blocks: 20 becomes 32, while 16 stays 16 and gains no extra block.
        padded.resize((len + 15) / 16 * 16, 0);
        Bytes cbc_out(padded.size() + 16);
        EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
        const unsigned char zero[16] = {0};
        int n = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(x, EVP_aes_128_cbc(), nullptr, key.data(), zero), 1);
        // The input is already whole blocks, so the update emits all of the ciphertext and no
        // final call is needed.
        EVP_CIPHER_CTX_set_padding(x, 0);
        ASSERT_EQ(EVP_EncryptUpdate(x, cbc_out.data(), &n, padded.data(), static_cast<int>(padded.size())), 1);
        EVP_CIPHER_CTX_free(x);
        // In CBC each block depends on all the blocks before it, so the last ciphertext block is
        // the MAC.
        const std::string want = tohex(cbc_out.data() + padded.size() - 16, 16);
        // Way 0 passes the message in one call and way 1 octet by octet, which exercises the
        // buffering of partial blocks.
        for (int way = 0; way < 2; way++) {
            R_CK_CBC_MAC mac{};
            ASSERT_EQ(ri_cbc_mac_init(&mac, cbc, mem), 0);
            ASSERT_EQ(ri_cbc_mac_set_key(&mac, key.data(), 16), 0);
            if (way == 0) {
                ASSERT_EQ(ri_cbc_mac_update(&mac, msg.data(), msg.size()), 0);
            } else {
                for (unsigned char c : msg) ASSERT_EQ(ri_cbc_mac_update(&mac, &c, 1), 0);
            }
            unsigned char out[16];
            // One byte too few. The refusal must not use up the state, since the next call with 16
            // has to return the right MAC.
            unsigned int ol = 15;
            EXPECT_EQ(ri_cbc_mac_final(&mac, out, &ol), R_CK_E_BUF_SMALL);
            ol = 16;
            ASSERT_EQ(ri_cbc_mac_final(&mac, out, &ol), 0);
            EXPECT_EQ(tohex(out, 16), want) << len << " way " << way;
            // After a reset the next message starts from the zero IV again.
            ASSERT_EQ(ri_cbc_mac_reset(&mac), 0);
            ol = 16;
            EXPECT_EQ(ri_cbc_mac_final(&mac, out, &ol), R_CK_E_BAD_LEN) << "an empty message has no MAC";
            ASSERT_EQ(ri_cbc_mac_update(&mac, msg.data(), msg.size()), 0);
            ASSERT_EQ(ri_cbc_mac_final(&mac, out, &ol), 0);
            EXPECT_EQ(tohex(out, 16), want) << len;
            ri_cbc_mac_free(&mac, mem);
        }
    }
    // Only a CBC record can carry the MAC.
    R_CK_CBC_MAC mac{};
    // The mode is refused at init, before any key is set.
    EXPECT_EQ(ri_cbc_mac_init(&mac, ri_aes_cipher_info(R_AES_MODE_CTR, 16)->select(), mem), R_CK_E_BAD_MODE);
}

}  // namespace
