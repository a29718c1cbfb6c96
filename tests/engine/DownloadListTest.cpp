/*
 * Checks that the download list names each item two ways: by a stable id from Add that is never
 * reused, and by a position that RemoveIf renumbers so each record's ListIndex matches its place.
 * Removal must leave the surviving records at the same address and forget the removed ids.
 * Per-item row state must follow the id rather than the position.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/DownloadList.h"

namespace quarrion {
namespace {

// Builds a record that differs from the others only by Url, the field the RemoveIf predicates
// match on.
std::unique_ptr<TDownload> Item(const std::string& url) {
  auto item = std::make_unique<TDownload>();
  item->Url = url;
  return item;
}

TEST(DownloadList, IdsStayWhilePositionsAreRenumbered) {
  TDownloadList list;
  const TItemId a = list.Add(Item("a"));
  const TItemId b = list.Add(Item("b"));
  const TItemId c = list.Add(Item("c"));
  EXPECT_EQ(list[2].ListIndex, 2);
  EXPECT_EQ(list.IdOf(list[1]), b);
  TDownload* cRecord = list.Find(c);

  // Removing b moves c from position 2 to 1, while its id and its record pointer must stay the
  // same.
  const std::vector<TItemId> removed = list.RemoveIf([](const TDownload& d) { return d.Url == "b"; });
  EXPECT_EQ(removed, std::vector<TItemId>{b});
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_EQ(list.Find(b), nullptr);
  EXPECT_EQ(list.Find(c), cRecord);  // records do not move
  EXPECT_EQ(cRecord->ListIndex, 1);
  EXPECT_EQ(list.IndexOf(c), 1);
  EXPECT_EQ(list.IndexOf(b), -1);
  EXPECT_EQ(list.IdAt(0), a);

  const TItemId d = list.Add(Item("d"));
  EXPECT_GT(d, c);  // never reused
  // A record the list does not hold has no id, even when its ListIndex names a valid position, so
  // IdOf cannot rely on ListIndex alone.
  TDownload stranger;
  stranger.ListIndex = 0;
  EXPECT_EQ(list.IdOf(stranger), kNoItem);
  list.Clear();
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(list.Find(a), nullptr);
}

TEST(DownloadList, FindsEveryIdAfterRemovalsAnywhere) {
  // Each string names the digit Urls to remove, so "" removes none and "01234567" removes all
  // eight; the ninth item, added after the removal, checks that lookups still work for a newer id.
  for (const std::string removedUrls : {"", "0", "4", "2", "02", "0134", "567", "01234567"}) {
    TDownloadList list;
    std::vector<TItemId> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(list.Add(Item(std::to_string(i))));
    list.RemoveIf([&](const TDownload& d) { return removedUrls.find(d.Url) != std::string::npos; });
    ids.push_back(list.Add(Item("8")));
    int32_t position = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // This digit test also covers id 8, the item added after the removal, because no string
      // contains "8".
      const bool removed = removedUrls.find(std::to_string(i)) != std::string::npos;
      EXPECT_EQ(list.IndexOf(ids[i]), removed ? -1 : position) << removedUrls << " id " << i;
      EXPECT_EQ(list.Find(ids[i]) == nullptr, removed) << removedUrls << " id " << i;
      if (!removed) ++position;
    }
    // The id after the newest was never handed out, and kNoItem is never handed out, so both must
    // miss.
    EXPECT_EQ(list.IndexOf(ids.back() + 1), -1);
    EXPECT_EQ(list.IndexOf(kNoItem), -1);
  }
}

TEST(DownloadList, RowsTravelWithTheirItems) {
  TDownloadList list;
  const TItemId a = list.Add(Item("a"));
  const TItemId b = list.Add(Item("b"));
  list.RowOf(b)->StateImage = kRowSaved;
  list.RemoveIf([](const TDownload& d) { return d.Url == "a"; });
  EXPECT_EQ(list.RowOf(a), nullptr);
  EXPECT_EQ(list.RowOf(b)->StateImage, kRowSaved);
  EXPECT_STREQ(ItemRowText(kRowFiltered), "Filtered");
  EXPECT_STREQ(ItemRowText(kRowDownloading), "Downloading");
  // Codes outside the known row states, here 0 and 8, give an empty text.
  EXPECT_STREQ(ItemRowText(0), "");
  EXPECT_STREQ(ItemRowText(8), "");
}

}  // namespace
}  // namespace quarrion
