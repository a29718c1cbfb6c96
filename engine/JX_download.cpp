// The download manager: its queue, slots, events and the judging of results.
#include "engine/JX_download.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <utility>

#include "engine/KeptConnections.h"
#include "foundation/AsciiText.h"
#include "foundation/JX_utilities.h"
#include "foundation/uUrlParser.h"
#include "platform/CookieStore.h"
#include "platform/DateTime.h"
#include "platform/TickClock.h"

namespace quarrion {

// ---------------------------------------------------------------------------
// TDownloadManager
// ---------------------------------------------------------------------------

namespace {

constexpr uint64_t kRetryTimerId = 1;
constexpr uint64_t kIdleTimerId = 2;
// How long connections stay kept once no run is going on.
constexpr std::chrono::milliseconds kKeptAfterRun{2000};
constexpr const char* kAnonymousPassword = "erlv@vafpmlkfi";
constexpr const char* kPartialSuffix = ".JX";
constexpr const char* kUnsupportedText = "Unsupported address";
constexpr const char* kNoWorkerText = "The download could not be started";
constexpr const char* kRenameText = "The downloaded file could not be saved";

std::string Format(const char* format, int a, int b = 0, int c = 0) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, format, a, b, c);
  return buffer;
}

int32_t PercentOf(int64_t received, int64_t size) {
  if (size <= 0) return 0;
  const double p = static_cast<double>(received) * 100.0 / static_cast<double>(size);
  if (!(p >= -2147483648.0 && p <= 2147483647.0)) return 0;
  return static_cast<int32_t>(std::llround(p));
}

// The item record keeps 32-bit sizes (the project file's); a bigger transfer
// saturates there instead of wrapping into a negative count.
int32_t ToItemSize(int64_t value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

TSchemeKind SchemeKindOf(std::string_view protocol) {
  const std::string p = LowerCase(protocol);
  if (p == "http") return TSchemeKind::Http;
  if (p == "https") return TSchemeKind::Https;
  if (p == "ftp") return TSchemeKind::Ftp;
  return TSchemeKind::Other;
}

// The HTTP client's reason for a scheme other than http.
std::string NotImplementedText(std::string_view scheme) {
  return "Protocol \"" + std::string(scheme) + "\" not implemented";
}

// The scheme as written before "://", which SplitUrl leaves empty when it is
// not lower case.
std::string SchemeOf(std::string_view url) {
  const std::size_t colon = url.find("://");
  return colon == std::string_view::npos ? std::string() : LowerCase(url.substr(0, colon));
}

}  // namespace

void TDownloadSlot::Reset(int32_t index) {
  *this = TDownloadSlot();
  Index = index;
}

TDownloadManager::TDownloadManager(platform::HWND ownerWindow)
    : ownerWindow_(ownerWindow), sinkLink_(std::make_shared<IWorkerSink*>(static_cast<IWorkerSink*>(this))) {
  window_ = platform::AllocateHWnd([this](platform::TMessage& message) { WndProc(message); });
  lastTick_ = platform::GetTickCount();
  platform::SetTimer(window_, kRetryTimerId, RetryTimerInterval);
  platform::SetTimer(window_, kIdleTimerId, 1000);
}

TDownloadManager::~TDownloadManager() {
  // Workers still running report into nothing from here on and free themselves.
  *sinkLink_ = nullptr;
  {
    std::lock_guard<std::mutex> guard(threadsLock_);
    for (TDownloadWorker* worker : threads_) worker->Stop();
    threads_.clear();
  }
  platform::DeallocateHWnd(window_);
}

void TDownloadManager::ApplyOptions(const TJXoptions& options) {
  RetryCount = options.RetryFail == 1 ? options.RetryFailTimes : 1;
  SetFileTime = options.GetFileStamp;
  DownloadDelay = options.DownloadDelay;
  TimeOut = options.TimeOut;
  if (options.IdentifyAs < 0 || options.IdentifyAs >= static_cast<int32_t>(IdentifyAsNames.size()))
    UserAgent = options.Identification;
  else
    UserAgent = IdentifyAsNames[static_cast<std::size_t>(options.IdentifyAs)];
  UseCookies = options.EnableCookie == 1;
  UseHttpProxy = options.HttpProxy == 1;
  HttpProxyHost = options.HttpProxyName;
  HttpProxyPort = std::to_string(options.HttpProxyPort);
  HttpProxyUser = options.HttpProxyUser;
  HttpProxyPass = options.HttpProxyPass;
  PassiveFtp = options.FtpPasvMode == 1;
  UseFtpProxy = options.FtpProxy == 1;
  FtpProxyHost = options.FtpProxyName;
  FtpProxyPort = std::to_string(options.FtpProxyPort);
  FtpProxyUser = options.FtpProxyUser;
  FtpProxyPass = options.FtpProxyPass;
  SetMaxConnections(options.NumConnection);
}

void TDownloadManager::ApplyProject(const TJXprojectOption& project) {
  AuthMode = project.Authentication;
  UserName = project.Username;
  Password = project.Password;
}

void TDownloadManager::WndProc(platform::TMessage& message) {
  try {
    switch (message.Msg) {
      case WM_PUMPQUEUE:
        ProcessQueue();
        break;
      case WM_NEXTAUTH:
        ProcessAuthQueue();
        break;
      case platform::WM_TIMER:
        if (message.WParam == kRetryTimerId) RetryTimerTick();
        if (message.WParam == kIdleTimerId && kept_) {
          // A run "ends" each time its slots run dry while pages wait to be
          // parsed, so connections outlive an end for a moment; once the run
          // is over for good the servers get them back.
          kept_->DropIdle(active_ ? std::chrono::milliseconds(TKeptConnections::kMaxIdle) : kKeptAfterRun);
        }
        break;
      default:
        message.Result = platform::DefWindowProc(window_, message.Msg, message.WParam, message.LParam);
        break;
    }
  } catch (...) {
    // A failing handler must not take the queue down with it.
  }
}

void TDownloadManager::Reset() {
  platform::AssertWindowThread(window_, "TDownloadManager::Reset");
  queue_.clear();
  queuedUrls_.clear();
  authQueue_.clear();
  authSlot_ = nullptr;
  sitePasswords_.clear();
  waiting_.clear();
  // A run ends only once every waiting fetch has its outcome; none is left here.
  for (auto& [item, move] : moves_) move.Item->RunFlags &= ~rfWaitingTarget;
  moves_.clear();
  movesTo_.clear();
  endedTargets_.clear();
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // A slot whose worker still runs keeps it, so its termination finds it.
    TDownloadWorker* worker = slots_[i]->Thread;
    slots_[i]->Reset(static_cast<int32_t>(i));
    slots_[i]->Thread = worker;
    if (worker != nullptr) {
      slots_[i]->Busy = 1;
      slots_[i]->Engaged = true;
    }
  }
  stopping_ = false;
  queuedCount_ = 0;
  runningCount_ = 0;
  requestedCount_ = 0;
  retryTimerOn_ = true;
  platform::SetTimer(window_, kRetryTimerId, RetryTimerInterval);
  lastTick_ = platform::GetTickCount();
  runOpen_ = true;
}

