// Whole crawls against a site that tries to make the mirror misbehave: redirects
// that loop or never end, a Location that is a script, links whose host names
// no server, and a redirector that names another site. The oracles are what a
// user would find: the items' verdicts, the files on disk (no moved pages left
// by a loop, nothing outside the site's own folder) and what the server was
// asked.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/CrawlController.h"
#include "foundation/JX_const.h"
#include "net/NetHttp.h"
#include "platform/FolderLock.h"
#include "support/FileTypes.h"
#include "support/HttpPeers.h"
#include "support/HttpScript.h"
#include "support/LoopbackServers.h"
#include "support/PeerProcess.h"
#include "support/PumpUntil.h"
#include "support/RecordingCrawlView.h"
#include "support/TestFiles.h"

namespace quarrion {
namespace {

namespace fs = std::filesystem;
using testsupport::PumpFor;
using testsupport::PumpUntil;

constexpr int kRunDeadlineMs = 30000;

using testsupport::ReadFile;

// Makes `c`'s project "P" in `root` for the whole site of `url`, on
// `connections` connections, ready to run.
void PrepareSiteRun(TCrawlController& c, const std::string& root, const std::string& url, int connections) {
  c.ProjectOptions = TJXprojectOption{};
  testsupport::AllowEveryFileType(c.ProjectOptions);
  c.ProjectOptions.ProjectName = "P";
  c.ProjectOptions.Url = url;
  c.ProjectOptions.RootPath = root + "/";
  c.ProjectOptions.ProjectFolder = root + "/P/";
  c.ProjectOptions.LocalUrl = c.FtpUrlWithUser(url) + c.UrlToProjectFolder(url);
  c.ProjectOptions.FollowedPageLocation = kLocationSite;
  c.ProjectOptions.FollowedMediaLocation = kLocationSite;
  c.ProjectOptions.LevelLimit = -1;
  c.ProgramOptions.DownloadDelay = 0;
  c.ProgramOptions.NumConnection = connections;
  c.ProgramOptions.TimeOut = 10;
  c.ProgramOptions.SpaceLimit = 0;
  c.LoadUrlFilters();
  c.ApplyOptions();
  c.ResetProjectTree("P");
  c.SetProjectState(kStateReady);
}

// Answers by the exact request target; anything not listed is 404. Every
// target asked for is kept, in order.
class TRoutedServer {
 public:
  explicit TRoutedServer(std::map<std::string, std::string> routes)
      : routes_(std::move(routes)), server_([this](testsupport::TConn& conn) { Serve(conn); }) {}
  uint16_t Port() const { return server_.Port(); }
  std::vector<std::string> Targets() {
    std::lock_guard<std::mutex> guard(lock_);
    return targets_;
  }
  std::size_t Count(const std::string& target) {
    std::size_t n = 0;
    for (const std::string& t : Targets()) n += t == target ? 1 : 0;
    return n;
  }

  static std::string Redirect(const std::string& location) {
    return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
  }
  static std::string Ok(const std::string& type, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

 private:
  void Serve(testsupport::TConn& conn) {
    for (;;) {
      std::string request;
      if (!testsupport::ReadHttpRequest(conn, request)) return;
      const std::string target = testsupport::RequestTarget(request);
      {
        std::lock_guard<std::mutex> guard(lock_);
        targets_.push_back(target);
      }
      const auto route = routes_.find(target);
      const std::string answer =
          route != routes_.end() ? route->second : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      if (!conn.Send(answer)) return;
    }
  }

  const std::map<std::string, std::string> routes_;
  std::mutex lock_;
  std::vector<std::string> targets_;
  testsupport::TLoopbackServer server_;
};

using TempRoot = testsupport::TScratchDir;

class TNoStore final : public IProjectStore {
 public:
  void SaveProjectOptions(const TJXprojectOption&) override {}
  void SaveProjectData(const TJXprojectOption&, const TDownloadList&, const TContentTree&) override {}
};

// A controller and its view, ready to run the project "P" in `root` as
// PrepareSiteRun makes it; the project file is never written.
struct TSiteRun {
  TSiteRun(const std::string& root, const std::string& url, int connections) {
    crawl.SetProjectStore(&store);
    PrepareSiteRun(crawl, root, url, connections);
  }
  TRecordingCrawlView view;
  TNoStore store;
  TCrawlController crawl{view};
};

std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root).string());
  }
  return files;
}

