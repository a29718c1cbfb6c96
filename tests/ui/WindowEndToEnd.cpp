// The program as a person runs it, on an X display of its own (the test runs
// under xvfb-run): `quarrion /zjx FILE` opens a project whose start page is
// the fixture site served by nginx, F5 starts the download, the run ends, and
// the mirror, the saved items and tree, and the counters are checked; a
// screenshot of the window is saved in the build folder. A second run is set
// to dial first: the dial-up dialog comes up (and is photographed), the
// connection comes up through a fake NetworkManager client, the site is
// mirrored and the connection is brought down after the countdown. A third
// brings up the content tree's menus by keyboard over long names. A
// received project file that names the folder of the person's projects is
// opened and refused its Delete. A scheduled run waits behind File > Open,
// and File > Reopen waits for a run. On a 640 x 480 screen of its own, the
// project settings dialog fits the screen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/ContentTree.h"
#include "engine/DownloadList.h"
#include "engine/JX_project.h"
#include "engine/RecentList.h"
#include "foundation/JX_const.h"
#include "platform/DateTime.h"
#include "platform/FileAssociation.h"
#include "support/DesktopSession.h"
#include "support/FakeNmcli.h"
#include "support/HttpPeers.h"
#include "support/HttpScript.h"
#include "support/LoopbackServers.h"
#include "support/PeerProcess.h"
#include "support/SlowSite.h"
#include "support/SmallDisk.h"
#include "support/TestFiles.h"

extern char** environ;

