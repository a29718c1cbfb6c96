#include "ui/views/MyLabel.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStyle>
#include <QTextEdit>

namespace quarrion {

void TMyLabel::SetTextColor(const QColor& color) {
  textColor_ = color;
  update();
}

void TMyLabel::SetOutlineColor(const QColor& color) {
  outlineColor_ = color;
  update();
}

std::vector<TMyLabel::TDrawStep> TMyLabel::DrawSteps() const {
  const QPalette& p = palette();
  if (!isEnabled()) return {{1, 1, p.color(QPalette::Light)}, {0, 0, p.color(QPalette::Dark)}};
  std::vector<TDrawStep> steps;
  if (outlineColor_.isValid()) {
    constexpr int kOffsets[8][2] = {{-1, 0}, {-1, 1}, {0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}, {-1, -1}};
    for (const auto& o : kOffsets) steps.push_back({o[0], o[1], outlineColor_});
  }
  steps.push_back({0, 0, textColor_});
  return steps;
}

void TMyLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  const QRect area = contentsRect();
  const int flags =
      static_cast<int>(QStyle::visualAlignment(layoutDirection(), alignment())) | Qt::TextSingleLine;
  // "&" is shown as written: the counters are not mnemonics.
  const QString shown = text();
  for (const TDrawStep& step : DrawSteps()) {
    painter.setPen(step.Color);
    painter.drawText(area.translated(step.Dx, step.Dy), flags, shown);
  }
}

void EnableControlColored(QWidget* control, bool enabled) {
  if (control == nullptr) return;
  control->setEnabled(enabled);
  const QPalette system = QApplication::palette();
  const QColor base = system.color(enabled ? QPalette::Base : QPalette::Button);
  const bool edit = qobject_cast<QLineEdit*>(control) != nullptr ||
                    qobject_cast<QTextEdit*>(control) != nullptr ||
                    qobject_cast<QPlainTextEdit*>(control) != nullptr;
  const bool picker =
      qobject_cast<QComboBox*>(control) != nullptr || qobject_cast<QDateTimeEdit*>(control) != nullptr;
  if (!edit && !picker) return;
  QPalette p = control->palette();
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(group, QPalette::Base, base);
    if (picker) p.setColor(group, QPalette::Button, base);
    if (edit)
      p.setColor(group, QPalette::Text, system.color(enabled ? QPalette::WindowText : QPalette::Dark));
  }
  control->setPalette(p);
}

void EnablePanelControls(QWidget* panel, bool enabled) {
  if (panel == nullptr) return;
  panel->setEnabled(enabled);
  for (QWidget* child : panel->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (enabled && child->property("helpContext").toInt() != 0) continue;
    EnableControlColored(child, enabled);
  }
}

}  // namespace quarrion
