#include "platform/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace cli {
namespace platform {

namespace {

#ifdef HALV_TEST_SEAMS
// Test builds only: HALV_TEST_FILE_FAULT holds faults separated by commas,
// each "<operation>:<name>" or "<operation>/<error>:<name>", that make one
// kind of file operation fail on the file of that name (its last component;
// "*" for every file), as a failing disk would: "write" (the file's writes
// fail, ENOSPC), "sync" (of a file, or of a folder by the folder's name),
// "rename" (onto that name), "link" (a second name for that file) or
// "remove", the latter four with EIO or the error named (EPERM, EXDEV,
// ENOTSUP, EOPNOTSUPP, EMLINK, ENOSYS, EACCES, EIO). The error KILL kills the
// process as the operation starts instead, as a power cut would. The tests
// show with it that a failed or cut step leaves the files as they were.
// HALV_TEST_FILE_LOG names a file to which each of these operations adds the
// line "<operation>:<path>" as it starts, so that the tests see their order.
int errorNamed(const std::string& name) {
    static const struct {
        const char* name;
        int error;
    } errors[] = {{"EIO", EIO},         {"EPERM", EPERM},           {"EXDEV", EXDEV},
                  {"ENOTSUP", ENOTSUP}, {"EOPNOTSUPP", EOPNOTSUPP}, {"EMLINK", EMLINK},
                  {"ENOSYS", ENOSYS},   {"EACCES", EACCES}};
    for (const auto& known : errors) {
        if (name == known.name) return known.error;
    }
    // A fault the test cannot have meant: stop rather than test something else.
    std::fprintf(stderr, "HALV_TEST_FILE_FAULT: unknown error \"%s\"\n", name.c_str());
    std::abort();
}

void recordOperation(const char* operation, const std::string& path) {
    const char* log = std::getenv("HALV_TEST_FILE_LOG");
    if (log == nullptr) return;
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string line = std::string(operation) + ":" + path + "\n";
    // One write of one line: the lines of several processes do not mix.
    const ssize_t written = ::write(fd, line.data(), line.size());
    static_cast<void>(written);
    ::close(fd);
}

// The error a fault injected into `operation` on `path` gives (0: none).
int faultError(const char* operation, const std::string& path) {
    recordOperation(operation, path);
    const char* faults = std::getenv("HALV_TEST_FILE_FAULT");
    if (faults == nullptr) return 0;
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string given(faults);
    for (std::size_t start = 0; start <= given.size();) {
        std::size_t end = given.find(',', start);
        if (end == std::string::npos) end = given.size();
        const std::string fault = given.substr(start, end - start);
        start = end + 1;
        const std::size_t colon = fault.find(':');
        if (colon == std::string::npos) continue;
        const std::string kind = fault.substr(0, colon);
        const std::size_t errorAt = kind.find('/');
        if (kind.compare(0, errorAt, operation) != 0) continue;
        const std::string wanted = fault.substr(colon + 1);
        if (wanted != "*" && wanted != name) continue;
        if (errorAt == std::string::npos) return EIO;
        const std::string error = kind.substr(errorAt + 1);
        if (error == "KILL") ::raise(SIGKILL);
        return errorNamed(error);
    }
    return 0;
}

bool faultInjected(const char* operation, const std::string& path) { return faultError(operation, path) != 0; }

// The path an open descriptor names, as the system shows it.
std::string descriptorPath(int descriptor) {
    char path[PATH_MAX];
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), path, sizeof path - 1);
    return std::string(path, length > 0 ? static_cast<std::size_t>(length) : 0);
}
#else
int faultError(const char*, const std::string&) { return 0; }
bool faultInjected(const char*, const std::string&) { return false; }
std::string descriptorPath(int) { return std::string(); }
#endif

// The error an injected fault gives (0: none).
int injectedError(const char* operation, const std::string& path) {
    const int error = faultError(operation, path);
    if (error != 0) errno = error;
    return error;
}

}  // namespace

int statPath(const std::string& path, FileStatus& status, bool followLinks) {
    struct stat st {};
    if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return errno;
    status.regular = S_ISREG(st.st_mode);
    status.directory = S_ISDIR(st.st_mode);
    status.permissions = static_cast<unsigned>(st.st_mode & 07777);
    status.owner = static_cast<unsigned>(st.st_uid);
    status.group = static_cast<unsigned>(st.st_gid);
    return 0;
}

