// The project settings dialog and the wizard opened from the window's
// commands: closed with OK and with Cancel, a project made with each (and
// run at once with "Run Now"), bad names refused, settings edited.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "engine/ProjectCommands.h"
#include "foundation/JX_const.h"
#include "support/HttpPeers.h"
#include "support/PeerProcess.h"
#include "tests/ui/TestWindow.h"
#include "tests/ui/UiTestApp.h"
#include "ui/LeakSuppressions.h"
#include "ui/dialogs/FolderPicker.h"
#include "ui/dialogs/JX_options.h"
#include "ui/dialogs/frmProjectSettings.h"
#include "ui/dialogs/frmWizard.h"
#include "ui/frmMain.h"
#include "ui/views/uTreeView.h"

namespace quarrion {
namespace {

using enum TActionId;

// What a screen reader announces for a control.
QString Announced(QWidget* widget) {
  // Controls are looked up by accessible name, so this returns an empty name when a widget has no
  // accessible interface.
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
  return face != nullptr ? face->text(QAccessible::Name) : QString();
}

// Returns the first push button whose accessible name matches. When none does, it records a
// non-fatal failure and returns nullptr.
QPushButton* ButtonOf(QWidget* dialog, const QString& name) {
  for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
    if (Announced(button) == name) return button;
  }
  ADD_FAILURE() << "no button " << name.toStdString();
  return nullptr;
}

// The same lookup as ButtonOf for any widget type T.
template <typename T>
T* Named(QWidget* dialog, const QString& name) {
  for (T* w : dialog->findChildren<T*>()) {
    if (Announced(w) == name) return w;
  }
  ADD_FAILURE() << "no control " << name.toStdString();
  return nullptr;
}

// A window whose new projects go to a scratch folder, and a small site.
struct TFixture {
  // The comma operator makes sure the test application exists before the later members, the window
  // among them, are built, because members are initialized in declaration order.
  bool app = (EnsureTestApp(), true);
  // Tests that need the server check nginx.process before going on and print nginx.error if it did
  // not start.
  testsupport::TNginx nginx = testsupport::StartNginx();
  testsupport::TScratchDir scratch;
  TTestWindow window;
  std::string url;

