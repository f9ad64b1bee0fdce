/*
 * Matches the literal words of a command line, and also completes, prints and describes them. A
 * node checks the first word of its range and hands the rest to its successor, so a parse is a
 * chain of nested calls, and a failure is an exception that unwinds through the nodes already
 * matched. Keywords and flags share matchesWord for the spelling and completeWord for completion.
 * Nodes that carry a value go through parseAfterStore, which puts the value in the session before
 * the successor runs and removes it when the successor throws, so a failed branch does not leave
 * its value behind.
 */
#include "parseNodesKeywords.h"

#include <strings.h>

#include <cstring>

#include "cliPrintStream.h"
#include "sessionContext.h"
#include "utils.h"

namespace cli {

namespace {

// Counts the words from the current one to the end of the line, the current one included. The
// count travels in UnexpectedTokenException and shows how far a parse had come: a smaller number
// means a later word. `begin` must not lie behind `end`, as the difference is cast to an unsigned
// type.
std::size_t tokensLeft(const TokenIterator& begin, const TokenIterator& end) {
    return static_cast<std::size_t>(end - begin);
}

// Completion shared by keywords and flags; `offerOwn` is false for the no-op
// variants, which never offer their own word.
CompletionResult completeWord(const std::string& fullName, bool caseSensitive, bool exact, ParseNode& successor,
                              const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded,
                              bool offerOwn) {
    const std::size_t left = tokensLeft(begin, end);
    // With no word to look at, the node can only propose itself. A no-op variant returns an empty
    // result instead of makeNoMatch, because the position itself is still valid.
    if (left == 0) {
        CompletionResult r;
        if (offerOwn) {
            r.candidates.push_back(fullName);
            r.lastTokenConsumed = true;
        }
        return r;
    }
    // A matched word is finished when another word follows it or lastTokenEnded is set, and from
    // there on the successor decides. With one word left the successor sees an empty range, so it
    // cannot know about that word, and the result is marked here as having consumed it.
    if (exact && (left > 1 || lastTokenEnded)) {
        CompletionResult r = successor.complete(begin + 1, end, lastTokenEnded);
        if (left == 1) r.lastTokenConsumed = true;
        return r;
    }
    // The word matches but is not finished yet. The short spelling counts as exact too, so with
    // prefix "y" and rest "es" a typed "y" yields the candidate "yes".
    if (left == 1 && exact) {
        CompletionResult r;
        if (offerOwn) {
            r.candidates.push_back(fullName);
            r.lastTokenConsumed = true;
        }
        return r;
    }
    // An unfinished word may be any beginning of the full name, so "ye" finds "yes" although
    // matchesWord refuses it. The size test comes first to keep the compared length,
    // begin->size(), within the full name.
    if (offerOwn && left == 1 && !lastTokenEnded && begin->size() <= fullName.size() &&
        (caseSensitive ? equalPrefixCaseSensitive : equalPrefixCaseInsensitive)(*begin, fullName, begin->size())) {
        CompletionResult r;
        r.candidates.push_back(fullName);
        return r;
    }
    return CompletionResult::makeNoMatch();
}

// Two lengths are let through, and then that many characters are compared with the full name. This
// covers both spellings, because the short one is the beginning of the full one. With "y" and "es"
// the short length is 1: "y" and "yes" match, while "ye" fails on its length of 2.
bool matchesWord(const std::string& token, const std::string& fullName, std::size_t shortLength, bool caseSensitive) {
    if (token.size() != shortLength && token.size() != fullName.size()) return false;
    return (caseSensitive ? equalPrefixCaseSensitive : equalPrefixCaseInsensitive)(token, fullName, token.size());
}

// Parses the successor after a store, undoing the store when it fails.
Operation* parseAfterStore(SessionContext* session, std::int32_t parameterId, const std::string& value,
                           ParseNode& successor, const TokenIterator& begin, const TokenIterator& end) {
    // Id 0 means that there is nothing to store. The session is not touched on this path, so nodes
    // with id 0 work without one.
    if (parameterId == 0) return successor.parse(begin, end);
    // The store is taken back from the scope that received it.
    value_context_t* scope = session->current;
    // Stored before the successor runs, so that the rest of the line is parsed with the value in
    // place. The scope is read before this, because session->current may have moved on by the time
    // the successor fails.
    const value_handle_t handle = session->setValue(parameterId, value);
    try {
        return successor.parse(begin, end);
    } catch (...) {
        scope->removeValue(handle);
        // A bare throw passes on the same exception object, so the caller sees the successor's own
        // failure with its type and word count. On success this block is skipped and the value
        // stays stored.
        throw;
    }
}

// The indent is set back to empty after the line, so that it does not carry over into what the
// next node prints.
void printLine(CliPrintStream& stream, const std::string& pad, const std::string& text) {
    stream.setIndent(pad);
    stream << text << "\n";
    stream.setIndent(std::string());
}

}  // namespace

// ---- AbstractKeyword --------------------------------------------------------

AbstractKeyword::AbstractKeyword(const std::string& prefix, const std::string& rest, const ParseNodeWeak& successor_,
                                 bool caseSensitive_, const std::string& description_, const VersionNotes& notes)
    : shortLength(prefix.size()),
      fullName(internString(prefix + rest)),
      successor(successor_.lock()),
      caseSensitive(caseSensitive_),
      description(internString(description_)),
      versionNotes(notes) {}

bool AbstractKeyword::matches(const std::string& token) const {
    return matchesWord(token, *fullName, shortLength, caseSensitive);
}

// The end test must come first, since *begin cannot be read at the end. A missing word is reported
// by this keyword's name, a wrong one by the word itself and the count of words left. Nothing is
// stored here, so a failing successor needs no undo.
Operation* AbstractKeyword::parse(const TokenIterator& begin, const TokenIterator& end) {
    if (begin == end) throw MandatoryParameterMissingException(*fullName);
    if (!matches(*begin)) throw UnexpectedTokenException(*begin, tokensLeft(begin, end));
    return successor->parse(begin + 1, end);
}

// The match is worked out before the call because the short length is known to the node and not to
// completeWord. The name is offered even when helpHidden is set, as that field only affects the
// help text.
CompletionResult AbstractKeyword::complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) {
    const bool exact = begin != end && matches(*begin);
    return completeWord(*fullName, caseSensitive, exact, *successor, begin, end, lastTokenEnded, true);
}

