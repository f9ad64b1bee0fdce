// AES-CBC encryption, AES-CBC decryption and AES-CTR through the cipher
// object (the record chosen for this processor) against OpenSSL EVP in the
// same run; the ratios (OpenSSL time / our time) are printed at the end.
// Run with --benchmark_repetitions=N to compare the fastest of N runs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "crypto_kernel/aes/r_aes_alg.h"
#include "crypto_kernel/cipher/r_ck_cipher.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_res_int.h"

namespace {

using bench_ratio::Fastest;
using bench_ratio::RatioReporter;

enum Op { kCbcEnc = 0, kCbcDec = 1, kCtr = 2 };

int item_method(const R_RES_ITEM* item, int cmd, void* out) {
    if (cmd != R_RES_CMD_GET_INFO) return 10011;
    *static_cast<const void**>(out) = item->impl;
    return 0;
}

// A bare algorithm object over the AES cipher kind.
struct Obj {
    R_MEM* mem = nullptr;
    R_KALG k{};
    R_RES_ITEM item{};
    explicit Obj(int mode) {
        static R_KALG_METHOD method{};
        R_MEM_new_default(&mem);
        k.method = &method;
        k.mem = mem;
        item.type = 601;
        item.method = item_method;
        item.impl = ri_aes_cipher_info(mode, 16);
        r_ck_cipher_new(&k, &item);
    }
    ~Obj() {
        r_ck_cipher_free(&k);
        R_MEM_delete(&mem);
    }
};

void Ours(benchmark::State& state, Op op) {
    const size_t len = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> in(len, 0x5a), out(len + 32);
    unsigned char key[16], iv[16];
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<unsigned char>(i * 7);
        iv[i] = static_cast<unsigned char>(i * 13);
    }
    Obj o(op == kCtr ? R_AES_MODE_CTR : R_AES_MODE_CBC);
    int32_t nopad = 0;
    r_ck_cipher_set_info(&o.k, 41020, &nopad);
    R_ITEM k{16, key}, v{16, iv};
    r_ck_cipher_init(&o.k, &k, &v, op != kCbcDec);
    const char* name = nullptr;
    r_ck_cipher_get_info(&o.k, 30027, &name);
    for (auto _ : state) {
        unsigned int n = static_cast<unsigned int>(out.size());
        if (r_ck_cipher_update(&o.k, in.data(), static_cast<unsigned int>(len), out.data(), &n) != 0 || n != len) {
            state.SkipWithError("update failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(name ? name : "?");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

void OpenSsl(benchmark::State& state, Op op) {
    const size_t len = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> in(len, 0x5a), out(len + 32);
    unsigned char key[16], iv[16];
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<unsigned char>(i * 7);
        iv[i] = static_cast<unsigned char>(i * 13);
    }
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, op == kCtr ? EVP_aes_128_ctr() : EVP_aes_128_cbc(), nullptr, key, iv, op != kCbcDec);
    EVP_CIPHER_CTX_set_padding(c, 0);
    for (auto _ : state) {
        int n = 0;
        EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(len));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(c);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

BENCHMARK_CAPTURE(Ours, cbc_encrypt, kCbcEnc)->Arg(1024)->Arg(16384)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(OpenSsl, cbc_encrypt, kCbcEnc)->Arg(1024)->Arg(16384)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(Ours, cbc_decrypt, kCbcDec)->Arg(1024)->Arg(16384)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(OpenSsl, cbc_decrypt, kCbcDec)->Arg(1024)->Arg(16384)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(Ours, ctr, kCtr)->Arg(1024)->Arg(16384)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(OpenSsl, ctr, kCtr)->Arg(1024)->Arg(16384)->ComputeStatistics("min", Fastest);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Processor time rather than wall time: on a shared machine the wall time
    // of a single-threaded loop mostly measures the other processes.
    std::printf(
        "\nAES-128 speed relative to OpenSSL EVP (OpenSSL CPU time / our CPU time, fastest repetition; "
        ">= 0.9 is the target for CBC encrypt and CTR at 16 KiB)\n");
    for (const char* op : {"cbc_encrypt", "cbc_decrypt", "ctr"}) {
        for (const char* len : {"1024", "16384"}) {
            const std::string suffix = std::string("/") + op + "/" + len;
            auto get = [&](const std::string& n) {
                auto it = reporter.times.find(n + suffix);
                return it == reporter.times.end() ? 0.0 : it->second;
            };
            const double ours = get("Ours"), ossl = get("OpenSsl");
            if (ours > 0 && ossl > 0) std::printf("%-12s %6s bytes: %.2fx\n", op, len, ossl / ours);
        }
    }
    benchmark::Shutdown();
    return 0;
}
