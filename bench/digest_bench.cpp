// Digest, HMAC and AES-GCM speed against OpenSSL's EVP in the same run; the
// ratios (OpenSSL time / our time, so 1.0 means as fast) are printed at the
// end. The ratios use the fastest repetition's CPU time per iteration
// (--benchmark_repetitions=N): on a shared machine wall time mostly measures
// the neighbours. OpenSSL's digest and cipher objects are fetched once,
// outside the timed loop, as a caller that cares about speed does.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "crypto_kernel/aes/r_aes.h"
#include "crypto_kernel/cipher/r_ck_impl.h"
#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/digest/r_ck_digest.h"
#include "crypto_kernel/gcm/r_ck_gcm.h"

namespace {

using bench_ratio::Fastest;

// Turns the iteration count into throughput: each iteration handles range(0) bytes, so 1,000
// iterations at 16384 report 16,384,000 bytes. The count is widened to int64_t before the product.
// It is called after the timed loop, when the count is complete.
void record(benchmark::State& state, const std::string& name) {
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    (void)name;
}

// Fills n bytes with a fixed pattern, so both libraries work on the same input in every run. The
// cast keeps the low byte: i = 8 gives 255, and i = 9 gives 286, stored as 30. A shorter buffer is
// a prefix of a longer one.
std::vector<unsigned char> buffer(size_t n) {
    std::vector<unsigned char> b(n);
    for (size_t i = 0; i < n; i++) b[i] = (unsigned char)(i * 31 + 7);
    return b;
}

// The lambda runs on the first call only. Every later call returns the same memory object, which
// lives until the process ends, so no benchmark may delete it.
R_MEM* mem() {
    static R_MEM* m = [] {
        R_MEM* x = nullptr;
        R_MEM_new_default(&x);
        return x;
    }();
    return m;
}

// select() runs once, before the loop, so choosing an implementation is not timed. The context is
// reused, and each iteration is one complete digest of the whole buffer in a single call.
void BM_Ours(benchmark::State& state, const R_CK_DIGEST_IMPL* (*select)()) {
    const auto data = buffer((size_t)state.range(0));
    R_CK_DIGEST_CTX* ctx = nullptr;
    r_ck_digest_ctx_new(&ctx, select(), mem());
    // 64 bytes hold the longest digest registered below, that of SHA-512.
    unsigned char out[64];
    for (auto _ : state) {
        r_ck_digest_ctx_digest(ctx, data.data(), (unsigned)data.size(), out);
        benchmark::DoNotOptimize(out);
    }
    r_ck_digest_ctx_free(ctx);
    record(state, "");
}

// Our digest with processor features hidden while it runs, so that the
// paths other processors take are timed here too.
void BM_OursMasked(benchmark::State& state, const R_CK_DIGEST_IMPL* (*select)(), std::vector<uint32_t> hidden) {
    // Feature numbers are spread over 32-bit words. Bit 37, for example, sets bit 5 of word 1.
    uint32_t mask[R_CPU_FEATURE_WORDS] = {0};
    for (uint32_t bit : hidden) mask[bit / 32] |= 1u << (bit % 32);
    // The mask has to be in place before BM_Ours, because select() is called in there. It is
    // cleared afterwards so that later benchmarks see all the processor's features again.
    r_cpu_features_mask_set(mask, R_CPU_FEATURE_WORDS);
    BM_Ours(state, select);
    r_cpu_features_mask_clear();
}

void BM_OpenSsl(benchmark::State& state, const char* name) {
    const auto data = buffer((size_t)state.range(0));
    // The fetch looks the algorithm up by name, which is costly next to a 64-byte digest, so it
    // stays outside the loop.
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    unsigned char out[64];
    unsigned int n = 0;
    for (auto _ : state) {
        // EVP_DigestFinal_ex ends the computation, so the context must be initialised again before
        // each message.
        EVP_DigestInit_ex(c, md, nullptr);
        EVP_DigestUpdate(c, data.data(), data.size());
        EVP_DigestFinal_ex(c, out, &n);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(c);
    EVP_MD_free(md);
    record(state, "");
}

void BM_OursGcm(benchmark::State& state) {
    const auto data = buffer((size_t)state.range(0));
    std::vector<unsigned char> out(data.size());
    const auto key = buffer(16), iv = buffer(12);
    R_CK_CIPHER_CTX* ctx = nullptr;
    ri_cipher_ctx_new(&ctx, ri_gcm_select_64k(), mem());
    // The key is set once, so its set-up is not timed. Each iteration supplies only a new message
    // under the same key and IV.
    ri_cipher_ctx_set_key(ctx, nullptr, key.data(), 16, 1, 0);
    unsigned char tag[16];
    int32_t n = 0;
    for (auto _ : state) {
        // The order within an iteration matters: IV, additional data (null output), end of the
        // additional data, payload, then the tag. The first 13 bytes of the key buffer serve as
        // additional data, and the OpenSSL benchmark uses the same bytes.
        ri_gcm_set_iv(ctx, nullptr, iv.data(), 12);
        ri_gcm_process(ctx, nullptr, key.data(), 13, nullptr);
        ri_gcm_get_info(nullptr, ctx, nullptr, R_CK_GCM_II_END_AAD, nullptr, nullptr);
        ri_gcm_process(ctx, out.data(), data.data(), (unsigned)data.size(), nullptr);
        ri_gcm_get_info(nullptr, ctx, nullptr, R_CK_GCM_II_TAG, &n, reinterpret_cast<void**>(tag));
        benchmark::DoNotOptimize(tag);
    }
    ri_cipher_ctx_free(ctx);
    record(state, "");
}

void BM_OpenSslGcm(benchmark::State& state) {
    const auto data = buffer((size_t)state.range(0));
    std::vector<unsigned char> out(data.size() + 16);
    const auto key = buffer(16), iv = buffer(12);
    EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // Sets the cipher and key without an IV, which leaves the key schedule outside the timed loop.
    EVP_EncryptInit_ex(c, gcm, nullptr, key.data(), nullptr);
    unsigned char tag[16];
    int n = 0;
    for (auto _ : state) {
        // Null cipher and key keep those already set. Only the IV is renewed, which starts a new
        // message.
        EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv.data());
        // A null output pointer tells OpenSSL that these 13 bytes are additional data, to be
        // authenticated but not encrypted.
        EVP_EncryptUpdate(c, nullptr, &n, key.data(), 13);
        EVP_EncryptUpdate(c, out.data(), &n, data.data(), (int)data.size());
        // n still holds the length written by the payload update, so the final call points just
        // past the ciphertext. GCM adds no bytes here, but the call completes the tag, which can
        // be read only afterwards.
        EVP_EncryptFinal_ex(c, out.data() + n, &n);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
        benchmark::DoNotOptimize(tag);
    }
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(gcm);
    record(state, "");
}

// The two halves of GCM on their own: GHASH by PCLMULQDQ and AES-CTR.
void BM_OursGhashPclmul(benchmark::State& state) {
    const auto data = buffer((size_t)state.range(0));
    alignas(16) unsigned char table[80];
    const auto h = buffer(16);
    ri_ghash_pclmul_init(table, h.data());
    // The hash state starts at zero and is not reset between iterations, so each pass continues
    // from the result of the one before. At 16384 bytes a pass covers 1,024 blocks of 16.
    unsigned char x[16] = {0};
    for (auto _ : state) {
        ri_ghash_pclmul_update(x, data.data(), data.size(), table);
        benchmark::DoNotOptimize(x);
    }
    record(state, "");
}

void BM_OursCtr(benchmark::State& state) {
    const auto data = buffer((size_t)state.range(0));
    std::vector<unsigned char> out(data.size());
    const auto key = buffer(16), iv = buffer(16);
    R_CK_CIPHER_CTX* ctx = nullptr;
    ri_cipher_ctx_new(&ctx, ri_aes_ctr_select(), mem());
    // Keying happens once, so the loop times only the processing of the buffer.
    ri_cipher_ctx_set_key(ctx, nullptr, key.data(), 16, 1, 0);
    for (auto _ : state) {
        ri_cipher_ctx_process(ctx, out.data(), data.data(), (unsigned)data.size());
        benchmark::DoNotOptimize(out.data());
    }
    ri_cipher_ctx_free(ctx);
    record(state, "");
}

}  // namespace

