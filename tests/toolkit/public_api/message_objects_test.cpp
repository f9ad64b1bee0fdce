// Operation objects made, used and freed for every short message, and kept
// objects initialised again and again, as a caller of the public headers
// drives them: every digest, ciphertext and tag is OpenSSL's, whatever the
// object did before; a memory object that refuses any one allocation gets a
// clean failure and every block back; keys and the GHASH key never reach a
// freed block unwiped.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "evp_oracle.h"
#include "public_fixture.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_mem.h"
#include "r_skey.h"
#include "recording_mem.h"

namespace {

using Bytes = std::vector<unsigned char>;
using pubtest::hex;

// Random bytes with no zero byte, so that a pattern search never matches
// the zeros of a wiped block.
Bytes nonzero_random_bytes(size_t n, std::mt19937& rng) {
    Bytes b(n);
    for (auto& c : b) c = static_cast<unsigned char>(rng() | 1);
    return b;
}

using pubtest::item_of;

// OpenSSL's ciphertext (and GCM tag) of msg, block ciphers padded.
Bytes evp_encrypt(const EVP_CIPHER* c, const Bytes& key, const Bytes& iv, const Bytes& msg, Bytes* tag) {
    return pubtest::evp_crypt(c, key, iv, msg, true, true, {}, tag);
}

struct MessageCipherCase {
    const char* name;
    int alg;
    const EVP_CIPHER* (*evp)();
    size_t key_len, iv_len;
    bool gcm;
};

const MessageCipherCase kMessageCiphers[] = {
    {"aes-128-cbc", R_CR_ID_AES_128_CBC, EVP_aes_128_cbc, 16, 16, false},
    {"aes-192-cbc", R_CR_ID_AES_192_CBC, EVP_aes_192_cbc, 24, 16, false},
    {"aes-256-cbc", R_CR_ID_AES_256_CBC, EVP_aes_256_cbc, 32, 16, false},
    {"aes-128-ctr", R_CR_ID_AES_128_CTR, EVP_aes_128_ctr, 16, 16, false},
    {"aes-128-gcm", R_CR_ID_AES_128_GCM, EVP_aes_128_gcm, 16, 12, true},
    {"aes-256-gcm", R_CR_ID_AES_256_GCM, EVP_aes_256_gcm, 32, 12, true},
};

const size_t kLengths[] = {0, 1, 15, 16, 17, 64, 100};

class MessageObjects : public PublicContext {
protected:
    R_SKEY* skey(const Bytes& k) {
        R_ITEM item = item_of(k);
        R_SKEY* s = nullptr;
        EXPECT_EQ(R_SKEY_new_ef(lib, nullptr, 0, &item, &s), R_ERROR_NONE);
        return s;
    }

    // Runs one message through an initialised object: update, final, and
    // for GCM the tag. Returns the first failing status.
    static int run(R_CR* cr, const Bytes& msg, bool gcm, Bytes* out, Bytes* tag) {
        Bytes buf(msg.size() + 32);
        unsigned int n = static_cast<unsigned int>(buf.size());
        int st = R_CR_cipher_update(cr, msg.data(), static_cast<unsigned int>(msg.size()), buf.data(), &n);
        if (st) return st;
        unsigned int m = static_cast<unsigned int>(buf.size()) - n;
        if ((st = R_CR_cipher_final(cr, buf.data() + n, &m)) != 0) return st;
        buf.resize(n + m);
        *out = buf;
        if (gcm && tag) {
            R_ITEM t{0, nullptr};
            if ((st = R_CR_get_info(cr, R_CR_INFO_ID_CIPHER_TAG, &t)) != 0) return st;
            tag->assign(t.data, t.data + t.len);
        }
        return 0;
    }

