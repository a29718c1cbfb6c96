// Link discovery: the links of saved pages become new items with their local
// files, each answered with the text written into the page; the names in the
// mirror, the address and file indexes that keep them unique, and the address
// filters. One half of TCrawlController (the run control is in
// CrawlController.cpp).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <utility>

#include "engine/CrawlController.h"
#include "engine/CrawlControllerInternals.h"
#include "engine/JX_parser.h"
#include "engine/JX_project.h"
#include "foundation/AsciiText.h"
#include "foundation/JX_const.h"
#include "foundation/JX_utilities.h"
#include "foundation/uUrlParser.h"
#include "net/NetHttp.h"

namespace quarrion {

using crawl_internal::kPageWritten;
using crawl_internal::TrimTrailingSlashes;
using crawl_internal::WM_PAGEWORK;

namespace {

// Numbers tried for a free name before the address is given up.
constexpr int kMaxRenameAttempts = 100000;

bool IsFollowedScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "ftp";
}

std::string EffectivePort(const TUri& uri) {
  return uri.Port.empty() ? DefaultPortOf(uri.Scheme) : uri.Port;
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

// The links of a page decided before what they hold is given back at once.
constexpr std::size_t kLinksReleasedTogether = 1024;

}  // namespace

namespace {

bool StartUriOf(std::string_view projectUrl, TUri& start) {
  if (!ParseUriReference(CleanLinkText(projectUrl), start) || start.Scheme.empty() || !start.HasAuthority) {
    return false;
  }
  NormalizeUri(start);
  return true;
}

// The page's own address and the base its links are read against; false when
// there is no base.
bool BaseOf(std::string_view pageUrl, std::string_view baseHref, TUri& pageUri, TUri& base) {
  bool havePage = ParseUriReference(CleanLinkText(pageUrl), pageUri) && !pageUri.Scheme.empty() &&
                  pageUri.HasAuthority && !pageUri.Host.empty();
  if (havePage) NormalizeUri(pageUri);
  base = pageUri;
  if (baseHref.empty()) return havePage;

  // A BASE may itself be relative; it is read against the page's own address.
  std::string href = DecodeEntitiesFully(baseHref);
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

// The index of a location rule's scope in TResolvedLink::Scope: the folder
// rule is also what any other value means (LinkScope).
std::size_t ScopeIndex(int32_t rule) {
  return rule == kLocationAnywhere ? 2 : rule == kLocationSite ? 1 : 0;
}

// Past this many bytes of resolved links (their texts and records) a page's
// further links are resolved as they are decided: a page of any size costs a
// bounded amount here. A few thousand links fit; few pages have more.
constexpr std::size_t kResolvedBytesPerPage = 256 * 1024;

}  // namespace

// ---------------------------------------------------------------------------
// Link discovery

bool TCrawlController::TLinkBasis::Matches(std::string_view pageUrl, std::string_view baseHref,
                                           std::string_view projectUrl,
                                           std::string_view defaultFilename) const {
  return Valid && PageUrl == pageUrl && BaseHref == baseHref && ProjectUrl == projectUrl &&
         DefaultFilename == defaultFilename;
}

void TCrawlController::TLinkBasis::Make(std::string_view pageUrl, std::string_view baseHref,
                                        std::string_view projectUrl, std::string_view defaultFilename) {
  Valid = false;
  PageUrl = pageUrl;
  BaseHref = baseHref;
  ProjectUrl = projectUrl;
  DefaultFilename = defaultFilename;
  HaveBase = BaseOf(PageUrl, BaseHref, PageUri, Base);
  HaveStart = StartUriOf(ProjectUrl, Start);
  Valid = true;
}

TCrawlController::TResolvedLink TCrawlController::TLinkResolver::Resolve(std::string_view raw,
                                                                         const TLinkBasis& basis) {
  TResolvedLink out;
  // A local path of the page's author's disk.
  if (raw.find(":\\") != std::string_view::npos) return out;

  // The quote and a script wrapper are found in the text as written, so they go back exactly as they were.
  std::string_view v = raw;
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    out.Quote = v.front();
    v.remove_prefix(1);
    if (!v.empty() && v.back() == out.Quote) {
      out.Closed = true;
      v.remove_suffix(1);
    }
  }
  if (StartsWithNoCase(v, "javascript:")) {
    const auto http = v.find("http://");
    if (http != std::string_view::npos) {
      out.WrapperPrefix = v.substr(0, http);
      const std::string_view rest = v.substr(http);
      const std::size_t end = EndOfWrappedAddress(rest);
      out.WrapperSuffix = rest.substr(end);
      v = rest.substr(0, end);
    }
  }
  // Entities decoded, "\" made "/", trimmed.
  std::string decoded = DecodeEntitiesFully(v);
  std::replace(decoded.begin(), decoded.end(), '\\', '/');
  link_ = CleanLinkText(decoded);
  std::string& text = link_;
  if (text.empty() || text.front() == '#') return out;
  fragment_.clear();
  if (const auto hash = text.find('#'); hash != std::string::npos) {
    fragment_.assign(text, hash);
    text.erase(hash);
  }
  out.Fragment = fragment_;

