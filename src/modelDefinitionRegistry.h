// The named definitions of the schema ("#/definitions"), the factory that turns
// any schema object into its definition, the links that "$ref" members become
// until they are resolved, and the placeholders that stand for a definition
// while it resolves, so that references that lead back to it form no endless
// recursion.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "modelDefinitionBase.h"
#include "schemaDocument.h"

namespace cli {

class CliInputStream;
class CliPrintStream;
class IndirectRef;
class ModelFilterProvider;

// The most properties the composites ("allOf") of one schema take in from
// their parts, all together. Each composite holds a copy of its parts'
// properties, so a chain of composites each built on the one before costs
// memory with the square of its length: the bound keeps that to some tens of
// megabytes, far above what real schemas need.
constexpr std::size_t maxMergedProperties = 500000;

class ModelDefinitions {
public:
    // Builds one definition per member of `definitions` under `prefix` + "/"
    // + name (members dropped silently are left out), then resolves them in
    // key order unless `keepUnresolved`. A value that is no JSON object throws
    // WrongTypeExceptionImpl. The provider and streams are not owned.
    //
    // With `onDemand` (and links resolved) only the members' references are
    // read here: the definitions are built when first asked for, one group
    // at a time. A group holds every definition that is linked with another
    // of the group, directly or through others, in either direction, so
    // that building a group in key order yields what building the whole set
    // would. `definitions` must then outlive the registry; a definition that
    // cannot be built throws when its group is first asked for (a member of
    // the wrong JSON type, or a mandatory one missing, as SchemaException).
    //
    // With `bodiesAsText` every member value of `definitions` is a string
    // holding the JSON text of the definition, and `bodiesAsText` lists the
    // "$ref" texts in them (as parseSchemaDeferred leaves them); the bodies
    // are parsed as their definitions are built, and on demand unless
    // `keepUnresolved`.
    ModelDefinitions(const std::string& prefix, const rapidjson::Value& definitions, ModelFilterProvider* rootObject,
                     CliInputStream* inputStream, CliPrintStream* outputStream, bool keepUnresolved,
                     bool onDemand = false, const SchemaReferences* bodiesAsText = nullptr);
    ModelDefinitions(const ModelDefinitions&) = delete;
    ModelDefinitions& operator=(const ModelDefinitions&) = delete;

    // The key that the "$ref" text `reference` names: a reference within the
    // document ("#" and a fragment) is a JSON pointer in a URI fragment, so
    // the fragment is percent-decoded and then, in each of its tokens, "~1"
    // stands for "/" and "~0" for "~" ("#/definitions/a~1b" names the
    // definition "a/b", whose key is "#/definitions/a/b"). Any other text
    // is kept as it is (it names no key).
    static std::string referenceKey(std::string_view reference);

    // The named definition under its full key, or empty.
    DefinitionPtr find(const std::string& key);
    // Builds the group of the full key `key` if it is not built yet.
    void require(const std::string& key);
    // Every definition, all groups built.
    const std::map<std::string, DefinitionPtr>& all();

    ModelDefinitions* modelDefinitions_;
    ModelFilterProvider* rootObject_;
    CliInputStream* inputStream_;
    CliPrintStream* outputStream_;
    std::map<std::string, DefinitionPtr> definitions_;
    // Named definitions dropped only because the command line cannot take
    // them (their values printed as sent), and why in the user's words: a
    // link to one drops as the definition did.
    std::map<std::string, std::string> droppedAsSent_;
    // Named definitions left out because the client cannot represent them,
    // and why, said of the definition in the user's words ("its member
    // \"x\" refers to ..."): a link to one names the definition and the cause.
    std::map<std::string, std::string> leftOut_;
    std::map<std::string, std::shared_ptr<IndirectRef>> inProgress_;
    // The placeholder that stands for the named definition while it
    // resolves: the same one for every attempt, so that what an attempt
    // left behind (a member resolved in place before the attempt stopped)
    // points at the definition once it is resolved. Kept from an attempt
    // that stopped until one succeeds or the definition is dropped.
    std::shared_ptr<IndirectRef> placeholderFor(const std::string& key);
    // Whether `placeholder` stands for the definition `key` while that one
    // resolves (a definition reached back from within itself).
    bool standsFor(const IndirectRef& placeholder, const std::string& key) const;
    // Whether `placeholder` stands for the definition `key` being resolved
    // innermost, or for one that only names it ("$ref", "allOf" of one
    // link), however many such lie between.
    bool holdsItself(const IndirectRef& placeholder, const std::string& key) const;
    std::map<std::string, std::shared_ptr<IndirectRef>> unfinished_;
    // Links entering their definitions now, those that are a composite's
    // parts left out: a composite whose part is being resolved leaves its
    // merge to a later attempt only under one of them (a part that stood
    // for its definition by a placeholder could not be merged either).
    int linksEntered_ = 0;
    // Set by a composite just before it resolves a part that is a link.
    bool resolvingPart_ = false;
    // The named definitions being resolved (by their turn or through a
    // link), innermost last: the name and whether what it holds only names another
    // definition (a link, or "allOf" around a single link).
    std::vector<std::pair<std::string, bool>> linkChain_;

