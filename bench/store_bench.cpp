// Certificate stores: adding 10,000 certificates to a store's list provider
// (target under 200 ms) against X509_STORE_add_cert, and a lookup by
// subject name in that store (target under 20 us) against
// X509_STORE_CTX_get_obj_by_subject. The certificates are made and decoded
// once outside the timed loops.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "crypto_kernel/core/r_state_int.h"
#include "r_cert.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_store.h"

namespace {

// The summary text in main spells out 10,000 as well, so a change here has to be made there too.
constexpr int kCount = 10000;
// Index 5000 lies in the middle of the batch, so the subject looked up has the common name "bench
// host 5000" and the serial number 5001.
constexpr int kLooked = kCount / 2;

// What the four benchmarks share, built in one go by the constructor. ours[i] and theirs[i] are
// the same certificate, so one index picks the same subject on both sides. The filled stores serve
// the lookups; the add benchmarks build a fresh store in each iteration.
struct Fixture {
    R_LIB_CTX* lib = nullptr;
    R_CERT_CTX* ctx = nullptr;
    std::vector<R_CERT*> ours;
    std::vector<X509*> theirs;
    R_CERT_STORE_CTX* full = nullptr;
    R_STORE_SEARCH* search = nullptr;
    R_CERT_NAME* looked = nullptr;
    X509_STORE* ossl_full = nullptr;
    X509_STORE_CTX* ossl_ctx = nullptr;

    Fixture() {
        bench_ratio::crypto_lib(&lib);
        R_CERT_CTX_new(lib, 0, 0, &ctx);
        // One key signs and the other is the subject key of all the certificates, which avoids
        // 10,000 key generations. Serial number and common name differ per turn, so the stores
        // meet no duplicates and a lookup has one match.
        EVP_PKEY* ca = EVP_EC_gen("P-256");
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509_NAME* issuer = X509_NAME_new();
        X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench CA"), -1,
                                   -1, 0);
        for (int i = 0; i < kCount; ++i) {
            X509* x = X509_new();
            // The version field counts from zero: 2 stands for X.509 v3.
            X509_set_version(x, 2);
            ASN1_INTEGER_set(X509_get_serialNumber(x), i + 1);
            X509_set_issuer_name(x, issuer);
            X509_NAME* subject = X509_NAME_new();
            const std::string cn = "bench host " + std::to_string(i);
            X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Halv Bench"),
                                       -1, -1, 0);
            X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                       -1, -1, 0);
            X509_set_subject_name(x, subject);
            X509_NAME_free(subject);
            X509_gmtime_adj(X509_getm_notBefore(x), 0);
            X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
            X509_set_pubkey(x, key);
            // Signing comes after the other fields are set, because the signature covers their
            // encoding.
            X509_sign(x, ca, EVP_sha256());
            unsigned char* der = nullptr;
            // With der null, i2d_X509 allocates the buffer itself, so it is released with
            // OPENSSL_free once our side has decoded the same bytes.
            const int n = i2d_X509(x, &der);
            R_CERT* c = nullptr;
            unsigned int used = 0;
            R_CERT_from_binary(ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(n), der, &used, &c);
            OPENSSL_free(der);
            ours.push_back(c);
            theirs.push_back(x);
        }
        X509_NAME_free(issuer);
        EVP_PKEY_free(ca);
        EVP_PKEY_free(key);
        // fill() walks ours, so it has to wait until the loop above has completed the list.
        full = fill();
        R_STORE_search_new(full, nullptr, &search);
        R_CERT_get_subject_name(ours[kLooked], &looked);
        ossl_full = X509_STORE_new();
        for (X509* x : theirs) X509_STORE_add_cert(ossl_full, x);
        ossl_ctx = X509_STORE_CTX_new();
        // No certificate or chain is passed, since the context serves for lookups in the store and
        // not for a verification.
        X509_STORE_CTX_init(ossl_ctx, ossl_full, nullptr, nullptr);
    }
    /* A store with every certificate added through one search. */
    R_CERT_STORE_CTX* fill() {
        R_CERT_STORE_CTX* s = nullptr;
        if (R_CERT_STORE_CTX_new_ef(lib, nullptr, &s) != 0) return nullptr;
        R_STORE_SEARCH* q = nullptr;
        R_STORE_search_new(s, nullptr, &q);
        for (R_CERT* c : ours) {
            // The reference is taken before the certificate is handed over, so the pointer in ours
            // keeps a count of its own while stores are filled and freed again and again.
            R_CERT_ctrl(c, R_CERT_CTRL_ADD_REF, nullptr);
            R_STORE_search_set_field(q, R_STORE_FIELD_CERT, c);
            // One failed add gives up the whole store, so a caller gets either all the
            // certificates or null.
            if (R_STORE_search_add(q) != 0) {
                R_STORE_search_free(&q);
                R_CERT_STORE_CTX_free(s);
                return nullptr;
            }
        }
        R_STORE_search_free(&q);
        return s;
    }
};