  // The site is two pages, with index.html linking to a.html, so a finished run records at least
  // one link. New projects go to the scratch folder with a trailing '/'. The download delay is
  // zero to keep runs short, and ApplyOptions makes the controller take up both changes.
  TFixture() {
    std::ofstream(nginx.SiteDir() + "/index.html") << "<a href=a.html>a</a>";
    std::ofstream(nginx.SiteDir() + "/a.html") << "a";
    url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/index.html";
    window.Controller().ProgramOptions.DefaultDir = scratch.Path() + "/";
    window.Controller().ProgramOptions.DownloadDelay = 0;
    window.Controller().ApplyOptions();
    window.show();
  }
};

// Screenshots are written only when QUARRION_SHOT_DIR is set; otherwise nothing is saved.
void SaveShot(QWidget* dialog, const char* name) {
  const std::string dir = std::getenv("QUARRION_SHOT_DIR") ? std::getenv("QUARRION_SHOT_DIR") : "";
  if (!dir.empty()) dialog->grab().save(QString::fromStdString(dir + "/" + name));
}

TEST(ProjectSettingsDialog, NewProjectWithOkCancelAndRefusedNames) {
  TFixture f;
  ASSERT_TRUE(f.nginx.process) << f.nginx.error;

  // Cancel makes nothing.
  auto cancelled = WhenShown<TfrmNewProject>([](TfrmNewProject* d) { ButtonOf(d, "Cancel")->click(); });
  // The handler given to WhenShown runs once the dialog appears. Dereferencing its result after
  // trigger returns tells whether it ran.
  f.window.Action(FileNewProject)->trigger();
  EXPECT_TRUE(*cancelled);
  EXPECT_EQ(f.window.Controller().ProjectState, kStateNoProject);

  bool refused = false;
  auto made = WhenShown<TfrmNewProject>([&](TfrmNewProject* d) {
    EXPECT_EQ(d->windowTitle(), "New Project Settings");
    EXPECT_TRUE(d->RunNowButton()->isVisible());
    EXPECT_EQ(d->Title(), "Project");
    // The name follows the address until a key is pressed in the name box.
    d->UrlEdit()->clear();
    QTest::keyClicks(d->UrlEdit(), "http://www.example.com/docs/");
    EXPECT_EQ(d->NameEdit()->text(), "www.example.com@80_docs");
    d->UrlEdit()->setText(QString::fromStdString(f.url));
    d->FolderEdit()->setText(QString::fromStdString(f.scratch.Path() + "/"));
    // A pasted "..": OK says why and stays open.
    QTest::keyClick(d->NameEdit(), Qt::Key_End);
    d->NameEdit()->setText("..");
    // The message box is modal, so its handler must be in place before OK is clicked.
    auto box = WhenShown<QMessageBox>([](QMessageBox* m) { m->accept(); });
    d->OkButton()->click();
    // The name counts as refused only if the message appeared and the dialog stayed open.
    refused = *box && d->isVisible();
    // Typed separators are dropped.
    d->NameEdit()->clear();
    // The '/' is dropped, and since this is typing, the later key in the address box leaves the
    // name alone.
    QTest::keyClicks(d->NameEdit(), "my/site");
    EXPECT_EQ(d->NameEdit()->text(), "mysite");
    EXPECT_TRUE(d->NameTyped());
    QTest::keyClicks(d->UrlEdit(), "x");
    EXPECT_EQ(d->NameEdit()->text(), "mysite");
    d->UrlEdit()->setText(QString::fromStdString(f.url));
    // Going down onto "URL Filters" opens "Include Filter".
    auto* model = d->PageTree()->model();
    d->PageTree()->setCurrentIndex(model->index(3, 0));
    d->PageTree()->setCurrentIndex(model->index(4, 0));
    EXPECT_EQ(d->Title(), "Include Filter - URL Filters");
    EXPECT_EQ(d->Pages()->currentIndex(), 3);
    auto* include = Named<QLineEdit>(d, "Include filter");
    include->setText("index");
    // Add moves the box's text into the include list; the test then expects "index" as the saved
    // FilterInclude.
    ButtonOf(d->Pages()->widget(3), "Add")->click();
    d->PageTree()->setCurrentIndex(model->index(0, 0));
    SaveShot(d, "project-settings.png");
    d->OkButton()->click();
  });
  f.window.Action(FileNewProject)->trigger();
  // Everything after this reads the new project, so a dialog that never showed stops the test
  // here.
  ASSERT_TRUE(*made);
  EXPECT_TRUE(refused);
  EXPECT_EQ(f.window.Controller().ProjectState, kStateReady);
  EXPECT_EQ(f.window.Controller().ProjectOptions.ProjectName, "mysite");
  EXPECT_EQ(f.window.Controller().ProjectOptions.FilterInclude, "index");
  // The project file is the project name plus ".ZJX", placed in the chosen folder.
  EXPECT_TRUE(std::filesystem::exists(f.scratch.Path() + "/mysite.ZJX")) << f.scratch.Path();
}

// Tab, Shift+Tab, the arrows, Home and End move through the name box without
// typing in it: the name goes on following the address. Keys that type stop that.
TEST(ProjectSettingsDialog, OnlyTypingInTheNameBoxStopsItFollowingTheAddress) {
  EnsureTestApp();
  testsupport::TScratchDir scratch;
  const std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>> moves = {
      {Qt::Key_Tab, Qt::NoModifier},   {Qt::Key_Backtab, Qt::ShiftModifier}, {Qt::Key_Left, Qt::NoModifier},
      {Qt::Key_Right, Qt::NoModifier}, {Qt::Key_Home, Qt::NoModifier},       {Qt::Key_End, Qt::NoModifier}};
  TfrmNewProject dialog(nullptr, "", true);
  dialog.show();
  // Through the empty box, then the address typed: the name follows it.
  for (const auto& [key, modifiers] : moves) QTest::keyClick(dialog.NameEdit(), key, modifiers);
  QTest::keyClicks(dialog.UrlEdit(), "http://127.0.0.1:18402/");
  EXPECT_EQ(dialog.NameEdit()->text(), "127.0.0.1@18402");
  // Through the filled box, then another address: the name is the new one's alone.
  for (const auto& [key, modifiers] : moves) QTest::keyClick(dialog.NameEdit(), key, modifiers);
  // The same moves through a filled box still count as not typed.
  EXPECT_FALSE(dialog.NameTyped());
  dialog.UrlEdit()->selectAll();
  QTest::keyClicks(dialog.UrlEdit(), "ftp://127.0.0.1/copy/");
  EXPECT_EQ(dialog.NameEdit()->text(), "127.0.0.1@21_copy");
  dialog.FolderEdit()->setText(QString::fromStdString(scratch.Path() + "/"));
  dialog.OkButton()->click();
  // 1 is QDialog::Accepted.
  EXPECT_EQ(dialog.result(), 1);
  EXPECT_EQ(dialog.Settings.ProjectName, "127.0.0.1@21_copy");

  // The clipboard holds text so that Ctrl+V has something to paste.
  QApplication::clipboard()->setText("x");
  const std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>> typing = {
      {Qt::Key_A, Qt::NoModifier},
      {Qt::Key_Slash, Qt::NoModifier},  // refused, but meant as typing
      {Qt::Key_Backspace, Qt::NoModifier},
      {Qt::Key_Delete, Qt::NoModifier},
      {Qt::Key_V, Qt::ControlModifier}};
  // A fresh dialog for each key tests that key on its own.
  for (const auto& [key, modifiers] : typing) {
    TfrmNewProject typed(nullptr, "", true);
    typed.show();
    QTest::keyClick(typed.NameEdit(), key, modifiers);
    EXPECT_TRUE(typed.NameTyped()) << key;
    QTest::keyClicks(typed.UrlEdit(), "http://example.org/");
    EXPECT_NE(typed.NameEdit()->text(), "example.org") << key;
  }
}

// A name the file system cannot hold is refused while the input is still
// there: a message, and the dialog stays open with everything kept.
TEST(ProjectSettingsDialog, ANameTooLongIsRefusedWithTheInputKept) {
  EnsureTestApp();
  testsupport::TScratchDir scratch;
  // There are two cases: a 300-character name in a short folder, and a short name in a folder with
  // a 300-character component.
  const QString longName(300, 'n');
  struct TCase {
    QString folder;
    QString name;
  };
  for (const TCase& c :
       {TCase{QString::fromStdString(scratch.Path() + "/"), longName},
        TCase{QString::fromStdString(scratch.Path() + "/" + std::string(300, 'f') + "/"), QString("site")}}) {
    TfrmNewProject dialog(nullptr, "", true);
    // The handler does its checks while exec runs the dialog modally.
    auto shown = WhenShown<TfrmNewProject>([&](TfrmNewProject* d) {
      d->UrlEdit()->setText("http://127.0.0.1:1/");
      d->FolderEdit()->setText(c.folder);
      d->NameEdit()->setText(c.name);
      QString said;
      // The text is read before accept closes the message box.
      auto box = WhenShown<QMessageBox>([&](QMessageBox* m) {
        said = m->text();
        m->accept();
      });
      d->OkButton()->click();
      EXPECT_TRUE(*box);
      EXPECT_TRUE(said.contains("long")) << said.toStdString();
      EXPECT_TRUE(d->isVisible());
      EXPECT_EQ(d->NameEdit()->text(), c.name);
      EXPECT_EQ(d->FolderEdit()->text(), c.folder);
      EXPECT_EQ(d->UrlEdit()->text(), "http://127.0.0.1:1/");
    });
    // The dialog was never accepted, so exec must not return Accepted.
    EXPECT_NE(dialog.exec(), 1);
    EXPECT_TRUE(*shown);
  }
}

// Enter in a filter's box adds the entry, as Add does, and the dialog stays
// open; OK then keeps every entry so added.
TEST(ProjectSettingsDialog, EnterInAFilterBoxAddsTheEntryAndTheDialogStaysOpen) {
  EnsureTestApp();
  for (const bool include : {true, false}) {
    // SCOPED_TRACE marks each failure with the filter being tested.
    SCOPED_TRACE(include ? "include" : "exclude");
    // Both filters start empty, so the saved value holds only the entries added here.
    TfrmNewProject dialog(nullptr, "", false);
    dialog.Settings.ProjectName = "site";
    dialog.Settings.Url = "http://127.0.0.1:1/";
    dialog.Settings.FilterInclude = "";
    dialog.Settings.FilterExclude = "";
    auto shown = WhenShown<TfrmNewProject>([&](TfrmNewProject* d) {
      auto* model = d->PageTree()->model();
      // Child 0 or 1 of row 4 selects the include or exclude page, which are pages 3 and 4 of the
      // stack.
      d->PageTree()->setCurrentIndex(model->index(include ? 0 : 1, 0, model->index(4, 0)));
      ASSERT_EQ(d->Pages()->currentIndex(), include ? 3 : 4);
      auto* box = Named<QLineEdit>(d, include ? "Include filter" : "Exclude filter");
      box->setFocus();
      QTest::keyClicks(box, "docs");
      // Return and the keypad's Enter must each add the entry, clear the box and leave the dialog
      // open.
      QTest::keyClick(box, Qt::Key_Return);
      ASSERT_TRUE(d->isVisible());
      EXPECT_EQ(box->text(), "");
      QTest::keyClicks(box, "api");
      QTest::keyClick(box, Qt::Key_Enter, Qt::KeypadModifier);
      ASSERT_TRUE(d->isVisible());
      EXPECT_EQ(box->text(), "");
      d->OkButton()->click();
    });
    EXPECT_EQ(dialog.exec(), 1);
    EXPECT_TRUE(*shown);
    // Added entries are joined with '\r': "docs\rapi".
    EXPECT_EQ(include ? dialog.Settings.FilterInclude : dialog.Settings.FilterExclude, "docs\rapi");
  }
}

// The same for the File Filters page's extension box: Enter adds the
// extension to the chosen file type and OK is not pressed.
TEST(ProjectSettingsDialog, EnterInTheExtensionBoxAddsTheExtensionAndTheDialogStaysOpen) {
  EnsureTestApp();
  TfrmNewProject dialog(nullptr, "", false);
  dialog.Settings.ProjectName = "site";
  dialog.Settings.Url = "http://127.0.0.1:1/";
  auto shown = WhenShown<TfrmNewProject>([&](TfrmNewProject* d) {
    auto* model = d->PageTree()->model();
    // Row 1 of the tree is the File Filters page; row 1 of "File types" picks the type whose
    // extensions are checked at the end.
    d->PageTree()->setCurrentIndex(model->index(1, 0));
    Named<QListWidget>(d, "File types")->setCurrentRow(1);
    auto* box = Named<QLineEdit>(d, "Extension");
    box->setFocus();
    QTest::keyClicks(box, "webp2");
    QTest::keyClick(box, Qt::Key_Return);
    ASSERT_TRUE(d->isVisible());
    const auto* list = Named<QListWidget>(d, "Extensions");
    ASSERT_GT(list->count(), 0);
    // The extension just added becomes the list's current item.
    EXPECT_EQ(list->currentItem()->text(), "webp2");
    d->OkButton()->click();
  });
  EXPECT_EQ(dialog.exec(), 1);
  EXPECT_TRUE(*shown);
  // find is used because the type's earlier extensions stay in the same string.
  EXPECT_NE(dialog.Settings.FileType[1].Extensions.find("webp2"), std::string::npos)
      << dialog.Settings.FileType[1].Extensions;
}

// An https address is refused at once with a warning, the input kept: by OK
// in the settings dialog, on leaving the address box in the wizard.
TEST(ProjectSettingsDialog, AnHttpsAddressIsRefusedAtOnceWithTheInputKept) {
  EnsureTestApp();
  // Sets up the message handler, performs the action and waits up to 5000 ms for the warning. In
  // the wizard the warning follows a key press and not a click, so a fixed check right after act
  // could miss it. It returns the warning's text.
  const auto warned = [](const std::function<void()>& act) {
    QString said;
    auto box = WhenShown<QMessageBox>([&](QMessageBox* m) {
      said = m->text();
      m->accept();
    });
    act();
    EXPECT_TRUE(WaitFor([&] { return *box; }, 5000));
    return said;
  };
  TfrmNewProject settings(nullptr, "", true);
  auto settingsShown = WhenShown<TfrmNewProject>([&](TfrmNewProject* d) {
    // A scheme in capitals is refused just the same, and the text stays as typed.
    d->UrlEdit()->setText("HTTPS://example.org/");
    d->NameEdit()->setText("secure");
    EXPECT_TRUE(warned([&] { d->OkButton()->click(); }).contains("https"));
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(d->UrlEdit()->text(), "HTTPS://example.org/");
    EXPECT_EQ(d->NameEdit()->text(), "secure");
  });
  EXPECT_NE(settings.exec(), 1);
  EXPECT_TRUE(*settingsShown);

  TfrmWizard wizard;
  auto wizardShown = WhenShown<TfrmWizard>([&](TfrmWizard* w) {
    // selectAll makes the typed address replace the prefilled text.
    w->UrlEdit()->selectAll();
    QTest::keyClicks(w->UrlEdit(), "https://example.org/");
    EXPECT_TRUE(warned([&] { QTest::keyClick(w->UrlEdit(), Qt::Key_Return); }).contains("https"));
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->Page(), 0);
    EXPECT_EQ(w->UrlEdit()->text(), "https://example.org/");
  });
  wizard.exec();
  EXPECT_TRUE(*wizardShown);
}

