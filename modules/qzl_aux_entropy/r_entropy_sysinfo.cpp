/*
 * The "System Information" entropy source. Every counter class is asked in
 * one pass and its answer folded into a 7-byte sample; only the sample bytes
 * that moved in at least two bits since the previous sample are trusted,
 * and each of them is credited with a single bit. See r_entropy_sysinfo.h.
 */
#include "modules/qzl_aux_entropy/r_entropy_sysinfo.h"

#include "crypto_kernel/r_ck_seam.h"
#include "modules/qzl_aux_entropy/r_sysinfo_proc.h"

#include <cstring>

namespace {

static_assert(sizeof(R_ENTROPY_SYSINFO_STATE) == 48, "the state is 48 bytes");

const int kClasses[] = {R_SYSINFO_CLASS_LOOKASIDE, R_SYSINFO_CLASS_PERFORMANCE, R_SYSINFO_CLASS_INTERRUPTS,
                        R_SYSINFO_CLASS_CONTEXT_SWITCH, R_SYSINFO_CLASS_FILE_CACHE};
constexpr unsigned int kNumClasses = sizeof kClasses / sizeof kClasses[0];

/* A byte is kept when it differs from the previous sample in this many bits. */
constexpr int kMinChangedBits = 2;
/* Polling passes: none on the first, a fresh sample on the second and then
 * every fifth pass while the pool is empty. */
constexpr int kPassSkipped = 1;
constexpr int kPassFresh = 2;
constexpr int kPassPeriod = 5;
constexpr int kCreditPerByte = 1;
constexpr int kInfoTypeSource = 1;
constexpr int kInfoKindName = 2;
constexpr int kInfoKindValue = 5;
constexpr int kInfoTypePrivate = 24;
constexpr int kAvailableRequest = 1;
constexpr unsigned int kStateSize = sizeof(R_ENTROPY_SYSINFO_STATE);

R_ENTROPY_SYSINFO_STATE *state_of(R_CK_ENTROPY_SOURCE *src)
{
    return src ? static_cast<R_ENTROPY_SYSINFO_STATE *>(src->ctx) : nullptr;
}

/* Rotates the pool, read as one big-endian 56-bit number, left by one bit. */
void rotate_pool(unsigned char *pool)
{
    const unsigned char top = static_cast<unsigned char>(pool[0] >> 7);
    for (unsigned int i = 0; i + 1 < R_SYSINFO_SAMPLE_LEN; ++i)
        pool[i] = static_cast<unsigned char>(pool[i] << 1 | pool[i + 1] >> 7);
    pool[R_SYSINFO_SAMPLE_LEN - 1] = static_cast<unsigned char>(pool[R_SYSINFO_SAMPLE_LEN - 1] << 1 | top);
}

/* Takes a new sample into the pool; the number of pool bytes to hand out. */
uint32_t refill(R_CK_ENTROPY_SOURCE *src, R_ENTROPY_SYSINFO_STATE *s)
{
    unsigned char sample[R_SYSINFO_SAMPLE_LEN] = {0};
    unsigned char selected[R_SYSINFO_SAMPLE_LEN] = {0};
    uint32_t n = 0;
    if (r_entropy_sysinfo_gather(src, sample) == 0) {
        for (unsigned int i = 0; i < R_SYSINFO_SAMPLE_LEN; ++i)
            if (__builtin_popcount(static_cast<unsigned>(sample[i] ^ s->prev[i])) >= kMinChangedBits)
                selected[n++] = sample[i];
        if (n) {
            rotate_pool(s->pool);
            for (unsigned int i = 0; i < R_SYSINFO_SAMPLE_LEN; ++i)
                s->pool[i] ^= selected[i];
            std::memcpy(s->prev, sample, sizeof sample);
        }
    }
    r_mem_cleanse(sample, sizeof sample);
    r_mem_cleanse(selected, sizeof selected);
    return n;
}

int sysinfo_check(R_CK_ENTROPY_SOURCE *, int request)
{
    return request == 1 ? 0 : R_CK_RND_E_NOT_SUPPORTED;
}

int sysinfo_no_op(R_CK_ENTROPY_SOURCE *, int, int, void *)
{
    return 0;
}

int sysinfo_probe(const R_CK_ENTROPY_DESC *desc, int *available)
{
    int32_t answer = 0;
    const int st = r_entropy_sysinfo_available(desc, nullptr, kAvailableRequest, &answer);
    *available = answer;
    return st;
}

}  // namespace

