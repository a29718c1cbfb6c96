/*
 * Paints the speed chart: a vertical gradient between two option colours, then one bar per sample
 * placed by BarRect, filled flat or lighter at the top, and outlined when BarOutlined allows, with
 * the speed label as a child drawn over it. ApplyOptions turns the stored colours into QColors and
 * keeps the scale, and SetSamples replaces the whole sample copy; both repaint.
 */
#include "ui/info/SpeedChart.h"

#include <QFontDatabase>
#include <QLinearGradient>
#include <QPainter>

#include "ui/info/SpeedChartMath.h"
#include "ui/views/MyLabel.h"

namespace quarrion {

namespace {

// The outline of bars wide enough to show one.
const QColor kBarOutline = ColorFromRef(0x00C08080);

}  // namespace

// The low byte is red, the next green and the third blue; the top byte is dropped, so 0x000000FF
// is pure red.
QColor ColorFromRef(int32_t ref) {
  const auto value = static_cast<uint32_t>(ref);
  return QColor(static_cast<int>(value & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                static_cast<int>((value >> 16) & 0xFF));
}

TSpeedChart::TSpeedChart(QWidget* parent) : QWidget(parent) {
  setObjectName("ChartSpeed");
  setAccessibleName("Speed chart");
  // paintEvent fills the whole rect first, so nothing behind the widget needs drawing.
  setAttribute(Qt::WA_OpaquePaintEvent);
  speedLabel_ = new TMyLabel(this);
  speedLabel_->setObjectName("lblSpeed");
  // The gradient and bars show through around the outlined text.
  speedLabel_->setAttribute(Qt::WA_TranslucentBackground);
  speedLabel_->setAutoFillBackground(false);
  if (QFontDatabase::families().contains("Arial")) {
    QFont font("Arial");
    font.setPointSize(7);
    speedLabel_->setFont(font);
  }
  speedLabel_->move(2, 1);
  ApplyOptions(TJXoptions{});
}

void TSpeedChart::ApplyOptions(const TJXoptions& options) {
  const QColor back1 = ColorFromRef(options.GraphBackColor1);
  // The text takes the opposite of the lower background, so it reads on it.
  speedLabel_->SetTextColor(ColorFromRef(~options.GraphBackColor1 & 0x00FFFFFF));
  // Example: a white lower background gives black text outlined in white.
  speedLabel_->SetOutlineColor(back1);
  QFont font = speedLabel_->font();
  font.setBold(true);
  speedLabel_->setFont(font);
  // Bold widens the text, so the label is sized again.
  speedLabel_->adjustSize();
  backTop_ = ColorFromRef(options.GraphBackColor2);
  backBottom_ = back1;
  barColor_ = ColorFromRef(options.GraphBarColor);
  barGradient_ = options.GraphBarStyle != 0;
  barWidth_ = ClampBarWidth(options.GraphBarWidth);
  maxRate_ = options.GraphMaxRate;
  update();
}

void TSpeedChart::SetSamples(const std::vector<double>& samples) {
  samples_ = samples;
  update();
}

void TSpeedChart::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QLinearGradient back(0, 0, 0, height());
  back.setColorAt(0, backTop_);
  back.setColorAt(1, backBottom_);
  painter.fillRect(rect(), back);

  const bool outlined = BarOutlined(barWidth_);
  for (std::size_t i = 0; i < samples_.size(); ++i) {
    const TBarRect bar = BarRect(static_cast<int>(i), barWidth_, samples_[i], maxRate_, height(), kTopMargin);
    // Zero, negative and unscaled samples have no height and draw nothing.
    if (bar.Height <= 0) continue;
    const QRect area(bar.Left, bar.Top, bar.Width, bar.Height);
    if (barGradient_) {
      QLinearGradient fill(area.topLeft(), area.bottomLeft());
      fill.setColorAt(0, barColor_.lighter(160));
      fill.setColorAt(1, barColor_);
      painter.fillRect(area, fill);
    } else {
      painter.fillRect(area, barColor_);
    }
    if (outlined) {
      painter.setPen(kBarOutline);
      painter.setBrush(Qt::NoBrush);
      // One pixel smaller, so the pen stays inside the bar.
      painter.drawRect(area.adjusted(0, 0, -1, -1));
    }
  }
}

}  // namespace quarrion
