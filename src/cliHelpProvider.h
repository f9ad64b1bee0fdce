// The help command: a map of every help topic known to the run and the
// printing and completion of help for the words after "help".
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cliGlobalOptions.h"
#include "cliHelpTopics.h"
#include "parseNode.h"

namespace cli {

class CliInputStream;
class CliPrintStream;
class CliObject;
class HttpConnectionData;
class Model;

class HelpProvider {
public:
    // Topic kinds. An object whose commands the model left out with a path
    // is a left-out topic, which says so.
    enum Kind {
        sessionCommand = 0,
        allTopic = 1,
        categoryTopic = 2,
        localTopic = 3,
        commandTopic = 4,
        leftOutTopic = 5
    };

    struct CaseInsensitiveLess {
        bool operator()(const std::string& a, const std::string& b) const { return lessCaseInsensitive(a, b); }
    };
    using TopicMap = std::map<std::string, int, CaseInsensitiveLess>;

    // One row of the interactive session's command table as help reads it:
    // the command word and the catalogue number of its description.
    struct SessionCommand {
        std::string name;
        MessageId message;
    };

    HelpProvider(CliInputStream& input, CliPrintStream& output, CliPrintStream& error);
    ~HelpProvider();
    HelpProvider(const HelpProvider&) = delete;
    HelpProvider& operator=(const HelpProvider&) = delete;

    // Creates the local help registry; with printOverview the overview is
    // printed at once and a newline is held back as pending text.
    void loadTopics(const GlobalOptions& options, HttpConnectionData& connection, bool printOverview);

    // Enters a name with its kind (replacing an earlier kind).
    void addTopic(const std::string& name, int kind);

    // The session's commands, in the order of its table; each name is entered
    // as a session-command topic.
    void addSessionCommands(const std::vector<SessionCommand>& table);

    // Enters the path of this object and of every object below it that has
    // commands as a command topic, and of one whose commands are left out as
    // a left-out topic.
    void collectTopics(const CliObject& object);
    // Enters the key of every category of the model as a category topic.
    void addCategories();

    void printHelp(std::vector<std::string>::const_iterator first, std::vector<std::string>::const_iterator last);
    std::vector<std::string> complete(std::vector<std::string>::const_iterator first,
                                      std::vector<std::string>::const_iterator last, bool lastWordEnded) const;

    // Set by the owner once the server's model and command tree exist.
    Model* model = nullptr;
    CliObject* rootObject = nullptr;

    CliInputStream& input;
    CliPrintStream& output;
    CliPrintStream& error;

    TopicMap topics;
    std::function<std::size_t(const std::string&)> measure;
    std::shared_ptr<CliRootHelp> localHelp;

    // The session command view; empty until addSessionCommands.
    std::vector<SessionCommand> sessionCommands;
    // Of each left-out topic, the paths left out that took its commands.
    std::map<std::string, std::vector<std::string>, CaseInsensitiveLess> leftOutPaths;
    // Set once a topic that does not exist was reported.
    bool topicMissing = false;

private:
    // "  name - description": the names padded to the longest, the description
    // wrapped under its own column.
    void printListingLine(const std::string& name, std::size_t longest, const std::string& description);
    void printCategoryListing();
    void printAll();
    void printCategory(const std::string& key);
    // Runs the object's grammar with the words and "-h"; failures are traced.
    void printCommandHelp(const std::string& topic, std::vector<std::string>::const_iterator first,
                          std::vector<std::string>::const_iterator last);
    // Says that the object's commands are left out, and with which paths.
    void printLeftOut(const std::string& topic);
    void printUnknownTopic(std::vector<std::string>::const_iterator first,
                           std::vector<std::string>::const_iterator last);
};

}  // namespace cli
