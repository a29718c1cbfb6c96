/*
 * Tests TThread together with the message queues. A thread starts suspended and runs Execute on
 * its own OS thread, which has its own MessageQueue. OnTerminate, Synchronize callbacks and
 * FreeOnTerminate deletion all run as tasks on the main thread's queue, so they happen only while
 * the main thread pumps through WaitFor, PumpUntil or PumpPending. Tests that need the main queue
 * left unpumped wait from a separate std::thread. TearDown pumps leftover tasks so nothing from
 * one test runs during the next.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Thread.h"

using namespace platform;

namespace {

using Clock = std::chrono::steady_clock;

// Processes one task at a time until cond holds, each wait limited to the time left. ceil rounds
// up, so 0.4 ms left waits 1 ms instead of 0. Returns false once the deadline passes.
bool PumpUntil(const std::function<bool()>& cond, int timeoutMs = 10000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    WaitAndProcessOne(static_cast<int>(left));
  }
  return true;
}

// The kernel id of the calling thread, comparable with ThreadID().
uint64_t Tid() {
  return static_cast<uint64_t>(::gettid());
}

// A thread whose Execute is a function given by the test.
class TFnThread : public TThread {
 public:
  explicit TFnThread(std::function<void(TFnThread&)> body, bool* destroyed = nullptr)
      : body_(std::move(body)), destroyed_(destroyed) {}
  // Waits first so the object is not destroyed while Execute still uses body_; then sets the flag
  // so tests can see the destruction.
  ~TFnThread() override {
    WaitFor(10000);
    if (destroyed_) *destroyed_ = true;
  }
  using TThread::SetReturnValue;
  using TThread::Synchronize;

 protected:
  void Execute() override { body_(*this); }

 private:
  std::function<void(TFnThread&)> body_;
  bool* destroyed_;
};

// A thread whose destructor does not wait (unlike TFnThread's).
class TBareThread : public TThread {
 protected:
  void Execute() override {}
};

class ThreadTest : public ::testing::Test {
 protected:
  void TearDown() override { PumpPending(); }
};

// Before Start there is no ID, no queue, and WaitFor(0) fails. Resume after Start must not run
// Execute a second time.
TEST_F(ThreadTest, CreatedSuspendedAndStartedOnce) {
  std::atomic<int> runs{0};
  TFnThread thread([&](TFnThread&) { ++runs; });
  EXPECT_FALSE(thread.Started());
  EXPECT_EQ(thread.ThreadID(), 0u);
  EXPECT_EQ(thread.Queue(), nullptr);
  EXPECT_FALSE(thread.WaitFor(0));
  thread.Start();
  thread.Resume();  // already running: nothing more happens
  EXPECT_NE(thread.ThreadID(), 0u);
  // Execute runs on a different OS thread from the test.
  EXPECT_NE(thread.ThreadID(), Tid());
  ASSERT_NE(thread.Queue(), nullptr);
  EXPECT_EQ(thread.Queue()->OwnerThreadId(), thread.ThreadID());
  ASSERT_TRUE(thread.WaitFor(10000));
  EXPECT_TRUE(thread.Finished());
  EXPECT_EQ(runs.load(), 1);
}

// "progress" was posted before Execute returned, so it must be handled before the termination task
// queued after it.
TEST_F(ThreadTest, OnTerminateRunsOnMainThreadAfterExecuteAndAfterEarlierEvents) {
  std::vector<std::string> events;  // touched on the main thread only
  std::atomic<bool> executeDone{false};
  TFnThread thread([&](TFnThread& self) {
    MainQueue()->PostTask([&] { events.push_back("progress"); });
    self.SetReturnValue(7);
    executeDone = true;
  });
  uint64_t terminateTid = 0;
  thread.OnTerminate = [&](TThread& sender) {
    EXPECT_EQ(&sender, &thread);
    EXPECT_TRUE(executeDone.load());
    terminateTid = Tid();
    events.push_back("terminate");
  };
  thread.Start();
  ASSERT_TRUE(thread.WaitFor(10000));
  EXPECT_EQ(terminateTid, Tid());
  EXPECT_EQ(events, (std::vector<std::string>{"progress", "terminate"}));
  EXPECT_EQ(thread.ReturnValue(), 7);
  EXPECT_EQ(thread.FatalException(), nullptr);
}

TEST_F(ThreadTest, SynchronizeRunsOnMainWhileWorkerWaits) {
  uint64_t ranOn = 0;
  std::atomic<bool> afterSync{false};
  std::string caught;
  TFnThread thread([&](TFnThread& self) {
    int local = 1;
    EXPECT_TRUE(self.Synchronize([&] {
      ranOn = Tid();
      local = 2;  // the worker's stack is safe to use: it is blocked
    }));
    EXPECT_EQ(local, 2);
    try {
      // An exception thrown by the callback on the main thread is rethrown in the worker.
      self.Synchronize([] { throw std::runtime_error("from main"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    afterSync = true;
  });
  thread.Start();
  ASSERT_TRUE(thread.WaitFor(10000));  // pumps the main queue meanwhile
  EXPECT_EQ(ranOn, Tid());
  EXPECT_TRUE(afterSync.load());
  EXPECT_EQ(caught, "from main");
}

// Called from the main thread, Synchronize runs the callback at once; the thread need not be
// started.
TEST_F(ThreadTest, SynchronizeOnMainThreadRunsInline) {
  TFnThread thread([](TFnThread&) {});
  bool ran = false;
  EXPECT_TRUE(thread.Synchronize([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

// The 20 ms limit expires because nothing pumps the main queue, so Synchronize returns false.
TEST_F(ThreadTest, SynchronizeGivesUpAtDeadlineWhenMainDoesNotPump) {
  std::atomic<int> result{-1};
  std::atomic<bool> ran{false};
  TFnThread thread([&](TFnThread& self) { result = self.Synchronize([&] { ran = true; }, 20) ? 1 : 0; });
  thread.Start();
  // Wait from another thread, so this thread's queue is not pumped.
  std::thread([&] { EXPECT_TRUE(thread.WaitFor(10000)); }).join();
  EXPECT_EQ(result.load(), 0);
  // Pumping afterwards shows the abandoned callback is dropped and not run late.
  PumpPending();
  EXPECT_FALSE(ran.load());
}

// Terminate only sets a flag. A worker blocked in WaitAndProcessOne sees it only after a posted
// task wakes it.
TEST_F(ThreadTest, TerminateIsSeenByExecuteWokenThroughItsQueue) {
  std::promise<void> waiting;
  TFnThread thread([&](TFnThread& self) {
    waiting.set_value();
    while (!self.Terminated()) WaitAndProcessOne(kInfinite);
  });
  thread.Start();
  waiting.get_future().wait();
  EXPECT_FALSE(thread.Terminated());
  thread.Terminate();
  EXPECT_TRUE(thread.Terminated());
  ASSERT_TRUE(PostTask(*thread.Queue(), [] {}));  // wakes the worker's wait
  ASSERT_TRUE(thread.WaitFor(10000));
  EXPECT_FALSE(PostTask(*thread.Queue(), [] {}));  // the worker's queue closed with it
}

// WaitFor must also time out and succeed when called from a thread other than the main one.
TEST_F(ThreadTest, WaitForReturnsFalseAtDeadlineThenTrue) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TFnThread thread([released](TFnThread&) { released.wait(); });
  thread.Start();
  EXPECT_FALSE(thread.WaitFor(20));
  bool fromOther = true;
  std::thread([&] { fromOther = thread.WaitFor(20); }).join();
  EXPECT_FALSE(fromOther);
  release.set_value();
  std::thread([&] { fromOther = thread.WaitFor(10000); }).join();
  EXPECT_TRUE(fromOther);
  EXPECT_TRUE(thread.WaitFor(10000));
}

// A thrown int is still captured, with an empty message, and OnTerminate still runs.
TEST_F(ThreadTest, ExceptionInExecuteIsCapturedAndTerminationStillDelivered) {
  struct Case {
    std::function<void()> raise;
    std::string message;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("disk full"); }, "disk full"},
      {[] { throw 42; }, ""},
  };
  for (const Case& c : cases) {
    bool terminated = false;
    TFnThread thread([&](TFnThread&) { c.raise(); });
    thread.OnTerminate = [&](TThread&) { terminated = true; };
    thread.Start();
    ASSERT_TRUE(thread.WaitFor(10000));
    EXPECT_TRUE(terminated);
    EXPECT_NE(thread.FatalException(), nullptr);
    EXPECT_EQ(thread.FatalExceptionMessage(), c.message);
  }
}

TEST_F(ThreadTest, FreeOnTerminateDeletesItselfAfterOnTerminate) {
  bool destroyed = false;
  bool terminatedBeforeDestroyed = false;
  auto* thread = new TFnThread([](TFnThread&) {}, &destroyed);
  thread->FreeOnTerminate = true;
  thread->OnTerminate = [&](TThread&) { terminatedBeforeDestroyed = !destroyed; };
  thread->Start();
  thread = nullptr;  // no longer ours to touch
  ASSERT_TRUE(PumpUntil([&] { return destroyed; }));
  EXPECT_TRUE(terminatedBeforeDestroyed);
}

// 16 workers each synchronize 10 times, so 160 callbacks are expected. Each flag is deleted by a
// posted task because the destructor writes to it after OnTerminate returns.
TEST_F(ThreadTest, FreeOnTerminateWithManySynchronisingWorkers) {
  constexpr int kThreads = 16;
  int synchronised = 0;  // main thread only
  int destroyedCount = 0;
  for (int i = 0; i < kThreads; ++i) {
    bool* flag = new bool(false);
    auto* thread = new TFnThread(
        [&](TFnThread& self) {
          for (int k = 0; k < 10; ++k) self.Synchronize([&] { ++synchronised; });
        },
        flag);
    thread->FreeOnTerminate = true;
    thread->OnTerminate = [&destroyedCount, flag](TThread&) {
      // The object still exists while OnTerminate runs.
      EXPECT_FALSE(*flag);
      ++destroyedCount;
      // The flag outlives the object: freed by the next task on this queue.
      MessageQueue::Current().PostTask([flag] { delete flag; });
    };
    thread->Start();
  }
  ASSERT_TRUE(PumpUntil([&] { return destroyedCount == kThreads; }));
  // Runs the flag-deleting tasks that are still queued.
  PumpPending();
  EXPECT_EQ(synchronised, kThreads * 10);
}

TEST_F(ThreadTest, DeletedBeforeTerminationIsDeliveredSkipsOnTerminate) {
  bool terminated = false;
  auto thread = std::make_unique<TBareThread>();
  thread->OnTerminate = [&](TThread&) { terminated = true; };
  thread->Start();
  // Wait for the end of Execute without pumping this (the main) thread's queue.
  std::thread([&] { EXPECT_TRUE(thread->WaitFor(10000)); }).join();
  // The object is destroyed after Execute has ended but before its termination task is pumped.
  thread.reset();
  PumpPending();  // the termination task finds the object gone
  EXPECT_FALSE(terminated);
}

// Deleting the thread inside its own handler is allowed; one call shows termination is not
// delivered twice.
TEST_F(ThreadTest, OwnerMayDeleteTheThreadInsideOnTerminate) {
  bool destroyed = false;
  int calls = 0;
  auto* thread = new TFnThread([](TFnThread&) {}, &destroyed);
  thread->OnTerminate = [&](TThread& sender) {
    ++calls;
    delete &sender;
  };
  thread->Start();
  ASSERT_TRUE(PumpUntil([&] { return destroyed; }));
  EXPECT_EQ(calls, 1);
}

TEST_F(ThreadTest, OsThreadsAreReusedAndEachRunGetsAFreshQueue) {
  // One thread after another: an OS thread that has run one comes back for the
  // next, and what a run leaves in its queue never reaches the next run.
  std::vector<uint64_t> ids;
  std::shared_ptr<MessageQueue> previous;
  for (int i = 0; i < 50; ++i) {
    std::atomic<int> ran{0};
    std::promise<void> done;
    auto thread = std::make_unique<TFnThread>([&](TFnThread& self) {
      while (!self.Terminated()) WaitAndProcessOne(kInfinite);
    });
    thread->Start();
    const std::shared_ptr<MessageQueue> queue = thread->Queue();
    ASSERT_NE(queue, previous);
    if (previous != nullptr) {
      // The finished run's queue refuses new tasks, so ran stays at 0 from it.
      EXPECT_FALSE(PostTask(*previous, [&] { ++ran; }));
    }
    ASSERT_TRUE(PostTask(*queue, [&] {
      ++ran;
      done.set_value();
    }));
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ids.push_back(thread->ThreadID());
    thread->Terminate();
    // Wakes the worker so its loop sees Terminated.
    ASSERT_TRUE(PostTask(*queue, [] {}));
    ASSERT_TRUE(thread->WaitFor(10000));
    EXPECT_EQ(ran.load(), 1);
    thread.reset();
    previous = queue;
  }
  std::sort(ids.begin(), ids.end());
  // Fewer than 50 distinct IDs means at least one OS thread was used again.
  EXPECT_LT(std::unique(ids.begin(), ids.end()) - ids.begin(), 50);
}

}  // namespace
