#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/FolderLock.h"
#include "support/PeerProcess.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<TFolderLock> Take(const std::string& folder, TFolderLock::TResult& result) {
  std::string detail;
  return TFolderLock::TryAcquire(folder, result, detail);
}

TEST(FolderLock, OneHolderAtATimeAndNothingLeftAfterIt) {
  testsupport::TScratchDir scratch;
  const std::string folder = scratch.Path() + "/project/";
  TFolderLock::TResult result;
  auto first = Take(folder, result);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(result, TFolderLock::TResult::Acquired);
  EXPECT_TRUE(fs::is_regular_file(folder + kFolderLockName));

  // A second taker in the same process opens the file anew: it is refused too,
  // and learns who holds it.
  std::string detail;
  EXPECT_EQ(TFolderLock::TryAcquire(folder, result, detail), nullptr);
  EXPECT_EQ(result, TFolderLock::TResult::Busy);
  EXPECT_EQ(detail, "process " + std::to_string(getpid()));
  // Another folder is another lock.
  EXPECT_NE(Take(scratch.Path() + "/other", result), nullptr);

  first.reset();
  EXPECT_FALSE(fs::exists(folder + kFolderLockName));
  auto again = Take(folder, result);
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(result, TFolderLock::TResult::Acquired);
}

TEST(FolderLock, AFolderThatCannotHoldTheFileFails) {
  testsupport::TScratchDir scratch;
  const std::string file = scratch.Path() + "/plain";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  TFolderLock::TResult result;
  std::string detail;
  EXPECT_EQ(TFolderLock::TryAcquire(file, result, detail), nullptr);
  EXPECT_EQ(result, TFolderLock::TResult::Failed);
  EXPECT_FALSE(detail.empty());
  EXPECT_EQ(TFolderLock::TryAcquire("", result, detail), nullptr);
  EXPECT_EQ(result, TFolderLock::TResult::Failed);
}

// A holder killed outright leaves its lock file behind, but not its lock.
TEST(FolderLock, AKilledHolderDoesNotBlockTheNextOne) {
  testsupport::TScratchDir scratch;
  const std::string folder = scratch.Path() + "/project";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TFolderLock::TResult result;
    std::string detail;
    auto lock = TFolderLock::TryAcquire(folder, result, detail);
    const char byte = lock ? 'y' : 'n';
    [[maybe_unused]] const ssize_t n = write(ready[1], &byte, 1);
    for (;;) pause();
  }
  close(ready[1]);
  pollfd wait{ready[0], POLLIN, 0};
  ASSERT_EQ(poll(&wait, 1, 10000), 1);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  ASSERT_EQ(byte, 'y');

  TFolderLock::TResult result;
  std::string detail;
  EXPECT_EQ(TFolderLock::TryAcquire(folder, result, detail), nullptr);
  EXPECT_EQ(result, TFolderLock::TResult::Busy);
  EXPECT_EQ(detail, "process " + std::to_string(child));

  ASSERT_EQ(kill(child, SIGKILL), 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(fs::exists(folder + "/" + kFolderLockName));
  auto lock = TFolderLock::TryAcquire(folder, result, detail);
  EXPECT_NE(lock, nullptr) << detail;
  EXPECT_EQ(result, TFolderLock::TResult::Acquired);
}

}  // namespace
}  // namespace platform
