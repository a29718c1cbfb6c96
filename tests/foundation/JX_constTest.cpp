#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <tuple>
#include <vector>

#include "foundation/JX_const.h"
#include "foundation/uCrypt.h"
#include "platform/FileAssociation.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "support/TestFiles.h"

namespace quarrion {
namespace {

namespace fs = std::filesystem;
using platform::TRegistry;
using platform::TRegRoot;

using testsupport::ReadFile;

// Ends in "/" because ProgPath is kept with its trailing separator, so the two compare equal as
// strings.
std::string ExeFolder() {
  return platform::ExecutableFolder() + "/";
}

// The user's download folder every test of the store sees (never created).
constexpr const char* kUserDownloads = "/home/someone/Downloads";

// Every test starts with an empty store and data home, and records what the
// settings code reports and whether it told the desktop about associations.
class JX_constTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any earlier value is kept so TearDown can put the environment back as it found it.
    if (const char* old = std::getenv("XDG_DOWNLOAD_DIR")) oldDownloads_ = old;
    ::setenv("XDG_DOWNLOAD_DIR", kUserDownloads, 1);
    std::error_code ec;
    // Errors are ignored so a missing folder is fine; removing both folders gives each test an
    // empty store and data home.
    fs::remove_all(platform::ConfigDir(), ec);
    fs::remove_all(platform::DataDir(), ec);
    // The reporter and notifier capture this fixture, so TearDown clears both before the fixture
    // is destroyed.
    SetSettingsReporter([this](const std::string& m) { reports.push_back(m); });
    platform::SetAssocChangedNotifier([this] { ++notified; });
  }
  void TearDown() override {
    SetSettingsReporter(nullptr);
    platform::SetAssocChangedNotifier(nullptr);
    // Restores or removes the variable depending on whether SetUp found one, so later tests see
    // the original environment.
    if (oldDownloads_)
      ::setenv("XDG_DOWNLOAD_DIR", oldDownloads_->c_str(), 1);
    else
      ::unsetenv("XDG_DOWNLOAD_DIR");
  }

  // Writes values straight into the store, bypassing the code under test.
  template <class Fn>
  static void Store(std::string_view key, Fn&& write, TRegRoot root = TRegRoot::CurrentUser) {
    // The key is opened with creation allowed. Because this is a helper, a failing ASSERT returns
    // only from Store, not from the calling test.
    TRegistry reg(root);
    ASSERT_TRUE(reg.OpenKey(key, true));
    write(reg);
    reg.CloseKey();
  }

  // One entry per message passed to the settings reporter; several tests require it to stay empty.
  std::vector<std::string> reports;
  int notified = 0;
  std::optional<std::string> oldDownloads_;
};

