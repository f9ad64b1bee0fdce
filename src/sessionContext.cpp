/*
 * Stores parsed parameter values in a tree of scopes and lets a backtracking parser undo them.
 * SessionContext owns the scopes and tracks the current one, which receives new values.
 * ContextScope opens a scope and parses its inner grammar; that grammar's Terminal switches back
 * to the parent scope before the successor continues. PropertySetter stores a fixed value on the
 * way through. A failed parse is signalled by an exception, and each of these nodes restores what
 * it changed before passing it on.
 */
#include "sessionContext.h"

#include <stdexcept>

namespace cli {

// ---- value_context_t --------------------------------------------------------

value_handle_t value_context_t::setValue(std::int32_t parameterId, const std::list<std::string>& texts) {
    if (texts.empty()) throw std::runtime_error("Empty list passed to cli::value_context_t::setValue()");
    // Creates the list on the first store for this parameter; later stores append to it.
    value_list_t& list = values[parameterId];
    value_handle_t handle;
    handle.id = parameterId;
    handle.list = &list;
    auto it = texts.begin();
    handle.first = list.insert(list.end(), *it);
    for (++it; it != texts.end(); ++it) list.push_back(*it);
    // The handle marks the half-open range from first up to the list's end, together with the list
    // it belongs to.
    handle.last = list.end();
    return handle;
}

void value_context_t::removeValue(const value_handle_t& handle) {
    if (handle.list == nullptr) return;
    auto entry = values.find(handle.id);
    if (entry == values.end()) return;
    // The same parameter may have values in several scopes. Comparing list addresses catches a
    // handle used on a scope other than the one that issued it.
    if (&entry->second != handle.list) throw std::runtime_error("Wrong context");
    // Erases through the end of the list, so stores have to be undone newest first. With a, b and
    // c stored in turn, removing b's handle takes c along and leaves a.
    entry->second.erase(handle.first, entry->second.end());
    // Dropping the emptied list makes findValues return null again, as if the parameter had not
    // been set.
    if (entry->second.empty()) values.erase(entry);
}

const value_list_t* value_context_t::findValues(std::int32_t parameterId) const {
    auto entry = values.find(parameterId);
    return entry == values.end() ? nullptr : &entry->second;
}

// ---- SessionContext ---------------------------------------------------------

SessionContext::SessionContext() {
    scopes.emplace_back(this, rootScopeId, nullptr);
    // Scopes are referred to by address here, in current and in the parents' children. The
    // container must therefore keep its elements in place when others are added or erased.
    root = &scopes.back();
    current = root;
}

SessionContext::~SessionContext() = default;

value_context_t* SessionContext::reset() {
    // Destroys the scopes with their values, so scope pointers and value handles obtained earlier
    // are invalid afterwards.
    scopes.clear();
    scopes.emplace_back(this, rootScopeId, nullptr);
    root = &scopes.back();
    current = root;
    return root;
}

value_context_t* SessionContext::openScope(std::int32_t scopeId) {
    scopes.emplace_back(this, scopeId, current);
    value_context_t* scope = &scopes.back();
    // Children are grouped by scope id, and those with the same id keep their opening order.
    current->children[scopeId].push_back(scope);
    current = scope;
    return scope;
}

void SessionContext::closeScope(value_context_t* scope) {
    if (scope->session != this) throw std::runtime_error("Wrong session");
    // Nested scopes are closed first. Each recursive call takes itself out of this map, so the
    // loop fetches the first child anew every time. With root, A and B nested and B current,
    // closing A closes B (current becomes A) and then A (current becomes root).
    while (!scope->children.empty()) {
        auto& first = *scope->children.begin();
        if (first.second.empty()) break;
        closeScope(first.second.front());
    }
    if (current == scope) current = scope->parent;
    if (scope->parent != nullptr) {
        auto& siblings = scope->parent->children;
        for (auto entry = siblings.begin(); entry != siblings.end(); ++entry) {
            bool found = false;
            for (auto it = entry->second.begin(); it != entry->second.end(); ++it) {
                if (*it == scope) {
                    entry->second.erase(it);
                    found = true;
                    break;
                }
            }
            if (found) {
                // Empty groups are dropped, because the loop above looks for a child in the first
                // group. The erase invalidates the iterator, so the search ends right after it.
                if (entry->second.empty()) siblings.erase(entry);
                break;
            }
        }
    }
    for (auto it = scopes.begin(); it != scopes.end(); ++it) {
        if (&*it == scope) {
            // Destroys the scope, so this comes last, after its parent and children have been
            // used.
            scopes.erase(it);
            break;
        }
    }
}

value_handle_t SessionContext::setValue(std::int32_t parameterId, const std::string& text) {
    return current->setValue(parameterId, std::list<std::string>(1, text));
}

// ---- the concrete contexts --------------------------------------------------

BaseCommandSessionContext::BaseCommandSessionContext(const std::string& commandName_) : commandName(commandName_) {}

BaseCommandSessionContext::~BaseCommandSessionContext() = default;

const std::string& BaseCommandSessionContext::getCommandName() { return commandName; }

StreamingOutputSessionContext::StreamingOutputSessionContext(const std::string& commandName_, CliInputStream& input,
                                                             CliPrintStream& output, CliPrintStream& error)
    : BaseCommandSessionContext(commandName_), inputStream(&input), outputStream(&output), errorStream(&error) {}

CliInputStream& StreamingOutputSessionContext::getInputStream() { return *inputStream; }
CliPrintStream& StreamingOutputSessionContext::getErrorStream() { return *errorStream; }
CliPrintStream& StreamingOutputSessionContext::getOutputStream() { return *outputStream; }

NullOutputSessionContext::NullOutputSessionContext() : BaseCommandSessionContext(std::string()) {}

CliInputStream& NullOutputSessionContext::getInputStream() {
    // The streams are optional in this context: each getter throws while its pointer is null, as
    // it is after clearStreams().
    if (inputStream == nullptr) throw std::runtime_error("NullOutputSessionContext::getInputStream()");
    return *inputStream;
}

CliPrintStream& NullOutputSessionContext::getErrorStream() {
    if (errorStream == nullptr) throw std::runtime_error("NullOutputSessionContext::getErrorStream()");
    return *errorStream;
}

CliPrintStream& NullOutputSessionContext::getOutputStream() {
    if (outputStream == nullptr) throw std::runtime_error("NullOutputSessionContext::getOutputStream()");
    return *outputStream;
}

// Keeps bare pointers without owning them; the streams must stay alive until they are cleared or
// replaced.
void NullOutputSessionContext::setStreams(CliInputStream* input, CliPrintStream* output, CliPrintStream* error) {
    inputStream = input;
    outputStream = output;
    errorStream = error;
}

void NullOutputSessionContext::clearStreams() { setStreams(nullptr, nullptr, nullptr); }

SessionHandler::~SessionHandler() = default;

// ---- ContextScope -----------------------------------------------------------

ContextScope::ContextScope(SessionContext* session_, std::int32_t scopeId_, const ParseNodeWeak& inner_,
                           const ParseNodeWeak& successor_)
    : session(session_), scopeId(scopeId_), inner(inner_.lock()), successor(successor_.lock()) {}

// Runs the inner grammar in a new scope. On success the scope stays in the session with its
// values, and the Terminal has already made the parent current; the scope is closed just on
// failure.
Operation* ContextScope::parse(const TokenIterator& begin, const TokenIterator& end) {
    // Cleared for every attempt, since an earlier parse through this node may have left it set.
    scopeLeft = false;
    value_context_t* opened = session->openScope(scopeId);
    try {
        return inner->parse(begin, end);
    } catch (...) {
        // A failed path must leave nothing behind, also when the nested object
        // was complete and only what followed it failed: the scope goes with
        // its values whether or not its terminal was passed.
        scopeLeft = true;
        // If the Terminal was passed, its handler has made this scope current again, so closing it
        // moves current back to the parent.
        session->closeScope(opened);
        throw;
    }
}

CompletionResult ContextScope::complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) {
    // Opens no scope; the Terminal's complete() leads from the inner grammar on to the successor.
    return inner->complete(begin, end, lastTokenEnded);
}

