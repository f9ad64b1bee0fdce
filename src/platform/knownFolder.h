// Stand-in for the per-user local application data known folder: the user's
// data folder, $XDG_DATA_HOME when it is set to an absolute path, else
// $HOME/.local/share.
#pragma once

#include <string>

namespace cli {
namespace platform {

// The folder's path, created (mode 0700) when missing, as the known folder
// always exists on the original platform; empty when neither variable gives an
// absolute path or the folder cannot be made, with `problem` (when given)
// saying which, as a clause ("HOME is not set").
std::string localAppDataFolder(std::string* problem = nullptr);

}  // namespace platform
}  // namespace cli
