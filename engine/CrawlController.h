// The crawl controller: owns the open project's data (the download items, the
// project and program options, the project state, the run counters and the
// content tree) and turns the links of saved pages into new items with their
// local files, answering each link with the text written into the page. It
// reports to the window through ICrawlView and hands the items to download to
// an IDownloadSink. It also runs the project: the start modes, the download
// manager it owns and its events, each finished item, the end of a run with its
// after-run action, and its one-second timers. Runs on the main thread only
// (debug builds check it at the entry points).
//
// The class is one object for both halves, which share the items and their
// indexes; its code follows them: LinkDiscovery.cpp (links, names, indexes,
// filters, page rewriting) and CrawlController.cpp (runs, finished items,
// timers, item commands).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/ContentTree.h"
#include "engine/DownloadList.h"
#include "engine/FreeSpaceGauge.h"
#include "engine/ICrawlView.h"
#include "engine/ItemIndex.h"
#include "engine/JX_download.h"
#include "engine/LinkDiscovery.h"
#include "engine/MirrorLayout.h"
#include "engine/ProjectPlace.h"
#include "engine/RunGate.h"
#include "foundation/JX_types.h"
#include "foundation/UrlResolve.h"
#include "platform/FolderLock.h"
#include "platform/SystemShutdown.h"

namespace quarrion {

struct TPageScan;
class TLinkFillers;

// Project states (the byte the window shows).
inline constexpr int32_t kStateNoProject = 0;
inline constexpr int32_t kStateReady = 1;
inline constexpr int32_t kStateRunning = 2;
inline constexpr int32_t kStateStopping = 3;
inline constexpr int32_t kStateStopped = 4;
inline constexpr int32_t kStatePausing = 5;
inline constexpr int32_t kStatePaused = 6;
inline constexpr int32_t kStateComplete = 7;
inline constexpr int32_t kStateDownloadComplete = 8;
inline constexpr int32_t kStateItemCommands = 10;

// Start modes of a run.
inline constexpr int32_t kModeStart = 0;
inline constexpr int32_t kModeRestart = 1;
inline constexpr int32_t kModeContinue = 2;
inline constexpr int32_t kModeUpdate = 3;
inline constexpr int32_t kModeRecover = 4;

// The controller's window messages; WM_PROJECTDONE comes from the manager.
inline constexpr platform::UINT WM_ITEMDONE = platform::WM_USER + 2;  // 0x402, wParam = item id
// Countdown modes before an after-run action.
inline constexpr int32_t kCountdownExit = 0;
inline constexpr int32_t kCountdownHangUp = 1;
inline constexpr int32_t kCountdownShutdown = 2;
inline constexpr int32_t kCountdownSeconds = 10;
inline constexpr int32_t kSpeedRingSize = 10;

// The program's name as the pages and message boxes show it.
inline constexpr std::string_view kProgramName = "Quarrion";
inline constexpr std::string_view kNoConnectionText = "Project Aborted: Unable to make connection.";
inline constexpr std::string_view kNoShutdownText = "Can not shutting down the computer.";
// A run refused because another one (in this program or another) works in
// the same project folder; %s: " (process N)" or "", then the folder.
inline constexpr std::string_view kFolderInUseText =
    "Another run%s is using the project folder %s. Wait until it ends, or stop it first.";
// The same when the run is this window's own; %s: the folder.
inline constexpr std::string_view kOwnRunInUseText =
    "This window's own run is using the project folder %s. Wait until it ends, or stop it first.";
// That text for the lock holder the folder lock named ("process N", or "").
std::string FolderInUseText(std::string_view holder, std::string_view folder);

// The dial-up line as the run control needs it. The dial-up binding lives
// with the window, which plugs it in; without one nothing is ever dialled.
class IDialUpLine {
 public:
  virtual ~IDialUpLine() = default;
  // Online through a modem connection.
  virtual bool IsModemConnection() = 0;
  // The dial-up services could be bound.
  virtual bool DialUpAvailable() = 0;
  // Hangs up the first connected dial-up connection; false when none was found.
  virtual bool HangUpActiveConnection() = 0;
};

// Where the run control saves the project. The default writes the project
// file; tests may count the saves instead.
class IProjectStore {
 public:
  virtual ~IProjectStore() = default;
  // Header and settings only, before a fresh run.
  virtual void SaveProjectOptions(const TJXprojectOption& project) = 0;
  // The whole project at the end of a run.
  virtual void SaveProjectData(const TJXprojectOption& project, const TDownloadList& list,
                               const TContentTree& tree) = 0;
  // A checkpoint of a running project, asked for on the main thread with the
  // record as it is to be stored; the items in `interrupted` are stored as
  // ones a stopped run broke off. Gives back the work that stores it, which
  // runs on another thread and raises on a failure; nothing when this store
  // keeps no checkpoints.
  virtual std::function<void()> PrepareCheckpoint(const TJXprojectOption& project, const TDownloadList& list,
                                                  const TContentTree& tree,
                                                  const std::unordered_set<TItemId>& interrupted);
};

// Run time between two checkpoints of a running project.
inline constexpr int32_t kCheckpointSeconds = 30;

class TCrawlController {
 public:
  explicit TCrawlController(ICrawlView& view);
  ~TCrawlController();
  TCrawlController(const TCrawlController&) = delete;
  TCrawlController& operator=(const TCrawlController&) = delete;

