// The connection list as an item model: one row per connection slot of the
// download manager, with the item it serves, its progress and its status.
// Slot reports come many times a second while a crawl runs; they are kept
// and shown together a few times a second (or at Flush).
#pragma once

#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <QTimer>
#include <vector>

#include "engine/ICrawlView.h"

namespace quarrion {

class TConnectionListModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum TColumn { kColThread, kColProgress, kColDownloaded, kColFileSize, kColStatus, kColumnCount };
  static constexpr int kFlushIntervalMs = 250;
  // The progress cell's percentage as a number (none while a slot is idle or
  // the size is not known); its display text is the percentage as written.
  static constexpr int kPercentRole = Qt::UserRole + 1;

  explicit TConnectionListModel(QObject* parent = nullptr);

  // The controller's reports: the slots were made anew, one slot changed.
  void SlotRowsChanged(int32_t slotCount);
  void SlotRowChanged(const TSlotRow& row);
  void Flush();

  const TSlotRow* RowAt(int row) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

 private:
  std::vector<TSlotRow> rows_;
  int dirtyFirst_ = -1;
  int dirtyLast_ = -1;
  QTimer timer_;
};

// The progress cell as the list draws it: the row's background, a bar as long
// as the percentage, and the percentage over the bar, readable on the filled
// part and on the empty part alike.
class TProgressDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // The bar's part of a cell of `cell` for `percent`.
  static QRect BarRect(const QRect& cell, int percent);
};

}  // namespace quarrion
