#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/FreeSpaceGauge.h"

namespace quarrion {
namespace {

constexpr int64_t kMB = 1048576;

// The gauge asks a probe that answers what the test says and a clock the test
// moves; every question it asks is recorded.
struct FreeSpaceGaugeTest : ::testing::Test {
  int64_t free = 100 * kMB;
  std::vector<std::string> asked;
  TFreeSpaceGauge::TClock::time_point now{};
  TFreeSpaceGauge gauge{[this](const std::string& file) {
                          asked.push_back(file);
                          return free;
                        },
                        [this] { return now; }};
};

// Items in one folder in quick succession share one answer; another folder,
// the time limit, the bytes counted since and a new run each ask again.
TEST_F(FreeSpaceGaugeTest, AsksAgainOnlyWhenTheAnswerMayBeStale) {
  EXPECT_TRUE(gauge.Fits("/m/a/1.html", 0, 1000, 10 * kMB));
  EXPECT_TRUE(gauge.Fits("/m/a/2.html", 1000, 1000, 10 * kMB));
  now += TFreeSpaceGauge::kMaxAge / 2;
  EXPECT_TRUE(gauge.Fits("/m/a/3.html", 2000, 1000, 10 * kMB));
  EXPECT_EQ(asked.size(), 1u);

  const struct {
    const char* Name;
    std::function<void()> Move;
    std::string File;
    int64_t Counted;
  } cases[] = {
      {"another folder", [] {}, "/m/b/1.html", 3000},
      {"back to the first folder", [] {}, "/m/a/4.html", 3000},
      {"time up", [this] { now += TFreeSpaceGauge::kMaxAge; }, "/m/a/5.html", 3000},
      {"enough counted since", [] {}, "/m/a/6.html", 3000 + TFreeSpaceGauge::kMaxCounted},
      {"a new run", [this] { gauge.Forget(); }, "/m/a/7.html", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const size_t before = asked.size();
    c.Move();
    EXPECT_TRUE(gauge.Fits(c.File, c.Counted, 1000, 10 * kMB));
    ASSERT_EQ(asked.size(), before + 1);
    EXPECT_EQ(asked.back(), c.File);
  }
}

// The limit itself is unchanged: the run's counted bytes and the new item are
// taken off the free space, and what would cut into the reserve is refused,
// only ever on a fresh answer (space freed meanwhile is seen), and a refused
// item is not counted as written.
TEST_F(FreeSpaceGaugeTest, RefusesOnlyOnAFreshAnswer) {
  EXPECT_TRUE(gauge.Fits("/m/x", 50 * kMB, 40 * kMB, 10 * kMB));  // exactly the reserve left
  EXPECT_EQ(asked.size(), 1u);
  free = 200 * kMB;  // the disk was cleared meanwhile: the fresh answer lets it in
  EXPECT_TRUE(gauge.Fits("/m/y", 50 * kMB, 40 * kMB + 1, 10 * kMB));
  EXPECT_EQ(asked.size(), 2u);
  free = 60 * kMB;  // someone else filled the disk: the remembered answer would let it in...
  EXPECT_TRUE(gauge.Fits("/m/z", 50 * kMB, 1000, 10 * kMB));
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_FALSE(gauge.Fits("/m/z", 50 * kMB, 150 * kMB, 10 * kMB));  // ...a refusal asks
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_FALSE(gauge.Fits("/m/z", 50 * kMB, 1 * kMB, 10 * kMB));  // the fresh 60 MB is what counts now
  EXPECT_EQ(asked.size(), 4u);
  free = -1;  // nobody can tell: nothing is refused
  EXPECT_TRUE(gauge.Fits("/m/z", 50 * kMB, 1000 * kMB, 10 * kMB));
}

// The probe the controller uses climbs to the nearest folder that exists.
TEST(FreeSpaceForTest, AsksTheNearestExistingFolder) {
  EXPECT_GT(FreeSpaceFor("/tmp/no-such-folder-here/deeper/file.html"), 0);
  EXPECT_EQ(FreeSpaceFor("relative-name-without-folder"), -1);
}

}  // namespace
}  // namespace quarrion
