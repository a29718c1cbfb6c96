#include "platform/MessageQueue.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/TickClock.h"

namespace platform {

namespace {

// epoll tags of the queue's own descriptors; watched descriptors get ids above.
constexpr uint64_t kEventTag = 0;
constexpr uint64_t kTimerTag = 1;
constexpr uint64_t kFirstWatchId = 2;

uint64_t CurrentTid() {
  thread_local const uint64_t tid = static_cast<uint64_t>(::gettid());
  return tid;
}

int64_t MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Shared between a RunSync caller and the queued entry that runs its function.
struct SyncState {
  enum Stage { kQueued, kRunning, kDone, kAbandoned };
  std::mutex lock;  // guards stage and error
  std::condition_variable changed;
  Stage stage = kQueued;
  std::exception_ptr error;

  // The entry will never run (queue closed or caller gave up).
  void Abandon() {
    std::lock_guard<std::mutex> guard(lock);
    if (stage == kQueued) stage = kAbandoned;
    changed.notify_all();
  }
};

struct Entry {
  enum Kind { kMessage, kTask, kQuit };
  Kind kind = kMessage;
  HWND hwnd = 0;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  bool fromTimer = false;
  std::function<void()> task;
  std::shared_ptr<SyncState> sync;
};

struct Timer {
  int64_t intervalNs = 0;
  int64_t dueNs = 0;
  bool pending = false;  // a WM_TIMER of this timer waits in the queue
};

struct WindowEntry {
  std::shared_ptr<MessageQueue> queue;
  std::shared_ptr<const WNDPROC> proc;
};

// The windows of the process, in shards by handle: every post, send and
// dispatch looks its window up, from every thread, and on one lock they would
// all meet. Lock order: a shard's lock before any queue's lock; never two
// shards' locks at once.
struct Registry {
  std::mutex lock;  // guards windows
  std::unordered_map<HWND, WindowEntry> windows;
};
constexpr std::size_t kRegistryShards = 64;

// The shard that holds the window `hwnd` (whether or not it exists). Never
// destroyed: thread-exit clean-up of late threads may still need them.
Registry& RegistryOf(HWND hwnd) {
  static Registry* shards = new Registry[kRegistryShards];
  return shards[hwnd % kRegistryShards];
}

std::atomic<HWND> nextHandle{1};
std::atomic<bool> applicationTerminating{false};

std::mutex hookLock;  // guards exceptionHook
TDispatchExceptionHook& ExceptionHook() {
  static auto* hook = new TDispatchExceptionHook;
  return *hook;
}

// The main thread: the process's initial thread (its tid equals the pid) unless
// SetMainThread chose another.
std::atomic<uint64_t> mainTid{static_cast<uint64_t>(::getpid())};
std::mutex mainLock;  // guards mainQueue
std::shared_ptr<MessageQueue>& MainQueueSlot() {
  static auto* slot = new std::shared_ptr<MessageQueue>;
  return *slot;
}

void ReportOrRethrow(std::exception_ptr error) {
  TDispatchExceptionHook hook;
  {
    std::lock_guard<std::mutex> guard(hookLock);
    hook = ExceptionHook();
  }
  if (!hook) std::rethrow_exception(error);
  hook(error);
}

}  // namespace

struct MessageQueue::State {
  uint64_t ownerTid = 0;
  int epollFd = -1;
  int eventFd = -1;
  int timerFd = -1;
  // When the timerfd fires next; written under `lock`. It may be earlier than
  // any timer (one was killed or moved later): the firing then only re-arms.
  std::atomic<int64_t> armedDueNs{INT64_MAX};

  mutable std::mutex lock;  // guards entries, timers, closed, signalled
  std::deque<Entry> entries;
  std::map<std::pair<HWND, uint64_t>, Timer> timers;
  bool closed = false;
  bool signalled = false;  // the eventfd is readable
  std::atomic<bool> closedFlag{false};

  std::unordered_set<HWND> windows;  // owning thread only (windows are made and destroyed there)

