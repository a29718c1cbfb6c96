/*
 * Tests the general helpers: path and size formatting, time arithmetic, locale-dependent formats,
 * folder deletion, file times, free space and loading a shared library's registration entry.
 * TempDirTest gives each test a fresh private folder and makes it fully writable again before
 * removing it. LocaleTest restores the regional formats after each test so changed separators and
 * patterns do not leak. The last test builds small shared libraries with the system C compiler and
 * skips itself when none is available.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

#include "foundation/JX_utilities.h"
#include "platform/DateTime.h"
#include "platform/Locale.h"

// posix_spawnp below passes the process environment on, so the compiler sees the same PATH.
extern char** environ;

namespace quarrion {
namespace {

namespace fs = std::filesystem;

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quarrion-util-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place inside pattern's buffer, which is why the string is
    // copied into dir_ only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // Owner permissions are added back on every folder first, because a test removes write
    // permission and remove_all would otherwise fail on its contents.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto it = fs::recursive_directory_iterator(dir_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored))
      if (it->is_directory() && !it->is_symlink())
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }
  // Creates any missing parent folders, then writes content; returns the full path.
  fs::path Make(const fs::path& relative, const std::string& content = "x") {
    const fs::path full = dir_ / relative;
    fs::create_directories(full.parent_path());
    std::ofstream(full) << content;
    return full;
  }

  fs::path dir_;
};

// Restores the fixed regional formats after a test changed them.
class LocaleTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::ResetLocaleFormats(); }
};

TEST(JX_utilitiesTest, AddTrailingBackslashAddsOneSeparator) {
  // An empty path becomes "/", and a backslash is not taken as a separator, so a "/" is still
  // added after it.
  EXPECT_EQ(AddTrailingBackslash(""), "/");
  EXPECT_EQ(AddTrailingBackslash("/tmp"), "/tmp/");
  EXPECT_EQ(AddTrailingBackslash("/tmp/"), "/tmp/");
  EXPECT_EQ(AddTrailingBackslash("a\\"), "a\\/");
}

// A value of 1000 or more in one unit moves on to the next unit, dividing by 1024: 1000 / 1024 =
// 0.977, shown as 0.98 KB, and 1023 / 1024 = 0.999, which rounds to 1.00 KB.
TEST(JX_utilitiesTest, FormatSizePicksTheUnit) {
  const int64_t kGB = int64_t{1} << 30;
  const struct {
    int64_t Bytes;
    int MaxUnit;
    const char* Text;
  } cases[] = {
      {0, 2, "0 B"},
      {500, 2, "500.00 B"},
      {999, 2, "999.00 B"},
      // Four digits of bytes move on to KB, divided, not rounded up to 1.
      {1000, 2, "0.98 KB"},
      {1023, 2, "1.00 KB"},
      {1024, 2, "1.00 KB"},
      {1536, 2, "1.50 KB"},
      {1048576, 2, "1.00 MB"},
      {5000000, 2, "4.77 MB"},
      {5000000, 1, "4.77 MB"},
      {5000000, 0, "4882.81 KB"},
      {1000000000, 2, "953.67 MB"},
      {kGB, 2, "1.00 GB"},
      {kGB + kGB / 2, 2, "1.50 GB"},
      {kGB + kGB / 2, 3, "1.50 GB"},
      {4294967295, 3, "4.00 GB"},
      {5 * 1024 * kGB, 3, "5120.00 GB"},  // no unit beyond GB
      {1024 * kGB, 9, "1024.00 GB"},      // MaxUnit is capped at 3
      {500, -1, "500.00 B"},
      {5000, -1, "4.88 KB"},
  };
  // Other cases: MaxUnit 0 stops at KB, so 5000000 / 1024 = 4882.81 KB. 4294967295 bytes is just
  // under 4 GiB, which rounds to 4.00 GB. Zero is printed as "0 B" without decimals.
  for (const auto& c : cases)
    EXPECT_EQ(FormatSize(c.Bytes, c.MaxUnit), c.Text) << c.Bytes << " " << c.MaxUnit;
}

// Hours are not padded beyond two digits (360000 s = 100 h) and may reach 65535; anything larger
// or negative gives an empty string.
TEST(JX_utilitiesTest, SecondsToHMSStopsAtSixteenBitHours) {
  const struct {
    int64_t Seconds;
    const char* Text;
  } cases[] = {
      {0, "00:00:00"},
      {59, "00:00:59"},
      {3661, "01:01:01"},
      {360000, "100:00:00"},
      {int64_t{65535} * 3600 + 3599, "65535:59:59"},
      {int64_t{65536} * 3600, ""},
      {0xFFFFFFFF, ""},
      {int64_t{1} << 40, ""},
      {-1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SecondsToHMS(c.Seconds), c.Text) << c.Seconds;
}

TEST(JX_utilitiesTest, DivModRefusesWideQuotientsAndZero) {
  uint16_t q = 0, r = 0;
  DivMod(100, 7, q, r);
  EXPECT_EQ(q, 14);
  EXPECT_EQ(r, 2);
  // 65535 × 3 + 2 divided by 3 gives the largest quotient that fits 16 bits; 65536 × 3 would need
  // a 17-bit quotient and throws.
  DivMod(65535u * 3 + 2, 3, q, r);
  EXPECT_EQ(q, 65535);
  EXPECT_EQ(r, 2);
  EXPECT_THROW(DivMod(65536u * 3, 3, q, r), EIntOverflow);
  EXPECT_THROW(DivMod(1, 0, q, r), EDivByZero);
}

TEST_F(LocaleTest, IntToStrThousandsGroupsDigits) {
  const struct {
    int64_t Value;
    const char* Text;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {-999, "-999"},
      {-1000, "-1,000"},
      {123456, "123,456"},
      {-1234567, "-1,234,567"},
      {std::numeric_limits<int64_t>::max(), "9,223,372,036,854,775,807"},
      {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"},
  };
  // The int64 minimum is included because its magnitude has no positive int64, so it checks that
  // grouping avoids negating the value.
  for (const auto& c : cases) EXPECT_EQ(IntToStrThousands(c.Value), c.Text) << c.Value;

  platform::TLocaleFormats formats;
  formats.ThousandSeparator = "\xC2\xA0";  // a no-break space, two bytes
  // The separator comes from the current locale formats and may be more than one byte.
  platform::SetLocaleFormats(formats);
  EXPECT_EQ(IntToStrThousands(-1234567),
            "-1\xC2\xA0"
            "234\xC2\xA0"
            "567");
}

// The cases show that both picker formats drop ":ss". The 24-hour form turns h into H and keeps
// any AM/PM marker, while the AM/PM form replaces the marker with "tt" and falls back to 24-hour
// hours when the long format had none.
TEST_F(LocaleTest, PickerFormatsFollowTheSystemFormats) {
  const struct {
    const char* LongTime;
    const char* Time24;
    const char* TimeAmPm;
  } timeCases[] = {
      {"h:mm:ss AMPM", "H:mm AMPM", "h:mm tt"}, {"hh:mm:ss ampm", "HH:mm ampm", "hh:mm tt"},
      {"HH:mm:ss", "HH:mm", "HH:mm"},           {"h:mm:ss", "H:mm", "H:mm"},
      {"h.mm.ss", "H.mm.ss", "H.mm.ss"},  // no ":ss" to drop
  };
  for (const auto& c : timeCases) {
    platform::TLocaleFormats formats;
    formats.LongTimeFormat = c.LongTime;
    platform::SetLocaleFormats(formats);
    EXPECT_EQ(TimeFormat24(), c.Time24) << c.LongTime;
    EXPECT_EQ(TimeFormatAmPm(), c.TimeAmPm) << c.LongTime;
  }
  const struct {
    const char* ShortDate;
    const char* Single;
  } dateCases[] = {
      {"M/d/yyyy", "MM/dd/yyyy"}, {"MM/dd/yy", "MM/dd/yy"},   {"dd.MM.yyyy", "dd.MM.yyyy"},
      {"d-MMM-yy", "dd-MMM-yy"},  {"yyyy-M-d", "yyyy-MM-dd"}, {"yyyy", "yyyy"},
  };
  // Single letters M and d are doubled, while MMM, yy and yyyy pass through unchanged.
  for (const auto& c : dateCases) {
    platform::TLocaleFormats formats;
    formats.ShortDateFormat = c.ShortDate;
    platform::SetLocaleFormats(formats);
    EXPECT_EQ(ShortDateFormatSingle(), c.Single) << c.ShortDate;
  }
}

// Seconds and milliseconds are dropped first, then hours, minutes and seconds are added, possibly
// crossing into another day.
TEST(JX_utilitiesTest, IncTimeHMSDropsSecondsThenAdds) {
  using platform::EncodeDateTime;
  const TDateTime start = EncodeDateTime(2024, 5, 6, 10, 20, 30, 400);
  const struct {
    TDateTime From;
    int H, M, S;
    TDateTime Want;
  } cases[] = {
      {start, 0, 0, 0, EncodeDateTime(2024, 5, 6, 10, 20, 0)},
      {start, 1, 30, 15, EncodeDateTime(2024, 5, 6, 11, 50, 15)},
      {start, 20, 0, 0, EncodeDateTime(2024, 5, 7, 6, 20, 0)},
      {start, 0, -21, 0, EncodeDateTime(2024, 5, 6, 9, 59, 0)},
      {EncodeDateTime(2024, 5, 6, 23, 59, 59, 999), 0, 0, 0, EncodeDateTime(2024, 5, 6, 23, 59, 0)},
      // A hair below midnight is midnight, not 23:59.
      {EncodeDateTime(2024, 5, 7, 0, 0, 0) - 1e-10, 0, 0, 0, EncodeDateTime(2024, 5, 7, 0, 0, 0)},
      // Before 1899-12-30 the fraction still counts forward within its day.
      {-1.25, 20, 0, 0, EncodeDateTime(1899, 12, 30, 2, 0, 0)},
      {-1.75 - 30.0 / 86400, 0, 0, 0, -1.75},
  };
  // Worked example: -1.25 is day -1 at 06:00 (the fraction counts forward), and adding 20 h gives
  // 26:00, which is 02:00 on day 0. Similarly -1.75 minus 30 s is day -1 at 18:00:30, and dropping
  // the seconds gives back -1.75.
  for (const auto& c : cases) EXPECT_NEAR(IncTimeHMS(c.From, c.H, c.M, c.S), c.Want, 1e-9) << c.From;
}

// Matching is exact and case-sensitive; any unrecognised name, including the empty one, gives 1.
TEST(JX_utilitiesTest, ShortMonthToNumberMatchesExactly) {
  const struct {
    const char* Name;
    int Number;
  } cases[] = {{"Jan", 1}, {"Feb", 2},      {"Jun", 6}, {"Dec", 12}, {"dec", 1},
               {"DEC", 1}, {"December", 1}, {"", 1},    {"Sep", 9}};
  for (const auto& c : cases) EXPECT_EQ(ShortMonthToNumber(c.Name), c.Number) << c.Name;
}

TEST(JX_utilitiesTest, SmallFixedAnswers) {
  const auto block = NewDownloadBlock();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->Download, nullptr);
  EXPECT_EQ(block->ListItem, nullptr);
  EXPECT_EQ(block->TreeNode, nullptr);
  EXPECT_EQ(IfThenStr(true, "a", "b"), "a");
  EXPECT_EQ(IfThenStr(false, "a", "b"), "b");
  EXPECT_FALSE(IsScheduleSet());
  EXPECT_TRUE(HangUpAutodial());
}

// Links are removed as links: neither the folder link, the file link nor the dangling link is
// followed, so files outside the tree survive.
TEST_F(TempDirTest, DeleteFolderRemovesDotFoldersButNeverFollowsLinks) {
  const fs::path root = dir_ / "project";
  Make("project/index.html");
  Make("project/.hidden");
  Make("project/site/page.html");
  Make("project/site/.well-known/file");
  Make("project/.git/objects/x");
  const fs::path outside = dir_ / "outside";
  const fs::path keep = Make("outside/keep.txt", "precious");
  const fs::path keepFile = Make("lonely.txt", "precious");
  fs::create_directory_symlink(outside, root / "site" / "link-to-folder");
  fs::create_symlink(keepFile, root / "link-to-file");
  fs::create_symlink(dir_ / "nowhere", root / "dangling");

  EXPECT_TRUE(DeleteFolder(root.string(), true));
  // symlink_status also catches a leftover link, which plain exists would treat as missing if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  EXPECT_TRUE(fs::exists(keep));
  EXPECT_TRUE(fs::exists(keepFile));
  std::ifstream in(keep);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "precious");
}

TEST_F(TempDirTest, DeleteFolderOnALinkRemovesOnlyTheLink) {
  const fs::path target = dir_ / "target";
  Make("target/file");
  const fs::path link = dir_ / "link";
  fs::create_directory_symlink(target, link);
  // Even with a trailing "/", which would normally resolve through the link, only the link itself
  // goes.
  EXPECT_TRUE(DeleteFolder(link.string() + "/", true));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(target / "file"));
}

TEST_F(TempDirTest, DeleteFolderWithoutRecursionKeepsSubFolders) {
  Make("p/a.txt");
  Make("p/sub/b.txt");
  // Without recursion, only the files directly inside are removed; the subfolder and its contents
  // stay.
  EXPECT_TRUE(DeleteFolder((dir_ / "p").string(), false));
  EXPECT_FALSE(fs::exists(dir_ / "p" / "a.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "p" / "sub" / "b.txt"));
  // Nothing there is nothing left to delete.
  EXPECT_TRUE(DeleteFolder((dir_ / "missing").string(), true));
}

// Root ignores folder permissions, so the failure could not be produced.
TEST_F(TempDirTest, DeleteFolderReportsAFileItCouldNotRemove) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  Make("p/locked/a.txt");
  Make("p/z.txt");
  // Without write permission on "locked", a.txt cannot be unlinked, so DeleteFolder must return
  // false; TearDown restores the permission.
  fs::permissions(dir_ / "p" / "locked", fs::perms::owner_write, fs::perm_options::remove);
  EXPECT_FALSE(DeleteFolder((dir_ / "p").string(), true));
  EXPECT_TRUE(fs::exists(dir_ / "p" / "locked" / "a.txt"));
}

// Seconds since 1970 of a file's modification and access times.
std::pair<int64_t, int64_t> TimesOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return {st.st_mtim.tv_sec, st.st_atim.tv_sec};
}

TEST_F(TempDirTest, SetFileTimesTakesUtcAndSkipsUnknownTimes) {
  // A zone far from UTC shows any local-time reading.
  const char* oldTz = std::getenv("TZ");
  const std::optional<std::string> savedTz = oldTz ? std::optional<std::string>(oldTz) : std::nullopt;
  // In POSIX TZ syntax "XST-9" is nine hours ahead of UTC, so any local-time reading would shift
  // the results by 32400 s.
  setenv("TZ", "XST-9", 1);
  tzset();

  const fs::path file = Make("page.html");
  const TDateTime modified = platform::EncodeDateTime(2001, 2, 3, 4, 5, 6);
  const TDateTime accessed = platform::EncodeDateTime(2002, 3, 4, 5, 6, 7);
  EXPECT_TRUE(SetFileTimes(file.string(), modified, modified, accessed));
  // 2001-01-01 is 978307200 s; adding 33 days (2851200 s) and 04:05:06 (14706 s) gives 981173106,
  // the value for the given time read as UTC.
  EXPECT_EQ(TimesOf(file), std::make_pair(int64_t{981173106}, int64_t{1015218367}));

  // Unknown (0 or below) leaves each time as it was, never 1899.
  EXPECT_TRUE(SetFileTimes(file.string(), 0, 0, -1));
  EXPECT_EQ(TimesOf(file), std::make_pair(int64_t{981173106}, int64_t{1015218367}));
  EXPECT_TRUE(SetFileTimes(file.string(), 0, -3.5, accessed + 1));
  // The first two times are not positive and are left alone; accessed + 1 is one day later, adding
  // 86400 s to the access time.
  EXPECT_EQ(TimesOf(file), std::make_pair(int64_t{981173106}, int64_t{1015218367 + 86400}));

  EXPECT_FALSE(SetFileTimes((dir_ / "missing").string(), modified, modified, modified));

  // Puts TZ back and calls tzset again so later tests use the original zone.
  if (savedTz) {
    setenv("TZ", savedTz->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(TempDirTest, DiskFreeOfTellsTheFileSystemOrMinusOne) {
  EXPECT_GT(DiskFreeOf(dir_.string()), 0);
  // An empty or missing path gives -1 instead of a size.
  EXPECT_EQ(DiskFreeOf(""), -1);
  EXPECT_EQ(DiskFreeOf((dir_ / "missing").string()), -1);
}

// Builds a one-function shared library with the system's C compiler.
std::optional<fs::path> BuildLibrary(const fs::path& dir, const std::string& name,
                                     const std::string& source) {
  // Writes the source beside the library and runs "cc" found through PATH; any spawn failure or
  // nonzero compiler exit gives nullopt.
  const fs::path src = dir / (name + ".c");
  const fs::path lib = dir / (name + ".so");
  std::ofstream(src) << source;
  std::vector<std::string> args = {"cc", "-shared", "-fPIC", "-o", lib.string(), src.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cc", nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return lib;
}

TEST_F(TempDirTest, RegisterComDllCallsTheRegistrationEntry) {
  // A missing file and a file that is not a library both give 1 without needing a compiler.
  EXPECT_EQ(RegisterComDll((dir_ / "missing.so").string()), 1);
  EXPECT_EQ(RegisterComDll(Make("not-a-library.so", "text").string()), 1);

  const auto good = BuildLibrary(dir_, "good", "int DllRegisterServer(void) { return 0; }\n");
  const auto failing =
      BuildLibrary(dir_, "failing", "int DllRegisterServer(void) { return (int)0x80004005u; }\n");
  const auto without = BuildLibrary(dir_, "without", "int SomethingElse(void) { return 0; }\n");
  // The two expectations above have already run before this skip.
  if (!good || !failing || !without) GTEST_SKIP() << "no C compiler to build test libraries";
  // 0 only when the library loads, exports DllRegisterServer and that returns 0; a nonzero return
  // or a missing entry gives 1.
  EXPECT_EQ(RegisterComDll(good->string()), 0);
  EXPECT_EQ(RegisterComDll(failing->string()), 1);
  EXPECT_EQ(RegisterComDll(without->string()), 1);
}

}  // namespace
}  // namespace quarrion