// With the store emptied by SetUp, InitDefaults both completes the in-memory defaults and writes
// the setting key.
TEST_F(JX_constTest, FirstRunCompletesDefaultsAndCreatesTheSettingKey) {
  InitDefaults();
  const std::string folder = ExeFolder();
  // A build tree is writable, and still nothing of a person's goes into it.
  ASSERT_EQ(::access(folder.c_str(), W_OK), 0);
  // The program and project folder defaults differ: ProgPath is the executable's folder, while
  // every project folder lands under the user's download folder.
  const std::string kept = std::string(kUserDownloads) + "/Quarrion/";
  EXPECT_EQ(DefaultSetting.ProgPath, folder);
  EXPECT_EQ(DefaultSetting.ProgName, platform::ExecutableName());
  EXPECT_EQ(DefaultSetting.ProjectPath, kept);
  EXPECT_EQ(DefaultOptions.DefaultDir, kept);
  EXPECT_EQ(DefaultProjectOption.RootPath, kept);
  EXPECT_EQ(DefaultOptions.Identification, "Mozilla/4.0 (compatible; MSIE 5.0; Win32)");
  EXPECT_EQ(DefaultProjectOption.FileType[3].Name, "Video");
  EXPECT_EQ(DefaultProjectOption.FileType[3].Extensions,
            "+mpg+mpeg+avi+ani+mov+fli+flc+asf+asx+wmv+m1v+m2v+vob");
  // The project defaults show "+" where the compiled-in table has ".", so InitDefaults rewrites
  // the marker when it builds them.
  EXPECT_EQ(DefaultProjectOption.FileType[7].Extensions, "+*");
  EXPECT_EQ(DefaultFileTypes[7].Extensions, ".*");  // the compiled-in table keeps its "." markers
  EXPECT_EQ(DefaultListTextColors[0], 0);
  EXPECT_EQ(DefaultListBackColors[0], 0x00FFFAFF);

  TRegistry reg;
  // Opening without create must succeed, which proves InitDefaults created the key itself.
  ASSERT_TRUE(reg.OpenKey(kSettingKey, false));
  std::string s;
  int32_t i = 0;
  EXPECT_TRUE(reg.ReadString("ProgPath", s));
  EXPECT_EQ(s, folder);
  EXPECT_TRUE(reg.ReadString("ProgName", s));
  EXPECT_EQ(s, platform::ExecutableName());
  EXPECT_TRUE(reg.ReadString("ProjectPath", s));
  EXPECT_EQ(s, kept);
  // Window geometry and toolbar flags written on first run, as 32-bit integers.
  const std::pair<const char*, int32_t> ints[] = {{"X", 630},      {"Y", 420},        {"CX", 630},
                                                  {"CY", 420},     {"VX", 176},       {"HX", 100},
                                                  {"ShowTool", 1}, {"ShowWizard", 1}, {"ShowStatus", 1}};
  for (const auto& [name, value] : ints) {
    EXPECT_TRUE(reg.ReadInteger(name, i)) << name;
    EXPECT_EQ(i, value) << name;
  }
  EXPECT_TRUE(reg.ReadBinary("ColWidth1", s));
  // Twenty 16-bit widths of two bytes each give 40 bytes: five nonzero widths followed by thirty
  // zero bytes.
  EXPECT_EQ(s, std::string("\x78\0\x50\0\x50\0\x50\0\x96\0", 10) + std::string(30, '\0'));
  // A clean first run emits no messages.
  EXPECT_TRUE(reports.empty());
}

TEST_F(JX_constTest, LaterRunsLeaveTheStoredSettingAlone) {
  // Only part of the setting key is seeded; the key's presence alone must stop InitDefaults from
  // writing defaults over it.
  Store(kSettingKey, [](TRegistry& r) {
    r.WriteInteger("X", 5);
    r.WriteString("ProjectPath", "/srv/mine/");
  });
  Store(kOptionsKey, [](TRegistry& r) { r.WriteString("DefaultDir", "/srv/copies/"); });
  InitDefaults();
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey(kSettingKey, false));
  int32_t x = 0;
  EXPECT_TRUE(reg.ReadInteger("X", x));
  EXPECT_EQ(x, 5);
  // InitDefaults does not fill in missing values of an existing key either.
  EXPECT_FALSE(reg.ValueExists("ProgPath"));

  // The person's own folders win over the defaults.
  TJXsetting setting = DefaultSetting;
  TJXoptions options = DefaultOptions;
  // The loaders start from copies of the defaults, so only stored values replace them.
  ASSERT_TRUE(LoadSetting(setting));
  ASSERT_TRUE(LoadOptions(options));
  EXPECT_EQ(setting.ProjectPath, "/srv/mine/");
  EXPECT_EQ(options.DefaultDir, "/srv/copies/");
}

