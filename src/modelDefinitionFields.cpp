/*
 * Turns what was typed for files, passwords and object identifiers into query values, JSON or form
 * parts. A definition's graph builds parse nodes that store their text under an instance number,
 * and getValues, getJson and getForm later read the context under the same number. Password and
 * filtered field use two numbers: their own for prompt requests, names and null markers, the inner
 * definition's for ordinary values. The filtered field moves names from its own slot to the inner
 * one in a copy of the context and then delegates. It needs graph to run first, which looks the
 * resolver up.
 */
#include "modelDefinitionFields.h"

#include <cctype>
#include <stdexcept>
#include <vector>

#include "cliInputStream.h"
#include "cliPrintStream.h"
#include "exceptions.h"
#include "globals.h"
#include "messageCatalogue.h"
#include "modelDefinitionRegistry.h"
#include "modelDefinitions.h"
#include "parseNodesChoice.h"
#include "parseNodesKeywords.h"
#include "parseNodesValues.h"
#include "utils.h"
#include "utilsJson.h"
#include "utilsTracing.h"

namespace cli {

namespace {

// The schema version from which the server resolves "name:" texts itself.
const int nameMappingMajorVersion = 3;

// Stored by the -nameSecure flag under the password's own number. PasswordDefinition::getValues
// compares entries there with the null marker alone, so this text and anything else that is not
// the marker causes a prompt.
const char* const secureRequest = "secure";
// Put in front of a name the server is to resolve: "web1" goes out as "name:web1".
const char* const namePrefix = "name:";

// An absent list and an empty one both come back as nullptr, so that callers may use front() after
// the one null test.
const value_list_t* ownValues(const value_context_t& context, std::int32_t id) {
    const value_list_t* values = context.findValues(id);
    return values == nullptr || values->empty() ? nullptr : values;
}

// The marker is stored under the id passed in, so the caller has to pass the number it reads
// later. For the name "owner" the option word is "clear_owner".
ParseNodePtr clearFlag(const std::string& name, const ParseNodeWeak& successor, const VersionNotes& notes,
                       std::int32_t id, SessionContext* session) {
    return std::make_shared<AbstractPropertyFlag>("clear_" + name, "", successor, false,
                                                  Message(msgSetNull).arg(name).format(), false, notes, nullValueMarker,
                                                  id, session);
}

// The cast matters because std::isalnum is undefined for negative char values, which bytes above
// 127 can be. An underscore is no word character here, so "id" in "host_id" counts as a word of
// its own.
bool isWordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The text is folded to lower case but the tail is not, so the tail has to be passed in lower
// case, with its exact length: "hostID" ends with "id", 2.
bool endsWithIgnoringCase(const std::string& text, const char* tail, std::size_t length) {
    // Without this test the unsigned subtraction below would wrap around for a text shorter than
    // the tail.
    if (text.size() < length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[text.size() - length + i])) != tail[i]) return false;
    }
    return true;
}

// A JSON string or null of one collected value.
WipingValue valueJson(ValueHolder& holder, WipingPoolAllocator& allocator) {
    const char* text = holder.value();
    if (nullValueMarker == text) return WipingValue(rapidjson::kNullType);
    // Built with the allocator, the value holds its own copy of the text. It has to, since the
    // holders are local to the getJson that calls this and are gone when it returns.
    return WipingValue(text, allocator);
}

}  // namespace

// ---- FileTypeDefinition -------------------------------------------------------------

FileTypeDefinition::FileTypeDefinition(const std::string& jsonPath, const rapidjson::Value& schema)
    : DefinitionBase(jsonPath, schema) {}

// Null tells the holder to keep the definition it has; a non-null result would replace it.
DefinitionPtr FileTypeDefinition::resolve() { return nullptr; }

// A plain copy is enough: there is no inner definition that would have to be cloned along with it.
DefinitionPtr FileTypeDefinition::clone() { return std::make_shared<FileTypeDefinition>(*this); }

ValueHolderList FileTypeDefinition::getValues(const value_context_t& context) const {
    ValueHolderList values;
    const value_list_t* paths = ownValues(context, instanceNumber_);
    if (paths != nullptr) values.push_back(std::make_shared<ValueHolderString>(paths->front()));
    return values;
}

DefinitionJson FileTypeDefinition::getJson(const value_context_t&, WipingPoolAllocator&) const {
    throw std::runtime_error("Not supported");
}