int writeAccess(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    const int wanted = S_ISDIR(st.st_mode) ? (W_OK | X_OK) : (R_OK | W_OK);
    return ::faccessat(AT_FDCWD, path.c_str(), wanted, AT_EACCESS) == 0 ? 0 : errno;
}

namespace {

// Opens the descriptor for `mode`, a relative `path` in the open folder
// `folder`. Without following links an existing file is opened with
// O_NOFOLLOW and a missing one created with O_EXCL, so that a link planted
// under the name is never written through.
int openDescriptor(int folder, const std::string& path, OpenMode mode, unsigned permissions, bool followLinks) {
    // Non-blocking, so that a pipe planted under the name cannot hold the
    // open; never the controlling terminal, whatever device is there.
    const int common = O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW);
    const mode_t created = static_cast<mode_t>(permissions);
    const char* name = path.c_str();
    switch (mode) {
    case OpenMode::read: return ::openat(folder, name, O_RDONLY | common);
    case OpenMode::createNew: return ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | common, created);
    // A cache file is also read back through a mapping of the same
    // descriptor while it is written (never a second open by name).
    case OpenMode::createCache: return ::openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | common, created);
    case OpenMode::write: break;
    }
    // Truncation waits until the lock is held, so a refused open destroys nothing.
    if (followLinks) return ::openat(folder, name, O_WRONLY | O_CREAT | common, created);
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::openat(folder, name, O_WRONLY | common);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | common, created);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

std::FILE* openStream(const std::string& path, OpenMode mode, unsigned permissions, bool exactPermissions,
                      bool followLinks, int& error) {
    return openStreamAt(AT_FDCWD, path, mode, permissions, exactPermissions, followLinks, error);
}

std::FILE* openStreamAt(int folder, const std::string& path, OpenMode mode, unsigned permissions, bool exactPermissions,
                        bool followLinks, int& error) {
    const bool writing = mode != OpenMode::read;
    int fd = openDescriptor(folder, path, mode, permissions, followLinks);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    auto fail = [&error, fd](int code) -> std::FILE* {
        error = code;
        ::close(fd);
        return nullptr;
    };
    const int fileFlags = ::fcntl(fd, F_GETFL);
    if (fileFlags < 0 || ::fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK) != 0) return fail(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno);
    // Files of the settings folder are written only as regular files.
    if (writing && !followLinks && !S_ISREG(st.st_mode)) return fail(EINVAL);
    // Only regular files are shared, cut and given modes (not /dev/null, a
    // terminal or a pipe).
    if (S_ISREG(st.st_mode)) {
        // The sharing mode "deny writing to others": readers share the lock, a
        // writer needs it alone. The lock is advisory: it keeps concurrent runs
        // of this program apart, other programs may still read.
        if (::flock(fd, (writing ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            return fail(EACCES);
        }
        // (A file system without locks opens without one.) A new cache file
        // is not cut: some file systems take a cut to nothing as a file about
        // to be replaced and write all of it out when it is closed, which a
        // copy of many megabytes that can be fetched again need not wait for.
        if (writing && mode != OpenMode::createCache && ::ftruncate(fd, 0) != 0) return fail(errno);
        if (writing && exactPermissions && ::fchmod(fd, static_cast<mode_t>(permissions)) != 0) {
            return fail(errno);
        }
    }
    if (writing && faultInjected("write", path)) {
        // The file is made, but what is written to it goes nowhere: a full disk.
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (full < 0 || ::dup3(full, fd, O_CLOEXEC) < 0) return fail(EIO);
        ::close(full);
    }
    std::FILE* stream = ::fdopen(fd, writing ? "wb" : "rb");
    if (stream == nullptr) return fail(errno);
    error = 0;
    return stream;
}

bool isSymbolicLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string kindOfMode(unsigned mode) {
    const mode_t type = static_cast<mode_t>(mode);
    if (S_ISDIR(type)) return "a folder";
    if (S_ISREG(type)) return "a file";
    if (S_ISLNK(type)) return "a symbolic link";
    if (S_ISFIFO(type)) return "a named pipe (FIFO)";
    if (S_ISSOCK(type)) return "a socket";
    if (S_ISCHR(type) || S_ISBLK(type)) return "a device";
    return "another kind of file";
}

std::string kindOfPath(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::string();
    return kindOfMode(static_cast<unsigned>(st.st_mode));
}

std::string privateFolderProblem(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::string("cannot be examined (") + std::strerror(errno) + ")";
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    // Something else of that name is no folder at all: every open below it fails.
    if (!S_ISDIR(st.st_mode)) return std::string();
    if (st.st_uid != ::geteuid()) return "belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("can be written by group or others (mode ") + mode + ")";
    }
    return std::string();
}

