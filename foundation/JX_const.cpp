/*
 * Holds the default setting, option and project records, the default file type groups and list
 * colours, and loads and saves each record in the platform registry. Each record is described by a
 * table pairing a stored value name with a member pointer, and ReadField and WriteField pick the
 * registry call from the type that pointer holds. Reads run inside LoadKey, which never creates a
 * key, and writes run inside SaveKey, which does. Store errors go to Report: to the reporter given
 * to SetSettingsReporter, or to stderr when none is set. InitDefaults is what sets the defaults'
 * program and folder paths.
 */
#include "foundation/JX_const.h"

#include <cstdio>
#include <mutex>
#include <variant>

#include "foundation/JX_utilities.h"
#include "foundation/uCrypt.h"
#include "platform/FileAssociation.h"
#include "platform/Paths.h"
#include "platform/Registry.h"

namespace quarrion {

namespace {

// The colour of ordinary window text. The widget toolkit lives above this
// layer, so list colour 0 starts as plain black; the window may change it.
constexpr int32_t kWindowTextColor = 0x00000000;
constexpr int32_t kListBackColor0 = 0x00FFFAFF;

// Builds the setting record a first run saves; fields not set here keep TJXsetting's own initial
// values.
TJXsetting MakeDefaultSetting() {
  TJXsetting s;
  s.X = 630;
  s.Y = 420;
  s.CX = 630;
  s.CY = 420;
  s.VX = 176;
  s.HX = 100;
  s.ColWidth1 = {120, 80, 80, 80, 150};
  s.ColWidth2 = {60, 150, 200, 50, 80, 80, 40, 150, 200, 100};
  s.ShowTool = true;
  s.ShowText = true;
  s.ShowStatus = true;
  s.ShowWizard = true;
  return s;
}

}  // namespace

// Built during static initialisation; InitDefaults later adds the program and project paths.
TJXsetting DefaultSetting = MakeDefaultSetting();
TJXoptions DefaultOptions;
TJXprojectOption DefaultProjectOption;

// Each Extensions text is a run of markers, each made of "." and an extension; "Other" holds ".*".
// Projects get copies in which every "." is turned into "+".
const std::array<TFileType, kFileTypeCount> DefaultFileTypes = {{
    {"HTML",
     ".htm.html.shtm.shtml.htms.htmlx.asp.pl.stm.stml.idc.htx.xsp.xml.css.rxml.cfm.cgi.htmp.php.php3.nsf.jsp."
     "aspx"},
    {"Images", ".gif.jpg.jpeg.tif.tiff.xbm.fif.bmp.png.ipx.jp2.j2c.j2k"},
    {"Audio", ".wav.riff.mp3.mid.mp2.m3u.ra.voc.wma.au.mid.midi"},
    {"Video", ".mpg.mpeg.avi.ani.mov.fli.flc.asf.asx.wmv.m1v.m2v.vob"},
    {"Documents", ".doc.pdf.txt.text.wrl.xls.xlw"},
    {"Archives", ".zip.arc.gz.z.arj.lha.lay.lei.rar.cab.tar.pak.ace.jar"},
    {"User Defined", ".exe.com.js.class.swf"},
    {"Other", ".*"},
}};

// InitDefaults resets entry 0 of this array and of the back colours to the named constants,
// undoing any change the window made to them.
TListColors DefaultListTextColors = {kWindowTextColor, 0x00808080, 0x00000000, 0x00800000,
                                     0x00800000,       0x00008080, 0x00000080, 0x00008000};
TListColors DefaultListBackColors = {kListBackColor0, 0x00F5F5F5, 0x00FAFAFA, 0x00FFF1F1,
                                     0x00FFF1F1,      0x00F0FFFF, 0x00E0E0FF, 0x00E0FFE0};

namespace {

// Guards only currentReporter. Report copies the reporter under the lock and calls it outside, so
// a reporter that calls SetSettingsReporter does not deadlock.
std::mutex reporterLock;
TSettingsReporter currentReporter;

void Report(const std::string& message) {
  TSettingsReporter reporter;
  {
    std::lock_guard lock(reporterLock);
    reporter = currentReporter;
  }
  // An empty function means no reporter was set, and the message goes to stderr.
  if (reporter)
    reporter(message);
  else
    std::fprintf(stderr, "Quarrion: %s\n", message.c_str());
}

using TColumnWidths = std::array<uint16_t, 20>;
// 20 widths of two bytes each: the 40 bytes the reader demands.
constexpr size_t kColumnWidthBytes = sizeof(uint16_t) * 20;

// One stored value of a record: its name and the field it fills. Booleans
// are stored as 32-bit integers, doubles as 8-byte binaries, column widths as
// 40-byte binaries.
template <class T>
struct TFieldDef {
  const char* Name;
  // The alternative this variant holds selects the lambda ReadField and WriteField run, and so the
  // registry call and the stored type.
  std::variant<int32_t T::*, std::string T::*, bool T::*, double T::*, TColumnWidths T::*> Member;
};

const TFieldDef<TJXsetting> kSettingFields[] = {
    {"ProgPath", &TJXsetting::ProgPath},
    {"ProgName", &TJXsetting::ProgName},
    {"ProjectPath", &TJXsetting::ProjectPath},
    {"X", &TJXsetting::X},
    {"Y", &TJXsetting::Y},
    {"CX", &TJXsetting::CX},
    {"CY", &TJXsetting::CY},
    {"VX", &TJXsetting::VX},
    {"HX", &TJXsetting::HX},
    {"ColWidth1", &TJXsetting::ColWidth1},
    {"ColWidth2", &TJXsetting::ColWidth2},
    {"ShowTool", &TJXsetting::ShowTool},
    {"ShowText", &TJXsetting::ShowText},
    {"ShowStatus", &TJXsetting::ShowStatus},
    {"ShowWizard", &TJXsetting::ShowWizard},
};

const TFieldDef<TJXoptions> kOptionFields[] = {
    {"NumConnection", &TJXoptions::NumConnection},
    {"TimeOut", &TJXoptions::TimeOut},
    {"DownloadDelay", &TJXoptions::DownloadDelay},
    {"RetryFail", &TJXoptions::RetryFail},
    {"RetryFailTimes", &TJXoptions::RetryFailTimes},
    {"EnableCookie", &TJXoptions::EnableCookie},
    {"IdentifyAs", &TJXoptions::IdentifyAs},
    {"Identification", &TJXoptions::Identification},
    {"DefaultFilename", &TJXoptions::DefaultFilename},
    {"MinSplitSize", &TJXoptions::MinSplitSize},
    {"EnableDialUp", &TJXoptions::EnableDialUp},
    {"DialupName", &TJXoptions::DialupName},
    {"DialupUser", &TJXoptions::DialupUser},
    {"DialupPass", &TJXoptions::DialupPass},
    {"DialupRedial", &TJXoptions::DialupRedial},
    {"DialupRedialTimes", &TJXoptions::DialupRedialTimes},
    {"DialupDelay", &TJXoptions::DialupDelay},
    {"Disconnect", &TJXoptions::Disconnect},
    {"DisconnectTime", &TJXoptions::DisconnectTime},
    {"ExitProgram", &TJXoptions::ExitProgram},
    {"Shutdown", &TJXoptions::Shutdown},
    {"HttpProxy", &TJXoptions::HttpProxy},
    {"HttpProxyName", &TJXoptions::HttpProxyName},
    {"HttpProxyPort", &TJXoptions::HttpProxyPort},
    {"HttpProxyUser", &TJXoptions::HttpProxyUser},
    {"HttpProxyPass", &TJXoptions::HttpProxyPass},
    {"FtpProxy", &TJXoptions::FtpProxy},
    {"FtpProxyName", &TJXoptions::FtpProxyName},
    {"FtpProxyPort", &TJXoptions::FtpProxyPort},
    {"FtpProxyUser", &TJXoptions::FtpProxyUser},
    {"FtpProxyPass", &TJXoptions::FtpProxyPass},
    {"FtpPasvMode", &TJXoptions::FtpPasvMode},
    {"DefaultDir", &TJXoptions::DefaultDir},
    {"SpaceLimit", &TJXoptions::SpaceLimit},
    {"GetFileStamp", &TJXoptions::GetFileStamp},
    {"GraphMaxRate", &TJXoptions::GraphMaxRate},
    {"GraphBackColor1", &TJXoptions::GraphBackColor1},
    {"GraphBackColor2", &TJXoptions::GraphBackColor2},
    {"GraphBarColor", &TJXoptions::GraphBarColor},
    {"GraphBarStyle", &TJXoptions::GraphBarStyle},
    {"GraphBarWidth", &TJXoptions::GraphBarWidth},
    {"GraphChartDirection", &TJXoptions::GraphChartDirection},
    {"ListTextColor", &TJXoptions::ListTextColor},
    {"ListBackColor", &TJXoptions::ListBackColor},
};

// "Password" and the eight "FileType<i>" values have rules of their own.
const TFieldDef<TJXprojectOption> kProjectFields[] = {
    {"Authentication", &TJXprojectOption::Authentication},
    {"LevelLimit", &TJXprojectOption::LevelLimit},
    {"FolderLimit", &TJXprojectOption::FolderLimit},
    {"FileCheckMethod", &TJXprojectOption::FileCheckMethod},
    {"FileSizeMin", &TJXprojectOption::FileSizeMin},
    {"FileSizeMax", &TJXprojectOption::FileSizeMax},
    {"ConvertFollowed", &TJXprojectOption::ConvertFollowed},
    {"ConvertUnfollowed", &TJXprojectOption::ConvertUnfollowed},
    {"FollowedPageLocation", &TJXprojectOption::FollowedPageLocation},
    {"FollowedMediaLocation", &TJXprojectOption::FollowedMediaLocation},
    {"Username", &TJXprojectOption::Username},
    {"RootPath", &TJXprojectOption::RootPath},
    {"FilterInclude", &TJXprojectOption::FilterInclude},
    {"FilterExclude", &TJXprojectOption::FilterExclude},
};

// Merges the lambdas into one visitor for std::visit; the deduction guide below lets it be built
// from braces without naming the lambda types.
template <class... Fs>
struct TOverload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
TOverload(Fs...) -> TOverload<Fs...>;

// Runs one read; a value of the wrong type is reported and left out, so
// one bad entry never keeps the program from starting.
template <class Fn>
void Tolerant(Fn&& read) {
  // Only the registry type error is caught. Any other platform exception passes to LoadKey, which
  // ends the whole read.
  try {
    read();
  } catch (const platform::ERegistryTypeError& e) {
    Report("ignoring a stored setting: " + e.Message());
  }
}

template <class T>
void ReadField(platform::TRegistry& reg, const TFieldDef<T>& f, T& rec) {
  // Each field gets its own Tolerant, so one mistyped value is reported and the fields after it
  // still load.
  Tolerant([&] {
    std::visit(TOverload{
                   [&](int32_t T::*m) { reg.ReadInteger(f.Name, rec.*m); },
                   [&](std::string T::*m) { reg.ReadString(f.Name, rec.*m); },
                   [&](bool T::*m) { reg.ReadBool(f.Name, rec.*m); },
                   [&](double T::*m) { reg.ReadFloat(f.Name, rec.*m); },
                   [&](TColumnWidths T::*m) {
                     std::string bytes;
                     // When ReadBinary returns false, the widths are left untouched.
                     if (!reg.ReadBinary(f.Name, bytes)) return;
                     // Thrown as a type error, so Tolerant reports it and skips this field before
                     // any width is changed.
                     if (bytes.size() != kColumnWidthBytes)
                       throw platform::ERegistryTypeError("the value \"" + std::string(f.Name) + "\" of \"" +
                                                          reg.CurrentPath() + "\" holds " +
                                                          std::to_string(bytes.size()) + " bytes, not 40");
                     TColumnWidths& widths = rec.*m;
                     // Low byte first: the bytes 0x78, 0x00 give 120.
                     for (size_t i = 0; i < widths.size(); ++i)
                       widths[i] = static_cast<uint16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                                         static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
                   },
               },
               f.Member);
  });
}

template <class T>
void WriteField(platform::TRegistry& reg, const TFieldDef<T>& f, const T& rec) {
  // Writes are not wrapped in Tolerant; an error leaves through SaveKey, which reports it and
  // returns false.
  std::visit(TOverload{
                 [&](int32_t T::*m) { reg.WriteInteger(f.Name, rec.*m); },
                 [&](std::string T::*m) { reg.WriteString(f.Name, rec.*m); },
                 [&](bool T::*m) { reg.WriteBool(f.Name, rec.*m); },
                 [&](double T::*m) { reg.WriteFloat(f.Name, rec.*m); },
                 [&](TColumnWidths T::*m) {
                   std::string bytes;
                   // Mirrors the reader, low byte first: 150 is stored as 0x96, 0x00. The fixed
                   // array always yields exactly 40 bytes.
                   for (const uint16_t w : rec.*m) {
                     bytes += static_cast<char>(w & 0xFF);
                     bytes += static_cast<char>(w >> 8);
                   }
                   reg.WriteBinary(f.Name, bytes);
                 },
             },
             f.Member);
}

// Falls back to a "Download/" folder beside the program when the user download folder is empty;
// otherwise it is "Quarrion/" inside the user download folder.
std::string DownloadFolder() {
  return DefaultDownloadFolder(platform::ExecutableFolder(), platform::UserDownloadDir());
}

// Default group i as new projects get it: every "." marker turned into "+".
TFileType DefaultProjectFileType(size_t i) {
  // A copy, so the shared defaults keep their "." form; ".gif.jpg" becomes "+gif+jpg".
  TFileType t = DefaultFileTypes[i];
  for (char& c : t.Extensions)
    if (c == '.') c = '+';
  return t;
}

// Index 3 gives "FileType3".
std::string FileTypeValueName(size_t i) {
  return "FileType" + std::to_string(i);
}

// Opens `key` without creating it and runs `read` inside; false when the key
// is absent or the store unreadable (reported).
template <class Fn>
bool LoadKey(std::string_view key, Fn&& read) {
  try {
    platform::TRegistry reg;
    // A false second argument means the key is not created. An absent key gives false without a
    // report.
    if (!reg.OpenKey(key, false)) return false;
    read(reg);
    return true;
  } catch (const platform::Exception& e) {
    Report("could not read the settings: " + e.Message());
    return false;
  }
}

template <class Fn>
bool SaveKey(std::string_view key, Fn&& write) {
  try {
    platform::TRegistry reg;
    // A true second argument creates the key when missing.
    if (!reg.OpenKey(key, true)) return false;
    write(reg);
    reg.CloseKey();
    return true;
  } catch (const platform::Exception& e) {
    Report("could not save the settings: " + e.Message());
    return false;
  }
}

}  // namespace

std::string DefaultDownloadFolder(std::string_view exeFolder, std::string_view userDownloads) {
  // An empty user download folder is the signal to fall back to the program's own folder.
  if (userDownloads.empty()) return AddTrailingBackslash(std::string(exeFolder)) + "Download/";
  return AddTrailingBackslash(std::string(userDownloads)) + "Quarrion/";
}

void SetSettingsReporter(TSettingsReporter reporter) {
  std::lock_guard lock(reporterLock);
  currentReporter = std::move(reporter);
}

void InitDefaults() {
  // Ends with the separator AddTrailingBackslash supplies, so file names can be appended directly.
  const std::string progPath = AddTrailingBackslash(platform::ExecutableFolder());
  DefaultSetting.ProgPath = progPath;
  DefaultSetting.ProgName = platform::ExecutableName();
  // Projects are made in the default folder, so that is where one looks for them.
  DefaultOptions.DefaultDir = DownloadFolder();
  DefaultSetting.ProjectPath = DefaultOptions.DefaultDir;
  DefaultProjectOption.RootPath = DefaultOptions.DefaultDir;

  // Rebuilt on every call from the shared groups, so the project defaults always start in the "+"
  // form.
  for (size_t i = 0; i < DefaultFileTypes.size(); ++i)
    DefaultProjectOption.FileType[i] = DefaultProjectFileType(i);

  DefaultListTextColors[0] = kWindowTextColor;
  DefaultListBackColors[0] = kListBackColor0;

  // Fills the identification only when it is empty, so a value set before this call survives.
  if (DefaultOptions.Identification.empty()) DefaultOptions.Identification = std::string(kDefaultUserAgent);

  // Stays false when the store cannot be read, so no first-run save is tried after an error.
  bool firstRun = false;
  try {
    platform::TRegistry reg;
    firstRun = !reg.KeyExists(kQuarrionKey);
  } catch (const platform::Exception& e) {
    Report("could not read the settings: " + e.Message());
  }
  // Only the setting record is written here; options and project defaults are not saved on a first
  // run.
  if (firstRun) SaveSetting(DefaultSetting);
}

bool LoadSetting(TJXsetting& setting) {
  return LoadKey(kSettingKey, [&](platform::TRegistry& reg) {
    for (const auto& f : kSettingFields) ReadField(reg, f, setting);
  });
}

bool SaveSetting(const TJXsetting& setting) {
  return SaveKey(kSettingKey, [&](platform::TRegistry& reg) {
    for (const auto& f : kSettingFields) WriteField(reg, f, setting);
  });
}

bool LoadOptions(TJXoptions& options) {
  return LoadKey(kOptionsKey, [&](platform::TRegistry& reg) {
    for (const auto& f : kOptionFields) ReadField(reg, f, options);
    // Runs only when the key opened; a stored empty folder is replaced by the computed one.
    if (options.DefaultDir.empty()) options.DefaultDir = DownloadFolder();
  });
}

bool SaveOptions(const TJXoptions& options) {
  return SaveKey(kOptionsKey, [&](platform::TRegistry& reg) {
    for (const auto& f : kOptionFields) WriteField(reg, f, options);
  });
}

bool LoadListColors(TListColors& textColors, TListColors& backColors) {
  // Starting from the defaults means an absent key returns false with default colours. An absent
  // or bad value keeps the default for its entry.
  textColors = DefaultListTextColors;
  backColors = DefaultListBackColors;
  return LoadKey(kOptionsKey, [&](platform::TRegistry& reg) {
    for (size_t i = 0; i < textColors.size(); ++i) {
      const std::string index = std::to_string(i);
      // Value names carry the index after "#", as "ListTextColor#0". Each read is guarded alone,
      // so one bad colour spares the rest.
      Tolerant([&] { reg.ReadInteger("ListTextColor#" + index, textColors[i]); });
      Tolerant([&] { reg.ReadInteger("ListBackColor#" + index, backColors[i]); });
    }
  });
}

bool LoadProjectDefaults(TJXprojectOption& project) {
  return LoadKey(kProjectKey, [&](platform::TRegistry& reg) {
    for (const auto& f : kProjectFields) ReadField(reg, f, project);
    Tolerant([&] {
      std::string code;
      // The password is stored encrypted and decrypted only when the value is present.
      if (reg.ReadString("Password", code)) project.Password = DecryptPassword(code);
    });
    for (size_t i = 0; i < project.FileType.size(); ++i) {
      // Each group is reset to its default before the read, so a missing "FileType<i>" yields the
      // default "+" form.
      project.FileType[i] = DefaultProjectFileType(i);
      Tolerant([&] { reg.ReadString(FileTypeValueName(i), project.FileType[i].Extensions); });
    }
  });
}

bool SaveProjectDefaults(const TJXprojectOption& project) {
  return SaveKey(kProjectKey, [&](platform::TRegistry& reg) {
    for (const auto& f : kProjectFields) WriteField(reg, f, project);
    // The password is written encrypted on every save.
    reg.WriteString("Password", EncryptPassword(project.Password));
    for (size_t i = 0; i < project.FileType.size(); ++i)
      reg.WriteString(FileTypeValueName(i), project.FileType[i].Extensions);
  });
}

// Under the classes root, the extension key names the class. The class key holds the description,
// the icon (the program path with ",1") and the open command (the program path with /zjx and the
// quoted file). A platform association is written after that, and a change notice is sent only
// when a key was new.
void RegisterProjectFileType(std::string_view exePath) {
  const std::string exe(exePath);
  bool changed = false;
  try {
    platform::TRegistry reg(platform::TRegRoot::ClassesRoot);
    const std::string classKey = "/" + std::string(kProjectFileClass);
    // Existence is tested before OpenKey creates the key, so changed records whether the extension
    // or class key was new.
    if (!reg.KeyExists(kProjectFileExt)) changed = true;
    if (reg.OpenKey(kProjectFileExt, true)) reg.WriteString("", kProjectFileClass);
    if (!reg.KeyExists(classKey)) changed = true;
    if (reg.OpenKey(classKey, true)) reg.WriteString("", "Quarrion Project File");
    if (reg.OpenKey(classKey + "/DefaultIcon", true)) reg.WriteString("", exe + ",1");
    if (reg.OpenKey(classKey + "/shell/open/command", true)) reg.WriteString("", exe + " /zjx \"%1\"");
    reg.CloseKey();
  } catch (const platform::Exception& e) {
    Report("could not register the project file type: " + e.Message());
  }
  // Runs even when the registry step threw; an empty result means no problem, and any other text
  // is reported.
  const std::string problem = platform::WriteProjectFileAssociation(exe);
  if (!problem.empty()) Report("could not register the project file type: " + problem);
  // A rerun that finds both keys already present sends no notice.
  if (changed) platform::NotifyAssociationsChanged();
}

}  // namespace quarrion