TEST_F(JX_constTest, SettingRoundTripsWithTheStoredTypes) {
  TJXsetting out = DefaultSetting;
  out.ProgPath = "/opt/q/";
  out.ProgName = "quarrion";
  out.ProjectPath = "/home/me/Projects/";
  // Negative X, CX and CY check that integers round-trip signed.
  out.X = -10;
  out.Y = 20;
  out.CX = -800;
  out.CY = -600;
  out.VX = 200;
  out.HX = 99;
  for (size_t i = 0; i < 20; ++i) {
    out.ColWidth1[i] = static_cast<uint16_t>(1000 * i + 1);
    // Widths reach 19001 and up to 65535, covering the full unsigned 16-bit range, so any
    // narrowing or sign mix-up shows.
    out.ColWidth2[i] = static_cast<uint16_t>(65535 - i);
  }
  out.ShowTool = false;
  out.ShowText = true;
  out.ShowStatus = false;
  out.ShowWizard = false;
  ASSERT_TRUE(SaveSetting(out));

  // A default-constructed record, so every compared field has to come from the store.
  TJXsetting in;
  ASSERT_TRUE(LoadSetting(in));
  EXPECT_EQ(in.ProgPath, out.ProgPath);
  EXPECT_EQ(in.ProgName, out.ProgName);
  EXPECT_EQ(in.ProjectPath, out.ProjectPath);
  EXPECT_EQ(std::tie(in.X, in.Y, in.CX, in.CY, in.VX, in.HX),
            std::tie(out.X, out.Y, out.CX, out.CY, out.VX, out.HX));
  EXPECT_EQ(in.ColWidth1, out.ColWidth1);
  EXPECT_EQ(in.ColWidth2, out.ColWidth2);
  EXPECT_EQ(std::tie(in.ShowTool, in.ShowText, in.ShowStatus, in.ShowWizard),
            std::tie(out.ShowTool, out.ShowText, out.ShowStatus, out.ShowWizard));

  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey(kSettingKey, false));
  // Booleans are stored as integers and the width arrays as binary, matching what the loader
  // checks types against.
  EXPECT_EQ(reg.GetDataType("ShowText"), platform::TRegDataType::Integer);
  EXPECT_EQ(reg.GetDataType("ColWidth2"), platform::TRegDataType::Binary);
  std::string bytes;
  reg.ReadBinary("ColWidth1", bytes);
  ASSERT_EQ(bytes.size(), 40u);
  EXPECT_EQ(bytes.substr(2, 2), std::string("\xE9\x03", 2));  // 1001, little-endian
  // SaveSetting does not write this value.
  EXPECT_FALSE(reg.ValueExists("RecentFileList"));
}

// No key at all: each loader returns false and touches no field.
TEST_F(JX_constTest, LoadersLeaveRecordsAloneWhenTheKeyIsAbsent) {
  TJXsetting setting = DefaultSetting;
  setting.X = 12345;
  TJXoptions options;
  options.DefaultDir = "";
  TJXprojectOption project;
  project.FileType[0].Extensions = "mine";
  // Each loader returns false when its key is absent.
  EXPECT_FALSE(LoadSetting(setting));
  EXPECT_FALSE(LoadOptions(options));
  EXPECT_FALSE(LoadProjectDefaults(project));
  EXPECT_EQ(setting.X, 12345);
  EXPECT_EQ(options.DefaultDir, "");  // the folder rule applies only inside an opened key
  EXPECT_EQ(project.FileType[0].Extensions, "mine");
  // A failed load must not create the key as a side effect.
  EXPECT_FALSE(TRegistry().KeyExists(kOptionsKey));  // loading never creates
}

// Only two option values are stored; every other field must keep its incoming value.
TEST_F(JX_constTest, MissingValuesKeepWhatTheRecordHeld) {
  Store(kOptionsKey, [](TRegistry& r) {
    r.WriteInteger("TimeOut", 99);
    r.WriteString("DefaultDir", "/data/");
  });
  TJXoptions options;
  options.NumConnection = 3;  // not stored: stays
  ASSERT_TRUE(LoadOptions(options));
  EXPECT_EQ(options.TimeOut, 99);
  EXPECT_EQ(options.NumConnection, 3);
  EXPECT_EQ(options.DefaultDir, "/data/");
  // 5.6 is what a fresh TJXoptions holds, since GraphMaxRate was not stored.
  EXPECT_EQ(options.GraphMaxRate, 5.6);
}

