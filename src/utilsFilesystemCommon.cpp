/*
 * Opens, creates, copies, moves, locks and removes files on top of the platform calls, turning
 * their error numbers into trace lines and simple results such as an empty handle, an empty path
 * or false. Files named by folder and name are opened without following a symbolic link;
 * openForReading and openForWriting follow one for a whole path. To swap a file for a new one, a
 * caller takes a name from createTemporaryBeside, writes and syncs the data, then calls
 * replaceFile. The shared state is the last folder problem, the table of held locks and the common
 * empty path, each behind its own mutex.
 */
#include "utilsFilesystemCommon.h"

#include <errno.h>
#include <stdio.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/knownFolder.h"
#include "utilsTracing.h"

namespace cli {
namespace fs {

namespace {

const char separator = '/';
const unsigned standardFileMode = 0666;
const unsigned privateFileMode = 0600;
const unsigned folderMode = 0700;
// Fresh names tried before a temporary file is given up.
const int temporaryNameAttempts = 16;

// The path is const once made, so copies of the pointer can be shared without copying or locking
// the text.
NativePathPtr makePath(NativeString path) { return std::make_shared<const NativePath::Impl>(std::move(path)); }

// A null folder counts as an empty path; the static string gives the reference something to refer
// to. Otherwise the reference lasts only as long as the folder's path object.
const NativeString& nativeOf(const NativePathPtr& folder) {
    static const NativeString none;
    return folder ? folder->native() : none;
}

// The separator is added even when the folder is empty, which gives "/name" in the root. Test a
// folder with isEmpty() before naming files in it.
NativeString join(const NativePathPtr& folder, const std::string& name) {
    NativeString joined = nativeOf(folder);
    joined += separator;
    joined += name;
    return joined;
}

// The handle now owns the stream and closes it. The result of that fclose is dropped, so a caller
// that must know whether its data was written calls syncFile first.
FileHandle adopt(std::FILE* stream) { return FileHandle(stream, &std::fclose); }

std::mutex& problemLock() {
    static std::mutex lock;
    return lock;
}

// Read or change this text only while holding problemLock().
std::string& folderProblemText() {
    static std::string text;
    return text;
}

// Tells a missing file from a failure: for ENOENT there is no file and `failed` is not set, while
// the other ways out without a file set it. That includes a file that vanishes between the
// examination and the opening.
OpenResult openForReadingAt(const std::string& path, bool followLinks) {
    OpenResult result;
    platform::FileStatus status;
    int error = platform::statPath(path, status, followLinks);
    if (error == ENOENT) {
        // A file that is not there yet (the settings, the cache index) is
        // no failure: the caller goes on without it.
        CLI_TRACE_STREAM(traceLevelInfo, "File \"" << path << "\" does not exist");
        return result;
    }
    if (error != 0) {
        CLI_TRACE_STREAM(traceLevelError, "Failed to stat \"" << path << "\". errno=" << error);
        result.failed = true;
        return result;
    }
    // Tested before opening, because opening a named pipe for reading can wait until a writer
    // turns up.
    if (!status.regular) {
        CLI_TRACE_STREAM(traceLevelError, "Path  \"" << path << "\" does not point to a file");
        result.failed = true;
        return result;
    }
    std::FILE* stream = platform::openStream(path, platform::OpenMode::read, 0, false, followLinks, error);
    if (stream == nullptr) {
        CLI_TRACE_STREAM(traceLevelError, "Failed to open \"" << path << "\" for reading. errno=" << error);
        result.failed = true;
        return result;
    }
    result.file = adopt(stream);
    return result;
}

FileHandle openForWritingAt(const std::string& path, platform::OpenMode mode, FilePermissions permissions,
                            bool followLinks, int* failure = nullptr) {
    const bool ownerOnly = permissions == FilePermissions::ownerOnly;
    int error = 0;
    std::FILE* stream =
        platform::openStream(path, mode, ownerOnly ? privateFileMode : standardFileMode, ownerOnly, followLinks, error);
    if (stream == nullptr) {
        CLI_TRACE_STREAM(traceLevelError, "Failed to open \"" << path << "\" for writing. errno=" << error);
        // Written only on failure; after a success the caller's variable keeps its old value.
        if (failure != nullptr) *failure = error;
        return FileHandle();
    }
    return adopt(stream);
}

// Keeps `error` for a caller that asked for it.
bool failed(int error, int* failure) {
    // Returning false lets a caller store the error and leave in one statement.
    if (failure != nullptr) *failure = error;
    return false;
}

}  // namespace

NativePath::~NativePath() = default;

NativePath::Impl::Impl(NativeString path) : path_(std::move(path)) {}

bool NativePath::Impl::isEmpty() const { return path_.empty(); }

std::string NativePath::Impl::toString() const { return path_; }

// Never null, so callers can ask isEmpty() directly. The weak pointer lets the object go when
// nobody uses it, and the lock covers both the look and the creation, so that two threads do not
// each make one.
NativePathPtr emptyPath() {
    static std::mutex lock;
    static std::weak_ptr<const NativePath::Impl> shared;
    std::lock_guard<std::mutex> guard(lock);
    NativePathPtr path = shared.lock();
    if (!path) {
        path = makePath(NativeString());
        shared = path;
    }
    return path;
}

NativePathPtr getLocalAppDataFolder(std::string* problem) {
    std::string folder = platform::localAppDataFolder(problem);
    if (folder.empty()) return emptyPath();
    return makePath(std::move(folder));
}

// Gives the subfolder's path, or the empty path with the cause in `failure`. An existing folder
// goes through the same ownership test as a new one, so a folder made earlier by someone else is
// caught too.
NativePathPtr makeSubfolder(const NativePathPtr& folder, const std::string& name, std::string* failure) {
    NativeString path = join(folder, name);
    int error = platform::createDirectory(path, folderMode);
    // EEXIST says only that the name is taken, not that a folder has it; getSettingsFolder tests
    // for that itself.
    if (error != 0 && error != EEXIST) {
        CLI_TRACE_STREAM(traceLevelError, "Failed to create directory \"" << path << "\" with: " << error);
        if (failure != nullptr) *failure = "the folder \"" + path + "\" cannot be made (" + std::strerror(error) + ")";
        return emptyPath();
    }
    // Whoever can replace or write this folder could read and plant the
    // client's files: such a folder is not used (as ssh treats its own).
    const std::string problem = platform::privateFolderProblem(path);
    if (!problem.empty()) {
        const std::string text = "The folder \"" + path + "\" is not used: it " + problem +
                                 ". It must be a folder of your own that only you can write.";
        CLI_TRACE_ERROR(text);
        // The same cause in the caller's words; the problem itself is told
        // apart, with what to do about it.
        if (failure != nullptr) *failure = "the folder \"" + path + "\" " + problem;
        // Only the latest problem is kept; it waits here until takeFolderProblem fetches it.
        std::lock_guard<std::mutex> guard(problemLock());
        folderProblemText() = text;
        return emptyPath();
    }
    return makePath(std::move(path));
}

// The swap empties the stored text, so a problem is handed out once and the next call returns an
// empty string.
std::string takeFolderProblem() {
    std::lock_guard<std::mutex> guard(problemLock());
    std::string text;
    text.swap(folderProblemText());
    return text;
}

NativePathPtr getSettingsFolder(std::string* problem) {
    NativePathPtr dataFolder = getLocalAppDataFolder(problem);
    if (dataFolder->isEmpty()) {
        CLI_TRACE_ERROR("$HOME directory is not set or not available");
        return emptyPath();
    }
    const NativePathPtr folder = makeSubfolder(dataFolder, ".halvcmd", problem);
    // makeSubfolder has already filled `problem` with the cause.
    if (folder->isEmpty()) return folder;
    // A file (or a pipe, a device) of that name is no folder: nothing of the
    // settings or the trace can be opened below it, and the user is told so,
    // not of a file below it.
    platform::FileStatus status;
    // Needed because makeSubfolder accepts a name that is already taken. If the examination itself
    // fails, the folder is passed on and the later opening of a file reports the trouble.
    if (platform::statPath(folder->native(), status, false) == 0 && !status.directory) {
        const std::string what = status.regular ? "a file" : "no folder";
        CLI_TRACE_ERROR("The settings folder \"" + folder->native() + "\" is not used: it is " + what +
                        ", not a folder");
        if (problem != nullptr) *problem = "\"" + folder->native() + "\" is " + what + ", not a folder";
        return emptyPath();
    }
    return folder;
}

OpenResult openForReading(const std::string& path) { return openForReadingAt(path, true); }

// Unlike the overload for a whole path, this does not read through a symbolic link put in place of
// the client's own file.
OpenResult openForReading(const NativePathPtr& folder, const std::string& name) {
    return openForReadingAt(join(folder, name), false);
}

FileHandle openForWriting(const std::string& path, FilePermissions permissions) {
    return openForWritingAt(path, platform::OpenMode::write, permissions, true);
}

FileHandle openForWriting(const NativePathPtr& folder, const std::string& name, FilePermissions permissions) {
    return openForWritingAt(join(folder, name), platform::OpenMode::write, permissions, false);
}

// Differs from openForWriting on a whole path in that a symbolic link at `path` is not followed.
FileHandle openForReplacing(const std::string& path) {
    return openForWritingAt(path, platform::OpenMode::write, FilePermissions::standard, false);
}

// Fails when the name is taken, with EEXIST in `error`, so that a caller can tell this from other
// failures and try another name.
FileHandle createNewFile(const NativePathPtr& folder, const std::string& name, FilePermissions permissions,
                         int* error) {
    return openForWritingAt(join(folder, name), platform::OpenMode::createNew, permissions, false, error);
}

FileHandle createCacheFile(const NativePathPtr& folder, const std::string& name) {
    return openForWritingAt(join(folder, name), platform::OpenMode::createCache, FilePermissions::ownerOnly, false);
}

FileHandle createTemporaryBeside(const std::string& target, std::string& temporaryPath, int* failure) {
    // A file of the owner's alone (or of a few) is not replaced by one that
    // all may read; set-id and sticky bits are never handed on.
    platform::FileStatus existing;
    // Only a regular file passes on its mode and owner; for a missing target or one of another
    // kind the new file gets the standard mode.
    const bool replacing = platform::statPath(target, existing, false) == 0 && existing.regular;
    // The mask keeps the nine access bits: 04755 becomes 0755.
    const unsigned permissions = replacing ? (existing.permissions & 0777u) : standardFileMode;
    std::random_device source;
    // Stays EEXIST when all the attempts meet taken names, and that is then what the caller is
    // told.
    int error = EEXIST;
    for (int attempt = 0; attempt < temporaryNameAttempts; ++attempt) {
        // Two draws of 32 bits fill the upper and lower halves, which gives the 16 hex digits of
        // the suffix.
        const unsigned long long value = (static_cast<unsigned long long>(source()) << 32) ^ source();
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%016llx", value);
        // The name lies in the target's own folder, because a rename works only within one file
        // system.
        const std::string candidate = target + suffix + ".tmp";
        std::FILE* stream =
            platform::openStream(candidate, platform::OpenMode::createNew, permissions, replacing, false, error);
        if (stream == nullptr) {
            // Only a taken name is worth another attempt; other errors would meet the next name as
            // well.
            if (error == EEXIST) continue;
            CLI_TRACE_STREAM(traceLevelError, "Failed to create \"" << candidate << "\" errno=" << error);
            break;
        }
        // The replacement stays its owner's file, also when another user
        // (root) writes it. A user who may not give it away (EPERM) makes it
        // their own, as any new file; its mode keeps others out as before.
        error = replacing ? platform::setStreamOwner(stream, existing.owner, existing.group) : 0;
        if (error == 0 || error == EPERM) {
            temporaryPath = candidate;
            return adopt(stream);
        }
        CLI_TRACE_STREAM(traceLevelError,
                         "Failed to give \"" << candidate << "\" the owner of \"" << target << "\" errno=" << error);
        // No handle owns the stream yet, so it is closed by hand before the unused file is
        // deleted.
        std::fclose(stream);
        platform::deleteFile(candidate);
        break;
    }
    if (failure != nullptr) *failure = error;
    // No file was made under this name: unlike the names tried above, it has no random part. It
    // must not be written to or moved as if it were the temporary file.
    temporaryPath = target + ".tmp";
    return FileHandle();
}

PathKind pathKind(const std::string& path) {
    platform::FileStatus status;
    const int error = platform::statPath(path, status, false);
    // What cannot be examined is not taken for missing; nothing is under a
    // file (ENOTDIR).
    if (error != 0) return error == ENOENT || error == ENOTDIR ? PathKind::missing : PathKind::other;
    if (status.regular) return PathKind::regular;
    if (status.directory) return PathKind::directory;
    // Asked last, since a link that is not followed counts as neither a regular file nor a folder.
    // Pipes, devices and the like end up as `other`.
    return platform::isSymbolicLink(path) ? PathKind::symbolicLink : PathKind::other;
}

bool removeFile(const std::string& path, int* failure) {
    int error = platform::deleteFile(path);
    // A file that is already gone counts as removed, so the call can be repeated.
    if (error == 0 || error == ENOENT) return true;
    CLI_TRACE_STREAM(traceLevelError, "Failed to remove \"" << path << "\" with " << error);
    return failed(error, failure);
}

bool removeFile(const NativePathPtr& folder, const std::string& name, int* failure) {
    return removeFile(join(folder, name), failure);
}

// Uses the move that does not replace, so an existing `to` makes it fail; replaceFile is the one
// that overwrites. The error number is not handed out.
bool renameFile(const std::string& from, const std::string& to) {
    if (platform::moveNoReplace(from, to) == 0) return true;
    CLI_TRACE_STREAM(traceLevelError, "Failed to rename \"" << from << "\" to \"" << to << "\"");
    return false;
}

bool renameFile(const NativePathPtr& folder, const std::string& fromName, const std::string& toName) {
    return renameFile(join(folder, fromName), join(folder, toName));
}

// Sync the data of `from` before this step, or a crash soon after could leave `to` with incomplete
// content although the old file is gone.
bool replaceFile(const std::string& from, const std::string& to, int* failure) {
    const int error = platform::moveReplace(from, to);
    if (error == 0) return true;
    CLI_TRACE_STREAM(traceLevelError, "Failed to move \"" << from << "\" over \"" << to << "\" with " << error);
    return failed(error, failure);
}

// Both names then stand for one file, so a change made through one is seen through the other.
// There is no fallback to a copy here.
bool linkFile(const NativePathPtr& folder, const std::string& fromName, const std::string& toName, int* failure) {
    const int error = platform::linkFile(join(folder, fromName), join(folder, toName));
    if (error == 0) return true;
    CLI_TRACE_STREAM(traceLevelError, "Failed to link \"" << fromName << "\" as \"" << toName << "\" with " << error);
    return failed(error, failure);
}

namespace {

// A link the file system refuses as such, where a copy can stand in: no
// second names at all (vfat answers EPERM; others ENOTSUP, or ENOSYS where
// the call is not there), none across file systems (EXDEV), or no more for
// that file (EMLINK). Any other error is a failure of its own.
bool linkRefused(int error) {
    // ENOTSUP and EOPNOTSUPP are one number on Linux but may differ on other systems, so both are
    // tested. EEXIST is not among these: a taken name is a true failure.
    return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS || error == EXDEV ||
           error == EMLINK;
}

// Bytes copied at a time.
const std::size_t copyChunk = 64 * 1024;

}  // namespace

// Copies to a name that must not exist yet, and reports success only after the data is synced. On
// failure nothing of the copy is meant to stay, and `failure` receives an error number that is
// never 0.
bool copyFile(const NativePathPtr& folder, const std::string& fromName, const std::string& toName,
              FilePermissions permissions, std::uint64_t maxBytes, int* failure) {
    const NativeString from = join(folder, fromName);
    const NativeString to = join(folder, toName);
    platform::FileStatus status;
    int error = platform::statPath(from, status, false);
    // The examination succeeded but found no regular file, so an error number is chosen here;
    // leaving 0 would let the code below open it.
    if (error == 0 && !status.regular) error = status.directory ? EISDIR : EINVAL;
    FileHandle source;
    if (error == 0) {
        std::FILE* stream = platform::openStream(from, platform::OpenMode::read, 0, false, false, error);
        if (stream != nullptr) source = adopt(stream);
    }
    if (!source) {
        CLI_TRACE_STREAM(traceLevelError, "Failed to open \"" << from << "\" for copying. errno=" << error);
        return failed(error, failure);
    }
    // createNew refuses an existing target, which also means that the deletion further down can
    // only hit a file made by this call.
    FileHandle copy = openForWritingAt(to, platform::OpenMode::createNew, permissions, false, &error);
    if (!copy) return failed(error, failure);
    std::vector<char> buffer(copyChunk);
    bool copied = true;
    std::uint64_t total = 0;
    // Cleared so that the value read after the loop does not come from an earlier call.
    errno = 0;
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), source.get());
        // Counted before writing, so the limit is never exceeded on disk. With a maxBytes of
        // 100000, a file of that size passes as 65536 and 34464 bytes; one byte more stops before
        // the second chunk is written.
        total += got;
        // A file larger than any the client reads is no settings file.
        if (total > maxBytes) {
            copied = false;
            errno = EFBIG;
            break;
        }
        if (got != 0 && std::fwrite(buffer.data(), 1, got, copy.get()) != got) copied = false;
        // A short read means the end of the file or a read error; ferror tells them apart after
        // the loop. A file of exactly one chunk takes one more round, which reads 0 bytes.
        if (!copied || got < buffer.size()) break;
    }
    if (std::ferror(source.get()) != 0 || std::ferror(copy.get()) != 0) copied = false;
    error = errno;
    if (copied) {
        errno = 0;
        // fwrite may have only filled a buffer, so a full disk can show up first at this point.
        copied = syncFile(copy);
        error = errno;
    }
    if (copied) return true;
    // Some failures leave errno at 0; the caller still has to receive an error.
    if (error == 0) error = EIO;
    // The handle is closed first, then the partial file is removed, so that a later attempt finds
    // the name free.
    copy.reset();
    platform::deleteFile(to);
    CLI_TRACE_STREAM(traceLevelError, "Failed to copy \"" << from << "\" as \"" << to << "\" with " << error);
    return failed(error, failure);
}

