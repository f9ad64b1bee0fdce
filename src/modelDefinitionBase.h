// The base of every type definition of the REST model: what each definition
// reads from its schema object, the instance number under which the grammar
// stores the values parsed for it, the operations every definition offers, the
// holders in which it hands out collected values, the name option in front of
// a value's grammar, and the clone slot that lets cyclic definitions clone.
#pragma once

#include <rapidjson/document.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "httpRequestBody.h"
#include "modelVersionData.h"
#include "parseNode.h"
#include "sensitiveString.h"
#include "sessionContext.h"

namespace cli {

class ModelDefinitionObserver;

// How many named definitions deep resolution may go (chains of "$ref", of
// "$ref"-only aliases, of "allOf"): each definition entered through a "$ref"
// is one level, whatever lists, objects and composites lie between.
constexpr int maxResolveDepth = 1000;
// How many levels of lists, objects, composites and links resolution may go
// in all: each is a few stack frames here and in every walk of the result
// (a grammar, a description), so a hostile schema ends in an error instead
// of overflowing the stack. A chain of maxResolveDepth definitions through
// members takes two per definition, with some room to spare for lists and
// objects around it.
constexpr int levelsPerChainedDefinition = 2;
constexpr int levelsToSpare = 100;
constexpr int maxResolveNesting = maxResolveDepth * levelsPerChainedDefinition + levelsToSpare;

// One level of resolution on this thread for as long as it lives. Past
// maxResolveNesting levels, or maxResolveDepth of them entering a named
// definition, the constructor throws SchemaTooDeepException naming the bound
// and `jsonPath`.
class ResolveDepthGuard {
public:
    enum class Level { member, definition };
    explicit ResolveDepthGuard(const std::string& jsonPath, Level level = Level::member);
    ~ResolveDepthGuard();
    ResolveDepthGuard(const ResolveDepthGuard&) = delete;
    ResolveDepthGuard& operator=(const ResolveDepthGuard&) = delete;

private:
    bool definition_;
};

// Levels counted afresh for as long as it lives (the named definitions of a
// group are resolved so, whoever asks for them first and however deep), the
// count before given back at its end.
class ResolveDepthScope {
public:
    ResolveDepthScope();
    ~ResolveDepthScope();
    ResolveDepthScope(const ResolveDepthScope&) = delete;
    ResolveDepthScope& operator=(const ResolveDepthScope&) = delete;

private:
    int depth_;
    int nesting_;
};

// The definitions built on this thread while it lives lie in the named
// definition whose full path is `key` (prefix, "/" and the name): when the
// name holds "/" they keep that path as namedIn_, since their own paths
// cannot tell it ("#/definitions/a/b/c" may lie in "a/b" or in "a").
class NamedDefinitionScope {
public:
    NamedDefinitionScope(const std::string& key, std::size_t nameStart);
    ~NamedDefinitionScope();
    NamedDefinitionScope(const NamedDefinitionScope&) = delete;
    NamedDefinitionScope& operator=(const NamedDefinitionScope&) = delete;

private:
    const std::string* previous_;
};

// ---- value holders ----------------------------------------------------------

// One collected value in the text form the server expects.
class ValueHolder {
public:
    virtual ~ValueHolder();
    // The held text, NUL-terminated, valid while the holder lives.
    virtual const char* value() = 0;
};

using ValueHolderPtr = std::shared_ptr<ValueHolder>;
using ValueHolderList = std::list<ValueHolderPtr>;

class ValueHolderString : public ValueHolder {
public:
    explicit ValueHolderString(const std::string& text) : text_(text) {}
    const char* value() override { return text_.c_str(); }

private:
    std::string text_;
};

// A secret: kept protected until value() is first asked for, then readable
// until the holder dies, when it is protected again and wiped.
class ValueHolderSecureString : public ValueHolder {
public:
    // Takes the secret over; `secret` is left empty.
    explicit ValueHolderSecureString(SensitiveString& secret);
    ~ValueHolderSecureString() override;
    ValueHolderSecureString(const ValueHolderSecureString&) = delete;
    ValueHolderSecureString& operator=(const ValueHolderSecureString&) = delete;

