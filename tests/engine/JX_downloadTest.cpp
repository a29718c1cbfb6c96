// The download manager driven by fake workers: real threads that do only what
// the test tells them, one step at a time, while the test pumps the main queue
// with deadlines and steps the tick clock by hand.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/JX_download.h"
#include "engine/JX_thread.h"
#include "platform/CookieStore.h"
#include "platform/DateTime.h"
#include "platform/MessageQueue.h"
#include "platform/TickClock.h"
#include "support/HttpScript.h"
#include "support/PumpUntil.h"
#include "support/TestFiles.h"

namespace quarrion {
namespace {

using testsupport::PumpFor;
using testsupport::PumpUntil;

// What the test knows of one fake worker; outlives the worker itself.
struct TFakeState {
  // The scheme and request description the factory received for this worker, kept so tests can
  // check what was asked for after the worker has gone.
  TSchemeKind Kind = TSchemeKind::Other;
  TUrlInfo Info;
  // DoStop raises Stops and sets StopThread to 1 when it ran on the main thread and 2 when it ran
  // on the worker's own thread; StopThread stays 0 until a stop.
  std::atomic<int> Stops{0};
  std::atomic<uint64_t> StopThread{0};
  // Counted by DoPause and DoUnpause, wherever they run.
  std::atomic<int> Pauses{0}, Unpauses{0};
  // Starts true and is cleared when a pause or unpause runs on the main thread, so a true value at
  // the end shows every such command reached the worker thread.
  std::atomic<bool> CommandsOnWorkerThread{true};
  // Set by the worker's destructor; tests pump until it is true to know the worker thread is done
  // and the manager has let the worker go.
  std::atomic<bool> Gone{false};
  // Stored last in Redirect, after RedirectLocal and RedirectRefused, so a test that pumps until
  // it is true reads those two only after they were written.
  std::atomic<bool> RedirectAnswered{false};
  std::string RedirectLocal;
  bool RedirectRefused = false;
  // Do and Settle read Worker only while holding Lock, and the destructor clears it under the same
  // lock, so a step is never sent to a worker whose destructor has finished.
  std::mutex Lock;                      // guards Worker
  class TFakeWorker* Worker = nullptr;  // null once the worker is gone
};

// A worker whose thread does no transfer of its own: Execute only pumps the worker's queue, and
// each step a test wants (status, header, bytes, result, redirect) arrives as a task through Send
// and is posted to the manager through the base class's Post calls.
class TFakeWorker final : public TDownloadWorker {
 public:
  TFakeWorker(TSchemeKind kind, const TUrlInfo& info, std::shared_ptr<TFakeState> state)
      : TDownloadWorker(kind, info), state_(std::move(state)) {}
  // Runs when the manager lets the worker go; clearing Worker under the lock keeps Do from sending
  // to it afterwards, and Gone tells the test the worker has ended.
  ~TFakeWorker() override {
    std::lock_guard<std::mutex> guard(state_->Lock);
    state_->Worker = nullptr;
    state_->Gone = true;
  }

  // Test thread: runs fn on the worker's thread.
  void Send(std::function<void(TFakeWorker&)> fn) {
    // The task captures this, so Send is only called from Do while the state lock is held and the
    // worker is still live.
    Queue()->PostTask([this, fn = std::move(fn)] { fn(*this); });
  }

  // The worker-thread side of the steps.
  void Status(int32_t s) { PostStatus(s); }
  // Takes a running total: only the bytes past Report.Received are appended to the partial file,
  // so the file grows by the new bytes. With Report.Received at 0, Progress(7) writes 7 bytes
  // before posting 7.
  void Progress(int64_t n) {
    WriteMore(n - Report.Received);
    PostProgress(n);
  }
  // Fills the report fields the manager reads from a header event, then posts it; the tests pass
  // -1 as lastModified for a server that sent no time.
  void Header(int64_t length, const std::string& type, TDateTime lastModified, int32_t resume = 1) {
    Report.ContentLength = length;
    Report.ContentType = type;
    Report.LastModified = lastModified;
    Report.ResumeState = resume;
    PostHeader();
  }
  void Data(int32_t length) { PostDataLength(length); }
  // The text goes into the report before the result is posted, so the result event carries it as
  // the item's error text.
  void Result(int32_t code, const std::string& text = "") {
    Report.ErrorText = text;
    PostResult(code);
  }
  // Only lets Execute's loop end; the thread then finishes and the destructor marks the state
  // Gone.
  void End() { done_ = true; }
  // AskRedirect waits for the main thread's answer (Settle's note on steps that wait for the main
  // thread), so a test must keep pumping while this step runs; the answers are then copied into
  // the shared state for the test thread.
  void Redirect(const std::string& url) {
    std::string local;
    bool refuse = false;
    AskRedirect(url, local, refuse);
    state_->RedirectLocal = local;
    state_->RedirectRefused = refuse;
    state_->RedirectAnswered = true;
  }
  // Appends n filler bytes to the partial file named in the request; n of zero or less writes
  // nothing, which Finish relies on when it is given no bytes.
  void WriteMore(int64_t n) {
    if (n <= 0) return;
    std::ofstream out(UrlInfo.TempFile, std::ios::binary | std::ios::app);
    // Each byte is 'x', so tests check a file's contents as std::string(n, 'x').
    out << std::string(static_cast<std::size_t>(n), 'x');
  }

  // A stop ends the request with the client's abort code, as the real one does.
  int32_t StopCode = 404;

 protected:
  // Loops in 50 ms waits until End, a stop that posted its own result, or termination ends it.
  void Execute() override {
    // The partial file is there from the start, as the real worker opens it first.
    { std::ofstream touch(UrlInfo.TempFile, std::ios::binary | std::ios::app); }
    while (!done_ && !Terminated()) platform::WaitAndProcessOne(50);
  }
  void DoPause() override {
    // Called on the main thread only if the manager ran the command there instead of posting it to
    // the worker.
    if (platform::IsMainThread()) state_->CommandsOnWorkerThread = false;
    ++state_->Pauses;
  }
  void DoUnpause() override {
    if (platform::IsMainThread()) state_->CommandsOnWorkerThread = false;
    ++state_->Unpauses;
  }
  // Records where the stop ran, then posts an abort result only if no result was posted yet, so a
  // stop after a real result leaves that result as the only one.
  void DoStop() override {
    state_->StopThread = platform::IsMainThread() ? 1 : 2;
    ++state_->Stops;
    if (ResultPosted()) return;
    Report.ErrorText = "Aborted";
    // The abort code is StopCode, a 404 by default, so tests can check that a stop is judged by
    // the item's flags and not by this code.
    PostResult(StopCode);
    // Lets Execute's loop end once the abort result is out.
    done_ = true;
  }

 private:
  std::shared_ptr<TFakeState> state_;
  // Ends Execute's loop; set by End and by a stop that posted its own result.
  bool done_ = false;
};

using testsupport::ReadFile;

// Creates the parent folders first, since the tests write into folders the manager has not made
// yet; an existing file is truncated.
void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Runs a download manager whose factory starts TFakeWorker threads, with a manual tick clock and a
// window that records each run-end message. Each test scripts workers step by step and reads back
// the slot lines, item changes, counters and login questions the manager reports.
class DownloadManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so root_ takes the created folder's name from pattern.
    char pattern[] = "/tmp/jxdownloadXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Set before the manager exists, so its delays and retries move only when Tick advances this
    // clock and never on real time alone.
    platform::SetTickClock(&clock_);
    owner_ = platform::CreateWindow([this](platform::HWND h, platform::UINT msg, platform::WPARAM w,
                                           platform::LPARAM l) -> platform::LRESULT {
      // Records each run-end message's lParam; in these tests a run that finished sends 0 and a
      // run that was stopped sends 1.
      if (msg == WM_PROJECTDONE) ends_.push_back(l);
      return platform::DefWindowProc(h, msg, w, l);
    });
    manager_ = std::make_unique<TDownloadManager>(owner_);
    manager_->Folder = platform::TProjectFolder::Open(root_ + "/site", true);
    manager_->RetryTimerInterval = 5;
    // Each worker gets a new state that is shared by the worker and fakes_, so fakes_[i] is the
    // i-th worker started and remains readable after that worker is gone.
    manager_->SetWorkerFactory(
        [this](TSchemeKind kind, const TUrlInfo& info) -> std::unique_ptr<TDownloadWorker> {
          // Lets a test check how a run ends when no worker can be made, which gives
          // kResultNoWorker.
          if (refuseWorkers_) return nullptr;
          auto state = std::make_shared<TFakeState>();
          state->Kind = kind;
          state->Info = info;
          auto worker = std::make_unique<TFakeWorker>(kind, info, state);
          // A raw pointer, while the manager owns the worker through the returned unique_ptr; the
          // destructor clears it.
          state->Worker = worker.get();
          fakes_.push_back(state);
          return worker;
        });
    manager_->OnSlotStatus = [this](TDownloadManager&, const TDownloadItem& line) { lines_.push_back(line); };
    // Item change and start notices carry the item's ListIndex, which equals its place in items_.
    manager_->OnItemChanged = [this](TDownloadManager&, int32_t index) { changed_.push_back(index); };
    manager_->OnItemStarted = [this](TDownloadManager&, int32_t index) { started_.push_back(index); };
    manager_->OnCounters = [this](TDownloadManager&, int32_t r, int32_t q, int32_t n) {
      counters_ = {r, q, n};
    };
    // Records the site asked about, runs duringLogin_ while the question is open, and answers with
    // loginUser_ and loginPass_; the return value is loginResult_, 1 by default, and a test sets 2
    // to refuse.
    manager_->OnSiteLogin = [this](TDownloadManager&, const std::string& site, std::string& user,
                                   std::string& pass) {
      asked_.push_back(site);
      if (duringLogin_) duringLogin_();
      user = loginUser_;
      pass = loginPass_;
      return loginResult_;
    };
    // Two slots unless a test changes it; Reset follows so each test begins with no items engaged.
    manager_->SetMaxConnections(2);
    manager_->Reset();
  }

