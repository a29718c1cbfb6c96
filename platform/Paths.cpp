/*
 * Looks up the executable's location and the per-user folders from environment variables, the
 * password database, /proc/self/exe and the desktop's user-dirs.dirs file. Each folder follows a
 * fixed order of fallbacks, ends without a trailing slash and comes back as "" when nothing
 * absolute is found.
 */
#include "platform/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace platform {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The XDG base-directory rules ignore relative values.
std::string AbsoluteEnv(const char* name) {
  std::string v = Env(name);
  return !v.empty() && v.front() == '/' ? v : std::string();
}

std::string HomeDir() {
  std::string home = AbsoluteEnv("HOME");
  if (!home.empty()) return home;
  // Fixed buffer for getpwuid_r; the entry is used only when it was found and its home is
  // absolute.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return found->pw_dir;
  return {};
}

// A lone "/" is kept, so "/home/u//" becomes "/home/u" and "/" stays "/".
std::string StripTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string ExecutablePath() {
  std::vector<char> buf(256);
  for (;;) {
    // readlink does not add a NUL; a result that fills the whole buffer may be cut, so the buffer
    // doubles (256, 512, ...) until the path fits, giving up at 1 MiB.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

std::string ExecutableFolder() {
  const std::string path = ExecutablePath();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // "/opt/q/app" gives "/opt/q", while "/app" gives "/".
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string ExecutableName() {
  const std::string path = ExecutablePath();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ConfigDir() {
  // Taken as given, relative values included, unlike the XDG variables.
  std::string dir = Env("QUARRION_CONFIG_DIR");
  if (!dir.empty()) return StripTrailingSlashes(dir);
  dir = AbsoluteEnv("XDG_CONFIG_HOME");
  if (!dir.empty()) return StripTrailingSlashes(dir) + "/quarrion";
  const std::string home = HomeDir();
  return home.empty() ? std::string() : StripTrailingSlashes(home) + "/.config/quarrion";
}

std::string DataDir() {
  std::string dir = AbsoluteEnv("XDG_DATA_HOME");
  if (!dir.empty()) return StripTrailingSlashes(dir);
  const std::string home = HomeDir();
  return home.empty() ? std::string() : StripTrailingSlashes(home) + "/.local/share";
}

}  // namespace platform

namespace platform {

std::string UserDownloadDir() {
  std::string dir = AbsoluteEnv("XDG_DOWNLOAD_DIR");
  const std::string home = HomeDir();
  if (dir.empty()) {
    // The desktop keeps the user's folders in user-dirs.dirs, as shell
    // assignments: XDG_DOWNLOAD_DIR="$HOME/Downloads".
    std::string config = AbsoluteEnv("XDG_CONFIG_HOME");
    if (config.empty() && !home.empty()) config = StripTrailingSlashes(home) + "/.config";
    std::ifstream in(config + "/user-dirs.dirs");
    for (std::string line; std::getline(in, line);) {
      const std::string key = "XDG_DOWNLOAD_DIR=\"";
      // A line must start with the key and end in a quote; a later matching line overrides an
      // earlier one.
      if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
      std::string value = line.substr(key.size(), line.size() - key.size() - 1);
      // "$HOME/Downloads" becomes "/home/u/Downloads"; a relative result is skipped.
      if (value.rfind("$HOME", 0) == 0) {
        if (home.empty()) continue;
        value = StripTrailingSlashes(home) + value.substr(5);
      }
      if (!value.empty() && value.front() == '/') dir = value;
    }
  }
  if (dir.empty() && !home.empty()) dir = StripTrailingSlashes(home) + "/Downloads";
  return dir.empty() ? std::string() : StripTrailingSlashes(dir);
}

}  // namespace platform
