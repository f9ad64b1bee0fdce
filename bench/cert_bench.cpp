// Certificates and requests: verifying a certificate's signature through its
// own method against the raw verification of the same RSA-2048 signature over
// the same signed part (the method may cost at most 1.1 times the raw call),
// and decoding a request against OpenSSL's d2i_X509_REQ (at least 0.8 times
// OpenSSL's speed). Certificate, request and key are made by OpenSSL once
// outside the timed loops; the ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <vector>

#include "bench/bench_ratio.h"
#include "crypto_kernel/core/r_state_int.h"
#include "r_cert.h"
#include "r_lib_ctx.h"
#include "r_res.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Everything the four benchmarks share, made in the constructor: OpenSSL produces the certificate
// and the request, then our library parses the certificate and hands out the pieces that the raw
// verification needs.
struct Fixture {
    EVP_PKEY* ossl = nullptr;
    R_LIB_CTX* lib = nullptr;
    R_CERT_CTX* ctx = nullptr;
    R_CERT* cert = nullptr;
    R_PKEY* pub = nullptr;
    R_CR* raw = nullptr;
    Bytes cert_der, req_der, tbs, sig;

    Fixture() {
        ossl = EVP_RSA_gen(2048);
        X509* x = bench_ratio::OpenSslSelfSigned(ossl, "bench", 7, 0, 86400);
        cert_der = bench_ratio::OpenSslDer(i2d_X509, x);
        X509_free(x);
        X509_REQ* r = X509_REQ_new();
        X509_REQ_set_version(r, 0);
        X509_NAME* rn = X509_REQ_get_subject_name(r);
        X509_NAME_add_entry_by_txt(rn, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench-req"), -1, -1,
                                   0);
        X509_REQ_set_pubkey(r, ossl);
        X509_REQ_sign(r, ossl, EVP_sha256());
        req_der = bench_ratio::OpenSslDer(i2d_X509_REQ, r);
        X509_REQ_free(r);

        bench_ratio::crypto_lib(&lib);
        R_CERT_CTX_new(lib, 0, 0, &ctx);
        unsigned int used = 0;
        R_CERT_from_binary(ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(cert_der.size()), cert_der.data(), &used,
                           &cert);
        // The certificate is self-signed, so its own key is the one that verifies it.
        R_CERT_get_pkey(cert, 0, &pub);
        R_CERT_INFO_TYPED t{};
        R_CERT_get_info(cert, R_CERT_INFO_TBS, &t);
        // Copied out because the next query reuses t for the signature.
        tbs.assign(t.data, t.data + t.len);
        R_CERT_get_info(cert, R_CERT_INFO_SIGNATURE, &t);
        sig.assign(t.data, t.data + t.len);
        R_CR_CTX* cr = nullptr;
        R_CERT_CTX_get_info(ctx, R_CERT_CTX_INFO_CR_CTX, &cr);
        // Has to name the algorithm OpenSslSelfSigned signs with, SHA-256 with RSA, or the raw
        // verification would not fit the signature.
        R_CR_new(cr, R_CR_CLASS_SIGNATURE, R_CR_ID_SHA256_RSA, 0, &raw);
    }
};

// Built on the first call. Each benchmark calls this before its loop, so the RSA key generation
// stays out of the timed part.
Fixture& fx() {
    static Fixture f;
    return f;
}

void OursCertVerify(benchmark::State& state) {
    Fixture& f = fx();
    for (auto _ : state) {
        int result = 0;
        // Success takes both a zero return code and result 1; result starts at 0 in each
        // iteration, so an earlier success cannot carry over.
        if (R_CERT_verify_signature(f.cert, f.pub, &result) != 0 || result != 1) state.SkipWithError("verify");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(OursCertVerify)->ComputeStatistics("min", bench_ratio::Fastest);

void OursRawVerify(benchmark::State& state) {
    Fixture& f = fx();
    for (auto _ : state) {
        // The sense is the opposite of result in OursCertVerify: 0 means the signature fits.
        // Starting at 1, a call that left it untouched would count as a failure.
        int mismatch = 1;
        // The init is repeated in each iteration, so the raw time covers a complete verification
        // from the key onwards.
        if (R_CR_verify_init(f.raw, f.pub) != 0 ||
            R_CR_verify(f.raw, f.tbs.data(), static_cast<unsigned int>(f.tbs.size()), f.sig.data(),
                        static_cast<unsigned int>(f.sig.size()), &mismatch) != 0 ||
            mismatch != 0)
            state.SkipWithError("raw verify");
        benchmark::DoNotOptimize(mismatch);
    }
}
BENCHMARK(OursRawVerify)->ComputeStatistics("min", bench_ratio::Fastest);

void OursReqDecode(benchmark::State& state) {
    Fixture& f = fx();
    for (auto _ : state) {
        R_CERT* req = nullptr;
        unsigned int used = 0;
        if (R_CERT_REQ_from_binary(f.ctx, R_CERT_REQ_FLAG_DEFAULT, static_cast<unsigned int>(f.req_der.size()),
                                   f.req_der.data(), &used, &req) != 0)
            state.SkipWithError("decode");
        // Releasing the request is timed too, as X509_REQ_free is on OpenSSL's side.
        R_CERT_delete(req);
    }
}
BENCHMARK(OursReqDecode)->ComputeStatistics("min", bench_ratio::Fastest);

void OpenSslReqDecode(benchmark::State& state) {
    Fixture& f = fx();
    for (auto _ : state) {
        // d2i_X509_REQ moves the pointer past what it read, so it has to be set back to the
        // beginning each time.
        const unsigned char* p = f.req_der.data();
        X509_REQ* r = d2i_X509_REQ(nullptr, &p, static_cast<long>(f.req_der.size()));
        if (r == nullptr) state.SkipWithError("d2i");
        X509_REQ_free(r);
    }
}
BENCHMARK(OpenSslReqDecode)->ComputeStatistics("min", bench_ratio::Fastest);

}  // namespace

int main(int argc, char** argv) {
    return bench_ratio::Main(argc, argv, [](const bench_ratio::RatioReporter& r) {
        // These two times form a cost, the method over the raw call, so smaller is better: 1.05
        // means 5 percent overhead. The request ratio below is a speed, where larger is better.
        const double raw = r.Time("OursRawVerify"), method = r.Time("OursCertVerify");
        std::printf(
            "\nCertificate verification through its method / raw signature verification: %.3fx (target <= 1.1)\n",
            raw > 0 ? method / raw : 0.0);
        std::printf("Request decoding relative to d2i_X509_REQ (OpenSSL time / our time): %.2fx (target >= 0.8)\n",
                    r.Relative("OursReqDecode", "OpenSslReqDecode"));
    });
}
