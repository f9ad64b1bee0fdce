// The nodes that name and explain commands rather than match words: the head
// node of an action, the listing of a placeholder's allowed names, the version
// notes of the JSON description, and the column layout of name lists.
#pragma once

#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "parseNode.h"

namespace cli {

// The added and deprecated version notes of a word (each may be absent).
struct VersionNotes {
    VersionNotes() = default;
    VersionNotes(const std::string* added_, const std::string* deprecated_) : added(added_), deprecated(deprecated_) {}
    // Interned copies of the texts; an empty text is no note.
    static VersionNotes make(const std::string& added, const std::string& deprecated);

    const std::string* added = nullptr;
    const std::string* deprecated = nullptr;
};

// Adds "version" {"x-added", "x-deprecated"} when at least one note is present.
void writeVersionNotes(const VersionNotes& notes, rapidjson::Value& object, JsonAllocator& allocator);

// The head node of one action: its name and description for help; everything
// else is the action's grammar, which begins with the action's own keyword.
class AbstractOperation : public ParseNode {
public:
    AbstractOperation(const std::string& prefix_, const std::string& rest_, const ParseNodeWeak& successor_,
                      const std::string& description_);

    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
    void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override;
    void printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) override;
    rapidjson::Value getJson(JsonAllocator& allocator) override;

    const std::string* fullName;
    const std::string* prefix;
    const std::string* rest;
    const std::string* description;
    ParseNodePtr successor;
};

using AbstractOperationPtr = std::shared_ptr<AbstractOperation>;

// Adds to a usage line the allowed names (and dotted sub-names) of a
// placeholder; transparent to matching, completion, help and JSON.
class ArgumentListing : public ParseNode {
public:
    using Entries = std::map<std::string, std::list<std::string>>;

    ArgumentListing(const std::string& header_, const std::list<std::pair<std::string, std::list<std::string>>>& list,
                    const ParseNodeWeak& successor_);
    ArgumentListing(const std::string& header_, const Entries& entries_, const ParseNodeWeak& successor_);

    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
    void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override;
    void printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) override;
    rapidjson::Value getJson(JsonAllocator& allocator) override;

    Entries entries;
    ParseNodePtr successor;
    std::string header;
};

// Lists of names laid out in columns that fit the console width (one per line
// on a stream that is no console), each two blanks right of the stream's
// indent. The names are the schema's: their invisible characters are shown
// escaped (utils::visibleText).
void printCompletionCandidates(CliPrintStream& stream, std::list<std::string>::const_iterator first,
                               std::list<std::string>::const_iterator last);
void printInColumns(CliPrintStream& stream, std::vector<std::string>::const_iterator first,
                    std::vector<std::string>::const_iterator last);

namespace utils {

// Without the trailing blanks, tabs, carriage returns and line feeds.
std::string trimRight(const std::string& text);
// Up to, not including, the first occurrence of `marker`.
std::string truncateAt(const std::string& text, const std::string& marker);

}  // namespace utils

}  // namespace cli