// Tries a hard link and copies only where linkRefused says that links are not to be had.
// `permissions` and `maxBytes` matter for the copy alone: a link keeps the mode of the file. A
// copy is a separate file and does not follow later changes to the first one.
bool linkOrCopyFile(const NativePathPtr& folder, const std::string& fromName, const std::string& toName,
                    FilePermissions permissions, std::uint64_t maxBytes, int* failure) {
    const int error = platform::linkFile(join(folder, fromName), join(folder, toName));
    if (error == 0) return true;
    if (!linkRefused(error)) {
        CLI_TRACE_STREAM(traceLevelError,
                         "Failed to link \"" << fromName << "\" as \"" << toName << "\" with " << error);
        return failed(error, failure);
    }
    CLI_TRACE_STREAM(traceLevelInfo, "No second name \"" << toName << "\" for \"" << fromName << "\" here (errno "
                                                         << error << "); it is copied");
    return copyFile(folder, fromName, toName, permissions, maxBytes, failure);
}

std::string kindOf(const std::string& path) { return platform::kindOfPath(path); }

int writeAccessError(const std::string& path) { return platform::writeAccess(path); }

// Takes over the descriptor; the destructor releases it when the last FolderLockPtr goes.
FolderLock::FolderLock(int descriptor) : descriptor_(descriptor) {}

