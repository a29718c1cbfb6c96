#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ProjectFolder.h"
#include "support/SmallDisk.h"
#include "support/TestFiles.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

// A project folder someone else prepared: links to a folder outside it (one
// for a host folder, one for a subfolder), links at file names (to a file
// outside, and to a name outside that does not exist yet), a FIFO and a
// folder where files are expected, a file that has a second name outside,
// and plain files beside them.
class ProjectFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quarrion-pf-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    top_ = pattern;
    outside_ = top_ + "/outside";
    proj_ = top_ + "/proj";
    fs::create_directories(outside_ + "/deep");
    std::ofstream(outside_ + "/notes.txt") << "mine";
    std::ofstream(outside_ + "/deep/kept.txt") << "kept";
    fs::create_directories(proj_ + "/real/dir");
    fs::create_directory_symlink(outside_, proj_ + "/host");
    fs::create_directory_symlink(outside_ + "/deep", proj_ + "/real/sub");
    fs::create_symlink(outside_ + "/notes.txt", proj_ + "/real/page.html.JX");
    fs::create_symlink(outside_ + "/new.txt", proj_ + "/real/dangling.JX");
    ASSERT_EQ(mkfifo((proj_ + "/real/fifo").c_str(), 0600), 0);
    std::ofstream(proj_ + "/real/ok.html") << "ok";
    fs::create_hard_link(outside_ + "/deep/kept.txt", proj_ + "/real/hard.JX");
    outsideBefore_ = Snapshot(outside_);
  }
  void TearDown() override { fs::remove_all(top_); }

  // Every entry below `root` with its kind and, for a file, its bytes and time.
  static std::map<std::string, std::string> Snapshot(const std::string& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string path = entry.path().string();
      std::string what = entry.is_directory() ? "folder" : "file:" + ReadFile(path);
      struct stat st {};
      if (lstat(path.c_str(), &st) == 0) what += ":" + std::to_string(st.st_mtim.tv_sec);
      entries[path] = what;
    }
    return entries;
  }

  std::string top_, outside_, proj_;
  std::map<std::string, std::string> outsideBefore_;
};

