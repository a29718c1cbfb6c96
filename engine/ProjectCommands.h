// The project commands of the main window (create, open, reopen, save, close,
// delete, clear) over the crawl controller's open project, with the recent
// list they keep. They ask the person through IProjectWindow and never
// delete anything but a project's own file and a folder strictly below its
// root path. Each that may replace, close, clear, delete or edit the open
// project goes through the run gate (TCommandCheck): refused while a run
// uses the project, nothing scheduled starting behind its dialogs, and its
// answers taken only while the project is as it was asked about. Main
// thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "engine/CrawlController.h"
#include "engine/ICrawlView.h"
#include "engine/ProjectPlace.h"
#include "engine/RecentList.h"
#include "foundation/JX_types.h"
#include "platform/ProjectFolder.h"

namespace quarrion {

inline constexpr std::string_view kProjectExistsText = "Project \"%s\" already exists!";
inline constexpr std::string_view kProjectFolderExistsText = "Project save folder \"%s\" already exists!";
inline constexpr std::string_view kReplaceQuestion = "Do you want to replace it ?";
inline constexpr std::string_view kDeleteProjectText = "Delete project \"%s\" ?";
inline constexpr std::string_view kRemoveAllFilesText = "Do you want to remove ALL project files ?";
inline constexpr std::string_view kClearContentText =
    "Clearing contents will delete everything in project including all files in Project Folder.";
inline constexpr std::string_view kClearContentQuestion = "Are you sure you want to do this ?";
inline constexpr std::string_view kSaveProjectTitle = "Save Project As";
inline constexpr std::string_view kSaveProjectFilter = "Project File (*.ZJX)|*.ZJX";
inline constexpr std::string_view kOpenProjectTitle = "Open Project File";
inline constexpr std::string_view kOpenProjectFilter = "Project file (*.zjx)|*.zjx|Any file (*.*)|*.*";

enum class TAnswer { Yes, No, Cancel };

struct TFileDialog {
  std::string Title;
  std::string Folder;      // where it starts; "" for anywhere
  std::string DefaultExt;  // "" for none
  std::string Filter;      // "name|pattern|name|pattern"
  bool MustExist = false;
};

// What the commands need of the window beyond ICrawlView.
class IProjectWindow {
 public:
  virtual ~IProjectWindow() = default;
  // A question with Yes and No (and Cancel when `withCancel`).
  virtual TAnswer Confirm(const std::string& text, const std::string& caption, bool withCancel,
                          TMessageKind kind) = 0;
  // File dialogs: false when cancelled, else `fileName` is the full path chosen.
  virtual bool AskSaveFileName(const TFileDialog& dialog, std::string& fileName) = 0;
  virtual bool AskOpenFileName(const TFileDialog& dialog, std::string& fileName) = 0;
  virtual void SetCaption(const std::string& caption) = 0;
  // The "Download List" page, and the "Download Info" page laid out anew.
  virtual void ShowDownloadList() = 0;
  virtual void ShowDownloadInfo() = 0;
  virtual void SetBusy(bool busy) = 0;
  // Pushes the open project's login settings into the download manager.
  virtual void ApplyProjectAuth() = 0;
};

// The window's share of the open project: the controller holds its data and
// its file name (ProjectOptions.ProjectFile), this the rest.
struct TProjectSession {
  TProjectSession(TCrawlController& controller, IProjectWindow& window)
      : Controller(controller), Window(window) {}

