// Opening a file, folder or address the way the desktop does: xdg-open, with
// an argument vector and never a shell, detached from the program. Tests
// plug in their own launcher to see the command without starting anything.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quarrion {

struct TShellCommand {
  std::string Program;
  std::vector<std::string> Arguments;
};

// The command that opens `target`. A target that would read as an option
// ("-...") is passed as "./-..." so it stays a name.
TShellCommand ShellOpenCommand(std::string_view target);

using TShellLauncher = std::function<bool(const TShellCommand&)>;
// Replaces the launcher (an empty one restores the real one); returns the previous one.
TShellLauncher SetShellLauncher(TShellLauncher launcher);

// Starts the opener for `target`; false when it could not be started or
// the target is empty.
bool ShellOpen(std::string_view target);

}  // namespace quarrion
