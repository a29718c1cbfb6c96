/*
 * Translates between a stored project option record and the settings dialog's form, and supplies
 * the text rules that the dialog and the new-project wizard share. These cover project names drawn
 * from URLs, '+'/'-' marked extension lists, carriage-return separated filter lists and the
 * schedule summary. Radio choices outside their button count are held as -1 and stored back as 0.
 * SaveSettingsForm starts from a default-constructed record, so fields the form does not hold take
 * the type's defaults rather than the loaded values. The exit checks return an error text, empty
 * when the form may close.
 */
#include "ui/dialogs/ProjectSettingsModel.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "engine/ProjectCommands.h"
#include "foundation/JX_const.h"
#include "foundation/JX_utilities.h"
#include "foundation/uUrlParser.h"
#include "platform/DateTime.h"

namespace quarrion {
namespace {

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  // Compares through unsigned char so bytes above 127 are passed safely to tolower.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// Drops one trailing "/" and turns the others into "_".
std::string FlattenSlashes(std::string name) {
  // Example: "host/dir/sub/" becomes "host_dir_sub".
  if (!name.empty() && name.back() == '/') name.pop_back();
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

std::string Two(int value) {
  std::string s = std::to_string(value);
  return s.size() < 2 ? "0" + s : s;
}

// Fills a picker format ("dd/MM/yyyy", "HH:mm") with a date-time's parts.
std::string FormatWith(std::string_view format, double when) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  platform::DecodeDate(when, year, month, day);
  platform::DecodeTime(when, hour, minute, second, msec);
  std::string out;
  for (size_t i = 0; i < format.size();) {
    auto run = [&](std::string_view token) { return format.substr(i, token.size()) == token; };
    if (run("yyyy")) {
      out += std::to_string(year);
      i += 4;
    } else if (run("yy")) {
      out += Two(year % 100);
      i += 2;
    } else if (run("MM")) {
      out += Two(month);
      i += 2;
    } else if (run("dd")) {
      out += Two(day);
      i += 2;
    } else if (run("HH") || run("hh")) {
      out += Two(hour);
      i += 2;
    } else if (run("H") || run("h")) {
      out += std::to_string(hour);
      i += 1;
    } else if (run("AMPM") || run("ampm")) {
      // The AM/PM marker is dropped, which can leave a trailing blank that the loop below trims.
      i += 4;  // the hours are shown 0 to 23
    } else if (run("mm") || run("nn")) {
      out += Two(minute);
      i += 2;
    } else if (run("ss")) {
      out += Two(second);
      i += 2;
    } else {
      out += format[i++];
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

int32_t Button(int32_t value, int32_t count) {
  // Stored radio values outside [0, count) show as no button chosen, -1.
  return value >= 0 && value < count ? value : -1;
}
int32_t Stored(int32_t button) {
  // No button chosen is stored as the first choice, 0.
  return button < 0 ? 0 : button;
}

}  // namespace

std::string CleanProjectName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (IsRefusedNameChar(c)) c = '_';
  }
  const size_t first = out.find_first_not_of(' ');
  // Only blanks are trimmed; a name of only blanks, or of only dots after trimming, gives an empty
  // name.
  if (first == std::string::npos) return {};
  out = out.substr(first, out.find_last_not_of(' ') - first + 1);
  if (out.find_first_not_of('.') == std::string::npos) return {};
  return out;
}

std::string WithLowerScheme(std::string_view url) {
  std::string lowered(url);
  const size_t colon = lowered.find("://");
  if (colon == std::string::npos) return lowered;
  // Only the scheme before "://" is lowered; host and path keep their case.
  std::transform(lowered.begin(), lowered.begin() + static_cast<std::ptrdiff_t>(colon), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

std::string SettingsNameFromUrl(std::string_view url) {
  const TUrlComponent parts = SplitUrl(WithLowerScheme(url));
  if (parts.Host.empty()) return {};  // a port alone names nothing
  std::string name = parts.Host;
  if (!parts.Port.empty()) name += PortSuffix(parts.Port);
  name += parts.Path;
  // When the URL names a document, the name comes from it alone, replacing host, port and path.
  if (!parts.Document.empty()) name = parts.Document;
  UrlToFileNameChars(name);
  return CleanProjectName(FlattenSlashes(std::move(name)));
}

std::string WizardNameFromUrl(std::string_view url) {
  const TUrlComponent parts = SplitUrl(WithLowerScheme(url));
  if (parts.Host.empty()) return {};
  // Unlike SettingsNameFromUrl, the port goes in as SplitUrl gives it and the document is left
  // out.
  std::string name = parts.Host + parts.Port + parts.Path;
  UrlToFileNameChars(name);
  return CleanProjectName(FlattenSlashes(std::move(name)));
}

bool IsValidProjectUrl(std::string_view url) {
  const TUrlComponent parts = SplitUrl(WithLowerScheme(url));
  return !parts.Host.empty() && (parts.Protocol == "http" || parts.Protocol == "ftp");
}

bool IsHttpsUrl(std::string_view url) {
  // rfind at position 0 is a starts-with test.
  return WithLowerScheme(url).rfind("https://", 0) == 0;
}

// Each '+' or '-' starts a new token, whose first character says whether it is on; the return is
// the count of on tokens. Example: "+jpg-gif+png" gives jpg on, gif off, png on and returns 2.
int ParseExtensionList(std::string_view text, TExtensionGroup& group) {
  int enabled = 0;
  auto close = [&](const std::string& token) {
    if (token.empty()) return;
    const bool on = token[0] == '+';
    group.Extensions.push_back(token.substr(1));
    group.Enabled.push_back(on);
    if (on) ++enabled;
  };
  std::string token;
  for (char c : text) {
    if (c == '+' || c == '-') {
      close(token);
      token.clear();
    }
    token += c;
  }
  close(token);
  return enabled;
}

std::string BuildExtensionList(const TExtensionGroup& group) {
  std::string out;
  for (size_t i = 0; i < group.Extensions.size(); ++i) {
    // An unticked group writes every extension with '-', so on reload its marks are all off and
    // the group comes back unticked.
    out += group.Checked && group.Enabled[i] ? '+' : '-';
    out += group.Extensions[i];
  }
  return out;
}

std::string ExtensionToAdd(std::string_view text, std::string& error) {
  // One leading dot is dropped: ".jpg" gives "jpg", while "..jpg" is refused for its remaining
  // dot.
  if (!text.empty() && text.front() == '.') text.remove_prefix(1);
  error.clear();
  if (text.empty()) {
    error = "Type an extension first.";
  } else if (std::any_of(text.begin(), text.end(), [](char c) {
               return c == '+' || c == '-' || c == '.' || std::isspace(static_cast<unsigned char>(c)) ||
                      IsControl(c);
             })) {
    error = "An extension cannot hold \"+\", \"-\", \".\" or blanks.";
  }
  return error.empty() ? std::string(text) : std::string();
}

int AddExtension(TExtensionGroup& group, std::string_view text, std::string& error) {
  const std::string extension = ExtensionToAdd(text, error);
  if (!error.empty()) return -1;
  auto it = std::find_if(group.Extensions.begin(), group.Extensions.end(),
                         [&](const std::string& e) { return EqualIgnoringCase(e, extension); });
  // Taken before push_back, so for a new extension it equals the old size, which becomes the new
  // entry's index. A case-insensitive match such as "JPG" against "jpg" re-enables that entry and
  // returns its index.
  const auto index = static_cast<size_t>(it - group.Extensions.begin());
  if (it == group.Extensions.end()) {
    group.Extensions.push_back(extension);
    group.Enabled.push_back(true);
  }
  group.Enabled[index] = true;
  return static_cast<int>(index);
}

std::vector<std::string> SplitFilterList(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  // Splits on '\r' only; empty items in between stay, but a trailing separator adds no empty last
  // item: "a\r\rb\r" gives "a", "", "b".
  for (size_t cr = text.find('\r'); cr != std::string_view::npos; cr = text.find('\r', start)) {
    items.emplace_back(text.substr(start, cr - start));
    start = cr + 1;
  }
  if (start < text.size()) items.emplace_back(text.substr(start));
  return items;
}

std::string JoinFilterList(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += '\r';
    out += items[i];
  }
  return out;
}

int AddFilter(std::vector<std::string>& items, std::string_view text, std::string& error) {
  error.clear();
  // Empty text is ignored without an error.
  if (text.empty()) return -1;
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    error = "A filter entry cannot hold a line break.";
    return -1;
  }
  auto it = std::find_if(items.begin(), items.end(),
                         [&](const std::string& e) { return EqualIgnoringCase(e, text); });
  // A case-insensitive duplicate returns the existing index instead of adding.
  if (it == items.end()) {
    items.emplace_back(text);
    return static_cast<int>(items.size() - 1);
  }
  return static_cast<int>(it - items.begin());
}

TProjectSettingsForm LoadSettingsForm(const TJXprojectOption& project, bool isNew,
                                      std::string_view initialUrl) {
  TProjectSettingsForm form;
  for (size_t i = 0; i < form.Groups.size(); ++i) {
    // A group starts ticked when at least one of its extensions is on.
    form.Groups[i].Checked = ParseExtensionList(project.FileType[i].Extensions, form.Groups[i]) > 0;
  }
  // A new project takes the initial URL and derives its name from it.
  form.Url = isNew ? std::string(initialUrl) : project.Url;
  form.ProjectName = isNew ? SettingsNameFromUrl(form.Url) : project.ProjectName;
  form.Authentication = Button(project.Authentication, 4);
  form.Username = project.Username;
  form.Password = project.Password;
  form.RootPath = project.RootPath;
  form.LevelChecked = project.LevelLimit >= 0;
  // The level limit's sign holds its box: negative means unticked, and the magnitude is capped at
  // kLevelLimitMax.
  form.LevelPosition = std::min(std::abs(project.LevelLimit), kLevelLimitMax);
  form.FileCheckMethod = Button(project.FileCheckMethod, 3);
  // A size limit of 0 or less means unticked.
  form.MaxChecked = project.FileSizeMax > 0;
  form.MaxPosition = std::clamp(project.FileSizeMax, 0, kFileSizeLimitMax);
  form.MinChecked = project.FileSizeMin > 0;
  form.MinPosition = std::clamp(project.FileSizeMin, 0, kFileSizeLimitMax);
  form.Include = SplitFilterList(project.FilterInclude);
  form.Exclude = SplitFilterList(project.FilterExclude);
  form.ConvertFollowed = Button(project.ConvertFollowed, 2);
  form.ConvertUnfollowed = Button(project.ConvertUnfollowed, 5);
  form.FollowedPageLocation = Button(project.FollowedPageLocation, 3);
  form.FollowedMediaLocation = Button(project.FollowedMediaLocation, 3);
  form.ScheduleCopy = project.Schedule;
  // Kind 0 means no schedule.
  form.ScheduleOn = project.Schedule.Kind != 0;
  return form;
}

TJXprojectOption SaveSettingsForm(const TProjectSettingsForm& form) {
  TJXprojectOption project;
  project.ProjectName = form.ProjectName;
  project.Url = form.Url;
  project.Authentication = Stored(form.Authentication);
  project.Username = form.Username;
  project.Password = form.Password;
  project.RootPath = form.RootPath;
  // An unticked level limit stores -1.
  project.LevelLimit = form.LevelChecked ? std::clamp(form.LevelPosition, 0, kLevelLimitMax) : -1;
  project.FolderLimit = 0;
  project.FileCheckMethod = Stored(form.FileCheckMethod);
  project.FileSizeMax = form.MaxChecked ? std::clamp(form.MaxPosition, 0, kFileSizeLimitMax) : 0;
  project.FileSizeMin = form.MinChecked ? std::clamp(form.MinPosition, 0, kFileSizeLimitMax) : 0;
  for (size_t i = 0; i < form.Groups.size(); ++i) {
    // The group names are fixed; a record without them would show nameless groups.
    project.FileType[i].Name = DefaultFileTypes[i].Name;
    project.FileType[i].Extensions = BuildExtensionList(form.Groups[i]);
  }
  project.FilterInclude = JoinFilterList(form.Include);
  project.FilterExclude = JoinFilterList(form.Exclude);
  project.ConvertFollowed = Stored(form.ConvertFollowed);
  project.ConvertUnfollowed = Stored(form.ConvertUnfollowed);
  project.FollowedPageLocation = Stored(form.FollowedPageLocation);
  project.FollowedMediaLocation = Stored(form.FollowedMediaLocation);
  // Unticked leaves the default-constructed schedule, not the loaded one.
  if (form.ScheduleOn) project.Schedule = form.ScheduleCopy;
  return project;
}

std::string SettingsExitError(const TProjectSettingsForm& form, bool isNew) {
  // The URL checks come first and apply to every project; the name check only to new ones.
  if (form.Url.empty()) return "The project needs a URL address.";
  if (IsHttpsUrl(form.Url)) return std::string(kHttpsNotSupportedText);
  if (!isNew) return {};
  return NewProjectNameError(form.RootPath, form.ProjectName);
}

void ScheduleDisplay(const TProjectSchedule& schedule, std::string& at, std::string& then) {
  at.clear();
  then.clear();
  // Kind 0 leaves both texts empty.
  if (schedule.Kind == 0) return;
  const std::string time = FormatWith(TimeFormat24(), schedule.NextRun);
  at = FormatWith(ShortDateFormatSingle(), schedule.NextRun) + " " + time;
  if (schedule.Kind == 1) {
    then = "Once at " + at;
  } else if (schedule.Kind == 2) {
    then = "Then daily at " + time;
  } else if (schedule.Kind == 3) {
    // Three letters per day from Monday: Days[0] gives "Mon", Days[6] "Sun", so Days 0 and 2 set
    // give "Mon, Wed".
    static constexpr std::string_view kDays = "MonTueWedThuFriSatSun";
    std::string days;
    for (size_t d = 0; d < schedule.Days.size(); ++d) {
      if (!schedule.Days[d]) continue;
      if (!days.empty()) days += ", ";
      days += kDays.substr(d * 3, 3);
    }
    then = "Then weekly every " + days + " at " + time;
  }
}

int32_t FinishWizard(const TWizardAnswers& answers, TJXprojectOption& options) {
  options.Url = answers.Url;
  options.ProjectName = answers.Name;
  char* end = nullptr;
  const long level = std::strtol(answers.Level.c_str(), &end, 10);
  // The level counts only when strtol consumes the whole text; otherwise, or when empty, the limit
  // is 1. Numbers are clamped, so "-4" gives 0.
  const bool number = !answers.Level.empty() && end != nullptr && *end == '\0';
  options.LevelLimit =
      number ? static_cast<int32_t>(std::clamp(level, 0L, static_cast<long>(kLevelLimitMax))) : 1;
  if (answers.SkipTypes) {
    // The four skip answers map to file type groups 1, 2, 3 and 5; a skipped group has every '+'
    // turned to '-', switching all its extensions off.
    static constexpr std::array<size_t, 4> kGroups = {1, 2, 3, 5};
    for (size_t i = 0; i < kGroups.size(); ++i) {
      if (!answers.Skip[i]) continue;
      std::string& list = options.FileType[kGroups[i]].Extensions;
      std::replace(list.begin(), list.end(), '+', '-');
    }
  }
  options.FollowedPageLocation = std::clamp(answers.Load, 0, 2);
  // Only a yes changes the media location; otherwise the stored one stays.
  if (answers.ImagesAnywhere) options.FollowedMediaLocation = 2;
  static constexpr std::array<int32_t, 3> kResults = {100, 101, 102};
  // Next is clamped to 0..2 and mapped to the result codes 100 to 102.
  return kResults[static_cast<size_t>(std::clamp(answers.Next, 0, 2))];
}

std::string WizardExitError(const TWizardAnswers& answers) {
  // The URL must be http or ftp with a host before the name is checked.
  if (!IsValidProjectUrl(answers.Url)) return "The project needs an http or ftp address with a host.";
  return NewProjectNameError(answers.RootPath, answers.Name);
}

}  // namespace quarrion
