// The compiled-in default records, completed once at start-up, and their
// storage in the settings store: program settings, global options, list
// colours and the defaults for new projects; plus the project-file type
// registration. Owns the global default records for the program's lifetime.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/JX_types.h"

namespace quarrion {

// Our key under the current user's root, and its three sub-keys.
inline constexpr std::string_view kQuarrionKey = "Software/Belvarro/Quarrion";
inline constexpr std::string_view kSettingKey = "Software/Belvarro/Quarrion/Setting";
inline constexpr std::string_view kOptionsKey = "Software/Belvarro/Quarrion/Options";
inline constexpr std::string_view kProjectKey = "Software/Belvarro/Quarrion/Project";

// The identity sent when the browser has no "User Agent" setting of its own,
// which is always so here.
inline constexpr std::string_view kDefaultUserAgent = "Mozilla/4.0 (compatible; MSIE 5.0; Win32)";

// The project-file type in the classes root.
inline constexpr std::string_view kProjectFileExt = ".ZJX";
inline constexpr std::string_view kProjectFileClass = "JXProjectFile";

using TListColors = std::array<int32_t, 8>;  // index = item display state

extern TJXsetting DefaultSetting;
extern TJXoptions DefaultOptions;
extern TJXprojectOption DefaultProjectOption;
// The groups as compiled in, "." before every extension.
extern const std::array<TFileType, kFileTypeCount> DefaultFileTypes;
extern TListColors DefaultListTextColors;
extern TListColors DefaultListBackColors;

// Completes the default records (the program's path and name, the default
// folder for projects and their files, the agent string, the file types with
// "+" markers, list colour 0) and, on the first run, writes the "Setting"
// key. Call once, before any window exists.
void InitDefaults();

// Every loader opens its key without creating it and returns false, leaving
// the record alone, when the key is absent or the store cannot be read. A
// present value overwrites its field; a missing one leaves it. A value of the
// wrong type (or size) is reported and skipped, so the field keeps what it
// had. Callers pass a copy of the matching default record.
//
// Every saver opens its key, creating it, and returns false when the store
// cannot be written (reported).
bool LoadSetting(TJXsetting& setting);
bool SaveSetting(const TJXsetting& setting);

// An empty DefaultDir (whether stored so or never stored) becomes the
// default download folder (below).
bool LoadOptions(TJXoptions& options);

// Where new projects go (and where project files are looked for) unless the
// person chose otherwise: a "Quarrion" folder in the user's download folder,
// which outlives rebuilds and reinstalls of the program; "Download/" in the
// program's folder only when there is no home to hold one.
std::string DefaultDownloadFolder(std::string_view exeFolder, std::string_view userDownloads);
bool SaveOptions(const TJXoptions& options);

// Always starts from the default colours; the stored "ListTextColor#<i>" and
// "ListBackColor#<i>" values of "Options" override them. Nothing writes them.
bool LoadListColors(TListColors& textColors, TListColors& backColors);

// Each FileType row is reset to its default group and takes the stored
// extension list of its index when there is one. The password is stored
// enciphered.
bool LoadProjectDefaults(TJXprojectOption& project);
bool SaveProjectDefaults(const TJXprojectOption& project);

// Writes ".ZJX" and "JXProjectFile" (its name, icon and open command) into
// the classes root and the desktop's mime type and entry, at every start;
// tells the desktop only when ".ZJX" or "JXProjectFile" was missing.
// Failures are reported and otherwise ignored.
void RegisterProjectFileType(std::string_view exePath);

// Where the loaders and savers report what they skipped or could not do.
// The default writes one line to standard error; an empty function restores it.
using TSettingsReporter = std::function<void(const std::string& message)>;
void SetSettingsReporter(TSettingsReporter reporter);

}  // namespace quarrion
