#include "engine/DownloadList.h"

namespace quarrion {

const char* ItemRowText(int32_t stateImage) {
  static const char* const kTexts[] = {"Filtered", "None",  "Saved",      "Parsed",
                                       "Canceled", "Error", "Downloading"};
  if (stateImage < kRowFiltered || stateImage > kRowDownloading) return "";
  return kTexts[stateImage - kRowFiltered];
}

TItemId TDownloadList::Add(std::unique_ptr<TDownload> item) {
  const TItemId id = nextId_++;
  item->ListIndex = static_cast<int32_t>(entries_.size());
  positions_[id] = entries_.size();
  entries_.push_back(TEntry{id, std::move(item), TItemRow{}});
  return id;
}

TItemId TDownloadList::IdOf(const TDownload& item) const {
  const auto index = static_cast<std::size_t>(item.ListIndex);
  if (item.ListIndex < 0 || index >= entries_.size() || entries_[index].Item.get() != &item) return kNoItem;
  return entries_[index].Id;
}

TDownload* TDownloadList::Find(TItemId id) {
  const auto found = positions_.find(id);
  return found == positions_.end() ? nullptr : entries_[found->second].Item.get();
}

const TDownload* TDownloadList::Find(TItemId id) const {
  const auto found = positions_.find(id);
  return found == positions_.end() ? nullptr : entries_[found->second].Item.get();
}

int32_t TDownloadList::IndexOf(TItemId id) const {
  const auto found = positions_.find(id);
  return found == positions_.end() ? -1 : static_cast<int32_t>(found->second);
}

TItemRow* TDownloadList::RowOf(TItemId id) {
  const auto found = positions_.find(id);
  return found == positions_.end() ? nullptr : &entries_[found->second].Row;
}

const TItemRow* TDownloadList::RowOf(TItemId id) const {
  const auto found = positions_.find(id);
  return found == positions_.end() ? nullptr : &entries_[found->second].Row;
}

void TDownloadList::Clear() {
  entries_.clear();
  positions_.clear();
}

std::vector<TItemId> TDownloadList::RemoveIf(const std::function<bool(const TDownload&)>& remove) {
  std::vector<TItemId> removed;
  std::vector<TEntry> kept;
  kept.reserve(entries_.size());
  for (TEntry& entry : entries_) {
    if (remove(*entry.Item)) {
      removed.push_back(entry.Id);
    } else {
      kept.push_back(std::move(entry));
    }
  }
  entries_ = std::move(kept);
  positions_.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    entries_[i].Item->ListIndex = static_cast<int32_t>(i);
    positions_[entries_[i].Id] = i;
  }
  return removed;
}

}  // namespace quarrion
