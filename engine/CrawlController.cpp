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
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/JX_parser.h"
#include "engine/JX_project.h"
#include "engine/JX_thread.h"
#include "foundation/AsciiText.h"
#include "foundation/JX_const.h"
#include "foundation/JX_utilities.h"
#include "foundation/uUrlParser.h"
#include "platform/DateTime.h"
#include "platform/NetState.h"

namespace quarrion {

namespace {

// Counters carried in a project file may disagree with its items (a project
// saved while running, then started afresh): taking an item off never drives
// a count below zero.
void TakeOne(int32_t& counter) {
  if (counter > 0) --counter;
}

// Numbers tried for a free name before the address is given up.
constexpr int kMaxRenameAttempts = 100000;

bool IsFollowedScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "ftp";
}

std::string EffectivePort(const TUri& uri) {
  return uri.Port.empty() ? DefaultPortOf(uri.Scheme) : uri.Port;
}

// The address as the item list compares it: normalised, lower case, one trailing "/" dropped.
std::string UrlKey(std::string_view url) {
  std::string key;
  TUri uri;
  if (ParseUriReference(url, uri) && !uri.Scheme.empty() && uri.HasAuthority) {
    NormalizeUri(uri);
    uri.HasFragment = false;
    uri.Fragment.clear();
    key = ComposeUri(uri);
  } else {
    key = url;
  }
  key = LowerCase(key);
  if (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

// Entities decoded everywhere, the last character included (the shared decoder
// never looks at the last one, which would leave a final "&amp;" as written).
std::string DecodeEntitiesFully(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string decoded = DecodeHtmlEntities(std::string(s) + '\x01');
  decoded.pop_back();
  return decoded;
}

// End of an address wrapped in script text: the first blank or quote, written
// plainly or as a character reference.
std::size_t EndOfWrappedAddress(std::string_view s) {
  static constexpr std::string_view kQuoteReferences[] = {"&quot;", "&#34;",  "&#39;",
                                                          "&apos;", "&#x22;", "&#x27;"};
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ' ' || c == '"' || c == '\'') return i;
    if (c == '&') {
      for (const std::string_view reference : kQuoteReferences) {
        if (StartsWithNoCase(s.substr(i), reference)) return i;
      }
    }
  }
  return s.size();
}

std::string TrimTrailingSlashes(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return std::string(folder);
}

// "root/a/b/c.html" -> f(length) for the folder paths "root/a" and "root/a/b",
// each the first `length` bytes of the file's path.
template <class F>
void ForEachFolderOf(std::string_view root, std::string_view file, F f) {
  if (!IsInsideFolder(root, file)) return;
  const std::string base = TrimTrailingSlashes(root);
  const std::size_t start = base == "/" ? 1 : base.size() + 1;
  for (std::size_t slash = file.find('/', start); slash != std::string_view::npos;
       slash = file.find('/', slash + 1)) {
    f(slash);
  }
}

std::size_t KeyHash(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

// The address in the spelling links are resolved to; as it stands when it is no full address.
std::string NormalizedAddress(std::string_view url) {
  TUri uri;
  if (!ParseUriReference(url, uri) || uri.Scheme.empty() || !uri.HasAuthority) return std::string(url);
  NormalizeUri(uri);
  return ComposeUri(uri);
}

std::string_view DirectoryOf(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
}

}  // namespace

// A link with what surrounds it in the attribute: the attribute's quote and a
// script wrapper, both exactly as written in the page.
struct TCrawlController::TNormalizedLink {
  char Quote = 0;
  bool Closed = false;
  std::string WrapperPrefix;
  std::string WrapperSuffix;
  std::string Link;  // entities decoded, "\" made "/", trimmed
};

// The manager as the place new items go.
class TCrawlController::TManagerSink final : public IDownloadSink {
 public:
  explicit TManagerSink(TDownloadManager& manager) : manager_(manager) {}
  void AddDownload(TDownload& item) override { manager_.AddDownload(item); }

 private:
  TDownloadManager& manager_;
};

namespace {

// Writes the project file named in the project's record.
class TProjectFileStore final : public IProjectStore {
 public:
  void SaveProjectOptions(const TJXprojectOption& project) override {
    if (!project.ProjectFile.empty()) quarrion::SaveProjectOptions(project.ProjectFile, project);
  }
  void SaveProjectData(const TJXprojectOption& project, const TDownloadList& list,
                       const TContentTree& tree) override {
    if (!project.ProjectFile.empty()) quarrion::SaveProjectData(project.ProjectFile, project, list, tree);
  }
};

constexpr uint64_t kSystemTimerId = 1;
constexpr uint64_t kRateTimerId = 2;
constexpr uint32_t kTimerInterval = 1000;
// A scheduled run that came due during item commands, started once they end.
constexpr platform::UINT WM_SCHEDULEDRUN = platform::WM_USER + 6;
// A page worker finished a job: wParam kPageScanned or kPageWritten.
constexpr platform::UINT WM_PAGEWORK = platform::WM_USER + 7;
constexpr platform::WPARAM kPageScanned = 0;
constexpr platform::WPARAM kPageWritten = 1;
// Pages held in memory at once, scanned and waiting for their links or decided
// and waiting to be written: two for each page worker keep them all busy, few
// enough that a crawl's peak memory hardly grows with them.
constexpr std::size_t kPagesInMemory = 8;
// The links of a page decided before what they hold is given back at once.
constexpr std::size_t kLinksReleasedTogether = 1024;

// A page costs its page worker nearly as much as its link decisions cost the
// main thread: four workers on eight cores keep well ahead of the main
// thread. (Each thread that allocates may add an allocator arena to the peak
// memory; a program that hosts the engine can cap them, as crawl-bench does.)
std::size_t PageWorkerCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores / 2, 1, 4);
}

}  // namespace

// One finished item waiting for its turn in ItemFinished; a page to parse
// carries its scan, filled by a page worker.
struct TCrawlController::TFinishing {
  TItemId Item = kNoItem;
  std::string File;    // the page scanned; "" when nothing is scanned
  std::string Target;  // the item's file: where the page goes
  // The page's file is still under this partial name: the page's write puts
  // it in place, or the partial file is renamed once the item is finished.
  std::string Partial;
  std::shared_ptr<TPageScan> Scan;  // null when nothing is scanned
  bool Started = false;             // handed to a page worker
  std::atomic<bool> Ready{false};   // the worker is done with Scan
};

