// Runs of a project through the crawl controller with the real download
// manager and fake workers that serve a small site from memory: start modes,
// pages parsed into new items, limits, stop, the end of a run and its
// after-run action, the disconnect time and the schedule.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/CrawlController.h"
#include "engine/JX_project.h"
#include "engine/JX_thread.h"
#include "engine/ProjectCommands.h"
#include "foundation/JX_const.h"
#include "platform/DateTime.h"
#include "platform/FolderLock.h"
#include "platform/TickClock.h"
#include "support/FakeProjectWindow.h"
#include "support/FileTypes.h"
#include "support/HttpPeers.h"
#include "support/HttpScript.h"
#include "support/LoopbackRunOptions.h"
#include "support/PumpUntil.h"
#include "support/RecordingCrawlView.h"
#include "support/TestFiles.h"

namespace quarrion {
namespace {

using testsupport::PumpFor;
using testsupport::PumpUntil;

constexpr const char* kStartUrl = "http://site.test/index.html";

// One address of the fake site.
struct TPage {
  std::string Type = "text/html";
  std::string Body;
  bool SizeKnown = true;   // the answer announces its length
  bool Missing = false;    // 404
  bool Hold = false;       // waits until it is stopped
  bool Unchanged = false;  // a conditional request gets "not modified"
  int32_t FailWith = 0;    // a result code for every request
};

TPage Page(std::string body, std::string type = "text/html", bool sizeKnown = true) {
  TPage page;
  page.Type = std::move(type);
  page.Body = std::move(body);
  page.SizeKnown = sizeKnown;
  return page;
}

TPage Held() {
  TPage page;
  page.Hold = true;
  return page;
}

// The fake site and what was asked of it; shared with the worker threads.
struct TSite {
  std::mutex Lock;
  std::map<std::string, TPage> Pages;
  std::vector<std::string> Requested;
  std::atomic<int> Live{0};

  void Add(const std::string& path, TPage page) {
    std::lock_guard<std::mutex> guard(Lock);
    Pages["http://site.test/" + path] = std::move(page);
  }
  std::vector<std::string> RequestedSorted() {
    std::lock_guard<std::mutex> guard(Lock);
    std::vector<std::string> sorted = Requested;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
};

// Serves one address of the site, on its own thread, as a real worker reports.
class TSiteWorker final : public TDownloadWorker {
 public:
  TSiteWorker(TSchemeKind kind, const TUrlInfo& info, std::shared_ptr<TSite> site)
      : TDownloadWorker(kind, info), site_(std::move(site)) {
    ++site_->Live;
  }
  ~TSiteWorker() override { --site_->Live; }

 protected:
  void Execute() override {
    TPage page;
    {
      std::lock_guard<std::mutex> guard(site_->Lock);
      site_->Requested.push_back(Url());
      const auto found = site_->Pages.find(Url());
      if (found == site_->Pages.end()) {
        page.Missing = true;
      } else {
        page = found->second;
      }
    }
    PostStatus(dsConnecting);
    if (page.Missing) {
      Report.ErrorText = "Not Found";
      PostResult(404);
      return;
    }
    if (page.FailWith != 0) {
      Report.ErrorText = "Server error";
      PostResult(page.FailWith);
      return;
    }
    if ((UrlInfo.Options & kUrlOptionConditional) != 0 && page.Unchanged) {
      PostResult(kResultNotModified);
      return;
    }
    if (page.Hold) {
      while (!StopRequested()) platform::WaitAndProcessOne(20);
      Report.ErrorText = "Aborted";
      PostResult(kResultIncomplete);
      return;
    }
    Report.ContentLength = page.SizeKnown ? static_cast<int64_t>(page.Body.size()) : -1;
    Report.ContentType = page.Type;
    Report.ResumeState = 1;
    PostHeader();
    // The header has been judged on the main thread once this returns.
    Synchronize([] {});
    if (StopRequested()) {
      Report.ErrorText = "Aborted";
      PostResult(kResultIncomplete);
      return;
    }
    {
      std::ofstream out(UrlInfo.TempFile, std::ios::binary | std::ios::trunc);
      out << page.Body;
    }
    PostStatus(dsDownloading);
    PostProgress(static_cast<int64_t>(page.Body.size()));
    PostDataLength(static_cast<int32_t>(page.Body.size()));
    PostResult(kResultComplete);
  }
  void DoStop() override {}

 private:
  std::shared_ptr<TSite> site_;
};

class TCountingStore final : public IProjectStore {
 public:
  void SaveProjectOptions(const TJXprojectOption&) override { ++OptionSaves; }
  void SaveProjectData(const TJXprojectOption& project, const TDownloadList& list,
                       const TContentTree&) override {
    ++DataSaves;
    SavedState = project.Status;
    SavedItems = list.Count();
  }
  int OptionSaves = 0;
  int DataSaves = 0;
  int32_t SavedState = -1;
  std::size_t SavedItems = 0;
};

// Keeps the checkpoints a run hands over, as the bytes of a project file; the
// writes, on the controller's thread, may be made to fail or to wait.
class TCheckpointStore final : public IProjectStore {
 public:
  struct TState {
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::string> Written;
    std::vector<std::string> Order;  // "checkpoint" and "end", as they were stored
    int Entered = 0;                 // writes begun
    int Attempts = 0;                // writes that got past Hold
    bool Fail = false;
    bool Hold = false;  // a write waits until this is cleared
  };
  std::shared_ptr<TState> State = std::make_shared<TState>();

  void SaveProjectOptions(const TJXprojectOption&) override {}
  void SaveProjectData(const TJXprojectOption&, const TDownloadList&, const TContentTree&) override {
    std::lock_guard<std::mutex> guard(State->Lock);
    State->Order.push_back("end");
  }
  std::function<void()> PrepareCheckpoint(const TJXprojectOption& project, const TDownloadList& list,
                                          const TContentTree& tree,
                                          const std::unordered_set<TItemId>& interrupted) override {
    auto bytes = std::make_shared<TMemoryStream>();
    WriteProjectFile(*bytes, project, list, tree, &interrupted);
    return [state = State, bytes] {
      std::unique_lock<std::mutex> lock(state->Lock);
      ++state->Entered;
      state->Changed.wait(lock, [&] { return !state->Hold; });
      ++state->Attempts;
      if (state->Fail) throw EWriteError("Cannot write file P.ZJX: No space left on device");
      state->Written.push_back(bytes->Bytes());
      state->Order.push_back("checkpoint");
    };
  }
  int Attempts() {
    std::lock_guard<std::mutex> guard(State->Lock);
    return State->Attempts;
  }
  int Entered() {
    std::lock_guard<std::mutex> guard(State->Lock);
    return State->Entered;
  }
  void Set(bool fail, bool hold) {
    std::lock_guard<std::mutex> guard(State->Lock);
    State->Fail = fail;
    State->Hold = hold;
    State->Changed.notify_all();
  }
};

class TFakeShutdown final : public platform::ISystemShutdown {
 public:
  bool AcquireShutdownRight() override { return Right; }
  bool ShutdownSystem() override {
    ++Shutdowns;
    return true;
  }
  bool Right = true;
  int Shutdowns = 0;
};

class TFakeDialUpLine final : public IDialUpLine {
 public:
  bool IsModemConnection() override { return Connected; }
  bool DialUpAvailable() override { return Available; }
  bool HangUpActiveConnection() override {
    ++HangUps;
    return true;
  }
  bool Connected = false;
  bool Available = true;
  int HangUps = 0;
};

class TRecordingSink final : public IDownloadSink {
 public:
  void AddDownload(TDownload& item) override { Urls.push_back(item.Url); }
  std::vector<std::string> Urls;
};

using testsupport::ReadFile;

class CrawlRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/jxcrawlrunXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    site_ = std::make_shared<TSite>();
    view_ = TRecordingCrawlView{};
    store_ = TCountingStore{};
    shutdown_ = TFakeShutdown{};
    c_ = std::make_unique<TCrawlController>(view_);
    TCrawlController& c = *c_;
    c.ProjectOptions = TJXprojectOption{};
    testsupport::AllowEveryFileType(c.ProjectOptions);
    c.ProjectOptions.ProjectName = "P";
    c.ProjectOptions.Url = kStartUrl;
    c.ProjectOptions.RootPath = root_ + "/";
    c.ProjectOptions.ProjectFolder = root_ + "/P/";
    c.ProjectOptions.FollowedPageLocation = kLocationSite;
    c.ProjectOptions.FollowedMediaLocation = kLocationAnywhere;
    c.ProjectOptions.LevelLimit = 1;
    c.ProgramOptions.DownloadDelay = 0;
    c.ProgramOptions.NumConnection = 2;
    c.ProgramOptions.RetryFail = 0;
    c.ProgramOptions.SpaceLimit = 0;
    c.ProgramOptions.DefaultFilename = "default.htm";
    c.LoadUrlFilters();
    c.ApplyOptions();
    std::shared_ptr<TSite> site = site_;
    c.Manager().SetWorkerFactory([site](TSchemeKind kind, const TUrlInfo& info) {
      return std::make_unique<TSiteWorker>(kind, info, site);
    });
    c.SetProjectStore(&store_);
    c.SetSystemShutdown(&shutdown_);
    c.ResetProjectTree("P");
    c.SetProjectState(kStateReady);

    site_->Add("index.html",
               {.Body = "<a href=\"a.html\">A</a> <a href=\"b.html\">B</a> <img src=\"img.gif\">"});
    site_->Add("a.html", Page("<a href=\"c.html\">C</a>"));
    site_->Add("b.html", Page("<p>b</p>"));
    site_->Add("c.html", Page("<p>c</p>"));
    site_->Add("img.gif", Page("GIF89a", "image/gif"));
  }

  void TearDown() override {
    // A checkpoint a failed test left waiting must not hold the end of the run.
    checkpoints_.Set(false, false);
    if (c_ && c_->Manager().Active()) {
      c_->StopDownload();
      PumpUntil([&] { return view_.Count("RunEnded") > 0; });
    }
    EXPECT_TRUE(PumpUntil([&] { return site_->Live == 0; }));
    c_.reset();
    std::error_code error;
    std::filesystem::remove_all(root_, error);
  }

  TCrawlController& C() { return *c_; }
  bool RunEnds() {
    return PumpUntil([&] { return view_.Count("RunEnded") > 0; });
  }
  TDownload* Item(const std::string& path) {
    const int32_t at = C().FindUrlInList("http://site.test/" + path);
    return at < 0 ? nullptr : &C().DownloadList[static_cast<std::size_t>(at)];
  }
  std::string File(const std::string& path) { return root_ + "/P/site.test@80/" + path; }
  bool AnyPartialFileLeft() const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      if (entry.path().extension() == ".JX") return true;
    }
    return false;
  }
  void ExpectWorkerResolutionAsLinkByLink(int32_t levelLimit, int32_t convertUnfollowed);
  void ExpectNoActiveCounts() {
    for (std::size_t i = 0; i < C().DownloadList.Count(); ++i) {
      EXPECT_EQ(C().DownloadList[i].ChildActive, 0) << C().DownloadList[i].Url;
    }
  }

  // Gives the controller the checkpoint store and a run clock the test sets:
  // the function returned moves it to `seconds` after the start and ticks.
  std::function<void(int)> UseCheckpointsAndTestClock() {
    C().SetProjectStore(&checkpoints_);
    // Shared with the controller, which reads it until the fixture ends.
    auto now = std::make_shared<TDateTime>(platform::EncodeDate(2026, 12, 14));
    C().Now = [now] { return *now; };
    return [this, now](int seconds) {
      *now = platform::EncodeDate(2026, 12, 14) + seconds / 86400.0;
      C().RateTimerTick();
    };
  }

  std::string root_;
  std::shared_ptr<TSite> site_;
  TRecordingCrawlView view_;
  TCountingStore store_;
  TCheckpointStore checkpoints_;  // outlives the controller, which may still hold it
  TFakeShutdown shutdown_;
  std::unique_ptr<TCrawlController> c_;
};

