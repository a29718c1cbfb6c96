// crawl-bench run as a person runs it, against a scripted site on loopback:
// its project file, its exit code, a second run on the same folder, and a run
// killed outright in the middle of a restart. The oracles are the files on
// disk and the program's exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/ContentTree.h"
#include "engine/DownloadList.h"
#include "engine/JX_project.h"
#include "engine/JX_thread.h"
#include "engine/LinkDiscovery.h"
#include "foundation/JX_const.h"
#include "platform/FolderLock.h"
#include "support/FileTypes.h"
#include "support/HttpScript.h"
#include "support/LoopbackServers.h"
#include "support/PeerProcess.h"
#include "support/SmallDisk.h"
#include "support/TestFiles.h"

extern char** environ;

namespace quarrion {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRunDeadlineMs = 60000;

using testsupport::ReadFile;

// Polls `done` until it holds or the deadline passes.
template <class F>
bool WaitUntil(F done, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    usleep(10000);
  }
  return true;
}

// A started crawl-bench; killed when still running at the end of the test.
class TBench {
 public:
  // Standard error goes to `errorLog` when one is given, else with the output to `log`.
  TBench(const std::vector<std::string>& args, const std::string& log, const std::string& errorLog = "")
      : log_(log) {
    std::vector<std::string> argv = {QUARRION_CRAWL_BENCH};
    argv.insert(argv.end(), args.begin(), args.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (errorLog.empty()) {
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, raw.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~TBench() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Started() const { return pid_ > 0; }
  // The exit code, or -1 when it did not exit within the deadline.
  int Wait(int timeoutMs = kRunDeadlineMs) {
    int status = 0;
    WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs);
    if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
    return status_;
  }
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    status_ = 128 + SIGKILL;
  }
  std::string Output() const { return ReadFile(log_); }

 private:
  std::string log_;
  pid_t pid_ = 0;
  int status_ = -1;
};

// The site: a start page with the links last set; "/big.bin" and
// "/gone.bin" send the start of their body and then hold the connection
// while `Hold` is set, else they send it whole.
class TSite {
 public:
  std::atomic<bool> Hold{false};
  std::atomic<bool> StartFails{false};

  TSite() : server_([this](testsupport::TConn& conn) { Serve(conn); }) {}
  uint16_t Port() const { return server_.Port(); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()) + "/index.html"; }
  static std::string Body() { return std::string(20000, 'b'); }
  void SetLinks(std::string links) {
    std::lock_guard<std::mutex> guard(lock_);
    links_ = std::move(links);
  }

 private:
  void Serve(testsupport::TConn& conn) {
    for (;;) {
      std::string request;
      if (!testsupport::ReadHttpRequest(conn, request)) return;
      const std::string path = testsupport::RequestTarget(request);
      std::string links;
      {
        std::lock_guard<std::mutex> guard(lock_);
        links = links_;
      }
      if (path == "/index.html" && !StartFails) {
        if (!conn.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                       std::to_string(links.size()) + "\r\n\r\n" + links))
          return;
      } else if (path == "/big.bin" || path == "/gone.bin") {
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(Body().size()) + "\r\n\r\n";
        if (Hold) {
          conn.Send(head + Body().substr(0, 1000));
          conn.WaitForEof(kRunDeadlineMs);
          return;
        }
        if (!conn.Send(head + Body())) return;
      } else if (!conn.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")) {
        return;
      }
    }
  }

  std::mutex lock_;
  std::string links_ = "<a href=\"big.bin\">b</a> <a href=\"gone.bin\">g</a>";
  testsupport::TLoopbackServer server_;
};

TProjectRead ReadKind(const std::string& file) {
  TJXprojectOption project;
  TDownloadList list;
  TContentTree tree;
  return ReadProjectFile(file, DefaultProjectOption, project, list, tree).Kind;
}

std::vector<std::string> PartialFiles(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".JX") found.push_back(it->path().string());
  }
  return found;
}

