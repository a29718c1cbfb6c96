// Whole crawls through the crawl controller with the real item threads: nginx on
// loopback serving the fixture site of tests/fixtures/site, and a scripted server
// for the answers nginx never gives (failures, bodies cut short, wrong ranges).
// The oracles look at the outcome as a user would: the project state and every
// counter, the exact mirror tree, the saved bytes, the server's request log, no
// partial file left, nothing outside the project folder, and every relative link
// of every saved page leading to a saved file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/CrawlController.h"
#include "foundation/JX_const.h"
#include "support/FileTypes.h"
#include "support/FtpPeers.h"
#include "support/HttpScript.h"
#include "support/LoopbackServers.h"
#include "support/PeerProcess.h"
#include "support/PumpUntil.h"
#include "support/RecordingCrawlView.h"
#include "support/SquidPeer.h"
#include "support/TestFiles.h"

namespace quarrion {
namespace {

namespace fs = std::filesystem;
using testsupport::PumpFor;
using testsupport::PumpUntil;

constexpr int kRunDeadlineMs = 30000;

using testsupport::ReadFile;

void WriteFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string FixtureDir() {
  return std::string(QUARRION_FIXTURES_DIR) + "/site";
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Deterministic bytes, so a file can be told from a shifted or padded copy.
std::string Pattern(std::size_t n, unsigned seed) {
  std::string bytes(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(x >> 16);
  }
  return bytes;
}

class TCountingStore final : public IProjectStore {
 public:
  void SaveProjectOptions(const TJXprojectOption&) override {}
  void SaveProjectData(const TJXprojectOption&, const TDownloadList&, const TContentTree&) override {
    ++DataSaves;
  }
  int DataSaves = 0;
};

// The fixture site served by nginx from a scratch copy in which "@PORT@" is the
// server's port, with the locations a static folder cannot give: redirects, a
// chain, one to the other host name, and a folder behind Basic auth.
struct TFixtureSite {
  std::unique_ptr<testsupport::TScratchDir> dir;
  std::unique_ptr<testsupport::TPeerProcess> process;
  std::string error;
  uint16_t port = 0;
  std::string BigFile;  // big.bin, beyond the size limit of the tests

  std::string SiteDir() const { return dir->Path() + "/site"; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port); }

  // The request log: "host METHOD uri status "if-modified-since" "range"" per line.
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(dir->Path() + "/access.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // How often `uri` was asked for with GET under the host name `host`.
  std::size_t Requests(const std::string& host, const std::string& uri) const {
    std::size_t n = 0;
    for (const std::string& line : Log()) {
      if (line.rfind(host + " GET " + uri + " ", 0) == 0) ++n;
    }
    return n;
  }
};

TFixtureSite StartFixtureSite() {
  TFixtureSite s;
  s.dir = std::make_unique<testsupport::TScratchDir>();
  const std::string dir = s.dir->Path();
  if (testsupport::FindProgram("nginx").empty()) {
    s.error = "nginx is not installed (Debian package nginx-light)";
    return s;
  }
  WriteFile(dir + "/htpasswd", "alice:{PLAIN}secret\n");
  for (int attempt = 0; attempt < 3 && !s.process; ++attempt) {
    s.port = testsupport::FreeLoopbackPort();
    std::error_code ec;
    fs::remove_all(s.SiteDir(), ec);
    for (const auto& entry : fs::recursive_directory_iterator(FixtureDir())) {
      if (!entry.is_regular_file()) continue;
      const std::string relative = fs::relative(entry.path(), FixtureDir()).string();
      std::string bytes = ReadFile(entry.path().string());
      if (entry.path().extension() == ".html") bytes = Replace(bytes, "@PORT@", std::to_string(s.port));
      WriteFile(s.SiteDir() + "/" + relative, bytes);
    }
    s.BigFile = Pattern(300 * 1024, 7);
    WriteFile(s.SiteDir() + "/big.bin", s.BigFile);
    const std::string conf = dir + "/nginx.conf";
    {
      std::ofstream out(conf, std::ios::trunc);
      out << "user root;\nworker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir
          << "/error.log;\ndaemon off;\nevents { worker_connections 64; }\nhttp {\n"
          << "  include /etc/nginx/mime.types;\n  default_type application/octet-stream;\n"
          << "  if_modified_since before;\n"
          << "  log_format e2e '$host $request_method $request_uri $status \"$http_if_modified_since\" "
             "\"$http_range\"';\n"
          << "  access_log " << dir << "/access.log e2e;\n"
          << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
          << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
          << "  scgi_temp_path " << dir << "/scgi;\n"
          << "  server {\n    listen 127.0.0.1:" << s.port << ";\n    root " << s.SiteDir() << ";\n"
          << "    location /private/ { auth_basic \"x\"; auth_basic_user_file " << dir << "/htpasswd; }\n"
          << "    location = /moved { return 302 /target.html; }\n"
          << "    location = /chain1 { return 302 /chain2; }\n"
          << "    location = /chain2 { return 301 /chain3.html; }\n"
          << "    location = /offsite { return 302 http://localhost:" << s.port << "/other.html; }\n"
          << "  }\n}\n";
    }
    s.process = testsupport::TPeerProcess::Start({"nginx", "-c", conf}, s.port, &s.error, dir + "/nginx.out");
  }
  return s;
}

// A project over `url` in a fresh folder `root`/P/, with the defaults a new
// project gets except for what the tests change, for SetUpProject; the program
// options the tests run with go on the controller.
TJXprojectOption ProjectAt(TCrawlController& c, const std::string& url, const std::string& root) {
  TJXprojectOption project;
  testsupport::AllowEveryFileType(project);
  project.ProjectName = "P";
  project.Url = url;
  project.RootPath = root + "/";
  c.ProgramOptions.DownloadDelay = 0;
  c.ProgramOptions.NumConnection = 4;
  c.ProgramOptions.TimeOut = 10;
  c.ProgramOptions.SpaceLimit = 0;
  return project;
}

// Starts the project and pumps until its run ends; false at the deadline.
bool RunToEnd(TRecordingCrawlView& view, const std::function<void()>& start) {
  const std::size_t ended = view.Count("RunEnded");
  start();
  const bool done = PumpUntil([&] { return view.Count("RunEnded") > ended; }, kRunDeadlineMs);
  PumpFor(50);
  return done;
}

// Every regular file below `root`, relative to it, sorted.
std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() || entry.is_symlink())
      files.insert(fs::relative(entry.path(), root).string());
  }
  return files;
}

