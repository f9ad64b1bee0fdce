/*
 * Answers locale queries by translating strftime formats into letter patterns and by fetching
 * month and AM/PM names. getLocaleInfo gets UTF-8 text from itemText and hands it out as UTF-16.
 * Patterns are split by tokenize, thinned by removeDropped and joined by flatten;
 * toShortTimePattern also takes out the seconds before joining. Literal text and fields stay
 * separate tokens until then, so that a removed field can take its separators along.
 */
#include "platform/localeFormats.h"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "utilsUnicode.h"

namespace cli {
namespace platform {

namespace {

// A field's text is its letters, such as "dd". A dropped token has no text and only marks the
// place, so that removeDropped can find the separators on either side.
struct Token {
    enum Kind { literal, field, dropped };
    Kind kind;
    std::string text;
};

// Separators that join a left-out conversion to its neighbour.
bool isJoiner(char c) { return c == ' ' || c == '\t' || c == ',' || c == ';'; }

// tokenize passes literal text one character at a time; merging makes ", " a single token, which
// matters because the later steps look just one token to each side.
void addLiteral(std::vector<Token>& tokens, const std::string& text) {
    if (!tokens.empty() && tokens.back().kind == Token::literal) {
        tokens.back().text += text;
    } else {
        tokens.push_back({Token::literal, text});
    }
}

// Composite conversions may refer to each other (%x -> D_FMT ...); a locale
// that loops is cut off.
constexpr int maximumDepth = 4;

// Appends to `tokens`, so an expanded composite lands in place among its neighbours. A date format
// of "%x" refers to itself: it is scanned at depths 0 to 4, then expands to nothing instead of
// recursing forever.
void tokenize(const std::string& pattern, const StrftimeFormats& formats, std::vector<Token>& tokens, int depth) {
    const auto expand = [&](const std::string& inner) {
        if (depth < maximumDepth) tokenize(inner, formats, tokens, depth + 1);
    };
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i++];
        if (c != '%') {
            addLiteral(tokens, std::string(1, c));
            continue;
        }
        // Padding flags, a field width and the E / O modifiers change nothing
        // about what a user types.
        while (i < pattern.size() && pattern[i] != '\0' && std::strchr("-_0^#", pattern[i]) != nullptr) ++i;
        while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9') ++i;
        if (i < pattern.size() && (pattern[i] == 'E' || pattern[i] == 'O')) ++i;
        // A pattern that ends inside a conversion, such as a lone "%", adds nothing for it.
        if (i >= pattern.size()) break;
        const char conversion = pattern[i++];
        switch (conversion) {
        case 'd':
        case 'e': tokens.push_back({Token::field, "dd"}); break;
        case 'm': tokens.push_back({Token::field, "MM"}); break;
        case 'b':
        case 'h': tokens.push_back({Token::field, "MMM"}); break;
        case 'B': tokens.push_back({Token::field, "MMMM"}); break;
        case 'y': tokens.push_back({Token::field, "yy"}); break;
        case 'Y': tokens.push_back({Token::field, "yyyy"}); break;
        case 'H':
        case 'k': tokens.push_back({Token::field, "HH"}); break;
        case 'I':
        case 'l': tokens.push_back({Token::field, "hh"}); break;
        case 'M': tokens.push_back({Token::field, "mm"}); break;
        case 'S': tokens.push_back({Token::field, "ss"}); break;
        case 'p':
        case 'P': tokens.push_back({Token::field, "tt"}); break;
        case 'D': expand("%m/%d/%y"); break;
        case 'F': expand("%Y-%m-%d"); break;
        case 'T': expand("%H:%M:%S"); break;
        case 'R': expand("%H:%M"); break;
        case 'r': expand(formats.timeFormatAmPm.empty() ? "%I:%M:%S %p" : formats.timeFormatAmPm); break;
        case 'x': expand(formats.dateFormat); break;
        case 'X': expand(formats.timeFormat); break;
        case 'n':
        case 't': addLiteral(tokens, " "); break;
        case '%': addLiteral(tokens, "%"); break;
        // Weekdays, zones and the like keep a placeholder here; dropping them at once would leave
        // their separators behind.
        default: tokens.push_back({Token::dropped, std::string()}); break;
        }
    }
}

// Leaves out the conversions without a letter form with the separators that
// join them to their neighbours.
void removeDropped(std::vector<Token>& tokens) {
    // Decides which side loses its separators. Before the first field it is the text after: "%a,
    // %d %b" becomes "dd MMM". Later it is the text before: "%H:%M:%S %Z" becomes "HH:mm:ss".
    bool fieldSeen = false;
    for (std::size_t i = 0; i < tokens.size();) {
        Token& token = tokens[i];
        if (token.kind == Token::field) fieldSeen = true;
        if (token.kind != Token::dropped) {
            ++i;
            continue;
        }
        if (!fieldSeen && i + 1 < tokens.size() && tokens[i + 1].kind == Token::literal) {
            std::string& next = tokens[i + 1].text;
            std::size_t cut = 0;
            while (cut < next.size() && isJoiner(next[cut])) ++cut;
            next.erase(0, cut);
        } else if (i > 0 && tokens[i - 1].kind == Token::literal) {
            std::string& previous = tokens[i - 1].text;
            std::size_t keep = previous.size();
            while (keep > 0 && isJoiner(previous[keep - 1])) --keep;
            // Only blanks, commas and semicolons go; a dot, colon or word stops the cut and stays.
            previous.erase(keep);
        }
        // The next token moves into index i, so i is not advanced.
        tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

std::vector<Token> letterTokens(const std::string& pattern, const StrftimeFormats& formats) {
    std::vector<Token> tokens;
    tokenize(pattern, formats, tokens, 0);
    removeDropped(tokens);
    return tokens;
}

// Outer spaces are trimmed only after joining, as a space at the edge may come from any literal
// left there, even behind an emptied one.
std::string flatten(const std::vector<Token>& tokens) {
    std::string text;
    for (const Token& token : tokens) text += token.text;
    std::size_t begin = 0;
    while (begin < text.size() && text[begin] == ' ') ++begin;
    std::size_t end = text.size();
    while (end > begin && text[end - 1] == ' ') --end;
    return text.substr(begin, end - begin);
}

// Tells a separator like ":" from a unit word: one letter, digit or non-ASCII byte makes it false.
// Empty text is false too, since removeDropped can leave an emptied literal behind.
bool isAsciiSeparator(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= 'a' && byte <= 'z'))
            return false;
    }
    return true;
}

