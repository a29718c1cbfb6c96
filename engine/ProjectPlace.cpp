/*
 * Pins a project's places when it is opened: the root folder, the folder holding the project file
 * and, when it exists, the project folder, each by path and by the folder's identity. Every later
 * command reopens them by path and goes on only while the identity still matches. Project files
 * are reached one name at a time, and links owned by another user are refused. Before a question,
 * Ask records what stands at the folder's and the file's names, and ChangedSince afterwards
 * reports any difference. The project folder's identity is shared state under projectLock_: Pin
 * and OpenProjectFolder set it, and ForgetProjectFolder clears it.
 */
#include "engine/ProjectPlace.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <filesystem>
#include <vector>

#include "engine/JX_project.h"
#include "engine/MirrorLayout.h"
#include "foundation/JX_const.h"
#include "platform/Paths.h"

namespace quarrion {

namespace {

// A link may lead through others; past this many the way is taken as a loop,
// as the system takes it.
constexpr int kMostLinks = 40;

// Strips trailing slashes but keeps a lone "/": "/a/b//" gives "/a/b", and "/" stays "/".
std::string WithoutSlash(std::string_view path) {
  std::string plain(path);
  while (plain.size() > 1 && plain.back() == '/') plain.pop_back();
  return plain;
}

// Where `path` leads now, as far as it leads anywhere.
std::string WhereItLeads(const std::string& path) {
  // weakly_canonical resolves the part of the path that exists and appends the rest as written;
  // any error gives "", which callers read as "not known".
  std::error_code error;
  const std::filesystem::path real = std::filesystem::weakly_canonical(path, error);
  return error ? std::string() : real.string();
}

// A user as the person knows them: the name, and the number beside it.
std::string UserName(uid_t uid) {
  // When the entry is missing or does not fit this buffer, the bare number is shown instead.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return "\"" + std::string(found->pw_name) + "\" (" + std::to_string(uid) + ")";
  return std::to_string(uid);
}

// Links made by the person, or by the system (which could write anywhere
// anyway), are followed; another user's link may lead anywhere they like.
bool TrustedOwner(uid_t owner) {
  // Compared with the effective uid, so "the person" means whoever this process acts as.
  return owner == geteuid() || owner == 0;
}

// The comparison ignores case, and a name that is only the ending does not count.
bool EndsWithProjectExt(std::string_view name) {
  const std::string_view ext = kProjectFileExt;
  if (name.size() <= ext.size()) return false;
  const std::string_view ending = name.substr(name.size() - ext.size());
  return std::equal(ending.begin(), ending.end(), ext.begin(), [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
  });
}

// Opens a checked folder so that it can be listed and flushed too; a folder
// the person may search but not read is still one to work through.
int OpenFolderByPath(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // An O_PATH descriptor still serves openat and fstat, but it cannot be listed.
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

// The identities of `folder` and of every folder above it up to the root,
// through "..", so that no link or second name of one is missed. A folder
// still to be made counts by its nearest folder that exists.
std::vector<platform::TFolderIdentity> IdentitiesUpFrom(const std::string& folder) {
  // found[0] is the folder itself, or its nearest existing ancestor, and the later entries go
  // upward. The first loop drops one path part at a time until something opens or the root is
  // reached.
  std::vector<platform::TFolderIdentity> found;
  std::filesystem::path at(folder);
  int fd = -1;
  for (;;) {
    fd = open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || !at.has_relative_path()) break;
    at = at.parent_path();
  }
  // Climbs by ".." until a folder's parent is itself, which only happens at the root. The cap of
  // PATH_MAX/2 steps bounds the walk if it never repeats.
  for (int depth = 0; fd >= 0 && depth < PATH_MAX / 2; ++depth) {
    platform::TFolderIdentity identity;
    if (!platform::IdentityOf(fd, identity)) break;
    if (!found.empty() && platform::SameFolder(found.back(), identity)) break;  // the root
    found.push_back(identity);
    // The old descriptor is closed only after its parent is opened from it, so at most one
    // descriptor is held at a time.
    const int up = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = up;
  }
  if (fd >= 0) close(fd);
  return found;
}

}  // namespace

TOwnedFd& TOwnedFd::operator=(TOwnedFd&& other) noexcept {
  // The guard keeps self-assignment from closing the descriptor it keeps.
  if (this != &other) Reset(other.Release());
  return *this;
}

void TOwnedFd::Reset(int fd) {
  if (fd_ >= 0) {
    // errno is saved around close so that a caller building an error message after a Reset still
    // reports the failure that came before.
    const int saved = errno;
    close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

std::string NewProjectsFolder(std::string_view defaultDir) {
  // A configured folder is used as given; only an empty one falls back to the computed download
  // folder.
  if (!defaultDir.empty()) return std::string(defaultDir);
  return DefaultDownloadFolder(platform::ExecutableFolder(), platform::UserDownloadDir());
}

bool TProjectPlace::PinFolder(TPinned& pinned, std::string_view path, std::string& error) {
  // The path is normalised before the check, and a relative or empty result is refused. The
  // identity recorded here is what OpenPinned later compares against.
  pinned.Path = NormalizeRootPath(path);
  if (pinned.Path.empty() || pinned.Path.front() != '/') {
    error = "The folder \"" + pinned.Path + "\" is not a full path.";
    return false;
  }
  const TOwnedFd fd(open(pinned.Path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd || !platform::IdentityOf(fd.Get(), pinned.Identity)) {
    error = "Cannot open the folder " + pinned.Path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::shared_ptr<TProjectPlace> TProjectPlace::Pin(std::string_view rootPath, std::string_view name,
                                                  std::string_view projectFile, std::string& error) {
  auto place = std::make_shared<TProjectPlace>();
  place->name_ = name;
  place->file_ = projectFile;
  // The root is pinned first. When the file's folder normalises to the same path, it shares the
  // root's pin, so one identity check covers both.
  if (!PinFolder(place->root_, rootPath, error)) return nullptr;
  if (projectFile.empty()) {
    place->fileFolder_ = place->root_;
  } else {
    place->fileName_ = FileNameOf(projectFile);
    const std::string_view folder = FolderOf(projectFile);
    if (NormalizeRootPath(folder) == place->root_.Path) {
      place->fileFolder_ = place->root_;
    } else if (!PinFolder(place->fileFolder_, folder, error)) {
      return nullptr;
    }
  }
  // The project folder as it is now is the project's, when there is one.
  const TOwnedFd root(open(place->root_.Path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  platform::TFolderIdentity identity;
  if (root && platform::IdentityOf(root.Get(), identity) &&
      platform::SamePlace(identity, place->root_.Identity) && !place->name_.empty()) {
    const TOwnedFd own(
        openat(root.Get(), place->name_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (own && platform::IdentityOf(own.Get(), identity)) place->projectFolder_ = identity;
  }
  return place;
}

std::shared_ptr<TProjectPlace> TProjectPlace::PinFile(const std::string& projectFile, std::string& error) {
  // The file keeps the name it was given, made full: that is the name the
  // person sees and the recent list keeps.
  std::string file = projectFile;
  // A relative name is made full against the current directory and normalised lexically, so "."
  // and ".." parts go without touching the disk.
  if (!file.empty() && file.front() != '/') {
    std::error_code ignored;
    file = (std::filesystem::current_path(ignored) / file).lexically_normal().string();
  }
  const std::string folder = FolderOfProjectFile(file);
  // A name ending in "/" names a folder, not a file, and is refused.
  if (folder.empty() || file.empty() || file.back() == '/') {
    error = "Cannot open file " + projectFile;
    return nullptr;
  }
  return Pin(folder, ProjectNameOfFile(FileNameOf(file)), file, error);
}

bool TProjectPlace::Names(std::string_view rootPath, std::string_view name,
                          std::string_view projectFile) const {
  // Only the root is normalised; the name and the file must match exactly as pinned.
  return NormalizeRootPath(rootPath) == root_.Path && name == name_ && projectFile == file_;
}

std::string TProjectPlace::ProjectFolder() const {
  // For example, a root of "/data/" and the name "site" give "/data/site/".
  return root_.Path + name_ + "/";
}

TOwnedFd TProjectPlace::OpenPinned(const TPinned& pinned, std::string_view role, std::string& error) const {
  // errno is captured before strerror runs. ENOENT and ENOTDIR get the extra clause that the
  // folder was moved or removed.
  TOwnedFd fd(OpenFolderByPath(pinned.Path));
  platform::TFolderIdentity now;
  if (!fd || !platform::IdentityOf(fd.Get(), now)) {
    const int why = errno;
    error =
        "The folder " + pinned.Path + " that holds " + std::string(role) + " cannot be opened (" +
        std::strerror(why) + ")" +
        (why == ENOENT || why == ENOTDIR ? ": it was moved or removed since the project was opened" : "") +
        ". Nothing is saved, run, cleared or deleted there. Open the project again from where it is now.";
    return TOwnedFd();
  }
  if (platform::SamePlace(now, pinned.Identity)) return fd;
  // When the path now resolves somewhere else, a link took the name and its target is shown;
  // otherwise a different folder sits under the same name.
  const std::string leads = WhereItLeads(pinned.Path);
  const bool elsewhere = !leads.empty() && NormalizeRootPath(leads) != pinned.Path;
  error = "The folder " + pinned.Path + " that holds " + std::string(role) +
          " is no longer the folder the project was opened with: " +
          (elsewhere ? "that path now leads to " + leads : std::string("another folder now has that name")) +
          ". Nothing is saved, run, cleared or deleted there. Open the project again from where it is now.";
  return TOwnedFd();
}

TOwnedFd TProjectPlace::OpenFileFolder(std::string& error) const {
  return OpenPinned(fileFolder_, "the project file " + fileName_, error);
}

TOwnedFd TProjectPlace::OpenRootFolder(std::string& error) const {
  return OpenPinned(root_, "the project's folder " + name_, error);
}

std::shared_ptr<const platform::TProjectFolder> TProjectPlace::OpenProjectFolder(bool create) const {
  // On any refusal a TProjectFolder is still returned, built with EXDEV and the reason, so the
  // caller always receives an object that carries the error.
  const std::string path = WithoutSlash(ProjectFolder());
  std::string error;
  const TOwnedFd root = OpenRootFolder(error);
  if (!root) return std::make_shared<const platform::TProjectFolder>(path, EXDEV, error);
  struct stat st {};
  // lstat-style: a link at the name counts as something that already stood there.
  bool existed = !name_.empty() && fstatat(root.Get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  // Made here, not found: a folder put at the name between the look and the
  // making is not one this made.
  if (!existed && create && !name_.empty() && mkdirat(root.Get(), name_.c_str(), 0777) != 0 && errno == EEXIST)
    existed = true;
  // Whether the folder was made by this call is passed on; a folder found at the name is not.
  auto folder = std::make_shared<const platform::TProjectFolder>(root.Get(), path, create && !existed);
  platform::TFolderIdentity identity;
  // A folder that could not be opened or identified is returned as it is, and the pinned identity
  // is left untouched.
  if (!folder->IsOpen() || !folder->IdentityOf(identity)) return folder;
  std::lock_guard<std::mutex> guard(projectLock_);
  // A folder that stood at the name with no identity pinned for it was put there by someone else
  // and is refused. After ForgetProjectFolder, only a folder this call makes itself is accepted.
  if (existed && !projectFolder_.has_value()) {
    return std::make_shared<const platform::TProjectFolder>(
        path, EXDEV,
        "The project folder " + path +
            " is not the project's: no folder stood at its name when the project was opened or its copy "
            "removed, and the one there now was put there since. Nothing is run, cleared or deleted there. "
            "Move it aside so that the project makes its own, or open the project again to take it as the "
            "project's.");
  }
  if (existed && !platform::SamePlace(*projectFolder_, identity)) {
    return std::make_shared<const platform::TProjectFolder>(
        path, EXDEV,
        "The project folder " + path +
            " is no longer the folder the project was opened with: another folder took its name. Nothing is "
            "run, cleared or deleted there. Open the project again.");
  }
  // A folder made here, or one matching the pin, becomes or stays the pinned project folder.
  projectFolder_ = identity;
  return folder;
}

void TProjectPlace::ForgetProjectFolder() const {
  std::lock_guard<std::mutex> guard(projectLock_);
  projectFolder_.reset();
}

bool TProjectPlace::ResolveFile(int folder, TProjectFileTarget& target, std::string& error) const {
  target = TProjectFileTarget();
  // The folder is duplicated so that dir can be replaced while walking without closing the
  // caller's descriptor.
  TOwnedFd dir(fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!dir || fileName_.empty()) {
    error = "Cannot open file " + file_ + ": " + std::strerror(dir ? ENOENT : errno);
    return false;
  }
  // The way as the person would read it, for what is said of a link on it.
  std::string shownFolder = fileFolder_.Path;
  // The parts to walk form a queue, and link text is spliced in at its front. For example, "p.zjx"
  // linking to "../old/p.zjx" leaves "..", "old" and "p.zjx" to open next.
  std::deque<std::string> parts{fileName_};
  int links = 0;
  while (!parts.empty()) {
    const std::string part = std::move(parts.front());
    parts.pop_front();
    const bool last = parts.empty();
    // Empty parts come from "//" or a trailing "/" in link text and are skipped.
    if (part.empty() || part == ".") continue;
    TOwnedFd at(openat(dir.Get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!at) {
      // A missing last name is still a target, with Exists false, so that a save can create the
      // file there.
      if (errno == ENOENT && last) {
        target.Folder = std::move(dir);
        target.Name = part;
        return true;
      }
      error = "Cannot reach the project file " + file_ + ": " + std::strerror(errno);
      return false;
    }
    if (fstat(at.Get(), &st) != 0) {
      error = "Cannot reach the project file " + file_ + ": " + std::strerror(errno);
      return false;
    }
    const std::string shown = shownFolder + part;
    if (S_ISLNK(st.st_mode)) {
      char text[PATH_MAX];
      // readlinkat with an empty path reads the link held by the O_PATH descriptor itself, so the
      // text read belongs to the very entry just checked.
      const ssize_t length = readlinkat(at.Get(), "", text, sizeof text - 1);
      const std::string leads = length >= 0 ? std::string(text, static_cast<std::size_t>(length)) : "";
      // Ownership is checked before the link is followed, and Refused marks this case apart from a
      // path that simply does not reach.
      if (!TrustedOwner(st.st_uid)) {
        target.Refused = true;
        error = (links == 0 ? "The project file " + file_ + " is a symbolic link"
                            : "The project file " + file_ + " leads through the symbolic link " + shown) +
                " that belongs to the user " + UserName(st.st_uid) + " and leads to " +
                (leads.empty() ? std::string("an unknown place") : leads) +
                ". A project file is read and written through a link only when the link is your own: "
                "nothing was read or written through it.";
        return false;
      }
      // Each link followed counts, and more than kMostLinks fails as ELOOP, the error the system
      // gives for a loop.
      if (length < 0 || ++links > kMostLinks) {
        error = "Cannot reach the project file " + file_ + ": " + std::strerror(length < 0 ? errno : ELOOP);
        return false;
      }
      target.ThroughLink = true;
      std::vector<std::string> steps;
      // The loop runs while start <= size, so "a/" yields "a" and "": a trailing empty part then
      // ends the walk at a folder, which is reported as EISDIR below.
      for (std::size_t start = 0; start <= leads.size();) {
        std::size_t end = leads.find('/', start);
        if (end == std::string::npos) end = leads.size();
        steps.push_back(leads.substr(start, end - start));
        start = end + 1;
      }
      parts.insert(parts.begin(), steps.begin(), steps.end());
      // An absolute target restarts the walk from "/", and the shown path restarts with it.
      if (!leads.empty() && leads.front() == '/') {
        dir.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        shownFolder = "/";
        if (!dir) {
          error = "Cannot reach the project file " + file_ + ": " + std::strerror(errno);
          return false;
        }
      }
      continue;
    }
    // The last part is returned whatever its type, which is recorded so that the caller decides
    // whether it may be read or replaced.
    if (last) {
      target.Folder = std::move(dir);
      target.Name = part;
      target.Exists = true;
      target.Type = st.st_mode & S_IFMT;
      return true;
    }
    if (!S_ISDIR(st.st_mode)) {
      error = "Cannot reach the project file " + file_ + ": " + std::strerror(ENOTDIR);
      return false;
    }
    dir = std::move(at);
    shownFolder = shown + "/";
  }
  // The way ended in a folder ("dir/" or "."): that is no file to read or replace.
  error = "Cannot reach the project file " + file_ + ": " + std::strerror(EISDIR);
  return false;
}

namespace {

// What stands at `name` in the folder open at `dir`, itself.
TAskedPlace::TEntry EntryAt(int dir, const std::string& name) {
  TAskedPlace::TEntry entry;
  struct stat st {};
  // An empty name or nothing at the name leaves There false, and every absent entry compares equal
  // to every other.
  if (name.empty() || fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return entry;
  entry.There = platform::IdentityAt(dir, name.c_str(), entry.Identity);
  entry.Type = st.st_mode & S_IFMT;
  return entry;
}

bool SameEntry(const TAskedPlace::TEntry& a, const TAskedPlace::TEntry& b) {
  // Two present entries match only with the same type and identity, so a file swapped in under the
  // same name is caught.
  return a.There == b.There && (!a.There || (a.Type == b.Type && platform::SamePlace(a.Identity, b.Identity)));
}

// What stands at `name` in `dir` now, as a person reads it.
std::string Described(const TAskedPlace::TEntry& entry, int dir, const std::string& name, bool folder) {
  // `folder` picks the wording as seen from the folder's side or the file's side: a folder at a
  // file's name is "a folder", while one at the folder's name is "another folder".
  if (entry.Type == S_IFLNK) {
    char text[PATH_MAX];
    const ssize_t length = readlinkat(dir, name.c_str(), text, sizeof text - 1);
    return length > 0 ? "a link to " + std::string(text, static_cast<std::size_t>(length)) : "a link";
  }
  if (entry.Type == S_IFDIR) return folder ? "another folder" : "a folder";
  return folder ? "a file" : "another file";
}

std::string Capitalized(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

bool TProjectPlace::Ask(TAskedPlace& asked, std::string& error) const {
  asked = TAskedPlace();
  const TOwnedFd root = OpenRootFolder(error);
  if (!root) return false;
  // Held keeps the asked-about folder open through O_PATH, so that ChangedSince can still tell
  // where it went if it is moved.
  if (!name_.empty())
    asked.Held.Reset(openat(root.Get(), name_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (asked.Held && platform::IdentityOf(asked.Held.Get(), asked.Folder.Identity)) {
    asked.Folder.There = true;
    asked.Folder.Type = S_IFDIR;
  } else {
    asked.Held.Reset();
    asked.Folder = EntryAt(root.Get(), name_);
  }
  if (file_.empty()) return true;
  const TOwnedFd folder = OpenFileFolder(error);
  if (!folder) return false;
  asked.File = EntryAt(folder.Get(), fileName_);
  TProjectFileTarget target;
  std::string ignored;
  // For a link, its target is recorded too, so that a link pointed elsewhere during the question
  // is caught.
  if (asked.File.Type == S_IFLNK && ResolveFile(folder.Get(), target, ignored) && target.Exists)
    asked.Target = EntryAt(target.Folder.Get(), target.Name);
  return true;
}

std::string TProjectPlace::ChangedSince(const TAskedPlace& asked, bool fileOnly, std::string_view when) const {
  const std::string during(when);
  std::string error;
  // With fileOnly only the file is compared. Otherwise the folder is checked first, and its change
  // is the one reported.
  if (!fileOnly) {
    const TOwnedFd root = OpenRootFolder(error);
    if (!root) return error;
    const TAskedPlace::TEntry now = EntryAt(root.Get(), name_);
    if (!SameEntry(asked.Folder, now)) {
      const std::string folder = WithoutSlash(ProjectFolder());
      if (!asked.Folder.There) {
        return Capitalized(Described(now, root.Get(), name_, false)) + " was put at the name of the project folder " +
               folder + " " + during + ", where nothing stood when it was asked: it is not the project's.";
      }
      // PathNow reads where the held folder is now; an empty result leaves the place unsaid.
      const std::string went = asked.Held ? platform::PathNow(asked.Held.Get()) : std::string();
      const std::string where = went.empty() ? std::string() : "; the folder asked about is now " + went;
      if (!now.There) {
        return "The project folder " + folder + " was moved away " + during +
               (went.empty() ? std::string(" (or removed)") : ": it is now " + went) + ".";
      }
      return "The project folder " + folder + " is no longer the folder the question asked about: " +
             Described(now, root.Get(), name_, true) + " now stands at its name" + where + ".";
    }
  }
  if (file_.empty()) return {};
  const TOwnedFd folder = OpenFileFolder(error);
  if (!folder) return error;
  const TAskedPlace::TEntry now = EntryAt(folder.Get(), fileName_);
  if (!SameEntry(asked.File, now)) {
    if (!asked.File.There) {
      return Capitalized(Described(now, folder.Get(), fileName_, false)) + " was put at the name of the project file " +
             file_ + " " + during + ", where nothing stood when it was asked.";
    }
    if (!now.There) return "The project file " + file_ + " was moved away or removed " + during + ".";
    return "The project file " + file_ + " was replaced by " + Described(now, folder.Get(), fileName_, false) + " " +
           during + ".";
  }
  // When the file is no link, both targets stay empty and compare equal, so only a retargeted link
  // reaches the message below.
  TAskedPlace::TEntry target;
  TProjectFileTarget reached;
  std::string ignored;
  if (now.Type == S_IFLNK && ResolveFile(folder.Get(), reached, ignored) && reached.Exists)
    target = EntryAt(reached.Folder.Get(), reached.Name);
  if (!SameEntry(asked.Target, target)) {
    return "The project file " + file_ +
           " is a link that now leads to another file than when the question was asked.";
  }
  return {};
}

bool TProjectPlace::CheckFile(std::string& error) const {
  // A project with no file passes. An absent file also passes, since ResolveFile accepts a missing
  // last name; only a way that cannot be walked, or a foreign link, fails.
  if (file_.empty()) return true;
  const TOwnedFd folder = OpenFileFolder(error);
  TProjectFileTarget target;
  return folder && ResolveFile(folder.Get(), target, error);
}

namespace {

// Whether the project folder `folder` (a full path with one trailing "/";
// `identity` when it exists) is `newProjects` or a folder above it: by name,
// for a folder still to be made, and by identity, for a link or a second
// name on the way. The reason for a person, or "".
std::string NewProjectsReason(const std::string& folder, const platform::TFolderIdentity* identity,
                              std::string_view newProjects) {
  // A folder for new projects that is empty or not a full path leaves nothing to compare, so no
  // reason is given.
  if (newProjects.empty() || newProjects.front() != '/') return {};
  const std::string home = NormalizeRootPath(WhereItLeads(std::string(newProjects)));
  const std::string real = NormalizeRootPath(WhereItLeads(folder));
  // This compares names, both normalised so they end in "/". The project folder is above, or equal
  // to, the new-projects folder when that folder's path starts with it; "/data/site/" is not a
  // prefix of "/data/sites/".
  bool above = !home.empty() && !real.empty() && home.starts_with(real);
  bool same = above && home == real;
  // When the names differ but the folder exists, the identity walk up from the new-projects folder
  // catches links and second names. A match at index 0 means the very same folder.
  if (identity != nullptr && !above) {
    const std::vector<platform::TFolderIdentity> up = IdentitiesUpFrom(std::string(newProjects));
    for (std::size_t i = 0; i < up.size() && !above; ++i) {
      if (platform::SameFolder(up[i], *identity)) {
        above = true;
        same = i == 0;
      }
    }
  }
  if (!above) return {};
  return same ? "is the folder where new projects go"
              : "holds the folder where new projects go (" + NormalizeRootPath(newProjects) + ")";
}

std::string SharedFolderText(const std::string& folder, const std::string& why, const std::string& fileName) {
  return "The project folder " + folder + " " + why +
         ", so it may hold your other projects: this project is not run, cleared or deleted there. Give "
         "its project file a folder of its own: move " +
         (fileName.empty() ? std::string("it") : fileName) + " into an empty folder and open it from there.";
}

}  // namespace

std::string TProjectPlace::SharedFolderError(std::string_view newProjects) const {
  // Without a name there is no project folder to protect, so nothing is said.
  if (name_.empty()) return {};
  const std::string folder = ProjectFolder();
  std::string error;
  const TOwnedFd root = OpenRootFolder(error);
  if (!root) {
    // The command says what became of the folder; a name alone still tells this much.
    const std::string reason = NewProjectsReason(folder, nullptr, newProjects);
    return reason.empty() ? std::string() : SharedFolderText(folder, reason, fileName_);
  }
  // Opened O_RDONLY rather than O_PATH because it is listed below.
  TOwnedFd own(openat(root.Get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  platform::TFolderIdentity identity;
  const bool exists = own && platform::IdentityOf(own.Get(), identity);
  const std::string reason = NewProjectsReason(folder, exists ? &identity : nullptr, newProjects);
  if (!reason.empty()) return SharedFolderText(folder, reason, fileName_);
  if (!exists) return {};
  // A copy keeps its files below their host's folder: a project file at the
  // top is another project's.
  const int listed = fcntl(own.Get(), F_DUPFD_CLOEXEC, 0);
  DIR* const listing = listed >= 0 ? fdopendir(listed) : nullptr;
  // A folder that cannot be listed raises no objection here.
  if (listing == nullptr) {
    if (listed >= 0) close(listed);
    return {};
  }
  std::string found;
  while (const dirent* entry = readdir(listing)) {
    if (!EndsWithProjectExt(entry->d_name)) continue;
    struct stat st {};
    // Any entry with the project ending at the top that is not a folder counts: a file, and also a
    // link, since stat is not followed.
    if (fstatat(own.Get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
      found = entry->d_name;
      break;
    }
  }
  closedir(listing);
  return found.empty()
             ? std::string()
             : SharedFolderText(folder, "holds the project file " + found + " at its top", fileName_);
}

std::string SharedFolderOfNewProject(std::string_view rootPath, std::string_view name,
                                     std::string_view projectFile, std::string_view newProjects) {
  std::string ignored;
  // A root that can be pinned gets the full check, including the folder's identity and its
  // listing.
  if (const std::shared_ptr<TProjectPlace> place = TProjectPlace::Pin(rootPath, name, projectFile, ignored))
    return place->SharedFolderError(newProjects);
  // When the root cannot be pinned yet, only the name test is made, on the path the project folder
  // would have.
  const std::string folder = NormalizeRootPath(rootPath) + std::string(name) + "/";
  const std::string reason = NewProjectsReason(folder, nullptr, newProjects);
  return reason.empty() ? std::string()
                        : SharedFolderText(folder, reason, std::string(FileNameOf(projectFile)));
}

}  // namespace quarrion
