#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QtTest/QTest>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "engine/JX_project.h"
#include "engine/ProjectCommands.h"
#include "engine/RecentList.h"
#include "foundation/JX_const.h"
#include "support/HttpPeers.h"
#include "support/PeerProcess.h"
#include "support/SmallDisk.h"
#include "support/TestFiles.h"
#include "tests/ui/TestWindow.h"
#include "tests/ui/UiTestApp.h"
#include "ui/LeakSuppressions.h"
#include "ui/QueueBridge.h"
#include "ui/frmMain.h"
#include "ui/info/InfoPane.h"
#include "ui/info/SpeedChart.h"
#include "ui/views/ConnectionListModel.h"
#include "ui/views/ContentTreeModel.h"
#include "ui/views/DownloadListModel.h"
#include "ui/views/MyLabel.h"
#include "ui/views/ProjectViews.h"
#include "ui/views/TextRoom.h"

namespace quarrion {
namespace {

using enum TActionId;

// A listener that takes connections and never answers: a request to it stays
// under way until the run is stopped.
class TSilentServer {
 public:
  TSilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 16) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~TSilentServer() { close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(frmMain, FrameActionsMenusAndStatusPanels) {
  EnsureTestApp();
  TTestWindow window;
  EXPECT_EQ(window.windowTitle(), QString("Quarrion"));
  EXPECT_EQ(window.StatusText(1), QString("No Project"));
  // Enabled from the table for "no project".
  EXPECT_TRUE(window.Action(FileNewProject)->isEnabled());
  EXPECT_FALSE(window.Action(FileSaveProject)->isEnabled());
  EXPECT_FALSE(window.Action(ProjectDownloadStart)->isEnabled());
  EXPECT_EQ(window.Action(ProjectDownloadStart)->shortcut(), QKeySequence(Qt::Key_F5));
  EXPECT_EQ(window.Action(ViewOptions)->text(), QString("Quarrion &Options..."));
  // The Download button drops down the four start modes.
  QToolButton* download = window.ToolBar()->findChild<QToolButton*>("tbDownload");
  ASSERT_NE(download, nullptr);
  ASSERT_NE(download->menu(), nullptr);
  EXPECT_EQ(download->menu()->actions().size(), 4);
  EXPECT_EQ(window.ProjectDownloadMenu()->objectName(), QString("mProject"));
  EXPECT_EQ(window.ItemDownloadMenu()->objectName(), QString("mItem"));
  // A hint goes to the first panel and leaves the state panel alone.
  window.resize(1000, 600);
  window.show();
  ASSERT_TRUE(WaitFor([&] { return window.isVisible(); }));
  QStatusTipEvent tip("Creates a new project");
  QApplication::sendEvent(&window, &tip);
  EXPECT_EQ(window.StatusText(0), QString("Creates a new project"));
  EXPECT_EQ(window.StatusText(1), QString("No Project"));
  EXPECT_GE(window.StatusPanelWidth(0), kMinFirstPanel);
  EXPECT_GE(window.StatusPanelWidth(2), 90);
  // "Hide" hides the bottom panel.
  ASSERT_TRUE(window.FreewarePanel()->isVisible());
  TLinkLabel* hide = window.FreewarePanel()->findChild<TLinkLabel*>("lblHide");
  ASSERT_NE(hide, nullptr);
  hide->Activate();
  EXPECT_FALSE(window.FreewarePanel()->isVisible());
}

// A menu entry's access key: the character after its single '&', lower-cased; 0 for none.
QChar AccessKey(const QString& text) {
  for (qsizetype i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '&') continue;
    if (text[i + 1] != '&') return text[i + 1].toLower();
    ++i;
  }
  return QChar();
}

// Every entry of `menu` (and of its sub-menus, each on its own) has a key no
// other entry of its menu has, and is announced by its visible text.
void ExpectAccessKeys(QMenu* menu, const QList<QAction*>& extra = {}) {
  const QString where = menu->title().isEmpty() ? menu->objectName() : menu->title();
  std::map<QChar, QString> keys;
  QList<QAction*> entries = menu->actions();
  entries += extra;
  for (QAction* entry : entries) {
    if (entry->isSeparator()) continue;
    const QChar key = AccessKey(entry->text());
    EXPECT_FALSE(key.isNull()) << where.toStdString() << ": " << entry->text().toStdString();
    if (key.isNull()) continue;
    const auto [at, added] = keys.emplace(key, entry->text());
    EXPECT_TRUE(added) << where.toStdString() << ": " << entry->text().toStdString() << " and "
                       << at->second.toStdString();
    if (entry->menu() != nullptr) ExpectAccessKeys(entry->menu());
  }
  // What is read out is what is shown, without the marker.
  QAccessibleInterface* announced = QAccessible::queryAccessibleInterface(menu);
  ASSERT_NE(announced, nullptr);
  const QList<QAction*> own = menu->actions();
  ASSERT_EQ(announced->childCount(), own.size());
  for (int i = 0; i < own.size(); ++i) {
    if (own[i]->isSeparator()) continue;
    QString shown = own[i]->text();
    for (qsizetype at = 0; (at = shown.indexOf('&', at)) >= 0 && at + 1 < shown.size(); ++at)
      shown.remove(at, 1);
    EXPECT_EQ(announced->child(i)->text(QAccessible::Name), shown) << where.toStdString();
  }
}

TEST(frmMain, EveryMenuEntryHasAnAccessKeyOfItsOwnWithinItsMenu) {
  EnsureTestApp();
  testsupport::TScratchDir scratch;
  // A full Reopen list: ten entries, one with a '&' in its name.
  TRecentList recent;
  for (int i = 10; i >= 1; --i)
    recent.Add(scratch.Path() + "/p" + std::to_string(i) + (i == 3 ? "&q" : "") + ".ZJX");
  ASSERT_TRUE(recent.Save(""));
  TTestWindow window;
  ASSERT_EQ(window.ReopenMenu()->actions().size(), 10);
  EXPECT_EQ(window.ReopenMenu()->actions()[9]->text(),
            "1&0 " + QString::fromStdString(scratch.Path()) + "/p10.ZJX");
  EXPECT_EQ(window.ReopenMenu()->actions()[2]->text(),
            "&3 " + QString::fromStdString(scratch.Path()) + "/p3&&q.ZJX");

  // The menu bar's titles, then each of its menus.
  std::map<QChar, QString> titles;
  for (QAction* title : window.menuBar()->actions()) {
    const QChar key = AccessKey(title->text());
    EXPECT_FALSE(key.isNull()) << title->text().toStdString();
    EXPECT_TRUE(titles.emplace(key, title->text()).second) << title->text().toStdString();
    ASSERT_NE(title->menu(), nullptr);
    ExpectAccessKeys(title->menu());
  }
  EXPECT_EQ(titles.size(), 5u);
  // The views' menus, with the "Start Download" sub-menu either of them puts first.
  QMenu* content = window.findChild<QMenu*>("pmContent");
  ASSERT_NE(content, nullptr);
  for (QMenu* start : {window.ProjectDownloadMenu(), window.ItemDownloadMenu()})
    ExpectAccessKeys(content, {start->menuAction()});
  QMenu* connection = window.findChild<QMenu*>("pmConnection");
  ASSERT_NE(connection, nullptr);
  ExpectAccessKeys(connection);
  ExpectAccessKeys(window.ToolBar()->findChild<QToolButton*>("tbDownload")->menu());
  ASSERT_TRUE(TRecentList().Save(""));
}

TEST(frmMain, TheBottomPanelsLinksAreReachedWithTabAndAnnouncedAsLinks) {
  EnsureTestApp();
  TTestWindow window;
  window.resize(1000, 600);
  ASSERT_TRUE(ShowActive(window));
  QWidget* clickHere = window.FreewarePanel()->findChild<QWidget*>("lblClickHere");
  QWidget* hide = window.FreewarePanel()->findChild<QWidget*>("lblHide");
  ASSERT_NE(clickHere, nullptr);
  ASSERT_NE(hide, nullptr);
  // Tab from the content tree comes round to both links, "Click Here" first.
  window.Views().ContentTree()->setFocus();
  ASSERT_TRUE(WaitFor([&] { return window.Views().ContentTree()->hasFocus(); }, 5000));
  QList<QWidget*> reached;
  for (int i = 0; i < 60 && !hide->hasFocus(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    reached << QApplication::focusWidget();
  }
  ASSERT_TRUE(hide->hasFocus());
  ASSERT_TRUE(reached.contains(clickHere));
  EXPECT_LT(reached.indexOf(clickHere), reached.indexOf(hide));
  for (QWidget* link : {clickHere, hide}) {
    QAccessibleInterface* announced = QAccessible::queryAccessibleInterface(link);
    ASSERT_NE(announced, nullptr);
    EXPECT_EQ(announced->role(), QAccessible::Link);
  }
  EXPECT_EQ(QAccessible::queryAccessibleInterface(clickHere)->text(QAccessible::Name), "Click Here");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(hide)->text(QAccessible::Name), "Hide");
  QTest::keyClick(hide, Qt::Key_Space);
  EXPECT_FALSE(window.FreewarePanel()->isVisible());
}

TEST(frmMain, CtrlTabInTheLeftPaneNeverShowsAHiddenPage) {
  EnsureTestApp();
  TTestWindow window;
  window.resize(1000, 600);
  ASSERT_TRUE(ShowActive(window));
  QTabWidget* left = window.LeftPages();
  const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {
      {Qt::Key_Tab, Qt::ControlModifier},
      {Qt::Key_PageDown, Qt::ControlModifier},
      {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier},
      {Qt::Key_PageUp, Qt::ControlModifier}};
  for (const auto& [key, modifiers] : keys) {
    window.Views().ContentTree()->setFocus();
    QTest::keyClick(window.Views().ContentTree(), key, modifiers);
    EXPECT_EQ(left->currentWidget(), window.Views().ContentTree()) << key;
    EXPECT_TRUE(left->isTabVisible(left->currentIndex())) << key;
  }
}

// Qt's complaints while a test runs, collected.
class TQtWarnings {
 public:
  TQtWarnings() { previous_ = qInstallMessageHandler(&TQtWarnings::Collect); }
  ~TQtWarnings() { qInstallMessageHandler(previous_); }
  static QStringList& Seen() {
    static QStringList seen;
    return seen;
  }