    // A new object (from mem, or the context's memory when null) encrypts
    // msg; the status of the first failing call.
    int fresh_encrypt(R_MEM* mem, const MessageCipherCase& c, R_SKEY* key, const Bytes& iv, const Bytes& msg,
                      Bytes* out, Bytes* tag) {
        R_CR* cr = nullptr;
        int st = R_CR_new_ef(cctx, mem, R_CR_CLASS_CIPHER, c.alg, 0, &cr);
        if (st) return st;
        R_ITEM v = item_of(iv);
        st = R_CR_cipher_encrypt_init(cr, key, &v);
        if (st == 0) st = run(cr, msg, c.gcm, out, tag);
        R_CR_free(cr);
        return st;
    }

    // A new object decrypts ct (with the tag for GCM) back to the text.
    int fresh_decrypt(const MessageCipherCase& c, R_SKEY* key, const Bytes& iv, const Bytes& ct, const Bytes& tag,
                      Bytes* out) {
        R_CR* cr = nullptr;
        int st = R_CR_new(cctx, R_CR_CLASS_CIPHER, c.alg, 0, &cr);
        if (st) return st;
        R_ITEM v = item_of(iv);
        st = R_CR_cipher_decrypt_init(cr, key, &v);
        R_ITEM t = item_of(tag);
        if (st == 0 && c.gcm) st = R_CR_set_info(cr, R_CR_INFO_ID_CIPHER_TAG, &t);
        if (st == 0) st = run(cr, ct, false, out, nullptr);
        R_CR_free(cr);
        return st;
    }

    // A new SHA-256 object per message (from mem when given).
    static int fresh_digest(R_CR_CTX* cctx, R_MEM* mem, const Bytes& msg, Bytes* out) {
        R_CR* cr = nullptr;
        int st = R_CR_new_ef(cctx, mem, R_CR_CLASS_DIGEST, R_CR_ID_SHA256, 0, &cr);
        if (st) return st;
        unsigned char d[64];
        unsigned int n = sizeof d;
        st = R_CR_digest_init(cr);
        if (st == 0) st = R_CR_digest_update(cr, msg.data(), static_cast<unsigned int>(msg.size()));
        if (st == 0) st = R_CR_digest_final(cr, d, &n);
        if (st == 0) out->assign(d, d + n);
        R_CR_free(cr);
        return st;
    }
};

Bytes sha256(const Bytes& msg) {
    unsigned char d[32];
    unsigned int n = 0;
    EVP_Digest(msg.data(), msg.size(), d, &n, EVP_sha256(), nullptr);
    return Bytes(d, d + n);
}

// Every cipher and length with a new object for each message, both ways,
// and SHA-256 over the same lengths.
TEST_F(MessageObjects, NewObjectPerMessageMatchesOpenSsl) {
    std::mt19937 rng(18);
    for (const auto& c : kMessageCiphers)
        for (size_t len : kLengths) {
            SCOPED_TRACE(std::string(c.name) + " length " + std::to_string(len));
            const Bytes key = nonzero_random_bytes(c.key_len, rng), iv = nonzero_random_bytes(c.iv_len, rng);
            const Bytes msg = nonzero_random_bytes(len, rng);
            Bytes want_tag;
            const Bytes want = evp_encrypt(c.evp(), key, iv, msg, c.gcm ? &want_tag : nullptr);
            R_SKEY* k = skey(key);
            Bytes got, tag, back;
            ASSERT_EQ(fresh_encrypt(nullptr, c, k, iv, msg, &got, &tag), R_ERROR_NONE);
            EXPECT_EQ(hex(got), hex(want));
            if (c.gcm) {
                EXPECT_EQ(hex(tag), hex(want_tag));
            }
            ASSERT_EQ(fresh_decrypt(c, k, iv, want, want_tag, &back), R_ERROR_NONE);
            EXPECT_EQ(hex(back), hex(msg));
            R_SKEY_free(k);
        }
    for (size_t len : kLengths) {
        const Bytes msg = nonzero_random_bytes(len, rng);
        Bytes got;
        ASSERT_EQ(fresh_digest(cctx, nullptr, msg, &got), R_ERROR_NONE);
        EXPECT_EQ(hex(got), hex(sha256(msg))) << "length " << len;
    }
}

// GCM IVs of every length around the room an object keeps for its IV (the
// standard 12 bytes, a block, twice a block and longer ones, which GHASH
// folds): each through a new object and through one kept object.
TEST_F(MessageObjects, GcmIvLengthsInsideAndBeyondTheObjectsOwnRoom) {
    std::mt19937 rng(96);
    const MessageCipherCase& c = kMessageCiphers[4];
    const Bytes key = nonzero_random_bytes(c.key_len, rng);
    R_SKEY* k = skey(key);
    R_CR* kept = nullptr;
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_CIPHER, c.alg, 0, &kept), R_ERROR_NONE);
    for (size_t iv_len : {1u, 12u, 16u, 31u, 32u, 33u, 60u, 12u, 1u}) {
        SCOPED_TRACE("iv length " + std::to_string(iv_len));
        const Bytes iv = nonzero_random_bytes(iv_len, rng), msg = nonzero_random_bytes(40, rng);
        Bytes want_tag;
        const Bytes want = evp_encrypt(c.evp(), key, iv, msg, &want_tag);
        Bytes got, tag;
        ASSERT_EQ(fresh_encrypt(nullptr, c, k, iv, msg, &got, &tag), R_ERROR_NONE);
        EXPECT_EQ(hex(got), hex(want));
        EXPECT_EQ(hex(tag), hex(want_tag));
        R_ITEM v = item_of(iv);
        ASSERT_EQ(R_CR_cipher_encrypt_init(kept, k, &v), R_ERROR_NONE);
        got.clear();
        tag.clear();
        ASSERT_EQ(run(kept, msg, true, &got, &tag), R_ERROR_NONE);
        EXPECT_EQ(hex(got), hex(want));
        EXPECT_EQ(hex(tag), hex(want_tag));
    }
    R_CR_free(kept);
    R_SKEY_free(k);
}

