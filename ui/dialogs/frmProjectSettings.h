// The project settings dialog: a tree of pages on the left, the page with a
// painted title on the right, "Save As Default", "Cancel", "Run Now" and
// "OK" below. New mode makes a project (OK 1, Run Now 6); edit mode changes
// the open one (OK 1). Cancel and the close box give 2.
#pragma once

#include <QDialog>
#include <QModelIndex>
#include <QWidget>
#include <array>
#include <vector>

#include "foundation/JX_types.h"
#include "ui/dialogs/ProjectSettingsModel.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QStackedWidget;
class QStandardItemModel;

namespace quarrion {

class TajTreeView;

// The gradient bar with the page's title in white over a black shadow.
class TTitleBar : public QWidget {
  Q_OBJECT
 public:
  explicit TTitleBar(QWidget* parent = nullptr);
  // Stores the text shown in the bar; Title returns it unchanged.
  void SetTitle(const QString& title);
  QString Title() const { return title_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString title_;
};

class TfrmNewProject : public QDialog {
  Q_OBJECT

 public:
  // isNew picks between the two modes; initialUrl is kept in initialUrl_.
  TfrmNewProject(QWidget* owner, const std::string& initialUrl, bool isNew);

  // Public so that callers can read or seed the project options around exec.
  TJXprojectOption Settings;

  // Overrides QDialog::exec so that work can run each time the dialog is shown, not only once at
  // construction.
  int exec() override;

  // For the tests: the controls by their roles.
  QLineEdit* NameEdit() const { return eProjectName_; }
  QLineEdit* UrlEdit() const { return eUrl_; }
  QLineEdit* FolderEdit() const { return eFolder_; }
  QPushButton* RunNowButton() const { return bRunNow_; }
  QPushButton* OkButton() const { return bOk_; }
  TajTreeView* PageTree() const { return pageTree_; }
  QStackedWidget* Pages() const { return pages_; }
  TTitleBar* TitleBar() const { return titleBar_; }
  // Declared out of line, unlike TTitleBar::Title, so its result need not be the stored bar text.
  QString Title() const;
  bool NameTyped() const { return nameTyped_; }

 protected:
  // Installed on child controls to intercept their events before they are delivered.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildProjectPage(QWidget* page);
  void BuildFileTypePage(QWidget* page);
  void BuildFilterPage(QWidget* page, bool include);
  void BuildConversionPage(QWidget* page);
  void BuildAdvancedPage(QWidget* page);
  void BuildLocationPage(QWidget* page);
  void BuildPageTree();
  void PageTreeChange(const QModelIndex& node);
  void LoadControls();
  // Const, so reading the controls into a form never changes the dialog's state.
  TProjectSettingsForm ReadControls() const;
  void UpdateEnabling();
  void UpdateNameFromUrl();
  void SelectCategory(int index);
  void CategoryChecked(int index);
  void ShowExtensions();
  void AddExtensionClick();
  void RemoveExtensionClick();
  void SetAllExtensions(bool on);
  void FilterAdd(bool include);
  void FilterRemove(bool include);
  void ShowSchedule();
  void EditSchedule();
  // Takes the dialog result code, such as 1 for OK or 6 for Run Now.
  void Accept(int result);

  std::string initialUrl_;
  bool isNew_;
  // Starts false; NameTyped lets tests read it.
  bool nameTyped_ = false;
  bool loading_ = false;
  // Starts at -1, an index that no list row has.
  int lastCategory_ = -1;
  bool firstDescent_ = true;
  // Default-constructed, so it is an invalid QModelIndex until a tree node is stored.
  QModelIndex prevPageNode_;
  TProjectSettingsForm form_;

  TajTreeView* pageTree_ = nullptr;
  QStandardItemModel* pageModel_ = nullptr;
  TTitleBar* titleBar_ = nullptr;
  QStackedWidget* pages_ = nullptr;

  QLineEdit* eProjectName_ = nullptr;
  QLineEdit* eUrl_ = nullptr;
  QButtonGroup* auth_ = nullptr;
  QWidget* pAuth_ = nullptr;
  QLineEdit* eUsername_ = nullptr;
  QLineEdit* ePassword_ = nullptr;
  QLineEdit* eFolder_ = nullptr;
  QPushButton* bFolder_ = nullptr;

  QListWidget* cbFileType_ = nullptr;
  QListWidget* cbExtension_ = nullptr;
  QLineEdit* eExtension_ = nullptr;
  QPushButton* bExtAdd_ = nullptr;
  QPushButton* bExtRemove_ = nullptr;
  QPushButton* bExtAll_ = nullptr;
  QPushButton* bExtNone_ = nullptr;

  // Two slots each, all null after value-initialisation with {}; BuildFilterPage's include flag
  // has two values to match.
  std::array<QListWidget*, 2> filterList_{};
  std::array<QLineEdit*, 2> filterEdit_{};

  QButtonGroup* followed_ = nullptr;
  QButtonGroup* unfollowed_ = nullptr;
  QButtonGroup* pageLocation_ = nullptr;
  QButtonGroup* mediaLocation_ = nullptr;
  QButtonGroup* fileCheck_ = nullptr;
  QWidget* pFileCheck_ = nullptr;

  QCheckBox* cbLevel_ = nullptr;
  QSpinBox* udLevelLimit_ = nullptr;
  QCheckBox* cbMax_ = nullptr;
  QSpinBox* udMaxSize_ = nullptr;
  QCheckBox* cbMin_ = nullptr;
  QSpinBox* udMinSize_ = nullptr;

  QRadioButton* rbSchedule1_ = nullptr;
  QRadioButton* rbSchedule2_ = nullptr;
  QWidget* pScheduleAt_ = nullptr;
  QLineEdit* eAt_ = nullptr;
  QLineEdit* eThen_ = nullptr;

  // The four bottom-row buttons, left to right in the order the dialog lists them.
  QPushButton* bSaveDefault_ = nullptr;
  QPushButton* bCancel_ = nullptr;
  QPushButton* bRunNow_ = nullptr;
  QPushButton* bOk_ = nullptr;
};

}  // namespace quarrion
