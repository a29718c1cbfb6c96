/*
 * Holds the chart's arithmetic as free functions on numbers and a sample vector; each clamps the
 * bar width itself, so any stored width is usable.
 */
#include "ui/info/SpeedChartMath.h"

#include <algorithm>
#include <cmath>

namespace quarrion {

int ClampBarWidth(int32_t width) {
  return std::clamp<int>(width, kMinBarWidth, kMaxBarWidth);
}

TChartFit FitChart(int chartWidth, int barWidth) {
  barWidth = ClampBarWidth(barWidth);
  if (chartWidth < barWidth) return {};
  TChartFit fit;
  // Example: 185 pixels at width 3 give 61 bars with 1 pixel over; at width 4, 46 bars and a
  // narrowing of 0 + 1.
  fit.BarCount = (chartWidth - 1) / barWidth;
  // Even widths leave the chart one pixel short of its last bar otherwise.
  fit.Narrowing = (chartWidth - 1) % barWidth + (barWidth == 2 || barWidth == 4 ? 1 : 0);
  return fit;
}

void ResizeSamples(std::vector<double>& samples, int count, int32_t direction) {
  const std::size_t newCount = static_cast<std::size_t>(std::max(count, 0));
  const std::size_t oldCount = samples.size();
  // Example at the right: {a, b, c} to five bars gives {0, 0, a, b, c}, and to two gives {b, c}.
  if (direction != kNewestAtRight || newCount == oldCount) {
    samples.resize(newCount, 0.0);
    return;
  }
  std::vector<double> resized(newCount, 0.0);
  if (newCount > oldCount) {
    std::copy(samples.begin(), samples.end(),
              resized.begin() + static_cast<std::ptrdiff_t>(newCount - oldCount));
  } else {
    std::copy(samples.end() - static_cast<std::ptrdiff_t>(newCount), samples.end(), resized.begin());
  }
  samples.swap(resized);
}

void AddSample(std::vector<double>& samples, double kbPerSecond, int32_t direction) {
  if (samples.empty()) return;
  if (direction == kNewestAtLeft) {
    // The oldest value rotates to the front and is overwritten: {a, b, c} plus x gives {x, a, b}.
    std::rotate(samples.rbegin(), samples.rbegin() + 1, samples.rend());
    samples.front() = kbPerSecond;
  } else if (direction == kNewestAtRight) {
    std::rotate(samples.begin(), samples.begin() + 1, samples.end());
    samples.back() = kbPerSecond;
  }
}

TBarRect BarRect(int index, int barWidth, double value, double maxRate, int height, int topMargin) {
  barWidth = ClampBarWidth(barWidth);
  TBarRect bar;
  bar.Left = index * barWidth;
  bar.Width = barWidth;
  const int plot = std::max(height - std::max(topMargin, 0), 0);
  // The negated tests also send NaN to an empty bar.
  if (!(value > 0) || !(maxRate > 0) || plot == 0) {
    bar.Top = height;
    return bar;
  }
  const double share = std::min(value / maxRate, 1.0);
  // Example: height 50, margin 5, value 50 of 100: half of 45 is 22.5, rounded to 23, so Top is
  // 27.
  bar.Height = std::clamp(static_cast<int>(std::lround(share * plot)), 0, plot);
  bar.Top = height - bar.Height;
  return bar;
}

bool BarOutlined(int barWidth) {
  return ClampBarWidth(barWidth) > 2;
}

}  // namespace quarrion
