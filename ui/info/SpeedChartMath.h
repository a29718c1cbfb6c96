// The arithmetic of the speed chart, apart from any widget: how many bars a
// width holds, how far the chart gives up its spare pixels, how the samples
// follow a resize, where a new sample goes, and each bar's rectangle. The
// chart widget and the info pane only call these.
#pragma once

#include <cstdint>
#include <vector>

namespace quarrion {

// Bar widths the options dialog offers; a settings store edited by hand may
// hold anything, and a width of 0 would divide by zero.
inline constexpr int kMinBarWidth = 1;
inline constexpr int kMaxBarWidth = 5;
int ClampBarWidth(int32_t width);

// Which end the newest sample is drawn at.
inline constexpr int32_t kNewestAtLeft = 0;
inline constexpr int32_t kNewestAtRight = 1;

struct TChartFit {
  int BarCount = 0;
  // Pixels the chart's panel gives up so the bars fill it without a gap.
  int Narrowing = 0;
};
// `chartWidth`: the drawing width inside the panel's border.
TChartFit FitChart(int chartWidth, int barWidth);

// The samples after a resize to `count` bars: new places are 0. Newest at
// the left keeps the first samples; newest at the right keeps the last ones
// and pads at the front.
void ResizeSamples(std::vector<double>& samples, int count, int32_t direction);

// A new sample (KB/s) shifts the others one place away from the newest end;
// the oldest drops off. Nothing without bars or with an unknown direction.
void AddSample(std::vector<double>& samples, double kbPerSecond, int32_t direction);

struct TBarRect {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;  // 0: nothing to draw
};
// Bar `index` (left to right) of a chart `height` pixels high whose top
// `topMargin` pixels stay free; the scale runs from 0 to `maxRate` KB/s and
// a value above it fills the whole height.
TBarRect BarRect(int index, int barWidth, double value, double maxRate, int height, int topMargin);

// Bars wider than two pixels are outlined; narrower ones would be all outline.
bool BarOutlined(int barWidth);

}  // namespace quarrion
