/*
 * Builds the label and text rows of the item and project properties dialogs, turning flag bits,
 * byte counts and date-times into display text, and keeps the countdown shown before an after-run
 * action. FormatSizeText serves both row builders, and ItemStatusText gives the item's Status row.
 * TCountdown holds a mode and a second count; each Tick call lowers the count until it reaches 0.
 */
#include "ui/dialogs/PropertiesModel.h"

#include <cstdio>

#include "foundation/JX_utilities.h"
#include "platform/DateTime.h"

namespace quarrion {
namespace {

// Only "/" counts as a separator, and a path without one comes back whole: "a/b/c.htm" gives
// "c.htm".
std::string FileNamePart(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DateTimeText(TDateTime value) {
  // The negated test also sends a NaN value to the empty text, along with zero and negative
  // date-times.
  if (!(value > 0)) return {};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  platform::DecodeDate(value, year, month, day);
  platform::DecodeTime(value, hour, minute, second, msec);
  char buffer[64];
  // Month/day/year on a 12-hour clock: hour 0 shows as 12 AM, hour 12 as 12 PM, and 13:05:09 as
  // "1:05:09 PM".
  std::snprintf(buffer, sizeof buffer, "%d/%d/%d %d:%02d:%02d %s", month, day, year,
                hour % 12 == 0 ? 12 : hour % 12, minute, second, hour < 12 ? "AM" : "PM");
  return buffer;
}

}  // namespace

std::string FormatSizeText(uint32_t bytes) {
  if (bytes == 0) return "0 bytes";
  static const char* const kUnits[] = {"bytes", "KB", "MB", "GB"};
  double x = bytes;
  int step = 0;
  // The division runs only while the value is strictly above 1024, so 1536 stops at 1.5 with step
  // 1 and prints "1.50 KB (1,536 bytes)". GB is the last unit.
  while (x > 1024 && step < 3) {
    x /= 1024;
    ++step;
  }
  // A value from 1000 to 1024 would need four digits, so it becomes 1 of the next unit. 1024 bytes
  // never enters the loop and so prints "1.00 KB (1,024 bytes)".
  if (x >= 1000 && step < 3) {
    x = 1;
    ++step;
  } else if (x >= 1000 && step == 0) {
    x = 1;
  }
  char buffer[96];
  // Plain bytes are printed with no fraction and no exact count beside them.
  if (step == 0) {
    std::snprintf(buffer, sizeof buffer, "%0.0f %s", x, kUnits[0]);
  } else {
    std::snprintf(buffer, sizeof buffer, "%0.2f %s (%s bytes)", x, kUnits[step],
                  IntToStrThousands(bytes).c_str());
  }
  return buffer;
}

std::string ItemStatusText(const TDownload& item) {
  const uint32_t f = item.Flags;
  // The filter flags are tested first, so an item carrying both a filter flag and dfDone still
  // reads as filtered. An item with none of these flags gets an empty status.
  if (f & dfTypeExcluded) return "Filtered: File filter";
  if (f & dfSizeLimit) return "Filtered: File size filter";
  if (f & dfSpaceLimit) return "Filtered: Free space limit";
  if (f & dfOtherSite) return "Filtered: Located on different server";
  if (f & dfOutsideFolder) return "Filtered: Located outside starting directory";
  if (f & dfDone) return "Downloaded";
  if (f & dfCanceled) return "Download interrupted";
  if (f & dfError) return "Download Error: " + std::string(item.ErrorText);
  if (f & dfQueued) return "Queued for download";
  return {};
}

TPropertyRows ItemPropertyRows(const TDownload& item) {
  const uint32_t f = item.Flags;
  // A path is shown only for done or interrupted items. A size is shown only when it is positive
  // and no exclusion, other-server, outside-folder or error flag is set.
  const bool saved = (f & (dfDone | dfCanceled)) != 0;
  const bool sizeKnown =
      item.Size > 0 && (f & (dfTypeExcluded | dfOtherSite | dfOutsideFolder | dfError)) == 0;
  return {
      {"Title:", item.Title.empty() ? FileNamePart(item.SaveAs) : item.Title},
      {"Address:", item.Url},
      {"Level:", IntToStrThousands(item.Level)},
      {"Status:", ItemStatusText(item)},
      {"Saved as:", saved ? item.SaveAs : "-"},
      {"Size:", sizeKnown ? FormatSizeText(static_cast<uint32_t>(item.Size)) : "unknown"},
  };
}

TPropertyRows ProjectPropertyRows(const TJXprojectOption& p) {
  return {
      {"Project Name:", p.ProjectName},
      {"Url Address:", p.Url},
      {"Local Url:", AddTrailingBackslash(p.RootPath + p.ProjectName) + p.LocalUrl},
      {"Created:", DateTimeText(p.Created)},
      {"Last Run:", DateTimeText(p.LastRun)},
      {"Status:", DownloadStatusToText(p.Status)},
      {"Total Time:", SecondsToHMS(p.TotalTime)},
      {"Found Links:", IntToStrThousands(p.TotalLink)},
      {"Downloaded:", IntToStrThousands(p.TotalSaved)},
      {"Errors:", IntToStrThousands(p.TotalError)},
      {"Filtered:", IntToStrThousands(p.TotalFiltered)},
      {"Pages:", IntToStrThousands(p.TotalPages)},
      {"Media:", IntToStrThousands(p.TotalMedia)},
      {"Total Size:", FormatSizeText(p.TotalSize)},
  };
}

std::string TCountdown::Text() const {
  static const char* const kFormats[] = {"Closing application in %d seconds", "Disconnecting in %d seconds",
                                         "Shutting down computer in %d seconds"};
  // This range check keeps the format table from being indexed out of bounds.
  if (mode_ < 0 || mode_ > 2) return {};
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, kFormats[mode_], seconds_);
  return std::string(buffer) + "...    ";
}

bool TCountdown::Tick() {
  // The count stops at 0, so every Tick after that also returns true. A countdown started at 0 is
  // due on its first Tick.
  if (seconds_ > 0) --seconds_;
  return seconds_ == 0;
}

}  // namespace quarrion
