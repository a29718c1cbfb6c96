#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/StrHash.h"

namespace quarrion {
namespace {

// Lets a test see how many value slots the table holds.
class TProbeHash : public TIntegerHash {
 public:
  using TIntegerHash::ValueHigh;
};

TEST(StrHash, HashKeyFollowsTheShiftAndFoldRule) {
  const struct {
    std::string key;
    uint32_t hash;
  } cases[] = {
      {"a", 0x23456761u},
      {"jan", 0x4567737eu},
      {"\xFF\xED\xE2", 0x456810f2u},  // bytes above 127 count as unsigned
      {"abcdefghijklmnop", 0x10101070u},
  };
  for (const auto& c : cases) EXPECT_EQ(THash::HashKey(c.key), c.hash) << c.key;
}

TEST(StrHash, StoresAndReplacesValues) {
  TProbeHash h;
  EXPECT_FALSE(h.Exists("jan"));
  h.SetValue("jan", 1);
  h.SetValue("feb", 2);
  h.SetValue("jan", 11);
  EXPECT_TRUE(h.Exists("jan"));
  EXPECT_EQ(h.GetValue("jan"), 11);
  EXPECT_EQ(h.GetValue("feb"), 2);
  // The second set of "jan" reused its record: two keys, two value slots.
  EXPECT_EQ(h.ValueHigh(), 1);
}

TEST(StrHash, KeysDifferingOnlyInCaseAreDifferentKeys) {
  TIntegerHash h;
  h.SetValue("Jan", 1);
  EXPECT_FALSE(h.Exists("jan"));
  EXPECT_FALSE(h.Exists("JAN"));
  h.SetValue("jan", 2);
  EXPECT_EQ(h.GetValue("Jan"), 1);
  EXPECT_EQ(h.GetValue("jan"), 2);
}

TEST(StrHash, KeysSharingABucketAreAllFound) {
  // Collect keys that land in one bucket (the low 7 bits of the hash).
  const uint32_t bucket = THash::HashKey("k0") & 127u;
  std::vector<std::string> keys;
  for (int i = 0; keys.size() < 5 && i < 10000; ++i) {
    std::string k = "k" + std::to_string(i);
    if ((THash::HashKey(k) & 127u) == bucket) keys.push_back(k);
  }
  ASSERT_EQ(keys.size(), 5u);
  TIntegerHash h;
  for (size_t i = 0; i < keys.size(); ++i) h.SetValue(keys[i], static_cast<int32_t>(i * 10));
  for (size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(h.GetValue(keys[i]), static_cast<int32_t>(i * 10)) << keys[i];
  h.SetValue(keys[2], -7);
  EXPECT_EQ(h.GetValue(keys[2]), -7);
  EXPECT_EQ(h.GetValue(keys[3]), 30);
}

TEST(StrHash, EmptyKeyIsRefusedByEveryOperation) {
  TIntegerHash h;
  for (auto op :
       {+[](TIntegerHash& t) { (void)t.Exists(""); }, +[](TIntegerHash& t) { (void)t.GetValue(""); },
        +[](TIntegerHash& t) { t.SetValue("", 1); }}) {
    try {
      op(h);
      ADD_FAILURE() << "no exception";
    } catch (const EHashInvalidKeyError& e) {
      EXPECT_STREQ(e.what(), "Key cannot be an empty string");
    }
  }
}

TEST(StrHash, MissingKeyRaisesFindErrorNamingTheKey) {
  TIntegerHash h;
  h.SetValue("mar", 3);
  try {
    (void)h.GetValue("maz");
    ADD_FAILURE() << "no exception";
  } catch (const EHashFindError& e) {
    EXPECT_EQ(e.Message(), "Key \"maz\" not found");
  }
  // Both are hash errors, and those are the program's exceptions.
  EXPECT_THROW((void)h.GetValue("x"), EHashError);
  EXPECT_THROW((void)h.GetValue(""), Exception);
}

TEST(StrHash, ClearForgetsKeysAndValueSlots) {
  TProbeHash h;
  for (int i = 0; i < 300; ++i) h.SetValue("key" + std::to_string(i), i);
  EXPECT_EQ(h.ValueHigh(), 299);
  h.Clear();
  EXPECT_EQ(h.ValueHigh(), -1);
  EXPECT_FALSE(h.Exists("key0"));
  EXPECT_FALSE(h.Exists("key299"));
  h.SetValue("key5", 55);
  EXPECT_EQ(h.ValueHigh(), 0);
  EXPECT_EQ(h.GetValue("key5"), 55);
}

}  // namespace
}  // namespace quarrion
