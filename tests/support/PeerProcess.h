// Real peer programs for the network tests (microsocks, danted ...), started by the
// test on a free 127.0.0.1 port with posix_spawn and an argument vector, and stopped
// by their process id when the object goes. Every wait has a deadline.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A port on 127.0.0.1 that nothing listens on right now (bound and released).
uint16_t FreeLoopbackPort();
// True once something accepts connections on 127.0.0.1:port, false at the deadline.
bool WaitForPort(uint16_t port, int timeoutMs);
// Full path of a program found on PATH (or in /usr/sbin, /sbin), "" when absent.
std::string FindProgram(const std::string& name);

class TPeerProcess {
 public:
  // Starts argv (argv[0] is looked up with FindProgram) with stdout and stderr sent
  // to `logPath` (or /dev/null) and waits until port accepts connections. Null, with
  // the reason in *error, when the program is missing, fails to start, exits, or the
  // port does not open within the deadline.
  static std::unique_ptr<TPeerProcess> Start(const std::vector<std::string>& argv, uint16_t port,
                                             std::string* error, const std::string& logPath = "",
                                             int timeoutMs = 10000);
  // Stops the process: SIGTERM, then SIGKILL when it has not exited within 5 s.
  ~TPeerProcess();
  TPeerProcess(const TPeerProcess&) = delete;
  TPeerProcess& operator=(const TPeerProcess&) = delete;

  pid_t Pid() const { return pid_; }
  uint16_t Port() const { return port_; }
  // Stops now; true when it exited within the deadline.
  bool Stop(int timeoutMs = 5000);

 private:
  TPeerProcess(pid_t pid, uint16_t port) : pid_(pid), port_(port) {}
  pid_t pid_;
  uint16_t port_;
};

// A scratch folder removed with everything in it when the object goes.
class TScratchDir {
 public:
  TScratchDir();
  ~TScratchDir();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// microsocks on a free port, with user/password when both are given.
struct TMicrosocks {
  std::unique_ptr<TPeerProcess> process;
  std::string error;
  uint16_t Port() const { return process ? process->Port() : 0; }
};
TMicrosocks StartMicrosocks(const std::string& user = "", const std::string& password = "");

// danted (SOCKS 4 and 5, no authentication) on a free port, configured in a scratch
// folder of its own.
struct TDanted {
  std::unique_ptr<TScratchDir> dir;
  std::unique_ptr<TPeerProcess> process;
  std::string error;
  uint16_t Port() const { return process ? process->Port() : 0; }
};
TDanted StartDanted();

}  // namespace testsupport
