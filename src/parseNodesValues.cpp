/*
 * Matches the parts of a line that carry values: free arguments, separated lists, and the word
 * nodes built for enumerations and booleans. A list runs by continuation:
 * AbstractSimpleArray::parse joins the words of the list, cuts them into pieces and runs its
 * element on the first; AbstractSimpleArrayTerminal at the element's end starts the next piece
 * and, after the last, the successor. Both share the stack in listsInProgress, where pushes and
 * pops must stay paired. Since the rest of the line runs inside the element's parse, a late
 * failure unwinds through the elements, which take their stores back.
 */
#include "parseNodesValues.h"

#include <stdexcept>
#include <vector>

#include "cliPrintStream.h"
#include "modelDefinitionBase.h"
#include "parseNodesChoice.h"
#include "parseNodesKeywords.h"
#include "sessionContext.h"
#include "utils.h"
#include "utilsJson.h"

namespace cli {

// ---- AbstractBareArgument ---------------------------------------------------

AbstractBareArgument::AbstractBareArgument(const std::string& name_, const ParseNodeWeak& successor_,
                                           SessionContext* session_, std::int32_t parameterId_)
    : successor(successor_.lock()), name(internString(name_)), parameterId(parameterId_), session(session_) {}

Operation* AbstractBareArgument::parse(const TokenIterator& begin, const TokenIterator& end) {
    // The end of the line is the one thing this node refuses; any word is accepted, even an empty
    // one.
    if (begin == end) throw MandatoryParameterMissingException(*name);
    if (parameterId == 0) return successor->parse(begin + 1, end);
    // The store is taken back from the scope that received it.
    value_context_t* scope = session->current;
    // Stored before the successor runs, so that the rest of the line is parsed with the value in
    // place. The scope is remembered first, because the session's current scope may have changed
    // when the failure arrives.
    const value_handle_t handle = session->setValue(parameterId, *begin);
    try {
        return successor->parse(begin + 1, end);
    } catch (...) {
        scope->removeValue(handle);
        throw;
    }
}

CompletionResult AbstractBareArgument::complete(const TokenIterator& begin, const TokenIterator& end,
                                                bool lastTokenEnded) {
    const auto left = end - begin;
    // A free value cannot be foretold, so nothing is offered while it is missing or being typed.
    // The empty result differs from makeNoMatch, which would rule this branch out.
    if (left == 0 || (left == 1 && !lastTokenEnded)) return CompletionResult();
    CompletionResult result = successor->complete(begin + 1, end, lastTokenEnded);
    // The successor was given an empty range and cannot know that the last typed word belonged to
    // this argument.
    if (left == 1) result.lastTokenConsumed = true;
    return result;
}

void AbstractBareArgument::printUsage(CliPrintStream& stream, bool stopAtSuccessor) {
    stream << " " << *name;
    if (!stopAtSuccessor) successor->printUsage(stream, false);
}

void AbstractBareArgument::printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) {
    successor->printHelp(stream, indent, heading, nested);
}

rapidjson::Value AbstractBareArgument::getJson(JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type", "argument", allocator);
    object.AddMember("name", utils::jsonText(*name, allocator), allocator);
    appendNext(object, *successor, allocator);
    return object;
}

// ---- complex array markers --------------------------------------------------

AbstractComplexArrayStart::AbstractComplexArrayStart(const ParseNodeWeak& successor_) : successor(successor_.lock()) {}

// Takes no word: the successor gets the same range, so the marker has no effect on what the
// grammar accepts.
Operation* AbstractComplexArrayStart::parse(const TokenIterator& begin, const TokenIterator& end) {
    return successor->parse(begin, end);
}

CompletionResult AbstractComplexArrayStart::complete(const TokenIterator& begin, const TokenIterator& end,
                                                     bool lastTokenEnded) {
    return successor->complete(begin, end, lastTokenEnded);
}

// The stop flag is ignored, because stopping here would leave the bracket open. The closing one is
// printed by AbstractComplexArrayEnd further along the chain.
void AbstractComplexArrayStart::printUsage(CliPrintStream& stream, bool) {
    stream << " (";
    successor->printUsage(stream, false);
}

void AbstractComplexArrayStart::printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) {
    successor->printHelp(stream, indent, heading, nested);
}

// The marker leaves no trace in the JSON; the successor's value stands in its place.
rapidjson::Value AbstractComplexArrayStart::getJson(JsonAllocator& allocator) { return successor->getJson(allocator); }