// Adds a "min" row over the repetitions, computed by Fastest. It stands last in each chain below,
// after the Arg calls.
#define MIN ComputeStatistics("min", Fastest)
// The capture name and the argument form the benchmark's name, here BM_Ours/sha1/16384 and
// BM_Ours/sha1/64, and main looks results up by these strings. At 64 bytes the fixed costs weigh
// most: SHA-1 padding alone brings a second 64-byte block.
BENCHMARK_CAPTURE(BM_Ours, sha1, r_ck_sha1_impl_select)->Arg(16384)->Arg(64)->MIN;
BENCHMARK_CAPTURE(BM_OpenSsl, sha1, "SHA1")->Arg(16384)->Arg(64)->MIN;
BENCHMARK_CAPTURE(BM_Ours, sha256, ri_digest_select_sha256)->Arg(16384)->Arg(64)->MIN;
BENCHMARK_CAPTURE(BM_OpenSsl, sha256, "SHA256")->Arg(16384)->Arg(64)->MIN;
// These lines pass an ri_impl_ function where the lines above pass a select function, so each one
// times a named implementation.
BENCHMARK_CAPTURE(BM_Ours, sha256_portable, ri_impl_sha256_k8_64_fast)->Arg(16384)->MIN;
BENCHMARK_CAPTURE(BM_Ours, sha256_rorx, ri_impl_sha256_rorx)->Arg(16384)->MIN;
BENCHMARK_CAPTURE(BM_Ours, sha1_portable, ri_impl_sha1_ck_64)->Arg(16384)->MIN;
BENCHMARK_CAPTURE(BM_Ours, sha1_avx2, ri_impl_sha1_ymm_64)->Arg(16384)->MIN;
BENCHMARK_CAPTURE(BM_Ours, sha512, ri_digest_select_sha512)->Arg(16384)->Arg(64)->MIN;
BENCHMARK_CAPTURE(BM_OpenSsl, sha512, "SHA512")->Arg(16384)->Arg(64)->MIN;
// The AVX2 path that processors without AVX-512 take (the plain line takes
// the AVX-512 one where the processor has it).
BENCHMARK_CAPTURE(BM_OursMasked, sha512_avx2, ri_digest_select_sha512, std::vector<uint32_t>{R_CPU_FEATURE_AVX512F})
    ->Arg(16384)
    ->MIN;
