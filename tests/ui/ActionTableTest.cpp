/*
 * Checks the action table: the project states 0..10 in which each action is enabled, how recent
 * entries and link counts gate two actions, row order and names, and the state panel texts.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ui/ActionTable.h"

namespace quarrion {
namespace {

using enum TActionId;

// The states 0..10 in which an action is enabled, as a string of digits
// ("A" for 10), with no selection.
std::string EnabledStates(TActionId id, TEnableContext context = {}) {
  std::string out;
  for (int32_t s = 0; s <= 10; ++s) {
    context.State = s;
    // State 10 is written as "A" so each state stays one character; with only states 3 and 7
    // enabled the result is "37".
    if (ActionEnabled(id, context)) out += s == 10 ? 'A' : static_cast<char>('0' + s);
  }
  return out;
}

TEST(ActionTable, ProjectActionsFollowTheProjectState) {
  const std::pair<TActionId, std::string> cases[] = {
      {FileNewProject, "014789"},
      {FileOpenProject, "014789"},
      {ProjectWizard, "014789"},
      {FileSaveProject, "1478"},
      {FileCloseProject, "1478"},
      {FileDeleteProject, "1478"},
      {ProjectGoDownload, "14678"},
      {ProjectDownloadStart, "1468"},
      {ProjectDownloadRestart, "14678"},
      {ProjectDownloadRecover, "14678"},
      {ProjectDownloadUpdate, "14678"},
      {ProjectDownloadStop, "2A"},
      {ProjectConvertAllLink, "478"},
      {ProjectClearContent, "478"},
      {ProjectOpenFolder, "478"},
      {ProjectSetting, "1345678A"},
      {ProjectViewWeb, "14678A"},
      {FileExit,
       "012345678"
       "9A"},
      {ViewOptions, "0123456789A"},
      {HelpAbout, "0123456789A"},
  };
  for (const auto& [id, states] : cases) {
    // The action's name tags a failing case, so the report shows which row differs.
    EXPECT_EQ(EnabledStates(id), states) << ActionSpec(id).Name;
  }
}

TEST(ActionTable, ReopenAndViewProjectNeedTheirData) {
  TEnableContext c;
  // With the default context, which has no recent entries, Reopen is enabled in no state.
  EXPECT_EQ(EnabledStates(FileReopen, c), "");
  // Its entries replace the open project as Open does: never while a run goes.
  c.RecentCount = 1;
  // One recent entry makes Reopen follow Open exactly, state by state.
  EXPECT_EQ(EnabledStates(FileReopen, c), EnabledStates(FileOpenProject, c));
  // Nothing to browse offline when every found link failed.
  c.TotalLink = 5;
  c.TotalError = 5;
  EXPECT_EQ(EnabledStates(ProjectViewProject, c), "");
  c.TotalError = 2;
  // Two of five links failed, so some remain, and ProjectViewProject follows the states 4, 7 and
  // 8.
  EXPECT_EQ(EnabledStates(ProjectViewProject, c), "478");
}

TEST(ActionTable, EveryActionOnceInOrderWithItsShortcut) {
  std::set<std::string_view> names;
  std::size_t i = 0;
  for (const TActionSpec& row : ActionTable()) {
    // A row's id must equal its position, and its name must be new to the set; insert returning
    // false marks a duplicate.
    EXPECT_EQ(static_cast<std::size_t>(row.Id), i++);
    EXPECT_TRUE(names.insert(row.Name).second) << row.Name;
    EXPECT_FALSE(row.Caption.empty());
  }
  EXPECT_EQ(ActionSpec(ProjectDownloadStart).Shortcut, "F5");
  EXPECT_EQ(ActionSpec(ProjectDownloadStop).Shortcut, "Ctrl+C");
  EXPECT_EQ(ActionSpec(ViewOptions).Caption, "Quarrion &Options...");
  EXPECT_EQ(ActionSpec(ProjectDownloadRecover).Hint, "Start downloading failed URL's");
}

TEST(ActionTable, StatePanelTexts) {
  const char* const expected[] = {"No Project", "Idle",        "Running...", "Stopping...",
                                  "Idle",       "Pausing...",  "Paused",     "Idle",
                                  "Idle",       "File Error!", "Running..."};
  // expected is indexed by state, so it needs exactly eleven texts, one for each state 0..10.
  for (int32_t s = 0; s <= 10; ++s) EXPECT_EQ(StateStatusText(s), expected[s]) << s;
}

}  // namespace
}  // namespace quarrion