int OpenAndClose(const TProjectFolder& folder, const std::string& path, int flags, bool make = false) {
  const int fd = folder.OpenFile(path, flags, make);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

TEST_F(ProjectFolderTest, NothingGoesThroughALinkBelowTheFolder) {
  using TOp = std::function<bool(const TProjectFolder&, const std::string& proj)>;
  struct TCase {
    const char* name;
    TOp op;
    int error;  // 0: the operation succeeds
  };
  const auto open = [](std::string rel, int flags, bool make = false) {
    return [=](const TProjectFolder& f, const std::string& p) {
      return OpenAndClose(f, p + rel, flags, make) == 0;
    };
  };
  const auto one = [](auto call) { return TOp(call); };
  const TCase cases[] = {
      {"file in a linked host folder", open("/host/index.html", O_RDWR | O_CREAT, true), ELOOP},
      {"file in a linked subfolder", open("/real/sub/a.html", O_RDWR | O_CREAT, true), ELOOP},
      {"linked partial file truncated", open("/real/page.html.JX", O_RDWR | O_CREAT | O_TRUNC), ELOOP},
      {"linked partial file opened", open("/real/page.html.JX", O_RDWR), ELOOP},
      {"dangling link created through", open("/real/dangling.JX", O_WRONLY | O_CREAT), ELOOP},
      {"FIFO at a file's name", open("/real/fifo", O_RDWR | O_TRUNC), EINVAL},
      {"file with another name outside", open("/real/hard.JX", O_WRONLY), EMLINK},
      {"folder at a file's name", open("/real/dir", O_RDWR | O_TRUNC), EISDIR},
      {"a path with ..", open("/real/../../outside/notes.txt", O_RDWR), EXDEV},
      {"a path outside", one([this](const TProjectFolder& f, const std::string&) {
         return OpenAndClose(f, outside_ + "/notes.txt", O_RDWR) == 0;
       }),
       EXDEV},
      {"a sibling sharing the folder's name as prefix",
       one([this](const TProjectFolder& f, const std::string&) {
         return OpenAndClose(f, proj_ + "x/file", O_RDWR | O_CREAT) == 0;
       }),
       EXDEV},
      {"new folders and a file", open("/new/deeper/file.html", O_RDWR | O_CREAT | O_TRUNC, true), 0},
      {"folders in a linked host folder",
       one([](const TProjectFolder& f, const std::string& p) { return f.MakeFolders(p + "/host/a/b"); }),
       ELOOP},
      {"folders in a linked subfolder",
       one([](const TProjectFolder& f, const std::string& p) { return f.MakeFolders(p + "/real/sub/x"); }),
       ELOOP},
      {"rename into a linked folder", one([](const TProjectFolder& f, const std::string& p) {
         return f.Rename(p + "/real/ok.html", p + "/host/ok.html");
       }),
       ELOOP},
      {"rename of a link", one([](const TProjectFolder& f, const std::string& p) {
         return f.Rename(p + "/real/page.html.JX", p + "/real/page.html");
       }),
       ELOOP},
      {"rename over a link replaces the link", one([](const TProjectFolder& f, const std::string& p) {
         return f.Rename(p + "/real/ok.html", p + "/real/page.html.JX");
       }),
       0},
      {"removing a link removes the link",
       one([](const TProjectFolder& f, const std::string& p) { return f.Remove(p + "/real/page.html.JX"); }),
       0},
      {"removing in a linked folder",
       one([](const TProjectFolder& f, const std::string& p) { return f.Remove(p + "/real/sub/kept.txt"); }),
       ELOOP},
      {"file times through a link", one([](const TProjectFolder& f, const std::string& p) {
         return f.SetFileTimes(p + "/real/page.html.JX", std::chrono::system_clock::time_point{},
                               std::chrono::system_clock::time_point{});
       }),
       ELOOP},
      {"temporary file in a linked folder", one([](const TProjectFolder& f, const std::string& p) {
         std::string made;
         const int fd = f.MakeTemporary(p + "/host", ".tmp-", made);
         if (fd >= 0) close(fd);
         return fd >= 0;
       }),
       ELOOP},
      {"the run's lock file", open("/.quarrion-run.lock", O_RDWR | O_CREAT), ETXTBSY},
      {"below the run's lock file's name", open("/.quarrion-run.lock/a.html", O_RDWR | O_CREAT, true),
       ETXTBSY},
      {"rename onto the run's lock file", one([](const TProjectFolder& f, const std::string& p) {
         return f.Rename(p + "/real/ok.html", p + "/.quarrion-run.lock");
       }),
       ETXTBSY},
      {"unnamed file in a linked folder", one([](const TProjectFolder& f, const std::string& p) {
         const int fd = f.OpenUnnamed(p + "/real/sub");
         if (fd >= 0) close(fd);
         return fd >= 0;
       }),
       ELOOP},
  };
  // Whole paths resolved by the system, and the walk one folder at a time.
  for (const bool stepwise : {false, true}) {
    TProjectFolder::WalkStepwise(stepwise);
    for (const TCase& c : cases) {
      TearDown();
      SetUp();
      const TProjectFolder folder(proj_, false);
      ASSERT_TRUE(folder.IsOpen());
      errno = 0;
      const bool done = c.op(folder, proj_);
      const std::string name = std::string(c.name) + (stepwise ? " (stepwise)" : "");
      if (c.error == 0) {
        EXPECT_TRUE(done) << name << ": " << std::strerror(errno);
      } else {
        EXPECT_FALSE(done) << name;
        EXPECT_EQ(errno, c.error) << name << ": " << std::strerror(errno);
      }
      EXPECT_EQ(Snapshot(outside_), outsideBefore_) << name;
    }
  }
  TProjectFolder::WalkStepwise(false);
}

TEST_F(ProjectFolderTest, LinksAboveTheFolderAreFollowedButTheFolderIsNoLink) {
  // The person's download folder may be a link: the project in it is theirs.
  fs::create_directory_symlink(top_, top_ + "/via");
  const TProjectFolder folder(top_ + "/via/proj", false);
  ASSERT_TRUE(folder.IsOpen());
  const int fd = folder.OpenFile(top_ + "/via/proj/real/new.html", O_RDWR | O_CREAT, true);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(write(fd, "x", 1), 1);
  close(fd);
  EXPECT_EQ(ReadFile(proj_ + "/real/new.html"), "x");

  // A project folder that is itself a link (as a received archive may hold
  // one) is refused, to be made or not, and the refusal says where it leads.
  fs::create_directory_symlink("outside", top_ + "/plink");
  fs::create_directory_symlink("outside/made", top_ + "/dangling");
  for (const std::string& path : {top_ + "/plink", top_ + "/via/plink/", top_ + "/dangling"}) {
    for (const bool create : {false, true}) {
      const TProjectFolder linked(path, create);
      EXPECT_FALSE(linked.IsOpen()) << path;
      EXPECT_EQ(linked.OpenError(), ELOOP) << path;
      const std::string text = linked.OpenFailureText();
      EXPECT_NE(text.find(path.substr(0, path.find_last_not_of('/') + 1) + " is a symbolic link to outside"),
                std::string::npos)
          << text;
      EXPECT_EQ(linked.OpenFile(path + "/real/ok.html", O_RDWR | O_CREAT, true), -1);
    }
  }
  EXPECT_FALSE(fs::exists(outside_ + "/made"));
  EXPECT_EQ(Snapshot(outside_), outsideBefore_);
}

// A folder removed meanwhile (in a file manager) is made again by the next
// write; one renamed to keep an old copy gets no new file: those land in a new
// folder at the old name.
TEST_F(ProjectFolderTest, AFolderHeldOpenIsUsedOnlyWhileItIsStillTheOneAtItsPath) {
  const auto write = [](const TProjectFolder& folder, const std::string& path) {
    const int fd = folder.OpenFile(path, O_RDWR | O_CREAT, true);
    if (fd < 0) return false;
    close(fd);
    return true;
  };
  for (const bool stepwise : {false, true}) {
    TProjectFolder::WalkStepwise(stepwise);
    fs::remove_all(proj_ + "/site");
    fs::remove_all(proj_ + "/site.old");
    const TProjectFolder folder(proj_, false);
    ASSERT_TRUE(write(folder, proj_ + "/site/a/one.html"));
    fs::remove_all(proj_ + "/site");
    EXPECT_TRUE(write(folder, proj_ + "/site/a/two.html")) << std::strerror(errno);
    EXPECT_TRUE(fs::is_regular_file(proj_ + "/site/a/two.html"));
    fs::rename(proj_ + "/site", proj_ + "/site.old");
    EXPECT_TRUE(write(folder, proj_ + "/site/a/three.html")) << std::strerror(errno);
    EXPECT_TRUE(folder.Rename(proj_ + "/site/a/three.html", proj_ + "/site/a/four.html"));
    EXPECT_TRUE(fs::is_regular_file(proj_ + "/site/a/four.html"));
    std::set<std::string> kept;
    for (const auto& entry : fs::recursive_directory_iterator(proj_ + "/site.old"))
      kept.insert(fs::relative(entry.path(), proj_ + "/site.old").string());
    EXPECT_EQ(kept, (std::set<std::string>{"a", "a/two.html"})) << stepwise;
  }
  TProjectFolder::WalkStepwise(false);
}

TEST_F(ProjectFolderTest, AFolderSwappedForALinkAfterItWasReachedLeadsNowhereOutside) {
  const TProjectFolder folder(proj_, false);
  int fd = folder.OpenFile(proj_ + "/real/first.html", O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  close(fd);
  // Moved aside within the project folder, and a link to the outside put in its place.
  fs::rename(proj_ + "/real", proj_ + "/aside");
  fs::create_directory_symlink(outside_, proj_ + "/real");
  fd = folder.OpenFile(proj_ + "/real/second.html", O_RDWR | O_CREAT);
  if (fd >= 0) close(fd);
  EXPECT_EQ(Snapshot(outside_), outsideBefore_);
  EXPECT_FALSE(fs::exists(outside_ + "/second.html"));
  // A folder removed and replaced by a link takes nothing either.
  fs::remove_all(proj_ + "/aside");
  fd = folder.OpenFile(proj_ + "/real/third.html", O_RDWR | O_CREAT);
  if (fd >= 0) close(fd);
  EXPECT_EQ(Snapshot(outside_), outsideBefore_);
}

// Everything below the folder goes but the name kept, dot folders and deep
// ones included; links go as links, and what they lead to stays.
TEST_F(ProjectFolderTest, RemovingTheContentsKeepsOnlyTheNameAskedAndNothingOutside) {
  std::ofstream(proj_ + "/.quarrion-run.lock") << "123";
  fs::create_directories(proj_ + "/.hidden/x");
  std::string deep = proj_ + "/deep";
  for (int i = 0; i < 200; ++i) deep += "/d";
  fs::create_directories(deep);
  std::ofstream(deep + "/bottom.html") << "b";
  const TProjectFolder folder(proj_, false);
  EXPECT_TRUE(folder.RemoveContents(".quarrion-run.lock").Complete());
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(proj_)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{".quarrion-run.lock"});
  EXPECT_EQ(ReadFile(proj_ + "/.quarrion-run.lock"), "123");
  EXPECT_EQ(Snapshot(outside_), outsideBefore_);
  EXPECT_TRUE(folder.RemoveContents().Complete());
  EXPECT_TRUE(fs::is_empty(proj_));
}

// Sets a removal seam for one test and takes it away again.
class TSeam {
 public:
  explicit TSeam(TProjectFolder::TRemovalSeam seam) { TProjectFolder::SetRemovalSeam(std::move(seam)); }
  ~TSeam() { TProjectFolder::SetRemovalSeam({}); }
  TSeam(const TSeam&) = delete;
  TSeam& operator=(const TSeam&) = delete;
};

// What a removal cannot remove is told, each entry with its reason, once;
// the rest goes all the same, and nothing outside is touched.
TEST_F(ProjectFolderTest, ARemovalTellsWhatItLeftAndWhyAndRemovesTheRest) {
  struct TCase {
    const char* Name;
    // What stands in the project folder besides the fixture, and what the
    // seam does; the paths it names are below the project folder.
    std::function<void(const std::string& proj)> Prepare;
    std::function<int(TRemovalStep, std::string_view path, const std::string& proj)> Seam;
    std::vector<std::pair<std::string, std::string>> Left;  // path below proj, start of the reason
    std::vector<std::string> Stays;                         // paths below proj that stay with it
    std::function<void()> After = [] {};                    // what else must hold
  };
  const std::string moved = top_ + "/moved-away";
  // The entries of a/b the removal stepped on once a/b had been moved away.
  std::set<std::string> removedAfterMove;
  constexpr int kMovedFiles = 40;
  constexpr int kManyFiles = 300;
  bool latePut = false;
  // Moves the folder `from` (below proj) away as the first entry of a/b is
  // met, and notes each file of a/b the removal still steps on.
  const auto moveAtFirstOfB = [&](std::string from) {
    return [&, from](TRemovalStep step, std::string_view path, const std::string& proj) {
      const std::string b = proj + "/a/b/";
      if (path.starts_with(b)) {
        if (!fs::exists(moved)) fs::rename(proj + from, moved);
        if (step == TRemovalStep::RemoveFile) removedAfterMove.insert(std::string(path.substr(b.size())));
      }
      return 0;
    };
  };
  const TCase cases[] = {
      {"a folder that cannot be opened",
       [](const std::string& proj) { std::ofstream(proj + "/locked/inside.html") << "x"; },
       [](TRemovalStep step, std::string_view path, const std::string& proj) {
         return step == TRemovalStep::OpenFolder && path == proj + "/locked" ? EACCES : 0;
       },
       {{"/locked", "Permission denied"}},
       {"/locked/inside.html"}},
      {"a file that cannot be removed",
       [](const std::string& proj) { std::ofstream(proj + "/busy/file.html") << "x"; },
       [](TRemovalStep step, std::string_view path, const std::string& proj) {
         return step == TRemovalStep::RemoveFile && path == proj + "/busy/file.html" ? EBUSY : 0;
       },
       {{"/busy/file.html", "Device or resource busy"}},
       {"/busy/file.html"}},
      {"a folder that cannot be removed",
       [](const std::string& proj) { fs::create_directories(proj + "/stuck/empty"); },
       [](TRemovalStep step, std::string_view path, const std::string& proj) {
         return step == TRemovalStep::RemoveFolder && path == proj + "/stuck/empty" ? EROFS : 0;
       },
       {{"/stuck/empty", "Read-only file system"}},
       {"/stuck/empty"}},
      // Moved out as its first file goes: the move is seen within a few
      // entries, and nothing more of it goes; its subfolder is not entered.
      {"a subfolder moved away while it is emptied",
       [&](const std::string& proj) {
         removedAfterMove.clear();
         fs::create_directories(proj + "/a/b/c");
         for (int i = 0; i < kMovedFiles; ++i) std::ofstream(proj + "/a/b/f" + std::to_string(i)) << "x";
         std::ofstream(proj + "/a/b/c/g") << "x";
         std::ofstream(proj + "/a/after.html") << "x";
       },
       moveAtFirstOfB("/a/b"),
       {{"/a/b",
         "it was moved elsewhere while it was being removed; what it still held when that was seen "
         "stays where it went"}},
       {},
       [&] {
         std::set<std::string> expected{"c", "c/g"};
         for (int i = 0; i < kMovedFiles; ++i) {
           if (removedAfterMove.count("f" + std::to_string(i)) == 0) expected.insert("f" + std::to_string(i));
         }
         std::set<std::string> there;
         for (const auto& entry : fs::recursive_directory_iterator(moved))
           there.insert(fs::relative(entry.path(), moved).string());
         EXPECT_EQ(there, expected);
         EXPECT_GE(removedAfterMove.size(), 1u);
         EXPECT_LT(removedAfterMove.size(), 10u);
       }},
      // The folder above the one emptied moved out: seen less often, yet
      // seen, and then nothing more of either goes.
      {"a folder above the one emptied moved away",
       [&](const std::string& proj) {
         removedAfterMove.clear();
         fs::create_directories(proj + "/a/b");
         for (int i = 0; i < kManyFiles; ++i) std::ofstream(proj + "/a/b/f" + std::to_string(i)) << "x";
       },
       moveAtFirstOfB("/a"),
       {{"/a",
         "it was moved elsewhere while it was being removed; what it still held when that was seen "
         "stays where it went"}},
       {},
       [&] {
         std::set<std::string> expected{"b"};
         for (int i = 0; i < kManyFiles; ++i) {
           if (removedAfterMove.count("f" + std::to_string(i)) == 0)
             expected.insert("b/f" + std::to_string(i));
         }
         std::set<std::string> there;
         for (const auto& entry : fs::recursive_directory_iterator(moved))
           there.insert(fs::relative(entry.path(), moved).string());
         EXPECT_EQ(there, expected);
         EXPECT_LT(removedAfterMove.size(), static_cast<std::size_t>(kManyFiles / 2));
       }},
      // Removed by someone else meanwhile, it leaves nothing to tell.
      {"a subfolder removed by someone else while it is emptied",
       [](const std::string& proj) {
         for (int i = 0; i < 20; ++i) std::ofstream(proj + "/plain/deeper/f" + std::to_string(i)) << "x";
       },
       [](TRemovalStep, std::string_view path, const std::string& proj) {
         if (path.starts_with(proj + "/plain/deeper/")) fs::remove_all(proj + "/plain/deeper");
         return 0;
       },
       {},
       {}},
      // Renamed within the folder that holds it, with a link to the outside
      // put at its old name: it is still inside, and goes under its new name.
      {"a subfolder renamed in place while it is emptied",
       [](const std::string& proj) {
         for (int i = 0; i < 20; ++i) std::ofstream(proj + "/plain/deeper/f" + std::to_string(i)) << "x";
       },
       [this](TRemovalStep step, std::string_view path, const std::string& proj) {
         if (step == TRemovalStep::RemoveFile && path.starts_with(proj + "/plain/deeper/f") &&
             !fs::exists(proj + "/plain/aside")) {
           fs::rename(proj + "/plain/deeper", proj + "/plain/aside");
           fs::create_directory_symlink(outside_, proj + "/plain/deeper");
         }
         return 0;
       },
       {},
       {}},
      // What is put into the project folder after it was listed goes too.
      {"a file put in the project folder meanwhile",
       [&](const std::string&) { latePut = false; },
       [&](TRemovalStep, std::string_view path, const std::string& proj) {
         if (path == proj + "/plain/deeper/page.html" && !latePut) {
           std::ofstream(proj + "/late.html") << "x";
           latePut = true;
         }
         return 0;
       },
       {},
       {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(moved);
    const std::string proj = top_ + "/case";
    fs::remove_all(proj);
    fs::create_directories(proj + "/plain/deeper");
    std::ofstream(proj + "/plain/deeper/page.html") << "x";
    fs::create_directory_symlink(outside_, proj + "/host");
    for (const std::string& folder : {"/locked", "/busy"}) fs::create_directories(proj + folder);
    c.Prepare(proj);
    const std::string seamProj = proj;
    TSeam seam(
        [&c, seamProj](TRemovalStep step, std::string_view path) { return c.Seam(step, path, seamProj); });
    const TProjectFolder folder(proj, false);
    const TRemovalReport report = folder.RemoveContents();
    ASSERT_EQ(report.Count, c.Left.size());
    ASSERT_EQ(report.Named.size(), c.Left.size());
    for (std::size_t i = 0; i < c.Left.size(); ++i) {
      EXPECT_EQ(report.Named[i].Path, proj + c.Left[i].first);
      EXPECT_EQ(report.Named[i].Reason.rfind(c.Left[i].second, 0), 0u) << report.Named[i].Reason;
    }
    // What stays is what was told and the folders on its way; the rest went.
    std::set<std::string> expected;
    for (const std::string& stays : c.Stays) {
      for (fs::path at = stays; at.has_relative_path() && at != "/"; at = at.parent_path())
        expected.insert(proj + at.string());
    }
    std::set<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(proj)) left.insert(entry.path().string());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(Snapshot(outside_), outsideBefore_);
    c.After();
  }
}

// The names in the folder open at `dir`.
std::set<std::string> NamesIn(int dir) {
  std::set<std::string> names;
  DIR* const stream = fdopendir(dup(dir));
  if (stream == nullptr) return names;
  while (const dirent* entry = readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(stream);
  return names;
}

// A tree whose paths pass any length the system takes goes all the same, and
// what stays at its bottom is told by its whole path.
TEST_F(ProjectFolderTest, ATreeDeeperThanAnyPathGoesAndWhatStaysIsToldByItsWholePath) {
  const std::string name(200, 'n');
  constexpr int kDepth = 40;
  std::string whole = proj_;
  int at = open(proj_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(mkdirat(at, name.c_str(), 0755), 0);
    const int below = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(at);
    ASSERT_GE(below, 0);
    at = below;
    whole += "/" + name;
    const int file = openat(at, "page.html", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    close(file);
  }
  close(at);
  const std::string stuck = whole + "/page.html";
  ASSERT_GT(stuck.size(), static_cast<std::size_t>(PATH_MAX));
  {
    TSeam seam([&](TRemovalStep step, std::string_view path) {
      return step == TRemovalStep::RemoveFile && path == stuck ? EBUSY : 0;
    });
    const TRemovalReport report = TProjectFolder(proj_, false).RemoveContents();
    ASSERT_EQ(report.Count, 1u);
    EXPECT_EQ(report.Named[0].Path, stuck);
    EXPECT_EQ(report.Named[0].Reason, "Device or resource busy");
  }
  // Only that file stays, with the folders on its way.
  at = open(proj_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(NamesIn(at), std::set<std::string>{name}) << "level " << i;
    const int below = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(at);
    ASSERT_GE(below, 0);
    at = below;
  }
  EXPECT_EQ(NamesIn(at), std::set<std::string>{"page.html"});
  close(at);
  EXPECT_EQ(Snapshot(outside_), outsideBefore_);
  EXPECT_TRUE(TProjectFolder(proj_, false).RemoveContents().Complete());
  EXPECT_TRUE(fs::is_empty(proj_));
}

// Three folders of three files each that cannot be searched, one that cannot
// be read, and a chain of folders deeper than a removal keeps open, a file in
// each.
struct TUnsearchable {
  static constexpr int kChain = 40;
  std::string Chain;  // the chain's deepest folder

  explicit TUnsearchable(const std::string& proj) {
    for (int n = 0; n < 3; ++n) {
      fs::create_directories(proj + "/locked" + std::to_string(n));
      for (int f = 0; f < 3; ++f)
        std::ofstream(proj + "/locked" + std::to_string(n) + "/f" + std::to_string(f)) << "x";
    }
    fs::create_directories(proj + "/closed");
    std::ofstream(proj + "/closed/inside.html") << "x";
    Chain = proj + "/chain";
    for (int i = 0; i < kChain; ++i) {
      Chain += "/d" + std::to_string(i);
      fs::create_directories(Chain);
      std::ofstream(Chain + "/page.html") << "x";
    }
  }
};

// What a removal told against what is there now: each entry told, with the
// reason the system gave, and what is inside a folder told, stays; nothing
// else but the folders on their way does.
void ExpectToldIsWhatStays(const std::string& proj, const TRemovalReport& report,
                           const std::set<std::string>& told, const std::set<std::string>& inside) {
  std::set<std::string> there;
  for (const auto& entry : fs::recursive_directory_iterator(proj)) there.insert(entry.path().string());
  std::set<std::string> expected;
  for (const std::set<std::string>* paths : {&told, &inside}) {
    for (const std::string& path : *paths) {
      for (fs::path at = path; at.string().size() > proj.size(); at = at.parent_path())
        expected.insert(at.string());
    }
  }
  EXPECT_EQ(there, expected);
  EXPECT_EQ(report.Count, told.size());
  for (const TRemovalReport::TEntry& entry : report.Named) {
    EXPECT_EQ(told.count(entry.Path), 1u) << entry.Path;
    EXPECT_EQ(entry.Reason, "Permission denied") << entry.Path;
  }
}

// A folder that cannot be searched keeps what is in it, each entry told once
// with the reason the system gave; it is not taken for a folder moved away,
// and the folder above it is not emptied a second time. Climbing out of a
// folder asks nothing of it: one that lost its search permission after the
// removal went through it is left like any other. Root passes every
// permission check, so the seam answers here as the system does for such
// folders; the next test makes them for real where it can.
TEST_F(ProjectFolderTest, AFolderThatCannotBeSearchedIsToldOnceAndNotTakenForMoved) {
  const std::string proj = top_ + "/case";
  const TUnsearchable tree(proj);
  std::size_t parentsOpened = 0;
  TSeam seam([&](TRemovalStep step, std::string_view path) {
    const std::string_view folder = path.substr(0, path.rfind('/'));
    for (const std::string locked : {"/locked0", "/locked1", "/locked2"}) {
      if (folder == proj + locked && (step == TRemovalStep::RemoveFile || step == TRemovalStep::OpenFolder))
        return EACCES;
      if (path == proj + locked && step == TRemovalStep::OpenParent) return EACCES;
    }
    if (step == TRemovalStep::OpenFolder && path == proj + "/closed") return EACCES;
    if (step == TRemovalStep::OpenParent && path.starts_with(proj + "/chain/")) {
      ++parentsOpened;
      return EACCES;
    }
    return 0;
  });
  const TRemovalReport report = TProjectFolder(proj, false).RemoveContents();
  std::set<std::string> stays{proj + "/closed"};
  for (int n = 0; n < 3; ++n) {
    for (int f = 0; f < 3; ++f) stays.insert(proj + "/locked" + std::to_string(n) + "/f" + std::to_string(f));
  }
  ExpectToldIsWhatStays(proj, report, stays, {proj + "/closed/inside.html"});
  EXPECT_GT(parentsOpened, 0u);
  EXPECT_FALSE(fs::exists(proj + "/chain"));
}

TEST_F(ProjectFolderTest, RealFoldersThatCannotBeSearchedOrReadAreToldOnce) {
  if (geteuid() == 0) GTEST_SKIP() << "root passes every permission check: the test before covers it";
  const std::string proj = top_ + "/case";
  const TUnsearchable tree(proj);
  for (int n = 0; n < 3; ++n)
    fs::permissions(proj + "/locked" + std::to_string(n), fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(proj + "/closed", fs::perms::none);
  // A folder deep in the chain loses its search permission as the removal
  // climbs back through it, with the emptied folder below it still in it.
  const std::string lost = tree.Chain.substr(0, tree.Chain.find("/d10/") + 4);
  bool taken = false;
  TSeam seam([&](TRemovalStep step, std::string_view path) {
    if (step == TRemovalStep::OpenParent && path == lost && !taken) {
      fs::permissions(lost, fs::perms::owner_read | fs::perms::owner_write);
      taken = true;
    }
    return 0;
  });
  const TRemovalReport report = TProjectFolder(proj, false).RemoveContents();
  EXPECT_TRUE(taken);
  for (const std::string folder : {"/locked0", "/locked1", "/locked2", "/closed"})
    fs::permissions(proj + folder, fs::perms::owner_all);
  fs::permissions(lost, fs::perms::owner_all);
  std::set<std::string> stays{proj + "/closed", lost + "/d11"};
  for (int n = 0; n < 3; ++n) {
    for (int f = 0; f < 3; ++f) stays.insert(proj + "/locked" + std::to_string(n) + "/f" + std::to_string(f));
  }
  ExpectToldIsWhatStays(proj, report, stays, {proj + "/closed/inside.html"});
}

// Another file system mounted inside the copy, a second mount of a folder of
// the same file system among them, is left with what it holds; everything
// else goes.
TEST_F(ProjectFolderTest, AMountInsideTheCopyIsLeftWithWhatItHolds) {
  fs::create_directories(proj_ + "/a/bound");
  std::ofstream(proj_ + "/a/page.html") << "x";
  const testsupport::TSmallDisk tmpfs(1 << 20, proj_ + "/a/tmp");
  if (!tmpfs.Mounted()) GTEST_SKIP() << tmpfs.Error();
  std::ofstream(proj_ + "/a/tmp/on-the-mount.txt") << "mounted";
  const testsupport::TSecondMount bound(outside_, proj_ + "/a/bound");
  ASSERT_TRUE(bound.Mounted()) << bound.Error();
  const TRemovalReport report = TProjectFolder(proj_, false).RemoveContents();
  ASSERT_EQ(report.Count, 2u);
  std::set<std::string> told;
  for (const TRemovalReport::TEntry& entry : report.Named) {
    told.insert(entry.Path);
    EXPECT_EQ(entry.Reason.rfind("another file system is mounted there", 0), 0u) << entry.Reason;
  }
  EXPECT_EQ(told, (std::set<std::string>{proj_ + "/a/tmp", proj_ + "/a/bound"}));
  EXPECT_EQ(ReadFile(proj_ + "/a/tmp/on-the-mount.txt"), "mounted");
  EXPECT_EQ(Snapshot(outside_), outsideBefore_);
  EXPECT_FALSE(fs::exists(proj_ + "/a/page.html"));
  EXPECT_FALSE(fs::exists(proj_ + "/real"));
}

// The folder itself goes through the folder that holds it, and only while it
// is still the one that was emptied; links above it are followed as the
// person named them. One no longer at its name was moved, not removed: it is
// told with where it is now, and whatever stands at its name stays.
TEST_F(ProjectFolderTest, TheFolderItselfGoesOnlyWhileItIsTheOneEmptied) {
  fs::create_directory_symlink(top_, top_ + "/via");
  {
    const TProjectFolder folder(top_ + "/via/proj", false);
    ASSERT_TRUE(folder.RemoveContents().Complete());
    TRemovalReport report;
    folder.RemoveSelf(report);
    EXPECT_TRUE(report.Complete());
  }
  EXPECT_FALSE(fs::exists(proj_));
  EXPECT_TRUE(fs::is_symlink(top_ + "/via"));

  const std::string real = fs::canonical(top_).string();
  struct TCase {
    const char* Name;
    std::function<void(const std::string& self)> Change;  // between the open and RemoveSelf
    std::string MovedTo;   // below top_, where it is told to be; "" when it is not told moved
    fs::file_type AtName;  // what stands at its name afterwards
  };
  const TCase cases[] = {
      {"still at its name", [](const std::string&) {}, "", fs::file_type::not_found},
      {"removed by someone else", [](const std::string& self) { fs::remove(self); }, "",
       fs::file_type::not_found},
      {"moved to another folder, nothing at its name",
       [this](const std::string& self) { fs::rename(self, top_ + "/elsewhere/self"); }, "/elsewhere/self",
       fs::file_type::not_found},
      {"renamed beside it", [this](const std::string& self) { fs::rename(self, top_ + "/renamed"); },
       "/renamed", fs::file_type::not_found},
      {"moved, another folder at its name",
       [this](const std::string& self) {
         fs::rename(self, top_ + "/aside");
         fs::create_directories(self);
       },
       "/aside", fs::file_type::directory},
      {"moved, a link at its name",
       [this](const std::string& self) {
         fs::rename(self, top_ + "/aside");
         fs::create_directory_symlink(outside_, self);
       },
       "/aside", fs::file_type::symlink},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string self = top_ + "/self";
    for (const std::string& place : {self, top_ + "/elsewhere", top_ + "/renamed", top_ + "/aside"})
      fs::remove_all(place);
    fs::create_directories(self);
    fs::create_directories(top_ + "/elsewhere");
    const TProjectFolder folder(self, false);
    ASSERT_TRUE(folder.IsOpen());
    c.Change(self);
    TRemovalReport report;
    folder.RemoveSelf(report);
    EXPECT_EQ(report.Count, 0u);
    EXPECT_EQ(report.Moved, !c.MovedTo.empty());
    EXPECT_EQ(report.Complete(), c.MovedTo.empty());
    if (!c.MovedTo.empty()) {
      EXPECT_EQ(report.MovedTo, real + c.MovedTo);
      EXPECT_TRUE(fs::is_directory(top_ + c.MovedTo));
    }
    EXPECT_EQ(fs::symlink_status(self).type(), c.AtName);
  }
  EXPECT_EQ(Snapshot(outside_), outsideBefore_);
}

// The folder itself moved out of the folder that holds it while it is
// emptied, renamed beside it included: the move is seen within a few entries,
// nothing more of it goes, and it is told with where it is now; its own
// removal then leaves it there too. A folder put at its name is not touched.
TEST_F(ProjectFolderTest, TheFolderItselfSeenMovedPartWayKeepsWhatItStillHeld) {
  constexpr int kFiles = 300;
  struct TCase {
    const char* Name;
    std::string Below;      // the folder whose first file goes as the move is made, "" for the top
    std::string To;         // below top_
    bool Replaced;          // a folder of someone's takes its name
    std::size_t MostAfter;  // files stepped on once it had moved, at most
  };
  const TCase cases[] = {
      {"moved to another folder as its top is emptied", "", "/elsewhere/case", false, 8},
      {"renamed beside it", "", "/renamed", false, 8},
      {"moved, another folder put at its name", "", "/aside", true, 8},
      // The folders further up are looked at less often, yet soon enough.
      {"moved as a folder deep in it is emptied", "/a/b", "/elsewhere/case", false, kFiles / 2},
  };
  const std::string real = fs::canonical(top_).string();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string proj = top_ + "/case";
    for (const std::string& place : {proj, top_ + "/elsewhere", top_ + "/renamed", top_ + "/aside"})
      fs::remove_all(place);
    fs::create_directories(top_ + "/elsewhere");
    std::set<std::string> files;
    for (int i = 0; i < kFiles; ++i) {
      files.insert("f" + std::to_string(i));
      files.insert("a/b/g" + std::to_string(i));
    }
    for (const std::string& file : files) {
      fs::create_directories(fs::path(proj + "/" + file).parent_path());
      std::ofstream(proj + "/" + file) << "x";
    }
    bool moved = false;
    std::set<std::string> stepped;  // files the removal stepped on
    std::size_t after = 0;
    const std::string trigger = proj + c.Below + "/";
    TSeam seam([&](TRemovalStep step, std::string_view path) {
      if (step != TRemovalStep::RemoveFile) return 0;
      if (!moved && path.starts_with(trigger) && path.find('/', trigger.size()) == std::string_view::npos) {
        fs::rename(proj, top_ + c.To);
        if (c.Replaced) {
          fs::create_directories(proj);
          std::ofstream(proj + "/theirs.txt") << "theirs";
        }
        moved = true;
      }
      stepped.insert(std::string(path.substr(proj.size() + 1)));
      if (moved) ++after;
      return 0;
    });
    const TProjectFolder folder(proj, false);
    TRemovalReport report = folder.RemoveContents();
    ASSERT_TRUE(moved);
    EXPECT_TRUE(report.Moved);
    EXPECT_EQ(report.MovedTo, real + c.To);
    EXPECT_EQ(report.Count, 0u);
    EXPECT_GE(after, 1u);
    EXPECT_LE(after, c.MostAfter);
    folder.RemoveSelf(report);
    EXPECT_TRUE(report.Moved);
    EXPECT_EQ(report.Count, 0u);
    // What it held when the move was seen is all there, where it went.
    std::set<std::string> expected;
    for (const std::string& file : files) {
      if (stepped.count(file) == 0) expected.insert(file);
    }
    std::set<std::string> there;
    for (const auto& entry : fs::recursive_directory_iterator(top_ + c.To)) {
      if (entry.is_regular_file()) there.insert(fs::relative(entry.path(), top_ + c.To).string());
    }
    EXPECT_EQ(there, expected);
    if (c.Replaced) {
      EXPECT_EQ(ReadFile(proj + "/theirs.txt"), "theirs");
    } else {
      EXPECT_FALSE(fs::exists(proj));
    }
  }
  EXPECT_EQ(Snapshot(outside_), outsideBefore_);
}

TEST_F(ProjectFolderTest, TemporaryFilesAreNewAndInside) {
  const TProjectFolder folder(proj_, false);
  std::string made;
  const int fd = folder.MakeTemporary(proj_ + "/real/", ".tmp-", made);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  close(fd);
  EXPECT_TRUE(made.starts_with(proj_ + "/real/.tmp-")) << made;
  EXPECT_EQ(made.size(), (proj_ + "/real/.tmp-").size() + 6);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(made)));
  const int unnamed = folder.OpenUnnamed(proj_);
  ASSERT_GE(unnamed, 0) << std::strerror(errno);
  close(unnamed);
}

TEST_F(ProjectFolderTest, AMissingFolderIsMadeWhenAsked) {
  const std::string missing = top_ + "/made/project";
  EXPECT_FALSE(TProjectFolder(missing, false).IsOpen());
  const TProjectFolder folder(missing, true);
  ASSERT_TRUE(folder.IsOpen());
  EXPECT_TRUE(folder.MakeFolders(missing + "/a/b/"));
  EXPECT_TRUE(fs::is_directory(missing + "/a/b"));
  // Only a full path names a project folder.
  EXPECT_FALSE(TProjectFolder("relative/project", true).IsOpen());
  EXPECT_FALSE(fs::exists("relative"));
}

}  // namespace
}  // namespace platform
