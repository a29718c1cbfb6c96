// A small disk for tests of what a full disk does: a tmpfs of a few hundred
// kilobytes mounted on a scratch folder for as long as the object lives, and
// always unmounted with it. Mounting takes root and a system that allows it;
// where either is missing the object says why, for the test to skip with.
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

class TSmallDisk {
 public:
  // Mounted on a new scratch folder, or on the folder `at` (a full path),
  // made for it and removed after it: a disk inside another may hold what
  // must still fit while the outer one is full.
  explicit TSmallDisk(std::size_t bytes, const std::string& at = "");
  ~TSmallDisk();
  TSmallDisk(const TSmallDisk&) = delete;
  TSmallDisk& operator=(const TSmallDisk&) = delete;

  bool Mounted() const { return mounted_; }
  // Why it is not mounted ("" when it is).
  const std::string& Error() const { return error_; }
  // The disk's top folder, a full path.
  const std::string& Path() const { return path_; }
  // Writes the file `name` on the disk until not one more byte fits; false
  // when the disk never said it was full.
  bool Fill(const std::string& name = ".filler") const;

 private:
  std::string path_;
  std::string error_;
  bool mounted_ = false;
};

// A folder mounted a second time elsewhere (a bind mount) for as long as the
// object lives: the same file system as the folder around it, yet another
// mount. Takes what a small disk takes.
class TSecondMount {
 public:
  TSecondMount(const std::string& from, const std::string& at);
  ~TSecondMount();
  TSecondMount(const TSecondMount&) = delete;
  TSecondMount& operator=(const TSecondMount&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Error() const { return error_; }

 private:
  std::string at_;
  std::string error_;
  bool mounted_ = false;
};

}  // namespace testsupport
