/*
 * Tests the platform path helpers against a controlled environment: the running program's path
 * split into folder and name, and the config, data and download folders picked from environment
 * variables with fallbacks under HOME. TEnvGuard sets a variable for one scope and restores it
 * when destroyed, so nested scopes layer overrides and every case leaves the environment as it
 * found it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/Paths.h"

namespace platform {
namespace {

// Sets or clears an environment variable for one scope.
class TEnvGuard {
 public:
  TEnvGuard(const char* name, const char* value) : name_(name) {
    // The prior value is saved before any change so the destructor can put back a variable that
    // existed instead of unsetting it.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~TEnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the caller's name must outlive the guard; the literals used here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Paths, ExecutableIsThisTestProgram) {
  const std::string exe = std::filesystem::canonical("/proc/self/exe").string();
  EXPECT_EQ(ExecutablePath(), exe);
  EXPECT_EQ(ExecutableFolder() + "/" + ExecutableName(), exe);
  EXPECT_EQ(ExecutableName(), "PathsTest");
  // The folder-plus-name join above only matches when the folder has no trailing slash.
  EXPECT_NE(ExecutableFolder().back(), '/');
}

TEST(Paths, ConfigDirPrefersTheOverrideThenXdgThenHome) {
  TEnvGuard home("HOME", "/home/someone");
  {
    TEnvGuard xdg("XDG_CONFIG_HOME", "/xdg/config/");
    TEnvGuard override("QUARRION_CONFIG_DIR", "/tmp/cfg/");
    // The override wins even with XDG_CONFIG_HOME set, and its trailing slash is trimmed:
    // "/tmp/cfg/" gives "/tmp/cfg".
    EXPECT_EQ(ConfigDir(), "/tmp/cfg");
  }
  {
    TEnvGuard override("QUARRION_CONFIG_DIR", nullptr);
    TEnvGuard xdg("XDG_CONFIG_HOME", "/xdg/config/");
    EXPECT_EQ(ConfigDir(), "/xdg/config/quarrion");
  }
  {
    TEnvGuard override("QUARRION_CONFIG_DIR", nullptr);
    // A relative XDG_CONFIG_HOME is not used, so the HOME fallback applies.
    TEnvGuard xdg("XDG_CONFIG_HOME", "relative/ignored");
    EXPECT_EQ(ConfigDir(), "/home/someone/.config/quarrion");
  }
}

TEST(Paths, DataDirIsTheXdgDataHome) {
  TEnvGuard home("HOME", "/home/someone");
  {
    TEnvGuard xdg("XDG_DATA_HOME", "/xdg/data");
    EXPECT_EQ(DataDir(), "/xdg/data");
  }
  {
    TEnvGuard xdg("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(DataDir(), "/home/someone/.local/share");
  }
}

TEST(Paths, UserDownloadDirFromTheEnvironmentTheDesktopsListOrHome) {
  char pattern[] = "/tmp/quarrion-paths-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so pattern then holds the new folder's path.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string config = pattern;
  TEnvGuard home("HOME", "/home/someone");
  // With XDG_CONFIG_HOME at the scratch folder, UserDownloadDir reads user-dirs.dirs from there.
  TEnvGuard xdgConfig("XDG_CONFIG_HOME", config.c_str());
  {
    TEnvGuard env("XDG_DOWNLOAD_DIR", "/srv/dl/");
    EXPECT_EQ(UserDownloadDir(), "/srv/dl");
  }
  TEnvGuard env("XDG_DOWNLOAD_DIR", nullptr);
  EXPECT_EQ(UserDownloadDir(), "/home/someone/Downloads");
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // read; $HOME in it expands from HOME.
  std::ofstream(config + "/user-dirs.dirs") << "# written by the desktop\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                            << "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n";
  EXPECT_EQ(UserDownloadDir(), "/home/someone/Téléchargements");
  std::ofstream(config + "/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"relative\"\n";
  EXPECT_EQ(UserDownloadDir(), "/home/someone/Downloads");
  std::filesystem::remove_all(config);
}

}  // namespace
}  // namespace platform
