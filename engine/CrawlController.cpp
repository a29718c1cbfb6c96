// Run control: the project's runs in their start modes, the download manager
// and its events, each finished item on its way through the page workers, the
// end of a run with its after-run action, the one-second timers and the item
// commands. One half of TCrawlController (link discovery is in LinkDiscovery.cpp).
#include "engine/CrawlController.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/CrawlControllerInternals.h"
#include "engine/JX_parser.h"
#include "engine/JX_project.h"
#include "engine/JX_thread.h"
#include "foundation/AsciiText.h"
#include "foundation/JX_const.h"
#include "foundation/JX_utilities.h"
#include "foundation/uUrlParser.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/NetState.h"

namespace quarrion {

using crawl_internal::kPageScanned;
using crawl_internal::kPageWritten;
using crawl_internal::TrimTrailingSlashes;
using crawl_internal::WM_PAGEWORK;

namespace {

// How many threads look through a mirror for what a killed run left.
constexpr unsigned kLeftoverSearchThreads = 8;

// Counters carried in a project file may disagree with its items (a project
// saved while running, then started afresh): taking an item off never drives
// a count below zero.
void TakeOne(int32_t& counter) {
  if (counter > 0) --counter;
}

}  // namespace

// The manager as the place new items go.
class TCrawlController::TManagerSink final : public IDownloadSink {
 public:
  explicit TManagerSink(TDownloadManager& manager) : manager_(manager) {}
  void AddDownload(TDownload& item) override { manager_.AddDownload(item); }

 private:
  TDownloadManager& manager_;
};

namespace {

// Writes the project file named in the project's record, in the place the
// controller has pinned for it.
class TProjectFileStore final : public IProjectStore {
 public:
  explicit TProjectFileStore(TCrawlController& controller) : controller_(controller) {}
  void SaveProjectOptions(const TJXprojectOption& project) override {
    if (!project.ProjectFile.empty()) quarrion::SaveProjectOptions(*controller_.PlaceToSave(), project);
  }
  void SaveProjectData(const TJXprojectOption& project, const TDownloadList& list,
                       const TContentTree& tree) override {
    if (!project.ProjectFile.empty())
      quarrion::SaveProjectData(*controller_.PlaceToSave(), project, list, tree);
  }
  std::function<void()> PrepareCheckpoint(const TJXprojectOption& project, const TDownloadList& list,
                                          const TContentTree& tree,
                                          const std::unordered_set<TItemId>& interrupted) override {
    if (project.ProjectFile.empty()) return {};
    std::shared_ptr<const TProjectPlace> place = controller_.PlaceToSave();
    // Laying the bytes out in memory is quick next to a run's 30 seconds;
    // the disk (the folder's check, write, flush, rename) is left to the
    // writer's thread.
    auto bytes = std::make_shared<const std::string>(
        ProjectFileBytes(project.ProjectFile, project, list, tree, &interrupted));
    return [place = std::move(place), bytes] { ReplaceProjectFile(*place, *bytes); };
  }

 private:
  TCrawlController& controller_;
};

// What a failed save of the project file `file` says: the store's own text,
// which names the file and what became of it, or else one that names the file.
std::string SaveFailureText(std::string_view said, const std::string& file) {
  if (!said.empty()) return std::string(said);
  return file.empty() ? std::string("The project could not be saved.")
                      : "The project could not be saved in " + file + ".";
}

constexpr uint64_t kSystemTimerId = 1;
constexpr uint64_t kRateTimerId = 2;
constexpr uint32_t kTimerInterval = 1000;
// The schedule looked at between the ticks: a run that came due during item
// commands or behind a dialog starts once they have ended or closed.
constexpr platform::UINT WM_SCHEDULEDRUN = platform::WM_USER + 6;
// Pages held in memory at once, scanned and waiting for their links or decided
// and waiting to be written: two for each page worker keep them all busy, few
// enough that a crawl's peak memory hardly grows with them.
constexpr std::size_t kPagesInMemory = 8;

// A page costs its page worker nearly as much as its link decisions cost the
// main thread: four workers on eight cores keep well ahead of the main
// thread. (Each thread that allocates may add an allocator arena to the peak
// memory; a program that hosts the engine can cap them, as crawl-bench does.)
std::size_t PageWorkerCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores / 2, 1, 4);
}

}  // namespace

std::function<void()> IProjectStore::PrepareCheckpoint(const TJXprojectOption&, const TDownloadList&,
                                                       const TContentTree&,
                                                       const std::unordered_set<TItemId>&) {
  return {};
}

// One checkpoint on its way to the disk.
struct TCrawlController::TCheckpointWrite {
  std::thread Writer;
  std::atomic<bool> Done{false};
  std::string Error;  // set by the writer before Done; empty when it worked
};

TCrawlController::TCrawlController(ICrawlView& view)
    : ProjectOptions(DefaultProjectOption), ProgramOptions(DefaultOptions), view_(view) {
  Now = [] { return platform::Now(); };
  resolver_ = std::make_unique<TLinkResolver>();
  window_ = platform::AllocateHWnd([this](platform::TMessage& message) { WndProc(message); });
  manager_ = std::make_unique<TDownloadManager>(window_);
  managerSink_ = std::make_unique<TManagerSink>(*manager_);
  sink_ = managerSink_.get();
  powerOff_ = std::make_unique<platform::TSystemPowerOff>();
  shutdown_ = powerOff_.get();
  projectFile_ = std::make_unique<TProjectFileStore>(*this);
  store_ = projectFile_.get();
  manager_->SetWorkerFactory(&CreateItemThread);
  // A manager without slots would queue for ever; the options bring the real
  // count. Before the events are bound: the view hears nothing from a
  // constructor (it may not be ready for calls yet).
  ApplyOptions();
  BindManager();
  // A run that waited behind the dialogs is looked at once the last closes,
  // not a second later.
  gate_.OnOpened = [this] { platform::PostMessage(window_, WM_SCHEDULEDRUN, 0, 0); };
  platform::SetTimer(window_, kSystemTimerId, kTimerInterval);
}

TCrawlController::~TCrawlController() {
  // A checkpoint being written is finished: a file half renamed helps nobody.
  EndCheckpoint(nullptr);
  // The manager goes first: its workers' last events must not reach a half-gone controller.
  manager_.reset();
  // Pages being written are finished; their reports die with the window.
  pageWorkers_.reset();
  platform::DeallocateHWnd(window_);
}

// ---------------------------------------------------------------------------
// Finishing items

bool TCrawlController::PageToParse(const TDownload& item) const {
  // The branches of ItemFinished that reach ParseIfHtml, and ParseIfHtml's own test.
  const uint32_t flags = item.Flags;
  if ((flags & (dfCanceled | dfError | dfOtherSite | dfOutsideFolder)) != 0 || item.ResultCode != 0)
    return false;
  // A limit refused the file, after a redirect too: whatever is at its name
  // (an older copy, or nothing) is no page that has just arrived.
  if ((flags & (dfSizeLimit | dfSpaceLimit)) != 0) return false;
  if ((flags & dfMoved) != 0) {
    if ((flags & dfRedirectKnown) != 0) return false;
  } else if ((flags & dfDone) == 0) {
    return false;
  }
  if (!CountsAsPage(item)) return false;
  if ((flags & dfUpdate) != 0 && (flags & dfUpdated) == 0) return false;
  return IsInsideFolder(ProjectFolderPath(), item.SaveAs);
}