  // --- The open project's data. ---
  // Url and SaveAs of an item change only through this class (CheckItemUrl);
  // whoever changes them otherwise, or ProjectOptions.ProjectFolder, calls
  // ReindexItems afterwards.
  TDownloadList DownloadList;
  TJXprojectOption ProjectOptions;
  TJXoptions ProgramOptions;
  TContentTree ContentTree;
  int32_t ProjectState = kStateNoProject;
  int32_t StartMode = 0;
  // Run counters, zeroed at the start of a run.
  int64_t RunBytes = 0;
  int64_t RunSize = 0;
  int32_t RunDownloaded = 0;
  int32_t RunRequested = 0;
  int32_t RunUpdated = 0;
  int32_t RunElapsed = 0;
  // The window's share of the run clocks.
  int64_t SecondBytes = 0;
  std::array<double, kSpeedRingSize> SpeedRing{};
  TDateTime DownloadStartTime = 0;
  bool RateTimerOn = false;
  // Set by the window when it was asked to close during a run.
  bool CloseRequested = false;
  // The wall clock (local time) the run clocks, the disconnect time and the
  // schedule read; tests set their own.
  std::function<TDateTime()> Now;
  // Run time (elapsed seconds) from one checkpoint of the project to the next.
  int32_t CheckpointSeconds = kCheckpointSeconds;
  // Built by LoadUrlFilters.
  std::vector<std::string> IncludeList;
  std::vector<std::string> ExcludeList;

  // Where new items go; the download manager unless a test plugs in its own.
  void SetDownloadSink(IDownloadSink* sink) { sink_ = sink; }
  ICrawlView& View() { return view_; }
  TDownloadManager& Manager() { return *manager_; }
  // Keeps the schedule from starting anything behind a dialog, and lets the
  // commands tell whether an answer still stands.
  TRunGate& Gate() { return gate_; }
  platform::HWND Window() const { return window_; }
  void SetDialUpLine(IDialUpLine* line) { dialUp_ = line; }
  void SetSystemShutdown(platform::ISystemShutdown* shutdown) { shutdown_ = shutdown; }
  // Null gives back the store that writes the project file.
  void SetProjectStore(IProjectStore* store) { store_ = store != nullptr ? store : projectFile_.get(); }

  // --- Running the project. ---
  // Makes `project` the open project, ready to start, in one call: the items
  // and the tree start empty (the tree with its root), the project folder is
  // the root path and the name make it, the start page's local name follows
  // the address, the program options and the project's login go to the
  // manager, and the address filters are read. The project file is the one
  // `project` names ("" for none). False, and nothing changed, during a run.
  bool SetUpProject(const TJXprojectOption& project);
  // Pushes the program options and the project's login into the manager.
  void ApplyOptions();
  void SetProjectState(int32_t state);
  void StartProjectDownload();
  void GoDownload();
  void RecoverProjectDownload();
  void UpdateProjectDownload();
  void StopDownload();
  void StopConnection(int32_t slot);
  // Starts a run in one of the five modes (kMode...).
  void StartDownload(int32_t mode);
  // An item the manager reported (WM_ITEMDONE): counters, images, parsing.
  void ItemFinished(TItemId id);
  void ParseIfHtml(TDownload& item);
  // The end of a run (WM_PROJECTDONE).
  void ProjectFinished(bool stopped);
  bool DialUpIfNeeded();
  void AfterDownloadHangUp();
  // The two one-second timers, which the controller runs itself on its own
  // window: the system timer from construction on (disconnect time, schedule),
  // the rate timer while a run goes on (elapsed time, speeds). Each tick calls
  // one of these; tests may call them directly.
  void SystemTimerTick();
  void RateTimerTick();
  void ResetCounters();