void TDownloadManager::SetMaxConnections(int32_t count) {
  if (count <= 0 || count == SlotCount()) return;
  if (active_) {
    pendingSlotCount_ = count;
    return;
  }
  pendingSlotCount_ = 0;
  if (count > SlotCount()) {
    for (int32_t i = SlotCount(); i < count; ++i) {
      auto slot = std::make_unique<TDownloadSlot>();
      slot->Index = i;
      slots_.push_back(std::move(slot));
    }
  } else {
    slots_.resize(static_cast<std::size_t>(count));
  }
  if (OnSlotsChanged) OnSlotsChanged(*this);
}

int32_t TDownloadManager::EngagedCount() const {
  int32_t count = 0;
  for (const auto& slot : slots_)
    if (slot->Engaged) ++count;
  return count;
}

TDownloadSlot* TDownloadManager::FreeSlot() {
  for (auto& slot : slots_)
    if (slot->Busy == 0) return slot.get();
  return nullptr;
}

void TDownloadManager::AddDownload(TDownload& item) {
  platform::AssertWindowThread(window_, "TDownloadManager::AddDownload");
  if (stopping_) return;
  if (queuedUrls_.count(item.Url) != 0 || moves_.count(&item) != 0) return;
  // Where an earlier fetch was redirected says nothing of this one: its
  // result is judged by what its own redirects do.
  item.Flags &= ~(dfMoved | dfRedirectKnown);
  ++requestedCount_;
  active_ = true;
  if (TDownloadSlot* slot = FreeSlot()) {
    slot->Busy = 1;
    StartDownload(*slot, &item);
  } else {
    ++queuedCount_;
    FireCounters();
    queue_.push_back(&item);
    queuedUrls_.insert(item.Url);
  }
}

int32_t TDownloadManager::ActiveThreadCount() const {
  std::lock_guard<std::mutex> guard(threadsLock_);
  return static_cast<int32_t>(threads_.size());
}

int32_t TDownloadManager::IsSlotBusy(int32_t index) const {
  if (index < 0 || index >= SlotCount()) return -1;
  return slots_[static_cast<std::size_t>(index)]->Busy;
}

std::string TDownloadManager::GetUrlCookies(const std::string& url) {
  return std::string(TrimSpace(platform::InternetGetCookie(url)));
}

void TDownloadManager::FireCounters() {
  if (OnCounters) OnCounters(*this, requestedCount_, queuedCount_, runningCount_);
}

void TDownloadManager::FireItemChanged(const TDownload& item) {
  if (OnItemChanged) OnItemChanged(*this, item.ListIndex);
  // An outcome of the item concludes the fetches whose moved page leads to it.
  if (movesTo_.count(&item) != 0) SettleWaitingMoves(&item);
}

void TDownloadManager::ReportSlot(const TDownloadSlot& slot, const std::string& text, bool withUrl,
                                  int32_t percent, int64_t received, int64_t size) {
  if (!OnSlotStatus) return;
  TDownloadItem line;
  line.Slot = slot.Index;
  line.StatusText = text;
  if (withUrl && slot.Item != nullptr) line.Url = slot.Item->Url;
  line.Percent = percent;
  line.Received = received;
  line.Size = size;
  OnSlotStatus(*this, line);
}

void TDownloadManager::ClearSlotLine(const TDownloadSlot& slot) {
  ReportSlot(slot, std::string(), false, -1, -1, -1);
}

void TDownloadManager::PostPump() {
  platform::PostMessage(window_, WM_PUMPQUEUE, 0, 0);
}

std::string TDownloadManager::PartialOf(const TDownload& item) {
  return item.SaveAs + kPartialSuffix;
}

bool TDownloadManager::PathExists(const std::string& path) const {
  struct stat st {};
  return Folder != nullptr && Folder->Stat(path, st);
}

void TDownloadManager::RemoveIfPresent(const std::string& path) const {
  if (Folder != nullptr && !path.empty()) Folder->Remove(path);
}