std::string Describe(const TCrawlController& c, const std::string& root) {
  std::ostringstream out;
  out << "errors " << c.ProjectOptions.TotalError << " filtered " << c.ProjectOptions.TotalFiltered << "\n";
  for (std::size_t i = 0; i < c.DownloadList.Count(); ++i) {
    const TDownload& d = c.DownloadList[i];
    out << "  " << d.Url << " -> " << d.SaveAs << " flags 0x" << std::hex << d.Flags << std::dec << " result "
        << d.ResultCode << " '" << d.ErrorText << "'\n";
  }
  for (const std::string& file : Tree(root)) out << "  file " << file << "\n";
  return out.str();
}

TEST(CrawlHostile, LoopsScriptsAndForeignHostsLeaveNothingOutOfPlace) {
  const std::string page =
      "<a href=\"loop\">l</a> <a href=\"a\">a</a> <a href=\"c0\">c</a> <a href=\"js\">j</a> "
      "<a href=\"ok.html\">o</a> <a href=\"go?u=http://evil.test/x.bin\">g</a> "
      "<a href=\"http://../x.bin\">1</a> <a href=\"http://./x.bin\">2</a> <a "
      "href=\"http://[..]/x.bin\">3</a> "
      "<a href=\"http://%2e%2e/x.bin\">4</a> <a href=\"http://../x.bin\">again</a> <a href=\"/" +
      std::string(9000, 'L') + ".bin\">long</a>";
  std::map<std::string, std::string> routes = {
      {"/index.html", TRoutedServer::Ok("text/html", page)},
      {"/ok.html", TRoutedServer::Ok("text/html", "<p>fine</p>")},
      {"/loop", TRoutedServer::Redirect("/loop")},
      {"/a", TRoutedServer::Redirect("/b")},
      {"/b", TRoutedServer::Redirect("/a")},
      {"/js", TRoutedServer::Redirect("javascript:alert(document.cookie)")},
      {"/go?u=http://evil.test/x.bin", TRoutedServer::Ok("application/octet-stream", "REDIRECTOR-BYTES")},
  };
  // A chain that never comes back and never ends.
  for (int i = 0; i < 40; ++i) {
    routes["/c" + std::to_string(i)] = TRoutedServer::Redirect("/c" + std::to_string(i + 1));
  }
  TRoutedServer server(routes);
  TempRoot temp;
  ASSERT_FALSE(temp.Path().empty());
  const std::string root = temp.Path();
  const std::string host = "127.0.0.1:" + std::to_string(server.Port());
  const std::string url = "http://" + host + "/index.html";

  TRecordingCrawlView view;
  TNoStore store;
  TCrawlController c(view);
  c.SetProjectStore(&store);
  PrepareSiteRun(c, root, url, 4);
  c.StartProjectDownload();
  ASSERT_TRUE(PumpUntil([&] { return view.Count("RunEnded") > 0; }, kRunDeadlineMs)) << Describe(c, root);
  PumpFor(50);
  const std::string why = Describe(c, root);

  // Loops and an endless chain end their items with an error, at the address
  // they started from, after asking each address of the chain once.
  const struct {
    const char* path;
    const char* text;
  } failed[] = {{"/loop", "Redirect loop"}, {"/a", "Redirect loop"}, {"/c0", "Too many redirects"}};
  for (const auto& f : failed) {
    const int32_t at = c.FindUrlInList("http://" + host + f.path);
    ASSERT_GE(at, 0) << f.path << "\n" << why;
    const TDownload& item = c.DownloadList[static_cast<std::size_t>(at)];
    EXPECT_EQ(item.Url, "http://" + host + f.path) << why;
    EXPECT_NE(item.Flags & dfError, 0u) << f.path << "\n" << why;
    EXPECT_EQ(item.Flags & (dfMoved | dfDone), 0u) << f.path << "\n" << why;
    EXPECT_EQ(item.ResultCode, kResultRedirectFailed) << f.path;
    EXPECT_NE(item.ErrorText.find(f.text), std::string::npos) << f.path << ": " << item.ErrorText;
  }
  EXPECT_EQ(server.Count("/loop"), 1u);
  EXPECT_EQ(server.Count("/a"), 1u);
  EXPECT_EQ(server.Count("/b"), 1u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(server.Count("/c" + std::to_string(i)), 1u) << i;
  EXPECT_EQ(server.Count("/c20"), 0u);
  // A link whose request line would pass the client's bound fails here, unsent.
  const int32_t longLink = c.FindUrlInList("http://" + host + "/" + std::string(9000, 'L') + ".bin");
  ASSERT_GE(longLink, 0) << why;
  EXPECT_NE(c.DownloadList[static_cast<std::size_t>(longLink)].Flags & dfError, 0u) << why;
  for (const std::string& target : server.Targets()) EXPECT_LE(target.size(), kMaxRequestLineBytes);
  EXPECT_EQ(c.ProjectOptions.TotalError, 4) << why;

  // The script Location is refused as another site would be, never asked for as a path.
  const int32_t js = c.FindUrlInList("http://" + host + "/js");
  ASSERT_GE(js, 0) << why;
  EXPECT_NE(c.DownloadList[static_cast<std::size_t>(js)].Flags & dfOtherSite, 0u) << why;
  for (const std::string& target : server.Targets()) EXPECT_EQ(target.find("javascript"), std::string::npos);

  // The four hosts that name no server are refused and counted once each,
  // and the page the script Location took off the site is filtered.
  EXPECT_EQ(c.ProjectOptions.TotalFiltered, 5) << why;

  // On disk: the site's own folder only, with the redirector's bytes inside
  // it; no moved page of a loop or of the endless chain, no partial file, and
  // the page left for the script Location leads nowhere.
  const std::string mine = "P/127.0.0.1@" + std::to_string(server.Port()) + "/";
  const std::set<std::string> expected = {mine + "index.html", mine + "ok.html", mine + "js.htm",
                                          mine + "evil.test@80/x.bin"};
  EXPECT_EQ(Tree(root), expected) << why;
  EXPECT_EQ(ReadFile(root + "/" + mine + "evil.test@80/x.bin"), "REDIRECTOR-BYTES");
  EXPECT_NE(ReadFile(root + "/" + mine + "js.htm").find("URL=about:blank\""), std::string::npos);
}

// Every entry below `root`, links as links, with a file's bytes and time.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    struct stat st {};
    lstat(path.c_str(), &st);
    std::string what = S_ISDIR(st.st_mode) ? "folder" : "file " + ReadFile(path);
    entries[fs::relative(entry.path(), root).string()] =
        what + " @" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return entries;
}