// One kept object per cipher: every message under a new key, or the kept
// key with a new IV (init without a key), or the other direction; each
// result equals OpenSSL's. A refused key length leaves the object usable.
TEST_F(MessageObjects, KeptObjectReinitialisedMatchesOpenSsl) {
    std::mt19937 rng(1812);
    for (const auto& c : kMessageCiphers) {
        SCOPED_TRACE(c.name);
        R_CR* cr = nullptr;
        ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_CIPHER, c.alg, 0, &cr), R_ERROR_NONE);
        Bytes key = nonzero_random_bytes(c.key_len, rng);
        R_SKEY* k = skey(key);
        for (int i = 0; i < 24; ++i) {
            SCOPED_TRACE("message " + std::to_string(i));
            const int step = i % 4;
            if (step == 0 && i > 0) {
                R_SKEY_free(k);
                key = nonzero_random_bytes(c.key_len, rng);
                k = skey(key);
            }
            const Bytes iv = nonzero_random_bytes(c.iv_len, rng), msg = nonzero_random_bytes(kLengths[i % 7], rng);
            Bytes want_tag;
            const Bytes want = evp_encrypt(c.evp(), key, iv, msg, c.gcm ? &want_tag : nullptr);
            R_ITEM v = item_of(iv);
            Bytes got, tag;
            if (step == 3) {
                // The other direction on the same object and key.
                ASSERT_EQ(R_CR_cipher_decrypt_init(cr, k, &v), R_ERROR_NONE);
                R_ITEM t = item_of(want_tag);
                if (c.gcm) {
                    ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_CIPHER_TAG, &t), R_ERROR_NONE);
                }
                ASSERT_EQ(run(cr, want, false, &got, nullptr), R_ERROR_NONE);
                EXPECT_EQ(hex(got), hex(msg));
                continue;
            }
            // Step 2 keeps the key the object already holds.
            ASSERT_EQ(R_CR_cipher_encrypt_init(cr, step == 2 ? nullptr : k, &v), R_ERROR_NONE);
            ASSERT_EQ(run(cr, msg, c.gcm, &got, &tag), R_ERROR_NONE);
            EXPECT_EQ(hex(got), hex(want));
            if (c.gcm) {
                EXPECT_EQ(hex(tag), hex(want_tag));
            }
        }
        // A key of another length is refused, and the object still runs
        // with a key of its own length.
        const Bytes wrong = nonzero_random_bytes(c.key_len == 16 ? 32 : 16, rng);
        R_SKEY* w = skey(wrong);
        const Bytes iv = nonzero_random_bytes(c.iv_len, rng), msg = nonzero_random_bytes(33, rng);
        R_ITEM v = item_of(iv);
        EXPECT_NE(R_CR_cipher_encrypt_init(cr, w, &v), R_ERROR_NONE);
        ASSERT_EQ(R_CR_cipher_encrypt_init(cr, k, &v), R_ERROR_NONE);
        Bytes want_tag, got, tag;
        const Bytes want = evp_encrypt(c.evp(), key, iv, msg, c.gcm ? &want_tag : nullptr);
        ASSERT_EQ(run(cr, msg, c.gcm, &got, &tag), R_ERROR_NONE);
        EXPECT_EQ(hex(got), hex(want));
        R_SKEY_free(w);
        R_SKEY_free(k);
        R_CR_free(cr);
    }
}