int64_t TDownloadManager::FileSizeOf(const std::string& path) const {
  struct stat st {};
  // A link at the name is no file of ours, whatever it points to.
  if (Folder == nullptr || !Folder->Stat(path, st) || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool TDownloadManager::RenameOver(const std::string& from, const std::string& to) const {
  return Folder != nullptr && Folder->Rename(from, to);
}

bool TDownloadManager::PreparePartial(const std::string& partial, const std::string& file,
                                      std::string& why) const {
  int error = EXDEV;
  if (Folder != nullptr && (error = Folder->PlaceError(file)) != 0) {
    why = "Cannot open or create the file " + file + ": " + platform::TProjectFolder::ReasonOf(error);
    return false;
  }
  if (Folder != nullptr) {
    const std::size_t slash = partial.rfind('/');
    struct stat st {};
    if (slash == std::string::npos || !Folder->MakeFolders(partial.substr(0, slash))) {
      error = slash == std::string::npos ? EXDEV : errno;
    } else if (Folder->Stat(partial, st) && S_ISLNK(st.st_mode)) {
      error = ELOOP;
    } else {
      // A partial file that has another name too (a snapshot of the folder
      // made with hard links) is that name's file as much as ours: this name
      // is taken from it, and the item starts afresh in a new file.
      if (S_ISREG(st.st_mode) && st.st_nlink > 1) Folder->Remove(partial);
      return true;
    }
  }
  why = "Cannot open or create the file " + partial + ": " + platform::TProjectFolder::ReasonOf(error);
  return false;
}

void TDownloadManager::DeletePartial(const TDownload& item) const {
  if (!item.SaveAs.empty()) RemoveIfPresent(PartialOf(item));
}

void TDownloadManager::SettleMovedPages(TDownloadSlot& slot, bool place) {
  SettleMoves(slot.MovedPages, slot.Item, place);
}

void TDownloadManager::SettleMoves(std::vector<std::string>& pages, TDownload* item, bool place) {
  for (const std::string& page : pages) {
    const std::string partial = page + kPartialSuffix;
    // The worker put the page in place itself when no older copy was there.
    if (!PathExists(partial)) continue;
    if (!place || !RenameOver(partial, page)) RemoveIfPresent(partial);
  }
  const bool moved = !pages.empty();
  pages.clear();
  if (place || !moved || item == nullptr) return;
  // Left at the address it was sent to, the item would hold a file that was
  // never saved while its own page, kept, belonged to nothing; a later link or
  // redirect to that address would be taken for one to a saved page.
  DeletePartial(*item);
  if (OnRedirectFailed) OnRedirectFailed(*this, *item);
}

bool TDownloadManager::Holds(const TDownload& item) const {
  if (moves_.count(&item) != 0 || queuedUrls_.count(item.Url) != 0) return true;
  return std::any_of(slots_.begin(), slots_.end(), [&](const auto& slot) {
    if (slot->Busy == 0 || slot->Item != &item) return false;
    // A slot whose worker has had its result judged holds the item only when
    // it goes on: a retry, an ftp address it was sent to, a login asked.
    return !slot->ResultSeen || IsWaiting(slot.get()) || slot->LastStatus == dsLoggingError ||
           (item.Flags & (dfRetryPending | dfRequeue)) != 0;
  });
}

TDownloadManager::TTargetOutcome TDownloadManager::OutcomeOf(const TDownload* self, const TDownload* target,
                                                             const std::string& targetFile) const {
  if (target == nullptr) {
    // Not an item of the project's list: only its file can tell.
    return targetFile.empty() || FileSizeOf(targetFile) >= 0 ? TTargetOutcome::Saved : TTargetOutcome::Lost;
  }
  // A target that waits for its own target: the chain is followed to its end,
  // and one that comes back here is a loop, which nothing will ever end.
  const TDownload* step = target;
  for (std::size_t hops = 0; hops <= moves_.size(); ++hops) {
    if (step == self) return TTargetOutcome::Loop;
    const auto waiting = moves_.find(step);
    if (waiting == moves_.end()) break;
    step = waiting->second.Target;
  }
  if (Holds(*target)) return TTargetOutcome::Pending;
  const uint32_t flags = target->Flags;
  const bool saved = (flags & dfDone) != 0 && (flags & (dfError | dfCanceled)) == 0;
  if (target->SaveAs != targetFile) {
    // The target has moved on from that file (a redirect of its own), or
    // back to where its redirects began: only a fetch that saved it left a
    // page there.
    return saved && FileSizeOf(targetFile) >= 0 ? TTargetOutcome::Saved : TTargetOutcome::Lost;
  }
  if (saved) return TTargetOutcome::Saved;
  // A fetch that failed or stopped leaves the copy an earlier run saved.
  if ((flags & (dfDone | dfError | dfCanceled)) != 0 && FileSizeOf(targetFile) >= 0)
    return TTargetOutcome::Saved;
  return TTargetOutcome::Lost;
}

bool TDownloadManager::PlaceMovedPage(TDownload& item) {
  item.Flags &= ~(dfCanceled | dfError);
  item.ResultCode = 0;
  if (SaveFinishedFile(item)) {
    item.Flags |= dfDone;
    return true;
  }
  item.Flags |= dfError;
  item.ResultCode = kResultRenameFailed;
  item.ErrorText = kRenameText;
  return false;
}

void TDownloadManager::FailMovedPage(TDownload& item, TTargetOutcome outcome, const std::string& targetUrl) {
  item.Flags &= ~dfCanceled;
  item.Flags |= dfError;
  item.ResultCode = kResultRedirectFailed;
  item.ErrorText = outcome == TTargetOutcome::Loop
                       ? "Redirect loop: " + targetUrl + " leads back to " + item.Url
                       : "Redirected to " + targetUrl + ", which is not saved";
  DeletePartial(item);
}

void TDownloadManager::WaitForTarget(TDownloadSlot& slot, TDownload& item) {
  TWaitingMove move;
  move.Item = &item;
  move.Target = slot.KnownTargetItem;
  move.TargetFile = slot.KnownTarget;
  move.TargetUrl = slot.KnownTargetUrl;
  move.MovedPages = std::move(slot.MovedPages);
  slot.MovedPages.clear();
  item.RunFlags |= rfWaitingTarget;
  item.ResultCode = 0;
  movesTo_.emplace(move.Target, &item);
  moves_.emplace(&item, std::move(move));
}

void TDownloadManager::MarkLoop(const TDownload* self, const TDownload* target) {
  for (const TDownload* step = target; step != nullptr && step != self;) {
    const auto waiting = moves_.find(step);
    if (waiting == moves_.end() || waiting->second.InLoop) return;
    waiting->second.InLoop = true;
    step = waiting->second.Target;
  }
}

void TDownloadManager::ConcludeMove(TWaitingMove move, TTargetOutcome outcome) {
  TDownload& item = *move.Item;
  if (move.InLoop) outcome = TTargetOutcome::Loop;
  item.RunFlags &= ~rfWaitingTarget;
  bool placed = false;
  if (outcome == TTargetOutcome::Saved) {
    placed = PlaceMovedPage(item);
  } else if (outcome == TTargetOutcome::Lost && stopping_) {
    // The run stopped before the page it leads to was had: nothing is
    // decided, and the next run fetches the item again.
    CancelItem(item, false);
  } else {
    FailMovedPage(item, outcome, move.TargetUrl);
  }
  SettleMoves(move.MovedPages, &item, placed);
  FireItemChanged(item);
}

void TDownloadManager::SettleWaitingMoves(const TDownload* onlyTo) {
  // Each conclusion ends an item, which may conclude those waiting for it in
  // turn: they are taken here one after another, never nested.
  endedTargets_.push_back(onlyTo);
  if (settlingMoves_) return;
  settlingMoves_ = true;
  try {
    while (!endedTargets_.empty()) {
      const TDownload* target = endedTargets_.front();
      endedTargets_.pop_front();
      std::vector<TDownload*> candidates;
      if (target != nullptr) {
        const auto [from, to] = movesTo_.equal_range(target);
        for (auto it = from; it != to; ++it) candidates.push_back(it->second);
      } else {
        for (const auto& [item, move] : moves_) candidates.push_back(move.Item);
      }
      for (TDownload* waiting : candidates) {
        const auto found = moves_.find(waiting);
        if (found == moves_.end()) continue;
        const TTargetOutcome outcome = OutcomeOf(waiting, found->second.Target, found->second.TargetFile);
        if (outcome == TTargetOutcome::Pending) continue;
        TWaitingMove move = std::move(found->second);
        moves_.erase(found);
        const auto [from, to] = movesTo_.equal_range(move.Target);
        for (auto it = from; it != to; ++it) {
          if (it->second == waiting) {
            movesTo_.erase(it);
            break;
          }
        }
        ConcludeMove(std::move(move), outcome);
      }
    }
  } catch (...) {
    settlingMoves_ = false;
    endedTargets_.clear();
    throw;
  }
  settlingMoves_ = false;
}

void TDownloadManager::KeepPartialForResume(TDownload& item) const {
  if (item.SaveAs.empty()) return;
  // A saved item runs again only by an update, which starts from the first byte.
  const int64_t size = (item.Flags & dfDone) != 0 ? 0 : FileSizeOf(PartialOf(item));
  if (size <= 0) {
    DeletePartial(item);
    return;
  }
  // What the worker wrote last may not have been reported: the file is the truth.
  item.Received = ToItemSize(size);
}

void TDownloadManager::ReleaseSlot(TDownloadSlot& slot) {
  // Whatever ended the item here, it was not saved.
  SettleMovedPages(slot, false);
  const int32_t index = slot.Index;
  slot.Reset(index);
  ClearSlotLine(slot);
  PostPump();
}

void TDownloadManager::FailWithoutWorker(TDownloadSlot& slot, TDownload& item, int32_t code,
                                         std::string_view text) {
  // Nothing runs for this item: it ends here, and its slot is free again, so
  // that the run still reaches its end.
  item.Flags &= ~(dfQueued | dfRequesting | dfHeader | dfReceiving | dfRetryPending | dfRequeue);
  item.Flags |= dfError;
  item.ResultCode = code;
  item.ErrorText = text;
  slot.Item = &item;
  ReportSlot(slot, StatusToText(dsError), true, -1, -1, -1);
  ReleaseSlot(slot);
  // The request counts even so: the run's summary names it.
  FireCounters();
  FireItemChanged(item);
}

bool TDownloadManager::BuildRequest(const TDownload& item, TSchemeKind& kind, TUrlInfo& info) const {
  const std::string url = CanonicalizeUrl(item.Url);
  const TUrlComponent parts = SplitUrl(url);
  kind = SchemeKindOf(parts.Protocol.empty() ? SchemeOf(url) : parts.Protocol);
  if (kind != TSchemeKind::Http && kind != TSchemeKind::Ftp) return false;

  info = TUrlInfo();
  info.Url = url;
  info.Host = parts.Host;
  info.Port = parts.Port;
  // The splitter has decoded the address once already; a second pass would
  // turn an escaped "%" in a name into something else.
  info.Document = parts.Path + parts.Document;
  info.UserName = parts.UserName;
  info.Password = parts.Password;
  // A login given with the address stays unless there is one to put in its place.
  if (AuthMode == 0 && !UserName.empty()) {
    info.UserName = UserName;
    info.Password = Password;
  } else if (AuthMode == 1 && !item.UserName.empty()) {
    info.UserName = item.UserName;
    info.Password = item.Password;
  }
  if (kind == TSchemeKind::Ftp && info.UserName.empty()) {
    info.UserName = "anonymous";
    if (info.Password.empty()) info.Password = kAnonymousPassword;
  }
  info.TempFile = PartialOf(item);
  info.Referer = item.Referer;
  info.UserAgent = UserAgent;
  if (kind == TSchemeKind::Http && UseHttpProxy) {
    info.ProxyHost = HttpProxyHost;
    info.ProxyPort = HttpProxyPort;
    info.ProxyUser = HttpProxyUser;
    info.ProxyPassword = HttpProxyPass;
  }
  info.PassiveMode = PassiveFtp ? 1 : 0;
  info.TimeOut = TimeOut;
  info.Options = 15;
  info.ResumeFrom = 0;
  // A resume goes on from the partial file; only a fetch that is no resume asks
  // whether the saved file is still current.
  if ((item.Flags & dfResume) == 0 && (item.Flags & dfUpdate) != 0) {
    info.Options |= kUrlOptionConditional;
    info.IfModifiedSince = item.LastModified;
  }
  return true;
}

void TDownloadManager::StartDownload(TDownloadSlot& slot, TDownload* itemArg) {
  TDownload* itemPtr = itemArg != nullptr ? itemArg : slot.Item;
  if (itemPtr == nullptr) return;
  TDownload& item = *itemPtr;

  TSchemeKind kind = TSchemeKind::Other;
  TUrlInfo info;
  if (!BuildRequest(item, kind, info)) {
    // An address of a scheme we do not speak (https: there is no TLS) ends
    // as the HTTP client would end it.
    const TUrlComponent parts = SplitUrl(CanonicalizeUrl(item.Url));
    const std::string scheme = LowerCase(parts.Protocol.empty() ? SchemeOf(item.Url) : parts.Protocol);
    if (scheme.empty()) {
      FailWithoutWorker(slot, item, kResultUnsupportedScheme, kUnsupportedText);
    } else {
      FailWithoutWorker(slot, item, kResultNotImplemented, NotImplementedText(scheme));
    }
    return;
  }
  // Nothing is asked of a server for a file that cannot be written where it
  // belongs: a link on its way would carry it out of the project folder.
  std::string why;
  if (!PreparePartial(info.TempFile, item.SaveAs, why)) {
    FailWithoutWorker(slot, item, kResultFileOpen, why);
    return;
  }

  ++runningCount_;
  FireCounters();
  active_ = true;
  // A slot coming back from a login wait is engaged already.
  slot.Engaged = true;

  if (UseCookies) info.Cookie = GetUrlCookies(info.Url);
  info.SlotIndex = slot.Index;
  bool keepReceived = false;
  if (item.Flags & dfResume) {
    // Never from beyond what the partial file holds: the bytes between would be a hole.
    const int64_t have = FileSizeOf(info.TempFile);
    if (have >= 0) info.ResumeFrom = std::clamp<int64_t>(item.Received, 0, have);
  } else if (item.Flags & dfUpdate) {
    keepReceived = true;  // the saved file stays until a newer one arrives
  } else if (item.Flags & dfRestart) {
    // A restart fetches from the first byte, so an old partial file is of no
    // use. The saved file stays: the finished download's rename replaces it,
    // and a fetch that fails leaves the copy as it was.
    RemoveIfPresent(info.TempFile);
  }
  // What is already in the partial file is where the count starts; without a
  // partial file there is nothing to count on.
  if (!keepReceived) item.Received = ToItemSize(info.ResumeFrom);

  slot.Item = &item;
  slot.Busy = 1;
  slot.LastStatus = 0;
  slot.StopCause = kStopNone;
  slot.ResultSeen = false;
  slot.ResumeFrom = info.ResumeFrom;
  slot.KnownTarget.clear();
  slot.KnownTargetUrl.clear();
  item.Flags &= ~(dfQueued | dfError | dfLoginFailed | dfRetryPending);
  item.Flags |= dfRequesting;
  item.PartCount = 1;
  item.StartReceived = item.Received;

  std::unique_ptr<TDownloadWorker> worker;
  if (factory_) {
    try {
      worker = factory_(kind, info);
    } catch (...) {
      worker.reset();
    }
  }
  if (!worker) {
    --runningCount_;
    FireCounters();
    FailWithoutWorker(slot, item, kResultNoWorker, kNoWorkerText);
    return;
  }
  TDownloadWorker* raw = worker.release();
  {
    std::lock_guard<std::mutex> guard(threadsLock_);
    threads_.push_back(raw);
  }
  slot.Thread = raw;
  if (OnItemStarted) OnItemStarted(*this, item.ListIndex);
  raw->BindSink(sinkLink_);
  std::shared_ptr<IWorkerSink*> link = sinkLink_;
  raw->OnTerminate = [link](platform::TThread& thread) {
    if (*link != nullptr) (*link)->WorkerTerminated(static_cast<TDownloadWorker&>(thread));
  };
  raw->FreeOnTerminate = true;
  if (kind == TSchemeKind::Http) {
    raw->SendReferer = true;
    raw->PositionAtResume = true;
    raw->HandleRedirects = true;
    raw->UseCookies = UseCookies;
    raw->ThrottleRate = -1024;
    if (!kept_) kept_ = std::make_shared<TKeptConnections>();
    raw->KeptConnections = kept_;
  }
  raw->Folder = Folder;
  raw->Start();
}

void TDownloadManager::ProcessQueue() {
  if (!queue_.empty()) {
    if (!stopping_) StartNext();
    return;
  }
  if (EngagedCount() != 0 || !waiting_.empty()) return;
  // Nothing runs that could still give a waiting fetch's target an outcome.
  if (!moves_.empty()) {
    SettleWaitingMoves(nullptr);
    if (!queue_.empty() || EngagedCount() != 0 || !waiting_.empty()) return;
  }
  if (active_) {
    active_ = false;
    runOpen_ = false;
    platform::PostMessage(ownerWindow_, WM_PROJECTDONE, 0, stopping_ ? 1 : 0);
  }
  if (pendingSlotCount_ > 0) {
    const int32_t count = pendingSlotCount_;
    pendingSlotCount_ = 0;
    SetMaxConnections(count);
  }
}

void TDownloadManager::StartNext() {
  if (stopping_ || queue_.empty()) return;
  TDownloadSlot* slot = FreeSlot();
  if (slot == nullptr) return;
  slot->Busy = 1;
  slot->Countdown = DownloadDelay;
  TDownload* item = queue_.front();
  queue_.pop_front();
  queuedUrls_.erase(item->Url);
  if (slot->Countdown <= 0) {
    --queuedCount_;
    FireCounters();
    StartDownload(*slot, item);
  } else {
    slot->Item = item;
    slot->CountedQueued = true;
    item->Flags &= ~dfQueued;
    item->Flags |= dfReceiving;
    ReportSlot(*slot, Format("Wait for new download... (%d)", slot->Countdown), true, -1, -1, -1);
    waiting_.push_back(slot);
  }
  // One item per message; the rest of the queue follows while slots are free.
  if (!queue_.empty() && FreeSlot() != nullptr) PostPump();
}

bool TDownloadManager::IsWaiting(const TDownloadSlot* slot) const {
  return std::find(waiting_.begin(), waiting_.end(), slot) != waiting_.end();
}

void TDownloadManager::RetryTimerTick() {
  if (!retryTimerOn_) return;
  const uint32_t now = platform::GetTickCount();
  uint32_t elapsed = platform::TicksSince(lastTick_, now);
  if (elapsed < 1000) return;
  int seconds = static_cast<int>(elapsed / 1000);
  lastTick_ += static_cast<uint32_t>(seconds) * 1000;
  // After a long stall the countdowns move by what passed, not by a backlog of ticks.
  for (int s = 0; s < seconds && retryTimerOn_ && !waiting_.empty(); ++s) CountDownWaiting();
}

void TDownloadManager::CountDownWaiting() {
  // A snapshot: the events fired below may cancel or stop slots.
  const std::vector<TDownloadSlot*> snapshot = waiting_;
  for (TDownloadSlot* slot : snapshot) {
    if (!IsWaiting(slot) || stopping_) continue;
    TDownload* item = slot->Item;
    slot->Countdown -= 1;
    if (slot->Countdown > 0) {
      if (item != nullptr && (item->Flags & dfRetryPending)) {
        const std::string text =
            RetryCount <= 0
                ? Format("Attempt %d (wait %d)", slot->Attempts + 1, slot->Countdown)
                : Format("Attempt %d of %d (wait %d)", slot->Attempts + 1, RetryCount, slot->Countdown);
        ReportSlot(*slot, text, true, -1, -1, -1);
      } else {
        ReportSlot(*slot, Format("Wait for new download... (%d)", slot->Countdown), true, -1, -1, -1);
      }
      continue;
    }
    slot->Countdown = 0;
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), slot));
    if (slot->CountedQueued) --queuedCount_;
    slot->CountedQueued = false;
    FireCounters();
    StartDownload(*slot, nullptr);
  }
}

