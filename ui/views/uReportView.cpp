/*
 * A flat, whole-row, single-selection QTreeView used as a report list. It has per-column minimum
 * widths, optional grid lines, an optional tiled background picture, and callbacks for
 * right-button release, double-click, Enter and the context-menu key. SetColumns sizes each column
 * from its caption and usual text using the TextRoom measures, and records minimum and text widths
 * that SetColumnWidths and the sectionResized handler later enforce. The row delegate reads
 * BackgroundInForce and GridLines from the view each time it paints, so setters only need a
 * repaint. paintEvent tiles the picture before the tree draws its rows over it.
 */
#include "ui/views/uReportView.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <algorithm>

#include "ui/views/TextRoom.h"

namespace quarrion {

namespace {

// Rows keep their state colours, except over a background picture, which
// shows through every row that is not highlighted.
class TRowDelegate : public QStyledItemDelegate {
 public:
  explicit TRowDelegate(TajReportView* view) : QStyledItemDelegate(view), view_(view) {}

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    // The brush is cleared per item on every paint, so switching the picture on or off takes
    // effect at the next repaint.
    if (view_->BackgroundInForce()) option->backgroundBrush = Qt::NoBrush;
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyledItemDelegate::paint(painter, option, index);
    // Each cell draws only its own right and bottom edges, so neighbouring cells never draw the
    // same line twice. save/restore keeps the pen change out of later painting.
    if (!view_->GridLines()) return;
    painter->save();
    painter->setPen(option.palette.color(QPalette::Midlight));
    painter->drawLine(option.rect.topRight(), option.rect.bottomRight());
    painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
    painter->restore();
  }

 private:
  TajReportView* view_;
};

}  // namespace

void TileBitmap(QPainter& painter, const QPixmap& picture, const QRect& rect) {
  // A null picture has zero height and the loop below would never advance, so it returns early
  // here.
  if (picture.isNull() || rect.isEmpty()) return;
  painter.save();
  painter.setClipRect(rect);
  // Tiles step by the picture size from the top-left corner, and the clip cuts the last ones. For
  // example, a 100-pixel-wide rect with a 40-pixel picture gets tiles at 0, 40 and 80, and the
  // third is clipped at 99.
  for (int y = rect.top(); y <= rect.bottom(); y += picture.height())
    for (int x = rect.left(); x <= rect.right(); x += picture.width()) painter.drawPixmap(x, y, picture);
  painter.restore();
}

bool IsContextMenuKey(const QKeyEvent& event) {
  // The keypad flag is masked out so a key counts whichever part of the keyboard sent it.
  const Qt::KeyboardModifiers mods = event.modifiers() & ~Qt::KeypadModifier;
  return (event.key() == Qt::Key_Menu && mods == Qt::NoModifier) ||
         (event.key() == Qt::Key_F10 && mods == Qt::ShiftModifier);
}

TajReportView::TajReportView(QWidget* parent) : QTreeView(parent) {
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setTextElideMode(Qt::ElideRight);
  setWordWrap(false);
  setContextMenuPolicy(Qt::PreventContextMenu);
  setItemDelegate(new TRowDelegate(this));
  // A selection in a list without the focus shows in the button face colours.
  QPalette p = palette();
  // Only the inactive group changes; the focused selection keeps the style's highlight.
  p.setColor(QPalette::Inactive, QPalette::Highlight, p.color(QPalette::Active, QPalette::Button));
  p.setColor(QPalette::Inactive, QPalette::HighlightedText, p.color(QPalette::Active, QPalette::ButtonText));
  setPalette(p);
  // Moves without a button must arrive for the right-release rule below.
  viewport()->setMouseTracking(true);
  // Headers do not react to clicks, so a click on a caption does nothing.
  header()->setSectionsClickable(false);
  header()->setStretchLastSection(false);
  // A section dragged below its MinWidth is pushed back. That resize fires this handler again at
  // exactly the minimum, which passes. Sections beyond minWidths_ are not limited.
  connect(header(), &QHeaderView::sectionResized, this, [this](int section, int, int newSize) {
    if (section >= 0 && section < static_cast<int>(minWidths_.size()) &&
        newSize < minWidths_[static_cast<std::size_t>(section)])
      header()->resizeSection(section, minWidths_[static_cast<std::size_t>(section)]);
  });
}

void TajReportView::SetColumns(const std::vector<TColumnLayout>& columns) {
  minWidths_.clear();
  // The header would clamp sections up to its own minimum, so that minimum is lowered to the
  // smallest MinWidth; it is never raised here. For example, a header minimum of 30 and columns of
  // 20 and 50 give 20.
  int smallest = header()->minimumSectionSize();
  for (const TColumnLayout& c : columns) smallest = std::min(smallest, c.MinWidth);
  header()->setMinimumSectionSize(smallest);
  textWidths_.clear();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const TColumnLayout& c = columns[i];
    minWidths_.push_back(c.MinWidth);
    // The column needs the wider of its caption section and its usual text cell. For example,
    // Width 60 with a caption needing 72 gives 72.
    int text = HeaderSectionWidthFor(header(), QString::fromUtf8(c.Caption));
    if (c.UsualText != nullptr) text = std::max(text, CellWidthFor(this, QString::fromUtf8(c.UsualText)));
    textWidths_.push_back(text);
    header()->resizeSection(static_cast<int>(i), std::max(c.Width, text));
  }
}

std::vector<int> TajReportView::ColumnWidths() const {
  std::vector<int> widths;
  for (int i = 0; i < header()->count(); ++i) widths.push_back(header()->sectionSize(i));
  return widths;
}