// The text starts with a blank, so nodes can print one after the other on the same line without a
// separator between them.
void AbstractKeyword::printUsage(CliPrintStream& stream, bool stopAtSuccessor) {
    stream << " " << *fullName;
    if (!stopAtSuccessor) successor->printUsage(stream, false);
}

void AbstractKeyword::printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) {
    // A hidden keyword skips its own lines, but the walk must still reach the successor, or the
    // help of everything behind the keyword would be lost.
    if (!helpHidden) {
        const std::string pad = helpPad(indent, nested);
        if (heading) printLine(stream, pad, *fullName);
        printLine(stream, pad, *description);
        stream << "\n";
    }
    // The successor starts afresh with a heading and without nesting, whatever this call was
    // given.
    successor->printHelp(stream, indent, true, false);
}

rapidjson::Value AbstractKeyword::getJson(JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type", "keyword", allocator);
    object.AddMember("name", utils::jsonText(*fullName, allocator), allocator);
    if (!description->empty()) {
        object.AddMember("description", utils::jsonText(*description, allocator), allocator);
    }
    object.AddMember("caseSensitive", caseSensitive, allocator);
    // Hidden keywords are written to the JSON like others, and this member lets the reader tell
    // them apart.
    object.AddMember("helpHidden", helpHidden, allocator);
    writeVersionNotes(versionNotes, object, allocator);
    appendNext(object, *successor, allocator);
    return object;
}

AbstractPropertyKeyword::AbstractPropertyKeyword(const std::string& prefix, const std::string& rest,
                                                 const ParseNodeWeak& successor_, bool caseSensitive_,
                                                 const std::string& description_, const VersionNotes& notes,
                                                 const std::string& value_, std::int32_t parameterId_,
                                                 SessionContext* session_)
    : AbstractKeyword(prefix, rest, successor_, caseSensitive_, description_, notes),
      value(internString(value_)),
      parameterId(parameterId_),
      session(session_) {}

