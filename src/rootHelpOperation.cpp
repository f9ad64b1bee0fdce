#include "rootHelpOperation.h"

#include "cliPrintStream.h"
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

}  // namespace

RootOperationHelp::RootOperationHelp(const std::vector<AbstractOperationPtr>& operations,
                                     const std::vector<std::string>& nestedNames, SessionContext* session)
    : AbstractChoice(std::vector<ParseNodePtr>(), NullParseNode::instance(), true) {
    ParseNodePtr listing = std::make_shared<RootOperationHelpTerminal>(session, operations, nestedNames);
    for (const ParseNodePtr& flag : helpFlags(listing)) alternatives.push_back(flag);
    for (const AbstractOperationPtr& operation : operations) {
        ParseNodePtr terminal = std::make_shared<OperationHelpTerminal>(session, operation);
        ParseNodePtr choice = std::make_shared<AbstractChoice>(helpFlags(terminal), NullParseNode::instance(), true);
        alternatives.push_back(
            std::make_shared<NoOpKeyword>(*operation->prefix, *operation->rest, choice, true, "", VersionNotes()));
    }
}

void RootOperationHelp::RootOperationHelpOperation::execute() {
    const bool nested = !nestedNames.empty();
    if (nested) {
        session->getOutputStream() << catalogueText(msgNestedObjects);
        printInColumns(session->getOutputStream(), nestedNames.begin(), nestedNames.end());
    }
    if (operations.empty()) return;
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
    session->getOutputStream().setIndent(std::string());
}

void RootOperationHelp::OperationHelpOperation::execute() {
    CliPrintStream& out = session->getOutputStream();
    out << session->getCommandName();
    operation->printUsage(out, false);
    out << "\n";
    operation->printHelp(out, 0, true, false);
}

}  // namespace cli
