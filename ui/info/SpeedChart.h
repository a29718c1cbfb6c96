// The speed chart of the info pane: one bar per sample over a gradient, the
// current speed written on it in outlined text. The samples and the bar
// count belong to the info pane, which fits the chart to its width.
#pragma once

#include <QColor>
#include <QWidget>
#include <vector>

#include "foundation/JX_types.h"

namespace quarrion {

class TMyLabel;

// A colour as the settings store keeps it: 0x00BBGGRR.
QColor ColorFromRef(int32_t ref);

class TSpeedChart : public QWidget {
  Q_OBJECT

 public:
  // Pixels kept free above the tallest bar.
  static constexpr int kTopMargin = 5;

  explicit TSpeedChart(QWidget* parent = nullptr);

  // Colours, bar style and width, and the scale from the graph options.
  void ApplyOptions(const TJXoptions& options);
  void SetSamples(const std::vector<double>& samples);
  const std::vector<double>& Samples() const { return samples_; }
  TMyLabel* SpeedLabel() const { return speedLabel_; }

  QColor BackTop() const { return backTop_; }
  QColor BackBottom() const { return backBottom_; }
  QColor BarColor() const { return barColor_; }
  bool BarGradient() const { return barGradient_; }
  int BarWidth() const { return barWidth_; }
  double MaxRate() const { return maxRate_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  TMyLabel* speedLabel_ = nullptr;
  std::vector<double> samples_;
  QColor backTop_;
  QColor backBottom_;
  QColor barColor_;
  bool barGradient_ = false;
  int barWidth_ = 3;
  double maxRate_ = 1;
};

}  // namespace quarrion
