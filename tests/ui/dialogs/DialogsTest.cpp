// The dialogs reached from the window's commands and from the crawl's asks,
// each closed once with OK and once with Cancel.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "engine/ProjectCommands.h"
#include "foundation/JX_const.h"
#include "support/PeerProcess.h"
#include "tests/ui/TestWindow.h"
#include "tests/ui/UiTestApp.h"
#include "ui/LeakSuppressions.h"
#include "ui/dialogs/FolderPicker.h"
#include "ui/dialogs/JX_about.h"
#include "ui/dialogs/JX_auth.h"
#include "ui/dialogs/JX_autodlg.h"
#include "ui/dialogs/JX_itemprop.h"
#include "ui/dialogs/JX_options.h"
#include "ui/dialogs/JX_ras.h"
#include "ui/dialogs/JX_scheduler.h"
#include "ui/dialogs/frmProjectSettings.h"
#include "ui/dialogs/frmWizard.h"
#include "ui/frmMain.h"
#include "ui/views/uTreeView.h"

namespace quarrion {
namespace {

using enum TActionId;

// Matches the caption exactly as set, so any '&' shortcut marker must be part of the text asked
// for. The first match wins. When nothing matches it records a nonfatal failure and returns null,
// and the test carries on.
QPushButton* Button(QWidget* dialog, const QString& text) {
  for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
    if (button->text() == text) return button;
  }
  ADD_FAILURE() << "no button " << text.toStdString();
  return nullptr;
}

// Finds a control by its accessible name rather than its object name. The type defaults to
// QLineEdit; callers pass QComboBox and similar for other controls. A miss fails the test without
// stopping it and returns null.
template <typename T = QLineEdit>
T* Named(QWidget* dialog, const QString& name) {
  for (T* w : dialog->findChildren<T*>()) {
    if (w->accessibleName() == name) return w;
  }
  ADD_FAILURE() << "no control " << name.toStdString();
  return nullptr;
}

// Unlike Button this searches every QAbstractButton, so radio buttons and check boxes are found by
// their caption as well.
QAbstractButton* Captioned(QWidget* dialog, const QString& caption) {
  for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>()) {
    if (b->text() == caption) return b;
  }
  ADD_FAILURE() << "no button " << caption.toStdString();
  return nullptr;
}

// The window with the run's message boxes answered at once.
class TQuietWindow : public TfrmMain {
 public:
  using TfrmMain::TfrmMain;
  // Answers every message box of a run with kResultOk without showing it, so an error reported by
  // the crawl cannot block the test on a modal box.
  int32_t ShowMessage(const std::string&, const std::string&, TMessageKind) override { return kResultOk; }
};