// Links of every odd kind, for deciding a page two ways.
std::string OddLinks() {
  return "<a href=\"a.html\">a</a> <a href=\"A.HTML#x\">A</a> <a href='q.html?x=1&amp;y=2'>q</a> "
         "<a href=unq.html>u</a> <a href=\"dir/../dot.html\">d</a> <a href=\"%7Euser/\">t</a>\n"
         "<a href=\"gallery\">g</a> <a href=\"gallery/\">g/</a> <a href=\"./\">.</a> <a href=\"?q\">q</a>\n"
         "<a href=\"javascript:window.open('http://site.test/js.html')\">js</a>\n"
         "<a href=\"javascript:go(&quot;http://site.test/js2.html#f&quot;)\">js2</a>\n"
         "<a href=\"mailto:x@y\">m</a> <a href=\"https://x.test/\">s</a> <a href=\"#top\">t</a> <a "
         "href=\"\">e</a>\n"
         "<a href=\"C:\\dir\\file.html\">c</a> <a href=\"http://../bad.bin\">b</a> <a "
         "href=\"http://h:8x/\">p</a>\n"
         "<a href=\"http://other.test/o.html\">o</a> <img src=\"pic.gif\"> <img "
         "src=\"http://other.test/i.png\">\n"
         "<link rel=\"stylesheet\" href=\"style.css\"> <a href=\"s2.css\">css</a> <a href=\"x.exe\">x</a>\n"
         "<a href=\"get.php?file=http://site.test/emb.zip\">e</a> <a href=\"files/doc.pdf\">p</a>\n"
         "<a href=\"big%20name with space.html\">n</a> <a href=\"index.html\">i</a> <a "
         "href=../up.html>up</a>\n"
         "<a href=\"//site.test/proto.html\">pr</a> <a href=\"http:rel.html\">r</a> <a href=\" sp.html "
         "\">sp</a>\n"
         "<a href=\"&#x61;.html#frag\">ent</a> <a href=\"a.html#top\">at</a> <a href=\"..\\bs.html\">bs</a>\n"
         "<a href=\"http://SITE.test:80/Case.HTML\">c</a> <a href=\"very/deep/folder/page.html\">v</a>\n"
         "<a href=\"http://other.test/x.pdf\">op</a> <a href=\"files/tool.exe\">ex</a>\n";
}

// A page whose first links a page worker resolves (a BASE changing among
// them) and whose last ones, past what a worker keeps, are resolved as they
// are decided: the run's rewrite, items and counters must be those of the same
// page decided link by link, the same way a page parsed outside a run is.
void CrawlRunTest::ExpectWorkerResolutionAsLinkByLink(int32_t levelLimit, int32_t convertUnfollowed) {
  std::string page = "<title>odd</title>" + OddLinks() + "<base href=\"sub/\">" + OddLinks();
  const std::string far = "<a href=\"/" + std::string(120, 'f') + "/far.html\">f</a>\n";
  for (int i = 0; i < 3000; ++i) page += far;
  page += "<base href=\"http://site.test/other/\">" + OddLinks();
  {
    std::lock_guard<std::mutex> guard(site_->Lock);
    site_->Pages.clear();
  }
  site_->Add("index.html", Page(page));
  C().ProjectOptions.LevelLimit = levelLimit;
  C().ProjectOptions.ConvertFollowed = 1;
  // Pages and media take different rules, and one type is refused.
  C().ProjectOptions.FileType[6].Extensions = "-exe+com+js";
  C().ProjectOptions.ConvertUnfollowed = convertUnfollowed;
  const TJXprojectOption project = C().ProjectOptions;
  const TJXoptions program = C().ProgramOptions;
  C().StartProjectDownload();
  // A page of thousands of links, under sanitizers on a busy machine.
  ASSERT_TRUE(PumpUntil([&] { return view_.Count("RunEnded") > 0; }, 60000));
  const std::string byRun = ReadFile(File("index.html"));

  TRecordingCrawlView view;
  TCrawlController b(view);
  b.ProjectOptions = project;
  b.ProgramOptions = program;
  b.LoadUrlFilters();
  b.ResetProjectTree("P");
  TDownload* start = b.AddDownloadItem(kStartUrl, "", kScopeInside, b.ContentTree.Root(), 0, "",
                                       project.ProjectFolder + project.LocalUrl);
  ASSERT_NE(start, nullptr);
  ASSERT_EQ(start->SaveAs, File("index.html"));
  { std::ofstream(start->SaveAs, std::ios::binary | std::ios::trunc) << page; }
  ASSERT_TRUE(b.ParseFinishedPage(*start, levelLimit != 0));
  EXPECT_EQ(ReadFile(File("index.html")), byRun);
  ASSERT_EQ(b.DownloadList.Count(), C().DownloadList.Count());
  for (std::size_t i = 0; i < b.DownloadList.Count(); ++i) {
    const TDownload& mine = b.DownloadList[i];
    const TDownload& run = C().DownloadList[i];
    EXPECT_EQ(mine.Url, run.Url) << i;
    EXPECT_EQ(mine.SaveAs, run.SaveAs) << i;
    EXPECT_EQ(mine.Title, run.Title) << i;
    EXPECT_EQ(mine.Level, run.Level) << i;
    EXPECT_EQ(mine.Referer.str(), run.Referer.str()) << i;
    const uint32_t made = dfOutsideFolder | dfOtherSite | dfTypeExcluded;
    EXPECT_EQ(mine.Flags & made, run.Flags & made) << i;
  }
  EXPECT_EQ(b.ProjectOptions.TotalLink, C().ProjectOptions.TotalLink);
  EXPECT_EQ(b.ProjectOptions.TotalFiltered, C().ProjectOptions.TotalFiltered);
  // The new items went to b's manager, which started fetching them; its
  // workers end before the test does, or they would outlive the program.
  b.Manager().StopAll();
  EXPECT_TRUE(PumpUntil([&] { return b.Manager().ActiveThreadCount() == 0; }, 30000));
}

TEST_F(CrawlRunTest, LinksResolvedOnAPageWorkerAreDecidedAsLinkByLink) {
  ExpectWorkerResolutionAsLinkByLink(1, 0);
}

TEST_F(CrawlRunTest, UnfollowedLinksResolvedOnAPageWorkerAreDecidedAsLinkByLink) {
  ExpectWorkerResolutionAsLinkByLink(0, 2);
}

TEST_F(CrawlRunTest, StartCrawlsTheSiteThroughParsedPagesUpToTheLevelLimit) {
  C().StartProjectDownload();
  EXPECT_EQ(C().StartMode, kModeStart);
  ASSERT_TRUE(RunEnds());
  PumpFor(50);

  // a.html sits at the level limit: rewritten, its link to c.html not followed.
  EXPECT_EQ(site_->RequestedSorted(),
            (std::vector<std::string>{"http://site.test/a.html", "http://site.test/b.html",
                                      "http://site.test/img.gif", "http://site.test/index.html"}));
  EXPECT_EQ(Item("c.html"), nullptr);
  EXPECT_NE(ReadFile(File("a.html")).find("http://site.test/c.html"), std::string::npos);
  EXPECT_NE(ReadFile(File("index.html")).find("a.html"), std::string::npos);
  EXPECT_EQ(ReadFile(File("img.gif")), "GIF89a");
  EXPECT_FALSE(AnyPartialFileLeft());

  const TJXprojectOption& p = C().ProjectOptions;
  EXPECT_EQ(C().ProjectState, kStateComplete);
  EXPECT_EQ(p.TotalLink, 4);
  EXPECT_EQ(p.TotalSaved, 4);
  EXPECT_EQ(p.TotalPages, 3);
  EXPECT_EQ(p.TotalMedia, 1);
  EXPECT_EQ(p.TotalError, 0);
  EXPECT_EQ(p.TotalFiltered, 0);
  std::size_t bytes = 0;
  for (const char* path : {"index.html", "a.html", "b.html", "img.gif"}) {
    bytes += site_->Pages["http://site.test/" + std::string(path)].Body.size();
  }
  EXPECT_EQ(p.TotalSize, bytes);
  EXPECT_EQ(C().DownloadList.RowOf(C().IdOf(*Item("a.html")))->Caption, "Parsed");
  EXPECT_EQ(C().DownloadList.RowOf(C().IdOf(*Item("img.gif")))->Caption, "Saved");
  ExpectNoActiveCounts();

  // One end, one save, one summary.
  EXPECT_EQ(view_.Count("RunEnded"), 1u);
  EXPECT_EQ(store_.DataSaves, 1);
  EXPECT_EQ(store_.SavedState, kStateComplete);
  ASSERT_EQ(view_.Messages.size(), 1u);
  EXPECT_EQ(view_.Messages[0], "Project complete: 4 files were requsted and 4 were downloaded.");
}

TEST_F(CrawlRunTest, WithoutALevelLimitEveryLevelIsFollowed) {
  C().ProjectOptions.LevelLimit = -1;
  C().StartProjectDownload();
  ASSERT_TRUE(RunEnds());
  ASSERT_NE(Item("c.html"), nullptr);
  EXPECT_EQ(Item("c.html")->Level, 2);
  EXPECT_EQ(C().ProjectOptions.TotalSaved, 5);
  EXPECT_EQ(C().ProjectOptions.TotalPages, 4);
}

// There is no TLS: the run still shows its start item, why it failed, and its end.
TEST_F(CrawlRunTest, AnHttpsStartAddressEndsWithItsReasonShown) {
  C().ProjectOptions.Url = "https://site.test/index.html";
  C().StartProjectDownload();
  ASSERT_TRUE(RunEnds());
  ASSERT_EQ(C().DownloadList.Count(), 1u);
  const TDownload& start = C().DownloadList[0];
  const TItemId id = C().IdOf(start);
  EXPECT_EQ(start.ResultCode, 501);
  EXPECT_EQ(start.ErrorText.str(), "Protocol \"https\" not implemented");
  EXPECT_EQ(start.Flags & (dfError | dfQueued | dfRequesting), dfError);
  EXPECT_TRUE(site_->RequestedSorted().empty());
  EXPECT_FALSE(std::filesystem::exists(start.SaveAs));

  EXPECT_EQ(view_.Ids("ItemAdded"), std::vector<uint64_t>{id});
  EXPECT_EQ(view_.Ids("ItemUpdated").back(), id);
  EXPECT_EQ(C().DownloadList.RowOf(id)->Caption, "Error 501: Protocol \"https\" not implemented");
  std::vector<std::string> status;
  for (const auto& e : view_.Events)
    if (e.Kind == "StatusTextChanged") status.push_back(e.Text);
  EXPECT_EQ(status, std::vector<std::string>{"Error 501: Protocol \"https\" not implemented"});
  EXPECT_EQ(view_.LastCounters.TotalLink, 1);
  EXPECT_EQ(view_.LastCounters.TotalError, 1);
  EXPECT_EQ(C().ProjectState, kStateComplete);
  EXPECT_EQ(view_.Messages,
            std::vector<std::string>{"Project complete: 1 file was requsted and none was downloaded."});
  ExpectNoActiveCounts();

  // Recover asks again, and gets the same answer.
  view_.Clear();
  C().RecoverProjectDownload();
  ASSERT_TRUE(RunEnds());
  EXPECT_EQ(C().DownloadList.Count(), 1u);
  EXPECT_EQ(view_.Count("StatusTextChanged"), 1u);
  EXPECT_EQ(view_.LastCounters.TotalError, 1);
}

TEST_F(CrawlRunTest, SizeLimitsApplyOnlyToKnownSizes) {
  struct TCase {
    int32_t MinKb, MaxKb;
    bool SizeKnown;
    std::size_t Bytes;
    bool Refused;
  };
  const TCase cases[] = {
      {1, 0, true, 10, true},        // known and below the minimum
      {1, 0, false, 10, false},      // unknown size: taken
      {1, 0, true, 2048, false},     // above the minimum
      {0, 1, true, 2048, true},      // above the maximum
      {0, 1, false, 2048, false},    // unknown size: taken
      {0, 0, true, 0, false},        // no limits, empty file
      {0, 3000000, true, 10, false}  // a maximum whose bytes pass 32 bits
  };
  int n = 0;
  for (const TCase& test : cases) {
    SCOPED_TRACE(n);
    const std::string name = "f" + std::to_string(n++) + ".zip";
    TearDown();
    SetUp();
    C().ProjectOptions.FileSizeMin = test.MinKb;
    C().ProjectOptions.FileSizeMax = test.MaxKb;
    site_->Add("index.html", Page("<a href=\"" + name + "\">x</a>", "text/html", false));
    site_->Add(name, {.Type = "application/octet-stream",
                      .Body = std::string(test.Bytes, 'b'),
                      .SizeKnown = test.SizeKnown});
    C().StartProjectDownload();
    ASSERT_TRUE(RunEnds());
    const TDownload* item = Item(name);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ((item->Flags & dfSizeLimit) != 0, test.Refused);
    EXPECT_EQ(C().ProjectOptions.TotalFiltered, test.Refused ? 1 : 0);
    EXPECT_EQ(C().ProjectOptions.TotalSaved, test.Refused ? 1 : 2);
    EXPECT_EQ(std::filesystem::exists(File(name)), !test.Refused);
    EXPECT_FALSE(AnyPartialFileLeft());
    EXPECT_EQ(C().ProjectState, kStateComplete);
  }
}

TEST_F(CrawlRunTest, FreeSpaceLimitRefusesWhatWouldNotFit) {
  // More megabytes kept free than any disk has: every sized answer is refused.
  C().ProgramOptions.SpaceLimit = 1 << 30;
  site_->Add("index.html", Page("<a href=\"a.html\">A</a> <img src=\"img.gif\">", "text/html", false));
  C().StartProjectDownload();
  ASSERT_TRUE(RunEnds());
  EXPECT_NE(Item("a.html")->Flags & dfSpaceLimit, 0u);
  EXPECT_NE(Item("img.gif")->Flags & dfSpaceLimit, 0u);
  EXPECT_EQ(C().ProjectOptions.TotalFiltered, 2);
  EXPECT_EQ(C().ProjectOptions.TotalSaved, 1);
  EXPECT_EQ(C().RunSize, 0);
  EXPECT_FALSE(std::filesystem::exists(File("img.gif")));

  // No limit: what the run takes is counted.
  TearDown();
  SetUp();
  C().StartProjectDownload();
  ASSERT_TRUE(RunEnds());
  EXPECT_EQ(C().ProjectOptions.TotalFiltered, 0);
  EXPECT_GT(C().RunSize, 0);
}

