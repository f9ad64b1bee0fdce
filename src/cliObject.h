// The tree of command objects made from the paths of the REST model: one
// object per path component that names something, with its actions ("create",
// "delete", "set" and the system's own verbs), its downloads and its show; the
// grammar of the words after an object's path; one command given on the command
// line; and the interactive session that runs many.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cliAction.h"
#include "cliDownloadAction.h"
#include "cliHelpProvider.h"
#include "cliShowAction.h"
#include "modelFilterProvider.h"
#include "parseNode.h"
#include "rootHelpOperation.h"
#include "sessionContext.h"
#include "utilsDateTime.h"
#include "utilsSignal.h"

namespace cli {

class CliInputStream;
class CliPrintStream;
class HttpRequest;
class Model;
class ModelPath;

class CliObject : public ModelFilterProvider {
public:
    class Session;

    // The root: empty name and path. `request` is the run's request holder
    // (not owned).
    explicit CliObject(HttpRequest** request);
    // An object below the one whose path is `parentPath`.
    CliObject(HttpRequest** request, const std::string& parentPath, const std::string& name);
    ~CliObject() override;
    CliObject(const CliObject&) = delete;
    CliObject& operator=(const CliObject&) = delete;

    // Builds the whole tree below the root from the model's paths.
    void buildObjects(signal::Broker* broker, HttpRequest** request, Model& model);
    // Lays out the objects the model's paths name and builds an object's
    // commands, with the paths they come from, when they are first needed:
    // findObject, findFilterByName and expandAll see the tree buildObjects
    // makes. The model must outlive the tree.
    void buildObjectsOnDemand(signal::Broker* broker, HttpRequest** request, Model& model);
    // Builds whatever the root of a tree built on demand has not built yet.
    void expandAll();
    void addAction(HttpRequest** request, const std::string& name, const ModelPathAction& action);

    ModelFilterProvider::FilterByName* findFilterByName(const std::string& definitionPath) override;

    // The grammar of the words after the object's path; values go to `session`.
    ParseNodePtr buildObjectGraph(SessionContext* session);

    // Runs one command: the object path, then its words. Throws SyntaxException
    // for a missing or unknown object and for words the grammar refuses.
    void runCommand(CliInputStream& input, CliPrintStream& output, CliPrintStream& error,
                    const std::vector<std::string>& words);
    // Writes the reference documentation of every documented object (the
    // model's categories and tags decide which) to `baseName` + ".adoc".
    // FailedToOpenFileForWriteException when the file cannot be opened; the
    // writer's exceptions otherwise; nothing is written when describing fails.
    void writeDocumentation(Model& model, const std::string& baseName);
    // What the documentation writer reads: every documented object's
    // commands under its category. ServerException when no object is
    // documented (an empty document would pass for the documentation of
    // nothing).
    void describeDocumentation(Model& model, rapidjson::Document& document);
    // The description of this object's commands under `objectName` for the
    // documentation, or JSON null when it has none; commands that cannot be
    // described are left out (traced).
    rapidjson::Value describeObjects(const std::string& objectName, SessionContext* session, JsonAllocator& allocator);
    // Prints the login banner and runs the interactive session until "exit".
    void runSession(HttpRequest** request, Model& model, CliInputStream& input, CliPrintStream& output,
                    CliPrintStream& error);

    // The object whose path equals `path`: with the same case when there is
    // one, else the first found without regard to case; null when none. On
    // a root built on demand, an object of the same case is found by
    // building that object alone; the other lookups build the whole tree.
    CliObject* findObject(const std::string& path);

    bool hasShow() const { return show_.objectDef_ != nullptr; }
    // An action the schema gives that the object cannot have: its help tells why.
    bool hasUnavailable() const { return !show_.unavailable_.empty() || !unavailable_.empty(); }
    bool hasCommands() const { return hasShow() || !actions_.empty() || !downloads_.empty(); }
    // The paths of this object and of those below it that the model left out
    // (which leave this object without commands), in the order met.
    const std::vector<std::string>& leftOutPaths() const { return leftOutPaths_; }

    // Calls onAction for every action and then onDownload for every download;
    // a command the schema cannot serve is traced as dropped from `where` and
    // left out (and, with `dropped`, named there with the reason).
    void forEachCommand(const std::string& where, const std::function<void(const CliAction&)>& onAction,
                        const std::function<void(const CliDownloadAction&)>& onDownload,
                        std::vector<UnavailableAction>* dropped = nullptr) const;

    // The full names of every object below and including this one (the
    // parent's full name, "/" and the name; the root's is empty), except
    // those that offer nothing.
    void collectFullNames(const std::string& parentFullName, std::set<std::string>& names) const;
    // The object, and every object below it, is kept only to say that its
    // commands are left out.
    bool offersNothing() const;

