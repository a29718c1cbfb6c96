// The new-project wizard: five pages of questions over a stacked widget.
// Finish fills WizardOptions and ends with 100 (download now), 101 (later)
// or 102 (advanced settings); Cancel and the close box give 2.
#pragma once

#include <QDialog>
#include <array>

#include "foundation/JX_types.h"
#include "ui/dialogs/ProjectSettingsModel.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QStackedWidget;

namespace quarrion {

class TfrmWizard : public QDialog {
  Q_OBJECT

 public:
  explicit TfrmWizard(QWidget* owner = nullptr);

  TJXprojectOption WizardOptions;
  // Whether the wizard shows at start; in before exec(), out after.
  bool ShowWizard = false;
  // Where the new project will be saved (the options' default folder, as
  // stored), for the check that its name fits there.
  std::string RootPath;

  int exec() override;
  void done(int result) override;
  bool ShowPage(int index);
  int Page() const { return wizardPage_; }

  QLineEdit* UrlEdit() const { return eUrl_; }
  QLineEdit* NameEdit() const { return eName_; }
  QPushButton* BackButton() const { return bBack_; }
  QPushButton* NextButton() const { return bNext_; }
  QLabel* TitleLabel() const { return pTitle_; }
  // The addresses under "Load only within the starting URL:" (0) and
  // "Load only from the starting server:" (1).
  QLabel* LoadLabel(int index) const { return index == 0 ? lLoad1_ : lLoad2_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void UrlExit();
  void UpdateButtons();
  void Next();
  void Back();
  void Finish();
  TWizardAnswers Answers() const;

  int wizardPage_ = 0;
  bool caretAtEnd_ = false;  // the address box's first focus keeps the caret at the end
  QLabel* pTitle_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QLineEdit* eUrl_ = nullptr;
  QLineEdit* eName_ = nullptr;
  QSpinBox* udLimit_ = nullptr;
  QRadioButton* rbType1_ = nullptr;
  QRadioButton* rbType2_ = nullptr;
  QWidget* p21_ = nullptr;
  std::array<QCheckBox*, 4> cbType_{};
  QLabel* lLoad1_ = nullptr;
  QLabel* lLoad2_ = nullptr;
  std::array<QRadioButton*, 3> rbLoad_{};
  QCheckBox* cbLoad4_ = nullptr;
  std::array<QRadioButton*, 3> rbNext_{};
  QPushButton* bBack_ = nullptr;
  QPushButton* bNext_ = nullptr;
  QPushButton* bCancel_ = nullptr;
  QCheckBox* cbShowWizard_ = nullptr;
};

}  // namespace quarrion
