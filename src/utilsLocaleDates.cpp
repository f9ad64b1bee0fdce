/*
 * Turns the locale's date and time patterns into chains of small parsers and reads typed text
 * through them into a UTC value. build() cuts a pattern into runs of one letter and appends a
 * parser for each run or literal character. apply() and applyTime() then walk such a chain over
 * the text, moving a shared position forward by what each parser used while the parsers fill one
 * std::tm. An hour from a 12-hour pattern carries its AM/PM marker as an added 100 or 200 until
 * resolveHour() removes it, which has to happen before localValue() converts the fields.
 */
#include "utilsLocaleDates.h"

#include <stdexcept>
#include <vector>

#include "exceptions.h"
#include "messageCatalogue.h"
#include "platform/localeFormats.h"
#include "platform/timezone.h"
#include "utilsTracing.h"
#include "utilsUnicode.h"

namespace cli {
namespace tz {
namespace detail {

namespace {

std::string utf8(std::u16string_view text) { return utils::toUtf8(text.data(), text.size()); }

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// One or two digits, the first required. Returns the count used (0: none).
std::size_t readOneOrTwoDigits(std::u16string_view text, int& value) {
    // `value` is left as it was when no digit is found, so callers test the count first.
    if (text.empty() || !isDigit(text[0])) return 0;
    value = text[0] - u'0';
    // The second digit is taken whenever there is one: "123" gives 12 and a count of 2, with "3"
    // left for the next parser.
    if (text.size() > 1 && isDigit(text[1])) {
        value = value * 10 + (text[1] - u'0');
        return 2;
    }
    return 1;
}

// `what` has to end in an opening quote mark, since only the closing one is added here.
void warnRest(const char* what, std::u16string_view text) { CLI_TRACE_WARN(std::string(what) + utf8(text) + "\""); }

// An empty prefix never matches. Otherwise an empty AM designator would add its marker to the hour
// while reporting no characters used.
bool beginsWith(std::u16string_view text, const std::u16string& prefix) {
    return !prefix.empty() && text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A one- or two-digit field within [low, high], stored by `store`.
template <typename Store>
std::size_t parseNumberField(std::u16string_view text, int low, int high, const char* failure, const char* outOfRange,
                             Store store) {
    int value = 0;
    const std::size_t used = readOneOrTwoDigits(text, value);
    if (used == 0) {
        warnRest(failure, text);
        return 0;
    }
    // The range applies to the whole number read: "13" as a month is refused, not cut down to 1
    // with "3" left over.
    if (value < low || value > high) {
        warnRest(outOfRange, text);
        return 0;
    }
    // Runs only after both checks, so a refused number leaves the fields unchanged.
    store(value);
    return used;
}

}  // namespace

LocaleFormatter::TokenParser::~TokenParser() = default;

// Matches exactly one UTF-16 unit. isDelimiter() recognises this type, because literals are the
// only tokens that may be missing at the end of a date.
class LocaleFormatter::DelimiterParser : public TokenParser {
public:
    explicit DelimiterParser(char16_t delimiter) : delimiter_(delimiter) {
        CLI_TRACE_INFO("Adding parser for delimiter " + utf8(std::u16string_view(&delimiter_, 1)));
    }
    std::size_t parse(std::u16string_view text, std::tm&) const override {
        return !text.empty() && text[0] == delimiter_ ? 1 : 0;
    }

private:
    char16_t delimiter_;
};

// Reads a month by name. The names are fetched once, at construction, and compared exactly,
// including case.
class LocaleFormatter::MonthParserAsString : public TokenParser {
public:
    explicit MonthParserAsString(int firstItem) {
        CLI_TRACE_INFO("Adding parser for (MMM | MMMM)");
        // Relies on the twelve month items being numbered consecutively from `firstItem`. The
        // index then equals tm_mon, which counts from 0.
        for (int month = 0; month < 12; ++month) names_.push_back(getLocaleInfo(firstItem + month));
    }
    std::size_t parse(std::u16string_view text, std::tm& fields) const override {
        for (std::size_t month = 0; month < names_.size(); ++month) {
            if (beginsWith(text, names_[month])) {
                fields.tm_mon = static_cast<int>(month);
                return names_[month].size();
            }
        }
        warnRest("Failed to parse (MMM | MMMM) from \"", text);
        return 0;
    }

private:
    std::vector<std::u16string> names_;
};

// Adds a marker to the hour instead of changing it at once, because the designator may come before
// or after the hour. For 3 PM both orders end at 203, which resolveHour() turns into 15.
class LocaleFormatter::AmpmParser : public TokenParser {
public:
    AmpmParser() : am_(getLocaleInfo(platform::localeAmDesignator)), pm_(getLocaleInfo(platform::localePmDesignator)) {
        CLI_TRACE_INFO("Adding parser for tt");
    }
    // The marker stays in the hour field until the reading resolves it.
    std::size_t parse(std::u16string_view text, std::tm& fields) const override {
        if (beginsWith(text, am_)) {
            fields.tm_hour += 100;
            return am_.size();
        }
        if (beginsWith(text, pm_)) {
            fields.tm_hour += 200;
            return pm_.size();
        }
        return 0;
    }

private:
    std::u16string am_;
    std::u16string pm_;
};

// Places each short year in 2000 to 2099. One digit is enough: "5" means 2005.
class LocaleFormatter::YearParser2 : public TokenParser {
public:
    YearParser2() { CLI_TRACE_INFO("Adding parser for yy"); }
    std::size_t parse(std::u16string_view text, std::tm& fields) const override {
        int value = 0;
        const std::size_t used = readOneOrTwoDigits(text, value);
        if (used == 0) {
            warnRest("Failed to parse yy from \"", text);
            return 0;
        }
        // tm_year counts from 1900, so "21" is stored as 121.
        fields.tm_year = 2000 + value - 1900;
        return used;
    }
};

// Needs four digits in a row, so "21" is refused under a yyyy pattern. Further digits stay in the
// text for the next parser.
class LocaleFormatter::YearParser4 : public TokenParser {
public:
    YearParser4() { CLI_TRACE_INFO("Adding parser for yyyy"); }
    std::size_t parse(std::u16string_view text, std::tm& fields) const override {
        if (text.size() < 4 || !isDigit(text[0]) || !isDigit(text[1]) || !isDigit(text[2]) || !isDigit(text[3])) {
            warnRest("Failed to parse yyyy from \"", text);
            return 0;
        }
        const int year = (text[0] - u'0') * 1000 + (text[1] - u'0') * 100 + (text[2] - u'0') * 10 + (text[3] - u'0');
        // Keeps tm_year from going negative.
        if (year < 1900) {
            warnRest("Year is out of range 1900+ \"", text);
            return 0;
        }
        fields.tm_year = year - 1900;
        return 4;
    }
};

// Serves both M and MM. "3" and "03" are both stored as 2, since tm_mon counts from 0.
class LocaleFormatter::MonthParser2 : public TokenParser {
public:
    MonthParser2() { CLI_TRACE_INFO("Adding parser for MM"); }
    std::size_t parse(std::u16string_view text, std::tm& fields) const override {
        return parseNumberField(text, 1, 12, "Failed to parse MM from \"", "Month out of range [1..12] \"",
                                [&](int value) { fields.tm_mon = value - 1; });
    }
};

// The limit is 31 whatever the month, which may come later in the pattern and not be known yet.
class LocaleFormatter::DayParser2 : public TokenParser {
public:
    DayParser2() { CLI_TRACE_INFO("Adding parser for dd"); }
    std::size_t parse(std::u16string_view text, std::tm& fields) const override {
        return parseNumberField(text, 1, 31, "Failed to parse dd from \"", "Day out of range [1..31] \"",
                                [&](int value) { fields.tm_mday = value; });
    }
};

// Without a marker the hour stays below 100, so resolveHour() passes it through unchanged.
class LocaleFormatter::Hour24Parser : public TokenParser {
public:
    Hour24Parser() { CLI_TRACE_INFO("Adding parser for HH"); }
    std::size_t parse(std::u16string_view text, std::tm& fields) const override {
        return parseNumberField(text, 0, 23, "Failed to parse HH from \"", "Hour out of range [0..23] \"",
                                [&](int value) { fields.tm_hour = value; });
    }
};

// Accepts 12 but not 0; resolveHour() later maps 12 AM to 0 and 12 PM to 12. Because the value is
// added, tm_hour must be zero, or hold just a marker, before this runs.
class LocaleFormatter::Hour12Parser : public TokenParser {
public:
    Hour12Parser() { CLI_TRACE_INFO("Adding parser for hh"); }
    // Adds, so that an AM/PM marker read before the hour is kept.
    std::size_t parse(std::u16string_view text, std::tm& fields) const override {
        return parseNumberField(text, 1, 12, "Failed to parse hh from \"", "Hours out of range [1..12] \"",
                                [&](int value) { fields.tm_hour += value; });
    }
};

// Follows the same steps as parseNumberField() but puts the refused number in the trace. No lower
// bound is needed, since digits alone cannot give a negative value.
class LocaleFormatter::MinuteParser : public TokenParser {
public:
    MinuteParser() { CLI_TRACE_INFO("Adding parser for mm"); }
    std::size_t parse(std::u16string_view text, std::tm& fields) const override {
        int value = 0;
        const std::size_t used = readOneOrTwoDigits(text, value);
        if (used == 0) {
            warnRest("Failed to parse mm from \"", text);
            return 0;
        }
        if (value > 59) {
            CLI_TRACE_WARN("Minute " + std::to_string(value) + " out of range [0..59] \"" + utf8(text) + "\"");
            return 0;
        }
        fields.tm_min = value;
        return used;
    }
};

// Stops at 59, so a leap second written as 60 is refused.
class LocaleFormatter::SecondParser : public TokenParser {
public:
    SecondParser() { CLI_TRACE_INFO("Adding parser for ss"); }
    std::size_t parse(std::u16string_view text, std::tm& fields) const override {
        return parseNumberField(text, 0, 59, "Failed to parse ss from \"", "Second out of range [0..59] \"",
                                [&](int value) { fields.tm_sec = value; });
    }
};

// Asks twice: a call without a buffer gives the size, a second one fills a buffer of that size.
std::u16string getLocaleInfo(int item) {
    const int size = platform::getLocaleInfo(item, nullptr, 0);
    if (size <= 0) {
        CLI_TRACE_ERROR("GetLocaleInfoW(lpLocaleName, LCType, NULL, 0) failed");
        throw std::runtime_error("Failed to get locale parameter size");
    }
    std::vector<char16_t> buffer(static_cast<std::size_t>(size));
    const int filled = platform::getLocaleInfo(item, buffer.data(), size);
    // A different count the second time means the buffer does not hold the text that was measured,
    // so it is not used.
    if (filled != size) {
        CLI_TRACE_ERROR("Locale sizes do not match: " + std::to_string(size) + " != " + std::to_string(filled));
        throw std::runtime_error("Failed to get locale parameter");
    }
    // The size includes the terminating null, which is dropped here: "dd.MM" is reported as 6 and
    // returned as 5 characters.
    return std::u16string(buffer.data(), static_cast<std::size_t>(size - 1));
}

LocaleFormatter::LocaleFormatter(int item) : pattern(getLocaleInfo(item)) { build(); }

LocaleFormatter::LocaleFormatter(const std::u16string& pattern_) : pattern(pattern_) { build(); }

std::string LocaleFormatter::patternText() const { return utf8(pattern); }

namespace {

// The run length goes to the trace only; the exception carries just `what`.
[[noreturn]] void unsupported(const char* what, std::size_t runLength) {
    CLI_TRACE_ERROR(std::string(what) + ": " + std::to_string(runLength));
    throw std::runtime_error(what);
}

}  // namespace

// For "dd.MM.yyyy" this yields five parsers: day, dot, month, dot, year. An exception from here
// leaves the constructor, so no formatter with half a chain can exist.
void LocaleFormatter::build() {
    CLI_TRACE_INFO("Handling format: " + patternText());
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char16_t letter = pattern[i];
        // Starts at 1, so every pass moves on by at least one character and the loop ends.
        std::size_t run = 1;
        while (i + run < pattern.size() && pattern[i + run] == letter) ++run;
        switch (letter) {
        case u'y':
            // Only yy and yyyy are known; a run of any other length ends the construction.
            if (run == 2) {
                parsers.push_back(std::make_shared<YearParser2>());
            } else if (run == 4) {
                parsers.push_back(std::make_shared<YearParser4>());
            } else {
                unsupported("Unsupported year configuration", run);
            }
            break;
        case u'M':
            // M and MM share a parser because it takes one or two digits either way. From three
            // letters on the month is a name.
            if (run <= 2) {
                parsers.push_back(std::make_shared<MonthParser2>());
            } else if (run == 3) {
                parsers.push_back(std::make_shared<MonthParserAsString>(platform::localeAbbrevMonthName1));
            } else if (run == 4) {
                parsers.push_back(std::make_shared<MonthParserAsString>(platform::localeMonthName1));
            } else {
                unsupported("Unsupported month configuration", run);
            }
            break;
        case u'd':
            // unsupported() does not return, so the parser below is added only for d and dd. The
            // hour, minute, second and AM/PM cases work the same way.
            if (run > 2) unsupported("Unsupported day configuration", run);
            parsers.push_back(std::make_shared<DayParser2>());
            break;
        case u'H':
            if (run > 2) unsupported("Unsupported hour configuration", run);
            parsers.push_back(std::make_shared<Hour24Parser>());
            break;
        case u'h':
            if (run > 2) unsupported("Unsupported hour configuration", run);
            parsers.push_back(std::make_shared<Hour12Parser>());
            break;
        case u'm':
            if (run > 2) unsupported("Unsupported minute configuration", run);
            parsers.push_back(std::make_shared<MinuteParser>());
            break;
        case u's':
            if (run > 2) unsupported("Unsupported second configuration", run);
            parsers.push_back(std::make_shared<SecondParser>());
            break;
        case u't':
            if (run > 2) unsupported("Unsupported AM/PM configuration", run);
            parsers.push_back(std::make_shared<AmpmParser>());
            break;
        default:
            // Everything else stands for itself, one character at a time
            // (quote marks included).
            run = 1;
            parsers.push_back(std::make_shared<DelimiterParser>(letter));
            break;
        }
        // After a literal this is 1, so two blanks in the pattern become two parsers and need two
        // blanks in the text.
        i += run;
    }
}

namespace {

// `slot` is the calling function's static variable, and `make` runs only while it is empty.
template <typename Make>
std::shared_ptr<LocaleFormatter> shared(std::shared_ptr<LocaleFormatter>& slot, Make make) {
    // Kept only once built: a construction that threw is tried again next time.
    if (!slot) slot = make();
    return slot;
}

}  // namespace

// The pattern and month names are read on the first successful call, so a locale changed later has
// no effect on this formatter.
std::shared_ptr<LocaleFormatter> shortDateFormatter() {
    static std::shared_ptr<LocaleFormatter> formatter;
    return shared(formatter, [] { return std::make_shared<LocaleFormatter>(platform::localeShortDate); });
}

std::shared_ptr<LocaleFormatter> shortTimeFormatter() {
    static std::shared_ptr<LocaleFormatter> formatter;
    return shared(formatter, [] { return std::make_shared<LocaleFormatter>(platform::localeShortTime); });
}

// Supplies the long time pattern, which parseLocalDateTime() tries before the short one.
std::shared_ptr<LocaleFormatter> timeFormatter() {
    static std::shared_ptr<LocaleFormatter> formatter;
    return shared(formatter, [] { return std::make_shared<LocaleFormatter>(platform::localeTimeFormat); });
}

namespace {

bool isDelimiter(const LocaleFormatter::TokenParser& parser) {
    return dynamic_cast<const LocaleFormatter::DelimiterParser*>(&parser) != nullptr;
}

// Both callers of apply() only ask whether the result is `complete`.
enum class Applied {
    complete,   // every parser matched
    textEnded,  // the text ran out while fields were still due
    mismatch,   // a parser matched nothing
};

// Applies the parsers from `position`; stops when the text is used up.
Applied apply(const LocaleFormatter& formatter, std::u16string_view text, std::size_t& position, std::tm& fields) {
    for (auto parser = formatter.parsers.begin(); parser != formatter.parsers.end(); ++parser) {
        if (position == text.size()) {
            // Only literal text may be missing at the end ("2021年3月5" for
            // "yyyy年MM月dd日"); a missing field is not made up as zero.
            for (auto rest = parser; rest != formatter.parsers.end(); ++rest) {
                // With "d.M.yyyy" and the text "5.3" the dot could be missing, but the year behind
                // it cannot, so the date is refused.
                if (!isDelimiter(**rest)) return Applied::textEnded;
            }
            return Applied::complete;
        }
        const std::size_t used = (*parser)->parse(text.substr(position), fields);
        // Fields written by earlier parsers stay set after a mismatch, so the caller has to drop
        // or reset them.
        if (used == 0) return Applied::mismatch;
        position += used;
    }
    // The pattern is used up, but text may be left over; callers compare `position` with the
    // text's size.
    return Applied::complete;
}

// The time-only application: reading may stop once the text is used up.
bool applyTime(const LocaleFormatter& formatter, std::u16string_view text, std::size_t& position, std::tm& fields) {
    const std::size_t start = position;
    for (const auto& parser : formatter.parsers) {
        // Fields not reached keep their values: "14:30" under "HH:mm:ss" leaves the seconds at
        // zero.
        if (position == text.size()) break;
        const std::size_t used = parser->parse(text.substr(position), fields);
        if (used == 0) return false;
        position += used;
    }
    // An application that used no characters is not a time, so a date followed by just a blank is
    // refused.
    return position != start;
}

// Removes the AM/PM marker. 203 becomes 15 and 212 becomes 12, while 109 becomes 9 and 112 becomes
// 0. The test for 200 has to come first, because PM values also pass the one for 100.
void resolveHour(std::tm& fields) {
    if (fields.tm_hour >= 200) {
        fields.tm_hour = (fields.tm_hour - 200) % 12 + 12;
    } else if (fields.tm_hour >= 100) {
        fields.tm_hour = (fields.tm_hour - 100) % 12;
    }
}

std::string unexpectedRest(const std::string& expected, std::u16string_view rest) {
    return Message(msgUnexpectedText).arg(expected).arg(utf8(rest)).format();
}

// Local calendar fields as a UTC value, by the same rule that shows values.
utc_datetime_t localValue(std::tm fields, const std::string& text, const std::string& expected) {
    utc_datetime_t value;
    if (zoneFromSystem) {
        if (!platform::localToUtc(fields, value.seconds)) throw ConversionError(text, expected);
    } else {
        // timegm() reads the fields as if they were UTC, so the offset is taken off afterwards:
        // 12:00 with an offset of 3600 gives 11:00 UTC. It may also rewrite its argument, which
        // here is this function's own copy.
        value.seconds = static_cast<std::int64_t>(::timegm(&fields)) - zoneOffsetSeconds;
    }
    value.microseconds = 0;
    // Checked on the converted value, so the zone shift is already included.
    if (!withinTypedYears(value.seconds))
        throw ConversionError(text, Message(msgYearOutOfBounds).arg(expected).format());
    return value;
}

}  // namespace

utc_datetime_t parseLocalDate(const std::string& text, const LocaleFormatter& shortDate) {
    const std::u16string wide = utils::toWide(text);
    const std::string expected = shortDate.patternText();
    // apply() would call empty text complete if the pattern held nothing but literals.
    if (wide.empty()) throw ConversionError(text, expected);
    // The zeroed time fields make the result local midnight.
    std::tm fields{};
    std::size_t position = 0;
    if (apply(shortDate, wide, position, fields) != Applied::complete) throw ConversionError(text, expected);
    // A date followed by a time also ends up here, with the time reported as the unexpected rest.
    if (position < wide.size())
        throw ConversionError(text, unexpectedRest(expected, std::u16string_view(wide).substr(position)));
    return localValue(fields, text, expected);
}

utc_datetime_t parseLocalDateTime(const std::string& text, const LocaleFormatter& shortDate,
                                  const LocaleFormatter& longTime, const LocaleFormatter& shortTime) {
    // `view` points into this string, which therefore has to live until parsing is done.
    const std::u16string wide = utils::toWide(text);
    const std::u16string_view view(wide);
    const std::string date = shortDate.patternText();
    const std::string expected = date + " " + longTime.patternText() + " or " + date + " " + shortTime.patternText();
    std::tm fields{};
    std::size_t position = 0;
    // Position 0 means no date was read, even if apply() was content with the pattern.
    if (apply(shortDate, view, position, fields) != Applied::complete || position == 0)
        throw ConversionError(text, expected);
    if (position == view.size() || view[position] != u' ')
        throw ConversionError(text,
                              Message(msgExpectedSpaceBefore).arg(expected).arg(utf8(view.substr(position))).format());
    ++position;
    // Remembered so that the short pattern can start again at the same character.
    const std::size_t timeStart = position;
    // "2:30 PM" fails under "h:mm:ss tt" at the blank, where a colon is due, but by then hour and
    // minute are already set.
    if (!applyTime(longTime, view, position, fields)) {
        // Without this reset the 12-hour parser would add to the hour left by the failed attempt:
        // 2 + 2 instead of 2.
        fields.tm_sec = 0;
        fields.tm_min = 0;
        fields.tm_hour = 0;
        position = timeStart;
        if (!applyTime(shortTime, view, position, fields)) throw ConversionError(text, expected);
    }
    if (position < view.size()) throw ConversionError(text, unexpectedRest(expected, view.substr(position)));
    // Has to come after the whole time is read and before the conversion, which would otherwise
    // see an hour such as 202.
    resolveHour(fields);
    return localValue(fields, text, expected);
}

}  // namespace detail

utc_datetime_t parseLocalDate(const std::string& text) {
    return detail::parseLocalDate(text, *detail::shortDateFormatter());
}

utc_datetime_t parseLocalDateTime(const std::string& text) {
    // All three formatters are fetched before any text is read, so an unsupported time pattern
    // throws even if the text holds only a date.
    const std::shared_ptr<detail::LocaleFormatter> shortDate = detail::shortDateFormatter();
    const std::shared_ptr<detail::LocaleFormatter> longTime = detail::timeFormatter();
    const std::shared_ptr<detail::LocaleFormatter> shortTime = detail::shortTimeFormatter();
    return detail::parseLocalDateTime(text, *shortDate, *longTime, *shortTime);
}

// Goes from the longest form to the last resort and returns the first success. Only
// ConversionError leads on to the next attempt; any other exception passes straight through.
utc_datetime_t parseDateTime(const std::string& text) {
    std::string failures;
    try {
        return parseLocalDateTime(text);
    } catch (const ConversionError& error) {
        // The leading newline puts each attempt's message on its own line below the heading.
        failures += "\n" + error.message;
    }
    try {
        return parseLocalDate(text);
    } catch (const ConversionError& error) {
        failures += "\n" + error.message;
    }
    try {
        return parseIso8601(text, 0);
    } catch (const ConversionError& error) {
        failures += "\n" + error.message;
    }
    throw SyntaxException("Date did not match any of the supported formats:" + failures);
}

}  // namespace tz
}  // namespace cli