namespace quarrion {
namespace {

namespace fs = std::filesystem;
using testsupport::PollUntil;
using testsupport::PressKeys;
using testsupport::RunTool;
using testsupport::Screenshot;
using testsupport::TypeText;
using testsupport::WaitForCreatedProject;
using testsupport::WindowShown;

// The program, started with an argument vector and stopped by its id.
class TProgram {
 public:
  explicit TProgram(const std::vector<std::string>& argv, const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~TProgram() {
    if (pid_ <= 0 || exited_) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool Started() const { return pid_ > 0; }
  // The exit status once it has ended by itself within the deadline, else -1.
  int WaitExit(int timeoutMs) {
    int status = 0;
    const bool ended = PollUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs);
    if (!ended) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = 0;
  bool exited_ = false;
};

// Variables of the test's environment, which the programs it starts inherit,
// changed for one test and put back as they were when it ends.
class TScopedEnvironment {
 public:
  TScopedEnvironment() = default;
  TScopedEnvironment(const TScopedEnvironment&) = delete;
  TScopedEnvironment& operator=(const TScopedEnvironment&) = delete;
  ~TScopedEnvironment() {
    for (auto it = before_.rbegin(); it != before_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::string& value) {
    Remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Remember(name);
    unsetenv(name.c_str());
  }
  // The web engine's own code deletes some objects through a base of another
  // size and keeps blocks for the life of the process in memory the leak
  // checker cannot place in any module; either would end a sanitizer build of
  // the program at its exit. A run that shows pages checks what the program
  // does, not that.
  void ToleranceForTheWebEngine() {
    const char* asan = getenv("ASAN_OPTIONS");
    Set("ASAN_OPTIONS",
        std::string(asan != nullptr ? asan : "") + ":new_delete_type_mismatch=0:detect_leaks=0");
  }

 private:
  void Remember(const std::string& name) {
    const char* value = getenv(name.c_str());
    before_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> before_;
};

// The web engine's switches for running as root, without a GPU, here.
constexpr const char* kWebEngineFlags = "--no-sandbox --disable-gpu";

// A web page on loopback, at any path, whose own script asks for a picture
// once the page has been drawn: `Drawn` says a window showed it, `Pages` how
// often a page was asked for.
struct TDrawnPage {
  TDrawnPage(const std::string& title, const std::string& body)
      : Server([this, title, body](testsupport::TConn& conn) {
          for (std::string request; testsupport::ReadHttpRequest(conn, request);) {
            const bool picture = request.starts_with("GET /drawn.gif ");
            // The engine asks for the site's icon too: that is no page.
            if (!picture && !request.starts_with("GET /favicon.ico ")) ++Pages;
            const std::string bytes =
                picture ? "GIF89a"
                        : "<html><head><title>" + title +
                              "</title><script>onload = function() {"
                              " requestAnimationFrame(function() { requestAnimationFrame(function() {"
                              " new Image().src = '/drawn.gif'; }); }); };</script></head><body>" +
                              body + "</body></html>";
            if (!conn.Send(std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
                           (picture ? "image/gif" : "text/html") +
                           "\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n" + bytes))
              return;
            if (picture) Drawn = true;
          }
        }) {}
  std::atomic<int> Pages{0};
  std::atomic<bool> Drawn{false};
  testsupport::TLoopbackServer Server;
};

// The program's options in these runs: the defaults, no pause between items.
TJXoptions StartOptions() {
  InitDefaults();
  TJXoptions options = DefaultOptions;
  options.DownloadDelay = 0;
  return options;
}

// What the program reads at its start: no wizard, and `options`.
bool SaveStartSettings(const TJXoptions& options) {
  TJXsetting setting = DefaultSetting;
  setting.ShowWizard = false;
  return SaveSetting(setting) && SaveOptions(options);
}

// A project in the scratch folder whose start page is nginx's index.html.
TJXprojectOption ProjectOf(const std::string& name, const testsupport::TScratchDir& scratch, int port) {
  TJXprojectOption project = DefaultProjectOption;
  project.ProjectName = name;
  project.RootPath = scratch.Path() + "/";
  project.Url = "http://127.0.0.1:" + std::to_string(port) + "/index.html";
  return project;
}

struct TSaved {
  TProjectReadResult Read;
  TJXprojectOption Project;
  TDownloadList Items;
  TContentTree Tree;
};

bool ReadSaved(const std::string& file, TSaved& saved) {
  try {
    saved.Read = ReadProjectFile(file, DefaultProjectOption, saved.Project, saved.Items, saved.Tree);
    return saved.Read.Kind == TProjectRead::Complete;
  } catch (const std::exception&) {
    return false;
  }
}

// In the program's window titled `title`, runs the open project with F5
// until it is saved complete in `file`, and closes the run's summary.
void RunToCompletion(const std::string& title, const std::string& file, const std::string& log,
                     TSaved& saved) {
  ASSERT_TRUE(PollUntil([&] { return WindowShown(title); }, 60000)) << testsupport::ReadFile(log);
  ASSERT_TRUE(PressKeys(title, {"F5"}));
  ASSERT_TRUE(PollUntil([&] { return ReadSaved(file, saved) && saved.Read.State == 7; }, 120000))
      << "the run did not complete: " << testsupport::ReadFile(log);
  ASSERT_TRUE(PollUntil([] { return WindowShown("^Quarrion$"); }, 30000));
  ASSERT_TRUE(PressKeys("^Quarrion$", {"Return"}));
  ASSERT_TRUE(PollUntil([] { return !WindowShown("^Quarrion$"); }, 30000));
}

std::size_t CountNodes(const TContentTree& tree, TNodeId node) {
  const TContentNode* n = tree.Find(node);
  if (n == nullptr) return 0;
  std::size_t count = 1;
  for (const TNodeId child : n->Children) count += CountNodes(tree, child);
  return count;
}

TEST(WindowEndToEnd, OpensAProjectFromTheCommandLineAndMirrorsTheSiteWithF5) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  for (const char* tool : {"xdotool", "import", "nginx"}) {
    ASSERT_FALSE(testsupport::FindProgram(tool).empty()) << tool << " is not installed";
  }
  testsupport::TNginx nginx = testsupport::StartNginx();
  ASSERT_TRUE(nginx.process) << nginx.error;
  // The fixture site, its own host's port written into its pages.
  const fs::path fixture = QUARRION_FIXTURES_DIR "/site";
  for (const auto& entry : fs::recursive_directory_iterator(fixture)) {
    if (!entry.is_regular_file()) continue;
    std::string bytes = testsupport::ReadFile(entry.path().string());
    if (entry.path().extension() == ".html") {
      for (std::size_t at = 0; (at = bytes.find("@PORT@", at)) != std::string::npos;) {
        bytes.replace(at, 6, std::to_string(nginx.port));
      }
    }
    const fs::path target = fs::path(nginx.SiteDir()) / fs::relative(entry.path(), fixture);
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << bytes;
  }

  testsupport::TScratchDir scratch;
  ASSERT_TRUE(SaveStartSettings(StartOptions()));
  TJXprojectOption project = ProjectOf("e2e", scratch, nginx.port);
  project.LevelLimit = 2;
  project.FollowedPageLocation = 1;   // the site
  project.FollowedMediaLocation = 1;  // the site
  // The folder behind a login would ask for it: left out, with the excluded page.
  project.FilterExclude = "private\rskipme";
  const std::string file = scratch.Path() + "/e2e.ZJX";
  SaveProjectOptions(file, project);

  const std::string log = scratch.Path() + "/quarrion.log";
  TProgram program({QUARRION_PROGRAM, "/ZJX", file}, log);
  ASSERT_TRUE(program.Started());
  ASSERT_TRUE(PollUntil([] { return WindowShown("^Quarrion - e2e$"); }, 60000))
      << "the project did not open: " << testsupport::ReadFile(log);

  // F5: "Start" of the Project menu.
  ASSERT_TRUE(PressKeys("^Quarrion - e2e$", {"F5"}));
  TSaved saved;
  ASSERT_TRUE(PollUntil([&] { return ReadSaved(file, saved) && saved.Read.State == 7; }, 120000))
      << "the run did not complete: " << testsupport::ReadFile(log);
  // The run's summary comes up; it is answered, and the window shows the run.
  ASSERT_TRUE(PollUntil([] { return WindowShown("^Quarrion$"); }, 30000));
  const std::string dir = QUARRION_SCREENSHOT_DIR;
  ASSERT_TRUE(Screenshot(dir + "/quarrion-summary.png"));
  ASSERT_TRUE(PressKeys("^Quarrion$", {"Return"}));
  ASSERT_TRUE(PollUntil([] { return !WindowShown("^Quarrion$"); }, 30000));
  const std::string shot = dir + "/quarrion-window.png";
  fs::remove(shot);
  ASSERT_TRUE(Screenshot(shot));
  EXPECT_GT(fs::file_size(shot), 1000u);

  // The mirror, the items, the tree and the counters.
  const std::string mirror = scratch.Path() + "/e2e/127.0.0.1@" + std::to_string(nginx.port) + "/";
  for (const char* page : {"index.html", "a.html", "docs/intro.html", "img/logo.gif", "style.css"}) {
    EXPECT_TRUE(fs::exists(mirror + page)) << page;
  }
  EXPECT_EQ(testsupport::ReadFile(mirror + "img/logo.gif"),
            testsupport::ReadFile(fixture.string() + "/img/logo.gif"));
  EXPECT_FALSE(fs::exists(mirror + "private"));
  EXPECT_GE(saved.Items.Count(), 10u);
  EXPECT_EQ(CountNodes(saved.Tree, saved.Tree.Root()), saved.Items.Count() + 1);
  EXPECT_EQ(saved.Project.TotalLink, static_cast<int32_t>(saved.Items.Count()));
  EXPECT_GE(saved.Project.TotalSaved, 10);
  EXPECT_GT(saved.Project.TotalSize, 0);

  // File > Exit by the keyboard: the window saves its layout and the program ends.
  ASSERT_TRUE(PressKeys("^Quarrion - e2e$", {"alt+f", "Up", "Return"}));
  EXPECT_EQ(program.WaitExit(30000), 0) << testsupport::ReadFile(log);
  TJXsetting after = DefaultSetting;
  ASSERT_TRUE(LoadSetting(after));
  EXPECT_GT(after.CX, 0);
  EXPECT_FALSE(after.ShowWizard);
}

TEST(WindowEndToEnd, ARunSetToDialFirstShowsTheDialUpDialogAndHangsUpAfterwards) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  testsupport::TNginx nginx = testsupport::StartNginx();
  ASSERT_TRUE(nginx.process) << nginx.error;
  std::ofstream(nginx.SiteDir() + "/index.html") << "<a href=a.html>a</a>";
  std::ofstream(nginx.SiteDir() + "/a.html") << "a";
  // The program finds the fake client through the environment it inherits.
  testsupport::TFakeNmcli nmcli;
  nmcli.WriteWiredAndVpn();
  nmcli.Write("up.json", R"({"delay":3})");

  testsupport::TScratchDir scratch;
  TJXoptions options = StartOptions();
  options.EnableDialUp = 1;
  options.DialupName = "Office VPN";
  options.DialupUser = "dave";
  options.DialupPass = "pw";
  options.Disconnect = 1;
  ASSERT_TRUE(SaveStartSettings(options));
  const TJXprojectOption project = ProjectOf("dial", scratch, nginx.port);
  const std::string file = scratch.Path() + "/dial.ZJX";
  SaveProjectOptions(file, project);

  const std::string log = scratch.Path() + "/quarrion.log";
  TProgram program({QUARRION_PROGRAM, "/ZJX", file}, log);
  ASSERT_TRUE(program.Started());
  ASSERT_TRUE(PollUntil([] { return WindowShown("^Quarrion - dial$"); }, 60000))
      << testsupport::ReadFile(log);
  ASSERT_TRUE(PressKeys("^Quarrion - dial$", {"F5"}));

  // The dialog, while the connection comes up.
  ASSERT_TRUE(PollUntil([] { return WindowShown("^Attempt 1 of 1$"); }, 30000)) << testsupport::ReadFile(log);
  const std::string dir = QUARRION_SCREENSHOT_DIR;
  ASSERT_TRUE(Screenshot(dir + "/quarrion-dialup.png"));
  TSaved saved;
  ASSERT_TRUE(PollUntil([&] { return ReadSaved(file, saved) && saved.Read.State == 7; }, 120000))
      << "the run did not complete: " << testsupport::ReadFile(log);
  EXPECT_EQ(saved.Items.Count(), 2u);

  // The countdown before hanging up: OK brings the connection down; then the summary.
  ASSERT_TRUE(PollUntil([] { return WindowShown("^Quarrion$"); }, 30000));
  ASSERT_TRUE(PressKeys("^Quarrion$", {"Return"}));
  ASSERT_TRUE(PollUntil([&] { return nmcli.Active().find("u-vpn") == std::string::npos; }, 30000));
  ASSERT_TRUE(PollUntil([] { return WindowShown("^Quarrion$"); }, 30000));
  ASSERT_TRUE(PressKeys("^Quarrion$", {"Return"}));
  ASSERT_TRUE(PollUntil([] { return !WindowShown("^Quarrion$"); }, 30000));

  bool up = false, down = false;
  for (const auto& call : nmcli.Calls()) {
    up = up || (call.size() == 8 && call[3] == "up" && call[5] == "u-vpn" && call[6] == "passwd-file");
    down = down || call == std::vector<std::string>{"connection", "down", "uuid", "u-vpn"};
  }
  EXPECT_TRUE(up);
  EXPECT_TRUE(down);
  ASSERT_TRUE(PressKeys("^Quarrion - dial$", {"alt+f", "Up", "Return"}));
  EXPECT_EQ(program.WaitExit(30000), 0) << testsupport::ReadFile(log);
}

// The content tree by keyboard alone, over a mirror whose names are longer
// than the tree is wide: the Menu key and Shift+F10 bring up the current
// node's menu, whose entries are chosen by their access keys. The screen is
// photographed with the menu up and with the whole names in the tree.
TEST(WindowEndToEnd, TheContentTreesMenusComeUpByKeyboardAndItsLongNamesAreWhole) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  testsupport::TNginx nginx = testsupport::StartNginx();
  ASSERT_TRUE(nginx.process) << nginx.error;
  const char* const pages[] = {"ch03-00-common-programming-concepts-and-how-they-fit-together.html",
                               "ch03-01-variables-and-mutability.html",
                               "ch04-00-understanding-ownership-borrowing-and-slices-in-depth.html"};
  std::ofstream index(nginx.SiteDir() + "/index.html");
  for (const char* page : pages) {
    index << "<a href=\"" << page << "\">" << page << "</a>\n";
    std::ofstream(nginx.SiteDir() + "/" + page) << "<html><body>" << page << "</body></html>";
  }
  index.close();

  testsupport::TScratchDir scratch;
  ASSERT_TRUE(SaveStartSettings(StartOptions()));
  const TJXprojectOption project = ProjectOf("keys", scratch, nginx.port);
  const std::string file = scratch.Path() + "/keys.ZJX";
  SaveProjectOptions(file, project);
  const std::string log = scratch.Path() + "/quarrion.log";
  TProgram program({QUARRION_PROGRAM, "/ZJX", file}, log);
  ASSERT_TRUE(program.Started());
  const std::string title = "^Quarrion - keys$";
  TSaved saved;
  RunToCompletion(title, file, log, saved);
  if (HasFatalFailure()) return;
  EXPECT_EQ(saved.Items.Count(), 4u);

  // The tree has the focus from the start: the root, then the start page below it.
  const std::string dir = QUARRION_SCREENSHOT_DIR;
  ASSERT_TRUE(PressKeys(title, {"Home", "Down"}));
  for (const char* key : {"Menu", "shift+F10"}) {
    ASSERT_TRUE(PressKeys(title, {key}));
    ASSERT_TRUE(Screenshot(dir + "/quarrion-tree-menu-" +
                           std::string(key == std::string("Menu") ? "key" : "shift-f10") + ".png"));
    // "&Properties...": the item's properties. The menu has the keyboard
    // while it is up, so the key goes to it through its window.
    ASSERT_TRUE(PressKeys(title, {"p"}));
    ASSERT_TRUE(PollUntil([] { return WindowShown("^Item Properties$"); }, 30000))
        << key
        << ": no menu came up; the screen: " << (Screenshot(dir + "/quarrion-tree-menu-failed.png"), "");
    ASSERT_TRUE(PressKeys("^Item Properties$", {"Escape"}));
    ASSERT_TRUE(PollUntil([] { return !WindowShown("^Item Properties$"); }, 30000));
  }
  // The pages under the start page, their names whole.
  ASSERT_TRUE(PressKeys(title, {"Down"}));
  ASSERT_TRUE(Screenshot(dir + "/quarrion-tree-long-names.png"));

  ASSERT_TRUE(PressKeys(title, {"alt+f", "Up", "Return"}));
  EXPECT_EQ(program.WaitExit(30000), 0) << testsupport::ReadFile(log);
}

// Clear by keyboard on a copy that holds another file system: the person is
// asked, the rest of the copy goes, and a message names what was left and
// why; the project file keeps the project's settings.
TEST(WindowEndToEnd, ClearByKeyboardSaysWhatItCouldNotRemove) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  testsupport::TNginx nginx = testsupport::StartNginx();
  ASSERT_TRUE(nginx.process) << nginx.error;
  std::ofstream(nginx.SiteDir() + "/index.html") << "<a href=\"a.html\">a</a>";
  std::ofstream(nginx.SiteDir() + "/a.html") << "<p>a</p>";
  testsupport::TScratchDir scratch;
  ASSERT_TRUE(SaveStartSettings(StartOptions()));
  const TJXprojectOption project = ProjectOf("clear", scratch, nginx.port);
  const std::string file = scratch.Path() + "/clear.ZJX";
  const std::string folder = scratch.Path() + "/clear";
  SaveProjectOptions(file, project);
  const std::string log = scratch.Path() + "/quarrion.log";
  TProgram program({QUARRION_PROGRAM, "/ZJX", file}, log);
  ASSERT_TRUE(program.Started());
  const std::string title = "^Quarrion - clear$";
  TSaved saved;
  RunToCompletion(title, file, log, saved);
  if (HasFatalFailure()) return;

