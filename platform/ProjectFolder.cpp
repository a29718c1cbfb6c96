#include "platform/ProjectFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/FileSystem.h"
#include "platform/FolderLock.h"

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_set>
#include <vector>

namespace platform {

namespace {

// A folder on the way is only walked through, never read: O_PATH asks no
// permission but the search one and costs the least.
#ifdef O_PATH
constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kWalkFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// Where the system resolves a whole path below a folder in one call and
// refuses every link on it (Linux's openat2), a walk costs one call instead
// of two per folder on the way; elsewhere, or where the call is not allowed,
// the walk goes one folder at a time. Either way no link is ever followed.
std::atomic<bool> beneathAvailable{true};

// -1 with errno ENOSYS when the call is not there (or not allowed).
int OpenBeneath(int dir, const std::string& relative, int flags, mode_t mode) {
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
  if (beneathAvailable.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
    // A sandbox that filters system calls it does not know may answer EPERM
    // instead of ENOSYS: either way the call is not there to use.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    beneathAvailable.store(false, std::memory_order_relaxed);
  }
#else
  (void)dir, (void)relative, (void)flags, (void)mode;
#endif
  errno = ENOSYS;
  return -1;
}

// Keeps errno across the closing of descriptors on a failure path.
class TErrnoKeeper {
 public:
  TErrnoKeeper() : saved_(errno) {}
  ~TErrnoKeeper() { errno = saved_; }
  TErrnoKeeper(const TErrnoKeeper&) = delete;
  TErrnoKeeper& operator=(const TErrnoKeeper&) = delete;

