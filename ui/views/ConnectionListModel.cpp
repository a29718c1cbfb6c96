#include "ui/views/ConnectionListModel.h"

#include <algorithm>

#include "engine/CrawlController.h"
#include "ui/views/ViewText.h"

namespace quarrion {

namespace {

constexpr const char* kCaptions[TConnectionListModel::kColumnCount] = {"Thread", "Progress", "Downloaded",
                                                                       "File Size", "Status"};

// The progress text draws its bar with one byte per tenth; here it is a block.
QString ProgressCell(int32_t percent) {
  QString text = QString::fromLatin1(TCrawlController::ProgressText(percent));
  text.replace(QChar(0x81), QChar(0x2588));
  return text;
}

}  // namespace

TConnectionListModel::TConnectionListModel(QObject* parent) : QAbstractTableModel(parent) {
  timer_.setSingleShot(true);
  timer_.setInterval(kFlushIntervalMs);
  connect(&timer_, &QTimer::timeout, this, &TConnectionListModel::Flush);
}

void TConnectionListModel::SlotRowsChanged(int32_t slotCount) {
  beginResetModel();
  rows_.assign(static_cast<std::size_t>(std::max(slotCount, 0)), TSlotRow());
  for (std::size_t i = 0; i < rows_.size(); ++i) rows_[i].Slot = static_cast<int32_t>(i);
  dirtyFirst_ = dirtyLast_ = -1;
  endResetModel();
}

void TConnectionListModel::SlotRowChanged(const TSlotRow& row) {
  if (row.Slot < 0 || row.Slot >= static_cast<int32_t>(rows_.size())) return;
  rows_[static_cast<std::size_t>(row.Slot)] = row;
  dirtyFirst_ = dirtyFirst_ < 0 ? row.Slot : std::min(dirtyFirst_, row.Slot);
  dirtyLast_ = std::max(dirtyLast_, row.Slot);
  if (!timer_.isActive()) timer_.start();
}

void TConnectionListModel::Flush() {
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
    if (index.column() == kColDownloaded || index.column() == kColFileSize)
      return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
  }
  if (role != Qt::DisplayRole) return QVariant();
  const bool serving = !row->Url.empty();
  switch (index.column()) {
    case kColThread:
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

}  // namespace quarrion
