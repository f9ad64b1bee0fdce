// AES-CBC encryption, AES-CBC decryption and AES-CTR through the cipher
// object, AES-GCM (a whole message: IV, 13 bytes of additional data, text,
// tag) and AES-XTS (one 16 KiB data unit per call) through the records
// chosen for this processor, all against OpenSSL EVP in the same run; the
// ratios (OpenSSL time / our time) are printed at the end. OpenSSL's cipher
// objects are fetched once, outside the timed loops. Run with
// --benchmark_repetitions=N to compare the fastest of N runs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/cipher_bench_lib.h"
#include "crypto_kernel/aes/r_aes_alg.h"
#include "crypto_kernel/aes/r_aes_xts.h"
#include "crypto_kernel/cipher/r_ck_cipher.h"
#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_res_int.h"
#include "crypto_kernel/gcm/r_ck_gcm.h"

namespace {

using bench_ratio::Fastest;
using bench_ratio::RatioReporter;

// Both sides derive the direction by comparing with kCbcDec, so kCtr runs as encryption; in CTR
// the two directions apply the same keystream.
enum Op { kCbcEnc = 0, kCbcDec = 1, kCtr = 2 };

void Ours(benchmark::State& state, Op op) {
    cipher_bench::Input b(static_cast<size_t>(state.range(0)));
    // a bare algorithm object over the AES cipher kind
    cipher_bench::Obj o(ri_aes_cipher_info(op == kCtr ? R_AES_MODE_CTR : R_AES_MODE_CBC, 16));
    int32_t nopad = 0;
    r_ck_cipher_set_info(&o.k, 41020, &nopad);
    R_ITEM k{16, b.key}, v{16, b.iv};
    r_ck_cipher_init(&o.k, &k, &v, op != kCbcDec);
    const char* name = nullptr;
    r_ck_cipher_get_info(&o.k, 30027, &name);
    cipher_bench::our_updates(state, o, b);
    state.SetLabel(name ? name : "?");
}

void OpenSsl(benchmark::State& state, Op op) {
    cipher_bench::Input b(static_cast<size_t>(state.range(0)));
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, op == kCtr ? EVP_aes_128_ctr() : EVP_aes_128_cbc(), nullptr, b.key, b.iv, op != kCbcDec);
    // With padding on, EVP holds back the last block of a CBC decryption until the final call;
    // with it off, an update over whole blocks returns as many bytes as it took.
    EVP_CIPHER_CTX_set_padding(c, 0);
    cipher_bench::openssl_updates(state, c, b);
}

// ---- AES-GCM and AES-XTS ----

struct Aead {
    // Bytes of one AES key, 16 or 32. XTS uses two such keys, so its functions double this: 16
    // becomes a 32-byte key and 32 a 64-byte one.
    int key_len;
    bool encrypt;
    // A processor feature hidden while our context is keyed, so that the
    // narrower GCM paths other processors take are measured here too.
    uint32_t hidden = ~0u;
};

// Fills n bytes with a fixed pattern, so our side and OpenSSL get identical input on every run.
// With seed 3 the bytes are 3, 34, 65 and so on, modulo 256.
std::vector<unsigned char> filled(size_t n, unsigned seed) {
    std::vector<unsigned char> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 31 + seed);
    return b;
}

