// OCSP: decoding a basic response and checking its RSA-2048 signature
// against d2i_OCSP_RESPONSE and OCSP_basic_verify (at least 0.8 times
// OpenSSL's speed). The response, the CA and its key are made by OpenSSL
// once outside the timed loops; both sides check the same signature with the
// CA's key (OpenSSL told to trust the given signer and skip its chain).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_ratio.h"
#include "crypto_kernel/core/r_state_int.h"
#include "r_cert.h"
#include "r_lib_ctx.h"
#include "r_ocsp.h"
#include "r_res.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Everything the two timed loops share: one DER response, the CA as OpenSSL wants it (a signer
// list and a store) and the same CA's key read out of its certificate for our side. The
// constructor fills it all once, and nothing is released, so each pointer stays valid until the
// process ends.
struct Fixture {
    Bytes response;
    X509* ca = nullptr;
    STACK_OF(X509) * signers = nullptr;
    X509_STORE* store = nullptr;
    R_LIB_CTX* lib = nullptr;
    R_CERT_CTX* cctx = nullptr;
    R_CERT* our_ca = nullptr;
    R_PKEY* our_key = nullptr;
    R_OCSP_CTX* octx = nullptr;

    Fixture() {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        ca = bench_ratio::OpenSslSelfSigned(key, "bench CA", 1, 0, 86400);
        OCSP_BASICRESP* bs = OCSP_BASICRESP_new();
        ASN1_INTEGER* serial = ASN1_INTEGER_new();
        ASN1_INTEGER_set(serial, 0x1001);
        OCSP_CERTID* id = OCSP_cert_id_new(EVP_sha1(), X509_get_subject_name(ca), X509_get0_pubkey_bitstr(ca), serial);
        ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
        ASN1_TIME* next = X509_gmtime_adj(nullptr, 3600);
        OCSP_basic_add1_status(bs, id, V_OCSP_CERTSTATUS_GOOD, 0, nullptr, now, next);
        // Signs the response data as it stands, so the status has to be added before this. The
        // signer is the CA itself, which is why our side can verify with the key taken from the CA
        // certificate.
        OCSP_basic_sign(bs, ca, key, EVP_sha256(), nullptr, 0);
        OCSP_RESPONSE* resp = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, bs);
        response = bench_ratio::OpenSslDer(i2d_OCSP_RESPONSE, resp);
        OCSP_RESPONSE_free(resp);
        OCSP_BASICRESP_free(bs);
        OCSP_CERTID_free(id);
        ASN1_INTEGER_free(serial);
        ASN1_TIME_free(now);
        ASN1_TIME_free(next);
        EVP_PKEY_free(key);
        // The push takes no reference of its own, so the list borrows ca and ca has to outlive it.
        signers = sk_X509_new_null();
        sk_X509_push(signers, ca);
        // The store stays empty: OCSP_NOVERIFY builds no chain, so no trust anchor is looked up in
        // it.
        store = X509_STORE_new();

        if (bench_ratio::crypto_lib(&lib) != 0 || R_CERT_CTX_new(lib, 0, 0, &cctx) != 0 ||
            R_OCSP_CTX_new(lib, nullptr, &octx) != 0)
            std::abort();
        // A null pointer makes i2d_X509 allocate the buffer, hence the OPENSSL_free below.
        unsigned char* c = nullptr;
        const int clen = i2d_X509(ca, &c);
        unsigned int used = 0;
        if (R_CERT_from_binary(cctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(clen), c, &used, &our_ca) != 0 ||
            R_CERT_get_info(our_ca, R_CERT_INFO_PKEY, &our_key) != 0)
            std::abort();
        OPENSSL_free(c);
    }
};

// Built on the first call. Both benchmarks call this before their loop, so key generation and
// signing stay out of the timings.
Fixture& fx() {
    static Fixture f;
    return f;
}

// Each pass creates, decodes, verifies and frees a response object, so allocation and release
// count here as they do in the OpenSSL loop.
void OursDecodeVerify(benchmark::State& state) {
    Fixture& f = fx();
    for (auto _ : state) {
        R_OCSP_RESP* resp = nullptr;
        unsigned int used = 0;
        int valid = 0;
        // The return code and valid are separate answers: the pass counts only if each call
        // returns 0 and valid was set to 1.
        if (R_OCSP_RESP_new(f.octx, &resp) != 0 ||
            R_OCSP_RESP_from_binary(resp, static_cast<unsigned int>(f.response.size()), f.response.data(), &used) !=
                0 ||
            R_OCSP_RESP_verify(resp, f.our_key, &valid) != 0 || valid != 1)
            state.SkipWithError("our decode or verification failed");
        R_OCSP_RESP_free(resp);
        benchmark::DoNotOptimize(valid);
    }
}
BENCHMARK(OursDecodeVerify)->ComputeStatistics("min", bench_ratio::Fastest);

void OpenSslDecodeVerify(benchmark::State& state) {
    Fixture& f = fx();
    for (auto _ : state) {
        // d2i advances the pointer it is given, so each pass starts from a new copy.
        const unsigned char* p = f.response.data();
        OCSP_RESPONSE* resp = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(f.response.size()));
        // get1 hands out a reference of its own, so bs and resp are both freed below.
        OCSP_BASICRESP* bs = resp != nullptr ? OCSP_response_get1_basic(resp) : nullptr;
        const int ok = bs != nullptr
                           ? OCSP_basic_verify(bs, f.signers, f.store, OCSP_TRUSTOTHER | OCSP_NOVERIFY | OCSP_NOINTERN)
                           : 0;
        if (ok != 1) state.SkipWithError("OpenSSL decode or verification failed");
        OCSP_BASICRESP_free(bs);
        OCSP_RESPONSE_free(resp);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(OpenSslDecodeVerify)->ComputeStatistics("min", bench_ratio::Fastest);

}  // namespace

// The strings passed to Relative have to match the registered function names. If OpenSSL takes 50
// us and ours 40 us, the line shows 1.25x.
int main(int argc, char** argv) {
    return bench_ratio::Main(argc, argv, [](const bench_ratio::RatioReporter& r) {
        std::printf(
            "\nOCSP response decode and RSA-2048 verify relative to OCSP_basic_verify (OpenSSL time / our time): "
            "%.2fx (target >= 0.8)\n",
            r.Relative("OursDecodeVerify", "OpenSslDecodeVerify"));
    });
}
