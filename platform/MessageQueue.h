// Per-thread message queues and the hidden "windows" that receive posted messages.
// Each thread gets one MessageQueue (epoll + eventfd for posts + timerfd for timers)
// on first use; windows are never-reused handles owned by the thread that made them.
// This unit owns the queues, the window registry, the timers and descriptor watches.
// Interface changes since first published (all additive): CloseCurrentQueue,
// PumpWithBudget, AssertWindowThread.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace platform {

using HWND = uint64_t;  // 0 = no window; handles are unique and never reused
using UINT = uint32_t;
using WPARAM = uint64_t;  // wide enough for a 64-bit socket id
using LPARAM = int64_t;
using LRESULT = int64_t;

// A window procedure. Called on the owning thread only.
using WNDPROC = std::function<LRESULT(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)>;

// The message record handed to object-style window procedures (AllocateHWnd).
struct TMessage {
  UINT Msg = 0;
  WPARAM WParam = 0;
  LPARAM LParam = 0;
  LRESULT Result = 0;
};
using TWndMethod = std::function<void(TMessage& message)>;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;

// Packing helpers for the 32-bit "low word / high word" convention of lParam.
constexpr LPARAM MAKELPARAM(uint16_t low, uint16_t high) {
  return static_cast<LPARAM>(static_cast<uint32_t>(low) | (static_cast<uint32_t>(high) << 16));
}
constexpr uint16_t LOWORD(uint64_t value) {
  return static_cast<uint16_t>(value & 0xFFFF);
}
constexpr uint16_t HIWORD(uint64_t value) {
  return static_cast<uint16_t>((value >> 16) & 0xFFFF);
}

// Timeout value meaning "no deadline".
constexpr int kInfinite = -1;

// Readiness callback of a watched descriptor; `events` are the epoll bits reported.
using TFdCallback = std::function<void(int fd, uint32_t events)>;

// Called with an exception that escaped a window procedure, a posted task or a
// descriptor callback, when a hook is installed (see SetDispatchExceptionHook).
using TDispatchExceptionHook = std::function<void(std::exception_ptr error)>;

// One thread's queue. Obtain it with MessageQueue::Current() (on the owning thread)
// or keep the shared_ptr to reach it from other threads. Pumping (ProcessOne,
// PumpPending, WaitAndProcessOne) works only on the owning thread; posting works
// from anywhere. When the owning thread exits the queue closes: its windows are
// destroyed, its messages and timers dropped, and every later post fails.
//
// Order: strict FIFO of everything posted (messages, tasks, quit), with WM_TIMER
// entering the FIFO when its timer falls due. At most one WM_TIMER per timer waits
// in the queue at a time (an overdue timer does not pile up messages).
//
// Exceptions: an exception thrown by a window procedure, a posted task or a
// descriptor callback leaves the queue consistent (the message is consumed). With no
// hook installed it propagates to the caller of ProcessOne/PumpPending/
// WaitAndProcessOne; with a hook installed the hook receives it and pumping goes on.
class MessageQueue {
 public:
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // The calling thread's queue, created on first use.
  static MessageQueue& Current();
  static std::shared_ptr<MessageQueue> CurrentShared();

  // Handles exactly one message (or task, or quit); false when there was none.
  // Due timers and ready watched descriptors are collected first (they only add
  // messages at the tail). A WM_QUIT is not dispatched: it sets QuitSeen.
  bool ProcessOne();
  // Handles messages until the queue is empty, including those posted meanwhile.
  void PumpPending();
  // Handles messages until the queue is empty or `budgetMs` milliseconds of the
  // tick clock (TickClock.h) have passed, whichever comes first; one waiting
  // message is always handled. True when it stopped with messages still queued.
  // A GUI loop pumps with this, so a queue that keeps filling (a handler that
  // posts again, workers that never pause) cannot hold the window: the loop gets
  // control back and, the descriptor still readable, comes again.
  bool PumpWithBudget(uint32_t budgetMs);
  // Blocks until one message has been handled (true) or the deadline passed (false).
  // timeoutMs = kInfinite waits without deadline; 0 only looks.
  bool WaitAndProcessOne(int timeoutMs);

  // Any thread. Queues a WM_QUIT in FIFO order; false when the queue is closed.
  bool PostQuit(int exitCode = 0);
  // Sticky once a WM_QUIT has been removed from this queue; ResetQuit clears it.
  bool QuitSeen() const;
  int QuitCode() const;
  void ResetQuit();

