// The download manager: runs one project's items over a fixed number of
// connection slots, one worker thread per busy slot, with retries, the delay
// between downloads, site logins and the end-of-run message. It owns the queue,
// the slots, the waiting and login lists and the remembered site logins; the
// items themselves belong to the crawl controller's list.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/JX_types.h"
#include "platform/MessageQueue.h"
#include "platform/Thread.h"

namespace quarrion {

// Download status codes the workers report (the texts: StatusToText).
enum : int32_t {
  dsInitialize = 1,
  dsResolving = 2,
  dsResolved = 3,
  dsFinding = 4,
  dsConnecting = 5,
  dsConnected = 6,
  dsRedirected = 7,
  dsDisconnected = 8,
  dsLoggingIn = 9,
  dsAuthorizing = 10,
  dsLoggedIn = 11,
  dsSwitchingType = 12,
  dsNegotiating = 13,
  dsReceivingHeader = 14,
  dsSendingRequest = 15,
  dsStartDownloading = 16,
  dsDownloading = 17,
  dsEndDownloading = 18,
  dsComplete = 19,
  dsCheckingResume = 20,
  dsCheckingSize = 21,
  dsCanceled = 22,
  dsPaused = 23,
  dsError = 24,
  dsResumeError = 25,
  dsLoggingError = 26,
  dsWaitingResponse = 27,
  dsWaitingComponent = 28,
  dsReady = 29,
  dsTimeOut = 30,
  dsPreparingFile = 31,
  dsAborting = 33,
};
// The text of a status code; only the low 7 bits count, unknown codes give "".
std::string StatusToText(int32_t status);

// Result codes of both worker kinds that the manager tells apart.
inline constexpr int32_t kResultComplete = 0;
inline constexpr int32_t kResultNoResult = 1;  // the worker ended without reporting one
inline constexpr int32_t kResultFtpComplete = 20001;
inline constexpr int32_t kResultFtpStopped = 20003;
inline constexpr int32_t kResultIncomplete = 20010;
inline constexpr int32_t kResultNotModified = 20015;
inline constexpr int32_t kResultFileOpen = 20030;
inline constexpr int32_t kResultFileWrite = 20031;
inline constexpr int32_t kResultTimeOut = 20050;
inline constexpr int32_t kResultFtpNoFile = 20060;
inline constexpr int32_t kResultResumeIgnored = 20206;
inline constexpr int32_t kResultResumeUnconfirmed = 20216;
inline constexpr int32_t kResultRedirectedToFtp = 20302;
inline constexpr int32_t kResultFtpNotFound = 20404;
inline constexpr int32_t kResultLoginRefused = 31530;
// Results the manager itself gives an item (never reported by a worker).
inline constexpr int32_t kResultUnsupportedScheme = 40001;
inline constexpr int32_t kResultRenameFailed = 40002;
inline constexpr int32_t kResultNoWorker = 40003;

// Messages of the manager's hidden window and the one it posts to its owner.
inline constexpr platform::UINT WM_PUMPQUEUE = platform::WM_USER + 4;    // 1028
inline constexpr platform::UINT WM_NEXTAUTH = platform::WM_USER + 5;     // 1029
inline constexpr platform::UINT WM_PROJECTDONE = platform::WM_USER + 3;  // 0x403, lParam 1 = stopped

// Scheme kinds of an item address.
enum class TSchemeKind : int32_t { Other = 0, Http = 1, Https = 2, Ftp = 3 };

// ----------------------------------------------------------------------------
// The worker contract.
//
// A worker is a thread that downloads one item into its partial file. The
// manager makes it through a factory (so tests use fake workers), binds it,
// and starts it; it frees itself on termination. Everything the worker
// reports is raised on its own thread with the Post* calls below: each takes a
// snapshot of the worker's report fields and hands it to the main thread's
// queue, so the manager sees every event on the main thread, in the order the
// worker raised it, with the values as they were at that moment. The redirect
// question waits for its answer (Synchronize). The termination is delivered by
// the thread class after the worker's last event.
//
// What a worker must do: report with the Post* calls only (never touch the
// manager or the item), post exactly one result before Execute returns (one
// that ends without a result is judged as result 1), and write the body into
// UrlInfo.TempFile (the item's file + ".JX"). Report.Received counts the bytes
// of this transfer only; the manager adds UrlInfo.ResumeFrom.
//
// Commands go the other way through the worker's own queue: Stop, Pause and
// Unpause may be called from any thread; they only post, and the worker
// performs them on its own thread (DoStop, DoPause, DoUnpause), so nobody
// touches the worker's client from outside.
// ----------------------------------------------------------------------------

// What a worker reports, copied at the moment of each event.
struct TWorkerReport {
  int32_t Status = 0;           // last status code (ds...)
  int64_t Received = 0;         // bytes this transfer wrote (ResumeFrom not counted)
  int32_t DataLength = 0;       // length of the last data block
  int32_t ResumeState = -1;     // -1 unknown or refused, 0 ranges ignored, 1 resumes
  int64_t ContentLength = -1;   // whole size announced by the server, -1 unknown
  TDateTime LastModified = -1;  // server date of the body, -1 unknown
  std::string ContentType;      // as the server sent it, lower case
  std::string ErrorText;        // reason of a failure
  int32_t ResultCode = 0;       // the result, valid in a result event
};

enum class TWorkerEventKind : uint8_t {
  Status,      // Report.Status changed
  Progress,    // a block was written; Report.Received is the running total
  Header,      // a usable answer header; the header fields are set
  DataLength,  // a block arrived; Report.DataLength is its length
  Result,      // the transfer ended with Report.ResultCode (once)
  Error,       // an FTP error event (Report.ResultCode); the manager ignores it
};

struct TWorkerEvent {
  TWorkerEventKind Kind = TWorkerEventKind::Status;
  TWorkerReport Report;
};

class TDownloadWorker;

// The manager side of the contract; called on the main thread only.
class IWorkerSink {
 public:
  virtual ~IWorkerSink() = default;
  virtual void WorkerEvent(TDownloadWorker& worker, const TWorkerEvent& event) = 0;
  // A redirect is being followed: answer the local file for `newUrl`, or refuse it.
  virtual void WorkerRedirect(TDownloadWorker& worker, const std::string& newUrl, std::string& localName,
                              bool& refuse) = 0;
  // After the worker's last event; the worker frees itself right after.
  virtual void WorkerTerminated(TDownloadWorker& worker) = 0;
};

// Base of the HTTP and FTP workers. Lifetime: started by the manager with
// FreeOnTerminate set; it deletes itself on the main thread after the
// termination, and nothing else deletes it.
class TDownloadWorker : public platform::TThread {
 public:
  // Copies the request description; nothing runs before Start.
  TDownloadWorker(TSchemeKind kind, const TUrlInfo& urlInfo);
  ~TDownloadWorker() override;