// Relative links of a saved page that lead to no saved file (fragments cut,
// addresses with a scheme and pure fragments skipped). `allowed` are links the
// page is meant to keep as written.
std::vector<std::string> BrokenLinks(const std::string& page, const std::set<std::string>& allowed) {
  std::vector<std::string> broken;
  const std::string text = ReadFile(page);
  static const std::regex link(R"re(\b(?:href|src|background)\s*=\s*"([^"]*)"|CONTENT="0; URL=([^"]*)")re",
                               std::regex::icase);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it) {
    const std::string written = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
    std::string target = written;
    if (target.empty() || target[0] == '#' || target.find(':') != std::string::npos) continue;
    if (allowed.count(target) != 0) continue;
    const std::size_t hash = target.find('#');
    if (hash != std::string::npos) target.resize(hash);
    const fs::path resolved = (fs::path(page).parent_path() / target).lexically_normal();
    if (!fs::is_regular_file(resolved)) broken.push_back(page + ": " + written);
  }
  return broken;
}

// Items by their address, for reading flags and results.
const TDownload* Item(const TCrawlController& c, const std::string& url) {
  const int32_t at = c.FindUrlInList(url);
  return at < 0 ? nullptr : &c.DownloadList[static_cast<std::size_t>(at)];
}

using TempRoot = testsupport::TScratchDir;

void ExpectNoPartialFiles(const std::string& root) {
  for (const std::string& file : Tree(root)) EXPECT_NE(fs::path(file).extension(), ".JX") << file;
}

// Everything the run wrote lies in the project folder, and no link leaves it.
void ExpectEverythingInsideProject(const std::string& root) {
  for (const auto& entry : fs::directory_iterator(root)) EXPECT_EQ(entry.path().filename(), "P");
  const std::string project = fs::weakly_canonical(root + "/P").string() + "/";
  for (const auto& entry : fs::recursive_directory_iterator(root + "/P")) {
    EXPECT_FALSE(entry.is_symlink()) << entry.path();
    EXPECT_EQ(fs::weakly_canonical(entry.path()).string().rfind(project, 0), 0u) << entry.path();
  }
}

// What a run left, written out when an oracle fails.
std::string Describe(const TCrawlController& c, const std::string& root, const TFixtureSite* site) {
  std::ostringstream out;
  out << "state " << c.ProjectState << " links " << c.ProjectOptions.TotalLink << " saved "
      << c.ProjectOptions.TotalSaved << " errors " << c.ProjectOptions.TotalError << " filtered "
      << c.ProjectOptions.TotalFiltered << " pages " << c.ProjectOptions.TotalPages << " media "
      << c.ProjectOptions.TotalMedia << " size " << c.ProjectOptions.TotalSize << " run downloaded "
      << c.RunDownloaded << " updated " << c.RunUpdated << "\n";
  for (std::size_t i = 0; i < c.DownloadList.Count(); ++i) {
    const TDownload& d = c.DownloadList[i];
    out << "  " << d.Url << " -> " << d.SaveAs.substr(std::min(d.SaveAs.size(), root.size())) << " flags 0x"
        << std::hex << d.Flags << std::dec << " result " << d.ResultCode << " level " << d.Level << " type "
        << d.FileType << " size " << d.Size << "\n";
  }
  for (const std::string& file : Tree(root)) out << "  file " << file << "\n";
  if (site != nullptr) {
    for (const std::string& line : site->Log()) out << "  log " << line << "\n";
  }
  return out.str();
}

// The fixture site with the options every nginx test starts from: site scope for
// pages, anywhere for media, two levels, a login for the private folder, the
// archive row refused, "skipme" excluded, files above 200 KB refused.
void ConfigureFixtureProject(TCrawlController& c, const TFixtureSite& site, const std::string& root) {
  TJXprojectOption project = ProjectAt(c, "http://" + site.Host() + "/index.html", root);
  project.FollowedPageLocation = kLocationSite;
  project.FollowedMediaLocation = kLocationAnywhere;
  project.LevelLimit = 2;
  project.Authentication = 1;
  project.FileType[5].Extensions = "-zip+arc+gz";
  project.FilterExclude = "skipme";
  project.FileSizeMax = 200;
  c.SetUpProject(project);
}

// The exact mirror of the fixture site: pages with their links rewritten,
// media byte for byte, nothing partial and nothing outside the project; every
// relative link of every saved page leads to a saved file, but for the excluded
// link, kept as written, and the links to the missing page and the file beyond
// the size limit, written before their items ended.
void ExpectFixtureMirror(const std::string& root, const TFixtureSite& site, const std::string& why) {
  const std::string mine = "P/127.0.0.1@" + std::to_string(site.port) + "/";
  const std::string other = "P/localhost@" + std::to_string(site.port) + "/";
  const std::set<std::string> expectedTree = {
      mine + "index.html",          mine + "a.html",
      mine + "style.css",           mine + "docs/intro.html",
      mine + "docs/deep/d2.html",   mine + "docs/deep/deep.gif",
      mine + "gallery/default.htm", mine + "sub.htm",
      mine + "sub/default.htm",     mine + "moved.htm",
      mine + "target.html",         mine + "chain1.htm",
      mine + "chain2.htm",          mine + "chain3.html",
      mine + "offsite.htm",         mine + "private/secret.html",
      mine + "img/logo.gif",        mine + "img/photo.png",
      mine + "media/song.mp3",      mine + "media/clip.mpg",
      mine + "files/doc.pdf",       mine + "files/notes.txt",
      mine + "files/app.js",        mine + "files/data.dat",
      other + "img/logo2.png",
  };
  EXPECT_EQ(Tree(root), expectedTree) << why;
  for (const char* media :
       {"style.css", "docs/deep/deep.gif", "img/logo.gif", "img/photo.png", "media/song.mp3",
        "media/clip.mpg", "files/doc.pdf", "files/notes.txt", "files/app.js", "files/data.dat"}) {
    EXPECT_EQ(ReadFile(root + "/" + mine + media), ReadFile(site.SiteDir() + "/" + media)) << media;
  }
  EXPECT_EQ(ReadFile(root + "/" + other + "img/logo2.png"), ReadFile(site.SiteDir() + "/img/logo2.png"));
  ExpectNoPartialFiles(root);
  ExpectEverythingInsideProject(root);
  for (const std::string& file : Tree(root)) {
    const std::string ext = fs::path(file).extension().string();
    if (ext != ".html" && ext != ".htm") continue;
    for (const std::string& broken :
         BrokenLinks(root + "/" + file, {"skipme.html", "missing.html", "big.bin"})) {
      ADD_FAILURE() << broken;
    }
  }
}

