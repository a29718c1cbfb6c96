// The worker contract: what a download worker (one item's transfer on its own
// thread) reports to the download manager and how the manager commands it; the
// status and result codes both sides share. The manager and the worker units
// build on this header and on nothing of each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/JX_types.h"
#include "platform/MessageQueue.h"
#include "platform/ProjectFolder.h"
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
// A scheme the HTTP client does not speak (https): its status, which the
// manager also gives an item of a scheme no worker takes.
inline constexpr int32_t kResultNotImplemented = 501;
// Results the manager itself gives an item (never reported by a worker).
inline constexpr int32_t kResultUnsupportedScheme = 40001;
inline constexpr int32_t kResultRenameFailed = 40002;
inline constexpr int32_t kResultNoWorker = 40003;
// The owner refused a redirect and failed the item (a redirect loop); the
// item keeps the error text the owner gave it.
inline constexpr int32_t kResultRedirectFailed = 40004;

// Scheme kinds of an item address.
enum class TSchemeKind : int32_t { Other = 0, Http = 1, Https = 2, Ftp = 3 };

// ----------------------------------------------------------------------------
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
// Byte progress is coalesced, so a fast transfer cannot flood the main queue:
// progress and data-length reports go out at most once per
// kProgressIntervalMs of the tick clock (TickClock.h). What is held back in
// between goes out with the next one, or before any other event, so the
// manager always sees the last running total, and the lengths of the blocks
// held back arrive summed in one data-length report. A worker that pumps its
// own queue while it waits also sends what it holds once the interval has
// passed with nothing more arriving (a stalled transfer shows its last figure).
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
class TKeptConnections;
class TMyFileStream;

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
  // Set by the manager before Start: where an HTTP worker finds a connection an
  // earlier item left open and leaves its own for the next one. Null: none kept.
  std::shared_ptr<TKeptConnections> KeptConnections;
  // Set by the manager before Start: the project folder, through which alone
  // the worker opens, makes and renames its files. Null: it writes nothing.
  std::shared_ptr<const platform::TProjectFolder> Folder;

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

  // The shortest time between two progress reports of one worker (and so of
  // one slot): about ten a second, whatever the speed.
  static constexpr uint32_t kProgressIntervalMs = 100;

 protected:
  // Worker thread: the command handlers; the worker's client is touched here only.
  virtual void DoStop() = 0;
  virtual void DoPause() {}
  virtual void DoUnpause() {}

  // Worker thread: raise an event with a snapshot of Report.
  void PostStatus(int32_t status);      // sets Report.Status
  void PostProgress(int64_t received);  // sets Report.Received; coalesced
  void PostHeader();
  void PostDataLength(int32_t length);  // adds to the held length; coalesced
  // Once: sets Report.ResultCode; later calls do nothing.
  void PostResult(int32_t code);
  void PostError(int32_t code);
  // Asks the main thread (Synchronize) for the local file of a redirect target.
  // Without a manager, or when the main thread cannot answer, it is refused.
  void AskRedirect(const std::string& newUrl, std::string& localName, bool& refuse);
  // Worker thread: the item's file `path` opened for writing (and reading
  // with `read`) through Folder, made when missing (with the folders on its
  // way when `makeFolders`); null when it cannot be, and OpenFailureText
  // then says why.
  std::unique_ptr<TMyFileStream> OpenItemFile(const std::string& path, bool read, bool makeFolders = false);
  std::string OpenFailureText(const std::string& path) const;

  // The worker's request description, owned by the worker thread once started.
  TUrlInfo UrlInfo;
  // The worker's report fields, owned by the worker thread; each Post* copies them.
  TWorkerReport Report;

 private:
  void Deliver(TWorkerEventKind kind);
  // Sends what progress is held back: the summed lengths, then the total.
  void FlushProgress();
  // Worker thread: a timer on the worker's own queue that sends what is held
  // when the interval has passed; gone once the result is out.
  void ArmFlushTimer();
  void FlushTimerTick();
  void DropFlushTimer();
  void PostCommand(void (TDownloadWorker::*command)());

  TSchemeKind kind_;
  std::string url_;
  int openError_ = 0;  // why the last OpenItemFile failed
  int32_t slotIndex_ = 0;
  std::shared_ptr<IWorkerSink*> sink_;  // main thread reads it; null inside: manager gone
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> finished_{false};
  // Worker thread: the progress held back since the last report went out.
  bool progressHeld_ = false;
  int64_t heldLength_ = 0;
  bool progressSent_ = false;
  uint32_t lastProgressTick_ = 0;
  platform::HWND flushWindow_ = 0;
  bool flushTimerOn_ = false;
  // What the flush window's procedure reaches; cleared when the worker goes,
  // so a window its thread's queue still holds then calls nothing.
  std::shared_ptr<std::atomic<TDownloadWorker*>> flushTarget_;
};

// Makes the worker for an item: kind Http or Ftp, the filled request
// description. Null when it cannot make one (the item then fails).
using TWorkerFactory =
    std::function<std::unique_ptr<TDownloadWorker>(TSchemeKind kind, const TUrlInfo& urlInfo)>;

}  // namespace quarrion
