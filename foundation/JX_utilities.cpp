/*
 * Implements the small helpers declared in the header, mostly thin wrappers over the platform
 * layer plus locale-driven formatting. The size and time texts rest on DivMod and the unit table,
 * and the picker formats are derived from the system's locale strings on every call.
 */
#include "foundation/JX_utilities.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "foundation/AsciiText.h"
#include "platform/DateTime.h"
#include "platform/DynLib.h"
#include "platform/FileSystem.h"
#include "platform/Locale.h"
#include "platform/NetState.h"
#include "platform/ProjectFolder.h"

namespace quarrion {

const std::array<const char*, 12> ShortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string AddTrailingBackslash(std::string_view s) {
  std::string result(s);
  // An empty input also gets the separator, so it becomes "/".
  if (result.empty() || result.back() != '/') result += '/';
  return result;
}

namespace {

// `path` without trailing separators, so that lstat looks at a link itself
// rather than at what it points to; "/" stays "/".
std::string WithoutTrailingSeparators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

}  // namespace

bool DeleteFolder(std::string_view path, bool recursive) {
  // Without trailing separators, so a link is seen as itself; `p` below keeps one so entry names
  // can be appended.
  const std::string self = WithoutTrailingSeparators(path);
  // A link to a folder is removed as the link; its target is someone else's.
  if (platform::GetEntryKind(self) == platform::TEntryKind::SymbolicLink) return platform::DeleteFile(self);

  const std::string p = AddTrailingBackslash(path);
  bool result = true;
  std::vector<platform::TDirEntry> entries;
  platform::ListDirectory(self, entries);
  for (const platform::TDirEntry& entry : entries) {
    const std::string full = p + entry.Name;
    if (entry.Kind == platform::TEntryKind::Directory) {
      // Once anything has failed, sub-folders are skipped as well as files.
      if (recursive && result) result = DeleteFolder(full, true);
    } else {
      // Attributes are cleared before the delete, even when the delete will be skipped.
      platform::ClearFileAttributes(full);
      if (result) result = platform::DeleteFile(full);
    }
  }
  // Its outcome is ignored; it cannot succeed while any entry remains.
  platform::RemoveDirectory(self);
  return result;
}

namespace {

// A usable UTC date-time as a time point; nothing for unknown values (at or
// below 0, which would date a file 1899) and for values past the year 9999.
std::optional<std::chrono::system_clock::time_point> KnownTime(TDateTime value) {
  constexpr TDateTime kYear10000 = 2958466.0;
  // Written as negated comparisons so NaN is also rejected.
  if (!(value > 0) || !(value < kYear10000)) return std::nullopt;
  return platform::DateTimeToTimePoint(value);
}

}  // namespace

bool SetFileTimes(const std::string& fileName, TDateTime created, TDateTime modified, TDateTime accessed) {
  (void)created;  // no creation time on this system
  return platform::SetFileTimes(fileName, KnownTime(accessed), KnownTime(modified));
}

bool SetFileTimes(const platform::TProjectFolder& folder, const std::string& fileName, TDateTime created,
                  TDateTime modified, TDateTime accessed) {
  (void)created;
  // Same as above, with the file reached only through `folder`.
  return folder.SetFileTimes(fileName, KnownTime(accessed), KnownTime(modified));
}

int64_t DiskFreeOf(const std::string& path) {
  return platform::DiskFree(path);
}

std::string FormatSize(int64_t bytes, int maxUnit) {
  const int lastUnit = static_cast<int>(SizeUnitNames.size()) - 1;
  // An out-of-range `maxUnit` is clamped, so 7 acts as GB and -1 as B.
  maxUnit = std::clamp(maxUnit, 0, lastUnit);
  char text[64];
  if (bytes == 0) {
    std::snprintf(text, sizeof text, "%d B", 0);
    return text;
  }
  double x = static_cast<double>(bytes);
  int unit = 0;
  // Negative sizes never enter the loop and print in B.
  while (x > 1024 && unit < maxUnit) {
    x /= 1024;
    ++unit;
  }
  // Four digits do not fit the column: show the next unit instead.
  if (x >= 1000 && unit < lastUnit) {
    x /= 1024;
    ++unit;
  }
  std::snprintf(text, sizeof text, "%0.2f %s", x, SizeUnitNames[static_cast<size_t>(unit)]);
  return text;
}

void DivMod(uint32_t dividend, uint16_t divisor, uint16_t& quotient, uint16_t& remainder) {
  if (divisor == 0) throw EDivByZero("Division by zero");
  const uint32_t q = dividend / divisor;
  // Thrown before any output is written, so both outputs keep their old values.
  if (q > 0xFFFF) throw EIntOverflow("Integer overflow");
  quotient = static_cast<uint16_t>(q);
  remainder = static_cast<uint16_t>(dividend % divisor);
}

std::string SecondsToHMS(int64_t seconds) {
  // Anything outside the 32-bit range is refused here so the cast below cannot wrap.
  if (seconds < 0 || seconds > int64_t{0xFFFFFFFF}) return "";
  uint16_t hours = 0, rest = 0, minutes = 0, secs = 0;
  try {
    // 65,536 hours (235,929,600 seconds) gives a quotient past 0xFFFF, which is caught and yields
    // "".
    DivMod(static_cast<uint32_t>(seconds), 3600, hours, rest);
  } catch (const EIntOverflow&) {
    return "";
  }
  // `rest` is below 3600, so this quotient stays below 60 and cannot throw.
  DivMod(rest, 60, minutes, secs);
  char text[32];
  std::snprintf(text, sizeof text, "%.2d:%.2d:%.2d", hours, minutes, secs);
  return text;
}

std::string IntToStrThousands(int64_t value) {
  // The magnitude as unsigned, so the most negative value has one too.
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  const std::string digits = std::to_string(magnitude);
  const std::string separator = platform::GetLocaleFormats().ThousandSeparator;
  std::string result = value < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    // A separator goes before each digit that starts a group of three counted from the right:
    // 1234567 becomes "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) result += separator;
    result += digits[i];
  }
  return result;
}