  // Called directly by the tests that loop over cases, to give each case a fresh manager, folder
  // and clock.
  void TearDown() override {
    // Let every fake end before the manager goes.
    for (auto& f : fakes_) Finish(*f, -1);
    // The manager is destroyed only after every worker thread has ended, so none still posts to
    // it.
    PumpUntil([&] { return AllGone(); }, 5000);
    manager_.reset();
    platform::DestroyWindow(owner_);
    platform::SetTickClock(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  bool AllGone() const {
    for (auto& f : fakes_)
      if (!f->Gone) return false;
    return true;
  }

  // ListIndex is the item's place in items_, which lets OnHeader's index select items_ and lets
  // ChangedCount match change notices to items.
  TDownload& Item(const std::string& path, uint32_t flags = dfQueued) {
    auto item = std::make_unique<TDownload>();
    item->Url = "http://127.0.0.1/" + path;
    item->SaveAs = root_ + "/site/" + path;
    item->Flags = flags;
    item->ListIndex = static_cast<int32_t>(items_.size());
    items_.push_back(std::move(item));
    return *items_.back();
  }

  // Runs fn on the fake's thread; false when it has gone.
  bool Do(TFakeState& fake, std::function<void(TFakeWorker&)> fn) {
    // The lock is held across Send, so the destructor cannot clear Worker between the check and
    // the post. Returns false once the worker has gone, and TearDown and Finish ignore that.
    std::lock_guard<std::mutex> guard(fake.Lock);
    if (fake.Worker == nullptr) return false;
    fake.Worker->Send(std::move(fn));
    return true;
  }
  // Posts a result (code -1: none) and ends the fake.
  void Finish(TFakeState& fake, int32_t code, const std::string& text = "", int64_t bytes = 0) {
    // The bytes are written before the result, so the partial file holds them when the manager
    // handles the result. Code -1 ends the worker without a result, which the manager must fail as
    // kResultNoResult.
    Do(fake, [=](TFakeWorker& w) {
      w.WriteMore(bytes);
      if (code >= 0) w.Result(code, text);
      w.End();
    });
  }
  bool FinishAndWait(TFakeState& fake, int32_t code, const std::string& text = "", int64_t bytes = 0) {
    Finish(fake, code, text, bytes);
    // Pumps the main queue while waiting, so the manager handles every event the worker posted
    // before it ended.
    return PumpUntil([&] { return fake.Gone.load(); });
  }
  // A barrier: every live fake runs all the steps sent to it so far, and the main
  // queue handles what they posted. A few rounds, because the manager's answer to
  // a step may be a command to a fake (a stop) whose own answer comes back here.
  void Settle() {
    // Each round runs one link of such a chain. For example, a header step is handled, the manager
    // answers with a stop, and the result that stop posts is handled in the next round.
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::pair<std::shared_ptr<platform::MessageQueue>, std::shared_ptr<std::atomic<bool>>>>
          marks;
      for (auto& f : fakes_) {
        std::shared_ptr<platform::MessageQueue> queue;
        {
          std::lock_guard<std::mutex> guard(f->Lock);
          // Only the queue pointer is taken under the lock; the post happens outside it, so a
          // worker's destructor waiting for the lock is not held up by the post.
          if (f->Worker != nullptr) queue = f->Worker->Queue();
        }
        if (queue == nullptr) continue;
        auto mark = std::make_shared<std::atomic<bool>>(false);
        // Only marks that were actually posted are waited on; a worker whose queue no longer takes
        // tasks is skipped.
        if (queue->PostTask([mark] { *mark = true; })) marks.emplace_back(queue, mark);
      }
      // Pumped while waiting, as a fake's step may wait for the main thread (a
      // redirect answer, its own end). A fake that has left its loop runs nothing
      // more and its queue closes when its thread ends.
      const bool reached = PumpUntil([&] {
        for (const auto& [queue, mark] : marks) {
          // A mark counts as reached once it is set, or once its queue has closed because the
          // worker's thread ended without running it.
          if (!*mark && !queue->Closed()) return false;
        }
        return true;
      });
      ASSERT_TRUE(reached) << "a fake did not get through its steps";
      // Handles whatever the workers posted after their marks ran, before the next round or the
      // caller's checks.
      platform::PumpPending();
    }
  }
  // Steps the tick clock by whole seconds, each one counted by the retry timer.
  void Tick(int seconds = 1) {
    // One RetryTimerTick per 1000 ms step, so each countdown shown in a slot line, such as "Wait
    // for new download... (2)", drops by one per Tick.
    for (int i = 0; i < seconds; ++i) {
      clock_.Advance(1000);
      // The timer is driven by hand here, not by the platform timer, so nothing counts down
      // between Ticks.
      manager_->RetryTimerTick();
      Settle();
    }
  }
  bool RunEnded() {
    // True once the first run-end message has arrived; tests then pump further to make sure no
    // second one follows.
    return PumpUntil([&] { return !ends_.empty(); });
  }
  bool HasLine(const std::string& text) const {
    // Looks for the text in any slot line of the test so far, not just the last one.
    for (const auto& l : lines_)
      if (l.StatusText == text) return true;
    return false;
  }
  std::size_t ChangedCount(int32_t index) const {
    // How many change notices the item at that ListIndex has had; a notice for each item that
    // ended is what most tests expect.
    return static_cast<std::size_t>(std::count(changed_.begin(), changed_.end(), index));
  }

  std::string root_;
  // Only Tick moves this clock.
  platform::TManualTickClock clock_{100000};
  platform::HWND owner_ = 0;
  std::unique_ptr<TDownloadManager> manager_;
  std::vector<std::unique_ptr<TDownload>> items_;
  // In start order and kept after the workers end, so indices stay stable through a test; the
  // tests that reset within a test clear it themselves.
  std::vector<std::shared_ptr<TFakeState>> fakes_;
  // Every slot status line the manager reported, in order, with its byte counts as they were when
  // the line was sent.
  std::vector<TDownloadItem> lines_;
  std::vector<int32_t> changed_, started_;
  std::vector<platform::LPARAM> ends_;
  // The running, queued and third count from the last OnCounters call.
  std::array<int32_t, 3> counters_{};
  std::vector<std::string> asked_;
  std::string loginUser_ = "joe", loginPass_ = "secret";
  // What the login callback returns: 1 lets the answer be used, and 2 is how the tests refuse.
  int32_t loginResult_ = 1;
  // Runs inside the login question, so a test can act while the question is open.
  std::function<void()> duringLogin_;
  // Makes the factory return null, as it would when no worker can be made.
  bool refuseWorkers_ = false;
};

// Only the low seven bits pick the text, so 128 + 17 reads as 17. Codes without a text, among them
// 32, 34 and -1, give an empty string.
TEST(DownloadStatusText, TextsByLowSevenBits) {
  const std::map<int32_t, std::string> cases = {{0, ""},
                                                {1, "Initialize"},
                                                {7, "Redirected"},
                                                {19, "Download complete"},
                                                {22, "Canceled"},
                                                {26, "Logging error"},
                                                {31, "Preparing local file"},
                                                {32, ""},
                                                {33, "Aborting"},
                                                {34, ""},
                                                {128 + 17, "Downloading"},
                                                {-1, ""}};
  for (const auto& [code, text] : cases) EXPECT_EQ(StatusToText(code), text) << code;
}

// With two slots, a and b start at once and c waits in the queue; adding c again while it is
// queued changes no count. When slot 0 frees, c starts in that slot, and the run ends once, with
// 0, after all three finish.
TEST_F(DownloadManagerTest, SlotsFillThenQueueAndDuplicatesOfQueuedItemsAreIgnored) {
  TDownload& a = Item("a.html");
  TDownload& b = Item("b.html");
  TDownload& c = Item("c.html");
  manager_->AddDownload(a);
  manager_->AddDownload(b);
  manager_->AddDownload(c);
  manager_->AddDownload(c);  // already queued
  EXPECT_EQ(fakes_.size(), 2u);
  EXPECT_EQ(manager_->QueueLength(), 1u);
  EXPECT_EQ(manager_->RequestedCount(), 3);
  EXPECT_EQ(manager_->QueuedCount(), 1);
  EXPECT_EQ(manager_->RunningCount(), 2);
  EXPECT_EQ(manager_->EngagedCount(), 2);
  EXPECT_EQ(started_, (std::vector<int32_t>{0, 1}));
  // Starting an item clears dfQueued and sets dfRequesting.
  EXPECT_EQ(a.Flags & (dfQueued | dfRequesting), dfRequesting);

  const TUrlInfo& info = fakes_[0]->Info;
  EXPECT_EQ(info.Url, "http://127.0.0.1/a.html");
  EXPECT_EQ(info.Host, "127.0.0.1");
  EXPECT_EQ(info.Document, "/a.html");
  // The worker writes into SaveAs plus ".JX"; the end of this test checks that on success this
  // file is renamed onto SaveAs and leaves no ".JX" behind.
  EXPECT_EQ(info.TempFile, a.SaveAs + ".JX");
  EXPECT_EQ(info.SlotIndex, 0);
  EXPECT_EQ(fakes_[1]->Info.SlotIndex, 1);
  EXPECT_EQ(info.Options, 15);
  EXPECT_EQ(info.TimeOut, 30);
  EXPECT_TRUE(fakes_[0]->Kind == TSchemeKind::Http);
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/site"));

  // The ten bytes written to a's partial file become its saved file, checked after the run.
  ASSERT_TRUE(FinishAndWait(*fakes_[0], 0, "", 10));
  ASSERT_TRUE(PumpUntil([&] { return fakes_.size() == 3; }));
  EXPECT_EQ(fakes_[2]->Info.Url, "http://127.0.0.1/c.html");
  EXPECT_EQ(fakes_[2]->Info.SlotIndex, 0);
  EXPECT_EQ(manager_->QueuedCount(), 0);
  EXPECT_TRUE(ends_.empty());

  ASSERT_TRUE(FinishAndWait(*fakes_[1], 0));
  ASSERT_TRUE(FinishAndWait(*fakes_[2], 0));
  ASSERT_TRUE(RunEnded());
  // Gives a second end message time to arrive, so the check below can see that only one was sent.
  PumpFor(30);
  EXPECT_EQ(ends_, (std::vector<platform::LPARAM>{0}));
  EXPECT_EQ(manager_->EngagedCount(), 0);
  EXPECT_EQ(manager_->RunningCount(), 0);
  EXPECT_FALSE(manager_->Active());
  for (TDownload* item : {&a, &b, &c}) {
    EXPECT_EQ(item->Flags, dfDone) << item->Url;
    EXPECT_TRUE(std::filesystem::exists(item->SaveAs));
    EXPECT_FALSE(std::filesystem::exists(item->SaveAs + ".JX"));
  }
  EXPECT_EQ(ReadFile(a.SaveAs), std::string(10, 'x'));
}

// AuthMode 0 takes the manager's login, 1 the item's or else the address's, and 2 none, though an
// ftp address keeps its own user or gets an anonymous login. A resume starts at the partial file's
// length. Cases: 7 with a 7-byte partial and Received 7, 3 with a 3-byte one, and 0 with none. An
// update asks conditionally with the item's LastModified.
TEST_F(DownloadManagerTest, RequestDescriptionFollowsSchemeLoginAndStartMode) {
  struct Case {
    const char* name;
    std::string url;
    int32_t authMode;
    uint32_t flags;
    const char* partial;  // the partial file's bytes; null: none
    std::string user, pass;
    int64_t resumeFrom;
    int32_t options;
  };
  const std::vector<Case> cases = {
      {"ftp anonymous", "ftp://127.0.0.1/f.bin", 2, dfQueued, nullptr, "anonymous", "erlv@vafpmlkfi", 0, 15},
      {"ftp own user", "ftp://bob:pw@127.0.0.1/f.bin", 2, dfQueued, nullptr, "bob", "pw", 0, 15},
      {"ftp own user, prompt mode", "ftp://bob:pw@127.0.0.1/g.bin", 1, dfQueued, nullptr, "bob", "pw", 0, 15},
      {"escaped name", "http://127.0.0.1/a%2541.html", 2, dfQueued, nullptr, "", "", 0, 15},
      {"project login", "http://127.0.0.1/p.html", 0, dfQueued, nullptr, "proj", "ppw", 0, 15},
      {"item login", "http://127.0.0.1/i.html", 1, dfQueued, nullptr, "item", "ipw", 0, 15},
      {"resume with partial", "http://127.0.0.1/r.html", 2, dfResume, "1234567", "", "", 7, 15},
      // A partial file shorter than the item says: the resume starts at its end.
      {"resume with a shorter partial", "http://127.0.0.1/t.html", 2, dfResume, "123", "", "", 3, 15},
      {"resume without partial", "http://127.0.0.1/s.html", 2, dfResume, nullptr, "", "", 0, 15},
      {"update", "http://127.0.0.1/u.html", 2, dfUpdate | dfDone, nullptr, "", "", 0, 15 | 0x200},
  };
  manager_->UserName = "proj";
  manager_->Password = "ppw";
  // Enough slots for every case to get its own worker at once, so fakes_.back() after each
  // AddDownload is that case's worker.
  manager_->SetMaxConnections(10);
  for (const Case& c : cases) {
    manager_->AuthMode = c.authMode;
    TDownload& item = Item(std::string(c.name) + ".bin", c.flags);
    item.Url = c.url;
    // Only the item-login case has a login of its own.
    if (std::string(c.name) == "item login") {
      item.UserName = "item";
      item.Password = "ipw";
    }
    // Received and LastModified are the same for every case, so only the flags and the partial
    // file decide the resume offset and the condition.
    item.Received = 7;
    item.LastModified = 45000.5;
    if (c.partial != nullptr) WriteFile(item.SaveAs + ".JX", c.partial);
    manager_->AddDownload(item);
    ASSERT_FALSE(fakes_.empty());
    const TUrlInfo& info = fakes_.back()->Info;
    EXPECT_EQ(info.UserName, c.user) << c.name;
    EXPECT_EQ(info.Password, c.pass) << c.name;
    EXPECT_EQ(info.ResumeFrom, c.resumeFrom) << c.name;
    EXPECT_EQ(info.Options, c.options) << c.name;
    // An update keeps StartReceived at the item's Received, 7; every other case starts at its
    // resume offset.
    EXPECT_EQ(item.StartReceived, (c.flags & dfUpdate) ? 7 : c.resumeFrom) << c.name;
    if (c.flags & dfUpdate) {
      EXPECT_DOUBLE_EQ(info.IfModifiedSince, 45000.5);
    }
  }
  EXPECT_TRUE(fakes_[0]->Kind == TSchemeKind::Ftp);
  // fakes_[3] is the escaped-name case: "%2541" is decoded once to "%41" and not again to "A".
  EXPECT_EQ(fakes_[3]->Info.Document, "/a%41.html");  // decoded once
  EXPECT_TRUE(fakes_[3]->Kind == TSchemeKind::Http);
}

// The request alone, without starting anything: which worker takes an address
// and what it asks for, by login mode, scheme and start flags. Building it
// touches no file (a restart's files stay until the fetch starts) and leaves
// the item as it was.
TEST_F(DownloadManagerTest, RequestIsBuiltFromTheItemAndTheSettingsAlone) {
  // Each case gives the address and login mode and what BuildRequest must report: whether a worker
  // takes the address, its scheme, the decoded path, the login it sends, the proxy and the option
  // bits.
  struct Case {
    const char* name;
    std::string url;
    int32_t authMode;
    uint32_t flags;
    std::string itemUser;  // the item's own login (password "ipw")
    bool built;
    TSchemeKind kind;
    std::string document;
    std::string user, pass;
    std::string proxyHost;
    int32_t options;
  };
  const std::vector<Case> cases = {
      {"http, no login", "http://127.0.0.1:8080/d/a.html", 2, dfQueued, "", true, TSchemeKind::Http,
       "/d/a.html", "", "", "127.0.0.9", 15},
      {"escaped name decoded once", "http://127.0.0.1/a%2541.html", 2, dfQueued, "", true, TSchemeKind::Http,
       "/a%41.html", "", "", "127.0.0.9", 15},
      {"project login", "http://127.0.0.1/p.html", 0, dfQueued, "item", true, TSchemeKind::Http, "/p.html",
       "proj", "ppw", "127.0.0.9", 15},
      {"project login over the address's", "http://u:v@127.0.0.1/p.html", 0, dfQueued, "", true,
       TSchemeKind::Http, "/p.html", "proj", "ppw", "127.0.0.9", 15},
      {"item login", "http://127.0.0.1/i.html", 1, dfQueued, "item", true, TSchemeKind::Http, "/i.html",
       "item", "ipw", "127.0.0.9", 15},
      {"address login without an item login", "http://u:v@127.0.0.1/i.html", 1, dfQueued, "", true,
       TSchemeKind::Http, "/i.html", "u", "v", "127.0.0.9", 15},
      {"item login ignored in mode 2", "http://127.0.0.1/i.html", 2, dfQueued, "item", true,
       TSchemeKind::Http, "/i.html", "", "", "127.0.0.9", 15},
      {"ftp anonymous, no http proxy", "ftp://127.0.0.1/f.bin", 2, dfQueued, "", true, TSchemeKind::Ftp,
       "/f.bin", "anonymous", "erlv@vafpmlkfi", "", 15},
      {"ftp own user", "ftp://bob:pw@127.0.0.1/f.bin", 2, dfQueued, "", true, TSchemeKind::Ftp, "/f.bin",
       "bob", "pw", "", 15},
      {"update asks conditionally", "http://127.0.0.1/u.html", 2, dfUpdate | dfDone, "", true,
       TSchemeKind::Http, "/u.html", "", "", "127.0.0.9", 15 | kUrlOptionConditional},
      {"resumed update asks plainly", "http://127.0.0.1/v.html", 2, dfUpdate | dfResume, "", true,
       TSchemeKind::Http, "/v.html", "", "", "127.0.0.9", 15},
      {"restart", "http://127.0.0.1/r.html", 2, dfRestart, "", true, TSchemeKind::Http, "/r.html", "", "",
       "127.0.0.9", 15},
      {"https has no worker", "https://127.0.0.1/s.html", 2, dfQueued, "", false, TSchemeKind::Https, "", "",
       "", "", 0},
      {"mail address has no worker", "mailto:a@127.0.0.1", 2, dfQueued, "", false, TSchemeKind::Other, "", "",
       "", "", 0},
  };
  // Settings that every built request must carry: the manager's login, user agent, time-out,
  // passive ftp, cookies and the http proxy.
  manager_->UserName = "proj";
  manager_->Password = "ppw";
  manager_->UserAgent = "Agent/1";
  manager_->TimeOut = 45;
  manager_->PassiveFtp = true;
  manager_->UseCookies = true;
  manager_->UseHttpProxy = true;
  manager_->HttpProxyHost = "127.0.0.9";
  manager_->HttpProxyPort = "3128";
  for (const Case& c : cases) {
    manager_->AuthMode = c.authMode;
    TDownload& item = Item(std::string(c.name) + ".html", c.flags);
    item.Url = c.url;
    item.UserName = c.itemUser;
    item.Password = c.itemUser.empty() ? "" : "ipw";
    item.Referer = "http://127.0.0.1/ref.html";
    item.Received = 7;
    item.LastModified = 45000.5;
    // Both files exist before BuildRequest, so the checks below can show that it neither removes
    // nor truncates them, even for a restart.
    WriteFile(item.SaveAs, "saved");
    WriteFile(TDownloadManager::PartialOf(item), "partial");
    const uint32_t flagsBefore = item.Flags;

    TSchemeKind kind = TSchemeKind::Other;
    TUrlInfo info;
    // Returns false for a scheme that no worker takes (https, mailto) but still reports the scheme
    // it found.
    const bool built = manager_->BuildRequest(item, kind, info);
    ASSERT_EQ(built, c.built) << c.name;
    EXPECT_TRUE(kind == c.kind) << c.name;
    // Nothing on disk or in the item changed.
    EXPECT_EQ(ReadFile(item.SaveAs), "saved") << c.name;
    EXPECT_EQ(ReadFile(TDownloadManager::PartialOf(item)), "partial") << c.name;
    EXPECT_EQ(item.Flags, flagsBefore) << c.name;
    EXPECT_EQ(item.Received, 7) << c.name;
    if (!built) continue;
    EXPECT_EQ(info.Host, "127.0.0.1") << c.name;
    EXPECT_EQ(info.Document, c.document) << c.name;
    EXPECT_EQ(info.UserName, c.user) << c.name;
    EXPECT_EQ(info.Password, c.pass) << c.name;
    // The http proxy appears only in http requests; ftp requests carry an empty proxy host.
    EXPECT_EQ(info.ProxyHost, c.proxyHost) << c.name;
    EXPECT_EQ(info.Options, c.options) << c.name;
    // The conditional date is the item's LastModified only when the conditional option bit is set:
    // a plain update sets it, a resumed update does not.
    EXPECT_DOUBLE_EQ(info.IfModifiedSince, (c.options & kUrlOptionConditional) ? 45000.5 : 0) << c.name;
    EXPECT_EQ(info.TempFile, TDownloadManager::PartialOf(item)) << c.name;
    EXPECT_EQ(info.Referer, "http://127.0.0.1/ref.html") << c.name;
    EXPECT_EQ(info.UserAgent, "Agent/1") << c.name;
    EXPECT_EQ(info.TimeOut, 45) << c.name;
    EXPECT_EQ(info.PassiveMode, 1) << c.name;
    // The resume offset and the cookies come with the start, from the partial file and the store.
    EXPECT_EQ(info.ResumeFrom, 0) << c.name;
    EXPECT_EQ(info.Cookie, "") << c.name;
  }
  // BuildRequest never calls the worker factory, so no worker exists after all the cases.
  EXPECT_TRUE(fakes_.empty());
}

// A restart fetches its item from the first byte, yet the saved file stays as
// it was until a whole new copy is renamed over it: however else the fetch
// ends, the copy keeps the old file. A moved page is the whole copy of a
// redirect once it is on the disk whole, and, when it leads to a file of the
// project, once that file is saved.
TEST_F(DownloadManagerTest, ARestartKeepsTheSavedFileUntilAWholeNewCopyReplacesIt) {
  // Each case ends the fetch one way; Code is used only by kResult and kRedirectRefused, and Flags
  // are added at the header for kLimit or by the redirect answer for kRedirectRefused.
  enum TEnd { kResult, kCancel, kStop, kLimit, kRedirectRefused };
  struct TCase {
    const char* Name;
    const char* Url;
    TEnd End;
    int32_t Code;      // the worker's result (kResult, kRedirectRefused)
    uint32_t Flags;    // the limit met at the header, or what the refused redirect made of the item
    int32_t Attempts;  // the item's tries, each ending the same way
    bool Replaced;
    bool TargetSaved = false;  // the known file a refused redirect leads to is there
  };
  const char* const http = "http://127.0.0.1/r.html";
  const char* const ftp = "ftp://127.0.0.1/r.html";
  const TCase cases[] = {
      {"saved", http, kResult, kResultComplete, 0, 1, true},
      {"ftp saved", ftp, kResult, kResultFtpComplete, 0, 1, true},
      {"not found", http, kResult, 404, 0, 1, false},
      {"ftp not found", ftp, kResult, kResultFtpNotFound, 0, 1, false},
      {"ftp no such file", ftp, kResult, kResultFtpNoFile, 0, 1, false},
      {"cut short", http, kResult, kResultIncomplete, 0, 1, false},
      {"ftp retries exhausted", ftp, kResult, kResultTimeOut, 0, 3, false},
      {"login refused", http, kResult, 401, 0, 1, false},
      {"cancelled", http, kCancel, 0, 0, 1, false},
      {"stopped", ftp, kStop, 0, 0, 1, false},
      {"size limit", http, kLimit, 0, dfSizeLimit, 1, false},
      {"free space limit", ftp, kLimit, 0, dfSpaceLimit, 1, false},
      {"moved page off site", http, kRedirectRefused, 404, dfOtherSite, 1, true},
      {"moved page off site not written", http, kRedirectRefused, kResultFileWrite, dfOtherSite, 1, false},
      {"moved page to a known file not written", http, kRedirectRefused, kResultFileWrite,
       dfMoved | dfRedirectKnown, 1, false},
      {"moved page to a known file never saved", http, kRedirectRefused, 404, dfMoved | dfRedirectKnown, 1,
       false},
      {"moved page to a known saved file", http, kRedirectRefused, 404, dfMoved | dfRedirectKnown, 1, true,
       true},
  };
  // Each way the tests end a fetch writes 7 bytes, so a replaced file holds exactly this.
  const std::string fresh(7, 'x');  // what a fake writes
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // TearDown then SetUp gives each case a fresh manager, folder and clock. fakes_ and items_ are
    // cleared between them, so the case's worker is fakes_[0] and its item is items_[0].
    TearDown();
    fakes_.clear();
    items_.clear();
    SetUp();
    manager_->AuthMode = 2;
    manager_->RetryCount = c.Attempts;
    // Used only by kLimit: the header step adds the case's limit flag and cancels the fetch.
    manager_->OnHeader = [&](TDownloadManager&, int32_t index, bool& cancel) {
      items_[static_cast<std::size_t>(index)]->Flags |= c.Flags;
      cancel = true;
    };
    const std::string known = root_ + "/site/known.html";
    manager_->OnRedirect = [&](TDownloadManager&, const std::string&, std::string& localName,
                               TDownload& moved, bool& refuse, TDownload*&) {
      // An off-site answer replaces the item's flags; a moved page leading to a known file adds to
      // them.
      moved.Flags = (c.Flags & dfOtherSite) != 0 ? c.Flags : moved.Flags | c.Flags;
      if ((c.Flags & dfRedirectKnown) != 0) localName = known;
      refuse = true;
    };
    if (c.TargetSaved) WriteFile(known, "known");
    TDownload& item = Item("r.html", dfRestart);
    item.Url = c.Url;
    // Received is set to 50, and after the start it must read 0, since a restart ignores what an
    // earlier fetch counted.
    item.Received = 50;
    const std::string partial = item.SaveAs + ".JX";
    WriteFile(item.SaveAs, "old copy");
    WriteFile(partial, "stale partial");
    manager_->AddDownload(item);
    // From the first byte, in a partial file of its own.
    ASSERT_EQ(fakes_.size(), 1u);
    EXPECT_EQ(fakes_[0]->Info.ResumeFrom, 0);
    EXPECT_EQ(item.Received, 0);
    // The stale partial file is not resumed from: the new fetch starts a partial file of its own.
    EXPECT_NE(ReadFile(partial), "stale partial");
    EXPECT_EQ(ReadFile(item.SaveAs), "old copy");

    for (int32_t attempt = 1; attempt <= c.Attempts; ++attempt) {
      ASSERT_EQ(fakes_.size(), static_cast<std::size_t>(attempt));
      TFakeState& fake = *fakes_.back();
      switch (c.End) {
        case kResult:
          // The worker writes 7 bytes and ends with the case's code; the "ftp retries exhausted"
          // case does this on each of its three attempts.
          Finish(fake, c.Code, "why", 7);
          break;
        case kCancel:
        case kStop:
          // Seven bytes arrive before the cancel or stop, so the partial file holds something that
          // must still not replace the saved file.
          Do(fake, [](TFakeWorker& w) { w.Progress(7); });
          Settle();
          if (c.End == kStop)
            manager_->StopAll();
          else
            manager_->CancelSlot(0);
          break;
        case kLimit:
          Do(fake, [](TFakeWorker& w) {
            w.Progress(7);
            // A header without a date; OnHeader answers it by flagging the limit and cancelling.
            w.Header(7, "text/html", -1);
          });
          break;
        case kRedirectRefused:
          Do(fake, [](TFakeWorker& w) {
            w.WriteMore(7);
            w.Redirect("http://elsewhere.invalid/");
          });
          // The redirect answer must be in before the worker ends, because AskRedirect waits for
          // the main thread.
          ASSERT_TRUE(PumpUntil([&] { return fake.RedirectAnswered.load(); }));
          Finish(fake, c.Code, "why");
          break;
      }
      ASSERT_TRUE(PumpUntil([&] { return fake.Gone.load(); }));
      Settle();
      // A Tick between attempts lets the retry start; after the last attempt no Tick is needed.
      if (attempt < c.Attempts) Tick();
    }
    EXPECT_EQ(fakes_.size(), static_cast<std::size_t>(c.Attempts));
    EXPECT_EQ(ReadFile(item.SaveAs), c.Replaced ? fresh : "old copy");
    // The item is marked done only when the result path saved it or the redirect led to a known
    // file; an off-site moved page replaces the file without marking the item done.
    const bool savedAsItsCopy = c.End == kResult || (c.Flags & dfRedirectKnown) != 0;
    EXPECT_EQ(item.Flags & dfDone, c.Replaced && savedAsItsCopy ? dfDone : 0u);
    // A refused redirect that left the old copy in place fails the item.
    if (c.End == kRedirectRefused && !c.Replaced) EXPECT_NE(item.Flags & dfError, 0u);
  }
}