  const testsupport::TSmallDisk disk(1 << 20, folder + "/mounted");
  if (!disk.Mounted()) {
    ASSERT_TRUE(PressKeys(title, {"alt+f", "Up", "Return"}));
    program.WaitExit(30000);
    GTEST_SKIP() << disk.Error();
  }
  std::ofstream(disk.Path() + "/on-the-disk.txt") << "kept";
  const std::string page = folder + "/127.0.0.1@" + std::to_string(nginx.port) + "/a.html";
  ASSERT_TRUE(fs::exists(page));

  // Project > Clear Project Contents, and Yes.
  ASSERT_TRUE(PressKeys(title, {"alt+p", "c"}));
  ASSERT_TRUE(PollUntil([] { return WindowShown("^Quarrion$"); }, 30000)) << testsupport::ReadFile(log);
  ASSERT_TRUE(PressKeys("^Quarrion$", {"alt+y"}));
  ASSERT_TRUE(PollUntil([&] { return !fs::exists(page); }, 30000));
  ASSERT_TRUE(PollUntil([] { return WindowShown("^Quarrion$"); }, 30000));
  const std::string dir = QUARRION_SCREENSHOT_DIR;
  ASSERT_TRUE(Screenshot(dir + "/quarrion-clear-left.png"));
  ASSERT_TRUE(PressKeys("^Quarrion$", {"Return"}));
  ASSERT_TRUE(PollUntil([] { return !WindowShown("^Quarrion$"); }, 30000));
  EXPECT_EQ(testsupport::ReadFile(disk.Path() + "/on-the-disk.txt"), "kept");
  TSaved cleared;
  EXPECT_FALSE(ReadSaved(file, cleared));
  EXPECT_EQ(cleared.Read.Kind, TProjectRead::SettingsOnly);
  EXPECT_EQ(cleared.Project.Url, project.Url);
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) left.push_back(entry.path().string());
  EXPECT_EQ(left, (std::vector<std::string>{disk.Path(), disk.Path() + "/on-the-disk.txt"}));

