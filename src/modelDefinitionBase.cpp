/*
 * Holds the state and behaviour that the schema definitions share: base members read from JSON,
 * fresh instance numbers, limits on resolution depth, the bookkeeping of deep clones and the
 * release of collected values. Depth counts, the named definition being built and the filled clone
 * slots are thread-local, and scope objects change them on construction and put them back on
 * destruction, so these objects must end in reverse order on the thread that made them. Texts are
 * held as interned pointers that copies share, while each copy draws its own number from one
 * atomic counter.
 */
#include "modelDefinitionBase.h"

#include <stdexcept>
#include <vector>

#include "exceptions.h"
#include "modelDefinitionObserver.h"
#include "parseNodesKeywords.h"
#include "utilsJson.h"
#include "utilsTracing.h"

namespace cli {

namespace {

// Descriptions end with this hint where a value may be given by name; the
// client offers that form itself.
const char* const nameHint = "name:{name} can be used instead of {id}.";

// Gives the default constructor a real string to point at, since equalsBase and the description
// code dereference these pointers without a null check.
const std::string* emptyText() { return internString(std::string()); }

// fetch_add returns the value before the addition, so with the counter at 1 the caller gets 2 and
// the counter holds 2. Relaxed order is enough because the numbers need only be distinct; they
// order no other memory.
std::int32_t nextInstanceNumber() { return definitionCounter.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace

std::atomic<std::int32_t> definitionCounter{1};

namespace {
// Named definitions entered, and levels of every kind, on this thread.
thread_local int resolveDepth = 0;
thread_local int resolveNesting = 0;
}  // namespace

// Both limits are checked before either count is raised: a constructor that throws gets no
// destructor call, so a count raised earlier would stay raised on this thread. With a limit of
// 1000, the definition entered at depth 999 passes and the next one nested in it throws.
ResolveDepthGuard::ResolveDepthGuard(const std::string& jsonPath, Level level)
    : definition_(level == Level::definition) {
    if (definition_ && resolveDepth >= maxResolveDepth) {
        throw SchemaTooDeepException("The schema's definitions refer to one another more than " +
                                     std::to_string(maxResolveDepth) + " levels deep (at \"" + jsonPath +
                                     "\"). The schema cannot be used.");
    }
    // The bound works out at 1000 * 2 + 100 = 2100 live guards. Definition levels count here too,
    // so either limit can be the first one reached.
    if (resolveNesting >= maxResolveNesting) {
        throw SchemaTooDeepException("The schema's definitions nest lists, objects and their parts more than " +
                                     std::to_string(maxResolveNesting) + " levels deep (at \"" + jsonPath +
                                     "\"). The schema cannot be used.");
    }
    ++resolveNesting;
    if (definition_) ++resolveDepth;
}

ResolveDepthGuard::~ResolveDepthGuard() {
    --resolveNesting;
    if (definition_) --resolveDepth;
}

ResolveDepthScope::ResolveDepthScope() : depth_(resolveDepth), nesting_(resolveNesting) {
    resolveDepth = 0;
    resolveNesting = 0;
}

// Puts back the saved counts instead of subtracting, so guards still alive outside the scope
// decrement the same numbers they raised.
ResolveDepthScope::~ResolveDepthScope() {
    resolveDepth = depth_;
    resolveNesting = nesting_;
}

// ---- the named definition being built -----------------------------------------

namespace {
thread_local const std::string* buildingNamedIn = nullptr;
}  // namespace

NamedDefinitionScope::NamedDefinitionScope(const std::string& key, std::size_t nameStart) : previous_(buildingNamedIn) {
    // The search starts at nameStart to skip the slashes of the prefix. For "#/definitions/a/b"
    // with nameStart 14 the slash at 15 is found and the key kept; "#/definitions/a" yields null,
    // which also hides the name of an enclosing scope. The key is interned because definitions
    // keep this pointer after the scope ends.
    buildingNamedIn = key.find('/', nameStart) == std::string::npos ? nullptr : internString(key);
}

NamedDefinitionScope::~NamedDefinitionScope() { buildingNamedIn = previous_; }

// ---- clone pass -------------------------------------------------------------

namespace {

// The slot's type is erased, with a matching function to reset it, so that one list can hold slots
// of different definition classes.
struct FilledSlot {
    void* slot;
    void (*empty)(void*);
};

thread_local int cloneDepth = 0;
thread_local std::vector<FilledSlot> filledSlots;

}  // namespace

ClonePass::ClonePass() { ++cloneDepth; }

ClonePass::~ClonePass() {
    // Inner passes only lower the count. Emptying slots here would make a cyclic definition,
    // reached again later in the same clone, produce a second copy.
    if (--cloneDepth != 0) return;
    // The slots are emptied only now; the copies are held by whoever asked
    // for them.
    std::vector<FilledSlot> slots;
    // The shared list is emptied before the first reset, so destructors that a reset may run never
    // see it half processed.
    slots.swap(filledSlots);
    for (const FilledSlot& filled : slots) filled.empty(filled.slot);
}

// Stores the bare address, so the slot's owner must outlive the outermost pass. If push_back
// throws, CopyOnWriteGuard empties the slot itself.
void ClonePass::keep(void* slot, void (*empty)(void*)) { filledSlots.push_back(FilledSlot{slot, empty}); }

// ---- value holders ----------------------------------------------------------

ValueHolder::~ValueHolder() = default;

ValueHolderSecureString::ValueHolderSecureString(SensitiveString& secret) : secret_(std::move(secret)) {}

ValueHolderSecureString::~ValueHolderSecureString() {
    // A secret whose value was never read is still protected and needs nothing here.
    if (!opener_ || !opener_->opened) return;
    // An exception leaving a destructor would end the process, so it is swallowed here.
    try {
        opener_->string->protect();
    } catch (...) {
        // A failed protect has wiped the text already; the secret's own
        // destructor frees what is left.
    }
}

const char* ValueHolderSecureString::value() {
    if (!opener_) opener_.reset(new Opener{&secret_, false});
    if (!opener_->opened) {
        opener_->string->unprotect();
        // Set only after unprotect returns: if that throws, the holder still counts as closed, a
        // later call tries again and the destructor skips protect.
        opener_->opened = true;
    }
    return secret_.c_str();
}

// ---- DefinitionBase ---------------------------------------------------------

DefinitionBase::DefinitionBase() : jsonPath_(emptyText()), description_(emptyText()), xRef_(emptyText()) {}

DefinitionBase::DefinitionBase(const std::string& jsonPath, const rapidjson::Value& schema)
    : versionData_(schema, jsonPath), jsonPath_(internString(jsonPath)) {
    const std::string description =
        utils::truncateAt(utils::trimRight(utils::getMemberAsTextOr(schema, "description", jsonPath, "")), nameHint);
    description_ = internString(description);
    xRef_ = internString(utils::getMemberAsTextOr(schema, "x-ref", jsonPath, ""));
    nullable_ = utils::getMemberOr<bool>(schema, "x-nullable", jsonPath, false);
    instanceNumber_ = nextInstanceNumber();
    // Taken from the scope active on this thread, so a NamedDefinitionScope must already be open
    // when the definition is constructed.
    namedIn_ = buildingNamedIn;
    if (description_->find("@novis") != std::string::npos) {
        throw SilentlyDropExceptionImpl("@novis", jsonPath, CLI_SOURCE_FILE, __LINE__, "is hidden");
    }
}

// namedIn_ comes from the source, not from the scope now active, so a clone made while another
// definition is being built still tells where its original lies.
DefinitionBase::DefinitionBase(const DefinitionBase& other)
    : versionData_(other.versionData_),
      jsonPath_(other.jsonPath_),
      description_(other.description_),
      xRef_(other.xRef_),
      nullable_(other.nullable_),
      instanceNumber_(nextInstanceNumber()),
      namedIn_(other.namedIn_) {}

DefinitionBase::~DefinitionBase() = default;

bool DefinitionBase::isSensitive() const { return false; }

std::shared_ptr<DefinitionBase> DefinitionBase::separateCopy() { return clone(); }

bool DefinitionBase::equalsBase(const DefinitionBase& other) const {
    if (this == &other) return true;
    // Compares the texts, not the pointers. namedIn_ and the instance number are left out, so a
    // copy equals its source.
    return versionData_ == other.versionData_ && *jsonPath_ == *other.jsonPath_ &&
           *description_ == *other.description_ && *xRef_ == *other.xRef_ && nullable_ == other.nullable_;
}

void DefinitionBase::addMetaData(rapidjson::Value& object, JsonAllocator& allocator) const {
    if (versionData_.empty()) return;
    object.AddMember("version", versionData_.toJson(allocator), allocator);
    object.AddMember("nullable", nullable_, allocator);
}

void DefinitionBase::addNamedIn(rapidjson::Value& object, JsonAllocator& allocator) const {
    if (namedIn_ != nullptr) object.AddMember("definition", utils::jsonText(*namedIn_, allocator), allocator);
}

rapidjson::Value xRefDescription(const DefinitionBase& definition, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type", "reference", allocator);
    object.AddMember("ref", utils::jsonText(*definition.jsonPath_, allocator), allocator);
    definition.addNamedIn(object, allocator);
    object.AddMember("x-ref", utils::jsonText(*definition.xRef_, allocator), allocator);
    if (!definition.description_->empty())
        object.AddMember("description", utils::jsonText(*definition.description_, allocator), allocator);
    definition.addMetaData(object, allocator);
    return object;
}

// The two members move together because descriptions write them side by side as "ref" and
// "definition". Everything else, including the instance number under which values are stored,
// stays this definition's own.
void DefinitionBase::takePlaceOf(const DefinitionBase& other) {
    jsonPath_ = other.jsonPath_;
    namedIn_ = other.namedIn_;
}

void DefinitionBase::throwUnsupported(const char* className, const char* operation) const {
    throw std::runtime_error(std::string("cli::") + className + "::" + operation + " " + *jsonPath_);
}

// ---- name option ------------------------------------------------------------

ParseNodePtr makePropertyFlag(const std::string& name, const std::string& description, const VersionNotes& notes,
                              const ParseNodeWeak& value) {
    // Without a name the caller gets the value node itself, or null if nothing else owns that node
    // any more, since only a weak pointer is passed in.
    if (name.empty()) return value.lock();
    return std::make_shared<AbstractFlag>(name, "", value, false, description, true, notes);
}

// ---- observer ---------------------------------------------------------------

ModelDefinitionObserver::~ModelDefinitionObserver() = default;

// Default for observers that have no use for the offending JSON: it is dropped and the error
// arrives as wrong data with an empty NoData.
void ModelDefinitionObserver::onWrongValue(const rapidjson::Value&) { onWrongData(NoData()); }

// The text goes only to the trace; the observer receives just the value.
void ModelDefinitionObserver::reportWrongValue(const std::string& text, const rapidjson::Value& sent) {
    CLI_TRACE_ERROR(text);
    onWrongValue(sent);
}

std::string ModelDefinitionObserver::sentJson(const rapidjson::Value& value) const {
    return utils::compactJson(value, numbers_);
}

}  // namespace cli