// Each mismatched value is skipped with a report and does not stop the remaining values from
// loading.
TEST_F(JX_constTest, WrongTypedValuesAreSkippedAndReported) {
  Store(kSettingKey, [](TRegistry& r) {
    r.WriteString("X", "630");          // should be an integer
    r.WriteInteger("ProgPath", 1);      // should be a string
    r.WriteBinary("ColWidth1", "abc");  // should be 40 bytes
    r.WriteString("ShowTool", "yes");   // should be an integer
    // Y is written after the bad values, so its loading shows that a bad value does not end the
    // read.
    r.WriteInteger("Y", 77);            // fine, and read after the bad ones
  });
  Store(kOptionsKey, [](TRegistry& r) {
    r.WriteInteger("GraphMaxRate", 7);  // should be an 8-byte binary
    r.WriteBinary("DisconnectTime", "1234");
    r.WriteString("GetFileStamp", "1");
    r.WriteInteger("SpaceLimit", 9);
  });
  Store(kProjectKey, [](TRegistry& r) {
    r.WriteInteger("Password", 5);
    r.WriteInteger("FileType2", 5);
    r.WriteString("LevelLimit", "3");
    r.WriteInteger("FolderLimit", 4);
  });

  // Starting values equal to or recognisable from the defaults show that nothing was overwritten
  // by the bad entries.
  TJXsetting setting = DefaultSetting;
  setting.X = 630;
  setting.ProgPath = "/keep/";
  ASSERT_TRUE(LoadSetting(setting));
  EXPECT_EQ(setting.X, 630);
  EXPECT_EQ(setting.ProgPath, "/keep/");
  // The three-byte blob is rejected, so the first width keeps the default's 120.
  EXPECT_EQ(setting.ColWidth1[0], 120);
  EXPECT_TRUE(setting.ShowTool);
  EXPECT_EQ(setting.Y, 77);

  TJXoptions options;
  ASSERT_TRUE(LoadOptions(options));
  // These three keep what the fresh record held, despite having stored entries of the wrong type.
  EXPECT_EQ(options.GraphMaxRate, 5.6);
  EXPECT_EQ(options.DisconnectTime, 0);
  EXPECT_FALSE(options.GetFileStamp);
  EXPECT_EQ(options.SpaceLimit, 9);

  TJXprojectOption project;
  project.Password = "keep";
  ASSERT_TRUE(LoadProjectDefaults(project));
  EXPECT_EQ(project.Password, "keep");
  // An integer FileType2 is ignored, so row 2 keeps its group's default extensions.
  EXPECT_EQ(project.FileType[2].Extensions, "+wav+riff+mp3+mid+mp2+m3u+ra+voc+wma+au+mid+midi");
  // "3" stored as a string is skipped; the record's own 1 stays.
  EXPECT_EQ(project.LevelLimit, 1);
  EXPECT_EQ(project.FolderLimit, 4);

  // 4 bad setting values + 3 bad option values + 3 bad project values = 10 reports.
  ASSERT_EQ(reports.size(), 10u);
  // The first report names ProgPath even though X was written first.
  EXPECT_NE(reports[0].find("\"ProgPath\""), std::string::npos) << reports[0];
}

// Unlike an absent key, an opened key replaces an empty DefaultDir, whether the stored string is
// empty or the value is missing.
TEST_F(JX_constTest, EmptyDefaultDirBecomesTheDownloadFolder) {
  Store(kOptionsKey, [](TRegistry& r) { r.WriteString("DefaultDir", ""); });
  TJXoptions options;
  options.DefaultDir = "/was/here/";
  ASSERT_TRUE(LoadOptions(options));
  EXPECT_EQ(options.DefaultDir, std::string(kUserDownloads) + "/Quarrion/");

  // The key stays but the value is gone; since the record's own field is empty too, it is filled
  // with the download folder.
  Store(kOptionsKey, [](TRegistry& r) { r.DeleteValue("DefaultDir"); });
  options.DefaultDir = "";
  ASSERT_TRUE(LoadOptions(options));
  EXPECT_EQ(options.DefaultDir, std::string(kUserDownloads) + "/Quarrion/");
}

