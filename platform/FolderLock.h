// One holder per folder at a time: an exclusive lock on a small file inside the
// folder, held through its open file description (flock), so the kernel lets
// go of it however the holder ends, a kill included. Owns that descriptor.
#pragma once

#include <memory>
#include <string>

namespace platform {

// The lock file's name inside the locked folder.
inline constexpr const char* kFolderLockName = ".quarrion-run.lock";

class TFolderLock {
 public:
  enum class TResult {
    Acquired,
    Busy,    // another holder, in this process or another, has it
    Failed,  // the folder or the lock file could not be made or opened
  };

  // Takes the lock of `folder`, making the folder when it is missing. On Busy,
  // `detail` names the holder's process when the lock file tells it; on
  // Failed, why. Never waits.
  static std::unique_ptr<TFolderLock> TryAcquire(const std::string& folder, TResult& result,
                                                 std::string& detail);

  // Removes the lock file and lets go of the lock.
  ~TFolderLock();
  TFolderLock(const TFolderLock&) = delete;
  TFolderLock& operator=(const TFolderLock&) = delete;

  const std::string& Path() const { return path_; }

 private:
  TFolderLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace platform
