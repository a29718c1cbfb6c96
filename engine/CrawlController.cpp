#include "engine/CrawlController.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "engine/JX_parser.h"
#include "foundation/JX_const.h"
#include "foundation/uUrlParser.h"

namespace quarrion {

namespace {

// Numbers tried for a free name before the address is given up.
constexpr int kMaxRenameAttempts = 100000;

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), LowerAscii);
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), UpperAscii);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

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
  key = Lower(key);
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
        if (StartsWithIgnoreCase(s.substr(i), reference)) return i;
      }
    }
  }
  return s.size();
}

std::string TrimTrailingSlashes(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return std::string(folder);
}

// "a/b/c.html" -> the folder paths "root/a" and "root/a/b".
std::vector<std::string> AncestorFolders(std::string_view root, std::string_view file) {
  std::vector<std::string> folders;
  if (!IsInsideFolder(root, file)) return folders;
  const std::string base = TrimTrailingSlashes(root);
  const std::size_t start = base == "/" ? 1 : base.size() + 1;
  for (std::size_t slash = file.find('/', start); slash != std::string_view::npos;
       slash = file.find('/', slash + 1)) {
    folders.emplace_back(file.substr(0, slash));
  }
  return folders;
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

TCrawlController::TCrawlController(ICrawlView& view)
    : ProjectOptions(DefaultProjectOption), ProgramOptions(DefaultOptions), view_(view) {}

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
  if (StartsWithIgnoreCase(v, "javascript:")) {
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

  TUri reference;
  if (!ParseUriReference(text, reference)) return;
  // mailto:, javascript:, data:, tel:, https: ... are not ours to follow or to rewrite.
  if (!reference.Scheme.empty() && !IsFollowedScheme(reference.Scheme)) return;

  TUri pageUri, base;
  const bool haveBase = BaseOf(page, pageUri, base);
  TUri target;
  if (!reference.Scheme.empty() && reference.HasAuthority) {
    target = reference;
  } else if (haveBase) {
    target = ResolveReference(base, reference);
  } else {
    return;
  }
  NormalizeUri(target);
  target.HasFragment = false;
  target.Fragment.clear();
  if (!IsFollowedScheme(target.Scheme) || !target.HasAuthority || target.Host.empty()) return;
  const std::string absolute = ComposeUri(target);

  if (!MatchIncludeFilter(absolute) || MatchExcludeFilter(absolute)) return;

  TUri start;
  const bool haveStart = StartUri(start);
  std::string pageAddress = page.PageUrl;
  if (ProjectOptions.SiteRootReferer == 2 && haveStart) pageAddress = start.Scheme + "://" + start.Host;

  TLocalLayout layout;
  if (!MirrorLayoutOf(target, ProgramOptions.DefaultFilename, layout)) return;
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

  const bool follow = page.FollowLinks || absolute == NormalizedAddress(pageAddress);
  const bool isHref = EqualsIgnoreCase(attrName, "HREF");
  const bool notFollowed = !follow && isHref && !EqualsIgnoreCase(ExtensionOf(localFile), ".css");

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
    if (localFile.empty()) return;
    const int32_t type = MatchFileType(layout.TypeName);
    const int32_t rule =
        isHref && type == 1 ? ProjectOptions.FollowedPageLocation : ProjectOptions.FollowedMediaLocation;
    if (ProjectOptions.ConvertFollowed == 1) newText = type < 0 ? absoluteText : relativeText;
    const int32_t scope = haveStart ? LinkScope(start, target, rule) : (rule == kLocationAnywhere ? 0 : 2);
    if (scope != kScopeInside) newText = absoluteText;
    absoluteUrl = absolute;
    const TNodeId parentNode = ContentTree.NodeOfItem(page.PageItem);
    AddDownloadItem(absolute, linkText, scope, parentNode, page.Level, pageAddress, localFile);
  }
  if (newText.empty()) return;
  replacement = AssembleReplacement(normalized, newText, keepWrapper);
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
    if (item != nullptr && (item->Flags & dfQueued) != 0) sink_->AddDownload(*item);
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
  item->Referer = referer;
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
  // Only an item that will run reports back when it ends; counting the others
  // would leave their ancestors marked busy for good.
  if ((added.Flags & dfQueued) != 0) {
    SetNodeStatusImage(node, +1);
    newItems_.push_back(id);
  }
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
    urlAliases_[UrlKey(item.Url)] = self;
    if (IsInsideFolder(ProjectFolderPath(), item.SaveAs)) reservedFiles_.insert(Lower(item.SaveAs));
  }
  item.Url = address;
  item.SaveAs = file;
  item.Flags |= dfMoved;
  if (self != kNoItem) {
    IndexItem(self, item);
    view_.ItemUpdated(self);
  }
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
  const std::string upper = Upper(url);
  return std::any_of(IncludeList.begin(), IncludeList.end(), [&](const std::string& entry) {
    return !entry.empty() && upper.find(Upper(entry)) != std::string::npos;
  });
}

