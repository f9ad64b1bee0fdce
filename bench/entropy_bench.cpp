// What seeding from the system's entropy costs: the "Process Lists" sample
// alone (every listed process's times, memory and I/O counters, up to 1,024
// processes), the entropy generator (RANDOM_ENTROPY, 32 bytes) and a new
// default generator instantiated from it, each with the machine's own
// processes and with sleeping children added until more than 1,024 are
// present; against OpenSSL's seed source and a CTR-DRBG over it, both
// fetched once outside the timed loop. A client run seeds two generators,
// each of which takes one process-list sample. Ratios (OpenSSL CPU time /
// ours, fastest repetition) are printed at the end; run with
// --benchmark_repetitions=N.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "crypto_kernel/core/r_state_int.h"
#include "crypto_kernel/random/r_process_list.h"
#include "r_lib_ctx.h"
#include "r_rand.h"
#include "r_res.h"
#include "source/common/crypto/r_cr_int.h"
#include "tests/support/sleepers.h"

namespace {

using bench_ratio::Fastest;

constexpr unsigned kOut = 32;
constexpr size_t kBusy = 1024 + 16; /* processes present in the busy runs */

// A crypto context over the built-in crypto list, made once.
R_CR_CTX* crypto_ctx() {
    static R_CR_CTX* const cctx = [] {
        R_STATE_init_defaults();
        R_LIB_CTX* lib = nullptr;
        R_CR_CTX* c = nullptr;
        if (R_LIB_CTX_new(R_RES_LIST_get_crypto(), 0, &lib) == 0) R_CR_CTX_new_ef(lib, nullptr, &c);
        return c;
    }();
    return cctx;
}

size_t processes_present() {
    std::vector<uint32_t> ids(1u << 16);
    uint32_t bytes = 0;
    const int folder = ri_process_folder_open();
    ri_enum_processes(folder, ids.data(), static_cast<uint32_t>(ids.size() * 4), &bytes);
    if (folder >= 0) close(folder);
    return bytes / 4;
}

// With range(0) non-zero, sleeping children bring the machine to kBusy
// processes for the benchmark's run; gone again when it ends.
struct Crowd {
    halvtest::Sleepers sleepers;
    explicit Crowd(const benchmark::State& state) {
        if (!state.range(0)) return;
        const size_t present = processes_present();
        if (present < kBusy) sleepers.spawn(kBusy - present);
    }
};

void OursProcessListSample(benchmark::State& state) {
    Crowd crowd(state);
    unsigned char out[RI_PROCESS_LIST_SAMPLE_LEN];
    uint32_t listed = 0;
    unsigned int opened = 0;
    for (auto _ : state) {
        opened = ri_process_list_sample(out, &listed);
        benchmark::DoNotOptimize(out);
    }
    state.counters["listed"] = listed;
    state.counters["opened"] = opened;
}

// A new generator of algorithm alg, its first kOut bytes, freed.
void OursGenerator(benchmark::State& state, int alg) {
    Crowd crowd(state);
    unsigned char out[kOut];
    for (auto _ : state) {
        R_CR* r = nullptr;
        unsigned int n = 0;
        if (R_CR_new(crypto_ctx(), R_CR_CLASS_RANDOM, alg, 0, &r) != 0 || R_CR_random_bytes(r, kOut, out, &n) != 0 ||
            n != kOut) {
            R_CR_free(r);
            state.SkipWithError("no random bytes");
            return;
        }
        R_CR_free(r);
        benchmark::DoNotOptimize(out);
    }
}
void OursEntropy(benchmark::State& state) { OursGenerator(state, R_CR_ID_RANDOM_ENTROPY); }
void OursDefault(benchmark::State& state) { OursGenerator(state, R_CR_ID_RANDOM); }

// OpenSSL's seed source alone, and its AES-256 CTR-DRBG over a new seed
// source, each new per iteration with its first kOut bytes.
void OpenSslSeedSource(benchmark::State& state) {
    EVP_RAND* seed = EVP_RAND_fetch(nullptr, "SEED-SRC", nullptr);
    unsigned char out[kOut];
    for (auto _ : state) {
        EVP_RAND_CTX* c = EVP_RAND_CTX_new(seed, nullptr);
        if (!c || !EVP_RAND_instantiate(c, 0, 0, nullptr, 0, nullptr) ||
            !EVP_RAND_generate(c, out, kOut, 0, 0, nullptr, 0)) {
            EVP_RAND_CTX_free(c);
            state.SkipWithError("OpenSSL seed source failed");
            break;
        }
        EVP_RAND_CTX_free(c);
        benchmark::DoNotOptimize(out);
    }
    EVP_RAND_free(seed);
}
void OpenSslCtrDrbg(benchmark::State& state) {
    EVP_RAND* seed = EVP_RAND_fetch(nullptr, "SEED-SRC", nullptr);
    EVP_RAND* ctr = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
    char cipher[] = "AES-256-CTR";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
                                 OSSL_PARAM_construct_end()};
    unsigned char out[kOut];
    for (auto _ : state) {
        EVP_RAND_CTX* parent = EVP_RAND_CTX_new(seed, nullptr);
        EVP_RAND_CTX* c = parent ? EVP_RAND_CTX_new(ctr, parent) : nullptr;
        const bool ok = c && EVP_RAND_instantiate(parent, 0, 0, nullptr, 0, nullptr) &&
                        EVP_RAND_instantiate(c, 256, 0, nullptr, 0, params) &&
                        EVP_RAND_generate(c, out, kOut, 256, 0, nullptr, 0);
        EVP_RAND_CTX_free(c);
        EVP_RAND_CTX_free(parent);
        if (!ok) {
            state.SkipWithError("OpenSSL CTR-DRBG failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    EVP_RAND_free(ctr);
    EVP_RAND_free(seed);
}

#define MIN ComputeStatistics("min", Fastest)
BENCHMARK(OursProcessListSample)->Arg(0)->Arg(1)->MIN;
BENCHMARK(OursEntropy)->Arg(0)->Arg(1)->MIN;
BENCHMARK(OpenSslSeedSource)->MIN;
BENCHMARK(OursDefault)->Arg(0)->Arg(1)->MIN;
BENCHMARK(OpenSslCtrDrbg)->MIN;

}  // namespace

int main(int argc, char** argv) {
    size_t machine = 0;
    return bench_ratio::Main(
        argc, argv, [&machine] { machine = processes_present(); },
        [&machine](const bench_ratio::RatioReporter& r) {
            const auto& t = r.times;
            std::printf("\nProcess-list sample (CPU time, fastest repetition): ");
            if (t.count("OursProcessListSample/0"))
                std::printf("%.2f ms with the machine's %zu processes", r.Time("OursProcessListSample/0") / 1e6,
                            machine);
            if (t.count("OursProcessListSample/1"))
                std::printf(", %.2f ms with %zu present (1,024 read)", r.Time("OursProcessListSample/1") / 1e6, kBusy);
            std::printf(
                "\nSeeding relative to OpenSSL (OpenSSL CPU time / our CPU time, fastest repetition; /0 the "
                "machine's processes, /1 more than 1,024):\n");
            const char* pairs[][2] = {{"OursEntropy/0", "OpenSslSeedSource"},
                                      {"OursEntropy/1", "OpenSslSeedSource"},
                                      {"OursDefault/0", "OpenSslCtrDrbg"},
                                      {"OursDefault/1", "OpenSslCtrDrbg"}};
            for (const auto& p : pairs) r.PrintRatio(p[0], p[1], 28, 4);
        });
}