// A click on "URL Filters" coming down from above opens "Include Filter",
// and the highlight is on the page shown.
TEST(ProjectSettingsDialog, TheFirstClickDownOntoACategoryHighlightsItsFirstPage) {
  EnsureTestApp();
  TfrmNewProject dialog(nullptr, "", true);
  auto shown = WhenShown<TfrmNewProject>([](TfrmNewProject* d) {
    TajTreeView* tree = d->PageTree();
    // Row 4 is "URL Filters" and its child 0 is "Include Filter".
    const QModelIndex filters = tree->model()->index(4, 0);
    const QModelIndex include = tree->model()->index(0, 0, filters);
    // This is a real click on the row's centre, unlike the setCurrentIndex moves used elsewhere.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(filters).center());
    // The selection can move to the child only after the click is handled, so the test polls for
    // up to 2000 ms.
    EXPECT_TRUE(
        WaitFor([&] { return tree->selectionModel()->selectedRows() == QModelIndexList{include}; }, 2000));
    EXPECT_EQ(tree->currentIndex(), include);
    EXPECT_EQ(d->Title(), "Include Filter - URL Filters");
    EXPECT_EQ(d->Pages()->currentIndex(), 3);
  });
  dialog.exec();
  EXPECT_TRUE(*shown);
}

