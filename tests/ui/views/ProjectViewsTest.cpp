#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTest>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/ui/UiTestApp.h"
#include "tests/ui/views/ViewsTestProject.h"
#include "ui/LeakSuppressions.h"
#include "ui/views/ConnectionListModel.h"
#include "ui/views/ContentTreeModel.h"
#include "ui/views/DownloadListModel.h"
#include "ui/views/ProjectViews.h"

namespace quarrion {
namespace {

// The project views over a small project, shown, with the window's menus.
struct TApp {
  TApp() { EnsureTestApp(); }
};

struct THarness {
  TApp app;  // before any widget
  TViewsTestProject p;
  std::vector<std::string> errors;
  std::vector<std::string> shown;
  std::unique_ptr<TProjectViews> views;
  QMenu content{"pmContent"};
  QMenu projectMenu{"Start Download"};
  QMenu itemMenu{"Start Download"};
  QMenu connection{"pmConnection"};
  QAction* open = nullptr;

  THarness() {
    TItemCommandHost host;
    host.ShowError = [this](const std::string& text) { errors.push_back(text); };
    host.ShowFile = [this](const std::string& path) { shown.push_back(path); };
    views = std::make_unique<TProjectViews>(p.c, host);
    p.view.Views = views.get();
    views->ContentReset(p.c.ContentTree.Root());
    for (const char* name : {"Start", "Restart", "Recover", "Update"}) {
      projectMenu.addAction(name);
      itemMenu.addAction(name);
    }
    open = content.addAction("Open");
    content.addAction("Open Folder");
    connection.addAction("Stop this download");
    views->SetMenus({&projectMenu, &itemMenu, &content, &connection});
    for (QWidget* w :
         {static_cast<QWidget*>(views->ContentTree()), static_cast<QWidget*>(views->DownloadList()),
          static_cast<QWidget*>(views->ConnectionList())}) {
      w->resize(500, 300);
      w->show();
    }
  }
  ~THarness() {
    for (QMenu* m : {&content, &connection}) m->close();
    p.view.Views = nullptr;
  }

  QModelIndex TreeIndex(TItemId id) { return views->ContentModel().IndexOf(p.NodeOf(id)); }
  QPoint TextPoint(QTreeView* view, const QModelIndex& index) { return view->visualRect(index).center(); }
  QPoint BranchPoint(QTreeView* view, const QModelIndex& index) {
    const QRect r = view->visualRect(index);
    return QPoint(r.left() - view->indentation() / 2, r.center().y());
  }
  void RightClick(QTreeView* view, const QPoint& at) {
    QTest::mousePress(view->viewport(), Qt::RightButton, {}, at);
    QTest::mouseRelease(view->viewport(), Qt::RightButton, {}, at);
  }
  QList<QAction*> SubMenusShown() {
    QList<QAction*> subs;
    for (QAction* a : content.actions())
      if (a->menu() != nullptr) subs << a;
    return subs;
  }
};

// A node of the content tree, the sub-menu its menu offers and whether that
// sub-menu can be used.
struct TTreeMenuCase {
  QModelIndex node;
  QMenu* expected;
  bool enabled;
};

// A saved item and one asked for with no answer yet (the flag the tree's
// menu once overlooked) below the root; the root's menu is enabled as
// `rootEnabled` says for the project's state.
std::vector<TTreeMenuCase> IdleAndBusyItems(THarness& h, bool rootEnabled) {
  const TItemId idle = h.p.Add("idle.html");
  const TItemId running = h.p.Add("running.html");
  h.p.Item(idle).Flags = dfDone;
  h.p.Item(running).Flags = dfRequesting;
  h.views->Flush();
  return {{h.views->ContentModel().index(0, 0), &h.projectMenu, rootEnabled},
          {h.TreeIndex(idle), &h.itemMenu, true},
          {h.TreeIndex(running), &h.itemMenu, false}};
}

TEST(ContentTreeView, OpensOnlyThroughItsBranchSignNeverByDoubleClickOrKeys) {
  THarness h;
  const TItemId page = h.p.Add("page.html");
  h.p.Add("child.html", h.p.NodeOf(page));
  h.views->Flush();
  TajTreeView* tree = h.views->ContentTree();
  const QModelIndex node = h.TreeIndex(page);
  ASSERT_TRUE(node.isValid());
  ASSERT_TRUE(tree->isExpanded(node));  // the crawl opens the pages it adds to

  h.views->CollapseContentNode(h.p.NodeOf(page));
  ASSERT_FALSE(tree->isExpanded(node));
  EXPECT_FALSE(h.p.c.ContentTree.Find(h.p.NodeOf(page))->Expanded);

  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, h.TextPoint(tree, node));
  QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, h.TextPoint(tree, node));
  EXPECT_FALSE(tree->isExpanded(node));
  tree->setCurrentIndex(node);
  for (Qt::Key key : {Qt::Key_Plus, Qt::Key_Asterisk, Qt::Key_Right}) QTest::keyClick(tree, key);
  EXPECT_FALSE(tree->isExpanded(node));

  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, h.BranchPoint(tree, node));
  EXPECT_TRUE(tree->isExpanded(node));
  EXPECT_TRUE(h.p.c.ContentTree.Find(h.p.NodeOf(page))->Expanded);
  // Keys do not close it either; its branch sign does, and selects it.
  QTest::keyClick(tree, Qt::Key_Minus);
  EXPECT_TRUE(tree->isExpanded(node));
  tree->setCurrentIndex(h.views->ContentModel().index(0, 0));
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, h.BranchPoint(tree, node));
  EXPECT_FALSE(tree->isExpanded(node));
  EXPECT_EQ(tree->currentIndex(), node);
}