AbstractComplexArrayEnd::AbstractComplexArrayEnd(const ParseNodeWeak& successor_) : successor(successor_.lock()) {}

Operation* AbstractComplexArrayEnd::parse(const TokenIterator& begin, const TokenIterator& end) {
    return successor->parse(begin, end);
}

CompletionResult AbstractComplexArrayEnd::complete(const TokenIterator& begin, const TokenIterator& end,
                                                   bool lastTokenEnded) {
    return successor->complete(begin, end, lastTokenEnded);
}

// The bracket is closed at this point, so unlike the start marker this one can honour the stop
// flag.
void AbstractComplexArrayEnd::printUsage(CliPrintStream& stream, bool stopAtSuccessor) {
    stream << " )...";
    if (!stopAtSuccessor) successor->printUsage(stream, false);
}

void AbstractComplexArrayEnd::printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) {
    successor->printHelp(stream, indent, heading, nested);
}

rapidjson::Value AbstractComplexArrayEnd::getJson(JsonAllocator& allocator) { return successor->getJson(allocator); }

// ---- AbstractSimpleArray ----------------------------------------------------

namespace {

// Each character of `separators` cuts on its own. With ",", the text "a,,b" gives "a", "" and "b",
// and an empty text gives one empty piece, so the result has one piece more than there are
// separators and is not empty.
std::vector<std::string> splitKeepingEmpty(const std::string& text, const std::string& separators) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text) {
        if (separators.find(c) != std::string::npos) {
            pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    pieces.push_back(piece);
    return pieces;
}

bool startsWith(const std::string& token, char c) { return !token.empty() && token.front() == c; }
bool endsWith(const std::string& token, char c) { return !token.empty() && token.back() == c; }

}  // namespace

namespace {

// One list whose elements are being matched: the pieces of its joined text,
// the piece whose element runs now, and where the line goes on after the list.
// Each piece is handed to the element as the first word of a range as long as
// the words left on the line from the word the piece came from, so that an
// element's failure ranks against the failures of the rest of the line by the
// same count of words left.
struct ListInProgress {
    AbstractSimpleArray* array;  // null for a lone element call that must not go on
    const std::vector<std::vector<std::string>>* ranges;
    // Moved on by the terminal and set back when the terminal's call ends, so that an element can
    // be tried again from the same piece.
    std::size_t index;
    TokenIterator next;
    TokenIterator end;
};

// The lists whose element is running, innermost last. The grammar runs on one
// thread, like the shared end markers.
std::vector<ListInProgress*>& listsInProgress() {
    static std::vector<ListInProgress*> lists;
    return lists;
}

// Runs `element` on [first, last) with `list` as the list its terminal goes on
// with.
Operation* parseElementOf(ListInProgress& list, ParseNode& element, const TokenIterator& first,
                          const TokenIterator& last) {
    std::vector<ListInProgress*>& lists = listsInProgress();
    // Pushed before Pop exists, so that its destructor has an entry to remove, on return and on an
    // exception alike. The terminal puts back what it takes off the stack, so the entry removed is
    // the one pushed here.
    lists.push_back(&list);
    struct Pop {
        ~Pop() { listsInProgress().pop_back(); }
    } pop;
    return element.parse(first, last);
}

Operation* parsePiece(ListInProgress& list) {
    // The words live in the caller's `ranges`, which is no longer changed once the first piece
    // runs, so iterators into them stay valid through the nested calls.
    const std::vector<std::string>& range = (*list.ranges)[list.index];
    return parseElementOf(list, *list.array->element, range.begin(), range.end());
}

// The element's parse of the empty range, which reports the missing element.
Operation* parseMissingElement(ParseNode& element, const TokenIterator& end) {
    // The null array makes the terminal return nullptr if the element accepts the empty range, so
    // the successor is not parsed after a missing element.
    ListInProgress none{nullptr, nullptr, 0, end, end};
    return parseElementOf(none, element, end, end);
}

}  // namespace

AbstractSimpleArray::AbstractSimpleArray(const ParseNodeWeak& element_, const ParseNodeWeak& successor_)
    : element(element_.lock()), successor(successor_.lock()) {}