  // --- Item commands on a node of the content tree. ---
  void StartSelectedItems(TNodeId node);
  void RestartSelectedItems(TNodeId node);
  void RecoverSelectedItems(TNodeId node);
  void UpdateSelectedItems(TNodeId node);
  void DownloadSelectedItems(int32_t mode, int32_t bit);
  // What an item counts as in the project's counters, as its end (or its
  // making, for one filtered by type or place) counted it: each item counts
  // once, by its last outcome.
  enum class TItemCount { None, Saved, Error, Filtered };
  static TItemCount CountedAs(const TDownload& item);
  void UncountItem(TDownload& item);
  // Removes the items marked rfRemove; never while a run may hold them.
  void CompactDownloadList();
  // A run is under way: the manager may hold pointers to items.
  bool RunActive() const;
  // This controller holds the project folder's run lock (from the start of a
  // run to its end).
  bool HoldsRunLock() const { return runLock_ != nullptr; }
  // One run per project folder: takes the folder's lock, or answers false
  // and says why in the status bar and in a message: another run holds it,
  // the project folder is a link, anything but a lone regular file stands at
  // the lock's name, or the lock file cannot be made or opened. Only a file
  // system that cannot lock at all lets a run go ahead without the lock,
  // said in the status bar. Every start takes it first; a program that
  // writes the project file before it starts a run takes it before that
  // write, as a restart does.
  bool TakeRunLock();
  // Why the last save of the project file failed, for a person; "" when it
  // worked. A program without a window reads it once the run has ended.
  const std::string& LastSaveError() const { return lastSaveError_; }
  // Lets go of the project folder and the folders below it held open, so the
  // disk that holds them can be ejected; nothing while a run holds the folder.
  // The end of a run does it, and so does every command that leaves the
  // project (Close, Clear, Delete, opening or making another).
  void ReleaseProjectFolder();
  // The place of the open project (the folders it keeps its file and its copy
  // in), pinned when it was opened or made and checked by every command that
  // uses it. A project named anew since (a run set up by a program of its
  // own, a root changed in its settings) is pinned now, its root made first
  // with `create`. Null, with `error` for a person, when its folder cannot be
  // opened.
  std::shared_ptr<TProjectPlace> ProjectPlace(std::string& error, bool create = false);
  // The same for a save of the project file: a place that cannot be had is a
  // failed save, raised as EFCreateError with a text that names the file.
  std::shared_ptr<TProjectPlace> PlaceToSave();
  // The place a command opened or made the project in (null: the project was
  // closed); the project folder held open so far is let go of, and the open
  // project counts as another from now on.
  void SetProjectPlace(std::shared_ptr<TProjectPlace> place);
  // Why the project's folder must not be run in, cleared or deleted, as it
  // may hold the person's other projects ("" when it may be).
  std::string SharedFolderError();

  // The manager's events.
  void OnItemStarted(int32_t listIndex);
  void OnItemResponse(int32_t listIndex, bool& cancel);
  void OnItemDone(int32_t listIndex);

  // The type column's name of an item's file type.
  static std::string FileTypeName(int32_t fileType);
  // The progress cell: bar characters and the percentage; "" when unknown.
  static std::string ProgressText(int32_t percent);
  // The closing message of a run.
  static std::string SummaryText(std::string_view heading, int32_t requested, int32_t count,
                                 std::string_view verb);

