// The folder picker: its identifier lists, unique new folders, renaming in
// place with Enter, and what OK returns.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>

#include "support/PeerProcess.h"
#include "tests/ui/UiTestApp.h"
#include "ui/LeakSuppressions.h"
#include "ui/dialogs/FolderPicker.h"

namespace quarrion {
namespace {

TEST(FolderPicker, IdentifierLists) {
  // The root has no items, so its list is only the 2-byte ending zero.
  const TPidl root = PathToPIDL("/");
  EXPECT_EQ(GetPIDLSize(root.data()), 2u);
  EXPECT_EQ(PIDLToPath(root.data()), "/");
  // A null list counts as size 0.
  EXPECT_EQ(GetPIDLSize(nullptr), 0u);

  const TPidl pidl = PathToPIDL("/home/ann/site");
  // Three items of 2 + name bytes, then the ending zero.
  EXPECT_EQ(GetPIDLSize(pidl.data()), (2 + 4) + (2 + 3) + (2 + 4) + 2u);
  EXPECT_EQ(pidl.size(), GetPIDLSize(pidl.data()));
  EXPECT_EQ(PIDLToPath(pidl.data()), "/home/ann/site");
  // NextPIDL skips the first item, so the rest reads as a path without "home".
  EXPECT_EQ(PIDLToPath(NextPIDL(pidl.data())), "/ann/site");
  // Repeated and trailing slashes produce the same list.
  EXPECT_EQ(PathToPIDL("/home//ann/site/"), pidl);

  TPidl copy = CopyPIDL(pidl.data());
  EXPECT_TRUE(SamePIDL(copy.data(), pidl.data()));
  // Drops "site", and then the copy no longer matches the original.
  ASSERT_TRUE(StripLastID(copy));
  EXPECT_EQ(PIDLToPath(copy.data()), "/home/ann");
  EXPECT_FALSE(SamePIDL(copy.data(), pidl.data()));
  // Names are compared whole, so "ann" does not match "anna" even though one starts the other.
  EXPECT_FALSE(SamePIDL(PathToPIDL("/home/anna").data(), PathToPIDL("/home/ann").data()));

  // Gives the ancestors from the root down, leaving out the path itself: three items give three
  // entries, and the root gives none.
  const std::vector<TPidl> ancestors = CreatePIDLList(pidl.data());
  ASSERT_EQ(ancestors.size(), 3u);
  EXPECT_EQ(PIDLToPath(ancestors[0].data()), "/");
  EXPECT_EQ(PIDLToPath(ancestors[1].data()), "/home");
  EXPECT_EQ(PIDLToPath(ancestors[2].data()), "/home/ann");
  TPidl empty = root;
  // The root has no item to strip, so this fails and leaves the list as it was.
  EXPECT_FALSE(StripLastID(empty));
  EXPECT_TRUE(CreatePIDLList(root.data()).empty());
}

TEST(FolderPicker, NewFolderNamesAreUnique) {
  testsupport::TScratchDir scratch;
  // Numbering begins at (2) once the plain name is taken, and goes up while each candidate exists.
  EXPECT_EQ(UniqueNewFolderName(scratch.Path()), "New Folder");
  std::filesystem::create_directory(scratch.Path() + "/New Folder");
  EXPECT_EQ(UniqueNewFolderName(scratch.Path()), "New Folder (2)");
  std::filesystem::create_directory(scratch.Path() + "/New Folder (2)");
  EXPECT_EQ(UniqueNewFolderName(scratch.Path()), "New Folder (3)");
}

// Makes a folder in a scratch folder, renames it with Enter (the picker stays
// open), then Enter again chooses it.
TEST(FolderPicker, EnterEndsARenameWithoutClosingThenChooses) {
  EnsureTestApp();
  testsupport::TScratchDir scratch;
  // Because this name is taken, the folder made below must be "New Folder (2)".
  std::filesystem::create_directory(scratch.Path() + "/New Folder");
  std::string folder = scratch.Path();
  bool renamedWhileOpen = false;
  bool created = false;
  // A zero-delay timer fires inside SelectFolder's modal loop, where the picker is the active
  // modal widget.
  QTimer::singleShot(0, [&] {
    auto* picker = qobject_cast<TfrmSelectFolder*>(QApplication::activeModalWidget());
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->SelectedPath().toStdString(), scratch.Path());
    EXPECT_TRUE(picker->OkButton()->isEnabled());
    picker->CreateNewFolder();
    created = std::filesystem::is_directory(scratch.Path() + "/New Folder (2)");
    QLineEdit* editor = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (editor = picker->Tree()->findChild<QLineEdit*>()) != nullptr; }));
    // While the rename editor is open OK is not the default button, so Enter ends the rename
    // instead of closing the picker.
    EXPECT_FALSE(picker->OkButton()->isDefault());
    editor->selectAll();
    QTest::keyClicks(editor, "pages");
    QTest::keyClick(editor, Qt::Key_Return);
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::is_directory(scratch.Path() + "/pages"); }));
    renamedWhileOpen = picker->isVisible();
    EXPECT_TRUE(picker->OkButton()->isDefault());
    ASSERT_TRUE(WaitFor([&] { return picker->SelectedPath().toStdString() == scratch.Path() + "/pages"; }));
    // With the rename done and OK the default again, a second Enter chooses the renamed folder.
    QTest::keyClick(picker->Tree(), Qt::Key_Return);
  });
  EXPECT_TRUE(SelectFolder("Pick", folder));
  EXPECT_TRUE(created);
  EXPECT_TRUE(renamedWhileOpen);
  // The chosen path is returned with a trailing slash.
  EXPECT_EQ(folder, scratch.Path() + "/pages/");
}

