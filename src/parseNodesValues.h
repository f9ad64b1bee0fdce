// Nodes for words whose text is free or one of a list: bare arguments, lists
// written as one word with separators, the markers around arrays of objects,
// and the builders that turn a simple value type into such nodes.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "modelDefinitionsConstraints.h"
#include "modelVersionData.h"
#include "parseNode.h"

namespace cli {

class DefinitionBase;
class SessionContext;

// One free word, stored as typed under the parameter id (0 stores nothing).
class AbstractBareArgument : public ParseNode {
public:
    AbstractBareArgument(const std::string& name_, const ParseNodeWeak& successor_, SessionContext* session_,
                         std::int32_t parameterId_);

    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
    void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override;
    void printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) override;
    rapidjson::Value getJson(JsonAllocator& allocator) override;

    ParseNodePtr successor;
    const std::string* name;
    std::int32_t parameterId;
    SessionContext* session;
};

// Transparent markers around the repeated item grammar of an array of objects.
class AbstractComplexArrayStart : public ParseNode {
public:
    explicit AbstractComplexArrayStart(const ParseNodeWeak& successor_);

    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
    void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override;
    void printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) override;
    rapidjson::Value getJson(JsonAllocator& allocator) override;

    ParseNodePtr successor;
};

class AbstractComplexArrayEnd : public ParseNode {
public:
    explicit AbstractComplexArrayEnd(const ParseNodeWeak& successor_);

    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
    void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override;
    void printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) override;
    rapidjson::Value getJson(JsonAllocator& allocator) override;

    ParseNodePtr successor;
};

// A list of values written as one word with separators ("a,b"), also when
// blanks stand around the separators ("a," "b" or "a" ",b"). The element's
// path for each piece goes on, through the array terminal, with the next
// piece and finally with the successor, so a failure anywhere after an element
// reaches that element's own undo: a failed list leaves no values behind.
class AbstractSimpleArray : public ParseNode {
public:
    // The element's own successor is the shared AbstractSimpleArrayTerminal.
    AbstractSimpleArray(const ParseNodeWeak& element_, const ParseNodeWeak& successor_);

    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
    void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override;
    void printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) override;
    rapidjson::Value getJson(JsonAllocator& allocator) override;

    ParseNodePtr element;
    ParseNodePtr successor;
    std::string separators = ",";
};

// Ends an element of a simple array: ignores the pieces after the element and
// goes on with the list's next piece, or after the last piece with the list's
// successor. Reached outside a list it returns no operation.
class AbstractSimpleArrayTerminal : public ParseNode {
public:
    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
    void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override;
    void printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) override;
    rapidjson::Value getJson(JsonAllocator& allocator) override;

    static ParseNodePtr instance();
};

// ---- value-node builders ----------------------------------------------------
// Parsed texts are stored under the instance number of `definition`, the
// definition the node is built for.

ParseNodePtr createBareArgumentNode(const DefinitionBase& definition, const std::string& name,
                                    const ParseNodeWeak& successor, SessionContext* session);
ParseNodePtr createEnumeratedValueNode(const DefinitionBase& definition, const ModelValueVersionData* versionData,
                                       const std::list<std::string>& allowed, const ParseNodeWeak& successor,
                                       SessionContext* session);
// y/yes/t/true store "yes", n/no/f/false store "no" (any letter case).
ParseNodePtr createBooleanValueNodes(const DefinitionBase& definition, const ParseNodeWeak& successor,
                                     SessionContext* session);

// "enumerated value (a, b)" in list order, unquoted.
std::string enumeratedValueHint(bool plural, const std::list<std::string>& allowed);
std::string booleanEnumeratedValueHint(bool plural);
const ModelValueVersionData* booleanTypeStaticTables();

// The string enumeration of a schema object ("enum" and the value version
// notes).
std::shared_ptr<StringEnumerationConstraint> readEnumValues(const std::string& location,
                                                            const rapidjson::Value& schema);

[[noreturn]] void throwRangeNotSupportedForBooleans();
[[noreturn]] void throwRangeNotSupportedForStrings();

namespace utils {
std::string makeEmptyString();
}  // namespace utils

}  // namespace cli
