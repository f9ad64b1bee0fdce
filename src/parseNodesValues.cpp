#include "parseNodesValues.h"

#include <stdexcept>
#include <vector>

#include "cliPrintStream.h"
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
    if (begin == end) throw MandatoryParameterMissingException(*name);
    if (parameterId == 0) return successor->parse(begin + 1, end);
    const value_handle_t handle = session->setValue(parameterId, *begin);
    try {
        return successor->parse(begin + 1, end);
    } catch (...) {
        session->current->removeValue(handle);
        throw;
    }
}

CompletionResult AbstractBareArgument::complete(const TokenIterator& begin, const TokenIterator& end,
                                                bool lastTokenEnded) {
    const auto left = end - begin;
    if (left == 0 || (left == 1 && !lastTokenEnded)) return CompletionResult();
    CompletionResult result = successor->complete(begin + 1, end, lastTokenEnded);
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
    object.AddMember("name", rapidjson::Value(name->c_str(), allocator), allocator);
    appendNext(object, *successor, allocator);
    return object;
}

// ---- complex array markers --------------------------------------------------

AbstractComplexArrayStart::AbstractComplexArrayStart(const ParseNodeWeak& successor_)
    : successor(successor_.lock()) {}

Operation* AbstractComplexArrayStart::parse(const TokenIterator& begin, const TokenIterator& end) {
    return successor->parse(begin, end);
}

CompletionResult AbstractComplexArrayStart::complete(const TokenIterator& begin, const TokenIterator& end,
                                                     bool lastTokenEnded) {
    return successor->complete(begin, end, lastTokenEnded);
}

void AbstractComplexArrayStart::printUsage(CliPrintStream& stream, bool) {
    stream << " (";
    successor->printUsage(stream, false);
}

void AbstractComplexArrayStart::printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) {
    successor->printHelp(stream, indent, heading, nested);
}

rapidjson::Value AbstractComplexArrayStart::getJson(JsonAllocator& allocator) {
    return successor->getJson(allocator);
}

AbstractComplexArrayEnd::AbstractComplexArrayEnd(const ParseNodeWeak& successor_) : successor(successor_.lock()) {}

Operation* AbstractComplexArrayEnd::parse(const TokenIterator& begin, const TokenIterator& end) {
    return successor->parse(begin, end);
}

CompletionResult AbstractComplexArrayEnd::complete(const TokenIterator& begin, const TokenIterator& end,
                                                   bool lastTokenEnded) {
    return successor->complete(begin, end, lastTokenEnded);
}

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

AbstractSimpleArray::AbstractSimpleArray(const ParseNodeWeak& element_, const ParseNodeWeak& successor_,
                                         SessionContext* session_)
    : element(element_.lock()), successor(successor_.lock()), session(session_) {
    // The elements store into their own session context; the list takes back
    // what they stored there.
    if (session == nullptr) {
        if (auto* bare = dynamic_cast<AbstractBareArgument*>(element.get())) session = bare->session;
        if (auto* words = dynamic_cast<AbstractEnumeratedValue*>(element.get())) session = words->session;
    }
}

Operation* AbstractSimpleArray::parse(const TokenIterator& begin, const TokenIterator& end) {
    // A list needs at least one element.
    if (begin == end) return element->parse(begin, end);
    const char separator = separators.front();
    std::string text = *begin;
    TokenIterator next = begin + 1;
    for (;;) {
        if (endsWith(text, separator)) {
            // A trailing separator needs one more element.
            if (next == end) return element->parse(end, end);
            text += *next++;
        } else if (next != end && startsWith(*next, separator)) {
            text += *next++;
        } else {
            break;
        }
    }
    const std::vector<std::string> pieces = splitKeepingEmpty(text, separators);
    // The elements store their pieces; when the element or anything after the
    // list fails, every piece stored here is taken back, so that a failed path
    // leaves no values behind.
    ScopeSnapshot before;
    if (session != nullptr) before = session->snapshot();
    try {
        for (auto piece = pieces.begin(); piece != pieces.end(); ++piece) {
            TokenIterator first = piece;
            TokenIterator last = pieces.end();
            element->parse(first, last);
        }
        return successor->parse(next, end);
    } catch (...) {
        if (session != nullptr) session->rollback(before);
        throw;
    }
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
            return successor->complete(it, end, lastTokenEnded);
        }
        more = endsWith(token, separator);
        joined += token;
        if (it + 1 != end || lastTokenEnded) joined += " ";
    }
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
    if (more || pieces.empty()) {
        const TokenIterator last = pieces.end();
        result = element->complete(last, last, false);
    } else {
        const TokenIterator last = pieces.end();
        result = element->complete(last - 1, last, false);
    }
    if (result.noMatch) return result;
    if (result.candidates.size() > 1) {
        // Elements already in the list are not offered again.
        for (const std::string& piece : pieces) result.candidates.remove(piece);
    }
    if (currentText.find(separator) != std::string::npos && !result.candidates.empty()) {
        std::string prefix;
        const std::size_t count = more ? pieces.size() : (pieces.empty() ? 0 : pieces.size() - 1);
        for (std::size_t i = 0; i < count; ++i) prefix += pieces[i] + separators;
        if (prefix.empty()) prefix = separators;
        for (std::string& candidate : result.candidates) candidate = prefix + candidate;
    }
    if (result.candidates.empty()) result.lastTokenConsumed = true;
    return result;
}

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
    object.AddMember("separator", rapidjson::Value(separators.substr(0, 1).c_str(), allocator), allocator);
    object.AddMember("arrayOf", element->getJson(allocator), allocator);
    appendNext(object, *successor, allocator);
    return object;
}