TEST_F(CrawlRunTest, StopEndsTheRunOnceAndReleasesEveryActiveCount) {
  C().ProgramOptions.NumConnection = 1;
  C().ApplyOptions();
  for (const char* path : {"a.html", "b.html", "img.gif"}) site_->Add(path, Held());
  C().StartProjectDownload();
  // a.html holds the one slot; b.html and img.gif wait in the queue.
  ASSERT_TRUE(PumpUntil([&] { return site_->RequestedSorted().size() == 2; }));
  ASSERT_NE(Item("img.gif"), nullptr);
  EXPECT_EQ(Item("index.html")->ChildActive, 3);

  C().StopDownload();
  EXPECT_EQ(C().ProjectState, kStateStopping);
  ASSERT_TRUE(RunEnds());
  PumpFor(50);
  EXPECT_EQ(view_.Count("RunEnded"), 1u);
  EXPECT_EQ(C().ProjectState, kStateStopped);
  EXPECT_NE(Item("a.html")->Flags & dfCanceled, 0u);
  EXPECT_EQ(C().DownloadList.RowOf(C().IdOf(*Item("a.html")))->Caption, "Canceled");
  ExpectNoActiveCounts();
  ASSERT_EQ(view_.Messages.size(), 1u);
  EXPECT_EQ(view_.Messages[0], "Project stopped: 4 files were requsted and 1 was downloaded.");

  // Continue takes up what the stop left.
  for (const char* path : {"a.html", "b.html", "img.gif"}) site_->Add(path, Page("x"));
  view_.Clear();
  C().StartProjectDownload();
  EXPECT_EQ(C().StartMode, kModeContinue);
  ASSERT_TRUE(RunEnds());
  EXPECT_EQ(C().ProjectState, kStateComplete);
  EXPECT_EQ(C().ProjectOptions.TotalSaved, 4);
  ExpectNoActiveCounts();
}

// The item of `path` in a project file's bytes, null when it holds none.
const TDownload* StoredItem(const TDownloadList& list, const std::string& path) {
  for (std::size_t i = 0; i < list.Count(); ++i) {
    if (list[i].Url == "http://site.test/" + path) return &list[i];
  }
  return nullptr;
}

// Every 30 seconds of run time the project is stored as a run stopped at
// that moment would leave it: finished items as they are, a page fetched
// but not yet through its parse, and a fetch under way, as broken off (to be
// fetched again from the start, or resumed), the rest still to be fetched.
TEST_F(CrawlRunTest, CheckpointsStoreTheRunAsAStopWouldLeaveItEveryThirtySecondsOfRunTime) {
  TCheckpointStore& store = checkpoints_;
  const auto tickAt = UseCheckpointsAndTestClock();
  const auto read = [&](std::size_t n, TDownloadList& list, TJXprojectOption& project) {
    EXPECT_TRUE(PumpUntil([&] { return store.Attempts() >= static_cast<int>(n + 1); }));
    std::lock_guard<std::mutex> guard(store.State->Lock);
    if (store.State->Written.size() <= n) return TProjectReadResult{};
    TMemoryStream bytes(store.State->Written[n]);
    TContentTree tree;
    return ReadProjectStream(bytes, DefaultProjectOption, project, list, tree);
  };
  C().ProjectOptions.LevelLimit = 2;
  C().ProjectOptions.TotalTime = 100;
  site_->Add("b.html", Held());
  C().StartProjectDownload();
  // a.html has come in, its parse has not run yet; b.html and img.gif are under way.
  ASSERT_TRUE(PumpUntil([&] {
    const TDownload* a = Item("a.html");
    return a != nullptr && (a->Flags & dfDone) != 0;
  }));
  ASSERT_NE(C().DownloadList.RowOf(C().IdOf(*Item("a.html")))->Caption, "Parsed");
  tickAt(29);
  tickAt(30);
  {
    TDownloadList list;
    TJXprojectOption project;
    const TProjectReadResult read0 = read(0, list, project);
    ASSERT_EQ(read0.Kind, TProjectRead::Complete);
    EXPECT_EQ(store.Attempts(), 1);
    EXPECT_EQ(read0.State, kStateStopped);
    EXPECT_EQ(project.TotalTime, 130);
    EXPECT_EQ(project.TotalSaved, 1);
    ASSERT_EQ(list.Count(), 4u);
    EXPECT_EQ(StoredItem(list, "a.html")->Flags, uint32_t{dfCanceled});
    EXPECT_EQ(StoredItem(list, "a.html")->Received, 0);
    EXPECT_EQ(StoredItem(list, "b.html")->Flags, uint32_t{dfCanceled});
    EXPECT_EQ(StoredItem(list, "img.gif")->Flags & (dfDone | dfError), 0u);
  }
  // img.gif is through; a.html's parse found c.html. The next checkpoint is due at 60.
  ASSERT_TRUE(PumpUntil([&] {
    return C().DownloadList.RowOf(C().IdOf(*Item("img.gif")))->Caption == "Saved" &&
           Item("c.html") != nullptr;
  }));
  tickAt(59);
  PumpFor(50);
  EXPECT_EQ(store.Attempts(), 1);
  tickAt(60);
  {
    TDownloadList list;
    TJXprojectOption project;
    ASSERT_EQ(read(1, list, project).Kind, TProjectRead::Complete);
    EXPECT_EQ(list.Count(), 5u);
    EXPECT_EQ(StoredItem(list, "img.gif")->Flags, uint32_t{dfDone});
    EXPECT_EQ(StoredItem(list, "b.html")->Flags, uint32_t{dfCanceled});
    EXPECT_NE(StoredItem(list, "c.html"), nullptr);
  }
  C().StopDownload();
  ASSERT_TRUE(RunEnds());
  EXPECT_EQ(store.State->Order, (std::vector<std::string>{"checkpoint", "checkpoint", "end"}));
}

// A checkpoint that cannot be written is said once and the run goes on; the
// save at the end of the run waits for the checkpoint still being written,
// so that an older picture never lands over it.
TEST_F(CrawlRunTest, AFailedCheckpointIsSaidOnceAndTheEndSaveComesAfterTheOneUnderWay) {
  TCheckpointStore& store = checkpoints_;
  const auto tickAt = UseCheckpointsAndTestClock();
  site_->Add("b.html", Held());
  store.Set(true, false);
  C().StartProjectDownload();
  ASSERT_TRUE(
      PumpUntil([&] { return Item("b.html") != nullptr && (Item("b.html")->Flags & dfRequesting) != 0; }));
  // A checkpoint waits for the one before it to end: the run's own ticks
  // take it up when the test's came too soon.
  for (int i = 1; i <= 4; ++i) {
    tickAt(30 * i);
    ASSERT_TRUE(PumpUntil([&] { return store.Attempts() == i; }));
  }
  ASSERT_EQ(view_.Messages.size(), 1u);
  EXPECT_EQ(view_.Messages[0], "Cannot write file P.ZJX: No space left on device");
  EXPECT_EQ(C().ProjectState, kStateRunning);

  // The next one works but is slow: the end of the run waits for it.
  store.Set(false, true);
  tickAt(150);
  ASSERT_TRUE(PumpUntil([&] { return store.Entered() == 5; }));
  view_.OnEvent = [&](const TRecordingCrawlView::TEvent& event) {
    if (event.Kind == "RunEnded") store.Set(false, false);
  };
  C().StopDownload();
  ASSERT_TRUE(RunEnds());
  view_.OnEvent = nullptr;
  EXPECT_EQ(store.State->Order, (std::vector<std::string>{"checkpoint", "end"}));
}

// A running project's checkpoints and its save at the end go only to the
// file in the folder the run was started with, through a link at its name
// only when the link is the person's own. A folder swapped for a link to
// another of the person's folders meanwhile, or another user's link put at
// the file's name, is refused and said, and what it leads to keeps its bytes.
TEST_F(CrawlRunTest, CheckpointsAndTheEndSaveWriteOnlyWhereTheRunStarted) {
  enum class TChange { FolderSwapped, OthersLink, OwnLink };
  const std::string work = root_ + ".work";
  const std::string aside = root_ + ".aside";
  const auto write = [](const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  };
  for (const TChange change : {TChange::FolderSwapped, TChange::OthersLink, TChange::OwnLink}) {
    SCOPED_TRACE(static_cast<int>(change));
    if (change == TChange::OthersLink && geteuid() != 0) {
      std::printf("skipped: a link of another user's can only be made as root\n");
      continue;
    }
    write(work + "/P.ZJX", "the person's own project");
    write(work + "/P/site.test@80/index.html", "the person's own page");
    const auto before = testsupport::TreeSnapshot(work);
    view_.Clear();
    view_.Messages.clear();
    C().SetProjectStore(nullptr);  // the project file itself
    C().ProjectOptions.ProjectFile = root_ + "/P.ZJX";
    auto now = std::make_shared<TDateTime>(platform::EncodeDate(2026, 12, 14));
    C().Now = [now] { return *now; };
    // Nothing more comes in once the run is under way (the test's site
    // writes by path, as no real download does).
    for (const char* path : {"a.html", "b.html", "img.gif"}) site_->Add(path, Held());
    {
      std::lock_guard<std::mutex> guard(site_->Lock);
      site_->Requested.clear();
    }
    C().StartProjectDownload();
    ASSERT_TRUE(PumpUntil([&] { return site_->RequestedSorted().size() == 3; }));
    switch (change) {
      case TChange::FolderSwapped:
        std::filesystem::rename(root_, aside);
        std::filesystem::create_directory_symlink(work, root_);
        break;
      case TChange::OthersLink:
      case TChange::OwnLink:
        std::filesystem::remove(root_ + "/P.ZJX");
        ASSERT_EQ(::symlink((work + "/P.ZJX").c_str(), (root_ + "/P.ZJX").c_str()), 0);
        if (change == TChange::OthersLink) ASSERT_EQ(::lchown((root_ + "/P.ZJX").c_str(), 65534, 65534), 0);
        break;
    }
    // Run time goes on until a checkpoint has landed or its failure was said.
    const std::function<bool()> landed = [&] {
      return change == TChange::OwnLink ? ReadFile(work + "/P.ZJX").starts_with("ZJX")
                                        : !view_.Messages.empty();
    };
    ASSERT_TRUE(PumpUntil([&] {
      if (landed()) return true;
      *now += 30 / 86400.0;
      C().RateTimerTick();
      return landed();
    }));
    if (change != TChange::OwnLink) {
      ASSERT_EQ(view_.Messages.size(), 1u);
      EXPECT_NE(view_.Messages[0].find(change == TChange::FolderSwapped ? "that path now leads to " + work
                                                                        : "belongs to the user"),
                std::string::npos)
          << view_.Messages[0];
    }
    C().StopDownload();
    ASSERT_TRUE(RunEnds());
    const auto failedSaves =
        std::count_if(view_.Messages.begin(), view_.Messages.end(),
                      [](const std::string& m) { return m.find("could not be saved") != std::string::npos; });
    if (change == TChange::OwnLink) {
      EXPECT_EQ(failedSaves, 0);
      EXPECT_TRUE(std::filesystem::is_symlink(root_ + "/P.ZJX"));
      TJXprojectOption read;
      TDownloadList list;
      TContentTree tree;
      EXPECT_EQ(ReadProjectFile(work + "/P.ZJX", TJXprojectOption{}, read, list, tree).Kind,
                TProjectRead::Complete);
      EXPECT_EQ(read.Status, kStateStopped);  // the end's save, not only a checkpoint
    } else {
      // The end's save is refused too, and said.
      EXPECT_EQ(failedSaves, 2);
      EXPECT_EQ(testsupport::TreeSnapshot(work), before);
    }
    if (change == TChange::FolderSwapped) {
      std::filesystem::remove(root_);
      std::filesystem::rename(aside, root_);
    }
    std::filesystem::remove_all(work);
    C().SetProjectStore(&store_);
    C().ProjectOptions.ProjectFile.clear();
    C().ResetCounters();
    C().ResetProjectTree("P");
    C().SetProjectState(kStateReady);
  }
}