// The project is kept in a file of the user's choosing beside its folder,
// not named after the project: a restart killed midway leaves that file with the
// settings only, yet every mode can run it again; the next run removes the
// partial files no item will resume, writes the whole project back into the
// same file and never touches the file that merely bears the project's name.
// While a run works in the folder a second one is refused; the lock the
// killed run held stops nobody.
TEST(CrawlBench, AKilledRestartLeavesAProjectThatRunsAgain) {
  testsupport::TScratchDir scratch;
  const std::string root = scratch.Path();
  const std::string out = root + "/kept/P";
  const std::string projectFile = root + "/kept/P.zjx";
  const std::string sameName = root + "/kept/P.ZJX";
  fs::create_directories(root + "/kept");
  std::ofstream(sameName) << "not this project";
  TSite site;

  // 1: a whole run writes the project file, at its start and at its end.
  site.Hold = true;
  {
    TBench first({"--url", site.Url(), "--out", out, "--project", projectFile}, root + "/first.log");
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(WaitUntil([&] { return PartialFiles(out).size() == 2; }, kRunDeadlineMs)) << first.Output();
    EXPECT_EQ(ReadKind(projectFile), TProjectRead::SettingsOnly);
    first.Kill();
  }
  site.Hold = false;
  {
    TBench whole({"--open", projectFile, "--mode", "start"}, root + "/whole.log");
    ASSERT_EQ(whole.Wait(), 0) << whole.Output();
  }
  EXPECT_EQ(ReadKind(projectFile), TProjectRead::Complete);
  EXPECT_TRUE(PartialFiles(out).empty());

  // 2: a restart, killed while its transfers hang; meanwhile a second run on
  // the same folder is refused and changes nothing.
  site.Hold = true;
  {
    TBench restart({"--open", projectFile, "--mode", "restart"}, root + "/restart.log");
    ASSERT_TRUE(restart.Started());
    ASSERT_TRUE(WaitUntil([&] { return PartialFiles(out).size() == 2; }, kRunDeadlineMs)) << restart.Output();
    const std::string before = ReadFile(projectFile);
    for (const char* mode : {"continue", "restart"}) {
      TBench second({"--open", projectFile, "--mode", mode}, root + "/second.log");
      EXPECT_EQ(second.Wait(), 1) << mode;
      EXPECT_NE(second.Output().find("Another run (process "), std::string::npos) << second.Output();
    }
    EXPECT_EQ(ReadFile(projectFile), before);
    restart.Kill();
  }
  EXPECT_EQ(ReadKind(projectFile), TProjectRead::SettingsOnly);
  EXPECT_TRUE(fs::exists(out + "/" + platform::kFolderLockName));
  ASSERT_EQ(PartialFiles(out).size(), 2u);

  // 3: every mode runs the settings-only project; the site no longer names
  // gone.bin, so its partial file belongs to no item and goes.
  site.Hold = false;
  site.SetLinks("<a href=\"big.bin\">b</a>");
  {
    TBench update({"--open", projectFile, "--mode", "update"}, root + "/update.log");
    EXPECT_EQ(update.Wait(), 0) << update.Output();
  }
  {
    TBench again({"--open", projectFile, "--mode", "restart"}, root + "/again.log");
    ASSERT_EQ(again.Wait(), 0) << again.Output();
    EXPECT_NE(again.Output().find("saved=2"), std::string::npos) << again.Output();
  }
  EXPECT_TRUE(PartialFiles(out).empty());
  EXPECT_EQ(ReadKind(projectFile), TProjectRead::Complete);
  const std::string mirror = out + "/127.0.0.1@" + std::to_string(site.Port()) + "/";
  EXPECT_EQ(ReadFile(mirror + "big.bin"), TSite::Body());
  EXPECT_EQ(ReadFile(sameName), "not this project");
  EXPECT_FALSE(fs::exists(out + "/" + platform::kFolderLockName));
}

// A start page linking f1.bin ... f20.bin; from f11.bin on, while `Hold` is
// set, a file sends its header and then nothing until the connection closes.
// Every request is noted.
class TCountedSite {
 public:
  static constexpr int kFiles = 20;
  static constexpr int kServedWhole = 10;
  std::atomic<bool> Hold{true};

  TCountedSite() : server_([this](testsupport::TConn& conn) { Serve(conn); }) {}
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/index.html"; }
  std::string Mirror(const std::string& out) const {
    return out + "/127.0.0.1@" + std::to_string(server_.Port()) + "/";
  }
  static std::string Body(int i) { return "file " + std::to_string(i) + std::string(3000, 'x'); }
  std::vector<std::string> TakeRequests() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> taken;
    taken.swap(requests_);
    std::sort(taken.begin(), taken.end());
    return taken;
  }

 private:
  void Serve(testsupport::TConn& conn) {
    for (;;) {
      std::string request;
      if (!testsupport::ReadHttpRequest(conn, request)) return;
      const std::string path = testsupport::RequestTarget(request);
      {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(path);
      }
      std::string body;
      int file = 0;
      if (path == "/index.html") {
        for (int i = 1; i <= kFiles; ++i) body += "<a href=\"f" + std::to_string(i) + ".bin\">f</a>\n";
      } else if (std::sscanf(path.c_str(), "/f%d.bin", &file) == 1 && file >= 1 && file <= kFiles) {
        body = Body(file);
      } else {
        if (!conn.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")) return;
        continue;
      }
      const std::string head = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
                               (file == 0 ? "text/html" : "application/octet-stream") +
                               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      if (file > kServedWhole && Hold) {
        conn.Send(head);
        conn.WaitForEof(kRunDeadlineMs);
        return;
      }
      if (!conn.Send(head + body)) return;
    }
  }

  std::mutex lock_;
  std::vector<std::string> requests_;
  testsupport::TLoopbackServer server_;
};

struct TStoredProject {
  TProjectRead Kind = TProjectRead::Damaged;
  TJXprojectOption Project;
  TDownloadList List;
  TContentTree Tree;
  uint32_t FlagsOf(const std::string& url) const {
    for (std::size_t i = 0; i < List.Count(); ++i) {
      if (List[i].Url == url) return List[i].Flags;
    }
    return 0xFFFFFFFF;
  }
};

void ReadStored(const std::string& file, TStoredProject& stored) {
  try {
    stored.Kind = ReadProjectFile(file, DefaultProjectOption, stored.Project, stored.List, stored.Tree).Kind;
  } catch (const EStreamError&) {
    stored.Kind = TProjectRead::Damaged;  // not there yet
  }
}

