// The open project's download items: owns every TDownload record, gives each
// a stable id that is never reused, and keeps ListIndex equal to the record's
// position. The position is what the views and the project file count by; the
// id is what crosses messages and survives removals. Ids rise with the
// position (records are appended, removals keep the order), so an id is found
// by a binary search and costs no index of its own.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/ContentTree.h"
#include "foundation/JX_types.h"

namespace quarrion {

// Row state images of the download list and the caption each shows.
inline constexpr int32_t kRowFiltered = 1;
inline constexpr int32_t kRowNone = 2;
inline constexpr int32_t kRowSaved = 3;
inline constexpr int32_t kRowParsed = 4;
inline constexpr int32_t kRowCanceled = 5;
inline constexpr int32_t kRowError = 6;
inline constexpr int32_t kRowDownloading = 7;
// "Filtered" ... "Downloading" for 1..7; "" for any other value.
const char* ItemRowText(int32_t stateImage);

// How an item's row in the download list looks. The controller keeps it with
// the item, the window draws it.
struct TItemRow {
  int32_t StateImage = kRowNone;
  int32_t Image = 0;  // list image: abs(FileType) + 14
  std::string Caption;
};

class TDownloadList {
 public:
  // Appends the record, sets its ListIndex and returns its new id.
  TItemId Add(std::unique_ptr<TDownload> item);

  std::size_t Count() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }
  TDownload& operator[](std::size_t index) { return *entries_[index].Item; }
  const TDownload& operator[](std::size_t index) const { return *entries_[index].Item; }

  TItemId IdAt(std::size_t index) const { return entries_[index].Id; }
  // The id of a record of this list, kNoItem for any other record.
  TItemId IdOf(const TDownload& item) const;
  TDownload* Find(TItemId id);
  const TDownload* Find(TItemId id) const;
  // Position of an item, -1 when it is not in the list.
  int32_t IndexOf(TItemId id) const;
  // The row of an item, null when it is not in the list.
  TItemRow* RowOf(TItemId id);
  const TItemRow* RowOf(TItemId id) const;

  void Clear();
  // Removes the records `remove` picks, keeps the order of the others and
  // renumbers their ListIndex. Returns the ids removed.
  std::vector<TItemId> RemoveIf(const std::function<bool(const TDownload&)>& remove);

 private:
  struct TEntry {
    TItemId Id = kNoItem;
    std::unique_ptr<TDownload> Item;
    TItemRow Row;
  };
  // Position of an id, -1 when it is not in the list.
  std::ptrdiff_t PositionOf(TItemId id) const;

  // A deque: a long list grows without moving (or twice holding) what it has.
  std::deque<TEntry> entries_;
  TItemId nextId_ = 1;
};

}  // namespace quarrion