TEST_F(CrawlRunTest, UpdateCountsOnlyNewerFilesAndParsesOnlyThem) {
  C().StartProjectDownload();
  ASSERT_TRUE(RunEnds());
  const TJXprojectOption before = C().ProjectOptions;
  {
    std::lock_guard<std::mutex> guard(site_->Lock);
    for (auto& [url, page] : site_->Pages) page.Unchanged = true;
    TPage& b = site_->Pages["http://site.test/b.html"];
    b.Unchanged = false;
    b.Body = "<p>b, newer</p> <a href=\"c.html\">C</a>";
  }
  // The pages kept are not parsed again: a link added to index.html would show.
  std::ofstream(File("a.html"), std::ios::trunc) << "kept";
  view_.Clear();
  C().UpdateProjectDownload();
  EXPECT_EQ(C().StartMode, kModeUpdate);
  ASSERT_TRUE(RunEnds());

  EXPECT_EQ(C().ProjectState, kStateComplete);
  EXPECT_EQ(ReadFile(File("a.html")), "kept");
  EXPECT_NE(ReadFile(File("b.html")).find("newer"), std::string::npos);
  EXPECT_NE(Item("b.html")->Flags & dfUpdated, 0u);
  EXPECT_NE(Item("a.html")->Flags & dfUnchanged, 0u);
  const TJXprojectOption& after = C().ProjectOptions;
  EXPECT_EQ(after.TotalSaved, before.TotalSaved);
  EXPECT_EQ(after.TotalPages, before.TotalPages);
  EXPECT_EQ(after.TotalMedia, before.TotalMedia);
  EXPECT_EQ(after.TotalLink, before.TotalLink);  // b.html is at the level limit
  ASSERT_EQ(view_.Messages.size(), 1u);
  EXPECT_EQ(view_.Messages[0], "Project complete: 4 files were requsted and 1 was updated.");
}

TEST_F(CrawlRunTest, CountersThatDisagreeWithTheItemsNeverGoBelowZero) {
  // A project saved while running and started afresh keeps done items whose
  // saves its counters no longer hold; an update that fails them all takes
  // each off without driving the counts negative.
  C().StartProjectDownload();
  ASSERT_TRUE(RunEnds());
  C().ProjectOptions.TotalSaved = 1;
  C().ProjectOptions.TotalPages = 0;
  C().ProjectOptions.TotalMedia = 0;
  {
    std::lock_guard<std::mutex> guard(site_->Lock);
    site_->Pages.clear();
  }
  view_.Clear();
  C().UpdateProjectDownload();
  ASSERT_TRUE(RunEnds());
  const TJXprojectOption& after = C().ProjectOptions;
  EXPECT_GE(after.TotalSaved, 0);
  EXPECT_GE(after.TotalPages, 0);
  EXPECT_GE(after.TotalMedia, 0);
  EXPECT_GT(after.TotalError, 0);
}

// Another program (or a second controller) on the same project folder: no
// way of starting a run gets past the folder's lock while a run holds it, and
// nothing of the project is touched; once the run ended, it may run.
TEST_F(CrawlRunTest, ASecondRunInTheSameProjectFolderIsRefusedUntilTheFirstEnds) {
  site_->Add("index.html", Held());
  C().StartProjectDownload();
  ASSERT_TRUE(PumpUntil([&] { return site_->Live > 0; }));
  EXPECT_TRUE(C().HoldsRunLock());

  TRecordingCrawlView otherView;
  TCountingStore otherStore;
  TCrawlController other(otherView);
  other.ProjectOptions = C().ProjectOptions;
  other.ProgramOptions = C().ProgramOptions;
  other.ApplyOptions();
  other.SetProjectStore(&otherStore);
  std::shared_ptr<TSite> site = site_;
  other.Manager().SetWorkerFactory([site](TSchemeKind kind, const TUrlInfo& info) {
    return std::make_unique<TSiteWorker>(kind, info, site);
  });
  other.ResetProjectTree("P");
  other.SetProjectState(kStateReady);
  const std::vector<std::function<void()>> starts = {
      [&] { other.StartProjectDownload(); }, [&] { other.GoDownload(); },
      [&] { other.StartDownload(kModeContinue); }, [&] { other.RecoverProjectDownload(); },
      [&] { other.UpdateProjectDownload(); }};
  for (const auto& start : starts) {
    start();
    EXPECT_EQ(other.ProjectState, kStateReady);
    EXPECT_FALSE(other.HoldsRunLock());
  }
  EXPECT_EQ(otherView.Count("RunStarted"), 0u);
  EXPECT_EQ(otherStore.OptionSaves, 0);
  ASSERT_EQ(otherView.Messages.size(), starts.size());
  EXPECT_EQ(otherView.Messages[0], "Another run (process " + std::to_string(getpid()) +
                                       ") is using the project folder " + root_ +
                                       "/P/. Wait until it ends, or stop it first.");

  C().StopDownload();
  ASSERT_TRUE(RunEnds());
  EXPECT_FALSE(C().HoldsRunLock());
  EXPECT_FALSE(std::filesystem::exists(root_ + "/P/" + platform::kFolderLockName));
  site_->Add("index.html", Page("<p>now</p>"));
  other.StartProjectDownload();
  EXPECT_TRUE(other.HoldsRunLock());
  ASSERT_TRUE(PumpUntil([&] { return otherView.Count("RunEnded") > 0; }));
  EXPECT_FALSE(other.HoldsRunLock());
  EXPECT_EQ(other.ProjectOptions.TotalSaved, 1);
}

// Partial files that no item will resume go at the start of the next run:
// only files of the project folder ending in ".JX" that no item of the list
// may still resume or is saved as; nothing outside the folder, no link.
TEST_F(CrawlRunTest, PartialFilesNoItemWillResumeAreRemovedByTheNextRun) {
  TPage failing;
  failing.FailWith = 500;
  site_->Add("b.html", failing);
  C().StartProjectDownload();
  ASSERT_TRUE(RunEnds());
  ASSERT_NE(Item("b.html")->Flags & dfError, 0u);
  ASSERT_NE(Item("a.html")->Flags & dfDone, 0u);
  const auto write = [](const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "partial";
  };
  const std::string orphan = File("gone.bin.JX");
  const std::string deepOrphan = File("deep/er/x.gif.JX");
  const std::string ofDone = File("a.html.JX");     // an update killed midway
  const std::string resumable = File("b.html.JX");  // a failed item resumes from it
  const std::string outside = root_ + "/other.JX";  // not in the project folder
  const std::string lockName = root_ + "/P/" + platform::kFolderLockName;
  for (const std::string& path : {orphan, deepOrphan, ofDone, resumable, outside}) write(path);
  std::filesystem::create_symlink(outside, File("link.JX"));
  // A file the site itself names "*.JX" is a saved file, not a partial one.
  Item("img.gif")->SaveAs = File("saved.JX");
  write(File("saved.JX"));

  view_ = TRecordingCrawlView{};
  site_->Add("b.html", Held());  // the resumed item stays running while we look
  C().RecoverProjectDownload();
  ASSERT_EQ(view_.Count("RunStarted"), 1u);
  ASSERT_TRUE(PumpUntil([&] { return site_->Live > 0; }));
  EXPECT_FALSE(std::filesystem::exists(orphan));
  EXPECT_FALSE(std::filesystem::exists(deepOrphan));
  EXPECT_FALSE(std::filesystem::exists(ofDone));
  EXPECT_TRUE(std::filesystem::exists(resumable));
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::is_symlink(File("link.JX")));
  EXPECT_TRUE(std::filesystem::exists(File("saved.JX")));
  EXPECT_TRUE(std::filesystem::exists(lockName));
  C().StopDownload();
  ASSERT_TRUE(RunEnds());
}

// A run killed while it rewrote a page leaves the rewrite's hidden temporary
// beside the page; the next run removes it and nothing else: no other name,
// nothing outside the project folder, no link, no saved item's file that
// happens to look like one.
TEST_F(CrawlRunTest, RewriteTemporariesAKilledRunLeftAreRemovedByTheNextRun) {
  C().StartProjectDownload();
  ASSERT_TRUE(RunEnds());
  const auto write = [](const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "half a page";
  };
  const std::vector<std::string> litter = {File(".quarrion-Ab12Z9"), File("deep/.quarrion-000000")};
  const std::vector<std::string> others = {
      File(".quarrion-abc"),          // not six picked characters
      File(".quarrion-abcdefg"),      // seven
      File(".quarrion-ab-def"),       // not a letter or digit
      File("x.quarrion-abcdef"),      // the prefix is not the name's start
      File(".quarrion-abcdef.html"),  // more after it
      root_ + "/.quarrion-QWERTY",    // not in the project folder
  };
  for (const std::string& path : litter) write(path);
  for (const std::string& path : others) write(path);
  std::filesystem::create_symlink(root_ + "/.quarrion-QWERTY", File(".quarrion-link00"));
  // A file the site itself names so is a saved file.
  Item("img.gif")->SaveAs = File(".quarrion-saved1");
  write(File(".quarrion-saved1"));

  C().StartDownload(kModeContinue);
  for (const std::string& path : litter) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  for (const std::string& path : others) EXPECT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(std::filesystem::is_symlink(File(".quarrion-link00")));
  EXPECT_TRUE(std::filesystem::exists(File(".quarrion-saved1")));
  PumpUntil([&] { return view_.Count("RunEnded") > 1; });
}

TEST_F(CrawlRunTest, RecoverRunsOnlyTheFailedItemsAgain) {
  {
    std::lock_guard<std::mutex> guard(site_->Lock);
    site_->Pages.erase("http://site.test/b.html");
  }
  C().StartProjectDownload();
  ASSERT_TRUE(RunEnds());
  EXPECT_EQ(C().ProjectOptions.TotalError, 1);
  EXPECT_EQ(C().DownloadList.RowOf(C().IdOf(*Item("b.html")))->Caption, "Error");
  EXPECT_EQ(C().ProjectState, kStateComplete);

  site_->Add("b.html", Page("<p>b</p>"));
  {
    std::lock_guard<std::mutex> guard(site_->Lock);
    site_->Requested.clear();
  }
  view_.Clear();
  C().RecoverProjectDownload();
  ASSERT_TRUE(RunEnds());
  EXPECT_EQ(site_->RequestedSorted(), std::vector<std::string>{"http://site.test/b.html"});
  EXPECT_EQ(C().ProjectOptions.TotalError, 0);
  EXPECT_EQ(C().ProjectOptions.TotalSaved, 4);
  EXPECT_EQ(view_.Messages,
            std::vector<std::string>{"Project complete: 1 file was requsted and 1 was downloaded."});
  ExpectNoActiveCounts();
}

TEST_F(CrawlRunTest, RetriesWaitTheDelayAndCountOneErrorAtTheEnd) {
  platform::TManualTickClock clock(1000);
  platform::SetTickClock(&clock);
  C().ProgramOptions.RetryFail = 1;
  C().ProgramOptions.RetryFailTimes = 3;
  C().ProgramOptions.DownloadDelay = 2;
  C().ApplyOptions();
  C().Manager().RetryTimerInterval = 5;
  TPage failing;
  failing.FailWith = 500;
  site_->Add("b.html", failing);
  C().StartProjectDownload();
  // The clock moves on while the queue is pumped; every wait has its deadline.
  const bool ended = PumpUntil(
      [&] {
        clock.Advance(250);
        return view_.Count("RunEnded") > 0;
      },
      20000);
  platform::SetTickClock(nullptr);
  ASSERT_TRUE(ended);
  const std::vector<std::string> requested = site_->RequestedSorted();
  EXPECT_EQ(std::count(requested.begin(), requested.end(), "http://site.test/b.html"), 3);
  EXPECT_EQ(C().ProjectOptions.TotalError, 1);
  EXPECT_EQ(C().ProjectOptions.TotalSaved, 3);
  EXPECT_NE(Item("b.html")->Flags & dfError, 0u);
  EXPECT_EQ(Item("b.html")->ErrorText, "Server error");
  EXPECT_EQ(C().ProjectState, kStateComplete);
  ExpectNoActiveCounts();
}

TEST_F(CrawlRunTest, ItemCommandsNeverRenumberItemsWhileARunHoldsThem) {
  C().ProgramOptions.NumConnection = 1;
  C().ApplyOptions();
  site_->Add("a.html", Held());
  C().StartProjectDownload();
  ASSERT_TRUE(PumpUntil([&] { return site_->RequestedSorted().size() == 2; }));
  const std::size_t count = C().DownloadList.Count();
  const TNodeId startNode = C().ContentTree.NodeOfItem(C().IdOf(*Item("index.html")));
  C().RestartSelectedItems(startNode);
  C().CompactDownloadList();
  EXPECT_EQ(C().DownloadList.Count(), count);
  EXPECT_EQ(Item("img.gif")->ListIndex, C().FindUrlInList("http://site.test/img.gif"));

  C().StopDownload();
  ASSERT_TRUE(RunEnds());
  // With the run over the command drops the page's subtree and runs it again.
  site_->Add("a.html", Page("a"));
  view_.Clear();
  C().RestartSelectedItems(startNode);
  EXPECT_EQ(C().ProjectState, kStateItemCommands);
  EXPECT_EQ(C().DownloadList.Count(), 1u);
  ASSERT_TRUE(RunEnds());
  EXPECT_EQ(C().ProjectState, kStateDownloadComplete);
  EXPECT_EQ(C().DownloadList.Count(), 4u);
  ExpectNoActiveCounts();
}

