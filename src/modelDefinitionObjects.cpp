/*
 * Builds the definitions of JSON objects and uses them to parse options, write request bodies,
 * print replies and describe the schema. Constructors create the members; resolve then replaces
 * links, removes unusable members and merges "allOf" parts, and has to come before the other uses.
 * A grammar stores its values in child contexts under the object's instance number, where getJson
 * finds them. Copies keep the shape number of their source, by which the walks recognise an object
 * met before. The walk states are per thread and are emptied when the outermost object is left.
 */
#include "modelDefinitionObjects.h"

#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "exceptionJson.h"
#include "exceptions.h"
#include "messageCatalogue.h"
#include "modelDefinitionArrays.h"
#include "modelDefinitionFields.h"
#include "modelDefinitionObserver.h"
#include "modelDefinitionRegistry.h"
#include "modelDefinitions.h"
#include "parseNodesChoice.h"
#include "parseNodesKeywords.h"
#include "utilsJson.h"
#include "utilsTracing.h"

namespace cli {

namespace {

const char emptyObject[] = "is an object without properties";

// A required member's drop, passing out of its object: the member goes in
// front of the members it names already.
void nameMember(SilentlyDropExceptionImpl& drop, const std::string& name) {
    // The path grows from the inside out as the exception rises: a drop of "city" that passes out
    // of "address" then reads "address.city".
    drop.member = drop.member.empty() ? name : name + "." + drop.member;
}

// A command too large to build is named by the outermost member it was
// reached in: the repetition is spread over what lies below it.
void nameOutermost(CommandTooLargeException& drop, const std::string& name) { drop.member = name; }

// A reply value walked as the JSON it is (a map entry of any value), a
// number as the server wrote it: no type of the schema's reads it. The
// reply's parse bounds its depth.
void observeAny(const rapidjson::Value& value, ModelDefinitionObserver& observer) {
    if (value.IsString()) {
        observer.onString(std::string(value.GetString(), value.GetStringLength()));
    } else if (value.IsBool()) {
        observer.onBool(value.GetBool());
    } else if (value.IsNumber()) {
        observer.onUntyped(observer.sentJson(value));
    } else if (value.IsArray()) {
        observer.beginArray();
        for (const rapidjson::Value& element : value.GetArray()) observeAny(element, observer);
        observer.endArray();
    } else if (value.IsObject()) {
        observer.beginObject();
        for (const auto& member : value.GetObject()) {
            // The length is passed so that a name holding NUL stays whole, unlike in memberName,
            // which cuts the names of the schema there.
            observer.beginMember(std::string(member.name.GetString(), member.name.GetStringLength()));
            observeAny(member.value, observer);
            observer.endMember();
        }
        observer.endObject();
    } else {
        observer.onNull(ModelDefinitionObserver::NoData());
    }
}

// The member `name` of `schema` holds something: present and neither null,
// false nor an empty text or array.
bool holds(const rapidjson::Value& schema, const char* name) {
    const auto member = schema.FindMember(name);
    if (member == schema.MemberEnd()) return false;
    const rapidjson::Value& value = member->value;
    if (value.IsNull() || value.IsFalse()) return false;
    if (value.IsString()) return value.GetStringLength() != 0;
    if (value.IsArray()) return !value.Empty();
    // Numbers, true and objects end here, the empty object included: "properties": {} counts as
    // holding something.
    return true;
}

// An "allOf" part that would be a plain object without properties, map
// entries or required names: a description, an example or a title alone,
// which the factory would drop as an empty object. It adds nothing to the
// composite, so the other parts make it.
bool addsNothing(const rapidjson::Value& part) {
    // A part that is no JSON object is not skipped, which leaves it to makeDefinition to judge it.
    if (!part.IsObject()) return false;
    static const char* const shaping[] = {"$ref",     "allOf",        "discriminator",       "properties",
                                          "required", "x-select_cli", "additionalProperties"};
    for (const char* name : shaping) {
        if (holds(part, name)) return false;
    }
    const auto type = part.FindMember("type");
    // A part of another type does shape the composite: {"description": "A host"} adds nothing, but
    // {"type": "string"} has to go through makeDefinition.
    if (type != part.MemberEnd() && !(type->value.IsString() && std::strcmp(type->value.GetString(), "object") == 0))
        return false;
    // A part hidden by its description drops the composite, as before.
    const auto description = part.FindMember("description");
    return description == part.MemberEnd() || !description->value.IsString() ||
           std::string_view(description->value.GetString(), description->value.GetStringLength()).find("@novis") ==
               std::string_view::npos;
}

// The definitions under whose instance numbers the grammar of a property
// stores its values in its object's scope: the definition itself, an
// array's item, a wrapped definition's inner one. A placeholder has no
// grammar and stores nothing.
void addStoringDefinitions(const DefinitionBase& definition, std::vector<const DefinitionBase*>& out) {
    if (dynamic_cast<const IndirectRef*>(&definition) != nullptr) return;
    // An object is listed without its members, because their values lie in the child scope that
    // the object opens and cannot collide with those out here.
    out.push_back(&definition);
    if (const auto* array = dynamic_cast<const ArrayDefinition*>(&definition)) {
        addStoringDefinitions(*array->items_, out);
    } else if (const auto* field = dynamic_cast<const FilteredField*>(&definition)) {
        addStoringDefinitions(*field->definition_, out);
    } else if (const auto* password = dynamic_cast<const PasswordDefinition*>(&definition)) {
        addStoringDefinitions(*password->definition_, out);
    }
}

// The objects met in one walk along the definitions (one command's grammar,
// one description), from the outermost object's part in it to its end.
struct ObjectWalkState {
    // Number of nested ObjectWalk instances alive on this thread; zero means that no walk is under
    // way.
    int depth = 0;
    // Holds shape numbers, not instance numbers, so a copy of an object counts as that object.
    std::unordered_set<std::int32_t> met;
    // Options the grammar built again for objects met before.
    std::size_t repeated = 0;
};

// The three states are separate so that one kind of walk cannot make an object look already met to
// another, and thread-local so that threads do not mix theirs.
thread_local ObjectWalkState grammarWalk;
thread_local ObjectWalkState descriptionWalk;
thread_local ObjectWalkState sensitivityWalk;

// One object's part of a walk; objects count as met by their shape, so that
// the copies of one object are one object.
class ObjectWalk {
public:
    // Has to be created as a named local that lives until the members have been visited. A
    // temporary would end at once, and with it the walk of an outermost object.
    ObjectWalk(ObjectWalkState& state, const ObjectDefinitionBase& object)
        : state_(state), first_(state.met.insert(object.shapeNumber_).second) {
        ++state_.depth;
    }
    // Only the outermost object empties the state. As this happens in the destructor, an exception
    // thrown half way through a grammar leaves nothing behind for the next command.
    ~ObjectWalk() {
        if (--state_.depth != 0) return;
        state_.met.clear();
        state_.repeated = 0;
    }
    // A copy would run the destructor once more and lower the depth twice for one object.
    ObjectWalk(const ObjectWalk&) = delete;
    ObjectWalk& operator=(const ObjectWalk&) = delete;

