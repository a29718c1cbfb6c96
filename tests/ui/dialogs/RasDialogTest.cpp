// The dial-up dialog on Qt's loop (notifications from the service's thread,
// the timer, Cancel and Esc), the options dialog's entry list, and a whole
// run that dials first and hangs up afterwards, behind a fake service.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <fstream>

#include "engine/DialUp.h"
#include "engine/ProjectCommands.h"
#include "support/FakeNmcli.h"
#include "support/FakeRasControl.h"
#include "support/HttpPeers.h"
#include "support/PeerProcess.h"
#include "tests/ui/TestWindow.h"
#include "tests/ui/UiTestApp.h"
#include "ui/LeakSuppressions.h"
#include "ui/dialogs/JX_autodlg.h"
#include "ui/dialogs/JX_options.h"
#include "ui/dialogs/JX_ras.h"

namespace quarrion {
namespace {

// The scripted fake service, loaded through the binding.
class RasDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureTestApp();
    handle_ = dlopen(QUARRION_FAKE_RAS, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr);
    fake_ = reinterpret_cast<TFakeRasControlFunc>(dlsym(handle_, "FakeRasControl"))();
    reset_ = reinterpret_cast<TFakeRasResetFunc>(dlsym(handle_, "FakeRasReset"));
    reset_();
    fake_->Entries = {"Office"};
    platform::SetRasLibraryPath(QUARRION_FAKE_RAS);
    platform::UnloadRasApi();
    SetMainLoopWait(&WaitOnQtLoop);
  }
  void TearDown() override {
    reset_();
    SetMainLoopWait(nullptr);
    platform::UnloadRasApi();
    platform::SetRasLibraryPath("");
    dlclose(handle_);
  }
  std::vector<platform::HRASCONN> HungUp() {
    std::lock_guard<std::mutex> guard(fake_->Lock);
    return fake_->HungUp;
  }

  void* handle_ = nullptr;
  TFakeRasControl* fake_ = nullptr;
  TFakeRasResetFunc reset_ = nullptr;
};

TEST_F(RasDialog, DialsWithRedialAndCountdownAndClosesConnected) {
  fake_->Attempts = {{{0, 0}, {2, 0}, {2, 651}}, {{0, 0}, {3, 0}}};
  TfrmRAS dialog;
  dialog.Dialer().EntryName = "Office";
  dialog.Dialer().RedialCount = 3;
  dialog.Dialer().RedialDelay = 1;
  EXPECT_EQ(dialog.CancelButton()->text(), QString("Cancel"));
  EXPECT_TRUE(dialog.ResponseLabel()->wordWrap());
  EXPECT_EQ(dialog.Timer()->interval(), 1000);

  std::vector<QString> statuses;
  bool shot = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    const QString status = dialog.StatusLabel()->text();
    if (statuses.empty() || statuses.back() != status) statuses.push_back(status);
    // The second attempt stops at "Device Connected": a picture of it, then
    // the service says connected.
    if (!shot && status == "Device Connected") {
      shot = true;
      dialog.grab().save("frmRAS.png");
      {
        std::lock_guard<std::mutex> guard(fake_->Lock);
        fake_->Active.emplace_back("Office", 101);
      }
      RasDialNotify(platform::WM_RASDIALEVENT, platform::kRasConnected, 0);
    }
  });
  watch.start(5);
  EXPECT_EQ(dialog.exec(), kDialConnected);
  watch.stop();
  EXPECT_TRUE(shot);
  EXPECT_EQ(dialog.windowTitle(), QString("Attempt 2 of 3"));
  EXPECT_EQ(dialog.NameLabel()->text(), QString("Dialing 'Office'"));
  EXPECT_EQ(HungUp(), std::vector<platform::HRASCONN>{100});
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), QString("Waiting for 1 second...")), statuses.end());
  EXPECT_EQ(statuses.back(), QString("Connected"));
  EXPECT_FALSE(dialog.CancelButton()->isEnabled());
}

TEST_F(RasDialog, EscWhileDiallingHangsUpAndClosesCancelled) {
  fake_->Attempts = {{{0, 0}}};  // the service never reports the end of the attempt
  TfrmRAS dialog;
  dialog.Dialer().EntryName = "Office";
  dialog.Dialer().RedialCount = 5;
  QTimer::singleShot(0, [&] {
    ASSERT_TRUE(WaitFor([&] { return dialog.StatusLabel()->text() == "Opening Port"; }));
    QTest::keyClick(&dialog, Qt::Key_Escape);
  });
  EXPECT_EQ(dialog.exec(), kDialFailed);
  EXPECT_EQ(dialog.StatusLabel()->text(), QString("Canceled"));
  EXPECT_EQ(HungUp(), std::vector<platform::HRASCONN>{100});
  // Notifications after the close reach nobody.
  RasDialNotify(platform::WM_RASDIALEVENT, platform::kRasConnected, 0);
  QApplication::processEvents();
  EXPECT_EQ(dialog.StatusLabel()->text(), QString("Canceled"));
}

