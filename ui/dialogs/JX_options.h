// The options dialog: the program-wide options on six tabs. The caller fills
// Options, runs exec() and, on 1 (OK), takes Options back; 2 is Cancel.
#pragma once

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "foundation/JX_types.h"
#include "ui/dialogs/OptionsModel.h"

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QRadioButton;
class QTabWidget;
class QWidget;

namespace quarrion {

class TNumberEdit;
class TColorPanel;

class TfrmOption : public QDialog {
  Q_OBJECT

 public:
  explicit TfrmOption(QWidget* parent = nullptr);

  TJXoptions Options;
  // What "Find" reads; the system's setting unless a test answers.
  std::function<std::string()> ProxySetting;
  // Whether dial-up can be used (services bound, an entry to dial), and the
  // phone-book entries; read from the dial-up services when the dialog is made.
  bool RasAvailable = false;
  std::vector<std::string> DialEntries;

  // Loads the controls from Options, then runs the dialog: 1 OK, 2 Cancel.
  int exec() override;
  void reject() override;

  QTabWidget* Tabs() const { return tabs_; }
  // The current state of the controls.
  TOptionsForm Form() const;
  void LoadControls();
  void FindProxy(int which);

 private:
  void UpdateEnabling();
  void Accept();
  void Browse();
  void UpdateFreeSpace();

  TOptionsForm form_;
  QTabWidget* tabs_ = nullptr;
  TNumberEdit *eNumConnection_, *eTimeOut_, *eDelay_, *eRetry_, *eSplit_, *ePart_;
  QCheckBox *cbRetry_, *cbCookies_, *cbSplit_;
  QWidget* pC0_;
  QRadioButton *rbIdentify1_, *rbIdentify2_;
  QComboBox* cbIdentify_;
  QLineEdit* eIdentify_;
  QCheckBox *cbDialUp_, *cbDURedial_;
  QWidget* pC1_;
  QComboBox* cbDUName_;
  QLineEdit *eDUUsername_, *eDUPassword_;
  TNumberEdit *eDURedial_, *eDUDelay_;
  QLabel* lTimes_;
  QCheckBox *cbDisconnect_, *cbDisconnectAt_, *cbExit_, *cbShutdown_;
  QDateTimeEdit* dtDisconnect_;
  QCheckBox *cbHttpProxy_, *cbFtpProxy_, *cbFtpPasv_;
  QWidget *pC2_, *pC3_;
  QLineEdit *eHttpProxyName_, *eHttpProxyUsername_, *eHttpProxyPassword_;
  QLineEdit *eFtpProxyName_, *eFtpProxyUsername_, *eFtpProxyPassword_;
  TNumberEdit *eHttpProxyPort_, *eFtpProxyPort_;
  QLineEdit *eDirectory_, *eFreeSpace_, *eDefFilename_;
  TNumberEdit* eFreeLimit_;
  QCheckBox* cbFileStamp_;
  TNumberEdit *eMaxRate_, *eBarWidth_;
  TColorPanel *pBk1_, *pBk2_, *pBC_;
  QComboBox *cbStyle_, *cbChartDir_;
};

}  // namespace quarrion
