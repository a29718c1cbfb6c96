// The project settings dialog and the new-project wizard without their
// widgets: the name taken from an address and the names a project may have,
// the file-type extension lists, the include and exclude lists, and the
// values the settings dialog shows, loaded from a project record and saved
// into a fresh one.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/JX_project.h"
#include "foundation/JX_types.h"

namespace quarrion {

// Refused characters become "_", blanks at either end go, and a name of
// dots only becomes empty (which ProjectNameError then refuses).
std::string CleanProjectName(std::string_view name);

// `url` with its scheme in lower case: schemes are read without regard to
// case, and the address splitter takes them in lower case only.
std::string WithLowerScheme(std::string_view url);
// The settings dialog's name for an address: host, ":port" when there is
// one, the path; the document instead when there is one; then cleaned.
std::string SettingsNameFromUrl(std::string_view url);
// The wizard's: host, the port right after it, the path; then cleaned.
std::string WizardNameFromUrl(std::string_view url);
// http or ftp (in any case) with a host.
bool IsValidProjectUrl(std::string_view url);
// The downloads cannot fetch secure (https) addresses: such an address is
// refused at once with this text rather than by a run that gets nowhere.
inline constexpr std::string_view kHttpsNotSupportedText =
    "Secure (https) addresses are not supported: use an http or ftp address.";
bool IsHttpsUrl(std::string_view url);

// One file-type group as the dialog edits it: its extensions with their
// marks, and whether the group is taken at all.
struct TExtensionGroup {
  std::vector<std::string> Extensions;
  std::vector<bool> Enabled;
  bool Checked = true;
};

// Fills `group` from "+htm+html-asp" and returns how many are enabled.
int ParseExtensionList(std::string_view text, TExtensionGroup& group);
// "+" for an enabled extension of a checked group, "-" otherwise.
std::string BuildExtensionList(const TExtensionGroup& group);
// What "Add" would store for `text` (one leading "." stripped), or "" with
// `error` set when it would break the stored list: empty, blanks, or a
// "+", "-" or "." inside.
std::string ExtensionToAdd(std::string_view text, std::string& error);
// Adds (or finds, in any case) the extension, enabled; its index, -1 refused.
int AddExtension(TExtensionGroup& group, std::string_view text, std::string& error);

// The include and exclude lists: one entry per CR in the stored text.
std::vector<std::string> SplitFilterList(std::string_view text);
std::string JoinFilterList(const std::vector<std::string>& items);
// Adds (or finds, in any case) `text`; its index, or -1 (with `error` when
// it holds a CR or LF, which would split it in two when read back).
int AddFilter(std::vector<std::string>& items, std::string_view text, std::string& error);

inline constexpr int32_t kLevelLimitMax = 100;
inline constexpr int32_t kFileSizeLimitMax = 32500;

// Everything the settings dialog shows, as the controls hold it.
struct TProjectSettingsForm {
  std::string ProjectName;
  std::string Url;
  int32_t Authentication = 0;  // checked button, -1 none
  std::string Username;
  std::string Password;
  std::string RootPath;
  bool LevelChecked = false;
  int32_t LevelPosition = 0;
  int32_t FileCheckMethod = 0;
  bool MaxChecked = false;
  int32_t MaxPosition = 0;
  bool MinChecked = false;
  int32_t MinPosition = 0;
  std::array<TExtensionGroup, kFileTypeCount> Groups;
  std::vector<std::string> Include;
  std::vector<std::string> Exclude;
  int32_t ConvertFollowed = 0;
  int32_t ConvertUnfollowed = 0;
  int32_t FollowedPageLocation = 0;
  int32_t FollowedMediaLocation = 0;
  bool ScheduleOn = false;
  TProjectSchedule ScheduleCopy;
};

// The controls loaded from `project`: in new mode the address is `initialUrl`
// and the name comes from it. A stored value a radio group has no button for
// shows none checked (-1).
TProjectSettingsForm LoadSettingsForm(const TJXprojectOption& project, bool isNew,
                                      std::string_view initialUrl);
// A fresh record holding only what the controls set.
TJXprojectOption SaveSettingsForm(const TProjectSettingsForm& form);
// Why OK or Run Now cannot close the dialog ("" when they can): no address,
// or (in new mode) a name that cannot name a project folder or that, with
// the save folder, the file system cannot hold.
std::string SettingsExitError(const TProjectSettingsForm& form, bool isNew);

// The schedule as the dialog shows it: "" and "" when there is none.
void ScheduleDisplay(const TProjectSchedule& schedule, std::string& at, std::string& then);

// The wizard's answers and what Finish makes of them.
struct TWizardAnswers {
  std::string Url;
  std::string Name;
  std::string Level;           // as typed
  bool SkipTypes = false;      // "Skip downloading the following types:"
  std::array<bool, 4> Skip{};  // graphics, audio, video, archives
  int32_t Load = 0;            // 0 within the address, 1 the server, 2 anywhere
  bool ImagesAnywhere = false;
  int32_t Next = 0;      // 0 now, 1 later, 2 advanced settings
  std::string RootPath;  // where the project will go: the default download folder
};
// `options` (the built-in defaults) completed from the answers; the modal
// result (100, 101 or 102). The level is clamped to 0..100, 1 when not a number.
int32_t FinishWizard(const TWizardAnswers& answers, TJXprojectOption& options);
// What Finish refuses ("" when nothing): an address that is not http or
// ftp, or a name the project's folder and file cannot have in RootPath.
std::string WizardExitError(const TWizardAnswers& answers);

}  // namespace quarrion
