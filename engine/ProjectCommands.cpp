#include "engine/ProjectCommands.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>
#include <system_error>

#include "engine/JX_project.h"
#include "engine/MirrorLayout.h"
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

// Runs a save; a failure is shown, and the old file is still there to show.
bool SaveOrReport(TCrawlController& c, const std::function<void()>& save) {
  c.AwaitCheckpoint();
  try {
    save();
    return true;
  } catch (const EStreamError& failure) {
    c.View().ShowMessage(failure.what(), std::string(kProgramName), TMessageKind::Error);
    return false;
  }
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

// Deletes a project's folder and, when `file` is given, its file; a refusal
// (a run works in the folder, the folder is a link) is shown in the status
// bar and a message, and the result says so. What could not be removed is
// told once the command is done (TellLeftovers).
TDeleteResult DeleteOrReport(TCrawlController& c, const TJXprojectOption& project, const std::string& file,
                             const std::function<bool()>& beforeRemoval = {}) {
  // The folder is let go of first: what it held open would keep the disk busy.
  c.ReleaseProjectFolder();
  TDeleteResult result = DeleteProjectFiles(project, file, beforeRemoval);
  if (!result.Refusal.empty()) {
    c.View().StatusTextChanged(result.Refusal);
    c.View().ShowMessage(result.Refusal, std::string(kProgramName), TMessageKind::Error);
  }
  return result;
}

// Tells the person what a removal could not remove, in the status bar and a
// message, or that the folder was removed without its lock.
void TellLeftovers(TCrawlController& c, const TDeleteResult& result, const std::string& folder,
                   const std::string& file) {
  if (!result.Left.Complete()) {
    c.View().StatusTextChanged(LeftoversStatusText(result, folder));
    c.View().ShowMessage(LeftoversText(result, folder, file), std::string(kProgramName),
                         TMessageKind::Warning);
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

TDeleteResult DeleteProjectFiles(const TJXprojectOption& project, const std::string& projectFile,
                                 const std::function<bool()>& beforeRemoval) {
  TDeleteResult result;
  // A name or root that does not pin the folder below the root path would
  // make the tree removal reach the root itself or a folder above it.
  if (!IsValidProjectName(project.ProjectName) || !IsAbsoluteRoot(NormalizeRootPath(project.RootPath))) {
    result.Refused = true;
    return result;
  }
  const std::string folder = ProjectFolderOf(project);
  std::string self = folder;
  self.pop_back();
  // Everything goes through the folder opened as a run opens it: a project
  // folder that is a link is refused, the copy at its target someone else's.
  std::shared_ptr<const platform::TProjectFolder> files;
  if (platform::GetEntryKind(self).has_value()) {
    files = platform::TProjectFolder::Open(self, false);
    if (!files->IsOpen() && files->OpenError() == ELOOP) {
      result.Refused = true;
      result.Refusal = files->OpenFailureText();
      return result;
    }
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
  }
  if (!projectFile.empty() && platform::GetEntryKind(projectFile).has_value()) {
    if (!result.Left.Complete()) {
      result.FileKept = true;
    } else if (!platform::DeleteFile(projectFile) && errno != ENOENT) {
      result.Left.Add(projectFile, platform::TProjectFolder::ReasonOf(errno));
    }
  }
  return result;
}

std::string LeftoversStatusText(const TDeleteResult& result, std::string_view folder) {
  const std::size_t count = result.Left.Count;
  if (count == 0) return {};
  return std::to_string(count) + (count == 1 ? " entry" : " entries") + " of the project folder " +
         std::string(folder) + " could not be removed.";
}

std::string LeftoversText(const TDeleteResult& result, std::string_view folder,
                          std::string_view projectFile) {
  if (result.Left.Complete()) return {};
  std::string text = LeftoversStatusText(result, folder);
  for (const platform::TRemovalReport::TEntry& entry : result.Left.Named)
    text += "\n" + Shown(entry.Path) + ": " + entry.Reason;
  if (result.Left.Count > result.Left.Named.size())
    text += "\n... and " + std::to_string(result.Left.Count - result.Left.Named.size()) + " more.";
  if (result.FileKept)
    text +=
        "\nThe project file " + Shown(projectFile) + " is kept, so that the project can be deleted again.";
  return text;
}

int LoadProject(TProjectSession& s, const std::string& fileName) {
  TCrawlController& c = s.Controller;
  // Opened before anything changes: a file that cannot be opened leaves the
  // open project as it is.
  std::unique_ptr<TStream> stream;
  try {
    stream = OpenProjectFile(fileName);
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

  c.ProjectOptions.ProjectFile = fileName;
  // Only once the file is known to be a project's: what a killed save of it left goes.
  RemoveSaveLeftovers(fileName);
  ShowLoadedProject(c);
  c.SetProjectState(read.State);
  s.Window.ShowDownloadList();
  if (c.ProjectState != 9) {
    c.ShowCounters();
    s.Window.ApplyProjectAuth();
    s.Window.SetCaption(ProjectCaption(c.ProjectOptions));
    s.Recent.Add(previous, fileName);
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
  return read.Kind == TProjectRead::Complete ? 0 : 1;
}

// The project folder, the root path and the start address's folder made as
// the settings now name them, and the local start page that follows.
void MakeProjectFolders(TCrawlController& c) {
  TJXprojectOption& p = c.ProjectOptions;
  std::error_code ec;
  std::filesystem::create_directories(p.RootPath, ec);
  const std::string addressFolder = c.FtpUrlWithUser(p.Url);
  // Below the project folder nothing is made through a link.
  platform::TProjectFolder(p.ProjectFolder, true).MakeFolders(p.ProjectFolder + addressFolder);
  p.LocalUrl = AddTrailingBackslash(addressFolder) + c.UrlToProjectFolder(p.Url);
}

bool CreateProject(TProjectSession& s, const TJXprojectOption& options) {
  TCrawlController& c = s.Controller;
  TJXprojectOption copy = options;
  copy.RootPath = NormalizeRootPath(copy.RootPath);
  TDeleteResult replaced;
  std::string replacedFile;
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
    std::string text;
    if (platform::FileExists(file)) {
      text = Format(kProjectExistsText, file);
    } else if (platform::DirectoryExists(copy.ProjectFolder)) {
      text = Format(kProjectFolderExistsText, copy.ProjectFolder);
    } else {
      break;
    }
    const TAnswer answer = s.Window.Confirm(text + "\n\n" + std::string(kReplaceQuestion),
                                            std::string(kProgramName), true, TMessageKind::Warning);
    if (answer == TAnswer::Cancel) return false;
    if (answer == TAnswer::Yes) {
      // A run in another window works there: its project is not replaced.
      replaced = DeleteOrReport(c, copy, file);
      if (replaced.Refused && !replaced.Refusal.empty()) return false;
      replacedFile = file;
      break;
    }
    if (!AskProjectFileName(s, copy)) return false;
  }

  const std::string previous = c.ProjectOptions.ProjectFile;
  c.ReleaseProjectFolder();
  c.ProjectOptions = copy;
  c.ProjectOptions.Created = c.Now();
  s.Recent.Add(previous);
  c.ResetCounters();
  c.ProjectOptions.ProjectFile = ProjectFileNameOf(copy);
  c.SetProjectState(kStateReady);
  s.Window.SetCaption(ProjectCaption(c.ProjectOptions));

  TJXprojectOption& p = c.ProjectOptions;
  MakeProjectFolders(c);
  if (!SaveOrReport(c, [&] { SaveProjectOptions(p.ProjectFile, p); })) {
    // A project that cannot be written is not made: the person sees why.
    c.ResetCounters();
    c.ProjectOptions.ProjectFile.clear();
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
  return SaveOrReport(c, [&] {
    SaveProjectData(c.ProjectOptions.ProjectFile, c.ProjectOptions, c.DownloadList, c.ContentTree);
  });
}

void CloseProject(TProjectSession& s) {
  TCrawlController& c = s.Controller;
  s.Recent.Add(c.ProjectOptions.ProjectFile);
  c.ReleaseProjectFolder();
  c.ResetCounters();
  // No project is open: nothing may be saved to its file any more.
  c.ProjectOptions.ProjectFile.clear();
  s.Window.ShowDownloadInfo();
  s.Window.SetCaption(std::string(kProgramName));
  s.ProjectActive = false;
}

void DeleteProject(TProjectSession& s) {
  TCrawlController& c = s.Controller;
  // The person sees which folder goes.
  const std::string folder = ProjectFolderOf(c.ProjectOptions);
  const std::string folderLine = "\n" + folder;
  if (s.Window.Confirm(Format(kDeleteProjectText, c.ProjectOptions.ProjectName) + folderLine,
                       std::string(kProgramName), false, TMessageKind::Warning) != TAnswer::Yes) {
    return;
  }
  const std::string file = c.ProjectOptions.ProjectFile;
  TDeleteResult deleted;
  if (c.ProjectState == kStateReady ||
      s.Window.Confirm(std::string(kRemoveAllFilesText) + folderLine, std::string(kProgramName), false,
                       TMessageKind::Warning) == TAnswer::Yes) {
    TBusy busy(s.Window);
    deleted = DeleteOrReport(c, c.ProjectOptions, file);
    // Refused: the project stays open as it was.
    if (deleted.Refused && !deleted.Refusal.empty()) return;
  }
  c.ReleaseProjectFolder();
  c.ResetCounters();
  c.ProjectOptions.ProjectFile.clear();
  s.Window.ShowDownloadInfo();
  s.Window.SetCaption(std::string(kProgramName));
  s.ProjectActive = false;
  TellLeftovers(c, deleted, folder, file);
}

void ClearProjectContent(TProjectSession& s) {
  TCrawlController& c = s.Controller;
  const std::string text = std::string(kClearContentText) + "\n" + std::string(kClearContentQuestion) + "\n" +
                           ProjectFolderOf(c.ProjectOptions);
  if (s.Window.Confirm(text, std::string(kProgramName), false, TMessageKind::Warning) != TAnswer::Yes) return;
  TBusy busy(s.Window);
  // The project file becomes the settings alone before anything goes, by the
  // save every save is: should the program die during the removal, the
  // project still opens, its address, rules and login kept. A file that
  // cannot be written stops the Clear; the failure was shown.
  const std::string file = c.ProjectOptions.ProjectFile;
  TJXprojectOption cleared = c.ProjectOptions;
  cleared.Status = kStateReady;
  const TDeleteResult result = DeleteOrReport(c, c.ProjectOptions, "", [&] {
    return file.empty() || SaveOrReport(c, [&] { SaveProjectOptions(file, cleared); });
  });
  if (result.Refused) return;
  c.ResetCounters();
  s.Window.ShowDownloadInfo();
  c.SetProjectState(kStateReady);
  c.ResetProjectTree(c.ProjectOptions.ProjectName);
  TellLeftovers(c, result, ProjectFolderOf(c.ProjectOptions), "");
}

void EditProjectSettings(TProjectSession& s, const std::function<bool(TJXprojectOption&)>& dialog) {
  TCrawlController& c = s.Controller;
  s.ProjectActive = false;
  TJXprojectOption edited = c.ProjectOptions;
  if (dialog && dialog(edited)) {
    TJXprojectOption& p = c.ProjectOptions;
    p.Url = edited.Url;
    p.Authentication = edited.Authentication;
    p.Username = edited.Username;
    p.Password = edited.Password;
    // A root that is not a full path would put the project folder wherever
    // the program happens to run; such a root is not taken.
    if (IsAbsoluteRoot(edited.RootPath)) p.RootPath = NormalizeRootPath(edited.RootPath);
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
    p.Schedule = edited.Schedule;
    p.ProjectFolder = ProjectFolderOf(p);
    MakeProjectFolders(c);
    if (!p.ProjectFile.empty()) {
      SaveOrReport(c, [&] { SaveProjectData(p.ProjectFile, p, c.DownloadList, c.ContentTree); });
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