// A fetch that followed a redirect and saved nothing, however it ended (or
// before it tries again from the start), hands its item back to the owner,
// which puts it where it was: the moved page waiting beside the item's older
// copy goes, and so does the new address's partial file; the copy stays. A
// fetch that saved its item leaves it where it moved, its moved page in place.
TEST_F(DownloadManagerTest, AFetchThatFollowedARedirectAndSavedNothingHandsItsItemBack) {
  // Each case follows a redirect to to.html and ends one way; only "saved" keeps the item at the
  // new address, and the cut-short case has a second try to check the address used.
  enum TEnd { kResult, kCancel, kStop };
  struct TCase {
    const char* Name;
    TEnd End;
    int32_t Code;
    int32_t RetryCount;
  };
  const TCase cases[] = {
      {"saved", kResult, kResultComplete, 1},
      {"not found", kResult, 404, 1},
      {"cut short, to try again", kResult, kResultIncomplete, 2},
      {"cancelled", kCancel, 0, 1},
      {"stopped", kStop, 0, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    fakes_.clear();
    items_.clear();
    SetUp();
    manager_->RetryCount = c.RetryCount;
    TDownload& item = Item("from.html");
    const std::string first = item.Url, firstFile = item.SaveAs;
    const std::string moved = root_ + "/site/to.html";
    // Follows the redirect by moving the item to to.html, so a failed fetch must be handed back to
    // OnRedirectFailed to undo this.
    manager_->OnRedirect = [&](TDownloadManager&, const std::string& newUrl, std::string& localName,
                               TDownload& redirected, bool& refuse, TDownload*&) {
      redirected.Url = newUrl;
      redirected.SaveAs = moved;
      redirected.Flags |= dfMoved;
      localName = moved;
      refuse = false;
    };
    std::vector<std::string> handedBack;
    // Records the address it was handed back from and restores the item's own address, file and
    // flags.
    manager_->OnRedirectFailed = [&](TDownloadManager&, TDownload& back) {
      handedBack.push_back(back.Url);
      back.Url = first;
      back.SaveAs = firstFile;
      back.Flags &= ~dfMoved;
    };
    WriteFile(firstFile, "old copy");
    manager_->AddDownload(item);
    TFakeState& fake = *fakes_[0];
    Do(fake, [](TFakeWorker& w) { w.Redirect("http://127.0.0.1/to.html"); });
    ASSERT_TRUE(PumpUntil([&] { return fake.RedirectAnswered.load(); }));
    // What the worker leaves: the moved page beside the older copy, and the
    // new address's body in a partial file of its own.
    WriteFile(firstFile + ".JX", "moved page");
    WriteFile(moved + ".JX", "body");
    switch (c.End) {
      case kResult:
        ASSERT_TRUE(FinishAndWait(fake, c.Code, "why"));
        break;
      case kCancel:
      case kStop:
        Settle();
        if (c.End == kStop)
          manager_->StopAll();
        else
          manager_->CancelSlot(0);
        ASSERT_TRUE(PumpUntil([&] { return fake.Gone.load(); }));
        break;
    }
    Settle();
    // Both partial files are removed however the fetch ended.
    EXPECT_FALSE(std::filesystem::exists(firstFile + ".JX"));
    EXPECT_FALSE(std::filesystem::exists(moved + ".JX"));
    // On success the moved page replaces the older copy at the first file and the body is saved
    // under the new address; nothing is handed back.
    if (c.End == kResult && c.Code == kResultComplete) {
      EXPECT_TRUE(handedBack.empty());
      EXPECT_EQ(item.Url, "http://127.0.0.1/to.html");
      EXPECT_EQ(ReadFile(firstFile), "moved page");
      EXPECT_EQ(ReadFile(moved), "body");
      continue;
    }
    EXPECT_EQ(handedBack, std::vector<std::string>{"http://127.0.0.1/to.html"});
    EXPECT_EQ(ReadFile(firstFile), "old copy");
    EXPECT_FALSE(std::filesystem::exists(moved));
    // The item was handed back before its retry, so the retry asks for the item's own address
    // again.
    if (c.RetryCount > 1) {
      // The next try asks for the item's own address again.
      Tick();
      ASSERT_EQ(fakes_.size(), 2u);
      EXPECT_EQ(fakes_[1]->Info.Url, first);
    }
  }
}

// ApplyOptions turns the option record into the manager's settings. The cookie stored for the
// host, the proxy and the user agent reach the request when the worker starts.
TEST_F(DownloadManagerTest, CookiesProxyAndAgentReachTheHttpWorker) {
  platform::InternetClearCookies();
  platform::InternetSetCookie("http://127.0.0.1/", "sid", "42");
  TJXoptions options;
  options.EnableCookie = 1;
  options.HttpProxy = 1;
  options.HttpProxyName = "127.0.0.1";
  options.HttpProxyPort = 3128;
  options.IdentifyAs = 7;
  options.NumConnection = 2;
  manager_->ApplyOptions(options);
  manager_->AddDownload(Item("c.html"));
  const TFakeState& fake = *fakes_[0];
  EXPECT_EQ(fake.Info.Cookie, "sid=42");
  EXPECT_EQ(fake.Info.ProxyHost, "127.0.0.1");
  EXPECT_EQ(fake.Info.ProxyPort, "3128");
  EXPECT_EQ(fake.Info.UserAgent, "Anonymous");
  EXPECT_EQ(fake.Info.TimeOut, 60);
  platform::InternetClearCookies();
}

// One worker sends a whole transfer in a single task, and the slot lines, thread notices, header
// call and final flags must show each event in order with the figures it had.
TEST_F(DownloadManagerTest, WorkerEventsArriveInOrderWithTheirSnapshots) {
  TDownload& item = Item("e.html");
  std::vector<int32_t> notified;
  manager_->OnThreadNotify = [&](TDownloadManager&, int32_t n) { notified.push_back(n); };
  int32_t headerIndex = -1;
  manager_->OnHeader = [&](TDownloadManager&, int32_t index, bool&) { headerIndex = index; };
  manager_->AddDownload(item);
  TFakeState& fake = *fakes_[0];
  Do(fake, [](TFakeWorker& w) {
    w.Status(dsConnecting);
    w.Status(dsConnected);
    w.Header(200, "text/html; charset=utf-8", 44000.25, 1);
    w.Status(dsStartDownloading);
    w.Data(100);
    w.Progress(100);
    w.Data(100);
    w.Progress(200);
    w.Result(0);
    w.End();
  });
  ASSERT_TRUE(PumpUntil([&] { return fake.Gone.load(); }));
  std::vector<std::string> texts;
  for (const auto& l : lines_) texts.push_back(l.StatusText);
  const std::vector<std::string> expected = {
      "Connecting",  "Connected",         "", "Start downloading", "Downloading",
      "Downloading", "Download complete", ""};
  // The header gives a line with no text, each progress report a "Downloading" line, the result
  // "Download complete", and the last, empty line follows the worker's end.
  EXPECT_EQ(texts, expected);
  // The first progress line shows the bytes as they were then, not the last count.
  EXPECT_EQ(lines_[4].Received, 100);
  // 100 bytes of the 200 in the header's length: 100 * 100 / 200 = 50 percent.
  EXPECT_EQ(lines_[4].Percent, 50);
  EXPECT_EQ(lines_[5].Received, 200);
  // OnThreadNotify gets each data length, 100 and 100, not the running totals.
  EXPECT_EQ(notified, (std::vector<int32_t>{100, 100}));
  EXPECT_EQ(headerIndex, item.ListIndex);
  // The parameters after ';' in the content type are cut off.
  EXPECT_EQ(item.ContentType, "text/html");
  EXPECT_EQ(item.Size, 200);
  EXPECT_DOUBLE_EQ(item.LastModified, 44000.25);
  EXPECT_EQ(item.Flags, dfDone);
}

// 5 << 30 is 5368709120, beyond int32; the item's Size and the slot line's Size are both clamped
// to INT32_MAX, 2147483647, and do not wrap to a small or negative value.
TEST_F(DownloadManagerTest, SizesBeyondTheItemRecordSaturateInsteadOfWrapping) {
  TDownload& item = Item("huge.iso");
  manager_->AddDownload(item);
  Do(*fakes_[0], [](TFakeWorker& w) { w.Header(int64_t{5} << 30, "application/octet-stream", -1); });
  Settle();
  EXPECT_EQ(item.Size, INT32_MAX);
  EXPECT_EQ(lines_.back().Size, INT32_MAX);
}

// Pause and Unpause are called from the test's main thread, yet DoPause and DoUnpause must run on
// the worker thread. The slot cancel must likewise reach DoStop on the worker thread, which sets
// StopThread to 2.
TEST_F(DownloadManagerTest, CommandsArePerformedOnTheWorkersOwnThread) {
  manager_->AddDownload(Item("s.html"));
  TFakeState& fake = *fakes_[0];
  {
    // The lock keeps the worker from being destroyed while the test calls it directly.
    std::lock_guard<std::mutex> guard(fake.Lock);
    fake.Worker->Pause();
    fake.Worker->Unpause();
  }
  ASSERT_TRUE(PumpUntil([&] { return fake.Unpauses == 1; }));
  EXPECT_EQ(fake.Pauses, 1);
  EXPECT_TRUE(fake.CommandsOnWorkerThread);
  manager_->CancelSlot(0);
  ASSERT_TRUE(PumpUntil([&] { return fakes_[0]->Gone.load(); }));
  EXPECT_EQ(fakes_[0]->Stops, 1);
  EXPECT_EQ(fakes_[0]->StopThread, 2u);
}

// Each case ends a fresh item with one result code and checks the flags, the change notice, which
// files remain and the recorded code. The re-queued case leaves its item in its slot's waiting
// list with its partial file, its flags cleared and no notice.
TEST_F(DownloadManagerTest, ResultsAreClassified) {
  struct Case {
    const char* name;
    int32_t code;
    uint32_t startFlags;
    int64_t bytes;
    uint32_t flags;  // flags after the result
    bool notified;
    bool savedExists;
    bool partialExists;
    int32_t resultCode;
  };
  const std::vector<Case> cases = {
      {"saved", 0, dfQueued, 5, dfDone, true, true, false, 0},
      {"ftp complete", 20001, dfQueued, 5, dfDone, true, true, false, 0},
      {"not found, nothing received", 404, dfQueued, 0, dfError, true, false, false, 404},
      {"ftp not found", 20404, dfQueued, 0, dfError, true, false, false, 20404},
      {"update unchanged", 20015, dfUpdate, 0, dfDone | dfUpdate | dfUnchanged, true, false, false, 0},
      {"update newer", 0, dfUpdate, 3, dfDone | dfUpdate | dfUpdated, true, true, false, 0},
      {"update failing is no unchanged", 20010, dfUpdate, 0, dfError | dfUpdate, true, false, false, 20010},
      // Back in its slot's waiting list, to start again at its new address.
      {"re-queue to ftp", 20302, dfQueued, 0, 0, false, false, true, 20302},
      {"server error", 500, dfQueued, 0, dfError, true, false, false, 500},
  };
  manager_->AuthMode = 2;
  for (const Case& c : cases) {
    changed_.clear();
    TDownload& item = Item(std::string(c.name) + ".html", c.startFlags);
    manager_->AddDownload(item);
    TFakeState& fake = *fakes_.back();
    // Bytes arrive only for the cases that must end with a saved file.
    if (c.bytes > 0) Do(fake, [&](TFakeWorker& w) { w.Progress(c.bytes); });
    // A re-queued item stays in its slot; the test only looks at the result.
    Do(fake, [&](TFakeWorker& w) {
      w.Result(c.code, "why");
      w.End();
    });
    ASSERT_TRUE(PumpUntil([&] { return fake.Gone.load(); })) << c.name;
    Settle();
    // dfResume is masked out, so the table need not list it.
    EXPECT_EQ(item.Flags & ~dfResume, c.flags) << c.name;
    EXPECT_EQ(ChangedCount(item.ListIndex), c.notified ? 1u : 0u) << c.name;
    EXPECT_EQ(std::filesystem::exists(item.SaveAs), c.savedExists) << c.name;
    EXPECT_EQ(std::filesystem::exists(item.SaveAs + ".JX"), c.partialExists) << c.name;
    EXPECT_EQ(item.ResultCode, c.resultCode) << c.name;
    // The re-queued item is still waiting in its slot, so the run is stopped and reset before the
    // next case.
    if (c.code == 20302) {
      EXPECT_EQ(manager_->WaitingLength(), 1u);
      manager_->StopAll();
      ASSERT_TRUE(RunEnded());
      manager_->Reset();
      ends_.clear();
    }
  }
}

TEST_F(DownloadManagerTest, ReQueuedItemStartsAgainOnTheNextTick) {
  TDownload& item = Item("ftp.html");
  manager_->AddDownload(item);
  ASSERT_TRUE(FinishAndWait(*fakes_[0], 20302, "Redirected to FTP server"));
  Settle();
  EXPECT_EQ(manager_->WaitingLength(), 1u);
  // Stands for the redirect answer's change to the item, so the next start picks the ftp worker.
  item.Url = "ftp://127.0.0.1/ftp.html";  // what the redirect answer made of it
  Tick();
  ASSERT_EQ(fakes_.size(), 2u);
  EXPECT_TRUE(fakes_[1]->Kind == TSchemeKind::Ftp);
  EXPECT_EQ(item.Flags & dfRequeue, 0u);
  EXPECT_EQ(manager_->QueuedCount(), 0);  // never queued, so never taken off the count
  ASSERT_TRUE(FinishAndWait(*fakes_[1], 20001, "", 4));
  ASSERT_TRUE(RunEnded());
  EXPECT_EQ(item.Flags, dfDone);
}

// With three attempts and one slot, each failure before the last leaves the item pending a retry
// without a change notice, and the next Tick starts it again. The third failure fails it with the
// worker's text and one notice.
TEST_F(DownloadManagerTest, RetriesAfterTheDelayWhileAttemptsRemainThenFails) {
  manager_->RetryCount = 3;
  manager_->SetMaxConnections(1);
  TDownload& item = Item("flaky.html");
  manager_->AddDownload(item);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_EQ(fakes_.size(), static_cast<std::size_t>(attempt));
    ASSERT_TRUE(FinishAndWait(*fakes_.back(), 20010, "incomplete", 0));
    Settle();
    if (attempt < 3) {
      EXPECT_TRUE(item.Flags & dfRetryPending);
      EXPECT_TRUE(changed_.empty());
      EXPECT_EQ(manager_->WaitingLength(), 1u);
      Tick();
    }
  }
  // Each retry shows which attempt it is of how many, with the wait it had.
  EXPECT_TRUE(HasLine("Attempt 2 of 3 (wait 0)"));
  EXPECT_TRUE(HasLine("Attempt 3 of 3 (wait 0)"));
  EXPECT_FALSE(HasLine("Attempt 4 of 3 (wait 0)"));
  // The last line follows the worker's end, so the error is the line before it.
  EXPECT_EQ(lines_[lines_.size() - 2].StatusText, "Error");
  EXPECT_EQ(item.Flags & (dfError | dfRetryPending), dfError);
  EXPECT_EQ(item.ErrorText, "incomplete");
  EXPECT_EQ(ChangedCount(item.ListIndex), 1u);
  ASSERT_TRUE(RunEnded());
  // The slot's attempt count is back to 0 once the run has ended.
  EXPECT_EQ(manager_->Slot(0).Attempts, 0);
}