// The folder the picker opens at is in sight, even when it is the last of
// many and the folders around it are still being read.
TEST(FolderPicker, ThePreselectedFolderIsScrolledIntoView) {
  EnsureTestApp();
  testsupport::TScratchDir scratch;
  // Makes f100 to f179; the preselected f179 is the last of the 80.
  for (int i = 0; i < 80; ++i)
    std::filesystem::create_directory(scratch.Path() + "/f" + std::to_string(100 + i));
  std::string folder = scratch.Path() + "/f179";
  bool inView = false;
  QTimer::singleShot(0, [&] {
    auto* picker = qobject_cast<TfrmSelectFolder*>(QApplication::activeModalWidget());
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->SelectedPath().toStdString(), folder);
    QTreeView* tree = picker->Tree();
    // In sight once all of the scratch folder has been read.
    inView = WaitFor(
        [&] {
          const QModelIndex current = tree->currentIndex();
          return tree->model()->rowCount(current.parent()) == 80 &&
                 tree->viewport()->rect().contains(tree->visualRect(current));
        },
        5000);
    picker->reject();
  });
  EXPECT_FALSE(SelectFolder("Pick", folder));
  EXPECT_TRUE(inView);
}

TEST(FolderPicker, CancelKeepsTheFolderAndANodeThatIsNoFolderCannotBeChosen) {
  EnsureTestApp();
  testsupport::TScratchDir scratch;
  std::string folder = scratch.Path() + "/missing";
  QTimer::singleShot(0, [&] {
    auto* picker = qobject_cast<TfrmSelectFolder*>(QApplication::activeModalWidget());
    ASSERT_NE(picker, nullptr);
    // With no current index no folder is selected, so both OK and New Folder must be disabled.
    picker->Tree()->setCurrentIndex(QModelIndex());
    EXPECT_FALSE(picker->OkButton()->isEnabled());
    EXPECT_FALSE(picker->NewFolderButton()->isEnabled());
    // The click is on a disabled button; the check after the picker closes confirms that nothing
    // was made at the root.
    picker->NewFolderButton()->click();  // refused: nothing is made at the root
    picker->reject();
  });
  EXPECT_FALSE(SelectFolder("Pick", folder));
  // After Cancel the path is left as passed in, even though that folder does not exist.
  EXPECT_EQ(folder, scratch.Path() + "/missing");
  EXPECT_FALSE(std::filesystem::exists("/New Folder"));
}

}  // namespace
}  // namespace quarrion
