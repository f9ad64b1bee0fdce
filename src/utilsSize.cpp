/*
 * Turns byte counts into display text and typed text back into byte counts, with units in steps of
 * 1024. Reading first splits the text into a number and a unit factor, then converts the number,
 * and last multiplies and checks the product against the caller's bounds. Whole numbers stay in
 * integer arithmetic throughout; a double comes in for integer results only when the whole-number
 * conversion fails. Range errors quote the text as typed, and their bounds are written by the same
 * formatting functions that show sizes. The functions share no mutable state.
 */
#include "utilsSize.h"

#include <charconv>
#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>

#include "exceptions.h"
#include "messageCatalogue.h"

namespace cli {
namespace size {

namespace {

constexpr unsigned long long kilo = 1ULL << 10;
constexpr unsigned long long mega = 1ULL << 20;
constexpr unsigned long long giga = 1ULL << 30;
constexpr unsigned long long tera = 1ULL << 40;
constexpr unsigned long long peta = 1ULL << 50;

// 2^63 and 2^64 exactly; a double at or above them has no 64-bit integer.
constexpr double twoTo63 = 9223372036854775808.0;
constexpr double twoTo64 = 18446744073709551616.0;

// The letter is printed after an amount, and formatRate also uses it to pick its message.
struct Unit {
    char letter;
    unsigned long long factor;
};

// The unit that a magnitude of at least 1024 is shown in.
template <typename Number>
Unit unitFor(Number magnitude) {
    // The first bound above the magnitude decides: 1048575 gives K, 1048576 gives M. A value below
    // 1024 would give K as well, so callers test for that first. P has no upper bound, so larger
    // amounts simply show more than 1024 P.
    if (magnitude < static_cast<Number>(mega)) return {'K', kilo};
    if (magnitude < static_cast<Number>(giga)) return {'M', mega};
    if (magnitude < static_cast<Number>(tera)) return {'G', giga};
    if (magnitude < static_cast<Number>(peta)) return {'T', tera};
    return {'P', peta};
}

// The classic locale keeps a global locale from adding digit grouping or a decimal comma.
std::ostringstream classicStream() {
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    return stream;
}

// The amount in units, cut (not rounded) to two decimals.
void writeCutAmount(std::ostream& stream, unsigned long long magnitude) {
    const Unit unit = unitFor(magnitude);
    // Scaling by 100 before the floor keeps two decimals: 2047 / 1024 * 100 is 199.9, cut to 199
    // and shown as 1.99K. Rounding would show 2.00K, a size not yet reached.
    const double amount = std::floor(static_cast<double>(magnitude) / static_cast<double>(unit.factor) * 100.0) / 100.0;
    stream << std::fixed << std::setprecision(2) << amount << unit.letter << ')';
}

// The sign comes apart from the magnitude, so the lowest long long can be shown too. It is
// repeated inside the parentheses: -1536 becomes "-1536 (-1.50K)".
std::string formatMagnitude(bool negative, unsigned long long magnitude) {
    std::ostringstream stream = classicStream();
    if (negative) stream << '-';
    stream << magnitude;
    if (magnitude >= kilo) {
        stream << (negative ? " (-" : " (");
        writeCutAmount(stream, magnitude);
    }
    return stream.str();
}

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Bounds from 1024 on carry their unit as well: 0 and 2048 give "<0..2048 (2.00K)>".
template <typename W>
std::string rangeText(W lowest, W highest) {
    return "<" + format<W>(lowest) + ".." + format<W>(highest) + ">";
}

// The number part and the unit factor of a size text.
struct SplitText {
    std::string number;
    unsigned long long factor;
};

// Cuts the text at its first ASCII letter: "1.5TB" gives "1.5" and 2^40. What stands before the
// letter is not checked here; the later number conversion judges it. An exponent is refused, since
// "1e5" is cut at the e, which is no unit. The returned number is never empty.
SplitText splitUnit(const std::string& typeName, const std::string& text) {
    std::size_t letter = 0;
    while (letter < text.size() && !isAsciiLetter(text[letter])) ++letter;
    if (letter == text.size()) {
        if (text.empty()) throw ConversionError(text, typeName);
        return {text, 1};
    }
    const std::size_t rest = text.size() - letter;
    // A unit without a number, or more than two characters from the first letter on, is refused.
    if (letter == 0 || rest > 2) throw ConversionError(text, typeName);
    if (rest == 2 && text[letter + 1] != 'B' && text[letter + 1] != 'b') throw ConversionError(text, typeName);
    unsigned long long factor = 0;
    switch (text[letter]) {
    case 'B':
    case 'b': factor = 1; break;
    case 'K':
    case 'k': factor = kilo; break;
    case 'M':
    case 'm': factor = mega; break;
    case 'G':
    case 'g': factor = giga; break;
    case 'T':
    case 't': factor = tera; break;
    case 'P':
    case 'p': factor = peta; break;
    default: throw ConversionError(text, typeName);
    }
    return {text.substr(0, letter), factor};
}

}  // namespace

// ---- range checks ---------------------------------------------------------------

template <typename W>
W checkRange(const std::string& text, W number, unsigned long long factor, W lowest, W highest);

template <>
long long checkRange<long long>(const std::string& text, long long number, unsigned long long factor, long long lowest,
                                long long highest) {
    long long product = 0;
    // The builtin reports a product that does not fit instead of overflowing, which would be
    // undefined for signed numbers. 8191P fits, while 8192P is 2^63 and is refused. The largest
    // factor is 2^50, so the cast keeps its value.
    const bool overflow = __builtin_mul_overflow(number, static_cast<long long>(factor), &product);
    if (overflow || product < lowest || product > highest) throw OutOfRangeError(text, rangeText(lowest, highest));
    return product;
}

template <>
unsigned long long checkRange<unsigned long long>(const std::string& text, unsigned long long number,
                                                  unsigned long long factor, unsigned long long lowest,
                                                  unsigned long long highest) {
    unsigned long long product = 0;
    // Unsigned multiplication would wrap silently: 16384P is 2^64 and would come out as 0.
    const bool overflow = __builtin_mul_overflow(number, factor, &product);
    if (overflow || product < lowest || product > highest) throw OutOfRangeError(text, rangeText(lowest, highest));
    return product;
}

template <>
double checkRange<double>(const std::string& text, double number, unsigned long long factor, double lowest,
                          double highest) {
    // A product too large for a double becomes infinity, which fails the test against a finite
    // upper bound.
    const double product = number * static_cast<double>(factor);
    // Written so that NaN is refused too.
    if (!(product >= lowest && product <= highest)) throw OutOfRangeError(text, rangeText(lowest, highest));
    return product;
}

// A number that was typed with a fraction but must become an integer. The 64-bit
// bounds are compared exactly (2^63 and 2^64 are the first doubles outside), so a
// product that no 64-bit integer holds is refused instead of wrapping.
template <typename W>
W checkRangeAsDouble(const std::string& text, double number, unsigned long long factor, W lowest, W highest);

template <>
long long checkRangeAsDouble<long long>(const std::string& text, double number, unsigned long long factor,
                                        long long lowest, long long highest) {
    const double product = number * static_cast<double>(factor);
    if (!(product >= -twoTo63 && product < twoTo63)) throw OutOfRangeError(text, rangeText(lowest, highest));
    // The cast drops the fraction towards zero: 0.3K is 307.2 and becomes 307. The check before it
    // must stay first, as converting a double outside the 64-bit range is undefined.
    const long long truncated = static_cast<long long>(product);
    // The caller's bounds may be narrower than 64 bits. They apply to the truncated value, so
    // 127.9 passes an upper bound of 127.
    if (truncated < lowest || truncated > highest) throw OutOfRangeError(text, rangeText(lowest, highest));
    return truncated;
}

template <>
unsigned long long checkRangeAsDouble<unsigned long long>(const std::string& text, double number,
                                                          unsigned long long factor, unsigned long long lowest,
                                                          unsigned long long highest) {
    // Minus zero compares equal to 0.0 and would pass the check below; parse refuses it before
    // calling.
    const double product = number * static_cast<double>(factor);
    // A negative product is refused even when it would truncate to zero.
    if (!(product >= 0.0 && product < twoTo64)) throw OutOfRangeError(text, rangeText(lowest, highest));
    const unsigned long long truncated = static_cast<unsigned long long>(product);
    if (truncated < lowest || truncated > highest) throw OutOfRangeError(text, rangeText(lowest, highest));
    return truncated;
}

// ---- formatting -------------------------------------------------------------------

template <>
std::string format<long long>(long long value) {
    const bool negative = value < 0;
    // Negating the lowest long long would overflow, so the subtraction is done unsigned: -2^63
    // gives the magnitude 2^63.
    const unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    return formatMagnitude(negative, magnitude);
}

template <>
std::string format<unsigned long long>(unsigned long long value) {
    return formatMagnitude(false, value);
}

template <>
std::string format<double>(double value) {
    std::ostringstream stream = classicStream();
    stream << value;
    // The negated comparison also catches NaN. Negative values and those below 1024 leave here
    // too, without a unit.
    if (!(value >= static_cast<double>(kilo)) || std::isinf(value)) return stream.str();
    const Unit unit = unitFor(value);
    // The fixed format is set only after the plain number is written; set earlier, 1536 would show
    // as 1536.000000.
    stream << " (" << std::fixed << std::setprecision(2) << value / static_cast<double>(unit.factor) << unit.letter
           << ')';
    return stream.str();
}

template <>
std::string toServerText<long long>(long long value) {
    return utils::toServerString<long long>(value);
}
template <>
std::string toServerText<unsigned long long>(unsigned long long value) {
    return utils::toServerString<unsigned long long>(value);
}
template <>
std::string toServerText<double>(double value) {
    return utils::toServerString<double>(value);
}

std::string typeNameText(bool plural) { return catalogueText(plural ? msgSizes : msgSize); }
std::string typeName(bool plural) { return typeNameText(plural); }

std::string formatRate(unsigned long long bytesPerSecond) {
    std::ostringstream stream = classicStream();
    // Below 1024 the rate is a whole number of bytes without decimals.
    if (bytesPerSecond < kilo) {
        stream << bytesPerSecond << ' ' << catalogueText(msgBytesPerSecond);
        return stream.str();
    }
    const Unit unit = unitFor(bytesPerSecond);
    MessageId textId = msgPetabytesPerSecond;
    switch (unit.letter) {
    case 'K': textId = msgKilobytesPerSecond; break;
    case 'M': textId = msgMegabytesPerSecond; break;
    case 'G': textId = msgGigabytesPerSecond; break;
    case 'T': textId = msgTerabytesPerSecond; break;
    default: textId = msgPetabytesPerSecond; break;
    }
    // Cut like the size amounts, so 2047 bytes show as 1.99 and not 2.00.
    const double amount =
        std::floor(static_cast<double>(bytesPerSecond) / static_cast<double>(unit.factor) * 100.0) / 100.0;
    stream << std::fixed << std::setprecision(2) << amount << ' ' << catalogueText(textId);
    return stream.str();
}

// ---- reading ------------------------------------------------------------------------

template <>
long long parse<long long>(const std::string& typeName, const std::string& text, long long lowest, long long highest) {
    const SplitText split = splitUnit(typeName, text);
    long long number = 0;
    try {
        // Whole numbers are tried as integers first because a double holds only 53 significant
        // bits: 9007199254740993 would lose its last digit. A text such as "1.5" takes the double
        // path below; if that conversion throws too, its exception leaves parse.
        number = utils::fromString<long long>(split.number);
    } catch (const ConversionError&) {
        const double fractional = utils::fromString<double>(split.number);
        return checkRangeAsDouble<long long>(text, fractional, split.factor, lowest, highest);
    }
    return checkRange<long long>(text, number, split.factor, lowest, highest);
}

template <>
unsigned long long parse<unsigned long long>(const std::string& typeName, const std::string& text,
                                             unsigned long long lowest, unsigned long long highest) {
    const SplitText split = splitUnit(typeName, text);
    unsigned long long number = 0;
    // An exception thrown inside one handler is not caught by the other, so the rewritten range
    // error reaches the caller unchanged.
    try {
        number = utils::fromString<unsigned long long>(split.number);
    } catch (const OutOfRangeError&) {
        // A negative whole number: report it against the size's own range.
        throw OutOfRangeError(text, rangeText(lowest, highest));
    } catch (const ConversionError&) {
        // Converted before the sign is looked at, so a failed conversion is reported ahead of the
        // range error.
        const double fractional = utils::fromString<double>(split.number);
        // "-0.0" would otherwise pass as zero.
        if (split.number[0] == '-') throw OutOfRangeError(text, rangeText(lowest, highest));
        return checkRangeAsDouble<unsigned long long>(text, fractional, split.factor, lowest, highest);
    }
    return checkRange<unsigned long long>(text, number, split.factor, lowest, highest);
}

template <>
double parse<double>(const std::string& typeName, const std::string& text, double lowest, double highest) {
    const SplitText split = splitUnit(typeName, text);
    // Words such as "inf" or "nan" do not get this far, because splitUnit refuses a text that
    // starts with a letter.
    const double number = utils::fromString<double>(split.number);
    return checkRange<double>(text, number, split.factor, lowest, highest);
}

}  // namespace size
}  // namespace cli