// With the retry option off, RetryCount is 1 whatever RetryFailTimes says, so one failure fails
// the item and no second worker starts.
TEST_F(DownloadManagerTest, RetryWithoutRetryOptionTriesOnce) {
  TJXoptions options;
  options.RetryFail = 0;
  options.RetryFailTimes = 5;
  manager_->ApplyOptions(options);
  EXPECT_EQ(manager_->RetryCount, 1);
  TDownload& item = Item("once.html");
  manager_->AddDownload(item);
  ASSERT_TRUE(FinishAndWait(*fakes_[0], 20010));
  ASSERT_TRUE(RunEnded());
  EXPECT_EQ(fakes_.size(), 1u);
  EXPECT_TRUE(item.Flags & dfError);
}

// After a finishes, b is taken into the free slot but waits the two-second delay there. It is
// flagged dfReceiving but still counted as queued, and it starts only on the second Tick.
TEST_F(DownloadManagerTest, DelayBetweenDownloadsCountsDownOnTheTickClock) {
  manager_->SetMaxConnections(1);
  manager_->DownloadDelay = 2;
  TDownload& a = Item("a.html");
  TDownload& b = Item("b.html");
  manager_->AddDownload(a);
  manager_->AddDownload(b);
  ASSERT_TRUE(FinishAndWait(*fakes_[0], 0));
  Settle();
  EXPECT_EQ(fakes_.size(), 1u);
  EXPECT_EQ(lines_.back().StatusText, "Wait for new download... (2)");
  EXPECT_EQ(b.Flags, dfReceiving);
  EXPECT_EQ(manager_->QueuedCount(), 1);
  // Real time passes while pumping, but the manual clock does not, so no worker starts.
  PumpFor(30);  // real time alone does not move it
  EXPECT_EQ(fakes_.size(), 1u);
  Tick();
  EXPECT_EQ(lines_.back().StatusText, "Wait for new download... (1)");
  EXPECT_EQ(fakes_.size(), 1u);
  Tick();
  ASSERT_EQ(fakes_.size(), 2u);
  EXPECT_EQ(manager_->QueuedCount(), 0);
  EXPECT_EQ(fakes_[1]->Info.Url, b.Url);
}

