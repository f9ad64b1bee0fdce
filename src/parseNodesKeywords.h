// Nodes that match one literal word: keywords, flags ("-" words), plus/minus
// flags (sort fields) and enumerated values (one word of a fixed list). The
// property variants and the enumerated values store a value in the current
// value scope and take it back when the rest of the line fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "operation.h"
#include "parseNode.h"

namespace cli {

class SessionContext;

// One word with a short and a full spelling. The node shares ownership of its successor, so
// holding the first node of a chain keeps the nodes behind it alive.
class AbstractKeyword : public ParseNode {
public:
    // `prefix` is the short spelling and `prefix` + `rest` the full one. The weak successor is
    // locked during construction, so it must still be alive then, which means building a chain
    // from its end to its front. Parsing, completion and help use the locked pointer without a
    // null test.
    AbstractKeyword(const std::string& prefix, const std::string& rest, const ParseNodeWeak& successor_,
                    bool caseSensitive_, const std::string& description_, const VersionNotes& notes = VersionNotes());

    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
    void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override;
    void printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) override;
    rapidjson::Value getJson(JsonAllocator& allocator) override;

    // Only the short and the full spelling match.
    bool matches(const std::string& token) const;

    std::size_t shortLength;
    // Comes from internString; the node does not free it.
    const std::string* fullName;
    ParseNodePtr successor;
    bool caseSensitive;
    const std::string* description;
    // Affects the help text and one JSON member, not matching or completion. The constructor takes
    // no argument for it, so a keyword that should show its help needs this cleared afterwards.
    bool helpHidden = true;
    VersionNotes versionNotes;
};

// A keyword that stores a fixed value when it matches; spelling, completion and help are those of
// the base class.
class AbstractPropertyKeyword : public AbstractKeyword {
public:
    AbstractPropertyKeyword(const std::string& prefix, const std::string& rest, const ParseNodeWeak& successor_,
                            bool caseSensitive_, const std::string& description_, const VersionNotes& notes,
                            const std::string& value_, std::int32_t parameterId_, SessionContext* session_);

    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;

    const std::string* value;
    // With 0 a match stores nothing.
    std::int32_t parameterId;
    // Not owned. It must be valid whenever parse runs with a nonzero parameterId.
    SessionContext* session;
};

// Matches like a keyword but never offers its own word for completion.
class NoOpKeyword : public AbstractKeyword {
public:
    using AbstractKeyword::AbstractKeyword;
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
};

class AbstractFlag : public ParseNode {
public:
    AbstractFlag(const std::string& prefix, const std::string& rest, const ParseNodeWeak& successor_,
                 bool caseSensitive_, const std::string& description_, bool hasValue_,
                 const VersionNotes& notes = VersionNotes());

    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
    void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override;
    void printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) override;
    rapidjson::Value getJson(JsonAllocator& allocator) override;

    bool matches(const std::string& token) const;

    const std::string* fullName;
    const std::string* description;
    ParseNodePtr successor;
    // Counts the leading dash, so it is one more than the length of the prefix given to the
    // constructor.
    std::uint32_t shortLength;
    bool caseSensitive;
    // Puts the successor's usage into the help heading and is written to the JSON; parsing does
    // not look at it.
    bool hasValue;
    VersionNotes versionNotes;
};

class AbstractPropertyFlag : public AbstractFlag {
public:
    AbstractPropertyFlag(const std::string& prefix, const std::string& rest, const ParseNodeWeak& successor_,
                         bool caseSensitive_, const std::string& description_, bool hasValue_,
                         const VersionNotes& notes, const std::string& value_, std::int32_t parameterId_,
                         SessionContext* session_);

    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;

    SessionContext* session;
    std::int32_t parameterId;
    // The text stored on a match, independent of the spelling typed.
    const std::string* value;
};

// Parses like its base class but leaves its own name out of completion. A finished flag still
// leads on to the successor's candidates.
class NoOpFlag : public AbstractFlag {
public:
    using AbstractFlag::AbstractFlag;
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
};

// A field name with an optional "+" (ascending) or "-" (descending) at its end.
class AbstractPlusMinusFlag : public ParseNode {
public:
    // minusValue stands before plusValue. Both are plain strings, so swapped arguments would
    // compile and turn the stored direction round.
    AbstractPlusMinusFlag(const std::string& name_, const ParseNodeWeak& successor_, const std::string& description_,
                          SessionContext* session_, const std::string& minusValue_, const std::string& plusValue_);

    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
    void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override;
    void printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) override;
    rapidjson::Value getJson(JsonAllocator& allocator) override;

    // The plus or minus value the token asks for; throws UnexpectedTokenException.
    const std::string& valueForToken(const std::string& token, std::size_t tokensLeft) const;

    std::string name;
    std::string description;
    ParseNodePtr successor;
    // Set by default rather than by the constructor. As it is not 0, a match stores its value
    // unless this is changed.
    std::int32_t parameterId = -4;
    bool caseSensitive = false;
    // Compares the name part; the sign behind it is tested as a single character.
    PrefixCompare compare = equalPrefixCaseInsensitive;
    std::string minusValue;
    std::string plusValue;
    SessionContext* session;

private:
    bool isForm(const std::string& token) const;
};

// One word of a fixed list.
class AbstractEnumeratedValue : public ParseNode {
public:
    // Holds pointers to interned strings, so copying a list of entries does not copy the words
    // themselves.
    struct Entry {
        Entry(const std::string& word_, const std::string& value_, std::int32_t parameterId_,
              const VersionNotes& notes = VersionNotes())
            : word(internString(word_)), value(internString(value_)), parameterId(parameterId_), versionNotes(notes) {}
        const std::string* word;
        const std::string* value;
        // Kept per entry, so that words of one list can set different parameters; 0 stores
        // nothing.
        std::int32_t parameterId;
        VersionNotes versionNotes;
    };

    AbstractEnumeratedValue(const std::vector<Entry>& entries_, const ParseNodeWeak& successor_,
                            SessionContext* session_);

    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
    void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override;
    void printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) override;
    rapidjson::Value getJson(JsonAllocator& allocator) override;

    // The order matters: candidates and usage follow it, and of two identical words the first one
    // is taken by parse.
    std::vector<Entry> entries;
    ParseNodePtr successor;
    SessionContext* session;
};

// Shows a placeholder in usage instead of the list of words.
class AbstractObfuscatedEnumeratedValue : public AbstractEnumeratedValue {
public:
    AbstractObfuscatedEnumeratedValue(const std::vector<Entry>& entries_, const ParseNodeWeak& successor_,
                                      SessionContext* session_, const std::string& placeholder_);

    // Completion is inherited, so the real words are still offered there.
    void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override;
    rapidjson::Value getJson(JsonAllocator& allocator) override;

    std::string placeholder;
};

}  // namespace cli
