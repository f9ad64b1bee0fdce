// The help command.
#include "cliHelpProvider.h"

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
        // Session commands and the model's categories are listed by their
        // owners' views; without them there is nothing more to show here.
        output.clearPending();
        return;
    }
    TopicMap::const_iterator found = topics.find(*first);
    if (found != topics.end() && found->second == localTopic && count == 1 && localHelp) {
        localHelp->printTopic(output, found->first);
        return;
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
    error << Message(171).arg(joined).format();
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
