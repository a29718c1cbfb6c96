// The catcher's warning helper where no one can see a box (the tests' own
// offscreen platform, or no display at all): the text goes to standard error
// and the helper ends instead of waiting for a click that cannot come.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/PeerProcess.h"
#include "support/TestFiles.h"

namespace {

// The helper's exit status with `env` as its whole environment; -1 when it
// did not end within the deadline (it is then stopped).
int RunHelper(const std::vector<std::string>& env, const std::string& log) {
  std::vector<std::string> argv = {QUARRION_WARNING_HELPER, "Text -display :9 \"x\"", "/some/host"};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  std::vector<char*> envp;
  for (std::string& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(WarningHelperTest, WithoutAVisibleDisplayTheWarningGoesToStandardError) {
  testsupport::TScratchDir dir;
  const std::string log = dir.Path() + "/stderr";
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{}, std::vector<std::string>{"QT_QPA_PLATFORM=offscreen", "DISPLAY=:99"},
        std::vector<std::string>{"QT_QPA_PLATFORM=minimal"}}) {
    SCOPED_TRACE(env.empty() ? "no display" : env[0]);
    EXPECT_EQ(RunHelper(env, log), 1);
    EXPECT_EQ(testsupport::ReadFile(log), "/some/host: Text -display :9 \"x\"\n");
  }
}

}  // namespace
