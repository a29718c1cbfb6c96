// The project views through whole crawls: nginx on loopback serves a small
// site, the crawl controller mirrors it with the real item threads, and the
// views' models follow every report (checked by Qt's model tester as they
// change); at the end of each run they show exactly the controller's items
// and tree, also after a page's subtree was dropped and fetched again.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "engine/CrawlController.h"
#include "foundation/JX_const.h"
#include "support/FileTypes.h"
#include "support/HttpPeers.h"
#include "support/PumpUntil.h"
#include "tests/ui/UiTestApp.h"
#include "tests/ui/views/ViewsTestProject.h"
#include "ui/LeakSuppressions.h"
#include "ui/views/ConnectionListModel.h"
#include "ui/views/ContentTreeModel.h"
#include "ui/views/DownloadListModel.h"

namespace quarrion {
namespace {

constexpr int kRunDeadlineMs = 30000;

void WriteSite(const std::string& dir) {
  std::string index = "<html><head><title>Index</title></head><body>";
  for (int i = 0; i < 30; ++i) {
    const std::string name = "p" + std::to_string(i) + ".html";
    index += "<a href=\"" + name + "\">page " + std::to_string(i) + "</a>\n";
    std::string page = "<html><body><a href=\"index.html\">up</a><a href=\"sub/s" + std::to_string(i) +
                       ".html\">deeper</a><img src=\"img/i" + std::to_string(i % 5) + ".gif\"></body></html>";
    std::ofstream(dir + "/" + name) << page;
    std::filesystem::create_directories(dir + "/sub");
    std::ofstream(dir + "/sub/s" + std::to_string(i) + ".html") << "<html><body>leaf</body></html>";
  }
  index += "<a href=\"missing.html\">gone</a><a href=\"moved\">moved</a></body></html>";
  std::ofstream(dir + "/index.html") << index;
  std::ofstream(dir + "/target.html") << "<html><body>target</body></html>";
  std::filesystem::create_directories(dir + "/img");
  for (int i = 0; i < 5; ++i) std::ofstream(dir + "/img/i" + std::to_string(i) + ".gif") << "GIF89a" << i;
}

// Nodes the model shows below `parent`, itself included.
int ShownNodes(const QAbstractItemModel& model, const QModelIndex& parent) {
  int count = parent.isValid() ? 1 : 0;
  for (int r = 0; r < model.rowCount(parent); ++r) count += ShownNodes(model, model.index(r, 0, parent));
  return count;
}

TEST(ViewsCrawl, ModelsFollowWholeCrawlsAndADroppedSubtree) {
  EnsureTestApp();
  testsupport::TNginx nginx = testsupport::StartNginx();
  ASSERT_TRUE(nginx.process) << nginx.error;
  WriteSite(nginx.SiteDir());

  TViewsTestProject p(false);
  TJXprojectOption project;
  testsupport::AllowEveryFileType(project);
  project.ProjectName = "P";
  project.Url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/index.html";
  project.RootPath = p.scratch.Path() + "/mirror/";
  project.FollowedPageLocation = kLocationSite;
  project.FollowedMediaLocation = kLocationAnywhere;
  project.LevelLimit = 3;
  p.c.ProgramOptions.DownloadDelay = 0;
  p.c.ProgramOptions.NumConnection = 4;
  p.c.ProgramOptions.TimeOut = 10;

  TProjectViews views(p.c, TItemCommandHost{});
  p.view.Views = &views;
  views.ContentReset(p.c.ContentTree.Root());
  QAbstractItemModelTester treeTester(&views.ContentModel(),
                                      QAbstractItemModelTester::FailureReportingMode::Fatal);
  QAbstractItemModelTester listTester(&views.ListModel(),
                                      QAbstractItemModelTester::FailureReportingMode::Fatal);
  QAbstractItemModelTester slotTester(&views.ConnectionModel(),
                                      QAbstractItemModelTester::FailureReportingMode::Fatal);
  views.ContentTree()->resize(400, 600);
  views.ContentTree()->show();
  views.DownloadList()->resize(800, 600);
  views.DownloadList()->show();
  ASSERT_TRUE(p.c.SetUpProject(project));

  const auto runToEnd = [&](const std::function<void()>& start) {
    const std::size_t ended = p.view.Count("RunEnded");
    start();
    // The window flushes a few times a second; here after every spell of messages.
    const bool done = testsupport::PumpUntil(
        [&] {
          views.Flush();
          QApplication::processEvents();
          return p.view.Count("RunEnded") > ended;
        },
        kRunDeadlineMs);
    testsupport::PumpFor(50);
    views.Flush();
    QApplication::processEvents();
    return done;
  };
  const auto expectMirrored = [&](const char* when) {
    ASSERT_EQ(views.ListModel().rowCount(), static_cast<int>(p.c.DownloadList.Count())) << when;
    for (int row = 0; row < views.ListModel().rowCount(); ++row)
      ASSERT_EQ(views.ListModel().ItemAt(row), p.c.DownloadList.IdAt(static_cast<std::size_t>(row))) << when;
    EXPECT_EQ(ShownNodes(views.ContentModel(), QModelIndex()), static_cast<int>(p.c.ContentTree.Count()))
        << when;
  };

  ASSERT_TRUE(runToEnd([&] { p.c.StartProjectDownload(); }));
  EXPECT_EQ(p.c.ProjectState, kStateComplete);
  EXPECT_GT(p.c.DownloadList.Count(), 60u);
  expectMirrored("after the first run");

  // The start page fetched again: its subtree goes and comes back.
  const TItemId start = p.c.DownloadList.IdAt(0);
  ASSERT_TRUE(runToEnd([&] { views.Commands().RestartItem(TItemTarget{false, kNoNode, start}); }));
  expectMirrored("after the start page's subtree was fetched again");
  EXPECT_GT(p.c.DownloadList.Count(), 60u);
  p.view.Views = nullptr;
}

}  // namespace
}  // namespace quarrion
