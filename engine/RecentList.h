// The list of recently used project files behind File > Reopen: at most ten
// names, most recent first, the open project never among them; kept as one
// string value of the "Setting" key. Owns the names only; the window builds
// its menu items from them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quarrion {

inline constexpr int kMaxRecentFiles = 10;
inline constexpr std::string_view kRecentFileListValue = "RecentFileList";
inline constexpr std::string_view kReopenHint = "Open this project";
inline constexpr std::string_view kCannotFindProject = "Can not find \"%s\" project file.";

// The stored form: every entry followed by "|". A "|" inside a name is
// followed by a zero byte, which no file name can hold: so it never reads as
// the end of an entry, and names without "|" are stored exactly as before.
std::string JoinRegistryList(const std::vector<std::string>& list, int max);
// Every non-empty entry that is followed by its "|", at most `max` of them;
// text after the last "|" is ignored.
std::vector<std::string> SplitRegistryList(std::string_view stored, int max);

// The string value `name` of the "Setting" key as a list; a store that is
// missing, unreadable or holds another type gives an empty list. Returns the count.
int LoadRegistryList(std::string_view name, std::vector<std::string>& list, int max);
// Writes the first `max` entries as the value `name` of "Setting", creating
// the key; false when the store could not be written.
bool SaveRegistryList(std::string_view name, const std::vector<std::string>& list, int max);

class TRecentList {
 public:
  const std::vector<std::string>& Files() const { return files_; }
  std::size_t Count() const { return files_.size(); }

  // LoadRecentFiles: the stored list, at most ten entries.
  void Load();
  // SaveRecentFiles: puts the open project's file into the list and stores it.
  bool Save(std::string_view currentFile);

  // AddRecentFile: `remove` leaves the list; then `fileName`, when it is not
  // empty and not `remove`, moves (or comes) to the top. Beyond ten entries
  // the oldest go.
  void Add(std::string_view fileName, std::string_view remove = {});

  // The menu caption of entry `index` (0-based): "&%d %s" with its 1-based
  // position, or "%d %s" without the accelerator as built at start-up.
  std::string Caption(std::size_t index, bool accelerator = true) const;
  // The file a caption names: the text after its first blank, further
  // leading blanks removed.
  static std::string FileOfCaption(std::string_view caption);

 private:
  std::vector<std::string> files_;
};

}  // namespace quarrion