Operation* AbstractSimpleArray::parse(const TokenIterator& begin, const TokenIterator& end) {
    // A list needs at least one element.
    if (begin == end) return parseMissingElement(*element, end);
    // `separators` must not be empty, as front() needs a character. This first one decides which
    // words belong together, while the split below cuts at each character of the string.
    const char separator = separators.front();
    std::string text = *begin;
    // For every character of the text, the words left from the word it came
    // from.
    std::vector<std::size_t> wordsLeft(text.size(), static_cast<std::size_t>(end - begin));
    TokenIterator next = begin + 1;
    // Joins words as long as a separator stands on either side of the gap. The words "a,", "b",
    // ",c" and "d" become the text "a,b,c": the first ends with a separator, the third begins with
    // one, and "d" does neither, so `next` stays on "d" for the successor.
    for (;;) {
        if (endsWith(text, separator)) {
            // A trailing separator needs one more element.
            if (next == end) return parseMissingElement(*element, end);
        } else if (next == end || !startsWith(*next, separator)) {
            break;
        }
        // Must come before the next line, which moves `next` on. In the example above, the counts
        // for "a,b,c" become 4, 4, 3, 2, 2.
        wordsLeft.insert(wordsLeft.end(), next->size(), static_cast<std::size_t>(end - next));
        text += *next++;
    }
    const std::vector<std::string> pieces = splitKeepingEmpty(text, separators);
    std::vector<std::vector<std::string>> ranges;
    ranges.reserve(pieces.size());
    std::size_t at = 0;  // where the piece starts in the text
    for (const std::string& piece : pieces) {
        // Looks up the count of the word the piece began in: "a" starts at 0 and gets 4, "b" at 2
        // gets 3, "c" at 4 gets 2. The fallback of 1 covers an empty piece at the end of the text,
        // such as an empty first word, and keeps the range from being empty.
        const std::size_t left = at < wordsLeft.size() ? wordsLeft[at] : 1;
        ranges.emplace_back(left, std::string());
        ranges.back().front() = piece;
        // The extra 1 steps over the separator that ended the piece.
        at += piece.size() + 1;
    }
    // Each element stores its piece and, through the array terminal, matches
    // the next piece and at last the successor; when anything on that way
    // fails, every element takes its own piece back.
    ListInProgress list{this, &ranges, 0, next, end};
    // `list` and `ranges` are locals that the stack points to. That works because the remaining
    // pieces and the successor are all parsed inside this call.
    return parsePiece(list);
}

CompletionResult AbstractSimpleArray::complete(const TokenIterator& begin, const TokenIterator& end,
                                               bool lastTokenEnded) {
    if (begin == end) return element->complete(begin, end, lastTokenEnded);
    const char separator = separators.front();
    bool more = true;  // the list expects another element
    std::string joined;
    for (TokenIterator it = begin; it != end; ++it) {
        const std::string& token = *it;
        if (more) {
            // Two separators in a row.
            if (startsWith(token, separator)) return CompletionResult::makeNoMatch();
        } else if (!startsWith(token, separator)) {
            // No separator joins this word to the one before, so the list ended there and the
            // successor completes from this word on.
            return successor->complete(it, end, lastTokenEnded);
        }
        more = endsWith(token, separator);
        joined += token;
        // A blank goes between words and behind a finished last word. The text after the last
        // blank is therefore the word still being typed, or nothing when that word is finished.
        if (it + 1 != end || lastTokenEnded) joined += " ";
    }
    // The last element is finished and no separator is pending, so only the successor is asked for
    // candidates.
    if (!more && lastTokenEnded) {
        return successor->complete(end, end, true);
    }
    const std::size_t blank = joined.rfind(' ');
    const std::string currentText = blank == std::string::npos ? joined : joined.substr(blank + 1);
    std::vector<std::string> pieces;
    for (std::string& piece : splitKeepingEmpty(currentText, separators)) {
        if (!piece.empty()) pieces.push_back(piece);
    }
    CompletionResult result;
    // A pending separator calls for a new element, so the element gets an empty range and can
    // offer all it has: "a," asks for a fresh one, while "a,b" asks for a completion of "b" as a
    // word still being typed.
    if (more || pieces.empty()) {
        const TokenIterator last = pieces.end();
        result = element->complete(last, last, false);
    } else {
        const TokenIterator last = pieces.end();
        result = element->complete(last - 1, last, false);
    }
    if (result.noMatch) return result;
    // A sole candidate is kept even if it is already listed, since it may be the very piece being
    // typed.
    if (result.candidates.size() > 1) {
        // Elements already in the list are not offered again.
        for (const std::string& piece : pieces) result.candidates.remove(piece);
    }
    if (currentText.find(separator) != std::string::npos && !result.candidates.empty()) {
        std::string prefix;
        // Candidates replace the whole typed word, so the pieces before the current one must be
        // put back in front. For "a,b" the count is 2 - 1 = 1, the prefix is "a," and the
        // candidate "beta" becomes "a,beta". After "a," the separator is pending, so each piece
        // counts as finished.
        const std::size_t count = more ? pieces.size() : (pieces.empty() ? 0 : pieces.size() - 1);
        for (std::size_t i = 0; i < count; ++i) prefix += pieces[i] + separators;
        // The word began with the separator, as in ",b" after an earlier word "a". There is no
        // finished piece to repeat, but the separator itself must be kept, which gives ",beta".
        if (prefix.empty()) prefix = separators;
        for (std::string& candidate : result.candidates) candidate = prefix + candidate;
    }
    if (result.candidates.empty()) result.lastTokenConsumed = true;
    result.inList = !result.candidates.empty();
    return result;
}

