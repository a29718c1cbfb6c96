#include "ui/views/uTreeView.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyleOptionViewItem>
#include <algorithm>
#include <cmath>

#include "ui/views/uReportView.h"

namespace quarrion {

TajTreeView::TajTreeView(QWidget* parent) : QTreeView(parent) {
  setHeaderHidden(true);
  setUniformRowHeights(true);
  // The user cannot open or close a node by Qt's own paths (keys, double
  // click, branch sign); the branch sign is handled here instead.
  setItemsExpandable(false);
  setExpandsOnDoubleClick(false);
  setRootIsDecorated(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setContextMenuPolicy(Qt::PreventContextMenu);
  setTextElideMode(Qt::ElideRight);
  // Names are shown whole: the column follows the widest of them and the
  // tree scrolls sideways when that is wider than the tree.
  header()->setStretchLastSection(false);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  color_ = palette().color(QPalette::Base);
  advances_.fill(-1);
  fitTimer_.setSingleShot(true);
  connect(&fitTimer_, &QTimer::timeout, this, &TajTreeView::Fit);
  // The rows an opened node shows are measured as rows come: a run adds a
  // page's first links and opens the page together.
  connect(this, &QTreeView::expanded, this, [this](const QModelIndex& index) {
    if (model() != nullptr) MeasureRows(index, 0, model()->rowCount(index) - 1);
    RemeasureView(false);
  });
  connect(this, &QTreeView::collapsed, this, [this] { RemeasureView(true); });
}

void TajTreeView::setModel(QAbstractItemModel* model) {
  QTreeView::setModel(model);
  widest_ = 0;
  RemeasureView(true);
}

void TajTreeView::reset() {
  QTreeView::reset();
  RemeasureView(true);
}

void TajTreeView::ApplyWidth() {
  if (model() == nullptr || model()->columnCount() == 0 || fitting_) return;
  fitting_ = true;
  const int width = std::max(viewport()->width(), widest_);
  if (header()->sectionSize(0) != width) header()->resizeSection(0, width);
  fitting_ = false;
}

void TajTreeView::ScheduleFit() {
  if (fitTimer_.isActive()) return;
  // The first change after a quiet spell is shown at once, later ones wait
  // for the rest of the interval.
  const qint64 since = sinceFit_.isValid() ? sinceFit_.elapsed() : kFitIntervalMs;
  fitTimer_.start(static_cast<int>(std::clamp<qint64>(kFitIntervalMs - since, 0, kFitIntervalMs)));
}

void TajTreeView::Fit() {
  sinceFit_.start();
  if (viewPending_) {
    if (forgetPending_) widest_ = sinceForget_;
    viewPending_ = forgetPending_ = false;
    sinceForget_ = 0;
    MeasureRowsInView();
  }
  ApplyWidth();
}

void TajTreeView::RemeasureView(bool forget) {
  viewPending_ = true;
  if (forget) {
    // Only what is measured after the latest such request is kept.
    forgetPending_ = true;
    sinceForget_ = 0;
  }
  ScheduleFit();
}

int TajTreeView::LevelBelow(const QModelIndex& parent) const {
  int level = 0;
  for (QModelIndex at = parent; at.isValid() && at != rootIndex(); at = at.parent()) {
    if (!isExpanded(at)) return -1;
    ++level;
  }
  return level;
}

int TajTreeView::TextWidth(const QString& text) {
  // Shaping a whole name costs far more than adding up its letters: names
  // in the Latin letters before the combining marks are summed letter by
  // letter, each letter's advance kept; any other name is shaped whole.
  const QFontMetricsF metrics(font());
  qreal width = 0;
  for (const QChar c : text) {
    const char16_t code = c.unicode();
    if (code >= advances_.size()) {
      width = metrics.horizontalAdvance(text);
      break;
    }
    qreal& advance = advances_[code];
    if (advance < 0) advance = metrics.horizontalAdvance(c);
    width += advance;
  }
  // Whole pixels enough for the fraction the text is laid out in (the end
  // of the name is cut short of it), and a pixel or two for kerning, which a
  // sum of single letters leaves out.
  return static_cast<int>(std::ceil(width)) + 2;
}

int TajTreeView::RowExtent(const QModelIndex& index, int level) {
  ++rowsMeasured_;
  const QString name = index.data(Qt::DisplayRole).toString();
  // The icon and the margins are the same for every row with an icon: the
  // delegate is asked once, the name's text is measured for each row.
  const bool icon = !index.data(Qt::DecorationRole).isNull();
  int& extra = icon ? rowExtra_ : rowExtraNoIcon_;
  if (extra < 0) {
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    extra = std::max(0, itemDelegateForIndex(index)->sizeHint(option, index).width() -
                            fontMetrics().horizontalAdvance(name));
  }
  const int advance = TextWidth(name);
  return indentation() * (level + (rootIsDecorated() ? 1 : 0)) + extra + advance;
}

void TajTreeView::Widen(int extent) {
  if (forgetPending_) sinceForget_ = std::max(sinceForget_, extent);
  if (extent <= widest_) return;
  widest_ = extent;
  if (widest_ > header()->sectionSize(0)) ScheduleFit();
}

void TajTreeView::MeasureRows(const QModelIndex& parent, int first, int last) {
  const int level = model() != nullptr ? LevelBelow(parent) : -1;
  if (level < 0) return;
  for (int row = first; row <= last; ++row) {
    const QModelIndex at = model()->index(row, 0, parent);
    if (at.isValid()) Widen(RowExtent(at, level));
  }
}

void TajTreeView::MeasureRowsInView() {
  if (model() == nullptr) return;
  // The column reaches the tree's right edge at least: a row is found there.
  const int x = viewport()->width() - 1;
  const int height = viewport()->height();
  for (int y = 0; y < height;) {
    const QModelIndex at = indexAt(QPoint(x, y));
    if (!at.isValid()) break;
    Widen(RowExtent(at.siblingAtColumn(0), std::max(0, LevelBelow(at.parent()))));
    y = std::max(y + 1, visualRect(at).bottom() + 1);
  }
}

void TajTreeView::updateGeometries() {
  // The column first: the scroll bars are measured against it.
  ApplyWidth();
  QTreeView::updateGeometries();
}

void TajTreeView::resizeEvent(QResizeEvent* event) {
  QTreeView::resizeEvent(event);
  ApplyWidth();
  // A taller tree shows rows not measured yet.
  if (event->size().height() > event->oldSize().height()) RemeasureView(false);
}

void TajTreeView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                              const QList<int>& roles) {
  QTreeView::dataChanged(topLeft, bottomRight, roles);
  // Only a new name changes the room a row needs: every icon of the tree has one size.
  if (!roles.isEmpty() && !roles.contains(Qt::DisplayRole)) return;
  if (!topLeft.isValid() || topLeft.column() != 0) return;
  // A change of many rows at once (a new font, new colours) is measured where it shows.
  if (bottomRight.row() - topLeft.row() >= kManyRows)
    RemeasureView(false);
  else
    MeasureRows(topLeft.parent(), topLeft.row(), bottomRight.row());
}

void TajTreeView::rowsInserted(const QModelIndex& parent, int first, int last) {
  QTreeView::rowsInserted(parent, first, last);
  MeasureRows(parent, first, last);
}

void TajTreeView::rowsAboutToBeRemoved(const QModelIndex& parent, int first, int last) {
  QTreeView::rowsAboutToBeRemoved(parent, first, last);
  RemeasureView(true);
}

void TajTreeView::changeEvent(QEvent* event) {
  QTreeView::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    rowExtra_ = rowExtraNoIcon_ = -1;
    advances_.fill(-1);
    RemeasureView(true);
  }
}

