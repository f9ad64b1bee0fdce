// Dates, times and time zones: the ISO 8601 reader and writers at fixed
// offsets, and local forms in real zones on both sides of daylight saving time.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <string>

#include "exceptions.h"
#include "utilsDateTime.h"

namespace tz = cli::tz;

namespace {

// The reader lists the forms it accepts in its error text, and the list depends on the flags. This
// one goes with flags 0, isoLocal and asSent; rows with isoTimeOnly, isoMinutesLast or 7 spell out
// their shorter lists. Rewording the list in the reader breaks the error rows built on this
// constant.
const std::string dateForms = "YYYY-MM-DD | YYYY-MM-DDThh:mm | YYYY-MM-DDThh:mm:ss | YYYY-MM-DDThh:mm:ss.frac";

// Base of the reader's error texts; the two helpers below append to it. It ends without a full
// stop, which those helpers add after their bracket.
std::string mismatch(const std::string& text, const std::string& forms) {
    return "Failed to convert \"" + text + "\" to " + forms;
}

// The field is the label as the reader prints it, plural for "Seconds" alone. For "25:00" read as
// "hh:mm" the result is: Failed to convert "25:00" to hh:mm (Hour value is out of bounds).
std::string outOfBounds(const std::string& text, const std::string& forms, const std::string& field) {
    return mismatch(text, forms) + " (" + field + " value is out of bounds).";
}

// The rest is what remains after the part the reader could use. "2020-01-01T10:00+0100" is read up
// to "+01" and leaves "00"; a space after the Z is left over in the same way.
std::string unexpected(const std::string& text, const std::string& forms, const std::string& rest) {
    return mismatch(text, forms) + " (\"" + rest + "\" unexpected).";
}

// Keeps the zone values and TZ of the process as they were.
class DateTimeTest : public ::testing::Test {
protected:
    // getenv returns a pointer into the environment, which a later setenv may change, so the text
    // is copied. hadTz_ keeps an unset TZ apart from an empty one, as the C library treats the two
    // differently.
    void SetUp() override {
        const char* value = std::getenv("TZ");
        hadTz_ = value != nullptr;
        tz_ = hadTz_ ? value : "";
        name_ = tz::zoneName;
        offset_ = tz::zoneOffsetSeconds;
        fromSystem_ = tz::zoneFromSystem;
    }
    // TZ goes back first and tzset makes the C library read it again. The zone values are then
    // assigned from the saved copies, not worked out anew by initLocalTimeZone, so they return to
    // what they were even if they did not match TZ.
    void TearDown() override {
        if (hadTz_)
            ::setenv("TZ", tz_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        tz::zoneName = name_;
        tz::zoneOffsetSeconds = offset_;
        tz::zoneFromSystem = fromSystem_;
    }

    // Offsets are seconds east of UTC: 19800 is +05:30 and -18000 is -05:00. With zoneFromSystem
    // off, the tests expect this one offset to hold for each instant, whatever its date, so TZ
    // need not be touched.
    static void fixedZone(const std::string& name, int offset) {
        tz::zoneName = name;
        tz::zoneOffsetSeconds = offset;
        tz::zoneFromSystem = false;
    }

    // The zone values are put back to UTC before the zone is read, so a zone that
    // initLocalTimeZone refuses shows up as UTC and not as the zone of an earlier call. The test
    // with the name that is too long depends on this.
    static void systemZone(const char* zone) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        tz::zoneName = "UTC";
        tz::zoneOffsetSeconds = 0;
        tz::zoneFromSystem = false;
        tz::initLocalTimeZone();
    }

