// Paths, files and the settings folder: the client's only access to the file
// system. File operations report missing, unreadable or unwritable files in
// their results (and in one trace line), never by an exception.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace cli {
namespace fs {

// The platform's own path form: UTF-8 bytes on this platform.
using NativeString = std::string;

// An immutable path.
class NativePath {
public:
    class Impl;

    virtual ~NativePath();
    virtual bool isEmpty() const = 0;
    // The path as UTF-8 text.
    virtual std::string toString() const = 0;
};

class NativePath::Impl : public NativePath {
public:
    explicit Impl(NativeString path);
    bool isEmpty() const override;
    std::string toString() const override;
    const NativeString& native() const { return path_; }

private:
    NativeString path_;
};

// Paths travel as shared pointers; copying one shares the object. A null
// pointer counts as the empty path.
using NativePathPtr = std::shared_ptr<const NativePath::Impl>;

// An open buffered stream, closed when the last holder releases it.
using FileHandle = std::shared_ptr<std::FILE>;

// Opening for reading: the file is open (file set, failed false); the file does
// not exist (file null, failed false); it exists but cannot be used (file null,
// failed true).
struct OpenResult {
    FileHandle file;
    bool failed = false;
};

// Who may use a file created for writing: everyone the umask allows, or only
// the user (mode 0600, also enforced on an existing file).
enum class FilePermissions { standard, ownerOnly };

// Folders.
// Empty when it cannot be had, with `problem` (when given) saying why.
NativePathPtr getLocalAppDataFolder(std::string* problem = nullptr);
// folder + separator + name, after creating that directory (mode 0700). An
// existing object of that name counts as success; other failures give the
// empty path, and so does a folder that is a symbolic link, belongs to another
// user or can be written by group or others (its reason is kept for
// takeFolderProblem). `failure` (when given) says why in a clause.
NativePathPtr makeSubfolder(const NativePathPtr& folder, const std::string& name, std::string* failure = nullptr);
// The message about the last folder refused by makeSubfolder, once; "" when
// none was refused since the last call.
std::string takeFolderProblem();
// ".halvcmd" in the local data folder, created when missing; worked out afresh
// on every call. Empty when it cannot be had, with `problem` (when given)
// saying why in a clause ("HOME is not set").
NativePathPtr getSettingsFolder(std::string* problem = nullptr);
// The shared empty path (the same object while any holder keeps it).
NativePathPtr emptyPath();

// Opening files. An open regular file shuts out writers that open it through
// here (in this or another process) until it is closed; readers share.
// A path given whole (a file the user named) is opened as named, symbolic
// links followed. A name in a folder (the client's own files in the settings
// folder) is never opened through a symbolic link: a link there counts as a
// file that cannot be used, and a missing file is created anew, never reached
// through a link planted meanwhile.
OpenResult openForReading(const std::string& path);
OpenResult openForReading(const NativePathPtr& folder, const std::string& name);
FileHandle openForWriting(const std::string& path, FilePermissions permissions = FilePermissions::standard);
FileHandle openForWriting(const NativePathPtr& folder, const std::string& name,
                          FilePermissions permissions = FilePermissions::standard);
// A file that is written and then moved over another one (the user's
// folders): created or emptied, never opened through a symbolic link as its
// last component, never a device or pipe.
FileHandle openForReplacing(const std::string& path);
// A new file in the folder; null when the name is taken (by anything, a link
// included) or the file cannot be created, with the errno in `error` when
// one is given.
FileHandle createNewFile(const NativePathPtr& folder, const std::string& name,
                         FilePermissions permissions = FilePermissions::ownerOnly, int* error = nullptr);
// The same for a copy that can be made again (a cache): after a crash it may
// be found empty or cut short, so its reader checks it whole.
FileHandle createCacheFile(const NativePathPtr& folder, const std::string& name);

// A new, empty file beside `target`, named "<target>.<random>.tmp" and
// created exclusively (never an existing file, never through a link), so that
// no file of another run or of anyone else is ever opened or cut. A regular
// file at `target` lends it its permission bits (less set-id and sticky), so
// that a replacement is no more open than what it replaces, and its owner and
// group where the process may give them; otherwise it gets the usual ones. Its name is stored in `temporaryPath`; null when no such
// file could be created, with the errno in `error` when one is given.
FileHandle createTemporaryBeside(const std::string& target, std::string& temporaryPath, int* error = nullptr);

// What a path names, without following a symbolic link there.
enum class PathKind { missing, regular, symbolicLink, directory, other };
PathKind pathKind(const std::string& path);

// True when the file was removed or was not there; the errno in `error`
// otherwise, when one is given.
bool removeFile(const std::string& path, int* error = nullptr);
bool removeFile(const NativePathPtr& folder, const std::string& name, int* error = nullptr);

// Moves a file; never replaces an existing target (remove it first).
bool renameFile(const std::string& from, const std::string& to);
bool renameFile(const NativePathPtr& folder, const std::string& fromName, const std::string& toName);

// Moves `from` over `to` in one step: `to` is either the old file or the new
// one, never missing; a symbolic link at `to` is replaced, not followed. The
// errno in `error` on failure, when one is given.
bool replaceFile(const std::string& from, const std::string& to, int* error = nullptr);

// A second name `toName` for the file `fromName` of the folder (a hard link);
// false when `toName` exists or the link cannot be made, with the errno in
// `error` when one is given.
bool linkFile(const NativePathPtr& folder, const std::string& fromName, const std::string& toName,
              int* error = nullptr);

// A new file `toName` in the folder (created as createNewFile does) that
// holds the bytes of the regular file `fromName` (never read through a
// symbolic link), written through to the disk; a file of more than
// `maxBytes` is refused (EFBIG). On failure nothing is left under `toName`,
// and the errno is in `error` when one is given.
bool copyFile(const NativePathPtr& folder, const std::string& fromName, const std::string& toName,
              FilePermissions permissions, std::uint64_t maxBytes, int* error = nullptr);
// A second name `toName` for the file `fromName` as linkFile gives it; where
// the file system has no second names (it refuses the link as such), a copy
// as copyFile makes it, with `permissions`.
bool linkOrCopyFile(const NativePathPtr& folder, const std::string& fromName, const std::string& toName,
                    FilePermissions permissions, std::uint64_t maxBytes, int* error = nullptr);

// What `path` itself names, in the user's words ("a folder", "a symbolic
// link", "a named pipe (FIFO)", ...; a link is not followed); "" when it
// cannot be examined.
std::string kindOf(const std::string& path);

// 0 when this user may change `path` (a folder: create and remove names in
// it; a file: read and write it), else the errno that says why not.
int writeAccessError(const std::string& path);

// An exclusive lock on a folder, held while the object lives.
class FolderLock {
public:
    explicit FolderLock(int descriptor);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int descriptor_;
};
using FolderLockPtr = std::shared_ptr<FolderLock>;
// Takes the exclusive advisory lock of the folder itself (no file is made
// for it), waiting while another process holds it. Holders in one process
// share one lock, so that a second holder never waits for the first. Null
// (traced) when the folder cannot be opened or locked.
FolderLockPtr lockFolder(const NativePathPtr& folder);

// The permission bits of an open file in `mode`; false when they cannot be read.
bool filePermissions(const FileHandle& file, unsigned& mode);
// Limits an open file to its owner (mode 0600); false on failure.
bool restrictToOwner(const FileHandle& file);
// Writes an open file's buffered data through to the disk; false on failure.
bool syncFile(const FileHandle& file);
// Writes a folder's names through to the disk (the files just moved, made or
// removed in it); the errno in `error` on failure, when one is given.
bool syncFolder(const NativePathPtr& folder, int* error = nullptr);

// True when something of that name exists (a folder too; in a folder, a
// symbolic link itself, whether or not it points anywhere).
bool fileExists(const std::string& path);
bool fileExists(const NativePathPtr& folder, const std::string& name);

// The regular files of the folder whose names end with `suffix`; symbolic
// links and anything other than a file are left out, never followed. Empty
// when the folder cannot be read.
std::vector<std::string> filesEndingWith(const NativePathPtr& folder, const std::string& suffix);
// True when `name` is a regular file of the folder (not reached through a
// symbolic link) that no open through here holds at the moment, with the
// time of its last change in `modifiedNs`. The test takes the file's lock for
// a moment: a run about to open the file would find it taken.
bool fileUnheld(const NativePathPtr& folder, const std::string& name, std::int64_t& modifiedNs);

// The size in bytes, or -1; the position is kept.
std::int64_t getFileSize(const FileHandle& file);

// The last component; slash and backslash both separate.
std::string getFileName(const std::string& path);

// folder + separator + name; the name alone for an empty folder; no separator
// added when the folder ends with one.
std::string appendPath(const std::string& folder, const std::string& name);

// Removes a folder and everything in it. Symbolic links inside are removed as
// links; what they point to is never touched. A missing folder gives true.
bool removeRecursive(const NativeString& path);
bool removeFolder(const NativePathPtr& folder);

}  // namespace fs
}  // namespace cli