// A project folder from someone else, with links inside it to a folder of the
// person's own: a Restart writes nothing there, each item whose file would go
// through a link ends in error saying so, and the rest of the run goes on.
TEST(CrawlHostile, ARestartWritesNothingThroughALinkInTheProjectFolder) {
  testsupport::TNginx nginx = testsupport::StartNginx();
  ASSERT_TRUE(nginx.process) << nginx.error;
  const auto put = [&](const std::string& path, const std::string& body) {
    fs::create_directories(fs::path(nginx.SiteDir() + "/" + path).parent_path());
    std::ofstream(nginx.SiteDir() + "/" + path, std::ios::binary) << body;
  };
  put("index.html",
      "<a href=\"a.html\">a</a> <a href=\"sub/b.html\">b</a> <img src=\"sub/c.gif\"> <a "
      "href=\"d.html\">d</a> "
      "<a href=\"e.html\">e</a>");
  for (const char* page : {"a.html", "sub/b.html", "d.html", "e.html"})
    put(page, std::string("<p>") + page + "</p>");
  put("sub/c.gif", "GIF89a-served");
  const std::string host = "127.0.0.1:" + std::to_string(nginx.port);
  const std::string url = "http://" + host + "/index.html";
  const std::string linkText = "a symbolic link is in the way";

  struct TCase {
    const char* name;
    // Links laid into the mirror folder (`mirror`) towards `outside`.
    std::function<void(const std::string& mirror, const std::string& outside)> lay;
    std::set<std::string> failed;  // paths whose items end in error
    std::set<std::string> saved;   // paths saved in the mirror
  };
  const TCase cases[] = {
      {"linked host folder",
       [](const std::string& mirror, const std::string& outside) {
         fs::create_directory_symlink(outside, mirror);
       },
       {"index.html"},
       {}},
      {"linked subfolder",
       [](const std::string& mirror, const std::string& outside) {
         fs::create_directories(mirror);
         fs::create_directory_symlink(outside, mirror + "/sub");
       },
       {"sub/b.html", "sub/c.gif"},
       {"index.html", "a.html", "d.html", "e.html"}},
      {"linked partial files",
       [](const std::string& mirror, const std::string& outside) {
         fs::create_directories(mirror);
         fs::create_symlink(outside + "/notes.txt", mirror + "/a.html.JX");
         fs::create_symlink(outside + "/absent.txt", mirror + "/d.html.JX");
         // At an item's own name a link is replaced, never followed.
         fs::create_symlink(outside + "/index.html", mirror + "/e.html");
       },
       {"a.html", "d.html"},
       {"index.html", "e.html", "sub/b.html", "sub/c.gif"}},
  };
  for (const TCase& c : cases) {
    TempRoot temp;
    const std::string root = temp.Path();
    const std::string outside = root + "/outside";
    fs::create_directories(outside + "/sub");
    std::ofstream(outside + "/notes.txt") << "my notes";
    std::ofstream(outside + "/index.html") << "my own index";
    std::ofstream(outside + "/sub/b.html") << "my own b";
    const std::string mirror = root + "/P/127.0.0.1@" + std::to_string(nginx.port);
    fs::create_directories(root + "/P");
    c.lay(mirror, outside);
    const std::map<std::string, std::string> before = Snapshot(outside);

    TRecordingCrawlView view;
    TNoStore store;
    TCrawlController crawl(view);
    crawl.SetProjectStore(&store);
    PrepareSiteRun(crawl, root, url, 3);
    crawl.GoDownload();
    ASSERT_TRUE(PumpUntil([&] { return view.Count("RunEnded") > 0; }, kRunDeadlineMs))
        << c.name << "\n"
        << Describe(crawl, root);
    const std::string why = std::string(c.name) + "\n" + Describe(crawl, root);

    EXPECT_EQ(Snapshot(outside), before) << why;
    for (const std::string& path : c.failed) {
      const int32_t at = crawl.FindUrlInList("http://" + host + "/" + path);
      ASSERT_GE(at, 0) << path << "\n" << why;
      const TDownload& item = crawl.DownloadList[static_cast<std::size_t>(at)];
      EXPECT_NE(item.Flags & dfError, 0u) << path << "\n" << why;
      EXPECT_EQ(item.ResultCode, kResultFileOpen) << path << "\n" << why;
      EXPECT_NE(item.ErrorText.find(linkText), std::string::npos) << path << "\n" << why;
    }
    EXPECT_EQ(crawl.ProjectOptions.TotalError, static_cast<int32_t>(c.failed.size())) << why;
    for (const std::string& path : c.saved) {
      const std::string file = mirror + "/" + path;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << path << "\n" << why;
      if (path.ends_with(".gif")) {
        EXPECT_EQ(ReadFile(file), "GIF89a-served") << why;
      }
      if (path != "index.html" && path.ends_with(".html")) {
        EXPECT_EQ(ReadFile(file), "<p>" + path + "</p>") << why;
      }
    }
  }
}