// Decryption is timed on a real ciphertext with its tag, which is checked
// in every iteration as a caller would.
void OursGcm(benchmark::State& state, Aead a) {
    const size_t len = static_cast<size_t>(state.range(0));
    const auto key = filled(static_cast<size_t>(a.key_len), 3), iv = filled(12, 5), aad = filled(13, 9);
    auto text = filled(len, 7);
    std::vector<unsigned char> out(len);
    R_MEM* mem = nullptr;
    R_MEM_new_default(&mem);
    if (a.hidden != ~0u) {
        uint32_t mask[R_CPU_FEATURE_WORDS] = {0};
        // Turns the feature number into a word index and a bit: 37, for instance, would give word
        // 1 and bit 5. The value ~0u must not get here, as its word index lies far outside the
        // array.
        mask[a.hidden / 32] = 1u << (a.hidden % 32);
        r_cpu_features_mask_set(mask, R_CPU_FEATURE_WORDS);
    }
    R_CK_CIPHER_CTX* ctx = nullptr;
    // The record is selected and, below, the key set while the mask is in force, so both see the
    // reduced feature set; the mask is lifted before the first message.
    ri_cipher_ctx_new(&ctx, ri_gcm_select_64k(), mem);
    unsigned char tag[16], expect[16] = {0};
    int32_t n = 0;
    // Runs one whole message into out and tag and returns the first nonzero code, skipping the
    // steps after it. It starts from the IV each time, so the key set once below serves every
    // iteration.
    auto message = [&](const unsigned char* in) {
        int rc = ri_gcm_set_iv(ctx, nullptr, iv.data(), 12);
        if (rc == 0) rc = ri_gcm_process(ctx, nullptr, aad.data(), 13, nullptr);
        if (rc == 0) rc = ri_gcm_get_info(nullptr, ctx, nullptr, R_CK_GCM_II_END_AAD, nullptr, nullptr);
        if (rc == 0) rc = ri_gcm_process(ctx, out.data(), in, static_cast<unsigned>(len), nullptr);
        if (rc == 0) rc = ri_gcm_get_info(nullptr, ctx, nullptr, R_CK_GCM_II_TAG, &n, reinterpret_cast<void**>(tag));
        return rc;
    };
    bool ok = ri_cipher_ctx_set_key(ctx, nullptr, key.data(), static_cast<unsigned>(a.key_len), 1, 0) == 0;
    r_cpu_features_mask_clear();
    if (ok && !a.encrypt) {
        // The order matters: message encrypts the text while the context still has the encryption
        // direction it was keyed with, and only then is the context turned round. The ciphertext
        // left in out becomes the input of the timed loop.
        ok = message(text.data()) == 0 && ri_gcm_direction(ctx, nullptr, nullptr, 0, 0, 0) == 0;
        text = out;
        // Kept apart because every later message overwrites tag; decryption recomputes it from the
        // ciphertext and has to arrive at these 16 bytes.
        std::memcpy(expect, tag, 16);
    }
    for (auto _ : state) {
        // A failed setup ends the run in the first iteration. The tag comparison belongs to the
        // timed work, as OpenSSL's check inside its final call does.
        if (!ok || message(text.data()) != 0 || (!a.encrypt && std::memcmp(tag, expect, 16) != 0)) {
            state.SkipWithError("GCM failed");
            // SkipWithError does not leave a range-based loop by itself.
            break;
        }
        benchmark::DoNotOptimize(tag);
    }
    void* name = nullptr;
    ri_gcm_get_info(nullptr, ctx, nullptr, R_CK_GCM_II_NAME, nullptr, &name);
    static const char* const kKinds[] = {"two passes", "AES-NI one pass", "VAES x2 one pass", "VAES x4 one pass"};
    // Asks the keyed context which path it took, so the label shows what was really measured, even
    // where the processor lacks a feature and two lines share a path.
    const int kind = ri_gcm_ctx_stitch_kind(ctx);
    state.SetLabel(std::string(name ? static_cast<const char*>(name) : "?") + ", " +
                   (kind >= 0 && kind <= 3 ? kKinds[kind] : "?"));
    ri_cipher_ctx_free(ctx);
    R_MEM_delete(&mem);
    bench_ratio::CountBytes(state, len);
}

void OpenSslGcm(benchmark::State& state, Aead a) {
    const size_t len = static_cast<size_t>(state.range(0));
    const auto key = filled(static_cast<size_t>(a.key_len), 3), iv = filled(12, 5), aad = filled(13, 9);
    auto text = filled(len, 7);
    std::vector<unsigned char> out(len + 16);
    EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, a.key_len == 16 ? "AES-128-GCM" : "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    unsigned char tag[16];
    auto message = [&](int enc, const unsigned char* in) {
        int n = 0, m = 0;
        // Null cipher and key keep those already in the context; only the IV and the direction
        // change. No IV length is set because 12 bytes is EVP's default for GCM.
        bool ok = EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv.data(), enc) == 1 &&
                  EVP_CipherUpdate(c, nullptr, &n, aad.data(), 13) == 1 &&
                  EVP_CipherUpdate(c, out.data(), &n, in, static_cast<int>(len)) == 1;
        // Decryption needs the expected tag before the final call, which does the comparison;
        // encryption can read its tag only after that call has computed it.
        if (ok && !enc) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
        ok = ok && EVP_CipherFinal_ex(c, out.data() + n, &m) == 1;
        if (ok && enc) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
        return ok;
    };
    bool ok = EVP_CipherInit_ex(c, gcm, nullptr, key.data(), nullptr, 1) == 1;
    if (ok && !a.encrypt) {
        ok = message(1, text.data());
        // Only the first len bytes are ciphertext, so the spare 16 are left off. The tag of this
        // encryption stays in tag, where each timed decryption takes it from.
        text.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len));
    }
    for (auto _ : state) {
        if (!ok || !message(a.encrypt ? 1 : 0, text.data())) {
            state.SkipWithError("GCM failed");
            break;
        }
        benchmark::DoNotOptimize(tag);
    }
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(gcm);
    bench_ratio::CountBytes(state, len);
}

