// The one way into a project folder for everything that writes, renames or
// removes below it. It holds the folder open and walks down from it one
// folder at a time without following a symbolic link, so that a link someone
// left inside the folder (a host folder, a subfolder, a partial file, the
// project folder itself) can never carry a write outside it. It alone decides
// whether a place is inside, and it alone opens the run's lock file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FolderIdentity.h"

namespace platform {

// What a removal could not remove, for the person.
struct TRemovalReport {
  struct TEntry {
    std::string Path;  // full path
    std::string Reason;
  };
  // How many entries were left for a reason of their own: a folder left only
  // because something in it was left is not counted again.
  std::size_t Count = 0;
  // The first kNamed of them, in the order they were met.
  std::vector<TEntry> Named;
  static constexpr std::size_t kNamed = 5;
  // The folder being emptied was itself seen moved out of the folder that
  // held it, or renamed there: nothing more was removed from it, and what it
  // still held stays where it went. It is not counted among the entries.
  bool Moved = false;
  // Where it is now, as the system names it, when that leads to it; else "".
  std::string MovedTo;

  void Add(std::string path, std::string reason);
  bool Complete() const { return Count == 0 && !Moved; }
};

// The steps of a removal a test can make fail (TProjectFolder::SetRemovalSeam).
// OpenParent opens the folder above a folder deep in the tree through the
// folder's own `..`, named by the folder's path.
enum class TRemovalStep { OpenFolder, RemoveFile, RemoveFolder, OpenParent };

// Where the folder open at `fd` is now, as the system names its descriptor:
// only a full path that leads to this very folder, so a folder removed
// meanwhile, or moved where this process cannot name it, gives "".
std::string PathNow(int fd);

class TProjectFolder {
 public:
  // Opens the folder at `path` (a full path), first making it and what is
  // missing above it when `create` is set. Links on the way to the folder
  // that holds it are followed: that is where the person keeps the project.
  // The folder itself is the walk's first step and is refused (ELOOP) when
  // it is a link, like any link below it.
  TProjectFolder(std::string_view path, bool create);
  // The same for the folder that `path` (a full path) names in the folder
  // open at `holder`, which the caller has checked and keeps: a copy of the
  // descriptor is held, and the path is never walked again.
  TProjectFolder(int holder, std::string_view path, bool create);
  // A folder that is not open, for a reason of the caller's: `error` is the
  // errno value its calls fail with, `text` what the person is told.
  TProjectFolder(std::string_view path, int error, std::string text);
  ~TProjectFolder();
  TProjectFolder(const TProjectFolder&) = delete;
  TProjectFolder& operator=(const TProjectFolder&) = delete;

  static std::shared_ptr<const TProjectFolder> Open(std::string_view path, bool create) {
    return std::make_shared<const TProjectFolder>(path, create);
  }

  bool IsOpen() const { return fd_ >= 0; }
  // Why the folder is not open (an errno value; 0 when it is), and the same
  // for a person: a folder that is a link is named with where it leads.
  int OpenError() const { return openError_; }
  std::string OpenFailureText() const;
  // The folder as given, without trailing separators.
  const std::string& Path() const { return path_; }
  // The identity of the folder held open; false when it is not open.
  bool IdentityOf(TFolderIdentity& identity) const;
  // A path that leads to the folder held open however its own path leads
  // now (the process's name for its descriptor, a link the system keeps),
  // for a reader that takes only paths; "" where the system has no such
  // names or it is not open.
  std::string DescriptorPath() const;

  // Whether `path` names a place strictly below the folder, read as text: it
  // starts with the folder's path and goes on with plain names only (no
  // empty, "." or ".." part), and it is not the run's lock file nor below
  // that name.
  bool Contains(std::string_view path) const { return PlaceError(path) == 0; }
  // The same as the error the calls below answer: 0, EXDEV or ETXTBSY.
  int PlaceError(std::string_view path) const;

  // Every operation below takes full paths and fails, with errno set, when a
  // path does not lie below the folder (EXDEV), when it names the run's lock
  // file or a place below that name (ETXTBSY), when a symbolic link stands on
  // the way or, for a file that is opened, at its name (ELOOP), and for any
  // reason the system gives. Nothing is ever done through a link.

  // A regular file, opened with open(2) flags (the access mode and O_CREAT,
  // O_EXCL, O_TRUNC count); a descriptor the caller owns, or -1. Anything
  // but a regular file at the name is refused (EISDIR or EINVAL) before it is
  // read, written or truncated, and so is a file with other names (EMLINK)
  // unless it is only read. With `makeFolders` the folders on the way
  // are made first.
  int OpenFile(std::string_view path, int flags, bool makeFolders = false) const;
  // Makes the folder `path` and every missing folder on the way; the project
  // folder itself counts as made.
  bool MakeFolders(std::string_view path) const;
  // Moves a file (never a link) to `to`, replacing a file or link there.
  bool Rename(std::string_view from, std::string_view to) const;
  // Removes a file, or a link as a link.
  bool Remove(std::string_view path) const;
  // What is at `path` itself (a link is not followed).
  bool Stat(std::string_view path, struct stat& st) const;
  // Sets the last-access and last-modification times of a regular file; a
  // time left empty stays.
  bool SetFileTimes(std::string_view path, std::optional<std::chrono::system_clock::time_point> lastAccess,
                    std::optional<std::chrono::system_clock::time_point> lastWrite) const;
  // A new, empty file in the folder `folder`, named `prefix` and six letters
  // or digits, made without replacing anything; its full path goes to
  // `made`. A descriptor the caller owns, or -1.
  int MakeTemporary(std::string_view folder, std::string_view prefix, std::string& made) const;
  // A file without a name in the folder `folder` (gone with its last
  // descriptor); where the file system has none, a named one removed at once.
  int OpenUnnamed(std::string_view folder) const;

