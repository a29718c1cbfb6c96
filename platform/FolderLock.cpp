#include "platform/FolderLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/ProjectFolder.h"

namespace platform {

namespace {

// Times a lock file that its last holder removed or replaced meanwhile is
// opened again before giving up.
constexpr int kOpenAttempts = 8;

std::atomic<TFolderLock::TLockCall> lockCall{nullptr};

int Lock(int fd, int operation) {
  const TFolderLock::TLockCall call = lockCall.load(std::memory_order_acquire);
  return call != nullptr ? call(fd, operation) : flock(fd, operation);
}

std::string ReadHolder(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::string();
  std::string pid(text, static_cast<size_t>(n));
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  for (const char c : pid) {
    if (c < '0' || c > '9') return std::string();
  }
  return pid.empty() ? std::string() : "process " + pid;
}

// What stands at the lock file's name instead of a lock file, for a person.
std::string RefusalOf(const std::string& path, int error, mode_t type) {
  if (error == EXDEV)
    return "The run's lock file " + path +
           " is another file mounted at that name; it is left as it is and no run starts.";
  if (type == S_IFSOCK)
    return "The run's lock file " + path +
           " is a socket, not a regular file; it is left as it is and no run starts.";
  switch (error) {
    case ELOOP:
      return "The run's lock file " + path + " is a symbolic link; it is left as it is and no run starts.";
    case EMLINK:
      return "The run's lock file " + path +
             " has another name elsewhere (a hard link); it is left as it is and no run starts.";
    case EISDIR:
      return "The run's lock file " + path + " is a folder; it is left as it is and no run starts.";
    default:
      return "The run's lock file " + path + " is not a regular file; it is left as it is and no run starts.";
  }
}

}  // namespace

std::unique_ptr<TFolderLock> TFolderLock::TryAcquire(std::shared_ptr<const TProjectFolder> folder,
                                                     TResult& result, std::string& detail) {
  detail.clear();
  result = TResult::Failed;
  if (folder == nullptr || folder->Path().empty()) {
    detail = "no folder";
    return nullptr;
  }
  if (!folder->IsOpen()) {
    if (folder->OpenError() == ELOOP) result = TResult::Refused;
    detail = folder->OpenFailureText();
    return nullptr;
  }
  std::string path = folder->Path();
  if (path.back() != '/') path += '/';
  path += kFolderLockName;

  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    mode_t type = 0;
    const int fd = folder->OpenLockFile(&type);
    if (fd < 0) {
      const int error = errno;
      if (error == ELOOP || error == EMLINK || error == EISDIR || error == EXDEV || error == EINVAL) {
        result = TResult::Refused;
        detail = RefusalOf(path, error, type);
      } else {
        detail = "The run's lock file " + path + " cannot be made or opened (" + std::strerror(error) +
                 "); no run starts.";
      }
      return nullptr;
    }
    if (Lock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EWOULDBLOCK) {
        detail = ReadHolder(fd);
        result = TResult::Busy;
      } else if (error == ENOLCK || error == EOPNOTSUPP) {
        // Nothing can hold this folder, so nothing is left to say that
        // something does.
        folder->RemoveLockFile(fd);
        result = TResult::Unsupported;
        detail = "The project folder " + folder->Path() + " cannot be locked (" + std::strerror(error) +
                 "): nothing stops a second run from working in it at the same time.";
      } else {
        detail = "The run's lock file " + path + " cannot be locked (" + std::strerror(error) +
                 "); no run starts.";
      }
      close(fd);
      return nullptr;
    }
    // A holder removes the file as it lets go: a lock taken on a file that is
    // no longer the one at its name locks nothing anyone else would see.
    if (folder->IsLockFile(fd)) {
      const std::string pid = std::to_string(getpid()) + "\n";
      if (ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = pwrite(fd, pid.data(), pid.size(), 0);
      }
      result = TResult::Acquired;
      return std::unique_ptr<TFolderLock>(new TFolderLock(std::move(folder), fd, std::move(path)));
    }
    close(fd);
  }
  detail = "The run's lock file " + path + " kept changing while it was being locked; no run starts.";
  return nullptr;
}

std::unique_ptr<TFolderLock> TFolderLock::TryAcquire(const std::string& folder, TResult& result,
                                                     std::string& detail) {
  if (folder.empty()) {
    detail = "no folder";
    result = TResult::Failed;
    return nullptr;
  }
  return TryAcquire(TProjectFolder::Open(folder, true), result, detail);
}

TFolderLock::TLockCall TFolderLock::SetLockCall(TLockCall call) {
  return lockCall.exchange(call, std::memory_order_acq_rel);
}

TFolderLock::~TFolderLock() {
  // Removed while still held, so nobody can take a lock on the file being removed.
  folder_->RemoveLockFile(fd_);
  close(fd_);
}

}  // namespace platform
