// The crawl controller: owns the open project's data (the download items, the
// project and program options, the project state, the run counters and the
// content tree) and turns the links of saved pages into new items with their
// local files, answering each link with the text written into the page. It
// reports to the window through ICrawlView and hands the items to download to
// an IDownloadSink. Runs on the main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/ContentTree.h"
#include "engine/DownloadList.h"
#include "engine/ICrawlView.h"
#include "engine/MirrorLayout.h"
#include "foundation/JX_types.h"
#include "foundation/UrlResolve.h"

namespace quarrion {

// Takes the items that are to be downloaded, in order.
class IDownloadSink {
 public:
  virtual ~IDownloadSink() = default;
  virtual void AddDownload(TDownload& item) = 0;
};

// The page a link was found on, as the rewriter knows it.
struct TLinkPage {
  std::string PageUrl;   // the page's address
  std::string BaseHref;  // the page's BASE address as written; "" when it has none
  bool FollowLinks = false;
  TItemId PageItem = kNoItem;  // the page's item; its file and tree node are the links' origin
  int32_t Level = 0;           // level of the items made here: the page's level + 1
};

// Link scopes (LinkScope) and location rules (FollowedPageLocation, FollowedMediaLocation).
inline constexpr int32_t kScopeInside = 0;
inline constexpr int32_t kScopeOutsideFolder = 1;
inline constexpr int32_t kScopeOtherSite = 2;
inline constexpr int32_t kLocationFolder = 0;
inline constexpr int32_t kLocationSite = 1;
inline constexpr int32_t kLocationAnywhere = 2;

// Project states (the byte the window shows).
inline constexpr int32_t kStateNoProject = 0;
inline constexpr int32_t kStateReady = 1;
inline constexpr int32_t kStateRunning = 2;
inline constexpr int32_t kStateStopping = 3;
inline constexpr int32_t kStateStopped = 4;
inline constexpr int32_t kStateComplete = 7;
inline constexpr int32_t kStateDownloadComplete = 8;
inline constexpr int32_t kStateItemCommands = 10;

// The program's name as the pages and message boxes show it.
inline constexpr std::string_view kProgramName = "Quarrion";

class TCrawlController {
 public:
  explicit TCrawlController(ICrawlView& view);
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
  bool SchedulerEnabled = true;
  // Built by LoadUrlFilters.
  std::vector<std::string> IncludeList;
  std::vector<std::string> ExcludeList;

  // Where new items go; none: they stay queued in the list.
  void SetDownloadSink(IDownloadSink* sink) { sink_ = sink; }
  ICrawlView& View() { return view_; }

  // --- Link discovery. ---
  // One link of a page: `link` is the attribute value as written (quotes
  // included), `attrName` "SRC", "HREF" or "BACKGROUND", `linkText` the text
  // before it (the new item's title). `replacement` gets the text written in
  // place of the value ("" leaves it as written); `absoluteUrl` the address of
  // a followed link.
  void OnLinkFound(const TLinkPage& page, std::string_view tagName, std::string_view link,
                   std::string_view attrName, std::string_view linkText, std::string& replacement,
                   std::string& absoluteUrl);
  // A page's title, taken when the page item has none yet.
  void OnTitleFound(TItemId page, std::string_view title);
  // Runs the rewriter over a finished page in place and queues what it found.
  // False when the page was not rewritten (outside the project folder, not
  // readable or not writable); the items found before a failure are still queued.
  bool ParseFinishedPage(TDownload& item, bool follow);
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
  void CheckItemUrl(std::string_view newUrl, std::string& localFile, TDownload& item, bool& refuse);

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

 private:
  struct TNormalizedLink;
  struct TIndexed {
    std::string UrlKey;
    std::string FileKey;
    std::vector<std::string> FolderKeys;
  };

  static TNormalizedLink NormalizeLink(std::string_view raw);
  static std::string AssembleReplacement(const TNormalizedLink& link, std::string_view text,
                                         bool keepWrapper);
  bool StartUri(TUri& start) const;
  bool BaseOf(const TLinkPage& page, TUri& pageUri, TUri& base) const;
  bool LayoutOfUrl(std::string_view url, TUri& uri, TLocalLayout& layout) const;
  std::string PageLocalFile(const TLinkPage& page, const TUri& pageUri) const;
  std::string ConfirmStub(std::string_view address) const;

  std::string ProjectFolderPath() const;
  std::string FreeLocalFile(const TLocalLayout& layout) const;
  std::string FreeNameInFolder(std::string_view file) const;
  bool IsFileTaken(std::string_view path) const;
  bool IsFolderInUse(std::string_view path) const;
  bool IsFileNameFree(std::string_view path) const;
  bool PathCrossesFile(std::string_view path) const;
  int32_t FindUrlExcept(std::string_view url, TItemId except) const;

  void IndexItem(TItemId id, const TDownload& item);
  void UnindexItem(TItemId id);

  ICrawlView& view_;
  IDownloadSink* sink_ = nullptr;
  std::vector<TItemId> newItems_;

  // Lower-cased keys: addresses without one trailing "/", full local paths.
  std::unordered_multimap<std::string, TItemId> urlIndex_;
  std::unordered_map<std::string, TItemId> urlAliases_;  // addresses items were redirected from
  std::unordered_multimap<std::string, TItemId> fileIndex_;
  std::unordered_map<std::string, int32_t> folderUse_;  // folders holding item files
  std::unordered_set<std::string> reservedFiles_;       // redirect pages left at an item's old name
  std::unordered_map<TItemId, TIndexed> indexed_;
  // The last number given to a taken name (a folder's key ends in "/"); only
  // where the search for a free number starts.
  mutable std::unordered_map<std::string, int> nextNumber_;
};

}  // namespace quarrion