  // Owning thread only.
  struct Watch {
    int fd;
    std::shared_ptr<TFdCallback> callback;
  };
  std::unordered_map<uint64_t, Watch> watches;
  std::unordered_map<int, uint64_t> watchByFd;
  uint64_t nextWatchId = kFirstWatchId;

  std::atomic<bool> quitSeen{false};
  std::atomic<int> quitCode{0};

  // Caller holds `lock`. Keeps the eventfd readable exactly while entries wait.
  // Only the changes between empty and not empty touch it: a busy queue then
  // pays no system call per post, and holds its lock for less time.
  void Signal() {
    if (signalled) return;
    const uint64_t one = 1;
    while (::write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    signalled = true;
  }
  void ResetSignalIfEmpty() {
    if (!entries.empty() || !signalled) return;
    uint64_t value = 0;
    while (::read(eventFd, &value, sizeof value) < 0 && errno == EINTR) {
    }
    signalled = false;
  }
  bool Push(Entry&& entry) {
    if (closed) return false;
    entries.push_back(std::move(entry));
    Signal();
    return true;
  }

  // Caller holds `lock`. Points the timerfd at the earliest due timer.
  void ArmTimerFd() {
    itimerspec due{};
    int64_t armed = INT64_MAX;
    if (!timers.empty()) {
      int64_t earliest = INT64_MAX;
      for (const auto& [key, timer] : timers) earliest = std::min(earliest, timer.dueNs);
      earliest = std::max<int64_t>(earliest, 1);
      armed = earliest;
      due.it_value.tv_sec = earliest / 1'000'000'000;
      due.it_value.tv_nsec = earliest % 1'000'000'000;
    }
    armedDueNs.store(armed, std::memory_order_relaxed);
    ::timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &due, nullptr);
  }
  // Caller holds `lock`. A timer set or restarted to fall due at `dueNs`:
  // the timerfd moves only when that is earlier than it fires now, so a timer
  // restarted again and again (an activity timeout) costs no system call.
  void ArmTimerFdFor(int64_t dueNs) {
    if (dueNs < armedDueNs.load(std::memory_order_relaxed)) ArmTimerFd();
  }

