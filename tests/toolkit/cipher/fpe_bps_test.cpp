// BPS format-preserving encryption through the public crypto API: every
// result is checked against an independent model (bps_model.py, run with
// python3 over OpenSSL's block ciphers), decryption restores every message
// of every radix the alphabets allow, and inputs the digit buffers or the
// alphabet cannot carry are refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "r_error.h"
#include "support/legacy_crypto.h"

using namespace legacytest;

namespace {

constexpr int32_t kBpsAes128 = 20010, kBpsAes192 = 20011, kBpsAes256 = 20012;
constexpr int32_t kBpsDes3Two = 21001, kBpsDes3 = 21002;
constexpr int kInfoBlock = 41009, kInfoPadMode = 41020, kInfoAlphabet = 41021, kInfoRadix = 41022;

enum Alphabet { kOrder8 = 0, kOrder16b = 1, kOrder16l = 2, kDigit = 3, kBase64 = 4, kBase64Url = 5 };
const char* const kAlphabetNames[] = {"order8", "order16b", "order16l", "digit", "base64", "base64url"};
const char kDigitChars[] = "0123456789";
const char kB64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kB64UrlChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool wide(int32_t alg) { return alg >= kBpsAes128 && alg <= kBpsAes256; }

__extension__ typedef unsigned __int128 u128;

// c = 2 h(s) as the published construction defines it.
uint32_t max_block(uint32_t radix, bool is_wide) {
    const unsigned bits = is_wide ? 96 : 32;
    if (radix <= 2) return 2 * bits;
    const u128 limit = static_cast<u128>(1) << bits;
    unsigned h = 0;
    for (u128 p = radix; p <= limit; p *= radix) ++h;
    return 2 * h;
}

struct BpsCase {
    bool encrypt;
    int32_t alg;
    Bytes key, tweak;
    uint32_t radix;
    int alphabet;
    Bytes in;
    Bytes out;  // the toolkit's result
};

// Runs the model over the cases and returns its results in order.
std::vector<Bytes> run_model(const std::vector<BpsCase>& cases) {
    const std::string file = std::string(HALV_BINARY_DIR) + "/bps_cases_" + std::to_string(getpid()) + ".txt";
    {
        std::ofstream f(file);
        for (const BpsCase& c : cases)
            f << (c.encrypt ? "E " : "D ") << (wide(c.alg) ? "aes " : "des3 ") << tohex(c.key) << ' ' << tohex(c.tweak)
              << ' ' << c.radix << ' ' << kAlphabetNames[c.alphabet] << ' ' << tohex(c.in) << '\n';
    }
    const std::string cmd =
        "python3 '" + std::string(HALV_SOURCE_DIR) + "/tests/toolkit/cipher/bps_model.py' < '" + file + "'";
    std::vector<Bytes> results;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (!p) return results;
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << "the model failed";
    std::remove(file.c_str());
    std::istringstream lines(all);
    std::string line;
    while (std::getline(lines, line)) results.push_back(hex(line));
    return results;
}

class FpeBps : public CryptoCtx {
protected:
    // A keyed object; 0 radix keeps the alphabet's own.
    int start(Cipher& c, const Bytes& key, const Bytes& tweak, int alphabet, uint32_t radix, bool enc) {
        if (c.status()) return c.status();
        if (int s = c.set_int(kInfoAlphabet, alphabet)) return s;
        if (radix)
            if (int s = c.set_int(kInfoRadix, static_cast<int32_t>(radix))) return s;
        return c.init(key, &tweak, enc);
    }
    // One whole message in one update.
    int crypt(int32_t alg, const Bytes& key, const Bytes& tweak, int alphabet, uint32_t radix, bool enc,
              const Bytes& in, Bytes* out) {
        Cipher c(this, alg);
        if (int s = start(c, key, tweak, alphabet, radix, enc)) return s;
        return c.run(in, {}, out);
    }
};

// A message of `digits` digits of the radix in the alphabet's symbols, with
// symbols outside the radix or the alphabet mixed in when `noise`.
Bytes message(std::mt19937& rng, int alphabet, uint32_t radix, size_t digits, bool noise) {
    Bytes m;
    auto put_digit = [&](uint32_t d) {
        switch (alphabet) {
        case kOrder8: m.push_back(static_cast<unsigned char>(d)); break;
        case kOrder16b:
            m.push_back(static_cast<unsigned char>(d >> 8));
            m.push_back(static_cast<unsigned char>(d));
            break;
        case kOrder16l:
            m.push_back(static_cast<unsigned char>(d));
            m.push_back(static_cast<unsigned char>(d >> 8));
            break;
        case kDigit: m.push_back(static_cast<unsigned char>(kDigitChars[d])); break;
        case kBase64: m.push_back(static_cast<unsigned char>(kB64Chars[d])); break;
        default: m.push_back(static_cast<unsigned char>(kB64UrlChars[d])); break;
        }
    };
    for (size_t i = 0; i < digits; ++i) {
        if (noise && rng() % 4 == 0) {
            // Something that is not a digit of this radix.
            if (alphabet == kOrder8 && radix < 256)
                m.push_back(static_cast<unsigned char>(radix + rng() % (256 - radix)));
            else if (alphabet == kDigit || alphabet == kBase64 || alphabet == kBase64Url)
                m.push_back(static_cast<unsigned char>(" .:-,"[rng() % 5]));
        }
        put_digit(static_cast<uint32_t>(rng() % radix));
    }
    return m;
}

uint32_t default_radix(int alphabet) {
    switch (alphabet) {
    case kOrder8: return 256;
    case kDigit: return 10;
    case kBase64:
    case kBase64Url: return 64;
    default: return 0;
    }
}

// Every variant, key size, alphabet and message shape against the model:
// one block, exactly c and 2c digits, one block and a one-digit window,
// several blocks and a window, other symbols inside the overlapped stretch.
TEST_F(FpeBps, AgreesWithTheModel) {
    struct Setup {
        int32_t alg;
        size_t key_len;
        int alphabet;
        uint32_t radix;  // 0: the alphabet's own
    };
    const Setup setups[] = {
        {kBpsAes128, 16, kOrder8, 0},      {kBpsAes192, 24, kOrder8, 10},    {kBpsAes256, 32, kDigit, 0},
        {kBpsAes128, 16, kBase64, 0},      {kBpsAes128, 16, kBase64Url, 26}, {kBpsAes256, 32, kOrder16b, 65536},
        {kBpsAes128, 16, kOrder16l, 1000}, {kBpsAes128, 16, kOrder8, 4},     {kBpsAes128, 16, kOrder8, 5},
        {kBpsDes3, 24, kOrder8, 0},        {kBpsDes3Two, 16, kDigit, 0},     {kBpsDes3, 24, kOrder16b, 65536},
        {kBpsDes3, 24, kBase64, 0},        {kBpsDes3, 24, kOrder8, 4},       {kBpsDes3Two, 16, kOrder16l, 300},
    };
    std::mt19937 rng(126);
    std::vector<BpsCase> cases;
    for (const Setup& s : setups) {
        const uint32_t radix = s.radix ? s.radix : default_radix(s.alphabet);
        const uint32_t c = max_block(radix, wide(s.alg));
        const size_t sym = s.alphabet == kOrder16b || s.alphabet == kOrder16l ? 2 : 1;
        for (size_t digits : {size_t{2} / sym + 1, size_t{c} - 1, size_t{c}, size_t{c} + 1, size_t{2} * c,
                              size_t{2} * c + c / 3, size_t{3} * c + 1, size_t{rng() % (4 * c) + 2}}) {
            for (bool noise : {false, true}) {
                if (noise && s.alphabet != kDigit && !(s.alphabet == kOrder8 && radix < 256) && s.alphabet != kBase64 &&
                    s.alphabet != kBase64Url)
                    continue;
                BpsCase k{true,
                          s.alg,
                          random_bytes(rng, s.key_len),
                          random_bytes(rng, 8),
                          radix,
                          s.alphabet,
                          message(rng, s.alphabet, radix, digits, noise),
                          {}};
                ASSERT_EQ(crypt(k.alg, k.key, k.tweak, k.alphabet, s.radix, true, k.in, &k.out), 0)
                    << kAlphabetNames[k.alphabet] << " radix " << radix << " digits " << digits;
                ASSERT_EQ(k.out.size(), k.in.size());
                // Decryption of the model's own kind of input: a random
                // message taken as ciphertext.
                BpsCase d{
                    false, s.alg, k.key, k.tweak, radix, s.alphabet, message(rng, s.alphabet, radix, digits, noise),
                    {}};
                ASSERT_EQ(crypt(d.alg, d.key, d.tweak, d.alphabet, s.radix, false, d.in, &d.out), 0);
                // And back: the toolkit's decryption restores its encryption.
                Bytes back;
                ASSERT_EQ(crypt(k.alg, k.key, k.tweak, k.alphabet, s.radix, false, k.out, &back), 0);
                EXPECT_EQ(tohex(back), tohex(k.in)) << kAlphabetNames[k.alphabet] << " radix " << radix;
                cases.push_back(std::move(k));
                cases.push_back(std::move(d));
            }
        }
    }
    const std::vector<Bytes> model = run_model(cases);
    ASSERT_EQ(model.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const BpsCase& k = cases[i];
        EXPECT_EQ(tohex(k.out), tohex(model[i]))
            << (k.encrypt ? "encrypt " : "decrypt ") << kAlphabetNames[k.alphabet] << " radix " << k.radix << " length "
            << k.in.size() << " alg " << k.alg;
    }
}

// Encryption followed by decryption restores messages of every radix from 4
// to 65536 (16-bit symbols), with one block, a window and several blocks.
TEST_F(FpeBps, EveryRadixRoundTrips) {
    std::mt19937 rng(65536);
    for (int32_t alg : {kBpsAes128, kBpsDes3}) {
        const Bytes key = random_bytes(rng, wide(alg) ? 16 : 24), tweak = random_bytes(rng, 8);
        Cipher enc(this, alg), dec(this, alg);
        ASSERT_EQ(enc.status(), 0);
        ASSERT_EQ(dec.status(), 0);
        ASSERT_EQ(enc.set_int(kInfoAlphabet, kOrder16b), 0);
        ASSERT_EQ(dec.set_int(kInfoAlphabet, kOrder16b), 0);
        int changed = 0, checked = 0;
        for (uint32_t radix = 4; radix <= 65536; ++radix) {
            const uint32_t c = max_block(radix, wide(alg));
            ASSERT_EQ(enc.set_int(kInfoRadix, static_cast<int32_t>(radix)), 0);
            ASSERT_EQ(dec.set_int(kInfoRadix, static_cast<int32_t>(radix)), 0);
            ASSERT_EQ(enc.init(key, &tweak, true), 0) << radix;
            ASSERT_EQ(dec.init(key, &tweak, false), 0) << radix;
            ASSERT_EQ(enc.get_int(kInfoBlock), static_cast<int32_t>(c)) << radix;
            const size_t digits = 2 + radix % (3 * c);
            const Bytes in = message(rng, kOrder16b, radix, digits, false);
            Bytes ct, pt;
            ASSERT_EQ(enc.run(in, {}, &ct), 0) << radix;
            ASSERT_EQ(dec.run(ct, {}, &pt), 0) << radix;
            ASSERT_EQ(tohex(pt), tohex(in)) << "radix " << radix << " digits " << digits;
            for (size_t i = 0; i + 1 < ct.size(); i += 2)
                ASSERT_LT(static_cast<uint32_t>(ct[i] << 8 | ct[i + 1]), radix) << "a ciphertext digit of the radix";
            changed += ct != in;
            ++checked;
        }
        EXPECT_GT(changed, checked * 9 / 10) << "encryption changes the messages";
    }
}

// The object reports the block length c of its radix and its record's name
// with the inner cipher, and keeps the tweak from message to message.
TEST_F(FpeBps, BlockLengthNameAndTweak) {
    struct Row {
        int32_t alg;
        size_t key_len;
        int alphabet;
        int32_t block;
        const char* prefix;
    };
    const Row rows[] = {
        {kBpsAes128, 16, kOrder8, 24, "fpe_bps128("}, {kBpsAes128, 16, kDigit, 56, "fpe_bps128("},
        {kBpsAes256, 32, kBase64, 32, "fpe_bps128("}, {kBpsDes3, 24, kOrder8, 8, "fpe_bps64("},
        {kBpsDes3Two, 16, kDigit, 18, "fpe_bps64("},  {kBpsDes3, 24, kBase64, 10, "fpe_bps64("},
    };
    std::mt19937 rng(41009);
    for (const Row& r : rows) {
        Cipher c(this, r.alg);
        const Bytes key = random_bytes(rng, r.key_len), tweak = random_bytes(rng, 8);
        ASSERT_EQ(start(c, key, tweak, r.alphabet, 0, true), 0);
        EXPECT_EQ(c.get_int(kInfoBlock), r.block) << r.alg;
        EXPECT_EQ(c.get_int(kInfoRadix), static_cast<int32_t>(default_radix(r.alphabet)));
        const std::string name = c.impl_name();
        EXPECT_EQ(name.rfind(r.prefix, 0), 0u) << name;
        EXPECT_EQ(name.back(), ')') << name;
        const Bytes msg = message(rng, r.alphabet, default_radix(r.alphabet), 40, false);
        Bytes first, second;
        ASSERT_EQ(c.run(msg, {}, &first), 0);
        ASSERT_EQ(c.init(nullptr, &tweak, true), 0);
        ASSERT_EQ(c.run(msg, {}, &second), 0);
        EXPECT_EQ(tohex(first), tohex(second)) << "the same key and tweak give the same result";
    }
}

// Inputs that cannot be enciphered are refused with a clear status.
TEST_F(FpeBps, RefusedInputs) {
    std::mt19937 rng(10018);
    const Bytes key = random_bytes(rng, 16), tweak = random_bytes(rng, 8);
    Bytes out;
    // Fewer than two bytes.
    EXPECT_EQ(crypt(kBpsAes128, key, tweak, kOrder8, 0, true, Bytes{7}, &out), R_ERROR_BUFFER_TOO_SMALL);
    // A 16-bit alphabet without a radix.
    EXPECT_EQ(crypt(kBpsAes128, key, tweak, kOrder16b, 0, true, Bytes(8, 1), &out), R_ERROR_BAD_VALUE);
    // An odd length in a 16-bit alphabet.
    EXPECT_NE(crypt(kBpsAes128, key, tweak, kOrder16l, 300, true, Bytes(7, 1), &out), 0);
    // A radix with more digits than the alphabet has symbols.
    {
        Cipher c(this, kBpsAes128);
        EXPECT_EQ(start(c, key, tweak, kDigit, 11, true), R_ERROR_BAD_VALUE);
        Cipher d(this, kBpsAes128);
        EXPECT_EQ(start(d, key, tweak, kOrder8, 257, true), R_ERROR_BAD_VALUE);
        Cipher e(this, kBpsDes3);
        EXPECT_EQ(start(e, random_bytes(rng, 24), tweak, kBase64, 65, true), R_ERROR_BAD_VALUE);
    }
    // Padding does not apply; an alphabet that does not exist is not found.
    {
        Cipher c(this, kBpsAes128);
        ASSERT_EQ(start(c, key, tweak, kOrder8, 0, true), 0);
        EXPECT_EQ(c.set_int(kInfoPadMode, 1), R_ERROR_NOT_SUPPORTED);
        EXPECT_NE(c.set_int(kInfoAlphabet, 6), 0);
        Cipher d(this, kBpsAes128);
        EXPECT_NE(start(d, key, tweak, 6, 0, true), 0);
    }
    // A tweak of the wrong length.
    {
        Cipher c(this, kBpsAes128);
        const Bytes t7 = random_bytes(rng, 7);
        EXPECT_NE(start(c, key, t7, kOrder8, 0, true), 0);
    }
}

// Radix 2 and 3 have blocks longer than the digit buffers: messages the
// buffers hold agree with the model, longer ones are refused and nothing of
// them is enciphered.
TEST_F(FpeBps, SmallRadixesWithinTheBuffers) {
    struct Row {
        int32_t alg;
        size_t key_len;
        uint32_t radix;
        size_t fits;     // the most digits accepted
        size_t refused;  // digits beyond the buffers
    };
    const Row rows[] = {
        {kBpsAes128, 16, 2, 99, 100}, {kBpsAes128, 16, 3, 99, 120}, {kBpsAes128, 16, 2, 40, 300},
        {kBpsDes3, 24, 2, 35, 36},    {kBpsDes3, 24, 3, 35, 41},    {kBpsDes3, 24, 3, 5, 100},
    };
    std::mt19937 rng(23);
    std::vector<BpsCase> cases;
    for (const Row& r : rows) {
        const Bytes key = random_bytes(rng, r.key_len), tweak = random_bytes(rng, 8);
        BpsCase k{true, r.alg, key, tweak, r.radix, kOrder8, message(rng, kOrder8, r.radix, r.fits, true), {}};
        ASSERT_EQ(crypt(r.alg, key, tweak, kOrder8, r.radix, true, k.in, &k.out), 0) << r.radix << " " << r.fits;
        Bytes back;
        ASSERT_EQ(crypt(r.alg, key, tweak, kOrder8, r.radix, false, k.out, &back), 0);
        EXPECT_EQ(tohex(back), tohex(k.in));
        cases.push_back(std::move(k));
        const Bytes longer = message(rng, kOrder8, r.radix, r.refused, false);
        Bytes out;
        EXPECT_EQ(crypt(r.alg, key, tweak, kOrder8, r.radix, true, longer, &out), R_ERROR_BAD_VALUE)
            << r.radix << " " << r.refused;
        EXPECT_EQ(crypt(r.alg, key, tweak, kOrder8, r.radix, false, longer, &out), R_ERROR_BAD_VALUE);
    }
    const std::vector<Bytes> model = run_model(cases);
    ASSERT_EQ(model.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(tohex(cases[i].out), tohex(model[i])) << "radix " << cases[i].radix;
}

}  // namespace
