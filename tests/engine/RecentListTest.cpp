/*
 * Tests the recent-file list: its stored form, where each entry ends in a bar and a bar inside a
 * name is followed by a NUL; loading and saving it through the registry under the setting key; a
 * cap of ten entries with the newest first; and the menu captions built from entries.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/RecentList.h"
#include "foundation/JX_const.h"
#include "platform/Paths.h"
#include "platform/Registry.h"

namespace quarrion {
namespace {

namespace fs = std::filesystem;
using TList = std::vector<std::string>;

// Each test starts from an empty config folder, so nothing stored by an earlier test is read back.
class RecentListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    // The error_code overload keeps a missing folder from throwing.
    fs::remove_all(platform::ConfigDir(), ec);
  }
  // Writes the raw stored string, creating the key if needed.
  static void Store(std::string_view value) {
    platform::TRegistry registry;
    registry.OpenKey(kSettingKey, true);
    registry.WriteString(kRecentFileListValue, value);
    registry.CloseKey();
  }
  static std::string Stored() {
    platform::TRegistry registry;
    std::string value = "<none>";
    if (registry.OpenKey(kSettingKey, false)) registry.ReadString(kRecentFileListValue, value);
    return value;
  }
};

TEST(RecentListForm, EntriesNeedTheirBarAndEmptyPiecesAreSkipped) {
  struct TCase {
    std::string Stored;
    int Max;
    TList Entries;
  };
  // A piece without its closing bar, like "c" in "a|b|c", is dropped; Max cuts the list, so
  // "a|b|c|" with 2 gives two entries; "|\0" reads back as a bar inside a name.
  const TCase cases[] = {
      {"a|b|c", 10, {"a", "b"}},  {"a|b|", 10, {"a", "b"}},
      {"|a||b|", 10, {"a", "b"}}, {"", 10, {}},
      {"a|b|c|", 2, {"a", "b"}},  {std::string("x|\0y|z|", 7), 10, {"x|y", "z"}},
  };
  for (const TCase& c : cases) EXPECT_EQ(SplitRegistryList(c.Stored, c.Max), c.Entries) << c.Stored;
  // Only the first Max names are written, each followed by a bar.
  EXPECT_EQ(JoinRegistryList({"a", "b", "c"}, 2), "a|b|");
}

TEST(RecentListForm, BarsInsideNamesSurviveTheStoredForm) {
  const TList names = {"/p/a|b.ZJX", "|", "||", "/p/end|", "|/p/start", "/p/plain.ZJX"};
  EXPECT_EQ(SplitRegistryList(JoinRegistryList(names, 10), 10), names);
}

TEST_F(RecentListTest, StoredListLoadsAndSavesUnderTheSettingKey) {
  Store("/p/one.ZJX|/p/two.ZJX|");
  TRecentList recent;
  recent.Load();
  EXPECT_EQ(recent.Files(), (TList{"/p/one.ZJX", "/p/two.ZJX"}));
  ASSERT_TRUE(recent.Save("/p/open|ed.ZJX"));
  // The saved file goes first; its inner bar gains a NUL, making 38 bytes in all.
  EXPECT_EQ(Stored(), std::string("/p/open|\0ed.ZJX|/p/one.ZJX|/p/two.ZJX|", 38));
  TRecentList again;
  again.Load();
  EXPECT_EQ(again.Files().front(), "/p/open|ed.ZJX");
}

TEST_F(RecentListTest, AMissingOrUnreadableStoreGivesAnEmptyList) {
  TList list{"stale"};
  // With nothing stored the call returns 0 and empties the list it was given.
  EXPECT_EQ(LoadRegistryList(kRecentFileListValue, list, 10), 0);
  EXPECT_TRUE(list.empty());

  {
    platform::TRegistry registry;
    registry.OpenKey(kSettingKey, true);
    registry.WriteInteger(kRecentFileListValue, 5);  // another type
    registry.CloseKey();
  }
  EXPECT_EQ(LoadRegistryList(kRecentFileListValue, list, 10), 0);

  fs::create_directories(platform::ConfigDir());
  // A file that is not a valid store is written where the registry reads from.
  std::ofstream(platform::ConfigDir() + "/" + platform::RegistryFileName(platform::TRegRoot::CurrentUser))
      << "not a store\n";
  EXPECT_EQ(LoadRegistryList(kRecentFileListValue, list, 10), 0);
}

TEST(RecentListOrder, TheEleventhFileDropsTheOldest) {
  TRecentList recent;
  // Eleven adds with a cap of ten drop "/p/1.ZJX", the first added.
  for (int i = 1; i <= 11; ++i) recent.Add("/p/" + std::to_string(i) + ".ZJX");
  ASSERT_EQ(recent.Count(), 10u);
  EXPECT_EQ(recent.Files().front(), "/p/11.ZJX");
  EXPECT_EQ(recent.Files().back(), "/p/2.ZJX");
}

TEST(RecentListOrder, OpeningAListedFileRemovesItAndPutsThePreviousFirst) {
  TRecentList recent;
  recent.Add("/p/c.ZJX");
  recent.Add("/p/b.ZJX");
  recent.Add("/p/a.ZJX");
  // "/p/open.ZJX" was open; the user reopens "/p/b.ZJX".
  recent.Add("/p/open.ZJX", "/p/b.ZJX");
  EXPECT_EQ(recent.Files(), (TList{"/p/open.ZJX", "/p/a.ZJX", "/p/c.ZJX"}));
  // Reopening the file that is open already changes nothing but removes it.
  recent.Add("/p/a.ZJX", "/p/a.ZJX");
  EXPECT_EQ(recent.Files(), (TList{"/p/open.ZJX", "/p/c.ZJX"}));
  // An empty name and one holding a NUL are not added, so the count stays 2.
  recent.Add("");
  recent.Add(std::string("/p/x\0y", 6));
  EXPECT_EQ(recent.Count(), 2u);
}

TEST(RecentListOrder, CaptionsNameTheirFile) {
  TRecentList recent;
  recent.Add("/p/third.ZJX");
  recent.Add("/p/my project.ZJX");
  recent.Add("/p/first.ZJX");
  // The index is zero-based; the caption shows it one-based, after "&" unless false is passed.
  EXPECT_EQ(recent.Caption(2), "&3 /p/third.ZJX");
  EXPECT_EQ(recent.Caption(1, false), "2 /p/my project.ZJX");
  EXPECT_EQ(TRecentList::FileOfCaption(recent.Caption(2)), "/p/third.ZJX");
  EXPECT_EQ(TRecentList::FileOfCaption(recent.Caption(1)), "/p/my project.ZJX");
  // Spaces between the number and the path are skipped.
  EXPECT_EQ(TRecentList::FileOfCaption("&4   /x.ZJX"), "/x.ZJX");
}

}  // namespace
}  // namespace quarrion