  // Owning thread. Due timers enter the FIFO as WM_TIMER, ordered by due time.
  void CollectTimers() {
    // Runs before every message: while nothing can be due the timerfd has not
    // fired, so a busy queue pays no system calls and takes no lock for its
    // timers. (A timer armed by another thread meanwhile wakes the queue
    // through the timerfd.)
    if (MonotonicNs() < armedDueNs.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> guard(lock);
    const int64_t now = MonotonicNs();
    if (now < armedDueNs.load(std::memory_order_relaxed)) return;
    uint64_t ticks = 0;
    while (::read(timerFd, &ticks, sizeof ticks) < 0 && errno == EINTR) {
    }
    if (timers.empty() || closed) {
      ArmTimerFd();
      return;
    }
    std::vector<std::pair<int64_t, std::pair<HWND, uint64_t>>> due;
    for (auto& [key, timer] : timers) {
      if (timer.dueNs > now) continue;
      if (!timer.pending) due.emplace_back(timer.dueNs, key);
      timer.pending = true;
      timer.dueNs = now + timer.intervalNs;
    }
    std::sort(due.begin(), due.end());
    for (const auto& [when, key] : due) {
      Entry entry;
      entry.hwnd = key.first;
      entry.msg = WM_TIMER;
      entry.wParam = key.second;
      entry.fromTimer = true;
      Push(std::move(entry));
    }
    ArmTimerFd();
  }

  // Caller holds `lock`. Removes the window's queued messages (or only those of
  // one timer) and returns them so they are destroyed outside the lock.
  std::vector<Entry> Purge(HWND hwnd, bool timerOnly, uint64_t timerId) {
    std::vector<Entry> removed;
    auto keep = std::stable_partition(entries.begin(), entries.end(), [&](const Entry& e) {
      const bool match =
          e.kind == Entry::kMessage && e.hwnd == hwnd && (!timerOnly || (e.fromTimer && e.wParam == timerId));
      return !match;
    });
    std::move(keep, entries.end(), std::back_inserter(removed));
    entries.erase(keep, entries.end());
    ResetSignalIfEmpty();
    return removed;
  }
};

// Grants the free functions of this file access to the queue internals.
struct QueueAccess {
  static std::shared_ptr<MessageQueue> Make(uint64_t ownerTid) {
    return std::shared_ptr<MessageQueue>(new MessageQueue(ownerTid));
  }
  static MessageQueue::State& S(MessageQueue& queue) { return *queue.state_; }
  // keepDescriptors: the queue is closed on its own thread, which makes
  // another one next (a pooled thread between two workers): its descriptors
  // wait for that queue instead of being closed.
  static void Close(const std::shared_ptr<MessageQueue>& queue, bool keepDescriptors = false);
  static void Dispatch(MessageQueue& queue, Entry& entry);
  static void RunReadyWatches(MessageQueue& queue);
};

namespace {

// The descriptors of the calling thread's last queue, kept for its next one:
// a pooled thread that runs a worker per item then makes no epoll, eventfd
// and timerfd per item. They are quiet: no watch left in the epoll set, the
// eventfd read to zero, the timerfd disarmed.
struct SpareDescriptors {
  int epollFd = -1;
  int eventFd = -1;
  int timerFd = -1;
  ~SpareDescriptors() {
    for (int* fd : {&epollFd, &eventFd, &timerFd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
};
thread_local SpareDescriptors spareDescriptors;

// Closes the calling thread's queue when the thread ends.
struct ThreadQueueHolder {
  std::shared_ptr<MessageQueue> queue;
  ~ThreadQueueHolder() {
    if (queue) QueueAccess::Close(queue);
  }
};
thread_local ThreadQueueHolder threadQueue;

}  // namespace

void QueueAccess::Close(const std::shared_ptr<MessageQueue>& queue, bool keepDescriptors) {
  MessageQueue::State& s = S(*queue);
  std::deque<Entry> dropped;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.closed) return;
    s.closed = true;
    s.closedFlag.store(true);
    dropped.swap(s.entries);
    s.timers.clear();
    s.ArmTimerFd();
    s.ResetSignalIfEmpty();
    // Only descriptors with no watch left over go to the next queue, so no
    // event of this queue's can ever reach that one.
    if (keepDescriptors && s.watches.empty() && spareDescriptors.epollFd < 0 && queue->IsOwnerThread()) {
      spareDescriptors.epollFd = std::exchange(s.epollFd, -1);
      spareDescriptors.eventFd = std::exchange(s.eventFd, -1);
      spareDescriptors.timerFd = std::exchange(s.timerFd, -1);
      s.armedDueNs.store(INT64_MAX, std::memory_order_relaxed);
    }
  }
  for (HWND hwnd : s.windows) {
    Registry& registry = RegistryOf(hwnd);
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.windows.erase(hwnd);
  }
  s.windows.clear();
  for (Entry& entry : dropped)
    if (entry.sync) entry.sync->Abandon();
  s.watches.clear();
  s.watchByFd.clear();
}

void QueueAccess::Dispatch(MessageQueue& queue, Entry& entry) {
  MessageQueue::State& s = S(queue);
  switch (entry.kind) {
    case Entry::kQuit:
      s.quitCode.store(static_cast<int>(entry.wParam));
      s.quitSeen.store(true);
      return;
    case Entry::kTask:
      if (entry.sync) {
        SyncState& sync = *entry.sync;
        {
          std::lock_guard<std::mutex> guard(sync.lock);
          if (sync.stage != SyncState::kQueued) return;  // the caller gave up
          sync.stage = SyncState::kRunning;
        }
        std::exception_ptr error;
        try {
          entry.task();
        } catch (...) {
          error = std::current_exception();
        }
        std::lock_guard<std::mutex> guard(sync.lock);
        sync.error = error;
        sync.stage = SyncState::kDone;
        sync.changed.notify_all();
        return;
      }
      try {
        entry.task();
      } catch (...) {
        ReportOrRethrow(std::current_exception());
      }
      return;
    case Entry::kMessage: {
      std::shared_ptr<const WNDPROC> proc;
      {
        Registry& registry = RegistryOf(entry.hwnd);
        std::lock_guard<std::mutex> guard(registry.lock);
        auto it = registry.windows.find(entry.hwnd);
        if (it == registry.windows.end() || it->second.queue.get() != &queue) return;
        proc = it->second.proc;
      }
      try {
        (*proc)(entry.hwnd, entry.msg, entry.wParam, entry.lParam);
      } catch (...) {
        ReportOrRethrow(std::current_exception());
      }
      return;
    }
  }
}

void QueueAccess::RunReadyWatches(MessageQueue& queue) {
  MessageQueue::State& s = S(queue);
  if (s.watches.empty()) return;
  epoll_event events[32];
  int count;
  do {
    count = ::epoll_wait(s.epollFd, events, 32, 0);
  } while (count < 0 && errno == EINTR);
  for (int i = 0; i < count; ++i) {
    const uint64_t id = events[i].data.u64;
    if (id < kFirstWatchId) continue;
    // An earlier callback of this round may have dropped or replaced the watch.
    auto it = s.watches.find(id);
    if (it == s.watches.end()) continue;
    const int fd = it->second.fd;
    std::shared_ptr<TFdCallback> callback = it->second.callback;
    try {
      (*callback)(fd, events[i].events);
    } catch (...) {
      ReportOrRethrow(std::current_exception());
    }
  }
}

MessageQueue::MessageQueue(uint64_t ownerTid) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.ownerTid = ownerTid;
  if (spareDescriptors.epollFd >= 0 && ownerTid == CurrentTid()) {
    s.epollFd = std::exchange(spareDescriptors.epollFd, -1);
    s.eventFd = std::exchange(spareDescriptors.eventFd, -1);
    s.timerFd = std::exchange(spareDescriptors.timerFd, -1);
    return;
  }
  s.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  s.eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s.timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (s.epollFd < 0 || s.eventFd < 0 || s.timerFd < 0) {
    const int error = errno;
    for (int fd : {s.epollFd, s.eventFd, s.timerFd})
      if (fd >= 0) ::close(fd);
    throw std::system_error(error, std::generic_category(), "Cannot create a message queue");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kEventTag;
  ::epoll_ctl(s.epollFd, EPOLL_CTL_ADD, s.eventFd, &ev);
  ev.data.u64 = kTimerTag;
  ::epoll_ctl(s.epollFd, EPOLL_CTL_ADD, s.timerFd, &ev);
}

MessageQueue::~MessageQueue() {
  for (int fd : {state_->timerFd, state_->eventFd, state_->epollFd})
    if (fd >= 0) ::close(fd);
}

std::shared_ptr<MessageQueue> MessageQueue::CurrentShared() {
  if (threadQueue.queue && !threadQueue.queue->Closed()) return threadQueue.queue;
  const uint64_t tid = CurrentTid();
  if (tid == mainTid.load()) {
    std::lock_guard<std::mutex> guard(mainLock);
    auto& slot = MainQueueSlot();
    if (!slot || slot->Closed() || slot->OwnerThreadId() != tid) slot = QueueAccess::Make(tid);
    threadQueue.queue = slot;
  } else {
    threadQueue.queue = QueueAccess::Make(tid);
  }
  return threadQueue.queue;
}

MessageQueue& MessageQueue::Current() {
  return *CurrentShared();
}

bool MessageQueue::ProcessOne() {
  if (!IsOwnerThread()) return false;
  State& s = *state_;
  QueueAccess::RunReadyWatches(*this);
  s.CollectTimers();
  Entry entry;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.entries.empty()) {
      s.ResetSignalIfEmpty();
      return false;
    }
    entry = std::move(s.entries.front());
    s.entries.pop_front();
    s.ResetSignalIfEmpty();
    if (entry.fromTimer) {
      auto it = s.timers.find({entry.hwnd, entry.wParam});
      if (it != s.timers.end()) it->second.pending = false;
    }
  }
  QueueAccess::Dispatch(*this, entry);
  return true;
}

void MessageQueue::PumpPending() {
  while (ProcessOne()) {
  }
}

bool MessageQueue::PumpWithBudget(uint32_t budgetMs) {
  const uint32_t start = GetTickCount();
  while (ProcessOne()) {
    if (TicksSince(start, GetTickCount()) >= budgetMs) return PendingCount() > 0;
  }
  return false;
}

bool MessageQueue::WaitAndProcessOne(int timeoutMs) {
  if (!IsOwnerThread()) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    if (ProcessOne()) return true;
    int wait = -1;
    if (timeoutMs != kInfinite) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
    }
    epoll_event events[8];
    const int count = ::epoll_wait(state_->epollFd, events, 8, wait);
    if (count < 0 && errno != EINTR) return false;
  }
}

