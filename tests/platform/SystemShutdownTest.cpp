/*
 * Tests TSystemPowerOff with PATH pointing only at a fresh temporary folder. That folder holds at
 * most a shell script named systemctl, which writes its arguments to a file and exits with a
 * chosen code. SetUp and TearDown save and restore PATH and remove the folder, so ShutdownSystem's
 * result depends only on that script.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/SystemShutdown.h"

namespace platform {
namespace {

// PATH holds only a folder with a stand-in "systemctl", so nothing else can
// ever be started by these tests.
class SystemShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/jxshutdownXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const char* path = getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
    setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
  }
  // The script writes its arguments to dir_/args; chmod makes it executable, or the lookup through
  // PATH would fail.
  void StandIn(int exitCode) {
    const std::string script = dir_ + "/systemctl";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" > " << dir_ << "/args\nexit " << exitCode << "\n";
    chmod(script.c_str(), 0700);
  }
  // Reads the whole args file written by the last run of the script.
  std::string Args() const {
    std::ifstream in(dir_ + "/args");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string dir_;
  std::string savedPath_;
};

TEST_F(SystemShutdownTest, AsksThePowerOffCommandAndReportsItsAnswer) {
  TSystemPowerOff powerOff;
  EXPECT_TRUE(powerOff.AcquireShutdownRight());
  StandIn(0);
  EXPECT_TRUE(powerOff.ShutdownSystem());
  EXPECT_EQ(Args(), "poweroff\n");
  StandIn(1);
  EXPECT_FALSE(powerOff.ShutdownSystem());
}

// No script is written, so systemctl cannot be found and the call must return false.
TEST_F(SystemShutdownTest, AMissingCommandIsAFailure) {
  TSystemPowerOff powerOff;
  EXPECT_FALSE(powerOff.ShutdownSystem());
}

}  // namespace
}  // namespace platform