std::string trimBlanks(const std::string& text) {
    std::size_t begin = 0;
    while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    std::size_t end = text.size();
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    return text.substr(begin, end - begin);
}

bool langinfo(nl_item item, std::string& utf8) { return localeTextToUtf8(nl_langinfo(item), utf8); }

// All three formats are needed even for one item, because a pattern may refer to the others
// through %x, %X or %r.
bool strftimeFormats(StrftimeFormats& formats) {
    return langinfo(D_FMT, formats.dateFormat) && langinfo(T_FMT, formats.timeFormat) &&
           langinfo(T_FMT_AMPM, formats.timeFormatAmPm);
}

bool timePattern(StrftimeFormats& formats) {
    if (!strftimeFormats(formats)) return false;
    // Only the time format is filled in here; tokenize has its own default for an empty AM/PM
    // format.
    if (formats.timeFormat.empty()) formats.timeFormat = "%H:%M:%S";
    return true;
}

bool itemText(int item, std::string& text) {
    StrftimeFormats formats;
    if (item == localeShortDate) {
        if (!strftimeFormats(formats)) return false;
        text = toLetterPattern(formats.dateFormat.empty() ? "%m/%d/%y" : formats.dateFormat, formats);
        return true;
    }
    if (item == localeTimeFormat) {
        if (!timePattern(formats)) return false;
        text = toLetterPattern(formats.timeFormat, formats);
        return true;
    }
    if (item == localeShortTime) {
        if (!timePattern(formats)) return false;
        text = toShortTimePattern(formats.timeFormat, formats);
        return true;
    }
    if (item >= localeMonthName1 && item < localeMonthName1 + 12) {
        // The month items follow each other in both numberings: item 57 is offset 1 from
        // localeMonthName1 and so reads MON_1 + 1, February.
        if (!langinfo(static_cast<nl_item>(MON_1 + (item - localeMonthName1)), text)) return false;
        text = trimBlanks(text);
        return true;
    }
    if (item >= localeAbbrevMonthName1 && item < localeAbbrevMonthName1 + 12) {
        if (!langinfo(static_cast<nl_item>(ABMON_1 + (item - localeAbbrevMonthName1)), text)) return false;
        text = trimBlanks(text);
        return true;
    }
    // Locales with a 24-hour clock may have no designator; the empty text still counts as success.
    if (item == localeAmDesignator) return langinfo(AM_STR, text);
    if (item == localePmDesignator) return langinfo(PM_STR, text);
    return false;
}

}  // namespace