  // --- Link discovery. ---
  // One link of a page: `link` is the attribute value as written (quotes
  // included), `attrName` "SRC", "HREF" or "BACKGROUND", `linkText` the text
  // before it (the new item's title). `replacement` gets the text written in
  // place of the value ("" leaves it as written); `absoluteUrl` the address of
  // a followed link.
  void OnLinkFound(const TLinkPage& page, std::string_view tagName, std::string_view link,
                   std::string_view attrName, std::string_view linkText, std::string& replacement,
                   std::string& absoluteUrl);
  // A link refused without an item (its address has no usable host): counted
  // as filtered once per distinct address until the counters are reset.
  void CountRefusedLink(std::string_view address);
  // A page's title, taken when the page item has none yet.
  void OnTitleFound(TItemId page, std::string_view title);
  // Runs the rewriter over a finished page in place and queues what it found.
  // False when the page was not rewritten (outside the project folder, not
  // readable or not writable); the items found before a failure are still queued.
  bool ParseFinishedPage(TDownload& item, bool follow);
  // Renames a finished item's partial file to its name ("" partial: nothing to do).
  void PlacePartialFile(const std::string& partial, const std::string& file);
  // Hands every item made since the last call that is still to be downloaded
  // (flag 0x1) to the download sink, in list order.
  void QueueNewItems();
  // A new item for `url` with its tree node and list row, or null when the
  // address is known already or has no place inside the project folder (none
  // is set). `localFile` is taken when it lies inside the project folder and is
  // free; a taken name gets a number, a path outside the folder is replaced by
  // the address's own place in the mirror.
  TDownload* AddDownloadItem(std::string_view url, std::string_view title, int32_t scope, TNodeId parentNode,
                             int32_t level, std::string_view referer, std::string_view localFile);
  // The download manager's redirect question, asked on the main thread.
  // Gives back the item of the project the address is known as, when the
  // moved page is to lead to it.
  TDownload* CheckItemUrl(std::string_view newUrl, std::string& localFile, TDownload& item, bool& refuse);
  // The manager's word that the fetch of `item` ended without saving it after
  // following redirects: the item returns to the address and file it had
  // before the first of them.
  void RedirectsFailed(TDownload& item);

  // --- Rules and helpers. ---
  void LoadUrlFilters();
  bool MatchIncludeFilter(std::string_view url) const;
  bool MatchExcludeFilter(std::string_view url) const;
  // Position of the item for `url` (letter case and one trailing "/" ignored,
  // an address an item was redirected from included), -1 when none.
  int32_t FindUrlInList(std::string_view url) const;
  // Position of the item saved as `file` (letter case ignored), -1 when none.
  int32_t FindLocalFile(std::string_view file) const;
  // File-type group of a path by its extension: 1..8 taken, -1..-8 refused.
  int32_t MatchFileType(std::string_view path) const;
  static int32_t MatchFileTypeList(std::string_view extension, std::string_view list);
  using TFileTypes = std::array<TFileType, kFileTypeCount>;
  // MatchFileType by the lists given.
  static int32_t FileTypeIn(const TFileTypes& types, std::string_view path);
  static int32_t LinkScope(const TUri& start, const TUri& link, int32_t rule);
  static bool SameSite(const TUri& a, const TUri& b);
  static bool SameHostAndPath(const TUri& a, const TUri& b);
  // `relative` joined to `root` with "/": split at "/" and "\", each name
  // decoded once and sanitised, ".." never climbing above the root.
  static std::string RelativeLocalPath(std::string_view root, std::string_view relative);

  // The mirror's names of an address, all from the one mapping (MirrorLayoutOf):
  // the file name, the same for the start page, and the folders below the
  // project folder with a trailing "/". "" for an address without a host.
  std::string UrlToLocalName(std::string_view url) const;
  std::string UrlToProjectFolder(std::string_view url) const;
  std::string FtpUrlWithUser(std::string_view url) const;
  // The local file of an address: the file of the item it is known as, else
  // the free name a new item would get. "" when it has no place in the mirror.
  std::string LocalFileOf(std::string_view url) const;

  // --- Model and views. ---
  TItemId IdOf(const TDownload& item) const { return DownloadList.IdOf(item); }
  void ResetProjectTree(std::string_view projectName);
  void ShowCounters();
  // Counts active children upwards: the parent's item ChildActive += delta,
  // and on its first start (1) or last end (0) the same one level higher.
  void SetNodeStatusImage(TNodeId node, int32_t delta);
  void ExpandContentNode(TNodeId node);
  // Rebuilds the address and file indexes from DownloadList.
  void ReindexItems();
  // Waits for the checkpoint being written, if any, so that a save made next
  // is the last word in the project file, never an older copy landing after it.
  void AwaitCheckpoint() { EndCheckpoint(nullptr); }

