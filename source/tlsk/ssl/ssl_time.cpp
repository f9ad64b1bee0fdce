// The TLS library's time method: the current time, addition, comparison and
// conversion to and from text, through which session time-outs and the
// ServerHello time are computed. One method record serves the process.

#include <ctime>
#include <new>

#include "crypto_kernel/r_ck_seam.h"
#include "r_mem.h"
#include "source/common/time/r_time_int.h"
#include "source/tlsk/ssl/ssl_int.h"

namespace {

// The slot passed to ssl_state_slot by ssl_time_method, with method_make to fill it and
// method_free to release it; other state must not use the same number.
constexpr int kTimeMethodSlot = 11;
constexpr int kTimeMethodVersion = 1;
constexpr int kShift32 = 32;
constexpr uint64_t kLow32 = 0xffffffffu;

R_TIME_INSTANT to_instant(const R_SSL_TIME_VALUE &v)
{
    return R_TIME_INSTANT{v.high, v.seconds, v.nanoseconds};
}

// Takes the current UTC clock reading into a zeroed object. The memory context, the default one
// when mem is null, is stored in the object so that ssl_time_free can return the block to where it
// came from. Null means no memory.
R_SSL_TIME *time_now(R_MEM *mem)
{
    if (mem == nullptr && r_mem_get_default(&mem) != R_ERROR_NONE)
        return nullptr;
    void *p = nullptr;
    if (R_MEM_zalloc(mem, sizeof(R_SSL_TIME), &p) != R_ERROR_NONE)
        return nullptr;
    auto *t = static_cast<R_SSL_TIME *>(p);
    t->mem = mem;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    auto secs = static_cast<int64_t>(now.tv_sec);
    // The 64-bit second count is split into a signed upper and an unsigned lower half: 5000000000
    // gives high 1 and seconds 705032704. A time before 1970 has a negative high, so -1 becomes
    // high -1 and seconds 4294967295.
    t->value.high = static_cast<int32_t>(secs >> kShift32);
    t->value.seconds = static_cast<uint32_t>(static_cast<uint64_t>(secs) & kLow32);
    t->value.nanoseconds = static_cast<uint32_t>(now.tv_nsec);
    return t;
}

// Compares the most significant part first and returns -1, 0 or 1. Since high is signed and
// seconds unsigned, times before 1970 sort before later ones without special handling.
int time_compare(const R_SSL_TIME_VALUE *a, const R_SSL_TIME_VALUE *b)
{
    if (a->high != b->high)
        return a->high < b->high ? -1 : 1;
    if (a->seconds != b->seconds)
        return a->seconds < b->seconds ? -1 : 1;
    if (a->nanoseconds != b->nanoseconds)
        return a->nanoseconds < b->nanoseconds ? -1 : 1;
    return 0;
}

// The TLS names of the two ASN.1 forms map to the toolkit's; other formats
// pass as they are.
int toolkit_format(int format)
{
    switch (format) {
    case SSL_TIME_FMT_UTCTIME: return R_TIME_FMT_UTCTIME;
    case SSL_TIME_FMT_GENERALIZEDTIME: return R_TIME_FMT_GENERALIZEDTIME;
    default: return format;
    }
}

int time_to_text(const R_SSL_TIME_VALUE *t, int format, void *buffer, uint32_t size, uint32_t *out_len)
{
    R_TIME_INSTANT in = to_instant(*t);
    uint32_t len = 0;
    int st = r_time_instant_to_string(&in, toolkit_format(format), buffer, &len, size);
    // The length is reported whatever the status, and is 0 if the conversion did not set it.
    if (out_len != nullptr)
        *out_len = len;
    return st;
}

int time_from_text(R_SSL_TIME_VALUE *t, int format, const void *data, uint32_t length)
{
    R_TIME_INSTANT in{};
    int st = r_time_instant_from_string(&in, toolkit_format(format), data, length);
    // The caller's value is overwritten only after a successful parse, so bad text leaves it as it
    // was.
    if (st == R_ERROR_NONE)
        *t = R_SSL_TIME_VALUE{in.seconds_high, in.seconds_low, in.nanoseconds};
    return st;
}

// The initialiser is positional: the functions must stay in the field order of R_SSL_TIME_METHOD,
// where reading text comes before writing it.
void *method_make()
{
    R_MEM *mem = nullptr;
    void *p = nullptr;
    if (r_mem_get_default(&mem) != R_ERROR_NONE || R_MEM_zalloc(mem, sizeof(R_SSL_TIME_METHOD), &p) != R_ERROR_NONE)
        return nullptr;
    *static_cast<R_SSL_TIME_METHOD *>(p) =
        R_SSL_TIME_METHOD{kTimeMethodVersion, time_now, r_time_add, time_compare, time_from_text, time_to_text};
    return p;
}

void method_free(void *p)
{
    R_MEM *mem = nullptr;
    if (r_mem_get_default(&mem) == R_ERROR_NONE)
        R_MEM_free(mem, p);
}

}  // namespace

extern "C" {

const R_SSL_TIME_METHOD *ssl_time_method(void)
{
    return static_cast<const R_SSL_TIME_METHOD *>(ssl_state_slot(kTimeMethodSlot, method_make, method_free));
}

R_SSL_TIME *ssl_time_now(R_MEM *mem)
{
    const R_SSL_TIME_METHOD *m = ssl_time_method();
    return m != nullptr ? m->now(mem) : nullptr;
}

void ssl_time_free(R_SSL_TIME *t)
{
    // The block goes back to the memory context time_now recorded, so the caller need not remember
    // which one it passed.
    if (t != nullptr)
        R_MEM_free(t->mem, t);
}

int ssl_time_to_text(const R_SSL_TIME *t, int format, void *buffer, uint32_t size, uint32_t *out_len)
{
    const R_SSL_TIME_METHOD *m = ssl_time_method();
    if (t == nullptr || buffer == nullptr)
        return R_ERROR_NULL_ARG;
    return m != nullptr ? m->to_text(&t->value, format, buffer, size, out_len) : R_ERROR_ALLOC_FAILURE;
}

int ssl_time_add(R_SSL_TIME *out, const R_SSL_TIME *t, int32_t seconds, int32_t nanoseconds)
{
    const R_SSL_TIME_METHOD *m = ssl_time_method();
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    if (m == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    // The record's add operation takes nanoseconds before seconds, the reverse of this function's
    // parameters. A null t counts as time zero, which leaves the bare interval in out.
    return m->add(&out->value, t != nullptr ? &t->value : nullptr, nanoseconds, seconds);
}

int ssl_time_compare(const R_SSL_TIME *a, const R_SSL_TIME *b)
{
    const R_SSL_TIME_METHOD *m = ssl_time_method();
    return m->compare(&a->value, &b->value);
}

}  // extern "C"
