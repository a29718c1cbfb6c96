#include "platform/Nmcli.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace platform {

namespace {

// The child's environment: ours with the locale forced to C, so the answers
// parsed or shown are the client's own English ones.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** it = environ; it != nullptr && *it != nullptr; ++it) {
    const std::string_view entry(*it);
    if (entry.starts_with("LC_ALL=") || entry.starts_with("LANGUAGE=")) continue;
    env.emplace_back(entry);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

std::string Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string NmcliProgram() {
  const char* over = std::getenv("QUARRION_NMCLI");
  return over != nullptr && *over != '\0' ? over : "nmcli";
}

TNmcliResult RunNmcli(const std::vector<std::string>& args, void (*onStarted)(int pid, void* context),
                      void* context, std::string_view handOver) {
  TNmcliResult result;
  const std::string program = NmcliProgram();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // Close-on-exec pipes: a child started by another thread at the same
  // moment must not inherit them, or our reads would never see the end.
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return result;
  }
  // The hand-over sits whole in the pipe, its writing end closed, before the
  // child starts: the child reads it to its end and nothing waits on anyone.
  int given[2] = {-1, -1};
  if (!handOver.empty()) {
    bool passed = handOver.size() <= PIPE_BUF && pipe2(given, O_CLOEXEC) == 0;
    if (passed) {
      passed = write(given[1], handOver.data(), handOver.size()) == static_cast<ssize_t>(handOver.size());
      close(given[1]);
      if (!passed) close(given[0]);
    }
    if (!passed) {
      for (const int fd : {out[0], out[1], err[0], err[1]}) close(fd);
      return result;
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Last, so a pipe end that happened to be 3 was placed already; the same
  // number on both sides only clears close-on-exec.
  if (given[0] >= 0) posix_spawn_file_actions_adddup2(&actions, given[0], 3);
  pid_t pid = -1;
  const bool searchPath = program.find('/') == std::string::npos;
  const int spawned = searchPath
                          ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data())
                          : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (given[0] >= 0) close(given[0]);
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    return result;
  }
  if (onStarted != nullptr) onStarted(pid, context);

  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.Out, &result.Err};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.Started = true;
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::vector<std::vector<std::string>> ParseNmcliTerse(std::string_view out) {
  std::vector<std::vector<std::string>> lines;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        fields.back() += line[++i];
      } else if (c == ':') {
        fields.emplace_back();
      } else {
        fields.back() += c;
      }
    }
    lines.push_back(std::move(fields));
  }
  return lines;
}

bool IsDialUpConnectionType(std::string_view type) {
  for (std::string_view kind : {"gsm", "cdma", "pppoe", "adsl", "vpn"})
    if (type == kind) return true;
  return false;
}

std::string NmcliAnswerText(const TNmcliResult& result) {
  std::string text = Trim(result.Err);
  if (text.empty()) text = Trim(result.Out);
  // Several lines become one, as a label shows them.
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  if (text.starts_with("Error: ")) text.erase(0, 7);
  return text;
}

}  // namespace platform