// Whatever a released object of an algorithm did, the next new object of
// that algorithm starts as a new one: it holds no key (an init without one is
// refused), pads with the default padding, encrypts from its own IV with
// nothing of an earlier message buffered, and its results are OpenSSL's.
TEST_F(MessageObjects, NewObjectAfterAReleasedOneStartsAnew) {
    std::mt19937 rng(2718);
    struct Before {
        const char* what;
        std::function<void(R_CR*, R_SKEY*, const Bytes&)> run;
    };
    const Before befores[] = {
        {"nothing", [](R_CR*, R_SKEY*, const Bytes&) {}},
        {"a whole message",
         [](R_CR* cr, R_SKEY* k, const Bytes& iv) {
             R_ITEM v = item_of(iv);
             Bytes msg(40, 0x5a), out;
             ASSERT_EQ(R_CR_cipher_encrypt_init(cr, k, &v), R_ERROR_NONE);
             ASSERT_EQ(run(cr, msg, false, &out, nullptr), R_ERROR_NONE);
         }},
        {"part of a message, never finished",
         [](R_CR* cr, R_SKEY* k, const Bytes& iv) {
             R_ITEM v = item_of(iv);
             unsigned char in[21] = {7}, out[64];
             unsigned int n = sizeof out;
             ASSERT_EQ(R_CR_cipher_encrypt_init(cr, k, &v), R_ERROR_NONE);
             ASSERT_EQ(R_CR_cipher_update(cr, in, sizeof in, out, &n), R_ERROR_NONE);
         }},
        {"a decryption",
         [](R_CR* cr, R_SKEY* k, const Bytes& iv) {
             R_ITEM v = item_of(iv);
             unsigned char in[16] = {1}, out[64];
             unsigned int n = sizeof out;
             ASSERT_EQ(R_CR_cipher_decrypt_init(cr, k, &v), R_ERROR_NONE);
             ASSERT_EQ(R_CR_cipher_update(cr, in, sizeof in, out, &n), R_ERROR_NONE);
         }},
        {"no padding set, then a message",
         [](R_CR* cr, R_SKEY* k, const Bytes& iv) {
             int32_t none = R_CR_PADDING_NONE;
             ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_CIPHER_PADDING, &none), R_ERROR_NONE);
             R_ITEM v = item_of(iv);
             Bytes msg(32, 0x33), out;
             ASSERT_EQ(R_CR_cipher_encrypt_init(cr, k, &v), R_ERROR_NONE);
             ASSERT_EQ(run(cr, msg, false, &out, nullptr), R_ERROR_NONE);
         }},
    };
    for (const auto& c : kMessageCiphers) {
        if (c.gcm) continue;
        for (const Before& b : befores) {
            SCOPED_TRACE(std::string(c.name) + " after " + b.what);
            const Bytes old_key = nonzero_random_bytes(c.key_len, rng), old_iv = nonzero_random_bytes(c.iv_len, rng);
            R_SKEY* old_k = skey(old_key);
            auto released = [&] {
                R_CR* cr = nullptr;
                ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_CIPHER, c.alg, 0, &cr), R_ERROR_NONE);
                b.run(cr, old_k, old_iv);
                R_CR_free(cr);
            };
            // No key of the released object's is left to run on.
            released();
            R_CR* cr = nullptr;
            ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_CIPHER, c.alg, 0, &cr), R_ERROR_NONE);
            R_ITEM v = item_of(old_iv);
            EXPECT_NE(R_CR_cipher_encrypt_init(cr, nullptr, &v), R_ERROR_NONE);
            R_CR_free(cr);
            // A message of 50 bytes (not whole blocks: padded by default).
            released();
            const Bytes key = nonzero_random_bytes(c.key_len, rng), iv = nonzero_random_bytes(c.iv_len, rng);
            const Bytes msg = nonzero_random_bytes(50, rng);
            R_SKEY* k = skey(key);
            Bytes got, back;
            ASSERT_EQ(fresh_encrypt(nullptr, c, k, iv, msg, &got, nullptr), R_ERROR_NONE);
            EXPECT_EQ(hex(got), hex(evp_encrypt(c.evp(), key, iv, msg, nullptr)));
            released();
            ASSERT_EQ(fresh_decrypt(c, k, iv, got, {}, &back), R_ERROR_NONE);
            EXPECT_EQ(hex(back), hex(msg));
            R_SKEY_free(k);
            R_SKEY_free(old_k);
        }
    }
}

