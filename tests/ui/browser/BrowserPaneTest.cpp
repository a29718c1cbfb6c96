#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <filesystem>
#include <fstream>

#include "tests/ui/UiTestApp.h"
#include "ui/LeakSuppressions.h"
#include "ui/browser/BrowserPane.h"
#include "ui/frmMain.h"

// The web engine's own code deletes some objects through a base of another
// size; that is its fault, not this program's, and would stop every test here.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {
  return "new_delete_type_mismatch=0";
}
#endif

namespace quarrion {
namespace {

namespace fs = std::filesystem;

constexpr int kLoadTimeoutMs = 60000;

// A project folder holding saved pages of the fixture site, as a crawl leaves them.
class BrowserPaneTest : public testing::Test {
 protected:
  void SetUp() override {
    EnsureTestApp();
    char pattern[] = "/tmp/quarrion-browserXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    site_ = root_ / "Fixture" / "127.0.0.1";
    fs::create_directories(site_);
    for (const char* name : {"index.html", "a.html", "target.html", "style.css"})
      fs::copy_file(fs::path(QUARRION_FIXTURES_DIR) / "site" / name, site_ / name);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  QString Page(const char* name) const { return QString::fromStdString((site_ / name).string()); }

  // Opens `address` the way `open` does and waits for the navigation to complete.
  bool Load(TBrowserPane& pane, const std::function<void()>& open) {
    QSignalSpy done(&pane, &TBrowserPane::NavigationCompleted);
    open();
    return QTest::qWaitFor([&] { return !done.isEmpty(); }, kLoadTimeoutMs);
  }

  fs::path root_;
  fs::path site_;
};

TEST_F(BrowserPaneTest, SavedPageOpensWithItsTitleAndIsRecorded) {
  TBrowserPane pane;
  pane.resize(800, 600);
  pane.show();
  EXPECT_EQ(pane.View(), nullptr);  // no page asked for yet

  QSignalSpy activated(&pane, &TBrowserPane::ActivateRequested);
  ASSERT_TRUE(Load(pane, [&] { pane.Show(Page("index.html")); }));
  ASSERT_NE(pane.Profile(), nullptr);
  EXPECT_TRUE(pane.Profile()->isOffTheRecord());
  EXPECT_FALSE(
      pane.Profile()->settings()->testAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls));
  EXPECT_EQ(activated.count(), 1);
  EXPECT_EQ(pane.View()->title(), "Fixture home");
  EXPECT_EQ(pane.History().Addresses(), QStringList{Page("index.html")});
  EXPECT_EQ(pane.History().Titles(), QStringList{"Fixture home"});
  EXPECT_EQ(pane.AddressList(), QStringList{Page("index.html")});
  EXPECT_EQ(pane.AddressText(), Page("index.html"));
  EXPECT_FALSE(pane.Busy());
  EXPECT_FALSE(pane.BackAction()->isEnabled());
}

TEST_F(BrowserPaneTest, BackAndForwardMoveThroughTheOwnHistory) {
  TBrowserPane pane;
  pane.resize(800, 600);
  pane.show();
  for (const char* name : {"index.html", "a.html", "target.html"})
    ASSERT_TRUE(Load(pane, [&] { pane.Show(Page(name)); })) << name;
  EXPECT_EQ(pane.History().Index(), 2);
  EXPECT_EQ(pane.AddressList(), (QStringList{Page("target.html"), Page("a.html"), Page("index.html")}));
  ASSERT_EQ(pane.BackMenu()->actions().size(), 2);
  EXPECT_EQ(pane.BackMenu()->actions()[0]->text(), "Page A");
  EXPECT_TRUE(pane.BackAction()->isEnabled());
  EXPECT_FALSE(pane.ForwardAction()->isEnabled());

  ASSERT_TRUE(Load(pane, [&] { pane.BackAction()->trigger(); }));
  EXPECT_EQ(pane.View()->title(), "Page A");
  EXPECT_EQ(pane.History().Index(), 1);
  // Back from the menu's second entry: two places.
  ASSERT_TRUE(Load(pane, [&] { pane.ForwardAction()->trigger(); }));
  EXPECT_EQ(pane.View()->title(), "Target");
  ASSERT_TRUE(Load(pane, [&] { pane.BackMenu()->actions()[1]->trigger(); }));
  EXPECT_EQ(pane.View()->title(), "Fixture home");
  EXPECT_EQ(pane.History().Index(), 0);
  EXPECT_EQ(pane.History().Count(), 3);
  EXPECT_FALSE(pane.BackAction()->isEnabled());
  EXPECT_TRUE(pane.ForwardAction()->isEnabled());
  ASSERT_EQ(pane.ForwardMenu()->actions().size(), 2);
  EXPECT_EQ(pane.ForwardMenu()->actions()[1]->text(), "Target");
  ASSERT_TRUE(Load(pane, [&] { pane.ForwardAction()->trigger(); }));
  EXPECT_EQ(pane.View()->title(), "Page A");

  // Refresh loads the page again and records nothing, nor reorders the list.
  const QStringList list = pane.AddressList();
  ASSERT_TRUE(Load(pane, [&] { pane.RefreshAction()->trigger(); }));
  EXPECT_EQ(pane.History().Count(), 3);
  EXPECT_EQ(pane.History().Index(), 1);
  EXPECT_EQ(pane.AddressList(), list);

  // A new page from the middle drops the page ahead.
  ASSERT_TRUE(Load(pane, [&] { pane.Show(Page("index.html")); }));
  EXPECT_EQ(pane.History().Addresses(),
            (QStringList{Page("index.html"), Page("a.html"), Page("index.html")}));
  EXPECT_FALSE(pane.ForwardAction()->isEnabled());
}

TEST_F(BrowserPaneTest, SavedPageShowsItsPicturesButReadsNothingOutsideTheCopy) {
  // The secret lies next to the project folder; the page's own picture inside it.
  std::ofstream(root_ / "secret.txt") << "the user's secret";
  fs::copy_file(fs::path(QUARRION_FIXTURES_DIR) / "site" / "img" / "logo.gif", site_ / "logo.gif");
  std::ofstream(site_ / "thief.html")
      << "<html><head><title>waiting</title><script>\n"
         "var shown = '';\n"
         "function report(what) { if (shown) document.title = shown + ',' + what; else shown = what; }\n"
         "var x = new XMLHttpRequest();\n"
         "x.onload = function() { report('read:' + x.responseText); };\n"
         "x.onerror = function() { report('refused'); };\n"
         "try { x.open('GET', '../../secret.txt'); x.send(); } catch (e) { report('refused'); }\n"
         "</script></head><body><img src='logo.gif' onload=\"report('picture')\" "
         "onerror=\"report('no picture')\"></body></html>";
  TBrowserPane pane;
  pane.show();
  pane.Show(Page("thief.html"), QString::fromStdString((root_ / "Fixture").string()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return pane.View() != nullptr && pane.View()->title().contains(','); },
                              kLoadTimeoutMs));
  const QString title = pane.View()->title();
  EXPECT_TRUE(title.contains("refused")) << title.toStdString();
  EXPECT_TRUE(title.contains("picture") && !title.contains("no picture")) << title.toStdString();
  EXPECT_TRUE(pane.LocalFileAllowed(Page("a.html")));
  EXPECT_FALSE(pane.LocalFileAllowed(QString::fromStdString((root_ / "secret.txt").string())));
  EXPECT_FALSE(pane.LocalFileAllowed(Page("../../secret.txt")));
}

// "View Project" in the window shows the copy's start page in the browser pane.
TEST_F(BrowserPaneTest, ViewProjectBrowsesTheSavedCopy) {
  TfrmMain window;
  TCrawlController& c = window.Controller();
  c.ProjectOptions.ProjectName = "Fixture";
  c.ProjectOptions.RootPath = root_.string() + "/";
  c.ProjectOptions.ProjectFile = (root_ / "Fixture.qpr").string();
  c.ProjectOptions.LocalUrl = "127.0.0.1/index.html";
  c.ProjectOptions.TotalLink = 4;
  c.ProjectOptions.TotalError = 0;
  c.ProjectState = kStateComplete;
  window.UpdateActions();
  window.RightPages()->setCurrentIndex(0);
  TBrowserPane* pane = window.BrowserPane();
  ASSERT_NE(pane, nullptr);
  ASSERT_TRUE(window.Action(TActionId::ProjectViewProject)->isEnabled());
  ASSERT_TRUE(Load(*pane, [&] { window.Action(TActionId::ProjectViewProject)->trigger(); }));
  EXPECT_EQ(window.RightPages()->currentWidget(), pane);
  EXPECT_EQ(pane->View()->title(), "Fixture home");
  EXPECT_EQ(pane->AddressText(), Page("index.html"));
  // The copy is browsed by its links too: a page's own navigation is recorded.
  ASSERT_TRUE(Load(*pane, [&] { pane->View()->page()->runJavaScript("location.href = 'a.html';"); }));
  EXPECT_EQ(pane->View()->title(), "Page A");
  EXPECT_EQ(pane->History().Count(), 2);
  c.ProjectState = kStateNoProject;
}

}  // namespace
}  // namespace quarrion