// A received archive's project folder that is a link to a folder of the
// person's own: no mode of run starts, the window says which link and where
// it leads (in a message and the status bar), and nothing is asked of the
// server or written at the link's target.
TEST(CrawlHostile, NoRunStartsInAProjectFolderThatIsALink) {
  TRoutedServer server({{"/index.html", TRoutedServer::Ok("text/html", "<p>served</p>")}});
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/index.html";
  const std::function<void(TCrawlController&)> starts[] = {
      [](TCrawlController& c) { c.GoDownload(); },
      [](TCrawlController& c) { c.StartDownload(kModeStart); },
      [](TCrawlController& c) { c.StartDownload(kModeContinue); },
      [](TCrawlController& c) { c.UpdateProjectDownload(); },
      [](TCrawlController& c) { c.RecoverProjectDownload(); },
  };
  TempRoot temp;
  const std::string root = temp.Path();
  const std::string mine = "127.0.0.1@" + std::to_string(server.Port());
  fs::create_directories(root + "/victim/" + mine);
  std::ofstream(root + "/victim/" + mine + "/index.html") << "my own page";
  std::ofstream(root + "/victim/.profile") << "my profile";
  fs::create_directory_symlink("victim", root + "/P");
  const std::map<std::string, std::string> before = Snapshot(root + "/victim");
  const std::string refusal = "The project folder " + root + "/P is a symbolic link to victim.";
  for (std::size_t i = 0; i < std::size(starts); ++i) {
    TSiteRun run(root, url, 2);
    TRecordingCrawlView& view = run.view;
    TCrawlController& crawl = run.crawl;
    // A list as a finished run leaves it, for the modes that take the list.
    crawl.AddDownloadItem(url, "", kScopeInside, crawl.ContentTree.Root(), 0, "",
                          crawl.ProjectOptions.ProjectFolder + crawl.ProjectOptions.LocalUrl);
    crawl.DownloadList[0].Flags = dfDone | dfError;
    starts[i](crawl);
    PumpFor(200);
    EXPECT_FALSE(crawl.RunActive()) << i;
    EXPECT_FALSE(crawl.HoldsRunLock()) << i;
    EXPECT_EQ(view.Count("RunStarted"), 0u) << i;
    ASSERT_EQ(view.Messages.size(), 1u) << i;
    EXPECT_EQ(view.Messages[0].rfind(refusal, 0), 0u) << view.Messages[0];
    ASSERT_EQ(view.Count("StatusTextChanged"), 1u) << i;
    for (const auto& event : view.Events) {
      if (event.Kind == "StatusTextChanged") {
        EXPECT_EQ(event.Text, view.Messages[0]);
      }
    }
  }
  EXPECT_TRUE(server.Targets().empty());
  EXPECT_EQ(Snapshot(root + "/victim"), before);
  EXPECT_TRUE(fs::is_symlink(root + "/P"));
}