  TSchemeKind Kind() const { return kind_; }
  // Copies taken at construction (the worker may change its own UrlInfo later).
  const std::string& Url() const { return url_; }
  int32_t SlotIndex() const { return slotIndex_; }

  // Set by the manager before Start (HTTP workers use them).
  bool SendReferer = false;
  bool PositionAtResume = false;
  bool HandleRedirects = false;
  bool UseCookies = false;
  int32_t ThrottleRate = 0;

  // Set by the manager before Start; the worker reports through it.
  void BindSink(std::shared_ptr<IWorkerSink*> sink) { sink_ = std::move(sink); }

  // Any thread. Ends the transfer (the HTTP worker's Stop, the FTP worker's
  // Abort); a result follows. Posted to the worker's own queue; nothing when
  // the worker has ended. StopRequested() turns true at once.
  void Stop();
  void Pause();
  void Unpause();
  bool StopRequested() const { return stopRequested_.load(); }
  // True once a result has been posted.
  bool ResultPosted() const { return finished_.load(); }

 protected:
  // Worker thread: the command handlers; the worker's client is touched here only.
  virtual void DoStop() = 0;
  virtual void DoPause() {}
  virtual void DoUnpause() {}

  // Worker thread: raise an event with a snapshot of Report.
  void PostStatus(int32_t status);      // sets Report.Status
  void PostProgress(int64_t received);  // sets Report.Received
  void PostHeader();
  void PostDataLength(int32_t length);  // sets Report.DataLength
  // Once: sets Report.ResultCode; later calls do nothing.
  void PostResult(int32_t code);
  void PostError(int32_t code);
  // Asks the main thread (Synchronize) for the local file of a redirect target.
  // Without a manager, or when the main thread cannot answer, it is refused.
  void AskRedirect(const std::string& newUrl, std::string& localName, bool& refuse);

  // The worker's request description, owned by the worker thread once started.
  TUrlInfo UrlInfo;
  // The worker's report fields, owned by the worker thread; each Post* copies them.
  TWorkerReport Report;

 private:
  void Deliver(TWorkerEventKind kind);
  void PostCommand(void (TDownloadWorker::*command)());

