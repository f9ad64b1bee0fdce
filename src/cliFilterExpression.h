// The filter language of a listing's "-query" option: conditions on fields
// ("id > 100", "state in (Ready, Error)", "name ilike 'web*'") joined by not,
// and, or and brackets. The text is cut into tokens, each condition is checked
// against the fields the listing may filter on and converted through their
// definitions, negations are pushed down to the conditions, and the result is
// written in the server's query syntax ("id=gt.100", "and=(...)"). The class
// is also the command-line node that takes the filter word and stores that
// query text for the listing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "exceptions.h"
#include "modelDefinitionBase.h"
#include "parseNode.h"

namespace cli {

class SessionContext;

class FilterExpression : public ParseNode {
public:
    // Field name (compared byte-wise) -> the field's definition.
    using FieldMap = std::map<std::string, DefinitionPtr>;

    enum TokenKind : std::int32_t {
        TOKEN_STRING = 0,
        TOKEN_WORD = 1,
        TOKEN_OBRACKET = 2,
        TOKEN_CBRACKET = 3,
        TOKEN_COMMA = 4,
        TOKEN_GT = 5,
        TOKEN_GE = 6,
        TOKEN_LT = 7,
        TOKEN_LE = 8,
        TOKEN_EQ = 9,
        TOKEN_NE = 10,
        TOKEN_END = 11,
    };

    struct Token {
        std::int32_t kind;
        std::string text;
        // Byte offset of the first character (the opening quote of a string;
        // the text's length for the end token).
        std::uint64_t position;
    };
    using TokenList = std::vector<Token>;

    // A position in a token list; parse steps move it past what they read.
    struct Cursor {
        explicit Cursor(const TokenList& tokens_) : tokens(&tokens_) {}
        const Token& current() const { return (*tokens)[index]; }
        // The token after the current one (the end token stays the last).
        const Token& next() const { return (*tokens)[index + 1 < tokens->size() ? index + 1 : index]; }
        void advance() {
            if (index + 1 < tokens->size()) ++index;
        }
        const TokenList* tokens;
        std::size_t index = 0;
    };

    // Every error of the language: the message, then the filter with a caret
    // under the failing byte.
    class FilterParseException : public SyntaxException {
    public:
        FilterParseException(const std::string& filter, const std::string& text, std::uint64_t position);
    };

    // The field of a condition.
    struct Variable {
        std::string name;
        DefinitionPtr definition;
    };

    // An index into the operator table (see operatorQueryText).
    struct Operator {
        std::int32_t index;
    };

    enum ImmediateKind : std::int32_t {
        IMMEDIATE_NULL = 0,
        IMMEDIATE_TRUE = 1,
        IMMEDIATE_FALSE = 2,
        IMMEDIATE_VALUE = 3,
        IMMEDIATE_LIST = 4,
    };

    // The value side of a condition.
    class Immediate {
    public:
        class ImmediateValue;
        class ImmediateValueList;

        virtual ~Immediate();
        virtual std::int32_t getKind() const = 0;
        // The value's text in the query: percent-encoded, and quoted with its
        // quotes and backslashes escaped when it holds a character the
        // server's grammar reads (see ModelFilterProvider::FilterByName).
        virtual std::string toQuery() const = 0;
    };

    // A node of the logic tree.
    class Logic {
    public:
        virtual ~Logic();
        // Turns the node into its negation in place.
        virtual void negate() = 0;
        virtual std::string toQuery(bool topLevel) const = 0;
    };

    // One condition.
    class Expression : public Logic {
    public:
        void negate() override;
        std::string toQuery(bool topLevel) const override;

        std::shared_ptr<Variable> variable;
        std::shared_ptr<Operator> op;
        std::shared_ptr<Immediate> immediate;
    };

    // Two operands joined by and (0) or or (1); the first child is the right
    // operand, the second the left one, and the query writes them so.
    class LogicExpression : public Logic {
    public:
        LogicExpression(std::shared_ptr<Logic> first_, std::shared_ptr<Logic> second_, std::int32_t connective_)
            : first(std::move(first_)), second(std::move(second_)), connective(connective_) {}
        void negate() override;
        std::string toQuery(bool topLevel) const override;

        std::shared_ptr<Logic> first;
        std::shared_ptr<Logic> second;
        std::int32_t connective;
    };

    // `fields` is copied; the result is stored under -5 in the session's
    // current scope.
    FilterExpression(const FieldMap& fields, const std::string& name, const ParseNodeWeak& successor,
                     SessionContext* session);

    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override;
    void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override;
    void printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) override;
    rapidjson::Value getJson(JsonAllocator& allocator) override;

    // ---- the language -------------------------------------------------------

    // The tokens of `filter`, always ending with one TOKEN_END.
    static TokenList tokenize(const std::string& filter);
    static bool isWordChar(char c);
    // Backslash escapes resolved: a backslash keeps the character after it.
    static std::string unquote(const std::string& text);
    // The token as error messages name it.
    static std::string tokenName(const Token& token);
    // message, "\n", "Filter: ", the filter, "\n", blanks and "^" under the
    // byte at `position`.
    static std::string formatError(const std::string& message, const std::string& filter, std::uint64_t position);

    static std::shared_ptr<Variable> parseVariable(const FieldMap& fields, const std::string& filter, Cursor& cursor);
    static std::shared_ptr<Operator> parseOperator(const DefinitionPtr& field, const std::string& filter,
                                                   Cursor& cursor);
    static void checkScalarOperator(const DefinitionPtr& field, const std::string& filter, const Token& token);
    static void checkStringOperator(const DefinitionPtr& field, const std::string& filter, const Token& token);
    static void checkArrayOperator(const DefinitionPtr& field, const std::string& filter, const Token& token);
    static std::shared_ptr<Immediate> parseImmediate(const DefinitionPtr& field, const std::string& filter,
                                                     Cursor& cursor);
    static std::shared_ptr<Expression> parseCondition(const FieldMap& fields, const std::string& filter,
                                                      Cursor& cursor);

    // The whole filter as one query element ("id=gt.100", "and=(...)").
    // FilterParseException for errors in the text, SyntaxException for a
    // bracket left open.
    static std::string translateFilter(const FieldMap& fields, const std::string& filter);
    static std::string translateFilter(const FilterExpression& node, const std::string& filter);

    // The operator table: query text ("gt", "not.in"), and the index of the
    // negated operator.
    static const char* operatorQueryText(std::int32_t index);
    static std::int32_t operatorNegation(std::int32_t index);

    ParseNodePtr successor;
    const std::string* name;
    std::int32_t valueId;
    SessionContext* session;
    FieldMap fields;
};

class FilterExpression::Immediate::ImmediateValue : public FilterExpression::Immediate {
public:
    ImmediateValue(std::int32_t kind_, std::string text_) : kind(kind_), text(std::move(text_)) {}
    std::int32_t getKind() const override { return kind; }
    std::string toQuery() const override;

    std::int32_t kind;
    std::string text;
};

class FilterExpression::Immediate::ImmediateValueList : public FilterExpression::Immediate {
public:
    std::int32_t getKind() const override { return IMMEDIATE_LIST; }
    // "(a,b)", or "%7Ba,b%7D" with the brace flag.
    std::string toQuery() const override;

    bool braces = false;
    std::vector<ImmediateValue> items;
};

}  // namespace cli
