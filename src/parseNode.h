// The protocol every node of the command-line grammar follows: matching a range
// of words (the furthest failure wins), completion queries, usage and help
// printing and the JSON self-description. Also the shared value types of the
// protocol: completion results, parse errors and interned texts.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

class CliPrintStream;
class SensitiveString;

using TokenIterator = std::vector<std::string>::const_iterator;
using JsonAllocator = rapidjson::Document::AllocatorType;

// ---- completion results -----------------------------------------------------

class CompletionResult {
public:
    CompletionResult() = default;

    // Appends the other result's candidates unless it is a no-match; ORs
    // lastTokenConsumed and inList. noMatch of this result is kept.
    void merge(const CompletionResult& other);

    static CompletionResult makeNoMatch() {
        CompletionResult r;
        r.noMatch = true;
        return r;
    }

    std::list<std::string> candidates;
    bool noMatch = false;
    bool lastTokenConsumed = false;
    // The candidates complete an element of a comma list, which the word may
    // go on after: no blank is put behind a single one.
    bool inList = false;
};

// ---- parse errors -----------------------------------------------------------

class CommandLineParsingException : public std::runtime_error {
public:
    explicit CommandLineParsingException(std::size_t tokensLeft);
    CommandLineParsingException(const CommandLineParsingException&) = default;
    CommandLineParsingException& operator=(const CommandLineParsingException&) = default;
    ~CommandLineParsingException() override;

    // Keeps the failure with the fewest tokens left; unites both sets on a tie.
    void merge(const CommandLineParsingException& other);
    // msgExpectedKeywords over the expected words, else msgParsingFailedNear over the first
    // near token, else the empty text.
    std::string getMessage() const;

    std::size_t tokensLeft;
    bool empty = false;
    std::set<std::string> expected;
    std::set<std::string> nearTokens;
};

// A word was needed and none was left.
class MandatoryParameterMissingException : public CommandLineParsingException {
public:
    explicit MandatoryParameterMissingException(const std::string& name);
};

// The current token does not fit.
class UnexpectedTokenException : public CommandLineParsingException {
public:
    UnexpectedTokenException(const std::string& token, std::size_t tokensLeft);
};

// ---- operations and nodes ---------------------------------------------------

// What a matched command runs.
class Operation {
public:
    virtual ~Operation();
    virtual void execute() = 0;
};

class ParseNode {
public:
    virtual ~ParseNode();

    // Matches [begin, end) against this node and everything after it; returns
    // the operation of the terminal reached (not owned by the caller) or throws
    // a CommandLineParsingException.
    virtual Operation* parse(const TokenIterator& begin, const TokenIterator& end) = 0;
    // Never throws for a mismatch: a mismatch is noMatch.
    virtual CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) = 0;
    // Appends this node's part of a one-line usage; every element starts with a
    // blank.
    virtual void printUsage(CliPrintStream& stream, bool stopAtSuccessor) = 0;
    virtual void printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) = 0;
    virtual bool isOptional() const;
    virtual rapidjson::Value getJson(JsonAllocator& allocator) = 0;
};

using ParseNodePtr = std::shared_ptr<ParseNode>;
using ParseNodeWeak = std::weak_ptr<ParseNode>;

// The end of a command path; its parse accepts only an exhausted line.
class TerminalNode : public ParseNode {
public:
    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;
    // Terminals complete, print and describe nothing.
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
    void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override;
    void printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) override;
    rapidjson::Value getJson(JsonAllocator& allocator) override;

    virtual Operation* getOperation() = 0;
};

// Stands where a node needs a successor but nothing may follow.
class NullParseNode : public ParseNode {
public:
    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
    void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override;
    void printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) override;
    rapidjson::Value getJson(JsonAllocator& allocator) override;

    // The shared end marker; alive while some graph holds it.
    static ParseNodePtr instance();
};

// Wraps a member of an argument set and counts the paths going through it.
class MaybeParseNode : public ParseNode {
public:
    MaybeParseNode(const ParseNodeWeak& target, bool repeatable);

    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
    void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override;
    void printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) override;
    bool isOptional() const override;
    rapidjson::Value getJson(JsonAllocator& allocator) override;

    std::int32_t useCount = 0;
    ParseNodePtr target;
    bool repeatable;
};

using MaybeParseNodePtr = std::shared_ptr<MaybeParseNode>;

// ---- small helpers ----------------------------------------------------------

// The process-wide pooled copy of `text`; the pointer stays valid for the life
// of the process.
const std::string* internString(const std::string& text);

bool equalPrefixCaseSensitive(const std::string& a, const std::string& b, std::size_t n);
bool equalPrefixCaseInsensitive(const std::string& a, const std::string& b, std::size_t n);
bool lessCaseInsensitive(const std::string& a, const std::string& b);

using PrefixCompare = bool (*)(const std::string&, const std::string&, std::size_t);

// Blanks for a help line: indent, three fewer for a nested call.
std::string helpPad(unsigned indent, bool nested);

// Adds "next": the successor's description, unless that is null.
void appendNext(rapidjson::Value& object, ParseNode& successor, JsonAllocator& allocator);

// Locks a weak reference once (an expired one gives an empty reference).
inline ParseNodePtr lockNode(const ParseNodeWeak& node) { return node.lock(); }

namespace utils {

// Protects a secret again when the scope that opened it is left by an
// exception: while armed, release calls protect().
class invokeIfArmed {
public:
    explicit invokeIfArmed(SensitiveString* object, bool armed = true) : object_(object), armed_(armed) {}
    ~invokeIfArmed();
    invokeIfArmed(const invokeIfArmed&) = delete;
    invokeIfArmed& operator=(const invokeIfArmed&) = delete;

    void arm() { armed_ = true; }
    void disarm() { armed_ = false; }

private:
    SensitiveString* object_;
    bool armed_;
};

}  // namespace utils

}  // namespace cli
