#include "platform/ProcessStart.h"

#include <spawn.h>

#include <cstring>

extern char** environ;

namespace platform {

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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t child = 0;
  const int rc = posix_spawn(&child, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(argv[0] + ": " + std::strerror(rc));
  if (pid != nullptr) *pid = child;
  return true;
}

}  // namespace platform
