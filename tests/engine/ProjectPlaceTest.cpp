#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/CrawlController.h"
#include "engine/JX_project.h"
#include "engine/ProjectCommands.h"
#include "engine/ProjectPlace.h"
#include "foundation/JX_const.h"
#include "support/FakeProjectWindow.h"
#include "support/RecordingCrawlView.h"
#include "support/TestFiles.h"

namespace quarrion {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TFakeProjectWindow;
using testsupport::TreeSnapshot;

// A user who is not the one running the tests.
constexpr uid_t kOtherUser = 65534;

void Touch(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A project file as a finished run leaves it: settings, one saved page and
// its tree node; the page's file is written too.
void WriteProject(const std::string& file, const std::string& pageSaveAs, const std::string& page) {
  TJXprojectOption p;
  p.ProjectName = fs::path(file).stem().string();
  p.RootPath = std::string(fs::path(file).parent_path().string()) + "/";
  p.Url = "http://127.0.0.1:9/index.html";
  p.Status = kStateComplete;
  TDownloadList list;
  TContentTree tree;
  tree.Reset(p.ProjectName);
  auto item = std::make_unique<TDownload>();
  item->Url = p.Url;
  item->SaveAs = pageSaveAs;
  item->Flags = dfDone;
  item->FileType = 1;
  item->ContentType = "text/html";
  const TItemId id = list.Add(std::move(item));
  tree.AddChild(tree.Root(), id, "index.html", 15, 15);
  fs::create_directories(p.RootPath);
  SaveProjectData(file, p, list, tree);
  if (!page.empty()) Touch(pageSaveAs, page);
}

class ProjectPlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "placeXXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    top_ = pattern;
    controller_.ProgramOptions.DefaultDir = top_ + "/Downloads/Quarrion/";
  }
  void TearDown() override { fs::remove_all(top_); }

  // The newest text shown in a message, or "".
  std::string LastMessage() const { return view_.Messages.empty() ? std::string() : view_.Messages.back(); }

  std::string top_;
  TRecordingCrawlView view_;
  TCrawlController controller_{view_};
  TFakeProjectWindow window_;
  TProjectSession session_{controller_, window_};
};

