/*
 * Keeps a sorted list of shown item ids and reads each cell from the controller's download list
 * when the view asks for it. The controller's add, update and remove reports only queue ids and
 * start a single-shot timer. `Flush` applies the queues in a fixed order: removals first, then
 * additions, then one `dataChanged` range. That order lets an item added and removed between two
 * flushes cancel out before the view sees it, and every row lookup depends on `rows_` staying
 * sorted by id.
 */
#include "ui/views/DownloadListModel.h"

#include <QColor>
#include <algorithm>
#include <iterator>

#include "engine/CrawlController.h"
#include "ui/views/ViewImages.h"
#include "ui/views/ViewText.h"

namespace quarrion {

namespace {

// Captions in `TColumn` order, so a column's enum value indexes its caption.
constexpr const char* kCaptions[TDownloadListModel::kColumnCount] = {
    "Status", "Title", "URL", "Type", "Size", "Last Modified", "Level", "Referer", "Save As"};

// Past this many updated rows between two flushes, one repaint of all is cheaper.
constexpr std::size_t kUpdatedLimit = 4096;

// Binary search that needs `rows` sorted rising; returns the row index, or -1 when the id is not
// shown.
int RowIn(const std::vector<TItemId>& rows, TItemId id) {
  const auto it = std::lower_bound(rows.begin(), rows.end(), id);
  return it != rows.end() && *it == id ? static_cast<int>(it - rows.begin()) : -1;
}

// The text after the last '/', or the whole path when it has none: "site/img/a.png" gives "a.png".
std::string_view FileNamePart(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Low byte is red, next green, third blue; the top byte is ignored. 0x0000FF gives pure red.
QColor ColorOfStored(int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  return QColor(static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                static_cast<int>((v >> 16) & 0xFF));
}

TDownloadListModel::TDownloadListModel(const TCrawlController& controller, QObject* parent)
    : QAbstractTableModel(parent), controller_(controller) {
  // Single shot, and `Schedule` starts it only when idle, so the first change after a flush sets
  // the deadline and later changes do not push it back.
  timer_.setSingleShot(true);
  timer_.setInterval(kFlushIntervalMs);
  connect(&timer_, &QTimer::timeout, this, &TDownloadListModel::Flush);
}

void TDownloadListModel::Schedule() {
  if (!timer_.isActive()) timer_.start();
}

void TDownloadListModel::ItemAdded(TItemId item) {
  // `upper_bound` keeps `added_` sorted, which the `set_difference` and the tail split in `Flush`
  // rely on.
  if (!added_.empty() && item <= added_.back()) {
    // Ids only rise; an old id again means the list started over: keep the order anyway.
    added_.insert(std::upper_bound(added_.begin(), added_.end(), item), item);
  } else {
    added_.push_back(item);
  }
  Schedule();
}

void TDownloadListModel::ItemUpdated(TItemId item) {
  if (allUpdated_) return;
  // Past the limit the ids are dropped and the whole list is repainted at the flush; until then
  // further updates are ignored.
  if (updated_.size() >= kUpdatedLimit) {
    allUpdated_ = true;
    updated_.clear();
  } else {
    updated_.push_back(item);
  }
  Schedule();
}

void TDownloadListModel::ItemRemoved(TItemId item) {
  // Sorted out at the flush: a whole list may go one item at a time.
  removed_.push_back(item);
  Schedule();
}

void TDownloadListModel::Flush() {
  // A direct call cancels the pending timeout, so the same changes are not flushed twice.
  timer_.stop();
  if (!removed_.empty()) {
    // `set_difference` needs both ranges sorted, and duplicates must go so that the count compared
    // with `rows_.size()` below is exact.
    std::sort(removed_.begin(), removed_.end());
    removed_.erase(std::unique(removed_.begin(), removed_.end()), removed_.end());
    // Items that went before they were shown are never shown.
    std::vector<TItemId> kept;
    std::set_difference(added_.begin(), added_.end(), removed_.begin(), removed_.end(),
                        std::back_inserter(kept));
    added_.swap(kept);
    // Only ids that still have a row stay, so `removed_` now holds unique shown ids.
    std::erase_if(removed_, [this](TItemId id) { return RowIn(rows_, id) < 0; });
  }
  if (!removed_.empty()) {
    // Equal sizes mean every shown row goes, and one reset is cheaper than many removals.
    if (removed_.size() == rows_.size()) {
      beginResetModel();
      rows_.clear();
      endResetModel();
    } else {
      std::vector<int> gone;
      gone.reserve(removed_.size());
      // `removed_` is sorted and `rows_` rises by id, so `gone` comes out rising.
      for (const TItemId id : removed_) {
        const int row = RowIn(rows_, id);
        if (row >= 0) gone.push_back(row);
      }
      // From the last row back, one contiguous run at a time.
      std::size_t end = gone.size();
      // Runs are removed from the highest rows down, so rows still to be removed keep their
      // indices. With gone {2,3,4,7}, rows 7..7 go first, then 2..4.
      while (end > 0) {
        std::size_t begin = end - 1;
        while (begin > 0 && gone[begin - 1] + 1 == gone[begin]) --begin;
        const int first = gone[begin];
        const int last = gone[end - 1];
        beginRemoveRows(QModelIndex(), first, last);
        rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
        endRemoveRows();
        end = begin;
      }
    }
    removed_.clear();
  }
  if (!added_.empty()) {
    // Ids that are not above the last shown one cannot follow it; they are
    // put in place one by one (never the case while a crawl adds items).
    auto tail = std::upper_bound(added_.begin(), added_.end(), rows_.empty() ? kNoItem : rows_.back());
    for (auto it = added_.begin(); it != tail; ++it) {
      // Skips an id that is already shown.
      if (RowIn(rows_, *it) >= 0) continue;
      const int row = static_cast<int>(std::lower_bound(rows_.begin(), rows_.end(), *it) - rows_.begin());
      beginInsertRows(QModelIndex(), row, row);
      rows_.insert(rows_.begin() + row, *it);
      endInsertRows();
    }
    if (tail != added_.end()) {
      const int first = static_cast<int>(rows_.size());
      beginInsertRows(QModelIndex(), first, first + static_cast<int>(added_.end() - tail) - 1);
      rows_.insert(rows_.end(), tail, added_.end());
      endInsertRows();
    }
    added_.clear();
  }
  // With no rows there is nothing to repaint, but the update queue is still cleared.
  if (rows_.empty()) {
    updated_.clear();
    allUpdated_ = false;
    return;
  }
  int first = -1;
  int last = -1;
  if (allUpdated_) {
    first = 0;
    last = static_cast<int>(rows_.size()) - 1;
  } else {
    // A single range from the lowest to the highest changed row. Rows 3 and 40 repaint rows 3..40
    // across all columns.
    for (const TItemId id : updated_) {
      const int row = RowIn(rows_, id);
      if (row < 0) continue;
      first = first < 0 ? row : std::min(first, row);
      last = std::max(last, row);
    }
  }
  updated_.clear();
  allUpdated_ = false;
  if (first >= 0) emit dataChanged(index(first, 0), index(last, kColumnCount - 1));
}

TItemId TDownloadListModel::ItemAt(int row) const {
  // Out-of-range rows give `kNoItem`.
  return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[static_cast<std::size_t>(row)] : kNoItem;
}

int TDownloadListModel::RowOf(TItemId item) const {
  return RowIn(rows_, item);
}

void TDownloadListModel::SetListColors(const TListColors& text, const TListColors& back, bool useText,
                                       bool useBack) {
  textColors_ = text;
  backColors_ = back;
  useText_ = useText;
  useBack_ = useBack;
  // Colours depend on each row's state, so every row is repainted.
  if (!rows_.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, kColumnCount - 1));
}

int TDownloadListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TDownloadListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumnCount;
}

QVariant TDownloadListModel::CellText(TItemId id, int column) const {
  const TDownload* item = controller_.DownloadList.Find(id);
  // An id the controller no longer has shows empty text instead of failing.
  if (item == nullptr) return QString();
  switch (column) {
    case kColStatus: {
      const TItemRow* row = controller_.DownloadList.RowOf(id);
      return row != nullptr ? ViewText(row->Caption) : QString();
    }
    case kColTitle:
      // An untitled item shows the file name from its save path.
      return ViewText(item->Title.empty() ? FileNamePart(item->SaveAs) : std::string_view(item->Title));
    case kColUrl:
      return ViewText(item->Url);
    case kColType:
      // Items flagged as excluded type, other site or outside folder show no type.
      if ((item->Flags & (dfTypeExcluded | dfOtherSite | dfOutsideFolder)) != 0) return QString();
      return QString::fromStdString(TCrawlController::FileTypeName(item->FileType));
    case kColSize:
      return CountText(item->Size);
    case kColModified:
      return GmtDateText(item->LastModified);
    case kColLevel:
      return QString::number(item->Level);
    case kColReferer:
      return ViewText(item->Referer.str());
    case kColSaveAs:
      return ViewText(item->SaveAs);
    default:
      return QVariant();
  }
}

QVariant TDownloadListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return QVariant();
  const TItemId id = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      return CellText(id, index.column());
    case Qt::ToolTipRole:
      // The state column is narrow; a failure's reason does not fit in it.
      if (index.column() == kColStatus) return CellText(id, kColStatus);
      return QVariant();
    case Qt::TextAlignmentRole:
      if (index.column() == kColSize || index.column() == kColLevel)
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
      return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    case kItemIdRole:
      return QVariant::fromValue<qulonglong>(id);
    default:
      break;
  }
  // The roles below depend on the row's state image; a missing row counts as state 0.
  const TItemRow* row = controller_.DownloadList.RowOf(id);
  const int state = row != nullptr ? row->StateImage : 0;
  // A state outside the colour table gets no colour, though its state image and decoration are
  // still returned.
  const bool known = state >= 0 && state < static_cast<int>(textColors_.size());
  if (role == kStateImageRole) return state;
  if (role == Qt::DecorationRole && index.column() == kColStatus) return RowStateImage(state);
  if (role == Qt::BackgroundRole && useBack_ && known)
    return ColorOfStored(backColors_[static_cast<std::size_t>(state)]);
  if (role == Qt::ForegroundRole && useText_ && known)
    return ColorOfStored(textColors_[static_cast<std::size_t>(state)]);
  return QVariant();
}

QVariant TDownloadListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= kColumnCount) return QVariant();
  if (role == Qt::DisplayRole) return QString::fromLatin1(kCaptions[section]);
  // Same alignment as the cells in `data`, so the Size and Level headers line up with their
  // numbers.
  if (role == Qt::TextAlignmentRole && (section == kColSize || section == kColLevel))
    return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
  return QVariant();
}

}  // namespace quarrion
