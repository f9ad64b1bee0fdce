// CMS EnvelopedData and AuthEnvelopedData: streaming encryption of a large
// message (1 GiB by default, CMS_BENCH_MB to change it) with AES-128-CBC and
// AES-256-GCM through the "cms enveloped data" filter, against the OpenSSL
// library's streaming encryption (what its cms -encrypt -stream does), with
// the growth of the resident set during our runs (target under 1 MB). One
// KEK recipient, so that the content cipher is what is measured; the output
// goes to a sink that only counts it. Objects are made once outside the
// timed loops.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "r_cms.h"
#include "r_cr.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_state.h"
#include "source/common/bio/bio_int.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr size_t kChunk = 64 * 1024;
const unsigned char kKek[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const unsigned char kKekId[4] = {'k', 'e', 'k', '1'};

size_t stream_bytes() {
    const char* mb = std::getenv("CMS_BENCH_MB");
    const long n = mb ? std::atol(mb) : 1024;
    return static_cast<size_t>(n > 0 ? n : 1) * 1024 * 1024;
}

long proc_kb(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A sink that counts what is written to it.
struct CountBio {
    R_BIO bio;
    size_t bytes;
};
int count_free(R_BIO* b) {
    if (--b->references > 0) return 1;  // the filter holds one too (one thread here)
    R_MEM_free(b->mem, b);
    return 1;
}
int count_write(R_BIO* b, const void*, int len) {
    reinterpret_cast<CountBio*>(b)->bytes += static_cast<size_t>(len);
    return len;
}
int count_read(R_BIO*, void*, int) { return 0; }
long count_ctrl(R_BIO*, int, long, void*) { return 1; }
const R_BIO_METHOD kCountMethod = {
    R_BIO_TYPE_SOURCE_SINK | 0x7e, "count", count_free, count_write, count_read, nullptr, nullptr, count_ctrl};

struct Fixture {
    R_LIB_CTX* lib = nullptr;
    R_CMS_CTX* cms = nullptr;
    Bytes chunk = Bytes(kChunk, 0x5a);
    long rss_growth = 0;
    Fixture() {
        R_STATE_init_defaults();
        R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib);
        R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto());
        R_CMS_CTX_new(lib, nullptr, &cms);
    }
};
Fixture& fx() {
    static Fixture f;
    return f;
}

void Ours(benchmark::State& state, unsigned int kind, int cipher) {
    Fixture& f = fx();
    const size_t segments = stream_bytes() / kChunk;
    for (auto _ : state) {
        R_CMS_CONTENT* env = nullptr;
        R_CMS_CONTENT_new(f.cms, kind, &env);
        R_CMS_CONTENT_set_info(env, R_CMS_ENV_INFO_CIPHER, 0, &cipher);
        R_CMS_RECIPIENT* r = nullptr;
        R_CMS_RECIPIENT_new(f.cms, R_CMS_RECIPIENT_KEKRI, &r);
        R_ITEM kek{sizeof kKek, const_cast<unsigned char*>(kKek)};
        R_ITEM id{sizeof kKekId, const_cast<unsigned char*>(kKekId)};
        R_CMS_RECIPIENT_set_info(r, R_CMS_RI_INFO_KEK, 0, &kek);
        R_CMS_RECIPIENT_set_info(r, R_CMS_RI_INFO_KEY_ID, 0, &id);
        R_CMS_ENVELOPED_add_recipient(env, r);
        R_CMS_RECIPIENT_free(r);
        R_BIO* sink = nullptr;
        R_BIO_new_ef(nullptr, sizeof(CountBio), &kCountMethod, &sink);
        reinterpret_cast<CountBio*>(sink)->bytes = 0;
        R_BIO* w = nullptr;
        if (R_CMS_CONTENT_bio_new(env, 0, sink, &w) != 0) state.SkipWithError("filter");
        const long before = proc_kb("VmRSS:");
        reset_peak();
        for (size_t i = 0; i < segments; ++i)
            if (R_BIO_write(w, f.chunk.data(), static_cast<int>(kChunk)) != static_cast<int>(kChunk))
                state.SkipWithError("write");
        if (R_BIO_ctrl(w, R_BIO_CTRL_FINISH, 0, nullptr) != 1) state.SkipWithError("finish");
        f.rss_growth = std::max(f.rss_growth, proc_kb("VmHWM:") - before);
        if (reinterpret_cast<CountBio*>(sink)->bytes < segments * kChunk) state.SkipWithError("short output");
        R_BIO_free(w);
        R_BIO_free(sink);
        R_CMS_CONTENT_free(env);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * segments * kChunk));
}

