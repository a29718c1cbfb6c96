/*
 * Drives the project commands through a TProjectSession tied to a TCrawlController and checks
 * their effects on a real temporary folder: create, load, save, reopen, close, clear, delete,
 * edit, new project and the wizard. A fake window replays queued answers and save names and
 * records questions, dialogs and captions; a recording view collects messages and events; the
 * tests compare both with what is on disk. The fixture gives each test a fresh folder and a fixed
 * clock, and WriteRunProject writes a two-item project as a run leaves it. Removal and locking are
 * steered through process-wide seams, the removal seam and the lock call, which each test puts
 * back after use. The crawl tests fetch from a local nginx and use fork and /proc/self/fd to check
 * what a killed command leaves and which descriptors stay open.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/JX_project.h"
#include "engine/ProjectCommands.h"
#include "foundation/JX_const.h"
#include "platform/FolderLock.h"
#include "support/FakeProjectWindow.h"
#include "support/FileTypes.h"
#include "support/HttpPeers.h"
#include "support/LoopbackRunOptions.h"
#include "support/PumpUntil.h"
#include "support/RecordingCrawlView.h"
#include "support/SmallDisk.h"
#include "support/TestFiles.h"

namespace quarrion {
namespace {

namespace fs = std::filesystem;

using testsupport::TFakeProjectWindow;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string rather than an
// error, so a comparison with it simply fails.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes any missing parent folders first, so one call can place a file deep in a tree, and
// replaces whatever the file held with `text`.
void Touch(const std::string& path, const std::string& text = "x") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Gives each test a fresh temporary folder top_ with root/ inside it, so files can be placed above
// the root and checked untouched. It also builds a session on a recording view, a controller with
// a fixed clock, and a fake window whose queued answers and save names drive the dialogs.
class ProjectCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the pattern is passed as a writable buffer and
    // holds the new folder's name afterwards.
    std::string pattern = (fs::temp_directory_path() / "projcmdXXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    top_ = pattern;
    root_ = top_ + "/root";  // no trailing "/", as a person may type it
    fs::create_directories(root_);
    // A fixed time, so a project's Created value can be compared exactly: 45000.5 is expected back
    // after a save and a read.
    controller_.Now = [] { return 45000.5; };
  }
  // Removing top_ also removes whatever a test moved or made beside root/.
  void TearDown() override { fs::remove_all(top_); }

  TJXprojectOption Options(const std::string& name) const {
    TJXprojectOption p;
    p.ProjectName = name;
    p.RootPath = root_;
    p.Url = "http://example.test/docs/index.html";
    return p;
  }
  // A project file with two items and a tree, written as a run would leave
  // it; in `file` when given (the project then has another name than its file).
  std::string WriteRunProject(const std::string& name, int32_t status, const std::string& imageSaveAs = "",
                              const std::string& file = "") {
    // The folder is derived from the same options the file will hold, so the items' SaveAs paths
    // lie in the project's own folder unless imageSaveAs says otherwise.
    TJXprojectOption p = Options(name);
    const std::string folder = ProjectFolderOf(p);
    p.Status = status;
    p.TotalSaved = 1;
    TDownloadList list;
    TContentTree tree;
    tree.Reset(name);
    auto page = std::make_unique<TDownload>();
    page->Url = p.Url;
    page->SaveAs = folder + "example.test/docs/index.html";
    page->Flags = dfDone;
    page->FileType = 1;
    page->ContentType = "text/html";
    auto image = std::make_unique<TDownload>();
    image->Url = "http://example.test/docs/a.gif";
    // An imageSaveAs outside the folder lets a test check that loading refuses such an item.
    image->SaveAs = imageSaveAs.empty() ? folder + "example.test/docs/a.gif" : imageSaveAs;
    // Requesting together with header marks a download cut off after its header; loading turns it
    // into a canceled one, as OpenSaveAndReopen expects.
    image->Flags = dfRequesting | dfHeader;
    image->FileType = 2;
    const TItemId pageId = list.Add(std::move(page));
    const TItemId imageId = list.Add(std::move(image));
    // The page node hangs from the root and the image from the page, giving two content nodes to
    // be reported on load.
    const TNodeId node = tree.AddChild(tree.Root(), pageId, "index.html", 15, 15);
    tree.AddChild(node, imageId, "a.gif", 40, 40);
    // With no `file`, the project file is root/name.ZJX, beside the folder of the same name.
    const std::string path = file.empty() ? root_ + "/" + name + ".ZJX" : file;
    SaveProjectData(path, p, list, tree);
    return path;
  }

  std::string top_;
  std::string root_;
  // Members are built in declaration order: the controller is given the view, and the session the
  // controller and window, so these must stay below what they are given.
  TRecordingCrawlView view_;
  TCrawlController controller_{view_};
  TFakeProjectWindow window_;
  TProjectSession session_{controller_, window_};
};

// Each refused pair would delete something that is not one plain name directly below an absolute
// root: an empty name, ".", "..", a name with "/", "/", or an empty or relative root. Refusals of
// this shape carry no text, and nothing around the root is touched.
TEST_F(ProjectCommandsTest, DeletionNeverReachesTheRootOrAbove) {
  Touch(root_ + "/keep.txt");
  Touch(root_ + "/sibling/file");
  Touch(top_ + "/above.txt");
  struct TCase {
    std::string Name;
    std::string Root;
  };
  const TCase refused[] = {{"", root_},          {".", root_},    {"..", root_},           {"a/b", root_},
                           {"../x", root_},      {"sibling", ""}, {"sibling", "relative"}, {"/", root_},
                           {"sibling/..", root_}};
  for (const TCase& c : refused) {
    TJXprojectOption p;
    p.ProjectName = c.Name;
    p.RootPath = c.Root;
    const TDeleteResult result = DeleteProjectFiles(p, "");
    EXPECT_TRUE(result.Refused) << c.Name << " in " << c.Root;
    EXPECT_EQ(result.Refusal, "") << c.Name << " in " << c.Root;
  }
  EXPECT_TRUE(fs::exists(root_ + "/keep.txt"));
  EXPECT_TRUE(fs::exists(root_ + "/sibling/file"));
  EXPECT_TRUE(fs::exists(top_ + "/above.txt"));

  // An accepted deletion removes the project folder, however deep, and the named project file,
  // while siblings in the root remain; Left reports complete when nothing was left behind.
  Touch(root_ + "/site/deep/file");
  Touch(root_ + "/site.ZJX");
  TJXprojectOption p;
  p.ProjectName = "site";
  p.RootPath = root_;  // without its trailing "/"
  const TDeleteResult deleted = DeleteProjectFiles(p, root_ + "/site.ZJX");
  EXPECT_FALSE(deleted.Refused);
  EXPECT_TRUE(deleted.Left.Complete());
  EXPECT_FALSE(fs::exists(root_ + "/site"));
  EXPECT_FALSE(fs::exists(root_ + "/site.ZJX"));
  EXPECT_TRUE(fs::exists(root_ + "/sibling/file"));
  EXPECT_TRUE(fs::exists(root_ + "/keep.txt"));

  // A backslash separates nothing here: the folder is one name below the root.
  Touch(root_ + "/a\\b/file");
  // Same options as the step before, with the root still lacking its trailing "/"; only the name
  // changes.
  p.ProjectName = "a\\b";
  EXPECT_TRUE(DeleteProjectFiles(p, "").Left.Complete());
  EXPECT_FALSE(fs::exists(root_ + "/a\\b"));
  EXPECT_TRUE(fs::exists(root_ + "/sibling/file"));
  EXPECT_TRUE(fs::exists(root_ + "/keep.txt"));
}

TEST_F(ProjectCommandsTest, CreateWritesTheSettingsFileWhereTheFolderFormulaAgrees) {
  // Creating normalizes the root to end in "/" and derives the file and folder from root and name.
  // It stamps Created from the fixed clock, sets the caption, applies authentication once and
  // makes the folder on disk.
  ASSERT_TRUE(CreateProject(session_, Options("site")));
  const TJXprojectOption& p = controller_.ProjectOptions;
  EXPECT_EQ(p.RootPath, root_ + "/");
  EXPECT_EQ(p.ProjectFile, root_ + "/site.ZJX");
  EXPECT_EQ(p.ProjectFolder, root_ + "/site/");
  EXPECT_EQ(p.Created, 45000.5);
  EXPECT_EQ(controller_.ProjectState, kStateReady);
  EXPECT_EQ(window_.Caption, "Quarrion - site");
  EXPECT_EQ(window_.AuthApplied, 1);
  EXPECT_TRUE(fs::is_directory(root_ + "/site"));

  TJXprojectOption loaded;
  TDownloadList list;
  TContentTree tree;
  // A freshly created project has no items, so reading its file yields settings alone, with
  // LocalUrl and Created as they were set.
  const TProjectReadResult read = ReadProjectFile(p.ProjectFile, TJXprojectOption{}, loaded, list, tree);
  EXPECT_EQ(read.Kind, TProjectRead::SettingsOnly);
  EXPECT_EQ(loaded.LocalUrl, p.LocalUrl);
  EXPECT_EQ(loaded.Created, 45000.5);
}

TEST_F(ProjectCommandsTest, CreateOverAnExistingProjectAsksFirst) {
  Touch(root_ + "/site.ZJX", "old");
  Touch(root_ + "/site/old/file");

  // Answers are taken in order, one per question. Cancel keeps the old file's bytes and the
  // question names the file that exists.
  window_.Answers = {TAnswer::Cancel};
  EXPECT_FALSE(CreateProject(session_, Options("site")));
  EXPECT_EQ(ReadAll(root_ + "/site.ZJX"), "old");
  EXPECT_EQ(window_.Questions.back(),
            "Project \"" + root_ + "/site.ZJX\" already exists!\n\nDo you want to replace it ?");

  // No: another name is asked for; the old project stays.
  window_.Answers = {TAnswer::No};
  // No opens the save dialog. The project takes its name from the chosen file, so other.ZJX gives
  // "other", and the old site.ZJX keeps its bytes.
  window_.SaveNames = {root_ + "/other.ZJX"};
  ASSERT_TRUE(CreateProject(session_, Options("site")));
  EXPECT_EQ(controller_.ProjectOptions.ProjectName, "other");
  EXPECT_EQ(window_.SaveDialogs.back().Title, "Save Project As");
  EXPECT_EQ(ReadAll(root_ + "/site.ZJX"), "old");

  // Yes while a run works in the folder: nothing is replaced.
  {
    platform::TFolderLock::TResult result;
    std::string holder;
    // The lock is taken in this process and held by `run` until the block closes. While it is
    // held, a Yes replaces nothing, tells why once, and the project opened before stays open.
    auto run = platform::TFolderLock::TryAcquire(root_ + "/site/", result, holder);
    window_.Answers = {TAnswer::Yes};
    EXPECT_FALSE(CreateProject(session_, Options("site")));
    ASSERT_EQ(view_.Messages.size(), 1u);
    EXPECT_EQ(view_.Messages[0].rfind("Another run (process ", 0), 0u);
    EXPECT_EQ(ReadAll(root_ + "/site.ZJX"), "old");
    EXPECT_TRUE(fs::exists(root_ + "/site/old/file"));
    EXPECT_EQ(controller_.ProjectOptions.ProjectName, "other");
  }

  // Yes: the old file and folder go.
  window_.Answers = {TAnswer::Yes};
  // With the lock released, Yes removes the old folder's contents and writes a new file. The
  // project open until then, other.ZJX, goes to the front of the recent list.
  ASSERT_TRUE(CreateProject(session_, Options("site")));
  EXPECT_FALSE(fs::exists(root_ + "/site/old"));
  EXPECT_NE(ReadAll(root_ + "/site.ZJX"), "old");
  // The project that was open before went into the recent list.
  EXPECT_EQ(session_.Recent.Files().front(), root_ + "/other.ZJX");
}

// Each of these names would put the file or folder outside the root, so no replace question is
// put. The save dialog opens instead, and an empty name cancels it. The decoy root.ZJX beside
// root/ keeps its bytes.
TEST_F(ProjectCommandsTest, CreateWithANameThatLeavesTheRootAsksForAPlace) {
  Touch(root_ + "/keep.txt");
  Touch(top_ + "/root.ZJX", "not ours");
  for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("a/b")}) {
    window_.SaveNames = {""};  // cancelled
    window_.Answers = {TAnswer::Yes};
    EXPECT_FALSE(CreateProject(session_, Options(name))) << name;
  }
  EXPECT_TRUE(window_.Questions.empty());  // never offered to replace anything
  EXPECT_TRUE(fs::exists(root_ + "/keep.txt"));
  EXPECT_EQ(ReadAll(top_ + "/root.ZJX"), "not ours");

  // A chosen name that is no name either is asked for again.
  window_.SaveNames = {root_ + "/.ZJX", root_ + "/good.zjx"};
  // The first chosen name has nothing before ".ZJX" and is asked for again. The second ends in
  // lower-case ".zjx", which is not cut, so the name keeps it. That makes six dialogs: four
  // cancelled ones from the loop plus these two.
  ASSERT_TRUE(CreateProject(session_, Options("..")));
  EXPECT_EQ(controller_.ProjectOptions.ProjectName, "good.zjx");  // only ".ZJX" is cut
  EXPECT_EQ(window_.SaveDialogs.size(), 6u);
}

// Open dialogs start in the nearest existing folder: top_ while the kept folder is missing, then
// the kept folder once made, then the open project's root, then the last used project's root after
// Close, and the kept folder again once that root is removed.
TEST_F(ProjectCommandsTest, FileDialogsStartWhereProjectsAreKeptOrWereLastUsed) {
  const std::string kept = top_ + "/kept/Quarrion/";
  session_.ProjectPath = kept;
  OpenProject(session_);  // not made yet: the nearest folder above it
  fs::create_directories(kept);
  OpenProject(session_);
  const std::string file = WriteRunProject("site", 7);
  ASSERT_EQ(LoadProject(session_, file), 0);
  OpenProject(session_);  // the open project's folder
  CloseProject(session_);
  OpenProject(session_);  // the folder of the one used last
  fs::remove_all(root_);
  OpenProject(session_);  // that folder is gone
  std::vector<std::string> folders;
  for (const TFileDialog& d : window_.OpenDialogs) folders.push_back(d.Folder);
  EXPECT_EQ(folders, (std::vector<std::string>{top_, kept, root_ + "/", root_ + "/", kept}));

  // Save As starts in the project's root; one that is no full path starts
  // where File > Open would.
  window_.SaveNames = {""};
  // A name of ".." forces the save dialog. A root not made yet starts it in the nearest existing
  // folder above, top_; a relative root starts it in the kept folder, as Open would.
  TJXprojectOption bad = Options("..");
  bad.RootPath = top_ + "/new/";
  EXPECT_FALSE(CreateProject(session_, bad));
  window_.SaveNames = {""};
  bad.RootPath = "relative";
  EXPECT_FALSE(CreateProject(session_, bad));
  ASSERT_EQ(window_.SaveDialogs.size(), 2u);
  EXPECT_EQ(window_.SaveDialogs[0].Folder, top_);
  EXPECT_EQ(window_.SaveDialogs[1].Folder, kept);
}

// NewProjectPlaceError returns an empty string when the place is usable and the reason otherwise.
// The cases probe NAME_MAX for the file name and for a root component, and PATH_MAX for the whole
// path.
TEST(NewProjectPlace, NamesAndPathsTheFileSystemCannotHoldAreRefused) {
  const std::string longest(NAME_MAX - 4, 'n');  // with ".ZJX", one whole file name
  // A save folder 100 bytes short of the longest path, in names of 200.
  std::string deepRoot;
  while (deepRoot.size() + 201 < PATH_MAX - 100) deepRoot += "/" + std::string(200, 'd');
  // The loop added 201-byte components while there was room. This pads one last component so that
  // the root's size plus its "/" plus the pad comes to exactly PATH_MAX - 100.
  deepRoot += "/" + std::string(PATH_MAX - 100 - deepRoot.size() - 1, 'd');
  struct TCase {
    std::string root;
    std::string name;
    bool ok;
  };
  // With root length R and name length L, the file path root/name.ZJX is R + 1 + L + 4 bytes: the
  // accepted deep case makes it PATH_MAX - 1 and the refused one PATH_MAX. `longest` plus ".ZJX"
  // is exactly NAME_MAX, and one more "n" exceeds it.
  const TCase cases[] = {
      {"/tmp", "site", true},
      {"/tmp/", longest, true},
      {"/tmp/", longest + "n", false},
      {"/tmp/", std::string(300, 'n'), false},
      {"/tmp/" + std::string(NAME_MAX + 1, 'f'), "site", false},
      {deepRoot, std::string(PATH_MAX - deepRoot.size() - 1 - 4 - 1, 'n'), true},  // one byte to spare
      {deepRoot, std::string(PATH_MAX - deepRoot.size() - 1 - 4, 'n'), false},
  };
  for (const TCase& c : cases) {
    // The reason is printed on failure, so a wrong refusal shows its text and sizes.
    EXPECT_EQ(NewProjectPlaceError(c.root, c.name).empty(), c.ok)
        << c.root.size() << " + " << c.name.size() << ": " << NewProjectPlaceError(c.root, c.name);
  }
}

// The open project stays open when the new one's name is too long: the
// reason is shown and another place asked for first.
TEST_F(ProjectCommandsTest, ANameTooLongIsShownBeforeTheOpenProjectIsClosed) {
  // A first project is opened so there is one to keep. The long name is reported and the save
  // dialog offered before anything is closed; cancelling leaves "open" as the project, caption
  // included.
  ASSERT_TRUE(CreateProject(session_, Options("open")));
  const std::string longName(300, 'n');
  window_.SaveNames = {""};
  EXPECT_FALSE(CreateProject(session_, Options(longName)));
  EXPECT_EQ(controller_.ProjectOptions.ProjectFile, root_ + "/open.ZJX");
  EXPECT_EQ(window_.Caption, "Quarrion - open");
  ASSERT_FALSE(view_.Messages.empty());
  EXPECT_NE(view_.Messages.back().find("too long"), std::string::npos) << view_.Messages.back();

  // A place chosen then is taken.
  window_.SaveNames = {root_ + "/short.ZJX"};
  ASSERT_TRUE(CreateProject(session_, Options(longName)));
  EXPECT_EQ(controller_.ProjectOptions.ProjectFile, root_ + "/short.ZJX");
}

TEST_F(ProjectCommandsTest, OpenSaveAndReopenKeepTheProject) {
  // Status 2 marks a project saved mid-run, and loading leaves it ready. The file set directly on
  // the controller counts as the project open before, so it goes to the front of the recent list
  // ahead of the older entry.
  const std::string file = WriteRunProject("site", 2);
  session_.Recent.Add("/elsewhere/a.ZJX");
  controller_.ProjectOptions.ProjectFile = "/elsewhere/open.ZJX";
  ASSERT_EQ(LoadProject(session_, file), 0);
  EXPECT_EQ(controller_.ProjectState, kStateReady);  // saved while running
  EXPECT_TRUE(session_.ProjectActive);
  EXPECT_EQ(window_.Caption, "Quarrion - site");
  EXPECT_EQ(window_.Page, "Download List");
  EXPECT_EQ(window_.Busy, 0);
  EXPECT_EQ(session_.Recent.Files(), (std::vector<std::string>{"/elsewhere/open.ZJX", "/elsewhere/a.ZJX"}));
  ASSERT_EQ(controller_.DownloadList.Count(), 2u);
  // Item 1, the image saved with requesting and header flags, comes back as canceled, and its
  // address is found at index 1.
  EXPECT_EQ(controller_.DownloadList[1].Flags, dfCanceled);  // interrupted after its header
  EXPECT_EQ(controller_.FindUrlInList("http://example.test/docs/a.gif"), 1);
  EXPECT_EQ(view_.Count("ItemAdded"), 2u);
  EXPECT_EQ(view_.Count("ContentNodeAdded"), 2u);

  // Saving, loading and saving again gives identical bytes, so a load followed by a save changes
  // nothing in the file.
  SaveProject(session_);
  const std::string saved = ReadAll(file);
  ASSERT_EQ(LoadProject(session_, file), 0);
  EXPECT_EQ(controller_.DownloadList.Count(), 2u);
  SaveProject(session_);
  EXPECT_EQ(ReadAll(file), saved);
}

TEST_F(ProjectCommandsTest, ADamagedFileIsReportedAndLeavesNoProjectOpen) {
  const std::string file = WriteRunProject("site", 4);
  // Cutting three bytes off the end makes the file unreadable. The load returns 1, reports it
  // once, leaves no project and no items, and puts Busy back to 0.
  std::string bytes = ReadAll(file);
  bytes.resize(bytes.size() - 3);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

  EXPECT_EQ(LoadProject(session_, file), 1);
  ASSERT_EQ(view_.Messages.size(), 1u);
  EXPECT_EQ(view_.Messages[0], "Error opening project file.");
  EXPECT_EQ(controller_.ProjectState, kStateNoProject);
  EXPECT_EQ(controller_.DownloadList.Count(), 0u);
  EXPECT_TRUE(controller_.ProjectOptions.ProjectFile.empty());
  EXPECT_FALSE(session_.ProjectActive);
  EXPECT_EQ(window_.Busy, 0);

  // An item saved outside the project folder is named below the usual text.
  view_.Messages.clear();
  // An item whose SaveAs lies outside the project folder refuses the whole file. Items are named
  // by a 1-based number, so the image, second in the list, is "Item 2".
  EXPECT_EQ(LoadProject(session_, WriteRunProject("other", 4, "/etc/passwd")), 1);
  EXPECT_EQ(view_.Messages, std::vector<std::string>{
                                "Error opening project file.\nItem 2 is saved outside the project folder."});
  EXPECT_EQ(controller_.DownloadList.Count(), 0u);
}

TEST_F(ProjectCommandsTest, AFileOfAnotherKindIsNeverSavedOver) {
  // A file that is no project file returns 1 without a message and opens nothing, so the Save
  // afterwards has no project to write over it.
  const std::string file = root_ + "/notes.txt";
  Touch(file, "my notes");
  EXPECT_EQ(LoadProject(session_, file), 1);
  EXPECT_TRUE(view_.Messages.empty());
  SaveProject(session_);
  EXPECT_EQ(ReadAll(file), "my notes");
}

TEST_F(ProjectCommandsTest, AFileThatCannotBeOpenedChangesNothing) {
  ASSERT_TRUE(CreateProject(session_, Options("site")));
  // A missing file throws EFOpenError out of LoadProject, unlike the unreadable files above, which
  // return 1; the open project is left as it was.
  EXPECT_THROW(LoadProject(session_, root_ + "/none.ZJX"), EFOpenError);
  EXPECT_EQ(controller_.ProjectOptions.ProjectName, "site");
  EXPECT_EQ(controller_.ProjectState, kStateReady);
}

TEST_F(ProjectCommandsTest, SaveFailuresAreShownAndKeepTheOldFile) {
  const std::string file = WriteRunProject("site", 7);
  ASSERT_EQ(LoadProject(session_, file), 0);
  const std::string before = ReadAll(file);
  // The test takes a 70000-byte title as one the format cannot store: the save fails, says why
  // once, and the file keeps its old bytes.
  controller_.DownloadList[0].Title.assign(70000, 't');  // too long to be stored
  EXPECT_FALSE(SaveProject(session_));
  ASSERT_EQ(view_.Messages.size(), 1u);
  EXPECT_EQ(ReadAll(file), before);

  // A root that cannot hold the project file: nothing is made.
  Touch(top_ + "/blocker");
  // A regular file standing where a folder of the root should be stops the creation with a second
  // message. The project open until then is closed as well, leaving none.
  TJXprojectOption p = Options("site");
  p.RootPath = top_ + "/blocker/sub";
  EXPECT_FALSE(CreateProject(session_, p));
  EXPECT_EQ(view_.Messages.size(), 2u);
  EXPECT_EQ(controller_.ProjectState, kStateNoProject);
  EXPECT_TRUE(controller_.ProjectOptions.ProjectFile.empty());
}

TEST_F(ProjectCommandsTest, AnUnreadableChoiceIsShownNotThrown) {
  // OpenName is what the fake Open dialog returns. A folder there is reported in a message, not
  // thrown.
  window_.OpenName = root_;  // a folder: no file to read
  OpenProject(session_);
  ASSERT_EQ(view_.Messages.size(), 1u);
  EXPECT_EQ(controller_.ProjectState, kStateNoProject);
}

TEST_F(ProjectCommandsTest, ReopenOfAMissingFileReportsItAndKeepsTheEntry) {
  const std::string file = WriteRunProject("site", 7);
  // Recent entries are indexed newest first: after these two adds, index 0 is the run project and
  // index 1 the missing one.
  session_.Recent.Add(root_ + "/gone.ZJX");
  session_.Recent.Add(file);
  // A missing file is reported by its path, and both entries stay.
  ReopenRecent(session_, 1);
  ASSERT_EQ(view_.Messages.size(), 1u);
  EXPECT_EQ(view_.Messages[0], "Can not find \"" + root_ + "/gone.ZJX\" project file.");
  EXPECT_EQ(session_.Recent.Count(), 2u);
  // Status 7 loads as complete, and the project now open leaves the recent list, which keeps only
  // the missing entry.
  ReopenRecent(session_, 0);
  EXPECT_EQ(controller_.ProjectOptions.ProjectName, "site");
  EXPECT_EQ(controller_.ProjectState, kStateComplete);
  EXPECT_EQ(session_.Recent.Files(), (std::vector<std::string>{root_ + "/gone.ZJX"}));
}

TEST_F(ProjectCommandsTest, DeleteOfAReadyProjectRemovesItsFilesAfterOneYes) {
  // A project with no run asks one question naming its folder, then removes the file and the
  // folder and leaves siblings. Caption and page go back to the no-project state.
  ASSERT_TRUE(CreateProject(session_, Options("site")));
  Touch(root_ + "/sibling/file");
  window_.Answers = {TAnswer::Yes};
  DeleteProject(session_);
  EXPECT_EQ(window_.Questions, (std::vector<std::string>{"Delete project \"site\" ?\n" + root_ + "/site/"}));
  EXPECT_FALSE(fs::exists(root_ + "/site.ZJX"));
  EXPECT_FALSE(fs::exists(root_ + "/site"));
  EXPECT_TRUE(fs::exists(root_ + "/sibling/file"));
  EXPECT_EQ(controller_.ProjectState, kStateNoProject);
  EXPECT_EQ(window_.Caption, "Quarrion");
  EXPECT_EQ(window_.Page, "Download Info");
}

TEST_F(ProjectCommandsTest, DeleteOfARunProjectAsksTwiceAndNoKeepsTheFiles) {
  // A project holding items gets a second question about its files. No keeps every file, but the
  // project is closed all the same.
  const std::string file = WriteRunProject("site", 7);
  Touch(root_ + "/site/example.test/docs/index.html");
  ASSERT_EQ(LoadProject(session_, file), 0);
  window_.Answers = {TAnswer::Yes, TAnswer::No};
  DeleteProject(session_);
  EXPECT_EQ(window_.Questions.size(), 2u);
  EXPECT_EQ(window_.Questions[1], "Do you want to remove ALL project files ?\n" + root_ + "/site/");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::exists(root_ + "/site/example.test/docs/index.html"));
  EXPECT_EQ(controller_.ProjectState, kStateNoProject);  // closed all the same
}

TEST_F(ProjectCommandsTest, ClearLeavesAFreshSettingsFile) {
  // No to the single question changes nothing. Yes removes the folder and the items, keeps the
  // project ready, and rewrites the file as settings alone with TotalSaved back at 0.
  const std::string file = WriteRunProject("site", 7);
  Touch(root_ + "/site/example.test/docs/index.html");
  ASSERT_EQ(LoadProject(session_, file), 0);
  window_.Answers = {TAnswer::No};
  ClearProjectContent(session_);
  EXPECT_EQ(controller_.DownloadList.Count(), 2u);

  window_.Answers = {TAnswer::Yes};
  ClearProjectContent(session_);
  EXPECT_FALSE(fs::exists(root_ + "/site"));
  EXPECT_EQ(controller_.DownloadList.Count(), 0u);
  EXPECT_EQ(controller_.ProjectState, kStateReady);
  TJXprojectOption loaded;
  TDownloadList list;
  TContentTree tree;
  EXPECT_EQ(ReadProjectFile(file, TJXprojectOption{}, loaded, list, tree).Kind, TProjectRead::SettingsOnly);
  EXPECT_EQ(loaded.TotalSaved, 0);
}

TEST_F(ProjectCommandsTest, ClearAndDeleteRemoveOnlyTheFolderBesideTheFile) {
  // The file names root_ as its root, but was put elsewhere: what lies below
  // root_ is someone else's.
  const std::string named = WriteRunProject("site", 7);
  // The file is moved away from the root it names. Loading rebases root, folder and every SaveAs
  // onto the file's own location, so only moved/site belongs to the project.
  const std::string moved = top_ + "/downloads";
  fs::create_directories(moved);
  const std::string file = moved + "/site.ZJX";
  fs::rename(named, file);
  Touch(root_ + "/site/precious.txt");
  Touch(moved + "/site/example.test/docs/index.html");

  ASSERT_EQ(LoadProject(session_, file), 0);
  EXPECT_EQ(controller_.ProjectOptions.RootPath, moved + "/");
  EXPECT_EQ(controller_.ProjectOptions.ProjectFolder, moved + "/site/");
  EXPECT_EQ(controller_.DownloadList[0].SaveAs, moved + "/site/example.test/docs/index.html");
  // The question names the folder beside the file, and only that folder goes.
  window_.Answers = {TAnswer::Yes};
  ClearProjectContent(session_);
  ASSERT_EQ(window_.Questions.size(), 1u);
  EXPECT_EQ(window_.Questions[0],
            "Clearing contents will delete everything in project including all files in Project Folder.\n"
            "Are you sure you want to do this ?\n" +
                moved + "/site/");
  EXPECT_FALSE(fs::exists(moved + "/site"));
  EXPECT_TRUE(fs::exists(root_ + "/site/precious.txt"));
  EXPECT_TRUE(fs::exists(file));  // the fresh settings file

  // The folder the project makes again (as its next run would) is its own.
  std::string why;
  // OpenProjectFolder(true) makes the folder as a run would, and `why` receives the reason when no
  // place can be had. The Delete then removes this folder and the file, still leaving root_/site
  // alone.
  ASSERT_TRUE(controller_.ProjectPlace(why)->OpenProjectFolder(true)->IsOpen()) << why;
  Touch(moved + "/site/again.html");
  window_.Answers = {TAnswer::Yes};
  DeleteProject(session_);
  EXPECT_EQ(window_.Questions.back(), "Delete project \"site\" ?\n" + moved + "/site/");
  EXPECT_FALSE(fs::exists(moved + "/site"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(root_ + "/site/precious.txt"));
}

TEST_F(ProjectCommandsTest, AFileWhoseNameIsNoProjectNameIsRefused) {
  // Each copy of a valid project is refused by its file name alone: no ".ZJX" ending, an empty
  // stem, or a stem of "." or "..". The ending is matched without regard to case, so "...zjx"
  // gives "..". Each gets its own reason after the common first line.
  const std::string good = WriteRunProject("site", 7);
  const std::string ending = "A project file is named as its project, followed by \".ZJX\".";
  struct TCase {
    std::string File;
    std::string Why;
  };
  const TCase cases[] = {{"site.bin", ending},
                         {"site", ending},
                         {"site.ZJX.bak", ending},
                         {".ZJX", "The project needs a name."},
                         {"..ZJX", "\".\" cannot name a project."},
                         {"...zjx", "\"..\" cannot name a project."}};
  for (const TCase& c : cases) {
    const std::string file = top_ + "/" + c.File;
    fs::copy_file(good, file);
    const std::string before = ReadAll(file);
    view_.Messages.clear();
    EXPECT_EQ(LoadProject(session_, file), 1) << c.File;
    EXPECT_EQ(view_.Messages, std::vector<std::string>{"Error opening project file.\n" + c.Why}) << c.File;
    EXPECT_EQ(controller_.ProjectState, kStateNoProject) << c.File;
    EXPECT_TRUE(controller_.ProjectOptions.ProjectFile.empty()) << c.File;
    EXPECT_EQ(window_.Caption, "Quarrion") << c.File;
    // With no project open, Save must leave the refused file's bytes alone.
    SaveProject(session_);
    EXPECT_EQ(ReadAll(file), before) << c.File;
    fs::remove(file);
  }
}

// Any name a file can have opens, but those that name no folder: names
// earlier versions and other tools made ("snap 10:00"), and files that store
// a name that names no folder, or another one. A file whose stored name
// could have named another folder says so, and a save makes the two agree.
TEST_F(ProjectCommandsTest, AFileOpensAsItsOwnNameSaysAndSaysWhenItWasRenamed) {
  // Told marks the cases where the stored name differs from the file's name and could itself name
  // a folder. Other stored names, such as "a/b", ".." or an empty one, and names equal to the
  // file's, pass without a word.
  struct TCase {
    std::string File;
    std::string Stored;
    bool Told;
  };
  const TCase cases[] = {{"snap 10:00.ZJX", "snap 10:00", false},
                         {"Docs: v2.zjx", "Docs: v2", false},
                         {"a\nb.ZJX", "a\nb", false},
                         {" site .ZJX", " site ", false},
                         {"a\\b.ZJX", "a\\b", false},
                         {"odd.ZJX", "a/b", false},
                         {"odd.ZJX", "..", false},
                         {"odd.ZJX", "", false},
                         {"renamed.ZJX", "snap 10:00", true},
                         {"renamed.ZJX", "tab\there", true}};
  for (const TCase& c : cases) {
    const std::string file = WriteRunProject(c.Stored, 7, "", root_ + "/" + c.File);
    // ProjectNameOfFile gives the expected name, and the folder, each SaveAs and the caption
    // follow it rather than the stored name.
    const std::string name = ProjectNameOfFile(c.File);
    view_.Messages.clear();
    ASSERT_EQ(LoadProject(session_, file), 0) << c.File << " " << c.Stored;
    EXPECT_EQ(controller_.ProjectOptions.ProjectName, name);
    EXPECT_EQ(controller_.ProjectOptions.ProjectFolder, root_ + "/" + name + "/");
    ASSERT_EQ(controller_.DownloadList.Count(), 2u);
    EXPECT_EQ(controller_.DownloadList[0].SaveAs, root_ + "/" + name + "/example.test/docs/index.html");
    EXPECT_EQ(window_.Caption, "Quarrion - " + name);
    EXPECT_EQ(view_.Messages.size(), c.Told ? 1u : 0u) << c.File << " " << c.Stored;
    // Saving writes the file's own name into it, so loading again tells nothing.
    ASSERT_TRUE(SaveProject(session_));
    view_.Messages.clear();
    EXPECT_EQ(LoadProject(session_, file), 0) << c.File << " " << c.Stored;
    EXPECT_TRUE(view_.Messages.empty()) << c.File << " " << c.Stored;
    CloseProject(session_);
    fs::remove(file);
  }

  const std::string file = WriteRunProject("snap 10:00", 7, "", root_ + "/renamed.ZJX");
  view_.Messages.clear();
  ASSERT_EQ(LoadProject(session_, file), 0);
  EXPECT_EQ(view_.Messages, std::vector<std::string>{
                                "The project file \"renamed.ZJX\" holds a project saved as \"snap 10:00\".\n"
                                "A project is named by its file: this one is \"renamed\", and its copy is "
                                "kept in\n" +
                                root_ +
                                "/renamed/\nTo go on with the copy made as \"snap 10:00\", rename its "
                                "folder to \"renamed\", or rename this file to \"snap 10:00.ZJX\"."});
  // The stored name now holds a tab, which the message shows as "?".
  WriteRunProject("tab\there", 7, "", file);
  view_.Messages.clear();
  ASSERT_EQ(LoadProject(session_, file), 0);
  ASSERT_EQ(view_.Messages.size(), 1u);
  EXPECT_NE(view_.Messages[0].find("saved as \"tab?here\""), std::string::npos) << view_.Messages[0];
}

// The name typed in the save dialog keeps the rule of the new-project
// dialogs: one the project could not be opened by again is shown and asked
// for anew before anything is written.
TEST_F(ProjectCommandsTest, ANameTypedInTheSaveDialogKeepsTheRuleOfNewProjects) {
  // No to replacing site.ZJX opens the save dialog three times. The name with ":" and the one
  // starting with a blank are each refused with a message before anything is written, and the
  // third is taken.
  Touch(root_ + "/site.ZJX", "old");
  window_.Answers = {TAnswer::No};
  window_.SaveNames = {root_ + "/Docs: v2.ZJX", root_ + "/ Docs v2.ZJX", root_ + "/Docs v2.ZJX"};
  ASSERT_TRUE(CreateProject(session_, Options("site")));
  EXPECT_EQ(window_.SaveDialogs.size(), 3u);
  EXPECT_EQ(view_.Messages,
            (std::vector<std::string>{
                "A project name cannot hold control characters or any of / \\ : * ? \" < > |.",
                "A project name cannot start or end with a blank."}));
  EXPECT_EQ(controller_.ProjectOptions.ProjectFile, root_ + "/Docs v2.ZJX");
  EXPECT_FALSE(fs::exists(root_ + "/Docs: v2.ZJX"));
  EXPECT_FALSE(fs::exists(root_ + "/Docs: v2"));
  EXPECT_FALSE(fs::exists(root_ + "/ Docs v2.ZJX"));
  EXPECT_EQ(ReadAll(root_ + "/site.ZJX"), "old");
}

TEST_F(ProjectCommandsTest, OpeningAProjectRemovesWhatAKilledSaveLeftAndNothingElse) {
  const std::string file = WriteRunProject("site", 7);
  Touch(top_ + "/outside.txt", "mine");
  // Hidden regular files named "." plus the project file's name, then six letters or digits, then
  // ".saving": the shape the test expects to be removed.
  const std::vector<std::string> leftovers = {".site.ZJX.a1B2c3.saving", ".site.ZJX.ZZ0099.saving"};
  for (const std::string& name : leftovers) Touch(root_ + "/" + name, "half");
  // A person's own copies, whatever their names, and what older saves named
  // their new files.
  const std::string kept[] = {"site.ZJX.backup",
                              "site.ZJX.201231",
                              "site.ZJX.bak",
                              "site.ZJX.old",
                              "site.ZJX~",
                              "site.ZJX.Copy01",
                              "site.ZJX.a1B2c3",
                              ".site.ZJX.a1B2c3",
                              ".site.ZJX.a1B2c3.saving.bak",
                              ".site.ZJX.a1B2c.saving",
                              ".site.ZJX.a1-2c3.saving",
                              ".other.ZJX.a1B2c3.saving",
                              "site.ZJX.a1B2c3.saving",
                              ".site.zjx.a1B2c3.saving"};
  // Near misses stay: another case of the ending, five characters or a "-", another project's
  // name, no leading dot, or an extra suffix.
  for (const std::string& name : kept) Touch(root_ + "/" + name, "keep");
  // Entries of the matching shape that are no regular file stay too: a link to a file outside the
  // root, a folder and a FIFO. The link's target keeps its bytes.
  fs::create_symlink(top_ + "/outside.txt", root_ + "/.site.ZJX.link12.saving");
  Touch(root_ + "/.site.ZJX.fold12.saving/inside");
  ASSERT_EQ(::mkfifo((root_ + "/.site.ZJX.fifo12.saving").c_str(), 0600), 0);
  // A save under way in another window holds its new file.
  Touch(root_ + "/.site.ZJX.held12.saving", "being written");
  // A read-only descriptor can still take an exclusive flock. It is held through LoadProject, as
  // another window's save would hold its new file, and that file must keep its bytes.
  const int held = ::open((root_ + "/.site.ZJX.held12.saving").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  ASSERT_EQ(LoadProject(session_, file), 0);
  ::close(held);
  for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(root_ + "/" + name)) << name;
  for (const std::string& name : kept) EXPECT_EQ(ReadAll(root_ + "/" + name), "keep") << name;
  EXPECT_TRUE(fs::is_symlink(root_ + "/.site.ZJX.link12.saving"));
  EXPECT_EQ(ReadAll(top_ + "/outside.txt"), "mine");
  EXPECT_TRUE(fs::exists(root_ + "/.site.ZJX.fold12.saving/inside"));
  EXPECT_TRUE(fs::is_fifo(root_ + "/.site.ZJX.fifo12.saving"));
  EXPECT_EQ(ReadAll(root_ + "/.site.ZJX.held12.saving"), "being written");

  // What is not opened as a project has no leftovers taken.
  Touch(root_ + "/notes.txt", "my notes");
  // Leftovers beside a file that fails to load, whether no project or a damaged one, are not
  // removed.
  Touch(root_ + "/.notes.txt.a1B2c3.saving", "keep");
  Touch(root_ + "/bad.ZJX", "ZJX damaged");
  Touch(root_ + "/.bad.ZJX.a1B2c3.saving", "keep");
  EXPECT_EQ(LoadProject(session_, root_ + "/notes.txt"), 1);
  EXPECT_EQ(LoadProject(session_, root_ + "/bad.ZJX"), 1);
  EXPECT_EQ(ReadAll(root_ + "/.notes.txt.a1B2c3.saving"), "keep");
  EXPECT_EQ(ReadAll(root_ + "/.bad.ZJX.a1B2c3.saving"), "keep");
}

// A save killed before its rename leaves its new file under the name the
// save gave it; opening the project again takes that file away, and only
// that. A project name as long as a file name allows gets such a file too.
TEST_F(ProjectCommandsTest, WhatASaveKilledAtItsRenameLeftGoesWhenTheProjectIsOpenedAgain) {
  // The second name makes the project file exactly NAME_MAX bytes long. A copy named with the
  // ".ZJX.201231" suffix would pass NAME_MAX, which is why the copy below is called "copy.ZJX" for
  // it.
  for (const std::string& name : {std::string("site"), std::string(NAME_MAX - kProjectFileExt.size(), 'n')}) {
    const std::string file = root_ + "/" + name + ".ZJX";
    const std::string copy = name.size() < 200 ? name + ".ZJX.201231" : "copy.ZJX";
    Touch(root_ + "/" + copy, "my copy");
    TJXprojectOption p = Options(name);
    TDownloadList list;
    TContentTree tree;
    tree.Reset(name);
    // 100 titles of 60000 bytes make the file several megabytes, so the save lasts long enough for
    // its new file's name to be seen in the folder.
    for (int i = 0; i < 100; ++i) {  // a few megabytes: the save takes a while
      auto item = std::make_unique<TDownload>();
      item->Url = "http://example.test/" + std::to_string(i);
      item->SaveAs = root_ + "/" + name + "/example.test/" + std::to_string(i);
      item->Title.assign(60000, 't');
      list.Add(std::move(item));
    }
    // The new file's name, caught while a save writes it.
    const std::string temp = testsupport::NameSeenWhile(root_, {name + ".ZJX", copy},
                                                        [&] { SaveProjectData(file, p, list, tree); });
    ASSERT_FALSE(temp.empty()) << name.size();
    EXPECT_EQ(temp.front(), '.') << temp;  // hidden
    // What the killed save leaves: the file, complete, under that name.
    fs::copy_file(file, root_ + "/" + temp);

    // Loading removes that leftover and nothing else: the person's copy keeps its bytes.
    ASSERT_EQ(LoadProject(session_, file), 0) << name.size();
    EXPECT_FALSE(fs::exists(root_ + "/" + temp)) << temp;
    EXPECT_EQ(ReadAll(root_ + "/" + copy), "my copy");
    fs::remove(root_ + "/" + copy);
    fs::remove(file);
  }
}

TEST_F(ProjectCommandsTest, ClearAndDeleteAreRefusedWhileARunHoldsTheFolder) {
  // The lock is taken in this process, so the refusal names this process's id. Clear and Delete
  // give the same refusal and leave files, items, state and Busy as they were.
  const std::string file = WriteRunProject("site", 7);
  const std::string page = root_ + "/site/example.test/docs/index.html";
  Touch(page);
  ASSERT_EQ(LoadProject(session_, file), 0);
  // Another window's run on the same project.
  platform::TFolderLock::TResult result;
  std::string holder;
  auto run = platform::TFolderLock::TryAcquire(root_ + "/site/", result, holder);
  ASSERT_EQ(result, platform::TFolderLock::TResult::Acquired);
  const std::string busy = "Another run (process " + std::to_string(::getpid()) +
                           ") is using the project folder " + root_ +
                           "/site/. Wait until it ends, or stop it first.";

  window_.Answers = {TAnswer::Yes};
  ClearProjectContent(session_);
  window_.Answers = {TAnswer::Yes, TAnswer::Yes};
  DeleteProject(session_);
  EXPECT_EQ(view_.Messages, (std::vector<std::string>{busy, busy}));
  EXPECT_TRUE(fs::exists(page));
  EXPECT_TRUE(fs::exists(run->Path()));  // the run's lock is still its own
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(controller_.DownloadList.Count(), 2u);
  EXPECT_EQ(controller_.ProjectState, kStateComplete);
  EXPECT_EQ(controller_.ProjectOptions.ProjectFile, file);
  EXPECT_EQ(window_.Busy, 0);

  // Once `run` lets go of the lock, the same Delete goes through.
  run.reset();
  window_.Answers = {TAnswer::Yes, TAnswer::Yes};
  DeleteProject(session_);
  EXPECT_FALSE(fs::exists(root_ + "/site"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(controller_.ProjectState, kStateNoProject);
}

// A received project whose folder is a link to a folder of the person's own:
// Clear, Delete and replacing it with a new project are refused, naming the
// link and where it leads, and nothing goes, neither the link nor the file.
TEST_F(ProjectCommandsTest, ClearDeleteAndReplaceRefuseAProjectFolderThatIsALink) {
  // site is a relative link to ../victim, resolved from root/, so it leads to top_/victim. Clear,
  // Delete and a replacing Create each refuse with the same opening text and a status-bar line;
  // the link, the file and the open project all stay.
  const std::string file = WriteRunProject("site", 7);
  Touch(top_ + "/victim/.bashrc", "mine");
  fs::create_directory_symlink("../victim", root_ + "/site");
  ASSERT_EQ(LoadProject(session_, file), 0);
  window_.Answers = {TAnswer::Yes};
  ClearProjectContent(session_);
  window_.Answers = {TAnswer::Yes, TAnswer::Yes};
  DeleteProject(session_);
  window_.Answers = {TAnswer::Yes};
  EXPECT_FALSE(CreateProject(session_, Options("site")));
  const std::string refusal = "The project folder " + root_ + "/site is a symbolic link to ../victim.";
  ASSERT_EQ(view_.Messages.size(), 3u);
  for (const std::string& message : view_.Messages) EXPECT_EQ(message.rfind(refusal, 0), 0u) << message;
  EXPECT_EQ(view_.Count("StatusTextChanged"), 3u);
  EXPECT_EQ(ReadAll(top_ + "/victim/.bashrc"), "mine");
  EXPECT_TRUE(fs::is_symlink(root_ + "/site"));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(controller_.ProjectOptions.ProjectFile, file);
  EXPECT_EQ(controller_.DownloadList.Count(), 2u);
}

// Clear empties the folder by descriptors, folder by folder: a subfolder
// swapped for a link to the person's own folder while it is being emptied
// leads nowhere, and everything outside stays as it was.
TEST_F(ProjectCommandsTest, AFolderSwappedForALinkDuringClearLeadsNowhere) {
  // 5000 files on each side make the removal long enough for the racer to strike in the middle of
  // it.
  const std::string file = WriteRunProject("site", 7);
  const std::string big = root_ + "/site/big";
  const std::string outside = top_ + "/outside";
  constexpr int kFiles = 5000;
  for (int i = 0; i < kFiles; ++i) {
    Touch(big + "/f" + std::to_string(i), "project");
    Touch(outside + "/f" + std::to_string(i), "mine " + std::to_string(i));
  }
  ASSERT_EQ(LoadProject(session_, file), 0);
  // The folder's modification time before the Clear. Removing an entry updates it, which is the
  // racer's cue.
  struct stat listed {};
  ASSERT_EQ(::stat(big.c_str(), &listed), 0);
  std::atomic<bool> stop{false};
  std::atomic<bool> swapped{false};
  // Once the first file of big/ is gone, big/ goes aside and a link takes its name.
  std::thread racer([&] {
    struct stat now {};
    // Strikes once, when big/ has gone or changed: it is renamed to aside and a link to the
    // outside folder put at its name. `swapped` records that both steps succeeded.
    while (!stop) {
      if (::stat(big.c_str(), &now) != 0 || now.st_mtim.tv_sec != listed.st_mtim.tv_sec ||
          now.st_mtim.tv_nsec != listed.st_mtim.tv_nsec) {
        swapped = ::rename(big.c_str(), (root_ + "/site/aside").c_str()) == 0 &&
                  ::symlink(outside.c_str(), big.c_str()) == 0;
        return;
      }
      // A look every few hundred microseconds is soon enough to race a
      // removal of thousands of files, and leaves the cores to it.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // After the Clear, `stop` ends the racer if it never struck, and join waits for it either way.
  window_.Answers = {TAnswer::Yes};
  ClearProjectContent(session_);
  stop = true;
  racer.join();
  // Without the swap the rest of the test would prove nothing.
  EXPECT_TRUE(swapped);
  std::size_t count = 0;
  // Every outside file is still there with its own content: its name minus the leading "f" is the
  // number written into it.
  for (const auto& entry : fs::directory_iterator(outside)) {
    ++count;
    EXPECT_EQ(ReadAll(entry.path().string()), "mine " + entry.path().filename().string().substr(1));
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kFiles));
  // symlink_status sees a dangling link too, so this holds only when nothing at all is left at the
  // site name.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/site")));
}

// Sets a removal seam for one test and takes it away again.
class TRemovalSeamScope {
 public:
  // Sets the seam through a static function, so it reaches every removal in the process until
  // cleared. The destructor clears it even when an ASSERT ends the test early, and copying is
  // deleted so the clearing happens once.
  explicit TRemovalSeamScope(platform::TProjectFolder::TRemovalSeam seam) {
    platform::TProjectFolder::SetRemovalSeam(std::move(seam));
  }
  ~TRemovalSeamScope() { platform::TProjectFolder::SetRemovalSeam({}); }
  TRemovalSeamScope(const TRemovalSeamScope&) = delete;
  TRemovalSeamScope& operator=(const TRemovalSeamScope&) = delete;
};

// Clear writes the project's settings-only file before anything goes; Delete
// and replacing the project with a new one remove the file after the tree:
// at every step of the removal the project file opens.
TEST_F(ProjectCommandsTest, TheProjectFileOpensAtEveryStepOfAClearDeleteOrReplace) {
  // For each command the seam runs at every removal step and reads the project file there,
  // recording the kind of read it gets.
  enum class TCommand { Clear, Delete, Replace };
  for (const TCommand command : {TCommand::Clear, TCommand::Delete, TCommand::Replace}) {
    SCOPED_TRACE(static_cast<int>(command));
    const std::string file = WriteRunProject("site", 7);
    for (int i = 0; i < 20; ++i) Touch(root_ + "/site/example.test/docs/p" + std::to_string(i) + ".html");
    ASSERT_EQ(LoadProject(session_, file), 0);
    int steps = 0;
    std::vector<TProjectRead> seen;
    // Returning 0 lets the step proceed; the failure test below returns EACCES and EBUSY to make
    // steps fail.
    TRemovalSeamScope seam([&](platform::TRemovalStep, std::string_view) {
      ++steps;
      TJXprojectOption read;
      TDownloadList list;
      TContentTree tree;
      seen.push_back(ReadProjectFile(file, TJXprojectOption{}, read, list, tree).Kind);
      return 0;
    });
    if (command == TCommand::Clear) {
      window_.Answers = {TAnswer::Yes};
      ClearProjectContent(session_);
    } else if (command == TCommand::Delete) {
      window_.Answers = {TAnswer::Yes, TAnswer::Yes};
      DeleteProject(session_);
    } else {
      window_.Answers = {TAnswer::Yes};
      ASSERT_TRUE(CreateProject(session_, Options("site")));
    }
    // The 20 pages alone give 20 file removals, and folder steps come on top, so more than 20
    // steps are expected.
    EXPECT_GT(steps, 20);
    // A Clear writes the settings-only file before removing anything; Delete and Replace leave the
    // old, complete file until the tree is gone.
    const TProjectRead expected =
        command == TCommand::Clear ? TProjectRead::SettingsOnly : TProjectRead::Complete;
    // Every step saw the expected kind, so no read in the middle found a missing or partly written
    // file.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), expected), steps);
    EXPECT_FALSE(fs::exists(root_ + "/site/example.test"));
    EXPECT_EQ(fs::exists(file), command != TCommand::Delete);
    // gtest builds the streamed text only when the expectation fails, that is, when Messages has
    // an entry for front() to return.
    EXPECT_TRUE(view_.Messages.empty()) << view_.Messages.front();
    // Each pass closes the project and rebuilds an empty root, so the next command starts from a
    // fresh project.
    CloseProject(session_);
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
}

// A project file that cannot be written stops the Clear before anything goes.
TEST_F(ProjectCommandsTest, AClearWhoseFileCannotBeWrittenRemovesNothing) {
  const std::string file = WriteRunProject("site", 7);
  const std::string page = root_ + "/site/example.test/docs/index.html";
  Touch(page, "saved");
  ASSERT_EQ(LoadProject(session_, file), 0);
  const std::string before = ReadAll(file);
  // The first step of the Clear, writing the settings, fails on this address, so no file is
  // removed and both items remain.
  controller_.ProjectOptions.Url.assign(70000, 'u');  // too long to be stored
  window_.Answers = {TAnswer::Yes};
  ClearProjectContent(session_);
  ASSERT_EQ(view_.Messages.size(), 1u);
  EXPECT_EQ(ReadAll(page), "saved");
  EXPECT_EQ(ReadAll(file), before);
  EXPECT_EQ(controller_.DownloadList.Count(), 2u);
  EXPECT_EQ(window_.Busy, 0);
}

// What Clear and Delete could not remove is told in a message and the status
// bar, each entry with its reason; the project is cleared or closed all the
// same, and a Delete keeps the project file so that it can be deleted again.
TEST_F(ProjectCommandsTest, ClearAndDeleteSayWhatTheyCouldNotRemove) {
  // Each case prepares the tree, then a seam turns chosen removal steps into errors or moves. Told
  // lists paths below site/ that the message must name, each on its own line with its reason.
  struct TCase {
    const char* Name;
    bool Delete;
    std::function<void(const std::string& site)> Prepare;
    std::function<int(platform::TRemovalStep, std::string_view path, const std::string& site)> Seam;
    std::vector<std::string> Told;  // below site/, each with its reason
    bool Mount = false;             // a file system of its own at example.test/mnt
  };
  const std::string aside = top_ + "/aside";
  // Set when the small disk cannot be mounted; the test then skips only at its very end, after the
  // other cases have run.
  std::string notMounted;  // why the mount point case did not run
  const TCase cases[] = {
      {"a folder that cannot be opened",
       false,
       [](const std::string&) {},
       [](platform::TRemovalStep step, std::string_view path, const std::string& site) {
         // Opening the docs folder fails with EACCES, so what it holds stays and the folder is
         // told as one entry with that reason.
         return step == platform::TRemovalStep::OpenFolder && path == site + "/example.test/docs" ? EACCES
                                                                                                  : 0;
       },
       {"example.test/docs: Permission denied"}},
      {"a folder moved away while it is emptied",
       true,
       [](const std::string& site) { Touch(site + "/example.test/docs/more.html"); },
       [aside](platform::TRemovalStep step, std::string_view path, const std::string& site) {
         // At the first file removal inside docs, the whole folder is renamed to aside, once; the
         // removal must notice and report docs as moved.
         if (step == platform::TRemovalStep::RemoveFile && path.starts_with(site + "/example.test/docs/") &&
             !fs::exists(aside))
           fs::rename(site + "/example.test/docs", aside);
         return 0;
       },
       {"example.test/docs: it was moved elsewhere while it was being removed"}},
      {"files that cannot be removed",
       true,
       [](const std::string& site) {
         for (int i = 0; i < 8; ++i) Touch(site + "/example.test/stuck/f" + std::to_string(i));
       },
       [](platform::TRemovalStep step, std::string_view path, const std::string& site) {
         // All eight stuck files fail with EBUSY. The expected "... and 3 more." means five are
         // named and three summarized.
         return step == platform::TRemovalStep::RemoveFile && path.starts_with(site + "/example.test/stuck/")
                    ? EBUSY
                    : 0;
       },
       {"example.test/stuck/f", "example.test/stuck/f", "example.test/stuck/f", "example.test/stuck/f",
        "example.test/stuck/f"}},
      {"a mount point",
       false,
       [](const std::string&) {},
       [](platform::TRemovalStep, std::string_view, const std::string&) { return 0; },
       {"example.test/mnt: another file system is mounted there; it is left with what it holds"},
       true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string file = WriteRunProject("site", 7);
    const std::string site = root_ + "/site";
    Touch(site + "/example.test/docs/index.html");
    c.Prepare(site);
    std::optional<testsupport::TSmallDisk> mounted;
    if (c.Mount) {
      // A 1 MiB file system (1 << 20 bytes) mounted inside the project tree; when it cannot be
      // mounted, the case is skipped and the root rebuilt.
      mounted.emplace(1 << 20, site + "/example.test/mnt");
      if (!mounted->Mounted()) {
        notMounted = "the mount point case cannot run: " + mounted->Error();
        fs::remove_all(root_);
        fs::create_directories(root_);
        continue;
      }
      // A file on the mount that the removal must leave in place.
      Touch(site + "/example.test/mnt/on-the-mount.txt", "mounted");
    }
    ASSERT_EQ(LoadProject(session_, file), 0);
    view_.Clear();
    view_.Messages.clear();
    {
      TRemovalSeamScope seam([&c, site](platform::TRemovalStep step, std::string_view path) {
        return c.Seam(step, path, site);
      });
      window_.Answers = {TAnswer::Yes, TAnswer::Yes};
      if (c.Delete)
        DeleteProject(session_);
      else
        ClearProjectContent(session_);
    }
    ASSERT_EQ(view_.Messages.size(), 1u);
    const std::string& message = view_.Messages[0];
    // Eight entries for the stuck files and one for every other case: a folder that could not be
    // opened, was moved, or is a mount counts as one.
    const std::size_t count = c.Name == std::string("files that cannot be removed") ? 8 : 1;
    const std::string first = std::to_string(count) + (count == 1 ? " entry" : " entries") +
                              " of the project folder " + site + "/ could not be removed.";
    EXPECT_EQ(message.rfind(first, 0), 0u) << message;
    for (const std::string& told : c.Told)
      EXPECT_NE(message.find("\n" + site + "/" + told), std::string::npos) << message;
    // Only lists longer than kNamed are summarized.
    if (count > platform::TRemovalReport::kNamed) {
      EXPECT_NE(message.find("... and 3 more."), std::string::npos) << message;
    }
    ASSERT_GE(view_.Count("StatusTextChanged"), 1u);
    // The last status-bar text is the message's first line.
    EXPECT_EQ(std::find_if(view_.Events.rbegin(), view_.Events.rend(),
                           [](const auto& e) { return e.Kind == "StatusTextChanged"; })
                  ->Text,
              first);
    EXPECT_EQ(controller_.DownloadList.Count(), 0u);
    // The project file remains either way: a Delete keeps it whole so it can run again, and a
    // Clear has rewritten it as settings alone.
    EXPECT_EQ(fs::exists(file), true);
    if (c.Delete) {
      EXPECT_EQ(controller_.ProjectState, kStateNoProject);
      EXPECT_NE(
          message.find("The project file " + file + " is kept, so that the project can be deleted again."),
          std::string::npos)
          << message;
    } else {
      EXPECT_EQ(controller_.ProjectState, kStateReady);
      TJXprojectOption read;
      TDownloadList list;
      TContentTree tree;
      EXPECT_EQ(ReadProjectFile(file, TJXprojectOption{}, read, list, tree).Kind, TProjectRead::SettingsOnly);
    }
    if (mounted) {
      EXPECT_EQ(ReadAll(site + "/example.test/mnt/on-the-mount.txt"), "mounted");
      mounted.reset();
    }
    CloseProject(session_);
    fs::remove_all(root_);
    fs::remove_all(aside);
    fs::create_directories(root_);
  }

  // Something that is no folder where the project folder should be: the
  // Delete names it, and keeps the project file.
  const std::string file = WriteRunProject("site", 7);
  // A regular file at the folder's name is reported as no folder and kept, as is the project file.
  Touch(root_ + "/site", "not a folder");
  ASSERT_EQ(LoadProject(session_, file), 0);
  view_.Messages.clear();
  window_.Answers = {TAnswer::Yes, TAnswer::Yes};
  DeleteProject(session_);
  ASSERT_EQ(view_.Messages.size(), 1u);
  EXPECT_NE(view_.Messages[0].find("\n" + root_ + "/site: it is not a folder"), std::string::npos)
      << view_.Messages[0];
  EXPECT_EQ(ReadAll(root_ + "/site"), "not a folder");
  EXPECT_TRUE(fs::exists(file));
  // Skipping last lets every other check in the test count before the skip is reported.
  if (!notMounted.empty()) GTEST_SKIP() << notMounted;
}

// Whatever stands at the run's lock name but a lone regular file, a socket
// a program listens on included, refuses Clear and Delete as it refuses a
// run: nothing goes, and the thing stays as it was.
TEST_F(ProjectCommandsTest, ClearAndDeleteAreRefusedForAnythingButALockFileAtTheLockName) {
  // Each thing here other than a lone regular file, from a listening socket to a second name of
  // the person's file, refuses both Clear and Delete. The message starts by naming the lock file,
  // and the thing stays.
  const std::string lock = root_ + "/site/" + platform::kFolderLockName;
  struct TCase {
    const char* Kind;
    std::function<void()> Make;
  };
  int listener = -1;
  const TCase cases[] = {
      {"a socket",
       [&] {
         // The socket is bound at the lock path and listens, so the path with its terminating zero
         // must fit in sun_path. An ASSERT inside this lambda returns only from the lambda.
         listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(lock.size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, lock.c_str(), lock.size() + 1);
         ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ASSERT_EQ(::listen(listener, 1), 0);
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"a folder", [&] { fs::create_directories(lock); }},
      {"a link", [&] { fs::create_symlink(top_ + "/elsewhere", lock); }},
      {"a file with another name",
       [&] {
         Touch(top_ + "/mine.txt", "mine");
         // A hard link makes the lock name a second name of the person's file, which must keep its
         // bytes through every pass.
         fs::create_hard_link(top_ + "/mine.txt", lock);
       }},
  };
  for (const TCase& c : cases) {
    for (const bool clear : {true, false}) {
      SCOPED_TRACE(std::string(c.Kind) + (clear ? " / Clear" : " / Delete"));
      const std::string file = WriteRunProject("site", 7);
      const std::string page = root_ + "/site/example.test/docs/index.html";
      Touch(page, "saved");
      c.Make();
      ASSERT_EQ(LoadProject(session_, file), 0);
      const std::string before = ReadAll(file);
      view_.Messages.clear();
      window_.Answers = {TAnswer::Yes, TAnswer::Yes};
      if (clear)
        ClearProjectContent(session_);
      else
        DeleteProject(session_);
      ASSERT_EQ(view_.Messages.size(), 1u);
      EXPECT_EQ(view_.Messages[0].rfind("The run's lock file " + lock, 0), 0u) << view_.Messages[0];
      EXPECT_EQ(ReadAll(page), "saved");
      EXPECT_EQ(ReadAll(file), before);
      EXPECT_TRUE(fs::exists(fs::symlink_status(lock)));
      EXPECT_EQ(controller_.DownloadList.Count(), 2u);
      CloseProject(session_);
      // The listener is closed after each pass; its socket entry goes with remove_all.
      if (listener >= 0) ::close(listener);
      listener = -1;
      fs::remove_all(root_);
      fs::create_directories(root_);
    }
  }
  EXPECT_EQ(ReadAll(top_ + "/mine.txt"), "mine");
}

// Behaves as a failed system call does, setting errno and returning -1, for use as a replacement
// lock call.
int FailLockWith(int error) {
  errno = error;
  return -1;
}

// On a file system that cannot lock at all, Clear and Delete go ahead and say
// in the status bar that nothing kept a run out; any other failure of the
// lock refuses them, and nothing goes.
TEST_F(ProjectCommandsTest, OnlyAFileSystemWithoutLocksLetsClearAndDeleteGoAheadUnlocked) {
  struct TCase {
    platform::TFolderLock::TLockCall Lock;
    bool GoesAhead;
  };
  // ENOLCK and EOPNOTSUPP count as a file system that cannot lock, so the command goes ahead. EIO
  // counts as any other failure and refuses.
  const TCase cases[] = {
      {[](int, int) { return FailLockWith(ENOLCK); }, true},
      {[](int, int) { return FailLockWith(EOPNOTSUPP); }, true},
      {[](int, int) { return FailLockWith(EIO); }, false},
  };
  for (const TCase& c : cases) {
    for (const bool clear : {true, false}) {
      SCOPED_TRACE(clear ? "Clear" : "Delete");
      const std::string file = WriteRunProject("site", 7);
      const std::string page = root_ + "/site/example.test/docs/index.html";
      Touch(page);
      ASSERT_EQ(LoadProject(session_, file), 0);
      view_.Clear();
      view_.Messages.clear();
      // SetLockCall returns the call it replaces, which is put back right after the command so
      // later passes lock normally.
      const platform::TFolderLock::TLockCall previous = platform::TFolderLock::SetLockCall(c.Lock);
      window_.Answers = {TAnswer::Yes, TAnswer::Yes};
      if (clear)
        ClearProjectContent(session_);
      else
        DeleteProject(session_);
      platform::TFolderLock::SetLockCall(previous);
      // Exactly one status line either way. When going ahead it says the folder cannot be locked
      // and no message box appears; when refused, the message box shows the same text.
      ASSERT_EQ(view_.Count("StatusTextChanged"), 1u);
      const std::string said = std::find_if(view_.Events.begin(), view_.Events.end(), [](const auto& e) {
                                 return e.Kind == "StatusTextChanged";
                               })->Text;
      if (c.GoesAhead) {
        EXPECT_EQ(said.rfind("The project folder " + root_ + "/site cannot be locked", 0), 0u) << said;
        EXPECT_TRUE(view_.Messages.empty());
        EXPECT_FALSE(fs::exists(root_ + "/site"));
        // Having gone ahead, the file survives a Clear, rewritten as settings, but not a Delete.
        EXPECT_EQ(fs::exists(file), clear);
      } else {
        EXPECT_EQ(view_.Messages, std::vector<std::string>{said});
        EXPECT_TRUE(fs::exists(page));
        EXPECT_TRUE(fs::exists(file));
        EXPECT_EQ(controller_.DownloadList.Count(), 2u);
      }
      CloseProject(session_);
      fs::remove_all(root_);
      fs::create_directories(root_);
    }
  }
}

TEST_F(ProjectCommandsTest, ANameThatIsNoRegularFileIsRefusedWithoutWaiting) {
  // A FIFO, a folder and /dev/null are no regular files. Loading each must fail at once with the
  // plain message while the project already open stays.
  const std::string pipe = top_ + "/pipe.ZJX";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_TRUE(CreateProject(session_, Options("site")));
  for (const std::string& name : {pipe, root_, std::string("/dev/null")}) {
    view_.Messages.clear();
    // Should the open wait for a writer, one comes after the deadline, so the
    // test ends either way.
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool waited = false;
    // If the load is still running after 10 seconds, the watchdog opens the FIFO for writing,
    // which would release an open waiting for a writer. It sets `waited` so the test fails instead
    // of hanging.
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (changed.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) return;
      waited = true;
      // With O_NONBLOCK, a write-only open of a FIFO fails at once when no reader waits, so the
      // watchdog itself never blocks.
      const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    });
    int loaded = -1;
    EXPECT_NO_THROW(loaded = LoadProject(session_, name)) << name;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // `done` is set under the mutex before the notify, so the watchdog's predicate sees it
      // whether or not it is already waiting.
      done = true;
    }
    changed.notify_one();
    watchdog.join();
    EXPECT_FALSE(waited) << name;
    EXPECT_EQ(loaded, 1) << name;
    EXPECT_EQ(view_.Messages, std::vector<std::string>{"Error opening project file."}) << name;
    EXPECT_EQ(controller_.ProjectOptions.ProjectName, "site") << name;
    EXPECT_EQ(controller_.ProjectState, kStateReady) << name;
  }
}

TEST_F(ProjectCommandsTest, CloseRemembersTheFileAndLeavesNothingToSave) {
  // Close puts the file at the front of the recent list and ends the session's project; a Save
  // with no project leaves the file's bytes.
  const std::string file = WriteRunProject("site", 7);
  ASSERT_EQ(LoadProject(session_, file), 0);
  const std::string before = ReadAll(file);
  CloseProject(session_);
  EXPECT_EQ(session_.Recent.Files().front(), file);
  EXPECT_FALSE(session_.ProjectActive);
  SaveProject(session_);
  EXPECT_EQ(ReadAll(file), before);
}

TEST_F(ProjectCommandsTest, EditedSettingsAreTakenButNotTheNameOrResults) {
  const std::string file = WriteRunProject("site", 7);
  ASSERT_EQ(LoadProject(session_, file), 0);
  const std::string other = top_ + "/other";
  // The callback may change anything. Name and TotalSaved are put back, while level limit,
  // password and root are kept. The root gains its "/", the folder moves below it and is made, and
  // authentication is applied a second time.
  EditProjectSettings(session_, [&](TJXprojectOption& p) {
    p.ProjectName = "renamed";
    p.TotalSaved = 99;
    p.LevelLimit = 5;
    p.Password = "new";
    p.RootPath = other;  // without its trailing "/"
    return true;
  });
  const TJXprojectOption& p = controller_.ProjectOptions;
  EXPECT_EQ(p.ProjectName, "site");
  EXPECT_EQ(p.TotalSaved, 1);
  EXPECT_EQ(p.LevelLimit, 5);
  EXPECT_EQ(p.RootPath, other + "/");
  EXPECT_EQ(p.ProjectFolder, other + "/site/");
  EXPECT_TRUE(fs::is_directory(other + "/site"));
  EXPECT_TRUE(session_.ProjectActive);
  EXPECT_EQ(window_.AuthApplied, 2);

  TJXprojectOption loaded;
  TDownloadList list;
  TContentTree tree;
  // The edit is written to the file at once, with the new password and both items.
  ASSERT_EQ(ReadProjectFile(file, TJXprojectOption{}, loaded, list, tree).Kind, TProjectRead::Complete);
  EXPECT_EQ(loaded.Password, "new");
  EXPECT_EQ(list.Count(), 2u);

  // A callback that returns false has its changes discarded, and the project stays open.
  EditProjectSettings(session_, [](TJXprojectOption& p) {
    p.LevelLimit = 9;
    return false;
  });
  EXPECT_EQ(controller_.ProjectOptions.LevelLimit, 5);
  EXPECT_TRUE(session_.ProjectActive);
}

// Records each address the controller hands over for download, showing whether a run started and
// from where.
class TRecordingSink final : public IDownloadSink {
 public:
  void AddDownload(TDownload& item) override { Urls.push_back(item.Url); }
  std::vector<std::string> Urls;
};

TEST_F(ProjectCommandsTest, NewProjectStartsFromTheDefaultsInTheDefaultFolder) {
  controller_.ProgramOptions.DefaultDir = root_;
  std::string seenRoot;
  // The dialog callback sees the default folder, normalized with a trailing "/", as the root.
  // kResultCancel makes no file and opens nothing.
  NewProject(session_, "http://example.test/", [&](TJXprojectOption& p, std::string_view url) {
    seenRoot = p.RootPath;
    p.Url = url;
    p.ProjectName = "new";
    return kResultCancel;
  });
  EXPECT_EQ(seenRoot, root_ + "/");
  EXPECT_FALSE(fs::exists(root_ + "/new.ZJX"));
  EXPECT_FALSE(session_.ProjectActive);

  TRecordingSink sink;
  controller_.SetDownloadSink(&sink);
  // kResultRunNow creates the project and starts its run, handing the start address to the sink.
  NewProject(session_, "http://example.test/", [&](TJXprojectOption& p, std::string_view url) {
    p.Url = url;
    p.ProjectName = "new";
    testsupport::AllowEveryFileType(p);
    return kResultRunNow;
  });
  EXPECT_TRUE(fs::exists(root_ + "/new.ZJX"));
  EXPECT_TRUE(session_.ProjectActive);
  EXPECT_EQ(sink.Urls, std::vector<std::string>{"http://example.test/"});
}

TEST_F(ProjectCommandsTest, TheWizardCreatesOrEditsAndKeepsItsShowChoiceUnlessCreationFails) {
  controller_.ProgramOptions.DefaultDir = root_;
  // Builds a wizard callback that names the project, clears the show flag and returns the given
  // result.
  const auto wizard = [](int32_t result, const std::string& name) {
    return [result, name](TJXprojectOption& p, bool& show) {
      p.ProjectName = name;
      p.Url = "http://example.test/";
      show = false;
      return result;
    };
  };
  int edits = 0;
  const auto edit = [&](TJXprojectOption& p) {
    ++edits;
    p.LevelLimit = 4;
    return true;
  };
  struct TCase {
    int32_t result;
    const char* name;
    bool made;
  };
  // Every result but cancel creates the project file, and the show flag cleared by the wizard is
  // kept each time. Only kWizardCreateAndEdit calls the edit, once in all, and its level limit
  // stays.
  for (const TCase& c : {TCase{kResultCancel, "cancelled", false}, TCase{kWizardCreateAndRun, "now", true},
                         TCase{kWizardCreate, "later", true}, TCase{kWizardCreateAndEdit, "edited", true}}) {
    bool showWizard = true;
    RunProjectWizard(session_, showWizard, wizard(c.result, c.name), edit);
    EXPECT_FALSE(showWizard) << c.name;
    EXPECT_EQ(fs::exists(root_ + "/" + c.name + ".ZJX"), c.made) << c.name;
  }
  EXPECT_EQ(edits, 1);
  EXPECT_EQ(controller_.ProjectOptions.LevelLimit, 4);
  // The address folder lies under the edited project's folder, named as FtpUrlWithUser gives the
  // start address.
  EXPECT_EQ(ProjectAddressFolder(controller_),
            root_ + "/edited/" + controller_.FtpUrlWithUser("http://example.test/"));

  // Making the project failed (the person cancelled the replace question):
  // the setting stays as it was.
  window_.Answers = {TAnswer::Cancel};
  // "later" already exists from the loop, so creating it asks to replace. Cancel fails the
  // creation, and the show flag goes back to true.
  bool showWizard = true;
  RunProjectWizard(session_, showWizard, wizard(kWizardCreate, "later"), edit);
  EXPECT_TRUE(showWizard);
}

// Counts requests for `path` in an access log by "GET path " with its trailing blank, so "/a" does
// not count "/a.html". Each search resumes one byte past the last hit.
size_t Requests(const std::string& log, const std::string& path) {
  size_t n = 0;
  for (size_t at = log.find("GET " + path + " "); at != std::string::npos;
       at = log.find("GET " + path + " ", at + 1)) {
    ++n;
  }
  return n;
}

// No delay, no retry, no space limit and a short time-out, for runs against a local site.
void ApplyCrawlOptions(TCrawlController& c) {
  c.ProgramOptions.DownloadDelay = 0;
  c.ProgramOptions.TimeOut = 10;
  c.ProgramOptions.RetryFail = 0;
  c.ProgramOptions.SpaceLimit = 0;
  // Called after the fields are set, so the controller takes the changed values.
  c.ApplyOptions();
}

// A new project `name` in `root` whose start page is the index.html nginx
// serves on `port`, every page of the site followed.
TJXprojectOption SiteProject(const std::string& name, const std::string& root, int port) {
  TJXprojectOption p;
  p.ProjectName = name;
  p.RootPath = root;
  p.Url = "http://127.0.0.1:" + std::to_string(port) + "/index.html";
  p.LevelLimit = -1;
  p.FollowedPageLocation = kLocationSite;
  testsupport::AllowEveryFileType(p);
  return p;
}

// Waits for the child `pid` to end, at most `timeoutMs`; killed when it does
// not. Its wait status.
int AwaitChild(pid_t pid, int timeoutMs) {
  // Polls every 5 ms without blocking. Past the deadline the child is killed and then reaped, so
  // it leaves no zombie, and -1 is returned instead of a status.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

// The program dies partway through a Clear or a Delete of a big copy: the
// project file is still there and opens, the cleared one with its settings
// alone, which runs; the deleted one whole, which can be deleted again.
TEST(ProjectCommandsCrawl, AClearOrDeleteKilledPartwayLeavesAProjectThatOpens) {
  // A real crawl comes first, so the folder holds fetched pages, then 2000 extra files. A forked
  // child runs the Clear or Delete and kills itself at the 300th file removal; the parent then
  // checks the project file left behind, using fresh objects.
  testsupport::TNginx nginx = testsupport::StartNginx();
  ASSERT_TRUE(nginx.process) << nginx.error;
  std::ofstream(nginx.SiteDir() + "/index.html", std::ios::binary) << "<a href=\"a.html\">A</a>";
  std::ofstream(nginx.SiteDir() + "/a.html", std::ios::binary) << "<p>a</p>";
  std::string pattern = (fs::temp_directory_path() / "projkillXXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string root = pattern;
  // Folder names write the port after "@", as the mirror layout does; addresses use ":".
  const std::string host = "127.0.0.1@" + std::to_string(nginx.port);
  const std::string file = root + "/site.ZJX";

  for (const bool clear : {true, false}) {
    SCOPED_TRACE(clear ? "Clear" : "Delete");
    TRecordingCrawlView view;
    TCrawlController c(view);
    TFakeProjectWindow window;
    TProjectSession session(c, window);
    ApplyCrawlOptions(c);
    const TJXprojectOption options = SiteProject("site", root, nginx.port);
    ASSERT_TRUE(CreateProject(session, options));
    c.StartDownload(kModeStart);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return view.Count("RunEnded") > 0; }, 30000));
    ASSERT_EQ(ReadAll(root + "/site/" + host + "/a.html"), "<p>a</p>");
    ASSERT_TRUE(SaveProject(session));
    for (int i = 0; i < 2000; ++i) Touch(root + "/site/" + host + "/many/p" + std::to_string(i) + ".html");

    // The child works on its own copy of this process: its session, seam and answers are its own,
    // and its death leaves the parent's objects untouched.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Dies as a crash or a power cut would, a few hundred files in.
      int removed = 0;
      platform::TProjectFolder::SetRemovalSeam([&](platform::TRemovalStep step, std::string_view) {
        if (step == platform::TRemovalStep::RemoveFile && ++removed == 300) ::raise(SIGKILL);
        return 0;
      });
      window.Answers = {TAnswer::Yes, TAnswer::Yes};
      if (clear)
        ClearProjectContent(session);
      else
        DeleteProject(session);
      ::_exit(3);  // never reached: the removal dies first
    }
    // The child's _exit(3) skips the framework's exit handling; had it been reached, the status
    // would be an exit with 3, not SIGKILL, and this check would fail.
    const int status = AwaitChild(child, 60000);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The "many" folder still existing shows that the kill came partway.
    ASSERT_TRUE(fs::exists(root + "/site/" + host + "/many"));  // partway

    TRecordingCrawlView after;
    TCrawlController reopened(after);
    TFakeProjectWindow afterWindow;
    TProjectSession afterSession(reopened, afterWindow);
    ApplyCrawlOptions(reopened);
    if (clear) {
      // After a killed Clear the file holds settings alone, so the load returns 1 without a
      // message. A new run fetches both pages again, bringing TotalSaved to 2.
      ASSERT_EQ(LoadProject(afterSession, file), 1);  // its settings alone
      EXPECT_TRUE(after.Messages.empty());
      EXPECT_EQ(reopened.ProjectState, kStateReady);
      EXPECT_EQ(reopened.ProjectOptions.Url, options.Url);
      EXPECT_EQ(reopened.DownloadList.Count(), 0u);
      reopened.StartDownload(kModeStart);
      ASSERT_TRUE(testsupport::PumpUntil([&] { return after.Count("RunEnded") > 0; }, 30000));
      EXPECT_EQ(ReadAll(root + "/site/" + host + "/a.html"), "<p>a</p>");
      EXPECT_EQ(reopened.ProjectOptions.TotalSaved, 2);
    } else {
      // After a killed Delete the file is whole, and a second Delete with two Yes answers finishes
      // it without messages.
      ASSERT_EQ(LoadProject(afterSession, file), 0);
      EXPECT_EQ(reopened.DownloadList.Count(), 2u);
      afterWindow.Answers = {TAnswer::Yes, TAnswer::Yes};
      DeleteProject(afterSession);
      EXPECT_TRUE(after.Messages.empty()) << after.Messages.front();
      EXPECT_FALSE(fs::exists(root + "/site"));
      EXPECT_FALSE(fs::exists(file));
    }
    CloseProject(afterSession);
    fs::remove_all(root + "/site");
    fs::remove(file);
  }
  fs::remove_all(root);
}

// A crawl saved by the run's end, opened in a new controller and carried on:
// recover fetches what failed, update asks again for what was saved.
TEST(ProjectCommandsCrawl, ACrawledProjectIsSavedReopenedRecoveredAndUpdated) {
  // Three controllers in turn, each in its own block so it is destroyed before the next loads the
  // file: the crawl, the recovery and the update.
  testsupport::TNginx nginx = testsupport::StartNginx();
  ASSERT_TRUE(nginx.process) << nginx.error;
  const std::string site = nginx.SiteDir();
  const auto put = [&](const std::string& path, const std::string& body) {
    std::ofstream(site + "/" + path, std::ios::binary) << body;
  };
  // gone.html is linked but absent at first, so the crawl ends with four items, one of them in
  // error.
  put("index.html", "<a href=\"a.html\">A</a> <img src=\"pic.gif\"> <a href=\"gone.html\">G</a>");
  put("a.html", "<p>a</p>");
  put("pic.gif", "GIF89a");

  std::string pattern = (fs::temp_directory_path() / "projcrawlXXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string root = pattern;
  // Addresses use host:port, while the saved folder, checked after the recovery, uses host@port.
  const std::string host = "127.0.0.1:" + std::to_string(nginx.port);
  const auto prepare = [](TCrawlController& c) {
    testsupport::SetLoopbackRunOptions(c.ProgramOptions, 2);
    c.ApplyOptions();
  };
  const auto runEnds = [](TRecordingCrawlView& view) {
    const bool ended = testsupport::PumpUntil([&] { return view.Count("RunEnded") > 0; }, 30000);
    return ended;
  };
  std::string file;
  size_t items = 0;
  {
    TRecordingCrawlView view;
    TCrawlController c(view);
    TFakeProjectWindow window;
    TProjectSession session(c, window);
    prepare(c);
    TJXprojectOption p;
    p.ProjectName = "P";
    p.RootPath = root;
    p.Url = "http://" + host + "/index.html";
    testsupport::AllowEveryFileType(p);
    p.FollowedPageLocation = kLocationSite;
    p.FollowedMediaLocation = kLocationAnywhere;
    p.LevelLimit = -1;
    ASSERT_TRUE(CreateProject(session, p));
    file = c.ProjectOptions.ProjectFile;
    c.StartProjectDownload();
    ASSERT_TRUE(runEnds(view));
    items = c.DownloadList.Count();
    ASSERT_EQ(items, 4u);
    EXPECT_EQ(c.ProjectOptions.TotalError, 1);
  }

  put("gone.html", "<p>back</p>");
  {
    TRecordingCrawlView view;
    TCrawlController c(view);
    TFakeProjectWindow window;
    TProjectSession session(c, window);
    prepare(c);
    ASSERT_EQ(LoadProject(session, file), 0);
    ASSERT_EQ(c.DownloadList.Count(), items);
    const int32_t gone = c.FindUrlInList("http://" + host + "/gone.html");
    ASSERT_GE(gone, 0);
    EXPECT_NE(c.DownloadList[static_cast<size_t>(gone)].Flags & dfError, 0u);
    // Recovery fetches the failed item, now present; its done flag and a zero error count follow.
    c.RecoverProjectDownload();
    ASSERT_TRUE(runEnds(view));
    EXPECT_NE(c.DownloadList[static_cast<size_t>(gone)].Flags & dfDone, 0u);
    EXPECT_EQ(c.ProjectOptions.TotalError, 0);
  }
  EXPECT_EQ(ReadAll(root + "/P/" + "127.0.0.1@" + std::to_string(nginx.port) + "/gone.html"), "<p>back</p>");
  {
    TRecordingCrawlView view;
    TCrawlController c(view);
    TFakeProjectWindow window;
    TProjectSession session(c, window);
    prepare(c);
    ASSERT_EQ(LoadProject(session, file), 0);
    const int32_t gone = c.FindUrlInList("http://" + host + "/gone.html");
    ASSERT_GE(gone, 0);
    EXPECT_NE(c.DownloadList[static_cast<size_t>(gone)].Flags & dfDone, 0u);  // the recovery was saved
    // Update asks again for saved items without adding any.
    c.UpdateProjectDownload();
    ASSERT_TRUE(runEnds(view));
    EXPECT_EQ(c.DownloadList.Count(), items);
  }
  const std::string log = ReadAll(nginx.AccessLog());
  // gone.html was asked for when missing, recovered and updated; index.html and pic.gif only when
  // crawled and updated, so recovery did not ask for them.
  EXPECT_EQ(Requests(log, "/gone.html"), 3u);   // missing, recovered, updated
  EXPECT_EQ(Requests(log, "/index.html"), 2u);  // crawled, updated
  EXPECT_EQ(Requests(log, "/pic.gif"), 2u);
  fs::remove_all(root);
}

// A file named site.ZJX that stores the name "Documents" is the project
// "site": its run, saves, Clear and Delete keep to site/, and the sibling
// Documents/ is never written, cleared or deleted.
TEST(ProjectCommandsCrawl, AFileRunsClearsAndDeletesOnlyTheFolderItsOwnNameGives) {
  testsupport::TNginx nginx = testsupport::StartNginx();
  ASSERT_TRUE(nginx.process) << nginx.error;
  std::ofstream(nginx.SiteDir() + "/index.html", std::ios::binary) << "<a href=\"a.html\">A</a>";
  std::ofstream(nginx.SiteDir() + "/a.html", std::ios::binary) << "<p>a</p>";
  std::string pattern = (fs::temp_directory_path() / "projnameXXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string root = pattern;
  const std::string host = "127.0.0.1@" + std::to_string(nginx.port);
  // The person's own Documents folder, with a page at the very path a run into a folder named
  // Documents would write.
  Touch(root + "/Documents/" + host + "/index.html", "my own page");
  Touch(root + "/Documents/letter.txt", "my letter");

  TJXprojectOption stored;
  stored.ProjectName = "Documents";
  stored.RootPath = root + "/";
  stored.Url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/index.html";
  stored.LevelLimit = -1;
  stored.FollowedPageLocation = kLocationSite;
  testsupport::AllowEveryFileType(stored);
  const std::string file = root + "/site.ZJX";
  // Writes settings alone, storing the name Documents, under the file name site.ZJX.
  SaveProjectOptions(file, stored);

  TRecordingCrawlView view;
  TCrawlController c(view);
  TFakeProjectWindow window;
  TProjectSession session(c, window);
  ApplyCrawlOptions(c);
  // A settings-only file loads with 1. The project takes the file's name, and the mismatch is told
  // once.
  ASSERT_EQ(LoadProject(session, file), 1);  // settings only
  EXPECT_EQ(c.ProjectOptions.ProjectName, "site");
  EXPECT_EQ(c.ProjectOptions.ProjectFolder, root + "/site/");
  EXPECT_EQ(window.Caption, "Quarrion - site");
  ASSERT_EQ(view.Messages.size(), 1u);
  EXPECT_EQ(
      view.Messages[0].rfind("The project file \"site.ZJX\" holds a project saved as \"Documents\".", 0), 0u)
      << view.Messages[0];
  c.StartDownload(kModeStart);
  ASSERT_TRUE(testsupport::PumpUntil([&] { return view.Count("RunEnded") > 0; }, 30000));
  EXPECT_EQ(ReadAll(root + "/site/" + host + "/a.html"), "<p>a</p>");
  ASSERT_TRUE(SaveProject(session));
  TMemoryStream saved(ReadAll(file));
  TJXprojectOption read;
  TDownloadList list;
  TContentTree tree;
  // The saved file now stores "site", and both items lie under root/site/.
  ASSERT_EQ(ReadProjectStream(saved, TJXprojectOption{}, read, list, tree).Kind, TProjectRead::Complete);
  EXPECT_EQ(read.ProjectName, "site");
  ASSERT_EQ(list.Count(), 2u);
  for (std::size_t i = 0; i < list.Count(); ++i) EXPECT_EQ(list[i].SaveAs.rfind(root + "/site/", 0), 0u);

  window.Answers = {TAnswer::Yes};
  ClearProjectContent(session);
  EXPECT_EQ(window.Questions.back(),
            "Clearing contents will delete everything in project including all files in Project Folder.\n"
            "Are you sure you want to do this ?\n" +
                root + "/site/");
  EXPECT_FALSE(fs::exists(root + "/site"));
  window.Answers = {TAnswer::Yes};
  DeleteProject(session);
  EXPECT_EQ(window.Questions.back(), "Delete project \"site\" ?\n" + root + "/site/");
  EXPECT_FALSE(fs::exists(file));

  EXPECT_EQ(ReadAll(root + "/Documents/" + host + "/index.html"), "my own page");
  EXPECT_EQ(ReadAll(root + "/Documents/letter.txt"), "my letter");
  std::vector<std::string> names;
  // Afterwards only Documents and its three entries remain under the root: nothing of site
  // survives and nothing was added elsewhere.
  for (const auto& entry : fs::recursive_directory_iterator(root)) names.push_back(entry.path().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{root + "/Documents", root + "/Documents/" + host,
                                             root + "/Documents/" + host + "/index.html",
                                             root + "/Documents/letter.txt"}));
  fs::remove_all(root);
}

// This process's open descriptors on `folder` or on anything below it.
std::size_t DescriptorsOn(const std::string& folder) {
  // Walks /proc/self/fd, whose entries are links to what each descriptor has open. Matching on
  // folder + "/" keeps a sibling such as P2 out, and any error ends the walk or skips the entry
  // instead of failing.
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code readError;
    const std::string target = fs::read_symlink(it->path(), readError).string();
    if (!readError && (target == folder || target.starts_with(folder + "/"))) ++n;
  }
  return n;
}

// The project folder and its subfolders are held open only while a run works
// in them: after the run, and after each command that leaves the project,
// the disk that holds them can be ejected.
TEST(ProjectCommandsCrawl, TheProjectFolderIsLetGoAfterTheRunAndTheCommandsThatLeaveIt) {
  testsupport::TNginx nginx = testsupport::StartNginx();
  ASSERT_TRUE(nginx.process) << nginx.error;
  fs::create_directories(nginx.SiteDir() + "/a/b");
  std::ofstream(nginx.SiteDir() + "/index.html")
      << "<a href=\"a/one.html\">1</a> <a href=\"a/b/two.html\">2</a>";
  std::ofstream(nginx.SiteDir() + "/a/one.html") << "<p>1</p>";
  std::ofstream(nginx.SiteDir() + "/a/b/two.html") << "<p>2</p>";
  testsupport::TScratchDir scratch;
  const std::string root = scratch.Path();
  const std::string folder = root + "/P";
  TRecordingCrawlView view;
  TCrawlController c(view);
  TFakeProjectWindow window;
  TProjectSession session(c, window);
  ApplyCrawlOptions(c);
  ASSERT_TRUE(CreateProject(session, SiteProject("P", root, nginx.port)));
  const std::string file = c.ProjectOptions.ProjectFile;
  // Each run must hold at least one descriptor on the folder right after it starts, and must end
  // within 30 s.
  const auto run = [&] {
    const std::size_t ended = view.Count("RunEnded");
    c.StartDownload(kModeStart);
    EXPECT_GT(DescriptorsOn(folder), 0u);
    return testsupport::PumpUntil([&] { return view.Count("RunEnded") > ended; }, 30000);
  };
  // Page workers may still let go of their last share a moment after the run's end.
  const auto letGo = [&] { return testsupport::PumpUntil([&] { return DescriptorsOn(folder) == 0; }, 5000); };
  struct TCase {
    const char* name;
    std::function<void()> command;
  };
  const TCase cases[] = {
      {"Close", [&] { CloseProject(session); }},
      {"Open", [&] { EXPECT_EQ(LoadProject(session, file), 0); }},
      {"Clear",
       [&] {
         window.Answers = {TAnswer::Yes};
         ClearProjectContent(session);
       }},
      {"Delete",
       [&] {
         window.Answers = {TAnswer::Yes, TAnswer::Yes};
         DeleteProject(session);
       }},
  };
  // Close and Delete leave no project, so the loop reopens the file before the next run. After
  // each command, every descriptor on the folder must go within 5 s.
  for (const TCase& command : cases) {
    if (c.ProjectOptions.ProjectFile.empty()) {
      ASSERT_EQ(LoadProject(session, file), 0) << command.name;
    }
    ASSERT_TRUE(run()) << command.name;
    EXPECT_TRUE(fs::is_regular_file(folder + "/127.0.0.1@" + std::to_string(nginx.port) + "/a/b/two.html"));
    EXPECT_TRUE(letGo()) << "after the run before " << command.name;
    command.command();
    EXPECT_TRUE(letGo()) << "after " << command.name;
  }
  // Delete ran last and took the file with it.
  EXPECT_FALSE(fs::exists(file));
}

// Leftovers and a folder that could not be locked are both told when both
// happened; a Clear stopped by its save says that nothing was removed.
TEST_F(ProjectCommandsTest, WhatAClearOrDeleteLeftIsToldWithEverythingElseItHasToSay) {
  // A stuck file together with a file system that cannot lock: one message names both, and the
  // status line carries both parts.
  const std::string file = WriteRunProject("site", 7);
  const std::string stuck = root_ + "/site/example.test/docs/stuck.html";
  Touch(stuck);
  ASSERT_EQ(LoadProject(session_, file), 0);
  view_.Messages.clear();
  {
    TRemovalSeamScope seam([&](platform::TRemovalStep step, std::string_view path) {
      return step == platform::TRemovalStep::RemoveFile && path == stuck ? EBUSY : 0;
    });
    const platform::TFolderLock::TLockCall previous =
        platform::TFolderLock::SetLockCall([](int, int) { return FailLockWith(ENOLCK); });
    window_.Answers = {TAnswer::Yes};
    ClearProjectContent(session_);
    platform::TFolderLock::SetLockCall(previous);
  }
  ASSERT_EQ(view_.Messages.size(), 1u);
  EXPECT_NE(view_.Messages[0].find(stuck + ": Device or resource busy"), std::string::npos)
      << view_.Messages[0];
  EXPECT_NE(view_.Messages[0].find("\nThe project folder " + root_ + "/site cannot be locked"),
            std::string::npos)
      << view_.Messages[0];
  const std::string status = std::find_if(view_.Events.rbegin(), view_.Events.rend(), [](const auto& e) {
                               return e.Kind == "StatusTextChanged";
                             })->Text;
  EXPECT_NE(status.find("could not be removed."), std::string::npos) << status;
  EXPECT_NE(status.find("cannot be locked"), std::string::npos) << status;

  // A Clear whose settings cannot be saved removes nothing, and says so.
  CloseProject(session_);
  // Rewrites the project file whole so the second part starts from a complete project.
  WriteRunProject("site", 7);
  ASSERT_EQ(LoadProject(session_, file), 0);
  view_.Messages.clear();
  // The address cannot be stored, so the Clear's first write fails. The message names the file and
  // says nothing was removed, and the stuck file is still there.
  controller_.ProjectOptions.Url.assign(70000, 'u');  // too long to be stored
  window_.Answers = {TAnswer::Yes};
  ClearProjectContent(session_);
  ASSERT_EQ(view_.Messages.size(), 1u);
  EXPECT_EQ(view_.Messages[0].rfind("The project file " + file + " could not be saved", 0), 0u)
      << view_.Messages[0];
  EXPECT_TRUE(view_.Messages[0].ends_with("\nThe Clear was stopped before anything was removed from " +
                                          root_ + "/site/."))
      << view_.Messages[0];
  EXPECT_TRUE(fs::exists(stuck));
}

// Replacing a project leaves its file to the new project's save, which takes
// its name in one rename: there is a project file at every moment, and what
// the removal left is told without claiming the old file was kept.
TEST_F(ProjectCommandsTest, AReplaceLeavesTheOldFileUntilTheNewOneTakesItsName) {
  // With one file stuck, the seam checks at every step that the old file is still whole; the new
  // project's file takes its name only after the removal.
  const std::string file = WriteRunProject("site", 7);
  const std::string stuck = root_ + "/site/example.test/docs/stuck.html";
  Touch(stuck);
  int steps = 0;
  {
    TRemovalSeamScope seam([&](platform::TRemovalStep step, std::string_view path) {
      ++steps;
      TJXprojectOption read;
      TDownloadList list;
      TContentTree tree;
      EXPECT_EQ(ReadProjectFile(file, TJXprojectOption{}, read, list, tree).Kind, TProjectRead::Complete);
      return step == platform::TRemovalStep::RemoveFile && path == stuck ? EBUSY : 0;
    });
    window_.Answers = {TAnswer::Yes};
    ASSERT_TRUE(CreateProject(session_, Options("site")));
  }
  // At least three steps are expected, the stuck file's among them.
  EXPECT_GE(steps, 3);
  TJXprojectOption read;
  TDownloadList list;
  TContentTree tree;
  // The new project has no items, so its file reads as settings alone.
  EXPECT_EQ(ReadProjectFile(file, TJXprojectOption{}, read, list, tree).Kind, TProjectRead::SettingsOnly);
  ASSERT_EQ(view_.Messages.size(), 1u);
  EXPECT_NE(view_.Messages[0].find(stuck + ": Device or resource busy"), std::string::npos)
      << view_.Messages[0];
  // Unlike a Delete's, this message does not say the file is kept.
  EXPECT_EQ(view_.Messages[0].find("is kept"), std::string::npos) << view_.Messages[0];
}

// The project folder moved aside while a Clear or a Delete empties it, to
// another folder or to another name beside the project file: the removal
// stops in it, what it still held stays where it went, and the message says
// where that is. The project file stays: a Delete keeps it whole, and a
// Clear's holds the settings alone, which the person is told.
TEST_F(ProjectCommandsTest, AProjectFolderMovedAsideDuringAClearOrDeleteKeepsWhatItHeldAndItsFile) {
  struct TCase {
    const char* Name;
    bool Delete;
    std::string To;  // below the test's folder
  };
  const TCase cases[] = {
      {"Delete, moved to another folder", true, "/kept/site"},
      {"Delete, renamed beside the project file", true, "/root/site-kept"},
      {"Clear, moved to another folder", false, "/kept/site"},
      {"Clear, renamed beside the project file", false, "/root/site-kept"},
  };
  constexpr int kFiles = 400;
  // The message names where the folder went by its resolved path, and the temporary folder may lie
  // behind a link, hence canonical.
  const std::string real = fs::canonical(top_).string();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string file = WriteRunProject("site", 7);
    const std::string site = root_ + "/site";
    for (int i = 0; i < kFiles; ++i) Touch(site + "/example.test/docs/p" + std::to_string(i) + ".html");
    fs::create_directories(top_ + "/kept");
    ASSERT_EQ(LoadProject(session_, file), 0);
    view_.Clear();
    view_.Messages.clear();
    {
      int removed = 0;
      TRemovalSeamScope seam([&](platform::TRemovalStep step, std::string_view) {
        // At the fifth file removal the whole site folder is moved to the case's destination, and
        // the removal must stop there.
        if (step == platform::TRemovalStep::RemoveFile && ++removed == 5) fs::rename(site, top_ + c.To);
        return 0;
      });
      window_.Answers = {TAnswer::Yes, TAnswer::Yes};
      if (c.Delete)
        DeleteProject(session_);
      else
        ClearProjectContent(session_);
    }
    const std::string to = real + c.To;
    std::size_t stays = 0;
    for (const auto& entry : fs::recursive_directory_iterator(to)) stays += entry.is_regular_file() ? 1 : 0;
    // More than half of the 400 pages remain at the destination: the removal did not follow the
    // folder.
    EXPECT_GT(stays, static_cast<std::size_t>(kFiles / 2));
    EXPECT_FALSE(fs::exists(site));
    ASSERT_EQ(view_.Messages.size(), 1u);
    const std::string& message = view_.Messages[0];
    const std::string first = "The project folder " + site + "/ was moved to " + to +
                              " while it was being emptied; what it still held stays there.";
    EXPECT_EQ(message.rfind(first, 0), 0u) << message;
    ASSERT_GE(view_.Count("StatusTextChanged"), 1u);
    EXPECT_EQ(std::find_if(view_.Events.rbegin(), view_.Events.rend(),
                           [](const auto& e) { return e.Kind == "StatusTextChanged"; })
                  ->Text,
              first);
    ASSERT_TRUE(fs::exists(file));
    TJXprojectOption read;
    TDownloadList list;
    TContentTree tree;
    const TProjectRead kind = ReadProjectFile(file, TJXprojectOption{}, read, list, tree).Kind;
    if (c.Delete) {
      EXPECT_EQ(kind, TProjectRead::Complete);
      EXPECT_TRUE(
          message.ends_with("\nThe project file " + file + " is kept, as its folder was not removed."))
          << message;
    } else {
      EXPECT_EQ(kind, TProjectRead::SettingsOnly);
      EXPECT_TRUE(message.ends_with("\nThe project file " + file +
                                    " now holds the project's settings alone; what stays in " + to +
                                    " is no longer part of the project."))
          << message;
    }
    CloseProject(session_);
    fs::remove_all(root_);
    fs::remove_all(top_ + "/kept");
    fs::create_directories(root_);
  }

  // Where the system cannot name the place it went, the message says so.
  TDeleteResult moved;
  // With Moved set but no destination, the text says "elsewhere"; FileKept adds the line about the
  // kept file.
  moved.Left.Moved = true;
  moved.FileKept = true;
  EXPECT_EQ(LeftoversText(moved, "/home/me/site/", "/home/me/site.ZJX"),
            "The project folder /home/me/site/ was moved elsewhere while it was being emptied; what it still "
            "held stays where it went.\nThe project file /home/me/site.ZJX is kept, as its folder was not "
            "removed.");
}

// What a command that removes or replaces a project asks about is what its
// Yes acts on, absence included. While each question waits, the project
// folder or file at its name is changed, as another user of a shared folder
// (or the person) could change it; every answer is then refused, said with
// what changed, and every tree keeps every byte.
TEST_F(ProjectCommandsTest, AnAnswerActsOnTheFolderAndFileItAskedAboutOrOnNothing) {
  // Five changes made while a question is open, crossed with four questions, each in a fresh tree;
  // a Yes given afterwards must change nothing and tell what changed.
  enum class TChange { FolderAside, FolderIn, FolderInAfterClear, FileAsideLinkIn, FileReplaced };
  enum class TAsked { Clear, DeleteFirst, DeleteSecond, Replace };
  struct TChangeCase {
    TChange Change;
    const char* Name;
  };
  const TChangeCase changes[] = {
      {TChange::FolderAside, "the project folder moved aside"},
      {TChange::FolderIn, "another folder moved in where none stood"},
      {TChange::FolderInAfterClear, "another folder moved in after a Clear"},
      {TChange::FileAsideLinkIn, "the file moved aside and a link put at its name"},
      {TChange::FileReplaced, "the file replaced by another file"},
  };
  const std::pair<TAsked, const char*> commands[] = {{TAsked::Clear, "Clear"},
                                                     {TAsked::DeleteFirst, "Delete's first question"},
                                                     {TAsked::DeleteSecond, "Delete's second question"},
                                                     {TAsked::Replace, "Replace"}};
  // Every entry below `folder`: folders, files with their bytes, links with where they lead.
  const auto snapshot = [](const std::string& folder) {
    // Maps each path below `folder`, relative to it, to its kind and content, with links by their
    // target, so comparing two snapshots compares every byte.
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const std::string name = entry.path().string().substr(folder.size());
      tree[name] = entry.is_symlink()     ? "link " + fs::read_symlink(entry.path()).string()
                   : entry.is_directory() ? std::string("folder")
                                          : "file " + ReadAll(entry.path().string());
    }
    return tree;
  };
  for (const TChangeCase& change : changes) {
    for (const auto& [command, commandName] : commands) {
      // A cleared project is asked once: it has nothing of a run's to keep.
      if (change.Change == TChange::FolderInAfterClear && command == TAsked::DeleteSecond) continue;
      SCOPED_TRACE(std::string(commandName) + ", " + change.Name);
      const std::string base = top_ + "/case";
      fs::remove_all(base);
      // root_ is moved into the case's tree so WriteRunProject and Options use it there; TearDown
      // still removes it with top_.
      root_ = base + "/shared";
      const std::string aside = base + "/aside";
      const std::string letter = base + "/home/Documents/letter.txt";
      Touch(letter, "the person's own letter");
      fs::create_directories(aside);
      fs::create_directories(root_);
      const std::string file = WriteRunProject("E", 7);
      Touch(root_ + "/E/example.test/docs/index.html", "E's page");
      Touch(root_ + "/E/example.test/docs/a.gif", "E's image");
      WriteRunProject("F", 7);
      for (int i = 0; i < 3; ++i) Touch(root_ + "/F/example.test/p" + std::to_string(i) + ".html", "F's page");
      // For FolderIn, E has no folder when asked, so the folder moved in later is not the one the
      // question was about.
      if (change.Change == TChange::FolderIn) fs::remove_all(root_ + "/E");

      TRecordingCrawlView view;
      // A fresh view, controller, window and session per case, not the fixture's.
      TCrawlController c{view};
      c.ProgramOptions.DefaultDir = top_ + "/new";
      TFakeProjectWindow window;
      TProjectSession session{c, window};
      // Replace starts with no project open, except after a Clear, where E stays open.
      if (command != TAsked::Replace || change.Change == TChange::FolderInAfterClear)
        ASSERT_EQ(LoadProject(session, file), 0);
      if (change.Change == TChange::FolderInAfterClear) {
        window.Answers = {TAnswer::Yes};
        ClearProjectContent(session);
        ASSERT_FALSE(fs::exists(root_ + "/E"));
        ASSERT_EQ(c.ProjectState, kStateReady);
      }

      std::map<std::string, std::string> changed;
      int confirms = 0;
      // Runs while a question is open. Counting confirms picks the first question, or the second
      // for DeleteSecond; the tree right after the change is what the answer must leave.
      window.WhileOpen = [&](std::string_view) {
        if (++confirms != (command == TAsked::DeleteSecond ? 2 : 1)) return;
        switch (change.Change) {
          case TChange::FolderAside:
            fs::rename(root_ + "/E", aside + "/E");
            break;
          case TChange::FolderIn:
          case TChange::FolderInAfterClear:
            fs::rename(root_ + "/F", root_ + "/E");
            break;
          case TChange::FileAsideLinkIn:
            fs::rename(file, aside + "/E.ZJX");
            fs::create_symlink(letter, file);
            break;
          case TChange::FileReplaced:
            Touch(file + ".other", ReadAll(root_ + "/F.ZJX"));
            fs::rename(file + ".other", file);
            break;
        }
        changed = snapshot(base);
      };
      window.Answers = {TAnswer::Yes, TAnswer::Yes};
      const std::size_t messages = view.Messages.size();
      switch (command) {
        case TAsked::Clear:
          ClearProjectContent(session);
          break;
        case TAsked::DeleteFirst:
        case TAsked::DeleteSecond:
          DeleteProject(session);
          break;
        case TAsked::Replace:
          EXPECT_FALSE(CreateProject(session, Options("E")));
          break;
      }
      // An empty snapshot means the hook never ran, so the question was never asked.
      ASSERT_FALSE(changed.empty()) << "the question was not asked";
      // The tree after the command equals the one right after the change: the Yes removed and
      // wrote nothing.
      EXPECT_EQ(snapshot(base), changed);
      EXPECT_EQ(view.Messages.size(), messages + 1);
      const std::string told = view.Messages.size() > messages ? view.Messages.back() : std::string();
      EXPECT_NE(told.find("So the answer was not taken"), std::string::npos) << told;
      // The description expected for each change; a folder moved aside is named by its resolved
      // path.
      const std::string what =
          change.Change == TChange::FolderAside
              ? "was moved away while the question was open: it is now " + fs::canonical(aside).string() + "/E"
          : change.Change == TChange::FileAsideLinkIn ? "was replaced by a link to " + letter
          : change.Change == TChange::FileReplaced    ? "was replaced by another file"
                                                      : "was put at the name of the project folder " + root_ + "/E";
      EXPECT_NE(told.find(what), std::string::npos) << told;
      // The project asked about stays open as it was.
      if (command != TAsked::Replace || change.Change == TChange::FolderInAfterClear) {
        EXPECT_EQ(c.ProjectOptions.ProjectFile, file);
        EXPECT_EQ(c.ProjectOptions.ProjectName, "E");
      }
    }
  }
}

// The person's own link at the project file's name, there when the question
// was asked, is what the question was about: a Clear writes the settings
// through it and the link stays a link.
TEST_F(ProjectCommandsTest, APersonsOwnLinkAtTheFileNameWhenAskedIsFollowed) {
  // The real file lies in kept/, and the name in root/ is the person's own link to it when the
  // Clear asks.
  fs::create_directories(top_ + "/kept");
  const std::string real = WriteRunProject("E", 7, "", top_ + "/kept/E.ZJX");
  Touch(root_ + "/E/example.test/docs/index.html", "E's page");
  const std::string file = root_ + "/E.ZJX";
  fs::create_symlink(real, file);
  ASSERT_EQ(LoadProject(session_, file), 0);
  window_.Answers = {TAnswer::Yes};
  // The Clear writes the settings through the link into the real file, and the link stays a link.
  ClearProjectContent(session_);
  EXPECT_FALSE(fs::exists(root_ + "/E"));
  EXPECT_TRUE(fs::is_symlink(file));
  TJXprojectOption read;
  TDownloadList list;
  TContentTree tree;
  EXPECT_EQ(ReadProjectFile(real, TJXprojectOption{}, read, list, tree).Kind, TProjectRead::SettingsOnly);
}

// A removal takes its time: the project file swapped for a link to one of
// the person's documents while its folder goes is neither removed by a
// Delete nor written through by a Replace's new project, and it is told.
TEST_F(ProjectCommandsTest, AProjectFileSwappedWhileItsFolderIsRemovedIsNeitherRemovedNorWritten) {
  // For a Delete the project is loaded first; for a Replace none is open, and Create asks to
  // replace E. At the fifth file removal the project file is moved aside and a link to the letter
  // is put at its name.
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "Replace" : "Delete");
    const std::string letter = top_ + "/Documents/letter.txt";
    Touch(letter, "the person's own letter");
    const std::string file = WriteRunProject("E", 7);
    for (int i = 0; i < 20; ++i) Touch(root_ + "/E/example.test/p" + std::to_string(i) + ".html");
    if (!replace) ASSERT_EQ(LoadProject(session_, file), 0);
    view_.Messages.clear();
    {
      int removed = 0;
      TRemovalSeamScope seam([&](platform::TRemovalStep step, std::string_view) {
        if (step == platform::TRemovalStep::RemoveFile && ++removed == 5) {
          fs::rename(file, top_ + "/E.ZJX.aside");
          fs::create_symlink(letter, file);
        }
        return 0;
      });
      window_.Answers = {TAnswer::Yes, TAnswer::Yes};
      if (replace)
        EXPECT_FALSE(CreateProject(session_, Options("E")));
      else
        DeleteProject(session_);
    }
    // The letter keeps its bytes and the link stays. The last message names the link's target and
    // what was not done.
    EXPECT_EQ(ReadAll(letter), "the person's own letter");
    EXPECT_TRUE(fs::is_symlink(file));
    ASSERT_FALSE(view_.Messages.empty());
    const std::string& told = view_.Messages.back();
    EXPECT_NE(told.find("The project file " + file + " was replaced by a link to " + letter), std::string::npos)
        << told;
    EXPECT_NE(told.find(replace ? "the new project was not made" : "is kept"), std::string::npos) << told;
    CloseProject(session_);
    fs::remove_all(root_);
    fs::remove_all(top_ + "/Documents");
    fs::create_directories(root_);
  }
}

// A Clear leaves the project without a folder: one put at its name then is
// not the project's. A run, a Delete and a Clear refuse it before anything
// is asked, and it keeps every byte; the folder the next run makes is the
// project's own.
TEST_F(ProjectCommandsTest, AFolderPutWhereTheProjectHadNoneIsNeverItsOwn) {
  // E is cleared so it has no folder, then F's folder is moved to E's name.
  const std::string file = WriteRunProject("E", 7);
  Touch(root_ + "/E/example.test/docs/index.html", "E's page");
  WriteRunProject("F", 7);
  Touch(root_ + "/F/example.test/p.html", "F's page");
  ASSERT_EQ(LoadProject(session_, file), 0);
  window_.Answers = {TAnswer::Yes};
  ClearProjectContent(session_);
  ASSERT_FALSE(fs::exists(root_ + "/E"));
  fs::rename(root_ + "/F", root_ + "/E");
  const std::string notOwn = "The project folder " + root_ + "/E is not the project's";

  window_.Questions.clear();
  view_.Messages.clear();
  // The run lock is refused, and then Delete and Clear refuse without asking anything; all three
  // messages start with the refusal.
  EXPECT_FALSE(controller_.TakeRunLock());
  window_.Answers = {TAnswer::Yes, TAnswer::Yes};
  DeleteProject(session_);
  window_.Answers = {TAnswer::Yes};
  ClearProjectContent(session_);
  EXPECT_TRUE(window_.Questions.empty());
  ASSERT_EQ(view_.Messages.size(), 3u);
  for (const std::string& message : view_.Messages) EXPECT_EQ(message.rfind(notOwn, 0), 0u) << message;
  EXPECT_EQ(ReadAll(root_ + "/E/example.test/p.html"), "F's page");
  // No lock file was made inside the folder that is not the project's.
  EXPECT_FALSE(fs::exists(root_ + "/E/" + std::string(platform::kFolderLockName)));
  EXPECT_EQ(controller_.ProjectOptions.ProjectFile, file);

  // Moved back where it belongs, it leaves the name to the project's own,
  // made as a run makes it.
  fs::rename(root_ + "/E", root_ + "/F");
  std::string why;
  // A folder made as a run makes it counts as the project's own. One Yes suffices, since a cleared
  // project is asked once.
  ASSERT_TRUE(controller_.ProjectPlace(why)->OpenProjectFolder(true)->IsOpen()) << why;
  window_.Answers = {TAnswer::Yes};
  DeleteProject(session_);
  EXPECT_FALSE(fs::exists(root_ + "/E"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(ReadAll(root_ + "/F/example.test/p.html"), "F's page");
}

// A path deeper than a screen is wide is shown by its start and its end,
// cut between characters, so the message that names it fits the screen.
TEST(ShownPath, ALongPathKeepsItsStartAndItsEndWhole) {
  // A short path is shown whole.
  EXPECT_EQ(ShownPath("/home/me/site/a.html"), "/home/me/site/a.html");
  std::string deep = "/home/me/Downloads/Quarrion/site";
  // 3000 components of 201 bytes make a path over 600,000 bytes long. It ends in a name of ASCII
  // and two-byte sequences that must come through whole.
  for (int i = 0; i < 3000; ++i) deep += "/" + std::string(200, 'n');
  deep += "/\xc3\xa9t\xc3\xa9-\xce\xb1\xce\xb2\xce\xb3.html";
  const std::string shown = ShownPath(deep);
  EXPECT_LE(shown.size(), kShownPathBytes);
  EXPECT_TRUE(shown.starts_with("/home/me/Downloads/Quarrion/site/")) << shown;
  EXPECT_TRUE(shown.ends_with("/\xc3\xa9t\xc3\xa9-\xce\xb1\xce\xb2\xce\xb3.html")) << shown;
  EXPECT_NE(shown.find("..."), std::string::npos);
  // Cut anywhere, a name in another script stays whole characters.
  for (std::size_t extra = 0; extra < 4; ++extra) {
    // `extra` from 0 to 3 shifts the two-byte sequences one byte at a time, so the cut falls at
    // both parities.
    const std::string greek = "/" + std::string(extra, 'x') + [] {
      std::string g;
      for (int i = 0; i < 100; ++i) g += "\xce\xb1";
      return g;
    }();
    const std::string cut = ShownPath(greek);
    const std::size_t dots = cut.find("...");
    ASSERT_NE(dots, std::string::npos);
    // Accepts ASCII bytes and two-byte sequences only. A byte from 0x80 to 0xBF where a character
    // should start, or a sequence cut off at the end, means a character was split.
    const auto whole = [](std::string_view part) {
      for (std::size_t i = 0; i < part.size();) {
        const auto lead = static_cast<unsigned char>(part[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xC0 && lead < 0xE0 ? 2 : 0;
        if (length == 0 || i + length > part.size()) return false;
        i += length;
      }
      return true;
    };
    EXPECT_TRUE(whole(cut.substr(0, dots))) << extra;
    EXPECT_TRUE(whole(cut.substr(dots + 3))) << extra;
  }
  // The message of a removal names such paths so.
  TDeleteResult left;
  // Six leftovers with deep paths. The message's longest line may exceed kShownPathBytes by at
  // most 100 bytes, room for the reason and punctuation.
  for (int i = 0; i < 6; ++i) left.Left.Add(deep + "/f" + std::to_string(i), "Permission denied");
  // The folder passed is the path's first 33 bytes: its short leading folders with the trailing
  // "/".
  const std::string text = LeftoversText(left, deep.substr(0, 33), "");
  std::size_t longest = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    longest = std::max(longest, end - at);
    at = end + 1;
  }
  EXPECT_LE(longest, kShownPathBytes + 100) << text;
}

}  // namespace
}  // namespace quarrion
