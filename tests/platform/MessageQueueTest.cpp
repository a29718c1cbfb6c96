/*
 * Exercises a per-thread message queue that emulates window messaging: windows with procedures,
 * posted messages and tasks in one FIFO, timers, watched descriptors, quit entries and
 * cross-thread calls. Tests pump the calling thread's queue through free functions such as
 * PumpPending, ProcessOne and WaitAndProcessOne, while short-lived helper threads post from
 * outside, so ordering goes through the cross-thread path. The fixture drains the queue and clears
 * the quit flag before and after each test, destroys the windows it tracked and removes any
 * exception hook, so no messages or state reach the next test. PumpingThread gives a second owner
 * thread for RunSync and PostTask.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/MessageQueue.h"
#include "platform/TickClock.h"

using namespace platform;

namespace {

using Clock = std::chrono::steady_clock;

// Pumps the calling thread's queue until cond holds or the deadline passes.
bool PumpUntil(const std::function<bool()>& cond, int timeoutMs = 10000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    // Rounding up means a remainder under a millisecond still waits 1 ms instead of spinning with
    // a zero timeout; once nothing is left the deadline has passed and the helper reports failure.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // The result is ignored on purpose: a wake that handled nothing just loops back to re-check
    // the condition and the remaining time.
    WaitAndProcessOne(static_cast<int>(left));
  }
  return true;
}

bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  // poll returns 1 only when this single descriptor has an event, and checking POLLIN keeps an
  // error or hangup alone from counting; a timeout of 0 makes it an instant check.
  return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

// One procedure call, copied from the procedure's arguments so tests can check window, message
// number and both parameters afterwards.
struct Received {
  HWND hwnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
};

// Runs a thread with its own queue, pumping until told to quit, so tests can
// reach a queue owned by another thread.
class PumpingThread {
 public:
  // Blocks until the new thread has made its queue and handed it back, so Queue() is usable as
  // soon as construction returns.
  PumpingThread() {
    std::promise<std::shared_ptr<MessageQueue>> ready;
    auto future = ready.get_future();
    thread_ = std::thread([ready = std::move(ready)]() mutable {
      // CurrentShared, called on the new thread, binds the queue to that thread; the loop then
      // ends only once a quit entry is processed there.
      ready.set_value(MessageQueue::CurrentShared());
      while (!QuitSeen()) WaitAndProcessOne(kInfinite);
    });
    queue_ = future.get();
  }
  ~PumpingThread() {
    // PostQuit wakes the infinite wait in the thread's loop, so the join that follows cannot hang
    // on an idle queue.
    queue_->PostQuit();
    thread_.join();
  }
  MessageQueue& Queue() { return *queue_; }
  std::shared_ptr<MessageQueue> SharedQueue() { return queue_; }

 private:
  std::thread thread_;
  std::shared_ptr<MessageQueue> queue_;
};

class MessageQueueTest : public ::testing::Test {
 protected:
  // All tests in this fixture share the test thread's queue, so leftovers and a quit flag from an
  // earlier test are cleared first.
  void SetUp() override {
    PumpPending();
    MessageQueue::Current().ResetQuit();
  }
  void TearDown() override {
    // Windows are destroyed before draining, so any message or timer still queued for them is
    // dropped instead of reaching a procedure whose log, a test-body local, is already gone.
    for (HWND hwnd : windows_) DestroyWindow(hwnd);
    SetDispatchExceptionHook(nullptr);
    PumpPending();
    MessageQueue::Current().ResetQuit();
  }

  // A window that records what it receives.
  HWND RecordingWindow(std::vector<Received>& log) {
    // The procedure holds the log by reference; the vector must stay alive as long as the window
    // can receive messages.
    HWND hwnd = CreateWindow([&log](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
      log.push_back({h, msg, w, l});
      return 0;
    });
    windows_.push_back(hwnd);
    return hwnd;
  }

  std::vector<HWND> windows_;
};

TEST_F(MessageQueueTest, ManyProducersKeepEachProducersOrderAndLoseNothing) {
  std::vector<Received> log;
  const HWND hwnd = RecordingWindow(log);
  constexpr int kProducers = 8;
  constexpr int kEach = 2000;
  std::atomic<int> refused{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each producer posts lParam 0 through 1999 in order with its own index in wParam, giving 8 x
    // 2000 = 16000 posts in all.
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i)
        if (!PostMessage(hwnd, WM_USER + 1, static_cast<WPARAM>(p), i)) ++refused;
    });
  }
  // The wait also ends on the first refused post, so a refusal fails at once instead of running
  // out the ten-second timeout.
  ASSERT_TRUE(PumpUntil([&] { return log.size() == kProducers * kEach || refused > 0; }));
  for (auto& t : producers) t.join();
  // Drains anything that arrived between the condition turning true and the joins.
  PumpPending();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_EQ(log.size(), static_cast<size_t>(kProducers * kEach));
  // next[p] is the lParam expected next from producer p: posts from different producers may
  // interleave freely, but each producer's own must arrive as 0, 1, 2 and so on.
  std::vector<LPARAM> next(kProducers, 0);
  for (const Received& r : log) {
    ASSERT_EQ(r.lParam, next[r.wParam]) << "producer " << r.wParam;
    ++next[r.wParam];
  }
}

TEST_F(MessageQueueTest, MessagesTasksAndWindowsShareOneFifo) {
  std::vector<std::string> order;
  auto make = [&](const char* name) {
    HWND hwnd = CreateWindow([&order, name](HWND, UINT msg, WPARAM w, LPARAM) -> LRESULT {
      order.push_back(std::string(name) + ":" + std::to_string(msg) + ":" + std::to_string(w));
      return 0;
    });
    windows_.push_back(hwnd);
    return hwnd;
  };
  const HWND a = make("a");
  const HWND b = make("b");
  MessageQueue& queue = MessageQueue::Current();
  // Posted from another thread so the order is the order of posting, not of a
  // shortcut on the owning thread.
  std::thread([&] {
    PostMessage(a, WM_USER + 1, 1, 0);
    PostMessage(b, WM_USER + 1, 2, 0);
    queue.PostTask([&] { order.push_back("task"); });
    PostMessage(a, WM_USER + 2, 3, 0);
  }).join();
  // Three messages and one task count as four entries of the same queue.
  EXPECT_EQ(queue.PendingCount(), 4u);
  PumpPending();
  // 1025 and 1026 are how WM_USER + 1 and WM_USER + 2 print in these strings, and the task sits
  // between the posts exactly where it was queued.
  const std::vector<std::string> expected{"a:1025:1", "b:1025:2", "task", "a:1026:3"};
  EXPECT_EQ(order, expected);
}

TEST_F(MessageQueueTest, ProcessOneHandlesExactlyOneAndPumpPendingTakesLatePosts) {
  std::vector<Received> log;
  const HWND hwnd = RecordingWindow(log);
  // On an empty queue ProcessOne returns false at once without waiting.
  EXPECT_FALSE(ProcessOne());
  PostMessage(hwnd, WM_USER, 1, 0);
  PostMessage(hwnd, WM_USER, 2, 0);
  EXPECT_TRUE(ProcessOne());
  EXPECT_EQ(log.size(), 1u);
  EXPECT_TRUE(ProcessOne());
  EXPECT_FALSE(ProcessOne());

  // A handler that posts again: PumpPending keeps going until nothing is left.
  int chain = 0;
  HWND reposting = CreateWindow([&chain](HWND h, UINT, WPARAM, LPARAM) -> LRESULT {
    // The first post plus four reposts make five calls; PumpPending keeps taking entries posted
    // while it dispatches.
    if (++chain < 5) PostMessage(h, WM_USER, 0, 0);
    return 0;
  });
  windows_.push_back(reposting);
  PostMessage(reposting, WM_USER, 0, 0);
  PumpPending();
  EXPECT_EQ(chain, 5);
  EXPECT_EQ(MessageQueue::Current().PendingCount(), 0u);
}

// A handler that takes `costMs` of the tick clock per message and, when
// `endless`, posts itself again every time: the budgeted pump must come back
// once the budget is spent, with the rest still queued, and never before one
// message was handled.
TEST_F(MessageQueueTest, PumpWithBudgetReturnsWhenTheBudgetIsSpentEvenWhileMessagesKeepComing) {
  // posted is how many messages are queued before pumping; expectLeft is both the pump's result
  // and whether entries remain afterwards.
  struct Case {
    uint32_t budgetMs;
    uint32_t costMs;
    bool endless;
    int posted;
    int expectHandled;
    bool expectLeft;
  };
  // Traced with the manual clock: a 50 ms budget at 10 ms per message stops after 5 calls with the
  // fifth repost queued; a 30 ms budget at 20 ms stops after 2, since the second ends at 40 ms,
  // past 30; a zero budget still handles one.
  const Case cases[] = {
      {50, 10, true, 1, 5, true},     // the budget ends an endless chain
      {50, 0, false, 8, 8, false},    // a finite batch within the budget empties the queue
      {0, 10, true, 1, 1, true},      // no budget: still one message
      {30, 20, false, 4, 2, true},    // the message that crosses the budget is the last
      {1000, 10, false, 0, 0, false}  // nothing queued: nothing to do
  };
  // A manual clock moves only when a handler calls Advance, so the number handled within a budget
  // does not depend on real time.
  platform::TManualTickClock clock(1000);
  platform::SetTickClock(&clock);
  // The clock is not reset between cases; the expected counts still hold because each budget runs
  // from the clock's value when PumpWithBudget starts.
  for (const Case& c : cases) {
    int handled = 0;
    const HWND hwnd = CreateWindow([&](HWND h, UINT, WPARAM, LPARAM) -> LRESULT {
      ++handled;
      clock.Advance(c.costMs);
      if (c.endless) PostMessage(h, WM_USER, 0, 0);
      return 0;
    });
    windows_.push_back(hwnd);
    for (int i = 0; i < c.posted; ++i) PostMessage(hwnd, WM_USER, 0, 0);
    const bool left = PumpWithBudget(c.budgetMs);
    EXPECT_EQ(handled, c.expectHandled) << "budget " << c.budgetMs << " cost " << c.costMs;
    EXPECT_EQ(left, c.expectLeft) << "budget " << c.budgetMs << " cost " << c.costMs;
    EXPECT_EQ(MessageQueue::Current().PendingCount() > 0, c.expectLeft);
    // Destroying the case's window drops its leftover reposts, so they are neither handled nor
    // counted in the next case.
    DestroyWindow(hwnd);
  }
  // Reached even when an expectation failed, since EXPECT does not leave the test, so later tests
  // get the default clock back.
  platform::SetTickClock(nullptr);
}

#ifndef NDEBUG
// Debug builds stop a call meant for a window's thread that comes from another.
TEST(MessageQueueDeathTest, AssertWindowThreadStopsACallFromAnotherThread) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The threadsafe death-test style runs the test afresh in a child process, so starting a thread
  // inside the death statement is allowed.
  const HWND hwnd = CreateWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
  AssertWindowThread(hwnd, "ours");  // the owner passes
  // The expected text includes the name passed in, showing the assertion reports which call went
  // to the wrong thread.
  EXPECT_DEATH(std::thread([hwnd] { AssertWindowThread(hwnd, "StartDownload"); }).join(),
               "StartDownload called off its owner's thread");
  DestroyWindow(hwnd);
}
#endif

TEST_F(MessageQueueTest, SameMessageNumberGoesToEachWindowsOwnProcedure) {
  std::vector<Received> first, second;
  const HWND a = RecordingWindow(first);
  const HWND b = RecordingWindow(second);
  // The same message number is used for both windows, so only the handle decides which procedure
  // gets each entry.
  PostMessage(a, WM_USER + 1, 10, 0);
  PostMessage(b, WM_USER + 1, 20, 0);
  PumpPending();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].hwnd, a);
  EXPECT_EQ(first[0].wParam, 10u);
  EXPECT_EQ(second[0].hwnd, b);
  EXPECT_EQ(second[0].wParam, 20u);
}

TEST_F(MessageQueueTest, WaitAndProcessOneReturnsFalseAtDeadlineAndWakesForPost) {
  const auto start = Clock::now();
  // With nothing queued a 30 ms wait returns false no sooner than the deadline; a zero timeout
  // returns false at once.
  EXPECT_FALSE(WaitAndProcessOne(30));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_FALSE(WaitAndProcessOne(0));

  std::vector<Received> log;
  const HWND hwnd = RecordingWindow(log);
  // A post from another thread must wake the blocking wait well before its ten-second deadline.
  std::thread poster([hwnd] { PostMessage(hwnd, WM_USER, 7, 0); });
  EXPECT_TRUE(WaitAndProcessOne(10000));
  poster.join();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].wParam, 7u);
}

TEST_F(MessageQueueTest, TimerDeliversWmTimerRepeatedlyWithItsId) {
  std::vector<Received> log;
  const HWND hwnd = RecordingWindow(log);
  // Timer id 42 with a 2 ms interval; every tick arrives as WM_TIMER with the id in wParam and
  // lParam 0.
  ASSERT_TRUE(SetTimer(hwnd, 42, 2));
  ASSERT_TRUE(PumpUntil([&] { return log.size() >= 3; }));
  for (const Received& r : log) {
    EXPECT_EQ(r.msg, WM_TIMER);
    EXPECT_EQ(r.wParam, 42u);
    EXPECT_EQ(r.lParam, 0);
  }
  EXPECT_TRUE(KillTimer(hwnd, 42));
  // A second kill of the same id fails because the timer is already gone, as does killing an id
  // never set.
  EXPECT_FALSE(KillTimer(hwnd, 42));
  EXPECT_FALSE(KillTimer(hwnd, 43));
}

TEST_F(MessageQueueTest, KillTimerStopsDeliveryAndDropsQueuedTick) {
  std::vector<Received> log;
  const HWND hwnd = RecordingWindow(log);
  ASSERT_TRUE(SetTimer(hwnd, 1, 1));
  MessageQueue& queue = MessageQueue::Current();
  // Once the tick is due, handling an ordinary message collects the tick behind it.
  ASSERT_TRUE(Readable(queue.Fd(), 10000));
  PostMessage(hwnd, WM_USER, 0, 0);
  // Handling the posted message also collects the due tick into the queue behind it, which is why
  // one entry is pending afterwards.
  ASSERT_TRUE(ProcessOne());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(queue.PendingCount(), 1u);
  ASSERT_TRUE(KillTimer(hwnd, 1));
  // KillTimer removes the tick already queued as well as stopping future ones.
  EXPECT_EQ(queue.PendingCount(), 0u);
  // A 40 ms wait sees no further tick, so delivery has stopped.
  EXPECT_FALSE(WaitAndProcessOne(40));
  EXPECT_EQ(log.size(), 1u);

  // Killing from inside the tick's handler works as well.
  int ticks = 0;
  HWND self = CreateWindow([&ticks](HWND h, UINT msg, WPARAM w, LPARAM) -> LRESULT {
    if (msg == WM_TIMER) {
      ++ticks;
      // The procedure kills its own timer using the id from wParam while handling the tick.
      KillTimer(h, w);
    }
    return 0;
  });
  windows_.push_back(self);
  ASSERT_TRUE(SetTimer(self, 9, 1));
  ASSERT_TRUE(PumpUntil([&] { return ticks == 1; }));
  EXPECT_FALSE(WaitAndProcessOne(40));
  EXPECT_EQ(ticks, 1);
}

TEST_F(MessageQueueTest, SetTimerAgainRestartsWithNewInterval) {
  std::vector<Received> log;
  const HWND hwnd = RecordingWindow(log);
  ASSERT_TRUE(SetTimer(hwnd, 5, 60000));
  // A 60-second timer cannot fire within this 20 ms wait.
  EXPECT_FALSE(WaitAndProcessOne(20));
  // Setting the same id again replaces the interval, so a tick arrives now instead of after a
  // minute.
  ASSERT_TRUE(SetTimer(hwnd, 5, 1));
  ASSERT_TRUE(PumpUntil([&] { return !log.empty(); }));
  EXPECT_EQ(log[0].msg, WM_TIMER);
  KillTimer(hwnd, 5);
}

TEST_F(MessageQueueTest, TimerSetFromAnotherThreadWakesTheOwner) {
  std::vector<Received> log;
  const HWND hwnd = RecordingWindow(log);
  // Setting the timer from another thread must wake this thread's queue, because this thread is
  // only pumping, not arming it.
  std::thread([hwnd] { EXPECT_TRUE(SetTimer(hwnd, 3, 1)); }).join();
  ASSERT_TRUE(PumpUntil([&] { return !log.empty(); }));
  std::thread([hwnd] { EXPECT_TRUE(KillTimer(hwnd, 3)); }).join();
}

TEST_F(MessageQueueTest, DestroyWindowDropsItsMessagesAndTimersOnly) {
  std::vector<Received> doomedLog, otherLog;
  const HWND doomed = RecordingWindow(doomedLog);
  const HWND other = RecordingWindow(otherLog);
  PostMessage(doomed, WM_USER, 1, 0);
  PostMessage(other, WM_USER, 2, 0);
  PostMessage(doomed, WM_USER, 3, 0);
  ASSERT_TRUE(SetTimer(doomed, 1, 1));
  EXPECT_TRUE(DestroyWindow(doomed));
  // Both of the doomed window's messages are dropped; only the other window's entry remains.
  EXPECT_EQ(MessageQueue::Current().PendingCount(), 1u);
  EXPECT_FALSE(IsWindow(doomed));
  // Once destroyed, the handle is refused by every call: post, set and kill timer, and a second
  // destroy.
  EXPECT_FALSE(PostMessage(doomed, WM_USER, 4, 0));
  EXPECT_FALSE(SetTimer(doomed, 2, 1));
  EXPECT_FALSE(KillTimer(doomed, 1));
  EXPECT_FALSE(DestroyWindow(doomed));
  PumpPending();
  // The doomed window's timer, set for 1 ms, must not tick after destruction either.
  EXPECT_FALSE(WaitAndProcessOne(40));
  EXPECT_TRUE(doomedLog.empty());
  ASSERT_EQ(otherLog.size(), 1u);
  EXPECT_EQ(otherLog[0].wParam, 2u);
}

TEST_F(MessageQueueTest, PostsToMissingWindowsFail) {
  EXPECT_FALSE(PostMessage(0, WM_USER, 0, 0));
  // Neither 0 nor an all-ones handle names a window; a null procedure is refused with handle 0
  // from both creation calls.
  EXPECT_FALSE(PostMessage(~HWND{0}, WM_USER, 0, 0));
  EXPECT_FALSE(IsWindow(0));
  EXPECT_FALSE(SetTimer(0, 1, 1));
  EXPECT_EQ(WindowQueue(12345678901ULL), nullptr);
  EXPECT_EQ(CreateWindow(nullptr), 0u);
  EXPECT_EQ(AllocateHWnd(nullptr), 0u);
}

TEST_F(MessageQueueTest, HandlesAreNeverReused) {
  std::set<HWND> seen;
  HWND last = 0;
  for (int i = 0; i < 1000; ++i) {
    const HWND hwnd = CreateWindow(DefWindowProc);
    ASSERT_NE(hwnd, 0u);
    // Handles rise strictly even though each window is destroyed before the next is made, so a
    // freed handle is never handed out again.
    EXPECT_GT(hwnd, last);
    EXPECT_TRUE(seen.insert(hwnd).second);
    last = hwnd;
    ASSERT_TRUE(DestroyWindow(hwnd));
  }
  // A handle made on another thread comes from the same sequence.
  HWND fromThread = 0;
  // A window created on another thread takes the next value from the same process-wide sequence.
  std::thread([&] { fromThread = CreateWindow(DefWindowProc); }).join();
  EXPECT_GT(fromThread, last);
}

TEST_F(MessageQueueTest, WindowMayDestroyItselfFromItsOwnProcedure) {
  auto state = std::make_shared<std::vector<int>>();
  int calls = 0;
  HWND hwnd = CreateWindow([state, &calls](HWND h, UINT, WPARAM w, LPARAM) -> LRESULT {
    ++calls;
    // Destroying the window inside its own procedure drops the second message already queued, so
    // the procedure runs once.
    DestroyWindow(h);
    // The procedure's captures stay alive until this call returns.
    state->push_back(static_cast<int>(w));
    return 0;
  });
  std::weak_ptr<std::vector<int>> watch = state;
  // After this reset the procedure's capture holds the only reference, so expiry later shows the
  // procedure itself was released.
  state.reset();
  PostMessage(hwnd, WM_USER, 1, 0);
  PostMessage(hwnd, WM_USER, 2, 0);
  PumpPending();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(watch.expired());  // the procedure was released after its last call
  EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(MessageQueueTest, DestroyWindowOnlyOnOwningThread) {
  std::vector<Received> log;
  const HWND hwnd = RecordingWindow(log);
  bool destroyed = true;
  // A destroy from a thread that does not own the window fails and leaves it intact.
  std::thread([&] { destroyed = DestroyWindow(hwnd); }).join();
  EXPECT_FALSE(destroyed);
  EXPECT_TRUE(IsWindow(hwnd));
}

TEST_F(MessageQueueTest, SendMessageCallsDirectlyOnOwnerOnly) {
  const HWND hwnd =
      AllocateHWnd([](TMessage& m) { m.Result = static_cast<LRESULT>(m.WParam) * 2 + m.LParam; });
  windows_.push_back(hwnd);
  EXPECT_EQ(SendMessage(hwnd, WM_USER, 20, 2), 42);
  LRESULT fromOther = -1;
  std::thread([&] { fromOther = SendMessage(hwnd, WM_USER, 20, 2); }).join();
  // From a non-owner thread SendMessage yields 0 instead of the procedure's 42, as it does for
  // handle 0.
  EXPECT_EQ(fromOther, 0);
  EXPECT_EQ(SendMessage(0, WM_USER, 1, 1), 0);
}

TEST_F(MessageQueueTest, RunSyncRunsOnOwnerAndRethrows) {
  PumpingThread worker;
  uint64_t ranOn = 0;
  EXPECT_TRUE(RunSync(worker.Queue(), [&] { ranOn = static_cast<uint64_t>(::gettid()); }));
  // The function ran on the worker, whose thread id the queue reports as its owner.
  EXPECT_EQ(ranOn, worker.Queue().OwnerThreadId());
  EXPECT_NE(ranOn, static_cast<uint64_t>(::gettid()));
  // An exception thrown on the worker is rethrown to the RunSync caller.
  EXPECT_THROW(RunSync(worker.Queue(), [] { throw std::runtime_error("boom"); }), std::runtime_error);
  // The worker's pump survived the exception.
  int value = 0;
  // The third argument is a timeout in milliseconds; success here shows the worker still pumps
  // after the exception.
  EXPECT_TRUE(RunSync(
      worker.Queue(), [&] { value = 5; }, 10000));
  EXPECT_EQ(value, 5);
}

TEST_F(MessageQueueTest, RunSyncOnOwnThreadRunsInline) {
  bool ran = false;
  EXPECT_TRUE(RunSync(
      MessageQueue::Current(), [&] { ran = true; }, 0));
  EXPECT_TRUE(ran);
  EXPECT_EQ(MessageQueue::Current().PendingCount(), 0u);
}

TEST_F(MessageQueueTest, RunSyncGivesUpAtDeadlineAndNeverRunsLater) {
  // The owner (this thread) is not pumping while another thread waits.
  MessageQueue& queue = MessageQueue::Current();
  std::atomic<bool> ran{false};
  bool result = true;
  // This thread owns the queue but is blocked in join, so no one pumps and the 20 ms wait runs
  // out.
  std::thread([&] { result = queue.RunSync([&] { ran = true; }, 20); }).join();
  EXPECT_FALSE(result);
  // Pumping after the timeout does not run the abandoned call, so a RunSync that reported false
  // never runs late.
  PumpPending();
  EXPECT_FALSE(ran.load());
}

TEST_F(MessageQueueTest, PostTaskRunsOnOwnerInOrder) {
  PumpingThread worker;
  std::vector<int> seen;  // touched only on the worker
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(PostTask(worker.Queue(), [&seen, i] { seen.push_back(i); }));
  std::vector<int> copy;
  // The RunSync entry is queued behind all 100 tasks, so FIFO order guarantees they have run
  // before the copy, and the copy is made on the worker, the only thread that touches seen.
  ASSERT_TRUE(RunSync(
      worker.Queue(), [&] { copy = seen; }, 10000));
  ASSERT_EQ(copy.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(copy[i], i);
  // A null task is refused.
  EXPECT_FALSE(PostTask(worker.Queue(), nullptr));
}

TEST_F(MessageQueueTest, QueueOfExitedThreadRefusesEverything) {
  std::shared_ptr<MessageQueue> queue;
  HWND hwnd = 0;
  // When this thread exits its queue closes, destroying its window and dropping the pending timer
  // and message.
  std::thread([&] {
    queue = MessageQueue::CurrentShared();
    hwnd = CreateWindow(DefWindowProc);
    SetTimer(hwnd, 1, 1000);
    PostMessage(hwnd, WM_USER, 0, 0);
  }).join();
  ASSERT_NE(hwnd, 0u);
  EXPECT_TRUE(queue->Closed());
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(PostMessage(hwnd, WM_USER, 0, 0));
  EXPECT_EQ(WindowQueue(hwnd), nullptr);
  // Every entry point of a closed queue refuses: task, synchronous call and quit, and nothing is
  // counted as pending.
  EXPECT_FALSE(queue->PostTask([] {}));
  EXPECT_FALSE(queue->RunSync([] {}, 1000));
  EXPECT_FALSE(queue->PostQuit());
  EXPECT_EQ(queue->PendingCount(), 0u);
}

// A pooled thread closes its queue after each worker and makes the next on the
// same descriptors: nothing of the closed queue (a due timer, a waiting
// message) may reach the next one, which works as a fresh queue does. A queue
// closed with a descriptor still watched keeps its descriptors to itself.
TEST_F(MessageQueueTest, TheNextQueueOfAThreadTakesTheClosedOnesDescriptorsClean) {
  std::thread([] {
    const std::shared_ptr<MessageQueue> first = MessageQueue::CurrentShared();
    const int fd = first->Fd();
    int oldCalls = 0;
    const HWND old = CreateWindow([&oldCalls](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
      ++oldCalls;
      return 0;
    });
    ASSERT_TRUE(SetTimer(old, 1, 1));
    ASSERT_TRUE(PostMessage(old, WM_USER, 0, 0));
    // Waits until the timer's tick and the post have made the descriptor readable, so the queue is
    // closed with work due.
    ASSERT_TRUE(Readable(fd, 10000));
    // ASSERT failures in this lambda only return from the lambda; gtest still records them as
    // failures.
    CloseCurrentQueue();
    EXPECT_FALSE(first->PostTask([] {}));
    EXPECT_FALSE(PostMessage(old, WM_USER, 0, 0));

    const std::shared_ptr<MessageQueue> next = MessageQueue::CurrentShared();
    ASSERT_NE(next, first);
    // The new queue reuses the closed one's descriptor number, yet it must start unsignalled and
    // deliver none of the old work.
    EXPECT_EQ(next->Fd(), fd);
    EXPECT_FALSE(Readable(next->Fd(), 0));
    EXPECT_FALSE(WaitAndProcessOne(30));
    EXPECT_EQ(oldCalls, 0);

    std::vector<UINT> got;
    const HWND w = CreateWindow([&got](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
      got.push_back(msg);
      return 0;
    });
    // A post from another thread and then a timer check that the reused descriptor wakes the new
    // queue normally.
    std::thread([w] { PostMessage(w, WM_USER, 5, 0); }).join();
    ASSERT_TRUE(WaitAndProcessOne(10000));
    ASSERT_TRUE(SetTimer(w, 2, 1));
    ASSERT_TRUE(PumpUntil([&] { return got.size() >= 2; }));
    EXPECT_EQ(got[0], WM_USER);
    EXPECT_EQ(got[1], WM_TIMER);
    KillTimer(w, 2);

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ASSERT_TRUE(next->WatchFd(pipeFds[0], EPOLLIN, [](int, uint32_t) {}));
    // This queue is closed while the pipe is still watched, so it keeps its descriptors and the
    // third queue gets a different one.
    CloseCurrentQueue();
    const std::shared_ptr<MessageQueue> third = MessageQueue::CurrentShared();
    EXPECT_NE(third->Fd(), fd);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
  }).join();
}

// A timer moved later, or killed, leaves the queue's wake-up where it was: the
// early wake-up finds nothing due and delivers nothing.
TEST_F(MessageQueueTest, ATimerMovedLaterOrKilledDoesNotFireEarly) {
  std::vector<Received> log;
  const HWND hwnd = RecordingWindow(log);
  // Timer 1 is moved from 20 ms to a minute and timer 2 is set and killed, leaving the queue's
  // wake-up near 20 ms with nothing due.
  ASSERT_TRUE(SetTimer(hwnd, 1, 20));
  ASSERT_TRUE(SetTimer(hwnd, 1, 60000));
  ASSERT_TRUE(SetTimer(hwnd, 2, 20));
  ASSERT_TRUE(KillTimer(hwnd, 2));
  // Both early wake-ups pass; nothing is delivered.
  EXPECT_FALSE(WaitAndProcessOne(100));
  EXPECT_TRUE(log.empty());
  // And a timer due sooner than the queue's wake-up still comes in time.
  ASSERT_TRUE(SetTimer(hwnd, 3, 1));
  ASSERT_TRUE(PumpUntil([&] { return !log.empty(); }));
  EXPECT_EQ(log[0].wParam, 3u);
  KillTimer(hwnd, 1);
  KillTimer(hwnd, 3);
}

TEST_F(MessageQueueTest, RunSyncWaitingWhenOwnerExitsReturnsFalse) {
  std::promise<std::shared_ptr<MessageQueue>> made;
  std::promise<void> proceed;
  std::thread owner([&] {
    auto queue = MessageQueue::CurrentShared();
    made.set_value(queue);
    // Exit without pumping once the RunSync entry is queued.
    EXPECT_TRUE(Readable(queue->Fd(), 10000));
  });
  auto queue = made.get_future().get();
  bool ran = false;
  // Uses the default timeout; the false result comes from the owner's exit.
  EXPECT_FALSE(queue->RunSync([&] { ran = true; }));
  owner.join();
  EXPECT_FALSE(ran);
}

TEST_F(MessageQueueTest, QuitIsSeenInOrderAndNotDispatched) {
  std::vector<Received> log;
  const HWND hwnd = RecordingWindow(log);
  MessageQueue& queue = MessageQueue::Current();
  std::thread([&] {
    PostMessage(hwnd, WM_USER, 1, 0);
    // Quit code 3 is posted between two messages from another thread, so its place in the FIFO is
    // the order of posting.
    queue.PostQuit(3);
    PostMessage(hwnd, WM_USER, 2, 0);
  }).join();
  // The first message is handled; the quit is not yet seen because its entry is still queued.
  EXPECT_TRUE(ProcessOne());
  EXPECT_FALSE(QuitSeen());
  // Processing the quit entry counts as handling one, sets QuitSeen and the code, and calls no
  // procedure.
  EXPECT_TRUE(ProcessOne());
  EXPECT_TRUE(QuitSeen());
  EXPECT_EQ(queue.QuitCode(), 3);
  EXPECT_EQ(log.size(), 1u);
  EXPECT_TRUE(ProcessOne());  // what follows the quit is still delivered
  EXPECT_EQ(log.size(), 2u);
  queue.ResetQuit();
  EXPECT_FALSE(QuitSeen());
}

TEST_F(MessageQueueTest, ApplicationTerminatingFlagIsProcessWide) {
  EXPECT_FALSE(ApplicationTerminating());
  SetApplicationTerminating(true);
  bool seen = false;
  std::thread([&] { seen = ApplicationTerminating(); }).join();
  // The flag is cleared before any check, so a failed expectation cannot leave it set for later
  // tests.
  SetApplicationTerminating(false);
  EXPECT_TRUE(seen);
  EXPECT_FALSE(ApplicationTerminating());
}

TEST_F(MessageQueueTest, ExceptionFromProcedureReachesCallerAndQueueGoesOn) {
  std::vector<int> order;
  HWND hwnd = CreateWindow([&order](HWND, UINT, WPARAM w, LPARAM) -> LRESULT {
    order.push_back(static_cast<int>(w));
    if (w == 1) throw std::runtime_error("handler failed");
    return 0;
  });
  windows_.push_back(hwnd);
  PostMessage(hwnd, WM_USER, 1, 0);
  PostMessage(hwnd, WM_USER, 2, 0);
  // The first message's exception leaves PumpPending at once, leaving the second message queued.
  EXPECT_THROW(PumpPending(), std::runtime_error);
  EXPECT_EQ(MessageQueue::Current().PendingCount(), 1u);
  EXPECT_TRUE(Readable(GetQueueFd(), 0));  // still signalled for a GUI loop
  PumpPending();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  MessageQueue::Current().PostTask([] { throw std::logic_error("task failed"); });
  EXPECT_THROW(ProcessOne(), std::logic_error);
  // The throwing task was still removed, so the queue is empty afterwards.
  EXPECT_FALSE(ProcessOne());
}

TEST_F(MessageQueueTest, ExceptionHookReceivesErrorsAndPumpingContinues) {
  std::vector<std::string> reported;
  SetDispatchExceptionHook([&reported](std::exception_ptr error) {
    try {
      // The hook gets an exception_ptr; rethrowing it is how the message text is read.
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reported.push_back(e.what());
    }
  });
  std::vector<int> order;
  HWND hwnd = CreateWindow([&order](HWND, UINT, WPARAM w, LPARAM) -> LRESULT {
    order.push_back(static_cast<int>(w));
    if (w != 2) throw std::runtime_error("fail " + std::to_string(w));
    return 0;
  });
  windows_.push_back(hwnd);
  for (WPARAM w : {1, 2, 3}) PostMessage(hwnd, WM_USER, w, 0);
  // With a hook set, failures go to the hook and pumping carries on through all three messages.
  EXPECT_NO_THROW(PumpPending());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(reported, (std::vector<std::string>{"fail 1", "fail 3"}));
}

TEST_F(MessageQueueTest, QueueDescriptorIsReadableExactlyWhileWorkWaits) {
  std::vector<Received> log;
  const HWND hwnd = RecordingWindow(log);
  const int fd = GetQueueFd();
  EXPECT_FALSE(Readable(fd, 0));
  PostMessage(hwnd, WM_USER, 0, 0);
  PostMessage(hwnd, WM_USER, 0, 0);
  // The descriptor stays readable while any entry waits and goes quiet only after the last is
  // processed.
  EXPECT_TRUE(Readable(fd, 0));
  ProcessOne();
  EXPECT_TRUE(Readable(fd, 0));
  ProcessOne();
  EXPECT_FALSE(Readable(fd, 0));

  ASSERT_TRUE(SetTimer(hwnd, 1, 1));
  // A due timer alone makes the descriptor readable, and pumping delivers its tick as the third
  // call.
  EXPECT_TRUE(Readable(fd, 10000));
  PumpPending();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].msg, WM_TIMER);
  KillTimer(hwnd, 1);
  // After the kill nothing is due or queued, so the descriptor reads as idle again.
  EXPECT_FALSE(Readable(fd, 0));
}

TEST_F(MessageQueueTest, WatchedDescriptorCallsBackOnOwnerThread) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<Received> log;
  const HWND hwnd = RecordingWindow(log);
  MessageQueue& queue = MessageQueue::Current();
  int callbacks = 0;
  // The callback runs during pumping on this thread; it reads the byte so the pipe is empty again,
  // then posts it to the window.
  ASSERT_TRUE(queue.WatchFd(fds[0], EPOLLIN, [&](int fd, uint32_t events) {
    ++callbacks;
    EXPECT_TRUE(events & EPOLLIN);
    char c;
    ASSERT_EQ(::read(fd, &c, 1), 1);
    PostMessage(hwnd, WM_USER, static_cast<WPARAM>(c), 0);
  }));
  EXPECT_FALSE(queue.WatchFd(fds[0], EPOLLIN, [](int, uint32_t) {}));  // one watch per descriptor
  std::thread([&] { ASSERT_EQ(::write(fds[1], "x", 1), 1); }).join();
  ASSERT_TRUE(PumpUntil([&] { return !log.empty(); }));
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(log[0].wParam, static_cast<WPARAM>('x'));

  // Interest switched off: data waits without callbacks.
  ASSERT_TRUE(queue.ModifyFdWatch(fds[0], 0));
  ASSERT_EQ(::write(fds[1], "y", 1), 1);
  EXPECT_FALSE(WaitAndProcessOne(30));
  EXPECT_EQ(callbacks, 1);
  // Restoring EPOLLIN lets the waiting byte trigger the callback and a second logged message.
  ASSERT_TRUE(queue.ModifyFdWatch(fds[0], EPOLLIN));
  ASSERT_TRUE(PumpUntil([&] { return log.size() == 2; }));

  EXPECT_TRUE(queue.UnwatchFd(fds[0]));
  EXPECT_FALSE(queue.UnwatchFd(fds[0]));
  bool fromOther = true;
  // Only the owning thread may watch a descriptor on a queue.
  std::thread([&] { fromOther = queue.WatchFd(fds[0], EPOLLIN, [](int, uint32_t) {}); }).join();
  EXPECT_FALSE(fromOther);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(MessageQueueTest, MainQueueIsThisThreadsQueueFromEveryThread) {
  // The thread running the tests counts as the main thread, and MainQueue from any thread returns
  // its queue.
  EXPECT_TRUE(IsMainThread());
  std::shared_ptr<MessageQueue> fromWorker;
  bool workerIsMain = true;
  std::thread([&] {
    fromWorker = MainQueue();
    workerIsMain = IsMainThread();
  }).join();
  EXPECT_FALSE(workerIsMain);
  EXPECT_EQ(fromWorker.get(), &MessageQueue::Current());
  EXPECT_EQ(MainQueue().get(), &MessageQueue::Current());
}

TEST_F(MessageQueueTest, WindowQueueNamesTheOwningQueue) {
  std::vector<Received> log;
  const HWND hwnd = RecordingWindow(log);
  // WindowQueue gives back the queue of the thread that created the window.
  EXPECT_EQ(WindowQueue(hwnd).get(), &MessageQueue::Current());
}

TEST(LParamWords, PackAndUnpack) {
  // The first argument becomes the low word and the second the high word, and each unpacks back
  // unchanged.
  const LPARAM l = MAKELPARAM(0x0020, 10061);
  EXPECT_EQ(LOWORD(static_cast<uint64_t>(l)), 0x0020);
  EXPECT_EQ(HIWORD(static_cast<uint64_t>(l)), 10061);
  // Both words at 0xFFFF give 0xFFFFFFFF, so packing does not sign-extend into the upper bits of
  // the 64-bit value.
  EXPECT_EQ(MAKELPARAM(0xFFFF, 0xFFFF), 0xFFFFFFFFLL);
}

}  // namespace
