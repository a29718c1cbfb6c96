#include <gtest/gtest.h>

#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QStandardItemModel>
#include <string>
#include <vector>

#include "tests/ui/UiTestApp.h"
#include "ui/LeakSuppressions.h"
#include "ui/views/ShellOpen.h"
#include "ui/views/uReportView.h"
#include "ui/views/uTreeView.h"

namespace quarrion {
namespace {

QImage Grab(QWidget& w) {
  QImage image(w.size(), QImage::Format_ARGB32);
  image.fill(Qt::white);
  w.render(&image);
  return image;
}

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
  on.SetUseBackground(true);
  EXPECT_FALSE(on.BackgroundInForce());
  EXPECT_EQ(Grab(on), Grab(off));

  // With a picture it shows through.
  QPixmap picture(8, 8);
  picture.fill(QColor(10, 200, 30));
  on.SetBackgroundImage(picture);
  EXPECT_TRUE(on.BackgroundInForce());
  const QImage shown = Grab(on);
  EXPECT_EQ(shown.pixelColor(shown.width() - 3, shown.height() - 3), QColor(10, 200, 30));
}

TEST(ReportView, LongTextEndsWithAnEllipsisInsideItsColumn) {
  EnsureTestApp();
  QStandardItemModel model;
  Fill(model, QString(200, QChar('W')));
  TajReportView view;
  view.setModel(&model);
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
  const QImage a = Grab(view).copy(second.translated(view.viewport()->pos()));
  const QImage b = Grab(reference).copy(second.translated(reference.viewport()->pos()));
  EXPECT_EQ(a, b);
  // A column is never narrower than its minimum.
  view.header()->resizeSection(0, 5);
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
  EXPECT_FALSE(ShellOpen(""));
  SetShellLauncher(previous);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Program, "xdg-open");
  EXPECT_EQ(seen[0].Arguments, (std::vector<std::string>{"/tmp/a folder/it's; rm -rf ~"}));
  // Never read as an option.
  EXPECT_EQ(seen[1].Arguments, (std::vector<std::string>{"./-n.html"}));
}

}  // namespace
}  // namespace quarrion
