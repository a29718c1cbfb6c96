/*
 * Checks the report and tree view controls by rendering, and checks ShellOpen through hooks it
 * lets tests replace. Views are grabbed into white-filled images and compared pixel by pixel, so a
 * background setting, a cut-off cell or a restored colour shows up as a difference or a match.
 * ShellOpen is first driven through a launcher that only records the command, then for real
 * against a script named xdg-open found through a narrowed PATH. Failures are caught by a replaced
 * failure report. Each test puts back the hook it replaced.
 */
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QStandardItemModel>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/PeerProcess.h"
#include "support/TestFiles.h"
#include "tests/ui/UiTestApp.h"
#include "ui/LeakSuppressions.h"
#include "ui/views/ShellOpen.h"
#include "ui/views/uReportView.h"
#include "ui/views/uTreeView.h"

namespace quarrion {
namespace {

// Renders the widget onto a white-filled image of its own size, so grabs of equally sized views
// compare equal exactly when they paint the same pixels.
QImage Grab(QWidget& w) {
  QImage image(w.size(), QImage::Format_ARGB32);
  image.fill(Qt::white);
  w.render(&image);
  return image;
}

// Two columns and five rows: each first cell holds longText, each second cell holds "next 0" to
// "next 4".
void Fill(QStandardItemModel& model, const QString& longText) {
  model.setColumnCount(2);
  for (int r = 0; r < 5; ++r)
    model.appendRow({new QStandardItem(longText), new QStandardItem(QString("next %1").arg(r))});
}

TEST(ReportView, WithoutAPictureUseBackgroundChangesNothing) {
  EnsureTestApp();
  QStandardItemModel model;
  Fill(model, "row");
  TajReportView off;
  TajReportView on;
  for (TajReportView* v : {&off, &on}) {
    v->setModel(&model);
    v->resize(240, 120);
  }
  // Switching the background on with no picture set must leave the view painted exactly as the one
  // left off.
  on.SetUseBackground(true);
  EXPECT_FALSE(on.BackgroundInForce());
  EXPECT_EQ(Grab(on), Grab(off));

  // With a picture it shows through.
  QPixmap picture(8, 8);
  picture.fill(QColor(10, 200, 30));
  on.SetBackgroundImage(picture);
  EXPECT_TRUE(on.BackgroundInForce());
  const QImage shown = Grab(on);
  // A pixel sampled three in from the bottom-right corner takes the picture's colour.
  EXPECT_EQ(shown.pixelColor(shown.width() - 3, shown.height() - 3), QColor(10, 200, 30));
}

TEST(ReportView, LongTextEndsWithAnEllipsisInsideItsColumn) {
  EnsureTestApp();
  QStandardItemModel model;
  Fill(model, QString(200, QChar('W')));
  TajReportView view;
  view.setModel(&model);
  // The 20 given for each column comes back below as the smallest size its header section keeps.
  view.SetColumns({{"A", Qt::AlignLeft, 20, 80}, {"B", Qt::AlignLeft, 20, 120}});
  view.resize(260, 120);
  EXPECT_EQ(view.textElideMode(), Qt::ElideRight);
  // The second column's cells hold only their own text: nothing of the first spills in.
  QStandardItemModel shortModel;
  Fill(shortModel, "W");
  TajReportView reference;
  reference.setModel(&shortModel);
  reference.SetColumns({{"A", Qt::AlignLeft, 20, 80}, {"B", Qt::AlignLeft, 20, 120}});
  reference.resize(260, 120);
  const QRect second = view.visualRect(model.index(0, 1));
  // visualRect is in viewport coordinates, so it is shifted by the viewport's position to crop the
  // same cells from both whole-widget grabs.
  const QImage a = Grab(view).copy(second.translated(view.viewport()->pos()));
  const QImage b = Grab(reference).copy(second.translated(reference.viewport()->pos()));
  EXPECT_EQ(a, b);
  // A column is never narrower than its minimum.
  view.header()->resizeSection(0, 5);
  // Asking for 5 pixels leaves the section at its 20-pixel minimum.
  EXPECT_EQ(view.header()->sectionSize(0), 20);
}

TEST(TreeView, ItsOwnColourComesBackWhenThePictureGoes) {
  EnsureTestApp();
  TajTreeView tree;
  tree.SetColor(QColor(250, 250, 240));
  QPixmap picture(4, 4);
  picture.fill(Qt::blue);
  tree.SetBackgroundImage(picture);
  tree.SetUseBackground(true);
  EXPECT_TRUE(tree.BackgroundInForce());
  // The colour restored later must be this one, set while the picture was showing, not the one set
  // before it.
  tree.SetColor(QColor(1, 2, 3));  // changed while the picture shows
  tree.SetBackgroundImage(QPixmap());
  EXPECT_FALSE(tree.BackgroundInForce());
  EXPECT_EQ(tree.palette().color(QPalette::Base), QColor(1, 2, 3));
}

TEST(ShellOpen, PassesTheTargetAsOneArgumentToXdgOpen) {
  std::vector<TShellCommand> seen;
  const TShellLauncher previous = SetShellLauncher([&](const TShellCommand& c) {
    seen.push_back(c);
    return true;
  });
  EXPECT_TRUE(ShellOpen("/tmp/a folder/it's; rm -rf ~"));
  EXPECT_TRUE(ShellOpen("-n.html"));
  // An empty target is refused before the launcher is called, so only two commands are recorded.
  EXPECT_FALSE(ShellOpen(""));
  SetShellLauncher(previous);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Program, "xdg-open");
  // Spaces, a quote and a semicolon all stay inside a single argument.
  EXPECT_EQ(seen[0].Arguments, (std::vector<std::string>{"/tmp/a folder/it's; rm -rf ~"}));
  // Never read as an option.
  EXPECT_EQ(seen[1].Arguments, (std::vector<std::string>{"./-n.html"}));
}

// The program path for one test: only `folder`, so the desktop opener is
// what the test put there, or missing.
class TProgramPath {
 public:
  explicit TProgramPath(const std::string& folder) {
    // PATH is saved so the destructor can put it back, then narrowed to `folder` alone.
    if (const char* path = std::getenv("PATH")) saved_ = path;
    ::setenv("PATH", folder.c_str(), 1);
  }
  ~TProgramPath() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// A desktop opener that writes its argument next to itself, says `said` on
// its error stream and ends with `exitCode`.
void FakeOpener(const std::string& folder, int exitCode, const std::string& said) {
  const std::string path = folder + "/xdg-open";
  std::ofstream(path) << "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.arg\"\nprintf '" << said << "' >&2\nexit "
                      << exitCode << "\n";
  // Owner read, write and execute, so the script can be run.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(ShellOpen, AnOpenerThatIsMissingOrFailsIsReportedWithTheTargetAndWhy) {
  EnsureTestApp();
  struct TCase {
    const char* Name;
    bool Install;
    int ExitCode;
    const char* Said;
    bool Started;
    const char* Reason;  // part of the reason given; "" when nothing is reported
  };
  // A missing opener fails without starting. A failing one starts and is reported with its error
  // text, or with its exit code when it printed nothing.
  const TCase cases[] = {
      {"missing", false, 0, "", false, "\"xdg-open\" is not installed"},
      {"failing", true, 4, "xdg-open: no method available for opening it", true,
       "no method available for opening it"},
      {"failing silently", true, 3, "", true, "exit code 3"},
      {"working", true, 0, "", true, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    testsupport::TScratchDir scratch;
    if (c.Install) FakeOpener(scratch.Path(), c.ExitCode, c.Said);
    std::vector<std::pair<std::string, std::string>> reports;
    const TShellFailureReport previous = SetShellFailureReport(
        [&](const std::string& target, const std::string& reason) { reports.emplace_back(target, reason); });
    // The space and the trailing slash must reach the opener unchanged as its first argument.
    const std::string target = scratch.Path() + "/saved folder/";
    {
      // PATH stays narrowed only for the call itself.
      TProgramPath path(scratch.Path());
      EXPECT_EQ(ShellOpen(target), c.Started);
    }
    // The opener runs on its own; its end is heard in the event loop.
    EXPECT_TRUE(WaitFor([] { return ShellOpenersRunning() == 0; }));
    if (c.Install) {
      EXPECT_EQ(testsupport::ReadFile(scratch.Path() + "/xdg-open.arg"), target);
    }
    if (std::string(c.Reason).empty()) {
      EXPECT_TRUE(reports.empty());
    } else {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].first, target);
      EXPECT_NE(reports[0].second.find(c.Reason), std::string::npos) << reports[0].second;
    }
    SetShellFailureReport(previous);
  }
}

}  // namespace
}  // namespace quarrion
