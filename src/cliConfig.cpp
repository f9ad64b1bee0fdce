// config.json: read with comments allowed, written through a temporary file
// with the previous version kept as the backup.
#include "cliConfig.h"

#include <rapidjson/error/en.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/filewritestream.h>
#include <rapidjson/prettywriter.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "exceptionJson.h"
#include "exceptions.h"
#include "utilsJsonParse.h"
#include "utilsTracing.h"

namespace cli {
namespace Config {

namespace {
const std::int64_t maxConfigSize = 16 * 1024 * 1024;
// Permission bits that let anyone but the owner at the file.
const unsigned othersMask = 077;

std::mutex& noticeLock() {
    static std::mutex lock;
    return lock;
}

NoticeSink& noticeSink() {
    static NoticeSink sink;
    return sink;
}

// The notes told to the present sink.
std::set<std::string>& toldNotices() {
    static std::set<std::string> told;
    return told;
}

// A note about the configuration file for the user; each text once per run.
void notice(const std::string& text) {
    CLI_TRACE_WARN(text);
    NoticeSink sink;
    {
        std::lock_guard<std::mutex> guard(noticeLock());
        if (!noticeSink() || !toldNotices().insert(text).second) return;
        sink = noticeSink();
    }
    sink(text);
}

std::string quoted(const char* name) { return std::string("\"") + name + "\""; }

// Why a file of the settings folder that exists cannot be opened for reading.
std::string unopenedReason(const fs::NativePathPtr& folder, const char* name) {
    switch (fs::pathKind(fs::appendPath(folder->toString(), name))) {
    case fs::PathKind::directory: return "it is a folder";
    case fs::PathKind::symbolicLink: return "it is a symbolic link";
    case fs::PathKind::regular: return "it cannot be opened";
    default: return "it is not a regular file";
    }
}

enum class ReadOutcome { missing, read, unreadable };

// Reads one configuration file of the folder into `document`; on failure
// `reason` says why in a few words and `parse` holds a parse failure.
ReadOutcome readFile(const fs::NativePathPtr& folder, const char* name, rapidjson::Document& document,
                     std::string& reason, utils::JsonParseResult& parse, fs::FileHandle& file) {
    fs::OpenResult opened = fs::openForReading(folder, name);
    if (!opened.file) {
        if (!opened.failed) return ReadOutcome::missing;
        reason = unopenedReason(folder, name);
        return ReadOutcome::unreadable;
    }
    // The configuration holds a few settings and certificates; anything far
    // larger is not one.
    const std::int64_t size = fs::getFileSize(opened.file);
    if (size < 0 || size > maxConfigSize) {
        reason = "it is larger than " + std::to_string(maxConfigSize) + " bytes";
        return ReadOutcome::unreadable;
    }
    char buffer[1024];
    rapidjson::FileReadStream in(opened.file.get(), buffer, sizeof buffer);
    rapidjson::Document parsed;
    parse = utils::parseJsonStream<rapidjson::kParseDefaultFlags | rapidjson::kParseCommentsFlag>(parsed, in);
    if (!parse.ok()) {
        reason = size == 0 ? std::string("it is empty")
                           : "it holds no valid JSON at byte " + std::to_string(parse.result.Offset()) + " (" +
                                 parse.describe() + ")";
        return ReadOutcome::unreadable;
    }
    document.Swap(parsed);
    file = opened.file;
    return ReadOutcome::read;
}

// Why a change was not saved: the configuration file could not be read.
std::string notSavedText(const std::string& reason) {
    std::string text = "The change was not saved: the configuration file \"";
    text += configFileName;
    text += "\" in the settings folder could not be read";
    if (!reason.empty()) text += " (" + reason + ")";
    text += ". It was left untouched; repair or remove it and try again.";
    return text;
}

// The files of one commit beside "config.json": the new files staged under
// names of their own, and the backup they replace kept under one of its own
// until the commit is through. A commit that does not get through removes
// what it staged and puts back what it replaced, so that "config.json" and
// its backup are as they were.
class CommitFiles {
public:
    // `target` is "config.json" in `folder`; `changed` whether it changes
    // (a failure of the backup then names it).
    CommitFiles(fs::NativePathPtr folder, std::string target, bool changed)
        : folder_(std::move(folder)),
          target_(std::move(target)),
          backup_(fs::appendPath(folder_->toString(), configBackupFileName)),
          changed_(changed) {}

