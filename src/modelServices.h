// The few pieces of the REST model and of the simple value types that the
// value nodes of the grammar build on: the version notes of enumeration values
// and the string enumeration constraint.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace cli {

class ParseNode;
class SessionContext;

// For each of "x-added_value", "x-deprecated_value" and "x-removed_value" of
// one schema type: version text (interned) -> the value texts it names.
class ModelValueVersionData {
public:
    // Ordered by the version text, not by where the interned text lives, so
    // that "the first version naming a value" is the same in every run.
    struct TextLess {
        bool operator()(const std::string* a, const std::string* b) const { return *a < *b; }
    };
    using VersionMap = std::map<const std::string*, std::list<std::string>, TextLess>;

    ModelValueVersionData() = default;
    // Reads the three members of `schema`; an absent member gives an empty map,
    // a member that is no object or an entry that is no array throws
    // WrongTypeExceptionImpl located at `location`.
    ModelValueVersionData(const rapidjson::Value& schema, const std::string& location);

    // The version of the first entry (in map order) of `map` naming `value`.
    static const std::string* versionOf(const VersionMap& map, const std::string& value);

    VersionMap added;
    VersionMap deprecated;
    VersionMap removed;
};

template <typename T>
class EnumerationConstaraint;

// The allowed texts of a string type.
template <>
class EnumerationConstaraint<std::string> {
public:
    // The stored copy of an allowed text; ConversionError (message 75) for one
    // that is not allowed.
    const std::string* findValue(const std::string& text) const;
    // "enumerated value(s) (...)" with the texts sorted and quoted.
    std::string valuesHint(bool plural) const;
    // The enumerated-value node of the allowed texts, storing under
    // `instanceNumber` (defined with the value nodes).
    std::shared_ptr<ParseNode> createValueNode(std::int32_t instanceNumber, const std::weak_ptr<ParseNode>& successor,
                                               SessionContext* session) const;

    std::list<std::string> values;
    std::set<std::string> valueSet;
    ModelValueVersionData versionData;
};

using StringEnumerationConstraint = EnumerationConstaraint<std::string>;

}  // namespace cli
