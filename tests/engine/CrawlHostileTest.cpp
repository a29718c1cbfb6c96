// Whole crawls against a site that tries to make the mirror misbehave: redirects
// that loop or never end, a Location that is a script, links whose host names
// no server, and a redirector that names another site. The oracles are what a
// user would find: the items' verdicts, the files on disk (no moved pages left
// by a loop, nothing outside the site's own folder) and what the server was
// asked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/CrawlController.h"
#include "foundation/JX_const.h"
#include "net/NetHttp.h"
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
  c.ProjectOptions = TJXprojectOption{};
  for (int i = 0; i < kFileTypeCount; ++i) {
    c.ProjectOptions.FileType[i] = DefaultFileTypes[i];
    std::replace(c.ProjectOptions.FileType[i].Extensions.begin(),
                 c.ProjectOptions.FileType[i].Extensions.end(), '.', '+');
  }
  c.ProjectOptions.ProjectName = "P";
  c.ProjectOptions.Url = url;
  c.ProjectOptions.RootPath = root + "/";
  c.ProjectOptions.ProjectFolder = root + "/P/";
  c.ProjectOptions.LocalUrl = c.FtpUrlWithUser(url) + c.UrlToProjectFolder(url);
  c.ProjectOptions.FollowedPageLocation = kLocationSite;
  c.ProjectOptions.FollowedMediaLocation = kLocationSite;
  c.ProjectOptions.LevelLimit = -1;
  c.ProgramOptions.DownloadDelay = 0;
  c.ProgramOptions.NumConnection = 4;
  c.ProgramOptions.TimeOut = 10;
  c.ProgramOptions.SpaceLimit = 0;
  c.LoadUrlFilters();
  c.ApplyOptions();
  c.ResetProjectTree("P");
  c.SetProjectState(kStateReady);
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

  // The four hosts that name no server are refused and counted once each.
  EXPECT_EQ(c.ProjectOptions.TotalFiltered, 4) << why;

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

}  // namespace
}  // namespace quarrion
