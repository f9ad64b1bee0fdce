// Dates typed the way the system shows them: the locale's short date pattern,
// optionally followed by a blank and its long or short time pattern, and as the
// last resort ISO 8601.
#pragma once

#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "utilsDateTime.h"

namespace cli {
namespace tz {

// The locale's short date, read as local time. Throws ConversionError.
utc_datetime_t parseLocalDate(const std::string& text);

// The locale's short date, a blank and its long or short time, read as local
// time. Throws ConversionError.
utc_datetime_t parseLocalDateTime(const std::string& text);

// What the user types for a date-time: a local date and time, else a local
// date, else ISO 8601 (UTC without a zone designator). When all fail, throws
// SyntaxException "Date did not match any of the supported formats:" with each
// attempt's error on its own line. An unreadable locale pattern throws
// std::runtime_error, which ends the attempts.
utc_datetime_t parseDateTime(const std::string& text);

namespace detail {

// The item's text (platform/localeFormats.h) for the user's locale. Throws
// std::runtime_error when the locale cannot be queried.
std::u16string getLocaleInfo(int item);

// One locale pattern as a chain of token parsers.
class LocaleFormatter {
public:
    class TokenParser {
    public:
        virtual ~TokenParser();
        // Reads from the start of `text` into `fields`; returns the number of
        // characters used, 0 for no match.
        virtual std::size_t parse(std::u16string_view text, std::tm& fields) const = 0;
    };
    class DelimiterParser;
    class MonthParserAsString;
    class AmpmParser;
    class YearParser2;
    class YearParser4;
    class MonthParser2;
    class DayParser2;
    class Hour24Parser;
    class Hour12Parser;
    class MinuteParser;
    class SecondParser;

    // Reads the locale item's pattern. Throws std::runtime_error for a pattern
    // with an unsupported run of letters (ddd) or a failed locale query.
    explicit LocaleFormatter(int item);
    // A given pattern; month names and designators still come from the locale.
    explicit LocaleFormatter(const std::u16string& pattern);

    // The pattern as UTF-8.
    std::string patternText() const;

    std::u16string pattern;
    std::list<std::shared_ptr<TokenParser>> parsers;

private:
    void build();
};

// The shared formatters, built on first use and kept until the process ends.
std::shared_ptr<LocaleFormatter> shortDateFormatter();
std::shared_ptr<LocaleFormatter> shortTimeFormatter();
std::shared_ptr<LocaleFormatter> timeFormatter();

// The readers over given formatters (the public ones pass the shared ones).
utc_datetime_t parseLocalDate(const std::string& text, const LocaleFormatter& shortDate);
utc_datetime_t parseLocalDateTime(const std::string& text, const LocaleFormatter& shortDate,
                                  const LocaleFormatter& longTime, const LocaleFormatter& shortTime);

}  // namespace detail
}  // namespace tz
}  // namespace cli