TDownloadSlot* TDownloadManager::SlotOf(const TDownloadWorker& worker) {
  for (auto& slot : slots_)
    if (slot->Thread == &worker) return slot.get();
  return nullptr;
}

void TDownloadManager::WorkerEvent(TDownloadWorker& worker, const TWorkerEvent& event) {
  TDownloadSlot* slot = SlotOf(worker);
  if (slot == nullptr || slot->Item == nullptr) return;
  try {
    switch (event.Kind) {
      case TWorkerEventKind::Status:
        ThreadStatus(*slot, event.Report);
        break;
      case TWorkerEventKind::Progress:
        ThreadProgress(*slot, event.Report);
        break;
      case TWorkerEventKind::Header:
        ThreadHeader(*slot, worker, event.Report);
        break;
      case TWorkerEventKind::DataLength:
        ThreadDataReceived(event.Report);
        break;
      case TWorkerEventKind::Result:
        if (!slot->ResultSeen) ThreadDone(*slot, event.Report);
        break;
      case TWorkerEventKind::Error:
        break;  // an FTP error event: its result follows (or the termination stands in)
    }
  } catch (...) {
    // Events are dispatched from the queue; nothing may escape into it.
  }
}

void TDownloadManager::ThreadStatus(TDownloadSlot& slot, const TWorkerReport& report) {
  if (stopping_) return;
  const TDownload& item = *slot.Item;
  const int32_t code = report.Status;
  if (code >= dsStartDownloading && code <= dsComplete)
    ReportSlot(slot, StatusToText(code), true, PercentOf(item.Received, item.Size), item.Received, item.Size);
  else
    ReportSlot(slot, StatusToText(code), false, -1, -1, -1);
}

