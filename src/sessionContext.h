// Where parsed values live: value scopes with undoable stores, the session
// contexts that give a running command its streams and command word, the
// callback interface of the interactive session, and the two nodes that manage
// scopes and fixed values while a line is matched.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "parseNode.h"

namespace cli {

class CliInputStream;
class SessionContext;

// Orders ids as the unsigned numbers of the same bits: positive ids first, then
// the reserved negative ids from -11 up to -1.
struct UnsignedIdLess {
    bool operator()(std::int32_t a, std::int32_t b) const {
        return static_cast<std::uint32_t>(a) < static_cast<std::uint32_t>(b);
    }
};

// Reserved parameter ids.
constexpr std::int32_t parameterIdNone = 0;
constexpr std::int32_t parameterIdAsync = -2;
constexpr std::int32_t parameterIdSort = -4;
constexpr std::int32_t parameterIdFilter = -5;
constexpr std::int32_t parameterIdLimit = -6;
constexpr std::int32_t parameterIdOffset = -7;
constexpr std::int32_t parameterIdShowPath = -11;
constexpr std::int32_t rootScopeId = -1;

using value_list_t = std::list<std::string>;

// What a store returns so that it can be undone.
struct value_handle_t {
    std::int32_t id = 0;
    value_list_t* list = nullptr;
    value_list_t::iterator first;
    value_list_t::iterator last;
};

struct value_context_t {
    value_context_t(SessionContext* session_, std::int32_t id_, value_context_t* parent_)
        : session(session_), id(id_), parent(parent_) {}

    // Appends every text under the id; an empty list is refused.
    value_handle_t setValue(std::int32_t parameterId, const std::list<std::string>& texts);
    // Undoes a store into this scope: the handle's texts and everything stored
    // under its id after them.
    void removeValue(const value_handle_t& handle);
    // The texts stored under the id, or null.
    const value_list_t* findValues(std::int32_t parameterId) const;

    SessionContext* session;
    std::int32_t id;
    std::map<std::int32_t, value_list_t, UnsignedIdLess> values;
    std::map<std::int32_t, std::list<value_context_t*>, UnsignedIdLess> children;
    value_context_t* parent;
};

class SessionContext {
public:
    SessionContext();
    virtual ~SessionContext();
    SessionContext(const SessionContext&) = delete;
    SessionContext& operator=(const SessionContext&) = delete;

    virtual CliInputStream& getInputStream() = 0;
    virtual CliPrintStream& getErrorStream() = 0;
    virtual CliPrintStream& getOutputStream() = 0;
    virtual const std::string& getCommandName() = 0;

    // Destroys every scope and starts again with a fresh root.
    value_context_t* reset();
    value_context_t* openScope(std::int32_t scopeId);
    void closeScope(value_context_t* scope);
    // Appends one text under the id in the current scope.
    value_handle_t setValue(std::int32_t parameterId, const std::string& text);

    std::list<value_context_t> scopes;
    value_context_t* root;
    value_context_t* current;
};

class BaseCommandSessionContext : public SessionContext {
public:
    explicit BaseCommandSessionContext(const std::string& commandName_);
    ~BaseCommandSessionContext() override;

    const std::string& getCommandName() override;

    std::string commandName;
};

// The context of one command with its three streams (none owned).
class StreamingOutputSessionContext : public BaseCommandSessionContext {
public:
    StreamingOutputSessionContext(const std::string& commandName_, CliInputStream& input, CliPrintStream& output,
                                  CliPrintStream& error);

    CliInputStream& getInputStream() override;
    CliPrintStream& getErrorStream() override;
    CliPrintStream& getOutputStream() override;

    CliInputStream* inputStream;
    CliPrintStream* outputStream;
    CliPrintStream* errorStream;
};

// A context whose holder sets (and clears) the streams and the command word;
// a getter without its stream throws.
class NullOutputSessionContext : public BaseCommandSessionContext {
public:
    NullOutputSessionContext();

    CliInputStream& getInputStream() override;
    CliPrintStream& getErrorStream() override;
    CliPrintStream& getOutputStream() override;

    void setStreams(CliInputStream* input, CliPrintStream* output, CliPrintStream* error);
    void clearStreams();

    CliInputStream* inputStream = nullptr;
    CliPrintStream* errorStream = nullptr;
    CliPrintStream* outputStream = nullptr;
};

// How the line editor calls back into the interactive session.
class SessionHandler {
public:
    virtual ~SessionHandler();
    virtual void printPrompt() = 0;
    virtual CompletionResult complete(const std::string& line) = 0;
};

// Values of a nested object go into a scope of their own. The inner grammar
// ends in this node's Terminal, which leaves the scope and goes on with the
// successor. A failure anywhere behind the node closes the scope with its
// values, also when the nested object was complete and only what followed it
// failed.
class ContextScope : public ParseNode {
public:
    class Terminal : public ParseNode {
    public:
        Terminal() = default;

        Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;
        CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
        void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override;
        void printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) override;
        rapidjson::Value getJson(JsonAllocator& allocator) override;

        std::weak_ptr<ContextScope> scope;

    private:
        std::shared_ptr<ContextScope> lockScope() const;
    };

    ContextScope(SessionContext* session_, std::int32_t scopeId_, const ParseNodeWeak& inner_,
                 const ParseNodeWeak& successor_);

    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
    void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override;
    void printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) override;
    rapidjson::Value getJson(JsonAllocator& allocator) override;

    SessionContext* session;
    std::int32_t scopeId;
    ParseNodePtr inner;
    ParseNodePtr successor;
    bool scopeLeft = false;
};

// Stores a fixed word (under -11) for the path taken; consumes nothing.
class PropertySetter : public ParseNode {
public:
    PropertySetter(const ParseNodeWeak& successor_, SessionContext* session_, const std::string& value_);

    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
    void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override;
    void printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) override;
    rapidjson::Value getJson(JsonAllocator& allocator) override;

    ParseNodePtr successor;
    const std::string* value;
    std::int32_t parameterId = parameterIdShowPath;
    SessionContext* session;
};

}  // namespace cli
