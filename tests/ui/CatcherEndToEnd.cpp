// The browser hand-off for real, on an X display of its own (the test runs
// under xvfb-run): the catcher library registered as the program registers
// it, a browser-like client calls AddUrl, the library starts the real
// program with "/ie" and the address, and the program opens its new-project
// dialog for that address. A screenshot of the dialog is saved in the build
// folder; accepting the dialog creates the project, whose address is checked.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/ContentTree.h"
#include "engine/DownloadList.h"
#include "engine/JX_project.h"
#include "foundation/JX_const.h"
#include "foundation/JX_utilities.h"
#include "platform/FileAssociation.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "support/ComClient.h"
#include "support/DesktopSession.h"
#include "support/PeerProcess.h"
#include "support/TestFiles.h"

namespace quarrion {
namespace {

namespace fs = std::filesystem;
using testsupport::PollUntil;
using testsupport::PressKeys;
using testsupport::RunTool;
using testsupport::Screenshot;
using testsupport::WaitForCreatedProject;
using testsupport::WindowShown;

// The processes this test started (the program, through the library).
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is looked at makes the read fail (ESRCH),
    // which the stream library reports by throwing.
    std::string stat;
    try {
      stat = testsupport::ReadFile(entry.path().string() + "/stat");
    } catch (const std::exception&) {
      continue;
    }
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
      children.push_back(std::stoi(name));
  }
  return children;
}

// The mean brightness (0..1) of a screenshot; -1 when it cannot be read.
double Brightness(const std::string& shot) {
  const std::string out = shot + ".mean";
  if (!RunTool({"convert", shot, "-colorspace", "Gray", "-format", "%[fx:mean]", "-write", "info:" + out,
                "null:"}))
    return -1;
  try {
    return std::stod(testsupport::ReadFile(out));
  } catch (const std::exception&) {
    return -1;
  }
}

// The library starts the program through a go-between that exits at once,
// so the program is nobody's child; as the subreaper of what it starts, this
// test becomes its parent again, to see it end and to stop it.
void AdoptWhatTheLibraryStarts() {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
}

// Stops what is still running of them, by process id, and reaps them all.
void StopChildren() {
  for (const pid_t pid : Children()) kill(pid, SIGKILL);
  while (waitpid(-1, nullptr, 0) > 0) {
  }
}

// A screenshot for the failure message.
std::string Shot(const std::string& name) {
  const std::string shot = std::string(QUARRION_SCREENSHOT_DIR) + "/" + name;
  Screenshot(shot);
  return shot;
}