Operation* AbstractSimpleArrayTerminal::parse(const TokenIterator&, const TokenIterator&) { return nullptr; }

CompletionResult AbstractSimpleArrayTerminal::complete(const TokenIterator&, const TokenIterator&, bool) {
    return CompletionResult();
}

void AbstractSimpleArrayTerminal::printUsage(CliPrintStream&, bool) {}

void AbstractSimpleArrayTerminal::printHelp(CliPrintStream&, unsigned, bool, bool) {}

rapidjson::Value AbstractSimpleArrayTerminal::getJson(JsonAllocator&) {
    return rapidjson::Value(rapidjson::kNullType);
}

ParseNodePtr AbstractSimpleArrayTerminal::instance() {
    static std::weak_ptr<ParseNode> shared;
    ParseNodePtr node = shared.lock();
    if (!node) {
        node = std::make_shared<AbstractSimpleArrayTerminal>();
        shared = node;
    }
    return node;
}

// ---- builders ---------------------------------------------------------------

ParseNodePtr createBareArgumentNode(std::int32_t instanceNumber, const std::string& name,
                                    const ParseNodeWeak& successor, SessionContext* session) {
    return std::make_shared<AbstractBareArgument>(name, successor, session, instanceNumber);
}

ParseNodePtr createEnumeratedValueNode(std::int32_t instanceNumber, const ModelValueVersionData* versionData,
                                       const std::list<std::string>& allowed, const ParseNodeWeak& successor,
                                       SessionContext* session) {
    std::vector<AbstractEnumeratedValue::Entry> entries;
    for (const std::string& text : allowed) {
        VersionNotes notes;
        if (versionData != nullptr) {
            notes.added = ModelValueVersionData::versionOf(versionData->added, text);
            notes.deprecated = ModelValueVersionData::versionOf(versionData->deprecated, text);
        }
        entries.emplace_back(text, text, instanceNumber, notes);
    }
    return std::make_shared<AbstractEnumeratedValue>(entries, successor, session);
}

ParseNodePtr createBooleanValueNodes(std::int32_t instanceNumber, const ParseNodeWeak& successor,
                                     SessionContext* session) {
    ParseNodePtr stop = std::make_shared<BreakUsageAndHelp>(successor);
    struct Word {
        const char* prefix;
        const char* rest;
        const char* value;
    };
    static const Word words[] = {{"y", "es", "yes"}, {"t", "rue", "yes"}, {"n", "o", "no"}, {"f", "alse", "no"}};
    std::vector<ParseNodePtr> keywords;
    for (const Word& word : words) {
        keywords.push_back(std::make_shared<AbstractPropertyKeyword>(word.prefix, word.rest, stop, false, "",
                                                                     VersionNotes(), word.value, instanceNumber,
                                                                     session));
    }
    return std::make_shared<AbstractChoice>(keywords, successor, true);
}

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
    static const ModelValueVersionData tables;
    return &tables;
}

std::shared_ptr<StringEnumerationConstraint> readEnumValues(const std::string& location,
                                                            const rapidjson::Value& schema) {
    auto constraint = std::make_shared<StringEnumerationConstraint>();
    constraint->values = utils::getMemberOr<std::list<std::string>>(schema, "enum", location, {});
    constraint->valueSet.insert(constraint->values.begin(), constraint->values.end());
    constraint->versionData = ModelValueVersionData(schema, location);
    return constraint;
}

ParseNodePtr EnumerationConstaraint<std::string>::createValueNode(std::int32_t instanceNumber,
                                                                 const ParseNodeWeak& successor,
                                                                 SessionContext* session) const {
    return createEnumeratedValueNode(instanceNumber, &versionData, values, successor, session);
}

void throwRangeNotSupportedForBooleans() { throw std::runtime_error("Range is not supported for booleans"); }

void throwRangeNotSupportedForStrings() { throw std::runtime_error("Range is not supported for strings (graph)"); }

namespace utils {
std::string makeEmptyString() { return std::string(); }
}  // namespace utils

}  // namespace cli