void TDownloadManager::ThreadProgress(TDownloadSlot& slot, const TWorkerReport& report) {
  if (stopping_) return;
  TDownload& item = *slot.Item;
  item.Flags |= dfReceiving;
  item.Received = ToItemSize(static_cast<int64_t>(item.StartReceived) + report.Received);
  ReportSlot(slot, StatusToText(dsDownloading), true, PercentOf(item.Received, item.Size), item.Received,
             item.Size);
}

void TDownloadManager::ThreadHeader(TDownloadSlot& slot, TDownloadWorker& worker,
                                    const TWorkerReport& report) {
  if (stopping_) return;
  TDownload& item = *slot.Item;
  item.Flags &= ~dfRequesting;
  item.Flags |= dfHeader;
  if (worker.Kind() == TSchemeKind::Ftp)
    item.ResumeSupported = report.ResumeState == 1 ? 1 : 0;
  else
    item.ResumeSupported = report.ResumeState;
  std::string type = report.ContentType;
  const std::size_t semicolon = type.find(';');
  if (semicolon != std::string::npos) type.resize(semicolon);
  item.ContentType = SharedContentType(TrimSpace(type));
  item.LastModified = report.LastModified;
  item.Size = ToItemSize(report.ContentLength);
  // The body starts from its first byte: nothing earlier counts. (An FTP
  // worker whose resume was refused corrects its own reports.)
  if (slot.ResumeFrom == 0 || (worker.Kind() == TSchemeKind::Http && item.ResumeSupported == 0)) {
    item.Received = 0;
    item.StartReceived = 0;
  }
  ReportSlot(slot, std::string(), false, -1, item.Received, item.Size);
  bool cancel = false;
  if (OnHeader) OnHeader(*this, item.ListIndex, cancel);
  if (cancel && slot.Thread == &worker) {
    slot.StopCause = kStopHeader;
    worker.Stop();
  }
}

