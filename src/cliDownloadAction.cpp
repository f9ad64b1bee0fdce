/*
 * Downloads a file into a temporary file beside its target and moves it into place only when the
 * reply has arrived whole. The grammar offers "-f" or "-d" before the action's own arguments and
 * ends in a Terminal, whose Operation does the work: execute settles the target, opens the
 * temporary file and starts the transfer with itself as receiver of headers, data and completion.
 * The callbacks, the interrupt handler and execute share their state under lock_. A callback that
 * stops the transfer leaves the cause in stopReason_, which then becomes the exception the user
 * sees.
 */
#include "cliDownloadAction.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "cliPrintStream.h"
#include "exceptions.h"
#include "httpReplyFraming.h"
#include "httpRequest.h"
#include "httpRequestBody.h"
#include "messageCatalogue.h"
#include "modelPath.h"
#include "operation.h"
#include "parseNodesChoice.h"
#include "parseNodesKeywords.h"
#include "parseNodesValues.h"
#include "platform/files.h"
#include "sessionContext.h"
#include "utils.h"
#include "utilsAscii.h"
#include "utilsTracing.h"

namespace cli {

namespace {

// Thrown before the request is sent, so a name that a response header might bring later does not
// count.
const char* const noFileName =
    "The download has no usable file name in its URL. Name the file with \"-f\" or the folder with \"-d\".";

bool startsWithNoCase(const std::string& text, const char* prefix) { return utils::startsWithNoCase(text, prefix); }

// Folds "not given" and "given without values" into one null, so a caller that gets a list may
// take its back() without another check.
const value_list_t* valuesOf(const SessionContext& session, std::int32_t id) {
    const value_list_t* values = session.current->findValues(id);
    return values == nullptr || values->empty() ? nullptr : values;
}

// Only a regular file is ever replaced by a download (a symbolic link is
// replaced itself, never followed): not a device such as /dev/null, a pipe or
// a folder.
bool mayReplace(fs::PathKind kind) {
    // A missing path passes too, as there is nothing there to lose.
    return kind == fs::PathKind::missing || kind == fs::PathKind::regular || kind == fs::PathKind::symbolicLink;
}

std::string notReplaceable(const std::string& path) {
    return "\"" + path + "\" is not a regular file: a download replaces only a regular file. Nothing was written.";
}

// A decimal "Content-Length", or -1.
std::int64_t parseLength(const std::string& text) {
    // At most 18 digits keep the value below 10^18, which fits the 64-bit type, so the loop cannot
    // overflow. A sign, a blank or a list such as "5, 5" gives -1 as well.
    if (text.empty() || text.size() > 18) return -1;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The part of a file a 206 reply's "Content-Range" names: "bytes
// <first>-<last>/<length>", the length "*" when unknown (-1).
struct FileRange {
    // Both ends are inclusive: first 0 and last 99 name 100 bytes.
    std::int64_t first = -1;
    std::int64_t last = -1;
    std::int64_t length = -1;
};

// The range `text` names; false when it names none this client reads.
bool parseRange(const std::string& text, FileRange& range) {
    static const char unit[] = "bytes ";
    if (!startsWithNoCase(text, unit)) return false;
    // sizeof counts the terminating zero, so one less skips exactly the six characters of the
    // unit.
    const std::string rest = text.substr(sizeof unit - 1);
    const std::size_t dash = rest.find('-');
    const std::size_t slash = rest.find('/');
    if (dash == std::string::npos || slash == std::string::npos || slash < dash) return false;
    range.first = parseLength(rest.substr(0, dash));
    range.last = parseLength(rest.substr(dash + 1, slash - dash - 1));
    const std::string length = rest.substr(slash + 1);
    range.length = length == "*" ? -1 : parseLength(length);
    // "bytes 0-99/100" passes, as 99 lies below 100, while "bytes 0-99/99" fails. An unreadable
    // length is also -1 and fails the comparison, so after a true result a length of -1 can only
    // mean "*".
    return range.first >= 0 && range.last >= range.first && (length == "*" || range.length > range.last);
}

// Why a 206 reply of `written` bytes whose "Content-Range" is `text` and
// whose "Content-Length" is `declared` (-1: none) is not the whole file; ""
// when it is. A body of another size than its range is the server's
// contradiction, whatever part the range names.
std::string partialCause(const std::string& text, std::uint64_t written, std::int64_t declared) {
    FileRange range;
    if (!parseRange(text, range))
        return "Cause: the server sent a part of the file without saying which part (206 without a readable "
               "Content-Range).";
    const std::int64_t rangeBytes = range.last - range.first + 1;
    // Compares the bytes received with the span of the range: "bytes 0-99/100" needs 100, so a
    // body of 80 bytes is reported here, before asking whether the range covers the file.
    if (written != static_cast<std::uint64_t>(rangeBytes)) {
        const std::string sent = declared >= 0 ? "the server's Content-Length (" + std::to_string(declared) + " bytes)"
                                               : "the server's reply of " + std::to_string(written) + " bytes";
        return "Cause: " + sent + " disagrees with its Content-Range (bytes " + std::to_string(range.first) + "-" +
               std::to_string(range.last) + " of the file, " + std::to_string(rangeBytes) + " bytes).";
    }
    if (range.first == 0 && range.length >= 0 && range.last + 1 == range.length &&
        written == static_cast<std::uint64_t>(range.length))
        return std::string();
    return "Cause: the server sent bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
           " of the file" + (range.length >= 0 ? " of " + std::to_string(range.length) + " bytes" : std::string()) +
           ", not all of it.";
}

// The last segment of the URL's path: the query is no part of a name.
// The longest file name the file systems take, and how much of a longer one
// a message shows.
const std::size_t maxFileNameBytes = 255;
const std::size_t shownNameBytes = 40;

// The query is cut off before the path is split, since it may hold slashes of its own:
// "/a/b.zip?x=1/2" gives "b.zip", not "2".
std::string urlFileName(const std::string& url) { return fs::getFileName(url.substr(0, url.find_first_of("?#"))); }

// Of a path under a file, that file: the first of `folder` and the folders
// above it that something other than a folder stands in the way of.
std::string nonFolder(std::string folder) {
    // ENOTDIR means that something above the path is no folder, so the loop drops one segment at a
    // time until the answer changes. With a file "/a/f", the folder "/a/f/x/y" shrinks to "/a/f/x"
    // and then to "/a/f", which is returned.
    for (std::string::size_type slash; (slash = folder.find_last_of('/')) != std::string::npos && slash != 0;) {
        platform::FileStatus status;
        if (platform::statPath(folder, status) != ENOTDIR) break;
        folder.resize(slash);
    }
    return folder;
}

// Why no file could be made beside `target` (the errno of the attempt), in
// the words of its folder: the temporary file is the client's business, the
// folder the user's.
std::string folderCause(const std::string& target, int error) {
    // A bare name lies in the current folder and "/x" in the root, where cutting at the slash
    // would leave an empty text.
    const std::string::size_type slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    switch (error) {
    case ENOENT: return "Cause: the folder \"" + folder + "\" does not exist.";
    case ENOTDIR: return "Cause: \"" + nonFolder(folder) + "\" is not a folder.";
    case EACCES:
    case EPERM: return "Cause: the folder \"" + folder + "\" may not be written (permission denied).";
    case EROFS: return "Cause: the folder \"" + folder + "\" is on a read-only file system.";
    default: return describeSystemError(error);
    }
}

}  // namespace

ParseNodePtr CliDownloadAction::buildGraph(SessionContext* session) const {
    // Nodes are made from the end of the command backwards, because each one takes its successor
    // when constructed.
    auto terminal = std::make_shared<Terminal>(broker_, session, action_, request_, sizeLimit_);
    ParseNodePtr arguments = action_->buildArguments(name_, terminal, session, 0);
    auto afterTarget = std::make_shared<BreakUsageAndHelp>(arguments);
    auto file = std::make_shared<AbstractFlag>(
        "f", "", std::make_shared<AbstractBareArgument>("<file_path>", afterTarget, session, parameterIdFilePath),
        false, "Local path with the file name", true);
    auto folder = std::make_shared<AbstractFlag>(
        "d", "", std::make_shared<AbstractBareArgument>("<directory>", afterTarget, session, parameterIdDirectory),
        false, "Local folder where file shall be stored", true);
    // The choice ends where its flags end (as each flag's value does), so the
    // optional part's successor alone prints and describes the arguments.
    auto choice = std::make_shared<AbstractChoice>(std::vector<ParseNodePtr>{file, folder}, afterTarget, false);
    // The arguments are reached either through one of the two flags or directly, so a command
    // without "-f" and "-d" parses too.
    auto optional = std::make_shared<AbstractOptional>(choice, arguments);
    return std::make_shared<AbstractOperation>(name_, "", optional, action_->description_);
}

rapidjson::Value CliDownloadAction::describe(SessionContext* session, JsonAllocator& allocator) const {
    rapidjson::Value description(rapidjson::kObjectType);
    description.AddMember("name", utils::jsonText(name_, allocator), allocator);
    description.AddMember("description", utils::jsonText(action_->description_, allocator), allocator);
    // Builds a graph just for this description. That also creates a Terminal, whose Operation is
    // registered with the broker until the graph is released.
    description.AddMember("syntax", buildGraph(session)->getJson(allocator), allocator);
    return description;
}

CliDownloadAction::Terminal::Terminal(signal::Broker* broker, SessionContext* session, const ModelPathAction* action,
                                      HttpRequest** request, std::uint64_t sizeLimit)
    : operation_(broker, session, action, request, sizeLimit) {}

CliDownloadAction::Terminal::Operation::Operation(signal::Broker* broker, SessionContext* session,
                                                  const ModelPathAction* action, HttpRequest** request,
                                                  std::uint64_t sizeLimit)
    : session_(session), action_(action), request_(request), broker_(broker), sizeLimit_(sizeLimit) {
    // Without a broker there is no registration, and an interrupt does not reach this object
    // through onSigint.
    if (broker_ != nullptr) registration_ = broker_->registerObserver(*this);
}

CliDownloadAction::Terminal::Operation::~Operation() {
    // Unregistering comes first, so that the broker has no observer left to notify while the
    // members are being destroyed.
    if (broker_ != nullptr) broker_->unregisterObserver(registration_);
    std::lock_guard<std::mutex> guard(lock_);
    // An open file means that the download was not put in place. After a successful one temporary_
    // still holds the old path, but file_ is empty and nothing is removed.
    if (file_) discardLocked();
}

// Returns a copy made under the lock, since a response header may change the target during the
// transfer.
std::string CliDownloadAction::Terminal::Operation::targetPath() const {
    std::lock_guard<std::mutex> guard(lock_);
    return target_;
}

std::string CliDownloadAction::Terminal::Operation::temporaryPath() const {
    std::lock_guard<std::mutex> guard(lock_);
    return temporary_;
}

// Returns the bare file name, or an empty text to refuse it. A bad name is refused whole rather
// than repaired, so "../x" does not turn into "x".
std::string CliDownloadAction::Terminal::Operation::safeFileName(const std::string& proposed) {
    std::string name = proposed;
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    // Trailing blanks are gone by now, so a closing quote is the last character. The size check
    // keeps a single quote mark from pairing with itself.
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front()) {
        name = name.substr(1, name.size() - 2);
    }
    // Tested after unquoting, so that a quoted ".." is caught as well.
    if (name.empty() || name == "." || name == "..") return std::string();
    for (const char c : name) {
        // Where char is signed, bytes from 0x80 up are negative and would count as control
        // characters. The cast lets UTF-8 names through.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) return std::string();
    }
    return name;
}

// The caller holds lock_. The file is closed before it is removed, and temporary_ keeps its text
// so that an exception thrown afterwards can still name the path.
void CliDownloadAction::Terminal::Operation::discardLocked() {
    file_.reset();
    if (!temporary_.empty()) fs::removeFile(temporary_);
}

void CliDownloadAction::Terminal::Operation::execute() {
    std::string url = action_->fullPath();
    HttpHeaders headers;
    std::shared_ptr<HttpBodyProviderBase> body;
    std::vector<std::string> hidden;
    action_->buildUrl(*session_->current, url, headers, body, &hidden);
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Everything an earlier run left behind is cleared, or an old stopReason_ or announced
        // length would stop this transfer.
        target_.clear();
        directory_.clear();
        fileGiven_ = false;
        nameFromHeader_ = false;
        written_ = 0;
        declaredLength_ = -1;
        contentRange_.clear();
        stopReason_.clear();
        if (const value_list_t* file = valuesOf(*session_, parameterIdFilePath)) {
            // When the parameter holds several values, the last one counts.
            target_ = file->back();
            fileGiven_ = true;
        }
        if (const value_list_t* folder = valuesOf(*session_, parameterIdDirectory)) directory_ = folder->back();
        if (target_.empty()) {
            const std::string name = urlFileName(url);
            if (name.empty() || name == "." || name == "..") throw ClientException(noFileName);
            target_ = name;
        }
        // With "-d /tmp" and a URL path ending in "/a.bin" the target is "/tmp/a.bin".
        if (!directory_.empty()) target_ = fs::appendPath(directory_, target_);
        // The user's own target is checked before anything is sent.
        if (fileGiven_ && !mayReplace(fs::pathKind(target_))) throw ClientException(notReplaceable(target_));
        int error = 0;
        // The temporary file shares the target's folder, and so its file system, which a rename
        // needs. A name from a header changes only the last segment of the target, so this still
        // holds then.
        file_ = fs::createTemporaryBeside(target_, temporary_, &error);
        if (!file_) {
            if (fileGiven_) throw FailedToOpenFileForWriteException(target_, folderCause(target_, error));
            // The name is the server's to give yet: the user chose the folder.
            throw ClientException((directory_.empty()
                                       ? std::string("The download cannot be stored in the current folder.")
                                       : "The download cannot be stored in the folder \"" + directory_ + "\".") +
                                  "\n" + folderCause(target_, error));
        }
    }
    try {
        // lock_ is released by now, as the callbacks lock it themselves and a std::mutex cannot be
        // locked twice by one thread. The object made here spans the transfer and is given the
        // texts buildUrl put into hidden.
        const TraceHiding hiding(**request_, hidden);
        (*request_)->download(url, headers, *this);
    } catch (...) {
        // A transfer that failed leaves nothing behind.
        std::lock_guard<std::mutex> guard(lock_);
        discardLocked();
        // The cause recorded by a callback replaces the exception of the transfer, which was only
        // the consequence of stopping.
        if (!stopReason_.empty()) throw ClientException(stopReason_);
        throw;
    }
}

