/*
 * Loads the version notes of enumeration values from a schema and checks texts against a set of
 * allowed values. The three version maps share one reader and one lookup, versionOf, while
 * findValue reports a rejected text together with the list that valuesHint writes.
 */
#include "modelServices.h"

#include "exceptionJson.h"
#include "exceptions.h"
#include "parseNode.h"
#include "utilsJson.h"

namespace cli {

namespace {

void readVersionMap(const rapidjson::Value& schema, const char* member, const std::string& location,
                    ModelValueVersionData::VersionMap& target) {
    const rapidjson::Value* object = utils::findMember(schema, member, location);
    if (object == nullptr) return;
    if (!object->IsObject()) {
        throw WrongTypeExceptionImpl(member, jsonObject, *object, location, CLI_SOURCE_FILE, __LINE__);
    }
    for (auto it = object->MemberBegin(); it != object->MemberEnd(); ++it) {
        const std::string version(it->name.GetString(), it->name.GetStringLength());
        std::list<std::string> texts = utils::readJsonArray<std::string>(it->value, version, location);
        // Keys are compared by their text, so a version named twice in one member keeps its first
        // list.
        target.emplace(internString(version), std::move(texts));
    }
}

}  // namespace

ModelValueVersionData::ModelValueVersionData(const rapidjson::Value& schema, const std::string& location) {
    readVersionMap(schema, "x-added_value", location, added);
    readVersionMap(schema, "x-deprecated_value", location, deprecated);
    readVersionMap(schema, "x-removed_value", location, removed);
}

// Map order is text order, not numeric: "10.0" comes before "9.0", so a value listed under both
// yields "10.0". Null means no version names the value.
const std::string* ModelValueVersionData::versionOf(const VersionMap& map, const std::string& value) {
    for (const auto& entry : map) {
        for (const std::string& text : entry.second) {
            if (text == value) return entry.first;
        }
    }
    return nullptr;
}

const std::string* EnumerationConstaraint<std::string>::findValue(const std::string& text) const {
    auto it = valueSet.find(text);
    if (it == valueSet.end()) throw ConversionError(text, valuesHint(false));
    // Points at the element inside valueSet, so it stays valid until that element is removed or
    // the set is destroyed.
    return &*it;
}

// For the allowed texts b and a with `plural` false the result is: enumerated value ("a", "b"). An
// empty set leaves the parentheses empty.
std::string EnumerationConstaraint<std::string>::valuesHint(bool plural) const {
    std::string hint = plural ? "enumerated values (" : "enumerated value (";
    bool first = true;
    for (const std::string& text : valueSet) {
        if (!first) hint += ", ";
        first = false;
        hint += "\"" + text + "\"";
    }
    return hint + ")";
}

}  // namespace cli
