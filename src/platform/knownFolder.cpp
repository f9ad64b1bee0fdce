/*
 * Picks the user's data folder from the environment and creates it when missing.
 * localAppDataFolder chooses one candidate path and hands it to makeFolders, which works from the
 * top folder down. A failure there comes back as false with the reason in errno, which ends up in
 * the caller's problem text.
 */
#include "platform/knownFolder.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "platform/files.h"

namespace cli {
namespace platform {

namespace {

// stat follows symbolic links, so a link to a directory counts too.
bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates every missing folder of an absolute path, each private to the user.
bool makeFolders(const std::string& path) {
    if (isDirectory(path)) return true;
    // Running to path.size() inclusive covers the last component: "/a/b" tries "/a", then "/a/b".
    for (std::string::size_type pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string prefix = path.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0700) == 0) {
            // The new folder's name is on the disk only with its parent.
            const int error = syncFolder(prefix.substr(0, prefix.rfind('/') == 0 ? 1 : prefix.rfind('/')));
            if (error != 0) {
                // syncFolder returns its error, but localAppDataFolder reads errno.
                errno = error;
                return false;
            }
        } else if (errno != EEXIST) {
            return false;
        }
    }
    // EEXIST is also what mkdir gives for a plain file, hence this last check.
    return isDirectory(path);
}

}  // namespace

std::string localAppDataFolder(std::string* problem) {
    std::string folder;
    std::string why;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && dataHome[0] == '/') {
        folder = dataHome;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            why = home == nullptr || home[0] == '\0' ? "HOME is not set" : "HOME is not an absolute path";
            if (dataHome != nullptr && dataHome[0] != '\0') why += " (and XDG_DATA_HOME is not an absolute path)";
        } else {
            folder = home;
            while (!folder.empty() && folder.back() == '/') folder.pop_back();
            // HOME="/" was stripped to nothing, giving "/.local/share".
            folder += "/.local/share";
        }
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (why.empty() && !makeFolders(folder)) {
        why = "the folder \"" + folder + "\" cannot be made (" + std::strerror(errno) + ")";
    }
    if (why.empty()) return folder;
    if (problem != nullptr) *problem = why;
    return std::string();
}

}  // namespace platform
}  // namespace cli
