// The nodes that give the grammar its shape: choices between alternative
// paths, argument sets whose members come in any order, and optional parts.
// Each tries its sub-paths in a fixed order, returns the first that parses and
// otherwise reports the furthest failure of all tries.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "parseNode.h"

namespace cli {

class AbstractChoice : public ParseNode {
public:
    AbstractChoice(const std::vector<ParseNodePtr>& alternatives_, const ParseNodeWeak& successor_, bool helpHidden_);

    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
    void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override;
    void printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) override;
    rapidjson::Value getJson(JsonAllocator& allocator) override;

    std::vector<ParseNodePtr> alternatives;
    ParseNodePtr successor;
    bool helpHidden;

protected:
    // The heading line's usage.
    virtual void printHeadingUsage(CliPrintStream& stream);
};

// The root of the object command grammar.
class RootOperationChoice : public AbstractChoice {
public:
    using AbstractChoice::AbstractChoice;
};

// A choice that shows a placeholder instead of its alternatives.
class ObfuscatedChoice : public AbstractChoice {
public:
    ObfuscatedChoice(const std::vector<ParseNodePtr>& alternatives_, const ParseNodeWeak& successor_, bool helpHidden_,
                     const std::string& placeholder_);

    void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override;
    rapidjson::Value getJson(JsonAllocator& allocator) override;

    std::string placeholder;

protected:
    void printHeadingUsage(CliPrintStream& stream) override;
};

// Members in any order, each at most once unless repeatable; every member's
// path ends in the set's CycleBack, which leads into the set again.
class AbstractArgSet : public ParseNode {
public:
    AbstractArgSet(const std::vector<MaybeParseNodePtr>& members_, const ParseNodeWeak& successor_);

    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
    void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override;
    void printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) override;
    rapidjson::Value getJson(JsonAllocator& allocator) override;

    std::vector<MaybeParseNodePtr> members;
    ParseNodePtr successor;
    bool reentered = false;
};

class AbstractBaseOptional : public ParseNode {
public:
    AbstractBaseOptional(const ParseNodeWeak& inner_, const ParseNodeWeak& successor_);

    void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override;
    void printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) override;
    bool isOptional() const override;
    rapidjson::Value getJson(JsonAllocator& allocator) override;

    ParseNodePtr inner;
    ParseNodePtr successor;
};

// An optional part on a path.
class AbstractOptional : public AbstractBaseOptional {
public:
    using AbstractBaseOptional::AbstractBaseOptional;
    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
};

// An optional member of an argument set: leaving it out is the set's business.
class AbstractArgSetOptional : public AbstractBaseOptional {
public:
    using AbstractBaseOptional::AbstractBaseOptional;
    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
};

// Ends a sub-path for usage and help while matching goes on.
class BreakUsageAndHelp : public ParseNode {
public:
    explicit BreakUsageAndHelp(const ParseNodeWeak& next_);

    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
    void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override;
    void printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) override;
    rapidjson::Value getJson(JsonAllocator& allocator) override;

    ParseNodePtr next;
};

// The back edge from the end of a member's path into its argument set.
class CycleBack : public ParseNode {
public:
    CycleBack() = default;

    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
    void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override;
    void printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) override;
    rapidjson::Value getJson(JsonAllocator& allocator) override;

    std::weak_ptr<AbstractArgSet> target;
};

}  // namespace cli
