// Reads one line of an FTP LIST reply into a TFtpDirEntry. Knows the Unix
// long-listing, DOS/Windows, EPLF, numeric-first, owner-size-date-time and VMS
// layouts, and owns the process-wide table of month names in several
// languages that they share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarrion {

// A listing date as the server wrote it: the parts, not a day count, because
// most layouts give no time zone and many give no year or no time.
struct TFtpListDate {
  int32_t Year = 0;
  int32_t Month = 0;  // 1-12
  int32_t Day = 0;
  int32_t Hour = 0;
  int32_t Minute = 0;
  bool HasTime = false;
  bool HasDate = false;
};

struct TFtpDirEntry {
  // The name exactly as the server sent it (minus the decorations a layout
  // defines, such as " -> target" or a trailing "/"). It is NOT made safe: it
  // may be "." or "..", contain "/", "\", control characters or NUL bytes.
  // Whoever turns it into a path or into markup must sanitise or escape it.
  std::string Name;
  std::string Attributes;  // Unix mode, octal mode, EPLF "up" mode or VMS protection
  std::string Owner;       // owner and group, blank-separated
  int64_t Size = 0;        // bytes; -1 for a DOS directory, -2 when an EPLF line gives none
  bool IsDirectory = false;
  bool IsLink = false;
  TFtpListDate Date;
};

// Parses one line, given without its line end. Layouts are tried in the order
// Unix, DOS, EPLF, numeric, owner-size-date-time, VMS; the first that accepts
// the line wins and returns true with `entry` filled. Each attempt starts from
// an empty entry, so nothing a refused layout read leaks into the result; when
// no layout fits the entry is left empty and the result is false. Never
// throws for a bad line. A layout that reads a date or time the calendar does
// not have (31 February, 29 February of a common year, day 0, month 13,
// 24:00, minute 60, a year past 9999) refuses the line. The one exception is
// a Unix line without a year: 29 February passes there and the guessed year
// may be a common one, so a caller that builds a date-time still checks it.
// Safe to call from several threads at once.
bool ParseFtpListLine(std::string_view line, TFtpDirEntry& entry);

// Builds the month-name table (at program start) and frees it (at the end).
// The parser builds the table itself if it runs before InitMonthTable or
// after FreeMonthTable, and a line being parsed keeps the table it started
// with, so neither call can pull the table from under a parser.
void InitMonthTable();
void FreeMonthTable();

// The month 1-12 for a token, 0 when the table does not know it. The token is
// lower-cased (ASCII letters only) first; tokens are the bytes of their
// Windows code page (German and French 1252, Polish 1250, Russian 1251).
int32_t LookupListMonth(std::string_view token);

}  // namespace quarrion