int createDirectory(const std::string& path, unsigned permissions) {
    return ::mkdir(path.c_str(), static_cast<mode_t>(permissions)) == 0 ? 0 : errno;
}

int deleteFile(const std::string& path) { return deleteFileAt(AT_FDCWD, path); }

int deleteFileAt(int folder, const std::string& path) {
    struct stat st {};
    // As on the original platform, a directory is not a file.
    const bool present = ::fstatat(folder, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (present && S_ISDIR(st.st_mode)) return EISDIR;
    if (const int error = present ? injectedError("remove", path) : 0) return error;
    return ::unlinkat(folder, path.c_str(), 0) == 0 ? 0 : errno;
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

int moveReplace(const std::string& from, const std::string& to) { return moveReplaceAt(AT_FDCWD, from, to); }

int moveReplaceAt(int folder, const std::string& from, const std::string& to) {
    if (const int error = injectedError("rename", to)) return error;
    return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0 ? 0 : errno;
}

FileReader::FileReader(std::FILE* stream) {
    if (stream != nullptr) descriptor_ = ::fcntl(::fileno(stream), F_DUPFD_CLOEXEC, 0);
}

FileReader::~FileReader() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

bool FileReader::readAt(char* into, std::size_t size, std::uint64_t offset) const {
    if (descriptor_ < 0) return false;
    while (size != 0) {
        const ssize_t got = ::pread(descriptor_, into, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        into += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

int linkFile(const std::string& from, const std::string& to) {
    if (const int error = injectedError("link", from)) return error;
    return ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0 ? 0 : errno;
}

int lockFolderExclusive(const std::string& path, int& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    error = lockExclusive(fd);
    if (error != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int lockExclusive(int descriptor) {
    int result = 0;
    do {
        result = ::flock(descriptor, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

void unlockFile(int descriptor) {
    if (descriptor < 0) return;
    ::flock(descriptor, LOCK_UN);
    ::close(descriptor);
}

int streamPermissions(std::FILE* stream, unsigned& mode) {
    struct stat st {};
    if (::fstat(::fileno(stream), &st) != 0) return errno;
    mode = static_cast<unsigned>(st.st_mode & 07777);
    return 0;
}

int setStreamPermissions(std::FILE* stream, unsigned mode) {
    return ::fchmod(::fileno(stream), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

int setStreamOwner(std::FILE* stream, unsigned owner, unsigned group) {
    struct stat st {};
    if (::fstat(::fileno(stream), &st) != 0) return errno;
    if (st.st_uid == static_cast<uid_t>(owner) && st.st_gid == static_cast<gid_t>(group)) return 0;
    return ::fchown(::fileno(stream), static_cast<uid_t>(owner), static_cast<gid_t>(group)) == 0 ? 0 : errno;
}

int syncStream(std::FILE* stream) {
    if (const int error = injectedError("sync", descriptorPath(::fileno(stream)))) return error;
    return ::fsync(::fileno(stream)) == 0 ? 0 : errno;
}

int syncFolder(const std::string& path) {
    if (const int error = injectedError("sync", path)) return error;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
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
                if (S_ISDIR(st.st_mode))
                    type = DT_DIR;
                else if (S_ISLNK(st.st_mode))
                    type = DT_LNK;
                else if (S_ISREG(st.st_mode))
                    type = DT_REG;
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

int probeUnheldFile(const std::string& path, std::int64_t& modifiedNs) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno;
    } else {
        modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    // Closing the descriptor releases the lock.
    ::close(fd);
    return error;
}

}  // namespace platform
}  // namespace cli