// Repeats the checks of AbstractKeyword::parse instead of calling it, because the store has to
// happen between the match and the successor's parse. A word that does not match throws before
// anything is stored.
Operation* AbstractPropertyKeyword::parse(const TokenIterator& begin, const TokenIterator& end) {
    if (begin == end) throw MandatoryParameterMissingException(*fullName);
    if (!matches(*begin)) throw UnexpectedTokenException(*begin, tokensLeft(begin, end));
    return parseAfterStore(session, parameterId, *value, *successor, begin + 1, end);
}

CompletionResult NoOpKeyword::complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) {
    const bool exact = begin != end && matches(*begin);
    // The false at the end is the difference from the plain keyword: the word is recognised and
    // followed, but not proposed. Once it is finished, the successor's candidates come through as
    // usual.
    return completeWord(*fullName, caseSensitive, exact, *successor, begin, end, lastTokenEnded, false);
}

// ---- AbstractFlag -----------------------------------------------------------

AbstractFlag::AbstractFlag(const std::string& prefix, const std::string& rest, const ParseNodeWeak& successor_,
                           bool caseSensitive_, const std::string& description_, bool hasValue_,
                           const VersionNotes& notes)
    : fullName(internString("-" + prefix + rest)),
      description(internString(description_)),
      successor(successor_.lock()),
      shortLength(static_cast<std::uint32_t>(prefix.size() + 1)),
      caseSensitive(caseSensitive_),
      hasValue(hasValue_),
      versionNotes(notes) {}

// Both fullName and shortLength include the leading dash, so the token is compared with its dash
// in place. Prefix "f" and rest "orce" give a short length of 2: "-f" and "-force" match, while
// "-fo" has length 3 and fails.
bool AbstractFlag::matches(const std::string& token) const {
    return matchesWord(token, *fullName, shortLength, caseSensitive);
}

Operation* AbstractFlag::parse(const TokenIterator& begin, const TokenIterator& end) {
    if (begin == end) throw MandatoryParameterMissingException(*fullName);
    if (!matches(*begin)) throw UnexpectedTokenException(*begin, tokensLeft(begin, end));
    // A value after the flag is not read here. hasValue plays no part in parsing; the successor
    // takes the next word.
    return successor->parse(begin + 1, end);
}

CompletionResult AbstractFlag::complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) {
    const bool exact = begin != end && matches(*begin);
    return completeWord(*fullName, caseSensitive, exact, *successor, begin, end, lastTokenEnded, true);
}

void AbstractFlag::printUsage(CliPrintStream& stream, bool stopAtSuccessor) {
    stream << " " << *fullName;
    if (!stopAtSuccessor) successor->printUsage(stream, false);
}

void AbstractFlag::printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) {
    const std::string pad = helpPad(indent, nested);
    // Remembers whether a line went out, so that a flag with neither heading nor description adds
    // no blank line to the help.
    bool printed = false;
    if (heading) {
        stream.setStyle(styleBright);
        stream.setIndent(pad);
        stream << *fullName;
        // The value belongs in the heading right behind the flag's name. Passing true for
        // stopAtSuccessor keeps the rest of the command out of it.
        if (hasValue) successor->printUsage(stream, true);
        stream.setStyle(styleDefault);
        stream << "\n";
        stream.setIndent(std::string());
        printed = true;
    }
    if (!description->empty()) {
        printLine(stream, pad, *description);
        printed = true;
    }
    if (printed) stream << "\n";
    successor->printHelp(stream, indent, true, false);
}

rapidjson::Value AbstractFlag::getJson(JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type", "flag", allocator);
    object.AddMember("name", utils::jsonText(*fullName, allocator), allocator);
    if (!description->empty()) {
        object.AddMember("description", utils::jsonText(*description, allocator), allocator);
    }
    object.AddMember("caseSensitive", caseSensitive, allocator);
    object.AddMember("hasValue", hasValue, allocator);
    writeVersionNotes(versionNotes, object, allocator);
    appendNext(object, *successor, allocator);
    return object;
}

AbstractPropertyFlag::AbstractPropertyFlag(const std::string& prefix, const std::string& rest,
                                           const ParseNodeWeak& successor_, bool caseSensitive_,
                                           const std::string& description_, bool hasValue_, const VersionNotes& notes,
                                           const std::string& value_, std::int32_t parameterId_,
                                           SessionContext* session_)
    : AbstractFlag(prefix, rest, successor_, caseSensitive_, description_, hasValue_, notes),
      session(session_),
      parameterId(parameterId_),
      value(internString(value_)) {}