QPoint TajTreeView::MenuPoint(const QModelIndex& index) const {
  const QRect rect = visualRect(index);
  const int x = std::clamp(rect.left() + rect.height() / 2, 0, std::max(0, viewport()->width() - 1));
  const int y = std::clamp(rect.bottom(), 0, std::max(0, viewport()->height() - 1));
  return viewport()->mapToGlobal(QPoint(x, y));
}

void TajTreeView::KeyboardPopup() {
  const QModelIndex current = currentIndex();
  if (!current.isValid()) return;
  // As a right press would: the node becomes the only selected one and the
  // menu's node, until the menu has been asked for.
  selectionModel()->select(current, QItemSelectionModel::ClearAndSelect);
  scrollTo(current);
  popupNode_ = QPersistentModelIndex(current);
  const QModelIndex node(popupNode_);
  const QPoint at = MenuPoint(node);
  if (OnRightButtonUp) OnRightButtonUp(node, at);
  popupNode_ = QPersistentModelIndex();
}

void TajTreeView::ExpandNode(const QModelIndex& index) {
  if (index.isValid()) expand(index);
  if (!background_.isNull()) viewport()->update();
}

void TajTreeView::CollapseNode(const QModelIndex& index) {
  if (index.isValid()) collapse(index);
  if (!background_.isNull()) viewport()->update();
}

