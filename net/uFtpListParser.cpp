#include "net/uFtpListParser.h"

#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/AsciiText.h"
#include "net/StrHash.h"
#include "platform/DateTime.h"

namespace quarrion {

namespace {

// ---------------------------------------------------------------------------
// The month-name table

struct TMonthKey {
  const char* Key;
  int32_t Month;
};

// Byte strings in the code page of their language: German and French in
// Windows-1252, Polish in Windows-1250, Russian in Windows-1251.
// clang-format off
constexpr TMonthKey kMonthKeys[] = {
    // English
    {"jan", 1}, {"feb", 2}, {"mar", 3}, {"apr", 4}, {"may", 5}, {"jun", 6}, {"june", 6}, {"jul", 7},
    {"july", 7}, {"aug", 8}, {"sep", 9}, {"sept", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12},
    // numbers
    {"1", 1}, {"2", 2}, {"3", 3}, {"4", 4}, {"5", 5}, {"6", 6}, {"7", 7}, {"8", 8}, {"9", 9}, {"10", 10},
    {"11", 11}, {"12", 12}, {"01", 1}, {"02", 2}, {"03", 3}, {"04", 4}, {"05", 5}, {"06", 6}, {"07", 7},
    {"08", 8}, {"09", 9},
    // German
    {"mrz", 3}, {"m\xE4r", 3}, {"m\xE4rz", 3}, {"mai", 5}, {"juni", 6}, {"juli", 7}, {"okt", 10}, {"dez", 12},
    // French ("dec" as in English)
    {"janv", 1}, {"f\xE9" "b", 2}, {"f\xE9v", 2}, {"fev", 2}, {"f\xE9vr", 2}, {"fevr", 2}, {"mars", 3},
    {"avr", 4}, {"juin", 6}, {"juil", 7}, {"ao\xFB", 8}, {"ao\xFBt", 8}, {"aout", 8}, {"d\xE9" "c", 12},
    // Italian
    {"gen", 1}, {"mag", 5}, {"giu", 6}, {"lug", 7}, {"ago", 8}, {"set", 9}, {"ott", 10}, {"dic", 12},
    // Spanish and Catalan
    {"ene", 1}, {"fbro", 2}, {"mzo", 3}, {"ab", 4}, {"abr", 4}, {"agto", 8}, {"sbre", 9}, {"obre", 10},
    {"nbre", 11}, {"dbre", 12},
    // Polish
    {"sty", 1}, {"lut", 2}, {"kwi", 4}, {"maj", 5}, {"cze", 6}, {"lip", 7}, {"sie", 8}, {"wrz", 9}, {"pa\x9F", 10},
    {"lis", 11}, {"gru", 12},
    // Russian, three letters
    {"\xFF\xED\xE2", 1}, {"\xF4\xE5\xE2", 2}, {"\xEC\xE0\xF0", 3}, {"\xE0\xEF\xF0", 4}, {"\xEC\xE0\xE9", 5},
    {"\xE8\xFE\xED", 6}, {"\xE8\xFE\xEB", 7}, {"\xE0\xE2\xE3", 8}, {"\xF1\xE5\xED", 9}, {"\xEE\xEA\xF2", 10},
    {"\xED\xEE\xFF", 11}, {"\xE4\xE5\xEA", 12},
    // Dutch
    {"mrt", 3}, {"mei", 5},
    // digit-suffixed
    {"jan1", 1}, {"feb2", 2}, {"mar3", 3}, {"apr4", 4}, {"may5", 5}, {"jun6", 6}, {"jul7", 7}, {"aug8", 8},
    {"sep9", 9}, {"sept9", 9}, {"oct0", 10}, {"nov1", 11}, {"dec2", 12},
};
// clang-format on
static_assert(std::size(kMonthKeys) == 114);

// Workers parse listings on their own threads, so the table is shared
// read-only; Init and Free only swap the pointer, and a parse in progress
// holds its own reference.
std::mutex gMonthTableLock;
std::shared_ptr<const TIntegerHash> gMonthTable;

std::shared_ptr<const TIntegerHash> BuildMonthTable() {
  auto table = std::make_shared<TIntegerHash>();
  for (const TMonthKey& k : kMonthKeys) table->SetValue(k.Key, k.Month);
  return table;
}

std::shared_ptr<const TIntegerHash> MonthTableSnapshot() {
  std::lock_guard<std::mutex> lock(gMonthTableLock);
  if (!gMonthTable) gMonthTable = BuildMonthTable();
  return gMonthTable;
}

int32_t LookupMonth(const TIntegerHash& table, std::string_view token) {
  if (token.empty()) return 0;  // an empty key would raise
  const std::string key = LowerCase(token);
  return table.Exists(key) ? table.GetValue(key) : 0;
}

// ---------------------------------------------------------------------------
// Spans and numbers

constexpr size_t npos = std::string_view::npos;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// An empty span counts as all digits.
bool IsAllDigits(std::string_view s) {
  for (const char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool EndsInDigit(std::string_view s) {
  return !s.empty() && IsDigit(s.back());
}

// Digits accumulate, "," and "." (thousands separators) are skipped, anything
// else ends the number. Servers can send any digit string, so the value
// saturates instead of overflowing.
int64_t SpanNumber(std::string_view s) {
  int64_t n = 0;
  for (const char c : s) {
    if (IsDigit(c)) {
      const int d = c - '0';
      n = n > (kInt64Max - d) / 10 ? kInt64Max : n * 10 + d;
    } else if (c != ',' && c != '.') {
      break;
    }
  }
  return n;
}

int32_t ClampToInt32(int64_t n) {
  if (n > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (n < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(n);
}

// A number that must be written as digits only (at least one).
bool ReadDigits(std::string_view s, int64_t& value) {
  if (s.empty() || !IsAllDigits(s)) return false;
  value = SpanNumber(s);
  return true;
}

// ---------------------------------------------------------------------------
// Calendar checks. A listing is outside input: a date the calendar does not
// have would turn into a wrong day (or none) wherever it is used, so the
// layout that read it refuses the line instead.

constexpr int64_t kLastYear = 9999;

bool IsLeapYear(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `yearKnown` false: the line gives no year (it is guessed later from
// today), so 29 February must pass.
bool IsValidListDate(int64_t year, int64_t month, int64_t day, bool yearKnown) {
  constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  if (!yearKnown) return true;
  if (year < 1 || year > kLastYear) return false;
  return !(month == 2 && day == 29 && !IsLeapYear(year));
}

// 24-hour clock: hour 0-23, minute 0-59. The hour is all digits; the minute
// is the digit run at the start of its text (seconds may follow).
bool ReadClock(std::string_view hourText, std::string_view minuteText, int64_t& hour, int64_t& minute) {
  size_t run = 0;
  while (run < minuteText.size() && IsDigit(minuteText[run])) ++run;
  if (!ReadDigits(hourText, hour) || !ReadDigits(minuteText.substr(0, run), minute)) return false;
  return hour <= 23 && minute <= 59;
}

// Searches stop at a NUL byte, as the listing text was a C string where this
// grew up; what lies behind a NUL is never matched.
std::string_view BeforeNul(std::string_view s) {
  const size_t nul = s.find('\0');
  return nul == npos ? s : s.substr(0, nul);
}

size_t FindChar(std::string_view s, char c) {
  return BeforeNul(s).find(c);
}

size_t FindText(std::string_view s, std::string_view text) {
  return BeforeNul(s).find(text);
}

// Fills the date and time of a unix time (seconds dropped). Times past the
// year 9999 cannot be a day count, so they leave the date unknown.
bool SetFromUnixSeconds(int64_t seconds, TFtpListDate& date) {
  constexpr int64_t kLastSecondOf9999 = 253402300799;
  if (seconds > kLastSecondOf9999) return false;
  const platform::TDateTime value = platform::UnixToDateTime(seconds);
  int year, month, day, hour, minute, second, msec;
  platform::DecodeDate(value, year, month, day);
  platform::DecodeTime(value, hour, minute, second, msec);
  date.Year = year;
  date.Month = month;
  date.Day = day;
  date.Hour = hour;
  date.Minute = minute;
  date.HasDate = true;
  date.HasTime = true;
  return true;
}

// ---------------------------------------------------------------------------
// Tokens

class TListTokens {
 public:
  explicit TListTokens(std::string_view line) : Line(line) {}

  // The next run of non-blank characters; false when only blanks are left.
  bool Next(std::string_view& token) {
    SkipBlanks();
    if (Pos >= Line.size()) return false;
    const size_t start = Pos;
    while (Pos < Line.size() && !IsBlank(Line[Pos])) ++Pos;
    token = Line.substr(start, Pos - start);
    return true;
  }

  // Everything from the next non-blank character to the end of the line.
  bool Rest(std::string_view& token) {
    SkipBlanks();
    if (Pos >= Line.size()) return false;
    token = Line.substr(Pos);
    Pos = Line.size();
    return true;
  }

 private:
  void SkipBlanks() {
    while (Pos < Line.size() && IsBlank(Line[Pos])) ++Pos;
  }

  std::string_view Line;
  size_t Pos = 0;
};

bool IsUnixModeLetter(char c) {
  return c == '-' || c == 'b' || c == 'c' || c == 'd' || c == 'l' || c == 'p' || c == 's';
}

bool IsDateSeparator(char c) {
  return c == '-' || c == '.' || c == '/';
}

size_t FindDateSeparator(std::string_view s, size_t from) {
  for (size_t i = from; i < s.size(); ++i) {
    if (IsDateSeparator(s[i])) return i;
  }
  return npos;
}

void AppendOwner(TFtpDirEntry& entry, std::string_view part) {
  if (!entry.Owner.empty()) entry.Owner += ' ';
  entry.Owner.append(part);
}

// ---------------------------------------------------------------------------
// Date and time tokens shared by several layouts

// "yyyy-mm-dd", "mm-dd-yy", "dd.mm.yy" and the like; "-", "." and "/" all
// separate. Two-digit years are windowed: below 50 is 20xx.
bool ParseListDate(std::string_view token, TFtpListDate& date) {
  const size_t first = FindDateSeparator(token, 0);
  if (first == npos) return false;
  const size_t second = FindDateSeparator(token, first + 1);
  if (second == npos) return false;
  const size_t lastEnd = FindDateSeparator(token, second + 1);
  int64_t a, b, c;
  if (!ReadDigits(token.substr(0, first), a) || !ReadDigits(token.substr(first + 1, second - first - 1), b) ||
      !ReadDigits(token.substr(second + 1, (lastEnd == npos ? token.size() : lastEnd) - second - 1), c))
    return false;
  int64_t year, month, day;
  if (first == 4) {
    if (a < 1900) return false;
    year = a;
    month = b;
    day = c;
  } else if (first == 1 || first == 2) {
    if (token[first] == '.') {
      day = a;
      month = b;
    } else {
      month = a;
      day = b;
    }
    year = c;
    if (year < 50) {
      year += 2000;
    } else if (year < 1000) {
      year += 1900;
    }
  } else {
    return false;
  }
  if (!IsValidListDate(year, month, day, true)) return false;
  date.Year = static_cast<int32_t>(year);
  date.Month = static_cast<int32_t>(month);
  date.Day = static_cast<int32_t>(day);
  date.HasDate = true;
  return true;
}

// "hh:mm" with an optional "AM"/"PM" after the minutes. Without a "P" an hour
// of 12 is taken as 12 AM, that is 0. With "AM"/"PM" the hour is 1-12;
// without, it is a 24-hour clock, so 24 and above are refused.
bool ParseListTime(std::string_view token, TFtpListDate& date) {
  date.HasTime = true;
  const size_t colon = FindChar(token, ':');
  if (colon == npos) return false;
  int64_t hour = 0;
  if (!ReadDigits(token.substr(0, colon), hour) || hour == 0 || colon + 1 >= token.size()) return false;
  size_t i = colon + 1;
  int64_t minute = 0;
  while (i < token.size() && IsDigit(token[i])) {
    minute = minute * 10 + (token[i] - '0');
    if (minute > 59) return false;
    ++i;
  }
  if (i == colon + 1) return false;  // no minute digits
  const bool twelveHour = i < token.size() && (token[i] == 'A' || token[i] == 'P');
  if (hour > (twelveHour ? 12 : 23)) return false;
  int32_t h = static_cast<int32_t>(hour);
  if (i < token.size() && token[i] == 'P') {
    if (h < 12) h += 12;
  } else if (h == 12) {
    h = 0;
  }
  date.Hour = h;
  date.Minute = static_cast<int32_t>(minute);
  return true;
}

// ---------------------------------------------------------------------------
// The layouts

struct TParseContext {
  const TIntegerHash& Months;
  std::string_view Line;
};

// The parts of a unix listing line, in the order they come; each reads its
// tokens and fills its part of the entry, false when the line does not fit.

// Mode (sometimes split after its type letter), then the link count and owner,
// or the word "folder" in place of both (`folder` tells which).
bool ReadUnixMode(TListTokens& tokens, TFtpDirEntry& entry, bool& folder) {
  std::string_view token;
  if (!tokens.Next(token) || !IsUnixModeLetter(token[0])) return false;
  const char kind = token[0];
  entry.Attributes.assign(token);
  bool tookTwo = false;
  if (token.size() == 1) {
    if (!tokens.Next(token)) return false;
    entry.Attributes += ' ';
    entry.Attributes.append(token);
    tookTwo = true;
  }
  entry.IsDirectory = kind == 'd' || kind == 'l';
  entry.IsLink = kind == 'l';

  folder = false;
  if (tookTwo) return true;
  if (!tokens.Next(token)) return false;
  constexpr std::string_view kFolder = "folder";
  if (entry.IsDirectory && token.size() <= kFolder.size() && kFolder.starts_with(token)) {
    folder = true;
    return true;
  }
  if (!tokens.Next(token)) return false;
  entry.Owner.assign(token);
  return true;
}

// Owner and group may be several words, or missing, and the size may be glued
// to the group; the size is found by looking for the first number. Leaves the
// token that starts the date in `dateToken`.
bool ReadUnixOwnerAndSize(const TParseContext& ctx, TListTokens& tokens, bool folder, TFtpDirEntry& entry,
                          std::string_view& dateToken) {
  std::string_view a, b;
  if (!tokens.Next(a) || !tokens.Next(b)) return false;
  std::optional<std::string_view> previous;
  while (!IsAllDigits(a) && !IsAllDigits(b)) {
    if (EndsInDigit(a) && LookupMonth(ctx.Months, b) != 0) break;
    if (previous) AppendOwner(entry, *previous);
    previous = b;
    if (!tokens.Next(b)) return false;
  }

  std::string_view sizeText;
  if (IsAllDigits(b)) {
    AppendOwner(entry, a);
    if (previous) AppendOwner(entry, *previous);
    sizeText = b;
    if (!tokens.Next(dateToken)) return false;
  } else if (IsAllDigits(a)) {
    sizeText = a;
    dateToken = b;
    if (folder) entry.Owner = "folder " + entry.Owner;
  } else {
    // A month name follows a token that ends in digits without being a
    // plain number.
    if (previous) AppendOwner(entry, *previous);
    size_t run = b.size();
    while (run > 0 && IsDigit(b[run - 1])) --run;
    if (run > 0 && run < b.size()) {
      sizeText = b.substr(run);
      AppendOwner(entry, b.substr(0, run));
    } else {
      if (!EndsInDigit(a)) return false;
      bool separatedNumber = true;
      for (const char c : a) {
        if (!IsDigit(c) && c != ',' && c != '.') separatedNumber = false;
      }
      if (separatedNumber) {
        sizeText = a;  // "1,234,567": the number reads through its separators
      } else {
        run = a.size();
        while (run > 0 && IsDigit(a[run - 1])) --run;
        sizeText = a.substr(run);
        AppendOwner(entry, a.substr(0, run));
      }
    }
    dateToken = b;
  }
  entry.Size = SpanNumber(sizeText);
  return true;
}

// Date: "yyyy-mm-dd", "dd-mm-yyyy", "mm-dd", or a month name and a day in
// either order. `yearSet` tells whether the date gave the year.
bool ReadUnixDate(const TParseContext& ctx, TListTokens& tokens, std::string_view dateToken,
                  TFtpDirEntry& entry, bool& yearSet) {
  yearSet = false;
  std::string_view monthText, dayText;
  if (dateToken.find_first_of("-/") != npos) {
    std::string_view parts[3];
    size_t count = 0;
    size_t start = 0;
    for (size_t i = 0; i <= dateToken.size(); ++i) {
      if (i == dateToken.size() || dateToken[i] == '-' || dateToken[i] == '/') {
        if (count == 3) return false;
        parts[count++] = dateToken.substr(start, i - start);
        start = i + 1;
      }
    }
    if (count == 3) {
      const bool fourDigitYear = parts[0].size() == 4 && IsAllDigits(parts[0]);
      const bool twoDigitFirst = parts[0].size() == 2 && IsAllDigits(parts[0]);
      if (fourDigitYear) {
        entry.Date.Year = ClampToInt32(SpanNumber(parts[0]));
        monthText = parts[1];
        dayText = parts[2];
      } else if (twoDigitFirst) {
        int64_t year = 0;
        if (!ReadDigits(parts[2], year)) return false;
        entry.Date.Year = ClampToInt32(year);
        dayText = parts[0];
        monthText = parts[1];
      } else {
        return false;
      }
      yearSet = true;
      if (SpanNumber(parts[1]) > 12) std::swap(monthText, dayText);
    } else {
      monthText = parts[0];
      dayText = parts[1];
    }
  } else {
    monthText = dateToken;
    if (!tokens.Next(dayText)) return false;
    auto trim = [](std::string_view& s) {
      while (!s.empty() && (s.back() == '.' || s.back() == ',')) s.remove_suffix(1);
    };
    trim(monthText);
    trim(dayText);
    if (dayText.empty() || !IsAllDigits(dayText)) std::swap(monthText, dayText);
  }
  entry.Date.Month = LookupMonth(ctx.Months, monthText);
  if (entry.Date.Month == 0) return false;
  int64_t day = 0;
  if (!ReadDigits(dayText, day) || !IsValidListDate(0, entry.Date.Month, day, false)) return false;
  entry.Date.Day = static_cast<int32_t>(day);
  return true;
}

// Time (recent entries, year implied) or year (older ones).
bool ReadUnixTimeOrYear(TListTokens& tokens, TFtpDirEntry& entry, bool& yearSet) {
  std::string_view token;
  if (!tokens.Next(token)) return false;
  size_t split = FindChar(token, ':');
  if (split == npos) split = FindChar(token, '.');
  if (split == npos) split = FindChar(token, '-');
  if (split != npos) {
    int64_t hour = 0, minute = 0;
    if (!ReadClock(token.substr(0, split), token.substr(split + 1), hour, minute)) return false;
    entry.Date.Hour = static_cast<int32_t>(hour);
    entry.Date.Minute = static_cast<int32_t>(minute);
    entry.Date.HasTime = true;
    if (!yearSet) {
      // A date later in the year than tomorrow must be from last year.
      int year, month, day;
      platform::DecodeDate(platform::Now(), year, month, day);
      const int64_t listed = int64_t{entry.Date.Month} * 31 + entry.Date.Day;
      entry.Date.Year = (month * 31 + day + 1) < listed ? year - 1 : year;
    }
  } else {
    if (yearSet) return false;
    entry.Date.HasTime = false;
    int64_t year = 0;
    if (!ReadDigits(token, year)) return false;
    entry.Date.Year = ClampToInt32(year);
    yearSet = true;
  }
  // A guessed year is left out of the check: "Feb 29 10:30" seen in a common
  // year stays a valid listing of the last leap year's file.
  return entry.Date.Year != 0 && IsValidListDate(entry.Date.Year, entry.Date.Month, entry.Date.Day, yearSet);
}

// The rest of the line, without a link's target or a type mark at its end.
bool ReadUnixName(TListTokens& tokens, TFtpDirEntry& entry) {
  std::string_view name;
  if (!tokens.Rest(name)) return false;
  if (entry.IsLink) {
    const size_t arrow = FindText(name, " ->");
    if (arrow != npos) name = name.substr(0, arrow);
  }
  if (!name.empty() && (name.back() == '*' || name.back() == '/' || name.back() == '|'))
    name.remove_suffix(1);
  // "name -> target" cut to nothing, or a lone "/": no entry to speak of.
  if (name.empty()) return false;
  entry.Name.assign(name);
  return true;
}

// drwxr-xr-x   2 owner group  4096 Jan 12 10:30 docs
bool ParseUnixListLine(const TParseContext& ctx, TFtpDirEntry& entry) {
  TListTokens tokens(ctx.Line);
  bool folder = false;
  std::string_view dateToken;
  bool yearSet = false;
  if (!ReadUnixMode(tokens, entry, folder) || !ReadUnixOwnerAndSize(ctx, tokens, folder, entry, dateToken) ||
      !ReadUnixDate(ctx, tokens, dateToken, entry, yearSet) || !ReadUnixTimeOrYear(tokens, entry, yearSet) ||
      !ReadUnixName(tokens, entry))
    return false;
  entry.Date.HasDate = true;
  return true;
}

// 01-15-05  02:30PM       <DIR>          Images
bool ParseDosListLine(const TParseContext& ctx, TFtpDirEntry& entry) {
  TListTokens tokens(ctx.Line);
  std::string_view token;
  if (!tokens.Next(token) || IsUnixModeLetter(token[0]) || IsAllDigits(token)) return false;
  if (!ParseListDate(token, entry.Date)) return false;
  if (!tokens.Next(token) || !ParseListTime(token, entry.Date)) return false;
  if (!tokens.Next(token)) return false;
  if (token == "<DIR>") {
    entry.IsDirectory = true;
    entry.Size = -1;
  } else {
    entry.IsDirectory = false;
    entry.Size = SpanNumber(token);
  }
  std::string_view name;
  if (!tokens.Rest(name)) return false;
  entry.Name.assign(name);
  return true;
}

// +i8388621.48594,m825718503,r,s280,up644,<TAB>djb.html
bool ParseEplfListLine(const TParseContext& ctx, TFtpDirEntry& entry) {
  const std::string_view line = ctx.Line;
  if (line.empty() || line[0] != '+') return false;
  const size_t tab = FindChar(line, '\t');
  if (tab == npos || tab + 1 >= line.size()) return false;
  entry = TFtpDirEntry{};
  entry.Size = -2;
  entry.Name.assign(line.substr(tab + 1));
  // Every fact ends with ","; whatever follows the last one is not a fact.
  const std::string_view region = line.substr(1, tab - 1);
  const size_t lastComma = region.rfind(',');
  if (lastComma == npos) return true;
  const std::string_view facts = region.substr(0, lastComma + 1);
  size_t start = 0;
  while (start < facts.size()) {
    const size_t comma = facts.find(',', start);
    const std::string_view fact = facts.substr(start, comma - start);
    start = comma + 1;
    if (fact == "/") {
      entry.IsDirectory = true;
    } else if (fact.size() > 1 && fact[0] == 's' && IsAllDigits(fact.substr(1))) {
      entry.Size = SpanNumber(fact.substr(1));
    } else if (fact.size() > 1 && fact[0] == 'm' && IsAllDigits(fact.substr(1))) {
      SetFromUnixSeconds(SpanNumber(fact.substr(1)), entry.Date);
    } else if (fact.size() == 5 && fact.starts_with("up")) {
      entry.Attributes.assign(fact.substr(2));
    }
  }
  return true;
}

// 100644   1 1000  2829 1108384372 readme.txt            (a)
// 1234 Jan 15, 2005 14:30 readme.txt                     (b)
//      0 DIR  01-15-05  14:30  Images                    (c)
bool ParseNumericListLine(const TParseContext& ctx, TFtpDirEntry& entry) {
  TListTokens tokens(ctx.Line);
  std::string_view first, second, token, name;
  if (!tokens.Next(first) || IsUnixModeLetter(first[0]) || !IsAllDigits(first)) return false;
  if (!tokens.Next(second)) return false;

  if (IsAllDigits(second)) {
    entry.Attributes.assign(first);
    entry.IsDirectory = first.size() >= 2 && first[1] == '4';
    if (!tokens.Next(token)) return false;  // skipped
    if (!tokens.Next(token)) return false;
    entry.Size = SpanNumber(token);
    if (!tokens.Next(token)) return false;
    SetFromUnixSeconds(SpanNumber(token), entry.Date);
    if (!tokens.Rest(name)) return false;
    entry.Name.assign(name);
    return true;
  }

  entry.Size = SpanNumber(first);
  const int32_t month = second.size() <= 14 ? LookupMonth(ctx.Months, second) : 0;
  if (month != 0) {
    if (!tokens.Next(token)) return false;
    if (token.ends_with(',')) token.remove_suffix(1);
    int64_t day = 0, year = 0;
    if (!ReadDigits(token, day)) return false;
    if (!tokens.Next(token) || !ReadDigits(token, year)) return false;
    if (year < 50) {
      year += 2000;
    } else if (year < 1000) {
      year += 1900;
    }
    if (!IsValidListDate(year, month, day, true)) return false;
    if (!tokens.Next(token)) return false;
    const size_t colon = FindChar(token, ':');
    if (colon == npos) return false;
    int64_t hour = 0, minute = 0;
    if (!ReadClock(token.substr(0, colon), token.substr(colon + 1), hour, minute) || hour < 1) return false;
    entry.Date.Year = static_cast<int32_t>(year);
    entry.Date.Month = month;
    entry.Date.Day = static_cast<int32_t>(day);
    entry.Date.Hour = static_cast<int32_t>(hour);
    entry.Date.Minute = static_cast<int32_t>(minute);
    entry.Date.HasDate = true;
    entry.Date.HasTime = true;
    if (!tokens.Rest(name)) return false;
    if (name.size() >= 2 && (name.back() == '\\' || name.back() == '/')) {
      entry.IsDirectory = true;
      name.remove_suffix(1);
    }
    entry.Name.assign(name);
    return true;
  }

  token = second;
  for (;;) {
    if (FindChar(token, '-') != npos) {
      if (!ParseListDate(token, entry.Date)) return false;
      break;
    }
    if (token == "dir" || token == "DIR") entry.IsDirectory = true;
    if (!tokens.Next(token)) return false;
  }
  if (!tokens.Next(token)) return false;
  const size_t colon = FindChar(token, ':');
  if (colon == npos) return false;
  int64_t hour = 0, minute = 0;
  if (!ReadClock(token.substr(0, colon), token.substr(colon + 1), hour, minute)) return false;
  entry.Date.Hour = static_cast<int32_t>(hour);
  entry.Date.Minute = static_cast<int32_t>(minute);
  entry.Date.HasTime = true;
  if (!tokens.Rest(name)) return false;
  entry.Name.assign(name);
  return true;
}

// owner  1234  01-15-2005  10:30  x  name
bool ParseOwnerSizeDateTimeListLine(const TParseContext& ctx, TFtpDirEntry& entry) {
  TListTokens tokens(ctx.Line);
  std::string_view token, name;
  if (!tokens.Next(token)) return false;
  entry.Owner.assign(token);
  if (!tokens.Next(token) || !IsAllDigits(token)) return false;
  entry.Size = SpanNumber(token);
  if (!tokens.Next(token) || !ParseListDate(token, entry.Date)) return false;
  if (!tokens.Next(token) || !ParseListTime(token, entry.Date)) return false;
  if (!tokens.Next(token)) return false;  // skipped
  if (!tokens.Rest(name)) return false;
  if (name.back() == '/') {
    if (name.size() == 1) return false;
    entry.IsDirectory = true;
    name.remove_suffix(1);
  }
  entry.Name.assign(name);
  return true;
}

// A.DIR;1   1/3   12-MAR-2001 10:20:30  [OWNER]  (RWED,RWED,RE,)
bool ParseVmsListLine(const TParseContext& ctx, TFtpDirEntry& entry) {
  TListTokens tokens(ctx.Line);
  std::string_view token;

  if (!tokens.Next(token)) return false;
  const size_t semicolon = FindChar(token, ';');
  if (semicolon == npos) return false;
  const std::string_view base = token.substr(0, semicolon);
  if (base.size() > 4 && base.ends_with(".DIR")) {
    entry.IsDirectory = true;
    entry.Name.assign(base.substr(0, base.size() - 4));
    entry.Name.append(token.substr(semicolon));
  } else {
    entry.Name.assign(token);
  }

  // Size in 512-byte blocks: "used/allocated".
  if (!tokens.Next(token)) return false;
  const std::string_view blocks = token.substr(0, FindChar(token, '/'));
  if (!IsAllDigits(blocks)) return false;
  const int64_t count = SpanNumber(blocks);
  entry.Size = count > kInt64Max / 512 ? kInt64Max : count * 512;

  if (!tokens.Next(token)) return false;
  const size_t dash1 = FindChar(token, '-');
  if (dash1 == npos) return false;
  const size_t dash2 = FindChar(token.substr(dash1 + 1), '-');
  if (dash2 == npos) return false;
  const std::string_view monthText = token.substr(dash1 + 1, dash2);
  const int32_t month = monthText.size() <= 14 ? LookupMonth(ctx.Months, monthText) : 0;
  if (month == 0) return false;
  int64_t day = 0, year = 0;
  if (!ReadDigits(token.substr(0, dash1), day) || !ReadDigits(token.substr(dash1 + 1 + dash2 + 1), year) ||
      !IsValidListDate(year, month, day, true))
    return false;
  entry.Date.Day = static_cast<int32_t>(day);
  entry.Date.Month = month;
  entry.Date.Year = static_cast<int32_t>(year);
  entry.Date.HasDate = true;
  entry.Date.HasTime = true;

  if (!tokens.Next(token)) return false;
  const size_t colon = FindChar(token, ':');
  if (colon == npos) return false;
  int64_t hour = 0, minute = 0;
  if (!ReadClock(token.substr(0, colon), token.substr(colon + 1), hour, minute)) return false;
  entry.Date.Hour = static_cast<int32_t>(hour);
  entry.Date.Minute = static_cast<int32_t>(minute);

  std::string_view owner, protection;
  if (!tokens.Next(owner) || !tokens.Rest(protection)) return false;
  if (owner.size() > 2 && owner.front() == '[' && owner.back() == ']')
    owner = owner.substr(1, owner.size() - 2);
  if (protection.size() > 2 && protection.front() == '(' && protection.back() == ')')
    protection = protection.substr(1, protection.size() - 2);
  entry.Owner.assign(owner);
  entry.Attributes.assign(protection);
  return true;
}

}  // namespace

void InitMonthTable() {
  MonthTableSnapshot();
}

void FreeMonthTable() {
  std::shared_ptr<const TIntegerHash> table;
  {
    std::lock_guard<std::mutex> lock(gMonthTableLock);
    table.swap(gMonthTable);
  }
  // Freed here, outside the lock, unless a parse still holds it.
}

int32_t LookupListMonth(std::string_view token) {
  return LookupMonth(*MonthTableSnapshot(), token);
}

bool ParseFtpListLine(std::string_view line, TFtpDirEntry& entry) {
  const std::shared_ptr<const TIntegerHash> months = MonthTableSnapshot();
  const TParseContext ctx{*months, line};
  using TLayout = bool (*)(const TParseContext&, TFtpDirEntry&);
  constexpr TLayout kLayouts[] = {ParseUnixListLine,
                                  ParseDosListLine,
                                  ParseEplfListLine,
                                  ParseNumericListLine,
                                  ParseOwnerSizeDateTimeListLine,
                                  ParseVmsListLine};
  for (const TLayout layout : kLayouts) {
    TFtpDirEntry attempt;
    if (layout(ctx, attempt)) {
      entry = std::move(attempt);
      return true;
    }
  }
  entry = TFtpDirEntry{};
  return false;
}

}  // namespace quarrion