ParseNodePtr FileTypeDefinition::graph(const std::string& name, const ParseNodeWeak& successor,
                                       SessionContext* session) {
    auto path = std::make_shared<AbstractBareArgument>("<file>", successor, session, instanceNumber_);
    ParseNodePtr option = makePropertyFlag(name, *description_, versionData_.notes(), path);
    if (!nullable_) return option;
    return std::make_shared<AbstractChoice>(
        std::vector<ParseNodePtr>{option, clearFlag(name, successor, versionData_.notes(), instanceNumber_, session)},
        successor, false);
}

bool FileTypeDefinition::isTheSame(const DefinitionPtr& other) const {
    const auto* file = dynamic_cast<const FileTypeDefinition*>(other.get());
    return file != nullptr && equalsBase(*file);
}

void FileTypeDefinition::observe(const std::string&, const rapidjson::Value&, ModelDefinitionObserver&) const {
    throw std::runtime_error("Not supported");
}

std::shared_ptr<HttpFormDataSourceBase> FileTypeDefinition::getForm(const std::string& fieldName,
                                                                    const value_context_t& context) const {
    const value_list_t* paths = ownValues(context, instanceNumber_);
    if (paths == nullptr) return nullptr;
    return std::make_shared<HttpFormDataSourceFile>(fieldName, paths->front());
}

std::string FileTypeDefinition::convertToServerFormat(const std::string&, bool) const {
    throwUnsupported("FileTypeDefinition", "convertToServerFormat");
}

std::string FileTypeDefinition::formatDescription(bool plural) const {
    return Message(plural ? msgFiles : msgFile).format();
}

rapidjson::Value FileTypeDefinition::metaDescription(JsonAllocator&) const {
    return rapidjson::Value(rapidjson::kNullType);
}

// ---- PasswordDefinition ---------------------------------------------------------------

PasswordDefinition::PasswordDefinition(ModelDefinitions* registry, const std::string& jsonPath,
                                       const rapidjson::Value& schema)
    : DefinitionBase(jsonPath, schema),
      definition_(std::make_shared<SimpleTypeDefinition<std::string>>(jsonPath, schema)),
      inputStream_(registry != nullptr ? registry->inputStream_ : nullptr),
      outputStream_(registry != nullptr ? registry->outputStream_ : nullptr) {}

// The inner definition is shared with the source until clone replaces it. The clone slot is left
// out of the list, so the copy starts with an empty one instead of the source's.
PasswordDefinition::PasswordDefinition(const PasswordDefinition& other)
    : DefinitionBase(other),
      definition_(other.definition_),
      inputStream_(other.inputStream_),
      outputStream_(other.outputStream_),
      optionName_(other.optionName_) {}

// Used in the refusal when the prompt got no answer. Before graph has run no option word is known
// and the schema path stands in; with the name "admin" the result is "-adminSecure".
std::string PasswordDefinition::secureOptionName() const {
    if (optionName_.empty()) return "the password " + *jsonPath_;
    return "-" + optionName_ + "Secure";
}

// The resolved definition goes inside the wrapper and null is returned, so the holder keeps the
// wrapper. Handing the inner definition out would lose the prompt and the hiding of secrets.
DefinitionPtr PasswordDefinition::resolve() {
    DefinitionPtr resolved = definition_->resolve();
    if (resolved) definition_ = resolved;
    return nullptr;
}

// The inner definition is cloned only if this call made the copy. A copy that was already in the
// slot has had that done, and a second round would exchange its inner definition under its other
// holders.
DefinitionPtr PasswordDefinition::clone() {
    CopyOnWriteGuard<PasswordDefinition> guard = copyOnWrite(cloneSlot_, *this);
    DefinitionPtr copy = guard.copy();
    if (guard.created()) guard.copy()->definition_ = definition_->clone();
    return copy;
}

