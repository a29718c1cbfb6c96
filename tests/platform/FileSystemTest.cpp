#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/FileSystem.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quarrion-fs-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "sub");
    std::ofstream(dir_ / "file.txt") << "x";
    std::ofstream(dir_ / ".dotfile") << "x";
    fs::create_directory_symlink(dir_ / "sub", dir_ / "link-to-sub");
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(FileSystemTest, ListingReportsLinksAsLinks) {
  std::vector<TDirEntry> entries;
  ASSERT_TRUE(ListDirectory(dir_.string(), entries));
  std::map<std::string, TEntryKind> kinds;
  for (const auto& e : entries) kinds[e.Name] = e.Kind;
  const std::map<std::string, TEntryKind> want = {{"sub", TEntryKind::Directory},
                                                  {"file.txt", TEntryKind::File},
                                                  {".dotfile", TEntryKind::File},
                                                  {"link-to-sub", TEntryKind::SymbolicLink},
                                                  {"dangling", TEntryKind::SymbolicLink}};
  EXPECT_EQ(kinds, want);
}

TEST_F(FileSystemTest, ListingRefusesLinksAndMissingFolders) {
  std::vector<TDirEntry> entries{{"stale", TEntryKind::File}};
  EXPECT_FALSE(ListDirectory((dir_ / "link-to-sub").string(), entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(ListDirectory((dir_ / "missing").string(), entries));
  EXPECT_FALSE(ListDirectory((dir_ / "file.txt").string(), entries));
}

TEST_F(FileSystemTest, EntryKindsAndExistence) {
  EXPECT_EQ(GetEntryKind((dir_ / "link-to-sub").string()), TEntryKind::SymbolicLink);
  EXPECT_EQ(GetEntryKind((dir_ / "sub").string()), TEntryKind::Directory);
  EXPECT_EQ(GetEntryKind((dir_ / "missing").string()), std::nullopt);
  EXPECT_TRUE(DirectoryExists((dir_ / "link-to-sub").string()));
  EXPECT_FALSE(FileExists((dir_ / "sub").string()));
  EXPECT_TRUE(FileExists((dir_ / "file.txt").string()));
  EXPECT_FALSE(FileExists((dir_ / "dangling").string()));
  EXPECT_TRUE(ClearFileAttributes((dir_ / "file.txt").string()));
  EXPECT_FALSE(ClearFileAttributes((dir_ / "missing").string()));
}

TEST_F(FileSystemTest, DeletingALinkLeavesItsTarget) {
  EXPECT_TRUE(DeleteFile((dir_ / "link-to-sub").string()));
  EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
  EXPECT_FALSE(DeleteFile((dir_ / "sub").string()));
  EXPECT_TRUE(RemoveDirectory((dir_ / "sub").string()));
  EXPECT_FALSE(RemoveDirectory((dir_ / "sub").string()));
}

TEST_F(FileSystemTest, FileTimesLeftEmptyStayAsTheyWere) {
  using namespace std::chrono;
  const std::string file = (dir_ / "file.txt").string();
  const system_clock::time_point first{seconds{1000000000} + milliseconds{250}};
  const system_clock::time_point second{seconds{-86400}};  // before 1970 is a valid time
  ASSERT_TRUE(SetFileTimes(file, first, second));
  ASSERT_TRUE(SetFileTimes(file, std::nullopt, std::nullopt));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 250000000);
  EXPECT_EQ(st.st_mtim.tv_sec, -86400);
  EXPECT_FALSE(SetFileTimes((dir_ / "sub").string(), first, first));  // not a file to open for writing
}

}  // namespace
}  // namespace platform
