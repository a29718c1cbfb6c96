// crawl-bench: drives the crawl controller without the window. With --url it
// mirrors one site and prints its counters; with --generate it makes a site of
// N pages and N images, serves it with nginx on 127.0.0.1, mirrors it on eight
// connections, and compares with wget2 when that is installed; with --site it
// only writes the site into a folder, for timing runs against a server of
// one's own. It owns its
// console view, its scratch folder and the peer processes it starts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/CrawlController.h"
#include "engine/JX_project.h"
#include "engine/ProjectCommands.h"
#include "foundation/JX_const.h"
#include "foundation/uClientUnit.h"
#include "platform/MessageQueue.h"

extern char** environ;

namespace {

using namespace quarrion;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reports on the console and answers every question at once: no login, no
// after-run action.
class TConsoleView final : public ICrawlView {
 public:
  bool Ended = false;
  bool Progress = true;
  // The controller whose run this view shows; its run counters are read at the end.
  const TCrawlController* Controller = nullptr;
  int32_t Downloaded = 0;
  TCounterSnapshot Counters;
  int32_t Requested = 0;
  int32_t Queued = 0;
  int64_t Bytes = 0;

  void ProjectStateChanged(int32_t) override {}
  void CountersChanged(const TCounterSnapshot& counters) override {
    Counters = counters;
    Show(false);
  }
  void QueueCountsChanged(int32_t requested, int32_t queued) override {
    Requested = requested;
    Queued = queued;
    Show(false);
  }
  void RunStarted() override { start_ = Clock::now(); }
  void RunEnded(bool) override {
    // Read here: the controller zeroes its run counters once the run is over.
    if (Controller != nullptr) Downloaded = Controller->RunDownloaded;
    Show(true);
    if (Progress) std::fputc('\n', stderr);
    Ended = true;
  }
  void BytesReceived(int64_t count) override {
    Bytes += count;
    Show(false);
  }
  void SlotRowsChanged(int32_t) override {}
  void SlotRowChanged(const TSlotRow&) override {}
  void ItemAdded(TItemId) override {}
  void ItemUpdated(TItemId) override {}
  void ItemRemoved(TItemId) override {}
  void ContentReset(TNodeId) override {}
  void ContentNodeAdded(TNodeId) override {}
  void ContentNodeUpdated(TNodeId) override {}
  void ContentNodeExpanded(TNodeId) override {}
  int32_t AskSiteLogin(const std::string&, std::string&, std::string&) override { return kResultCancel; }
  int32_t AskDialUp(const TDialUpRequest&) override { return kResultOk; }
  int32_t AskCountdown(int32_t, int32_t) override { return kResultCancel; }
  int32_t ShowMessage(const std::string& text, const std::string&, TMessageKind kind) override {
    if (kind == TMessageKind::Error || kind == TMessageKind::Warning) {
      std::fprintf(stderr, "%scrawl-bench: %s\n", Progress ? "\n" : "", text.c_str());
    }
    return kResultOk;
  }

