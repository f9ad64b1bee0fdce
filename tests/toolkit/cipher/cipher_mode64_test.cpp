// The mode slots and loops of 8-byte block ciphers (ECB, CBC, CFB-64, CFB-8,
// OFB-64, in both block-function forms) through the cipher object. No 8-byte
// cipher of the kernel is used here: the records below take OpenSSL's
// three-key Triple-DES as their block function, and OpenSSL's Triple-DES
// modes are the reference for every split of the data.
#include <gtest/gtest.h>

#include "cipher_harness.h"

using namespace halvtest;

namespace {

// The key-schedule area holds an encrypting and a decrypting single-block
// OpenSSL context; the second schedule is the same area (as for ciphers that
// decrypt with one schedule).
struct Tdes {
    // Both pointers must read as null before the first key is set, because tdes_set_key frees
    // whatever they hold before it assigns new contexts.
    EVP_CIPHER_CTX* enc;
    EVP_CIPHER_CTX* dec;
};

// Runs one block over its own buffer. The schedule pointer is const but the OpenSSL context behind
// it is not; that does no harm to later calls, since ECB carries no chaining from one block to the
// next.
void tdes_block(const void* schedule, bool enc, unsigned char b[8]) {
    const Tdes* t = static_cast<const Tdes*>(schedule);
    int n = 0;
    EVP_CipherUpdate(enc ? t->enc : t->dec, b, &n, b, 8);
}

// Called on rekeying as well as on cleanup. Freeing a null context does nothing in OpenSSL, so
// clearing the pointers makes a repeated call harmless.
void tdes_release(Tdes* t) {
    EVP_CIPHER_CTX_free(t->enc);
    EVP_CIPHER_CTX_free(t->dec);
    t->enc = t->dec = nullptr;
}

int tdes_set_key(R_CK_CIPHER_CTX* ctx, const unsigned char* key, unsigned int len, int, unsigned int) {
    // A call without key material succeeds only when the context is already keyed; the existing
    // OpenSSL contexts then stay as they are.
    if (!key) return (ctx->keying_flags & R_CK_CTX_KEYED) ? 0 : R_CK_E_NOT_KEYED;
    if (len != 24) return R_CK_E_BAD_LEN;
    auto* t = static_cast<Tdes*>(ctx->ks);
    // Drops the contexts of an earlier key, which would otherwise leak when the pointers are
    // overwritten.
    tdes_release(t);
    t->enc = EVP_CIPHER_CTX_new();
    t->dec = EVP_CIPHER_CTX_new();
    // Both directions are prepared whatever direction the caller asks for. CFB and OFB run the
    // cipher forwards even when decrypting, so a decrypting context may still need the encrypting
    // half.
    EVP_CipherInit_ex(t->enc, EVP_des_ede3_ecb(), nullptr, key, nullptr, 1);
    EVP_CipherInit_ex(t->dec, EVP_des_ede3_ecb(), nullptr, key, nullptr, 0);
    // With padding on, a decrypting OpenSSL context holds back the last full block, and tdes_block
    // would get no output for the 8 bytes it passed in.
    EVP_CIPHER_CTX_set_padding(t->enc, 0);
    EVP_CIPHER_CTX_set_padding(t->dec, 0);
    // Both schedule pointers name the same Tdes; the block function's direction picks enc or dec
    // inside it. The last part of the loop test clears ks2 to imitate a missing schedule.
    ctx->ks2 = ctx->ks;
    return 0;
}

// Frees what the area points to, not the area itself, and accepts a context that has no area yet.
int tdes_cleanup(R_CK_CIPHER_CTX* ctx) {
    if (ctx->ks) tdes_release(static_cast<Tdes*>(ctx->ks));
    return 0;
}

// In-place form: two 32-bit words, bytes 0-3 and 4-7, each little-endian.
template <bool Enc>
void inplace_fn(uint32_t* w, const void* schedule) {
    // Shifts, not a memory copy, take the words apart, so the result does not depend on the host's
    // byte order: w[0] = 0x04030201 gives b[0..3] = 01 02 03 04.
    unsigned char b[8];
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<unsigned char>(w[0] >> (8 * i));
        b[4 + i] = static_cast<unsigned char>(w[1] >> (8 * i));
    }
    tdes_block(schedule, Enc, b);
    // The words are rebuilt by OR, so the input bits have to be cleared first.
    w[0] = w[1] = 0;
    for (int i = 0; i < 4; ++i) {
        w[0] |= static_cast<uint32_t>(b[i]) << (8 * i);
        w[1] |= static_cast<uint32_t>(b[4 + i]) << (8 * i);
    }
}