ValueHolderList PasswordDefinition::getValues(const value_context_t& context) const {
    // Every secret given, typed or asked for, is a hidden text of the run
    // before it goes into any request (a query, a path, a header, a body).
    ValueHolderList values = definition_->getValues(context);
    for (const ValueHolderPtr& value : values) {
        // The null marker stands for a cleared value and is no secret, so it is not registered as
        // one.
        if (nullValueMarker != value->value()) hideSecretInTrace(std::string_view(value->value()));
    }
    // This list holds the entries written by the -nameSecure and -clear_name flags. Values typed
    // with -name came from the inner definition above, so they precede the prompted ones in the
    // result.
    const value_list_t* requests = ownValues(context, instanceNumber_);
    if (requests == nullptr) return values;
    for (const std::string& request : *requests) {
        // Tested before the streams are needed, so that clearing a password neither prompts nor
        // requires a console.
        if (request == nullValueMarker) {
            values.push_back(std::make_shared<ValueHolderString>(nullValueMarker));
            continue;
        }
        // The streams are null when the definition was built without a registry. That is refused
        // here and not earlier, because a password typed as -name works without them.
        if (inputStream_ == nullptr || outputStream_ == nullptr)
            throw std::runtime_error("No console to query " + *jsonPath_);
        // The prompt is passed as a callback, which leaves it to readPassword to decide when it is
        // written.
        SensitiveString secret = inputStream_->readPassword([this] {
            *outputStream_ << Message(msgPasswordPrompt).format();
            // The prompt does not end its line, so without the flush it could stay in the buffer
            // while the input is already waiting.
            outputStream_->flush();
        });
        // Sent, no answer would overwrite the server's value with nothing;
        // an empty value is given as such with -name "".
        if (isUnanswered(*inputStream_, secret.empty())) {
            refuseUnanswered(*inputStream_, *outputStream_, "No value was given for " + secureOptionName(), false,
                             false);
        }
        hideSecretInTrace(secret);
        // The answer stays in a secure holder, unlike the null marker, which needs only a plain
        // one.
        values.push_back(std::make_shared<ValueHolderSecureString>(secret));
        *outputStream_ << "\n";
        outputStream_->flush();
    }
    return values;
}

// Reading the values may prompt, and the answer is not kept in this definition. A second call for
// the same context would ask again, so build the JSON once and reuse it.
DefinitionJson PasswordDefinition::getJson(const value_context_t& context, WipingPoolAllocator& allocator) const {
    DefinitionJson result;
    ValueHolderList values = getValues(context);
    if (values.empty()) return result;
    result.present = true;
    // Set for a cleared password too. The enclosing object's getJson takes this flag over, so one
    // password marks the whole body as secret.
    result.secret = true;
    // A single value is sent as itself and several as an array: one typed value plus one
    // -nameSecure give an array of two, the typed one first.
    if (values.size() == 1) {
        result.value = valueJson(*values.front(), allocator);
        return result;
    }
    result.value.SetArray();
    for (const ValueHolderPtr& holder : values) result.value.PushBack(valueJson(*holder, allocator), allocator);
    return result;
}

// The two kinds of option write to different slots, which getValues relies on: the typed value
// goes through the inner definition, the Secure and clear flags go under this definition's number.
ParseNodePtr PasswordDefinition::graph(const std::string& name, const ParseNodeWeak& successor,
                                       SessionContext* session) {
    // The cast is tested because resolve may have put a definition of another type in place of the
    // one made by the constructor.
    auto* inner = dynamic_cast<UnconstraintedSimpleTypeDefinition<std::string>*>(definition_.get());
    if (inner == nullptr) throwUnsupported("PasswordDefinition", "graph");
    const VersionNotes notes = definition_->versionData_.notes();
    // Kept for secureOptionName, so that a later refusal names the option the user can type.
    // Building the grammar again under another name replaces it.
    optionName_ = name;
    std::vector<ParseNodePtr> alternatives{
        inner->graphValueOnly(name, successor, session),
        std::make_shared<AbstractPropertyFlag>(name + "Secure", "", successor, false,
                                               Message(msgSecureVersion).arg(name).format(), false, notes,
                                               secureRequest, instanceNumber_, session)};
    if (nullable_) alternatives.push_back(clearFlag(name, successor, notes, instanceNumber_, session));
    return std::make_shared<AbstractChoice>(alternatives, successor, false);
}

// The streams and the option name take no part in the comparison, so two equal passwords stay
// equal after a grammar was built for one of them.
bool PasswordDefinition::isTheSame(const DefinitionPtr& other) const {
    const auto* password = dynamic_cast<const PasswordDefinition*>(other.get());
    if (password == nullptr) return false;
    if (password == this) return true;
    return definition_->isTheSame(password->definition_) && equalsBase(*password);
}

void PasswordDefinition::observe(const std::string& path, const rapidjson::Value& value,
                                 ModelDefinitionObserver& observer) const {
    definition_->observe(path, value, observer);
}

// Goes through getValues, so making a form part can prompt just as making JSON can.
std::shared_ptr<HttpFormDataSourceBase> PasswordDefinition::getForm(const std::string& fieldName,
                                                                    const value_context_t& context) const {
    return makeValuesFormPart(fieldName, getValues(context));
}