// A 401 in mode 1 asks once and restarts the item with the answer; modes 0 and 2 fail it as a
// login failure without asking; mode 3 fails it and stops the whole run, which then ends with 1.
TEST_F(DownloadManagerTest, LoginPerAuthenticationMode) {
  struct Case {
    int32_t mode;
    bool asks;
    bool restarts;
    bool stops;
  };
  for (const Case c : {Case{0, false, false, false}, Case{1, true, true, false}, Case{2, false, false, false},
                       Case{3, false, false, true}}) {
    // Each mode runs as a new run within one manager; fakes_ is cleared, so the mode's workers are
    // fakes_[0] and [1], and the restart is fakes_[2].
    manager_->Reset();
    ends_.clear();
    asked_.clear();
    fakes_.clear();
    manager_->AuthMode = c.mode;
    TDownload& item = Item("mode" + std::to_string(c.mode) + "/x.html");
    TDownload& other = Item("mode" + std::to_string(c.mode) + "/y.html");
    manager_->AddDownload(item);
    manager_->AddDownload(other);
    ASSERT_TRUE(FinishAndWait(*fakes_[0], 401, "Unauthorized"));
    Settle();
    EXPECT_EQ(asked_.size(), c.asks ? 1u : 0u) << c.mode;
    if (c.restarts) {
      ASSERT_EQ(fakes_.size(), 3u);
      EXPECT_EQ(fakes_[2]->Info.UserName, "joe");
      EXPECT_EQ(fakes_[2]->Info.Password, "secret");
      ASSERT_TRUE(FinishAndWait(*fakes_[2], 0));
      EXPECT_EQ(item.Flags, dfDone);
    } else {
      EXPECT_EQ(item.Flags & (dfError | dfLoginFailed), dfError | dfLoginFailed) << c.mode;
      EXPECT_TRUE(item.UserName.empty());
    }
    if (c.stops) {
      EXPECT_TRUE(manager_->Stopping());
    } else {
      ASSERT_TRUE(FinishAndWait(*fakes_[1], 0));
    }
    ASSERT_TRUE(RunEnded()) << c.mode;
    PumpFor(20);
    EXPECT_EQ(ends_, (std::vector<platform::LPARAM>{c.stops ? 1 : 0})) << c.mode;
    EXPECT_EQ(manager_->EngagedCount(), 0);
  }
}

// Within a run, a login answer for a folder is reused for its sub-folders, a second refusal after
// it fails the item without asking, and a refused site is not asked again. Reset starts a new run
// that asks again.
TEST_F(DownloadManagerTest, SiteLoginsAreRememberedForTheRun) {
  manager_->AuthMode = 1;
  manager_->SetMaxConnections(1);
  TDownload& a = Item("private/a.html");
  TDownload& b = Item("private/sub/b.html");
  TDownload& c = Item("private/c.html");
  manager_->AddDownload(a);
  ASSERT_TRUE(FinishAndWait(*fakes_[0], 401));
  ASSERT_TRUE(PumpUntil([&] { return fakes_.size() == 2; }));
  // The question names the item's folder, not the item itself.
  EXPECT_EQ(asked_, (std::vector<std::string>{"http://127.0.0.1/private/"}));
  ASSERT_TRUE(FinishAndWait(*fakes_[1], 0));

  // A sub-folder of an answered site reuses its login without asking.
  manager_->AddDownload(b);
  ASSERT_TRUE(FinishAndWait(*fakes_[2], 401));
  ASSERT_TRUE(PumpUntil([&] { return fakes_.size() == 4; }));
  EXPECT_EQ(asked_.size(), 1u);
  EXPECT_EQ(fakes_[3]->Info.UserName, "joe");
  // A second refusal after the login fails the item without asking again.
  ASSERT_TRUE(FinishAndWait(*fakes_[3], 401));
  Settle();
  EXPECT_EQ(asked_.size(), 1u);
  EXPECT_EQ(b.Flags & (dfError | dfLoginFailed), dfError | dfLoginFailed);
  EXPECT_EQ(b.RunFlags & rfWaitingLogin, 0);
  // One remembered answer, for the folder asked about.
  ASSERT_EQ(manager_->SitePasswords().size(), 1u);

  // A refused site is not asked again during the run.
  manager_->Reset();
  loginResult_ = 2;
  manager_->AddDownload(c);
  ASSERT_TRUE(FinishAndWait(*fakes_[4], 401));
  Settle();
  EXPECT_EQ(asked_.size(), 2u);
  EXPECT_EQ(c.Flags & (dfError | dfLoginFailed), dfError | dfLoginFailed);
  TDownload& d = Item("private/d.html");
  manager_->AddDownload(d);
  ASSERT_TRUE(FinishAndWait(*fakes_[5], 401));
  Settle();
  EXPECT_EQ(asked_.size(), 2u);
  EXPECT_EQ(d.Flags & (dfError | dfLoginFailed), dfError | dfLoginFailed);
  EXPECT_EQ(manager_->EngagedCount(), 0);
}