// Word form: the block's bytes read in little-endian order.
template <bool Enc>
uint64_t word_fn(uint64_t v, const void* schedule) {
    // Same byte order as inplace_fn, in a single value: the lowest 8 bits of v are the first byte
    // of the block, so 0x0807060504030201 stands for the bytes 01 to 08.
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    tdes_block(schedule, Enc, b);
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i) r |= static_cast<uint64_t>(b[i]) << (8 * i);
    return r;
}

// The cast erases the signature, so the compiler cannot catch a table paired with the wrong loop.
// In the records below kWord goes with the k8 loops and kInplace with the others.
#define E_(f) reinterpret_cast<R_CK_CORE_ENTRY>(&(f))
// Entry 0 encrypts and entry 1 decrypts; kWord keeps the same order.
const R_CK_CORE_ENTRY kInplace[4] = {E_(inplace_fn<true>), E_(inplace_fn<false>), nullptr, nullptr};
const R_CK_CORE_ENTRY kWord[4] = {E_(word_fn<true>), E_(word_fn<false>), nullptr, nullptr};
#undef E_

enum TdesMode { kTdesEcb, kTdesCbc, kTdesCfb64, kTdesCfb8, kTdesOfb };

// Fills the fields common to all modes first, then the slots that depend on the mode. The process
// loop and the core table come from the caller and must agree on the block-function form.
R_CK_CIPHER_IMPL record(const char* name, TdesMode m, R_CK_SLOT_PROCESS process, const R_CK_CORE_ENTRY* core) {
    // Value initialisation leaves unset slots null and unset lengths zero; ECB relies on this for
    // iv_len, set_iv and iv_ctrl.
    R_CK_CIPHER_IMPL r{};
    r.name = name;
    r.max_key_len = 24;
    r.default_key_len = 24;
    r.min_key_len = 24;
    r.key_schedule_size = sizeof(Tdes);
    r.word = 1;
    r.set_key = tdes_set_key;
    r.process = process;
    r.cleanup = tdes_cleanup;
    r.core = core;
    r.flags = R_CK_IMPL_F_STATE_IO;
    switch (m) {
    case kTdesEcb:
        r.granularity = 8;
        r.state_size = 2;
        r.direction = ri_mode_ecb_direction;
        r.get_info = ri_mode_ecb_get_info;
        r.flags |= R_CK_IMPL_F_ECB;
        r.state_layout = ri_state_layout_ecb;
        break;
    case kTdesCbc:
        r.granularity = 8;
        r.iv_len = 8;
        r.state_size = 18;
        r.direction = ri_mode64_cbc_direction;
        r.set_iv = ri_mode64_cbc_set_iv;
        r.iv_ctrl = ri_mode64_cbc_iv_ctrl;
        r.get_info = ri_mode64_cbc_get_info;
        r.flags |= R_CK_IMPL_F_CBC;
        r.state_layout = ri_state_layout_cbc64;
        break;
    // CFB-64, CFB-8 and OFB share these slots and differ just in the process loop. Granularity 1
    // lets them take any number of bytes, so their state has to remember a position inside a
    // block.
    default:
        r.granularity = 1;
        r.iv_len = 8;
        r.state_size = 20;
        r.direction = ri_mode64_cfb_ofb_direction;
        r.set_iv = ri_mode64_cfb_ofb_set_iv;
        r.iv_ctrl = ri_mode64_cfb_ofb_iv_ctrl;
        r.get_info = ri_mode64_cfb_ofb_get_info;
        r.state_layout = ri_state_layout_cfb64;
        break;
    }
    return r;
}

