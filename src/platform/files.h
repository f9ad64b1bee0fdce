// Stand-in for the wide-path file calls: the few operating-system file
// operations the client uses, each reporting failure as an errno value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cli {
namespace platform {

struct FileStatus {
    bool regular = false;
    bool directory = false;
    // The permission bits (07777).
    unsigned permissions = 0;
    // The owner's user and group ids.
    unsigned owner = 0;
    unsigned group = 0;
};

// Follows symbolic links unless `followLinks` is false (a link is then
// neither a regular file nor a directory). Returns 0 or errno.
int statPath(const std::string& path, FileStatus& status, bool followLinks = true);

// How a file is opened: for reading; for writing, the existing file or a new
// one; for writing, a new file only (EEXIST when the name is taken); the same
// for a cache file, which a crash may leave empty (it is not cut when opened,
// so that no file system writes all of it out as it is closed).
enum class OpenMode { read, write, createNew, createCache };

// Opens a buffered stream, close-on-exec, denying writers to others while it
// is open: an open for writing fails (EACCES) while anyone has the file open
// through here, an open for reading while someone writes it. A file that is
// created gets `permissions` (less the umask); with `exactPermissions` an
// existing file is set to them too. Without `followLinks` a symbolic link as
// the last component is refused (ELOOP) and a new file is only ever created
// (never reached through a link); a device or pipe is refused for writing.
// Null with `error` set on failure.
std::FILE* openStream(const std::string& path, OpenMode mode, unsigned permissions, bool exactPermissions,
                      bool followLinks, int& error);
// The same with a relative `path` taken in the open folder `folder` (a
// descriptor), so that nothing above it is looked up again.
std::FILE* openStreamAt(int folder, const std::string& path, OpenMode mode, unsigned permissions, bool exactPermissions,
                        bool followLinks, int& error);

// True when `path` itself is a symbolic link.
bool isSymbolicLink(const std::string& path);

// What a file of the mode `mode` (its type bits) is, in the user's words: "a
// folder", "a file", "a symbolic link", "a named pipe (FIFO)", ...
std::string kindOfMode(unsigned mode);
// The same for what `path` itself names (a symbolic link not followed); ""
// when it cannot be examined.
std::string kindOfPath(const std::string& path);

// Whether this process's user may change `path` as the client does: for a
// folder, create and remove names in it; for anything else, read and write
// it (what a second name for it needs as well). Returns 0 or errno.
int writeAccess(const std::string& path);

// Checks that a folder is one the user alone controls: a real directory (not
// a symbolic link), owned by the user, not writable by group or others.
// Returns "" when it is (or when it is no directory at all, so that nothing
// can be opened below it), else the reason in a few words said of the folder
// ("is a symbolic link").
std::string privateFolderProblem(const std::string& path);

// Creates one directory. Returns 0 or errno (EEXIST when something of that name exists).
int createDirectory(const std::string& path, unsigned permissions);

// Removes a file or a symbolic link (never what the link points to). Returns 0 or errno.
int deleteFile(const std::string& path);
// The same with a relative `path` in the open folder `folder`.
int deleteFileAt(int folder, const std::string& path);

// A second descriptor of an open stream's file that reads at given offsets,
// never moving the stream's position and never closed under its reader when
// the stream is; closed when destroyed.
class FileReader {
public:
    // Invalid (valid() false) when no descriptor could be had.
    explicit FileReader(std::FILE* stream);
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    bool valid() const { return descriptor_ >= 0; }
    // Reads exactly `size` bytes at `offset` into `into`; false on an error
    // or when the file ends before them.
    bool readAt(char* into, std::size_t size, std::uint64_t offset) const;

private:
    int descriptor_ = -1;
};

// Moves a file; fails with EEXIST when the target exists, never replacing it.
int moveNoReplace(const std::string& from, const std::string& to);

// Moves a file over `to` in one step, replacing what is there (a symbolic
// link at `to` is replaced itself, never followed). Returns 0 or errno.
int moveReplace(const std::string& from, const std::string& to);
// The same with both names in the open folder `folder`.
int moveReplaceAt(int folder, const std::string& from, const std::string& to);

// Gives the file at `from` a second name `to` (a hard link, `from` not
// followed); EEXIST when `to` exists. Returns 0 or errno.
int linkFile(const std::string& from, const std::string& to);

// Opens the folder `path` (never through a symbolic link) and takes its
// exclusive advisory lock, waiting while another process holds it. The
// descriptor, or -1 with `error` set.
int lockFolderExclusive(const std::string& path, int& error);
// Takes the exclusive advisory lock of an open descriptor (a folder's too),
// waiting while another process holds it; closing the descriptor releases
// it. Returns 0 or errno.
int lockExclusive(int descriptor);
// Releases the lock and closes the descriptor.
void unlockFile(int descriptor);

// The permission bits of an open stream's file in `mode`. Returns 0 or errno.
int streamPermissions(std::FILE* stream, unsigned& mode);
// Sets the permission bits of an open stream's file. Returns 0 or errno.
int setStreamPermissions(std::FILE* stream, unsigned mode);
// Gives an open stream's file the owner and group ids `owner` and `group`
// (nothing is changed when it has them). Returns 0 or errno (EPERM when the
// process may not give them).
int setStreamOwner(std::FILE* stream, unsigned owner, unsigned group);
// Writes an open stream's file through to the disk. Returns 0 or errno.
int syncStream(std::FILE* stream);

// Writes a folder's entries through to the disk (a name just made or moved
// in it), so that a power loss cannot take the name back. Returns 0 or errno.
int syncFolder(const std::string& path);

// Removes an empty directory. Returns 0 or errno.
int removeDirectory(const std::string& path);

struct DirectoryEntry {
    enum Kind { file, directory, symbolicLink, other };
    std::string name;
    Kind kind = other;
};

// Lists a directory without following a symbolic link at `path` itself; "." and
// ".." are included as on the original platform. Returns 0 or errno.
int listDirectory(const std::string& path, std::vector<DirectoryEntry>& entries);

// Opens `path` for reading, never through a symbolic link, and tries the
// lock that openStream takes for writing, without waiting. 0 when it is a
// regular file that no open through openStream holds, with the time of its
// last change in `modifiedNs`; EWOULDBLOCK when one holds it; else errno.
int probeUnheldFile(const std::string& path, std::int64_t& modifiedNs);

}  // namespace platform
}  // namespace cli
