// What the CMS streaming benchmarks share: the size of the streamed message
// (CMS_BENCH_MB megabytes, 1024 by default), how a streaming line is run,
// OpenSSL's streaming writer and the process's resident set.
#ifndef BENCH_CMS_BENCH_LIB_H
#define BENCH_CMS_BENCH_LIB_H

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/cms.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/bench_ratio.h"

namespace cms_bench {

inline size_t stream_bytes() {
    const char* mb = std::getenv("CMS_BENCH_MB");
    const long n = mb ? std::atol(mb) : 1024;
    return static_cast<size_t>(n > 0 ? n : 1) * 1024 * 1024;
}

// Resident set now and at its peak (kB); the peak can be reset.
inline long proc_kb(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A streaming line: one pass a repetition, three repetitions of which the
// fastest counts, in wall time (the sink's work is part of the stream).
inline void streamed(benchmark::internal::Benchmark* b) {
    b->Iterations(1)
        ->Repetitions(3)
        ->ComputeStatistics("min", bench_ratio::Fastest)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

// Writes `segments` times the `chunk_len` bytes at `chunk` through OpenSSL's
// streaming writer over `c` into a null sink; frees `c`.
inline void openssl_stream(benchmark::State& state, CMS_ContentInfo* c, const unsigned char* chunk, size_t chunk_len,
                           size_t segments) {
    BIO* null_sink = BIO_new(BIO_s_null());
    BIO* w = BIO_new_CMS(null_sink, c);
    for (size_t i = 0; i < segments; ++i)
        if (BIO_write(w, chunk, static_cast<int>(chunk_len)) != static_cast<int>(chunk_len))
            state.SkipWithError("write");
    if (BIO_flush(w) != 1) state.SkipWithError("flush");
    BIO_pop(w);
    BIO_free(w);
    BIO_free(null_sink);
    CMS_ContentInfo_free(c);
}

}  // namespace cms_bench

#endif
