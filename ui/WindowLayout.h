// Where the main window comes up and how its status bar is divided: the
// stored rectangle turned into a place on the work area, the rectangle to
// store, and the widths of the six status panels. Plain arithmetic, so it is
// tested without a screen.
#pragma once

#include <array>
#include <cstdint>

#include "foundation/JX_types.h"

namespace quarrion {

struct TRect {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  bool operator==(const TRect&) const = default;
};

inline constexpr int32_t kMinWindowWidth = 500;
inline constexpr int32_t kMinWindowHeight = 300;
// The size the window is designed at, used when it has none stored.
inline constexpr int32_t kDesignWidth = 800;
inline constexpr int32_t kDesignHeight = 600;

struct TWindowPlacement {
  TRect Normal;  // the normal-state rectangle (also the one a maximized window restores to)
  bool Maximized = false;
};

// The stored X, Y, CX, CY on `workArea`: equal pairs centre the design size;
// all four negative is a maximized window whose negated values are its
// normal rectangle; else the rectangle as stored. The rectangle is never
// smaller than the minimum, and is pulled back so that it lies on the work
// area, never at negative coordinates.
TWindowPlacement RestorePlacement(const TJXsetting& setting, const TRect& workArea);

// What is stored: the normal-state rectangle, negated when maximized.
void StorePlacement(TJXsetting& setting, const TRect& normal, bool maximized);

inline constexpr int32_t kStatusPanelCount = 6;
inline constexpr int32_t kMinFirstPanel = 250;

// How wide panels 1 to 4 must be for their longest usual texts in the
// window's own font; 0 where the design width is enough.
using TStatusTextWidths = std::array<int32_t, 4>;

// Panel widths: 250 (at least; it takes what the others leave), then panels 1
// to 4 at their design widths 90, 90, 90 and 100, or as wide as `textWidths`
// asks where that is more, and a last one as wide as a scroll thumb, none
// when maximized. On a bar too narrow for them all the first keeps 250 and
// the others narrow in proportion to fill the rest exactly.
std::array<int32_t, kStatusPanelCount> StatusPanelWidths(int32_t barWidth, bool maximized, int32_t thumbWidth,
                                                         const TStatusTextWidths& textWidths = {});

}  // namespace quarrion