TEST(ProjectSettingsDialog, RunNowMakesAndRunsAProjectAndEditKeepsWhatItDoesNotShow) {
  TFixture f;
  ASSERT_TRUE(f.nginx.process) << f.nginx.error;
  bool emptyRefused = false;
  auto ran = WhenShown<TfrmNewProject>([&](TfrmNewProject* d) {
    d->UrlEdit()->clear();
    d->NameEdit()->setText("run");
    // Run Now checks the address as OK does.
    d->RunNowButton()->click();
    emptyRefused = d->isVisible();
    d->UrlEdit()->setText(QString::fromStdString(f.url));
    d->FolderEdit()->setText(QString::fromStdString(f.scratch.Path() + "/"));
    // With an address and a folder, Run Now closes the dialog, makes the project and starts the
    // run.
    d->RunNowButton()->click();
  });
  f.window.Action(FileNewProject)->trigger();
  ASSERT_TRUE(*ran);
  EXPECT_TRUE(emptyRefused);
  ASSERT_TRUE(WaitFor([&] { return f.window.Controller().ProjectState == kStateComplete; }));
  EXPECT_TRUE(std::filesystem::exists(f.scratch.Path() + "/run.ZJX"));
  // The link count is kept to show that editing the settings later leaves it as the run left it.
  const int32_t links = f.window.Controller().ProjectOptions.TotalLink;
  EXPECT_GT(links, 0);

  // Edit mode: name and folder read-only, no Run Now; Cancel changes nothing.
  auto cancel = WhenShown<TfrmNewProject>([](TfrmNewProject* d) {
    EXPECT_EQ(d->windowTitle(), "Project Settings");
    EXPECT_FALSE(d->RunNowButton()->isVisible());
    EXPECT_TRUE(d->NameEdit()->isReadOnly());
    EXPECT_TRUE(d->FolderEdit()->isReadOnly());
    Named<QCheckBox>(d, "Level Limit:")->setChecked(true);
    Named<QSpinBox>(d, "Level Limit")->setValue(7);
    ButtonOf(d, "Cancel")->click();
  });
  f.window.Action(ProjectSetting)->trigger();
  ASSERT_TRUE(*cancel);
  // The level limit stays at 1 after Cancel, even though the box was ticked and set to 7.
  EXPECT_EQ(f.window.Controller().ProjectOptions.LevelLimit, 1);

  auto ok = WhenShown<TfrmNewProject>([](TfrmNewProject* d) {
    EXPECT_EQ(d->NameEdit()->text(), "run");
    Named<QCheckBox>(d, "Level Limit:")->setChecked(true);
    Named<QSpinBox>(d, "Level Limit")->setValue(7);
    d->OkButton()->click();
  });
  f.window.Action(ProjectSetting)->trigger();
  ASSERT_TRUE(*ok);
  // OK saves the new limit and keeps the name and the link count that the dialog does not show.
  EXPECT_EQ(f.window.Controller().ProjectOptions.LevelLimit, 7);
  EXPECT_EQ(f.window.Controller().ProjectOptions.ProjectName, "run");
  EXPECT_EQ(f.window.Controller().ProjectOptions.TotalLink, links);
}

