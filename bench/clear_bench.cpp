// clear-bench: what Clear and Delete cost on a big copy, against `rm -rf` of
// the same tree. Each round makes the tree afresh and removes it, once
// through the project-folder removal the window's Clear uses (the run's lock
// taken, the folder walked by descriptors) and once with `rm -rf`, turn about,
// and prints each round and the medians with their ratio.
//
//   clear-bench [--shape wide|files|deep|long|all] [--rounds R] [--dir DIR] [--only quarrion|rm]
//
// Shapes: "wide" is one folder holding 20,000 folders of one file each (a site
// with a folder per question, user or article); "files" is 100,000 files in
// 1,000 folders; "deep" is 200 folders, one inside the other, 50 files in
// each; "long" is 6,000 folders one inside the other, 50 files in each, every
// name 200 bytes long, so that the whole path of what lies at the bottom is
// far longer than any path the system takes (the tree is made folder by
// folder, relative to the one above); its files are empty, so that what it
// weighs is the walk and not the freeing of 300,000 files' blocks. DIR
// (default: a new folder under /tmp) is where the trees are made; R defaults
// to 3. "--only" removes with one of the two alone, so that two processes can
// be timed in pairs from outside.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/ProjectCommands.h"
#include "foundation/JX_types.h"

extern char** environ;