TEST_F(RasDialog, OptionsListTheEntriesOnlyWhenDialUpIsThere) {
  {
    std::lock_guard<std::mutex> guard(fake_->Lock);
    fake_->Entries = {"Office", "Mobile"};
  }
  TfrmOption dialog;
  dialog.Options.EnableDialUp = 1;
  dialog.Options.DialupName = "mobile";
  dialog.LoadControls();
  auto* combo = dialog.findChild<QComboBox*>("cbDUName");
  ASSERT_NE(combo, nullptr);
  ASSERT_EQ(combo->count(), 2);
  EXPECT_EQ(combo->itemText(0), QString("Office"));
  EXPECT_EQ(combo->currentText(), QString("Mobile"));
  EXPECT_TRUE(dialog.findChild<QCheckBox*>("cbDialUp")->isEnabled());

  // A stored entry the phone book no longer has is shown as missing, and
  // kept with its login unless another is picked.
  TfrmOption gone;
  gone.Options.EnableDialUp = 1;
  gone.Options.DialupName = "Stick";
  gone.Options.DialupUser = "carol";
  gone.LoadControls();
  auto* goneCombo = gone.findChild<QComboBox*>("cbDUName");
  ASSERT_EQ(goneCombo->count(), 3);
  EXPECT_EQ(goneCombo->currentText(), QString("Stick (missing)"));
  EXPECT_EQ(gone.Form().DialupName, "Stick");
  TJXoptions saved = gone.Options;
  SaveOptionsForm(gone.Form(), saved);
  EXPECT_EQ(saved.DialupName, "Stick");
  EXPECT_EQ(saved.DialupUser, "carol");
  goneCombo->activated(0);
  EXPECT_EQ(gone.Form().DialupName, "Office");
  EXPECT_EQ(gone.Form().DialupUser, "");

  // No entry to dial, or no service: dial-up cannot be enabled.
  {
    std::lock_guard<std::mutex> guard(fake_->Lock);
    fake_->Entries.clear();
  }
  TfrmOption empty;
  empty.LoadControls();
  EXPECT_FALSE(empty.RasAvailable);
  EXPECT_FALSE(empty.findChild<QCheckBox*>("cbDialUp")->isEnabled());
  platform::UnloadRasApi();
  platform::SetRasLibraryPath(QUARRION_FAKE_RAS_PARTIAL);
  TfrmOption without;
  without.LoadControls();
  EXPECT_FALSE(without.RasAvailable);
  EXPECT_FALSE(without.findChild<QCheckBox*>("cbDialUp")->isEnabled());
}

// Our library over a fake NetworkManager client lists its profiles.
TEST(RasDialogNmcli, OptionsListTheClientsProfiles) {
  EnsureTestApp();
  testsupport::TFakeNmcli nmcli;
  nmcli.Write("profiles.json", R"([{"name":"Wired","uuid":"u-eth","type":"802-3-ethernet"},
                                   {"name":"Office VPN","uuid":"u-vpn","type":"vpn"},
                                   {"name":"Stick","uuid":"u-gsm","type":"gsm"}])");
  platform::SetRasLibraryPath(QUARRION_RAS_LIBRARY);
  platform::UnloadRasApi();
  TfrmOption dialog;
  dialog.LoadControls();
  auto* combo = dialog.findChild<QComboBox*>("cbDUName");
  ASSERT_EQ(combo->count(), 2);
  EXPECT_EQ(combo->itemText(0), QString("Office VPN"));
  EXPECT_EQ(combo->itemText(1), QString("Stick"));
  platform::UnloadRasApi();
  platform::SetRasLibraryPath("");
}

