// The connection list as an item model: one row per connection slot of the
// download manager, with the item it serves, its progress and its status.
// Slot reports come many times a second while a crawl runs; they are kept
// and shown together a few times a second (or at Flush).
#pragma once

#include <QAbstractTableModel>
#include <QTimer>
#include <vector>

#include "engine/ICrawlView.h"

namespace quarrion {

class TConnectionListModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum TColumn { kColThread, kColProgress, kColDownloaded, kColFileSize, kColStatus, kColumnCount };
  static constexpr int kFlushIntervalMs = 250;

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

}  // namespace quarrion