  // Any thread. Runs fn on the owning thread in FIFO order; false when closed.
  bool PostTask(std::function<void()> fn);
  // Any thread. Blocks until the owning thread has run fn. On the owning thread fn
  // runs at once (no deadlock). An exception thrown by fn is rethrown here.
  // Returns false (fn not run) when the queue is or becomes closed before fn
  // started, or when the deadline passes before fn started; once fn has started
  // the call always waits for it to finish, because fn may use the caller's stack.
  // The caller's own queue is not pumped while it waits.
  bool RunSync(std::function<void()> fn, int timeoutMs = kInfinite);

  // The descriptor a GUI loop watches for readability: it is readable while
  // messages are queued, a timer is due or a watched descriptor is ready. The GUI
  // then calls PumpWithBudget on the owning thread.
  int Fd() const;

  // Owning thread only. Level-triggered epoll watch of `fd`; callbacks run on the
  // owning thread from the pump, before the next message is taken. A callback
  // that does not consume the condition should change or drop its watch.
  bool WatchFd(int fd, uint32_t events, TFdCallback callback);
  bool ModifyFdWatch(int fd, uint32_t events);
  bool UnwatchFd(int fd);

  // True on the thread that owns this queue.
  bool IsOwnerThread() const;
  // Linux thread id of the owner.
  uint64_t OwnerThreadId() const;
  // True once the owning thread has exited (or the queue was otherwise closed).
  bool Closed() const;
  // Number of queued entries (messages, tasks, quit); for tests and diagnostics.
  size_t PendingCount() const;

  struct State;  // implementation detail

 private:
  friend struct QueueAccess;
  explicit MessageQueue(uint64_t ownerTid);
  std::unique_ptr<State> state_;
};

// --- The calling thread's queue ------------------------------------------------
bool ProcessOne();
void PumpPending();
bool PumpWithBudget(uint32_t budgetMs);
bool WaitAndProcessOne(int timeoutMs);
bool PostQuit(int exitCode = 0);  // to the calling thread's queue
bool QuitSeen();
int GetQueueFd();

// --- Cross-thread work -----------------------------------------------------------
bool PostTask(MessageQueue& queue, std::function<void()> fn);
bool RunSync(MessageQueue& queue, std::function<void()> fn, int timeoutMs = kInfinite);
// The queue that owns a window, or nullptr when it is not a window.
std::shared_ptr<MessageQueue> WindowQueue(HWND hwnd);
// Closes the calling thread's queue now, as the thread's exit would (its windows
// go, later posts fail); a later use on this thread starts a fresh queue, which
// takes over the closed one's descriptors when it had no watch left.
void CloseCurrentQueue();

// --- Main thread ------------------------------------------------------------------
// The main thread is the process's initial thread (the one that ran main()),
// unless SetMainThread designated the calling thread instead (call it before
// starting other threads). Its queue exists from the first use by any thread, so
// workers may post to it before the main thread pumps.
void SetMainThread();
bool IsMainThread();
std::shared_ptr<MessageQueue> MainQueue();

// --- Process-wide flags and hooks ----------------------------------------------------
// Set while the program shuts down; long waits built on the queue give up when set.
void SetApplicationTerminating(bool terminating);
bool ApplicationTerminating();
// Install (or, with an empty function, remove) the process-wide exception hook.
void SetDispatchExceptionHook(TDispatchExceptionHook hook);

// --- Windows ---------------------------------------------------------------------------
// Creates a window owned by the calling thread's queue. Returns 0 when proc is empty.
HWND CreateWindow(WNDPROC proc);
// Object-style creation: the method receives a TMessage and fills Result.
HWND AllocateHWnd(TWndMethod method);
// Owning thread only (false elsewhere or when not a window). Drops the window's
// queued messages and timers. Safe from inside the window's own procedure: the
// running call finishes, nothing more is delivered.
bool DestroyWindow(HWND hwnd);
void DeallocateHWnd(HWND hwnd);  // DestroyWindow, result ignored
bool IsWindow(HWND hwnd);
// Debug builds: ends the program with a message naming `what` when the calling
// thread is not the one that owns the window `hwnd` (a call meant for the
// owner's thread made from another); release builds: nothing. A window that is
// gone passes.
void AssertWindowThread(HWND hwnd, const char* what);
// Any thread. False when the window does not exist (destroyed, never made, or its
// thread has exited).
bool PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Owning thread only: calls the procedure directly and returns its result. Returns
// 0 without calling when the window does not exist or belongs to another thread.
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// The default answer for messages a procedure does not handle.
LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Any thread. Starts (or restarts with a new interval) timer `id` of the window:
// WM_TIMER with wParam = id, lParam = 0 every intervalMs (at least 1 ms).
// False when the window does not exist.
bool SetTimer(HWND hwnd, uint64_t id, uint32_t intervalMs);
// Any thread. Stops the timer and drops its queued WM_TIMER; false when unknown.
bool KillTimer(HWND hwnd, uint64_t id);

}  // namespace platform