namespace {

using namespace quarrion;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct TShape {
  const char* Name;
  const char* Text;
  // Makes the tree in the open folder `dir`.
  std::function<void(int dir)> Make;
};

void Fail(const std::string& what) {
  std::fprintf(stderr, "clear-bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void MakeFile(int dir, const std::string& name, bool empty = false) {
  static const std::string kBody(512, 'x');
  const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("cannot make " + name);
  if (!empty && write(fd, kBody.data(), kBody.size()) != static_cast<ssize_t>(kBody.size()))
    Fail("cannot write " + name);
  close(fd);
}

int MakeFolder(int dir, const std::string& name) {
  if (mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) Fail("cannot make " + name);
  const int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("cannot open " + name);
  return fd;
}

// Names of the length a mirror of a real site has.
std::string Name(const char* stem, int i) {
  return std::string(stem) + "-" + std::to_string(i) + "-of-the-site-with-a-longer-name";
}

// A name of 200 bytes, as a page title made into a file name can be.
std::string LongName(const char* stem, int i) {
  std::string name = std::string(stem) + "-" + std::to_string(i) + "-";
  name.resize(200, 'x');
  return name;
}

const TShape kShapes[] = {
    {"wide", "20,000 folders of one file in one folder",
     [](int dir) {
       for (int i = 0; i < 20000; ++i) {
         const int sub = MakeFolder(dir, Name("question", i));
         MakeFile(sub, "index.html");
         close(sub);
       }
     }},
    {"files", "100,000 files in 1,000 folders",
     [](int dir) {
       for (int s = 0; s < 10; ++s) {
         const int section = MakeFolder(dir, Name("section", s));
         for (int f = 0; f < 100; ++f) {
           const int folder = MakeFolder(section, Name("chapter", f));
           for (int i = 0; i < 100; ++i) MakeFile(folder, Name("page", i) + ".html");
           close(folder);
         }
         close(section);
       }
     }},
    {"deep", "200 folders one inside the other, 50 files in each",
     [](int dir) {
       int at = dup(dir);
       for (int depth = 0; depth < 200; ++depth) {
         for (int i = 0; i < 50; ++i) MakeFile(at, Name("page", i) + ".html");
         const int below = MakeFolder(at, "d" + std::to_string(depth));
         close(at);
         at = below;
       }
       close(at);
     }},
    {"long", "6,000 folders one inside the other, 50 files in each, names of 200 bytes",
     [](int dir) {
       int at = dup(dir);
       for (int depth = 0; depth < 6000; ++depth) {
         for (int i = 0; i < 50; ++i) MakeFile(at, LongName("page", i), true);
         const int below = MakeFolder(at, LongName("folder", depth));
         close(at);
         at = below;
       }
       close(at);
     }},
};

// The project whose folder is `work`/site, its copy below site/127.0.0.1/.
TJXprojectOption ProjectIn(const std::string& work) {
  TJXprojectOption project;
  project.ProjectName = "site";
  project.RootPath = work + "/";
  return project;
}

void RemoveWithRmOrFail(const std::string& folder) {
  const char* argv[] = {"rm", "-rf", "--", folder.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "rm", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    Fail("cannot start rm");
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "clear-bench: rm -rf failed\n");
    std::exit(1);
  }
}

void MakeTree(const std::string& work, const TShape& shape) {
  std::error_code error;
  // A tree left by an earlier round may be too deep for a removal by paths.
  if (fs::exists(work + "/site", error)) RemoveWithRmOrFail(work + "/site");
  fs::create_directories(work + "/site/127.0.0.1", error);
  const int host = open((work + "/site/127.0.0.1").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (host < 0) Fail("cannot open the copy in " + work);
  shape.Make(host);
  close(host);
  // What the making left to write goes now, not during the removal timed next.
  sync();
}

double RemoveWithQuarrion(const std::string& work) {
  const auto start = Clock::now();
  const TDeleteResult result = DeleteProjectFiles(ProjectIn(work), "");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (result.Refused || !result.Left.Complete() || fs::exists(work + "/site")) {
    std::fprintf(stderr, "clear-bench: the removal left the copy in %s/site\n", work.c_str());
    std::exit(1);
  }
  return seconds;
}

double RemoveWithRm(const std::string& work) {
  const auto start = Clock::now();
  RemoveWithRmOrFail(work + "/site");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int Usage() {
  std::fprintf(stderr,
               "usage: clear-bench [--shape wide|files|deep|long|all] [--rounds R] [--dir DIR] [--only "
               "quarrion|rm]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string shapeName = "all", only, dir;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--shape" && hasValue) {
      shapeName = argv[++i];
    } else if (arg == "--rounds" && hasValue) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--dir" && hasValue) {
      dir = argv[++i];
    } else if (arg == "--only" && hasValue) {
      only = argv[++i];
    } else {
      return Usage();
    }
  }
  if (rounds < 1 || (!only.empty() && only != "quarrion" && only != "rm")) return Usage();
  bool madeDir = false;
  if (dir.empty()) {
    char folder[] = "/tmp/clearbenchXXXXXX";
    if (mkdtemp(folder) == nullptr) Fail("cannot make a folder in /tmp");
    dir = folder;
    madeDir = true;
  }
  dir = fs::absolute(dir).lexically_normal().string();
  bool any = false;
  for (const TShape& shape : kShapes) {
    if (shapeName != "all" && shapeName != shape.Name) continue;
    any = true;
    std::vector<double> ours, rm;
    for (int round = 0; round < rounds; ++round) {
      if (only != "rm") {
        MakeTree(dir, shape);
        ours.push_back(RemoveWithQuarrion(dir));
      }
      if (only != "quarrion") {
        MakeTree(dir, shape);
        rm.push_back(RemoveWithRm(dir));
      }
      std::printf("%s round %d:%s%s\n", shape.Name, round + 1,
                  ours.empty() ? "" : (" quarrion " + std::to_string(ours.back()) + " s").c_str(),
                  rm.empty() ? "" : (" rm -rf " + std::to_string(rm.back()) + " s").c_str());
      std::fflush(stdout);
    }
    std::printf("%s (%s): median", shape.Name, shape.Text);
    if (!ours.empty()) std::printf(" quarrion %.3f s", Median(ours));
    if (!rm.empty()) std::printf(" rm -rf %.3f s", Median(rm));
    if (!ours.empty() && !rm.empty()) std::printf(" ratio %.2f", Median(ours) / Median(rm));
    std::printf("\n");
  }
  if (madeDir) {
    std::error_code error;
    fs::remove_all(dir, error);
  }
  return any ? 0 : Usage();
}