void TCrawlController::FinishItem(TItemId id) {
  TDownload* item = DownloadList.Find(id);
  const bool page = item != nullptr && PageToParse(*item);
  // A page's file left under its partial name is written into place by the
  // page's rewrite; any other item's file takes its name now.
  const bool kept = item != nullptr && (item->RunFlags & rfPartialKept) != 0;
  if (kept) {
    item->RunFlags &= ~rfPartialKept;
    if (!page) PlacePartialFile(TDownloadManager::PartialOf(*item), item->SaveAs);
  }
  if (!page && finishing_.empty()) {
    ItemFinished(id);
    return;
  }
  auto entry = std::make_shared<TFinishing>();
  entry->Item = id;
  if (page) {
    entry->Target = item->SaveAs;
    entry->Partial = kept ? TDownloadManager::PartialOf(*item) : std::string();
    entry->File = kept ? entry->Partial : item->SaveAs;
    entry->Page = true;
    entry->PageUrl = item->Url;
  }
  finishing_.push_back(std::move(entry));
  StartPageScans();
  FinishReadyItems();
}

void TCrawlController::StartPageScans() {
  if (pageWorkers_ == nullptr) pageWorkers_ = std::make_unique<TPageWorkers>(PageWorkerCount());
  for (const std::shared_ptr<TFinishing>& entry : finishing_) {
    if (scansOut_ + static_cast<std::size_t>(pageWrites_) >= kPagesInMemory) return;
    if (!entry->Page || entry->Started) continue;
    entry->Started = true;
    ++scansOut_;
    // Made only now: pages may wait here by the thousand while the main
    // thread decides links, and each would hold copies of the options.
    entry->Scan = std::make_shared<TPageScan>();
    entry->Resolved = std::make_shared<TResolvedLinks>();
    entry->Resolved->PageUrl = std::move(entry->PageUrl);
    entry->Resolved->ProjectUrl = ProjectOptions.Url;
    entry->Resolved->DefaultFilename = ProgramOptions.DefaultFilename;
    entry->Resolved->FileTypes = ProjectOptions.FileType;
    pageWorkers_->Submit([entry, folder = Folder(), window = window_] {
      try {
        THtmlParser parser;
        parser.Folder = folder;
        parser.ScanFile(entry->File, *entry->Scan);
      } catch (const std::exception&) {
        // Decided and left unwritten like any page that cannot be read whole.
      }
      try {
        ResolveScannedLinks(*entry->Scan, *entry->Resolved);
      } catch (const std::exception&) {
        // The links not resolved here are resolved as they are decided.
      }
      entry->Ready.store(true, std::memory_order_release);
      platform::PostMessage(window, WM_PAGEWORK, kPageScanned, 0);
    });
  }
}

void TCrawlController::FinishReadyItems() {
  while (!finishing_.empty()) {
    std::shared_ptr<TFinishing> entry = finishing_.front();
    if (entry->Page && !entry->Ready.load(std::memory_order_acquire)) break;
    finishing_.pop_front();
    if (entry->Page) --scansOut_;
    finishingNow_ = entry;
    try {
      ItemFinished(entry->Item);
    } catch (...) {
      finishingNow_.reset();
      PlacePartialFile(entry->Partial, entry->Target);
      StartPageScans();
      throw;
    }
    finishingNow_.reset();
    // A page that was not rewritten (unread, undecided, no longer a page) is
    // saved as it was downloaded.
    PlacePartialFile(entry->Partial, entry->Target);
    StartPageScans();
  }
}

void TCrawlController::PlacePartialFile(const std::string& partial, const std::string& file) {
  if (partial.empty()) return;
  // When even this fails the partial file stays: the data is not lost, and a
  // later run finds it.
  Folder()->Rename(partial, file);
}

bool TCrawlController::FinishingPending() const {
  return pendingItemDone_ > 0 || !finishing_.empty() || pageWrites_ > 0;
}

void TCrawlController::EndIfDeferredAndIdle() {
  if (!endDeferred_ || FinishingPending()) return;
  endDeferred_ = false;
  // Pages parsed meanwhile may have started downloads: then the manager ends
  // the run again when they are done. A stop that came while the end waited
  // makes it a stopped run.
  if (!manager_->Active()) ProjectFinished(deferredStopped_ || manager_->Stopping());
}

// ---------------------------------------------------------------------------
// Run control

