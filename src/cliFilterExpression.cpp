/*
 * Turns a filter typed by the user, such as a >= 3 and not (b = 1 or c is null), into the text of
 * a URL query, and offers this as a parse node that takes one command-line token. The text is cut
 * into tokens, conditions and connectives are sorted by precedence into postfix order, and that
 * sequence is folded into a tree which writes the query. Tokens carry their byte position through
 * these steps, so that an error can put a caret under the spot. The finished query is stored in
 * the session before the successor node parses the remaining tokens.
 */
#include "cliFilterExpression.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "cliPrintStream.h"
#include "messageCatalogue.h"
#include "modelDefinitionArrays.h"
#include "modelDefinitionObjects.h"
#include "modelDefinitionRegistry.h"
#include "modelDefinitions.h"
#include "modelFilterProvider.h"
#include "sessionContext.h"
#include "utils.h"
#include "utilsAscii.h"
#include "utilsTracing.h"
#include "utilsUnicode.h"

namespace cli {

namespace {

// The id under which parse() stores the translated query in the session.
const std::int32_t filterValueId = -5;

// Which fields an operator accepts: none sets no restriction, scalar refuses arrays and objects,
// string asks for a plain text field, and array asks for an array field.
enum class FieldRule { none, scalar, string, array };

// One operator. Rows are addressed by index from several places (the token arithmetic and keyword
// lists in parseOperator, the op constants and the negation column), so inserting or moving a row
// means changing all of them.
struct OperatorRow {
    const char* query;
    // The name of the operator in error messages; it does not go into the query.
    MessageId displayMessage;
    // Index of the row with the opposite meaning. The links run both ways: row 0 (gt) names 3
    // (lte) and row 3 names 0, so negating twice gives the first operator back.
    std::int32_t negation;
    FieldRule rule;
};

// By index: > >= < <= = != is, is not, in, not in, like, not like, ilike,
// not ilike, contains, not contains, contained, not contained.
const OperatorRow operatorTable[] = {
    {"gt", msgGreater, 3, FieldRule::scalar},
    {"gte", msgGreaterEqual, 2, FieldRule::scalar},
    {"lt", msgLess, 1, FieldRule::scalar},
    {"lte", msgLessEqual, 0, FieldRule::scalar},
    {"eq", msgEqual, 5, FieldRule::scalar},
    {"neq", msgNotEqual, 4, FieldRule::scalar},
    {"is", msgIs, 7, FieldRule::none},
    {"not.is", msgIsNot, 6, FieldRule::none},
    {"in", msgIn, 9, FieldRule::scalar},
    {"not.in", msgNotIn, 8, FieldRule::scalar},
    {"like", msgLike, 11, FieldRule::string},
    {"not.like", msgNotLike, 10, FieldRule::string},
    {"ilike", msgIlike, 13, FieldRule::string},
    {"not.ilike", msgNotIlike, 12, FieldRule::string},
    {"cs", msgContains, 15, FieldRule::array},
    {"not.cs", msgNotContains, 14, FieldRule::array},
    {"cd", msgContainedIn, 17, FieldRule::array},
    {"not.cd", msgNotContainedIn, 16, FieldRule::array},
};
// Taken from the table's size, so the bounds check in operatorRow follows when rows are added at
// the end.
const std::int32_t operatorCount = static_cast<std::int32_t>(sizeof(operatorTable) / sizeof(operatorTable[0]));

// These indexes must match the rows above. Only the ones parseCondition needs for choosing the
// operand's form have names.
const std::int32_t opIs = 6;
const std::int32_t opIsNot = 7;
const std::int32_t opIn = 8;
const std::int32_t opNotIn = 9;
// The four array operators are tested as the range 14 to 17, so their rows have to stay next to
// each other.
const std::int32_t opContains = 14;
const std::int32_t opNotContained = 17;

// An index outside the table is a programming error and not a user's mistake, hence a logic_error
// without a filter position.
const OperatorRow& operatorRow(std::int32_t index) {
    if (index < 0 || index >= operatorCount) throw std::logic_error("Filter operator out of the table");
    return operatorTable[index];
}

// States of the tokenizer. Each kind of quote has its own escape state, which lasts for one
// character and then returns to the same quote, so an escaped quote does not end the string.
enum class State { idle, word, singleQuote, singleQuoteEscape, doubleQuote, doubleQuoteEscape, op };

// Only space and tab separate tokens; a line break is an ordinary word character here.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool equalsNoCase(const std::string& a, const char* b) { return utils::equalsNoCase(a, b); }

// The most conditions one filter holds. The translation nests one level per
// condition, so a bound on them bounds its depth (and the query's length).
const std::size_t maxFilterConditions = 1000;

// The terminal columns of the filter's first `bytes` bytes as the error shows
// them (a tab counts one column, the tab stops being unknown).
std::size_t columnsBefore(const std::string& filter, std::size_t bytes) {
    // Positions are byte offsets, but the caret needs columns, so the bytes are decoded first and
    // wide characters count by their shown width. The minimum keeps the conversion inside the
    // text.
    const std::u16string text = utils::toWide(filter.data(), std::min(bytes, filter.size()));
    std::size_t columns = 0;
    for (std::size_t i = 0, next = 0; i < text.size(); i = next) {
        // codePointAt sets next to the start of the following character, so a surrogate pair is
        // measured once as a whole.
        const std::uint32_t cp = utils::codePointAt(text, i, next);
        columns += cp == '\t' ? 1 : utils::shownWidth(cp);
    }
    return columns;
}

// Never returns. Callers rely on this and have no code for going on after a failed check.
[[noreturn]] void fail(const std::string& filter, const std::string& message, std::uint64_t position) {
    throw FilterExpression::FilterParseException(filter, message, position);
}

bool isArrayField(const DefinitionPtr& field) { return dynamic_cast<const ArrayDefinition*>(field.get()) != nullptr; }

bool isObjectField(const DefinitionPtr& field) {
    return dynamic_cast<const ObjectDefinitionBase*>(field.get()) != nullptr;
}

// A text field that is also a SimpleTypeDefinition<std::string> does not count as plain, so like
// and ilike are refused for it.
bool isPlainStringField(const DefinitionPtr& field) {
    return dynamic_cast<const UnconstraintedSimpleTypeDefinition<std::string>*>(field.get()) != nullptr &&
           dynamic_cast<const SimpleTypeDefinition<std::string>*>(field.get()) == nullptr;
}

bool isBooleanField(const DefinitionPtr& field) {
    return dynamic_cast<const SimpleTypeDefinition<bool>*>(field.get()) != nullptr;
}

// The definition that converts a field's operands: an array's items.
DefinitionPtr conversionDefinition(const DefinitionPtr& field) {
    // An array has no conversion of its own for single operands: in "tags contains x" the x is
    // converted by the definition of the items.
    if (const auto* array = dynamic_cast<const ArrayDefinition*>(field.get())) return array->items_;
    return field;
}

std::string convert(const DefinitionPtr& definition, const std::string& filter, const FilterExpression::Token& token,
                    const std::string& text, bool skipRangeCheck) {
    // The definition knows nothing of the filter text, so its exception is rethrown with the
    // filter and the token's position, which gives the user the caret line.
    try {
        return definition->convertToServerFormat(text, skipRangeCheck);
    } catch (const std::exception& e) {
        fail(filter, e.what(), token.position);
    }
}

// One word or string of a value position (null, true/yes, false/no or any
// other text).
FilterExpression::Immediate::ImmediateValue readScalar(const DefinitionPtr& definition, const std::string& filter,
                                                       const FilterExpression::Token& token) {
    using Value = FilterExpression::Immediate::ImmediateValue;
    // Quotes switch the keywords off: 'null' is the text null, while an unquoted null becomes
    // IMMEDIATE_NULL. The kind matters later, when parseCondition checks the operand of "is".
    if (token.kind == FilterExpression::TOKEN_STRING) {
        return Value(FilterExpression::IMMEDIATE_VALUE, convert(definition, filter, token, token.text, true));
    }
    // Null skips the conversion, so it is accepted for a field of whatever type.
    if (equalsNoCase(token.text, "null")) return Value(FilterExpression::IMMEDIATE_NULL, utils::nullText());
    // yes is handed to the conversion as "true", and no below as "false". To compare a field with
    // the word yes itself, the user has to quote it.
    if (equalsNoCase(token.text, "true") || equalsNoCase(token.text, "yes")) {
        return Value(FilterExpression::IMMEDIATE_TRUE, convert(definition, filter, token, "true", false));
    }
    if (equalsNoCase(token.text, "false") || equalsNoCase(token.text, "no")) {
        return Value(FilterExpression::IMMEDIATE_FALSE, convert(definition, filter, token, "false", false));
    }
    return Value(FilterExpression::IMMEDIATE_VALUE, convert(definition, filter, token, token.text, true));
}

bool isComparison(std::int32_t kind) {
    // Needs the six comparison kinds to be consecutive from TOKEN_GT to TOKEN_NE, in the order of
    // the first six operator rows, because parseOperator subtracts TOKEN_GT to get the row.
    return kind >= FilterExpression::TOKEN_GT && kind <= FilterExpression::TOKEN_NE;
}

// ---- the precedence parser's members --------------------------------------------------

class StackMemberBase {
public:
    explicit StackMemberBase(std::int32_t priority_) : priority(priority_) {}
    virtual ~StackMemberBase() = default;
    virtual std::string toString() const = 0;
    // A lower number binds tighter: not is 2, and is 3, or is 4. Only members waiting on the
    // operator stack are compared.
    std::int32_t priority;
};

// A parsed condition. It goes straight to the output and never onto the operator stack, so its
// priority of 0 is not compared.
class StackMemberExpression : public StackMemberBase {
public:
    explicit StackMemberExpression(std::shared_ptr<FilterExpression::Logic> logic_)
        : StackMemberBase(0), logic(std::move(logic_)) {}
    std::string toString() const override { return logic->toQuery(false); }
    std::shared_ptr<FilterExpression::Logic> logic;
};

// Marks where a bracket group starts on the operator stack. Its priority is below that of the
// connectives, so the loop that pops operators must test for it by type first, or it would move
// the bracket into the output.
class StackMemberOBracket : public StackMemberBase {
public:
    StackMemberOBracket() : StackMemberBase(1) {}
    std::string toString() const override { return "("; }
};

// Pushed before its operand and popped after it. It binds tighter than both connectives, so "not a
// and b" negates a alone.
class StackMemberOpNot : public StackMemberBase {
public:
    StackMemberOpNot() : StackMemberBase(2) {}
    std::string toString() const override { return "not"; }
};

class StackMemberOpAnd : public StackMemberBase {
public:
    StackMemberOpAnd() : StackMemberBase(3) {}
    std::string toString() const override { return "and"; }
};

class StackMemberOpOr : public StackMemberBase {
public:
    StackMemberOpOr() : StackMemberBase(4) {}
    std::string toString() const override { return "or"; }
};

using MemberPtr = std::shared_ptr<StackMemberBase>;

// True also for types derived from T, and false for an empty pointer.
template <typename T>
bool isA(const MemberPtr& member) {
    return dynamic_cast<const T*>(member.get()) != nullptr;
}

const std::int32_t connectiveAnd = 0;
const std::int32_t connectiveOr = 1;

}  // namespace

// ---- errors --------------------------------------------------------------------------

FilterExpression::FilterParseException::FilterParseException(const std::string& filter, const std::string& text,
                                                             std::uint64_t position)
    : SyntaxException(formatError(text, filter, position)) {}

std::string FilterExpression::formatError(const std::string& message, const std::string& filter,
                                          std::uint64_t position) {
    // The caret line is indented by the label's width plus the columns before the position. With a
    // label 8 columns wide and an error after 4 plain characters, the caret follows 12 spaces.
    const std::string label = catalogueText(msgFilterPrompt);
    return message + "\n" + label + filter + "\n" +
           std::string(columnsBefore(filter, static_cast<std::size_t>(position)) + utils::displayWidth(label), ' ') +
           "^";
}

// ---- tokens --------------------------------------------------------------------------

bool FilterExpression::isWordChar(char c) {
    // Whatever is not listed belongs to a word, including the bytes of non-ASCII characters, dots,
    // signs, & and |. So a.b and -1 are single words, and a connective such as && needs a
    // separator around it.
    switch (c) {
    case '\t':
    case ' ':
    case '"':
    case '\'':
    case '(':
    case ')':
    case ',':
    case '<':
    case '=':
    case '>':
    case '!': return false;
    default: return true;
    }
}

std::string FilterExpression::unquote(const std::string& text) {
    // Each backslash is removed and the character after it kept as it is, so \n yields n. For a\'b
    // the erase at 1 moves the quote to 1, and the loop goes on at 2. Because the kept character
    // is skipped, a doubled backslash leaves one.
    std::string result = text;
    for (std::size_t i = 0; i < result.size(); ++i) {
        if (result[i] == '\\') result.erase(i, 1);  // the character now at i stays, whatever it is
    }
    CLI_TRACE_WARN(text);
    CLI_TRACE_WARN(result);
    return result;
}

std::string FilterExpression::tokenName(const Token& token) {
    switch (token.kind) {
    // Texts for error messages; a string is put in double quotes whichever quotes the user typed.
    case TOKEN_STRING: return "\"" + token.text + "\"";
    case TOKEN_WORD: return token.text;
    case TOKEN_OBRACKET: return "(";
    case TOKEN_CBRACKET: return ")";
    case TOKEN_COMMA: return ",";
    case TOKEN_GT: return ">";
    case TOKEN_GE: return ">=";
    case TOKEN_LT: return "<";
    case TOKEN_LE: return "<=";
    case TOKEN_EQ: return "= or ==";
    case TOKEN_NE: return "!= or <>";
    default: return "<end of line>";
    }
}

// A state machine over bytes. A character that ends a word may itself begin the next token: in
// a>=3 the > ends the word a and opens the operator state within one pass.
FilterExpression::TokenList FilterExpression::tokenize(const std::string& filter) {
    TokenList tokens;
    State state = State::idle;
    // Byte index where the current token began; for a string this is the opening quote, for an
    // operator its first sign.
    std::size_t start = 0;
    auto emit = [&tokens](std::int32_t kind, std::string text, std::size_t position) {
        tokens.push_back(Token{kind, std::move(text), position});
    };
    // Ends in fail() and so does not return. The states calling it need no transition of their own
    // for a bad character.
    auto symbol = [&filter](char c, std::size_t at) { fail(filter, Message(msgUnexpectedSymbol).arg(c).format(), at); };
    // A bracket or comma in the idle state, or after a word.
    auto emitPunctuation = [&emit](char c, std::size_t at) {
        if (c == '(') emit(TOKEN_OBRACKET, std::string(), at);
        if (c == ')') emit(TOKEN_CBRACKET, std::string(), at);
        if (c == ',') emit(TOKEN_COMMA, ",", at);
    };
    for (std::size_t i = 0; i < filter.size(); ++i) {
        const char c = filter[i];
        switch (state) {
        case State::idle:
            if (isBlank(c)) break;
            start = i;
            if (c == '"') {
                state = State::doubleQuote;
            } else if (c == '\'') {
                state = State::singleQuote;
            } else if (c == '(' || c == ')' || c == ',') {
                emitPunctuation(c, i);
            } else if (c == '!' || c == '<' || c == '=' || c == '>') {
                state = State::op;
            } else {
                state = State::word;
            }
            break;
        case State::word:
            if (isBlank(c)) {
                emit(TOKEN_WORD, filter.substr(start, i - start), start);
                state = State::idle;
            } else if (c == '!' || c == '<' || c == '=' || c == '>') {
                emit(TOKEN_WORD, filter.substr(start, i - start), start);
                start = i;
                state = State::op;
            } else if (c == '(' || c == ')' || c == ',') {
                emit(TOKEN_WORD, filter.substr(start, i - start), start);
                emitPunctuation(c, i);
                state = State::idle;
            } else if (c == '"' || c == '\'') {
                // A quote inside a word is refused, so a"b" is an error. After a closing quote the
                // state is idle, though, and a word may follow at once.
                symbol(c, i);
            }
            break;
        case State::singleQuote:
        case State::doubleQuote: {
            const char quote = state == State::singleQuote ? '\'' : '"';
            if (c == quote) {
                // start is at the opening quote and i at the closing one, so the text between is i
                // - start - 1 long. For 'ab' beginning at 4, i is 7 and two bytes are taken from
                // 5.
                emit(TOKEN_STRING, unquote(filter.substr(start + 1, i - start - 1)), start);
                state = State::idle;
            } else if (c == '\\') {
                state = state == State::singleQuote ? State::singleQuoteEscape : State::doubleQuoteEscape;
            }
            break;
        }
        case State::singleQuoteEscape: state = State::singleQuote; break;
        case State::doubleQuoteEscape: state = State::doubleQuote; break;
        case State::op: {
            // The first sign was only remembered, because the next character decides whether the
            // operator has one sign or two.
            const char first = filter[start];
            if (first == '!') {
                // A lone ! is no operator, so nothing but = may follow it, not even a blank.
                if (c != '=') symbol(c, i);
                emit(TOKEN_NE, "!=", start);
                state = State::idle;
                break;
            }
            std::int32_t single = TOKEN_EQ;
            const char* singleText = "=";
            if (first == '<') {
                single = TOKEN_LT;
                singleText = "<";
            } else if (first == '>') {
                single = TOKEN_GT;
                singleText = ">";
            } else if (first != '=') {
                throw std::runtime_error(std::string("STATE_OPERATOR -> default (") + first + ")");
            }
            if (c == '=') {
                if (first == '<') emit(TOKEN_LE, "<=", start);
                if (first == '>') emit(TOKEN_GE, ">=", start);
                if (first == '=') emit(TOKEN_EQ, "==", start);
                state = State::idle;
            } else if (c == '>' && first == '<') {
                emit(TOKEN_NE, "<>", start);
                state = State::idle;
            } else if (isBlank(c)) {
                emit(single, singleText, start);
                state = State::idle;
            } else if (c == '\'' || c == '"') {
                // The string begins on this very character, so its start is set here; going
                // through idle would lose the opening quote.
                emit(single, singleText, start);
                start = i;
                state = c == '\'' ? State::singleQuote : State::doubleQuote;
            } else if (isWordChar(c)) {
                emit(single, singleText, start);
                start = i;
                state = State::word;
            } else {
                // Reached for brackets, commas and signs that form no pair. A bracket directly
                // after a sign, as in a=(1), is an error at this point, whereas after a blank it
                // becomes a token.
                symbol(c, i);
            }
            break;
        }
        }
    }
    // The text may end in the middle of a word. An open string is reported at its opening quote,
    // and an operator sign with nothing after it at that sign, not at the end of the line.
    switch (state) {
    case State::word: emit(TOKEN_WORD, filter.substr(start), start); break;
    case State::singleQuote:
    case State::singleQuoteEscape: fail(filter, Message(msgUnterminatedToken).arg("'").format(), start);
    case State::doubleQuote:
    case State::doubleQuoteEscape: fail(filter, Message(msgUnterminatedToken).arg("\"").format(), start);
    case State::op: fail(filter, Message(msgUnterminatedOperator).format(), start);
    case State::idle: break;
    }
    // The closing token means parsers can look at the token after a word without checking for the
    // end. Its position is one past the last byte, where the caret then stands.
    emit(TOKEN_END, std::string(), filter.size());
    return tokens;
}

// ---- conditions ----------------------------------------------------------------------

const char* FilterExpression::operatorQueryText(std::int32_t index) { return operatorRow(index).query; }

std::int32_t FilterExpression::operatorNegation(std::int32_t index) { return operatorRow(index).negation; }

std::shared_ptr<FilterExpression::Variable> FilterExpression::parseVariable(const FieldMap& fields,
                                                                            const std::string& filter, Cursor& cursor) {
    const Token& token = cursor.current();
    // A quoted string is accepted as a name too, which allows fields whose names hold blanks or
    // equal the keyword not.
    if (token.kind != TOKEN_STRING && token.kind != TOKEN_WORD) {
        fail(filter, Message(msgExpectedVariableName).arg(tokenName(token)).format(), token.position);
    }
    const FieldMap::const_iterator found = fields.find(token.text);
    if (found == fields.end()) fail(filter, Message(msgInvalidFieldName).arg(token.text).format(), token.position);
    auto variable = std::make_shared<Variable>();
    variable->name = token.text;
    variable->definition = found->second;
    cursor.advance();
    return variable;
}

void FilterExpression::checkScalarOperator(const DefinitionPtr& field, const std::string& filter, const Token& token) {
    // Also applies to in and not in, whose left side must be a single value even though the right
    // side is a list.
    if (isArrayField(field)) fail(filter, Message(msgOperatorNotForArray).format(), token.position);
    if (isObjectField(field)) fail(filter, Message(msgOperatorNotForObject).format(), token.position);
}

void FilterExpression::checkStringOperator(const DefinitionPtr& field, const std::string& filter, const Token& token) {
    if (!isPlainStringField(field)) fail(filter, Message(msgOperatorForStringFieldsOnly).format(), token.position);
}

void FilterExpression::checkArrayOperator(const DefinitionPtr& field, const std::string& filter, const Token& token) {
    if (!isArrayField(field)) fail(filter, Message(msgOperatorForArrayFieldsOnly).format(), token.position);
}

std::shared_ptr<FilterExpression::Operator> FilterExpression::parseOperator(const DefinitionPtr& field,
                                                                            const std::string& filter, Cursor& cursor) {
    // Works on a copy of the cursor; the caller's cursor moves only once the operator has been
    // recognised and suits the field.
    Cursor at = cursor;
    std::int32_t index = -1;
    // The token an error points at. It moves on with "is not" and "not ...", so for "a not foo"
    // the message names foo.
    const Token* last = &at.current();
    if (isComparison(last->kind)) {
        // The first six rows follow the order of the token kinds: TOKEN_LE is the fourth kind,
        // which gives index 3, the row lte.
        index = last->kind - TOKEN_GT;
    } else if (last->kind == TOKEN_WORD) {
        const std::string& word = last->text;
        struct Keyword {
            const char* word;
            std::int32_t index;
        };
        // Two lists, because not in front of a keyword selects the neighbouring odd row: like is
        // 10, not like is 11. "not is" appears in neither and is refused.
        static const Keyword afterNot[] = {{"in", 9}, {"like", 11}, {"ilike", 13}, {"contains", 15}, {"contained", 17}};
        static const Keyword plain[] = {{"in", 8}, {"like", 10}, {"ilike", 12}, {"contains", 14}, {"contained", 16}};
        if (equalsNoCase(word, "is")) {
            index = opIs;
            // The closing token guarantees that something follows the word is. A not after it is
            // taken as part of the operator, so "a is not null" gives row 7 with the operand null.
            if (at.next().kind == TOKEN_WORD && equalsNoCase(at.next().text, "not")) {
                at.advance();
                last = &at.current();
                index = opIsNot;
            }
        } else if (equalsNoCase(word, "not")) {
            at.advance();
            last = &at.current();
            if (last->kind == TOKEN_WORD) {
                for (const Keyword& keyword : afterNot) {
                    if (equalsNoCase(last->text, keyword.word)) index = keyword.index;
                }
            }
        } else {
            for (const Keyword& keyword : plain) {
                if (equalsNoCase(word, keyword.word)) index = keyword.index;
            }
        }
    }
    // Still -1 when the token is no operator or when not was followed by something other than a
    // listed keyword.
    if (index < 0) fail(filter, Message(msgExpectedOperator).arg(tokenName(*last)).format(), last->position);
    switch (operatorRow(index).rule) {
    case FieldRule::scalar: checkScalarOperator(field, filter, *last); break;
    case FieldRule::string: checkStringOperator(field, filter, *last); break;
    case FieldRule::array: checkArrayOperator(field, filter, *last); break;
    case FieldRule::none: break;
    }
    at.advance();
    cursor = at;
    auto op = std::make_shared<Operator>();
    op->index = index;
    return op;
}

std::shared_ptr<FilterExpression::Immediate> FilterExpression::parseImmediate(const DefinitionPtr& field,
                                                                              const std::string& filter,
                                                                              Cursor& cursor) {
    using Value = Immediate::ImmediateValue;
    // For an array field, single operands and list items alike are converted as items of the
    // array.
    const DefinitionPtr definition = conversionDefinition(field);
    Cursor at = cursor;
    const Token& token = at.current();
    std::shared_ptr<Immediate> result;
    if (token.kind == TOKEN_STRING || token.kind == TOKEN_WORD) {
        result = std::make_shared<Value>(readScalar(definition, filter, token));
    } else if (token.kind == TOKEN_COMMA || isComparison(token.kind)) {
        result = std::make_shared<Value>(IMMEDIATE_VALUE, convert(definition, filter, token, token.text, true));
    } else if (token.kind == TOKEN_OBRACKET) {
        const Token& opening = token;
        auto list = std::make_shared<Immediate::ImmediateValueList>();
        at.advance();
        for (;;) {
            const Token& item = at.current();
            // This test comes before an item is asked for, so () gives an empty list and a comma
            // before the closing bracket, as in (1,), is accepted.
            if (item.kind == TOKEN_CBRACKET) break;
            if (item.kind != TOKEN_STRING && item.kind != TOKEN_WORD) {
                // The end of the line or another sign inside the list is reported at the opening
                // bracket, the place where the list started.
                fail(filter, Message(msgUnterminatedBracketExpression).format(), opening.position);
            }
            list->items.push_back(readScalar(definition, filter, item));
            at.advance();
            const Token& after = at.current();
            if (after.kind == TOKEN_CBRACKET) break;
            if (after.kind != TOKEN_COMMA) {
                fail(filter, Message(msgExpectedCommaOrClosingBracket).arg(tokenName(after)).format(), after.position);
            }
            at.advance();
        }
        result = list;
    } else {
        fail(filter, Message(msgExpectedValue).arg(tokenName(token)).format(), token.position);
    }
    // Steps over the value, or over the closing bracket at which both exits of the list loop stop.
    at.advance();
    cursor = at;
    return result;
}

std::shared_ptr<FilterExpression::Expression> FilterExpression::parseCondition(const FieldMap& fields,
                                                                               const std::string& filter,
                                                                               Cursor& cursor) {
    // The three parts are read through a copy, which is handed back only after the checks below,
    // since whether an operand fits depends on operator and field together.
    Cursor at = cursor;
    const Token& fieldToken = at.current();
    auto expression = std::make_shared<Expression>();
    expression->variable = parseVariable(fields, filter, at);
    const Token& operatorToken = at.current();
    expression->op = parseOperator(expression->variable->definition, filter, at);
    const Token& valueToken = at.current();
    expression->immediate = parseImmediate(expression->variable->definition, filter, at);

    const std::int32_t index = expression->op->index;
    // From here the operand is brought into the form its operator writes: a single value, a list
    // in round brackets for in, or one in braces for the array operators. The casts below depend
    // on this kind.
    const std::int32_t kind = expression->immediate->getKind();
    const bool isForm = index == opIs || index == opIsNot;
    const bool inForm = index == opIn || index == opNotIn;
    const bool arrayForm = index >= opContains && index <= opNotContained;
    const std::string display = catalogueText(operatorRow(index).displayMessage);
    if (kind == IMMEDIATE_LIST) {
        if (arrayForm) {
            // The list was read before its operator was considered, so its brackets are chosen
            // here: "tags contains (x, y)" is written with braces.
            static_cast<Immediate::ImmediateValueList&>(*expression->immediate).braces = true;
        } else if (!inForm) {
            fail(filter, Message(msgOperatorNotForArray).format(), operatorToken.position);
        }
    } else if (isForm) {
        // is takes only the keywords null, true and false. A quoted 'null' is a plain value and
        // ends here.
        if (kind == IMMEDIATE_VALUE) {
            fail(filter, Message(msgOperatorNeedsKeyword).arg(display).arg(tokenName(valueToken)).format(),
                 operatorToken.position);
        }
        // is null works for each field type, but true and false need a boolean field.
        if ((kind == IMMEDIATE_TRUE || kind == IMMEDIATE_FALSE) && !isBooleanField(expression->variable->definition)) {
            fail(filter, Message(msgArgumentMustBeBoolean).arg(display).format(), fieldToken.position);
        }
    } else if (inForm || arrayForm) {
        // A single operand is wrapped, so the query has one form in both cases: "a in 5" is
        // written like "a in (5)", and "tags contains x" like "tags contains (x)".
        auto list = std::make_shared<Immediate::ImmediateValueList>();
        list->braces = arrayForm;
        list->items.push_back(static_cast<const Immediate::ImmediateValue&>(*expression->immediate));
        expression->immediate = list;
    }
    cursor = at;
    return expression;
}

// ---- query texts ---------------------------------------------------------------------

FilterExpression::Immediate::~Immediate() = default;

std::string FilterExpression::Immediate::ImmediateValue::toQuery() const {
    // Encoding each value on its own keeps its special characters apart from the commas and
    // brackets that the list and the connectives add.
    return ModelFilterProvider::FilterByName::encodeName(text);
}

std::string FilterExpression::Immediate::ImmediateValueList::toQuery() const {
    // The braces are written already percent-encoded, because nothing encodes the query again
    // before translateFilter returns it.
    std::string query = braces ? "%7B" : "(";
    bool first = true;
    for (const ImmediateValue& item : items) {
        if (!first) query += ",";
        query += item.toQuery();
        first = false;
    }
    query += braces ? "%7D" : ")";
    return query;
}

FilterExpression::Logic::~Logic() = default;

// The operand can stay as it is: an operator and its opposite use the same form, so an in list
// keeps round brackets and a contains list keeps braces.
void FilterExpression::Expression::negate() { op->index = operatorNegation(op->index); }

std::string FilterExpression::Expression::toQuery(bool topLevel) const {
    // At the top level the name is the query parameter, as in a=gt.5; inside a connective it is
    // joined with a dot, a.gt.5.
    return utils::urlEncode(variable->name) + (topLevel ? "=" : ".") + operatorQueryText(op->index) + "." +
           immediate->toQuery();
}

void FilterExpression::LogicExpression::negate() {
    // De Morgan's rule: not (a = 1 or b > 2) becomes a != 1 and b <= 2. The negation is carried
    // down to the conditions, so no not is ever written around a group.
    first->negate();
    second->negate();
    connective = connective == connectiveAnd ? connectiveOr : connectiveAnd;
}

std::string FilterExpression::LogicExpression::toQuery(bool topLevel) const {
    // The operands are always written in nested form, whatever this node's own level: and=(...) at
    // the top, and(...) below it, with conditions such as a.eq.1 inside.
    return std::string(connective == connectiveAnd ? "and" : "or") + (topLevel ? "=(" : "(") + first->toQuery(false) +
           "," + second->toQuery(false) + ")";
}

// ---- the whole filter ----------------------------------------------------------------

std::string FilterExpression::translateFilter(const FilterExpression& node, const std::string& filter) {
    return translateFilter(node.fields, filter);
}

// Operator precedence parsing with an output list and a stack. For a >= 3 and not (b = 1 or c is
// null) the output becomes a, b, c, or, not, and; folding it joins b and c, turns that group into
// b != 1 and c is not null, and joins the result with a.
std::string FilterExpression::translateFilter(const FieldMap& fields, const std::string& filter) {
    CLI_TRACE_DEBUG("Input: " + filter);
    const TokenList tokens = tokenize(filter);
    Cursor cursor(tokens);
    std::vector<MemberPtr> output;
    std::vector<MemberPtr> stack;
    std::size_t conditions = 0;

    for (;;) {
        // A condition position.
        std::size_t nots = 0;
        // A run of nots is reduced to its parity, so "not not a" is simply a. The quoted form is
        // excluded because it can be a field's name.
        while (cursor.current().kind == TOKEN_WORD && equalsNoCase(cursor.current().text, "not")) {
            ++nots;
            cursor.advance();
        }
        if (nots % 2 == 1) stack.push_back(std::make_shared<StackMemberOpNot>());
        const Token& token = cursor.current();
        if (token.kind == TOKEN_OBRACKET) {
            stack.push_back(std::make_shared<StackMemberOBracket>());
            cursor.advance();
            // Back to a condition position, so a bracket may be followed by further nots and
            // brackets. Nesting them only grows the vector and causes no recursion.
            continue;
        }
        if (token.kind != TOKEN_WORD && token.kind != TOKEN_STRING) {
            fail(filter, Message(msgExpectedConditionOrBracket).arg(tokenName(token)).format(), token.position);
        }
        // Counted before the condition is parsed, so the 1001st is refused at its first token.
        // Negating and writing the tree are recursive, and this limit keeps their depth bounded.
        if (++conditions > maxFilterConditions) {
            fail(filter, "The filter has more than " + std::to_string(maxFilterConditions) + " conditions.",
                 token.position);
        }
        output.push_back(std::make_shared<StackMemberExpression>(parseCondition(fields, filter, cursor)));

        // Closing brackets.
        while (cursor.current().kind == TOKEN_CBRACKET) {
            // The cursor moves on only when the matching opening bracket is found; until then the
            // same closing bracket takes operators off the stack. An empty stack means it has no
            // partner.
            if (stack.empty()) fail(filter, Message(msgMismatchedClosingBracket).format(), cursor.current().position);
            if (isA<StackMemberOBracket>(stack.back())) {
                stack.pop_back();
                cursor.advance();
            } else {
                output.push_back(stack.back());
                stack.pop_back();
            }
        }

        // A connective, or the end.
        const Token& next = cursor.current();
        if (next.kind == TOKEN_END) break;
        // After a condition only a closing bracket, a connective word or the end may come. Quoted
        // text is refused too, so "and" in quotes does not connect.
        if (next.kind != TOKEN_WORD) {
            fail(filter, Message(msgUnexpectedToken).arg(tokenName(next)).format(), next.position);
        }
        MemberPtr connective;
        // The signs are ordinary words to the tokenizer, so they need separators: in a=1&&b=2 the
        // second word is 1&&b.
        if (equalsNoCase(next.text, "and") || next.text == "&&" || next.text == "&") {
            connective = std::make_shared<StackMemberOpAnd>();
        } else if (equalsNoCase(next.text, "or") || next.text == "||" || next.text == "|") {
            connective = std::make_shared<StackMemberOpOr>();
        } else {
            fail(filter, Message(msgUnexpectedOperator).arg(next.text).format(), next.position);
        }
        cursor.advance();
        // Pops what binds tighter than the new connective, up to the nearest open bracket. "a and
        // b or c" gives a, b, and, c, or; "a or b and c" gives a, b, c, and, or. Equal priorities
        // stay on the stack, so "a and b and c" groups from the right.
        while (!stack.empty() && !isA<StackMemberOBracket>(stack.back()) &&
               stack.back()->priority < connective->priority) {
            output.push_back(stack.back());
            stack.pop_back();
        }
        stack.push_back(connective);
    }
    while (!stack.empty()) {
        // A bracket left at the end was never closed. The stack member holds no position, so this
        // message comes without the caret line.
        if (isA<StackMemberOBracket>(stack.back()))
            throw SyntaxException(Message(msgMismatchedOpeningBracket).format());
        output.push_back(stack.back());
        stack.pop_back();
    }

    // The trace has to be built before the tree: the output shares its condition objects with the
    // nodes, and negate() changes them in place.
    std::string sequence;
    for (const MemberPtr& member : output) {
        if (!sequence.empty()) sequence += "; ";
        sequence += member->toString();
    }
    CLI_TRACE_DEBUG("BNF:   " + sequence);

    // Evaluates the postfix sequence. A condition adds a node, not changes the last one, and a
    // connective replaces two by one, so n conditions with n - 1 connectives leave one node.
    std::vector<std::shared_ptr<Logic>> nodes;
    for (const MemberPtr& member : output) {
        if (const auto* expression = dynamic_cast<const StackMemberExpression*>(member.get())) {
            nodes.push_back(expression->logic);
        } else if (isA<StackMemberOpNot>(member) && !nodes.empty()) {
            nodes.back()->negate();
        } else if ((isA<StackMemberOpAnd>(member) || isA<StackMemberOpOr>(member)) && nodes.size() >= 2) {
            // The right operand was added last and therefore comes off first.
            std::shared_ptr<Logic> right = nodes.back();
            nodes.pop_back();
            std::shared_ptr<Logic> left = nodes.back();
            nodes.pop_back();
            nodes.push_back(std::make_shared<LogicExpression>(
                right, left, isA<StackMemberOpAnd>(member) ? connectiveAnd : connectiveOr));
        } else {
            throw std::runtime_error("Added new operator without handling it?");
        }
    }
    // A count other than one would mean that the sequence above is not valid postfix, which is an
    // internal error and not one of the filter's.
    if (nodes.size() != 1) throw std::runtime_error("Something went deeply wrong while constructing the logic");
    return nodes.front()->toQuery(true);
}

// ---- the parse node ------------------------------------------------------------------

FilterExpression::FilterExpression(const FieldMap& fields_, const std::string& name_, const ParseNodeWeak& successor_,
                                   SessionContext* session_)
    : successor(successor_.lock()),
      name(internString(name_)),
      valueId(filterValueId),
      session(session_),
      fields(fields_) {}

Operation* FilterExpression::parse(const TokenIterator& begin, const TokenIterator& end) {
    // The filter takes exactly one token and cannot be left out.
    if (begin == end) throw MandatoryParameterMissingException(*name);
    // Translated before the session is touched, so a filter with an error leaves no value behind.
    const std::string query = translateFilter(*this, *begin);
    // Kept from before the successor runs, so that the cleanup uses this context even if
    // session->current has changed by then.
    value_context_t* scope = session->current;
    const value_handle_t handle = session->setValue(valueId, query);
    try {
        return successor->parse(begin + 1, end);
    } catch (...) {
        // When the rest of the command does not parse, the stored query is taken back, so a later
        // attempt does not find it; the successor's exception goes on unchanged.
        scope->removeValue(handle);
        throw;
    }
}

CompletionResult FilterExpression::complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) {
    // Nothing is proposed while the filter itself is missing or still being typed. Only a finished
    // token hands over to the successor.
    if (begin == end || (begin + 1 == end && !lastTokenEnded)) return CompletionResult();
    CompletionResult result = successor->complete(begin + 1, end, lastTokenEnded);
    // The filter was the last token and is complete, so it counts as consumed whatever the
    // successor reported.
    if (begin + 1 == end) result.lastTokenConsumed = true;
    return result;
}