 private:
  // One line, overwritten in place, at most five times a second.
  void Show(bool force) {
    if (!Progress) return;
    const auto now = Clock::now();
    if (!force && now - lastShown_ < std::chrono::milliseconds(200)) return;
    lastShown_ = now;
    std::fprintf(stderr, "\r%6.1fs  links %d  saved %d  errors %d  filtered %d  queued %d  %lld KB   ",
                 std::chrono::duration<double>(now - start_).count(), Counters.TotalLink, Counters.TotalSaved,
                 Counters.TotalError, Counters.TotalFiltered, Queued, static_cast<long long>(Bytes / 1024));
    std::fflush(stderr);
  }
  Clock::time_point start_ = Clock::now();
  Clock::time_point lastShown_{};
};

// The project data stays in memory: the benchmark writes the mirror only.
class TNoStore final : public IProjectStore {
 public:
  void SaveProjectOptions(const TJXprojectOption&) override {}
  void SaveProjectData(const TJXprojectOption&, const TDownloadList&, const TContentTree&) override {}
};

struct TRunResult {
  bool Ended = false;
  bool Refused = false;      // the run never began (another run holds the folder)
  bool StartFailed = false;  // the start page failed and nothing was saved
  std::string StartError;
  std::string SaveError;  // why the last save of the project file failed ("" when it worked)
  TJXprojectOption Project;
  int64_t Bytes = 0;
  double Seconds = 0;
};

// The exit code of a run: 1 when it was refused, saved nothing because its
// start page failed, or could not save its project file at the end (each
// said on stderr), else 0.
int ExitCodeOf(const TRunResult& r) {
  if (r.Refused) return 1;
  int code = 0;
  if (r.StartFailed) {
    std::fprintf(stderr, "crawl-bench: the start page failed (%s); nothing was saved\n",
                 r.StartError.c_str());
    code = 1;
  }
  // Said by the view when it failed; a script that goes on to open the
  // project file would find an older project, or none.
  if (!r.SaveError.empty()) code = 1;
  return code;
}

void PrintCounters(const TRunResult& r) {
  std::printf("links=%d saved=%d errors=%d filtered=%d bytes=%lld seconds=%.2f\n", r.Project.TotalLink,
              r.Project.TotalSaved, r.Project.TotalError, r.Project.TotalFiltered,
              static_cast<long long>(r.Bytes), r.Seconds);
}

// The program options of every run here: the given connections, the bench's
// agent string and no delay between downloads.
// Run time between two checkpoints of a project file (--checkpoint); a test
// shortens it to kill a run after one.
int checkpointSeconds = kCheckpointSeconds;

void ApplyBenchOptions(TCrawlController& c, int connections) {
  c.CheckpointSeconds = checkpointSeconds;
  c.ProgramOptions = TJXoptions{};
  c.ProgramOptions.DownloadDelay = 0;
  if (connections > 0) c.ProgramOptions.NumConnection = connections;
  c.ProgramOptions.Identification = "Quarrion crawl-bench";
  c.ProgramOptions.IdentifyAs = -1;
  c.ApplyOptions();
}

// Starts the run and pumps the main queue until the view hears its end.
// `seeds`: the run starts from the start address (start and restart), so
// that address must become an item.
template <class TStart>
TRunResult RunToEnd(TCrawlController& c, TConsoleView& view, bool seeds, TStart start) {
  const auto begin = Clock::now();
  view.Controller = &c;
  start();
  TRunResult result;
  // A run that was refused never starts, so it never ends either.
  if (!view.Ended && !c.RunActive()) {
    result.Refused = true;
    return result;
  }
  while (!view.Ended) platform::WaitAndProcessOne(100);
  result.Seconds = SecondsSince(begin);
  result.Ended = true;
  result.Project = c.ProjectOptions;
  result.Bytes = view.Bytes;
  result.SaveError = c.LastSaveError();
  const int32_t at = c.FindUrlInList(c.ProjectOptions.Url);
  if (at < 0 && seeds && view.Downloaded == 0) {
    // The start address made no item: it has no place in the mirror.
    result.StartFailed = true;
    result.StartError = "the address " + c.ProjectOptions.Url + " cannot be mirrored";
  } else if (at >= 0 && view.Downloaded == 0) {
    const TDownload& item = c.DownloadList[static_cast<std::size_t>(at)];
    if ((item.Flags & dfError) != 0 || ((item.Flags & dfDone) == 0 && item.ResultCode != 0)) {
      result.StartFailed = true;
      result.StartError =
          item.ErrorText.empty() ? "result " + std::to_string(item.ResultCode) : item.ErrorText;
    }
  }
  return result;
}

// The mirror's folder `out` names: a full path, "." and ".." resolved, a
// trailing "/" dropped. Its last part is the project's name.
fs::path OutFolder(const std::string& out) {
  fs::path folder = fs::absolute(out).lexically_normal();
  if (folder.filename().empty()) folder = folder.parent_path();
  return folder;
}

// Why `projectFile` cannot be the project file of the mirror in `out` (""
// when it can). The window and --open take a project's folder from its
// file: the folder beside the file named as the file less ".ZJX". A file
// anywhere else, or named otherwise, would open into another, empty folder.
// The name keeps the rule of every new project, so that the file opens again.
std::string ProjectFileError(const std::string& out, const std::string& projectFile) {
  const fs::path folder = OutFolder(out);
  const std::string name = folder.filename().string();
  const std::string nameError = NewProjectNameError(folder.parent_path().string(), name);
  if (!nameError.empty()) return "the folder " + folder.string() + " cannot name a project: " + nameError;
  const fs::path given = fs::absolute(projectFile).lexically_normal();
  if (ProjectNameOfFile(given.string()) == name) {
    // The folders are compared as they really are: one reached through a
    // link is the same folder.
    std::error_code givenError, folderError;
    const fs::path givenParent = fs::weakly_canonical(given.parent_path(), givenError);
    const fs::path folderParent = fs::weakly_canonical(folder.parent_path(), folderError);
    if (!givenError && !folderError && givenParent == folderParent) return {};
  }
  return "the project file of the folder " + folder.string() + " must be " + folder.string() +
         std::string(kProjectFileExt);
}

// Mirrors `url` into `out` with a new project's settings, but for the
// connections, the level limit and no delay between downloads. With a
// project file the project is saved there at the start and end of the run.
TRunResult Mirror(const std::string& url, const std::string& out, int connections, int levels,
                  const std::string& projectFile, bool progress) {
  TConsoleView view;
  view.Progress = progress;
  TNoStore store;
  TCrawlController c(view);
  if (projectFile.empty()) c.SetProjectStore(&store);
  TJXprojectOption project;
  for (int i = 0; i < kFileTypeCount; ++i) {
    project.FileType[i] = DefaultFileTypes[i];
    std::replace(project.FileType[i].Extensions.begin(), project.FileType[i].Extensions.end(), '.', '+');
  }
  // Pages and media from the given site only: nothing else is ever asked for.
  project.FollowedPageLocation = kLocationSite;
  project.FollowedMediaLocation = kLocationSite;
  project.Authentication = 2;
  const fs::path folder = OutFolder(out);
  project.ProjectName = folder.filename().string();
  project.RootPath = folder.parent_path().string() + "/";
  project.ProjectFile = projectFile.empty() ? std::string() : fs::absolute(projectFile).string();
  project.Url = url;
  if (levels >= -1) project.LevelLimit = levels;
  ApplyBenchOptions(c, connections);
  c.SetUpProject(project);
  TRunResult refused;
  refused.Refused = true;
  // The project file is reached only through a link of one's own; one of
  // another user's refuses the run before anything is written.
  std::string why;
  const std::shared_ptr<TProjectPlace> place = c.ProjectPlace(why, true);
  if (place == nullptr || !place->CheckFile(why)) {
    std::fprintf(stderr, "crawl-bench: %s\n", why.c_str());
    return refused;
  }
  // The folder is checked, and held, before the project file is written: a
  // run refused for its folder, or for another run in it, leaves the file
  // as it was (the view has said why).
  if (!c.TakeRunLock()) return refused;
  if (!c.ProjectOptions.ProjectFile.empty()) {
    try {
      SaveProjectOptions(*place, c.ProjectOptions);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "crawl-bench: %s\n", e.what());
      return refused;
    }
  }
  return RunToEnd(c, view, true, [&] { c.StartProjectDownload(); });
}

