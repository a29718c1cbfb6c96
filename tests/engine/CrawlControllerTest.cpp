/*
 * These tests drive TCrawlController through TProject. TProject sets up project P in /proj/P with
 * its start page already listed at kStartFile. Links are fed in through OnLinkFound, the way the
 * page parser reports them. The tests check the text written back into the page, the absolute
 * address, and the new TDownload item's address, file, flags, level, referer and title. Further
 * groups cover item creation and the tree's activity counts, the hand-over to the download sink,
 * redirects through CheckItemUrl, the type, scope and filter rules, the URL-to-file mapping, and
 * ParseFinishedPage on real files in a temporary folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/CrawlController.h"
#include "foundation/JX_const.h"
#include "support/FileTypes.h"
#include "support/PumpUntil.h"
#include "support/RecordingCrawlView.h"

namespace quarrion {
namespace {

constexpr const char* kFolder = "/proj/P";
constexpr const char* kStartUrl = "http://site.test/dir/index.html";
constexpr const char* kStartFile = "/proj/P/site.test@80/dir/index.html";

// Keeps the address of every item the controller hands over, in hand-over order.
class TRecordingSink : public IDownloadSink {
 public:
  void AddDownload(TDownload& item) override { Urls.push_back(item.Url); }
  std::vector<std::string> Urls;
};

// A project whose start page is saved and is the page the links are found on.
struct TProject {
  // view is declared before c because c is built with a reference to it, and members are built in
  // declaration order.
  TRecordingCrawlView view;
  TCrawlController c{view};
  TRecordingSink sink;
  TDownload* start = nullptr;

  // configure runs after the defaults and before LoadUrlFilters, so a configure that changes
  // FilterInclude or FilterExclude takes effect. The start item is added last: at level 0, under
  // the tree's root, with kStartFile as its file.
  explicit TProject(const std::function<void(TCrawlController&)>& configure = {}) {
    c.ProjectOptions = TJXprojectOption{};
    testsupport::AllowEveryFileType(c.ProjectOptions);
    c.ProjectOptions.ProjectName = "P";
    c.ProjectOptions.Url = kStartUrl;
    c.ProjectOptions.ProjectFolder = std::string(kFolder) + "/";
    // With 0 an item's referer is the page the link was found on; test SiteRootReferer... uses 2.
    c.ProjectOptions.SiteRootReferer = 0;
    c.ProjectOptions.ConvertFollowed = 1;
    c.ProjectOptions.ConvertUnfollowed = 1;
    // Pages are followed only on the start site; images and other media are followed anywhere.
    c.ProjectOptions.FollowedPageLocation = kLocationSite;
    c.ProjectOptions.FollowedMediaLocation = kLocationAnywhere;
    // The file name given to an address that ends in a folder.
    c.ProgramOptions.DefaultFilename = "default.htm";
    if (configure) configure(c);
    c.LoadUrlFilters();
    c.SetDownloadSink(&sink);
    c.ResetProjectTree("P");
    start = c.AddDownloadItem(kStartUrl, "", kScopeInside, c.ContentTree.Root(), 0, "", kStartFile);
  }

  // Describes the start page as the page being parsed. Relative links resolve against its address,
  // or against base when base is not empty. Items made from them get level 0 + 1 = 1.
  TLinkPage Page(bool follow = true, std::string base = {}) {
    TLinkPage page;
    page.PageUrl = start->Url;
    page.BaseHref = std::move(base);
    page.FollowLinks = follow;
    page.PageItem = c.IdOf(*start);
    page.Level = start->Level + 1;
    return page;
  }

  struct TResult {
    std::string replacement;
    std::string absolute;
  };
  // One OnLinkFound call for an "A" tag whose link text is "text". That text becomes the new
  // item's Title.
  TResult Link(std::string_view raw, std::string_view attr = "HREF", bool follow = true,
               std::string base = {}) {
    TResult r;
    c.OnLinkFound(Page(follow, std::move(base)), "A", raw, attr, "text", r.replacement, r.absolute);
    return r;
  }

  // FindUrlInList returns a negative index for an unknown address, which turns into nullptr here.
  const TDownload* Item(std::string_view url) {
    const int32_t index = c.FindUrlInList(url);
    return index < 0 ? nullptr : &c.DownloadList[index];
  }
};

// "/proj/P/site.test@80/x" gives "site.test@80/x". A path outside the folder keeps an "OUTSIDE:"
// mark so it can never equal an expected relative name.
std::string Relative(const std::string& saveAs) {
  const std::string prefix = std::string(kFolder) + "/";
  return saveAs.starts_with(prefix) ? saveAs.substr(prefix.size()) : "OUTSIDE:" + saveAs;
}

struct LinkCase {
  const char* name;
  const char* raw;  // the attribute value as written
  const char* attr;
  bool follow;
  const char* base;
  std::function<void(TCrawlController&)> configure;
  const char* replacement;  // "" = left as written
  const char* itemUrl;      // "" = no new item
  const char* localFile;    // below the project folder
  // The item's flags, such as dfQueued or a flag saying why it is not fetched.
  uint32_t flags;
};

// Each case gets its own TProject, so counters, numbered names and known addresses from one case
// never affect another. A case that expects no item checks only that the item count did not
// change. Otherwise exactly one item must appear, at the end of the list.
void RunLinkCases(const std::vector<LinkCase>& cases) {
  for (const LinkCase& lc : cases) {
    SCOPED_TRACE(lc.name);
    TProject p(lc.configure);
    const std::size_t before = p.c.DownloadList.Count();
    const auto r = p.Link(lc.raw, lc.attr, lc.follow, lc.base);
    EXPECT_EQ(r.replacement, lc.replacement);
    if (std::string_view(lc.itemUrl).empty()) {
      EXPECT_EQ(p.c.DownloadList.Count(), before);
      continue;
    }
    ASSERT_EQ(p.c.DownloadList.Count(), before + 1);
    const TDownload& item = p.c.DownloadList[before];
    EXPECT_EQ(item.Url, lc.itemUrl);
    // When an item is made, the absolute address reported equals the item's address.
    EXPECT_EQ(r.absolute, lc.itemUrl);
    EXPECT_EQ(Relative(item.SaveAs), lc.localFile);
    EXPECT_EQ(item.Flags, lc.flags);
    EXPECT_EQ(item.Level, 1);
    // The referer is the start page because SiteRootReferer is 0.
    EXPECT_EQ(item.Referer, kStartUrl);
    EXPECT_EQ(item.Title, "text");
  }
}

// A host that names no server has no folder of its own to take: the link is
// left as written, makes no item and counts as filtered once per address.
TEST(OnLinkFound, LinksToHostsThatNameNoServerAreCountedAsFilteredOnce) {
  // Pages are allowed from anywhere, so the site rule cannot be what refuses these hosts.
  TProject p([](TCrawlController& c) { c.ProjectOptions.FollowedPageLocation = kLocationAnywhere; });
  const std::size_t items = p.c.DownloadList.Count();
  const int32_t filtered = p.c.ProjectOptions.TotalFiltered;
  // The six links are fed twice. The second round adds nothing to TotalFiltered, since each
  // address counts only once.
  for (int round = 0; round < 2; ++round) {
    for (const char* link : {"http://../x.bin", "http://./x.bin", "http://[..]/x.bin", "http://%2e%2e/x.bin",
                             "ftp://a..b/x.bin", "http://../X.BIN"}) {
      const auto r = p.Link(link);
      EXPECT_EQ(r.replacement, "") << link;
      EXPECT_EQ(r.absolute, "") << link;
    }
  }
  EXPECT_EQ(p.c.DownloadList.Count(), items);
  // "../x.bin" and "../X.BIN" are one address as the item list compares them.
  EXPECT_EQ(p.c.ProjectOptions.TotalFiltered, filtered + 5);
}

// What a window hosting the controller relies on: nothing is reported while it
// is being made, and one call makes a project ready to start.
TEST(CrawlControllerHost, ConstructionReportsNothingAndOneCallSetsAProjectUp) {
  // Building the controller on a view must not report anything to it.
  TRecordingCrawlView view;
  TCrawlController c(view);
  EXPECT_TRUE(view.Events.empty());

  TJXprojectOption project;
  project.ProjectName = "P";
  project.RootPath = "/nonexistent/root";
  project.Url = "http://site.test/docs/index.html";
  // A carriage return separates filter entries, so this gives "docs" and "img".
  project.FilterInclude = "docs\rimg";
  project.Authentication = 0;
  project.Username = "ann";
  // The credentials reach the download manager; the next checks show the user name arriving there.
  project.Password = "pw";
  ASSERT_TRUE(c.SetUpProject(project));
  EXPECT_EQ(c.ProjectState, kStateReady);
  // RootPath, then the project name, then a slash.
  EXPECT_EQ(c.ProjectOptions.ProjectFolder, "/nonexistent/root/P/");
  EXPECT_EQ(c.ProjectOptions.Url, project.Url);
  EXPECT_EQ(c.IncludeList, (std::vector<std::string>{"docs", "img"}));
  EXPECT_EQ(c.Manager().UserName, "ann");
  // SetUpProject lists no items, not even the start page. It does make the tree's root, named
  // after the project.
  EXPECT_EQ(c.DownloadList.Count(), 0u);
  ASSERT_NE(c.ContentTree.Root(), kNoNode);
  EXPECT_EQ(c.ContentTree.Find(c.ContentTree.Root())->Text, "P");
  // The start page's file is where the mirror puts the start address.
  EXPECT_EQ(c.ProjectOptions.ProjectFolder + c.ProjectOptions.LocalUrl, c.LocalFileOf(project.Url));

  // A second project replaces the first one's items.
  c.AddDownloadItem("http://site.test/docs/a.html", "", kScopeInside, c.ContentTree.Root(), 1, "", "");
  ASSERT_EQ(c.DownloadList.Count(), 1u);
  project.ProjectName = "Q";
  ASSERT_TRUE(c.SetUpProject(project));
  EXPECT_EQ(c.DownloadList.Count(), 0u);
  EXPECT_EQ(c.ProjectOptions.ProjectFolder, "/nonexistent/root/Q/");
  // The old address is gone from the lookup too, not just from the list.
  EXPECT_EQ(c.FindUrlInList("http://site.test/docs/a.html"), -1);
}

// These cases show how links are resolved. Quotes around a value stay in the replacement, a
// leading "./" is dropped, and a fragment stays in the replacement but not in the item's address.
// Root-relative and network-path links become paths relative to the start page's folder:
// "/abs/x.html" is written as "../abs/x.html". A link to another site keeps its absolute form and
// gets dfOtherSite, because pages are followed only on the start site.
TEST(OnLinkFound, ResolvesLinksAsReferencesAreResolved) {
  // Port 80 is dropped from the address but always appears in the folder name. Another port is
  // another site folder, "site.test@8080", two levels up from "dir". A query turns '?' into '@'.
  // The value after the last '=' becomes the file name, with ".htm" added when it has no
  // extension: "?q=1" gives "index.html@q=/1.htm". An address inside a javascript wrapper is
  // rewritten in place, and an unquoted wrapper gets double quotes.
  RunLinkCases({
      {"same folder, quoted",
       "\"page.html\"",
       "HREF",
       true,
       "",
       {},
       "\"page.html\"",
       "http://site.test/dir/page.html",
       "site.test@80/dir/page.html",
       dfQueued},
      {"single quotes",
       "'page.html'",
       "HREF",
       true,
       "",
       {},
       "'page.html'",
       "http://site.test/dir/page.html",
       "site.test@80/dir/page.html",
       dfQueued},
      {"unquoted sub-folder",
       "sub/a.gif",
       "SRC",
       true,
       "",
       {},
       "sub/a.gif",
       "http://site.test/dir/sub/a.gif",
       "site.test@80/dir/sub/a.gif",
       dfQueued},
      {"dot slash",
       "./page.html",
       "HREF",
       true,
       "",
       {},
       "page.html",
       "http://site.test/dir/page.html",
       "site.test@80/dir/page.html",
       dfQueued},
      {"parent folder",
       "../top.html",
       "HREF",
       true,
       "",
       {},
       "../top.html",
       "http://site.test/top.html",
       "site.test@80/top.html",
       dfQueued},
      {"root relative",
       "/abs/x.html",
       "HREF",
       true,
       "",
       {},
       "../abs/x.html",
       "http://site.test/abs/x.html",
       "site.test@80/abs/x.html",
       dfQueued},
      {"network-path reference",
       "//site.test/n/x.html",
       "HREF",
       true,
       "",
       {},
       "../n/x.html",
       "http://site.test/n/x.html",
       "site.test@80/n/x.html",
       dfQueued},
      {"network-path to another site",
       "//other.test/x.html",
       "HREF",
       true,
       "",
       {},
       "http://other.test/x.html",
       "http://other.test/x.html",
       "other.test@80/x.html",
       dfOtherSite},
      {"query only",
       "?q=1",
       "HREF",
       true,
       "",
       {},
       "index.html@q=/1.htm",
       "http://site.test/dir/index.html?q=1",
       "site.test@80/dir/index.html@q=/1.htm",
       dfQueued},
      {"fragment kept",
       "page.html#sec",
       "HREF",
       true,
       "",
       {},
       "page.html#sec",
       "http://site.test/dir/page.html",
       "site.test@80/dir/page.html",
       dfQueued},
      {"upper-case scheme and host",
       "HTTP://SITE.TEST/Up.html",
       "HREF",
       true,
       "",
       {},
       "../Up.html",
       "http://site.test/Up.html",
       "site.test@80/Up.html",
       dfQueued},
      {"default port written",
       "http://site.test:80/p.html",
       "HREF",
       true,
       "",
       {},
       "../p.html",
       "http://site.test/p.html",
       "site.test@80/p.html",
       dfQueued},
      {"other port is another site", "http://site.test:8080/p.html", "HREF", true, "",
       [](TCrawlController& c) { c.ProjectOptions.FollowedPageLocation = kLocationAnywhere; },
       "../../site.test@8080/p.html", "http://site.test:8080/p.html", "site.test@8080/p.html", dfQueued},
      {"entities decoded",
       "\"p.php?a=1&amp;b=2\"",
       "HREF",
       true,
       "",
       {},
       "\"p.php@a=1%26b=/2.htm\"",
       "http://site.test/dir/p.php?a=1&b=2",
       "site.test@80/dir/p.php@a=1&b=/2.htm",
       dfQueued},
      {"backslashes are separators",
       "sub\\b.gif",
       "SRC",
       true,
       "",
       {},
       "sub/b.gif",
       "http://site.test/dir/sub/b.gif",
       "site.test@80/dir/sub/b.gif",
       dfQueued},
      {"blanks and line breaks around",
       "\" \n page.html \t\"",
       "HREF",
       true,
       "",
       {},
       "\"page.html\"",
       "http://site.test/dir/page.html",
       "site.test@80/dir/page.html",
       dfQueued},
      {"user name in the address",
       "http://u:pw@site.test/dir/u.html",
       "HREF",
       true,
       "",
       {},
       "u.html",
       "http://u:pw@site.test/dir/u.html",
       "site.test@80/dir/u.html",
       dfQueued},
      {"ftp address",
       "ftp://files.test/pub/f.zip",
       "HREF",
       true,
       "",
       {},
       "../../ftp@files.test@21/pub/f.zip",
       "ftp://files.test/pub/f.zip",
       "ftp@files.test@21/pub/f.zip",
       dfQueued},
      {"script wrapper",
       "\"javascript:window.open('http://site.test/dir/w.html')\"",
       "HREF",
       true,
       "",
       {},
       "\"javascript:window.open('w.html')\"",
       "http://site.test/dir/w.html",
       "site.test@80/dir/w.html",
       dfQueued},
      {"unquoted script wrapper gets quotes",
       "javascript:go('http://site.test/dir/w.html')",
       "HREF",
       true,
       "",
       {},
       "\"javascript:go('w.html')\"",
       "http://site.test/dir/w.html",
       "site.test@80/dir/w.html",
       dfQueued},
      {"script wrapper with quote references",
       "\"javascript:go(&quot;http://site.test/dir/w.html&quot;)\"",
       "HREF",
       true,
       "",
       {},
       "\"javascript:go(&quot;w.html&quot;)\"",
       "http://site.test/dir/w.html",
       "site.test@80/dir/w.html",
       dfQueued},
  });
}

// None of these makes an item or a replacement. Fragments, empty values, and other schemes
// including https are left as written. "c:" is read as a scheme. The cases without a host or with
// a bad port are counted as filtered, as CountsARefusedLinkAsFilteredOnce shows.
TEST(OnLinkFound, LeavesOtherSchemesAndFragmentsAlone) {
  RunLinkCases({
      {"fragment only", "#top", "HREF", true, "", {}, "", "", "", 0},
      {"empty", "\"\"", "HREF", true, "", {}, "", "", "", 0},
      {"blank", "\"  \"", "HREF", true, "", {}, "", "", "", 0},
      {"mailto", "mailto:a@site.test", "HREF", true, "", {}, "", "", "", 0},
      {"MAILTO upper case", "MAILTO:a@site.test", "HREF", true, "", {}, "", "", "", 0},
      {"javascript", "javascript:void(0)", "HREF", true, "", {}, "", "", "", 0},
      {"tel", "tel:+123", "HREF", true, "", {}, "", "", "", 0},
      {"data", "data:image/png;base64,AAAA", "SRC", true, "", {}, "", "", "", 0},
      {"https", "https://site.test/x.html", "HREF", true, "", {}, "", "", "", 0},
      {"news", "news:comp.lang", "HREF", true, "", {}, "", "", "", 0},
      {"drive path", "c:\\pages\\x.html", "HREF", true, "", {}, "", "", "", 0},
      {"http without host", "http:///x.html", "HREF", true, "", {}, "", "", "", 0},
      {"bad port", "http://site.test:x/a.html", "HREF", true, "", {}, "", "", "", 0},
  });
}

TEST(OnLinkFound, KeepsHostileLinksInsideTheProjectFolder) {
  // A ".." that would climb past a site's root stops at that root, so the address stays on the
  // site and the file stays in its site folder. A file name without an extension gets ".htm".
  // Percent-escapes are decoded once: "%2e%2e" is a climb, while "%252e%252e" becomes "%2e%2e" and
  // then "_2e_2e", since '%' in a file name turns into '_'. Encoded slashes and backslashes stay
  // in the address, upper-cased, and become '_' in the file name, so they never separate folders.
  // In a query, a segment that is exactly ".." is written "__". A base that climbs is clamped the
  // same way.
  RunLinkCases({
      {"climbing past the root",
       "../../../../etc/passwd",
       "HREF",
       true,
       "",
       {},
       "../etc/passwd.htm",
       "http://site.test/etc/passwd",
       "site.test@80/etc/passwd.htm",
       dfQueued},
      {"interior climb",
       "a/../../../../../x.html",
       "HREF",
       true,
       "",
       {},
       "../x.html",
       "http://site.test/x.html",
       "site.test@80/x.html",
       dfQueued},
      {"encoded dots",
       "%2e%2e/%2E%2E/%2e%2e/x.html",
       "HREF",
       true,
       "",
       {},
       "../x.html",
       "http://site.test/x.html",
       "site.test@80/x.html",
       dfQueued},
      {"double-encoded dots",
       "%252e%252e/%252e%252e/x.html",
       "HREF",
       true,
       "",
       {},
       "_2e_2e/_2e_2e/x.html",
       "http://site.test/dir/%252e%252e/%252e%252e/x.html",
       "site.test@80/dir/_2e_2e/_2e_2e/x.html",
       dfQueued},
      {"encoded slash",
       "..%2f..%2f..%2fx.html",
       "HREF",
       true,
       "",
       {},
       ".._.._.._x.html",
       "http://site.test/dir/..%2F..%2F..%2Fx.html",
       "site.test@80/dir/.._.._.._x.html",
       dfQueued},
      {"encoded backslash",
       "..%5c..%5cx.html",
       "HREF",
       true,
       "",
       {},
       ".._.._x.html",
       "http://site.test/dir/..%5C..%5Cx.html",
       "site.test@80/dir/.._.._x.html",
       dfQueued},
      {"dots in the query",
       "get.php?f=../../../etc/passwd",
       "HREF",
       true,
       "",
       {},
       "get.php@f=../__/__/etc/passwd.htm",
       "http://site.test/dir/get.php?f=../../../etc/passwd",
       "site.test@80/dir/get.php@f=../__/__/etc/passwd.htm",
       dfQueued},
      {"hostile host", "http://..%2f..%2fetc/x.html", "HREF", true, "",
       [](TCrawlController& c) { c.ProjectOptions.FollowedPageLocation = kLocationAnywhere; }, "", "", "", 0},
      {"dot-dot host", "http://../x.html", "HREF", true, "",
       [](TCrawlController& c) { c.ProjectOptions.FollowedPageLocation = kLocationAnywhere; }, "", "", "", 0},
      {"NUL and control bytes",
       "a%00b%01.html",
       "HREF",
       true,
       "",
       {},
       "a_b_.html",
       "http://site.test/dir/a%00b%01.html",
       "site.test@80/dir/a_b_.html",
       dfQueued},
      {"climbing base",
       "x.html",
       "HREF",
       true,
       "http://site.test/a/../../../",
       {},
       "../x.html",
       "http://site.test/x.html",
       "site.test@80/x.html",
       dfQueued},
      {"encoded climbing base",
       "x.html",
       "HREF",
       true,
       "/%2e%2e/%2e%2e/",
       {},
       "../x.html",
       "http://site.test/x.html",
       "site.test@80/x.html",
       dfQueued},
  });
}

TEST(OnLinkFound, DecodesOnceAndEncodesTheLinkItWrites) {
  // Each link is decoded once and then encoded for the place it is written. A blank is "%20" in
  // the address and in the replacement, but a real blank in the file name. "%25" and a bare '%'
  // give the same address "100%25.html" and the file "100_.html". "&#39;" becomes a literal quote
  // in the address and the file, and "%27" in the single-quoted replacement. An escaped '?'
  // becomes '@' in the file, as a query's '?' does. Non-ASCII bytes are percent-escaped in the
  // address and kept raw in the file name.
  RunLinkCases({
      {"escaped percent",
       "100%25.html",
       "HREF",
       true,
       "",
       {},
       "100_.html",
       "http://site.test/dir/100%25.html",
       "site.test@80/dir/100_.html",
       dfQueued},
      {"bare percent",
       "100%.html",
       "HREF",
       true,
       "",
       {},
       "100_.html",
       "http://site.test/dir/100%25.html",
       "site.test@80/dir/100_.html",
       dfQueued},
      {"blank in the name",
       "\"a b.html\"",
       "HREF",
       true,
       "",
       {},
       "\"a%20b.html\"",
       "http://site.test/dir/a%20b.html",
       "site.test@80/dir/a b.html",
       dfQueued},
      {"escaped blank",
       "a%20b.html",
       "HREF",
       true,
       "",
       {},
       "a%20b.html",
       "http://site.test/dir/a%20b.html",
       "site.test@80/dir/a b.html",
       dfQueued},
      {"quote in the name",
       "'it&#39;s.html'",
       "HREF",
       true,
       "",
       {},
       "'it%27s.html'",
       "http://site.test/dir/it's.html",
       "site.test@80/dir/it's.html",
       dfQueued},
      {"double quote in the name",
       "'say%22hi%22.html'",
       "HREF",
       true,
       "",
       {},
       "'say%22hi%22.html'",
       "http://site.test/dir/say%22hi%22.html",
       "site.test@80/dir/say\"hi\".html",
       dfQueued},
      {"hash in the name",
       "x%23y.html",
       "HREF",
       true,
       "",
       {},
       "x%23y.html",
       "http://site.test/dir/x%23y.html",
       "site.test@80/dir/x#y.html",
       dfQueued},
      {"question mark in the name",
       "x%3Fy.html",
       "HREF",
       true,
       "",
       {},
       "x@y.html",
       "http://site.test/dir/x%3Fy.html",
       "site.test@80/dir/x@y.html",
       dfQueued},
      {"ampersand in the name",
       "a%26b.html",
       "HREF",
       true,
       "",
       {},
       "a%26b.html",
       "http://site.test/dir/a%26b.html",
       "site.test@80/dir/a&b.html",
       dfQueued},
      {"non-ASCII name",
       "caf\xC3\xA9.html",
       "HREF",
       true,
       "",
       {},
       "caf%C3%A9.html",
       "http://site.test/dir/caf%C3%A9.html",
       "site.test@80/dir/caf\xC3\xA9.html",
       dfQueued},
      {"absolute address written back",
       "\"//other.test/a b\"",
       "HREF",
       true,
       "",
       {},
       "\"http://other.test/a%20b\"",
       "http://other.test/a%20b",
       "other.test@80/a b.htm",
       dfOtherSite},
  });
}

TEST(OnLinkFound, NamesFilesAsTheMirrorLaysThemOut) {
  // A folder address gets ProgramOptions.DefaultFilename, and "/" gives "../default.htm". A name
  // without an extension gets ".htm", but "b.zip" in a query value keeps its own extension. A
  // redirector whose query carries an escaped address on the same site is saved as that target's
  // file, while the item keeps the redirector's address. A colon in the first segment makes "a:" a
  // scheme, so no item is made; a colon after a folder is written '@' in the file name. The base
  // is read with its entities decoded: "&amp;" becomes '&', which the replacement writes "%26".
  RunLinkCases({
      {"folder gets the default document",
       "sub/",
       "HREF",
       true,
       "",
       {},
       "sub/default.htm",
       "http://site.test/dir/sub/",
       "site.test@80/dir/sub/default.htm",
       dfQueued},
      {"site root",
       "/",
       "HREF",
       true,
       "",
       {},
       "../default.htm",
       "http://site.test/",
       "site.test@80/default.htm",
       dfQueued},
      {"document without extension",
       "about",
       "HREF",
       true,
       "",
       {},
       "about.htm",
       "http://site.test/dir/about",
       "site.test@80/dir/about.htm",
       dfQueued},
      {"file name from the query",
       "get.php?file=a/b.zip",
       "HREF",
       true,
       "",
       {},
       "get.php@file=a/b.zip",
       "http://site.test/dir/get.php?file=a/b.zip",
       "site.test@80/dir/get.php@file=a/b.zip",
       dfQueued},
      {"redirector mirrors its target",
       "/r?u=http%3A%2F%2Fsite.test%2Fdir%2Ft.html",
       "HREF",
       true,
       "",
       {},
       "t.html",
       "http://site.test/r?u=http%3A%2F%2Fsite.test%2Fdir%2Ft.html",
       "site.test@80/dir/t.html",
       dfQueued},
      {"query without a value",
       "list?all",
       "HREF",
       true,
       "",
       {},
       "list@all.htm",
       "http://site.test/dir/list?all",
       "site.test@80/dir/list@all.htm",
       dfQueued},
      {"colon in the path", "a:b/c.html", "HREF", true, "", {}, "", "", "", 0},
      {"colon after a folder",
       "x/a:b.html",
       "HREF",
       true,
       "",
       {},
       "x/a@b.html",
       "http://site.test/dir/x/a:b.html",
       "site.test@80/dir/x/a@b.html",
       dfQueued},
      {"relative base",
       "p.html",
       "HREF",
       true,
       "/other/",
       {},
       "../other/p.html",
       "http://site.test/other/p.html",
       "site.test@80/other/p.html",
       dfQueued},
      {"base on another site",
       "img.png",
       "SRC",
       true,
       "http://cdn.test/assets/",
       {},
       "../../cdn.test@80/assets/img.png",
       "http://cdn.test/assets/img.png",
       "cdn.test@80/assets/img.png",
       dfQueued},
      {"base with entities",
       "p.html",
       "HREF",
       true,
       "http://site.test/a&amp;b/",
       {},
       "../a%26b/p.html",
       "http://site.test/a&b/p.html",
       "site.test@80/a&b/p.html",
       dfQueued},
  });
}

TEST(OnLinkFound, AppliesFiltersTypesAndScope) {
  // Exclude entries are split at carriage returns and matched against the address without regard
  // to case. "nothing" matches nothing here, while "CGI-BIN" matches "/cgi-bin/x".
  const auto excludeCgi = [](TCrawlController& c) { c.ProjectOptions.FilterExclude = "nothing\rCGI-BIN"; };
  const auto includeSite = [](TCrawlController& c) {
    c.ProjectOptions.FilterInclude = "SITE.test";
    c.ProjectOptions.FollowedPageLocation = kLocationAnywhere;
  };
  // FileType[4] is the row MatchFileType numbers 5, the one for pdf. Listing "-pdf" there refuses
  // that extension.
  const auto refusePdf = [](TCrawlController& c) {
    c.ProjectOptions.FileType[4].Extensions = "+doc-pdf+txt";
  };
  // Only addresses inside the start page's folder "/dir/" are followed.
  const auto folderScope = [](TCrawlController& c) {
    c.ProjectOptions.FollowedPageLocation = kLocationFolder;
  };
  const auto mediaSite = [](TCrawlController& c) { c.ProjectOptions.FollowedMediaLocation = kLocationSite; };
  // Followed links are left as written; links that are not followed still get ConvertUnfollowed's
  // absolute form.
  const auto noConvert = [](TCrawlController& c) { c.ProjectOptions.ConvertFollowed = 0; };
  // Filter misses make no item and leave the link alone. A refused type or an out-of-scope address
  // still makes an item whose flag says why it is not fetched, and the link is rewritten as its
  // absolute address. An extension no row lists falls to the last, "other" row. An HREF to an
  // image goes by the media rule and so is followed from another site.
  RunLinkCases({
      {"exclude entry in any case", "/cgi-bin/x", "HREF", true, "", excludeCgi, "", "", "", 0},
      {"exclude misses", "/bin/x.html", "HREF", true, "", excludeCgi, "../bin/x.html",
       "http://site.test/bin/x.html", "site.test@80/bin/x.html", dfQueued},
      {"include entry matches", "http://www.site.test/y.html", "HREF", true, "", includeSite,
       "../../www.site.test@80/y.html", "http://www.site.test/y.html", "www.site.test@80/y.html", dfQueued},
      {"include entry misses", "http://other.test/y.html", "HREF", true, "", includeSite, "", "", "", 0},
      {"refused type", "doc.pdf", "HREF", true, "", refusePdf, "http://site.test/dir/doc.pdf",
       "http://site.test/dir/doc.pdf", "site.test@80/dir/doc.pdf", dfTypeExcluded},
      {"unlisted extension, other row takes it",
       "x.qqq",
       "HREF",
       true,
       "",
       {},
       "x.qqq",
       "http://site.test/dir/x.qqq",
       "site.test@80/dir/x.qqq",
       dfQueued},
      {"folder scope keeps sub-folders", "sub/y.html", "HREF", true, "", folderScope, "sub/y.html",
       "http://site.test/dir/sub/y.html", "site.test@80/dir/sub/y.html", dfQueued},
      {"folder scope refuses a sibling folder", "/other/x.html", "HREF", true, "", folderScope,
       "http://site.test/other/x.html", "http://site.test/other/x.html", "site.test@80/other/x.html",
       dfOutsideFolder},
      {"folder scope sees through climbs", "sub/../../x.html", "HREF", true, "", folderScope,
       "http://site.test/x.html", "http://site.test/x.html", "site.test@80/x.html", dfOutsideFolder},
      {"folder scope sees through encoded climbs", "%2e%2e/x.html", "HREF", true, "", folderScope,
       "http://site.test/x.html", "http://site.test/x.html", "site.test@80/x.html", dfOutsideFolder},
      {"site scope refuses another site",
       "http://other.test/p.html",
       "HREF",
       true,
       "",
       {},
       "http://other.test/p.html",
       "http://other.test/p.html",
       "other.test@80/p.html",
       dfOtherSite},
      {"images follow the media rule", "http://other.test/i.gif", "SRC", true, "", mediaSite,
       "http://other.test/i.gif", "http://other.test/i.gif", "other.test@80/i.gif", dfOtherSite},
      {"an HREF to an image follows the media rule",
       "http://other.test/i.gif",
       "HREF",
       true,
       "",
       {},
       "../../other.test@80/i.gif",
       "http://other.test/i.gif",
       "other.test@80/i.gif",
       dfQueued},
      {"followed without conversion", "\"page.html\"", "HREF", true, "", noConvert, "",
       "http://site.test/dir/page.html", "site.test@80/dir/page.html", dfQueued},
      {"out of scope without conversion", "http://other.test/p.html", "HREF", true, "", noConvert,
       "http://other.test/p.html", "http://other.test/p.html", "other.test@80/p.html", dfOtherSite},
  });
}

TEST(OnLinkFound, WritesUnfollowedLinksAsConvertUnfollowedSays) {
  const auto convert = [](int32_t conversion) {
    return [conversion](TCrawlController& c) { c.ProjectOptions.ConvertUnfollowed = conversion; };
  };
  // With follow false, the page's links are not followed. 0 leaves the link, 1 writes the absolute
  // address with its fragment, and 2 writes a relative path only for the start site, leaving other
  // sites as written. 3 writes a relative path to any site. A link to an address the project
  // already has becomes relative whatever the setting. SRC, BACKGROUND and style-sheet links are
  // followed regardless and make their items.
  RunLinkCases({
      {"0 leaves the link", "\"next.html#s\"", "HREF", false, "", convert(0), "", "", "", 0},
      {"1 absolute", "\"next.html#s\"", "HREF", false, "", convert(1), "\"http://site.test/dir/next.html#s\"",
       "", "", 0},
      {"2 relative on the start site", "\"next.html#s\"", "HREF", false, "", convert(2), "\"next.html#s\"",
       "", "", 0},
      {"2 leaves another site", "\"http://other.test/n.html\"", "HREF", false, "", convert(2), "", "", "", 0},
      {"3 relative", "\"http://other.test/n.html\"", "HREF", false, "", convert(3),
       "\"../../other.test@80/n.html\"", "", "", 0},
      {"a known page becomes relative", "\"index.html#top\"", "HREF", false, "", convert(1),
       "\"index.html#top\"", "", "", 0},
      {"SRC is always followed", "i.gif", "SRC", false, "", convert(0), "i.gif", "http://site.test/dir/i.gif",
       "site.test@80/dir/i.gif", dfQueued},
      {"BACKGROUND is always followed", "bg.gif", "BACKGROUND", false, "", convert(0), "bg.gif",
       "http://site.test/dir/bg.gif", "site.test@80/dir/bg.gif", dfQueued},
      {"style sheets are always followed", "s.css", "HREF", false, "", convert(0), "s.css",
       "http://site.test/dir/s.css", "site.test@80/dir/s.css", dfQueued},
      {"a link to the page itself is followed", "index.html?x=1", "HREF", false, "",
       [](TCrawlController& c) { c.ProjectOptions.ConvertUnfollowed = 0; }, "", "", "", 0},
  });
}

TEST(OnLinkFound, ConfirmStubQuotesAndEscapesTheAddress) {
  // 4 replaces an unfollowed link with a javascript confirm that names the address and opens it
  // only if the user agrees.
  TProject p([](TCrawlController& c) { c.ProjectOptions.ConvertUnfollowed = 4; });
  const auto r = p.Link("\"n.html?a='b'&c=\\\"d\\\"\"", "HREF", false);
  // Inside the stub, single quotes become "%27", '&' becomes "&amp;", the backslashes turn into
  // '/' as link separators, and double quotes become "%22".
  const std::string address = "http://site.test/dir/n.html?a=%27b%27&amp;c=/%22d/%22";
  EXPECT_EQ(r.replacement,
            "\"javascript:if(confirm('" + address +
                "  \\n\\nThis link was not downloaded by Quarrion, because it is too far from its "
                "starting address.  \\nIf you increase the level limit setting, this link will be "
                "queued for download.  \\n\\nDo you want to open it from the server?'))"
                "window.location='" +
                address + "'\"");
  // Nothing is followed, so there is no absolute address and no new item; the count stays at the
  // start page's 1.
  EXPECT_TRUE(r.absolute.empty());
  EXPECT_EQ(p.c.DownloadList.Count(), 1u);

  // An unquoted value gets quotes, a single-quoted one has its script quotes written as references.
  const auto unquoted = p.Link("n.html", "HREF", false);
  EXPECT_TRUE(unquoted.replacement.starts_with("\"javascript:if(confirm('http://site.test/dir/n.html  "));
  EXPECT_TRUE(unquoted.replacement.ends_with("window.location='http://site.test/dir/n.html'\""));
  const auto single = p.Link("'n.html'", "HREF", false);
  EXPECT_TRUE(single.replacement.starts_with("'javascript:if(confirm(&#39;http://site.test/dir/n.html  "));
  // The single-quoted stub writes its inner quotes as "&#39;". The first quote found after
  // position 0 is therefore the closing one at the end.
  EXPECT_EQ(single.replacement.find('\'', 1), single.replacement.size() - 1);
  // A script wrapper is replaced as a whole.
  const auto wrapped = p.Link("\"javascript:go('http://site.test/dir/n.html')\"", "HREF", false);
  // The whole javascript wrapper is replaced by the stub, not just the address inside it.
  EXPECT_TRUE(wrapped.replacement.starts_with("\"javascript:if(confirm('"));
}

// Two addresses that map to the same file keep apart. The second gets a number before its
// extension, so "y.htm" becomes "y1.htm". Later links to either address lead to that item's file.
TEST(OnLinkFound, SameNameForTwoAddressesGetsANumberAndLinksFollowIt) {
  TProject p;
  const auto first = p.Link("y.htm");
  const auto second = p.Link("y");  // "y" has no extension: its file is "y.htm" too
  EXPECT_EQ(first.replacement, "y.htm");
  EXPECT_EQ(second.replacement, "y1.htm");
  EXPECT_EQ(Relative(p.Item("http://site.test/dir/y.htm")->SaveAs), "site.test@80/dir/y.htm");
  EXPECT_EQ(Relative(p.Item("http://site.test/dir/y")->SaveAs), "site.test@80/dir/y1.htm");
  // The address list compares without regard to letter case, so this finds the first item and
  // makes no third one; the 3 counts the start page too.
  EXPECT_EQ(p.Link("../dir/Y.Htm").replacement,
            "y.htm");  // the same address in other letters: the known file
  EXPECT_EQ(p.c.DownloadList.Count(), 3u);
  // Another page's links lead to the numbered file.
  TDownload* other = p.c.AddDownloadItem("http://site.test/o/p.html", "", kScopeInside,
                                         p.c.ContentTree.Root(), 1, "", "/proj/P/site.test@80/o/p.html");
  ASSERT_NE(other, nullptr);
  TLinkPage page = p.Page();
  page.PageUrl = other->Url;
  page.PageItem = p.c.IdOf(*other);
  std::string replacement, absolute;
  // From "/o/p.html" the numbered file is one folder up: "../dir/y1.htm".
  p.c.OnLinkFound(page, "A", "/dir/y", "HREF", "", replacement, absolute);
  EXPECT_EQ(replacement, "../dir/y1.htm");
}

// A link to an address already listed makes no item and points at that item's SaveAs, wherever it
// is.
TEST(OnLinkFound, ALinkToAKnownAddressPointsToThatItemsFile) {
  TProject p;
  // The start page lives where its address maps to, so a link back to it finds it.
  EXPECT_EQ(p.Link("/dir/index.html").replacement, "index.html");
  EXPECT_EQ(p.Link("http://SITE.test:80/dir/index.html").replacement, "index.html");
  EXPECT_EQ(p.c.DownloadList.Count(), 1u);
  // A known item saved under a name of its own (a renamed or moved file) is linked by that name.
  TDownload* item =
      p.c.AddDownloadItem("http://site.test/dir/z.html", "", kScopeInside, p.c.ContentTree.Root(), 1, "",
                          "/proj/P/site.test@80/elsewhere/z.html");
  ASSERT_NE(item, nullptr);
  // The item's SaveAs wins over the file its address would map to.
  EXPECT_EQ(p.Link("z.html").replacement, "../elsewhere/z.html");
  EXPECT_EQ(p.c.LocalFileOf("http://site.test/dir/z.html"), "/proj/P/site.test@80/elsewhere/z.html");
}

// From a page saved under "other.test@80/a/b/", a link to the start site climbs three levels: b, a
// and the site folder. A relative link on the same other site stays as written.
TEST(OnLinkFound, LinksFromAnotherSitesPageClimbOutOfThatSite) {
  TProject p([](TCrawlController& c) { c.ProjectOptions.FollowedPageLocation = kLocationAnywhere; });
  TDownload* off = p.c.AddDownloadItem("http://other.test/a/b/page.html", "", kScopeInside,
                                       p.c.ContentTree.Root(), 1, "", "/proj/P/other.test@80/a/b/page.html");
  ASSERT_NE(off, nullptr);
  TLinkPage page = p.Page();
  page.PageUrl = off->Url;
  page.PageItem = p.c.IdOf(*off);
  std::string replacement, absolute;
  p.c.OnLinkFound(page, "A", "http://site.test/dir/index.html", "HREF", "", replacement, absolute);
  EXPECT_EQ(replacement, "../../../site.test@80/dir/index.html");
  p.c.OnLinkFound(page, "A", "http://site.test/dir/new.html", "HREF", "", replacement, absolute);
  EXPECT_EQ(replacement, "../../../site.test@80/dir/new.html");
  p.c.OnLinkFound(page, "A", "../c.html", "HREF", "", replacement, absolute);
  EXPECT_EQ(replacement, "../c.html");
}

// A name longer than kMaxLocalNameBytes is shortened but keeps its extension. The same address
// always gives the same short name, another address gives another, and every folder along a deep
// path is held to the same limit.
TEST(OnLinkFound, ShortensLongNamesTheSameWayEveryTime) {
  TProject p;
  const std::string longName(300, 'n');
  const auto first = p.Link(longName + ".html");
  const TDownload* item = p.Item("http://site.test/dir/" + longName + ".html");
  ASSERT_NE(item, nullptr);
  const std::string name(FileNameOf(item->SaveAs));
  // Every folder along the saved path is checked the same way in the loop further down.
  EXPECT_LE(name.size(), kMaxLocalNameBytes);
  EXPECT_TRUE(name.ends_with(".html"));
  EXPECT_EQ(first.replacement, name);
  // The second link to the same long name finds the listed item and writes the same short name.
  EXPECT_EQ(p.Link(longName + ".html").replacement, name);  // known: the same file
  // Same beginning, other end: another short name.
  p.Link(longName + "x.html");
  const TDownload* other = p.Item("http://site.test/dir/" + longName + "x.html");
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other->SaveAs, item->SaveAs);
  EXPECT_LE(FileNameOf(other->SaveAs).size(), kMaxLocalNameBytes);
  // Long folders too.
  p.Link(longName + "/" + longName + "/a.gif", "SRC");
  const TDownload* deep = p.Item("http://site.test/dir/" + longName + "/" + longName + "/a.gif");
  ASSERT_NE(deep, nullptr);
  std::string_view rest = deep->SaveAs;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    EXPECT_LE(rest.substr(0, slash).size(), kMaxLocalNameBytes);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

TEST(OnLinkFound, SiteRootRefererReplacesThePageAddress) {
  TProject p([](TCrawlController& c) { c.ProjectOptions.SiteRootReferer = 2; });
  p.Link("a.html");
  EXPECT_EQ(p.Item("http://site.test/dir/a.html")->Referer, "http://site.test");
}

// When a file and a folder want the same name, whichever comes second takes a number. A file takes
// it before its last extension, so "w2.0" becomes "w21.0". A folder takes it at the end, so "v1.0"
// becomes "v1.01". A name ending ".JX" is treated as the partial file of the name before it, so it
// clashes with that name as well.
TEST(OnLinkFound, FileAndFolderOfTheSameNameDoNotClash) {
  TProject p;
  // "/v1.0" first takes the file name "v1.0"; "/v1.0/x.html" then needs a folder of that name.
  p.Link("/v1.0");
  p.Link("/v1.0/x.html");
  EXPECT_EQ(Relative(p.Item("http://site.test/v1.0")->SaveAs), "site.test@80/v1.0");
  EXPECT_EQ(Relative(p.Item("http://site.test/v1.0/x.html")->SaveAs), "site.test@80/v1.01/x.html");
  // The other order: the folder exists, the file gets a number.
  p.Link("/w2.0/x.html");
  p.Link("/w2.0");
  EXPECT_EQ(Relative(p.Item("http://site.test/w2.0/x.html")->SaveAs), "site.test@80/w2.0/x.html");
  EXPECT_EQ(Relative(p.Item("http://site.test/w2.0")->SaveAs), "site.test@80/w21.0");
  // A file named like another item's partial file, and a file whose partial file would be a folder.
  p.Link("/g.d.JX/a.html");
  p.Link("/g.d");
  EXPECT_EQ(Relative(p.Item("http://site.test/g.d")->SaveAs), "site.test@80/g1.d");
  p.Link("/part.html");
  p.Link("/part.html.JX");
  EXPECT_EQ(Relative(p.Item("http://site.test/part.html.JX")->SaveAs), "site.test@80/part.html1.JX");
}

// A link the engine cannot use gets no item but is counted as filtered, once
// per address however often it is found; a link it merely does not follow
// (another scheme, a fragment) is no refusal.
TEST(OnLinkFound, CountsARefusedLinkAsFilteredOnce) {
  // Paths built from 1900 "a/" folders fit the local path limit; with 200 more they do not.
  std::string folders;
  for (int i = 0; i < 1900; ++i) folders += "a/";
  const std::string fits = "http://site.test/" + folders + "f.txt";
  for (int i = 0; i < 200; ++i) folders += "a/";
  const std::string tooDeep = "http://site.test/" + folders + "f.txt";
  struct TCase {
    const char* name;
    std::string raw;
    bool item;
    int32_t filtered;
  };
  const std::vector<TCase> cases = {
      {"deeper than a local path can be", tooDeep, false, 1},
      {"too deep, written relative", folders + "f.txt", false, 1},
      {"just deep enough", fits, true, 0},
      {"http without host", "http:///x.html", false, 1},
      {"bad port", "http://site.test:x/a.html", false, 1},
      {"another scheme", "mailto:a@site.test", false, 0},
      {"fragment only", "#top", false, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TProject p;
    const std::size_t items = p.c.DownloadList.Count();
    // The same link three times. A refused one is counted only the first time.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p.Link(c.raw).replacement.empty(), !c.item);
    EXPECT_EQ(p.c.DownloadList.Count(), items + (c.item ? 1 : 0));
    EXPECT_EQ(p.c.ProjectOptions.TotalFiltered, c.filtered);
    // The count is also reported to the view.
    EXPECT_EQ(p.view.LastCounters.TotalFiltered, c.filtered);
    if (c.item) {
      EXPECT_LE(p.c.DownloadList[items].SaveAs.size(), kMaxLocalPathBytes);
    }
  }
}

TEST(OnLinkFound, NoLocalPathEverLeavesTheProjectFolder) {
  // Pieces of hostile links, put together at random.
  const std::vector<std::string> pieces = {
      "..",      "../",    "%2e%2e", "%2E%2e/", "%252e%252e/", ".%2e/",  "%2f",      "%5c",    "\\", "/",
      "//",      "./",     ".",      "%00",     "%",           "%25",    "a",        "b.html", "?",  "=",
      "&",       "#",      ":",      "@",       "..;/",        "%c0%ae", "\xC3\xA9", " ",      "~",  "*",
      "http://", "ftp://", "host/",  ":21",     "x=",          "%3f",    "%23",      "\n",     "\t",
  };
  // A fixed seed makes every run feed the same 4000 links.
  std::mt19937 random(12345);
  // Any site is followed, so scope rules do not hide how paths are built.
  TProject p([](TCrawlController& c) {
    c.ProjectOptions.FollowedPageLocation = kLocationAnywhere;
    c.ProjectOptions.FollowedMediaLocation = kLocationAnywhere;
  });
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 12);
  for (int i = 0; i < 4000; ++i) {
    std::string link;
    for (int n = length(random); n > 0; --n) link += pieces[pick(random)];
    std::string base;
    // Every third link is read against a random base as well.
    if (i % 3 == 0) {
      for (int n = length(random); n > 0; --n) base += pieces[pick(random)];
    }
    p.Link(link, i % 2 == 0 ? "HREF" : "SRC", true, base);
    // The same pieces as a redirect target of an item of their own.
    TDownload* probe = p.c.AddDownloadItem("http://site.test/probe/" + std::to_string(i), "", kScopeInside,
                                           kNoNode, 1, "", "");
    ASSERT_NE(probe, nullptr);
    std::string localFile;
    bool refuse = false;
    p.c.CheckItemUrl(link, localFile, *probe, refuse);
    // A refused redirect may leave localFile empty; only paths actually given out are checked.
    if (!localFile.empty()) {
      EXPECT_TRUE(IsInsideFolder(kFolder, localFile)) << localFile;
    }
  }
  // At least 100 items must have been made, so the path checks below test something.
  EXPECT_GT(p.c.DownloadList.Count(), 100u);
  for (std::size_t i = 0; i < p.c.DownloadList.Count(); ++i) {
    const std::string& file = p.c.DownloadList[i].SaveAs;
    EXPECT_TRUE(IsInsideFolder(kFolder, file)) << file << " for " << p.c.DownloadList[i].Url;
    for (std::size_t j = 0; j < FileNameOf(file).size(); ++j) EXPECT_NE(FileNameOf(file)[j], '\0');
  }
}

// --- Items, the tree and the queue ---

TEST(AddDownloadItem, MakesTheItemItsNodeAndRowAndCountsIt) {
  TProject p;
  const TDownload& s = *p.start;
  EXPECT_EQ(s.Url, kStartUrl);
  EXPECT_EQ(s.SaveAs, kStartFile);
  EXPECT_EQ(s.Flags, dfQueued);
  EXPECT_EQ(s.FileType, 1);
  EXPECT_EQ(s.Size, -1);
  EXPECT_EQ(s.ListIndex, 0);
  EXPECT_EQ(p.c.ProjectOptions.TotalLink, 1);
  EXPECT_EQ(p.view.LastCounters.TotalLink, 1);

  const TItemId id = p.c.IdOf(s);
  const TNodeId node = p.c.ContentTree.NodeOfItem(id);
  const TContentNode* n = p.c.ContentTree.Find(node);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Parent, p.c.ContentTree.Root());
  // A node's text is the file name of the item's address.
  EXPECT_EQ(n->Text, "index.html");
  // A queued item's image is its file type plus kQueuedImageBase.
  EXPECT_EQ(n->ImageIndex, 1 + kQueuedImageBase);
  EXPECT_TRUE(p.c.ContentTree.Find(p.c.ContentTree.Root())->Expanded);
  EXPECT_EQ(p.c.DownloadList.RowOf(id)->StateImage, kRowNone);
  EXPECT_EQ(p.c.DownloadList.RowOf(id)->Caption, "None");
  EXPECT_EQ(p.c.DownloadList.RowOf(id)->Image, 15);
  // The view saw exactly one ItemAdded, for this item.
  EXPECT_EQ(p.view.Ids("ItemAdded"), std::vector<uint64_t>{id});

  // The same address again (letter case, one trailing "/") makes nothing.
  EXPECT_EQ(p.c.AddDownloadItem("HTTP://site.test/dir/index.html/", "", 0, node, 1, "", kStartFile), nullptr);
  EXPECT_EQ(p.c.DownloadList.Count(), 1u);
}

TEST(AddDownloadItem, FilteredItemsAreCountedAndNeverMarkTheirParentBusy) {
  // pdf is refused and only the start folder is followed, so the first three links are each
  // filtered for a different reason.
  TProject p([](TCrawlController& c) {
    c.ProjectOptions.FileType[4].Extensions = "-pdf";
    c.ProjectOptions.FollowedPageLocation = kLocationFolder;
  });
  p.Link("http://other.test/x.html");  // another site
  p.Link("/up.html");                  // outside the start folder
  p.Link("d.pdf");                     // refused type
  EXPECT_EQ(p.c.ProjectOptions.TotalFiltered, 3);
  // TotalLink counts every item made, the start page included: 1 + 3.
  EXPECT_EQ(p.c.ProjectOptions.TotalLink, 4);
  EXPECT_EQ(p.start->ChildActive, 0);
  const TDownload* other = p.Item("http://other.test/x.html");
  // A filtered item's type is its row negated. That is -1 for the other-site page and -5 for the
  // pdf. Its tree image is the row plus kFilteredImageBase.
  EXPECT_EQ(other->FileType, -1);
  EXPECT_EQ(p.c.ContentTree.Find(p.c.ContentTree.NodeOfItem(p.c.IdOf(*other)))->ImageIndex,
            1 + kFilteredImageBase);
  EXPECT_EQ(p.c.DownloadList.RowOf(p.c.IdOf(*other))->StateImage, kRowFiltered);
  const TDownload* pdf = p.Item("http://site.test/dir/d.pdf");
  EXPECT_EQ(pdf->FileType, -5);
  EXPECT_EQ(p.c.ContentTree.Find(p.c.ContentTree.NodeOfItem(p.c.IdOf(*pdf)))->ImageIndex,
            5 + kFilteredImageBase);

  // Filtered items are never handed over, so they never count as a parent's active child.
  p.c.QueueNewItems();
  EXPECT_EQ(p.start->ChildActive, 0);
  // An item to download counts once it is handed over.
  p.Link("ok.html");
  // An item counts as active only once QueueNewItems hands it over, not when the link makes it.
  EXPECT_EQ(p.start->ChildActive, 0);
  p.c.QueueNewItems();
  EXPECT_EQ(p.start->ChildActive, 1);
  p.Link("ok2.html");
  p.c.QueueNewItems();
  EXPECT_EQ(p.start->ChildActive, 2);
}

// A SaveAs that is not strictly below "/proj/P/" is replaced by the file the address maps to. This
// covers a path containing "." or "..", a sibling folder sharing the prefix, a relative path, and
// the project folder itself. The address uses the list count so every item is new.
TEST(AddDownloadItem, ReplacesAPathOutsideTheProjectFolder) {
  TProject p;
  for (const char* hostile : {"/etc/passwd", "/proj/P/../../etc/x", "/proj/P/a/./b.html",
                              "/proj/Pother/x.html", "relative/x.html", "/proj/P", "/proj/P/"}) {
    const std::string url =
        std::string("http://site.test/h/") + std::to_string(p.c.DownloadList.Count()) + ".html";
    TDownload* item = p.c.AddDownloadItem(url, "", 0, kNoNode, 1, "", hostile);
    ASSERT_NE(item, nullptr) << hostile;
    EXPECT_EQ(Relative(item->SaveAs), "site.test@80/h/" + std::string(FileNameOf(url))) << hostile;
  }
}

// ChildActive counts active items below a node. A parent reaches its own parent only with its
// first activity and leaves it with its last. So b and c make a 2, while a's part in the start
// page's count is a itself plus one for everything under a.
TEST(SetNodeStatusImage, CountsActiveChildrenUpToTheRootOnFirstStartAndLastEnd) {
  TProject p;
  p.Link("a.html");
  TDownload* a = const_cast<TDownload*>(p.Item("http://site.test/dir/a.html"));
  const TNodeId aNode = p.c.ContentTree.NodeOfItem(p.c.IdOf(*a));
  TDownload* b = p.c.AddDownloadItem("http://site.test/dir/b.html", "", 0, aNode, 2, "", "");
  TDownload* c = p.c.AddDownloadItem("http://site.test/dir/c.html", "", 0, aNode, 2, "", "");
  p.c.QueueNewItems();
  // The start page counts a itself and, once, the activity below a.
  EXPECT_EQ(a->ChildActive, 2);
  EXPECT_EQ(p.start->ChildActive, 2);
  const TNodeId bNode = p.c.ContentTree.NodeOfItem(p.c.IdOf(*b));
  const TNodeId cNode = p.c.ContentTree.NodeOfItem(p.c.IdOf(*c));
  // -1 reports an item's end. Ending b leaves c active, so the start page's count does not change.
  p.c.SetNodeStatusImage(bNode, -1);
  EXPECT_EQ(a->ChildActive, 1);
  EXPECT_EQ(p.start->ChildActive, 2);
  // c was the last active child under a, so the start page loses its one count for a's subtree.
  p.c.SetNodeStatusImage(cNode, -1);
  EXPECT_EQ(a->ChildActive, 0);
  EXPECT_EQ(p.start->ChildActive, 1);
  p.c.SetNodeStatusImage(p.c.ContentTree.NodeOfItem(p.c.IdOf(*a)), -1);
  EXPECT_EQ(p.start->ChildActive, 0);
}

// QueueNewItems hands over only dfQueued items, in list order. Refused types and other-site items
// are skipped, and an item already handed over is not handed again.
TEST(QueueNewItems, HandsOnlyItemsToDownloadInListOrder) {
  TProject p([](TCrawlController& c) { c.ProjectOptions.FileType[4].Extensions = "-pdf"; });
  p.c.QueueNewItems();  // the start item
  EXPECT_EQ(p.sink.Urls, std::vector<std::string>{kStartUrl});
  // Once the manager has it, the start item is no longer queued, so the next call skips it.
  p.start->Flags = dfRequesting;  // the manager took it
  p.sink.Urls.clear();
  p.Link("b.html");
  p.Link("x.pdf");
  p.Link("http://other.test/");
  p.Link("a.gif", "SRC");
  p.c.QueueNewItems();
  EXPECT_EQ(p.sink.Urls,
            (std::vector<std::string>{"http://site.test/dir/b.html", "http://site.test/dir/a.gif"}));
  p.sink.Urls.clear();
  // A second call with nothing new hands nothing.
  p.c.QueueNewItems();
  EXPECT_TRUE(p.sink.Urls.empty());
}

// The first title a page reports is kept and sent to the view as one ItemUpdated. Later titles and
// unknown ids change nothing.
TEST(OnTitleFound, TakesTheFirstTitleOnly) {
  TProject p;
  const TItemId id = p.c.IdOf(*p.start);
  p.c.OnTitleFound(id, "Welcome");
  p.c.OnTitleFound(id, "Other");
  EXPECT_EQ(p.start->Title, "Welcome");
  EXPECT_EQ(p.view.Ids("ItemUpdated"), std::vector<uint64_t>{id});
  p.c.OnTitleFound(12345, "nobody");  // an unknown page is ignored
}

// --- Redirects ---

TEST(CheckItemUrl, FolderRedirectGetsTheDefaultDocument) {
  // "/docs" has no extension, so its file is "docs.htm" until the redirect.
  TProject p;
  p.Link("/docs");
  TDownload* item = const_cast<TDownload*>(p.Item("http://site.test/docs"));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(Relative(item->SaveAs), "site.test@80/docs.htm");
  item->Flags = dfRequesting;

  std::string localFile;
  bool refuse = true;
  // A redirect to the folder address moves the item: its address becomes the target, and its file
  // becomes that folder's default document. The flags gain dfMoved.
  p.c.CheckItemUrl("http://site.test/docs/", localFile, *item, refuse);
  EXPECT_FALSE(refuse);
  EXPECT_EQ(Relative(localFile), "site.test@80/docs/default.htm");
  EXPECT_EQ(item->Url, "http://site.test/docs/");
  EXPECT_EQ(item->SaveAs, localFile);
  EXPECT_EQ(item->Flags, dfRequesting | dfMoved);
  // The old address still leads to the item's file; nothing else takes the redirect page's name.
  EXPECT_EQ(p.c.FindUrlInList("http://site.test/docs"), item->ListIndex);
  // "docs.htm" stays reserved for the redirect page, so a new "/docs.htm" link takes "docs1.htm".
  EXPECT_EQ(p.Link("/docs").replacement, "../docs/default.htm");
  p.Link("/docs.htm");
  EXPECT_EQ(Relative(p.Item("http://site.test/docs.htm")->SaveAs), "site.test@80/docs1.htm");
}

TEST(CheckItemUrl, RedirectWhoseFileNeedsTheStubsNameAsFolder) {
  TProject p;
  p.Link("/v2.1");
  TDownload* item = const_cast<TDownload*>(p.Item("http://site.test/v2.1"));
  EXPECT_EQ(Relative(item->SaveAs), "site.test@80/v2.1");
  std::string localFile;
  bool refuse = true;
  // The item's file "v2.1" stays with the redirect page, so the folder needed for "v2.1/" gets a
  // number at its end.
  p.c.CheckItemUrl("/v2.1/", localFile, *item, refuse);  // a relative location is read against the item
  EXPECT_FALSE(refuse);
  // The redirect page stays at "v2.1", so the folder takes a number.
  EXPECT_EQ(Relative(localFile), "site.test@80/v2.11/default.htm");
}

TEST(CheckItemUrl, RefusesKnownAndOutOfScopeTargets) {
  // Only the start page's folder is followed, which the out-of-scope redirects below rely on.
  TProject p([](TCrawlController& c) { c.ProjectOptions.FollowedPageLocation = kLocationFolder; });
  p.Link("a.html");
  p.Link("b.html");
  TDownload* a = const_cast<TDownload*>(p.Item("http://site.test/dir/a.html"));
  const TDownload* b = p.Item("http://site.test/dir/b.html");
  a->Flags = dfRequesting;

  std::string localFile;
  bool refuse = false;
  // The target differs only in letter case from b, so it is b. The item keeps its address, gains
  // dfMoved and dfRedirectKnown, and is pointed at b's file.
  p.c.CheckItemUrl("http://site.test/dir/B.html", localFile, *a, refuse);
  EXPECT_TRUE(refuse);
  EXPECT_EQ(a->Flags, dfRequesting | dfMoved | dfRedirectKnown);
  EXPECT_EQ(localFile, b->SaveAs);  // the redirect page links to the known file
  EXPECT_EQ(a->Url, "http://site.test/dir/a.html");

  a->Flags = dfRequesting;
  // Out-of-scope targets replace the item's flags with the reason. https counts as another site.
  p.c.CheckItemUrl("http://site.test/elsewhere/x.html", localFile, *a, refuse);
  EXPECT_TRUE(refuse);
  EXPECT_EQ(a->Flags, dfOutsideFolder);
  p.c.CheckItemUrl("http://other.test/x.html", localFile, *a, refuse);
  EXPECT_TRUE(refuse);
  EXPECT_EQ(a->Flags, dfOtherSite);
  p.c.CheckItemUrl("https://site.test/dir/x.html", localFile, *a, refuse);
  EXPECT_TRUE(refuse);
  EXPECT_EQ(a->Flags, dfOtherSite);
}

// A redirect to an address the project has already is answered with a moved
// page only when that page is saved, or on its way: not yet fetched, or
// fetched again in this run. One that failed, or was cancelled, with nothing
// of it saved, would leave a page leading nowhere: the item fails instead,
// saying where it was sent.
TEST(CheckItemUrl, AKnownTargetIsLinkedOnlyWhenItsPageIsOrWillBeSaved) {
  struct TCase {
    const char* Name;
    uint32_t Flags;  // the known item's
    bool Fetching;   // handed over in this run, its end not reported yet
    bool Copy;       // its file is on the disk
    bool Linked;
  };
  // An earlier copy on disk counts even if the last fetch failed. A retry pending in this run
  // counts as on its way.
  const TCase cases[] = {
      {"not fetched yet", dfQueued, false, false, true},
      {"saved", dfDone, false, true, true},
      {"failed, nothing of it saved", dfError, false, false, false},
      {"cancelled, nothing of it saved", dfCanceled, false, false, false},
      {"failed, an earlier copy saved", dfDone | dfError, false, true, true},
      {"failed, to be tried again in this run", dfError | dfRetryPending, true, false, true},
  };
  // mkdtemp replaces the trailing XXXXXX in place, so it is given the string's own writable
  // buffer.
  std::string root = (std::filesystem::temp_directory_path() / "quarrion-known-XXXXXX").string();
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    // Each case has its own project folder, so one case's saved copy cannot be found by another.
    const std::string folder = root + "/" + std::to_string(&test - cases) + "/P";
    TProject p([&](TCrawlController& c) { c.ProjectOptions.ProjectFolder = folder + "/"; });
    p.Link("a.html");
    p.Link("b.html");
    // QueueNewItems hands b over in this run, which "to be tried again" requires.
    if (test.Fetching) p.c.QueueNewItems();
    TDownload* a = const_cast<TDownload*>(p.Item("http://site.test/dir/a.html"));
    TDownload* b = const_cast<TDownload*>(p.Item("http://site.test/dir/b.html"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    a->Flags = dfRequesting;
    b->Flags = test.Flags;
    if (test.Copy) {
      std::filesystem::create_directories(std::filesystem::path(b->SaveAs).parent_path());
      std::ofstream(b->SaveAs) << "<p>b</p>";
    }

    std::string localFile;
    bool refuse = false;
    p.c.CheckItemUrl("http://site.test/dir/b.html", localFile, *a, refuse);
    EXPECT_TRUE(refuse);
    EXPECT_EQ(a->Url, "http://site.test/dir/a.html");
    if (test.Linked) {
      EXPECT_EQ(a->Flags, dfRequesting | dfMoved | dfRedirectKnown);
      EXPECT_EQ(localFile, b->SaveAs);
    } else {
      EXPECT_EQ(a->Flags, dfRequesting | dfError);
      EXPECT_TRUE(localFile.empty());
      // ErrorText names the address the item was sent to.
      EXPECT_NE(a->ErrorText.str().find("http://site.test/dir/b.html"), std::string::npos)
          << a->ErrorText.str();
    }
  }
  std::filesystem::remove_all(root);
}

// "case.html?" differs from "Case.html" by its empty query, so it is a new name, "case.html@". The
// fragment in "CASE.html#x" is dropped, which leaves the item's own first address. "Case.html" is
// kept by the redirect page, so the new file takes a number.
TEST(CheckItemUrl, SameNameAsTheRedirectPageGetsANumber) {
  TProject p;
  p.Link("Case.html");
  TDownload* item = const_cast<TDownload*>(p.Item("http://site.test/dir/Case.html"));
  std::string localFile;
  bool refuse = true;
  p.c.CheckItemUrl("http://site.test/dir/case.html?", localFile, *item, refuse);
  EXPECT_FALSE(refuse);
  EXPECT_EQ(Relative(localFile), "site.test@80/dir/case.html@");
  p.c.CheckItemUrl("http://site.test/dir/CASE.html#x", localFile, *item, refuse);
  EXPECT_FALSE(refuse);  // the first address is its own alias, not another item
  EXPECT_EQ(Relative(localFile), "site.test@80/dir/CASE1.html");
}

// --- Rules ---

TEST(MatchFileType, FirstListingRowWinsAndOtherTakesTheRest) {
  TProject p;
  const struct {
    const char* path;
    int32_t type;
  } cases[] = {
      {"/a/b.HTML", 1}, {"x.gif", 2}, {"x.mp3", 3}, {"x.avi", 4}, {"x.PDF", 5},       {"x.zip", 6},
      {"x.exe", 7},     {"x.qqq", 8}, {"noext", 1}, {"", 1},      {"dir.d/noext", 1}, {"x.", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(p.c.MatchFileType(c.path), c.type) << c.path;
  p.c.ProjectOptions.FileType[7].Extensions = "-*";
  EXPECT_EQ(p.c.MatchFileType("x.qqq"), -8);
  p.c.ProjectOptions.FileType[0].Extensions = "-htm+html";
  p.c.ProjectOptions.FileType[1].Extensions = "+htm";
  EXPECT_EQ(p.c.MatchFileType("x.htm"), -1);
}

// Entries begin with '+' or '-'. The extension matches with or without its dot and in any letter
// case, and the first matching entry gives +1 or -1. No match, an empty extension or a lone dot
// gives 0.
TEST(MatchFileTypeList, ReadsSignedEntries) {
  const struct {
    const char* extension;
    const char* list;
    int32_t result;
  } cases[] = {
      {".gif", "+jpg+gif", 1},
      {"GIF", "+jpg+gif", 1},
      {".exe", "+com-exe", -1},
      {".ex", "+com-exe", 0},
      {".gif", "", 0},
      {"", "+gif", 0},
      {".", "+gif", 0},
      {".gif", "-gif+gif", -1},
      // Text before the first sign is no entry; an empty entry matches nothing.
      {".gif", "gif+jpg", 0},
      {".jpg", "gif+jpg", 1},
      {".gif", "+gif+", 1},
      {".gif", "++-gif", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TCrawlController::MatchFileTypeList(c.extension, c.list), c.result)
        << c.extension << " " << c.list;
  }
}

// In these cases rule 2 accepts any site, rule 1 the start site, and rule 0 the start page's
// folder and below. The result is 0 inside, 1 outside the folder, and 2 for another site. The host
// is compared without case and with its default port. The folder is compared with case, and "bc"
// is not inside "b".
TEST(LinkScope, FollowsTheLocationRule) {
  const auto uri = [](const char* text) {
    TUri u;
    EXPECT_TRUE(ParseUriReference(text, u));
    NormalizeUri(u);
    return u;
  };
  const TUri start = uri("http://h/a/b/start.html");
  const struct {
    const char* link;
    int32_t rule;
    int32_t scope;
  } cases[] = {
      {"http://other/x", 2, 0},       {"http://other/x", 1, 2},     {"http://H:80/x", 1, 0},
      {"http://h:81/a/b/x", 1, 2},    {"ftp://h/a/b/x", 0, 2},      {"http://h/a/b/c/x.gif", 0, 0},
      {"http://h/a/b/", 0, 0},        {"http://h/a/x.html", 0, 1},  {"http://h/A/b/x.html", 0, 1},
      {"http://h/a/bc/x.html", 0, 1}, {"http://other/a/b/x", 0, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TCrawlController::LinkScope(start, uri(c.link), c.rule), c.scope) << c.link;
}

TEST(UrlFilters, SplitAtCarriageReturnsAndIgnoreCase) {
  TProject p([](TCrawlController& c) {
    c.ProjectOptions.FilterInclude = "alpha\r\rBeta\r";
    c.ProjectOptions.FilterExclude = "";
  });
  // An empty entry between two carriage returns stays in the list. The trailing carriage return
  // adds none.
  EXPECT_EQ(p.c.IncludeList, (std::vector<std::string>{"alpha", "", "Beta"}));
  EXPECT_TRUE(p.c.ExcludeList.empty());
  EXPECT_TRUE(p.c.MatchIncludeFilter("http://x/ALPHA"));
  EXPECT_TRUE(p.c.MatchIncludeFilter("http://x/beta"));
  EXPECT_FALSE(p.c.MatchIncludeFilter("http://x/gamma"));
  EXPECT_FALSE(p.c.MatchExcludeFilter("http://x/alpha"));
  p.c.ProjectOptions.FilterExclude = "\r";
  p.c.LoadUrlFilters();
  // A filter made only of empty entries excludes nothing.
  EXPECT_FALSE(p.c.MatchExcludeFilter("http://x/"));  // an empty entry matches nothing
}

// FtpUrlWithUser gives an address's folders and UrlToProjectFolder its file name. UrlToLocalName
// agrees with the file name. For ftp the user and password are left out and the scheme and port 21
// join the folder. An address the mapping does not take gives two empty strings.
TEST(LocalNames, AllComeFromTheOneMapping) {
  TProject p;
  const struct {
    const char* url;
    const char* folders;
    const char* name;
  } cases[] = {
      {"http://site.test/dir/index.html", "site.test@80/dir/", "index.html"},
      {"http://site.test", "site.test@80/", "default.htm"},
      {"http://Site.Test:8080/a/b", "site.test@8080/a/", "b.htm"},
      {"ftp://u:p@files.test/pub/", "ftp@files.test@21/pub/", "default.htm"},
      {"http://site.test/q?id=7", "site.test@80/q@id=/", "7.htm"},
      {"http://site.test/a/../../b/%2e%2e/c.html", "site.test@80/", "c.html"},
      {"mailto:x@y", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.c.FtpUrlWithUser(c.url), c.folders) << c.url;
    EXPECT_EQ(p.c.UrlToProjectFolder(c.url), c.name) << c.url;
    EXPECT_EQ(p.c.UrlToLocalName(c.url), c.name) << c.url;
  }
  // The start page's stored place is where a link to it points.
  EXPECT_EQ(std::string(kFolder) + "/" + p.c.FtpUrlWithUser(kStartUrl) + p.c.UrlToProjectFolder(kStartUrl),
            kStartFile);
}

// The relative part is decoded once and cleaned the same way as link files. A backslash separates
// folders, ".." stops at the root, a doubled slash collapses, and '%' left after decoding becomes
// '_'.
TEST(RelativeLocalPath, NeverClimbsAboveTheRoot) {
  const struct {
    const char* root;
    const char* relative;
    const char* path;
  } cases[] = {
      {"/p/", "a/b.html", "/p/a/b.html"},
      {"/p", "a\\b.html", "/p/a/b.html"},
      {"/p/", "../../etc/passwd", "/p/etc/passwd"},
      {"/p/", "a/../../b", "/p/b"},
      {"/p/", "%2e%2e/x", "/p/x"},
      {"/p/", "%252e%252e/x", "/p/_2e_2e/x"},
      {"/p/", "100%25.html", "/p/100_.html"},
      {"/p/", "a//b", "/p/a/b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TCrawlController::RelativeLocalPath(c.root, c.relative), c.path) << c.relative;
}

// --- A saved page from disk to its rewrite ---

class ParseFinishedPageTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary folder, which TearDown deletes with everything in it.
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "quarrion-crawl-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static void Write(const std::string& file, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  static std::string Read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string root_;
};

TEST_F(ParseFinishedPageTest, RewritesThePageAndQueuesWhatItFound) {
  const std::string folder = root_ + "/P";
  TProject p([&](TCrawlController& c) {
    c.ProjectOptions.ProjectFolder = folder + "/";
    c.ProjectOptions.ConvertUnfollowed = 1;
  });
  // The fixture's start item was made for another folder; make one here.
  p.c.DownloadList.Clear();
  p.c.ReindexItems();
  p.c.ResetProjectTree("P");
  TDownload* page = p.c.AddDownloadItem(kStartUrl, "", kScopeInside, p.c.ContentTree.Root(), 0, "",
                                        folder + "/site.test@80/dir/index.html");
  ASSERT_NE(page, nullptr);
  // The page itself is handed over first, so only what the parse adds shows up in the sink.
  p.c.QueueNewItems();
  p.sink.Urls.clear();
  // The page holds a style sheet, a background image, a link with a blank and a fragment, a mailto
  // link, an unquoted image path, an over-climbing link, another site, and a link inside a
  // comment.
  const std::string html =
      "<html><head><title>Start &amp; more</title>\n"
      "<link rel=stylesheet href=\"../css/s.css\"></head>\n"
      "<body background='bg.gif'><a href=\"a b.html#x\">A &amp; B</a>\n"
      "<a href=\"mailto:me@site.test\">mail</a> <img src=/img/i.png alt=\"x\">\n"
      "<a href='../../../../etc/passwd'>p</a> <a href=\"http://other.test/o.html\">o</a>\n"
      "<!-- <a href=\"c.html\"> --></body></html>\n";
  Write(page->SaveAs, html);

  // The page is rewritten in place; each value keeps its quoting style, and the commented-out link
  // is left untouched.
  EXPECT_TRUE(p.c.ParseFinishedPage(*page, true));
  EXPECT_EQ(Read(page->SaveAs),
            "<html><head><title>Start &amp; more</title>\n"
            "<link rel=stylesheet href=\"../css/s.css\"></head>\n"
            "<body background='bg.gif'><a href=\"a%20b.html#x\">A &amp; B</a>\n"
            "<a href=\"mailto:me@site.test\">mail</a> <img src=../img/i.png alt=\"x\">\n"
            "<a href='../etc/passwd.htm'>p</a> <a href=\"http://other.test/o.html\">o</a>\n"
            "<!-- <a href=\"c.html\"> --></body></html>\n");
  // Entities in the title and in link text are decoded before they are stored.
  EXPECT_EQ(page->Title, "Start & more");
  // Items are handed over in the order their links appear in the page. mailto makes no item, and
  // the other site's item is not handed over.
  EXPECT_EQ(p.sink.Urls,
            (std::vector<std::string>{"http://site.test/css/s.css", "http://site.test/dir/bg.gif",
                                      "http://site.test/dir/a%20b.html", "http://site.test/img/i.png",
                                      "http://site.test/etc/passwd"}));
  const TDownload* ab = p.Item("http://site.test/dir/a%20b.html");
  ASSERT_NE(ab, nullptr);
  EXPECT_EQ(ab->Title, "A & B");
  EXPECT_EQ(ab->SaveAs, folder + "/site.test@80/dir/a b.html");
  EXPECT_EQ(p.Item("http://other.test/o.html")->Flags, dfOtherSite);
  // Seven items: the page plus the six followed or refused links.
  EXPECT_EQ(p.c.DownloadList.Count(), 7u);
  for (std::size_t i = 0; i < p.c.DownloadList.Count(); ++i) {
    EXPECT_TRUE(IsInsideFolder(folder, p.c.DownloadList[i].SaveAs)) << p.c.DownloadList[i].SaveAs;
  }
  // Nothing was written beside the page but the page.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  // Only the page was written; no partial or temporary file is left in the folder.
  EXPECT_EQ(files, std::vector<std::string>{page->SaveAs});
}

TEST_F(ParseFinishedPageTest, ItemsFinishInTheOrderTheyEndedWhileTheirPagesAreReadAside) {
  // The page is read and written beside the main thread; an item that ended
  // after it is still finished after the page's links made their items.
  const std::string folder = root_ + "/P";
  TProject p([&](TCrawlController& c) { c.ProjectOptions.ProjectFolder = folder + "/"; });
  p.c.DownloadList.Clear();
  p.c.ReindexItems();
  p.c.ResetProjectTree("P");
  const TNodeId root = p.c.ContentTree.Root();
  TDownload* page =
      p.c.AddDownloadItem(kStartUrl, "", kScopeInside, root, 0, "", folder + "/site.test@80/dir/index.html");
  TDownload* image = p.c.AddDownloadItem("http://site.test/dir/pic.gif", "", kScopeInside, root, 1, "",
                                         folder + "/site.test@80/dir/pic.gif");
  ASSERT_NE(page, nullptr);
  ASSERT_NE(image, nullptr);
  p.c.QueueNewItems();
  Write(page->SaveAs, "<a href=\"a b.html\">A</a><img src=\"b.gif\">");
  Write(image->SaveAs, "GIF89a");
  for (TDownload* item : {page, image}) item->Flags = dfDone;
  page->ContentType = "text/html";
  image->ContentType = "image/gif";
  const TItemId pageId = p.c.IdOf(*page);
  const TItemId imageId = p.c.IdOf(*image);
  p.view.Events.clear();

  // Both items end in this order, and the page's reading runs off the main thread.
  p.c.OnItemDone(p.c.DownloadList.IndexOf(pageId));
  p.c.OnItemDone(p.c.DownloadList.IndexOf(imageId));
  const std::string rewritten = "<a href=\"a%20b.html\">A</a><img src=\"b.gif\">";
  // PumpUntil runs pending work until the condition holds: two updates reported and the page
  // rewritten on disk.
  ASSERT_TRUE(testsupport::PumpUntil([&] {
    return p.view.Count("ItemUpdated") >= 2 && Read(folder + "/site.test@80/dir/index.html") == rewritten;
  }));

  std::vector<std::string> order;
  for (const auto& e : p.view.Events) {
    if (e.Kind == "ItemAdded") order.push_back("added " + p.c.DownloadList.Find(e.Id)->Url);
    if (e.Kind == "ItemUpdated" && (e.Id == pageId || e.Id == imageId))
      order.push_back(e.Id == pageId ? "page done" : "image done");
  }
  // Repeated updates of the same item in a row are folded into one.
  order.erase(std::unique(order.begin(), order.end()), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"added http://site.test/dir/a%20b.html",
                                             "added http://site.test/dir/b.gif", "page done", "image done"}));
}

// With follow false, the page's links are not followed. n.html becomes ConvertUnfollowed's confirm
// stub and gets no item. The image is still fetched, and a link to the page itself stays as
// written.
TEST_F(ParseFinishedPageTest, AtTheLevelLimitLinksAreRewrittenButNotFollowed) {
  const std::string folder = root_ + "/P";
  TProject p([&](TCrawlController& c) {
    c.ProjectOptions.ProjectFolder = folder + "/";
    c.ProjectOptions.ConvertUnfollowed = 4;
  });
  p.c.DownloadList.Clear();
  p.c.ReindexItems();
  TDownload* page = p.c.AddDownloadItem(kStartUrl, "", kScopeInside, kNoNode, 0, "",
                                        folder + "/site.test@80/dir/index.html");
  Write(page->SaveAs, "<a href=\"n.html\">n</a><img src=\"i.gif\"><a href=index.html>self</a>");
  EXPECT_TRUE(p.c.ParseFinishedPage(*page, false));
  const std::string out = Read(page->SaveAs);
  EXPECT_TRUE(out.starts_with("<a href=\"javascript:if(confirm('http://site.test/dir/n.html  \\n\\n")) << out;
  EXPECT_TRUE(out.ends_with("<img src=\"i.gif\"><a href=index.html>self</a>")) << out;
  EXPECT_EQ(p.Item("http://site.test/dir/n.html"), nullptr);
  EXPECT_NE(p.Item("http://site.test/dir/i.gif"), nullptr);
}

// A page whose file lies outside the project folder is not read or written, and none of its links
// make items.
TEST_F(ParseFinishedPageTest, LeavesAPageOutsideTheProjectFolderAlone) {
  const std::string folder = root_ + "/P";
  TProject p([&](TCrawlController& c) { c.ProjectOptions.ProjectFolder = folder + "/"; });
  const std::string outside = root_ + "/outside.html";
  Write(outside, "<a href=\"x.html\">x</a>");
  p.start->SaveAs = outside;
  p.c.ReindexItems();
  EXPECT_FALSE(p.c.ParseFinishedPage(*p.start, true));
  EXPECT_EQ(Read(outside), "<a href=\"x.html\">x</a>");
  EXPECT_EQ(p.c.DownloadList.Count(), 1u);
}

// A page whose file is missing returns false instead of stopping the run.
TEST_F(ParseFinishedPageTest, AMissingPageIsReportedAndTheRunGoesOn) {
  const std::string folder = root_ + "/P";
  TProject p([&](TCrawlController& c) { c.ProjectOptions.ProjectFolder = folder + "/"; });
  p.start->SaveAs = folder + "/site.test@80/dir/index.html";
  p.c.ReindexItems();
  EXPECT_FALSE(p.c.ParseFinishedPage(*p.start, true));
}

}  // namespace
}  // namespace quarrion
