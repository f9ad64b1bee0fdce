/*
 * Turns parsed JSON values back into compact text and reads members out of JSON objects as text or
 * string sets, and also maps keywords to numbers and splits the schema version. The member readers
 * all go through findMember, which checks that it was given an object; findMemberOrThrow adds the
 * rule that the member must exist, and the readers without a default build on that. The name and
 * path handed down serve the exceptions, so callers pass them even where the lookup itself needs
 * no path.
 */
#include "utilsJson.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <cstring>

#include "exceptions.h"
#include "globals.h"
#include "utilsJsonParse.h"

namespace cli {
namespace utils {

namespace {

// Several spellings share a number: "int32" and "integer" both give 2, "int64" and "bigint" 3,
// "uint64" and "unint64" 7. A number therefore does not lead back to one spelling.
const KeywordRow integerFormats[] = {
    {0, "int8"},   {1, "int16"},  {2, "int32"},   {3, "int64"},   {4, "uint8"},  {5, "uint16"},
    {6, "uint32"}, {7, "uint64"}, {7, "unint64"}, {2, "integer"}, {3, "bigint"},
};

using CompactWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Writes `value` as Accept does, each number `numbers` keeps with its text.
void writeAsSent(const rapidjson::Value& value, const NumberTexts& numbers, CompactWriter& writer) {
    // Containers are walked here rather than handed to Accept, because Accept would write the
    // numbers nested in them from their parsed values.
    if (value.IsObject()) {
        writer.StartObject();
        for (const auto& member : value.GetObject()) {
            writer.Key(member.name.GetString(), member.name.GetStringLength());
            writeAsSent(member.value, numbers, writer);
        }
        writer.EndObject(value.MemberCount());
    } else if (value.IsArray()) {
        writer.StartArray();
        for (const rapidjson::Value& element : value.GetArray()) writeAsSent(element, numbers, writer);
        writer.EndArray(value.Size());
    } else {
        // Empty for strings, booleans and null, and for numbers without a kept text; RapidJSON
        // then writes the value itself.
        const std::string_view sent = numbers.find(value);
        if (sent.empty()) {
            value.Accept(writer);
        } else {
            // The parse checked that it is a JSON number.
            writer.RawValue(sent.data(), sent.size(), rapidjson::kNumberType);
        }
    }
}

}  // namespace

// Without `numbers`, a number is formatted anew from its parsed value, so 1.10 comes out as 1.1;
// with its text kept there, it stays 1.10.
std::string compactJson(const rapidjson::Value& value, const NumberTexts* numbers) {
    rapidjson::StringBuffer buffer;
    CompactWriter writer(buffer);
    if (numbers != nullptr) {
        writeAsSent(value, *numbers, writer);
    } else {
        value.Accept(writer);
    }
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Null means that the member is absent; a member whose value is JSON null gives a pointer to that
// value. The pointer leads into `object` and is good only while that lives unchanged. Of duplicate
// names the first wins.
const rapidjson::Value* findMember(const rapidjson::Value& object, const std::string& name, const std::string& path) {
    // RapidJSON's member walk is undefined on anything but an object.
    if (!object.IsObject()) throw WrongTypeExceptionImpl(name, jsonObject, object, path, CLI_SOURCE_FILE, __LINE__);
    for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member) {
        const rapidjson::Value& memberName = member->name;
        // Comparing lengths first keeps memcmp within both names, and a name holding a zero byte
        // is compared whole.
        if (memberName.GetStringLength() == name.size() &&
            std::memcmp(memberName.GetString(), name.data(), name.size()) == 0)
            return &member->value;
    }
    return nullptr;
}

// Duplicates collapse and the order becomes the set's: ["b","a","b"] gives "a", "b". An empty
// array gives an empty set. Elements are converted under the array's own name and path.
std::set<std::string> jsonToStringSet(const rapidjson::Value& value, const std::string& name, const std::string& path) {
    if (!value.IsArray()) throw WrongTypeExceptionImpl(name, jsonArray, value, path, CLI_SOURCE_FILE, __LINE__);
    std::set<std::string> result;
    for (const rapidjson::Value& element : value.GetArray()) result.insert(jsonToString(element, name, path));
    return result;
}

std::set<std::string> getMemberStringSet(const rapidjson::Value& object, const std::string& name,
                                         const std::string& path) {
    return jsonToStringSet(findMemberOrThrow(object, name, path), name, path);
}

// The default stands in for an absent member only; one that is present, even as null, goes to
// jsonToString.
std::string getMemberAsTextOr(const rapidjson::Value& object, const std::string& name, const std::string& path,
                              const std::string& defaultValue) {
    const rapidjson::Value* member = findMember(object, name, path);
    if (member == nullptr) return defaultValue;
    return jsonToString(*member, name, path);
}

const rapidjson::Value& findMemberOrThrow(const rapidjson::Value& object, const std::string& name,
                                          const std::string& path) {
    const rapidjson::Value* member = findMember(object, name, path);
    if (member == nullptr) throw MemberMissingExceptionImpl(object, name, path, CLI_SOURCE_FILE, __LINE__);
    return *member;
}

std::string getMemberAsText(const rapidjson::Value& object, const std::string& name, const std::string& path) {
    return jsonToString(findMemberOrThrow(object, name, path), name, path);
}

int mapIntegerFormat(const std::string& text, const std::string& path) {
    return mapKeywordTable(text, path, integerFormats);
}

// The parameter type admits tables of exactly two rows; one of another length does not compile.
int mapKeyword(const std::string& text, const std::string& path, const KeywordRow (&table)[2]) {
    return mapKeywordTable(text, path, table);
}

std::string uintToText(const unsigned int& value) { return toString<unsigned int>(value); }

}  // namespace utils

std::list<std::string> splitSchemaVersion(const std::string& separators) {
    // Each character of `separators` separates by itself. Without token compression, neighbouring
    // separators leave an empty part between them, so "1..2" split at "." gives "1", "", "2", and
    // each part keeps its position.
    std::list<std::string> parts;
    boost::algorithm::split(parts, schemaVersion, boost::algorithm::is_any_of(separators),
                            boost::algorithm::token_compress_off);
    return parts;
}

}  // namespace cli
