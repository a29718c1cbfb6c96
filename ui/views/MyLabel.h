// TMyLabel, a label drawn with a one-pixel outline round its text (the
// counters of the info pane read well on any background); TLinkLabel, a link
// of a panel that the keyboard reaches and assistive technology announces as
// a link; and the enabling of edit controls and panels with the colours that
// show their state.
#pragma once

#include <QColor>
#include <QLabel>
#include <vector>

namespace quarrion {

class TMyLabel : public QLabel {
  Q_OBJECT

 public:
  using QLabel::QLabel;

  QColor TextColor() const { return textColor_; }
  void SetTextColor(const QColor& color);
  // An invalid colour: no outline.
  QColor OutlineColor() const { return outlineColor_; }
  void SetOutlineColor(const QColor& color);

  // One pass of the text: where (offset from its place) and in which colour.
  struct TDrawStep {
    int Dx;
    int Dy;
    QColor Color;
  };
  // The passes in drawing order: disabled, a light copy one pixel down and
  // right under the shadow-coloured text; enabled, the outline at the eight
  // neighbouring pixels, then the text itself.
  std::vector<TDrawStep> DrawSteps() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor textColor_ = Qt::black;
  QColor outlineColor_;
};

// A link of a panel: its text drawn as a link, reached with Tab, followed by
// a click, Enter or Space, and announced as a link named by its text.
class TLinkLabel : public QLabel {
  Q_OBJECT

 public:
  explicit TLinkLabel(const QString& text, QWidget* parent = nullptr);

  // Follows the link, as a click does.
  void Activate();

 signals:
  void Activated();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool pressed_ = false;
};

// Enables or disables a control and gives edit boxes, combo boxes and date
// pickers the colours of their state: the window colour (with window-text
// font for edit boxes) when enabled, the button face (with button-shadow
// font for edit boxes) when disabled.
void EnableControlColored(QWidget* control, bool enabled);
// The panel, then each of its own controls. When enabling, a control whose
// help context (the property "helpContext") is not 0 keeps its state: its own
// rule enables it.
void EnablePanelControls(QWidget* panel, bool enabled);

}  // namespace quarrion
