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
    return bench_ratio::OpenSslSelfSigned(key, "bench", 1, -3600, 3600, key_usage);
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
