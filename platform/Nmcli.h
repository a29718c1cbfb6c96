// Talking to NetworkManager through its command-line client: the client is
// started with an argument vector (never a shell), in the C locale, and its
// terse output is split into fields. Shared by the connection state here and
// by the dial-up library, which compiles this unit into itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The client to run: $QUARRION_NMCLI when set (tests put a fake there), else
// "nmcli", looked up on the PATH.
std::string NmcliProgram();

struct TNmcliResult {
  bool Started = false;  // false: the client could not be run at all
  int ExitCode = -1;     // its exit status; -1 when it died of a signal
  std::string Out;
  std::string Err;
};

// The file name under which the client reads `handOver` (below). It names a
// pipe the child inherits, so a secret handed over never reaches a disk and
// is gone with the last process that holds the pipe, however it ends.
inline constexpr const char* kNmcliHandOverFile = "/dev/fd/3";

// Runs the client with `args` (without the program name) and collects both
// outputs. `onStarted`, when given, receives the child's process id before the
// call waits, so another thread may end that very child. A non-empty
// `handOver` (at most 4,096 bytes) is what the child reads from
// kNmcliHandOverFile; the client is not started when it could not be passed.
TNmcliResult RunNmcli(const std::vector<std::string>& args,
                      void (*onStarted)(int pid, void* context) = nullptr, void* context = nullptr,
                      std::string_view handOver = {});

// Splits terse output ("-t", escaping on) into lines of fields: ":" separates
// fields, "\:" and "\\" stand for the characters themselves. Empty lines are
// dropped; a trailing "\r" is not part of the last field.
std::vector<std::vector<std::string>> ParseNmcliTerse(std::string_view out);

// The connection kinds a dial-up user has (modems, mobile broadband, PPPoE,
// ADSL, VPNs), by NetworkManager's type names.
bool IsDialUpConnectionType(std::string_view type);

// The client's answer as one line for a person: its error output, else its
// standard output, trimmed, with an "Error: " prefix removed.
std::string NmcliAnswerText(const TNmcliResult& result);

}  // namespace platform