// A run killed outright loses at most the time since its last checkpoint:
// while it runs, the project file is replaced whole every interval of run
// time (never found half written), and after the kill it lists what the
// run had done by then, the fetch under way as broken off; Continue then
// fetches only what was missing.
TEST(CrawlBench, AKilledRunKeepsItsLastCheckpointAndContinueFetchesOnlyWhatWasMissing) {
  testsupport::TScratchDir scratch;
  const std::string root = scratch.Path();
  const std::string out = root + "/P";
  const std::string projectFile = root + "/P.ZJX";
  TCountedSite site;
  const std::string base = site.Url().substr(0, site.Url().rfind('/') + 1);
  const auto done = [&](const TStoredProject& stored) {
    int count = 0;
    for (std::size_t i = 0; i < stored.List.Count(); ++i) count += (stored.List[i].Flags & dfDone) != 0;
    return count;
  };
  TStoredProject stored;
  {
    TBench run({"--url", site.Url(), "--out", out, "--project", projectFile, "--connections", "1",
                "--checkpoint", "1"},
               root + "/run.log");
    ASSERT_TRUE(run.Started());
    bool damaged = false;
    ASSERT_TRUE(WaitUntil(
        [&] {
          stored = TStoredProject{};
          if (fs::exists(projectFile)) {
            ReadStored(projectFile, stored);
            damaged = damaged || stored.Kind == TProjectRead::Damaged;
          }
          return stored.Kind == TProjectRead::Complete && done(stored) == 1 + TCountedSite::kServedWhole &&
                 stored.FlagsOf(base + "f11.bin") == dfCanceled;
        },
        kRunDeadlineMs))
        << run.Output();
    EXPECT_FALSE(damaged);
    run.Kill();
  }
  ReadStored(projectFile, stored);
  ASSERT_EQ(stored.Kind, TProjectRead::Complete);
  ASSERT_EQ(stored.List.Count(), 1u + TCountedSite::kFiles);
  EXPECT_EQ(done(stored), 1 + TCountedSite::kServedWhole);
  for (int i = 1; i <= TCountedSite::kFiles; ++i) {
    const uint32_t flags = stored.FlagsOf(base + "f" + std::to_string(i) + ".bin");
    EXPECT_EQ((flags & dfDone) != 0, i <= TCountedSite::kServedWhole) << i;
  }

  site.Hold = false;
  site.TakeRequests();
  {
    TBench resume({"--open", projectFile, "--mode", "continue"}, root + "/continue.log");
    ASSERT_EQ(resume.Wait(), 0) << resume.Output();
  }
  std::vector<std::string> missing;
  for (int i = TCountedSite::kServedWhole + 1; i <= TCountedSite::kFiles; ++i)
    missing.push_back("/f" + std::to_string(i) + ".bin");
  std::sort(missing.begin(), missing.end());
  EXPECT_EQ(site.TakeRequests(), missing);
  for (int i = 1; i <= TCountedSite::kFiles; ++i)
    EXPECT_EQ(ReadFile(site.Mirror(out) + "f" + std::to_string(i) + ".bin"), TCountedSite::Body(i)) << i;
  ReadStored(projectFile, stored);
  EXPECT_EQ(done(stored), 1 + TCountedSite::kFiles);
  EXPECT_TRUE(PartialFiles(out).empty());
}

// A run that saved nothing because its start page failed says so and ends
// with 1; with a start page it ends with 0.
TEST(CrawlBench, ExitsNonZeroWhenTheStartPageFails) {
  testsupport::TScratchDir scratch;
  TSite site;
  site.StartFails = true;
  {
    TBench failed({"--url", site.Url(), "--out", scratch.Path() + "/F"}, scratch.Path() + "/failed.log");
    EXPECT_EQ(failed.Wait(), 1) << failed.Output();
    EXPECT_NE(failed.Output().find("the start page failed"), std::string::npos) << failed.Output();
  }
  {
    TBench nowhere({"--url", "http://../index.html", "--out", scratch.Path() + "/N"},
                   scratch.Path() + "/n.log");
    EXPECT_EQ(nowhere.Wait(), 1) << nowhere.Output();
    EXPECT_NE(nowhere.Output().find("cannot be mirrored"), std::string::npos) << nowhere.Output();
  }
  site.StartFails = false;
  site.SetLinks("<p>nothing to follow</p>");
  TBench good({"--url", site.Url(), "--out", scratch.Path() + "/G"}, scratch.Path() + "/good.log");
  EXPECT_EQ(good.Wait(), 0) << good.Output();
}

// A project folder that is a link, in a received project or named by --out,
// runs nothing: crawl-bench names the link and where it leads, and exits 1.
// The project file beside it is left byte for byte, also when --project
// names it for a new run.
TEST(CrawlBench, RefusesAProjectFolderThatIsALink) {
  testsupport::TScratchDir scratch;
  TSite site;
  const std::string root = scratch.Path();
  fs::create_directories(root + "/victim");
  std::ofstream(root + "/victim/.profile") << "mine";
  fs::create_directory_symlink("victim", root + "/site");
  TJXprojectOption stored;
  stored.ProjectName = "site";
  stored.RootPath = root + "/";
  stored.Url = site.Url();
  SaveProjectOptions(root + "/site.ZJX", stored);
  const std::string kept = ReadFile(root + "/site.ZJX");
  const std::string said = "crawl-bench: The project folder " + root + "/site is a symbolic link to victim.";
  const std::vector<std::vector<std::string>> runs = {
      {"--open", root + "/site.ZJX", "--mode", "restart"},
      {"--open", root + "/site.ZJX", "--mode", "update"},
      {"--url", site.Url(), "--out", root + "/site"},
      {"--url", site.Url(), "--out", root + "/site", "--project", root + "/site.ZJX"}};
  for (const auto& args : runs) {
    TBench bench(args, root + "/bench.log");
    EXPECT_EQ(bench.Wait(), 1) << testing::PrintToString(args) << bench.Output();
    EXPECT_NE(bench.Output().find(said), std::string::npos) << bench.Output();
    EXPECT_EQ(ReadFile(root + "/site.ZJX"), kept) << testing::PrintToString(args);
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(root + "/victim"))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{".profile"});
  EXPECT_EQ(ReadFile(root + "/victim/.profile"), "mine");
}