bool TajTreeView::OnBranchSign(const QPoint& pos) const {
  const QModelIndex at = indexAt(pos);
  if (!at.isValid()) {
    // indexAt gives nothing left of the item's text: find the row by its height.
    const QModelIndex row = indexAt(QPoint(viewport()->width() - 1, pos.y()));
    if (!row.isValid()) return false;
    const QRect rect = visualRect(row);
    return pos.x() < rect.left() && pos.x() >= rect.left() - indentation();
  }
  const QRect rect = visualRect(at);
  return pos.x() < rect.left() && pos.x() >= rect.left() - indentation();
}

bool TajTreeView::BranchClick(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (event->button() != Qt::LeftButton || !OnBranchSign(pos)) return false;
  QModelIndex node = indexAt(pos);
  if (!node.isValid()) node = indexAt(QPoint(viewport()->width() - 1, pos.y()));
  if (!node.isValid()) return false;
  if (model()->hasChildren(node)) {
    if (isExpanded(node)) {
      if (OnCollapseRequest) OnCollapseRequest(node);
      setCurrentIndex(node);
    } else if (OnExpandRequest) {
      OnExpandRequest(node);
    }
  }
  return true;
}

void TajTreeView::mousePressEvent(QMouseEvent* event) {
  clickPoint_ = event->position().toPoint();
  if (BranchClick(event)) return;
  if (event->button() == Qt::RightButton) {
    const QModelIndex at = indexAt(clickPoint_);
    popupNode_ =
        at.isValid() && !OnBranchSign(clickPoint_) ? QPersistentModelIndex(at) : QPersistentModelIndex();
    if (popupNode_.isValid()) setCurrentIndex(QModelIndex(popupNode_));
    return;
  }
  QTreeView::mousePressEvent(event);
}

void TajTreeView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::RightButton) {
    QTreeView::mouseReleaseEvent(event);
    return;
  }
  const QModelIndex node(popupNode_);
  popupNode_ = QPersistentModelIndex();
  if (node.isValid() && OnRightButtonUp) OnRightButtonUp(node, event->globalPosition().toPoint());
}

void TajTreeView::mouseDoubleClickEvent(QMouseEvent* event) {
  // A second click on a branch sign toggles the node once more, as the first did.
  clickPoint_ = event->position().toPoint();
  if (BranchClick(event)) return;
  if (event->button() != Qt::LeftButton) return;
  const QModelIndex at = indexAt(clickPoint_);
  if (at.isValid() && currentIndex().isValid() && OnDoubleClick) OnDoubleClick(currentIndex());
}

