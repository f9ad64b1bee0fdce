#include "modelDefinitionRegistry.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "exceptionJson.h"
#include "exceptions.h"
#include "messageCatalogue.h"
#include "modelDefinitionArrays.h"
#include "modelDefinitionFields.h"
#include "modelDefinitionObjects.h"
#include "modelDefinitionObserver.h"
#include "modelDefinitions.h"
#include "utils.h"
#include "utilsJson.h"
#include "utilsJsonParse.h"
#include "utilsTracing.h"

namespace cli {

namespace {

enum SchemaType {
    typeObject = 0,
    typeString = 1,
    typeInteger = 2,
    typeArray = 3,
    typeBoolean = 4,
    typeNumber = 5,
    typeFile = 7
};

const utils::KeywordRow schemaTypes[] = {
    {typeObject, "object"},   {typeString, "string"}, {typeInteger, "integer"}, {typeArray, "array"},
    {typeBoolean, "boolean"}, {typeNumber, "number"}, {typeFile, "file"},
};

enum NumberFormat {
    formatInt8 = 0,
    formatInt16,
    formatInt32,
    formatInt64,
    formatUint8,
    formatUint16,
    formatUint32,
    formatUint64,
    formatFloat,
    formatDouble
};

const utils::KeywordRow numberFormats[] = {{formatFloat, "float"}, {formatDouble, "double"}};

enum Units { unitsNone = 0, unitsBytes = 1 };
const utils::KeywordRow unitKeywords[] = {{unitsNone, "none"}, {unitsBytes, "bytes"}};

template <std::size_t N>
int lookUp(const std::string& text, const std::string& path, const utils::KeywordRow (&table)[N]) {
    return utils::mapKeywordTable(text, path, table);
}

template <typename T>
DefinitionPtr makeScalar(const std::string& path, const rapidjson::Value& schema, bool bytes) {
    if (bytes) return std::make_shared<SimpleTypeDefinition<size::object_size_t<T>>>(path, schema);
    return std::make_shared<SimpleTypeDefinition<T>>(path, schema);
}

enum StringKind { kindText, kindDateTime, kindTimeOfDay, kindPassword };

struct StringFormatRow {
    const char* format;
    StringKind kind;
};

const StringFormatRow stringFormats[] = {
    {"date-time", kindDateTime},
    {"datetime", kindDateTime},
    {"$date-time", kindDateTime},
    {"Datetime", kindDateTime},
    {"timestamp", kindTimeOfDay},
    {"password", kindPassword},
    {"character varying", kindText},
    {"text", kindText},
    {"uuid", kindText},
    {"uri", kindText},
    {"ip-address", kindText},
    {"", kindText},
};

[[noreturn]] void throwLinkOperation(const DefinitionBase& link, const char* operation) {
    link.throwUnsupported("LinkDefinition", operation);
}

[[noreturn]] void throwIndirectOperation(const DefinitionBase& ref, const char* operation) {
    ref.throwUnsupported("IndirectRef", operation);
}

}  // namespace

bool addsOwnTexts(const DefinitionBase& link, const DefinitionBase& target) {
    return (!link.description_->empty() && *link.description_ != *target.description_) ||
           (!link.xRef_->empty() && *link.xRef_ != *target.xRef_) || (link.nullable_ && !target.nullable_);
}

void adjustToLink(DefinitionBase& copy, const DefinitionBase& link, const DefinitionBase& target) {
    if (!link.description_->empty() && *link.description_ != *target.description_)
        copy.description_ = link.description_;
    if (!link.xRef_->empty() && *link.xRef_ != *target.xRef_) copy.xRef_ = link.xRef_;
    if (link.nullable_ && !target.nullable_) copy.nullable_ = true;
}

// ---- the factory ------------------------------------------------------------

DefinitionPtr makeDefinition(ModelDefinitions* registry, const std::string& path, const rapidjson::Value& schema) {
    const rapidjson::Value* allOf = utils::findMember(schema, "allOf", path);
    if (allOf != nullptr && !allOf->IsNull())
        return std::make_shared<CompositeObjectDefinition>(registry, path, schema, *allOf);
    const std::string reference = utils::getMemberAsTextOr(schema, "$ref", path, "");
    if (!reference.empty()) return std::make_shared<LinkDefinition>(registry, path, schema, reference);
    const std::string type = utils::getMemberAsTextOr(schema, "type", path, "object");
    switch (lookUp(type, path, schemaTypes)) {
    case typeObject: {
        const std::string discriminator = utils::getMemberAsTextOr(schema, "discriminator", path, "");
        if (!discriminator.empty())
            return std::make_shared<PolymorphicObjectDefinition>(registry, path, schema, discriminator);
        return std::make_shared<ObjectDefinition>(registry, path, schema);
    }
    case typeString: return makeStringDefinition(registry, path, schema);
    case typeInteger: return makeNumberDefinition(path, schema, false);
    case typeArray: return std::make_shared<ArrayDefinition>(registry, path, schema);
    case typeBoolean: return std::make_shared<SimpleTypeDefinition<bool>>(path, schema);
    case typeNumber: return makeNumberDefinition(path, schema, true);
    default: return std::make_shared<FileTypeDefinition>(path, schema);
    }
}

DefinitionPtr makeNumberDefinition(const std::string& path, const rapidjson::Value& schema, bool isNumber) {
    // A number without a usable format stays a floating number: reading it as
    // an integer would refuse or cut every fractional value.
    int format = isNumber ? formatDouble : formatInt32;
    try {
        const std::string text = utils::getMemberAsTextOr(schema, "format", path, isNumber ? "double" : "int32");
        format = isNumber ? lookUp(text, path, numberFormats) : utils::mapIntegerFormat(text, path);
    } catch (const std::exception& e) {
        CLI_TRACE_WARN(std::string("Format parsing failed with: \"") + e.what() + "\". Defaulting to " +
                       (isNumber ? "double." : "int32."));
    }
    int units = unitsNone;
    try {
        units = lookUp(utils::getMemberAsTextOr(schema, "x-units", path, "none"), path, unitKeywords);
    } catch (const std::exception& e) {
        CLI_TRACE_WARN(std::string("X-units parsing failed with: \"") + e.what() + "\". Defaulting to none.");
    }
    const bool bytes = units == unitsBytes;
    switch (format) {
    case formatInt8: return makeScalar<signed char>(path, schema, bytes);
    case formatInt16: return makeScalar<short>(path, schema, bytes);
    case formatInt64: return makeScalar<long long>(path, schema, bytes);
    case formatUint8: return makeScalar<unsigned char>(path, schema, bytes);
    case formatUint16: return makeScalar<unsigned short>(path, schema, bytes);
    case formatUint32: return makeScalar<unsigned int>(path, schema, bytes);
    case formatUint64: return makeScalar<unsigned long long>(path, schema, bytes);
    case formatFloat: return makeScalar<float>(path, schema, bytes);
    case formatDouble: return makeScalar<double>(path, schema, bytes);
    default: return makeScalar<int>(path, schema, bytes);
    }
}

DefinitionPtr makeStringDefinition(ModelDefinitions* registry, const std::string& path,
                                   const rapidjson::Value& schema) {
    const std::string format = utils::getMemberAsTextOr(schema, "format", path, "");
    StringKind kind = kindText;
    bool known = false;
    for (const StringFormatRow& row : stringFormats) {
        if (format == row.format) {
            kind = row.kind;
            known = true;
            break;
        }
    }
    if (!known) CLI_TRACE_WARN("Unknown string format (" + format + ") in " + path);
    DefinitionPtr chosen;
    switch (kind) {
    case kindDateTime: chosen = std::make_shared<SimpleTypeDefinition<tz::utc_datetime_t>>(path, schema); break;
    case kindTimeOfDay:
        chosen = std::make_shared<SimpleTypeDefinition<tz::utc_abbreviated_time_t>>(path, schema);
        break;
    case kindPassword: chosen = std::make_shared<PasswordDefinition>(registry, path, schema); break;
    default: chosen = std::make_shared<SimpleTypeDefinition<std::string>>(path, schema); break;
    }
    if (chosen->xRef_->empty()) return chosen;
    return std::make_shared<FilteredField>(registry, path, schema, chosen);
}

// ---- the registry -------------------------------------------------------------

namespace {

// The root of `index` in the groups' union-find forest, halving paths.
std::uint32_t groupRoot(std::vector<std::uint32_t>& parent, std::uint32_t index) {
    while (parent[index] != index) {
        parent[index] = parent[parent[index]];
        index = parent[index];
    }
    return index;
}

void joinGroups(std::vector<std::uint32_t>& parent, std::uint32_t a, std::uint32_t b) {
    a = groupRoot(parent, a);
    b = groupRoot(parent, b);
    if (a != b) parent[a < b ? b : a] = a < b ? a : b;
}

// Whether a definition only names another: a link, or a composite of one
// part that is a link ("allOf" around a single reference).
bool onlyNamesAnother(const DefinitionBase& held) {
    if (dynamic_cast<const LinkDefinition*>(&held) != nullptr) return true;
    const auto* composite = dynamic_cast<const CompositeObjectDefinition*>(&held);
    return composite != nullptr && composite->allOf_.size() == 1 &&
           dynamic_cast<const LinkDefinition*>(composite->allOf_.front().get()) != nullptr;
}

// One name on the chain of definitions being resolved, while it is resolved.
class ChainEntry {
public:
    ChainEntry(std::vector<std::pair<std::string, bool>>& chain, const std::string& name, const DefinitionBase& held)
        : chain_(chain) {
        chain_.emplace_back(name, onlyNamesAnother(held));
    }
    ~ChainEntry() { chain_.pop_back(); }
    ChainEntry(const ChainEntry&) = delete;
    ChainEntry& operator=(const ChainEntry&) = delete;

private:
    std::vector<std::pair<std::string, bool>>& chain_;
};

// One link entering its definition for as long as it lives.
class LinkEntered {
public:
    LinkEntered(int& count, bool counted) : count_(count), counted_(counted) {
        if (counted_) ++count_;
    }
    ~LinkEntered() {
        if (counted_) --count_;
    }
    LinkEntered(const LinkEntered&) = delete;
    LinkEntered& operator=(const LinkEntered&) = delete;

private:
    int& count_;
    bool counted_;
};

// Why a named definition is left out, said of it in the user's words. A
// definition left out for a link to another one left out names that one
// without its own cause, so that a chain of them costs no more than a link each.
std::string leftOutReason(const SilentlyDropExceptionImpl& drop) {
    const auto* link = dynamic_cast<const UnresolvedLinkExceptionImpl*>(&drop);
    std::string why;
    if (link != nullptr && link->leftOutTarget) {
        why = "refers to \"" + link->reference + "\", which the client leaves out";
    } else {
        why = drop.plain.empty() ? std::string("has a form the client cannot read") : drop.plain;
    }
    return (drop.member.empty() ? std::string("it ") : "its member \"" + drop.member + "\" ") + why;
}

// The definition's name as its key holds it: up to its first NUL.
std::string_view keyName(const rapidjson::Value& name) { return std::string_view(name.GetString()); }

}  // namespace

ModelDefinitions::ModelDefinitions(const std::string& prefix, const rapidjson::Value& definitions,
                                   ModelFilterProvider* rootObject, CliInputStream* inputStream,
                                   CliPrintStream* outputStream, bool keepUnresolved, bool onDemand,
                                   const SchemaReferences* bodiesAsText)
    : modelDefinitions_(this),
      rootObject_(rootObject),
      inputStream_(inputStream),
      outputStream_(outputStream),
      prefix_(prefix),
      bodiesAsText_(bodiesAsText) {
    CLI_TRACE_SCOPE();
    if (!definitions.IsObject())
        throw WrongTypeExceptionImpl("definitions", jsonObject, definitions, "#", CLI_SOURCE_FILE, __LINE__);
    if ((onDemand || bodiesAsText != nullptr) && !keepUnresolved) {
        source_ = &definitions;
        findGroups();
        return;
    }
    for (auto member = definitions.MemberBegin(); member != definitions.MemberEnd(); ++member) add(member);
    if (keepUnresolved) return;
    for (auto entry = definitions_.begin(); entry != definitions_.end();) resolveEntry(entry);
}

rapidjson::SizeType ModelDefinitions::memberNamed(std::string_view name) const {
    if (nameSlots_.empty()) return memberNone;
    const std::size_t mask = nameSlots_.size() - 1;
    const rapidjson::Value::ConstMemberIterator members = source_->MemberBegin();
    for (std::size_t slot = std::hash<std::string_view>()(name) & mask;; slot = (slot + 1) & mask) {
        const rapidjson::SizeType held = nameSlots_[slot];
        if (held == 0) return memberNone;
        if (keyName(members[held - 1].name) == name) return held - 1;
    }
}

void ModelDefinitions::findGroups() {
    const rapidjson::SizeType count = source_->MemberCount();
    std::vector<std::uint32_t> parent(count);
    // At most half the slots are taken, so that a probe ends soon.
    std::size_t slots = 2;
    while (slots < 2 * static_cast<std::size_t>(count)) slots *= 2;
    nameSlots_.assign(slots, 0);
    const std::size_t mask = slots - 1;
    // A name given twice is one group: every copy is built, the first kept.
    rapidjson::SizeType index = 0;
    const rapidjson::Value::ConstMemberIterator members = source_->MemberBegin();
    for (auto member = members; member != source_->MemberEnd(); ++member, ++index) {
        parent[index] = index;
        const std::string_view name = keyName(member->name);
        std::size_t slot = std::hash<std::string_view>()(name) & mask;
        while (nameSlots_[slot] != 0 && keyName(members[nameSlots_[slot] - 1].name) != name) slot = (slot + 1) & mask;
        if (nameSlots_[slot] == 0) {
            nameSlots_[slot] = index + 1;
        } else {
            joinGroups(parent, nameSlots_[slot] - 1, index);
        }
    }
    // Every "$ref" text anywhere below a definition links it with the one
    // it names. More links than the factory follows only make groups larger.
    const std::string linkPrefix = prefix_ + "/";
    const auto link = [&](std::uint32_t from, std::string_view written) {
        if (from >= count) return;
        const std::string reference = referenceKey(written);
        if (reference.size() <= linkPrefix.size() || reference.compare(0, linkPrefix.size(), linkPrefix) != 0) return;
        const rapidjson::SizeType named = memberNamed(std::string_view(reference).substr(linkPrefix.size()));
        if (named != memberNone) joinGroups(parent, named, from);
    };
    if (bodiesAsText_ != nullptr) {
        for (const auto& reference : *bodiesAsText_) link(reference.first, reference.second);
    } else {
        std::vector<const rapidjson::Value*> pending;
        index = 0;
        for (auto member = source_->MemberBegin(); member != source_->MemberEnd(); ++member, ++index) {
            pending.push_back(&member->value);
            while (!pending.empty()) {
                const rapidjson::Value& value = *pending.back();
                pending.pop_back();
                if (value.IsArray()) {
                    for (const rapidjson::Value& element : value.GetArray()) pending.push_back(&element);
                    continue;
                }
                if (!value.IsObject()) continue;
                for (const auto& inner : value.GetObject()) {
                    if (inner.value.IsString() && inner.name.GetStringLength() == 4 &&
                        std::memcmp(inner.name.GetString(), "$ref", 4) == 0) {
                        link(index, std::string_view(inner.value.GetString(), inner.value.GetStringLength()));
                    } else if (inner.value.IsObject() || inner.value.IsArray()) {
                        pending.push_back(&inner.value);
                    }
                }
            }
        }
    }
    // Groups are numbered in the order of their first member; each one's
    // members follow the one before's in one block.
    std::vector<std::uint32_t> groupOfRoot(count, count);
    std::vector<std::uint32_t> groupOf(count);
    std::uint32_t groups = 0;
    for (rapidjson::SizeType i = 0; i < count; ++i) {
        const std::uint32_t root = groupRoot(parent, i);
        if (groupOfRoot[root] == count) groupOfRoot[root] = groups++;
        groupOf[i] = groupOfRoot[root];
    }
    groupStart_.assign(static_cast<std::size_t>(groups) + 1, 0);
    for (rapidjson::SizeType i = 0; i < count; ++i) ++groupStart_[groupOf[i] + 1];
    for (std::uint32_t group = 0; group < groups; ++group) groupStart_[group + 1] += groupStart_[group];
    groupMembers_.assign(count, 0);
    std::vector<std::uint32_t> filled(groupStart_.begin(), groupStart_.end() - 1);
    for (rapidjson::SizeType i = 0; i < count; ++i) groupMembers_[filled[groupOf[i]]++] = i;
    groupOfMember_.swap(groupOf);
    built_.assign(groups, false);
    unbuilt_ = groups;
}

void ModelDefinitions::add(const rapidjson::Value::ConstMemberIterator& member) {
    const std::string key = prefix_ + "/" + std::string(keyName(member->name));
    const NamedDefinitionScope named(key, prefix_.size() + 1);
    try {
        if (bodiesAsText_ != nullptr) {
            // The body was checked when the schema was parsed; it is parsed
            // again here and dropped once its definition is made, which
            // keeps nothing of it.
            const rapidjson::Value& text = member->value;
            if (!text.IsString()) throw std::logic_error("A definition body that is no text: " + key);
            rapidjson::Document body;
            const utils::JsonParseResult parsed = utils::parseJson(body, text.GetString(), text.GetStringLength());
            if (!parsed.ok()) throw ParseExceptionImpl(parsed.result, parsed.describe(), CLI_SOURCE_FILE, __LINE__);
            definitions_.emplace(key, makeDefinition(this, key, body));
            return;
        }
        DefinitionPtr definition = makeDefinition(this, key, member->value);
        definitions_.emplace(key, definition);
    } catch (const SilentlyDropExceptionImpl& e) {
        // The drop traced itself; links to it fail on their own, naming why
        // it is left out.
        if (!e.plain.empty() && definitions_.count(key) == 0) leftOut_.emplace(key, leftOutReason(e));
    }
}

void ModelDefinitions::resolveEntry(std::map<std::string, DefinitionPtr>::iterator& entry) {
    const std::shared_ptr<IndirectRef> placeholder = placeholderFor(entry->first);
    inProgress_[entry->first] = placeholder;
    try {
        const ResolveDepthGuard level(entry->first, ResolveDepthGuard::Level::definition);
        const ChainEntry chained(linkChain_, entry->first, *entry->second);
        DefinitionPtr resolved = entry->second->resolve();
        if (resolved) entry->second = resolved;
    } catch (const SilentlyDropExceptionImpl& e) {
        // One definition the client cannot represent (a required member
        // that cannot be resolved, a bad discriminator) costs that
        // definition alone, not the whole model; its drop traced itself
        // and later links to it fail as links to a missing name, or, when
        // only the command line cannot take it, as it did.
        if (e.printedAsSent) {
            droppedAsSent_[entry->first] = e.plain;
        } else {
            leftOut_[entry->first] = leftOutReason(e);
        }
        inProgress_.erase(entry->first);
        placeholder->setDropped();
        unfinished_.erase(entry->first);
        entry = definitions_.erase(entry);
        return;
    } catch (...) {
        inProgress_.erase(entry->first);
        throw;
    }
    placeholder->setTarget(entry->second);
    inProgress_.erase(entry->first);
    unfinished_.erase(entry->first);
    ++entry;
}

void ModelDefinitions::buildGroup(std::uint32_t group) {
    const rapidjson::SizeType* const first = groupMembers_.data() + groupStart_[group];
    const rapidjson::SizeType* const last = groupMembers_.data() + groupStart_[group + 1];
    std::vector<std::string> keys;
    for (const rapidjson::SizeType* index = first; index != last; ++index)
        keys.push_back(prefix_ + "/" + std::string(keyName((source_->MemberBegin() + *index)->name)));
    built_[group] = true;
    --unbuilt_;
    try {
        // Counted from the group's first definition, so that every command
        // and help meet the bounds at the same place.
        const ResolveDepthScope fresh;
        for (const rapidjson::SizeType* index = first; index != last; ++index) add(source_->MemberBegin() + *index);
        // Key order, as when every definition is resolved at once.
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        for (const std::string& key : keys) {
            auto entry = definitions_.find(key);
            if (entry != definitions_.end()) resolveEntry(entry);
        }
    } catch (...) {
        // The group is left unbuilt, so that asking again reports the same.
        for (const std::string& key : keys) {
            definitions_.erase(key);
            droppedAsSent_.erase(key);
            leftOut_.erase(key);
            unfinished_.erase(key);
        }
        built_[group] = false;
        ++unbuilt_;
        // Built when a command first needs it (a reply walked, a help
        // printed), a broken definition is the server's fault there too.
        rethrowAsSchemaFault();
    }
}

void ModelDefinitions::require(const std::string& key) {
    if (unbuilt_ == 0 || key.size() <= prefix_.size() || key.compare(0, prefix_.size(), prefix_) != 0 ||
        key[prefix_.size()] != '/')
        return;
    const rapidjson::SizeType named = memberNamed(std::string_view(key).substr(prefix_.size() + 1));
    if (named != memberNone && !built_[groupOfMember_[named]]) buildGroup(groupOfMember_[named]);
}

const std::map<std::string, DefinitionPtr>& ModelDefinitions::all() {
    for (std::uint32_t group = 0; unbuilt_ != 0 && group < groupCount(); ++group) {
        if (!built_[group]) buildGroup(group);
    }
    return definitions_;
}

DefinitionPtr ModelDefinitions::find(const std::string& key) {
    require(key);
    const auto found = definitions_.find(key);
    return found == definitions_.end() ? DefinitionPtr() : found->second;
}

std::shared_ptr<IndirectRef> ModelDefinitions::placeholderFor(const std::string& key) {
    const auto kept = unfinished_.find(key);
    if (kept != unfinished_.end()) return kept->second;
    const auto made = std::make_shared<IndirectRef>();
    unfinished_.emplace(key, made);
    return made;
}

bool ModelDefinitions::standsFor(const IndirectRef& placeholder, const std::string& key) const {
    const auto pending = inProgress_.find(key);
    // A copy of a copy stands for it too: a composite of one part or a link
    // with texts of its own copies the placeholder it resolved to.
    return pending != inProgress_.end() && pending->second->standsForSameAs(placeholder);
}

bool ModelDefinitions::holdsItself(const IndirectRef& placeholder, const std::string& key) const {
    if (standsFor(placeholder, key)) return true;
    // Or for a definition that only names this one, through any number of
    // such definitions: the one being resolved inside it.
    auto entry = linkChain_.rbegin();
    if (entry == linkChain_.rend() || entry->first != key) return false;
    for (++entry; entry != linkChain_.rend() && entry->second; ++entry) {
        if (standsFor(placeholder, entry->first)) return true;
    }
    return false;
}

// ---- references ---------------------------------------------------------------------

namespace {

// The value of a hexadecimal digit, or -1.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string ModelDefinitions::referenceKey(std::string_view reference) {
    if (reference.empty() || reference.front() != '#') return std::string(reference);
    // Percent-decoding first: an encoded "/" separates tokens, an encoded
    // "~" starts an escape, as the pointer's own would.
    std::string fragment;
    fragment.reserve(reference.size());
    for (std::size_t i = 1; i < reference.size(); ++i) {
        const int high = reference[i] == '%' && i + 2 < reference.size() ? hexValue(reference[i + 1]) : -1;
        const int low = high >= 0 ? hexValue(reference[i + 2]) : -1;
        if (low >= 0) {
            fragment += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            // A "%" that starts no escape stands for itself.
            fragment += reference[i];
        }
    }
    std::string key = "#";
    key.reserve(fragment.size() + 1);
    for (std::size_t i = 0; i < fragment.size(); ++i) {
        if (fragment[i] == '~' && i + 1 < fragment.size() && (fragment[i + 1] == '0' || fragment[i + 1] == '1')) {
            key += fragment[i + 1] == '0' ? '~' : '/';
            ++i;
        } else {
            key += fragment[i];
        }
    }
    return key;
}

// ---- shared parameters and responses ---------------------------------------------

const rapidjson::Value& ModelDefinitions::followShared(const rapidjson::Value& element, const char* section,
                                                       const std::string& jsonPath) const {
    const bool parameters = std::strcmp(section, "parameters") == 0;
    const rapidjson::Value* shared = parameters ? sharedParameters_ : sharedResponses_;
    const std::string prefix = std::string("#/") + section + "/";
    const rapidjson::Value* current = &element;
    for (int links = 0;; ++links) {
        if (!current->IsObject()) return *current;
        const rapidjson::Value::ConstMemberIterator ref = current->FindMember("$ref");
        if (ref == current->MemberEnd() || !ref->value.IsString()) return *current;
        if (links >= maxResolveDepth) {
            throw SchemaTooDeepException(
                std::string("The schema's shared ") + section + " refer to one another in a cycle or more than " +
                std::to_string(maxResolveDepth) + " levels deep (at \"" + jsonPath + "\"). The schema cannot be used.");
        }
        const std::string reference(ref->value.GetString(), ref->value.GetStringLength());
        const std::string key = referenceKey(reference);
        if (shared == nullptr || !shared->IsObject() || key.compare(0, prefix.size(), prefix) != 0) {
            throw UnresolvedLinkExceptionImpl(reference, jsonPath, CLI_SOURCE_FILE, __LINE__, section);
        }
        const std::string name = key.substr(prefix.size());
        const rapidjson::Value::ConstMemberIterator target =
            shared->FindMember(rapidjson::Value(rapidjson::StringRef(name.data(), name.size())));
        if (target == shared->MemberEnd())
            throw UnresolvedLinkExceptionImpl(reference, jsonPath, CLI_SOURCE_FILE, __LINE__, section);
        current = &target->value;
    }
}

// ---- links ----------------------------------------------------------------------

void ModelDefinitions::countMergedProperties(std::size_t count, const std::string& jsonPath) {
    if (count > maxMergedProperties - mergedProperties_) {
        throw SchemaTooDeepException("The schema's composite definitions (\"allOf\") take in more than " +
                                     std::to_string(maxMergedProperties) + " properties in all (at \"" + jsonPath +
                                     "\"). The schema cannot be used.");
    }
    mergedProperties_ += count;
}

LinkDefinition::LinkDefinition(ModelDefinitions* registry, const std::string& jsonPath, const rapidjson::Value& schema,
                               const std::string& reference)
    : DefinitionBase(jsonPath, schema),
      modelDefinitions_(registry),
      reference_(ModelDefinitions::referenceKey(reference)),
      written_(reference) {}

DefinitionPtr LinkDefinition::resolve() {
    const bool part = modelDefinitions_->resolvingPart_;
    modelDefinitions_->resolvingPart_ = false;
    ++modelDefinitions_->linkResolutions_;
    const auto pending = modelDefinitions_->inProgress_.find(reference_);
    if (pending != modelDefinitions_->inProgress_.end()) {
        // Links that lead back to where they started with nothing but links
        // between define nothing: the schema is at fault, whoever asks.
        const auto& chain = modelDefinitions_->linkChain_;
        bool onlyLinks = true;
        bool found = false;
        for (auto entry = chain.rbegin(); entry != chain.rend() && !found; ++entry) {
            onlyLinks = onlyLinks && entry->second;
            found = entry->first == reference_;
        }
        if (found && onlyLinks) {
            throw SchemaTooDeepException("The schema's definition \"" + reference_ +
                                         "\" refers back to itself through \"$ref\" links alone, so it defines "
                                         "nothing (at \"" +
                                         *jsonPath_ + "\"). The schema cannot be used.");
        }
        const std::shared_ptr<IndirectRef> placeholder = pending->second;
        DefinitionPtr copy = placeholder->clone();
        copy->takePlaceOf(*this);
        adjustToLink(*copy, *this, *placeholder);
        return copy;
    }
    // Built first, as its group's own turn: the levels within are counted
    // from the group's first definition, not from this link.
    modelDefinitions_->require(reference_);
    // One level deeper only where the link enters its definition: a link back
    // to one being resolved goes no deeper.
    const ResolveDepthGuard level(reference_, ResolveDepthGuard::Level::definition);
    const auto named = modelDefinitions_->definitions_.find(reference_);
    if (named == modelDefinitions_->definitions_.end()) {
        const auto dropped = modelDefinitions_->droppedAsSent_.find(reference_);
        if (dropped == modelDefinitions_->droppedAsSent_.end()) {
            UnresolvedLinkExceptionImpl unresolved(written_, *jsonPath_, CLI_SOURCE_FILE, __LINE__);
            const auto leftOut = modelDefinitions_->leftOut_.find(reference_);
            if (leftOut != modelDefinitions_->leftOut_.end()) {
                // The schema defines it: the user is told why it is left out.
                unresolved.leftOutTarget = true;
                unresolved.plain =
                    "refers to \"" + written_ + "\", which the client leaves out because " + leftOut->second;
            }
            throw unresolved;
        }
        // The same drop whichever resolves first, the definition or a link to it.
        SilentlyDropExceptionImpl drop("Refers to " + reference_ + ", which has no command-line form", *jsonPath_,
                                       CLI_SOURCE_FILE, __LINE__, dropped->second);
        drop.printedAsSent = true;
        throw drop;
    }
    const DefinitionPtr target = named->second;
    const std::shared_ptr<IndirectRef> placeholder = modelDefinitions_->placeholderFor(reference_);
    modelDefinitions_->inProgress_[reference_] = placeholder;
    DefinitionPtr result;
    DefinitionPtr effective;
    try {
        DefinitionPtr resolved;
        try {
            const ChainEntry chained(modelDefinitions_->linkChain_, reference_, *target);
            const LinkEntered entered(modelDefinitions_->linksEntered_, !part);
            resolved = target->resolve();
        } catch (const ResolveLaterException&) {
            if (part) throw;
            // Its own turn completes it; until then the placeholder stands
            // for it here, as for a link back to it.
            modelDefinitions_->inProgress_.erase(reference_);
            DefinitionPtr copy = placeholder->clone();
            copy->takePlaceOf(*this);
            adjustToLink(*copy, *this, *placeholder);
            return copy;
        }
        effective = resolved ? resolved : target;
        // The named definition takes its resolved form at once (as its own
        // turn would give it), so that the next link to it, or its own turn,
        // does not resolve the chain behind it again.
        if (resolved) {
            const auto again = modelDefinitions_->definitions_.find(reference_);
            if (again != modelDefinitions_->definitions_.end() && again->second == target) again->second = resolved;
        }
        const bool same = *effective->jsonPath_ == reference_ && !addsOwnTexts(*this, *effective);
        if (same) {
            result = effective;
        } else {
            // The link's own texts on a copy of the definition alone: what
            // lies below it is shared, as a link without texts shares all.
            result = effective->separateCopy();
            if (*effective->jsonPath_ != reference_) result->takePlaceOf(*this);
            adjustToLink(*result, *this, *effective);
        }
    } catch (...) {
        modelDefinitions_->inProgress_.erase(reference_);
        throw;
    }
    // What stands for the definition stands for the form the registry
    // keeps: this link's own copy lives only as long as the member holding
    // it, which an attempt resolved again may drop.
    const auto kept = modelDefinitions_->definitions_.find(reference_);
    placeholder->setTarget(kept != modelDefinitions_->definitions_.end() ? kept->second : effective);
    modelDefinitions_->inProgress_.erase(reference_);
    modelDefinitions_->unfinished_.erase(reference_);
    return result;
}

DefinitionPtr LinkDefinition::clone() { throwLinkOperation(*this, "clone"); }

ValueHolderList LinkDefinition::getValues(const value_context_t&) const { throwLinkOperation(*this, "getValues"); }

DefinitionJson LinkDefinition::getJson(const value_context_t&, WipingPoolAllocator&) const {
    throwLinkOperation(*this, "getJson");
}

ParseNodePtr LinkDefinition::graph(const std::string&, const ParseNodeWeak&, SessionContext*) {
    throwLinkOperation(*this, "graph");
}

bool LinkDefinition::isTheSame(const DefinitionPtr&) const { throwLinkOperation(*this, "isTheSame"); }

void LinkDefinition::observe(const std::string&, const rapidjson::Value&, ModelDefinitionObserver&) const {
    throwLinkOperation(*this, "observe");
}

std::shared_ptr<HttpFormDataSourceBase> LinkDefinition::getForm(const std::string&, const value_context_t&) const {
    throwLinkOperation(*this, "getForm");
}

std::string LinkDefinition::convertToServerFormat(const std::string&, bool) const {
    throwLinkOperation(*this, "convertToServerFormat");
}

std::string LinkDefinition::formatDescription(bool) const { throwLinkOperation(*this, "formatDescription"); }

rapidjson::Value LinkDefinition::metaDescription(JsonAllocator&) const { throwLinkOperation(*this, "metaDescription"); }

// ---- placeholders ------------------------------------------------------------------

IndirectRef::IndirectRef() : family_(std::make_shared<const char>('\0')) {}

IndirectRef::IndirectRef(const IndirectRef& other)
    : DefinitionBase(other), target_(other.target_), dropped_(other.dropped_), family_(other.family_) {}

DefinitionPtr IndirectRef::resolve() { return nullptr; }

DefinitionPtr IndirectRef::clone() {
    auto copy = std::make_shared<IndirectRef>(*this);
    if (!target()) pendingClones_.push_back(copy);
    return copy;
}

ValueHolderList IndirectRef::getValues(const value_context_t&) const { throwIndirectOperation(*this, "getValues"); }

DefinitionJson IndirectRef::getJson(const value_context_t&, WipingPoolAllocator&) const {
    // It has no grammar, so a command never gives it: its member is left out
    // of the object's body.
    return DefinitionJson();
}

ParseNodePtr IndirectRef::graph(const std::string&, const ParseNodeWeak&, SessionContext*) {
    throw SilentlyDropExceptionImpl("self-reference in command line argument graph", *jsonPath_, CLI_SOURCE_FILE,
                                    __LINE__, "contains itself");
}

bool IndirectRef::isTheSame(const DefinitionPtr& other) const {
    const auto* ref = dynamic_cast<const IndirectRef*>(other.get());
    return ref != nullptr && isSameTarget(*ref);
}

void IndirectRef::observe(const std::string& path, const rapidjson::Value& value,
                          ModelDefinitionObserver& observer) const {
    const DefinitionPtr definition = target();
    if (!definition && dropped_) {
        observer.onUntyped(observer.sentJson(value));
        return;
    }
    if (!definition) throwIndirectOperation(*this, "observe");
    definition->observe(path, value, observer);
}

std::shared_ptr<HttpFormDataSourceBase> IndirectRef::getForm(const std::string&, const value_context_t&) const {
    throwIndirectOperation(*this, "getForm");
}

std::string IndirectRef::convertToServerFormat(const std::string&, bool) const {
    throwIndirectOperation(*this, "convertToServerFormat");
}

std::string IndirectRef::formatDescription(bool plural) const {
    const DefinitionPtr definition = target();
    // A definition reached back from within itself holds members: left out,
    // it is named for what it was to be.
    if (!definition && dropped_) return Message(plural ? msgObjects : msgObject).format();
    if (!definition) throwIndirectOperation(*this, "formatDescription");
    return definition->formatDescription(plural);
}

rapidjson::Value IndirectRef::metaDescription(JsonAllocator& allocator) const {
    // An object is described where the description first meets it and
    // referred to after, whichever way it is reached: through a placeholder
    // too, or a definition met only through one would be described nowhere.
    const DefinitionPtr definition = target();
    if (!definition && dropped_) return rapidjson::Value(rapidjson::kNullType);
    if (dynamic_cast<const ObjectDefinitionBase*>(definition.get()) != nullptr) {
        rapidjson::Value described = definition->metaDescription(allocator);
        if (described.IsObject() && !description_->empty() && *description_ != *definition->description_) {
            described.RemoveMember("description");
            described.AddMember("description", utils::jsonText(*description_, allocator), allocator);
        }
        return described;
    }
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type", "reference", allocator);
    object.AddMember("ref", utils::jsonText(*jsonPath_, allocator), allocator);
    addNamedIn(object, allocator);
    if (!description_->empty()) object.AddMember("description", utils::jsonText(*description_, allocator), allocator);
    addMetaData(object, allocator);
    return object;
}

void IndirectRef::setTarget(const DefinitionPtr& definition) {
    target_ = definition;
    takePlaceOf(*definition);
    instanceNumber_ = definition->instanceNumber_;
    if (description_->empty()) description_ = definition->description_;
    if (xRef_->empty()) xRef_ = definition->xRef_;
    if (!nullable_) nullable_ = definition->nullable_;
    std::list<std::shared_ptr<IndirectRef>> pending;
    pending.swap(pendingClones_);
    for (const std::shared_ptr<IndirectRef>& clone : pending) clone->setTarget(definition);
}

void IndirectRef::setDropped() {
    dropped_ = true;
    std::list<std::shared_ptr<IndirectRef>> pending;
    pending.swap(pendingClones_);
    for (const std::shared_ptr<IndirectRef>& clone : pending) clone->setDropped();
}

bool IndirectRef::isSameTarget(const IndirectRef& other) const {
    if (this == &other) return true;
    const DefinitionPtr mine = target();
    const DefinitionPtr theirs = other.target();
    if (mine || theirs) {
        if (!mine || !theirs) return false;
        if (mine != theirs && !mine->isTheSame(theirs)) return false;
    }
    return equalsBase(other);
}

}  // namespace cli