// A project file's name that is another user's link, in a shared folder
// anyone may write, is refused before anything is written: a new project,
// and a saved project run again through it, both exit 1 naming the link,
// its owner and where it leads, and the file it leads to keeps its bytes.
// The person's own link is written through, and stays a link.
TEST(CrawlBench, AProjectFileIsWrittenThroughALinkOnlyWhenItIsThePersonsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "a link of another user's can only be made as root";
  testsupport::TScratchDir scratch;
  TSite site;
  const std::string root = scratch.Path();
  const std::string shared = root + "/shared";
  const std::string secret = root + "/private";
  fs::create_directories(shared);
  fs::create_directories(secret);
  ::chmod(shared.c_str(), 01777);
  ::chmod(secret.c_str(), 0700);
  // The person's other project, which the link leads to.
  TJXprojectOption other;
  other.ProjectName = "other";
  other.RootPath = secret + "/";
  other.Url = site.Url();
  SaveProjectOptions(secret + "/other.ZJX", other);
  const std::string kept = ReadFile(secret + "/other.ZJX");
  for (const bool mine : {false, true}) {
    SCOPED_TRACE(mine ? "mine" : "another's");
    for (const std::string name : {"site", "other"}) {
      const std::string link = shared + "/" + name + ".ZJX";
      ASSERT_EQ(::symlink((secret + "/other.ZJX").c_str(), link.c_str()), 0);
      if (!mine) ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    }
    const std::vector<std::vector<std::string>> runs = {
        {"--url", site.Url(), "--out", shared + "/site", "--project", shared + "/site.ZJX"},
        {"--open", shared + "/other.ZJX", "--mode", "restart"}};
    for (const auto& args : runs) {
      TBench bench(args, root + "/bench.log");
      if (mine) {
        EXPECT_EQ(bench.Wait(), 0) << testing::PrintToString(args) << bench.Output();
        EXPECT_NE(ReadFile(secret + "/other.ZJX"), kept);
      } else {
        EXPECT_EQ(bench.Wait(), 1) << testing::PrintToString(args) << bench.Output();
        EXPECT_NE(bench.Output().find("is a symbolic link that belongs to the user"), std::string::npos)
            << bench.Output();
        EXPECT_NE(bench.Output().find("(65534) and leads to " + secret + "/other.ZJX"), std::string::npos)
            << bench.Output();
        EXPECT_EQ(ReadFile(secret + "/other.ZJX"), kept);
        EXPECT_FALSE(fs::exists(shared + "/site"));
      }
      EXPECT_TRUE(fs::is_symlink(args[0] == "--url" ? shared + "/site.ZJX" : shared + "/other.ZJX"));
    }
    fs::remove(shared + "/site.ZJX");
    fs::remove(shared + "/other.ZJX");
  }
}

// A new run named into a folder that another run holds is refused before it
// writes anything: the project file the other run keeps there stays byte
// for byte, and nothing is fetched into the folder.
TEST(CrawlBench, ARunIntoAFolderAnotherRunHoldsLeavesItsProjectFileAsItWas) {
  testsupport::TScratchDir scratch;
  TSite site;
  const std::string root = scratch.Path();
  {
    TBench first({"--url", site.Url(), "--out", root + "/site", "--project", root + "/site.ZJX"},
                 root + "/first.log");
    ASSERT_EQ(first.Wait(), 0) << first.Output();
  }
  ASSERT_EQ(ReadKind(root + "/site.ZJX"), TProjectRead::Complete);
  const std::string kept = ReadFile(root + "/site.ZJX");
  platform::TFolderLock::TResult result;
  std::string holder;
  const auto other = platform::TFolderLock::TryAcquire(root + "/site", result, holder);
  ASSERT_EQ(result, platform::TFolderLock::TResult::Acquired) << holder;
  site.SetLinks("<a href=\"new.bin\">n</a>");
  TBench second({"--url", site.Url(), "--out", root + "/site", "--project", root + "/site.ZJX"},
                root + "/second.log");
  EXPECT_EQ(second.Wait(), 1) << second.Output();
  EXPECT_NE(second.Output().find("crawl-bench: Another run (process " + std::to_string(getpid()) +
                                 ") is using the project folder " + root + "/site/."),
            std::string::npos)
      << second.Output();
  EXPECT_EQ(ReadFile(root + "/site.ZJX"), kept);
  EXPECT_FALSE(fs::exists(root + "/site/127.0.0.1@" + std::to_string(site.Port()) + "/new.bin"));
}

