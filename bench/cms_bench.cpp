// CMS SignedData: streaming signing and reading of a large message (1 GiB by
// default, CMS_BENCH_MB to change it) in constant memory against the OpenSSL
// library's streaming signer (what its cms -sign -stream does), with the
// growth of the resident set during our runs (target under 1 MB), and the
// one-shot check of a 1 MiB message against CMS_verify. Keys, certificates
// and messages are made once outside the timed loops; the streamed message
// is replayed from its header, one repeated segment and its trailer, so that
// it is never held whole.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/cms_bench_lib.h"
#include "r_cert.h"
#include "r_cms.h"
#include "r_lib_ctx.h"
#include "r_pkey.h"
#include "r_res.h"
#include "r_state.h"
#include "source/common/bio/bio_int.h"

namespace {

using Bytes = std::vector<unsigned char>;
// Size of one write into the signing filter and of the segment body that tape_read replays, so
// both directions must use the same value. CMS_BENCH_MB counts whole MiB, each holding exactly 16
// chunks, so stream_bytes() / kChunk leaves no remainder; the default 1024 gives 16384 segments.
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kOneShot = 1024 * 1024;

using cms_bench::proc_kb;
using cms_bench::reset_peak;
using cms_bench::stream_bytes;

// A sink that keeps the first write (the header) and the last (the trailer) and counts the rest; a source that
// replays header, repeated segment and trailer.
struct Tape {
    // Taken from the first, the second and the last write of a signing run. One seg_header serves
    // for the entire replay because the chunks are all equally long.
    Bytes header, seg_header, trailer;
    // Zero means that there is no usable tape; OursStreamRead tests this before it replays.
    size_t segments = 0;
};
// The R_BIO must stay the first member, since tb() turns a pointer to it into a pointer to the
// whole struct. One type serves both directions: writes and last belong to recording, phase, seg,
// off and chunk to replaying.
struct TapeBio {
    R_BIO bio;
    Tape* tape;
    int writes;
    // A copy of the latest write, replaced by each new one. When the stream is finished it holds
    // the trailer, without the sink having to know beforehand which write is the last.
    Bytes last;
    // reading
    size_t phase, seg, off;
    const unsigned char* chunk;
};
TapeBio* tb(R_BIO* b) { return reinterpret_cast<TapeBio*>(b); }
int tape_free(R_BIO* b) {
    if (--b->references > 0) return 1;  // the filter holds one too (one thread here)
    // The vector was built by placement new inside memory from the BIO allocator, so its
    // destructor has to be run by hand before that memory goes; R_MEM_free knows nothing of its
    // heap buffer.
    tb(b)->last.~Bytes();
    R_MEM_free(b->mem, b);
    return 1;
}
// Recording relies on how the filter cuts its output: the header in one write, the first segment's
// header in the next, and the trailer alone in the last. If the filter ever joins or splits these
// writes, the replayed message is no longer the signed one.
int tape_write(R_BIO* b, const void* data, int len) {
    TapeBio* t = tb(b);
    const auto* p = static_cast<const unsigned char*>(data);
    if (t->writes == 0)
        t->tape->header.assign(p, p + len);
    else if (t->writes == 1)
        t->tape->seg_header.assign(p, p + len);
    t->last.assign(p, p + len);
    ++t->writes;
    return len;
}
// Walks through the phases 0 header, 1 segment header, 2 segment body, 3 trailer, 4 end, and hands
// out bytes of one piece per call, so short reads are normal. With two segments the phases run 0,
// 1, 2, 1, 2, 1, 3, 4: the last visit to phase 1 finds seg equal to segments, selects nothing and
// moves on to the trailer.
int tape_read(R_BIO* b, void* buf, int len) {
    TapeBio* t = tb(b);
    Tape& tp = *t->tape;
    for (;;) {
        const Bytes* src = nullptr;
        const unsigned char* raw = nullptr;
        size_t n = 0;
        if (t->phase == 0)
            src = &tp.header;
        else if (t->phase == 1 && t->seg < tp.segments)
            src = &tp.seg_header;
        else if (t->phase == 2 && t->seg < tp.segments)
            raw = t->chunk, n = kChunk;
        else if (t->phase == 3)
            src = &tp.trailer;
        else if (t->phase == 4)
            return 0;
        if (src) raw = src->data(), n = src->size();
        // raw is still null when phase 1 has no segment left, and an empty piece has n of 0; both
        // fall through to the phase change instead of returning 0, which the reader would take for
        // the end of the stream.
        if (raw && t->off < n) {
            // Gives out what is left of the piece or what the caller has room for, whichever is
            // less: at offset 65000 of a 65536-byte body a request for 1000 bytes yields 536.
            const size_t k = std::min(n - t->off, static_cast<size_t>(len));
            std::memcpy(buf, raw + t->off, k);
            t->off += k;
            return static_cast<int>(k);
        }
        // The offset belongs to the piece just used up, so it restarts before the next phase is
        // chosen.
        t->off = 0;
        if (t->phase == 0)
            t->phase = 1;
        else if (t->phase == 1)
            t->phase = t->seg < tp.segments ? 2 : 3;
        else if (t->phase == 2)
            ++t->seg, t->phase = 1;
        else
            t->phase = 4;
    }
}
// Answers every control command with 1, so that nothing the filter passes down to the tape fails
// there.
long tape_ctrl(R_BIO*, int, long, void*) { return 1; }
const R_BIO_METHOD kTapeMethod = {
    R_BIO_TYPE_SOURCE_SINK | 0x7f, "tape", tape_free, tape_write, tape_read, nullptr, nullptr, tape_ctrl};
// Makes a tape BIO with one reference, which the caller gives back with R_BIO_free. The chunk is
// read only in phase 2, so a BIO that is just written to may pass null.
R_BIO* tape_bio(Tape* t, const unsigned char* chunk) {
    R_BIO* b = nullptr;
    // Asking for sizeof(TapeBio) leaves room for the extra fields behind the R_BIO. They are then
    // set one by one, and the vector is constructed in place before its first assign.
    R_BIO_new_ef(nullptr, sizeof(TapeBio), &kTapeMethod, &b);
    TapeBio* x = tb(b);
    new (&x->last) Bytes();
    x->tape = t;
    x->writes = 0;
    x->phase = x->seg = x->off = 0;
    x->chunk = chunk;
    return b;
}

// One key pair and certificate serve both libraries: OpenSSL makes them, and ours loads them from
// their DER, so the signing lines do the same public-key work.
struct Fixture {
    R_LIB_CTX* lib = nullptr;
    R_CMS_CTX* cms = nullptr;
    R_CERT_CTX* cctx = nullptr;
    R_PKEY_CTX* pctx = nullptr;
    R_CERT* cert = nullptr;
    R_PKEY* key = nullptr;
    EVP_PKEY* okey = nullptr;
    X509* ocert = nullptr;
    Bytes chunk = Bytes(kChunk, 0x5a);
    Bytes one_shot;
    Tape tape;
    // The largest growth in kB over all runs, printed by main. Where a field can't be read both
    // samples are -1 and the growth comes out as 0.
    long rss_growth_sign = 0, rss_growth_read = 0;
    Fixture() {
        bench_ratio::crypto_lib(&lib);
        R_CMS_CTX_new(lib, nullptr, &cms);
        R_CERT_CTX_new(lib, 0, 0, &cctx);
        R_PKEY_CTX_new_ef(lib, nullptr, &pctx);
        okey = EVP_EC_gen("P-256");
        ocert = bench_ratio::OpenSslSelfSigned(okey, "bench", 7, 0, 86400);
        const Bytes cert_der = bench_ratio::OpenSslDer(i2d_X509, ocert);
        unsigned int used = 0;
        R_CERT_from_binary(cctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(cert_der.size()), cert_der.data(),
                           &used, &cert);
        PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(okey);
        const Bytes key_der = bench_ratio::OpenSslDer(i2d_PKCS8_PRIV_KEY_INFO, p8);
        R_PKEY_from_binary_ef(pctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(key_der.size()),
                              key_der.data(), &used, &key);
        PKCS8_PRIV_KEY_INFO_free(p8);
        // a 1 MiB message signed by OpenSSL for the one-shot check
        const Bytes content(kOneShot, 0x33);
        BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
        // Without CMS_DETACHED the content is embedded, so one_shot carries the full 1 MiB as well
        // as the signature. CMS_BINARY keeps the bytes from being converted as MIME text.
        CMS_ContentInfo* c = CMS_sign(ocert, okey, nullptr, in, CMS_BINARY);
        one_shot = bench_ratio::OpenSslDer(i2d_CMS_ContentInfo, c);
        CMS_ContentInfo_free(c);
        BIO_free(in);
    }
    // Builds a fresh SignedData with one signer, since each signing run uses up its own object.
    // The local signer handle is released once it has been added; the returned content belongs to
    // the caller.
    R_CMS_CONTENT* new_signed() {
        R_CMS_CONTENT* sd = nullptr;
        R_CMS_CONTENT_new(cms, R_CMS_CONTENT_SIGNED, &sd);
        R_CMS_SIGNER* s = nullptr;
        R_CMS_SIGNER_new(cms, cert, key, &s);
        const unsigned char data_oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
        R_ITEM ct{sizeof(data_oid), const_cast<unsigned char*>(data_oid)};
        R_CMS_SIGNER_set_info(s, R_CMS_SIGNER_INFO_CONTENT_TYPE, 0, &ct);
        R_CMS_SIGNED_add_signer(sd, s);
        R_CMS_SIGNER_free(s);
        return sd;
    }
};

Fixture& fx() {
    // Built at the first call, which the benchmarks make ahead of their timed loop, so the set-up
    // is not measured.
    static Fixture f;
    return f;
}

// Signs the whole stream onto the tape: null, or the step that failed.
const char* sign_to_tape(Fixture& f, size_t segments) {
    const char* failed = nullptr;
    R_CMS_CONTENT* sd = f.new_signed();
    R_BIO* sink = tape_bio(&f.tape, nullptr);
    R_BIO* w = nullptr;
    R_CMS_CONTENT_bio_new(sd, 0, sink, &w);
    // Sampled after the objects and the filter exist, so that only what the streaming itself adds
    // is counted.
    const long before = proc_kb("VmRSS:");
    // Without the reset VmHWM could still show an earlier and higher peak, such as the one from
    // building the 1 MiB message in the fixture.
    reset_peak();
    for (size_t i = 0; i < segments && !failed; ++i)
        if (R_BIO_write(w, f.chunk.data(), static_cast<int>(kChunk)) != static_cast<int>(kChunk)) failed = "write";
    // Finishing makes the filter write the trailer, so it has to come before the sink's last write
    // is taken as such.
    if (!failed && R_BIO_ctrl(w, R_BIO_CTRL_FINISH, 0, nullptr) != 1) failed = "finish";
    f.rss_growth_sign = std::max(f.rss_growth_sign, proc_kb("VmHWM:") - before);
    // Copied while our reference still keeps the sink alive; tape_free destroys the vector with
    // the last one.
    f.tape.trailer = tb(sink)->last;
    // A failed run leaves zero segments, so that a broken recording is not replayed.
    f.tape.segments = failed ? 0 : segments;
    R_BIO_free(w);
    R_BIO_free(sink);
    R_CMS_CONTENT_free(sd);
    return failed;
}

// Every iteration records the tape anew, and the last recording is the one OursStreamRead replays.
// The sink copies each write into its vector, a cost that is part of this line.
void OursStreamSign(benchmark::State& state) {
    Fixture& f = fx();
    const size_t segments = stream_bytes() / kChunk;
    for (auto _ : state) {
        if (const char* failed = sign_to_tape(f, segments)) {
            state.SkipWithError(failed);
            break;
        }
    }
    // Counts content only, without the CMS framing: 16384 segments of 65536 bytes are 1 GiB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * segments * kChunk));
}
BENCHMARK(OursStreamSign)->Apply(cms_bench::streamed);

void OursStreamRead(benchmark::State& state) {
    Fixture& f = fx();
    // The tape is made here when no signing benchmark has run before.
    if (f.tape.segments == 0) {
        if (const char* failed = sign_to_tape(f, stream_bytes() / kChunk)) {
            state.SkipWithError(failed);
            return;
        }
    }
    // Allocated once before the loop, so it adds neither time nor resident set to the runs.
    Bytes buf(kChunk);
    for (auto _ : state) {
        R_CMS_CONTENT* sd = nullptr;
        R_CMS_CONTENT_new(f.cms, R_CMS_CONTENT_SIGNED, &sd);
        R_BIO* src = tape_bio(&f.tape, f.chunk.data());
        R_BIO* r = nullptr;
        R_CMS_CONTENT_bio_new(sd, R_CMS_BIO_NO_CHAIN, src, &r);
        const long before = proc_kb("VmRSS:");
        reset_peak();
        int n = 0;
        // The content is thrown away; reading to the end is what drives the digest and the
        // signature check. A result of 0 is a clean end, a negative one a failure.
        while ((n = R_BIO_read(r, buf.data(), static_cast<int>(buf.size()))) > 0) {}
        if (n != 0) state.SkipWithError("verification failed");
        f.rss_growth_read = std::max(f.rss_growth_read, proc_kb("VmHWM:") - before);
        R_BIO_free(r);
        R_BIO_free(src);
        R_CMS_CONTENT_free(sd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.tape.segments * kChunk));
}
BENCHMARK(OursStreamRead)->Apply(cms_bench::streamed);

// CMS_PARTIAL leaves the structure open so that the signer can be added after CMS_sign, and
// CMS_STREAM puts off the content until openssl_stream writes it. That helper also frees c.
void OpenSslStreamSign(benchmark::State& state) {
    Fixture& f = fx();
    const size_t segments = stream_bytes() / kChunk;
    for (auto _ : state) {
        const unsigned int flags = CMS_BINARY | CMS_STREAM | CMS_PARTIAL;
        CMS_ContentInfo* c = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags);
        CMS_add1_signer(c, f.ocert, f.okey, EVP_sha256(), CMS_BINARY);
        cms_bench::openssl_stream(state, c, f.chunk.data(), kChunk, segments);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * segments * kChunk));
}
BENCHMARK(OpenSslStreamSign)->Apply(cms_bench::streamed);