// A socket someone left at the lock file's name, as a program listening
// there would: two runs started in the folder one after the other both
// refuse, each saying what stands there in a message and in the status bar;
// the server is asked nothing and the socket stays as it was.
TEST(CrawlHostile, ASocketAtTheLockNameRefusesEveryRunInTheFolder) {
  TRoutedServer server({{"/index.html", TRoutedServer::Ok("text/html", "<p>served</p>")}});
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/index.html";
  TempRoot temp;
  const std::string root = temp.Path();
  fs::create_directories(root + "/P");
  const std::string lock = root + "/P/" + platform::kFolderLockName;
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(lock.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, lock.c_str(), lock.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  struct stat before {};
  ASSERT_EQ(lstat(lock.c_str(), &before), 0);

  const std::string refusal = "The run's lock file " + lock +
                              " is a socket, not a regular file; it is left as it is and no run starts.";
  TSiteRun first(root, url, 1);
  TSiteRun second(root, url, 1);
  // A refusal is said before the start returns.
  first.crawl.GoDownload();
  second.crawl.StartProjectDownload();
  for (TSiteRun* run : {&first, &second}) {
    EXPECT_FALSE(run->crawl.RunActive());
    EXPECT_FALSE(run->crawl.HoldsRunLock());
    EXPECT_EQ(run->view.Count("RunStarted"), 0u);
    EXPECT_EQ(run->view.Messages, std::vector<std::string>{refusal});
    ASSERT_EQ(run->view.Count("StatusTextChanged"), 1u);
    for (const auto& event : run->view.Events) {
      if (event.Kind == "StatusTextChanged") EXPECT_EQ(event.Text, refusal);
    }
  }
  EXPECT_TRUE(server.Targets().empty());
  struct stat after {};
  ASSERT_EQ(lstat(lock.c_str(), &after), 0);
  EXPECT_TRUE(S_ISSOCK(after.st_mode));
  EXPECT_EQ(after.st_ino, before.st_ino);
  close(listener);
}

// The lock call as a file system without locks, or a failing one, answers
// it, for as long as the object lives.
class TFailingLock {
 public:
  TFailingLock() : previous_(platform::TFolderLock::SetLockCall(&Fail)) {}
  ~TFailingLock() { platform::TFolderLock::SetLockCall(previous_); }
  TFailingLock(const TFailingLock&) = delete;
  TFailingLock& operator=(const TFailingLock&) = delete;
  static inline int Error = 0;

 private:
  static int Fail(int, int) {
    errno = Error;
    return -1;
  }
  platform::TFolderLock::TLockCall previous_;
};

// On a file system that has no locks at all a run goes ahead without one,
// saying so in the status bar only; a lock that fails for any other reason
// refuses the run, in the status bar and in a message.
TEST(CrawlHostile, WithoutLocksARunGoesAheadAndSaysSoWhileAFailedLockRefusesIt) {
  TRoutedServer server({{"/index.html", TRoutedServer::Ok("text/html", "<p>served</p>")}});
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/index.html";
  struct TCase {
    int Error;
    bool Runs;
    const char* Said;  // %F: the project folder
  };
  const TCase cases[] = {
      {ENOLCK, true,
       "The project folder %F cannot be locked (No locks available): nothing stops a second run from "
       "working in it at the same time."},
      {EIO, false,
       "The run's lock file %F/.quarrion-run.lock cannot be locked (Input/output error); no run starts."},
  };
  TFailingLock failing;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Error);
    TempRoot temp;
    const std::string root = temp.Path();
    std::string said = c.Said;
    said.replace(said.find("%F"), 2, root + "/P");
    TFailingLock::Error = c.Error;
    TSiteRun run(root, url, 1);
    bool heldWhileRunning = true;
    run.view.OnEvent = [&](const TRecordingCrawlView::TEvent& event) {
      if (event.Kind == "RunStarted") heldWhileRunning = run.crawl.HoldsRunLock();
    };
    run.crawl.StartProjectDownload();
    std::vector<std::string> status;
    if (c.Runs) {
      ASSERT_TRUE(PumpUntil([&] { return run.view.Count("RunEnded") > 0; }, kRunDeadlineMs));
      EXPECT_FALSE(heldWhileRunning);
      EXPECT_EQ(run.crawl.ProjectOptions.TotalSaved, 1) << Describe(run.crawl, root);
      ASSERT_EQ(run.view.Messages.size(), 1u);
      EXPECT_EQ(run.view.Messages[0].rfind("Project complete", 0), 0u) << run.view.Messages[0];
    } else {
      EXPECT_FALSE(run.crawl.RunActive());
      EXPECT_EQ(run.view.Count("RunStarted"), 0u);
      EXPECT_EQ(run.view.Messages, std::vector<std::string>{said});
    }
    for (const auto& event : run.view.Events) {
      if (event.Kind == "StatusTextChanged") status.push_back(event.Text);
    }
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status[0], said);
    EXPECT_FALSE(run.crawl.HoldsRunLock());
    if (c.Runs) EXPECT_FALSE(fs::exists(root + "/P/" + platform::kFolderLockName));
  }
  EXPECT_EQ(server.Count("/index.html"), 1u);
}

