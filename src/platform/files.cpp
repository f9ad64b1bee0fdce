#include "platform/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace cli {
namespace platform {

int statPath(const std::string& path, FileStatus& status) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    status.regular = S_ISREG(st.st_mode);
    status.directory = S_ISDIR(st.st_mode);
    return 0;
}

std::FILE* openStream(const std::string& path, const char* mode, unsigned permissions,
                      bool exactPermissions, int& error) {
    const bool writing = std::strchr(mode, 'w') != nullptr;
    // Truncation waits until the lock is held, so a refused open destroys nothing.
    const int flags = writing ? (O_WRONLY | O_CREAT | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC);
    int fd = ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    auto fail = [&error, fd](int code) -> std::FILE* {
        error = code;
        ::close(fd);
        return nullptr;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno);
    // Only regular files are shared, cut and given modes (not /dev/null, a
    // terminal or a pipe).
    if (S_ISREG(st.st_mode)) {
        // The sharing mode "deny writing to others": readers share the lock, a
        // writer needs it alone. The lock is advisory: it keeps concurrent runs
        // of this program apart, other programs may still read.
        if (::flock(fd, (writing ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            return fail(EACCES);
        }
        // (A file system without locks opens without one.)
        if (writing && ::ftruncate(fd, 0) != 0) return fail(errno);
        if (writing && exactPermissions && ::fchmod(fd, static_cast<mode_t>(permissions)) != 0) {
            return fail(errno);
        }
    }
    std::FILE* stream = ::fdopen(fd, mode);
    if (stream == nullptr) return fail(errno);
    error = 0;
    return stream;
}

int createDirectory(const std::string& path, unsigned permissions) {
    return ::mkdir(path.c_str(), static_cast<mode_t>(permissions)) == 0 ? 0 : errno;
}

int deleteFile(const std::string& path) {
    struct stat st {};
    // As on the original platform, a directory is not a file.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int moveNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int error = errno;
    if (error != EINVAL && error != ENOSYS) return error;
    // A file system without the flag: a hard link also refuses an existing target.
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return error;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    if (::unlink(from.c_str()) != 0) {
        error = errno;
        ::unlink(to.c_str());
        return error;
    }
    return 0;
}

int removeDirectory(const std::string& path) { return ::rmdir(path.c_str()) == 0 ? 0 : errno; }

int listDirectory(const std::string& path, std::vector<DirectoryEntry>& entries) {
    entries.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        int error = errno;
        ::close(fd);
        return error;
    }
    int error = 0;
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        DirectoryEntry item;
        item.name = entry->d_name;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISDIR(st.st_mode)) type = DT_DIR;
                else if (S_ISLNK(st.st_mode)) type = DT_LNK;
                else if (S_ISREG(st.st_mode)) type = DT_REG;
            }
        }
        switch (type) {
        case DT_DIR: item.kind = DirectoryEntry::directory; break;
        case DT_LNK: item.kind = DirectoryEntry::symbolicLink; break;
        case DT_REG: item.kind = DirectoryEntry::file; break;
        default: item.kind = DirectoryEntry::other; break;
        }
        entries.push_back(std::move(item));
    }
    ::closedir(dir);
    return error;
}

}  // namespace platform
}  // namespace cli