void ContextScope::printUsage(CliPrintStream& stream, bool stopAtSuccessor) {
    inner->printUsage(stream, stopAtSuccessor);
    // The Terminal prints nothing, so the successor has to be printed from here.
    successor->printUsage(stream, stopAtSuccessor);
}

void ContextScope::printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) {
    inner->printHelp(stream, indent, heading, nested);
    successor->printHelp(stream, indent, heading, nested);
}

rapidjson::Value ContextScope::getJson(JsonAllocator& allocator) { return inner->getJson(allocator); }

Operation* ContextScope::Terminal::parse(const TokenIterator& begin, const TokenIterator& end) {
    std::shared_ptr<ContextScope> owner = lockScope();
    // The scope was already left on this path. Moving current up again would put the successor's
    // values one level too high.
    if (owner->scopeLeft) return owner->successor->parse(begin, end);
    SessionContext* context = owner->session;
    value_context_t* inside = context->current;
    // The switch happens before the successor parses, so that what it stores lands in the parent.
    // The nested scope stays open in the session.
    context->current = inside->parent;
    owner->scopeLeft = true;
    try {
        return owner->successor->parse(begin, end);
    } catch (...) {
        // The nested grammar may still try another way through: its nodes take
        // back their stores from the nested scope, and whatever they store
        // next must land there too, not in the parent.
        context->current = inside;
        // Reset together with current, so that another way through the nested grammar leaves the
        // scope properly when it arrives here.
        owner->scopeLeft = false;
        throw;
    }
}

