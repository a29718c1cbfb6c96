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
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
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

void TRemovalReport::Add(std::string path, std::string reason) {
  ++Count;
  if (Named.size() < kNamed) Named.push_back({std::move(path), std::move(reason)});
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

const char* const kMountedText = "another file system is mounted there; it is left with what it holds";
const char* const kMovedText =
    "it was moved elsewhere while it was being removed; what is left of it there stays";
const char* const kFilledText = "files were put in it while it was being removed";
const char* const kReplacedText = "another folder took its name while it was being emptied";

// Where a folder is: its file system, the mount it was reached through, and
// itself. A folder of the same file system mounted a second time below
// (a bind mount) is another mount all the same.
struct TPlace {
  dev_t Device = 0;
  ino_t Inode = 0;
  uint64_t Mount = 0;
  bool HasMount = false;
};

bool PlaceOf(int fd, TPlace& place) {
#if defined(STATX_MNT_ID)
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &sx) == 0) {
    place.Device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    place.Inode = sx.stx_ino;
    place.HasMount = (sx.stx_mask & STATX_MNT_ID) != 0;
    place.Mount = place.HasMount ? sx.stx_mnt_id : 0;
    return true;
  }
  if (errno != ENOSYS && errno != EPERM) return false;
#endif
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  place.Device = st.st_dev;
  place.Inode = st.st_ino;
  place.HasMount = false;
  return true;
}

bool SameFolder(const TPlace& a, const TPlace& b) {
  return a.Device == b.Device && a.Inode == b.Inode;
}

bool SameMount(const TPlace& a, const TPlace& b) {
  return a.Device == b.Device && (!a.HasMount || !b.HasMount || a.Mount == b.Mount);
}

// The removal of one tree. One folder is open at a time however deep the
// tree is, and each folder is listed once on the way down: its subfolders'
// names are kept while they are emptied one after the other, so a folder of
// many thousand subfolders costs what `rm -r` costs.
class TRemoval {
 public:
  TRemoval(int top, std::string path, TRemovalReport& report)
      : top_(top), report_(report), path_(std::move(path)) {}
  ~TRemoval() {
    if (dir_ >= 0) close(dir_);
  }
  TRemoval(const TRemoval&) = delete;
  TRemoval& operator=(const TRemoval&) = delete;

