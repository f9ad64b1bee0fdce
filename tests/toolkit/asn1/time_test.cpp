// Time objects: UTCTime, GeneralizedTime and colon texts read and written,
// the refused forms, the byte and field forms, comparison and addition.
// Expected instants come from the C library's timegm.
#include <string.h>
#include <time.h>

#include <string>

#include "crypto_kernel/core/r_error_int.h"
#include "source/common/time/r_time_int.h"
#include "toolkit/asn1/asn1_test_util.h"

using namespace asn1test;

namespace {

// Checks how time instants are read, written, compared and added to. An instant is a 64-bit count
// of seconds since 1970, split into a signed upper and an unsigned lower half, plus nanoseconds. A
// format number selects the form: 1, 2 and 6 are texts, 3 and 8 are big-endian bytes of seconds
// and milliseconds, and 7 is a record of six integers. The helpers here build expected instants
// from calendar fields and join or split the halves; the tests then cover the forms, the time
// object with its method table, and the digit scanner.
int64_t utc(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    // struct tm counts years from 1900 and months from 0, so December 2049 becomes 149 and 11.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return (int64_t)timegm(&tm);
}

// The upper half passes through uint32_t so that a negative one is not sign-extended and the shift
// is done on an unsigned value. For -1 both halves are 0xffffffff and join to 64 one bits, which
// is -1 again.
int64_t secs(const R_TIME_INSTANT& t) { return (int64_t)(((uint64_t)(uint32_t)t.seconds_high << 32) | t.seconds_low); }

// The reverse of secs: 0x100000010 splits into an upper half of 1 and a lower half of 0x10.
R_TIME_INSTANT at(int64_t s, uint32_t ns = 0) {
    R_TIME_INSTANT t;
    t.seconds_high = (int32_t)((uint64_t)s >> 32);
    t.seconds_low = (uint32_t)s;
    t.nanoseconds = ns;
    return t;
}

// The length passed is that of the text without its terminating NUL.
int parse(int format, const std::string& text, R_TIME_INSTANT& t) {
    return r_time_instant_from_string(&t, format, text.data(), (uint32_t)text.size());
}

TEST(TimeRead, AcceptedTexts) {
    // Two-digit years run from 1950 to 2049, so 49 means 2049 and 50 means 1950. A zone offset is
    // subtracted to reach UTC: midnight at +0100 is 23:00 the day before. Fractions are cut to
    // whole milliseconds, .123456 giving 123000000 nanoseconds. Form 1 may leave out the seconds,
    // but not the zone.
    const struct {
        int format;
        const char* text;
        int64_t seconds;
        uint32_t nanos;
    } cases[] = {
        {1, "491231235959Z", utc(2049, 12, 31, 23, 59, 59), 0},
        {1, "500101000000Z", utc(1950, 1, 1, 0, 0, 0), 0},
        {1, "0001010000Z", utc(2000, 1, 1, 0, 0, 0), 0},
        {1, "0001010000z", utc(2000, 1, 1, 0, 0, 0), 0},
        {1, "0001010000+0100", utc(1999, 12, 31, 23, 0, 0), 0},
        {1, "000101000000-0130", utc(2000, 1, 1, 1, 30, 0), 0},
        {1, "991231235960Z", utc(1999, 12, 31, 23, 59, 59), 0},  // a leap second counts as 59
        {1, "000229000000Z", utc(2000, 2, 29, 0, 0, 0), 0},
        {2, "20200229120000.5Z", utc(2020, 2, 29, 12, 0, 0), 500000000},
        {2, "20200229120000,25Z", utc(2020, 2, 29, 12, 0, 0), 250000000},
        {2, "20200229120000.123456Z", utc(2020, 2, 29, 12, 0, 0), 123000000},
        {2, "20200229120000Z", utc(2020, 2, 29, 12, 0, 0), 0},
        {2, "20200229120000", utc(2020, 2, 29, 12, 0, 0), 0},  // no zone: UTC
        {2, "20200229120000+0130", utc(2020, 2, 29, 10, 30, 0), 0},
        {2, "20200229120000.5-0200", utc(2020, 2, 29, 14, 0, 0), 500000000},
        {2, "19691231235959Z", -1, 0},
        {2, "00010101000000Z", utc(1, 1, 1, 0, 0, 0), 0},
        {2, "99991231235959Z", utc(9999, 12, 31, 23, 59, 59), 0},
        {6, "2021:03:04:05:06:07", utc(2021, 3, 4, 5, 6, 7), 0},
        {6, "20210304050607", utc(2021, 3, 4, 5, 6, 7), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from a nonzero instant shows that a successful read replaces both parts;
        // nanoseconds left at 7 would fail the check below.
        R_TIME_INSTANT t = at(12345, 7);
        ASSERT_EQ(0, parse(c.format, c.text, t));
        EXPECT_EQ(c.seconds, secs(t));
        EXPECT_EQ(c.nanos, t.nanoseconds);
    }
}

// Refused texts leave the instant as it was.
TEST(TimeRead, RefusedTexts) {
    // Form 1 reports each refusal here as bad data. Forms 2 and 6 separate the two causes: bad
    // format for a text of the wrong shape, bad data for a well-shaped text with a field out of
    // range, such as February 29 in 2100, which is divisible by 100 but not by 400.
    const struct {
        int format;
        const char* text;
        int status;
    } cases[] = {
        {1, "490100235959Z", R_ERROR_BAD_DATA},    // day 0
        {2, "20210100120000Z", R_ERROR_BAD_DATA},  // day 0
        {6, "2021:01:00:12:00:00", R_ERROR_BAD_DATA},
        {1, "49-12-31 23:59:59Z", R_ERROR_BAD_DATA},  // stray characters before fields
        {1, "x491231235959Z", R_ERROR_BAD_DATA},
        {1, "4912312359 59Z", R_ERROR_BAD_DATA},
        {1, "4912312359Z59", R_ERROR_BAD_DATA},
        {1, "491231235959+01x00", R_ERROR_BAD_DATA},
        {1, "491231235959Zjunk", R_ERROR_BAD_DATA},  // stray characters after the zone
        {1, "491231235959Z1", R_ERROR_BAD_DATA},
        {1, "491231235959+0100x", R_ERROR_BAD_DATA},
        {1, "4912312359Z ", R_ERROR_BAD_DATA},
        {2, "20200229120000Zx", R_ERROR_BAD_FORMAT},
        {2, "20200229120000.5Z0", R_ERROR_BAD_FORMAT},
        {2, "20200229120000+0100+", R_ERROR_BAD_FORMAT},
        {6, "2021:03:04:05:06:07Z", R_ERROR_BAD_FORMAT},
        {2, "2020-02-29T12:00:00Z", R_ERROR_BAD_FORMAT},
        {2, " 20200229120000Z", R_ERROR_BAD_FORMAT},
        {2, "20200229120000+01:00", R_ERROR_BAD_FORMAT},
        {1, "491331235959Z", R_ERROR_BAD_DATA},    // month 13
        {1, "490031235959Z", R_ERROR_BAD_DATA},    // month 0
        {2, "20210229120000Z", R_ERROR_BAD_DATA},  // not a leap year
        {2, "21000229120000Z", R_ERROR_BAD_DATA},
        {1, "491231245959Z", R_ERROR_BAD_DATA},      // hour 24
        {1, "491231236059Z", R_ERROR_BAD_DATA},      // minute 60
        {1, "491231235961Z", R_ERROR_BAD_DATA},      // second 61
        {1, "491231235959+1300", R_ERROR_BAD_DATA},  // zone hours 13
        {1, "491231235959+0160", R_ERROR_BAD_DATA},  // zone minutes 60
        {1, "491231235959", R_ERROR_BAD_DATA},       // no zone
        {1, "491231235959Y", R_ERROR_BAD_DATA},
        {1, "4912312359", R_ERROR_BAD_DATA},
        {1, "49123123", R_ERROR_BAD_DATA},  // fewer than five fields
        {1, "", R_ERROR_BAD_DATA},
        {2, "202002291200Z", R_ERROR_BAD_FORMAT},  // no seconds
        {2, "20200229120000Q", R_ERROR_BAD_FORMAT},
        {2, "20200229120000+01", R_ERROR_BAD_FORMAT},
        {6, "2021:03:04:05:06", R_ERROR_BAD_FORMAT},
        {6, "2021:03:04:05:06:07:08", R_ERROR_BAD_FORMAT},
        {4, "491231235959Z", R_ERROR_BAD_FORMAT},  // unknown form
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        R_TIME_INSTANT t = at(12345, 7);
        EXPECT_EQ(c.status, parse(c.format, c.text, t));
        // The starting values have to survive, so the result may be stored only once the whole
        // text has been accepted.
        EXPECT_EQ(12345, secs(t));
        EXPECT_EQ(7u, t.nanoseconds);
    }
    R_TIME_INSTANT t = at(0);
    EXPECT_EQ(R_ERROR_NULL_ARG, r_time_instant_from_string(&t, 1, nullptr, 0));
    // a NUL ends the text
    EXPECT_EQ(0, r_time_instant_from_string(&t, 1, "491231235959Z\0trailing", 22));
}

TEST(TimeWrite, TextForms) {
    char buf[32];
    uint32_t len = 0;
    // The 999 nanoseconds have no place in the three texts and are dropped without an error.
    R_TIME_INSTANT t = at(utc(2049, 12, 31, 23, 59, 59), 999);
    ASSERT_EQ(0, r_time_instant_to_string(&t, 1, buf, &len, sizeof(buf)));
    // The reported length includes the terminating NUL: 13 characters and one more.
    EXPECT_EQ(14u, len);
    EXPECT_STREQ("491231235959Z", buf);
    ASSERT_EQ(0, r_time_instant_to_string(&t, 2, buf, &len, sizeof(buf)));
    EXPECT_EQ(16u, len);
    EXPECT_STREQ("20491231235959Z", buf);
    ASSERT_EQ(0, r_time_instant_to_string(&t, 6, buf, &len, sizeof(buf)));
    EXPECT_EQ(20u, len);
    EXPECT_STREQ("2049:12:31:23:59:59", buf);

    t = at(utc(1950, 1, 1, 0, 0, 0));
    ASSERT_EQ(0, r_time_instant_to_string(&t, 1, buf, &len, sizeof(buf)));
    EXPECT_STREQ("500101000000Z", buf);
    t = at(-1);
    ASSERT_EQ(0, r_time_instant_to_string(&t, 2, buf, &len, sizeof(buf)));
    EXPECT_STREQ("19691231235959Z", buf);

    t = at(utc(2050, 1, 1, 0, 0, 0));
    // The year 2050 would be written as 50 and read back as 1950, so form 1 refuses it. The year
    // 1949 has the same problem at the other end, and form 2 stops at 9999 because it has four
    // year digits.
    EXPECT_EQ(R_ERROR_BAD_RANGE, r_time_instant_to_string(&t, 1, buf, &len, sizeof(buf)));
    t = at(utc(1949, 12, 31, 23, 59, 59));
    EXPECT_EQ(R_ERROR_BAD_RANGE, r_time_instant_to_string(&t, 1, buf, &len, sizeof(buf)));
    t = at(utc(10000, 1, 1, 0, 0, 0));
    EXPECT_EQ(R_ERROR_BAD_RANGE, r_time_instant_to_string(&t, 2, buf, &len, sizeof(buf)));

    t = at(0);
    memset(buf, 'x', sizeof(buf));
    len = 0;
    // Thirteen bytes would hold the characters but not the NUL. The call fails and still reports
    // the 14 bytes needed, so a caller can size a buffer from it.
    EXPECT_EQ(R_ERROR_BUFFER_TOO_SMALL, r_time_instant_to_string(&t, 1, buf, &len, 13));
    EXPECT_EQ(14u, len);
    EXPECT_EQ('x', buf[0]);  // the buffer is left as it was
    EXPECT_EQ(R_ERROR_BUFFER_TOO_SMALL, r_time_instant_to_string(&t, 2, buf, &len, 15));
    EXPECT_EQ(16u, len);
    EXPECT_EQ(R_ERROR_BUFFER_TOO_SMALL, r_time_instant_to_string(&t, 6, buf, &len, 19));
    EXPECT_EQ(20u, len);
    EXPECT_EQ(R_ERROR_BAD_FORMAT, r_time_instant_to_string(&t, 5, buf, &len, sizeof(buf)));
    EXPECT_EQ(R_ERROR_NULL_ARG, r_time_instant_to_string(&t, 1, nullptr, &len, 14));
}

// Every text written reads back to the same instant, over a spread of
// instants from 1950 to 2049.
TEST(TimeWrite, TextsRoundTrip) {
    // The step of 37 days, 1 hour, 1 minute and 11 seconds makes all the calendar fields vary over
    // the run. The upper bound stays inside the years that form 1 can express.
    for (int64_t s = utc(1950, 1, 1, 0, 0, 0); s < utc(2049, 12, 31, 0, 0, 0); s += 86400 * 37 + 3671) {
        R_TIME_INSTANT t = at(s), back = at(0);
        char buf[32];
        uint32_t len = 0;
        for (int format : {1, 2, 6}) {
            ASSERT_EQ(0, r_time_instant_to_string(&t, format, buf, &len, sizeof(buf)));
            // strlen is used because len counts the NUL as well.
            ASSERT_EQ(0, r_time_instant_from_string(&back, format, buf, (uint32_t)strlen(buf))) << buf;
            ASSERT_EQ(s, secs(back)) << buf;
        }
        struct tm tm;
        time_t tt = (time_t)s;
        gmtime_r(&tt, &tm);
        char expected[32];
        // The C library formats the same instant independently. A mistake made alike in reading
        // and writing would pass the round trip but not this comparison.
        strftime(expected, sizeof(expected), "%Y%m%d%H%M%SZ", &tm);
        ASSERT_EQ(0, r_time_instant_to_string(&t, 2, buf, &len, sizeof(buf)));
        ASSERT_STREQ(expected, buf);
    }
}

TEST(TimeBytes, SecondsAndMillis) {
    unsigned char buf[16];
    uint32_t len = 0;
    R_TIME_INSTANT t = at(0x01020304);
    // Form 3 fills all 8 bytes offered, most significant first, padding the value with leading
    // zeros.
    ASSERT_EQ(0, r_time_instant_to_string(&t, 3, buf, &len, 8));
    EXPECT_EQ(8u, len);
    EXPECT_EQ("0000000001020304", to_hex(buf, 8));
    EXPECT_EQ(R_ERROR_BUFFER_TOO_SMALL, r_time_instant_to_string(&t, 3, buf, &len, 3));
    // The size reported on failure is what the value needs, not the size of the buffer: 0x01020304
    // fits in 4 bytes.
    EXPECT_EQ(4u, len);
    t = at(-2);
    ASSERT_EQ(0, r_time_instant_to_string(&t, 3, buf, &len, 8));
    // Negative seconds are written in two's complement, so instants before 1970 survive the trip
    // through bytes.
    EXPECT_EQ("fffffffffffffffe", to_hex(buf, 8));
    R_TIME_INSTANT back = at(5);
    ASSERT_EQ(0, r_time_instant_from_string(&back, 3, buf, 8));
    EXPECT_EQ(-2, secs(back));
    Bytes four = hex("01020304");
    ASSERT_EQ(0, r_time_instant_from_string(&back, 3, four.data(), 4));
    EXPECT_EQ(0x01020304, secs(back));
    // Eight bytes are the width of the seconds count; a ninth is refused.
    EXPECT_EQ(R_ERROR_BAD_DATA, r_time_instant_from_string(&back, 3, buf, 9));

    t = at(1600000000, 123);
    // A marker value: on success form 8 leaves the length alone, while form 3 above sets it.
    len = 99;
    ASSERT_EQ(0, r_time_instant_to_string(&t, 8, buf, &len, 8));
    EXPECT_EQ(99u, len);                            // unchanged on success
    EXPECT_EQ("00000174876e8000", to_hex(buf, 8));  // 1600000000000 ms
    EXPECT_EQ(R_ERROR_BUFFER_TOO_SMALL, r_time_instant_to_string(&t, 8, buf, &len, 5));
    // 1600000000000 is 0x174876e8000, eleven hex digits, which take 6 bytes.
    EXPECT_EQ(6u, len);
    ASSERT_EQ(0, r_time_instant_from_string(&back, 8, buf, 8));
    EXPECT_EQ(1600000000, secs(back));
    // The 123 nanoseconds are less than a millisecond and were lost in writing, so zero comes
    // back.
    EXPECT_EQ(0u, back.nanoseconds);
    Bytes ms = hex("03e9");  // 1001 ms
    ASSERT_EQ(0, r_time_instant_from_string(&back, 8, ms.data(), 2));
    // 0x03e9 is 1001 milliseconds, of which one whole second goes into the seconds count.
    EXPECT_EQ(1, secs(back));
    t = at(-1);
    // Milliseconds before 1970 are refused, unlike negative seconds in form 3.
    EXPECT_EQ(R_ERROR_BAD_RANGE, r_time_instant_to_string(&t, 8, buf, &len, 8));
}

TEST(TimeBytes, Fields) {
    int32_t f[6];
    uint32_t len = 0;
    R_TIME_INSTANT t = at(utc(2024, 2, 29, 13, 14, 15));
    // The size is given in bytes: six 4-byte integers make 24. They run from second to year, and
    // the month counts from 0, so February is 1.
    ASSERT_EQ(0, r_time_instant_to_string(&t, 7, f, &len, 24));
    EXPECT_EQ(15, f[0]);
    EXPECT_EQ(14, f[1]);
    EXPECT_EQ(13, f[2]);
    EXPECT_EQ(29, f[3]);
    EXPECT_EQ(1, f[4]);
    EXPECT_EQ(2024, f[5]);
    len = 7;
    EXPECT_EQ(R_ERROR_BUFFER_TOO_SMALL, r_time_instant_to_string(&t, 7, f, &len, 23));
    // For this form a short buffer leaves the length untouched, where the text forms report the
    // size needed.
    EXPECT_EQ(7u, len);
    R_TIME_INSTANT back = at(0);
    ASSERT_EQ(0, r_time_instant_from_string(&back, 7, f, 24));
    EXPECT_EQ(secs(t), secs(back));
    EXPECT_EQ(R_ERROR_BAD_DATA, r_time_instant_from_string(&back, 7, f, 20));
    // Months run from 0 to 11, so 12 is already past December.
    f[4] = 12;
    EXPECT_EQ(R_ERROR_BAD_DATA, r_time_instant_from_string(&back, 7, f, 24));
}

// Taking the array by reference keeps its size of 24 bytes; as a plain pointer parameter, sizeof
// would give the size of the pointer.
int read_fields(const int32_t (&v)[6], R_TIME_INSTANT& t) { return r_time_instant_from_string(&t, 7, v, sizeof(v)); }

// A field record is read only when every field lies in its range; nothing
// is computed from one that does not (a day of INT32_MIN once overflowed).
TEST(TimeBytes, FieldsOutOfRangeRefused) {
    // Each row puts one field out of range and keeps the other five valid, so a refusal can be
    // traced to that field.
    const struct {
        const char* what;
        int32_t v[6];  // second, minute, hour, day, month 0-11, year
    } cases[] = {
        {"day INT32_MIN", {0, 0, 0, INT32_MIN, 0, 2000}},
        {"day 0", {0, 0, 0, 0, 0, 2000}},
        {"day 32", {0, 0, 0, 32, 0, 2000}},
        {"day INT32_MAX", {0, 0, 0, INT32_MAX, 0, 2000}},
        {"month -1", {0, 0, 0, 1, -1, 2000}},
        {"month 12", {0, 0, 0, 1, 12, 2000}},
        {"month INT32_MIN", {0, 0, 0, 1, INT32_MIN, 2000}},
        {"hour -1", {0, 0, -1, 1, 0, 2000}},
        {"hour 24", {0, 0, 24, 1, 0, 2000}},
        {"hour INT32_MAX", {0, 0, INT32_MAX, 1, 0, 2000}},
        {"minute -1", {0, -1, 0, 1, 0, 2000}},
        {"minute 60", {0, 60, 0, 1, 0, 2000}},
        {"second -1", {-1, 0, 0, 1, 0, 2000}},
        {"second 61", {61, 0, 0, 1, 0, 2000}},
        {"second INT32_MIN", {INT32_MIN, 0, 0, 1, 0, 2000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        R_TIME_INSTANT t = at(12345, 7);
        EXPECT_EQ(R_ERROR_BAD_DATA, read_fields(c.v, t));
        // As with refused texts, the instant has to keep both parts when a record is refused.
        EXPECT_EQ(12345, secs(t));
        EXPECT_EQ(7u, t.nanoseconds);
    }
}

TEST(TimeBytes, FieldsAtTheirLimits) {
    R_TIME_INSTANT t = at(0);
    // a second of 60 counts as 59
    const int32_t leap[6] = {60, 59, 23, 31, 11, 2016};
    ASSERT_EQ(0, read_fields(leap, t));
    EXPECT_EQ(utc(2016, 12, 31, 23, 59, 59), secs(t));
    // a day past the end of its month runs on into the next
    const int32_t feb31[6] = {0, 0, 0, 31, 1, 2021};
    // The day is checked against 31 and not against the length of the month. February 2021 has 28
    // days, so day 31 lands 3 days into March. The text forms refuse such a date.
    ASSERT_EQ(0, read_fields(feb31, t));
    EXPECT_EQ(utc(2021, 3, 3, 0, 0, 0), secs(t));

    // the outermost years a record holds read and write back unchanged
    const int32_t last[6] = {59, 59, 23, 31, 11, INT32_MAX};
    const int32_t first[6] = {0, 0, 0, 1, 0, INT32_MIN};
    int32_t out[6];
    uint32_t len = 0;
    ASSERT_EQ(0, read_fields(last, t));
    EXPECT_EQ(utc(INT32_MAX, 12, 31, 23, 59, 59), secs(t));
    ASSERT_EQ(0, r_time_instant_to_string(&t, 7, out, &len, 24));
    // The records are plain runs of six integers without padding, so comparing their bytes
    // compares the fields.
    EXPECT_EQ(0, memcmp(last, out, sizeof(out)));
    // one second later the year no longer fits the record
    R_TIME_INSTANT later = at(secs(t) + 1);
    // The fill pattern shows whether a failed write has touched the record; four bytes of 0x5a
    // read as the integer 0x5a5a5a5a.
    memset(out, 0x5a, sizeof(out));
    len = 7;
    EXPECT_EQ(R_ERROR_BAD_RANGE, r_time_instant_to_string(&later, 7, out, &len, 24));
    EXPECT_EQ(7u, len);
    EXPECT_EQ(0x5a5a5a5a, out[0]);  // the buffer is left as it was

    ASSERT_EQ(0, read_fields(first, t));
    ASSERT_EQ(0, r_time_instant_to_string(&t, 7, out, &len, 24));
    EXPECT_EQ(0, memcmp(first, out, sizeof(out)));
    // One second before the first instant of year INT32_MIN belongs to a year that a 32-bit field
    // cannot hold.
    R_TIME_INSTANT earlier = at(secs(t) - 1);
    EXPECT_EQ(R_ERROR_BAD_RANGE, r_time_instant_to_string(&earlier, 7, out, &len, 24));
    // The extreme second counts lie far beyond the years a record can hold and have to be refused
    // without overflowing on the way.
    for (int64_t far : {INT64_MAX, INT64_MIN}) {
        R_TIME_INSTANT x = at(far);
        EXPECT_EQ(R_ERROR_BAD_RANGE, r_time_instant_to_string(&x, 7, out, &len, 24));
    }
}

class TimeObject : public MemFixture {};

TEST_F(TimeObject, MethodTableAndArithmetic) {
    R_TIME *a = nullptr, *b = nullptr;
    EXPECT_EQ(R_ERROR_NULL_ARG, r_time_new(nullptr, &r_res_item_time, mem, nullptr));
    ASSERT_EQ(0, r_time_new(nullptr, &r_res_item_time, mem, &a));
    const R_TIME_METHOD* m = r_time_method();
    // The object begins with a pointer to its method table, and this has to be the same table that
    // r_time_method returns.
    EXPECT_EQ(m, *reinterpret_cast<const R_TIME_METHOD* const*>(a));
    EXPECT_EQ(1, m->version);
    EXPECT_EQ(2, m->kind);
    ASSERT_EQ(0, m->new_time(nullptr, &r_res_item_time, mem, &b));

    R_TIME_INSTANT t;
    ASSERT_EQ(0, r_time_get_instant(a, &t));
    EXPECT_EQ(0, secs(t));  // a new object holds the zero instant

    // adding -1 second to the zero instant
    ASSERT_EQ(0, r_time_add_seconds(a, nullptr, -1));
    ASSERT_EQ(0, r_time_get_instant(a, &t));
    EXPECT_EQ(-1, t.seconds_high);
    EXPECT_EQ(4294967295u, t.seconds_low);
    int32_t cmp = 9;
    // The result is -1 when the first argument is earlier, 1 when it is later and 0 when both are
    // equal.
    ASSERT_EQ(0, r_time_compare(nullptr, a, &cmp));
    EXPECT_EQ(1, cmp);  // the null side is the zero instant, which is later
    ASSERT_EQ(0, r_time_compare(a, nullptr, &cmp));
    EXPECT_EQ(-1, cmp);
    ASSERT_EQ(0, r_time_compare(a, a, &cmp));
    EXPECT_EQ(0, cmp);
    // carry into the upper half, target and source the same object
    R_TIME_INSTANT big = at(0xfffffff0ll, 5);
    r_time_set_instant(a, &big);
    // 0xfffffff0 + 0x20 overflows 32 bits: the lower half wraps to 0x10 and the upper half goes
    // from 0 to 1. Because target and source are one object, the source has to be read before the
    // result overwrites it. The nanoseconds carry over unchanged.
    ASSERT_EQ(0, m->add_seconds(a, a, 0x20));
    ASSERT_EQ(0, r_time_get_instant(a, &t));
    EXPECT_EQ(0x100000010ll, secs(t));
    EXPECT_EQ(5u, t.nanoseconds);
    // nanoseconds decide between equal seconds
    R_TIME_INSTANT more = at(0x100000010ll, 6);
    r_time_set_instant(b, &more);
    ASSERT_EQ(0, m->compare(a, b, &cmp));
    EXPECT_EQ(-1, cmp);

    // Reads a text with a zone and writes it back in UTC: midnight on January 1, 2000 at +0100 is
    // 23:00 on December 31, 1999. The 16-byte buffer exactly fits the 15 characters and the NUL.
    ASSERT_EQ(0, m->from_string(a, 1, "0001010000+0100", 15));
    char buf[16];
    uint32_t len = 0;
    ASSERT_EQ(0, m->to_string(a, 2, buf, &len, sizeof(buf)));
    EXPECT_STREQ("19991231230000Z", buf);
    EXPECT_EQ(R_ERROR_NULL_ARG, r_time_to_string(a, 2, nullptr, &len, 16));

    // the clock
    ASSERT_EQ(0, m->now(b));
    ASSERT_EQ(0, r_time_get_instant(b, &t));
    const int64_t now = (int64_t)time(nullptr);
    // The object's clock and time() are read one after the other, so they may fall on different
    // seconds; a difference of up to two is accepted.
    EXPECT_LE(std::llabs(secs(t) - now), 2);
    EXPECT_LT(t.nanoseconds, 1000000000u);

    EXPECT_EQ(0, m->delete_time(b));
    EXPECT_EQ(0, R_TIME_delete(a));
}

TEST(TimeParse, DigitFields) {
    R_TIME_FIELD f[4];
    // Clearing first gives the fields not set below a known state, including expected, which is 0
    // where no separator is named.
    memset(f, 0, sizeof(f));
    for (auto& x : f) x.width = 2;
    f[1].expected = ':';
    f[2].expected = -1;
    // The result is the number of fields read in full. The text ends after three, so the fourth is
    // not counted and this is not an error: 12, then ':' and 34, then 56 with no separator before
    // it.
    EXPECT_EQ(3, r_time_parse_digits("12:3456", 7, f, 4));
    EXPECT_EQ(12, f[0].value);
    EXPECT_EQ(':', f[1].separator);
    EXPECT_EQ(34, f[1].value);
    EXPECT_EQ(56, f[2].value);
    EXPECT_EQ(1, r_time_parse_digits("12-34", 5, f, 4));     // '-' is not the expected ':'
    EXPECT_EQ(2, r_time_parse_digits("12:34:56", 8, f, 4));  // the third field allows no separator
    EXPECT_EQ(1, r_time_parse_digits("123", 3, f, 4));       // a field with too few digits does not count

    // nine digits fit a field's value; a field asking for more ends the scan
    R_TIME_FIELD wide[2];
    memset(wide, 0, sizeof(wide));
    wide[0].width = 9;
    wide[1].width = 10;
    // The first field takes nine of the nineteen digits. The second asks for ten, which could
    // exceed a 32-bit value, so the scan stops with one field counted although enough digits
    // remain.
    EXPECT_EQ(1, r_time_parse_digits("9999999999999999999", 19, wide, 2));
    EXPECT_EQ(999999999, wide[0].value);
    wide[0].width = 19;
    // Now the first field is already too wide, so nothing is counted.
    EXPECT_EQ(0, r_time_parse_digits("9999999999999999999", 19, wide, 2));
}

}  // namespace