std::shared_ptr<ContextScope> ContextScope::Terminal::lockScope() const {
    // The Terminal refers to its scope weakly and does not keep it alive; the returned pointer
    // does so for the duration of the call.
    std::shared_ptr<ContextScope> owner = scope.lock();
    if (!owner) throw std::logic_error("ContextScope::Terminal without its scope");
    return owner;
}

CompletionResult ContextScope::Terminal::complete(const TokenIterator& begin, const TokenIterator& end,
                                                  bool lastTokenEnded) {
    return lockScope()->successor->complete(begin, end, lastTokenEnded);
}

// Empty because ContextScope prints the successor itself; printing it here too would show it
// twice.
void ContextScope::Terminal::printUsage(CliPrintStream&, bool) {}

void ContextScope::Terminal::printHelp(CliPrintStream&, unsigned, bool, bool) {}

rapidjson::Value ContextScope::Terminal::getJson(JsonAllocator& allocator) {
    return lockScope()->successor->getJson(allocator);
}

// ---- PropertySetter ---------------------------------------------------------

PropertySetter::PropertySetter(const ParseNodeWeak& successor_, SessionContext* session_, const std::string& value_)
    : successor(successor_.lock()), value(internString(value_)), session(session_) {}

Operation* PropertySetter::parse(const TokenIterator& begin, const TokenIterator& end) {
    // Remembered because the value must be taken back from the scope that stored it; removeValue
    // rejects a handle from another one.
    value_context_t* scope = session->current;
    // Consumes no token: the value is stored and the successor starts at the same position.
    const value_handle_t handle = session->setValue(parameterId, *value);
    try {
        return successor->parse(begin, end);
    } catch (...) {
        // Takes the value back before the exception goes on, so that another alternative does not
        // find it.
        scope->removeValue(handle);
        throw;
    }
}

CompletionResult PropertySetter::complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) {
    return successor->complete(begin, end, lastTokenEnded);
}

void PropertySetter::printUsage(CliPrintStream& stream, bool stopAtSuccessor) {
    // The setter has no syntax of its own, so usage, help, completion and JSON come from the
    // successor alone.
    successor->printUsage(stream, stopAtSuccessor);
}

void PropertySetter::printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) {
    successor->printHelp(stream, indent, heading, nested);
}

rapidjson::Value PropertySetter::getJson(JsonAllocator& allocator) { return successor->getJson(allocator); }

}  // namespace cli
