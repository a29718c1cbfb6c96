#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProcessStart.h"
#include "support/ArgvLog.h"
#include "support/PeerProcess.h"

namespace platform {
namespace {

// True once `pid` has ended: gone, or a zombie waiting for its parent.
bool WaitUntilEnded(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const std::size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class ProcessStartTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QUARRION_ARGV_LOG", (dir_.Path() + "/argv").c_str(), 1); }
  void TearDown() override { unsetenv("QUARRION_ARGV_LOG"); }
  testsupport::TScratchDir dir_;
};

TEST_F(ProcessStartTest, HandsEveryArgumentOverAsItIs) {
  const std::vector<std::string> argv = {QUARRION_ARGV_RECORDER, "/ie",
                                         "http://h/a b \"q\" $(touch x) `id`; x & y | z > w 'n' \\ *"};
  pid_t pid = 0;
  std::string error;
  ASSERT_TRUE(StartProcess(argv, &error, &pid)) << error;
  const auto seen = testsupport::WaitForArgvLog(dir_.Path() + "/argv", 20000);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, argv);
  // Once it has ended, nothing of it is left to this process: no child to
  // wait for, so no zombie, however long the starter lives on.
  ASSERT_TRUE(WaitUntilEnded(pid));
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // Nothing of the address ran.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/x"));
}

TEST_F(ProcessStartTest, SaysWhyAProgramCouldNotBeStarted) {
  std::string error;
  EXPECT_FALSE(StartProcess({}, &error));
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_FALSE(StartProcess({dir_.Path() + "/missing", "x"}, &error));
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
  // No PATH search: a bare name is not looked for.
  EXPECT_FALSE(StartProcess({"true"}, &error));
  error.clear();
  EXPECT_FALSE(StartProcess({QUARRION_ARGV_RECORDER, std::string("a\0b", 3)}, &error));
  EXPECT_NE(error.find("NUL"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/argv"));
}

}  // namespace
}  // namespace platform
