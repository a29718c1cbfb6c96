/*
 * Wraps POSIX calls to list folders, tell entry kinds without following links, remove entries, set
 * file times and measure free space. FindFiles runs FindOnThread on several threads around one
 * TFindState. Each thread takes a queued folder, lists it outside the lock, queues its subfolders
 * and keeps its matches apart until nothing is queued or being listed. THelperGuard joins the
 * helpers however FindFiles is left, and the first failure is rethrown after that.
 */
#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

namespace platform {

namespace {

TEntryKind KindOfMode(mode_t mode) {
  if (S_ISLNK(mode)) return TEntryKind::SymbolicLink;
  if (S_ISDIR(mode)) return TEntryKind::Directory;
  if (S_ISREG(mode)) return TEntryKind::File;
  return TEntryKind::Other;
}

}  // namespace

TEntryKind KindOfEntry(int dir, const dirent& entry) {
  switch (entry.d_type) {
    case DT_REG:
      return TEntryKind::File;
    case DT_DIR:
      return TEntryKind::Directory;
    case DT_LNK:
      return TEntryKind::SymbolicLink;
    // DT_UNKNOWN and the rarer types land here; fstatat asks about the entry itself, and an entry
    // removed since the listing gives Other.
    default: {
      // Not every file system tells the kind in the listing.
      struct stat st {};
      if (fstatat(dir, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return TEntryKind::Other;
      return KindOfMode(st.st_mode);
    }
  }
}

timespec ToTimespec(const std::optional<std::chrono::system_clock::time_point>& tp) {
  timespec ts{};
  if (!tp) {
    ts.tv_nsec = UTIME_OMIT;
    return ts;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp->time_since_epoch()).count();
  constexpr int64_t kNsPerSecond = 1000000000;
  int64_t seconds = ns / kNsPerSecond;
  int64_t rest = ns % kNsPerSecond;
  // For a time 1.5 seconds before the epoch, -1500000000 ns splits into -1 s and -500000000 ns;
  // the correction makes it -2 s and 500000000 ns, since tv_nsec must lie in 0..999999999.
  if (rest < 0) {
    rest += kNsPerSecond;
    --seconds;
  }
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(rest);
  return ts;
}

bool ListDirectory(const std::string& path, std::vector<TDirEntry>& entries) {
  entries.clear();
  // O_NOFOLLOW: the folder itself must not be a link either.
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool ok = true;
  for (;;) {
    // errno is cleared first because readdir returns null both at the end and on error; only a set
    // errno tells them apart.
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      ok = errno == 0;
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    TDirEntry item{name, KindOfEntry(dirfd(dir), *entry)};
    entries.push_back(std::move(item));
  }
  closedir(dir);
  // A listing broken off partway is discarded, so callers see all entries or none.
  if (!ok) entries.clear();
  return ok;
}

std::optional<TEntryKind> GetEntryKind(const std::string& path) {
  struct stat st {};
  if (path.empty() || lstat(path.c_str(), &st) != 0) return std::nullopt;
  return KindOfMode(st.st_mode);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  // stat follows links here, unlike GetEntryKind, so a link to a file counts as a file and a
  // dangling link as nothing.
  return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteFile(const std::string& path) {
  return !path.empty() && unlink(path.c_str()) == 0;
}

bool RemoveDirectory(const std::string& path) {
  return !path.empty() && rmdir(path.c_str()) == 0;
}

bool ClearFileAttributes(const std::string& path) {
  return GetEntryKind(path).has_value();
}

bool SetFileTimes(const std::string& path, std::optional<std::chrono::system_clock::time_point> lastAccess,
                  std::optional<std::chrono::system_clock::time_point> lastWrite) {
  if (path.empty()) return false;
  // Opening for writing needs write permission and fails on a folder.
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const timespec times[2] = {ToTimespec(lastAccess), ToTimespec(lastWrite)};
  const bool ok = futimens(fd, times) == 0;
  close(fd);
  return ok;
}

int64_t DiskFree(const std::string& path) {
  struct statvfs st {};
  if (path.empty() || statvfs(path.c_str(), &st) != 0) return -1;
  // f_bavail counts blocks free to unprivileged users, in units of f_frsize: 1000 blocks of 4096
  // bytes give 4096000.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

namespace {

// The folders still to list and the files found, shared by the threads of
// one FindFiles.
struct TFindState {
  std::mutex Lock;  // guards every field below
  std::condition_variable Changed;
  std::deque<std::string> Folders;
  // Together with Folders this decides the end: an empty queue means done only when Listing is 0,
  // since a folder being listed may still queue more.
  std::size_t Listing = 0;  // folders taken but not yet listed
  std::vector<std::string> Found;
  // Set when a thread failed or the caller left: every thread stops.
  bool Stopped = false;
  std::exception_ptr Failure;  // the first thread's failure
};

// A folder that cannot be listed adds nothing; subfolders go to folders, matching regular files go
// to found, and links and other kinds are dropped.
void ListForFind(const std::string& folder, const std::function<bool(std::string_view)>& wanted,
                 std::vector<std::string>& folders, std::vector<std::string>& found) {
  std::vector<TDirEntry> entries;
  if (!ListDirectory(folder, entries)) return;
  for (const TDirEntry& entry : entries) {
    if (entry.Kind == TEntryKind::Directory) {
      folders.push_back(folder + "/" + entry.Name);
    } else if (entry.Kind == TEntryKind::File && wanted(entry.Name)) {
      found.push_back(folder + "/" + entry.Name);
    }
  }
}

void FindOnThread(TFindState& state, const std::function<bool(std::string_view)>& wanted) {
  std::vector<std::string> folders;
  std::vector<std::string> found;
  std::unique_lock<std::mutex> guard(state.Lock);
  for (;;) {
    state.Changed.wait(guard, [&] { return state.Stopped || !state.Folders.empty() || state.Listing == 0; });
    // Nothing queued and nobody listing: all is found.
    if (state.Stopped || state.Folders.empty()) break;
    std::string folder = std::move(state.Folders.front());
    state.Folders.pop_front();
    ++state.Listing;
    guard.unlock();
    folders.clear();
    std::exception_ptr failure;
    try {
      ListForFind(folder, wanted, folders, found);
    } catch (...) {
      failure = std::current_exception();
    }
    guard.lock();
    --state.Listing;
    if (failure != nullptr) {
      // The others stop too, and the caller hears of it once they all have.
      if (state.Failure == nullptr) state.Failure = failure;
      state.Stopped = true;
      state.Changed.notify_all();
      return;
    }
    for (std::string& sub : folders) state.Folders.push_back(std::move(sub));
    state.Changed.notify_all();
  }
  // The lock is still held after the loop, so each thread merges its own matches into Found once,
  // without racing the others.
  std::move(found.begin(), found.end(), std::back_inserter(state.Found));
}

// Ends the helpers of one FindFiles however the caller leaves it: a helper
// left running would use the state after it is gone, and a thread destroyed
// unjoined ends the program.
class THelperGuard {
 public:
  explicit THelperGuard(TFindState& state) : state_(state) {}
  ~THelperGuard() {
    {
      std::lock_guard<std::mutex> guard(state_.Lock);
      // Only an exception leaving FindFiles stops the helpers; on a normal exit the search is
      // already over.
      if (std::uncaught_exceptions() > 0) state_.Stopped = true;
      state_.Changed.notify_all();
    }
    for (std::thread& helper : Helpers) helper.join();
  }
  THelperGuard(const THelperGuard&) = delete;
  THelperGuard& operator=(const THelperGuard&) = delete;

  std::vector<std::thread> Helpers;

 private:
  TFindState& state_;
};

}  // namespace

std::string RandomNameLetters(std::size_t count) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  // sizeof counts the terminating NUL, so sizeof kLetters - 2 is the index of the last of the 62
  // characters.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::string letters(count, 'A');
  for (char& c : letters) c = kLetters[pick(random)];
  return letters;
}

std::vector<std::string> FindFiles(const std::string& root,
                                   const std::function<bool(std::string_view)>& wanted, unsigned threads) {
  TFindState state;
  std::string start = root;
  while (start.size() > 1 && start.back() == '/') start.pop_back();
  state.Folders.push_back(std::move(start));
  {
    THelperGuard helpers(state);
    try {
      // With threads 0 or 1 no helper starts and the calling thread searches alone; it always
      // takes part as one of the threads.
      for (unsigned i = 1; i < threads; ++i)
        helpers.Helpers.emplace_back([&] { FindOnThread(state, wanted); });
    } catch (const std::system_error&) {
      // Fewer threads only make it slower: the ones there are share the work.
    }
    FindOnThread(state, wanted);
  }
  // Rethrown only after the guard's scope has joined every helper, so nothing still uses state.
  if (state.Failure != nullptr) std::rethrow_exception(state.Failure);
  return std::move(state.Found);
}

}  // namespace platform
