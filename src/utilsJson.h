// Typed readers of JSON object members: optional members with a default,
// mandatory members with an error naming the member and where it was looked for,
// arrays as lists or sets, and the small keyword tables of the schema.
//
// A member is found by its exact name (same length, same bytes); with several
// members of one name the first counts. A member holding null is present: it
// goes to the typed reader, which refuses it. Every reader builds its result in
// a temporary, so a failure leaves the caller's data untouched.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <list>
#include <set>
#include <string>

#include "exceptionJson.h"
#include "utils.h"
#include "utilsTracing.h"

namespace cli {
namespace utils {

// The first member of `object` named `name`, or null. A value that is not an
// object throws WrongTypeExceptionImpl with the expected type "object".
const rapidjson::Value* findMember(const rapidjson::Value& object, const std::string& name, const std::string& path);

// The elements of a JSON array, each read as T; elements are reported under the
// array's name and path. No partial list is returned.
template <typename T>
std::list<T> readJsonArray(const rapidjson::Value& value, const std::string& name, const std::string& path) {
    if (!value.IsArray()) throw WrongTypeExceptionImpl(name, jsonArray, value, path, CLI_SOURCE_FILE, __LINE__);
    std::list<T> result;
    for (const rapidjson::Value& element : value.GetArray()) result.push_back(fromJson<T>(element, name, path));
    return result;
}

class NumberTexts;

// `value` as compact JSON text (no whitespace), strings escaped as JSON
// requires, numbers as RapidJSON writes them or, where `numbers` keeps one,
// with the server's text; the caller's parse has bounded its depth.
std::string compactJson(const rapidjson::Value& value, const NumberTexts* numbers = nullptr);

// A JSON array of strings as a sorted set (duplicates merge).
std::set<std::string> jsonToStringSet(const rapidjson::Value& value, const std::string& name, const std::string& path);

// The member (mandatory: MemberMissingExceptionImpl) as a set of texts.
std::set<std::string> getMemberStringSet(const rapidjson::Value& object, const std::string& name,
                                         const std::string& path);

namespace detail {
template <typename T>
struct MemberReader {
    static T read(const rapidjson::Value& value, const std::string& name, const std::string& path) {
        return fromJson<T>(value, name, path);
    }
};
template <typename T>
struct MemberReader<std::list<T>> {
    static std::list<T> read(const rapidjson::Value& value, const std::string& name, const std::string& path) {
        return readJsonArray<T>(value, name, path);
    }
};
template <>
struct MemberReader<std::set<std::string>> {
    static std::set<std::string> read(const rapidjson::Value& value, const std::string& name, const std::string& path) {
        return jsonToStringSet(value, name, path);
    }
};
}  // namespace detail

// The member read as T, or a copy of `defaultValue` when there is no such member.
// T is a scalar type of utils.h, std::list of one, or std::set<std::string>.
template <typename T>
T getMemberOr(const rapidjson::Value& object, const std::string& name, const std::string& path, const T& defaultValue) {
    const rapidjson::Value* member = findMember(object, name, path);
    if (member == nullptr) return defaultValue;
    return detail::MemberReader<T>::read(*member, name, path);
}

// The member's string, or `defaultValue` when there is no such member. A member
// of another type throws (only strings are text).
std::string getMemberAsTextOr(const rapidjson::Value& object, const std::string& name, const std::string& path,
                              const std::string& defaultValue);

// The member's value (a reference into the document); throws
// MemberMissingExceptionImpl when there is none.
const rapidjson::Value& findMemberOrThrow(const rapidjson::Value& object, const std::string& name,
                                          const std::string& path);

// The member's string; throws when it is missing or no string.
std::string getMemberAsText(const rapidjson::Value& object, const std::string& name, const std::string& path);

// One row of a keyword table.
struct KeywordRow {
    int value;
    const char* keyword;
};

// The schema's integer "format" keywords: int8 0 ... uint64 7 (also "unint64"),
// "integer" 2, "bigint" 3. Unknown text throws SchemaWordException naming the
// text and the path.
int mapIntegerFormat(const std::string& text, const std::string& path);

// The value of the row whose keyword is `text` (case-sensitive), else
// SchemaWordException.
int mapKeyword(const std::string& text, const std::string& path, const KeywordRow (&table)[2]);

// The value of the row of `table` whose keyword is `text` (case-sensitive),
// else SchemaWordException naming the text and the path. The tables are the
// schema's words: a word in none is the schema's fault.
template <std::size_t N>
int mapKeywordTable(const std::string& text, const std::string& path, const KeywordRow (&table)[N]) {
    for (const KeywordRow& row : table) {
        if (text == row.keyword) return row.value;
    }
    throw SchemaWordException(text, path);
}

// Decimal digits of the number.
std::string uintToText(const unsigned int& value);

}  // namespace utils

// The parts of the schema version text split at any of `separators`; adjacent
// separators give empty parts.
std::list<std::string> splitSchemaVersion(const std::string& separators);

}  // namespace cli