    // Unprotects on first use; passes on the secret's std::runtime_error.
    const char* value() override;

private:
    struct Opener {
        SensitiveString* string;
        bool opened;
    };
    SensitiveString secret_;
    std::unique_ptr<Opener> opener_;
};

// ---- the definition base ----------------------------------------------------

// A definition's JSON for a request body; not present: the user gave nothing
// and the owner leaves the member out.
struct DefinitionJson {
    WipingValue value;
    bool present = false;
    // It holds a password-format value the user gave.
    bool secret = false;
};

// Every construction from a schema object and every copy takes the next
// number of this counter; the first definition of a process gets 2.
extern std::atomic<std::int32_t> definitionCounter;

class DefinitionBase {
public:
    // The placeholder's base: empty texts, no versions, instance number 0.
    DefinitionBase();
    // Reads the base members of `schema` found at `jsonPath`. A description
    // holding "@novis" throws SilentlyDropExceptionImpl (the number taken is
    // not given back); members of the wrong JSON type throw
    // WrongTypeExceptionImpl.
    DefinitionBase(const std::string& jsonPath, const rapidjson::Value& schema);
    // Copies every member but the instance number, which is taken fresh.
    DefinitionBase(const DefinitionBase& other);
    DefinitionBase& operator=(const DefinitionBase&) = delete;
    virtual ~DefinitionBase();

    // Empty: this definition keeps its place; else the definition the owner
    // puts in its place. Throws SilentlyDropExceptionImpl to be left out.
    virtual std::shared_ptr<DefinitionBase> resolve() = 0;
    // A copy that shares nothing mutable, with a fresh instance number.
    virtual std::shared_ptr<DefinitionBase> clone() = 0;
    // The values stored under the instance number in `context`, in the
    // server's text form; empty when nothing was given.
    virtual ValueHolderList getValues(const value_context_t& context) const = 0;
    // The JSON of the same values for a request body, built with `allocator`.
    virtual DefinitionJson getJson(const value_context_t& context, WipingPoolAllocator& allocator) const = 0;
    // The grammar of one argument: introduced by the name option when `name`
    // is not empty, storing under the instance number, then `successor`.
    virtual ParseNodePtr graph(const std::string& name, const ParseNodeWeak& successor, SessionContext* session) = 0;
    // Structural equality (never the instance numbers).
    virtual bool isTheSame(const std::shared_ptr<DefinitionBase>& other) const = 0;
    // Walks one reply value and reports it; wrong data is reported, not thrown.
    virtual void observe(const std::string& path, const rapidjson::Value& value,
                         ModelDefinitionObserver& observer) const = 0;
    // The multipart part of the values, or empty when nothing was given.
    virtual std::shared_ptr<HttpFormDataSourceBase> getForm(const std::string& fieldName,
                                                            const value_context_t& context) const = 0;
    // A text typed by the user (a filter operand) in the server's form.
    virtual std::string convertToServerFormat(const std::string& text, bool skipRangeCheck) const = 0;
    // The type's name for usage and help texts.
    virtual std::string formatDescription(bool plural) const = 0;
    // The description used by the documentation generators.
    virtual rapidjson::Value metaDescription(JsonAllocator& allocator) const = 0;
    // The values are secrets.
    virtual bool isSensitive() const;
    // A copy whose values on the command line are kept apart from this one's
    // (fresh instance numbers wherever its own grammar stores values) and
    // that shares the definitions nested in it: what one more use of this
    // definition in the same value scope needs, at the cost of this one
    // definition however much lies below it. By default the clone.
    virtual std::shared_ptr<DefinitionBase> separateCopy();

