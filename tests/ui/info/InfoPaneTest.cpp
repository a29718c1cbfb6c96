/*
 * Tests the information pane widget: the text and alignment of its counters, where its four groups
 * and its speed chart are placed, how the chart's width becomes a number of bars, how resizing and
 * new speeds shift the samples, how stored bar widths are clamped, and what pixels the chart
 * paints. A final test drives the main window's controller tick by tick to check how the current
 * speed is averaged. The fixture keeps one shown pane 700 pixels wide. Speeds go in as bytes per
 * second and are read back in KB/s, and the sample order depends on which end holds the newest
 * bar.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QTabWidget>
#include <algorithm>
#include <cmath>
#include <vector>

#include "tests/ui/UiTestApp.h"
#include "ui/LeakSuppressions.h"
#include "ui/frmMain.h"
#include "ui/info/InfoPane.h"
#include "ui/info/SpeedChart.h"
#include "ui/info/SpeedChartMath.h"
#include "ui/views/MyLabel.h"

namespace quarrion {
namespace {

using Samples = std::vector<double>;

// Fixture holding one pane, with helpers to set chart options, feed samples and resize.
class InfoPaneTest : public testing::Test {
 protected:
  void SetUp() override {
    // Shown, so a resize reaches the pane at once.
    pane_.show();
    pane_.resize(700, pane_.height());
  }
  // Applies a chart bar width and direction with a fixed scale of 8, so layout tests vary only
  // these two values.
  void Options(int32_t barWidth, int32_t direction) {
    TJXoptions options;
    options.GraphBarWidth = barWidth;
    options.GraphChartDirection = direction;
    options.GraphMaxRate = 8;
    pane_.ApplyChartOptions(options);
  }
  // Adds samples of 1, 2, ... KB/s, the last one the newest.
  void Feed(int count) {
    // Sample i is i * 1024 bytes per second, so it reads back as exactly i in the samples, which
    // lets tests find each sample by its value.
    for (int i = 1; i <= count; ++i) pane_.SetCurrentSpeed(i * 1024.0);
  }
  // The chart's drawing width when the pane is `paneWidth` wide.
  int ChartWidthAt(int paneWidth) {
    // Resizing makes the pane rearrange at once because SetUp showed it, so the chart width can be
    // read straight after.
    pane_.resize(paneWidth, pane_.height());
    return pane_.Chart()->width();
  }
  // Declared before the pane: members are built in declaration order, so the application exists
  // before the widget is constructed.
  QApplication& app_ = EnsureTestApp();
  TInfoPane pane_;
};

TEST_F(InfoPaneTest, CountersShowTheirValuesWithATrailingBlank) {
  EXPECT_EQ(pane_.CounterText(TInfoPane::Link), "0 ");
  EXPECT_EQ(pane_.CounterText(TInfoPane::Elapsed), "00:00:00 ");
  EXPECT_EQ(pane_.CounterText(TInfoPane::Speed), "0.00 KB/s ");
  EXPECT_EQ(pane_.CounterText(TInfoPane::Size), "0 B ");
  EXPECT_EQ(pane_.CounterText(TInfoPane::Status), "None ");
  EXPECT_EQ(pane_.Chart()->SpeedLabel()->text(), "Speed: 0.00 KB/s");

  TCounterSnapshot counters;
  counters.TotalLink = 120;
  counters.TotalSaved = 33;
  counters.TotalFiltered = 7;
  counters.TotalError = 2;
  counters.TotalSize = 5000000;
  pane_.SetCounters(counters);
  pane_.SetElapsed(3725);
  pane_.SetAverageSpeed(1.5);
  pane_.SetProjectState(2);
  EXPECT_EQ(pane_.CounterText(TInfoPane::Link), "120 ");
  EXPECT_EQ(pane_.CounterText(TInfoPane::Saved), "33 ");
  EXPECT_EQ(pane_.CounterText(TInfoPane::Filtered), "7 ");
  EXPECT_EQ(pane_.CounterText(TInfoPane::Error), "2 ");
  // 5000000 bytes / 1048576 is 4.768, shown as 4.77 MB; 3725 seconds is 1 h 2 min 5 s.
  EXPECT_EQ(pane_.CounterText(TInfoPane::Size), "4.77 MB ");
  EXPECT_EQ(pane_.CounterText(TInfoPane::Elapsed), "01:02:05 ");
  EXPECT_EQ(pane_.CounterText(TInfoPane::Speed), "1.50 KB/s ");
  EXPECT_EQ(pane_.CounterText(TInfoPane::Status), "Downloading... ");
  // Every counter panel, not only those set above, is right-aligned.
  for (int i = 0; i < TInfoPane::CounterCount; ++i) {
    const auto counter = static_cast<TInfoPane::TCounter>(i);
    EXPECT_TRUE(pane_.CounterPanel(counter)->alignment() & Qt::AlignRight);
  }
  // 2560 / 1024 gives the 2.50 KB/s on the chart's label.
  pane_.SetCurrentSpeed(2560);
  EXPECT_EQ(pane_.Chart()->SpeedLabel()->text(), "Speed: 2.50 KB/s");
}

TEST_F(InfoPaneTest, GroupsAndChartSitWhereTheLayoutSays) {
  // The groups form a two-by-two grid starting at (1, 8); the pane's height is two group rows plus
  // 8 above and 6 below.
  EXPECT_EQ(pane_.Group(0)->pos(), QPoint(1, 8));
  EXPECT_EQ(pane_.Group(1)->pos(), QPoint(1, 8 + pane_.Group(0)->height()));
  EXPECT_EQ(pane_.Group(2)->pos(), QPoint(1 + pane_.Group(0)->width(), 8));
  EXPECT_EQ(pane_.Group(3)->pos(), QPoint(pane_.Group(2)->x(), pane_.Group(1)->y()));
  EXPECT_EQ(pane_.height(), 2 * pane_.Group(0)->height() + 8 + 6);
  // The chart's outer panel begins 4 pixels right of the second column and stops 8 pixels short of
  // the pane's right edge.
  const int left = pane_.Group(2)->x() + pane_.Group(2)->width() + 4;
  EXPECT_EQ(pane_.ChartOuterPanel()->x(), left);
  EXPECT_EQ(pane_.ChartOuterPanel()->width(), 700 - left - 8);

  // The bars fill the chart exactly: odd widths leave one pixel, even none.
  const int border = pane_.ChartPanel()->frameWidth();
  for (int barWidth = 1; barWidth <= 5; ++barWidth) {
    Options(barWidth, kNewestAtLeft);
    const int bars = pane_.SpeedBarCount();
    ASSERT_GT(bars, 0);
    // For example, bar width 3 gives bars * 3 + 1 pixels, while width 2 gives exactly bars * 2;
    // the chart's frame adds its border on both sides.
    EXPECT_EQ(pane_.Chart()->width(), bars * barWidth + (barWidth % 2 == 1 ? 1 : 0)) << barWidth;
    EXPECT_EQ(pane_.ChartPanel()->width(), pane_.Chart()->width() + 2 * border) << barWidth;
  }
}

TEST_F(InfoPaneTest, ChartNarrowerThanOneBarForgetsItsSamples) {
  Options(3, kNewestAtLeft);
  Feed(4);
  EXPECT_EQ(pane_.Samples()[0], 4.0);
  // At the pane's minimum width the chart is under 3 pixels, so it fits no bar and the samples are
  // cut to none.
  ASSERT_LT(ChartWidthAt(pane_.minimumWidth()), 3);
  EXPECT_EQ(pane_.SpeedBarCount(), 0);
  pane_.SetCurrentSpeed(1024);  // no bars: nothing to add to
  EXPECT_EQ(pane_.SpeedBarCount(), 0);
  ChartWidthAt(700);
  ASSERT_GT(pane_.SpeedBarCount(), 0);
  // Growing back cannot bring the forgotten samples back: every bar starts at zero.
  EXPECT_EQ(pane_.Samples(), Samples(static_cast<std::size_t>(pane_.SpeedBarCount()), 0.0));
}

TEST_F(InfoPaneTest, ResizingKeepsTheNewestBarsAtTheirEdge) {
  for (const int32_t direction : {kNewestAtLeft, kNewestAtRight}) {
    SCOPED_TRACE(direction);
    ChartWidthAt(700);
    Options(3, direction);
    pane_.ResetSpeedChart();
    const int bars = pane_.SpeedBarCount();
    Feed(bars);
    // Shrink to a few bars, then grow again: the newest stay at their end.
    const int smallWidth =
        pane_.ChartOuterPanel()->x() + 8 + 2 * pane_.ChartPanel()->frameWidth() + 3 * 4 + 1;
    ChartWidthAt(smallWidth);
    ASSERT_EQ(pane_.SpeedBarCount(), 4);
    if (direction == kNewestAtLeft) {
      EXPECT_EQ(pane_.Samples(),
                (Samples{double(bars), double(bars - 1), double(bars - 2), double(bars - 3)}));
    } else {
      EXPECT_EQ(pane_.Samples(),
                (Samples{double(bars - 3), double(bars - 2), double(bars - 1), double(bars)}));
    }
    ChartWidthAt(700);
    ASSERT_EQ(pane_.SpeedBarCount(), bars);
    const Samples& grown = pane_.Samples();
    const std::size_t newest = direction == kNewestAtLeft ? 0 : grown.size() - 1;
    EXPECT_EQ(grown[newest], double(bars));
    // The bars added by growing are empty, so all but the four kept samples are zero.
    EXPECT_EQ(std::count(grown.begin(), grown.end(), 0.0), bars - 4);
  }
}

TEST_F(InfoPaneTest, BarWidthFromAHandEditedStoreIsClamped) {
  for (const int32_t stored : {0, -4, 40}) {
    SCOPED_TRACE(stored);
    Options(stored, kNewestAtRight);
    // Stored 0 and -4 are used as 1 and stored 40 as 5.
    const int used = ClampBarWidth(stored);
    EXPECT_EQ(pane_.Chart()->BarWidth(), used);
    EXPECT_EQ(pane_.SpeedBarCount(),
              (pane_.ChartOuterPanel()->width() - 2 * pane_.ChartPanel()->frameWidth() - 1) / used);
    Feed(2);
    // Grabbing makes the chart paint, so bars are drawn with the clamped width.
    pane_.Chart()->grab();  // drawing with it divides by nothing
  }
}

TEST_F(InfoPaneTest, ChartDrawsBarsWithTheOutlineOnlyAboveTwoPixels) {
  TJXoptions options;
  options.GraphMaxRate = 4;
  options.GraphBackColor1 = 0x00FFFFFF;
  options.GraphBackColor2 = 0x00AF5F5F;
  options.GraphBarColor = 0x000000FF;  // red
  const QColor outline = ColorFromRef(0x00C08080);
  for (const int barWidth : {1, 2, 3, 5}) {
    SCOPED_TRACE(barWidth);
    options.GraphBarWidth = barWidth;
    pane_.ApplyChartOptions(options);
    pane_.ResetSpeedChart();
    // The maximum rate is 4 KB/s, so 4 * 1024 bytes fills the first bar to the full height.
    pane_.SetCurrentSpeed(4 * 1024.0);  // the whole scale, in the first bar
    const QImage image = pane_.Chart()->grab().toImage();
    // Ten rows above the bottom lies inside the full first bar, whichever width is used.
    const int y = image.height() - 10;
    // Bars wider than two pixels have their left column drawn in the outline colour, so the bar
    // colour starts one pixel further in.
    EXPECT_EQ(image.pixelColor(0, y), barWidth > 2 ? outline : QColor(Qt::red));
    if (barWidth > 2) {
      EXPECT_EQ(image.pixelColor(1, y), QColor(Qt::red));
    }
    // The next bar is empty: the background shows.
    EXPECT_NE(image.pixelColor(barWidth + 1, y), QColor(Qt::red));
    EXPECT_NE(image.pixelColor(barWidth + 1, y), outline);
  }
  // The label reads on the lower background: its opposite colour, outlined in it.
  EXPECT_EQ(pane_.Chart()->SpeedLabel()->TextColor(), QColor(Qt::black));
  EXPECT_EQ(pane_.Chart()->SpeedLabel()->OutlineColor(), QColor(Qt::white));
  // Label sits at (2, 1) in bold.
  EXPECT_EQ(pane_.Chart()->SpeedLabel()->pos(), QPoint(2, 1));
  EXPECT_TRUE(pane_.Chart()->SpeedLabel()->font().bold());
}

// The window shows the run's clocks from the controller: the current speed
// is the mean of the seconds so far until ten have passed, then of the last ten.
TEST(InfoPaneWindow, SpeedIsAveragedOverTheSecondsSoFarThenOverTen) {
  // Builds the whole main window without showing it, so the pane is driven only through the
  // controller's timer.
  EnsureTestApp();
  TfrmMain window;
  TCrawlController& c = window.Controller();
  TInfoPane& pane = *window.InfoPane();
  pane.resize(700, pane.height());
  pane.ArrangeInfoPane();  // the window is not shown: no resize event comes
  TDateTime now = 46000;
  // The controller reads time through Now, which the loop advances, so no real clock is involved.
  c.Now = [&now] { return now; };
  c.DownloadStartTime = now;
  c.ProjectState = kStateRunning;
  c.RateTimerOn = true;
  // Second s brings s * 1024 bytes: over the first s seconds that is (s + 1) / 2 KB/s.
  const std::pair<int, const char*> expected[] = {{1, "Speed: 1.00 KB/s"},  {2, "Speed: 1.50 KB/s"},
                                                  {9, "Speed: 5.00 KB/s"},  {10, "Speed: 5.50 KB/s"},
                                                  {11, "Speed: 6.50 KB/s"}, {12, "Speed: 7.50 KB/s"}};
  int second = 0;
  for (const auto& [at, text] : expected) {
    while (second < at) {
      ++second;
      // SecondBytes is this second's count and RunBytes the running total; after s seconds
      // RunBytes is 1024 * s * (s + 1) / 2.
      c.SecondBytes = second * 1024;
      c.RunBytes += second * 1024;
      // The clock is a count of days, so each second adds 1 / 86400 of a day.
      now = c.DownloadStartTime + second / 86400.0;
      c.RateTimerTick();
    }
    // At 11 seconds the mean runs over seconds 2 to 11: 65 KB / 10 = 6.50; at 12 over 3 to 12: 75
    // / 10 = 7.50.
    EXPECT_EQ(pane.Chart()->SpeedLabel()->text(), text) << "second " << at;
  }
  EXPECT_EQ(pane.CounterText(TInfoPane::Elapsed), "00:00:12 ");
  // 78 KB over 12 seconds.
  EXPECT_EQ(pane.CounterText(TInfoPane::Speed), "6.50 KB/s ");
  EXPECT_EQ(window.StatusText(4), "6.50 KB/s");
  // Newest sample at the front: 7.5 from second 12, then 6.5 from second 11.
  EXPECT_EQ(pane.Samples().front(), 7.5);
  EXPECT_EQ(pane.Samples()[1], 6.5);
  // Puts the controller back to no project with its rate timer off before the window is destroyed.
  c.RateTimerOn = false;
  c.ProjectState = kStateNoProject;
}

}  // namespace
}  // namespace quarrion