FolderLock::~FolderLock() { platform::unlockFile(descriptor_); }

// Within the process, callers for the same folder share one lock, which lasts until the last of
// them drops it. Folders are told apart by their path text, so two spellings of one folder count
// as two.
FolderLockPtr lockFolder(const NativePathPtr& folder) {
    static std::mutex lock;
    static std::map<NativeString, std::weak_ptr<FolderLock>> held;
    const NativeString& path = nativeOf(folder);
    // Held across the platform call as well, so that two threads cannot both find the slot empty
    // and ask the system for the same lock.
    std::lock_guard<std::mutex> guard(lock);
    std::weak_ptr<FolderLock>& slot = held[path];
    // The table holds weak pointers, so it does not keep a folder locked by itself; an expired
    // entry is simply filled again.
    if (FolderLockPtr shared = slot.lock()) return shared;
    int error = 0;
    const int descriptor = platform::lockFolderExclusive(path, error);
    if (descriptor < 0) {
        CLI_TRACE_STREAM(traceLevelError, "Failed to lock \"" << path << "\" with " << error);
        // Removes the slot that the lookup above may just have added. `slot` refers to nothing
        // after this.
        held.erase(path);
        return FolderLockPtr();
    }
    FolderLockPtr created = std::make_shared<FolderLock>(descriptor);
    slot = created;
    return created;
}