  // From here on a link we cannot use is refused, and counted as such.
  const auto refuse = [&out, &text] {
    out.Outcome = TLinkOutcome::Refused;
    out.Refused = text;
    return out;
  };
  if (!ParseUriReference(text, reference_)) return refuse();
  // mailto:, javascript:, data:, tel:, https: ... are not ours to follow or to rewrite.
  if (!reference_.Scheme.empty() && !IsFollowedScheme(reference_.Scheme)) return out;

  TUri& target = target_;
  if (!reference_.Scheme.empty() && reference_.HasAuthority) {
    target = reference_;
  } else if (basis.HaveBase) {
    target = ResolveReference(basis.Base, reference_);
  } else {
    return refuse();
  }
  NormalizeUri(target);
  target.HasFragment = false;
  target.Fragment.clear();
  if (!IsFollowedScheme(target.Scheme) || !target.HasAuthority || target.Host.empty()) return refuse();

  out.Outcome = TLinkOutcome::Resolved;
  absolute_ = ComposeUri(target);
  out.Absolute = absolute_;
  out.Target = &target;
  // "..", "." or "[..]" name no server: such a link has no place in the mirror.
  out.HostValid = IsValidHostName(target.Host);
  if (!out.HostValid) return out;
  NormalizedAddressKey(absolute_, key_);
  out.KeyHash = KeyHash(key_);
  out.NearStart = basis.HaveStart && SameSite(target, basis.Start);
  out.NearPage = basis.HaveBase && SameSite(target, basis.PageUri);
  for (const int32_t rule : {kLocationFolder, kLocationSite, kLocationAnywhere}) {
    out.Scope[ScopeIndex(rule)] = static_cast<int8_t>(basis.HaveStart ? LinkScope(basis.Start, target, rule)
                                                                      : (rule == kLocationAnywhere ? 0 : 2));
  }
  // A valid host always has a layout.
  MirrorTypeNameOf(target, basis.DefaultFilename, typeName_);
  out.TypeName = typeName_;
  if (basis.FileTypes != nullptr) {
    out.Type = FileTypeIn(*basis.FileTypes, typeName_);
    out.HaveType = true;
  }
  return out;
}

namespace {

// Keeps `text` at the end of `bytes`, as (offset, size) in it.
template <class TPiece>
TPiece Keep(std::string& bytes, std::string_view text) {
  TPiece piece{static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(text.size())};
  bytes.append(text);
  return piece;
}

// Where `part` lies in `whole` (a view into it, or empty).
template <class TPiece>
TPiece PieceOf(std::string_view whole, std::string_view part) {
  if (part.empty()) return TPiece{};
  return TPiece{static_cast<uint32_t>(part.data() - whole.data()), static_cast<uint32_t>(part.size())};
}

}  // namespace

bool TCrawlController::TResolvedLinks::Add(const TResolvedLink& link, std::string_view raw) {
  if (bytes_.size() + records_.size() * sizeof(TRecord) > kResolvedBytesPerPage) return false;
  TRecord record;
  static_cast<TLinkFacts&>(record) = link;
  record.WrapperPrefix = PieceOf<TPiece>(raw, link.WrapperPrefix);
  record.WrapperSuffix = PieceOf<TPiece>(raw, link.WrapperSuffix);
  record.Refused = Keep<TPiece>(bytes_, link.Refused);
  record.Fragment = Keep<TPiece>(bytes_, link.Fragment);
  record.Absolute = Keep<TPiece>(bytes_, link.Absolute);
  record.TypeName = Keep<TPiece>(bytes_, link.TypeName);
  records_.push_back(record);
  return true;
}

TCrawlController::TResolvedLink TCrawlController::TResolvedLinks::At(std::size_t index,
                                                                     std::string_view raw) const {
  const TRecord& record = records_[index];
  const auto in = [](std::string_view whole, TPiece piece) { return whole.substr(piece.At, piece.Size); };
  TResolvedLink link;
  static_cast<TLinkFacts&>(link) = record;
  link.WrapperPrefix = in(raw, record.WrapperPrefix);
  link.WrapperSuffix = in(raw, record.WrapperSuffix);
  link.Refused = in(bytes_, record.Refused);
  link.Fragment = in(bytes_, record.Fragment);
  link.Absolute = in(bytes_, record.Absolute);
  link.TypeName = in(bytes_, record.TypeName);
  return link;
}

void TCrawlController::ResolveScannedLinks(const TPageScan& scan, TResolvedLinks& resolved) {
  TLinkBasis basis;
  basis.FileTypes = &resolved.FileTypes;
  TLinkResolver resolver;
  for (std::size_t i = 0; i < scan.Links.size(); ++i) {
    const TScannedLink link = scan.Links[i];
    if (!basis.Matches(resolved.PageUrl, link.BaseHref, resolved.ProjectUrl, resolved.DefaultFilename))
      basis.Make(resolved.PageUrl, link.BaseHref, resolved.ProjectUrl, resolved.DefaultFilename);
    if (!resolved.Add(resolver.Resolve(link.Value, basis), link.Value)) return;
  }
}

std::string TCrawlController::AssembleReplacement(const TResolvedLink& link, std::string_view text,
                                                  bool keepWrapper) {
  const std::string_view prefix = keepWrapper ? link.WrapperPrefix : std::string_view();
  const std::string_view suffix = keepWrapper ? link.WrapperSuffix : std::string_view();
  std::string out;
  if (link.Quote == 0) {
    out.append(prefix);
    out += EscapeForAttribute(text, 0);
    out.append(suffix);
    if (!NeedsAttributeQuotes(out)) return out;
    // An unquoted value that would now break gets double quotes; the wrapper,
    // plain page text, only needs its double quotes written as references.
    const auto quoteOnly = [&out](std::string_view piece) {
      for (const char c : piece) {
        if (c == '"') {
          out += "&quot;";
        } else {
          out += c;
        }
      }
    };
    out = "\"";
    quoteOnly(prefix);
    out += EscapeForAttribute(text, '"');
    quoteOnly(suffix);
    out += '"';
    return out;
  }
  out += link.Quote;
  out.append(prefix);
  out += EscapeForAttribute(text, link.Quote);
  out.append(suffix);
  if (link.Closed) out += link.Quote;
  return out;
}

bool TCrawlController::StartUri(TUri& start) const {
  return StartUriOf(ProjectOptions.Url, start);
}

const TCrawlController::TLinkBasis& TCrawlController::LinkBasisOf(const TLinkPage& page) {
  TLinkContext& context = linkContext_;
  if (!context.Basis.Matches(page.PageUrl, page.BaseHref, ProjectOptions.Url,
                             ProgramOptions.DefaultFilename)) {
    context.Basis.Make(page.PageUrl, page.BaseHref, ProjectOptions.Url, ProgramOptions.DefaultFilename);
    context.PageAddress.clear();
    context.SiteRoot.clear();
    context.NormalizedPageAddress.clear();
  }
  return context.Basis;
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

const std::string& TCrawlController::PageLocalFile(const TLinkPage& page, const TUri& pageUri) {
  std::string& file = linkContext_.PageFile;
  if (const TDownload* item = DownloadList.Find(page.PageItem)) {
    if (!item->SaveAs.empty()) {
      if (file != item->SaveAs) file = item->SaveAs;
      return file;
    }
  }
  // A page without an item of its own: the free name it would get, which the
  // links made meanwhile may have changed.
  TLocalLayout layout;
  if (pageUri.Scheme.empty() || !MirrorLayoutOf(pageUri, ProgramOptions.DefaultFilename, layout)) {
    file.clear();
  } else {
    file = FreeLocalFile(layout);
  }
  return file;
}

const std::string& TCrawlController::LinkedFileOf(std::size_t index, std::string_view address) const {
  const TDownload& item = DownloadList[index];
  if ((item.Flags & dfMoved) == 0 || redirectChains_.empty()) return item.SaveAs;
  // Until the fetch has saved the item at its new file, that file may never
  // be: a page written now must not lead there.
  const TItemId id = DownloadList.IdAt(index);
  if (activeItems_.count(id) == 0 || reportedDone_.count(id) != 0) return item.SaveAs;
  const auto chain = redirectChains_.find(id);
  if (chain == redirectChains_.end() || chain->second.Pages.empty()) return item.SaveAs;
  // A link to the address it was sent to is the new file's all the same.
  if (item.Url == address || AddressKey(item.Url) == NormalizedUrlKeyOf(address)) return item.SaveAs;
  return chain->second.FirstSaveAs;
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
  const TLinkBasis& basis = LinkBasisOf(page);
  DecideLink(page, resolver_->Resolve(link, basis), attrName, linkText, replacement, absoluteUrl);
}

void TCrawlController::DecideLink(const TLinkPage& page, const TResolvedLink& link, std::string_view attrName,
                                  std::string_view linkText, std::string& replacement,
                                  std::string& absoluteUrl) {
  if (link.Outcome == TLinkOutcome::Ignored) return;
  if (link.Outcome == TLinkOutcome::Refused) {
    CountRefusedLink(link.Refused);
    return;
  }
  const std::string_view absolute = link.Absolute;
  const std::string_view fragment = link.Fragment;
  if (!MatchIncludeFilter(absolute) || MatchExcludeFilter(absolute)) return;
  if (!link.HostValid) {
    CountRefusedLink(absolute);
    return;
  }

  const TLinkBasis& basis = LinkBasisOf(page);
  TLinkContext& context = linkContext_;
  const TUri& pageUri = basis.PageUri;
  const TUri& start = basis.Start;
  const bool haveStart = basis.HaveStart;
  std::string_view pageAddress = page.PageUrl;
  if (ProjectOptions.SiteRootReferer == 2 && haveStart) {
    if (context.SiteRoot.empty()) context.SiteRoot = start.Scheme + "://" + start.Host;
    pageAddress = context.SiteRoot;
  }
  if (context.PageAddress.empty() || context.PageAddress != pageAddress) {
    context.PageAddress = pageAddress;
    context.NormalizedPageAddress = NormalizedAddress(pageAddress);
  }

  // Most links lead to an address already known: it is looked up before any
  // local name is worked out, and its item's file is the link's target.
  const int32_t knownIndex = FindLinkAddress(absolute, link.KeyHash);
  const TDownload* known = knownIndex >= 0 ? &DownloadList[knownIndex] : nullptr;
  TLocalLayout layout;
  std::string freeFile;
  if (known == nullptr) {
    // A new address: its parts again when a page worker resolved it (its text
    // reads back as the same parts), and its key for making its item.
    TUri parsed;
    const TUri* target = link.Target;
    if (target == nullptr) {
      ParseUriReference(absolute, parsed);
      target = &parsed;
    }
    if (!MirrorLayoutOf(*target, ProgramOptions.DefaultFilename, layout)) {
      CountRefusedLink(absolute);
      return;
    }
    NormalizedUrlKeyOf(absolute);
    freeFile = FreeLocalFile(layout);
  }
  // (A known address has a layout too: its host passed IsValidHostName above.)
  const std::string_view localFile =
      known != nullptr ? std::string_view(LinkedFileOf(static_cast<std::size_t>(knownIndex), absolute))
                       : std::string_view(freeFile);
  const std::string& pageFile = PageLocalFile(page, pageUri);
  // The texts a link may become, each made only when it is chosen.
  const auto absoluteText = [&] { return EncodeUrlForPage(absolute) + EncodeUrlForPage(fragment); };
  const auto relativeText = [&] {
    if (localFile.empty() || pageFile.empty()) return std::string();
    std::string relative = RelativeLinkBetween(pageFile, localFile);
    if (!relative.empty()) relative += EncodeUrlForPage(fragment);
    return relative;
  };

  const bool follow = page.FollowLinks || absolute == context.NormalizedPageAddress;
  const bool isHref = SameText(attrName, "HREF");
  const bool notFollowed = !follow && isHref && !SameText(ExtensionOf(localFile), ".css");

  std::string newText;
  bool keepWrapper = true;
  if (notFollowed) {
    int32_t conversion = ProjectOptions.ConvertUnfollowed;
    const bool nearby = link.NearStart || link.NearPage;
    if (nearby && known != nullptr && known->FileType > 0) conversion = 3;
    switch (conversion) {
      case 1:
        newText = absoluteText();
        break;
      case 2:
        if (link.NearStart) newText = relativeText();
        break;
      case 3:
        newText = relativeText();
        break;
      case 4:
        // The stub is the whole value; a script wrapper around it would make nonsense.
        newText = ConfirmStub(std::string(absolute) + std::string(fragment));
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
    const int32_t type = link.HaveType ? link.Type : MatchFileType(link.TypeName);
    const int32_t rule =
        isHref && type == 1 ? ProjectOptions.FollowedPageLocation : ProjectOptions.FollowedMediaLocation;
    const int32_t scope = link.Scope[ScopeIndex(rule)];
    if (scope != kScopeInside) {
      newText = absoluteText();
    } else if (ProjectOptions.ConvertFollowed == 1) {
      newText = type < 0 ? absoluteText() : relativeText();
    }
    absoluteUrl = absolute;
    // A known address makes no new item: AddDownloadItem would find it again and stop there.
    if (known == nullptr) {
      const TNodeId parentNode = ContentTree.NodeOfItem(page.PageItem);
      if (AddItem(absolute, linkText, scope, parentNode, page.Level, pageAddress, localFile, &layout) ==
          nullptr) {
        CountRefusedLink(absolute);
        return;
      }
    }
  }
  if (newText.empty()) return;
  replacement = AssembleReplacement(link, newText, keepWrapper);
}

void TCrawlController::CountRefusedLink(std::string_view address) {
  if (!refusedLinks_.insert(std::hash<std::string>{}(AddressKey(address))).second) return;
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
  return AddItem(url, title, scope, parentNode, level, referer, localFile, nullptr);
}

TDownload* TCrawlController::AddUnfetchedStartItem(std::string_view url) {
  TUri uri;
  if (!ParseUriReference(CleanLinkText(url), uri) || uri.Scheme.empty() || !uri.HasAuthority ||
      uri.Host.empty())
    return nullptr;
  NormalizeUri(uri);
  if (IsFollowedScheme(uri.Scheme)) return nullptr;
  uri.HasFragment = false;
  uri.Fragment.clear();
  TLocalLayout layout;
  if (!MirrorLayoutOf(uri, ProgramOptions.DefaultFilename, layout)) return nullptr;
  return AddItem(url, "", kScopeInside, ContentTree.Root(), 0, "", {}, &layout);
}

TDownload* TCrawlController::AddItem(std::string_view url, std::string_view title, int32_t scope,
                                     TNodeId parentNode, int32_t level, std::string_view referer,
                                     std::string_view localFile, const TLocalLayout* urlLayout) {
  if (FindUrlInList(url) >= 0) return nullptr;

  TLocalLayout ownLayout;
  bool haveLayout = urlLayout != nullptr;
  if (urlLayout == nullptr) {
    TUri uri;
    haveLayout = LayoutOfUrl(url, uri, ownLayout);
    urlLayout = &ownLayout;
  }
  const TLocalLayout& layout = *urlLayout;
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

TDownload* TCrawlController::CheckItemUrl(std::string_view newUrl, std::string& localFile, TDownload& item,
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
    return nullptr;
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
      return nullptr;
    }
    if (chain->Addresses.size() > static_cast<std::size_t>(kMaxRelocations)) {
      FailRedirectChain(self, item, *chain, "Too many redirects");
      refuse = true;
      return nullptr;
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
    return nullptr;
  }

  // The item itself does not count: "/dir" redirected to "/dir/" is no duplicate of itself.
  const int32_t known = FindUrlExcept(address, self);
  if (known >= 0) {
    const auto at = static_cast<std::size_t>(known);
    if (!RedirectTargetHeld(DownloadList.IdAt(at), DownloadList[at])) {
      // Its moved page would lead to a file no run has saved or will save now.
      item.Flags |= dfError;
      item.ErrorText = "Redirected to " + address + ", which is not saved";
      refuse = true;
      return nullptr;
    }
    item.Flags |= dfMoved | dfRedirectKnown;
    refuse = true;
    localFile = DownloadList[at].SaveAs;
    return &DownloadList[at];
  }
  // The item's own file stays taken: the redirect page is written there.
  const std::string file = FreeLocalFile(layout);
  if (file.empty()) {
    refuse = true;
    return nullptr;
  }
  localFile = file;
  if (self != kNoItem) {
    UnindexItem(self);
    const std::string alias = AddressKey(item.Url);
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
  return nullptr;
}

void TCrawlController::FailRedirectChain(TItemId self, TDownload& item, TRedirectChain& chain,
                                         std::string_view why) {
  // Every moved page of the chain goes: the worker writes this step's page
  // into the file it has open, which is unlinked here (and the manager
  // removes the item's own partial file).
  const std::string folder = ProjectFolderPath();
  const platform::TProjectFolder& files = *Folder();
  for (const std::string& page : chain.Pages) {
    if (!IsInsideFolder(folder, page)) continue;
    // A moved page still under its partial name waits there because an older
    // copy holds its file, which stays; one in place holds nothing else.
    const std::string partial = page + ".JX";
    struct stat st {};
    if (files.Stat(partial, st))
      files.Remove(partial);
    else
      files.Remove(page);
  }
  if (item.SaveAs != chain.FirstSaveAs && IsInsideFolder(folder, item.SaveAs)) {
    files.Remove(item.SaveAs + ".JX");
  }
  item.Flags |= dfError;
  item.ErrorText = why;
  UndoRedirectChain(self, item, chain);
  redirectChains_.erase(self);
}

void TCrawlController::RedirectsFailed(TDownload& item) {
  const TItemId self = IdOf(item);
  const auto chain = redirectChains_.find(self);
  if (chain == redirectChains_.end()) return;
  UndoRedirectChain(self, item, chain->second);
  redirectChains_.erase(chain);
}

void TCrawlController::UndoRedirectChain(TItemId self, TDownload& item, const TRedirectChain& chain) {
  UnindexItem(self);
  for (const std::string& alias : chain.Aliases) {
    const auto at = urlAliases_.find(alias);
    if (at != urlAliases_.end() && at->second == self) urlAliases_.erase(at);
  }
  for (const std::string& page : chain.Pages) reservedFiles_.erase(LowerCase(page));
  item.Url = chain.FirstUrl;
  item.SaveAs = chain.FirstSaveAs;
  item.Flags &= ~(dfMoved | dfRedirectKnown);
  IndexItem(self, item);
  view_.ItemUpdated(self);
}

bool TCrawlController::RedirectTargetHeld(TItemId id, const TDownload& target) {
  if (activeItems_.count(id) != 0 && reportedDone_.count(id) == 0) return true;
  if ((target.Flags & (dfError | dfCanceled)) == 0) return true;
  // A fetch that fails leaves the copy an earlier one saved.
  const std::shared_ptr<const platform::TProjectFolder>& files = Folder();
  struct stat st {};
  return files != nullptr && files->Stat(target.SaveAs, st) && S_ISREG(st.st_mode);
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
    std::string key = AddressKey(url);
    urlKeySource_.assign(url);
    urlKey_ = std::move(key);
    urlKeyValid_ = true;
  }
  return urlKey_;
}

const std::string& TCrawlController::NormalizedUrlKeyOf(std::string_view address) const {
  if (!urlKeyValid_ || urlKeySource_ != address) {
    urlKeyValid_ = false;
    NormalizedAddressKey(address, urlKey_);
    urlKeySource_.assign(address);
    urlKeyValid_ = true;
  }
  return urlKey_;
}

int32_t TCrawlController::FindUrlExcept(std::string_view url, TItemId except) const {
  return FindKeyExcept(url, UrlKeyOf(url), except);
}

int32_t TCrawlController::FindLinkAddress(std::string_view address, std::size_t keyHash) const {
  // The key itself is made only when an item's address is spelt otherwise.
  int32_t best = -1;
  urlIndex_.ForEach(keyHash, [&](TItemId id) {
    const int32_t index = DownloadList.IndexOf(id);
    if (index < 0) return;
    const std::string& itemUrl = DownloadList[index].Url;
    if (itemUrl != address && AddressKey(itemUrl) != NormalizedUrlKeyOf(address)) return;
    if (best < 0 || index < best) best = index;
  });
  if (best >= 0 || urlAliases_.empty()) return best;
  const auto alias = urlAliases_.find(NormalizedUrlKeyOf(address));
  return alias != urlAliases_.end() ? DownloadList.IndexOf(alias->second) : -1;
}

int32_t TCrawlController::FindKeyExcept(std::string_view url, const std::string& key, TItemId except) const {
  int32_t best = -1;
  urlIndex_.ForEach(KeyHash(key), [&](TItemId id) {
    if (id == except) return;
    const int32_t index = DownloadList.IndexOf(id);
    if (index < 0) return;
    // An item found under the very address asked for needs no key of its own:
    // links mostly come back to an item in the spelling it was made with.
    const std::string& itemUrl = DownloadList[index].Url;
    if (itemUrl != url && AddressKey(itemUrl) != key) return;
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
  // Every link of a page is typed against every list: one plain pass each,
  // no library search per entry.
  std::size_t pos = 0;
  while (pos < list.size()) {
    const char sign = list[pos];
    std::size_t end = pos + 1;
    while (end < list.size() && list[end] != '+' && list[end] != '-') ++end;
    if ((sign == '+' || sign == '-') && end - pos - 1 == extension.size() &&
        SameText(list.substr(pos + 1, end - pos - 1), extension)) {
      return sign == '+' ? 1 : -1;
    }
    pos = end;
  }
  return 0;
}

int32_t TCrawlController::MatchFileType(std::string_view path) const {
  return FileTypeIn(ProjectOptions.FileType, path);
}

int32_t TCrawlController::FileTypeIn(const TFileTypes& types, std::string_view path) {
  const std::string_view extension = ExtensionOf(path);
  if (path.empty() || extension.empty()) return 1;
  for (int32_t row = 0; row < kFileTypeCount - 1; ++row) {
    const int32_t match = MatchFileTypeList(extension, types[row].Extensions);
    if (match != 0) return match * (row + 1);
  }
  return types[kFileTypeCount - 1].Extensions.starts_with('+') ? kFileTypeCount : -kFileTypeCount;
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

const std::shared_ptr<const platform::TProjectFolder>& TCrawlController::Folder() {
  if (folder_ == nullptr || folder_->Path() != ProjectFolderPath()) OpenFolderOfPlace(false);
  return folder_;
}

void TCrawlController::OpenProjectFolder() {
  OpenFolderOfPlace(true);
}

void TCrawlController::OpenFolderOfPlace(bool create) {
  std::string why;
  const std::shared_ptr<TProjectPlace> place = ProjectPlace(why, create);
  folder_ = place != nullptr
                ? place->OpenProjectFolder(create)
                : std::make_shared<const platform::TProjectFolder>(ProjectFolderPath(), ENOENT, why);
  manager_->Folder = folder_;
}

std::shared_ptr<TProjectPlace> TCrawlController::ProjectPlace(std::string& error, bool create) {
  // The project folder the project names now is the one its files go to.
  const std::string folder = ProjectFolderPath();
  const std::string root(FolderOf(folder));
  const std::string name(FileNameOf(folder));
  const std::string& file = ProjectOptions.ProjectFile;
  if (place_ != nullptr && place_->Names(root, name, file)) return place_;
  // Named anew (a run set up by a program of its own, a root the person
  // changed): pinned now, and kept from here on.
  if (create && !root.empty() && root.front() == '/') {
    std::error_code ignored;
    std::filesystem::create_directories(root, ignored);
  }
  std::shared_ptr<TProjectPlace> place = TProjectPlace::Pin(root, name, file, error);
  if (place != nullptr) place_ = place;
  return place;
}

std::shared_ptr<TProjectPlace> TCrawlController::PlaceToSave() {
  std::string why;
  std::shared_ptr<TProjectPlace> place = ProjectPlace(why);
  if (place == nullptr)
    throw EFCreateError("The project file " + ProjectOptions.ProjectFile + " could not be saved. " + why);
  return place;
}

void TCrawlController::SetProjectPlace(std::shared_ptr<TProjectPlace> place) {
  // Another project, or none: a run that waited for the one before is not its.
  gate_.ProjectChanged();
  place_ = std::move(place);
  folder_.reset();
  manager_->Folder.reset();
}

std::string TCrawlController::SharedFolderError() {
  std::string why;
  const std::shared_ptr<TProjectPlace> place = ProjectPlace(why, true);
  return place == nullptr ? std::string()
                          : place->SharedFolderError(NewProjectsFolder(ProgramOptions.DefaultDir));
}

void TCrawlController::ReleaseProjectFolder() {
  if (runLock_ != nullptr) return;
  folder_.reset();
  manager_->Folder.reset();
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
                                          TPageScan& scan, const TResolvedLinks* resolved,
                                          TLinkFillers& fillers) {
  // Links a page worker resolved are taken as they are when they were resolved
  // against what they would be now.
  const auto sameTypes = [this](const TFileTypes& types) {
    for (int row = 0; row < kFileTypeCount; ++row) {
      if (types[row].Extensions != ProjectOptions.FileType[row].Extensions) return false;
    }
    return true;
  };
  const bool current =
      resolved != nullptr && resolved->PageUrl == pageUrl && resolved->ProjectUrl == ProjectOptions.Url &&
      resolved->DefaultFilename == ProgramOptions.DefaultFilename && sameTypes(resolved->FileTypes);
  const std::size_t ready = current ? resolved->size() : 0;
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
    if (i < ready) {
      replacement.clear();
      absolute.clear();
      DecideLink(page, resolved->At(i, link.Value), link.AttrName, link.LinkText, replacement, absolute);
    } else {
      OnLinkFound(page, link.TagName, link.Value, link.AttrName, link.LinkText, replacement, absolute);
    }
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
    std::shared_ptr<TResolvedLinks> resolved;
    if (finishingNow_ != nullptr && finishingNow_->Item == id && finishingNow_->Scan != nullptr &&
        finishingNow_->Target == item.SaveAs) {
      scan = std::move(finishingNow_->Scan);
      resolved = std::move(finishingNow_->Resolved);
    }
    const bool behind = scan != nullptr && pageWorkers_ != nullptr;
    std::shared_ptr<const platform::TProjectFolder> folder = Folder();
    if (scan == nullptr) {
      scan = std::make_shared<TPageScan>();
      try {
        THtmlParser parser;
        parser.Folder = folder;
        parser.ScanFile(item.SaveAs, *scan);
      } catch (const std::exception&) {
        // The page stays as it was saved; what was found before the failure still counts.
      }
    }
    auto fillers = std::make_shared<TLinkFillers>();
    bool decided = false;
    try {
      DecideScannedLinks(id, item.Url, item.Level + 1, follow, *scan, resolved.get(), *fillers);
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
        pagesWriting_.insert(id);
        pageWorkers_->Submit(
            [scan, fillers, folder, file = item.SaveAs, partial = std::move(partial), window = window_, id] {
              try {
                THtmlParser::WriteScannedPage(*folder, file, *scan, *fillers, false, partial);
              } catch (const std::exception&) {
                // The page stays as it was saved.
              }
              platform::PostMessage(window, WM_PAGEWORK, kPageWritten, static_cast<platform::LPARAM>(id));
            });
        rewritten = true;
      } else {
        try {
          THtmlParser::WriteScannedPage(*folder, item.SaveAs, *scan, *fillers, false, partial);
          rewritten = true;
        } catch (const std::exception&) {
        }
      }
    }
  }
  QueueNewItems();
  return rewritten;
}

}  // namespace quarrion