TEST(CrawlEndToEnd, MirrorsTheFixtureSiteThroughNginx) {
  TFixtureSite site = StartFixtureSite();
  ASSERT_TRUE(site.process) << "nginx could not be started: " << site.error;
  TempRoot temp;
  ASSERT_FALSE(temp.Path().empty());
  const std::string root = temp.Path();
  TRecordingCrawlView view;
  view.LoginResult = kResultOk;
  view.LoginUser = "alice";
  view.LoginPassword = "secret";
  TCountingStore store;
  TCrawlController c(view);
  c.SetProjectStore(&store);
  ConfigureFixtureProject(c, site, root);
  ASSERT_TRUE(RunToEnd(view, [&] { c.StartProjectDownload(); })) << Describe(c, root, &site);
  const std::string why = Describe(c, root, &site);

  const std::string host = site.Host();
  const std::string mine = "P/127.0.0.1@" + std::to_string(site.port) + "/";
  const std::string other = "P/localhost@" + std::to_string(site.port) + "/";
  ExpectFixtureMirror(root, site, why);
  // The start page as rewritten: known addresses (whatever their case, slash or
  // fragment) point to their files, redirected ones to the pages left at their
  // old names, refused and out-of-scope ones are absolute, the excluded one as
  // written, and the other host's image climbs out of this host's folder.
  const std::string port = std::to_string(site.port);
  std::string expectedIndex = Replace(ReadFile(FixtureDir() + "/index.html"), "@PORT@", port);
  const std::vector<std::pair<std::string, std::string>> rewritten = {
      {"\"A.HTML\"", "\"a.html\""},
      {"\"gallery/\"", "\"gallery/default.htm\""},
      {"\"gallery\"", "\"gallery/default.htm\""},
      {"\"sub\"", "\"sub.htm\""},
      {"\"moved\"", "\"moved.htm\""},
      {"\"chain1\"", "\"chain1.htm\""},
      {"\"offsite\"", "\"offsite.htm\""},
      {"\"http://localhost:" + port + "/img/logo2.png\"", "\"../localhost@" + port + "/img/logo2.png\""},
      {"\"files/pack.zip\"", "\"http://127.0.0.1:" + port + "/files/pack.zip\""},
  };
  for (const auto& [from, to] : rewritten) expectedIndex = Replace(expectedIndex, from, to);
  EXPECT_EQ(ReadFile(root + "/" + mine + "index.html"), expectedIndex);
  // Pages left where a redirect started lead on to the next step; the one sent
  // off the site leads to the address itself.
  const auto stub = [](const std::string& target) {
    return "<HTML><HEAD><META HTTP-EQUIV=\"Refresh\" CONTENT=\"0; URL=" + target +
           "\"><TITLE>302 File moved</TITLE></HEAD></HTML>\r\n";
  };
  EXPECT_EQ(ReadFile(root + "/" + mine + "moved.htm"), stub("target.html"));
  EXPECT_EQ(ReadFile(root + "/" + mine + "sub.htm"), stub("sub/default.htm"));
  EXPECT_EQ(ReadFile(root + "/" + mine + "chain1.htm"), stub("chain2.htm"));
  EXPECT_EQ(ReadFile(root + "/" + mine + "chain2.htm"), stub("chain3.html"));
  EXPECT_EQ(ReadFile(root + "/" + mine + "offsite.htm"), stub("http://localhost:" + port + "/other.html"));
  const std::string index = ReadFile(root + "/" + mine + "index.html");
  const std::string absolute = "http://" + host + "/";
  EXPECT_NE(index.find("href=\"skipme.html\""), std::string::npos);
  EXPECT_NE(index.find("href=\"" + absolute + "files/pack.zip\""), std::string::npos) << index;
  EXPECT_NE(index.find("href=\"http://localhost:" + std::to_string(site.port) + "/other.html\""),
            std::string::npos);
  EXPECT_NE(index.find("href=\"a.html#top\""), std::string::npos) << index;
  // Beyond the level limit: the link to d3 is written absolute, d3 never fetched.
  EXPECT_NE(
      ReadFile(root + "/" + mine + "docs/deep/d2.html").find("href=\"" + absolute + "docs/deep/d3.html\""),
      std::string::npos);

  // Each address asked for once; the protected page again with its login;
  // excluded, refused, out-of-scope and too-deep addresses never.
  for (const char* uri : {"/index.html",
                          "/a.html",
                          "/style.css",
                          "/docs/intro.html",
                          "/docs/deep/d2.html",
                          "/docs/deep/deep.gif",
                          "/gallery/",
                          "/sub",
                          "/sub/",
                          "/moved",
                          "/target.html",
                          "/chain1",
                          "/chain2",
                          "/chain3.html",
                          "/offsite",
                          "/missing.html",
                          "/img/logo.gif",
                          "/img/photo.png",
                          "/media/song.mp3",
                          "/media/clip.mpg",
                          "/files/doc.pdf",
                          "/files/notes.txt",
                          "/files/app.js",
                          "/files/data.dat",
                          "/big.bin"}) {
    EXPECT_EQ(site.Requests("127.0.0.1", uri), 1u) << uri << "\n" << why;
  }
  EXPECT_EQ(site.Requests("127.0.0.1", "/private/secret.html"), 2u) << why;
  EXPECT_EQ(site.Requests("localhost", "/img/logo2.png"), 1u) << why;
  for (const char* uri :
       {"/skipme.html", "/docs/deep/d3.html", "/other.html", "/files/pack.zip", "/A.HTML", "/gallery"}) {
    EXPECT_EQ(site.Requests("127.0.0.1", uri) + site.Requests("localhost", uri), 0u) << uri;
  }
  EXPECT_EQ(site.Log().size(), 28u) << why;

  // Items and counters.
  const TDownload* missing = Item(c, absolute + "missing.html");
  ASSERT_NE(missing, nullptr);
  EXPECT_NE(missing->Flags & dfError, 0u);
  const TDownload* big = Item(c, absolute + "big.bin");
  ASSERT_NE(big, nullptr);
  EXPECT_NE(big->Flags & dfSizeLimit, 0u);
  EXPECT_EQ(big->Flags & (dfDone | dfError), 0u);
  EXPECT_EQ(view.LoginSites.size(), 1u);
  EXPECT_EQ(c.ProjectState, kStateComplete) << why;
  EXPECT_EQ(view.Count("RunEnded"), 1u);
  EXPECT_EQ(store.DataSaves, 1);
  for (std::size_t i = 0; i < c.DownloadList.Count(); ++i) EXPECT_EQ(c.DownloadList[i].ChildActive, 0);
  // Nine pages parsed, eleven other files; the start page counts as a link.
  EXPECT_EQ(c.ProjectOptions.TotalLink, 25) << why;
  EXPECT_EQ(c.ProjectOptions.TotalSaved, 20) << why;
  EXPECT_EQ(c.ProjectOptions.TotalPages, 9) << why;
  EXPECT_EQ(c.ProjectOptions.TotalMedia, 11) << why;
  EXPECT_EQ(c.ProjectOptions.TotalError, 1) << why;
  // The other host's page, the page moved to another host, the refused
  // archive and the file beyond the limit.
  EXPECT_EQ(c.ProjectOptions.TotalFiltered, 4) << why;
  // The total size is what the server sent for the saved items.
  uintmax_t bytes = 0;
  for (const char* served : {"index.html",          "a.html",
                             "style.css",           "docs/intro.html",
                             "docs/deep/d2.html",   "docs/deep/deep.gif",
                             "gallery/index.html",  "sub/index.html",
                             "target.html",         "chain3.html",
                             "private/secret.html", "img/logo.gif",
                             "img/logo2.png",       "img/photo.png",
                             "media/song.mp3",      "media/clip.mpg",
                             "files/doc.pdf",       "files/notes.txt",
                             "files/app.js",        "files/data.dat"}) {
    bytes += fs::file_size(site.SiteDir() + "/" + served);
  }
  EXPECT_EQ(c.ProjectOptions.TotalSize, static_cast<uint32_t>(bytes)) << why;
  // Each file-type row.
  const std::vector<std::pair<const char*, int32_t>> types = {
      {"index.html", 1},    {"img/logo.gif", 2},    {"media/song.mp3", 3}, {"media/clip.mpg", 4},
      {"files/doc.pdf", 5}, {"files/pack.zip", -6}, {"files/app.js", 7},   {"files/data.dat", 8}};
  for (const auto& [path, type] : types) {
    const TDownload* item = Item(c, absolute + path);
    ASSERT_NE(item, nullptr) << path;
    EXPECT_EQ(item->FileType, type) << path;
  }
  ASSERT_EQ(view.Messages.size(), 1u);
  EXPECT_EQ(view.Messages[0], "Project complete: 23 files were requsted and 20 were downloaded.");
  // Nothing of the run arrives after its end.
  bool ended = false;
  for (const auto& event : view.Events) {
    ended = ended || event.Kind == "RunEnded";
    if (ended) {
      EXPECT_NE(event.Kind, "ItemUpdated") << event.Id;
    }
  }
  EXPECT_EQ(c.RunDownloaded, 0) << why;
}