 private:
  // A page's links are resolved (entities, base, normalising, key, type name,
  // scopes) by code that reads none of the controller's state, on a page
  // worker as the page is scanned or here as a link comes; only the decision
  // on each link reads the items (DecideLink).
  struct TLinkBasis {
    std::string PageUrl;
    std::string BaseHref;
    std::string ProjectUrl;
    std::string DefaultFilename;
    bool Valid = false;
    bool HaveBase = false;
    bool HaveStart = false;
    TUri PageUri;
    TUri Base;
    TUri Start;
    // The file-type lists a page worker types the links by; null: typed as decided.
    const std::array<TFileType, kFileTypeCount>* FileTypes = nullptr;
    bool Matches(std::string_view pageUrl, std::string_view baseHref, std::string_view projectUrl,
                 std::string_view defaultFilename) const;
    void Make(std::string_view pageUrl, std::string_view baseHref, std::string_view projectUrl,
              std::string_view defaultFilename);
  };
  struct TResolvedLink;
  class TLinkResolver;
  class TResolvedLinks;
  // What an item was indexed under: the hashes of its keys. The folders of
  // its file are counted from the file itself, so the cost follows the depth
  // of the file and no more.
  struct TIndexed {
    std::size_t UrlHash = 0;
    std::size_t FileHash = 0;
    bool Used = false;
    bool HasFile = false;
  };

  static std::string AssembleReplacement(const TResolvedLink& link, std::string_view text, bool keepWrapper);
  bool StartUri(TUri& start) const;
  // The basis of a page's links, kept while they keep coming from that page.
  const TLinkBasis& LinkBasisOf(const TLinkPage& page);
  // OnLinkFound once the link is resolved.
  void DecideLink(const TLinkPage& page, const TResolvedLink& link, std::string_view attrName,
                  std::string_view linkText, std::string& replacement, std::string& absoluteUrl);
  // Runs on a page worker: resolves the scan's links against what `resolved` names.
  static void ResolveScannedLinks(const TPageScan& scan, TResolvedLinks& resolved);
  bool LayoutOfUrl(std::string_view url, TUri& uri, TLocalLayout& layout) const;
  // The page's file as its links are made relative to; kept in the link context.
  const std::string& PageLocalFile(const TLinkPage& page, const TUri& pageUri);
  // The file a link to the known item at `index` leads to: its own, or the one
  // it had before the redirects a fetch of it is following, which keeps its
  // copy or takes the moved page.
  const std::string& LinkedFileOf(std::size_t index, std::string_view address) const;
  std::string ConfirmStub(std::string_view address) const;

  std::string ProjectFolderPath() const;
  // The project folder, through which alone its files are made, renamed,
  // rewritten and removed; opened when first needed for the folder the
  // project names now. OpenProjectFolder opens it afresh (making it when
  // missing) as a run takes its lock.
  const std::shared_ptr<const platform::TProjectFolder>& Folder();
  void OpenProjectFolder();
  void OpenFolderOfPlace(bool create);
  std::string FreeLocalFile(const TLocalLayout& layout) const;
  std::string FreeNameInFolder(std::string_view file) const;
  bool IsFileTaken(std::string_view path) const;
  bool IsKeyTaken(std::string_view lowerPath) const;
  bool IsFileIndexed(std::string_view lowerPath) const;
  bool IsFolderInUse(std::string_view path, std::string_view suffix = {}) const;
  // path + suffix in lower case, in a buffer the next call reuses.
  const std::string& LowerKey(std::string_view path, std::string_view suffix = {}) const;
  // The item list's key of an address; the last one is kept for the next call.
  const std::string& UrlKeyOf(std::string_view url) const;
  bool IsFileNameFree(std::string_view path) const;
  bool PathCrossesFile(std::string_view path) const;
  // The key of an address that is normalised already (NormalizedAddressKey),
  // kept as UrlKeyOf keeps its last one: both give the same key.
  const std::string& NormalizedUrlKeyOf(std::string_view address) const;
  int32_t FindUrlExcept(std::string_view url, TItemId except) const;
  // FindUrlInList for a link's resolved address, by the hash of its key.
  int32_t FindLinkAddress(std::string_view address, std::size_t keyHash) const;
  int32_t FindKeyExcept(std::string_view url, const std::string& key, TItemId except) const;
  // The start item of an address whose scheme no worker fetches (https),
  // placed as a page of its site would be; null when the address is known
  // already, has no host, or is one the mirror takes anyway.
  TDownload* AddUnfetchedStartItem(std::string_view url);
  // AddDownloadItem with the address's layout when the caller has worked it out already.
  TDownload* AddItem(std::string_view url, std::string_view title, int32_t scope, TNodeId parentNode,
                     int32_t level, std::string_view referer, std::string_view localFile,
                     const TLocalLayout* urlLayout);