// A project file may name the run's lock file as its start page's place: that
// item ends in error saying why, and the lock the run holds is never written.
TEST(CrawlHostile, NoItemIsSavedUnderTheRunsLockFile) {
  TRoutedServer server({{"/index.html", TRoutedServer::Ok("text/html", "<p>served</p>")}});
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/index.html";
  TempRoot temp;
  const std::string root = temp.Path();
  TSiteRun run(root, url, 1);
  TRecordingCrawlView& view = run.view;
  TCrawlController& crawl = run.crawl;
  crawl.ProjectOptions.LocalUrl = platform::kFolderLockName;
  const std::string lock = root + "/P/" + platform::kFolderLockName;
  std::string lockAtEnd;
  view.OnEvent = [&](const TRecordingCrawlView::TEvent& event) {
    if (event.Kind == "RunEnded") lockAtEnd = ReadFile(lock);
  };
  crawl.GoDownload();
  ASSERT_TRUE(PumpUntil([&] { return view.Count("RunEnded") > 0; }, kRunDeadlineMs)) << Describe(crawl, root);
  const std::string why = Describe(crawl, root);
  EXPECT_EQ(lockAtEnd, std::to_string(getpid()) + "\n") << why;
  ASSERT_EQ(crawl.DownloadList.Count(), 1u) << why;
  const TDownload& item = crawl.DownloadList[0];
  EXPECT_NE(item.Flags & dfError, 0u) << why;
  EXPECT_EQ(item.Flags & dfDone, 0u) << why;
  EXPECT_NE(item.ErrorText.find("the name is the run's lock file"), std::string::npos) << why;
  EXPECT_EQ(crawl.ProjectOptions.TotalSaved, 0) << why;
  EXPECT_TRUE(server.Targets().empty()) << why;
  EXPECT_FALSE(fs::exists(fs::symlink_status(lock))) << why;
}