    ~CommitFiles() {
        if (!done_) undo();
    }
    CommitFiles(const CommitFiles&) = delete;
    CommitFiles& operator=(const CommitFiles&) = delete;

    // Under the lock the staging names are this run's alone; what a run that
    // was killed (or anyone) left there goes first: a file, or a link or a
    // pipe as a name alone (never followed). A folder may hold the user's own
    // files and is never removed. Whatever stays in the way is named, not
    // "config.json".
    void clearLeftovers() {
        for (const char* name : {configTempFileName, configBackupTempFileName, configBackupKeptFileName}) {
            int error = 0;
            if (fs::removeFile(folder_, name, &error)) continue;
            const std::string path = fs::appendPath(folder_->toString(), name);
            const std::string taken =
                "The settings were not saved: \"" + path + "\" (a name used while the settings are saved) is ";
            if (error == EISDIR) throw NotSavedException(taken + "a folder, which is not removed: move it away.");
            const std::string kind = fs::kindOf(path);
            throw NotSavedException(taken + (kind.empty() ? std::string("something") : kind) +
                                    " that cannot be removed.\n" + describeSystemError(error));
        }
    }

    // Writes `document` into the new file `name` and syncs it; `shownAs` is
    // the file it is to become, which a failure names.
    void write(const rapidjson::Document& document, const char* name, const std::string& shownAs) {
        int error = 0;
        fs::FileHandle file = fs::createNewFile(folder_, name, fs::FilePermissions::ownerOnly, &error);
        if (!file) throw NotSavedException(shownAs, inFolder(), error);
        staged_.push_back(name);
        char buffer[1024];
        rapidjson::FileWriteStream out(file.get(), buffer, sizeof buffer);
        rapidjson::PrettyWriter<rapidjson::FileWriteStream> writer(out);
        writer.SetIndent(' ', 4);
        errno = 0;
        // The writer refuses only a number beyond the range of a double, which
        // the file was read with (held as infinity) and has no text to write.
        if (!document.Accept(writer))
            throw NotSavedException(shownAs, " (it holds a number beyond the range of a double)", 0);
        const bool written = (out.Flush(), std::ferror(file.get()) == 0);
        if (!written) throw NotSavedException(shownAs, std::string(), errno);
        errno = 0;
        if (!fs::syncFile(file)) throw NotSavedException(shownAs, std::string(), errno);
    }

    // The previous "config.json", by a second name, is to become the backup;
    // where the file system has no second names, as a copy of it.
    void stagePreviousAsBackup() {
        int error = 0;
        if (!fs::linkOrCopyFile(folder_, configFileName, configBackupTempFileName, fs::FilePermissions::ownerOnly,
                                maxConfigSize, &error))
            throw backupFailure(error);
        staged_.push_back(configBackupTempFileName);
    }

    // The staged backup takes the backup's place (with `none`, no backup is
    // kept); the backup it replaces keeps a name of its own (or a copy)
    // meanwhile, so that the backup's place is never empty.
    void replaceBackup(bool none) {
        int error = 0;
        const fs::PathKind kind = fs::pathKind(backup_);
        if (kind == fs::PathKind::directory) throw backupFailure(EISDIR);
        if (kind != fs::PathKind::missing) {
            if (!fs::linkOrCopyFile(folder_, configBackupFileName, configBackupKeptFileName,
                                    fs::FilePermissions::ownerOnly, maxConfigSize, &error))
                throw backupFailure(error);
            kept_ = true;
        }
        const std::string staged = fs::appendPath(folder_->toString(), configBackupTempFileName);
        const bool replaced =
            none ? fs::removeFile(folder_, configBackupFileName, &error) : fs::replaceFile(staged, backup_, &error);
        if (!replaced) throw backupFailure(error);
        backupReplaced_ = true;
        // A kill can leave "config.json" and its backup one file under two
        // names; a staged second name of it then takes the backup's place by
        // doing nothing, and is left over. The backup is that file already.
        if (!none && fs::pathKind(staged) != fs::PathKind::missing) fs::removeFile(folder_, configBackupTempFileName);
    }

