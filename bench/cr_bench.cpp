// Per-message cost through the public object interface: a new object for
// every 64-byte message (new, init, update, final, free) for SHA-256,
// HMAC-SHA256, AES-128-CBC and AES-128-GCM, and re-keying a kept HMAC
// object, against OpenSSL's EVP doing the same with its algorithm objects
// fetched once outside the timed loop. Ratios (OpenSSL CPU time / ours,
// fastest repetition) are printed at the end; run with
// --benchmark_repetitions=N.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "crypto_kernel/core/r_state_int.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_skey.h"
#include "source/common/crypto/r_cr_int.h"

namespace {

using bench_ratio::Fastest;

// Exactly one SHA-256 block, so the padding needs a second one, and four AES blocks. Messages this
// short let the cost of making and setting up the objects show beside the cipher or hash work.
constexpr unsigned kMessage = 64;

struct Lib {
    R_LIB_CTX* lib = nullptr;
    R_CR_CTX* cctx = nullptr;
    Lib() {
        // The library context comes first, because the crypto context is made from it.
        bench_ratio::crypto_lib(&lib);
        R_CR_CTX_new_ef(lib, nullptr, &cctx);
    }
};

Lib& lib() {
    // Built at the first call. In OursSha256 that call is inside the loop, though it happens only
    // once in the process.
    static Lib l;
    return l;
}

// Repeatable test data: byte i is i * 31 + seed modulo 256, so seed 1 gives 1, 32, 63 and, at
// index 9, 280 - 256 = 24. Each pair of benchmarks uses the same seeds and so works on the same
// message and key.
std::vector<unsigned char> bytes(size_t n, unsigned seed) {
    std::vector<unsigned char> b(n);
    for (size_t i = 0; i < n; i++) b[i] = (unsigned char)(i * 31 + seed);
    return b;
}

// Wraps raw key bytes in a key object that the caller releases with R_SKEY_free. The vector is
// taken by non-const reference because R_ITEM holds a writable pointer; the callers keep it alive
// for the whole benchmark.
R_SKEY* skey_of(std::vector<unsigned char>& k) {
    R_ITEM item{(unsigned)k.size(), k.data()};
    R_SKEY* s = nullptr;
    R_SKEY_new_ef(lib().lib, nullptr, 0, &item, &s);
    return s;
}

// Skips the benchmark with a message when a call of ours fails, so that a
// failing call is never timed as a fast one.
#define CHECKED(state, call)                              \
    do {                                                  \
        if ((call) != 0) {                                \
            (state).SkipWithError("call failed: " #call); \
            return;                                       \
        }                                                 \
    } while (0)

void OursSha256(benchmark::State& state) {
    const auto msg = bytes(kMessage, 1);
    unsigned char out[32];
    for (auto _ : state) {
        R_CR* cr = nullptr;
        CHECKED(state, R_CR_new(lib().cctx, R_CR_CLASS_DIGEST, R_CR_ID_SHA256, 0, &cr));
        CHECKED(state, R_CR_digest_init(cr));
        CHECKED(state, R_CR_digest_update(cr, msg.data(), kMessage));
        // Goes in as the room in the buffer and is overwritten by the call, so it is set again for
        // every message.
        unsigned int n = sizeof out;
        CHECKED(state, R_CR_digest_final(cr, out, &n));
        R_CR_free(cr);
        benchmark::DoNotOptimize(out);
    }
}

void OpenSslSha256(benchmark::State& state) {
    const auto msg = bytes(kMessage, 1);
    // Fetching searches the providers for an implementation. Done once here, it leaves only the
    // per-message work in the loop.
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned char out[32];
    for (auto _ : state) {
        EVP_MD_CTX* c = EVP_MD_CTX_new();
        EVP_DigestInit_ex(c, md, nullptr);
        EVP_DigestUpdate(c, msg.data(), kMessage);
        unsigned int n = 0;
        EVP_DigestFinal_ex(c, out, &n);
        EVP_MD_CTX_free(c);
        // Makes the compiler treat the digest as used, so that the work behind it can't be
        // dropped.
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_free(md);
}

void OursHmac(benchmark::State& state) {
    const auto msg = bytes(kMessage, 2);
    auto key = bytes(32, 3);
    R_SKEY* skey = skey_of(key);
    unsigned char out[32];
    for (auto _ : state) {
        R_CR* cr = nullptr;
        CHECKED(state, R_CR_new(lib().cctx, R_CR_CLASS_MAC, R_CR_ID_HMAC_SHA256, 0, &cr));
        // The init call is declared for R_PKEY; for an object of the MAC class the symmetric key
        // travels through the same parameter, hence the cast.
        CHECKED(state, R_CR_sign_init(cr, reinterpret_cast<R_PKEY*>(skey)));
        unsigned int n = sizeof out;
        // Takes the message and delivers the MAC in one call, where the OpenSSL line needs an
        // update and a final.
        CHECKED(state, R_CR_sign(cr, msg.data(), kMessage, out, &n));
        R_CR_free(cr);
        benchmark::DoNotOptimize(out);
    }
    R_SKEY_free(skey);
}

// Naming the digest at every init would fetch SHA-256 again inside the
// loop: a context that already holds the digest, made once outside, is
// duplicated for every message instead.
void OpenSslHmac(benchmark::State& state) {
    const auto msg = bytes(kMessage, 2);
    const auto key = bytes(32, 3);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    char digest[] = "SHA256";
    // A length of 0 makes OpenSSL measure the string itself. The parameter only points at the name
    // and wants it writable, which is why digest is a local array and not a literal.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    EVP_MAC_CTX* with_digest = EVP_MAC_CTX_new(mac);
    EVP_MAC_CTX_set_params(with_digest, params);
    unsigned char out[32];
    for (auto _ : state) {
        EVP_MAC_CTX* c = EVP_MAC_CTX_dup(with_digest);
        // No parameters are passed, as the duplicate brings its digest along; only the key is new.
        EVP_MAC_init(c, key.data(), key.size(), nullptr);
        EVP_MAC_update(c, msg.data(), kMessage);
        size_t n = 0;
        EVP_MAC_final(c, out, &n, sizeof out);
        EVP_MAC_CTX_free(c);
        benchmark::DoNotOptimize(out);
    }
    EVP_MAC_CTX_free(with_digest);
    EVP_MAC_free(mac);
}

// A kept HMAC object given a new key for every message.
void OursHmacRekey(benchmark::State& state) {
    const auto msg = bytes(kMessage, 4);
    auto key = bytes(32, 5);
    R_SKEY* skey = skey_of(key);
    // Created once before the loop, so an iteration covers just the keyed init and the MAC,
    // without allocation of the object.
    R_CR* cr = nullptr;
    CHECKED(state, R_CR_new(lib().cctx, R_CR_CLASS_MAC, R_CR_ID_HMAC_SHA256, 0, &cr));
    unsigned char out[32];
    for (auto _ : state) {
        // Starts the next message on the same object. The key bytes are the same each time, but
        // they are handed over again, so this measures init with a key on an object in use.
        CHECKED(state, R_CR_sign_init(cr, reinterpret_cast<R_PKEY*>(skey)));
        unsigned int n = sizeof out;
        CHECKED(state, R_CR_sign(cr, msg.data(), kMessage, out, &n));
        benchmark::DoNotOptimize(out);
    }
    R_CR_free(cr);
    R_SKEY_free(skey);
}

void OpenSslHmacRekey(benchmark::State& state) {
    const auto msg = bytes(kMessage, 4);
    const auto key = bytes(32, 5);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
    EVP_MAC_CTX_set_params(c, params);
    unsigned char out[32];
    for (auto _ : state) {
        // Passing the key again makes OpenSSL redo the HMAC key set-up; with a null key it would
        // go on with the one it has, and the two lines would no longer compare.
        EVP_MAC_init(c, key.data(), key.size(), nullptr);
        EVP_MAC_update(c, msg.data(), kMessage);
        size_t n = 0;
        EVP_MAC_final(c, out, &n, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    EVP_MAC_CTX_free(c);
    EVP_MAC_free(mac);
}

void OursCipher(benchmark::State& state, int alg) {
    const auto msg = bytes(kMessage, 6);
    auto key = bytes(16, 7);
    // GCM takes its usual 12-byte IV, CBC one of a full 16-byte block.
    auto ivb = bytes(alg == R_CR_ID_AES_128_GCM ? 12 : 16, 8);
    R_ITEM iv{(unsigned)ivb.size(), ivb.data()};
    R_SKEY* skey = skey_of(key);
    // The 32 spare bytes cover the padding: CBC turns 64 bytes into 80, because a message that
    // fills its last block gets a whole block more.
    unsigned char out[kMessage + 32];
    for (auto _ : state) {
        R_CR* cr = nullptr;
        CHECKED(state, R_CR_new(lib().cctx, R_CR_CLASS_CIPHER, alg, 0, &cr));
        CHECKED(state, R_CR_cipher_encrypt_init(cr, skey, &iv));
        unsigned int n = sizeof out;
        CHECKED(state, R_CR_cipher_update(cr, msg.data(), kMessage, out, &n));
        // The final call writes behind the output of the update and may use only what is left: if
        // the update produced 64 of the 96 bytes, m starts at 32.
        unsigned int m = sizeof out - n;
        CHECKED(state, R_CR_cipher_final(cr, out + n, &m));
        R_CR_free(cr);
        benchmark::DoNotOptimize(out);
    }
    R_SKEY_free(skey);
}

void OpenSslCipher(benchmark::State& state, const char* name) {
    const auto msg = bytes(kMessage, 6);
    const auto key = bytes(16, 7);
    // Sixteen bytes do for both modes. EVP reads just the first 12 for GCM, its default IV length,
    // and these equal the 12 bytes OursCipher generates from the same seed.
    const auto iv = bytes(16, 8);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    unsigned char out[kMessage + 32];
    for (auto _ : state) {
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(c, cipher, nullptr, key.data(), iv.data());
        int n = 0, m = 0;
        EVP_EncryptUpdate(c, out, &n, msg.data(), kMessage);
        // For CBC this writes the padding block; for GCM it writes nothing to the buffer and
        // completes the tag inside the context, from where it is not fetched here.
        EVP_EncryptFinal_ex(c, out + n, &m);
        EVP_CIPHER_CTX_free(c);
        benchmark::DoNotOptimize(out);
    }
    EVP_CIPHER_free(cipher);
}

// Adds a row with the fastest repetition to the results. The macro starts after the arrow, so it
// is used as ->MIN.
#define MIN ComputeStatistics("min", Fastest)
BENCHMARK(OursSha256)->MIN;
BENCHMARK(OpenSslSha256)->MIN;
BENCHMARK(OursHmac)->MIN;
BENCHMARK(OpenSslHmac)->MIN;
BENCHMARK(OursHmacRekey)->MIN;
BENCHMARK(OpenSslHmacRekey)->MIN;
// The second argument becomes part of the name, giving OursCipher/aes_128_cbc; main looks the
// results up under exactly these names.
BENCHMARK_CAPTURE(OursCipher, aes_128_cbc, R_CR_ID_AES_128_CBC)->MIN;
BENCHMARK_CAPTURE(OpenSslCipher, aes_128_cbc, "AES-128-CBC")->MIN;
BENCHMARK_CAPTURE(OursCipher, aes_128_gcm, R_CR_ID_AES_128_GCM)->MIN;
BENCHMARK_CAPTURE(OpenSslCipher, aes_128_gcm, "AES-128-GCM")->MIN;

}  // namespace

int main(int argc, char** argv) {
    return bench_ratio::Main(argc, argv, [](const bench_ratio::RatioReporter& r) {
        std::printf(
            "\nPer-message set-up at %u bytes relative to OpenSSL (OpenSSL CPU time / our CPU time, fastest "
            "repetition):\n",
            kMessage);
        // Our line first, its OpenSSL counterpart second. A benchmark that is added or renamed
        // above has to be entered here as well to show up in the ratios.
        const char* pairs[][2] = {{"OursSha256", "OpenSslSha256"},
                                  {"OursHmac", "OpenSslHmac"},
                                  {"OursHmacRekey", "OpenSslHmacRekey"},
                                  {"OursCipher/aes_128_cbc", "OpenSslCipher/aes_128_cbc"},
                                  {"OursCipher/aes_128_gcm", "OpenSslCipher/aes_128_gcm"}};
        for (const auto& p : pairs) r.PrintRatio(p[0], p[1], 28, 2);
    });
}