  ASSERT_TRUE(PressKeys(title, {"alt+f", "Up", "Return"}));
  EXPECT_EQ(program.WaitExit(30000), 0) << testsupport::ReadFile(log);
}

// A project file somebody sent, saved as "Quarrion.ZJX" beside the folder
// where new projects go, names that folder as its own. Opened from the
// command line it says so; File > Delete Project by keys is refused with the
// same words, and the person's project there keeps every byte.
TEST(WindowEndToEnd, AReceivedProjectFileNeverDeletesThePersonsProjects) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  testsupport::TScratchDir scratch;
  const std::string home = scratch.Path() + "/Downloads/Quarrion";
  TJXoptions options = StartOptions();
  options.DefaultDir = home + "/";
  ASSERT_TRUE(SaveStartSettings(options));
  // The person's project where new projects go.
  TJXprojectOption mine = ProjectOf("site", scratch, 9);
  mine.RootPath = home + "/";
  fs::create_directories(home + "/site/127.0.0.1@9");
  SaveProjectOptions(home + "/site.ZJX", mine);
  std::ofstream(home + "/site/127.0.0.1@9/index.html") << "my page";
  const auto before = testsupport::TreeSnapshot(home);
  TJXprojectOption received = ProjectOf("Quarrion", scratch, 9);
  received.RootPath = scratch.Path() + "/Downloads/";
  const std::string file = scratch.Path() + "/Downloads/Quarrion.ZJX";
  SaveProjectOptions(file, received);