TEST_F(JX_constTest, OptionsRoundTripEveryField) {
  TJXoptions out;
  out.NumConnection = 4;
  out.TimeOut = 30;
  out.DownloadDelay = 0;
  out.RetryFail = 1;
  out.RetryFailTimes = 3;
  out.EnableCookie = 1;
  out.IdentifyAs = 7;
  out.Identification = "Agent/1.0 (x; y)";
  out.DefaultFilename = "index.html";
  out.MinSplitSize = 12;
  out.EnableDialUp = 1;
  out.DialupName = "isp";
  out.DialupUser = "me";
  // Leading and trailing spaces must survive, so passwords are not trimmed on save or load.
  out.DialupPass = " secret ";
  out.DialupRedial = 1;
  out.DialupRedialTimes = 4;
  out.DialupDelay = 8;
  out.Disconnect = 1;
  out.DisconnectTime = 0.75;
  out.ExitProgram = 1;
  out.Shutdown = 1;
  out.HttpProxy = 1;
  out.HttpProxyName = "proxy.local";
  out.HttpProxyPort = 3128;
  out.HttpProxyUser = "pu";
  out.HttpProxyPass = "pp";
  out.FtpProxy = 1;
  out.FtpProxyName = "ftp.proxy";
  out.FtpProxyPort = 2121;
  out.FtpProxyUser = "fu";
  out.FtpProxyPass = "fp";
  out.FtpPasvMode = 1;
  out.DefaultDir = "/srv/mirror/";
  out.SpaceLimit = 50;
  out.GetFileStamp = true;
  // A non-integral double compared exactly after reloading shows the value keeps all its bytes in
  // storage.
  out.GraphMaxRate = 123.456;
  out.GraphBackColor1 = 0x00123456;
  out.GraphBackColor2 = 0x00654321;
  out.GraphBarColor = 0x00ABCDEF;
  out.GraphBarStyle = 2;
  out.GraphBarWidth = 6;
  out.GraphChartDirection = 1;
  out.ListTextColor = 0x000000FF;
  out.ListBackColor = 0x00FF0000;
  ASSERT_TRUE(SaveOptions(out));

  TJXoptions in;
  // Preset to something other than the saved text so that a field the loader skipped fails the
  // comparison.
  in.Identification = "x";
  ASSERT_TRUE(LoadOptions(in));
  auto tied = [](const TJXoptions& o) {
    return std::tie(o.NumConnection, o.TimeOut, o.DownloadDelay, o.RetryFail, o.RetryFailTimes,
                    o.EnableCookie, o.IdentifyAs, o.Identification, o.DefaultFilename, o.MinSplitSize,
                    o.EnableDialUp, o.DialupName, o.DialupUser, o.DialupPass, o.DialupRedial,
                    o.DialupRedialTimes, o.DialupDelay, o.Disconnect, o.DisconnectTime, o.ExitProgram,
                    o.Shutdown, o.HttpProxy, o.HttpProxyName, o.HttpProxyPort, o.HttpProxyUser,
                    o.HttpProxyPass, o.FtpProxy, o.FtpProxyName, o.FtpProxyPort, o.FtpProxyUser,
                    o.FtpProxyPass, o.FtpPasvMode, o.DefaultDir, o.SpaceLimit, o.GetFileStamp, o.GraphMaxRate,
                    o.GraphBackColor1, o.GraphBackColor2, o.GraphBarColor, o.GraphBarStyle, o.GraphBarWidth,
                    o.GraphChartDirection, o.ListTextColor, o.ListBackColor);
  };
  // One tuple comparison covers every field, but a failure does not say which field differs.
  EXPECT_TRUE(tied(in) == tied(out));

  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey(kOptionsKey, false));
  EXPECT_EQ(reg.GetDataType("GetFileStamp"), platform::TRegDataType::Integer);
  EXPECT_EQ(reg.GetDataType("GraphMaxRate"), platform::TRegDataType::Binary);
  EXPECT_EQ(reg.GetDataType("DisconnectTime"), platform::TRegDataType::Binary);
  EXPECT_EQ(reg.GetDataType("DialupPass"), platform::TRegDataType::String);
  std::string pass;
  reg.ReadString("DialupPass", pass);
  EXPECT_EQ(pass, " secret ");  // dial-up and proxy passwords are stored as entered
}

TEST_F(JX_constTest, ListColoursStartFromTheDefaults) {
  TListColors text{}, back{};
  // With no options key the call returns false, yet both zeroed arrays now equal the defaults, so
  // the defaults are copied in before the store is consulted.
  EXPECT_FALSE(LoadListColors(text, back));
  EXPECT_EQ(text, DefaultListTextColors);
  EXPECT_EQ(back, DefaultListBackColors);
  EXPECT_EQ(text[6], 0x00000080);
  EXPECT_EQ(back[6], 0x00E0E0FF);

  Store(kOptionsKey, [](TRegistry& r) {
    // Each colour slot has its own value name, formed from the base name, "#" and the index.
    r.WriteInteger("ListTextColor#3", 0x00112233);
    r.WriteInteger("ListBackColor#7", 0x00445566);
  });
  ASSERT_TRUE(LoadListColors(text, back));
  EXPECT_EQ(text[3], 0x00112233);
  EXPECT_EQ(back[7], 0x00445566);
  // Indices with no stored value keep their default.
  EXPECT_EQ(text[2], DefaultListTextColors[2]);
}

