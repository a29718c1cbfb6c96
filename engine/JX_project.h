// The project file (".ZJX"): writes a project's settings, results, download
// items and content tree in the file's fixed little-endian layout, and reads
// them back into the open project's records. A save replaces the file in one
// rename; a load commits nothing unless the whole file made sense.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/ContentTree.h"
#include "engine/DownloadList.h"
#include "foundation/JX_types.h"
#include "foundation/uClientUnit.h"

namespace quarrion {

class TProjectPlace;

inline constexpr std::string_view kProjectMagic = "ZJX";
inline constexpr uint16_t kProjectVersion = 258;
inline constexpr uint32_t kProjectEndMarker = 0xBB4A41AB;
// Where the results offset and the stored project status sit in the file.
inline constexpr int64_t kResultsOffsetPos = 5;
inline constexpr int64_t kSettingsPos = 9;

inline constexpr std::string_view kBadProjectFile = "Bad project file!";
inline constexpr std::string_view kErrorOpeningProject = "Error opening project file.";
inline constexpr std::string_view kOpenProjectCaption = "Open Project";

// A project file whose content does not hold together.
class EProjectFileError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

// A name given as a project file that is no regular file (a pipe, a device, a
// folder): it is never opened for reading.
class ENotAProjectFile : public EFOpenError {
 public:
  using EFOpenError::EFOpenError;
};

// "+" <-> byte 0x01 and "-" <-> byte 0x02, every occurrence: the form the
// extension lists take in the file.
std::string EncodeSignChars(std::string_view s);
std::string DecodeSignChars(std::string_view s);

// The two rules for project names. An opened file keeps the name its own
// file name gives, whatever characters that holds (earlier versions and
// other tools made such files): only what cannot name a folder beside the
// file is refused. A project that is made (the new-project dialog, the
// wizard, Save As, crawl-bench) keeps the stricter rule of ProjectNameError,
// so that it can be copied anywhere and opened again.
//
// Why `name` cannot name the folder of a project beside its file ("" when
// it can): empty, "." or "..", or holding "/" or a zero byte. A project's
// files are removed by its folder later, so such a name would point that at
// the wrong folder.
std::string ProjectFolderNameError(std::string_view name);
// Whether ProjectFolderNameError(name) is "".
bool IsValidProjectName(std::string_view name);
// Characters no new project name holds: a separator, a control character or
// one of the few a file name elsewhere cannot hold. The name boxes drop them.
bool IsRefusedNameChar(char c);
// Why a new project cannot be named `name` ("" when it can): the folder
// rule above, no refused character and no blank at either end.
std::string ProjectNameError(std::string_view name);
// The project name a project file's own name gives: the name before its
// ".ZJX" ending, in whatever case the ending is written (the open dialog
// lists "*.zjx", and a file system that folds case may show either). ""
// when the name has no such ending.
std::string ProjectNameOfFile(std::string_view fileName);
// The root path as the project keeps it: with one trailing "/" ("" stays "").
std::string NormalizeRootPath(std::string_view rootPath);
// RootPath + ProjectName + ".ZJX" and RootPath + ProjectName + "/", the root
// path normalised first.
std::string ProjectFileNameOf(const TJXprojectOption& project);
std::string ProjectFolderOf(const TJXprojectOption& project);

// The header (with the results offset filled in) and the settings block with
// its end marker, from the start of `stream`; leaves the position after it.
void WriteProjectOptions(TStream& stream, const TJXprojectOption& project);
// The results, item list and tree sections from the current position. The
// items whose ids are in `interrupted` (may be null) are stored as a stopped
// run leaves the ones it broke off: cancelled, to be fetched again.
void WriteProjectData(TStream& stream, const TJXprojectOption& project, const TDownloadList& list,
                      const TContentTree& tree, const std::unordered_set<TItemId>* interrupted = nullptr);
// The whole file from the start of `stream`: header, settings, results, items
// and tree, as SaveProjectData writes it.
void WriteProjectFile(TStream& stream, const TJXprojectOption& project, const TDownloadList& list,
                      const TContentTree& tree, const std::unordered_set<TItemId>* interrupted = nullptr);
// WriteProjectFile's bytes for a save of `fileName`; a project that cannot be
// laid out raises EWriteError as a failed save of that file.
std::string ProjectFileBytes(const std::string& fileName, const TJXprojectOption& project,
                             const TDownloadList& list, const TContentTree& tree,
                             const std::unordered_set<TItemId>* interrupted = nullptr);
// Replaces the project file with `bytes` as the savers below do.
void ReplaceProjectFile(const TProjectPlace& place, std::string_view bytes);
void ReplaceProjectFile(const std::string& fileName, std::string_view bytes);

// Replaces the project file of `place` with a file of header and settings
// only (a project that has not run yet). The folder that holds it is first
// checked to be the one the project was opened or made with. The bytes go to
// a new file beside the old one that is renamed over it, so a failure leaves
// the old file as it was. A name that is the person's own link is saved
// where the link leads, and stays a link; another user's link is refused. The
// failure is raised (EFCreateError, EWriteError, EFileStreamError) with a
// text for a person that names the file as given, why, and that its previous
// version is kept, or that no project file was written. The forms with a
// file name pin the file's place for that one save.
void SaveProjectOptions(const TProjectPlace& place, const TJXprojectOption& project);
void SaveProjectOptions(const std::string& fileName, const TJXprojectOption& project);
// Replaces the project file with the whole project: header, settings (with
// the current status), results, items and tree; same safety as above.
void SaveProjectData(const TProjectPlace& place, const TJXprojectOption& project, const TDownloadList& list,
                     const TContentTree& tree);
void SaveProjectData(const std::string& fileName, const TJXprojectOption& project, const TDownloadList& list,
                     const TContentTree& tree);

enum class TProjectRead {
  Complete,      // settings, results, items and tree were read
  SettingsOnly,  // the project never ran: settings only, no items
  NotProject,    // another magic: an empty project with the default settings
  Damaged,       // nothing was taken; see Error
};

struct TProjectReadResult {
  TProjectRead Kind = TProjectRead::Damaged;
  int32_t State = 0;  // the project state to show
  std::string Error;  // why a damaged file was refused
  // The project name the file stores, whatever name the project now has.
  std::string StoredName;
};

// Where a project file was read from. Both empty for bytes that came from no
// file: the project then keeps the root and the name it stores.
struct TProjectFilePlace {
  std::string Folder;    // the folder the file sits in, a full path with one trailing "/"
  std::string FileName;  // the file's own name, such as "site.ZJX"
};
// The place of `fileName` (a relative name is taken from the current folder).
TProjectFilePlace ProjectFilePlaceOf(const std::string& fileName);

// Reads a whole project from `stream` into temporaries and, only when all of
// it was well formed, makes it the content of `project`, `list` and `tree`
// (items get new ids in `list`, the tree is rebuilt under a new root).
// `defaults` is the record the settings are read over (group names, working
// values). A damaged file leaves all three targets untouched; so does an item
// saved anywhere but strictly inside the project folder the file names.
// Read from a file (`place`), the project lives beside it whatever root and
// name the file stores: the file's folder becomes the root path, the file's
// own name less ".ZJX" the project name, and the items' files move along.
// The stored name is then never checked nor used for anything but finding
// the items saved below the folder it named. A file whose own name cannot
// name a folder beside it (ProjectFolderNameError) is refused as damaged.
TProjectReadResult ReadProjectStream(TStream& stream, const TJXprojectOption& defaults,
                                     TJXprojectOption& project, TDownloadList& list, TContentTree& tree,
                                     const TProjectFilePlace& place = {});
// The same from a file, its own folder the root and its own name the
// project's. A file that cannot be opened raises EFOpenError, one that is no
// regular file ENotAProjectFile.
TProjectReadResult ReadProjectFile(const std::string& fileName, const TJXprojectOption& defaults,
                                   TJXprojectOption& project, TDownloadList& list, TContentTree& tree);

// Opens a project file for reading, through its checked folder and only
// through a link of the person's own. Only a regular file is opened, and the
// open itself cannot wait: a pipe or a device named as a project file would
// hold the window until someone wrote to it. Raises EFOpenError when the
// file cannot be opened (with the link's text when another user's link is in
// the way) and ENotAProjectFile (text "Error opening project file.") when it
// is no regular file.
std::unique_ptr<TStream> OpenProjectFile(const TProjectPlace& place);
std::unique_ptr<TStream> OpenProjectFile(const std::string& fileName);
// The folder `fileName` sits in, as a full path with one trailing "/" (a
// relative name is taken from the current folder).
std::string FolderOfProjectFile(const std::string& fileName);
// Removes what saves of the project file that never finished (a kill, a
// power loss) left beside the file they replace (for a name that is the
// person's own link, the file it leads to): regular files named as a save
// names its new file, hidden, "." + that file's own name + "." + six letters
// or digits + ".saving". Every other name stays, however close to the file's
// own it is (a person's "site.ZJX.backup" or "site.ZJX.201231"). Nothing is
// followed through another user's link, and a file a save is still writing,
// here or in another process, stays.
void RemoveSaveLeftovers(const TProjectPlace& place);
void RemoveSaveLeftovers(const std::string& fileName);

// The row state image of a loaded item in the download list.
int32_t LoadedRowState(const TDownload& item, int32_t levelLimit);

}  // namespace quarrion