// Three slots and a five-second delay: a, b and w start and q, q2 queue. When w ends, q moves into
// the freed slot to wait the delay. A stop then cancels a and b, puts q back as queued, ignores
// late additions and ends the run once with 1.
TEST_F(DownloadManagerTest, StopCancelsRunningQueuedAndWaitingItemsAndEndsOnce) {
  manager_->SetMaxConnections(3);
  manager_->DownloadDelay = 5;
  TDownload& a = Item("a.html");
  TDownload& b = Item("b.html");
  TDownload& w = Item("w.html");
  TDownload& q = Item("q.html");
  TDownload& q2 = Item("q2.html");
  manager_->AddDownload(a);
  manager_->AddDownload(b);
  manager_->AddDownload(w);
  manager_->AddDownload(q);
  manager_->AddDownload(q2);
  Do(*fakes_[0], [](TFakeWorker& fw) { fw.Progress(30); });
  // w's slot takes q, which then waits the delay there instead of starting.
  ASSERT_TRUE(FinishAndWait(*fakes_[2], 0));  // frees a slot: q waits the delay there
  Settle();
  ASSERT_EQ(manager_->WaitingLength(), 1u);
  EXPECT_EQ(q.Flags, dfReceiving);

  manager_->StopAll();
  manager_->AddDownload(Item("late.html"));  // ignored while stopping
  EXPECT_EQ(manager_->QueueLength(), 0u);
  EXPECT_EQ(q.Flags, dfQueued);
  ASSERT_TRUE(RunEnded());
  PumpFor(50);
  EXPECT_EQ(ends_, (std::vector<platform::LPARAM>{1}));
  for (TDownload* item : {&a, &b}) {
    EXPECT_EQ(item->Flags & (dfCanceled | dfError), dfCanceled) << item->Url;
  }
  // What arrived stays for Recover; an empty partial file is no use to it.
  EXPECT_EQ(ReadFile(a.SaveAs + ".JX"), std::string(30, 'x'));
  EXPECT_EQ(a.Received, 30);
  EXPECT_FALSE(std::filesystem::exists(b.SaveAs + ".JX"));
  EXPECT_TRUE(HasLine("Aborting"));
  EXPECT_EQ(q2.Flags, dfQueued);
  EXPECT_EQ(manager_->QueuedCount(), 0);
  EXPECT_EQ(manager_->EngagedCount(), 0);
  // Nothing started after the stop: only a, b and w ever had workers.
  EXPECT_EQ(fakes_.size(), 3u);

  // The next run resumes from what a failed item left.
  manager_->Reset();
  ends_.clear();
  TDownload& r = Item("resume.html", dfResume);
  WriteFile(r.SaveAs + ".JX", "12345");
  r.Received = 5;
  manager_->AddDownload(r);
  ASSERT_EQ(fakes_.size(), 4u);
  // The resume starts at the 5 bytes already in the partial file.
  EXPECT_EQ(fakes_[3]->Info.ResumeFrom, 5);
  Do(*fakes_[3], [](TFakeWorker& fw) {
    fw.Header(8, "text/html", -1, 1);
    // Writes 3 bytes after the 5, so Received becomes 8 = 5 + 3 and the saved file is "12345xxx".
    fw.Progress(3);
  });
  ASSERT_TRUE(FinishAndWait(*fakes_[3], 0));
  ASSERT_TRUE(RunEnded());
  EXPECT_EQ(r.Received, 8);
  EXPECT_EQ(ReadFile(r.SaveAs), "12345xxx");
}

// Slot count changes made during a run wait for the run's end: the count stays 2 while 4 is
// pending, then becomes 4 with one OnSlotsChanged call. IsSlotBusy gives 0 for an idle slot and -1
// past the last one.
TEST_F(DownloadManagerTest, SlotCountChangesWaitForTheEndOfTheRun) {
  int changes = 0;
  manager_->OnSlotsChanged = [&](TDownloadManager&) { ++changes; };
  manager_->SetMaxConnections(0);
  manager_->SetMaxConnections(2);
  // Neither change before the run counts as a change to report.
  EXPECT_EQ(changes, 0);
  manager_->AddDownload(Item("a.html"));
  manager_->SetMaxConnections(4);
  EXPECT_EQ(manager_->SlotCount(), 2);
  EXPECT_EQ(manager_->PendingSlotCount(), 4);
  ASSERT_TRUE(FinishAndWait(*fakes_[0], 0));
  ASSERT_TRUE(RunEnded());
  EXPECT_EQ(manager_->SlotCount(), 4);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(manager_->IsSlotBusy(3), 0);
  EXPECT_EQ(manager_->IsSlotBusy(4), -1);
}

// --- Faults of the classic design, each with the sound behaviour. ---

TEST_F(DownloadManagerTest, EngineStopsAreJudgedByTheEnginesFlagsNotTheAbortCode) {
  // A size limit met at the header: the owner flags the item and cancels.
  manager_->OnHeader = [&](TDownloadManager&, int32_t index, bool& cancel) {
    // Flags the item and cancels, so the worker's stop posts its 404 abort result, which the
    // manager must not read as a failure.
    items_[static_cast<std::size_t>(index)]->Flags |= dfSizeLimit;
    cancel = true;
  };
  TDownload& big = Item("big.bin");
  manager_->AddDownload(big);
  Do(*fakes_[0], [](TFakeWorker& w) {
    w.Progress(10);
    w.Header(1 << 30, "application/octet-stream", -1);
  });
  ASSERT_TRUE(PumpUntil([&] { return fakes_[0]->Gone.load(); }));
  Settle();
  EXPECT_EQ(fakes_[0]->Stops, 1);
  // The item keeps only the size-limit flag, not an error or a cancel, and no result code, and its
  // partial file goes.
  EXPECT_EQ(big.Flags & (dfError | dfSizeLimit | dfCanceled), dfSizeLimit);
  EXPECT_EQ(big.ResultCode, 0);
  EXPECT_FALSE(std::filesystem::exists(big.SaveAs + ".JX"));
  EXPECT_EQ(ChangedCount(big.ListIndex), 1u);

  // A redirect the owner refuses as off-site: the moved page stays as the item's file.
  manager_->OnRedirect = [&](TDownloadManager&, const std::string&, std::string&, TDownload& item,
                             bool& refuse, TDownload*&) {
    // An off-site refusal sets the item's flags to dfOtherSite alone.
    item.Flags = dfOtherSite;
    refuse = true;
  };
  TDownload& moved = Item("moved.html");
  manager_->AddDownload(moved);
  TFakeState& fake = *fakes_[1];
  Do(fake, [](TFakeWorker& w) {
    w.WriteMore(12);
    w.Redirect("http://elsewhere.invalid/");
  });
  ASSERT_TRUE(PumpUntil([&] { return fake.RedirectAnswered.load(); }));
  EXPECT_TRUE(fake.RedirectRefused);
  // The worker posts the abort result the refusal leads to; Finish with -1 then ends it without
  // another result.
  Do(fake, [](TFakeWorker& w) { w.Result(404, "Aborted"); });  // the stop the refusal makes
  ASSERT_TRUE(FinishAndWait(fake, -1));
  Settle();
  EXPECT_EQ(moved.Flags, dfOtherSite);
  EXPECT_EQ(moved.ResultCode, 0);
  // The 12 bytes the worker wrote before the redirect become the item's file, and the item is not
  // marked as failed.
  EXPECT_EQ(ReadFile(moved.SaveAs), std::string(12, 'x'));
  EXPECT_FALSE(std::filesystem::exists(moved.SaveAs + ".JX"));
}

// A fetch redirected to an item the run has yet to fetch waits for that
// item's outcome with its slot free: the moved page replaces the older copy
// once the item it leads to is saved; when that item fails the copy stays and
// the fetch fails with where it was sent, and when the run stops first it is
// cancelled, its copy kept. Either way the run ends once.
TEST_F(DownloadManagerTest, AMovedPageWaitsForTheItemItLeadsTo) {
  // Each case redirects a's fetch to b, an item of this run that has yet to finish, and ends b one
  // way: saved, failed, or the run stops first.
  enum TEnd { kSaved, kFailed, kStopped };
  const std::pair<const char*, TEnd> cases[] = {
      {"the page it leads to is saved", kSaved},
      {"the page it leads to fails", kFailed},
      {"the run stops first", kStopped},
  };
  for (const auto& [name, end] : cases) {
    SCOPED_TRACE(name);
    TearDown();
    fakes_.clear();
    items_.clear();
    ends_.clear();
    changed_.clear();
    SetUp();
    TDownload& target = Item("b.html");
    TDownload& moved = Item("a.html", dfQueued | dfDone | dfUpdate);
    WriteFile(moved.SaveAs, "old a");
    // Refuses the redirect but names b as the known item it leads to, so the manager must wait for
    // b's outcome.
    manager_->OnRedirect = [&](TDownloadManager&, const std::string&, std::string& localName, TDownload& item,
                               bool& refuse, TDownload*& known) {
      item.Flags |= dfMoved | dfRedirectKnown;
      localName = target.SaveAs;
      known = &target;
      refuse = true;
    };
    manager_->AddDownload(target);
    manager_->AddDownload(moved);
    ASSERT_EQ(fakes_.size(), 2u);
    TFakeState& fetch = *fakes_[1];
    Do(fetch, [](TFakeWorker& w) { w.Redirect("http://127.0.0.1/b.html"); });
    ASSERT_TRUE(PumpUntil([&] { return fetch.RedirectAnswered.load(); }));
    WriteFile(moved.SaveAs + ".JX", "moved page");  // what the worker writes before it stops
    ASSERT_TRUE(FinishAndWait(fetch, 404, "Aborted"));
    Settle();
    // After the fetch ends, a waits for b with its slot free, no change notice and its old copy
    // untouched.
    EXPECT_EQ(manager_->WaitingMoveCount(), 1u);
    EXPECT_EQ(ChangedCount(moved.ListIndex), 0u);
    EXPECT_EQ(manager_->IsSlotBusy(1), 0);
    EXPECT_EQ(ReadFile(moved.SaveAs), "old a");

    TFakeState& first = *fakes_[0];
    if (end == kSaved) {
      ASSERT_TRUE(FinishAndWait(first, 0, "", 5));
    } else if (end == kFailed) {
      ASSERT_TRUE(FinishAndWait(first, 404, "Not Found"));
    } else {
      manager_->StopAll();
      ASSERT_TRUE(PumpUntil([&] { return first.Gone.load(); }));
    }
    Settle();
    EXPECT_EQ(manager_->WaitingMoveCount(), 0u);
    EXPECT_EQ(ChangedCount(moved.ListIndex), 1u);
    EXPECT_FALSE(std::filesystem::exists(moved.SaveAs + ".JX"));
    EXPECT_EQ(ReadFile(moved.SaveAs), end == kSaved ? "moved page" : "old a");
    // a keeps dfDone from its earlier save; b's failure adds an error, and a stop adds a cancel.
    EXPECT_EQ(moved.Flags & (dfDone | dfError | dfCanceled), end == kSaved    ? dfDone
                                                             : end == kFailed ? (dfDone | dfError)
                                                                              : (dfDone | dfCanceled));
    if (end == kFailed)
      EXPECT_EQ(moved.ErrorText.str(), "Redirected to http://127.0.0.1/b.html, which is not saved");
    ASSERT_TRUE(PumpUntil([&] { return !ends_.empty(); }));
    // The run ends once, with 1 only when it was stopped.
    EXPECT_EQ(ends_, std::vector<platform::LPARAM>{end == kStopped ? 1 : 0});
  }
}

// A redirect the owner follows to a new file saves the item only when the transfer completes: a
// failed transfer leaves an error, and a complete one marks the item done.
TEST_F(DownloadManagerTest, ARedirectedItemIsSavedOnlyOnSuccess) {
  // Followed to a new file, then the transfer fails: an error, not a saved item.
  manager_->OnRedirect = [&](TDownloadManager&, const std::string&, std::string& local, TDownload& item,
                             bool& refuse, TDownload*&) {
    // Moves the item's file to target.html and lets the worker write there.
    item.Flags |= dfMoved;
    item.SaveAs = root_ + "/site/target.html";
    local = item.SaveAs;
    refuse = false;
  };
  TDownload& item = Item("from.html");
  manager_->AddDownload(item);
  TFakeState& fake = *fakes_[0];
  Do(fake, [](TFakeWorker& w) { w.Redirect("http://127.0.0.1/target.html"); });
  ASSERT_TRUE(PumpUntil([&] { return fake.RedirectAnswered.load(); }));
  EXPECT_FALSE(fake.RedirectRefused);
  EXPECT_EQ(fake.RedirectLocal, root_ + "/site/target.html");
  ASSERT_TRUE(FinishAndWait(fake, 20010, "incomplete"));
  Settle();
  EXPECT_EQ(item.Flags & (dfDone | dfError), dfError);
  EXPECT_EQ(item.ResultCode, 20010);

  // Followed and complete: the body went straight into the new file.
  TDownload& ok = Item("from2.html");
  manager_->AddDownload(ok);
  TFakeState& fake2 = *fakes_.back();
  Do(fake2, [](TFakeWorker& w) { w.Redirect("http://127.0.0.1/target.html"); });
  ASSERT_TRUE(PumpUntil([&] { return fake2.RedirectAnswered.load(); }));
  // The test writes the body itself into the new file and removes the partial file, since here the
  // body goes straight into the file named by the redirect answer.
  WriteFile(ok.SaveAs, "body");
  std::filesystem::remove(fake2.Info.TempFile);
  ASSERT_TRUE(FinishAndWait(fake2, 0));
  Settle();
  EXPECT_EQ(ok.Flags & (dfDone | dfError), dfDone);
}