// The disk that holds the project file is full, while the mirror's folder,
// a disk of its own, still has room: the run fetches everything, but its
// project file cannot be saved. crawl-bench says which file, that its
// previous version is kept, and exits 1; the file stays byte for byte.
TEST(CrawlBench, ARunWhoseProjectFileCannotBeSavedSaysSoAndExitsNonZero) {
  testsupport::TSmallDisk disk(256 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Error();
  testsupport::TSmallDisk mirror(16 << 20, disk.Path() + "/site");  // above the 5 MB a run keeps free
  ASSERT_TRUE(mirror.Mounted()) << mirror.Error();
  testsupport::TScratchDir scratch;
  TSite site;
  const std::string file = disk.Path() + "/site.ZJX";
  {
    TBench first({"--url", site.Url(), "--out", disk.Path() + "/site", "--project", file},
                 scratch.Path() + "/first.log");
    ASSERT_EQ(first.Wait(), 0) << first.Output();
  }
  ASSERT_EQ(ReadKind(file), TProjectRead::Complete);
  const std::string kept = ReadFile(file);
  ASSERT_TRUE(disk.Fill());

  TBench restart({"--open", file, "--mode", "restart"}, scratch.Path() + "/restart.log");
  EXPECT_EQ(restart.Wait(), 1) << restart.Output();
  const std::string said = "crawl-bench: The project file " + file +
                           " could not be saved: No space left on device. Its previous version is kept.\n";
  EXPECT_NE(restart.Output().find(said), std::string::npos) << restart.Output();
  EXPECT_NE(restart.Output().find("saved=3"), std::string::npos) << restart.Output();
  EXPECT_EQ(restart.Output().find("the start page failed"), std::string::npos) << restart.Output();
  EXPECT_EQ(ReadFile(file), kept);
}

// Asked for, the usage goes to standard output with success; after a wrong
// argument it goes to standard error with 2, and nothing is run.
TEST(CrawlBench, HelpOnStandardOutputAndWrongArgumentsOnStandardError) {
  testsupport::TScratchDir scratch;
  const std::string out = scratch.Path() + "/out.log", err = scratch.Path() + "/err.log";
  {
    TBench help({"--help"}, out, err);
    EXPECT_EQ(help.Wait(), 0);
    const std::string usage = ReadFile(out);
    for (const char* option : {"--url", "--out", "--connections", "--levels", "--project", "--open", "--mode",
                               "--generate", "--site", "--help", "Scope:"})
      EXPECT_NE(usage.find(option), std::string::npos) << option << "\n" << usage;
    EXPECT_EQ(ReadFile(err), "");
  }
  const std::vector<std::vector<std::string>> wrong = {
      {"--frobnicate"}, {"--url"}, {"--connections", "0", "--url", "http://127.0.0.1:1/", "--out", "x"}, {}};
  for (const auto& args : wrong) {
    TBench bench(args, out, err);
    EXPECT_EQ(bench.Wait(), 2) << testing::PrintToString(args);
    EXPECT_EQ(ReadFile(out), "") << testing::PrintToString(args);
    EXPECT_NE(ReadFile(err).find("usage: crawl-bench"), std::string::npos) << testing::PrintToString(args);
  }
  // A project file named otherwise than its folder, or not beside it, would
  // open into another folder; a name a new project cannot have would not
  // open again: each is refused before anything is made.
  const std::string top = scratch.Path();
  struct TCase {
    std::string Out;
    std::string Project;
    std::string Error;
  };
  const TCase cases[] = {
      {top + "/P/", top + "/my.ZJX",
       "the project file of the folder " + top + "/P must be " + top + "/P.ZJX"},
      {top + "/a/site", top + "/b/site.ZJX",
       "the project file of the folder " + top + "/a/site must be " + top + "/a/site.ZJX"},
      {top + "/m/snap 10:00", top + "/m/snap 10:00.ZJX",
       "the folder " + top +
           "/m/snap 10:00 cannot name a project: A project name cannot hold control characters or any of / "
           "\\ : "
           "* ? \" < > |."},
      {top + "/m/site ", top + "/m/site .ZJX",
       "the folder " + top +
           "/m/site  cannot name a project: A project name cannot start or end with a blank."},
  };
  for (const TCase& c : cases) {
    TBench refused({"--url", "http://127.0.0.1:1/", "--out", c.Out, "--project", c.Project}, out, err);
    EXPECT_EQ(refused.Wait(), 2) << c.Out;
    EXPECT_EQ(ReadFile(err), "crawl-bench: " + c.Error + "\n");
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(top)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"err.log", "out.log"}));
}

// A project file opens into the folder its own name gives, whatever name it
// stores: one an earlier version made under a name a new project can no
// longer have, one renamed since (which says so, with both names and the
// folder now used), and one whose stored name names no folder at all.
TEST(CrawlBench, AProjectFileRunsAsItsOwnNameSaysAndSaysWhenItWasRenamed) {
  testsupport::TScratchDir scratch;
  const std::string m = scratch.Path() + "/m";
  fs::create_directories(m);
  TSite site;
  const std::string host = "127.0.0.1@" + std::to_string(site.Port());
  const auto settings = [&](const std::string& file, const std::string& storedName) {
    TJXprojectOption stored = DefaultProjectOption;
    stored.ProjectName = storedName;
    stored.RootPath = m + "/";
    stored.Url = site.Url();
    stored.FollowedPageLocation = kLocationSite;
    stored.Authentication = 2;
    testsupport::AllowEveryFileType(stored);
    SaveProjectOptions(file, stored);
  };

  // Beside its folder, though the folder is named through a link.
  fs::create_directory_symlink(m, scratch.Path() + "/link");
  {
    TBench beside({"--url", site.Url(), "--out", scratch.Path() + "/link/site", "--project", m + "/site.ZJX"},
                  scratch.Path() + "/beside.log");
    ASSERT_EQ(beside.Wait(), 0) << beside.Output();
  }
  EXPECT_EQ(ReadKind(m + "/site.ZJX"), TProjectRead::Complete);
  EXPECT_EQ(ReadFile(m + "/site/" + host + "/big.bin"), TSite::Body());

  settings(m + "/snap 10:00.ZJX", "snap 10:00");
  {
    TBench made({"--open", m + "/snap 10:00.ZJX", "--mode", "start"}, scratch.Path() + "/made.log");
    ASSERT_EQ(made.Wait(), 0) << made.Output();
    EXPECT_EQ(made.Output().find("holds a project saved as"), std::string::npos) << made.Output();
  }
  EXPECT_EQ(ReadFile(m + "/snap 10:00/" + host + "/big.bin"), TSite::Body());

  fs::copy_file(m + "/snap 10:00.ZJX", m + "/renamed.ZJX");
  {
    TBench renamed({"--open", m + "/renamed.ZJX", "--mode", "restart"}, scratch.Path() + "/renamed.log");
    ASSERT_EQ(renamed.Wait(), 0) << renamed.Output();
    EXPECT_NE(
        renamed.Output().find("crawl-bench: The project file \"renamed.ZJX\" holds a project saved as "
                              "\"snap 10:00\".\nA project is named by its file: this one is \"renamed\", "
                              "and its copy is kept in\n" +
                              m + "/renamed/\n"),
        std::string::npos)
        << renamed.Output();
  }
  EXPECT_EQ(ReadFile(m + "/renamed/" + host + "/big.bin"), TSite::Body());

  for (const std::string& storedName : {std::string(".."), std::string("a/b"), std::string()}) {
    settings(m + "/odd.ZJX", storedName);
    TBench odd({"--open", m + "/odd.ZJX", "--mode", "start"}, scratch.Path() + "/odd.log");
    ASSERT_EQ(odd.Wait(), 0) << storedName << "\n" << odd.Output();
    EXPECT_EQ(odd.Output().find("holds a project saved as"), std::string::npos) << odd.Output();
    EXPECT_EQ(ReadFile(m + "/odd/" + host + "/big.bin"), TSite::Body()) << storedName;
    fs::remove_all(m + "/odd");
  }
}

