// Time objects: the method table of resource (500, 2), the calendar
// arithmetic and the text and byte forms.
#include <stdio.h>
#include <string.h>

#include "crypto_kernel/r_ck_seam.h"
#include "r_lib_ctx.h"
#include "source/common/time/r_time_int.h"
#include "source/common/time/time_clock.h"

// Holds points in time as signed seconds since 1970-01-01 UTC, split into two 32-bit halves, plus
// nanoseconds, and converts them to and from text, byte and field forms. Each text parser
// describes its layout as a field array, lets scan_fields cut the text, and hands the numbers to
// check_and_store, which tests ranges, applies the zone offset and computes the seconds. Calendar
// output goes the other way through to_calendar. The object functions are collected in
// k_time_method; time_new allocates an object and takes its method table from the resource item,
// and R_TIME_delete frees it through the stored allocator.
struct r_time_st {
    const R_TIME_METHOD *method;
    R_LIB_CTX *ctx;
    R_MEM *mem;
    R_TIME_INSTANT instant;
};

namespace {

// the most digits a numeric field of a time text may ask for: nine fit its
// 32-bit value
const int k_max_field_digits = 9;

// Entry m - 1 holds the days before month m and entry m the days through its end, so a length is
// the difference of two neighbours: March is 90 - 59 = 31.
const int k_days_normal[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
const int k_days_leap[13] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366};

bool is_leap(int64_t y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The high half carries the sign and the low half is unsigned, so -1 is stored as high -1 and low
// 0xffffffff. The casts through unsigned types avoid shifting a negative value.
int64_t seconds_of(const R_TIME_INSTANT &t)
{
    return (int64_t)(((uint64_t)(uint32_t)t.seconds_high << 32) | t.seconds_low);
}

void set_seconds(R_TIME_INSTANT &t, int64_t s)
{
    t.seconds_high = (int32_t)(uint32_t)((uint64_t)s >> 32);
    t.seconds_low = (uint32_t)(uint64_t)s;
}

// Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar (m 1-12).
int64_t days_from_civil(int64_t y, int m, int d)
{
    // Years are counted from March, which puts the leap day at the very end; January and February
    // belong to the year before.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are first lowered by 399 to round down.
    // That keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // March counts as month 0 and February as 11. Each five months from March take 153 days, which
    // the fraction spreads over the months with the right rounding.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 1970-01-01 era is 4, yoe 369, doy 306 and doe
    // 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// Reverses days_from_civil with the same March-based years and 400-year eras.
void civil_from_days(int64_t z, int64_t &y, int &m, int &d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // The leap days of the 4-, 100- and 400-year cycles are taken out before dividing by 365. For
    // 1970-01-01 doe 135080 becomes 134991, and yoe is 369.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = (int)(doy - (153 * mp + 2) / 5 + 1);
    m = (int)(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

struct Calendar {
    int64_t year;
    int month, day, hour, minute, second;
};

Calendar to_calendar(const R_TIME_INSTANT &t)
{
    const int64_t s = seconds_of(t);
    int64_t days = s / 86400, rem = s % 86400;
    // A time before 1970 leaves a negative remainder, which is moved into the day before: -1
    // becomes day -1 and second 86399, that is 1969-12-31 23:59:59.
    if (rem < 0) {
        rem += 86400;
        days--;
    }
    Calendar c;
    civil_from_days(days, c.year, c.month, c.day);
    c.hour = (int)(rem / 3600);
    c.minute = (int)(rem / 60 % 60);
    c.second = (int)(rem % 60);
    return c;
}

// month indexes the table unchecked and must be 1 to 12; check_and_store tests it before calling.
int month_length(int64_t year, int month)
{
    const int *t = is_leap(year) ? k_days_leap : k_days_normal;
    return t[month] - t[month - 1];
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_zone_sign(int c)
{
    return c == '+' || c == '-';
}

bool is_utc_mark(int c)
{
    return c == 'Z' || c == 'z';
}

struct Parsed {
    int64_t year;
    int month, day, hour, minute, second, millis;
    int zone_sign;  // 0 UTC, '+' or '-'
    int zone_hour, zone_minute;
};

// Returns 0 after filling t, or R_ERROR_BAD_DATA with t untouched.
int check_and_store(R_TIME_INSTANT &t, const Parsed &p)
{
    if (p.month < 1 || p.month > 12)
        return R_ERROR_BAD_DATA;
    // day 0 is no day of any month
    if (p.day < 1 || p.day > month_length(p.year, p.month))
        return R_ERROR_BAD_DATA;
    if (p.hour > 23 || p.minute > 59 || p.second > 60)
        return R_ERROR_BAD_DATA;
    if (p.zone_hour > 12 || p.zone_minute > 59)
        return R_ERROR_BAD_DATA;
    if (p.zone_sign != 0 && !is_zone_sign(p.zone_sign))
        return R_ERROR_BAD_DATA;
    // A leap second, 60, is stored as 59, because the count of seconds has no place for it.
    int64_t s = days_from_civil(p.year, p.month, p.day) * 86400 + p.hour * 3600 + p.minute * 60 +
                (p.second == 60 ? 59 : p.second);
    const int64_t offset = (int64_t)p.zone_hour * 3600 + (int64_t)p.zone_minute * 60;
    // The text gives local time, so a zone ahead of UTC is subtracted: 12:00 with +0200 is 10:00
    // UTC.
    if (p.zone_sign == '+')
        s -= offset;
    else if (p.zone_sign == '-')
        s += offset;
    set_seconds(t, s);
    t.nanoseconds = (uint32_t)p.millis * 1000000u;
    return 0;
}

// Cuts a time text into numeric fields. *end receives where the text read
// ends: after the last complete field, or after a separator that no digits
// followed (the zone mark).
int scan_fields(const char *text, size_t length, R_TIME_FIELD *fields, int max_fields, size_t *end)
{
    // pos is how far the scan has looked and last how far it has accepted. A field cut short ends
    // the scan without moving last over its digits, so ends_at then refuses the text.
    size_t pos = 0, last = 0;
    int count = 0;
    for (int i = 0; i < max_fields; i++) {
        // Fields beyond the point where the scan stops are not written, so the parsers zero the
        // array before they look at any separator.
        R_TIME_FIELD &f = fields[i];
        f.value = 0;
        f.separator = 0;
        // a wider field could not hold its value
        if (f.width > k_max_field_digits || pos >= length || text[pos] == '\0')
            break;
        const char c = text[pos];
        if (!is_digit(c)) {
            // expected is -1 for no separator, 0 or '.' for any non-digit, and otherwise the one
            // character allowed. A digit at this point is accepted in each case and leaves
            // separator 0.
            if (f.expected == -1)
                break;
            if (f.expected == 0 || f.expected == '.' || c == f.expected) {
                f.separator = (unsigned char)c;
                pos++;
                // A closing Z counts as read although its field is not counted. After an
                // incomplete offset such as +0 the end stays before the sign.
                if (pos >= length || !is_digit(text[pos]))
                    last = pos;
            } else {
                break;
            }
        }
        if (f.expected == '.' && (f.separator == '.' || f.separator == ',')) {
            // a fraction of seconds: up to three digits as milliseconds
            int digits = 0, value = 0;
            while (pos < length && is_digit(text[pos])) {
                // Digits after the third are read but dropped: .12345 gives 123, while .5 is
                // padded to 500 below.
                if (digits < 3) {
                    value = value * 10 + (text[pos] - '0');
                    digits++;
                }
                pos++;
            }
            for (; digits < 3; digits++)
                value *= 10;
            f.value = value;
            count++;
            last = pos;
            continue;
        }
        int value = 0, digits = 0;
        while (digits < f.width && pos < length && is_digit(text[pos])) {
            value = value * 10 + (text[pos] - '0');
            digits++;
            pos++;
        }
        if (digits < f.width)
            break;
        f.value = value;
        count++;
        last = pos;
    }
    if (end != nullptr)
        *end = last;
    return count;
}

// Nothing but the end of the text, or a NUL, may follow what was read.
bool ends_at(const char *text, size_t length, size_t end)
{
    return end >= length || text[end] == '\0';
}

// UTCTime: YYMMDDhhmm[ss](Z|(+|-)hhmm). No separator may stand before a
// date or time field; only the zone mark follows them.
int parse_utctime(R_TIME_INSTANT &t, const char *text, size_t len)
{
    R_TIME_FIELD f[10];
    memset(f, 0, sizeof(f));
    // The longest form uses eight fields; surplus digit pairs raise the count to 9 or 10, which
    // the switch refuses.
    for (int i = 0; i < 10; i++) {
        f[i].width = 2;
        f[i].expected = -1;
    }
    f[5].expected = 0;  // zone mark, or none before seconds
    f[6].expected = 0;  // zone mark after seconds
    size_t end = 0;
    const int n = scan_fields(text, len, f, 10, &end);
    if (n < 5 || !ends_at(text, len, end))
        return R_ERROR_BAD_DATA;
    Parsed p;
    memset(&p, 0, sizeof(p));
    // Two-digit years below 50 fall in the 2000s: 49 is 2049 and 50 is 1950.
    p.year = f[0].value < 50 ? 2000 + f[0].value : 1900 + f[0].value;
    p.month = f[1].value;
    p.day = f[2].value;
    p.hour = f[3].value;
    p.minute = f[4].value;
    int zone = 0;
    // The field count tells the forms apart: 5 has no seconds and a Z, 6 has seconds and a Z, 7
    // has no seconds and an offset, 8 has both. The zone mark is the separator of the field that
    // follows the last time field, so 2402291200+0100 gives 7 fields with the sign in f[5].
    switch (n) {
    case 5:
        zone = f[5].separator;
        if (!is_utc_mark(zone))
            return R_ERROR_BAD_DATA;
        break;
    case 6:
        // A separator here would mean that the pair belongs to a zone, not to the seconds.
        if (f[5].separator != 0)
            return R_ERROR_BAD_DATA;
        p.second = f[5].value;
        zone = f[6].separator;
        if (!is_utc_mark(zone))
            return R_ERROR_BAD_DATA;
        break;
    case 7:
        zone = f[5].separator;
        if (f[6].separator != 0)
            return R_ERROR_BAD_DATA;
        p.zone_hour = f[5].value;
        p.zone_minute = f[6].value;
        break;
    case 8:
        if (f[5].separator != 0)
            return R_ERROR_BAD_DATA;
        p.second = f[5].value;
        zone = f[6].separator;
        p.zone_hour = f[6].value;
        p.zone_minute = f[7].value;
        break;
    default: return R_ERROR_BAD_DATA;
    }
    if (n >= 7 && !is_zone_sign(zone))
        return R_ERROR_BAD_DATA;
    p.zone_sign = is_zone_sign(zone) ? zone : 0;
    return check_and_store(t, p);
}

// GeneralizedTime: YYYYMMDDhhmmss[(.|,)fff][Z|(+|-)hhmm]; without a zone
// the time is UTC.
int parse_generalized(R_TIME_INSTANT &t, const char *text, size_t len)
{
    R_TIME_FIELD f[10];
    memset(f, 0, sizeof(f));
    for (int i = 0; i < 10; i++) {
        f[i].width = 2;
        f[i].expected = -1;
    }
    f[0].width = 4;
    f[6].expected = '.';  // fraction, or the zone mark
    f[7].expected = 0;    // the zone mark after a fraction
    size_t end = 0;
    const int n = scan_fields(text, len, f, 10, &end);
    if (n < 6 || !ends_at(text, len, end))
        return R_ERROR_BAD_FORMAT;
    Parsed p;
    memset(&p, 0, sizeof(p));
    p.year = f[0].value;
    p.month = f[1].value;
    p.day = f[2].value;
    p.hour = f[3].value;
    p.minute = f[4].value;
    p.second = f[5].value;
    int idx = 6;
    // A fraction takes a field of its own, which moves the zone mark from field 6 to field 7.
    if (f[6].separator == '.' || f[6].separator == ',') {
        p.millis = f[6].value;
        idx = 7;
    }
    const int zone = idx < 10 ? f[idx].separator : 0;
    if (zone == 0 || is_utc_mark(zone)) {
        p.zone_sign = 0;
    } else if (is_zone_sign(zone)) {
        // An offset needs both hours and minutes, with nothing between them: +0100 passes, +01 and
        // +01:00 do not.
        if (n < idx + 2 || f[idx + 1].separator != 0)
            return R_ERROR_BAD_FORMAT;
        p.zone_sign = zone;
        p.zone_hour = f[idx].value;
        p.zone_minute = f[idx + 1].value;
    } else {
        return R_ERROR_BAD_FORMAT;
    }
    return check_and_store(t, p);
}

// Reads year, month, day, hour, minute and second as UTC; the zeroed Parsed leaves the zone and
// the milliseconds at 0.
int parse_colon(R_TIME_INSTANT &t, const char *text, size_t len)
{
    R_TIME_FIELD f[10];
    memset(f, 0, sizeof(f));
    for (int i = 0; i < 10; i++)
        f[i].width = 2;
    f[0].width = 4;
    for (int i = 1; i < 6; i++)
        f[i].expected = ':';
    // These extra fields catch trailing digits: another pair raises the count above 6, and
    // anything but a digit stops the scan before the end of the text.
    for (int i = 6; i < 10; i++)
        f[i].expected = -1;
    size_t end = 0;
    const int n = scan_fields(text, len, f, 10, &end);
    if (n != 6 || !ends_at(text, len, end))
        return R_ERROR_BAD_FORMAT;
    Parsed p;
    memset(&p, 0, sizeof(p));
    p.year = f[0].value;
    p.month = f[1].value;
    p.day = f[2].value;
    p.hour = f[3].value;
    p.minute = f[4].value;
    p.second = f[5].value;
    return check_and_store(t, p);
}

// The field record (second, minute, hour, day of month, month 0-11, year)
// holds a calendar time only when each field lies in its range; nothing is
// computed from a record that does not. Every int32 year is in range: its
// count of seconds fits the 64-bit instant.
bool fields_in_range(const int32_t v[6])
{
    return v[0] >= 0 && v[0] <= 60 && v[1] >= 0 && v[1] <= 59 && v[2] >= 0 && v[2] <= 23 && v[3] >= 1 && v[3] <= 31 &&
           v[4] >= 0 && v[4] <= 11;
}

// Counts the bytes up to the highest non-zero one: 0 gives 0, 255 gives 1 and 256 gives 2.
uint32_t significant_bytes(uint64_t v)
{
    uint32_t n = 0;
    while (v != 0) {
        n++;
        v >>= 8;
    }
    return n;
}

// Declared early because r_time_new calls it, while the definition stands after the method table.
int time_new(R_LIB_CTX *ctx, const R_RES_ITEM *item, R_MEM *mem, R_TIME **out);

}  // namespace

extern "C" {

// The table is static and has 13 entries; the caller indexes it but must not free it.
const int *r_time_month_days(int leap)
{
    return leap ? k_days_leap : k_days_normal;
}

// No end pointer is passed, so the caller learns how many fields were filled but not whether text
// was left over.
int r_time_parse_digits(const char *text, size_t length, R_TIME_FIELD *fields, int max_fields)
{
    return scan_fields(text, length, fields, max_fields, nullptr);
}

int r_time_instant_to_string(const R_TIME_INSTANT *instant, int format, void *buffer, uint32_t *out_len, uint32_t size)
{
    if (instant == nullptr || buffer == nullptr || out_len == nullptr)
        return R_ERROR_NULL_ARG;
    char *out = static_cast<char *>(buffer);
    const int64_t secs = seconds_of(*instant);
    switch (format) {
    case R_TIME_FMT_UTCTIME:
    case R_TIME_FMT_GENERALIZEDTIME:
    case R_TIME_FMT_COLON: {
        const Calendar c = to_calendar(*instant);
        const bool utc = format == R_TIME_FMT_UTCTIME;
        // Years outside these ranges do not fit the digits of the layout. In UTCTime 2050 would be
        // written as 50 and read back as 1950.
        if (utc ? (c.year < 1950 || c.year > 2049) : (c.year < 0 || c.year > 9999))
            return R_ERROR_BAD_RANGE;
        // The sizes count the NUL: 13, 15 and 19 characters plus one. out_len is set before the
        // size test, so a caller with a small buffer learns what it needs.
        const uint32_t need = format == R_TIME_FMT_UTCTIME ? 14 : format == R_TIME_FMT_GENERALIZEDTIME ? 16 : 20;
        *out_len = need;
        if (size < need)
            return R_ERROR_BUFFER_TOO_SMALL;
        char tmp[32];
        if (format == R_TIME_FMT_UTCTIME)
            snprintf(tmp, sizeof(tmp), "%02d%02d%02d%02d%02d%02dZ", (int)(c.year % 100), c.month, c.day, c.hour,
                     c.minute, c.second);
        else if (format == R_TIME_FMT_GENERALIZEDTIME)
            snprintf(tmp, sizeof(tmp), "%04d%02d%02d%02d%02d%02dZ", (int)c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
        else
            snprintf(tmp, sizeof(tmp), "%04d:%02d:%02d:%02d:%02d:%02d", (int)c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
        memcpy(out, tmp, need);
        return 0;
    }
    case R_TIME_FMT_FIELDS: {
        // The size must match the six int32 values exactly; a larger buffer is refused too.
        if (size != 24)
            return R_ERROR_BUFFER_TOO_SMALL;
        const Calendar c = to_calendar(*instant);
        // the record holds the year in 32 bits; an instant more than about
        // two thousand million years away has a year that does not fit
        if (c.year < INT32_MIN || c.year > INT32_MAX)
            return R_ERROR_BAD_RANGE;
        const int32_t v[6] = {c.second, c.minute, c.hour, c.day, c.month - 1, (int32_t)c.year};
        memcpy(out, v, sizeof(v));
        *out_len = 24;
        return 0;
    }
    case R_TIME_FMT_SECONDS: {
        // bytes needed: the significant bytes of the value (two's complement
        // for an instant before 1970)
        uint32_t need;
        if (secs >= 0) {
            need = significant_bytes((uint64_t)secs);
        } else {
            need = 8;
            // A leading 0xff byte is dropped as long as the next byte has its top bit set and so
            // still shows the sign: -1 needs 1 byte, -129 needs 2.
            while (need > 1 && ((uint64_t)secs >> (8 * (need - 1)) & 0xff) == 0xff &&
                   ((uint64_t)secs >> (8 * (need - 2)) & 0x80) != 0)
                need--;
        }
        if (size < need) {
            *out_len = need;
            return R_ERROR_BUFFER_TOO_SMALL;
        }
        // The value fills the whole buffer, right-aligned with the most significant byte first and
        // sign bytes in front, so out_len becomes size and not need.
        memset(out, secs < 0 ? 0xff : 0x00, size);
        for (uint32_t i = 0; i < need && i < 8; i++)
            out[size - 1 - i] = (char)((uint64_t)secs >> (8 * i));
        *out_len = size;
        return 0;
    }
    case R_TIME_FMT_MILLIS: {
        // milliseconds are unsigned: an instant before 1970 has none
        if (secs < 0 || secs > INT64_MAX / 1000)
            return R_ERROR_BAD_RANGE;
        // The range test above keeps this product within 63 bits.
        const uint64_t ms = (uint64_t)secs * 1000u;
        const uint32_t need = significant_bytes(ms);
        if (size < need) {
            *out_len = need;
            return R_ERROR_BUFFER_TOO_SMALL;
        }
        memset(out, 0, size);
        for (uint32_t i = 0; i < need; i++)
            out[size - 1 - i] = (char)(ms >> (8 * i));
        return 0;
    }
    default: return R_ERROR_BAD_FORMAT;
    }
}

int r_time_instant_from_string(R_TIME_INSTANT *instant, int format, const void *data, uint32_t length)
{
    if (instant == nullptr || data == nullptr)
        return R_ERROR_NULL_ARG;
    const char *text = static_cast<const char *>(data);
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    // Parsing works on a copy, so the caller's instant stays unchanged when a step fails.
    R_TIME_INSTANT t = *instant;
    int st;
    switch (format) {
    case R_TIME_FMT_UTCTIME: st = parse_utctime(t, text, length); break;
    case R_TIME_FMT_GENERALIZEDTIME: st = parse_generalized(t, text, length); break;
    case R_TIME_FMT_COLON: st = parse_colon(t, text, length); break;
    case R_TIME_FMT_SECONDS:
    case R_TIME_FMT_MILLIS: {
        // More than 8 bytes would push the leading ones out of the 64-bit value.
        if (length > 8)
            return R_ERROR_BAD_DATA;
        uint64_t v = 0;
        // The most significant byte comes first: 01 00 gives 256. Nothing extends the sign, so in
        // the seconds form only a full eight-byte value can be negative.
        for (uint32_t i = 0; i < length; i++)
            v = (v << 8) | bytes[i];
        set_seconds(t, format == R_TIME_FMT_SECONDS ? (int64_t)v : (int64_t)(v / 1000u));
        t.nanoseconds = 0;
        st = 0;
        break;
    }
    case R_TIME_FMT_FIELDS: {
        if (length != 24)
            return R_ERROR_BAD_DATA;
        int32_t v[6];
        memcpy(v, data, sizeof(v));
        if (!fields_in_range(v))
            return R_ERROR_BAD_DATA;
        // The record counts months from 0 and days_from_civil from 1. Widening to 64 bits before
        // multiplying keeps large years from overflowing.
        const int64_t s = days_from_civil(v[5], v[4] + 1, v[3]) * 86400 + (int64_t)v[2] * 3600 + (int64_t)v[1] * 60 +
                          (v[0] == 60 ? 59 : v[0]);
        set_seconds(t, s);
        t.nanoseconds = 0;
        st = 0;
        break;
    }
    default: return R_ERROR_BAD_FORMAT;
    }
    if (st == 0)
        *instant = t;
    return st;
}

int r_time_get_instant(const R_TIME *time, R_TIME_INSTANT *out)
{
    if (time == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    *out = time->instant;
    return 0;
}

int r_time_set_instant(R_TIME *time, const R_TIME_INSTANT *instant)
{
    if (time == nullptr || instant == nullptr)
        return R_ERROR_NULL_ARG;
    time->instant = *instant;
    return 0;
}

int r_time_new(R_LIB_CTX *ctx, const R_RES_ITEM *item, R_MEM *mem, R_TIME **out)
{
    return time_new(ctx, item, mem, out);
}

// The allocator is read from the object itself, so the one used by time_new must outlive the
// object.
int R_TIME_delete(R_TIME *time)
{
    if (time == nullptr)
        return R_ERROR_NULL_ARG;
    return R_MEM_free(time->mem, time);
}

int r_time_now(R_TIME *time)
{
    if (time == nullptr)
        return R_ERROR_NULL_ARG;
    uint64_t ticks = 0;
    // The constant is the tick count that becomes second 0; a smaller count would wrap in the
    // unsigned subtraction below.
    if (r_time_system_file_time(&ticks) != 0 || ticks < 116444736000000000ull)
        return R_ERROR_BAD_RANGE;
    const uint64_t since = ticks - 116444736000000000ull;
    // Ten million ticks of 100 nanoseconds make a second: 12345678 ticks past the start give 1
    // second and 234567800 nanoseconds.
    set_seconds(time->instant, (int64_t)(since / 10000000u));
    time->instant.nanoseconds = (uint32_t)(since % 10000000u) * 100u;
    return 0;
}

int r_time_compare(const R_TIME *a, const R_TIME *b, int32_t *out)
{
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    // A null time stands for second 0, so two nulls compare equal and a null sorts after any time
    // before 1970.
    const R_TIME_INSTANT zero = {0, 0, 0};
    const R_TIME_INSTANT &x = a != nullptr ? a->instant : zero;
    const R_TIME_INSTANT &y = b != nullptr ? b->instant : zero;
    const int64_t sx = seconds_of(x), sy = seconds_of(y);
    if (sx != sy)
        *out = sx > sy ? 1 : -1;
    else if (x.nanoseconds != y.nanoseconds)
        *out = x.nanoseconds > y.nanoseconds ? 1 : -1;
    else
        *out = 0;
    return 0;
}

int r_time_add_seconds(R_TIME *target, const R_TIME *source, int32_t seconds)
{
    if (target == nullptr)
        return R_ERROR_NULL_ARG;
    const int64_t base = source != nullptr ? seconds_of(source->instant) : 0;
    // The sum is formed unsigned because signed overflow is undefined; a negative count still
    // works through wrap-around. A null source counts from second 0.
    set_seconds(target->instant, (int64_t)((uint64_t)base + (uint64_t)(int64_t)seconds));
    return 0;
}

int r_time_to_string(const R_TIME *time, int format, void *buffer, uint32_t *out_len, uint32_t size)
{
    if (time == nullptr || buffer == nullptr)
        return R_ERROR_NULL_ARG;
    return r_time_instant_to_string(&time->instant, format, buffer, out_len, size);
}

int r_time_from_string(R_TIME *time, int format, const void *data, uint32_t length)
{
    if (time == nullptr || data == nullptr)
        return R_ERROR_NULL_ARG;
    return r_time_instant_from_string(&time->instant, format, data, length);
}

}  // extern "C"

namespace {

// The entries are positional and must keep the member order of R_TIME_METHOD.
const R_TIME_METHOD k_time_method = {
    1,
    2,
    r_time_new,
    R_TIME_delete,
    r_time_now,
    r_time_compare,
    r_time_add_seconds,
    r_time_to_string,
    r_time_from_string,
};

int time_item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    return r_res_item_method_default(item, cmd, out);
}

int time_new(R_LIB_CTX *ctx, const R_RES_ITEM *item, R_MEM *mem, R_TIME **out)
{
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    // An allocator passed by the caller wins; otherwise the context is asked for its own through
    // its get-info slot. With neither an allocator nor a context the call fails below.
    if (mem == nullptr && ctx != nullptr) {
        typedef int (*GetInfo)(R_LIB_CTX *, int, void *);
        GetInfo get_info = reinterpret_cast<GetInfo>(r_obj_slot(ctx, R_OBJ_LIB_CTX_SLOT_GET_INFO));
        if (get_info == nullptr)
            return R_ERROR_NOT_SUPPORTED;
        int st = get_info(ctx, R_LIB_CTX_INFO_MEM, &mem);
        if (st != 0)
            return st;
    }
    if (mem == nullptr)
        return R_ERROR_NO_MEMORY_ALLOCATOR;
    void *p = nullptr;
    // Zeroed memory puts a new object at second 0, 1970-01-01, until a time is set.
    int st = R_MEM_zalloc(mem, sizeof(R_TIME), &p);
    if (st != 0)
        return st;
    R_TIME *t = static_cast<R_TIME *>(p);
    t->ctx = ctx;
    t->mem = mem;
    const void *impl = nullptr;
    // On failure the block is released here, because out is not set yet and the caller has nothing
    // to free.
    if ((st = R_RES_ITEM_get_impl(item, &impl)) != 0) {
        R_MEM_free(mem, t);
        return st;
    }
    t->method = static_cast<const R_TIME_METHOD *>(impl);
    *out = t;
    return 0;
}

}  // namespace

extern "C" {

const R_TIME_METHOD *r_time_method(void)
{
    return &k_time_method;
}

// The last member is the R_TIME_METHOD table; time_new casts the implementation it gets from an
// item to that type without a check, so an item used for times must carry such a table.
const R_RES_ITEM r_res_item_time = {
    500, 2, 4, 0, &r_res_provider_default, time_item_method, nullptr, &k_time_method,
};

}  // extern "C"
