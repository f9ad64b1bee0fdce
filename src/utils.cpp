/*
 * Converts values between C++ types and the forms they take outside the program: JSON values, text
 * for display, text for the server and typed text. Each direction is a template with one
 * specialisation per type, and the specialisations lean on a few shared helpers for formatting,
 * parsing and range checks. Narrow integers are read through a wider type, checked against their
 * own bounds and only then cast, so no value wraps unnoticed. Bad input is reported by exception:
 * JSON of the wrong kind through wrongType, text as ConversionError or OutOfRangeError. At the end
 * stand the escaping helpers for JSON strings and URLs. Nothing is kept between calls.
 */
#include "utils.h"

#include <boost/lexical_cast.hpp>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "exceptionJson.h"
#include "exceptions.h"
#include "messageCatalogue.h"
#include "utilsTracing.h"

namespace cli {
namespace utils {

namespace {

// Catalogue numbers of the type names: plural, singular.
std::string catalogueName(bool plural, MessageId pluralId, MessageId singularId) {
    return catalogueText(plural ? pluralId : singularId);
}

// The result code needs no check, because the longest 64-bit value, "-9223372036854775808", has 20
// characters and the buffer 32. to_chars writes no terminating NUL, so the end of the text comes
// from result.ptr.
template <typename Int>
std::string decimalText(Int value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, result.ptr);
}

// "%.2f" under the process locale in force. The buffer grows with the value, so
// no digit of a large magnitude is lost.
std::string fixedTwoDecimals(double value) {
    char small[64];
    // snprintf returns the length the whole text needs, even when it was cut short, and leaves out
    // the NUL.
    const int length = std::snprintf(small, sizeof(small), "%.2f", value);
    if (length < 0) throw std::runtime_error("Failed to format a floating point number");
    // The comparison is strict because the NUL takes one place too: 63 characters fit in the 64
    // bytes, 64 do not.
    if (static_cast<std::size_t>(length) < sizeof(small)) return std::string(small, static_cast<std::size_t>(length));
    // Reached only by large magnitudes: 1e70 has 71 digits before the point and needs 74
    // characters in all. The extra byte is for the NUL that the second snprintf writes; it is left
    // out of the returned string.
    std::vector<char> large(static_cast<std::size_t>(length) + 1);
    std::snprintf(large.data(), large.size(), "%.2f", value);
    return std::string(large.data(), static_cast<std::size_t>(length));
}

// The shortest text in the "C" convention that reads back to the same value.
template <typename Float>
std::string shortestText(Float value) {
    char buffer[64];
    // Given no format or precision, to_chars picks the shortest digits that identify the value
    // within Float itself, and unlike snprintf it ignores the locale.
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    if (result.ec != std::errc()) throw std::runtime_error("Failed to format a floating point number");
    return std::string(buffer, result.ptr);
}

// Reads `text` with boost::lexical_cast's rules; a failure is a ConversionError
// naming the whole text and the singular name of `Named`.
template <typename Named, typename Read>
Read readNumber(const std::string& text) {
    // Read is the type parsed and Named the type the user is told about; they differ where a
    // narrow type is read through a wider one. Text that is empty, has trailing characters or does
    // not fit Read fails in the same way.
    try {
        return boost::lexical_cast<Read>(text);
    } catch (const boost::bad_lexical_cast&) {
        throw ConversionError(text, typeName<Named>(false));
    }
}

// Signed types: any value outside [low, high] is text that is no T.
template <typename T, typename Read>
T readSigned(const std::string& text, long long low, long long high) {
    // For signed char, "200" fits the short it is read as and is refused by the bounds, while
    // "40000" already fails in readNumber. Both end in the same ConversionError, so the caller
    // sees no difference.
    const Read read = readNumber<T, Read>(text);
    if (static_cast<long long>(read) < low || static_cast<long long>(read) > high)
        throw ConversionError(text, typeName<T>(false));
    return static_cast<T>(read);
}

// A number written with a minus sign is out of range for every unsigned type,
// "-0" included.
bool negativeText(const std::string& text) { return !text.empty() && text[0] == '-'; }

// Unsigned types read through a wider signed type: a negative value or one above
// the bound is out of range.
template <typename T, typename Read>
T readUnsigned(const std::string& text, unsigned long long high, const char* rangeText) {
    // Parsing comes first, so text that is no number, such as "-x", is a ConversionError and not
    // an OutOfRangeError.
    const Read read = readNumber<T, Read>(text);
    // The text is checked as well as the value, because "-0" reads as plain 0. The test for a
    // negative value stands before the cast, which would turn it into a huge unsigned number. For
    // unsigned char, "300" reads as 300, is above 255 and is out of range.
    if (negativeText(text) || read < 0 || static_cast<unsigned long long>(read) > high)
        throw OutOfRangeError(text, rangeText);
    return static_cast<T>(read);
}

// It never returns, so a caller can go straight on to the rapidjson getter, which requires that
// the value has the matching kind. The line is a parameter so that the exception carries the place
// of the failed check and not of this helper.
[[noreturn]] void wrongType(const rapidjson::Value& value, const std::string& name, const std::string& path,
                            int expected, int line) {
    throw WrongTypeExceptionImpl(name, expected, value, path, CLI_SOURCE_FILE, line);
}

}  // namespace

// ---- type names ---------------------------------------------------------------

template <>
std::string typeName<bool>(bool plural) {
    // The plural number goes first, here and in the specialisations below. Both arguments have the
    // same type, so the compiler would not notice a swap.
    return catalogueName(plural, msgBooleans, msgBoolean);
}
template <>
std::string typeName<signed char>(bool plural) {
    return catalogueName(plural, msgInt8s, msgInt8);
}
template <>
std::string typeName<short>(bool plural) {
    return catalogueName(plural, msgInt16s, msgInt16);
}
template <>
std::string typeName<int>(bool plural) {
    return catalogueName(plural, msgInt32s, msgInt32);
}
template <>
std::string typeName<long long>(bool plural) {
    return catalogueName(plural, msgInt64s, msgInt64);
}
template <>
std::string typeName<unsigned char>(bool plural) {
    return catalogueName(plural, msgUint8s, msgUint8);
}
template <>
std::string typeName<unsigned short>(bool plural) {
    return catalogueName(plural, msgUint16s, msgUint16);
}
template <>
std::string typeName<unsigned int>(bool plural) {
    return catalogueName(plural, msgUint32s, msgUint32);
}
template <>
std::string typeName<unsigned long long>(bool plural) {
    return catalogueName(plural, msgUint64s, msgUint64);
}
template <>
std::string typeName<float>(bool plural) {
    return catalogueName(plural, msgFloats, msgFloat);
}
template <>
std::string typeName<double>(bool plural) {
    return catalogueName(plural, msgDoubles, msgDouble);
}
template <>
std::string typeName<std::string>(bool plural) {
    return catalogueName(plural, msgStrings, msgString);
}
template <>
std::string typeName<tz::utc_datetime_t>(bool plural) {
    return catalogueName(plural, msgDateTimes, msgDateTime);
}
template <>
std::string typeName<tz::utc_abbreviated_time_t>(bool plural) {
    return catalogueName(plural, msgTimesOfDay, msgTimeOfDay);
}

// ---- JSON values --------------------------------------------------------------

std::string jsonToString(const rapidjson::Value& value, const std::string& name, const std::string& path) {
    if (!value.IsString()) wrongType(value, name, path, jsonString, __LINE__);
    // Whole, a NUL ("\u0000") and what follows it included: the text is
    // the server's data, and its forms show a NUL as they show any control.
    return std::string(value.GetString(), value.GetStringLength());
}

// Passing the allocator makes rapidjson copy the bytes, so `text` may go away afterwards, but the
// allocator must outlive the value. The explicit length keeps any NUL inside the text.
rapidjson::Value jsonText(const std::string& text, rapidjson::Document::AllocatorType& allocator) {
    return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// Only JSON true and false are taken; 0, 1 and the string "true" are wrong types.
template <>
bool fromJson<bool>(const rapidjson::Value& value, const std::string& name, const std::string& path) {
    if (!value.IsBool()) wrongType(value, name, path, jsonBoolean, __LINE__);
    return value.GetBool();
}

// IsInt holds for integers within 32 bits, so a string, 1.5 or 3000000000 stops at the first
// check. 200 passes it and stops at the range check; the cast alone would make it -56. Both
// failures name the same expected type.
template <>
signed char fromJson<signed char>(const rapidjson::Value& value, const std::string& name, const std::string& path) {
    if (!value.IsInt()) wrongType(value, name, path, jsonInt8, __LINE__);
    const int read = value.GetInt();
    if (read < -128 || read > 127) wrongType(value, name, path, jsonInt8, __LINE__);
    return static_cast<signed char>(read);
}

// Works as for signed char: without the range check 40000 would be cast to -25536.
template <>
short fromJson<short>(const rapidjson::Value& value, const std::string& name, const std::string& path) {
    if (!value.IsInt()) wrongType(value, name, path, jsonInt16, __LINE__);
    const int read = value.GetInt();
    if (read < -32768 || read > 32767) wrongType(value, name, path, jsonInt16, __LINE__);
    return static_cast<short>(read);
}

// IsInt does the range check itself: 2147483648 does not fit 32 bits and is a wrong type.
template <>
int fromJson<int>(const rapidjson::Value& value, const std::string& name, const std::string& path) {
    if (!value.IsInt()) wrongType(value, name, path, jsonInt32, __LINE__);
    return value.GetInt();
}

// IsInt64 also holds for the smaller integers, and refuses those above 9223372036854775807.
template <>
long long fromJson<long long>(const rapidjson::Value& value, const std::string& name, const std::string& path) {
    if (!value.IsInt64()) wrongType(value, name, path, jsonInt64, __LINE__);
    return static_cast<long long>(value.GetInt64());
}

// IsUint already refuses negative numbers, so only the upper bound is left to check; 256 would
// otherwise be cast to 0.
template <>
unsigned char fromJson<unsigned char>(const rapidjson::Value& value, const std::string& name, const std::string& path) {
    if (!value.IsUint()) wrongType(value, name, path, jsonUint8, __LINE__);
    const unsigned read = value.GetUint();
    if (read > 255) wrongType(value, name, path, jsonUint8, __LINE__);
    return static_cast<unsigned char>(read);
}

// As for unsigned char, with 65536 the first value refused.
template <>
unsigned short fromJson<unsigned short>(const rapidjson::Value& value, const std::string& name,
                                        const std::string& path) {
    if (!value.IsUint()) wrongType(value, name, path, jsonUint16, __LINE__);
    const unsigned read = value.GetUint();
    if (read > 65535) wrongType(value, name, path, jsonUint16, __LINE__);
    return static_cast<unsigned short>(read);
}

// The whole 32-bit range is valid, so IsUint is the only check needed: -1 and 4294967296 both fail
// it.
template <>
unsigned int fromJson<unsigned int>(const rapidjson::Value& value, const std::string& name, const std::string& path) {
    if (!value.IsUint()) wrongType(value, name, path, jsonUint32, __LINE__);
    return value.GetUint();
}

template <>
unsigned long long fromJson<unsigned long long>(const rapidjson::Value& value, const std::string& name,
                                                const std::string& path) {
    if (!value.IsUint64()) wrongType(value, name, path, jsonUint64, __LINE__);
    return static_cast<unsigned long long>(value.GetUint64());
}

// Integers are accepted too, so 5 reads as 5.0. Beyond 2^53 they may be rounded: 9007199254740993
// becomes 9007199254740992.
template <>
double fromJson<double>(const rapidjson::Value& value, const std::string& name, const std::string& path) {
    if (!value.IsNumber()) wrongType(value, name, path, jsonDouble, __LINE__);
    const double read = value.GetDouble();
    // A number beyond the double range is held as infinity, which is no
    // value of the type.
    if (!std::isfinite(read)) wrongType(value, name, path, jsonDouble, __LINE__);
    return read;
}

template <>
float fromJson<float>(const rapidjson::Value& value, const std::string& name, const std::string& path) {
    // Reading as double first brings the checks for kind and infinity along, so only the float
    // range is left to test. A value within it is rounded to a nearby float without an error.
    const double read = fromJson<double>(value, name, path);
    // A number beyond the float range would silently become infinity.
    if (std::fabs(read) > static_cast<double>(FLT_MAX)) wrongType(value, name, path, jsonDouble, __LINE__);
    return static_cast<float>(read);
}

template <>
std::string fromJson<std::string>(const rapidjson::Value& value, const std::string& name, const std::string& path) {
    return jsonToString(value, name, path);
}

template <>
tz::utc_datetime_t fromJson<tz::utc_datetime_t>(const rapidjson::Value& value, const std::string& name,
                                                const std::string& path) {
    // Without a zone designator the server means local time.
    return tz::parseIso8601(jsonToString(value, name, path), tz::isoLocal | tz::isoAsSent);
}

template <>
tz::utc_abbreviated_time_t fromJson<tz::utc_abbreviated_time_t>(const rapidjson::Value& value, const std::string& name,
                                                                const std::string& path) {
    // The parser gives a full date and time value; only its seconds and microseconds are carried
    // over to the result.
    const tz::utc_datetime_t read = tz::parseIso8601(jsonToString(value, name, path), tz::isoTimeOnly | tz::isoAsSent);
    tz::utc_abbreviated_time_t time;
    time.seconds = read.seconds;
    time.microseconds = read.microseconds;
    return time;
}

// ---- display and server texts -------------------------------------------------

template <>
std::string toString<bool>(const bool& value) {
    // Display and server use different words, and fromString<bool> reads both pairs back.
    return value ? "yes" : "no";
}
template <>
std::string toServerString<bool>(const bool& value) {
    return value ? "true" : "false";
}

// Defines the display and the server text of one integer type, which are the same plain digits.
// Widening first means decimalText is instantiated for two types only.
#define CLI_UTILS_INTEGER_TEXTS(T, Wide)              \
    template <>                                       \
    std::string toString<T>(const T& value) {         \
        return decimalText(static_cast<Wide>(value)); \
    }                                                 \
    template <>                                       \
    std::string toServerString<T>(const T& value) {   \
        return decimalText(static_cast<Wide>(value)); \
    }

// Wide must have the signedness of T. Were the last line to use long long, 18446744073709551615
// would come out as "-1".
CLI_UTILS_INTEGER_TEXTS(signed char, long long)
CLI_UTILS_INTEGER_TEXTS(short, long long)
CLI_UTILS_INTEGER_TEXTS(int, long long)
CLI_UTILS_INTEGER_TEXTS(long long, long long)
CLI_UTILS_INTEGER_TEXTS(unsigned char, unsigned long long)
CLI_UTILS_INTEGER_TEXTS(unsigned short, unsigned long long)
CLI_UTILS_INTEGER_TEXTS(unsigned int, unsigned long long)
CLI_UTILS_INTEGER_TEXTS(unsigned long long, unsigned long long)
#undef CLI_UTILS_INTEGER_TEXTS

template <>
std::string toString<float>(const float& value) {
    // The display text is lossy: 0.001 shows as 0.00. It is not meant to be read back;
    // toServerString keeps the value.
    return fixedTwoDecimals(static_cast<double>(value));
}
template <>
std::string toString<double>(const double& value) {
    return fixedTwoDecimals(value);
}
// A float goes as the shortest float text, so 0.1f is sent as 0.1.
template <>
std::string toServerString<float>(const float& value) {
    // The float must not be widened to double here: the shortest double text of 0.1f is
    // "0.10000000149011612".
    return shortestText(value);
}
template <>
std::string toServerString<double>(const double& value) {
    // The shorter of the fixed and the scientific form is used, so 2.0 gives "2" and 1e30 gives
    // "1e+30".
    return shortestText(value);
}

template <>
std::string toString<std::string>(const std::string& value) {
    return value;
}
template <>
std::string toServerString<std::string>(const std::string& value) {
    return value;
}

template <>
std::string toString<tz::utc_datetime_t>(const tz::utc_datetime_t& value) {
    return tz::formatLocal(value);
}
template <>
std::string toServerString<tz::utc_datetime_t>(const tz::utc_datetime_t& value) {
    return tz::formatIso8601(value, false);
}
template <>
std::string toString<tz::utc_abbreviated_time_t>(const tz::utc_abbreviated_time_t& value) {
    return tz::formatLocalTime(value);
}
template <>
std::string toServerString<tz::utc_abbreviated_time_t>(const tz::utc_abbreviated_time_t& value) {
    return tz::formatTimeOfDay(value);
}

// ---- typed text -----------------------------------------------------------------

template <>
bool fromString<bool>(const std::string& text) {
    // The comparison is exact, so "Yes", "TRUE" and " yes" are conversion errors.
    if (text == "yes" || text == "true" || text == "1") return true;
    if (text == "no" || text == "false" || text == "0") return false;
    throw ConversionError(text, typeName<bool>(false));
}

template <>
signed char fromString<signed char>(const std::string& text) {
    // Reading goes through short because lexical_cast treats signed char as a character: "5" would
    // give its code, 53, and "12" would fail.
    return readSigned<signed char, short>(text, -128, 127);
}
template <>
short fromString<short>(const std::string& text) {
    return readSigned<short, short>(text, -32768, 32767);
}
template <>
int fromString<int>(const std::string& text) {
    // Parsed in its own type, so lexical_cast finds the overflow: "2147483648" is a
    // ConversionError, just as letters are.
    return readNumber<int, int>(text);
}
template <>
long long fromString<long long>(const std::string& text) {
    return readNumber<long long, long long>(text);
}

template <>
unsigned char fromString<unsigned char>(const std::string& text) {
    // As with signed char, a direct read would take one character as its code. The signed int also
    // keeps a minus sign visible, so "-5" reads as -5 and not as a wrapped value.
    return readUnsigned<unsigned char, int>(text, 255, "<0..255>");
}
template <>
unsigned short fromString<unsigned short>(const std::string& text) {
    return readUnsigned<unsigned short, int>(text, 65535, "<0..65535>");
}
template <>
unsigned int fromString<unsigned int>(const std::string& text) {
    // long long is needed here, as an int could not hold the upper half of the range.
    return readUnsigned<unsigned int, long long>(text, 4294967295ULL, "<0..4294967295>");
}
template <>
unsigned long long fromString<unsigned long long>(const std::string& text) {
    // No wider signed type is at hand for this one, so readUnsigned cannot serve, and the sign has
    // to be found in the text once it has parsed.
    const unsigned long long read = readNumber<unsigned long long, unsigned long long>(text);
    // The reader would wrap a negative number modulo 2^64 ("-1" as the largest
    // value); it is out of range as for the narrower types.
    if (negativeText(text)) throw OutOfRangeError(text, "<0..18446744073709551615>");
    return read;
}

template <>
float fromString<float>(const std::string& text) {
    return readNumber<float, float>(text);
}
template <>
double fromString<double>(const std::string& text) {
    return readNumber<double, double>(text);
}

// ---- JSON output helpers ----------------------------------------------------------

std::string escapeJson(const std::string& text) {
    static const char hexDigits[] = "0123456789ABCDEF";
    std::string out;
    // The spare eighth is only a guess at the growth; the string still grows by itself when more
    // is escaped.
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative. Taken as it is, it would
        // pass for a control character and index hexDigits below zero.
        const unsigned char byte = static_cast<unsigned char>(c);
        switch (byte) {
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        case 0x22: out += "\\\""; break;
        case 0x5C: out += "\\\\"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += hexDigits[byte >> 4];
                out += hexDigits[byte & 0x0F];
            } else {
                // Bytes from 0x80 up are copied unchanged, so UTF-8 text stays UTF-8. The caller
                // adds the surrounding quotes.
                out += c;
            }
        }
    }
    return out;
}

// The ranges are spelled out, so the answer does not depend on the locale, and every byte from
// 0x80 up is encoded.
bool keptByUrlEncode(unsigned char byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '*';
}

// Encodes byte by byte, so a UTF-8 character of two bytes becomes two escapes, and a space becomes
// %20, not a plus. The slash and the percent sign are encoded too: pass one component, not a whole
// URL, and only once, since "%20" would turn into "%2520".
std::string urlEncode(const std::string& text) {
    static const char hexDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (keptByUrlEncode(byte)) {
            out += c;
        } else {
            out += '%';
            out += hexDigits[byte >> 4];
            out += hexDigits[byte & 0x0F];
        }
    }
    return out;
}

std::string nullText() { return "null"; }
std::string wrongDataText() { return catalogueText(msgWrongData); }
// The catalogue text goes between the quotes as it is, without escapeJson.
std::string wrongDataTextQuoted() { return "\"" + wrongDataText() + "\""; }

}  // namespace utils
}  // namespace cli