// Dropping a page's subtree and emptying the project tell the view before and
// after the tree changes, as an item model's begin and end calls need them:
// the nodes are still there at the first call and gone at the second.
TEST_F(CrawlRunTest, NodeRemovalsAreAnnouncedBeforeAndAfterTheTreeChanges) {
  C().StartProjectDownload();
  ASSERT_TRUE(RunEnds());
  const TNodeId startNode = C().ContentTree.NodeOfItem(C().IdOf(*Item("index.html")));
  const std::vector<TNodeId> children = C().ContentTree.Find(startNode)->Children;
  ASSERT_EQ(children.size(), 3u);  // a.html, b.html, img.gif
  std::vector<std::string> seen;
  view_.Clear();
  view_.OnEvent = [&](const TRecordingCrawlView::TEvent& e) {
    if (e.Kind == "ContentNodesAboutToBeRemoved") {
      EXPECT_EQ(e.Id, startNode);
      EXPECT_EQ(e.Value, 3);
      for (const TNodeId n : children) EXPECT_NE(C().ContentTree.Find(n), nullptr);
    } else if (e.Kind == "ContentNodesRemoved") {
      EXPECT_EQ(e.Id, startNode);
      for (const TNodeId n : children) EXPECT_EQ(C().ContentTree.Find(n), nullptr);
    } else if (e.Kind == "ItemRemoved") {
      EXPECT_GE(C().DownloadList.IndexOf(e.Id), 0) << "an item removed is still readable";
    } else if (e.Kind == "ContentAboutToBeReset") {
      EXPECT_NE(C().ContentTree.Root(), kNoNode);
    } else if (e.Kind == "ContentReset") {
      EXPECT_EQ(C().ContentTree.Root(), e.Id);
    } else {
      return;
    }
    seen.push_back(e.Kind);
  };
  C().RestartSelectedItems(startNode);
  EXPECT_EQ(seen, (std::vector<std::string>{"ContentNodesAboutToBeRemoved", "ContentNodesRemoved",
                                            "ItemRemoved", "ItemRemoved", "ItemRemoved"}));
  ASSERT_TRUE(RunEnds());

  seen.clear();
  C().ResetCounters();
  EXPECT_EQ(C().ContentTree.Count(), 0u);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], "ContentAboutToBeReset");
  EXPECT_EQ(seen.back(), "ContentReset");
  view_.OnEvent = nullptr;
}

// The closing summary waits for the person like the countdown: a scheduled
// run that comes due meanwhile starts nothing behind it.
TEST_F(CrawlRunTest, NoScheduledRunStartsWhileTheSummaryWaits) {
  bool startedDuringSummary = false;
  bool summarySeen = false;
  view_.OnEvent = [&](const TRecordingCrawlView::TEvent& e) {
    if (e.Kind != "ShowMessage" || e.Text.find("Project complete") == std::string::npos) return;
    summarySeen = true;
    // A timer tick while the message box is up, with a one-time run overdue.
    TProjectSchedule& schedule = C().ProjectOptions.Schedule;
    schedule.Kind = 1;
    schedule.NextRun = C().Now() - 1;
    const std::size_t started = view_.Count("RunStarted");
    C().SystemTimerTick();
    startedDuringSummary = view_.Count("RunStarted") != started || schedule.Kind != 1;
    schedule.Kind = 0;
  };
  C().StartProjectDownload();
  ASSERT_TRUE(RunEnds());
  view_.OnEvent = nullptr;
  EXPECT_TRUE(summarySeen);
  EXPECT_FALSE(startedDuringSummary);
  EXPECT_FALSE(C().Gate().Held());
}

TEST_F(CrawlRunTest, AfterRunActionsComeOnceAfterACompleteRun) {
  struct TCase {
    int32_t Shutdown, Exit, Disconnect;
    bool Modem;
    int32_t Answer;
    bool Right;
    std::vector<int32_t> Countdowns;
    int Shutdowns, HangUps;
    bool Closed, Summary, RefusedText;
  };
  const TCase cases[] = {
      {1, 0, 0, false, kResultOk, true, {kCountdownShutdown}, 1, 0, true, false, false},
      {1, 0, 0, false, kResultOk, false, {kCountdownShutdown}, 0, 0, true, false, true},
      {1, 0, 0, false, kResultCancel, true, {kCountdownShutdown}, 0, 0, false, true, false},
      {0, 1, 0, false, kResultOk, true, {kCountdownExit}, 0, 0, true, false, false},
      {0, 1, 0, false, kResultCancel, true, {kCountdownExit}, 0, 0, false, true, false},
      {0, 0, 1, true, kResultOk, true, {kCountdownHangUp}, 0, 1, false, true, false},
      {0, 0, 1, false, kResultOk, true, {}, 0, 0, false, true, false},
  };
  int n = 0;
  for (const TCase& test : cases) {
    SCOPED_TRACE(n++);
    TearDown();
    SetUp();
    TFakeDialUpLine line;
    line.Connected = test.Modem;
    C().SetDialUpLine(&line);
    C().ProgramOptions.Shutdown = test.Shutdown;
    C().ProgramOptions.ExitProgram = test.Exit;
    C().ProgramOptions.Disconnect = test.Disconnect;
    view_.CountdownResult = test.Answer;
    shutdown_.Right = test.Right;
    C().StartProjectDownload();
    ASSERT_TRUE(RunEnds());
    // A late second end message changes nothing.
    platform::PostMessage(C().Window(), WM_PROJECTDONE, 0, 0);
    platform::PumpPending();
    EXPECT_EQ(view_.Count("RunEnded"), 1u);
    EXPECT_EQ(view_.Countdowns, test.Countdowns);
    EXPECT_EQ(shutdown_.Shutdowns, test.Shutdowns);
    EXPECT_EQ(line.HangUps, test.HangUps);
    EXPECT_EQ(view_.Count("CloseMainWindow"), test.Closed ? 1u : 0u);
    const bool summary = std::any_of(view_.Messages.begin(), view_.Messages.end(), [](const std::string& m) {
      return m.rfind("Project complete", 0) == 0;
    });
    EXPECT_EQ(summary, test.Summary);
    const bool refused = std::find(view_.Messages.begin(), view_.Messages.end(),
                                   std::string(kNoShutdownText)) != view_.Messages.end();
    EXPECT_EQ(refused, test.RefusedText);
    EXPECT_EQ(store_.DataSaves, 1);
    C().SetDialUpLine(nullptr);
  }
}

TEST_F(CrawlRunTest, AStoppedRunNeitherShutsDownNorExits) {
  C().ProgramOptions.Shutdown = 1;
  C().ProgramOptions.ExitProgram = 1;
  site_->Add("a.html", Held());
  C().StartProjectDownload();
  ASSERT_TRUE(
      PumpUntil([&] { return Item("a.html") != nullptr && (Item("a.html")->Flags & dfRequesting) != 0; }));
  C().StopDownload();
  ASSERT_TRUE(RunEnds());
  EXPECT_TRUE(view_.Countdowns.empty());
  EXPECT_EQ(view_.Count("CloseMainWindow"), 0u);
}

TEST_F(CrawlRunTest, DialUpComesFirstAndAFailedDialAbortsTheRun) {
  TFakeDialUpLine line;
  C().SetDialUpLine(&line);
  C().ProgramOptions.EnableDialUp = 1;
  C().ProgramOptions.DialupName = "isp";
  C().ProgramOptions.DialupRedial = 1;
  C().ProgramOptions.DialupRedialTimes = 3;
  view_.DialUpResult = 7;
  C().StartProjectDownload();
  ASSERT_EQ(view_.DialUps.size(), 1u);
  EXPECT_EQ(view_.DialUps[0].EntryName, "isp");
  EXPECT_EQ(view_.DialUps[0].RedialTimes, 3);
  EXPECT_EQ(view_.Messages, std::vector<std::string>{std::string(kNoConnectionText)});
  EXPECT_EQ(C().ProjectState, kStateReady);
  EXPECT_TRUE(C().DownloadList.Empty());

  view_.DialUpResult = kResultOk;
  C().StartProjectDownload();
  ASSERT_TRUE(RunEnds());
  EXPECT_EQ(C().ProjectState, kStateComplete);

  // Already online through the modem: no dialling.
  line.Connected = true;
  view_.DialUps.clear();
  EXPECT_TRUE(C().DialUpIfNeeded());
  EXPECT_TRUE(view_.DialUps.empty());
}

// The start modes on a list whose items ended in every way, with the items
// handed to a recording sink instead of the manager.
class StartModeTest : public CrawlRunTest {
 protected:
  void SetUp() override {
    CrawlRunTest::SetUp();
    C().SetDownloadSink(&sink_);
    const TNodeId root = C().ContentTree.Root();
    const auto add = [&](const std::string& path, uint32_t flags) {
      TDownload* item = C().AddDownloadItem("http://site.test/" + path, "", kScopeInside, root, 1, "", "");
      item->Flags = flags;
      item->Size = 100;
      return item;
    };
    add("saved.html", dfDone);
    add("error.html", dfError);
    add("none.html", dfQueued);
    add("cancelled.html", dfCanceled);
    add("other.html", dfOtherSite);
    add("limited.zip", dfSizeLimit);
    C().QueueNewItems();
    sink_.Urls.clear();
    C().ProjectOptions.TotalSaved = 1;
    C().ProjectOptions.TotalError = 1;
    C().ProjectOptions.TotalFiltered = 2;
    C().ProjectOptions.TotalSize = 100;
    C().SetProjectState(kStateStopped);
  }
  std::vector<std::string> Handed() const {
    std::vector<std::string> names;
    for (const std::string& url : sink_.Urls) names.push_back(url.substr(url.rfind('/') + 1));
    return names;
  }
  TRecordingSink sink_;
};

TEST_F(StartModeTest, EachModeQueuesItsItemsWithItsFlag) {
  struct TCase {
    int32_t Mode;
    std::vector<std::string> Handed;
    uint32_t Flag;
    int32_t Saved, Errors, Filtered;
  };
  // A size-limited item is judged again, so it leaves the filtered count.
  const TCase cases[] = {
      {kModeContinue, {"none.html", "cancelled.html", "limited.zip"}, dfResume, 1, 1, 1},
      {kModeUpdate, {"saved.html"}, dfUpdate, 0, 1, 2},
      {kModeRecover, {"error.html", "none.html", "cancelled.html", "limited.zip"}, dfResume, 1, 0, 1},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Mode);
    TearDown();
    SetUp();
    C().StartDownload(test.Mode);
    EXPECT_EQ(C().ProjectState, kStateRunning);
    EXPECT_EQ(Handed(), test.Handed);
    for (const std::string& name : test.Handed) {
      EXPECT_NE(Item(name)->Flags & test.Flag, 0u) << name;
      EXPECT_EQ(Item(name)->Flags & dfCanceled, 0u) << name;
    }
    EXPECT_EQ(C().ProjectOptions.TotalSaved, test.Saved);
    EXPECT_EQ(C().ProjectOptions.TotalError, test.Errors);
    EXPECT_EQ(C().ProjectOptions.TotalFiltered, test.Filtered);
    EXPECT_EQ(Item("limited.zip")->Flags & dfSizeLimit, test.Mode == kModeUpdate ? dfSizeLimit : 0u);
    if (test.Mode == kModeUpdate) {
      EXPECT_EQ(C().ProjectOptions.TotalSize, 0u);
    }
    C().SetProjectState(kStateStopped);
  }
}

TEST_F(StartModeTest, StartAndRestartSeedTheStartAddress) {
  // Restart (and the schedule) begin from an empty project.
  C().GoDownload();
  EXPECT_EQ(C().StartMode, kModeRestart);
  EXPECT_EQ(store_.OptionSaves, 1);
  EXPECT_EQ(C().ProjectOptions.ProjectFile, root_ + "/P.ZJX");
  EXPECT_EQ(Handed(), std::vector<std::string>{"index.html"});
  ASSERT_EQ(C().DownloadList.Count(), 1u);
  EXPECT_NE(C().DownloadList[0].Flags & dfRestart, 0u);
  EXPECT_EQ(C().DownloadList[0].Level, 0);
  EXPECT_EQ(C().ProjectOptions.TotalLink, 1);

  TearDown();
  SetUp();
  C().ProjectOptions.TotalSaved = 3;
  C().SetProjectState(kStateReady);
  C().DownloadList.Clear();
  C().ReindexItems();
  C().StartProjectDownload();
  EXPECT_EQ(C().StartMode, kModeStart);
  EXPECT_EQ(Handed(), std::vector<std::string>{"index.html"});
  EXPECT_EQ(C().ProjectOptions.TotalSaved, 0);
  EXPECT_EQ(C().DownloadList[0].Flags & dfRestart, 0u);
}

