/*
 * Carries the parts the grammar nodes share: failures and completion results that can be merged,
 * the end nodes of a path, and the wrapper that counts the uses of an argument-set member. A parse
 * runs depth first, so a node returns only after everything behind it has matched, and a mismatch
 * travels back as an exception. The nodes on the way merge these exceptions to keep the one that
 * got furthest.
 */
#include "parseNode.h"

#include <strings.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>

#include "messageCatalogue.h"
#include "sensitiveString.h"
#include "utilsHashIndex.h"

namespace cli {

// ---- CompletionResult -------------------------------------------------------

void CompletionResult::merge(const CompletionResult& other) {
    if (other.noMatch) return;
    candidates.insert(candidates.end(), other.candidates.begin(), other.candidates.end());
    lastTokenConsumed = lastTokenConsumed || other.lastTokenConsumed;
    // inList tells how to go on after a candidate, so it counts only when the other result brings
    // one.
    inList = inList || (other.inList && !other.candidates.empty());
}

// ---- parse errors -----------------------------------------------------------

CommandLineParsingException::CommandLineParsingException(std::size_t tokensLeft_)
    : std::runtime_error("CommandLineParsingException"), tokensLeft(tokensLeft_) {}

CommandLineParsingException::~CommandLineParsingException() = default;

void CommandLineParsingException::merge(const CommandLineParsingException& other) {
    // Fewer tokens left means the parse got further: with 3 left here and 1 there, the other
    // failure replaces this one whole; with 1 here and 3 there, it is dropped.
    if (tokensLeft > other.tokensLeft) {
        *this = other;
    } else if (tokensLeft == other.tokensLeft && !other.empty) {
        expected.insert(other.expected.begin(), other.expected.end());
        nearTokens.insert(other.nearTokens.begin(), other.nearTokens.end());
    }
    // Worked out again on each merge, since argument sets and optional parts clear the expected
    // words in place without touching this flag.
    empty = expected.empty() && nearTokens.empty();
}

std::string CommandLineParsingException::getMessage() const {
    if (!expected.empty()) {
        std::string list;
        for (const std::string& word : expected) {
            if (!list.empty()) list += ", ";
            list += "\"" + word + "\"";
        }
        return Message(msgExpectedKeywords).arg(list).format();
    }
    if (!nearTokens.empty()) return Message(msgParsingFailedNear).arg(*nearTokens.begin()).format();
    return std::string();
}

// With 0 tokens left no other failure can beat this one; another at 0 only adds its words.
MandatoryParameterMissingException::MandatoryParameterMissingException(const std::string& name)
    : CommandLineParsingException(0) {
    expected.insert(name);
}

UnexpectedTokenException::UnexpectedTokenException(const std::string& token, std::size_t tokensLeft_)
    : CommandLineParsingException(tokensLeft_) {
    nearTokens.insert(token);
}

// ---- Operation, ParseNode, TerminalNode -------------------------------------

Operation::~Operation() = default;

ParseNode::~ParseNode() = default;

bool ParseNode::isOptional() const { return false; }

Operation* TerminalNode::parse(const TokenIterator& begin, const TokenIterator& end) {
    if (begin != end) throw UnexpectedTokenException(*begin, static_cast<std::size_t>(end - begin));
    return getOperation();
}

CompletionResult TerminalNode::complete(const TokenIterator&, const TokenIterator&, bool) { return CompletionResult(); }

void TerminalNode::printUsage(CliPrintStream&, bool) {}

void TerminalNode::printHelp(CliPrintStream&, unsigned, bool, bool) {}

rapidjson::Value TerminalNode::getJson(JsonAllocator&) { return rapidjson::Value(rapidjson::kNullType); }

// ---- NullParseNode ----------------------------------------------------------

Operation* NullParseNode::parse(const TokenIterator&, const TokenIterator&) {
    // Not a CommandLineParsingException, so the handlers that go on to the next path do not catch
    // it.
    throw std::runtime_error("parse should not have been called");
}

CompletionResult NullParseNode::complete(const TokenIterator&, const TokenIterator&, bool) {
    return CompletionResult::makeNoMatch();
}

void NullParseNode::printUsage(CliPrintStream&, bool) {}

void NullParseNode::printHelp(CliPrintStream&, unsigned, bool, bool) {}

rapidjson::Value NullParseNode::getJson(JsonAllocator&) { return rapidjson::Value(rapidjson::kNullType); }

// The static holds only a weak reference, so the marker dies with its last holder and the next
// call makes a new one. Keep the result until the node built on it has locked it.
ParseNodePtr NullParseNode::instance() {
    static std::weak_ptr<ParseNode> shared;
    ParseNodePtr node = shared.lock();
    if (!node) {
        node = std::make_shared<NullParseNode>();
        shared = node;
    }
    return node;
}

// ---- MaybeParseNode ---------------------------------------------------------

MaybeParseNode::MaybeParseNode(const ParseNodeWeak& target_, bool repeatable_)
    : target(target_.lock()), repeatable(repeatable_) {}

Operation* MaybeParseNode::parse(const TokenIterator& begin, const TokenIterator& end) {
    // Counted before the descent, because the member's path can lead back into its argument set
    // while this call still runs, and the set skips members already used. Any failure takes the
    // count back so that another order can be tried; a success leaves it raised until the set is
    // entered afresh.
    ++useCount;
    try {
        return target->parse(begin, end);
    } catch (...) {
        --useCount;
        throw;
    }
}

CompletionResult MaybeParseNode::complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) {
    ++useCount;
    CompletionResult result;
    try {
        result = target->complete(begin, end, lastTokenEnded);
    } catch (...) {
        --useCount;
        throw;
    }
    // Only a no-match gives the use back; a match leaves the count raised while the set asks its
    // other members.
    if (result.noMatch) --useCount;
    return result;
}

