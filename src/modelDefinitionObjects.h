// Object definitions: a schema object with named properties, the polymorphic
// base whose replies name their concrete type in a discriminator property, and
// the composite that "allOf" merges from its parts. Objects build the nested
// option grammar of their properties, turn the values collected by it into a
// JSON object, and walk JSON replies.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "exceptions.h"
#include "modelDefinitionBase.h"

namespace cli {

class IndirectRef;
class ModelDefinitions;

// The most options the grammar of one command builds again for objects it
// has built options for already (a definition that several members refer
// to, directly or through others, is offered under each of them). A schema
// whose definitions share one another level upon level would otherwise
// offer options doubling with each level.
constexpr std::size_t maxRepeatedOptions = 10000;

// A command's grammar past maxRepeatedOptions: the command cannot be built
// at all, so no object leaves out only the member where it was reached.
class CommandTooLargeException : public SilentlyDropExceptionImpl {
public:
    CommandTooLargeException(const std::string& jsonPath, const char* file, int line);
};

// A value that copies share until one of them changes it (through edit).
template <typename T>
class SharedValue {
public:
    SharedValue() : value_(std::make_shared<T>()) {}
    // The value from now on.
    SharedValue& operator=(T value) {
        value_ = std::make_shared<T>(std::move(value));
        return *this;
    }

    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_.get(); }
    // The value, made this one's own first when a copy shares it.
    T& edit() {
        if (value_.use_count() != 1) value_ = std::make_shared<T>(*value_);
        return *value_;
    }

private:
    std::shared_ptr<T> value_;
};

// Property name -> definition, walked in insertion order; the first entry
// under a name wins. Copies share their entries until one of them is
// changed (or reached through a mutable iterator or slot): a copy of an
// object of many properties costs no more than one of few.
class PropertyMap {
public:
    using Entry = std::pair<std::string, DefinitionPtr>;
    using List = std::list<Entry>;

    PropertyMap();

    // False (and nothing changes) when the name is present.
    bool insert(const std::string& name, const DefinitionPtr& definition);
    // Inserts `other`'s entries in its order under the same rule.
    void insertRange(const PropertyMap& other);
    // Room for `count` names in the index, so that reading them grows no table.
    void reserve(std::size_t count) { own().index.reserve(count); }
    void erase(const std::string& name);
    // The definition slot under `name`, or null.
    DefinitionPtr* find(const std::string& name);
    const DefinitionPtr* find(const std::string& name) const;

    std::size_t size() const { return data_->entries.size(); }
    bool empty() const { return data_->entries.empty(); }
    List::iterator begin() { return own().entries.begin(); }
    List::iterator end() { return own().entries.end(); }
    List::const_iterator begin() const { return data_->entries.begin(); }
    List::const_iterator end() const { return data_->entries.end(); }

private:
    struct Data {
        List entries;
        std::unordered_map<std::string, List::iterator> index;
    };
    // The entries, made this map's own first when a copy shares them.
    Data& own();

    std::shared_ptr<Data> data_;
};

class ObjectDefinitionBase : public DefinitionBase {
public:
    // Reads "required", "x-select_cli" and every property through the factory
    // (properties dropped silently are left out). No "properties", or null:
    // SilentlyDropExceptionImpl "Empty object definition".
    ObjectDefinitionBase(ModelDefinitions* registry, const std::string& jsonPath, const rapidjson::Value& schema);
    // Base members with a fresh instance number, the same sets and lists, the
    // property definitions shared.
    ObjectDefinitionBase(const ObjectDefinitionBase& other);