// After a snapshot of the project folder made with hard links, the partial
// files of unfinished items have a second name: Continue and Recover start
// those items afresh in a file of their own, and the snapshot keeps its bytes.
TEST(CrawlHostile, APartialFileWithASecondNameIsStartedAfreshAndTheOtherNameKept) {
  const std::string body(30000, 'z');
  TRoutedServer server({{"/index.html", TRoutedServer::Ok("text/html", "<a href=\"big.bin\">b</a>")},
                        {"/big.bin", TRoutedServer::Ok("application/octet-stream", body)}});
  const std::string host = "127.0.0.1:" + std::to_string(server.Port());
  const std::string url = "http://" + host + "/index.html";
  for (const int32_t mode : {kModeContinue, kModeRecover}) {
    TempRoot temp;
    const std::string root = temp.Path();
    TSiteRun run(root, url, 1);
    TRecordingCrawlView& view = run.view;
    TCrawlController& crawl = run.crawl;
    crawl.GoDownload();
    ASSERT_TRUE(PumpUntil([&] { return view.Count("RunEnded") > 0; }, kRunDeadlineMs));
    const int32_t at = crawl.FindUrlInList("http://" + host + "/big.bin");
    ASSERT_GE(at, 0) << Describe(crawl, root);
    TDownload& big = crawl.DownloadList[static_cast<std::size_t>(at)];
    // As a run killed midway left it, then snapshotted.
    fs::remove(big.SaveAs);
    std::ofstream(big.SaveAs + ".JX", std::ios::binary) << "partial";
    fs::create_hard_link(big.SaveAs + ".JX", root + "/snapshot.JX");
    big.Flags = mode == kModeRecover ? uint32_t{dfError} : 0u;
    big.Received = 7;
    crawl.UncountItem(big);
    view.Events.clear();
    crawl.StartDownload(mode);
    ASSERT_TRUE(PumpUntil([&] { return view.Count("RunEnded") > 0; }, kRunDeadlineMs));
    const std::string why = Describe(crawl, root);
    EXPECT_NE(big.Flags & dfDone, 0u) << why;
    EXPECT_EQ(big.Flags & dfError, 0u) << why;
    EXPECT_EQ(ReadFile(big.SaveAs), body) << why;
    EXPECT_EQ(ReadFile(root + "/snapshot.JX"), "partial") << why;
    EXPECT_FALSE(fs::exists(big.SaveAs + ".JX")) << why;
  }
}

}  // namespace
}  // namespace quarrion
