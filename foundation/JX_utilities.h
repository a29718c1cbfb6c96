// Small helpers used all over the program: path separators, folder removal,
// file times, free space, size/number/time formatting, the date and time
// format strings for pickers, library self-registration, the view-link block
// and the month-name table. Owns nothing but that fixed table.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/Exception.h"
#include "foundation/JX_types.h"

namespace platform {
class TProjectFolder;
}

namespace quarrion {

// Raised by DivMod for a quotient that does not fit 16 bits.
class EIntOverflow : public Exception {
 public:
  using Exception::Exception;
};
// Raised by DivMod for a zero divisor.
class EDivByZero : public Exception {
 public:
  using Exception::Exception;
};

// Appends the path separator "/" unless `s` already ends with one; "" gives "/".
std::string AddTrailingBackslash(std::string_view s);

// Removes the files of `path` and, when `recursive`, its sub-folders (also
// those whose names begin with "."), then the folder itself. A symbolic link
// is removed as a link; what it points to is never touched. After the first
// file that cannot be removed no further file is removed. The result says
// whether every file and sub-folder went; the removal of `path` itself does
// not count.
bool DeleteFolder(std::string_view path, bool recursive);

// Sets the times of an existing file from UTC date-times (the server's GMT
// times). A time at or below 0 is unknown and leaves that time as it is.
// `created` has no counterpart on this system and is not stored. False when
// the file cannot be opened for writing or the times cannot be set.
bool SetFileTimes(const std::string& fileName, TDateTime created, TDateTime modified, TDateTime accessed);
// The same for a file below a project folder, reached only through it.
bool SetFileTimes(const platform::TProjectFolder& folder, const std::string& fileName, TDateTime created,
                  TDateTime modified, TDateTime accessed);

// Free bytes on the file system holding `path`; -1 when that cannot be told.
int64_t DiskFreeOf(const std::string& path);

// "0 B" for 0, otherwise the value with two decimals in the largest unit up
// to `maxUnit` (0 B .. 3 GB) that keeps it below 1000, one unit beyond
// `maxUnit` when needed ("4.77 MB" for 5,000,000 bytes with maxUnit 1). Past
// 1000 GB the value stays in GB.
std::string FormatSize(int64_t bytes, int maxUnit);

// "hh:mm:ss" with at least two digits per part; "" for negative values and
// for 65,536 hours or more.
std::string SecondsToHMS(int64_t seconds);

// Integer division with a 16-bit quotient and remainder; EIntOverflow when the
// quotient does not fit, EDivByZero for a zero divisor.
void DivMod(uint32_t dividend, uint16_t divisor, uint16_t& quotient, uint16_t& remainder);

// Decimal digits grouped by three with the system's thousands separator.
std::string IntToStrThousands(int64_t value);

// `dateTime` with the seconds of its time of day dropped, plus the given time.
TDateTime IncTimeHMS(TDateTime dateTime, int hours, int minutes, int seconds);

std::string IfThenStr(bool condition, std::string_view a, std::string_view b);

// Hangs up an automatic dial-up connection; nothing to do here, always true.
bool HangUpAutodial();

// Picker formats derived from the system's long time and short date formats.
std::string TimeFormat24();
std::string TimeFormatAmPm();
std::string ShortDateFormatSingle();

// Whether a system-wide schedule is set: never.
bool IsScheduleSet();

// Loads the library at `path` and calls its exported "DllRegisterServer":
// 0 when that returned 0, else 1 (also when loading or the look-up failed).
// The library stays loaded.
int RegisterComDll(const std::string& path);

// A new view-link block with every pointer null.
std::unique_ptr<TDownloadLink> NewDownloadBlock();

// "Jan" .. "Dec".
extern const std::array<const char*, 12> ShortMonthNames;

// 1..12 for an exact (case-sensitive) match in ShortMonthNames, 1 otherwise.
int ShortMonthToNumber(std::string_view name);

}  // namespace quarrion
