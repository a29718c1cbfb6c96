#include "ui/WindowLayout.h"

#include <algorithm>

namespace quarrion {

namespace {

// A rectangle whose left (or top) edge lies within 40 pixels of the far edge
// of the work area, or beyond it, moves back so that it ends there; nothing
// goes above or left of the work area's origin.
void PullOnto(TRect& r, const TRect& area) {
  if (area.Left + area.Width < r.Left + 40) r.Left = area.Left + area.Width - r.Width;
  if (area.Top + area.Height < r.Top + 40) r.Top = area.Top + area.Height - r.Height;
  r.Left = std::max({r.Left, area.Left, 0});
  r.Top = std::max({r.Top, area.Top, 0});
}

}  // namespace

TWindowPlacement RestorePlacement(const TJXsetting& s, const TRect& workArea) {
  TWindowPlacement p;
  if (s.X == s.CX && s.Y == s.CY) {
    p.Normal.Width = std::min(kDesignWidth, std::max(workArea.Width, kMinWindowWidth));
    p.Normal.Height = std::min(kDesignHeight, std::max(workArea.Height, kMinWindowHeight));
    p.Normal.Left = workArea.Left + (workArea.Width - p.Normal.Width) / 2;
    p.Normal.Top = workArea.Top + (workArea.Height - p.Normal.Height) / 2;
  } else if (s.CX < 0 && s.CY < 0) {
    p.Maximized = true;
    p.Normal = {-s.X, -s.Y, -s.CX, -s.CY};
  } else {
    p.Normal = {s.X, s.Y, s.CX, s.CY};
  }
  p.Normal.Width = std::max(p.Normal.Width, kMinWindowWidth);
  p.Normal.Height = std::max(p.Normal.Height, kMinWindowHeight);
  PullOnto(p.Normal, workArea);
  return p;
}

void StorePlacement(TJXsetting& s, const TRect& normal, bool maximized) {
  const int32_t sign = maximized ? -1 : 1;
  s.X = sign * normal.Left;
  s.Y = sign * normal.Top;
  s.CX = sign * normal.Width;
  s.CY = sign * normal.Height;
}

std::array<int32_t, kStatusPanelCount> StatusPanelWidths(int32_t barWidth, bool maximized, int32_t thumbWidth,
                                                         const TStatusTextWidths& textWidths) {
  std::array<int32_t, kStatusPanelCount> w{kMinFirstPanel, 90, 90, 90, 100, maximized ? 0 : thumbWidth};
  for (std::size_t i = 0; i < textWidths.size(); ++i) w[i + 1] = std::max(w[i + 1], textWidths[i]);
  const int32_t rest = w[1] + w[2] + w[3] + w[4] + w[5];
  if (barWidth - rest >= kMinFirstPanel) {
    w[0] = barWidth - rest;
    return w;
  }
  // Too narrow for all at their widths: the first keeps its least width and
  // the others share what is left in proportion (the speed panel takes the
  // pixels the rounding leaves), so that no panel ever lies over another.
  const int32_t left = std::max(barWidth - kMinFirstPanel, 0);
  int32_t given = 0;
  for (std::size_t i = 1; i < w.size(); ++i) {
    w[i] = w[i] * left / rest;
    given += w[i];
  }
  w[4] += left - given;
  return w;
}

}  // namespace quarrion