TEST(ContentTreeView, RootAndItemsGetTheirOwnStartSubMenuNeverBoth) {
  THarness h;
  h.p.c.ProjectState = kStateItemCommands;
  // State 10 starts no project run.
  const std::vector<TTreeMenuCase> cases = IdleAndBusyItems(h, false);
  TajTreeView* tree = h.views->ContentTree();
  for (const TTreeMenuCase& c : cases) {
    h.RightClick(tree, h.TextPoint(tree, c.node));
    ASSERT_EQ(h.views->LastPopup(), &h.content);
    const QList<QAction*> subs = h.SubMenusShown();
    ASSERT_EQ(subs.size(), 1);
    EXPECT_EQ(subs.front()->menu(), c.expected);
    EXPECT_EQ(h.content.actions().front(), c.expected->menuAction());
    EXPECT_EQ(subs.front()->isEnabled(), c.enabled);
    EXPECT_EQ(tree->currentIndex(), c.node);
    EXPECT_FALSE(tree->PopupNode().isValid());
    // The item actions act on the tree.
    EXPECT_EQ(TProjectViews::ActionTag(h.open), 0);
    EXPECT_EQ(TProjectViews::ActionTag(c.expected->actions().front()), 0);
    h.content.close();
  }
  h.p.c.ProjectState = kStateStopped;
  h.RightClick(tree, h.TextPoint(tree, h.views->ContentModel().index(0, 0)));
  EXPECT_TRUE(h.projectMenu.menuAction()->isEnabled());
}

TEST(DownloadListView, RowMenuIsTheItemsAndTagsItsActionsForTheList) {
  THarness h;
  const TItemId idle = h.p.Add("idle.html");
  const TItemId receiving = h.p.Add("receiving.html");
  h.p.Item(receiving).Flags = dfReceiving;
  h.views->Flush();
  TajReportView* list = h.views->DownloadList();
  const auto rowPoint = [&](TItemId id) {
    return list->visualRect(h.views->ListModel().index(h.views->ListModel().RowOf(id), 1)).center();
  };

  h.RightClick(list, rowPoint(idle));
  ASSERT_EQ(h.views->LastPopup(), &h.content);
  ASSERT_EQ(h.SubMenusShown().size(), 1);
  EXPECT_EQ(h.SubMenusShown().front()->menu(), &h.itemMenu);
  EXPECT_TRUE(h.itemMenu.menuAction()->isEnabled());
  EXPECT_EQ(TProjectViews::ActionTag(h.open), 1);
  EXPECT_EQ(TProjectViews::ActionTag(h.itemMenu.actions().back()), 1);
  const TItemTarget target = h.views->TargetOf(1);
  EXPECT_EQ(target.Item, idle);
  EXPECT_EQ(target.Node, h.p.NodeOf(idle));
  h.content.close();

  h.RightClick(list, rowPoint(receiving));
  EXPECT_FALSE(h.itemMenu.menuAction()->isEnabled());
}