std::string PasswordDefinition::convertToServerFormat(const std::string&, bool) const {
    throwUnsupported("PasswordDefinition", "convertToServerFormat");
}

std::string PasswordDefinition::formatDescription(bool plural) const {
    return Message(plural ? msgPasswords : msgPassword).format();
}

// The object's describeObject skips a null, which leaves out a password that has no xRef_.
rapidjson::Value PasswordDefinition::metaDescription(JsonAllocator&) const {
    return rapidjson::Value(rapidjson::kNullType);
}

// Enough to end the walk in ObjectDefinitionBase::isSensitive with true for the objects around it.
bool PasswordDefinition::isSensitive() const { return true; }

// ---- FilteredField --------------------------------------------------------------------

FilteredField::FilteredField(ModelDefinitions* registry, const std::string& jsonPath, const rapidjson::Value& schema,
                             const DefinitionPtr& inner)
    : DefinitionBase(jsonPath, schema),
      filterProvider_(registry != nullptr ? registry->rootObject_ : nullptr),
      definition_(inner) {}

// The resolver and the mark that it was looked up travel together, so a copy made after the lookup
// does not repeat it. The clone slot starts out empty.
FilteredField::FilteredField(const FilteredField& other)
    : DefinitionBase(other),
      filterProvider_(other.filterProvider_),
      definition_(other.definition_),
      filterByName_(other.filterByName_),
      filterLookupDone_(other.filterLookupDone_) {}

// As for a password, the wrapper stays in place and only its inner definition is replaced;
// otherwise the name option would vanish.
DefinitionPtr FilteredField::resolve() {
    DefinitionPtr resolved = definition_->resolve();
    if (resolved) definition_ = resolved;
    return nullptr;
}

DefinitionPtr FilteredField::clone() {
    CopyOnWriteGuard<FilteredField> guard = copyOnWrite(cloneSlot_, *this);
    DefinitionPtr copy = guard.copy();
    if (guard.created()) guard.copy()->definition_ = definition_->clone();
    return copy;
}

// For the xRef_ "group" the object looked for is "#/definitions/group_instance".
bool FilteredField::findResolver() {
    const std::string wanted = "#/definitions/" + *xRef_ + "_instance";
    if (!filterLookupDone_) {
        filterByName_ = filterProvider_ != nullptr ? filterProvider_->findFilterByName(wanted) : nullptr;
        // Marked as done even if nothing was found, so a failed lookup is not tried again, while
        // the warning below is still written on later calls.
        filterLookupDone_ = true;
    }
    if (filterByName_ != nullptr) return true;
    CLI_TRACE_WARN("Filter by name is not available for " + *jsonPath_ + " (object: " + wanted + ")");
    return false;
}

// A trailing "id" or "ids" is replaced and otherwise the suffix is appended. Singular: "hostId"
// becomes "hostName" and "zone" becomes "zoneName". Plural: "host_ids" becomes "host_names".
std::string FilteredField::nameOptionWord(const std::string& name, bool plural) {
    const char* tail = plural ? "ids" : "id";
    const std::size_t length = plural ? 3 : 2;
    const char* suffix = plural ? "Names" : "Name";
    if (name.size() < length || !endsWithIgnoringCase(name, tail, length)) return name + suffix;
    // The first letter of the tail alone decides the case of the new word, so "hostID" gives
    // "hostName".
    const bool lower = name[name.size() - length] == 'i';
    return name.substr(0, name.size() - length) + (lower ? (plural ? "names" : "name") : suffix);
}

// The identifier's own help text is reused if it names the identifier exactly once; with no
// mention or several, a general text built from the kind is used. "ID of the host" becomes "Name
// of the host".
std::string FilteredField::nameOptionDescription(const std::string& description, const std::string& kind) {
    static const char* const words[] = {"id", "Id", "ID", "Identifier", "identifier"};
    std::size_t found = 0;
    std::size_t where = 0;
    std::size_t length = 0;
    for (const char* word : words) {
        const std::string text(word);
        for (std::size_t at = description.find(text); at != std::string::npos;
             at = description.find(text, at + text.size())) {
            const std::size_t after = at + text.size();
            // Both ends have to be word ends. This keeps "id" from matching inside "width" and the
            // short words from being counted a second time inside "identifier".
            const bool startsWord = at == 0 || !isWordCharacter(description[at - 1]);
            const bool endsWord = after >= description.size() || !isWordCharacter(description[after]);
            if (!startsWord || !endsWord) continue;
            ++found;
            where = at;
            length = text.size();
        }
    }
    std::string result = found == 1 ? description.substr(0, where) + "name" + description.substr(where + length)
                                    : Message(msgUniqueName).arg(kind).format();
    // The word put in is lower case, so a text that began with the identifier needs its capital
    // back. A first character that is no letter stays as it is.
    if (!result.empty() && std::isalpha(static_cast<unsigned char>(result[0])) != 0)
        result[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(result[0])));
    return result;
}