// The mask is cleared before other benchmarks run, so the OpenSSL SHA-512 line it is compared with
// is measured without it.
BENCHMARK_CAPTURE(BM_OursMasked, sha512_portable, ri_digest_select_sha512, std::vector<uint32_t>{R_CPU_FEATURE_AVX2})
    ->Arg(16384)
    ->MIN;
BENCHMARK_CAPTURE(BM_Ours, sha384, ri_digest_select_sha384)->Arg(16384)->Arg(64)->MIN;
BENCHMARK_CAPTURE(BM_OpenSsl, sha384, "SHA384")->Arg(16384)->Arg(64)->MIN;
BENCHMARK_CAPTURE(BM_Ours, md5, ri_digest_select_md5)->Arg(16384)->Arg(64)->MIN;
BENCHMARK_CAPTURE(BM_OpenSsl, md5, "MD5")->Arg(16384)->Arg(64)->MIN;
BENCHMARK_CAPTURE(BM_Ours, sha3_256, ri_digest_select_sha3_256)->Arg(16384)->Arg(64)->MIN;
BENCHMARK_CAPTURE(BM_OpenSsl, sha3_256, "SHA3-256")->Arg(16384)->Arg(64)->MIN;
BENCHMARK(BM_OursGcm)->Arg(16384)->Arg(1024)->MIN;
// GHASH and CTR have no OpenSSL counterpart here. They appear with their throughput in the normal
// output but not among the ratios.
BENCHMARK(BM_OursGhashPclmul)->Arg(16384)->MIN;
BENCHMARK(BM_OursCtr)->Arg(16384)->MIN;
BENCHMARK(BM_OpenSslGcm)->Arg(16384)->Arg(1024)->MIN;

int main(int argc, char** argv) {
    return bench_ratio::Main(argc, argv, [](const bench_ratio::RatioReporter& r) {
        std::printf("\nSpeed relative to OpenSSL (OpenSSL CPU time / our CPU time, fastest repetition):\n");
        auto ratio = [&r](const std::string& ours, const std::string& theirs) { r.PrintRatio(ours, theirs, 36, 2); };
        // Six algorithms at two sizes give twelve pairs. The strings must match the registered
        // names exactly, so a renamed capture or a changed Arg has to be changed here too.
        for (const char* a : {"sha1", "sha256", "sha512", "sha384", "md5", "sha3_256"})
            for (const char* n : {"16384", "64"})
                ratio(std::string("BM_Ours/") + a + "/" + n, std::string("BM_OpenSsl/") + a + "/" + n);
        // The single-path variants have no OpenSSL line of their own and are set against OpenSSL's
        // ordinary result for the same digest and size.
        ratio("BM_Ours/sha256_portable/16384", "BM_OpenSsl/sha256/16384");
        ratio("BM_Ours/sha256_rorx/16384", "BM_OpenSsl/sha256/16384");
        ratio("BM_OursMasked/sha512_avx2/16384", "BM_OpenSsl/sha512/16384");
        ratio("BM_OursMasked/sha512_portable/16384", "BM_OpenSsl/sha512/16384");
        ratio("BM_Ours/sha1_portable/16384", "BM_OpenSsl/sha1/16384");
        ratio("BM_Ours/sha1_avx2/16384", "BM_OpenSsl/sha1/16384");
        ratio("BM_OursGcm/16384", "BM_OpenSslGcm/16384");
        ratio("BM_OursGcm/1024", "BM_OpenSslGcm/1024");
    });
}