TEST_F(JX_constTest, ProjectDefaultsRoundTripWithAnEncipheredPassword) {
  // Fills DefaultProjectOption, which the record below starts from.
  InitDefaults();
  TJXprojectOption out = DefaultProjectOption;
  out.Authentication = 2;
  // A negative limit checks signed storage of LevelLimit.
  out.LevelLimit = -1;
  out.FolderLimit = 3;
  out.FileCheckMethod = 1;
  out.FileSizeMin = 10;
  out.FileSizeMax = 2000;
  out.ConvertFollowed = 0;
  out.ConvertUnfollowed = 4;
  out.FollowedPageLocation = 2;
  out.FollowedMediaLocation = 0;
  out.Username = "user";
  out.Password = " pw ";
  out.RootPath = "/mirror/";
  out.FilterInclude = "*.html";
  out.FilterExclude = "*.cgi";
  out.FileType[1].Extensions = "+gif-jpg";
  // Url is set only to show that saving leaves it out.
  out.Url = "http://not.stored/";
  ASSERT_TRUE(SaveProjectDefaults(out));

  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey(kProjectKey, false));
  std::string stored;
  ASSERT_TRUE(reg.ReadString("Password", stored));
  // The stored text equals EncryptPassword of the same input, so the encoding is deterministic;
  // here it is 48 characters drawn only from A to P.
  EXPECT_EQ(stored, EncryptPassword(" pw "));
  EXPECT_EQ(stored.size(), 48u);
  EXPECT_EQ(stored.find_first_not_of("ABCDEFGHIJKLMNOP"), std::string::npos);
  // The URL belongs to a project, not to the defaults, so no value is written.
  EXPECT_FALSE(reg.ValueExists("Url"));

  TJXprojectOption in = DefaultProjectOption;
  ASSERT_TRUE(LoadProjectDefaults(in));
  EXPECT_EQ(std::tie(in.Authentication, in.LevelLimit, in.FolderLimit, in.FileCheckMethod, in.FileSizeMin,
                     in.FileSizeMax, in.ConvertFollowed, in.ConvertUnfollowed, in.FollowedPageLocation,
                     in.FollowedMediaLocation, in.Username, in.Password, in.RootPath, in.FilterInclude,
                     in.FilterExclude),
            std::tie(out.Authentication, out.LevelLimit, out.FolderLimit, out.FileCheckMethod,
                     out.FileSizeMin, out.FileSizeMax, out.ConvertFollowed, out.ConvertUnfollowed,
                     out.FollowedPageLocation, out.FollowedMediaLocation, out.Username, out.Password,
                     out.RootPath, out.FilterInclude, out.FilterExclude));
  // Group names are not taken from the store; row 1 keeps "Images" while its extensions come back
  // as saved.
  EXPECT_EQ(in.FileType[1].Name, "Images");
  EXPECT_EQ(in.FileType[1].Extensions, "+gif-jpg");
  EXPECT_EQ(in.Url, "");
}

// Loading resets every file-type row to its default group before applying stored extensions, so
// edits to unstored rows are lost.
TEST_F(JX_constTest, FileTypeRowsResetToTheirDefaultGroup) {
  Store(kProjectKey, [](TRegistry& r) { r.WriteString("FileType1", "+png"); });
  TJXprojectOption project;
  project.FileType[3] = {"Renamed", "+xyz"};
  project.FileType[1] = {"Renamed", "+xyz"};
  ASSERT_TRUE(LoadProjectDefaults(project));
  // Row 3 has no stored value, so both its renamed name and its extensions return to the defaults.
  EXPECT_EQ(project.FileType[3].Name, "Video");
  EXPECT_EQ(project.FileType[3].Extensions, "+mpg+mpeg+avi+ani+mov+fli+flc+asf+asx+wmv+m1v+m2v+vob");
  EXPECT_EQ(project.FileType[1].Name, "Images");
  // A stored row takes the stored extensions but still gets its default name.
  EXPECT_EQ(project.FileType[1].Extensions, "+png");
  EXPECT_EQ(project.FileType[0].Name, "HTML");
}

TEST_F(JX_constTest, UnreadableStoreIsReportedAndLeftAsItIs) {
  const std::string path = platform::ConfigDir() + "/" + platform::RegistryFileName(TRegRoot::CurrentUser);
  fs::create_directories(platform::ConfigDir());
  // Replaces the store file with text in an unrecognised format.
  std::ofstream(path) << "not our format\n";
  TJXoptions options;
  options.TimeOut = 1;
  EXPECT_FALSE(LoadOptions(options));
  EXPECT_EQ(options.TimeOut, 1);
  // Saving into the unreadable store fails instead of replacing it.
  EXPECT_FALSE(SaveOptions(options));
  // InitDefaults returns normally even though the store cannot be read.
  InitDefaults();  // start-up goes on
  EXPECT_EQ(ReadFile(path), "not our format\n");
  // Three calls touched the store here, and at least three reports came back.
  EXPECT_GE(reports.size(), 3u);
}