// No person at the console: nothing is replaced or chosen, and the project's
// login goes to the manager with the options.
class TConsoleProjectWindow final : public IProjectWindow {
 public:
  explicit TConsoleProjectWindow(TCrawlController& c) : c_(c) {}
  TAnswer Confirm(const std::string&, const std::string&, bool, TMessageKind) override { return TAnswer::No; }
  bool AskSaveFileName(const TFileDialog&, std::string&) override { return false; }
  bool AskOpenFileName(const TFileDialog&, std::string&) override { return false; }
  void SetCaption(const std::string&) override {}
  void ShowDownloadList() override {}
  void ShowDownloadInfo() override {}
  void SetBusy(bool) override {}
  void ApplyProjectAuth() override { c_.ApplyOptions(); }

 private:
  TCrawlController& c_;
};

const char* const kModeNames[] = {"start", "restart", "continue", "update", "recover"};

// Runs the project saved in `file` in one of the five start modes; the
// project is saved back into that same file. A file of settings only (a
// project that never finished a run) runs too.
int RunProjectFile(const std::string& file, int mode, int connections) {
  TConsoleView view;
  TCrawlController c(view);
  TConsoleProjectWindow window(c);
  TProjectSession session(c, window);
  ApplyBenchOptions(c, connections);
  try {
    LoadProject(session, fs::absolute(file).string());
    if (!session.ProjectActive) {
      std::fprintf(stderr, "crawl-bench: %s is not a project that can run\n", file.c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "crawl-bench: %s\n", e.what());
    return 1;
  }
  ApplyBenchOptions(c, connections);
  const bool seeds = mode == kModeRestart || mode == kModeStart;
  const TRunResult result = RunToEnd(c, view, seeds, [&] {
    switch (mode) {
      case kModeRestart:
        c.GoDownload();
        break;
      case kModeUpdate:
        c.UpdateProjectDownload();
        break;
      case kModeRecover:
        c.RecoverProjectDownload();
        break;
      default:
        c.StartDownload(mode);
        break;
    }
  });
  if (result.Ended) PrintCounters(result);
  return ExitCodeOf(result);
}

// --- Peers on loopback -----------------------------------------------------

uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

bool PortOpen(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool open = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return open;
}

std::string FindProgram(const std::string& name) {
  std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin";
  std::size_t from = 0;
  while (from <= path.size()) {
    const std::size_t to = std::min(path.find(':', from), path.size());
    const std::string candidate = path.substr(from, to - from) + "/" + name;
    if (to > from && access(candidate.c_str(), X_OK) == 0) return candidate;
    from = to + 1;
  }
  return "";
}

// Starts argv with its output sent to `log`; 0 when it could not be started.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  const std::string program = FindProgram(argv[0]);
  if (program.empty()) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

// Ends a started process: SIGTERM, then SIGKILL after five seconds.
void StopProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(20000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The page's place in the site: the start page at the root, the others two
// folders down (ten sections of ten folders each), as documentation trees are.
std::string GeneratedPagePath(int i) {
  if (i == 0) return "index.html";
  return "s" + std::to_string(i % 10) + "/d" + std::to_string((i / 10) % 10) + "/p" + std::to_string(i) +
         ".html";
}

// N pages and N images in nested folders. Each page links to about forty
// others (its children in a tree, so every page is reached at a small depth,
// its neighbours, and pages further off), half of the links relative and half
// from the site's root, with 10 to 30 KB of text around them, like a real
// documentation page.
void GenerateSite(const std::string& site, int n) {
  fs::create_directories(site + "/img");
  for (int s = 0; s < 10; ++s)
    for (int d = 0; d < 10; ++d)
      fs::create_directories(site + "/s" + std::to_string(s) + "/d" + std::to_string(d));
  std::string image(1500, '\0');
  const std::string filler =
      "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore "
      "et "
      "dolore magna aliqua. ";
  for (int i = 0; i < n; ++i) {
    const std::string up = i == 0 ? std::string() : std::string("../../");
    std::string page = "<!DOCTYPE html>\n<html><head><title>Page " + std::to_string(i) +
                       "</title><link rel=\"stylesheet\" href=\"" + up + "img/style.css\"></head><body>\n";
    page += "<h1>Page " + std::to_string(i) + "</h1><img src=\"" + up + "img/p" + std::to_string(i) +
            ".gif\" alt=\"figure\">\n<ul class=\"nav\">\n";
    std::vector<int> targets = {2 * i + 1, 2 * i + 2, i + 1, i / 2, (i * 7 + 3) % n};
    for (int k = 1; k <= 35; ++k) targets.push_back((i + k * k * 13 + k) % n);
    const std::size_t textSize = 10000 + static_cast<std::size_t>((i * 7919) % 20000);
    const std::size_t perLink = textSize / targets.size();
    int k = 0;
    for (const int j : targets) {
      if (j >= n || j == i) continue;
      const std::string href = (k++ % 2 == 0) ? up + GeneratedPagePath(j) : "/" + GeneratedPagePath(j);
      page += "<li><a class=\"link\" href=\"" + href + "\">Page " + std::to_string(j) + "</a> ";
      for (std::size_t t = 0; t < perLink; t += filler.size()) page += filler;
      page += "</li>\n";
    }
    page += "</ul></body></html>\n";
    std::ofstream(site + "/" + GeneratedPagePath(i)) << page;
    for (std::size_t b = 0; b < image.size(); ++b) image[b] = static_cast<char>((i * 31 + b * 7) & 0xFF);
    std::ofstream(site + "/img/p" + std::to_string(i) + ".gif", std::ios::binary) << "GIF89a" << image;
  }
  std::ofstream(site + "/img/style.css") << "body { font-family: sans-serif; }\n";
}

long PeakKb(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_maxrss;
}

int Generate(int n) {
  char pattern[] = "/tmp/crawlbenchXXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::fprintf(stderr, "crawl-bench: cannot make a scratch folder\n");
    return 1;
  }
  const std::string dir = pattern;
  const std::string site = dir + "/site";
  GenerateSite(site, n);
  const uint16_t port = FreeLoopbackPort();
  {
    std::ofstream conf(dir + "/nginx.conf");
    if (geteuid() == 0) conf << "user root;\n";
    conf << "worker_processes 2;\npid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log;\n"
         << "daemon off;\nevents { worker_connections 512; }\nhttp {\n  include /etc/nginx/mime.types;\n"
         << "  access_log off;\n  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir
         << "/proxy;\n  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir
         << "/uwsgi;\n  scgi_temp_path " << dir << "/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << site << ";\n  }\n}\n";
  }
  const pid_t nginx = Spawn({"nginx", "-c", dir + "/nginx.conf"}, dir + "/nginx.out");
  bool up = false;
  for (const auto deadline = Clock::now() + std::chrono::seconds(10);
       nginx > 0 && !up && Clock::now() < deadline;) {
    up = PortOpen(port);
    if (!up) usleep(20000);
  }
  int rc = 0;
  if (!up) {
    std::fprintf(stderr, "crawl-bench: nginx did not start (is nginx-light installed?)\n");
    rc = 1;
  } else {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/index.html";
    const TRunResult ours = Mirror(url, dir + "/quarrion", 8, -1, std::string(), true);
    const long ourPeak = PeakKb(RUSAGE_SELF);
    const double ourRate = ours.Project.TotalPages / std::max(ours.Seconds, 1e-9);
    PrintCounters(ours);
    std::printf("quarrion: pages=%d files=%d seconds=%.2f pages/s=%.1f peak_rss_kb=%ld\n",
                ours.Project.TotalPages, ours.Project.TotalSaved, ours.Seconds, ourRate, ourPeak);
    if (!FindProgram("wget2").empty()) {
      const auto start = Clock::now();
      const pid_t wget =
          Spawn({"wget2", "-m", "-k", "-p", "--max-threads=8", "-q", "-P", dir + "/wget2", url},
                dir + "/wget2.out");
      // Its peak is read from /proc while it runs: the children's rusage would
      // carry this process's own peak from before the exec.
      int status = 0;
      long peak = 0;
      while (wget > 0 && waitpid(wget, &status, WNOHANG) == 0) {
        std::ifstream proc("/proc/" + std::to_string(wget) + "/status");
        for (std::string line; std::getline(proc, line);) {
          if (line.rfind("VmHWM:", 0) == 0) peak = std::max(peak, std::strtol(line.c_str() + 6, nullptr, 10));
        }
        usleep(2000);
      }
      const double seconds = SecondsSince(start);
      const double rate = n / std::max(seconds, 1e-9);
      std::size_t files = 0;
      std::error_code walk;
      for (fs::recursive_directory_iterator it(dir + "/wget2", walk), end; !walk && it != end;
           it.increment(walk)) {
        if (it->is_regular_file()) ++files;
      }
      std::printf("wget2: pages=%d files=%zu seconds=%.2f pages/s=%.1f peak_rss_kb=%ld exit=%d\n", n, files,
                  seconds, rate, peak, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      std::printf("ratio: quarrion is %.2fx the speed of wget2, with %.2fx its peak memory\n",
                  ours.Seconds > 0 ? seconds / ours.Seconds : 0.0,
                  peak > 0 ? static_cast<double>(ourPeak) / peak : 0.0);
    } else {
      std::printf("wget2: not installed, no comparison\n");
    }
  }
  StopProcess(nginx);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}