TSharedText TDownloadManager::SharedContentType(std::string_view type) {
  constexpr std::size_t kKeptTypes = 16;
  if (type.empty()) return TSharedText();
  for (const TSharedText& kept : contentTypes_)
    if (kept.str() == type) return kept;
  TSharedText fresh(type);
  if (contentTypes_.size() < kKeptTypes) {
    contentTypes_.push_back(fresh);
  } else {
    contentTypes_[nextContentType_] = fresh;
    nextContentType_ = (nextContentType_ + 1) % kKeptTypes;
  }
  return fresh;
}

void TDownloadManager::ThreadDataReceived(const TWorkerReport& report) {
  if (OnThreadNotify) OnThreadNotify(*this, report.DataLength);
}

void TDownloadManager::WorkerRedirect(TDownloadWorker& worker, const std::string& newUrl,
                                      std::string& localName, bool& refuse) {
  TDownloadSlot* slot = SlotOf(worker);
  // Nothing new is taken on while the run stops, or for a worker we no longer serve.
  if (slot == nullptr || slot->Item == nullptr || stopping_ || slot->StopCause != kStopNone) {
    refuse = true;
    return;
  }
  refuse = false;
  // The item's error flag was cleared when its worker started: set now, it is the owner's verdict.
  slot->Item->Flags &= ~dfError;
  // The worker writes the moved page into this file's partial file.
  std::string page = slot->Item->SaveAs;
  TDownload* target = nullptr;
  try {
    if (OnRedirect) OnRedirect(*this, newUrl, localName, *slot->Item, refuse, target);
  } catch (...) {
    refuse = true;
  }
  if (refuse) {
    slot->StopCause = (slot->Item->Flags & dfError) != 0 ? kStopRedirectFailed : kStopRedirect;
    if ((slot->Item->Flags & dfRedirectKnown) != 0 && !localName.empty()) {
      slot->KnownTarget = localName;
      slot->KnownTargetUrl = newUrl;
      slot->KnownTargetItem = target;
    }
  } else if (!localName.empty()) {
    slot->MovedPages.push_back(std::move(page));
  }
}

void TDownloadManager::ThreadDone(TDownloadSlot& slot, const TWorkerReport& report) {
  slot.ResultSeen = true;
  --runningCount_;
  FireCounters();
  TDownload& item = *slot.Item;
  int32_t code = report.ResultCode;
  item.ResultCode = code;
  item.Flags &= ~(dfRequesting | dfHeader | dfReceiving | dfResume);
  bool notify = true;
  // The fetch saved its item: the moved pages its redirects left take their places.
  bool saved = false;
  const bool engineStopped = slot.StopCause != kStopNone || stopping_;
  // A moved page the worker could not write whole is no copy of anything: the
  // file it would replace stays.
  const auto failShortPage = [&] {
    slot.Attempts = 0;
    item.Flags &= ~dfCanceled;
    item.Flags |= dfError;
    item.ErrorText = report.ErrorText;
    DeletePartial(item);
    ReportSlot(slot, StatusToText(dsError), true, -1, item.Received, item.Size);
  };

  // A body can arrive whole before the stop for a size or space limit reaches the
  // worker: the limit still decides, and the file is not kept.
  const bool limited = (item.Flags & (dfSpaceLimit | dfSizeLimit)) != 0;
  if ((code == kResultComplete || code == kResultFtpComplete) && !limited) {
    item.ResultCode = 0;
    item.Flags &= ~(dfRetryPending | dfCanceled);
    item.Flags |= dfDone;
    item.RunFlags &= ~rfWaitingLogin;
    if (item.Flags & dfUpdate) item.Flags |= dfUpdated;
    slot.Attempts = 0;
    if (SaveFinishedFile(item)) {
      saved = true;
      ReportSlot(slot, StatusToText(dsComplete), true, 100, item.Received, item.Size);
      if (SetFileTime && item.LastModified > 0) {
        const bool kept = (item.RunFlags & rfPartialKept) != 0;
        if (Folder != nullptr)
          SetFileTimes(*Folder, kept ? PartialOf(item) : item.SaveAs, item.LastModified, item.LastModified,
                       platform::NowUtc());
      }
    } else {
      item.Flags &= ~(dfDone | dfUpdated);
      item.Flags |= dfError;
      item.ResultCode = kResultRenameFailed;
      item.ErrorText = kRenameText;
      ReportSlot(slot, StatusToText(dsError), true, -1, item.Received, item.Size);
    }
    SettleMovedPages(slot, saved);
    FireItemChanged(item);
    return;
  }

  // The engine's own stops come first: the code they end with is the abort's,
  // not a verdict on the item.
  if (item.Flags & (dfOutsideFolder | dfOtherSite)) {
    // A redirect left the project: the moved page is all the item keeps.
    if (code == kResultFileWrite) {
      failShortPage();
    } else {
      item.Flags &= ~dfError;
      item.ResultCode = 0;
      const std::string partial = PartialOf(item);
      saved = PathExists(partial) && RenameOver(partial, item.SaveAs);
      if (!saved) RemoveIfPresent(partial);
      ClearSlotLine(slot);
    }
  } else if (item.Flags & (dfSpaceLimit | dfSizeLimit)) {
    item.Flags &= ~dfError;
    item.ResultCode = 0;
    DeletePartial(item);
    ReportSlot(slot, StatusToText(dsComplete), true, 100, -1, -1);
  } else if (slot.StopCause == kStopRedirect && (item.Flags & (dfMoved | dfRedirectKnown))) {
    // Redirected to an address the project has already: the moved page is the item's file.
    if (code == kResultFileWrite) {
      failShortPage();
    } else {
      const TTargetOutcome outcome = slot.KnownTarget.empty()
                                         ? TTargetOutcome::Saved
                                         : OutcomeOf(&item, slot.KnownTargetItem, slot.KnownTarget);
      if (outcome == TTargetOutcome::Pending) {
        // Decided when the page it leads to has its outcome; the slot goes on
        // to other items meanwhile.
        WaitForTarget(slot, item);
        return;
      }
      slot.Attempts = 0;
      if (outcome == TTargetOutcome::Saved && PlaceMovedPage(item)) {
        saved = true;
        const bool known = (item.Flags & dfRedirectKnown) != 0;
        ReportSlot(slot, StatusToText(dsComplete), true, 100, known ? -1 : item.Received,
                   known ? -1 : item.Size);
      } else {
        // It would lead nowhere, or round in a loop: the older copies stay,
        // those of every page of the loop too.
        if (outcome == TTargetOutcome::Loop) MarkLoop(&item, slot.KnownTargetItem);
        if (outcome != TTargetOutcome::Saved) FailMovedPage(item, outcome, slot.KnownTargetUrl);
        ReportSlot(slot, StatusToText(dsError), true, -1, item.Received, item.Size);
      }
    }
  } else if (slot.StopCause == kStopRedirectFailed) {
    // The owner failed the item at a redirect: its own text says why.
    slot.Attempts = 0;
    item.Flags |= dfError;
    item.ResultCode = kResultRedirectFailed;
    DeletePartial(item);
    ReportSlot(slot, StatusToText(dsError), true, -1, item.Received, item.Size);
  } else if (slot.StopCause == kStopRedirect && !stopping_) {
    // Refused with no place to go: the item cannot be had.
    slot.Attempts = 0;
    item.Flags |= dfError;
    item.ErrorText = report.ErrorText;
    DeletePartial(item);
    ReportSlot(slot, StatusToText(dsError), true, -1, item.Received, item.Size);
  } else if ((item.Flags & dfCanceled) || engineStopped) {
    item.Flags |= dfCanceled;
    item.Flags &= ~dfError;
    slot.Attempts = 0;
    // Only an item the person cancelled loses what it fetched; one the run's
    // stop interrupted is resumed by Recover from where it stopped.
    if (slot.StopCause == kStopCancel)
      DeletePartial(item);
    else
      KeepPartialForResume(item);
    ReportSlot(slot, StatusToText(dsCanceled), true, -1, item.Received, item.Size);
  } else if (code == kResultRedirectedToFtp) {
    item.Flags |= dfRequeue;
    notify = false;
  } else if (code == 404 || code == kResultFtpNotFound || code == kResultFtpNoFile) {
    slot.Attempts = 0;
    item.Flags |= dfError;
    item.ErrorText = report.ErrorText;
    ReportSlot(slot, StatusToText(dsError), true, -1, item.Received, item.Size);
    if (item.Received == 0) DeletePartial(item);
  } else if (code == 401 || code == kResultLoginRefused) {
    notify = LoginNeeded(slot, item, code, report);
  } else if (code == kResultNotModified) {
    item.Flags = dfDone | dfUpdate | dfUnchanged;
    item.ResultCode = 0;
    slot.Attempts = 0;
    ReportSlot(slot, StatusToText(dsComplete), true, 100, item.Received, item.Size);
    DeletePartial(item);
  } else if (slot.Attempts + 1 < RetryCount || RetryCount <= 0) {
    slot.Attempts += 1;
    notify = false;
    item.Flags |= dfRetryPending | dfResume | dfError;
    const std::string text =
        RetryCount <= 0 ? Format("Attempt %d (wait %d)", slot.Attempts + 1, DownloadDelay)
                        : Format("Attempt %d of %d (wait %d)", slot.Attempts + 1, RetryCount, DownloadDelay);
    ReportSlot(slot, text, true, -1, -1, -1);
    item.ErrorText = report.ErrorText;
  } else {
    slot.Attempts = 0;
    item.Flags |= dfError;
    item.ErrorText = report.ErrorText;
    ReportSlot(slot, StatusToText(dsError), true, -1, item.Received, item.Size);
    if (item.Received == 0) DeletePartial(item);
  }
  // A fetch parked for a login or sent on to an ftp address goes on: its moved
  // pages wait for its end.
  if (slot.LastStatus != dsLoggingError && (item.Flags & dfRequeue) == 0) SettleMovedPages(slot, saved);
  if (notify) FireItemChanged(item);
}

