// A file system mounted for one test, and taken away with it: a small tmpfs
// of its own, or a second mount (a bind mount) of a folder. Tests run as
// root; where mounting is not allowed the mount is not made, and the test
// says why it skips.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testsupport {

class TTestMount {
 public:
  // A tmpfs of `options` (such as "size=1m") at `at`.
  static TTestMount Tmpfs(const std::string& at, const std::string& options = "size=1m") {
    return TTestMount(at, mount("quarrion-test", at.c_str(), "tmpfs", 0, options.c_str()));
  }
  // `from` mounted a second time at `at`.
  static TTestMount Bind(const std::string& from, const std::string& at) {
    return TTestMount(at, mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr));
  }
  ~TTestMount() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  TTestMount(TTestMount&& other) noexcept
      : at_(std::move(other.at_)), mounted_(other.mounted_), error_(std::move(other.error_)) {
    other.mounted_ = false;
  }
  TTestMount& operator=(TTestMount&&) = delete;
  TTestMount(const TTestMount&) = delete;
  TTestMount& operator=(const TTestMount&) = delete;

  bool Mounted() const { return mounted_; }
  // Why it was not mounted.
  const std::string& Error() const { return error_; }

 private:
  TTestMount(std::string at, int result) : at_(std::move(at)), mounted_(result == 0) {
    if (!mounted_) error_ = std::strerror(errno);
  }
  std::string at_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace testsupport