// A site whose pages the test moves between runs. Each address answers as
// set, on a connection kept open; an answer may wait until another address
// has been answered, and then a while more, so that the order in which a
// run meets them is the test's; "/hold.bin" holds its answer while `Hold`
// is set. Every address not set is not found.
class TMovingSite {
 public:
  struct TAnswer {
    std::string Bytes;
    std::string After;  // answered only once this address has been
    int DelayMs = 0;    // then (or from the request) this much later
  };
  static TAnswer Page(const std::string& body, const std::string& after = "", int delayMs = 0) {
    return {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body,
            after, delayMs};
  }
  static TAnswer Moved(const std::string& to, const std::string& after = "", int delayMs = 0) {
    return {"HTTP/1.1 301 Moved Permanently\r\nLocation: " + to + "\r\nContent-Length: 0\r\n\r\n", after,
            delayMs};
  }
  static TAnswer Missing(const std::string& after = "", int delayMs = 0) {
    return {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", after, delayMs};
  }
  static std::string Held() { return std::string(300, 'h'); }

  std::atomic<bool> Hold{false};

  TMovingSite() : server_([this](testsupport::TConn& conn) { Serve(conn); }) {}
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + path;
  }
  std::string Mirror(const std::string& out) const {
    return out + "/127.0.0.1@" + std::to_string(server_.Port()) + "/";
  }
  void Set(std::map<std::string, TAnswer> answers) {
    std::lock_guard<std::mutex> guard(lock_);
    answers_ = std::move(answers);
    answered_.clear();
  }

