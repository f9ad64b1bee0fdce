// Modular exponentiation speed against OpenSSL's BN_mod_exp_mont, plain and
// constant-time, measured in the same run; the ratios (OpenSSL processor time
// / ours) are printed at the end.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "crypto_kernel/bn/r_bn_int.h"
#include "crypto_kernel/core/r_mem_int.h"

namespace {

// Modulus, base and exponent as big-endian byte strings, the form BN_bin2bn reads.
struct Operands {
    std::vector<unsigned char> m, b, e;
};

// Seeds the generator from the sizes alone, so our side and OpenSSL work on the same numbers: 1024
// and 1024 give the seed 1024 * 7919 + 1024 = 8110080. The three values come from one stream, so
// reordering the calls changes them.
Operands MakeOperands(int bits, int ebits) {
    std::mt19937_64 rng(static_cast<uint64_t>(bits) * 7919 + ebits);
    auto random = [&](int nbits) {
        std::vector<unsigned char> v((nbits + 7) / 8);
        for (auto& c : v) c = static_cast<unsigned char>(rng());
        // Sets the top bit so that the number has its full length: 1024 bits give 128 bytes with
        // no leading zero bit.
        v[0] |= 0x80;
        return v;
    };
    Operands o;
    o.m = random(bits);
    // Montgomery multiplication needs an odd modulus, and BN_mod_exp_mont fails on an even one.
    o.m.back() |= 1;
    o.b = random(bits);
    o.b[0] &= 0x7F;  // below the modulus
    o.e = random(ebits);
    return o;
}

void OursModExp(benchmark::State& state, bool chooser) {
    int bits = static_cast<int>(state.range(0));
    Operands o = MakeOperands(bits, bits);
    R_MEM* mem = nullptr;
    R_MEM_new_default(&mem);
    R_BN_CTX ctx;
    r_bn_ctx_init(&ctx, mem);
    // Declared outside the if so that it lives until after ctx is freed. With chooser false the
    // context keeps what r_bn_ctx_init gave it.
    R_BN_SOURCE source = {nullptr, r_bn_modmul_choose, nullptr, nullptr};
    if (chooser) r_bn_ctx_set_source(&ctx, &source);
    R_BN m, b, e, r;
    for (R_BN* x : {&m, &b, &e, &r}) r_bn_init(x, mem);
    r_bn_from_bytes(&m, o.m.data(), static_cast<unsigned int>(o.m.size()), &ctx);
    r_bn_from_bytes(&b, o.b.data(), static_cast<unsigned int>(o.b.size()), &ctx);
    r_bn_from_bytes(&e, o.e.data(), static_cast<unsigned int>(o.e.size()), &ctx);
    for (auto _ : state) {
        if (r_bn_mod_exp(&r, &b, &e, &m, &ctx) != 0) state.SkipWithError("r_bn_mod_exp failed");
        benchmark::DoNotOptimize(r.d);
    }
    // The numbers and the context were set up over mem, so mem goes last.
    for (R_BN* x : {&m, &b, &e, &r}) r_bn_free(x, R_BN_FREE_WIPE);
    r_bn_ctx_free(&ctx, 0);
    R_MEM_delete(&mem);
}

void OpenSslModExp(benchmark::State& state, bool consttime) {
    int bits = static_cast<int>(state.range(0));
    Operands o = MakeOperands(bits, bits);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* m = BN_bin2bn(o.m.data(), static_cast<int>(o.m.size()), nullptr);
    BIGNUM* b = BN_bin2bn(o.b.data(), static_cast<int>(o.b.size()), nullptr);
    BIGNUM* e = BN_bin2bn(o.e.data(), static_cast<int>(o.e.size()), nullptr);
    BIGNUM* r = BN_new();
    // The flag on the exponent sends BN_mod_exp_mont to its constant-time form; the two OpenSSL
    // lines differ by this call alone.
    if (consttime) BN_set_flags(e, BN_FLG_CONSTTIME);
    for (auto _ : state) {
        // The null argument makes OpenSSL derive its Montgomery values for m inside every call, so
        // that work is part of the measured time.
        if (BN_mod_exp_mont(r, b, e, m, ctx, nullptr) != 1) state.SkipWithError("BN_mod_exp_mont failed");
        benchmark::DoNotOptimize(r);
    }
    BN_free(m);
    BN_free(b);
    BN_free(e);
    BN_free(r);
    BN_CTX_free(ctx);
}

// With --benchmark_repetitions the fastest repetition's processor time is
// used for the ratios, which keeps them steady on a busy machine.
using bench_ratio::Fastest;

BENCHMARK_CAPTURE(OursModExp, word_record, false)
    ->Arg(1024)
    ->Arg(2048)
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(OursModExp, sized_record, true)
    ->Arg(1024)
    ->Arg(2048)
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(OpenSslModExp, openssl, false)
    ->Arg(1024)
    ->Arg(2048)
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(OpenSslModExp, openssl_consttime, true)
    ->Arg(1024)
    ->Arg(2048)
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", Fastest);

}  // namespace

int main(int argc, char** argv) {
    return bench_ratio::Main(argc, argv, [](const bench_ratio::RatioReporter& r) {
        std::printf(
            "\nspeed relative to OpenSSL BN_mod_exp_mont (OpenSSL processor time / ours, fastest repetition; the "
            "target is >= 0.9 against the constant-time form at 1024 and 2048 bits)\n");
        for (const char* bits : {"1024", "2048", "4096"}) {
            // Rebuilds the registered name, such as OursModExp/word_record/2048; Time gives 0 for
            // a benchmark that did not run.
            auto get = [&](const std::string& name) { return r.Time(name + "/" + bits); };
            double ossl = get("OpenSslModExp/openssl");
            double ossl_ct = get("OpenSslModExp/openssl_consttime");
            double word = get("OursModExp/word_record");
            double sized = get("OursModExp/sized_record");
            // Above 1 we are faster: 900 us for OpenSSL and 1000 us for ours print as 0.90x. The
            // test also keeps the divisors from being zero.
            if (ossl > 0 && word > 0 && sized > 0)
                std::printf("%s bits: Word record %.2fx, sized record %.2fx (vs constant-time OpenSSL: %.2fx, %.2fx)\n",
                            bits, ossl / word, ossl / sized, ossl_ct / word, ossl_ct / sized);
        }
    });
}