 private:
  static void Collect(QtMsgType, const QMessageLogContext&, const QString& text) { Seen() << text; }
  QtMessageHandler previous_ = nullptr;
};

TEST(frmMain, EveryKeyRunsItsCommandOnceAfterEachMenuWasOpenedAndClosed) {
  EnsureTestApp();
  TTestWindow window;
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  TQtWarnings warnings;
  TQtWarnings::Seen().clear();
  // Each key's command is counted instead of run (the commands themselves
  // open dialogs); all are enabled, as a project in the right state has them.
  const std::pair<QKeySequence, TActionId> keys[] = {{Qt::Key_F2, FileNewProject},
                                                     {Qt::Key_F3, FileOpenProject},
                                                     {Qt::Key_F5, ProjectDownloadStart},
                                                     {Qt::Key_F6, ProjectDownloadRestart},
                                                     {Qt::Key_F7, ProjectDownloadRecover},
                                                     {Qt::Key_F8, ProjectDownloadUpdate},
                                                     {Qt::CTRL | Qt::Key_C, ProjectDownloadStop}};
  std::map<TActionId, int> runs;
  for (const auto& [key, id] : keys) {
    QAction* action = window.Action(id);
    ASSERT_EQ(action->shortcut(), key);
    QObject::disconnect(action, nullptr, &window, nullptr);
    QObject::connect(action, &QAction::triggered, [&runs, id = id] { ++runs[id]; });
    action->setEnabled(true);
  }
  // Every menu once opened and closed again.
  for (QAction* title : window.menuBar()->actions()) {
    QMenu* menu = title->menu();
    ASSERT_NE(menu, nullptr);
    QTest::mouseClick(window.menuBar(), Qt::LeftButton, {}, window.menuBar()->actionGeometry(title).center());
    ASSERT_TRUE(WaitFor([&] { return menu->isVisible(); })) << title->text().toStdString();
    QTest::keyClick(menu, Qt::Key_Escape);
    ASSERT_TRUE(WaitFor([&] { return !menu->isVisible(); })) << title->text().toStdString();
  }
  for (const auto& [key, id] : keys) {
    QTest::keySequence(&window, key);
    EXPECT_EQ(runs[id], 1) << key.toString().toStdString();
  }
  for (const QString& warning : TQtWarnings::Seen())
    EXPECT_FALSE(warning.contains("Ambiguous shortcut")) << warning.toStdString();
  // One owner per key: no other action of the window carries one of them.
  for (QAction* action : window.findChildren<QAction*>()) {
    for (const auto& [key, id] : keys) {
      if (action == window.Action(id)) continue;
      EXPECT_NE(action->shortcut(), key)
          << action->text().toStdString() << " " << key.toString().toStdString();
    }
  }
}

TEST(frmMain, InANarrowWindowNoStatusPanelOverlapsAnotherAndNoCaptionIsSqueezed) {
  EnsureTestApp();
  TTestWindow window;
  if (!window.Action(ViewShowTextLabel)->isChecked()) window.Action(ViewShowTextLabel)->trigger();
  window.show();
  const QString texts[] = {"Creates a new project", "Stopping...", "1234 requested", "567 queued",
                           "1234.56 KB/s"};
  for (int i = 0; i < 5; ++i) window.SetStatusText(i, texts[i]);
  for (const int width : {1280, 800, 640, 500}) {
    SCOPED_TRACE(width);
    window.resize(width, 480);
    ASSERT_TRUE(WaitFor([&] { return window.width() == width; }));
    QApplication::processEvents();
    // Side by side within the bar, the first never under 250 pixels.
    QStatusBar* bar = window.statusBar();
    int right = -1;
    for (int i = 0; i < kStatusPanelCount; ++i) {
      auto* panel = window.findChild<QLabel*>(QString("StatusPanel%1").arg(i));
      ASSERT_NE(panel, nullptr);
      const QRect place(panel->mapTo(bar, QPoint(0, 0)), panel->size());
      EXPECT_GT(place.left(), right) << i;
      right = place.right();
      if (i < 5) {
        EXPECT_EQ(panel->text(), texts[i]);
      }
    }
    EXPECT_LT(right, bar->width());
    EXPECT_GE(window.StatusPanelWidth(0), kMinFirstPanel);
    // Counters wider than their page scroll sideways: none is out of reach.
    window.ShowDownloadInfo();
    auto* scroll = window.findChild<QScrollArea*>("sbInfo");
    ASSERT_NE(scroll, nullptr);
    EXPECT_LE(window.InfoPane()->width() - scroll->viewport()->width(),
              scroll->horizontalScrollBar()->maximum());
    // The chart holds its caption whole at its longest usual speed.
    window.SpeedChanged(99999.99 * 1024);
    const QLabel* caption = window.InfoPane()->Chart()->SpeedLabel();
    ASSERT_EQ(caption->text(), "Speed: 99999.99 KB/s");
    const int drawn =
        static_cast<int>(std::ceil(QFontMetricsF(caption->font()).horizontalAdvance(caption->text())));
    EXPECT_GE(caption->width(), drawn);
    EXPECT_LE(caption->x() + drawn, window.InfoPane()->Chart()->width()) << caption->x();
    // A button shown on the tool bar is as wide as its caption needs.
    for (QToolButton* button : window.ToolBar()->findChildren<QToolButton*>()) {
      if (button->defaultAction() == nullptr || !button->isVisible()) continue;
      EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
    }
  }
  // The browser's two buttons stand between separators.
  const QList<QAction*> items = window.ToolBar()->actions();
  const auto at = [&](const char* name) {
    for (int i = 0; i < items.size(); ++i) {
      if (window.ToolBar()->widgetForAction(items[i])->objectName() == name) return i;
    }
    return -1;
  };
  const int web = at("tbViewWeb");
  const int project = at("tbViewProject");
  ASSERT_GT(web, 0);
  ASSERT_EQ(project, web + 1);
  ASSERT_LT(project + 1, items.size());
  EXPECT_TRUE(items[web - 1]->isSeparator());
  EXPECT_TRUE(items[project + 1]->isSeparator());
}

// Whatever the desktop's font, a window of a usual width shows each panel's
// longest usual text whole: every state, five-digit counts, a fast average.
TEST(frmMain, StatusPanelsShowTheirLongestUsualTextsWhole) {
  EnsureTestApp();
  const QFont before = QApplication::font();
  const std::vector<QString> states = {"No Project", "Idle",   "Running...", "Stopping...",
                                       "Pausing...", "Paused", "File Error!"};
  // The window's own size among them, where the font leaves the first panel its least width.
  const struct {
    int Points;
    std::vector<int> Widths;
  } fonts[] = {{9, {1280, 1000, kDesignWidth}}, {11, {1280, 1000, kDesignWidth}}, {14, {1280, 1000}}};
  for (const auto& [points, widths] : fonts) {
    QFont font = before;
    font.setPointSize(points);
    QApplication::setFont(font);
    TTestWindow window;
    window.show();
    for (const int width : widths) {
      SCOPED_TRACE(testing::Message() << points << " pt, " << width << " px");
      window.resize(width, 600);
      ASSERT_TRUE(WaitFor([&] { return window.width() == width; }));
      QApplication::processEvents();
      const auto whole = [&](int panel, const QString& text) {
        auto* label = window.findChild<QLabel*>(QString("StatusPanel%1").arg(panel));
        window.SetStatusText(panel, text);
        // Drawn in the room the panel keeps within its frame (two pixels
        // beside the text on either side), without an ellipsis.
        const int room = label->contentsRect().width() - 4;
        EXPECT_EQ(label->fontMetrics().elidedText(text, Qt::ElideRight, room).toStdString(),
                  text.toStdString())
            << room;
      };
      for (const QString& state : states) whole(1, state);
      whole(2, "99999 requested");
      whole(3, "99999 queued");
      whole(4, "99999.99 KB/s");
      EXPECT_GE(window.StatusPanelWidth(0), kMinFirstPanel);
    }
  }
  QApplication::setFont(before);
}

// The lists' captions and the connection list's longest usual status are
// drawn whole, also with the column widths of the stored layout (the
// defaults' until a layout is stored).
TEST(frmMain, ListCaptionsAndTheLongestConnectionStatusAreWhole) {
  EnsureTestApp();
  TTestWindow window;
  window.resize(1280, 800);
  window.show();
  window.ShowDownloadInfo();
  for (TajReportView* list : {window.Views().DownloadList(), window.Views().ConnectionList()}) {
    QHeaderView* header = list->header();
    for (int i = 0; i < header->count(); ++i) {
      const QString caption = list->model()->headerData(i, Qt::Horizontal).toString();
      const int room = HeaderCaptionRoom(header, caption, header->sectionSize(i));
      EXPECT_EQ(header->fontMetrics().elidedText(caption, Qt::ElideRight, room).toStdString(),
                caption.toStdString())
          << list->accessibleName().toStdString() << ", " << room;
    }
  }
  // The style keeps its focus margin and a pixel beside a cell's text.
  TajReportView* connections = window.Views().ConnectionList();
  const int margin =
      connections->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, connections) + 1;
  const QString waiting = "Wait for new download... (99)";
  const int room = connections->header()->sectionSize(TConnectionListModel::kColStatus) - 2 * margin;
  EXPECT_EQ(connections->fontMetrics().elidedText(waiting, Qt::ElideRight, room).toStdString(),
            waiting.toStdString());
}

// Shows `window` with its open project `name`, whose start page `server`
// never answers: a run of it stays under way until it is stopped.
bool ShowSilentProject(TTestWindow& window, const std::string& name, const testsupport::TScratchDir& scratch,
                       const TSilentServer& server) {
  window.show();
  return server.Port() != 0 && CreateTestProject(window, name, scratch.Path() + "/",
                                                 "http://127.0.0.1:" + std::to_string(server.Port()) + "/");
}

TEST(frmMain, CloseDuringARunIsRefusedStopsTheRunAndClosesOnceItIsSaved) {
  EnsureTestApp();
  testsupport::TScratchDir scratch;
  TSilentServer server;
  TTestWindow window;
  ASSERT_TRUE(ShowSilentProject(window, "silent", scratch, server));
  const std::string file = window.Controller().ProjectOptions.ProjectFile;
  window.Action(ProjectDownloadStart)->trigger();
  ASSERT_EQ(window.Controller().ProjectState, kStateRunning);
  EXPECT_EQ(window.StatusText(1), QString("Running..."));
  EXPECT_TRUE(window.Action(ProjectDownloadStop)->isEnabled());
  const auto before = std::filesystem::last_write_time(file);

  // The close is refused and the run told to stop ...
  EXPECT_FALSE(window.close());
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(window.Controller().CloseRequested);
  // ... the run ends, is saved, and then the window closes by itself.
  ASSERT_TRUE(WaitFor([&] { return !window.isVisible(); })) << window.StatusText(1).toStdString();
  EXPECT_EQ(window.Controller().ProjectState, kStateStopped);
  EXPECT_FALSE(window.Controller().RunActive());
  EXPECT_GT(std::filesystem::last_write_time(file), before);
  TJXprojectOption saved;
  TDownloadList items;
  TContentTree tree;
  TProjectReadResult read;
  ASSERT_NO_THROW(read = ReadProjectFile(file, DefaultProjectOption, saved, items, tree));
  EXPECT_EQ(read.Kind, TProjectRead::Complete);
  EXPECT_EQ(items.Count(), 1u);
  ASSERT_FALSE(window.Messages.empty());
  EXPECT_NE(window.Messages.back().find("Project stopped"), std::string::npos);
}

// Any modal dialog of the window, whoever opened it, holds the schedule back:
// a run that comes due behind it starts as it closes. While that run goes,
// File > Reopen is greyed as File > Open is, and the window can be closed
// only once the run has stopped.
TEST(frmMain, ARunDueBehindAnyDialogStartsAsItClosesAndReopenWaitsForIt) {
  EnsureTestApp();
  testsupport::TScratchDir scratch;
  TSilentServer server;
  TTestWindow window;
  ASSERT_TRUE(ShowSilentProject(window, "due", scratch, server));
  window.Session().Recent.Add(scratch.Path() + "/other.ZJX");
  window.RebuildReopenMenu();
  ASSERT_TRUE(window.ReopenMenu()->isEnabled());
  TCrawlController& c = window.Controller();
  c.ProjectOptions.Schedule.Kind = 1;
  c.ProjectOptions.Schedule.NextRun = c.Now() - 1;
  bool held = false;
  int32_t stateBehindTheBox = -1;
  QTimer::singleShot(0, [&] {
    held = c.Gate().Held();
    // A second's tick and whatever the engine has to do, behind the box.
    c.SystemTimerTick();
    window.PumpEngine();
    stateBehindTheBox = c.ProjectState;
    QApplication::activeModalWidget()->close();
  });
  QMessageBox box(QMessageBox::Information, "Quarrion", "A box of the window's own", QMessageBox::Ok,
                  &window);
  box.exec();
  EXPECT_TRUE(held);
  EXPECT_EQ(stateBehindTheBox, kStateReady);
  ASSERT_TRUE(WaitFor([&] { return c.ProjectState == kStateRunning; }));
  EXPECT_EQ(c.ProjectOptions.Schedule.Kind, 0);
  EXPECT_FALSE(c.Gate().Held());
  EXPECT_FALSE(window.Action(FileOpenProject)->isEnabled());
  EXPECT_FALSE(window.Action(FileReopen)->isEnabled());
  EXPECT_FALSE(window.ReopenMenu()->isEnabled());
  window.Action(ProjectDownloadStop)->trigger();
  ASSERT_TRUE(WaitFor([&] { return !c.RunActive(); }));
  EXPECT_TRUE(window.ReopenMenu()->isEnabled());
}

// The info pane fills its page (or scrolls in it, on a page narrower than the
// pane can be), and its chart ends 8 pixels before the pane does.
void ExpectInfoPaneLaidOut(TTestWindow& window) {
  TInfoPane* pane = window.InfoPane();
  QWidget* page = window.RightPages()->currentWidget();
  ASSERT_TRUE(page->isAncestorOf(pane));
  EXPECT_EQ(pane->width(), std::max(page->width(), pane->minimumWidth()));
  const QWidget* chart = pane->ChartOuterPanel();
  EXPECT_EQ(chart->x() + chart->width(), pane->width() - 8);
}

TEST(frmMain, ARunStartsOnTheDownloadInfoPageWithThePaneLaidOutAnew) {
  EnsureTestApp();
  testsupport::TScratchDir scratch;
  TSilentServer server;
  ASSERT_NE(server.Port(), 0);
  TTestWindow window;
  window.resize(900, 600);
  window.show();
  ASSERT_TRUE(CreateTestProject(window, "silent", scratch.Path() + "/",
                                "http://127.0.0.1:" + std::to_string(server.Port()) + "/"));
  // Another page is in front while the window grows.
  window.RightPages()->setCurrentIndex(window.RightPages()->count() - 1);
  window.resize(1200, 700);
  ASSERT_TRUE(WaitFor([&] { return window.RightPages()->currentWidget()->width() > 800; }));

  window.Action(ProjectDownloadStart)->trigger();
  ASSERT_EQ(window.Controller().ProjectState, kStateRunning);
  ExpectInfoPaneLaidOut(window);
  window.Action(ProjectDownloadStop)->trigger();
  ASSERT_TRUE(WaitFor([&] { return !window.Controller().RunActive(); }));
}

TEST(frmMain, ClosingOpeningOrMakingAProjectLeavesNothingOfTheLastRunOnThePaneOrTheStatusBar) {
  EnsureTestApp();
  testsupport::TScratchDir scratch;
  struct TCase {
    const char* Name;
    std::function<void(TTestWindow&, TJXprojectOption)> Command;
    const char* Status;
  };
  const TCase cases[] = {
      {"close", [](TTestWindow& w, TJXprojectOption) { w.Action(FileCloseProject)->trigger(); }, "Idle "},
      {"open",
       [](TTestWindow& w, TJXprojectOption other) {
         other.ProjectName = "other";
         const std::string file = other.RootPath + "other.ZJX";
         SaveProjectOptions(file, other);
         w.LoadProjectFile(file);
       },
       "Ready "},
      {"new",
       [](TTestWindow& w, TJXprojectOption other) {
         other.ProjectName = "fresh";
         ASSERT_TRUE(CreateProject(w.Session(), other));
       },
       "Ready "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTestWindow window;
    window.resize(1000, 600);
    window.show();
    ASSERT_TRUE(
        CreateTestProject(window, std::string("run-") + c.Name, scratch.Path() + "/", "http://127.0.0.1:1/"));
    // What a run leaves behind.
    window.ShowDownloadInfo();
    TCounterSnapshot counters;
    counters.TotalLink = 12;
    counters.TotalSaved = 9;
    counters.TotalError = 2;
    counters.TotalFiltered = 1;
    counters.TotalSize = 123456;
    window.CountersChanged(counters);
    window.ElapsedChanged(65);
    for (int i = 0; i < 3; ++i) window.SpeedChanged(4096);
    window.AverageSpeedChanged(3.5);
    window.QueueCountsChanged(97, 5);
    TInfoPane* pane = window.InfoPane();
    ASSERT_TRUE(WaitFor([&] { return pane->CounterText(TInfoPane::Link) == "12 "; }));
    ASSERT_EQ(window.StatusText(2), "97 requested");
    ASSERT_EQ(window.StatusText(3), "5 queued");
    ASSERT_EQ(window.StatusText(4), "3.50 KB/s");
    ASSERT_GT(pane->SpeedBarCount(), 0);
    window.RightPages()->setCurrentIndex(window.RightPages()->count() - 1);

    c.Command(window, window.Controller().ProjectOptions);
    for (const auto counter : {TInfoPane::Link, TInfoPane::Saved, TInfoPane::Filtered, TInfoPane::Error})
      EXPECT_EQ(pane->CounterText(counter), "0 ");
    EXPECT_EQ(pane->CounterText(TInfoPane::Size), "0 B ");
    EXPECT_EQ(pane->CounterText(TInfoPane::Elapsed), "00:00:00 ");
    EXPECT_EQ(pane->CounterText(TInfoPane::Speed), "0.00 KB/s ");
    EXPECT_EQ(pane->CounterText(TInfoPane::Status), c.Status);
    EXPECT_EQ(pane->Chart()->SpeedLabel()->text(), "Speed: 0.00 KB/s");
    for (const double sample : pane->Samples()) EXPECT_EQ(sample, 0.0);
    // The status bar as before any project: the state, and no counts or speed,
    // also once what the engine still had to say has come.
    window.PumpEngine();
    QApplication::processEvents();
    EXPECT_EQ(window.StatusText(1), c.Name == std::string("close") ? "No Project" : "Idle");
    for (const int panel : {2, 3, 4}) EXPECT_EQ(window.StatusText(panel).toStdString(), "") << panel;
    if (std::string(c.Name) == "close") ExpectInfoPaneLaidOut(window);
  }
}

TEST(frmMain, AFolderTheDesktopCannotOpenIsNamedInAnErrorBox) {
  EnsureTestApp();
  testsupport::TScratchDir scratch;
  TTestWindow window;
  ASSERT_TRUE(CreateTestProject(window, "folders", scratch.Path() + "/", "http://127.0.0.1:1/"));
  // No desktop opener on the program path.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", scratch.Path().c_str(), 1);
  window.Action(ProjectOpenFolder)->setEnabled(true);
  window.Action(ProjectOpenFolder)->trigger();
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_EQ(window.Messages.size(), 1u);
  const std::string folder = ProjectAddressFolder(window.Controller());
  EXPECT_NE(window.Messages[0].find("Can not open \"" + folder + "\""), std::string::npos)
      << window.Messages[0];
  EXPECT_NE(window.Messages[0].find("xdg-open"), std::string::npos) << window.Messages[0];
}

// What assistive technology is told of a widget.
QString AccessibleName(QWidget* widget) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(widget);
  return a == nullptr ? QString("<none>") : a->text(QAccessible::Name);
}

TEST(frmMain, AScreenReaderHearsTheFiguresAndTheNamesAPersonSees) {
  EnsureTestApp();
  TTestWindow window;
  window.resize(1000, 600);
  window.show();
  window.ShowDownloadInfo();
  // The status panels say what they show.
  const QString texts[] = {"Creates a new project", "Idle", "4 requested", "0 queued", "1.50 KB/s"};
  for (int i = 0; i < 5; ++i) window.SetStatusText(i, texts[i]);
  for (int i = 0; i < kStatusPanelCount; ++i) {
    auto* panel = window.findChild<QLabel*>(QString("StatusPanel%1").arg(i));
    ASSERT_NE(panel, nullptr) << i;
    EXPECT_EQ(AccessibleName(panel), panel->text()) << i;
    if (i < 5) {
      EXPECT_EQ(panel->text(), texts[i]);
    }
  }
  // Each figure is read as it stands, labelled by the caption beside it.
  TCounterSnapshot counters;
  counters.TotalLink = 12;
  counters.TotalSaved = 9;
  window.CountersChanged(counters);
  window.ElapsedChanged(65);
  window.SpeedChanged(2048);
  TInfoPane* pane = window.InfoPane();
  ASSERT_TRUE(WaitFor([&] { return pane->CounterText(TInfoPane::Link) == "12 "; }));
  const char* captions[] = {"Link found:", "Downloaded:", "Filtered:",   "Error:",
                            "Elapsed:",    "Avg.Speed:",  "Total Size:", "Status:"};
  for (int i = 0; i < TInfoPane::CounterCount; ++i) {
    QLabel* figure = pane->CounterPanel(static_cast<TInfoPane::TCounter>(i));
    EXPECT_EQ(AccessibleName(figure), figure->text()) << captions[i];
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(figure);
    const auto labels = a->relations(QAccessible::Label);
    ASSERT_EQ(labels.size(), 1) << captions[i];
    EXPECT_EQ(labels[0].first->text(QAccessible::Name), captions[i]);
  }
  EXPECT_EQ(AccessibleName(pane->CounterPanel(TInfoPane::Elapsed)), "00:01:05 ");
  EXPECT_EQ(AccessibleName(pane->Chart()->SpeedLabel()), "Speed: 2.00 KB/s");
  // Every control of the tool bar has a name, the buttons their action's
  // text, shown under the icon or not.
  for (const bool captions : {false, true}) {
    QAction* labels = window.Action(ViewShowTextLabel);
    if (labels->isChecked() != captions) labels->trigger();
    ASSERT_EQ(labels->isChecked(), captions);
    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(window.ToolBar());
    ASSERT_GT(bar->childCount(), 8);
    for (int i = 0; i < bar->childCount(); ++i) {
      QAccessibleInterface* control = bar->child(i);
      if (qstrcmp(control->object()->metaObject()->className(), "QToolBarSeparator") == 0) continue;
      EXPECT_FALSE(control->text(QAccessible::Name).isEmpty()) << i << " role " << control->role();
      auto* button = qobject_cast<QToolButton*>(control->object());
      if (button != nullptr && button->defaultAction() != nullptr) {
        EXPECT_EQ(control->text(QAccessible::Name), button->defaultAction()->text());
      }
    }
  }
}

TEST(frmMain, ReopenMenuMirrorsTheRecentListAndOpensItsEntries) {
  EnsureTestApp();
  testsupport::TScratchDir scratch;
  // The stored list starts empty, whatever earlier windows left in it.
  ASSERT_TRUE(TRecentList().Save(""));
  TTestWindow window;
  TJXprojectOption project = NewProjectOptions(window.Controller());
  project.RootPath = scratch.Path() + "/";
  project.Url = "http://127.0.0.1:1/";
  for (const char* name : {"one", "two"}) {
    project.ProjectName = name;
    ASSERT_TRUE(CreateProject(window.Session(), project));
  }
  window.RebuildReopenMenu();
  // "two" is open; "one" is the only entry.
  ASSERT_EQ(window.ReopenMenu()->actions().size(), 1);
  EXPECT_TRUE(window.Action(FileReopen)->isEnabled());
  const QString caption = window.ReopenMenu()->actions()[0]->text();
  EXPECT_TRUE(caption.startsWith("&1 ")) << caption.toStdString();
  EXPECT_TRUE(caption.endsWith("one.ZJX")) << caption.toStdString();
  window.ReopenMenu()->actions()[0]->trigger();
  EXPECT_EQ(window.Controller().ProjectOptions.ProjectName, "one");
  ASSERT_EQ(window.ReopenMenu()->actions().size(), 1);
  EXPECT_TRUE(window.ReopenMenu()->actions()[0]->text().endsWith("two.ZJX"));
  // A file that is gone is reported and stays listed.
  std::filesystem::remove(scratch.Path() + "/two.ZJX");
  window.ReopenMenu()->actions()[0]->trigger();
  ASSERT_FALSE(window.Messages.empty());
  EXPECT_NE(window.Messages.back().find("Can not find"), std::string::npos);
  EXPECT_EQ(window.ReopenMenu()->actions().size(), 1);
}

TEST(frmMain, ACrawlShowsItsItemsInTheTreeAndTheListAndItsCountsInTheStatusBar) {
  EnsureTestApp();
  testsupport::TNginx nginx = testsupport::StartNginx();
  ASSERT_TRUE(nginx.process) << nginx.error;
  std::ofstream(nginx.SiteDir() + "/index.html")
      << "<a href=a.html>a</a> <a href=b.html>b</a> <img src=c.gif>";
  std::ofstream(nginx.SiteDir() + "/a.html") << "<a href=index.html>back</a>";
  std::ofstream(nginx.SiteDir() + "/b.html") << "b";
  std::ofstream(nginx.SiteDir() + "/c.gif") << "GIF89a";
  testsupport::TScratchDir scratch;
  TTestWindow window;
  window.show();
  TJXprojectOption project = NewProjectOptions(window.Controller());
  project.ProjectName = "small";
  project.RootPath = scratch.Path() + "/";
  project.Url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/index.html";
  // Opened from its file, as the command line opens it.
  const std::string file = scratch.Path() + "/small.ZJX";
  SaveProjectOptions(file, project);
  window.LoadProjectFile(file);
  ASSERT_EQ(window.Controller().ProjectState, kStateReady);
  window.Controller().ProgramOptions.DownloadDelay = 0;
  window.Controller().ApplyOptions();
  window.Action(ProjectDownloadStart)->trigger();
  ASSERT_TRUE(WaitFor([&] { return window.Controller().ProjectState == kStateComplete; }))
      << window.StatusText(1).toStdString();
  TProjectViews& views = window.Views();
  EXPECT_EQ(views.ListModel().rowCount(), 4);
  const QModelIndex root = views.ContentModel().index(0, 0);
  EXPECT_EQ(views.ContentModel().rowCount(root), 1);  // the start page
  EXPECT_EQ(window.StatusText(2), QString("4 requested"));
  EXPECT_EQ(window.StatusText(3), QString("0 queued"));
  EXPECT_EQ(window.StatusText(1), QString("Idle"));
}

TEST(frmMain, AnHttpsStartAddressShowsWhyTheRunEndedAtOnce) {
  EnsureTestApp();
  testsupport::TScratchDir scratch;
  TTestWindow window;
  window.show();
  ASSERT_TRUE(CreateTestProject(window, "secure", scratch.Path() + "/", "https://127.0.0.1:1/"));
  window.Action(ProjectDownloadStart)->trigger();
  ASSERT_TRUE(WaitFor([&] { return window.Controller().ProjectState == kStateComplete; }))
      << window.StatusText(1).toStdString();
  const QString reason = "Error 501: Protocol \"https\" not implemented";
  const TDownloadListModel& list = window.Views().ListModel();
  ASSERT_EQ(list.rowCount(), 1);
  EXPECT_EQ(list.index(0, TDownloadListModel::kColStatus).data().toString(), reason);
  EXPECT_EQ(list.index(0, TDownloadListModel::kColStatus).data(Qt::ToolTipRole).toString(), reason);
  EXPECT_EQ(window.StatusText(0), reason);
  ASSERT_FALSE(window.Messages.empty());
  EXPECT_NE(window.Messages.back().find("Project complete: 1 file was requsted"), std::string::npos);
}

// A run that ends on a full disk: the error box names the project file and
// says that its previous version is kept, and the file stays as it was.
TEST(frmMain, ASaveThatFailsOnAFullDiskIsSaidWithItsFile) {
  EnsureTestApp();
  testsupport::TSmallDisk disk(256 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Error();
  TTestWindow window;
  window.show();
  // The start address fails at once and writes nothing: only the save meets the full disk.
  ASSERT_TRUE(CreateTestProject(window, "full", disk.Path() + "/", "https://127.0.0.1:1/"));
  const std::string file = window.Controller().ProjectOptions.ProjectFile;
  const std::string kept = testsupport::ReadFile(file);
  ASSERT_FALSE(kept.empty()) << file;
  ASSERT_TRUE(disk.Fill());
  window.Action(ProjectDownloadStart)->trigger();
  ASSERT_TRUE(WaitFor([&] { return window.Controller().ProjectState == kStateComplete; }))
      << window.StatusText(1).toStdString();
  const std::string said = "The project file " + file +
                           " could not be saved: No space left on device. Its previous version is kept.";
  EXPECT_NE(std::find(window.Messages.begin(), window.Messages.end(), said), window.Messages.end())
      << testing::PrintToString(window.Messages);
  EXPECT_EQ(testsupport::ReadFile(file), kept);
}

// What a Clear left deep in a copy of long names is told in a box that fits
// the screen, its OK button on it, and comes up at once.
TEST(frmMain, AMessageOfWhatWasLeftDeepInTheCopyFitsTheScreen) {
  EnsureTestApp();
  TfrmMain window;
  window.show();
  std::string deep = "/home/me/Downloads/Quarrion/site";
  for (int i = 0; i < 3000; ++i) deep += "/" + std::string(200, 'n');
  TDeleteResult left;
  for (int i = 0; i < 6; ++i) left.Left.Add(deep + "/f" + std::to_string(i), "Permission denied");
  QRect box;
  QRect okButton;
  QRect screen;
  QTimer::singleShot(0, [&] {
    auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (shown == nullptr) return;
    box = shown->frameGeometry();
    screen = shown->screen()->availableGeometry();
    QAbstractButton* ok = shown->button(QMessageBox::Ok);
    okButton = QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size());
    ok->click();
  });
  QElapsedTimer clock;
  clock.start();
  window.ShowMessage(LeftoversText(left, "/home/me/Downloads/Quarrion/site/", ""), "Quarrion",
                     TMessageKind::Warning);
  EXPECT_LT(clock.elapsed(), 2000);
  ASSERT_TRUE(box.isValid());
  EXPECT_LE(box.width(), screen.width());
  EXPECT_LE(box.height(), screen.height());
  EXPECT_TRUE(screen.contains(okButton)) << okButton.x() << "," << okButton.y();
}

TEST(frmMain, AWindowMaximizedAnyWayComesBackMaximizedWithItsNormalRectangle) {
  EnsureTestApp();
  {
    TTestWindow window;
    window.show();
    window.setGeometry(100, 120, 700, 500);
    ASSERT_TRUE(WaitFor([&] { return window.geometry() == QRect(100, 120, 700, 500); }));
    // Maximized by the window state, not by a menu command.
    window.setWindowState(Qt::WindowMaximized);
    ASSERT_TRUE(WaitFor([&] { return window.isMaximized(); }));
    window.close();
  }
  TJXsetting saved = DefaultSetting;
  ASSERT_TRUE(LoadSetting(saved));
  EXPECT_EQ(saved.X, -100);
  EXPECT_EQ(saved.Y, -120);
  EXPECT_EQ(saved.CX, -700);
  EXPECT_EQ(saved.CY, -500);
  TTestWindow again;
  again.show();
  ASSERT_TRUE(WaitFor([&] { return again.isMaximized(); }));
  EXPECT_EQ(again.normalGeometry(), QRect(100, 120, 700, 500));
  again.showNormal();
  ASSERT_TRUE(WaitFor([&] { return !again.isMaximized(); }));
  EXPECT_EQ(again.geometry(), QRect(100, 120, 700, 500));
}

}  // namespace
}  // namespace quarrion
