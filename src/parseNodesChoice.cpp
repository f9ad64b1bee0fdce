/*
 * Matches a command line by trying sub-paths in order and going back when one fails. The node
 * hands the same range of words to one path after another, returns the first operation that comes
 * back and otherwise throws the merged failures. Members of an argument set lead through CycleBack
 * into the set again, which lets them come in any order; the reentered flag and the members' use
 * counts carry the state between rounds. Both live in the nodes, so parses and completions over
 * one grammar must not overlap. Usage, help and JSON walk the same nodes but stop at CycleBack and
 * BreakUsageAndHelp.
 */
#include "parseNodesChoice.h"

#include <stdexcept>

#include "cliPrintStream.h"
#include "messageCatalogue.h"
#include "utils.h"

namespace cli {

namespace {

std::size_t tokensLeft(const TokenIterator& begin, const TokenIterator& end) {
    return static_cast<std::size_t>(end - begin);
}

}  // namespace

// ---- AbstractChoice ---------------------------------------------------------

AbstractChoice::AbstractChoice(const std::vector<ParseNodePtr>& alternatives_, const ParseNodeWeak& successor_,
                               bool helpHidden_)
    : alternatives(alternatives_), successor(successor_.lock()), helpHidden(helpHidden_) {}

Operation* AbstractChoice::parse(const TokenIterator& begin, const TokenIterator& end) {
    const std::size_t left = tokensLeft(begin, end);
    CommandLineParsingException accumulator(left);
    bool allOptional = true;
    for (const ParseNodePtr& alternative : alternatives) {
        const bool optional = alternative->isOptional();
        allOptional = allOptional && optional;
        // With no words left an optional alternative is passed over, but it has already counted
        // for allOptional, which decides below whether the successor may be tried.
        if (left == 0 && optional) continue;
        try {
            return alternative->parse(begin, end);
        } catch (const CommandLineParsingException& e) {
            accumulator.merge(e);
        }
    }
    // One mandatory alternative is enough to close this way; an empty list of alternatives leaves
    // it open.
    if (allOptional) {
        try {
            return successor->parse(begin, end);
        } catch (const CommandLineParsingException& e) {
            accumulator.merge(e);
        }
    }
    throw accumulator;
}

CompletionResult AbstractChoice::complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) {
    CompletionResult result;
    for (const ParseNodePtr& alternative : alternatives) {
        result.merge(alternative->complete(begin, end, lastTokenEnded));
    }
    // One alternative may have set lastTokenConsumed, but with two candidates the word is still
    // undecided. The same word from two alternatives counts as two.
    if (result.candidates.size() >= 2) result.lastTokenConsumed = false;
    return result;
}

// Elements bring their own leading blank, so alternatives a and b give " { a | b }"; a single one
// gets no braces.
void AbstractChoice::printUsage(CliPrintStream& stream, bool stopAtSuccessor) {
    if (alternatives.size() == 1) {
        alternatives.front()->printUsage(stream, false);
    } else if (alternatives.size() > 1) {
        stream << " {";
        for (std::size_t i = 0; i < alternatives.size(); ++i) {
            if (i > 0) stream << " |";
            alternatives[i]->printUsage(stream, false);
        }
        stream << " }";
    }
    if (!stopAtSuccessor) successor->printUsage(stream, false);
}

// The qualified call skips virtual dispatch: an override of printUsage that calls
// printHeadingUsage could otherwise come back here without end.
void AbstractChoice::printHeadingUsage(CliPrintStream& stream) { AbstractChoice::printUsage(stream, true); }

