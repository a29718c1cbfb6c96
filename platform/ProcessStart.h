// Starting another program and not waiting for it, in place of the system's
// simple program start: an argument vector handed to the program as it is,
// never a command line and never a shell, so no byte of an argument can split
// it or run anything.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// Starts argv[0] (a path; no PATH search) with `argv` as its arguments and the
// caller's environment. The new program gets a session of its own, so it
// outlives the starter and its terminal, and inherits no descriptor above
// standard error. It is not the caller's child (a go-between that exits at
// once starts it), so nothing is left to wait for and no zombie stays behind;
// *pid, when asked for, only names it. True when the program is running;
// false, with the reason in *error, when it could not be started (missing,
// not executable, empty vector, an argument holding a NUL byte).
bool StartProcess(const std::vector<std::string>& argv, std::string* error = nullptr, pid_t* pid = nullptr);

}  // namespace platform
