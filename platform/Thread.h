// TThread: a worker thread object in the familiar shape (created suspended, Execute,
// Terminate, Synchronize, OnTerminate on the main thread, FreeOnTerminate).
// Each running TThread has one OS thread to itself and that thread's message
// queue; OS threads are reused from one TThread to the next. The main thread
// is the one defined in MessageQueue.h (MainQueue / IsMainThread).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "platform/MessageQueue.h"

namespace platform {

// Lifetime: a TThread with FreeOnTerminate set deletes itself on the main thread,
// right after OnTerminate has run there; nothing else may delete it, and nobody
// may touch it (or WaitFor it) once it has been started. Without FreeOnTerminate
// the owner deletes it; the owner should Terminate and WaitFor first, because by
// the time ~TThread runs the derived part (and its Execute) is already gone.
// ~TThread still terminates and waits for a running thread as a last resort,
// and an OnTerminate not yet delivered then is never delivered.
//
// Termination: after Execute returns (or throws), the worker posts the termination
// to the main thread's queue; it runs in FIFO order after everything the worker
// posted or synchronised before, fires OnTerminate and, with FreeOnTerminate,
// deletes the object.
class TThread {
 public:
  TThread();
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts a thread created suspended; returns without waiting for the worker
  // (Queue and ThreadID wait until the worker's queue exists). Later calls do nothing.
  void Start();
  void Resume() { Start(); }

  // Asks Execute to stop; Execute polls Terminated().
  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }

  // Blocks until Execute has returned. On the main thread it pumps the main queue
  // meanwhile (so a worker blocked in Synchronize can finish) and also waits for
  // the termination to be delivered, so OnTerminate has run when it returns true.
  // Returns false when the deadline passes first or the thread was never started.
  // Never call it on a FreeOnTerminate thread or from the thread itself.
  bool WaitFor(int timeoutMs = kInfinite);

  // True once Execute has returned (or thrown).
  bool Finished() const { return finished_.load(); }
  bool Started() const { return started_.load(); }
  // Linux thread id of the worker; 0 before Start.
  uint64_t ThreadID() const;
  int ReturnValue() const { return returnValue_.load(); }
  // The exception that escaped Execute (null when none); captured, never rethrown.
  std::exception_ptr FatalException() const;
  // what() of FatalException, "" when none or not a std::exception.
  std::string FatalExceptionMessage() const;
  // The worker's queue (null before Start). Stays a valid handle after Execute
  // returns; posts to it then fail.
  std::shared_ptr<MessageQueue> Queue() const;

  // Set before Start. Deletes the object on the main thread after OnTerminate.
  bool FreeOnTerminate = false;
  // Fired on the main thread after Execute has returned.
  std::function<void(TThread& sender)> OnTerminate;

 protected:
  virtual void Execute() = 0;
  // Runs fn on the main thread while this thread waits; inline when already on the
  // main thread. An exception thrown by fn is rethrown here. False (fn not run)
  // when the main queue is closed or the deadline passed before fn started.
  bool Synchronize(std::function<void()> fn, int timeoutMs = kInfinite);
  void SetReturnValue(int value) { returnValue_.store(value); }
  // Runs on the main thread as the termination is delivered; fires OnTerminate.
  virtual void DoTerminate();

 private:
  // Blocks until a started worker has made its queue; at once when not started.
  void WaitQueueReady() const;
  // True on the worker thread itself.
  bool OnWorker() const;
  static void* Trampoline(void* self);
  struct Shared;
  void Run();
  static void DeliverTermination(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
  std::atomic<bool> started_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::atomic<uint64_t> threadId_{0};
  std::atomic<int> returnValue_{0};
};

}  // namespace platform
