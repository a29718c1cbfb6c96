/*
 * Tests the download list and content tree models as the project views feed them, plus the image
 * and text helpers they draw from. TModels builds a test project, hooks a TProjectViews into the
 * project's view so controller reports reach both models, and resets the tree to its root. Changes
 * are held until Flush. Flush then shows them as one insertion, runs of removals or a single
 * reset. QAbstractItemModelTester watches each model's consistency while the signals fire.
 */
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QColor>
#include <QIcon>
#include <QSignalSpy>
#include <string>
#include <vector>

#include "tests/ui/UiTestApp.h"
#include "tests/ui/views/ViewsTestProject.h"
#include "ui/LeakSuppressions.h"
#include "ui/views/ContentTreeModel.h"
#include "ui/views/DownloadListModel.h"
#include "ui/views/ViewImages.h"
#include "ui/views/ViewText.h"

namespace quarrion {
namespace {

// The controller reports into the two models as the window passes them on.
struct TModels {
  TViewsTestProject p;
  std::unique_ptr<TProjectViews> views;
  TModels() {
    // The application must exist before TProjectViews creates any Qt object.
    EnsureTestApp();
    views = std::make_unique<TProjectViews>(p.c, TItemCommandHost{});
    p.view.Views = views.get();
    // Without this reset the tree model has no root row, and later lookups such as index(0, 0)
    // would find nothing.
    views->ContentReset(p.c.ContentTree.Root());
  }
  // Clears the view's pointer before the views member is destroyed, so reports that come during
  // teardown reach no freed object.
  ~TModels() { p.view.Views = nullptr; }
  TDownloadListModel& list() { return views->ListModel(); }
  TContentTreeModel& tree() { return views->ContentModel(); }
};

TEST(DownloadListModel, ShowsCollectedItemsTogetherAndInListOrder) {
  TModels m;
  // Fatal mode aborts the test at the first broken model rule, instead of only logging it.
  QAbstractItemModelTester tester(&m.list(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy inserted(&m.list(), &QAbstractItemModel::rowsInserted);
  std::vector<TItemId> ids;
  for (int i = 0; i < 2000; ++i) ids.push_back(m.p.Add("p" + std::to_string(i) + ".html"));
  EXPECT_EQ(m.list().rowCount(), 0);  // nothing until the next flush
  // All 2000 pending additions appear as one rowsInserted signal, not one signal per item.
  m.list().Flush();
  EXPECT_EQ(inserted.count(), 1);
  ASSERT_EQ(m.list().rowCount(), 2000);
  // The first, a middle and the last row keep the order in which the items were added.
  for (int row : {0, 1234, 1999}) EXPECT_EQ(m.list().ItemAt(row), ids[static_cast<std::size_t>(row)]);

  // Removed rows go in runs; one added and removed before a flush never shows.
  QSignalSpy removed(&m.list(), &QAbstractItemModel::rowsRemoved);
  // Rows 5 to 7 are adjacent and row 100 stands apart, so the removal comes out as two runs and
  // rowsRemoved fires twice.
  for (std::size_t i : {5u, 6u, 7u, 100u}) m.p.view.ItemRemoved(ids[i]);
  const TItemId late = m.p.Add("late.html");
  // Added and removed before any flush, this item must not reach the model at all.
  m.p.view.ItemRemoved(late);
  m.list().Flush();
  EXPECT_EQ(removed.count(), 2);
  // 2000 rows minus the four removed items leaves 1996; the late item never counted.
  EXPECT_EQ(m.list().rowCount(), 1996);
  EXPECT_EQ(m.list().RowOf(ids[5]), -1);
  EXPECT_EQ(m.list().RowOf(late), -1);
  // With rows 5 to 7 gone, ids[8] moves up into row 5.
  EXPECT_EQ(m.list().ItemAt(5), ids[8]);

  // A big list added and closed again before it was shown never shows.
  std::vector<TItemId> quick;
  for (int i = 0; i < 3000; ++i) quick.push_back(m.p.Add("q" + std::to_string(i) + ".html"));
  // All 3000 items are removed before the flush, so the row count stays at 1996.
  for (const TItemId id : quick) m.p.view.ItemRemoved(id);
  m.list().Flush();
  EXPECT_EQ(m.list().rowCount(), 1996);

  // A whole list going (a project closed or read anew) is one reset.
  QSignalSpy reset(&m.list(), &QAbstractItemModel::modelReset);
  // ResetCounters empties the whole list, and the flush reports that as one modelReset rather than
  // 1996 removals.
  m.p.c.ResetCounters();
  m.list().Flush();
  EXPECT_EQ(reset.count(), 1);
  EXPECT_EQ(m.list().rowCount(), 0);
}

TEST(DownloadListModel, CellTextsAndStateColours) {
  TModels m;
  const TItemId id = m.p.Add("dir/page.html");
  TDownload& item = m.p.Item(id);
  item.Size = 1234567;
  item.Level = 3;
  item.Referer = "http://site.test/";
  item.LastModified = platform::EncodeDateTime(2024, 3, 5, 7, 8, 9);
  const TItemId filtered = m.p.Add("other.zip");
  m.p.Item(filtered).Flags = dfOtherSite;
  m.p.Item(filtered).Size = -1;
  m.list().Flush();
  // Each cell is found by item id through RowOf, so the checks do not depend on row order.
  const auto cell = [&](TItemId item, int column) {
    return m.list().index(m.list().RowOf(item), column).data().toString().toStdString();
  };
  EXPECT_EQ(cell(id, TDownloadListModel::kColStatus), "None");
  EXPECT_EQ(cell(id, TDownloadListModel::kColTitle), "page.html");  // no title: the file name
  EXPECT_EQ(cell(id, TDownloadListModel::kColUrl), "http://site.test/dir/page.html");
  EXPECT_EQ(cell(id, TDownloadListModel::kColType), "HTML");
  // The size 1234567 is shown with thousands separators.
  EXPECT_EQ(cell(id, TDownloadListModel::kColSize), "1,234,567");
  EXPECT_EQ(cell(id, TDownloadListModel::kColModified), "05 Mar 2024, 07:08:09 GMT");
  EXPECT_EQ(cell(id, TDownloadListModel::kColLevel), "3");
  EXPECT_EQ(cell(id, TDownloadListModel::kColReferer), "http://site.test/");
  EXPECT_FALSE(m.list().index(0, 0).data(Qt::DecorationRole).value<QIcon>().isNull());
  // An item flagged dfOtherSite with a size of -1 shows empty type, size and modified cells.
  EXPECT_EQ(cell(filtered, TDownloadListModel::kColType), "");
  EXPECT_EQ(cell(filtered, TDownloadListModel::kColSize), "");
  EXPECT_EQ(cell(filtered, TDownloadListModel::kColModified), "");

  const QModelIndex row = m.list().index(m.list().RowOf(id), 1);
  // No background colour is given until list colours are set.
  EXPECT_FALSE(row.data(Qt::BackgroundRole).isValid());  // the options' row colours are off
  TListColors text{};
  TListColors back{};
  // For example, i = 0 stores 0x00030201 and i = 1 stores 0x00060402, so each row state gets its
  // own background and text colour.
  for (std::size_t i = 0; i < back.size(); ++i) {
    text[i] = static_cast<int32_t>(i);
    back[i] = 0x00030201 * static_cast<int32_t>(i + 1);
  }
  m.list().SetListColors(text, back, true, true);
  // The item has no flags and shows status "None", so it takes the kRowNone entries of both colour
  // tables.
  EXPECT_EQ(row.data(Qt::BackgroundRole).value<QColor>(), ColorOfStored(back[kRowNone]));
  EXPECT_EQ(row.data(Qt::ForegroundRole).value<QColor>(), ColorOfStored(text[kRowNone]));
  // ColorOfStored reads the lowest byte as red, the next as green and the third as blue.
  EXPECT_EQ(ColorOfStored(0x00FF8001), QColor(1, 0x80, 0xFF));
}

TEST(ViewImages, EachImageIndexShowsItsOwnGroup) {
  EnsureTestApp();
  const auto same = [](const QIcon& a, const QIcon& b) {
    return a.pixmap(16, 16).toImage() == b.pixmap(16, 16).toImage();
  };
  // The last file type of one group is not the first of the next.
  EXPECT_TRUE(same(ContentImage(kSavedImageBase + 8), ContentImage(kSavedImageBase + 1)));
  EXPECT_FALSE(same(ContentImage(kSavedImageBase + 8), ContentImage(kErrorImageBase + 1)));
  EXPECT_TRUE(same(ContentImage(kErrorImageBase + 8), ContentImage(kErrorImageBase + 1)));
  EXPECT_FALSE(same(ContentImage(kCanceledImageBase + 1), ContentImage(kErrorImageBase + 8)));
  // Every index from kSavedImageBase + 1 through kUpdateImageBase + 8 must give an icon, including
  // any index between the group bases.
  for (int index = kSavedImageBase + 1; index <= kUpdateImageBase + 8; ++index)
    EXPECT_FALSE(ContentImage(index).isNull()) << index;
}

TEST(ViewText, UnreadableUtf8IsShownAsLatin1) {
  // Valid UTF-8 is decoded as UTF-8, but a lone 0xE9 byte is not valid UTF-8, so the text falls
  // back to Latin-1.
  EXPECT_EQ(ViewText("caf\xc3\xa9"), QString::fromUtf8("café"));
  EXPECT_EQ(ViewText("caf\xe9"), QString::fromLatin1("caf\xe9"));
  // A count of -1, a zero date and a date of 1e300 all give an empty string.
  EXPECT_EQ(CountText(-1), QString());
  EXPECT_EQ(GmtDateText(0), QString());
  EXPECT_EQ(GmtDateText(1e300), QString());
}

TEST(ContentTreeModel, MirrorsAdditionsRemovalsAndResets) {
  TModels m;
  QAbstractItemModelTester tester(&m.tree(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy expand(&m.tree(), &TContentTreeModel::ExpandRequested);
  const TItemId page = m.p.Add("page.html");
  std::vector<TItemId> children;
  for (int i = 0; i < 40; ++i)
    children.push_back(m.p.Add("c" + std::to_string(i) + ".html", m.p.NodeOf(page)));
  QSignalSpy inserted(&m.tree(), &QAbstractItemModel::rowsInserted);
  // The page and its 40 children were all new at this flush, so one insertion below the root
  // carries them all.
  m.tree().Flush();
  // The page came with all its links: one insertion below the root.
  EXPECT_EQ(inserted.count(), 1);
  const QModelIndex root = m.tree().index(0, 0);
  ASSERT_EQ(m.tree().rowCount(root), 1);
  const QModelIndex pageIndex = m.tree().index(0, 0, root);
  EXPECT_EQ(pageIndex.data().toString(), QString("page.html"));
  EXPECT_FALSE(root.data(Qt::DecorationRole).value<QIcon>().isNull());
  EXPECT_FALSE(pageIndex.data(Qt::DecorationRole).value<QIcon>().isNull());
  ASSERT_EQ(m.tree().rowCount(pageIndex), 40);
  EXPECT_EQ(m.tree().index(39, 0, pageIndex).data().toString(), QString("c39.html"));
  // parent() must lead back from a child to the page's index.
  EXPECT_EQ(m.tree().parent(m.tree().index(39, 0, pageIndex)), pageIndex);
  EXPECT_GE(expand.count(), 2);  // the root and the page were opened as links arrived

  // Grandchildren not shown yet, then the page's subtree dropped (a restart).
  m.p.Add("g.html", m.p.NodeOf(children[3]));
  // The grandchild is still unflushed when the page's subtree is dropped, and the flush must not
  // show it.
  m.p.c.RestartSelectedItems(m.p.NodeOf(page));
  m.tree().Flush();
  EXPECT_EQ(m.tree().rowCount(m.tree().IndexOf(m.p.NodeOf(page))), 0);
  EXPECT_FALSE(m.tree().IndexOf(m.p.NodeOf(children[0])).isValid());

  // A tree read in one piece is shown whole at its reset, however deep.
  m.p.c.ProjectState = kStateReady;
  TNodeId parent = m.p.c.ContentTree.Root();
  // With Views cleared, the 3000-level chain is added without any reports to the models.
  m.p.view.Views = nullptr;
  for (int i = 0; i < 3000; ++i) parent = m.p.NodeOf(m.p.Add("d" + std::to_string(i) + ".html", parent));
  m.p.view.Views = m.views.get();
  m.views->ContentAboutToBeReset();
  // The reset rebuilds the tree from the project, so IndexOf reaches the node 3000 levels down.
  m.views->ContentReset(m.p.c.ContentTree.Root());
  const QModelIndex deepest = m.tree().IndexOf(parent);
  ASSERT_TRUE(deepest.isValid());
  EXPECT_EQ(deepest.data().toString(), QString("d2999.html"));
}

}  // namespace
}  // namespace quarrion