// An update run asks for every saved file with its Last-Modified time; only the
// file changed on the server since comes again, the rest stays as it was.
TEST(CrawlEndToEnd, UpdateRunFetchesOnlyWhatChanged) {
  TFixtureSite site = StartFixtureSite();
  ASSERT_TRUE(site.process) << "nginx could not be started: " << site.error;
  TempRoot temp;
  ASSERT_FALSE(temp.Path().empty());
  const std::string root = temp.Path();
  TRecordingCrawlView view;
  view.LoginResult = kResultOk;
  view.LoginUser = "alice";
  view.LoginPassword = "secret";
  TCountingStore store;
  TCrawlController c(view);
  c.SetProjectStore(&store);
  ConfigureFixtureProject(c, site, root);
  ASSERT_TRUE(RunToEnd(view, [&] { c.StartProjectDownload(); })) << Describe(c, root, &site);
  ASSERT_EQ(c.ProjectOptions.TotalSaved, 20) << Describe(c, root, &site);
  const std::set<std::string> treeBefore = Tree(root);
  const std::string mine = root + "/P/127.0.0.1@" + std::to_string(site.port) + "/";
  const std::string pageBefore = ReadFile(mine + "index.html");
  const std::size_t firstRun = site.Log().size();

  // One file changes on the server, an hour later than the rest.
  const std::string changed = site.SiteDir() + "/files/notes.txt";
  WriteFile(changed, "Notes, revised.\n");
  struct stat info {};
  ASSERT_EQ(stat(changed.c_str(), &info), 0);
  utimbuf later{info.st_mtime + 3600, info.st_mtime + 3600};
  ASSERT_EQ(utime(changed.c_str(), &later), 0);

  ASSERT_TRUE(RunToEnd(view, [&] { c.UpdateProjectDownload(); })) << Describe(c, root, &site);
  const std::string why = Describe(c, root, &site);
  EXPECT_EQ(c.ProjectState, kStateComplete) << why;
  EXPECT_EQ(ReadFile(mine + "files/notes.txt"), "Notes, revised.\n");
  EXPECT_EQ(ReadFile(mine + "index.html"), pageBefore);
  EXPECT_EQ(Tree(root), treeBefore);
  ExpectNoPartialFiles(root);
  // Every saved file was asked for once more, each with its time; one answer was new.
  const std::vector<std::string> log = site.Log();
  std::size_t notModified = 0, fresh = 0;
  for (std::size_t i = firstRun; i < log.size(); ++i) {
    if (log[i].find(" 401 ") != std::string::npos) continue;
    EXPECT_EQ(log[i].find("\"-\" \""), std::string::npos) << "no If-Modified-Since: " << log[i];
    if (log[i].find(" 304 ") != std::string::npos) ++notModified;
    if (log[i].find(" 200 ") != std::string::npos || log[i].find(" 206 ") != std::string::npos) ++fresh;
  }
  EXPECT_EQ(fresh, 1u) << why;
  EXPECT_EQ(notModified, 19u) << why;
  EXPECT_EQ(c.ProjectOptions.TotalSaved, 20) << why;
  EXPECT_EQ(c.ProjectOptions.TotalError, 1) << why;
  ASSERT_EQ(view.Messages.size(), 2u);
  EXPECT_EQ(view.Messages[1], "Project complete: 20 files were requsted and 1 was updated.") << why;
  EXPECT_EQ(store.DataSaves, 2);
}

