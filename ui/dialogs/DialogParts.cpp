#include "ui/dialogs/DialogParts.h"

#include <QColorDialog>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>

#include "engine/ICrawlView.h"
#include "platform/DateTime.h"
#include "ui/dialogs/OptionsModel.h"

namespace quarrion {

QString QStr(const std::string& s) {
  return QString::fromStdString(s);
}
std::string StdStr(const QString& s) {
  return s.toStdString();
}

QDateTime ToQDateTime(double dateTime) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  platform::DecodeDate(dateTime, year, month, day);
  platform::DecodeTime(dateTime, hour, minute, second, msec);
  return QDateTime(QDate(year, month, day), QTime(hour, minute, second));
}

double FromQDateTime(const QDateTime& value) {
  const QDate d = value.date();
  const QTime t = value.time();
  return platform::EncodeDateTime(d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second());
}

TNumberEdit::TNumberEdit(int32_t min, int32_t max, bool decimal, QWidget* parent)
    : QLineEdit(parent), tag_(RangeTag(min, max)), decimal_(decimal) {
  setProperty("tag", tag_);
}

int32_t TNumberEdit::Value() const {
  return std::stoi(IntExitText(StdStr(text()), tag_));
}

void TNumberEdit::SetValue(int32_t value) {
  setText(QString::number(value));
}

void TNumberEdit::keyPressEvent(QKeyEvent* event) {
  const QString typed = event->text();
  const bool control = (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) != 0;
  if (!control && typed.size() == 1 && (typed[0].isPrint() || event->key() == Qt::Key_Backspace)) {
    const char key = event->key() == Qt::Key_Backspace ? kBackspace : typed[0].toLatin1();
    const int start = hasSelectedText() ? selectionStart() : cursorPosition();
    const int length = hasSelectedText() ? static_cast<int>(selectedText().size()) : 0;
    const std::string current = StdStr(text());
    const bool accepted = decimal_ ? FloatKeyAccepted(current, start, length, key, tag_)
                                   : IntKeyAccepted(current, start, length, key, tag_);
    if (!accepted) {
      event->accept();
      return;
    }
  }
  QLineEdit::keyPressEvent(event);
}

void TNumberEdit::focusOutEvent(QFocusEvent* event) {
  if (decimal_) {
    setText(QStr(FormatMaxRate(ReadMaxRate(StdStr(text())))));
  } else {
    setText(QStr(IntExitText(StdStr(text()), tag_)));
  }
  QLineEdit::focusOutEvent(event);
}

TColorPanel::TColorPanel(const QString& name, QWidget* parent) : QFrame(parent) {
  setAccessibleName(name);
  setFrameShape(QFrame::Panel);
  setFrameShadow(QFrame::Raised);
  setLineWidth(2);
  setAutoFillBackground(true);
  setMinimumSize(48, 22);
  setCursor(Qt::PointingHandCursor);
}

void TColorPanel::SetColor(int32_t color) {
  color_ = color & 0xFFFFFF;
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(color_ & 0xFF, (color_ >> 8) & 0xFF, (color_ >> 16) & 0xFF));
  setPalette(p);
}

void TColorPanel::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) setFrameShadow(QFrame::Sunken);
}

void TColorPanel::mouseReleaseEvent(QMouseEvent* event) {
  setFrameShadow(QFrame::Raised);
  if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
  const QColor chosen = QColorDialog::getColor(palette().color(QPalette::Window), this);
  if (chosen.isValid()) SetColor(chosen.red() | (chosen.green() << 8) | (chosen.blue() << 16));
}

QPushButton* AddDialogButtons(QDialog* dialog, QHBoxLayout* row, const QString& cancel) {
  row->addStretch(1);
  auto* ok = new QPushButton("OK", dialog);
  ok->setDefault(true);
  row->addWidget(ok);
  if (!cancel.isEmpty()) {
    auto* no = new QPushButton(cancel, dialog);
    row->addWidget(no);
    QObject::connect(no, &QPushButton::clicked, dialog, [dialog] { dialog->done(kResultCancel); });
  }
  return ok;
}

}  // namespace quarrion