// One call is one data unit; the unit number advances by itself.
void OursXts(benchmark::State& state, Aead a) {
    const size_t len = static_cast<size_t>(state.range(0));
    // Two AES keys side by side. OpenSSL refuses an XTS encryption key whose halves are equal; for
    // AES-128 the pattern keeps them different, as bytes 16 apart differ by 16 * 31 = 496, which
    // is 240 modulo 256.
    const auto key = filled(static_cast<size_t>(2 * a.key_len), 3), unit = filled(16, 5), in = filled(len, 7);
    std::vector<unsigned char> out(len);
    R_MEM* mem = nullptr;
    R_MEM_new_default(&mem);
    R_CK_CIPHER_CTX* ctx = nullptr;
    ri_cipher_ctx_new(&ctx, ri_xts_select(), mem);
    const bool ok =
        ri_cipher_ctx_set_key(ctx, nullptr, key.data(), static_cast<unsigned>(2 * a.key_len), a.encrypt, 0) == 0 &&
        ri_xts_aes_set_iv(ctx, nullptr, unit.data(), 16) == 0;
    for (auto _ : state) {
        if (!ok || ri_cipher_ctx_process(ctx, out.data(), in.data(), static_cast<unsigned>(len)) != 0) {
            state.SkipWithError("XTS failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(ctx->impl->name);
    ri_cipher_ctx_free(ctx);
    R_MEM_delete(&mem);
    bench_ratio::CountBytes(state, len);
}

void OpenSslXts(benchmark::State& state, Aead a) {
    const size_t len = static_cast<size_t>(state.range(0));
    const auto key = filled(static_cast<size_t>(2 * a.key_len), 3), unit = filled(16, 5), in = filled(len, 7);
    std::vector<unsigned char> out(len);
    EVP_CIPHER* xts = EVP_CIPHER_fetch(nullptr, a.key_len == 16 ? "AES-128-XTS" : "AES-256-XTS", nullptr);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    const bool ok = EVP_CipherInit_ex(c, xts, nullptr, key.data(), nullptr, a.encrypt) == 1;
    for (auto _ : state) {
        int n = 0;
        // EVP takes one data unit per init, so the tweak is given anew for each; -1 leaves the
        // direction as it was set with the key.
        if (!ok || EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, unit.data(), -1) != 1 ||
            EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(len)) != 1) {
            state.SkipWithError("XTS failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(xts);
    bench_ratio::CountBytes(state, len);
}

// Registers our function and OpenSSL's under the same tag and sizes, giving names such as
// OursGcm/gcm128_encrypt/16384, which main rebuilds to pair them. The variable arguments fill
// key_len and encrypt; hidden keeps its default.
#define AEAD_LINES(fn, tag, ...)                                                                                   \
    BENCHMARK_CAPTURE(Ours##fn, tag, Aead{__VA_ARGS__})->Arg(16384)->Arg(1024)->ComputeStatistics("min", Fastest); \
    BENCHMARK_CAPTURE(OpenSsl##fn, tag, Aead{__VA_ARGS__})->Arg(16384)->Arg(1024)->ComputeStatistics("min", Fastest)
AEAD_LINES(Gcm, gcm128_encrypt, 16, true);
AEAD_LINES(Gcm, gcm128_decrypt, 16, false);
AEAD_LINES(Gcm, gcm256_encrypt, 32, true);
AEAD_LINES(Gcm, gcm256_decrypt, 32, false);
// Our narrower GCM paths against the same OpenSSL lines.
#define NARROW_LINE(tag, hide, ...) \
    BENCHMARK_CAPTURE(OursGcm, tag, Aead{__VA_ARGS__, hide})->Arg(16384)->ComputeStatistics("min", Fastest)
// The part after the last underscore names the path and is cut off by main to find the OpenSSL
// line, so each tag must be an AEAD_LINES tag plus one such suffix.
NARROW_LINE(gcm128_encrypt_vaes2, R_CPU_FEATURE_AVX512F, 16, true);
NARROW_LINE(gcm128_encrypt_aesni, R_CPU_FEATURE_VAES, 16, true);
NARROW_LINE(gcm128_encrypt_twopass, R_CPU_FEATURE_AVX, 16, true);
NARROW_LINE(gcm128_decrypt_aesni, R_CPU_FEATURE_VAES, 16, false);
NARROW_LINE(gcm128_decrypt_twopass, R_CPU_FEATURE_AVX, 16, false);
AEAD_LINES(Xts, xts128_encrypt, 16, true);
AEAD_LINES(Xts, xts128_decrypt, 16, false);
AEAD_LINES(Xts, xts256_encrypt, 32, true);
AEAD_LINES(Xts, xts256_decrypt, 32, false);

// The second argument has to match the names listed in main, or the ratio is left out without a
// message.
BENCHMARK_CAPTURE(Ours, cbc_encrypt, kCbcEnc)->Arg(1024)->Arg(16384)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(OpenSsl, cbc_encrypt, kCbcEnc)->Arg(1024)->Arg(16384)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(Ours, cbc_decrypt, kCbcDec)->Arg(1024)->Arg(16384)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(OpenSsl, cbc_decrypt, kCbcDec)->Arg(1024)->Arg(16384)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(Ours, ctr, kCtr)->Arg(1024)->Arg(16384)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(OpenSsl, ctr, kCtr)->Arg(1024)->Arg(16384)->ComputeStatistics("min", Fastest);

}  // namespace

int main(int argc, char** argv) {
    return bench_ratio::Main(argc, argv, [](const RatioReporter& r) {
        // Processor time rather than wall time: on a shared machine the wall time
        // of a single-threaded loop mostly measures the other processes.
        std::printf(
            "\nAES-128 speed relative to OpenSSL EVP (OpenSSL CPU time / our CPU time, fastest repetition; "
            ">= 0.9 is the target for CBC encrypt and CTR at 16 KiB)\n");
        for (const char* op : {"cbc_encrypt", "cbc_decrypt", "ctr"}) {
            for (const char* len : {"1024", "16384"}) {
                const std::string suffix = std::string("/") + op + "/" + len;
                const double x = r.Relative("Ours" + suffix, "OpenSsl" + suffix);
                if (x > 0) std::printf("%-12s %6s bytes: %.2fx\n", op, len, x);
            }
        }
        std::printf("\nAES-GCM and AES-XTS relative to OpenSSL EVP (same measure; target >= 1.0 at 16 KiB)\n");
        for (const char* fn : {"Gcm", "Xts"}) {
            for (const char* op : {"encrypt", "decrypt"}) {
                for (const char* bits : {"128", "256"}) {
                    for (const char* len : {"16384", "1024"}) {
                        // The std::string makes this a comparison of characters; two plain const
                        // char pointers would be compared by address.
                        const std::string line =
                            std::string(fn == std::string("Gcm") ? "gcm" : "xts") + bits + "_" + op;
                        const std::string suffix = "/" + line + "/" + len;
                        const double x =
                            r.Relative(std::string("Ours") + fn + suffix, std::string("OpenSsl") + fn + suffix);
                        if (x > 0) std::printf("%-15s %6s bytes: %.2fx\n", line.c_str(), len, x);
                    }
                }
            }
        }
        std::printf("\nNarrower GCM paths (features hidden) against the same OpenSSL lines, 16 KiB\n");
        for (const char* line : {"gcm128_encrypt_vaes2", "gcm128_encrypt_aesni", "gcm128_encrypt_twopass",
                                 "gcm128_decrypt_aesni", "gcm128_decrypt_twopass"}) {
            // For example, gcm128_encrypt_vaes2 becomes gcm128_encrypt, whose 16 KiB OpenSSL time
            // serves as the reference for all three narrower encryption paths.
            const std::string name(line), base = name.substr(0, name.rfind('_'));
            auto it = r.times.find("OursGcm/" + name + "/16384");
            auto ref = r.times.find("OpenSslGcm/" + base + "/16384");
            if (it != r.times.end() && ref != r.times.end() && it->second > 0)
                std::printf("%-23s 16384 bytes: %.2fx\n", line, ref->second / it->second);
        }
    });
}