  TSchemeKind kind_;
  std::string url_;
  int32_t slotIndex_ = 0;
  std::shared_ptr<IWorkerSink*> sink_;  // main thread reads it; null inside: manager gone
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> finished_{false};
};

// Makes the worker for an item: kind Http or Ftp, the filled request
// description. Null when it cannot make one (the item then fails).
using TWorkerFactory =
    std::function<std::unique_ptr<TDownloadWorker>(TSchemeKind kind, const TUrlInfo& urlInfo)>;

// ----------------------------------------------------------------------------
// The manager.
// ----------------------------------------------------------------------------

// One connection slot.
struct TDownloadSlot {
  TDownload* Item = nullptr;
  TDownloadWorker* Thread = nullptr;  // not owned: the worker frees itself
  int32_t Index = 0;
  uint8_t LastStatus = 0;  // 0, 22 cancelled, 26 waiting for a login
  uint8_t Busy = 0;
  int32_t Countdown = 0;
  int32_t Attempts = 0;
  // Ours: why the engine stopped this slot's worker, so its result is judged
  // by that and not by the abort code the stop produces.
  uint8_t StopCause = 0;
  int64_t ResumeFrom = 0;  // where this transfer started in the file
  // Ours: a worker runs for the slot or its item waits for a login answer
  // (EngagedCount counts these, so it cannot drift from the slots).
  bool Engaged = false;
  bool ResultSeen = false;     // the current worker's result has been judged
  bool CountedQueued = false;  // waits the delay before its item's first start (in QueuedCount)

  void Reset(int32_t index);
};

// Stop causes of a slot.
inline constexpr uint8_t kStopNone = 0;
inline constexpr uint8_t kStopHeader = 1;    // the owner cancelled at the header (limits)
inline constexpr uint8_t kStopRedirect = 2;  // a redirect was refused
inline constexpr uint8_t kStopCancel = 3;    // CancelSlot or StopAll

// A slot's line in the connection list; -1 in a number: not known.
struct TDownloadItem {
  int32_t Slot = 0;
  std::string StatusText;
  std::string Url;
  int64_t Size = -1;
  int64_t Received = -1;
  int32_t Percent = -1;
};

class TDownloadManager final : private IWorkerSink {
 public:
  explicit TDownloadManager(platform::HWND ownerWindow);
  ~TDownloadManager() override;
  TDownloadManager(const TDownloadManager&) = delete;
  TDownloadManager& operator=(const TDownloadManager&) = delete;

  // --- Configuration (from the program options and the open project). ---
  int32_t RetryCount = 1;
  bool SetFileTime = false;
  int32_t DownloadDelay = 0;
  int32_t TimeOut = 30;
  std::string UserAgent;
  bool UseCookies = false;
  bool UseHttpProxy = false;
  std::string HttpProxyHost, HttpProxyPort, HttpProxyUser, HttpProxyPass;
  bool PassiveFtp = false;
  bool UseFtpProxy = false;
  std::string FtpProxyHost, FtpProxyPort, FtpProxyUser, FtpProxyPass;
  int32_t AuthMode = 1;  // 0 project login, 1 ask per site, 2 ignore protected sites, 3 stop there
  std::string UserName, Password;
  // How often the retry timer looks at the tick clock; it counts whole seconds
  // of the clock (platform::TickClock), so a manual clock steps it in tests.
  uint32_t RetryTimerInterval = 1000;
  // One look of the retry timer at the clock: the waiting slots count down the
  // whole seconds passed since the last look. The timer calls it; a test that
  // steps a manual clock calls it at once instead of waiting for the timer.
  void RetryTimerTick();
  // Takes the options the manager reads (connections included).
  void ApplyOptions(const TJXoptions& options);
  // Takes the project's authentication mode and login.
  void ApplyProject(const TJXprojectOption& project);

  // Makes the workers; DefaultWorkerFactory until something else is set.
  void SetWorkerFactory(TWorkerFactory factory) { factory_ = std::move(factory); }
  // The item threads: THttpDwld for http; ftp items get no worker until the FTP
  // item thread exists (they then fail and the run goes on).
  static TWorkerFactory DefaultWorkerFactory();

  // --- Events, each fired only when bound; all on the main thread. ---
  std::function<void(TDownloadManager&, const TDownloadItem&)> OnSlotStatus;
  std::function<void(TDownloadManager&, int32_t listIndex)> OnItemChanged;
  std::function<void(TDownloadManager&, int32_t listIndex)> OnItemStarted;
  std::function<void(TDownloadManager&, const std::string& newUrl, std::string& localName, TDownload& item,
                     bool& refuse)>
      OnRedirect;
  std::function<void(TDownloadManager&)> OnSlotsChanged;
  std::function<void(TDownloadManager&, int32_t listIndex, bool& cancel)> OnHeader;
  std::function<void(TDownloadManager&, int32_t byteCount)> OnThreadNotify;
  std::function<void(TDownloadManager&, int32_t requested, int32_t queued, int32_t running)> OnCounters;
  // The site login question: returns the modal result (1 OK) and the login.
  // Unbound: every site is refused.
  std::function<int32_t(TDownloadManager&, const std::string& site, std::string& userName,
                        std::string& password)>
      OnSiteLogin;

