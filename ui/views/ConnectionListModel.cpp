/*
 * Keeps one TSlotRow per connection slot and shows them as a five-column table, with a delegate
 * that paints cells that carry a percentage as a bar. A single-slot report overwrites its row at
 * once but only widens a dirty range; a single-shot timer, started by the first report after a
 * flush, later emits one dataChanged over that range, so a burst of reports costs one refresh per
 * interval. A new set of slots resets the model and drops any pending range.
 */
#include "ui/views/ConnectionListModel.h"

#include <QApplication>
#include <QPainter>
#include <algorithm>

#include "ui/views/ViewText.h"

namespace quarrion {

namespace {

constexpr const char* kCaptions[TConnectionListModel::kColumnCount] = {"Thread", "Progress", "Downloaded",
                                                                       "File Size", "Status"};

// The bar is drawn by the delegate; the text is what it writes over it, and
// what a screen reader reads.
QString ProgressCell(int32_t percent) {
  // Example: 42 gives "42%"; a negative percent gives an empty cell.
  return percent < 0 ? QString() : QStringLiteral("%1%").arg(percent);
}

// Room left free around the bar inside its cell.
constexpr int kBarMargin = 2;

}  // namespace

TConnectionListModel::TConnectionListModel(QObject* parent) : QAbstractTableModel(parent) {
  timer_.setSingleShot(true);
  timer_.setInterval(kFlushIntervalMs);
  connect(&timer_, &QTimer::timeout, this, &TConnectionListModel::Flush);
}

void TConnectionListModel::SlotRowsChanged(int32_t slotCount) {
  beginResetModel();
  // Each new row is idle with Slot set to its index, so it shows as "Thread N"; a negative count
  // gives no rows.
  rows_.assign(static_cast<std::size_t>(std::max(slotCount, 0)), TSlotRow());
  for (std::size_t i = 0; i < rows_.size(); ++i) rows_[i].Slot = static_cast<int32_t>(i);
  // Old row indexes mean nothing after a reset; a timer still running then finds no range and
  // emits nothing.
  dirtyFirst_ = dirtyLast_ = -1;
  endResetModel();
}

void TConnectionListModel::SlotRowChanged(const TSlotRow& row) {
  if (row.Slot < 0 || row.Slot >= static_cast<int32_t>(rows_.size())) return;
  rows_[static_cast<std::size_t>(row.Slot)] = row;
  // The range is one span: reports for slots 3 and 7 refresh rows 3 to 7, with 4 to 6 among them.
  dirtyFirst_ = dirtyFirst_ < 0 ? row.Slot : std::min(dirtyFirst_, row.Slot);
  dirtyLast_ = std::max(dirtyLast_, row.Slot);
  // A running timer is left alone, so steady reports cannot keep pushing the refresh back.
  if (!timer_.isActive()) timer_.start();
}

void TConnectionListModel::Flush() {
  // Stopping the timer lets a direct call stand in for the pending one.
  timer_.stop();
  if (dirtyFirst_ >= 0) emit dataChanged(index(dirtyFirst_, 0), index(dirtyLast_, kColumnCount - 1));
  dirtyFirst_ = dirtyLast_ = -1;
}

const TSlotRow* TConnectionListModel::RowAt(int row) const {
  return row >= 0 && row < static_cast<int>(rows_.size()) ? &rows_[static_cast<std::size_t>(row)] : nullptr;
}

int TConnectionListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TConnectionListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumnCount;
}