TDateTime IncTimeHMS(TDateTime dateTime, int hours, int minutes, int seconds) {
  constexpr int64_t kMsPerDay = platform::kMSecsPerDay;
  const auto totalMs =
      static_cast<int64_t>(std::llround(platform::DateTimeToLinearDays(dateTime) * kMsPerDay));
  // Splits rounded milliseconds into whole days and time of day; the correction keeps `ms` in [0,
  // one day) for dates before the epoch.
  int64_t day = totalMs / kMsPerDay;
  int64_t ms = totalMs % kMsPerDay;
  if (ms < 0) {
    ms += kMsPerDay;
    --day;
  }
  // Drops both seconds and milliseconds: 10:15:42 plus 0 h 30 min 0 s gives 10:45:00. A sum past
  // midnight stays in `ms` and carries into the day through the final division.
  ms -= ms % 60000;
  ms += (int64_t{hours} * 3600 + int64_t{minutes} * 60 + seconds) * 1000;
  return platform::LinearDaysToDateTime(static_cast<double>(day) + static_cast<double>(ms) / kMsPerDay);
}

std::string IfThenStr(bool condition, std::string_view a, std::string_view b) {
  return std::string(condition ? a : b);
}

bool HangUpAutodial() {
  return platform::InternetAutodialHangup();
}

namespace {

void EraseFirst(std::string& s, std::string_view what) {
  const size_t at = s.find(what);
  if (at != std::string::npos) s.erase(at, what.size());
}

void ReplaceAllChars(std::string& s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
}

size_t FindIgnoringCase(const std::string& s, std::string_view what) {
  const auto it = std::search(s.begin(), s.end(), what.begin(), what.end(),
                              [](char a, char b) { return LowerAscii(a) == LowerAscii(b); });
  return it == s.end() ? std::string::npos : static_cast<size_t>(it - s.begin());
}

}  // namespace

std::string TimeFormat24() {
  std::string format = platform::GetLocaleFormats().LongTimeFormat;
  // Only the first ":ss" goes; turning every "h" into "H" makes the format 24-hour.
  EraseFirst(format, ":ss");
  ReplaceAllChars(format, 'h', 'H');
  return format;
}

std::string TimeFormatAmPm() {
  std::string format = platform::GetLocaleFormats().LongTimeFormat;
  EraseFirst(format, ":ss");
  // The "AMPM" marker is matched in any case and becomes "tt"; without one the format is forced to
  // 24-hour.
  const size_t marker = FindIgnoringCase(format, "AMPM");
  if (marker != std::string::npos) {
    format.replace(marker, 4, "tt");
  } else {
    ReplaceAllChars(format, 'h', 'H');
  }
  return format;
}

std::string ShortDateFormatSingle() {
  std::string format = platform::GetLocaleFormats().ShortDateFormat;
  // Bring day and month down to one letter each, then up to two, so both
  // always show two digits whatever the system's format had.
  size_t at = format.find("MM");
  if (at != std::string::npos) format.erase(at, 1);
  at = format.find("dd");
  if (at != std::string::npos) format.erase(at, 1);
  at = format.find('d');
  if (at != std::string::npos) format.insert(at, 1, 'd');
  at = format.find('M');
  if (at != std::string::npos) format.insert(at, 1, 'M');
  return format;
}

bool IsScheduleSet() {
  return false;
}

int RegisterComDll(const std::string& path) {
  using TRegisterServer = int32_t (*)();
  platform::HMODULE module = platform::LoadLibrary(path);
  // Any failure gives 1, and the module is never freed, even when the look-up fails.
  if (module == nullptr) return 1;
  auto registerServer =
      reinterpret_cast<TRegisterServer>(platform::GetProcAddress(module, "DllRegisterServer"));
  if (registerServer == nullptr) return 1;
  return registerServer() == 0 ? 0 : 1;
}

std::unique_ptr<TDownloadLink> NewDownloadBlock() {
  return std::make_unique<TDownloadLink>();
}

int ShortMonthToNumber(std::string_view name) {
  for (size_t i = 0; i < ShortMonthNames.size(); ++i)
    if (name == ShortMonthNames[i]) return static_cast<int>(i) + 1;
  // Unknown or differently cased names count as January.
  return 1;
}

}  // namespace quarrion
