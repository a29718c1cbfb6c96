#include "platform/Thread.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

namespace platform {

namespace {

// The calling thread's id, asked of the system once per thread: a pooled
// thread runs many TThreads, and each asks it more than once.
uint64_t CallingThreadId() {
  thread_local const uint64_t tid = static_cast<uint64_t>(::gettid());
  return tid;
}

// OS threads are reused: one that has run a TThread waits a while for the
// next one instead of ending, so a crawl that runs a thread per item does not
// create and destroy an OS thread per item. A pooled thread holds nothing of
// the TThread it ran: its message queue is closed at the end of each run and
// a new one is made for the next (on the same descriptors, see
// CloseCurrentQueue).
class TThreadPool {
 public:
  using TJob = void* (*)(void*);

  // Runs job(arg) on an idle pooled thread, or on a new one; 0, or the error
  // of pthread_create when no thread could be had.
  int Run(TJob job, void* arg) {
    {
      std::unique_lock<std::mutex> guard(lock_);
      if (idle_ > jobs_.size()) {
        jobs_.push_back({job, arg});
        // Woken after the lock is let go: a thread woken inside it would
        // only wake to wait for the lock again.
        guard.unlock();
        wake_.notify_one();
        return 0;
      }
    }
    auto* first = new TTask{job, arg};
    pthread_attr_t attr;
    int error = pthread_attr_init(&attr);
    if (error == 0) {
      // A 2 MiB stack instead of the process default (often 8 MiB): our
      // workers never need more.
      pthread_attr_setstacksize(&attr, kStackSize);
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      pthread_t thread;
      error = pthread_create(&thread, &attr, &TThreadPool::Main, first);
      pthread_attr_destroy(&attr);
    }
    if (error != 0) delete first;
    return error;
  }

  static TThreadPool& Instance() {
    // Never destroyed: idle threads may still wait on it while the process exits.
    static TThreadPool* pool = new TThreadPool;
    return *pool;
  }

 private:
  struct TTask {
    TJob Job;
    void* Arg;
  };
  static constexpr size_t kStackSize = 2 * 1024 * 1024;
  // Idle threads beyond this many end at once; the others end after the linger.
  static constexpr size_t kMaxIdle = 32;
  static constexpr std::chrono::seconds kLinger{10};

  static void* Main(void* first) {
    TTask task = *static_cast<TTask*>(first);
    delete static_cast<TTask*>(first);
    TThreadPool& pool = Instance();
    for (;;) {
      task.Job(task.Arg);
      std::unique_lock<std::mutex> guard(pool.lock_);
      if (pool.idle_ >= kMaxIdle) return nullptr;
      ++pool.idle_;
      const bool got = pool.wake_.wait_for(guard, kLinger, [&] { return !pool.jobs_.empty(); });
      --pool.idle_;
      if (!got) return nullptr;
      task = pool.jobs_.front();
      pool.jobs_.pop_front();
    }
  }

