#include "modelDefinitionsConstraints.h"

#include <cmath>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <vector>

#include "exceptions.h"
#include "modelDefinitionBase.h"
#include "parseNodesValues.h"
#include "utilsJson.h"
#include "utilsTracing.h"

namespace cli {

namespace {

// The display text of a value: the word of an enumeration value and the text
// of a range bound.
template <typename T>
std::string displayText(const T& value) {
    return ValueTraits<T>::toString(value);
}

// A floating number with `precision` significant digits in the user's locale.
std::string preciseNumber(double value, int precision) {
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof(buffer), "%.*g", precision, value);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof(buffer))
        throw std::runtime_error("Failed to format a floating point number");
    return std::string(buffer, static_cast<std::size_t>(length));
}

template <typename T>
double numberOf(const T& value) {
    if constexpr (detail::isSizeValue<T>()) {
        return static_cast<double>(value.value);
    } else {
        return static_cast<double>(value);
    }
}

// The word of a floating value written with more digits: the number in front
// of a size's unit part is replaced, the unit part stays.
template <typename T>
std::string preciseWord(const T& value, int precision) {
    std::string word = preciseNumber(numberOf(value), precision);
    if constexpr (detail::isSizeValue<T>()) {
        const std::string display = displayText(value);
        const std::size_t blank = display.find(' ');
        if (blank != std::string::npos) word += display.substr(blank);
    }
    return word;
}

// Two decimals can give different floating values one word, which would leave
// all but the first of them unreachable. The values of such a group get words
// with as many significant digits as it takes to tell them apart.
template <typename T>
void separateFloatingWords(const std::list<T>& values, std::list<std::string>& words) {
    std::vector<const T*> valueAt;
    std::vector<std::string*> wordAt;
    for (const T& value : values) valueAt.push_back(&value);
    for (std::string& word : words) wordAt.push_back(&word);
    const std::size_t count = valueAt.size();
    std::vector<bool> done(count, false);
    for (std::size_t i = 0; i < count; ++i) {
        if (done[i]) continue;
        std::vector<std::size_t> group;
        bool distinct = false;
        for (std::size_t j = i; j < count; ++j) {
            if (*wordAt[j] != *wordAt[i]) continue;
            group.push_back(j);
            if (!valueEqual(*valueAt[j], *valueAt[i])) distinct = true;
        }
        for (std::size_t j : group) done[j] = true;
        if (!distinct) continue;
        // 17 significant digits tell any two doubles apart.
        for (int precision = 3; precision <= 17; ++precision) {
            std::vector<std::string> candidate;
            for (std::size_t j : group) candidate.push_back(preciseWord(*valueAt[j], precision));
            bool separated = true;
            for (std::size_t a = 0; a < group.size() && separated; ++a) {
                for (std::size_t b = a + 1; b < group.size(); ++b) {
                    const bool sameValue = valueEqual(*valueAt[group[a]], *valueAt[group[b]]);
                    if (!sameValue && candidate[a] == candidate[b]) {
                        separated = false;
                        break;
                    }
                }
            }
            if (separated || precision == 17) {
                for (std::size_t k = 0; k < group.size(); ++k) *wordAt[group[k]] = candidate[k];
                break;
            }
        }
    }
}

// "enum" as values of T. A listed number beyond what a double holds (the
// parse holds it as infinity) is a value of no type, as such a bound is no
// bound: it is left out, and the trace says so.
template <typename T>
std::list<T> readEnumeration(const std::string& path, const rapidjson::Value& schema) {
    using Number = detail::StoredNumber<T>;
    std::list<Number> read;
    try {
        const rapidjson::Value* listed = utils::findMember(schema, "enum", path);
        if (listed != nullptr && !listed->IsArray())
            throw WrongTypeExceptionImpl("enum", jsonArray, *listed, path, CLI_SOURCE_FILE, __LINE__);
        if (listed != nullptr) {
            for (const rapidjson::Value& value : listed->GetArray()) {
                if (value.IsNumber() && !std::isfinite(value.GetDouble())) {
                    CLI_TRACE_WARN("Leaving out a value of \"enum\" of " + path + " beyond what a number holds");
                    continue;
                }
                read.push_back(utils::fromJson<Number>(value, "enum", path));
            }
        }
    } catch (const SyntaxException& e) {
        // A listed value that is no value of the type (a date that is none)
        // is the schema's fault, not the command line's.
        throw SchemaException("\"enum\" of " + path + ": " + e.what());
    }
    if constexpr (detail::isSizeValue<T>()) {
        std::list<T> values;
        for (const Number& number : read) values.push_back(T{number});
        return values;
    } else {
        return read;
    }
}

// ---- ranges -------------------------------------------------------------------

template <typename T>
struct RangeLess {
    bool operator()(const ValueRange<T>& a, const ValueRange<T>& b) const {
        if (valueLess(a.minimum_, b.minimum_)) return true;
        if (valueLess(b.minimum_, a.minimum_)) return false;
        return valueLess(a.maximum_, b.maximum_);
    }
};

// One table per type, made with its first range and kept until the program
// ends; set elements never move, so their addresses identify the ranges.
template <typename T>
std::set<ValueRange<T>, RangeLess<T>>& rangeTable() {
    static std::set<ValueRange<T>, RangeLess<T>> table;
    return table;
}

// Sizes over signed and floating types always carry a range, so that their
// negative values are refused.
template <typename T>
constexpr bool alwaysRanged() {
    if constexpr (detail::isSizeValue<T>()) {
        return std::is_signed<detail::StoredNumber<T>>::value;
    } else {
        return false;
    }
}

}  // namespace

