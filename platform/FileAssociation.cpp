/*
 * Writes the files that tie project files to the program in the user's data folder, a shared-mime
 * package and a desktop entry, each replaced whole through a temporary file and a rename.
 * NotifyAssociationsChanged then runs a replaceable notifier. By default that notifier runs the
 * desktop's cache tools through RunProgram, which spawns a program found on PATH without a shell
 * and kills it at a deadline.
 */
#include "platform/FileAssociation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/Paths.h"

extern char** environ;

namespace platform {

namespace {

// Each cache tool gets at most 30 seconds before RunProgram kills it.
constexpr int kToolTimeoutMs = 30000;

std::mutex notifierLock;
TAssocChangedNotifier currentNotifier;

std::string MimePackage() {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
             "  <mime-type type=\"") +
         std::string(kProjectMimeType) +
         "\">\n"
         "    <comment>Quarrion Project File</comment>\n"
         "    <glob pattern=\"*.ZJX\"/>\n"
         "    <glob pattern=\"*.zjx\"/>\n"
         "  </mime-type>\n"
         "</mime-info>\n";
}

// Replaces `path` in one rename, so the desktop never reads half a file.
std::string WriteFileAtomically(const std::string& path, std::string_view data) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return "cannot create the folder of " + path + ": " + ec.message();
  // The temporary file lies beside the target, so the rename stays on one file system; O_CLOEXEC
  // keeps its descriptor out of spawned programs.
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
  // mkostemp makes the file for its owner only; 0644 is what a shared data file needs.
  bool ok = ::fchmod(fd, 0644) == 0;
  while (ok && !data.empty()) {
    // A write may take only part of the data; the loop drops what was written and retries after an
    // interruption.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  const int err = errno;
  if (::close(fd) != 0) ok = false;
  // rename replaces the old file in one step; on failure the temporary file is removed and the
  // saved error is reported.
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return {};
  const int renameErr = errno;
  ::unlink(tmp.c_str());
  return "cannot write " + path + ": " + std::strerror(ok ? renameErr : err);
}

// Only a regular file this user may execute counts. For PATH "/a::/b" the folders tried are /a
// then /b, and the empty entry is skipped.
std::string FindOnPath(const std::string& name) {
  auto usable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return usable(name) ? name : std::string();
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t colon = path.find(':', start);
    const std::string dir = path.substr(start, colon == std::string::npos ? path.npos : colon - start);
    // An empty entry would mean the current folder; never run what lies there.
    if (!dir.empty() && usable(dir + "/" + name)) return dir + "/" + name;
    if (colon == std::string::npos) return {};
    start = colon + 1;
  }
}

// Does nothing without a data folder; a tool not on PATH is skipped, and exit statuses are
// ignored.
void DefaultNotifier() {
  const std::string data = DataDir();
  if (data.empty()) return;
  if (!FindOnPath("update-mime-database").empty())
    RunProgram({"update-mime-database", data + "/mime"}, kToolTimeoutMs);
  if (!FindOnPath("update-desktop-database").empty())
    RunProgram({"update-desktop-database", data + "/applications"}, kToolTimeoutMs);
}

// Desktop entries quote an argument with double quotes and a backslash before
// `"`, "`", "$" and "\"; "%" is doubled so it is no field code. The general
// escapes of the file format apply on top of that.
std::string DesktopValueEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// For /opt/a$b the loop builds "/opt/a\$b" /zjx %f, and DesktopValueEscape doubles the backslash,
// giving "/opt/a\\$b" /zjx %f; %f is where the desktop puts the file.
std::string ProjectDesktopExec(std::string_view exePath) {
  std::string arg = "\"";
  for (const char c : exePath) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      arg += '\\';
      arg += c;
    } else if (c == '%') {
      arg += "%%";
    } else {
      arg += c;
    }
  }
  arg += "\" /zjx %f";
  return DesktopValueEscape(arg);
}

std::string WriteProjectFileAssociation(std::string_view exePath) {
  const std::string data = DataDir();
  if (data.empty()) return "no data folder: HOME is not set";
  std::string problem = WriteFileAtomically(data + "/" + std::string(kProjectMimeFile), MimePackage());
  const std::string entry = std::string(
                                "[Desktop Entry]\n"
                                "Type=Application\n"
                                "Version=1.0\n"
                                "Name=Quarrion\n"
                                "Comment=Quarrion Project File\n"
                                "Exec=") +
                            ProjectDesktopExec(exePath) +
                            "\n"
                            "MimeType=" +
                            std::string(kProjectMimeType) +
                            ";\n"
                            "NoDisplay=true\n"
                            "Terminal=false\n";
  // The desktop entry is written even when the mime package failed; the first problem is the one
  // returned.
  const std::string second = WriteFileAtomically(data + "/" + std::string(kProjectDesktopFile), entry);
  if (problem.empty()) problem = second;
  return problem;
}

// The notifier is copied under the lock and called outside it, so a notifier may itself call
// SetAssocChangedNotifier without deadlock.
void NotifyAssociationsChanged() {
  TAssocChangedNotifier notifier;
  {
    std::lock_guard lock(notifierLock);
    notifier = currentNotifier;
  }
  if (notifier)
    notifier();
  else
    DefaultNotifier();
}

void SetAssocChangedNotifier(TAssocChangedNotifier notifier) {
  std::lock_guard lock(notifierLock);
  currentNotifier = std::move(notifier);
}

int RunProgram(const std::vector<std::string>& argv, int timeoutMs) {
  if (argv.empty()) return -1;
  // argv[0] is resolved through FindOnPath, so the spawn gets a full path under the same rules.
  const std::string exe = FindOnPath(argv[0]);
  if (exe.empty()) return -1;

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Input comes from /dev/null, and both output streams go there.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signals and each signal at its default action, whatever the
  // caller masks or ignores.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -1;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool exited = false;
  // A process descriptor becomes readable when the child exits, letting poll wait for exit and
  // deadline at once.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      pollfd p{pidfd, POLLIN, 0};
      // Time left is recomputed each turn, since an interrupted poll starts over; once it is used
      // up, poll only checks.
      const int n = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
      if (n > 0) {
        exited = true;
        break;
      }
      if ((n == 0 && left <= 0) || (n < 0 && errno != EINTR)) break;
    }
    ::close(pidfd);
  } else {
    // Kernels without process descriptors: look again every few milliseconds.
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (r < 0 && errno != EINTR) return -1;
      if (std::chrono::steady_clock::now() >= deadline) break;
      const timespec pause{0, 5'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  // A child still running is killed, and either way it is waited for so no zombie is left; a
  // killed child yields -1.
  if (!exited) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace platform
