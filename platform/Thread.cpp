#include "platform/Thread.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace platform {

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
  if (joinable_) {
    if (OnWorker())
      pthread_detach(thread_);
    else
      pthread_join(thread_, nullptr);
    joinable_ = false;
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
  // A worker gets a 2 MiB stack instead of the process default (often 8 MiB):
  // the C library keeps freed stacks up to a fixed total for the next thread,
  // and with one thread per item smaller stacks are reused instead of mapped
  // and unmapped each time. Our workers never need more.
  pthread_attr_t attr;
  int error = pthread_attr_init(&attr);
  if (error == 0) {
    pthread_attr_setstacksize(&attr, kWorkerStackSize);
    error = pthread_create(&thread_, &attr, &TThread::Trampoline, this);
    pthread_attr_destroy(&attr);
  }
  if (error != 0) {
    {
      std::lock_guard<std::mutex> guard(shared_->lock);
      started_.store(false);  // no thread: the object stays startable
      shared_->changed.notify_all();
    }
    throw std::system_error(error, std::generic_category(), "Cannot start a thread");
  }
  joinable_ = true;
  // No wait for the worker here: the caller (the main thread, once per item)
  // goes on at once, and Queue and ThreadID wait for the worker's queue instead.
}

void* TThread::Trampoline(void* self) {
  static_cast<TThread*>(self)->Run();
  return nullptr;
}

bool TThread::OnWorker() const {
  return threadId_.load() == static_cast<uint64_t>(::gettid());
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
  threadId_.store(static_cast<uint64_t>(::gettid()));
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
  if (!MainQueue()->PostTask([shared] { DeliverTermination(shared); })) {
    std::lock_guard<std::mutex> guard(shared->lock);
    shared->settled = true;
    shared->changed.notify_all();
  }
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