void AbstractChoice::printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) {
    if (!helpHidden) {
        if (alternatives.size() >= 2) {
            if (heading) {
                stream.setIndent(helpPad(indent, nested));
                stream.setStyle(styleGreen);
                stream << catalogueText(msgChoiceMark);
                stream.setStyle(styleBright);
                printHeadingUsage(stream);
                stream.setStyle(styleDefault);
                stream.setIndent(std::string());
                stream << "\n";
            }
            for (const ParseNodePtr& alternative : alternatives) {
                // A nested call comes with an indent to which an optional part has already added
                // 3: called from indent 2 it holds 5, and the alternatives stay at 5 instead of
                // moving to 8.
                alternative->printHelp(stream, nested ? indent : indent + 3, true, false);
            }
        } else if (alternatives.size() == 1) {
            alternatives.front()->printHelp(stream, indent, heading, nested);
        }
    }
    successor->printHelp(stream, indent, false, false);
}

rapidjson::Value AbstractChoice::getJson(JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type", "choice", allocator);
    object.AddMember("helpHidden", helpHidden, allocator);
    rapidjson::Value oneOf(rapidjson::kArrayType);
    for (const ParseNodePtr& alternative : alternatives) oneOf.PushBack(alternative->getJson(allocator), allocator);
    object.AddMember("oneOf", oneOf, allocator);
    appendNext(object, *successor, allocator);
    return object;
}

ObfuscatedChoice::ObfuscatedChoice(const std::vector<ParseNodePtr>& alternatives_, const ParseNodeWeak& successor_,
                                   bool helpHidden_, const std::string& placeholder_)
    : AbstractChoice(alternatives_, successor_, helpHidden_), placeholder(placeholder_) {}

// Goes through printHeadingUsage so that usage and help heading show the same placeholder; the
// inherited printHelp still lists the alternatives unless helpHidden is set.
void ObfuscatedChoice::printUsage(CliPrintStream& stream, bool stopAtSuccessor) {
    printHeadingUsage(stream);
    if (!stopAtSuccessor) successor->printUsage(stream, false);
}

void ObfuscatedChoice::printHeadingUsage(CliPrintStream& stream) {
    if (!alternatives.empty()) stream << " " << placeholder;
}

rapidjson::Value ObfuscatedChoice::getJson(JsonAllocator& allocator) {
    rapidjson::Value object = AbstractChoice::getJson(allocator);
    object.AddMember("obfuscated", true, allocator);
    object.AddMember("name", utils::jsonText(placeholder, allocator), allocator);
    return object;
}

// ---- AbstractArgSet ---------------------------------------------------------

AbstractArgSet::AbstractArgSet(const std::vector<MaybeParseNodePtr>& members_, const ParseNodeWeak& successor_)
    : members(members_), successor(successor_.lock()) {}

Operation* AbstractArgSet::parse(const TokenIterator& begin, const TokenIterator& end) {
    // Only a fresh entry clears the counts. On re-entry through CycleBack they tell which members
    // the words so far have used, and clearing them would let each match again.
    if (!reentered) {
        for (const MaybeParseNodePtr& member : members) member->useCount = 0;
    }
    const std::size_t left = tokensLeft(begin, end);
    CommandLineParsingException accumulator(left);
    // With an optional -a and a mandatory -b, the line "-b -a" runs so: -a fails on "-b" and gets
    // its count back, -b matches and re-enters with one word left, -a matches and re-enters with
    // none, and the successor is asked since both counts are 1.
    for (const MaybeParseNodePtr& member : members) {
        if (!member->isOptional() || (member->useCount != 0 && !member->repeatable)) continue;
        // The flag is meant for this one entry; cleared before any descent, it cannot make a later
        // fresh entry keep old counts.
        reentered = false;
        try {
            return member->parse(begin, end);
        } catch (const CommandLineParsingException& e) {
            accumulator.merge(e);
        }
    }
    // Optional words are never reported as missing mandatory keywords.
    if (accumulator.tokensLeft == left) accumulator.expected.clear();
    bool tried = false;
    for (const MaybeParseNodePtr& member : members) {
        if (member->isOptional()) continue;
        // An unused mandatory member is tried even with no words left, so that it can report
        // itself as missing. A repeatable one already used is asked again only while words remain;
        // at the end of the line it has been met.
        if (member->useCount != 0 && !(member->repeatable && left > 0)) continue;
        reentered = false;
        tried = true;
        try {
            return member->parse(begin, end);
        } catch (const CommandLineParsingException& e) {
            accumulator.merge(e);
        }
    }
    // A mandatory member that was tried and left something to report keeps the successor from
    // being asked, so a required part cannot be stepped over.
    if (tried && !accumulator.empty) throw accumulator;
    reentered = false;
    try {
        return successor->parse(begin, end);
    } catch (const CommandLineParsingException& e) {
        accumulator.merge(e);
    }
    throw accumulator;
}