  TIndexed* IndexedOf(TItemId id, bool create);
  void ChangeFolderUse(const TDownload& item, const std::string& fileKey, int32_t delta);
  void IndexItem(TItemId id, const TDownload& item);
  void UnindexItem(TItemId id);

  // Finished items on their way through ItemFinished, in the order they
  // finished. A page's bytes are read and written on the page workers; its
  // links are decided here, page after page in that order.
  struct TFinishing;
  class TPageWorkers;
  void FinishItem(TItemId id);
  void FinishReadyItems();
  void StartPageScans();
  bool PageToParse(const TDownload& item) const;
  // Items, page scans or page writes not done yet: the end of a run waits for them.
  bool FinishingPending() const;
  void EndIfDeferredAndIdle();
  // Runs OnTitleFound and OnLinkFound for a scanned page in the page's order;
  // fillers gets what goes in each link's place (its replacement, or its value
  // as written), and the scan's links are released as they are decided.
  // `resolved` (may be null) holds what a page worker resolved of the first links.
  void DecideScannedLinks(TItemId id, const std::string& pageUrl, int32_t level, bool follow, TPageScan& scan,
                          const TResolvedLinks* resolved, TLinkFillers& fillers);

  // Run control.
  class TManagerSink;
  void WndProc(platform::TMessage& message);
  void BindManager();
  // Hands an item to the sink; marks its node active when it was taken.
  bool HandOver(TDownload& item);
  void MarkInactive(TItemId id);
  void StartRateTimer(bool restart);
  void StopRateTimer();
  void SetItemRow(TItemId id, int32_t stateImage, std::string_view caption);
  void SetNodeImage(TItemId id, int32_t image);
  void DropSubtree(TNodeId node);
  bool DisconnectTimeCrossed(TDateTime now);
  // The schedule at `now`, unless a dialog holds it back: a run deferred for
  // the open project starts, or the project's schedule is checked.
  void ScheduleIfOpen(TDateTime now);
  void CheckSchedule(TDateTime now);
  void FireSchedule();
  // Asks the person with the gate held: nothing scheduled starts meanwhile.
  template <class TAsk>
  auto AskHeld(TAsk&& ask) {
    const TRunGate::THold hold = gate_.Hold();
    return ask();
  }
  void EndIfNothingRuns();
  // StartDownload; `sweepLeftovers` false when the caller has swept them already.
  void StartRun(int32_t mode, bool sweepLeftovers);
  // The two halves of StartDownload once the run has begun.
  void StartFreshRun(int32_t mode);
  void RunListedItems(int32_t mode);
  // Lets go of the run's lock and of the project folder.
  void EndRunHold();
  // Partial files in the project folder that no item of the list can resume
  // (left by a run that was killed, or by items that are gone; every one
  // unless `keepResumable`), and page rewrite temporaries a killed run left,
  // are removed; never an item's file.
  void RemoveRunLeftovers(bool keepResumable);
  void SaveProject();
  // Stores the running project when a checkpoint is due and none is being written.
  void CheckpointIfDue();
  // The items a checkpoint now stores as broken off: fetching, or fetched
  // and not through ItemFinished and their page's rewrite yet.
  std::unordered_set<TItemId> InterruptedItems() const;
  // Waits for the checkpoint being written, if any; false when it failed.
  bool EndCheckpoint(std::string* error);
  bool CountsAsPage(const TDownload& item) const;
  void UncountPageOrMedia(const TDownload& item);
  void UncountAs(const TDownload& item, TItemCount counted);

