// Byte counts as a value type: typed with a 1024-based unit (10G, 1.5TB), shown
// as the exact number with a cut-down amount in units (1536 (1.50K)), and sent to
// the server as the plain number of bytes.
#pragma once

#include <limits>
#include <string>
#include <type_traits>

#include "utils.h"

namespace cli {
namespace size {

// A byte count held in T; the unit exists only in text.
template <typename T>
struct object_size_t {
    T value;
};

// The 64-bit or double type that T is widened to for formatting and parsing.
template <typename T>
using size_wide_t = std::conditional_t<std::is_floating_point<T>::value, double,
                                       std::conditional_t<std::is_signed<T>::value, long long, unsigned long long>>;

// Display texts: the number, and from 1024 on the amount in units in
// parentheses. W is long long, unsigned long long or double.
template <typename W>
std::string format(W value);
template <>
std::string format<long long>(long long value);
template <>
std::string format<unsigned long long>(unsigned long long value);
template <>
std::string format<double>(double value);

// The plain number for the server (no unit, no grouping).
template <typename W>
std::string toServerText(W value);
template <>
std::string toServerText<long long>(long long value);
template <>
std::string toServerText<unsigned long long>(unsigned long long value);
// The shortest "C"-locale text that reads back to the same value.
template <>
std::string toServerText<double>(double value);

// The user's text with an optional unit, read within [lowest, highest]. Throws
// ConversionError (msgConversionFailed) or OutOfRangeError (msgValueOutOfRange).
template <typename W>
W parse(const std::string& typeName, const std::string& text, W lowest, W highest);
template <>
long long parse<long long>(const std::string& typeName, const std::string& text, long long lowest, long long highest);
template <>
unsigned long long parse<unsigned long long>(const std::string& typeName, const std::string& text,
                                             unsigned long long lowest, unsigned long long highest);
template <>
double parse<double>(const std::string& typeName, const std::string& text, double lowest, double highest);

// "sizes" or "size".
std::string typeNameText(bool plural);
std::string typeName(bool plural);

// A transfer rate: "1023 bytes/s", "1.50 KB/s".
std::string formatRate(unsigned long long bytesPerSecond);

// Lowest and highest value that typed text may give for T: the whole range of
// an integer type; for a floating type the smallest positive normalised value up
// to the largest finite one (so a floating size is never zero or negative).
template <typename T>
constexpr T lowestSize() {
    return std::numeric_limits<T>::min();
}
template <typename T>
constexpr T highestSize() {
    return std::numeric_limits<T>::max();
}

namespace detail {
template <typename T>
constexpr bool isSizeType() {
    return std::is_same<T, signed char>::value || std::is_same<T, short>::value || std::is_same<T, int>::value ||
           std::is_same<T, long long>::value || std::is_same<T, unsigned char>::value ||
           std::is_same<T, unsigned short>::value || std::is_same<T, unsigned int>::value ||
           std::is_same<T, unsigned long long>::value || std::is_same<T, float>::value ||
           std::is_same<T, double>::value;
}
}  // namespace detail

template <typename T>
std::string toString(const object_size_t<T>& size) {
    static_assert(detail::isSizeType<T>(), "no size type");
    return format<size_wide_t<T>>(static_cast<size_wide_t<T>>(size.value));
}

template <typename T>
std::string toServerString(const object_size_t<T>& size) {
    static_assert(detail::isSizeType<T>(), "no size type");
    if constexpr (std::is_same<T, float>::value) {
        // Widening would print the float's binary noise (0.1f as 0.10000000149011612).
        return utils::toServerString<float>(size.value);
    } else {
        return toServerText<size_wide_t<T>>(static_cast<size_wide_t<T>>(size.value));
    }
}

template <typename T>
object_size_t<T> fromString(const std::string& text) {
    static_assert(detail::isSizeType<T>(), "no size type");
    using W = size_wide_t<T>;
    const W read = parse<W>(typeName(false), text, static_cast<W>(lowestSize<T>()), static_cast<W>(highestSize<T>()));
    return object_size_t<T>{static_cast<T>(read)};
}

template <typename T>
struct SizeTraits {
    static std::string typeName(bool plural) { return size::typeName(plural); }
    static std::string toString(const object_size_t<T>& value) { return size::toString<T>(value); }
    static std::string toServerString(const object_size_t<T>& value) { return size::toServerString<T>(value); }
};

}  // namespace size

template <typename T>
struct ValueTraits<size::object_size_t<T>> {
    static std::string typeName(bool plural) { return size::SizeTraits<T>::typeName(plural); }
    static std::string toString(const size::object_size_t<T>& value) { return size::SizeTraits<T>::toString(value); }
    static std::string toServerString(const size::object_size_t<T>& value) {
        return size::SizeTraits<T>::toServerString(value);
    }
};

}  // namespace cli