// ---- EnumerationConstaraint<T> --------------------------------------------------

template <typename T>
EnumerationConstaraint<T>::EnumerationConstaraint(const std::string& path, const rapidjson::Value& schema)
    : values_(readEnumeration<T>(path, schema)), valueVersionData_(schema, path) {
    for (const T& value : values_) valueTexts_.push_back(displayText(value));
    if constexpr (detail::isFloatingValue<T>()) separateFloatingWords(values_, valueTexts_);
}

template <typename T>
const T& EnumerationConstaraint<T>::mapValue(const std::string& word) const {
    auto text = valueTexts_.begin();
    for (const T& value : values_) {
        if (*text == word) return value;
        ++text;
    }
    throw std::runtime_error("Failed to map enumeration");
}

template <typename T>
ParseNodePtr EnumerationConstaraint<T>::graph(const DefinitionBase& definition, const ParseNodeWeak& successor,
                                              SessionContext* session) const {
    return createEnumeratedValueNode(definition, &valueVersionData_, valueTexts_, successor, session);
}

template <typename T>
std::string EnumerationConstaraint<T>::describeValues(bool plural) const {
    return enumeratedValueHint(plural, valueTexts_);
}

// ---- EnumerationConstaraint<std::string> ------------------------------------------

const std::string* EnumerationConstaraint<std::string>::findValue(const std::string& text) const {
    auto it = valueSet_.find(text);
    if (it == valueSet_.end()) throw ConversionError(text, valuesHint(false));
    return &*it;
}

std::string EnumerationConstaraint<std::string>::valuesHint(bool plural) const {
    std::string hint = plural ? "enumerated values (" : "enumerated value (";
    bool first = true;
    for (const std::string& text : valueSet_) {
        if (!first) hint += ", ";
        first = false;
        hint += "\"" + text + "\"";
    }
    return hint + ")";
}

ParseNodePtr EnumerationConstaraint<std::string>::createValueNode(const DefinitionBase& definition,
                                                                  const ParseNodeWeak& successor,
                                                                  SessionContext* session) const {
    return createEnumeratedValueNode(definition, &valueVersionData_, values_, successor, session);
}

// ---- ranges -----------------------------------------------------------------------

template <typename T>
T readRangeBound(const rapidjson::Value& schema, const std::string& member, const std::string& path,
                 const T& defaultValue) {
    try {
        const rapidjson::Value* bound = utils::findMember(schema, member, path);
        if (bound == nullptr) return defaultValue;
        if constexpr (detail::isSizeValue<T>()) {
            return T{utils::fromJson<detail::StoredNumber<T>>(*bound, member, path)};
        } else {
            return utils::fromJson<T>(*bound, member, path);
        }
    } catch (const std::exception& e) {
        CLI_TRACE_WARN(std::string(e.what()) + ". Failing back to default value for type.");
        return defaultValue;
    }
}

template <typename T>
const ValueRange<T>* readValueRange(const std::string& path, const rapidjson::Value& schema) {
    const T maximum = readRangeBound<T>(schema, "maximum", path, defaultMaximum<T>());
    const T minimum = readRangeBound<T>(schema, "minimum", path, defaultMinimum<T>());
    if (valueLess(maximum, minimum)) {
        CLI_TRACE_WARN("Ignoring range due to minimum (" + displayText(minimum) + ") is larger than maximum (" +
                       displayText(maximum) + ") value in " + path);
        return nullptr;
    }
    if (!alwaysRanged<T>() && valueEqual(minimum, defaultMinimum<T>()) && valueEqual(maximum, defaultMaximum<T>()))
        return nullptr;
    return &*rangeTable<T>().insert(ValueRange<T>{minimum, maximum}).first;
}

template <typename T>
std::string describeValueRange(const ValueRange<T>& range) {
    if constexpr (detail::isSizeValue<T>()) {
        return "<" + displayText(range.minimum_) + " .. " + displayText(range.maximum_) + ">";
    } else {
        const bool lowDefault = valueEqual(range.minimum_, defaultMinimum<T>());
        const bool highDefault = valueEqual(range.maximum_, defaultMaximum<T>());
        if (lowDefault && highDefault) return "<value>";
        if (lowDefault) return "<less than " + displayText(range.maximum_) + ">";
        if (highDefault) return "<larger than " + displayText(range.minimum_) + ">";
        return "<" + displayText(range.minimum_) + ".." + displayText(range.maximum_) + ">";
    }
}

template <typename T>
ParseNodePtr graphRangedValue(const ValueRange<T>& range, const DefinitionBase& definition,
                              const ParseNodeWeak& successor, SessionContext* session) {
    return createBareArgumentNode(definition, describeValueRange(range), successor, session);
}

#define CLI_INSTANTIATE_CONSTRAINTS(T)                                                                           \
    template class EnumerationConstaraint<T>;                                                                    \
    template T readRangeBound<T>(const rapidjson::Value&, const std::string&, const std::string&, const T&);     \
    template const ValueRange<T>* readValueRange<T>(const std::string&, const rapidjson::Value&);                \
    template std::string describeValueRange<T>(const ValueRange<T>&);                                            \
    template ParseNodePtr graphRangedValue<T>(const ValueRange<T>&, const DefinitionBase&, const ParseNodeWeak&, \
                                              SessionContext*);

CLI_FOR_EACH_CONSTRAINED_TYPE(CLI_INSTANTIATE_CONSTRAINTS)
#undef CLI_INSTANTIATE_CONSTRAINTS

}  // namespace cli