TEST(ConnectionListView, ShowsTheSlotsTheManagerMadeBeforeTheViewsExisted) {
  THarness h;
  const int32_t slotCount = h.p.c.Manager().SlotCount();
  ASSERT_GT(slotCount, 0);
  ASSERT_EQ(h.views->ConnectionModel().rowCount(), slotCount);
  EXPECT_EQ(h.views->ConnectionModel().index(slotCount - 1, 0).data().toString(),
            QString("Thread %1").arg(slotCount - 1));
}

TEST(ConnectionListView, IdleRowsHaveNoMenuBusyOnesStopTheirSlot) {
  THarness h;
  std::vector<bool> busy = {false, true, false};
  h.views->SlotBusy = [&](int32_t slot) { return busy[static_cast<std::size_t>(slot)]; };
  h.views->SlotRowsChanged(3);
  TSlotRow row;
  row.Slot = 1;
  row.Url = "http://site.test/big.bin";
  row.StatusText = "Receiving";
  row.Received = 123456;
  row.Size = 1000000;
  row.Percent = 12;
  h.views->SlotRowChanged(row);
  h.views->Flush();
  TajReportView* list = h.views->ConnectionList();
  const auto rowPoint = [&](int r) {
    return list->visualRect(h.views->ConnectionModel().index(r, 0)).center();
  };

  h.RightClick(list, rowPoint(0));
  EXPECT_EQ(h.views->LastPopup(), nullptr);
  h.RightClick(list, rowPoint(1));
  ASSERT_EQ(h.views->LastPopup(), &h.connection);
  EXPECT_EQ(TProjectViews::ActionTag(h.connection.actions().front()), 2);
  EXPECT_EQ(h.views->ConnectionModel().index(1, 0).data().toString(), QString("http://site.test/big.bin"));
  EXPECT_EQ(h.views->ConnectionModel().index(1, 2).data().toString(), QString("123,456"));
  EXPECT_EQ(h.views->ConnectionModel().index(0, 0).data().toString(), QString("Thread 0"));
  EXPECT_EQ(h.views->ConnectionModel().index(0, 2).data().toString(), QString());
}

TEST(ConnectionListView, TheProgressCellDrawsItsBarAndWritesThePercentageOverIt) {
  THarness h;
  h.views->SlotRowsChanged(4);
  const int32_t percents[] = {0, 37, 100, -1};
  for (int32_t slot = 0; slot < 4; ++slot) {
    TSlotRow row;
    row.Slot = slot;
    row.Url = "http://site.test/" + std::to_string(slot);
    row.Percent = percents[slot];
    h.views->SlotRowChanged(row);
  }
  h.views->Flush();
  TajReportView* list = h.views->ConnectionList();
  const TConnectionListModel& model = h.views->ConnectionModel();
  const QImage image = list->viewport()->grab().toImage();
  const QColor bar = list->palette().color(QPalette::Active, QPalette::Highlight);
  const QColor base = list->palette().color(QPalette::Base);
  for (int r = 0; r < 4; ++r) {
    const QModelIndex cell = model.index(r, TConnectionListModel::kColProgress);
    const QRect rect = list->visualRect(cell);
    // What is read out is the percentage alone.
    EXPECT_EQ(cell.data().toString(), percents[r] < 0 ? QString() : QString("%1%").arg(percents[r]));
    if (percents[r] < 0) {
      EXPECT_FALSE(cell.data(TConnectionListModel::kPercentRole).isValid());
      continue;
    }
    // The bar runs as far as the percentage says, no further.
    const QRect full = TProgressDelegate::BarRect(rect, 100);
    const QRect filled = TProgressDelegate::BarRect(rect, percents[r]);
    int barColumns = 0;
    for (int x = full.left(); x <= full.right(); ++x) {
      bool any = false;
      for (int y = full.top(); y <= full.bottom(); ++y) any = any || image.pixelColor(x, y) == bar;
      barColumns += any ? 1 : 0;
    }
    EXPECT_NEAR(barColumns, filled.width(), 1) << percents[r];
    // And the figure is written over it: pixels of neither the bar nor the base.
    int textPixels = 0;
    for (int x = full.left() + 1; x < full.right(); ++x) {
      for (int yy = rect.top() + rect.height() / 3; yy <= rect.bottom() - rect.height() / 3; ++yy) {
        const QColor c = image.pixelColor(x, yy);
        textPixels += c != bar && c != base ? 1 : 0;
      }
    }
    EXPECT_GT(textPixels, 10) << percents[r];
  }
}

