/*
 * Starts external peer programs as children in a process group of their own, with stdin from
 * /dev/null and stdout and stderr appended to one log, then probes a loopback TCP port until it
 * accepts a connection, the child exits, or the deadline passes. Every wait follows the same loop:
 * check, compare with a steady_clock deadline, then Breathe for at most 10 ms. TPeerProcess owns
 * the child's pid; Stop, which the destructor also runs, sends SIGTERM, escalates to SIGKILL, and
 * zeroes pid_ so later calls do nothing. The proxy starters pick a free port, build the arguments
 * or a config file, and retry up to three times because the port can be taken between its release
 * and the child's bind.
 */
#include "support/PeerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 so that poll never gets a negative timeout, which would mean waiting forever; a
// deadline passed 3 ms ago gives 0.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// A short pause between two looks at something we cannot be told about (another
// process opening its port, or exiting), bounded by the caller's deadline.
void Breathe(Clock::time_point deadline) {
  ::poll(nullptr, 0, std::min(10, RemainingMs(deadline)));
}

bool ConnectsNow(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Reaps the child if it has exited; true when it has.
bool Reaped(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  // WNOHANG makes waitpid return 0 while the child still runs; ECHILD means there is no such child
  // left to wait for, which counts as gone.
  return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

// Binding to port 0 lets the kernel pick a port, and getsockname reads back its choice. The result
// is 0 when bind fails. The port is only free until someone else binds it, which is why the
// starters retry.
uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// The port is probed before the deadline is checked, so a timeout of 0 still makes one attempt.
bool WaitForPort(uint16_t port, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (ConnectsNow(port)) return true;
    if (Clock::now() >= deadline) return false;
    Breathe(deadline);
  }
}

std::string FindProgram(const std::string& name) {
  // A name containing a slash is not searched for; it is only checked for execute permission.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The system folders come after PATH, so PATH entries win, and daemons installed in sbin are
  // still found when PATH lacks those folders.
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t from = 0;
  // Splits on ':' and skips empty pieces, such as the one an empty PATH leaves before the first
  // appended folder.
  while (from <= path.size()) {
    const size_t to = path.find(':', from);
    const std::string dir = path.substr(from, to == std::string::npos ? std::string::npos : to - from);
    if (!dir.empty()) {
      const std::string full = dir + "/" + name;
      if (::access(full.c_str(), X_OK) == 0) return full;
    }
    if (to == std::string::npos) break;
    from = to + 1;
  }
  return "";
}

std::unique_ptr<TPeerProcess> TPeerProcess::Start(const std::vector<std::string>& argv, uint16_t port,
                                                  std::string* error, const std::string& logPath,
                                                  int timeoutMs) {
  auto fail = [error](std::string why) -> std::unique_ptr<TPeerProcess> {
    if (error != nullptr) *error = std::move(why);
    return nullptr;
  };
  if (argv.empty()) return fail("no program");
  const std::string program = FindProgram(argv[0]);
  if (program.empty()) return fail(argv[0] + " is not installed");

  std::vector<char*> args;
  // posix_spawn takes non-const char pointers; they point into argv, which outlives the call. The
  // trailing null ends the list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = logPath.empty() ? "/dev/null" : logPath;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending means retries and several runs add to one log instead of overwriting it.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the open of descriptor 1, so that stderr becomes a copy of the log descriptor.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so that stopping it also stops the helpers it forks.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, which Stop relies on when it signals -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("posix_spawn " + program + ": " + std::strerror(rc));

  // The object exists before the wait, so every failure return below destroys it and its
  // destructor stops the child.
  std::unique_ptr<TPeerProcess> peer(new TPeerProcess(pid, port));
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (ConnectsNow(port)) return peer;
    if (Reaped(pid)) {
      // The child is already reaped, so the destructor must not signal this pid, which the system
      // may give to another process.
      peer->pid_ = 0;
      return fail(program + " exited before opening port " + std::to_string(port));
    }
    if (Clock::now() >= deadline) return fail(program + " did not open port " + std::to_string(port));
    Breathe(deadline);
  }
}

TPeerProcess::~TPeerProcess() {
  Stop();
}

// The group signal reaches the helpers; the direct one reaches the child even if it has left its
// group.
bool TPeerProcess::Stop(int timeoutMs) {
  if (pid_ <= 0) return true;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool exited = false;
  for (;;) {
    if (Reaped(pid_)) {
      exited = true;
      break;
    }
    if (Clock::now() >= deadline) break;
    Breathe(deadline);
  }
  if (!exited) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::kill(-pid_, SIGKILL);  // helpers left behind in its group
  // After this, Stop and the destructor return true at once.
  pid_ = 0;
  return exited;
}

TScratchDir::TScratchDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "quarrion-peer-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place; on failure path_ stays empty and the destructor removes
  // nothing.
  if (char* dir = ::mkdtemp(templ.data())) path_ = dir;
}

TScratchDir::~TScratchDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

TMicrosocks StartMicrosocks(const std::string& user, const std::string& password) {
  TMicrosocks m;
  // Stops at the first success; m.error keeps the reason of the last failed attempt.
  for (int attempt = 0; attempt < 3 && !m.process; ++attempt) {
    const uint16_t port = FreeLoopbackPort();
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    // Credentials are passed when either value is non-empty.
    if (!user.empty() || !password.empty()) {
      argv.insert(argv.end(), {"-u", user, "-P", password});
    }
    m.process = TPeerProcess::Start(argv, port, &m.error);
  }
  return m;
}

TDanted StartDanted() {
  TDanted d;
  d.dir = std::make_unique<TScratchDir>();
  const std::string dir = d.dir->Path();
  // The scratch folder is made once and shared by all attempts; the config is rewritten each time
  // with the new port.
  for (int attempt = 0; attempt < 3 && !d.process; ++attempt) {
    const uint16_t port = FreeLoopbackPort();
    const std::string conf = dir + "/danted.conf";
    {
      // The inner scope closes the stream, flushing the file before the daemon reads it.
      std::ofstream out(conf, std::ios::trunc);
      out << "logoutput: " << dir << "/danted.log\n"
          << "internal: 127.0.0.1 port = " << port << "\n"
          << "external: 127.0.0.1\n"
          << "socksmethod: none\n"
          << "clientmethod: none\n"
          << "user.privileged: root\n"
          << "user.unprivileged: nobody\n"
          << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
          << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n";
    }
    // Its pid file and its output go into the scratch folder, which is removed with TDanted.
    d.process = TPeerProcess::Start({"danted", "-f", conf, "-p", dir + "/danted.pid"}, port, &d.error,
                                    dir + "/danted.out");
  }
  return d;
}

}  // namespace testsupport
