/*
 * The entropy sources of the software provider: the source object, the
 * built-in sources read from this system (process and thread times, the
 * process list over the calls of r_process_list.h, I/O counters, the
 * time-stamp counter, the clock, process information, the processor's random
 * instruction, the kernel's random source and an optional entropy file) and
 * the application callback source. Sources that read what this system does
 * not have (screen, user interface, registry, network, memory and processor
 * statistics) report themselves unavailable. Kernel statuses.
 */
#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"
#include "crypto_kernel/random/r_ck_random.h"
#include "crypto_kernel/random/r_process_list.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#if defined(__x86_64__)
#include <immintrin.h>
#include <x86intrin.h>
#endif

namespace {

// Size of the sample, pool and history arrays. No sampling function may return more bytes than
// this.
constexpr unsigned int kMaxSampleBytes = 8;

/* ---- Linux stand-ins for the system's counters ---- */

/* Reads up to cap bytes of a /proc file; -1 when it cannot be opened. */
long read_proc(const char *path, unsigned char *buf, size_t cap)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    size_t got = 0;
    // A read may deliver less than asked, so it goes on until the buffer is full or the file ends.
    // An error after the open just ends the reading, so 0 can mean an empty file or a failed read.
    while (got < cap) {
        const ssize_t n = read(fd, buf + got, cap - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    return static_cast<long>(got);
}

// Microseconds cut to 32 bits. The value wraps after about 4,295 seconds, which does no harm where
// only its changing bits are used.
uint32_t usec(const timeval &t)
{
    return static_cast<uint32_t>(t.tv_sec * 1000000 + t.tv_usec);
}

/* System times from the first line of /proc/stat: user, system, idle. */
bool system_times(uint32_t *user, uint32_t *sys, uint32_t *idle)
{
    char buf[256];
    // One byte is held back for the terminator that sscanf needs.
    const long n = read_proc("/proc/stat", reinterpret_cast<unsigned char *>(buf), sizeof buf - 1);
    if (n <= 0)
        return false;
    buf[n] = 0;
    unsigned long long u = 0, ni = 0, s = 0, id = 0;
    if (std::sscanf(buf, "cpu %llu %llu %llu %llu", &u, &ni, &s, &id) != 4)
        return false;
    *user = static_cast<uint32_t>(u + ni);
    *sys = static_cast<uint32_t>(s);
    *idle = static_cast<uint32_t>(id);
    return true;
}

/* ---- pooled sources ---- */

struct Pooled {
    // Bytes waiting to be handed out, taken from index held - 1 downwards and zeroed as they go.
    unsigned char pool[kMaxSampleBytes];
    unsigned int held;
    // The whole last sample, not just the bytes kept from it; refill measures change against it.
    unsigned char prev[kMaxSampleBytes];
    // While 0 there is nothing to compare with, and refill keeps every byte of the sample.
    int have_prev;
    // Used by sample_process_times to tell a reading that never worked from one that fails later.
    int ok_once;
};

typedef int (*SampleFn)(Pooled *c, unsigned char *out); /* bytes, or -1 */
// Tells whether a refill may happen on the pass with this number.
typedef bool (*RefreshFn)(int counter);

struct PooledSpec {
    SampleFn sample;
    RefreshFn refresh;
    int first;       /* the first counter at which a refill is allowed */
    int min_changed; /* bits a byte (or the whole sample) must change */
    bool whole;      /* the whole sample must change, and then all of it is kept */
    bool at_init;    /* a first sample is taken when the source is made */
};

int popcount8(unsigned char b)
{
    return __builtin_popcount(b);
}

// Folds system, process and thread times into 5 bytes. Each byte joins the fast-moving low byte of
// one counter with a higher byte of another.
int sample_process_times(Pooled *c, unsigned char *out)
{
    uint32_t su = 0, sk = 0, si = 0;
    rusage self{}, thread{};
    const bool ok =
        system_times(&su, &sk, &si) && getrusage(RUSAGE_SELF, &self) == 0 && getrusage(RUSAGE_THREAD, &thread) == 0;
    if (!ok) {
        // Before any success a failure is an error, which makes r_ck_entropy_source_gather shut
        // the source off. Later failures give five zero bytes instead, so the source remains in
        // use.
        if (!c->ok_once)
            return -1;
        std::memset(out, 0, 5);
        return 5;
    }
    c->ok_once = 1;
    const uint32_t pk = usec(self.ru_stime), tk = usec(thread.ru_stime);
    out[0] = static_cast<unsigned char>((sk >> 8) ^ pk);
    out[1] = static_cast<unsigned char>((pk >> 8) ^ su);
    out[2] = static_cast<unsigned char>((su >> 8) ^ tk);
    out[3] = static_cast<unsigned char>((su >> 16) ^ si);
    out[4] = static_cast<unsigned char>((si >> 8) ^ sk);
    return 5;
}

/* Every listed process (up to 1,024) that opens, folded into 7 bytes; no
 * process opened (an unreadable /proc included) gives nothing to keep, so
 * the refill credits 0 and the source stays usable. */
int sample_process_lists(Pooled *, unsigned char *out)
{
    return ri_process_list_sample(out, nullptr) ? static_cast<int>(RI_PROCESS_LIST_SAMPLE_LEN) : 0;
}

// Folds five of the process's I/O counters into a single byte. The first four fields must be
// present; the others count as zero.
int sample_io(Pooled *, unsigned char *out)
{
    char buf[512];
    const long n = read_proc("/proc/self/io", reinterpret_cast<unsigned char *>(buf), sizeof buf - 1);
    if (n <= 0)
        return -1;
    buf[n] = 0;
    unsigned long long v[7] = {0};
    if (std::sscanf(buf,
                    "rchar: %llu wchar: %llu syscr: %llu syscw: %llu read_bytes: %llu write_bytes: %llu "
                    "cancelled_write_bytes: %llu",
                    &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) < 4)
        return -1;
    out[0] = static_cast<unsigned char>(v[2] ^ v[3] ^ v[0] ^ v[1] ^ v[5]);
    return 1;
}

int sample_time(Pooled *, unsigned char *out)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The seconds are folded into the nanoseconds, giving a 4-byte sample.
    const uint32_t v = static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(ts.tv_sec);
    std::memcpy(out, &v, 4);
    return 4;
}

// Folds 112 bytes into 8: up to 104 from the process's stat line, then the process and thread ids.
// If the file cannot be read its part stays zero and the ids still count.
int sample_process_info(Pooled *, unsigned char *out)
{
    unsigned char buf[112] = {0};
    read_proc("/proc/self/stat", buf, 104);
    const uint32_t pid = static_cast<uint32_t>(getpid());
    const uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
    std::memcpy(buf + 104, &pid, 4);
    std::memcpy(buf + 108, &tid, 4);
    std::memset(out, 0, 8);
    // 104 is a multiple of 8, so the process id lands in out[0] to out[3] and the thread id in
    // out[4] to out[7].
    for (unsigned int i = 0; i < sizeof buf; ++i)
        out[i % 8] ^= buf[i];
    return 8;
}

// True on passes 1, 4, 7 and so on.
bool every3(int c)
{
    return c % 3 == 1;
}
// True on passes 4, 9, 14 and so on, which keeps the costly walk over all processes rare.
bool lists(int c)
{
    return c >= 4 && c % 5 == 4;
}
bool odd(int c)
{
    return c % 2 == 1;
}
// True on passes 1, 10, 19 and so on.
bool every9(int c)
{
    return c % 9 == 1;
}

// The sample taken at creation serves as the baseline, so a byte must differ from it in at least 2
// bits to be kept on the first refill.
const PooledSpec kProcessTimes = {sample_process_times, every3, 1, 2, false, true};
// No sample is taken at creation, so the first refill has no baseline and keeps the whole sample.
const PooledSpec kProcessLists = {sample_process_lists, lists, 4, 2, false, false};
const PooledSpec kIo = {sample_io, every3, 1, 2, false, true};
const PooledSpec kTime = {sample_time, odd, 1, 1, false, true};
// Judged as a whole: 4 changed bits anywhere in the 8 bytes keep them all, fewer keep none.
const PooledSpec kProcessInfo = {sample_process_info, every9, 1, 4, true, true};

struct PooledCtx {
    const PooledSpec *spec;
    Pooled p;
};

// Rotates the first k bytes left by one bit as a single big-endian string: 80 01 becomes 00 03.
void rotate_left_1(unsigned char *b, unsigned int k)
{
    if (!k)
        return;
    const unsigned char top = b[0] >> 7;
    for (unsigned int i = 0; i + 1 < k; ++i)
        b[i] = static_cast<unsigned char>(b[i] << 1 | b[i + 1] >> 7);
    b[k - 1] = static_cast<unsigned char>(b[k - 1] << 1 | top);
}

// Takes a sample, keeps what changed enough since the last one and mixes it into the pool. With
// min_changed 2, history 10 20 30 and sample 11 23 30 differ by 1, 2 and 0 bits, so only 23 is
// kept. Keeping nothing is not an error.
int refill(PooledCtx *c)
{
    unsigned char s[kMaxSampleBytes];
    const int n = c->spec->sample(&c->p, s);
    if (n < 0)
        return R_CK_RND_E_FAILED;
    unsigned char kept[kMaxSampleBytes];
    unsigned int k = 0;
    if (c->spec->whole) {
        int changed = 0;
        for (int i = 0; i < n; ++i)
            changed += popcount8(static_cast<unsigned char>(s[i] ^ (c->p.have_prev ? c->p.prev[i] : 0)));
        if (!c->p.have_prev || changed >= c->spec->min_changed) {
            std::memcpy(kept, s, static_cast<size_t>(n));
            k = static_cast<unsigned int>(n);
        }
    } else {
        for (int i = 0; i < n; ++i)
            if (!c->p.have_prev || popcount8(static_cast<unsigned char>(s[i] ^ c->p.prev[i])) >= c->spec->min_changed)
                kept[k++] = s[i];
    }
    // The history moves on even when nothing was kept, so change is measured between neighbouring
    // samples and slow drift does not add up.
    std::memcpy(c->p.prev, s, static_cast<size_t>(n));
    c->p.have_prev = 1;
    // Matters when unread bytes are still in the pool, as on the first allowed pass: they are
    // rotated and mixed with the new bytes rather than simply overwritten.
    rotate_left_1(c->p.pool, k);
    for (unsigned int i = 0; i < k; ++i)
        c->p.pool[i] ^= kept[i];
    // Replaces the old count, and may be 0.
    c->p.held = k;
    r_mem_cleanse(s, sizeof s);
    r_mem_cleanse(kept, sizeof kept);
    return 0;
}

const PooledSpec *spec_of(const R_CK_ENTROPY_SOURCE *src);

// Takes the baseline sample for specs that want one. It goes into the history only, never into the
// pool, and a failed reading does not stop the source from being made.
int pooled_init(R_CK_ENTROPY_SOURCE *src)
{
    auto *c = static_cast<PooledCtx *>(src->ctx);
    c->spec = spec_of(src);
    if (!c->spec->at_init)
        return 0;
    unsigned char s[kMaxSampleBytes];
    const int n = c->spec->sample(&c->p, s);
    if (n > 0) {
        std::memcpy(c->p.prev, s, static_cast<size_t>(n));
        c->p.have_prev = 1;
    }
    return 0;
}

void clear_ctx(R_CK_ENTROPY_SOURCE *src)
{
    if (src->ctx && src->desc)
        r_mem_cleanse(src->ctx, src->desc->ctx_size);
}

// Hands out one pooled byte per pass, refilling when the pool is empty and the schedule allows it.
// Success with 0 bits means nothing to give this time. The time source may keep 3 bytes on pass 1,
// serve them on passes 1 to 3, give nothing on 4 and refill on 5.
int pooled_gather(R_CK_ENTROPY_SOURCE *src, int flags, unsigned char *out, int counter, int *bits)
{
    auto *c = static_cast<PooledCtx *>(src->ctx);
    *bits = 0;
    // The first allowed pass forces a refill even if bytes are left from an earlier collection.
    if (!c->p.held || counter == c->spec->first) {
        if (!c->spec->refresh(counter))
            return 0;
        const int st = refill(c);
        if (st)
            return st;
        if (!c->p.held)
            return 0;
    }
    const unsigned char b = c->p.pool[--c->p.held];
    c->p.pool[c->p.held] = 0;
    int credit = src->desc->credit;
    // The test gets the credit by pointer and may change it. The byte is released only after it
    // passes.
    const int st = ri_entropy_health_test(src, flags, &b, 1, &credit);
    if (st)
        return st;
    *out = b;
    *bits = credit;
    return 0;
}

/* ---- per-pass sources ---- */
struct LastCtx {
    uint64_t last;
    int have;
};

// Takes one byte of a processor random number per pass. A zero or a repeat of the last number is
// treated as no reading, not as a failure.
int rdrand_gather(R_CK_ENTROPY_SOURCE *src, int flags, unsigned char *out, int counter, int *bits)
{
    auto *c = static_cast<LastCtx *>(src->ctx);
    *bits = 0;
    // Must come before ri_cpu_rdrand, which executes the instruction without checking that the
    // processor has it.
    if (!r_cpu_feature_test(R_CPU_BIT_RDRAND))
        return 0;
    uint64_t v = 0;
    if (!ri_cpu_rdrand(&v) || v == 0 || (c->have && v == c->last))
        return 0;
    c->last = v;
    c->have = 1;
    // The position of the byte moves with the pass: pass 1 takes bits 0 to 7, pass 10 bits 9 to
    // 16. The shift is at most 55, so eight bits always remain.
    const unsigned char b = static_cast<unsigned char>(v >> ((counter - 1) % 56));
    int credit = src->desc->credit;
    const int st = ri_entropy_health_test(src, flags, &b, 1, &credit);
    if (st)
        return st;
    *out = b;
    *bits = credit;
    return 0;
}

// Stores a first folded reading so that cycle_gather has something to compare with.
int cycle_init(R_CK_ENTROPY_SOURCE *src)
{
    auto *c = static_cast<LastCtx *>(src->ctx);
    const uint64_t t = ri_cpu_rdtsc();
    c->last = (t ^ (t >> 8)) & 0xFF;
    c->have = 1;
    return 0;
}

// Folds the low two bytes of the counter into one and gives out its difference from the last
// accepted fold. With 5A stored, a new 5D differs by 07, which is three bits and just enough.
int cycle_gather(R_CK_ENTROPY_SOURCE *src, int flags, unsigned char *out, int, int *bits)
{
    auto *c = static_cast<LastCtx *>(src->ctx);
    *bits = 0;
    const uint64_t t = ri_cpu_rdtsc();
    const unsigned char s = static_cast<unsigned char>((t ^ (t >> 8)) & 0xFF);
    const unsigned char prev = static_cast<unsigned char>(c->last);
    // The stored value stays as it is on a rejected reading, so the next pass is again compared
    // with the last accepted one, unlike in refill.
    if (popcount8(static_cast<unsigned char>(s ^ prev)) < 3)
        return 0;
    c->last = s;
    const unsigned char b = static_cast<unsigned char>(prev ^ s);
    int credit = src->desc->credit;
    const int st = ri_entropy_health_test(src, flags, &b, 1, &credit);
    if (st)
        return st;
    *out = b;
    *bits = credit;
    return 0;
}

/* The kernel's random source: each pass one byte, credited conservatively
 * so that the health tests' cut-offs stay far from chance. */
int system_gather(R_CK_ENTROPY_SOURCE *src, int flags, unsigned char *out, int, int *bits)
{
    *bits = 0;
    unsigned char b = 0;
    ssize_t n;
    do {
        // Does not wait if the kernel's generator is not ready yet; the pass then simply yields no
        // credit.
        n = getrandom(&b, 1, GRND_NONBLOCK);
    } while (n < 0 && errno == EINTR);
    if (n != 1)
        return 0;
    int credit = src->desc->credit;
    const int st = ri_entropy_health_test(src, flags, &b, 1, &credit);
    if (st)
        return st;
    *out = b;
    *bits = credit;
    return 0;
}
int system_probe(const R_CK_ENTROPY_DESC *, int *available)
{
    // Available means that a byte can be had right now, without waiting.
    unsigned char b = 0;
    *available = getrandom(&b, 1, GRND_NONBLOCK) == 1;
    return 0;
}

/* ---- the entropy file ---- */
struct FileCtx {
    char name[256];
    int named;
    int read_done;
    // At most the first 64 bytes of the file are used, worth 320 bits at the 5 bits credited per
    // byte.
    unsigned char data[64];
    unsigned int len;
    unsigned int pos;
};

// Reads the file once, on the first gather, and then serves one byte per pass. When they run out,
// or without a usable file, it reports no credit and no error.
int file_gather(R_CK_ENTROPY_SOURCE *src, int, unsigned char *out, int, int *bits)
{
    auto *c = static_cast<FileCtx *>(src->ctx);
    *bits = 0;
    if (!c->read_done) {
        // Set before the attempt, so a file that cannot be read is not tried again.
        c->read_done = 1;
        if (c->named) {
            /* Opened without following a link; only regular files count. */
            const int fd = open(c->name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            struct stat sb {};
            // O_NONBLOCK keeps the open from hanging on a FIFO, which is then turned away here.
            if (fd >= 0 && fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) {
                const ssize_t n = read(fd, c->data, sizeof c->data);
                c->len = n > 0 ? static_cast<unsigned int>(n) : 0;
            }
            if (fd >= 0)
                close(fd);
        }
    }
    if (c->pos >= c->len)
        return 0;
    *out = c->data[c->pos];
    // Each byte is wiped from the context once handed out, so it cannot be served twice.
    c->data[c->pos++] = 0;
    *bits = src->desc->credit;
    return 0;
}
// Copies the file name, up to 255 characters. Null removes the name and succeeds; a longer name
// removes it too but reports an error. A name set after the first gather has no effect, as the
// file is read only once.
int file_set_info(R_CK_ENTROPY_SOURCE *src, int type, int id, void *in)
{
    auto *c = static_cast<FileCtx *>(src->ctx);
    if (type != 14 || id != 2)
        return R_CK_RND_E_NOT_SUPPORTED;
    const char *name = static_cast<const char *>(in);
    if (!name || std::strlen(name) >= sizeof c->name) {
        c->named = 0;
        return name ? R_CK_RND_E_BAD_VALUE : 0;
    }
    std::strcpy(c->name, name);
    c->named = 1;
    return 0;
}

/* ---- sources without a reading on this system ---- */
int none_gather(R_CK_ENTROPY_SOURCE *, int, unsigned char *, int, int *bits)
{
    *bits = 0;
    return 0;
}
// Probe result for sources that have no reading here.
int unavailable(const R_CK_ENTROPY_DESC *, int *available)
{
    *available = 0;
    return 0;
}
int rdrand_probe(const R_CK_ENTROPY_DESC *, int *available)
{
    *available = r_cpu_feature_test(R_CPU_BIT_RDRAND);
    return 0;
}
int tsc_probe(const R_CK_ENTROPY_DESC *, int *available)
{
    *available = r_cpu_feature_test(R_CPU_BIT_TSC);
    return 0;
}
// The built-in sources have no self-test of their own, so command 1 succeeds without doing
// anything.
int test_builtin(R_CK_ENTROPY_SOURCE *, int cmd)
{
    return cmd == 1 ? 0 : R_CK_RND_E_NOT_SUPPORTED;
}

// The number also selects the sampling rules in spec_of. A k7 of -1 makes
// r_ck_entropy_source_get_info report that value as not implemented.
#define POOLED(name, num, credit, k5, k7, group, probe)                                                          \
    {                                                                                                            \
        name, pooled_init, clear_ctx, pooled_gather, test_builtin, nullptr, nullptr, probe, num, credit, k5, k7, \
            group, sizeof(PooledCtx)                                                                             \
    }
// Keeps the source in the list with its number and group, but with credit 0, a gather that gives
// nothing and a probe that says unavailable.
#define NONE(name, num, k7, group)                                                                                  \
    {                                                                                                               \
        name, nullptr, clear_ctx, none_gather, test_builtin, nullptr, nullptr, unavailable, num, 0, 0, k7, group, 8 \
    }

const R_CK_ENTROPY_DESC kProcessListsSrc = POOLED("Process Lists", 17, 1, 0, -1, 23, nullptr);
const R_CK_ENTROPY_DESC kIoSrc = POOLED("IO Statistics", 20, 2, 0, 1, 25, nullptr);
const R_CK_ENTROPY_DESC kNetworkSrc = NONE("Network Interface", 15, 32, 21);
const R_CK_ENTROPY_DESC kSecRandomSrc = NONE("SecRandomCopyBytes", 12, -1, 20);
const R_CK_ENTROPY_DESC kMemorySrc = NONE("Memory Statistics", 3, 2, 9);
// Number 11, credited with 4 bits for each 8-bit byte.
const R_CK_ENTROPY_DESC kDevRandomSrc = {
    "/dev/random", nullptr, clear_ctx, system_gather, test_builtin, nullptr, nullptr, system_probe, 11, 4, 0, -1, 8, 8};
const R_CK_ENTROPY_DESC kRdrandSrc = {"Random Instruction",
                                      nullptr,
                                      clear_ctx,
                                      rdrand_gather,
                                      test_builtin,
                                      nullptr,
                                      nullptr,
                                      rdrand_probe,
                                      13,
                                      4,
                                      0,
                                      -1,
                                      19,
                                      sizeof(LastCtx)};
const R_CK_ENTROPY_DESC kCpuSrc = NONE("CPU Statistics", 4, 1, 18);
// Number 10, credited with 3 bits a byte, the same figure as the least change cycle_gather
// accepts.
const R_CK_ENTROPY_DESC kCycleSrc = {
    "Cycle Counter", cycle_init, clear_ctx, cycle_gather, test_builtin, nullptr, nullptr, tsc_probe, 10, 3, 0, 0, 6,
    sizeof(LastCtx)};
const R_CK_ENTROPY_DESC kTimeSrc = POOLED("Time", 9, 3, 0, 16, 5, nullptr);
const R_CK_ENTROPY_DESC kProcessInfoSrc = POOLED("Process Information", 5, 1, 0, -1, 10, nullptr);
const R_CK_ENTROPY_DESC kFileSrc = {"File",  nullptr, clear_ctx, file_gather, test_builtin, nullptr, file_set_info,
                                    nullptr, 1,       5,         1,           -1,           14,      sizeof(FileCtx)};

}  // namespace

/* The four sources the additional entropy module carries too, by name so
 * that its resource list can point at them. */
extern "C" {
const R_CK_ENTROPY_DESC ri_entropy_src_process_times = POOLED("Process Times", 6, 2, 0, 17, 11, nullptr);
const R_CK_ENTROPY_DESC ri_entropy_src_screen = NONE("Screen", 14, -1, 12);
const R_CK_ENTROPY_DESC ri_entropy_src_user_interface = NONE("User Interface", 2, 64, 13);
const R_CK_ENTROPY_DESC ri_entropy_src_registry = NONE("Registry", 8, 1, 17);
}  // extern "C"

namespace {

/* The built-in sources in list order, ended by null. */
const R_CK_ENTROPY_DESC *const kSources[] = {
    &ri_entropy_src_process_times,
    &ri_entropy_src_screen,
    &ri_entropy_src_user_interface,
    &ri_entropy_src_registry,
    &kProcessListsSrc,
    &kIoSrc,
    &kNetworkSrc,
    &kSecRandomSrc,
    &kMemorySrc,
    &kDevRandomSrc,
    &kRdrandSrc,
    &kCpuSrc,
    &kCycleSrc,
    &kTimeSrc,
    &kProcessInfoSrc,
    &kFileSrc,
    nullptr,
};

// Finds the sampling rules by source number. A new pooled source needs its own case here, or it
// would silently sample process information.
const PooledSpec *spec_of(const R_CK_ENTROPY_SOURCE *src)
{
    switch (src->desc->number) {
    case 6: return &kProcessTimes;
    case 17: return &kProcessLists;
    case 20: return &kIo;
    case 9: return &kTime;
    default: return &kProcessInfo;
    }
}

/* ---- the application callback source ---- */
struct UserCtx {
    // A copy of the application's record. What its arg points to still has to outlive the source.
    R_CK_ENTROPY_APP_REC rec;
    unsigned char buf[4];
    unsigned int pos;
    unsigned int held;
    // Credit given to each byte of the current buffer, worked out once when it is filled.
    int bits_per_byte;
};

// Gets up to 4 bytes at a time from the application with command 1 and serves one per pass. An
// empty answer, or one without credit, is no failure; an error from the function shuts the source
// off.
int user_gather(R_CK_ENTROPY_SOURCE *src, int flags, unsigned char *out, int, int *bits)
{
    auto *c = static_cast<UserCtx *>(src->ctx);
    *bits = 0;
    if (!c->rec.fn)
        return R_CK_RND_E_NOT_INIT;
    if (c->pos >= c->held) {
        c->pos = c->held = 0;
        int got_bits = 0;
        R_ITEM buf = {sizeof c->buf, c->buf};
        if (c->rec.fn(c->rec.arg, 1, &got_bits, &buf) != 0) {
            src->flags |= R_CK_SRC_F_GATHER;
            return R_CK_RND_E_FAILED;
        }
        // The returned length is capped at the buffer size. Only c->buf is read afterwards, so the
        // function must write into the buffer it is given rather than point the item elsewhere.
        const unsigned int n = buf.len < sizeof c->buf ? buf.len : sizeof c->buf;
        if (!n || got_bits <= 0)
            return 0;
        // No byte can be worth more than 8 bits, so a claim of 100 bits for 4 bytes is cut to 32.
        int total = got_bits > static_cast<int>(8 * n) ? static_cast<int>(8 * n) : got_bits;
        const int st = ri_entropy_health_test(src, flags, c->buf, n, &total);
        if (st)
            return st;
        if (total <= 0)
            return 0;
        // The division rounds down: 10 bits over 4 bytes credit 2 each, 8 in all. A total below
        // the byte count credits 0, and collect_once drops those bytes.
        c->bits_per_byte = total / static_cast<int>(n);
        c->held = n;
    }
    *out = c->buf[c->pos];
    c->buf[c->pos++] = 0;
    *bits = c->bits_per_byte;
    return 0;
}
// Runs the application's self-test with command 2. Its outcome shows only in the source's flags,
// as command 1 returns 0 either way.
int user_test(R_CK_ENTROPY_SOURCE *src, int cmd)
{
    auto *c = static_cast<UserCtx *>(src->ctx);
    if (cmd != 1)
        return R_CK_RND_E_NOT_SUPPORTED;
    if ((src->flags & R_CK_SRC_F_ANY) || !c->rec.fn)
        return 0;
    // Starts as failed, so a function that reports success without setting a result still fails
    // the self-test.
    int result = 1;
    if (c->rec.fn(c->rec.arg, 2, &result, nullptr) != 0)
        src->flags |= R_CK_SRC_F_GATHER;
    else if (result != 0)
        src->flags |= R_CK_SRC_F_SELF_TEST;
    return 0;
}
int user_set_info(R_CK_ENTROPY_SOURCE *src, int type, int id, void *in)
{
    if (type != 4097 || id != 1 || !in)
        return R_CK_RND_E_NOT_SUPPORTED;
    static_cast<UserCtx *>(src->ctx)->rec = *static_cast<R_CK_ENTROPY_APP_REC *>(in);
    return 0;
}
// Credit 0 here, because the application states it with each answer.
const R_CK_ENTROPY_DESC kUser = {"User Callback", nullptr, clear_ctx, user_gather, user_test, nullptr, user_set_info,
                                 nullptr,         0x13,    0,         0,           -1,        4097,    sizeof(UserCtx)};

}  // namespace

extern "C" {

#if defined(__x86_64__)
// Lets this one function use the instruction while the rest is built for processors without it.
// Callers must therefore check the processor feature first, as rdrand_gather does.
__attribute__((target("rdrnd")))
#endif
int ri_cpu_rdrand(uint64_t *out)
{
#if defined(__x86_64__)
    unsigned long long v = 0;
    /* The carry flag tells whether the instruction delivered a value. */
    if (_rdrand64_step(&v) == 1) {
        *out = v;
        return 1;
    }
#endif
    *out = 0;
    return 0;
}

uint64_t ri_cpu_rdtsc(void)
{
#if defined(__x86_64__)
    return __rdtsc();
#else
    // Other processors use the monotonic clock in nanoseconds in place of a cycle counter.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
#endif
}

// Kept apart from the built-in list, since the source does nothing useful until an application
// record is set.
const R_CK_ENTROPY_DESC *ri_entropy_user_callback_desc(void)
{
    return &kUser;
}

const R_CK_ENTROPY_DESC *const *ri_entropy_source_descs(void)
{
    return kSources;
}

const char *ri_entropy_file_name(void)
{
    /* Only a file named by the caller's environment is read: a credited file
     * in whatever folder the program runs from would let anyone who can write
     * there decide the seed. */
    const char *v = std::getenv("R_RAND_ENV_ENTROPY_FILE");
    // An empty variable counts as unset.
    return v && *v ? v : nullptr;
}

// Allocates the source and its zeroed context, then runs the source's own init. The caller owns
// the result, and out is written only on success.
int r_ck_entropy_source_new(R_CK_ENTROPY_SOURCE **out, const R_CK_ENTROPY_DESC *desc, R_MEM *mem)
{
    if (!out || !desc)
        return R_CK_RND_E_NULL;
    void *p = nullptr;
    if (r_mem_alloc(&p, sizeof(R_CK_ENTROPY_SOURCE), mem, R_MEM_FLAG_ZERO) != 0)
        return R_CK_RND_E_NO_MEMORY;
    auto *s = static_cast<R_CK_ENTROPY_SOURCE *>(p);
    s->desc = desc;
    s->mem = mem;
    // Marks the object itself as allocated here, which tells r_ck_entropy_source_free to release
    // it.
    s->flags = 1;
    if (desc->ctx_size && r_mem_alloc(&s->ctx, desc->ctx_size, mem, R_MEM_FLAG_ZERO) != 0) {
        r_mem_free(s, mem);
        return R_CK_RND_E_NO_MEMORY;
    }
    const int st = desc->init ? desc->init(s) : 0;
    if (st) {
        // The usual free also undoes a half-finished init, since the context is zeroed before init
        // runs.
        r_ck_entropy_source_free(s);
        return st;
    }
    *out = s;
    return 0;
}

// Frees the health test state, lets the source clean up while its context still exists, then
// clears and frees the context. The object itself goes only if bit 1 of its flags is set; null is
// ignored.
void r_ck_entropy_source_free(R_CK_ENTROPY_SOURCE *src)
{
    if (!src)
        return;
    ri_health_rct_free(src->rct, src->mem);
    ri_health_apt_free(src->apt[0], src->mem);
    ri_health_apt_free(src->apt[1], src->mem);
    if (src->desc && src->desc->cleanup)
        src->desc->cleanup(src);
    if (src->ctx)
        ri_mem_clear_free(src->ctx, src->desc->ctx_size, src->mem);
    if (src->flags & 1)
        r_mem_free(src, src->mem);
}

// Asks the source for one byte and latches failures: once any failure flag is set, later calls
// fail without reaching the source. collect_once then counts it as failed and goes on with the
// others.
int r_ck_entropy_source_gather(R_CK_ENTROPY_SOURCE *src, int flags, unsigned char *out, int counter, int *bits)
{
    if (!src || !out || !bits)
        return R_CK_RND_E_NULL;
    if (!src->desc || !src->desc->gather)
        return R_CK_RND_E_NO_METHOD;
    *bits = 0;
    if (src->flags & R_CK_SRC_F_ANY)
        return R_CK_RND_E_FAILED;
    const int st = src->desc->gather(src, flags, out, counter, bits);
    // A flag already set during the call is left alone, so it still tells the more exact cause.
    if (st && !(src->flags & R_CK_SRC_F_ANY))
        src->flags |= R_CK_SRC_F_GATHER;
    return st;
}

// Type 1 is answered from the descriptor and flags for every source; other types go to the
// source's own function. An unknown kind, or a source without such a function, returns 0 and
// leaves out unwritten.
int r_ck_entropy_source_get_info(R_CK_ENTROPY_SOURCE *src, int type, int kind, void *out)
{
    if (!src || !out)
        return R_CK_RND_E_NULL;
    if (!src->desc)
        return R_CK_RND_E_NO_METHOD;
    if (type == 1) {
        switch (kind) {
        case 6: *static_cast<int32_t *>(out) = static_cast<int32_t>(src->flags & R_CK_SRC_F_ANY); return 0;
        case 2: *static_cast<const char **>(out) = src->desc->name; return 0;
        case 5: *static_cast<int32_t *>(out) = src->desc->kind5; return 0;
        case 7:
            if (src->desc->kind7 < 0)
                return R_CK_RND_E_NOT_IMPL;
            *static_cast<int32_t *>(out) = src->desc->kind7;
            return 0;
        default: return 0;
        }
    }
    if (type == src->desc->group)
        return R_CK_RND_E_NOT_IMPL;
    return src->desc->get_info ? src->desc->get_info(src, type, kind, out) : 0;
}

int r_ck_entropy_source_set_info(R_CK_ENTROPY_SOURCE *src, int type, int id, void *in)
{
    if (!src)
        return R_CK_RND_E_NULL;
    if (!src->desc || !src->desc->set_info)
        return R_CK_RND_E_NO_METHOD;
    return src->desc->set_info(src, type, id, in);
}

int r_ck_entropy_source_test(R_CK_ENTROPY_SOURCE *src, int cmd)
{
    if (!src)
        return R_CK_RND_E_NULL;
    if (!src->desc || !src->desc->test)
        return R_CK_RND_E_NO_METHOD;
    return src->desc->test(src, cmd);
}

// Answers resource-list commands for one source. What out points to depends on the command: a
// descriptor pointer, a 32-bit answer or the source object itself.
int ri_entropy_item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_CK_RND_E_NULL;
    const auto *desc = static_cast<const R_CK_ENTROPY_DESC *>(item->impl);
    switch (cmd) {
    case 1: *static_cast<const void **>(out) = desc; return 0;
    case R_CK_SRC_CMD_AVAILABLE: {
        // A source without a probe counts as available.
        int available = 1;
        if (desc && desc->probe)
            desc->probe(desc, &available);
        *static_cast<int32_t *>(out) = available;
        return 0;
    }
    case R_CK_SRC_CMD_PREPARE: {
        auto *src = static_cast<R_CK_ENTROPY_SOURCE *>(out);
        // Only the file source needs preparing: it gets the name from the environment, and a null
        // name leaves it without a file. The cast is needed because the setter takes a plain
        // pointer; file_set_info only reads it.
        if (desc && desc->number == 1)
            return r_ck_entropy_source_set_info(src, 14, 2, const_cast<char *>(ri_entropy_file_name()));
        return 0;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

}  // extern "C"