    std::string name_;
    std::string path_;
    std::map<std::string, std::shared_ptr<CliObject>> children_;
    std::list<CliAction> actions_;
    std::list<CliDownloadAction> downloads_;
    ShowAction show_;
    bool keepAsObject_ = false;

private:
    // What the objects of a tree built on demand build from.
    struct Builder {
        signal::Broker* broker;
        HttpRequest** request;
        Model* model;
    };

    // The objects of the paths not built yet, below one object.
    struct Layout;

    // The child `name`, made from the layout when it was not made yet; null
    // when there is no such child.
    CliObject* child(const std::string& name);
    // The commands of this object's own paths, and its show model.
    void addOwnPaths();
    // The commands of `path` (whose template is `pathTemplate`).
    void addCommands(const ModelPath& path, const std::string& pathTemplate);
    // addOwnPaths, then every child settled, folded into this object when it
    // holds only a create or a download, and dropped when left empty.
    void build();
    // build, then the single create or download that the parent takes over
    // set aside.
    void settle();

    std::shared_ptr<const Builder> builder_;  // null once built
    std::unique_ptr<Layout> layout_;          // null once built
    // A path of this object or below it was left out by the model (it cannot
    // be built from the schema): the object offers no command.
    bool leftOut_ = false;
    std::vector<std::string> leftOutPaths_;
    // Actions of this object's paths that the model dropped for a cause the
    // user can be told, and why; and why the show is not available when
    // none of the object's shows can be had.
    std::vector<UnavailableAction> unavailable_;
    std::string showUnavailable_;
    bool ownPathsAdded_ = true;
    bool built_ = true;
    bool settled_ = true;
    std::list<CliAction> foldedAction_;
    std::list<CliDownloadAction> foldedDownload_;
};

// The interactive session: a prompt, Tab completion and one command per line,
// plus the commands "exit", "status" and "help".
class CliObject::Session : public SessionHandler, public signal::SigintObserver {
public:
    // One row of the session command table.
    struct Command {
        const char* name;
        std::vector<std::string> aliases;
        MessageId help;
        // Returns true when the session is to end.
        bool (Session::*handler)(TokenIterator first, TokenIterator last);
        std::vector<std::string> (Session::*completer)(TokenIterator first, TokenIterator last, bool ended);
    };
    static const std::vector<Command>& commandTable();
    // The first row whose name or alias is `word` without regard to case.
    static const Command* findCommand(const std::string& word);

    Session(Model& model, HttpRequest** request, CliObject& root, CliInputStream& input, CliPrintStream& output,
            CliPrintStream& error);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Reads and runs lines until the session ends.
    void run();

    void printPrompt() override;
    CompletionResult complete(const std::string& line) override;
    // Logs out when Ctrl-C arrives while the session waits for a line.
    void onSigint() override;

    // The words of a line (shell-like quoting); `outside` is set when the line
    // ends outside a word.
    static std::vector<std::string> tokenize(const std::string& line, bool& outside);
    // One candidate gets a trailing space (none when it completes an element
    // of a comma list); unrepeated candidates keep their
    // order; otherwise the distinct candidates sorted.
    static std::list<std::string> mergeCandidates(const std::vector<std::string>& candidates, bool inList = false);

    bool endSession(TokenIterator first, TokenIterator last);
    bool printStatus(TokenIterator first, TokenIterator last);
    bool printHelp(TokenIterator first, TokenIterator last);
    std::vector<std::string> noCandidates(TokenIterator first, TokenIterator last, bool ended);
    std::vector<std::string> helpCandidates(TokenIterator first, TokenIterator last, bool ended);

private:
    using Grammars = std::vector<std::pair<std::string, ParseNodePtr>>;

    void collectGrammars(CliObject& object);
    // The grammar of the object named by `word` (leading "/" dropped): the
    // path with the same case first, else one that differs only in case.
    const ParseNodePtr* findGrammar(const std::string& word) const;
    // Runs one line; true when the session is to end.
    bool runLine(const std::string& line);
    void runObjectCommand(const ParseNodePtr& grammar, const std::vector<std::string>& words);
    // Flushes the output, then writes `text` to the error stream in `style`.
    void printLineError(int style, const std::string& text, bool newline);

    HttpRequest** request_;
    CliPrintStream& output_;
    CliPrintStream& error_;
    CliInputStream& input_;
    HelpProvider help_;
    NullOutputSessionContext context_;
    Grammars grammars_;
    tz::utc_datetime_t loginTime_;

    // Held by the main thread while a line runs; the Ctrl-C observer logs out
    // only when it can take it within a moment (the request object is then
    // idle). Once the loop ends, the main thread's next step (leaving the
    // broker) waits for the observer, so the request is not used twice.
    std::timed_mutex requestLock_;
};

}  // namespace cli