// The whole usage, on `to`: standard output when asked for with --help,
// standard error after a wrong argument.
void PrintUsage(std::FILE* to) {
  std::fputs(
      "usage: crawl-bench --url URL --out DIR [--connections N] [--levels N] [--project FILE]\n"
      "                   [--checkpoint SECONDS]\n"
      "       crawl-bench --open FILE --mode start|restart|continue|update|recover [--connections N]\n"
      "                   [--checkpoint SECONDS]\n"
      "       crawl-bench --generate N [--site DIR]\n"
      "       crawl-bench --help\n"
      "\n"
      "Mirrors a site without the window, with the window's crawl engine, and prints\n"
      "the run's counters; a progress line goes to standard error while it runs.\n"
      "\n"
      "  --url URL          the start address; http:// or ftp:// only\n"
      "  --out DIR          the mirror's folder, made when missing: each site gets a folder\n"
      "                     in it named by host and port (DIR/HOST@PORT/...; \"ftp@\" before\n"
      "                     the host for ftp); saved pages link to the local copies\n"
      "  --connections N    downloads at once (default 10)\n"
      "  --levels N         how many links deep from the start page the mirror goes; -1 for\n"
      "                     no limit (default 1: the start page and what it links to)\n"
      "  --project FILE     also write the project file FILE, at the start, every 30 seconds\n"
      "                     of run time and at the end of the run, for the window or --open;\n"
      "                     it lies beside DIR and is named as DIR's last folder with \".ZJX\"\n"
      "                     (a project is opened into the folder its file's name gives,\n"
      "                     beside the file), and that name is one a new project in the\n"
      "                     window may have: none of / \\ : * ? \" < > |, no control\n"
      "                     character, no blank at either end; without it no project file\n"
      "                     is written\n"
      "  --checkpoint SECONDS  how often a running project is saved (default 30)\n"
      "  --open FILE        run the project saved in FILE again, into the folder beside FILE\n"
      "                     named as FILE without \".ZJX\", and save it back into FILE\n"
      "  --mode MODE        how --open runs: start, restart (from the start address again),\n"
      "                     continue, update (only what is new or changed) or recover\n"
      "                     (only what failed)\n"
      "  --generate N       make a site of N pages and N images in a scratch folder under\n"
      "                     /tmp, serve it with nginx on 127.0.0.1, mirror it with no level\n"
      "                     limit on eight connections and time it against wget2 when that\n"
      "                     is installed; the scratch folder is removed at the end\n"
      "  --site DIR         with --generate: only write the site into DIR\n"
      "  --help             print this text and exit\n"
      "\n"
      "Scope: pages and every other file come from the start address's own site only\n"
      "(the same scheme, host and port), to the level limit; links to other sites stay\n"
      "absolute addresses in the copies. That is the built-in scope of a new project,\n"
      "but a new project in the window starts from the defaults saved with \"Save As\n"
      "Default\" in its settings dialog (which may follow pages within the start folder\n"
      "only, or take images from anywhere) and asks for a login when a site wants one;\n"
      "crawl-bench reads no saved settings and skips pages behind a login. An --open\n"
      "run keeps the scope saved in its project.\n",
      to);
}

