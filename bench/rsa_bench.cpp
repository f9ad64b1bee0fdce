// RSA-2048 signing and verifying (PKCS #1 v1.5 over a SHA-256 digest) against
// OpenSSL's EVP_PKEY_sign and EVP_PKEY_verify in the same run, with one key
// made by OpenSSL; the objects of both sides are made once outside the timed
// loop. The ratios (OpenSSL time / our time, fastest repetition in processor
// time) are printed at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <vector>

#include "bench/bench_ratio.h"
#include "crypto_kernel/core/r_state_int.h"
#include "r_lib_ctx.h"
#include "r_pkey.h"
#include "r_res.h"
#include "source/common/crypto/r_cr_int.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Fixture {
    EVP_PKEY* ossl = nullptr;
    R_LIB_CTX* lib = nullptr;
    R_CR_CTX* cctx = nullptr;
    R_PKEY_CTX* pctx = nullptr;
    R_PKEY *priv = nullptr, *pub = nullptr;
    Bytes digest = Bytes(32, 0x3c);
    Bytes sig;

    Fixture() {
        ossl = EVP_RSA_gen(2048);
        R_STATE_init_defaults();
        R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib);
        R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto());
        R_CR_CTX_new_ef(lib, nullptr, &cctx);
        R_PKEY_CTX_new_ef(lib, nullptr, &pctx);
        priv = read(true);
        pub = read(false);
    }
    R_PKEY* read(bool private_key) {
        unsigned char* p = nullptr;
        const int n = private_key ? i2d_PrivateKey(ossl, &p) : i2d_PublicKey(ossl, &p);
        R_PKEY* k = nullptr;
        unsigned int used = 0;
        if (n > 0) R_PKEY_from_binary_ef(pctx, nullptr, 0, R_PKEY_TYPE_RSA, static_cast<unsigned int>(n), p, &used, &k);
        OPENSSL_free(p);
        return k;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

R_CR* signer(bool sign) {
    Fixture& f = fixture();
    R_CR* cr = nullptr;
    int32_t d = R_CR_ID_SHA256;
    if (R_CR_new(f.cctx, R_CR_CLASS_SIGNATURE, R_CR_ID_RSA_PKCS1, 0, &cr) != 0 ||
        (sign ? R_CR_sign_init(cr, f.priv) : R_CR_verify_init(cr, f.pub)) != 0 ||
        R_CR_set_info(cr, R_CR_INFO_ID_SIG_DIGEST, &d) != 0) {
        R_CR_free(cr);
        return nullptr;
    }
    return cr;
}

void OursSign(benchmark::State& state) {
    Fixture& f = fixture();
    R_CR* cr = signer(true);
    Bytes sig(256);
    for (auto _ : state) {
        unsigned int n = static_cast<unsigned int>(sig.size());
        if (!cr || R_CR_sign(cr, f.digest.data(), 32, sig.data(), &n) != 0) {
            state.SkipWithError("sign failed");
            break;
        }
        benchmark::DoNotOptimize(sig.data());
    }
    f.sig = sig;
    R_CR_free(cr);
}

void OursVerify(benchmark::State& state) {
    Fixture& f = fixture();
    R_CR* cr = signer(false);
    for (auto _ : state) {
        int result = -1;
        if (!cr || f.sig.size() != 256 || R_CR_verify(cr, f.digest.data(), 32, f.sig.data(), 256, &result) != 0 ||
            result != 0) {
            state.SkipWithError("verify failed");
            break;
        }
    }
    R_CR_free(cr);
}

EVP_PKEY_CTX* ossl_ctx(bool sign) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(fixture().ossl, nullptr);
    (sign ? EVP_PKEY_sign_init(c) : EVP_PKEY_verify_init(c));
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
    return c;
}

void OpenSslSign(benchmark::State& state) {
    Fixture& f = fixture();
    EVP_PKEY_CTX* c = ossl_ctx(true);
    Bytes sig(256);
    for (auto _ : state) {
        size_t n = sig.size();
        if (EVP_PKEY_sign(c, sig.data(), &n, f.digest.data(), 32) != 1) {
            state.SkipWithError("EVP_PKEY_sign failed");
            break;
        }
        benchmark::DoNotOptimize(sig.data());
    }
    EVP_PKEY_CTX_free(c);
}

void OpenSslVerify(benchmark::State& state) {
    Fixture& f = fixture();
    EVP_PKEY_CTX* c = ossl_ctx(false);
    for (auto _ : state) {
        if (f.sig.size() != 256 || EVP_PKEY_verify(c, f.sig.data(), 256, f.digest.data(), 32) != 1) {
            state.SkipWithError("EVP_PKEY_verify failed");
            break;
        }
    }
    EVP_PKEY_CTX_free(c);
}

BENCHMARK(OursSign)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", bench_ratio::Fastest);
BENCHMARK(OpenSslSign)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", bench_ratio::Fastest);
BENCHMARK(OursVerify)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", bench_ratio::Fastest);
BENCHMARK(OpenSslVerify)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", bench_ratio::Fastest);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench_ratio::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* ossl, const char* ours) {
        const double a = reporter.times[ossl], b = reporter.times[ours];
        return b > 0 ? a / b : 0.0;
    };
    std::printf("\nRSA-2048 relative to OpenSSL (OpenSSL time / our time, fastest repetition, processor time)\n");
    std::printf("sign   %.2fx (target >= 0.8)\n", ratio("OpenSslSign", "OursSign"));
    std::printf("verify %.2fx (target >= 0.9)\n", ratio("OpenSslVerify", "OursVerify"));
    benchmark::Shutdown();
    return 0;
}
