#include "rootHelpOperation.h"

#include "cliPrintStream.h"
#include "exceptions.h"
#include "messageCatalogue.h"
#include "parseNodesKeywords.h"
#include "sessionContext.h"

namespace cli {

namespace {

// -?, -h, -help and --help, matched only in full and with case.
std::vector<ParseNodePtr> helpFlags(const ParseNodePtr& terminal) {
    static const char* const prefixes[] = {"?", "h", "help", "-help"};
    std::vector<ParseNodePtr> flags;
    for (const char* prefix : prefixes) {
        flags.push_back(std::make_shared<NoOpFlag>(prefix, "", terminal, true, "", false, VersionNotes()));
    }
    return flags;
}

bool isHelpFlag(const std::string& token) {
    return token == "-?" || token == "-h" || token == "-help" || token == "--help";
}

// The help request of one action: its word followed by one help flag. The
// words before the action word (its identifier, as in "-id 1 delete -help")
// are what the action itself takes there and are not read. The action word
// given alone, without the words the action needs before it, names what is
// missing.
class ActionHelpRequest : public ParseNode {
public:
    ActionHelpRequest(const AbstractOperationPtr& operation_, const std::shared_ptr<AbstractKeyword>& keyword_)
        : operation(operation_), keyword(keyword_) {}

    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override {
        const std::size_t left = tokensLeft(begin, end);
        TokenIterator word = begin;
        while (word != end && !keyword->matches(*word)) ++word;
        if (word == end) throw CommandLineParsingException(left);  // no word of this action: nothing to add
        const TokenIterator rest = word + 1;
        if (rest != end && isHelpFlag(*rest)) return keyword->parse(word, end);
        if (rest == end && word == begin) {
            try {
                (void)operation->parse(end, end);
            } catch (const CommandLineParsingException& e) {
                // The action needs words before its own (an identifier):
                // they are what is missing.
                if (e.expected.count(*keyword->fullName) == 0 && !e.expected.empty()) throw e;
            }
        }
        throw CommandLineParsingException(left);
    }
    CompletionResult complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) override {
        return keyword->complete(begin, end, lastTokenEnded);
    }
    void printUsage(CliPrintStream& stream, bool stopAtSuccessor) override {
        keyword->printUsage(stream, stopAtSuccessor);
    }
    void printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) override {
        keyword->printHelp(stream, indent, heading, nested);
    }
    rapidjson::Value getJson(JsonAllocator& allocator) override { return keyword->getJson(allocator); }

private:
    static std::size_t tokensLeft(const TokenIterator& begin, const TokenIterator& end) {
        return static_cast<std::size_t>(end - begin);
    }

    AbstractOperationPtr operation;
    std::shared_ptr<AbstractKeyword> keyword;
};

}  // namespace

RootOperationHelp::RootOperationHelp(const std::vector<AbstractOperationPtr>& operations,
                                     const std::vector<std::string>& nestedNames, SessionContext* session,
                                     const std::vector<UnavailableAction>& unavailable)
    : AbstractChoice(std::vector<ParseNodePtr>(), NullParseNode::instance(), true) {
    ParseNodePtr listing = std::make_shared<RootOperationHelpTerminal>(session, operations, nestedNames, unavailable);
    for (const ParseNodePtr& flag : helpFlags(listing)) alternatives.push_back(flag);
    for (const AbstractOperationPtr& operation : operations) {
        ParseNodePtr terminal = std::make_shared<OperationHelpTerminal>(session, operation);
        ParseNodePtr choice = std::make_shared<AbstractChoice>(helpFlags(terminal), NullParseNode::instance(), true);
        auto keyword =
            std::make_shared<NoOpKeyword>(*operation->prefix, *operation->rest, choice, true, "", VersionNotes());
        alternatives.push_back(std::make_shared<ActionHelpRequest>(operation, keyword));
    }
}

void RootOperationHelp::RootOperationHelpOperation::execute() {
    // Names and descriptions come from the server's schema.
    const CliPrintStream::InvisibleShown shown(session->getOutputStream());
    const bool nested = !nestedNames.empty();
    if (nested) {
        session->getOutputStream() << catalogueText(msgNestedObjects);
        printInColumns(session->getOutputStream(), nestedNames.begin(), nestedNames.end());
    }
    if (operations.empty() && unavailable.empty()) return;
    if (nested) session->getOutputStream() << "\n";
    session->getOutputStream() << catalogueText(msgActions);
    session->getOutputStream().setIndent("  ");
    for (const AbstractOperationPtr& operation : operations) {
        CliPrintStream& out = session->getOutputStream();
        out.setStyle(styleGreen);
        out << "[" << *operation->fullName << "]\n";
        out.setStyle(styleDefault);
        out << session->getCommandName();
        operation->printUsage(out, false);
        out << "\n\n";
    }
    // What the schema gives but the object cannot have is told, not hidden.
    for (const UnavailableAction& action : unavailable) {
        CliPrintStream& out = session->getOutputStream();
        out.setStyle(styleYellow);
        out << "[" << action.name << "]\n";
        out.setStyle(styleDefault);
        out << "Not available: " << action.reason << ".\n\n";
    }
    session->getOutputStream().setIndent(std::string());
}

Operation* UnavailableActionRequest::parse(const TokenIterator& begin, const TokenIterator& end) {
    const std::size_t left = static_cast<std::size_t>(end - begin);
    for (TokenIterator word = begin; word != end; ++word) {
        const bool flagValue = word != begin && !(word - 1)->empty() && (*(word - 1))[0] == '-';
        if (flagValue || word->size() != refusal_.action.name.size() ||
            !equalPrefixCaseInsensitive(*word, refusal_.action.name, word->size()))
            continue;
        if (!available_) return getOperation();
        try {
            return available_->parse(begin, end);
        } catch (const CommandLineParsingException& e) {
            // Stopped before the word, the line asks for another part.
            if (e.tokensLeft >= static_cast<std::size_t>(end - word)) return getOperation();
        }
        // Failed past the word: the available part's own error is told.
        throw CommandLineParsingException(left);
    }
    throw CommandLineParsingException(left);
}

void UnavailableActionRequest::Refusal::execute() {
    throw ServerException("The action \"" + action.name + "\" of \"" + session->getCommandName() +
                          "\" is not available: " + action.reason + ".");
}

void RootOperationHelp::OperationHelpOperation::execute() {
    CliPrintStream& out = session->getOutputStream();
    const CliPrintStream::InvisibleShown shown(out);
    out << session->getCommandName();
    operation->printUsage(out, false);
    out << "\n";
    operation->printHelp(out, 0, true, false);
}

}  // namespace cli
