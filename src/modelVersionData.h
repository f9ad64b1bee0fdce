// When the schema says an element, or one value of an enumeration, appeared,
// became deprecated and was removed, by REST schema version.
#pragma once

#include <rapidjson/document.h>

#include <list>
#include <map>
#include <string>

#include "operation.h"
#include "parseNode.h"

namespace cli {

// For each of "x-added_value", "x-deprecated_value" and "x-removed_value" of
// one schema object: version text (interned) -> the enumeration value texts it
// names, in schema order.
class ModelValueVersionData {
public:
    // Ordered by the version text, not by where the interned text lives, so
    // that "the first version naming a value" is the same in every run.
    struct TextLess {
        bool operator()(const std::string* a, const std::string* b) const { return *a < *b; }
    };
    using VersionMap = std::map<const std::string*, std::list<std::string>, TextLess>;

    ModelValueVersionData() = default;
    // Reads the three tables of `schema`; see ModelVersionData::readValueVersions.
    ModelValueVersionData(const rapidjson::Value& schema, const std::string& path);

    // True when no table holds an entry.
    bool empty() const { return added.empty() && deprecated.empty() && removed.empty(); }

    // The version of the first entry (in map order) of `map` naming `value`, or null.
    static const std::string* versionOf(const VersionMap& map, const std::string& value);

    VersionMap added;
    VersionMap deprecated;
    VersionMap removed;
};

// "x-added", "x-deprecated" and "x-removed" of one schema element, each an
// interned text or null (absent or empty).
class ModelVersionData {
public:
    ModelVersionData() = default;
    // Reads the three members of `schema`; a member that is no JSON string
    // throws WrongTypeExceptionImpl.
    ModelVersionData(const rapidjson::Value& schema, const std::string& path);

    // The interned text of `member`, or null when it is absent or empty.
    static const std::string* readVersion(const rapidjson::Value& schema, const std::string& path,
                                          const std::string& member);
    // One value version table: absent gives an empty table; a member that is
    // no object, an entry that is no array or an element that is no string
    // throws WrongTypeExceptionImpl. A version named twice keeps its last list.
    static ModelValueVersionData::VersionMap readValueVersions(const rapidjson::Value& schema, const std::string& path,
                                                               const std::string& member);

    bool empty() const { return added_ == nullptr && deprecated_ == nullptr && removed_ == nullptr; }
    // The added and deprecated versions, as the grammar's nodes carry them.
    VersionNotes notes() const { return VersionNotes(added_, deprecated_); }
    // {"x-added", "x-deprecated", "x-removed"}, each only when set.
    rapidjson::Value toJson(JsonAllocator& allocator) const;

    // Pooled texts: equal pointers are equal texts.
    bool operator==(const ModelVersionData& other) const {
        return added_ == other.added_ && deprecated_ == other.deprecated_ && removed_ == other.removed_;
    }
    bool operator!=(const ModelVersionData& other) const { return !(*this == other); }

    const std::string* added_ = nullptr;
    const std::string* deprecated_ = nullptr;
    const std::string* removed_ = nullptr;
};

}  // namespace cli
