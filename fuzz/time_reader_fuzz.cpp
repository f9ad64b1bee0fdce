// Fuzz target for the time forms: every input form read, every form
// written, the digit-field scanner and the arithmetic of time objects.
//
// Input: the first byte chooses what is exercised, the second is the form
// (any byte, so that unknown forms are tried too), the rest is the payload.
//   0  read the payload in the form;
//   1  write an instant (8 bytes of seconds, big-endian, 4 of nanoseconds,
//      1 of buffer size) in the form;
//   2  scan the payload with digit fields whose widths and separators come
//      from the form byte and the payload's first bytes;
//   3  add seconds (4 bytes, big-endian) to an instant and compare.
//
// Invariants checked on every input:
// - a refused read leaves the instant as it was; a read gives nanoseconds
//   below one second;
// - a refused write leaves the buffer as it was, no write goes past the
//   size given, and a buffer too small reports the size it needs;
// - every text written is what the C library makes of the same instant,
//   and every form written reads back to the same instant (the seconds
//   forms for the instants they can hold);
// - what one form reads, another writes and reads back unchanged;
// - adding seconds moves the instant by exactly that amount, and the
//   comparison agrees with the order of the counts.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "source/common/time/r_time_int.h"

namespace {

// the forms there are; any other value must be refused
const int k_forms[] = {R_TIME_FMT_UTCTIME, R_TIME_FMT_GENERALIZEDTIME, R_TIME_FMT_SECONDS,
                       R_TIME_FMT_COLON,   R_TIME_FMT_FIELDS,          R_TIME_FMT_MILLIS};
const uint8_t k_canary = 0xA5;
const size_t k_max_size = 64;  // write buffers tried: 0 to 63 bytes
// about 2^31 - 2000 years of seconds: any instant nearer to 1970 has a
// year that the field record holds
const int64_t k_fields_reach = 67767975286816896LL;
// years within this the C library counts for the oracle
const int32_t k_libc_years = 1000000000;

void check(bool ok) {
    if (!ok) std::abort();
}

bool is_form(int format) {
    for (int f : k_forms)
        if (f == format) return true;
    return false;
}

int64_t seconds_of(const R_TIME_INSTANT& t) {
    return (int64_t)(((uint64_t)(uint32_t)t.seconds_high << 32) | t.seconds_low);
}

R_TIME_INSTANT instant(int64_t s, uint32_t ns) {
    R_TIME_INSTANT t;
    t.seconds_high = (int32_t)(uint32_t)((uint64_t)s >> 32);
    t.seconds_low = (uint32_t)(uint64_t)s;
    t.nanoseconds = ns;
    return t;
}

bool same(const R_TIME_INSTANT& a, const R_TIME_INSTANT& b) {
    return a.seconds_high == b.seconds_high && a.seconds_low == b.seconds_low && a.nanoseconds == b.nanoseconds;
}

uint64_t load_be(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) v = (v << 8) | p[i];
    return v;
}

R_MEM* memory() {
    static R_MEM* mem = [] {
        R_MEM* m = nullptr;
        check(R_MEM_new_default(&m) == 0);
        return m;
    }();
    return mem;
}