// False for an empty handle, with `mode` left unset by this function.
bool filePermissions(const FileHandle& file, unsigned& mode) {
    return file && platform::streamPermissions(file.get(), mode) == 0;
}

// Works on the open file and not on a path, so a rename in the meantime cannot direct it to
// another file.
bool restrictToOwner(const FileHandle& file) {
    return file && platform::setStreamPermissions(file.get(), privateFileMode) == 0;
}

// The order matters: fflush hands the stream's buffer to the system, and the sync can only write
// out what the system already has.
bool syncFile(const FileHandle& file) {
    return file && std::fflush(file.get()) == 0 && platform::syncStream(file.get()) == 0;
}

// Syncing a file does not secure its name. After creating, linking or renaming, the folder has to
// be synced too, or a crash may undo the change of names.
bool syncFolder(const NativePathPtr& folder, int* failure) {
    const int error = platform::syncFolder(nativeOf(folder));
    if (error == 0) return true;
    CLI_TRACE_STREAM(traceLevelError, "Failed to sync the folder \"" << nativeOf(folder) << "\" with " << error);
    return failed(error, failure);
}

// A folder or any other kind of entry counts as existing. An entry that cannot be examined gives
// false, just like a missing one; pathKind tells the two apart.
bool fileExists(const std::string& path) {
    platform::FileStatus status;
    return platform::statPath(path, status) == 0;
}