// The constant goes in only after the word has matched. What is stored is `value`, so the short
// and the full spelling leave the same text in the session.
Operation* AbstractPropertyFlag::parse(const TokenIterator& begin, const TokenIterator& end) {
    if (begin == end) throw MandatoryParameterMissingException(*fullName);
    if (!matches(*begin)) throw UnexpectedTokenException(*begin, tokensLeft(begin, end));
    return parseAfterStore(session, parameterId, *value, *successor, begin + 1, end);
}

CompletionResult NoOpFlag::complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) {
    const bool exact = begin != end && matches(*begin);
    return completeWord(*fullName, caseSensitive, exact, *successor, begin, end, lastTokenEnded, false);
}

// ---- AbstractPlusMinusFlag --------------------------------------------------

AbstractPlusMinusFlag::AbstractPlusMinusFlag(const std::string& name_, const ParseNodeWeak& successor_,
                                             const std::string& description_, SessionContext* session_,
                                             const std::string& minusValue_, const std::string& plusValue_)
    : name(name_),
      description(description_),
      successor(successor_.lock()),
      minusValue(minusValue_),
      plusValue(plusValue_),
      session(session_) {}

// Accepts the same three forms that valueForToken maps, but answers with a bool, because
// completion reports a mismatch as a result and not as an exception. The two must stay in step;
// otherwise a form could complete but not parse, or the reverse.
bool AbstractPlusMinusFlag::isForm(const std::string& token) const {
    const std::size_t n = name.size();
    if (token.size() == n) return compare(token, name, n);
    if (token.size() == n + 1 && compare(token, name, n)) return token[n] == '-' || token[n] == '+';
    return false;
}

// For a field "name", both "name" and "name+" give plusValue and "name-" gives minusValue. "name*"
// has a fitting length but a wrong last character, so it reaches the throw, where `left` is used.
// The returned reference points to a member and holds as long as the node lives.
const std::string& AbstractPlusMinusFlag::valueForToken(const std::string& token, std::size_t left) const {
    const std::size_t n = name.size();
    if (token.size() == n && compare(token, name, n)) return plusValue;
    if (token.size() == n + 1 && compare(token, name, n)) {
        if (token[n] == '-') return minusValue;
        if (token[n] == '+') return plusValue;
    }
    throw UnexpectedTokenException(token, left);
}

Operation* AbstractPlusMinusFlag::parse(const TokenIterator& begin, const TokenIterator& end) {
    if (begin == end) throw MandatoryParameterMissingException(name + "[+|-]");
    // A mismatch throws here, before parseAfterStore is reached, so a wrong word leaves nothing to
    // undo.
    const std::string& value = valueForToken(*begin, tokensLeft(begin, end));
    return parseAfterStore(session, parameterId, value, *successor, begin + 1, end);
}

CompletionResult AbstractPlusMinusFlag::complete(const TokenIterator& begin, const TokenIterator& end,
                                                 bool lastTokenEnded) {
    const std::size_t left = tokensLeft(begin, end);
    if (left == 0) {
        CompletionResult r;
        r.candidates.push_back(name);
        return r;
    }
    // A finished word must be one of the full forms; a mere beginning of the name is no longer
    // enough. The successor then completes what follows.
    if (left > 1 || lastTokenEnded) {
        if (!isForm(*begin)) return CompletionResult::makeNoMatch();
        CompletionResult r = successor->complete(begin + 1, end, lastTokenEnded);
        if (left == 1) r.lastTokenConsumed = true;
        return r;
    }
    const std::string& token = *begin;
    CompletionResult r;
    // A partial name yields the bare name alone, and the signed forms come once the name is fully
    // typed. For "name", typing "na" offers "name", and typing "name" offers "name", "name-" and
    // "name+".
    if (token.size() < name.size() && compare(token, name, token.size())) {
        r.candidates.push_back(name);
        return r;
    }
    if (token.size() == name.size() && compare(token, name, name.size())) {
        r.candidates.push_back(name);
        r.candidates.push_back(name + "-");
        r.candidates.push_back(name + "+");
        return r;
    }
    return CompletionResult::makeNoMatch();
}