 private:
  int saved_;
};

// A refused open of a folder or a file: the system says ENOTDIR or ELOOP
// (or, for a file opened for writing, other things) when a link stands at
// the name; the caller is told "a link" in every such case.
int ErrorAt(int dir, const std::string& name, int error) {
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return error;
}

// A regular file in the folder open at `dir`, as TProjectFolder::OpenFile
// opens it. Not truncated before it is known to be a regular file; not
// blocked on a FIFO someone left at the name.
int OpenRegularFile(int dir, const char* name, int flags, mode_t mode) {
  const bool truncate = (flags & O_TRUNC) != 0;
  const int fd = openat(dir, name, (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) {
    errno = ErrorAt(dir, name, errno);
    return -1;
  }
  struct stat st {};
  int error = 0;
  if (fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  } else if ((flags & O_ACCMODE) != O_RDONLY && st.st_nlink > 1) {
    // A file with another name (a hard link) may be someone's file elsewhere:
    // what is written here would change it there.
    error = EMLINK;
  } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
             (truncate && ftruncate(fd, 0) != 0)) {
    error = errno;
  }
  if (error != 0) {
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::string_view WithoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

TProjectFolder::TProjectFolder(std::string_view path, bool create) : path_(WithoutTrailingSlashes(path)) {
  if (path_.empty() || path_.front() != '/' || path_.find('\0') != std::string::npos) {
    openError_ = ENOENT;
    return;
  }
  // The folder that holds the project is opened as the person named it, links
  // and all; the project folder in it is the walk's first step.
  const std::size_t slash = path_.rfind('/');
  const std::string above = slash == 0 ? std::string("/") : path_.substr(0, slash);
  const std::string name = path_.substr(slash + 1);
  if (create) {
    std::error_code error;
    std::filesystem::create_directories(above, error);
  }
  const int up = open(above.c_str(), kWalkFlags & ~O_NOFOLLOW);
  if (up < 0) {
    openError_ = errno;
    return;
  }
  OpenIn(up, name, create);
}

TProjectFolder::TProjectFolder(int holder, std::string_view path, bool create)
    : path_(WithoutTrailingSlashes(path)) {
  const std::size_t slash = path_.rfind('/');
  if (path_.empty() || path_.front() != '/' || path_.find('\0') != std::string::npos ||
      slash + 1 >= path_.size()) {
    openError_ = ENOENT;
    return;
  }
  const int up = fcntl(holder, F_DUPFD_CLOEXEC, 0);
  if (up < 0) {
    openError_ = errno;
    return;
  }
  OpenIn(up, path_.substr(slash + 1), create);
}

TProjectFolder::TProjectFolder(std::string_view path, int error, std::string text)
    : path_(WithoutTrailingSlashes(path)),
      openError_(error != 0 ? error : EBADF),
      failureText_(std::move(text)) {}

void TProjectFolder::OpenIn(int up, const std::string& name, bool create) {
  if (name.empty()) {
    fd_ = up;  // the root itself
  } else {
    fd_ = openat(up, name.c_str(), kWalkFlags);
    if (fd_ < 0 && errno == ENOENT && create && (mkdirat(up, name.c_str(), 0777) == 0 || errno == EEXIST))
      fd_ = openat(up, name.c_str(), kWalkFlags);
    if (fd_ < 0) {
      openError_ = ErrorAt(up, name, errno);
      if (openError_ == ELOOP) {
        char target[PATH_MAX];
        const ssize_t length = readlinkat(up, name.c_str(), target, sizeof target - 1);
        if (length >= 0) linkTarget_.assign(target, static_cast<std::size_t>(length));
      }
      close(up);
    } else {
      upFd_ = up;
    }
  }
  if (fd_ < 0) return;
  auto self = std::make_shared<TFolderFd>();
  self->Fd = fd_;
  self->Owned = false;
  self_ = std::move(self);
}

std::string TProjectFolder::OpenFailureText() const {
  if (!failureText_.empty()) return failureText_;
  if (openError_ == ELOOP) {
    return "The project folder " + path_ + " is a symbolic link to " +
           (linkTarget_.empty() ? std::string("another place") : linkTarget_) +
           ". Nothing is written into or removed from a project folder through a link: put a real "
           "folder in its place.";
  }
  return "Cannot open the project folder " + path_ + ": " +
         std::strerror(openError_ != 0 ? openError_ : EBADF);
}

bool TProjectFolder::IdentityOf(TFolderIdentity& identity) const {
  return fd_ >= 0 && platform::IdentityOf(fd_, identity);
}

std::string TProjectFolder::DescriptorPath() const {
  if (fd_ < 0) return {};
  std::string path = "/proc/self/fd/" + std::to_string(fd_);
  struct stat named {};
  struct stat held {};
  // Only where the name really leads to this very folder.
  if (stat(path.c_str(), &named) != 0 || fstat(fd_, &held) != 0 || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino)
    return {};
  return path;
}

TProjectFolder::~TProjectFolder() {
  if (fd_ >= 0) close(fd_);
  if (upFd_ >= 0) close(upFd_);
}

TProjectFolder::TFolderFd::~TFolderFd() {
  if (Owned && Fd >= 0) {
    TErrnoKeeper keep;
    close(Fd);
  }
}

int TProjectFolder::PlaceError(std::string_view path) const {
  std::vector<std::string_view> parts;
  return PartsOf(path, parts, false);
}

int TProjectFolder::PartsOf(std::string_view path, std::vector<std::string_view>& parts,
                            bool allowSelf) const {
  parts.clear();
  if (path_.empty() || !path.starts_with(path_)) return EXDEV;
  std::string_view rest = path.substr(path_.size());
  if (path_ != "/") {
    if (rest.empty()) return allowSelf ? 0 : EXDEV;
    if (rest.front() != '/') return EXDEV;
    rest.remove_prefix(1);
  }
  // A folder may be named with a separator at its end.
  if (allowSelf && rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return allowSelf ? 0 : EXDEV;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
      parts.clear();
      return EXDEV;
    }
    parts.push_back(name);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The run's lock is no item's place, whatever a project file stores.
  if (parts.front() == kFolderLockName) {
    parts.clear();
    return ETXTBSY;
  }
  return 0;
}

TProjectFolder::TFolderRef TProjectFolder::WalkTo(const std::vector<std::string_view>& parts,
                                                  std::size_t count, bool make) const {
  if (fd_ < 0) {
    errno = openError_ != 0 ? openError_ : EBADF;
    return nullptr;
  }
  if (count == 0) return self_;
  std::string relative(parts[0]);
  for (std::size_t i = 1; i < count; ++i) relative.append("/").append(parts[i]);
  TFolderRef cached;
  dev_t device = 0;
  ino_t inode = 0;
  {
    std::lock_guard<std::mutex> guard(cacheLock_);
    for (TCached& entry : cache_) {
      if (entry.Relative == relative) {
        entry.Used = ++uses_;
        cached = entry.Folder;
        device = entry.Device;
        inode = entry.Inode;
        break;
      }
    }
  }
  if (cached != nullptr) {
    // Still the folder at its path? A look at the name costs far less than the
    // walk; a folder removed or renamed meanwhile is walked to (or made) anew.
    struct stat st {};
    if (fstatat(fd_, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == device &&
        st.st_ino == inode)
      return cached;
    std::lock_guard<std::mutex> guard(cacheLock_);
    std::erase_if(cache_, [&](const TCached& entry) { return entry.Folder == cached; });
  }
  TFolderRef folder;
  const int fd = OpenBeneath(fd_, relative, kWalkFlags, 0);
  if (fd >= 0) {
    auto made = std::make_shared<TFolderFd>();
    made->Fd = fd;
    folder = std::move(made);
  } else if (errno == ENOSYS || errno == ENOTDIR || (errno == ENOENT && make)) {
    // A folder still to be made needs the walk one by one, and so does telling
    // a link at the last name (which the call reports as no folder) from a file.
    folder = WalkStepByStep(parts, count, make);
  }
  if (folder == nullptr) return nullptr;
  struct stat st {};
  if (fstat(folder->Fd, &st) != 0) return folder;  // used, but not kept: it could not be checked later
  constexpr std::size_t kCachedFolders = 32;
  std::lock_guard<std::mutex> guard(cacheLock_);
  // Another thread may have walked to it meanwhile: one entry per path.
  std::erase_if(cache_, [&](const TCached& entry) { return entry.Relative == relative; });
  if (cache_.size() < kCachedFolders) {
    cache_.push_back({std::move(relative), folder, st.st_dev, st.st_ino, ++uses_});
  } else {
    auto oldest = std::min_element(cache_.begin(), cache_.end(),
                                   [](const TCached& a, const TCached& b) { return a.Used < b.Used; });
    *oldest = {std::move(relative), folder, st.st_dev, st.st_ino, ++uses_};
  }
  return folder;
}

TProjectFolder::TFolderRef TProjectFolder::WalkStepByStep(const std::vector<std::string_view>& parts,
                                                          std::size_t count, bool make) const {
  TFolderRef at = self_;
  std::string name;
  for (std::size_t i = 0; i < count; ++i) {
    name.assign(parts[i]);
    int next = openat(at->Fd, name.c_str(), kWalkFlags);
    if (next < 0 && errno == ENOENT && make) {
      // Someone else may make it meanwhile: what counts is what is there after.
      if (mkdirat(at->Fd, name.c_str(), 0777) == 0 || errno == EEXIST)
        next = openat(at->Fd, name.c_str(), kWalkFlags);
    }
    if (next < 0) {
      errno = ErrorAt(at->Fd, name, errno);
      return nullptr;
    }
    auto made = std::make_shared<TFolderFd>();
    made->Fd = next;
    at = std::move(made);
  }
  return at;
}

TProjectFolder::TFolderRef TProjectFolder::FolderOfFile(std::string_view path, std::string& name,
                                                        bool make) const {
  std::vector<std::string_view> parts;
  if (const int error = PartsOf(path, parts, false); error != 0) {
    errno = error;
    return nullptr;
  }
  name.assign(parts.back());
  return WalkTo(parts, parts.size() - 1, make);
}

int TProjectFolder::OpenFile(std::string_view path, int flags, bool makeFolders) const {
  std::string name;
  const TFolderRef dir = FolderOfFile(path, name, makeFolders);
  if (dir == nullptr) return -1;
  return OpenRegularFile(dir->Fd, name.c_str(), flags, 0666);
}

bool TProjectFolder::MakeFolders(std::string_view path) const {
  std::vector<std::string_view> parts;
  if (const int error = PartsOf(path, parts, true); error != 0) {
    errno = error;
    return false;
  }
  return WalkTo(parts, parts.size(), true) != nullptr;
}

bool TProjectFolder::Rename(std::string_view from, std::string_view to) const {
  std::vector<std::string_view> fromParts, toParts;
  int error = PartsOf(from, fromParts, false);
  if (error == 0) error = PartsOf(to, toParts, false);
  if (error != 0) {
    errno = error;
    return false;
  }
  const TFolderRef fromDir = WalkTo(fromParts, fromParts.size() - 1, false);
  if (fromDir == nullptr) return false;
  // Mostly a file moves within its folder: one walk serves both names.
  const bool sameFolder = fromParts.size() == toParts.size() &&
                          std::equal(fromParts.begin(), fromParts.end() - 1, toParts.begin());
  const TFolderRef toDir = sameFolder ? fromDir : WalkTo(toParts, toParts.size() - 1, false);
  if (toDir == nullptr) return false;
  // A link is not carried to a name the program takes for its own file.
  const std::string fromName(fromParts.back());
  struct stat st {};
  if (fstatat(fromDir->Fd, fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return false;
  }
  return renameat(fromDir->Fd, fromName.c_str(), toDir->Fd, std::string(toParts.back()).c_str()) == 0;
}

bool TProjectFolder::Remove(std::string_view path) const {
  std::string name;
  const TFolderRef dir = FolderOfFile(path, name, false);
  return dir != nullptr && unlinkat(dir->Fd, name.c_str(), 0) == 0;
}

bool TProjectFolder::Stat(std::string_view path, struct stat& st) const {
  std::string name;
  const TFolderRef dir = FolderOfFile(path, name, false);
  return dir != nullptr && fstatat(dir->Fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool TProjectFolder::SetFileTimes(std::string_view path,
                                  std::optional<std::chrono::system_clock::time_point> lastAccess,
                                  std::optional<std::chrono::system_clock::time_point> lastWrite) const {
  std::string name;
  const TFolderRef dir = FolderOfFile(path, name, false);
  if (dir == nullptr) return false;
  struct stat st {};
  if (fstatat(dir->Fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
    return false;
  }
  const timespec times[2] = {ToTimespec(lastAccess), ToTimespec(lastWrite)};
  return utimensat(dir->Fd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

int TProjectFolder::MakeTemporary(std::string_view folder, std::string_view prefix, std::string& made) const {
  std::vector<std::string_view> parts;
  int error = PartsOf(folder, parts, true);
  if (error == 0 && (prefix.empty() || prefix.find('/') != std::string_view::npos)) error = EXDEV;
  if (error != 0) {
    errno = error;
    return -1;
  }
  const TFolderRef dir = WalkTo(parts, parts.size(), false);
  if (dir == nullptr) return -1;
  int fd = -1;
  std::string name;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    name.assign(prefix).append(RandomNameLetters(6));
    fd = openat(dir->Fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd >= 0) {
    made.assign(WithoutTrailingSlashes(folder));
    if (made != "/") made += '/';
    made += name;
  }
  return fd;
}

int TProjectFolder::OpenUnnamed(std::string_view folder) const {
  std::vector<std::string_view> parts;
  if (const int error = PartsOf(folder, parts, true); error != 0) {
    errno = error;
    return -1;
  }
  const TFolderRef dir = WalkTo(parts, parts.size(), false);
  if (dir == nullptr) return -1;
  int fd = -1;
#ifdef O_TMPFILE
  fd = openat(dir->Fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    const std::string name = ".quarrion-" + RandomNameLetters(6);
    fd = openat(dir->Fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      unlinkat(dir->Fd, name.c_str(), 0);
    } else if (errno != EEXIST) {
      break;
    }
  }
  return fd;
}

void TRemovalReport::Add(std::string path, std::string reason) {
  ++Count;
  if (Named.size() < kNamed) Named.push_back({std::move(path), std::move(reason)});
}

std::string PathNow(int fd) {
  char named[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = readlink(link.c_str(), named, sizeof named - 1);
  if (length <= 0 || named[0] != '/') return {};
  const std::string path(named, static_cast<std::size_t>(length));
  TFolderIdentity held;
  TFolderIdentity there;
  const int at = open(path.c_str(), kWalkFlags & ~O_NOFOLLOW);
  if (at < 0) return {};
  const bool same =
      platform::IdentityOf(fd, held) && platform::IdentityOf(at, there) && SamePlace(held, there);
  close(at);
  return same ? path : std::string();
}

namespace {

TProjectFolder::TRemovalSeam& RemovalSeam() {
  static TProjectFolder::TRemovalSeam seam;
  return seam;
}

// What a test's seam answers for one step of a removal; 0 leaves it to the system.
int SeamError(TRemovalStep step, const std::string& path) {
  const TProjectFolder::TRemovalSeam& seam = RemovalSeam();
  return seam ? seam(step, path) : 0;
}

constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Times the project folder itself is listed for what was put in it while it
// was being emptied, the first listing included.
constexpr int kTopListings = 3;

// The folders above the one being emptied that stay open, besides the project
// folder: climbing back into one of them, and looking that a folder is still
// in the one above it, then costs one call on a name. However deep the tree,
// no more than these are open at once; a folder further up is reached again
// through the one below it.
constexpr std::size_t kHeldAbove = 16;
// Entries removed from the open folder between two looks that it is still in
// the folder above it under its name; it is looked at as well before each
// folder it holds is entered and before an emptied one is removed from it.
constexpr std::size_t kLookEvery = 8;
// Entries removed between two looks at every folder on the way up to the
// project folder: a few, and more the deeper the folder, so the looks cost a
// small share of the removal whatever the depth.
constexpr std::size_t kWholeWayEvery = 64;
constexpr std::size_t kWholeWayPerLevel = 16;

const char* const kMountedText = "another file system is mounted there; it is left with what it holds";
const char* const kMovedText =
    "it was moved elsewhere while it was being removed; what it still held when that was seen stays where it "
    "went";
const char* const kFilledText = "files were put in it while it was being removed";
const char* const kReplacedText = "another folder took its name while it was being emptied";

// The folder being emptied, open at `fd`, is no longer in the folder that
// held it: the report says so, with where it is now when that can be told.
void TellMoved(TRemovalReport& report, int fd) {
  report.Moved = true;
  report.MovedTo = PathNow(fd);
}

// The removal of one tree, folder by folder, each listed once on the way
// down: its subfolders' names are kept while they are emptied one after the
// other, so a folder of many thousand subfolders costs what `rm -r` costs.
// A level keeps its name alone, not its path: a whole path is made only for
// what is told (and for a test's seam), so a tree thousands of levels deep
// with long names costs no more per entry than a shallow one.
//
// Everything is removed relative to the folder open at the level, so it goes
// from that folder wherever the folder is now. The folder being emptied is
// therefore looked for, by its name in the folder above, every few entries
// removed from it, before a folder in it is entered or an emptied one removed
// from it, and as it is left; the whole way up is looked at less often. One
// no longer in the folder that held it was moved out from where it was being
// removed: nothing more in it is removed, it is told, and the removal goes on
// in the folder that held it. One only renamed there is still inside, and is
// emptied under its new name. The project folder itself is looked for in the
// folder that holds it (`holder`, -1 for the root of all) the same way; for
// it a new name is no way of staying inside: the person keeps it under that
// name, and nothing more of it is removed.
class TRemoval {
 public:
  TRemoval(int top, int holder, std::string_view path, TRemovalReport& report)
      : top_(top),
        holder_(holder),
        path_(path),
        report_(report),
        seam_(RemovalSeam() ? &RemovalSeam() : nullptr) {}
  ~TRemoval() { Drop(0); }
  TRemoval(const TRemoval&) = delete;
  TRemoval& operator=(const TRemoval&) = delete;

  void Run(std::string_view keep) {
    TLevel top;
    top.Fd = openat(top_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top.Fd < 0 || !platform::IdentityOf(top.Fd, top.Place)) {
      const int error = errno;
      if (top.Fd >= 0) close(top.Fd);
      report_.Add(std::string(path_), TProjectFolder::ReasonOf(error));
      return;
    }
    top.Name = path_.substr(path_.rfind('/') + 1);
    levels_.push_back(std::move(top));
    List(keep);
    int listings = 1;
    // No level left: the project folder itself was seen moved.
    while (!levels_.empty()) {
      TLevel& here = levels_.back();
      if (here.Next < here.Pending.size()) {
        // Taken out: going down adds a level, which may move this one.
        const std::string name = std::move(here.Pending[here.Next++]);
        Descend(name);
        continue;
      }
      if (levels_.size() > 1) {
        Climb();
        continue;
      }
      // What was put into the project folder meanwhile goes too; a few
      // listings of a folder that emptied cost next to nothing.
      if (listings == kTopListings) return;
      ++listings;
      here.Pending.clear();
      here.Next = 0;
      List(keep);
      if (levels_.empty() || levels_.back().Pending.empty()) return;
    }
  }

 private:
  struct TLevel {
    std::string Name;  // its name in the folder above
    TFolderIdentity Place;
    // Open while the level is the project folder or among the deepest ones.
    int Fd = -1;
    std::vector<std::string> Pending;  // subfolders, emptied one by one
    std::size_t Next = 0;
    bool Left = false;  // something in it stays
    // Names in it that stay, told once: a listing again passes them over, and
    // a hostile folder may hold many.
    std::unordered_set<std::string> Kept;
    std::vector<std::string> Filled;  // subfolders emptied a second time
  };

  // Whether a level is still in the folder above it under its name. Gone: it
  // was found elsewhere (and told) or could not be reached again; the levels
  // from it down are let go. Unknown: the folder above could not be looked
  // into at the moment, which is no sign of a move.
  enum class TWhere { InPlace, Gone, Unknown };

  // The full path of the entry `name` of the folder at `depth`, or of that
  // folder itself.
  std::string PathOf(std::size_t depth, std::string_view name = {}) const {
    std::string full(path_);
    const auto add = [&full](std::string_view part) {
      if (full.empty() || full.back() != '/') full += '/';
      full += part;
    };
    for (std::size_t i = 1; i <= depth; ++i) add(levels_[i].Name);
    if (!name.empty()) add(name);
    return full;
  }

  int Step(TRemovalStep step, std::size_t depth, std::string_view name = {}) const {
    return seam_ != nullptr ? (*seam_)(step, PathOf(depth, name)) : 0;
  }

  // Tells what stays at `name` in the folder at `depth` (the folder itself
  // when empty). Past the first few only the count is kept: no path is made.
  void Tell(std::size_t depth, std::string_view name, std::string reason) {
    report_.Add(report_.Named.size() < TRemovalReport::kNamed ? PathOf(depth, name) : std::string(),
                std::move(reason));
  }

  void Leave(std::size_t depth, std::string_view name, std::string reason) {
    Tell(depth, name, std::move(reason));
    levels_[depth].Left = true;
    levels_[depth].Kept.emplace(name);
  }

  static bool Has(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  // Closes the folders from `depth` down and forgets them.
  void Drop(std::size_t depth) {
    for (std::size_t i = depth; i < levels_.size(); ++i) {
      if (levels_[i].Fd >= 0) close(levels_[i].Fd);
    }
    levels_.resize(std::min(depth, levels_.size()));
    // The folder open now was not looked at for itself.
    sinceLook_ = 1;
  }

  // Lists the folder open now: what is not a folder goes at once, the
  // subfolders are kept to be emptied next. `keep` is passed over, and so is
  // what was left before.
  void List(std::string_view keep) {
    const std::size_t depth = levels_.size() - 1;
    const int dir = levels_[depth].Fd;
    // A descriptor of its own, not inherited by a program started meanwhile.
    const int listed = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    DIR* const stream = listed >= 0 ? fdopendir(listed) : nullptr;
    if (stream == nullptr) {
      const int error = errno;
      if (listed >= 0) close(listed);
      Tell(depth, {}, TProjectFolder::ReasonOf(error));
      levels_[depth].Left = true;
      return;
    }
    // The copy shares its place in the folder with the level's descriptor,
    // which a listing before may have left at the end.
    rewinddir(stream);
    for (;;) {
      errno = 0;
      const dirent* entry = readdir(stream);
      if (entry == nullptr) {
        if (errno != 0) {
          Tell(depth, {}, TProjectFolder::ReasonOf(errno));
          levels_[depth].Left = true;
        }
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == ".." || (!keep.empty() && name == keep)) continue;
      TLevel& level = levels_[depth];
      if (!level.Kept.empty() && level.Kept.count(std::string(name)) != 0) continue;
      if (KindOfEntry(dir, *entry) != TEntryKind::Directory) {
        // Found moved: the rest of it stays where it went.
        if (!MayRemove()) break;
        int error = Step(TRemovalStep::RemoveFile, depth, name);
        if (error == 0 && unlinkat(dir, entry->d_name, 0) != 0) error = errno;
        if (error == 0 || error == ENOENT) continue;
        // Swapped for a folder since it was listed: emptied like the others.
        if (error != EISDIR && error != EPERM) {
          Leave(depth, name, TProjectFolder::ReasonOf(error));
          continue;
        }
      }
      level.Pending.emplace_back(name);
    }
    closedir(stream);
  }

  // Before each entry removed from the open folder: whether the removal may
  // go on in it, looked at every few entries. A look covers the removal it
  // comes before.
  bool MayRemove() {
    ++sinceWholeWay_;
    return ++sinceLook_ < kLookEvery || Look();
  }

  // Whether the open folder is still where it was; when it is not, the levels
  // from the one found moved down are let go.
  bool Look() {
    sinceLook_ = 0;
    const std::size_t depth = levels_.size() - 1;
    if (sinceWholeWay_ < kWholeWayEvery + kWholeWayPerLevel * depth)
      return Where(depth, true) != TWhere::Gone;
    // Every folder on the way up, each by its name in the one above it, the
    // project folder last.
    sinceWholeWay_ = 0;
    for (std::size_t at = depth + 1; at-- > 0;) {
      const TWhere where = Where(at, false);
      // One reached only for this look is let go again: the open ones stay
      // few. The project folder stays open throughout.
      if (at > 0 && at + kHeldAbove < depth && levels_.size() > at && levels_[at].Fd >= 0) {
        close(levels_[at].Fd);
        levels_[at].Fd = -1;
      }
      if (where == TWhere::Gone) return false;
      if (where == TWhere::Unknown) break;
    }
    return true;
  }

  // Whether the folder at `depth` (open) is still in the folder above it under
  // its name. A look by name asks no permission in the folder itself, so one
  // that cannot be searched is left as any other; only another folder, or
  // none, at its name counts as a move. With `rewalk`, a folder above that is
  // not open and cannot be reached from below is reached from the top.
  TWhere Where(std::size_t depth, bool rewalk) {
    if (depth > 0 && levels_[depth - 1].Fd < 0) {
      const TWhere reached = ReachAbove(depth, rewalk);
      if (reached != TWhere::InPlace) return reached;
    }
    // The project folder is held in the folder that holds it; the root of
    // all has no place to leave.
    const int above = depth > 0 ? levels_[depth - 1].Fd : holder_;
    if (above < 0) return TWhere::InPlace;
    const TLevel& level = levels_[depth];
    struct stat st {};
    if (fstatat(above, level.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (st.st_dev == level.Place.Device && st.st_ino == level.Place.Inode) return TWhere::InPlace;
    } else if (errno != ENOENT) {
      return TWhere::Unknown;
    }
    // Renamed within the folder that holds it, a folder below the project
    // folder is still inside: the removal goes on in it under its new name.
    if (depth > 0 && FindRenamed(depth)) return TWhere::InPlace;
    Moved(depth);
    return TWhere::Gone;
  }

  // Looks for the folder at `depth` among the entries of the folder above it
  // (open), and takes the name it has there now.
  bool FindRenamed(std::size_t depth) {
    const int above = levels_[depth - 1].Fd;
    const int listed = fcntl(above, F_DUPFD_CLOEXEC, 0);
    DIR* const stream = listed >= 0 ? fdopendir(listed) : nullptr;
    if (stream == nullptr) {
      if (listed >= 0) close(listed);
      return false;
    }
    rewinddir(stream);
    TLevel& level = levels_[depth];
    bool found = false;
    while (const dirent* entry = readdir(stream)) {
      if (entry->d_ino != level.Place.Inode) continue;
      struct stat st {};
      if (fstatat(above, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == level.Place.Device &&
          st.st_ino == level.Place.Inode) {
        level.Name = entry->d_name;
        found = true;
        break;
      }
    }
    closedir(stream);
    return found;
  }

  // Opens the folder above the level at `depth` again, through that level's
  // own `..` when it still leads to it; when it leads elsewhere, the level was
  // moved out. A level that cannot be searched (any more) gives no `..`: the
  // folder above is then reached from the top, name by name.
  TWhere ReachAbove(std::size_t depth, bool rewalk) {
    int error = Step(TRemovalStep::OpenParent, depth);
    const int up = error == 0 ? openat(levels_[depth].Fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (up >= 0) {
      TFolderIdentity place;
      if (platform::IdentityOf(up, place)) {
        if (SameFolder(place, levels_[depth - 1].Place)) {
          levels_[depth - 1].Fd = up;
          return TWhere::InPlace;
        }
        close(up);
        Moved(depth);
        return TWhere::Gone;
      }
      close(up);
    }
    if (!rewalk) return TWhere::Unknown;
    return Rewalk(depth - 1);
  }

  // Opens the folder at `target` again from the top, name by name, each
  // checked to be the folder left there.
  TWhere Rewalk(std::size_t target) {
    int at = levels_[0].Fd;
    bool owned = false;
    for (std::size_t i = 1; i <= target; ++i) {
      TLevel& level = levels_[i];
      if (level.Fd >= 0) {
        if (owned) close(at);
        at = level.Fd;
        owned = false;
        continue;
      }
      const int next = openat(at, level.Name.c_str(), kListFlags);
      int error = next < 0 ? errno : 0;
      TFolderIdentity place;
      if (next >= 0 && !platform::IdentityOf(next, place)) error = errno;
      if (owned) close(at);
      if (error != 0 || !SameFolder(place, level.Place)) {
        if (next >= 0) close(next);
        if (error == 0 || error == ENOENT || error == ENOTDIR || error == ELOOP) {
          Moved(i);
        } else {
          // Not reached again, which is no move: it stays for the reason met.
          Tell(i, {}, TProjectFolder::ReasonOf(error));
          levels_[i - 1].Left = true;
          levels_[i - 1].Kept.insert(level.Name);
          Drop(i);
        }
        return TWhere::Gone;
      }
      at = next;
      owned = true;
    }
    levels_[target].Fd = at;
    return TWhere::InPlace;
  }

  // The level at `depth` is no longer in the folder above it: what is left of
  // it is not removed wherever it went, and it is told, unless it is gone for
  // good (removed by someone else, it has no name left and held nothing).
  void Moved(std::size_t depth) {
    const TLevel& level = levels_[depth];
    struct stat st {};
    const bool removed = level.Fd >= 0 && fstat(level.Fd, &st) == 0 && st.st_nlink == 0;
    if (!removed && depth == 0) {
      TellMoved(report_, level.Fd);
    } else if (!removed) {
      Tell(depth, {}, kMovedText);
      moved_.push_back(level.Place);
    }
    Drop(depth);
  }

  // Goes into the subfolder `name` of the folder open now and lists it,
  // unless the folder open now is found moved. A look that came right
  // before, with at most the one removal it was for since, does.
  void Descend(const std::string& name) {
    if (sinceLook_ > 0 && !Look()) return;
    const std::size_t depth = levels_.size() - 1;
    const int dir = levels_[depth].Fd;
    int error = Step(TRemovalStep::OpenFolder, depth, name);
    const int below = error == 0 ? openat(dir, name.c_str(), kListFlags) : -1;
    if (error == 0 && below < 0) error = errno;
    if (error == ELOOP || error == ENOTDIR) {
      // A link or a file put there meanwhile goes as what it is.
      error = Step(TRemovalStep::RemoveFile, depth, name);
      if (error == 0 && unlinkat(dir, name.c_str(), 0) != 0) error = errno;
    }
    if (error == ENOENT) return;
    if (error != 0) {
      Leave(depth, name, TProjectFolder::ReasonOf(error));
      return;
    }
    if (below < 0) return;  // the link or file went
    TLevel next;
    if (!platform::IdentityOf(below, next.Place)) {
      error = errno;
      close(below);
      Leave(depth, name, TProjectFolder::ReasonOf(error));
      return;
    }
    if (!SameMount(next.Place, levels_.front().Place)) {
      close(below);
      Leave(depth, name, kMountedText);
      return;
    }
    if (std::any_of(moved_.begin(), moved_.end(),
                    [&](const TFolderIdentity& p) { return SameFolder(p, next.Place); })) {
      // A folder told as moved, met again under another name: it stays.
      close(below);
      levels_[depth].Left = true;
      levels_[depth].Kept.insert(name);
      return;
    }
    next.Name = name;
    next.Fd = below;
    levels_.push_back(std::move(next));
    const std::size_t deepest = depth + 1;
    if (deepest > kHeldAbove + 1) {
      TLevel& far = levels_[deepest - kHeldAbove - 1];
      if (far.Fd >= 0) close(far.Fd);
      far.Fd = -1;
    }
    sinceLook_ = 0;
    ++sinceWholeWay_;
    List({});
  }

  // Back to the folder above, which then removes the emptied one.
  void Climb() {
    const std::size_t depth = levels_.size() - 1;
    if (Where(depth, true) == TWhere::Gone) return;
    close(levels_[depth].Fd);
    std::string name = std::move(levels_[depth].Name);
    const bool left = levels_[depth].Left;
    levels_.pop_back();
    sinceLook_ = 1;
    if (left) {
      // It stays for what is left in it, which was told.
      levels_.back().Left = true;
      levels_.back().Kept.insert(std::move(name));
      return;
    }
    ++sinceWholeWay_;
    // Seen moved out meanwhile, the folder above keeps the emptied one.
    if (!Look()) return;
    const std::size_t at = levels_.size() - 1;
    TLevel& here = levels_[at];
    int error = Step(TRemovalStep::RemoveFolder, at, name);
    if (error == 0 && unlinkat(here.Fd, name.c_str(), AT_REMOVEDIR) != 0) error = errno;
    if (error == ENOTDIR) {
      // The name was given to a link meanwhile: that goes as a link.
      error = Step(TRemovalStep::RemoveFile, at, name);
      if (error == 0 && unlinkat(here.Fd, name.c_str(), 0) != 0) error = errno;
    }
    if (error == 0 || error == ENOENT) return;
    if ((error == ENOTEMPTY || error == EEXIST) && !Has(here.Filled, name)) {
      // Filled again while it was emptied: emptied once more.
      here.Filled.push_back(name);
      here.Pending.push_back(std::move(name));
      return;
    }
    Leave(at, name,
          error == ENOTEMPTY || error == EEXIST ? std::string(kFilledText) : TProjectFolder::ReasonOf(error));
  }

  const int top_;
  const int holder_;
  const std::string_view path_;  // the project folder's
  TRemovalReport& report_;
  const TProjectFolder::TRemovalSeam* const seam_;
  std::vector<TLevel> levels_;
  // Folders told as moved, so that one met again is not entered.
  std::vector<TFolderIdentity> moved_;
  std::size_t sinceLook_ = 0;
  std::size_t sinceWholeWay_ = 0;
};

}  // namespace

TRemovalReport TProjectFolder::RemoveContents(std::string_view keep) const {
  TRemovalReport report;
  if (fd_ < 0) {
    report.Add(path_, ReasonOf(openError_ != 0 ? openError_ : EBADF));
    return report;
  }
  TRemoval(fd_, upFd_, path_, report).Run(keep);
  return report;
}

void TProjectFolder::RemoveSelf(TRemovalReport& report) const {
  if (fd_ < 0 || upFd_ < 0) return;
  const std::string name = path_.substr(path_.rfind('/') + 1);
  TFolderIdentity held;
  TFolderIdentity named;
  // Something else at its name: another folder, a file or a link.
  bool replaced = false;
  int error = SeamError(TRemovalStep::RemoveFolder, path_);
  if (error == 0 && !platform::IdentityOf(fd_, held)) error = errno;
  if (error == 0) {
    const int now = openat(upFd_, name.c_str(), kWalkFlags);
    if (now < 0) {
      replaced = errno == ENOTDIR || errno == ELOOP;
      if (!replaced) error = errno;
    } else {
      replaced = !platform::IdentityOf(now, named) || !SameFolder(held, named);
      close(now);
    }
  }
  if (error == 0 && !replaced && unlinkat(upFd_, name.c_str(), AT_REMOVEDIR) != 0) error = errno;
  if (error == 0 && !replaced) return;
  if (replaced || error == ENOENT) {
    // No longer at its name: moved elsewhere or renamed beside it, with what
    // it still holds, unless someone else removed it.
    struct stat st {};
    if (fstat(fd_, &st) != 0 || st.st_nlink > 0)
      TellMoved(report, fd_);
    else if (replaced)
      report.Add(path_, kReplacedText);
    return;
  }
  report.Add(path_, error == ENOTEMPTY ? std::string(kFilledText) : ReasonOf(error));
}

void TProjectFolder::SetRemovalSeam(TRemovalSeam seam) {
  RemovalSeam() = std::move(seam);
}

int TProjectFolder::OpenLockFile(mode_t* type) const {
  if (fd_ < 0) {
    errno = openError_ != 0 ? openError_ : EBADF;
    return -1;
  }
  TFolderIdentity folder;
  if (!platform::IdentityOf(fd_, folder)) return -1;
  // Opened for writing, so a file with another name is refused too.
  const int fd = OpenRegularFile(fd_, kFolderLockName, O_RDWR | O_CREAT, 0600);
  if (fd >= 0) {
    // A file mounted at the name (a bind mount) passes for a lone regular
    // file, yet it is someone's file elsewhere: what the lock writes would
    // change it there.
    TFolderIdentity file;
    if (!platform::IdentityOf(fd, file)) {
      TErrnoKeeper keep;
      close(fd);
      return -1;
    }
    if (SameMount(file, folder)) return fd;
    close(fd);
    if (type != nullptr) *type = S_IFREG;
    errno = EXDEV;
    return -1;
  }
  // What stands at the name decides, not what the open answered: a socket
  // cannot be opened at all (ENXIO), and a device may answer anything; the
  // person is told what stands there, to move it out of the way.
  const int error = errno;
  struct stat st {};
  if (fstatat(fd_, kFolderLockName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    errno = error;
    return -1;
  }
  TFolderIdentity named;
  const bool mounted =
      !S_ISLNK(st.st_mode) && platform::IdentityAt(fd_, kFolderLockName, named) && !SameMount(named, folder);
  if (S_ISREG(st.st_mode) && !mounted) {
    errno = error;
    return -1;
  }
  if (type != nullptr) *type = st.st_mode & S_IFMT;
  errno = mounted ? EXDEV : S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  return -1;
}

bool TProjectFolder::IsLockFile(int fd) const {
  struct stat held {};
  TFolderIdentity heldPlace;
  TFolderIdentity named;
  TFolderIdentity folder;
  return fd_ >= 0 && fstat(fd, &held) == 0 && held.st_nlink == 1 && platform::IdentityOf(fd, heldPlace) &&
         platform::IdentityAt(fd_, kFolderLockName, named) && SameFolder(heldPlace, named) &&
         platform::IdentityOf(fd_, folder) && SameMount(heldPlace, folder) && SameMount(named, folder);
}

void TProjectFolder::RemoveLockFile(int fd) const {
  if (IsLockFile(fd)) unlinkat(fd_, kFolderLockName, 0);
}

void TProjectFolder::WalkStepwise(bool stepwise) {
  beneathAvailable.store(!stepwise);
}

std::string TProjectFolder::ReasonOf(int error) {
  switch (error) {
    case ELOOP:
      return "a symbolic link is in the way";
    case EXDEV:
      return "the place is outside the project folder";
    case EMLINK:
      return "the file has another name elsewhere (a hard link)";
    case ETXTBSY:
      return "the name is the run's lock file";
    default:
      return std::strerror(error);
  }
}

}  // namespace platform