TEST(Dialogs, OptionsFromTheViewCommand) {
  EnsureTestApp();
  TfrmMain window;
  window.show();
  ::setenv("http_proxy", "http://127.0.0.1:3128/", 1);
  // Taken before anything is typed, so the Cancel pass can be compared against it.
  const int before = window.Controller().ProgramOptions.NumConnection;

  // Cancel keeps the options whatever was typed.
  auto shown = WhenShown<TfrmOption>([](TfrmOption* d) {
    Named(d, "Number of Thread:")->setText("3");
    QTest::mouseClick(Button(d, "Cancel"), Qt::LeftButton);
  });
  window.Action(ViewOptions)->trigger();
  // Checked only after trigger returns. A false value means the callback never ran, so the
  // dialog's checks did not happen either.
  ASSERT_TRUE(*shown);
  EXPECT_EQ(window.Controller().ProgramOptions.NumConnection, before);

  shown = WhenShown<TfrmOption>([](TfrmOption* d) {
    QStringList tabs;
    for (int i = 0; i < d->Tabs()->count(); ++i) tabs << d->Tabs()->tabText(i);
    EXPECT_EQ(tabs, QStringList({"Connection", "Dial up", "Disconnection && Exit", "Proxy Server",
                                 "Files && Directories", "Graph"}));
    EXPECT_EQ(d->windowTitle(), "Options");
    EXPECT_FALSE(d->findChild<QCheckBox*>("cbDialUp")->isEnabled());  // no dial-up on this system
    QLineEdit* threads = Named(d, "Number of Thread:");
    threads->selectAll();
    // The field refuses the non-digit, so of "7x" only "7" stays.
    QTest::keyClicks(threads, "7x");
    EXPECT_EQ(threads->text(), "7");
    // A free identification beside the first preset.
    Named<QComboBox>(d, "Identify As")->setCurrentIndex(0);
    Captioned(d, "Identification")->click();
    Named(d, "Identification")->setText("TestAgent/1");
    // Proxy: the port takes any TCP port; Find fills address and port.
    d->Tabs()->setCurrentIndex(3);
    d->findChild<QCheckBox*>("cbHttpProxy")->click();
    auto* port = d->findChild<QLineEdit*>("eHttpProxyPort");
    d->findChild<QPushButton*>("bFindHttp")->click();
    EXPECT_EQ(d->findChild<QLineEdit*>("eHttpProxyName")->text(), "127.0.0.1");
    EXPECT_EQ(port->text(), "3128");
    port->clear();
    // The keys are typed one by one. The last '6' would make 65536, which is above the largest
    // port, so it is refused and "6553" remains. Typing '5' then gives 65535, the top port, which
    // is accepted.
    QTest::keyClicks(port, "65536");
    EXPECT_EQ(port->text(), "6553");
    QTest::keyClicks(port, "5");
    EXPECT_EQ(port->text(), "65535");
    d->Tabs()->setCurrentIndex(0);
    // The tab and size are reset before grabbing, so the picture saved in the working directory
    // shows the first page. Nothing is asserted on the picture.
    d->adjustSize();
    const std::string shot = std::filesystem::current_path().string() + "/options-dialog.png";
    d->grab().save(QString::fromStdString(shot));
    QTest::mouseClick(Button(d, "OK"), Qt::LeftButton);
  });
  window.Action(ViewOptions)->trigger();
  ASSERT_TRUE(*shown);
  const TJXoptions& o = window.Controller().ProgramOptions;
  EXPECT_EQ(o.NumConnection, 7);
  EXPECT_LT(o.IdentifyAs, 0);
  EXPECT_EQ(o.Identification, "TestAgent/1");
  EXPECT_EQ(o.HttpProxyName, "127.0.0.1");
  EXPECT_EQ(o.HttpProxyPort, 65535);
  // Stored for the next run.
  TJXoptions stored = DefaultOptions;
  ASSERT_TRUE(LoadOptions(stored));
  EXPECT_EQ(stored.NumConnection, 7);
  EXPECT_EQ(stored.HttpProxyPort, 65535);
  ::unsetenv("http_proxy");
}

