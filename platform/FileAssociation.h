// The desktop's side of the project-file association: a shared-mime type for
// "*.ZJX" and a desktop entry that opens such files with the program, both in
// the user's data home, and the notice that lets the desktop pick them up.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr std::string_view kProjectMimeType = "application/x-quarrion-project";

// File names inside DataDir().
inline constexpr std::string_view kProjectMimeFile = "mime/packages/quarrion-project.xml";
inline constexpr std::string_view kProjectDesktopFile = "applications/quarrion-project.desktop";

// Writes (or rewrites) the mime package and the desktop entry whose command
// runs `exePath` with "/zjx" and the file. Returns "" on success, else what
// went wrong.
std::string WriteProjectFileAssociation(std::string_view exePath);

// The desktop entry's Exec line for `exePath` (quoted as desktop entries need).
std::string ProjectDesktopExec(std::string_view exePath);

// Tells the desktop that file associations changed. The default runs
// update-mime-database and update-desktop-database on the data home's folders,
// each only when it is on PATH, with an argument vector and a deadline.
void NotifyAssociationsChanged();

// Replaces what NotifyAssociationsChanged does; an empty function restores
// the default. Tests observe the notice through it.
using TAssocChangedNotifier = std::function<void()>;
void SetAssocChangedNotifier(TAssocChangedNotifier notifier);

// Runs `argv` (argv[0] looked up on PATH unless it holds a "/") without a
// shell, its output discarded, and waits at most `timeoutMs`; a program still
// running then is killed. Returns its exit status, or -1 when it could not be
// found or started, did not exit normally, or ran out of time.
int RunProgram(const std::vector<std::string>& argv, int timeoutMs);

}  // namespace platform