    // Resolves the properties: an optional one that cannot be resolved is
    // removed, a required one drops the object unless only the command line
    // cannot take it (its values printed as sent): it is removed too, and
    // kept in requiredAsSent_. Returns empty.
    DefinitionPtr resolve() override;
    // std::runtime_error "Not supported": an object has no flat values.
    ValueHolderList getValues(const value_context_t& context) const override;
    // One JSON object per occurrence (null when cleared), an array for several.
    DefinitionJson getJson(const value_context_t& context, WipingPoolAllocator& allocator) const override;
    // The option of the object followed by its properties in any order; a
    // required member the command line cannot take drops it (naming the
    // member). Past maxRepeatedOptions in one command's grammar,
    // CommandTooLargeException.
    ParseNodePtr graph(const std::string& name, const ParseNodeWeak& successor, SessionContext* session) override;
    void observe(const std::string& path, const rapidjson::Value& value,
                 ModelDefinitionObserver& observer) const override;
    // A JSON part (without content when the object was not given).
    std::shared_ptr<HttpFormDataSourceBase> getForm(const std::string& fieldName,
                                                    const value_context_t& context) const override;
    // Only "null"; else ConversionError.
    std::string convertToServerFormat(const std::string& text, bool skipRangeCheck) const override;
    std::string formatDescription(bool plural) const override;
    rapidjson::Value metaDescription(JsonAllocator& allocator) const override;
    bool isSensitive() const override;

    // Equal required sets, select lists, properties (names in order, definitions
    // the same) and base members.
    bool isTheSameProperties(const ObjectDefinitionBase& other) const;
    // The same type as `other` whatever texts and place each was given: one
    // is the other, or both are copies of one object (made by a link or an
    // "allOf" of one part that gives it a description, an "x-ref", a
    // nullability or a place of its own), or a composite made of one
    // composite alone is that composite; with the same members.
    bool isTheSameType(const ObjectDefinitionBase& other) const;

    // Shared with the copies of this object, as its properties are.
    SharedValue<std::set<std::string>> required_;
    SharedValue<std::list<std::string>> selectFields_;
    PropertyMap properties_;
    // The instance number of the object as built from the schema, kept by
    // its copies: what the grammar counts as the same object.
    std::int32_t shapeNumber_ = 0;
    // The shape whose members these are: shapeNumber_, or the part's of a
    // composite made of one composite alone ("allOf" around one reference to
    // a composite), which adds nothing to it. Kept by the copies.
    std::int32_t typeNumber_ = 0;
    // The path the object was built at and the named definition it lies in
    // (as namedIn_), kept by its copies: a copy that took the place of a
    // link to an alias of it ("allOf" of one type) is that definition still,
    // and the documents describe it, and refer to it, by its own name.
    const std::string* shapePath_ = nullptr;
    const std::string* shapeNamedIn_ = nullptr;
    // Required members left out of properties_ because only the command line
    // cannot take them: the name and why, in the user's words, in schema
    // order. Replies print them as the server sent them.
    std::vector<std::pair<std::string, std::string>> requiredAsSent_;
    // The members beyond the named properties ("additionalProperties", a
    // map's entries): each walked through `additional_`, or as the JSON value
    // it is when `additionalAny_` (any value allowed, or one of no usable
    // definition); neither: such members are left out.
    DefinitionPtr additional_;
    bool additionalAny_ = false;

protected:
    // Set once every property is resolved: a definition reached again (from
    // each of many links to it) is not walked again, which keeps the work
    // linear in the schema's size.
    bool propertiesResolved_ = false;

    // The base part alone with no properties (a composite fills them later).
    ObjectDefinitionBase(const std::string& jsonPath, const rapidjson::Value& schema);

    // The reply walk and the description, leaving out the named members.
    void observeMembers(const std::string& path, const rapidjson::Value& value, ModelDefinitionObserver& observer,
                        const std::set<std::string>& hidden) const;
    rapidjson::Value describeObject(JsonAllocator& allocator, const std::set<std::string>& hidden) const;
    // Reports a reply value that is no JSON object.
    void reportNotObject(const std::string& path, const rapidjson::Value& value,
                         ModelDefinitionObserver& observer) const;
    // Equal required sets, select lists and properties (names in order,
    // definitions the same), whatever the base members.
    bool isTheSameMembers(const ObjectDefinitionBase& other) const;
    // Replaces every property definition by its clone.
    void cloneProperties();
    // Gives a property that would store its values under the same numbers
    // as one before it (one definition that two members refer to) a
    // separate copy, so that a command giving both keeps them apart.
    void separateSharedProperties();
};

