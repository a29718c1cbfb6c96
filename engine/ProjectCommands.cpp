#include "engine/ProjectCommands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>
#include <system_error>

#include "engine/JX_project.h"
#include "engine/MirrorLayout.h"
#include "engine/RunGate.h"
#include "foundation/JX_const.h"
#include "foundation/JX_utilities.h"
#include "platform/FileSystem.h"
#include "platform/FolderLock.h"
#include "platform/ProjectFolder.h"

namespace quarrion {

namespace {

std::string Format(std::string_view pattern, std::string_view value) {
  std::string text(pattern);
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

std::string ProjectCaption(const TJXprojectOption& project) {
  return std::string(kProgramName) + " - " + project.ProjectName;
}

// Holds the hourglass while a command works, whichever way it leaves.
class TBusy {
 public:
  explicit TBusy(IProjectWindow& window) : window_(window) { window_.SetBusy(true); }
  ~TBusy() { window_.SetBusy(false); }
  TBusy(const TBusy&) = delete;
  TBusy& operator=(const TBusy&) = delete;

 private:
  IProjectWindow& window_;
};

// Tells the views about a project that was read in one piece.
void ShowLoadedProject(TCrawlController& c) {
  c.ReindexItems();
  c.View().ContentReset(c.ContentTree.Root());
  for (std::size_t i = 0; i < c.DownloadList.Count(); ++i) c.View().ItemAdded(c.DownloadList.IdAt(i));
  for (const auto& [level, node] : c.ContentTree.DisplayOrder()) c.View().ContentNodeAdded(node);
  for (const auto& [level, node] : c.ContentTree.DisplayOrder()) {
    if (c.ContentTree.Find(node)->Expanded) c.View().ContentNodeExpanded(node);
  }
  const TContentNode* root = c.ContentTree.Find(c.ContentTree.Root());
  if (root != nullptr && root->Expanded) c.View().ContentNodeExpanded(root->Id);
}

// Runs a save; a failure is shown, with `after` below it when given, and
// the old file is still there to show.
bool SaveOrReport(TCrawlController& c, const std::function<void()>& save, const std::string& after = {}) {
  c.AwaitCheckpoint();
  try {
    save();
    return true;
  } catch (const EStreamError& failure) {
    c.View().ShowMessage(after.empty() ? std::string(failure.what()) : failure.what() + ("\n" + after),
                         std::string(kProgramName), TMessageKind::Error);
    return false;
  }
}

// Saves the open project through its place, as the save `save` does.
bool SaveInPlace(TCrawlController& c, const std::function<void(const TProjectPlace&)>& save,
                 const std::string& after = {}) {
  return SaveOrReport(
      c, [&] { save(*c.PlaceToSave()); }, after);
}

// A name from a file as the person can read it: control characters shown as "?".
std::string Shown(std::string_view name) {
  std::string shown(name);
  for (char& ch : shown) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f) ch = '?';
  }
  return shown;
}

// A file opened under another name than its project was saved with: the
// project goes by the file's name, so its copy is looked for in that
// folder, and the copy made before may lie in the stored name's.
std::string RenamedProjectText(const std::string& fileName, const std::string& storedName,
                               const std::string& folder) {
  const std::string name = Shown(ProjectNameOfFile(fileName));
  const std::string stored = Shown(storedName);
  return "The project file \"" + Shown(fileName) + "\" holds a project saved as \"" + stored +
         "\".\nA project is named by its file: this one is \"" + name + "\", and its copy is kept in\n" +
         Shown(folder) + "\nTo go on with the copy made as \"" + stored + "\", rename its folder to \"" +
         name + "\", or rename this file to \"" + stored + std::string(kProjectFileExt) + "\".";
}

// Loads a project a command picked; a file that cannot be read is shown.
void LoadOrReport(TProjectSession& s, const std::string& fileName) {
  try {
    LoadProject(s, fileName);
  } catch (const EFOpenError& failure) {
    s.Controller.View().ShowMessage(failure.what(), std::string(kOpenProjectCaption), TMessageKind::Error);
  }
}

// Deletes a project's folder and, `withFile`, its file; a refusal (a run
// works in the folder, the folder is a link, it is no longer the folder the
// project was opened with, it holds other projects) is shown in the status
// bar and a message, and the result says so. What could not be removed is
// told once the command is done (TellLeftovers).
TDeleteResult DeleteOrReport(TCrawlController& c, const TProjectPlace& place, bool withFile,
                             const std::function<bool()>& beforeRemoval = {},
                             const TAskedPlace* asked = nullptr) {
  TDeleteResult result;
  if (c.HoldsRunLock() && place.ProjectFolder() == c.ProjectOptions.ProjectFolder) {
    // This window holds the folder itself: said so, not as another program's run.
    result.Refused = true;
    result.Refusal = Format(kOwnRunInUseText, place.ProjectFolder());
  } else {
    // The folder is let go of first: what it held open would keep the disk busy.
    c.ReleaseProjectFolder();
    result = DeleteProjectFiles(place, withFile, NewProjectsFolder(c.ProgramOptions.DefaultDir), beforeRemoval,
                                asked);
  }
  if (!result.Refusal.empty()) {
    c.View().StatusTextChanged(result.Refusal);
    c.View().ShowMessage(result.Refusal, std::string(kProgramName), TMessageKind::Error);
  }
  return result;
}

// The place of the open project for a Clear or a Delete, when one may work
// there; else null, and why was shown in the status bar and a message. A
// folder at the project folder's name that is not the project's (another
// took its name, or one was put where none stood) is refused before any
// question.
std::shared_ptr<TProjectPlace> PlaceForRemoval(TCrawlController& c, std::string& why) {
  std::shared_ptr<TProjectPlace> place = c.ProjectPlace(why);
  if (place != nullptr && !place->OpenRootFolder(why)) place.reset();
  if (place != nullptr && !(why = c.SharedFolderError()).empty()) place.reset();
  if (place != nullptr) {
    const std::shared_ptr<const platform::TProjectFolder> files = place->OpenProjectFolder(false);
    if (files->OpenError() == EXDEV) {
      why = files->OpenFailureText();
      place.reset();
    }
  }
  if (place == nullptr) {
    c.View().StatusTextChanged(why);
    c.View().ShowMessage(why, std::string(kProgramName), TMessageKind::Error);
  }
  return place;
}

// Tells the person what a removal could not remove, in the status bar and a
// message, and that the folder was removed without its lock.
void TellLeftovers(TCrawlController& c, const TDeleteResult& result, const std::string& folder,
                   const std::string& file) {
  if (!result.Left.Complete()) {
    std::string status = LeftoversStatusText(result, folder);
    std::string text = LeftoversText(result, folder, file);
    if (!result.Notice.empty()) {
      status += " " + result.Notice;
      text += "\n" + result.Notice;
    }
    c.View().StatusTextChanged(status);
    c.View().ShowMessage(text, std::string(kProgramName), TMessageKind::Warning);
  } else if (!result.Notice.empty()) {
    c.View().StatusTextChanged(result.Notice);
  }
}

bool IsAbsoluteRoot(std::string_view rootPath) {
  return !rootPath.empty() && rootPath.front() == '/';
}

// `folder`, or the nearest folder above it that exists (a default folder
// is only made with the first project in it); "" when none does.
std::string ExistingFolderOrAbove(const std::string& folder) {
  if (!IsAbsoluteRoot(folder)) return {};
  std::filesystem::path at(folder);
  for (;;) {
    if (platform::DirectoryExists(at.string())) return at.string();
    if (!at.has_relative_path()) return {};
    at = at.parent_path();
  }
}

// Where a file dialog opens without a folder of its own: the folder of the
// open project, else of the one used last, else the folder project files are
// kept in.
std::string LastProjectFolder(const TProjectSession& s) {
  const std::string& current = s.Controller.ProjectOptions.ProjectFile;
  for (const std::string& file : {current, s.Recent.Count() > 0 ? s.Recent.Files().front() : std::string()}) {
    const std::string folder(FolderOf(file));
    if (IsAbsoluteRoot(folder) && platform::DirectoryExists(folder)) return folder;
  }
  return ExistingFolderOrAbove(s.ProjectPath);
}

bool AskProjectFileName(TProjectSession& s, TJXprojectOption& project) {
  TFileDialog dialog;
  dialog.Title = kSaveProjectTitle;
  dialog.Folder =
      IsAbsoluteRoot(project.RootPath) ? ExistingFolderOrAbove(project.RootPath) : LastProjectFolder(s);
  dialog.DefaultExt = kProjectFileExt;
  dialog.Filter = kSaveProjectFilter;
  std::string chosen;
  if (!s.Window.AskSaveFileName(dialog, chosen)) return false;
  std::string name(FileNameOf(chosen));
  const size_t ext = name.find(kProjectFileExt);
  if (ext != std::string::npos) name.erase(ext, kProjectFileExt.size());
  project.ProjectName = name;
  project.RootPath = NormalizeRootPath(FolderOf(chosen));
  project.ProjectFolder = ProjectFolderOf(project);
  return true;
}

}  // namespace

