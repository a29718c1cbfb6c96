/*
 * Tests the rules behind the item commands of the tree and list views. They cover when the
 * download sub-menu is offered and enabled, and which actions a selected item or the project root
 * allows. They also cover how a saved file's path follows a project folder that moved with its
 * file. Finally they check what TItemCommands does for open, open folder, properties, start and
 * restart. Items are built in a test project, and a recording host stands in for the window, so
 * each command's effect is read back as the host calls it made or as the URLs that reached the
 * project's sink.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/JX_project.h"
#include "engine/ProjectCommands.h"
#include "tests/ui/views/ViewsTestProject.h"
#include "ui/views/ItemCommands.h"
#include "ui/views/ShellOpen.h"

namespace quarrion {
namespace {

namespace fs = std::filesystem;

// Any of the requesting, header or receiving flags, a child still active, or a running project
// disables the item's download menu; done, queued, error or canceled alone do not.
TEST(ItemDownloadMenu, IsEnabledOnlyWhileNothingOfTheItemRuns) {
  struct TCase {
    uint32_t flags;
    int32_t childActive;
    int32_t state;
    bool enabled;
  };
  const TCase cases[] = {
      {0, 0, kStateReady, true},
      {dfQueued, 0, kStateStopped, true},
      {dfDone, 0, kStateComplete, true},
      {dfError | dfDone, 0, kStateReady, true},
      {dfCanceled, 0, kStateItemCommands, true},
      // Under way: request sent, header in, data arriving or waiting for the slot's delay.
      {dfRequesting, 0, kStateItemCommands, false},
      {dfQueued | dfRequesting, 0, kStateReady, false},
      {dfHeader, 0, kStateItemCommands, false},
      {dfReceiving, 0, kStateItemCommands, false},
      // A descendant still in progress, or a run going on.
      {dfDone, 1, kStateItemCommands, false},
      {dfDone, 0, kStateRunning, false},
  };
  for (const TCase& c : cases) {
    TDownload item;
    item.Flags = c.flags;
    item.ChildActive = c.childActive;
    EXPECT_EQ(ItemDownloadMenuEnabled(item, c.state), c.enabled)
        << std::hex << c.flags << " state " << c.state;
    // The tree's item node and the list's row follow the same rule.
    const TItemTarget target{false, 5, 7};
    const TDownloadMenuChoice choice = ChooseDownloadMenu(target, &item, c.state);
    EXPECT_EQ(choice.Menu, TDownloadMenu::Item);
    EXPECT_EQ(choice.Enabled, c.enabled);
  }
}

TEST(ChooseDownloadMenu, RootGetsTheProjectMenuInTheStatesThatStartARun) {
  // Walks the state values 0 to 10; only 1, 4, 6, 7 and 8 enable the project menu, while the menu
  // itself is the project one in every state.
  for (int32_t state = 0; state <= 10; ++state) {
    const bool expected = state == 1 || state == 4 || state == 6 || state == 7 || state == 8;
    const TDownloadMenuChoice choice = ChooseDownloadMenu(TItemTarget{true, 1, kNoItem}, nullptr, state);
    EXPECT_EQ(choice.Menu, TDownloadMenu::Project);
    EXPECT_EQ(choice.Enabled, expected) << "state " << state;
  }
  // Nothing selected: no sub-menu at all.
  EXPECT_EQ(ChooseDownloadMenu(TItemTarget{}, nullptr, kStateReady).Menu, TDownloadMenu::None);
}

// Each expected row lists flags for Start, Restart, Recover, Update, ConvertLinks, Open,
// OpenFolder and Properties, in that order.
TEST(ItemActionsFor, FollowTheSelectedItemsState) {
  struct TCase {
    bool root;
    uint32_t flags;
    bool children;
    int32_t state;
    TItemActionState expected;
  };
  // Start, Restart, Recover, Update, ConvertLinks, Open, OpenFolder, Properties.
  const TCase cases[] = {
      {false, dfQueued, false, kStateReady, {true, false, false, false, false, false, false, true}},
      {false, dfDone, true, kStateReady, {false, true, false, true, true, true, true, true}},
      {false, dfDone | dfError, false, kStateReady, {false, true, true, true, false, false, false, true}},
      {false, dfError, false, kStateReady, {true, false, true, false, false, false, false, true}},
      {false, dfReceiving, false, kStateRunning, {true, false, false, false, false, false, false, false}},
      {true, 0, true, kStateStopped, {false, false, false, false, false, false, true, true}},
      {true, 0, true, kStateComplete, {false, false, false, false, false, false, true, true}},
      {true, 0, true, kStateDownloadComplete, {false, false, false, false, false, false, false, true}},
      {true, 0, true, kStateRunning, {false, false, false, false, false, false, false, false}},
  };
  for (const TCase& c : cases) {
    TDownload item;
    item.Flags = c.flags;
    // Root targets carry no item and no TDownload pointer; item targets carry item 9.
    const TItemTarget target{c.root, 3, c.root ? kNoItem : 9};
    const TItemActionState s = ItemActionsFor(target, c.root ? nullptr : &item, c.children, c.state);
    const std::vector<bool> got = {s.Start,        s.Restart, s.Recover,    s.Update,
                                   s.ConvertLinks, s.Open,    s.OpenFolder, s.Properties};
    const std::vector<bool> want = {c.expected.Start,      c.expected.Restart,      c.expected.Recover,
                                    c.expected.Update,     c.expected.ConvertLinks, c.expected.Open,
                                    c.expected.OpenFolder, c.expected.Properties};
    // Comparing as vectors shows all eight flags of a failing case in one message.
    EXPECT_EQ(got, want) << "root " << c.root << " flags " << std::hex << c.flags << " state " << c.state;
  }
  // An empty target allows none of the listed actions.
  const TItemActionState none = ItemActionsFor(TItemTarget{}, nullptr, false, kStateReady);
  EXPECT_FALSE(none.Start || none.Open || none.OpenFolder || none.Properties);
}

// A path under the old root's project folder is re-based onto the folder that holds the project
// file, e.g. /old/root/P/x.html becomes /new/place/P/x.html.
TEST(ItemLocalPath, FollowsAProjectFolderMovedWithItsFile) {
  TJXprojectOption project;
  project.ProjectName = "P";
  project.RootPath = "/old/root";
  project.ProjectFile = "/new/place/P.zjx";
  struct TCase {
    const char* saveAs;
    const char* expected;
  };
  const TCase cases[] = {
      {"/old/root/P/site.test/a/index.html", "/new/place/P/site.test/a/index.html"},
      {"/old/root/P/x.html", "/new/place/P/x.html"},
      // Saved outside the project folder: its own path.
      {"/elsewhere/x.html", "/elsewhere/x.html"},
      {"/old/root/PQ/x.html", "/old/root/PQ/x.html"},
      // A name from a damaged or foreign project file never climbs out.
      {"/old/root/P/../../../etc/passwd", ""},
      {"", ""},
  };
  // /old/root/PQ shares only a text prefix with /old/root/P, not a folder, so it is left alone; a
  // path that climbs out through .. yields an empty string.
  for (const TCase& c : cases) EXPECT_EQ(ItemLocalPath(project, c.saveAs), c.expected) << c.saveAs;
  project.ProjectFile.clear();
  // With no project file, a path inside the project folder stays as saved.
  EXPECT_EQ(ItemLocalPath(project, "/old/root/P/x.html"), "/old/root/P/x.html");
}

// Records each host callback, the strings or ids passed or a call count, so tests can check which
// command reached the window.
struct THostRecord {
  std::vector<std::string> shown, errors, folders;
  int projectFolder = 0, projectProperties = 0;
  std::vector<TItemId> properties;

  TItemCommandHost Host() {
    TItemCommandHost h;
    h.ShowFile = [this](const std::string& p) { shown.push_back(p); };
    h.ShowError = [this](const std::string& t) { errors.push_back(t); };
    h.OpenFolder = [this](const std::string& f) { folders.push_back(f); };
    h.OpenProjectFolder = [this] { ++projectFolder; };
    h.ShowProjectProperties = [this] { ++projectProperties; };
    h.ShowItemProperties = [this](TItemId id) { properties.push_back(id); };
    return h;
  }
};

TEST(ItemCommands, OpenShowsTheFileOrNamesTheFullPathOfAMissingOne) {
  TViewsTestProject p;
  THostRecord rec;
  TItemCommands commands(p.c, rec.Host());
  const TItemId a = p.Add("a.html");
  const TItemId b = p.Add("b.html");
  const TItemId queued = p.Add("c.html");
  p.Item(a).Flags = dfDone;
  p.Item(b).Flags = dfDone;
  // The project folder and its file moved together to a new place.
  const fs::path moved = fs::path(p.scratch.Path()) / "moved";
  fs::create_directories(moved / "P/site.test");
  std::ofstream(moved / "P/site.test/a.html") << "<html></html>";
  // Only the project file is moved; the saved paths still name the old folder, so opening must
  // resolve them through the new place.
  p.c.ProjectOptions.ProjectFile = (moved / "P.zjx").string();

  commands.OpenItem(TItemTarget{false, p.NodeOf(a), a});
  ASSERT_EQ(rec.shown.size(), 1u);
  EXPECT_EQ(rec.shown[0], (moved / "P/site.test/a.html").string());

  // From the list no node is given, yet the item's path still resolves through the moved folder;
  // the file is missing, so the error names its full path.
  commands.OpenItem(TItemTarget{false, kNoNode, b});  // from the list: no node given
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0],
            "Can not find \"" + (moved / "P/site.test/b.html").string() + "\" file in project folder.");

  // Not downloaded, failed with a code, the root, nothing: no effect.
  p.Item(b).ResultCode = 404;
  commands.OpenItem(TItemTarget{false, p.NodeOf(b), b});
  commands.OpenItem(TItemTarget{false, p.NodeOf(queued), queued});
  commands.OpenItem(TItemTarget{true, p.c.ContentTree.Root(), kNoItem});
  commands.OpenItem(TItemTarget{});
  EXPECT_EQ(rec.shown.size(), 1u);
  EXPECT_EQ(rec.errors.size(), 1u);
}

TEST(ItemCommands, FoldersAndPropertiesGoToTheProjectForTheRoot) {
  TViewsTestProject p;
  THostRecord rec;
  TItemCommands commands(p.c, rec.Host());
  const TItemId a = p.Add("dir/a.html");
  // The root's folder and properties go to the project callbacks; an item's folder is its host
  // directory in the project folder.
  commands.OpenItemFolder(TItemTarget{true, p.c.ContentTree.Root(), kNoItem});
  commands.OpenItemFolder(TItemTarget{false, p.NodeOf(a), a});
  commands.ShowItemProperties(TItemTarget{true, p.c.ContentTree.Root(), kNoItem});
  commands.ShowItemProperties(TItemTarget{false, kNoNode, a});
  // An empty target changes nothing, so the counts stay at one each.
  commands.OpenItemFolder(TItemTarget{});
  commands.ShowItemProperties(TItemTarget{});
  EXPECT_EQ(rec.projectFolder, 1);
  EXPECT_EQ(rec.folders, (std::vector<std::string>{p.c.ProjectOptions.ProjectFolder + "site.test/dir/"}));
  EXPECT_EQ(rec.projectProperties, 1);
  EXPECT_EQ(rec.properties, (std::vector<TItemId>{a}));
}

TEST(ItemCommands, FoldersOpenInTheFileManagerUnlessTheWindowSaysOtherwise) {
  TViewsTestProject p;
  std::vector<TShellCommand> seen;
  // Swaps in a recording shell launcher; the previous one is restored before the assertions, so a
  // failed check cannot leave it installed.
  const TShellLauncher previous = SetShellLauncher([&](const TShellCommand& c) {
    seen.push_back(c);
    return true;
  });
  // An empty host has no folder callbacks, so the folders fall back to the shell launcher.
  TItemCommands commands(p.c, TItemCommandHost{});
  const TItemId a = p.Add("dir/a.html");
  commands.OpenItemFolder(TItemTarget{false, p.NodeOf(a), a});
  commands.OpenItemFolder(TItemTarget{true, p.c.ContentTree.Root(), kNoItem});
  SetShellLauncher(previous);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Arguments,
            (std::vector<std::string>{p.c.ProjectOptions.ProjectFolder + "site.test/dir/"}));
  // For the root the launcher gets the project's address folder.
  EXPECT_EQ(seen[1].Arguments, (std::vector<std::string>{ProjectAddressFolder(p.c)}));
}

TEST(ItemCommands, NeverStartAnItemThatIsUnderWay) {
  TViewsTestProject p;
  THostRecord rec;
  TItemCommands commands(p.c, rec.Host());
  const TItemId running = p.Add("running.html");
  const TItemId idle = p.Add("idle.html");
  p.Item(running).Flags = dfRequesting;
  p.Item(idle).Flags = dfDone;

  // A requesting item has its menu disabled, and start and restart neither send a URL nor change
  // its flags.
  EXPECT_FALSE(commands.DownloadMenuFor(TItemTarget{false, p.NodeOf(running), running}).Enabled);
  commands.StartItem(TItemTarget{false, p.NodeOf(running), running});
  commands.RestartItem(TItemTarget{false, kNoNode, running});
  EXPECT_TRUE(p.sink.Urls.empty());
  EXPECT_EQ(p.Item(running).Flags, dfRequesting);

  // A done item can be restarted, which sends its URL to the sink.
  ASSERT_TRUE(commands.DownloadMenuFor(TItemTarget{false, kNoNode, idle}).Enabled);
  commands.RestartItem(TItemTarget{false, kNoNode, idle});
  EXPECT_EQ(p.sink.Urls, (std::vector<std::string>{"http://site.test/idle.html"}));
}

}  // namespace
}  // namespace quarrion