int Usage() {
  PrintUsage(stderr);
  return 2;
}

bool ToInt(const char* text, int& value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < -1 || v > 1000000) return false;
  value = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, out, projectFile, openFile, siteDir;
  int connections = 0, levels = -2, generate = 0, mode = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--help") {
      PrintUsage(stdout);
      return 0;
    }
    if (arg == "--url" && hasValue) {
      url = argv[++i];
    } else if (arg == "--out" && hasValue) {
      out = argv[++i];
    } else if (arg == "--connections" && hasValue) {
      if (!ToInt(argv[++i], connections) || connections <= 0) return Usage();
    } else if (arg == "--levels" && hasValue) {
      if (!ToInt(argv[++i], levels)) return Usage();
    } else if (arg == "--checkpoint" && hasValue) {
      if (!ToInt(argv[++i], checkpointSeconds) || checkpointSeconds <= 0) return Usage();
    } else if (arg == "--project" && hasValue) {
      projectFile = argv[++i];
    } else if (arg == "--open" && hasValue) {
      openFile = argv[++i];
    } else if (arg == "--mode" && hasValue) {
      const std::string name = argv[++i];
      for (int m = 0; m < 5; ++m)
        if (name == kModeNames[m]) mode = m;
      if (mode < 0) return Usage();
    } else if (arg == "--generate" && hasValue) {
      if (!ToInt(argv[++i], generate) || generate <= 0) return Usage();
    } else if (arg == "--site" && hasValue) {
      siteDir = argv[++i];
    } else {
      return Usage();
    }
  }
  signal(SIGPIPE, SIG_IGN);
  // The allocator would give each thread that allocates an arena of its own
  // (item threads, page workers); four arenas serve the main thread and the
  // workers between them with a smaller peak, and the small blocks still come
  // from each thread's own cache. Measured on the doc mirror: with two the
  // run took about 10% longer, with eight the peak passed a third of the
  // other program's.
  mallopt(M_ARENA_MAX, 4);
  if (generate > 0 && !siteDir.empty()) {
    // Only the site: for timing runs against a server of one's own.
    GenerateSite(siteDir, generate);
    return 0;
  }
  if (generate > 0) return Generate(generate);
  if (!siteDir.empty()) return Usage();
  if (!openFile.empty()) {
    if (mode < 0 || !url.empty() || !out.empty() || !projectFile.empty()) return Usage();
    return RunProjectFile(openFile, mode, connections);
  }
  if (url.empty() || out.empty() || mode >= 0) return Usage();
  if (url.rfind("http://", 0) != 0 && url.rfind("ftp://", 0) != 0) {
    std::fprintf(stderr, "crawl-bench: the address must start with http:// or ftp://\n");
    return 2;
  }
  if (!projectFile.empty()) {
    const std::string refused = ProjectFileError(out, projectFile);
    if (!refused.empty()) {
      std::fprintf(stderr, "crawl-bench: %s\n", refused.c_str());
      return 2;
    }
  }
  const TRunResult result = Mirror(url, out, connections, levels, projectFile, true);
  if (result.Ended) PrintCounters(result);
  return ExitCodeOf(result);
}
