// Widgets the dialogs share: the frame that keeps a dialog on a small screen
// with its buttons in sight, number boxes that filter keys and correct their
// value on leaving, a colour panel that opens the colour dialog, and the
// OK/Cancel row that ends a dialog with its modal result.
#pragma once

#include <QDateTime>
#include <QFrame>
#include <QLineEdit>
#include <QString>
#include <string>

class QDialog;
class QHBoxLayout;
class QPushButton;
class QVBoxLayout;

namespace quarrion {

QString QStr(const std::string& s);
std::string StdStr(const QString& s);
// Wall-clock date-times both ways (whole seconds).
QDateTime ToQDateTime(double dateTime);
double FromQDateTime(const QDateTime& value);

// An integer (or, `decimal`, the maximum-rate) box with its range as a tag.
class TNumberEdit : public QLineEdit {
  Q_OBJECT
 public:
  TNumberEdit(int32_t min, int32_t max, bool decimal, QWidget* parent);
  int32_t Tag() const { return tag_; }
  int32_t Value() const;
  void SetValue(int32_t value);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  int32_t tag_;
  bool decimal_;
};

// A sunken-on-press panel showing a colour (stored blue-green-red, as the
// options keep it); a click opens the colour dialog preset with it.
class TColorPanel : public QFrame {
  Q_OBJECT
 public:
  TColorPanel(const QString& name, QWidget* parent);
  int32_t Color() const { return color_; }
  void SetColor(int32_t color);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  int32_t color_ = 0;
};

// The frame every dialog is built in. What the dialog shows goes into
// `Body`, which scrolls only when the screen has no room for all of it; the
// dialog's buttons go into `Buttons`, a row under it that is never scrolled
// away. Each time the dialog is shown it is made no larger than the free area
// of its screen, and one placed by its own code is moved onto that area.
struct TDialogFrame {
  QVBoxLayout* Body = nullptr;
  QHBoxLayout* Buttons = nullptr;
};
TDialogFrame MakeDialogFrame(QDialog* dialog);

// Adds "OK" (the default button, result 1) and, unless empty, `cancel`
// (result 2) to a row at the bottom right; returns the OK button.
QPushButton* AddDialogButtons(QDialog* dialog, QHBoxLayout* row, const QString& cancel = "Cancel");

}  // namespace quarrion
