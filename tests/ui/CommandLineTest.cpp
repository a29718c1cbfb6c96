/*
 * Checks ParseCommandLine and then StartUpAction with the wizard setting on and off. A /zjx or /ie
 * switch in any case sets its start mode even when its argument is missing, but only a non-empty
 * argument counts as a parameter. A lone file or a dash switch leaves the mode at none. With a
 * parameter, a project loads and an address starts a new project.
 */
#include <gtest/gtest.h>

#include "ui/CommandLine.h"

namespace quarrion {
namespace {

TEST(CommandLine, SwitchesInAnyCaseWithAndWithoutTheirArgument) {
  struct Case {
    std::vector<std::string> Args;
    int32_t Mode;
    std::string Param;
    bool Has;
    bool ShowWizard;
    TStartAction Action;
  };
  const Case cases[] = {
      {{}, kStartNone, "", false, false, TStartAction::Nothing},
      {{}, kStartNone, "", false, true, TStartAction::RunWizard},
      {{"/ZJX", "/tmp/a b.ZJX"}, kStartProject, "/tmp/a b.ZJX", true, true, TStartAction::LoadProject},
      {{"/zjx", "p.zjx", "extra"}, kStartProject, "p.zjx", true, false, TStartAction::LoadProject},
      {{"/Ie", "http://127.0.0.1/"}, kStartUrl, "http://127.0.0.1/", true, true, TStartAction::NewProject},
      // A switch without its argument is no switch.
      {{"/ie"}, kStartUrl, "", false, true, TStartAction::RunWizard},
      {{"/ie"}, kStartUrl, "", false, false, TStartAction::Nothing},
      {{"/zjx", ""}, kStartProject, "", false, false, TStartAction::Nothing},
      // Anything else is ignored, even a project file on its own.
      {{"p.zjx"}, kStartNone, "", false, false, TStartAction::Nothing},
      {{"-zjx", "p.zjx"}, kStartNone, "", false, false, TStartAction::Nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args.empty() ? std::string("(none)") : c.Args[0]);
    const TStartRequest r = ParseCommandLine(c.Args);
    EXPECT_EQ(r.StartMode, c.Mode);
    EXPECT_EQ(r.StartParam, c.Param);
    EXPECT_EQ(r.HasStartParam, c.Has);
    // With no parameter, the action follows the wizard flag alone: RunWizard when it is set,
    // otherwise Nothing.
    EXPECT_EQ(StartUpAction(r, c.ShowWizard), c.Action);
  }
}

}  // namespace
}  // namespace quarrion
