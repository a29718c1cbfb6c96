// The rules behind the project views' context menus and item commands: which
// "Start Download" sub-menu a menu shows and when it is enabled, which item
// commands are enabled for what is selected, where an item's file lies now,
// and the commands themselves over the crawl controller. No widgets here: the
// window hands in what it needs as callbacks, so the rules run in plain tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/ContentTree.h"
#include "foundation/JX_types.h"

namespace quarrion {

class TCrawlController;

// What an item command acts on: the content tree's selection or the download
// list's. The tree's root stands for the project itself.
struct TItemTarget {
  bool Root = false;
  TNodeId Node = kNoNode;  // the item's node in the content tree
  TItemId Item = kNoItem;  // kNoItem for the root or no selection
  bool Empty() const { return !Root && Item == kNoItem; }
};

enum class TMenuSource { ContentTree, DownloadList };
enum class TDownloadMenu { None, Project, Item };

struct TDownloadMenuChoice {
  TDownloadMenu Menu = TDownloadMenu::None;
  bool Enabled = false;
};

// An item may be started again only while nothing of it runs: not under way
// (request sent, header in, data arriving or waiting for its slot's delay),
// no descendant still in progress, and no run going on. The tree and the list
// apply the same rule, so a running item is never started a second time.
bool ItemDownloadMenuEnabled(const TDownload& item, int32_t projectState);
// The project's "Start Download" sub-menu: states ready, stopped, paused and complete.
bool ProjectDownloadMenuEnabled(int32_t projectState);
// The sub-menu the content menu shows for a target: the project's for the
// tree's root, the item's for an item node or a list row, never both.
TDownloadMenuChoice ChooseDownloadMenu(const TItemTarget& target, const TDownload* item,
                                       int32_t projectState);

// The enabled state of the item actions for a target.
struct TItemActionState {
  bool Start = false;
  bool Restart = false;
  bool Recover = false;
  bool Update = false;
  bool ConvertLinks = false;
  bool Open = false;
  bool OpenFolder = false;
  bool Properties = false;
};
TItemActionState ItemActionsFor(const TItemTarget& target, const TDownload* item, bool nodeHasChildren,
                                int32_t projectState);

// Where an item's file lies now: the project file's folder, the project name
// and the part of `saveAs` below the project folder it was saved under, so a
// project folder moved together with its project file is still found. A file
// saved elsewhere keeps its own path. "" when there is nothing to look for
// (no file name, or a name that would climb out of the project folder).
std::string ItemLocalPath(const TJXprojectOption& project, std::string_view saveAs);

// The folder part of a path, with its trailing "/"; "" when it has none.
std::string FolderOfPath(std::string_view path);

inline constexpr std::string_view kItemFileMissingText = "Can not find \"%s\" file in project folder.";
std::string ItemFileMissingText(std::string_view path);

// What the item commands need of the window. Left empty: folders open in the
// file manager (the project's at its start address's folder), the others do nothing.
struct TItemCommandHost {
  // Shows a local file in the browser pane.
  std::function<void(const std::string& path)> ShowFile;
  // Beeps and shows an error box with OK.
  std::function<void(const std::string& text)> ShowError;
  // Opens a folder in the file manager.
  std::function<void(const std::string& folder)> OpenFolder;
  std::function<void()> OpenProjectFolder;
  std::function<void()> ShowProjectProperties;
  std::function<void(TItemId item)> ShowItemProperties;
  // Tests may answer for the file system.
  std::function<bool(const std::string& path)> FileExists;
};

// The item commands of the project views over the open project.
class TItemCommands {
 public:
  TItemCommands(TCrawlController& controller, TItemCommandHost host);

  TDownloadMenuChoice DownloadMenuFor(const TItemTarget& target) const;
  TItemActionState ActionsFor(const TItemTarget& target) const;

  // The four item downloads (start, restart, recover, update); refused while
  // the item or one of its descendants runs, whatever asked for it.
  void StartItem(const TItemTarget& target);
  void RestartItem(const TItemTarget& target);
  void RecoverItem(const TItemTarget& target);
  void UpdateItem(const TItemTarget& target);

  void OpenItem(const TItemTarget& target);
  void OpenItemFolder(const TItemTarget& target);
  void OpenProjectFolder();
  void ShowItemProperties(const TItemTarget& target);
  // Links of a saved page are rewritten as the page is saved; nothing is left to convert.
  void ConvertItemLinks(const TItemTarget&) {}

 private:
  const TDownload* ItemOf(const TItemTarget& target) const;
  // The target's node, found from its item when the target has none.
  TNodeId NodeOf(const TItemTarget& target) const;
  bool MayDownload(const TItemTarget& target) const;

  TCrawlController& controller_;
  TItemCommandHost host_;
};

}  // namespace quarrion