  const std::string log = scratch.Path() + "/quarrion.log";
  TProgram program({QUARRION_PROGRAM, "/zjx", file}, log);
  ASSERT_TRUE(program.Started());
  ASSERT_TRUE(PollUntil([] { return WindowShown("^Open Project$"); }, 60000)) << testsupport::ReadFile(log);
  const std::string dir = QUARRION_SCREENSHOT_DIR;
  ASSERT_TRUE(Screenshot(dir + "/quarrion-received-project.png"));
  ASSERT_TRUE(PressKeys("^Open Project$", {"Return"}));
  const std::string title = "^Quarrion - Quarrion$";
  ASSERT_TRUE(PollUntil([&] { return WindowShown(title) && !WindowShown("^Open Project$"); }, 30000));

  // File > Delete Project: refused before any question.
  ASSERT_TRUE(PressKeys(title, {"alt+f", "d"}));
  ASSERT_TRUE(PollUntil([] { return WindowShown("^Quarrion$"); }, 30000)) << testsupport::ReadFile(log);
  ASSERT_TRUE(Screenshot(dir + "/quarrion-received-project-delete.png"));
  ASSERT_TRUE(PressKeys("^Quarrion$", {"Return"}));
  ASSERT_TRUE(PollUntil([] { return !WindowShown("^Quarrion$"); }, 30000));
  EXPECT_EQ(testsupport::TreeSnapshot(home), before);
  EXPECT_TRUE(fs::exists(file));

  ASSERT_TRUE(PressKeys(title, {"alt+f", "Up", "Return"}));
  EXPECT_EQ(program.WaitExit(30000), 0) << testsupport::ReadFile(log);
  EXPECT_EQ(testsupport::TreeSnapshot(home), before);
}

// A once-schedule comes due while File > Open's dialog is open: nothing runs
// behind it, and the run starts as the dialog is cancelled. While that run
// goes, File > Reopen is greyed, as Open is, and its keys open nothing; the
// run ends complete and saved, and the program ends cleanly.
TEST(WindowEndToEnd, NothingRunsBehindTheOpenDialogAndReopenWaitsForTheRun) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  testsupport::TSlowSite site;
  site.Hold(true);
  testsupport::TScratchDir scratch;
  ASSERT_TRUE(SaveStartSettings(StartOptions()));
  TJXprojectOption other = ProjectOf("other", scratch, site.Port());
  const std::string otherFile = scratch.Path() + "/other.ZJX";
  SaveProjectOptions(otherFile, other);
  ASSERT_TRUE(SaveRegistryList(kRecentFileListValue, {otherFile}, kMaxRecentFiles));
  TJXprojectOption project = ProjectOf("slow", scratch, site.Port());
  project.LevelLimit = -1;
  project.FollowedPageLocation = 1;  // the site
  project.Schedule.Kind = 1;
  // Late enough for the window to come up and the dialog to open first.
  constexpr int kDueInSeconds = 30;
  project.Schedule.NextRun = platform::Now() + kDueInSeconds / 86400.0;
  const std::string file = scratch.Path() + "/slow.ZJX";
  SaveProjectOptions(file, project);

  const std::string log = scratch.Path() + "/quarrion.log";
  TProgram program({QUARRION_PROGRAM, "/zjx", file}, log);
  ASSERT_TRUE(program.Started());
  const std::string title = "^Quarrion - slow$";
  ASSERT_TRUE(PollUntil([&] { return WindowShown(title); }, 60000)) << testsupport::ReadFile(log);
  // File > Open Project: F3.
  ASSERT_TRUE(PressKeys(title, {"F3"}));
  ASSERT_TRUE(PollUntil([] { return WindowShown("^Open Project File$"); }, 30000))
      << testsupport::ReadFile(log);
  ASSERT_LT(platform::Now(), project.Schedule.NextRun) << "the dialog opened after the run came due";
  // The due time passes, and a few of the window's one-second ticks after it.
  ASSERT_TRUE(PollUntil([&] { return platform::Now() > project.Schedule.NextRun + 3 / 86400.0; },
                        (kDueInSeconds + 10) * 1000));
  const std::string dir = QUARRION_SCREENSHOT_DIR;
  ASSERT_TRUE(Screenshot(dir + "/quarrion-open-dialog-due.png"));
  EXPECT_EQ(site.Requests("/index.html"), 0);
  ASSERT_TRUE(PressKeys("^Open Project File$", {"Escape"}));
  ASSERT_TRUE(PollUntil([&] { return site.Requests("/slow.html") > 0; }, 30000))
      << testsupport::ReadFile(log);

  // During the run: File > Reopen and its first entry by their keys.
  ASSERT_TRUE(PressKeys(title, {"alt+f"}));
  ASSERT_TRUE(Screenshot(dir + "/quarrion-reopen-during-run.png"));
  ASSERT_TRUE(PressKeys(title, {"r", "1", "Escape", "Escape", "Escape"}));
  site.Hold(false);
  TSaved saved;
  ASSERT_TRUE(PollUntil([&] { return ReadSaved(file, saved) && saved.Read.State == 7; }, 60000))
      << "the run did not complete: " << testsupport::ReadFile(log);
  EXPECT_EQ(saved.Items.Count(), 4u);
  EXPECT_EQ(saved.Project.Schedule.Kind, 0);
  EXPECT_TRUE(WindowShown(title));
  ASSERT_TRUE(PollUntil([] { return WindowShown("^Quarrion$"); }, 30000));
  ASSERT_TRUE(PressKeys("^Quarrion$", {"Return"}));
  ASSERT_TRUE(PollUntil([] { return !WindowShown("^Quarrion$"); }, 30000));
  EXPECT_EQ(site.Requests("/index.html"), 1);
  ASSERT_TRUE(PressKeys(title, {"alt+f", "Up", "Return"}));
  EXPECT_EQ(program.WaitExit(30000), 0) << testsupport::ReadFile(log);
}

