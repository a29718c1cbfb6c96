// Where things live: the running executable (its full path, folder and file
// name) and the per-user folders for configuration and shared data files.
// Pure look-ups; nothing here creates a folder.
#pragma once

#include <string>

namespace platform {

// Full path of the running executable, from /proc/self/exe; "" when unknown.
std::string ExecutablePath();

// The executable's folder without a trailing "/" ("/" for the root folder);
// "" when the executable path is unknown.
std::string ExecutableFolder();

// The executable's file name; "" when unknown.
std::string ExecutableName();

// The folder of our settings store: $QUARRION_CONFIG_DIR when set, else
// $XDG_CONFIG_HOME/quarrion, else ~/.config/quarrion; "" when there is no home.
std::string ConfigDir();

// The user's data home shared by every program (mime/, applications/ live in
// it): $XDG_DATA_HOME, else ~/.local/share; "" when there is no home.
std::string DataDir();

// The user's download folder: $XDG_DOWNLOAD_DIR, else the one the desktop's
// user-dirs.dirs names, else ~/Downloads; no trailing "/"; "" when there is
// no home. It may not exist yet.
std::string UserDownloadDir();

}  // namespace platform
