// CRLs: decoding a 100,000-entry CRL against OpenSSL's d2i_X509_CRL (at
// least 0.8 times OpenSSL's speed), a revocation lookup after decoding in
// lists of 1,000 and 100,000 entries (under 2 us, the same for both sizes)
// against X509_CRL_get0_by_serial, and the memory a shared decode adds to
// the DER (at most 2 times the DER size). The CRLs and the looked-up
// certificate are made by OpenSSL once outside the timed loops.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <vector>

#include "bench/bench_ratio.h"
#include "crypto_kernel/core/r_state_int.h"
#include "r_cert.h"
#include "r_crl.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "source/common/module/crl/src/r_crl_int.h"

namespace {

using Bytes = std::vector<unsigned char>;
// The first serial number in each list. With 100,000 entries the serials run from 0x100000 to
// 0x11869F, so each takes three bytes in DER and the entries are equally long.
constexpr long kSerialBase = 0x100000;

// Builds and signs a CRL whose entries have consecutive serials and a reason extension each, so
// that a decoder meets extensions in every entry. Only the DER is returned; the OpenSSL objects
// are freed before.
Bytes make_crl(EVP_PKEY* key, X509_NAME* issuer, int entries) {
    X509_CRL* crl = X509_CRL_new();
    // The encoded value is one less than the version: 1 stands for v2, the version that allows
    // entry extensions.
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, issuer);
    // Counted from the epoch, not from the clock: this is 1 January 1970, and the next update lies
    // 30 days later. The dates are thus the same in each run.
    ASN1_TIME* now = ASN1_TIME_adj(nullptr, 0, 0, 0);
    X509_CRL_set1_lastUpdate(crl, now);
    ASN1_TIME* next = ASN1_TIME_adj(nullptr, 0, 30, 0);
    X509_CRL_set1_nextUpdate(crl, next);
    for (int i = 0; i < entries; ++i) {
        X509_REVOKED* r = X509_REVOKED_new();
        ASN1_INTEGER* s = ASN1_INTEGER_new();
        ASN1_INTEGER_set(s, kSerialBase + i);
        X509_REVOKED_set_serialNumber(r, s);
        X509_REVOKED_set_revocationDate(r, now);
        ASN1_ENUMERATED* reason = ASN1_ENUMERATED_new();
        ASN1_ENUMERATED_set(reason, 1);
        X509_REVOKED_add1_ext_i2d(r, NID_crl_reason, reason, 0, 0);
        ASN1_ENUMERATED_free(reason);
        // The add0 call hands r over to the CRL, so it is not freed here. The serial and the
        // reason were copied into r and are released in every round.
        X509_CRL_add0_revoked(crl, r);
        ASN1_INTEGER_free(s);
    }
    // Puts the entries in ascending order of serial. This has to come before signing, because the
    // signature covers the entries in their encoded order.
    X509_CRL_sort(crl);
    X509_CRL_sign(crl, key, EVP_sha256());
    Bytes der = bench_ratio::OpenSslDer(i2d_X509_CRL, crl);
    ASN1_TIME_free(now);
    ASN1_TIME_free(next);
    X509_CRL_free(crl);
    return der;
}

// Holds two CRLs of one issuer and a certificate that both of them revoke, in the form each
// library needs. It has no destructor, so main can still measure big_crl after the benchmarks.
struct Fixture {
    EVP_PKEY* key = nullptr;
    R_LIB_CTX* lib = nullptr;
    R_CERT_CTX* ctx = nullptr;
    // The two CRLs are decoded with R_CRL_SHARE and go on using these bytes, so big and small must
    // not be changed or resized while big_crl and small_crl exist.
    Bytes big, small, leaf_der;
    R_CRL* big_crl = nullptr;
    R_CRL* small_crl = nullptr;
    R_CERT* leaf = nullptr;
    X509_CRL* ossl_big = nullptr;
    ASN1_INTEGER* ossl_serial = nullptr;

    Fixture() {
        key = EVP_RSA_gen(2048);
        // One name serves as issuer of both CRLs and of the certificate, which ties the
        // certificate to the lists it is looked up in.
        X509_NAME* name = X509_NAME_new();
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench CA"), -1, -1,
                                   0);
        big = make_crl(key, name, 100000);
        small = make_crl(key, name, 1000);
        X509* x = X509_new();
        // Zero-based like the CRL version: 2 stands for X.509 v3.
        X509_set_version(x, 2);
        // 777 is below 1000, so the serial 1049353 occurs in the small list as well as in the big
        // one, and both lookups are hits.
        ASN1_INTEGER_set(X509_get_serialNumber(x), kSerialBase + 777);
        X509_set_issuer_name(x, name);
        X509_set_subject_name(x, name);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, key);
        X509_sign(x, key, EVP_sha256());
        leaf_der = bench_ratio::OpenSslDer(i2d_X509, x);
        X509_free(x);
        X509_NAME_free(name);
        // d2i advances the pointer it gets, so it works on a copy and big.data() stays the start
        // of the buffer.
        const unsigned char* q = big.data();
        ossl_big = d2i_X509_CRL(nullptr, &q, static_cast<long>(big.size()));
        // The OpenSSL lookup takes a bare serial instead of a certificate; it is the same number
        // as in the leaf.
        ossl_serial = ASN1_INTEGER_new();
        ASN1_INTEGER_set(ossl_serial, kSerialBase + 777);

        bench_ratio::crypto_lib(&lib);
        R_CERT_CTX_new(lib, 0, 0, &ctx);
        unsigned int used = 0;
        R_CERT_from_binary(ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(leaf_der.size()), leaf_der.data(), &used,
                           &leaf);
        R_CRL_from_binary_ef(lib, nullptr, R_CRL_SHARE, static_cast<unsigned int>(big.size()), big.data(), &used,
                             &big_crl);
        R_CRL_from_binary_ef(lib, nullptr, R_CRL_SHARE, static_cast<unsigned int>(small.size()), small.data(), &used,
                             &small_crl);
        /* the first lookup builds the serial index */
        R_CRL_find_revoked(big_crl, leaf, nullptr);
        R_CRL_find_revoked(small_crl, leaf, nullptr);
    }
};

