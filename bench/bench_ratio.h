// What the benchmarks share: the "min" statistic over repetitions, a console
// reporter that keeps the fastest processor time of every benchmark, from
// which the ratios to OpenSSL are printed, the run of a program's benchmarks
// with that reporter, the library context our side runs in, and the small
// pieces every measurement repeats.
#ifndef BENCH_BENCH_RATIO_H
#define BENCH_BENCH_RATIO_H

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_state.h"

namespace bench_ratio {

inline double Fastest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "min") continue;
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Iteration && times.count(name) && run.GetAdjustedCPUTime() > times[name])
                continue;
            times[name] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The fastest time kept for the benchmark `name`; 0 when it did not run.
    double Time(const std::string& name) const {
        auto it = times.find(name);
        return it == times.end() ? 0.0 : it->second;
    }
    // OpenSSL's time over ours (so 1.0 means as fast); 0 unless both ran.
    double Relative(const std::string& ours, const std::string& openssl) const {
        const double a = Time(ours), b = Time(openssl);
        return a > 0 && b > 0 ? b / a : 0.0;
    }
    // The line "  <ours> <OpenSSL's time / ours>x" (name padded to `width`,
    // `decimals` places) when both ran and ours took any time.
    void PrintRatio(const std::string& ours, const std::string& openssl, int width, int decimals) const {
        auto a = times.find(ours), b = times.find(openssl);
        if (a != times.end() && b != times.end() && a->second > 0)
            std::printf("  %-*s %.*fx\n", width, ours.c_str(), decimals, b->second / a->second);
    }
};

// Parses the benchmark options, calls `prepare` (what must exist before any
// benchmark runs), runs the chosen benchmarks through a RatioReporter and
// hands it to `summary`, which prints the ratios.
template <typename Prepare, typename Summary>
int Main(int argc, char** argv, Prepare prepare, Summary summary) {
    benchmark::Initialize(&argc, argv);
    prepare();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    summary(static_cast<const RatioReporter&>(reporter));
    benchmark::Shutdown();
    return 0;
}

template <typename Summary>
int Main(int argc, char** argv, Summary summary) {
    return Main(
        argc, argv, [] {}, summary);
}

// The throughput column: `per_iteration` bytes handled by every iteration.
inline void CountBytes(benchmark::State& state, size_t per_iteration) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(per_iteration));
}

// The fastest of the times a program measures itself (per name), for the
// benchmarks that time only one side of an exchange.
class BestTimes {
public:
    void Keep(const std::string& name, double t) {
        auto it = best_.find(name);
        if (it == best_.end() || t < it->second) best_[name] = t;
    }
    // The fastest time kept for `name`; 0 when none was.
    double Get(const std::string& name) const {
        auto it = best_.find(name);
        return it == best_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> best_;
};

// A library context over the default and the crypto resources, the state's
// defaults set first; 0 when all of it succeeded.
inline int crypto_lib(R_LIB_CTX** lib) {
    int rc = R_STATE_init_defaults();
    if (rc == 0) rc = R_LIB_CTX_new(R_RES_LIST_get_default(), 0, lib);
    if (rc == 0) rc = R_LIB_CTX_add_resources(*lib, R_RES_LIST_get_crypto());
    return rc;
}

// The DER encoding of an OpenSSL object through its i2d function.
template <typename T>
std::vector<unsigned char> OpenSslDer(int (*i2d)(const T*, unsigned char**), const T* obj) {
    unsigned char* p = nullptr;
    const int n = i2d(obj, &p);
    std::vector<unsigned char> der;
    if (n > 0) der.assign(p, p + n);
    OPENSSL_free(p);
    return der;
}

// A certificate OpenSSL makes for `key`, signed by it with SHA-256: subject
// and issuer "CN=<cn>", serial `serial`, valid from `from` to `until` seconds
// from now, with the keyUsage `key_usage` when one is given.
inline X509* OpenSslSelfSigned(EVP_PKEY* key, const char* cn, long serial, long from, long until,
                               const char* key_usage = nullptr) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), from);
    X509_gmtime_adj(X509_getm_notAfter(x), until);
    X509_set_pubkey(x, key);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, n);
    if (key_usage != nullptr) {
        X509_EXTENSION* ku = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, const_cast<char*>(key_usage));
        X509_add_ext(x, ku, -1);
        X509_EXTENSION_free(ku);
    }
    X509_sign(x, key, EVP_sha256());
    return x;
}

}  // namespace bench_ratio

#endif