  // --- Operations (main thread). ---
  void Reset();
  void SetMaxConnections(int32_t count);
  void AddDownload(TDownload& item);
  int32_t ActiveThreadCount() const;
  int32_t IsSlotBusy(int32_t index) const;
  void CancelSlot(int32_t index);
  void StopAll();

  // --- State, read-only for the owner. ---
  platform::HWND OwnerWindow() const { return ownerWindow_; }
  platform::HWND Window() const { return window_; }
  int32_t SlotCount() const { return static_cast<int32_t>(slots_.size()); }
  const TDownloadSlot& Slot(int32_t index) const { return *slots_[static_cast<std::size_t>(index)]; }
  int32_t EngagedCount() const;
  bool Stopping() const { return stopping_; }
  bool Active() const { return active_; }
  int32_t QueuedCount() const { return queuedCount_; }
  int32_t RunningCount() const { return runningCount_; }
  int32_t RequestedCount() const { return requestedCount_; }
  int32_t PendingSlotCount() const { return pendingSlotCount_; }
  std::size_t QueueLength() const { return queue_.size(); }
  std::size_t WaitingLength() const { return waiting_.size(); }
  std::size_t AuthQueueLength() const { return authQueue_.size(); }
  const std::vector<TSitePassword>& SitePasswords() const { return sitePasswords_; }

  // The cookies of the platform cookie store for an address, trimmed.
  static std::string GetUrlCookies(const std::string& url);

 private:
  void WndProc(platform::TMessage& message);
  void ProcessQueue();
  void ProcessAuthQueue();
  void StartNext();
  void StartDownload(TDownloadSlot& slot, TDownload* item);
  void CountDownWaiting();
  void FlushWaiting();
  TDownloadSlot* FreeSlot();
  bool IsWaiting(const TDownloadSlot* slot) const;
  bool SaveFinishedFile(TDownload& item);
  bool LoginNeeded(TDownloadSlot& slot, TDownload& item, int32_t code, const TWorkerReport& report);
  void CancelItem(TDownload& item);
  bool WorkerListed(const TDownloadWorker* worker) const;
  void AbortSlotWorker(TDownloadSlot& slot);
  void ReleaseSlot(TDownloadSlot& slot);
  void FailWithoutWorker(TDownloadSlot& slot, TDownload& item, int32_t code, const char* text);
  static std::string PartialOf(const TDownload& item);

  // IWorkerSink
  void WorkerEvent(TDownloadWorker& worker, const TWorkerEvent& event) override;
  void WorkerRedirect(TDownloadWorker& worker, const std::string& newUrl, std::string& localName,
                      bool& refuse) override;
  void WorkerTerminated(TDownloadWorker& worker) override;

  void ThreadStatus(TDownloadSlot& slot, const TWorkerReport& report);
  void ThreadProgress(TDownloadSlot& slot, const TWorkerReport& report);
  void ThreadHeader(TDownloadSlot& slot, TDownloadWorker& worker, const TWorkerReport& report);
  void ThreadDataReceived(const TWorkerReport& report);
  void ThreadDone(TDownloadSlot& slot, const TWorkerReport& report);

  TDownloadSlot* SlotOf(const TDownloadWorker& worker);
  void ReportSlot(const TDownloadSlot& slot, const std::string& text, bool withUrl, int32_t percent,
                  int64_t received, int64_t size);
  void ClearSlotLine(const TDownloadSlot& slot);
  void FireCounters();
  void FireItemChanged(const TDownload& item);
  void PostPump();
  void DeletePartial(const TDownload& item) const;

  platform::HWND ownerWindow_ = 0;
  platform::HWND window_ = 0;
  std::deque<TDownload*> queue_;
  // The addresses of the queued items, so that refusing a duplicate does not
  // walk the whole queue for every new item.
  std::unordered_set<std::string> queuedUrls_;
  mutable std::mutex threadsLock_;  // guards threads_
  std::vector<TDownloadWorker*> threads_;
  std::vector<std::unique_ptr<TDownloadSlot>> slots_;
  std::vector<TDownloadSlot*> waiting_;
  std::vector<TDownloadSlot*> authQueue_;
  std::vector<TSitePassword> sitePasswords_;
  bool stopping_ = false;
  int32_t pendingSlotCount_ = 0;
  bool retryTimerOn_ = true;
  uint32_t lastTick_ = 0;
  bool active_ = false;
  int32_t queuedCount_ = 0;
  int32_t runningCount_ = 0;
  int32_t requestedCount_ = 0;
  bool authDialogOpen_ = false;
  TDownloadSlot* authSlot_ = nullptr;  // the slot whose login question is open
  bool runOpen_ = false;               // from Reset until the end message
  TWorkerFactory factory_;
  std::shared_ptr<IWorkerSink*> sinkLink_;
};

}  // namespace quarrion