    bool hadTz_ = false;
    std::string tz_, name_;
    int offset_ = 0;
    bool fromSystem_ = false;
};

// One row of the reader's table, filled by position, so the order of the members is the order
// within the braces. The meaning of expected follows error, and the loop must look at error before
// it compares.
struct ParseCase {
    const char* text;
    int flags;
    int offset;            // fixed zone offset in seconds
    std::string expected;  // the value as UTC text, or the error's text
    bool error;
};

// The true argument asks for UTC text without a designator. The expected texts therefore carry no
// Z, and the zone offset a row sets for the reader does not shift the text its result is compared
// by.
std::string utcText(const tz::utc_datetime_t& value) { return tz::formatIso8601(value, true); }

// How a date-time member of a reply is read.
const int asSent = tz::isoLocal | tz::isoAsSent;

// Under isoLocal a text without a designator has the zone offset subtracted: midnight at -18000 is
// 05:00 UTC. Without that flag it is UTC, yet the offset still counts at the ends of the years:
// 9999-12-31T23:59:59 at 3600 is refused, because its local text would fall in year 10000.
TEST_F(DateTimeTest, ReaderAtFixedOffsets) {
    // Fractions may have one to nine digits, and those after the sixth are cut, not rounded:
    // .1234567 gives .123456. With flags 0 the day is held only to 1 to 31, so 02-30 rolls over
    // while 01-32 is refused; asSent holds it to the length of the month. The designator +99:99
    // amounts to 100 h 39 min, which takes 2020-01-01T10:00 back to 2019-12-28T05:21.
    const ParseCase cases[] = {
        {"2021-02-30", 0, 0, "2021-03-02T00:00:00", false},  // overflowing days roll over
        {"2020-01-01T10:00", 0, 0, "2020-01-01T10:00:00", false},
        {"1900-01-01", 0, 0, "1900-01-01T00:00:00", false},
        {"2020-01-01Z", 0, 0, "2020-01-01T00:00:00", false},
        {"2020-01-01T10:00:00.5", 0, 0, "2020-01-01T10:00:00.500000", false},
        {"2020-01-01T10:00:00,25", 0, 0, "2020-01-01T10:00:00.250000", false},
        {"2020-01-01T10:00:00.1234567", 0, 0, "2020-01-01T10:00:00.123456", false},
        {"2020-01-01T10:00:00.123456789Z", 0, 0, "2020-01-01T10:00:00.123456", false},
        {"2020-01-01T10:00+01", 0, 0, "2020-01-01T09:00:00", false},
        {"2020-01-01T10:00+01:00", 0, 0, "2020-01-01T09:00:00", false},
        {"2020-01-01T10:00-01:30", 0, 0, "2020-01-01T11:30:00", false},
        {"2020-01-01T10:00+99:99", 0, 0, "2019-12-28T05:21:00", false},  // no range on the designator
        {"2020-01-01T00:00:00", tz::isoLocal, -18000, "2020-01-01T05:00:00", false},
        {"2020-01-01T00:00:00", 0, -18000, "2020-01-01T00:00:00", false},
        {"2020-01-01T00:00:00Z", tz::isoLocal, -18000, "2020-01-01T00:00:00", false},
        {"10:30", 7, 3600, "2016-10-08T09:30:00", false},
        {"10:30+02:00", 7, 3600, "2016-10-08T08:30:00", false},
        {"10:30:15", tz::isoTimeOnly, 3600, "2016-10-08T10:30:15", false},
        {"2020-01-01T10:00", tz::isoMinutesLast, 0, "2020-01-01T10:00:00", false},

        {"2020-01-01T24:00", 0, 0, outOfBounds("2020-01-01T24:00", dateForms, "Hour"), true},
        {"2020-01-01T10:60", 0, 0, outOfBounds("2020-01-01T10:60", dateForms, "Minute"), true},
        {"2020-01-01T10:59:60", 0, 0, outOfBounds("2020-01-01T10:59:60", dateForms, "Seconds"), true},
        {"1899-12-31", 0, 0, outOfBounds("1899-12-31", dateForms, "Year"), true},
        {"2020-13-01", 0, 0, outOfBounds("2020-13-01", dateForms, "Month"), true},
        {"2020-01-00", 0, 0, outOfBounds("2020-01-00", dateForms, "Day"), true},
        {"2020-01-32", 0, 0, outOfBounds("2020-01-32", dateForms, "Day"), true},
        {"2020-1-01", 0, 0, mismatch("2020-1-01", dateForms), true},
        {"2020-01-01t10:00", 0, 0, mismatch("2020-01-01t10:00", dateForms), true},
        {" 2020-01-01", 0, 0, mismatch(" 2020-01-01", dateForms), true},
        {"", 0, 0, mismatch("", dateForms), true},
        {"2020-01-01T10", 0, 0, mismatch("2020-01-01T10", dateForms), true},
        {"2020-01-01T10:00:00.", 0, 0, mismatch("2020-01-01T10:00:00.", dateForms), true},
        {"2020-01-01T10:00:00.1234567890", 0, 0, mismatch("2020-01-01T10:00:00.1234567890", dateForms), true},
        {"2020-01-01T10:00+1", 0, 0, mismatch("2020-01-01T10:00+1", dateForms), true},
        {"2020-01-01T10:00+0100", 0, 0, unexpected("2020-01-01T10:00+0100", dateForms, "00"), true},
        {"2020-01-01T10:00Z ", 0, 0, unexpected("2020-01-01T10:00Z ", dateForms, " "), true},
        {"10:30:00", 7, 0, mismatch("10:30:00", "hh:mm"), true},
        {"25:00", 7, 0, outOfBounds("25:00", "hh:mm", "Hour"), true},
        {"10:30", tz::isoTimeOnly, 0, "2016-10-08T10:30:00", false},
        {"10-30", tz::isoTimeOnly, 0, mismatch("10-30", "hh:mm:ss | hh:mm:ss.frac"), true},
        {"2020-01-01T10:00:00", tz::isoMinutesLast, 0, mismatch("2020-01-01T10:00:00", "YYYY-MM-DD | YYYY-MM-DDThh:mm"),
         true},

        // A server's value is read as sent or refused, never carried over into another value.
        {"2026-02-30T00:00:00Z", asSent, 0, outOfBounds("2026-02-30T00:00:00Z", dateForms, "Day"), true},
        {"2023-02-29", asSent, 0, outOfBounds("2023-02-29", dateForms, "Day"), true},
        {"2100-02-29", asSent, 0, outOfBounds("2100-02-29", dateForms, "Day"), true},
        {"2026-04-31T10:00", asSent, 0, outOfBounds("2026-04-31T10:00", dateForms, "Day"), true},
        {"2024-02-29", asSent, 0, "2024-02-29T00:00:00", false},
        {"2000-02-29", asSent, 0, "2000-02-29T00:00:00", false},
        {"2026-12-31T00:00:00", asSent, 0, "2026-12-31T00:00:00", false},
        {"2020-01-01T10:00+24:00", asSent, 0, outOfBounds("2020-01-01T10:00+24:00", dateForms, "Hour"), true},
        {"2020-01-01T10:00-05:60", asSent, 0, outOfBounds("2020-01-01T10:00-05:60", dateForms, "Minute"), true},
        {"2020-01-01T10:00+23:59", asSent, 0, "2019-12-31T10:01:00", false},
        {"10:30:00+24", tz::isoTimeOnly | tz::isoAsSent, 0,
         outOfBounds("10:30:00+24", "hh:mm:ss | hh:mm:ss.frac", "Hour"), true},
        // Its local text east of UTC would need a fifth year digit.
        {"9999-12-31T23:59:59Z", asSent, 3600, outOfBounds("9999-12-31T23:59:59Z", dateForms, "Year"), true},
        {"9999-12-31T23:59:59-00:01", asSent, 0, outOfBounds("9999-12-31T23:59:59-00:01", dateForms, "Year"), true},
        {"9999-12-31T23:59:59Z", asSent, 0, "9999-12-31T23:59:59", false},
        {"9999-12-31T23:59:59Z", asSent, -3600, "9999-12-31T23:59:59", false},

        // A typed value is refused alike at both ends of the years, also where
        // its zone designator or the local zone moves it past them.
        {"9999-12-31T23:59:59-00:01", 0, 0, outOfBounds("9999-12-31T23:59:59-00:01", dateForms, "Year"), true},
        {"9999-12-31T23:00:00-01:00", 0, 0, outOfBounds("9999-12-31T23:00:00-01:00", dateForms, "Year"), true},
        {"9999-12-31T22:59:59-01:00", 0, 0, "9999-12-31T23:59:59", false},
        {"9999-12-31T23:59:59Z", 0, 0, "9999-12-31T23:59:59", false},
        {"9999-12-31T23:59:59+00:01", 0, 0, "9999-12-31T23:58:59", false},
        {"9999-12-31T23:59:59", 0, 3600, outOfBounds("9999-12-31T23:59:59", dateForms, "Year"), true},
        {"9999-12-31T22:59:59", 0, 3600, "9999-12-31T22:59:59", false},
        {"9999-12-31T23:59:59", 0, -3600, "9999-12-31T23:59:59", false},
        {"9999-12-31T23:59:59", tz::isoLocal, -3600, outOfBounds("9999-12-31T23:59:59", dateForms, "Year"), true},
        {"9999-12-31T22:59:59", tz::isoLocal, -3600, "9999-12-31T23:59:59", false},
        {"1900-01-01T00:00:00+00:01", 0, 0, outOfBounds("1900-01-01T00:00:00+00:01", dateForms, "Year"), true},
        {"1900-01-01T00:59:59+01:00", 0, 0, outOfBounds("1900-01-01T00:59:59+01:00", dateForms, "Year"), true},
        {"1900-01-01T01:00:00+01:00", 0, 0, "1900-01-01T00:00:00", false},
        {"1900-01-01T00:00:00Z", 0, 0, "1900-01-01T00:00:00", false},
        {"1900-01-01T00:00:00-00:01", 0, 0, "1900-01-01T00:01:00", false},
        {"1900-01-01T00:00:00", 0, -3600, outOfBounds("1900-01-01T00:00:00", dateForms, "Year"), true},
        {"1900-01-01T01:00:00", 0, -3600, "1900-01-01T01:00:00", false},
        {"1900-01-01T00:00:00", tz::isoLocal, 3600, outOfBounds("1900-01-01T00:00:00", dateForms, "Year"), true},
        {"1900-01-01T01:00:00", tz::isoLocal, 3600, "1900-01-01T00:00:00", false},
        {"1900-01-01", 0, -1, outOfBounds("1900-01-01", dateForms, "Year"), true},
        {"2024-06-15T12:00:00+05:30", 0, 0, "2024-06-15T06:30:00", false},
        {"2024-06-15T12:00:00Z", 0, 3600, "2024-06-15T12:00:00", false},
    };
    for (const ParseCase& c : cases) {
        // Must come before the parse, as the offset decides both how a local text is read and
        // which values near the ends of the years are refused.
        fixedZone("TEST", c.offset);
        try {
            const std::string got = utcText(tz::parseIso8601(c.text, c.flags));
            // A row can go wrong both ways. An error row that parses is reported here with the
            // value it gave, and a good row that is refused is reported in the handler. An
            // exception of another type leaves the loop, so the remaining rows do not run.
            EXPECT_FALSE(c.error) << c.text << " gave " << got;
            // In an error row expected holds a message, and comparing a date with it would only
            // add a second, misleading failure.
            if (!c.error) {
                EXPECT_EQ(got, c.expected) << c.text;
            }
        } catch (const cli::ConversionError& error) {
            EXPECT_TRUE(c.error) << c.text << " failed with " << error.what();
            EXPECT_EQ(error.what(), c.expected) << c.text;
            // A wrong form, a field out of bounds and unexpected trailing text share this code;
            // only the message tells them apart.
            EXPECT_EQ(error.code, 3);
        }
    }
}

// parseTimeOfDay reports a bad text as a SyntaxException whose message is a fixed first line
// followed by the reader's own text. The form is "hh:mm", as in the rows with flags 7, so a text
// with seconds is refused.
TEST_F(DateTimeTest, TypedTimeOfDayWrapsTheReaderError) {
    fixedZone("TEST", 3600);
    const tz::utc_abbreviated_time_t value = tz::parseTimeOfDay("10:30");
    // A time of day is a type of its own, so its two fields are handed over as a date-time. That
    // brings out the date it is kept on: 10:30 at one hour east becomes 09:30 UTC on 2016-10-08.
    EXPECT_EQ(utcText({value.seconds, value.microseconds}), "2016-10-08T09:30:00");
    try {
        tz::parseTimeOfDay("10:30:00");
        ADD_FAILURE() << "accepted";
    } catch (const cli::ConversionError&) {
        ADD_FAILURE() << "the reader's error passed through";
    } catch (const cli::SyntaxException& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Time did not match any of the supported formats:\n" + mismatch("10:30:00", "hh:mm"));
        EXPECT_EQ(error.code, 3);
    }
}

TEST_F(DateTimeTest, WritersAtFixedOffsets) {
    struct Case {
        std::int64_t seconds;
        // Printed as six digits or, when zero, not at all: 5 gives ".000005".
        std::uint32_t microseconds;
        int offset;
        // True leaves out the designator and also ignores the offset: the first row sets 3600 and
        // still prints midnight.
        bool utc;
        const char* expected;
    };
    // A zero offset is written as Z, not as +00:00. At -19800, five and a half hours behind, the
    // epoch falls on the day before, at 18:30. The last two rows are the first second of 1900 and
    // the last microsecond of 9999, the same ends the reader keeps to.
    const Case cases[] = {
        {0, 0, 3600, true, "1970-01-01T00:00:00"},
        {0, 0, 3600, false, "1970-01-01T01:00:00+01:00"},
        {0, 0, -19800, false, "1969-12-31T18:30:00-05:30"},
        {0, 0, 0, false, "1970-01-01T00:00:00Z"},
        {0, 5, 0, false, "1970-01-01T00:00:00.000005Z"},
        {0, 5, 0, true, "1970-01-01T00:00:00.000005"},
        {-2208988800, 0, 0, true, "1900-01-01T00:00:00"},
        {253402300799, 999999, 0, true, "9999-12-31T23:59:59.999999"},
    };
    for (const Case& c : cases) {
        fixedZone("TEST", c.offset);
        EXPECT_EQ(tz::formatIso8601({c.seconds, c.microseconds}, c.utc), c.expected) << c.seconds;
    }
    const std::int64_t tenThirtyUtc = 1475922600;  // 2016-10-08T10:30:00Z
    fixedZone("TEST", 0);
    // The 123 microseconds must not show: this writer stops at minutes and adds the designator,
    // while formatLocalTime below prints seconds and no designator. At 19800 both move from 10:30
    // to 16:00.
    EXPECT_EQ(tz::formatTimeOfDay({tenThirtyUtc, 123}), "10:30Z");
    EXPECT_EQ(tz::formatLocalTime({tenThirtyUtc, 0}), "10:30:00");
    fixedZone("TEST", 19800);
    EXPECT_EQ(tz::formatTimeOfDay({tenThirtyUtc, 0}), "16:00+05:30");
    EXPECT_EQ(tz::formatLocalTime({tenThirtyUtc, 0}), "16:00:00");
    EXPECT_EQ(tz::formatLocal({tenThirtyUtc, 0}), "10/08/16 16:00:00");  // "C" locale forms
}

TEST_F(DateTimeTest, ZoneDisplayName) {
    // An offset of -12600 is three and a half hours behind UTC. The sign is written once, in
    // front, and the minutes must come out positive: -03:30. The UTC row shows the name alone,
    // without a bracket.
    const std::tuple<const char*, int, const char*> cases[] = {
        {"UTC", 0, "UTC"},
        {"NST", -12600, "NST (UTC-03:30)"},
        {"IST", 19800, "IST (UTC+05:30)"},
        {"JST", 32400, "JST (UTC+09:00)"},
    };
    for (const auto& c : cases) {
        fixedZone(std::get<0>(c), std::get<1>(c));
        EXPECT_EQ(tz::zoneDisplayName(), std::get<2>(c));
    }
}

// Offset 0 with zoneFromSystem off is also the state systemZone sets before it reads a zone. Here
// neither isoLocal nor the local writers may move the value.
TEST_F(DateTimeTest, UntilTheZoneIsReadEverythingIsUtc) {
    fixedZone("UTC", 0);
    const tz::utc_datetime_t value = tz::parseIso8601("2021-07-15T12:00:00", tz::isoLocal);
    EXPECT_EQ(tz::formatIso8601(value, false), "2021-07-15T12:00:00Z");
    EXPECT_EQ(tz::formatLocal(value), "07/15/21 12:00:00");
}

// In real zones every date-time takes the offset in force at its own instant.
struct ZoneCase {
    const char* zone;
    const char* utc;    // the instant
    const char* local;  // its local ISO text
    const char* shown;  // its local display text in the "C" locale
    bool ambiguous;     // the local clock time occurs twice (the autumn hour)
};

// GoogleTest prints the parameter with this operator when a case fails; without it the message
// would show the raw bytes of the struct. It has to stay in the namespace of ZoneCase to be found.
std::ostream& operator<<(std::ostream& out, const ZoneCase& c) { return out << c.zone << " " << c.utc; }

// Each ZoneCase runs as a test of its own, so the inherited SetUp and TearDown put TZ back between
// zones.
class ZoneTest : public DateTimeTest, public ::testing::WithParamInterface<ZoneCase> {};

TEST_P(ZoneTest, LocalTextFollowsTheRulesOfEachInstant) {
    const ZoneCase& c = GetParam();
    systemZone(c.zone);
    // Fatal on purpose: if the zone was not read, the checks below would run at plain UTC and fail
    // for a reason that has nothing to do with their rules.
    ASSERT_TRUE(tz::zoneFromSystem);
    const tz::utc_datetime_t instant = tz::parseIso8601(c.utc, 0);
    EXPECT_EQ(tz::formatIso8601(instant, false), c.local);
    EXPECT_EQ(tz::formatLocal(instant), c.shown);
    // Read back: with its designator, and as local text without one.
    const std::string local = c.local;
    // The form YYYY-MM-DDThh:mm:ss has 19 characters, so the cut drops the designator and a
    // fraction too: "2021-07-15T17:30:00.250000+05:30" becomes "2021-07-15T17:30:00". That is why
    // the values read back are compared by seconds alone.
    const std::string bare = local.substr(0, 19);
    EXPECT_EQ(tz::parseIso8601(local, tz::isoLocal).seconds, instant.seconds);
    const std::int64_t fromBare = tz::parseIso8601(bare, tz::isoLocal).seconds;
    // In New York 01:30 on 2021-11-07 is 05:30Z in daylight time and again 06:30Z in standard
    // time. The row holds the later instant, so the other answer lies 3600 seconds before it. A
    // row holding the earlier one would need 3600 added here instead.
    if (c.ambiguous) {
        // Without a designator the repeated hour is read as one of its two instants.
        EXPECT_TRUE(fromBare == instant.seconds || fromBare == instant.seconds - 3600) << fromBare;
    } else {
        EXPECT_EQ(fromBare, instant.seconds);
    }
    // Without the local flag a bare text is UTC.
    EXPECT_EQ(utcText(tz::parseIso8601(bare, 0)), bare);
}

// The two March rows are one second apart across the spring change: 01:59:59-05:00 is followed by
// 03:00:00-04:00. St. John's has an offset with half an hour that also changes with the season,
// and Kolkata keeps one offset all year.
INSTANTIATE_TEST_SUITE_P(
    Zones, ZoneTest,
    ::testing::Values(
        ZoneCase{"America/New_York", "2021-01-15T12:00:00Z", "2021-01-15T07:00:00-05:00", "01/15/21 07:00:00", false},
        ZoneCase{"America/New_York", "2021-07-15T12:00:00Z", "2021-07-15T08:00:00-04:00", "07/15/21 08:00:00", false},
        ZoneCase{"America/New_York", "2021-03-14T06:59:59Z", "2021-03-14T01:59:59-05:00", "03/14/21 01:59:59", false},
        ZoneCase{"America/New_York", "2021-03-14T07:00:00Z", "2021-03-14T03:00:00-04:00", "03/14/21 03:00:00", false},
        ZoneCase{"America/New_York", "2021-11-07T06:30:00Z", "2021-11-07T01:30:00-05:00", "11/07/21 01:30:00", true},
        ZoneCase{"Asia/Kolkata", "2021-01-15T12:00:00Z", "2021-01-15T17:30:00+05:30", "01/15/21 17:30:00", false},
        ZoneCase{"Asia/Kolkata", "2021-07-15T12:00:00.25Z", "2021-07-15T17:30:00.250000+05:30", "07/15/21 17:30:00",
                 false},
        ZoneCase{"America/St_Johns", "2021-01-15T12:00:00Z", "2021-01-15T08:30:00-03:30", "01/15/21 08:30:00", false},
        ZoneCase{"America/St_Johns", "2021-07-15T12:00:00Z", "2021-07-15T09:30:00-02:30", "07/15/21 09:30:00", false},
        ZoneCase{"UTC", "2021-07-15T12:00:00Z", "2021-07-15T12:00:00Z", "07/15/21 12:00:00", false}));

// Each systemZone call starts again from UTC, so the three zones are checked independently of one
// another. The name and offset are those in force on the day the test runs, not those of some
// fixed date.
TEST_F(DateTimeTest, ZoneReadAtStart) {
    systemZone("Asia/Kolkata");
    EXPECT_EQ(tz::zoneName, "IST");
    EXPECT_EQ(tz::zoneOffsetSeconds, 19800);
    EXPECT_EQ(tz::zoneDisplayName(), "IST (UTC+05:30)");

    systemZone("America/New_York");
    // Which of the two is in force depends on today's date.
    if (tz::zoneName == "EDT") {
        EXPECT_EQ(tz::zoneOffsetSeconds, -14400);
        EXPECT_EQ(tz::zoneDisplayName(), "EDT (UTC-04:00)");
    } else {
        EXPECT_EQ(tz::zoneName, "EST");
        EXPECT_EQ(tz::zoneOffsetSeconds, -18000);
        EXPECT_EQ(tz::zoneDisplayName(), "EST (UTC-05:00)");
    }
    // A time of day has no date: it takes the offset read at start both ways.
    const tz::utc_abbreviated_time_t typed = tz::parseTimeOfDay("10:30");
    // 1475922600 is 10:30 read as UTC, and subtracting the offset makes it local. With EDT that
    // adds 14400 and gives 14:30Z; with EST it adds 18000 and gives 15:30Z, although 8 October
    // itself lies in daylight time.
    EXPECT_EQ(typed.seconds, 1475922600 - tz::zoneOffsetSeconds);  // 2016-10-08T10:30 local
    EXPECT_EQ(tz::formatTimeOfDay(typed), tz::zoneName == "EDT" ? "10:30-04:00" : "10:30-05:00");
    EXPECT_EQ(tz::formatLocalTime(typed), "10:30:00");

    systemZone("UTC");
    EXPECT_EQ(tz::zoneName, "UTC");
    EXPECT_EQ(tz::zoneOffsetSeconds, 0);
    EXPECT_EQ(tz::zoneDisplayName(), "UTC");
}

TEST_F(DateTimeTest, ANameTooLongForTheZoneChangesNothing) {
    // POSIX zone texts allow long names in angle brackets; UTC+1 here.
    const std::string longest(255, 'A');
    // In a POSIX zone text the number is what must be added to local time to reach UTC, so "-1"
    // means one hour east and the offset comes out as +3600. A name of 255 letters is the longest
    // accepted.
    systemZone(("<" + longest + ">-1").c_str());
    EXPECT_EQ(tz::zoneName, longest);
    EXPECT_EQ(tz::zoneOffsetSeconds, 3600);

    systemZone(("<" + std::string(256, 'A') + ">-1").c_str());
    EXPECT_EQ(tz::zoneName, "UTC");
    EXPECT_EQ(tz::zoneOffsetSeconds, 0);
    EXPECT_FALSE(tz::zoneFromSystem);
    // TZ still describes a zone one hour east at this point. The Z shows that the writer goes by
    // the UTC values left in place and not by the C library's own zone.
    EXPECT_EQ(tz::formatIso8601({0, 0}, false), "1970-01-01T00:00:00Z");
}

TEST_F(DateTimeTest, SkippedSpringHourStillReads) {
    systemZone("America/New_York");
    // 02:30 does not exist on 2021-03-14; the reader still gives an instant in that hour's neighbourhood.
    const std::int64_t seconds = tz::parseIso8601("2021-03-14T02:30:00", tz::isoLocal).seconds;
    // The same clock text read as UTC serves as the base. Taken at -04:00 the skipped time is
    // 06:30Z, which New York shows as 01:30; taken at -05:00 it is 07:30Z, shown as 03:30. Either
    // is accepted.
    const std::int64_t utcTwoThirty = tz::parseIso8601("2021-03-14T02:30:00Z", 0).seconds;
    EXPECT_TRUE(seconds == utcTwoThirty + 4 * 3600 || seconds == utcTwoThirty + 5 * 3600) << seconds;
}

}  // namespace
