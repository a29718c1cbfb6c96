/*
 * Runs "systemctl poweroff" as a child found through PATH and reports success only when that child
 * exits normally with status zero.
 */
#include "platform/SystemShutdown.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace platform {

bool TSystemPowerOff::ShutdownSystem() {
  char program[] = "systemctl";
  char command[] = "poweroff";
  char* argv[] = {program, command, nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  // A wait cut short by a signal is retried; any other wait failure counts as a failed shutdown.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace platform
