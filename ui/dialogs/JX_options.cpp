/*
 * Builds the options dialog on six tabs and moves values between its controls and a TOptionsForm.
 * exec() calls LoadControls, which turns Options into form_ through LoadOptionsForm and fills the
 * controls from it. Form() copies form_ and overlays the controls' current values, so fields with
 * no control keep what was loaded or what a dial-up pick put there. OK runs Accept, which writes
 * Form() back into Options with SaveOptionsForm. UpdateEnabling works out which controls are
 * enabled each time a checkbox or the first identify radio button toggles.
 */
#include "ui/dialogs/JX_options.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "engine/DialUp.h"
#include "engine/ICrawlView.h"
#include "foundation/JX_utilities.h"
#include "platform/DateTime.h"
#include "platform/ProxySetting.h"
#include "ui/dialogs/DialogParts.h"
#include "ui/dialogs/FolderPicker.h"

namespace quarrion {
namespace {

// The box gets no parent here; the tab's layout adopts it into the tab page in addWidget.
QGroupBox* Panel(QVBoxLayout* tab, const QString& title) {
  auto* box = new QGroupBox(title);
  tab->addWidget(box);
  return box;
}

QLineEdit* Edit(QWidget* parent, const QString& name) {
  auto* edit = new QLineEdit(parent);
  edit->setAccessibleName(name);
  return edit;
}

// range is a {min, max} pair from options_range, handed on to TNumberEdit with the decimal flag.
TNumberEdit* Number(QWidget* parent, const QString& name, const int32_t (&range)[2], bool decimal = false) {
  auto* edit = new TNumberEdit(range[0], range[1], decimal, parent);
  edit->setAccessibleName(name);
  edit->setMaximumWidth(80);
  return edit;
}

// A row of widgets (labels given as text) with a stretch after them.
QWidget* Row(QWidget* parent, std::initializer_list<QWidget*> widgets) {
  // Zero margins keep the row aligned with plain fields in the same form, and the trailing stretch
  // keeps its widgets at their natural width on the left.
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  for (QWidget* w : widgets) layout->addWidget(w);
  layout->addStretch(1);
  return row;
}

}  // namespace

// FindProxy calls ProxySetting for the text it searches; it starts as the system's proxy setting.
TfrmOption::TfrmOption(QWidget* parent) : QDialog(parent), ProxySetting(&platform::SystemProxyServer) {
  setWindowTitle("Options");
  const TDialogFrame frame = MakeDialogFrame(this);
  QVBoxLayout* outer = frame.Body;
  tabs_ = new QTabWidget(this);
  // Every tab caption in sight, as on a dialog of fixed size.
  tabs_->setUsesScrollButtons(false);
  outer->addWidget(tabs_);
  // Each tab is a plain page with a vertical layout, which is returned for the block that fills
  // it.
  const auto page = [this](const QString& caption) {
    auto* w = new QWidget(tabs_);
    auto* layout = new QVBoxLayout(w);
    tabs_->addTab(w, caption);
    return layout;
  };

  // Connection.
  {
    QVBoxLayout* tab = page("Connection");
    QGroupBox* settings = Panel(tab, "Internet connection settings");
    auto* form = new QFormLayout(settings);
    eNumConnection_ = Number(settings, "Number of Thread:", options_range::NumConnection);
    eTimeOut_ = Number(settings, "Timeout:", options_range::Seconds);
    eDelay_ = Number(settings, "Delay Between Download:", options_range::Seconds);
    form->addRow("Number of Thread:", eNumConnection_);
    form->addRow("Timeout:", Row(settings, {eTimeOut_, new QLabel("seconds")}));
    form->addRow("Delay Between Download:", Row(settings, {eDelay_, new QLabel("seconds")}));
    cbRetry_ = new QCheckBox("Number of Retries", settings);
    pC0_ = new QWidget(settings);
    auto* retryRow = new QHBoxLayout(pC0_);
    retryRow->setContentsMargins(0, 0, 0, 0);
    eRetry_ = Number(pC0_, "Number of Retries", options_range::Seconds);
    retryRow->addWidget(eRetry_);
    retryRow->addStretch(1);
    // The count sits inside pC0_ so UpdateEnabling can switch the whole row with one call.
    form->addRow(cbRetry_, pC0_);
    cbCookies_ = new QCheckBox("Use Cookies", settings);
    form->addRow(cbCookies_);
    // The split of big files is not offered; its boxes only carry the value.
    cbSplit_ = new QCheckBox(settings);
    cbSplit_->setAccessibleName("Split");
    cbSplit_->hide();
    eSplit_ = Number(settings, "Split size", options_range::Split);
    eSplit_->hide();
    ePart_ = Number(settings, "Parts", options_range::Part);
    ePart_->hide();

    QGroupBox* agent = Panel(tab, "Agent identification");
    auto* grid = new QFormLayout(agent);
    rbIdentify1_ = new QRadioButton("Identify As", agent);
    cbIdentify_ = new QComboBox(agent);
    cbIdentify_->setAccessibleName("Identify As");
    // The list order fixes the meaning of IdentifyIndex: the stored index selects the entry at
    // that position.
    for (const char* name : IdentifyAsNames) cbIdentify_->addItem(name);
    // Both radio buttons have the same parent, so Qt keeps them exclusive: checking one unchecks
    // the other.
    rbIdentify2_ = new QRadioButton("Identification", agent);
    eIdentify_ = Edit(agent, "Identification");
    grid->addRow(rbIdentify1_, cbIdentify_);
    grid->addRow(rbIdentify2_, eIdentify_);
    tab->addStretch(1);
  }
  // Dial up.
  {
    QVBoxLayout* tab = page("Dial up");
    QGroupBox* box = Panel(tab, "Dialup When Downloading");
    auto* column = new QVBoxLayout(box);
    cbDialUp_ = new QCheckBox("Enable", box);
    cbDialUp_->setObjectName("cbDialUp");
    column->addWidget(cbDialUp_);
    pC1_ = new QWidget(box);
    column->addWidget(pC1_);
    auto* form = new QFormLayout(pC1_);
    cbDUName_ = new QComboBox(pC1_);
    cbDUName_->setObjectName("cbDUName");
    cbDUName_->setAccessibleName("Connection Name:");
    eDUUsername_ = Edit(pC1_, "Username:");
    eDUPassword_ = Edit(pC1_, "Password:");
    eDUPassword_->setEchoMode(QLineEdit::Password);
    cbDURedial_ = new QCheckBox("Redial When Broken:", pC1_);
    eDURedial_ = Number(pC1_, "times", options_range::DialUp);
    lTimes_ = new QLabel("times", pC1_);
    // Their own rule enables these two.
    eDURedial_->setProperty("helpContext", 1);
    lTimes_->setProperty("helpContext", 1);
    eDUDelay_ = Number(pC1_, "Delay Between Attempts:", options_range::DialUp);
    form->addRow("Connection Name:", cbDUName_);
    form->addRow("Username:", eDUUsername_);
    form->addRow("Password:", eDUPassword_);
    form->addRow(cbDURedial_, Row(pC1_, {eDURedial_, lTimes_}));
    form->addRow("Delay Between Attempts:", Row(pC1_, {eDUDelay_, new QLabel("seconds")}));
    // activated fires only on a user pick, not on the setCurrentIndex in LoadControls. form_ is
    // first refreshed from every control, so edits on other tabs survive, and ChangeDialupEntry
    // then moves it to the new entry.
    connect(cbDUName_, &QComboBox::activated, this, [this](int index) {
      // Picking another entry drops the login of the one before.
      form_ = Form();
      // The item data holds the plain entry name, while the visible text may be the marked-missing
      // form.
      ChangeDialupEntry(form_, StdStr(cbDUName_->itemData(index).toString()));
      eDUUsername_->setText(QStr(form_.DialupUser));
      eDUPassword_->setText(QStr(form_.DialupPass));
    });
    tab->addStretch(1);
  }
  // Disconnection and exit.
  {
    QVBoxLayout* tab = page("Disconnection && Exit");
    QGroupBox* disconnection = Panel(tab, "Disconnection");
    auto* column = new QVBoxLayout(disconnection);
    cbDisconnect_ = new QCheckBox("Disconnect when all downloads are complete", disconnection);
    cbDisconnectAt_ = new QCheckBox("Disconnect at", disconnection);
    dtDisconnect_ = new QDateTimeEdit(disconnection);
    dtDisconnect_->setAccessibleName("Disconnect at");
    // Only the time is shown, but the whole date and time is loaded and read back.
    dtDisconnect_->setDisplayFormat("h:mm AP");
    column->addWidget(cbDisconnect_);
    column->addWidget(Row(disconnection, {cbDisconnectAt_, dtDisconnect_}));
    QGroupBox* exitBox = Panel(tab, "Program Exit");
    auto* exitColumn = new QVBoxLayout(exitBox);
    cbExit_ = new QCheckBox("Exit program when all downloads are complete", exitBox);
    cbShutdown_ = new QCheckBox("Shutdown system after program exit", exitBox);
    exitColumn->addWidget(cbExit_);
    exitColumn->addWidget(cbShutdown_);
    tab->addStretch(1);
  }
  // Proxy server.
  {
    QVBoxLayout* tab = page("Proxy Server");
    // The lambda stores each new widget through the reference parameters into the member pointers.
    // which is 1 for HTTP and 2 for FTP; it picks the object-name prefix and tells FindProxy which
    // boxes to fill.
    const auto proxyPanel = [&](const QString& title, QCheckBox*& enable, QWidget*& panel, QLineEdit*& name,
                                TNumberEdit*& port, QLineEdit*& user, QLineEdit*& pass, int which) {
      QGroupBox* box = Panel(tab, title);
      auto* column = new QVBoxLayout(box);
      enable = new QCheckBox("Enable", box);
      column->addWidget(enable);
      panel = new QWidget(box);
      column->addWidget(panel);
      auto* form = new QFormLayout(panel);
      name = Edit(panel, "Address");
      port = Number(panel, "Port", options_range::ProxyPort);
      user = Edit(panel, "Username");
      pass = Edit(panel, "Password");
      pass->setEchoMode(QLineEdit::Password);
      // For example which 2 gives the names cbFtpProxy, eFtpProxyName, eFtpProxyPort and bFindFtp.
      const QString kind = which == 1 ? "Http" : "Ftp";
      enable->setObjectName("cb" + kind + "Proxy");
      name->setObjectName("e" + kind + "ProxyName");
      port->setObjectName("e" + kind + "ProxyPort");
      auto* find = new QPushButton("Find", panel);
      find->setObjectName("bFind" + kind);
      find->setProperty("tag", which);
      connect(find, &QPushButton::clicked, this, [this, which] { FindProxy(which); });
      form->addRow("Address", Row(panel, {name, find}));
      form->addRow("Port", port);
      form->addRow("Username", user);
      form->addRow("Password", pass);
      // The group's column is returned so the caller can add more under the FTP panel.
      return column;
    };
    proxyPanel("HTTP Proxy", cbHttpProxy_, pC2_, eHttpProxyName_, eHttpProxyPort_, eHttpProxyUsername_,
               eHttpProxyPassword_, 1);
    QVBoxLayout* ftp = proxyPanel("FTP Proxy", cbFtpProxy_, pC3_, eFtpProxyName_, eFtpProxyPort_,
                                  eFtpProxyUsername_, eFtpProxyPassword_, 2);
    // Added to the group's column rather than to pC3_, so disabling the FTP panel leaves this
    // checkbox usable.
    cbFtpPasv_ = new QCheckBox("Use PASV mode for FTP download");
    ftp->addWidget(cbFtpPasv_);
    tab->addStretch(1);
  }
  // Files and directories.
  {
    QVBoxLayout* tab = page("Files && Directories");
    QGroupBox* dir = Panel(tab, "Default Download Directory");
    auto* dirRow = new QHBoxLayout(dir);
    eDirectory_ = Edit(dir, "Default Download Directory");
    // Read-only, so only Browse changes the directory.
    eDirectory_->setReadOnly(true);
    auto* browse = new QPushButton("Browse", dir);
    connect(browse, &QPushButton::clicked, this, &TfrmOption::Browse);
    dirRow->addWidget(eDirectory_, 1);
    dirRow->addWidget(browse);
    eFreeSpace_ = Edit(dir, "Free space");
    eFreeSpace_->setReadOnly(true);
    // Never shown, yet UpdateFreeSpace keeps its text current.
    eFreeSpace_->hide();
    QGroupBox* space = Panel(tab, "Disk Space");
    auto* spaceForm = new QFormLayout(space);
    eFreeLimit_ = Number(space, "Disk free space limit:", options_range::FreeLimit);
    spaceForm->addRow("Disk free space limit:", Row(space, {eFreeLimit_, new QLabel("MB")}));
    QGroupBox* stamp = Panel(tab, "File Stamp");
    auto* stampColumn = new QVBoxLayout(stamp);
    cbFileStamp_ = new QCheckBox("Get File Date Time from Server", stamp);
    stampColumn->addWidget(cbFileStamp_);
    QGroupBox* name = Panel(tab, "Default Filename");
    auto* nameForm = new QFormLayout(name);
    eDefFilename_ = Edit(name, "Default page filename if not defined:");
    nameForm->addRow("Default page filename if not defined:", eDefFilename_);
    tab->addStretch(1);
  }
  // Graph.
  {
    QVBoxLayout* tab = page("Graph");
    QGroupBox* box = Panel(tab, "Graphics Display");
    auto* form = new QFormLayout(box);
    // The decimal flag lets this box take fractional rates; its value travels as text in MaxRate.
    eMaxRate_ = Number(box, "Maximum Display:", options_range::MaxRate, true);
    form->addRow("Maximum Display:", Row(box, {eMaxRate_, new QLabel("KB/sec")}));
    pBk1_ = new TColorPanel("Background Color:", box);
    pBk2_ = new TColorPanel("to", box);
    form->addRow("Background Color:", Row(box, {pBk1_, new QLabel("to"), pBk2_}));
    pBC_ = new TColorPanel("Bar Color:", box);
    form->addRow("Bar Color:", Row(box, {pBC_}));
    cbStyle_ = new QComboBox(box);
    cbStyle_->setAccessibleName("Bar Color Style:");
    // BarStyle is the row index, so 0 is Solid and 1 Gradient; the same holds for ChartDirection
    // below.
    cbStyle_->addItems({"Solid", "Gradient"});
    form->addRow("Bar Color Style:", cbStyle_);
    eBarWidth_ = Number(box, "Bar Width:", options_range::BarWidth);
    form->addRow("Bar Width:", eBarWidth_);
    cbChartDir_ = new QComboBox(box);
    cbChartDir_->setAccessibleName("Chart Direction:");
    cbChartDir_->addItems({"Left To Right", "Right To Left"});
    form->addRow("Chart Direction:", cbChartDir_);
    tab->addStretch(1);
  }

  QHBoxLayout* buttons = frame.Buttons;
  QPushButton* ok = AddDialogButtons(this, buttons);
  connect(ok, &QPushButton::clicked, this, &TfrmOption::Accept);
  // Toggles fired while LoadControls is still setting boxes run UpdateEnabling on half-loaded
  // controls; the call at the end of LoadControls settles them.
  for (QCheckBox* box : {cbRetry_, cbDialUp_, cbDURedial_, cbDisconnectAt_, cbHttpProxy_, cbFtpProxy_}) {
    connect(box, &QCheckBox::toggled, this, &TfrmOption::UpdateEnabling);
  }
  // Only the first radio button is connected: an exclusive switch changes both buttons, so this
  // one toggles either way.
  connect(rbIdentify1_, &QRadioButton::toggled, this, &TfrmOption::UpdateEnabling);
  tabs_->setCurrentIndex(0);

  // Dial-up availability and the entry list are read once here and reused by every later exec().
  RasAvailable = DialUpServiceAvailable(&DialEntries);
}

void TfrmOption::LoadControls() {
  // LoadOptionsForm also gets the current time and the dial-up state read at construction; form_
  // is kept as the base for Form() and UpdateEnabling.
  form_ = LoadOptionsForm(Options, platform::Now(), RasAvailable, DialEntries);
  const TOptionsForm& f = form_;
  eNumConnection_->SetValue(f.NumConnection);
  eTimeOut_->SetValue(f.TimeOut);
  eDelay_->SetValue(f.Delay);
  cbRetry_->setChecked(f.Retry);
  eRetry_->SetValue(f.RetryTimes);
  cbCookies_->setChecked(f.Cookies);
  cbSplit_->setChecked(f.SplitChecked);
  // These fields travel as text, so the stored text is shown as it is instead of going through
  // SetValue.
  eSplit_->setText(QStr(f.SplitText));
  rbIdentify1_->setChecked(f.IdentifyPreset);
  rbIdentify2_->setChecked(!f.IdentifyPreset);
  cbIdentify_->setCurrentIndex(f.IdentifyIndex);
  eIdentify_->setText(QStr(f.Identification));
  cbDialUp_->setChecked(f.DialUp);
  // Cleared first, so a second exec() does not add the entries twice.
  cbDUName_->clear();
  for (const std::string& entry : f.DialupEntries) cbDUName_->addItem(QStr(entry), QStr(entry));
  // The entry is added with the text colour of disabled widgets, so it looks unavailable.
  if (f.DialupMissing) {
    // Still what a run would dial, so it is shown, and shown as gone.
    cbDUName_->addItem(QStr(MissingDialupEntryText(f.DialupName)), QStr(f.DialupName));
    cbDUName_->setItemData(cbDUName_->count() - 1, palette().color(QPalette::Disabled, QPalette::Text),
                           Qt::ForegroundRole);
  }
  // The match is on the plain name: with entries A and B and a missing C, C is the third item and
  // index 2 is selected; a name with no item gives -1, which leaves nothing selected.
  cbDUName_->setCurrentIndex(cbDUName_->findData(QStr(f.DialupName)));
  eDUUsername_->setText(QStr(f.DialupUser));
  eDUPassword_->setText(QStr(f.DialupPass));
  cbDURedial_->setChecked(f.Redial);
  eDURedial_->setText(QStr(f.RedialText));
  eDUDelay_->setText(QStr(f.DialupDelayText));
  cbDisconnect_->setChecked(f.Disconnect);
  cbDisconnectAt_->setChecked(f.DisconnectAt);
  dtDisconnect_->setDateTime(ToQDateTime(f.DisconnectTime));
  cbExit_->setChecked(f.Exit);
  cbShutdown_->setChecked(f.Shutdown);
  cbHttpProxy_->setChecked(f.HttpProxy);
  eHttpProxyName_->setText(QStr(f.HttpName));
  eHttpProxyPort_->setText(QStr(f.HttpPort));
  eHttpProxyUsername_->setText(QStr(f.HttpUser));
  eHttpProxyPassword_->setText(QStr(f.HttpPass));
  cbFtpProxy_->setChecked(f.FtpProxy);
  eFtpProxyName_->setText(QStr(f.FtpName));
  eFtpProxyPort_->setText(QStr(f.FtpPort));
  eFtpProxyUsername_->setText(QStr(f.FtpUser));
  eFtpProxyPassword_->setText(QStr(f.FtpPass));
  cbFtpPasv_->setChecked(f.FtpPasv);
  eDirectory_->setText(QStr(f.Directory));
  eFreeLimit_->SetValue(f.FreeLimit);
  cbFileStamp_->setChecked(f.FileStamp);
  eDefFilename_->setText(QStr(f.DefaultFilename));
  eMaxRate_->setText(QStr(f.MaxRate));
  pBk1_->SetColor(f.BackColor1);
  pBk2_->SetColor(f.BackColor2);
  pBC_->SetColor(f.BarColor);
  cbStyle_->setCurrentIndex(f.BarStyle);
  eBarWidth_->SetValue(f.BarWidth);
  cbChartDir_->setCurrentIndex(f.ChartDirection);
  UpdateFreeSpace();
  // Run last, once every control holds its loaded value.
  UpdateEnabling();
}

TOptionsForm TfrmOption::Form() const {
  // Starting from form_ carries every field with no control; the dial-up entry name, for one,
  // changes only through the activated handler above.
  TOptionsForm f = form_;
  f.NumConnection = eNumConnection_->Value();
  f.TimeOut = eTimeOut_->Value();
  f.Delay = eDelay_->Value();
  f.Retry = cbRetry_->isChecked();
  f.RetryTimes = eRetry_->Value();
  f.Cookies = cbCookies_->isChecked();
  f.SplitChecked = cbSplit_->isChecked();
  f.SplitText = StdStr(eSplit_->text());
  f.IdentifyPreset = rbIdentify1_->isChecked();
  // currentIndex() is -1 when nothing is selected; that case is stored as 0.
  f.IdentifyIndex = std::max(0, cbIdentify_->currentIndex());
  f.Identification = StdStr(eIdentify_->text());
  f.DialUp = cbDialUp_->isChecked();
  f.DialupUser = StdStr(eDUUsername_->text());
  f.DialupPass = StdStr(eDUPassword_->text());
  f.Redial = cbDURedial_->isChecked();
  f.RedialText = StdStr(eDURedial_->text());
  f.DialupDelayText = StdStr(eDUDelay_->text());
  f.Disconnect = cbDisconnect_->isChecked();
  f.DisconnectAt = cbDisconnectAt_->isChecked();
  f.DisconnectTime = FromQDateTime(dtDisconnect_->dateTime());
  f.Exit = cbExit_->isChecked();
  f.Shutdown = cbShutdown_->isChecked();
  f.HttpProxy = cbHttpProxy_->isChecked();
  f.HttpName = StdStr(eHttpProxyName_->text());
  f.HttpPort = StdStr(eHttpProxyPort_->text());
  f.HttpUser = StdStr(eHttpProxyUsername_->text());
  f.HttpPass = StdStr(eHttpProxyPassword_->text());
  f.FtpProxy = cbFtpProxy_->isChecked();
  f.FtpName = StdStr(eFtpProxyName_->text());
  f.FtpPort = StdStr(eFtpProxyPort_->text());
  f.FtpUser = StdStr(eFtpProxyUsername_->text());
  f.FtpPass = StdStr(eFtpProxyPassword_->text());
  f.FtpPasv = cbFtpPasv_->isChecked();
  f.Directory = StdStr(eDirectory_->text());
  f.FreeLimit = eFreeLimit_->Value();
  f.FileStamp = cbFileStamp_->isChecked();
  f.DefaultFilename = StdStr(eDefFilename_->text());
  f.MaxRate = StdStr(eMaxRate_->text());
  f.BackColor1 = pBk1_->Color();
  f.BackColor2 = pBk2_->Color();
  f.BarColor = pBC_->Color();
  f.BarStyle = cbStyle_->currentIndex();
  f.BarWidth = eBarWidth_->Value();
  f.ChartDirection = cbChartDir_->currentIndex();
  return f;
}

void TfrmOption::UpdateEnabling() {
  // Only the switches that can change enabling are read from the controls; the rest comes from
  // form_.
  TOptionsForm f = form_;
  f.Retry = cbRetry_->isChecked();
  f.IdentifyPreset = rbIdentify1_->isChecked();
  f.DialUp = cbDialUp_->isChecked();
  f.Redial = cbDURedial_->isChecked();
  f.DisconnectAt = cbDisconnectAt_->isChecked();
  f.HttpProxy = cbHttpProxy_->isChecked();
  f.FtpProxy = cbFtpProxy_->isChecked();
  const TOptionsEnabling e = OptionsEnabling(f);
  pC0_->setEnabled(e.RetryCount);
  cbIdentify_->setEnabled(e.IdentifyList);
  eIdentify_->setEnabled(e.Identification);
  // Even the dial-up Enable box itself follows a rule from OptionsEnabling.
  cbDialUp_->setEnabled(e.DialUpEnable);
  pC1_->setEnabled(e.DialUpPanel);
  // The count and its "times" label are switched together.
  eDURedial_->setEnabled(e.RedialTimes);
  lTimes_->setEnabled(e.RedialTimes);
  dtDisconnect_->setEnabled(e.DisconnectPicker);
  pC2_->setEnabled(e.HttpPanel);
  pC3_->setEnabled(e.FtpPanel);
}

void TfrmOption::FindProxy(int which) {
  // With no ProxySetting the search gets an empty string.
  const auto found = quarrion::FindProxy(ProxySetting ? ProxySetting() : std::string(), which);
  // Nothing found: a warning is shown and the boxes keep their text.
  if (!found) {
    QMessageBox::warning(this, QStr(std::string(kFindProxyCaption)), QStr(std::string(kFindProxyFailed)));
    return;
  }
  (which == 2 ? eFtpProxyName_ : eHttpProxyName_)->setText(QStr(found->Host));
  (which == 2 ? eFtpProxyPort_ : eHttpProxyPort_)->setText(QStr(found->Port));
}

void TfrmOption::Browse() {
  std::string folder = StdStr(eDirectory_->text());
  // SelectFolder starts from the current text and writes the choice back into folder; false means
  // no choice, so nothing changes.
  if (!SelectFolder("Select download directory", folder, this)) return;
  eDirectory_->setText(QStr(folder));
  UpdateFreeSpace();
}

void TfrmOption::UpdateFreeSpace() {
  const std::string folder = StdStr(eDirectory_->text());
  // An empty folder passes -1 instead of asking the disk.
  eFreeSpace_->setText(QStr(FreeSpaceText(folder, folder.empty() ? -1 : DiskFreeOf(folder))));
}

void TfrmOption::Accept() {
  // Options changes only on OK; Cancel leaves it as the caller set it.
  SaveOptionsForm(Form(), Options);
  done(kResultOk);
}

void TfrmOption::reject() {
  done(kResultCancel);
}

int TfrmOption::exec() {
  // Controls are reloaded on each run, so edits from a cancelled run do not carry over.
  LoadControls();
  return QDialog::exec();
}

}  // namespace quarrion