// On a 640 x 480 screen (this test runs on one of its own) the project
// settings dialog lies on the screen with OK, Cancel and Save As Default in
// sight, and OK made with the keyboard makes the project.
TEST(WindowEndToEnd, SmallScreenProjectSettingsFitsWithItsButtonsInSight) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ASSERT_EQ(testsupport::ToolOutput({"xdotool", "getdisplaygeometry"}), "640 480\n")
      << "run on a 640x480 screen";
  testsupport::TScratchDir scratch;
  TJXoptions options = StartOptions();
  options.DefaultDir = scratch.Path() + "/";
  ASSERT_TRUE(SaveStartSettings(options));
  const std::string log = scratch.Path() + "/quarrion.log";
  TProgram program({QUARRION_PROGRAM, "/ie", "http://127.0.0.1:1/small/"}, log);
  ASSERT_TRUE(program.Started());
  ASSERT_TRUE(PollUntil([] { return WindowShown("^New Project Settings$"); }, 60000))
      << testsupport::ReadFile(log);
  std::map<std::string, int> place;
  ASSERT_TRUE(PollUntil(
      [&] {
        place = testsupport::WindowGeometry("^New Project Settings$");
        return place.count("WIDTH") == 1;
      },
      30000));
  EXPECT_GE(place["X"], 0);
  EXPECT_GE(place["Y"], 0);
  EXPECT_LE(place["X"] + place["WIDTH"], 640) << place["WIDTH"];
  EXPECT_LE(place["Y"] + place["HEIGHT"], 480) << place["HEIGHT"];
  const std::string dir = QUARRION_SCREENSHOT_DIR;
  ASSERT_TRUE(PollUntil(
      [&] {
        return RunTool({"xdotool", "search", "--onlyvisible", "--name", "^New Project Settings$",
                        "windowfocus", "--sync"}) &&
               Screenshot(dir + "/quarrion-small-settings.png");
      },
      30000));
  // The address box has the focus: Enter is OK.
  ASSERT_TRUE(PressKeys("^New Project Settings$", {"Return"}));
  TJXprojectOption project;
  ASSERT_FALSE(WaitForCreatedProject(scratch.Path(), project, 30000).empty()) << testsupport::ReadFile(log);
  EXPECT_EQ(project.Url, "http://127.0.0.1:1/small/");
  ASSERT_TRUE(PollUntil([] { return !WindowShown("^New Project Settings$"); }, 30000));
  ASSERT_TRUE(Screenshot(dir + "/quarrion-small-window.png"));
  ASSERT_TRUE(PressKeys("^Quarrion", {"alt+f", "Up", "Return"}));
  EXPECT_EQ(program.WaitExit(30000), 0) << testsupport::ReadFile(log);
}

