// Stand-in for the wide-path file calls: the few operating-system file
// operations the client uses, each reporting failure as an errno value.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace cli {
namespace platform {

struct FileStatus {
    bool regular = false;
    bool directory = false;
};

// Follows symbolic links. Returns 0 or errno.
int statPath(const std::string& path, FileStatus& status);

// Opens a buffered stream ("rb" or "wb"), close-on-exec, denying writers to
// others while it is open: an open for writing fails (EACCES) while anyone has
// the file open through here, an open for reading while someone writes it. A
// file that "wb" creates gets `permissions` (less the umask); with
// `exactPermissions` an existing file is set to them too. Null with `error`
// set on failure.
std::FILE* openStream(const std::string& path, const char* mode, unsigned permissions,
                      bool exactPermissions, int& error);

// Creates one directory. Returns 0 or errno (EEXIST when something of that name exists).
int createDirectory(const std::string& path, unsigned permissions);

// Removes a file or a symbolic link (never what the link points to). Returns 0 or errno.
int deleteFile(const std::string& path);

// Moves a file; fails with EEXIST when the target exists, never replacing it.
int moveNoReplace(const std::string& from, const std::string& to);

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

}  // namespace platform
}  // namespace cli