    // The object was not met before in this walk.
    bool first() const { return first_; }

private:
    ObjectWalkState& state_;
    bool first_;
};

const std::set<std::string>& noHiddenMembers() {
    static const std::set<std::string> none;
    return none;
}

std::string memberName(const rapidjson::Value& name) {
    // A name holding NUL counts up to it, as the schema readers see it.
    return std::string(name.GetString(), std::strlen(name.GetString()));
}

// "id" (or "ref") and "definition" of an object as its description names it:
// by the definition it was built as, whichever copy of it is met.
void addShape(rapidjson::Value& object, const char* name, const ObjectDefinitionBase& definition,
              JsonAllocator& allocator) {
    // StringRef keeps the pointer and does not copy the key, so the name passed in has to outlive
    // the document; the callers pass literals.
    object.AddMember(rapidjson::StringRef(name), utils::jsonText(*definition.shapePath_, allocator), allocator);
    if (definition.shapeNamedIn_ != nullptr)
        object.AddMember("definition", utils::jsonText(*definition.shapeNamedIn_, allocator), allocator);
}

// The reference form of an object described before in the same description.
rapidjson::Value describedAgain(const ObjectDefinitionBase& definition, JsonAllocator& allocator) {
    // The "ref" given here has the same value as the "id" of the full description, because
    // addShape writes the shape path for both and copies share it.
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type", "reference", allocator);
    addShape(object, "ref", definition, allocator);
    if (!definition.description_->empty())
        object.AddMember("description", utils::jsonText(*definition.description_, allocator), allocator);
    // The metadata and the description come from this use of the object, which may differ from
    // those of the use described in full.
    definition.addMetaData(object, allocator);
    return object;
}

}  // namespace

CommandTooLargeException::CommandTooLargeException(const std::string& jsonPath, const char* file, int line)
    : SilentlyDropExceptionImpl("more than " + std::to_string(maxRepeatedOptions) +
                                    " options repeated from shared definitions in one command",
                                jsonPath, file, line,
                                "offers the definitions its members share again and again, in more than " +
                                    std::to_string(maxRepeatedOptions) + " options (the last at \"" + jsonPath +
                                    "\")") {}

// ---- PropertyMap --------------------------------------------------------------------

PropertyMap::PropertyMap() : data_(std::make_shared<Data>()) {}

// Gives this map entries of its own before a write, if copies of the map still share them. The
// index holds iterators into the entries, so it is rebuilt for the copy; copied iterators would
// point into the other map's entries.
PropertyMap::Data& PropertyMap::own() {
    if (data_.use_count() != 1) {
        auto copy = std::make_shared<Data>();
        copy->index.reserve(data_->entries.size());
        for (const Entry& entry : data_->entries) {
            copy->entries.push_back(entry);
            copy->index.emplace(entry.first, std::prev(copy->entries.end()));
        }
        data_ = std::move(copy);
    }
    return *data_;
}

// The first definition of a name wins and the second is refused with false. The test comes before
// own(), so a refused insertion does not cause the shared entries to be copied.
bool PropertyMap::insert(const std::string& name, const DefinitionPtr& definition) {
    if (data_->index.count(name) != 0) return false;
    Data& data = own();
    data.entries.emplace_back(name, definition);
    data.index.emplace(name, std::prev(data.entries.end()));
    return true;
}

void PropertyMap::insertRange(const PropertyMap& other) {
    // The other's entries held while this map takes its own (they may be
    // the same ones).
    const std::shared_ptr<Data> entries = other.data_;
    // Names already present keep their definition: merging {x, y} into a map that has x adds y
    // alone.
    for (const Entry& entry : entries->entries) insert(entry.first, entry.second);
}

// The iterator is looked up after own(), since one taken from the shared data would not belong to
// the new entries.
void PropertyMap::erase(const std::string& name) {
    if (data_->index.count(name) == 0) return;
    Data& data = own();
    const auto found = data.index.find(name);
    data.entries.erase(found->second);
    data.index.erase(found);
}

// Hands out a definition that may be replaced, so the map takes its own entries first, though not
// for a name it lacks. Do not keep the pointer over a later change of the map, which may switch to
// new entries if the map was copied in between.
DefinitionPtr* PropertyMap::find(const std::string& name) {
    if (data_->index.count(name) == 0) return nullptr;
    Data& data = own();
    return &data.index.find(name)->second->second;
}

// Reads without separating the entries; const methods such as observeMembers get this version.
const DefinitionPtr* PropertyMap::find(const std::string& name) const {
    const auto found = data_->index.find(name);
    return found == data_->index.end() ? nullptr : &found->second->second;
}

// ---- ObjectDefinitionBase -------------------------------------------------------------

ObjectDefinitionBase::ObjectDefinitionBase(const std::string& jsonPath, const rapidjson::Value& schema)
    : DefinitionBase(jsonPath, schema),
      shapeNumber_(instanceNumber_),
      typeNumber_(instanceNumber_),
      shapePath_(jsonPath_),
      shapeNamedIn_(namedIn_) {}

ObjectDefinitionBase::ObjectDefinitionBase(ModelDefinitions* registry, const std::string& jsonPath,
                                           const rapidjson::Value& schema)
    : DefinitionBase(jsonPath, schema),
      shapeNumber_(instanceNumber_),
      typeNumber_(instanceNumber_),
      shapePath_(jsonPath_),
      shapeNamedIn_(namedIn_) {
    // Copies of the object share these lists, like the properties, until one of them is edited.
    required_ = utils::getMemberOr<std::set<std::string>>(schema, "required", jsonPath, {});
    selectFields_ = utils::getMemberOr<std::list<std::string>>(schema, "x-select_cli", jsonPath, {});
    // A map (the document format's dictionary form) names no properties:
    // its members are its entries, all of one definition.
    const rapidjson::Value* additional = utils::findMember(schema, "additionalProperties", jsonPath);
    // Missing, null and false all mean that the object is no map. A non-empty schema object gives
    // additional_, the definition of the entries.
    if (additional != nullptr && !additional->IsNull() && !additional->IsFalse()) {
        if (additional->IsObject() && additional->MemberCount() != 0) {
            try {
                additional_ = makeDefinition(registry, jsonPath + "/additionalProperties", *additional);
            } catch (const SilentlyDropExceptionImpl&) {
                // The drop traced itself; the entries are walked as they are.
            }
        }
        // True, an empty schema and one whose definition was dropped all lead here, and the
        // entries are then walked as plain JSON. At most one of additional_ and additionalAny_ is
        // set.
        additionalAny_ = !additional_;
    }
    const rapidjson::Value* properties = utils::findMember(schema, "properties", jsonPath);
    // A map may do without properties, but for an object that is no map their absence is an error,
    // thrown next.
    if ((properties == nullptr || properties->IsNull()) && (additional_ || additionalAny_)) return;
    if (properties == nullptr || properties->IsNull())
        throw SilentlyDropExceptionImpl("Empty object definition", jsonPath, CLI_SOURCE_FILE, __LINE__, emptyObject);
    if (!properties->IsObject())
        throw WrongTypeExceptionImpl("properties", jsonObject, *properties, jsonPath, CLI_SOURCE_FILE, __LINE__);
    properties_.reserve(properties->MemberCount());
    for (const auto& member : properties->GetObject()) {
        const std::string name = memberName(member.name);
        try {
            // If a name occurs twice the first definition stays, as insert refuses the second. A
            // dropped member is missing from the map, and unless the object is a map its values
            // are printed as untyped.
            properties_.insert(name, makeDefinition(registry, jsonPath + "/" + name, member.value));
        } catch (const SilentlyDropExceptionImpl&) {
            // The drop traced itself.
        }
    }
}

// The shape and type numbers come from the source, which is what keeps a copy recognisable in the
// walks. The member definitions are still shared; clone replaces them by calling cloneProperties,
// separateCopy leaves them shared.
ObjectDefinitionBase::ObjectDefinitionBase(const ObjectDefinitionBase& other)
    : DefinitionBase(other),
      required_(other.required_),
      selectFields_(other.selectFields_),
      properties_(other.properties_),
      shapeNumber_(other.shapeNumber_),
      typeNumber_(other.typeNumber_),
      shapePath_(other.shapePath_),
      shapeNamedIn_(other.shapeNamedIn_),
      requiredAsSent_(other.requiredAsSent_),
      additional_(other.additional_),
      additionalAny_(other.additionalAny_),
      propertiesResolved_(other.propertiesResolved_) {}

// Replaces the members by what they resolve to and sorts out those that fail. A failing optional
// member is removed. A failing required one takes the whole object with it, unless its drop is
// marked as printed as sent; then it is removed and noted, and only graph refuses the object.
DefinitionPtr ObjectDefinitionBase::resolve() {
    if (propertiesResolved_) return nullptr;
    ResolveDepthGuard level(*jsonPath_);
    for (auto it = properties_.begin(); it != properties_.end();) {
        // A copy and not a reference, because the entry that owns the name is erased further down
        // while the name is still in use.
        const std::string name = it->first;
        try {
            DefinitionPtr resolved = it->second->resolve();
            if (resolved) it->second = resolved;
            ++it;
        } catch (SilentlyDropExceptionImpl& e) {
            if (required_->count(name) != 0) {
                if (!e.printedAsSent) {
                    CLI_TRACE_ERROR("Attempt to eliminate required field " + name);
                    // The exception is caught by reference, so the member name added here is still
                    // there after the bare throw below.
                    nameMember(e, name);
                    throw;
                }
                // Printed as the server sends it, as an optional one is; only
                // the object cannot be given on the command line.
                requiredAsSent_.emplace_back(name, e.plain);
            }
            // The step forward comes before the erasure, which would leave the iterator pointing
            // at an entry that no longer exists.
            ++it;
            properties_.erase(name);
        }
    }
    if (additional_) {
        try {
            DefinitionPtr resolved = additional_->resolve();
            if (resolved) additional_ = resolved;
        } catch (const SilentlyDropExceptionImpl&) {
            // Entries whose definition fails are treated like those of a map without one, so the
            // map can still be printed.
            additional_.reset();
            additionalAny_ = true;
        }
    }
    // Can only run now: two links to one definition are different objects before they are resolved
    // and may be one and the same afterwards.
    separateSharedProperties();
    // Set last, so that an exception on the way leaves it unset and a later call goes over the
    // members again.
    propertiesResolved_ = true;
    return nullptr;
}

// Two members that resolve to one definition would store their values under the same instance
// number, and what was typed for "source" would also be read for "target". The second such member
// therefore gets a separate copy with a number of its own.
void ObjectDefinitionBase::separateSharedProperties() {
    std::unordered_set<const DefinitionBase*> storing;
    std::vector<const DefinitionBase*> mine;
    for (PropertyMap::Entry& property : properties_) {
        mine.clear();
        addStoringDefinitions(*property.second, mine);
        bool shared = false;
        for (const DefinitionBase* definition : mine) shared = shared || storing.count(definition) != 0;
        if (shared) {
            property.second = property.second->separateCopy();
            // Collected again, since the copy stores under other definitions than the one it
            // replaces. Recording the old ones would leave a third user of the copy unnoticed.
            mine.clear();
            addStoringDefinitions(*property.second, mine);
        }
        storing.insert(mine.begin(), mine.end());
    }
}

// An object has no form as a list of texts; its values are read with getJson.
ValueHolderList ObjectDefinitionBase::getValues(const value_context_t&) const {
    throw std::runtime_error("Not supported");
}

// Reads the child contexts that the scope built by graph left under this instance number, one for
// each time the object was given. Without any, the result stays not present and the enclosing
// object leaves the member out.
DefinitionJson ObjectDefinitionBase::getJson(const value_context_t& context, WipingPoolAllocator& allocator) const {
    DefinitionJson result;
    const auto children = context.children.find(instanceNumber_);
    if (children == context.children.end() || children->second.empty()) return result;
    std::vector<WipingValue> items;
    for (const value_context_t* child : children->second) {
        const value_list_t* own = child->findValues(instanceNumber_);
        // The marker lies in the child context and not in the outer one, because the clear flag is
        // parsed inside the scope that graph opens.
        if (own != nullptr && !own->empty() && own->front() == nullValueMarker) {
            items.emplace_back(rapidjson::kNullType);
            continue;
        }
        WipingValue object(rapidjson::kObjectType);
        for (const PropertyMap::Entry& property : properties_) {
            DefinitionJson member = property.second->getJson(*child, allocator);
            // A member that was not given is left out, not sent as null, so an object given with
            // no members becomes {}.
            if (!member.present) continue;
            result.secret = result.secret || member.secret;
            // The member name is referenced and not copied. The JSON must not be used after the
            // properties of this definition have been changed or destroyed.
            object.AddMember(WipingValue(rapidjson::StringRef(property.first.c_str(),
                                                              static_cast<rapidjson::SizeType>(property.first.size()))),
                             member.value, allocator);
        }
        items.push_back(std::move(object));
    }
    result.present = true;
    // One object is returned as itself and several as an array in the order in which they were
    // given.
    if (items.size() == 1) {
        result.value = std::move(items.front());
        return result;
    }
    result.value.SetArray();
    for (WipingValue& item : items) result.value.PushBack(item, allocator);
    return result;
}

// Builds an option whose argument is a set of the members' options, inside a scope that gathers
// their values in a child context. A member returns to the set through the cycle node, and the
// terminal leaves the scope towards the successor.
ParseNodePtr ObjectDefinitionBase::graph(const std::string& name, const ParseNodeWeak& successor,
                                         SessionContext* session) {
    // The entries of a map have no names to give them on the command line.
    if (properties_.empty() && (additional_ || additionalAny_))
        throw SilentlyDropExceptionImpl("A map has no command-line form", *jsonPath_, CLI_SOURCE_FILE, __LINE__,
                                        "is a map, whose entries have no names to give on the command line");
    // Such an object could still be resolved and printed, but a command could not fill its
    // required member. Only the first of them is reported, with the reason recorded by resolve.
    if (!requiredAsSent_.empty()) {
        const std::pair<std::string, std::string>& member = requiredAsSent_.front();
        SilentlyDropExceptionImpl drop("A required member has no command-line form", *jsonPath_ + "/" + member.first,
                                       CLI_SOURCE_FILE, __LINE__, member.second);
        nameMember(drop, member.first);
        throw drop;
    }
    // Has to stay alive during the loop over the members, whose own graph calls add to the same
    // state.
    const ObjectWalk walk(grammarWalk, *this);
    if (!walk.first()) {
        // A repeated object still gets its full grammar; only its options are counted. An object
        // of 10 members met three times adds 20. This also bounds the recursion of objects that
        // contain themselves, provided they have members.
        grammarWalk.repeated += properties_.size();
        // Exactly the maximum is still accepted. The count is shared by the whole command and
        // starts anew when the outermost object is finished.
        if (grammarWalk.repeated > maxRepeatedOptions)
            throw CommandTooLargeException(*jsonPath_, CLI_SOURCE_FILE, __LINE__);
    }
    // Both nodes are made before the ones they lead to, because the members need somewhere to go
    // on to. Their targets are filled in at the end of the method.
    auto terminal = std::make_shared<ContextScope::Terminal>();
    auto cycle = std::make_shared<CycleBack>();
    std::vector<MaybeParseNodePtr> required;
    std::vector<MaybeParseNodePtr> optional;
    // Read as they are: copies of this object share them.
    const PropertyMap& properties = properties_;
    for (const PropertyMap::Entry& property : properties) {
        // Only a list of objects may be given more than once, one object per use of the option.
        const bool repeatable = dynamic_cast<const ObjectArrayDefinition*>(property.second.get()) != nullptr;
        // A required member without a grammar makes the whole object unusable, so its drop goes on
        // outwards with the name added. For an optional one, only its option is lost.
        if (required_->count(property.first) != 0) {
            ParseNodePtr grammar;
            try {
                grammar = property.second->graph(property.first, cycle, session);
            } catch (CommandTooLargeException& e) {
                nameOutermost(e, property.first);
                throw;
            } catch (SilentlyDropExceptionImpl& e) {
                nameMember(e, property.first);
                throw;
            }
            required.push_back(std::make_shared<MaybeParseNode>(grammar, repeatable));
            continue;
        }
        try {
            ParseNodePtr grammar = property.second->graph(property.first, cycle, session);
            // The wrapper makes the member optional in the set and also leads on to the cycle
            // node, so that further options can follow.
            auto wrapped = std::make_shared<AbstractArgSetOptional>(grammar, cycle);
            optional.push_back(std::make_shared<MaybeParseNode>(wrapped, repeatable));
        } catch (CommandTooLargeException& e) {
            // This exception is passed on even from an optional member. The handler below would
            // drop just that option, and the search would continue through a command that is
            // already too large.
            nameOutermost(e, property.first);
            throw;
        } catch (const SilentlyDropExceptionImpl& e) {
            CLI_TRACE_WARN("Dropping parameter \"" + property.first + "\" in " + *jsonPath_ + " due to: " + e.what());
        }
    }
    // Required members come first, then the optional ones, both in the order of the properties.
    std::vector<MaybeParseNodePtr> members(required);
    members.insert(members.end(), optional.begin(), optional.end());
    auto argSet = std::make_shared<AbstractArgSet>(members, terminal);
    // Closes the loop: after one member's option the parser is back at the set and can take the
    // next.
    cycle->target = argSet;
    std::vector<ParseNodePtr> alternatives{makePropertyFlag(name, *description_, versionData_.notes(), argSet)};
    if (nullable_) {
        // Ends in the terminal like the set does, so the null marker is stored inside this
        // object's scope, where getJson looks for it.
        alternatives.push_back(std::make_shared<AbstractPropertyFlag>(
            "clear_" + name, "", terminal, false, Message(msgSetNull).arg(name).format(), false, versionData_.notes(),
            nullValueMarker, instanceNumber_, session));
    }
    ParseNodePtr inner = alternatives.size() == 1 ? alternatives.front()
                                                  : std::make_shared<AbstractChoice>(alternatives, terminal, false);
    auto scope = std::make_shared<ContextScope>(session, instanceNumber_, inner, successor);
    // Can only be linked now, as the scope needs the finished inner grammar and that grammar
    // already leads to the terminal.
    terminal->scope = scope;
    return scope;
}

// Traces the mismatch and passes the value to the observer instead of throwing, so the rest of the
// reply can still be printed.
void ObjectDefinitionBase::reportNotObject(const std::string& path, const rapidjson::Value& value,
                                           ModelDefinitionObserver& observer) const {
    CLI_TRACE_ERROR(InternalException::formatLocation(
        WrongTypeExceptionImpl::formatMessage(*jsonPath_, path, jsonObject, value), CLI_SOURCE_FILE, __LINE__));
    observer.onWrongValue(value);
}

// Follows the members of the reply and not those of the schema. The output keeps the server's
// order, and a property missing from the reply is not mentioned.
void ObjectDefinitionBase::observeMembers(const std::string& path, const rapidjson::Value& value,
                                          ModelDefinitionObserver& observer,
                                          const std::set<std::string>& hidden) const {
    if (!value.IsObject()) {
        reportNotObject(path, value, observer);
        return;
    }
    observer.beginObject();
    for (const auto& member : value.GetObject()) {
        const std::string name(member.name.GetString(), member.name.GetStringLength());
        const DefinitionPtr* property = properties_.find(name);
        // Hiding applies only to names the schema defines as properties. A hidden name without a
        // property goes on and is printed like other unknown members.
        if (property != nullptr && hidden.count(name) != 0) continue;
        // In a map, names without a property are its entries and not unknown fields, so neither
        // the warning nor the untyped output applies to them.
        const bool untyped = property == nullptr && !additional_ && !additionalAny_;
        // A member the schema does not name, or whose definition the client
        // could not build, is printed as the server sent it, never lost.
        if (untyped) CLI_TRACE_WARN("Unknown field \"" + name + "\" in " + path + ". See definition " + *jsonPath_);
        observer.beginMember(name);
        // Tested first, so that null is reported in one way for typed, untyped and map members and
        // the member definitions are not called with it.
        if (member.value.IsNull()) {
            observer.onNull(ModelDefinitionObserver::NoData());
        } else if (untyped) {
            observer.onUntyped(observer.sentJson(member.value));
        } else if (property != nullptr) {
            (*property)->observe(path + "/" + name, member.value, observer);
        } else if (additional_) {
            additional_->observe(path + "/" + name, member.value, observer);
        } else {
            // Reached for entries of a map that has no definition for them.
            observeAny(member.value, observer);
        }
        observer.endMember();
    }
    observer.endObject();
}

void ObjectDefinitionBase::observe(const std::string& path, const rapidjson::Value& value,
                                   ModelDefinitionObserver& observer) const {
    observeMembers(path, value, observer, noHiddenMembers());
}

std::shared_ptr<HttpFormDataSourceBase> ObjectDefinitionBase::getForm(const std::string& fieldName,
                                                                      const value_context_t& context) const {
    auto part = std::make_shared<HttpFormDataSourceJson>(fieldName);
    // The JSON is made with the allocator of the part, so its memory lasts as long as the part
    // that will send it.
    DefinitionJson json = getJson(context, part->allocator());
    part->setJson(json.value);
    return part;
}

std::string ObjectDefinitionBase::convertToServerFormat(const std::string& text, bool) const {
    // The text "null" is the single operand an object can be compared with; other texts are
    // refused as a conversion error.
    if (text == "null") return text;
    throw ConversionError(text, formatDescription(false));
}

std::string ObjectDefinitionBase::formatDescription(bool plural) const {
    return Message(plural ? msgObjects : msgObject).format();
}

rapidjson::Value ObjectDefinitionBase::describeObject(JsonAllocator& allocator,
                                                      const std::set<std::string>& hidden) const {
    // An object described already in this description is referred to, so
    // that definitions shared level upon level are described once each.
    const ObjectWalk walk(descriptionWalk, *this);
    // Besides keeping the description short, this ends the recursion for an object that contains
    // itself.
    if (!walk.first()) return describedAgain(*this, allocator);
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type", "object", allocator);
    addShape(object, "id", *this, allocator);
    if (!description_->empty()) object.AddMember("description", utils::jsonText(*description_, allocator), allocator);
    rapidjson::Value properties(rapidjson::kObjectType);
    for (const PropertyMap::Entry& property : properties_) {
        if (hidden.count(property.first) != 0) continue;
        rapidjson::Value described = property.second->xRef_->empty() ? property.second->metaDescription(allocator)
                                                                     : xRefDescription(*property.second, allocator);
        // Files, passwords and filtered fields without an xRef_ describe themselves as null and
        // are left out here.
        if (described.IsNull()) continue;
        properties.AddMember(utils::jsonText(property.first, allocator), described, allocator);
    }
    // AddMember moves the value and leaves null behind, so the loop over the properties has to be
    // finished before this.
    object.AddMember("properties", properties, allocator);
    if (additional_) {
        // A map's entries, so that a map of a definition links to it.
        rapidjson::Value entries = additional_->metaDescription(allocator);
        if (!entries.IsNull()) object.AddMember("additionalProperties", entries, allocator);
    }
    addMetaData(object, allocator);
    return object;
}

rapidjson::Value ObjectDefinitionBase::metaDescription(JsonAllocator& allocator) const {
    return describeObject(allocator, noHiddenMembers());
}

bool ObjectDefinitionBase::isSensitive() const {
    // An object met before in this walk holds no secret: had it held one,
    // the walk would have ended there.
    const ObjectWalk walk(sensitivityWalk, *this);
    // This also stops the recursion when an object contains itself, directly or through others.
    if (!walk.first()) return false;
    for (const PropertyMap::Entry& property : properties_) {
        if (property.second->isSensitive()) return true;
    }
    return false;
}

// The strict comparison: besides the members, the data of the base class has to be equal as well.
bool ObjectDefinitionBase::isTheSameProperties(const ObjectDefinitionBase& other) const {
    return this == &other || (isTheSameMembers(other) && equalsBase(other));
}

// The loose comparison: copies of one definition stay the same type even if a link gave one of
// them other texts, since the base data are not compared.
bool ObjectDefinitionBase::isTheSameType(const ObjectDefinitionBase& other) const {
    return this == &other || (typeNumber_ == other.typeNumber_ && isTheSameMembers(other));
}

// The cheap tests stand first, and the recursive comparison of member definitions comes last.
bool ObjectDefinitionBase::isTheSameMembers(const ObjectDefinitionBase& other) const {
    if (this == &other) return true;
    if (*required_ != *other.required_ || *selectFields_ != *other.selectFields_) return false;
    if (requiredAsSent_ != other.requiredAsSent_) return false;
    if (properties_.size() != other.properties_.size()) return false;
    // The double negation compares whether both have an entry definition, not which one; the next
    // line compares the definitions themselves.
    if (additionalAny_ != other.additionalAny_ || !additional_ != !other.additional_) return false;
    if (additional_ && additional_ != other.additional_ && !additional_->isTheSame(other.additional_)) return false;
    // Both maps are walked side by side, so the order of the properties counts. The size test
    // above guarantees that this iterator does not run past its end.
    auto theirs = other.properties_.begin();
    for (const PropertyMap::Entry& mine : properties_) {
        if (mine.first != theirs->first) return false;
        // The pointers are compared first, which spares the recursion for definitions that both
        // objects share.
        if (mine.second != theirs->second && !mine.second->isTheSame(theirs->second)) return false;
        ++theirs;
    }
    return true;
}

// Called on a fresh copy, which until then shares its member definitions with the source.
// Afterwards a member can be changed in the copy without affecting the source.
void ObjectDefinitionBase::cloneProperties() {
    for (PropertyMap::Entry& property : properties_) property.second = property.second->clone();
    if (additional_) additional_ = additional_->clone();
}

// ---- ObjectDefinition ---------------------------------------------------------------

ObjectDefinition::ObjectDefinition(ModelDefinitions* registry, const std::string& jsonPath,
                                   const rapidjson::Value& schema)
    : ObjectDefinitionBase(registry, jsonPath, schema) {}

ObjectDefinition::ObjectDefinition(const ObjectDefinition& other) : ObjectDefinitionBase(other) {}

DefinitionPtr ObjectDefinition::clone() {
    CopyOnWriteGuard<ObjectDefinition> guard = copyOnWrite(cloneSlot_, *this);
    DefinitionPtr copy = guard.copy();
    // If the slot already supplied the copy, its members are left alone, so that one round of
    // cloning does not clone them twice.
    if (guard.created()) guard.copy()->cloneProperties();
    return copy;
}

// Shallower than clone: the object gets a new instance number, while the member definitions stay
// shared. That is enough to keep values apart, because member values are stored inside the child
// scope of this object's number.
DefinitionPtr ObjectDefinition::separateCopy() { return std::make_shared<ObjectDefinition>(*this); }

bool ObjectDefinition::isTheSame(const DefinitionPtr& other) const {
    const auto* object = dynamic_cast<const ObjectDefinition*>(other.get());
    return object != nullptr && isTheSameProperties(*object);
}

// ---- PolymorphicObjectDefinition -------------------------------------------------------

PolymorphicObjectDefinition::PolymorphicObjectDefinition(ModelDefinitions* registry, const std::string& jsonPath,
                                                         const rapidjson::Value& schema,
                                                         const std::string& discriminator)
    : ObjectDefinitionBase(registry, jsonPath, schema), modelDefinitions_(registry), discriminator_(discriminator) {}

PolymorphicObjectDefinition::PolymorphicObjectDefinition(const PolymorphicObjectDefinition& other)
    : ObjectDefinitionBase(other), modelDefinitions_(other.modelDefinitions_), discriminator_(other.discriminator_) {}

// The base has to resolve the properties first. It can remove the discriminator's property or
// replace a link by its target, and both checks below depend on the outcome.
DefinitionPtr PolymorphicObjectDefinition::resolve() {
    ObjectDefinitionBase::resolve();
    const DefinitionPtr* property = properties_.find(discriminator_);
    if (property == nullptr) {
        throw SilentlyDropExceptionImpl(
            "discriminator field (" + discriminator_ + ") was not defined in properties", *jsonPath_, CLI_SOURCE_FILE,
            __LINE__, "names a \"discriminator\" (\"" + discriminator_ + "\") it has no property for");
    }
    // observe reads the discriminator as the name of a definition, so a property that is not a
    // string makes the whole definition unusable.
    if (dynamic_cast<const UnconstraintedSimpleTypeDefinition<std::string>*>(property->get()) == nullptr) {
        throw SilentlyDropExceptionImpl(
            "discriminator field (" + discriminator_ + ") was not defined as string in properties", *jsonPath_,
            CLI_SOURCE_FILE, __LINE__, "has a \"discriminator\" (\"" + discriminator_ + "\") that is no text");
    }
    return nullptr;
}

DefinitionPtr PolymorphicObjectDefinition::clone() {
    CopyOnWriteGuard<PolymorphicObjectDefinition> guard = copyOnWrite(cloneSlot_, *this);
    DefinitionPtr copy = guard.copy();
    if (guard.created()) guard.copy()->cloneProperties();
    return copy;
}

DefinitionPtr PolymorphicObjectDefinition::separateCopy() {
    return std::make_shared<PolymorphicObjectDefinition>(*this);
}

// The drop is handled by the enclosing object's graph: an optional member of this type loses its
// option, a required one makes the enclosing object unusable on the command line.
ParseNodePtr PolymorphicObjectDefinition::graph(const std::string&, const ParseNodeWeak&, SessionContext*) {
    throw SilentlyDropExceptionImpl("cli::PolymorphicObjectDefinition::graph not supported", *jsonPath_,
                                    CLI_SOURCE_FILE, __LINE__,
                                    "is one of several kinds of object (\"discriminator\"), which the command line "
                                    "cannot tell apart");
}

bool PolymorphicObjectDefinition::isTheSame(const DefinitionPtr& other) const {
    const auto* object = dynamic_cast<const PolymorphicObjectDefinition*>(other.get());
    if (object == nullptr) return false;
    if (object == this) return true;
    return discriminator_ == object->discriminator_ && isTheSameProperties(*object);
}

// Picks the definition by the discriminator's value: if that is "circle", the whole object goes on
// to "#/definitions/circle". A missing or null value falls back to the members of the base, and
// other values that cannot be used are reported as wrong.
void PolymorphicObjectDefinition::observe(const std::string& path, const rapidjson::Value& value,
                                          ModelDefinitionObserver& observer) const {
    if (!value.IsObject()) {
        reportNotObject(path, value, observer);
        return;
    }
    const rapidjson::Value* kind = nullptr;
    for (const auto& member : value.GetObject()) {
        // Length and bytes are compared, so a name holding NUL does not match by its first part
        // alone. If the member occurs twice, the first one decides.
        if (member.name.GetStringLength() == discriminator_.size() &&
            std::memcmp(member.name.GetString(), discriminator_.data(), discriminator_.size()) == 0) {
            kind = &member.value;
            break;
        }
    }
    if (kind == nullptr || kind->IsNull()) {
        // A record that does not say its kind is still a record of this
        // definition: it is printed by the members the base gives.
        CLI_TRACE_WARN("The record at " + path + " has no \"" + discriminator_ + "\" member; printed as " + *jsonPath_);
        ObjectDefinitionBase::observe(path, value, observer);
        return;
    }
    // An empty text would look up "#/definitions/" with no name behind it, so it is reported
    // before the search.
    if (kind->IsString() && kind->GetStringLength() == 0) {
        observer.reportWrongValue("Failed to locate " + discriminator_ + " property in " + *jsonPath_, value);
        return;
    }
    if (!kind->IsString()) {
        observer.reportWrongValue(
            WrongTypeExceptionImpl::formatMessage(*jsonPath_ + "/" + discriminator_, discriminator_, jsonString, *kind),
            value);
        return;
    }
    const std::string name(kind->GetString(), kind->GetStringLength());
    // The lookup is done for each record, because a reply may mix records of different kinds.
    const DefinitionPtr concrete = modelDefinitions_->find("#/definitions/" + name);
    if (!concrete) {
        observer.reportWrongValue("Failed to locate definition for: #/definitions/" + name, value);
        return;
    }
    // A value that names a polymorphic definition (this one or another base)
    // would dispatch the same object again and again.
    if (dynamic_cast<const PolymorphicObjectDefinition*>(concrete.get()) != nullptr) {
        observer.reportWrongValue("Discriminator value \"" + name + "\" in " + path +
                                      " names a polymorphic definition: #/definitions/" + name,
                                  value);
        return;
    }
    // Value and path are passed on unchanged, the discriminator member included. A composite keeps
    // it out of the output by its own list of hidden names.
    concrete->observe(path, value, observer);
}

// Instead of its own properties it lists its descendants, the composites that have this definition
// as a part. They are described within the same walk, so one that was met before appears as a
// reference.
rapidjson::Value PolymorphicObjectDefinition::metaDescription(JsonAllocator& allocator) const {
    const ObjectWalk walk(descriptionWalk, *this);
    if (!walk.first()) return describedAgain(*this, allocator);
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type", "object", allocator);
    object.AddMember("polymorphic", true, allocator);
    addShape(object, "id", *this, allocator);
    if (!description_->empty()) object.AddMember("description", utils::jsonText(*description_, allocator), allocator);
    rapidjson::Value descendants(rapidjson::kArrayType);
    for (const auto& entry : modelDefinitions_->all()) {
        const auto* composite = dynamic_cast<const CompositeObjectDefinition*>(entry.second.get());
        if (composite == nullptr) continue;
        // Filled by the composite's resolve; a composite that has not been resolved yet would be
        // missing from the list.
        for (const DefinitionPtr& part : composite->polymorphicParts_) {
            // The equality test is needed besides the pointer, because a composite may hold a copy
            // of this definition. The break below keeps a composite from being listed twice.
            if (part.get() == this || isTheSame(part)) {
                descendants.PushBack(composite->metaDescription(allocator), allocator);
                break;
            }
        }
    }
    object.AddMember("descendants", descendants, allocator);
    addMetaData(object, allocator);
    return object;
}

// ---- CompositeObjectDefinition ---------------------------------------------------------

CompositeObjectDefinition::CompositeObjectDefinition(ModelDefinitions* registry, const std::string& jsonPath,
                                                     const rapidjson::Value& schema, const rapidjson::Value& allOf)
    : ObjectDefinitionBase(jsonPath, schema), modelDefinitions_(registry) {
    // The base constructor used here reads no properties; they come from the parts when resolve
    // merges them.
    if (!allOf.IsArray())
        throw SilentlyDropExceptionImpl("allNode is not array", jsonPath, CLI_SOURCE_FILE, __LINE__,
                                        "has an \"allOf\" that is no list");
    rapidjson::SizeType index = 0;
    for (const rapidjson::Value& element : allOf.GetArray()) {
        // A part whose definition is dropped ends the constructor with that exception, so the
        // composite is dropped too. This differs from an ordinary property, which is just left
        // out.
        if (!addsNothing(element))
            allOf_.push_back(makeDefinition(registry, jsonPath + "/allOf[" + std::to_string(index) + "]", element));
        // Skipped parts are counted as well, so the number in a part's path is its position in the
        // schema: if the first of two adds nothing, the second is still allOf[1].
        ++index;
    }
    // Happens for an empty list and for one whose parts all add nothing.
    if (allOf_.empty())
        throw SilentlyDropExceptionImpl("Empty object definition", jsonPath, CLI_SOURCE_FILE, __LINE__, emptyObject);
}

CompositeObjectDefinition::CompositeObjectDefinition(const CompositeObjectDefinition& other)
    : ObjectDefinitionBase(other),
      polymorphicParts_(other.polymorphicParts_),
      allOf_(other.allOf_),
      discriminators_(other.discriminators_),
      solePart_(other.solePart_),
      modelDefinitions_(other.modelDefinitions_) {}

// Ends in one of two ways: a composite of one suitable part is replaced by that part, others take
// over the properties of their parts. The first two lines recognise a composite that has been
// through this before.
DefinitionPtr CompositeObjectDefinition::resolve() {
    if (solePart_) return solePart_;
    if (allOf_.empty()) return nullptr;
    ResolveDepthGuard level(*jsonPath_);
    std::vector<DefinitionPtr> parts;
    for (const DefinitionPtr& part : allOf_) {
        // The flag is set directly before the link resolves, so that the registry knows during
        // that call that the link is a part of a composite.
        if (modelDefinitions_ != nullptr && dynamic_cast<const LinkDefinition*>(part.get()) != nullptr)
            modelDefinitions_->resolvingPart_ = true;
        DefinitionPtr resolved = part->resolve();
        // A null result means that the part stays as it is, so the list has one entry per part
        // either way.
        parts.push_back(resolved ? resolved : part);
    }
    // A composite of one part is that part ("allOf" around a single
    // reference gives it a description). A polymorphic or composite part
    // keeps the merge, which hides discriminators; a placeholder stands for
    // its definition as a link back to it does, unless that definition is
    // this composite itself.
    const DefinitionBase* sole = parts.size() == 1 ? parts.front().get() : nullptr;
    const auto* solePlaceholder = dynamic_cast<const IndirectRef*>(sole);
    // The two casts and the placeholder test exclude what has to be merged or would make the
    // composite its own part. A null placeholder pointer means that the part is an ordinary
    // definition.
    if (sole != nullptr && dynamic_cast<const PolymorphicObjectDefinition*>(sole) == nullptr &&
        dynamic_cast<const CompositeObjectDefinition*>(sole) == nullptr &&
        (solePlaceholder == nullptr || !standsForThis(*solePlaceholder))) {
        solePart_ = parts.front();
        // The part may be shared with other users, so the composite's texts are put on a separate
        // copy. Without texts of its own the composite hands out the shared part itself.
        if (addsOwnTexts(*this, *solePart_)) {
            solePart_ = solePart_->separateCopy();
            adjustToLink(*solePart_, *this, *parts.front());
        }
        allOf_.clear();
        return solePart_;
    }
    std::size_t index = 0;
    for (const DefinitionPtr& resolved : parts) {
        auto* polymorphic = dynamic_cast<PolymorphicObjectDefinition*>(resolved.get());
        if (polymorphic != nullptr) polymorphicParts_.insert(resolved);
        const auto* object = dynamic_cast<const ObjectDefinitionBase*>(resolved.get());
        const auto* pending = dynamic_cast<const IndirectRef*>(resolved.get());
        // A placeholder without a target has nothing to merge yet. While links are still being
        // followed, the exception puts the work off until the part is complete.
        if (pending != nullptr && !pending->target() && modelDefinitions_ != nullptr &&
            modelDefinitions_->linksEntered_ > 0) {
            // The part is being resolved further up: its properties are not
            // all known yet.
            throw ResolveLaterException();
        }
        if (object == nullptr) {
            throw SilentlyDropExceptionImpl("Does not resolve to object",
                                            *jsonPath_ + "/allOf[" + std::to_string(index) + "]", CLI_SOURCE_FILE,
                                            __LINE__, "is made of a part (\"allOf\") that is no object");
        }
        // The names required by any part are required of the whole, so the sets are united.
        required_.edit().insert(object->required_->begin(), object->required_->end());
        requiredAsSent_.insert(requiredAsSent_.end(), object->requiredAsSent_.begin(), object->requiredAsSent_.end());
        if (modelDefinitions_ != nullptr)
            modelDefinitions_->countMergedProperties(object->properties_.size(), *jsonPath_);
        // If two parts define the same property, the earlier part wins, since insertRange keeps
        // what is there.
        properties_.insertRange(object->properties_);
        // The first list is taken as it is. Later ones add only the fields still missing, in their
        // order: [id, name] and [name, size] give [id, name, size].
        if (selectFields_->empty()) {
            selectFields_ = object->selectFields_;
        } else {
            std::unordered_set<std::string> present(selectFields_->begin(), selectFields_->end());
            for (const std::string& field : *object->selectFields_) {
                if (present.insert(field).second) selectFields_.edit().push_back(field);
            }
        }
        // Nested composites pass on what they collected, so a discriminator is hidden no matter
        // how many composites lie between it and this one.
        if (polymorphic != nullptr) {
            discriminators_.insert(polymorphic->discriminator_);
        } else if (const auto* composite = dynamic_cast<const CompositeObjectDefinition*>(object)) {
            discriminators_.insert(composite->discriminators_.begin(), composite->discriminators_.end());
        }
        ++index;
    }
    // A composite made of one composite alone ("allOf" around a reference
    // that gives it a description) is that composite, as a composite of one
    // object is that object.
    if (parts.size() == 1) {
        // The type number is what isTheSameType compares first, so this makes the wrapper and the
        // wrapped composite one type.
        if (const auto* composite = dynamic_cast<const CompositeObjectDefinition*>(parts.front().get()))
            typeNumber_ = composite->typeNumber_;
    }
    // Different parts may bring the same definition under different names, which would make their
    // values share a slot.
    separateSharedProperties();
    // Cleared as the last step. An empty list without a sole part means that the merge is done,
    // and both the early return above and clone rely on this.
    allOf_.clear();
    return nullptr;
}

// Keeps a composite from becoming its own sole part. A placeholder with a target is compared
// directly; for one without, the registry is asked whether it stands for this path.
bool CompositeObjectDefinition::standsForThis(const IndirectRef& placeholder) const {
    if (placeholder.target()) return placeholder.target().get() == this;
    return modelDefinitions_ != nullptr && modelDefinitions_->standsFor(placeholder, *jsonPath_);
}

// Copies whatever the present state uses: the sole part, the unresolved parts or the merged
// properties. The polymorphic parts of a merged composite stay shared with the source.
DefinitionPtr CompositeObjectDefinition::clone() {
    CopyOnWriteGuard<CompositeObjectDefinition> guard = copyOnWrite(cloneSlot_, *this);
    DefinitionPtr copy = guard.copy();
    if (guard.created()) {
        CompositeObjectDefinition& made = *guard.copy();
        if (made.solePart_) {
            made.solePart_ = made.solePart_->clone();
        } else if (!made.allOf_.empty()) {
            for (DefinitionPtr& part : made.allOf_) part = part->clone();
        } else {
            made.cloneProperties();
        }
    }
    return copy;
}

DefinitionPtr CompositeObjectDefinition::separateCopy() { return std::make_shared<CompositeObjectDefinition>(*this); }

// Met only by composites that were really merged, as long as the holder took over the result of
// resolve; one that was reduced to its sole part is replaced by it and uses that part's grammar.
ParseNodePtr CompositeObjectDefinition::graph(const std::string&, const ParseNodeWeak&, SessionContext*) {
    throw SilentlyDropExceptionImpl(
        "cli::CompositeObjectDefinition::graph not supported", *jsonPath_, CLI_SOURCE_FILE, __LINE__,
        "is made of several definitions (\"allOf\") that the command line cannot take as one");
}

bool CompositeObjectDefinition::isTheSame(const DefinitionPtr& other) const {
    const auto* object = dynamic_cast<const CompositeObjectDefinition*>(other.get());
    if (object == nullptr) return false;
    if (object == this) return true;
    // With a sole part the other lists do not matter, so the parts and the base data decide. A
    // composite that has one is not equal to a composite without.
    if (solePart_ || object->solePart_) {
        return solePart_ && object->solePart_ &&
               (solePart_ == object->solePart_ || solePart_->isTheSame(object->solePart_)) && equalsBase(*object);
    }
    if (discriminators_ != object->discriminators_) return false;
    // Looks for an equal part regardless of position, and is generic because it serves both the
    // list of parts and the set of polymorphic ones.
    const auto hasPartner = [](const DefinitionPtr& part, const auto& candidates) {
        for (const DefinitionPtr& candidate : candidates) {
            if (part == candidate || part->isTheSame(candidate)) return true;
        }
        return false;
    };
    if (!allOf_.empty() || !object->allOf_.empty()) {
        if (allOf_.size() != object->allOf_.size()) return false;
        for (const DefinitionPtr& part : allOf_) {
            if (!hasPartner(part, object->allOf_)) return false;
        }
        // The opposite direction is needed too: [A, A] against [A, B] passes the first loop, as A
        // finds a partner each time, and fails here because B has none.
        for (const DefinitionPtr& part : object->allOf_) {
            if (!hasPartner(part, allOf_)) return false;
        }
    }
    if (polymorphicParts_.size() != object->polymorphicParts_.size()) return false;
    for (const DefinitionPtr& part : polymorphicParts_) {
        if (!hasPartner(part, object->polymorphicParts_)) return false;
    }
    // The merged properties are compared last, as this can descend through whole trees of
    // definitions.
    return isTheSameProperties(*object);
}

void CompositeObjectDefinition::observe(const std::string& path, const rapidjson::Value& value,
                                        ModelDefinitionObserver& observer) const {
    // The collected discriminators are passed as hidden names, so a reply is printed without the
    // members that only tell its kind.
    observeMembers(path, value, observer, discriminators_);
}

rapidjson::Value CompositeObjectDefinition::metaDescription(JsonAllocator& allocator) const {
    // Hides the same names as observe does, which keeps the description in line with what is
    // printed.
    return describeObject(allocator, discriminators_);
}

}  // namespace cli
