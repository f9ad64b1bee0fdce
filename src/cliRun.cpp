// The run function.
#include "cliRun.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "buildInfo.h"
#include "cliConfig.h"
#include "cliGlobalOptions.h"
#include "cliHelpProvider.h"
#include "cliInputStream.h"
#include "cliObject.h"
#include "cliPrintStream.h"
#include "exceptions.h"
#include "globals.h"
#include "httpConnectionData.h"
#include "httpRequest.h"
#include "httpSchemaRequest.h"
#include "messageCatalogue.h"
#include "model.h"
#include "platform/console.h"
#include "restChangelog.h"
#include "secCertificateStore.h"
#include "secCredentialStore.h"
#include "secLibraryContext.h"
#include "utils.h"
#include "utilsDateTime.h"
#include "utilsFilesystemCommon.h"
#include "utilsJson.h"
#include "utilsSignal.h"
#include "utilsTracing.h"
#include "utilsUnicode.h"

namespace cli {

namespace {

// Flushes a stream when the run ends by an exception; the normal way out
// flushes explicitly so that a write error reaches the error mapping.
class FlushGuard {
public:
    explicit FlushGuard(CliPrintStream& stream) : stream_(stream) {}
    ~FlushGuard() {
        try {
            stream_.flush();
        } catch (const std::exception& e) {
            CLI_TRACE_ERROR(std::string("Failed to flush a stream with: ") + e.what());
        }
    }
    FlushGuard(const FlushGuard&) = delete;
    FlushGuard& operator=(const FlushGuard&) = delete;

private:
    CliPrintStream& stream_;
};

// The tracer's registration with the broker, removed at every way out.
class TracerRegistration {
public:
    explicit TracerRegistration(signal::Broker& broker) : tracer_(globalTracer.load()) {
        if (tracer_ != nullptr) tracer_->attachSignalObserver(broker);
    }
    ~TracerRegistration() {
        if (tracer_ != nullptr) tracer_->detachSignalObserver();
    }
    TracerRegistration(const TracerRegistration&) = delete;
    TracerRegistration& operator=(const TracerRegistration&) = delete;

private:
    Tracer* tracer_;
};

// Gives the terminal its echo back when Ctrl-C or a quit ends a password
// prompt, and for a stop in it, until the process runs again.
class EchoRestorer : public signal::SigintObserver, public signal::TerminalObserver {
public:
    explicit EchoRestorer(signal::Broker& broker) : broker_(broker), id_(broker.registerObserver(*this)) {}
    ~EchoRestorer() override { broker_.unregisterObserver(id_); }
    EchoRestorer(const EchoRestorer&) = delete;
    EchoRestorer& operator=(const EchoRestorer&) = delete;

    void onSigint() override { platform::EchoOffGuard::restoreNow(); }
    void onQuit() override { platform::EchoOffGuard::restoreNow(); }
    void onStop() override { platform::EchoOffGuard::giveBack(); }
    void onContinue() override { platform::EchoOffGuard::takeBack(); }

private:
    signal::Broker& broker_;
    int id_;
};

// The toolkit's library context, released at every way out.
class LibraryContextHolder {
public:
    LibraryContextHolder() { sec::LibraryContext::create(context_); }
    ~LibraryContextHolder() { R_LIB_CTX_delete(context_); }
    LibraryContextHolder(const LibraryContextHolder&) = delete;
    LibraryContextHolder& operator=(const LibraryContextHolder&) = delete;
    R_LIB_CTX* get() const { return context_; }

private:
    R_LIB_CTX* context_ = nullptr;
};

// The server's command tree: the root object over the run's request and the
// model built from the schema. A command builds the objects and paths it
// needs; complete() builds all of them and prunes the model of tags and
// categories without objects, for what lists or documents every object.
// The model is destroyed before the root, which it refers to.
struct ObjectTree {
    // `prompts` is where a password argument is asked for.
    ObjectTree(HttpRequest& request, const DeferredSchema& schema, signal::Broker& broker, CliInputStream& input,
               CliPrintStream& prompts)
        : holder(&request),
          root(&holder),
          model(schema, &root, &input, &prompts, false, Model::PathBuilding::onDemand) {
        root.buildObjectsOnDemand(&broker, &holder, model);
    }

    void complete() {
        root.expandAll();
        std::set<std::string> fullNames;
        root.collectFullNames(std::string(), fullNames);
        model.prune(fullNames);
    }