void AbstractPlusMinusFlag::printUsage(CliPrintStream& stream, bool stopAtSuccessor) {
    stream << " " << name << "[+|-]";
    if (!stopAtSuccessor) successor->printUsage(stream, false);
}

void AbstractPlusMinusFlag::printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) {
    const std::string pad = helpPad(indent, nested);
    if (heading) {
        stream.setIndent(pad);
        stream.setStyle(styleBright);
        stream << name << "[+|-]";
        stream.setStyle(styleDefault);
        stream << "\n";
        stream.setIndent(std::string());
    }
    printLine(stream, pad, description);
    stream << "\n";
    successor->printHelp(stream, indent, true, false);
}

rapidjson::Value AbstractPlusMinusFlag::getJson(JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type", "plusMinusFlag", allocator);
    object.AddMember("name", utils::jsonText(name + "[+|-]", allocator), allocator);
    if (!description.empty()) {
        object.AddMember("description", utils::jsonText(description, allocator), allocator);
    }
    object.AddMember("caseSensitive", false, allocator);
    // The sign is part of the same word and not a value in a word of its own, hence false here and
    // "[+|-]" inside the name.
    object.AddMember("hasValue", false, allocator);
    appendNext(object, *successor, allocator);
    return object;
}

// ---- AbstractEnumeratedValue ------------------------------------------------

AbstractEnumeratedValue::AbstractEnumeratedValue(const std::vector<Entry>& entries_, const ParseNodeWeak& successor_,
                                                 SessionContext* session_)
    : entries(entries_), successor(successor_.lock()), session(session_) {}

Operation* AbstractEnumeratedValue::parse(const TokenIterator& begin, const TokenIterator& end) {
    const std::size_t left = tokensLeft(begin, end);
    if (left == 0) {
        // One report per entry is merged into a single exception, so that the failure names each
        // word that could have stood here.
        CommandLineParsingException accumulator(0);
        for (const Entry& entry : entries) accumulator.merge(MandatoryParameterMissingException(*entry.word));
        throw accumulator;
    }
    const std::string& token = *begin;
    const Entry* chosen = nullptr;
    // An exact match goes before a caseless one, and the first one found is taken. With entries
    // "Asc" and "ASC", the token "ASC" picks the second, while "asc" equals both without regard to
    // case and is refused in the loop below.
    for (const Entry& entry : entries) {
        if (*entry.word == token) {
            chosen = &entry;
            break;
        }
    }
    if (chosen == nullptr) {
        for (const Entry& entry : entries) {
            if (::strcasecmp(entry.word->c_str(), token.c_str()) != 0) continue;
            // A word that matches two entries without regard to case is ambiguous.
            if (chosen != nullptr) throw UnexpectedTokenException(token, left);
            chosen = &entry;
        }
    }
    if (chosen == nullptr) throw UnexpectedTokenException(token, left);
    // Id and value come from the chosen entry, so entries of one list may write to different
    // parameters. The stored text is the entry's value, however the word was typed.
    return parseAfterStore(session, chosen->parameterId, *chosen->value, *successor, begin + 1, end);
}