  std::mutex lock_;  // guards jobs_ and idle_
  std::condition_variable wake_;
  std::deque<TTask> jobs_;
  size_t idle_ = 0;
};

}  // namespace

// State the worker, the main thread's termination task and the object share; it
// outlives the object so a late termination task finds the object gone.
struct TThread::Shared {
  std::mutex lock;  // guards everything below
  std::condition_variable changed;
  TThread* owner = nullptr;  // null once the object is being destroyed
  std::shared_ptr<MessageQueue> queue;
  bool queueReady = false;
  bool finished = false;
  bool delivering = false;
  bool settled = false;  // the termination was delivered, skipped or cannot be posted
  bool exited = false;   // the worker is done with the object: its OS thread may run another
  std::exception_ptr fatal;
};

TThread::TThread() : shared_(std::make_shared<Shared>()) {
  shared_->owner = this;
}

TThread::~TThread() {
  {
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->owner = nullptr;  // a termination not yet delivered is now skipped
  }
  if (started_.load() && !finished_.load()) {
    Terminate();
    if (IsMainThread() && !OnWorker()) {
      // The worker may be blocked in Synchronize: keep the main queue moving.
      while (!finished_.load()) MessageQueue::Current().WaitAndProcessOne(kInfinite);
    }
  }
  if (started_.load() && !OnWorker()) {
    // The OS thread lives on in the pool: wait until it has let go of us.
    std::unique_lock<std::mutex> guard(shared_->lock);
    shared_->changed.wait(guard, [&] { return shared_->exited; });
  }
  // A termination being delivered on the main thread right now still uses the
  // object; wait for it unless that delivery is our own caller.
  if (!IsMainThread()) {
    std::unique_lock<std::mutex> guard(shared_->lock);
    shared_->changed.wait(guard, [&] { return !shared_->delivering; });
  }
}

void TThread::Start() {
  if (started_.exchange(true)) return;
  MainQueue();  // made now, so it exists before the worker can post to it
  const int error = TThreadPool::Instance().Run(&TThread::Trampoline, this);
  if (error != 0) {
    {
      std::lock_guard<std::mutex> guard(shared_->lock);
      started_.store(false);  // no thread: the object stays startable
      shared_->changed.notify_all();
    }
    throw std::system_error(error, std::generic_category(), "Cannot start a thread");
  }
  // No wait for the worker here: the caller (the main thread, once per item)
  // goes on at once, and Queue and ThreadID wait for the worker's queue instead.
}

void* TThread::Trampoline(void* self) {
  static_cast<TThread*>(self)->Run();
  return nullptr;
}

bool TThread::OnWorker() const {
  return threadId_.load() == CallingThreadId();
}

void TThread::WaitQueueReady() const {
  std::unique_lock<std::mutex> guard(shared_->lock);
  shared_->changed.wait(guard, [&] { return shared_->queueReady || !started_.load(); });
}

uint64_t TThread::ThreadID() const {
  if (threadId_.load() == 0) WaitQueueReady();
  return threadId_.load();
}

void TThread::Run() {
  // `this` may be deleted as soon as the termination is posted; keep our own handle.
  std::shared_ptr<Shared> shared = shared_;
  threadId_.store(CallingThreadId());
  {
    std::lock_guard<std::mutex> guard(shared->lock);
    shared->queue = MessageQueue::CurrentShared();
    shared->queueReady = true;
    shared->changed.notify_all();
  }
  std::exception_ptr fatal;
  try {
    Execute();
  } catch (...) {
    fatal = std::current_exception();
  }
  // Nothing pumps this queue any more: posts to the worker fail from here on.
  CloseCurrentQueue();
  {
    std::lock_guard<std::mutex> guard(shared->lock);
    shared->fatal = fatal;
    shared->finished = true;
    finished_.store(true);
    shared->changed.notify_all();
  }
  const bool posted = MainQueue()->PostTask([shared] { DeliverTermination(shared); });
  std::lock_guard<std::mutex> guard(shared->lock);
  if (!posted) shared->settled = true;
  shared->exited = true;
  shared->changed.notify_all();
}

void TThread::DeliverTermination(const std::shared_ptr<Shared>& shared) {
  TThread* thread;
  {
    std::lock_guard<std::mutex> guard(shared->lock);
    thread = shared->owner;
    if (thread == nullptr) {
      shared->settled = true;
      shared->changed.notify_all();
      return;
    }
    shared->delivering = true;
  }
  std::exception_ptr error;
  try {
    thread->DoTerminate();
  } catch (...) {
    error = std::current_exception();
  }
  bool freeIt = false;
  {
    std::lock_guard<std::mutex> guard(shared->lock);
    // OnTerminate may have deleted a thread that does not free itself.
    freeIt = shared->owner != nullptr && thread->FreeOnTerminate;
    shared->delivering = false;
    shared->settled = true;
    shared->changed.notify_all();
  }
  if (freeIt) delete thread;
  if (error) std::rethrow_exception(error);  // reported like any task's exception
}

void TThread::DoTerminate() {
  if (OnTerminate) OnTerminate(*this);
}

bool TThread::WaitFor(int timeoutMs) {
  if (!started_.load() || OnWorker()) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  if (IsMainThread()) {
    MessageQueue& queue = MessageQueue::Current();
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(shared_->lock);
        // Delivering: we are inside this thread's OnTerminate, further up the stack.
        if (shared_->finished && (shared_->settled || shared_->delivering)) return true;
      }
      int wait = kInfinite;
      if (timeoutMs != kInfinite) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        wait = static_cast<int>(left.count());
      }
      queue.WaitAndProcessOne(wait);
    }
  }
  std::unique_lock<std::mutex> guard(shared_->lock);
  auto finished = [&] { return shared_->finished; };
  if (timeoutMs == kInfinite) {
    shared_->changed.wait(guard, finished);
    return true;
  }
  return shared_->changed.wait_until(guard, deadline, finished);
}

std::exception_ptr TThread::FatalException() const {
  std::lock_guard<std::mutex> guard(shared_->lock);
  return shared_->fatal;
}

std::string TThread::FatalExceptionMessage() const {
  std::exception_ptr fatal = FatalException();
  if (!fatal) return {};
  try {
    std::rethrow_exception(fatal);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

std::shared_ptr<MessageQueue> TThread::Queue() const {
  WaitQueueReady();
  std::lock_guard<std::mutex> guard(shared_->lock);
  return shared_->queue;
}

bool TThread::Synchronize(std::function<void()> fn, int timeoutMs) {
  if (IsMainThread()) {
    if (fn) fn();
    return static_cast<bool>(fn);
  }
  return MainQueue()->RunSync(std::move(fn), timeoutMs);
}

}  // namespace platform