    // The staged file `name` takes the place of "config.json".
    void place(const char* name) {
        int error = 0;
        if (!fs::replaceFile(fs::appendPath(folder_->toString(), name), target_, &error))
            throw NotSavedException(target_, std::string(), error);
    }

    // Every file is in place: the replaced backup goes. Returns 0, or the
    // errno that kept it (it is then left under its own name).
    int finish() {
        done_ = true;
        int error = 0;
        if (kept_ && !fs::removeFile(folder_, configBackupKeptFileName, &error)) return error;
        return 0;
    }

private:
    std::string inFolder() const { return " in the settings folder \"" + folder_->toString() + "\""; }

    NotSavedException backupFailure(int error) const {
        const std::string cannot = std::string(" (its backup \"") + configBackupFileName + "\" cannot be made)";
        return changed_ ? NotSavedException(target_, cannot, error) : NotSavedException(backup_, std::string(), error);
    }

    // Puts the replaced backup back, then removes what was staged.
    void undo() noexcept {
        try {
            bool restored = true;
            if (backupReplaced_) {
                restored = kept_
                               ? fs::replaceFile(fs::appendPath(folder_->toString(), configBackupKeptFileName), backup_)
                               : fs::removeFile(folder_, configBackupFileName);
            }
            for (const char* name : staged_) fs::removeFile(folder_, name);
            // The previous backup is not given up while it is not back in place.
            if (kept_ && restored) fs::removeFile(folder_, configBackupKeptFileName);
            if (!restored)
                CLI_TRACE_ERROR(std::string("The previous backup could not be put back; it is kept as ") +
                                configBackupKeptFileName);
        } catch (...) {}
    }