bool MessageQueue::PostQuit(int exitCode) {
  Entry entry;
  entry.kind = Entry::kQuit;
  entry.msg = WM_QUIT;
  entry.wParam = static_cast<WPARAM>(exitCode);
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->Push(std::move(entry));
}

bool MessageQueue::QuitSeen() const {
  return state_->quitSeen.load();
}
int MessageQueue::QuitCode() const {
  return state_->quitCode.load();
}
void MessageQueue::ResetQuit() {
  state_->quitSeen.store(false);
  state_->quitCode.store(0);
}

bool MessageQueue::PostTask(std::function<void()> fn) {
  if (!fn) return false;
  Entry entry;
  entry.kind = Entry::kTask;
  entry.task = std::move(fn);
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->Push(std::move(entry));
}

bool MessageQueue::RunSync(std::function<void()> fn, int timeoutMs) {
  if (!fn) return false;
  if (IsOwnerThread()) {
    if (Closed()) return false;
    fn();
    return true;
  }
  auto sync = std::make_shared<SyncState>();
  {
    Entry entry;
    entry.kind = Entry::kTask;
    entry.task = std::move(fn);
    entry.sync = sync;
    std::lock_guard<std::mutex> guard(state_->lock);
    if (!state_->Push(std::move(entry))) return false;
  }
  std::unique_lock<std::mutex> guard(sync->lock);
  auto settled = [&] { return sync->stage == SyncState::kDone || sync->stage == SyncState::kAbandoned; };
  if (timeoutMs == kInfinite) {
    sync->changed.wait(guard, settled);
  } else if (!sync->changed.wait_for(guard, std::chrono::milliseconds(std::max(timeoutMs, 0)), settled)) {
    if (sync->stage == SyncState::kQueued) {
      sync->stage = SyncState::kAbandoned;  // the queued entry will skip it
      return false;
    }
    sync->changed.wait(guard, settled);  // fn has started and may use our stack
  }
  if (sync->stage == SyncState::kAbandoned) return false;
  if (sync->error) std::rethrow_exception(sync->error);
  return true;
}

