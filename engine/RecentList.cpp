/*
 * Keeps the recent-file list as one registry string. JoinRegistryList and SplitRegistryList turn
 * the list into that string and back. LoadRegistryList and SaveRegistryList pair them with the
 * "Setting" key and catch the registry's exceptions. TRecentList holds the names in memory: Add
 * keeps them in order and within kMaxRecentFiles, Load and Save go through the helpers, and
 * Caption and FileOfCaption turn entries into menu text and back.
 */
#include "engine/RecentList.h"

#include <algorithm>

#include "foundation/JX_const.h"
#include "platform/Registry.h"

namespace quarrion {

std::string JoinRegistryList(const std::vector<std::string>& list, int max) {
  std::string stored;
  int written = 0;
  for (const std::string& entry : list) {
    if (written >= max) break;
    for (char c : entry) {
      stored += c;
      // Each "|" inside a name gets a zero byte after it: "a|b" is stored as "a|\0b|", and
      // SplitRegistryList reads the pair back as one "|".
      if (c == '|') stored += '\0';
    }
    stored += '|';
    ++written;
  }
  return stored;
}

std::vector<std::string> SplitRegistryList(std::string_view stored, int max) {
  std::vector<std::string> list;
  std::string piece;
  // Reading stops once `max` entries are collected; the rest of the stored text is not scanned.
  for (size_t i = 0; i < stored.size() && static_cast<int>(list.size()) < max; ++i) {
    if (stored[i] != '|') {
      piece += stored[i];
    } else if (i + 1 < stored.size() && stored[i + 1] == '\0') {
      piece += '|';
      ++i;
    } else {
      // Empty pieces, as in "||", are dropped, so an empty name never enters the list.
      if (!piece.empty()) list.push_back(piece);
      piece.clear();
    }
  }
  return list;
}

int LoadRegistryList(std::string_view name, std::vector<std::string>& list, int max) {
  list.clear();
  try {
    platform::TRegistry registry;
    std::string stored;
    if (registry.OpenKey(kSettingKey, false) && registry.ReadString(name, stored)) {
      list = SplitRegistryList(stored, max);
    }
  } catch (const platform::ERegistryException&) {
    // A store we cannot read holds no list for us; it is left as it is.
  }
  return static_cast<int>(list.size());
}

bool SaveRegistryList(std::string_view name, const std::vector<std::string>& list, int max) {
  try {
    platform::TRegistry registry;
    registry.OpenKey(kSettingKey, true);
    registry.WriteString(name, JoinRegistryList(list, max));
    registry.CloseKey();
    return true;
  } catch (const platform::ERegistryException&) {
    return false;
  }
}

void TRecentList::Load() {
  LoadRegistryList(kRecentFileListValue, files_, kMaxRecentFiles);
}

bool TRecentList::Save(std::string_view currentFile) {
  Add(currentFile);
  return SaveRegistryList(kRecentFileListValue, files_, kMaxRecentFiles);
}

void TRecentList::Add(std::string_view fileName, std::string_view remove) {
  // std::erase removes every entry equal to `remove`, duplicates included.
  if (!remove.empty()) std::erase(files_, remove);
  // No file name holds a zero byte; such a text has no place in the stored form.
  const bool isFileName = fileName.find('\0') == std::string_view::npos;
  // A name equal to `remove` is only removed, not put back at the top. Any older copy of the name
  // is erased first, so each name appears once.
  if (!fileName.empty() && isFileName && fileName != remove) {
    std::erase(files_, fileName);
    files_.insert(files_.begin(), std::string(fileName));
  }
  if (files_.size() > static_cast<size_t>(kMaxRecentFiles)) files_.resize(kMaxRecentFiles);
}

std::string TRecentList::Caption(std::size_t index, bool accelerator) const {
  if (index >= files_.size()) return {};
  // Entry 0 gives "&1 " followed by its file name; without the accelerator the "&" is left out.
  return (accelerator ? "&" : "") + std::to_string(index + 1) + " " + files_[index];
}

std::string TRecentList::FileOfCaption(std::string_view caption) {
  const size_t blank = caption.find(' ');
  if (blank == std::string_view::npos) return {};
  std::string_view rest = caption.substr(blank + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return std::string(rest);
}

}  // namespace quarrion
