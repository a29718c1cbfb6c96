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
#include <random>
#include <set>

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

std::string RandomLetters(std::size_t count) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::string letters(count, 'A');
  for (char& c : letters) c = kLetters[pick(random)];
  return letters;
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
    }
    close(up);
  }
  if (fd_ < 0) return;
  auto self = std::make_shared<TFolderFd>();
  self->Fd = fd_;
  self->Owned = false;
  self_ = std::move(self);
}

std::string TProjectFolder::OpenFailureText() const {
  if (openError_ == ELOOP) {
    return "The project folder " + path_ + " is a symbolic link to " +
           (linkTarget_.empty() ? std::string("another place") : linkTarget_) +
           ". Nothing is written into or removed from a project folder through a link: put a real "
           "folder in its place.";
  }
  return "Cannot open the project folder " + path_ + ": " +
         std::strerror(openError_ != 0 ? openError_ : EBADF);
}

TProjectFolder::~TProjectFolder() {
  if (fd_ >= 0) close(fd_);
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
    name.assign(prefix).append(RandomLetters(6));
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
    const std::string name = ".quarrion-" + RandomLetters(6);
    fd = openat(dir->Fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      unlinkat(dir->Fd, name.c_str(), 0);
    } else if (errno != EEXIST) {
      break;
    }
  }
  return fd;
}

namespace {

// What a folder being emptied still holds: the names of what is not a folder
// (removed at once) and of one subfolder to go into next.
struct TFolderPass {
  bool Failed = false;
  std::string Subfolder;
};

// Removes what is not a folder in the folder open at `dir`, listed through a
// descriptor of its own, and names one subfolder still there. Names in
// `skipped` (and `keep`) are passed over.
TFolderPass EmptyOnePass(int dir, const std::set<std::string>& skipped, std::string_view keep) {
  TFolderPass pass;
  const int listed = dup(dir);
  DIR* const stream = listed >= 0 ? fdopendir(listed) : nullptr;
  if (stream == nullptr) {
    if (listed >= 0) close(listed);
    pass.Failed = true;
    return pass;
  }
  rewinddir(stream);  // the descriptor shares its place with every earlier pass
  while (const dirent* entry = readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == keep || skipped.count(std::string(name)) != 0) continue;
    if (KindOfEntry(dir, *entry) != TEntryKind::Directory) {
      if (unlinkat(dir, entry->d_name, 0) == 0 || errno == ENOENT) continue;
      // Swapped for a folder since it was listed: emptied like the others.
      if (errno != EISDIR && errno != EPERM) {
        pass.Failed = true;
        continue;
      }
    }
    if (pass.Subfolder.empty()) pass.Subfolder = name;
  }
  closedir(stream);
  return pass;
}

}  // namespace

bool TProjectFolder::RemoveContents(std::string_view keep) const {
  if (fd_ < 0) {
    errno = openError_ != 0 ? openError_ : EBADF;
    return false;
  }
  // One folder open at a time, however deep the tree: the way back up is
  // "..", checked against the folder that was left, so a folder moved
  // elsewhere meanwhile is not climbed out of.
  struct TLevel {
    std::string Name;  // its name in the folder above
    dev_t Device = 0;
    ino_t Inode = 0;
    std::set<std::string> Skipped;  // names in it that could not be removed
  };
  int dir = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (dir < 0 || fstat(dir, &st) != 0) {
    if (dir >= 0) close(dir);
    return false;
  }
  std::vector<TLevel> levels;
  levels.push_back({std::string(), st.st_dev, st.st_ino, {}});
  bool removedAll = true;
  for (;;) {
    TLevel& here = levels.back();
    const TFolderPass pass = EmptyOnePass(dir, here.Skipped, levels.size() == 1 ? keep : std::string_view());
    removedAll = removedAll && !pass.Failed;
    if (!pass.Subfolder.empty()) {
      const int below = openat(dir, pass.Subfolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (below < 0) {
        // A link (or a file) put there meanwhile goes as what it is.
        if (unlinkat(dir, pass.Subfolder.c_str(), 0) != 0 && errno != ENOENT) {
          here.Skipped.insert(pass.Subfolder);
          removedAll = false;
        }
        continue;
      }
      // Another file system mounted below is not emptied.
      if (fstat(below, &st) != 0 || st.st_dev != levels.front().Device) {
        close(below);
        here.Skipped.insert(pass.Subfolder);
        removedAll = false;
        continue;
      }
      close(dir);
      dir = below;
      levels.push_back({pass.Subfolder, st.st_dev, st.st_ino, {}});
      continue;
    }
    if (levels.size() == 1) break;
    const int above = openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const TLevel& parent = levels[levels.size() - 2];
    if (above < 0 || fstat(above, &st) != 0 || st.st_dev != parent.Device || st.st_ino != parent.Inode) {
      // The folder was moved out from under its parent: what is left of it is
      // not ours to follow.
      if (above >= 0) close(above);
      close(dir);
      return false;
    }
    close(dir);
    dir = above;
    const std::string name = std::move(levels.back().Name);
    const bool hadLeftovers = !levels.back().Skipped.empty();
    levels.pop_back();
    // The name may have been given to a link meanwhile: that goes as a link.
    if (hadLeftovers || (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
                         (errno != ENOTDIR || unlinkat(dir, name.c_str(), 0) != 0))) {
      levels.back().Skipped.insert(name);
      removedAll = false;
    }
  }
  close(dir);
  return removedAll;
}

int TProjectFolder::OpenLockFile(mode_t* type) const {
  if (fd_ < 0) {
    errno = openError_ != 0 ? openError_ : EBADF;
    return -1;
  }
  // Opened for writing, so a file with another name is refused too.
  const int fd = OpenRegularFile(fd_, kFolderLockName, O_RDWR | O_CREAT, 0600);
  if (fd >= 0) return fd;
  // What stands at the name decides, not what the open answered: a socket
  // cannot be opened at all (ENXIO), and a device may answer anything; the
  // person is told what stands there, to move it out of the way.
  const int error = errno;
  struct stat st {};
  if (fstatat(fd_, kFolderLockName, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) {
    errno = error;
    return -1;
  }
  if (type != nullptr) *type = st.st_mode & S_IFMT;
  errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  return -1;
}

bool TProjectFolder::IsLockFile(int fd) const {
  struct stat held {};
  struct stat named {};
  return fd_ >= 0 && fstat(fd, &held) == 0 &&
         fstatat(fd_, kFolderLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino && held.st_nlink == 1;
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