// A project file someone sent, saved where its name makes a folder of the
// person's other projects its own: it opens and says so, and no run, Clear
// or Delete touches a byte of the others.
TEST_F(ProjectPlaceTest, AFileThatNamesAFolderOfOtherProjectsOpensButNeverRunsClearsOrDeletes) {
  const std::string home = top_ + "/Downloads/Quarrion";
  // The person's projects: one where new projects go, with a partial file a
  // run's sweep would take for a leftover, and one kept elsewhere.
  WriteProject(home + "/site.ZJX", home + "/site/example.test/index.html", "my page");
  Touch(home + "/site/example.test/big.iso.JX", "half of it");
  WriteProject(top_ + "/work/mirror/other.ZJX", top_ + "/work/mirror/other/example.test/index.html",
               "other page");
  struct TCase {
    const char* Name;
    std::string File;
    std::string Folder;  // the folder its name gives
  };
  const TCase cases[] = {
      {"Quarrion.ZJX in the download folder", top_ + "/Downloads/Quarrion.ZJX", home + "/"},
      {"a file one folder above it", top_ + "/Downloads.ZJX", top_ + "/Downloads/"},
      {"a file whose folder holds another project's file", top_ + "/work/mirror.ZJX", top_ + "/work/mirror/"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Its one item was stored as the person's own project file.
    WriteProject(c.File, c.Folder + (c.Folder == home + "/" ? "site.ZJX" : "other.ZJX"), "");
    const auto before = TreeSnapshot(top_);
    view_.Messages.clear();
    view_.Clear();
    window_.Questions.clear();

    EXPECT_EQ(LoadProject(session_, c.File), 0);
    ASSERT_EQ(view_.Messages.size(), 1u);
    EXPECT_EQ(LastMessage().rfind("The project folder " + c.Folder + " ", 0), 0u) << LastMessage();
    EXPECT_NE(LastMessage().find("Give its project file a folder of its own"), std::string::npos)
        << LastMessage();
    const std::string refusal = LastMessage();

    controller_.StartDownload(kModeRecover);
    controller_.GoDownload();
    controller_.UpdateProjectDownload();
    ClearProjectContent(session_);
    DeleteProject(session_);
    EXPECT_EQ(view_.Count("RunStarted"), 0u);
    EXPECT_TRUE(window_.Questions.empty()) << window_.Questions.front();
    ASSERT_EQ(view_.Messages.size(), 6u);
    for (std::size_t i = 1; i < view_.Messages.size(); ++i) EXPECT_EQ(view_.Messages[i], refusal);
    EXPECT_EQ(TreeSnapshot(top_), before);
    CloseProject(session_);
    fs::remove(c.File);
  }
}

// The person's own project beside the folder where new projects go, and one
// made there, are no such case: nothing stops them.
TEST_F(ProjectPlaceTest, ProjectsInAndBesideTheFolderForNewProjectsAreTheirOwn) {
  const std::string home = top_ + "/Downloads/Quarrion";
  for (const std::string& file : {home + "/site.ZJX", top_ + "/Downloads/mirror.ZJX"}) {
    SCOPED_TRACE(file);
    const std::string folder = file.substr(0, file.size() - 4) + "/";
    WriteProject(file, folder + "example.test/index.html", "page");
    view_.Messages.clear();
    EXPECT_EQ(LoadProject(session_, file), 0);
    EXPECT_TRUE(view_.Messages.empty()) << LastMessage();
    window_.Answers = {TAnswer::Yes};
    ClearProjectContent(session_);
    EXPECT_TRUE(view_.Messages.empty()) << LastMessage();
    EXPECT_FALSE(fs::exists(folder));
    CloseProject(session_);
  }
  // Nor does a new project with that name in the folder where new projects go.
  TJXprojectOption p;
  p.ProjectName = "Quarrion";
  p.RootPath = home;
  p.Url = "http://127.0.0.1:9/";
  EXPECT_TRUE(CreateProject(session_, p));
  EXPECT_TRUE(fs::is_directory(home + "/Quarrion"));
}

// A new project is never made where it would take the folder of the
// person's other projects for its own, and so never replaces them.
TEST_F(ProjectPlaceTest, ANewProjectIsNotMadeInAFolderOfOtherProjects) {
  const std::string home = top_ + "/Downloads/Quarrion";
  WriteProject(home + "/site.ZJX", home + "/site/example.test/index.html", "my page");
  const auto before = TreeSnapshot(top_);
  TJXprojectOption p;
  p.ProjectName = "Quarrion";
  p.RootPath = top_ + "/Downloads";
  p.Url = "http://127.0.0.1:9/";
  window_.Answers = {TAnswer::Yes};  // would replace the "existing project"
  EXPECT_FALSE(CreateProject(session_, p));
  ASSERT_EQ(view_.Messages.size(), 1u);
  EXPECT_EQ(LastMessage().rfind("The project folder " + home + "/ is the folder where new projects go", 0),
            0u)
      << LastMessage();
  EXPECT_TRUE(window_.Questions.empty());
  ASSERT_EQ(window_.SaveDialogs.size(), 1u);  // another place is asked for
  EXPECT_EQ(TreeSnapshot(top_), before);
}

// A link at the project file's name is read and written through only when it
// is the person's own, wherever it lies; another user's is refused before
// anything is written, naming the link, its owner and where it leads, and
// the file it leads to keeps its bytes.
TEST_F(ProjectPlaceTest, AProjectFileIsReachedThroughALinkOnlyWhenTheLinkIsThePersonsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "a link of another user's can only be made as root";
  const std::string secret = top_ + "/private";
  fs::create_directories(secret);
  ::chmod(secret.c_str(), 0700);
  const std::string target = secret + "/site.ZJX";
  struct TCase {
    const char* Name;
    bool Mine;
    mode_t FolderMode;
    bool Through;  // the person's link leads through another's
  };
  const TCase cases[] = {
      {"mine, in my folder", true, 0700, false},
      {"mine, in a shared folder", true, 01777, false},
      {"another's, in my folder", false, 0700, false},
      {"another's, in a shared folder", false, 01777, false},
      {"mine, leading through another's", true, 01777, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string shared = top_ + "/shared";
    fs::create_directories(shared);
    ::chmod(shared.c_str(), c.FolderMode);
    const std::string file = shared + "/site.ZJX";
    std::string leads = target;
    if (c.Through) {
      ASSERT_EQ(::symlink(secret.c_str(), (shared + "/hop").c_str()), 0);
      ASSERT_EQ(::lchown((shared + "/hop").c_str(), kOtherUser, kOtherUser), 0);
      leads = "hop/site.ZJX";
    }
    ASSERT_EQ(::symlink(leads.c_str(), file.c_str()), 0);
    if (!c.Mine) ASSERT_EQ(::lchown(file.c_str(), kOtherUser, kOtherUser), 0);

    for (const char* step : {"open", "new project"}) {
      SCOPED_TRACE(step);
      WriteProject(target, secret + "/site/example.test/index.html", "");
      const std::string bytes = ReadFile(target);
      view_.Messages.clear();
      window_.Questions.clear();
      if (std::string(step) == "open") {
        window_.OpenName = file;
        OpenProject(session_);
        if (c.Mine && !c.Through) {
          EXPECT_TRUE(view_.Messages.empty()) << LastMessage();
          EXPECT_EQ(controller_.ProjectOptions.ProjectFile, file);
          controller_.ProjectOptions.TotalSaved = 41;
          EXPECT_TRUE(SaveProject(session_));
        }
      } else {
        TJXprojectOption p;
        p.ProjectName = "site";
        p.RootPath = shared;
        p.Url = "http://127.0.0.1:9/";
        window_.Answers = {TAnswer::Yes};
        const bool made = CreateProject(session_, p);
        EXPECT_EQ(made, c.Mine && !c.Through);
        // Only the person's own link is something to replace.
        EXPECT_EQ(window_.Questions.size(), c.Mine && !c.Through ? 1u : 0u);
      }
      EXPECT_TRUE(fs::is_symlink(file));
      if (c.Mine && !c.Through) {
        EXPECT_NE(ReadFile(target), bytes);  // saved where the link leads
      } else {
        ASSERT_EQ(view_.Messages.size(), 1u);
        const std::string& said = view_.Messages[0];
        EXPECT_NE(said.find(c.Through ? "leads through the symbolic link " + shared + "/hop"
                                      : "The project file " + file + " is a symbolic link"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("(65534)"), std::string::npos) << said;
        EXPECT_NE(said.find("leads to " + (c.Through ? secret : leads)), std::string::npos) << said;
        EXPECT_EQ(ReadFile(target), bytes);
        EXPECT_TRUE(controller_.ProjectOptions.ProjectFile.empty());
      }
      CloseProject(session_);
    }
    fs::remove_all(shared);
    fs::remove_all(secret + "/site");
  }
}

// The folder that holds the project file, swapped for a link to another of
// the person's folders after the project was opened (or renamed by the
// person), is checked at every command: Clear, Delete, a save and a run are
// refused, naming the folder and where it leads now, and the other folder
// keeps every byte.
TEST_F(ProjectPlaceTest, AFolderSwappedAfterTheOpenIsNeitherClearedDeletedSavedNorRunIn) {
  const std::string mirror = top_ + "/team/mirror";
  const std::string work = top_ + "/work";
  WriteProject(work + "/site.ZJX", work + "/site/example.test/index.html", "my own copy");
  enum class TCommand { Clear, Delete, Save, Run };
  for (const bool renamed : {false, true}) {
    for (const TCommand command : {TCommand::Clear, TCommand::Delete, TCommand::Save, TCommand::Run}) {
      SCOPED_TRACE(std::string(renamed ? "renamed " : "swapped ") +
                   std::to_string(static_cast<int>(command)));
      WriteProject(mirror + "/site.ZJX", mirror + "/site/example.test/index.html", "the team's copy");
      ASSERT_EQ(LoadProject(session_, mirror + "/site.ZJX"), 0);
      fs::rename(mirror, mirror + ".aside");
      if (!renamed) fs::create_directory_symlink(work, mirror);
      const auto before = TreeSnapshot(top_);
      view_.Messages.clear();
      window_.Answers = {TAnswer::Yes, TAnswer::Yes};
      switch (command) {
        case TCommand::Clear:
          ClearProjectContent(session_);
          break;
        case TCommand::Delete:
          DeleteProject(session_);
          break;
        case TCommand::Save:
          EXPECT_FALSE(SaveProject(session_));
          break;
        case TCommand::Run:
          controller_.StartDownload(kModeRecover);
          break;
      }
      EXPECT_EQ(TreeSnapshot(top_), before);
      ASSERT_EQ(view_.Messages.size(), 1u);
      const std::string& said = view_.Messages[0];
      EXPECT_NE(said.find("The folder " + mirror + "/ that holds the project"), std::string::npos) << said;
      EXPECT_NE(said.find(renamed ? "it was moved or removed since the project was opened"
                                  : "that path now leads to " + work),
                std::string::npos)
          << said;
      EXPECT_NE(said.find("Open the project again"), std::string::npos) << said;
      CloseProject(session_);
      fs::remove(mirror);
      fs::remove_all(mirror + ".aside");
    }
  }
  EXPECT_EQ(ReadFile(work + "/site/example.test/index.html"), "my own copy");
}

// Another folder put at the project folder's name since the project was
// opened is not taken for it; one made by the project itself after a Clear is.
TEST_F(ProjectPlaceTest, TheProjectFolderStaysTheOneTheProjectWasOpenedWith) {
  const std::string root = top_ + "/p";
  WriteProject(root + "/site.ZJX", root + "/site/example.test/index.html", "page");
  ASSERT_EQ(LoadProject(session_, root + "/site.ZJX"), 0);
  fs::rename(root + "/site", root + "/site.aside");
  Touch(root + "/site/someone-elses.txt", "theirs");
  window_.Answers = {TAnswer::Yes};
  ClearProjectContent(session_);
  ASSERT_EQ(view_.Messages.size(), 1u);
  EXPECT_NE(LastMessage().find("is no longer the folder the project was opened with"), std::string::npos)
      << LastMessage();
  EXPECT_EQ(ReadFile(root + "/site/someone-elses.txt"), "theirs");
  CloseProject(session_);

  // Reopened, the folder at the name is the project's; after a Clear the one
  // the next run makes is too.
  fs::remove_all(root + "/site.aside");
  ASSERT_EQ(LoadProject(session_, root + "/site.ZJX"), 0);
  view_.Messages.clear();
  window_.Answers = {TAnswer::Yes};
  ClearProjectContent(session_);
  EXPECT_TRUE(view_.Messages.empty()) << LastMessage();
  EXPECT_FALSE(fs::exists(root + "/site"));
  std::string why;
  const std::shared_ptr<TProjectPlace> place = controller_.ProjectPlace(why);
  ASSERT_NE(place, nullptr) << why;
  EXPECT_TRUE(place->OpenProjectFolder(true)->IsOpen());
  EXPECT_TRUE(place->OpenProjectFolder(false)->IsOpen());
}

}  // namespace
}  // namespace quarrion