TEST(ContentTreeView, DoubleClickOpensTheItemAndNamesTheFullPathOfADeletedFile) {
  THarness h;
  const TItemId page = h.p.Add("gone.html");
  h.p.Item(page).Flags = dfDone;
  h.views->Flush();
  TajTreeView* tree = h.views->ContentTree();
  const QModelIndex node = h.TreeIndex(page);
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, h.TextPoint(tree, node));
  QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, h.TextPoint(tree, node));
  ASSERT_EQ(h.errors.size(), 1u);
  EXPECT_EQ(h.errors[0], "Can not find \"" + h.p.c.ProjectOptions.ProjectFolder +
                             "site.test/gone.html\" file in project folder.");
  EXPECT_TRUE(h.shown.empty());
}

TEST(DownloadListView, DoubleClickSelectsTheItemsNodeAndOpensItsParent) {
  THarness h;
  const TItemId page = h.p.Add("page.html");
  const TItemId child = h.p.Add("child.html", h.p.NodeOf(page));
  h.views->Flush();
  h.views->CollapseContentNode(h.p.NodeOf(page));
  TajReportView* list = h.views->DownloadList();
  const QPoint at =
      list->visualRect(h.views->ListModel().index(h.views->ListModel().RowOf(child), 1)).center();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
  EXPECT_EQ(h.views->ContentTree()->currentIndex(), h.TreeIndex(child));
  EXPECT_TRUE(h.views->ContentTree()->isExpanded(h.TreeIndex(page)));
}

// The keys that ask for the focused item's menu.
struct TMenuKey {
  Qt::Key Key;
  Qt::KeyboardModifiers Modifiers;
};
constexpr TMenuKey kMenuKeys[] = {{Qt::Key_Menu, Qt::NoModifier}, {Qt::Key_F10, Qt::ShiftModifier}};

// The menu came up at the item: its corner within the item's row.
void ExpectAtRow(const QMenu& menu, QTreeView* view, const QModelIndex& index) {
  const QRect row = view->visualRect(index);
  const QPoint top = view->viewport()->mapToGlobal(row.topLeft());
  EXPECT_GE(menu.pos().y(), top.y());
  EXPECT_LE(menu.pos().y(), top.y() + row.height());
  EXPECT_GE(menu.pos().x(), top.x());
  EXPECT_LE(menu.pos().x(), top.x() + row.width());
}

TEST(ContentTreeView, MenuKeyAndShiftF10PopUpTheCurrentNodesMenuAtTheNode) {
  THarness h;
  const std::vector<TTreeMenuCase> cases = IdleAndBusyItems(h, true);
  TajTreeView* tree = h.views->ContentTree();
  for (const TMenuKey& key : kMenuKeys) {
    for (const TTreeMenuCase& c : cases) {
      tree->setCurrentIndex(c.node);
      tree->selectionModel()->clearSelection();
      QTest::keyClick(tree, key.Key, key.Modifiers);
      ASSERT_EQ(h.views->LastPopup(), &h.content) << key.Key;
      ASSERT_TRUE(h.content.isVisible());
      ASSERT_EQ(h.SubMenusShown().size(), 1);
      EXPECT_EQ(h.content.actions().front(), c.expected->menuAction());
      EXPECT_EQ(c.expected->menuAction()->isEnabled(), c.enabled);
      // The node is the one the item commands act on, as after a right click.
      EXPECT_EQ(h.views->TargetOf(0).Node, h.views->ContentModel().NodeAt(c.node));
      EXPECT_EQ(TProjectViews::ActionTag(h.open), 0);
      EXPECT_FALSE(tree->PopupNode().isValid());
      ExpectAtRow(h.content, tree, c.node);
      h.content.close();
    }
  }
}

TEST(ContentTreeView, EnterOpensTheCurrentItemAsADoubleClickDoesAndNotTheRoot) {
  THarness h;
  const TItemId page = h.p.Add("gone.html");
  h.p.Item(page).Flags = dfDone;
  h.views->Flush();
  TajTreeView* tree = h.views->ContentTree();
  tree->setCurrentIndex(h.views->ContentModel().index(0, 0));
  QTest::keyClick(tree, Qt::Key_Return);
  EXPECT_TRUE(h.errors.empty());
  tree->setCurrentIndex(h.TreeIndex(page));
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(tree, key);
  ASSERT_EQ(h.errors.size(), 2u);
  EXPECT_EQ(h.errors[0], "Can not find \"" + h.p.c.ProjectOptions.ProjectFolder +
                             "site.test/gone.html\" file in project folder.");
  // Enter opens; it never opens or closes the node.
  EXPECT_TRUE(tree->isExpanded(h.views->ContentModel().index(0, 0)));
}