// A server for what nginx never does, answering by path and by how often the
// path was asked for: failures before a success, bodies cut short, a Range
// ignored, a 206 that starts elsewhere than asked. Everything it was asked is
// kept, with its Range header.
class TTroubleServer {
 public:
  static constexpr std::size_t kSize = 4000;
  std::atomic<int> Phase{1};  // 1: first run, 2: the recovery run

  TTroubleServer() : server_([this](testsupport::TConn& conn) { Serve(conn); }) {}
  uint16_t Port() const { return server_.Port(); }
  std::string Body(const std::string& path) const {
    return Pattern(kSize, static_cast<unsigned>(path.size()));
  }
  // "path range" per request, in order.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }
  std::size_t Count(const std::string& path) {
    std::size_t n = 0;
    for (const std::string& r : Requests()) n += r.rfind(path + " ", 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  static std::string Answer(const std::string& status, const std::string& headers, const std::string& body,
                            std::size_t announced) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(announced) + "\r\n" + headers +
           "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT\r\n\r\n" + body;
  }

  void Serve(testsupport::TConn& conn) {
    for (;;) {
      std::string request;
      if (!testsupport::ReadHttpRequest(conn, request)) return;
      const std::string path = testsupport::RequestTarget(request);
      std::string range;
      const std::size_t r = request.find("\r\nRange: bytes=");
      if (r != std::string::npos) range = request.substr(r + 15, request.find("\r\n", r + 2) - r - 15);
      std::size_t from = 0;
      if (!range.empty()) from = static_cast<std::size_t>(std::atoll(range.c_str()));
      int attempt;
      {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(path + " " + range);
        attempt = ++attempts_[path];
      }
      const std::string body = Body(path);
      const std::string html = "Content-Type: text/html\r\n";
      const std::string bin = "Content-Type: application/octet-stream\r\n";
      std::string answer;
      bool cut = false;
      if (path == "/index.html") {
        const std::string page =
            "<a href=\"flaky.bin\">f</a> <a href=\"cut.bin\">c</a> <a href=\"norange.bin\">n</a> "
            "<a href=\"badrange.bin\">b</a>";
        answer = Answer("200 OK", html, page, page.size());
      } else if (path == "/flaky.bin") {
        answer = attempt <= 2 ? Answer("500 Internal Server Error", html, "", 0)
                              : Answer("200 OK", bin, body, kSize);
      } else if (Phase == 1) {
        // Every body is cut short on the first run.
        const std::size_t keep = path == "/badrange.bin" ? 1000 : 1500;
        answer = Answer("200 OK", bin, body.substr(0, keep), kSize);
        cut = true;
      } else if (path == "/cut.bin" && from > 0) {
        answer = Answer("206 Partial Content",
                        bin + "Content-Range: bytes " + std::to_string(from) + "-3999/4000\r\n",
                        body.substr(from), kSize - from);
      } else if (path == "/badrange.bin" && from > 0) {
        answer = Answer("206 Partial Content", bin + "Content-Range: bytes 500-3999/4000\r\n",
                        body.substr(500), kSize - 500);
      } else {
        answer = Answer("200 OK", bin, body, kSize);  // the Range is ignored
      }
      if (!conn.Send(answer)) return;
      if (cut) {
        conn.Close();
        return;
      }
    }
  }

  std::mutex lock_;
  std::vector<std::string> requests_;
  std::map<std::string, int> attempts_;
  testsupport::TLoopbackServer server_;
};

// Retries, bodies cut short and what a resume meets: an answer that fails
// twice is saved on the third attempt; cut bodies end as errors with their
// partial files, and the recovery run resumes them with a Range, takes a whole
// answer to an ignored Range from its start, and refuses a 206 that starts
// elsewhere without touching the partial file.
TEST(CrawlEndToEnd, RetriesCutBodiesAndResumesAgainstAScriptedServer) {
  TTroubleServer server;
  TempRoot temp;
  ASSERT_FALSE(temp.Path().empty());
  const std::string root = temp.Path();
  const std::string host = "127.0.0.1:" + std::to_string(server.Port());
  TRecordingCrawlView view;
  TCountingStore store;
  TCrawlController c(view);
  c.SetProjectStore(&store);
  TJXprojectOption project = ProjectAt(c, "http://" + host + "/index.html", root);
  project.LevelLimit = -1;
  c.ProgramOptions.RetryFail = 1;
  c.ProgramOptions.RetryFailTimes = 3;
  c.SetUpProject(project);
  ASSERT_TRUE(RunToEnd(view, [&] { c.StartProjectDownload(); })) << Describe(c, root, nullptr);
  std::string why = Describe(c, root, nullptr);

  const std::string mirror = root + "/P/127.0.0.1@" + std::to_string(server.Port()) + "/";
  EXPECT_EQ(ReadFile(mirror + "flaky.bin"), server.Body("/flaky.bin")) << why;
  EXPECT_EQ(server.Count("/flaky.bin"), 3u);
  for (const char* name : {"cut.bin", "norange.bin", "badrange.bin"}) {
    EXPECT_EQ(server.Count(std::string("/") + name), 3u) << name;
    const TDownload* item = Item(c, "http://" + host + "/" + name);
    ASSERT_NE(item, nullptr);
    EXPECT_NE(item->Flags & dfError, 0u) << name << "\n" << why;
    EXPECT_FALSE(fs::exists(mirror + name)) << name;
    // What arrived is kept for the resume, never padded to the announced size.
    const std::size_t kept = std::string(name) == "badrange.bin" ? 1000 : 1500;
    EXPECT_EQ(ReadFile(mirror + name + ".JX"), server.Body(std::string("/") + name).substr(0, kept)) << name;
  }
  EXPECT_EQ(c.ProjectOptions.TotalSaved, 2) << why;
  EXPECT_EQ(c.ProjectOptions.TotalError, 3) << why;

  server.Phase = 2;
  const std::size_t before = server.Requests().size();
  ASSERT_TRUE(RunToEnd(view, [&] { c.RecoverProjectDownload(); })) << Describe(c, root, nullptr);
  why = Describe(c, root, nullptr);
  const std::vector<std::string> all = server.Requests();
  const std::set<std::string> asked(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  EXPECT_EQ(asked, (std::set<std::string>{"/cut.bin 1500-", "/norange.bin 1500-", "/badrange.bin 1000-"}))
      << why;
  EXPECT_EQ(ReadFile(mirror + "cut.bin"), server.Body("/cut.bin")) << why;
  EXPECT_EQ(ReadFile(mirror + "norange.bin"), server.Body("/norange.bin")) << why;
  EXPECT_FALSE(fs::exists(mirror + "cut.bin.JX"));
  EXPECT_FALSE(fs::exists(mirror + "norange.bin.JX"));
  const TDownload* bad = Item(c, "http://" + host + "/badrange.bin");
  ASSERT_NE(bad, nullptr);
  EXPECT_NE(bad->Flags & dfError, 0u) << why;
  EXPECT_FALSE(fs::exists(mirror + "badrange.bin")) << why;
  if (fs::exists(mirror + "badrange.bin.JX")) {
    EXPECT_EQ(ReadFile(mirror + "badrange.bin.JX"), server.Body("/badrange.bin").substr(0, 1000));
  }
  EXPECT_EQ(c.ProjectOptions.TotalSaved, 4) << why;
  EXPECT_EQ(c.ProjectOptions.TotalError, 1) << why;
  EXPECT_EQ(view.Count("RunEnded"), 2u);
  ExpectEverythingInsideProject(root);
}

// A big file that comes slowly: the first answer sends its first part and
// then nothing until the client goes; an answer to a Range sends the rest.
class TStallingServer {
 public:
  static constexpr std::size_t kSize = 3 * 1024 * 1024 + 17;
  static constexpr std::size_t kFirstPart = 256 * 1024 + 5;

  TStallingServer() : body_(Pattern(kSize, 11)), server_([this](testsupport::TConn& conn) { Serve(conn); }) {}
  uint16_t Port() const { return server_.Port(); }
  const std::string& Body() const { return body_; }
  bool FirstPartSent() const { return firstPartSent_.load(); }
  // The byte range asked for by each request ("" when none), in order.
  std::vector<std::string> Ranges() {
    std::lock_guard<std::mutex> guard(lock_);
    return ranges_;
  }

 private:
  void Serve(testsupport::TConn& conn) {
    std::string request;
    if (!testsupport::ReadHttpRequest(conn, request)) return;
    std::string range;
    const std::size_t r = request.find("\r\nRange: bytes=");
    if (r != std::string::npos) range = request.substr(r + 15, request.find("\r\n", r + 2) - r - 15);
    {
      std::lock_guard<std::mutex> guard(lock_);
      ranges_.push_back(range);
    }
    const std::string head = "Content-Type: application/octet-stream\r\nConnection: close\r\n";
    // The first request asks from byte 0 (or for no range at all).
    const std::size_t from = static_cast<std::size_t>(std::atoll(range.c_str()));
    if (from == 0) {
      if (!conn.Send("HTTP/1.1 200 OK\r\n" + head + "Content-Length: " + std::to_string(kSize) + "\r\n\r\n" +
                     body_.substr(0, kFirstPart))) {
        return;
      }
      firstPartSent_ = true;
      conn.WaitForEof(60000);
      return;
    }
    if (from >= kSize) return;
    conn.Send("HTTP/1.1 206 Partial Content\r\n" + head + "Content-Range: bytes " + std::to_string(from) +
              "-" + std::to_string(kSize - 1) + "/" + std::to_string(kSize) +
              "\r\nContent-Length: " + std::to_string(kSize - from) + "\r\n\r\n" + body_.substr(from));
    conn.Close();
  }

  std::string body_;
  std::atomic<bool> firstPartSent_{false};
  std::mutex lock_;
  std::vector<std::string> ranges_;
  testsupport::TLoopbackServer server_;
};

// A run the person stops keeps the partial file of the item it interrupted,
// and Recover goes on from its end with a Range: the saved file is the
// server's, byte for byte, and nothing is fetched twice.
TEST(CrawlEndToEnd, StopKeepsThePartialFileAndRecoverResumesItWithARange) {
  TStallingServer server;
  TempRoot temp;
  ASSERT_FALSE(temp.Path().empty());
  const std::string root = temp.Path();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/big.bin";
  TRecordingCrawlView view;
  TCountingStore store;
  TCrawlController c(view);
  c.SetProjectStore(&store);
  TJXprojectOption project = ProjectAt(c, url, root);
  // No time-out or retry may end the stalled transfer before the stop does.
  c.ProgramOptions.TimeOut = 120;
  c.ProgramOptions.RetryFail = 0;
  c.SetUpProject(project);
  const std::string file = root + "/P/127.0.0.1@" + std::to_string(server.Port()) + "/big.bin";
  const std::string partial = file + ".JX";

  c.StartProjectDownload();
  // Stopped while the body comes: whatever had arrived by then is kept.
  ASSERT_TRUE(
      PumpUntil([&] { return server.FirstPartSent() && view.Count("BytesReceived") > 0; }, kRunDeadlineMs))
      << Describe(c, root, nullptr);
  ASSERT_TRUE(RunToEnd(view, [&] { c.StopDownload(); })) << Describe(c, root, nullptr);
  EXPECT_EQ(c.ProjectState, kStateStopped);
  const TDownload* item = Item(c, url);
  ASSERT_NE(item, nullptr);
  EXPECT_NE(item->Flags & dfCanceled, 0u);
  const std::string kept = ReadFile(partial);
  ASSERT_FALSE(kept.empty());
  EXPECT_TRUE(kept == server.Body().substr(0, kept.size()));
  EXPECT_EQ(item->Received, static_cast<int32_t>(kept.size()));
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(RunToEnd(view, [&] { c.RecoverProjectDownload(); })) << Describe(c, root, nullptr);
  const std::string why = Describe(c, root, nullptr);
  ASSERT_EQ(server.Ranges().size(), 2u) << why;
  EXPECT_EQ(server.Ranges()[1], std::to_string(kept.size()) + "-") << why;
  EXPECT_TRUE(ReadFile(file) == server.Body()) << why;
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(c.ProjectState, kStateComplete) << why;
  EXPECT_EQ(c.ProjectOptions.TotalSaved, 1) << why;
  ExpectEverythingInsideProject(root);
}

// Folder scope from a page one folder down, with an include list: pages
// outside the start folder and addresses the list does not name are never
// asked for; media of the site still come.
TEST(CrawlEndToEnd, FolderScopeAndIncludeListFromAPageBelowTheRoot) {
  TFixtureSite site = StartFixtureSite();
  ASSERT_TRUE(site.process) << "nginx could not be started: " << site.error;
  TempRoot temp;
  ASSERT_FALSE(temp.Path().empty());
  const std::string root = temp.Path();
  TRecordingCrawlView view;
  TCountingStore store;
  TCrawlController c(view);
  c.SetProjectStore(&store);
  TJXprojectOption project = ProjectAt(c, "http://" + site.Host() + "/docs/intro.html", root);
  project.FollowedPageLocation = kLocationFolder;
  project.FollowedMediaLocation = kLocationSite;
  project.LevelLimit = -1;
  project.FilterInclude = "DOCS\rphoto\rindex";
  c.SetUpProject(project);
  ASSERT_TRUE(RunToEnd(view, [&] { c.StartProjectDownload(); })) << Describe(c, root, &site);
  const std::string why = Describe(c, root, &site);

  const std::string mine = "P/127.0.0.1@" + std::to_string(site.port) + "/";
  EXPECT_EQ(Tree(root), (std::set<std::string>{mine + "docs/intro.html", mine + "docs/deep/d2.html",
                                               mine + "docs/deep/d3.html", mine + "docs/deep/deep.gif",
                                               mine + "img/photo.png"}))
      << why;
  EXPECT_EQ(ReadFile(root + "/" + mine + "img/photo.png"), ReadFile(site.SiteDir() + "/img/photo.png"));
  EXPECT_EQ(ReadFile(root + "/" + mine + "docs/deep/deep.gif"),
            ReadFile(site.SiteDir() + "/docs/deep/deep.gif"));
  for (const char* uri : {"/docs/intro.html", "/docs/deep/d2.html", "/docs/deep/d3.html",
                          "/docs/deep/deep.gif", "/img/photo.png"}) {
    EXPECT_EQ(site.Requests("127.0.0.1", uri), 1u) << uri;
  }
  EXPECT_EQ(site.Log().size(), 5u) << why;
  // The home page is outside the folder: written absolute. The page A is not
  // on the include list: its link stays as written.
  const std::string intro = ReadFile(root + "/" + mine + "docs/intro.html");
  EXPECT_NE(intro.find("href=\"http://" + site.Host() + "/index.html\""), std::string::npos) << intro;
  EXPECT_NE(ReadFile(root + "/" + mine + "docs/deep/d2.html").find("href=\"../../a.html\""),
            std::string::npos);
  for (const std::string& file : Tree(root)) {
    if (fs::path(file).extension() != ".html") continue;
    for (const std::string& broken : BrokenLinks(root + "/" + file, {"../../a.html"}))
      ADD_FAILURE() << broken;
  }
  const TDownload* home = Item(c, "http://" + site.Host() + "/index.html");
  ASSERT_NE(home, nullptr);
  EXPECT_NE(home->Flags & dfOutsideFolder, 0u);
  EXPECT_EQ(c.ProjectState, kStateComplete) << why;
  EXPECT_EQ(c.ProjectOptions.TotalLink, 6) << why;
  EXPECT_EQ(c.ProjectOptions.TotalSaved, 5) << why;
  EXPECT_EQ(c.ProjectOptions.TotalPages, 3) << why;
  EXPECT_EQ(c.ProjectOptions.TotalMedia, 2) << why;
  EXPECT_EQ(c.ProjectOptions.TotalFiltered, 1) << why;
  EXPECT_EQ(c.ProjectOptions.TotalError, 0) << why;
  ExpectNoPartialFiles(root);
  ExpectEverythingInsideProject(root);
}

// A worker that serves a small page once the test opens its gate.
class TGatedWorker final : public TDownloadWorker {
 public:
  TGatedWorker(TSchemeKind kind, const TUrlInfo& info, std::shared_ptr<std::atomic<bool>> gate)
      : TDownloadWorker(kind, info), gate_(std::move(gate)) {}

 protected:
  void Execute() override {
    PostStatus(dsConnecting);
    while (!gate_->load() && !StopRequested()) platform::WaitAndProcessOne(5);
    const std::string body = "<p>served</p>";
    Report.ContentLength = static_cast<int64_t>(body.size());
    Report.ContentType = "text/html";
    PostHeader();
    Synchronize([] {});
    if (StopRequested()) {
      PostResult(kResultIncomplete);
      return;
    }
    std::ofstream(UrlInfo.TempFile, std::ios::binary | std::ios::trunc) << body;
    PostProgress(static_cast<int64_t>(body.size()));
    PostResult(kResultComplete);
  }
  void DoStop() override {}

 private:
  std::shared_ptr<std::atomic<bool>> gate_;
};

// The manager may post the end of a run while a finished page still waits to
// be parsed; the downloads its links start keep the run going, and the stale
// end message must not end it under them.
TEST(CrawlEndToEnd, AnEndMessageOvertakenByNewDownloadsDoesNotEndTheRun) {
  TempRoot temp;
  ASSERT_FALSE(temp.Path().empty());
  TRecordingCrawlView view;
  TCountingStore store;
  TCrawlController c(view);
  c.SetProjectStore(&store);
  TJXprojectOption project = ProjectAt(c, "http://site.test/index.html", temp.Path());
  auto gate = std::make_shared<std::atomic<bool>>(false);
  c.Manager().SetWorkerFactory([gate](TSchemeKind kind, const TUrlInfo& info) {
    return std::make_unique<TGatedWorker>(kind, info, gate);
  });
  c.SetUpProject(project);
  c.StartProjectDownload();
  ASSERT_TRUE(c.Manager().Active());
  // The end message of a moment ago, when every slot was free.
  platform::PostMessage(c.Window(), WM_PROJECTDONE, 0, 0);
  platform::PumpPending();
  EXPECT_EQ(view.Count("RunEnded"), 0u);
  EXPECT_EQ(c.ProjectState, kStateRunning);
  gate->store(true);
  ASSERT_TRUE(PumpUntil([&] { return view.Count("RunEnded") > 0; }, kRunDeadlineMs));
  PumpFor(50);
  EXPECT_EQ(view.Count("RunEnded"), 1u);
  EXPECT_EQ(c.ProjectState, kStateComplete);
  EXPECT_EQ(c.ProjectOptions.TotalSaved, 1);
  EXPECT_EQ(store.DataSaves, 1);
}
// An FTP tree mirrored through pyftpdlib with four connections, run after run, in
// active and in passive mode. Sessions open and close side by side all the time, a
// server greeting arrives with every connect, data connections come and go: every
// run must end with each file saved byte for byte and no item in error. A reply
// that is never read (a greeting, a transfer end) ends its item in error at the
// inactivity time-out instead, which is how a lost notification shows here.
TEST(CrawlEndToEnd, FtpTreeMirroredWithSeveralConnectionsRunAfterRunHasNoItemInError) {
  TempRoot temp;
  ASSERT_FALSE(temp.Path().empty());
  const std::string served = temp.Path() + "/served";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"one.txt", Pattern(20000, 1)},       {"a/two.txt", Pattern(3000, 2)},
      {"a/b/three.bin", Pattern(70000, 3)}, {"a/b/four.txt", Pattern(1, 4)},
      {"c/five.txt", Pattern(0, 5)},        {"c/d/six.bin", Pattern(150000, 6)},
      {"c/d/e/seven.txt", Pattern(999, 7)},
  };
  for (const auto& [name, bytes] : files) WriteFile(served + "/" + name, bytes);
  testsupport::TFtpPeer peer = testsupport::StartPyFtpd(served);
  ASSERT_TRUE(peer.process) << peer.error;
  const std::string port = std::to_string(peer.Port());
  const struct {
    const char* name;
    int passive;
  } modes[] = {{"active", 0}, {"passive", 1}};
  constexpr int kRuns = 8;
  for (const auto& mode : modes) {
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(std::string(mode.name) + " run " + std::to_string(run));
      const std::string root = temp.Path() + "/" + mode.name + std::to_string(run);
      fs::create_directories(root);
      TRecordingCrawlView view;
      TCountingStore store;
      TCrawlController c(view);
      c.SetProjectStore(&store);
      TJXprojectOption project = ProjectAt(c, "ftp://127.0.0.1:" + port + "/", root);
      c.ProgramOptions.FtpPasvMode = mode.passive;
      project.LevelLimit = 10;
      c.SetUpProject(project);
      ASSERT_TRUE(RunToEnd(view, [&] { c.StartProjectDownload(); })) << Describe(c, root, nullptr);
      const std::string why = Describe(c, root, nullptr);
      EXPECT_EQ(c.ProjectOptions.TotalError, 0) << why;
      EXPECT_EQ(c.ProjectState, kStateComplete) << why;
      const std::string mirror = root + "/P/ftp@127.0.0.1@" + port + "/";
      for (const auto& [name, bytes] : files)
        EXPECT_TRUE(ReadFile(mirror + name) == bytes) << name << "\n" << why;
      ExpectNoPartialFiles(root);
      if (HasFailure()) return;
    }
  }
}

