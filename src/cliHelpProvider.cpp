// The help command.
#include "cliHelpProvider.h"

#include <algorithm>

#include "cliPrintStream.h"
#include "httpConnectionData.h"
#include "messageCatalogue.h"
#include "parseNode.h"
#include "utilsUnicode.h"

namespace cli {

HelpProvider::HelpProvider(CliInputStream& in, CliPrintStream& out, CliPrintStream& err)
    : input(in), output(out), error(err) {
    if (output.isConsole()) {
        measure = [](const std::string& text) { return utils::displayWidth(text); };
    } else {
        measure = [](const std::string& text) { return utils::utf8Length(text.data(), text.size()); };
    }
    addTopic("all", allTopic);
}

HelpProvider::~HelpProvider() = default;

void HelpProvider::addTopic(const std::string& name, int kind) { topics[name] = kind; }

void HelpProvider::addSessionCommands(const std::vector<SessionCommand>& table) {
    sessionCommands = table;
    for (const SessionCommand& row : sessionCommands) addTopic(row.name, sessionCommand);
}

void HelpProvider::printListingLine(const std::string& name, std::size_t longest, const std::string& description) {
    output << "  ";
    output.setStyle(styleBright);
    output << name;
    output.setStyle(styleDefault);
    const std::size_t width = measure(name);
    output << std::string(longest > width ? longest - width : 0, ' ') << " - ";
    output.setIndent(std::string(longest + 5, ' '));
    output << description;
    output.setIndent(std::string());
}

void HelpProvider::loadTopics(const GlobalOptions& options, HttpConnectionData& connection, bool printOverview) {
    localHelp = std::make_shared<CliRootHelp>(options, connection);
    if (printOverview) {
        localHelp->printTopic(output, std::string());
        output.pending_ << "\n";
        output.hasPending_ = true;
    }
    for (const std::string& name : localHelp->topicNames()) addTopic(name, localTopic);
}

void HelpProvider::printHelp(std::vector<std::string>::const_iterator first,
                             std::vector<std::string>::const_iterator last) {
    const std::size_t count = static_cast<std::size_t>(last - first);
    if (count == 0) {
        bool printed = false;
        if (!sessionCommands.empty()) {
            output << catalogueText(msgSessionCommands);
            std::size_t longest = 0;
            for (const SessionCommand& row : sessionCommands) longest = std::max(longest, measure(row.name));
            for (const SessionCommand& row : sessionCommands) {
                printListingLine(row.name, longest, catalogueText(row.message));
                output << "\n";
            }
            output << "\n";
            printed = true;
        }
        if (printed) {
            StyledMessage(msgHelpUsageHint)
                .arg("help all")
                .arg(std::string("help ") + catalogueText(msgCommandOrCategoryPlaceholder))
                .print(output);
        }
        output.clearPending();
        return;
    }
    TopicMap::const_iterator found = topics.find(*first);
    if (found != topics.end() && count == 1) {
        if (found->second == localTopic && localHelp) {
            localHelp->printTopic(output, found->first);
            return;
        }
        if (found->second == sessionCommand) {
            // The word must name the command exactly: "EXIT" finds the topic
            // but no command of that form.
            for (const SessionCommand& row : sessionCommands) {
                if (row.name != *first) continue;
                output.setStyle(styleBright);
                output << row.name;
                output.setStyle(styleDefault);
                output << " - ";
                output.setIndent(std::string(measure(row.name) + 3, ' '));
                output << catalogueText(row.message);
                output.setIndent(std::string());
                output << "\n";
                return;
            }
        }
    }
    printUnknownTopic(first, last);
}

void HelpProvider::printUnknownTopic(std::vector<std::string>::const_iterator first,
                                     std::vector<std::string>::const_iterator last) {
    output.flush();
    std::string joined;
    for (auto word = first; word != last; ++word) {
        if (word != first) joined += " ";
        joined += *word;
    }
    error.setStyle(styleRed);
    error << Message(msgHelpTopicMissing).arg(joined).format();
    error.setStyle(styleDefault);
    error.flush();
}

std::vector<std::string> HelpProvider::complete(std::vector<std::string>::const_iterator first,
                                                std::vector<std::string>::const_iterator last,
                                                bool lastWordEnded) const {
    std::vector<std::string> candidates;
    const std::size_t count = static_cast<std::size_t>(last - first);
    if (count == 0) {
        for (const auto& topic : topics) candidates.push_back(lastWordEnded ? topic.first : " " + topic.first);
        return candidates;
    }
    if (count == 1 && !lastWordEnded) {
        for (const auto& topic : topics) {
            if (startsWithIgnoreCase(topic.first, *first)) candidates.push_back(topic.first);
        }
        if (candidates.size() == 1) candidates.front() += " ";
        return candidates;
    }
    // The actions of a command topic come from the command tree, which only
    // the interactive session has.
    return candidates;
}

}  // namespace cli