void CliDownloadAction::Terminal::Operation::onResponseHeader(const char* nameBegin, const char* nameEnd,
                                                              const char* valueBegin, const char* valueEnd) {
    const std::string name(nameBegin, nameEnd);
    // The size together with the prefix test makes this a comparison of the whole name in any
    // letter case. The two other headers are matched the same way.
    if (name.size() == 14 && startsWithNoCase(name, "Content-Length")) {
        std::lock_guard<std::mutex> guard(lock_);
        declaredLength_ = parseLength(std::string(valueBegin, valueEnd));
        // Only the reason is recorded here. The transfer ends at the first data that arrives, or
        // in onRequestComplete when there is none.
        if (declaredLength_ >= 0 && static_cast<std::uint64_t>(declaredLength_) > sizeLimit_) {
            stopReason_ = "The download of " + std::to_string(declaredLength_) + " bytes exceeds the size limit of " +
                          std::to_string(sizeLimit_) + " bytes. Nothing was written.";
        }
        return;
    }
    if (name.size() == 13 && startsWithNoCase(name, "Content-Range")) {
        std::lock_guard<std::mutex> guard(lock_);
        // Kept as raw text, because it matters only for status 206 and is read on completion.
        contentRange_.assign(valueBegin, valueEnd);
        return;
    }
    // A file the user named wins over the server's, and of several usable header names the first
    // one stays.
    if (fileGiven_ || nameFromHeader_) return;
    if (name.size() != 19 || !startsWithNoCase(name, "Content-Disposition")) return;
    const std::string value(valueBegin, valueEnd);
    try {
        const DispositionName disposition = readDisposition(value);
        if (!disposition.attachment || !disposition.named) return;
        const std::string safe = safeFileName(disposition.fileName);
        // A refused name is no failure: the target keeps the name taken from the URL. The same
        // goes for a header that cannot be read.
        if (safe.empty()) {
            CLI_TRACE_WARN("Refused the file name of contentDisposition \"" + value + "\"");
            return;
        }
        std::lock_guard<std::mutex> guard(lock_);
        target_ = directory_.empty() ? safe : fs::appendPath(directory_, safe);
        nameFromHeader_ = true;
        CLI_TRACE_INFO("Set default file name to " + target_ + " based on response header.");
    } catch (const std::exception& e) {
        CLI_TRACE_WARN("Failed to process contentDisposition " + value + "\" with: " + e.what());
    }
}