// A folder where the saved file should go makes the rename fail, so the item fails with
// kResultRenameFailed and some error text instead of being marked done.
TEST_F(DownloadManagerTest, AFailedRenameIsAnError) {
  TDownload& item = Item("blocked.html");
  std::filesystem::create_directories(item.SaveAs + "/inside");  // a folder where the file should go
  manager_->AddDownload(item);
  ASSERT_TRUE(FinishAndWait(*fakes_[0], 0, "", 4));
  Settle();
  EXPECT_EQ(item.Flags & (dfDone | dfError), dfError);
  EXPECT_EQ(item.ResultCode, kResultRenameFailed);
  EXPECT_FALSE(item.ErrorText.empty());
  EXPECT_EQ(ChangedCount(item.ListIndex), 1u);
}

// A finished item whose file its owner writes (a page it rewrites) keeps its
// partial name and gets the server's time there; the rest are renamed as
// before, and what would fail the rename still fails the item.
TEST_F(DownloadManagerTest, AFileItsOwnerWritesStaysUnderItsPartialName) {
  // The file time is set from the header, so the kept partial file must get the server's time too.
  manager_->SetFileTime = true;
  manager_->SetMaxConnections(3);
  // The owner writes any item whose path contains "/own".
  manager_->OnOwnerWritesFile = [](TDownloadManager&, const TDownload& item) {
    return item.SaveAs.find("/own") != std::string::npos;
  };
  const TDateTime stamp = platform::EncodeDateTime(2001, 2, 3, 4, 5, 6);
  TDownload& own = Item("own.html");
  TDownload& other = Item("other.html");
  // This path also contains "/own", yet the folder in its place must still fail the item, not let
  // it be kept under its partial name.
  TDownload& blocked = Item("own-blocked.html");
  std::filesystem::create_directories(blocked.SaveAs + "/inside");  // a folder where the file should go
  for (TDownload* item : {&own, &other, &blocked}) manager_->AddDownload(*item);
  ASSERT_EQ(fakes_.size(), 3u);
  for (const auto& fake : fakes_) {
    // Each worker sends the same 4-byte header with a time and then writes 4 bytes.
    Do(*fake, [=](TFakeWorker& w) { w.Header(4, "text/html", stamp); });
    ASSERT_TRUE(FinishAndWait(*fake, 0, "", 4));
  }
  Settle();

  EXPECT_EQ(own.Flags & (dfDone | dfError), dfDone);
  // Kept under its partial name, the item is still done, flagged rfPartialKept, and its ".JX" file
  // has the 4 bytes and the server's time.
  EXPECT_NE(own.RunFlags & rfPartialKept, 0);
  EXPECT_FALSE(std::filesystem::exists(own.SaveAs));
  struct stat st {};
  ASSERT_EQ(stat((own.SaveAs + ".JX").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(st.st_mtime, platform::DateTimeToUnix(stamp));

  EXPECT_EQ(other.Flags & (dfDone | dfError), dfDone);
  EXPECT_EQ(other.RunFlags & rfPartialKept, 0);
  EXPECT_TRUE(std::filesystem::exists(other.SaveAs));
  EXPECT_FALSE(std::filesystem::exists(other.SaveAs + ".JX"));

  EXPECT_EQ(blocked.Flags & (dfDone | dfError), dfError);
  EXPECT_EQ(blocked.ResultCode, kResultRenameFailed);
  EXPECT_EQ(blocked.RunFlags & rfPartialKept, 0);
}

// Only a header with a time sets the saved file's time; a header without one (-1) leaves the time
// the file got when it was written.
TEST_F(DownloadManagerTest, FileTimeComesFromTheServerOnlyWhenItSentOne) {
  manager_->SetFileTime = true;
  const TDateTime stamp = platform::EncodeDateTime(2001, 2, 3, 4, 5, 6);
  TDownload& dated = Item("dated.html");
  TDownload& undated = Item("undated.html");
  manager_->AddDownload(dated);
  manager_->AddDownload(undated);
  Do(*fakes_[0], [=](TFakeWorker& w) { w.Header(1, "text/html", stamp); });
  Do(*fakes_[1], [](TFakeWorker& w) { w.Header(1, "text/html", -1); });
  ASSERT_TRUE(FinishAndWait(*fakes_[0], 0, "", 1));
  ASSERT_TRUE(FinishAndWait(*fakes_[1], 0, "", 1));
  Settle();
  struct stat st {};
  ASSERT_EQ(stat(dated.SaveAs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, platform::DateTimeToUnix(stamp));
  ASSERT_EQ(stat(undated.SaveAs.c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, platform::DateTimeToUnix(platform::EncodeDate(2020, 1, 1)));
}

// An item the person cancels loses what it fetched; one the run's stop
// interrupts keeps its partial file for Recover, Received saying how far it got.
TEST_F(DownloadManagerTest, AStopKeepsPartialFilesForResumingAndACancelRemovesThem) {
  // A person's cancel removes the bytes fetched, and a run's stop keeps them with Received
  // matching. A stop that wrote nothing leaves no empty partial file. Each case marks the item
  // cancelled, not failed, and shows a "Canceled" line.
  struct TCase {
    const char* Name;
    bool StopAll;
    int64_t Written;
    bool Kept;
  };
  const TCase cases[] = {
      {"cancel", false, 20, false},
      {"stop", true, 20, true},
      {"stop with nothing written", true, 0, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    lines_.clear();
    TDownload& item = Item("c.html");
    const std::size_t at = fakes_.size();
    manager_->AddDownload(item);
    ASSERT_EQ(fakes_.size(), at + 1);
    TFakeState& fake = *fakes_[at];
    const int64_t written = c.Written;
    Do(fake, [written](TFakeWorker& w) { w.WriteMore(written); });
    const std::string partial = item.SaveAs + ".JX";
    // Waits for the worker's bytes to reach the disk before the cancel or stop, so the check of
    // what remains is not racing the write.
    ASSERT_TRUE(PumpUntil([&] {
      std::error_code ec;
      return std::filesystem::exists(partial, ec) &&
             static_cast<int64_t>(std::filesystem::file_size(partial, ec)) == written;
    }));
    if (c.StopAll)
      manager_->StopAll();
    else
      manager_->CancelSlot(0);
    ASSERT_TRUE(PumpUntil([&] { return fake.Gone.load(); }));
    Settle();
    EXPECT_EQ(item.Flags & (dfCanceled | dfError), dfCanceled);
    EXPECT_EQ(std::filesystem::exists(partial), c.Kept);
    if (c.Kept) {
      EXPECT_EQ(ReadFile(partial), std::string(static_cast<std::size_t>(c.Written), 'x'));
      EXPECT_EQ(item.Received, c.Written);
    }
    EXPECT_TRUE(HasLine("Canceled"));
  }
}

// Cancelling the only slot's item lets the queued item take that slot, so one item stays engaged
// and the slot's last status is reset to 0.
TEST_F(DownloadManagerTest, EngagedCountHoldsAfterASingleSlotCancel) {
  manager_->SetMaxConnections(1);
  TDownload& a = Item("a.html");
  TDownload& b = Item("b.html");
  manager_->AddDownload(a);
  manager_->AddDownload(b);
  manager_->CancelSlot(0);
  ASSERT_TRUE(PumpUntil([&] { return fakes_.size() == 2; }));
  EXPECT_EQ(manager_->EngagedCount(), 1);
  EXPECT_EQ(manager_->Slot(0).LastStatus, 0);
  ASSERT_TRUE(FinishAndWait(*fakes_[1], 0));
  ASSERT_TRUE(RunEnded());
  EXPECT_EQ(manager_->EngagedCount(), 0);
  EXPECT_EQ(b.Flags, dfDone);
}

// The stop arrives while the first login question is open. The second 401 must not ask again, and
// the answer must start nothing. Both items end cancelled, each with one notice, and the run ends
// once with 1.
TEST_F(DownloadManagerTest, StopEndsTheRunWhileSlotsWaitForALogin) {
  manager_->AuthMode = 1;
  // The stop comes while the question is open; the answer must start nothing.
  duringLogin_ = [&] { manager_->StopAll(); };
  TDownload& a = Item("a.html");
  TDownload& b = Item("b.html");
  manager_->AddDownload(a);
  manager_->AddDownload(b);
  ASSERT_TRUE(FinishAndWait(*fakes_[0], 401));
  ASSERT_TRUE(FinishAndWait(*fakes_[1], 401));
  ASSERT_TRUE(RunEnded());
  PumpFor(30);
  EXPECT_EQ(asked_.size(), 1u);
  EXPECT_EQ(fakes_.size(), 2u);
  EXPECT_EQ(ends_, (std::vector<platform::LPARAM>{1}));
  for (TDownload* item : {&a, &b}) {
    EXPECT_TRUE(item->Flags & dfCanceled) << item->Url;
    EXPECT_EQ(item->RunFlags & rfWaitingLogin, 0);
    EXPECT_EQ(ChangedCount(item->ListIndex), 1u) << item->Url;
  }
  EXPECT_EQ(manager_->EngagedCount(), 0);
  EXPECT_EQ(manager_->AuthQueueLength(), 0u);
}

// The 401 parks the slot in the login queue; a stop before the question is asked ends the run
// without asking and cancels the item.
TEST_F(DownloadManagerTest, StopBeforeTheLoginQuestionEndsTheRun) {
  manager_->AuthMode = 1;
  TDownload& a = Item("a.html");
  manager_->AddDownload(a);
  // The 401 parks the slot; the stop arrives before the question is asked.
  Finish(*fakes_[0], 401);
  ASSERT_TRUE(PumpUntil([&] { return manager_->AuthQueueLength() == 1; }));
  manager_->StopAll();
  ASSERT_TRUE(RunEnded());
  PumpFor(30);
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(ends_, (std::vector<platform::LPARAM>{1}));
  EXPECT_TRUE(a.Flags & dfCanceled);
}

// a has its result but its worker has not ended when the stop comes; b is already waiting for its
// retry. Both must end cancelled with no retry pending, and only b keeps the three bytes of its
// first attempt.
TEST_F(DownloadManagerTest, APendingRetryIsNotOrphanedByAStop) {
  manager_->RetryCount = 3;
  manager_->SetMaxConnections(2);
  TDownload& a = Item("a.html");
  TDownload& b = Item("b.html");
  manager_->AddDownload(a);
  manager_->AddDownload(b);
  // a: the result is in, the worker has not ended yet when the stop comes.
  Do(*fakes_[0], [](TFakeWorker& w) { w.Result(20010, "incomplete"); });
  ASSERT_TRUE(PumpUntil([&] { return (a.Flags & dfRetryPending) != 0; }));
  // b: already waiting for its retry.
  ASSERT_TRUE(FinishAndWait(*fakes_[1], 20010, "incomplete", 3));
  Settle();
  ASSERT_EQ(manager_->WaitingLength(), 1u);
  manager_->StopAll();
  Do(*fakes_[0], [](TFakeWorker& w) { w.End(); });
  ASSERT_TRUE(RunEnded());
  PumpFor(30);
  EXPECT_EQ(ends_, (std::vector<platform::LPARAM>{1}));
  for (TDownload* item : {&a, &b}) {
    EXPECT_EQ(item->Flags & (dfRetryPending | dfCanceled), dfCanceled) << item->Url;
    EXPECT_EQ(ChangedCount(item->ListIndex), 1u) << item->Url;
  }
  // b's first attempt wrote three bytes: Recover resumes from them.
  EXPECT_FALSE(std::filesystem::exists(a.SaveAs + ".JX"));
  EXPECT_EQ(ReadFile(b.SaveAs + ".JX"), "xxx");
  EXPECT_EQ(b.Received, 3);
  EXPECT_EQ(fakes_.size(), 2u);
}

// b waits the delay in slot 0; cancelling that slot cancels b and ends the run with 0, as no stop
// was made.
TEST_F(DownloadManagerTest, CancellingAWaitingSlotEndsItsItemAndTheRun) {
  manager_->SetMaxConnections(1);
  manager_->DownloadDelay = 3;
  TDownload& a = Item("a.html");
  TDownload& b = Item("b.html");
  manager_->AddDownload(a);
  manager_->AddDownload(b);
  ASSERT_TRUE(FinishAndWait(*fakes_[0], 0));
  Settle();
  ASSERT_EQ(manager_->WaitingLength(), 1u);
  manager_->CancelSlot(0);
  ASSERT_TRUE(RunEnded());
  EXPECT_EQ(manager_->QueuedCount(), 0);
  EXPECT_TRUE(b.Flags & dfCanceled);
  EXPECT_EQ(ChangedCount(b.ListIndex), 1u);
  EXPECT_EQ(ends_, (std::vector<platform::LPARAM>{0}));
}

// An https item has no worker and fails as not implemented; a factory that returns null fails the
// item with kResultNoWorker. Each run still ends, and nothing counts as running.
TEST_F(DownloadManagerTest, EveryRunEndsEvenWhenNoWorkerCanStart) {
  TDownload& secure = Item("s.html");
  secure.Url = "https://127.0.0.1/s.html";
  manager_->AddDownload(secure);
  ASSERT_TRUE(RunEnded());
  EXPECT_EQ(secure.Flags & dfError, dfError);
  // As the HTTP client ends a scheme it does not speak.
  EXPECT_EQ(secure.ResultCode, kResultNotImplemented);
  // The same text the http client gives for a scheme it does not speak.
  EXPECT_EQ(secure.ErrorText.str(), "Protocol \"https\" not implemented");
  EXPECT_EQ(ChangedCount(secure.ListIndex), 1u);
  EXPECT_EQ(manager_->RunningCount(), 0);

  manager_->Reset();
  ends_.clear();
  refuseWorkers_ = true;
  TDownload& none = Item("n.html");
  manager_->AddDownload(none);
  ASSERT_TRUE(RunEnded());
  EXPECT_EQ(none.ResultCode, kResultNoWorker);
  EXPECT_EQ(manager_->RunningCount(), 0);
  EXPECT_EQ(manager_->EngagedCount(), 0);
}

// A worker that ends without posting a result fails its item with kResultNoResult, and the run
// still ends.
TEST_F(DownloadManagerTest, AWorkerEndingWithoutAResultFailsItsItem) {
  TDownload& item = Item("silent.html");
  manager_->AddDownload(item);
  ASSERT_TRUE(FinishAndWait(*fakes_[0], -1));
  ASSERT_TRUE(RunEnded());
  EXPECT_EQ(item.Flags & dfError, dfError);
  EXPECT_EQ(item.ResultCode, kResultNoResult);
}

// A stop after the run has ended sends no second end message.
TEST_F(DownloadManagerTest, AStopOutsideARunSendsNoSecondEndMessage) {
  manager_->AddDownload(Item("a.html"));
  ASSERT_TRUE(FinishAndWait(*fakes_[0], 0));
  ASSERT_TRUE(RunEnded());
  manager_->StopAll();
  PumpFor(50);
  EXPECT_EQ(ends_.size(), 1u);
}

// The real HTTP item thread behind the default factory, against a scripted server.
class DownloadManagerRealWorkerTest : public ::testing::Test {
 protected:
  // The real http worker from CreateItemThread on the real clock, against a scripted local server;
  // downloading_ becomes true once a Downloading line reports bytes, which tells a test the body
  // has begun to arrive.
  void SetUp() override {
    char pattern[] = "/tmp/jxdownloadXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    owner_ = platform::CreateWindow([this](platform::HWND h, platform::UINT msg, platform::WPARAM w,
                                           platform::LPARAM l) -> platform::LRESULT {
      if (msg == WM_PROJECTDONE) ends_.push_back(l);
      return platform::DefWindowProc(h, msg, w, l);
    });
    manager_ = std::make_unique<TDownloadManager>(owner_);
    manager_->Folder = platform::TProjectFolder::Open(root_ + "/site", true);
    manager_->SetWorkerFactory(&CreateItemThread);
    manager_->OnItemChanged = [this](TDownloadManager&, int32_t index) { changed_.push_back(index); };
    manager_->OnSlotStatus = [this](TDownloadManager&, const TDownloadItem& line) {
      // Bytes of the body are in the partial file.
      if (line.StatusText == "Downloading" && line.Received > 0) downloading_ = true;
    };
    manager_->SetMaxConnections(2);
    manager_->Reset();
  }
  void TearDown() override {
    // Waits for every worker thread to end before the manager is destroyed.
    PumpUntil([&] { return manager_->ActiveThreadCount() == 0; });
    manager_.reset();
    platform::DestroyWindow(owner_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TDownload& Item(uint16_t port, const std::string& path) {
    auto item = std::make_unique<TDownload>();
    item->Url = "http://127.0.0.1:" + std::to_string(port) + "/" + path;
    item->SaveAs = root_ + "/site/" + path;
    item->Flags = dfQueued;
    item->ListIndex = static_cast<int32_t>(items_.size());
    items_.push_back(std::move(item));
    return *items_.back();
  }

  std::string root_;
  platform::HWND owner_ = 0;
  std::unique_ptr<TDownloadManager> manager_;
  std::vector<std::unique_ptr<TDownload>> items_;
  std::vector<int32_t> changed_;
  std::vector<platform::LPARAM> ends_;
  std::atomic<bool> downloading_{false};
};

// With one slot the server's two scripted answers go to the items in order: the page is saved with
// its length, its content type cut at ';' and the server's time; the missing page fails with 404
// and leaves no partial file.
TEST_F(DownloadManagerRealWorkerTest, SavesAPageAndReportsAMissingOne) {
  testsupport::THttpStep found, notFound;
  found.answer =
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/html; charset=x\r\n"
      "Last-Modified: Sat, 03 Feb 2001 04:05:06 GMT\r\nConnection: close\r\n\r\nhello";
  found.end = testsupport::THttpStep::kClose;
  notFound.answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\nConnection: close\r\n\r\nno!";
  notFound.end = testsupport::THttpStep::kClose;
  testsupport::THttpScriptServer server({found, notFound});
  manager_->SetMaxConnections(1);
  manager_->SetFileTime = true;
  TDownload& page = Item(server.Port(), "page.html");
  TDownload& missing = Item(server.Port(), "missing.html");
  manager_->AddDownload(page);
  manager_->AddDownload(missing);
  ASSERT_TRUE(PumpUntil([&] { return !ends_.empty(); }, 10000));
  EXPECT_EQ(page.Flags, dfDone);
  EXPECT_EQ(ReadFile(page.SaveAs), "hello");
  EXPECT_EQ(page.ContentType, "text/html");
  EXPECT_EQ(page.Size, 5);
  struct stat st {};
  ASSERT_EQ(stat(page.SaveAs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, platform::DateTimeToUnix(platform::EncodeDateTime(2001, 2, 3, 4, 5, 6)));
  EXPECT_EQ(missing.Flags & (dfError | dfDone), dfError);
  EXPECT_EQ(missing.ResultCode, 404);
  EXPECT_FALSE(std::filesystem::exists(missing.SaveAs + ".JX"));
  EXPECT_EQ(changed_, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(ends_, (std::vector<platform::LPARAM>{0}));
}

// The server sends 10 bytes of a 100000-byte body and then goes silent, so the stop ends a
// transfer that is still running and keeps those 10 bytes for resuming.
TEST_F(DownloadManagerRealWorkerTest, StopEndsARunningTransferAndKeepsWhatArrivedForResuming) {
  testsupport::THttpStep slow;
  slow.answer = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(10, 'a');
  slow.end = testsupport::THttpStep::kSilence;
  testsupport::THttpScriptServer server({slow});
  TDownload& item = Item(server.Port(), "slow.bin");
  manager_->AddDownload(item);
  ASSERT_TRUE(PumpUntil([&] { return downloading_.load(); }, 10000));
  manager_->StopAll();
  ASSERT_TRUE(PumpUntil([&] { return !ends_.empty(); }, 10000));
  EXPECT_EQ(ends_, (std::vector<platform::LPARAM>{1}));
  EXPECT_EQ(item.Flags & (dfCanceled | dfError | dfDone), dfCanceled);
  EXPECT_EQ(ReadFile(item.SaveAs + ".JX"), std::string(10, 'a'));
  EXPECT_EQ(item.Received, 10);
  EXPECT_FALSE(std::filesystem::exists(item.SaveAs));
}

namespace {
// Asks the client to keep the connection open after a 2-byte body.
const char kKeptAnswer[] = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok";

// Steps keep the connection open unless told otherwise.
testsupport::THttpStep Step(std::string answer,
                            testsupport::THttpStep::TEnd end = testsupport::THttpStep::kKeep) {
  testsupport::THttpStep step;
  step.answer = std::move(answer);
  step.end = end;
  return step;
}
}  // namespace

// A slot's next item to the same server goes out on the connection the item
// before it left open, whichever worker thread runs it; another host name,
// port or scheme never gets that connection.
TEST_F(DownloadManagerRealWorkerTest, ItemsToOneServerShareTheSlotsConnection) {
  // Server a answers four requests on kept connections, server b one; with one slot, items 1 to 5
  // run in turn on the same slot.
  testsupport::THttpScriptServer a(
      {Step(kKeptAnswer), Step(kKeptAnswer), Step(kKeptAnswer), Step(kKeptAnswer)});
  testsupport::THttpScriptServer b({Step(kKeptAnswer)});
  manager_->SetMaxConnections(1);
  const std::string aPort = std::to_string(a.Port());
  std::vector<TDownload*> items = {&Item(a.Port(), "1.html"), &Item(a.Port(), "2.html"),
                                   &Item(b.Port(), "3.html"), &Item(a.Port(), "4.html"),
                                   &Item(a.Port(), "5.html"), &Item(a.Port(), "6.html")};
  // Same server and port, but "localhost" is another host name, so item 5 may not reuse the
  // connection.
  items[4]->Url = "http://localhost:" + aPort + "/5.html";
  // https has no worker here, so item 6 fails without reaching either server.
  items[5]->Url = "https://127.0.0.1:" + aPort + "/6.html";
  for (TDownload* item : items) manager_->AddDownload(*item);
  ASSERT_TRUE(PumpUntil([&] { return !ends_.empty(); }, 20000));
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(items[i]->Flags, dfDone) << i;
    EXPECT_EQ(ReadFile(items[i]->SaveAs), "ok") << i;
  }
  EXPECT_EQ(items[5]->Flags & (dfError | dfDone), dfError);  // no secure transport here
  // 1, 2 and 4 on the first connection (kept while 3 went to the other port);
  // "localhost" is another host name, so 5 opened its own.
  const auto requests = a.Requests();
  ASSERT_EQ(requests.size(), 4u);
  // Connections() gives each request's connection, numbered from 0: requests 1, 2 and 4 came on
  // a's first connection, and request 5 on its second.
  EXPECT_EQ(a.Connections(), (std::vector<int>{0, 0, 0, 1}));
  // The requests go out as HTTP/1.0.
  EXPECT_EQ(requests[2].rfind("GET /4.html HTTP/1.0\r\n", 0), 0u);
  EXPECT_EQ(requests[3].rfind("GET /5.html HTTP/1.0\r\n", 0), 0u);
  EXPECT_EQ(b.Requests().size(), 1u);
  // a accepted two connections and b one.
  EXPECT_EQ(a.Accepted() + b.Accepted(), 3);
  // Once the run is over the servers get their connections back (well before
  // the script would stop waiting for a next request on its own).
  EXPECT_TRUE(PumpUntil([&] { return a.Finished() == 2 && b.Finished() == 1; }, 8000));
}

// Whatever the server does with a connection it kept, the next item is fetched
// (on a new connection) and never fails for it.
TEST_F(DownloadManagerRealWorkerTest, AServerEndingItsConnectionCostsANewOneNotAnError) {
  using testsupport::THttpStep;
  // Each case is how the server treats the connection it kept after the first answer: it asks to
  // close it, drops it after the answer, or drops or resets it when the next request arrives.
  struct TCase {
    const char* name;
    std::vector<THttpStep> steps;
  };
  const std::vector<TCase> cases = {
      {"answers Connection: close",
       {Step("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", THttpStep::kClose),
        Step(kKeptAnswer)}},
      {"drops the kept connection after the answer",
       {Step(kKeptAnswer, THttpStep::kClose), Step(kKeptAnswer)}},
      {"drops it as the next request arrives",
       {Step(kKeptAnswer), Step("", THttpStep::kClose), Step(kKeptAnswer)}},
      {"resets it as the next request arrives",
       {Step(kKeptAnswer), Step("", THttpStep::kReset), Step(kKeptAnswer)}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    ends_.clear();
    testsupport::THttpScriptServer server(c.steps);
    manager_->SetMaxConnections(1);
    TDownload& first = Item(server.Port(), "first.html");
    TDownload& second = Item(server.Port(), "second.html");
    manager_->AddDownload(first);
    manager_->AddDownload(second);
    ASSERT_TRUE(PumpUntil([&] { return !ends_.empty(); }, 20000));
    EXPECT_EQ(first.Flags, dfDone);
    EXPECT_EQ(second.Flags, dfDone);
    EXPECT_EQ(ReadFile(second.SaveAs), "ok");
    // Every case costs exactly one more connection, and the second item's request is the last one
    // counted, on connection 1.
    EXPECT_EQ(server.Accepted(), 2);
    const auto connections = server.Connections();
    ASSERT_FALSE(connections.empty());
    EXPECT_EQ(connections.back(), 1);
  }
}

}  // namespace
}  // namespace quarrion
