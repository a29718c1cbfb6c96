/*
 * Decides which download menu and item actions are enabled from an item's flags and the project
 * state, and carries out the item commands through the crawl controller. `TItemCommands` resolves
 * a target to its download record and its content node, then applies the same free rule functions
 * that the menus use. Each start-type command is checked again by `MayDownload` at the moment it
 * runs. Opening files, folders and property boxes goes through the host callbacks, and the
 * constructor gives three of them default behaviour.
 */
#include "ui/views/ItemCommands.h"

#include <sys/stat.h>

#include <utility>

#include "engine/CrawlController.h"
#include "engine/JX_project.h"
#include "engine/ProjectCommands.h"
#include "ui/views/ShellOpen.h"

namespace quarrion {

namespace {

constexpr uint32_t kUnderWay = dfRequesting | dfHeader | dfReceiving;

bool Has(const TDownload& item, uint32_t flags) {
  return (item.Flags & flags) != 0;
}

// Splits the path on '/' and checks each segment for "..": "a/../b" is true, "a/..b" is false. The
// `<=` also visits the empty segment after a trailing slash.
bool HasClimbingSegment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool RegularFileExists(const std::string& path) {
  struct stat st {};
  // Only regular files count; a directory with that name answers false.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool ItemDownloadMenuEnabled(const TDownload& item, int32_t projectState) {
  return !Has(item, kUnderWay) && item.ChildActive == 0 && projectState != kStateRunning;
}

bool ProjectDownloadMenuEnabled(int32_t projectState) {
  switch (projectState) {
    case kStateReady:
    case kStateStopped:
    case kStatePaused:
    case kStateComplete:
    case kStateDownloadComplete:
      return true;
    default:
      return false;
  }
}

TDownloadMenuChoice ChooseDownloadMenu(const TItemTarget& target, const TDownload* item,
                                       int32_t projectState) {
  // The root always gets the project menu; a non-root target with no record gets the `None` menu,
  // disabled.
  if (target.Root) return {TDownloadMenu::Project, ProjectDownloadMenuEnabled(projectState)};
  if (item == nullptr) return {};
  return {TDownloadMenu::Item, ItemDownloadMenuEnabled(*item, projectState)};
}

TItemActionState ItemActionsFor(const TItemTarget& target, const TDownload* item, bool nodeHasChildren,
                                int32_t projectState) {
  TItemActionState s;
  // Only OpenFolder and Properties can be enabled for the root.
  if (target.Root) {
    s.OpenFolder = projectState == kStateStopped || projectState == kStateComplete;
    s.Properties = projectState != kStateRunning;
    return s;
  }
  if (item == nullptr) return s;
  const bool done = Has(*item, dfDone);
  const bool error = Has(*item, dfError);
  // Start and Restart exclude each other, since both depend only on `dfDone`.
  s.Start = !done;
  s.Restart = done;
  s.Recover = error;
  s.Update = done;
  s.ConvertLinks = nodeHasChildren;
  s.Open = done && !error;
  s.OpenFolder = done && !error;
  s.Properties = !Has(*item, dfReceiving);
  return s;
}

std::string FolderOfPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // Keeps the trailing slash: "a/b/c.htm" gives "a/b/".
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string ItemLocalPath(const TJXprojectOption& project, std::string_view saveAs) {
  // Nothing is looked up for an empty name or one with a ".." segment.
  if (saveAs.empty() || HasClimbingSegment(saveAs)) return {};
  const std::string folder = ProjectFolderOf(project);
  const std::string fileFolder = FolderOfPath(project.ProjectFile);
  // A path not strictly below the project folder is returned unchanged.
  if (fileFolder.empty() || project.ProjectName.empty() || saveAs.size() <= folder.size() ||
      saveAs.substr(0, folder.size()) != folder)
    return std::string(saveAs);
  // The rest begins with the project folder's closing "/".
  return fileFolder + project.ProjectName + std::string(saveAs.substr(folder.size() - 1));
}

std::string ItemFileMissingText(std::string_view path) {
  std::string text(kItemFileMissingText);
  // Replaces the first "%s" in the message with the path.
  text.replace(text.find("%s"), 2, path);
  return text;
}

TItemCommands::TItemCommands(TCrawlController& controller, TItemCommandHost host)
    : controller_(controller), host_(std::move(host)) {
  if (!host_.FileExists) host_.FileExists = RegularFileExists;
  if (!host_.OpenFolder) host_.OpenFolder = [](const std::string& folder) { ShellOpen(folder); };
  if (!host_.OpenProjectFolder)
    host_.OpenProjectFolder = [this] { ShellOpen(ProjectAddressFolder(controller_)); };
}

void TItemCommands::OpenProjectFolder() {
  host_.OpenProjectFolder();
}

const TDownload* TItemCommands::ItemOf(const TItemTarget& target) const {
  if (target.Root) return nullptr;
  return controller_.DownloadList.Find(target.Item);
}

TNodeId TItemCommands::NodeOf(const TItemTarget& target) const {
  if (target.Node != kNoNode) return target.Node;
  // Falls back to the content tree's node for the item when the target carries no node.
  return controller_.ContentTree.NodeOfItem(target.Item);
}

TDownloadMenuChoice TItemCommands::DownloadMenuFor(const TItemTarget& target) const {
  return ChooseDownloadMenu(target, ItemOf(target), controller_.ProjectState);
}

TItemActionState TItemCommands::ActionsFor(const TItemTarget& target) const {
  const TContentNode* node = target.Root ? nullptr : controller_.ContentTree.Find(NodeOf(target));
  const bool hasChildren = node != nullptr && !node->Children.empty();
  return ItemActionsFor(target, ItemOf(target), hasChildren, controller_.ProjectState);
}

bool TItemCommands::MayDownload(const TItemTarget& target) const {
  const TDownload* item = ItemOf(target);
  // Needs both a record and a node, because the controller's start calls take the node.
  return item != nullptr && NodeOf(target) != kNoNode &&
         ItemDownloadMenuEnabled(*item, controller_.ProjectState);
}

void TItemCommands::StartItem(const TItemTarget& target) {
  // A refused command does nothing and reports nothing.
  if (MayDownload(target)) controller_.StartSelectedItems(NodeOf(target));
}

void TItemCommands::RestartItem(const TItemTarget& target) {
  if (MayDownload(target)) controller_.RestartSelectedItems(NodeOf(target));
}

void TItemCommands::RecoverItem(const TItemTarget& target) {
  if (MayDownload(target)) controller_.RecoverSelectedItems(NodeOf(target));
}

void TItemCommands::UpdateItem(const TItemTarget& target) {
  if (MayDownload(target)) controller_.UpdateSelectedItems(NodeOf(target));
}

void TItemCommands::OpenItem(const TItemTarget& target) {
  const TDownload* item = ItemOf(target);
  // Only items that are done and have a zero result code are opened.
  if (item == nullptr || item->ResultCode != 0 || !Has(*item, dfDone)) return;
  const std::string path = ItemLocalPath(controller_.ProjectOptions, item->SaveAs);
  if (!path.empty() && host_.FileExists(path)) {
    if (host_.ShowFile) host_.ShowFile(path);
    return;
  }
  // The message shows the resolved path, or the saved path when none could be resolved.
  if (host_.ShowError) host_.ShowError(ItemFileMissingText(path.empty() ? item->SaveAs : path));
}

void TItemCommands::OpenItemFolder(const TItemTarget& target) {
  if (target.Root) {
    OpenProjectFolder();
    return;
  }
  const TDownload* item = ItemOf(target);
  if (item == nullptr || item->SaveAs.empty()) return;
  // Uses the saved path as stored, not `ItemLocalPath`.
  const std::string folder = FolderOfPath(item->SaveAs);
  if (!folder.empty()) host_.OpenFolder(folder);
}

void TItemCommands::ShowItemProperties(const TItemTarget& target) {
  if (target.Root) {
    if (host_.ShowProjectProperties) host_.ShowProjectProperties();
    return;
  }
  // Nothing happens when the item is gone or no callback is set.
  if (ItemOf(target) != nullptr && host_.ShowItemProperties) host_.ShowItemProperties(target.Item);
}

}  // namespace quarrion
