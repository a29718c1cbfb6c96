/*
 * Drives ParseFtpListLine over directory-listing lines in Unix, DOS, EPLF, numeric, owner-size and
 * VMS layouts, and checks the TFtpDirEntry each one produces. Most tests build a table of
 * TListCase rows and hand each row to ExpectEntry. ExpectEntry parses the line, compares name,
 * size, kind and link flag, and checks owner, attributes, date and time unless the row marks them
 * unchecked. Dates without a year are resolved against the current clock by the same rule the
 * parser applies, so those rows hold on any run date. Further tests cover refused lines,
 * impossible calendar values, saturation and truncation, and the shared month table while it is
 * freed and rebuilt under several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "net/uFtpListParser.h"
#include "platform/DateTime.h"

namespace quarrion {
namespace {

using namespace std::string_literals;

// Sentinel for Year or Hour. The entry must report HasDate or HasTime false, and the row's other
// date or time fields are then not compared: Month and Day when Year is kNone, Minute when Hour is
// kNone.
constexpr int kNone = -99;     // field not checked
// Sentinel for Year only. ExpectEntry replaces it with TodayYear(Month, Day), so rows that list a
// month and day without a year pass whatever day the tests run.
constexpr int kNowYear = -98;  // this year or last, by the 31-day rule

// One expected parse result. Owner and Attributes default to "*", which ExpectEntry reads as not
// checked. Size and IsDirectory are always compared, so a row must give the exact value, such as
// -1 for a DOS <DIR> entry or -2 for an EPLF line with no size fact.
struct TListCase {
  const char* Title;
  std::string Line;
  std::string Name;
  int64_t Size;
  bool IsDirectory;
  int Year, Month, Day;
  int Hour, Minute;  // Hour kNone: HasTime false
  std::string Owner = "*";
  std::string Attributes = "*";
  bool IsLink = false;
};

// Gives the year a month/day without a year must get. Each date scores month*31+day and is
// compared with today's score plus one. With today on 10 March the limit is 3*31+10+1 = 104. 11
// March scores 104 and stays this year, 12 January scores 43 and stays this year, and 31 December
// scores 403 and falls to last year.
int TodayYear(int month, int day) {
  int y, m, d;
  platform::DecodeDate(platform::Now(), y, m, d);
  return (m * 31 + d + 1) < (month * 31 + day) ? y - 1 : y;
}

// Parses one row and compares every field the row fixes. SCOPED_TRACE names the row in any
// failure. The ASSERT leaves only this helper when a line is refused, so field checks never run on
// an unparsed entry and the caller's loop goes on to the next row.
void ExpectEntry(const TListCase& c) {
  SCOPED_TRACE(c.Title);
  TFtpDirEntry e;
  ASSERT_TRUE(ParseFtpListLine(c.Line, e));
  EXPECT_EQ(e.Name, c.Name);
  EXPECT_EQ(e.Size, c.Size);
  EXPECT_EQ(e.IsDirectory, c.IsDirectory);
  EXPECT_EQ(e.IsLink, c.IsLink);
  if (c.Owner != "*") {
    EXPECT_EQ(e.Owner, c.Owner);
  }
  if (c.Attributes != "*") {
    EXPECT_EQ(e.Attributes, c.Attributes);
  }
  if (c.Year == kNone) {
    EXPECT_FALSE(e.Date.HasDate);
  } else {
    EXPECT_TRUE(e.Date.HasDate);
    EXPECT_EQ(e.Date.Year, c.Year == kNowYear ? TodayYear(c.Month, c.Day) : c.Year);
    EXPECT_EQ(e.Date.Month, c.Month);
    EXPECT_EQ(e.Date.Day, c.Day);
  }
  if (c.Hour == kNone) {
    EXPECT_FALSE(e.Date.HasTime);
  } else {
    EXPECT_TRUE(e.Date.HasTime);
    EXPECT_EQ(e.Date.Hour, c.Hour);
    EXPECT_EQ(e.Date.Minute, c.Minute);
  }
}

// Unix-style rows, including variants the Unix reading tolerates: a missing group, owners of
// several words, a "folder" field in place of link count and owner, a mode split after its type
// letter, a size glued to the group, thousands separators, and ISO, day-first and month/day dates.
// For a symlink the name stops before " -> ", IsLink is set and IsDirectory is expected true. Only
// one trailing '*' or '/' is removed from a name.
TEST(uFtpListParser, UnixLines) {
  // When checked, Owner holds the words between the link count and the size, joined by single
  // blanks ("owner    group" gives "owner group"). The "folder" row expects "folder " with a
  // trailing blank. Attributes keep the mode as written, blank included in "d rwxr-xr-x".
  const TListCase cases[] = {
      {"time, this or last year", "drwxr-xr-x   2 owner    group        4096 Jan 12 10:30 docs", "docs", 4096,
       true, kNowYear, 1, 12, 10, 30, "owner group", "drwxr-xr-x"},
      {"year instead of time", "drwxr-xr-x   2 owner    group        4096 Jan 12  2004 docs", "docs", 4096,
       true, 2004, 1, 12, kNone, 0},
      {"late in the year", "-rw-r--r--   1 owner    group          17 Dec 31 23:59 late.txt", "late.txt", 17,
       false, kNowYear, 12, 31, 23, 59},
      {"symbolic link", "lrwxrwxrwx   1 root     root           11 Feb  3  2004 link -> target", "link", 11,
       true, 2004, 2, 3, kNone, 0, "root root", "lrwxrwxrwx", true},
      {"no group", "-rw-r--r--   1 ftp   512 Mar 5  1999 a.txt", "a.txt", 512, false, 1999, 3, 5, kNone, 0,
       "ftp"},
      {"numeric owner and group", "-rw-r--r--   1 0 0   99 Apr 1 2010 x", "x", 99, false, 2010, 4, 1, kNone,
       0, "0 0"},
      {"owner of several words", "-rw-r--r--   1 John Smith staff 1234 May 6 2001 cv.doc", "cv.doc", 1234,
       false, 2001, 5, 6, kNone, 0, "John Smith staff"},
      {"folder in place of link count and owner",
       "drwxrwxrwx               folder        2 May 10  1996 network", "network", 2, true, 1996, 5, 10,
       kNone, 0, "folder "},
      {"mode split after its type letter", "d rwxr-xr-x owner group 4096 Jun 1 2004 pub", "pub", 4096, true,
       2004, 6, 1, kNone, 0, "owner group", "d rwxr-xr-x"},
      {"size glued to the group", "-rw-r--r-- 1 user group12345 Jul 4 2003 f", "f", 12345, false, 2003, 7, 4,
       kNone, 0, "user group"},
      {"size with thousands separators", "-rw-r--r-- 1 user 1,234,567 Aug 9 2002 big.iso", "big.iso", 1234567,
       false, 2002, 8, 9, kNone, 0, "user"},
      {"ISO date and time", "-rw-r--r--   1 user group 100 2004-03-15 10:20 file", "file", 100, false, 2004,
       3, 15, 10, 20},
      {"ISO date, month and day swapped", "-rw-r--r--   1 user group 100 2004-15-03 10:20 file", "file", 100,
       false, 2004, 3, 15, 10, 20},
      {"day first, year last", "-rw-r--r--   1 user group 100 15-03-2004 10:20 file", "file", 100, false,
       2004, 3, 15, 10, 20},
      {"month and day only", "-rw-r--r--   1 user group 100 01/12 10:20 file", "file", 100, false, kNowYear,
       1, 12, 10, 20},
      {"day before month, German", "-rw-r--r--   1 user group 100 12. M\xE4r 2004 file", "file", 100, false,
       2004, 3, 12, kNone, 0},
      {"day with a comma", "-rw-r--r--   1 user group 100 Sep 7, 2005 file", "file", 100, false, 2005, 9, 7,
       kNone, 0},
      {"upper-case month", "-rw-r--r--   1 user group 100 OCT 7 2005 file", "file", 100, false, 2005, 10, 7,
       kNone, 0},
      {"name with blanks", "-rw-r--r-- 1 u g 10 Nov 1 2004 my file.txt", "my file.txt", 10, false, 2004, 11,
       1, kNone, 0},
      {"executable mark dropped", "-rwxr-xr-x 1 u g 10 Nov 1 2004 run.sh*", "run.sh", 10, false, 2004, 11, 1,
       kNone, 0},
      {"only one trailing mark dropped", "drwxr-xr-x 1 u g 10 Nov 1 2004 dir//", "dir/", 10, true, 2004, 11,
       1, kNone, 0},
  };
  // Each row is checked on its own, so one refused line fails only that row.
  for (const auto& c : cases) ExpectEntry(c);
}

// DOS/IIS rows: date, time with an optional AM/PM suffix, <DIR> or a size, then the rest of the
// line as the name with its blanks. 12AM and a bare 12 give hour 0, 12PM stays 12, and 02:30PM
// gives 14. Years 99, 05 and the three-digit 105 give 1999, 2005 and 2005. A <DIR> entry reports
// size -1, and only the upper-case form marks a directory; "<dir>" is read as size 0.
TEST(uFtpListParser, DosLines) {
  const TListCase cases[] = {
      {"directory, PM", "01-15-05  02:30PM       <DIR>          Images", "Images", -1, true, 2005, 1, 15, 14,
       30},
      {"file, AM, separators", "01-15-2005  11:05AM        1,234,567 setup.exe", "setup.exe", 1234567, false,
       2005, 1, 15, 11, 5},
      {"12 AM is hour 0", "12-31-99  12:05AM   100 a b.txt", "a b.txt", 100, false, 1999, 12, 31, 0, 5},
      {"12 PM stays 12", "12-31-99  12:05PM   100 noon", "noon", 100, false, 1999, 12, 31, 12, 5},
      {"12 without a suffix is hour 0", "12-31-99  12:05   100 x", "x", 100, false, 1999, 12, 31, 0, 5},
      {"24-hour time", "12-31-99  23:59   100 x", "x", 100, false, 1999, 12, 31, 23, 59},
      {"day first with dots", "15.01.2005 14:30 100 x", "x", 100, false, 2005, 1, 15, 14, 30},
      {"four-digit year first", "2005-01-15 14:30 <DIR> sub dir", "sub dir", -1, true, 2005, 1, 15, 14, 30},
      {"three-digit year", "01/15/105 1:00 7 y", "y", 7, false, 2005, 1, 15, 1, 0},
      {"<dir> in lower case is a size", "01-15-05 02:30PM <dir> z", "z", 0, false, 2005, 1, 15, 14, 30},
  };
  for (const auto& c : cases) ExpectEntry(c);
}

// EPLF rows: '+', comma-separated facts up to a tab, then a name that may itself hold tabs. "/"
// marks a directory, "s" gives the size, "up" gives the mode kept as Attributes with Owner empty,
// and "m" gives a time in seconds (825718503 decodes to 1 March 1996 22:15). Without an s fact the
// size is -2. Text after the last comma, like "/" in "+s5,/", is not read as a fact. A time past
// year 9999 leaves HasDate false rather than refusing the line.
TEST(uFtpListParser, EplfLines) {
  const TListCase cases[] = {
      {"file with size, mode and time", "+i8388621.48594,m825718503,r,s280,up644,\tdjb.html", "djb.html", 280,
       false, 1996, 3, 1, 22, 15, "", "644"},
      {"directory without size", "+i8388621.29609,m824255902,/,\tdev", "dev", -2, true, 1996, 2, 13, 23, 58},
      {"no facts at all", "+\tplain", "plain", -2, false, kNone, 0, 0, kNone, 0},
      {"text after the last comma is not a fact", "+s5,/\tname with\ttab", "name with\ttab", 5, false, kNone,
       0, 0, kNone, 0},
      {"time beyond year 9999 leaves the date unknown", "+m99999999999999,s1,\tfar", "far", 1, false, kNone,
       0, 0, kNone, 0},
  };
  for (const auto& c : cases) ExpectEntry(c);
}

// Rows that start with a number, in three shapes. (a) mode, link count, owner, size and a seconds
// time: 040755 is a directory, 100644 a file, and 1108384372 decodes to 14 February 2005 12:32.
// (b) size, month name, day, year and time, where a trailing '/' or '\' marks a directory and is
// removed from the name. (c) size, DIR or attribute letters, date and time.
TEST(uFtpListParser, NumericLines) {
  const TListCase cases[] = {
      {"octal mode, directory", "040755 2 0 512 1108384372 pub", "pub", 512, true, 2005, 2, 14, 12, 32, "*",
       "040755"},
      {"octal mode, file", "100644 1 1000 2829 1108384372 readme.txt", "readme.txt", 2829, false, 2005, 2, 14,
       12, 32, "*", "100644"},
      {"size, month, day, year", "1234 Jan 15, 2005 14:30 read me.txt", "read me.txt", 1234, false, 2005, 1,
       15, 14, 30},
      {"two-digit year, directory by slash", "512 Mar 3 99 9:05 pub/", "pub", 512, true, 1999, 3, 3, 9, 5},
      {"backslash marks a directory", "0 Mar 3 04 9:05 win\\", "win", 0, true, 2004, 3, 3, 9, 5},
      {"OS/2 style directory", "     0           DIR   01-15-05   14:30  Images", "Images", 0, true, 2005, 1,
       15, 14, 30},
      {"OS/2 style file with attributes", "345      A          12-30-99   23:59  file.txt", "file.txt", 345,
       false, 1999, 12, 30, 23, 59},
  };
  for (const auto& c : cases) ExpectEntry(c);
}

// Owner, size, date, time, one more field, then the name. A trailing '/' marks a directory and is
// cut off, and a PM suffix is honoured, so 10:30PM gives 22:30.
TEST(uFtpListParser, OwnerSizeDateTimeLines) {
  const TListCase cases[] = {
      {"file", "owner 1234 01-15-2005 10:30 x name.txt", "name.txt", 1234, false, 2005, 1, 15, 10, 30,
       "owner"},
      {"directory by slash", "owner 0 01-15-2005 10:30PM x sub/", "sub", 0, true, 2005, 1, 15, 22, 30,
       "owner"},
  };
  for (const auto& c : cases) ExpectEntry(c);
}

// VMS rows: name;version, size in blocks (the part before any '/'), day-MONTH-year, time with
// optional seconds, owner in brackets and protection in parentheses. Size is blocks times 512: 1/3
// gives 512, 5 gives 2560, 2 gives 1024. Only an upper-case ".DIR" marks a directory and is cut
// from the name, so "A.DIR;1" reports "A;1". Brackets and parentheses are stripped from filled
// fields, but empty "[]" and "()" are kept as written.
TEST(uFtpListParser, VmsLines) {
  const TListCase cases[] = {
      {"directory", "A.DIR;1        1/3        12-MAR-2001 10:20:30  [OWNER]  (RWED,RWED,RE,)", "A;1", 512,
       true, 2001, 3, 12, 10, 20, "OWNER", "RWED,RWED,RE,"},
      {"file", "README.TXT;4   5   2-JUN-1999 09:05  [GROUP,OWNER] (RWED,RWED,RE,RE)", "README.TXT;4", 2560,
       false, 1999, 6, 2, 9, 5, "GROUP,OWNER", "RWED,RWED,RE,RE"},
      {"lower-case dir suffix is a plain name", "a.dir;1 2 1-JAN-2000 0:00 [] ()", "a.dir;1", 1024, false,
       2000, 1, 1, 0, 0, "[]", "()"},
  };
  for (const auto& c : cases) ExpectEntry(c);
}

// Checks the no-year rule against the clock. Lines dated 0, 1, 2 and 40 days from now must get the
// year the TodayYear formula gives. Today and tomorrow must also get the current year directly.
TEST(uFtpListParser, UnixYearRuleUsesTomorrowAsTheLimit) {
  // Dates up to tomorrow are this year; later ones are from last year.
  int y, m, d;
  const platform::TDateTime now = platform::Now();
  platform::DecodeDate(now, y, m, d);
  const char* kNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int offset : {0, 1, 2, 40}) {
    int ly, lm, ld;
    platform::DecodeDate(now + offset, ly, lm, ld);
    // The line carries a time instead of a year, so the parser must choose the year itself.
    const std::string line = "-rw-r--r-- 1 u g 1 "s + kNames[lm - 1] + " " + std::to_string(ld) + " 08:00 f";
    TFtpDirEntry e;
    ASSERT_TRUE(ParseFtpListLine(line, e)) << line;
    const int expected = (m * 31 + d + 1) < (lm * 31 + ld) ? y - 1 : y;
    EXPECT_EQ(e.Date.Year, expected) << line;
    // The direct check is skipped when tomorrow already falls in the next calendar year, because
    // the listed date's own year then differs from y.
    if (offset <= 1 && ly == y) {
      EXPECT_EQ(e.Date.Year, y) << line;
    }
  }
}

// LookupListMonth accepts names and abbreviations in several languages in any ASCII case,
// two-digit numbers 01 to 12, and a name followed by one digit ("oct0", "dec2"). It returns 0 for
// anything else, including the empty token and a longer prefix such as "janu".
TEST(uFtpListParser, MonthTableKnowsEveryLanguage) {
  const struct {
    std::string token;
    int month;
  } cases[] = {
      {"jan", 1},
      {"JUNE", 6},
      {"Sept", 9},
      {"01", 1},
      {"12", 12},
      {"m\xE4r", 3},
      {"M\xE4RZ", 3},
      {"juni", 6},
      {"ott", 10},
      {"nbre", 11},
      {"f\xE9vr", 2},
      {"ao\xFBt", 8},
      {"d\xE9"
       "c",
       12},
      {"pa\x9F", 10},
      {"mrt", 3},
      {"\xFF\xED\xE2", 1},
      {"\xE4\xE5\xEA", 12},
      {"oct0", 10},
      {"dec2", 12},
      {"ab", 4},
      // misses: unknown words, numbers out of range, upper-case Cyrillic (only
      // ASCII letters are folded), the empty token
      {"xyz", 0},
      {"13", 0},
      {"00", 0},
      {"\xDF\xCD\xC2", 0},
      {"", 0},
      {"janu", 0},
  };
  // Built explicitly before the lookups; the next test shows that a lookup also rebuilds a freed
  // table.
  InitMonthTable();
  for (const auto& c : cases) EXPECT_EQ(LookupListMonth(c.token), c.month) << c.token;
}

// The month table is shared by all parsing. A lookup right after FreeMonthTable must rebuild it.
// Four threads must then keep reading "Feb" as month 2 while thread 0 frees and rebuilds the
// table.
TEST(uFtpListParser, MonthTableSurvivesFreeAndParsesAcrossThreads) {
  FreeMonthTable();
  EXPECT_EQ(LookupListMonth("dez"), 12);  // rebuilt on demand
  InitMonthTable();
  std::vector<std::thread> threads;
  // Atomic because all four threads add to it at once.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 500; ++i) {
        TFtpDirEntry e;
        if (!ParseFtpListLine("-rw-r--r-- 1 u g 5 Feb 3 2004 x", e) || e.Date.Month != 2) ++failures;
        // Only thread 0 replaces the table, five times in its 500 iterations, so the other threads
        // parse while the table is torn down and rebuilt.
        if (t == 0 && i % 100 == 0) {
          FreeMonthTable();
          InitMonthTable();
        }
      }
    });
  }
  // All threads are joined before the count is read, so every failure is included.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Lines that no layout accepts. These include a "total" header, lines missing a name, date or time
// colon, and DOS hour 0, which is refused even though a bare 12:05 yields hour 0. They also
// include EPLF lines with no tab or nothing after it, and VMS lines without protection or with
// non-digit blocks.
TEST(uFtpListParser, RefusedLines) {
  const struct {
    const char* title;
    std::string line;
  } cases[] = {
      {"empty", ""},
      {"blanks only", " \t  "},
      {"total line", "total 123"},
      {"unix without name", "-rw-r--r-- 1 u g 10 Nov 1 2004"},
      {"unix without date", "-rw-r--r-- 1 u g 10"},
      {"unix with unknown month", "-rw-r--r-- 1 u g 10 Foo 1 2004 x"},
      {"unix with year 0", "-rw-r--r-- 1 u g 10 Nov 1 0 x"},
      {"unix with two years", "-rw-r--r-- 1 u g 10 2004-11-01 2004 x"},
      {"unix name that is only a slash", "drwxr-xr-x 1 u g 10 Nov 1 2004 /"},
      {"dos hour 0", "01-15-05 00:30 100 x"},
      {"dos hour 25", "01-15-05 25:30 100 x"},
      {"dos minute 60", "01-15-05 10:60 100 x"},
      {"dos month 13", "13-15-05 10:30 100 x"},
      {"dos day 32", "01-32-05 10:30 100 x"},
      {"dos year below 1900 first", "1899-01-15 10:30 100 x"},
      {"dos without name", "01-15-05 10:30 100"},
      {"dos time without colon", "01-15-05 1030 100 x"},
      {"dos colon last", "01-15-05 10: 100 x"},
      {"eplf without tab", "+s10,x"},
      {"eplf with nothing after the tab", "+s10,\t"},
      {"numeric (b) day 0", "1234 Jan 0 2005 14:30 x"},
      {"numeric (b) hour 0", "1234 Jan 1 2005 0:30 x"},
      {"numeric (c) bad date", "0 DIR 99-99-99 14:30 x"},
      {"numeric (c) without time", "0 DIR 01-15-05 x"},
      {"owner-size name only a slash", "owner 0 01-15-2005 10:30 x /"},
      {"vms month unknown", "A;1 1 12-FOO-2001 10:20 [O] (R)"},
      {"vms without protection", "A;1 1 12-MAR-2001 10:20 [O]"},
      {"vms blocks not digits", "A;1 x/3 12-MAR-2001 10:20 [O] (R)"},
  };
  for (const auto& c : cases) {
    TFtpDirEntry e;
    // The entry starts with a stale name; a refusal must leave Name empty, so a failed parse
    // clears what the caller passed in.
    e.Name = "stale";
    EXPECT_FALSE(ParseFtpListLine(c.line, e)) << c.title << ": " << e.Name;
    EXPECT_TRUE(e.Name.empty()) << c.title;
  }
}

TEST(uFtpListParser, ImpossibleDatesAndTimesRefuseTheLayout) {
  // Every line would be accepted with a real date in its place; no other
  // layout reads any of them, so the whole line is refused.
  const struct {
    const char* title;
    std::string line;
  } cases[] = {
      // Unix, NetWare and Mac lines share the Unix reading.
      {"unix 31 February", "-rw-r--r-- 1 u g 10 Feb 31 2004 x"},
      {"unix 30 February, no year", "-rw-r--r-- 1 u g 10 Feb 30 10:30 x"},
      {"unix 29 February, common year", "-rw-r--r-- 1 u g 10 Feb 29 2003 x"},
      {"unix 29 February 1900", "-rw-r--r-- 1 u g 10 Feb 29 1900 x"},
      {"unix 31 April", "-rw-r--r-- 1 u g 10 Apr 31 2004 x"},
      {"unix day 0", "-rw-r--r-- 1 u g 10 Jan 0 2004 x"},
      {"unix day 99", "-rw-r--r-- 1 u g 10 Jan 99 10:30 x"},
      {"unix day that wraps to 12 in 32 bits", "-rw-r--r-- 1 u g 10 Jan 4294967308 2004 x"},
      {"unix hour that wraps to 10 in 32 bits", "-rw-r--r-- 1 u g 10 Jan 12 4294967306:00 x"},
      {"unix day huge", "-rw-r--r-- 1 u g 10 Jan 99999999999999999999999 2004 x"},
      {"unix 25:99", "-rw-r--r-- 1 u g 10 Jan 12 25:99 x"},
      {"unix hour 24", "-rw-r--r-- 1 u g 10 Jan 12 24:00 x"},
      {"unix minute 60", "-rw-r--r-- 1 u g 10 Jan 12 10:60 x"},
      {"unix time without digits", "-rw-r--r-- 1 u g 10 Jan 12 ab:cd x"},
      {"unix hour huge", "-rw-r--r-- 1 u g 10 Jan 12 99999999999999999999:00 x"},
      {"unix year past 9999", "-rw-r--r-- 1 u g 10 Jan 12 10000 x"},
      {"unix year huge", "-rw-r--r-- 1 u g 10 Jan 1 99999999999 x"},
      {"unix ISO month 13 and day 13", "-rw-r--r-- 1 u g 10 2004-13-13 10:20 x"},
      {"unix ISO 31 June", "-rw-r--r-- 1 u g 10 2004-06-31 10:20 x"},
      {"unix ISO 29 February 2100", "-rw-r--r-- 1 u g 10 2100-02-29 10:20 x"},
      {"unix day-first 30 February", "-rw-r--r-- 1 u g 10 30-02-2004 10:20 x"},
      {"unix month and day 02/30", "-rw-r--r-- 1 u g 10 02/30 10:20 x"},
      {"netware 31 September", "d [RWCEAFMS] owner 512 Sep 31 10:30 pub"},
      {"mac folder 31 November", "drwxrwxrwx folder 2 Nov 31 1996 net"},
      // DOS/IIS
      {"dos 31 February", "02-31-05 02:30PM <DIR> x"},
      {"dos 29 February, common year", "02-29-05 10:30 100 x"},
      {"dos day first 31.04", "31.04.2005 14:30 100 x"},
      {"dos ISO 30 February", "2004-02-30 14:30 <DIR> x"},
      {"dos day 0", "01-00-05 10:30 100 x"},
      {"dos month 0", "00-15-05 10:30 100 x"},
      {"dos year past 9999", "01-15-10000 10:30 100 x"},
      {"dos year huge", "01-15-99999999999999999999999 10:30 100 x"},
      {"dos day with letters", "01-1x-05 10:30 100 x"},
      {"dos hour 24", "01-15-05 24:00 100 x"},
      {"dos 13 PM", "01-15-05 13:30PM 100 x"},
      {"dos 13 AM", "01-15-05 13:30AM 100 x"},
      {"dos minute without digits", "01-15-05 10:xx 100 x"},
      // numeric (b) and (c)
      {"numeric (b) 31 February", "1234 Feb 31, 2005 14:30 x"},
      {"numeric (b) 29 February, common year", "1234 Feb 29 2005 14:30 x"},
      {"numeric (b) day 32", "1234 Jan 32 2005 14:30 x"},
      {"numeric (b) hour 24", "1234 Jan 15 2005 24:00 x"},
      {"numeric (b) 25:99", "1234 Jan 15 2005 25:99 x"},
      {"numeric (b) year huge", "1234 Jan 15 99999999999999999999 14:30 x"},
      {"numeric (c) 30 February", "0 DIR 02-30-05 14:30 x"},
      {"numeric (c) hour 24", "0 DIR 01-15-05 24:00 x"},
      {"numeric (c) minute 60", "0 DIR 01-15-05 14:60 x"},
      {"numeric (c) hour huge", "0 DIR 01-15-05 99999999999:00 x"},
      // owner-size-date-time
      {"owner 31 June", "owner 1 06-31-2005 10:30 x n"},
      {"owner hour 24", "owner 1 01-15-2005 24:00 x n"},
      {"owner minute 60", "owner 1 01-15-2005 10:60 x n"},
      // VMS
      {"vms 31 February", "A;1 1 31-FEB-2001 10:20 [O] (R)"},
      {"vms 29 February, common year", "A;1 1 29-FEB-2001 10:20 [O] (R)"},
      {"vms day 0", "A;1 1 0-MAR-2001 10:20 [O] (R)"},
      {"vms day huge", "A;1 1 99999999999-JAN-2001 10:20 [O] (R)"},
      {"vms year 0", "A;1 1 12-MAR-0 10:20 [O] (R)"},
      {"vms year huge", "A;1 1 12-MAR-99999999999 10:20 [O] (R)"},
      {"vms hour 24", "A;1 1 12-MAR-2001 24:00:00 [O] (R)"},
      {"vms 25:99", "A;1 1 12-MAR-2001 25:99 [O] (R)"},
      {"vms hour huge", "A;1 1 12-MAR-2001 99999999999:1 [O] (R)"},
  };
  // The rows mix calendar checks with overflow checks. The calendar checks include 31 February, 29
  // February in 1900, 2003 and 2100, and 31 April. For overflow, 4294967308 is 2^32 + 12 and
  // 4294967306 is 2^32 + 10, so a reading kept to 32 bits would see the valid day 12 or hour 10;
  // each of these rows must still be refused.
  for (const auto& c : cases) {
    TFtpDirEntry e;
    EXPECT_FALSE(ParseFtpListLine(c.line, e)) << c.title << ": " << e.Name;
  }
}

// Real edge dates must be kept: 29 February in 2000, 2004 and 2008, 30 April, 31 December 23:59,
// 00:00 in the 24-hour readings, and 11:59PM as 23:59. VMS seconds are read past but not stored.
TEST(uFtpListParser, CalendarEdgesThatExistAreKept) {
  const TListCase cases[] = {
      {"unix 29 February of a leap year", "-rw-r--r-- 1 u g 10 Feb 29 2004 x", "x", 10, false, 2004, 2, 29,
       kNone, 0},
      {"unix 29 February 2000", "-rw-r--r-- 1 u g 10 2000-02-29 00:00 x", "x", 10, false, 2000, 2, 29, 0, 0},
      {"unix 31 December 23:59", "-rw-r--r-- 1 u g 10 2004-12-31 23:59 x", "x", 10, false, 2004, 12, 31, 23,
       59},
      {"dos 29 February 2004", "02-29-04 11:59PM 5 x", "x", 5, false, 2004, 2, 29, 23, 59},
      {"dos 30 April", "04-30-05 12:00PM 5 x", "x", 5, false, 2005, 4, 30, 12, 0},
      {"numeric (b) 29 February 2000", "1 Feb 29 2000 23:59 x", "x", 1, false, 2000, 2, 29, 23, 59},
      {"numeric (c) midnight", "0 DIR 02-29-08 00:00 x", "x", 0, true, 2008, 2, 29, 0, 0},
      {"vms 29 February 2000, seconds ignored", "A;1 1 29-FEB-2000 23:59:59 [O] (R)", "A;1", 512, false, 2000,
       2, 29, 23, 59},
  };
  for (const auto& c : cases) ExpectEntry(c);

  // Without a year, 29 February passes whatever year is guessed for it.
  TFtpDirEntry e;
  ASSERT_TRUE(ParseFtpListLine("-rw-r--r-- 1 u g 10 Feb 29 10:30 leap", e));
  EXPECT_EQ(e.Date.Month, 2);
  EXPECT_EQ(e.Date.Day, 29);
  EXPECT_EQ(e.Name, "leap");
}

TEST(uFtpListParser, RefusedLayoutLeavesNothingBehind) {
  // The Unix reading takes "drw" as a directory mode and fails later; the
  // owner-size-date-time reading that accepts the line must not inherit it.
  TFtpDirEntry e;
  ASSERT_TRUE(ParseFtpListLine("drw 5 01-15-2005 10:30 x name", e));
  // A directory flag or attributes left by the abandoned Unix attempt would show up here.
  EXPECT_FALSE(e.IsDirectory);
  EXPECT_EQ(e.Attributes, "");
  EXPECT_EQ(e.Owner, "drw");
  EXPECT_EQ(e.Size, 5);
  EXPECT_EQ(e.Name, "name");
}

// Names come back exactly as the server sent them in every layout: "..", both kinds of path
// separator, a leading '/' and an embedded NUL. Any checking of them is left to the caller.
TEST(uFtpListParser, NamesAreReportedAsSentForTheCallerToSanitise) {
  const struct {
    std::string line;
    std::string name;
  } cases[] = {
      {"-rw-r--r-- 1 u g 1 Jan 1 2004 ../../etc/passwd", "../../etc/passwd"},
      {"-rw-r--r-- 1 u g 1 Jan 1 2004 ..", ".."},
      {"-rw-r--r-- 1 u g 1 Jan 1 2004 a\0b"s, "a\0b"s},
      {"01-15-05 02:30PM <DIR> ..\\..\\win", "..\\..\\win"},
      {"+s1,\t/abs/path", "/abs/path"},
      {"100644 1 0 1 1108384372 a/b/c", "a/b/c"},
  };
  // The "s" suffix on the NUL row keeps the string past the NUL, so the full line reaches the
  // parser and the full name is compared.
  for (const auto& c : cases) {
    TFtpDirEntry e;
    ASSERT_TRUE(ParseFtpListLine(c.line, e)) << c.line;
    EXPECT_EQ(e.Name, c.name);
  }
}

TEST(uFtpListParser, AbsurdNumbersSaturate) {
  // Sizes saturate; absurd dates refuse the line (see the table above).
  TFtpDirEntry e;
  // Twenty-six nines exceed int64, so the size is clamped to its maximum while the rest of the
  // line still parses.
  ASSERT_TRUE(ParseFtpListLine("-rw-r--r-- 1 u g 99999999999999999999999999 Jan 1 2004 huge", e));
  EXPECT_EQ(e.Size, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(e.Date.Year, 2004);
  // The same size with an eleven-digit year is refused: a clamped size does not rescue an absurd
  // date.
  EXPECT_FALSE(ParseFtpListLine("-rw-r--r-- 1 u g 99999999999999999999999999 Jan 1 99999999999 huge", e));

  // The VMS block count saturates as well and stays at the maximum once it is turned into bytes.
  ASSERT_TRUE(ParseFtpListLine("A;1 99999999999999999999/1 12-JAN-2001 10:01 [o] (p)", e));
  EXPECT_EQ(e.Size, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(e.Date.Day, 12);
  // With day, year and hour all absurd, the VMS line is refused.
  EXPECT_FALSE(
      ParseFtpListLine("A;1 99999999999999999999/1 99999999999-JAN-99999999999 99999999999:1 [o] (p)", e));

  // The EPLF s fact clamps the same way.
  ASSERT_TRUE(ParseFtpListLine("+s99999999999999999999,\tx", e));
  EXPECT_EQ(e.Size, std::numeric_limits<int64_t>::max());

  // A size past 4 GB is kept whole.
  ASSERT_TRUE(ParseFtpListLine("-rw-r--r-- 1 u g 5000000000 Jan 1 2004 dvd.iso", e));
  // 5000000000 is above 2^32 = 4294967296, so it only survives in a 64-bit size.
  EXPECT_EQ(e.Size, 5000000000LL);
}

// Every prefix of several valid lines is parsed, from empty to whole. A prefix may be refused, but
// one that is accepted must still yield a name. After that, a 1 MiB name must be kept whole. Lines
// of 200000 two-letter tokens after a Unix mode, after a number, or after a number and a word must
// be refused.
TEST(uFtpListParser, TruncatedAndOverlongLinesAreHandled) {
  const std::string lines[] = {
      "drwxr-xr-x   2 owner    group        4096 Jan 12 10:30 docs",
      "lrwxrwxrwx   1 root     root           11 Feb  3  2004 link -> target",
      "01-15-05  02:30PM       <DIR>          Images",
      "+i8388621.48594,m825718503,r,s280,up644,\tdjb.html",
      "100644 1 1000 2829 1108384372 readme.txt",
      "1234 Jan 15, 2005 14:30 readme.txt",
      "     0           DIR   01-15-05   14:30  Images",
      "A.DIR;1        1/3        12-MAR-2001 10:20:30  [OWNER]  (RWED,RWED,RE,)",
  };
  for (const auto& line : lines) {
    for (size_t n = 0; n <= line.size(); ++n) {
      TFtpDirEntry e;
      if (ParseFtpListLine(std::string_view(line).substr(0, n), e)) {
        EXPECT_FALSE(e.Name.empty()) << n;
      }
    }
  }
  TFtpDirEntry e;
  // 1 << 20 is 1048576 characters.
  const std::string longName(1 << 20, 'n');
  ASSERT_TRUE(ParseFtpListLine("-rw-r--r-- 1 u g 1 Jan 1 2004 " + longName, e));
  EXPECT_EQ(e.Name.size(), longName.size());
  std::string manyTokens;
  for (int i = 0; i < 200000; ++i) manyTokens += "ab ";
  EXPECT_FALSE(ParseFtpListLine("-rw-r--r-- 1 " + manyTokens, e));
  EXPECT_FALSE(ParseFtpListLine("0 " + manyTokens, e));
  EXPECT_FALSE(ParseFtpListLine("0 xy " + manyTokens, e));
}

}  // namespace
}  // namespace quarrion
