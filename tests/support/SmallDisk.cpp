/*
 * TSmallDisk mounts a size-limited tmpfs so tests can run out of disk space, and TSecondMount
 * bind-mounts a folder at a second place. A mount needs privilege, so both record a reason in
 * error_ instead of throwing and leave mounted_ false. Their destructors unmount, detaching lazily
 * when the mount is still busy.
 */
#include "support/SmallDisk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace testsupport {

TSmallDisk::TSmallDisk(std::size_t bytes, const std::string& at) {
  std::string templ = (std::filesystem::temp_directory_path() / "quarrion-disk-XXXXXX").string();
  // A given folder must not exist yet, because mkdir fails on it; otherwise mkdtemp creates a
  // fresh one.
  if (!at.empty() ? ::mkdir(at.c_str(), 0755) != 0 : ::mkdtemp(templ.data()) == nullptr) {
    error_ = std::string("no folder for the disk: ") + std::strerror(errno);
    return;
  }
  path_ = at.empty() ? templ : at;
  // The size is in bytes: 4096 gives "size=4096,mode=0755".
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    error_ = std::string("a small tmpfs cannot be mounted here (") + std::strerror(errno) +
             "); a full disk needs root and a system that allows mounting";
    return;
  }
  mounted_ = true;
}

TSmallDisk::~TSmallDisk() {
  if (path_.empty()) return;
  // What a failed test left open keeps the disk busy: then it goes once the
  // last user is gone.
  if (mounted_ && ::umount2(path_.c_str(), 0) != 0) ::umount2(path_.c_str(), MNT_DETACH);
  ::rmdir(path_.c_str());
}

// True only when a write ends in ENOSPC; false when not mounted, when the open fails, or on any
// other error.
bool TSmallDisk::Fill(const std::string& name) const {
  if (!mounted_) return false;
  const int fd = ::open((path_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool full = false;
  // Large pieces first, then single bytes, so nothing is left over.
  for (const std::size_t piece : {std::size_t{65536}, std::size_t{1}}) {
    const std::vector<char> bytes(piece, 'f');
    for (;;) {
      const ssize_t put = ::write(fd, bytes.data(), bytes.size());
      // Short writes just continue; only a failed write ends the loop.
      if (put > 0) continue;
      if (put < 0 && errno == EINTR) continue;
      full = put < 0 && errno == ENOSPC;
      break;
    }
  }
  ::close(fd);
  return full;
}

TSecondMount::TSecondMount(const std::string& from, const std::string& at) : at_(at) {
  if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    error_ = std::string("a folder cannot be mounted a second time here (") + std::strerror(errno) + ")";
    return;
  }
  mounted_ = true;
}

TSecondMount::~TSecondMount() {
  // Detaching lazily lets the mount go once its last user closes.
  if (mounted_ && ::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace testsupport
