#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "platform/FolderLock.h"
#include "support/PeerProcess.h"
#include "support/SmallDisk.h"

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

// Whatever someone left at the lock file's name other than a lone regular
// file is refused, saying what it is, and left as it was: nothing is
// truncated or written through it. A project folder that is a link is
// refused before any lock file is looked for.
TEST(FolderLock, AnythingButALoneFileAtTheLockNameIsRefusedAndLeftAsItWas) {
  struct TCase {
    const char* name;
    std::function<void(const std::string& lock, const std::string& outside)> lay;
    const char* said;
  };
  const TCase cases[] = {
      {"link to a file outside",
       [](const std::string& lock, const std::string& outside) { fs::create_symlink(outside, lock); },
       "is a symbolic link"},
      {"second name of a file outside",
       [](const std::string& lock, const std::string& outside) { fs::create_hard_link(outside, lock); },
       "has another name elsewhere"},
      {"FIFO", [](const std::string& lock, const std::string&) { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); },
       "is not a regular file"},
      // A socket cannot even be opened: that is no lock file that merely
      // could not be made.
      {"socket",
       [](const std::string& lock, const std::string&) {
         ASSERT_EQ(mknod(lock.c_str(), S_IFSOCK | 0600, 0), 0);
       },
       "is a socket, not a regular file"},
      {"folder", [](const std::string& lock, const std::string&) { fs::create_directory(lock); },
       "is a folder"},
  };
  for (const TCase& c : cases) {
    testsupport::TScratchDir scratch;
    const std::string folder = scratch.Path() + "/project";
    const std::string lock = folder + "/" + kFolderLockName;
    const std::string outside = scratch.Path() + "/precious.txt";
    std::ofstream(outside) << "precious data";
    fs::create_directories(folder);
    c.lay(lock, outside);
    struct stat before {};
    ASSERT_EQ(lstat(lock.c_str(), &before), 0);
    TFolderLock::TResult result;
    std::string detail;
    EXPECT_EQ(TFolderLock::TryAcquire(folder, result, detail), nullptr) << c.name;
    EXPECT_EQ(result, TFolderLock::TResult::Refused) << c.name;
    EXPECT_NE(detail.find(lock + " " + c.said), std::string::npos) << c.name << ": " << detail;
    struct stat after {};
    ASSERT_EQ(lstat(lock.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious data") << c.name;
  }
  testsupport::TScratchDir scratch;
  fs::create_directories(scratch.Path() + "/elsewhere");
  fs::create_directory_symlink("elsewhere", scratch.Path() + "/project");
  TFolderLock::TResult result;
  std::string detail;
  EXPECT_EQ(TFolderLock::TryAcquire(scratch.Path() + "/project", result, detail), nullptr);
  EXPECT_EQ(result, TFolderLock::TResult::Refused);
  EXPECT_NE(detail.find("is a symbolic link to elsewhere"), std::string::npos) << detail;
  EXPECT_TRUE(fs::is_empty(scratch.Path() + "/elsewhere"));
}

// Someone's file mounted at the lock file's name (a bind mount, here of a
// file of the same file system) looks like a lone regular file, yet it is
// refused as anything else standing there is, and keeps its bytes.
TEST(FolderLock, AFileMountedAtTheLockNameIsRefusedAndKeepsItsBytes) {
  testsupport::TScratchDir scratch;
  const std::string folder = scratch.Path() + "/project";
  const std::string lock = folder + "/" + kFolderLockName;
  const std::string outside = scratch.Path() + "/precious.txt";
  const auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  fs::create_directories(folder);
  std::ofstream(outside) << "precious data";
  std::ofstream(lock).close();
  {
    const testsupport::TSecondMount mounted(outside, lock);
    if (!mounted.Mounted()) GTEST_SKIP() << mounted.Error();
    TFolderLock::TResult result;
    std::string detail;
    EXPECT_EQ(TFolderLock::TryAcquire(folder, result, detail), nullptr);
    EXPECT_EQ(result, TFolderLock::TResult::Refused);
    EXPECT_EQ(detail, "The run's lock file " + lock +
                          " is another file mounted at that name; it is left as it is and no run starts.");
    EXPECT_EQ(read(lock), "precious data");
  }
  EXPECT_EQ(read(outside), "precious data");
  EXPECT_TRUE(fs::is_empty(lock));
}

// The lock call as a file system without locks, or a failing one, answers.
int lockError = 0;
int FailingLock(int, int) {
  errno = lockError;
  return -1;
}

// Puts a lock call in for one scope.
class TLockCallScope {
 public:
  explicit TLockCallScope(TFolderLock::TLockCall call) : previous_(TFolderLock::SetLockCall(call)) {}
  ~TLockCallScope() { TFolderLock::SetLockCall(previous_); }
  TLockCallScope(const TLockCallScope&) = delete;
  TLockCallScope& operator=(const TLockCallScope&) = delete;

 private:
  TFolderLock::TLockCall previous_;
};

// Only a file system that has no locks at all is told apart: nothing is held,
// no lock file is left to say otherwise, and the text names the folder and
// why. Any other failure of the lock is a failure, said with the lock file's
// name.
TEST(FolderLock, AFileSystemWithoutLocksIsToldApartFromAFailure) {
  struct TCase {
    int Error;
    TFolderLock::TResult Result;
    const char* Said;
  };
  const TCase cases[] = {
      {ENOLCK, TFolderLock::TResult::Unsupported,
       "The project folder %F cannot be locked (No locks available)"},
      {EOPNOTSUPP, TFolderLock::TResult::Unsupported,
       "The project folder %F cannot be locked (Operation not"},
      {EIO, TFolderLock::TResult::Failed,
       "The run's lock file %F/.quarrion-run.lock cannot be locked (Input/output"},
  };
  TLockCallScope failing(&FailingLock);
  for (const TCase& c : cases) {
    testsupport::TScratchDir scratch;
    const std::string folder = scratch.Path() + "/project";
    lockError = c.Error;
    TFolderLock::TResult result;
    std::string detail;
    EXPECT_EQ(TFolderLock::TryAcquire(folder, result, detail), nullptr) << c.Error;
    EXPECT_EQ(result, c.Result) << c.Error;
    std::string said = c.Said;
    said.replace(said.find("%F"), 2, folder);
    EXPECT_EQ(detail.rfind(said, 0), 0u) << detail;
    EXPECT_TRUE(fs::is_directory(folder)) << c.Error;
    if (c.Result == TFolderLock::TResult::Unsupported)
      EXPECT_FALSE(fs::exists(folder + "/" + kFolderLockName)) << c.Error;
  }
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
