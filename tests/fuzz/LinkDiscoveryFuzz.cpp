// Feeds arbitrary links (and BASE addresses) to link discovery: whatever they
// hold, every item's local file lies inside the project folder, a redirect
// answer does too, a replacement never breaks out of its attribute quotes, and
// the type name alone is the one the whole layout has.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/CrawlController.h"

namespace {

// Uses std::abort rather than assert, so a failed property still stops the run when NDEBUG is set,
// and the fuzzer records the input.
void Check(bool ok) {
  if (!ok) std::abort();
}

// A view that drops every notification and answers each question with a fixed code (2 for login,
// dial-up and countdown, 1 for a message), so discovery can run with no window behind it.
class TSilentView : public quarrion::ICrawlView {
 public:
  void ProjectStateChanged(int32_t) override {}
  void CountersChanged(const quarrion::TCounterSnapshot&) override {}
  void QueueCountsChanged(int32_t, int32_t) override {}
  void RunStarted() override {}
  void RunEnded(bool) override {}
  void BytesReceived(int64_t) override {}
  void SlotRowsChanged(int32_t) override {}
  void SlotRowChanged(const quarrion::TSlotRow&) override {}
  void ItemAdded(quarrion::TItemId) override {}
  void ItemUpdated(quarrion::TItemId) override {}
  void ItemRemoved(quarrion::TItemId) override {}
  void ContentReset(quarrion::TNodeId) override {}
  void ContentNodeAdded(quarrion::TNodeId) override {}
  void ContentNodeUpdated(quarrion::TNodeId) override {}
  void ContentNodeExpanded(quarrion::TNodeId) override {}
  int32_t AskSiteLogin(const std::string&, std::string&, std::string&) override { return 2; }
  int32_t AskDialUp(const quarrion::TDialUpRequest&) override { return 2; }
  int32_t AskCountdown(int32_t, int32_t) override { return 2; }
  int32_t ShowMessage(const std::string&, const std::string&, quarrion::TMessageKind) override { return 1; }
};

// Kept without a trailing slash: the project folder gets "/" added when it is set, while the
// inside-folder checks at the end compare against this slashless form.
constexpr std::string_view kFolder = "/fuzz/P";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace quarrion;
  if (size < 2) return 0;
  // First byte: options; then the link, a NUL, and the BASE address.
  const uint8_t flags = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // With no NUL, substr(0, npos) makes the whole rest the link and the BASE address stays empty;
  // the bytes "a\0b" give link "a" and base "b".
  const auto nul = rest.find('\0');
  const std::string_view link = rest.substr(0, nul);
  const std::string_view base = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);

  TSilentView view;
  TCrawlController c(view);
  c.ProjectOptions.ProjectFolder = std::string(kFolder) + "/";
  c.ProjectOptions.Url = "http://site.test/dir/index.html";
  // The option bytes overlap and are only folded into range: flags % 5 gives 0..4, bit 3 gives 0
  // or 1, and (flags >> 4) % 3 gives 0..2.
  c.ProjectOptions.ConvertUnfollowed = flags % 5;
  c.ProjectOptions.ConvertFollowed = (flags >> 3) & 1;
  c.ProjectOptions.FollowedPageLocation = (flags >> 4) % 3;
  c.ProjectOptions.FollowedMediaLocation = 2;
  c.ProgramOptions.DefaultFilename = "default.htm";
  c.ResetProjectTree("P");
  // The start item needs a known saved path inside the folder, because it is the page every link
  // is found on; a null here would break every use of start below.
  TDownload* start = c.AddDownloadItem(c.ProjectOptions.Url, "", 0, c.ContentTree.Root(), 0, "",
                                       "/fuzz/P/site.test@80/dir/index.html");
  Check(start != nullptr);

  TLinkPage page;
  page.PageUrl = start->Url;
  page.BaseHref = base;
  page.FollowLinks = (flags & 0x80) != 0;
  page.PageItem = c.IdOf(*start);
  page.Level = 1;
  std::string replacement, absolute;
  // Each attribute is fed twice, once wrapped in quotes and once raw, and replacement and absolute
  // carry over from one call to the next.
  for (const char* attr : {"HREF", "SRC"}) {
    const std::string quoted = "\"" + std::string(link) + "\"";
    c.OnLinkFound(page, "A", quoted, attr, "text", replacement, absolute);
    // Only for a link with no quote of its own: its replacement must be one quoted string, so the
    // first quote after position 0 is the last byte; link a"b skips this check.
    if (!replacement.empty() && std::string_view(link).find('"') == std::string_view::npos) {
      Check(replacement.size() >= 2 && replacement.front() == '"' && replacement.back() == '"');
      Check(replacement.find('"', 1) == replacement.size() - 1);
    }
    c.OnLinkFound(page, "A", link, attr, "text", replacement, absolute);
  }
  // A known address's link reads only the type name of its layout: the same.
  TUri linkUri;
  // Only links with an authority have a layout to compare; the type-name reader must succeed
  // exactly when the full layout does, and then give the same name.
  if (ParseUriReference(link, linkUri) && linkUri.HasAuthority) {
    NormalizeUri(linkUri);
    TLocalLayout layout;
    std::string typeName;
    const bool laidOut = MirrorLayoutOf(linkUri, "default.htm", layout);
    Check(MirrorTypeNameOf(linkUri, "default.htm", typeName) == laidOut);
    Check(!laidOut || typeName == layout.TypeName);
  }
  std::string localFile;
  bool refuse = false;
  // The refuse flag is not checked; what matters is that a produced local file, and every item's
  // SaveAs, including items the link calls above added, stays inside the folder.
  c.CheckItemUrl(link, localFile, *start, refuse);
  if (!localFile.empty()) Check(IsInsideFolder(kFolder, localFile));
  for (std::size_t i = 0; i < c.DownloadList.Count(); ++i)
    Check(IsInsideFolder(kFolder, c.DownloadList[i].SaveAs));
  return 0;
}
