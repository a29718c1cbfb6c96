#include "platform/ProcessStart.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace platform {

namespace {

// What the go-between and the program tell the starter through the pipe.
struct TReport {
  char Kind;  // 'P' the program's process id, 'E' an errno of a failed start
  int Value;
};

// Async-signal-safe: runs between fork and exec.
void Send(int fd, char kind, int value) {
  const TReport report{kind, value};
  ssize_t ignored = write(fd, &report, sizeof report);
  (void)ignored;
}

}  // namespace

bool StartProcess(const std::vector<std::string>& argv, std::string* error, pid_t* pid) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (argv.empty() || argv[0].empty()) return fail("no program to start");
  std::vector<char*> args;
  for (const std::string& a : argv) {
    // The program would see the argument cut at the NUL: refuse rather than
    // hand over something else than was asked for.
    if (a.find('\0') != std::string::npos) return fail("an argument holds a NUL byte");
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  const long openMax = sysconf(_SC_OPEN_MAX);
  const int lastFd = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) - 1 : 65535;
  char** const env = environ;

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));

  // The program is started by a go-between that exits at once, so it is
  // nobody's child here: the host (a browser that loaded the catcher) never
  // collects a zombie, and keeps no tie to it. Between fork and exec only
  // async-signal-safe calls: the host may have threads.
  const pid_t middle = fork();
  if (middle < 0) {
    const int e = errno;
    close(report[0]);
    close(report[1]);
    return fail(std::string("fork: ") + std::strerror(e));
  }
  if (middle == 0) {
    close(report[0]);
    const pid_t child = _Fork();
    if (child < 0) {
      Send(report[1], 'E', errno);
      _exit(1);
    }
    if (child == 0) {
      // A session of its own, so it outlives the starter and its terminal,
      // and no descriptor above standard error (the report pipe closes with
      // the exec, which tells the starter the program runs).
      setsid();
      if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd <= lastFd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      execve(args[0], args.data(), env);
      Send(report[1], 'E', errno);
      _exit(127);
    }
    Send(report[1], 'P', child);
    _exit(0);
  }
  close(report[1]);
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Ends once the go-between has gone and the program has run or failed.
  pid_t started = 0;
  int failure = 0;
  for (;;) {
    TReport r{};
    const ssize_t n = read(report[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.Kind == 'P') started = r.Value;
    if (r.Kind == 'E') failure = r.Value;
  }
  close(report[0]);
  if (failure != 0) return fail(argv[0] + ": " + std::strerror(failure));
  if (started <= 0) return fail(argv[0] + ": could not be started");
  if (pid != nullptr) *pid = started;
  return true;
}

}  // namespace platform