bool TDownloadManager::SaveFinishedFile(TDownload& item) {
  const std::string partial = PartialOf(item);
  if (OnOwnerWritesFile && (item.Flags & dfMoved) == 0 && OnOwnerWritesFile(*this, item)) {
    // The owner's write ends in the same rename: what would fail it (no
    // partial file, a folder in the file's place) fails the item here, as a
    // rename now would.
    struct stat st {};
    if (Folder != nullptr && Folder->Stat(partial, st) && S_ISREG(st.st_mode) &&
        (!Folder->Stat(item.SaveAs, st) || !S_ISDIR(st.st_mode))) {
      item.RunFlags |= rfPartialKept;
      return true;
    }
  }
  if (PathExists(partial)) return RenameOver(partial, item.SaveAs);
  // A followed redirect writes the new address's body straight into its file.
  return (item.Flags & dfMoved) != 0 && PathExists(item.SaveAs);
}

bool TDownloadManager::LoginNeeded(TDownloadSlot& slot, TDownload& item, int32_t code,
                                   const TWorkerReport& report) {
  item.Flags |= dfLoginFailed | dfError;
  item.ErrorText = report.ErrorText;
  item.ResultCode = code;
  if (AuthMode == 1 && !(item.RunFlags & rfWaitingLogin)) {
    ReportSlot(slot, StatusToText(dsAuthorizing), true, -1, -1, -1);
    item.Flags &= ~(dfLoginFailed | dfError);
    item.RunFlags |= rfWaitingLogin;
    slot.LastStatus = dsLoggingError;
    authQueue_.push_back(&slot);
    platform::PostMessage(window_, WM_NEXTAUTH, 0, 0);
    return false;
  }
  item.RunFlags &= ~rfWaitingLogin;
  item.UserName.clear();
  item.Password.clear();
  DeletePartial(item);
  ReportSlot(slot, StatusToText(dsError), true, -1, item.Received, item.Size);
  if (AuthMode == 3) {
    FireItemChanged(item);
    StopAll();
    return false;
  }
  return true;
}

void TDownloadManager::WorkerTerminated(TDownloadWorker& worker) {
  {
    std::lock_guard<std::mutex> guard(threadsLock_);
    threads_.erase(std::remove(threads_.begin(), threads_.end(), &worker), threads_.end());
  }
  TDownloadSlot* slot = SlotOf(worker);
  if (slot == nullptr) return;
  try {
    if (!slot->ResultSeen && slot->Item != nullptr) {
      TWorkerReport report;
      report.ResultCode = kResultNoResult;
      report.ErrorText = "The download ended without a result";
      ThreadDone(*slot, report);
    }
  } catch (...) {
  }
  slot->Thread = nullptr;
  if (slot->LastStatus == dsLoggingError) return;  // parked for a login: still engaged and busy
  slot->Engaged = false;
  TDownload* item = slot->Item;
  bool orphan = false;
  if (item != nullptr && (item->Flags & dfRequeue)) {
    item->Flags &= ~dfRequeue;
    if (!stopping_) {
      waiting_.push_back(slot);
      return;
    }
    orphan = true;
  } else if (item != nullptr && (item->Flags & dfRetryPending)) {
    if (!stopping_ && slot->Attempts != 0) {
      slot->Countdown = DownloadDelay;
      waiting_.push_back(slot);
      return;
    }
    orphan = true;
  }
  if (orphan) CancelItem(*item, true);
  ReleaseSlot(*slot);
  if (orphan) FireItemChanged(*item);
}

void TDownloadManager::CancelItem(TDownload& item, bool keepPartial) {
  // The item's next attempt is gone: it ends cancelled, like one stopped in the middle.
  item.Flags &= ~(dfRetryPending | dfRequeue | dfError | dfReceiving | dfQueued | dfRequesting | dfHeader);
  item.Flags |= dfCanceled;
  item.RunFlags &= ~rfWaitingLogin;
  if (keepPartial)
    KeepPartialForResume(item);
  else
    DeletePartial(item);
}