    // The document's sections of shared parameters and responses
    // ("#/parameters", "#/responses"), or null; set by the model.
    const rapidjson::Value* sharedParameters_ = nullptr;
    const rapidjson::Value* sharedResponses_ = nullptr;
    // `element` itself, or, when it is {"$ref": "#/<section>/<name>"}, the
    // element that the reference names in the section `section`
    // ("parameters" or "responses"), references followed in turn. A name
    // the section lacks throws UnresolvedLinkExceptionImpl (traced, the
    // element dropped); a chain longer than maxResolveDepth (a cycle)
    // throws SchemaTooDeepException.
    const rapidjson::Value& followShared(const rapidjson::Value& element, const char* section,
                                         const std::string& jsonPath) const;

    // Links resolved so far (each call of LinkDefinition::resolve): about
    // one per link when a chain is resolved in linear work.
    std::size_t linkResolutions_ = 0;

    // Counts `count` more properties that a composite takes in from its
    // parts; past maxMergedProperties in all throws SchemaTooDeepException
    // naming the bound and `jsonPath`.
    void countMergedProperties(std::size_t count, const std::string& jsonPath);

private:
    // Sorts the members of `source_` into their groups.
    void findGroups();
    // Makes the definition of member `member` and adds it under its key.
    void add(const rapidjson::Value::ConstMemberIterator& member);
    // Resolves the entry at `entry` in place (or drops it) and moves past it.
    void resolveEntry(std::map<std::string, DefinitionPtr>::iterator& entry);
    // Builds and resolves the definitions of one group.
    void buildGroup(std::uint32_t group);

    // What on-demand building needs; empty when everything is built.
    std::string prefix_;
    const rapidjson::Value* source_ = nullptr;
    const SchemaReferences* bodiesAsText_ = nullptr;
    // The member of `source_` (the first one) a name (the key without
    // prefix and "/") is the name of; memberNone when none is.
    rapidjson::SizeType memberNamed(std::string_view name) const;
    static constexpr rapidjson::SizeType memberNone = static_cast<rapidjson::SizeType>(-1);
    // The members by the hash of their names, open addressing: each slot is
    // a member's index plus one, 0 when empty; one block instead of a node
    // per name.
    std::vector<rapidjson::SizeType> nameSlots_;
    // The group of each member of `source_`.
    std::vector<std::uint32_t> groupOfMember_;
    // The members of each group by their index in `source_`, ascending: those
    // of group g are groupMembers_[groupStart_[g]] up to, not including,
    // groupMembers_[groupStart_[g + 1]] (one block for thousands of groups).
    std::vector<rapidjson::SizeType> groupMembers_;
    std::vector<std::uint32_t> groupStart_;
    std::size_t groupCount() const { return groupStart_.empty() ? 0 : groupStart_.size() - 1; }
    std::vector<bool> built_;
    std::size_t unbuilt_ = 0;
    // Properties taken in by composites so far.
    std::size_t mergedProperties_ = 0;
};

// A "$ref" until resolution replaces it by what it names.
class LinkDefinition : public DefinitionBase {
public:
    LinkDefinition(ModelDefinitions* registry, const std::string& jsonPath, const rapidjson::Value& schema,
                   const std::string& reference);

    // The named definition, a placeholder when the link closes a cycle, or a
    // copy when the link adds its own description, "x-ref" or nullability;
    // UnresolvedLinkExceptionImpl when the name is not defined.
    DefinitionPtr resolve() override;
    // Every other operation is a program error (std::runtime_error).
    DefinitionPtr clone() override;
    ValueHolderList getValues(const value_context_t& context) const override;
    DefinitionJson getJson(const value_context_t& context, WipingPoolAllocator& allocator) const override;
    ParseNodePtr graph(const std::string& name, const ParseNodeWeak& successor, SessionContext* session) override;
    bool isTheSame(const DefinitionPtr& other) const override;
    void observe(const std::string& path, const rapidjson::Value& value,
                 ModelDefinitionObserver& observer) const override;
    std::shared_ptr<HttpFormDataSourceBase> getForm(const std::string& fieldName,
                                                    const value_context_t& context) const override;
    std::string convertToServerFormat(const std::string& text, bool skipRangeCheck) const override;
    std::string formatDescription(bool plural) const override;
    rapidjson::Value metaDescription(JsonAllocator& allocator) const override;