// Registration rewrites both the class-root entries and the desktop files on each call, but
// notifies only when an entry was missing beforehand.
TEST_F(JX_constTest, AssociationIsRewrittenEveryStartButAnnouncedOnlyWhenMissing) {
  RegisterProjectFileType("/opt/quarrion/quarrion");
  // The first call finds nothing registered, so it notifies once.
  EXPECT_EQ(notified, 1);
  auto expectValue = [](std::string_view key, const std::string& value) {
    TRegistry reg(TRegRoot::ClassesRoot);
    ASSERT_TRUE(reg.OpenKey(key, false)) << key;
    std::string s;
    // The empty name reads each key's default value.
    EXPECT_TRUE(reg.ReadString("", s)) << key;
    EXPECT_EQ(s, value) << key;
  };
  expectValue(".ZJX", "JXProjectFile");
  expectValue("JXProjectFile", "Quarrion Project File");
  expectValue("JXProjectFile/DefaultIcon", "/opt/quarrion/quarrion,1");
  expectValue("JXProjectFile/shell/open/command", "/opt/quarrion/quarrion /zjx \"%1\"");

  const std::string data = platform::DataDir();
  // Both upper- and lower-case globs are written so either spelling of the extension matches.
  const std::string mime = ReadFile(data + "/mime/packages/quarrion-project.xml");
  EXPECT_NE(mime.find("type=\"application/x-quarrion-project\""), std::string::npos) << mime;
  EXPECT_NE(mime.find("<glob pattern=\"*.ZJX\"/>"), std::string::npos);
  EXPECT_NE(mime.find("<glob pattern=\"*.zjx\"/>"), std::string::npos);
  const std::string desktop = ReadFile(data + "/applications/quarrion-project.desktop");
  // The desktop entry quotes the program path and passes the file as %f after /zjx.
  EXPECT_NE(desktop.find("\nExec=\"/opt/quarrion/quarrion\" /zjx %f\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("\nMimeType=application/x-quarrion-project;\n"), std::string::npos);

  // A moved program rewrites everything but announces nothing new.
  RegisterProjectFileType("/usr/bin/quarrion");
  // Every entry already existed, so the move to a new path is written without a notification.
  EXPECT_EQ(notified, 1);
  expectValue("JXProjectFile/shell/open/command", "/usr/bin/quarrion /zjx \"%1\"");
  EXPECT_NE(ReadFile(data + "/applications/quarrion-project.desktop").find("Exec=\"/usr/bin/quarrion\""),
            std::string::npos);

  // Removing either the class key or the extension key alone is enough to make the next call
  // notify again.
  for (const char* missing : {"JXProjectFile", ".ZJX"}) {
    {
      TRegistry reg(TRegRoot::ClassesRoot);
      ASSERT_TRUE(reg.DeleteKey(missing));
      reg.CloseKey();
    }
    const int before = notified;
    RegisterProjectFileType("/usr/bin/quarrion");
    EXPECT_EQ(notified, before + 1) << missing;
  }
  // None of these registrations emitted a report.
  EXPECT_TRUE(reports.empty());
}

}  // namespace
// The project folder comes from the download folder whenever one is known, with "Quarrion/" added;
// only an empty download folder falls back to a "Download/" folder beside the executable.
TEST(JX_constDefaults, NewProjectsGoIntoTheUsersDownloadsWhereverTheProgramIs) {
  struct Case {
    const char* Exe;
    const char* Downloads;
    const char* Folder;
  };
  const Case cases[] = {
      // A source build's folder, writable and wiped by the next clean build.
      {"/src/quarrion/build/release/ui", "/home/u/Downloads", "/home/u/Downloads/Quarrion/"},
      {"/usr/bin", "/home/u/dl/", "/home/u/dl/Quarrion/"},
      // No home to fall back on: the program's folder, whose failure shows when used.
      {"/usr/bin", "", "/usr/bin/Download/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultDownloadFolder(c.Exe, c.Downloads), c.Folder) << c.Exe << " " << c.Downloads;
  }
}

}  // namespace quarrion
