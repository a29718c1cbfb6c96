// What the options dialog holds between loading the program options and
// storing them: the state of each of its controls, the enabling rules, the
// key filters and exit checks of its number boxes, and the "Find" of the
// system proxy. No widgets here; the dialog (JX_options) shows this state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/JX_types.h"

namespace quarrion {

// A number box's allowed range packed into its tag: Min + Max * 256 (Min
// stays below 256).
int32_t RangeTag(int32_t min, int32_t max);
int32_t RangeMin(int32_t tag);
int32_t RangeMax(int32_t tag);

// The ranges set at creation.
namespace options_range {
inline constexpr int32_t NumConnection[] = {1, 50};
inline constexpr int32_t Seconds[] = {0, 10000};  // time-out, delay, retries
// A port is any TCP port.
inline constexpr int32_t ProxyPort[] = {1, 65535};
inline constexpr int32_t FreeLimit[] = {0, 10000};
inline constexpr int32_t DialUp[] = {0, 10000};  // redial times, delay
inline constexpr int32_t MaxRate[] = {0, 10000};
inline constexpr int32_t BarWidth[] = {1, 5};
inline constexpr int32_t Split[] = {10, 1000000};
inline constexpr int32_t Part[] = {2, 4};
}  // namespace options_range

inline constexpr char kBackspace = '\b';

// Whether `key` typed into an integer box holding `text` (selection
// [selStart, selStart + selLength) replaced by it) may go in.
bool IntKeyAccepted(std::string_view text, int selStart, int selLength, char key, int32_t tag);
// The text an integer box keeps on leaving it: its value put into range, 0
// (then raised to Min) when it is not a number.
std::string IntExitText(std::string_view text, int32_t tag);
// The same for the decimal box of the maximum graph rate; '.' is the decimal separator.
bool FloatKeyAccepted(std::string_view text, int selStart, int selLength, char key, int32_t tag);
// The rate a decimal box's text stands for; the built-in default rate when it is no number.
double ReadMaxRate(std::string_view text);
// "%0.2f".
std::string FormatMaxRate(double rate);

// The states of the dialog's controls.
struct TOptionsForm {
  // Connection.
  int32_t NumConnection = 1;
  int32_t TimeOut = 0;
  int32_t Delay = 0;
  bool Retry = false;
  int32_t RetryTimes = 0;
  bool Cookies = false;
  bool SplitChecked = false;   // hidden
  std::string SplitText;       // hidden
  bool IdentifyPreset = true;  // "Identify As" chosen, else "Identification"
  int32_t IdentifyIndex = 0;   // the preset list's entry
  std::string Identification;
  // Dial up.
  bool RasAvailable = false;
  std::vector<std::string> DialupEntries;
  bool DialUp = false;
  std::string DialupName;
  // The stored entry is no longer in the phone book: shown, marked missing.
  bool DialupMissing = false;
  std::string DialupUser;
  std::string DialupPass;
  bool Redial = false;
  std::string RedialText;
  std::string DialupDelayText;
  // Disconnection and exit.
  bool Disconnect = false;
  bool DisconnectAt = false;
  TDateTime DisconnectTime = 0;  // the picker's date-time
  bool Exit = false;
  bool Shutdown = false;
  // Proxy server.
  bool HttpProxy = false;
  std::string HttpName, HttpPort, HttpUser, HttpPass;
  bool FtpProxy = false;
  std::string FtpName, FtpPort, FtpUser, FtpPass;
  bool FtpPasv = false;
  // Files and directories.
  std::string Directory;
  int32_t FreeLimit = 0;
  bool FileStamp = false;
  std::string DefaultFilename;
  // Graph.
  std::string MaxRate;
  int32_t BackColor1 = 0;
  int32_t BackColor2 = 0;
  int32_t BarColor = 0;
  int32_t BarStyle = 0;
  int32_t BarWidth = 1;
  int32_t ChartDirection = 0;
  // Passed through: no control shows them.
  int32_t ListTextColor = 0;
  int32_t ListBackColor = 0;
};

// The options into the controls. `now` places the disconnect picker when no
// time is stored; `dialEntries` are the dial-up entries (none without RAS).
TOptionsForm LoadOptionsForm(const TJXoptions& options, TDateTime now, bool rasAvailable,
                             const std::vector<std::string>& dialEntries);
// The controls into `options` (every field the dialog shows; the rest as they were).
void SaveOptionsForm(const TOptionsForm& form, TJXoptions& options);

// How the list shows a stored entry that the phone book no longer has.
std::string MissingDialupEntryText(const std::string& name);
// The user picked another dial-up entry: its user name and password no
// longer belong to it.
void ChangeDialupEntry(TOptionsForm& form, const std::string& name);

// Which controls are enabled, from the boxes ticked.
struct TOptionsEnabling {
  bool RetryCount = false;      // the retry count panel
  bool IdentifyList = false;    // the preset list
  bool Identification = false;  // the free text
  bool DialUpEnable = false;    // the "Enable" box itself
  bool DialUpPanel = false;
  bool RedialTimes = false;
  bool DisconnectPicker = false;
  bool HttpPanel = false;
  bool FtpPanel = false;
};
TOptionsEnabling OptionsEnabling(const TOptionsForm& form);

// The proxy for `which` (1 HTTP, 2 FTP) from a system setting of the shape
// "name=host:port;...": address and port, or nothing when none is set.
struct TProxyAddress {
  std::string Host;
  std::string Port;
};
std::optional<TProxyAddress> FindProxy(std::string_view setting, int which);
inline constexpr std::string_view kFindProxyFailed = "Could not find proxy server configuration.";
inline constexpr std::string_view kFindProxyCaption = "Find Proxy";

// "%s %0.0f MB Free": the folder's first three characters and the free
// megabytes of its file system; "" for an empty folder or unknown space.
std::string FreeSpaceText(const std::string& folder, int64_t freeBytes);

}  // namespace quarrion