bool fileExists(const NativePathPtr& folder, const std::string& name) {
    platform::FileStatus status;
    return platform::statPath(join(folder, name), status, false) == 0;
}

// Returns bare names, not paths, and regular entries only. A folder that cannot be listed gives
// the same empty result as one without matches.
std::vector<std::string> filesEndingWith(const NativePathPtr& folder, const std::string& suffix) {
    std::vector<std::string> found;
    std::vector<platform::DirectoryEntry> entries;
    if (platform::listDirectory(nativeOf(folder), entries) != 0) return found;
    for (const platform::DirectoryEntry& entry : entries) {
        // The length is compared first because the subtraction is unsigned and would wrap for a
        // name shorter than the suffix. For "a.tmp" and ".tmp" the comparison starts at 5 - 4 = 1.
        if (entry.kind == platform::DirectoryEntry::file && entry.name.size() >= suffix.size() &&
            entry.name.compare(entry.name.size() - suffix.size(), suffix.size(), suffix) == 0)
            found.push_back(entry.name);
    }
    return found;
}

// Any answer of the probe other than 0 gives false, a failed probe included, so false does not
// prove that somebody holds the file.
bool fileUnheld(const NativePathPtr& folder, const std::string& name, std::int64_t& modifiedNs) {
    return platform::probeUnheldFile(join(folder, name), modifiedNs) == 0;
}

