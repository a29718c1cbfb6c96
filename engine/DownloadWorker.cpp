// The worker base: snapshots of the worker's reports handed to the main
// thread, commands taken on the worker's own thread.
#include "engine/DownloadWorker.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <utility>

#include "foundation/uClientUnit.h"
#include "platform/TickClock.h"

namespace quarrion {

namespace {

// The table is indexed by the status code itself. Slot 32 belongs to no status and shows "".
const char* const kStatusTexts[] = {
    "",                         // 0
    "Initialize",               // 1
    "Resolving address",        // 2
    "Address resolved",         // 3
    "Finding address",          // 4
    "Connecting",               // 5
    "Connected",                // 6
    "Redirected",               // 7
    "Disconnected",             // 8
    "Logging in",               // 9
    "Authorizing",              // 10
    "Logged in",                // 11
    "Switching type",           // 12
    "Negotiating",              // 13
    "Receiving header",         // 14
    "Sending request",          // 15
    "Start downloading",        // 16
    "Downloading",              // 17
    "End downloading",          // 18
    "Download complete",        // 19
    "Checking resume support",  // 20
    "Checking file size",       // 21
    "Canceled",                 // 22
    "Paused",                   // 23
    "Error",                    // 24
    "Resume error",             // 25
    "Logging error",            // 26
    "Waiting response",         // 27
    "Waiting component",        // 28
    "Ready",                    // 29
    "Time-out error",           // 30
    "Preparing local file",     // 31
    "",                         // 32
    "Aborting",                 // 33
};

}  // namespace

std::string StatusToText(int32_t status) {
  // Only the low 7 bits index the table: 0x80 | 17 gives "Downloading", and 34..127 give "".
  const int32_t s = status & 0x7F;
  return s < static_cast<int32_t>(std::size(kStatusTexts)) ? kStatusTexts[s] : std::string();
}

// ---------------------------------------------------------------------------
// TDownloadWorker
// ---------------------------------------------------------------------------

std::unique_ptr<TMyFileStream> TDownloadWorker::OpenItemFile(const std::string& path, bool read,
                                                             bool makeFolders) {
  // Both modes carry O_CREAT. Without a Folder no open is tried at all.
  const int fd = Folder ? Folder->OpenFile(path, (read ? O_RDWR : O_WRONLY) | O_CREAT, makeFolders) : -1;
  if (fd < 0) {
    // Without a Folder, EXDEV is recorded so that OpenFailureText still has a reason to show.
    openError_ = Folder ? errno : EXDEV;
    return nullptr;
  }
  // Cleared on success so that an earlier failure is not reported again.
  openError_ = 0;
  return std::make_unique<TMyFileStream>(fd);
}

std::string TDownloadWorker::OpenFailureText(const std::string& path) const {
  return "Cannot open or create the file " + path + ": " + platform::TProjectFolder::ReasonOf(openError_);
}

TDownloadWorker::TDownloadWorker(TSchemeKind kind, const TUrlInfo& urlInfo)
    : UrlInfo(urlInfo), kind_(kind), url_(urlInfo.Url), slotIndex_(urlInfo.SlotIndex) {}

TDownloadWorker::~TDownloadWorker() {
  // The flush window's procedure reads the worker only through this pointer, so after this it
  // calls nothing.
  if (flushTarget_) flushTarget_->store(nullptr);
}

void TDownloadWorker::PostCommand(void (TDownloadWorker::*command)()) {
  std::shared_ptr<platform::MessageQueue> queue = Queue();
  if (!queue) return;
  // The queue closes when Execute returns, so a posted command never runs on a
  // worker whose body has ended (and the object outlives its open queue).
  queue->PostTask([this, command] { (this->*command)(); });
}

void TDownloadWorker::Stop() {
  stopRequested_.store(true);
  PostCommand(&TDownloadWorker::DoStop);
}

void TDownloadWorker::Pause() {
  PostCommand(&TDownloadWorker::DoPause);
}

void TDownloadWorker::Unpause() {
  PostCommand(&TDownloadWorker::DoUnpause);
}

void TDownloadWorker::Deliver(TWorkerEventKind kind) {
  // Whatever was held back happened before this event.
  if (kind != TWorkerEventKind::Progress && kind != TWorkerEventKind::DataLength) FlushProgress();
  TWorkerEvent event;
  event.Kind = kind;
  event.Report = Report;
  // The task keeps the holder alive. Its inner pointer is checked when the task runs on the main
  // thread, where null means the manager is gone.
  std::shared_ptr<IWorkerSink*> sink = sink_;
  if (!sink) return;
  // The termination is posted to the same queue after Execute returns, so the
  // object is still alive when this runs.
  platform::MainQueue()->PostTask([this, sink, event = std::move(event)] {
    if (*sink != nullptr) (*sink)->WorkerEvent(*this, event);
  });
}

void TDownloadWorker::PostStatus(int32_t status) {
  Report.Status = status;
  Deliver(TWorkerEventKind::Status);
}

void TDownloadWorker::FlushProgress() {
  if (heldLength_ > 0) {
    // The held length fits 32 bits here because PostDataLength sends a sum early once it would
    // exceed INT32_MAX.
    Report.DataLength = static_cast<int32_t>(heldLength_);
    heldLength_ = 0;
    Deliver(TWorkerEventKind::DataLength);
  }
  if (progressHeld_) {
    progressHeld_ = false;
    Deliver(TWorkerEventKind::Progress);
  }
}

void TDownloadWorker::PostProgress(int64_t received) {
  Report.Received = received;
  progressHeld_ = true;
  const uint32_t now = platform::GetTickCount();
  // The first report goes out at once. For example, after a report at tick 1000, one at 1040 is
  // held and the timer armed; a report at 1100 or later goes out directly.
  if (progressSent_ && platform::TicksSince(lastProgressTick_, now) < kProgressIntervalMs) {
    ArmFlushTimer();
    return;
  }
  progressSent_ = true;
  lastProgressTick_ = now;
  FlushProgress();
}

namespace {
constexpr uint64_t kFlushTimerId = 1;
}  // namespace

void TDownloadWorker::ArmFlushTimer() {
  // The timer is not armed twice, and never after the result.
  if (flushTimerOn_ || finished_.load()) return;
  if (flushWindow_ == 0) {
    // The window is made once, on first need. Its procedure captures the shared pointer and not
    // `this`, so it outlives the worker safely.
    flushTarget_ = std::make_shared<std::atomic<TDownloadWorker*>>(this);
    std::shared_ptr<std::atomic<TDownloadWorker*>> target = flushTarget_;
    flushWindow_ = platform::AllocateHWnd([target](platform::TMessage& message) {
      if (message.Msg != platform::WM_TIMER) return;
      if (TDownloadWorker* worker = target->load()) worker->FlushTimerTick();
    });
    // Without a window no timer runs, and held progress waits for the next report or event.
    if (flushWindow_ == 0) return;
  }
  // This records whether the timer was actually set, so a failed SetTimer is tried again on the
  // next arm.
  flushTimerOn_ = platform::SetTimer(flushWindow_, kFlushTimerId, kProgressIntervalMs);
}

void TDownloadWorker::FlushTimerTick() {
  // Each tick kills the timer, so it fires once per arming.
  platform::KillTimer(flushWindow_, kFlushTimerId);
  flushTimerOn_ = false;
  if (!progressHeld_ && heldLength_ == 0) return;
  const uint32_t now = platform::GetTickCount();
  // A report sent since arming moved lastProgressTick_, so the remaining hold is timed again from
  // a fresh arming.
  if (platform::TicksSince(lastProgressTick_, now) < kProgressIntervalMs) {
    ArmFlushTimer();
    return;
  }
  progressSent_ = true;
  lastProgressTick_ = now;
  FlushProgress();
}

void TDownloadWorker::DropFlushTimer() {
  if (flushWindow_ == 0) return;
  platform::DestroyWindow(flushWindow_);
  flushWindow_ = 0;
  flushTimerOn_ = false;
}

void TDownloadWorker::PostHeader() {
  Deliver(TWorkerEventKind::Header);
}

void TDownloadWorker::PostDataLength(int32_t length) {
  if (length <= 0) return;
  // The sum goes out as one 32-bit length: a sum that would not fit goes first.
  if (heldLength_ + length > INT32_MAX) {
    Report.DataLength = static_cast<int32_t>(heldLength_);
    heldLength_ = 0;
    Deliver(TWorkerEventKind::DataLength);
  }
  heldLength_ += length;
  ArmFlushTimer();
}

void TDownloadWorker::PostResult(int32_t code) {
  // The exchange lets only the first call through, even if two threads race.
  if (finished_.exchange(true)) return;
  Report.ResultCode = code;
  Deliver(TWorkerEventKind::Result);
  // Nothing is held after the result: its timer goes with it.
  DropFlushTimer();
}

void TDownloadWorker::PostError(int32_t code) {
  // ResultCode is changed for this snapshot only and then restored, so later snapshots carry the
  // earlier value.
  TWorkerReport saved = Report;
  Report.ResultCode = code;
  Deliver(TWorkerEventKind::Error);
  Report.ResultCode = saved.ResultCode;
}

void TDownloadWorker::AskRedirect(const std::string& newUrl, std::string& localName, bool& refuse) {
  // Refusal is preset, so every early return refuses.
  refuse = true;
  std::shared_ptr<IWorkerSink*> sink = sink_;
  if (!sink) return;
  // Held progress goes out before the worker blocks, so the main thread sees it ahead of the
  // question.
  FlushProgress();
  std::string answerName;
  // Locals take the answer, so the caller's outputs are written only when Synchronize actually
  // ran. A missing sink leaves the refusal in place.
  bool answerRefuse = true;
  const bool ran = Synchronize([&] {
    if (*sink == nullptr) return;
    answerRefuse = false;
    (*sink)->WorkerRedirect(*this, newUrl, answerName, answerRefuse);
  });
  if (!ran) return;
  localName = answerName;
  refuse = answerRefuse;
}

}  // namespace quarrion