class ObjectDefinition : public ObjectDefinitionBase {
public:
    ObjectDefinition(ModelDefinitions* registry, const std::string& jsonPath, const rapidjson::Value& schema);
    ObjectDefinition(const ObjectDefinition& other);

    // A deep copy; a property that leads back to this object leads to the copy.
    DefinitionPtr clone() override;
    // A copy sharing the property definitions.
    DefinitionPtr separateCopy() override;
    bool isTheSame(const DefinitionPtr& other) const override;

    std::shared_ptr<ObjectDefinition> cloneSlot_;
};

class PolymorphicObjectDefinition : public ObjectDefinitionBase {
public:
    PolymorphicObjectDefinition(ModelDefinitions* registry, const std::string& jsonPath, const rapidjson::Value& schema,
                                const std::string& discriminator);
    PolymorphicObjectDefinition(const PolymorphicObjectDefinition& other);

    // As an object, then the discriminator must be a string property.
    DefinitionPtr resolve() override;
    DefinitionPtr clone() override;
    DefinitionPtr separateCopy() override;
    // SilentlyDropExceptionImpl: no command-line form.
    ParseNodePtr graph(const std::string& name, const ParseNodeWeak& successor, SessionContext* session) override;
    bool isTheSame(const DefinitionPtr& other) const override;
    // The named definition of the reply's discriminator value walks the whole
    // object; every failure is one ERROR line and one onWrongData.
    void observe(const std::string& path, const rapidjson::Value& value,
                 ModelDefinitionObserver& observer) const override;
    // With the composites that derive from it as "descendants".
    rapidjson::Value metaDescription(JsonAllocator& allocator) const override;

    ModelDefinitions* modelDefinitions_;
    std::string discriminator_;
    std::shared_ptr<PolymorphicObjectDefinition> cloneSlot_;
};

class CompositeObjectDefinition : public ObjectDefinitionBase {
public:
    // Builds each element of `allOf` through the factory but those that add
    // nothing (a plain object schema with no properties, map entries or
    // required names: only a description, an example, a title); `allOf` that
    // is no array: SilentlyDropExceptionImpl "allNode is not array", no part
    // left: "Empty object definition".
    CompositeObjectDefinition(ModelDefinitions* registry, const std::string& jsonPath, const rapidjson::Value& schema,
                              const rapidjson::Value& allOf);
    CompositeObjectDefinition(const CompositeObjectDefinition& other);

    // One part (neither polymorphic nor composite, nor a placeholder of this
    // composite itself): that part is the definition, a copy of it when the
    // composite adds its own description, "x-ref" or nullability. Else
    // merges the resolved parts into this object (earliest part wins); a
    // part that is no object drops the composite. A part still being
    // resolved further up throws ResolveLaterException where a link
    // entering a definition lies between, so that the merge is made once
    // the part is complete.
    DefinitionPtr resolve() override;
    DefinitionPtr clone() override;
    DefinitionPtr separateCopy() override;
    ParseNodePtr graph(const std::string& name, const ParseNodeWeak& successor, SessionContext* session) override;
    bool isTheSame(const DefinitionPtr& other) const override;
    // As an object, without the discriminator members.
    void observe(const std::string& path, const rapidjson::Value& value,
                 ModelDefinitionObserver& observer) const override;
    rapidjson::Value metaDescription(JsonAllocator& allocator) const override;

    std::set<DefinitionPtr> polymorphicParts_;
    std::list<DefinitionPtr> allOf_;
    std::set<std::string> discriminators_;
    // The one part that stands for the composite, once resolved.
    DefinitionPtr solePart_;
    std::shared_ptr<CompositeObjectDefinition> cloneSlot_;

private:
    // Whether `placeholder` stands for this composite while it resolves.
    bool standsForThis(const IndirectRef& placeholder) const;

    // Counts the properties taken in from the parts.
    ModelDefinitions* modelDefinitions_;
};

}  // namespace cli
