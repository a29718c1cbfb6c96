/*
 * Checks the desktop file-association helpers: quoting the program path into an Exec line, running
 * a child program with a deadline, swapping the change notifier, and, with the real notifier, that
 * the user's mime database learns the project-file glob.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/FileAssociation.h"
#include "platform/Paths.h"

namespace platform {
namespace {

TEST(FileAssociation, ExecLineQuotesTheProgramPath) {
  const struct {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/usr/bin/quarrion", R"("/usr/bin/quarrion" /zjx %f)"},
      {"/opt/my apps/q", R"("/opt/my apps/q" /zjx %f)"},
      {"/odd/100%/q", R"("/odd/100%%/q" /zjx %f)"},
      {"/odd/$HOME`x`/\"q\"", R"("/odd/\\$HOME\\`x\\`/\\"q\\"" /zjx %f)"},
      {"/odd/back\\slash", R"("/odd/back\\\\slash" /zjx %f)"},
      {"/odd/new\nline", R"("/odd/new\nline" /zjx %f)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProjectDesktopExec(c.path), c.exec) << c.path;
}

TEST(FileAssociation, RunProgramReportsTheExitStatus) {
  // An exit code comes back as it is; a program that cannot start, or an empty argument list,
  // gives -1.
  EXPECT_EQ(RunProgram({"true"}, 10000), 0);
  EXPECT_EQ(RunProgram({"sh", "-c", "exit 3"}, 10000), 3);
  EXPECT_EQ(RunProgram({"no-such-program-for-quarrion"}, 10000), -1);
  EXPECT_EQ(RunProgram({}, 10000), -1);
}

TEST(FileAssociation, RunProgramNeverWaitsPastItsDeadline) {
  const auto start = std::chrono::steady_clock::now();
  // sleep 30 is cut off after 200 ms and reported as -1; the loose 10 s bound only shows the call
  // did not wait for it.
  EXPECT_EQ(RunProgram({"sleep", "30"}, 200), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(FileAssociation, NotifierCanBeReplacedAndRestored) {
  int calls = 0;
  SetAssocChangedNotifier([&] { ++calls; });
  NotifyAssociationsChanged();
  EXPECT_EQ(calls, 1);
  // nullptr puts the default notifier back for the tests that follow.
  SetAssocChangedNotifier(nullptr);
}

// The real notice, against the test's own data home: the desktop's mime
// database learns the project-file glob.
TEST(FileAssociation, DefaultNoticeUpdatesTheMimeDatabase) {
  // Without this tool the real notice has nothing to run.
  ASSERT_EQ(RunProgram({"sh", "-c", "command -v update-mime-database"}, 10000), 0)
      << "update-mime-database is missing: install shared-mime-info";
  ASSERT_EQ(WriteProjectFileAssociation("/usr/bin/quarrion"), "");
  NotifyAssociationsChanged();
  // update-mime-database writes its glob list to globs2 under the mime folder of the data home.
  std::ifstream in(DataDir() + "/mime/globs2");
  std::ostringstream globs;
  globs << in.rdbuf();
  EXPECT_NE(globs.str().find("application/x-quarrion-project:*.zjx"), std::string::npos) << globs.str();
}

}  // namespace
}  // namespace platform