// What follows the switch is the program's alone: an address that reads as
// an option of the window toolkit or of the web engine is an address, and
// neither of them ever sees it.
TEST(WindowEndToEnd, AnAddressThatReadsAsAnOptionIsOnlyAnAddress) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  testsupport::TScratchDir scratch;
  TJXoptions options = StartOptions();
  options.DefaultDir = scratch.Path() + "/";
  ASSERT_TRUE(SaveStartSettings(options));
  const std::string dir = QUARRION_SCREENSHOT_DIR;

  // "-reverse" would mirror the window and leave the dialog without an address.
  {
    const std::string log = scratch.Path() + "/reverse.log";
    TProgram program({QUARRION_PROGRAM, "/ie", "-reverse"}, log);
    ASSERT_TRUE(program.Started());
    ASSERT_TRUE(PollUntil([] { return WindowShown("^New Project Settings$"); }, 60000))
        << testsupport::ReadFile(log);
    // The address field has the focus; the project's name goes in the field above it.
    ASSERT_TRUE(PressKeys("^New Project Settings$", {"shift+Tab"}));
    ASSERT_TRUE(TypeText("^New Project Settings$", "reverse"));
    ASSERT_TRUE(PollUntil(
        [&] {
          return RunTool({"xdotool", "search", "--onlyvisible", "--name", "^New Project Settings$",
                          "windowfocus", "--sync"}) &&
                 Screenshot(dir + "/quarrion-option-address.png");
        },
        30000));
    // OK: the project is made for the address as it was given.
    ASSERT_TRUE(PressKeys("^New Project Settings$", {"Return"}));
    TJXprojectOption project;
    const std::string file = WaitForCreatedProject(scratch.Path(), project, 30000);
    ASSERT_FALSE(file.empty()) << "no project was made; the screen: "
                               << (Screenshot(dir + "/quarrion-option-failed.png"), "")
                               << testsupport::ReadFile(log);
    EXPECT_EQ(project.Url, "-reverse");
    ASSERT_TRUE(PollUntil([] { return !WindowShown("^New Project Settings$"); }, 30000));
    ASSERT_TRUE(PressKeys("^Quarrion", {"alt+f", "Up", "Return"}));
    EXPECT_EQ(program.WaitExit(30000), 0) << testsupport::ReadFile(log);
  }

  // The web engine takes the switches after "--webEngineArgs" among the
  // arguments, and a renderer switch would have it start any program: here
  // one that leaves a mark and then runs the renderer it was given.
  const std::string mark = scratch.Path() + "/prefix-ran";
  const std::string prefix = scratch.Path() + "/prefix.sh";
  std::ofstream(prefix) << "#!/bin/sh\n: > '" << mark << "'\nexec \"$@\"\n";
  fs::permissions(prefix, fs::perms::owner_all);
  // The page's picture is asked for by a renderer: once it is, one has run.
  std::atomic<bool> rendered{false};
  testsupport::TLoopbackServer site([&](testsupport::TConn& conn) {
    for (std::string request; testsupport::ReadHttpRequest(conn, request);) {
      const bool picture = request.starts_with("GET /seen.gif ");
      const std::string body = picture ? "GIF89a" : "<html><body><img src=\"/seen.gif\"></body></html>";
      if (!conn.Send(std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
                     (picture ? "image/gif" : "text/html") +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
        return;
      if (picture) rendered = true;
    }
  });
  // The web engine reads its switches from the program's arguments only when
  // they do not come from the environment, so here they do not; it runs
  // without its sandbox as root. The test's environment, never the program's.
  TScopedEnvironment environment;
  environment.Unset("QTWEBENGINE_CHROMIUM_FLAGS");
  environment.Set("QTWEBENGINE_DISABLE_SANDBOX", "1");
  environment.ToleranceForTheWebEngine();
  const std::string log = scratch.Path() + "/prefix.log";
  TProgram program({QUARRION_PROGRAM, "/ie", "--webEngineArgs", "--renderer-cmd-prefix=" + prefix}, log);
  ASSERT_TRUE(program.Started());
  ASSERT_TRUE(PollUntil([] { return WindowShown("^New Project Settings$"); }, 60000))
      << testsupport::ReadFile(log);
  ASSERT_TRUE(PressKeys("^New Project Settings$", {"Escape"}));
  ASSERT_TRUE(PollUntil([] { return !WindowShown("^New Project Settings$"); }, 30000));
  // Browser > Go To... and a page on loopback.
  ASSERT_TRUE(PressKeys("^Quarrion", {"alt+b", "Return"}));
  ASSERT_TRUE(PollUntil([] { return WindowShown("^Go To$"); }, 30000));
  ASSERT_TRUE(TypeText("^Go To$", "http://127.0.0.1:" + std::to_string(site.Port()) + "/"));
  ASSERT_TRUE(PressKeys("^Go To$", {"Return"}));
  ASSERT_TRUE(PollUntil([&] { return rendered.load(); }, 60000))
      << "the page was not shown; the screen: " << (Screenshot(dir + "/quarrion-prefix-failed.png"), "")
      << testsupport::ReadFile(log);
  ASSERT_TRUE(Screenshot(dir + "/quarrion-option-browser.png"));
  EXPECT_FALSE(fs::exists(mark)) << "the web engine ran the program named in the address";
  ASSERT_TRUE(PressKeys("^Quarrion", {"alt+f", "Up", "Return"}));
  EXPECT_EQ(program.WaitExit(30000), 0) << testsupport::ReadFile(log);
}

// A saved page of the copy in the browser pane: the person clicks its link to
// the web, and the page behind it opens and is drawn.
TEST(WindowEndToEnd, AWebLinkClickedInASavedPageOpensThePageBehindIt) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  TDrawnPage web("Other methods", "<h1>Other Installation Methods</h1><p>The page on the web.</p>");
  testsupport::TScratchDir scratch;
  ASSERT_TRUE(SaveStartSettings(StartOptions()));
  const TJXprojectOption project = ProjectOf("links", scratch, web.Server.Port());
  const std::string file = scratch.Path() + "/links.ZJX";
  SaveProjectOptions(file, project);
  // The link fills the page, so a click anywhere on it follows the link.
  const fs::path page = fs::path(scratch.Path()) / "links" / "127.0.0.1" / "install.html";
  fs::create_directories(page.parent_path());
  std::ofstream(page) << "<html><head><title>Installation</title></head><body>"
                         "<a href='http://127.0.0.1:"
                      << web.Server.Port()
                      << "/other.html' style='display:block;height:2000px;font-size:24px'>"
                         "Other Installation Methods</a></body></html>";

  // As in the test above: the engine's switches for running as root here, and
  // the sanitizer told of the engine's own faults; the test's environment only.
  TScopedEnvironment environment;
  environment.Set("QTWEBENGINE_CHROMIUM_FLAGS", kWebEngineFlags);
  environment.ToleranceForTheWebEngine();
  const std::string log = scratch.Path() + "/quarrion.log";
  TProgram program({QUARRION_PROGRAM, "/ZJX", file}, log);
  ASSERT_TRUE(program.Started());
  ASSERT_TRUE(PollUntil([] { return WindowShown("^Quarrion - links$"); }, 60000))
      << testsupport::ReadFile(log);
  // Browser > Go To... and the saved page's path.
  ASSERT_TRUE(PressKeys("^Quarrion - links$", {"alt+b", "Return"}));
  ASSERT_TRUE(PollUntil([] { return WindowShown("^Go To$"); }, 30000));
  ASSERT_TRUE(TypeText("^Go To$", page.string()));
  ASSERT_TRUE(PressKeys("^Go To$", {"Return"}));
  // A click in the pane, again until the saved page is there to take it.
  const std::string dir = QUARRION_SCREENSHOT_DIR;
  ASSERT_TRUE(PollUntil(
      [&] {
        RunTool({"xdotool", "search", "--onlyvisible", "--name", "^Quarrion - links$", "windowfocus",
                 "--sync", "mousemove", "--window", "%1", "700", "300", "click", "1"});
        return PollUntil([&] { return web.Pages.load() > 0; }, 2000);
      },
      60000))
      << "the link was not followed; the screen: " << (Screenshot(dir + "/quarrion-web-link-failed.png"), "")
      << testsupport::ReadFile(log);
  ASSERT_TRUE(PollUntil([&] { return web.Drawn.load(); }, 60000)) << testsupport::ReadFile(log);
  ASSERT_TRUE(Screenshot(dir + "/quarrion-web-link.png"));
  EXPECT_EQ(web.Pages.load(), 1);
  ASSERT_TRUE(PressKeys("^Quarrion - links$", {"alt+f", "Up", "Return"}));
  EXPECT_EQ(program.WaitExit(30000), 0) << testsupport::ReadFile(log);
}