    ModelDefinitions* modelDefinitions_;
    // The key the reference names (ModelDefinitions::referenceKey).
    std::string reference_;
    // The "$ref" text as the schema writes it, for messages.
    std::string written_;
};

// A composite ("allOf") that cannot merge yet: a part of it is a definition
// still being resolved further up. The nearest link entering a definition
// stands for its definition by a placeholder instead, and the definition is
// resolved again on its own turn, once that part is complete.
class ResolveLaterException : public std::exception {
public:
    const char* what() const noexcept override { return "a part of the composite is still being resolved"; }
};

// Stands for a definition reached again while it resolves. It walks replies
// and describes itself through its target, but has no grammar: its member is
// never given on the command line.
class IndirectRef : public DefinitionBase {
public:
    IndirectRef();
    // Base members with a fresh instance number, the same target and
    // definition it stands for, no pending clones.
    IndirectRef(const IndirectRef& other);

    DefinitionPtr resolve() override;
    // A clone made before the target is known receives it later.
    DefinitionPtr clone() override;
    ValueHolderList getValues(const value_context_t& context) const override;
    // Never given (it has no grammar): not present.
    DefinitionJson getJson(const value_context_t& context, WipingPoolAllocator& allocator) const override;
    // SilentlyDropExceptionImpl: a recursive argument is left out.
    ParseNodePtr graph(const std::string& name, const ParseNodeWeak& successor, SessionContext* session) override;
    bool isTheSame(const DefinitionPtr& other) const override;
    void observe(const std::string& path, const rapidjson::Value& value,
                 ModelDefinitionObserver& observer) const override;
    std::shared_ptr<HttpFormDataSourceBase> getForm(const std::string& fieldName,
                                                    const value_context_t& context) const override;
    std::string convertToServerFormat(const std::string& text, bool skipRangeCheck) const override;
    std::string formatDescription(bool plural) const override;
    rapidjson::Value metaDescription(JsonAllocator& allocator) const override;

    // The target, or empty while unset.
    DefinitionPtr target() const { return target_.lock(); }
    // Points this placeholder and its pending clones at `definition`, taking
    // its path and instance number and the texts this one lacks.
    void setTarget(const DefinitionPtr& definition);
    // Marks this placeholder and its pending clones as standing for a
    // definition that was left out after they were made: a member holding
    // one is printed as the server sent it and left out of descriptions, as
    // a member whose definition could not be built is, and is described as
    // an object where a type is named.
    void setDropped();
    bool dropped() const { return dropped_; }
    bool isSameTarget(const IndirectRef& other) const;
    // Whether both stand for the same definition: one is the other's copy,
    // or a copy of a copy, however far (known before the target is).
    bool standsForSameAs(const IndirectRef& other) const { return family_ == other.family_; }

    std::weak_ptr<DefinitionBase> target_;
    std::list<std::shared_ptr<IndirectRef>> pendingClones_;

private:
    bool dropped_ = false;
    // Shared by a placeholder and all its copies.
    std::shared_ptr<const char> family_;
};

// Whether `link` (a reference to `target`) has a description, "x-ref" or
// nullability of its own that `target` lacks.
bool addsOwnTexts(const DefinitionBase& link, const DefinitionBase& target);
// Copies the link's own texts over `copy`, a copy of `target`.
void adjustToLink(DefinitionBase& copy, const DefinitionBase& link, const DefinitionBase& target);

// The definition of any schema object: a composite for "allOf", a link for
// "$ref", else by "type" (default "object"). An unknown "type" throws
// UnmappedEnumException; drops pass on as SilentlyDropExceptionImpl.
DefinitionPtr makeDefinition(ModelDefinitions* registry, const std::string& jsonPath, const rapidjson::Value& schema);
// An integer ("format" int8 ... uint64; default int32) or number ("float",
// default "double"), a byte size with "x-units" "bytes". Unknown formats and
// units fall back (int32 for integers, double for numbers; no unit) with a WARN
// line.
DefinitionPtr makeNumberDefinition(const std::string& jsonPath, const rapidjson::Value& schema, bool isNumber);
// A text, date-time, time of day or password by "format"; with "x-ref" wrapped
// in a filtered field.
DefinitionPtr makeStringDefinition(ModelDefinitions* registry, const std::string& jsonPath,
                                   const rapidjson::Value& schema);

}  // namespace cli
