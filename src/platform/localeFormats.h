// Stand-in for the locale query of date and time patterns, month names and the
// AM/PM designators. The C library describes dates with strftime conversions
// (nl_langinfo D_FMT, T_FMT, T_FMT_AMPM); the client reads letter patterns
// ("dd.MM.yyyy", "h:mm:ss tt"), so the conversions are translated here.
#pragma once

#include <string>

namespace cli {
namespace platform {

// The locale items, numbered as the original platform numbers them.
constexpr int localeShortDate = 31;         // short date pattern
constexpr int localeShortTime = 121;        // time pattern without seconds
constexpr int localeTimeFormat = 4099;      // long time pattern
constexpr int localeMonthName1 = 56;        // full month names: 56 (January) to 67
constexpr int localeAbbrevMonthName1 = 68;  // abbreviated month names: 68 to 79
constexpr int localeAmDesignator = 40;
constexpr int localePmDesignator = 41;

// The item's text in the current locale (the thread's locale when one is set
// with uselocale, else the process locale), as UTF-16 with its terminating zero.
// Called without a buffer (size 0) it returns the length needed in characters,
// terminating zero included; with a buffer it fills it and returns the same
// length. 0 means failure: an unknown item, a buffer too small, or text that
// cannot be converted to UTF-16.
int getLocaleInfo(int item, char16_t* buffer, int size);

// A text of the C library's locale functions (nl_langinfo, strftime), in the
// current locale's code set, as UTF-8. False when the code set has no
// conversion or the text is not of it.
bool localeTextToUtf8(const std::string& text, std::string& utf8);

// The strftime forms a letter pattern is made from.
struct StrftimeFormats {
    std::string dateFormat;      // D_FMT, for %x
    std::string timeFormat;      // T_FMT, for %X
    std::string timeFormatAmPm;  // T_FMT_AMPM, for %r ("%I:%M:%S %p" when empty)
};

// A strftime pattern as a letter pattern: %d %e -> dd, %m -> MM, %b -> MMM,
// %B -> MMMM, %y -> yy, %Y -> yyyy, %H %k -> HH, %I %l -> hh, %M -> mm,
// %S -> ss, %p %P -> tt; %D %F %T %R %r %x %X are expanded; padding flags and the
// E and O modifiers are ignored. A conversion with no letter form (weekday,
// zone, day of the year ...) is left out together with the blanks and commas
// that join it to its neighbour.
std::string toLetterPattern(const std::string& strftimePattern, const StrftimeFormats& formats);

// The short time pattern of a strftime time pattern: the letter pattern without
// its seconds field and the separator that belongs to it (":ss" in "HH:mm:ss",
// "ss秒" in "HH時mm分ss秒").
std::string toShortTimePattern(const std::string& strftimePattern, const StrftimeFormats& formats);

}  // namespace platform
}  // namespace cli
