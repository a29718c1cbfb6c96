// Item ids by the hash of a key, for indexes that hold one entry per item of
// a project that may have hundreds of thousands: one open table of 8-byte
// slots instead of a node per entry. Only part of each hash is kept, so a
// look-up offers every item whose key may match; the caller compares the
// item's own key, as it must for any hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "engine/ContentTree.h"

namespace quarrion {

class TItemHashIndex {
 public:
  std::size_t size() const { return used_; }

  void Insert(std::size_t hash, TItemId id) {
    if (id == kEmpty || id >= kTombstone) throw std::length_error("item id out of the index's range");
    if ((used_ + tombstones_ + 1) * 4 > slots_.size() * 3) Grow();
    Place(Tag(hash), static_cast<uint32_t>(id));
    ++used_;
  }

  // Removes one entry of `id` under `hash`; false when there is none.
  bool Erase(std::size_t hash, TItemId id) {
    if (slots_.empty()) return false;
    const uint32_t tag = Tag(hash);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = tag & mask; slots_[at].Id != kEmpty; at = (at + 1) & mask) {
      TSlot& slot = slots_[at];
      if (slot.Id != kTombstone && slot.Tag == tag && slot.Id == id) {
        slot.Id = kTombstone;
        --used_;
        ++tombstones_;
        return true;
      }
    }
    return false;
  }

  // Calls visit(id) for every entry whose hash may be `hash`.
  template <class TVisit>
  void ForEach(std::size_t hash, TVisit&& visit) const {
    if (slots_.empty()) return;
    const uint32_t tag = Tag(hash);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = tag & mask; slots_[at].Id != kEmpty; at = (at + 1) & mask) {
      const TSlot& slot = slots_[at];
      if (slot.Id != kTombstone && slot.Tag == tag) visit(static_cast<TItemId>(slot.Id));
    }
  }

  void clear() {
    std::vector<TSlot>().swap(slots_);
    used_ = 0;
    tombstones_ = 0;
  }

 private:
  static constexpr uint32_t kEmpty = 0;  // item ids start at 1
  static constexpr uint32_t kTombstone = UINT32_MAX;
  struct TSlot {
    uint32_t Tag = 0;
    uint32_t Id = kEmpty;
  };
  // 32 bits of the hash pick the slot and tell entries apart: a table never
  // has more slots than that, so a grown table places each entry from its tag.
  static uint32_t Tag(std::size_t hash) {
    const auto h = static_cast<uint64_t>(hash);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }
  void Place(uint32_t tag, uint32_t id) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = tag & mask;; at = (at + 1) & mask) {
      TSlot& slot = slots_[at];
      if (slot.Id == kEmpty || slot.Id == kTombstone) {
        if (slot.Id == kTombstone) --tombstones_;
        slot.Tag = tag;
        slot.Id = id;
        return;
      }
    }
  }
  void Grow() {
    std::vector<TSlot> old;
    old.swap(slots_);
    // Half full at most once grown; the tombstones erasing left go.
    std::size_t capacity = 16;
    while (capacity < (used_ + 1) * 2) capacity *= 2;
    slots_.assign(capacity, TSlot{});
    tombstones_ = 0;
    for (const TSlot& slot : old) {
      if (slot.Id != kEmpty && slot.Id != kTombstone) Place(slot.Tag, slot.Id);
    }
  }

  std::vector<TSlot> slots_;
  std::size_t used_ = 0;
  std::size_t tombstones_ = 0;
};

}  // namespace quarrion