TEST(ProjectWizard, CancelThenAProjectMadeForLater) {
  TFixture f;
  ASSERT_TRUE(f.nginx.process) << f.nginx.error;
  auto cancelled = WhenShown<TfrmWizard>([](TfrmWizard* w) { ButtonOf(w, "Cancel")->click(); });
  f.window.Action(ProjectWizard)->trigger();
  EXPECT_TRUE(*cancelled);
  EXPECT_EQ(f.window.Controller().ProjectState, kStateNoProject);

  auto made = WhenShown<TfrmWizard>([&](TfrmWizard* w) {
    EXPECT_EQ(w->TitleLabel()->text(), "Welcome to New Project Wizard");
    EXPECT_FALSE(w->BackButton()->isEnabled());
    EXPECT_FALSE(w->NextButton()->isEnabled());  // "http://" alone
    w->UrlEdit()->setText("https://example.com/");
    EXPECT_FALSE(w->NextButton()->isEnabled());
    w->UrlEdit()->setText(QString::fromStdString(f.url));
    EXPECT_TRUE(w->NextButton()->isEnabled());
    w->NameEdit()->setText("wiz");
    w->NextButton()->click();
    EXPECT_EQ(w->TitleLabel()->text(), "Limit pages to download");
    Named<QSpinBox>(w, "Level limit")->setValue(2);
    w->NextButton()->click();
    // The image box is enabled only once the skip choice is picked.
    auto* skip = Named<QRadioButton>(w, "Skip downloading the following types:");
    auto* images = Named<QCheckBox>(w, "Graphics (images)");
    EXPECT_FALSE(images->isEnabled());
    skip->setChecked(true);
    EXPECT_TRUE(images->isEnabled());
    images->setChecked(true);
    w->NextButton()->click();
    // The starting-server choice is saved as FollowedPageLocation 1.
    Named<QRadioButton>(w, "Load only from the starting server:")->setChecked(true);
    w->NextButton()->click();
    EXPECT_EQ(w->TitleLabel()->text(), "Congratulations!");
    // Downloading later leaves the project Ready instead of running it.
    Named<QRadioButton>(w, "Download the project later")->setChecked(true);
    SaveShot(w, "project-wizard.png");
    w->NextButton()->click();
  });
  f.window.Action(ProjectWizard)->trigger();
  ASSERT_TRUE(*made);
  const TJXprojectOption& options = f.window.Controller().ProjectOptions;
  EXPECT_EQ(f.window.Controller().ProjectState, kStateReady);
  EXPECT_EQ(options.ProjectName, "wiz");
  EXPECT_EQ(options.LevelLimit, 2);
  EXPECT_EQ(options.FollowedPageLocation, 1);
  EXPECT_EQ(options.FileType[1].Extensions.find('+'), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(f.scratch.Path() + "/wiz.ZJX"));
}