  ICrawlView& view_;
  TRunGate gate_;
  IDownloadSink* sink_ = nullptr;
  std::unique_ptr<TManagerSink> managerSink_;
  platform::HWND window_ = 0;
  std::unique_ptr<TDownloadManager> manager_;
  IDialUpLine* dialUp_ = nullptr;
  platform::ISystemShutdown* shutdown_ = nullptr;
  IProjectStore* store_ = nullptr;
  std::unique_ptr<platform::ISystemShutdown> powerOff_;
  std::unique_ptr<IProjectStore> projectFile_;
  std::unique_ptr<platform::TFolderLock> runLock_;
  // Items handed to the manager in this run whose end has not been seen yet:
  // each holds one count in its ancestors' ChildActive.
  std::unordered_set<TItemId> activeItems_;
  // The last system tick's time, so the disconnect time acts once, when crossed.
  TDateTime lastSystemTick_ = -1;
  // Item-done messages posted and not handled yet, and an end of run held
  // back behind them.
  int32_t pendingItemDone_ = 0;
  bool endDeferred_ = false;
  bool deferredStopped_ = false;
  std::deque<std::shared_ptr<TFinishing>> finishing_;
  // What the links of one page share (its address and base, the start
  // address), worked out once while links keep coming from that page.
  struct TLinkContext {
    TLinkBasis Basis;
    std::string PageAddress;
    std::string NormalizedPageAddress;
    std::string SiteRoot;  // the referer of every link when the site's root is the referer
    std::string PageFile;  // PageLocalFile's answer
  };
  TLinkContext linkContext_;
  std::unique_ptr<TLinkResolver> resolver_;   // for links resolved here
  std::size_t scansOut_ = 0;                  // page scans started and not yet finished here
  std::shared_ptr<TFinishing> finishingNow_;  // the entry ItemFinished runs for
  int32_t pageWrites_ = 0;                    // page writes started and not yet reported done
  // The items of those writes, and the items whose end the manager reported
  // and ItemFinished has not seen yet: their files are not final.
  std::unordered_multiset<TItemId> pagesWriting_;
  std::unordered_set<TItemId> reportedDone_;
  // The checkpoint being written on its own thread, the run time the next one
  // is due at, and whether this run has shown a checkpoint's failure.
  struct TCheckpointWrite;
  std::unique_ptr<TCheckpointWrite> checkpoint_;
  int32_t nextCheckpoint_ = kCheckpointSeconds;
  bool checkpointFailureShown_ = false;
  std::string lastSaveError_;
  std::unique_ptr<TPageWorkers> pageWorkers_;
  std::shared_ptr<const platform::TProjectFolder> folder_;
  std::shared_ptr<TProjectPlace> place_;
  std::vector<TItemId> newItems_;
  TSharedText lastReferer_;  // the referer the newest item got
  // Hashes of the refused addresses counted so far (CountRefusedLink).
  std::unordered_set<std::size_t> refusedLinks_;

  // Lower-cased keys: addresses without one trailing "/", full local paths.
  // The indexes hold only hashes of the keys: a look-up compares the items it
  // finds with the key itself, so only the items' own strings hold the text.
  TItemHashIndex urlIndex_;
  std::unordered_map<std::string, TItemId> urlAliases_;  // addresses items were redirected from
  TItemHashIndex fileIndex_;
  // Folders holding item files, by the hash of the lower-cased path; two
  // folders sharing a hash would at worst give a file a numbered name.
  std::unordered_map<std::size_t, int32_t> folderUse_;
  std::unordered_set<std::string> reservedFiles_;  // redirect pages left at an item's old name
  // Buffers of the look-ups above, kept so a link costs them no allocation.
  mutable std::string lowerKey_;
  mutable std::string partialKey_;
  mutable std::string urlKeySource_;
  mutable std::string urlKey_;
  mutable bool urlKeyValid_ = false;
  // One slot per item id from indexBase_ on (ids are handed out rising).
  std::deque<TIndexed> indexed_;
  TItemId indexBase_ = 0;
  // The redirects one fetch of an item has followed so far (from its worker's
  // start): the addresses met, and the files now holding its moved pages, so
  // that a loop can be undone without leaving any of them behind.
  struct TRedirectChain {
    std::string FirstUrl;
    std::string FirstSaveAs;
    std::unordered_set<std::string> Addresses;  // exact, normalised, no fragment
    std::vector<std::string> Pages;
    std::vector<std::string> Aliases;  // keys added to urlAliases_
  };
  std::unordered_map<TItemId, TRedirectChain> redirectChains_;
  TFreeSpaceGauge freeSpace_;
  void FailRedirectChain(TItemId self, TDownload& item, TRedirectChain& chain, std::string_view why);
  // Puts the item back where the chain began and lets go of the addresses and
  // files the chain held for it; its files are left as they are.
  void UndoRedirectChain(TItemId self, TDownload& item, const TRedirectChain& chain);
  // Whether a moved page may lead to the item `id`: this run still fetches it,
  // it has not failed, or an earlier run's copy of it is saved.
  bool RedirectTargetHeld(TItemId id, const TDownload& target);

  // The last number given to a taken name (a folder's key ends in "/"); only
  // where the search for a free number starts.
  mutable std::unordered_map<std::string, int> nextNumber_;
};

}  // namespace quarrion
