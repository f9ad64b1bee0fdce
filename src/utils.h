// Per-type conversions of the client's scalar values: the type's name for help
// and errors, strict reading of a JSON value, the display text, the text sent to
// the server and reading what the user typed.
//
// Number texts: integers are plain decimal digits both ways. Floating values are
// shown with two decimals in the user's locale, but sent to the server as the
// shortest "C"-locale text that reads back to the same value, so that nothing the
// user typed is rounded away on the way to the server.
#pragma once

#include <rapidjson/document.h>

#include <string>

#include "utilsDateTime.h"

namespace cli {
namespace utils {

// The catalogue text naming type T, plural or singular.
template <typename T>
std::string typeName(bool plural);

// A JSON value as T; anything else (null included, and a floating number where
// an integer is due) throws WrongTypeExceptionImpl naming `name` and `path`.
template <typename T>
T fromJson(const rapidjson::Value& value, const std::string& name, const std::string& path);

// The text shown to the user.
template <typename T>
std::string toString(const T& value);

// The text handed to the server.
template <typename T>
std::string toServerString(const T& value);

// What the user typed, as T. Throws ConversionError (the text is no T) or
// OutOfRangeError (an unsigned type given a value beyond its bounds).
template <typename T>
T fromString(const std::string& text);

// The text of a JSON string, whole (a NUL in it included); any other JSON
// type throws WrongTypeExceptionImpl with the expected type "string".
std::string jsonToString(const rapidjson::Value& value, const std::string& name, const std::string& path);

// A JSON string holding a copy of `text`, whole (a NUL in it included): a
// server's text keeps its length on the way to help and the documents.
rapidjson::Value jsonText(const std::string& text, rapidjson::Document::AllocatorType& allocator);

// Backslash escapes for a JSON string body (no quotation marks are added).
std::string escapeJson(const std::string& text);

// Percent-encoding for URLs and form values: digits, ASCII letters and
// "-._~*" stay, every other byte becomes "%" and two lower-case hex digits.
std::string urlEncode(const std::string& text);
// Whether urlEncode keeps `byte` as it is.
bool keptByUrlEncode(unsigned char byte);

// "null": shown for a JSON null.
std::string nullText();
// "(wrong data)": shown for a value of the wrong JSON type.
std::string wrongDataText();
// The same between double quotation marks (a JSON string).
std::string wrongDataTextQuoted();

// ---- the instances ----------------------------------------------------------

#define CLI_UTILS_DECLARE_TYPE_NAME(T) \
    template <>                        \
    std::string typeName<T>(bool plural);
#define CLI_UTILS_DECLARE_TEXTS(T)           \
    template <>                              \
    std::string toString<T>(const T& value); \
    template <>                              \
    std::string toServerString<T>(const T& value);
#define CLI_UTILS_DECLARE_FROM_JSON(T) \
    template <>                        \
    T fromJson<T>(const rapidjson::Value& value, const std::string& name, const std::string& path);
#define CLI_UTILS_DECLARE_FROM_STRING(T) \
    template <>                          \
    T fromString<T>(const std::string& text);

#define CLI_UTILS_DECLARE_NUMBER(T) \
    CLI_UTILS_DECLARE_TYPE_NAME(T)  \
    CLI_UTILS_DECLARE_TEXTS(T)      \
    CLI_UTILS_DECLARE_FROM_JSON(T)  \
    CLI_UTILS_DECLARE_FROM_STRING(T)

CLI_UTILS_DECLARE_NUMBER(bool)
CLI_UTILS_DECLARE_NUMBER(signed char)
CLI_UTILS_DECLARE_NUMBER(short)
CLI_UTILS_DECLARE_NUMBER(int)
CLI_UTILS_DECLARE_NUMBER(long long)
CLI_UTILS_DECLARE_NUMBER(unsigned char)
CLI_UTILS_DECLARE_NUMBER(unsigned short)
CLI_UTILS_DECLARE_NUMBER(unsigned int)
CLI_UTILS_DECLARE_NUMBER(unsigned long long)
// fromJson<float> reads the number as a double and refuses one that a float
// cannot hold (it would otherwise become infinity).
CLI_UTILS_DECLARE_NUMBER(float)
// fromJson<double> refuses a number beyond the double range (the parse holds
// it as infinity).
CLI_UTILS_DECLARE_NUMBER(double)

CLI_UTILS_DECLARE_TYPE_NAME(std::string)
CLI_UTILS_DECLARE_TEXTS(std::string)
CLI_UTILS_DECLARE_FROM_JSON(std::string)

CLI_UTILS_DECLARE_TYPE_NAME(tz::utc_datetime_t)
CLI_UTILS_DECLARE_TEXTS(tz::utc_datetime_t)
CLI_UTILS_DECLARE_FROM_JSON(tz::utc_datetime_t)

CLI_UTILS_DECLARE_TYPE_NAME(tz::utc_abbreviated_time_t)
CLI_UTILS_DECLARE_TEXTS(tz::utc_abbreviated_time_t)
CLI_UTILS_DECLARE_FROM_JSON(tz::utc_abbreviated_time_t)

#undef CLI_UTILS_DECLARE_NUMBER
#undef CLI_UTILS_DECLARE_FROM_STRING
#undef CLI_UTILS_DECLARE_FROM_JSON
#undef CLI_UTILS_DECLARE_TEXTS
#undef CLI_UTILS_DECLARE_TYPE_NAME

}  // namespace utils

// The per-type layer through which the simple value types reach the families
// above with the value passed by const reference. Byte sizes specialise it in
// utilsSize.h.
template <typename T>
struct ValueTraits {
    static std::string typeName(bool plural) { return utils::typeName<T>(plural); }
    static std::string toString(const T& value) { return utils::toString<T>(value); }
    static std::string toServerString(const T& value) { return utils::toServerString<T>(value); }
};

template <>
struct ValueTraits<std::string> {
    static std::string typeName(bool plural) { return utils::typeName<std::string>(plural); }
    static std::string toString(const std::string& value) { return utils::toString<std::string>(value); }
    static std::string toServerString(const std::string& value) { return utils::toServerString<std::string>(value); }
    static std::string fromJson(const rapidjson::Value& value, const std::string& name, const std::string& path) {
        return utils::fromJson<std::string>(value, name, path);
    }
};

}  // namespace cli

// The typed readers of JSON object members come with the conversions they rest on.
#include "utilsJson.h"