bool CliDownloadAction::Terminal::Operation::onResponseData(const char* bytes, std::size_t count) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!file_) {
        CLI_TRACE_ERROR("File " + temporary_ + " does not appear to be opened");
        return false;
    }
    if (!stopReason_.empty()) return false;
    // written_ stays within the limit, so the subtraction cannot wrap, whereas adding count first
    // could overflow. With a limit of 100 and 90 bytes written, 10 more pass and 11 stop the
    // transfer.
    if (count > sizeLimit_ - written_) {
        stopReason_ = "The download was stopped at the size limit of " + std::to_string(sizeLimit_) +
                      " bytes. Nothing was written.";
        return false;
    }
    // Skipped when no length was announced (-1). Otherwise a body may reach the announced length
    // but not pass it.
    if (declaredLength_ >= 0 && count > static_cast<std::uint64_t>(declaredLength_) - written_) {
        stopReason_ = "The server sent more than the " + std::to_string(declaredLength_) +
                      " bytes it announced. Nothing was written.";
        return false;
    }
    written_ += count;
    if (std::fwrite(bytes, 1, count, file_.get()) == count) return true;
    // The cause (a full disk) is what the user is told, with the file they
    // asked for.
    stopReason_ = FileWriteException(target_, errno).message;
    CLI_TRACE_ERROR("Failed to write data to " + temporary_);
    // With the file closed, any further data is turned away at the top of this method. Removing it
    // from the disk is left to discardLocked.
    file_.reset();
    return false;
}