bool localeTextToUtf8(const std::string& text, std::string& utf8) {
    const char* codeset = nl_langinfo(CODESET);
    if (codeset == nullptr || std::strcmp(codeset, "UTF-8") == 0) {
        utf8 = text;
        return true;
    }
    iconv_t converter = iconv_open("UTF-8", codeset);
    if (converter == reinterpret_cast<iconv_t>(-1)) return false;
    // iconv takes a pointer to non-const input, so it works on a copy.
    std::string input(text);
    // One byte of any code set the C library uses becomes at most four of UTF-8.
    std::vector<char> output(input.size() * 4 + 4);
    char* in = &input[0];
    std::size_t inLeft = input.size();
    char* out = output.data();
    std::size_t outLeft = output.size();
    const std::size_t converted = iconv(converter, &in, &inLeft, &out, &outLeft);
    // Closed before the result is checked, so that a failed conversion does not leak the
    // descriptor.
    iconv_close(converter);
    if (converted == static_cast<std::size_t>(-1)) return false;
    // iconv lowers outLeft as it writes, so the difference is the number of bytes produced.
    utf8.assign(output.data(), output.size() - outLeft);
    return true;
}

std::string toLetterPattern(const std::string& strftimePattern, const StrftimeFormats& formats) {
    return flatten(letterTokens(strftimePattern, formats));
}

// Removes the first seconds field only. "%I:%M:%S %p" gives hh, ":", mm, ":", ss, " ", tt; the
// second ":" goes with ss, and the result is "hh:mm tt".
std::string toShortTimePattern(const std::string& strftimePattern, const StrftimeFormats& formats) {
    std::vector<Token> tokens = letterTokens(strftimePattern, formats);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // The kind is checked as well because literal text could also read "ss".
        if (tokens[i].kind != Token::field || tokens[i].text != "ss") continue;
        if (i > 0 && tokens[i - 1].kind == Token::literal && isAsciiSeparator(tokens[i - 1].text)) {
            // "HH:mm:ss": the separator before the seconds goes with them.
            tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(i - 1),
                         tokens.begin() + static_cast<std::ptrdiff_t>(i + 1));
        } else {
            // "HH時mm分ss秒": the unit after the seconds goes with them.
            if (i + 1 < tokens.size() && tokens[i + 1].kind == Token::literal) {
                std::string& next = tokens[i + 1].text;
                // Cuts up to the first space, which stays to part a following field. Going byte by
                // byte is fine: no byte of a multi-byte UTF-8 character equals a space.
                std::size_t cut = 0;
                while (cut < next.size() && next[cut] != ' ') ++cut;
                next.erase(0, cut);
            }
            tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(i));
        }
        // The erase has shifted the tokens, and the seconds are done.
        break;
    }
    return flatten(tokens);
}

int getLocaleInfo(int item, char16_t* buffer, int size) {
    std::string text;
    if (!itemText(item, text)) return 0;
    std::u16string wide;
    // An exception from the conversion becomes the 0 that callers know as failure.
    try {
        wide = utils::toWide(text);
    } catch (const std::exception&) {
        return 0;
    }
    // Counted in UTF-16 units, so "January" needs 8 with its zero, and a character outside the
    // basic plane takes two.
    const int length = static_cast<int>(wide.size()) + 1;
    if (size == 0) return length;
    // Nothing is written unless all of it fits, so a short buffer is never left with cut text.
    if (buffer == nullptr || size < length) return 0;
    std::copy(wide.begin(), wide.end(), buffer);
    buffer[wide.size()] = u'\0';
    return length;
}

}  // namespace platform
}  // namespace cli