void FilterExpression::printUsage(CliPrintStream& stream, bool stopAtSuccessor) {
    stream << " " << *name;
    // The successor is told not to stop, so the usage line continues to the end of the command.
    if (!stopAtSuccessor) successor->printUsage(stream, false);
}

void FilterExpression::printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) {
    const unsigned back = nested ? 6 : 3;
    // Steps back 6 columns when nested and 3 otherwise. The values are unsigned, so the comparison
    // is needed: an indent of 2 less 3 would wrap to a huge length.
    const std::string base(indent > back ? indent - back : 0, ' ');
    stream.setIndent(base);
    StyledMessage(msgFilterSyntaxHelp)
        .arg(*name)
        .arg("not")
        .arg("and")
        .arg("or")
        .arg(catalogueText(msgVariablePlaceholder))
        .arg(catalogueText(msgOperatorPlaceholder))
        .arg(catalogueText(msgArgumentPlaceholder))
        .arg(catalogueText(msgArray))
        .arg(catalogueText(msgString))
        .print(stream);

    const bool console = stream.isConsole();
    // A first pass finds the widest name for aligning the descriptions. Both passes must measure
    // in the same way, or width - w below could fall under zero and wrap.
    std::size_t width = 0;
    for (const auto& field : fields) {
        const std::size_t w = console ? utils::displayWidth(field.first) : utils::utf8Length(field.first);
        if (w > width) width = w;
    }
    const std::string fieldIndent = base + "  ";
    // The 3 is the length of " - ". With a base of 3 spaces, the field indent is 5, and names up
    // to 10 wide put the descriptions at column 18.
    const std::string descriptionIndent(width + fieldIndent.size() + 3, ' ');
    std::size_t left = fields.size();
    for (const auto& field : fields) {
        stream.setIndent(fieldIndent);
        const std::size_t w = console ? utils::displayWidth(field.first) : utils::utf8Length(field.first);
        stream << field.first << std::string(width - w, ' ');
        stream << " - ";
        stream.setIndent(descriptionIndent);
        const std::string& description = *field.second->description_;
        if (!description.empty()) {
            stream << description;
            const char lastChar = description.back();
            // The type line must start on a line of its own, so the description is ended to suit
            // its last character: a full stop is added only where neither a stop, a blank nor a
            // line break is there already.
            if (lastChar == ' ' || lastChar == '.') {
                stream << "\n";
            } else if (lastChar != '\n' && lastChar != '\r') {
                stream << ".\n";
            }
        }
        StyledMessage(msgTypeLine).arg(field.second->formatDescription(false)).print(stream);
        // An empty line goes between fields but not after the last one.
        if (--left > 0) stream << "\n";
    }
    stream.setIndent(base);
    stream << "\n" << catalogueText(msgFilterExamples);
    // The indent is a state of the stream, so it is reset before the successor prints its own
    // help.
    stream.setIndent(std::string());
    successor->printHelp(stream, indent, heading, nested);
}

rapidjson::Value FilterExpression::getJson(JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type", "filterArgument", allocator);
    object.AddMember("name", utils::jsonText(*name, allocator), allocator);
    // Adds the successor to this object, so the description continues along the chain of nodes.
    appendNext(object, *successor, allocator);
    return object;
}

}  // namespace cli