    HttpRequest* holder;
    CliObject root;
    Model model;
};

// The keystore file must be a plain file the user can read; a link in the
// user's folders is not followed to the file it names.
void checkKeystoreFile(const std::string& path) {
    const std::string refused = "The keystore file \"" + path + "\" cannot be used: ";
    switch (fs::pathKind(path)) {
    case fs::PathKind::regular: break;
    case fs::PathKind::symbolicLink: throw ClientException(refused + "it is a symbolic link, which is not followed.");
    case fs::PathKind::directory: throw ClientException(refused + "it is a folder.");
    default: throw ClientException(refused + "it is not a regular file.");
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        throw ClientException(refused + "it cannot be read.\n" + describeSystemError(error));
    }
    ::close(fd);
}

// A folder of the settings that was refused (a link, another user's, or
// writable by others) is reported once, as a warning, where it was found.
void reportFolderProblem(CliPrintStream& error) {
    const std::string problem = fs::takeFolderProblem();
    if (problem.empty()) return;
    error.setStyle(styleYellow);
    error << problem;
    error.setStyle(styleDefault);
    error << "\n";
}

// Notes about the configuration file reach the error stream while the run
// lasts, in the style of a warning.
class ConfigNotices {
public:
    explicit ConfigNotices(CliPrintStream& error) {
        Config::setNoticeSink([&error](const std::string& text) {
            error.setStyle(styleYellow);
            error << text;
            error.setStyle(styleDefault);
            error << "\n";
        });
    }
    ~ConfigNotices() { Config::setNoticeSink(nullptr); }
    ConfigNotices(const ConfigNotices&) = delete;
    ConfigNotices& operator=(const ConfigNotices&) = delete;
};

bool isEastAsianCodePage(int codePage) {
    return codePage == 874 || codePage == 932 || codePage == 936 || codePage == 949 || codePage == 950;
}

void readColorTheme(Config::TransactionSlot& slot) {
    std::shared_ptr<Config::Transaction> transaction = Config::Transaction::open(slot);
    const rapidjson::Document& document = transaction->document();
    if (!document.IsObject()) return;
    rapidjson::Value::ConstMemberIterator theme = document.FindMember("theme");
    if (theme == document.MemberEnd() || !theme->value.IsString()) return;
    const std::string value(theme->value.GetString(), theme->value.GetStringLength());
    if (value == "dark") {
        colorMode = colorModeDark;
    } else if (value == "light") {
        colorMode = colorModeLight;
    }
}

void runHelp(CliInputStream& input, CliPrintStream& output, CliPrintStream& error, CliPrintStream& prompts,
             const GlobalOptions& options, HttpConnectionData& connection, sec::CredentialStore& credentials,
             sec::CertificateStore& certificates, signal::Broker& broker) {
    HelpProvider provider(input, output, error);
    const std::vector<std::string>& words = options[optHelp].values;
    const bool noWords = words.front().empty();
    provider.loadTopics(options, connection, noWords);

    std::string note;
    // What the server's topics need lives until the help is printed.
    std::unique_ptr<HttpRequest> request;
    std::unique_ptr<HttpSchemaRequest> schemaRequest;
    std::unique_ptr<ObjectTree> tree;
    bool local = false;
    if (!noWords) {
        HelpProvider::TopicMap::const_iterator found = provider.topics.find(words.front());
        local = found != provider.topics.end() && found->second == HelpProvider::localTopic;
    }
    if (!local) {
        if (!connection.hasAddress()) {
            note = catalogueText(msgRemoteHelpNote);
        } else {
            // The server's own topics come from its schema; any failure on the
            // way (saved credentials that cannot be opened included) leaves the
            // local help with a note saying why.
            try {
                connection.loadSavedCredentials(credentials);
                const auto schemaCache = std::make_shared<HttpSchemaRequest::Cache>(options[optNoCache].present);
                schemaCache->readAhead(HttpSchemaRequest::cacheKeyOf(connection), options[optService].present, true);
                request.reset(new HttpRequest(output, certificates, connection, options[optService].present));
                schemaRequest.reset(
                    new HttpSchemaRequest(schemaCache, options[optService].present, connection, *request));
                tree.reset(new ObjectTree(*request, schemaRequest->fetchDeferred(), broker, input, prompts));
                // A path the model cannot be built from is left out, with the
                // commands it takes part in; the note names it.
                tree->model.leaveOutBrokenPaths();
                tree->complete();
                provider.model = &tree->model;
                provider.rootObject = &tree->root;
                provider.addCategories();
                provider.collectTopics(tree->root);
                for (const Model::BrokenPath& broken : tree->model.brokenPaths()) {
                    if (!note.empty()) note += "\n";
                    note += Message(msgRemoteHelpPartial)
                                .arg(connection.address())
                                .arg(broken.name)
                                .arg(broken.failure)
                                .format();
                }
            } catch (const SchemaTooDeepException& e) {
                // A schema the model cannot be built from is not kept.
                schemaRequest->discardCached();
                note = Message(msgRemoteHelpFailed).arg(connection.address()).arg(e.what()).format();
            } catch (const std::exception& e) {
                CLI_TRACE_ERROR(e.what());
                note =
                    Message(msgRemoteHelpFailed).arg(connection.address()).arg(InternalException::userText(e)).format();
            }
        }
    }

    if (noWords) {
        provider.printHelp(words.end(), words.end());
    } else {
        provider.printHelp(words.begin(), words.end());
    }
    if (!note.empty()) {
        // The note may quote the schema.
        const CliPrintStream::InvisibleShown shown(output);
        output << "\n";
        output.setStyle(styleYellow);
        output << note;
        output.setStyle(styleDefault);
        output << "\n";
    }
    // A topic that does not exist was asked for: the run did not do what the
    // user asked, and says so with its exit code (unless the server's topics
    // could not be had, which the note tells).
    if (provider.topicMissing && note.empty()) throw ReportedSyntaxException();
}

// Start-up and the path the command line selects. Every object it creates is
// destroyed, in reverse order, before it returns or throws.
void runStartupAndPath(CliInputStream& input, CliPrintStream& output, CliPrintStream& error, CliPrintStream& prompts,
                       int argc, const char* const* argv) {
    if (isEastAsianCodePage(platform::consoleInputCodePage())) utils::widthFunction = utils::charWidth;
    catalogueLanguage = 0;

    signal::Broker broker;
    TracerRegistration tracerRegistration(broker);
    EchoRestorer echoRestorer(broker);

    // A closed output pipe then shows as a failed write instead of ending the
    // process silently.
    std::signal(SIGPIPE, SIG_IGN);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // Only the C locale of the runtime follows the user; the C++ global locale
    // stays classic so that number conversions keep their fixed form.
    std::setlocale(LC_ALL, "");

    FlushGuard errorGuard(error);
    const ConfigNotices configNotices(error);
    Config::TransactionSlot slot;
    FlushGuard outputGuard(output);

    GlobalOptions options;
    buildGlobalOptions(options);
    const int firstCommandWord = GlobalOptionParser::parse(options, argc, argv);
    // An object command never starts with a dash: such a word is a misspelt
    // option, refused before any prompt or request.
    if (firstCommandWord < argc && argv[firstCommandWord][0] == '-') {
        throw SyntaxException(std::string("Unknown option ") + argv[firstCommandWord] + ".");
    }

    if (options[optNoColor].present) {
        colorMode = colorModeNone;
    } else {
        readColorTheme(slot);
    }
    if (!options[optUtc].present) tz::initLocalTimeZone();

    if (options[optClearCache].present) {
        const std::string note = HttpSchemaRequest::Cache::clear();
        reportFolderProblem(error);
        if (!note.empty()) output << note << "\n";
    } else {
        LibraryContextHolder libraryContext;
        sec::CredentialStore credentials(slot);
        sec::CertificateStore certificates(libraryContext.get(), slot, input, output, &prompts, &error);

        if (options[optCertList].present) {
            certificates.list();
        } else if (options[optCertClear].present) {
            certificates.clear();
        } else if (options[optCertDel].present) {
            certificates.remove(utils::fromString<int>(options[optCertDel].values[0]), false);
        } else {
            if (options[optCertP12].present) {
                if (options[optUser].present || options[optPassword].present) {
                    throw SyntaxException("Cannot specify both user/password and cert_p12");
                }
                if (!fs::fileExists(options[optCertP12].values[0])) {
                    throw SyntaxException("file " + options[optCertP12].values[0] + " does not exist");
                }
                checkKeystoreFile(options[optCertP12].values[0]);
            }

            // A session without a terminal is refused before anything is
            // asked or sent.
            if (options[optSession].present) input.requireInteractive(output);

            HttpConnectionData connection(input, output, options, slot, &prompts);

            if (options[optDefault].present) {
                connection.saveDefault(options);
            } else if (options[optHelp].present) {
                runHelp(input, output, error, prompts, options, connection, credentials, certificates, broker);
            } else if (options[optSaveCred].present) {
                // Said once it is done: a save refused (or a question not
                // answered) prints only its error.
                const std::string user = connection.user();
                credentials.saveCredentials(connection.address(), connection.port(), user, connection.password());
                StyledMessage(msgSavingCredentials).arg(connection.address()).print(output);
            } else if (options[optRemoveCred].present) {
                credentials.removeCredentials(connection.address(), connection.port());
                StyledMessage(msgRemovingCredentials).arg(connection.address()).print(output);
            } else if (options[optRemoveAllCreds].present) {
                credentials.removeAllCredentials();
            } else if (options[optVersion].present) {
                output << Message(msgVersionText).arg(clientVersion).arg(sourceRevision).format();
            } else {
                connection.loadSavedCredentials(credentials);
                if (options[optHeader].present) connection.printStatus();
                if (!connection.hasAddress()) {
                    throw ClientException(
                        Message(msgDestinationNotSpecified).arg(options[optDestination].displayName()).format());
                }
                // The cached schema is parsed while the request is prepared
                // (the secure random generator is seeded then).
                const auto schemaCache = std::make_shared<HttpSchemaRequest::Cache>(options[optNoCache].present);
                schemaCache->readAhead(HttpSchemaRequest::cacheKeyOf(connection), options[optService].present, true);
                HttpRequest request(output, certificates, connection, options[optService].present);
                HttpSchemaRequest schemaRequest(schemaCache, options[optService].present, connection, request);
                reportFolderProblem(error);
                // ---- the server's commands ----
                const DeferredSchema schema = schemaRequest.fetchDeferred();
                // A schema the model cannot be built from (definitions are
                // built as commands need them) is not kept: the next run asks
                // for it again instead of failing on the cached copy.
                try {
                    if (options[optGenRestDocs].present) {
                        // The change log reads the version notes as written: links stay unresolved.
                        const Model model(schema, nullptr, &input, &prompts, true);
                        generateRestChangelog(model, "restchangelog");
                    } else {
                        ObjectTree tree(request, schema, broker, input, prompts);
                        schemaVersion = tree.model.version_;
                        CLI_TRACE_DEBUG("Model schema version: " + schemaVersion);
                        if (options[optGenDocs].present) {
                            tree.complete();
                            tree.root.writeDocumentation(tree.model, "clidoc");
                        } else if (options[optSession].present) {
                            tree.complete();
                            tree.root.runSession(&tree.holder, tree.model, input, output, error);
                        } else {
                            const std::vector<std::string> words(argv + firstCommandWord, argv + argc);
                            tree.root.runCommand(input, output, error, words);
                        }
                    }
                } catch (const SchemaTooDeepException&) {
                    schemaRequest.discardCached();
                    throw;
                } catch (const SchemaException&) {
                    schemaRequest.discardCached();
                    throw;
                }
                // ---- end of the server's commands ----
            }
        }
    }

    // The normal way out: a failed write is an error of the run.
    output.flush();
    error.flush();
}

// A message that sends the user to the trace file, or, while no trace file is
// written, its first sentence with the error's own text instead.
std::string pointToTrace(const std::string& message, const std::string& detail) {
    // The program always has a tracer; it may have no file to write to.
    if (globalTracer.load() == nullptr || tracingToFile()) return message;
    const std::string::size_type end = message.find(". ");
    if (end == std::string::npos) return message;
    return message.substr(0, end) + ": " + detail + "\n";
}

// Why this run keeps no trace: the trace file `name` could not be made in
// the settings folder.
std::string untracedRunNote(const std::string& name) {
    const fs::NativePathPtr folder = fs::getSettingsFolder();
    if (!folder || folder->isEmpty()) return std::string();
    const std::string path = fs::appendPath(folder->toString(), name);
    const int error = fs::writeAccessError(folder->toString());
    return "Warning: this run keeps no trace: \"" + path + "\" cannot be written" +
           (error != 0 ? ".\n" + describeSystemError(error) : std::string(".")) + "\n";
}

// Why this run's trace ends early: a line of it could not be written (a
// full disk); "" when every line was.
std::string cutTraceNote() {
    Tracer* tracer = globalTracer.load();
    const int error = tracer != nullptr ? tracer->writeError() : 0;
    if (error == 0) return std::string();
    return "Warning: this run's trace is cut short: \"" + tracer->fileShownAs() +
           "\" could not be written to the end.\n" + describeSystemError(error) + "\n";
}

// Where this run's trace went when something that is no file stands at the
// trace's own name (a folder); "" when it does not.
std::string blockedTraceNote() {
    Tracer* tracer = globalTracer.load();
    std::string what;
    std::string kept;
    const std::string blocked = tracer != nullptr ? tracer->blockedName(what, kept) : std::string();
    if (blocked.empty()) return std::string();
    return "Warning: the trace cannot be kept as \"" + blocked + "\": it is " + what + ". " +
           (kept.empty() ? std::string("This run keeps no trace.") : "This run's trace is \"" + kept + "\".") + "\n";
}

bool isNotSaved(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Config::NotSavedException&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Prints one mapped error or note (nothing when `text` is empty); a failing
// error stream cannot change the exit code. An error's text may quote the
// server (a name, a word of its schema, a file name it gave): it is shown as
// a server's text.
void report(CliPrintStream& error, int style, const std::string& text, bool newline) {
    if (text.empty() && !newline) return;
    try {
        error.setStyle(style);
        error << ServerText(text);
        error.setStyle(styleDefault);
        if (newline) error << "\n";
        error.flush();
    } catch (...) {}
}

}  // namespace

int runClient(CliInputStream& input, CliPrintStream& output, CliPrintStream& error, int argc, const char* const* argv,
              CliPrintStream* prompts) {
    // What went wrong before the streams existed: a refused settings folder,
    // a trace file that could not be opened. The latter's trace lines say it
    // in the trace's words; the user is told once, in a sentence, when the
    // run ends.
    std::string untraced;
    try {
        reportFolderProblem(error);
        if (Tracer* tracer = globalTracer.load()) {
            if (!tracer->takeConsoleLines().empty()) untraced = untracedRunNote(Tracer::makeProcessLogName());
        }
    } catch (const std::exception&) {}
    int code = 0;
    try {
        // The scope ends ("Exit, <n> ms") and the run's objects are gone before
        // an error is reported.
        CLI_TRACE_SCOPE();
        runStartupAndPath(input, output, error, prompts != nullptr ? *prompts : error, argc, argv);
        report(error, styleYellow, untraced, false);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // A change that could not be saved names the folder already.
        if (!isNotSaved(failure)) report(error, styleYellow, untraced, false);
        code = reportRunError(failure, error);
    }
    // Last, once: the trace of the error just reported may be what did not fit.
    report(error, styleYellow, blockedTraceNote() + cutTraceNote(), false);
    return code;
}

int reportRunError(std::exception_ptr failure, CliPrintStream& error) {
    try {
        std::rethrow_exception(failure);
    } catch (const OutputClosedException& e) {
        // Quietly: the reader wanted no more (and an error stream may be the same closed pipe).
        CLI_TRACE_INFO(e.what());
        return e.code;
    } catch (const SyntaxException& e) {
        CLI_TRACE_ERROR(e.what());
        try {
            // It may quote the schema's words it expected.
            error << ServerText(e.what());
        } catch (...) {}
        report(error, styleRed, catalogueText(msgSyntaxError), false);
        return e.code;
    } catch (const ReportedSyntaxException& e) {
        try {
            error.flush();
        } catch (...) {}
        return e.code;
    } catch (const SilentServerException& e) {
        try {
            error.flush();
        } catch (...) {}
        return e.code;
    } catch (const ServerException& e) {
        CLI_TRACE_ERROR(e.what());
        report(error, styleRed, e.what(), true);
        return e.code;
    } catch (const ClientException& e) {
        CLI_TRACE_ERROR(e.what());
        report(error, styleRed, e.what(), true);
        return e.code;
    } catch (const InternalException& e) {
        CLI_TRACE_ERROR(e.what());
        report(error, styleRed, pointToTrace(catalogueText(msgInternalErrorSeeTrace), InternalException::userText(e)),
               false);
        return e.code;
    } catch (const WarningException& e) {
        CLI_TRACE_WARN(e.what());
        report(error, styleYellow, e.what(), true);
        return e.code;
    } catch (const AuthenticateException& e) {
        CLI_TRACE_ERROR(e.what());
        report(error, styleRed, e.what(), true);
        return e.code;
    } catch (const SchemaTooDeepException& e) {
        // Shown as it is: it names the limit the schema went past.
        CLI_TRACE_ERROR(e.what());
        report(error, styleRed, e.what(), true);
        return e.code;
    } catch (const std::exception& e) {
        CLI_TRACE_ERROR(e.what());
        report(error, styleRed, pointToTrace(catalogueText(msgUnexpectedErrorSeeTrace), e.what()), false);
        return 1;
    } catch (...) {
        CLI_TRACE_ERROR("Unknown exception");
        report(error, styleRed, pointToTrace(catalogueText(msgUnexpectedErrorSeeTrace), "Unknown exception"), false);
        return 1;
    }
}

}  // namespace cli
