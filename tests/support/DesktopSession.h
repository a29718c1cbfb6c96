// What the end-to-end tests do on their X display as a person would: wait for
// a window by its title, focus it and press keys, photograph the screen. The
// tools (xdotool, import) run with an argument vector and a deadline.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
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

// The start of one xdotool call that gives the keyboard to the visible window
// whose title matches, once the focus is there: what follows goes to it, not
// to whatever had the focus before. Keys and text then go as a person's do
// ("--window 0": the focused window, through the input extension), so a
// window that closes at the key is no error, and a menu it opened gets them.
inline std::vector<std::string> FocusedOn(const std::string& titlePattern, const char* command) {
  return {"xdotool",     "search", "--onlyvisible", "--name",   titlePattern,
          "windowfocus", "--sync", command,         "--window", "0"};
}

// Focuses the visible window whose title matches and presses the keys there.
inline bool PressKeys(const std::string& titlePattern, const std::vector<std::string>& keys) {
  std::vector<std::string> argv = FocusedOn(titlePattern, "key");
  argv.insert(argv.end(), keys.begin(), keys.end());
  return RunTool(argv);
}

// Focuses the visible window whose title matches and types `text` there.
inline bool TypeText(const std::string& titlePattern, const std::string& text) {
  std::vector<std::string> argv = FocusedOn(titlePattern, "type");
  argv.push_back(text);
  return RunTool(argv);
}

// What a tool prints on its standard output; "" when it cannot be started,
// fails, or is still running at the deadline (it is then killed).
inline std::string ToolOutput(const std::vector<std::string>& argv, int timeoutMs = 20000) {
  char path[] = "/tmp/quarrion-tool-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  pid_t pid = 0;
  const bool started = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(fd);
  int status = 0;
  const bool ended = started && PollUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
  if (started && !ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::ostringstream out;
  out << std::ifstream(path).rdbuf();
  unlink(path);
  return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out.str() : "";
}

// Where the visible window whose title matches lies on the screen, frame
// excluded: X, Y, WIDTH and HEIGHT; empty when there is no such window.
inline std::map<std::string, int> WindowGeometry(const std::string& titlePattern) {
  std::map<std::string, int> values;
  std::istringstream lines(ToolOutput(
      {"xdotool", "search", "--onlyvisible", "--name", titlePattern, "getwindowgeometry", "--shell"}));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  }
  return values;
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
