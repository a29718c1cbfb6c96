/*
 * TMyLabel paints its own text in several passes that DrawSteps lists. When disabled, the text is
 * drawn as an embossed pair. When enabled, an outline colour, if set, is drawn round the text
 * before the text itself. TLinkLabel is a focusable plain-text label shown as an underlined link.
 * It emits Activated on a left click released over it, on Enter, Return or Space, or on the press
 * action of an accessibility interface that is installed once for all links. EnableControlColored
 * and EnablePanelControls set the enabled state and give edits and pickers matching palette
 * colours.
 */
#include "ui/views/MyLabel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QTextEdit>

namespace quarrion {

// The stored colour is used only at the next paint, so update() is needed to show it now.
void TMyLabel::SetTextColor(const QColor& color) {
  textColor_ = color;
  update();
}

// An invalid colour, the default, removes the outline at the next paint.
void TMyLabel::SetOutlineColor(const QColor& color) {
  outlineColor_ = color;
  update();
}

// Enabled with an outline, this gives nine steps: the eight outline offsets, then the text at
// (0,0) drawn on top. Without an outline it gives one step.
std::vector<TMyLabel::TDrawStep> TMyLabel::DrawSteps() const {
  const QPalette& p = palette();
  // A disabled label ignores both stored colours. The Light copy at (1,1) is drawn first and the
  // Dark text at (0,0) over it.
  if (!isEnabled()) return {{1, 1, p.color(QPalette::Light)}, {0, 0, p.color(QPalette::Dark)}};
  std::vector<TDrawStep> steps;
  if (outlineColor_.isValid()) {
    // Every neighbour gets the same colour, so their order does not change the result; only the
    // text must come last.
    constexpr int kOffsets[8][2] = {{-1, 0}, {-1, 1}, {0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}, {-1, -1}};
    for (const auto& o : kOffsets) steps.push_back({o[0], o[1], outlineColor_});
  }
  steps.push_back({0, 0, textColor_});
  return steps;
}

// QLabel's own painting is replaced, so pixmaps, rich text and word wrap are not drawn. Each step
// draws the whole text in the contents rectangle, shifted by its offset.
void TMyLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  const QRect area = contentsRect();
  // visualAlignment turns leading or trailing alignment into left or right for the layout
  // direction. TextSingleLine keeps the text on one line.
  const int flags =
      static_cast<int>(QStyle::visualAlignment(layoutDirection(), alignment())) | Qt::TextSingleLine;
  // "&" is shown as written: the counters are not mnemonics.
  const QString shown = text();
  for (const TDrawStep& step : DrawSteps()) {
    painter.setPen(step.Color);
    painter.drawText(area.translated(step.Dx, step.Dy), flags, shown);
  }
}

namespace {

// What assistive technology is told of a TLinkLabel: a link, named by its
// text, that can be pressed.
class TLinkLabelAccessible : public QAccessibleWidget {
 public:
  // The Link role is what makes screen readers announce the label as a link.
  explicit TLinkLabelAccessible(TLinkLabel* link) : QAccessibleWidget(link, QAccessible::Link) {}

  // The name falls back to the label's text only while no accessible name is set; every other text
  // comes from the base class.
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
      return static_cast<const TLinkLabel*>(widget())->text();
    return QAccessibleWidget::text(t);
  }
  // The press action is listed ahead of whatever actions the widget already offers.
  QStringList actionNames() const override {
    return QStringList{pressAction()} + QAccessibleWidget::actionNames();
  }
  // Pressing goes through Activate, so assistive technology triggers the same Activated signal as
  // a click.
  void doAction(const QString& name) override {
    if (name == pressAction()) {
      static_cast<TLinkLabel*>(widget())->Activate();
      return;
    }
    QAccessibleWidget::doAction(name);
  }
};

// Qt asks each installed factory for an interface. Returning null for any other class leaves that
// object to the other factories and the default.
QAccessibleInterface* LinkLabelAccessibleFactory(const QString& className, QObject* object) {
  if (className == QLatin1String(TLinkLabel::staticMetaObject.className())) {
    if (auto* link = qobject_cast<TLinkLabel*>(object)) return new TLinkLabelAccessible(link);
  }
  return nullptr;
}

}  // namespace

