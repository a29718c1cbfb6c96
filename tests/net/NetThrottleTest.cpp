#include <gtest/gtest.h>

#include <vector>

#include "net/NetThrottle.h"
#include "platform/TickClock.h"

namespace quarrion {
namespace {

// Time stands still unless a test or a throttle wait moves it; every wait is
// recorded and advances the clock by its length instead of sleeping.
class NetThrottleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetTickClock(&clock_);
    SetThrottleWait([this](int32_t ms, bool useSleep) {
      waits_.push_back(ms);
      sleeps_.push_back(useSleep);
      clock_.Advance(static_cast<uint32_t>(ms));
    });
  }
  void TearDown() override {
    SetThrottleWait(nullptr);
    platform::SetTickClock(nullptr);
  }

  platform::TManualTickClock clock_{100000};
  std::vector<int32_t> waits_;
  std::vector<bool> sleeps_;
};

TEST_F(NetThrottleTest, InitResetsTheMeasurement) {
  TSMThrottle t;
  t.Throttle(1000, 50000, false);
  clock_.Advance(10);
  t.Throttle(2000, 50000, false);
  t.Init();
  EXPECT_EQ(t.SampleCounter, 0);
  EXPECT_EQ(t.SampleStep, 1);
  EXPECT_EQ(t.SampleBytes, 0);
  EXPECT_EQ(t.StepLimit, 0);
  EXPECT_EQ(t.LastDelay, 0);
  EXPECT_EQ(t.PreviousBytes, 0);
  EXPECT_EQ(t.LastSampleBytes, 5);
  EXPECT_EQ(t.LastSampleTicks, 1u);
  EXPECT_EQ(t.Carry, 0.0);
}

TEST_F(NetThrottleTest, FirstCallOnlyStartsASample) {
  TSMThrottle t;
  EXPECT_EQ(t.Throttle(1000, 10000, false), -1);
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(t.SampleBytes, 1000);
  EXPECT_EQ(t.SampleTick, 100000u);
}

TEST_F(NetThrottleTest, DelayScalesWithTheMeasuredRate) {
  TSMThrottle t;
  t.Throttle(1000, 10000, false);
  clock_.Advance(10);
  // New limit: 1000 bytes at 10 bytes per ms take 100 ms.
  EXPECT_EQ(t.Throttle(2000, 10000, false), 100);
  EXPECT_EQ(t.SampleStep, 1);
  // The last sample (1000 bytes over the 100 ms wait) ran at the limit: same delay.
  EXPECT_EQ(t.Throttle(3000, 10000, false), 100);
  // Twice the bytes in the same time: twice the delay.
  clock_.Advance(0);
  EXPECT_EQ(t.Throttle(5000, 10000, false), 200);
  EXPECT_EQ(waits_, (std::vector<int32_t>{100, 100, 200}));
  EXPECT_EQ(sleeps_, (std::vector<bool>{false, false, false}));
  // Half the rate (1000 bytes over the 200 ms wait): half the delay, with a plain sleep.
  EXPECT_EQ(t.Throttle(6000, 10000, true), 100);
  EXPECT_TRUE(sleeps_.back());
}

TEST_F(NetThrottleTest, FractionsOfAMillisecondCarryOver) {
  TSMThrottle t;
  t.Throttle(1000, 1000, false);
  clock_.Advance(128);
  ASSERT_EQ(t.Throttle(1011, 1000, false), 11);
  // Each later sample: 64 bytes over 128 ms, half the allowed 1 byte per ms.
  clock_.Advance(117);
  EXPECT_EQ(t.Throttle(1075, 1000, false), 5);  // 11 / 2 = 5.5
  EXPECT_DOUBLE_EQ(t.Carry, 0.5);
  clock_.Advance(123);
  EXPECT_EQ(t.Throttle(1139, 1000, false), 3);  // 5 / 2 + 0.5
  EXPECT_DOUBLE_EQ(t.Carry, 0.0);
}

TEST_F(NetThrottleTest, SmallBlocksAreGroupedIntoLongerSamples) {
  const struct {
    int64_t block;
    int32_t step;
  } cases[] = {
      // The first delay, block × 1000 / limit, picks the group size.
      {100, 50},   // 0 ms
      {150, 50},   // 1 ms
      {449, 50},   // 2.99 ms
      {450, 30},   // 3 ms
      {750, 30},   // 5 ms
      {900, 10},   // 6 ms
      {1500, 10},  // 10 ms
      {1650, 1},   // 11 ms
  };
  const int64_t limit = 150000;
  for (const auto& c : cases) {
    TSMThrottle t;
    waits_.clear();
    t.Throttle(c.block, limit, false);
    clock_.Advance(1);
    const int32_t delay = t.Throttle(2 * c.block, limit, false);
    EXPECT_EQ(t.SampleStep, c.step) << c.block;
    // A grouped sample waits for the whole group at once.
    EXPECT_EQ(delay, static_cast<int32_t>(c.block * 1000 * c.step / limit)) << c.block;
    if (c.step > 1) {
      EXPECT_EQ(t.SampleBytes, c.block) << "the next sample starts at the previous call";
      EXPECT_EQ(t.SampleCounter, 0);
    }
  }
}