TEST(Dialogs, ScheduleAndProjectPropertiesFromTheProjectCommands) {
  EnsureTestApp();
  testsupport::TScratchDir scratch;
  TQuietWindow window;
  window.show();
  ASSERT_TRUE(CreateTestProject(window, "dialogs", scratch.Path() + "/", "http://127.0.0.1:9/"));

  // The schedule editor from the project settings: Cancel keeps the block ...
  const auto settings = [&](bool okSchedule) {
    return WhenShown<QDialog>([okSchedule](QDialog* d) {
      // Registered before "Schedule..." is clicked, because the editor opens as a nested dialog
      // inside the settings dialog's click handler.
      auto inner = WhenShown<TfrmSchedule>([okSchedule](TfrmSchedule* s) {
        EXPECT_EQ(s->windowTitle(), "Schedule");
        // The label texts checked next describe the third kind; its index 2 is what Schedule.Kind
        // must read after OK.
        QTest::mouseClick(s->KindButton(2), Qt::LeftButton);
        EXPECT_TRUE(s->NextLabel()->text().startsWith("Next Run: "));
        EXPECT_TRUE(s->RunLabel()->text().startsWith("Run every day at "));
        QTest::mouseClick(Button(s, okSchedule ? "OK" : "Cancel"), Qt::LeftButton);
      });
      // The editor is reached once "At" is chosen.
      for (QRadioButton* at : d->findChildren<QRadioButton*>()) {
        if (at->text() == "At") at->click();
      }
      QTest::mouseClick(Button(d, "Schedule..."), Qt::LeftButton);
      EXPECT_TRUE(*inner);
      QTest::mouseClick(Button(d, "OK"), Qt::LeftButton);
    });
  };
  auto shown = settings(false);
  window.Action(ProjectSetting)->trigger();
  ASSERT_TRUE(*shown);
  // Still 0 after Cancel, even though the editor had a different kind chosen when it closed.
  EXPECT_EQ(window.Controller().ProjectOptions.Schedule.Kind, 0);
  // ... OK takes it.
  shown = settings(true);
  window.Action(ProjectSetting)->trigger();
  ASSERT_TRUE(*shown);
  EXPECT_EQ(window.Controller().ProjectOptions.Schedule.Kind, 2);
  // OK also stores a computed next run time, not only the kind.
  EXPECT_GT(window.Controller().ProjectOptions.Schedule.NextRun, 0);

  // The empty entry closes the dialog with Escape instead of a button, so both ways of leaving are
  // covered.
  for (const char* close : {"OK", ""}) {
    shown = WhenShown<TfrmItemProp>([close](TfrmItemProp* d) {
      EXPECT_EQ(d->windowTitle(), "Project Properties");
      EXPECT_EQ(d->Box("Project Name:")->text(), "dialogs");
      // Empty because the project has not been run yet.
      EXPECT_EQ(d->Box("Last Run:")->text(), "");
      if (*close != '\0') {
        QTest::mouseClick(Button(d, close), Qt::LeftButton);
      } else {
        QTest::keyClick(d, Qt::Key_Escape);
      }
    });
    window.Action(ProjectProperties)->trigger();
    ASSERT_TRUE(*shown);
  }

  // A run to a closed port leaves the start item with its error.
  window.Action(ProjectDownloadStart)->trigger();
  QElapsedTimer waited;
  waited.start();
  // Runs the event loop in 10 ms slices for at most 20000 ms so the crawl can progress and fail
  // against the closed port.
  while (window.Controller().RunActive() && waited.elapsed() < 20000) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  ASSERT_FALSE(window.Controller().RunActive());
  ASSERT_GT(window.Controller().DownloadList.Count(), 0u);
  {
    shown = WhenShown<TfrmItemProp>([](TfrmItemProp* d) {
      EXPECT_EQ(d->windowTitle(), "Item Properties");
      EXPECT_EQ(d->Box("Address:")->text(), "http://127.0.0.1:9/");
      EXPECT_TRUE(d->Box("Status:")->text().startsWith("Download Error: "))
          << d->Box("Status:")->text().toStdString();
      EXPECT_EQ(d->Box("Size:")->text(), "unknown");
      QTest::mouseClick(Button(d, "OK"), Qt::LeftButton);
    });
    // Opened directly with the id of the first download item, not through a window command.
    window.ShowItemProperties(window.Controller().DownloadList.IdAt(0));
    EXPECT_TRUE(*shown);
  }
}