TLinkLabel::TLinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  // The function-local static runs its initialiser once, so the factory is installed by the first
  // link built, not once per label.
  static const bool factoryInstalled = [] {
    QAccessible::installFactory(&LinkLabelAccessibleFactory);
    return true;
  }();
  (void)factoryInstalled;
  // Plain text keeps markup in the caption from being drawn as rich text.
  setTextFormat(Qt::PlainText);
  // StrongFocus lets both Tab and a click give the link focus.
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  // Room for the focus frame round the text.
  setMargin(2);
  QFont underlined = font();
  underlined.setUnderline(true);
  setFont(underlined);
  // Only the Active and Inactive groups take the link colour; the Disabled group keeps its own, so
  // a disabled link is drawn like other disabled text.
  QPalette p = palette();
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
    p.setColor(group, QPalette::WindowText, p.color(group, QPalette::Link));
  setPalette(p);
}

void TLinkLabel::Activate() {
  emit Activated();
}

// Modifiers other than the keypad flag block activation, so keypad Enter counts but Ctrl+Enter
// does not. An auto-repeated key is accepted but does not activate again, so holding Space follows
// the link once.
void TLinkLabel::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) &&
      (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    event->accept();
    if (!event->isAutoRepeat()) Activate();
    return;
  }
  QLabel::keyPressEvent(event);
}

void TLinkLabel::mousePressEvent(QMouseEvent* event) {
  // A press with any other button clears the flag, so a right press followed by a left release is
  // no click.
  pressed_ = event->button() == Qt::LeftButton;
  event->accept();
}

void TLinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  // Followed when the button comes up over the link it went down on.
  const bool click =
      pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  // The flag is cleared on every release, whichever button it was, so the next click must begin
  // with a new press.
  pressed_ = false;
  event->accept();
  if (click) Activate();
}

void TLinkLabel::paintEvent(QPaintEvent* event) {
  QLabel::paintEvent(event);
  // The focus frame is drawn only after QLabel has painted and only while the link has focus; the
  // margin of 2 keeps it clear of the text.
  if (!hasFocus()) return;
  QPainter painter(this);
  QStyleOptionFocusRect option;
  option.initFrom(this);
  option.backgroundColor = palette().color(QPalette::Window);
  style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
}

void EnableControlColored(QWidget* control, bool enabled) {
  // A null control is ignored. Every other control is enabled or disabled, but only edits and
  // pickers get new colours.
  if (control == nullptr) return;
  control->setEnabled(enabled);
  // Colours come from the application palette, not from the control's own, so earlier calls never
  // feed into later ones.
  const QPalette system = QApplication::palette();
  // Enabled gives the Base colour; disabled gives the Button colour.
  const QColor base = system.color(enabled ? QPalette::Base : QPalette::Button);
  const bool edit = qobject_cast<QLineEdit*>(control) != nullptr ||
                    qobject_cast<QTextEdit*>(control) != nullptr ||
                    qobject_cast<QPlainTextEdit*>(control) != nullptr;
  const bool picker =
      qobject_cast<QComboBox*>(control) != nullptr || qobject_cast<QDateTimeEdit*>(control) != nullptr;
  if (!edit && !picker) return;
  QPalette p = control->palette();
  // The Disabled group is set too, so a disabled control shows these colours rather than the
  // style's disabled ones.
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(group, QPalette::Base, base);
    if (picker) p.setColor(group, QPalette::Button, base);
    if (edit)
      p.setColor(group, QPalette::Text, system.color(enabled ? QPalette::WindowText : QPalette::Dark));
  }
  control->setPalette(p);
}

// Only direct children are visited, and EnableControlColored does not recurse, so grandchildren
// keep their own state.
void EnablePanelControls(QWidget* panel, bool enabled) {
  if (panel == nullptr) return;
  panel->setEnabled(enabled);
  for (QWidget* child : panel->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    // Disabling reaches every child. A child without the property reads as 0 and is enabled with
    // the rest.
    if (enabled && child->property("helpContext").toInt() != 0) continue;
    EnableControlColored(child, enabled);
  }
}

}  // namespace quarrion
