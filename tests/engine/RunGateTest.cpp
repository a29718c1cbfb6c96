// Runs and the commands that ask the person, with real runs on loopback:
// nothing scheduled starts behind a dialog, a schedule belongs to the open
// project, and an answer acts only on the project and the state it was
// asked about. Every test runs under AddressSanitizer, which is what tells
// an item list emptied under a run's workers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/DialUp.h"
#include "engine/JX_project.h"
#include "engine/ProjectCommands.h"
#include "engine/RunGate.h"
#include "foundation/JX_const.h"
#include "platform/DateTime.h"
#include "platform/MessageQueue.h"
#include "support/FakeProjectWindow.h"
#include "support/FileTypes.h"
#include "support/LoopbackRunOptions.h"
#include "support/PumpUntil.h"
#include "support/RecordingCrawlView.h"
#include "support/SlowSite.h"
#include "support/TestFiles.h"

namespace quarrion {
namespace {

namespace fs = std::filesystem;
using testsupport::PumpFor;
using testsupport::PumpUntil;
using testsupport::ReadFile;

TEST(RunGate, HoldsNestAndARunDeferredForAProjectIsDroppedWithIt) {
  TRunGate gate;
  int opened = 0;
  gate.OnOpened = [&] { ++opened; };
  {
    const TRunGate::THold outer = gate.Hold();
    {
      const TRunGate::THold inner = gate.Hold();
      gate.Defer();
    }
    // The inner dialog closed; the outer one still holds everything back.
    EXPECT_TRUE(gate.Held());
    EXPECT_EQ(opened, 0);
    EXPECT_FALSE(gate.TakeDeferred());
  }
  EXPECT_EQ(opened, 1);
  EXPECT_TRUE(gate.TakeDeferred());
  EXPECT_FALSE(gate.TakeDeferred());

  gate.Defer();
  const TRunGate::TPin pin = gate.Pin();
  gate.StateChanged();
  EXPECT_FALSE(gate.Unchanged(pin));
  EXPECT_TRUE(gate.SameProject(pin));
  gate.ProjectChanged();
  EXPECT_FALSE(gate.SameProject(pin));
  EXPECT_FALSE(gate.TakeDeferred());
}

// One person's window with the project "P" in a folder of its own, copied
// once already (so it is complete, with a copy to lose), and a second
// project "Q" beside it, listed as used last.
class TDesk {
 public:
  TDesk() {
    std::string pattern = (fs::temp_directory_path() / "rungateXXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) top = pattern;
    root = top + "/root";
    fs::create_directories(root);
    c.ProgramOptions.DefaultDir = top + "/new";
    testsupport::SetLoopbackRunOptions(c.ProgramOptions, 3);
    c.ApplyOptions();
    TJXprojectOption other = Options("Q");
    other.ProjectFolder = ProjectFolderOf(other);
    other.Status = kStateReady;
    otherFile = root + "/Q.ZJX";
    SaveProjectOptions(otherFile, other);
  }
  ~TDesk() {
    site.Hold(false);
    PumpUntil([&] { return !c.RunActive(); }, 20000);
    std::error_code ignored;
    fs::remove_all(top, ignored);
  }

  TJXprojectOption Options(const std::string& name) const {
    TJXprojectOption p;
    testsupport::AllowEveryFileType(p);
    p.ProjectName = name;
    p.RootPath = root;
    p.Url = site.Url("/index.html");
    p.LevelLimit = -1;
    p.FollowedPageLocation = kLocationSite;
    p.FollowedMediaLocation = kLocationAnywhere;
    return p;
  }
  // Makes P and copies the site once.
  bool MakeCopiedProject() {
    if (!CreateProject(session, Options("P"))) return false;
    session.Recent.Add(otherFile);
    c.StartProjectDownload();
    return RunEnds() && c.ProjectState == kStateComplete && fs::exists(CopiedPage());
  }
  std::string CopiedPage() const { return site.Mirror(root + "/P/") + "a.html"; }
  bool RunEnds() {
    const std::size_t ended = view.Count("RunEnded");
    return PumpUntil([&] { return view.Count("RunEnded") > ended && !c.RunActive(); }, 20000);
  }
  // A restart of P that lasts until the slow page is let go.
  void StartLastingRun() {
    site.Hold(true);
    c.GoDownload();
  }
  // A restart of P that starts and ends.
  bool RunOnceMore() {
    c.GoDownload();
    return RunEnds();
  }
  void MakeScheduleDue() {
    c.ProjectOptions.Schedule.Kind = 1;
    c.ProjectOptions.Schedule.NextRun = c.Now() - 1;
  }
  bool Told(std::string_view text) const {
    for (const std::string& message : view.Messages) {
      if (message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string top;
  std::string root;
  std::string otherFile;
  testsupport::TSlowSite site;
  TRecordingCrawlView view;
  TCrawlController c{view};
  testsupport::TFakeProjectWindow window;
  TProjectSession session{c, window};
};

enum class TCommand { Reopen, Open, New, Wizard, DeleteFirst, DeleteSecond, Clear, Settings };
// What happens around the command's dialog.
enum class TWhen {
  RunBefore,        // a run goes when the command is chosen
  ScheduleDue,      // the project's once-schedule comes due while the dialog is open
  RunGoesOn,        // a run starts behind the dialog and still goes when it is answered
  RunComesAndGoes,  // a run starts and ends behind the dialog
};

const char* Name(TCommand command) {
  static const char* const kNames[] = {"Reopen", "Open",         "New",   "Wizard",
                                       "Delete", "Delete twice", "Clear", "Settings"};
  return kNames[static_cast<int>(command)];
}
const char* Name(TWhen when) {
  static const char* const kNames[] = {"run before", "schedule due", "run goes on", "run comes and goes"};
  return kNames[static_cast<int>(when)];
}

// Every command that replaces, clears, deletes or edits the open project,
// with a run around it, each answered as a person who means it would.
TEST(CommandsBesideRuns, NoCommandPullsTheProjectFromUnderARunNorActsOnAnAnswerARunOutdated) {
  const TCommand commands[] = {TCommand::Reopen, TCommand::Open,        TCommand::New,
                               TCommand::Wizard, TCommand::DeleteFirst, TCommand::DeleteSecond,
                               TCommand::Clear,  TCommand::Settings};
  const TWhen whens[] = {TWhen::RunBefore, TWhen::ScheduleDue, TWhen::RunGoesOn, TWhen::RunComesAndGoes};
  for (const TCommand command : commands) {
    for (const TWhen when : whens) {
      // Reopen asks nothing: only a run already going can meet it.
      if (command == TCommand::Reopen && when != TWhen::RunBefore) continue;
      SCOPED_TRACE(std::string(Name(command)) + ", " + Name(when));
      TDesk desk;
      ASSERT_TRUE(desk.MakeCopiedProject());
      TCrawlController& c = desk.c;
      const std::string projectFile = desk.root + "/P.ZJX";

      std::size_t runsBehindDialog = 0;
      bool dialogSeen = false;
      int confirms = 0;
      // The moment the command's dialog is open.
      const auto whileOpen = [&] {
        dialogSeen = true;
        const std::size_t started = desk.view.Count("RunStarted");
        switch (when) {
          case TWhen::ScheduleDue:
            c.SystemTimerTick();
            platform::PumpPending();
            break;
          case TWhen::RunGoesOn:
            desk.StartLastingRun();
            ASSERT_TRUE(c.RunActive());
            return;
          case TWhen::RunComesAndGoes:
            ASSERT_TRUE(desk.RunOnceMore());
            return;
          case TWhen::RunBefore:
            return;
        }
        runsBehindDialog += desk.view.Count("RunStarted") - started;
      };
      desk.window.WhileOpen = [&](std::string_view dialog) {
        if (dialog != "Confirm") return whileOpen();
        ++confirms;
        if (confirms == (command == TCommand::DeleteSecond ? 2 : 1)) whileOpen();
      };
      if (when == TWhen::ScheduleDue) desk.MakeScheduleDue();
      if (when == TWhen::RunBefore) desk.StartLastingRun();
      const std::size_t startedBefore = desk.view.Count("RunStarted");
      const std::size_t messagesBefore = desk.view.Messages.size();

      TJXprojectOption newProject = desk.Options(command == TCommand::New ? "N" : "W");
      newProject.RootPath = c.ProgramOptions.DefaultDir;
      switch (command) {
        case TCommand::Reopen:
          ReopenRecent(desk.session, 0);
          break;
        case TCommand::Open:
          desk.window.OpenName = desk.otherFile;
          OpenProject(desk.session);
          break;
        case TCommand::New:
          NewProject(desk.session, "", [&](TJXprojectOption& p, std::string_view) {
            whileOpen();
            p = newProject;
            return kResultOk;
          });
          break;
        case TCommand::Wizard: {
          bool show = true;
          RunProjectWizard(desk.session, show,
                           [&](TJXprojectOption& p, bool&) {
                             whileOpen();
                             p = newProject;
                             return kWizardCreate;
                           },
                           {});
          break;
        }
        case TCommand::DeleteFirst:
          desk.window.Answers = {TAnswer::Yes, TAnswer::Yes};
          DeleteProject(desk.session);
          break;
        case TCommand::DeleteSecond:
          desk.window.Answers = {TAnswer::Yes, TAnswer::No};
          DeleteProject(desk.session);
          break;
        case TCommand::Clear:
          desk.window.Answers = {TAnswer::Yes};
          ClearProjectContent(desk.session);
          break;
        case TCommand::Settings:
          EditProjectSettings(desk.session, [&](TJXprojectOption&) {
            whileOpen();
            return true;
          });
          break;
      }
      const bool runAtAnswer = when == TWhen::RunBefore || when == TWhen::RunGoesOn;
      const bool edits = command == TCommand::Settings;
      const bool removes =
          command == TCommand::DeleteFirst || command == TCommand::DeleteSecond || command == TCommand::Clear;
      // A run going when the command is chosen keeps the command from its
      // dialogs (all but the settings, which may be edited during a run).
      EXPECT_EQ(dialogSeen, when != TWhen::RunBefore || edits);
      EXPECT_EQ(runsBehindDialog, 0u);
      // A run at the answer refuses the command; so does one that came and
      // went behind a question about removing the copy it made. A command
      // that asked about the open project says so; one that would replace it
      // says that it runs.
      const bool refused = !edits && (runAtAnswer || (removes && when == TWhen::RunComesAndGoes));
      const char* const refusal =
          removes && when != TWhen::RunBefore ? "changed while the question was open" : "is downloading";
      EXPECT_EQ(refused, desk.Told(refusal))
          << (desk.view.Messages.size() > messagesBefore ? desk.view.Messages.back() : std::string());
      if (refused) {
        // The project stays open as the run left it, its copy and file kept.
        EXPECT_EQ(c.ProjectOptions.ProjectName, "P");
        EXPECT_TRUE(fs::exists(projectFile));
        EXPECT_TRUE(fs::exists(desk.CopiedPage()));
      }
      if (runAtAnswer) {
        // The run goes on to its end and keeps its project: every page copied and listed.
        EXPECT_TRUE(c.RunActive());
        desk.site.Hold(false);
        ASSERT_TRUE(desk.RunEnds());
        EXPECT_EQ(c.ProjectState, kStateComplete);
        EXPECT_EQ(c.ProjectOptions.TotalSaved, 4);
        EXPECT_EQ(ReadFile(desk.site.Mirror(desk.root + "/P/") + "slow.html"), "<p>slow</p>");
        continue;
      }
      if (when == TWhen::ScheduleDue) {
        // The run that came due behind the dialog starts once the command is
        // over, if its project is still the open one, and only once.
        const bool stillOpen = command == TCommand::Clear || command == TCommand::Settings;
        if (stillOpen) {
          ASSERT_TRUE(PumpUntil([&] { return desk.view.Count("RunStarted") > startedBefore; }));
          ASSERT_TRUE(desk.RunEnds());
          EXPECT_TRUE(fs::exists(desk.CopiedPage()));
          EXPECT_EQ(c.ProjectOptions.Schedule.Kind, 0);
        }
        c.SystemTimerTick();
        PumpFor(50);
        EXPECT_EQ(desk.view.Count("RunStarted"), startedBefore + (stillOpen ? 1 : 0));
        if (removes && !stillOpen) {
          EXPECT_EQ(c.ProjectState, kStateNoProject);
        } else {
          EXPECT_EQ(c.ProjectOptions.ProjectName, command == TCommand::Open     ? "Q"
                                                  : command == TCommand::New    ? "N"
                                                  : command == TCommand::Wizard ? "W"
                                                                                : "P");
        }
      }
    }
  }
}

// The settings dialog gives back the schedule it was shown only when the
// person changed it there: a run that came due meanwhile moved it on.
TEST(CommandsBesideRuns, TheSettingsBringBackNoScheduleThatARunUsedUp) {
  TDesk desk;
  ASSERT_TRUE(desk.MakeCopiedProject());
  TCrawlController& c = desk.c;
  desk.MakeScheduleDue();
  const TProjectSchedule asked = c.ProjectOptions.Schedule;
  EditProjectSettings(desk.session, [&](TJXprojectOption& p) {
    // The run the schedule came due for goes behind the dialog, as it did
    // before dialogs held the schedule back, and uses the schedule up; the
    // dialog still holds its old copy.
    c.ProjectOptions.Schedule = {};
    EXPECT_TRUE(desk.RunOnceMore());
    EXPECT_TRUE(p.Schedule == asked);
    return true;
  });
  EXPECT_EQ(c.ProjectOptions.Schedule.Kind, 0);

  // A schedule the person set in the dialog is taken.
  TProjectSchedule daily;
  daily.Kind = 2;
  daily.NextRun = c.Now() + 1;
  EditProjectSettings(desk.session, [&](TJXprojectOption& p) {
    p.Schedule = daily;
    return true;
  });
  EXPECT_TRUE(c.ProjectOptions.Schedule == daily);
}

// A run writes into the folder the save folder names: a new one is taken
// only once no run goes, the rest of the settings at once.
TEST(CommandsBesideRuns, TheSaveFolderStaysWhileARunWritesIntoIt) {
  TDesk desk;
  ASSERT_TRUE(desk.MakeCopiedProject());
  TCrawlController& c = desk.c;
  desk.StartLastingRun();
  const std::string elsewhere = desk.top + "/elsewhere";
  EditProjectSettings(desk.session, [&](TJXprojectOption& p) {
    p.RootPath = elsewhere;
    p.LevelLimit = 7;
    return true;
  });
  EXPECT_TRUE(desk.Told("The save folder cannot be changed while the project \"P\" is downloading"));
  EXPECT_EQ(c.ProjectOptions.RootPath, desk.root + "/");
  EXPECT_EQ(c.ProjectOptions.LevelLimit, 7);
  desk.site.Hold(false);
  ASSERT_TRUE(desk.RunEnds());
  EXPECT_EQ(c.ProjectOptions.TotalSaved, 4);
  EXPECT_FALSE(fs::exists(elsewhere + "/P"));
}

// With no project open, after Close or Delete, the schedule's time starts
// nothing and writes nothing.
TEST(CommandsBesideRuns, AClosedOrDeletedProjectsScheduleRunsNothing) {
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "Delete" : "Close");
    TDesk desk;
    ASSERT_TRUE(desk.MakeCopiedProject());
    TCrawlController& c = desk.c;
    TProjectSchedule daily;
    daily.Kind = 2;
    daily.NextRun = c.Now() + 1.0 / 86400;
    c.ProjectOptions.Schedule = daily;
    ASSERT_TRUE(SaveProject(desk.session));
    if (deleted) {
      desk.window.Answers = {TAnswer::Yes, TAnswer::Yes};
      DeleteProject(desk.session);
      ASSERT_FALSE(fs::exists(desk.root + "/P.ZJX"));
    } else {
      CloseProject(desk.session);
    }
    ASSERT_EQ(c.ProjectState, kStateNoProject);
    const std::string before = ReadFile(desk.root + "/P.ZJX");
    const std::size_t started = desk.view.Count("RunStarted");
    c.Now = [] { return platform::Now() + 2; };
    c.SystemTimerTick();
    PumpFor(50);
    EXPECT_EQ(desk.view.Count("RunStarted"), started);
    EXPECT_EQ(ReadFile(desk.root + "/P.ZJX"), before);
    EXPECT_EQ(fs::exists(desk.root + "/P"), !deleted);
  }
}

// The person makes a new project over their own in a shared folder; while
// the Replace question waits, someone else moves the person's folder aside
// and puts a link to the person's private documents at its name. The Yes
// replaces the project that was asked about or nothing: refused, naming
// where the path leads now, and the documents keep every byte.
TEST(CommandsBesideRuns, AReplaceActsOnTheFolderItAskedAboutOrNone) {
  TDesk desk;
  const std::string shared = desk.top + "/shared";
  const std::string vdir = shared + "/vdir";
  const std::string documents = desk.top + "/home/Documents";
  const auto put = [](const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  };
  for (int i = 0; i < 5; ++i)
    put(documents + "/news/letter" + std::to_string(i) + ".txt", "private " + std::to_string(i));
  fs::create_directories(vdir);
  fs::permissions(shared, fs::perms::all);
  TJXprojectOption news = desk.Options("news");
  news.RootPath = vdir;
  news.ProjectFolder = ProjectFolderOf(news);
  SaveProjectOptions(vdir + "/news.ZJX", news);
  put(vdir + "/news/old.html", "old copy");
  const auto snapshot = [](const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file())
        files[entry.path().string().substr(folder.size())] = ReadFile(entry.path());
    }
    return files;
  };
  const auto documentsBefore = snapshot(documents);
  const auto vdirBefore = snapshot(vdir);

