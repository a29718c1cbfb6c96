/*
 * Tests for the window-layout helpers, which work on plain rectangles and widths. RestorePlacement
 * turns a stored TJXsetting into a normal rectangle and a maximized flag on a given work area.
 * StorePlacement writes a maximized window as its negated normal rectangle, and the round trip
 * through RestorePlacement keeps that rectangle. StatusPanelWidths splits a status bar among
 * kStatusPanelCount panels, and optional text widths can widen the middle ones.
 */
#include <gtest/gtest.h>

#include "ui/WindowLayout.h"

namespace quarrion {
namespace {

// Builds a setting from four raw fields so each case shows exactly what was stored.
TJXsetting Stored(int32_t x, int32_t y, int32_t cx, int32_t cy) {
  TJXsetting s;
  s.X = x;
  s.Y = y;
  s.CX = cx;
  s.CY = cy;
  return s;
}

TEST(WindowLayout, RestoresCentredMaximizedOrAsStoredOnTheWorkArea) {
  const TRect area{0, 0, 1280, 1000};
  struct Case {
    const char* Name;
    TJXsetting Setting;
    TRect Normal;
    bool Maximized;
  };
  // On the 1280 by 1000 area, a centred default window is 800 by 600 at (1280-800)/2 = 240 and
  // (1000-600)/2 = 200; a window past the edges is pulled to 1280-700 = 580 and 1000-500 = 500.
  const Case cases[] = {
      {"nothing stored: centred", Stored(0, 0, 0, 0), {240, 200, 800, 600}, false},
      {"equal pairs: centred", Stored(50, 60, 50, 60), {240, 200, 800, 600}, false},
      {"as stored", Stored(10, 20, 700, 500), {10, 20, 700, 500}, false},
      {"maximized: the negated rectangle", Stored(-10, -20, -700, -500), {10, 20, 700, 500}, true},
      {"off to the right and below: pulled back", Stored(1260, 990, 700, 500), {580, 500, 700, 500}, false},
      {"left of the screen: never negative", Stored(-300, -50, 700, 500), {0, 0, 700, 500}, false},
      {"wider than the screen: at the origin", Stored(1260, 10, 2000, 500), {0, 10, 2000, 500}, false},
      {"too small: the minimum", Stored(10, 10, 100, 50), {10, 10, 500, 300}, false},
      {"maximized far away: its normal place pulled back",
       Stored(-5000, -10, -700, -500),
       {580, 10, 700, 500},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TWindowPlacement p = RestorePlacement(c.Setting, area);
    EXPECT_EQ(p.Normal, c.Normal);
    EXPECT_EQ(p.Maximized, c.Maximized);
  }
}

// Storing a maximized window negates every field, so {30, 40, 900, 700} is kept as X = -30 and CY
// = -700.
TEST(WindowLayout, MaximizedRoundTripKeepsTheNormalRectangle) {
  TJXsetting s;
  StorePlacement(s, {30, 40, 900, 700}, true);
  EXPECT_EQ(s.X, -30);
  EXPECT_EQ(s.CY, -700);
  const TWindowPlacement p = RestorePlacement(s, {0, 0, 1920, 1080});
  EXPECT_TRUE(p.Maximized);
  EXPECT_EQ(p.Normal, (TRect{30, 40, 900, 700}));
  // A window at the origin still comes back maximized.
  StorePlacement(s, {0, 0, 900, 700}, true);
  EXPECT_TRUE(RestorePlacement(s, {0, 0, 1920, 1080}).Maximized);
  StorePlacement(s, {30, 40, 900, 700}, false);
  EXPECT_FALSE(RestorePlacement(s, {0, 0, 1920, 1080}).Maximized);
  EXPECT_EQ(RestorePlacement(s, {0, 0, 1920, 1080}).Normal, (TRect{30, 40, 900, 700}));
}

TEST(WindowLayout, StatusPanelsFirstTakesTheRestButNeverLessThan250TheOthersShareWhatIsLeft) {
  struct Case {
    int32_t Bar;
    bool Maximized;
    std::array<int32_t, kStatusPanelCount> Widths;
  };
  // With grip 16, the others take 90+90+90+100+16 = 386, so a 1000 bar leaves 614 for the first.
  // Maximized drops the grip to 0, leaving 630, and at 636 the first is exactly 250. At 635 the
  // other five share 385.
  const Case cases[] = {
      {1000, false, {614, 90, 90, 90, 100, 16}},
      {1000, true, {630, 90, 90, 90, 100, 0}},
      {636, false, {250, 90, 90, 90, 100, 16}},
      // Narrower: the first keeps 250, the others narrow in proportion and
      // together fill exactly what is left, never more.
      {635, false, {250, 89, 89, 89, 103, 15}},
      {500, false, {250, 58, 58, 58, 66, 10}},
      {500, true, {250, 60, 60, 60, 70, 0}},
      {0, true, {250, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusPanelWidths(c.Bar, c.Maximized, 16), c.Widths) << c.Bar << " " << c.Maximized;
  }
}

TEST(WindowLayout, StatusPanelsWidenForTheirTextsAndStillLeaveTheFirst250) {
  struct Case {
    int32_t Bar;
    TStatusTextWidths Texts;
    std::array<int32_t, kStatusPanelCount> Widths;
  };
  // Each text widens its panel only past the design width: max(90,80), max(90,120), max(90,100)
  // and max(100,110) give 90+120+100+110+16 = 436, so 1280 leaves 844.
  const Case cases[] = {
      // Texts that need more than the design widths get it; less, the design width.
      {1280, {80, 120, 100, 110}, {844, 90, 120, 100, 110, 16}},
      {1280, {60, 60, 60, 60}, {894, 90, 90, 90, 100, 16}},
      {712, {96, 120, 100, 110}, {270, 96, 120, 100, 110, 16}},
      // Too narrow for them all: the first keeps 250 and the others share the rest.
      {692, {96, 120, 100, 110}, {250, 96, 120, 100, 110, 16}},
      {600, {96, 120, 100, 110}, {250, 76, 95, 79, 88, 12}},
  };
  for (const Case& c : cases) {
    const auto widths = StatusPanelWidths(c.Bar, false, 16, c.Texts);
    EXPECT_EQ(widths, c.Widths) << c.Bar;
    // Every case here must fill the bar exactly, unlike the zero-width case above.
    int32_t sum = 0;
    for (const int32_t w : widths) sum += w;
    EXPECT_EQ(sum, c.Bar) << c.Bar;
  }
}

}  // namespace
}  // namespace quarrion