void TDownloadManager::ProcessAuthQueue() {
  if (authQueue_.empty() || authDialogOpen_ || stopping_) return;
  TDownloadSlot* slot = authQueue_.front();
  authQueue_.erase(authQueue_.begin());
  if (slot->Item == nullptr) {
    platform::PostMessage(window_, WM_NEXTAUTH, 0, 0);
    return;
  }
  TDownload& item = *slot->Item;
  const TUrlComponent parts = SplitUrl(item.Url);
  const std::string site = parts.Protocol + "://" + parts.Host + parts.Path;

  const TSitePassword* entry = nullptr;
  for (const TSitePassword& known : sitePasswords_) {
    if (known.Site == site || site.compare(0, known.Site.size(), known.Site) == 0) {
      entry = &known;
      break;
    }
  }
  bool refused;
  if (entry != nullptr) {
    refused = entry->Refused != 0;
    if (!refused) {
      item.UserName = entry->UserName;
      item.Password = entry->Password;
    }
  } else {
    std::string user, pass;
    int32_t result = 2;
    authDialogOpen_ = true;
    authSlot_ = slot;
    try {
      if (OnSiteLogin) result = OnSiteLogin(*this, site, user, pass);
    } catch (...) {
      result = 2;
    }
    authDialogOpen_ = false;
    const bool slotGone = authSlot_ != slot;
    authSlot_ = nullptr;
    TSitePassword remembered;
    remembered.Site = site;
    if (result == 1) {
      remembered.UserName = user;
      remembered.Password = pass;
    } else {
      remembered.Refused = 1;
    }
    sitePasswords_.push_back(remembered);
    // A stop or a cancel while the question was open has ended the slot already.
    if (slotGone || stopping_) {
      platform::PostMessage(window_, WM_NEXTAUTH, 0, 0);
      return;
    }
    refused = result != 1;
    if (!refused) {
      item.UserName = user;
      item.Password = pass;
    }
  }
  if (!refused) {
    StartDownload(*slot, nullptr);
  } else {
    item.RunFlags &= ~rfWaitingLogin;
    item.Flags |= dfLoginFailed | dfError;
    item.UserName.clear();
    item.Password.clear();
    DeletePartial(item);
    ReleaseSlot(*slot);
    FireItemChanged(item);
  }
  platform::PostMessage(window_, WM_NEXTAUTH, 0, 0);
}

bool TDownloadManager::WorkerListed(const TDownloadWorker* worker) const {
  std::lock_guard<std::mutex> guard(threadsLock_);
  return std::find(threads_.begin(), threads_.end(), worker) != threads_.end();
}

void TDownloadManager::AbortSlotWorker(TDownloadSlot& slot, uint8_t cause) {
  TDownload& item = *slot.Item;
  item.Flags |= dfCanceled;
  // A cancel stays a cancel when the whole run stops after it.
  if (slot.StopCause != kStopCancel) slot.StopCause = cause;
  if (!WorkerListed(slot.Thread)) {
    ClearSlotLine(slot);
    return;
  }
  slot.LastStatus = dsCanceled;
  if (!(item.Flags & dfDone)) ReportSlot(slot, StatusToText(dsAborting), true, -1, item.Received, item.Size);
  slot.Thread->Stop();
}

void TDownloadManager::CancelSlot(int32_t index) {
  platform::AssertWindowThread(window_, "TDownloadManager::CancelSlot");
  if (index < 0 || index >= SlotCount()) return;
  TDownloadSlot& slot = *slots_[static_cast<std::size_t>(index)];
  if (slot.Busy == 0 || slot.Item == nullptr) return;
  TDownload& item = *slot.Item;
  if (IsWaiting(&slot)) {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &slot));
    if (slot.CountedQueued) {
      --queuedCount_;
      FireCounters();
    }
    CancelItem(item, false);
    ReleaseSlot(slot);
    FireItemChanged(item);
    return;
  }
  if (slot.LastStatus == dsLoggingError) {
    authQueue_.erase(std::remove(authQueue_.begin(), authQueue_.end(), &slot), authQueue_.end());
    if (authSlot_ == &slot) authSlot_ = nullptr;
    CancelItem(item, false);
    ReleaseSlot(slot);
    FireItemChanged(item);
    return;
  }
  if (slot.Thread != nullptr && !slot.ResultSeen) AbortSlotWorker(slot, kStopCancel);
}

void TDownloadManager::StopAll() {
  platform::AssertWindowThread(window_, "TDownloadManager::StopAll");
  stopping_ = true;
  retryTimerOn_ = false;
  // A stop inside a run always ends it with its one end message.
  if (runOpen_) active_ = true;
  for (auto& slotPtr : slots_) {
    TDownloadSlot& slot = *slotPtr;
    if (slot.Busy && slot.Thread != nullptr && slot.Item != nullptr && !slot.ResultSeen)
      AbortSlotWorker(slot, kStopAll);
  }
  if (!queue_.empty()) {
    queuedCount_ -= static_cast<int32_t>(queue_.size());
    queue_.clear();
    queuedUrls_.clear();
    FireCounters();
  }
  // Slots parked for a login end now: no answer may start them any more.
  std::vector<TDownloadSlot*> parked = authQueue_;
  authQueue_.clear();
  if (authSlot_ != nullptr) {
    parked.push_back(authSlot_);
    authSlot_ = nullptr;
  }
  std::vector<TDownload*> ended;
  for (TDownloadSlot* slot : parked) {
    // Its worker may not have been reported ended yet; that report then finds no slot.
    if (slot->Item == nullptr) continue;
    TDownload* item = slot->Item;
    CancelItem(*item, true);
    ReleaseSlot(*slot);
    ended.push_back(item);
  }
  for (TDownload* item : ended) FireItemChanged(*item);
  FlushWaiting();
  // Queued targets left the run without an outcome of their own.
  if (!moves_.empty()) SettleWaitingMoves(nullptr);
}

void TDownloadManager::FlushWaiting() {
  std::vector<TDownloadSlot*> snapshot = waiting_;
  waiting_.clear();
  std::vector<TDownload*> changed;
  for (TDownloadSlot* slot : snapshot) {
    TDownload* item = slot->Item;
    slot->Countdown = 0;
    if (slot->CountedQueued) --queuedCount_;
    if (item != nullptr) {
      if (item->Flags & (dfRetryPending | dfRequeue)) {
        CancelItem(*item, true);
      } else {
        item->Flags &= ~dfReceiving;
        if (item->Flags & dfUpdate) item->Flags |= dfUnchanged;
        if (item->Flags == 0) item->Flags = dfQueued;
      }
      changed.push_back(item);
    }
    SettleMovedPages(*slot, false);
    const int32_t index = slot->Index;
    slot->Reset(index);
    ClearSlotLine(*slot);
  }
  if (!snapshot.empty()) FireCounters();
  for (TDownload* item : changed) FireItemChanged(*item);
  PostPump();
}

}  // namespace quarrion
