/*
 * Turns the version members of a JSON schema element into pooled texts and per-value tables, and
 * writes the element's own three versions back as JSON. The constructor of ModelValueVersionData
 * fills its tables through ModelVersionData::readValueVersions, while ModelVersionData fills its
 * own fields through readVersion. Both paths pass version texts through internString, which is
 * what lets versions be compared by pointer.
 */
#include "modelVersionData.h"

#include "exceptionJson.h"
#include "utilsJson.h"

namespace cli {

// ---- ModelValueVersionData --------------------------------------------------

ModelValueVersionData::ModelValueVersionData(const rapidjson::Value& schema, const std::string& path)
    : added(ModelVersionData::readValueVersions(schema, path, "x-added_value")),
      deprecated(ModelVersionData::readValueVersions(schema, path, "x-deprecated_value")),
      removed(ModelVersionData::readValueVersions(schema, path, "x-removed_value")) {}

// Stops at the first equal text, walking versions in map order. With {"1.0": ["a"], "1.1": ["a",
// "b"]}, "a" gives "1.0", "b" gives "1.1" and "c" gives null.
const std::string* ModelValueVersionData::versionOf(const VersionMap& map, const std::string& value) {
    for (const auto& entry : map) {
        for (const std::string& text : entry.second) {
            if (text == value) return entry.first;
        }
    }
    return nullptr;
}

// ---- ModelVersionData -------------------------------------------------------

ModelVersionData::ModelVersionData(const rapidjson::Value& schema, const std::string& path)
    : added_(readVersion(schema, path, "x-added")),
      deprecated_(readVersion(schema, path, "x-deprecated")),
      removed_(readVersion(schema, path, "x-removed")) {}

const std::string* ModelVersionData::readVersion(const rapidjson::Value& schema, const std::string& path,
                                                 const std::string& member) {
    const std::string text = utils::getMemberAsTextOr(schema, member, path, std::string());
    // An absent member and an empty text both become null, so empty() and toJson have one "not
    // set" case to test.
    return text.empty() ? nullptr : internString(text);
}

ModelValueVersionData::VersionMap ModelVersionData::readValueVersions(const rapidjson::Value& schema,
                                                                      const std::string& path,
                                                                      const std::string& member) {
    ModelValueVersionData::VersionMap table;
    const rapidjson::Value* object = utils::findMember(schema, member, path);
    if (object == nullptr) return table;
    if (!object->IsObject()) throw WrongTypeExceptionImpl(member, jsonObject, *object, path, CLI_SOURCE_FILE, __LINE__);
    const std::string tablePath = path + "/" + member;
    for (auto it = object->MemberBegin(); it != object->MemberEnd(); ++it) {
        // The length is passed along because a JSON name may contain a NUL character, where a
        // plain C string would end.
        const std::string version(it->name.GetString(), it->name.GetStringLength());
        if (!it->value.IsArray()) {
            throw WrongTypeExceptionImpl(tablePath, jsonArray, it->value, version, CLI_SOURCE_FILE, __LINE__);
        }
        std::list<std::string> texts;
        rapidjson::SizeType index = 0;
        for (const rapidjson::Value& element : it->value.GetArray()) {
            if (!element.IsString()) {
                throw WrongTypeExceptionImpl(tablePath + "/" + version, jsonString, element,
                                             "[" + std::to_string(index) + "]", CLI_SOURCE_FILE, __LINE__);
            }
            texts.emplace_back(element.GetString(), element.GetStringLength());
            ++index;
        }
        // An empty array still makes an entry: after {"1.0": []} the table is not empty, although
        // versionOf finds nothing in it.
        table[internString(version)] = std::move(texts);
    }
    return table;
}

rapidjson::Value ModelVersionData::toJson(JsonAllocator& allocator) const {
    rapidjson::Value object(rapidjson::kObjectType);
    const struct {
        const char* name;
        const std::string* text;
    } members[] = {{"x-added", added_}, {"x-deprecated", deprecated_}, {"x-removed", removed_}};
    for (const auto& member : members) {
        if (member.text == nullptr) continue;
        // The name is a literal, so a reference will do; the text is copied into the allocator, so
        // the result does not depend on the pooled string.
        object.AddMember(
            rapidjson::StringRef(member.name),
            rapidjson::Value(member.text->c_str(), static_cast<rapidjson::SizeType>(member.text->size()), allocator),
            allocator);
    }
    return object;
}

}  // namespace cli
