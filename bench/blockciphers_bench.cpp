// ARIA-128, Camellia-128 and SEED in CBC encryption through the cipher
// object against OpenSSL EVP (SEED from its legacy provider) in the same
// run, the OpenSSL cipher objects fetched once outside the timed loops; the
// ratios (OpenSSL time / our time, fastest repetition) are printed at the end.
// Run with --benchmark_repetitions=N to compare the fastest of N runs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "crypto_kernel/cipher/r_ck_cipher.h"
#include "crypto_kernel/cipher/r_ck_cipher_kind.h"
#include "crypto_kernel/ciphers/r_ciphers.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_res_int.h"

namespace {

using bench_ratio::Fastest;
using bench_ratio::RatioReporter;

struct Alg {
    const char* name;
    const R_CK_CIPHER_IMPL* (*select)(void);
    const char* evp;
};
const Alg kAlgs[] = {{"aria128_cbc", ri_aria_cbc_select, "ARIA-128-CBC"},
                     {"camellia128_cbc", ri_cam_cbc_select, "CAMELLIA-128-CBC"},
                     {"seed_cbc", ri_seed_cbc_select, "SEED-CBC"}};

int item_method(const R_RES_ITEM* item, int cmd, void* out) {
    if (cmd != R_RES_CMD_GET_INFO) return 10011;
    *static_cast<const void**>(out) = item->impl;
    return 0;
}

// A bare algorithm object over the generic cipher kind.
struct Obj {
    R_MEM* mem = nullptr;
    R_KALG k{};
    R_RES_ITEM item{};
    R_CK_CIPHER_INFO info{};
    explicit Obj(const Alg& a) {
        static R_KALG_METHOD method{};
        R_MEM_new_default(&mem);
        k.method = &method;
        k.mem = mem;
        info = {&r_ck_cipher_kind_table, 16, a.select, nullptr};
        item.type = 601;
        item.method = item_method;
        item.impl = &info;
        r_ck_cipher_new(&k, &item);
    }
    ~Obj() {
        r_ck_cipher_free(&k);
        R_MEM_delete(&mem);
    }
};

void Ours(benchmark::State& state, const Alg* a) {
    const size_t len = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> in(len, 0x5a), out(len + 32);
    unsigned char key[16], iv[16];
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<unsigned char>(i * 7);
        iv[i] = static_cast<unsigned char>(i * 13);
    }
    Obj o(*a);
    int32_t nopad = 0;
    r_ck_cipher_set_info(&o.k, 41020, &nopad);
    R_ITEM k{16, key}, v{16, iv};
    if (r_ck_cipher_init(&o.k, &k, &v, 1) != 0) {
        state.SkipWithError("init failed");
        return;
    }
    for (auto _ : state) {
        unsigned int n = static_cast<unsigned int>(out.size());
        if (r_ck_cipher_update(&o.k, in.data(), static_cast<unsigned int>(len), out.data(), &n) != 0 || n != len) {
            state.SkipWithError("update failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

// OpenSSL's cipher objects, fetched once.
struct Fetched {
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* dflt = OSSL_PROVIDER_load(nullptr, "default");
    std::map<std::string, EVP_CIPHER*> ciphers;
    Fetched() {
        for (const Alg& a : kAlgs) ciphers[a.evp] = EVP_CIPHER_fetch(nullptr, a.evp, nullptr);
    }
};
Fetched& fetched() {
    static Fetched f;
    return f;
}

void OpenSsl(benchmark::State& state, const Alg* a) {
    const size_t len = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> in(len, 0x5a), out(len + 32);
    unsigned char key[16], iv[16];
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<unsigned char>(i * 7);
        iv[i] = static_cast<unsigned char>(i * 13);
    }
    EVP_CIPHER* cipher = fetched().ciphers[a->evp];
    if (!cipher) {
        state.SkipWithError("not in OpenSSL");
        return;
    }
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, cipher, nullptr, key, iv, 1);
    EVP_CIPHER_CTX_set_padding(c, 0);
    for (auto _ : state) {
        int n = 0;
        EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(len));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(c);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

BENCHMARK_CAPTURE(Ours, aria128_cbc, &kAlgs[0])->Arg(16384)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(OpenSsl, aria128_cbc, &kAlgs[0])->Arg(16384)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(Ours, camellia128_cbc, &kAlgs[1])->Arg(16384)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(OpenSsl, camellia128_cbc, &kAlgs[1])->Arg(16384)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(Ours, seed_cbc, &kAlgs[2])->Arg(16384)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(OpenSsl, seed_cbc, &kAlgs[2])->Arg(16384)->ComputeStatistics("min", Fastest);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fetched();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf(
        "\nCBC encryption speed relative to OpenSSL EVP (OpenSSL CPU time / our CPU time, fastest "
        "repetition, 16 KiB)\n");
    for (const Alg& a : kAlgs) {
        const std::string suffix = std::string("/") + a.name + "/16384";
        auto get = [&](const std::string& n) {
            auto it = reporter.times.find(n + suffix);
            return it == reporter.times.end() ? 0.0 : it->second;
        };
        const double ours = get("Ours"), ossl = get("OpenSsl");
        if (ours > 0 && ossl > 0) std::printf("%-16s %.2fx\n", a.name, ossl / ours);
    }
    benchmark::Shutdown();
    return 0;
}
