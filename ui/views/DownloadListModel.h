// The download list as an item model: one row per item of the open project,
// in list order, its texts and colours read from the crawl controller's
// records while a row is painted, so no row keeps a copy or a widget. Changes
// are collected and shown together a few times a second (or at Flush), so a
// crawl of tens of thousands of items does not repaint for each one.
#pragma once

#include <QAbstractTableModel>
#include <QTimer>
#include <vector>

#include "engine/ContentTree.h"
#include "foundation/JX_const.h"

namespace quarrion {

class TCrawlController;

class TDownloadListModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum TColumn {
    kColStatus,
    kColTitle,
    kColUrl,
    kColType,
    kColSize,
    kColModified,
    kColLevel,
    kColReferer,
    kColSaveAs,
    kColumnCount
  };
  // The row's state image index (1..7), and the item's id.
  static constexpr int kStateImageRole = Qt::UserRole + 1;
  static constexpr int kItemIdRole = Qt::UserRole + 2;
  // How often collected changes are shown.
  static constexpr int kFlushIntervalMs = 250;

  explicit TDownloadListModel(const TCrawlController& controller, QObject* parent = nullptr);

  // The controller's reports.
  void ItemAdded(TItemId item);
  void ItemUpdated(TItemId item);
  void ItemRemoved(TItemId item);
  // Shows every change collected so far.
  void Flush();

  TItemId ItemAt(int row) const;
  // The row shown for an item, -1 when it has none (yet).
  int RowOf(TItemId item) const;

  // Row colours by state image: backgrounds when `useBack`, texts when
  // `useText`; the list's own colours are those of index 0.
  void SetListColors(const TListColors& text, const TListColors& back, bool useText, bool useBack);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

 private:
  void Schedule();
  QVariant CellText(TItemId id, int column) const;

  const TCrawlController& controller_;
  std::vector<TItemId> rows_;     // shown, ids rising
  std::vector<TItemId> added_;    // to be appended, ids rising
  std::vector<TItemId> removed_;  // shown rows to take away
  std::vector<TItemId> updated_;
  bool allUpdated_ = false;
  TListColors textColors_{};
  TListColors backColors_{};
  bool useText_ = false;
  bool useBack_ = false;
  QTimer timer_;
};

// A colour stored as 0x00BBGGRR.
QColor ColorOfStored(int32_t value);

}  // namespace quarrion