// One kept GCM object through orders of short texts (the GHASH table alone)
// and long ones (the one-pass kernels where the processor has them, whose
// powers of H share the key's block with the table), with new keys in
// between: a long text first, a short one first, a new key after long
// texts and a long text split so that a short piece comes before it. Every
// ciphertext and tag is OpenSSL's.
TEST_F(MessageObjects, KeptGcmObjectAcrossShortAndLongTextsAndNewKeys) {
    constexpr size_t kNewKey = 0;  // a step that keys the object anew
    struct Order {
        const char* name;
        std::vector<size_t> steps;  // text lengths, kNewKey for a new key
    };
    const Order kOrders[] = {
        {"short then long", {64, 1000, 16, 4096}},
        {"long then short", {1000, 64, 127, 128}},
        {"new key after a long text", {4096, kNewKey, 4096, kNewKey, 64, 300}},
        {"new key after a short text", {64, kNewKey, 129, kNewKey, 2000}},
        {"only short texts, then long", {15, 100, 127, kNewKey, 1, 5000}},
    };
    std::mt19937 rng(1216);
    for (const auto& c : {kMessageCiphers[4], kMessageCiphers[5]}) {
        for (const Order& o : kOrders) {
            SCOPED_TRACE(std::string(c.name) + ", " + o.name);
            R_CR* cr = nullptr;
            ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_CIPHER, c.alg, 0, &cr), R_ERROR_NONE);
            Bytes key = nonzero_random_bytes(c.key_len, rng);
            R_SKEY* k = skey(key);
            bool rekey = true;
            for (size_t len : o.steps) {
                if (len == kNewKey) {
                    R_SKEY_free(k);
                    key = nonzero_random_bytes(c.key_len, rng);
                    k = skey(key);
                    rekey = true;
                    continue;
                }
                SCOPED_TRACE("length " + std::to_string(len));
                const Bytes iv = nonzero_random_bytes(c.iv_len, rng), msg = nonzero_random_bytes(len, rng);
                Bytes want_tag;
                const Bytes want = evp_encrypt(c.evp(), key, iv, msg, &want_tag);
                R_ITEM v = item_of(iv);
                // The key is handed over only when it changed: the kept key
                // runs the other texts.
                ASSERT_EQ(R_CR_cipher_encrypt_init(cr, rekey ? k : nullptr, &v), R_ERROR_NONE);
                rekey = false;
                // A short piece first, then the rest in one update.
                const unsigned int head = static_cast<unsigned int>(std::min<size_t>(len, 20));
                Bytes got(len + 32);
                unsigned int n = static_cast<unsigned int>(got.size());
                ASSERT_EQ(R_CR_cipher_update(cr, msg.data(), head, got.data(), &n), R_ERROR_NONE);
                unsigned int m = static_cast<unsigned int>(got.size()) - n;
                ASSERT_EQ(R_CR_cipher_update(cr, msg.data() + head, static_cast<unsigned int>(len - head),
                                             got.data() + n, &m),
                          R_ERROR_NONE);
                unsigned int f = static_cast<unsigned int>(got.size()) - n - m;
                ASSERT_EQ(R_CR_cipher_final(cr, got.data() + n + m, &f), R_ERROR_NONE);
                got.resize(n + m + f);
                R_ITEM t{0, nullptr};
                ASSERT_EQ(R_CR_get_info(cr, R_CR_INFO_ID_CIPHER_TAG, &t), R_ERROR_NONE);
                EXPECT_EQ(hex(got), hex(want));
                EXPECT_EQ(hex(Bytes(t.data, t.data + t.len)), hex(want_tag));
                // A new object decrypts it back with the tag checked.
                Bytes back;
                ASSERT_EQ(fresh_decrypt(c, k, iv, want, want_tag, &back), R_ERROR_NONE);
                EXPECT_EQ(hex(back), hex(msg));
            }
            R_SKEY_free(k);
            R_CR_free(cr);
        }
    }
}

