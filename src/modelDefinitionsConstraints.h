// The two constraints a scalar schema can carry: an enumeration ("enum", with
// the version notes of its values) and a range ("minimum" and "maximum"), with
// the words, hints and value nodes they give the command line.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <type_traits>

#include "modelVersionData.h"
#include "parseNode.h"
#include "utilsDateTime.h"
#include "utilsSize.h"

namespace cli {

class DefinitionBase;
class SessionContext;

// ---- value type families --------------------------------------------------------

namespace detail {

template <typename T>
struct SizeNumber {
    using type = void;
};
template <typename X>
struct SizeNumber<size::object_size_t<X>> {
    using type = X;
};

template <typename T>
constexpr bool isSizeValue() {
    return !std::is_void<typename SizeNumber<T>::type>::value;
}
template <typename T>
constexpr bool isTimeValue() {
    return std::is_same<T, tz::utc_datetime_t>::value || std::is_same<T, tz::utc_abbreviated_time_t>::value;
}

// The number type that holds T's value: X for a size over X, else T.
template <typename T>
using StoredNumber = std::conditional_t<isSizeValue<T>(), typename SizeNumber<T>::type, T>;

template <typename T>
constexpr bool isFloatingValue() {
    return std::is_floating_point<StoredNumber<T>>::value;
}

}  // namespace detail

// Strict ordering and equality of values of the 22 constrainable types: numbers
// and sizes by their number, times by seconds, then microseconds.
template <typename T>
bool valueLess(const T& a, const T& b) {
    if constexpr (detail::isTimeValue<T>()) {
        return a.seconds < b.seconds || (a.seconds == b.seconds && a.microseconds < b.microseconds);
    } else if constexpr (detail::isSizeValue<T>()) {
        return a.value < b.value;
    } else {
        return a < b;
    }
}
template <typename T>
bool valueEqual(const T& a, const T& b) {
    return !valueLess(a, b) && !valueLess(b, a);
}

// ---- enumerations ---------------------------------------------------------------

// The allowed values of a numeric, size or time type, each with the word the
// user types for it.
template <typename T>
class EnumerationConstaraint {
public:
    // Reads "enum" (absent: no values) and the value version notes; a member
    // that is no array or an element that is no T throws the reader's error.
    EnumerationConstaraint(const std::string& path, const rapidjson::Value& schema);

    // The first value whose word is `word` (exact, with case); std::runtime_error
    // "Failed to map enumeration" for a word that is not listed.
    const T& mapValue(const std::string& word) const;
    // The enumerated-value node over the words, storing under `definition`'s number.
    ParseNodePtr graph(const DefinitionBase& definition, const ParseNodeWeak& successor, SessionContext* session) const;
    // "enumerated value (w1, w2)" ("values" in the plural), words unquoted.
    std::string describeValues(bool plural) const;

    std::list<T> values_;
    std::list<std::string> valueTexts_;
    ModelValueVersionData valueVersionData_;
};

// The allowed texts of a string type (built by readEnumValues).
template <>
class EnumerationConstaraint<std::string> {
public:
    // The stored copy of an allowed text; ConversionError (msgConversionFailed) for one
    // that is not allowed.
    const std::string* findValue(const std::string& text) const;
    // "enumerated value(s) (...)" with the texts sorted and quoted.
    std::string valuesHint(bool plural) const;
    // The enumerated-value node of the allowed texts, in schema order.
    ParseNodePtr createValueNode(const DefinitionBase& definition, const ParseNodeWeak& successor,
                                 SessionContext* session) const;

    std::list<std::string> values_;
    std::set<std::string> valueSet_;
    ModelValueVersionData valueVersionData_;
};

using StringEnumerationConstraint = EnumerationConstaraint<std::string>;

// Stands for the boolean words; holds nothing.
template <>
class EnumerationConstaraint<bool> {};

// ---- ranges ---------------------------------------------------------------------

// Both bounds inclusive.
template <typename T>
struct ValueRange {
    T minimum_;
    T maximum_;
};

// The bound a schema leaves out: the type's whole range, from 0 for sizes and
// from the epoch for times.
template <typename T>
T defaultMinimum() {
    if constexpr (detail::isTimeValue<T>()) {
        return T{0, 0};
    } else if constexpr (detail::isSizeValue<T>()) {
        return T{0};
    } else {
        return std::numeric_limits<T>::lowest();
    }
}
template <typename T>
T defaultMaximum() {
    if constexpr (detail::isTimeValue<T>()) {
        return T{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint32_t>::max()};
    } else if constexpr (detail::isSizeValue<T>()) {
        return T{std::numeric_limits<detail::StoredNumber<T>>::max()};
    } else {
        return std::numeric_limits<T>::max();
    }
}

// The member read as T, or `defaultValue` when it is absent or unreadable (the
// latter traced at WARN).
template <typename T>
T readRangeBound(const rapidjson::Value& schema, const std::string& member, const std::string& path,
                 const T& defaultValue);
// The interned range of "minimum" and "maximum", or null: no bound moved away
// from its default (sizes over signed and floating types always get one), or
// a minimum above the maximum (traced at WARN).
template <typename T>
const ValueRange<T>* readValueRange(const std::string& path, const rapidjson::Value& schema);
// The argument hint: "<1..10>", "<less than 10>", "<larger than 0>", and for
// sizes always "<min .. max>" in size texts.
template <typename T>
std::string describeValueRange(const ValueRange<T>& range);
// A bare argument named by the range hint, storing under `definition`'s number.
template <typename T>
ParseNodePtr graphRangedValue(const ValueRange<T>& range, const DefinitionBase& definition,
                              const ParseNodeWeak& successor, SessionContext* session);
// The value is inside the range.
template <typename T>
bool isInRange(const ValueRange<T>& range, const T& value) {
    return !valueLess(value, range.minimum_) && !valueLess(range.maximum_, value);
}

// ---- the instances ----------------------------------------------------------------

// clang-format off
#define CLI_FOR_EACH_CONSTRAINED_TYPE(X) \
    X(signed char) \
    X(short) \
    X(int) \
    X(long long) \
    X(unsigned char) \
    X(unsigned short) \
    X(unsigned int) \
    X(unsigned long long) \
    X(float) \
    X(double) \
    X(size::object_size_t<signed char>) \
    X(size::object_size_t<short>) \
    X(size::object_size_t<int>) \
    X(size::object_size_t<long long>) \
    X(size::object_size_t<unsigned char>) \
    X(size::object_size_t<unsigned short>) \
    X(size::object_size_t<unsigned int>) \
    X(size::object_size_t<unsigned long long>) \
    X(size::object_size_t<float>) \
    X(size::object_size_t<double>) \
    X(tz::utc_datetime_t) \
    X(tz::utc_abbreviated_time_t)
// clang-format on

#define CLI_DECLARE_CONSTRAINTS(T)                                                                                  \
    extern template class EnumerationConstaraint<T>;                                                                \
    extern template T readRangeBound<T>(const rapidjson::Value&, const std::string&, const std::string&, const T&); \
    extern template const ValueRange<T>* readValueRange<T>(const std::string&, const rapidjson::Value&);            \
    extern template std::string describeValueRange<T>(const ValueRange<T>&);                                        \
    extern template ParseNodePtr graphRangedValue<T>(const ValueRange<T>&, const DefinitionBase&,                   \
                                                     const ParseNodeWeak&, SessionContext*);

CLI_FOR_EACH_CONSTRAINED_TYPE(CLI_DECLARE_CONSTRAINTS)
#undef CLI_DECLARE_CONSTRAINTS

}  // namespace cli