void MaybeParseNode::printUsage(CliPrintStream& stream, bool stopAtSuccessor) {
    target->printUsage(stream, stopAtSuccessor);
}

void MaybeParseNode::printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) {
    target->printHelp(stream, indent, heading, nested);
}

bool MaybeParseNode::isOptional() const { return target->isOptional(); }

rapidjson::Value MaybeParseNode::getJson(JsonAllocator& allocator) {
    if (!repeatable) return target->getJson(allocator);
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type", "array", allocator);
    object.AddMember("complex", true, allocator);
    object.AddMember("arrayOf", target->getJson(allocator), allocator);
    return object;
}

// ---- helpers ----------------------------------------------------------------

namespace {

// The texts, each kept once where it never moves (a deque's elements stay
// put as it grows at its end), found by their hash.
struct TextPool {
    std::deque<std::string> texts;
    utils::HashIndex index;
};

}  // namespace

const std::string* internString(const std::string& text) {
    static TextPool* pool = new TextPool();
    // The text most asked for (no description, no reference), at no cost.
    static const std::string* const empty = &pool->texts.emplace_back();
    if (text.empty()) return empty;
    bool added = false;
    // The number offered for a new text is the pool's present size, the place push_back then
    // fills. The empty text holds 0, so the first other text is offered 1.
    const std::size_t number =
        pool->index.findOrAdd(std::hash<std::string>()(text), pool->texts.size(), added, [&](std::size_t known) {
            // A number whose text could not be kept has none.
            return known < pool->texts.size() && pool->texts[known] == text;
        });
    if (added) pool->texts.push_back(text);
    return &pool->texts[number];
}

// Both texts must reach n or end together: "ab" and "abc" agree for n = 2 but not for n = 3.
bool equalPrefixCaseSensitive(const std::string& a, const std::string& b, std::size_t n) {
    return std::strncmp(a.c_str(), b.c_str(), n) == 0;
}

bool equalPrefixCaseInsensitive(const std::string& a, const std::string& b, std::size_t n) {
    return ::strncasecmp(a.c_str(), b.c_str(), n) == 0;
}

bool lessCaseInsensitive(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) < 0; }

std::string helpPad(unsigned indent, bool nested) {
    // The test keeps the unsigned subtraction from wrapping: nested, 5 gives 2 blanks and 2 gives
    // none.
    const unsigned count = nested ? (indent >= 3 ? indent - 3 : 0) : indent;
    return std::string(count, ' ');
}

void appendNext(rapidjson::Value& object, ParseNode& successor, JsonAllocator& allocator) {
    rapidjson::Value next = successor.getJson(allocator);
    if (!next.IsNull()) object.AddMember("next", next, allocator);
}

namespace utils {

invokeIfArmed::~invokeIfArmed() {
    // Whoever wants the object left open has to disarm before the scope ends.
    if (armed_ && object_ != nullptr) object_->protect();
}

}  // namespace utils

}  // namespace cli