void OursOneShotVerify1M(benchmark::State& state) {
    Fixture& f = fx();
    for (auto _ : state) {
        R_CMS_CONTENT* obj = nullptr;
        int result = 0;
        // The checks run in order, so an object that failed to decode is not verified. A zero
        // return alone is not enough: result starts at 0 and must have become 1.
        if (R_CMS_CONTENT_from_binary(f.cms, 0, static_cast<unsigned int>(f.one_shot.size()), f.one_shot.data(),
                                      &obj) != 0 ||
            R_CMS_SIGNED_verify(obj, nullptr, 0, &result) != 0 || result != 1)
            state.SkipWithError("verify");
        R_CMS_CONTENT_free(obj);
    }
}
BENCHMARK(OursOneShotVerify1M)->ComputeStatistics("min", bench_ratio::Fastest)->Unit(benchmark::kMicrosecond);

void OpenSslOneShotVerify1M(benchmark::State& state) {
    Fixture& f = fx();
    for (auto _ : state) {
        // d2i moves the pointer it is given past the message, so each iteration starts from a
        // fresh one.
        const unsigned char* p = f.one_shot.data();
        CMS_ContentInfo* c = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(f.one_shot.size()));
        BIO* out = BIO_new(BIO_s_null());
        // The signature is checked against the embedded certificate, but no chain is built, which
        // is why no store is passed.
        if (!c || CMS_verify(c, nullptr, nullptr, nullptr, out, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1)
            state.SkipWithError("verify");
        BIO_free(out);
        CMS_ContentInfo_free(c);
    }
}
BENCHMARK(OpenSslOneShotVerify1M)->ComputeStatistics("min", bench_ratio::Fastest)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_ratio::Main(argc, argv, [](const bench_ratio::RatioReporter& r) {
        // The name has to match what the library derives from cms_bench::streamed: Iterations(1),
        // Repetitions(3) and UseRealTime each add a part. A change there must be repeated here.
        // Reading is also compared with this signer, as there is no OpenSSL reading line.
        const char* ossl = "OpenSslStreamSign/iterations:1/repeats:3/real_time";
        std::printf(
            "\nStreaming %zu MiB: signing %.2fx, reading with verification %.2fx the OpenSSL streaming signer's "
            "throughput (target >= 0.8)\n",
            stream_bytes() >> 20, r.Relative("OursStreamSign/iterations:1/repeats:3/real_time", ossl),
            r.Relative("OursStreamRead/iterations:1/repeats:3/real_time", ossl));
        std::printf("Resident set growth while streaming: signing %ld kB, reading %ld kB (target < 1024 kB)\n",
                    fx().rss_growth_sign, fx().rss_growth_read);
        std::printf("One-shot verification of a 1 MiB message: %.2fx CMS_verify (target >= 0.8)\n",
                    r.Relative("OursOneShotVerify1M", "OpenSslOneShotVerify1M"));
    });
}