TEST_F(StartModeTest, StartOnAReadyProjectRunsTheStartItemItAlreadyHolds) {
  TDownload* start = C().AddDownloadItem(kStartUrl, "", kScopeInside, C().ContentTree.Root(), 0, "", "");
  ASSERT_NE(start, nullptr);
  start->Flags = dfDone;
  C().QueueNewItems();
  sink_.Urls.clear();
  const std::size_t count = C().DownloadList.Count();
  C().SetProjectState(kStateReady);
  C().StartProjectDownload();
  EXPECT_EQ(C().ProjectState, kStateRunning);
  EXPECT_EQ(Handed(), std::vector<std::string>{"index.html"});
  EXPECT_EQ(C().DownloadList.Count(), count);
  EXPECT_NE(start->Flags & dfQueued, 0u);
}

TEST_F(StartModeTest, ItemDoneCarriesTheItemsIdNotItsPosition) {
  TDownload* none = Item("none.html");
  none->Flags = dfDone;
  none->ContentType = "image/gif";
  platform::PostMessage(C().Window(), WM_ITEMDONE, C().IdOf(*none), 0);
  // Positions change before the message is handled.
  C().DownloadList.RemoveIf([](const TDownload& item) { return item.Url == "http://site.test/saved.html"; });
  C().ReindexItems();
  ASSERT_TRUE(PumpUntil([&] { return C().DownloadList.RowOf(C().IdOf(*none))->Caption == "Saved"; }));
  EXPECT_EQ(C().ProjectOptions.TotalSaved, 2);
  EXPECT_EQ(C().ProjectOptions.TotalMedia, 1);
  EXPECT_EQ(Item("error.html")->Flags, dfError);
}

TEST_F(StartModeTest, NothingLeftToDoCompletesAtOnce) {
  for (std::size_t i = 0; i < C().DownloadList.Count(); ++i) C().DownloadList[i].Flags = dfDone;
  C().StartDownload(kModeContinue);
  EXPECT_EQ(C().ProjectState, kStateComplete);
  EXPECT_TRUE(sink_.Urls.empty());
  EXPECT_FALSE(C().RateTimerOn);
}

// The clocks and the system timer with a wall clock the test moves.
class RunClockTest : public StartModeTest {
 protected:
  void SetUp() override {
    StartModeTest::SetUp();
    C().Now = [this] { return now_; };
  }
  void TickAt(TDateTime at) {
    now_ = at;
    C().SystemTimerTick();
  }
  TDateTime now_ = 0;
};

TEST_F(RunClockTest, DisconnectTimeStopsARunOnceWhenCrossed) {
  const TDateTime monday = platform::EncodeDate(2026, 12, 14);
  C().ProgramOptions.DisconnectTime = platform::EncodeTime(10, 0, 0);
  TickAt(monday + platform::EncodeTime(9, 59, 58));
  C().StartDownload(kModeContinue);
  TickAt(monday + platform::EncodeTime(9, 59, 59));
  EXPECT_FALSE(C().Manager().Stopping());
  TickAt(monday + platform::EncodeTime(10, 0, 1));
  EXPECT_TRUE(C().Manager().Stopping());

  // Later runs of the same day are left alone.
  C().SetProjectState(kStateStopped);
  C().StartDownload(kModeContinue);
  EXPECT_FALSE(C().Manager().Stopping());
  for (int second = 2; second < 10; ++second) TickAt(monday + platform::EncodeTime(10, 0, second));
  TickAt(monday + platform::EncodeTime(15, 0, 0));
  EXPECT_FALSE(C().Manager().Stopping());
  // The next day's crossing acts again, also across a long silence.
  TickAt(monday + 1 + platform::EncodeTime(11, 0, 0));
  EXPECT_TRUE(C().Manager().Stopping());

  // A crossing after the run completed does nothing, then or later.
  C().SetProjectState(kStateComplete);
  C().Manager().Reset();
  TickAt(monday + 2 + platform::EncodeTime(10, 0, 5));
  C().SetProjectState(kStateRunning);
  TickAt(monday + 2 + platform::EncodeTime(10, 0, 6));
  EXPECT_FALSE(C().Manager().Stopping());
}

TEST_F(RunClockTest, WeeklyScheduleFiresOnlyOnAChosenDayAtItsTime) {
  const TDateTime monday = platform::EncodeDate(2026, 12, 14);
  TProjectSchedule& s = C().ProjectOptions.Schedule;
  s.Kind = 3;
  s.Days = {};
  s.Days[0] = true;                                             // Monday
  s.NextRun = platform::EncodeDateTime(2026, 11, 30, 9, 0, 0);  // two weeks back

  // Monday before the time: not yet, however old the next run.
  TickAt(monday + platform::EncodeTime(8, 0, 0));
  EXPECT_TRUE(sink_.Urls.empty());
  EXPECT_DOUBLE_EQ(s.NextRun, monday + platform::EncodeTime(9, 0, 0));
  TickAt(monday + platform::EncodeTime(9, 0, 1));
  EXPECT_EQ(Handed(), std::vector<std::string>{"index.html"});
  EXPECT_EQ(C().ProjectState, kStateRunning);
  EXPECT_DOUBLE_EQ(s.NextRun, monday + 7 + platform::EncodeTime(9, 0, 0));
  TickAt(monday + platform::EncodeTime(9, 0, 2));
  EXPECT_EQ(sink_.Urls.size(), 1u);

  // A next run left in a past week, seen on a day not chosen: moved on, no run.
  C().SetProjectState(kStateStopped);
  sink_.Urls.clear();
  s.NextRun = platform::EncodeDateTime(2026, 11, 30, 9, 0, 0);
  TickAt(monday + 1 + platform::EncodeTime(10, 0, 0));
  EXPECT_TRUE(sink_.Urls.empty());
  EXPECT_DOUBLE_EQ(s.NextRun, monday + 7 + platform::EncodeTime(9, 0, 0));

  // No day chosen: never.
  s.Days = {};
  s.NextRun = platform::EncodeDateTime(2026, 11, 30, 9, 0, 0);
  TickAt(monday + platform::EncodeTime(9, 30, 0));
  EXPECT_TRUE(sink_.Urls.empty());
}

TEST_F(RunClockTest, DailyAndOnceSchedules) {
  const TDateTime day = platform::EncodeDate(2026, 12, 14);
  TProjectSchedule& s = C().ProjectOptions.Schedule;
  s.Kind = 2;
  s.NextRun = day - 3 + platform::EncodeTime(9, 0, 0);
  TickAt(day + platform::EncodeTime(10, 0, 0));
  EXPECT_EQ(sink_.Urls.size(), 1u);
  // While the run goes on, later ticks only move the next run on.
  TickAt(day + platform::EncodeTime(10, 0, 1));
  TickAt(day + platform::EncodeTime(10, 0, 2));
  EXPECT_EQ(sink_.Urls.size(), 1u);
  EXPECT_DOUBLE_EQ(s.NextRun, day + platform::EncodeTime(9, 0, 0));

  C().SetProjectState(kStateStopped);
  sink_.Urls.clear();
  s.Kind = 1;
  s.NextRun = day + platform::EncodeTime(11, 0, 0);
  TickAt(day + platform::EncodeTime(10, 59, 59));
  EXPECT_TRUE(sink_.Urls.empty());
  TickAt(day + platform::EncodeTime(11, 0, 1));
  EXPECT_EQ(sink_.Urls.size(), 1u);
  EXPECT_EQ(s.Kind, 0);
}

TEST_F(RunClockTest, ScheduledRunDuringItemCommandsStartsWhenTheyEnd) {
  const TDateTime day = platform::EncodeDate(2026, 12, 14);
  C().SetProjectState(kStateItemCommands);
  TProjectSchedule& s = C().ProjectOptions.Schedule;
  s.Kind = 1;
  s.NextRun = day;
  TickAt(day + platform::EncodeTime(1, 0, 0));
  EXPECT_TRUE(sink_.Urls.empty());
  C().ProjectFinished(false);
  EXPECT_EQ(C().ProjectState, kStateDownloadComplete);
  ASSERT_TRUE(PumpUntil([&] { return !sink_.Urls.empty(); }));
  EXPECT_EQ(C().ProjectState, kStateRunning);
}

TEST_F(RunClockTest, ElapsedTimeAndSpeedNeverDivideByZero) {
  now_ = platform::EncodeDate(2026, 12, 14);
  C().StartDownload(kModeContinue);
  C().RunBytes = 4096;
  C().SecondBytes = 4096;
  C().RateTimerTick();  // no second has passed yet
  EXPECT_EQ(C().RunElapsed, 0);
  EXPECT_EQ(view_.Count("SpeedChanged"), 0u);
  EXPECT_EQ(view_.Count("AverageSpeedChanged"), 0u);

  now_ += 2.0 / 86400;
  C().RateTimerTick();
  EXPECT_EQ(C().RunElapsed, 2);
  ASSERT_EQ(view_.Count("SpeedChanged"), 1u);
  EXPECT_EQ(C().SecondBytes, 0);

  // A run that ends within its first second shows no average, and no failure.
  view_.Clear();
  C().RunElapsed = 0;
  C().ProjectFinished(false);
  EXPECT_EQ(view_.Count("AverageSpeedChanged"), 0u);
  EXPECT_EQ(view_.Count("RunEnded"), 1u);
}

// Makes `c`'s project "P" in `root` a fresh one that mirrors `url` and
// everything below it on real workers over `connections` connections, its
// saves counted by `store`; `more` sets what a test needs besides.
void SetUpLoopbackProject(TCrawlController& c, const std::string& root, const std::string& url,
                          int32_t connections, IProjectStore& store,
                          const std::function<void(TCrawlController&)>& more = {}) {
  c.ProjectOptions = TJXprojectOption{};
  testsupport::AllowEveryFileType(c.ProjectOptions);
  c.ProjectOptions.ProjectName = "P";
  c.ProjectOptions.Url = url;
  c.ProjectOptions.RootPath = root + "/";
  c.ProjectOptions.ProjectFolder = root + "/P/";
  c.ProjectOptions.FollowedPageLocation = kLocationSite;
  c.ProjectOptions.FollowedMediaLocation = kLocationAnywhere;
  c.ProjectOptions.LevelLimit = -1;
  c.ProgramOptions.DownloadDelay = 0;
  c.ProgramOptions.NumConnection = connections;
  c.ProgramOptions.TimeOut = 10;
  if (more) more(c);
  c.LoadUrlFilters();
  c.ApplyOptions();
  c.SetProjectStore(&store);
  c.ResetProjectTree("P");
  c.SetProjectState(kStateReady);
}

