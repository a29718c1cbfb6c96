// The worker base as the manager sees it: the byte progress of a fast transfer
// arrives coalesced, on the tick clock, without losing the last total or a
// byte of the summed block lengths, and before the events that follow it.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quarrion
