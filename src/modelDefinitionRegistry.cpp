#include "modelDefinitionRegistry.h"

#include <stdexcept>

#include "exceptions.h"
#include "modelDefinitionArrays.h"
#include "modelDefinitionFields.h"
#include "modelDefinitionObjects.h"
#include "modelDefinitions.h"
#include "utilsJson.h"
#include "utilsTracing.h"

namespace cli {

namespace {

const char* const definitionsPrefix = "#/definitions/";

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
    for (const utils::KeywordRow& row : table) {
        if (text == row.keyword) return row.value;
    }
    throw UnmappedEnumException(text, path);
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

// Copies the link's own texts over a copy of what it names.
void adjustToLink(DefinitionBase& copy, const DefinitionBase& link, const DefinitionBase& target) {
    if (!link.description_->empty() && *link.description_ != *target.description_)
        copy.description_ = link.description_;
    if (!link.xRef_->empty() && *link.xRef_ != *target.xRef_) copy.xRef_ = link.xRef_;
    if (link.nullable_ && !target.nullable_) copy.nullable_ = true;
}

[[noreturn]] void throwLinkOperation(const DefinitionBase& link, const char* operation) {
    link.throwUnsupported("LinkDefinition", operation);
}

[[noreturn]] void throwIndirectOperation(const DefinitionBase& ref, const char* operation) {
    ref.throwUnsupported("IndirectRef", operation);
}

}  // namespace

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

ModelDefinitions::ModelDefinitions(const std::string& prefix, const rapidjson::Value& definitions,
                                   ModelFilterProvider* rootObject, CliInputStream* inputStream,
                                   CliPrintStream* outputStream, bool keepUnresolved)
    : modelDefinitions_(this), rootObject_(rootObject), inputStream_(inputStream), outputStream_(outputStream) {
    CLI_TRACE_SCOPE();
    if (!definitions.IsObject())
        throw WrongTypeExceptionImpl("definitions", jsonObject, definitions, "#", CLI_SOURCE_FILE, __LINE__);
    for (const auto& member : definitions.GetObject()) {
        const std::string key =
            prefix + "/" + std::string(member.name.GetString(), member.name.GetStringLength()).c_str();
        try {
            DefinitionPtr definition = makeDefinition(this, key, member.value);
            definitions_.emplace(key, definition);
        } catch (const SilentlyDropExceptionImpl&) {
            // The drop traced itself; links to it fail on their own.
        }
    }
    if (keepUnresolved) return;
    for (auto entry = definitions_.begin(); entry != definitions_.end();) {
        auto placeholder = std::make_shared<IndirectRef>();
        inProgress_[entry->first] = placeholder;
        try {
            DefinitionPtr resolved = entry->second->resolve();
            if (resolved) entry->second = resolved;
        } catch (const SilentlyDropExceptionImpl&) {
            // One definition the client cannot represent (a required member
            // that cannot be resolved, a bad discriminator) costs that
            // definition alone, not the whole model; its drop traced itself
            // and later links to it fail as links to a missing name.
            inProgress_.erase(entry->first);
            entry = definitions_.erase(entry);
            continue;
        } catch (...) {
            inProgress_.erase(entry->first);
            throw;
        }
        placeholder->setTarget(entry->second);
        inProgress_.erase(entry->first);
        ++entry;
    }
}

DefinitionPtr ModelDefinitions::find(const std::string& key) const {
    const auto found = definitions_.find(key);
    return found == definitions_.end() ? DefinitionPtr() : found->second;
}

// ---- links ----------------------------------------------------------------------

LinkDefinition::LinkDefinition(ModelDefinitions* registry, const std::string& jsonPath, const rapidjson::Value& schema,
                               const std::string& reference)
    : DefinitionBase(jsonPath, schema), modelDefinitions_(registry), reference_(reference) {}

DefinitionPtr LinkDefinition::resolve() {
    const auto pending = modelDefinitions_->inProgress_.find(reference_);
    if (pending != modelDefinitions_->inProgress_.end()) {
        const std::shared_ptr<IndirectRef> placeholder = pending->second;
        DefinitionPtr copy = placeholder->clone();
        copy->jsonPath_ = jsonPath_;
        adjustToLink(*copy, *this, *placeholder);
        return copy;
    }
    const auto named = modelDefinitions_->definitions_.find(reference_);
    if (named == modelDefinitions_->definitions_.end())
        throw UnresolvedLinkExceptionImpl(reference_, *jsonPath_, CLI_SOURCE_FILE, __LINE__);
    const DefinitionPtr target = named->second;
    auto placeholder = std::make_shared<IndirectRef>();
    modelDefinitions_->inProgress_[reference_] = placeholder;
    DefinitionPtr result;
    try {
        DefinitionPtr resolved = target->resolve();
        const DefinitionPtr effective = resolved ? resolved : target;
        const bool same = *effective->jsonPath_ == reference_ &&
                          (description_->empty() || *description_ == *effective->description_) &&
                          (xRef_->empty() || *xRef_ == *effective->xRef_) && (!nullable_ || effective->nullable_);
        if (same) {
            result = effective;
        } else {
            result = effective->clone();
            if (*effective->jsonPath_ != reference_) result->jsonPath_ = jsonPath_;
            adjustToLink(*result, *this, *effective);
        }
    } catch (...) {
        modelDefinitions_->inProgress_.erase(reference_);
        throw;
    }
    placeholder->setTarget(result);
    modelDefinitions_->inProgress_.erase(reference_);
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

IndirectRef::IndirectRef(const IndirectRef& other) : DefinitionBase(other), target_(other.target_) {}

DefinitionPtr IndirectRef::resolve() { return nullptr; }

DefinitionPtr IndirectRef::clone() {
    auto copy = std::make_shared<IndirectRef>(*this);
    if (!target()) pendingClones_.push_back(copy);
    return copy;
}

ValueHolderList IndirectRef::getValues(const value_context_t&) const { throwIndirectOperation(*this, "getValues"); }

DefinitionJson IndirectRef::getJson(const value_context_t&, WipingPoolAllocator&) const {
    throwIndirectOperation(*this, "getJson");
}

ParseNodePtr IndirectRef::graph(const std::string&, const ParseNodeWeak&, SessionContext*) {
    throw SilentlyDropExceptionImpl("self-reference in command line argument graph", *jsonPath_, CLI_SOURCE_FILE,
                                    __LINE__);
}

bool IndirectRef::isTheSame(const DefinitionPtr& other) const {
    const auto* ref = dynamic_cast<const IndirectRef*>(other.get());
    return ref != nullptr && isSameTarget(*ref);
}

void IndirectRef::observe(const std::string& path, const rapidjson::Value& value,
                          ModelDefinitionObserver& observer) const {
    const DefinitionPtr definition = target();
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
    if (!definition) throwIndirectOperation(*this, "formatDescription");
    return definition->formatDescription(plural);
}

rapidjson::Value IndirectRef::metaDescription(JsonAllocator& allocator) const {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type", "reference", allocator);
    object.AddMember("ref", rapidjson::Value(jsonPath_->c_str(), allocator), allocator);
    if (!description_->empty())
        object.AddMember("description", rapidjson::Value(description_->c_str(), allocator), allocator);
    addMetaData(object, allocator);
    return object;
}

void IndirectRef::setTarget(const DefinitionPtr& definition) {
    target_ = definition;
    jsonPath_ = definition->jsonPath_;
    instanceNumber_ = definition->instanceNumber_;
    if (description_->empty()) description_ = definition->description_;
    if (xRef_->empty()) xRef_ = definition->xRef_;
    if (!nullable_) nullable_ = definition->nullable_;
    std::list<std::shared_ptr<IndirectRef>> pending;
    pending.swap(pendingClones_);
    for (const std::shared_ptr<IndirectRef>& clone : pending) clone->setTarget(definition);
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