// The browser pane's first page comes into the window that was shown, not
// into one made again in its place: the window keeps its id, and the keyboard
// with it, as on a desktop whose windows compose through the graphics
// library (here its software driver), which this one run uses.
TEST(WindowEndToEnd, TheFirstPageShownKeepsTheWindowAndItsKeyboard) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  TDrawnPage web("First page", "<h1>The first page</h1>");
  testsupport::TScratchDir scratch;
  ASSERT_TRUE(SaveStartSettings(StartOptions()));
  TScopedEnvironment environment;
  environment.Unset("QT_XCB_GL_INTEGRATION");
  environment.Unset("QT_QUICK_BACKEND");
  environment.Set("QTWEBENGINE_CHROMIUM_FLAGS", kWebEngineFlags);
  // The graphics driver keeps blocks for the life of the process, like the engine.
  environment.ToleranceForTheWebEngine();
  const std::string log = scratch.Path() + "/quarrion.log";
  TProgram program({QUARRION_PROGRAM}, log);
  ASSERT_TRUE(program.Started());
  const std::string title = "^Quarrion$";
  ASSERT_TRUE(PollUntil([&] { return WindowShown(title); }, 60000)) << testsupport::ReadFile(log);
  const auto windowId = [&] {
    return testsupport::ToolOutput({"xdotool", "search", "--onlyvisible", "--name", title});
  };
  const std::string before = windowId();
  ASSERT_FALSE(before.empty());

  // Browser > Go To... and the page.
  ASSERT_TRUE(PressKeys(title, {"alt+b", "Return"}));
  ASSERT_TRUE(PollUntil([] { return WindowShown("^Go To$"); }, 30000));
  ASSERT_TRUE(TypeText("^Go To$", "http://127.0.0.1:" + std::to_string(web.Server.Port()) + "/"));
  ASSERT_TRUE(PressKeys("^Go To$", {"Return"}));
  const std::string dir = QUARRION_SCREENSHOT_DIR;
  ASSERT_TRUE(PollUntil([&] { return web.Drawn.load(); }, 60000))
      << "the page was not shown; the screen: " << (Screenshot(dir + "/quarrion-first-page-failed.png"), "")
      << testsupport::ReadFile(log);
  ASSERT_TRUE(Screenshot(dir + "/quarrion-first-page.png"));
  EXPECT_EQ(windowId(), before);

  // The window the person had takes the keyboard and a key: F2 brings up
  // the new project's settings.
  std::string id = before;
  id.erase(id.find_last_not_of('\n') + 1);
  ASSERT_TRUE(RunTool({"xdotool", "windowfocus", "--sync", id, "key", "--window", "0", "F2"}));
  ASSERT_TRUE(PollUntil([] { return WindowShown("^New Project Settings$"); }, 30000))
      << "the key went nowhere; the screen: " << (Screenshot(dir + "/quarrion-first-page-key.png"), "");
  ASSERT_TRUE(PressKeys("^New Project Settings$", {"Escape"}));
  ASSERT_TRUE(PollUntil([] { return !WindowShown("^New Project Settings$"); }, 30000));
  ASSERT_TRUE(PressKeys(title, {"alt+f", "Up", "Return"}));
  EXPECT_EQ(program.WaitExit(30000), 0) << testsupport::ReadFile(log);
}

}  // namespace
}  // namespace quarrion