extern "C" {

const R_CK_ENTROPY_DESC r_entropy_sysinfo_desc = {
    "System Information",
    r_entropy_sysinfo_init,
    r_entropy_sysinfo_clear,
    r_entropy_sysinfo_collect,
    sysinfo_check,
    r_entropy_sysinfo_info,
    sysinfo_no_op,
    sysinfo_probe,
    R_ENTROPY_SYSINFO_NUMBER,
    kCreditPerByte,
    0,  /* information (1, 5) */
    -1, /* no information (1, 7) */
    kInfoTypePrivate,
    kStateSize,
};

const R_CK_ENTROPY_DESC *r_entropy_sysinfo_source(void)
{
    return &r_entropy_sysinfo_desc;
}

int r_entropy_sysinfo_init(R_CK_ENTROPY_SOURCE *src)
{
    R_ENTROPY_SYSINFO_STATE *s = state_of(src);
    if (!s)
        return 0;
    s->module = nullptr;
    s->query = nullptr;
    if (r_sysinfo_proc_present()) {
        s->module = r_sysinfo_proc_module();
        s->query = r_sysinfo_proc_query;
    }
    return 0;
}

void r_entropy_sysinfo_clear(R_CK_ENTROPY_SOURCE *src)
{
    R_ENTROPY_SYSINFO_STATE *s = state_of(src);
    if (!s)
        return;
    /* The /proc provider holds nothing open between samples. */
    if (s->buf)
        ri_mem_clear_free(s->buf, R_SYSINFO_BUF_LEN, src->mem);
    r_mem_cleanse(s, sizeof *s);
}

int r_entropy_sysinfo_gather(R_CK_ENTROPY_SOURCE *src, unsigned char *sample)
{
    R_ENTROPY_SYSINFO_STATE *s = state_of(src);
    if (!s || !s->query)
        return 1;
    if (!s->buf) {
        void *p = nullptr;
        const int st = r_mem_alloc(&p, R_SYSINFO_BUF_LEN, src->mem, 0);
        if (st)
            return st;
        s->buf = static_cast<unsigned char *>(p);
    }
    unsigned int folded = 0;
    for (unsigned int c = 0; c < kNumClasses; ++c) {
        uint32_t len = 0;
        if (s->query(kClasses[c], s->buf, R_SYSINFO_BUF_LEN, &len) != 0)
            continue;
        if (len == 0) {
            if (kClasses[c] != R_SYSINFO_CLASS_INTERRUPTS)
                continue;
            len = R_SYSINFO_INTERRUPT_FALLBACK_LEN;
        }
        /* An answer never reaches past the buffer it was written into. */
        if (len > R_SYSINFO_BUF_LEN)
            len = R_SYSINFO_BUF_LEN;
        unsigned int pos = folded % R_SYSINFO_SAMPLE_LEN;
        for (uint32_t k = 0; k < len; ++k) {
            sample[pos] ^= s->buf[k];
            if (k % 3 == 0)
                pos = (pos + 1) % R_SYSINFO_SAMPLE_LEN;
        }
        ++folded;
    }
    return folded ? 0 : 1;
}

int r_entropy_sysinfo_collect(R_CK_ENTROPY_SOURCE *src, int test_flags, unsigned char *out, int pass, int *credit)
{
    R_ENTROPY_SYSINFO_STATE *s = state_of(src);
    *credit = 0;
    if (!s || pass == kPassSkipped)
        return 0;
    if (s->pool_count == 0 || pass == kPassFresh) {
        s->pool_count = 0;
        if (pass != 0 && (pass - kPassFresh) % kPassPeriod != 0)
            return 0;
        s->pool_count = refill(src, s);
        if (!s->pool_count)
            return 0;
    }
    int bits = kCreditPerByte;
    --s->pool_count;
    const unsigned char b = s->pool[s->pool_count];
    const int st = ri_entropy_health_test(src, test_flags, &b, 1, &bits);
    *out = b;
    *credit = bits;
    return st;
}

int r_entropy_sysinfo_info(R_CK_ENTROPY_SOURCE *src, int type, int kind, void *out)
{
    if (type == kInfoTypePrivate)
        return R_CK_RND_E_NOT_IMPL;
    if (type != kInfoTypeSource || !out)
        return 0;
    if (kind == kInfoKindName)
        *static_cast<const char **>(out) = r_entropy_sysinfo_desc.name;
    else if (kind == kInfoKindValue)
        *static_cast<int32_t *>(out) = 0;
    (void)src;
    return 0;
}

int r_entropy_sysinfo_available(const R_CK_ENTROPY_DESC *desc, void *reserved, int request, int32_t *out)
{
    (void)desc;
    (void)reserved;
    if (request != kAvailableRequest)
        return R_CK_RND_E_NOT_SUPPORTED;
    if (!out)
        return 0;
    *out = r_sysinfo_proc_readable();
    return 0;
}

}  // extern "C"
