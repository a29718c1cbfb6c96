/*
 * Builds the pane's eight counter panels in four fixed groups and a speed chart that fills the
 * width to their right, and owns the chart's bar samples. The chart sits in three nested widgets:
 * chart0_ takes the free width, chart1_ is its sunken frame, narrowed so that whole bars fill it,
 * and chart_ draws inside that frame. samples_ is resized to the bar count after each layout and
 * shifted by each new reading, and a copy goes to the chart every time. ApplyChartOptions hands
 * the same options to the chart and keeps the bar width and direction for its own fitting, so the
 * two agree.
 */
#include "ui/info/InfoPane.h"

#include <QLabel>
#include <QResizeEvent>

#include "foundation/JX_utilities.h"
#include "ui/info/SpeedChart.h"
#include "ui/info/SpeedChartMath.h"
#include "ui/views/MyLabel.h"
#include "ui/views/TextRoom.h"

namespace quarrion {

namespace {

// The speed label before a run's first second, and after its figures are cleared.
constexpr const char* kNoSpeedText = "Speed: 0.00 KB/s";
// The longest speed the label usually shows.
constexpr const char* kLongestSpeedText = "Speed: 99999.99 KB/s";
// The label's outline takes a pixel on either side of its text.
constexpr int kOutlineRoom = 2;
// Room kept between the chart and the pane's right edge.
constexpr int kChartRightRoom = 8;

// Fixed placement of the four groups.
constexpr int kGroupLeft = 1;
constexpr int kGroupTop = 8;
constexpr int kRowHeight = 21;
// Two rows plus two pixels: 2 * 21 + 2 = 44.
constexpr int kGroupHeight = 2 * kRowHeight + 2;
constexpr int kCaptionWidth = 82;
constexpr int kValueWidth = 112;
// 82 + 112 + 6 = 200, so the chart starts at 1 + 200 + 200 + 4 = 405.
constexpr int kGroupWidth = kCaptionWidth + kValueWidth + 6;

struct TCounterSpec {
  const char* Caption;
  const char* Name;
  const char* Initial;
};
// The constructor reads entry g * 2 + row, and the same index reaches values_ through TCounter, so
// this order must stay the enum's order.
constexpr TCounterSpec kCounters[TInfoPane::CounterCount] = {
    {"Link found:", "pLink", "0 "},        {"Downloaded:", "pSaved", "0 "},
    {"Filtered:", "pFiltered", "0 "},      {"Error:", "pError", "0 "},
    {"Elapsed:", "pElapsed", "00:00:00 "}, {"Avg.Speed:", "pSpeed", "0.00 KB/s "},
    {"Total Size:", "pSize", "0 B "},      {"Status:", "pStatus", "None "},
};

QString Q(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

TInfoPane::TInfoPane(QWidget* parent) : QFrame(parent) {
  setObjectName("pInfo");
  for (int g = 0; g < 4; ++g) {
    auto* group = new QFrame(this);
    group->setObjectName(QString("pInfo_%1").arg(g));
    group->resize(kGroupWidth, kGroupHeight);
    groups_[static_cast<std::size_t>(g)] = group;
    for (int row = 0; row < 2; ++row) {
      const int index = g * 2 + row;
      const TCounterSpec& counter = kCounters[index];
      auto* caption = new QLabel(counter.Caption, group);
      caption->setGeometry(2, 1 + row * kRowHeight, kCaptionWidth, kRowHeight - 2);
      auto* value = new QLabel(counter.Initial, group);
      value->setObjectName(counter.Name);
      value->setFrameStyle(QFrame::Panel | QFrame::Sunken);
      value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      value->setTextFormat(Qt::PlainText);
      value->setGeometry(kCaptionWidth + 4, 1 + row * kRowHeight, kValueWidth, kRowHeight - 2);
      // The caption labels the figure; the figure itself is read as it stands.
      caption->setBuddy(value);
      values_[static_cast<std::size_t>(index)] = value;
    }
  }
  // Groups 0 and 1 stack in the left column and 2 and 3 in the right one; the chart's left edge is
  // measured from group 2.
  groups_[0]->move(kGroupLeft, kGroupTop);
  groups_[1]->move(kGroupLeft, kGroupTop + kGroupHeight);
  groups_[2]->move(kGroupLeft + kGroupWidth, kGroupTop);
  groups_[3]->move(kGroupLeft + kGroupWidth, kGroupTop + kGroupHeight);
  // 2 * 44 + 8 + 6 = 102 pixels high; at the minimum width of 401 the chart gets no width.
  setFixedHeight(2 * kGroupHeight + kGroupTop + 6);
  setMinimumWidth(2 * kGroupWidth + kGroupLeft);

  chart0_ = new QWidget(this);
  chart0_->setObjectName("pChart0");
  chart1_ = new QFrame(chart0_);
  chart1_->setObjectName("pChart1");
  chart1_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  chart1_->setLineWidth(1);
  chart_ = new TSpeedChart(chart1_);

  // The bar width and direction must be set before the first layout; the reset then lays out an
  // empty chart.
  TJXoptions defaults;
  ApplyChartOptions(defaults);
  ResetSpeedChart();
  SetSpeedLabel(kNoSpeedText);
}

void TInfoPane::ApplyChartOptions(const TJXoptions& options) {
  chart_->ApplyOptions(options);
  barWidth_ = ClampBarWidth(options.GraphBarWidth);
  direction_ = options.GraphChartDirection;
  ArrangeInfoPane();
}

int TInfoPane::WidthForWholeCaption() const {
  // The chart is never narrower than its caption in the caption's own font
  // (the bar width may take a pixel less than a bar off it).
  const TMyLabel* label = chart_->SpeedLabel();
  const int caption = label->x() + DrawnTextWidth(label, kLongestSpeedText) + kOutlineRoom;
  const int chartLeft = groups_[2]->x() + groups_[2]->width() + 4;
  // Example: label at x 2, longest text 100 pixels, frame 1, bars of 3: 405 + 2 + 104 + 3 + 8 =
  // 522.
  return chartLeft + 2 * chart1_->frameWidth() + caption + barWidth_ + kChartRightRoom;
}

void TInfoPane::ArrangeInfoPane() {
  QWidget* right = groups_[2];
  const int left = right->x() + right->width() + 4;
  // A pane narrower than 405 + 8 = 413 leaves the outer panel no width.
  chart0_->setGeometry(left, kGroupTop, std::max(width() - left - kChartRightRoom, 0), 2 * kGroupHeight);
  const int border = chart1_->frameWidth();
  int panelWidth = chart0_->width();
  const int chartWidth = std::max(panelWidth - 2 * border, 0);
  // Example: a pane 600 wide gives chart0_ 187 and a drawing width of 185; bars of 3 give 61 bars
  // and a narrowing of 1, so the frame is 186 wide and the chart 184.
  const TChartFit fit = FitChart(chartWidth, barWidth_);
  // A chart too narrow for one bar forgets its samples, so widening it again
  // starts from an empty chart.
  if (fit.BarCount == 0) samples_.clear();
  panelWidth -= fit.Narrowing;
  chart1_->setGeometry(0, 0, panelWidth, chart0_->height());
  chart_->setGeometry(border, border, std::max(panelWidth - 2 * border, 0),
                      std::max(chart1_->height() - 2 * border, 0));
  // The direction decides which end keeps its readings when the count changes.
  ResizeSamples(samples_, fit.BarCount, direction_);
  chart_->SetSamples(samples_);
}

void TInfoPane::ResetSpeedChart() {
  samples_.clear();
  ArrangeInfoPane();
}

void TInfoPane::ClearRunFigures() {
  SetElapsed(0);
  SetAverageSpeed(0);
  SetSpeedLabel(kNoSpeedText);
  ResetSpeedChart();
}

void TInfoPane::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  // The height is fixed, so only a width change can change the bar count.
  if (event->size().width() != event->oldSize().width()) ArrangeInfoPane();
}

void TInfoPane::SetCounters(const TCounterSnapshot& counters) {
  values_[Link]->setText(QString::number(counters.TotalLink) + " ");
  values_[Saved]->setText(QString::number(counters.TotalSaved) + " ");
  values_[Error]->setText(QString::number(counters.TotalError) + " ");
  values_[Filtered]->setText(QString::number(counters.TotalFiltered) + " ");
  values_[Size]->setText(Q(FormatSize(counters.TotalSize, 2)) + " ");
}

void TInfoPane::SetElapsed(int32_t seconds) {
  values_[Elapsed]->setText(Q(SecondsToHMS(seconds)) + " ");
}

void TInfoPane::SetCurrentSpeed(double bytesPerSecond) {
  // Example: 2048 bytes per second reads "Speed: 2.00 KB/s", and 2 KB/s becomes the newest bar.
  SetSpeedLabel(QString::asprintf("Speed: %0.2f KB/s", bytesPerSecond / 1024.0));
  AddSpeedSample(bytesPerSecond);
}

void TInfoPane::SetAverageSpeed(double kbPerSecond) {
  values_[Speed]->setText(QString::asprintf("%0.2f KB/s", kbPerSecond) + " ");
}

void TInfoPane::SetProjectState(int32_t state) {
  values_[Status]->setText(Q(DownloadStatusToText(state)) + " ");
}

QString TInfoPane::CounterText(TCounter counter) const {
  return values_[counter]->text();
}

void TInfoPane::AddSpeedSample(double bytesPerSecond) {
  // With no bars AddSample keeps nothing, and the chart gets the unchanged samples.
  AddSample(samples_, bytesPerSecond / 1024.0, direction_);
  chart_->SetSamples(samples_);
}

void TInfoPane::SetSpeedLabel(const QString& text) {
  TMyLabel* label = chart_->SpeedLabel();
  label->setText(text);
  // adjustSize gives the natural size first; the wider of that and the drawn width then gains two
  // pixels in each direction.
  label->adjustSize();
  // Room for the outline on every side, beside the text as drawn.
  label->resize(std::max(label->width(), DrawnTextWidth(label, text)) + kOutlineRoom,
                label->height() + kOutlineRoom);
}

}  // namespace quarrion