  void Run(std::string_view keep) {
    dir_ = openat(top_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    TLevel top;
    if (dir_ < 0 || !PlaceOf(dir_, top.Place)) {
      report_.Add(path_, TProjectFolder::ReasonOf(errno));
      return;
    }
    top.PathLength = path_.size();
    levels_.push_back(std::move(top));
    List(keep);
    int listings = 1;
    for (;;) {
      TLevel& here = levels_.back();
      if (here.Next < here.Pending.size()) {
        // Copied: going down adds a level, which may move this one.
        const std::string name = here.Pending[here.Next++];
        Descend(name);
        continue;
      }
      if (levels_.size() > 1) {
        if (!Climb()) return;
        continue;
      }
      // What was put into the project folder meanwhile goes too; a few
      // listings of a folder that emptied cost next to nothing.
      if (listings == kTopListings) return;
      ++listings;
      here.Pending.clear();
      here.Next = 0;
      List(keep);
      if (levels_.back().Pending.empty()) return;
    }
  }

 private:
  struct TLevel {
    std::string Name;  // its name in the folder above
    TPlace Place;
    std::size_t PathLength = 0;
    std::vector<std::string> Pending;  // subfolders, emptied one by one
    std::size_t Next = 0;
    bool Left = false;  // something in it stays
    // Names in it that stay, told once: a listing again passes them over, and
    // a hostile folder may hold many.
    std::unordered_set<std::string> Kept;
    std::vector<std::string> Filled;  // subfolders emptied a second time
  };

  std::string PathOf(std::string_view name) const {
    std::string full = path_;
    if (full != "/") full += '/';
    full += name;
    return full;
  }

  void LeaveEntry(TLevel& level, std::string_view name, const std::string& full, std::string reason) {
    report_.Add(full, std::move(reason));
    level.Left = true;
    level.Kept.emplace(name);
  }

  static bool Has(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  // Lists the folder open now: what is not a folder goes at once, the
  // subfolders are kept to be emptied next. `keep` is passed over, and so is
  // what was left before.
  void List(std::string_view keep) {
    TLevel& level = levels_.back();
    // A descriptor of its own, not inherited by a program started meanwhile.
    const int listed = fcntl(dir_, F_DUPFD_CLOEXEC, 0);
    DIR* const stream = listed >= 0 ? fdopendir(listed) : nullptr;
    if (stream == nullptr) {
      const int error = errno;
      if (listed >= 0) close(listed);
      report_.Add(path_, TProjectFolder::ReasonOf(error));
      level.Left = true;
      return;
    }
    for (;;) {
      errno = 0;
      const dirent* entry = readdir(stream);
      if (entry == nullptr) {
        if (errno != 0) {
          report_.Add(path_, TProjectFolder::ReasonOf(errno));
          level.Left = true;
        }
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == ".." || (!keep.empty() && name == keep)) continue;
      if (!level.Kept.empty() && level.Kept.count(std::string(name)) != 0) continue;
      if (KindOfEntry(dir_, *entry) != TEntryKind::Directory) {
        const std::string full = PathOf(name);
        int error = SeamError(TRemovalStep::RemoveFile, full);
        if (error == 0 && unlinkat(dir_, entry->d_name, 0) != 0) error = errno;
        if (error == 0 || error == ENOENT) continue;
        // Swapped for a folder since it was listed: emptied like the others.
        if (error != EISDIR && error != EPERM) {
          LeaveEntry(level, name, full, TProjectFolder::ReasonOf(error));
          continue;
        }
      }
      level.Pending.emplace_back(name);
    }
    closedir(stream);
  }

  // Goes into the subfolder `name` of the folder open now and lists it.
  void Descend(const std::string& name) {
    TLevel& here = levels_.back();
    const std::string full = PathOf(name);
    int error = SeamError(TRemovalStep::OpenFolder, full);
    const int below = error == 0 ? openat(dir_, name.c_str(), kListFlags) : -1;
    if (error == 0 && below < 0) error = errno;
    if (error == ELOOP || error == ENOTDIR) {
      // A link or a file put there meanwhile goes as what it is.
      error = SeamError(TRemovalStep::RemoveFile, full);
      if (error == 0 && unlinkat(dir_, name.c_str(), 0) != 0) error = errno;
    }
    if (error == ENOENT) return;
    if (error != 0) {
      LeaveEntry(here, name, full, TProjectFolder::ReasonOf(error));
      return;
    }
    if (below < 0) return;  // the link or file went
    TLevel next;
    if (!PlaceOf(below, next.Place)) {
      error = errno;
      close(below);
      LeaveEntry(here, name, full, TProjectFolder::ReasonOf(error));
      return;
    }
    if (!SameMount(next.Place, levels_.front().Place)) {
      close(below);
      LeaveEntry(here, name, full, kMountedText);
      return;
    }
    close(dir_);
    dir_ = below;
    path_ = full;
    next.Name = name;
    next.PathLength = path_.size();
    levels_.push_back(std::move(next));
    List({});
  }

  // Back to the folder above, which then removes the emptied one. False when
  // the removal cannot go on.
  bool Climb() {
    const std::size_t depth = levels_.size() - 1;
    int above = openat(dir_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    TPlace place;
    if (above < 0 || !PlaceOf(above, place) || !SameFolder(place, levels_[depth - 1].Place)) {
      // Moved out from under its parent: what is left of it is not ours to
      // follow. The rest is reached again from the top, by name.
      if (above >= 0) close(above);
      report_.Add(path_, kMovedText);
      levels_.pop_back();
      path_.resize(levels_.back().PathLength);
      return Rewalk();
    }
    close(dir_);
    dir_ = above;
    const std::string name = std::move(levels_.back().Name);
    const bool left = levels_.back().Left;
    levels_.pop_back();
    path_.resize(levels_.back().PathLength);
    TLevel& here = levels_.back();
    if (left) {
      // It stays for what is left in it, which was told.
      here.Left = true;
      here.Kept.insert(name);
      return true;
    }
    const std::string full = PathOf(name);
    int error = SeamError(TRemovalStep::RemoveFolder, full);
    if (error == 0 && unlinkat(dir_, name.c_str(), AT_REMOVEDIR) != 0) error = errno;
    if (error == ENOTDIR) {
      // The name was given to a link meanwhile: that goes as a link.
      error = SeamError(TRemovalStep::RemoveFile, full);
      if (error == 0 && unlinkat(dir_, name.c_str(), 0) != 0) error = errno;
    }
    if (error == 0 || error == ENOENT) return true;
    if ((error == ENOTEMPTY || error == EEXIST) && !Has(here.Filled, name)) {
      // Filled again while it was emptied: emptied once more.
      here.Filled.push_back(name);
      here.Pending.push_back(name);
      return true;
    }
    LeaveEntry(
        here, name, full,
        error == ENOTEMPTY || error == EEXIST ? std::string(kFilledText) : TProjectFolder::ReasonOf(error));
    return true;
  }

  // Opens the folder of the deepest level again from the top, name by name,
  // each checked to be the folder left there. A level that is no longer
  // there was moved elsewhere: it is told, and the removal goes on in the
  // folder above it, where whatever took its name is met again.
  bool Rewalk() {
    if (dir_ >= 0) close(dir_);
    dir_ = openat(top_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) {
      path_.resize(levels_.front().PathLength);
      report_.Add(path_, TProjectFolder::ReasonOf(errno));
      return false;
    }
    for (std::size_t i = 1; i < levels_.size(); ++i) {
      const int next = openat(dir_, levels_[i].Name.c_str(), kListFlags);
      TPlace place;
      const bool same = next >= 0 && PlaceOf(next, place) && SameFolder(place, levels_[i].Place);
      if (!same) {
        if (next >= 0) close(next);
        report_.Add(path_.substr(0, levels_[i].PathLength), kMovedText);
        levels_.resize(i);
        break;
      }
      close(dir_);
      dir_ = next;
    }
    path_.resize(levels_.back().PathLength);
    return true;
  }

  const int top_;
  TRemovalReport& report_;
  std::string path_;  // the full path of the folder open now
  int dir_ = -1;
  std::vector<TLevel> levels_;
};

}  // namespace

TRemovalReport TProjectFolder::RemoveContents(std::string_view keep) const {
  TRemovalReport report;
  if (fd_ < 0) {
    report.Add(path_, ReasonOf(openError_ != 0 ? openError_ : EBADF));
    return report;
  }
  TRemoval(fd_, path_, report).Run(keep);
  return report;
}

void TProjectFolder::RemoveSelf(TRemovalReport& report) const {
  if (fd_ < 0 || upFd_ < 0) return;
  const std::string name = path_.substr(path_.rfind('/') + 1);
  TPlace held;
  TPlace named;
  int error = SeamError(TRemovalStep::RemoveFolder, path_);
  if (error == 0 && !PlaceOf(fd_, held)) error = errno;
  if (error == 0) {
    const int now = openat(upFd_, name.c_str(), kWalkFlags);
    if (now < 0) {
      error = errno == ENOTDIR || errno == ELOOP ? EEXIST : errno;
    } else {
      const bool same = PlaceOf(now, named) && SameFolder(held, named);
      close(now);
      if (!same) error = EEXIST;
    }
  }
  if (error == EEXIST) {
    report.Add(path_, kReplacedText);
    return;
  }
  if (error == 0 && unlinkat(upFd_, name.c_str(), AT_REMOVEDIR) != 0) error = errno;
  if (error == 0 || error == ENOENT) return;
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
