// The main window's commands as data: name, caption, hint and shortcut of
// each, and the one rule that says when it is enabled from the project state. The window makes its actions
// from this table and asks it again whenever the state or the selection changes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quarrion {

enum class TActionId {
  FileNewProject,
  FileOpenProject,
  FileReopen,
  FileSaveProject,
  FileCloseProject,
  FileDeleteProject,
  FileExit,
  ProjectWizard,
  ProjectGoDownload,
  ProjectDownloadStart,
  ProjectDownloadRestart,
  ProjectDownloadRecover,
  ProjectDownloadUpdate,
  ProjectDownloadStop,
  ProjectConvertAllLink,
  ProjectClearContent,
  ProjectOpenFolder,
  ProjectSetting,
  ProjectProperties,
  ProjectViewWeb,
  ProjectViewProject,
  ViewShowToolBar,
  ViewShowStatusBar,
  ViewShowTextLabel,
  ViewProjectContent,
  ViewOptions,
  HelpContent,
  HelpAbout,
  ItemDownloadStart,
  ItemDownloadRestart,
  ItemDownloadRecover,
  ItemDownloadUpdate,
  ItemConvertLink,
  ItemOpen,
  ItemOpenFolder,
  ItemProperties,
  ItemDelete,
  ConnectionStop,
  Count
};

struct TActionSpec {
  TActionId Id;
  std::string_view Name;
  // As menus show it: '&' marks the access key, a letter unique within
  // every menu the action appears in.
  std::string_view Caption;
  std::string_view Hint;      // "" for none
  std::string_view Shortcut;  // in the key-sequence text form; "" for none
  bool Checkable;
};

// Every action, in TActionId order.
std::span<const TActionSpec> ActionTable();
const TActionSpec& ActionSpec(TActionId id);

struct TEnableContext {
  int32_t State = 0;  // the project state 0..10
  int32_t RecentCount = 0;
  // The project's error count and its found-link count: nothing to browse
  // offline when every link failed.
  int32_t TotalError = 0;
  int32_t TotalLink = 0;
};

// The project's and the window's commands. The item commands (ItemDownload...
// to ItemProperties) depend on the item chosen in a view: the project views
// enable them by their own rules, and this says true for them.
bool ActionEnabled(TActionId id, const TEnableContext& context);

// The text of status panel 1 for a project state.
std::string_view StateStatusText(int32_t state);

}  // namespace quarrion