int MessageQueue::Fd() const {
  return state_->epollFd;
}

bool MessageQueue::WatchFd(int fd, uint32_t events, TFdCallback callback) {
  State& s = *state_;
  if (!IsOwnerThread() || Closed() || fd < 0 || !callback || s.watchByFd.count(fd)) return false;
  const uint64_t id = s.nextWatchId++;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  if (::epoll_ctl(s.epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  s.watches[id] = State::Watch{fd, std::make_shared<TFdCallback>(std::move(callback))};
  s.watchByFd[fd] = id;
  return true;
}

bool MessageQueue::ModifyFdWatch(int fd, uint32_t events) {
  State& s = *state_;
  if (!IsOwnerThread()) return false;
  auto it = s.watchByFd.find(fd);
  if (it == s.watchByFd.end()) return false;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = it->second;
  return ::epoll_ctl(s.epollFd, EPOLL_CTL_MOD, fd, &ev) == 0;
}

bool MessageQueue::UnwatchFd(int fd) {
  State& s = *state_;
  if (!IsOwnerThread()) return false;
  auto it = s.watchByFd.find(fd);
  if (it == s.watchByFd.end()) return false;
  // The descriptor may already be closed (epoll then forgot it by itself).
  ::epoll_ctl(s.epollFd, EPOLL_CTL_DEL, fd, nullptr);
  s.watches.erase(it->second);
  s.watchByFd.erase(it);
  return true;
}

bool MessageQueue::IsOwnerThread() const {
  return state_->ownerTid == CurrentTid();
}
uint64_t MessageQueue::OwnerThreadId() const {
  return state_->ownerTid;
}
bool MessageQueue::Closed() const {
  return state_->closedFlag.load();
}

size_t MessageQueue::PendingCount() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->entries.size();
}

// --- The calling thread's queue ----------------------------------------------------

bool ProcessOne() {
  return MessageQueue::Current().ProcessOne();
}
void PumpPending() {
  MessageQueue::Current().PumpPending();
}
bool PumpWithBudget(uint32_t budgetMs) {
  return MessageQueue::Current().PumpWithBudget(budgetMs);
}
bool WaitAndProcessOne(int timeoutMs) {
  return MessageQueue::Current().WaitAndProcessOne(timeoutMs);
}
bool PostQuit(int exitCode) {
  return MessageQueue::Current().PostQuit(exitCode);
}
bool QuitSeen() {
  return MessageQueue::Current().QuitSeen();
}
int GetQueueFd() {
  return MessageQueue::Current().Fd();
}

bool PostTask(MessageQueue& queue, std::function<void()> fn) {
  return queue.PostTask(std::move(fn));
}
bool RunSync(MessageQueue& queue, std::function<void()> fn, int timeoutMs) {
  return queue.RunSync(std::move(fn), timeoutMs);
}

std::shared_ptr<MessageQueue> WindowQueue(HWND hwnd) {
  Registry& registry = RegistryOf(hwnd);
  std::lock_guard<std::mutex> guard(registry.lock);
  auto it = registry.windows.find(hwnd);
  return it == registry.windows.end() ? nullptr : it->second.queue;
}

void CloseCurrentQueue() {
  if (threadQueue.queue) QueueAccess::Close(threadQueue.queue, true);
}

// --- Main thread -----------------------------------------------------------------------

void SetMainThread() {
  mainTid.store(CurrentTid());
  std::shared_ptr<MessageQueue> queue = MessageQueue::CurrentShared();
  std::lock_guard<std::mutex> guard(mainLock);
  MainQueueSlot() = queue;
}

bool IsMainThread() {
  return CurrentTid() == mainTid.load();
}

std::shared_ptr<MessageQueue> MainQueue() {
  if (IsMainThread()) return MessageQueue::CurrentShared();
  std::lock_guard<std::mutex> guard(mainLock);
  auto& slot = MainQueueSlot();
  // Made on the main thread's behalf; it adopts this queue on first use.
  if (!slot) slot = QueueAccess::Make(mainTid.load());
  return slot;
}

// --- Process-wide flags and hooks -------------------------------------------------------

void SetApplicationTerminating(bool terminating) {
  applicationTerminating.store(terminating);
}
bool ApplicationTerminating() {
  return applicationTerminating.load();
}

void SetDispatchExceptionHook(TDispatchExceptionHook hook) {
  std::lock_guard<std::mutex> guard(hookLock);
  ExceptionHook() = std::move(hook);
}

// --- Windows ---------------------------------------------------------------------------------

HWND CreateWindow(WNDPROC proc) {
  if (!proc) return 0;
  std::shared_ptr<MessageQueue> queue = MessageQueue::CurrentShared();
  const HWND hwnd = nextHandle.fetch_add(1);
  Registry& registry = RegistryOf(hwnd);
  std::lock_guard<std::mutex> guard(registry.lock);
  if (queue->Closed()) return 0;
  QueueAccess::S(*queue).windows.insert(hwnd);
  registry.windows[hwnd] = WindowEntry{queue, std::make_shared<const WNDPROC>(std::move(proc))};
  return hwnd;
}

HWND AllocateHWnd(TWndMethod method) {
  if (!method) return 0;
  return CreateWindow([method = std::move(method)](HWND, UINT msg, WPARAM wParam, LPARAM lParam) {
    TMessage message{msg, wParam, lParam, 0};
    method(message);
    return message.Result;
  });
}

bool DestroyWindow(HWND hwnd) {
  std::vector<Entry> purged;
  {
    Registry& registry = RegistryOf(hwnd);
    std::lock_guard<std::mutex> guard(registry.lock);
    auto it = registry.windows.find(hwnd);
    if (it == registry.windows.end() || !it->second.queue->IsOwnerThread()) return false;
    std::shared_ptr<MessageQueue> queue = it->second.queue;
    registry.windows.erase(it);
    MessageQueue::State& s = QueueAccess::S(*queue);
    s.windows.erase(hwnd);
    std::lock_guard<std::mutex> queueGuard(s.lock);
    purged = s.Purge(hwnd, false, 0);
    // The timerfd stays as it is: a firing for a timer gone finds nothing
    // due and points it at the next.
    for (auto timer = s.timers.begin(); timer != s.timers.end();) {
      if (timer->first.first == hwnd)
        timer = s.timers.erase(timer);
      else
        ++timer;
    }
  }
  return true;
}

void DeallocateHWnd(HWND hwnd) {
  DestroyWindow(hwnd);
}

void AssertWindowThread(HWND hwnd, const char* what) {
#ifndef NDEBUG
  const std::shared_ptr<MessageQueue> queue = WindowQueue(hwnd);
  if (queue && !queue->IsOwnerThread()) {
    std::fprintf(stderr, "%s called off its owner's thread\n", what);
    std::abort();
  }
#else
  (void)hwnd;
  (void)what;
#endif
}

bool IsWindow(HWND hwnd) {
  Registry& registry = RegistryOf(hwnd);
  std::lock_guard<std::mutex> guard(registry.lock);
  return registry.windows.count(hwnd) != 0;
}

bool PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Registry& registry = RegistryOf(hwnd);
  std::lock_guard<std::mutex> guard(registry.lock);
  auto it = registry.windows.find(hwnd);
  if (it == registry.windows.end()) return false;
  MessageQueue::State& s = QueueAccess::S(*it->second.queue);
  Entry entry;
  entry.hwnd = hwnd;
  entry.msg = msg;
  entry.wParam = wParam;
  entry.lParam = lParam;
  std::lock_guard<std::mutex> queueGuard(s.lock);
  return s.Push(std::move(entry));
}

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<const WNDPROC> proc;
  {
    Registry& registry = RegistryOf(hwnd);
    std::lock_guard<std::mutex> guard(registry.lock);
    auto it = registry.windows.find(hwnd);
    if (it == registry.windows.end() || !it->second.queue->IsOwnerThread()) return 0;
    proc = it->second.proc;
  }
  return (*proc)(hwnd, msg, wParam, lParam);
}