// Identifiers are stored through the inner grammar, names and the null marker under this field's
// number, from where withNamePrefix carries them over. Without a resolver the inner grammar is
// used unchanged.
ParseNodePtr FilteredField::graph(const std::string& name, const ParseNodeWeak& successor, SessionContext* session) {
    if (!findResolver()) return definition_->graph(name, successor, session);
    const VersionNotes notes = definition_->versionData_.notes();
    auto breakNode = std::make_shared<BreakUsageAndHelp>(successor);
    std::vector<ParseNodePtr> alternatives{definition_->graph(name, breakNode, session)};
    auto value = std::make_shared<AbstractBareArgument>("<value>", breakNode, session, instanceNumber_);
    alternatives.push_back(
        makePropertyFlag(nameOptionWord(name, false), nameOptionDescription(*description_, *xRef_), notes, value));
    if (nullable_) alternatives.push_back(clearFlag(name, breakNode, notes, instanceNumber_, session));
    return std::make_shared<AbstractChoice>(alternatives, successor, false);
}

bool FilteredField::isNameMappingSupported() {
    const std::list<std::string> parts = splitSchemaVersion(".");
    // An empty version counts as not supported, and testing for it first keeps std::stoi from
    // throwing on an empty text.
    if (parts.empty() || schemaVersion.empty()) return false;
    // Compared as numbers, so that major version 10 ranks above 3, which it would not do as text.
    if (std::stoi(parts.front()) < nameMappingMajorVersion) return false;
    CLI_TRACE_DEBUG("Automatically ID to Name mapping supported as the model schema version is : " + schemaVersion);
    return true;
}

// Has three ways to fill the inner slot: prefixed names if the server resolves them, one lookup
// for a single name, and a joint lookup for several. The caller's context stays untouched, as the
// work is done on the copy.
value_context_t FilteredField::withNamePrefix(const value_context_t& context) const {
    value_context_t copy(context);
    const value_list_t* given = ownValues(copy, instanceNumber_);
    if (given == nullptr || filterByName_ == nullptr) return copy;
    std::list<std::string> markers;
    std::list<std::string> names;
    // The given list lies in the copy itself, so it is read out completely before setValue changes
    // that copy. Null markers are kept apart because they must be neither prefixed nor looked up.
    for (const std::string& text : *given) (text == nullValueMarker ? markers : names).push_back(text);
    if (!markers.empty()) copy.setValue(definition_->instanceNumber_, markers);
    if (names.empty()) return copy;
    if (isNameMappingSupported()) {
        std::list<std::string> prefixed;
        for (const std::string& name : names) {
            prefixed.push_back(namePrefix + name);
            CLI_TRACE_DEBUG("After adding prefix: " + prefixed.back());
        }
        copy.setValue(definition_->instanceNumber_, prefixed);
    } else if (names.size() == 1) {
        copy.setValue(definition_->instanceNumber_, {filterByName_->resolveName(*copy.session, names.front())});
    } else {
        std::list<std::string> ids = filterByName_->resolveNames(*copy.session, names);
        if (!ids.empty()) copy.setValue(definition_->instanceNumber_, ids);
    }
    return copy;
}

// The translation runs anew on each read, so with an older schema version a second read of the
// same names asks the resolver again.
ValueHolderList FilteredField::getValues(const value_context_t& context) const {
    return definition_->getValues(withNamePrefix(context));
}

DefinitionJson FilteredField::getJson(const value_context_t& context, WipingPoolAllocator& allocator) const {
    return definition_->getJson(withNamePrefix(context), allocator);
}

// The state of the lookup is compared too: a field whose grammar has been built differs from one
// that has not looked up its resolver yet.
bool FilteredField::isTheSame(const DefinitionPtr& other) const {
    const auto* field = dynamic_cast<const FilteredField*>(other.get());
    if (field == nullptr) return false;
    if (field == this) return true;
    return filterByName_ == field->filterByName_ && filterLookupDone_ == field->filterLookupDone_ &&
           definition_->isTheSame(field->definition_) && equalsBase(*field);
}

