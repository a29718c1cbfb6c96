// Which folders are a project's: the folder that holds its ".ZJX" file and
// its own folder beside it. The place is pinned when the project is opened
// or made; every command after that (a save, a run, Clear, Delete, Replace)
// opens the folders again, checks that they are still the ones pinned, and
// works through those descriptors alone, so a folder moved aside and a link
// put in its place lead nowhere. The place also refuses to be one that holds
// the person's other projects, and the project file is read and written
// through a link at its name only when the link is the person's own.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/FolderIdentity.h"
#include "platform/ProjectFolder.h"

namespace quarrion {

// A descriptor owned for the length of one command.
class TOwnedFd {
 public:
  TOwnedFd() = default;
  explicit TOwnedFd(int fd) : fd_(fd) {}
  ~TOwnedFd() { Reset(); }
  TOwnedFd(TOwnedFd&& other) noexcept : fd_(other.Release()) {}
  TOwnedFd& operator=(TOwnedFd&& other) noexcept;
  TOwnedFd(const TOwnedFd&) = delete;
  TOwnedFd& operator=(const TOwnedFd&) = delete;

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Where a project file really is for one command: the file's own name, or
// the name a link of the person's leads to, in the folder open at `Folder`.
struct TProjectFileTarget {
  TOwnedFd Folder;
  std::string Name;
  bool Exists = false;
  mode_t Type = 0;  // S_IFREG, S_IFDIR, ... when it exists
  bool ThroughLink = false;
  // Not followed: a link of another user's is in the way (ResolveFile).
  bool Refused = false;
};

// What a question asks about, taken as it is asked: what stands at the
// project folder's name (or that nothing did) and at the project file's
// name, a link there as a link, with the file a link of the person's leads
// to. The folder asked about is held open, so that where it went can be
// told. See TProjectPlace::Ask and ChangedSince.
struct TAskedPlace {
  struct TEntry {
    bool There = false;
    platform::TFolderIdentity Identity;
    mode_t Type = 0;  // S_IFDIR, S_IFREG, S_IFLNK, ...
  };
  TEntry Folder;
  TOwnedFd Held;  // the folder asked about, when a folder stood there
  TEntry File;    // at the file's name, itself
  TEntry Target;  // what the person's link at the file's name led to
};

class TProjectPlace {
 public:
  // Pins the place of the project `name` whose folder lies in `rootPath` (a
  // full path) and whose file is `projectFile` (a full path; "" for a project
  // kept without a file). Links on the way to both folders are followed, as
  // the person named them; from now on each folder must stay the one found
  // here. Null, with `error` for a person, when a folder cannot be opened.
  static std::shared_ptr<TProjectPlace> Pin(std::string_view rootPath, std::string_view name,
                                            std::string_view projectFile, std::string& error);
  // The place of the project file `projectFile` as an open takes it: the
  // folder it sits in holds the project's own folder, named as the file less
  // its ".ZJX" ending.
  static std::shared_ptr<TProjectPlace> PinFile(const std::string& projectFile, std::string& error);

  // Whether this is the place of the project `name` in `rootPath` with the
  // file `projectFile`, as the caller names them now.
  bool Names(std::string_view rootPath, std::string_view name, std::string_view projectFile) const;

  const std::string& RootPath() const { return root_.Path; }  // with one trailing "/"
  const std::string& Name() const { return name_; }
  const std::string& File() const { return file_; }  // "" for none
  std::string ProjectFolder() const;                 // RootPath() + Name() + "/"

  // The folder that holds the project file, opened anew and checked to be the
  // one pinned; -1 with `error` (the path, and where it leads now) when it is
  // not. The root folder the same; for most projects it is the same folder.
  TOwnedFd OpenFileFolder(std::string& error) const;
  TOwnedFd OpenRootFolder(std::string& error) const;

  // The project folder, reached through the checked root folder and made when
  // missing with `create`. A folder at its name that is not the one pinned is
  // refused, and so is one that stands where none stood when the place was
  // pinned or its folder removed: only a folder made here becomes the
  // project's. Never null: a folder that is not open says why
  // (OpenFailureText), and its calls all fail.
  std::shared_ptr<const platform::TProjectFolder> OpenProjectFolder(bool create) const;
  // The project folder was removed: no folder stands at its name, and only
  // one made by OpenProjectFolder becomes its new folder.
  void ForgetProjectFolder() const;

  // The project file in the checked folder open at `folder`. A link at its
  // name, and any link that one leads through, is followed only when it
  // belongs to the person running the program (or to the system); another's
  // is refused with a text that names the link, its owner and where it
  // leads. False, with `error`, on a refusal or when the way cannot be read.
  bool ResolveFile(int folder, TProjectFileTarget& target, std::string& error) const;
  // Whether the project file can be reached so, through its checked folder;
  // else `error` says why. Asked before anything of a command is written.
  bool CheckFile(std::string& error) const;

  // Takes what a question about to be asked is about (TAskedPlace), through
  // the checked folders. False, with `error` for a person, when they are not
  // the ones pinned.
  bool Ask(TAskedPlace& asked, std::string& error) const;
  // "" while the folder and the file at their names are the ones asked
  // about, absence included; else what changed, for a person: the folder
  // moved aside (and where it is now, when that can be told), one put where
  // none stood, another in its place, the file moved, replaced or a link put
  // at its name. With `fileOnly` the folder is not looked at (it was removed
  // since, as asked). `when` says when it changed, as the text tells it.
  std::string ChangedSince(const TAskedPlace& asked, bool fileOnly = false,
                           std::string_view when = "while the question was open") const;

  // Why this project's folder must not be run in, cleared or deleted, as it
  // holds or may hold the person's other projects ("" when it does not): it is
  // `newProjects` (the folder where new projects go) or a folder above it,
  // or it holds a project file at its top. The text names the folder and
  // tells the person to give the project file a folder of its own.
  std::string SharedFolderError(std::string_view newProjects) const;

 private:
  struct TPinned {
    std::string Path;  // with one trailing "/"
    platform::TFolderIdentity Identity;
  };
  static bool PinFolder(TPinned& pinned, std::string_view path, std::string& error);
  TOwnedFd OpenPinned(const TPinned& pinned, std::string_view role, std::string& error) const;

  TPinned root_;
  TPinned fileFolder_;  // the same as root_ when the file lies in the root
  std::string name_;
  std::string file_;
  std::string fileName_;  // the file's own name
  // The project folder's identity; none when no folder stood at its name.
  mutable std::mutex projectLock_;  // guards the one below
  mutable std::optional<platform::TFolderIdentity> projectFolder_;
};

// SharedFolderError for a project still to be made in `rootPath`, which may
// not exist yet.
std::string SharedFolderOfNewProject(std::string_view rootPath, std::string_view name,
                                     std::string_view projectFile, std::string_view newProjects);
// The folder where new projects go when the options name none.
std::string NewProjectsFolder(std::string_view defaultDir);

}  // namespace quarrion
