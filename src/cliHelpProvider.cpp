// The help command.
#include "cliHelpProvider.h"

#include <algorithm>

#include "cliObject.h"
#include "cliPrintStream.h"
#include "exceptions.h"
#include "httpConnectionData.h"
#include "messageCatalogue.h"
#include "model.h"
#include "parseNode.h"
#include "parseNodesKeywords.h"
#include "utilsTracing.h"
#include "utilsUnicode.h"

namespace cli {

// Answers help requests and completes their words from one map of topic names. The add methods,
// collectTopics and loadTopics register names with a kind, and must run before a request that is
// to find those names; a name registered twice keeps the later kind. printHelp looks the first
// word up and picks a printer by its kind, while complete offers names from the same map. The
// content comes from rootObject, model, localHelp and the stored session commands, and a topic
// whose source is not set is reported as unknown.
HelpProvider::HelpProvider(CliInputStream& in, CliPrintStream& out, CliPrintStream& err)
    : input(in), output(out), error(err) {
    // A console needs the columns a text occupies on screen, other output the number of UTF-8
    // characters. The padding and indents below are computed with this one function, so they stay
    // consistent with each other.
    if (output.isConsole()) {
        measure = [](const std::string& text) { return utils::displayWidth(text); };
    } else {
        measure = [](const std::string& text) { return utils::utf8Length(text.data(), text.size()); };
    }
    addTopic("all", allTopic);
}

HelpProvider::~HelpProvider() = default;

void HelpProvider::addTopic(const std::string& name, int kind) { topics[name] = kind; }

// The rows are copied because printHelp needs their messages later; the topic map holds only name
// and kind. A second call replaces the rows but leaves the earlier names in the topic map.
void HelpProvider::addSessionCommands(const std::vector<SessionCommand>& table) {
    sessionCommands = table;
    for (const SessionCommand& row : sessionCommands) addTopic(row.name, sessionCommand);
}

// Walks the object tree depth first. An object with left-out paths becomes a leftOutTopic even if
// it also has commands, and its paths are kept for printLeftOut. An object with an empty path gets
// no topic, but its children are still visited.
void HelpProvider::collectTopics(const CliObject& object) {
    if (!object.path_.empty() && !object.leftOutPaths().empty()) {
        addTopic(object.path_, leftOutTopic);
        leftOutPaths[object.path_] = object.leftOutPaths();
    } else if ((object.hasCommands() || object.hasUnavailable()) && !object.path_.empty()) {
        addTopic(object.path_, commandTopic);
    }
    for (const auto& child : object.children_) collectTopics(*child.second);
}

// Does nothing until a model is set. A category named like a topic already registered takes over
// that topic's kind, so the order of this call and collectTopics matters.
void HelpProvider::addCategories() {
    if (model == nullptr) return;
    for (const auto& category : model->categories()) addTopic(category.first, categoryTopic);
}

namespace {

// Ends a text with a newline unless it has one.
void endLine(CliPrintStream& output, const std::string& description) {
    if (description.empty() || description.back() != '\n') output << "\n";
}

// Categories group the objects their tags name; a schema whose tags name no
// object (plain words) leaves none, which is said instead of an empty list,
// and so does one whose every path was left out, which the note names.
void printNoCategories(CliPrintStream& output, const Model& model) {
    const std::size_t paths = model.pathNames().size();
    output.setStyle(styleYellow);
    // Without the test for zero, a schema with no paths at all would satisfy 0 == 0 and be
    // reported as having had every path left out.
    if (paths != 0 && model.brokenPaths().size() == paths) {
        output << "Every path of the system's REST schema was left out: there are no commands to list.";
    } else {
        output << "The system's REST schema names no object in its tags: there are no categories of commands to "
                  "list. \"help <object>\" shows the commands of one object.";
    }
    output.setStyle(styleDefault);
    output << "\n";
}

}  // namespace

// Needs a model; printHelp checks that before calling. The first loop finds the widest name so
// that the second can line up the descriptions.
void HelpProvider::printCategoryListing() {
    output << catalogueText(msgCategoryListHeader);
    if (model->categories().size() == 0) printNoCategories(output, *model);
    std::size_t longest = 0;
    for (const auto& category : model->categories()) longest = std::max(longest, measure(category.first));
    for (const auto& category : model->categories()) {
        printListingLine(category.first, longest, category.second.description);
        endLine(output, category.second.description);
    }
    output << "\n";
}

void HelpProvider::printAll() {
    if (model->categories().size() == 0) {
        printNoCategories(output, *model);
        return;
    }
    bool first = true;
    for (const auto& category : model->categories()) {
        if (!first) {
            // The blank line between two categories is put in pending_ instead of being written
            // directly; the clearPending() call after the loop deals with whatever is still held
            // there.
            output.pending_ << "\n";
            output.hasPending_ = true;
        }
        first = false;
        output.setStyle(styleBright);
        output << category.first;
        output.setStyle(styleDefault);
        output << " - ";
        // The 3 is the width of " - ". A category name 8 columns wide gives an indent of 11, which
        // places continuation lines under the start of the description.
        output.setIndent(std::string(measure(category.first) + 3, ' '));
        output << category.second.description;
        output.setIndent(std::string());
        endLine(output, category.second.description);
        const std::vector<std::string> names(category.second.tags.begin(), category.second.tags.end());
        printInColumns(output, names.begin(), names.end());
    }
    output.clearPending();
}

void HelpProvider::printCategory(const std::string& key) {
    const Model::Category* category = model->categories().find(key);
    if (category == nullptr) return;
    std::size_t longest = 0;
    for (const std::string& name : category->tags) {
        // Must skip the same names as the printing loop below: a tag without a description in the
        // model is not printed and must not widen the column. It also ensures that longest is at
        // least the width of each printed name, so the unsigned subtraction there cannot wrap.
        if (model->tags().count(name) != 0) longest = std::max(longest, measure(name));
    }
    for (const std::string& name : category->tags) {
        auto tag = model->tags().find(name);
        if (tag == model->tags().end()) continue;
        output.setStyle(styleBright);
        output << name;
        output.setStyle(styleDefault);
        output << std::string(longest - measure(name), ' ') << " - ";
        output.setIndent(std::string(longest + 3, ' '));
        output << tag->second;
        output.setIndent(std::string());
        endLine(output, tag->second);
    }
}

// Gets the help by running the object's own command line with "-h" at the end: "help /volume show"
// becomes "volume", "show", "-h". The typed first word is replaced by `topic`, the registered
// name, so `first` must not equal `last`.
void HelpProvider::printCommandHelp(const std::string& topic, std::vector<std::string>::const_iterator first,
                                    std::vector<std::string>::const_iterator last) {
    std::vector<std::string> words{topic};
    for (auto word = first + 1; word != last; ++word) words.push_back(*word);
    words.push_back("-h");
    try {
        rootObject->runCommand(input, output, error, words);
    } catch (const ServerException& e) {
        // An action the object cannot offer: its help is why.
        CLI_TRACE_ERROR(std::string("Object help request failed with: ") + e.what());
        // The text of this exception is shown to the user as the answer; the handler below writes
        // to the trace only.
        output << ServerText(e.what()) << "\n";
    } catch (const std::exception& e) {
        CLI_TRACE_ERROR(std::string("Object help request failed with: ") + e.what());
    }
}

// Leaves the end of the line to the caller, since a description may already end with a newline:
// printCategoryListing uses endLine, while printHelp writes the newline itself.
void HelpProvider::printListingLine(const std::string& name, std::size_t longest, const std::string& description) {
    output << "  ";
    output.setStyle(styleBright);
    output << name;
    output.setStyle(styleDefault);
    const std::size_t width = measure(name);
    // The comparison keeps the unsigned difference from wrapping if a name is wider than
    // `longest`. With longest 8 and a name of 5 columns, 3 blanks are added.
    output << std::string(longest > width ? longest - width : 0, ' ') << " - ";
    // The 5 is the two leading blanks plus the three columns of " - ", so with longest 8 wrapped
    // text starts after 13 columns.
    output.setIndent(std::string(longest + 5, ' '));
    output << description;
    output.setIndent(std::string());
}

// Creates localHelp, without which printHelp cannot show a localTopic. The overview is the topic
// with the empty name; the blank line after it waits in pending_ so that it can separate the
// overview from a listing that follows.
void HelpProvider::loadTopics(const GlobalOptions& options, HttpConnectionData& connection, bool printOverview) {
    localHelp = std::make_shared<CliRootHelp>(options, connection);
    if (printOverview) {
        localHelp->printTopic(output, std::string());
        output.pending_ << "\n";
        output.hasPending_ = true;
    }
    for (const std::string& name : localHelp->topicNames()) addTopic(name, localTopic);
}

// Without words it lists what is available; otherwise the first word selects the topic. The tests
// run from object topics to model topics to local and session ones, and a request that none of
// them accepts falls through to printUnknownTopic.
void HelpProvider::printHelp(std::vector<std::string>::const_iterator first,
                             std::vector<std::string>::const_iterator last) {
    // Names and descriptions come from the server's schema.
    const CliPrintStream::InvisibleShown shown(output);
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
        if (model != nullptr) {
            printCategoryListing();
            printed = true;
        }
        // The usage hint is printed only below a listing; with neither session commands nor a
        // model there is nothing it could refer to.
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
    // This is 1 for "/volume" and 0 for "volume". A word that is empty or made only of slashes
    // gives npos and gets no second lookup.
    const std::string::size_type pathStart = first->find_first_not_of('/');
    if (found == topics.end() && pathStart != 0 && pathStart != std::string::npos) {
        // "help all" lists objects by their paths ("/volume"): the path names
        // the object as its word does.
        const TopicMap::const_iterator object = topics.find(first->substr(pathStart));
        // Only object topics may be reached through a path, so "/all" does not turn into the
        // listing of "all".
        if (object != topics.end() && (object->second == commandTopic || object->second == leftOutTopic))
            found = object;
    }
    // The second word may name an action of the object. Three or more words, or a missing root
    // object, match none of the later tests either and end as an unknown topic.
    if (found != topics.end() && found->second == commandTopic && count <= 2 && rootObject != nullptr) {
        printCommandHelp(found->first, first, last);
        return;
    }
    if (found != topics.end() && found->second == leftOutTopic && count <= 2) {
        printLeftOut(found->first);
        return;
    }
    // "all" is registered by the constructor, before any model is known, so without a model "help
    // all" ends in printUnknownTopic.
    if (found != topics.end() && count == 1 && model != nullptr) {
        if (found->second == allTopic) {
            printAll();
            return;
        }
        if (found->second == categoryTopic && model->categories().find(found->first) != nullptr) {
            printCategory(found->first);
            return;
        }
    }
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

void HelpProvider::printLeftOut(const std::string& topic) {
    // collectTopics stores this entry together with the leftOutTopic kind, so the list is not
    // empty for a topic found that way. Two paths "/a" and "/b" are joined as "/a, /b" and select
    // the plural message.
    const std::vector<std::string>& paths = leftOutPaths[topic];
    std::string listed;
    for (const std::string& path : paths) listed += (listed.empty() ? "" : ", ") + path;
    output.setStyle(styleYellow);
    output << Message(paths.size() == 1 ? msgObjectHelpLeftOut : msgObjectHelpLeftOutPaths)
                  .arg(topic)
                  .arg(listed)
                  .format();
    output.setStyle(styleDefault);
    output << "\n";
}

void HelpProvider::printUnknownTopic(std::vector<std::string>::const_iterator first,
                                     std::vector<std::string>::const_iterator last) {
    // Records the failure in the object's state, as printHelp returns nothing. Output is flushed
    // before the error is written so that earlier text comes first when both streams end in the
    // same place.
    topicMissing = true;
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

// `lastWordEnded` tells whether a blank follows the last word, and so whether that word is still
// being completed or the next one is starting. An empty result means there is nothing to offer.
std::vector<std::string> HelpProvider::complete(std::vector<std::string>::const_iterator first,
                                                std::vector<std::string>::const_iterator last,
                                                bool lastWordEnded) const {
    std::vector<std::string> candidates;
    const std::size_t count = static_cast<std::size_t>(last - first);
    if (count == 0) {
        // Without a blank after the preceding word, the candidate brings its own, or the topic
        // would be glued to it.
        for (const auto& topic : topics) candidates.push_back(lastWordEnded ? topic.first : " " + topic.first);
        return candidates;
    }
    if (count == 1 && !lastWordEnded) {
        for (const auto& topic : topics) {
            if (startsWithIgnoreCase(topic.first, *first)) candidates.push_back(topic.first);
        }
        // A single match is final, so the added blank lets the user go straight on to the next
        // word.
        if (candidates.size() == 1) candidates.front() += " ";
        return candidates;
    }
    // What remains is the second word: either one finished word, with the next not begun, or two
    // words with the second unfinished. Only a topic that is an object has actions to offer.
    if (count > 2 || (count == 2 && lastWordEnded) || rootObject == nullptr) return candidates;
    TopicMap::const_iterator found = topics.find(*first);
    if (found == topics.end() || found->second != commandTopic) return candidates;
    // For a single finished word the partial text is empty, which is a prefix of every name, so
    // show (where the object has it), the downloads and the actions are all offered.
    const std::string partial = count == 2 ? *(first + 1) : std::string();
    const CliObject* object = rootObject->findObject(found->first);
    if (object == nullptr) return candidates;
    if (object->hasShow() && startsWithIgnoreCase("show", partial)) candidates.push_back("show");
    for (const CliDownloadAction& download : object->downloads_) {
        if (startsWithIgnoreCase(download.name_, partial)) candidates.push_back(download.name_);
    }
    for (const CliAction& action : object->actions_) {
        if (startsWithIgnoreCase(action.name_, partial)) candidates.push_back(action.name_);
    }
    return candidates;
}

}  // namespace cli
