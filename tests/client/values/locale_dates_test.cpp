// Dates and times typed in the user's locale forms.
#include <gtest/gtest.h>

#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/exceptions.h"
#include "src/platform/localeFormats.h"
#include "src/utilsDateTime.h"
#include "src/utilsLocaleDates.h"
#include "src/utilsTracing.h"
#include "src/utilsUnicode.h"

#include "client/values/threadLocale.h"

namespace {

using cli::ConversionError;
using cli::SyntaxException;
using cli::tz::detail::LocaleFormatter;
namespace platform = cli::platform;
namespace tz = cli::tz;

using cli::test::ThreadLocale;

// 2020-01-01T00:00:00Z and friends, worked out independently of the code under test.
constexpr std::int64_t jan1st2020 = 1577836800;
// Expected instants are built as jan1st2020 plus whole days, so a day count of n means the date n
// days after 1 January 2020.
constexpr std::int64_t day = 86400;

// ---- translation of the C library's patterns ----------------------------------------

TEST(LetterPatterns, StrftimeConversionsBecomeLetterRuns) {
    // These are the expansions of %x, %X and %r, in that order; "%x %X" therefore becomes
    // "MM/dd/yy HH:mm:ss".
    const platform::StrftimeFormats formats{"%m/%d/%y", "%H:%M:%S", "%I:%M:%S %p"};
    // Padding flags and the E and O modifiers vanish in translation, and blank-padded %e, %k and
    // %l give the same two-letter runs as %d, %H and %I. %% yields a percent sign and %n a blank,
    // hence the two blanks in "100%  dd".
    const struct {
        const char* strftime;
        const char* letters;
    } cases[] = {
        {"%d.%m.%Y", "dd.MM.yyyy"},
        {"%m/%d/%Y", "MM/dd/yyyy"},
        {"%Y年%m月%d日", "yyyy年MM月dd日"},
        {"%Y년 %m월 %d일", "yyyy년 MM월 dd일"},
        {"%T", "HH:mm:ss"},
        {"%r", "hh:mm:ss tt"},
        {"%D", "MM/dd/yy"},
        {"%F", "yyyy-MM-dd"},
        {"%R", "HH:mm"},
        {"%x %X", "MM/dd/yy HH:mm:ss"},
        {"%-d/%-m/%y", "dd/MM/yy"},
        {"%e.%m.%Y", "dd.MM.yyyy"},
        {"%Oy/%Om/%Od", "yy/MM/dd"},
        {"%d/%m/%Ey", "dd/MM/yy"},
        {"%k:%M:%S", "HH:mm:ss"},
        {"%l:%M:%S %P", "hh:mm:ss tt"},
        {"%d %b, %Y", "dd MMM, yyyy"},
        {"%d. %B %Y", "dd. MMMM yyyy"},
        {"100%% %n%d", "100%  dd"},
        // Fields with no letter form leave with the separators that join them.
        {"%A %e %B %Y", "dd MMMM yyyy"},
        {"%A, %B %d, %Y", "MMMM dd, yyyy"},
        {"%Y年%m月%d日 %A", "yyyy年MM月dd日"},
        {"%Z %I:%M:%S %p", "hh:mm:ss tt"},
        {"%I:%M:%S %p %Z", "hh:mm:ss tt"},
        {"kl. %H.%M %z", "kl. HH.mm"},
        {"%a %e.%b %Y", "dd.MMM yyyy"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::toLetterPattern(c.strftime, formats), c.letters) << c.strftime;
}

TEST(LetterPatterns, SelfReferringCompositesEnd) {
    // Each composite expands to itself, so expansion without a limit would never end. The
    // conversions must drop out and leave the two literal bars.
    const platform::StrftimeFormats looping{"%x", "%X", "%r"};
    EXPECT_EQ(platform::toLetterPattern("%x|%X|%r", looping), "||");
}

TEST(LetterPatterns, ShortTimeLeavesOutTheSeconds) {
    const platform::StrftimeFormats formats{"%m/%d/%y", "%H:%M:%S", "%I:%M:%S %p"};
    // Dropping the seconds also drops the literal that belongs to them. In "%H.%M.%S" that is the
    // dot before; in "%H時%M分%S秒" it is the unit after, while 分 stays with the minutes. In
    // "%I:%M:%S.%p" the colon goes and the dot before the designator remains.
    const struct {
        const char* strftime;
        const char* letters;
    } cases[] = {
        {"%T", "HH:mm"},
        {"%r", "hh:mm tt"},
        {"%H.%M.%S", "HH.mm"},
        {"%H時%M分%S秒", "HH時mm分"},
        {"%H시 %M분 %S초", "HH시 mm분"},
        {"%p %I時%M分%S秒 %Z", "tt hh時mm分"},
        {"%I:%M:%S.%p %Z", "hh:mm.tt"},
        {"kl. %H.%M %z", "kl. HH.mm"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::toShortTimePattern(c.strftime, formats), c.letters) << c.strftime;
}

// Reads a locale item by the two-call protocol: the first call asks for the size with the
// terminator counted, the second fills a buffer of that size. An empty text still has size 1,
// which leaves 0 to mean failure.
std::u16string item(int id) {
    const int size = platform::getLocaleInfo(id, nullptr, 0);
    EXPECT_GT(size, 0) << id;
    // EXPECT_GT does not stop the function, and the fatal ASSERT forms cannot be used in one that
    // returns a value, so a failed size is turned away here before it sizes the buffer.
    if (size <= 0) return std::u16string();
    std::vector<char16_t> buffer(static_cast<std::size_t>(size));
    EXPECT_EQ(platform::getLocaleInfo(id, buffer.data(), size), size);
    EXPECT_EQ(buffer.back(), u'\0');
    return std::u16string(buffer.data(), buffer.size() - 1);
}

TEST(LocaleItems, GermanAmericanAndJapanese) {
    {
        // Each locale has a block of its own, so the previous ThreadLocale is destroyed before the
        // next is created.
        ThreadLocale locale("de_DE.UTF-8");
        ASSERT_TRUE(locale.ok());
        EXPECT_EQ(item(platform::localeShortDate), u"dd.MM.yyyy");
        EXPECT_EQ(item(platform::localeTimeFormat), u"HH:mm:ss");
        EXPECT_EQ(item(platform::localeShortTime), u"HH:mm");
        // Month ids are consecutive from January, so adding 2 gives March, and adding 11 gives
        // December.
        EXPECT_EQ(item(platform::localeMonthName1 + 2), u"März");
        EXPECT_EQ(item(platform::localeAbbrevMonthName1 + 4), u"Mai");
        // The German locale has no AM/PM texts; the item exists but is empty.
        EXPECT_EQ(item(platform::localeAmDesignator), u"");
    }
    {
        ThreadLocale locale("en_US.UTF-8");
        ASSERT_TRUE(locale.ok());
        EXPECT_EQ(item(platform::localeShortDate), u"MM/dd/yyyy");
        EXPECT_EQ(item(platform::localeTimeFormat), u"hh:mm:ss tt");
        EXPECT_EQ(item(platform::localeShortTime), u"hh:mm tt");
        EXPECT_EQ(item(platform::localeMonthName1 + 11), u"December");
        EXPECT_EQ(item(platform::localeAmDesignator), u"AM");
        EXPECT_EQ(item(platform::localePmDesignator), u"PM");
    }
    {
        ThreadLocale locale("ja_JP.UTF-8");
        ASSERT_TRUE(locale.ok());
        EXPECT_EQ(item(platform::localeShortDate), u"yyyy年MM月dd日");
        EXPECT_EQ(item(platform::localeTimeFormat), u"HH時mm分ss秒");
        EXPECT_EQ(item(platform::localeShortTime), u"HH時mm分");
        EXPECT_EQ(item(platform::localeAbbrevMonthName1), u"1月");  // without the C library's leading blank
        EXPECT_EQ(item(platform::localeAmDesignator), u"午前");
    }
}

// Texts of locales in other character sets arrive as the same characters.
TEST(LocaleItems, LegacyCharacterSets) {
    {
        ThreadLocale locale("de_DE.ISO-8859-1");
        ASSERT_TRUE(locale.ok());
        // The escapes spell the same characters as the UTF-8 locales give, independent of the
        // bytes the locale's own set uses for them.
        EXPECT_EQ(item(platform::localeMonthName1 + 2), u"M\u00e4rz");
        EXPECT_EQ(item(platform::localeShortDate), u"dd.MM.yyyy");
    }
    {
        ThreadLocale locale("ja_JP.EUC-JP");
        ASSERT_TRUE(locale.ok());
        EXPECT_EQ(item(platform::localeShortDate), u"yyyy\u5e74MM\u6708dd\u65e5");
        EXPECT_EQ(item(platform::localePmDesignator), u"\u5348\u5f8c");
    }
}

TEST(LocaleItems, SizeProtocol) {
    ThreadLocale locale("en_US.UTF-8");
    ASSERT_TRUE(locale.ok());
    // "MM/dd/yyyy" has 10 characters, and the terminator makes 11.
    EXPECT_EQ(platform::getLocaleInfo(platform::localeShortDate, nullptr, 0), 11);
    char16_t small[5];
    // A buffer that is too small gives 0 instead of a shortened text.
    EXPECT_EQ(platform::getLocaleInfo(platform::localeShortDate, small, 5), 0);
    EXPECT_EQ(platform::getLocaleInfo(12345, nullptr, 0), 0);
    // The wrapper in tz::detail turns the 0 for an unknown id into an exception, so its callers
    // need no size check.
    EXPECT_THROW(tz::detail::getLocaleInfo(12345), std::runtime_error);
    try {
        tz::detail::getLocaleInfo(12345);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to get locale parameter size");
    }
}

// ---- readers ----------------------------------------------------------------------------

// Formatters of one locale, with the zone at a fixed offset.
class LocaleReading : public ::testing::Test {
protected:
    // The zone is process-wide state. It is saved here and pinned to UTC, with the system's zone
    // switched off, so expected instants do not depend on the machine; a test may then set any
    // offset, as TearDown puts both values back.
    void SetUp() override {
        savedOffset_ = tz::zoneOffsetSeconds;
        savedFromSystem_ = tz::zoneFromSystem;
        tz::zoneOffsetSeconds = 0;
        tz::zoneFromSystem = false;
    }
    void TearDown() override {
        tz::zoneOffsetSeconds = savedOffset_;
        tz::zoneFromSystem = savedFromSystem_;
    }

    // Builds the three formatters while the named locale is in force. The ThreadLocale ends with
    // this call, so later reads rely on what the formatters took in when built. Call it before
    // date(), dateTime() or the error helpers, which dereference these pointers.
    void useLocale(const char* name) {
        ThreadLocale locale(name);
        ASSERT_TRUE(locale.ok()) << name;
        shortDate_ = std::make_unique<LocaleFormatter>(platform::localeShortDate);
        longTime_ = std::make_unique<LocaleFormatter>(platform::localeTimeFormat);
        shortTime_ = std::make_unique<LocaleFormatter>(platform::localeShortTime);
    }

    std::int64_t date(const std::string& text) { return tz::detail::parseLocalDate(text, *shortDate_).seconds; }
    // Both time patterns are handed over, since a typed time may come with or without seconds.
    std::int64_t dateTime(const std::string& text) {
        return tz::detail::parseLocalDateTime(text, *shortDate_, *longTime_, *shortTime_).seconds;
    }
    // Returns the refusal's message, or "accepted" if the text was read, so lists of bad inputs
    // need only compare with that word.
    std::string dateError(const std::string& text) {
        try {
            tz::detail::parseLocalDate(text, *shortDate_);
        } catch (const ConversionError& e) {
            EXPECT_EQ(e.code, 3);
            return e.message;
        }
        return "accepted";
    }
    std::string dateTimeError(const std::string& text) {
        try {
            tz::detail::parseLocalDateTime(text, *shortDate_, *longTime_, *shortTime_);
        } catch (const ConversionError& e) {
            return e.message;
        }
        return "accepted";
    }

    // Null until useLocale fills them, and replaced as a set at each call.
    std::unique_ptr<LocaleFormatter> shortDate_, longTime_, shortTime_;
    std::int32_t savedOffset_ = 0;
    bool savedFromSystem_ = false;
};

TEST_F(LocaleReading, GermanDates) {
    useLocale("de_DE.UTF-8");
    EXPECT_EQ(shortDate_->patternText(), "dd.MM.yyyy");
    EXPECT_EQ(date("01.01.2020"), jan1st2020);
    // One digit is enough for dd and MM. The 5th of March 2021 is 429 days on: 366 for the leap
    // year 2020, 31 and 28 for January and February, and 4 more days.
    EXPECT_EQ(date("5.3.2021"), jan1st2020 + (366 + 31 + 28 + 4) * day);
    EXPECT_EQ(date("29.02.2020"), jan1st2020 + (31 + 28) * day);
    // yyyy wants four digits; "21" is refused rather than taken as 2021.
    EXPECT_EQ(dateError("05.03.21"), "Failed to convert \"05.03.21\" to dd.MM.yyyy");
    // A date that stops before its year is refused, not completed with zeros.
    EXPECT_EQ(dateError("05.03"), "Failed to convert \"05.03\" to dd.MM.yyyy");
    EXPECT_EQ(dateError("05.03."), "Failed to convert \"05.03.\" to dd.MM.yyyy");
    EXPECT_EQ(dateError("05"), "Failed to convert \"05\" to dd.MM.yyyy");
    EXPECT_EQ(dateError(""), "Failed to convert \"\" to dd.MM.yyyy");
    // When the pattern is satisfied but text remains, the message quotes the remainder.
    EXPECT_EQ(dateError("05.03.2021x"), "Failed to convert \"05.03.2021x\" to dd.MM.yyyy (\"x\" unexpected).");
    // These cover day and month out of range, a year before 1900, a five-digit year, other
    // separators, a leading blank and ISO order.
    for (const char* refused : {"32.01.2020", "00.01.2020", "01.13.2020", "01.00.2020", "01.01.1899", "1.1.20201",
                                "01/01/2020", " 01.01.2020", "2020-01-01"}) {
        EXPECT_NE(dateError(refused), "accepted") << refused;
    }
    tz::zoneOffsetSeconds = 3600;  // local midnight is 23:00 UTC the day before
    EXPECT_EQ(date("01.01.2020"), jan1st2020 - 3600);
}

TEST_F(LocaleReading, GermanDateTimes) {
    useLocale("de_DE.UTF-8");
    // A refused date-time names both accepted forms, the one with seconds first.
    const std::string expected = "dd.MM.yyyy HH:mm:ss or dd.MM.yyyy HH:mm";
    EXPECT_EQ(dateTime("01.02.2020 10:30:45"), jan1st2020 + 31 * day + 10 * 3600 + 30 * 60 + 45);
    // The long pattern reads this; its seconds stay zero when the text ends.
    EXPECT_EQ(dateTime("01.02.2020 10:30"), jan1st2020 + 31 * day + 10 * 3600 + 30 * 60);
    EXPECT_EQ(dateTimeError("01.02.2020 10:30 x"),
              "Failed to convert \"01.02.2020 10:30 x\" to " + expected + " (\" x\" unexpected).");
    // Once the date is read, exactly one blank must follow; the message quotes what stands there
    // instead, here nothing and in the next case "T10:30".
    EXPECT_EQ(dateTimeError("01.02.2020"),
              "Failed to convert \"01.02.2020\" to " + expected + " (expected space before \"\").");
    EXPECT_EQ(dateTimeError("01.02.2020T10:30"),
              "Failed to convert \"01.02.2020T10:30\" to " + expected + " (expected space before \"T10:30\").");
    // The date itself is incomplete, so there is no detail about the blank or the time.
    EXPECT_EQ(dateTimeError("01.02 10:30"), "Failed to convert \"01.02 10:30\" to " + expected);
    // The first blank separates date and time; the second would have to begin the time, which no
    // pattern here allows.
    EXPECT_EQ(dateTimeError("01.02.2020  10:30"), "Failed to convert \"01.02.2020  10:30\" to " + expected);
    EXPECT_EQ(dateTimeError("01.02.2020 24:00"), "Failed to convert \"01.02.2020 24:00\" to " + expected);
    EXPECT_EQ(dateTimeError("01.02.2020 10:60"), "Failed to convert \"01.02.2020 10:60\" to " + expected);
    EXPECT_EQ(dateTimeError("01.02.2020 "), "Failed to convert \"01.02.2020 \" to " + expected);
    tz::zoneOffsetSeconds = -18000;
    // Five hours behind UTC, local midnight is 05:00 UTC, so 18000 seconds are added.
    EXPECT_EQ(dateTime("01.01.2020 00:00"), jan1st2020 + 18000);
}

TEST_F(LocaleReading, AmericanDatesWithTwelveHourClock) {
    useLocale("en_US.UTF-8");
    // On the twelve-hour clock 12 counts as 0 and PM adds twelve hours: 12:15 AM is 00:15, 12:15
    // PM is 12:15 and 1:05:09 PM is 13:05:09.
    EXPECT_EQ(dateTime("1/2/2020 12:15 AM"), jan1st2020 + day + 15 * 60);
    EXPECT_EQ(dateTime("1/2/2020 12:15 PM"), jan1st2020 + day + 12 * 3600 + 15 * 60);
    EXPECT_EQ(dateTime("1/2/2020 11:59 PM"), jan1st2020 + day + 23 * 3600 + 59 * 60);
    EXPECT_EQ(dateTime("1/2/2020 1:05:09 PM"), jan1st2020 + day + 13 * 3600 + 5 * 60 + 9);
    EXPECT_EQ(dateTime("01/02/2020 09:00:00 AM"), jan1st2020 + day + 9 * 3600);
    EXPECT_EQ(date("12/31/2020"), jan1st2020 + 365 * day);
    // Day 30 of February rolls over into March, as the calendar conversion does.
    EXPECT_EQ(date("2/30/2020"), jan1st2020 + (31 + 29) * day);
    // AM and PM must match in case, the hour must lie in 1 to 12, and nothing may follow the
    // designator.
    for (const char* refused : {"1/2/2020 12:15 am", "1/2/2020 13:00 PM", "1/2/2020 0:15 AM", "1/2/2020 12:15 XM",
                                "1/2/2020 12:15 AM PM", "2/1"}) {
        EXPECT_NE(dateTimeError(refused), "accepted") << refused;
    }
    EXPECT_EQ(dateError("2/1"), "Failed to convert \"2/1\" to MM/dd/yyyy");
}

TEST_F(LocaleReading, JapaneseDates) {
    useLocale("ja_JP.UTF-8");
    EXPECT_EQ(shortDate_->patternText(), "yyyy年MM月dd日");
    const std::int64_t march5th2021 = jan1st2020 + (366 + 31 + 28 + 4) * day;
    EXPECT_EQ(date("2021年3月5日"), march5th2021);
    // Only the closing literal is missing: nothing is made up.
    EXPECT_EQ(date("2021年3月5"), march5th2021);
    // Here the day is missing, not just a closing literal, so the text is refused.
    EXPECT_EQ(dateError("2021年3月"), "Failed to convert \"2021年3月\" to yyyy年MM月dd日");
    EXPECT_EQ(dateError("2021年3"), "Failed to convert \"2021年3\" to yyyy年MM月dd日");
    EXPECT_NE(dateError("2021/03/05"), "accepted");
    EXPECT_EQ(dateTime("2021年3月5日 10時30分15秒"), march5th2021 + 10 * 3600 + 30 * 60 + 15);
    EXPECT_EQ(dateTime("2021年3月5日 10時30分"), march5th2021 + 10 * 3600 + 30 * 60);
    // Even a single blank after a complete time counts as leftover text.
    EXPECT_EQ(dateTimeError("2021年3月5日 10時30分15秒 "),
              "Failed to convert \"2021年3月5日 10時30分15秒 \" to yyyy年MM月dd日 HH時mm分ss秒 or yyyy年MM月dd日 "
              "HH時mm分 (\" \" unexpected).");
}

TEST_F(LocaleReading, GivenPatterns) {
    // Patterns given as text still take month names and AM/PM from the locale, so it stays in
    // force for the whole test.
    ThreadLocale locale("en_US.UTF-8");
    ASSERT_TRUE(locale.ok());
    const LocaleFormatter iso(u"yyyy-MM-dd");
    tz::zoneOffsetSeconds = 7200;
    // An ISO-shaped pattern does not make the date UTC: parseLocalDate applies the local zone, and
    // midnight two hours ahead is 22:00 UTC the day before.
    EXPECT_EQ(tz::detail::parseLocalDate("2020-01-01", iso).seconds, jan1st2020 - 7200);  // local midnight

    const LocaleFormatter shortDate(u"M/d/yyyy"), longTime(u"h:mm:ss tt"), shortTime(u"h:mm tt");
    tz::zoneOffsetSeconds = 0;
    // The text has no seconds, so "h:mm tt" is the form that fits it; a single h also takes the
    // two digits of 12.
    EXPECT_EQ(tz::detail::parseLocalDateTime("1/2/2020 12:15 AM", shortDate, longTime, shortTime).seconds,
              jan1st2020 + day + 15 * 60);

    const LocaleFormatter names(u"MMMM d, yyyy"), shortNames(u"d MMM yy"), quoted(u"d 'de' MMMM");
    // MMMM asks for the full month name in the locale's own case; neither "march" nor "Mar" will
    // do.
    EXPECT_EQ(tz::detail::parseLocalDate("March 5, 2021", names).seconds, jan1st2020 + (366 + 31 + 28 + 4) * day);
    EXPECT_THROW(tz::detail::parseLocalDate("march 5, 2021", names), ConversionError);
    EXPECT_THROW(tz::detail::parseLocalDate("Mar 5, 2021", names), ConversionError);
    // MMM takes the abbreviated name, and yy reads 20 as 2020.
    EXPECT_EQ(tz::detail::parseLocalDate("2 Jan 20", shortNames).seconds, jan1st2020 + day);
    EXPECT_THROW(tz::detail::parseLocalDate("2 jan 20", shortNames), ConversionError);
    // Quote marks are plain characters and quoted letters keep their meaning:
    // d, blank, quote, d, e, quote, blank, MMMM.
    EXPECT_EQ(quoted.parsers.size(), 8u);
}

TEST(LocaleFormatterPatterns, UnsupportedRunsAreRefused) {
    // Runs of a length the formatter has no reader for are refused when it is built, so a bad
    // pattern never gets as far as reading a date.
    const struct {
        const char16_t* pattern;
        const char* error;
    } cases[] = {
        {u"ddd", "Unsupported day configuration"},    {u"y", "Unsupported year configuration"},
        {u"yyy", "Unsupported year configuration"},   {u"MMMMM", "Unsupported month configuration"},
        {u"HHH", "Unsupported hour configuration"},   {u"hhh", "Unsupported hour configuration"},
        {u"mmm", "Unsupported minute configuration"}, {u"sss", "Unsupported second configuration"},
        {u"ttt", "Unsupported AM/PM configuration"},
    };
    for (const auto& c : cases) {
        try {
            LocaleFormatter formatter{std::u16string(c.pattern)};
            ADD_FAILURE() << c.error;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    const LocaleFormatter all(u"d-M-yy H:h:m:s t");
    // Eight letter runs and the seven characters between them each get a parser, which makes 15.
    EXPECT_EQ(all.parsers.size(), 15u);
}

// What the display shows (the C library's "%x %X") can be typed back.
TEST_F(LocaleReading, DisplayedDateTimesReadBack) {
    for (const char* name : {"de_DE.UTF-8", "en_US.UTF-8", "ja_JP.UTF-8", "en_GB.UTF-8", "fr_FR.UTF-8", "ko_KR.UTF-8",
                             "zh_CN.UTF-8", "ru_RU.UTF-8", "hu_HU.UTF-8", "lt_LT.UTF-8", "C"}) {
        useLocale(name);
        // useLocale's own locale has already ended, and formatLocal writes in the current one, so
        // the locale is set again for the display.
        ThreadLocale locale(name);
        // The three instants are 13:05:09, which needs the afternoon half of a twelve-hour clock,
        // 00:00:45 on 6 March 2021, just after midnight, and 22:13:20 on 14 November 2023. All
        // have seconds, so a display that lost them would not read back as the same instant.
        for (const std::int64_t seconds :
             {jan1st2020 + 13 * 3600 + 5 * 60 + 9, jan1st2020 + 430 * day + 45, std::int64_t{1700000000}}) {
            tz::utc_datetime_t value;
            value.seconds = seconds;
            const std::string shown = tz::formatLocal(value);
            EXPECT_EQ(dateTime(shown), seconds) << name << ": " << shown;
        }
    }
}

// The display's date and time in a locale of another code set are the text
// the UTF-8 locale of the same language shows, as UTF-8 (the C library
// writes them in the locale's own code set).
TEST_F(LocaleReading, EveryCodeSetShowsTheDateOfItsLanguageAsUtf8) {
    struct Case {
        const char* locale;
        const char* utf8;  // the UTF-8 locale of the same language
        bool beyondAscii;  // its forms hold characters beyond ASCII
    };
    const Case cases[] = {
        {"ja_JP.EUC-JP", "ja_JP.UTF-8", true},
        {"zh_CN.GB18030", "zh_CN.UTF-8", true},
        {"zh_CN.GBK", "zh_CN.UTF-8", true},
        {"zh_TW.BIG5", "zh_TW.UTF-8", true},
        {"ko_KR.EUC-KR", "ko_KR.UTF-8", true},
        {"ja_JP.UTF-8", "ja_JP.UTF-8", true},
        {"de_DE.ISO-8859-1", "de_DE.UTF-8", false},
        {"C", "C.UTF-8", false},
        {"POSIX", "C.UTF-8", false},
    };
    tz::utc_datetime_t afternoon;
    afternoon.seconds = jan1st2020 + 13 * 3600 + 5 * 60 + 9;
    const tz::utc_abbreviated_time_t timeOfDay{afternoon.seconds, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        std::string wanted;
        std::string wantedTime;
        {
            // The reference texts are made in a scope of their own, so the UTF-8 locale has ended
            // before the one under test is set.
            ThreadLocale locale(c.utf8);
            ASSERT_TRUE(locale.ok());
            wanted = tz::formatLocal(afternoon);
            wantedTime = tz::formatLocalTime(timeOfDay);
        }
        ThreadLocale locale(c.locale);
        ASSERT_TRUE(locale.ok());
        const std::string shown = tz::formatLocal(afternoon);
        const std::string shownTime = tz::formatLocalTime(timeOfDay);
        EXPECT_TRUE(cli::utils::isValidUtf8(shown)) << shown;
        EXPECT_EQ(shown, wanted);
        EXPECT_EQ(shownTime, wantedTime);
        // The date holds no "13", so finding it shows that the hour is displayed; two equal but
        // empty texts would otherwise pass the comparison.
        EXPECT_NE(shown.find("13"), std::string::npos) << shown;
        // The top bit is set in every byte of a multi-byte UTF-8 character and in no ASCII byte.
        const bool wide = std::any_of(shown.begin(), shown.end(), [](char byte) { return (byte & 0x80) != 0; });
        EXPECT_EQ(wide, c.beyondAscii) << shown;
        // What is shown reads back as the same instant.
        useLocale(c.locale);
        EXPECT_EQ(dateTime(shown), afternoon.seconds);
    }
}

// Formatters describe what they build and why a text fails in the trace.
TEST(LocaleTrace, BuildingAndFailingAreTraced) {
    // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/halv-values-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    ::setenv("XDG_DATA_HOME", folder, 1);
    std::string traced;
    {
        // The inner scope ends the tracer before XDG_DATA_HOME is unset and the folder removed, so
        // the directory outlives it.
        cli::Tracer tracer;
        cli::globalTracer.store(&tracer);
        ::testing::internal::CaptureStderr();
        {
            ThreadLocale locale("de_DE.UTF-8");
            const LocaleFormatter formatter(u"dd.MM.yyyy");
            // "21" is too short for yyyy; the read fails there and traces the text it had reached.
            EXPECT_THROW(tz::detail::parseLocalDate("05.03.21", formatter), ConversionError);
            // Month 13 is a number but out of range, and the trace quotes from the failing field
            // to the end: "13.2021".
            EXPECT_THROW(tz::detail::parseLocalDate("05.13.2021", formatter), ConversionError);
            EXPECT_THROW(LocaleFormatter(u"ddd"), std::runtime_error);
        }
        traced = ::testing::internal::GetCapturedStderr();
        // The global pointer refers to a local object and must be cleared before that object is
        // destroyed.
        cli::globalTracer.store(nullptr);
    }
    ::unsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(folder);
    // Each fragment is searched for on its own, so neither their order nor the source line numbers
    // matter; the leading ")" closes the position printed before the message.
    for (const char* line :
         {"[ INFO] (utilsLocaleDates.cpp:", ") Handling format: dd.MM.yyyy\n", ") Adding parser for dd\n",
          ") Adding parser for delimiter .\n", ") Adding parser for MM\n", ") Adding parser for yyyy\n",
          ") Failed to parse yyyy from \"21\"\n", ") Month out of range [1..12] \"13.2021\"\n",
          "[ERROR] (utilsLocaleDates.cpp:", ") Unsupported day configuration: 3\n"}) {
        EXPECT_NE(traced.find(line), std::string::npos) << line << " in:\n" << traced;
    }
}

// ---- the whole chain with the process-wide formatters ----------------------------------
// Every test here reads the German forms: the formatters are built once per process.

class TypedDates : public LocaleReading {
protected:
    // The base comes first to pin the zone; then German is set for the whole test, because the
    // shared formatters are built on first use and would otherwise keep another locale's patterns
    // for the rest of the process.
    void SetUp() override {
        LocaleReading::SetUp();
        locale_ = std::make_unique<ThreadLocale>("de_DE.UTF-8");
        ASSERT_TRUE(locale_->ok());
    }
    void TearDown() override {
        // Undone in reverse order: the locale ends before the base restores the zone.
        locale_.reset();
        LocaleReading::TearDown();
    }
    std::unique_ptr<ThreadLocale> locale_;
};

TEST_F(TypedDates, AttemptsInOrder) {
    // One hour ahead of UTC, so readings in local time differ from those in UTC.
    tz::zoneOffsetSeconds = 3600;
    EXPECT_EQ(tz::parseDateTime("01.01.2020 01:00").seconds, jan1st2020);   // local date and time
    EXPECT_EQ(tz::parseDateTime("01.01.2020").seconds, jan1st2020 - 3600);  // local date
    // The ISO form is not shifted by the local zone, unlike the same day in German form just
    // above.
    EXPECT_EQ(tz::parseDateTime("2020-01-01").seconds, jan1st2020);         // ISO 8601, UTC
    // The designator in the text decides: 10:00 at +01:00 is 09:00 UTC, whatever the local offset.
    EXPECT_EQ(tz::parseDateTime("2020-01-01T10:00:00+01:00").seconds, jan1st2020 + 9 * 3600);
    EXPECT_EQ(tz::parseLocalDate("02.01.2020").seconds, jan1st2020 + day - 3600);
    EXPECT_EQ(tz::parseLocalDateTime("02.01.2020 00:00:00").seconds, jan1st2020 + day - 3600);
}

// A typed date-time past either end of the years is refused the same way,
// in its ISO form (moved there by its zone designator) and in the local
// forms (moved there by the local zone); just inside, it is read.
TEST_F(TypedDates, BothEndsOfTheYearsAreRefusedAlike) {
    const std::string local = "dd.MM.yyyy HH:mm:ss or dd.MM.yyyy HH:mm";
    const std::string iso = "YYYY-MM-DD | YYYY-MM-DDThh:mm | YYYY-MM-DDThh:mm:ss | YYYY-MM-DDThh:mm:ss.frac";
    // The reader's error: the text, the forms and what is said of it.
    auto failed = [](const std::string& text, const std::string& forms, const std::string& detail = "") {
        return "Failed to convert \"" + text + "\" to " + forms + detail;
    };
    const std::string year = " (Year value is out of bounds).";
    struct Case {
        const char* text;
        int offset;           // the local zone's, in seconds
        std::string refusal;  // the error's lines ("" when read)
        std::int64_t seconds;
    };
    // These are the first and last seconds that may be read, both inclusive.
    const std::int64_t lastSecond = 253402300799;  // 9999-12-31T23:59:59Z
    const std::int64_t firstSecond = -2208988800;  // 1900-01-01T00:00:00Z
    // A refusal holds one line for each attempt, in order: local date-time, local date, ISO. The
    // year detail stands on the line of the form that matched. For example, 23:59:59-00:01 on the
    // last day is 00:00:59 UTC in the year 10000, and 01.01.1900 00:30 one hour ahead is 23:30 UTC
    // in 1899. At -3600, 22:59:59 on the last day is exactly the last second and is read.
    const Case cases[] = {
        {"1899-12-31T23:59:59Z", 0,
         failed("1899-12-31T23:59:59Z", local) + "\n" + failed("1899-12-31T23:59:59Z", "dd.MM.yyyy") + "\n" +
             failed("1899-12-31T23:59:59Z", iso, year),
         0},
        {"9999-12-31T23:59:59-00:01", 0,
         failed("9999-12-31T23:59:59-00:01", local) + "\n" + failed("9999-12-31T23:59:59-00:01", "dd.MM.yyyy") + "\n" +
             failed("9999-12-31T23:59:59-00:01", iso, year),
         0},
        {"1900-01-01T00:00:00+00:01", 0,
         failed("1900-01-01T00:00:00+00:01", local) + "\n" + failed("1900-01-01T00:00:00+00:01", "dd.MM.yyyy") + "\n" +
             failed("1900-01-01T00:00:00+00:01", iso, year),
         0},
        {"31.12.9999 23:30", -3600,
         failed("31.12.9999 23:30", local, year) + "\n" +
             failed("31.12.9999 23:30", "dd.MM.yyyy", " (\" 23:30\" unexpected).") + "\n" +
             failed("31.12.9999 23:30", iso),
         0},
        {"01.01.1900 00:30", 3600,
         failed("01.01.1900 00:30", local, year) + "\n" +
             failed("01.01.1900 00:30", "dd.MM.yyyy", " (\" 00:30\" unexpected).") + "\n" +
             failed("01.01.1900 00:30", iso),
         0},
        {"01.01.1900", 3600,
         failed("01.01.1900", local, " (expected space before \"\").") + "\n" +
             failed("01.01.1900", "dd.MM.yyyy", year) + "\n" + failed("01.01.1900", iso),
         0},
        {"9999-12-31T23:59:59Z", 0, "", lastSecond},
        {"9999-12-31T23:59:59+00:01", 0, "", lastSecond - 60},
        {"1900-01-01T00:00:00Z", 0, "", firstSecond},
        {"1900-01-01T00:00:00-00:01", 0, "", firstSecond + 60},
        {"31.12.9999 22:59:59", -3600, "", lastSecond},
        {"01.01.1900 01:00", 3600, "", firstSecond},
        {"15.06.2024 12:00", 3600, "", 1718449200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        tz::zoneOffsetSeconds = c.offset;
        try {
            EXPECT_EQ(tz::parseDateTime(c.text).seconds, c.seconds);
            // Reached only if the text was read, so a case that lists a refusal fails here.
            EXPECT_EQ(c.refusal, "");
        } catch (const SyntaxException& e) {
            EXPECT_EQ(e.code, 3);
            EXPECT_EQ(e.message, "Date did not match any of the supported formats:\n" + c.refusal);
        }
    }
}

TEST_F(TypedDates, AllAttemptsFailing) {
    // A word, a date without its year, and an ISO form with hour 25: none fits any of the three
    // readers.
    for (const char* text : {"gestern", "05.03", "2020-01-01T25:00"}) {
        try {
            tz::parseDateTime(text);
            ADD_FAILURE() << text;
        } catch (const ConversionError& e) {
            ADD_FAILURE() << "a single attempt's error escaped: " << e.message;
        } catch (const SyntaxException& e) {
            EXPECT_EQ(e.code, 3);
            const std::string prefix = "Date did not match any of the supported formats:\nFailed to convert \"";
            EXPECT_EQ(e.message.rfind(prefix, 0), 0u) << e.message;
            std::size_t lines = 0;
            // The line break after the heading precedes the first attempt's line, so three
            // attempts give three matches.
            for (std::size_t at = e.message.find("\nFailed to convert \""); at != std::string::npos;
                 at = e.message.find("\nFailed to convert \"", at + 1))
                ++lines;
            EXPECT_EQ(lines, 3u) << e.message;
        }
    }
}

}  // namespace
