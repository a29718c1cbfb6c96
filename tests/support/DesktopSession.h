// What the end-to-end tests do on their X display as a person would: wait for
// a window by its title, focus it and press keys, photograph the screen. The
// tools (xdotool, import) run with an argument vector and a deadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/ContentTree.h"
#include "engine/DownloadList.h"
#include "engine/JX_project.h"
#include "foundation/JX_const.h"
#include "platform/FileAssociation.h"

namespace testsupport {

// Waits, looking every 50 ms, until `done` holds; false at the deadline. The
// program under test is another process, so there is nothing to be woken by.
inline bool PollUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

inline bool RunTool(const std::vector<std::string>& argv) {
  return platform::RunProgram(argv, 20000) == 0;
}

inline bool WindowShown(const std::string& titlePattern) {
  return RunTool({"xdotool", "search", "--onlyvisible", "--name", titlePattern});
}

// Focuses the visible window whose title matches and presses the keys there.
inline bool PressKeys(const std::string& titlePattern, const std::vector<std::string>& keys) {
  if (!RunTool({"xdotool", "search", "--onlyvisible", "--name", titlePattern, "windowfocus"})) return false;
  std::vector<std::string> argv{"xdotool", "key"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  return RunTool(argv);
}

// The whole screen into `path`.
inline bool Screenshot(const std::string& path) {
  return RunTool({"import", "-window", "root", path});
}

// Waits for the window to make a project file in `folder` and for its
// settings to be written; the file's path ("" at the deadline), its settings
// in `project`. The window writes the file while the test looks, so a read
// that fails is tried again until the deadline.
inline std::string WaitForCreatedProject(const std::string& folder, quarrion::TJXprojectOption& project,
                                         int timeoutMs) {
  std::string file;
  if (!PollUntil(
          [&] {
            for (const auto& entry : std::filesystem::directory_iterator(folder))
              if (entry.path().extension() == ".ZJX") file = entry.path().string();
            return !file.empty();
          },
          timeoutMs))
    return "";
  quarrion::TDownloadList items;
  quarrion::TContentTree tree;
  const bool read = PollUntil(
      [&] {
        project = quarrion::DefaultProjectOption;
        try {
          return quarrion::ReadProjectFile(file, quarrion::DefaultProjectOption, project, items, tree).Kind ==
                 quarrion::TProjectRead::SettingsOnly;
        } catch (const std::exception&) {
          return false;
        }
      },
      timeoutMs);
  return read ? file : "";
}

}  // namespace testsupport
