/*
 * Converts between the stored program options and the plain state of the options dialog's
 * controls, and supplies the rules that the dialog's number boxes and check boxes follow.
 * LoadOptionsForm clamps stored values into the control ranges and turns numbers into texts.
 * SaveOptionsForm reads those texts back with fallbacks, so a box left holding no number still
 * stores a value. The key filters test the text as it would read after the key replaces the
 * selection, and the exit texts force a value into its packed range. FindProxy parses a
 * semicolon-separated system proxy setting.
 */
#include "ui/dialogs/OptionsModel.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "foundation/JX_const.h"
#include "foundation/JX_utilities.h"

namespace quarrion {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The whole text as an integer; nothing when it is not one.
std::optional<int64_t> ReadInt(std::string_view text) {
  // Blanks and tabs around the number are ignored; anything else left after the digits makes it no
  // number.
  const std::string s(Trim(text));
  if (s.empty()) return std::nullopt;
  // Cleared first so an ERANGE seen below comes from this strtoll call.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(s.c_str(), &end, 10);
  if (end != s.c_str() + s.size()) return std::nullopt;
  // Out-of-range text saturates instead of failing, so a twenty-digit number reads as INT64_MAX
  // and is then refused by any max check.
  if (errno == ERANGE) return value < 0 ? INT64_MIN : INT64_MAX;
  return value;
}

std::optional<double> ReadFloat(std::string_view text) {
  const std::string s(Trim(text));
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(s.c_str(), &end);
  // Text such as "inf" or "nan" counts as no number.
  if (end != s.c_str() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Builds the text as it would read after `key` replaces the selection; start and length are
// clamped so a stale selection cannot slice past the end. Example: "123" with selStart 1,
// selLength 1 and key '9' gives "193".
std::string Prospective(std::string_view text, int selStart, int selLength, char key) {
  const auto size = static_cast<int>(text.size());
  const int start = std::clamp(selStart, 0, size);
  const int length = std::clamp(selLength, 0, size - start);
  std::string result(text.substr(0, static_cast<std::size_t>(start)));
  result += key;
  result.append(text.substr(static_cast<std::size_t>(start + length)));
  return result;
}

int32_t ToInt(std::string_view text, int32_t fallback) {
  const auto value = ReadInt(text);
  // Values outside int32_t, including ReadInt's saturated ones, give the fallback rather than a
  // wrapped number.
  if (!value || *value < INT32_MIN || *value > INT32_MAX) return fallback;
  return static_cast<int32_t>(*value);
}

std::string LowerCase(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return r;
}

constexpr int32_t kPresetCount = static_cast<int32_t>(IdentifyAsNames.size());

}  // namespace

int32_t RangeTag(int32_t min, int32_t max) {
  // Example: min 1, max 50 gives 1 + 12800 = 12801; RangeMin(12801) is 12801 & 0xFF = 1 and
  // RangeMax is 12801 >> 8 = 50.
  return min + max * 256;
}
int32_t RangeMin(int32_t tag) {
  return tag & 0xFF;
}
int32_t RangeMax(int32_t tag) {
  return tag >> 8;
}

bool IntKeyAccepted(std::string_view text, int selStart, int selLength, char key, int32_t tag) {
  // Backspace always passes so a box can be emptied.
  if (key == kBackspace) return true;
  if (!(key >= '0' && key <= '9') && key != '-') return false;
  // Only one minus sign may be in the text.
  if (key == '-' && text.find('-') != std::string_view::npos) return false;
  const int32_t max = RangeMax(tag);
  // A tag with max 0 skips the range test. While typing, only the max is enforced, because a value
  // still too small can grow as digits are added; IntExitText applies the min. Text not yet a
  // number, such as "-", passes.
  if (max > 0) {
    const auto value = ReadInt(Prospective(text, selStart, selLength, key));
    if (value && *value > max) return false;
  }
  return true;
}

std::string IntExitText(std::string_view text, int32_t tag) {
  // Example with RangeTag(1, 50): "75" becomes "50", and "abc" reads as 0 and is raised to "1".
  int64_t value = ReadInt(text).value_or(0);
  value = std::min<int64_t>(value, RangeMax(tag));
  value = std::max<int64_t>(value, RangeMin(tag));
  return std::to_string(value);
}

bool FloatKeyAccepted(std::string_view text, int selStart, int selLength, char key, int32_t tag) {
  if (key == kBackspace) return true;
  if (!(key >= '0' && key <= '9') && key != '.') return false;
  if (key == '.' && text.find('.') != std::string_view::npos) return false;
  const int32_t max = RangeMax(tag);
  if (max > 0) {
    const auto value = ReadFloat(Prospective(text, selStart, selLength, key));
    // Unlike the integer box, the decimal box also refuses values below the min while typing.
    if (value && (*value > max || *value < RangeMin(tag))) return false;
  }
  return true;
}

double ReadMaxRate(std::string_view text) {
  return ReadFloat(text).value_or(DefaultOptions.GraphMaxRate);
}

std::string FormatMaxRate(double rate) {
  char buffer[64];
  // Two decimals: 12.5 shows as "12.50".
  std::snprintf(buffer, sizeof buffer, "%0.2f", rate);
  return buffer;
}

TOptionsForm LoadOptionsForm(const TJXoptions& o, TDateTime now, bool rasAvailable,
                             const std::vector<std::string>& dialEntries) {
  TOptionsForm f;
  // Clamps into one of the two-element options_range arrays, [min, max].
  const auto clampTo = [](int32_t value, const int32_t(&range)[2]) {
    return std::clamp(value, range[0], range[1]);
  };
  f.NumConnection = clampTo(o.NumConnection, options_range::NumConnection);
  f.TimeOut = clampTo(o.TimeOut, options_range::Seconds);
  f.Delay = clampTo(o.DownloadDelay, options_range::Seconds);
  f.Retry = o.RetryFail == 1;
  f.RetryTimes = clampTo(o.RetryFailTimes, options_range::Seconds);
  f.Cookies = o.EnableCookie == 1;
  // The split size's sign holds its check box: negative means unticked, and the text shows the
  // magnitude, so -200 gives unticked and "200". It is widened first so abs of the smallest int32
  // cannot overflow.
  f.SplitChecked = o.MinSplitSize >= 0;
  f.SplitText = std::to_string(std::abs(static_cast<int64_t>(o.MinSplitSize)));
  // A preset is stored as its index, a free identification as minus (index + 1),
  // so a free text chosen beside the first preset is not taken for that preset.
  f.IdentifyPreset = o.IdentifyAs >= 0;
  // Example: stored 2 is preset 2 chosen; stored -3 is free text with the list left at index 2.
  // The index is then clamped into the preset list.
  const int64_t index = o.IdentifyAs >= 0 ? int64_t{o.IdentifyAs} : -int64_t{o.IdentifyAs} - 1;
  f.IdentifyIndex = static_cast<int32_t>(std::clamp<int64_t>(index, 0, kPresetCount - 1));
  f.Identification = o.Identification;

  f.RasAvailable = rasAvailable;
  // Without RAS the entry list is empty, so no stored name can be matched.
  f.DialupEntries = rasAvailable ? dialEntries : std::vector<std::string>{};
  f.DialUp = o.EnableDialUp == 1;
  f.DialupName = o.DialupName;
  // A non-empty stored name counts as missing until a case-insensitive match is found; a match
  // also takes the phone book's spelling, so stored "work" becomes "Work".
  f.DialupMissing = rasAvailable && !o.DialupName.empty();
  for (const std::string& entry : f.DialupEntries) {
    if (LowerCase(entry) != LowerCase(o.DialupName)) continue;
    f.DialupName = entry;
    f.DialupMissing = false;
  }
  // The user name and password stay as stored even when the phone book lacks
  // the entry: only picking another entry clears them.
  f.DialupUser = o.DialupUser;
  f.DialupPass = o.DialupPass;
  f.Redial = o.DialupRedial == 1;
  f.RedialText = std::to_string(o.DialupRedialTimes);
  f.DialupDelayText = std::to_string(o.DialupDelay);

  f.Disconnect = o.Disconnect == 1;
  // With no stored time the picker starts ten minutes from now; 10 / (24 * 60) is ten minutes
  // counted in days.
  f.DisconnectTime = o.DisconnectTime != 0 ? IncTimeHMS(o.DisconnectTime, 0, 0, 0)
                                           : IncTimeHMS(now + 10.0 / (24 * 60), 0, 0, 0);
  // Only a positive stored time ticks the box, though any nonzero time fills the picker.
  f.DisconnectAt = o.DisconnectTime > 0;
  f.Exit = o.ExitProgram == 1;
  f.Shutdown = o.Shutdown == 1;

  f.HttpProxy = o.HttpProxy == 1;
  f.HttpName = o.HttpProxyName;
  f.HttpPort = std::to_string(o.HttpProxyPort);
  f.HttpUser = o.HttpProxyUser;
  f.HttpPass = o.HttpProxyPass;
  f.FtpProxy = o.FtpProxy == 1;
  f.FtpName = o.FtpProxyName;
  f.FtpPort = std::to_string(o.FtpProxyPort);
  f.FtpUser = o.FtpProxyUser;
  f.FtpPass = o.FtpProxyPass;
  f.FtpPasv = o.FtpPasvMode == 1;

  f.Directory = o.DefaultDir;
  f.FreeLimit = clampTo(o.SpaceLimit, options_range::FreeLimit);
  f.FileStamp = o.GetFileStamp;
  f.DefaultFilename = o.DefaultFilename;

  f.MaxRate = FormatMaxRate(o.GraphMaxRate);
  f.BackColor1 = o.GraphBackColor1;
  f.BackColor2 = o.GraphBackColor2;
  f.BarColor = o.GraphBarColor;
  // Bar style and chart direction are two-way choices, so other values clamp to 0 or 1.
  f.BarStyle = std::clamp(o.GraphBarStyle, 0, 1);
  f.BarWidth = clampTo(o.GraphBarWidth, options_range::BarWidth);
  f.ChartDirection = std::clamp(o.GraphChartDirection, 0, 1);
  f.ListTextColor = o.ListTextColor;
  f.ListBackColor = o.ListBackColor;
  return f;
}

void SaveOptionsForm(const TOptionsForm& f, TJXoptions& o) {
  const auto flag = [](bool b) { return b ? 1 : 0; };
  o.NumConnection = f.NumConnection;
  o.TimeOut = f.TimeOut;
  o.DownloadDelay = f.Delay;
  o.RetryFail = flag(f.Retry);
  o.RetryFailTimes = f.RetryTimes;
  o.EnableCookie = flag(f.Cookies);
  // The sign holds the check box again: ticked saves +n, unticked -n; a text that is no number
  // saves 0 either way.
  const int32_t split = std::abs(ToInt(f.SplitText, 0));
  o.MinSplitSize = f.SplitChecked ? split : -split;
  // Inverse of the load: unticked with index 2 saves -3.
  o.IdentifyAs = f.IdentifyPreset ? f.IdentifyIndex : -(f.IdentifyIndex + 1);
  o.Identification = f.Identification;
  o.EnableDialUp = flag(f.DialUp);
  o.DialupName = f.DialupName;
  o.DialupUser = f.DialupUser;
  o.DialupPass = f.DialupPass;
  o.DialupRedial = flag(f.Redial);
  // A redial text that is no number stores 1; a delay text that is no number stores 5.
  o.DialupRedialTimes = ToInt(f.RedialText, 1);
  o.DialupDelay = ToInt(f.DialupDelayText, 5);
  o.Disconnect = flag(f.Disconnect);
  // Zero means no disconnect time, and the next load then places the picker from now.
  o.DisconnectTime = f.DisconnectAt ? f.DisconnectTime : 0;
  o.ExitProgram = flag(f.Exit);
  o.Shutdown = flag(f.Shutdown);
  o.HttpProxy = flag(f.HttpProxy);
  o.HttpProxyName = f.HttpName;
  o.HttpProxyPort = ToInt(f.HttpPort, 0);
  o.HttpProxyUser = f.HttpUser;
  o.HttpProxyPass = f.HttpPass;
  o.FtpProxy = flag(f.FtpProxy);
  o.FtpProxyName = f.FtpName;
  o.FtpProxyPort = ToInt(f.FtpPort, 0);
  o.FtpProxyUser = f.FtpUser;
  o.FtpProxyPass = f.FtpPass;
  o.FtpPasvMode = flag(f.FtpPasv);
  o.DefaultDir = f.Directory;
  o.SpaceLimit = f.FreeLimit;
  o.GetFileStamp = f.FileStamp;
  o.DefaultFilename = f.DefaultFilename;
  // A rate text that is no number stores the built-in default rate.
  o.GraphMaxRate = ReadMaxRate(f.MaxRate);
  o.GraphBackColor1 = f.BackColor1;
  o.GraphBackColor2 = f.BackColor2;
  o.GraphBarColor = f.BarColor;
  o.GraphBarStyle = f.BarStyle;
  o.GraphBarWidth = f.BarWidth;
  o.GraphChartDirection = f.ChartDirection;
  o.ListTextColor = f.ListTextColor;
  o.ListBackColor = f.ListBackColor;
}

std::string MissingDialupEntryText(const std::string& name) {
  return name + " (missing)";
}

void ChangeDialupEntry(TOptionsForm& form, const std::string& name) {
  // Picking the entry already shown keeps its user name and password.
  if (name == form.DialupName) return;
  form.DialupName = name;
  form.DialupUser.clear();
  form.DialupPass.clear();
}

TOptionsEnabling OptionsEnabling(const TOptionsForm& f) {
  TOptionsEnabling e;
  e.RetryCount = f.Retry;
  e.IdentifyList = f.IdentifyPreset;
  e.Identification = !f.IdentifyPreset;
  e.DialUpEnable = f.RasAvailable;
  // The dial-up panel needs both RAS and its box; the redial count also needs Redial ticked.
  e.DialUpPanel = f.DialUp && f.RasAvailable;
  e.RedialTimes = e.DialUpPanel && f.Redial;
  e.DisconnectPicker = f.DisconnectAt;
  e.HttpPanel = f.HttpProxy;
  e.FtpPanel = f.FtpProxy;
  return e;
}

std::optional<TProxyAddress> FindProxy(std::string_view setting, int which) {
  std::vector<std::string_view> entries;
  // Splits on ';', trimming each entry and dropping empty ones, so "a;;b;" gives two entries.
  std::string_view rest = Trim(setting);
  while (!rest.empty()) {
    const auto semicolon = rest.find(';');
    const std::string_view entry = Trim(rest.substr(0, semicolon));
    if (!entry.empty()) entries.push_back(entry);
    if (semicolon == std::string_view::npos) break;
    rest = rest.substr(semicolon + 1);
  }
  if (entries.empty()) return std::nullopt;
  std::string_view proxy;
  const std::string_view wanted = which == 2 ? "ftp" : "http";
  for (const std::string_view entry : entries) {
    const auto equals = entry.find('=');
    // With one entry, its value (after '=' if any) serves both kinds. With several, the last entry
    // named "http" or "ftp" in any case wins: "http=a:80;ftp=b:21" with which 2 gives host "b" and
    // port "21".
    if (entries.size() == 1) {
      // One entry serves both kinds, whatever it is named.
      proxy = equals == std::string_view::npos ? entry : Trim(entry.substr(equals + 1));
    } else if (equals != std::string_view::npos && LowerCase(Trim(entry.substr(0, equals))) == wanted) {
      proxy = Trim(entry.substr(equals + 1));
    }
  }
  // The port follows the last ":", so an address holding colons keeps them.
  const auto colon = proxy.rfind(':');
  // No match leaves proxy empty and gives nothing, as does a proxy with no colon, an empty host or
  // an empty port.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == proxy.size()) return std::nullopt;
  return TProxyAddress{std::string(proxy.substr(0, colon)), std::string(proxy.substr(colon + 1))};
}

std::string FreeSpaceText(const std::string& folder, int64_t freeBytes) {
  if (folder.empty() || freeBytes < 0) return {};
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%s %0.0f MB Free", folder.substr(0, 3).c_str(),
                static_cast<double>(freeBytes) / 1024 / 1024);
  return buffer;
}

}  // namespace quarrion
