/*
 * Describes list-valued properties of the schema: how their items are resolved, entered on the
 * command line, sent as JSON and shown. A list starts as an ArrayDefinition around one item
 * definition; resolve() then keeps it for simple items, replaces it with a list of objects or
 * filtered fields, or drops it with an exception. Most other work is passed on to the item
 * definition, with the list adding what belongs to it as a whole: brackets, wording and the flag
 * that clears it. That flag and getJson() work together through a marker stored under the list's
 * instance number.
 */
#include "modelDefinitionArrays.h"

#include <stdexcept>
#include <typeinfo>

#include "exceptionJson.h"
#include "exceptions.h"
#include "messageCatalogue.h"
#include "modelDefinitionFields.h"
#include "modelDefinitionObjects.h"
#include "modelDefinitionObserver.h"
#include "modelDefinitionRegistry.h"
#include "modelDefinitions.h"
#include "parseNodesChoice.h"
#include "parseNodesKeywords.h"
#include "parseNodesValues.h"
#include "utilsJson.h"
#include "utilsTracing.h"

namespace cli {

// The item's place is the list's own with "/items" added, so faults inside it are reported there.
// A list without "items" throws here and does not become a list of unknown things.
ArrayDefinition::ArrayDefinition(ModelDefinitions* registry, const std::string& jsonPath,
                                 const rapidjson::Value& schema)
    : DefinitionBase(jsonPath, schema),
      items_(makeDefinition(registry, jsonPath + "/items", utils::findMemberOrThrow(schema, "items", jsonPath))),
      modelDefinitions_(registry) {}

// Copies the pointer, so both lists share one item definition. resolve() relies on that when it
// turns a plain list into a list of objects; clone() and separateCopy() replace the pointer
// afterwards.
ArrayDefinition::ArrayDefinition(const ArrayDefinition& other)
    : DefinitionBase(other), items_(other.items_), modelDefinitions_(other.modelDefinitions_) {}

// A null result means that this object remains the definition in use; otherwise the caller has to
// put the returned one in its place.
DefinitionPtr ArrayDefinition::resolve() {
    ResolveDepthGuard level(*jsonPath_);
    DefinitionPtr resolved = items_->resolve();
    // A list of objects or filtered fields is what resolving made of a plain
    // one: it stays itself, so that what points at it keeps pointing at the
    // list in use.
    if (typeid(*this) != typeid(ArrayDefinition)) {
        // The item may still have been replaced by resolving, even though the list keeps its
        // identity.
        if (resolved) items_ = resolved;
        return nullptr;
    }
    // Looks at the item that would be used without storing it yet, since the check below may
    // refuse the list.
    DefinitionBase* item = resolved ? resolved.get() : items_.get();
    const auto* itself = dynamic_cast<const IndirectRef*>(item);
    if (dynamic_cast<ArrayDefinition*>(item) != nullptr ||
        (itself != nullptr && modelDefinitions_ != nullptr && modelDefinitions_->holdsItself(*itself, *jsonPath_))) {
        // The items are kept unresolved: a later attempt, reached another
        // way, finds that the list holds itself again.
        SilentlyDropExceptionImpl drop("Arrays of arrays will not be supported ever", *jsonPath_, CLI_SOURCE_FILE,
                                       __LINE__, "is a list of lists");
        drop.printedAsSent = true;
        throw drop;
    }
    // From here on the list holds the resolved item, so the replacements made below, which copy
    // *this, take it over too.
    if (resolved) items_ = resolved;
    if (dynamic_cast<ObjectDefinitionBase*>(item) != nullptr) return std::make_shared<ObjectArrayDefinition>(*this);
    // Simple items need no special list: the plain one stays, and null says so.
    if (dynamic_cast<SimpleTypeBase*>(item) != nullptr) return nullptr;
    if (dynamic_cast<PasswordDefinition*>(item) != nullptr)
        throw SilentlyDropExceptionImpl("Array of passwords is not supported yet", *jsonPath_, CLI_SOURCE_FILE,
                                        __LINE__, "is a list of passwords");
    if (dynamic_cast<FileTypeDefinition*>(item) != nullptr)
        throw SilentlyDropExceptionImpl("Array of files is not supported in swagger 2.0", *jsonPath_, CLI_SOURCE_FILE,
                                        __LINE__, "is a list of files");
    // A reference that remains after resolving, and was not found to hold this list, is treated as
    // standing for an object.
    if (dynamic_cast<IndirectRef*>(item) != nullptr) return std::make_shared<ObjectArrayDefinition>(*this);
    // The new list is built from the filtered field itself, not from this definition.
    if (auto* field = dynamic_cast<FilteredField*>(item)) return std::make_shared<FilteredFieldArray>(*field);
    // Reached only if an item type is added without a case above; it fails loudly where a null
    // would pass for a simple list.
    throw std::runtime_error("Array of WHAT is this exactly?..");
}

DefinitionPtr ArrayDefinition::clone() {
    CopyOnWriteGuard<ArrayDefinition> guard = copyOnWrite(cloneSlot_, *this);
    DefinitionPtr copy = guard.copy();
    // The items are cloned only when the guard has just made the copy. A copy that already existed
    // is returned as it is, so its items are not replaced a second time.
    if (guard.created()) guard.copy()->items_ = items_->clone();
    return copy;
}

namespace {

// A copy of the array with the item's separate copy.
template <typename T>
DefinitionPtr separateArrayCopy(const T& array) {
    // T is the concrete class, so a list of objects is copied as one. The copy constructor shares
    // the items; the next line gives the copy its own.
    auto copy = std::make_shared<T>(array);
    copy->items_ = array.items_->separateCopy();
    return copy;
}

}  // namespace

DefinitionPtr ArrayDefinition::separateCopy() { return separateArrayCopy(*this); }

ValueHolderList ArrayDefinition::getValues(const value_context_t& context) const { return items_->getValues(context); }

DefinitionJson ArrayDefinition::getJson(const value_context_t& context, WipingPoolAllocator& allocator) const {
    // The list's own entry is looked at first, because the clearing flag stores its marker under
    // this instance number and not under the item's.
    const value_list_t* own = context.findValues(instanceNumber_);
    if (own != nullptr && !own->empty() && own->front() == nullValueMarker) {
        DefinitionJson cleared;
        // Present with a value left at its default, JSON null: the property is sent and cleared.
        // With `present` false it would count as not given.
        cleared.present = true;
        return cleared;
    }
    DefinitionJson result = items_->getJson(context, allocator);
    // A single item's value is wrapped, so 5 becomes [5]; a value that is already an array is left
    // alone, and an absent one stays absent.
    if (result.present && !result.value.IsArray()) {
        WipingValue array(rapidjson::kArrayType);
        // PushBack moves the value out of result.value, which the next line then refills with the
        // array.
        array.PushBack(result.value, allocator);
        result.value = std::move(array);
    }
    return result;
}

ParseNodePtr ArrayDefinition::clearFlag(const std::string& name, const ParseNodeWeak& successor,
                                        SessionContext* session) const {
    // Only a nullable list can be cleared; for others the null tells choiceOf() to offer no second
    // way.
    if (!nullable_) return nullptr;
    // For a property "dns" the flag is "clear_dns". It carries the marker and the instance number
    // that getJson() looks for, so the two have to be changed together.
    return std::make_shared<AbstractPropertyFlag>("clear_" + name, "", successor, false,
                                                  Message(msgSetNull).arg(name).format(), false, versionData_.notes(),
                                                  nullValueMarker, instanceNumber_, session);
}

ParseNodePtr ArrayDefinition::choiceOf(const ParseNodePtr& first, const std::string& name,
                                       const ParseNodeWeak& successor, SessionContext* session) const {
    ParseNodePtr clear = clearFlag(name, successor, session);
    // Without a clearing flag there is nothing to choose between, so the first node is returned
    // without a choice around it.
    if (!clear) return first;
    return std::make_shared<AbstractChoice>(std::vector<ParseNodePtr>{first, clear}, successor, false);
}

ParseNodePtr ArrayDefinition::graph(const std::string& name, const ParseNodeWeak& successor, SessionContext* session) {
    // The element has no name of its own, as the flag made below carries the property's name once
    // for the whole list. It ends at the shared terminal; the list node holds the real successor.
    ParseNodePtr element = items_->graph("", AbstractSimpleArrayTerminal::instance(), session);
    auto list = std::make_shared<AbstractSimpleArray>(element, successor);
    return choiceOf(makePropertyFlag(name, *description_, versionData_.notes(), list), name, successor, session);
}

bool ArrayDefinition::isTheSame(const DefinitionPtr& other) const {
    const auto* array = dynamic_cast<const ArrayDefinition*>(other.get());
    // Also covers a null `other`, since a dynamic_cast of a null pointer gives null.
    if (array == nullptr) return false;
    if (array == this) return true;
    // Shared items are recognised by their pointer, which saves comparing the whole definition
    // below them.
    return (items_ == array->items_ || items_->isTheSame(array->items_)) && equalsBase(*array);
}

void ArrayDefinition::observe(const std::string& path, const rapidjson::Value& value,
                              ModelDefinitionObserver& observer) const {
    // A value that is no array is traced and handed to the observer, not thrown, so the rest of
    // the response can still be shown.
    if (!value.IsArray()) {
        CLI_TRACE_ERROR(InternalException::formatLocation(
            WrongTypeExceptionImpl::formatMessage(*jsonPath_, path, jsonArray, value), CLI_SOURCE_FILE, __LINE__));
        observer.onWrongValue(value);
        return;
    }
    observer.beginArray();
    rapidjson::SizeType index = 0;
    for (const rapidjson::Value& element : value.GetArray()) {
        // The index becomes part of the element's path, for example "ports[0]" and then
        // "ports[1]", so a wrong element can be told from its neighbours.
        items_->observe(path + "[" + std::to_string(index) + "]", element, observer);
        ++index;
    }
    observer.endArray();
}

std::shared_ptr<HttpFormDataSourceBase> ArrayDefinition::getForm(const std::string& fieldName,
                                                                 const value_context_t& context) const {
    return items_->getForm(fieldName, context);
}

std::string ArrayDefinition::convertToServerFormat(const std::string&, bool) const {
    // A list has no single text form; conversion belongs to its items.
    throwUnsupported("ArrayDefinition", "convertToServerFormat");
}

std::string ArrayDefinition::formatDescription(bool plural) const {
    // The items are described in the plural in both cases; `plural` concerns the lists and only
    // selects the surrounding text.
    return Message(plural ? msgArraysOf : msgArrayOf).arg(items_->formatDescription(true)).format();
}

rapidjson::Value ArrayDefinition::metaDescription(JsonAllocator& allocator) const {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type", "array", allocator);
    if (!description_->empty()) object.AddMember("description", utils::jsonText(*description_, allocator), allocator);
    rapidjson::Value item;
    // An item that refers to a named definition is described by that reference and is not written
    // out in full here.
    if (!items_->xRef_->empty()) {
        item = xRefDescription(*items_, allocator);
    } else {
        item = items_->metaDescription(allocator);
        // Items standing for a definition left out leave the list out too,
        // as a member of that definition is.
        if (item.IsNull()) return item;
    }
    // AddMember takes the value over and leaves `item` null, so the null test has to come before
    // it.
    object.AddMember("arrayOf", item, allocator);
    addMetaData(object, allocator);
    return object;
}

bool ArrayDefinition::isSensitive() const { return items_->isSensitive(); }

// ---- ObjectArrayDefinition ------------------------------------------------------------

ObjectArrayDefinition::ObjectArrayDefinition(const ArrayDefinition& array) : ArrayDefinition(array) {}

ObjectArrayDefinition::ObjectArrayDefinition(const ObjectArrayDefinition& other) : ArrayDefinition(other) {}

DefinitionPtr ObjectArrayDefinition::clone() {
    // Repeats the base class's steps with its own type; the inherited version would copy this as a
    // plain ArrayDefinition and lose the graph for objects.
    CopyOnWriteGuard<ObjectArrayDefinition> guard = copyOnWrite(cloneSlot_, *this);
    DefinitionPtr copy = guard.copy();
    if (guard.created()) guard.copy()->items_ = items_->clone();
    return copy;
}

// Looks the same as the base version, but *this has another type here, which makes the template
// create a list of objects.
DefinitionPtr ObjectArrayDefinition::separateCopy() { return separateArrayCopy(*this); }

ParseNodePtr ObjectArrayDefinition::graph(const std::string& name, const ParseNodeWeak& successor,
                                          SessionContext* session) {
    // Built from back to front, because each node needs the one after it: the element leads to the
    // end node, which knows the successor, and the start node leads into the element.
    auto end = std::make_shared<AbstractComplexArrayEnd>(successor);
    // Here the elements get the property's name, whereas a plain list puts one named flag in front
    // of unnamed values.
    ParseNodePtr element = items_->graph(name, end, session);
    auto start = std::make_shared<AbstractComplexArrayStart>(element);
    return choiceOf(start, name, successor, session);
}

bool ObjectArrayDefinition::isTheSame(const DefinitionPtr& other) const {
    // Asks for a list of objects on the other side too, so a plain list is not the same even when
    // it shares the items.
    const auto* array = dynamic_cast<const ObjectArrayDefinition*>(other.get());
    if (array == nullptr) return false;
    if (array == this) return true;
    return (items_ == array->items_ || items_->isTheSame(array->items_)) && equalsBase(*array);
}

}  // namespace cli