  desk.window.Answers = {TAnswer::Yes};
  desk.window.WhileOpen = [&](std::string_view) {
    fs::rename(vdir, shared + "/aside");
    fs::create_directory_symlink(documents, vdir);
    ASSERT_EQ(::lchown(vdir.c_str(), 65534, 65534), 0);
  };
  EXPECT_FALSE(CreateProject(desk.session, news));
  ASSERT_EQ(desk.window.Questions.size(), 1u);
  ASSERT_FALSE(desk.view.Messages.empty());
  EXPECT_NE(desk.view.Messages.back().find(vdir), std::string::npos) << desk.view.Messages.back();
  EXPECT_NE(desk.view.Messages.back().find(documents), std::string::npos) << desk.view.Messages.back();
  EXPECT_EQ(snapshot(documents), documentsBefore);
  EXPECT_FALSE(fs::exists(documents + "/news.ZJX"));
  EXPECT_EQ(snapshot(shared + "/aside"), vdirBefore);
  EXPECT_EQ(desk.c.ProjectState, kStateNoProject);
}

// A line whose hang-up lets the line settle on the main loop, as the real one
// does: no dialog is open meanwhile, and the window's loop goes on.
class TSettlingLine final : public IDialUpLine {
 public:
  bool IsModemConnection() override { return true; }
  bool DialUpAvailable() override { return true; }
  bool HangUpActiveConnection() override {
    ++HangUps;
    WaitOnMainLoop(3000);
    return true;
  }
  int HangUps = 0;
};

// The end of a run hangs up ("Disconnect when done") while the project's
// once-schedule comes due: the due run starts after the end, once, and each
// run's summary tells its own counts.
TEST(CommandsBesideRuns, ARunDueWhileTheEndHangsUpStartsAfterTheEndOnceWithItsOwnCounts) {
  TDesk desk;
  ASSERT_TRUE(desk.MakeCopiedProject());
  TCrawlController& c = desk.c;
  const std::string summary = desk.view.Messages.back();
  ASSERT_NE(summary.find("4 were downloaded"), std::string::npos) << summary;
  TSettlingLine line;
  c.SetDialUpLine(&line);
  c.ProgramOptions.Disconnect = 1;
  std::size_t startedInWait = 0;
  bool due = false;
  // The window's loop while the line settles: its system timer ticks, and
  // the schedule comes due.
  SetMainLoopWait([&](uint32_t) {
    const std::size_t started = desk.view.Count("RunStarted");
    if (!std::exchange(due, true)) desk.MakeScheduleDue();
    c.SystemTimerTick();
    PumpFor(100);
    startedInWait += desk.view.Count("RunStarted") - started;
  });
  const std::size_t startedBefore = desk.view.Count("RunStarted");
  const std::size_t messagesBefore = desk.view.Messages.size();
  const bool ended = desk.RunOnceMore();
  SetMainLoopWait(nullptr);
  ASSERT_TRUE(ended);
  EXPECT_EQ(line.HangUps, 1);
  EXPECT_EQ(startedInWait, 0u);
  // The end was over, its summary told, before the due run started.
  ASSERT_EQ(desk.view.Messages.size(), messagesBefore + 1);
  EXPECT_EQ(desk.view.Messages.back(), summary);
  ASSERT_TRUE(PumpUntil([&] { return desk.view.Count("RunStarted") == startedBefore + 2; }));
  c.ProgramOptions.Disconnect = 0;
  ASSERT_TRUE(desk.RunEnds());
  EXPECT_EQ(c.ProjectState, kStateComplete);
  ASSERT_EQ(desk.view.Messages.size(), messagesBefore + 2);
  EXPECT_EQ(desk.view.Messages.back(), summary);
  EXPECT_EQ(c.ProjectOptions.Schedule.Kind, 0);
  c.SystemTimerTick();
  PumpFor(50);
  EXPECT_EQ(desk.view.Count("RunStarted"), startedBefore + 2);
}

// The window's own hold on the project folder (taken as a program takes it
// before it writes the project file and runs) is told as its own, not as
// another program's run.
TEST(CommandsBesideRuns, AFolderHeldByTheWindowItselfIsToldAsItsOwn) {
  TDesk desk;
  ASSERT_TRUE(desk.MakeCopiedProject());
  ASSERT_TRUE(desk.c.TakeRunLock());
  for (const bool clear : {true, false}) {
    desk.window.Answers = {TAnswer::Yes, TAnswer::Yes};
    clear ? ClearProjectContent(desk.session) : DeleteProject(desk.session);
    EXPECT_EQ(desk.view.Messages.back(), "This window's own run is using the project folder " + desk.root +
                                             "/P/. Wait until it ends, or stop it first.");
  }
  EXPECT_TRUE(fs::exists(desk.CopiedPage()));
  EXPECT_TRUE(fs::exists(desk.root + "/P.ZJX"));
}

}  // namespace
}  // namespace quarrion