  TCrawlController& Controller;
  IProjectWindow& Window;
  TRecentList Recent;
  bool ProjectActive = false;
  // Where File > Open looks when no project was used yet (the setting).
  std::string ProjectPath;
};

// What a deletion of a project's files did.
struct TDeleteResult {
  // Nothing was removed. `Refusal` says why when the person must hear it (a
  // run holds the folder, the folder is a link, the lock file is no lone
  // regular file, the step before the removal failed and said so itself);
  // it is empty when the project names no folder that could be removed.
  bool Refused = false;
  std::string Refusal;
  // For the status bar: the folder was removed without its lock, which its
  // file system cannot take.
  std::string Notice;
  // What could not be removed; the project file is then kept, so that the
  // project can be opened and deleted again. A project folder seen moved
  // aside (Left.Moved) was not removed: the file is kept for it too.
  platform::TRemovalReport Left;
  bool FileKept = false;
  // The project file the step before the removal wrote (a Clear's settings
  // alone), which stays whatever the removal left; "" when none was.
  std::string WrittenFile;
};

// Deletes the project's folder tree, then, `withFile`, its file: the file
// goes last, and only when everything else went, so a deletion cut short
// leaves a project that opens. Only a folder strictly below an absolute root
// path, named by a valid project name, is ever touched, and only through the
// project's place: its folders checked to be the ones it was opened with,
// and none that holds the person's other projects (`newProjects` is the
// folder where new projects go); each refusal names the folder and why. The
// tree goes through the project-folder unit, folder by folder by
// descriptor, so nothing outside it is reached. The folder's lock is held as
// a run holds it: while a run holds it, here or in another window, nothing
// is removed, and the same for a project folder that is a link or a lock
// file that is no lone regular file, each with the run's message for it.
// `beforeRemoval` runs once the folder is held and before anything is
// removed (Clear writes the project's new file there); false from it
// refuses the deletion. With `asked` (what the person's question was about)
// the file goes only while it is still the one asked about; else it is kept
// and told among what was left.
TDeleteResult DeleteProjectFiles(const TProjectPlace& place, bool withFile, std::string_view newProjects,
                                 const std::function<bool()>& beforeRemoval = {},
                                 const TAskedPlace* asked = nullptr);
// The same for the project `project` names and its file `projectFile` ("" for
// none), pinned for this one deletion, with no folder for new projects.
TDeleteResult DeleteProjectFiles(const TJXprojectOption& project, const std::string& projectFile,
                                 const std::function<bool()>& beforeRemoval = {});
// A path as a message shows it: one longer than kShownPathBytes keeps its
// start and its end with "..." between, cut between characters, so the
// message fits the screen however deep the path.
inline constexpr std::size_t kShownPathBytes = 120;
std::string ShownPath(std::string_view path);
// What a removal left, for a person: the count and the first few entries
// with their reasons, and whether the project file was kept for it. A
// project folder moved aside meanwhile is told first, with where it is now
// when that is known, and what its project file holds. Empty when
// everything went.
std::string LeftoversText(const TDeleteResult& result, std::string_view folder, std::string_view projectFile);
// The same in one line, for the status bar.
std::string LeftoversStatusText(const TDeleteResult& result, std::string_view folder);

// Reads `fileName` and makes it the open project, its root path the folder
// the file sits in and its name the file's own name less ".ZJX", and removes
// what killed saves of the file left beside it. 0 when its results, items
// and tree were read, 1 otherwise. A file that cannot be opened raises
// EFOpenError before anything changes; one that is no regular file shows
// "Error opening project file." and changes nothing; a damaged one, or one
// whose own name cannot name a folder beside it, shows that (with the item
// or the name it refused) and leaves no project open. A file renamed since
// its project was saved under another name opens as its own name says, and
// the person is told both names and the folder now used. The folder the file
// lies in is pinned as the project's place here (every later command checks
// it); a file reached through another user's link raises EFOpenError with
// the link's text, and one whose folder may hold the person's other projects
// opens with a message that says why nothing will run, clear or delete there.
// While a run goes it is refused, said, and nothing changes.
int LoadProject(TProjectSession& session, const std::string& fileName);
// Why a new project `name` cannot be made in `rootPath` ("" when it can):
// the name with its ".ZJX" ending, like every folder on the way, must fit
// one file name of the file system, and the project's file and folder must
// fit a full path.
std::string NewProjectPlaceError(std::string_view rootPath, std::string_view name);
// Why a new project `name` cannot be made in `rootPath` ("" when it can): the
// one rule every place that makes a project keeps before it writes anything
// (the settings dialog, the wizard, Save As, crawl-bench), ProjectNameError
// and then NewProjectPlaceError. What it lets through opens again.
std::string NewProjectNameError(std::string_view rootPath, std::string_view name);
// Makes `options` the open project in a new file, asking before anything that
// exists is replaced. False when the person cancelled. A name that breaks
// NewProjectNameError, the first one or one typed in the save dialog, is
// shown and another place asked for before the open project is touched, and
// so is a place that may hold the person's other projects, or whose file's
// name is another user's link. A project replaced keeps its file until the
// new one's save takes the name; the place it replaces is pinned before the
// question, absence included, and a Yes works through that pin alone: a
// folder or file at their names that is not the one asked about (moved
// aside, swapped, one put where none stood, a link put at the file's name)
// refuses the Replace, saying what changed and where the folder is now.
// Refused while a run goes.
bool CreateProject(TProjectSession& session, const TJXprojectOption& options);
// The open dialog, then LoadProject; a file that cannot be read is shown.
void OpenProject(TProjectSession& session);
// Opens the recent entry `index`; a file that is gone is reported and stays listed.
void ReopenRecent(TProjectSession& session, std::size_t index);
// Saves the open project; false when there is none or the save failed
// (shown, and the old file left as it was). The other commands show their
// save failures the same way; Create then makes no project.
bool SaveProject(TProjectSession& session);
void CloseProject(TProjectSession& session);
// Both ask with the project folder named below the question, and are refused
// while a run goes, before any question, and with the run's busy-folder
// message while another run holds the folder; an answer given while a run
// started or ended behind the question is not taken, nor one whose folder
// or file was moved, swapped or put at their names while it was asked
// (TCommandCheck::AskAbout), and a folder put where none stood is refused
// before any question. Clear
// first replaces the project file with its settings alone, then empties the
// folder; Delete empties the folder, then removes the file. What could not
// be removed is told in a message and the status bar, and the project is
// cleared or closed all the same.
void DeleteProject(TProjectSession& session);
void ClearProjectContent(TProjectSession& session);
// Modal results of the settings dialog and the wizard that start or go on.
inline constexpr int32_t kResultRunNow = 6;
inline constexpr int32_t kWizardCreateAndRun = 100;
inline constexpr int32_t kWizardCreate = 101;
inline constexpr int32_t kWizardCreateAndEdit = 102;

// The settings a new project starts from: the compiled-in and stored project
// defaults, its root the options' default folder.
TJXprojectOption NewProjectOptions(const TCrawlController& controller);
// The project settings dialog in new-project mode on those settings with
// `url`; OK creates the project, "run now" (6) also starts it.
void NewProject(TProjectSession& session, std::string_view url,
                const std::function<int32_t(TJXprojectOption&, std::string_view)>& dialog);
// The wizard on new settings; it returns its result and may change
// `showWizard` (the setting to show it at start). The person's choice is
// kept whichever way the wizard was left, unless making the project failed.
void RunProjectWizard(TProjectSession& session, bool& showWizard,
                      const std::function<int32_t(TJXprojectOption&, bool&)>& wizard,
                      const std::function<bool(TJXprojectOption&)>& settingsDialog);
// The folder the window opens for "open project folder": the project
// folder and the start address's folders below it.
std::string ProjectAddressFolder(const TCrawlController& controller);

// Runs the settings dialog (`dialog` edits a copy and says whether it was
// accepted) and takes back what it edits: address, login, root folder,
// limits, file types, filters, link rules and schedule; never the name, the
// state, the dates, LocalUrl or the results. The schedule is taken only when
// the person changed it in the dialog (the one shown may have come due
// meanwhile), and a new root not while a run writes into the folder the old
// one names. Then the folders are made again and the project is saved.
void EditProjectSettings(TProjectSession& session, const std::function<bool(TJXprojectOption&)>& dialog);

}  // namespace quarrion
