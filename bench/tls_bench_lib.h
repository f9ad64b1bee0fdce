// What the TLS benchmarks share: the library context our side runs in
// (default and crypto resources, the TLS library initialised; made once per
// program), the processor clock of the calling thread, OpenSSL's self-signed
// peer certificate, the moves of bytes between memory channels, and the
// registration and summary lines of sides each timed by itself.
#ifndef BENCH_TLS_BENCH_LIB_H
#define BENCH_TLS_BENCH_LIB_H

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <time.h>

#include <cstdio>
#include <string>

#include "bench/bench_ratio.h"
#include "r_bio.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_ssl.h"
#include "r_state.h"

namespace tls_bench {

inline R_LIB_CTX* lib() {
    static R_LIB_CTX* l = [] {
        R_LIB_CTX* x = nullptr;
        bench_ratio::crypto_lib(&x);
        R_SSL_library_init();
        return x;
    }();
    return l;
}

// The processor seconds the calling thread has used.
inline double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A self-signed certificate for "CN=bench" valid an hour either side of now,
// with the keyUsage `key_usage` when one is given.
inline X509* self_signed(EVP_PKEY* key, const char* key_usage = nullptr) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(x, n);
    if (key_usage != nullptr) {
        X509_EXTENSION* ku = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, const_cast<char*>(key_usage));
        X509_add_ext(x, ku, -1);
        X509_EXTENSION_free(ku);
    }
    X509_sign(x, key, EVP_sha256());
    return x;
}

// Everything waiting in one memory channel, written into the other.
inline void move(BIO* from, R_BIO* to) {
    unsigned char buf[8192];
    int n;
    while ((n = BIO_read(from, buf, sizeof buf)) > 0) R_BIO_write(to, buf, n);
}

inline void move(R_BIO* from, BIO* to) {
    unsigned char buf[8192];
    int n;
    while ((n = R_BIO_read(from, buf, sizeof buf)) > 0) BIO_write(to, buf, n);
}

inline void move(BIO* from, BIO* to) {
    unsigned char buf[8192];
    int n;
    while ((n = BIO_read(from, buf, sizeof buf)) > 0) BIO_write(to, buf, n);
}

// For each line, "Ours/<label>" against "OpenSsl/<label>" in `best` (seconds):
// both times in milliseconds with `decimals` places and the ratio OpenSSL / ours.
template <typename Line, size_t N>
void print_sides(const bench_ratio::BestTimes& best, const Line (&lines)[N], int width, int decimals) {
    for (const Line& l : lines) {
        const double ours = best.Get(std::string("Ours/") + l.label);
        const double ossl = best.Get(std::string("OpenSsl/") + l.label);
        if (ours > 0 && ossl > 0)
            std::printf("%-*s ours %.*f ms, OpenSSL %.*f ms: %.2fx\n", width, l.label, decimals, ours * 1e3, decimals,
                        ossl * 1e3, ossl / ours);
    }
}

// Registers "Ours/<label>" and "OpenSsl/<label>" for each line, ours first,
// each passed to `configure` (repetitions, timing).
template <typename Line, size_t N, typename Fn, typename Configure>
void register_sides(const Line (&lines)[N], Fn ours, Fn openssl, Configure configure) {
    for (const Line& l : lines) {
        configure(benchmark::RegisterBenchmark((std::string("Ours/") + l.label).c_str(), ours, &l));
        configure(benchmark::RegisterBenchmark((std::string("OpenSsl/") + l.label).c_str(), openssl, &l));
    }
}

}  // namespace tls_bench

#endif