// The element's chain ends in the terminal, which prints nothing, so the element can be printed in
// full without running on into the successor. A bare argument "name" reads " name,..." with a
// comma as the separator.
void AbstractSimpleArray::printUsage(CliPrintStream& stream, bool stopAtSuccessor) {
    element->printUsage(stream, false);
    stream << separators.front() << "...";
    if (!stopAtSuccessor) successor->printUsage(stream, false);
}

void AbstractSimpleArray::printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) {
    successor->printHelp(stream, indent, heading, nested);
}

rapidjson::Value AbstractSimpleArray::getJson(JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type", "array", allocator);
    object.AddMember("complex", false, allocator);
    object.AddMember("separator", utils::jsonText(separators.substr(0, 1), allocator), allocator);
    object.AddMember("arrayOf", element->getJson(allocator), allocator);
    appendNext(object, *successor, allocator);
    return object;
}

Operation* AbstractSimpleArrayTerminal::parse(const TokenIterator&, const TokenIterator&) {
    std::vector<ListInProgress*>& lists = listsInProgress();
    // Without a list to go on with, the element has matched alone, and nullptr is returned in
    // place of an operation.
    if (lists.empty() || lists.back()->array == nullptr) return nullptr;
    ListInProgress* list = lists.back();
    // The list goes on outside its element: a list in what follows (also this
    // same list's node again) runs on its own.
    lists.pop_back();
    struct Restore {
        ListInProgress* list;
        std::size_t index;
        ~Restore() {
            // A failed way through lets the element try another one from the
            // same piece.
            list->index = index;
            // Needed for balance, because parseElementOf removes the top entry when the element
            // returns. The stack had room for this entry before, so the push does not allocate and
            // cannot throw out of the destructor.
            listsInProgress().push_back(list);
        }
    } restore{list, list->index};
    // The old index was saved in `restore` just before, so it can be moved on here. With three
    // pieces, the terminal's calls raise it from 0 to 1 and from 1 to 2, each running another
    // piece; the third call reaches 3 and hands the words after the list to the successor.
    if (++list->index < list->ranges->size()) return parsePiece(*list);
    return list->array->successor->parse(list->next, list->end);
}

// Completion of an element stops here; AbstractSimpleArray::complete decides itself whether the
// successor is asked.
CompletionResult AbstractSimpleArrayTerminal::complete(const TokenIterator&, const TokenIterator&, bool) {
    return CompletionResult();
}

void AbstractSimpleArrayTerminal::printUsage(CliPrintStream&, bool) {}

void AbstractSimpleArrayTerminal::printHelp(CliPrintStream&, unsigned, bool, bool) {}

rapidjson::Value AbstractSimpleArrayTerminal::getJson(JsonAllocator&) { return rapidjson::Value(rapidjson::kNullType); }

ParseNodePtr AbstractSimpleArrayTerminal::instance() {
    // The weak pointer lets the nodes share one terminal without keeping it alive once the last of
    // them is gone; the next call then makes a new one. The caller must hold the result until a
    // node has locked it.
    static std::weak_ptr<ParseNode> shared;
    ParseNodePtr node = shared.lock();
    if (!node) {
        node = std::make_shared<AbstractSimpleArrayTerminal>();
        shared = node;
    }
    return node;
}