TEST(ContentTreeView, LongNamesAreShownWholeScrollingSidewaysWithTheNameAsTooltip) {
  THarness h;
  const std::string longName =
      "ch03-00-common-programming-concepts-and-a-little-more-" + std::string(40, 'x') + ".html";
  const TItemId shortItem = h.p.Add("a.html");
  h.views->Flush();
  TajTreeView* tree = h.views->ContentTree();
  tree->resize(200, 300);
  QApplication::processEvents();
  // Short names: the one column fills the tree, nothing to scroll.
  EXPECT_EQ(tree->columnWidth(0), tree->viewport()->width());
  EXPECT_EQ(tree->horizontalScrollBar()->maximum(), 0);

  const TItemId longItem = h.p.Add(longName);
  h.views->Flush();
  const QModelIndex node = h.TreeIndex(longItem);
  const QString name = node.data().toString();
  ASSERT_TRUE(name.contains("common-programming-concepts")) << name.toStdString();
  // The column is fitted a few times a second, not at each change.
  EXPECT_TRUE(
      WaitFor([&] { return tree->visualRect(node).width() >= tree->fontMetrics().horizontalAdvance(name); }));
  EXPECT_GT(tree->horizontalScrollBar()->maximum(), 0);
  EXPECT_EQ(node.data(Qt::ToolTipRole).toString(), name);
  EXPECT_EQ(h.TreeIndex(shortItem).data(Qt::ToolTipRole).toString(),
            h.TreeIndex(shortItem).data().toString());
  // Wide enough again: the column is the tree's width, and no wider than the name needs.
  tree->resize(2000, 300);
  QApplication::processEvents();
  EXPECT_EQ(tree->columnWidth(0), tree->viewport()->width());
  EXPECT_EQ(tree->horizontalScrollBar()->maximum(), 0);
}

// The row shows its icon and its whole name: the room from its depth's
// indentation to the column's end holds what the delegate draws.
bool ShownWhole(QTreeView* tree, const QModelIndex& node) {
  return node.isValid() && tree->visualRect(node).width() >= tree->sizeHintForIndex(node).width();
}

TEST(ContentTreeView, ALongNameDeepInTheTreeIsWholeWhenAddedAndAfterCollapseExpandAndScroll) {
  THarness h;
  TajTreeView* tree = h.views->ContentTree();
  tree->resize(320, 300);
  // A chain of pages seven deep first, then forty short pages, so the chain
  // is in view at the top and out of view at the bottom.
  std::vector<TNodeId> chain;
  for (int depth = 0; depth < 7; ++depth)
    chain.push_back(
        h.p.NodeOf(h.p.Add("d" + std::to_string(depth) + ".html", chain.empty() ? kNoNode : chain.back())));
  for (int i = 0; i < 40; ++i) h.p.Add("p" + std::to_string(i) + ".html");
  h.views->Flush();
  const auto narrow = [&] { return tree->columnWidth(0) == tree->viewport()->width(); };
  ASSERT_TRUE(WaitFor(narrow));

  const TItemId deep = h.p.Add("ch03-00-common-programming-concepts-and-their-long-names.html", chain.back());
  h.views->Flush();
  const QModelIndex node = h.TreeIndex(deep);
  ASSERT_TRUE(tree->isExpanded(node.parent()));
  EXPECT_TRUE(WaitFor([&] { return ShownWhole(tree, node); }));
  EXPECT_GT(tree->horizontalScrollBar()->maximum(), 0);

  // Closed, nothing wide is shown; opened again, the name is in view and whole.
  h.views->CollapseContentNode(chain.front());
  EXPECT_TRUE(WaitFor(narrow));
  h.views->ExpandContentNode(chain.front());
  EXPECT_TRUE(WaitFor([&] { return ShownWhole(tree, node); }));

  // At the bottom, closing and opening a node again forgets the name out of
  // view; scrolling it into view again fits it.
  tree->scrollToBottom();
  h.views->CollapseContentNode(chain.front());
  h.views->ExpandContentNode(chain.front());
  EXPECT_TRUE(WaitFor(narrow));
  tree->scrollToTop();
  EXPECT_TRUE(WaitFor([&] { return ShownWhole(tree, node); }));
}

