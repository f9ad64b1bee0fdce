// The interactive session: login banner, prompt, completion and one command
// per line until "exit".
#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "cliInputStream.h"
#include "cliObject.h"
#include "cliPrintStream.h"
#include "exceptions.h"
#include "formatterCommon.h"
#include "getLoginBanner.h"
#include "httpConnectionData.h"
#include "httpRequest.h"
#include "httpRequestImpl.h"
#include "messageCatalogue.h"
#include "model.h"
#include "utilsTracing.h"

namespace cli {

namespace {

// Drops just the leading slashes, so "//a/b" becomes "a/b" while the inner slash stays. A word
// made of slashes alone gives an empty string, which findGrammar treats as no object at all.
std::string withoutLeadingSlashes(const std::string& word) {
    const std::string::size_type first = word.find_first_not_of('/');
    return first == std::string::npos ? std::string() : word.substr(first);
}

// The sizes are compared first, so the prefix comparison spans both strings whole and a mere
// prefix doesn't count as equal.
bool equalCaseInsensitive(const std::string& a, const std::string& b) {
    return a.size() == b.size() && equalPrefixCaseInsensitive(a, b, a.size());
}

// The size check comes first so that the comparison never asks for more characters than the text
// has.
bool startsWithCaseInsensitive(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && equalPrefixCaseInsensitive(text, prefix, prefix.size());
}

// Empties the context's streams and values whichever way a line ends.
class LineContextGuard {
public:
    // Holds a reference only, so the context must outlive the guard. In runObjectCommand it is a
    // member of the session, which does.
    explicit LineContextGuard(NullOutputSessionContext& context) : context_(context) {}
    ~LineContextGuard() {
        context_.clearStreams();
        context_.reset();
    }
    // A copy would clear the same context a second time, possibly while a command is still using
    // it.
    LineContextGuard(const LineContextGuard&) = delete;
    LineContextGuard& operator=(const LineContextGuard&) = delete;

private:
    NullOutputSessionContext& context_;
};

}  // namespace

void CliObject::runSession(HttpRequest** request, Model& model, CliInputStream& input, CliPrintStream& output,
                           CliPrintStream& error) {
    // Completion and help list every object.
    expandAll();
    // The banner request comes before the session is built. If it throws, no prompt appears and no
    // grammars are collected.
    GetLoginBanner banner(**request, output);
    banner.request();
    Session session(model, request, *this, input, output, error);
    session.run();
}

// The table is built on the first call and lives until the process ends, so the row pointers
// handed out by findCommand stay valid. A handler's return value tells the loop whether to end the
// session; the completer supplies candidates for the words after the command.
const std::vector<CliObject::Session::Command>& CliObject::Session::commandTable() {
    static const std::vector<Command> table{
        {"exit", {"\\exit"}, msgExitHelp, &Session::endSession, &Session::noCandidates},
        {"status", {"\\status"}, msgStatusHelp, &Session::printStatus, &Session::noCandidates},
        {"help", {"\\help"}, msgHelpCommandHelp, &Session::printHelp, &Session::helpCandidates},
    };
    return table;
}

CliObject::Session::Session(Model& model, HttpRequest** request, CliObject& root, CliInputStream& input,
                            CliPrintStream& output, CliPrintStream& error)
    : request_(request), output_(output), error_(error), input_(input), help_(input, output, error) {
    // The login time is this machine's clock when the session is built, just after the banner
    // request, cut to whole seconds. printStatus shows this stored value later.
    loginTime_.seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    loginTime_.microseconds = 0;
    collectGrammars(root);
    // Sorting has to follow the collection of the whole tree. It fixes the order in which
    // completion offers paths and which entry findGrammar meets first. Being stable, it leaves
    // paths that the comparison holds equal in the order of the tree walk.
    std::stable_sort(grammars_.begin(), grammars_.end(),
                     [](const Grammars::value_type& a, const Grammars::value_type& b) {
                         return lessCaseInsensitive(a.first, b.first);
                     });
    help_.model = &model;
    help_.rootObject = &root;
    std::vector<HelpProvider::SessionCommand> rows;
    for (const Command& row : commandTable()) rows.push_back({row.name, row.help});
    help_.addSessionCommands(rows);
    help_.addCategories();
    help_.collectTopics(root);
}

CliObject::Session::~Session() = default;

// Walks the tree depth first, parent before children. Each graph is built with the address of the
// session's one context, so the values that runObjectCommand puts there before a line are the ones
// the graph can see. Only children already present are visited, which is why runSession expands
// the tree first.
void CliObject::Session::collectGrammars(CliObject& object) {
    // An object that only tells why it cannot have its commands says so here too.
    if (object.hasCommands() || object.hasUnavailable())
        grammars_.emplace_back(object.path_, object.buildObjectGraph(&context_));
    for (auto& child : object.children_) collectGrammars(*child.second);
}

// An exact match wins over one that differs in case, wherever it stands in the list, so the loop
// goes on after a folded match. With paths "Ab" and "ab", the word "ab" finds the second and "AB"
// the first of them in sorted order. The pointer refers into grammars_ and holds as long as that
// vector is unchanged.
const ParseNodePtr* CliObject::Session::findGrammar(const std::string& word) const {
    const std::string path = withoutLeadingSlashes(word);
    if (path.empty()) return nullptr;
    const ParseNodePtr* folded = nullptr;
    for (const auto& entry : grammars_) {
        if (entry.first == path) return &entry.second;
        if (folded == nullptr && equalCaseInsensitive(entry.first, path)) folded = &entry.second;
    }
    return folded;
}

// Names and aliases are compared whole and without regard to case; an abbreviation such as "stat"
// finds nothing. Slashes are not stripped here, unlike in findGrammar.
const CliObject::Session::Command* CliObject::Session::findCommand(const std::string& word) {
    for (const Command& row : commandTable()) {
        if (equalCaseInsensitive(word, row.name)) return &row;
        for (const std::string& alias : row.aliases) {
            if (equalCaseInsensitive(word, alias)) return &row;
        }
    }
    return nullptr;
}

void CliObject::Session::printPrompt() {
    output_.setStyle(styleBright);
    output_ << "cli";
    output_.setStyle(styleDefault);
    output_ << "> ";
    output_.flush();
}

void CliObject::Session::onSigint() {
    // The request object is free only between commands. A line that is
    // running (or the "exit" that a hang-up's end of input runs) is given a
    // moment; a command that takes longer ends with the process as it is.
    std::unique_lock<std::timed_mutex> idle(requestLock_, std::chrono::seconds(1));
    // Both pointer levels are checked under the lock, because the session holds the address of the
    // caller's request pointer and reads its present value only now.
    if (!idle.owns_lock() || request_ == nullptr || *request_ == nullptr) return;
    (*request_)->impl().logout();
}

void CliObject::Session::run() {
    CLI_TRACE_SCOPE();
    // Ctrl-C at the prompt ends the process; the session is logged out first.
    signal::Broker* broker = nullptr;
    {
        // The lock covers just the copying of the pointer; it is released before registerObserver
        // is called.
        std::lock_guard<std::mutex> guard(signal::brokerLock);
        broker = signal::installedBroker;
    }
    int registration = 0;
    if (broker != nullptr) registration = broker->registerObserver(*this);
    // Unregisters on every way out of run, including the exceptions that runLine passes on, so
    // that the broker doesn't keep a reference to a session that is gone. Without a broker the id
    // stays 0 and is not used.
    struct Unregister {
        signal::Broker* broker;
        int id;
        ~Unregister() {
            if (broker != nullptr) broker->unregisterObserver(id);
        }
    } unregister{broker, registration};

    for (;;) {
        const std::string line = input_.readLineInteractive("\\exit", output_, *this);
        // Taken only after the line has been read, so a signal at the prompt finds the lock free
        // and onSigint can log out at once. It is released at the end of each round, before the
        // next read.
        std::lock_guard<std::timed_mutex> busy(requestLock_);
        if (runLine(line)) break;
    }
}

// Expects at least one word: the first names the object, the rest go to its grammar. The streams
// must be in the context before parsing and execution, and the guard takes them out again even
// when either throws.
void CliObject::Session::runObjectCommand(const ParseNodePtr& grammar, const std::vector<std::string>& words) {
    context_.commandName = words.front();
    context_.setStreams(&input_, &output_, &error_);
    LineContextGuard guard(context_);
    try {
        Operation* operation = grammar->parse(words.begin() + 1, words.end());
        operation->execute();
    } catch (const CommandLineParsingException& e) {
        // Turned into the family that runLine reports as a syntax error. As the try block spans
        // both calls, this holds for a parsing exception from execute as well as from parse.
        throw SyntaxException(e.getMessage());
    }
}

// Returns true only when the session is to end. Errors of a single command are printed here and
// the loop goes on; authentication failures and a closed output leave through the rethrows and end
// run. The first matching handler wins, so the special cases must stand before the general ones,
// with std::exception last.
bool CliObject::Session::runLine(const std::string& line) {
    try {
        bool outside = false;
        const std::vector<std::string> words = tokenize(line, outside);
        // A blank line is no error; the prompt simply comes again. The check also guards the uses
        // of front() below.
        if (words.empty()) return false;
        // Objects are looked up before session commands, and complete keeps the same order. An
        // object with the path "exit" would therefore hide the plain word, while "\exit" does not
        // match that path, since only forward slashes are stripped.
        if (const ParseNodePtr* grammar = findGrammar(words.front())) {
            runObjectCommand(*grammar, words);
            return false;
        }
        if (const Command* row = findCommand(words.front()))
            return (this->*row->handler)(words.begin() + 1, words.end());
        throw SyntaxException(Message(msgUnknownObjectName).arg(words.front()).format());
    } catch (const Http401Exception&) {
        throw;
    } catch (const Http401SessionExpiredException&) {
        throw;
    } catch (const Http403Exception&) {
        throw;
    } catch (const AuthenticateException&) {
        throw;
    } catch (const SyntaxException& e) {
        CLI_TRACE_ERROR(e.what());
        printLineError(styleDefault, e.what(), false);
        printLineError(styleRed, catalogueText(msgSyntaxError), false);
    } catch (const SilentServerException&) {
        // The server's messages were printed already.
        output_.flush();
        error_.flush();
    } catch (const ServerException& e) {
        CLI_TRACE_ERROR(e.what());
        printLineError(styleRed, e.what(), true);
    } catch (const ClientException& e) {
        CLI_TRACE_ERROR(e.what());
        printLineError(styleRed, e.what(), true);
    } catch (const InternalException& e) {
        CLI_TRACE_ERROR(e.what());
        printLineError(styleRed, catalogueText(msgInternalErrorSeeTrace), false);
    } catch (const WarningException& e) {
        CLI_TRACE_WARN(e.what());
        printLineError(styleYellow, e.what(), true);
    } catch (const OutputClosedException&) {
        // Nobody reads any more: the session ends.
        throw;
    } catch (const std::exception& e) {
        CLI_TRACE_ERROR(e.what());
        printLineError(styleRed, catalogueText(msgUnexpectedErrorSeeTrace), false);
    }
    return false;
}

void CliObject::Session::printLineError(int style, const std::string& text, bool newline) {
    // Pending output is flushed first so that, when both streams share a terminal, the error
    // appears after the text that preceded it.
    output_.flush();
    error_.setStyle(style);
    // An error's text may quote the server.
    error_ << ServerText(text);
    error_.setStyle(styleDefault);
    if (newline) error_ << "\n";
    error_.flush();
}

bool CliObject::Session::endSession(TokenIterator, TokenIterator) { return true; }

bool CliObject::Session::printStatus(TokenIterator, TokenIterator) {
    // The connection is asked anew on each call, so the address and user are those of the moment,
    // unlike the login time.
    HttpConnectionData& connection = (*request_)->impl().connection();
    StyledMessage(msgStatusSystem).arg(connection.address()).print(output_);
    StyledMessage(msgStatusTimezone).arg(tz::zoneDisplayName()).print(output_);
    StyledMessage(msgStatusUser).arg(connection.knownUser()).print(output_);
    StyledMessage(msgStatusLoginTime).arg(utils::displayText<tz::utc_datetime_t>(loginTime_)).print(output_);
    output_.flush();
    return false;
}

bool CliObject::Session::printHelp(TokenIterator first, TokenIterator last) {
    help_.printHelp(first, last);
    return false;
}

std::vector<std::string> CliObject::Session::noCandidates(TokenIterator, TokenIterator, bool) { return {}; }

std::vector<std::string> CliObject::Session::helpCandidates(TokenIterator first, TokenIterator last, bool ended) {
    return help_.complete(first, last, ended);
}

// Splits a line at blanks and tabs with a small state machine, for running and completing alike.
// The flag is only ever set to true, when the line ends between words, so callers must pass it in
// as false: "help" leaves it false, "help " sets it. For complete this separates a word still
// being typed from a finished one.
std::vector<std::string> CliObject::Session::tokenize(const std::string& line, bool& outside) {
    enum State { between, bare, quoted, escape };
    std::vector<std::string> words;
    State state = between;
    char quote = 0;
    std::string word;
    std::string::size_type quoteStart = 0;
    for (std::string::size_type i = 0; i < line.size(); ++i) {
        const char c = line[i];
        switch (state) {
        case between:
            if (c == ' ' || c == '\t') break;
            word.clear();
            // A quote opens a quoted word only at the start of a word. Inside a bare word it is an
            // ordinary character, so a"b c" gives the two words a"b and c".
            if (c == '"' || c == '\'') {
                quote = c;
                quoteStart = i + 1;
                state = quoted;
            } else {
                word += c;
                state = bare;
            }
            break;
        case bare:
            if (c == ' ' || c == '\t') {
                words.push_back(word);
                state = between;
            } else {
                word += c;
            }
            break;
        case quoted:
            if (c == quote) {
                // The closing quote ends the word without needing a blank: "a"b gives a and b. An
                // empty pair of quotes yields an empty word, which is kept.
                words.push_back(word);
                state = between;
            } else if (c == '\\') {
                state = escape;
            } else {
                word += c;
            }
            break;
        case escape:
            // Only a backslash or the opening kind of quote is unescaped. Before any other
            // character the backslash stays, so "a\"b" gives a"b but "a\nb" keeps both the
            // backslash and the n.
            if (c != '\\' && c != quote) word += '\\';
            word += c;
            state = quoted;
            break;
        }
    }
    switch (state) {
    case between: outside = true; break;
    case bare: words.push_back(word); break;
    // An unclosed quote yields the raw text after it, with its escapes not resolved, instead of
    // the collected word.
    case quoted: words.push_back(line.substr(quoteStart)); break;
    case escape: words.push_back(line.substr(quoteStart, line.size() - 1 - quoteStart)); break;
    }
    return words;
}

// Duplicates are judged on the whole list: a and a count as one match and get the blank. Without
// duplicates the given order is kept; with them the set's sorted order is used, so b, a, b becomes
// a, b.
std::list<std::string> CliObject::Session::mergeCandidates(const std::vector<std::string>& candidates, bool inList) {
    const std::set<std::string> distinct(candidates.begin(), candidates.end());
    // A completed word ends with a blank, except an element of a comma list,
    // which the list may go on after.
    if (distinct.size() == 1) return {*distinct.begin() + (inList ? "" : " ")};
    if (distinct.size() == candidates.size()) return std::list<std::string>(candidates.begin(), candidates.end());
    return std::list<std::string>(distinct.begin(), distinct.end());
}

CompletionResult CliObject::Session::complete(const std::string& line) {
    bool outside = false;
    const std::vector<std::string> words = tokenize(line, outside);
    std::vector<std::string> candidates;
    bool inList = false;
    if (words.empty()) {
        for (const auto& entry : grammars_) candidates.push_back(entry.first);
        // On an empty line only the names are offered; aliases come up once a first word has been
        // started.
        for (const Command& row : commandTable()) candidates.push_back(row.name);
    } else if (words.size() == 1 && !outside) {
        // Paths are compared without the typed slashes and offered without them too, whereas names
        // and aliases are compared with the word as typed. A lone "/" leaves an empty prefix for
        // the paths.
        const std::string path = withoutLeadingSlashes(words.front());
        for (const auto& entry : grammars_) {
            if (startsWithCaseInsensitive(entry.first, path)) candidates.push_back(entry.first);
        }
        for (const Command& row : commandTable()) {
            if (startsWithCaseInsensitive(row.name, words.front())) candidates.push_back(row.name);
            for (const std::string& alias : row.aliases) {
                if (startsWithCaseInsensitive(alias, words.front())) candidates.push_back(alias);
            }
        }
    } else if (const ParseNodePtr* grammar = findGrammar(words.front())) {
        // Only the command name is set for completion, not the streams, and it is reset afterwards
        // so that it doesn't carry over into the next line.
        context_.commandName = words.front();
        CompletionResult inner = (*grammar)->complete(words.begin() + 1, words.end(), outside);
        context_.reset();
        if (!inner.noMatch) candidates.assign(inner.candidates.begin(), inner.candidates.end());
        inList = inner.inList;
    } else if (const Command* row = findCommand(words.front())) {
        candidates = (this->*row->completer)(words.begin() + 1, words.end(), outside);
    }
    CompletionResult result;
    // mergeCandidates is skipped for an empty list; the result then goes back as it was
    // constructed.
    if (!candidates.empty()) result.candidates = mergeCandidates(candidates, inList);
    return result;
}

}  // namespace cli
