// One holder per folder at a time: an exclusive lock on a small file inside the
// folder, held through its open file description (flock), so the kernel lets
// go of it however the holder ends, a kill included. The file is opened
// through the project-folder unit, which holds the folder while the lock is
// held. Owns that descriptor.
#pragma once

#include <memory>
#include <string>

namespace platform {

class TProjectFolder;

// The lock file's name inside the locked folder.
inline constexpr const char* kFolderLockName = ".quarrion-run.lock";

class TFolderLock {
 public:
  enum class TResult {
    Acquired,
    Busy,         // another holder, in this process or another, has it
    Failed,       // the folder or the lock file could not be made or opened,
                  // or the lock could not be taken for another reason
    Refused,      // the folder is a link, or something other than a lone regular
                  // file of the folder's own stands at the lock file's name (a
                  // file mounted there included): nothing was written there
    Unsupported,  // the folder's file system has no locks at all (ENOLCK,
                  // EOPNOTSUPP): nothing is held, and no lock file is left
  };

  // Takes the lock of the project folder `folder`, already open, which the
  // lock then holds. On Busy, `detail` names the holder's process when the
  // lock file tells it; on Failed and Refused, why, for a person; on
  // Unsupported, for the status bar, that the folder (named) could not be
  // locked and why. Only Acquired gives a lock. Never waits.
  static std::unique_ptr<TFolderLock> TryAcquire(std::shared_ptr<const TProjectFolder> folder,
                                                 TResult& result, std::string& detail);
  // The same for the folder at `folder`, made when it is missing.
  static std::unique_ptr<TFolderLock> TryAcquire(const std::string& folder, TResult& result,
                                                 std::string& detail);

  // The call that takes the lock, flock(2) unless a test puts its own in (a
  // file system without locks cannot be made here at will); null puts
  // flock back. Gives the call it replaced.
  using TLockCall = int (*)(int fd, int operation);
  static TLockCall SetLockCall(TLockCall call);

  // Removes the lock file and lets go of the lock.
  ~TFolderLock();
  TFolderLock(const TFolderLock&) = delete;
  TFolderLock& operator=(const TFolderLock&) = delete;

  const std::string& Path() const { return path_; }

 private:
  TFolderLock(std::shared_ptr<const TProjectFolder> folder, int fd, std::string path)
      : folder_(std::move(folder)), fd_(fd), path_(std::move(path)) {}
  std::shared_ptr<const TProjectFolder> folder_;
  int fd_;
  std::string path_;
};

}  // namespace platform