  // Removes everything below the folder, except the name `keep` at its top:
  // each folder is opened without following a link, listed once through its
  // own descriptor and emptied name by name relative to it, so a folder
  // swapped for a link meanwhile is removed as a link and leads nowhere, and
  // the whole costs what `rm -r` costs, however deep the tree and long its
  // names. Another file system mounted below is not entered. The folder
  // being emptied is looked for in the one above it, under its name, every
  // few entries removed from it, before a folder in it is entered or an
  // emptied one removed from it, and as it is left (the folders further up
  // less often): one seen moved out of the folder that held it is let go, and
  // what it still held then stays where it went, while what was removed from
  // it before is gone. One only renamed there goes under its new name. The
  // folder itself is looked for so in the folder that holds it, at the same
  // times as any folder below it; seen elsewhere, renamed there included (the
  // person keeps it under another name), nothing more is removed from it
  // (TRemovalReport::Moved). A folder that cannot be searched is left for
  // that reason, never taken for moved. What could not be removed is told,
  // the rest is removed all the same.
  TRemovalReport RemoveContents(std::string_view keep = {}) const;
  // Removes the folder itself, empty by now, through the folder that holds
  // it, while it is still the folder this holds open; what stops that is
  // added to `report`. One no longer at its name, whatever stands there now,
  // was moved, not removed, unless someone else removed it.
  void RemoveSelf(TRemovalReport& report) const;

  // For tests: called before each step of a removal with the full path of
  // the entry; an answer other than 0 is taken as the system's error for
  // that step. Empty to go back to the system alone.
  using TRemovalSeam = std::function<int(TRemovalStep step, std::string_view path)>;
  static void SetRemovalSeam(TRemovalSeam seam);

  // The run's lock file at the folder's top, made when missing, open for
  // reading and writing: only a regular file with no other name, on the
  // folder's own mount. -1 with errno otherwise (ELOOP a link, EMLINK a
  // second name, EISDIR a folder, EXDEV another file mounted at the name,
  // EINVAL anything else that is no regular file, such as a socket, a FIFO
  // or a device; any other value when the file could not be made or opened
  // at all), the thing at the name left as it was. On a refusal for what
  // stands there, `type` (when given) gets its type bits (S_IFSOCK, ...).
  int OpenLockFile(mode_t* type = nullptr) const;
  // Whether the file open at `fd` is still the one named as the lock file,
  // with no other name and on the folder's own mount.
  bool IsLockFile(int fd) const;
  // Removes the lock file's name while it still names the file open at `fd`.
  void RemoveLockFile(int fd) const;

  // The reason for a failure of the calls above, for an item's error text.
  static std::string ReasonOf(int error);
  // Where the system resolves a whole path below a folder without links in
  // one call, that is used; with `stepwise` (for tests) every walk goes one
  // folder at a time, as it does where the system cannot.
  static void WalkStepwise(bool stepwise);

 private:
  // An open folder below the project folder, closed with its last user.
  struct TFolderFd {
    int Fd = -1;
    bool Owned = true;
    ~TFolderFd();
  };
  using TFolderRef = std::shared_ptr<const TFolderFd>;

  // The names of the parts of `path` below the folder; 0, or EXDEV when it
  // does not lie below and ETXTBSY when it is the lock file or below its name.
  int PartsOf(std::string_view path, std::vector<std::string_view>& parts, bool allowSelf) const;
  // The folder made of parts[0, count), walked from the project folder
  // without following links (made on the way when `make`); the project
  // folder itself for count 0. Null with errno on failure.
  TFolderRef WalkTo(const std::vector<std::string_view>& parts, std::size_t count, bool make) const;
  TFolderRef WalkStepByStep(const std::vector<std::string_view>& parts, std::size_t count, bool make) const;
  // The folder of a file and the file's name in it; null with errno on failure.
  TFolderRef FolderOfFile(std::string_view path, std::string& name, bool make) const;
  // Opens the folder `name` in the folder open at `up`, which it then owns.
  void OpenIn(int up, const std::string& name, bool create);

  std::string path_;
  int fd_ = -1;
  // The folder that holds it, opened as the person named it: the folder is
  // removed through it.
  int upFd_ = -1;
  int openError_ = 0;
  std::string linkTarget_;   // where the folder leads, when it is a link
  std::string failureText_;  // why it is not open, when the caller said
  TFolderRef self_;
  // The folders walked last, by their path below the project folder: a
  // mirror writes many files into few folders, and a folder once reached
  // without a link stays the one reached (moving it elsewhere needs the
  // right to write there, so it can lead nowhere its mover could not go).
  // One is used only while it is still the folder at its path: one that was
  // removed or renamed meanwhile is walked to, or made, again.
  struct TCached {
    std::string Relative;
    TFolderRef Folder;
    dev_t Device = 0;
    ino_t Inode = 0;
    uint64_t Used = 0;
  };
  mutable std::mutex cacheLock_;  // guards cache_ and uses_
  mutable std::vector<TCached> cache_;
  mutable uint64_t uses_ = 0;
};

}  // namespace platform