// Measures by seeking to the end and back, so the caller's position is kept when it succeeds. It
// returns -1 for an empty handle and for a stream that cannot seek, such as a pipe.
std::int64_t getFileSize(const FileHandle& file) {
    if (!file) return -1;
    std::FILE* stream = file.get();
    off_t position = ::ftello(stream);
    if (position < 0) return -1;
    if (::fseeko(stream, 0, SEEK_END) != 0) return -1;
    off_t size = ::ftello(stream);
    if (::fseeko(stream, position, SEEK_SET) != 0) return -1;
    // The size is judged only after the seek back, so the position is restored even when the end
    // could not be read.
    return size < 0 ? -1 : static_cast<std::int64_t>(size);
}

// Both kinds of slash separate, whatever the platform. A path that ends in one gives an empty
// name.
std::string getFileName(const std::string& path) {
    std::string::size_type last = path.find_last_of("/\\");
    if (last == std::string::npos) return path;
    return path.substr(last + 1);
}

// An empty folder gives the name alone, a relative path, where join would give one in the root. An
// existing slash at the end is not doubled.
std::string appendPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    char end = folder.back();
    if (end == '/' || end == '\\') return folder + name;
    return folder + separator + name;
}

// Empties the tree with a stack of its own instead of recursion, so deep nesting does not use up
// the call stack. A folder with subfolders is listed twice: the first pass deletes its files and
// stacks the subfolders, the second comes after those are gone and removes the folder. It stops at
// the first error, with what was deleted until then gone.
bool removeRecursive(const NativeString& path) {
    std::vector<NativeString> folders{path};
    bool rootListed = false;
    std::vector<platform::DirectoryEntry> entries;
    while (!folders.empty()) {
        // A copy, not a reference: push_back below may move the vector's elements.
        const NativeString current = folders.back();
        int error = platform::listDirectory(current, entries);
        if (error != 0) {
            // A missing root means there is nothing to do. Once the root has been listed, a folder
            // that vanishes is an error, as something else is changing the tree.
            if (!rootListed && error == ENOENT) return true;
            CLI_TRACE_ERROR("Failed to remove directory " + current);
            return false;
        }
        rootListed = true;
        bool pushed = false;
        for (const platform::DirectoryEntry& entry : entries) {
            if (entry.name == "." || entry.name == "..") continue;
            NativeString entryPath = current + separator + entry.name;
            if (entry.kind == platform::DirectoryEntry::directory) {
                folders.push_back(std::move(entryPath));
                pushed = true;
                continue;
            }
            // Files, symbolic links (never followed) and anything else.
            if (platform::deleteFile(entryPath) != 0) {
                CLI_TRACE_ERROR("Failed to remove file " + entryPath);
                return false;
            }
            CLI_TRACE_DEBUG("Removed file " + entryPath);
        }
        // Nothing was stacked, so the folder should be empty now. An entry added since the listing
        // makes the removal fail.
        if (!pushed) {
            if (platform::removeDirectory(current) != 0) {
                CLI_TRACE_ERROR("Failed to remove directory " + current);
                return false;
            }
            CLI_TRACE_DEBUG("Removed directory " + current);
            folders.pop_back();
        }
    }
    return true;
}

bool removeFolder(const NativePathPtr& folder) { return removeRecursive(nativeOf(folder)); }

}  // namespace fs
}  // namespace cli