TEST(Dialogs, AboutFromTheHelpCommand) {
  EnsureTestApp();
  TfrmMain window;
  window.show();
  for (bool ok : {true, false}) {
    auto shown = WhenShown<TfrmAbout>([ok](TfrmAbout* d) {
      EXPECT_EQ(d->windowTitle(), "About");
      ASSERT_NE(d->Link(1), nullptr);
      ASSERT_NE(d->Link(4), nullptr);
      // Over the background every link has its own colour again.
      QEvent background(QEvent::Enter);
      QApplication::sendEvent(d->findChild<QWidget*>("background"), &background);
      EXPECT_TRUE(d->Link(1)->styleSheet().contains("#ffff00"));
      QEvent enter(QEvent::Enter);
      QApplication::sendEvent(d->Link(1), &enter);
      EXPECT_TRUE(d->Link(1)->styleSheet().contains("#008000"));
      EXPECT_TRUE(d->Link(4)->styleSheet().contains("#4080ff"));
      if (ok) {
        QTest::mouseClick(Button(d, "OK"), Qt::LeftButton);
      } else {
        // Leaves through reject instead of a button, covering the path taken when the window is
        // closed.
        d->reject();
      }
    });
    window.Action(HelpAbout)->trigger();
    ASSERT_TRUE(*shown);
  }
}

TEST(Dialogs, SiteLoginAndCountdownAreWhatTheCrawlAsks) {
  EnsureTestApp();
  TfrmMain window;
  window.show();
  // The asks go through ICrawlView, the interface the crawl's calls use, not through the window's
  // own type.
  ICrawlView& view = window;
  std::string user = "old";
  std::string pass = "oldpass";
  auto shown = WhenShown<TfrmAuthentication>([](TfrmAuthentication* d) {
    EXPECT_EQ(d->windowTitle(), "Authentication");
    EXPECT_EQ(Named(d, "Site:")->text(), "http://127.0.0.1:8080");
    EXPECT_EQ(d->UserBox()->text(), "old");
    d->UserBox()->setText("alice");
    d->PassBox()->setText("s3cret");
    QTest::mouseClick(Button(d, "Cancel"), Qt::LeftButton);
  });
  // Cancel returns kResultCancel and leaves user and pass as they were, despite the text typed
  // into both boxes.
  EXPECT_EQ(view.AskSiteLogin("http://127.0.0.1:8080", user, pass), kResultCancel);
  ASSERT_TRUE(*shown);
  EXPECT_EQ(user, "old");
  EXPECT_EQ(pass, "oldpass");
  shown = WhenShown<TfrmAuthentication>([](TfrmAuthentication* d) {
    EXPECT_EQ(d->PassBox()->echoMode(), QLineEdit::Password);
    // The abort-all button is hidden for this ask.
    EXPECT_FALSE(d->AbortAllButton()->isVisible());
    d->UserBox()->setText("alice");
    d->PassBox()->setText("s3cret");
    QTest::mouseClick(Button(d, "OK"), Qt::LeftButton);
  });
  EXPECT_EQ(view.AskSiteLogin("http://127.0.0.1:8080", user, pass), kResultOk);
  ASSERT_TRUE(*shown);
  EXPECT_EQ(user, "alice");
  EXPECT_EQ(pass, "s3cret");

  shown = WhenShown<TfrmAuto>([](TfrmAuto* d) {
    EXPECT_EQ(d->windowTitle(), "Quarrion");
    EXPECT_EQ(d->TextLabel()->text(), "Disconnecting in 10 seconds...    ");
    QTest::mouseClick(Button(d, "Cancel"), Qt::LeftButton);
  });
  // The first argument chooses which action is counted down and the second the seconds; this one
  // shows "Disconnecting in 10 seconds...".
  EXPECT_EQ(view.AskCountdown(1, 10), kResultCancel);
  ASSERT_TRUE(*shown);
  shown = WhenShown<TfrmAuto>([](TfrmAuto* d) { QTest::mouseClick(Button(d, "OK"), Qt::LeftButton); });
  EXPECT_EQ(view.AskCountdown(0, 10), kResultOk);
  ASSERT_TRUE(*shown);
  // Ten seconds pass (ticked here rather than waited for): the action is due.
  shown = WhenShown<TfrmAuto>([](TfrmAuto* d) {
    EXPECT_TRUE(d->Timer()->isActive());
    for (int i = 0; i < 10; ++i) d->Tick();
    EXPECT_EQ(d->TextLabel()->text(), "Shutting down computer in 0 seconds...    ");
  });
  EXPECT_EQ(view.AskCountdown(2, 10), kResultOk);
  ASSERT_TRUE(*shown);
}