void TajTreeView::scrollTo(const QModelIndex& index, ScrollHint hint) {
  const int offset = horizontalScrollBar()->value();
  // Qt's own sideways move shows the column's start whenever the column is
  // wider than the tree, which cuts a deep or long name; only its move up or
  // down is kept.
  QTreeView::scrollTo(index, hint);
  const int level = index.isValid() && model() != nullptr ? LevelBelow(index.parent()) : -1;
  if (level < 0 || isRightToLeft()) return;
  const QModelIndex node = index.siblingAtColumn(0);
  const int extent = RowExtent(node, level);
  Widen(extent);
  // The column is fitted later; the scroll bar must reach the name now.
  if (extent > header()->sectionSize(0)) updateGeometries();
  const int position = header()->sectionPosition(0);
  const int start = position + indentation() * (level + (rootIsDecorated() ? 1 : 0));
  const int end = position + extent;
  const int width = viewport()->width();
  int to = offset;
  if (end - start > width || start < offset)
    to = start;
  else if (end > offset + width)
    to = end - width;
  horizontalScrollBar()->setValue(to);
}

QModelIndex TajTreeView::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) {
  // Left and Right move between a node and its parent or first child; where
  // there is none they stay, never scrolling the tree sideways by a step as
  // Qt's last resort does (the current node's name is shown by scrollTo).
  const QModelIndex current = currentIndex();
  if (current.isValid() && model() != nullptr) {
    if (cursorAction == MoveLeft) {
      const QModelIndex parent = current.parent();
      return parent.isValid() && parent != rootIndex() ? parent : current;
    }
    if (cursorAction == MoveRight)
      return isExpanded(current) && model()->rowCount(current) > 0 ? model()->index(0, 0, current) : current;
  }
  return QTreeView::moveCursor(cursorAction, modifiers);
}

void TajTreeView::keyPressEvent(QKeyEvent* event) {
  const QModelIndex current = currentIndex();
  if (IsContextMenuKey(*event)) {
    KeyboardPopup();
    event->accept();
    return;
  }
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (current.isValid() && OnEnter) {
        selectionModel()->select(current, QItemSelectionModel::ClearAndSelect);
        OnEnter(current);
        event->accept();
        return;
      }
      break;
    case Qt::Key_Plus:
    case Qt::Key_Minus:
    case Qt::Key_Asterisk:
      return;
    case Qt::Key_Right:
      // Moves into an open node; a closed one stays closed.
      if (current.isValid() && !isExpanded(current)) return;
      break;
    case Qt::Key_Left:
      // Moves to the parent; an open node stays open.
      if (current.isValid() && isExpanded(current)) {
        if (current.parent().isValid()) setCurrentIndex(current.parent());
        return;
      }
      break;
    default:
      break;
  }
  QTreeView::keyPressEvent(event);
}

void TajTreeView::SetUseBackground(bool use) {
  if (use == useBackground_) return;
  useBackground_ = use;
  ApplyColors();
}

void TajTreeView::SetBackgroundImage(const QPixmap& picture) {
  background_ = picture;
  ApplyColors();
}

void TajTreeView::SetColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  ApplyColors();
}

void TajTreeView::ApplyColors() {
  QPalette p = palette();
  p.setColor(QPalette::Base, BackgroundInForce() ? QColor(Qt::transparent) : color_);
  setPalette(p);
  viewport()->setAutoFillBackground(!BackgroundInForce());
  viewport()->update();
}

void TajTreeView::paintEvent(QPaintEvent* event) {
  if (BackgroundInForce()) {
    QPainter painter(viewport());
    const QRect client = viewport()->rect();
    // The picture scrolls with the nodes: it starts at the top of the first one.
    const QModelIndex first = model() != nullptr ? model()->index(0, 0) : QModelIndex();
    const int top = first.isValid() ? visualRect(first).top() : 0;
    painter.fillRect(client, color_);
    TileBitmap(
        painter, background_,
        QRect(-horizontalOffset(), top, client.width() + horizontalOffset(), client.bottom() - top + 1));
  }
  QTreeView::paintEvent(event);
}

void TajTreeView::scrollContentsBy(int dx, int dy) {
  QTreeView::scrollContentsBy(dx, dy);
  // Rows now shown may be wider.
  if (dy != 0) RemeasureView(false);
  if (!background_.isNull()) viewport()->update();
}

}  // namespace quarrion