    // Equal version texts, path, description, reference and nullability.
    bool equalsBase(const DefinitionBase& other) const;
    // "version" and "nullable", only when some version text is set.
    void addMetaData(rapidjson::Value& object, JsonAllocator& allocator) const;
    // "definition": namedIn_, only when it is set, so that the descriptions
    // of a definition whose name holds "/" and of a member whose path reads
    // alike stay apart.
    void addNamedIn(rapidjson::Value& object, JsonAllocator& allocator) const;
    // This definition stands at `other`'s place: its path, and the named
    // definition that path lies in.
    void takePlaceOf(const DefinitionBase& other);

    // "cli::<className>::<operation> <jsonPath>", for operations a class
    // cannot perform.
    [[noreturn]] void throwUnsupported(const char* className, const char* operation) const;

    ModelVersionData versionData_;
    const std::string* jsonPath_;
    const std::string* description_;
    const std::string* xRef_;
    bool nullable_ = false;
    std::int32_t instanceNumber_ = 0;
    // The full path of the named definition this one was built in (is, or
    // lies in) when its name holds "/"; null for every other.
    const std::string* namedIn_ = nullptr;
};

using DefinitionPtr = std::shared_ptr<DefinitionBase>;

// The description of a value that names an object of another kind by
// "x-ref" (an identifier, or a list of them): a reference to its own place
// that says the kind ("x-ref"), so that the documents link to that kind's
// records, not to the value's own place, which describes nothing.
rapidjson::Value xRefDescription(const DefinitionBase& definition, JsonAllocator& allocator);

// ---- name option ------------------------------------------------------------

// "-" + name in front of `value` (matched in any letter case, taking a value);
// `value` itself when the name is empty.
ParseNodePtr makePropertyFlag(const std::string& name, const std::string& description, const VersionNotes& notes,
                              const ParseNodeWeak& value);

// ---- clone slot -------------------------------------------------------------

// One deep clone, from its outermost clone call to that call's end. A slot
// filled anywhere in it stays filled until the end, so that a definition
// reached again (one that several owners share, or one leading back) gives
// the one copy made of it: the copy has the shape of what it was made from,
// and its size, however many paths lead through the definitions.
class ClonePass {
public:
    ClonePass();
    ~ClonePass();
    ClonePass(const ClonePass&) = delete;
    ClonePass& operator=(const ClonePass&) = delete;

    // Empties `slot` when the outermost clone ends.
    template <typename T>
    static void emptyAtEnd(std::shared_ptr<T>& slot) {
        keep(&slot, [](void* filled) { static_cast<std::shared_ptr<T>*>(filled)->reset(); });
    }

private:
    static void keep(void* slot, void (*empty)(void*));
};

// The result of copyOnWrite: the slot and whether this call made the copy.
template <typename T>
class CopyOnWriteGuard {
public:
    CopyOnWriteGuard(std::shared_ptr<T>& slot, bool created) : slot_(slot), created_(created) {
        if (!created_) return;
        try {
            ClonePass::emptyAtEnd(slot_);
        } catch (...) {
            slot_.reset();
            throw;
        }
    }
    CopyOnWriteGuard(const CopyOnWriteGuard&) = delete;
    CopyOnWriteGuard& operator=(const CopyOnWriteGuard&) = delete;

    // This call made the copy: its owned definitions still need cloning.
    bool created() const { return created_; }
    // The copy (under construction while its owned definitions clone).
    const std::shared_ptr<T>& copy() const { return slot_; }

private:
    // Within the clone that made it, also when cloning fails part of the way.
    ClonePass pass_;
    std::shared_ptr<T>& slot_;
    bool created_;
};

// Makes a copy of `definition` into the empty `slot`, or leaves a filled slot
// (the definition was copied already in this clone) alone.
template <typename T>
CopyOnWriteGuard<T> copyOnWrite(std::shared_ptr<T>& slot, const T& definition) {
    if (slot) return CopyOnWriteGuard<T>(slot, false);
    slot = std::make_shared<T>(definition);
    return CopyOnWriteGuard<T>(slot, true);
}

}  // namespace cli