namespace {

bool StateIn(int32_t state, std::initializer_list<int32_t> states) {
  return std::find(states.begin(), states.end(), state) != states.end();
}

// The time of day of a date-time, as a fraction of a day.
double TimeOfDay(TDateTime value) {
  return value - std::floor(value);
}

// Monday 0 ... Sunday 6; day 0 (1899-12-30) was a Saturday.
int WeekdayIndex(TDateTime value) {
  const auto day = static_cast<int64_t>(std::floor(value));
  return static_cast<int>(((day + 5) % 7 + 7) % 7);
}

// The project's total size stays in its 32-bit field: sums are made in 64
// bits and held at the field's ends instead of wrapping.
uint32_t AddToTotalSize(uint32_t total, int64_t delta) {
  const int64_t sum = static_cast<int64_t>(total) + delta;
  return static_cast<uint32_t>(std::clamp<int64_t>(sum, 0, std::numeric_limits<uint32_t>::max()));
}

bool DocumentHasExtension(std::string_view url) {
  std::string_view path = url;
  const auto end = path.find_first_of("?#");
  if (end != std::string_view::npos) path = path.substr(0, end);
  const auto scheme = path.find("://");
  if (scheme != std::string_view::npos) {
    path.remove_prefix(scheme + 3);
    const auto slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  const auto slash = path.rfind('/');
  const std::string_view document = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return document.find('.') != std::string_view::npos;
}

}  // namespace

std::string TCrawlController::FileTypeName(int32_t fileType) {
  const int32_t row = std::abs(fileType);
  if (row >= 1 && row <= 7) return DefaultFileTypes[static_cast<std::size_t>(row - 1)].Name;
  return "Unknown";
}

std::string TCrawlController::ProgressText(int32_t percent) {
  if (percent < 0) return {};
  const std::string bar(static_cast<std::size_t>(percent / 10), '\x81');
  char text[64];
  std::snprintf(text, sizeof text, "%s %d%%", bar.c_str(), percent);
  return text;
}

std::string TCrawlController::SummaryText(std::string_view heading, int32_t requested, int32_t count,
                                          std::string_view verb) {
  const std::string counted = count == 0 ? std::string("none") : std::to_string(count);
  char text[512];
  std::snprintf(text, sizeof text, "%.*s: %d file%s requsted and %s %s %.*s.",
                static_cast<int>(heading.size()), heading.data(), requested,
                requested < 2 ? " was" : "s were", counted.c_str(), count < 2 ? "was" : "were",
                static_cast<int>(verb.size()), verb.data());
  return text;
}

void TCrawlController::BindManager() {
  TDownloadManager& m = *manager_;
  m.OnSlotStatus = [this](TDownloadManager&, const TDownloadItem& slot) {
    TSlotRow row;
    row.Slot = slot.Slot;
    row.StatusText = slot.StatusText;
    row.Url = slot.Url;
    row.Size = slot.Size;
    row.Received = slot.Received;
    row.Percent = slot.Percent;
    view_.SlotRowChanged(row);
  };
  m.OnItemChanged = [this](TDownloadManager&, int32_t listIndex) { OnItemDone(listIndex); };
  m.OnItemStarted = [this](TDownloadManager&, int32_t listIndex) { OnItemStarted(listIndex); };
  m.OnRedirect = [this](TDownloadManager&, const std::string& newUrl, std::string& localName, TDownload& item,
                        bool& refuse,
                        TDownload*& target) { target = CheckItemUrl(newUrl, localName, item, refuse); };
  m.OnRedirectFailed = [this](TDownloadManager&, TDownload& item) { RedirectsFailed(item); };
  m.OnSlotsChanged = [this](TDownloadManager& sender) { view_.SlotRowsChanged(sender.SlotCount()); };
  m.OnHeader = [this](TDownloadManager&, int32_t listIndex, bool& cancel) {
    OnItemResponse(listIndex, cancel);
  };
  // A page to rewrite stays under its partial name: its rewrite puts it in place.
  m.OnOwnerWritesFile = [this](TDownloadManager&, const TDownload& item) { return PageToParse(item); };
  m.OnThreadNotify = [this](TDownloadManager&, int32_t count) {
    SecondBytes += count;
    RunBytes += count;
    view_.BytesReceived(count);
  };
  m.OnCounters = [this](TDownloadManager&, int32_t requested, int32_t queued, int32_t) {
    RunRequested = requested;
    view_.QueueCountsChanged(requested, queued);
  };
  m.OnSiteLogin = [this](TDownloadManager&, const std::string& site, std::string& userName,
                         std::string& password) { return view_.AskSiteLogin(site, userName, password); };
}

void TCrawlController::WndProc(platform::TMessage& message) {
  try {
    switch (message.Msg) {
      case WM_ITEMDONE:
        if (pendingItemDone_ > 0) --pendingItemDone_;
        FinishItem(static_cast<TItemId>(message.WParam));
        EndIfDeferredAndIdle();
        break;
      case WM_PAGEWORK:
        if (message.WParam == kPageWritten && pageWrites_ > 0) {
          --pageWrites_;
          const auto written = pagesWriting_.find(static_cast<TItemId>(message.LParam));
          if (written != pagesWriting_.end()) pagesWriting_.erase(written);
        }
        // A page written makes room for the next scan.
        StartPageScans();
        FinishReadyItems();
        EndIfDeferredAndIdle();
        break;
      case WM_PROJECTDONE:
        // The manager sees its slots free while finished items still wait here
        // to be parsed, and their links may start new downloads: the end waits
        // behind them. When a page handled since the message was posted has
        // started downloads, the run goes on and the manager ends it again.
        if (FinishingPending()) {
          endDeferred_ = true;
          deferredStopped_ = message.LParam == 1;
          break;
        }
        endDeferred_ = false;
        if (manager_->Active()) break;
        ProjectFinished(message.LParam == 1);
        break;
      case WM_SCHEDULEDRUN:
        ScheduleIfOpen(Now());
        break;
      case platform::WM_TIMER:
        if (message.WParam == kSystemTimerId) SystemTimerTick();
        if (message.WParam == kRateTimerId) RateTimerTick();
        break;
      default:
        message.Result = platform::DefWindowProc(window_, message.Msg, message.WParam, message.LParam);
        break;
    }
  } catch (const std::exception& error) {
    // One failed message must not take the main loop down; the person sees why.
    view_.ShowMessage(error.what(), std::string(kProgramName), TMessageKind::Error);
  }
}

bool TCrawlController::HandOver(TDownload& item) {
  if (sink_ == nullptr) return false;
  const int32_t before = manager_->RequestedCount();
  sink_->AddDownload(item);
  // The manager drops items while it stops and addresses it has queued already.
  const bool taken = sink_ != managerSink_.get() || manager_->RequestedCount() > before;
  if (!taken) return false;
  const TItemId id = IdOf(item);
  if (activeItems_.insert(id).second) SetNodeStatusImage(ContentTree.NodeOfItem(id), +1);
  return true;
}

void TCrawlController::MarkInactive(TItemId id) {
  if (activeItems_.erase(id) == 0) return;
  const TNodeId node = ContentTree.NodeOfItem(id);
  if (ContentTree.ParentOf(node) != kNoNode) SetNodeStatusImage(node, -1);
}

bool TCrawlController::RunActive() const {
  return manager_->Active() || manager_->QueueLength() > 0 || manager_->WaitingLength() > 0 ||
         manager_->EngagedCount() > 0 ||
         StateIn(ProjectState, {kStateRunning, kStateStopping, kStateItemCommands});
}

void TCrawlController::ApplyOptions() {
  manager_->ApplyOptions(ProgramOptions);
  manager_->AuthMode = ProjectOptions.Authentication;
  manager_->UserName = ProjectOptions.Username;
  manager_->Password = ProjectOptions.Password;
}

void TCrawlController::SetProjectState(int32_t state) {
  gate_.StateChanged();
  ProjectState = state;
  ProjectOptions.Status = state;
  view_.ProjectStateChanged(state);
}

void TCrawlController::SetItemRow(TItemId id, int32_t stateImage, std::string_view caption) {
  TItemRow* row = DownloadList.RowOf(id);
  if (row == nullptr) return;
  if (stateImage > 0) row->StateImage = stateImage;
  if (!caption.empty()) row->Caption = caption;
}

void TCrawlController::SetNodeImage(TItemId id, int32_t image) {
  const TNodeId node = ContentTree.NodeOfItem(id);
  TContentNode* found = ContentTree.Find(node);
  if (found == nullptr) return;
  found->ImageIndex = image;
  found->SelectedIndex = image;
  view_.ContentNodeUpdated(node);
}

void TCrawlController::StartRateTimer(bool restart) {
  if (restart || !RateTimerOn) {
    DownloadStartTime = Now();
    // The run's clock starts anew, and with it the checkpoints.
    nextCheckpoint_ = CheckpointSeconds;
    checkpointFailureShown_ = false;
  }
  RateTimerOn = true;
  platform::SetTimer(window_, kRateTimerId, kTimerInterval);
}

void TCrawlController::StopRateTimer() {
  RateTimerOn = false;
  platform::KillTimer(window_, kRateTimerId);
}

bool TCrawlController::SetUpProject(const TJXprojectOption& project) {
  platform::AssertWindowThread(window_, "TCrawlController::SetUpProject");
  if (RunActive()) return false;
  ResetCounters();
  gate_.ProjectChanged();
  ProjectOptions = project;
  ProjectOptions.RootPath = NormalizeRootPath(project.RootPath);
  ProjectOptions.ProjectFolder = ProjectFolderOf(ProjectOptions);
  std::string startFolder = FtpUrlWithUser(ProjectOptions.Url);
  if (startFolder.empty() || startFolder.back() != '/') startFolder += '/';
  ProjectOptions.LocalUrl = startFolder + UrlToProjectFolder(ProjectOptions.Url);
  ReindexItems();
  ApplyOptions();
  LoadUrlFilters();
  ResetProjectTree(ProjectOptions.ProjectName);
  SetProjectState(kStateReady);
  return true;
}

void TCrawlController::StartProjectDownload() {
  StartDownload(ProjectState == kStateReady ? kModeStart : kModeContinue);
}

void TCrawlController::RecoverProjectDownload() {
  StartDownload(kModeRecover);
}

void TCrawlController::UpdateProjectDownload() {
  StartDownload(kModeUpdate);
}

void TCrawlController::GoDownload() {
  platform::AssertWindowThread(window_, "TCrawlController::GoDownload");
  if (RunActive()) return;
  ProjectOptions.ProjectFolder = ProjectFolderOf(ProjectOptions);
  // Nothing of the project is dropped or rewritten while another run works in its folder.
  if (!TakeRunLock()) return;
  // Leftovers are told from saved files by the items, which go next: a saved
  // file named like a partial file stays for its new copy to replace. A
  // restart resumes nothing, so every partial file goes.
  RemoveRunLeftovers(false);
  ResetCounters();
  // The file the project was opened from stays its file: another file that
  // happens to bear the project's name is no part of it.
  if (ProjectOptions.ProjectFile.empty()) ProjectOptions.ProjectFile = ProjectFileNameOf(ProjectOptions);
  ReindexItems();
  std::error_code error;
  if (!ProjectOptions.RootPath.empty()) std::filesystem::create_directories(ProjectOptions.RootPath, error);
  try {
    store_->SaveProjectOptions(ProjectOptions);
    lastSaveError_.clear();
  } catch (const std::exception& failure) {
    lastSaveError_ = SaveFailureText(failure.what(), ProjectOptions.ProjectFile);
    view_.ShowMessage(lastSaveError_, std::string(kProgramName), TMessageKind::Error);
  }
  ResetProjectTree(ProjectOptions.ProjectName);
  StartRun(kModeRestart, false);
}

void TCrawlController::StopDownload() {
  platform::AssertWindowThread(window_, "TCrawlController::StopDownload");
  manager_->StopAll();
  SetProjectState(kStateStopping);
  EndIfNothingRuns();
}

void TCrawlController::StopConnection(int32_t slot) {
  platform::AssertWindowThread(window_, "TCrawlController::StopConnection");
  manager_->CancelSlot(slot);
}

void TCrawlController::EndIfNothingRuns() {
  // The manager ends a run only once a worker has run; a run whose items were
  // all dropped or ended at once must end all the same.
  if (sink_ != managerSink_.get()) return;
  if (manager_->Active() || manager_->QueueLength() > 0 || manager_->WaitingLength() > 0 ||
      manager_->EngagedCount() > 0) {
    return;
  }
  platform::PostMessage(window_, WM_PROJECTDONE, 0, manager_->Stopping() ? 1 : 0);
}

void TCrawlController::StartDownload(int32_t mode) {
  StartRun(mode, true);
}

void TCrawlController::StartRun(int32_t mode, bool sweepLeftovers) {
  platform::AssertWindowThread(window_, "TCrawlController::StartRun");
  if (!DialUpIfNeeded()) {
    view_.ShowMessage(std::string(kNoConnectionText), std::string(kProgramName), TMessageKind::Information);
    EndRunHold();
    SetProjectState(kStateReady);
    return;
  }
  if (!TakeRunLock()) return;
  if (sweepLeftovers) RemoveRunLeftovers(true);
  StartMode = mode;
  RunBytes = 0;
  RunSize = 0;
  freeSpace_.Forget();
  RunRequested = 0;
  RunDownloaded = 0;
  SecondBytes = 0;
  SpeedRing.fill(0);
  view_.ElapsedChanged(0);
  view_.RunStarted();
  SetProjectState(kStateRunning);
  ProjectOptions.LastRun = Now();
  // Leftovers of an earlier run count nothing in this one.
  for (std::size_t i = 0; i < DownloadList.Count(); ++i) DownloadList[i].RunFlags &= ~rfSizeCounted;

  if (mode == kModeStart || mode == kModeRestart) {
    StartFreshRun(mode);
    return;
  }
  RunListedItems(mode);
}

// Start and Restart: the run begins at the project's address.
void TCrawlController::StartFreshRun(int32_t mode) {
  StartRateTimer(mode == kModeStart);
  ProjectOptions.TotalSaved = 0;
  manager_->Reset();
  if (ContentTree.Root() == kNoNode) ResetProjectTree(ProjectOptions.ProjectName);
  TDownload* start = AddDownloadItem(ProjectOptions.Url, "", kScopeInside, ContentTree.Root(), 0, "",
                                     ProjectOptions.ProjectFolder + ProjectOptions.LocalUrl);
  // An https start address has no place of its own in the mirror, yet the
  // run must show why it ends at once: its item fails in the manager.
  if (start == nullptr) start = AddUnfetchedStartItem(ProjectOptions.Url);
  if (start == nullptr) {
    // A project opened ready may hold its start item already: that one runs.
    const int32_t at = FindUrlInList(ProjectOptions.Url);
    if (at >= 0 && DownloadList[static_cast<std::size_t>(at)].FileType >= 0) {
      start = &DownloadList[static_cast<std::size_t>(at)];
      start->Flags = (start->Flags & ~(dfDone | dfError | dfCanceled)) | dfQueued;
      newItems_.push_back(IdOf(*start));
    }
  }
  if (start == nullptr || (start->Flags & dfQueued) == 0) {
    // No address to start from: the run never began.
    newItems_.clear();
    StopRateTimer();
    SetProjectState(kStateReady);
    EndRunHold();
    view_.RunEnded(false);
    return;
  }
  if (mode == kModeRestart) start->Flags |= dfRestart;
  QueueNewItems();
  EndIfNothingRuns();
}

// Continue, Update and Recover: the run takes the listed items its mode picks.
void TCrawlController::RunListedItems(int32_t mode) {
  manager_->Reset();
  if (mode == kModeUpdate) RunUpdated = 0;
  int32_t counted = 0;
  for (std::size_t i = 0; i < DownloadList.Count(); ++i) {
    TDownload& item = DownloadList[i];
    const TItemId id = DownloadList.IdAt(i);
    // Read before the cancel goes: an item the last run broke off counts nowhere.
    const TItemCount countedAs = CountedAs(item);
    item.Flags &= ~dfCanceled;
    const uint32_t flags = item.Flags;
    const int32_t type = std::abs(item.FileType);
    constexpr uint32_t kOutOfRun = dfTypeExcluded | dfOtherSite | dfOutsideFolder;
    if (mode == kModeContinue) {
      if ((flags & (dfDone | dfError | kOutOfRun)) != 0) continue;
      item.Flags |= dfResume;
    } else if (mode == kModeUpdate) {
      if ((flags & dfDone) == 0) continue;
      // A copy whose last fetch failed was counted as an error, not as saved.
      UncountAs(item, countedAs);
      // A limit that refused it before judges it again in this run.
      item.Flags &= ~(dfSizeLimit | dfSpaceLimit);
      ShowCounters();
      // The outcome of an earlier update says nothing about this one.
      item.Flags &= ~(dfUnchanged | dfUpdated);
      item.Flags |= dfUpdate;
      SetItemRow(id, kRowNone, ItemRowText(kRowNone));
      SetNodeImage(id, type + kUpdateImageBase);
    } else {
      if ((flags & dfError) == 0 && (flags & (dfDone | kOutOfRun)) != 0) continue;
      if (countedAs == TItemCount::Error) {
        TakeOne(ProjectOptions.TotalError);
        ShowCounters();
      }
      item.Flags |= dfResume;
      SetItemRow(id, kRowNone, ItemRowText(kRowNone));
      SetNodeImage(id, type + kQueuedImageBase);
    }
    if (mode != kModeUpdate && (item.Flags & (dfSizeLimit | dfSpaceLimit)) != 0) {
      // Counted as filtered when it was refused; it is judged again in this run.
      item.Flags &= ~(dfSizeLimit | dfSpaceLimit);
      TakeOne(ProjectOptions.TotalFiltered);
      ShowCounters();
    }
    ++counted;
    StartRateTimer(false);
    HandOver(item);
    view_.ItemUpdated(id);
  }
  if (counted == 0) {
    StopRateTimer();
    SetProjectState(kStateComplete);
    EndRunHold();
    view_.RunEnded(false);
    return;
  }
  EndIfNothingRuns();
}

void TCrawlController::OnItemStarted(int32_t listIndex) {
  if (listIndex < 0 || static_cast<std::size_t>(listIndex) >= DownloadList.Count()) return;
  const TItemId id = DownloadList.IdAt(static_cast<std::size_t>(listIndex));
  const TDownload& item = DownloadList[static_cast<std::size_t>(listIndex)];
  // A new fetch: its redirects start a chain of their own. One that goes on
  // after a login or at an ftp address it was sent to keeps its chain.
  if ((item.Flags & dfMoved) == 0) redirectChains_.erase(id);
  SetItemRow(id, kRowDownloading, "Downloading");
  if (TItemRow* row = DownloadList.RowOf(id)) row->Image = std::abs(item.FileType) + kSavedImageBase;
  SetNodeImage(id, kDownloadingImage);
  view_.ItemUpdated(id);
}

void TCrawlController::OnItemResponse(int32_t listIndex, bool& cancel) {
  if (listIndex < 0 || static_cast<std::size_t>(listIndex) >= DownloadList.Count()) return;
  const TItemId id = DownloadList.IdAt(static_cast<std::size_t>(listIndex));
  TDownload& item = DownloadList[static_cast<std::size_t>(listIndex)];
  if (!DocumentHasExtension(item.Url) && item.ContentType == "text/plain" && item.FileType == 1)
    item.FileType = 5;
  view_.ItemUpdated(id);

  // Limits apply to sizes the server announced; an unknown size is never refused.
  const int64_t size = item.Size;
  const int64_t minBytes = int64_t{ProjectOptions.FileSizeMin} * 1024;
  const int64_t maxBytes = int64_t{ProjectOptions.FileSizeMax} * 1024;
  if (size >= 0 && ((ProjectOptions.FileSizeMin > 0 && size < minBytes) ||
                    (ProjectOptions.FileSizeMax > 0 && size > maxBytes))) {
    cancel = true;
    item.Flags |= dfSizeLimit;
    SetNodeImage(id, std::abs(item.FileType) + kFilteredImageBase);
    return;
  }
  if ((item.RunFlags & rfSizeCounted) != 0 || size <= 0) return;
  item.RunFlags |= rfSizeCounted;
  if (ProgramOptions.SpaceLimit > 0) {
    const int64_t reserve = int64_t{ProgramOptions.SpaceLimit} * 1048576;
    if (!freeSpace_.Fits(item.SaveAs, RunSize, size, reserve)) {
      cancel = true;
      item.Flags |= dfSpaceLimit;
      return;
    }
  }
  // What this run will write counts against the free space of the next check.
  RunSize += size;
}

void TCrawlController::OnItemDone(int32_t listIndex) {
  if (listIndex < 0 || static_cast<std::size_t>(listIndex) >= DownloadList.Count()) return;
  // The message carries the item's id: positions may change before it is handled.
  const TItemId id = DownloadList.IdAt(static_cast<std::size_t>(listIndex));
  if (platform::PostMessage(window_, WM_ITEMDONE, id, 0)) ++pendingItemDone_;
  reportedDone_.insert(id);
}

void TCrawlController::ItemFinished(TItemId id) {
  platform::AssertWindowThread(window_, "TCrawlController::ItemFinished");
  reportedDone_.erase(id);
  TDownload* found = DownloadList.Find(id);
  if (found == nullptr) return;
  TDownload& item = *found;
  const uint32_t flags = item.Flags;
  const int32_t type = std::abs(item.FileType);
  if ((flags & dfCanceled) != 0) {
    item.Flags &= ~dfError;
    SetItemRow(id, kRowCanceled, "Canceled");
    SetNodeImage(id, type + kCanceledImageBase);
  } else if ((flags & dfError) != 0 || item.ResultCode != 0) {
    if (item.ResultCode == kResultNotImplemented) {
      // An address that needs https fails the same way every time, before
      // any connection shows anything: the row and the status bar say why.
      const std::string reason = "Error 501: " + item.ErrorText.str();
      SetItemRow(id, kRowError, reason);
      view_.StatusTextChanged(reason);
    } else {
      SetItemRow(id, kRowError, "Error");
    }
    SetNodeImage(id, type + kErrorImageBase);
    ++ProjectOptions.TotalError;
  } else if ((flags & (dfOtherSite | dfOutsideFolder)) != 0) {
    // A redirect took it off the project: filtered, as a link there would be.
    SetItemRow(id, kRowFiltered, "");
    SetNodeImage(id, type + kFilteredImageBase);
    ++ProjectOptions.TotalFiltered;
  } else if ((flags & (dfSizeLimit | dfSpaceLimit)) != 0) {
    // Refused by a limit, after a redirect too: nothing was saved, nor counted.
    SetItemRow(id, kRowFiltered, "Filtered");
    SetNodeImage(id, type + kFilteredImageBase);
    ++ProjectOptions.TotalFiltered;
  } else if ((flags & dfMoved) != 0) {
    ++ProjectOptions.TotalSaved;
    ++RunDownloaded;
    if ((flags & dfRedirectKnown) != 0) {
      SetItemRow(id, kRowSaved, "Saved");
    } else {
      if (item.Size > 0) ProjectOptions.TotalSize = AddToTotalSize(ProjectOptions.TotalSize, item.Size);
      if (item.Size >= 0) item.Received = item.Size;
      ParseIfHtml(item);
    }
    const TNodeId node = ContentTree.NodeOfItem(id);
    if (TContentNode* n = ContentTree.Find(node)) n->Text = FileNameOf(item.SaveAs);
    SetNodeImage(id, type + kSavedImageBase);
  } else if ((flags & dfDone) != 0) {
    if (item.Size == -1) item.Size = item.Received;
    ++ProjectOptions.TotalSaved;
    if (item.Size > 0) ProjectOptions.TotalSize = AddToTotalSize(ProjectOptions.TotalSize, item.Size);
    ++RunDownloaded;
    if ((flags & dfUpdated) != 0) ++RunUpdated;
    item.Received = item.Size;
    ParseIfHtml(item);
    SetNodeImage(id, type + kSavedImageBase);
  }
  if (TItemRow* row = DownloadList.RowOf(id)) row->Image = type + kSavedImageBase;
  item.Flags &= ~(dfResume | dfRestart | dfUpdate);
  MarkInactive(id);
  ShowCounters();
  view_.ItemUpdated(id);
}

bool TCrawlController::CountsAsPage(const TDownload& item) const {
  const int32_t limit = ProjectOptions.LevelLimit;
  return SameText(item.ContentType.str(), "text/html") && (limit == -1 || item.Level <= limit);
}

void TCrawlController::UncountPageOrMedia(const TDownload& item) {
  // A saved item that runs again is counted again when it ends.
  TakeOne(CountsAsPage(item) ? ProjectOptions.TotalPages : ProjectOptions.TotalMedia);
}

void TCrawlController::ParseIfHtml(TDownload& item) {
  const TItemId id = IdOf(item);
  const int32_t limit = ProjectOptions.LevelLimit;
  if (CountsAsPage(item)) {
    SetItemRow(id, 0, "Parsing");
    if ((item.Flags & dfUpdated) != 0 || (item.Flags & dfUpdate) == 0) {
      item.Flags |= dfParsing;
      // A page at the level limit is rewritten, but its links are not followed.
      ParseFinishedPage(item, limit == -1 || item.Level < limit);
      item.Flags &= ~dfParsing;
    }
    SetItemRow(id, kRowParsed, "Parsed");
    ++ProjectOptions.TotalPages;
  } else {
    SetItemRow(id, kRowSaved, "Saved");
    ++ProjectOptions.TotalMedia;
  }
}

bool TCrawlController::TakeRunLock() {
  if (runLock_) return true;
  const std::string folder = ProjectOptions.ProjectFolder;
  if (folder.empty()) return true;
  platform::TFolderLock::TResult result = platform::TFolderLock::TResult::Failed;
  std::string detail = SharedFolderError();
  if (detail.empty()) {
    // A Clear may have removed the folder held last: the run opens it afresh,
    // and its lock is one more file through it.
    OpenProjectFolder();
    runLock_ = platform::TFolderLock::TryAcquire(folder_, result, detail);
  }
  switch (result) {
    case platform::TFolderLock::TResult::Acquired:
      return true;
    case platform::TFolderLock::TResult::Unsupported:
      // Refused here, a project on a file system without locks could never
      // run at all; the person is told that nothing keeps a second run out.
      view_.StatusTextChanged(detail);
      return true;
    case platform::TFolderLock::TResult::Busy:
      detail = FolderInUseText(detail, folder);
      break;
    case platform::TFolderLock::TResult::Refused:
    case platform::TFolderLock::TResult::Failed:
      break;
  }
  ReleaseProjectFolder();
  view_.StatusTextChanged(detail);
  view_.ShowMessage(detail, std::string(kProgramName), TMessageKind::Error);
  return false;
}

void TCrawlController::EndRunHold() {
  runLock_.reset();
  ReleaseProjectFolder();
}

std::string FolderInUseText(std::string_view holder, std::string_view folder) {
  std::string text(kFolderInUseText);
  text.replace(text.find("%s"), 2, holder.empty() ? std::string() : " (" + std::string(holder) + ")");
  text.replace(text.find("%s"), 2, folder);
  return text;
}

void TCrawlController::RemoveRunLeftovers(bool keepResumable) {
  namespace fs = std::filesystem;
  // Only a project's own folder, named by a full path, is ever searched.
  const std::string folder = TrimTrailingSlashes(ProjectOptions.ProjectFolder);
  if (folder.size() < 2 || folder.front() != '/' || !IsValidProjectName(ProjectOptions.ProjectName)) return;
  // Nothing may go while a worker still writes.
  if (manager_->ActiveThreadCount() > 0 || manager_->EngagedCount() > 0) return;
  // Partial files, and the temporaries of page rewrites a killed run left.
  // The whole mirror is looked through while the window waits, so it is
  // looked through on several threads.
  std::vector<std::string> found;
  try {
    // Searched through the folder the run holds, not by its path again: the
    // path may lead elsewhere by now. What is found is named by the path.
    // The "/." lets a search that follows no link go through that name.
    std::string through = Folder()->DescriptorPath();
    if (!through.empty()) through += "/.";
    found = platform::FindFiles(
        through.empty() ? folder : through,
        [](std::string_view name) { return name.ends_with(".JX") || IsRewriteTemporaryName(name); },
        kLeftoverSearchThreads);
    if (!through.empty()) {
      for (std::string& path : found) path.replace(0, through.size(), folder);
    }
  } catch (const std::exception& failure) {
    // The run goes on without the sweep: what is left is only in the way.
    view_.StatusTextChanged("What a stopped run left in " + folder +
                            " could not be looked for: " + failure.what());
    return;
  }
  if (found.empty()) return;
  // A path with no empty, "." or ".." part is its own normal form: most are.
  const auto isNormal = [](std::string_view path) {
    return path.find("//") == std::string_view::npos && path.find("/.") == std::string_view::npos;
  };
  const auto key = [&](const std::string& path) {
    return isNormal(path) ? path : fs::path(path).lexically_normal().string();
  };
  // What was found is few and the list is long: each item is looked up among
  // the finds, which spares a copy of every item's path.
  std::map<std::string, bool, std::less<>> orphans;     // by path: still to go
  std::map<std::string, bool*, std::less<>> partialOf;  // by the name a partial file completes
  for (const std::string& path : found) orphans.emplace(key(path), true);
  for (auto& [path, goes] : orphans) {
    if (path.ends_with(".JX")) partialOf.emplace(path.substr(0, path.size() - 3), &goes);
  }
  const auto keepFile = [&](std::string_view path) {
    if (const auto it = orphans.find(path); it != orphans.end()) it->second = false;
  };
  for (std::size_t i = 0; i < DownloadList.Count(); ++i) {
    const TDownload& item = DownloadList[i];
    if (item.SaveAs.empty()) continue;
    const bool normal = isNormal(item.SaveAs);
    // A saved file may itself end in ".JX".
    keepFile(normal ? std::string_view(item.SaveAs) : key(item.SaveAs));
    // A stopped, failed or waiting item resumes from its partial file; a saved one never does.
    if (!keepResumable || (item.Flags & dfDone) != 0) continue;
    if (normal && !item.SaveAs.ends_with('/')) {
      if (const auto it = partialOf.find(std::string_view(item.SaveAs)); it != partialOf.end())
        *it->second = false;
    } else {
      keepFile(key(item.SaveAs + ".JX"));
    }
  }
  for (const auto& [path, goes] : orphans) {
    if (goes) Folder()->Remove(path);
  }
}

void TCrawlController::SaveProject() {
  // A checkpoint still on its way would land after this save and undo it;
  // whatever became of it, this save stores the newer project.
  EndCheckpoint(nullptr);
  try {
    store_->SaveProjectData(ProjectOptions, DownloadList, ContentTree);
    lastSaveError_.clear();
  } catch (const std::exception& failure) {
    lastSaveError_ = SaveFailureText(failure.what(), ProjectOptions.ProjectFile);
    view_.ShowMessage(lastSaveError_, std::string(kProgramName), TMessageKind::Error);
  }
}

bool TCrawlController::EndCheckpoint(std::string* error) {
  if (checkpoint_ == nullptr) return true;
  checkpoint_->Writer.join();
  const bool worked = checkpoint_->Error.empty();
  lastSaveError_ = checkpoint_->Error;
  if (error != nullptr) *error = std::move(checkpoint_->Error);
  checkpoint_.reset();
  return worked;
}

std::unordered_set<TItemId> TCrawlController::InterruptedItems() const {
  std::unordered_set<TItemId> interrupted(reportedDone_.begin(), reportedDone_.end());
  interrupted.insert(pagesWriting_.begin(), pagesWriting_.end());
  for (const TItemId id : activeItems_) {
    const TDownload* item = DownloadList.Find(id);
    if (item != nullptr && ((item->Flags & (dfRequesting | dfHeader | dfReceiving)) != 0 ||
                            (item->RunFlags & rfWaitingTarget) != 0))
      interrupted.insert(id);
  }
  return interrupted;
}

void TCrawlController::CheckpointIfDue() {
  if (!StateIn(ProjectState, {kStateRunning, kStateItemCommands}) || RunElapsed < nextCheckpoint_) return;
  // A failure is said once a run: the run goes on, and its end saves the
  // project again. True when it was said now.
  const auto sayOnce = [this](const std::string& text) {
    if (checkpointFailureShown_) return false;
    checkpointFailureShown_ = true;
    view_.ShowMessage(text, std::string(kProgramName), TMessageKind::Error);
    return true;
  };
  if (checkpoint_ != nullptr) {
    // The last one is still being written: this one waits for the next tick.
    if (!checkpoint_->Done.load(std::memory_order_acquire)) return;
    std::string error;
    if (!EndCheckpoint(&error) && sayOnce(error)) {
      // The message may have waited for the person while the run went on.
      if (!StateIn(ProjectState, {kStateRunning, kStateItemCommands}) || checkpoint_ != nullptr) return;
    }
  }
  // The project as a run stopped now would leave it.
  TJXprojectOption project = ProjectOptions;
  project.Status = kStateStopped;
  project.TotalTime += RunElapsed;
  std::function<void()> store;
  try {
    store = store_->PrepareCheckpoint(project, DownloadList, ContentTree, InterruptedItems());
  } catch (const std::exception& failure) {
    sayOnce(failure.what());
  }
  nextCheckpoint_ = RunElapsed + std::max(CheckpointSeconds, 1);
  if (!store) return;
  auto write = std::make_unique<TCheckpointWrite>();
  TCheckpointWrite& job = *write;
  try {
    job.Writer = std::thread([&job, store = std::move(store), file = ProjectOptions.ProjectFile] {
      try {
        store();
      } catch (const std::exception& failure) {
        job.Error = SaveFailureText(failure.what(), file);
      } catch (...) {
        job.Error = SaveFailureText("", file);
      }
      job.Done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error& failure) {
    sayOnce(failure.what());
    return;
  }
  checkpoint_ = std::move(write);
}

void TCrawlController::ProjectFinished(bool stopped) {
  platform::AssertWindowThread(window_, "TCrawlController::ProjectFinished");
  // A second end message (the manager's after ours, or a late one) finds no run.
  if (!StateIn(ProjectState, {kStateRunning, kStateStopping, kStateItemCommands})) return;
  // Nothing scheduled starts inside the end: the hang-up waits on the main
  // loop with no dialog open, and the end reads and zeroes this run's state
  // after it. A run that comes due meanwhile starts once the end is over.
  const TRunGate::THold hold = gate_.Hold();
  StopRateTimer();
  const bool wholeRun = ProjectState != kStateItemCommands;
  view_.SlotRowsChanged(manager_->SlotCount());
  // Items the manager dropped (queued when the run stopped) end here.
  const std::vector<TItemId> leftover(activeItems_.begin(), activeItems_.end());
  for (const TItemId id : leftover) MarkInactive(id);

  std::string heading;
  if (stopped) {
    SetProjectState(kStateStopped);
    heading = "Project stopped";
  } else {
    bool cancelled = false;
    for (std::size_t i = 0; i < DownloadList.Count() && !cancelled; ++i) {
      cancelled = (DownloadList[i].Flags & dfCanceled) != 0;
    }
    if (wholeRun && !cancelled) {
      SetProjectState(kStateComplete);
      heading = "Project complete";
    } else {
      SetProjectState(kStateDownloadComplete);
      heading = "Download complete";
    }
  }
  ProjectOptions.TotalTime += RunElapsed;
  // No second has passed: there is no average to show.
  if (RunElapsed > 0) view_.AverageSpeedChanged(static_cast<double>(RunBytes) / RunElapsed / 1024.0);
  view_.QueueCountsChanged(RunRequested, 0);
  view_.RunEnded(stopped);
  SaveProject();
  EndRunHold();
  if (ProgramOptions.Disconnect == 1) AfterDownloadHangUp();

  const bool complete = ProjectState == kStateComplete && wholeRun;
  if (complete && ProgramOptions.Shutdown == 1) {
    const int32_t result = AskHeld([&] { return view_.AskCountdown(kCountdownShutdown, kCountdownSeconds); });
    if (result == kResultOk) {
      view_.HideMainWindow();
      if (shutdown_ == nullptr || !shutdown_->AcquireShutdownRight() || !shutdown_->ShutdownSystem()) {
        view_.ShowMessage(std::string(kNoShutdownText), std::string(kProgramName), TMessageKind::Error);
      }
      view_.CloseMainWindow();
      return;
    }
  }
  if (complete && ProgramOptions.ExitProgram == 1) {
    const int32_t result = AskHeld([&] { return view_.AskCountdown(kCountdownExit, kCountdownSeconds); });
    if (result == kResultOk) {
      view_.CloseMainWindow();
      return;
    }
  }

  const bool update = StartMode == kModeUpdate;
  // The summary waits for the person as the countdown does; as it closes, a
  // run that came due during item commands starts (ScheduleIfOpen).
  AskHeld([&] {
    return view_.ShowMessage(SummaryText(heading, RunRequested, update ? RunUpdated : RunDownloaded,
                                         update ? "updated" : "downloaded"),
                             std::string(kProgramName), TMessageKind::Information);
  });
  RunUpdated = 0;
  RunDownloaded = 0;
  if (CloseRequested) view_.CloseMainWindow();
}

bool TCrawlController::DialUpIfNeeded() {
  if (dialUp_ == nullptr || ProgramOptions.EnableDialUp != 1) return true;
  if (dialUp_->IsModemConnection() || !dialUp_->DialUpAvailable()) return true;
  TDialUpRequest request;
  request.EntryName = ProgramOptions.DialupName;
  request.UserName = ProgramOptions.DialupUser;
  request.Password = ProgramOptions.DialupPass;
  request.RedialTimes = ProgramOptions.DialupRedial == 1 ? ProgramOptions.DialupRedialTimes : 1;
  request.DelaySeconds = ProgramOptions.DialupDelay;
  return AskHeld([&] { return view_.AskDialUp(request); }) == kResultOk;
}

void TCrawlController::AfterDownloadHangUp() {
  if (dialUp_ == nullptr || ProgramOptions.Disconnect != 1 || !dialUp_->IsModemConnection()) return;
  // The hang-up lets the line settle on the main loop: a wait the schedule
  // stays behind, as it stays behind the countdown before it.
  AskHeld([&] {
    if (view_.AskCountdown(kCountdownHangUp, kCountdownSeconds) == kResultOk &&
        !dialUp_->HangUpActiveConnection()) {
      platform::InternetAutodialHangup();
    }
    return 0;
  });
}

bool TCrawlController::DisconnectTimeCrossed(TDateTime now) {
  if (lastSystemTick_ < 0 || now <= lastSystemTick_) return false;
  // The latest moment at the disconnect time of day, not after now.
  double moment = std::floor(now) + TimeOfDay(ProgramOptions.DisconnectTime);
  if (moment > now) moment -= 1;
  return moment > lastSystemTick_;
}

void TCrawlController::SystemTimerTick() {
  const TDateTime now = Now();
  if (ProgramOptions.DisconnectTime > 0 && DisconnectTimeCrossed(now) &&
      StateIn(ProjectState, {kStateRunning, kStateStopping, kStateStopped, kStatePausing, kStatePaused,
                             kStateItemCommands})) {
    manager_->StopAll();
    EndIfNothingRuns();
    AfterDownloadHangUp();
  }
  lastSystemTick_ = now;
  ScheduleIfOpen(now);
}

void TCrawlController::ScheduleIfOpen(TDateTime now) {
  // Nothing scheduled starts behind a dialog (the schedule is looked at
  // again as the last one closes), nor in a window that is to close.
  if (gate_.Held() || CloseRequested) return;
  if (gate_.TakeDeferred()) {
    FireSchedule();
    return;
  }
  // A schedule belongs to the open project: a closed or deleted one, whose
  // settings may linger here, never runs.
  if (ProjectState != kStateNoProject) CheckSchedule(now);
}

void TCrawlController::CheckSchedule(TDateTime now) {
  TProjectSchedule& schedule = ProjectOptions.Schedule;
  switch (schedule.Kind) {
    case 1:
      if (now > schedule.NextRun) {
        schedule.Kind = 0;
        schedule.NextRun = 0;
        FireSchedule();
      }
      break;
    case 2:
      if (now > schedule.NextRun) {
        schedule.NextRun += 1;
        FireSchedule();
      }
      break;
    case 3: {
      if (now <= schedule.NextRun) break;
      if (std::none_of(schedule.Days.begin(), schedule.Days.end(), [](bool day) { return day; })) break;
      const double timeOfDay = TimeOfDay(schedule.NextRun);
      // A run is due only on a chosen day, at its time: a next run left in an
      // earlier week must not start one before that time comes today.
      const double today = std::floor(now) + timeOfDay;
      const bool due = schedule.Days[static_cast<std::size_t>(WeekdayIndex(now))] && today <= now &&
                       today >= schedule.NextRun;
      // The next chosen day after now; eight steps reach a lone day a week on.
      double next = today;
      for (int i = 0; i < 8 && !(next > now && schedule.Days[static_cast<std::size_t>(WeekdayIndex(next))]);
           ++i) {
        next += 1;
      }
      schedule.NextRun = next;
      if (due) FireSchedule();
      break;
    }
    default:
      break;
  }
}

void TCrawlController::FireSchedule() {
  if (ProjectState == kStateNoProject) return;
  if (StateIn(ProjectState, {kStateRunning, kStateStopping, kStatePausing, kStatePaused})) return;
  // Never wait here for the item commands to end: the run starts once they
  // have, if its project is still the open one.
  if (ProjectState == kStateItemCommands || gate_.Held()) {
    gate_.Defer();
    return;
  }
  GoDownload();
}

void TCrawlController::RateTimerTick() {
  if (!RateTimerOn) return;
  const double seconds = std::round((Now() - DownloadStartTime) * 86400.0);
  RunElapsed =
      seconds > 0 ? static_cast<int32_t>(std::min<double>(seconds, std::numeric_limits<int32_t>::max())) : 0;
  view_.ElapsedChanged(RunElapsed);
  CheckpointIfDue();
  if (!StateIn(ProjectState, {kStateRunning, kStateItemCommands}) || RunElapsed <= 0) return;
  SpeedRing[static_cast<std::size_t>(RunElapsed % kSpeedRingSize)] = static_cast<double>(SecondBytes);
  double sum = 0;
  for (const double value : SpeedRing) sum += value;
  double current = sum / std::min(RunElapsed, kSpeedRingSize);
  if (!(current >= 0)) current = 0;
  view_.SpeedChanged(current);
  view_.AverageSpeedChanged(static_cast<double>(RunBytes) / RunElapsed / 1024.0);
  SecondBytes = 0;
}

void TCrawlController::ResetCounters() {
  platform::AssertWindowThread(window_, "TCrawlController::ResetCounters");
  ProjectOptions.TotalLink = 0;
  ProjectOptions.TotalSaved = 0;
  ProjectOptions.TotalError = 0;
  ProjectOptions.TotalFiltered = 0;
  ProjectOptions.TotalPages = 0;
  ProjectOptions.TotalMedia = 0;
  ProjectOptions.TotalSize = 0;
  RunElapsed = 0;
  ShowCounters();
  for (std::size_t i = 0; i < DownloadList.Count(); ++i) view_.ItemRemoved(DownloadList.IdAt(i));
  redirectChains_.clear();
  refusedLinks_.clear();
  DownloadList.Clear();
  view_.ContentAboutToBeReset();
  ContentTree.Clear();
  view_.ContentReset(kNoNode);
  activeItems_.clear();
  newItems_.clear();
  ReindexItems();
  view_.AverageSpeedChanged(0);
  SetProjectState(kStateNoProject);
}

// ---------------------------------------------------------------------------
// Item commands

TCrawlController::TItemCount TCrawlController::CountedAs(const TDownload& item) {
  // ItemFinished's own order: its branches count an item this way.
  const uint32_t flags = item.Flags;
  constexpr uint32_t kFiltered =
      dfTypeExcluded | dfOtherSite | dfOutsideFolder | dfSizeLimit | dfSpaceLimit | dfFiltered1 | dfFiltered2;
  if ((flags & dfCanceled) != 0) return TItemCount::None;
  if ((flags & dfError) != 0 || item.ResultCode != 0) return TItemCount::Error;
  if ((flags & kFiltered) != 0) return TItemCount::Filtered;
  if ((flags & dfDone) != 0) return TItemCount::Saved;
  return TItemCount::None;
}

void TCrawlController::UncountItem(TDownload& item) {
  UncountAs(item, CountedAs(item));
}

void TCrawlController::UncountAs(const TDownload& item, TItemCount counted) {
  switch (counted) {
    case TItemCount::Filtered:
      TakeOne(ProjectOptions.TotalFiltered);
      break;
    case TItemCount::Error:
      TakeOne(ProjectOptions.TotalError);
      break;
    case TItemCount::Saved:
      TakeOne(ProjectOptions.TotalSaved);
      // A moved page that leads to another item was counted as saved alone.
      if ((item.Flags & dfRedirectKnown) != 0) break;
      if (item.Size > 0)
        ProjectOptions.TotalSize = AddToTotalSize(ProjectOptions.TotalSize, -int64_t{item.Size});
      UncountPageOrMedia(item);
      break;
    case TItemCount::None:
      break;
  }
}

void TCrawlController::CompactDownloadList() {
  platform::AssertWindowThread(window_, "TCrawlController::CompactDownloadList");
  // The manager holds items by address while a run goes on: nothing moves then.
  if (RunActive()) return;
  const std::vector<TItemId> removed =
      DownloadList.RemoveIf([](const TDownload& item) { return (item.RunFlags & rfRemove) != 0; });
  for (const TItemId id : removed) activeItems_.erase(id);
  if (!removed.empty()) ReindexItems();
}

void TCrawlController::DropSubtree(TNodeId node) {
  TDownload* own = DownloadList.Find(ContentTree.ItemOf(node));
  if (own == nullptr) return;
  // While a run may hold the descendants they stay; only the item itself runs again.
  if (!RunActive()) {
    const TContentNode* parent = ContentTree.Find(node);
    const std::vector<TNodeId> children = parent != nullptr ? parent->Children : std::vector<TNodeId>();
    if (!children.empty()) view_.ContentNodesAboutToBeRemoved(node, children);
    const std::vector<TItemId> removed = ContentTree.RemoveDescendants(node);
    if (!children.empty()) view_.ContentNodesRemoved(node);
    for (const TItemId id : removed) {
      TDownload* item = DownloadList.Find(id);
      if (item == nullptr) continue;
      item->RunFlags = rfRemove;
      UncountItem(*item);
      TakeOne(ProjectOptions.TotalLink);
      view_.ItemRemoved(id);
    }
  }
  own->RunFlags = 0;
  UncountItem(*own);
  CompactDownloadList();
}

void TCrawlController::StartSelectedItems(TNodeId node) {
  const TItemId id = ContentTree.ItemOf(node);
  if (DownloadList.Find(id) == nullptr || activeItems_.count(id) != 0) return;
  DropSubtree(node);
  TDownload* item = DownloadList.Find(id);
  if (item == nullptr) return;
  const bool cancelled = (item->Flags & dfCanceled) != 0;
  item->Flags &= ~(dfDone | dfError | dfCanceled);
  item->Flags |= cancelled ? (dfSelected | dfResume) : (dfSelected | dfRestart);
  ShowCounters();
  DownloadSelectedItems(kModeStart, cancelled ? 18 : 19);
}

void TCrawlController::RestartSelectedItems(TNodeId node) {
  const TItemId id = ContentTree.ItemOf(node);
  if (DownloadList.Find(id) == nullptr || activeItems_.count(id) != 0) return;
  DropSubtree(node);
  TDownload* item = DownloadList.Find(id);
  if (item == nullptr) return;
  item->Flags &= ~dfDone;
  item->Flags |= dfSelected | dfRestart;
  ShowCounters();
  DownloadSelectedItems(kModeRestart, 19);
}

void TCrawlController::RecoverSelectedItems(TNodeId node) {
  const TItemId id = ContentTree.ItemOf(node);
  TDownload* item = DownloadList.Find(id);
  if (item == nullptr || activeItems_.count(id) != 0) return;
  UncountItem(*item);
  ShowCounters();
  item->Flags &= ~dfError;
  item->Flags |= dfSelected | dfRestart;
  DownloadSelectedItems(kModeRecover, 19);
}

void TCrawlController::UpdateSelectedItems(TNodeId node) {
  const TItemId id = ContentTree.ItemOf(node);
  TDownload* item = DownloadList.Find(id);
  if (item == nullptr || activeItems_.count(id) != 0) return;
  // Its end counts it as saved again, so its old count goes first.
  UncountItem(*item);
  ShowCounters();
  item->Flags &= ~(dfDone | dfUnchanged | dfUpdated);
  item->Flags |= dfSelected | dfUpdate;
  DownloadSelectedItems(kModeUpdate, 20);
}

void TCrawlController::DownloadSelectedItems(int32_t mode, int32_t bit) {
  platform::AssertWindowThread(window_, "TCrawlController::DownloadSelectedItems");
  if (!DialUpIfNeeded()) {
    view_.ShowMessage(std::string(kNoConnectionText), std::string(kProgramName), TMessageKind::Information);
    SetProjectState(ProjectState);
    return;
  }
  const int32_t before = ProjectState;
  const bool running = before == kStateRunning || before == kStateItemCommands;
  if (!running && !TakeRunLock()) return;
  StartMode = mode;
  view_.ElapsedChanged(0);
  view_.RunStarted();
  if (!running) {
    RunBytes = 0;
    RunRequested = 0;
    RunDownloaded = 0;
    SecondBytes = 0;
    SetProjectState(kStateItemCommands);
    manager_->Reset();
  }
  bool queued = false;
  const uint32_t mark = uint32_t{1} << bit;
  for (std::size_t i = 0; i < DownloadList.Count(); ++i) {
    TDownload& item = DownloadList[i];
    if ((item.Flags & dfSelected) == 0 || (item.Flags & mark) == 0) continue;
    const TItemId id = DownloadList.IdAt(i);
    StartRateTimer(false);
    item.Flags &= ~dfSelected;
    if ((item.Flags & dfError) != 0) TakeOne(ProjectOptions.TotalError);
    SetItemRow(id, kRowNone, ItemRowText(kRowNone));
    const int32_t base = (mode == kModeStart || mode == kModeRecover) ? kQueuedImageBase : kUpdateImageBase;
    SetNodeImage(id, std::abs(item.FileType) + base);
    view_.ItemUpdated(id);
    queued = HandOver(item) || queued;
  }
  if (!queued && !running) {
    StopRateTimer();
    SetProjectState(before);
    EndRunHold();
    view_.RunEnded(false);
    return;
  }
  if (!running) EndIfNothingRuns();
}

}  // namespace quarrion