Fixture& fx() {
    // Built on the first call. The benchmarks call fx() ahead of their loops, so making the
    // certificates is not timed.
    static Fixture f;
    return f;
}

void OursAdd10k(benchmark::State& state) {
    Fixture& f = fx();
    for (auto _ : state) {
        R_CERT_STORE_CTX* s = f.fill();
        if (s == nullptr) state.SkipWithError("add");
        // Freeing 10,000 entries is kept out of the measured time, here and on the OpenSSL side.
        state.PauseTiming();
        R_CERT_STORE_CTX_free(s);
        state.ResumeTiming();
    }
}
BENCHMARK(OursAdd10k)->ComputeStatistics("min", bench_ratio::Fastest)->Unit(benchmark::kMillisecond);

void OpenSslAdd10k(benchmark::State& state) {
    Fixture& f = fx();
    for (auto _ : state) {
        X509_STORE* s = X509_STORE_new();
        for (X509* x : f.theirs)
            if (X509_STORE_add_cert(s, x) != 1) state.SkipWithError("add");
        state.PauseTiming();
        X509_STORE_free(s);
        state.ResumeTiming();
    }
}
BENCHMARK(OpenSslAdd10k)->ComputeStatistics("min", bench_ratio::Fastest)->Unit(benchmark::kMillisecond);

void OursLookupByName(benchmark::State& state) {
    Fixture& f = fx();
    for (auto _ : state) {
        if (R_STORE_search_set_name(f.search, f.looked, 0xffff) != 0) state.SkipWithError("lookup");
        // Ends this lookup so that the same search object can take the next one. It is timed, as
        // X509_OBJECT_free is in the OpenSSL loop.
        R_STORE_search_end(f.search);
    }
}
BENCHMARK(OursLookupByName)->ComputeStatistics("min", bench_ratio::Fastest);

void OpenSslLookupByName(benchmark::State& state) {
    Fixture& f = fx();
    // This pointer belongs to the certificate and is not freed here; the object returned by each
    // lookup is the caller's and is.
    X509_NAME* name = X509_get_subject_name(f.theirs[kLooked]);
    for (auto _ : state) {
        X509_OBJECT* o = X509_STORE_CTX_get_obj_by_subject(f.ossl_ctx, X509_LU_X509, name);
        if (o == nullptr) state.SkipWithError("lookup");
        X509_OBJECT_free(o);
    }
}
BENCHMARK(OpenSslLookupByName)->ComputeStatistics("min", bench_ratio::Fastest);

}  // namespace

int main(int argc, char** argv) {
    return bench_ratio::Main(argc, argv, [](const bench_ratio::RatioReporter& r) {
        std::printf("\nAdding 10,000 certificates: %.1f ms (target < 200 ms), OpenSSL X509_STORE %.1f ms\n",
                    r.Time("OursAdd10k"), r.Time("OpenSslAdd10k"));
        // The lookups keep the library's default unit, nanoseconds, so 1500 is printed as 1.50 us.
        // The add benchmarks are registered in milliseconds and need no conversion.
        std::printf("Lookup by name in 10,000: %.2f us (target < 20 us), OpenSSL %.2f us\n",
                    r.Time("OursLookupByName") / 1000.0, r.Time("OpenSslLookupByName") / 1000.0);
    });
}
