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
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/DownloadWorker.h"
#include "foundation/JX_types.h"
#include "platform/MessageQueue.h"
#include "platform/Thread.h"

namespace quarrion {

// Messages of the manager's hidden window and the one it posts to its owner.
inline constexpr platform::UINT WM_PUMPQUEUE = platform::WM_USER + 4;    // 1028
inline constexpr platform::UINT WM_NEXTAUTH = platform::WM_USER + 5;     // 1029
inline constexpr platform::UINT WM_PROJECTDONE = platform::WM_USER + 3;  // 0x403, lParam 1 = stopped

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
  // Ours: the files this fetch's followed redirects left moved pages at. A
  // moved page that an older copy's file would give way to waits under its
  // partial name until the fetch ends (SettleMovedPages).
  std::vector<std::string> MovedPages;
  // Ours: the file, the address and the item the project has already that
  // this fetch's last redirect led to: its moved page stands in for an older
  // copy only once that item is saved (null item: judged by its file).
  std::string KnownTarget, KnownTargetUrl;
  TDownload* KnownTargetItem = nullptr;

  void Reset(int32_t index);
};

// Stop causes of a slot.
inline constexpr uint8_t kStopNone = 0;
inline constexpr uint8_t kStopHeader = 1;          // the owner cancelled at the header (limits)
inline constexpr uint8_t kStopRedirect = 2;        // a redirect was refused
inline constexpr uint8_t kStopCancel = 3;          // the person cancelled the item (CancelSlot)
inline constexpr uint8_t kStopAll = 4;             // the whole run stops (StopAll)
inline constexpr uint8_t kStopRedirectFailed = 5;  // a redirect was refused and the item failed by the owner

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
  // The open project's folder: every file of an item is made, renamed and
  // removed through it, and its workers write through it. Null: nothing is
  // written, and every item fails.
  std::shared_ptr<const platform::TProjectFolder> Folder;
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

  // Makes the workers (the crawl controller plugs in the item threads, tests
  // their fakes); until one is set every item fails with kResultNoWorker.
  void SetWorkerFactory(TWorkerFactory factory) { factory_ = std::move(factory); }

  // --- Events, each fired only when bound; all on the main thread. ---
  std::function<void(TDownloadManager&, const TDownloadItem&)> OnSlotStatus;
  std::function<void(TDownloadManager&, int32_t listIndex)> OnItemChanged;
  std::function<void(TDownloadManager&, int32_t listIndex)> OnItemStarted;
  // Refusing while setting dfError on the item fails it with the item's own
  // ErrorText (kResultRedirectFailed); refusing without it is judged by the
  // item's other flags. A redirect to an item the project has already names
  // it in `target` (its file in `localName`): the moved page replaces the
  // item's copy once that item is saved, and waits for its outcome meanwhile.
  std::function<void(TDownloadManager&, const std::string& newUrl, std::string& localName, TDownload& item,
                     bool& refuse, TDownload*& target)>
      OnRedirect;
  // A fetch that followed redirects ended without saving its item (it failed,
  // stopped, or tries again from the start): its moved pages are gone, and the
  // owner puts the item back at the address and file it had before them.
  std::function<void(TDownloadManager&, TDownload& item)> OnRedirectFailed;
  std::function<void(TDownloadManager&)> OnSlotsChanged;
  std::function<void(TDownloadManager&, int32_t listIndex, bool& cancel)> OnHeader;
  std::function<void(TDownloadManager&, int32_t byteCount)> OnThreadNotify;
  // Asked of an item that finished whole: true when the owner writes the
  // item's file itself from the partial file (a page it rewrites). The partial
  // file then keeps its name and the item gets rfPartialKept; the owner puts
  // the file in place, or renames the partial file when it does not.
  std::function<bool(TDownloadManager&, const TDownload& item)> OnOwnerWritesFile;
  std::function<void(TDownloadManager&, int32_t requested, int32_t queued, int32_t running)> OnCounters;
  // The site login question: returns the modal result (1 OK) and the login.
  // Unbound: every site is refused.
  std::function<int32_t(TDownloadManager&, const std::string& site, std::string& userName,
                        std::string& password)>
      OnSiteLogin;

  // The name an item's file has while it is being fetched.
  static std::string PartialOf(const TDownload& item);
  // The request a fetch of `item` makes, from the item's address, login and
  // flags and this manager's settings: the worker kind that takes it and what
  // it asks for. Looks at no file, reads no cookie and changes nothing; the
  // start of the fetch adds the cookies, the slot and the resume offset (from
  // the partial file's size). False for an address no worker takes.
  bool BuildRequest(const TDownload& item, TSchemeKind& kind, TUrlInfo& info) const;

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
  // Items whose moved page waits for the outcome of the item it leads to.
  std::size_t WaitingMoveCount() const { return moves_.size(); }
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
  // `keepPartial`: the run's stop took the item's next attempt away, and its
  // partial file stays for resuming; else (a cancel) it goes.
  void CancelItem(TDownload& item, bool keepPartial);
  bool WorkerListed(const TDownloadWorker* worker) const;
  void AbortSlotWorker(TDownloadSlot& slot, uint8_t cause);
  void ReleaseSlot(TDownloadSlot& slot);
  void FailWithoutWorker(TDownloadSlot& slot, TDownload& item, int32_t code, std::string_view text);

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
  // The moved pages still under their partial names take their files' places
  // when `place` (the fetch saved its item), or go, leaving the older copies;
  // then the item goes back to where it was before its redirects.
  void SettleMovedPages(TDownloadSlot& slot, bool place);
  void SettleMoves(std::vector<std::string>& pages, TDownload* item, bool place);

  // A fetch redirected to an item the project has already: its moved page
  // may be the item's copy only once the item it leads to (followed to the
  // end of its chain) is saved, now or by an earlier run whose copy stays.
  // Until that item has an outcome in this run the fetch waits here, its
  // moved pages under their partial names and its slot free for others.
  enum class TTargetOutcome { Saved, Lost, Pending, Loop };
  struct TWaitingMove {
    TDownload* Item = nullptr;
    TDownload* Target = nullptr;
    std::string TargetFile, TargetUrl;
    std::vector<std::string> MovedPages;
    bool InLoop = false;  // a fetch the chain came back to: it fails whatever its target does
  };
  TTargetOutcome OutcomeOf(const TDownload* self, const TDownload* target,
                           const std::string& targetFile) const;
  // The item is queued, served by a slot (running, waiting, asking a login)
  // or waiting for its own target: this run still gives it an outcome.
  bool Holds(const TDownload& item) const;
  // Makes the moved page the item's copy (true), or fails the item (its
  // target lost or a loop) and keeps every copy, saying where it was sent.
  bool PlaceMovedPage(TDownload& item);
  void FailMovedPage(TDownload& item, TTargetOutcome outcome, const std::string& targetUrl);
  void WaitForTarget(TDownloadSlot& slot, TDownload& item);
  // Marks the waiting fetches of the loop that `self` closes by its redirect to `target`.
  void MarkLoop(const TDownload* self, const TDownload* target);
  void ConcludeMove(TWaitingMove move, TTargetOutcome outcome);
  // The waiting fetches whose target has an outcome now are concluded; with
  // `onlyTo`, those waiting for that item alone.
  void SettleWaitingMoves(const TDownload* onlyTo);
  // The files of an item, reached through Folder only.
  bool PathExists(const std::string& path) const;
  void RemoveIfPresent(const std::string& path) const;
  int64_t FileSizeOf(const std::string& path) const;  // -1 when there is no such file
  bool RenameOver(const std::string& from, const std::string& to) const;
  // Makes the folder of the item's partial file; false, with why not in
  // `why`, when the item's `file` is no place an item may take, when the
  // folder cannot be made, or when a link stands on its way or at the
  // partial file's name.
  bool PreparePartial(const std::string& partial, const std::string& file, std::string& why) const;
  // The partial file of an item the run's stop interrupted: kept for Recover,
  // which resumes from its end, when it holds bytes and the item is not saved
  // already; Received is then its size. Otherwise it goes.
  void KeepPartialForResume(TDownload& item) const;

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
  // Fetches waiting for the item their moved page leads to, by the waiting
  // item, and the waiting items by that item; items whose end may conclude
  // some, taken in turn (a conclusion ends an item too).
  std::unordered_map<const TDownload*, TWaitingMove> moves_;
  std::unordered_multimap<const TDownload*, TDownload*> movesTo_;
  std::deque<const TDownload*> endedTargets_;
  bool settlingMoves_ = false;
  // Connections finished HTTP items left open; closed a moment after a run ends.
  std::shared_ptr<TKeptConnections> kept_;
  std::shared_ptr<IWorkerSink*> sinkLink_;
  // The content types seen last: items of one type share its text, as a
  // site has few types and a project may hold hundreds of thousands of items.
  std::vector<TSharedText> contentTypes_;
  std::size_t nextContentType_ = 0;
  TSharedText SharedContentType(std::string_view type);
};

}  // namespace quarrion
