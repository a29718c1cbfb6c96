/*
 * Tests of the functions that turn a download item or a project record into label and text rows,
 * plus the size text and the closing countdown. Number formatting follows the process-wide locale
 * formats, so each test sets the defaults before comparing text and resets them after changing the
 * separator. Row looks a label up in the returned rows.
 */
#include <gtest/gtest.h>

#include "platform/DateTime.h"
#include "platform/Locale.h"
#include "ui/dialogs/PropertiesModel.h"

namespace quarrion {
namespace {

// Returns the text of the first row with this label; when there is none, it records a test failure
// and returns empty.
std::string Row(const TPropertyRows& rows, const std::string& label) {
  for (const auto& [l, text] : rows) {
    if (l == label) return text;
  }
  ADD_FAILURE() << "no row " << label;
  return {};
}

// Below 1000 the size is given in plain bytes. From 1000 up it is given in units of 1024 with two
// decimals, followed by the exact count with the locale's thousands separator: 1536/1024 gives
// 1.50 KB, and 5000000/1048576 gives 4.77 MB.
TEST(PropertiesModel, FormatSizeText) {
  platform::SetLocaleFormats(platform::TLocaleFormats{});
  struct Case {
    uint32_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {512, "512 bytes"},
      {1000, "1.00 KB (1,000 bytes)"},
      {1024, "1.00 KB (1,024 bytes)"},
      {1536, "1.50 KB (1,536 bytes)"},
      {1048575, "1.00 MB (1,048,575 bytes)"},
      {5000000, "4.77 MB (5,000,000 bytes)"},
      {4294967295u, "4.00 GB (4,294,967,295 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatSizeText(c.bytes), c.text) << c.bytes;
  // Only the thousands separator changes; the decimal point stays '.'.
  platform::TLocaleFormats dotted;
  dotted.ThousandSeparator = ".";
  platform::SetLocaleFormats(dotted);
  EXPECT_EQ(FormatSizeText(1536), "1.50 KB (1.536 bytes)");
  // Restored so that later tests see the default formats.
  platform::ResetLocaleFormats();
}

// The flags are tested in a fixed order: the filter reasons first, then done, canceled, error and
// queued, so dfDone|dfError reads "Downloaded". The error status appends ErrorText, and no flag
// gives an empty status.
TEST(PropertiesModel, ItemStatusTakesTheFirstStateThatApplies) {
  struct Case {
    uint32_t flags;
    const char* status;
  } cases[] = {
      {dfTypeExcluded | dfDone, "Filtered: File filter"},
      {dfSizeLimit, "Filtered: File size filter"},
      {dfSpaceLimit, "Filtered: Free space limit"},
      {dfOtherSite, "Filtered: Located on different server"},
      {dfOutsideFolder, "Filtered: Located outside starting directory"},
      {dfDone | dfError, "Downloaded"},
      {dfCanceled | dfError, "Download interrupted"},
      {dfError | dfQueued, "Download Error: 404 Not Found"},
      {dfQueued, "Queued for download"},
      {0, ""},
  };
  for (const Case& c : cases) {
    TDownload item;
    item.Flags = c.flags;
    item.ErrorText = "404 Not Found";
    EXPECT_EQ(ItemStatusText(item), c.status) << c.flags;
  }
}

// With no title, the file name of Url is shown. Saved as is "-" for a queued item. Size is
// "unknown" for an interrupted item or a negative size.
TEST(PropertiesModel, ItemRows) {
  platform::SetLocaleFormats(platform::TLocaleFormats{});
  TDownload item;
  item.Url = "http://127.0.0.1/a/b.html";
  item.SaveAs = "/srv/p/127.0.0.1/a/b.html";
  item.Level = 1234;
  item.Size = 1536;
  item.Flags = dfDone;
  TPropertyRows rows = ItemPropertyRows(item);
  EXPECT_EQ(Row(rows, "Title:"), "b.html");  // no title: the file name
  EXPECT_EQ(Row(rows, "Level:"), "1,234");
  EXPECT_EQ(Row(rows, "Saved as:"), item.SaveAs);
  EXPECT_EQ(Row(rows, "Size:"), "1.50 KB (1,536 bytes)");
  item.Title = "Page B";
  item.Flags = dfQueued;
  rows = ItemPropertyRows(item);
  EXPECT_EQ(Row(rows, "Title:"), "Page B");
  EXPECT_EQ(Row(rows, "Saved as:"), "-");
  item.Flags = dfCanceled | dfError;
  rows = ItemPropertyRows(item);
  EXPECT_EQ(Row(rows, "Saved as:"), item.SaveAs);
  EXPECT_EQ(Row(rows, "Size:"), "unknown");
  item.Flags = dfDone;
  item.Size = -1;
  EXPECT_EQ(Row(ItemPropertyRows(item), "Size:"), "unknown");
}

// Local Url joins RootPath, ProjectName and LocalUrl. A LastRun of -1 shows empty. TotalTime is in
// seconds, so 3725 splits into 1 h, 2 min and 5 s. The record yields 14 rows.
TEST(PropertiesModel, ProjectRows) {
  platform::SetLocaleFormats(platform::TLocaleFormats{});
  TJXprojectOption p;
  p.ProjectName = "site";
  p.RootPath = "/srv/";
  p.LocalUrl = "127.0.0.1/index.html";
  p.Created = platform::EncodeDateTime(2026, 5, 5, 14, 3, 9);
  p.LastRun = -1;
  p.TotalTime = 3725;
  p.TotalLink = 12345;
  p.TotalSize = 1024;
  const TPropertyRows rows = ProjectPropertyRows(p);
  EXPECT_EQ(Row(rows, "Local Url:"), "/srv/site/127.0.0.1/index.html");
  EXPECT_EQ(Row(rows, "Created:"), "5/5/2026 2:03:09 PM");
  EXPECT_EQ(Row(rows, "Last Run:"), "");  // never run
  EXPECT_EQ(Row(rows, "Total Time:"), "01:02:05");
  EXPECT_EQ(Row(rows, "Found Links:"), "12,345");
  EXPECT_EQ(Row(rows, "Total Size:"), "1.00 KB (1,024 bytes)");
  EXPECT_EQ(rows.size(), 14u);
}

// The kind chooses the message (2 shutdown, 0 close, 1 disconnect, and 7 gives no text). Tick
// returns true only on the tick that reaches zero, which is the tenth for a start of 10.
TEST(PropertiesModel, CountdownReachesZeroAfterTenTicks) {
  TCountdown countdown(2);
  EXPECT_EQ(countdown.Text(), "Shutting down computer in 10 seconds...    ");
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(countdown.Tick()) << i;
  EXPECT_TRUE(countdown.Tick());
  EXPECT_EQ(countdown.Seconds(), 0);
  EXPECT_EQ(countdown.Text(), "Shutting down computer in 0 seconds...    ");
  EXPECT_EQ(TCountdown(0, 3).Text(), "Closing application in 3 seconds...    ");
  EXPECT_EQ(TCountdown(1, 3).Text(), "Disconnecting in 3 seconds...    ");
  EXPECT_EQ(TCountdown(7, 3).Text(), "");
}

}  // namespace
}  // namespace quarrion