void FilteredField::observe(const std::string& path, const rapidjson::Value& value,
                            ModelDefinitionObserver& observer) const {
    definition_->observe(path, value, observer);
}

std::shared_ptr<HttpFormDataSourceBase> FilteredField::getForm(const std::string& fieldName,
                                                               const value_context_t& context) const {
    return definition_->getForm(fieldName, withNamePrefix(context));
}

std::string FilteredField::convertToServerFormat(const std::string& text, bool skipRangeCheck) const {
    return definition_->convertToServerFormat(text, skipRangeCheck);
}

std::string FilteredField::formatDescription(bool plural) const { return definition_->formatDescription(plural); }

// For a field with an xRef_ describeObject uses xRefDescription and does not come here.
rapidjson::Value FilteredField::metaDescription(JsonAllocator&) const { return rapidjson::Value(rapidjson::kNullType); }

bool FilteredField::isSensitive() const { return definition_->isSensitive(); }

// ---- FilteredFieldArray -----------------------------------------------------------------

FilteredFieldArray::FilteredFieldArray(const FilteredField& item) : FilteredField(item) {}

FilteredFieldArray::FilteredFieldArray(const FilteredFieldArray& other) : FilteredField(other) {}

// Needed besides the base version, which would make a plain FilteredField and lose the list
// behaviour. The slot used is this class's own, which hides the one of the base.
DefinitionPtr FilteredFieldArray::clone() {
    CopyOnWriteGuard<FilteredFieldArray> guard = copyOnWrite(cloneSlot_, *this);
    DefinitionPtr copy = guard.copy();
    if (guard.created()) guard.copy()->definition_ = definition_->clone();
    return copy;
}

DefinitionJson FilteredFieldArray::getJson(const value_context_t& context, WipingPoolAllocator& allocator) const {
    const value_list_t* own = ownValues(context, instanceNumber_);
    if (own != nullptr) {
        // One null marker anywhere in the list clears the whole field. Left to the base it would
        // end up as an element of an array.
        for (const std::string& text : *own) {
            if (text != nullValueMarker) continue;
            DefinitionJson cleared;
            cleared.present = true;
            return cleared;
        }
    }
    DefinitionJson result = FilteredField::getJson(context, allocator);
    // The inner definition gives a single value bare, while the server expects a list: one
    // identifier 7 becomes [7]. PushBack moves the value out of the result, which then receives
    // the array.
    if (result.present && !result.value.IsArray()) {
        WipingValue array(rapidjson::kArrayType);
        array.PushBack(result.value, allocator);
        result.value = std::move(array);
    }
    return result;
}

ParseNodePtr FilteredFieldArray::graph(const std::string& name, const ParseNodeWeak& successor,
                                       SessionContext* session) {
    const VersionNotes notes = definition_->versionData_.notes();
    // The empty name yields an element without an option word of its own, and the terminal ends
    // that element so that the list around it can take the next one.
    ParseNodePtr item = definition_->graph("", AbstractSimpleArrayTerminal::instance(), session);
    if (!findResolver()) {
        return makePropertyFlag(name, *description_, notes, std::make_shared<AbstractSimpleArray>(item, successor));
    }
    auto breakNode = std::make_shared<BreakUsageAndHelp>(successor);
    std::vector<ParseNodePtr> alternatives{
        makePropertyFlag(name, *description_, notes, std::make_shared<AbstractSimpleArray>(item, breakNode))};
    auto nameItem = std::make_shared<AbstractBareArgument>("<value>", AbstractSimpleArrayTerminal::instance(), session,
                                                           instanceNumber_);
    // The names are stored under this field's number and the identifiers under the inner one's, as
    // for the single field. A property "ids" gets the second option "names".
    alternatives.push_back(makePropertyFlag(nameOptionWord(name, true), Message(msgListOfNames).arg(*xRef_).format(),
                                            notes, std::make_shared<AbstractSimpleArray>(nameItem, breakNode)));
    if (nullable_) alternatives.push_back(clearFlag(name, breakNode, notes, instanceNumber_, session));
    return std::make_shared<AbstractChoice>(alternatives, successor, false);
}

// The base comparison would accept a plain field as well, since it casts to FilteredField, so the
// list type is checked here first.
bool FilteredFieldArray::isTheSame(const DefinitionPtr& other) const {
    if (dynamic_cast<const FilteredFieldArray*>(other.get()) == nullptr) return false;
    return FilteredField::isTheSame(other);
}

}  // namespace cli