// The first page opens with "http://" and the caret after it: the first key
// typed goes on from there instead of replacing it.
TEST(ProjectWizard, TheAddressIsTypedOnAfterHttp) {
  EnsureTestApp();
  TfrmWizard wizard;
  auto shown = WhenShown<TfrmWizard>([](TfrmWizard* w) {
    EXPECT_FALSE(w->UrlEdit()->hasSelectedText());
    QTest::keyClicks(w->UrlEdit(), "example.org");
    EXPECT_EQ(w->UrlEdit()->text(), "http://example.org");
  });
  wizard.exec();
  EXPECT_TRUE(*shown);
}

// A scheme in capitals is read as any other: split into the name and the
// load choices.
TEST(ProjectWizard, ACapitalSchemeIsSplitIntoTheNameAndTheLoadChoices) {
  EnsureTestApp();
  TfrmWizard wizard;
  auto shown = WhenShown<TfrmWizard>([](TfrmWizard* w) {
    w->UrlEdit()->setText("HTTP://Example.org/a/");
    ASSERT_TRUE(w->NextButton()->isEnabled());
    w->NextButton()->click();
    // In the wizard the name joins the host and port with no '@', keeping the host's case:
    // "Example.org80_a".
    EXPECT_EQ(w->NameEdit()->text(), "Example.org80_a");
    // The load choices lower-case the scheme: the first label gives the full address, the second
    // the scheme and host alone.
    EXPECT_EQ(w->LoadLabel(0)->text(), "http://Example.org/a/");
    EXPECT_EQ(w->LoadLabel(1)->text(), "http://Example.org");
  });
  wizard.exec();
  EXPECT_TRUE(*shown);
}