// The text the C library makes of an instant in a text form, or false when
// the form cannot hold its year.
bool expected_text(int64_t secs, int format, char* out, size_t size) {
    const time_t tt = (time_t)secs;
    struct tm tm;
    if (gmtime_r(&tt, &tm) == nullptr) return false;
    const long long year = (long long)tm.tm_year + 1900;
    if (format == R_TIME_FMT_UTCTIME) {
        if (year < 1950 || year > 2049) return false;
        snprintf(out, size, "%02d%02d%02d%02d%02d%02dZ", (int)(year % 100), tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min, tm.tm_sec);
        return true;
    }
    if (year < 0 || year > 9999) return false;
    snprintf(out, size,
             format == R_TIME_FMT_GENERALIZEDTIME ? "%04d%02d%02d%02d%02d%02dZ" : "%04d:%02d:%02d:%02d:%02d:%02d",
             (int)year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return true;
}

// Writes the instant in one form into a buffer of the given size, with a
// canary behind it, and checks what any write must keep to. Returns the
// status; on success *written holds the bytes the form put out.
int write_form(const R_TIME_INSTANT& t, int format, uint32_t size, std::vector<uint8_t>* written) {
    std::vector<uint8_t> buf(size + 1, k_canary);
    uint32_t len = 0xFFFFFFFFu;
    const int st = r_time_instant_to_string(&t, format, buf.data(), &len, size);
    check(buf[size] == k_canary);
    if (!is_form(format)) {
        check(st == R_ERROR_BAD_FORMAT);
        return st;
    }
    if (st != 0) {
        for (uint32_t i = 0; i < size; i++) check(buf[i] == k_canary);
        check(st == R_ERROR_BAD_RANGE || st == R_ERROR_BUFFER_TOO_SMALL);
        if (st == R_ERROR_BUFFER_TOO_SMALL && format != R_TIME_FMT_FIELDS) check(len > size);
        return st;
    }
    switch (format) {
    case R_TIME_FMT_UTCTIME:
    case R_TIME_FMT_GENERALIZEDTIME:
    case R_TIME_FMT_COLON:
        check(len <= size && buf[len - 1] == 0 && strlen(reinterpret_cast<char*>(buf.data())) == len - 1);
        written->assign(buf.begin(), buf.begin() + len - 1);
        break;
    case R_TIME_FMT_FIELDS:
        check(size == 24 && len == 24);
        written->assign(buf.begin(), buf.begin() + 24);
        break;
    case R_TIME_FMT_SECONDS:
        check(len == size);
        written->assign(buf.begin(), buf.begin() + size);
        break;
    default:  // milliseconds: the length is left as it was
        check(len == 0xFFFFFFFFu);
        written->assign(buf.begin(), buf.begin() + size);
        break;
    }
    return 0;
}

// Reads bytes in a form; a refused read leaves the instant untouched.
int read_form(int format, const uint8_t* data, size_t size, R_TIME_INSTANT* t) {
    const R_TIME_INSTANT before = *t;
    const int st = r_time_instant_from_string(t, format, data, (uint32_t)size);
    if (st != 0) {
        check(same(before, *t));
        check(st == R_ERROR_BAD_DATA || st == R_ERROR_BAD_FORMAT);
        if (!is_form(format)) check(st == R_ERROR_BAD_FORMAT);
    } else {
        check(is_form(format));
        check(t->nanoseconds < 1000000000u);
    }
    return st;
}

// The bytes a successful write put out read back to the instant written.
// The seconds form is read zero-extended, so a count before 1970 comes
// back only from all eight bytes; the reader takes at most eight.
void check_read_back(int64_t secs, int format, const std::vector<uint8_t>& out) {
    if ((format == R_TIME_FMT_SECONDS || format == R_TIME_FMT_MILLIS) && out.size() > 8) return;
    if (format == R_TIME_FMT_SECONDS && secs < 0 && out.size() != 8) return;
    R_TIME_INSTANT back = instant(secs ^ 0x5a5a, 12345);
    // zero bytes (the zero instant in no bytes) are still bytes, not a null
    const uint8_t none = 0;
    check(read_form(format, out.empty() ? &none : out.data(), out.size(), &back) == 0);
    check(seconds_of(back) == secs && back.nanoseconds == 0);
}

// Writes the instant in every form, into the buffer size given and into
// one with room enough, and reads each back.
void round_trips(const R_TIME_INSTANT& t, uint32_t size) {
    const int64_t secs = seconds_of(t);
    for (int format : k_forms) {
        std::vector<uint8_t> out;
        if (write_form(t, format, size, &out) == 0) check_read_back(secs, format, out);
        const uint32_t room = format == R_TIME_FMT_FIELDS                                   ? 24
                              : format == R_TIME_FMT_SECONDS || format == R_TIME_FMT_MILLIS ? 8
                                                                                            : 32;
        char text[64];
        const bool text_form =
            format == R_TIME_FMT_UTCTIME || format == R_TIME_FMT_GENERALIZEDTIME || format == R_TIME_FMT_COLON;
        if (write_form(t, format, room, &out) != 0) {
            // with room enough only an instant the form cannot hold is refused
            if (format == R_TIME_FMT_MILLIS)
                check(secs < 0 || secs > INT64_MAX / 1000);
            else if (format == R_TIME_FMT_FIELDS)
                check(secs > k_fields_reach || secs < -k_fields_reach);
            else
                check(text_form && !expected_text(secs, format, text, sizeof(text)));
            continue;
        }
        if (text_form) {
            // the text is the C library's
            check(expected_text(secs, format, text, sizeof(text)));
            check(out.size() == strlen(text) && memcmp(out.data(), text, out.size()) == 0);
        } else if (format == R_TIME_FMT_FIELDS) {
            int32_t v[6];
            memcpy(v, out.data(), sizeof(v));
            check(v[0] >= 0 && v[0] <= 59 && v[1] >= 0 && v[1] <= 59 && v[2] >= 0 && v[2] <= 23 && v[3] >= 1 &&
                  v[3] <= 31 && v[4] >= 0 && v[4] <= 11);
        }
        check_read_back(secs, format, out);
    }
}

// Form 7 against the C library: a record whose date exists reads as timegm
// counts it (a second of 60 as 59) and writes back as it was.
void check_fields(const uint8_t* data, const R_TIME_INSTANT& t) {
    int32_t v[6];
    memcpy(v, data, sizeof(v));
    const int32_t year = v[5];
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int* days = r_time_month_days(leap ? 1 : 0);
    if (v[3] > days[v[4] + 1] - days[v[4]]) return;
    if (year > -k_libc_years && year < k_libc_years) {
        struct tm tm;
        memset(&tm, 0, sizeof(tm));
        tm.tm_year = year - 1900;
        tm.tm_mon = v[4];
        tm.tm_mday = v[3];
        tm.tm_hour = v[2];
        tm.tm_min = v[1];
        tm.tm_sec = v[0] == 60 ? 59 : v[0];
        check((int64_t)timegm(&tm) == seconds_of(t));
    }
    if (v[0] == 60) return;
    int32_t w[6];
    uint32_t len = 0;
    check(r_time_instant_to_string(&t, R_TIME_FMT_FIELDS, w, &len, sizeof(w)) == 0);
    check(memcmp(v, w, sizeof(v)) == 0);
}

void fuzz_read(int format, const uint8_t* data, size_t size) {
    R_TIME_INSTANT t = instant(-987654321, 7);
    if (read_form(format, data, size, &t) != 0) return;
    if (format == R_TIME_FMT_FIELDS) check_fields(data, t);
    // what was read is a plain instant: every form writes it and reads it back
    round_trips(t, (uint32_t)(size % k_max_size));
    // a second read of the same bytes gives the same instant
    R_TIME_INSTANT again = instant(42, 0);
    check(read_form(format, data, size, &again) == 0 && same(t, again));
}

void fuzz_write(int format, const uint8_t* data, size_t size) {
    if (size < 13) return;
    const R_TIME_INSTANT t = instant((int64_t)load_be(data, 8), (uint32_t)load_be(data + 8, 4));
    const uint32_t buf_size = data[12] % k_max_size;
    std::vector<uint8_t> out;
    write_form(t, format, buf_size, &out);
    round_trips(t, buf_size);
}

void fuzz_digits(int config, const uint8_t* data, size_t size) {
    const int k_fields = 10;
    R_TIME_FIELD f[k_fields];
    memset(f, 0, sizeof(f));
    // widths 0-15 and separators from the head of the payload
    size_t used = 0;
    for (int i = 0; i < k_fields && used < size; i++, used++) {
        f[i].width = data[used] & 0x0f;
        const int sel = data[used] >> 4;
        f[i].expected = sel == 0 ? 0 : sel == 1 ? -1 : sel == 2 ? '.' : sel == 3 ? ':' : (int)data[used];
    }
    const int max_fields = config % (k_fields + 1);
    const char* text = reinterpret_cast<const char*>(data + used);
    const size_t len = size - used;
    const int n = r_time_parse_digits(text, len, f, max_fields);
    check(n >= 0 && n <= max_fields);
    for (int i = 0; i < n; i++) check(f[i].value >= 0);
}

void fuzz_arithmetic(int format, const uint8_t* data, size_t size) {
    if (size < 12) return;
    const int64_t base = (int64_t)load_be(data, 8);
    const int32_t add = (int32_t)(uint32_t)load_be(data + 8, 4);
    R_TIME *a = nullptr, *b = nullptr;
    check(r_time_new(nullptr, &r_res_item_time, memory(), &a) == 0);
    check(r_time_new(nullptr, &r_res_item_time, memory(), &b) == 0);
    const R_TIME_INSTANT start = instant(base, (uint32_t)format * 1000u);
    check(r_time_set_instant(a, &start) == 0);
    check(r_time_add_seconds(b, a, add) == 0);
    R_TIME_INSTANT got;
    check(r_time_get_instant(b, &got) == 0);
    check(seconds_of(got) == (int64_t)((uint64_t)base + (uint64_t)(int64_t)add));
    check(got.nanoseconds == 0);  // the target keeps its own nanoseconds
    // without wrapping round, the later instant compares later
    int32_t cmp = 9;
    check(r_time_set_instant(b, &got) == 0);
    check(r_time_compare(b, a, &cmp) == 0);
    const int64_t moved = seconds_of(got);
    const bool wrapped = (add > 0 && moved < base) || (add < 0 && moved > base);
    if (!wrapped) {
        int want = add > 0 ? 1 : add < 0 ? -1 : 0;
        if (add == 0 && got.nanoseconds != start.nanoseconds) want = got.nanoseconds > start.nanoseconds ? 1 : -1;
        check(cmp == want);
    }
    int32_t back = 9;
    check(r_time_compare(a, b, &back) == 0 && back == -cmp);
    // a null side is the zero instant
    check(r_time_compare(nullptr, a, &cmp) == 0);
    check(cmp == (base > 0 ? -1 : base < 0 ? 1 : start.nanoseconds > 0 ? -1 : 0));
    // the object's own conversions agree with those on a bare instant
    char text[32], bare[32];
    uint32_t len = 0, bare_len = 0;
    const int st = r_time_to_string(a, R_TIME_FMT_GENERALIZEDTIME, text, &len, sizeof(text));
    check(st == r_time_instant_to_string(&start, R_TIME_FMT_GENERALIZEDTIME, bare, &bare_len, sizeof(bare)));
    if (st == 0) {
        check(len == bare_len && memcmp(text, bare, len) == 0);
        check(r_time_from_string(b, R_TIME_FMT_GENERALIZEDTIME, text, len - 1) == 0);
        check(r_time_get_instant(b, &got) == 0 && seconds_of(got) == base);
    }
    check(R_TIME_delete(a) == 0);
    check(R_TIME_delete(b) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int format = data[1];
    switch (data[0] % 4) {
    case 0: fuzz_read(format, data + 2, size - 2); break;
    case 1: fuzz_write(format, data + 2, size - 2); break;
    case 2: fuzz_digits(format, data + 2, size - 2); break;
    default: fuzz_arithmetic(format, data + 2, size - 2); break;
    }
    return 0;
}