TEST(ContentTreeView, NamesInOtherScriptsAreShownWhole) {
  // Names shaped whole by the font, some of them once cut by a pixel.
  const char* const names[] = {
      "Ещё одна длинная страница сайта",      "Главная страница документации проекта",
      "Справочник по стандартной библиотеке", "Обзор возможностей и примеры кода",
      "Οδηγός εγκατάστασης και ρύθμισης",     "Συχνές ερωτήσεις για τη βιβλιοθήκη",
      "Περιεχόμενα του εγχειριδίου χρήσης",   "Σημειώσεις έκδοσης και αλλαγές",
  };
  for (const char* name : names) {
    THarness h;
    TajTreeView* tree = h.views->ContentTree();
    tree->resize(150, 300);
    // What the tree keeps beside a name is taken from the first page it
    // measures: a first name the font draws in whole pixels leaves no spare
    // pixel there to hide a name measured short.
    const QFontMetricsF metrics(tree->font());
    std::string first;
    for (const char* candidate : {"index.html", "about.html", "home.html", "page.html", "main.html"}) {
      const qreal advance = metrics.horizontalAdvance(candidate);
      if (tree->fontMetrics().horizontalAdvance(candidate) == std::ceil(advance)) {
        first = candidate;
        break;
      }
    }
    ASSERT_FALSE(first.empty());
    const TNodeId node = h.p.NodeOf(h.p.Add(first));
    h.views->Flush();
    // Renamed, the name alone decides the column's width.
    h.p.c.ContentTree.Find(node)->Text = name;
    h.views->ContentNodeUpdated(node);
    h.views->Flush();
    const QModelIndex index = h.views->ContentModel().IndexOf(node);
    ASSERT_EQ(index.data().toString(), QString::fromUtf8(name));
    EXPECT_TRUE(
        WaitFor([&] { return !tree->FitPending() && tree->columnWidth(0) > tree->viewport()->width(); }));
    EXPECT_TRUE(ShownWhole(tree, index)) << name;
  }
}

// Where the node's icon and name are drawn: from the start of its row for as
// wide as the delegate asks.
QRect NameRect(QTreeView* tree, const QModelIndex& node) {
  const QRect row = tree->visualRect(node);
  return QRect(row.topLeft(), QSize(tree->sizeHintForIndex(node).width(), row.height()));
}

// The node's name shows whole in the tree's width or, when wider, from its start.
bool NameInView(QTreeView* tree, const QModelIndex& node) {
  const QRect name = NameRect(tree, node);
  const int width = tree->viewport()->width();
  if (name.width() > width) return name.left() == 0;
  return name.left() >= 0 && name.right() < width;
}

// A narrow tree, as the window's pane is, over a chain of pages five deep with
// a long name at its end, below a page of short names.
struct TNarrowTree {
  THarness h;
  TajTreeView* tree = h.views->ContentTree();
  TItemId shortPage = h.p.Add("a-short.html");
  TItemId shortChild = h.p.Add("a.html", h.p.NodeOf(shortPage));
  std::vector<TItemId> chain;

  TNarrowTree() {
    tree->resize(175, 300);
    for (const char* name : {"reference.html", "std.html", "alloc.html", "Ещё-одна.html",
                             "struct.GlobalAllocator-Ещё-одна-длинная-страница-сайта.html"})
      chain.push_back(h.p.Add(name, chain.empty() ? kNoNode : h.p.NodeOf(chain.back())));
    h.views->Flush();
    tree->setFocus();
    tree->setCurrentIndex(h.views->ContentModel().index(0, 0));
  }
  QModelIndex Node(TItemId id) { return h.TreeIndex(id); }
};