// A few threads that read and write pages beside the download workers. Jobs
// run in the order given, on whichever thread is free; what is still queued
// when the controller goes is run before the threads end, so no page is left
// half handled.
class TCrawlController::TPageWorkers {
 public:
  explicit TPageWorkers(std::size_t threads) : count_(threads) {}
  ~TPageWorkers() {
    {
      std::lock_guard<std::mutex> guard(jobsLock_);
      closing_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  TPageWorkers(const TPageWorkers&) = delete;
  TPageWorkers& operator=(const TPageWorkers&) = delete;

  void Submit(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> guard(jobsLock_);
      jobs_.push_back(std::move(job));
      // Threads start with the first jobs that find all of them busy.
      if (idle_ == 0 && threads_.size() < count_) threads_.emplace_back([this] { Run(); });
    }
    wake_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> guard(jobsLock_);
    for (;;) {
      ++idle_;
      wake_.wait(guard, [this] { return closing_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      guard.unlock();
      job();
      job = nullptr;
      guard.lock();
    }
  }

  const std::size_t count_;
  std::mutex jobsLock_;  // guards jobs_, idle_, closing_ and threads_
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

TCrawlController::TCrawlController(ICrawlView& view)
    : ProjectOptions(DefaultProjectOption), ProgramOptions(DefaultOptions), view_(view) {
  Now = [] { return platform::Now(); };
  window_ = platform::AllocateHWnd([this](platform::TMessage& message) { WndProc(message); });
  manager_ = std::make_unique<TDownloadManager>(window_);
  managerSink_ = std::make_unique<TManagerSink>(*manager_);
  sink_ = managerSink_.get();
  powerOff_ = std::make_unique<platform::TSystemPowerOff>();
  shutdown_ = powerOff_.get();
  projectFile_ = std::make_unique<TProjectFileStore>();
  store_ = projectFile_.get();
  manager_->SetWorkerFactory(&CreateItemThread);
  // A manager without slots would queue for ever; the options bring the real
  // count. Before the events are bound: the view hears nothing from a
  // constructor (it may not be ready for calls yet).
  ApplyOptions();
  BindManager();
  platform::SetTimer(window_, kSystemTimerId, kTimerInterval);
}

TCrawlController::~TCrawlController() {
  // The manager goes first: its workers' last events must not reach a half-gone controller.
  manager_.reset();
  // Pages being written are finished; their reports die with the window.
  pageWorkers_.reset();
  platform::DeallocateHWnd(window_);
}

// ---------------------------------------------------------------------------
// Link discovery

TCrawlController::TNormalizedLink TCrawlController::NormalizeLink(std::string_view raw) {
  TNormalizedLink n;
  std::string_view v = raw;
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    n.Quote = v.front();
    v.remove_prefix(1);
    if (!v.empty() && v.back() == n.Quote) {
      n.Closed = true;
      v.remove_suffix(1);
    }
  }
  // The wrapper is found in the text as written, so it goes back exactly as it was.
  if (StartsWithNoCase(v, "javascript:")) {
    const auto http = v.find("http://");
    if (http != std::string_view::npos) {
      n.WrapperPrefix = v.substr(0, http);
      const std::string_view rest = v.substr(http);
      const std::size_t end = EndOfWrappedAddress(rest);
      n.WrapperSuffix = rest.substr(end);
      v = rest.substr(0, end);
    }
  }
  std::string link = DecodeEntitiesFully(v);
  std::replace(link.begin(), link.end(), '\\', '/');
  n.Link = CleanLinkText(link);
  return n;
}

std::string TCrawlController::AssembleReplacement(const TNormalizedLink& link, std::string_view text,
                                                  bool keepWrapper) {
  const std::string prefix = keepWrapper ? link.WrapperPrefix : std::string();
  const std::string suffix = keepWrapper ? link.WrapperSuffix : std::string();
  if (link.Quote == 0) {
    std::string body = prefix + EscapeForAttribute(text, 0) + suffix;
    if (!NeedsAttributeQuotes(body)) return body;
    // An unquoted value that would now break gets double quotes; the wrapper,
    // plain page text, only needs its double quotes written as references.
    const auto quoteOnly = [](std::string_view piece) {
      std::string out;
      for (const char c : piece) out += c == '"' ? std::string("&quot;") : std::string(1, c);
      return out;
    };
    return "\"" + quoteOnly(prefix) + EscapeForAttribute(text, '"') + quoteOnly(suffix) + "\"";
  }
  const std::string quote(1, link.Quote);
  return quote + prefix + EscapeForAttribute(text, link.Quote) + suffix + (link.Closed ? quote : "");
}

bool TCrawlController::StartUri(TUri& start) const {
  if (!ParseUriReference(CleanLinkText(ProjectOptions.Url), start) || start.Scheme.empty() ||
      !start.HasAuthority) {
    return false;
  }
  NormalizeUri(start);
  return true;
}

bool TCrawlController::BaseOf(const TLinkPage& page, TUri& pageUri, TUri& base) const {
  bool havePage = ParseUriReference(CleanLinkText(page.PageUrl), pageUri) && !pageUri.Scheme.empty() &&
                  pageUri.HasAuthority && !pageUri.Host.empty();
  if (havePage) NormalizeUri(pageUri);
  base = pageUri;
  if (page.BaseHref.empty()) return havePage;

  // A BASE may itself be relative; it is read against the page's own address.
  std::string href = DecodeEntitiesFully(page.BaseHref);
  std::replace(href.begin(), href.end(), '\\', '/');
  TUri reference;
  if (!ParseUriReference(CleanLinkText(href), reference)) return havePage;
  TUri resolved;
  if (!reference.Scheme.empty() && reference.HasAuthority) {
    resolved = reference;
  } else if (havePage) {
    resolved = ResolveReference(pageUri, reference);
  } else {
    return false;
  }
  NormalizeUri(resolved);
  if (resolved.Scheme.empty() || !resolved.HasAuthority || resolved.Host.empty()) return havePage;
  base = resolved;
  return true;
}

bool TCrawlController::LayoutOfUrl(std::string_view url, TUri& uri, TLocalLayout& layout) const {
  if (!ParseUriReference(CleanLinkText(url), uri) || !IsFollowedScheme(uri.Scheme) || !uri.HasAuthority) {
    return false;
  }
  NormalizeUri(uri);
  uri.HasFragment = false;
  uri.Fragment.clear();
  return MirrorLayoutOf(uri, ProgramOptions.DefaultFilename, layout);
}

std::string TCrawlController::PageLocalFile(const TLinkPage& page, const TUri& pageUri) const {
  if (const TDownload* item = DownloadList.Find(page.PageItem)) {
    if (!item->SaveAs.empty()) return item->SaveAs;
  }
  TLocalLayout layout;
  if (pageUri.Scheme.empty() || !MirrorLayoutOf(pageUri, ProgramOptions.DefaultFilename, layout)) return {};
  return FreeLocalFile(layout);
}

std::string TCrawlController::ConfirmStub(std::string_view address) const {
  const std::string shown = EscapeScriptString(EncodeUrlForPage(address));
  std::string text = "javascript:if(confirm('";
  text += shown;
  text += "  \\n\\nThis link was not downloaded by ";
  text += kProgramName;
  text +=
      ", because it is too far from its starting address.  \\nIf you increase the level limit setting, this "
      "link will be queued for download.  \\n\\nDo you want to open it from the server?'))window.location='";
  text += shown;
  text += "'";
  return text;
}

void TCrawlController::OnLinkFound(const TLinkPage& page, std::string_view /*tagName*/, std::string_view link,
                                   std::string_view attrName, std::string_view linkText,
                                   std::string& replacement, std::string& absoluteUrl) {
  replacement.clear();
  absoluteUrl.clear();
  // A local path of the page's author's disk.
  if (link.find(":\\") != std::string_view::npos) return;

  TNormalizedLink normalized = NormalizeLink(link);
  std::string& text = normalized.Link;
  if (text.empty() || text.front() == '#') return;
  std::string fragment;
  if (const auto hash = text.find('#'); hash != std::string::npos) {
    fragment = text.substr(hash);
    text.erase(hash);
  }

  // From here on a link we cannot use is refused, and counted as such.
  TUri reference;
  if (!ParseUriReference(text, reference)) {
    CountRefusedLink(text);
    return;
  }
  // mailto:, javascript:, data:, tel:, https: ... are not ours to follow or to rewrite.
  if (!reference.Scheme.empty() && !IsFollowedScheme(reference.Scheme)) return;

  TLinkContext& context = linkContext_;
  if (!context.Valid || context.PageUrl != page.PageUrl || context.BaseHref != page.BaseHref ||
      context.ProjectUrl != ProjectOptions.Url) {
    context.Valid = false;
    context.PageUrl = page.PageUrl;
    context.BaseHref = page.BaseHref;
    context.ProjectUrl = ProjectOptions.Url;
    context.HaveBase = BaseOf(page, context.PageUri, context.Base);
    context.HaveStart = StartUri(context.Start);
    context.PageAddress.clear();
    context.NormalizedPageAddress.clear();
    context.Valid = true;
  }
  const TUri& pageUri = context.PageUri;
  const TUri& base = context.Base;
  const bool haveBase = context.HaveBase;
  TUri target;
  if (!reference.Scheme.empty() && reference.HasAuthority) {
    target = reference;
  } else if (haveBase) {
    target = ResolveReference(base, reference);
  } else {
    CountRefusedLink(text);
    return;
  }
  NormalizeUri(target);
  target.HasFragment = false;
  target.Fragment.clear();
  if (!IsFollowedScheme(target.Scheme) || !target.HasAuthority || target.Host.empty()) {
    CountRefusedLink(text);
    return;
  }
  const std::string absolute = ComposeUri(target);

  if (!MatchIncludeFilter(absolute) || MatchExcludeFilter(absolute)) return;
  // "..", "." or "[..]" name no server: such a link has no place in the mirror.
  if (!IsValidHostName(target.Host)) {
    CountRefusedLink(absolute);
    return;
  }

  const TUri& start = context.Start;
  const bool haveStart = context.HaveStart;
  std::string pageAddress = page.PageUrl;
  if (ProjectOptions.SiteRootReferer == 2 && haveStart) pageAddress = start.Scheme + "://" + start.Host;
  if (context.PageAddress.empty() || context.PageAddress != pageAddress) {
    context.PageAddress = pageAddress;
    context.NormalizedPageAddress = NormalizedAddress(pageAddress);
  }

  TLocalLayout layout;
  if (!MirrorLayoutOf(target, ProgramOptions.DefaultFilename, layout)) {
    CountRefusedLink(absolute);
    return;
  }
  const int32_t knownIndex = FindUrlInList(absolute);
  const TDownload* known = knownIndex >= 0 ? &DownloadList[knownIndex] : nullptr;
  // A link to a known address points to the file its item is actually saved as.
  const std::string localFile = known != nullptr ? known->SaveAs : FreeLocalFile(layout);
  const std::string pageFile = PageLocalFile(page, pageUri);
  const std::string relativeLink =
      localFile.empty() || pageFile.empty() ? std::string() : RelativeLinkBetween(pageFile, localFile);
  const std::string encodedFragment = EncodeUrlForPage(fragment);
  const std::string absoluteText = EncodeUrlForPage(absolute) + encodedFragment;
  const std::string relativeText = relativeLink.empty() ? std::string() : relativeLink + encodedFragment;

  const bool follow = page.FollowLinks || absolute == context.NormalizedPageAddress;
  const bool isHref = SameText(attrName, "HREF");
  const bool notFollowed = !follow && isHref && !SameText(ExtensionOf(localFile), ".css");

  std::string newText;
  bool keepWrapper = true;
  if (notFollowed) {
    int32_t conversion = ProjectOptions.ConvertUnfollowed;
    const bool nearby = (haveStart && SameSite(target, start)) || (haveBase && SameSite(target, pageUri));
    if (nearby && known != nullptr && known->FileType > 0) conversion = 3;
    switch (conversion) {
      case 1:
        newText = absoluteText;
        break;
      case 2:
        if (haveStart && SameSite(target, start)) newText = relativeText;
        break;
      case 3:
        newText = relativeText;
        break;
      case 4:
        // The stub is the whole value; a script wrapper around it would make nonsense.
        newText = ConfirmStub(absolute + fragment);
        keepWrapper = false;
        break;
      default:
        break;
    }
  } else {
    // No place in the mirror: too deep, or too long a name for the disk.
    if (localFile.empty()) {
      CountRefusedLink(absolute);
      return;
    }
    const int32_t type = MatchFileType(layout.TypeName);
    const int32_t rule =
        isHref && type == 1 ? ProjectOptions.FollowedPageLocation : ProjectOptions.FollowedMediaLocation;
    if (ProjectOptions.ConvertFollowed == 1) newText = type < 0 ? absoluteText : relativeText;
    const int32_t scope = haveStart ? LinkScope(start, target, rule) : (rule == kLocationAnywhere ? 0 : 2);
    if (scope != kScopeInside) newText = absoluteText;
    absoluteUrl = absolute;
    // A known address makes no new item: AddDownloadItem would find it again and stop there.
    if (known == nullptr) {
      const TNodeId parentNode = ContentTree.NodeOfItem(page.PageItem);
      if (AddDownloadItem(absolute, linkText, scope, parentNode, page.Level, pageAddress, localFile) ==
          nullptr) {
        CountRefusedLink(absolute);
        return;
      }
    }
  }
  if (newText.empty()) return;
  replacement = AssembleReplacement(normalized, newText, keepWrapper);
}

void TCrawlController::CountRefusedLink(std::string_view address) {
  if (!refusedLinks_.insert(std::hash<std::string>{}(UrlKey(address))).second) return;
  ++ProjectOptions.TotalFiltered;
  ShowCounters();
}

void TCrawlController::OnTitleFound(TItemId page, std::string_view title) {
  TDownload* item = DownloadList.Find(page);
  if (item == nullptr || !item->Title.empty()) return;
  item->Title = title;
  view_.ItemUpdated(page);
}

void TCrawlController::QueueNewItems() {
  std::vector<TItemId> items;
  items.swap(newItems_);
  if (sink_ == nullptr) return;
  for (const TItemId id : items) {
    TDownload* item = DownloadList.Find(id);
    if (item != nullptr && (item->Flags & dfQueued) != 0) HandOver(*item);
  }
}

TDownload* TCrawlController::AddDownloadItem(std::string_view url, std::string_view title, int32_t scope,
                                             TNodeId parentNode, int32_t level, std::string_view referer,
                                             std::string_view localFile) {
  if (FindUrlInList(url) >= 0) return nullptr;

  TUri uri;
  TLocalLayout layout;
  const bool haveLayout = LayoutOfUrl(url, uri, layout);
  std::string file;
  if (IsInsideFolder(ProjectFolderPath(), localFile) && !PathCrossesFile(localFile)) {
    file = FreeNameInFolder(localFile);
  } else if (haveLayout) {
    // Nothing is ever written outside the project folder.
    file = FreeLocalFile(layout);
  }
  if (file.empty()) return nullptr;

  auto item = std::make_unique<TDownload>();
  item->Url = url;
  item->SaveAs = file;
  item->Title = title;
  item->Size = -1;
  item->Received = 0;
  const int32_t type = MatchFileType(haveLayout ? std::string_view(layout.TypeName) : std::string_view());
  item->FileType = type;
  if (scope == kScopeInside) {
    if (type < 0) {
      item->Flags = dfTypeExcluded;
      ++ProjectOptions.TotalFiltered;
    } else {
      item->Flags = dfQueued;
    }
  } else {
    item->Flags = scope == kScopeOutsideFolder ? dfOutsideFolder : dfOtherSite;
    ++ProjectOptions.TotalFiltered;
    item->FileType = -1;
  }
  item->Level = level;
  // The links of one page come one after the other: they share its address.
  if (!(lastReferer_ == referer)) lastReferer_ = referer;
  item->Referer = lastReferer_;
  item->RunFlags = 0;
  item->ChildActive = 0;

  TDownload& added = *item;
  const TItemId id = DownloadList.Add(std::move(item));
  IndexItem(id, added);

  if (TItemRow* row = DownloadList.RowOf(id)) {
    row->StateImage = added.FileType > 0 ? kRowNone : kRowFiltered;
    row->Caption = ItemRowText(row->StateImage);
    row->Image = std::abs(added.FileType) + kSavedImageBase;
  }

  if (ContentTree.Find(parentNode) == nullptr) {
    if (ContentTree.Root() == kNoNode) ResetProjectTree(ProjectOptions.ProjectName);
    parentNode = ContentTree.Root();
  }
  const int32_t image =
      added.FileType < 0 ? std::abs(added.FileType) + kFilteredImageBase : added.FileType + kQueuedImageBase;
  const TNodeId node =
      ContentTree.AddChild(parentNode, id, std::string(FileNameOf(added.SaveAs)), image, image);
  view_.ItemAdded(id);
  view_.ContentNodeAdded(node);
  // Its ancestors count it as active once it is handed over (HandOver).
  if ((added.Flags & dfQueued) != 0) newItems_.push_back(id);
  ExpandContentNode(parentNode);

  ++ProjectOptions.TotalLink;
  ShowCounters();
  return &added;
}

void TCrawlController::CheckItemUrl(std::string_view newUrl, std::string& localFile, TDownload& item,
                                    bool& refuse) {
  localFile.clear();
  refuse = false;
  const TItemId self = IdOf(item);

  // A relative location is read against the address that answered with it.
  TUri reference, target;
  bool parsed = ParseUriReference(CleanLinkText(newUrl), reference);
  if (parsed && (reference.Scheme.empty() || !reference.HasAuthority)) {
    TUri current;
    parsed = ParseUriReference(CleanLinkText(item.Url), current) && !current.Scheme.empty() &&
             current.HasAuthority;
    if (parsed) {
      NormalizeUri(current);
      target = ResolveReference(current, reference);
    }
  } else {
    target = reference;
  }
  TLocalLayout layout;
  if (parsed) {
    NormalizeUri(target);
    target.HasFragment = false;
    target.Fragment.clear();
  }
  if (!parsed || !IsFollowedScheme(target.Scheme) ||
      !MirrorLayoutOf(target, ProgramOptions.DefaultFilename, layout)) {
    item.Flags = dfOtherSite;
    refuse = true;
    return;
  }
  const std::string address = ComposeUri(target);

  // A fetch that comes back to an address it has passed, or goes on past the
  // client's own limit, would only pile up moved pages: it fails instead.
  TRedirectChain* chain = nullptr;
  if (self != kNoItem) {
    auto [found, fresh] = redirectChains_.try_emplace(self);
    chain = &found->second;
    if (fresh) {
      chain->FirstUrl = item.Url;
      chain->FirstSaveAs = item.SaveAs;
      chain->Addresses.insert(NormalizedAddress(CleanLinkText(item.Url)));
    }
    if (!chain->Addresses.insert(address).second) {
      FailRedirectChain(self, item, *chain, "Redirect loop: " + address + " was reached again");
      refuse = true;
      return;
    }
    if (chain->Addresses.size() > static_cast<std::size_t>(kMaxRelocations)) {
      FailRedirectChain(self, item, *chain, "Too many redirects");
      refuse = true;
      return;
    }
  }

  const int32_t type = MatchFileType(layout.TypeName);
  item.FileType = type;
  TUri start;
  const int32_t rule = type == 1 ? ProjectOptions.FollowedPageLocation : ProjectOptions.FollowedMediaLocation;
  const int32_t scope =
      StartUri(start) ? LinkScope(start, target, rule) : (rule == kLocationAnywhere ? 0 : 2);
  if (scope == kScopeOutsideFolder || scope == kScopeOtherSite) {
    item.Flags = scope == kScopeOutsideFolder ? dfOutsideFolder : dfOtherSite;
    refuse = true;
    return;
  }

  // The item itself does not count: "/dir" redirected to "/dir/" is no duplicate of itself.
  const int32_t known = FindUrlExcept(address, self);
  if (known >= 0) {
    item.Flags |= dfMoved | dfRedirectKnown;
    refuse = true;
    localFile = DownloadList[known].SaveAs;
    return;
  }
  // The item's own file stays taken: the redirect page is written there.
  const std::string file = FreeLocalFile(layout);
  if (file.empty()) {
    refuse = true;
    return;
  }
  localFile = file;
  if (self != kNoItem) {
    UnindexItem(self);
    const std::string alias = UrlKey(item.Url);
    if (urlAliases_.emplace(alias, self).second) chain->Aliases.push_back(alias);
    if (IsInsideFolder(ProjectFolderPath(), item.SaveAs)) {
      reservedFiles_.insert(LowerCase(item.SaveAs));
      chain->Pages.push_back(item.SaveAs);
    }
  }
  item.Url = address;
  item.SaveAs = file;
  item.Flags |= dfMoved;
  if (self != kNoItem) {
    IndexItem(self, item);
    view_.ItemUpdated(self);
  }
}

void TCrawlController::FailRedirectChain(TItemId self, TDownload& item, TRedirectChain& chain,
                                         std::string_view why) {
  // The item goes back to the address and file it had before the first
  // redirect, and every moved page of the chain goes: the worker writes this
  // step's page into the file it has open, which is unlinked here (and the
  // manager removes the item's own partial file).
  const std::string folder = ProjectFolderPath();
  UnindexItem(self);
  for (const std::string& alias : chain.Aliases) {
    const auto at = urlAliases_.find(alias);
    if (at != urlAliases_.end() && at->second == self) urlAliases_.erase(at);
  }
  for (const std::string& page : chain.Pages) {
    reservedFiles_.erase(LowerCase(page));
    if (IsInsideFolder(folder, page)) std::remove(page.c_str());
  }
  if (item.SaveAs != chain.FirstSaveAs && IsInsideFolder(folder, item.SaveAs)) {
    std::remove((item.SaveAs + ".JX").c_str());
  }
  item.Url = chain.FirstUrl;
  item.SaveAs = chain.FirstSaveAs;
  item.Flags &= ~(dfMoved | dfRedirectKnown);
  item.Flags |= dfError;
  item.ErrorText = why;
  IndexItem(self, item);
  view_.ItemUpdated(self);
  redirectChains_.erase(self);
}

// ---------------------------------------------------------------------------
// Rules

void TCrawlController::LoadUrlFilters() {
  const auto split = [](std::string_view text, std::vector<std::string>& list) {
    list.clear();
    std::size_t pos = 0;
    for (auto cr = text.find('\r'); cr != std::string_view::npos; cr = text.find('\r', pos)) {
      list.emplace_back(text.substr(pos, cr - pos));
      pos = cr + 1;
    }
    if (pos < text.size()) list.emplace_back(text.substr(pos));
  };
  split(ProjectOptions.FilterInclude, IncludeList);
  split(ProjectOptions.FilterExclude, ExcludeList);
}

bool TCrawlController::MatchIncludeFilter(std::string_view url) const {
  if (IncludeList.empty()) return true;
  const std::string upper = UpperCase(url);
  return std::any_of(IncludeList.begin(), IncludeList.end(), [&](const std::string& entry) {
    return !entry.empty() && upper.find(UpperCase(entry)) != std::string::npos;
  });
}

bool TCrawlController::MatchExcludeFilter(std::string_view url) const {
  if (ExcludeList.empty()) return false;
  const std::string upper = UpperCase(url);
  return std::any_of(ExcludeList.begin(), ExcludeList.end(), [&](const std::string& entry) {
    return !entry.empty() && upper.find(UpperCase(entry)) != std::string::npos;
  });
}

const std::string& TCrawlController::UrlKeyOf(std::string_view url) const {
  // A new link's address is looked up, looked up again when its item is made,
  // and indexed: the key is worked out once for the three.
  if (!urlKeyValid_ || urlKeySource_ != url) {
    urlKeyValid_ = false;
    std::string key = UrlKey(url);
    urlKeySource_.assign(url);
    urlKey_ = std::move(key);
    urlKeyValid_ = true;
  }
  return urlKey_;
}

int32_t TCrawlController::FindUrlExcept(std::string_view url, TItemId except) const {
  const std::string& key = UrlKeyOf(url);
  int32_t best = -1;
  urlIndex_.ForEach(KeyHash(key), [&](TItemId id) {
    if (id == except) return;
    const int32_t index = DownloadList.IndexOf(id);
    if (index < 0) return;
    // An item found under the very address asked for needs no key of its own:
    // links mostly come back to an item in the spelling it was made with.
    const std::string& itemUrl = DownloadList[index].Url;
    if (itemUrl != url && UrlKey(itemUrl) != key) return;
    if (best < 0 || index < best) best = index;
  });
  if (best >= 0) return best;
  const auto alias = urlAliases_.find(key);
  if (alias != urlAliases_.end() && alias->second != except) return DownloadList.IndexOf(alias->second);
  return -1;
}

int32_t TCrawlController::FindUrlInList(std::string_view url) const {
  return FindUrlExcept(url, kNoItem);
}

int32_t TCrawlController::FindLocalFile(std::string_view file) const {
  const std::string key = LowerCase(file);
  int32_t best = -1;
  fileIndex_.ForEach(KeyHash(key), [&](TItemId id) {
    const int32_t index = DownloadList.IndexOf(id);
    if (index < 0 || LowerCase(DownloadList[index].SaveAs) != key) return;
    if (best < 0 || index < best) best = index;
  });
  return best;
}

int32_t TCrawlController::MatchFileTypeList(std::string_view extension, std::string_view list) {
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  if (list.empty() || extension.empty()) return 0;
  std::size_t pos = 0;
  while (pos < list.size()) {
    const char sign = list[pos];
    auto end = list.find_first_of("+-", pos + 1);
    if (end == std::string_view::npos) end = list.size();
    if ((sign == '+' || sign == '-') && SameText(list.substr(pos + 1, end - pos - 1), extension)) {
      return sign == '+' ? 1 : -1;
    }
    pos = end;
  }
  return 0;
}

int32_t TCrawlController::MatchFileType(std::string_view path) const {
  const std::string_view extension = ExtensionOf(path);
  if (path.empty() || extension.empty()) return 1;
  for (int32_t row = 0; row < kFileTypeCount - 1; ++row) {
    const int32_t match = MatchFileTypeList(extension, ProjectOptions.FileType[row].Extensions);
    if (match != 0) return match * (row + 1);
  }
  return ProjectOptions.FileType[kFileTypeCount - 1].Extensions.starts_with('+') ? kFileTypeCount
                                                                                 : -kFileTypeCount;
}

bool TCrawlController::SameSite(const TUri& a, const TUri& b) {
  return SameText(a.Scheme, b.Scheme) && SameText(a.Host, b.Host) && EffectivePort(a) == EffectivePort(b);
}

bool TCrawlController::SameHostAndPath(const TUri& a, const TUri& b) {
  return SameText(a.Host, b.Host) && EffectivePort(a) == EffectivePort(b) && SameText(a.Path, b.Path);
}

int32_t TCrawlController::LinkScope(const TUri& start, const TUri& link, int32_t rule) {
  if (rule == kLocationAnywhere) return kScopeInside;
  const bool sameSite = SameSite(start, link);
  if (rule == kLocationSite) return sameSite ? kScopeInside : kScopeOtherSite;
  if (!sameSite) return kScopeOtherSite;
  // Dot segments are gone from both paths, so "../" cannot leave the folder unseen.
  return DirectoryOf(link.Path).starts_with(DirectoryOf(start.Path)) ? kScopeInside : kScopeOutsideFolder;
}

std::string TCrawlController::RelativeLocalPath(std::string_view root, std::string_view relative) {
  std::string path = TrimTrailingSlashes(root);
  if (path != "/") path += '/';
  return path + UrlPathToSafeRelativePath(relative);
}

std::string TCrawlController::UrlToLocalName(std::string_view url) const {
  TUri uri;
  TLocalLayout layout;
  return LayoutOfUrl(url, uri, layout) ? layout.FileName : std::string();
}

std::string TCrawlController::UrlToProjectFolder(std::string_view url) const {
  return UrlToLocalName(url);
}

std::string TCrawlController::FtpUrlWithUser(std::string_view url) const {
  TUri uri;
  TLocalLayout layout;
  if (!LayoutOfUrl(url, uri, layout)) return {};
  std::string folders;
  for (const std::string& folder : layout.Folders) folders += folder + "/";
  return folders;
}

std::string TCrawlController::LocalFileOf(std::string_view url) const {
  const int32_t known = FindUrlInList(url);
  if (known >= 0) return DownloadList[known].SaveAs;
  TUri uri;
  TLocalLayout layout;
  return LayoutOfUrl(url, uri, layout) ? FreeLocalFile(layout) : std::string();
}

// ---------------------------------------------------------------------------
// Local names

std::string TCrawlController::ProjectFolderPath() const {
  return ProjectOptions.ProjectFolder.empty() ? std::string()
                                              : TrimTrailingSlashes(ProjectOptions.ProjectFolder);
}

bool TCrawlController::IsFileIndexed(std::string_view lowerPath) const {
  bool found = false;
  fileIndex_.ForEach(KeyHash(lowerPath), [&](TItemId id) {
    const TDownload* item = DownloadList.Find(id);
    if (item != nullptr && SameText(item->SaveAs, lowerPath)) found = true;
  });
  return found;
}

bool TCrawlController::IsFileTaken(std::string_view path) const {
  return IsKeyTaken(LowerKey(path));
}

bool TCrawlController::IsKeyTaken(std::string_view key) const {
  const auto taken = [this](std::string_view k) {
    return IsFileIndexed(k) || (!reservedFiles_.empty() && reservedFiles_.count(std::string(k)) != 0);
  };
  if (taken(key)) return true;
  partialKey_.assign(key);
  partialKey_ += ".jx";
  if (taken(partialKey_)) return true;
  // Another item's partial file would have this very name.
  return key.ends_with(".jx") && taken(key.substr(0, key.size() - 3));
}

const std::string& TCrawlController::LowerKey(std::string_view path, std::string_view suffix) const {
  const std::less<const char*> before;
  if (!before(path.data(), lowerKey_.data()) &&
      before(path.data(), lowerKey_.data() + lowerKey_.capacity() + 1)) {
    // A key made from the buffer itself.
    const std::string copy(path);
    return LowerKey(copy, suffix);
  }
  lowerKey_.resize(path.size() + suffix.size());
  char* out = lowerKey_.data();
  for (const char c : path) *out++ = LowerAscii(c);
  for (const char c : suffix) *out++ = LowerAscii(c);
  return lowerKey_;
}

bool TCrawlController::IsFolderInUse(std::string_view path, std::string_view suffix) const {
  const auto found = folderUse_.find(KeyHash(LowerKey(path, suffix)));
  return found != folderUse_.end() && found->second > 0;
}

bool TCrawlController::IsFileNameFree(std::string_view path) const {
  // Neither the file nor its partial file may have a folder's name.
  return !IsFileTaken(path) && !IsFolderInUse(path) && !IsFolderInUse(path, ".jx");
}

bool TCrawlController::PathCrossesFile(std::string_view path) const {
  const std::string key = LowerCase(path);
  bool crosses = false;
  ForEachFolderOf(ProjectFolderPath(), path, [&](std::size_t length) {
    crosses = crosses || IsKeyTaken(std::string_view(key).substr(0, length));
  });
  return crosses;
}

std::string TCrawlController::FreeLocalFile(const TLocalLayout& layout) const {
  const std::string root = ProjectFolderPath();
  if (root.empty()) return {};
  std::string path = root == "/" ? std::string() : root;
  // A folder whose name a file already has gets a number; the file keeps its name.
  for (const std::string& folder : layout.Folders) {
    if (path.size() > kMaxLocalPathBytes) return {};
    std::string name = folder;
    if (IsFileTaken(path + "/" + name)) {
      int& next = nextNumber_[LowerCase(path + "/" + folder + "/")];
      for (int n = std::max(next, 1);; ++n) {
        if (n > kMaxRenameAttempts) return {};
        name = NumberedFolderName(folder, n);
        if (!IsFileTaken(path + "/" + name)) {
          next = n;
          break;
        }
      }
    }
    path += "/" + name;
  }
  const std::string file = FreeNameInFolder(path + "/" + layout.FileName);
  return IsInsideFolder(root, file) ? file : std::string();
}

std::string TCrawlController::FreeNameInFolder(std::string_view file) const {
  // Room for the longest number a taken name gets, so every name tried fits.
  if (file.size() + 6 > kMaxLocalPathBytes) return {};
  if (IsFileNameFree(file)) return std::string(file);
  const std::string folder(FolderOf(file));
  const std::string name(FileNameOf(file));
  // Numbers are tried upwards from the last one given for this name, so many
  // addresses of one name do not test the same numbers again and again.
  int& next = nextNumber_[LowerCase(file)];
  for (int n = std::max(next, 1);; ++n) {
    if (n > kMaxRenameAttempts) return {};
    const std::string candidate = folder + NumberedFileName(name, n);
    if (IsFileNameFree(candidate)) {
      next = n;
      return candidate;
    }
  }
}

TCrawlController::TIndexed* TCrawlController::IndexedOf(TItemId id, bool create) {
  if (indexed_.empty()) {
    if (!create) return nullptr;
    indexBase_ = id;
  }
  if (id < indexBase_) {
    if (!create) return nullptr;
    indexed_.insert(indexed_.begin(), static_cast<std::size_t>(indexBase_ - id), TIndexed{});
    indexBase_ = id;
  }
  const auto at = static_cast<std::size_t>(id - indexBase_);
  if (at >= indexed_.size()) {
    if (!create) return nullptr;
    indexed_.resize(at + 1);
  }
  return &indexed_[at];
}

void TCrawlController::ChangeFolderUse(const TDownload& item, const std::string& fileKey, int32_t delta) {
  ForEachFolderOf(ProjectFolderPath(), item.SaveAs, [&](std::size_t length) {
    const std::size_t folder = KeyHash(std::string_view(fileKey).substr(0, length));
    if (delta > 0) {
      folderUse_[folder] += delta;
    } else if (const auto use = folderUse_.find(folder);
               use != folderUse_.end() && (use->second += delta) <= 0) {
      folderUse_.erase(use);
    }
  });
}

void TCrawlController::IndexItem(TItemId id, const TDownload& item) {
  UnindexItem(id);
  TIndexed& entry = *IndexedOf(id, true);
  entry.Used = true;
  entry.UrlHash = KeyHash(UrlKeyOf(item.Url));
  urlIndex_.Insert(entry.UrlHash, id);
  if (!item.SaveAs.empty()) {
    const std::string fileKey = LowerCase(item.SaveAs);
    entry.HasFile = true;
    entry.FileHash = KeyHash(fileKey);
    fileIndex_.Insert(entry.FileHash, id);
    ChangeFolderUse(item, fileKey, 1);
  }
}

void TCrawlController::UnindexItem(TItemId id) {
  TIndexed* entry = IndexedOf(id, false);
  if (entry == nullptr || !entry->Used) return;
  urlIndex_.Erase(entry->UrlHash, id);
  if (entry->HasFile) {
    fileIndex_.Erase(entry->FileHash, id);
    // Its folders are those of the file it still names (its file changes
    // only between an UnindexItem and an IndexItem).
    const TDownload* item = DownloadList.Find(id);
    if (item != nullptr) {
      const std::string fileKey = LowerCase(item->SaveAs);
      if (KeyHash(fileKey) == entry->FileHash) ChangeFolderUse(*item, fileKey, -1);
    }
  }
  *entry = TIndexed{};
}

void TCrawlController::ReindexItems() {
  nextNumber_.clear();
  urlIndex_.clear();
  fileIndex_.clear();
  folderUse_.clear();
  indexed_.clear();
  indexBase_ = 0;
  for (std::size_t i = 0; i < DownloadList.Count(); ++i) IndexItem(DownloadList.IdAt(i), DownloadList[i]);
  // Aliases and redirect pages of items that are gone no longer hold anything.
  std::erase_if(urlAliases_,
                [this](const auto& alias) { return DownloadList.Find(alias.second) == nullptr; });
}

// ---------------------------------------------------------------------------
// Model and views

void TCrawlController::ResetProjectTree(std::string_view projectName) {
  view_.ContentAboutToBeReset();
  const TNodeId root = ContentTree.Reset(projectName);
  view_.ContentReset(root);
}

void TCrawlController::ShowCounters() {
  TCounterSnapshot counters;
  counters.TotalLink = ProjectOptions.TotalLink;
  counters.TotalSaved = ProjectOptions.TotalSaved;
  counters.TotalError = ProjectOptions.TotalError;
  counters.TotalFiltered = ProjectOptions.TotalFiltered;
  counters.TotalPages = ProjectOptions.TotalPages;
  counters.TotalMedia = ProjectOptions.TotalMedia;
  counters.TotalSize = ProjectOptions.TotalSize;
  view_.CountersChanged(counters);
}

void TCrawlController::SetNodeStatusImage(TNodeId node, int32_t delta) {
  // A loop rather than recursion: chains of pages can be deeper than the call stack.
  for (;;) {
    const TNodeId parent = ContentTree.ParentOf(node);
    TDownload* item = DownloadList.Find(ContentTree.ItemOf(parent));
    if (item == nullptr) return;
    item->ChildActive += delta;
    const bool edge =
        delta != 0 && ((delta > 0 && item->ChildActive == 1) || (delta <= 0 && item->ChildActive == 0));
    if (!edge) return;
    node = parent;
  }
}

void TCrawlController::ExpandContentNode(TNodeId node) {
  TContentNode* found = ContentTree.Find(node);
  if (found == nullptr) return;
  found->Expanded = true;
  view_.ContentNodeExpanded(node);
}

void TCrawlController::DecideScannedLinks(TItemId id, const std::string& pageUrl, int32_t level, bool follow,
                                          TPageScan& scan, TLinkFillers& fillers) {
  TLinkPage page;
  page.PageUrl = pageUrl;
  page.FollowLinks = follow;
  page.PageItem = id;
  page.Level = level;
  // One buffer each for every link of the page: a link costs no allocation of its own here.
  std::string replacement;
  std::string absolute;
  std::size_t title = 0;
  for (std::size_t i = 0;; ++i) {
    for (; title < scan.Titles.size() && scan.Titles[title].LinksBefore <= i; ++title)
      OnTitleFound(id, scan.Titles[title].Text);
    if (i == scan.Links.size()) break;
    const TScannedLink link = scan.Links[i];
    if (page.BaseHref != link.BaseHref) page.BaseHref = link.BaseHref;
    OnLinkFound(page, link.TagName, link.Value, link.AttrName, link.LinkText, replacement, absolute);
    fillers.Add(replacement.empty() ? link.Value : std::string_view(replacement));
    // What the link held is done with once its filler is kept.
    if ((i + 1) % kLinksReleasedTogether == 0) scan.Links.Release(i + 1);
  }
  scan.Links.Release(scan.Links.size());
}

bool TCrawlController::ParseFinishedPage(TDownload& item, bool follow) {
  const TItemId id = IdOf(item);
  bool rewritten = false;
  // The page is replaced by its rewrite: never a file outside the project folder.
  if (IsInsideFolder(ProjectFolderPath(), item.SaveAs)) {
    // A page whose item finished in a run was scanned by a page worker, and is
    // written by one; a page parsed on its own is handled here and now.
    std::shared_ptr<TPageScan> scan;
    if (finishingNow_ != nullptr && finishingNow_->Item == id && finishingNow_->Scan != nullptr &&
        finishingNow_->Target == item.SaveAs) {
      scan = std::move(finishingNow_->Scan);
    }
    const bool behind = scan != nullptr && pageWorkers_ != nullptr;
    if (scan == nullptr) {
      scan = std::make_shared<TPageScan>();
      try {
        THtmlParser().ScanFile(item.SaveAs, *scan);
      } catch (const std::exception&) {
        // The page stays as it was saved; what was found before the failure still counts.
      }
    }
    auto fillers = std::make_shared<TLinkFillers>();
    bool decided = false;
    try {
      DecideScannedLinks(id, item.Url, item.Level + 1, follow, *scan, *fillers);
      decided = true;
    } catch (const std::exception&) {
    }
    if (decided && scan->Complete) {
      // The page goes from its partial file (if it is still under that name)
      // to its own name in one write and one rename.
      std::string partial;
      if (finishingNow_ != nullptr && finishingNow_->Item == id)
        partial = std::exchange(finishingNow_->Partial, {});
      if (behind) {
        ++pageWrites_;
        pageWorkers_->Submit(
            [scan, fillers, file = item.SaveAs, partial = std::move(partial), window = window_] {
              try {
                THtmlParser::WriteScannedPage(file, *scan, *fillers, false, partial);
              } catch (const std::exception&) {
                // The page stays as it was saved.
              }
              platform::PostMessage(window, WM_PAGEWORK, kPageWritten, 0);
            });
        rewritten = true;
      } else {
        try {
          THtmlParser::WriteScannedPage(item.SaveAs, *scan, *fillers, false, partial);
          rewritten = true;
        } catch (const std::exception&) {
        }
      }
    }
  }
  QueueNewItems();
  return rewritten;
}

bool TCrawlController::PageToParse(const TDownload& item) const {
  // The branches of ItemFinished that reach ParseIfHtml, and ParseIfHtml's own test.
  const uint32_t flags = item.Flags;
  if ((flags & (dfCanceled | dfError | dfOtherSite | dfOutsideFolder)) != 0 || item.ResultCode != 0)
    return false;
  if ((flags & dfMoved) != 0) {
    if ((flags & dfRedirectKnown) != 0) return false;
  } else if ((flags & (dfSizeLimit | dfSpaceLimit)) != 0 || (flags & dfDone) == 0) {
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
    entry->Scan = std::make_shared<TPageScan>();
  }
  finishing_.push_back(std::move(entry));
  StartPageScans();
  FinishReadyItems();
}

void TCrawlController::StartPageScans() {
  if (pageWorkers_ == nullptr) pageWorkers_ = std::make_unique<TPageWorkers>(PageWorkerCount());
  for (const std::shared_ptr<TFinishing>& entry : finishing_) {
    if (scansOut_ + static_cast<std::size_t>(pageWrites_) >= kPagesInMemory) return;
    if (entry->Scan == nullptr || entry->Started) continue;
    entry->Started = true;
    ++scansOut_;
    pageWorkers_->Submit([entry, window = window_] {
      try {
        THtmlParser().ScanFile(entry->File, *entry->Scan);
      } catch (const std::exception&) {
        // Decided and left unwritten like any page that cannot be read whole.
      }
      entry->Ready.store(true, std::memory_order_release);
      platform::PostMessage(window, WM_PAGEWORK, kPageScanned, 0);
    });
  }
}

void TCrawlController::FinishReadyItems() {
  while (!finishing_.empty()) {
    std::shared_ptr<TFinishing> entry = finishing_.front();
    if (entry->Scan != nullptr && !entry->Ready.load(std::memory_order_acquire)) break;
    finishing_.pop_front();
    if (entry->Scan != nullptr) --scansOut_;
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
  std::error_code error;
  std::filesystem::rename(partial, file, error);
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

// Free bytes where `file` will be written: the nearest folder that exists.
int64_t FreeSpaceFor(const std::string& file) {
  std::string path(FolderOf(file));
  while (!path.empty()) {
    const int64_t free = DiskFreeOf(path);
    if (free >= 0) return free;
    if (path == "/") break;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) break;
    path.erase(slash == 0 ? 1 : slash);
  }
  return -1;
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
                        bool& refuse) { CheckItemUrl(newUrl, localName, item, refuse); };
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
        if (message.WParam == kPageWritten && pageWrites_ > 0) --pageWrites_;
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
        FireSchedule();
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
  if (restart || !RateTimerOn) DownloadStartTime = Now();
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
  ResetCounters();
  // The file the project was opened from stays its file: another file that
  // happens to bear the project's name is no part of it.
  if (ProjectOptions.ProjectFile.empty()) ProjectOptions.ProjectFile = ProjectFileNameOf(ProjectOptions);
  ReindexItems();
  std::error_code error;
  if (!ProjectOptions.RootPath.empty()) std::filesystem::create_directories(ProjectOptions.RootPath, error);
  try {
    store_->SaveProjectOptions(ProjectOptions);
  } catch (const std::exception& failure) {
    view_.ShowMessage(failure.what(), std::string(kProgramName), TMessageKind::Error);
  }
  ResetProjectTree(ProjectOptions.ProjectName);
  StartDownload(kModeRestart);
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
  platform::AssertWindowThread(window_, "TCrawlController::StartDownload");
  if (!DialUpIfNeeded()) {
    view_.ShowMessage(std::string(kNoConnectionText), std::string(kProgramName), TMessageKind::Information);
    runLock_.reset();
    SetProjectState(kStateReady);
    return;
  }
  if (!TakeRunLock()) return;
  RemoveRunLeftovers();
  StartMode = mode;
  RunBytes = 0;
  RunSize = 0;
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
    StartRateTimer(mode == kModeStart);
    ProjectOptions.TotalSaved = 0;
    manager_->Reset();
    if (ContentTree.Root() == kNoNode) ResetProjectTree(ProjectOptions.ProjectName);
    TDownload* start = AddDownloadItem(ProjectOptions.Url, "", kScopeInside, ContentTree.Root(), 0, "",
                                       ProjectOptions.ProjectFolder + ProjectOptions.LocalUrl);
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
      runLock_.reset();
      view_.RunEnded(false);
      return;
    }
    if (mode == kModeRestart) start->Flags |= dfRestart;
    QueueNewItems();
    EndIfNothingRuns();
    return;
  }

  manager_->Reset();
  if (mode == kModeUpdate) RunUpdated = 0;
  int32_t counted = 0;
  for (std::size_t i = 0; i < DownloadList.Count(); ++i) {
    TDownload& item = DownloadList[i];
    const TItemId id = DownloadList.IdAt(i);
    item.Flags &= ~dfCanceled;
    const uint32_t flags = item.Flags;
    const int32_t type = std::abs(item.FileType);
    constexpr uint32_t kOutOfRun = dfTypeExcluded | dfOtherSite | dfOutsideFolder;
    if (mode == kModeContinue) {
      if ((flags & (dfDone | dfError | kOutOfRun)) != 0) continue;
      item.Flags |= dfResume;
    } else if (mode == kModeUpdate) {
      if ((flags & dfDone) == 0) continue;
      TakeOne(ProjectOptions.TotalSaved);
      if (item.Size > 0)
        ProjectOptions.TotalSize = AddToTotalSize(ProjectOptions.TotalSize, -int64_t{item.Size});
      UncountPageOrMedia(item);
      ShowCounters();
      // The outcome of an earlier update says nothing about this one.
      item.Flags &= ~(dfUnchanged | dfUpdated);
      item.Flags |= dfUpdate;
      SetItemRow(id, kRowNone, ItemRowText(kRowNone));
      SetNodeImage(id, type + kUpdateImageBase);
    } else {
      if ((flags & dfError) == 0 && (flags & (dfDone | kOutOfRun)) != 0) continue;
      if ((flags & dfError) != 0) {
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
    runLock_.reset();
    view_.RunEnded(false);
    return;
  }
  EndIfNothingRuns();
}

void TCrawlController::OnItemStarted(int32_t listIndex) {
  if (listIndex < 0 || static_cast<std::size_t>(listIndex) >= DownloadList.Count()) return;
  const TItemId id = DownloadList.IdAt(static_cast<std::size_t>(listIndex));
  const TDownload& item = DownloadList[static_cast<std::size_t>(listIndex)];
  // A new fetch: its redirects start a chain of their own.
  redirectChains_.erase(id);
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
    const int64_t free = FreeSpaceFor(item.SaveAs);
    const int64_t reserve = int64_t{ProgramOptions.SpaceLimit} * 1048576;
    if (free >= 0 && free - (RunSize + size) < reserve) {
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
}

void TCrawlController::ItemFinished(TItemId id) {
  platform::AssertWindowThread(window_, "TCrawlController::ItemFinished");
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
    SetItemRow(id, kRowError, "Error");
    SetNodeImage(id, type + kErrorImageBase);
    ++ProjectOptions.TotalError;
  } else if ((flags & (dfOtherSite | dfOutsideFolder)) != 0) {
    SetItemRow(id, kRowFiltered, "");
    SetNodeImage(id, type + kFilteredImageBase);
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
  } else if ((flags & (dfSizeLimit | dfSpaceLimit)) != 0) {
    SetItemRow(id, kRowFiltered, "Filtered");
    SetNodeImage(id, type + kFilteredImageBase);
    ++ProjectOptions.TotalFiltered;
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
  platform::TFolderLock::TResult result;
  std::string detail;
  runLock_ = platform::TFolderLock::TryAcquire(folder, result, detail);
  if (result != platform::TFolderLock::TResult::Busy) return true;
  std::string text(kFolderInUseText);
  const std::string holder = detail.empty() ? std::string() : " (" + detail + ")";
  text.replace(text.find("%s"), 2, holder);
  text.replace(text.find("%s"), 2, folder);
  view_.ShowMessage(text, std::string(kProgramName), TMessageKind::Error);
  return false;
}

void TCrawlController::RemoveRunLeftovers() {
  namespace fs = std::filesystem;
  // Only a project's own folder, named by a full path, is ever searched.
  const std::string folder = TrimTrailingSlashes(ProjectOptions.ProjectFolder);
  if (folder.size() < 2 || folder.front() != '/' || !IsValidProjectName(ProjectOptions.ProjectName)) return;
  // Nothing may go while a worker still writes.
  if (manager_->ActiveThreadCount() > 0 || manager_->EngagedCount() > 0) return;
  const auto key = [](const std::string& path) { return fs::path(path).lexically_normal().string(); };
  std::unordered_set<std::string> keep;
  for (std::size_t i = 0; i < DownloadList.Count(); ++i) {
    const TDownload& item = DownloadList[i];
    if (item.SaveAs.empty()) continue;
    keep.insert(key(item.SaveAs));  // a saved file may itself end in ".JX"
    // A stopped, failed or waiting item resumes from its partial file; a saved one never does.
    if ((item.Flags & dfDone) == 0) keep.insert(key(item.SaveAs + ".JX"));
  }
  std::vector<fs::path> orphans;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    std::error_code kindError;
    if (it->symlink_status(kindError).type() != fs::file_type::regular) continue;
    const std::string path = it->path().string();
    // Partial files, and the temporaries of page rewrites a killed run left.
    const bool leftover = path.ends_with(".JX") || IsRewriteTemporaryName(it->path().filename().string());
    if (!leftover || keep.count(key(path)) != 0) continue;
    orphans.push_back(it->path());
  }
  for (const fs::path& orphan : orphans) fs::remove(orphan, error);
}

void TCrawlController::SaveProject() {
  try {
    store_->SaveProjectData(ProjectOptions, DownloadList, ContentTree);
  } catch (const std::exception& failure) {
    view_.ShowMessage(failure.what(), std::string(kProgramName), TMessageKind::Error);
  }
}

void TCrawlController::ProjectFinished(bool stopped) {
  platform::AssertWindowThread(window_, "TCrawlController::ProjectFinished");
  // A second end message (the manager's after ours, or a late one) finds no run.
  if (!StateIn(ProjectState, {kStateRunning, kStateStopping, kStateItemCommands})) return;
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
  runLock_.reset();
  if (ProgramOptions.Disconnect == 1) AfterDownloadHangUp();

  const bool complete = ProjectState == kStateComplete && wholeRun;
  if (complete && ProgramOptions.Shutdown == 1) {
    const bool scheduler = SchedulerEnabled;
    SchedulerEnabled = false;
    const int32_t result = view_.AskCountdown(kCountdownShutdown, kCountdownSeconds);
    SchedulerEnabled = scheduler;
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
    const bool scheduler = SchedulerEnabled;
    SchedulerEnabled = false;
    const int32_t result = view_.AskCountdown(kCountdownExit, kCountdownSeconds);
    SchedulerEnabled = scheduler;
    if (result == kResultOk) {
      view_.CloseMainWindow();
      return;
    }
  }

  const bool update = StartMode == kModeUpdate;
  {
    // The summary waits for the person as the countdown does: no scheduled
    // run may start behind it.
    const bool scheduler = SchedulerEnabled;
    SchedulerEnabled = false;
    view_.ShowMessage(SummaryText(heading, RunRequested, update ? RunUpdated : RunDownloaded,
                                  update ? "updated" : "downloaded"),
                      std::string(kProgramName), TMessageKind::Information);
    SchedulerEnabled = scheduler;
  }
  RunUpdated = 0;
  RunDownloaded = 0;
  if (CloseRequested) {
    view_.CloseMainWindow();
    return;
  }
  if (schedulePending_) {
    schedulePending_ = false;
    platform::PostMessage(window_, WM_SCHEDULEDRUN, 0, 0);
  }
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
  // No scheduled run may start while the dialog waits.
  const bool scheduler = SchedulerEnabled;
  SchedulerEnabled = false;
  const int32_t result = view_.AskDialUp(request);
  SchedulerEnabled = scheduler;
  return result == kResultOk;
}

void TCrawlController::AfterDownloadHangUp() {
  if (dialUp_ == nullptr || ProgramOptions.Disconnect != 1 || !dialUp_->IsModemConnection()) return;
  const bool scheduler = SchedulerEnabled;
  SchedulerEnabled = false;
  if (view_.AskCountdown(kCountdownHangUp, kCountdownSeconds) == kResultOk) {
    if (!dialUp_->HangUpActiveConnection()) platform::InternetAutodialHangup();
  }
  SchedulerEnabled = scheduler;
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
  if (SchedulerEnabled) CheckSchedule(now);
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
  if (StateIn(ProjectState, {kStateRunning, kStateStopping, kStatePausing, kStatePaused})) return;
  // Never wait here for the item commands to end: the run starts once they have.
  if (ProjectState == kStateItemCommands) {
    schedulePending_ = true;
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

void TCrawlController::UncountItem(TDownload& item) {
  const uint32_t flags = item.Flags;
  // Size-limited items were counted as filtered when they ended, so they are un-counted so too.
  constexpr uint32_t kFiltered =
      dfTypeExcluded | dfOtherSite | dfOutsideFolder | dfSizeLimit | dfSpaceLimit | dfFiltered1 | dfFiltered2;
  if ((flags & kFiltered) != 0) {
    TakeOne(ProjectOptions.TotalFiltered);
  } else if ((flags & dfError) != 0) {
    TakeOne(ProjectOptions.TotalError);
  } else if ((flags & dfDone) != 0) {
    TakeOne(ProjectOptions.TotalSaved);
    if (item.Size > 0)
      ProjectOptions.TotalSize = AddToTotalSize(ProjectOptions.TotalSize, -int64_t{item.Size});
    UncountPageOrMedia(item);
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
    runLock_.reset();
    view_.RunEnded(false);
    return;
  }
  if (!running) EndIfNothingRuns();
}

}  // namespace quarrion