bool CliDownloadAction::Terminal::Operation::onRequestComplete(std::int32_t status) {
    std::lock_guard<std::mutex> guard(lock_);
    // The body of an error reply is not the requested file, so it is removed and false is returned
    // without an exception.
    if (status / 100 != 2) {
        discardLocked();
        return false;
    }
    if (!stopReason_.empty()) {
        discardLocked();
        throw ClientException(stopReason_);
    }
    // A part is the file only when it is all of it: the download asked for
    // no range.
    const std::string partial = status == 206 ? partialCause(contentRange_, written_, declaredLength_) : std::string();
    if (!partial.empty()) {
        discardLocked();
        throw TransferFailedException(partial);
    }
    // The file may be gone without a stopReason_, for example after onSigint has discarded it.
    if (!file_) {
        discardLocked();
        throw FileWriteException(target_);
    }
    // Written out and on the disk before it takes the target's place.
    errno = 0;
    // fflush hands the buffered bytes to the system and fsync puts them on the disk, so the order
    // matters. The chain ends at the first failure, and errno, cleared before, cannot show an
    // older error.
    const bool written =
        std::fflush(file_.get()) == 0 && std::ferror(file_.get()) == 0 && ::fsync(::fileno(file_.get())) == 0;
    if (!written) {
        // Saved first, since closing and removing the file may change errno.
        const int error = errno;
        discardLocked();
        if (error != 0) throw FileWriteException(target_, error);
        throw FileWriteException(target_);
    }
    // From here on the destructor and onSigint see no open file and leave the temporary one alone,
    // so placeLocked has to discard it on each of its failures.
    file_.reset();
    placeLocked();
    session_->getOutputStream() << catalogueText(msgDownloadComplete);
    return true;
}

