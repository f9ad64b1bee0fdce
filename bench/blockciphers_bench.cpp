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
#include "bench/cipher_bench_lib.h"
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

// A bare algorithm object over the generic cipher kind.
struct Obj {
    R_CK_CIPHER_INFO info;
    cipher_bench::Obj o;
    explicit Obj(const Alg& a) : info{&r_ck_cipher_kind_table, 16, a.select, nullptr}, o(&info) {}
};

void Ours(benchmark::State& state, const Alg* a) {
    cipher_bench::Input b(static_cast<size_t>(state.range(0)));
    Obj obj(*a);
    cipher_bench::Obj& o = obj.o;
    int32_t nopad = 0;
    r_ck_cipher_set_info(&o.k, 41020, &nopad);
    R_ITEM k{16, b.key}, v{16, b.iv};
    if (r_ck_cipher_init(&o.k, &k, &v, 1) != 0) {
        state.SkipWithError("init failed");
        return;
    }
    cipher_bench::our_updates(state, o, b);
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
    cipher_bench::Input b(static_cast<size_t>(state.range(0)));
    EVP_CIPHER* cipher = fetched().ciphers[a->evp];
    if (!cipher) {
        state.SkipWithError("not in OpenSSL");
        return;
    }
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, cipher, nullptr, b.key, b.iv, 1);
    EVP_CIPHER_CTX_set_padding(c, 0);
    cipher_bench::openssl_updates(state, c, b);
}

BENCHMARK_CAPTURE(Ours, aria128_cbc, &kAlgs[0])->Arg(16384)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(OpenSsl, aria128_cbc, &kAlgs[0])->Arg(16384)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(Ours, camellia128_cbc, &kAlgs[1])->Arg(16384)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(OpenSsl, camellia128_cbc, &kAlgs[1])->Arg(16384)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(Ours, seed_cbc, &kAlgs[2])->Arg(16384)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(OpenSsl, seed_cbc, &kAlgs[2])->Arg(16384)->ComputeStatistics("min", Fastest);

}  // namespace

int main(int argc, char** argv) {
    return bench_ratio::Main(
        argc, argv, [] { fetched(); },
        [](const RatioReporter& r) {
            std::printf(
                "\nCBC encryption speed relative to OpenSSL EVP (OpenSSL CPU time / our CPU time, fastest "
                "repetition, 16 KiB)\n");
            for (const Alg& a : kAlgs) {
                const std::string suffix = std::string("/") + a.name + "/16384";
                const double x = r.Relative("Ours" + suffix, "OpenSsl" + suffix);
                if (x > 0) std::printf("%-16s %.2fx\n", a.name, x);
            }
        });
}
