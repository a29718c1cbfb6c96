// TajReportView: the report-style list of the project views (download list,
// connection list): a flat, whole-row tree view with uniform rows, columns
// with minimum widths, text ended with an ellipsis inside its column, an
// optional tiled background picture, and a mouse-up handler for the right
// button that fires even when the button was released outside the list; the
// Menu key and Shift+F10 ask for the current row's menu, Enter does what a
// double-click on the row does.
#pragma once

#include <QKeyEvent>
#include <QPixmap>
#include <QTreeView>
#include <functional>
#include <vector>

namespace quarrion {

class TajReportView : public QTreeView {
  Q_OBJECT

 public:
  struct TColumnLayout {
    const char* Caption;
    Qt::Alignment Alignment;
    int MinWidth;
    // At least this wide, and wider where the caption or `UsualText` needs it.
    int Width;
    // The longest text the column usually shows, kept whole; none when null.
    const char* UsualText = nullptr;
  };

  explicit TajReportView(QWidget* parent = nullptr);

  // Widths and minimum widths per column, applied to the current model: each
  // column as wide as its layout asks and its caption and usual text need as
  // drawn in the list's font.
  void SetColumns(const std::vector<TColumnLayout>& columns);
  std::vector<int> ColumnWidths() const;
  // Widths as stored (0: the column keeps its own), never under the column's
  // minimum nor under what its caption and usual text need.
  void SetColumnWidths(const std::vector<int>& widths);

  bool UseBackground() const { return useBackground_; }
  void SetUseBackground(bool use);
  const QPixmap& BackgroundImage() const { return background_; }
  void SetBackgroundImage(const QPixmap& picture);
  // A picture is in force: it is on and not empty.
  bool BackgroundInForce() const { return useBackground_ && !background_.isNull(); }

  // Lines between the cells.
  bool GridLines() const { return gridLines_; }
  void SetGridLines(bool on);

  // The selected row, -1 for none.
  int SelectedRow() const;

  // Fired on every right-button release over the list, or on the first mouse
  // move after the button went up elsewhere.
  std::function<void(const QPoint& globalPos)> OnRightButtonUp;
  // A double-click on a row, or Enter on the current one.
  std::function<void(int row)> OnDoubleClick;
  // The Menu key or Shift+F10 on the current row, which is then the selected
  // one; `globalPos` is at the row.
  std::function<void(const QPoint& globalPos)> OnMenuKey;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  void ApplyBase();
  void FireRightUp(const QPoint& globalPos);
  // The current row made the only selected one and scrolled into view; false without one.
  bool SelectCurrentRow();

  bool useBackground_ = false;
  QPixmap background_;
  bool rightPending_ = false;
  bool gridLines_ = false;
  std::vector<int> minWidths_;
  // What each column's caption and usual text need, as drawn.
  std::vector<int> textWidths_;
};

// Tiles `picture` over `rect` from its top-left corner, clipped to the rectangle.
void TileBitmap(QPainter& painter, const QPixmap& picture, const QRect& rect);

// The keys that open the focused item's context menu: Menu, and Shift+F10.
bool IsContextMenuKey(const QKeyEvent& event);

}  // namespace quarrion