// A name too long for the file system is refused on Finish: back on the
// first page, with what was typed kept.
TEST(ProjectWizard, ANameTooLongIsRefusedWithTheInputKept) {
  EnsureTestApp();
  TfrmWizard wizard;
  // A root folder is given so that the name length is checked against a real path.
  wizard.RootPath = "/tmp/";
  const QString longName(300, 'n');
  auto shown = WhenShown<TfrmWizard>([&](TfrmWizard* w) {
    w->UrlEdit()->setText("http://127.0.0.1:1/");
    w->NameEdit()->setText(longName);
    // Four Next clicks reach the last page; the fifth click finishes.
    for (int page = 0; page < 4; ++page) w->NextButton()->click();
    QString said;
    auto box = WhenShown<QMessageBox>([&](QMessageBox* m) {
      said = m->text();
      m->accept();
    });
    w->NextButton()->click();
    EXPECT_TRUE(*box);
    EXPECT_TRUE(said.contains("too long")) << said.toStdString();
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->Page(), 0);
    EXPECT_EQ(w->NameEdit()->text(), longName);
    EXPECT_EQ(w->UrlEdit()->text(), "http://127.0.0.1:1/");
  });
  EXPECT_EQ(wizard.exec(), 2);
  EXPECT_TRUE(*shown);
}