LRESULT DefWindowProc(HWND, UINT, WPARAM, LPARAM) {
  return 0;
}

bool SetTimer(HWND hwnd, uint64_t id, uint32_t intervalMs) {
  Registry& registry = RegistryOf(hwnd);
  std::lock_guard<std::mutex> guard(registry.lock);
  auto it = registry.windows.find(hwnd);
  if (it == registry.windows.end()) return false;
  MessageQueue::State& s = QueueAccess::S(*it->second.queue);
  std::lock_guard<std::mutex> queueGuard(s.lock);
  if (s.closed) return false;
  Timer& timer = s.timers[{hwnd, id}];
  timer.intervalNs = static_cast<int64_t>(std::max<uint32_t>(intervalMs, 1)) * 1'000'000;
  timer.dueNs = MonotonicNs() + timer.intervalNs;
  s.ArmTimerFdFor(timer.dueNs);
  return true;
}

bool KillTimer(HWND hwnd, uint64_t id) {
  std::vector<Entry> purged;
  Registry& registry = RegistryOf(hwnd);
  std::lock_guard<std::mutex> guard(registry.lock);
  auto it = registry.windows.find(hwnd);
  if (it == registry.windows.end()) return false;
  MessageQueue::State& s = QueueAccess::S(*it->second.queue);
  std::lock_guard<std::mutex> queueGuard(s.lock);
  if (s.timers.erase({hwnd, id}) == 0) return false;
  purged = s.Purge(hwnd, true, id);
  // The timerfd stays as it is: should it fire for this timer, the firing
  // finds nothing due and points it at the next.
  return true;
}

}  // namespace platform