CompletionResult AbstractArgSet::complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) {
    if (!reentered) {
        for (const MaybeParseNodePtr& member : members) member->useCount = 0;
    }
    // Whether a mandatory member may still come, as the set stands on entry.
    bool mandatoryPending = false;
    // Worked out before the loop below, because a member that matches there keeps its raised count
    // and might no longer look pending.
    for (const MaybeParseNodePtr& member : members) {
        if (!member->isOptional() && (member->useCount == 0 || member->repeatable)) mandatoryPending = true;
    }
    CompletionResult result;
    for (const MaybeParseNodePtr& member : members) {
        if (member->useCount != 0 && !member->repeatable) continue;
        reentered = false;
        result.merge(member->complete(begin, end, lastTokenEnded));
    }
    reentered = false;
    if (mandatoryPending) return result;
    result.merge(successor->complete(begin, end, lastTokenEnded));
    return result;
}

void AbstractArgSet::printUsage(CliPrintStream& stream, bool stopAtSuccessor) {
    for (const MaybeParseNodePtr& member : members) member->printUsage(stream, false);
    if (!stopAtSuccessor) successor->printUsage(stream, false);
}

void AbstractArgSet::printHelp(CliPrintStream& stream, unsigned indent, bool, bool) {
    for (const MaybeParseNodePtr& member : members) member->printHelp(stream, indent, true, false);
    successor->printHelp(stream, indent, false, false);
}

rapidjson::Value AbstractArgSet::getJson(JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type", "argset", allocator);
    rapidjson::Value list(rapidjson::kArrayType);
    for (const MaybeParseNodePtr& member : members) list.PushBack(member->getJson(allocator), allocator);
    object.AddMember("members", list, allocator);
    appendNext(object, *successor, allocator);
    return object;
}

// ---- optional parts ---------------------------------------------------------

AbstractBaseOptional::AbstractBaseOptional(const ParseNodeWeak& inner_, const ParseNodeWeak& successor_)
    : inner(inner_.lock()), successor(successor_.lock()) {}

bool AbstractBaseOptional::isOptional() const { return true; }

void AbstractBaseOptional::printUsage(CliPrintStream& stream, bool stopAtSuccessor) {
    stream << " [";
    inner->printUsage(stream, false);
    stream << " ]";
    if (!stopAtSuccessor) successor->printUsage(stream, false);
}

void AbstractBaseOptional::printHelp(CliPrintStream& stream, unsigned indent, bool, bool nested) {
    stream.setIndent(helpPad(indent, nested));
    stream.setStyle(styleYellow);
    stream << catalogueText(msgOptionalMark);
    stream.setStyle(styleBright);
    inner->printUsage(stream, false);
    stream.setStyle(styleDefault);
    stream << "\n";
    stream.setIndent(std::string());
    // The line just printed serves as the inner part's heading, hence false. From indent 2 the
    // inner part gets 5, and nested lets helpPad bring a line of its own back to 2.
    inner->printHelp(stream, nested ? indent : indent + 3, false, true);
    successor->printHelp(stream, indent, false, false);
}

rapidjson::Value AbstractBaseOptional::getJson(JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type", "optional", allocator);
    object.AddMember("node", inner->getJson(allocator), allocator);
    appendNext(object, *successor, allocator);
    return object;
}