std::string NewProjectPlaceError(std::string_view rootPath, std::string_view name) {
  const std::size_t nameBytes = name.size() + kProjectFileExt.size();
  if (nameBytes > NAME_MAX) {
    return "The project name is too long: it can have at most " +
           std::to_string(NAME_MAX - kProjectFileExt.size()) + " bytes, and this one has " +
           std::to_string(name.size()) + ".";
  }
  const std::string root = NormalizeRootPath(rootPath);
  for (std::size_t start = 0; start < root.size();) {
    std::size_t end = root.find('/', start);
    if (end == std::string::npos) end = root.size();
    if (end - start > NAME_MAX) {
      return "A folder name in the save folder is longer than the file system allows (" +
             std::to_string(NAME_MAX) + " bytes).";
    }
    start = end + 1;
  }
  // The folder's path ends in a separator, the file's in ".ZJX": the longer
  // of the two, with its ending zero, must fit.
  const std::size_t pathBytes = root.size() + name.size() + std::max<std::size_t>(1, kProjectFileExt.size());
  if (pathBytes >= PATH_MAX) {
    return "The save folder and the project name make too long a path: the project file's path would "
           "have " +
           std::to_string(pathBytes) + " bytes, and the file system allows " + std::to_string(PATH_MAX - 1) +
           ".";
  }
  return {};
}

