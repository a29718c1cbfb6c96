// The counters of the running project (four groups of two), the elapsed
// time, the average and current speed, and the speed chart to their right.
// The window feeds it from the crawl controller's reports; it lays itself
// out again whenever its width changes.
#pragma once

#include <QFrame>
#include <QString>
#include <array>
#include <vector>

#include "engine/ICrawlView.h"
#include "foundation/JX_types.h"

class QLabel;

namespace quarrion {

class TSpeedChart;

class TInfoPane : public QFrame {
  Q_OBJECT

 public:
  // The value panels in the order the groups show them.
  enum TCounter { Link, Saved, Filtered, Error, Elapsed, Speed, Size, Status, CounterCount };

  explicit TInfoPane(QWidget* parent = nullptr);

  // Graph colours, bar style, width, direction and scale; then a new layout.
  void ApplyChartOptions(const TJXoptions& options);
  void ArrangeInfoPane();
  // No bars and no samples, then a new layout.
  void ResetSpeedChart();
  // The figures of a pane with no project: no time, no speed, an empty chart
  // (the counters come with the controller's own report).
  void ClearRunFigures();

  void SetCounters(const TCounterSnapshot& counters);
  void SetElapsed(int32_t seconds);
  // The speed over the last seconds: the label on the chart and a new bar.
  void SetCurrentSpeed(double bytesPerSecond);
  void SetAverageSpeed(double kbPerSecond);
  void SetProjectState(int32_t state);

  QString CounterText(TCounter counter) const;
  QLabel* CounterPanel(TCounter counter) const { return values_[counter]; }
  QWidget* Group(int index) const { return groups_[static_cast<std::size_t>(index)]; }
  QFrame* ChartPanel() const { return chart1_; }
  QWidget* ChartOuterPanel() const { return chart0_; }
  // How wide the pane must be for its chart to hold its caption whole at the
  // longest speed it usually shows, with the current options.
  int WidthForWholeCaption() const;
  TSpeedChart* Chart() const { return chart_; }
  const std::vector<double>& Samples() const { return samples_; }
  int SpeedBarCount() const { return static_cast<int>(samples_.size()); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void AddSpeedSample(double bytesPerSecond);
  void SetSpeedLabel(const QString& text);

  std::array<QLabel*, CounterCount> values_{};
  std::array<QWidget*, 4> groups_{};
  QWidget* chart0_ = nullptr;
  QFrame* chart1_ = nullptr;
  TSpeedChart* chart_ = nullptr;
  std::vector<double> samples_;
  int barWidth_ = 3;
  int32_t direction_ = 0;
};

}  // namespace quarrion