 private:
  void Serve(testsupport::TConn& conn) {
    for (;;) {
      std::string request;
      if (!testsupport::ReadHttpRequest(conn, request, kRunDeadlineMs)) return;
      const std::string path = testsupport::RequestTarget(request);
      TAnswer answer = Missing();
      {
        std::unique_lock<std::mutex> guard(lock_);
        const auto found = answers_.find(path);
        if (found != answers_.end()) answer = found->second;
        if (!answer.After.empty()) {
          changed_.wait_for(guard, std::chrono::milliseconds(kRunDeadlineMs),
                            [&] { return answered_.count(answer.After) != 0; });
        }
      }
      if (answer.DelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.DelayMs));
      if (path == "/hold.bin") {
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(Held().size()) + "\r\n\r\n";
        if (Hold) {
          conn.Send(head + Held().substr(0, 100));
          conn.WaitForEof(kRunDeadlineMs);
          return;
        }
        answer.Bytes = head + Held();
      }
      if (!conn.Send(answer.Bytes)) return;
      {
        std::lock_guard<std::mutex> guard(lock_);
        answered_.insert(path);
      }
      changed_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, TAnswer> answers_;
  std::set<std::string> answered_;
  testsupport::TLoopbackServer server_;
};

// The counters crawl-bench prints at the end of a run.
struct TRunCounts {
  int Links = -1, Saved = -1, Errors = -1, Filtered = -1;
  bool operator==(const TRunCounts& o) const {
    return Links == o.Links && Saved == o.Saved && Errors == o.Errors && Filtered == o.Filtered;
  }
};

std::ostream& operator<<(std::ostream& out, const TRunCounts& c) {
  return out << "links=" << c.Links << " saved=" << c.Saved << " errors=" << c.Errors
             << " filtered=" << c.Filtered;
}

TRunCounts CountsOf(const std::string& output) {
  TRunCounts counts;
  const std::size_t at = output.rfind("links=");
  if (at != std::string::npos)
    std::sscanf(output.c_str() + at, "links=%d saved=%d errors=%d filtered=%d", &counts.Links, &counts.Saved,
                &counts.Errors, &counts.Filtered);
  return counts;
}

enum class TMovedRun { Update, Restart, ContinueAfterKill };

// A copy of a site whose pages then move: the run that meets the moves keeps
// every saved page unless its moved page leads to a page saved (in that run,
// or by an earlier one whose copy stays), whichever of the two pages comes
// first; a chain is followed to its end, a loop keeps every page it holds,
// and each item counts once, by its last outcome.
void MovedPagesRun(TMovedRun mode) {
  using TAnswer = TMovingSite::TAnswer;
  const std::string pageA = "<p>a</p>", pageB = "<p>b</p>", pageT = "<p>t</p>";
  struct TCase {
    const char* Name;
    std::string Links;                         // what the start page links besides a, b, t and hold.bin
    std::map<std::string, TAnswer> Answers;    // what differs from the first copy's site
    std::map<std::string, std::string> Files;  // the copy afterwards, but for its start page
    std::set<std::string> Failed;              // the pages whose items end failed
    TRunCounts Counts;
  };
  const auto moved = [](const std::string& to) { return RedirectPageText(to); };
  const std::vector<TCase> cases = {
      {"to a page saved before the redirect",
       "<a href=\"n.html\">N</a>",
       {{"/a.html", TMovingSite::Moved("/n.html", "/n.html", 300)},
        {"/n.html", TMovingSite::Page("<p>n</p>")}},
       {{"a.html", moved("n.html")}, {"b.html", pageB}, {"t.html", pageT}, {"n.html", "<p>n</p>"}},
       {},
       {6, 6, 0, 0}},
      {"to a page saved after the redirect",
       "<a href=\"n.html\">N</a>",
       {{"/a.html", TMovingSite::Moved("/n.html", "/index.html", 300)},
        {"/n.html", TMovingSite::Page("<p>n</p>", "/a.html", 2500)}},
       {{"a.html", moved("n.html")}, {"b.html", pageB}, {"t.html", pageT}, {"n.html", "<p>n</p>"}},
       {},
       {6, 6, 0, 0}},
      {"to a page an earlier run saved",
       "",
       {{"/a.html", TMovingSite::Moved("/t.html", "/index.html", 300)},
        {"/t.html", TMovingSite::Page(pageT, "/a.html", 1000)}},
       {{"a.html", moved("t.html")}, {"b.html", pageB}, {"t.html", pageT}},
       {},
       {5, 5, 0, 0}},
      {"to a missing page",
       "<a href=\"n.html\">N</a>",
       {{"/a.html", TMovingSite::Moved("/n.html", "/index.html", 300)},
        {"/n.html", TMovingSite::Missing("/a.html", 1000)}},
       {{"a.html", pageA}, {"b.html", pageB}, {"t.html", pageT}},
       {"a.html", "n.html"},
       {6, 4, 2, 0}},
      {"to a filtered page",
       "<a href=\"n.zip\">N</a>",
       {{"/a.html", TMovingSite::Moved("/n.zip", "/index.html", 300)}},
       {{"a.html", pageA}, {"b.html", pageB}, {"t.html", pageT}},
       {"a.html"},
       {6, 4, 1, 1}},
      {"in a loop of two pages",
       "",
       {{"/a.html", TMovingSite::Moved("/b.html", "/index.html", 300)},
        {"/b.html", TMovingSite::Moved("/a.html", "/index.html", 300)}},
       {{"a.html", pageA}, {"b.html", pageB}, {"t.html", pageT}},
       {"a.html", "b.html"},
       {5, 3, 2, 0}},
      {"through a chain of three to a missing page",
       "<a href=\"h1.html\">1</a> <a href=\"h2.html\">2</a> <a href=\"h3.html\">3</a>",
       {{"/a.html", TMovingSite::Moved("/h1.html", "/index.html", 300)},
        {"/h1.html", TMovingSite::Moved("/h2.html")},
        {"/h2.html", TMovingSite::Moved("/h3.html")},
        {"/h3.html", TMovingSite::Missing("/a.html", 1000)}},
       {{"a.html", pageA}, {"b.html", pageB}, {"t.html", pageT}},
       {"a.html", "h1.html", "h2.html", "h3.html"},
       {8, 4, 4, 0}},
      {"through a chain of three to a saved page",
       "<a href=\"h1.html\">1</a> <a href=\"h2.html\">2</a> <a href=\"h3.html\">3</a>",
       {{"/a.html", TMovingSite::Moved("/h1.html", "/index.html", 300)},
        {"/h1.html", TMovingSite::Moved("/h2.html")},
        {"/h2.html", TMovingSite::Moved("/h3.html")},
        {"/h3.html", TMovingSite::Page("<p>h3</p>", "/a.html", 1000)}},
       {{"a.html", moved("h1.html")},
        {"b.html", pageB},
        {"t.html", pageT},
        {"h1.html", moved("h2.html")},
        {"h2.html", moved("h3.html")},
        {"h3.html", "<p>h3</p>"}},
       {},
       {8, 8, 0, 0}},
  };
  const std::string firstLinks = "<a href=\"a.html\">A</a> <a href=\"b.html\">B</a> <a href=\"t.html\">T</a>";

  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    testsupport::TScratchDir scratch;
    const std::string root = scratch.Path();
    const std::string out = root + "/P";
    const std::string projectFile = root + "/P.ZJX";
    TMovingSite site;
    site.Set({{"/index.html", TMovingSite::Page(firstLinks)},
              {"/a.html", TMovingSite::Page(pageA)},
              {"/b.html", TMovingSite::Page(pageB)},
              {"/t.html", TMovingSite::Page(pageT)}});
    {
      TBench first({"--url", site.Url("/index.html"), "--out", out, "--project", projectFile, "--levels",
                    "-1", "--connections", "3"},
                   root + "/first.log");
      ASSERT_EQ(first.Wait(), 0) << first.Output();
      ASSERT_EQ(CountsOf(first.Output()), (TRunCounts{4, 4, 0, 0})) << first.Output();
    }
    // The project takes no archives from now on.
    {
      TStoredProject stored;
      ReadStored(projectFile, stored);
      ASSERT_EQ(stored.Kind, TProjectRead::Complete);
      std::string& archives = stored.Project.FileType[5].Extensions;
      const std::size_t zip = archives.find("+zip");
      ASSERT_NE(zip, std::string::npos) << archives;
      archives[zip] = '-';
      SaveProjectData(projectFile, stored.Project, stored.List, stored.Tree);
    }
    const std::string mirror = site.Mirror(out);

    std::map<std::string, TAnswer> answers = {
        {"/index.html", TMovingSite::Page(firstLinks + " " + test.Links + " <a href=\"hold.bin\">H</a>")},
        {"/a.html", TMovingSite::Page(pageA)},
        {"/b.html", TMovingSite::Page(pageB)},
        {"/t.html", TMovingSite::Page(pageT)}};
    for (const auto& [path, answer] : test.Answers) answers[path] = answer;
    site.Set(answers);
    std::string runMode = mode == TMovedRun::Restart ? "restart" : "update";
    if (mode == TMovedRun::ContinueAfterKill) {
      // An update killed outright once its checkpoints have gone on a while
      // (the page it leads to held back, when there is one).
      site.Hold = true;
      TBench killed({"--open", projectFile, "--mode", "update", "--connections", "3", "--checkpoint", "1"},
                    root + "/killed.log");
      ASSERT_TRUE(killed.Started());
      int checkpoints = 0;
      std::string last;
      ASSERT_TRUE(WaitUntil(
          [&] {
            TStoredProject stored;
            ReadStored(projectFile, stored);
            const std::string now = ReadFile(projectFile);
            if (stored.Kind == TProjectRead::Complete &&
                stored.FlagsOf(site.Url("/hold.bin")) != 0xFFFFFFFF && now != last) {
              last = now;
              ++checkpoints;
            }
            return checkpoints >= 2;
          },
          kRunDeadlineMs))
          << killed.Output();
      killed.Kill();
      site.Hold = false;
      runMode = "continue";
    }
    TBench run({"--open", projectFile, "--mode", runMode, "--connections", "3"}, root + "/run.log");
    ASSERT_EQ(run.Wait(), 0) << run.Output();

    std::map<std::string, std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(mirror, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().lexically_relative(mirror).string();
      if (it->is_regular_file() && name != "index.html") files[name] = ReadFile(it->path().string());
    }
    std::map<std::string, std::string> expected = test.Files;
    expected["hold.bin"] = TMovingSite::Held();
    EXPECT_EQ(files, expected);
    TStoredProject stored;
    ReadStored(projectFile, stored);
    ASSERT_EQ(stored.Kind, TProjectRead::Complete);
    for (std::size_t i = 0; i < stored.List.Count(); ++i) {
      const TDownload& item = stored.List[i];
      const std::string name = item.Url.substr(item.Url.rfind('/') + 1);
      if (name == "n.zip") continue;
      EXPECT_EQ((item.Flags & dfError) != 0, test.Failed.count(name) != 0)
          << name << " " << item.ErrorText.str();
      EXPECT_EQ((item.Flags & dfDone) != 0 && (item.Flags & dfError) == 0, test.Failed.count(name) == 0)
          << name;
    }
    EXPECT_EQ(CountsOf(run.Output()), test.Counts) << run.Output();
    EXPECT_EQ(stored.Project.TotalLink, test.Counts.Links);
    EXPECT_EQ(stored.Project.TotalSaved, test.Counts.Saved);
    EXPECT_EQ(stored.Project.TotalError, test.Counts.Errors);
    EXPECT_EQ(stored.Project.TotalFiltered, test.Counts.Filtered);
  }
}