    fs::NativePathPtr folder_;
    std::string target_;
    std::string backup_;
    bool changed_;
    // The names written or linked so far.
    std::vector<const char*> staged_;
    // The previous backup has its second name; the backup's place was changed.
    bool kept_ = false;
    bool backupReplaced_ = false;
    bool done_ = false;
};

}  // namespace

NotSavedException::NotSavedException(const std::string& path, const std::string& where, int error)
    : ClientException("The settings were not saved: \"" + path + "\" cannot be written" + where + "." +
                      (error != 0 ? "\n" + describeSystemError(error) : std::string())) {}

NotSavedException::NotSavedException(const std::string& text) : ClientException(text) {}

void setNoticeSink(NoticeSink sink) {
    std::lock_guard<std::mutex> guard(noticeLock());
    noticeSink() = std::move(sink);
    toldNotices().clear();
}

// ---- Transaction -------------------------------------------------------------

Transaction::Transaction(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Transaction::~Transaction() = default;

std::shared_ptr<Transaction> Transaction::open(std::weak_ptr<Transaction>& slot) {
    if (std::shared_ptr<Transaction> live = slot.lock()) return live;
    std::shared_ptr<Transaction> created;
    std::string noFolder;
    const fs::NativePathPtr folder = fs::getSettingsFolder(&noFolder);
    if (folder->isEmpty()) {
        // Nothing is wrong with a file: there is no folder to hold one.
        CLI_TRACE_WARN("No settings folder: " + noFolder);
        notice("There is no settings folder: " + noFolder +
               ". No settings are read or saved, and the run keeps no trace.");
        created = std::make_shared<Transaction>(std::unique_ptr<Impl>(
            new DevNullImpl("The change was not saved: there is no settings folder (" + noFolder + ").")));
        slot = created;
        return created;
    }
    try {
        created = std::make_shared<Transaction>(std::unique_ptr<Impl>(new RealImpl(folder)));
    } catch (const std::exception& e) {
        CLI_TRACE_WARN(std::string("Failed to open configuration with: ") + e.what());
        notice("The configuration file " + quoted(configFileName) + " in the settings folder cannot be read: " +
               e.what() + ". Its settings are not used, and no change is saved until it is repaired or removed.");
        created = std::make_shared<Transaction>(std::unique_ptr<Impl>(new DevNullImpl(notSavedText(e.what()))));
    }
    slot = created;
    return created;
}

rapidjson::Document& Transaction::document() { return impl_->document_; }

void Transaction::commit() { impl_->commit(); }

void Transaction::markModified() { impl_->markModified(); }

bool Transaction::isModified() const { return impl_->isModified(); }

bool Transaction::remove(const Removal& removal) {
    const bool found = removal(impl_->document_);
    if (found) impl_->markModified();
    impl_->removeFromBackup(removal);
    return found;
}

// ---- Impl --------------------------------------------------------------------

Transaction::Impl::Impl() { document_.SetObject(); }

Transaction::Impl::~Impl() = default;

void Transaction::Impl::removeFromBackup(const Removal&) {}

// ---- RealImpl ----------------------------------------------------------------

Transaction::RealImpl::RealImpl() : RealImpl(fs::getSettingsFolder()) {}

Transaction::RealImpl::RealImpl(fs::NativePathPtr folder) : folder_(std::move(folder)) {
    if (!folder_ || folder_->isEmpty()) throw std::runtime_error("Failed to obtain config directory");
    // Reading, changing and writing the file is one step among all runs: the
    // lock is held until the transaction is committed or dropped.
    lock_ = fs::lockFolder(folder_);
    if (!lock_) CLI_TRACE_WARN("The configuration is used without its lock");

    std::string reason;
    utils::JsonParseResult parse;
    fs::FileHandle file;
    const ReadOutcome mainOutcome = readFile(folder_, configFileName, document_, reason, parse, file);
    if (mainOutcome == ReadOutcome::read) {
        hadFile_ = true;
        unsigned mode = 0;
        if (fs::filePermissions(file, mode) && (mode & othersMask) != 0) {
            // Permission bits only: at most four octal digits.
            char modeText[16];
            std::snprintf(modeText, sizeof modeText, "%04o", mode & 07777u);
            const bool limited = fs::restrictToOwner(file);
            notice(
                "The configuration file " + quoted(configFileName) +
                " in the settings folder could be used by other users (mode " + modeText + ")" +
                (limited ? "; it is now its owner's alone (mode 0600)." : " and could not be limited to its owner."));
        }
        return;
    }

    // The backup the client keeps; a damaged or unreadable one counts as no file.
    std::string backupReason;
    utils::JsonParseResult backupParse;
    fs::FileHandle backup;
    if (readFile(folder_, configBackupFileName, document_, backupReason, backupParse, backup) == ReadOutcome::read) {
        if (mainOutcome == ReadOutcome::unreadable) {
            // The damaged file may hold the user's own edits: it is left for
            // them to repair, and nothing is written over it.
            damagedReason_ = reason;
            CLI_TRACE_WARN("Failed to open configuration with: " + reason);
            notice("The configuration file " + quoted(configFileName) + " in the settings folder cannot be read (" +
                   reason + "); its backup " + quoted(configBackupFileName) +
                   " is used instead, and no change is saved until the file is repaired or removed.");
        }
        return;
    }
    if (mainOutcome == ReadOutcome::missing) return;
    // The reason is for the user: it names what is wrong with the file.
    throw std::runtime_error(reason);
}

void Transaction::RealImpl::commit() {
    if (!open_) throw std::runtime_error("Transaction is already closed");
    open_ = false;
    // Released as the commit ends, however it ends.
    const fs::FolderLockPtr lock = std::move(lock_);
    if (!modified_ && backupRemovals_.empty()) return;
    if (!damagedReason_.empty()) {
        // The document came from the backup and held nothing to remove:
        // neither does the backup.
        if (!modified_) return;
        throw ClientException(notSavedText(damagedReason_));
    }

    const std::string target = fs::appendPath(folder_->toString(), configFileName);
    // A file this user may not write is not replaced behind its owner's
    // back, and its backup is not given up for a write that cannot happen:
    // nothing in the folder is touched.
    if (hadFile_ && modified_) {
        const int error = fs::writeAccessError(target);
        if (error != 0) throw NotSavedException(target, std::string(), error);
    }
    CommitFiles files(folder_, target, modified_);
    files.clearLeftovers();
    rapidjson::Document backup;
    const BackupChange change = backupChange(backup);
    if (!modified_ && change == BackupChange::none) return;
    // Everything new is written and synced under names of its own first, so
    // that a failure up to here has changed nothing in place.
    if (modified_) files.write(document_, configTempFileName, target);
    if (change == BackupChange::previousFile) files.stagePreviousAsBackup();
    if (change == BackupChange::document)
        files.write(backup, configBackupTempFileName, fs::appendPath(folder_->toString(), configBackupFileName));
    // Then each takes its place in one step, the backup first: at no moment
    // does the backup alone hold what the user removed. A step that fails
    // puts back what the steps before it replaced.
    if (change != BackupChange::none) files.replaceBackup(change == BackupChange::removed);
    if (modified_) files.place(configTempFileName);
    const int error = files.finish();
    // The names just moved and removed are the folder's: until the folder is
    // written through, a power loss may take back the new "config.json", or
    // bring back a backup that held what was removed, though every file was
    // synced.
    int syncError = 0;
    const bool synced = fs::syncFolder(folder_, &syncError);
    // The change is in place; but a removal is not reported as done while
    // the replaced backup, which could not be removed, still holds what was
    // removed.
    if (error != 0 && keptHoldsRemoved())
        throw ClientException("The change was saved, but the previous backup \"" +
                              fs::appendPath(folder_->toString(), configBackupKeptFileName) +
                              "\" still holds what was removed, and it cannot be removed: remove it yourself.\n" +
                              describeSystemError(error));
    // As a file that cannot be synced, a folder that cannot be is a failure
    // of the save; the files stay in place, as nothing can put the previous
    // ones back more surely.
    if (!synced)
        throw ClientException("The change was saved, but the settings folder \"" + folder_->toString() +
                              "\" cannot be written through to the disk: a power loss may still take the change "
                              "back.\n" +
                              describeSystemError(syncError));
}

bool Transaction::RealImpl::keptHoldsRemoved() {
    if (backupRemovals_.empty()) return false;
    rapidjson::Document kept;
    std::string reason;
    utils::JsonParseResult parse;
    fs::FileHandle file;
    const ReadOutcome outcome = readFile(folder_, configBackupKeptFileName, kept, reason, parse, file);
    file.reset();
    if (outcome == ReadOutcome::missing) return false;
    // What cannot be read cannot be shown to hold nothing removed.
    if (outcome != ReadOutcome::read) return true;
    bool found = false;
    for (const Removal& removal : backupRemovals_) found = removal(kept) || found;
    return found;
}

Transaction::RealImpl::BackupChange Transaction::RealImpl::backupChange(rapidjson::Document& backup) {
    // A changed "config.json" becomes the backup; without removals, as the
    // very file it was.
    const bool fromCurrent = hadFile_ && modified_;
    if (backupRemovals_.empty()) return fromCurrent ? BackupChange::previousFile : BackupChange::none;
    std::string reason;
    utils::JsonParseResult parse;
    fs::FileHandle file;
    const ReadOutcome outcome =
        readFile(folder_, fromCurrent ? configFileName : configBackupFileName, backup, reason, parse, file);
    file.reset();
    // The file that was to become the backup is gone or changed under the
    // lock: no backup is kept rather than an old one. A backup that cannot be
    // read is never read by the client either.
    if (outcome != ReadOutcome::read) return fromCurrent ? BackupChange::removed : BackupChange::none;
    bool removed = false;
    for (const Removal& removal : backupRemovals_) removed = removal(backup) || removed;
    if (!removed) return fromCurrent ? BackupChange::previousFile : BackupChange::none;
    CLI_TRACE_INFO(std::string("Taking what was removed out of the backup ") + configBackupFileName);
    return BackupChange::document;
}

void Transaction::RealImpl::markModified() { modified_ = true; }

void Transaction::RealImpl::removeFromBackup(const Removal& removal) { backupRemovals_.push_back(removal); }

bool Transaction::RealImpl::isModified() const { return modified_; }

// ---- DevNullImpl -------------------------------------------------------------

Transaction::DevNullImpl::DevNullImpl(std::string notSaved) : notSaved_(std::move(notSaved)) {}

void Transaction::DevNullImpl::commit() {
    // The configuration on disk could not be read, so it is left exactly as it
    // is; a change the user asked for must not be reported as done.
    if (!changeRefused_) return;
    changeRefused_ = false;
    throw ClientException(notSaved_);
}

void Transaction::DevNullImpl::markModified() { changeRefused_ = true; }

bool Transaction::DevNullImpl::isModified() const { return false; }

}  // namespace Config
}  // namespace cli
