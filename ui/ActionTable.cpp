/*
 * Describes each main-window command as a constant table and decides from a TEnableContext whether
 * it is enabled. kActions holds one TActionSpec per TActionId. ActionTable hands out the whole
 * array as a span, and ActionSpec picks one entry by casting the id to an index, so both rely on
 * the table's order matching the enum. ActionEnabled maps each id to the set of project states it
 * allows, using the helper In, and two of its rules also read the recent-file count or the error
 * and link totals. StateStatusText gives the status-panel caption for a state.
 */
#include "ui/ActionTable.h"

#include <array>
#include <initializer_list>

namespace quarrion {

namespace {

using enum TActionId;

// Entries must stay in TActionId order, because ActionSpec indexes this array by the id's numeric
// value; a misplaced entry would hand out another action's caption and shortcut. Only the
// ViewShow... entries and ViewProjectContent are checkable.
constexpr std::array<TActionSpec, static_cast<std::size_t>(TActionId::Count)> kActions{{
    {FileNewProject, "acFileNewProject", "&New Project...", "Creates a new project", "F2", false},
    {FileOpenProject, "acFileOpenProject", "&Open Project...", "Open an existing project", "F3", false},
    {FileReopen, "acFileReopen", "&Reopen", "", "", false},
    {FileSaveProject, "acFileSaveProject", "&Save Project", "", "", false},
    {FileCloseProject, "acFileCloseProject", "&Close Project", "Close current project", "", false},
    {FileDeleteProject, "acFileDeleteProject", "&Delete Project", "Delete current project", "", false},
    {FileExit, "acFileExit", "E&xit", "Exit this application", "", false},
    {ProjectWizard, "acProjectWizard", "&Wizard", "", "", false},
    {ProjectGoDownload, "acProjectGoDownload", "&Download", "", "", false},
    {ProjectDownloadStart, "acProjectDownloadStart", "&Start", "Start downloading project", "F5", false},
    {ProjectDownloadRestart, "acProjectDownloadRestart", "&Restart",
     "Restart downloading project from beginning", "F6", false},
    {ProjectDownloadRecover, "acProjectDownloadRecover", "Reco&ver", "Start downloading failed URL's", "F7",
     false},
    {ProjectDownloadUpdate, "acProjectDownloadUpdate", "&Update",
     "Restart downloading content that is new or has changed", "F8", false},
    {ProjectDownloadStop, "acProjectDownloadStop", "S&top Download", "Stop downloading project", "Ctrl+C",
     false},
    {ProjectConvertAllLink, "acProjectConvertAllLink", "Convert &All Links", "", "", false},
    {ProjectClearContent, "acProjectClearContent", "&Clear Project Contents",
     "Clear all information and delete all files in project", "", false},
    {ProjectOpenFolder, "acProjectOpenFolder", "&Open Project Folder", "Open the saved project folder", "",
     false},
    {ProjectSetting, "acProjectSetting", "&Project Settings...", "Display project settings", "", false},
    {ProjectProperties, "acProjectProperties", "&Properties...", "", "", false},
    {ProjectViewWeb, "acProjectViewWeb", "View &Web", "Opens the starting page from internet", "", false},
    {ProjectViewProject, "acProjectViewProject", "View &Project", "Browse the project offline", "", false},
    {ViewShowToolBar, "acViewShowToolBar", "&Tool Bar", "Shows or hides toolbar", "", true},
    {ViewShowStatusBar, "acViewShowStatusBar", "&Status Bar", "Shows or hides status bar", "", true},
    {ViewShowTextLabel, "acViewShowTextLabel", "Text &Labels",
     "Shows or hides text label under each toolbar button", "", true},
    {ViewProjectContent, "acViewProjectContent", "&Project Content", "", "", true},
    {ViewOptions, "acViewOptions", "Quarrion &Options...", "Open configuration", "", false},
    {HelpContent, "acHelpContent", "&Contents", "", "", false},
    {HelpAbout, "acHelpAbout", "&About...", "", "", false},
    {ItemDownloadStart, "acItemDownloadStart", "&Start", "", "", false},
    {ItemDownloadRestart, "acItemDownloadRestart", "&Restart", "", "", false},
    {ItemDownloadRecover, "acItemDownloadRecover", "Reco&ver", "", "", false},
    {ItemDownloadUpdate, "acItemDownloadUpdate", "&Update", "", "", false},
    {ItemConvertLink, "acItemConvertLink", "&Convert Links", "", "", false},
    {ItemOpen, "acItemOpen", "&Open", "", "", false},
    {ItemOpenFolder, "acItemOpenFolder", "Open &Folder", "", "", false},
    {ItemProperties, "acItemProperties", "&Properties...", "", "", false},
    {ItemDelete, "acItemDelete", "&Delete", "", "", false},
    {ConnectionStop, "acConnectionStop", "&Stop this download", "", "", false},
}};

// A linear membership test over a short literal list; an empty list gives false.
bool In(int32_t state, std::initializer_list<int32_t> states) {
  for (const int32_t s : states) {
    if (s == state) return true;
  }
  return false;
}

}  // namespace

std::span<const TActionSpec> ActionTable() {
  return kActions;
}

const TActionSpec& ActionSpec(TActionId id) {
  return kActions[static_cast<std::size_t>(id)];
}

bool ActionEnabled(TActionId id, const TEnableContext& c) {
  const int32_t s = c.State;
  switch (id) {
    case FileNewProject:
    case FileOpenProject:
    case ProjectWizard:
      // Creating or opening a project is allowed in states 0, 1, 4, 7, 8 and 9. That excludes 3, 5
      // and 6, and also 2 and 10, which StateStatusText reports as running.
      return In(s, {0, 1, 4, 7, 8, 9});
    case FileReopen:
      // Its entries replace the open project, as Open does: never under a run.
      return c.RecentCount > 0 && In(s, {0, 1, 4, 7, 8, 9});
    case FileSaveProject:
    case FileCloseProject:
    case FileDeleteProject:
      return In(s, {1, 4, 7, 8});
    case ProjectGoDownload:
      return In(s, {1, 4, 6, 7, 8});
    case ProjectDownloadStart:
      // Unlike Restart, Recover and Update below, Start is not offered in state 7.
      return In(s, {1, 4, 6, 8});
    case ProjectDownloadRestart:
    case ProjectDownloadRecover:
    case ProjectDownloadUpdate:
      return In(s, {1, 4, 6, 7, 8});
    case ProjectDownloadStop:
      // Stop is enabled only in the two states StateStatusText shows as Running..., namely 2 and
      // 10.
      return In(s, {2, 10});
    case ProjectConvertAllLink:
    case ProjectClearContent:
    case ProjectOpenFolder:
      return In(s, {4, 7, 8});
    case ProjectSetting:
      // This is a negative test: every state except 0, 2 and 9 enables it, including 3, 5 and 10.
      return !In(s, {0, 2, 9});
    case ProjectViewWeb:
      return !In(s, {0, 2, 3, 5, 9});
    case ProjectViewProject:
      // This also needs the error total to differ from the link total. TotalError 3 with TotalLink
      // 3 disables it, and so does a project with 0 of each.
      return In(s, {4, 7, 8}) && c.TotalError != c.TotalLink;
    case FileExit:
    case ProjectProperties:
    case ViewShowToolBar:
    case ViewShowStatusBar:
    case ViewShowTextLabel:
    case ViewProjectContent:
    case ViewOptions:
    case HelpContent:
    case HelpAbout:
    case ItemDownloadStart:
    case ItemDownloadRestart:
    case ItemDownloadRecover:
    case ItemDownloadUpdate:
    case ItemConvertLink:
    case ItemOpen:
    case ItemOpenFolder:
    case ItemProperties:
    case ItemDelete:
    case ConnectionStop:
    case Count:
      // These ids do not depend on the state here; Count is listed so that the switch names every
      // enumerator.
      return true;
  }
  // Reached only for an id value outside the enumerators.
  return true;
}

std::string_view StateStatusText(int32_t state) {
  switch (state) {
    case 0:
      return "No Project";
    case 2:
    case 10:
      return "Running...";
    case 3:
      return "Stopping...";
    case 5:
      return "Pausing...";
    case 6:
      return "Paused";
    case 9:
      return "File Error!";
    default:
      // States 1, 4, 7 and 8, and any value outside 0..10, show Idle.
      return "Idle";
  }
}

}  // namespace quarrion