// The window's whole road: a run set to dial first shows the dialog, dials
// the profile, mirrors the site and, told to disconnect when done, counts
// down and hangs the connection up.
TEST(RasDialogNmcli, ARunDialsFirstAndHangsUpAfterwards) {
  EnsureTestApp();
  testsupport::TNginx nginx = testsupport::StartNginx();
  ASSERT_TRUE(nginx.process) << nginx.error;
  std::ofstream(nginx.SiteDir() + "/index.html") << "<a href=a.html>a</a>";
  std::ofstream(nginx.SiteDir() + "/a.html") << "a";

  testsupport::TFakeNmcli nmcli;
  nmcli.WriteWiredAndVpn();
  platform::SetRasLibraryPath(QUARRION_RAS_LIBRARY);
  platform::UnloadRasApi();

  testsupport::TScratchDir scratch;
  {
    TTestWindow window;
    window.show();
    TCrawlController& c = window.Controller();
    c.ProgramOptions.DownloadDelay = 0;
    c.ProgramOptions.EnableDialUp = 1;
    c.ProgramOptions.DialupName = "Office VPN";
    c.ProgramOptions.DialupUser = "carol";
    c.ProgramOptions.DialupPass = "hunter2";
    c.ProgramOptions.DialupRedial = 1;
    c.ProgramOptions.DialupRedialTimes = 2;
    c.ProgramOptions.DialupDelay = 1;
    c.ProgramOptions.Disconnect = 1;
    c.ApplyOptions();
    ASSERT_TRUE(CreateTestProject(window, "dialled", scratch.Path() + "/",
                                  "http://127.0.0.1:" + std::to_string(nginx.port) + "/index.html"));

    QString dialTitle;
    auto dialShown = WhenShown<TfrmRAS>([&](TfrmRAS* d) {
      dialTitle = d->windowTitle();
      // Left alone: it closes by itself once connected.
      ASSERT_TRUE(WaitFor([&] { return !d->isVisible(); }));
    });
    window.Action(TActionId::ProjectDownloadStart)->trigger();
    EXPECT_TRUE(*dialShown);
    EXPECT_EQ(dialTitle, QString("Attempt 1 of 2"));
    EXPECT_NE(nmcli.Active().find("u-vpn"), std::string::npos);
    EXPECT_EQ(nmcli.PasswordFiles(),
              (std::vector<std::vector<std::string>>{{"600", "vpn.secrets.password:hunter2\\n"}}));

    auto countdownShown = WhenShown<TfrmAuto>([](TfrmAuto* d) { d->done(kResultOk); });
    ASSERT_TRUE(WaitFor([&] { return c.ProjectState == kStateComplete && *countdownShown; }, 30000));
    ASSERT_TRUE(WaitFor([&] { return nmcli.Active().find("u-vpn") == std::string::npos; }));
    EXPECT_EQ(c.DownloadList.Count(), 2u);
    const auto calls = nmcli.Calls();
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"connection", "down", "uuid", "u-vpn"}));
  }
  platform::UnloadRasApi();
  platform::SetRasLibraryPath("");
}

// The entry a run was set to dial was removed from NetworkManager: the run
// says it is gone, activates nothing and leaves the project as it was.
TEST(RasDialogNmcli, ARunWhoseEntryIsGoneReportsItAndDialsNothing) {
  EnsureTestApp();
  testsupport::TFakeNmcli nmcli;
  nmcli.Write("profiles.json", R"([{"name":"Wired","uuid":"u-eth","type":"802-3-ethernet","device":"eth0"},
                                   {"name":"Stick","uuid":"u-gsm","type":"gsm"}])");
  nmcli.Write("active.json", R"({"u-eth":{"state":"activated","default":true}})");
  platform::SetRasLibraryPath(QUARRION_RAS_LIBRARY);
  platform::UnloadRasApi();
  testsupport::TScratchDir scratch;
  {
    TTestWindow window;
    window.show();
    TCrawlController& c = window.Controller();
    c.ProgramOptions.EnableDialUp = 1;
    c.ProgramOptions.DialupName = "Office VPN";
    c.ApplyOptions();
    ASSERT_TRUE(CreateTestProject(window, "undialled", scratch.Path() + "/", "http://127.0.0.1:1/"));

    QString response, title;
    auto dialShown = WhenShown<TfrmRAS>([&](TfrmRAS* d) {
      // Read while it is up: it closes by itself a moment after saying why.
      EXPECT_TRUE(WaitFor([&] { return !d->ResponseLabel()->text().isEmpty(); }));
      response = d->ResponseLabel()->text();
      title = d->windowTitle();
    });
    window.Action(TActionId::ProjectDownloadStart)->trigger();
    EXPECT_TRUE(*dialShown);
    EXPECT_EQ(response, QString("623 There is no network connection of that name."));
    EXPECT_EQ(title, QString("Dial-up Connection"));  // no attempt was made
    EXPECT_EQ(window.Messages, std::vector<std::string>{std::string(kNoConnectionText)});
    EXPECT_EQ(c.ProjectState, kStateReady);
    EXPECT_EQ(c.ProgramOptions.DialupName, "Office VPN");
    for (const std::vector<std::string>& call : nmcli.Calls())
      EXPECT_EQ(std::find(call.begin(), call.end(), "up"), call.end());
  }
  platform::UnloadRasApi();
  platform::SetRasLibraryPath("");
}

}  // namespace
}  // namespace quarrion