// The same crawl with every HTTP request sent through squid asking for an NTLM
// proxy login (a new download, a new connection, a new handshake): the mirror is
// the one the direct crawl makes, and squid let every request through on the
// login, none without it.
TEST(CrawlEndToEnd, MirrorsTheFixtureSiteThroughAnNtlmProxy) {
  TFixtureSite site = StartFixtureSite();
  ASSERT_TRUE(site.process) << "nginx could not be started: " << site.error;
  testsupport::TSquid squid = testsupport::StartSquid(testsupport::TSquidAuth::kNtlm);
  ASSERT_TRUE(squid.process) << "squid could not be started: " << squid.error;
  TempRoot temp;
  ASSERT_FALSE(temp.Path().empty());
  const std::string root = temp.Path();
  TRecordingCrawlView view;
  view.LoginResult = kResultOk;
  view.LoginUser = "alice";
  view.LoginPassword = "secret";
  TCountingStore store;
  TCrawlController c(view);
  c.SetProjectStore(&store);
  c.ProgramOptions.HttpProxy = 1;
  c.ProgramOptions.HttpProxyName = "127.0.0.1";
  c.ProgramOptions.HttpProxyPort = squid.Port();
  c.ProgramOptions.HttpProxyUser = "proxyuser";
  c.ProgramOptions.HttpProxyPass = "proxypass";
  ConfigureFixtureProject(c, site, root);
  ASSERT_TRUE(RunToEnd(view, [&] { c.StartProjectDownload(); })) << Describe(c, root, &site);
  const std::string why = Describe(c, root, &site);
  EXPECT_EQ(c.ProjectState, kStateComplete) << why;
  EXPECT_EQ(c.ProjectOptions.TotalSaved, 20) << why;
  EXPECT_EQ(c.ProjectOptions.TotalError, 1) << why;

  const std::string port = std::to_string(site.port);
  const std::string mine = "P/127.0.0.1@" + port + "/";
  const std::string other = "P/localhost@" + port + "/";
  ExpectFixtureMirror(root, site, why);
  // The saved pages are the ones the direct crawl saves.
  EXPECT_NE(ReadFile(root + "/" + mine + "index.html").find("href=\"a.html#top\""), std::string::npos);
  EXPECT_EQ(ReadFile(root + "/" + mine + "private/secret.html"),
            ReadFile(site.SiteDir() + "/private/secret.html"));

  // Each address reached the site once, through squid and with the proxy login.
  const std::string absolute = "http://" + site.Host();
  for (const char* uri :
       {"/index.html", "/a.html", "/docs/deep/d2.html", "/img/photo.png", "/files/data.dat"}) {
    EXPECT_EQ(site.Requests("127.0.0.1", uri), 1u) << uri << "\n" << why;
    const std::vector<testsupport::TSquidRequest> seen = squid.AwaitRequestsFor(absolute + uri, 3);
    std::size_t through = 0;
    for (const testsupport::TSquidRequest& r : seen) {
      if (r.status == 407) continue;
      ++through;
      EXPECT_TRUE(r.status == 200 || r.status == 206) << uri << " " << r.status;
      EXPECT_NE(r.user, "-") << uri;
    }
    EXPECT_EQ(through, 1u) << uri;
  }
  for (const testsupport::TSquidRequest& r : squid.Requests()) {
    if (r.status != 407) {
      EXPECT_NE(r.user, "-") << r.uri;
    }
  }
}

}  // namespace
}  // namespace quarrion