TEST(ProjectWizard, DownloadNowRunsTheNewProjectAndABadNameIsRefused) {
  TFixture f;
  ASSERT_TRUE(f.nginx.process) << f.nginx.error;
  bool refused = false;
  auto made = WhenShown<TfrmWizard>([&](TfrmWizard* w) {
    w->UrlEdit()->setText(QString::fromStdString(f.url));
    w->NameEdit()->setText("..");
    // The name ".." goes through every page and is refused only on Finish, which sends the wizard
    // back to page 0.
    for (int page = 0; page < 4; ++page) w->NextButton()->click();
    auto box = WhenShown<QMessageBox>([](QMessageBox* m) { m->accept(); });
    w->NextButton()->click();
    refused = *box && w->isVisible() && w->Page() == 0;
    w->NameEdit()->setText("now");
    for (int page = 0; page < 4; ++page) w->NextButton()->click();
    // Finishing with the last page's choice as it stands runs the project, and the test then waits
    // for it to complete.
    w->NextButton()->click();
  });
  f.window.Action(ProjectWizard)->trigger();
  ASSERT_TRUE(*made);
  EXPECT_TRUE(refused);
  ASSERT_TRUE(WaitFor([&] { return f.window.Controller().ProjectState == kStateComplete; }));
  EXPECT_EQ(f.window.Controller().ProjectOptions.ProjectName, "now");
  EXPECT_GT(f.window.Controller().ProjectOptions.TotalLink, 0);
}

// The folder buttons of the settings dialog and of the options open the
// folder picker at their folder; OK puts the choice back with a "/".
TEST(FolderButtons, SettingsAndOptionsTakeThePickersChoice) {
  TFixture f;
  const std::string chosen = f.scratch.Path() + "/";
  // The picker must open at the folder already in the box, with no trailing '/'. OK then accepts
  // that folder.
  const auto pickScratch = [&] {
    return WhenShown<TfrmSelectFolder>([&](TfrmSelectFolder* p) {
      EXPECT_EQ(p->SelectedPath().toStdString(), f.scratch.Path());
      p->OkButton()->click();
    });
  };
  auto settings = WhenShown<TfrmNewProject>([&](TfrmNewProject* d) {
    // The folder is set without '/', so the slash in the result comes from the picker's OK.
    d->FolderEdit()->setText(QString::fromStdString(f.scratch.Path()));
    auto picked = pickScratch();
    ButtonOf(d, "Select folder to save project")->click();
    EXPECT_TRUE(*picked);
    EXPECT_EQ(d->FolderEdit()->text().toStdString(), chosen);
    ButtonOf(d, "Cancel")->click();
  });
  f.window.Action(FileNewProject)->trigger();
  EXPECT_TRUE(*settings);

  // The directory box is found by its text, which is the fixture's DefaultDir.
  auto options = WhenShown<TfrmOption>([&](TfrmOption* d) {
    QLineEdit* directory = nullptr;
    for (QLineEdit* e : d->findChildren<QLineEdit*>()) {
      if (e->text().toStdString() == chosen) directory = e;
    }
    ASSERT_NE(directory, nullptr);
    directory->setText(QString::fromStdString(f.scratch.Path()));
    auto picked = pickScratch();
    for (QPushButton* b : d->findChildren<QPushButton*>()) {
      // The options dialog's folder button is found by its visible text, not its accessible name.
      if (b->text() == "Browse") b->click();
    }
    EXPECT_TRUE(*picked);
    EXPECT_EQ(directory->text().toStdString(), chosen);
    // Rejecting the dialog leaves the program options as they were.
    d->reject();
  });
  f.window.Action(ViewOptions)->trigger();
  EXPECT_TRUE(*options);
}

}  // namespace
}  // namespace quarrion