Operation* AbstractOptional::parse(const TokenIterator& begin, const TokenIterator& end) {
    CommandLineParsingException kept(0);
    try {
        return inner->parse(begin, end);
    } catch (const CommandLineParsingException& e) {
        // With one word left, a part that fails with 1 left was never begun and loses its expected
        // words, while "-x" with its value missing fails at 0 and keeps them for the message.
        kept = e;
        // A part that was not begun at all asks for nothing.
        if (kept.tokensLeft == tokensLeft(begin, end)) kept.expected.clear();
    }
    try {
        return successor->parse(begin, end);
    } catch (const CommandLineParsingException& e) {
        kept.merge(e);
    }
    throw kept;
}

CompletionResult AbstractOptional::complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) {
    CompletionResult result = inner->complete(begin, end, lastTokenEnded);
    // Returned as it is, since merge ignores a no-match: a mismatch of the successor would then
    // look like a match without candidates.
    if (result.noMatch) return successor->complete(begin, end, lastTokenEnded);
    result.merge(successor->complete(begin, end, lastTokenEnded));
    return result;
}

Operation* AbstractArgSetOptional::parse(const TokenIterator& begin, const TokenIterator& end) {
    // The successor is not tried here: the failure has to reach MaybeParseNode, which takes the
    // count back before the set goes on to its other members.
    return inner->parse(begin, end);
}

CompletionResult AbstractArgSetOptional::complete(const TokenIterator& begin, const TokenIterator& end,
                                                  bool lastTokenEnded) {
    return inner->complete(begin, end, lastTokenEnded);
}

// ---- BreakUsageAndHelp, CycleBack -------------------------------------------

BreakUsageAndHelp::BreakUsageAndHelp(const ParseNodeWeak& next_) : next(next_.lock()) {}

Operation* BreakUsageAndHelp::parse(const TokenIterator& begin, const TokenIterator& end) {
    return next->parse(begin, end);
}

CompletionResult BreakUsageAndHelp::complete(const TokenIterator& begin, const TokenIterator& end,
                                             bool lastTokenEnded) {
    return next->complete(begin, end, lastTokenEnded);
}

// Silent because the node that owns the sub-path, such as a choice, prints its successor itself;
// printing here too would show it twice.
void BreakUsageAndHelp::printUsage(CliPrintStream&, bool) {}

void BreakUsageAndHelp::printHelp(CliPrintStream&, unsigned, bool, bool) {}

rapidjson::Value BreakUsageAndHelp::getJson(JsonAllocator&) { return rapidjson::Value(rapidjson::kNullType); }

namespace {

std::shared_ptr<AbstractArgSet> lockSet(const std::weak_ptr<AbstractArgSet>& target) {
    std::shared_ptr<AbstractArgSet> set = target.lock();
    // The reference is weak because the set owns its members and, through them, this node; a
    // strong one would form a ring that is never freed. The target must therefore be assigned once
    // the set exists. As a logic_error this is not taken for a mismatch.
    if (!set) throw std::logic_error("CycleBack without its argument set");
    return set;
}

}  // namespace

Operation* CycleBack::parse(const TokenIterator& begin, const TokenIterator& end) {
    std::shared_ptr<AbstractArgSet> set = lockSet(target);
    // Has to be set before the call, or the set would take this round for a new line and forget
    // the members used.
    set->reentered = true;
    return set->parse(begin, end);
}

CompletionResult CycleBack::complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) {
    std::shared_ptr<AbstractArgSet> set = lockSet(target);
    set->reentered = true;
    return set->complete(begin, end, lastTokenEnded);
}

// Following the back edge here would walk the set's members without end; help and JSON stop for
// the same reason.
void CycleBack::printUsage(CliPrintStream&, bool) {}

void CycleBack::printHelp(CliPrintStream&, unsigned, bool, bool) {}

rapidjson::Value CycleBack::getJson(JsonAllocator&) { return rapidjson::Value(rapidjson::kNullType); }

}  // namespace cli
