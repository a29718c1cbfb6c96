// The one way into a project folder for everything that writes, renames or
// removes below it. It holds the folder open and walks down from it one
// folder at a time without following a symbolic link, so that a link someone
// left inside the folder (a host folder, a subfolder, a partial file) can
// never carry a write outside it. It alone decides whether a place is inside.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class TProjectFolder {
 public:
  // Opens the folder at `path` (a full path), first making it and what is
  // missing above it when `create` is set. Links on the way to it, and the
  // folder itself being a link, are followed: where the project lives is the
  // person's choice. Only what lies below it is walked without links.
  TProjectFolder(std::string_view path, bool create);
  ~TProjectFolder();
  TProjectFolder(const TProjectFolder&) = delete;
  TProjectFolder& operator=(const TProjectFolder&) = delete;

  static std::shared_ptr<const TProjectFolder> Open(std::string_view path, bool create) {
    return std::make_shared<const TProjectFolder>(path, create);
  }

  bool IsOpen() const { return fd_ >= 0; }
  // The folder as given, without trailing separators.
  const std::string& Path() const { return path_; }

  // Whether `path` names a place strictly below the folder, read as text: it
  // starts with the folder's path and goes on with plain names only (no
  // empty, "." or ".." part).
  bool Contains(std::string_view path) const;

  // Every operation below takes full paths and fails, with errno set, when a
  // path does not lie below the folder (EXDEV), when a symbolic link stands on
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

  // The names of the parts of `path` below the folder; false when it does not lie below.
  bool PartsOf(std::string_view path, std::vector<std::string_view>& parts, bool allowSelf) const;
  // The folder made of parts[0, count), walked from the project folder
  // without following links (made on the way when `make`); the project
  // folder itself for count 0. Null with errno on failure.
  TFolderRef WalkTo(const std::vector<std::string_view>& parts, std::size_t count, bool make) const;
  TFolderRef WalkStepByStep(const std::vector<std::string_view>& parts, std::size_t count, bool make) const;
  // The folder of a file and the file's name in it; null with errno on failure.
  TFolderRef FolderOfFile(std::string_view path, std::string& name, bool make) const;

  std::string path_;
  int fd_ = -1;
  int openError_ = 0;
  TFolderRef self_;
  // The folders walked last, by their path below the project folder: a
  // mirror writes many files into few folders, and a folder once reached
  // without a link stays the one reached (moving it elsewhere needs the
  // right to write there, so it can lead nowhere its mover could not go).
  struct TCached {
    std::string Relative;
    TFolderRef Folder;
    uint64_t Used = 0;
  };
  mutable std::mutex cacheLock_;  // guards cache_ and uses_
  mutable std::vector<TCached> cache_;
  mutable uint64_t uses_ = 0;
};

}  // namespace platform
