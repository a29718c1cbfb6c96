#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "engine/ItemIndex.h"

namespace quarrion {
namespace {

std::vector<TItemId> Found(const TItemHashIndex& index, std::size_t hash) {
  std::vector<TItemId> ids;
  index.ForEach(hash, [&](TItemId id) { ids.push_back(id); });
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The index against a plain multimap through inserts, erases and the growth
// they cause: hashes that share their slot bits, hashes that share all the
// bits the index keeps, one id under two hashes, the same hash many times.
TEST(ItemHashIndex, FindsWhatAMultimapWouldThroughGrowthAndErasure) {
  TItemHashIndex index;
  std::multimap<std::size_t, TItemId> model;
  const auto hashOf = [](TItemId id) -> std::size_t {
    switch (id % 4) {
      case 0:
        return id * 0x9E3779B97F4A7C15ull;  // spread
      case 1:
        return (id % 7) << 40;  // few values, low bits all zero
      // High and low halves equal: every such hash folds to the same kept bits.
      case 2:
        return (static_cast<std::size_t>(id) << 32) | id;
      default:
        return 42;  // one hash
    }
  };
  for (TItemId id = 1; id <= 20000; ++id) {
    index.Insert(hashOf(id), id);
    model.emplace(hashOf(id), id);
    if (id % 3 == 0) {
      const TItemId gone = id / 2 + 1;
      const bool erased = index.Erase(hashOf(gone), gone);
      const auto [first, last] = model.equal_range(hashOf(gone));
      const auto it = std::find_if(first, last, [gone](const auto& e) { return e.second == gone; });
      EXPECT_EQ(erased, it != last) << gone;
      if (it != last) model.erase(it);
    }
  }
  EXPECT_EQ(index.size(), model.size());
  EXPECT_FALSE(index.Erase(hashOf(7), 999999)) << "an id never entered";
  std::set<std::size_t> hashes;
  for (const auto& [hash, id] : model) hashes.insert(hash);
  for (const std::size_t hash : hashes) {
    std::vector<TItemId> expected;
    const auto [first, last] = model.equal_range(hash);
    for (auto it = first; it != last; ++it) expected.push_back(it->second);
    std::sort(expected.begin(), expected.end());
    // Entries under other hashes that share the kept bits may be offered too;
    // every entry of this hash must be.
    const std::vector<TItemId> found = Found(index, hash);
    EXPECT_TRUE(std::includes(found.begin(), found.end(), expected.begin(), expected.end())) << hash;
  }
  index.clear();
  EXPECT_EQ(index.size(), 0u);
  EXPECT_TRUE(Found(index, 42).empty());
  EXPECT_THROW(index.Insert(1, kNoItem), std::length_error);
}

// Many inserts and erases of a small live set leave no tombstones behind to
// fill the table: every look-up still ends, and the live set is found.
TEST(ItemHashIndex, ChurnDoesNotFillTheTable) {
  TItemHashIndex index;
  for (TItemId id = 1; id <= 100000; ++id) {
    index.Insert(id * 31, id);
    if (id > 8) {
      ASSERT_TRUE(index.Erase((id - 8) * 31, id - 8));
    }
  }
  EXPECT_EQ(index.size(), 8u);
  for (TItemId id = 99993; id <= 100000; ++id) EXPECT_EQ(Found(index, id * 31), std::vector<TItemId>{id});
  EXPECT_TRUE(Found(index, 5 * 31).empty());
}

}  // namespace
}  // namespace quarrion