// A kept digest object runs message after message; an update after final
// without a new init is refused.
// A kept GCM object decrypting message after message takes each message's
// expected tag anew: OpenSSL's tag opens the message, a tag with any one bit
// changed is refused even right after the right one was accepted, a shorter
// tag is refused, and the right tag set after a refusal opens it again. Once
// the object has held a tag, setting the next one takes no allocation.
TEST_F(MessageObjects, KeptGcmObjectTakesEveryMessagesTagAnew) {
    std::mt19937 rng(4096);
    for (const MessageCipherCase& c : kMessageCiphers) {
        if (!c.gcm) continue;
        SCOPED_TRACE(c.name);
        Recorder rec;
        R_CR* cr = nullptr;
        ASSERT_EQ(R_CR_new_ef(cctx, rec.mem(), R_CR_CLASS_CIPHER, c.alg, 0, &cr), R_ERROR_NONE);
        const Bytes key = nonzero_random_bytes(c.key_len, rng);
        R_SKEY* k = skey(key);
        for (int i = 0; i < 16; ++i) {
            SCOPED_TRACE("message " + std::to_string(i));
            const Bytes iv = nonzero_random_bytes(c.iv_len, rng), msg = nonzero_random_bytes(kLengths[i % 7] + 16, rng);
            Bytes want_tag, got;
            const Bytes ct = evp_encrypt(c.evp(), key, iv, msg, &want_tag);
            ASSERT_EQ(want_tag.size(), 16u);
            R_ITEM v = item_of(iv);
            // Variant 0: the right tag; 1: one bit changed (a different byte
            // and bit every message); 2: the first 12 bytes only.
            const int order[] = {1, 0, 2, 0};
            for (int step = 0; step < 4; ++step) {
                const int variant = order[step];
                SCOPED_TRACE("step " + std::to_string(step));
                Bytes t = want_tag;
                if (variant == 1) t[i % 16] ^= static_cast<unsigned char>(1u << (i % 8));
                if (variant == 2) t.resize(12);
                const size_t before = rec.asked();
                ASSERT_EQ(R_CR_cipher_decrypt_init(cr, k, &v), R_ERROR_NONE);
                R_ITEM ti = item_of(t);
                ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_CIPHER_TAG, &ti), R_ERROR_NONE);
                const int st = run(cr, ct, false, &got, nullptr);
                if (variant == 0) {
                    ASSERT_EQ(st, R_ERROR_NONE);
                    EXPECT_EQ(hex(got), hex(msg));
                } else {
                    EXPECT_NE(st, R_ERROR_NONE);
                }
                // A 16-byte tag after a 16-byte tag (the first two steps,
                // once the object has held one) takes no block.
                if ((i > 0 && step == 0) || step == 1) {
                    EXPECT_EQ(rec.asked(), before);
                }
            }
        }
        R_SKEY_free(k);
        R_CR_free(cr);
        EXPECT_EQ(rec.live(), 0u);
    }
}

