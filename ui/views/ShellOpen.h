// Opening a file, folder or address the way the desktop does: xdg-open, with
// an argument vector and never a shell. The opener runs on its own and may
// outlive the program; when it cannot be started, or ends in failure, what
// could not be opened and why goes to the failure report (the main window
// shows it in an error box). Tests plug in their own launcher to see the
// command without starting anything.
#pragma once

#include <cstddef>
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

// Told the target that could not be opened and the reason, in words.
using TShellFailureReport = std::function<void(const std::string& target, const std::string& reason)>;
// Replaces the report (an empty one writes to the error stream); returns the previous one.
TShellFailureReport SetShellFailureReport(TShellFailureReport report);

// Starts the opener for `target`; false when it could not be started (then
// reported) or the target is empty. An opener that ends with a failure later
// is reported then.
bool ShellOpen(std::string_view target);

// Openers started by the real launcher that have not ended yet.
std::size_t ShellOpenersRunning();

}  // namespace quarrion