void OpenSsl(benchmark::State& state, const EVP_CIPHER* cipher) {
    Fixture& f = fx();
    const size_t segments = stream_bytes() / kChunk;
    for (auto _ : state) {
        const unsigned int flags = CMS_BINARY | CMS_STREAM | CMS_PARTIAL;
        CMS_ContentInfo* c = CMS_encrypt(nullptr, nullptr, cipher, flags);
        unsigned char* key = static_cast<unsigned char*>(OPENSSL_memdup(kKek, sizeof kKek));
        unsigned char* id = static_cast<unsigned char*>(OPENSSL_memdup(kKekId, sizeof kKekId));
        CMS_add0_recipient_key(c, NID_undef, key, sizeof kKek, id, sizeof kKekId, nullptr, nullptr, nullptr);
        BIO* null_sink = BIO_new(BIO_s_null());
        BIO* w = BIO_new_CMS(null_sink, c);
        for (size_t i = 0; i < segments; ++i)
            if (BIO_write(w, f.chunk.data(), static_cast<int>(kChunk)) != static_cast<int>(kChunk))
                state.SkipWithError("write");
        if (BIO_flush(w) != 1) state.SkipWithError("flush");
        BIO_pop(w);
        BIO_free(w);
        BIO_free(null_sink);
        CMS_ContentInfo_free(c);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * segments * kChunk));
}

void OursCbc(benchmark::State& s) { Ours(s, R_CMS_CONTENT_ENVELOPED, R_CR_ID_AES_128_CBC); }
void OursGcm(benchmark::State& s) { Ours(s, R_CMS_CONTENT_AUTH_ENVELOPED, R_CR_ID_AES_256_GCM); }
void OpenSslCbc(benchmark::State& s) { OpenSsl(s, EVP_aes_128_cbc()); }
void OpenSslGcm(benchmark::State& s) { OpenSsl(s, EVP_aes_256_gcm()); }
#define STREAM_BENCH(fn)                                 \
    BENCHMARK(fn)                                        \
        ->Iterations(1)                                  \
        ->Repetitions(3)                                 \
        ->ComputeStatistics("min", bench_ratio::Fastest) \
        ->Unit(benchmark::kMillisecond)                  \
        ->UseRealTime()
STREAM_BENCH(OursCbc);
STREAM_BENCH(OpenSslCbc);
STREAM_BENCH(OursGcm);
STREAM_BENCH(OpenSslGcm);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench_ratio::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto time = [&](const char* name) {
        return reporter.times[std::string(name) + "/iterations:1/repeats:3/real_time"];
    };
    const double cbc = time("OursCbc"), ocbc = time("OpenSslCbc"), gcm = time("OursGcm"), ogcm = time("OpenSslGcm");
    std::printf(
        "\nStreaming %zu MiB envelopes: AES-128-CBC %.2fx, AES-256-GCM %.2fx the OpenSSL streaming encryption's "
        "throughput (target >= 1.0)\n",
        stream_bytes() >> 20, cbc > 0 ? ocbc / cbc : 0.0, gcm > 0 ? ogcm / gcm : 0.0);
    std::printf("Resident set growth while streaming: %ld kB (target < 1024 kB)\n", fx().rss_growth);
    benchmark::Shutdown();
    return 0;
}