const R_CK_CIPHER_IMPL kEcbInplace = record("ecb in place", kTdesEcb, ri_mode64_ecb_process, kInplace);
const R_CK_CIPHER_IMPL kEcbWord = record("ecb word", kTdesEcb, ri_mode64_k8_ecb_process, kWord);
const R_CK_CIPHER_IMPL kCbcInplace = record("cbc in place", kTdesCbc, ri_mode64_cbc_process, kInplace);
const R_CK_CIPHER_IMPL kCbcWord = record("cbc word", kTdesCbc, ri_mode64_k8_cbc_process, kWord);
const R_CK_CIPHER_IMPL kCfbInplace = record("cfb64 in place", kTdesCfb64, ri_mode64_cfb_process, kInplace);
const R_CK_CIPHER_IMPL kCfbWord = record("cfb64 word", kTdesCfb64, ri_mode64_k8_cfb_process, kWord);
// CFB-8 is covered in the in-place form and OFB in the word form, while ECB, CBC and CFB-64 are
// covered in both.
const R_CK_CIPHER_IMPL kCfb8Inplace = record("cfb8 in place", kTdesCfb8, ri_gost_cfb8_c_fast_process, kInplace);
const R_CK_CIPHER_IMPL kOfbWord = record("ofb64 word", kTdesOfb, ri_mode64_k8_ofb_process, kWord);

// The cipher information holds a getter, not a record, so each record needs a named function that
// can also serve as a template argument.
const R_CK_CIPHER_IMPL* ecb_inplace(void) { return &kEcbInplace; }
const R_CK_CIPHER_IMPL* ecb_word(void) { return &kEcbWord; }
const R_CK_CIPHER_IMPL* cbc_inplace(void) { return &kCbcInplace; }
const R_CK_CIPHER_IMPL* cbc_word(void) { return &kCbcWord; }
const R_CK_CIPHER_IMPL* cfb_inplace(void) { return &kCfbInplace; }
const R_CK_CIPHER_IMPL* cfb_word(void) { return &kCfbWord; }
const R_CK_CIPHER_IMPL* cfb8_inplace(void) { return &kCfb8Inplace; }
const R_CK_CIPHER_IMPL* ofb_word(void) { return &kOfbWord; }

struct Mode64Case {
    const char* name;
    TdesMode mode;
    const R_CK_CIPHER_INFO* info;
};

template <const R_CK_CIPHER_IMPL* (*G)(void)>
const R_CK_CIPHER_INFO* info24() {
    // Each getter instantiates its own template and so its own static, which keeps the returned
    // pointer valid for the whole run.
    static const R_CK_CIPHER_INFO info = {nullptr, 24, G, nullptr};
    return &info;
}