// A page moved to a missing page keeps its copy and counts as an error in
// every update, as often as it runs: its error is taken off when the update
// takes it up again, not its saved copy, so the errors never outgrow the
// links. Once the page it leads to is back, Recover turns it into the moved
// page, and the counts follow.
TEST(CrawlBenchMovedPages, EachItemCountsOnceByItsLastOutcomeOverRepeatedRuns) {
  testsupport::TScratchDir scratch;
  const std::string root = scratch.Path();
  const std::string out = root + "/P";
  const std::string projectFile = root + "/P.ZJX";
  TMovingSite site;
  const std::string links = "<a href=\"a.html\">A</a> <a href=\"b.html\">B</a>";
  site.Set({{"/index.html", TMovingSite::Page(links)},
            {"/a.html", TMovingSite::Page("<p>a</p>")},
            {"/b.html", TMovingSite::Page("<p>b</p>")}});
  const auto run = [&](const std::vector<std::string>& args) {
    TBench bench(args, root + "/run.log");
    EXPECT_EQ(bench.Wait(), 0) << bench.Output();
    return CountsOf(bench.Output());
  };
  ASSERT_EQ(run({"--url", site.Url("/index.html"), "--out", out, "--project", projectFile, "--levels", "-1"}),
            (TRunCounts{3, 3, 0, 0}));

  std::map<std::string, TMovingSite::TAnswer> moved = {
      {"/index.html", TMovingSite::Page(links + " <a href=\"n.html\">N</a>")},
      {"/a.html", TMovingSite::Moved("/n.html", "/index.html", 300)},
      {"/b.html", TMovingSite::Page("<p>b</p>")}};
  site.Set(moved);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("update " + std::to_string(round));
    EXPECT_EQ(run({"--open", projectFile, "--mode", "update"}), (TRunCounts{4, 2, 2, 0}));
    EXPECT_EQ(ReadFile(site.Mirror(out) + "a.html"), "<p>a</p>");
  }
  moved["/a.html"] = TMovingSite::Moved("/n.html");
  moved["/n.html"] = TMovingSite::Page("<p>n</p>");
  site.Set(moved);
  EXPECT_EQ(run({"--open", projectFile, "--mode", "recover"}), (TRunCounts{4, 4, 0, 0}));
  EXPECT_EQ(ReadFile(site.Mirror(out) + "a.html"), RedirectPageText("n.html"));
  EXPECT_EQ(run({"--open", projectFile, "--mode", "update"}), (TRunCounts{4, 4, 0, 0}));
}

TEST(CrawlBenchMovedPages, UpdateFollowsEachMoveToWhereItsChainEnds) {
  MovedPagesRun(TMovedRun::Update);
}

TEST(CrawlBenchMovedPages, RestartFollowsEachMoveToWhereItsChainEnds) {
  MovedPagesRun(TMovedRun::Restart);
}

TEST(CrawlBenchMovedPages, ContinueAfterAKilledUpdateFollowsEachMoveToWhereItsChainEnds) {
  MovedPagesRun(TMovedRun::ContinueAfterKill);
}

}  // namespace
}  // namespace quarrion