CompletionResult AbstractEnumeratedValue::complete(const TokenIterator& begin, const TokenIterator& end,
                                                   bool lastTokenEnded) {
    const std::size_t left = tokensLeft(begin, end);
    CompletionResult r;
    if (left == 0) {
        for (const Entry& entry : entries) r.candidates.push_back(*entry.word);
        r.lastTokenConsumed = !entries.empty();
        return r;
    }
    const std::string& token = *begin;
    // Common ending for a recognised word: once it is finished the successor completes the rest,
    // and until then the listed spelling is proposed. consumedWhileTyping is true for an exact
    // match and false for a caseless one, where the proposed spelling differs from the typed text.
    auto takeWord = [&](const Entry& entry, bool consumedWhileTyping) {
        if (left > 1 || lastTokenEnded) {
            CompletionResult s = successor->complete(begin + 1, end, lastTokenEnded);
            if (left == 1) s.lastTokenConsumed = true;
            return s;
        }
        CompletionResult s;
        s.candidates.push_back(*entry.word);
        s.lastTokenConsumed = consumedWhileTyping;
        return s;
    };
    for (const Entry& entry : entries) {
        if (*entry.word == token) return takeWord(entry, true);
    }
    // Entries that equal the token but for case are collected before any is used: a single one
    // counts as the match, while several cannot be told apart and are offered together.
    std::vector<const Entry*> equal;
    for (const Entry& entry : entries) {
        if (::strcasecmp(entry.word->c_str(), token.c_str()) == 0) equal.push_back(&entry);
    }
    if (equal.size() == 1) return takeWord(*equal.front(), false);
    if (equal.size() > 1) {
        for (const Entry* entry : equal) r.candidates.push_back(*entry->word);
        return r;
    }
    for (const Entry& entry : entries) {
        if (std::strncmp(entry.word->c_str(), token.c_str(), token.size()) == 0) r.candidates.push_back(*entry.word);
    }
    // The caseless pass runs only when the exact one found nothing. With entries "Alpha" and
    // "alto", the token "al" offers just "alto", while "AL" offers both.
    if (r.candidates.empty()) {
        for (const Entry& entry : entries) {
            if (::strncasecmp(entry.word->c_str(), token.c_str(), token.size()) == 0) {
                r.candidates.push_back(*entry.word);
            }
        }
    }
    if (!r.candidates.empty()) return r;
    return CompletionResult::makeNoMatch();
}

void AbstractEnumeratedValue::printUsage(CliPrintStream& stream, bool stopAtSuccessor) {
    // One word needs no brackets, several are printed as " { a | b }", and an empty list prints
    // nothing of its own.
    if (entries.size() == 1) {
        stream << " " << *entries.front().word;
    } else if (entries.size() > 1) {
        stream << " { ";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i > 0) stream << " | ";
            stream << *entries[i].word;
        }
        stream << " }";
    }
    if (!stopAtSuccessor) successor->printUsage(stream, false);
}

void AbstractEnumeratedValue::printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool) {
    // The words have no help text themselves. The heading flag is passed on as received, so a
    // heading asked for here is printed by the successor, while nesting ends.
    successor->printHelp(stream, indent, heading, false);
}

rapidjson::Value AbstractEnumeratedValue::getJson(JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type", "choice", allocator);
    object.AddMember("helpHidden", true, allocator);
    rapidjson::Value oneOf(rapidjson::kArrayType);
    for (const Entry& entry : entries) {
        // A new object for each entry, because rapidjson's PushBack moves the value into the array
        // and leaves `word` null. AddMember does the same to `oneOf` below, so the array must be
        // filled before it is added.
        rapidjson::Value word(rapidjson::kObjectType);
        word.AddMember("type", "keyword", allocator);
        word.AddMember("name", utils::jsonText(*entry.word, allocator), allocator);
        word.AddMember("caseSensitive", false, allocator);
        writeVersionNotes(entry.versionNotes, word, allocator);
        oneOf.PushBack(word, allocator);
    }
    object.AddMember("oneOf", oneOf, allocator);
    appendNext(object, *successor, allocator);
    return object;
}

AbstractObfuscatedEnumeratedValue::AbstractObfuscatedEnumeratedValue(const std::vector<Entry>& entries_,
                                                                     const ParseNodeWeak& successor_,
                                                                     SessionContext* session_,
                                                                     const std::string& placeholder_)
    : AbstractEnumeratedValue(entries_, successor_, session_), placeholder(placeholder_) {}

void AbstractObfuscatedEnumeratedValue::printUsage(CliPrintStream& stream, bool stopAtSuccessor) {
    if (!entries.empty()) stream << " " << placeholder;
    if (!stopAtSuccessor) successor->printUsage(stream, false);
}

// The placeholder changes the usage text, not what the JSON tells: the base call still writes the
// full list of words under "oneOf", and the placeholder is added beside it as the name.
rapidjson::Value AbstractObfuscatedEnumeratedValue::getJson(JsonAllocator& allocator) {
    rapidjson::Value object = AbstractEnumeratedValue::getJson(allocator);
    object.AddMember("obfuscated", true, allocator);
    object.AddMember("name", utils::jsonText(placeholder, allocator), allocator);
    return object;
}

}  // namespace cli