TEST(ContentTreeView, KeysThatMoveToANodeScrollSidewaysToItsName) {
  TNarrowTree t;
  TajTreeView* tree = t.tree;
  const QModelIndex deep = t.Node(t.chain.back());
  const QModelIndex parent = t.Node(t.chain[t.chain.size() - 2]);
  // Opened as a run opens a page before its links come.
  t.h.views->ExpandContentNode(t.h.p.NodeOf(t.chain.back()));
  ASSERT_TRUE(tree->isExpanded(deep));
  ASSERT_TRUE(WaitFor([&] { return !tree->FitPending(); }));
  ASSERT_GT(NameRect(tree, deep).width(), tree->viewport()->width());
  const struct {
    Qt::Key Key;
    QModelIndex Current;
  } steps[] = {
      {Qt::Key_End, deep},  // wider than the tree: its start first
      {Qt::Key_Left, parent},
      {Qt::Key_Right, deep},
      {Qt::Key_Right, deep},  // nothing below it yet: nothing happens
      {Qt::Key_Home, t.h.views->ContentModel().index(0, 0)},
      {Qt::Key_Down, t.Node(t.shortPage)},
      {Qt::Key_Right, t.Node(t.shortChild)},
  };
  for (const auto& step : steps) {
    const int offset = tree->horizontalScrollBar()->value();
    const QModelIndex before = tree->currentIndex();
    QTest::keyClick(tree, step.Key);
    ASSERT_EQ(tree->currentIndex(), step.Current) << step.Key;
    EXPECT_TRUE(NameInView(tree, step.Current)) << step.Key;
    if (before == step.Current) {
      // A key that moves nowhere leaves the tree where it was.
      EXPECT_EQ(tree->horizontalScrollBar()->value(), offset) << step.Key;
    }
    // Keys never open or close a node.
    for (TItemId id : t.chain)
      EXPECT_TRUE(tree->isExpanded(t.Node(id)) || !tree->model()->hasChildren(t.Node(id)));
  }
}

TEST(ContentTreeView, AFitDuringARunKeepsTheSelectedNameWhereItWas) {
  TNarrowTree t;
  TajTreeView* tree = t.tree;
  ASSERT_TRUE(WaitFor([&] { return !tree->FitPending(); }));
  // The parent of the long name, scrolled to from it: its start at the left edge.
  QTest::keyClick(tree, Qt::Key_End);
  QTest::keyClick(tree, Qt::Key_Left);
  const QModelIndex selected = t.Node(t.chain[t.chain.size() - 2]);
  ASSERT_EQ(tree->currentIndex(), selected);
  ASSERT_TRUE(NameInView(tree, selected));
  ASSERT_GT(tree->horizontalScrollBar()->value(), 0);
  const int left = NameRect(tree, selected).left();
  const int width = tree->columnWidth(0);
  // Rows come above and below it, some wider than any before, and are fitted.
  TNodeId below = t.h.p.NodeOf(t.chain.back());
  for (int i = 0; i < 6; ++i) {
    t.h.p.Add(
        "page-" + std::to_string(i) + "-" + std::string(static_cast<std::size_t>(20 * i), 'w') + ".html",
        i % 2 == 0 ? t.h.p.NodeOf(t.shortPage) : below);
    t.h.views->Flush();
    EXPECT_TRUE(WaitFor([&] { return !tree->FitPending(); }));
    QApplication::processEvents();
    EXPECT_EQ(NameRect(tree, selected).left(), left) << i;
    EXPECT_TRUE(NameInView(tree, selected)) << i;
  }
  EXPECT_GT(tree->columnWidth(0), width);
  EXPECT_EQ(tree->currentIndex(), selected);
}

// Counts the delegate's measures of a row.
class TCountingDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    ++Hints;
    return QStyledItemDelegate::sizeHint(option, index);
  }
  mutable int Hints = 0;
};

TEST(ContentTreeView, ANewOrChangedNodeIsMeasuredAloneNotWithEveryRowShown) {
  THarness h;
  TajTreeView* tree = h.views->ContentTree();
  TCountingDelegate counter;
  tree->setItemDelegate(&counter);
  const TItemId page = h.p.Add("page.html");
  for (int i = 0; i < 300; ++i)
    h.p.Add("child-" + std::string(static_cast<std::size_t>(i % 50), 'n') + std::to_string(i) + ".html",
            h.p.NodeOf(page));
  h.views->Flush();
  ASSERT_TRUE(WaitFor([&] { return !tree->FitPending(); }));
  ASSERT_TRUE(tree->isExpanded(h.TreeIndex(page)));

  const auto measured = [&](const std::function<void()>& change) {
    const long long rows = tree->RowsMeasured();
    const int hints = counter.Hints;
    change();
    h.views->Flush();
    EXPECT_TRUE(WaitFor([&] { return !tree->FitPending(); }));
    QApplication::processEvents();
    // At most the tree's own row height, from its first row.
    EXPECT_LE(counter.Hints - hints, 2);
    return tree->RowsMeasured() - rows;
  };
  TItemId added = kNoItem;
  EXPECT_EQ(
      measured([&] { added = h.p.Add("one-more-" + std::string(80, 'w') + ".html", h.p.NodeOf(page)); }), 1);
  EXPECT_TRUE(WaitFor([&] { return ShownWhole(tree, h.TreeIndex(added)); }));
  const TNodeId node = h.p.NodeOf(added);
  // A new image alone needs no measure; a new name does.
  EXPECT_EQ(measured([&] { h.views->ContentNodeUpdated(node); }), 0);
  EXPECT_EQ(measured([&] {
              h.p.c.ContentTree.Find(node)->Text = "renamed-" + std::string(120, 'r') + ".html";
              h.views->ContentNodeUpdated(node);
            }),
            1);
  EXPECT_TRUE(WaitFor([&] { return ShownWhole(tree, h.TreeIndex(added)); }));
  tree->setItemDelegate(nullptr);
}