// The whole road with the real item threads against nginx on loopback.
TEST(CrawlRunNginx, MirrorsASmallSiteWithRedirectLoginAndMissingPage) {
  testsupport::TNginx nginx = testsupport::StartNginx();
  ASSERT_TRUE(nginx.process) << nginx.error;
  const std::string site = nginx.SiteDir();
  const auto put = [&](const std::string& path, const std::string& body) {
    std::filesystem::create_directories(std::filesystem::path(site + "/" + path).parent_path());
    std::ofstream(site + "/" + path, std::ios::binary) << body;
  };
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>(i * 7 % 256);
  put("index.html",
      "<a href=\"a.html\">A</a> <img src=\"pic.gif\"> <a href=\"moved\">M</a> <a href=\"gone.html\">G</a> "
      "<a href=\"private/p.html\">P</a>");
  put("a.html", "<a href=\"index.html\">home</a>");
  put("pic.gif", binary);
  put("target.html", "<p>target</p>");
  put("private/p.html", "<p>secret page</p>");

  char pattern[] = "/tmp/jxcrawlnginxXXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  TRecordingCrawlView view;
  view.LoginResult = kResultOk;
  view.LoginUser = "alice";
  view.LoginPassword = "secret";
  TCountingStore store;
  {
    TCrawlController c(view);
    const std::string host = "127.0.0.1:" + std::to_string(nginx.port);
    SetUpLoopbackProject(c, root, "http://" + host + "/index.html", 3, store,
                         [](TCrawlController& c) { c.ProjectOptions.Authentication = 1; });
    c.StartProjectDownload();
    ASSERT_TRUE(PumpUntil([&] { return view.Count("RunEnded") > 0; }, 30000));

    const std::string mirror = root + "/P/127.0.0.1@" + std::to_string(nginx.port) + "/";
    EXPECT_EQ(c.ProjectState, kStateComplete);
    EXPECT_EQ(ReadFile(mirror + "pic.gif"), binary);
    EXPECT_EQ(ReadFile(mirror + "target.html"), "<p>target</p>");
    EXPECT_EQ(ReadFile(mirror + "private/p.html"), "<p>secret page</p>");
    EXPECT_EQ(view.LoginSites.size(), 1u);
    const int32_t gone = c.FindUrlInList("http://" + host + "/gone.html");
    ASSERT_GE(gone, 0);
    EXPECT_NE(c.DownloadList[static_cast<std::size_t>(gone)].Flags & dfError, 0u);
    EXPECT_EQ(c.ProjectOptions.TotalError, 1);
    EXPECT_EQ(view.Count("RunEnded"), 1u);
    EXPECT_EQ(store.DataSaves, 1);
    for (std::size_t i = 0; i < c.DownloadList.Count(); ++i) EXPECT_EQ(c.DownloadList[i].ChildActive, 0);
    bool partial = false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      partial = partial || entry.path().extension() == ".JX";
    }
    EXPECT_FALSE(partial);
  }
  // Each address was asked for once (the protected page again with its login).
  const std::string log = ReadFile(nginx.AccessLog());
  const auto requests = [&](const std::string& path) {
    std::size_t n = 0;
    for (std::size_t at = log.find("GET " + path + " "); at != std::string::npos;
         at = log.find("GET " + path + " ", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(requests("/index.html"), 1u);
  EXPECT_EQ(requests("/a.html"), 1u);
  EXPECT_EQ(requests("/pic.gif"), 1u);
  EXPECT_EQ(requests("/target.html"), 1u);
  EXPECT_EQ(requests("/private/p.html"), 2u);
  std::error_code error;
  std::filesystem::remove_all(root, error);
}

// A site on loopback whose answers the test changes between runs. Each
// answer goes out whole and its connection closes after it, but a held one
// keeps the connection open and silent until the client lets go; an address
// with no answer is not found. Once closed, every connection is refused.
class TChangingSite {
 public:
  struct TAnswer {
    std::string Bytes;
    bool Hold = false;
  };
  static TAnswer Ok(const std::string& body, const std::string& type = "text/html") {
    return {"HTTP/1.1 200 OK\r\nContent-Type: " + type +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body};
  }
  static TAnswer NotFound() {
    return {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  }
  static TAnswer Moved(const std::string& to) {
    return {"HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  }
  // A page that announces more than it sends; held, it sends no more.
  static TAnswer Short(bool hold = false) {
    return {
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1000\r\nConnection: "
        "close\r\n\r\n<p>cut",
        hold};
  }

  TChangingSite()
      : server_(std::make_unique<testsupport::TLoopbackServer>([this](testsupport::TConn& c) { Serve(c); })) {
    port_ = server_->Port();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string Mirror(const std::string& root) const {
    return root + "/P/127.0.0.1@" + std::to_string(port_) + "/";
  }
  void Set(const std::string& path, TAnswer answer) {
    std::lock_guard<std::mutex> guard(lock_);
    answers_[path] = std::move(answer);
  }
  void Close() { server_->Stop(); }
  // The paths asked for since the last call.
  std::set<std::string> TakeRequested() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(requested_, {});
  }

 private:
  void Serve(testsupport::TConn& conn) {
    std::string request;
    if (!testsupport::ReadHttpRequest(conn, request)) return;
    TAnswer answer = NotFound();
    {
      std::lock_guard<std::mutex> guard(lock_);
      const std::string target = testsupport::RequestTarget(request);
      requested_.insert(target);
      const auto found = answers_.find(target);
      if (found != answers_.end()) answer = found->second;
    }
    if (!conn.Send(answer.Bytes)) return;
    if (answer.Hold) conn.WaitForEof();
    conn.Close();
  }

  std::mutex lock_;
  std::map<std::string, TAnswer> answers_;
  std::set<std::string> requested_;
  uint16_t port_ = 0;
  std::unique_ptr<testsupport::TLoopbackServer> server_;
};

// A restart that fails, whichever way, leaves the copy as it was: every
// saved file keeps its bytes (one named like a partial file too), and nothing
// takes the old page for a new one: its links are not followed and nothing of
// it is counted. A restart that succeeds replaces the file and parses the new
// page as any run does. Both ways in: Restart of the project from its start
// page, and Restart of a selected item.
TEST(CrawlRestart, TheCopyKeepsEverySavedFileUntilAWholeNewOneReplacesIt) {
  using TAnswer = TChangingSite::TAnswer;
  struct TCase {
    const char* Name;
    bool Selected;  // the item command restarts a.html; else the project restarts from index.html
    std::map<std::string, TAnswer> Answers;  // what the site answers during the restart
    bool ServerGone = false;
    bool Cancel = false;  // the person cancels the item once its first bytes are in
    int32_t FileSizeMax = 0;
    int32_t SpaceLimit = 0;
    std::string Replacement;  // what replaces the restarted file; "": its old bytes stay
  };
  const std::string newPage = "<p>new</p> <a href=\"new.html\">N</a>";
  const auto restarted = [](bool selected) { return std::string(selected ? "/a.html" : "/index.html"); };
  const auto only = [&](bool selected, TAnswer answer) {
    return std::map<std::string, TAnswer>{{restarted(selected), std::move(answer)}};
  };
  const auto saved = [&](bool selected) {
    return std::map<std::string, TAnswer>{{restarted(selected), TChangingSite::Ok(newPage)},
                                          {"/new.html", TChangingSite::Ok("<p>new page</p>")}};
  };
  const auto toMissing = [&](bool selected) {
    return std::map<std::string, TAnswer>{{restarted(selected), TChangingSite::Moved("/gone.html")}};
  };
  const auto movedAndSaved = [&](bool selected) {
    return std::map<std::string, TAnswer>{{restarted(selected), TChangingSite::Moved("/moved.html")},
                                          {"/moved.html", TChangingSite::Ok(newPage)},
                                          {"/new.html", TChangingSite::Ok("<p>new page</p>")}};
  };
  const std::string big(4000, 'b');
  std::vector<TCase> cases;
  for (const bool selected : {false, true}) {
    cases.push_back({"server gone, retries exhausted", selected, {}, true});
    cases.push_back({"not found", selected, only(selected, TChangingSite::NotFound())});
    cases.push_back({"body cut short", selected, only(selected, TChangingSite::Short())});
    cases.push_back({"redirected to a missing page", selected, toMissing(selected)});
    cases.push_back({"saved anew", selected, saved(selected), false, false, 0, 0, newPage});
    cases.push_back({"redirected and saved at its new address", selected, movedAndSaved(selected), false,
                     false, 0, 0, RedirectPageText("moved.html")});
  }
  cases.push_back({"cancelled", false, only(false, TChangingSite::Short(true)), false, true});
  cases.push_back({"over the size limit", false, only(false, TChangingSite::Ok(big)), false, false, 1});
  cases.push_back({"no free space", false, only(false, TChangingSite::Ok(big)), false, false, 0, 1 << 30});
  cases.push_back(
      {"redirected round a loop",
       false,
       {{"/index.html", TChangingSite::Moved("/b.html")}, {"/b.html", TChangingSite::Moved("/index.html")}}});
  cases.push_back({"redirected past the size limit",
                   false,
                   {{"/index.html", TChangingSite::Moved("/b.html")}, {"/b.html", TChangingSite::Ok(big)}},
                   false,
                   false,
                   1});

  const std::vector<std::string> files = {"index.html", "a.html", "b.html", "c.html", "notes.JX"};
  for (const TCase& test : cases) {
    SCOPED_TRACE(std::string(test.Name) + (test.Selected ? " (selected item)" : " (project)"));
    testsupport::TScratchDir scratch;
    const std::string root = scratch.Path();
    TChangingSite site;
    site.Set("/index.html", TChangingSite::Ok("<a href=\"a.html\">A</a> <a href=\"b.html\">B</a> "
                                              "<a href=\"notes.JX\">N</a>"));
    site.Set("/a.html", TChangingSite::Ok("<p>old a</p>"));
    // Were the old page taken for a new one, its link would become an item.
    site.Set("/b.html", TChangingSite::Ok("<p>old b</p> <a href=\"c.html\">C</a>"));
    site.Set("/c.html", TChangingSite::Ok("<p>old c</p>"));
    site.Set("/notes.JX", TChangingSite::Ok("old notes", "text/plain"));
    const std::string mirror = site.Mirror(root);

    TRecordingCrawlView view;
    TCountingStore store;
    TCrawlController c(view);
    SetUpLoopbackProject(c, root, site.Url("/index.html"), 2, store, [](TCrawlController& c) {
      c.ProgramOptions.RetryFail = 0;
      c.ProgramOptions.SpaceLimit = 0;
    });
    c.StartProjectDownload();
    ASSERT_TRUE(PumpUntil([&] { return view.Count("RunEnded") > 0; }, 30000));
    ASSERT_EQ(c.ProjectState, kStateComplete);
    std::map<std::string, std::string> old;
    for (const std::string& name : files) {
      old[name] = ReadFile(mirror + name);
      ASSERT_FALSE(old[name].empty()) << name;
    }
    const int32_t savedBefore = c.ProjectOptions.TotalSaved;
    const std::size_t itemsBefore = c.DownloadList.Count();

    for (const auto& [path, answer] : test.Answers) site.Set(path, answer);
    if (test.ServerGone) site.Close();
    c.ProjectOptions.FileSizeMax = test.FileSizeMax;
    c.ProgramOptions.SpaceLimit = test.SpaceLimit;
    c.ProgramOptions.RetryFail = 1;
    c.ProgramOptions.RetryFailTimes = 2;
    c.ApplyOptions();
    view.Clear();
    const std::string url = site.Url(restarted(test.Selected));
    if (test.Selected) {
      const int32_t at = c.FindUrlInList(url);
      ASSERT_GE(at, 0);
      c.RestartSelectedItems(c.ContentTree.NodeOfItem(c.DownloadList.IdAt(static_cast<std::size_t>(at))));
    } else {
      c.GoDownload();
    }
    bool cancelled = false;
    ASSERT_TRUE(PumpUntil(
        [&] {
          if (test.Cancel && !cancelled && c.RunBytes > 0) {
            for (int32_t slot = 0; slot < c.Manager().SlotCount(); ++slot) {
              if (c.Manager().IsSlotBusy(slot) == 1) c.StopConnection(slot);
            }
            cancelled = true;
          }
          return view.Count("RunEnded") > 0;
        },
        30000));
    EXPECT_EQ(cancelled, test.Cancel);

    // The restarted item is known by its first address, or by where it moved.
    const int32_t at = c.FindUrlInList(url);
    ASSERT_GE(at, 0);
    const TDownload& item = c.DownloadList[static_cast<std::size_t>(at)];
    const std::string name = restarted(test.Selected).substr(1);
    for (const std::string& file : files) {
      if (file == name && !test.Replacement.empty()) continue;
      EXPECT_EQ(ReadFile(mirror + file), old[file]) << file;
    }
    if (!test.Replacement.empty()) {
      EXPECT_EQ(ReadFile(mirror + name), test.Replacement);
      // The new page, at the restarted name or where a redirect moved it, is parsed as in any run.
      EXPECT_NE(item.Flags & dfDone, 0u);
      EXPECT_EQ(ReadFile(item.SaveAs), newPage);
      const int32_t added = c.FindUrlInList(site.Url("/new.html"));
      ASSERT_GE(added, 0);
      EXPECT_NE(c.DownloadList[static_cast<std::size_t>(added)].Flags & dfDone, 0u);
      EXPECT_EQ(ReadFile(mirror + "new.html"), "<p>new page</p>");
      continue;
    }
    EXPECT_EQ(item.Flags & dfDone, 0u);
    // No moved page is left waiting for a place it will not take.
    EXPECT_EQ(ReadFile(mirror + name + ".JX").find("File moved"), std::string::npos);
    if (test.Selected) {
      EXPECT_EQ(c.DownloadList.Count(), itemsBefore);
      EXPECT_EQ(c.ProjectOptions.TotalSaved, savedBefore - 1);
    } else {
      EXPECT_EQ(c.DownloadList.Count(), 1u);
      EXPECT_EQ(c.ProjectOptions.TotalSaved, 0);
      EXPECT_EQ(c.ProjectOptions.TotalSize, 0u);
    }
  }
}

// Pages that now answer with a redirect to a page the site no longer has.
// Whichever mode meets them, after whichever run, and whatever that run left
// in the item list (items whose redirects came to nothing, addresses known
// only while the program runs, the list read back from the project file, or
// one an older version saved with its items moved to the missing pages), every
// saved page keeps every byte, nothing but the saved pages is in the copy, and
// an item whose page was asked for and not had is not reported saved.
TEST(CrawlRedirectToMissing, EverySavedPageKeepsItsBytesInEveryModeAfterAnyRun) {
  enum TBefore { kStarted, kRestarted, kOlderList };
  struct TCase {
    TBefore Before;
    bool Reopened;   // the project is closed and opened again between the two runs
    bool OneTarget;  // every page moved to the one missing page; else each to its own
    int32_t Mode;    // the run that follows
  };
  const char* const beforeNames[] = {"after Start", "after Restart", "after an older version's Restart"};
  const char* const modeNames[] = {"Start", "Restart", "Continue", "Update", "Recover"};
  std::vector<TCase> cases;
  for (const TBefore before : {kStarted, kRestarted, kOlderList}) {
    for (const bool reopened : {false, true}) {
      for (const bool oneTarget : {false, true}) {
        // The older version's list is only ever met read back from its file.
        if (before == kOlderList && (!reopened || oneTarget)) continue;
        for (const int32_t mode : {kModeStart, kModeRestart, kModeContinue, kModeUpdate, kModeRecover})
          cases.push_back({before, reopened, oneTarget, mode});
      }
    }
  }
  const std::vector<std::string> pages = {"index.html", "a.html", "b.html", "c.html"};
  const auto target = [](bool oneTarget, const std::string& page) {
    return oneTarget ? std::string("/gone.html") : "/gone/" + page;
  };

  // One opening of the project: what a person has between starting the
  // program and closing it.
  struct TOpened {
    TRecordingCrawlView View;
    TCrawlController C{View};
    testsupport::TFakeProjectWindow Window;
    TProjectSession Session{C, Window};
  };
  const auto prepare = [](TCrawlController& c) {
    testsupport::SetLoopbackRunOptions(c.ProgramOptions, 2);
    c.ApplyOptions();
  };
  const auto run = [](TOpened& p, int32_t mode) {
    p.View.Clear();
    if (mode == kModeRestart)
      p.C.GoDownload();
    else
      p.C.StartDownload(mode);
    return PumpUntil([&] { return p.View.Count("RunEnded") > 0; }, 30000);
  };

  for (const TCase& test : cases) {
    SCOPED_TRACE(std::string(modeNames[test.Mode]) + " " + beforeNames[test.Before] +
                 (test.Reopened ? ", reopened" : "") + (test.OneTarget ? ", one missing page" : ""));
    testsupport::TScratchDir scratch;
    TChangingSite site;
    site.Set("/index.html", TChangingSite::Ok("<a href=\"a.html\">A</a> <a href=\"b.html\">B</a>"));
    site.Set("/a.html", TChangingSite::Ok("<p>a</p>"));
    site.Set("/b.html", TChangingSite::Ok("<p>b</p> <a href=\"c.html\">C</a>"));
    site.Set("/c.html", TChangingSite::Ok("<p>c</p>"));
    const std::string mirror = site.Mirror(scratch.Path());

    auto project = std::make_unique<TOpened>();
    prepare(project->C);
    TJXprojectOption options;
    options.ProjectName = "P";
    options.RootPath = scratch.Path();
    options.Url = site.Url("/index.html");
    options.LevelLimit = -1;
    options.FollowedPageLocation = kLocationSite;
    options.FollowedMediaLocation = kLocationAnywhere;
    testsupport::AllowEveryFileType(options);
    ASSERT_TRUE(CreateProject(project->Session, options));
    const std::string file = project->C.ProjectOptions.ProjectFile;
    ASSERT_TRUE(run(*project, kModeStart));
    ASSERT_EQ(project->C.ProjectState, kStateComplete);
    std::map<std::string, std::string> saved;
    for (const std::string& page : pages) {
      saved[page] = ReadFile(mirror + page);
      ASSERT_FALSE(saved[page].empty()) << page;
    }

    // The start page stays as it was; the others now lead to nothing.
    for (const std::string& page : {"a.html", "b.html", "c.html"})
      site.Set("/" + page, TChangingSite::Moved(target(test.OneTarget, page)));
    if (test.Before == kOlderList) {
      // What a Restart of an older version left: each item moved to its
      // missing page and failed there, its first address forgotten.
      TCrawlController& c = project->C;
      for (const std::string& page : {"a.html", "b.html", "c.html"}) {
        const int32_t at = c.FindUrlInList(site.Url("/" + page));
        ASSERT_GE(at, 0);
        TDownload& item = c.DownloadList[static_cast<std::size_t>(at)];
        item.Url = site.Url(target(false, page));
        item.SaveAs = mirror + target(false, page).substr(1);
        item.Flags = dfMoved | dfError;
        item.ErrorText = "Not Found";
      }
      c.ReindexItems();
      ASSERT_TRUE(SaveProject(project->Session));
    } else {
      ASSERT_TRUE(run(*project, test.Before == kRestarted ? kModeRestart : kModeStart));
    }
    if (test.Reopened) {
      CloseProject(project->Session);
      project = std::make_unique<TOpened>();
      prepare(project->C);
      ASSERT_EQ(LoadProject(project->Session, file), 0);
    }
    site.TakeRequested();
    ASSERT_TRUE(run(*project, test.Mode));
    const std::set<std::string> asked = site.TakeRequested();

    for (const std::string& page : pages) EXPECT_EQ(ReadFile(mirror + page), saved[page]) << page;
    // No moved page, nor any partial file, was left beside them.
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(mirror)) {
      if (entry.is_regular_file()) files.insert(entry.path().lexically_relative(mirror).string());
    }
    EXPECT_EQ(files, std::set<std::string>(pages.begin(), pages.end()));
    // A page asked for in this run was not had: its item says so, and still
    // holds the page's file.
    const TCrawlController& c = project->C;
    for (const std::string& page : {"a.html", "b.html", "c.html"}) {
      if (asked.count("/" + page) == 0) continue;
      const int32_t at = c.FindUrlInList(site.Url("/" + page));
      ASSERT_GE(at, 0) << page;
      const TDownload& item = c.DownloadList[static_cast<std::size_t>(at)];
      EXPECT_EQ(item.SaveAs, mirror + page);
      EXPECT_NE(item.Flags & dfError, 0u) << page;
      EXPECT_EQ(item.Flags & dfUpdated, 0u) << page;
      const TItemRow* row = c.DownloadList.RowOf(c.DownloadList.IdAt(static_cast<std::size_t>(at)));
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->Caption, "Error") << page;
    }
    CloseProject(project->Session);
  }
}

// An item an earlier fetch redirected is fetched again as what it is now: a
// moved page that comes back as a page is parsed like any, and a fetch that
// fails, after a login too, leaves the item at the address and file it was
// fetched from, and every file as it was.
TEST(CrawlRedirectAgain, AnItemIsJudgedByWhatItsOwnFetchMeets) {
  using TAnswer = TChangingSite::TAnswer;
  const TAnswer refused = {
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n"};
  const std::string pageA = "<p>a</p>";
  const std::string newA = "<p>a again</p> <a href=\"new.html\">N</a>";
  struct TCase {
    const char* Name;
    std::map<std::string, TAnswer> First;  // what differs from the plain site in the first run
    std::map<std::string, TAnswer> Then;   // what the site answers in the update
    const char* Item;                      // the item's address after the update
    bool Saved;
    std::map<std::string, std::string> Files;  // the copy after the update, but for its start page
  };
  const std::vector<TCase> cases = {
      {"a moved page that is a page again",
       {{"/a.html", TChangingSite::Moved("/b.html")}},
       {{"/a.html", TChangingSite::Ok(newA)}, {"/new.html", TChangingSite::Ok("<p>new</p>")}},
       "/a.html",
       true,
       {{"a.html", newA}, {"b.html", "<p>b</p>"}, {"new.html", "<p>new</p>"}}},
      {"moved again, to a missing page",
       {{"/a.html", TChangingSite::Moved("/moved.html")}, {"/moved.html", TChangingSite::Ok("<p>moved</p>")}},
       {{"/moved.html", TChangingSite::Moved("/gone.html")}},
       "/moved.html",
       false,
       {{"a.html", RedirectPageText("moved.html")}, {"b.html", "<p>b</p>"}, {"moved.html", "<p>moved</p>"}}},
      {"moved to a page whose login is refused",
       {},
       {{"/a.html", TChangingSite::Moved("/private/p.html")}, {"/private/p.html", refused}},
       "/a.html",
       false,
       {{"a.html", pageA}, {"b.html", "<p>b</p>"}}},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    testsupport::TScratchDir scratch;
    TChangingSite site;
    site.Set("/index.html", TChangingSite::Ok("<a href=\"a.html\">A</a> <a href=\"b.html\">B</a>"));
    site.Set("/a.html", TChangingSite::Ok(pageA));
    site.Set("/b.html", TChangingSite::Ok("<p>b</p>"));
    for (const auto& [path, answer] : test.First) site.Set(path, answer);
    const std::string mirror = site.Mirror(scratch.Path());
    TRecordingCrawlView view;
    view.LoginResult = kResultOk;
    view.LoginUser = "joe";
    view.LoginPassword = "wrong";
    TCountingStore store;
    TCrawlController c(view);
    SetUpLoopbackProject(c, scratch.Path(), site.Url("/index.html"), 2, store, [](TCrawlController& c) {
      c.ProgramOptions.RetryFail = 0;
      c.ProgramOptions.SpaceLimit = 0;
    });
    c.StartProjectDownload();
    ASSERT_TRUE(PumpUntil([&] { return view.Count("RunEnded") > 0; }, 30000));
    ASSERT_EQ(c.ProjectState, kStateComplete);

    for (const auto& [path, answer] : test.Then) site.Set(path, answer);
    view.Clear();
    c.UpdateProjectDownload();
    ASSERT_TRUE(PumpUntil([&] { return view.Count("RunEnded") > 0; }, 30000));

    const int32_t at = c.FindUrlInList(site.Url(test.Item));
    ASSERT_GE(at, 0);
    const TDownload& item = c.DownloadList[static_cast<std::size_t>(at)];
    EXPECT_EQ(item.Url, site.Url(test.Item));
    EXPECT_EQ(item.SaveAs, mirror + std::string(test.Item).substr(1));
    EXPECT_EQ(item.Flags & dfError, test.Saved ? 0u : dfError);
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(mirror)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().lexically_relative(mirror).string();
      if (name != "index.html") files.insert(name);
    }
    std::set<std::string> expected;
    for (const auto& [name, bytes] : test.Files) {
      expected.insert(name);
      EXPECT_EQ(ReadFile(mirror + name), bytes) << name;
    }
    EXPECT_EQ(files, expected);
  }
}

// An update that a size limit refused keeps the copy and counts it as
// filtered, not as saved; the next update, under a limit the file meets,
// takes it up again and fetches it, and the counts follow it back.
TEST(CrawlUpdateLimits, AnItemAnUpdateFilteredIsJudgedAgainByTheNextOne) {
  testsupport::TScratchDir scratch;
  TChangingSite site;
  const std::string big = "<p>" + std::string(3000, 'b') + "</p>";
  site.Set("/index.html", TChangingSite::Ok("<a href=\"big.html\">B</a>"));
  site.Set("/big.html", TChangingSite::Ok(big));
  const std::string mirror = site.Mirror(scratch.Path());
  TRecordingCrawlView view;
  TCountingStore store;
  TCrawlController c(view);
  SetUpLoopbackProject(c, scratch.Path(), site.Url("/index.html"), 2, store);
  const auto run = [&](int32_t maxKb) {
    c.ProjectOptions.FileSizeMax = maxKb;
    view.Clear();
    c.UpdateProjectDownload();
    return PumpUntil([&] { return view.Count("RunEnded") > 0; }, 30000);
  };
  c.StartProjectDownload();
  ASSERT_TRUE(PumpUntil([&] { return view.Count("RunEnded") > 0; }, 30000));
  ASSERT_EQ(c.ProjectOptions.TotalSaved, 2);

  ASSERT_TRUE(run(1));
  EXPECT_EQ(ReadFile(mirror + "big.html"), big);
  EXPECT_EQ(c.ProjectOptions.TotalSaved, 1);
  EXPECT_EQ(c.ProjectOptions.TotalFiltered, 1);
  ASSERT_TRUE(run(1));
  EXPECT_EQ(c.ProjectOptions.TotalSaved, 1);
  EXPECT_EQ(c.ProjectOptions.TotalFiltered, 1);

  const std::string bigger = "<p>" + std::string(4000, 'c') + "</p>";
  site.Set("/big.html", TChangingSite::Ok(bigger));
  ASSERT_TRUE(run(0));
  EXPECT_EQ(ReadFile(mirror + "big.html"), bigger);
  EXPECT_EQ(c.ProjectOptions.TotalSaved, 2);
  EXPECT_EQ(c.ProjectOptions.TotalFiltered, 0);
  EXPECT_EQ(c.ProjectOptions.TotalLink, 2);
}

TEST(CrawlRunTexts, SummaryAndCells) {
  EXPECT_EQ(TCrawlController::SummaryText("Project complete", 1, 1, "downloaded"),
            "Project complete: 1 file was requsted and 1 was downloaded.");
  EXPECT_EQ(TCrawlController::SummaryText("Project stopped", 3, 0, "downloaded"),
            "Project stopped: 3 files were requsted and none was downloaded.");
  EXPECT_EQ(TCrawlController::SummaryText("Download complete", 5, 2, "updated"),
            "Download complete: 5 files were requsted and 2 were updated.");
  EXPECT_EQ(TCrawlController::ProgressText(-1), "");
  EXPECT_EQ(TCrawlController::ProgressText(5), " 5%");
  EXPECT_EQ(TCrawlController::ProgressText(42), "\x81\x81\x81\x81 42%");
  EXPECT_EQ(TCrawlController::FileTypeName(-2), "Images");
  EXPECT_EQ(TCrawlController::FileTypeName(8), "Unknown");
  EXPECT_EQ(TCrawlController::FileTypeName(0), "Unknown");
}

}  // namespace
}  // namespace quarrion