// Needs lock_ held and the temporary file closed. A name chosen by the server may only create a
// file, while one from the user or the URL may also replace one.
void CliDownloadAction::Terminal::Operation::placeLocked() {
    const fs::PathKind kind = fs::pathKind(target_);
    if (nameFromHeader_) {
        const std::string name = fs::getFileName(target_);
        // A name of 300 bytes is quoted by its first 40 only, followed by its full size.
        if (name.size() > maxFileNameBytes) {
            discardLocked();
            throw ClientException("The server named the file \"" + name.substr(0, shownNameBytes) + "...\" (" +
                                  std::to_string(name.size()) + " bytes), longer than a file name may be (" +
                                  std::to_string(maxFileNameBytes) +
                                  " bytes): the download was not kept. Name the file with \"-f\".");
        }
        if (kind != fs::PathKind::missing) {
            const std::string existing = target_;
            discardLocked();
            throw ClientException("The server named the file \"" + existing +
                                  "\", which exists: it was not replaced and the download was not kept. Name the "
                                  "file with \"-f\" to replace it.");
        }
        // Without replacing whatever may have taken the name meanwhile.
        if (!fs::renameFile(temporary_, target_)) {
            discardLocked();
            throw FileMoveException(temporary_, target_);
        }
        return;
    }
    // Checked here again because the path may have changed during the transfer, and because
    // execute checks only a target given with "-f", not one named by the URL.
    if (!mayReplace(kind)) {
        const std::string refused = target_;
        discardLocked();
        throw ClientException(notReplaceable(refused));
    }
    if (!fs::replaceFile(temporary_, target_)) {
        discardLocked();
        throw FileMoveException(temporary_, target_);
    }
}

void CliDownloadAction::Terminal::Operation::onSigint() {
    std::lock_guard<std::mutex> guard(lock_);
    // The next data callback then finds no file and returns false. A download already in place has
    // no open file either, so an interrupt after that does not remove it.
    if (file_) discardLocked();
}

}  // namespace cli