TEST_F(MessageObjects, KeptDigestObjectAfterEveryFinal) {
    std::mt19937 rng(256);
    R_CR* cr = nullptr;
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_DIGEST, R_CR_ID_SHA256, 0, &cr), R_ERROR_NONE);
    for (int i = 0; i < 20; ++i) {
        const Bytes msg = nonzero_random_bytes(kLengths[i % 7] * 3, rng);
        unsigned char d[32];
        unsigned int n = sizeof d;
        ASSERT_EQ(R_CR_digest_init(cr), R_ERROR_NONE);
        ASSERT_EQ(R_CR_digest_update(cr, msg.data(), static_cast<unsigned int>(msg.size())), R_ERROR_NONE);
        ASSERT_EQ(R_CR_digest_final(cr, d, &n), R_ERROR_NONE);
        EXPECT_EQ(hex(Bytes(d, d + n)), hex(sha256(msg))) << "message " << i;
    }
    R_CR_free(cr);
}

// A memory object that refuses the first, second, ... allocation of a
// message's whole life (new, init, update, final, free): each refusal ends
// in a failing status and every block comes back; once no allocation is
// refused the result is OpenSSL's, and the object took every block from
// that memory object.
TEST_F(MessageObjects, EveryRefusedAllocationFailsCleanly) {
    std::mt19937 rng(404);
    auto each_refusal = [](const std::function<int(Recorder&)>& message, const std::function<void()>& check) {
        for (size_t n = 1;; ++n) {
            SCOPED_TRACE("refused allocation " + std::to_string(n));
            Recorder rec;
            rec.fail_at(n);
            const int st = message(rec);
            EXPECT_EQ(rec.live(), 0u) << "a block was not given back";
            if (!rec.refused()) {
                EXPECT_EQ(st, R_ERROR_NONE);
                EXPECT_GT(n, 1u) << "the object takes its blocks from the caller's memory object";
                check();
                return;
            }
            EXPECT_NE(st, R_ERROR_NONE) << "a refused allocation passed for success";
            ASSERT_LT(n, 64u);
        }
    };
    for (const auto& c : kMessageCiphers) {
        SCOPED_TRACE(c.name);
        const Bytes key = nonzero_random_bytes(c.key_len, rng), iv = nonzero_random_bytes(c.iv_len, rng);
        const Bytes msg = nonzero_random_bytes(50, rng);
        Bytes want_tag, got, tag;
        const Bytes want = evp_encrypt(c.evp(), key, iv, msg, c.gcm ? &want_tag : nullptr);
        R_SKEY* k = skey(key);
        each_refusal([&](Recorder& rec) { return fresh_encrypt(rec.mem(), c, k, iv, msg, &got, &tag); },
                     [&] {
                         EXPECT_EQ(hex(got), hex(want));
                         if (c.gcm) {
                             EXPECT_EQ(hex(tag), hex(want_tag));
                         }
                     });
        R_SKEY_free(k);
    }
    const Bytes msg = nonzero_random_bytes(70, rng);
    Bytes got;
    each_refusal([&](Recorder& rec) { return fresh_digest(cctx, rec.mem(), msg, &got); },
                 [&] { EXPECT_EQ(hex(got), hex(sha256(msg))); });
    // An HMAC object, whose state shares the object's block, keyed and run
    // once: OpenSSL's HMAC once no allocation is refused.
    const Bytes mac_key = nonzero_random_bytes(32, rng);
    unsigned char want_mac[32];
    unsigned int want_len = 0;
    HMAC(EVP_sha256(), mac_key.data(), static_cast<int>(mac_key.size()), msg.data(), msg.size(), want_mac, &want_len);
    R_SKEY* k = skey(mac_key);
    each_refusal(
        [&](Recorder& rec) {
            R_CR* cr = nullptr;
            int st = R_CR_new_ef(cctx, rec.mem(), R_CR_CLASS_MAC, R_CR_ID_HMAC_SHA256, 0, &cr);
            if (st) return st;
            unsigned char out[32];
            unsigned int n = sizeof out;
            st = R_CR_sign_init(cr, reinterpret_cast<R_PKEY*>(k));
            if (st == 0) st = R_CR_sign(cr, msg.data(), static_cast<unsigned int>(msg.size()), out, &n);
            if (st == 0) got.assign(out, out + n);
            R_CR_free(cr);
            return st;
        },
        [&] { EXPECT_EQ(hex(got), hex(Bytes(want_mac, want_mac + want_len))); });
    R_SKEY_free(k);
}