// What a screen reader announces for a control.
QString Announced(QWidget* widget) {
  // With no accessible interface the result is an empty string, which fails any comparison against
  // shown text.
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
  return face != nullptr ? face->text(QAccessible::Name) : QString();
}

// One of each of the program's dialogs.
std::vector<std::unique_ptr<QDialog>> EveryDialog() {
  // Each dialog is built without a parent and owned by the vector. Tests index into the result, so
  // the order of the pushes matters.
  std::vector<std::unique_ptr<QDialog>> dialogs;
  dialogs.push_back(std::make_unique<TfrmWizard>());
  dialogs.push_back(std::make_unique<TfrmNewProject>(nullptr, "http://example.org/", true));
  dialogs.push_back(std::make_unique<TfrmOption>());
  dialogs.push_back(std::make_unique<TfrmSchedule>());
  dialogs.push_back(std::make_unique<TfrmAuto>());
  dialogs.push_back(std::make_unique<TfrmAuthentication>());
  dialogs.emplace_back(TfrmItemProp::CreateForProject(nullptr, DefaultProjectOption));
  dialogs.push_back(std::make_unique<TfrmAbout>());
  dialogs.push_back(std::make_unique<TfrmRAS>());
  dialogs.push_back(std::make_unique<TfrmSelectFolder>());
  return dialogs;
}

// A control with text of its own is announced by that text: every button,
// box and plain label of every dialog, and the painted page titles.
TEST(Dialogs, ControlsAreAnnouncedByTheTextShownOnThem) {
  EnsureTestApp();
  const std::vector<std::unique_ptr<QDialog>> dialogs = EveryDialog();
  // The placeholder QChar(1) keeps each "&&" apart while single '&' markers are removed. For
  // example "Disconnection && Exit" becomes "Disconnection & Exit", and "&OK" becomes "OK".
  const auto shown = [](QString text) {
    // "&&" shows one "&"; a single "&" marks the shortcut and is not shown.
    return text.replace("&&", QChar(1)).remove('&').replace(QChar(1), '&');
  };
  for (const auto& dialog : dialogs) {
    const std::string where = dialog->metaObject()->className();
    for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>()) {
      // Buttons without text, and "..." browse buttons, carry no caption that could be announced.
      if (b->text().isEmpty() || b->text() == "...") continue;
      EXPECT_EQ(Announced(b).toStdString(), shown(b->text()).toStdString()) << where;
    }
    for (QGroupBox* box : dialog->findChildren<QGroupBox*>()) {
      if (box->title().isEmpty()) continue;
      EXPECT_EQ(Announced(box).toStdString(), shown(box->title()).toStdString()) << where;
    }
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
      // Rich-text labels are skipped, since their text contains markup that is not what is shown.
      if (label->text().isEmpty() || Qt::mightBeRichText(label->text())) continue;
      EXPECT_EQ(Announced(label).toStdString(), shown(label->text()).toStdString()) << where;
    }
  }

  // Indexes 0 and 1 are the wizard and the new-project dialog only because EveryDialog pushes them
  // first.
  auto* wizard = static_cast<TfrmWizard*>(dialogs[0].get());
  EXPECT_EQ(Announced(wizard->TitleLabel()), "Welcome to New Project Wizard");
  auto* settings = static_cast<TfrmNewProject*>(dialogs[1].get());
  // Row 1 of the page tree is the second page; its painted title bar must be announced as "File
  // Filters".
  settings->PageTree()->setCurrentIndex(settings->PageTree()->model()->index(1, 0));
  EXPECT_EQ(Announced(settings->TitleBar()), "File Filters");
}

