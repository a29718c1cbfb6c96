#include "platform/FolderLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace platform {

namespace {

// Times a lock file that its last holder removed or replaced meanwhile is
// opened again before giving up.
constexpr int kOpenAttempts = 8;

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

}  // namespace

std::unique_ptr<TFolderLock> TFolderLock::TryAcquire(const std::string& folder, TResult& result,
                                                     std::string& detail) {
  detail.clear();
  result = TResult::Failed;
  if (folder.empty()) {
    detail = "no folder";
    return nullptr;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::string path = folder;
  if (path.back() != '/') path += '/';
  path += kFolderLockName;

  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      detail = path + ": " + std::strerror(errno);
      return nullptr;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EWOULDBLOCK) {
        detail = ReadHolder(fd);
        result = TResult::Busy;
      } else {
        detail = path + ": " + std::strerror(error);
      }
      close(fd);
      return nullptr;
    }
    // A holder removes the file as it lets go: a lock taken on a file that is
    // no longer the one at `path` locks nothing anyone else would see.
    struct stat held {};
    struct stat named {};
    if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      const std::string pid = std::to_string(getpid()) + "\n";
      if (ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = pwrite(fd, pid.data(), pid.size(), 0);
      }
      result = TResult::Acquired;
      return std::unique_ptr<TFolderLock>(new TFolderLock(fd, std::move(path)));
    }
    close(fd);
  }
  detail = path + ": kept changing while it was being locked";
  return nullptr;
}

TFolderLock::~TFolderLock() {
  // Removed while still held, so nobody can take a lock on the file being removed.
  unlink(path_.c_str());
  close(fd_);
}

}  // namespace platform