bool TCrawlController::MatchExcludeFilter(std::string_view url) const {
  if (ExcludeList.empty()) return false;
  const std::string upper = Upper(url);
  return std::any_of(ExcludeList.begin(), ExcludeList.end(), [&](const std::string& entry) {
    return !entry.empty() && upper.find(Upper(entry)) != std::string::npos;
  });
}

int32_t TCrawlController::FindUrlExcept(std::string_view url, TItemId except) const {
  const std::string key = UrlKey(url);
  int32_t best = -1;
  const auto [first, last] = urlIndex_.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (it->second == except) continue;
    const int32_t index = DownloadList.IndexOf(it->second);
    if (index < 0 || UrlKey(DownloadList[index].Url) != key) continue;
    if (best < 0 || index < best) best = index;
  }
  if (best >= 0) return best;
  const auto alias = urlAliases_.find(key);
  if (alias != urlAliases_.end() && alias->second != except) return DownloadList.IndexOf(alias->second);
  return -1;
}

int32_t TCrawlController::FindUrlInList(std::string_view url) const {
  return FindUrlExcept(url, kNoItem);
}

int32_t TCrawlController::FindLocalFile(std::string_view file) const {
  const std::string key = Lower(file);
  int32_t best = -1;
  const auto [first, last] = fileIndex_.equal_range(key);
  for (auto it = first; it != last; ++it) {
    const int32_t index = DownloadList.IndexOf(it->second);
    if (index < 0 || Lower(DownloadList[index].SaveAs) != key) continue;
    if (best < 0 || index < best) best = index;
  }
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
    if ((sign == '+' || sign == '-') && EqualsIgnoreCase(list.substr(pos + 1, end - pos - 1), extension)) {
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
  return EqualsIgnoreCase(a.Scheme, b.Scheme) && EqualsIgnoreCase(a.Host, b.Host) &&
         EffectivePort(a) == EffectivePort(b);
}

bool TCrawlController::SameHostAndPath(const TUri& a, const TUri& b) {
  return EqualsIgnoreCase(a.Host, b.Host) && EffectivePort(a) == EffectivePort(b) &&
         EqualsIgnoreCase(a.Path, b.Path);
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

bool TCrawlController::IsFileTaken(std::string_view path) const {
  const std::string key = Lower(path);
  const auto taken = [this](const std::string& k) {
    return fileIndex_.count(k) != 0 || reservedFiles_.count(k) != 0;
  };
  if (taken(key) || taken(key + ".jx")) return true;
  // Another item's partial file would have this very name.
  return key.ends_with(".jx") && taken(key.substr(0, key.size() - 3));
}

bool TCrawlController::IsFolderInUse(std::string_view path) const {
  const auto found = folderUse_.find(Lower(path));
  return found != folderUse_.end() && found->second > 0;
}

bool TCrawlController::IsFileNameFree(std::string_view path) const {
  // Neither the file nor its partial file may have a folder's name.
  return !IsFileTaken(path) && !IsFolderInUse(path) && !IsFolderInUse(std::string(path) + ".jx");
}

bool TCrawlController::PathCrossesFile(std::string_view path) const {
  for (const std::string& folder : AncestorFolders(ProjectFolderPath(), path)) {
    if (IsFileTaken(folder)) return true;
  }
  return false;
}

std::string TCrawlController::FreeLocalFile(const TLocalLayout& layout) const {
  const std::string root = ProjectFolderPath();
  if (root.empty()) return {};
  std::string path = root == "/" ? std::string() : root;
  // A folder whose name a file already has gets a number; the file keeps its name.
  for (const std::string& folder : layout.Folders) {
    std::string name = folder;
    if (IsFileTaken(path + "/" + name)) {
      int& next = nextNumber_[Lower(path + "/" + folder + "/")];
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
  const std::string folder(FolderOf(file));
  const std::string name(FileNameOf(file));
  if (IsFileNameFree(file)) return std::string(file);
  // Numbers are tried upwards from the last one given for this name, so many
  // addresses of one name do not test the same numbers again and again.
  int& next = nextNumber_[Lower(file)];
  for (int n = std::max(next, 1);; ++n) {
    if (n > kMaxRenameAttempts) return {};
    const std::string candidate = folder + NumberedFileName(name, n);
    if (IsFileNameFree(candidate)) {
      next = n;
      return candidate;
    }
  }
}

void TCrawlController::IndexItem(TItemId id, const TDownload& item) {
  UnindexItem(id);
  TIndexed& entry = indexed_[id];
  entry.UrlKey = UrlKey(item.Url);
  urlIndex_.emplace(entry.UrlKey, id);
  if (!item.SaveAs.empty()) {
    entry.FileKey = Lower(item.SaveAs);
    fileIndex_.emplace(entry.FileKey, id);
    for (const std::string& folder : AncestorFolders(ProjectFolderPath(), item.SaveAs)) {
      entry.FolderKeys.push_back(Lower(folder));
      ++folderUse_[entry.FolderKeys.back()];
    }
  }
}

void TCrawlController::UnindexItem(TItemId id) {
  const auto found = indexed_.find(id);
  if (found == indexed_.end()) return;
  const auto eraseFrom = [id](std::unordered_multimap<std::string, TItemId>& index, const std::string& key) {
    const auto [first, last] = index.equal_range(key);
    for (auto it = first; it != last; ++it) {
      if (it->second == id) {
        index.erase(it);
        return;
      }
    }
  };
  eraseFrom(urlIndex_, found->second.UrlKey);
  if (!found->second.FileKey.empty()) eraseFrom(fileIndex_, found->second.FileKey);
  for (const std::string& folder : found->second.FolderKeys) {
    const auto use = folderUse_.find(folder);
    if (use != folderUse_.end() && --use->second <= 0) folderUse_.erase(use);
  }
  indexed_.erase(found);
}

void TCrawlController::ReindexItems() {
  nextNumber_.clear();
  urlIndex_.clear();
  fileIndex_.clear();
  folderUse_.clear();
  indexed_.clear();
  for (std::size_t i = 0; i < DownloadList.Count(); ++i) IndexItem(DownloadList.IdAt(i), DownloadList[i]);
  // Aliases and redirect pages of items that are gone no longer hold anything.
  std::erase_if(urlAliases_,
                [this](const auto& alias) { return DownloadList.Find(alias.second) == nullptr; });
}

// ---------------------------------------------------------------------------
// Model and views

void TCrawlController::ResetProjectTree(std::string_view projectName) {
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

bool TCrawlController::ParseFinishedPage(TDownload& item, bool follow) {
  const TItemId id = IdOf(item);
  bool rewritten = false;
  // The page is replaced by its rewrite: never a file outside the project folder.
  if (IsInsideFolder(ProjectFolderPath(), item.SaveAs)) {
    THtmlParser parser;
    parser.PageUrl = item.Url;
    parser.Level = item.Level + 1;
    parser.ItemIndex = item.ListIndex;
    parser.FollowLinks = follow;
    parser.LocalFolder = FolderOf(item.SaveAs);
    parser.OnLink = [this, id](THtmlParser& sender, const std::string& tagName, const std::string& attrName,
                               const std::string& attrValue, const std::string& linkText,
                               std::string& newLink, std::string& marker) {
      TLinkPage page;
      page.PageUrl = sender.PageUrl;
      page.BaseHref = sender.BaseHref;
      page.FollowLinks = sender.FollowLinks;
      page.PageItem = id;
      page.Level = sender.Level;
      OnLinkFound(page, tagName, attrValue, attrName, linkText, newLink, marker);
    };
    parser.OnTitle = [this, id](THtmlParser&, std::string_view title) { OnTitleFound(id, title); };
    try {
      parser.ParseFile(item.SaveAs);
      rewritten = true;
    } catch (const std::exception&) {
      // The page stays as it was saved; what was found before the failure still counts.
    }
  }
  QueueNewItems();
  return rewritten;
}

}  // namespace quarrion
