#include <gtest/gtest.h>

#include <set>
#include <string>

#include "foundation/JX_types.h"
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
    EXPECT_EQ(EnabledStates(id), states) << ActionSpec(id).Name;
  }
}

TEST(ActionTable, ReopenAndViewProjectNeedTheirData) {
  TEnableContext c;
  EXPECT_FALSE(ActionEnabled(FileReopen, c));
  c.RecentCount = 1;
  EXPECT_TRUE(ActionEnabled(FileReopen, c));
  // Nothing to browse offline when every found link failed.
  c.TotalLink = 5;
  c.TotalError = 5;
  EXPECT_EQ(EnabledStates(ProjectViewProject, c), "");
  c.TotalError = 2;
  EXPECT_EQ(EnabledStates(ProjectViewProject, c), "478");
}

TEST(ActionTable, ItemActionsFollowTheSelectedItem) {
  struct Case {
    TItemSelection Sel;
    int32_t State;
    bool Start, Restart, Recover, Open, OpenFolder, Properties, ConvertLinks;
  };
  const TItemSelection none{};
  const TItemSelection root{true, true, 0, true};
  const TItemSelection fresh{true, false, dfQueued, false};
  const TItemSelection saved{true, false, dfDone, true};
  const TItemSelection failed{true, false, dfDone | dfError, false};
  const TItemSelection receiving{true, false, dfReceiving, false};
  const Case cases[] = {
      {none, 4, false, false, false, false, false, false, false},
      {root, 4, false, false, false, false, true, true, false},
      {root, 8, false, false, false, false, false, true, false},
      {root, 2, false, false, false, false, false, false, false},
      {fresh, 4, true, false, false, false, false, true, false},
      {saved, 4, false, true, false, true, true, true, true},
      {failed, 4, false, true, true, false, false, true, false},
      {receiving, 2, true, false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    TEnableContext context;
    context.State = c.State;
    context.Selection = c.Sel;
    SCOPED_TRACE(testing::Message() << "flags " << c.Sel.Flags << " root " << c.Sel.Root << " state "
                                    << c.State);
    EXPECT_EQ(ActionEnabled(ItemDownloadStart, context), c.Start);
    EXPECT_EQ(ActionEnabled(ItemDownloadRestart, context), c.Restart);
    EXPECT_EQ(ActionEnabled(ItemDownloadUpdate, context), c.Restart);
    EXPECT_EQ(ActionEnabled(ItemDownloadRecover, context), c.Recover);
    EXPECT_EQ(ActionEnabled(ItemOpen, context), c.Open);
    EXPECT_EQ(ActionEnabled(ItemOpenFolder, context), c.OpenFolder);
    EXPECT_EQ(ActionEnabled(ItemProperties, context), c.Properties);
    EXPECT_EQ(ActionEnabled(ItemConvertLink, context), c.ConvertLinks);
  }
}

TEST(ActionTable, EveryActionOnceInOrderWithItsShortcut) {
  std::set<std::string_view> names;
  std::size_t i = 0;
  for (const TActionSpec& spec : ActionTable()) {
    EXPECT_EQ(static_cast<std::size_t>(spec.Id), i++);
    EXPECT_TRUE(names.insert(spec.Name).second) << spec.Name;
    EXPECT_FALSE(spec.Caption.empty());
  }
  EXPECT_EQ(ActionSpec(ProjectDownloadStart).Shortcut, "F5");
  EXPECT_EQ(ActionSpec(ProjectDownloadStop).Shortcut, "Ctrl+C");
  EXPECT_EQ(ActionSpec(ViewOptions).Caption, "Quarrion Options...");
  EXPECT_EQ(ActionSpec(ProjectDownloadRecover).Hint, "Start downloading failed URL's");
}

TEST(ActionTable, StatePanelTexts) {
  const char* const expected[] = {"No Project", "Idle",        "Running...", "Stopping...",
                                  "Idle",       "Pausing...",  "Paused",     "Idle",
                                  "Idle",       "File Error!", "Running..."};
  for (int32_t s = 0; s <= 10; ++s) EXPECT_EQ(StateStatusText(s), expected[s]) << s;
}

}  // namespace
}  // namespace quarrion
