#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ui/info/SpeedChartMath.h"

namespace quarrion {
namespace {

using Samples = std::vector<double>;

TEST(SpeedChartMath, BarCountAndNarrowingFollowTheWidth) {
  struct Case {
    int ChartWidth, BarWidth, Count, Narrowing;
  };
  const Case cases[] = {
      // Narrower than one bar: no bars and nothing given up.
      {2, 3, 0, 0},
      {0, 1, 0, 0},
      {4, 5, 0, 0},
      // As wide as one bar: the bars need one pixel more than that.
      {3, 3, 0, 2},
      // Odd widths keep one pixel to the right of the last bar.
      {100, 1, 99, 0},
      {100, 3, 33, 0},
      {101, 3, 33, 1},
      {102, 3, 33, 2},
      {100, 5, 19, 4},
      // Even widths give up one pixel more.
      {100, 2, 49, 2},
      {101, 2, 50, 1},
      {100, 4, 24, 4},
      {101, 4, 25, 1},
      // A width the dialog never offers is brought into its range.
      {100, 0, 99, 0},
      {100, -7, 99, 0},
      {100, 9, 19, 4},
      {3, 0, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "chart " << c.ChartWidth << ", bar " << c.BarWidth);
    const TChartFit fit = FitChart(c.ChartWidth, c.BarWidth);
    EXPECT_EQ(fit.BarCount, c.Count);
    EXPECT_EQ(fit.Narrowing, c.Narrowing);
  }
}

TEST(SpeedChartMath, BarWidthIsClampedToTheDialogsRange) {
  const std::pair<int32_t, int> cases[] = {
      {std::numeric_limits<int32_t>::min(), 1}, {-1, 1}, {0, 1}, {1, 1}, {3, 3}, {5, 5}, {6, 5},
      {std::numeric_limits<int32_t>::max(), 5}};
  for (const auto& [stored, used] : cases) EXPECT_EQ(ClampBarWidth(stored), used) << stored;
}

TEST(SpeedChartMath, ResizeKeepsTheNewestEnd) {
  struct Case {
    Samples Before;
    int Count;
    int32_t Direction;
    Samples After;
  };
  const Case cases[] = {
      // Newest at the left: the first samples stay, new places at the end.
      {{1, 2, 3}, 5, kNewestAtLeft, {1, 2, 3, 0, 0}},
      {{1, 2, 3, 4}, 2, kNewestAtLeft, {1, 2}},
      // Newest at the right: the last samples stay, new places at the front.
      {{1, 2, 3}, 5, kNewestAtRight, {0, 0, 1, 2, 3}},
      {{1, 2, 3, 4}, 2, kNewestAtRight, {3, 4}},
      // Widening from empty, and down to nothing.
      {{}, 3, kNewestAtLeft, {0, 0, 0}},
      {{}, 3, kNewestAtRight, {0, 0, 0}},
      {{1, 2}, 0, kNewestAtRight, {}},
      {{1, 2}, 2, kNewestAtRight, {1, 2}},
      {{1, 2}, -1, kNewestAtLeft, {}},
  };
  for (const Case& c : cases) {
    Samples samples = c.Before;
    ResizeSamples(samples, c.Count, c.Direction);
    EXPECT_EQ(samples, c.After) << "to " << c.Count << " in direction " << c.Direction;
  }
}

TEST(SpeedChartMath, NewSampleGoesToTheNewestEnd) {
  struct Case {
    Samples Before;
    int32_t Direction;
    Samples After;
  };
  const Case cases[] = {
      {{1, 2, 3}, kNewestAtLeft, {9, 1, 2}},
      {{1, 2, 3}, kNewestAtRight, {2, 3, 9}},
      {{1}, kNewestAtRight, {9}},
      {{1, 2, 3}, 2, {1, 2, 3}},
      {{1, 2, 3}, -1, {1, 2, 3}},
      {{}, kNewestAtLeft, {}},
  };
  for (const Case& c : cases) {
    Samples samples = c.Before;
    AddSample(samples, 9, c.Direction);
    EXPECT_EQ(samples, c.After) << "direction " << c.Direction;
  }
}

TEST(SpeedChartMath, BarsStandOnTheBottomAndStopUnderTheTopMargin) {
  struct Case {
    int Index, BarWidth;
    double Value, MaxRate;
    TBarRect Bar;
  };
  // A chart 45 pixels high with 5 free at the top: 40 for the scale.
  const Case cases[] = {
      {0, 3, 2.8, 5.6, {0, 25, 3, 20}},
      {3, 3, 5.6, 5.6, {9, 5, 3, 40}},
      {2, 1, 1.4, 5.6, {2, 35, 1, 10}},
      {1, 5, 100, 5.6, {5, 5, 5, 40}},  // above the scale: the whole height
      {4, 2, 0, 5.6, {8, 45, 2, 0}},
      {4, 2, -3, 5.6, {8, 45, 2, 0}},
      {0, 3, 1, 0, {0, 45, 3, 0}},  // no scale: nothing, no division by zero
      {0, 3, std::nan(""), 5.6, {0, 45, 3, 0}},
      {1, 0, 2.8, 5.6, {1, 25, 1, 20}},  // a bar width of 0 is taken as 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bar " << c.Index << " of width " << c.BarWidth << ", " << c.Value);
    const TBarRect bar = BarRect(c.Index, c.BarWidth, c.Value, c.MaxRate, 45, 5);
    EXPECT_EQ(bar.Left, c.Bar.Left);
    EXPECT_EQ(bar.Top, c.Bar.Top);
    EXPECT_EQ(bar.Width, c.Bar.Width);
    EXPECT_EQ(bar.Height, c.Bar.Height);
  }
}

TEST(SpeedChartMath, OnlyBarsWiderThanTwoPixelsAreOutlined) {
  const std::pair<int, bool> cases[] = {{0, false}, {1, false}, {2, false}, {3, true}, {4, true}, {5, true}};
  for (const auto& [width, outlined] : cases) EXPECT_EQ(BarOutlined(width), outlined) << width;
}

}  // namespace
}  // namespace quarrion
