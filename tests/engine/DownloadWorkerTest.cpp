// The worker base as the manager sees it: the byte progress of a fast transfer
// arrives coalesced, on the tick clock, without losing the last total or a
// byte of the summed block lengths, and before the events that follow it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <vector>

#include "engine/DownloadWorker.h"
#include "platform/TickClock.h"
#include "support/WorkerHarness.h"

namespace quarrion {
namespace {

// Writes `blocks` blocks of `blockBytes`, the tick clock moving `stepMs` after
// each, then ends as a transfer does: a status, then the result.
class TBlockWorker final : public TDownloadWorker {
 public:
  TBlockWorker(platform::TManualTickClock& clock, int blocks, int32_t blockBytes, uint32_t stepMs)
      : TDownloadWorker(TSchemeKind::Http, TUrlInfo{}),
        clock_(clock),
        blocks_(blocks),
        blockBytes_(blockBytes),
        stepMs_(stepMs) {}

 protected:
  void Execute() override {
    for (int i = 1; i <= blocks_; ++i) {
      PostDataLength(blockBytes_);
      PostProgress(int64_t{i} * blockBytes_);
      clock_.Advance(stepMs_);
    }
    PostStatus(dsEndDownloading);
    PostResult(kResultComplete);
  }
  void DoStop() override {}

 private:
  platform::TManualTickClock& clock_;
  int blocks_;
  int32_t blockBytes_;
  uint32_t stepMs_;
};

TEST(DownloadWorker, ProgressIsCoalescedOnTheTickClockAndItsLastTotalAlwaysArrives) {
  struct TCase {
    uint32_t StepMs;
    int Blocks;
    std::vector<int64_t> Totals;  // the running totals the manager sees
  };
  const TCase cases[] = {
      // Every 120 ms of blocks: the first at once, then one per interval, the last before the end.
      {30, 10, {100, 500, 900, 1000}},
      // A clock that never moves: the first and the last, nothing between.
      {0, 50, {100, 5000}},
      // Blocks an interval apart: every one.
      {TDownloadWorker::kProgressIntervalMs, 3, {100, 200, 300}},
      // One block: its figure once.
      {0, 1, {100}},
  };
  platform::TManualTickClock clock(5000);
  platform::SetTickClock(&clock);
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "step " << c.StepMs << " blocks " << c.Blocks);
    testsupport::TWorkerRun run;
    ASSERT_TRUE(run.Run(new TBlockWorker(clock, c.Blocks, 100, c.StepMs)));
    std::vector<int64_t> totals;
    std::vector<int32_t> lengths;
    std::vector<TWorkerEventKind> kinds;
    for (const TWorkerEvent& e : run.Sink.Events) {
      kinds.push_back(e.Kind);
      if (e.Kind == TWorkerEventKind::Progress) totals.push_back(e.Report.Received);
      if (e.Kind == TWorkerEventKind::DataLength) lengths.push_back(e.Report.DataLength);
    }
    EXPECT_EQ(totals, c.Totals);
    // No byte of the blocks held back is lost from the byte count.
    EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), int64_t{0}), int64_t{c.Blocks} * 100);
    EXPECT_EQ(lengths.size(), c.Totals.size());
    // The held figure goes out before the events that follow it, and the result carries it.
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(kinds[kinds.size() - 3], TWorkerEventKind::Progress);
    EXPECT_EQ(kinds[kinds.size() - 2], TWorkerEventKind::Status);
    EXPECT_EQ(kinds.back(), TWorkerEventKind::Result);
    EXPECT_EQ(run.Sink.Events.back().Report.Received, int64_t{c.Blocks} * 100);
  }
  platform::SetTickClock(nullptr);
}

// Sends a block it reports at once and one it holds back, then stalls, pumping
// its own queue, until the test lets it end (or a few seconds pass).
class TStallWorker final : public TDownloadWorker {
 public:
  TStallWorker(std::atomic<bool>& release, std::atomic<bool>& gaveUp)
      : TDownloadWorker(TSchemeKind::Http, TUrlInfo{}), release_(release), gaveUp_(gaveUp) {}

 protected:
  void Execute() override {
    PostDataLength(100);
    PostProgress(100);
    PostDataLength(50);
    PostProgress(150);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!release_.load() && std::chrono::steady_clock::now() < giveUp) platform::WaitAndProcessOne(20);
    gaveUp_ = !release_.load();
    PostResult(kResultComplete);
  }
  void DoStop() override {}

 private:
  std::atomic<bool>& release_;
  std::atomic<bool>& gaveUp_;
};

// A transfer that stalls after a block it held back still shows that block:
// the held figure goes out once the interval has passed, not only at the end.
TEST(DownloadWorker, AHeldFigureGoesOutWhenTheTransferStalls) {
  std::atomic<bool> release{false};
  std::atomic<bool> gaveUp{false};
  testsupport::TWorkerRun run;
  run.Sink.OnEvent = [&](TDownloadWorker&, const TWorkerEvent& e) {
    if (e.Kind == TWorkerEventKind::Progress && e.Report.Received == 150) release = true;
  };
  ASSERT_TRUE(run.Run(new TStallWorker(release, gaveUp)));
  // The figure came while the worker still waited, not with its result.
  EXPECT_FALSE(gaveUp.load());
  std::vector<int64_t> totals;
  int64_t bytes = 0;
  for (const TWorkerEvent& e : run.Sink.Events) {
    if (e.Kind == TWorkerEventKind::Progress) totals.push_back(e.Report.Received);
    if (e.Kind == TWorkerEventKind::DataLength) bytes += e.Report.DataLength;
  }
  EXPECT_EQ(totals, (std::vector<int64_t>{100, 150}));
  EXPECT_EQ(bytes, 150);
  EXPECT_EQ(run.Sink.Events.back().Kind, TWorkerEventKind::Result);
}

}  // namespace
}  // namespace quarrion