TEST(CatcherEndToEnd, TheAddressFromTheBrowserOpensTheNewProjectDialog) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  AdoptWhatTheLibraryStarts();
  for (const char* tool : {"xdotool", "import"}) {
    ASSERT_FALSE(testsupport::FindProgram(tool).empty()) << tool << " is not installed";
  }
  testsupport::TScratchDir scratch;
  const fs::path program = fs::canonical(QUARRION_PROGRAM);
  const std::string progPath = program.parent_path().string() + "/";
  // The program as it records itself at every start; new projects go to the
  // scratch folder.
  InitDefaults();
  TJXsetting setting = DefaultSetting;
  setting.ProgPath = progPath;
  setting.ProgName = program.filename().string();
  setting.ShowWizard = false;
  ASSERT_TRUE(SaveSetting(setting));
  TJXoptions options = DefaultOptions;
  options.DefaultDir = scratch.Path() + "/";
  ASSERT_TRUE(SaveOptions(options));
  ASSERT_EQ(RegisterComDll(QUARRION_CATCHER_LIBRARY), 0);

  // What a browser does when the person picks the menu entry on a link.
  const std::string address =
      "http://127.0.0.1:9/a folder/page \"one\";$(touch " + scratch.Path() + "/ran).html";
  {
    testsupport::TComClient browser;
    std::string error;
    ASSERT_TRUE(browser.Create("JXCatcher.JXIeCatcher", &error)) << error;
    ASSERT_EQ(browser.Call("AddUrl", {address, "http://127.0.0.1:9/"}), platform::S_OK);
  }
  const bool shown = PollUntil([] { return WindowShown("^New Project Settings$"); }, 60000);
  if (!shown) StopChildren();
  ASSERT_TRUE(shown) << "the program did not open its new-project dialog";
  // The dialog is mapped before it is painted: wait for its picture.
  const std::string shot = std::string(QUARRION_SCREENSHOT_DIR) + "/quarrion-catcher.png";
  ASSERT_TRUE(PollUntil(
      [&] {
        fs::remove(shot);
        return RunTool({"xdotool", "search", "--onlyvisible", "--name", "^New Project Settings$",
                        "windowfocus", "--sync"}) &&
               Screenshot(shot) && Brightness(shot) > 0.3;
      },
      60000))
      << "the dialog was not painted";

  // Started that way, the program registered its menu entries beside itself.
  {
    platform::TRegistry user(platform::TRegRoot::CurrentUser);
    std::string page;
    ASSERT_TRUE(user.OpenKey("/Software/Microsoft/Internet Explorer/MenuExt/Download using Quarrion", false));
    ASSERT_TRUE(user.ReadString("", page));
    EXPECT_EQ(page, "file://" + progPath + "jxiectx.htm");
    EXPECT_TRUE(fs::exists(progPath + "jxiectx.htm"));
  }

  // OK: the project is created for the address as it was handed over.
  ASSERT_TRUE(PressKeys("^New Project Settings$", {"Return"}));
  TJXprojectOption project;
  const std::string projectFile = WaitForCreatedProject(scratch.Path(), project, 30000);
  ASSERT_FALSE(projectFile.empty()) << "no project was created; the screen: "
                                    << Shot("quarrion-catcher-failed.png");
  EXPECT_EQ(project.Url, address);
  EXPECT_FALSE(fs::exists(scratch.Path() + "/ran"));

  // File > Exit by the keyboard.
  ASSERT_TRUE(PollUntil([] { return !WindowShown("^New Project Settings$"); }, 30000));
  ASSERT_TRUE(PressKeys("^Quarrion", {"alt+f", "Up", "Return"}));
  int status = -1;
  const bool ended = PollUntil([&] { return waitpid(-1, &status, WNOHANG) > 0; }, 30000);
  StopChildren();
  EXPECT_TRUE(ended) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Without the program's settings the library cannot find it: its warning
// box comes up on the desktop, captioned with the host's path.
TEST(CatcherEndToEnd, AProgramThatCannotBeFoundIsReportedInAWarningBox) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  AdoptWhatTheLibraryStarts();
  std::error_code ec;
  fs::remove(platform::ConfigDir() + "/" + platform::RegistryFileName(platform::TRegRoot::CurrentUser), ec);
  ASSERT_EQ(RegisterComDll(QUARRION_CATCHER_LIBRARY), 0);
  {
    testsupport::TComClient browser;
    std::string error;
    ASSERT_TRUE(browser.Create("JXCatcher.JXIeCatcher", &error)) << error;
    ASSERT_EQ(browser.Call("AddUrl", {"http://127.0.0.1:9/", ""}), platform::S_OK);
  }
  const std::string caption = "^" + fs::read_symlink("/proc/self/exe").string() + "$";
  const std::string shot = std::string(QUARRION_SCREENSHOT_DIR) + "/quarrion-catcher-warning.png";
  const bool shown = PollUntil(
      [&] {
        fs::remove(shot);
        return RunTool({"xdotool", "search", "--onlyvisible", "--name", caption, "windowfocus", "--sync"}) &&
               Screenshot(shot) && Brightness(shot) > 0.02;
      },
      60000);
  if (!shown) StopChildren();
  ASSERT_TRUE(shown) << "no warning box";
  ASSERT_TRUE(PressKeys(caption, {"Return"}));
  int status = -1;
  const bool ended = PollUntil([&] { return waitpid(-1, &status, WNOHANG) > 0; }, 30000);
  StopChildren();
  EXPECT_TRUE(ended) << "the warning box did not close";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace quarrion