// The key, and for GCM the GHASH key AES_K(0^128), never reach a block the
// object gives back unwiped: not when a new key replaces the old one, not
// when the object is freed; and every block comes back.
TEST_F(MessageObjects, KeysAreWipedBeforeTheirBlocksGoBack) {
    std::mt19937 rng(7);
    for (const auto& c : kMessageCiphers) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        R_CR* cr = nullptr;
        ASSERT_EQ(R_CR_new_ef(cctx, rec.mem(), R_CR_CLASS_CIPHER, c.alg, 0, &cr), R_ERROR_NONE);
        std::vector<Bytes> secrets;
        for (int round = 0; round < 3; ++round) {
            const Bytes key = nonzero_random_bytes(c.key_len, rng), iv = nonzero_random_bytes(c.iv_len, rng);
            secrets.push_back(key);
            if (c.gcm) {
                const Bytes zero(16, 0);
                const EVP_CIPHER* ecb = c.key_len == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
                Bytes h(32);
                int n = 0;
                EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
                EVP_EncryptInit_ex(e, ecb, nullptr, key.data(), nullptr);
                EVP_CIPHER_CTX_set_padding(e, 0);
                EVP_EncryptUpdate(e, h.data(), &n, zero.data(), 16);
                EVP_CIPHER_CTX_free(e);
                secrets.emplace_back(h.begin(), h.begin() + 16);
            }
            R_SKEY* k = skey(key);
            R_ITEM v = item_of(iv);
            ASSERT_EQ(R_CR_cipher_encrypt_init(cr, k, &v), R_ERROR_NONE);
            R_SKEY_free(k);
            const Bytes msg = nonzero_random_bytes(48, rng);
            Bytes got, tag, want_tag;
            ASSERT_EQ(run(cr, msg, c.gcm, &got, &tag), R_ERROR_NONE);
            EXPECT_EQ(hex(got), hex(evp_encrypt(c.evp(), key, iv, msg, c.gcm ? &want_tag : nullptr)));
            ASSERT_GT(rec.live(), 0u) << "the object takes its blocks from the recording memory";
            for (const Bytes& s : secrets) EXPECT_FALSE(rec.released(s)) << "a replaced key was freed unwiped";
        }
        R_CR_free(cr);
        EXPECT_EQ(rec.live(), 0u) << "every block of the object is given back";
        for (const Bytes& s : secrets) EXPECT_FALSE(rec.released(s)) << "a key was freed unwiped";
    }
}

}  // namespace
