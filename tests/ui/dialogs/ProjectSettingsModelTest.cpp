// The settings dialog's and the wizard's rules without widgets: names,
// extension lists, filter lists, the record loaded and saved, Finish.
#include <gtest/gtest.h>

#include "foundation/JX_const.h"
#include "ui/dialogs/ProjectSettingsModel.h"

namespace quarrion {
namespace {

// Each case checks ProjectNameError (an empty result means the name is accepted) and
// CleanProjectName together. The last check requires every non-empty cleaned name to pass the
// check itself, so cleaning never produces a name the dialog would refuse. For example " site" is
// refused as typed, but it cleans to "site", which is accepted.
TEST(ProjectNames, RefusedNamesAndCleanedNames) {
  struct TCase {
    std::string name;
    bool ok;
    // The expected CleanProjectName output: forbidden and control characters become "_", leading
    // blanks are dropped, and a name of dots alone cleans to empty.
    std::string cleaned;
  };
  const TCase cases[] = {
      {"site", true, "site"},
      {"www.example.com@8080_docs", true, "www.example.com@8080_docs"},
      {"", false, ""},
      {".", false, ""},
      {"..", false, ""},
      {"...", true, ""},  // allowed as typed, but a derived name of dots goes
      {"a/b", false, "a_b"},
      {"a\\b", false, "a_b"},
      {"a:b*c?d\"e<f>g|h", false, "a_b_c_d_e_f_g_h"},
      {std::string("a\nb"), false, "a_b"},
      {std::string("a\tb"), false, "a_b"},
      {std::string("a\x7f"), false, "a_"},
      {" site", false, "site"},
      {"   ", false, ""},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(ProjectNameError(c.name).empty(), c.ok) << "[" << c.name << "]";
    EXPECT_EQ(CleanProjectName(c.name), c.cleaned) << "[" << c.name << "]";
    // Cleaning is checked once more on its own output: "a:b*c?d\"e<f>g|h" gives "a_b_c_d_e_f_g_h",
    // which must then return no error.
    EXPECT_TRUE(CleanProjectName(c.name).empty() || ProjectNameError(CleanProjectName(c.name)).empty());
  }
}

TEST(ProjectNames, DerivedFromTheAddress) {
  struct TCase {
    const char* url;
    const char* settings;
    const char* wizard;
  };
  const TCase cases[] = {
      {"http://www.example.com/", "www.example.com@80", "www.example.com80"},
      {"http://www.example.com:8080/docs/", "www.example.com@8080_docs", "www.example.com8080_docs"},
      {"http://h/a/b/page.html", "page.html", "h80_a_b"},
      // A query value is the document; the wizard keeps the path and the query.
      {"http://h/find?q=1", "1", "h80_find@q="},
      {"http://", "", ""},
      {"", "", ""},
      // Characters a folder name cannot hold come out as "_".
      {"http://h/a|b<c>", "a_b_c_", "h80"},
      {"ftp://files.example.org/pub/", "files.example.org@21_pub", "files.example.org21_pub"},
      // The scheme is read in any case.
      {"HTTP://Example.org/a/", "Example.org@80_a", "Example.org80_a"},
      {"Ftp://files.example.org/", "files.example.org@21", "files.example.org21"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(SettingsNameFromUrl(c.url), c.settings) << c.url;
    EXPECT_EQ(WizardNameFromUrl(c.url), c.wizard) << c.url;
    // Derived names must satisfy the same rule as typed ones, unless they are empty.
    const std::string derived = SettingsNameFromUrl(c.url);
    EXPECT_TRUE(derived.empty() || ProjectNameError(derived).empty()) << c.url;
  }
}

TEST(ProjectNames, WizardAddressCheck) {
  const std::pair<const char*, bool> cases[] = {
      {"http://", false},
      {"ftp://files.example.org/", true},
      {"HTTP://Example.com/", true},
      {"https://example.com/", false},
      {"example.com", false},
      {"http://127.0.0.1:8080/a", true},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(IsValidProjectUrl(url), ok) << url;
}

// ParseExtensionList fills the parallel Extensions and Enabled vectors and returns the number of
// "+" entries, so "+htm+html-asp" yields 2. BuildExtensionList writes "+" for enabled entries only
// while Checked is true.
TEST(ExtensionLists, ParseAndBuild) {
  TExtensionGroup group;
  EXPECT_EQ(ParseExtensionList("+htm+html-asp", group), 2);
  EXPECT_EQ(group.Extensions, (std::vector<std::string>{"htm", "html", "asp"}));
  EXPECT_EQ(group.Enabled, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(BuildExtensionList(group), "+htm+html-asp");
  // With the group unchecked, every entry is saved with "-" whatever its Enabled flag.
  group.Checked = false;
  EXPECT_EQ(BuildExtensionList(group), "-htm-html-asp");

  // No "+" at all: nothing enabled, every extension saved with "-".
  TExtensionGroup off;
  EXPECT_EQ(ParseExtensionList("-gif-jpg", off), 0);
  // The rebuilt text equals the input only because Checked is false, which writes every entry with
  // "-".
  off.Checked = false;
  EXPECT_EQ(BuildExtensionList(off), "-gif-jpg");

  TExtensionGroup empty;
  EXPECT_EQ(ParseExtensionList("", empty), 0);
  EXPECT_TRUE(empty.Extensions.empty());
  // An empty list parses to no entries and builds back to an empty string.
  EXPECT_EQ(BuildExtensionList(empty), "");

  // Every default group survives a round trip.
  for (const TFileType& type : DefaultFileTypes) {
    std::string text = type.Extensions;
    // Default types separate extensions with '.'; changing every '.' to '+' turns them into a
    // fully enabled stored list, which must rebuild exactly.
    for (char& ch : text) ch = ch == '.' ? '+' : ch;
    TExtensionGroup g;
    ParseExtensionList(text, g);
    EXPECT_EQ(BuildExtensionList(g), text);
  }
}

// AddExtension returns the index of the new or matching entry, or -1 with an error filled in. A
// leading '.' is stripped, a case-insensitive match reuses and enables the existing entry, and
// text holding separators, dots or blanks is refused, because it would split differently when
// reread.
TEST(ExtensionLists, AddRefusesWhatWouldBreakTheStoredList) {
  TExtensionGroup group;
  ParseExtensionList("+htm-asp", group);
  struct TCase {
    const char* text;
    int index;  // -1 refused
  };
  // The group starts as htm(0) and asp(1, disabled). "php" is appended at 2, ".shtml" at 3, and
  // "ASP" matches 1 and enables it.
  const TCase cases[] = {
      {"php", 2},  {".shtml", 3}, {"ASP", 1},  // found in another case and enabled
      {"+", -1},   {"-", -1},     {".", -1},      {"", -1},    {" ", -1},
      {"a b", -1}, {"x+y", -1},   {"tar.gz", -1}, {"..x", -1},
  };
  for (const TCase& c : cases) {
    std::string error;
    EXPECT_EQ(AddExtension(group, c.text, error), c.index) << c.text;
    EXPECT_EQ(error.empty(), c.index >= 0) << c.text;
  }
  // The refused attempts left no trace, and asp now shows as enabled.
  EXPECT_EQ(BuildExtensionList(group), "+htm+asp+php+shtml");
  TExtensionGroup reread;
  // Rereading the built text must restore the same extensions in the same order.
  ParseExtensionList(BuildExtensionList(group), reread);
  EXPECT_EQ(reread.Extensions, group.Extensions);
}

// Filter items are stored joined by '\r'. Splitting drops the empty tail after a trailing '\r',
// and AddFilter returns the existing index for a case-insensitive duplicate ("LOGOUT" gives 1).
TEST(FilterLists, JoinedWithCrAndLineBreaksRefused) {
  EXPECT_EQ(SplitFilterList("a\rb\rc"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(SplitFilterList(""), std::vector<std::string>{});
  EXPECT_EQ(SplitFilterList("a\r"), std::vector<std::string>{"a"});
  EXPECT_EQ(JoinFilterList({"a", "b"}), "a\rb");
  EXPECT_EQ(JoinFilterList({}), "");

  std::vector<std::string> items;
  std::string error;
  EXPECT_EQ(AddFilter(items, "/cgi-bin/", error), 0);
  EXPECT_EQ(AddFilter(items, "logout", error), 1);
  EXPECT_EQ(AddFilter(items, "LOGOUT", error), 1);
  EXPECT_EQ(AddFilter(items, "", error), -1);
  // An empty filter is refused without any message, unlike the line-break cases that follow.
  EXPECT_TRUE(error.empty());
  // A '\r' or '\n' inside an item is refused with a message, since it would split into two items
  // on reload.
  EXPECT_EQ(AddFilter(items, "a\rb", error), -1);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(AddFilter(items, "a\nb", error), -1);
  EXPECT_FALSE(error.empty());
  // The items that were accepted survive a join followed by a split unchanged.
  EXPECT_EQ(SplitFilterList(JoinFilterList(items)), items);
}

// LoadSettingsForm turns a record into form fields, and SaveSettingsForm builds a new record from
// the form. LevelLimit -1 loads unchecked at position 1, size limits of 0 load unchecked, and an
// Authentication of 9, which has no button, loads as -1 and saves as 0.
TEST(SettingsForm, LoadAndSaveOfTheEdges) {
  TJXprojectOption project = DefaultProjectOption;
  project.ProjectName = "kept";
  project.Url = "http://h/";
  project.LevelLimit = -1;
  project.FileSizeMax = 0;
  project.FileSizeMin = 0;
  project.Authentication = 9;  // no button
  project.FilterInclude = "a\rb";
  project.Schedule.Kind = 0;
  project.TotalLink = 77;
  TProjectSettingsForm form = LoadSettingsForm(project, false, "");
  EXPECT_EQ(form.ProjectName, "kept");
  EXPECT_FALSE(form.LevelChecked);
  EXPECT_EQ(form.LevelPosition, 1);
  EXPECT_FALSE(form.MaxChecked);
  EXPECT_FALSE(form.MinChecked);
  EXPECT_EQ(form.Authentication, -1);
  TJXprojectOption saved = SaveSettingsForm(form);
  EXPECT_EQ(saved.LevelLimit, -1);
  EXPECT_EQ(saved.Authentication, 0);
  EXPECT_EQ(saved.FilterInclude, "a\rb");
  EXPECT_EQ(saved.TotalLink, 0);  // a fresh record
  // Each type's extensions come from the loaded record, while its name always comes from
  // DefaultFileTypes.
  for (size_t i = 0; i < saved.FileType.size(); ++i) {
    EXPECT_EQ(saved.FileType[i].Extensions, project.FileType[i].Extensions);
    EXPECT_EQ(saved.FileType[i].Name, DefaultFileTypes[i].Name);
  }

  // Level 0 is checked with 0; a level beyond the range is brought into it.
  for (const auto& [stored, checked, position, back] : std::vector<std::tuple<int, bool, int, int>>{
           {0, true, 0, 0}, {-5, false, 5, -1}, {500, true, 100, 100}}) {
    // A negative level loads unchecked at its magnitude (-5 gives position 5) and saves back as
    // -1. A level of 500 is clamped to position 100.
    project.LevelLimit = stored;
    form = LoadSettingsForm(project, false, "");
    EXPECT_EQ(form.LevelChecked, checked) << stored;
    EXPECT_EQ(form.LevelPosition, position) << stored;
    EXPECT_EQ(SaveSettingsForm(form).LevelLimit, back) << stored;
  }

  // "Maximum size" checked at 0 means no limit.
  form.MaxChecked = true;
  form.MaxPosition = 0;
  // A checked maximum at position 0 saves as 0, the same value as an unchecked one.
  EXPECT_EQ(SaveSettingsForm(form).FileSizeMax, 0);

  // "Do not schedule" saves none even when the working copy held one.
  form.ScheduleCopy.Kind = 2;
  form.ScheduleCopy.NextRun = 46000.5;
  form.ScheduleOn = false;
  EXPECT_EQ(SaveSettingsForm(form).Schedule.Kind, 0);
  EXPECT_EQ(SaveSettingsForm(form).Schedule.NextRun, 0);
  // Switching scheduling back on saves kind 2 again, so the earlier save left ScheduleCopy
  // untouched.
  form.ScheduleOn = true;
  EXPECT_EQ(SaveSettingsForm(form).Schedule.Kind, 2);
}

// New mode ignores the record's name and address: it takes the given URL and derives the name as
// SettingsNameFromUrl does. SettingsExitError returns "" when the form may close. Only the scheme
// decides the https refusal, in any letter case, so a host merely containing "https" passes.
TEST(SettingsForm, NewModeTakesTheAddressAndExitChecks) {
  TJXprojectOption project = DefaultProjectOption;
  project.ProjectName = "ignored";
  project.Url = "http://ignored/";
  TProjectSettingsForm form = LoadSettingsForm(project, true, "http://www.example.com/docs/");
  EXPECT_EQ(form.Url, "http://www.example.com/docs/");
  EXPECT_EQ(form.ProjectName, "www.example.com@80_docs");
  EXPECT_EQ(SettingsExitError(form, true), "");
  form.ProjectName = "..";
  EXPECT_NE(SettingsExitError(form, true), "");
  form.ProjectName = "a/b";
  EXPECT_NE(SettingsExitError(form, true), "");
  form.ProjectName = "ok";
  form.Url = "";
  EXPECT_NE(SettingsExitError(form, true), "");
  for (const char* secure : {"https://example.org/", "HTTPS://example.org/"}) {
    form.Url = secure;
    EXPECT_EQ(SettingsExitError(form, true), kHttpsNotSupportedText) << secure;
  }
  form.Url = "http://https.example.org/";
  EXPECT_EQ(SettingsExitError(form, true), "");
  // In edit mode the name cannot be changed, so only the address counts.
  TProjectSettingsForm edit = LoadSettingsForm(project, false, "");
  EXPECT_EQ(edit.ProjectName, "ignored");
  edit.ProjectName = "";
  EXPECT_EQ(SettingsExitError(edit, false), "");
}

// NextRun counts days, and its fraction is the time of day: 23/24 + 59/1440 of a day reads as
// 23:59. Days begins at Monday, so indexes 0, 2 and 6 give Mon, Wed and Sun. Kind 0 leaves both
// strings empty.
TEST(SettingsForm, ScheduleText) {
  TProjectSchedule schedule;
  std::string at, then;
  ScheduleDisplay(schedule, at, then);
  EXPECT_EQ(at, "");
  EXPECT_EQ(then, "");
  schedule.Kind = 3;
  schedule.NextRun = 46000 + 23.0 / 24 + 59.0 / 1440;  // 23:59
  schedule.Days = {true, false, true, false, false, false, true};
  ScheduleDisplay(schedule, at, then);
  EXPECT_NE(at.find("23:59"), std::string::npos) << at;
  EXPECT_EQ(then, "Then weekly every Mon, Wed, Sun at 23:59");
  schedule.Kind = 2;
  ScheduleDisplay(schedule, at, then);
  EXPECT_EQ(then, "Then daily at 23:59");
  schedule.Kind = 1;
  ScheduleDisplay(schedule, at, then);
  EXPECT_EQ(then, "Once at " + at);
}

// FinishWizard writes the answers into the defaults it is given and returns 100 here and 102 when
// Next is 2. An unparsable level becomes 1, and the value is clamped to the range 0 to 100.
TEST(Wizard, FinishFillsTheDefaults) {
  TWizardAnswers answers;
  answers.Url = "http://h/a/";
  answers.Name = "h";
  answers.Level = "3";
  TJXprojectOption options = DefaultProjectOption;
  EXPECT_EQ(FinishWizard(answers, options), 100);
  EXPECT_EQ(options.LevelLimit, 3);
  EXPECT_EQ(options.FollowedPageLocation, 0);
  EXPECT_EQ(options.FollowedMediaLocation, DefaultProjectOption.FollowedMediaLocation);
  for (size_t i = 0; i < options.FileType.size(); ++i)
    EXPECT_EQ(options.FileType[i].Extensions, DefaultProjectOption.FileType[i].Extensions);

  // Level: not a number is 1, out of range is clamped (-5 would parse nothing).
  for (const auto& [typed, level] :
       std::vector<std::pair<std::string, int>>{{"x", 1}, {"", 1}, {"-5", 0}, {"1000", 100}, {"0", 0}}) {
    answers.Level = typed;
    TJXprojectOption o = DefaultProjectOption;
    FinishWizard(answers, o);
    EXPECT_EQ(o.LevelLimit, level) << typed;
  }

  // Ticked types are skipped only when "Skip" is chosen.
  answers.Skip = {true, false, false, true};
  answers.SkipTypes = false;
  TJXprojectOption all = DefaultProjectOption;
  // With SkipTypes off, the ticked boxes change no extension list.
  FinishWizard(answers, all);
  EXPECT_EQ(all.FileType[1].Extensions, DefaultProjectOption.FileType[1].Extensions);
  answers.SkipTypes = true;
  answers.Load = 2;
  answers.ImagesAnywhere = true;
  answers.Next = 2;
  TJXprojectOption skip = DefaultProjectOption;
  // Skip[0] and Skip[3] strip every '+' from FileType[1] and FileType[5], while FileType[2] stays
  // at its default. Load 2 with ImagesAnywhere makes both followed locations 2.
  EXPECT_EQ(FinishWizard(answers, skip), 102);
  EXPECT_EQ(skip.FileType[1].Extensions.find('+'), std::string::npos);
  EXPECT_EQ(skip.FileType[5].Extensions.find('+'), std::string::npos);
  EXPECT_EQ(skip.FileType[2].Extensions, DefaultProjectOption.FileType[2].Extensions);
  EXPECT_EQ(skip.FollowedPageLocation, 2);
  EXPECT_EQ(skip.FollowedMediaLocation, 2);

  answers.Name = "..";
  EXPECT_NE(WizardExitError(answers), "");
  answers.Name = "h";
  EXPECT_EQ(WizardExitError(answers), "");
  answers.Url = "https://h/";
  // The wizard refuses https just as the settings dialog does.
  EXPECT_NE(WizardExitError(answers), "");
}

}  // namespace
}  // namespace quarrion