// However large the desktop's font against the screen, every dialog lies on
// the screen's free area with its buttons in sight; what it shows scrolls
// rather than being squeezed below the size it needs.
TEST(Dialogs, EveryDialogFitsTheScreenWithItsButtonsInSight) {
  EnsureTestApp();
  // The original font is kept so it can be restored once every dialog has been checked at 20
  // points.
  const QFont before = QApplication::font();
  QFont large = before;
  large.setPointSize(20);
  QApplication::setFont(large);
  const QRect area = QApplication::primaryScreen()->availableGeometry();
  for (const auto& dialog : EveryDialog()) {
    SCOPED_TRACE(dialog->metaObject()->className());
    dialog->show();
    // Waits until the dialog is actually visible before its geometry is read.
    ASSERT_TRUE(WaitFor([&] { return dialog->isVisible(); }));
    QApplication::processEvents();
    // The frame geometry includes the window frame, and it must lie inside availableGeometry,
    // which leaves out the desktop's panels.
    const QRect place = dialog->frameGeometry();
    EXPECT_TRUE(area.contains(place))
        << place.x() << "," << place.y() << " " << place.width() << "x" << place.height();
    // A button inside a scroll area below the dialog can be scrolled to, so it is not required to
    // lie inside the dialog's rectangle.
    const auto scrolled = [&](QWidget* w) {
      for (QWidget* p = w->parentWidget(); p != nullptr && p != dialog.get(); p = p->parentWidget())
        if (qobject_cast<QScrollArea*>(p) != nullptr) return true;
      return false;
    };
    int buttons = 0;
    for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) {
      // Only buttons that are shown and not inside a scroll area are counted. Each one's rectangle
      // is mapped into dialog coordinates before being compared with the dialog's rect.
      if (!button->isVisibleTo(dialog.get()) || scrolled(button)) continue;
      ++buttons;
      const QRect at(button->mapTo(dialog.get(), QPoint(0, 0)), button->size());
      EXPECT_TRUE(dialog->rect().contains(at)) << button->text().toStdString();
    }
    // At least one button must be counted, so a dialog that moved every button into its scroll
    // area fails here.
    EXPECT_GT(buttons, 0);
    // Only scroll areas that are direct children are checked. Their content must not be smaller
    // than its minimum size hint, so it scrolls instead of being squeezed.
    for (QScrollArea* body : dialog->findChildren<QScrollArea*>(Qt::FindDirectChildrenOnly)) {
      const QWidget* content = body->widget();
      EXPECT_GE(content->width(), content->minimumSizeHint().width());
      EXPECT_GE(content->height(), content->minimumSizeHint().height());
    }
    dialog->hide();
  }
  QApplication::setFont(before);
}

// With no icon theme on the desktop each countdown still shows a picture of
// its own: closing, hanging up and shutting down are told apart at a glance.
TEST(Dialogs, EachCountdownHasItsOwnPictureWithoutAnIconTheme) {
  EnsureTestApp();
  // A theme name that cannot be found leaves only the built-in pictures. The old name is restored
  // at the end of the test.
  const QString theme = QIcon::themeName();
  QIcon::setThemeName("no-such-theme");
  // The style's question icon at 32 by 32 is the picture that none of the countdowns may show.
  const QImage question =
      QApplication::style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(32, 32).toImage();
  std::vector<QImage> pictures;
  for (int32_t mode = 0; mode < 3; ++mode) {
    TfrmAuto dialog;
    dialog.SetMode(mode);
    // Compared as images, pixel for pixel, against the question icon and against every earlier
    // mode's picture.
    const QImage picture = dialog.IconLabel()->pixmap().toImage();
    EXPECT_FALSE(picture.isNull()) << mode;
    EXPECT_NE(picture, question) << mode;
    for (const QImage& before : pictures) EXPECT_NE(picture, before) << mode;
    pictures.push_back(picture);
  }
  QIcon::setThemeName(theme);
}

}  // namespace
}  // namespace quarrion
