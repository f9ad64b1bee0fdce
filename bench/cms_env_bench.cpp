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
#include "bench/cms_bench_lib.h"
#include "r_cms.h"
#include "r_cr.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_state.h"
#include "source/common/bio/bio_int.h"

namespace {

using Bytes = std::vector<unsigned char>;
// Bytes per write on both sides, which keeps the number of calls equal; one MiB is 16 of them.
constexpr size_t kChunk = 64 * 1024;
// The same key-encryption key and identifier go to both libraries, so the recipient costs each the
// same kind of work.
const unsigned char kKek[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const unsigned char kKekId[4] = {'k', 'e', 'k', '1'};

using cms_bench::proc_kb;
using cms_bench::reset_peak;
using cms_bench::stream_bytes;

// A sink that counts what is written to it.
struct CountBio {
    // Must remain the first member, because the callbacks cast an R_BIO pointer straight to
    // CountBio.
    R_BIO bio;
    size_t bytes;
};
int count_free(R_BIO* b) {
    if (--b->references > 0) return 1;  // the filter holds one too (one thread here)
    R_MEM_free(b->mem, b);
    return 1;
}
// Claims the whole length as written, so the filter never has to deal with a short write.
int count_write(R_BIO* b, const void*, int len) {
    reinterpret_cast<CountBio*>(b)->bytes += static_cast<size_t>(len);
    return len;
}
// Nothing is kept, so a read reports the end of the data at once.
int count_read(R_BIO*, void*, int) { return 0; }
long count_ctrl(R_BIO*, int, long, void*) { return 1; }
const R_BIO_METHOD kCountMethod = {
    R_BIO_TYPE_SOURCE_SINK | 0x7e, "count", count_free, count_write, count_read, nullptr, nullptr, count_ctrl};

struct Fixture {
    R_LIB_CTX* lib = nullptr;
    R_CMS_CTX* cms = nullptr;
    Bytes chunk = Bytes(kChunk, 0x5a);
    // Shared by the CBC and the GCM line: the figure printed at the end is the larger growth of
    // the two.
    long rss_growth = 0;
    Fixture() {
        bench_ratio::crypto_lib(&lib);
        R_CMS_CTX_new(lib, nullptr, &cms);
    }
};
Fixture& fx() {
    static Fixture f;
    return f;
}

// Streams the message through a new envelope in every iteration. The kind and the cipher have to
// fit together, which OursCbc and OursGcm see to. Making the envelope and its recipient falls
// inside the timed part, as it does on the OpenSSL side, and is spread over 16384 chunks at the
// default size.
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
        // Only the local handle goes here; the envelope has been given its recipient and is itself
        // freed at the end of the iteration.
        R_CMS_RECIPIENT_free(r);
        R_BIO* sink = nullptr;
        R_BIO_new_ef(nullptr, sizeof(CountBio), &kCountMethod, &sink);
        // The counter lies behind the R_BIO in the same allocation and is set by hand, before a
        // filter is attached that could write to the sink.
        reinterpret_cast<CountBio*>(sink)->bytes = 0;
        R_BIO* w = nullptr;
        if (R_CMS_CONTENT_bio_new(env, 0, sink, &w) != 0) state.SkipWithError("filter");
        // Taken once envelope, sink and filter exist, and followed by the peak reset, so the
        // difference shows only what streaming adds: 12000 kB before and a peak of 12300 kB give
        // 300.
        const long before = proc_kb("VmRSS:");
        reset_peak();
        for (size_t i = 0; i < segments; ++i)
            if (R_BIO_write(w, f.chunk.data(), static_cast<int>(kChunk)) != static_cast<int>(kChunk))
                state.SkipWithError("write");
        // Ends the message and lets the filter write what it still holds, so it must precede both
        // the peak reading and the size check.
        if (R_BIO_ctrl(w, R_BIO_CTRL_FINISH, 0, nullptr) != 1) state.SkipWithError("finish");
        f.rss_growth = std::max(f.rss_growth, proc_kb("VmHWM:") - before);
        // Neither cipher shortens its input and the CMS framing comes on top, so fewer bytes than
        // went in mean that output was lost. For one MiB the bound is 16 * 65536 = 1048576.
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
        // Started without certificates; CMS_PARTIAL keeps the structure open until the KEK
        // recipient is added. For an AEAD cipher such as GCM, CMS_encrypt makes AuthEnvelopedData
        // by itself, so no kind is passed as on our side.
        CMS_ContentInfo* c = CMS_encrypt(nullptr, nullptr, cipher, flags);
        // CMS_add0_recipient_key takes over the two buffers, and they are freed along with c. They
        // therefore have to be heap copies, new in each iteration; the constant arrays themselves
        // must not be handed over.
        unsigned char* key = static_cast<unsigned char*>(OPENSSL_memdup(kKek, sizeof kKek));
        unsigned char* id = static_cast<unsigned char*>(OPENSSL_memdup(kKekId, sizeof kKekId));
        // With NID_undef OpenSSL picks the key wrap by the length of the key: 16 bytes select
        // AES-128 wrap.
        CMS_add0_recipient_key(c, NID_undef, key, sizeof kKek, id, sizeof kKekId, nullptr, nullptr, nullptr);
        cms_bench::openssl_stream(state, c, f.chunk.data(), kChunk, segments);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * segments * kChunk));
}

void OursCbc(benchmark::State& s) { Ours(s, R_CMS_CONTENT_ENVELOPED, R_CR_ID_AES_128_CBC); }
void OursGcm(benchmark::State& s) { Ours(s, R_CMS_CONTENT_AUTH_ENVELOPED, R_CR_ID_AES_256_GCM); }
void OpenSslCbc(benchmark::State& s) { OpenSsl(s, EVP_aes_128_cbc()); }
void OpenSslGcm(benchmark::State& s) { OpenSsl(s, EVP_aes_256_gcm()); }
// Each line of ours is registered next to its OpenSSL counterpart, so the two that are compared
// run close together in time.
BENCHMARK(OursCbc)->Apply(cms_bench::streamed);
BENCHMARK(OpenSslCbc)->Apply(cms_bench::streamed);
BENCHMARK(OursGcm)->Apply(cms_bench::streamed);
BENCHMARK(OpenSslGcm)->Apply(cms_bench::streamed);

}  // namespace

int main(int argc, char** argv) {
    return bench_ratio::Main(argc, argv, [](const bench_ratio::RatioReporter& r) {
        // Appends the suffix the library builds from cms_bench::streamed to both names; it must
        // follow any change to the iterations, repetitions or clock set there.
        auto ratio = [&](const char* ours, const char* openssl) {
            const std::string run = "/iterations:1/repeats:3/real_time";
            return r.Relative(ours + run, openssl + run);
        };
        std::printf(
            "\nStreaming %zu MiB envelopes: AES-128-CBC %.2fx, AES-256-GCM %.2fx the OpenSSL streaming encryption's "
            "throughput (target >= 1.0)\n",
            stream_bytes() >> 20, ratio("OursCbc", "OpenSslCbc"), ratio("OursGcm", "OpenSslGcm"));
        // Stays 0 if neither of our lines was selected to run, as only Ours updates it.
        std::printf("Resident set growth while streaming: %ld kB (target < 1024 kB)\n", fx().rss_growth);
    });
}
