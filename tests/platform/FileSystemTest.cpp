/*
 * Tests the file system helpers in a fresh temporary folder holding a subfolder, a file, a dot
 * file, a link to the subfolder and a dangling link. Listing and kind queries report links as
 * links, while DirectoryExists follows them; deleting a link leaves its target; empty file times
 * are left alone. FindFiles is checked with several thread counts: it returns each matching
 * regular file once by full path, skips links and FIFOs, and hands any exception thrown by the
 * name test to the caller.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/FileSystem.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the string's buffer is passed writable and then
    // holds the folder's name.
    std::string pattern = (fs::temp_directory_path() / "quarrion-fs-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "sub");
    std::ofstream(dir_ / "file.txt") << "x";
    std::ofstream(dir_ / ".dotfile") << "x";
    // One link leads to a real folder and one to nothing, so tests can tell a link that resolves
    // from one that does not.
    fs::create_directory_symlink(dir_ / "sub", dir_ / "link-to-sub");
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  }
  // remove_all deletes links rather than what they point to, so nothing outside the folder is
  // removed.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(FileSystemTest, ListingReportsLinksAsLinks) {
  std::vector<TDirEntry> entries;
  ASSERT_TRUE(ListDirectory(dir_.string(), entries));
  std::map<std::string, TEntryKind> kinds;
  // Keying by name makes the order of the listing irrelevant; the dot file must be listed, and .
  // and .. must not be.
  for (const auto& e : entries) kinds[e.Name] = e.Kind;
  const std::map<std::string, TEntryKind> want = {{"sub", TEntryKind::Directory},
                                                  {"file.txt", TEntryKind::File},
                                                  {".dotfile", TEntryKind::File},
                                                  {"link-to-sub", TEntryKind::SymbolicLink},
                                                  {"dangling", TEntryKind::SymbolicLink}};
  EXPECT_EQ(kinds, want);
}

TEST_F(FileSystemTest, ListingRefusesLinksAndMissingFolders) {
  // The stale entry shows that a refused listing empties the vector instead of leaving old items.
  std::vector<TDirEntry> entries{{"stale", TEntryKind::File}};
  // A link to a folder is refused as a folder to list, just as a missing path and a plain file
  // are.
  EXPECT_FALSE(ListDirectory((dir_ / "link-to-sub").string(), entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(ListDirectory((dir_ / "missing").string(), entries));
  EXPECT_FALSE(ListDirectory((dir_ / "file.txt").string(), entries));
}

TEST_F(FileSystemTest, EntryKindsAndExistence) {
  EXPECT_EQ(GetEntryKind((dir_ / "link-to-sub").string()), TEntryKind::SymbolicLink);
  EXPECT_EQ(GetEntryKind((dir_ / "sub").string()), TEntryKind::Directory);
  EXPECT_EQ(GetEntryKind((dir_ / "missing").string()), std::nullopt);
  // DirectoryExists follows the link, while FileExists says no to a folder and to a link that
  // leads nowhere.
  EXPECT_TRUE(DirectoryExists((dir_ / "link-to-sub").string()));
  EXPECT_FALSE(FileExists((dir_ / "sub").string()));
  EXPECT_TRUE(FileExists((dir_ / "file.txt").string()));
  EXPECT_FALSE(FileExists((dir_ / "dangling").string()));
  EXPECT_TRUE(ClearFileAttributes((dir_ / "file.txt").string()));
  EXPECT_FALSE(ClearFileAttributes((dir_ / "missing").string()));
}

TEST_F(FileSystemTest, DeletingALinkLeavesItsTarget) {
  // The link goes and its folder stays; DeleteFile refuses a folder, which RemoveDirectory removes
  // only once.
  EXPECT_TRUE(DeleteFile((dir_ / "link-to-sub").string()));
  EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
  EXPECT_FALSE(DeleteFile((dir_ / "sub").string()));
  EXPECT_TRUE(RemoveDirectory((dir_ / "sub").string()));
  EXPECT_FALSE(RemoveDirectory((dir_ / "sub").string()));
}

TEST_F(FileSystemTest, FileTimesLeftEmptyStayAsTheyWere) {
  using namespace std::chrono;
  const std::string file = (dir_ / "file.txt").string();
  // The 250 ms must come back as 250000000 ns, and the second time lies before 1970 as a negative
  // second count.
  const system_clock::time_point first{seconds{1000000000} + milliseconds{250}};
  const system_clock::time_point second{seconds{-86400}};  // before 1970 is a valid time
  // The first time is the access time and the second the modification time, as the stat checks
  // below show.
  ASSERT_TRUE(SetFileTimes(file, first, second));
  // Two empty optionals must change nothing, so stat still sees the times set just before.
  ASSERT_TRUE(SetFileTimes(file, std::nullopt, std::nullopt));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 250000000);
  EXPECT_EQ(st.st_mtim.tv_sec, -86400);
  EXPECT_FALSE(SetFileTimes((dir_ / "sub").string(), first, first));  // not a file to open for writing
}

// The same files, whole paths, whatever the number of threads; nothing
// through a link, no FIFO, and a tree wider and deeper than the threads.
TEST_F(FileSystemTest, FindingFilesWalksEveryFolderOnceAndNoLink) {
  // outside holds a match that can be reached only through links.
  const fs::path outside = dir_ / "outside";
  const fs::path root = dir_ / "root";
  fs::create_directories(outside);
  std::ofstream(outside / "out.JX") << "x";
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) {
    fs::path folder = root;
    // i % 6 gives one to six levels of d folders, and each w folder is separate, so the tree is
    // wider and deeper than any thread count used.
    for (int depth = 0; depth <= i % 6; ++depth) folder /= "d" + std::to_string(depth);
    folder /= "w" + std::to_string(i);
    fs::create_directories(folder);
    std::ofstream(folder / "page.html") << "x";
    std::ofstream(folder / ("part" + std::to_string(i) + ".JX")) << "x";
    want.push_back((folder / ("part" + std::to_string(i) + ".JX")).string());
  }
  std::ofstream(root / "top.JX") << "x";
  want.push_back((root / "top.JX").string());
  // Both links live under root but lead out of it; neither out.JX nor link.JX may be returned.
  fs::create_directory_symlink(outside, root / "d0" / "away");
  fs::create_symlink(outside / "out.JX", root / "d0" / "link.JX");
  // pipe.JX has a wanted name but is a FIFO, so it must not appear.
  ASSERT_EQ(mkfifo((root / "pipe.JX").c_str(), 0600), 0);
  std::sort(want.begin(), want.end());

  const auto wanted = [](std::string_view name) { return name.ends_with(".JX"); };
  for (const unsigned threads : {1u, 3u, 8u}) {
    // The root is given with a trailing slash, and the results must still equal the paths built
    // without one.
    std::vector<std::string> found = FindFiles(root.string() + "/", wanted, threads);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, want) << threads << " threads";
  }
  // A missing root and a root that is a link both give an empty result, not an exception.
  EXPECT_TRUE(FindFiles((dir_ / "missing").string(), wanted, 4).empty());
  EXPECT_TRUE(FindFiles((root / "d0" / "away").string(), wanted, 4).empty())
      << "a link is no folder to look in";
}

// A failure on any thread of a search, a helper's or the caller's, reaches
// the caller as an exception once every thread has ended; the program goes on.
TEST_F(FileSystemTest, AFailureOnAnyThreadOfASearchReachesTheCaller) {
  const fs::path root = dir_ / "root";
  for (int i = 0; i < 64; ++i) {
    fs::create_directories(root / ("d" + std::to_string(i)));
    std::ofstream(root / ("d" + std::to_string(i)) / "page.html") << "x";
  }
  // The failing name sits once in a subfolder and once at the root, and each is tried with 1, 4
  // and 16 threads.
  std::ofstream(root / "d17" / "bad.JX") << "x";
  std::ofstream(root / "top-bad.JX") << "x";
  for (const char* bad : {"bad.JX", "top-bad.JX"}) {
    for (const unsigned threads : {1u, 4u, 16u}) {
      // The test throws on the bad name and wants no other file, so anything but the exception
      // fails the check.
      const auto wanted = [&](std::string_view name) {
        if (name == bad) throw std::runtime_error(std::string("cannot judge ") + bad);
        return false;
      };
      EXPECT_THROW(FindFiles(root.string(), wanted, threads), std::runtime_error) << bad << " " << threads;
    }
  }
}

}  // namespace
}  // namespace platform