// ---- builders ---------------------------------------------------------------

ParseNodePtr createBareArgumentNode(const DefinitionBase& definition, const std::string& name,
                                    const ParseNodeWeak& successor, SessionContext* session) {
    // The definition's instance number becomes the parameter id, so the word is stored under that
    // number, or not at all if it is 0.
    return std::make_shared<AbstractBareArgument>(name, successor, session, definition.instanceNumber_);
}

ParseNodePtr createEnumeratedValueNode(const DefinitionBase& definition, const ModelValueVersionData* versionData,
                                       const std::list<std::string>& allowed, const ParseNodeWeak& successor,
                                       SessionContext* session) {
    std::vector<AbstractEnumeratedValue::Entry> entries;
    for (const std::string& text : allowed) {
        VersionNotes notes;
        // Without version data the notes keep their default state, and the words themselves are
        // still accepted.
        if (versionData != nullptr) {
            notes.added = ModelValueVersionData::versionOf(versionData->added, text);
            notes.deprecated = ModelValueVersionData::versionOf(versionData->deprecated, text);
        }
        // Word and stored value are the same text, so input in another case is stored in the
        // listed spelling: "ASC" typed for "asc" stores "asc".
        entries.emplace_back(text, text, definition.instanceNumber_, notes);
    }
    return std::make_shared<AbstractEnumeratedValue>(entries, successor, session);
}

ParseNodePtr createBooleanValueNodes(const DefinitionBase& definition, const ParseNodeWeak& successor,
                                     SessionContext* session) {
    // The four keywords share this one node as their successor. Each of them locks it when built,
    // so it lives on after the local pointer is gone.
    ParseNodePtr stop = std::make_shared<BreakUsageAndHelp>(successor);
    struct Word {
        const char* prefix;
        const char* rest;
        const char* value;
    };
    // Split into short spelling and rest: "y", "yes", "t" and "true" store "yes", while "n", "no",
    // "f" and "false" store "no". Case does not matter, but a word cut in between, such as "tr",
    // is refused.
    static const Word words[] = {{"y", "es", "yes"}, {"t", "rue", "yes"}, {"n", "o", "no"}, {"f", "alse", "no"}};
    std::vector<ParseNodePtr> keywords;
    for (const Word& word : words) {
        keywords.push_back(std::make_shared<AbstractPropertyKeyword>(
            word.prefix, word.rest, stop, false, "", VersionNotes(), word.value, definition.instanceNumber_, session));
    }
    return std::make_shared<AbstractChoice>(keywords, successor, true);
}

// Joins the allowed words in list order: "a" and "b" give "enumerated value (a, b)". An empty list
// leaves the brackets empty.
std::string enumeratedValueHint(bool plural, const std::list<std::string>& allowed) {
    std::string hint = plural ? "enumerated values (" : "enumerated value (";
    bool first = true;
    for (const std::string& text : allowed) {
        if (!first) hint += ", ";
        first = false;
        hint += text;
    }
    return hint + ")";
}

std::string booleanEnumeratedValueHint(bool plural) { return utils::typeName<bool>(plural); }

const ModelValueVersionData* booleanTypeStaticTables() {
    // Built on the first call and kept until the program ends, so the returned pointer is not
    // null, stays valid and must not be deleted.
    static const ModelValueVersionData tables;
    return &tables;
}

std::shared_ptr<StringEnumerationConstraint> readEnumValues(const std::string& location,
                                                            const rapidjson::Value& schema) {
    auto constraint = std::make_shared<StringEnumerationConstraint>();
    constraint->values_ = utils::getMemberOr<std::list<std::string>>(schema, "enum", location, {});
    // Filled from values_, so it must come after the line above. values_ keeps the words in the
    // order of the list.
    constraint->valueSet_.insert(constraint->values_.begin(), constraint->values_.end());
    constraint->valueVersionData_ = ModelValueVersionData(schema, location);
    return constraint;
}

// Does not return normally; code behind a call to it is not reached.
void throwRangeNotSupportedForBooleans() { throw std::runtime_error("Range is not supported for booleans"); }

void throwRangeNotSupportedForStrings() { throw std::runtime_error("Range is not supported for strings (graph)"); }

namespace utils {
std::string makeEmptyString() { return std::string(); }
}  // namespace utils

}  // namespace cli