Fixture& fx() {
    static Fixture f;
    return f;
}

// Decodes with flags 0, not with R_CRL_SHARE as the fixture does, so this time does not belong to
// the shared decode whose memory main reports. Freeing the CRL is timed too, as it is in the
// OpenSSL line.
void OursCrlDecode100k(benchmark::State& state) {
    Fixture& f = fx();
    for (auto _ : state) {
        R_CRL* crl = nullptr;
        unsigned int used = 0;
        if (R_CRL_from_binary_ef(f.lib, nullptr, 0, static_cast<unsigned int>(f.big.size()), f.big.data(), &used,
                                 &crl) != 0)
            state.SkipWithError("decode");
        R_CRL_free(crl);
    }
}
BENCHMARK(OursCrlDecode100k)->ComputeStatistics("min", bench_ratio::Fastest)->Unit(benchmark::kMillisecond);

void OpenSslCrlDecode100k(benchmark::State& state) {
    Fixture& f = fx();
    for (auto _ : state) {
        // Set anew in each iteration, because d2i leaves it behind the last byte it has read.
        const unsigned char* p = f.big.data();
        X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(f.big.size()));
        if (crl == nullptr) state.SkipWithError("d2i");
        X509_CRL_free(crl);
    }
}
BENCHMARK(OpenSslCrlDecode100k)->ComputeStatistics("min", bench_ratio::Fastest)->Unit(benchmark::kMillisecond);

// The serial index already exists, as the fixture has made one lookup in each list, so only the
// search is timed. A return of 0 counts as found, and the null argument means that the entry
// itself is not asked for.
void OursLookup100k(benchmark::State& state) {
    Fixture& f = fx();
    for (auto _ : state) {
        if (R_CRL_find_revoked(f.big_crl, f.leaf, nullptr) != 0) state.SkipWithError("lookup");
    }
}
BENCHMARK(OursLookup100k)->ComputeStatistics("min", bench_ratio::Fastest);

// The same lookup in a list a hundred times shorter; main prints both times side by side to show
// whether the count matters.
void OursLookup1k(benchmark::State& state) {
    Fixture& f = fx();
    for (auto _ : state) {
        if (R_CRL_find_revoked(f.small_crl, f.leaf, nullptr) != 0) state.SkipWithError("lookup");
    }
}
BENCHMARK(OursLookup1k)->ComputeStatistics("min", bench_ratio::Fastest);

void OpenSslLookup100k(benchmark::State& state) {
    Fixture& f = fx();
    for (auto _ : state) {
        X509_REVOKED* r = nullptr;
        // A return of 1 means found and revoked. The entry in r still belongs to ossl_big and is
        // not freed.
        if (X509_CRL_get0_by_serial(f.ossl_big, &r, f.ossl_serial) != 1) state.SkipWithError("lookup");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(OpenSslLookup100k)->ComputeStatistics("min", bench_ratio::Fastest);

}  // namespace

int main(int argc, char** argv) {
    return bench_ratio::Main(argc, argv, [](const bench_ratio::RatioReporter& r) {
        std::printf(
            "\nCRL decoding (100,000 entries) relative to d2i_X509_CRL (OpenSSL time / our time): %.2fx "
            "(target >= 0.8)\n",
            r.Relative("OursCrlDecode100k", "OpenSslCrlDecode100k"));
        std::printf(
            "Revocation lookup: %.0f ns in 100,000 entries, %.0f ns in 1,000 (target < 2000 ns, independent "
            "of the count)\n",
            r.Time("OursLookup100k"), r.Time("OursLookup1k"));
        // Taken from the fixture, whose first lookup has built the serial index, so serial_order
        // is part of the sum.
        const R_CRL* c = fx().big_crl;
        // Adds the object itself and the reserved room of its three vectors. Using capacity and
        // not size counts memory that was allocated but is not filled.
        const double extra = static_cast<double>(sizeof(R_CRL) + c->entries.capacity() * sizeof(r_crl_entry_rec) +
                                                 c->serial_order.capacity() * sizeof(uint32_t) +
                                                 c->ext_list.capacity() * sizeof(r_crl_ext_rec));
        // The ratio includes the DER itself, so the target of 2 allows the decoded form as many
        // bytes as the DER has: 3 MB beside 4 MB of DER would give 1.75.
        std::printf("Shared decode: %.0f bytes beside %zu bytes of DER, %.2fx the DER in all (target <= 2x)\n", extra,
                    fx().big.size(),
                    (extra + static_cast<double>(fx().big.size())) / static_cast<double>(fx().big.size()));
    });
}
