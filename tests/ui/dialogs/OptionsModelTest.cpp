/*
 * Tests the options dialog's model away from any widget. LoadOptionsForm turns a stored
 * TJXoptions, the current time, whether dial-up exists and the phone-book entries into a
 * TOptionsForm. SaveOptionsForm writes a form back over an existing record, and RoundTrip chains
 * the two. Further tests cover OptionsEnabling, which derives the enabled state of controls from
 * the form's boxes, and the range tags, key filters and exit clamping of numeric boxes. The rest
 * cover FindProxy's reading of a proxy setting string, the platform proxy taken from environment
 * variables, and the free-space caption.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <tuple>

#include "foundation/JX_const.h"
#include "platform/DateTime.h"
#include "platform/ProxySetting.h"
#include "ui/dialogs/OptionsModel.h"

namespace quarrion {
namespace {

// A fixed "now" keeps the disconnect-time default predictable: the test below expects 14:20:30
// plus ten minutes with the seconds dropped, which is 14:30:00.
const TDateTime kNow = platform::EncodeDateTime(2026, 5, 6, 14, 20, 30);

// Every field, for comparing whole records.
auto Fields(const TJXoptions& o) {
  // std::tie builds a tuple of references, so == compares the listed fields one by one and any
  // single difference fails the comparison. A field left out of this list is never compared.
  return std::tie(o.NumConnection, o.TimeOut, o.DownloadDelay, o.RetryFail, o.RetryFailTimes, o.EnableCookie,
                  o.IdentifyAs, o.Identification, o.DefaultFilename, o.MinSplitSize, o.EnableDialUp,
                  o.DialupName, o.DialupUser, o.DialupPass, o.DialupRedial, o.DialupRedialTimes,
                  o.DialupDelay, o.Disconnect, o.DisconnectTime, o.ExitProgram, o.Shutdown, o.HttpProxy,
                  o.HttpProxyName, o.HttpProxyPort, o.HttpProxyUser, o.HttpProxyPass, o.FtpProxy,
                  o.FtpProxyName, o.FtpProxyPort, o.FtpProxyUser, o.FtpProxyPass, o.FtpPasvMode, o.DefaultDir,
                  o.SpaceLimit, o.GetFileStamp, o.GraphMaxRate, o.GraphBackColor1, o.GraphBackColor2,
                  o.GraphBarColor, o.GraphBarStyle, o.GraphBarWidth, o.GraphChartDirection, o.ListTextColor,
                  o.ListBackColor);
}

// The output starts as a copy of the input, so anything the form does not carry passes through
// unchanged. ras and entries go to LoadOptionsForm as the dial-up availability and the phone-book
// list.
TJXoptions RoundTrip(const TJXoptions& in, bool ras = false, std::vector<std::string> entries = {}) {
  TJXoptions out = in;
  SaveOptionsForm(LoadOptionsForm(in, kNow, ras, entries), out);
  return out;
}

// Each case maps a stored IdentifyAs to the preset flag, the list index and the value saved back.
// A stored value of zero or more is a preset with its index capped at 7, so 99 shows index 7 and
// saves as 7. A negative value is free text with index -stored-1, also capped at 7, and it saves
// as -(index+1): -4 gives 3 and then -4 again, while -99 and INT_MIN both give 7 and then -8.
TEST(OptionsModel, IdentityChoiceIsStoredSoPresetAndFreeTextAreToldApart) {
  struct Case {
    int32_t stored;
    bool preset;
    int32_t index;
    int32_t saved;
  } cases[] = {
      {5, true, 5, 5},    {0, true, 0, 0},  {-1, false, 0, -1},  {-4, false, 3, -4},
      {-8, false, 7, -8}, {99, true, 7, 7}, {-99, false, 7, -8}, {INT_MIN, false, 7, -8},
  };
  // Streaming c.stored after each expectation labels a failure with the case that caused it.
  for (const Case& c : cases) {
    TJXoptions o = DefaultOptions;
    o.IdentifyAs = c.stored;
    const TOptionsForm f = LoadOptionsForm(o, kNow, false, {});
    EXPECT_EQ(f.IdentifyPreset, c.preset) << c.stored;
    EXPECT_EQ(f.IdentifyIndex, c.index) << c.stored;
    EXPECT_EQ(RoundTrip(o).IdentifyAs, c.saved) << c.stored;
  }
  // A free identification chosen beside the first preset stays a free one.
  TOptionsForm f = LoadOptionsForm(DefaultOptions, kNow, false, {});
  // Free text with index 0 must still save as a negative value; otherwise it would reload as the
  // first preset.
  f.IdentifyPreset = false;
  f.IdentifyIndex = 0;
  f.Identification = "MyAgent/1.0";
  TJXoptions o = DefaultOptions;
  SaveOptionsForm(f, o);
  EXPECT_LT(o.IdentifyAs, 0);
  EXPECT_FALSE(LoadOptionsForm(o, kNow, false, {}).IdentifyPreset);
}

// Sets non-default values in most compared fields, 65535 being the top of the proxy port range.
// One round trip must then leave every field in Fields unchanged, and the defaults must survive a
// round trip as they are.
TEST(OptionsModel, EveryShownFieldRoundTripsAndTheRestPassesThrough) {
  TJXoptions o = DefaultOptions;
  o.NumConnection = 7;
  o.TimeOut = 45;
  o.DownloadDelay = 2;
  o.RetryFail = 1;
  o.RetryFailTimes = 3;
  o.EnableCookie = 1;
  o.Identification = "agent";
  o.EnableDialUp = 1;
  o.DialupName = "Office";
  o.DialupUser = "u";
  o.DialupPass = "p";
  o.DialupRedial = 1;
  o.DialupRedialTimes = 4;
  o.DialupDelay = 9;
  o.Disconnect = 1;
  o.DisconnectTime = platform::EncodeDateTime(2026, 5, 6, 23, 15, 0);
  o.ExitProgram = 1;
  o.Shutdown = 1;
  o.HttpProxy = 1;
  o.HttpProxyName = "proxy.local";
  o.HttpProxyPort = 65535;
  o.HttpProxyUser = "hu";
  o.HttpProxyPass = "hp";
  o.FtpProxy = 1;
  o.FtpProxyName = "ftpproxy";
  o.FtpProxyPort = 2121;
  o.FtpProxyUser = "fu";
  o.FtpProxyPass = "fp";
  o.FtpPasvMode = 1;
  o.DefaultDir = "/srv/sites/";
  o.SpaceLimit = 77;
  o.GetFileStamp = true;
  o.DefaultFilename = "index.html";
  o.GraphMaxRate = 12.5;
  o.GraphBackColor1 = 0x123456;
  o.GraphBackColor2 = 0x654321;
  o.GraphBarColor = 0x00FF00;
  o.GraphBarStyle = 1;
  o.GraphBarWidth = 5;
  o.GraphChartDirection = 1;
  o.ListTextColor = 0x111111;
  o.ListBackColor = 0x222222;
  const TJXoptions back = RoundTrip(o);
  // The tuples are compared inside EXPECT_TRUE, so a failure here does not say which field
  // differs.
  EXPECT_TRUE(Fields(back) == Fields(o));
  EXPECT_TRUE(Fields(RoundTrip(DefaultOptions)) == Fields(DefaultOptions));
}

// A negative MinSplitSize means splitting is unticked, with the magnitude shown as text: -100
// shows "100" unticked and saves back as -100. Zero round-trips as zero.
TEST(OptionsModel, SplitSignAndDisconnectTimeAndFallbacks) {
  TJXoptions o = DefaultOptions;
  o.MinSplitSize = -100;
  TOptionsForm f = LoadOptionsForm(o, kNow, false, {});
  EXPECT_FALSE(f.SplitChecked);
  EXPECT_EQ(f.SplitText, "100");
  EXPECT_EQ(RoundTrip(o).MinSplitSize, -100);
  o.MinSplitSize = 0;
  EXPECT_EQ(RoundTrip(o).MinSplitSize, 0);

  // No time stored: the picker shows now + 10 minutes without seconds, and an
  // unticked "Disconnect at" keeps 0.
  o.DisconnectTime = 0;
  // A DisconnectTime of 0 means no time is stored, so the picker falls back to kNow plus ten
  // minutes.
  f = LoadOptionsForm(o, kNow, false, {});
  EXPECT_FALSE(f.DisconnectAt);
  EXPECT_NEAR(f.DisconnectTime, platform::EncodeDateTime(2026, 5, 6, 14, 30, 0), 1e-7);
  TJXoptions saved = o;
  SaveOptionsForm(f, saved);
  // Unticked, the save writes 0 even though the picker holds a time.
  EXPECT_EQ(saved.DisconnectTime, 0);
  // Ticked at midnight still counts as set.
  f.DisconnectAt = true;
  // A time of day of zero must not be read as "none": the saved value stays above 0.
  f.DisconnectTime = platform::EncodeDateTime(2026, 5, 7, 0, 0, 0);
  SaveOptionsForm(f, saved);
  EXPECT_GT(saved.DisconnectTime, 0);

  // Text that does not parse falls back on save: redial times to 1, dial-up delay to 5, the HTTP
  // port to 0 and the maximum rate to the default.
  f.RedialText = "x";
  f.DialupDelayText = "";
  f.HttpPort = "port";
  f.MaxRate = ".";
  SaveOptionsForm(f, saved);
  EXPECT_EQ(saved.DialupRedialTimes, 1);
  EXPECT_EQ(saved.DialupDelay, 5);
  EXPECT_EQ(saved.HttpProxyPort, 0);
  EXPECT_EQ(saved.GraphMaxRate, DefaultOptions.GraphMaxRate);
}

TEST(OptionsModel, DialUpLoginIsKeptUnlessTheUserPicksAnotherEntry) {
  TJXoptions o = DefaultOptions;
  o.DialupName = "gone";
  o.DialupUser = "user";
  o.DialupPass = "secret";
  // Not in the phone book (or no dial-up at all): the login is kept and saved again.
  for (bool ras : {false, true}) {
    const TJXoptions back = RoundTrip(o, ras, {"Office", "Home"});
    EXPECT_EQ(back.DialupUser, "user");
    EXPECT_EQ(back.DialupPass, "secret");
  }
  // The stored name differs only in case from an entry, so the form shows the entry's own
  // spelling.
  o.DialupName = "office";
  TOptionsForm f = LoadOptionsForm(o, kNow, true, {"Office", "Home"});
  EXPECT_EQ(f.DialupName, "Office");  // matched without regard to case
  // Re-picking the shown entry keeps the login, while picking a different one clears both user and
  // password.
  ChangeDialupEntry(f, "Office");
  EXPECT_EQ(f.DialupUser, "user");
  ChangeDialupEntry(f, "Home");
  EXPECT_EQ(f.DialupUser, "");
  EXPECT_EQ(f.DialupPass, "");
}

TEST(OptionsModel, EnablingFollowsTheBoxes) {
  // A default form starts with every dependent control off except the identity list, so the free
  // identification box starts disabled.
  TOptionsForm f;
  TOptionsEnabling e = OptionsEnabling(f);
  EXPECT_FALSE(e.RetryCount);
  EXPECT_TRUE(e.IdentifyList);
  EXPECT_FALSE(e.Identification);
  EXPECT_FALSE(e.DialUpEnable);
  f.DialUp = true;
  f.Redial = true;
  // The dial-up panel and the redial count need RasAvailable as well as their ticked boxes.
  EXPECT_FALSE(OptionsEnabling(f).DialUpPanel);  // no dial-up on this system
  EXPECT_FALSE(OptionsEnabling(f).RedialTimes);
  f.RasAvailable = true;
  EXPECT_TRUE(OptionsEnabling(f).DialUpPanel);
  EXPECT_TRUE(OptionsEnabling(f).RedialTimes);
  f.Retry = true;
  f.IdentifyPreset = false;
  f.DisconnectAt = true;
  f.HttpProxy = true;
  e = OptionsEnabling(f);
  EXPECT_TRUE(e.RetryCount);
  EXPECT_FALSE(e.IdentifyList);
  EXPECT_TRUE(e.Identification);
  EXPECT_TRUE(e.DisconnectPicker);
  EXPECT_TRUE(e.HttpPanel);
  EXPECT_FALSE(e.FtpPanel);
}

TEST(OptionsModel, RangeTagsAndIntegerKeyFilterAndExitCheck) {
  // RangeTag packs a minimum and maximum into one int32_t, so one value can describe a box's
  // range; RangeMin and RangeMax recover them.
  const int32_t port = RangeTag(options_range::ProxyPort[0], options_range::ProxyPort[1]);
  EXPECT_EQ(RangeMin(port), 1);
  EXPECT_EQ(RangeMax(port), 65535);
  const int32_t split = RangeTag(10, 1000000);
  EXPECT_EQ(RangeMin(split), 10);
  EXPECT_EQ(RangeMax(split), 1000000);

  // Each key case gives the text, the selection start and length, the key and whether the box
  // would take it. The key replaces the selection, and the result must stay within the port range:
  // "6553" plus '5' gives 65535 and is taken, plus '6' gives 65536 and is not. Backspace is taken
  // even when the text is already over the maximum.
  struct Key {
    const char* text;
    int selStart, selLength;
    char key;
    bool accepted;
  } keys[] = {
      {"6553", 4, 0, '5', true},                                      // 65535 is a port
      {"6553", 4, 0, '6', false},                                     // 65536 is not
      {"100", 3, 0, '0', true},          {"65535", 0, 5, '7', true},  // the selection is replaced
      {"12", 2, 0, 'a', false},          {"12", 2, 0, '-', true},
      {"-1", 2, 0, '-', false},          {"", 0, 0, '-', true},  // "-" alone is not a number yet
      {"99999", 5, 0, kBackspace, true},
  };
  for (const Key& k : keys) {
    EXPECT_EQ(IntKeyAccepted(k.text, k.selStart, k.selLength, k.key, port), k.accepted)
        << k.text << " + " << k.key;
  }
  // IntExitText clamps a box's text when focus leaves it. Above the top it becomes the top, below
  // the bottom or unreadable it becomes the bottom. A number too large to parse becomes the top,
  // which is 10000 in the Seconds case.
  struct Exit {
    const int32_t (&range)[2];
    const char* text;
    const char* kept;
  } exits[] = {
      {options_range::ProxyPort, "65535", "65535"}, {options_range::ProxyPort, "70000", "65535"},
      {options_range::ProxyPort, "0", "1"},         {options_range::NumConnection, "0", "1"},
      {options_range::NumConnection, "-5", "1"},    {options_range::NumConnection, "abc", "1"},
      {options_range::Seconds, "abc", "0"},         {options_range::Seconds, "99999999999999999999", "10000"},
  };
  for (const Exit& e : exits) {
    EXPECT_EQ(IntExitText(e.text, RangeTag(e.range[0], e.range[1])), e.kept) << e.text;
  }
}

TEST(OptionsModel, DecimalKeyFilterAndRateText) {
  // The decimal filter takes one '.' only and never '-'. After "1000", a '1' would make 10001 and
  // is refused against the range top of 10000, while '.' gives "1000." and is taken. FormatMaxRate
  // shows two decimals, so "3" becomes "3.00", and text that cannot be read gives the default
  // rate.
  const int32_t tag = RangeTag(0, 10000);
  EXPECT_TRUE(FloatKeyAccepted("", 0, 0, '.', tag));
  EXPECT_FALSE(FloatKeyAccepted("1.5", 3, 0, '.', tag));
  EXPECT_FALSE(FloatKeyAccepted("1", 1, 0, '-', tag));
  EXPECT_FALSE(FloatKeyAccepted("1000", 4, 0, '1', tag));
  EXPECT_TRUE(FloatKeyAccepted("1000", 4, 0, '.', tag));
  EXPECT_EQ(FormatMaxRate(ReadMaxRate("3")), "3.00");
  EXPECT_EQ(FormatMaxRate(ReadMaxRate("abc")), FormatMaxRate(DefaultOptions.GraphMaxRate));
}

// which is 1 for the HTTP entry and 2 for the FTP one. A bare host:port, or a lone named entry,
// serves both kinds. With several named entries each kind takes its own, and an https entry does
// not stand in for ftp. Spaces around entries and ';' are trimmed, a bracketed IPv6 host keeps its
// brackets, and an entry without a port, or an empty setting, finds nothing.
TEST(OptionsModel, FindProxyReadsTheSystemSetting) {
  struct Case {
    const char* setting;
    int which;
    bool found;
    const char* host;
    const char* port;
  } cases[] = {
      {"proxy.local:3128", 1, true, "proxy.local", "3128"},
      {"proxy.local:3128", 2, true, "proxy.local", "3128"},
      {"http=host:8080", 1, true, "host", "8080"},  // a lone named entry serves both kinds
      {"http=host:8080", 2, true, "host", "8080"},
      {" http=h1:81 ; ftp=h2:21 ", 1, true, "h1", "81"},
      {"http=h1:81;ftp=h2:21", 2, true, "h2", "21"},
      {"http=h1:81;https=h3:443", 2, false, "", ""},
      {"[::1]:8080", 1, true, "[::1]", "8080"},
      {"hostonly", 1, false, "", ""},
      {"host:", 1, false, "", ""},
      {"", 1, false, "", ""},
      {" ; ", 1, false, "", ""},
  };
  for (const Case& c : cases) {
    const auto found = FindProxy(c.setting, c.which);
    ASSERT_EQ(found.has_value(), c.found) << c.setting;
    if (!found) continue;
    EXPECT_EQ(found->Host, c.host) << c.setting;
    EXPECT_EQ(found->Port, c.port) << c.setting;
  }
}

TEST(OptionsModel, SystemProxyComesFromTheEnvironment) {
  // ProxyHostPort drops the scheme, the credentials and the trailing path, and trims spaces; blank
  // input gives "".
  EXPECT_EQ(platform::ProxyHostPort("http://user:pw@proxy.local:3128/"), "proxy.local:3128");
  EXPECT_EQ(platform::ProxyHostPort(" proxy:8080 "), "proxy:8080");
  EXPECT_EQ(platform::ProxyHostPort("  "), "");
  // Clearing all four spellings first keeps the result independent of the environment the test
  // runs in, and either case of each variable is read.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ftp_proxy", "FTP_PROXY"}) ::unsetenv(name);
  EXPECT_EQ(platform::SystemProxyServer(), "");
  ::setenv("HTTP_PROXY", "http://127.0.0.1:3128/", 1);
  EXPECT_EQ(platform::SystemProxyServer(), "http=127.0.0.1:3128");
  ::setenv("ftp_proxy", "ftp://127.0.0.1:2121", 1);
  // Both kinds are joined in FindProxy's named form, so the FTP port can be read back from it
  // below.
  EXPECT_EQ(platform::SystemProxyServer(), "http=127.0.0.1:3128;ftp=127.0.0.1:2121");
  const auto ftp = FindProxy(platform::SystemProxyServer(), 2);
  ASSERT_TRUE(ftp);
  EXPECT_EQ(ftp->Port, "2121");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ftp_proxy");
}

TEST(OptionsModel, FreeSpaceText) {
  // An empty path or a negative size gives no caption. 3 GiB shows as 3072 MB, after the path's
  // first three characters.
  EXPECT_EQ(FreeSpaceText("", 1 << 30), "");
  EXPECT_EQ(FreeSpaceText("/home/x/", int64_t{3} * 1024 * 1024 * 1024), "/ho 3072 MB Free");
  EXPECT_EQ(FreeSpaceText("/x/", -1), "");
}

}  // namespace
}  // namespace quarrion