// Computes the expected output in one call, without any split, so that chunking errors in the
// tested object cannot cancel out.
Bytes evp_tdes(TdesMode m, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc, bool pad) {
    const EVP_CIPHER* c = m == kTdesEcb     ? EVP_des_ede3_ecb()
                          : m == kTdesCbc   ? EVP_des_ede3_cbc()
                          : m == kTdesCfb64 ? EVP_des_ede3_cfb64()
                          : m == kTdesCfb8  ? EVP_des_ede3_cfb8()
                                            : EVP_des_ede3_ofb();
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(x, c, nullptr, key.data(), m == kTdesEcb ? nullptr : iv.data(), enc ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(x, pad ? 1 : 0);
    // Padding adds at most 8 bytes, so 16 spare bytes are enough; the vector is cut to the real
    // length at the end.
    Bytes out(in.size() + 16);
    int n = 0, f = 0;
    EVP_CipherUpdate(x, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(x, out.data() + n, &f);
    EVP_CIPHER_CTX_free(x);
    out.resize(static_cast<size_t>(n + f));
    return out;
}

class Mode64 : public ::testing::TestWithParam<Mode64Case> {};

TEST_P(Mode64, MatchesTripleDesModesForEverySplit) {
    const Mode64Case& c = GetParam();
    const bool block = c.mode == kTdesEcb || c.mode == kTdesCbc;
    // The seed depends on the mode alone, so the in-place and word records of one mode see the
    // same keys and messages.
    std::mt19937 rng(64 + c.mode);
    for (int iter = 0; iter < 30; ++iter) {
        // Block modes alternate between padded rounds of any length and unpadded rounds of whole
        // blocks; for example 197 is cut to 192. Stream modes take any length and never pad.
        const bool pad = block && iter % 2 == 1;
        size_t len = rng() % 200;
        if (block && !pad) len -= len % 8;
        const Bytes key = random_bytes(rng, 24), iv = random_bytes(rng, 8), pt = random_bytes(rng, len);
        std::vector<size_t> splits;
        // Up to five pieces of 0 to 22 bytes, so empty updates occur and boundaries fall inside
        // 8-byte blocks as well as across several of them.
        for (int i = 0, n = static_cast<int>(rng() % 6); i < n; ++i) splits.push_back(rng() % 23);
        const Bytes* ivp = c.mode == kTdesEcb ? nullptr : &iv;
        CipherObj e(c.info);
        ASSERT_EQ(e.status(), 0);
        ASSERT_EQ(e.set_int(41020, pad ? 1 : 0), 0);
        ASSERT_EQ(e.init(&key, ivp, 1), 0);
        Bytes ct;
        ASSERT_EQ(e.run(pt, splits, &ct), 0) << c.name << " len " << len;
        ASSERT_EQ(tohex(ct), tohex(evp_tdes(c.mode, key, iv, pt, true, pad))) << c.name << " len " << len;
        CipherObj d(c.info);
        ASSERT_EQ(d.set_int(41020, pad ? 1 : 0), 0);
        ASSERT_EQ(d.init(&key, ivp, 0), 0);
        Bytes back;
        // The ciphertext has just been matched with OpenSSL, so recovering the plaintext here
        // checks decryption against the reference too.
        ASSERT_EQ(d.run(ct, splits, &back), 0) << c.name;
        ASSERT_EQ(tohex(back), tohex(pt)) << c.name;
    }
}

TEST_P(Mode64, InPlaceEqualsSeparateBuffers) {
    const Mode64Case& c = GetParam();
    std::mt19937 rng(3);
    const Bytes key = random_bytes(rng, 24), iv = random_bytes(rng, 8), pt = random_bytes(rng, 72);
    const Bytes* ivp = c.mode == kTdesEcb ? nullptr : &iv;
    // Decryption is fed the same random bytes, which need not be real ciphertext as just the two
    // outputs are compared. It is the harder case for CBC, where a ciphertext block is still
    // needed for chaining after its place has been overwritten.
    for (int dir : {1, 0}) {
        CipherObj a(c.info), b(c.info);
        a.set_int(41020, 0);
        b.set_int(41020, 0);
        ASSERT_EQ(a.init(&key, ivp, dir), 0);
        ASSERT_EQ(b.init(&key, ivp, dir), 0);
        Bytes sep(pt.size()), same = pt;
        // Capacity on entry, bytes written on return. With padding off no block is held back, so
        // all nine blocks come out of the one update.
        unsigned int n1 = 72, n2 = 72;
        ASSERT_EQ(a.update(pt.data(), 72, sep.data(), &n1), 0);
        ASSERT_EQ(b.update(same.data(), 72, same.data(), &n2), 0);
        EXPECT_EQ(n1, 72u);
        EXPECT_EQ(sep, same) << c.name << " direction " << dir;
    }
}

INSTANTIATE_TEST_SUITE_P(TripleDesRecords, Mode64,
                         ::testing::Values(Mode64Case{"ecb_inplace", kTdesEcb, info24<ecb_inplace>()},
                                           Mode64Case{"ecb_word", kTdesEcb, info24<ecb_word>()},
                                           Mode64Case{"cbc_inplace", kTdesCbc, info24<cbc_inplace>()},
                                           Mode64Case{"cbc_word", kTdesCbc, info24<cbc_word>()},
                                           Mode64Case{"cfb64_inplace", kTdesCfb64, info24<cfb_inplace>()},
                                           Mode64Case{"cfb64_word", kTdesCfb64, info24<cfb_word>()},
                                           Mode64Case{"cfb8_inplace", kTdesCfb8, info24<cfb8_inplace>()},
                                           Mode64Case{"ofb64_word", kTdesOfb, info24<ofb_word>()}),
                         [](const ::testing::TestParamInfo<Mode64Case>& i) { return std::string(i.param.name); });

TEST(Mode64Loops, PartialBlocksPositionsAndMissingSchedules) {
    R_MEM* mem = nullptr;
    R_MEM_new_default(&mem);
    const Bytes key(24, 0x42), iv(8, 0x11), pt(16, 0x5c);
    // CFB-64 over 3 bytes then 13 equals one call over 16; the position after
    // the first call is 3.
    R_CK_CIPHER_CTX* c = nullptr;
    // The same pointer is passed in again for each later record, without a memory object, and is
    // freed once at the end.
    ASSERT_EQ(ri_cipher_ctx_new(&c, &kCfbInplace, mem), 0);
    ASSERT_EQ(ri_cipher_ctx_keyed_op(c, key.data(), 24, 1, 0), 0);
    ASSERT_EQ(r_impl_call_sixth_op(c, nullptr, iv.data(), 8, 0), 0);
    Bytes out(16);
    ASSERT_EQ(ri_cipher_ctx_process(c, out.data(), pt.data(), 3), 0);
    EXPECT_EQ(ri_cipher_ctx_get_int(c, R_CK_II_POSITION), 3);
    // Resumes at position 3: 5 bytes use up the rest of the first keystream block and the other 8
    // fill the second one.
    ASSERT_EQ(ri_cipher_ctx_process(c, out.data() + 3, pt.data() + 3, 13), 0);
    EXPECT_EQ(out, evp_tdes(kTdesCfb64, key, iv, pt, true, false));
    // CFB-8 over one byte shifts the register by exactly one byte.
    ASSERT_EQ(ri_cipher_ctx_new(&c, &kCfb8Inplace, nullptr), 0);
    ASSERT_EQ(ri_cipher_ctx_keyed_op(c, key.data(), 24, 1, 0), 0);
    ASSERT_EQ(r_impl_call_sixth_op(c, nullptr, iv.data(), 8, 0), 0);
    ASSERT_EQ(ri_cipher_ctx_process(c, out.data(), pt.data(), 1), 0);
    void* reg = nullptr;
    ASSERT_EQ(ri_cipher_ctx_info(c, R_CK_II_CUR_IV, nullptr, &reg), 0);
    const auto* r = static_cast<const unsigned char*>(reg);
    // The register now holds bytes 1 to 7 of the old IV followed by the ciphertext byte just
    // produced.
    EXPECT_EQ(tohex(r, 7), tohex(iv.data() + 1, 7));
    EXPECT_EQ(r[7], out[0]);
    // CBC over 20 bytes processes 16 and leaves the last 4 output bytes.
    ASSERT_EQ(ri_cipher_ctx_new(&c, &kCbcWord, nullptr), 0);
    ASSERT_EQ(ri_cipher_ctx_keyed_op(c, key.data(), 24, 1, 0), 0);
    ASSERT_EQ(r_impl_call_sixth_op(c, nullptr, iv.data(), 8, 0), 0);
    Bytes in20(20, 7), out20(20, 0xEE);
    // The status is 0 even though 4 input bytes were not processed, so at this level the caller
    // has to keep count of partial blocks.
    ASSERT_EQ(ri_cipher_ctx_process(c, out20.data(), in20.data(), 20), 0);
    EXPECT_EQ(Bytes(out20.begin() + 16, out20.end()), Bytes(4, 0xEE));
    // An ECB context without the schedule of its direction writes nothing.
    ASSERT_EQ(ri_cipher_ctx_new(&c, &kEcbWord, nullptr), 0);
    ASSERT_EQ(ri_cipher_ctx_keyed_op(c, key.data(), 24, 0, 0), 0);
    // The context was keyed for decryption, which reads ks2. ks stays set because tdes_cleanup
    // reaches the OpenSSL contexts through it.
    c->ks2 = nullptr;
    Bytes untouched(8, 0xAA);
    EXPECT_EQ(ri_cipher_ctx_process(c, untouched.data(), pt.data(), 8), R_CK_E_BAD_DATA);
    EXPECT_EQ(untouched, Bytes(8, 0xAA));
    // The context was created with mem, so it goes before the memory object does.
    ri_cipher_ctx_free(c);
    R_MEM_delete(&mem);
}

}  // namespace