std::string NewProjectNameError(std::string_view rootPath, std::string_view name) {
  const std::string error = ProjectNameError(name);
  return error.empty() ? NewProjectPlaceError(rootPath, name) : error;
}

TDeleteResult DeleteProjectFiles(const TProjectPlace& place, bool withFile, std::string_view newProjects,
                                 const std::function<bool()>& beforeRemoval, const TAskedPlace* asked) {
  TDeleteResult result;
  // A name or root that does not pin the folder below the root path would
  // make the tree removal reach the root itself or a folder above it.
  if (!IsValidProjectName(place.Name()) || !IsAbsoluteRoot(place.RootPath())) {
    result.Refused = true;
    return result;
  }
  const std::string folder = place.ProjectFolder();
  std::string self = folder;
  self.pop_back();
  // The folders are the ones the project was opened with, and hold none of
  // the person's other projects; else nothing is removed.
  std::string why;
  if (!place.OpenRootFolder(why) || !(why = place.SharedFolderError(newProjects)).empty()) {
    result.Refused = true;
    result.Refusal = why;
    return result;
  }
  // Everything goes through the folder opened as a run opens it: a project
  // folder that is a link is refused, the copy at its target someone else's.
  std::shared_ptr<const platform::TProjectFolder> files = place.OpenProjectFolder(false);
  if (!files->IsOpen()) {
    if (files->OpenError() == ELOOP || files->OpenError() == EXDEV) {
      result.Refused = true;
      result.Refusal = files->OpenFailureText();
      return result;
    }
    if (files->OpenError() == ENOENT) files.reset();  // no copy was made yet
  }
  // A run writes into the folder while it holds the folder's lock; the
  // deletion takes that lock the same way and keeps it until the folder is gone.
  std::unique_ptr<platform::TFolderLock> lock;
  if (files != nullptr && files->IsOpen()) {
    platform::TFolderLock::TResult taken;
    std::string detail;
    lock = platform::TFolderLock::TryAcquire(files, taken, detail);
    if (taken == platform::TFolderLock::TResult::Unsupported) {
      // A folder on a file system without locks could never be removed
      // otherwise; the person is told that nothing kept a run out.
      result.Notice = detail;
    } else if (lock == nullptr) {
      result.Refused = true;
      result.Refusal =
          taken == platform::TFolderLock::TResult::Busy ? FolderInUseText(detail, folder) : detail;
      return result;
    }
  }
  if (beforeRemoval && !beforeRemoval()) {
    result.Refused = true;
    return result;
  }
  if (beforeRemoval && !withFile) result.WrittenFile = place.File();
  if (files != nullptr && !files->IsOpen()) {
    // Something that cannot be opened as a folder stands at its name.
    result.Left.Add(self, files->OpenError() == ENOTDIR
                              ? "it is not a folder"
                              : platform::TProjectFolder::ReasonOf(files->OpenError()));
  } else if (files != nullptr) {
    // The lock file goes last, as the lock is let go: removed any earlier, a run
    // starting meanwhile would make a new one and write while this still deletes.
    result.Left = files->RemoveContents(lock != nullptr ? platform::kFolderLockName : "");
    lock.reset();
    if (result.Left.Complete()) files->RemoveSelf(result.Left);
    if (result.Left.Complete()) place.ForgetProjectFolder();
  }
  if (withFile && !place.File().empty()) {
    // The file goes through its own checked folder, a link at its name as a link.
    const TOwnedFd dir = place.OpenFileFolder(why);
    const std::string name(FileNameOf(place.File()));
    struct stat st {};
    if (!dir) {
      result.Left.Add(place.File(), why);
    } else if (fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone already.
    } else if (!result.Left.Complete()) {
      result.FileKept = true;
    } else if (const std::string changed =
                   asked != nullptr ? place.ChangedSince(*asked, true, "while its folder was being removed")
                                    : std::string();
               !changed.empty()) {
      // The removal took its time: what stands at the name now is not what
      // the person agreed to lose.
      result.FileKept = true;
      result.Left.Add(place.File(), changed + " It is not the file the question asked about.");
    } else if (unlinkat(dir.Get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      result.Left.Add(place.File(), platform::TProjectFolder::ReasonOf(errno));
    }
  }
  return result;
}

TDeleteResult DeleteProjectFiles(const TJXprojectOption& project, const std::string& projectFile,
                                 const std::function<bool()>& beforeRemoval) {
  std::string why;
  const std::shared_ptr<TProjectPlace> place =
      TProjectPlace::Pin(NormalizeRootPath(project.RootPath), project.ProjectName, projectFile, why);
  if (place == nullptr) {
    TDeleteResult refused;
    refused.Refused = true;
    return refused;
  }
  return DeleteProjectFiles(*place, !projectFile.empty(), {}, beforeRemoval);
}

std::string ShownPath(std::string_view path) {
  if (path.size() <= kShownPathBytes) return Shown(path);
  constexpr std::string_view kBetween = "...";
  // Cut between characters, never inside one: a name cut in its middle would
  // no longer read as UTF-8 at all.
  const auto inside = [&](std::size_t at) {
    return at < path.size() && (static_cast<unsigned char>(path[at]) & 0xC0) == 0x80;
  };
  std::size_t head = kShownPathBytes / 3;
  while (head > 0 && inside(head)) --head;
  std::size_t tail = path.size() - (kShownPathBytes - kShownPathBytes / 3 - kBetween.size());
  while (inside(tail)) ++tail;
  return Shown(path.substr(0, head)) + std::string(kBetween) + Shown(path.substr(tail));
}

std::string LeftoversStatusText(const TDeleteResult& result, std::string_view folder) {
  const platform::TRemovalReport& left = result.Left;
  const std::size_t count = left.Count;
  const std::string entries = std::to_string(count) + (count == 1 ? " entry" : " entries");
  if (!left.Moved) {
    if (count == 0) return {};
    return entries + " of the project folder " + ShownPath(folder) + " could not be removed.";
  }
  std::string text = "The project folder " + ShownPath(folder) + " was moved " +
                     (left.MovedTo.empty() ? std::string("elsewhere") : "to " + ShownPath(left.MovedTo)) +
                     " while it was being emptied; what it still held stays " +
                     (left.MovedTo.empty() ? "where it went." : "there.");
  if (count > 0) text += " " + entries + " besides could not be removed.";
  return text;
}

std::string LeftoversText(const TDeleteResult& result, std::string_view folder,
                          std::string_view projectFile) {
  const platform::TRemovalReport& left = result.Left;
  if (left.Complete()) return {};
  std::string text = LeftoversStatusText(result, folder);
  for (const platform::TRemovalReport::TEntry& entry : left.Named)
    text += "\n" + ShownPath(entry.Path) + ": " + entry.Reason;
  if (left.Count > left.Named.size())
    text += "\n... and " + std::to_string(left.Count - left.Named.size()) + " more.";
  if (result.FileKept) {
    text += "\nThe project file " + ShownPath(projectFile) +
            (left.Moved ? " is kept, as its folder was not removed."
                        : " is kept, so that the project can be deleted again.");
  } else if (left.Moved && !result.WrittenFile.empty()) {
    // A Clear: the project goes on with its settings alone, and the copy
    // kept aside is no longer its.
    text += "\nThe project file " + ShownPath(result.WrittenFile) +
            " now holds the project's settings alone; what stays " +
            (left.MovedTo.empty() ? std::string("where the folder went") : "in " + ShownPath(left.MovedTo)) +
            " is no longer part of the project.";
  }
  return text;
}

int LoadProject(TProjectSession& s, const std::string& fileName) {
  TCrawlController& c = s.Controller;
  // The open project's items stay while a run uses them.
  const TCommandCheck check(c, "Another project cannot be opened");
  if (!check.NoRun()) return 1;
  // Opened before anything changes: a file that cannot be opened leaves the
  // open project as it is. The folder it lies in is pinned here: every later
  // command works in that folder or in none.
  std::string why;
  const std::shared_ptr<TProjectPlace> place = TProjectPlace::PinFile(fileName, why);
  if (place == nullptr) throw EFOpenError("Cannot open file " + fileName);
  std::unique_ptr<TStream> stream;
  try {
    stream = OpenProjectFile(*place);
  } catch (const ENotAProjectFile&) {
    c.View().ShowMessage(std::string(kErrorOpeningProject), std::string(kOpenProjectCaption),
                         TMessageKind::Error);
    return 1;
  }

  const std::string previous = c.ProjectOptions.ProjectFile;
  s.Recent.Add(previous);
  s.Window.SetCaption(std::string(kProgramName));
  c.ReleaseProjectFolder();
  c.ResetCounters();
  s.ProjectActive = false;
  TBusy busy(s.Window);

  // The tree the file holds replaces the empty one: ShowLoadedProject ends the reset.
  c.View().ContentAboutToBeReset();
  const TProjectReadResult read =
      ReadProjectStream(*stream, DefaultProjectOption, c.ProjectOptions, c.DownloadList, c.ContentTree,
                        ProjectFilePlaceOf(fileName));
  if (read.Kind == TProjectRead::Damaged || read.Kind == TProjectRead::NotProject) {
    // Nothing of the file is taken, and the file is not taken as the
    // project's file either: no later save may write over it.
    c.ProjectOptions = DefaultProjectOption;
    c.ProjectOptions.ProjectFile.clear();
    c.SetProjectPlace(nullptr);
    c.View().ContentReset(c.ContentTree.Root());
    if (read.Kind == TProjectRead::Damaged) {
      // Where the reader named what it refused (an item saved outside the
      // project folder), the person is told which one, below the usual text.
      std::string text(kErrorOpeningProject);
      if (read.Error.size() > kBadProjectFile.size() && read.Error.starts_with(kBadProjectFile))
        text += "\n" + read.Error.substr(kBadProjectFile.size() + 1);
      c.View().ShowMessage(text, std::string(kOpenProjectCaption), TMessageKind::Error);
    }
    s.Window.ShowDownloadList();
    return 1;
  }

  c.ProjectOptions.ProjectFile = place->File();
  c.SetProjectPlace(place);
  // Only once the file is known to be a project's: what a killed save of it left goes.
  RemoveSaveLeftovers(*place);
  ShowLoadedProject(c);
  c.SetProjectState(read.State);
  s.Window.ShowDownloadList();
  if (c.ProjectState != 9) {
    c.ShowCounters();
    s.Window.ApplyProjectAuth();
    s.Window.SetCaption(ProjectCaption(c.ProjectOptions));
    s.Recent.Add(previous, place->File());
    c.LoadUrlFilters();
    s.ProjectActive = true;
  }
  // Only a stored name that could have named a folder can have left a copy
  // the person would look for.
  const std::string& name = c.ProjectOptions.ProjectName;
  if (read.StoredName != name && IsValidProjectName(read.StoredName) && read.StoredName.size() <= NAME_MAX) {
    c.View().ShowMessage(RenamedProjectText(std::string(FileNameOf(fileName)), read.StoredName,
                                            c.ProjectOptions.ProjectFolder),
                         std::string(kOpenProjectCaption), TMessageKind::Warning);
  }
  // A file put where it names a folder of the person's other projects (a
  // received "Quarrion.ZJX" saved beside them) opens, but nothing runs,
  // clears or deletes there; the person hears it now, not at the Delete.
  const std::string shared = place->SharedFolderError(NewProjectsFolder(c.ProgramOptions.DefaultDir));
  if (!shared.empty()) {
    c.View().StatusTextChanged(shared);
    c.View().ShowMessage(shared, std::string(kOpenProjectCaption), TMessageKind::Warning);
  }
  return read.Kind == TProjectRead::Complete ? 0 : 1;
}

// The project folder, the root path and the start address's folder made as
// the settings now name them, and the local start page that follows.
void MakeProjectFolders(TCrawlController& c) {
  TJXprojectOption& p = c.ProjectOptions;
  const std::string addressFolder = c.FtpUrlWithUser(p.Url);
  // Made only in the project's own place, and below the project folder
  // nothing through a link; a place that cannot be had is said by the save
  // that follows.
  std::string why;
  if (const std::shared_ptr<TProjectPlace> place = c.ProjectPlace(why, true);
      place != nullptr && c.SharedFolderError().empty()) {
    place->OpenProjectFolder(true)->MakeFolders(p.ProjectFolder + addressFolder);
  }
  p.LocalUrl = AddTrailingBackslash(addressFolder) + c.UrlToProjectFolder(p.Url);
}

bool CreateProject(TProjectSession& s, const TJXprojectOption& options) {
  TCrawlController& c = s.Controller;
  TCommandCheck check(c, "A new project cannot be made");
  if (!check.NoRun()) return false;
  TJXprojectOption copy = options;
  copy.RootPath = NormalizeRootPath(copy.RootPath);
  TDeleteResult replaced;
  std::string replacedFile;
  std::shared_ptr<TProjectPlace> place;
  for (;;) {
    // Found out here, not once the open project has made way for this one:
    // a name typed in the save dialog keeps the dialogs' rule too, or the
    // project would run and then not open again.
    const std::string nameError = NewProjectNameError(copy.RootPath, copy.ProjectName);
    if (!nameError.empty()) {
      c.View().ShowMessage(nameError, std::string(kProgramName), TMessageKind::Warning);
      if (!AskProjectFileName(s, copy)) return false;
      continue;
    }
    // A root that is not a full path cannot hold a project: the person picks
    // the place instead.
    if (!IsAbsoluteRoot(copy.RootPath)) {
      if (!AskProjectFileName(s, copy)) return false;
      continue;
    }
    copy.ProjectFolder = ProjectFolderOf(copy);
    const std::string file = ProjectFileNameOf(copy);
    // A folder that may hold the person's other projects is no new project's,
    // whatever stands at its name: a Replace would remove them all.
    const std::string shared = SharedFolderOfNewProject(copy.RootPath, copy.ProjectName, file,
                                                        NewProjectsFolder(c.ProgramOptions.DefaultDir));
    if (!shared.empty()) {
      c.View().ShowMessage(shared, std::string(kProgramName), TMessageKind::Warning);
      if (!AskProjectFileName(s, copy)) return false;
      continue;
    }
    const bool fileThere = platform::GetEntryKind(file).has_value();
    const bool folderThere = platform::DirectoryExists(copy.ProjectFolder);
    // The place asked about is pinned before the question: the Yes replaces
    // the folders the person was asked about, or none, whatever is put at
    // their names while the question waits.
    std::shared_ptr<TProjectPlace> asked;
    if (fileThere || folderThere) {
      std::string why;
      asked = TProjectPlace::Pin(copy.RootPath, copy.ProjectName, file, why);
      // Another user's link at the name is nothing to replace nor to save through.
      if (asked == nullptr || (fileThere && !asked->CheckFile(why))) {
        c.View().ShowMessage(why, std::string(kProgramName), TMessageKind::Warning);
        if (!AskProjectFileName(s, copy)) return false;
        continue;
      }
    }
    std::string text;
    if (platform::FileExists(file)) {
      text = Format(kProjectExistsText, file);
    } else if (folderThere) {
      text = Format(kProjectFolderExistsText, copy.ProjectFolder);
    } else {
      break;
    }
    // What stands at both names now, absence included, is what the Yes replaces.
    if (!check.AskAbout(asked)) return false;
    const TAnswer answer = s.Window.Confirm(text + "\n\n" + std::string(kReplaceQuestion),
                                            std::string(kProgramName), true, TMessageKind::Warning);
    if (answer == TAnswer::Cancel) return false;
    if (answer == TAnswer::Yes) {
      if (!check.AnswerStands("nothing was replaced")) return false;
      // The project is made in the place it replaces, as pinned; its
      // folders are checked again by the removal and by the save.
      place = asked;
      // A run in another window works there: its project is not replaced.
      // The old file stays until the new project's save takes its name, so
      // the program dying meanwhile leaves a project file all the same.
      replaced = DeleteOrReport(c, *place, false);
      if (replaced.Refused && !replaced.Refusal.empty()) return false;
      // The removal took its time: the new project's file takes the name
      // only from the file the person agreed to replace.
      if (!check.FileStands("The old project's folder was removed as asked, but the new project was not made, "
                            "so that nothing is written to what stands at that name now."))
        return false;
      replacedFile = file;
      break;
    }
    if (!AskProjectFileName(s, copy)) return false;
  }
  // The open project makes way only for a project no run uses.
  if (!check.NoRun()) return false;

  const std::string previous = c.ProjectOptions.ProjectFile;
  c.ReleaseProjectFolder();
  c.ProjectOptions = copy;
  c.ProjectOptions.Created = c.Now();
  s.Recent.Add(previous);
  c.ResetCounters();
  c.ProjectOptions.ProjectFile = ProjectFileNameOf(copy);
  // A project made where nothing was is pinned as its folders are made.
  c.SetProjectPlace(place);
  c.SetProjectState(kStateReady);
  s.Window.SetCaption(ProjectCaption(c.ProjectOptions));

  TJXprojectOption& p = c.ProjectOptions;
  MakeProjectFolders(c);
  if (!SaveInPlace(c, [&](const TProjectPlace& at) { SaveProjectOptions(at, p); })) {
    // A project that cannot be written is not made: the person sees why.
    c.ResetCounters();
    c.ProjectOptions.ProjectFile.clear();
    c.SetProjectPlace(nullptr);
    s.Window.SetCaption(std::string(kProgramName));
    return false;
  }
  c.ResetProjectTree(p.ProjectName);
  s.Window.ApplyProjectAuth();
  c.LoadUrlFilters();
  TellLeftovers(c, replaced, ProjectFolderOf(p), replacedFile);
  return true;
}

void OpenProject(TProjectSession& s) {
  const TCommandCheck check(s.Controller, "Another project cannot be opened");
  if (!check.NoRun()) return;
  TFileDialog dialog;
  dialog.Title = kOpenProjectTitle;
  dialog.Folder = LastProjectFolder(s);
  dialog.Filter = kOpenProjectFilter;
  dialog.MustExist = true;
  std::string fileName;
  if (s.Window.AskOpenFileName(dialog, fileName)) LoadOrReport(s, fileName);
}

void ReopenRecent(TProjectSession& s, std::size_t index) {
  if (index >= s.Recent.Count()) return;
  const TCommandCheck check(s.Controller, "Another project cannot be opened");
  if (!check.NoRun()) return;
  const std::string fileName = s.Recent.Files()[index];
  if (platform::FileExists(fileName)) {
    LoadOrReport(s, fileName);
  } else {
    s.Controller.View().ShowMessage(Format(kCannotFindProject, fileName), std::string(kProgramName),
                                    TMessageKind::Error);
  }
}

bool SaveProject(TProjectSession& s) {
  TCrawlController& c = s.Controller;
  if (c.ProjectOptions.ProjectFile.empty()) return false;
  // One write holds the settings and the data; the old file stays until it is complete.
  return SaveInPlace(c, [&](const TProjectPlace& place) {
    SaveProjectData(place, c.ProjectOptions, c.DownloadList, c.ContentTree);
  });
}

void CloseProject(TProjectSession& s) {
  TCrawlController& c = s.Controller;
  const TCommandCheck check(c, "The project cannot be closed");
  if (!check.NoRun()) return;
  s.Recent.Add(c.ProjectOptions.ProjectFile);
  c.ReleaseProjectFolder();
  c.ResetCounters();
  // No project is open: nothing may be saved to its file any more.
  c.ProjectOptions.ProjectFile.clear();
  c.SetProjectPlace(nullptr);
  s.Window.ShowDownloadInfo();
  s.Window.SetCaption(std::string(kProgramName));
  s.ProjectActive = false;
}

void DeleteProject(TProjectSession& s) {
  TCrawlController& c = s.Controller;
  TCommandCheck check(c, "The project cannot be deleted");
  if (!check.NoRun()) return;
  // Asked of the person only where it could be done.
  std::string why;
  const std::shared_ptr<TProjectPlace> place = PlaceForRemoval(c, why);
  if (place == nullptr) return;
  // The person sees which folder goes.
  const std::string folder = ProjectFolderOf(c.ProjectOptions);
  const std::string folderLine = "\n" + ShownPath(folder);
  // Both answers act on the folder and the file as they stand now, or on nothing.
  if (!check.AskAbout(place)) return;
  if (s.Window.Confirm(Format(kDeleteProjectText, c.ProjectOptions.ProjectName) + folderLine,
                       std::string(kProgramName), false, TMessageKind::Warning) != TAnswer::Yes) {
    return;
  }
  // Each answer was given on the project as it was asked about; even the
  // second question's No closes the project, which a run behind it may use.
  constexpr std::string_view kNotDeleted = "nothing was deleted and the project stays open";
  if (!check.AnswerStands(kNotDeleted)) return;
  const std::string file = c.ProjectOptions.ProjectFile;
  TDeleteResult deleted;
  const bool removeAll =
      c.ProjectState == kStateReady ||
      s.Window.Confirm(std::string(kRemoveAllFilesText) + folderLine, std::string(kProgramName), false,
                       TMessageKind::Warning) == TAnswer::Yes;
  if (!check.AnswerStands(kNotDeleted)) return;
  if (removeAll) {
    TBusy busy(s.Window);
    deleted = DeleteOrReport(c, *place, true, {}, check.Asked());
    // Refused: the project stays open as it was.
    if (deleted.Refused && !deleted.Refusal.empty()) return;
  }
  c.ReleaseProjectFolder();
  c.ResetCounters();
  c.ProjectOptions.ProjectFile.clear();
  c.SetProjectPlace(nullptr);
  s.Window.ShowDownloadInfo();
  s.Window.SetCaption(std::string(kProgramName));
  s.ProjectActive = false;
  TellLeftovers(c, deleted, folder, file);
}

void ClearProjectContent(TProjectSession& s) {
  TCrawlController& c = s.Controller;
  TCommandCheck check(c, "The project's contents cannot be cleared");
  if (!check.NoRun()) return;
  std::string why;
  const std::shared_ptr<TProjectPlace> place = PlaceForRemoval(c, why);
  if (place == nullptr) return;
  const std::string folder = ProjectFolderOf(c.ProjectOptions);
  const std::string text =
      std::string(kClearContentText) + "\n" + std::string(kClearContentQuestion) + "\n" + ShownPath(folder);
  if (!check.AskAbout(place)) return;
  if (s.Window.Confirm(text, std::string(kProgramName), false, TMessageKind::Warning) != TAnswer::Yes) return;
  // The copy a run made behind the question is not what the person agreed to
  // lose, nor is a folder or file put at their names meanwhile.
  constexpr std::string_view kNotCleared = "nothing was removed";
  if (!check.AnswerStands(kNotCleared)) return;
  TBusy busy(s.Window);
  // The project file becomes the settings alone before anything goes, by the
  // save every save is: should the program die during the removal, the
  // project still opens, its address, rules and login kept. A file that
  // cannot be written stops the Clear; the failure was shown, and that
  // nothing was removed.
  const std::string file = c.ProjectOptions.ProjectFile;
  TJXprojectOption cleared = c.ProjectOptions;
  cleared.Status = kStateReady;
  const TDeleteResult result = DeleteOrReport(c, *place, false, [&] {
    // Looked at again with the folder held: the write goes to the file asked about or nowhere.
    if (!check.AnswerStands(kNotCleared)) return false;
    return file.empty() ||
           SaveOrReport(
               c, [&] { SaveProjectOptions(*place, cleared); },
               "The Clear was stopped before anything was removed from " + ShownPath(folder) + ".");
  });
  if (result.Refused) return;
  c.ResetCounters();
  s.Window.ShowDownloadInfo();
  c.SetProjectState(kStateReady);
  c.ResetProjectTree(c.ProjectOptions.ProjectName);
  TellLeftovers(c, result, folder, "");
}

void EditProjectSettings(TProjectSession& s, const std::function<bool(TJXprojectOption&)>& dialog) {
  TCrawlController& c = s.Controller;
  const TCommandCheck check(c, "The save folder cannot be changed");
  s.ProjectActive = false;
  const TJXprojectOption asked = c.ProjectOptions;
  TJXprojectOption edited = asked;
  if (dialog && dialog(edited) && check.SameProject()) {
    TJXprojectOption& p = c.ProjectOptions;
    p.Url = edited.Url;
    p.Authentication = edited.Authentication;
    p.Username = edited.Username;
    p.Password = edited.Password;
    // A root that is not a full path would put the project folder wherever
    // the program happens to run; such a root is not taken. Nor is a new
    // one while a run writes into the folder the old one names.
    const std::string root = NormalizeRootPath(edited.RootPath);
    if (IsAbsoluteRoot(root) && root != NormalizeRootPath(p.RootPath) && check.NoRun()) p.RootPath = root;
    p.LevelLimit = edited.LevelLimit;
    p.FolderLimit = edited.FolderLimit;
    p.FileCheckMethod = edited.FileCheckMethod;
    p.FileSizeMin = edited.FileSizeMin;
    p.FileSizeMax = edited.FileSizeMax;
    p.FileType = edited.FileType;
    p.FilterInclude = edited.FilterInclude;
    p.FilterExclude = edited.FilterExclude;
    p.ConvertFollowed = edited.ConvertFollowed;
    p.ConvertUnfollowed = edited.ConvertUnfollowed;
    p.FollowedPageLocation = edited.FollowedPageLocation;
    p.FollowedMediaLocation = edited.FollowedMediaLocation;
    // The schedule moves on while the dialog is open (a run came due): the
    // dialog's copy, unless the person changed it there, is an old one.
    if (!(edited.Schedule == asked.Schedule)) p.Schedule = edited.Schedule;
    p.ProjectFolder = ProjectFolderOf(p);
    MakeProjectFolders(c);
    if (!p.ProjectFile.empty()) {
      SaveInPlace(
          c, [&](const TProjectPlace& place) { SaveProjectData(place, p, c.DownloadList, c.ContentTree); });
    }
    s.Window.ApplyProjectAuth();
    c.LoadUrlFilters();
  }
  s.ProjectActive = true;
}

TJXprojectOption NewProjectOptions(const TCrawlController& c) {
  TJXprojectOption p = DefaultProjectOption;
  LoadProjectDefaults(p);
  p.RootPath = NormalizeRootPath(c.ProgramOptions.DefaultDir);
  return p;
}

void NewProject(TProjectSession& s, std::string_view url,
                const std::function<int32_t(TJXprojectOption&, std::string_view)>& dialog) {
  if (!dialog) return;
  const TCommandCheck check(s.Controller, "A new project cannot be made");
  if (!check.NoRun()) return;
  TJXprojectOption p = NewProjectOptions(s.Controller);
  const int32_t result = dialog(p, url);
  if (result != kResultOk && result != kResultRunNow) return;
  if (!CreateProject(s, p)) return;
  s.ProjectActive = true;
  if (result == kResultRunNow) s.Controller.StartDownload(kModeStart);
}

void RunProjectWizard(TProjectSession& s, bool& showWizard,
                      const std::function<int32_t(TJXprojectOption&, bool&)>& wizard,
                      const std::function<bool(TJXprojectOption&)>& settingsDialog) {
  if (!wizard) return;
  const TCommandCheck check(s.Controller, "A new project cannot be made");
  if (!check.NoRun()) return;
  TJXprojectOption p = NewProjectOptions(s.Controller);
  bool show = showWizard;
  const int32_t result = wizard(p, show);
  if (result == kWizardCreateAndRun || result == kWizardCreate || result == kWizardCreateAndEdit) {
    p.RootPath = NormalizeRootPath(s.Controller.ProgramOptions.DefaultDir);
    if (!CreateProject(s, p)) return;
    showWizard = show;
    s.ProjectActive = true;
    if (result == kWizardCreateAndRun) s.Controller.StartDownload(kModeStart);
    if (result == kWizardCreateAndEdit) EditProjectSettings(s, settingsDialog);
    return;
  }
  showWizard = show;
}

std::string ProjectAddressFolder(const TCrawlController& c) {
  return AddTrailingBackslash(c.ProjectOptions.ProjectFolder) + c.FtpUrlWithUser(c.ProjectOptions.Url);
}

}  // namespace quarrion