void TajReportView::SetColumnWidths(const std::vector<int>& widths) {
  // Past the end of a vector it gives 0, so a column with no recorded minimum or text width simply
  // takes the stored width.
  const auto at = [](const std::vector<int>& values, int i) {
    return i < static_cast<int>(values.size()) ? values[static_cast<std::size_t>(i)] : 0;
  };
  // Widths kept from an earlier start, some of them from before the column
  // was fitted to its texts: none comes back narrower than those.
  for (int i = 0; i < header()->count() && i < static_cast<int>(widths.size()); ++i) {
    // A stored 0 or less leaves the column as SetColumns made it.
    if (at(widths, i) <= 0) continue;
    // For example, stored 50, minimum 40 and text 72 give 72.
    header()->resizeSection(i, std::max({at(widths, i), at(minWidths_, i), at(textWidths_, i)}));
  }
}

void TajReportView::SetGridLines(bool on) {
  gridLines_ = on;
  viewport()->update();
}

void TajReportView::SetUseBackground(bool use) {
  useBackground_ = use;
  ApplyBase();
}

void TajReportView::SetBackgroundImage(const QPixmap& picture) {
  background_ = picture;
  ApplyBase();
}

void TajReportView::ApplyBase() {
  // Over a picture the rows are drawn without a base of their own.
  viewport()->setAutoFillBackground(!BackgroundInForce());
  viewport()->update();
}

int TajReportView::SelectedRow() const {
  // Without a selection model there is no selection, and the result is -1.
  const QModelIndexList rows =
      selectionModel() != nullptr ? selectionModel()->selectedRows() : QModelIndexList();
  return rows.isEmpty() ? -1 : rows.front().row();
}

void TajReportView::paintEvent(QPaintEvent* event) {
  // The picture is drawn first so the rows paint over it.
  if (BackgroundInForce()) {
    QPainter painter(viewport());
    const QRect client = viewport()->rect();
    // The picture scrolls sideways with the columns; its first row starts just above the client.
    TileBitmap(painter, background_,
               QRect(-horizontalOffset(), 15 - background_.height(), client.width() + horizontalOffset(),
                     client.height() + background_.height()));
  }
  QTreeView::paintEvent(event);
}

void TajReportView::scrollContentsBy(int dx, int dy) {
  QTreeView::scrollContentsBy(dx, dy);
  // Scrolling moves the existing pixels, but the picture does not follow vertical scrolling, so
  // the whole viewport is repainted.
  if (BackgroundInForce()) viewport()->update();
}

void TajReportView::FireRightUp(const QPoint& globalPos) {
  // The flag is cleared first, so the release is reported once, whether by the release itself or
  // by a later move.
  rightPending_ = false;
  if (OnRightButtonUp) OnRightButtonUp(globalPos);
}

void TajReportView::mousePressEvent(QMouseEvent* event) {
  // The release is only tracked when there is a handler to report it to.
  if (event->button() == Qt::RightButton && OnRightButtonUp) rightPending_ = true;
  QTreeView::mousePressEvent(event);
}

void TajReportView::mouseReleaseEvent(QMouseEvent* event) {
  QTreeView::mouseReleaseEvent(event);
  // Every right release over the list fires, even without a matching press here.
  if (event->button() == Qt::RightButton) FireRightUp(event->globalPosition().toPoint());
}

void TajReportView::mouseMoveEvent(QMouseEvent* event) {
  // The release went elsewhere (a grab, a window on top): report it here.
  if (rightPending_ && (event->buttons() & Qt::RightButton) == 0)
    FireRightUp(event->globalPosition().toPoint());
  QTreeView::mouseMoveEvent(event);
}

void TajReportView::mouseDoubleClickEvent(QMouseEvent* event) {
  QTreeView::mouseDoubleClickEvent(event);
  // The base handler runs first so the row's selection is updated before the callback.
  if (event->button() != Qt::LeftButton || !OnDoubleClick) return;
  const QModelIndex at = indexAt(event->position().toPoint());
  if (at.isValid()) OnDoubleClick(at.row());
}

bool TajReportView::SelectCurrentRow() {
  const QModelIndex current = currentIndex();
  if (!current.isValid()) return false;
  // As a click on it would: the row becomes the selected one.
  selectionModel()->select(current, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  scrollTo(current);
  return true;
}

void TajReportView::keyPressEvent(QKeyEvent* event) {
  if (IsContextMenuKey(*event)) {
    event->accept();
    // The key is consumed even when no menu is asked for.
    if (!OnMenuKey || !SelectCurrentRow()) return;
    // The menu point is half a row height in from the row's left edge, at its bottom, clamped
    // inside the viewport. For example, left 0 and height 18 give x 9.
    const QRect rect = visualRect(currentIndex().siblingAtColumn(0));
    const QRect room = viewport()->rect();
    const QPoint at(std::clamp(rect.left() + rect.height() / 2, room.left(), room.right()),
                    std::clamp(rect.bottom(), room.top(), room.bottom()));
    OnMenuKey(viewport()->mapToGlobal(at));
    return;
  }
  // Enter is taken over only when there is both a handler and a current row; otherwise the base
  // class handles it.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && OnDoubleClick &&
      currentIndex().isValid()) {
    event->accept();
    if (SelectCurrentRow()) OnDoubleClick(currentIndex().row());
    return;
  }
  QTreeView::keyPressEvent(event);
}

}  // namespace quarrion
