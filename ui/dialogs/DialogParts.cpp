#include "ui/dialogs/DialogParts.h"

#include <QColorDialog>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "engine/ICrawlView.h"
#include "platform/DateTime.h"
#include "ui/dialogs/OptionsModel.h"

namespace quarrion {

namespace {

// A scroll area that asks for the whole size of what it holds, and gives up
// as much of that as the screen lacks: what it holds then scrolls.
class TDialogBody : public QScrollArea {
 public:
  explicit TDialogBody(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
  }
  QSize sizeHint() const override { return widget()->sizeHint().expandedTo(widget()->minimumSizeHint()); }
  QSize minimumSizeHint() const override { return widget()->minimumSizeHint().boundedTo(room_); }
  // The most the body may ask for at the least; unbounded, it asks for all it holds.
  void SetRoom(const QSize& room) {
    room_ = room;
    updateGeometry();
  }

 protected:
  // What it holds grew or shrank (a page changed, the font did): the
  // dialog's layout learns of it, as if the content were its own.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
    return QScrollArea::eventFilter(watched, event);
  }

 private:
  QSize room_{QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
};

// Fits its dialog to the free area of the screen each time it is shown,
// before the dialog places itself over its owner.
class TScreenFit : public QObject {
 public:
  TScreenFit(QDialog* dialog, TDialogBody* body) : QObject(dialog), dialog_(dialog), body_(body) {
    dialog->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == dialog_ && event->type() == QEvent::Show && !event->spontaneous()) Fit();
    return false;
  }

 private:
  void Fit() {
    QWidget* owner = dialog_->parentWidget() != nullptr ? dialog_->parentWidget()->window() : nullptr;
    QScreen* screen = owner != nullptr ? owner->screen() : dialog_->screen();
    if (screen == nullptr) return;
    const QRect area = screen->availableGeometry();
    // The title bar and borders the desktop adds: the dialog's own once it
    // has been on the screen, before that its owner's, which are the same.
    QSize frame = dialog_->frameGeometry().size() - dialog_->size();
    if (frame.isNull() && owner != nullptr && owner->isVisible())
      frame = owner->frameGeometry().size() - owner->size();
    const QSize room = (area.size() - frame).expandedTo(QSize(1, 1));
    // What the dialog needs besides its body (margins, the buttons) stays;
    // the body gives up the rest.
    body_->SetRoom(QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    dialog_->layout()->activate();
    const QSize besides = dialog_->minimumSizeHint() - body_->minimumSizeHint();
    body_->SetRoom((room - besides).expandedTo(QSize(0, 0)));
    dialog_->layout()->activate();
    const QSize size = dialog_->size().boundedTo(room).expandedTo(dialog_->minimumSize());
    if (size != dialog_->size()) dialog_->resize(size);
    // A dialog that chose its own place keeps it as far as the area allows;
    // the others are centred over their owner on the area by the dialog itself.
    if (dialog_->testAttribute(Qt::WA_Moved)) {
      const QSize outer = size + frame;
      const int x =
          std::clamp(dialog_->x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width()));
      const int y =
          std::clamp(dialog_->y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height()));
      if (QPoint(x, y) != dialog_->pos()) dialog_->move(x, y);
    }
  }

  QDialog* dialog_;
  TDialogBody* body_;
};

}  // namespace

TDialogFrame MakeDialogFrame(QDialog* dialog) {
  auto* outer = new QVBoxLayout(dialog);
  auto* body = new TDialogBody(dialog);
  auto* content = new QWidget(body);
  auto* bodyLayout = new QVBoxLayout(content);
  // The dialog's own margins are the only ones around what it shows.
  bodyLayout->setContentsMargins(0, 0, 0, 0);
  body->setWidget(content);
  outer->addWidget(body, 1);
  auto* buttons = new QHBoxLayout;
  outer->addLayout(buttons);
  new TScreenFit(dialog, body);
  return {bodyLayout, buttons};
}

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