QVariant TConnectionListModel::data(const QModelIndex& index, int role) const {
  const TSlotRow* row = index.isValid() ? RowAt(index.row()) : nullptr;
  if (row == nullptr) return QVariant();
  if (role == Qt::TextAlignmentRole) {
    // Byte counts line up on the right, the other columns on the left.
    if (index.column() == kColDownloaded || index.column() == kColFileSize)
      return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
  }
  if (role == kPercentRole) {
    if (index.column() != kColProgress || row->Url.empty() || row->Percent < 0) return QVariant();
    // No value for idle slots or negative percents sends the delegate to plain drawing; the bar
    // never passes 100.
    return std::min(row->Percent, 100);
  }
  if (role != Qt::DisplayRole) return QVariant();
  const bool serving = !row->Url.empty();
  switch (index.column()) {
    case kColThread:
      // An idle slot shows only its thread name and its status.
      return serving ? ViewText(row->Url) : QStringLiteral("Thread %1").arg(row->Slot);
    case kColProgress:
      return serving ? ProgressCell(row->Percent) : QString();
    case kColDownloaded:
      return serving ? CountText(row->Received) : QString();
    case kColFileSize:
      return serving ? CountText(row->Size) : QString();
    case kColStatus:
      return ViewText(row->StatusText);
    default:
      return QVariant();
  }
}

QVariant TConnectionListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= kColumnCount) return QVariant();
  if (role == Qt::DisplayRole) return QString::fromLatin1(kCaptions[section]);
  if (role == Qt::TextAlignmentRole && (section == kColDownloaded || section == kColFileSize))
    return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
  return QVariant();
}

QRect TProgressDelegate::BarRect(const QRect& cell, int percent) {
  const QRect inner = cell.adjusted(kBarMargin, kBarMargin, -kBarMargin, -kBarMargin);
  if (inner.isEmpty()) return QRect();
  QRect bar = inner;
  // Integer division truncates: an inner width of 50 at 33% gives 1650 / 100 = 16 pixels.
  bar.setWidth(inner.width() * std::clamp(percent, 0, 100) / 100);
  return bar;
}

void TProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
  QStyleOptionViewItem cell = option;
  initStyleOption(&cell, index);
  const QVariant percent = index.data(TConnectionListModel::kPercentRole);
  if (!percent.isValid()) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  // Background and selection as every other cell of the row, without text.
  const QString text = cell.text;
  cell.text.clear();
  const QWidget* widget = option.widget;
  QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);

  const bool selected = (option.state & QStyle::State_Selected) != 0;
  const QPalette& palette = option.palette;
  const QColor textColor = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
  const QRect inner = option.rect.adjusted(kBarMargin, kBarMargin, -kBarMargin, -kBarMargin);
  const QRect bar = BarRect(option.rect, percent.toInt());
  // The bar keeps its colour whether the list has the focus or not; on a
  // selected row it takes the selection's text colour, so it stays seen.
  const QColor barColor = selected ? textColor : palette.color(QPalette::Active, QPalette::Highlight);
  const QColor onBar = selected ? palette.color(QPalette::Highlight)
                                : palette.color(QPalette::Active, QPalette::HighlightedText);
  painter->save();
  painter->setPen(palette.color(QPalette::Mid));
  painter->setBrush(Qt::NoBrush);
  // One pixel smaller, so the frame's pen stays inside inner.
  painter->drawRect(inner.adjusted(0, 0, -1, -1));
  painter->fillRect(bar, barColor);
  painter->setFont(cell.font);
  // Both passes below draw this same elided string at the same place, so the halves meet exactly.
  const QString shown = cell.fontMetrics.elidedText(text, Qt::ElideRight, inner.width());
  // The text once in the bar's colours where the bar is, once in the row's
  // elsewhere.
  painter->setClipRect(bar);
  painter->setPen(onBar);
  painter->drawText(inner, Qt::AlignCenter, shown);
  // At 0% the bar has no width and its right edge lies one pixel left of inner, so this clip
  // covers all of inner; at 100% it is empty.
  painter->setClipRect(QRect(bar.right() + 1, inner.top(), inner.right() - bar.right(), inner.height()));
  painter->setPen(textColor);
  painter->drawText(inner, Qt::AlignCenter, shown);
  painter->restore();
}

}  // namespace quarrion