TEST_F(NetThrottleTest, GroupedSampleWaitsOnlyAtItsEnd) {
  TSMThrottle t;
  t.Throttle(100, 100000, false);
  clock_.Advance(1);
  ASSERT_EQ(t.Throttle(200, 100000, false), 50);
  ASSERT_EQ(t.SampleStep, 50);
  waits_.clear();
  int64_t total = 200;
  for (int i = 0; i < 49; ++i) {
    total += 100;
    EXPECT_EQ(t.Throttle(total, 100000, false), -1) << i;
  }
  EXPECT_TRUE(waits_.empty());
  total += 100;
  EXPECT_GE(t.Throttle(total, 100000, false), 0);
  EXPECT_EQ(waits_.size(), 1u);
}

TEST_F(NetThrottleTest, OverLongFirstDelayIsCutToFiveSeconds) {
  TSMThrottle t;
  t.Throttle(100000, 1000, false);
  clock_.Advance(10);
  EXPECT_EQ(t.Throttle(200000, 1000, false), 5000);  // 100 s asked for
  EXPECT_EQ(waits_, (std::vector<int32_t>{5000}));
}

TEST_F(NetThrottleTest, LaterDelaysAreCutTooAndNeverOverflow) {
  TSMThrottle t;
  t.Throttle(10000, 1000, false);
  clock_.Advance(1);
  ASSERT_EQ(t.Throttle(19000, 1000, false), 9000);
  // 2 GB in the next millisecond would ask for years.
  clock_.Set(clock_.GetTickCount() - 9000 + 1);
  EXPECT_EQ(t.Throttle(int64_t{3} << 31, 1000, false), 5000);
}

TEST_F(NetThrottleTest, ZeroRateIsTakenAsATinyOne) {
  TSMThrottle t;
  t.Throttle(1000, 10000, false);
  clock_.Advance(10);
  ASSERT_EQ(t.Throttle(2000, 10000, false), 100);
  // Nothing arrived during the last sample: no division by zero, no wait to speak of.
  EXPECT_EQ(t.Throttle(2000, 10000, false), 0);
  EXPECT_EQ(t.LastDelay, 0);
  // A zero previous delay is taken as 1 ms, so the throttle can climb again.
  clock_.Advance(1);
  EXPECT_EQ(t.Throttle(4000, 10000, false), 200);
}

TEST_F(NetThrottleTest, MeasuringOnlyNeverWaits) {
  TSMThrottle t;
  int64_t total = 0;
  for (int i = 0; i < 20; ++i) {
    total += 5000;
    clock_.Advance(1);
    EXPECT_EQ(t.Throttle(total, -1, false), -1);
  }
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(t.LastSampleBytes, 5000);  // still sampling
  EXPECT_EQ(t.LastSampleTicks, 1u);
}

TEST_F(NetThrottleTest, ZeroOrNegativeLimitComputesNoWait) {
  for (const int64_t limit : {int64_t{0}, int64_t{-2}, int64_t{-100000}}) {
    TSMThrottle t;
    int64_t total = 0;
    for (int i = 0; i < 5; ++i) {
      total += 5000;
      clock_.Advance(1);
      EXPECT_EQ(t.Throttle(total, limit, false), -1) << limit;
    }
    EXPECT_TRUE(waits_.empty()) << limit;
    EXPECT_EQ(t.StepLimit, 0) << limit;
  }
}

TEST_F(NetThrottleTest, CounterThatGoesBackDoesNotStopThrottling) {
  TSMThrottle t;
  t.Throttle(1000, 10000, false);
  clock_.Advance(10);
  ASSERT_EQ(t.Throttle(2000, 10000, false), 100);
  // The caller restarted its total: the sample is negative and says nothing.
  EXPECT_GE(t.Throttle(500, 10000, false), 0);
  clock_.Advance(10);
  EXPECT_GT(t.Throttle(100500, 10000, false), 0);
}

TEST_F(NetThrottleTest, KeepsAStreamNearTheLimit) {
  // 8 KiB blocks from a network that could deliver one per millisecond, limited to 64 KiB/s.
  TSMThrottle t;
  const int64_t limit = 65536;
  int64_t total = 0;
  const uint32_t start = clock_.GetTickCount();
  for (int i = 0; i < 400; ++i) {
    clock_.Advance(1);
    total += 8192;
    t.Throttle(total, limit, false);
  }
  const double seconds = platform::TicksSince(start, clock_.GetTickCount()) / 1000.0;
  const double rate = static_cast<double>(total) / seconds;
  EXPECT_LT(rate, limit * 1.05);
  EXPECT_GT(rate, limit * 0.9);
}

TEST_F(NetThrottleTest, TickCountWrapIsHarmless) {
  clock_.Set(0xFFFFFFFFu - 5);
  TSMThrottle t;
  t.Throttle(1000, 10000, false);
  clock_.Advance(10);  // wraps
  EXPECT_EQ(t.Throttle(2000, 10000, false), 100);
  EXPECT_EQ(t.LastSampleTicks, 10u);
}

}  // namespace
}  // namespace quarrion