TEST(DownloadListView, MenuKeyAndShiftF10PopUpTheCurrentRowsMenuAndEnterActsAsADoubleClick) {
  THarness h;
  const TItemId page = h.p.Add("page.html");
  const TItemId child = h.p.Add("child.html", h.p.NodeOf(page));
  h.p.Item(child).Flags = dfReceiving;
  h.views->Flush();
  TajReportView* list = h.views->DownloadList();
  const QModelIndex row = h.views->ListModel().index(h.views->ListModel().RowOf(child), 0);
  for (const TMenuKey& key : kMenuKeys) {
    list->setCurrentIndex(row);
    list->selectionModel()->clearSelection();
    QTest::keyClick(list, key.Key, key.Modifiers);
    ASSERT_EQ(h.views->LastPopup(), &h.content) << key.Key;
    ASSERT_EQ(h.SubMenusShown().size(), 1);
    EXPECT_EQ(h.SubMenusShown().front()->menu(), &h.itemMenu);
    EXPECT_FALSE(h.itemMenu.menuAction()->isEnabled());  // the item is being received
    EXPECT_EQ(TProjectViews::ActionTag(h.open), 1);
    EXPECT_EQ(h.views->TargetOf(1).Item, child);
    ExpectAtRow(h.content, list, row);
    h.content.close();
  }

  h.views->CollapseContentNode(h.p.NodeOf(page));
  list->setCurrentIndex(row);
  QTest::keyClick(list, Qt::Key_Return);
  EXPECT_EQ(h.views->ContentTree()->currentIndex(), h.TreeIndex(child));
  EXPECT_TRUE(h.views->ContentTree()->isExpanded(h.TreeIndex(page)));
}

TEST(ConnectionListView, MenuKeyOnABusyRowOffersToStopItAndOnAnIdleRowNothing) {
  for (const TMenuKey& key : kMenuKeys) {
    THarness h;
    h.views->SlotBusy = [](int32_t slot) { return slot == 1; };
    h.views->SlotRowsChanged(3);
    h.views->Flush();
    TajReportView* list = h.views->ConnectionList();
    list->setCurrentIndex(h.views->ConnectionModel().index(0, 0));
    QTest::keyClick(list, key.Key, key.Modifiers);
    EXPECT_EQ(h.views->LastPopup(), nullptr);
    const QModelIndex busy = h.views->ConnectionModel().index(1, 0);
    list->setCurrentIndex(busy);
    QTest::keyClick(list, key.Key, key.Modifiers);
    ASSERT_EQ(h.views->LastPopup(), &h.connection);
    EXPECT_EQ(TProjectViews::ActionTag(h.connection.actions().front()), 2);
    ExpectAtRow(h.connection, list, busy);
    h.connection.close();
  }
}

TEST(ReportView, RightReleaseOutsideStillReachesTheHandlerOnTheNextMove) {
  EnsureTestApp();
  TajReportView view;
  int ups = 0;
  view.OnRightButtonUp = [&](const QPoint&) { ++ups; };
  view.resize(200, 100);
  view.show();
  QTest::mousePress(view.viewport(), Qt::RightButton, {}, QPoint(10, 10));
  // The release went to another window: the next move without the button reports it, once.
  QMouseEvent move(QEvent::MouseMove, QPointF(12, 12), view.viewport()->mapToGlobal(QPointF(12, 12)),
                   Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(view.viewport(), &move);
  QApplication::sendEvent(view.viewport(), &move);
  EXPECT_EQ(ups, 1);
}

}  // namespace
}  // namespace quarrion
