/*
 * Keeps the download records in a deque of entries, each holding the id, the owned record and its
 * row look, appended in id order so that ids rise with the position. Every lookup by id goes
 * through PositionOf, and each public lookup turns its -1 into null or -1. RemoveIf rebuilds the
 * deque and rewrites ListIndex so that it equals the position again. Clear leaves nextId_ as it
 * is, so ids stay unique across a cleared list.
 */
#include "engine/DownloadList.h"

#include <algorithm>

namespace quarrion {

// The table is indexed by the state image minus kRowFiltered (1): 1 gives "Filtered", 7 gives
// "Downloading".
const char* ItemRowText(int32_t stateImage) {
  static const char* const kTexts[] = {"Filtered", "None",  "Saved",      "Parsed",
                                       "Canceled", "Error", "Downloading"};
  if (stateImage < kRowFiltered || stateImage > kRowDownloading) return "";
  return kTexts[stateImage - kRowFiltered];
}

TItemId TDownloadList::Add(std::unique_ptr<TDownload> item) {
  const TItemId id = nextId_++;
  // The size before the push is the position the new entry takes.
  item->ListIndex = static_cast<int32_t>(entries_.size());
  entries_.push_back(TEntry{id, std::move(item), TItemRow{}});
  return id;
}

std::ptrdiff_t TDownloadList::PositionOf(TItemId id) const {
  // Ids rise by one per item, so until items are removed an id's place is
  // its distance from the first id; after a removal it is at or before that.
  if (!entries_.empty() && id >= entries_.front().Id) {
    // For example, with the first id 5 and the wanted id 8 the guess is 3. After id 6 is removed,
    // id 8 sits at 2 and the check fails, so the search below finds it.
    const std::size_t guess = static_cast<std::size_t>(id - entries_.front().Id);
    if (guess < entries_.size() && entries_[guess].Id == id) return static_cast<std::ptrdiff_t>(guess);
  }
  // The binary search is valid only because ids rise strictly along the deque.
  const auto found = std::lower_bound(entries_.begin(), entries_.end(), id,
                                      [](const TEntry& entry, TItemId wanted) { return entry.Id < wanted; });
  return found != entries_.end() && found->Id == id ? found - entries_.begin() : -1;
}

TItemId TDownloadList::IdOf(const TDownload& item) const {
  const auto index = static_cast<std::size_t>(item.ListIndex);
  // Pointer identity is checked, so a record of another list with a matching ListIndex gives
  // kNoItem.
  if (item.ListIndex < 0 || index >= entries_.size() || entries_[index].Item.get() != &item) return kNoItem;
  return entries_[index].Id;
}

TDownload* TDownloadList::Find(TItemId id) {
  const std::ptrdiff_t at = PositionOf(id);
  return at < 0 ? nullptr : entries_[static_cast<std::size_t>(at)].Item.get();
}

const TDownload* TDownloadList::Find(TItemId id) const {
  const std::ptrdiff_t at = PositionOf(id);
  return at < 0 ? nullptr : entries_[static_cast<std::size_t>(at)].Item.get();
}

int32_t TDownloadList::IndexOf(TItemId id) const {
  return static_cast<int32_t>(PositionOf(id));
}

TItemRow* TDownloadList::RowOf(TItemId id) {
  const std::ptrdiff_t at = PositionOf(id);
  return at < 0 ? nullptr : &entries_[static_cast<std::size_t>(at)].Row;
}

const TItemRow* TDownloadList::RowOf(TItemId id) const {
  const std::ptrdiff_t at = PositionOf(id);
  return at < 0 ? nullptr : &entries_[static_cast<std::size_t>(at)].Row;
}

void TDownloadList::Clear() {
  entries_.clear();
}

std::vector<TItemId> TDownloadList::RemoveIf(const std::function<bool(const TDownload&)>& remove) {
  std::vector<TItemId> removed;
  // Kept entries are moved into a new deque, and the moved-from husks in the old one are dropped
  // by the assignment below.
  std::deque<TEntry> kept;
  for (TEntry& entry : entries_) {
    if (remove(*entry.Item)) {
      removed.push_back(entry.Id);
    } else {
      kept.push_back(std::move(entry));
    }
  }
  entries_ = std::move(kept);
  for (std::size_t i = 0; i < entries_.size(); ++i) entries_[i].Item->ListIndex = static_cast<int32_t>(i);
  return removed;
}

}  // namespace quarrion
