/*
 * Builds a five-page wizard for a new project in a stacked widget, with Back, Next and Cancel
 * below. wizardPage_ mirrors the stacked widget's index and changes only when ShowPage succeeds.
 * exec resets every control before each run. On page 0, Next first runs UrlExit to fill the
 * location labels and a default name. On the last page, Next calls Finish, which checks the
 * answers and either returns to page 0 or ends with the code FinishWizard gives. Every way out
 * passes through done, which keeps the start-up checkbox in ShowWizard.
 */
#include "ui/dialogs/frmWizard.h"

#include <QApplication>
#include <QCheckBox>
#include <QFocusEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "engine/CrawlController.h"
#include "foundation/JX_const.h"
#include "foundation/uUrlParser.h"
#include "ui/dialogs/DialogParts.h"
#include "ui/views/MyLabel.h"

namespace quarrion {
namespace {

// One title per page, in the order the pages are added to pages_ below; ShowPage indexes this by
// page number.
constexpr std::array<const char*, 5> kWizardPageTitles = {"Welcome to New Project Wizard",
                                                          "Limit pages to download", "File types to download",
                                                          "Download file location", "Congratulations!"};

// Word-wrapped label for the explanatory paragraphs, so long sentences fit the page width.
QLabel* Text(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  return label;
}

}  // namespace

// RootPath is the DefaultDir that LoadOptions leaves in a copy that starts from DefaultOptions;
// WizardOptions starts from the default project options and is handed to FinishWizard at the end.
TfrmWizard::TfrmWizard(QWidget* owner) : QDialog(owner) {
  WizardOptions = DefaultProjectOption;
  TJXoptions options = DefaultOptions;
  LoadOptions(options);
  RootPath = options.DefaultDir;
  setWindowTitle("New Project Wizard");
  const TDialogFrame frame = MakeDialogFrame(this);
  QVBoxLayout* layout = frame.Body;
  pTitle_ = new QLabel(this);
  QFont bold = pTitle_->font();
  bold.setBold(true);
  bold.setPointSize(bold.pointSize() + 2);
  pTitle_->setFont(bold);
  layout->addWidget(pTitle_);
  pages_ = new QStackedWidget(this);
  layout->addWidget(pages_, 1);

  // Page 0: the address and the name.
  auto* page0 = new QWidget;
  auto* l0 = new QVBoxLayout(page0);
  auto* f0 = new QFormLayout;
  eUrl_ = new QLineEdit(page0);
  eUrl_->setAccessibleName("Project URL");
  eUrl_->installEventFilter(this);
  f0->addRow("Project URL:", eUrl_);
  l0->addLayout(f0);
  l0->addWidget(
      Text(QString("A Project is downloading task that uses URL as a starting address. When the page is "
                   "loaded, %1 determines all links in it and loads them according to the Project Settings.")
               .arg(QString::fromUtf8(kProgramName.data(), static_cast<int>(kProgramName.size()))),
           page0));
  auto* f0b = new QFormLayout;
  eName_ = new QLineEdit(page0);
  eName_->setAccessibleName("Project Name");
  // The filter refuses some typed characters in the name; see eventFilter.
  eName_->installEventFilter(this);
  f0b->addRow("Project Name:", eName_);
  l0->addLayout(f0b);
  l0->addWidget(Text("Project Name will help you latter to separate this project from other ones.", page0));
  l0->addStretch(1);
  // Each keystroke rechecks the address so that Next is enabled only for a valid one on page 0.
  connect(eUrl_, &QLineEdit::textChanged, this, [this] { UpdateButtons(); });
  connect(eUrl_, &QLineEdit::editingFinished, this, [this] { UrlExit(); });

  // Page 1: the level.
  auto* page1 = new QWidget;
  auto* l1 = new QVBoxLayout(page1);
  auto* f1 = new QFormLayout;
  udLimit_ = new QSpinBox(page1);
  // 0 loads only the first page and its images, as the page text says.
  udLimit_->setRange(0, kLevelLimitMax);
  udLimit_->setAccessibleName("Level limit");
  f1->addRow("Level limit:", udLimit_);
  l1->addLayout(f1);
  l1->addWidget(
      Text("Level is a number of links away from the very first page to the most deep one.", page1));
  l1->addWidget(
      Text("To load only the first page with its all images,  set Level=0.  Level=1 loads the first page "
           "and all pages which are directly linked to it.",
           page1));
  l1->addStretch(1);

  // Page 2: the types to skip.
  auto* page2 = new QWidget;
  auto* l2 = new QVBoxLayout(page2);
  rbType1_ = new QRadioButton("Download all files that linked to the starting page", page2);
  rbType2_ = new QRadioButton("Skip downloading the following types:", page2);
  p21_ = new QWidget(page2);
  auto* l21 = new QVBoxLayout(p21_);
  l21->setContentsMargins(24, 0, 0, 0);
  // The position of each checkbox becomes its index in answers.Skip.
  const std::array<const char*, 4> types = {"Graphics (images)", "Audio (sound, music)", "Video (movie)",
                                            "Archieve (ZIP,  CAB, etc.)"};
  for (size_t i = 0; i < types.size(); ++i) {
    cbType_[i] = new QCheckBox(types[i], p21_);
    l21->addWidget(cbType_[i]);
  }
  l2->addWidget(rbType1_);
  l2->addWidget(rbType2_);
  l2->addWidget(p21_);
  l2->addStretch(1);
  // The checkboxes are usable only while "Skip downloading" is chosen.
  connect(rbType2_, &QRadioButton::toggled, this, [this](bool on) { EnablePanelControls(p21_, on); });

  // Page 3: where links are followed.
  auto* page3 = new QWidget;
  auto* l3 = new QVBoxLayout(page3);
  // The array position is the value written to answers.Load: 0 within the URL, 1 same server, 2
  // anywhere.
  rbLoad_[0] = new QRadioButton("Load only within the starting URL:", page3);
  lLoad1_ = new QLabel(page3);
  rbLoad_[1] = new QRadioButton("Load only from the starting server:", page3);
  lLoad2_ = new QLabel(page3);
  rbLoad_[2] = new QRadioButton("Load from any location", page3);
  cbLoad4_ = new QCheckBox("Load images from any location", page3);
  for (QLabel* label : {lLoad1_, lLoad2_}) label->setIndent(24);
  l3->addWidget(rbLoad_[0]);
  l3->addWidget(lLoad1_);
  l3->addWidget(rbLoad_[1]);
  l3->addWidget(lLoad2_);
  l3->addWidget(rbLoad_[2]);
  l3->addSpacing(12);
  l3->addWidget(cbLoad4_);
  l3->addStretch(1);

  // Page 4: what next.
  auto* page4 = new QWidget;
  auto* l4 = new QVBoxLayout(page4);
  l4->addWidget(Text("You just have created a new project.", page4));
  l4->addWidget(Text("What would you like to do next:", page4));
  const std::array<const char*, 3> next = {"Download the project now", "Download the project later",
                                           "Setup advanced setting"};
  // The array position is the value written to answers.Next.
  for (size_t i = 0; i < next.size(); ++i) {
    rbNext_[i] = new QRadioButton(next[i], page4);
    l4->addWidget(rbNext_[i]);
  }
  l4->addStretch(1);

  // The insertion order fixes each page's index, which must match kWizardPageTitles.
  for (QWidget* page : {page0, page1, page2, page3, page4}) pages_->addWidget(page);

  QHBoxLayout* row = frame.Buttons;
  cbShowWizard_ = new QCheckBox("Show when program start", this);
  bBack_ = new QPushButton("< Back", this);
  bNext_ = new QPushButton("Next >", this);
  bCancel_ = new QPushButton("Cancel", this);
  // Next is the default button, so Enter advances; Back and Cancel are kept from taking the
  // default role when focused.
  bBack_->setAutoDefault(false);
  bCancel_->setAutoDefault(false);
  bNext_->setDefault(true);
  row->addWidget(cbShowWizard_);
  row->addStretch(1);
  row->addWidget(bBack_);
  row->addWidget(bNext_);
  row->addWidget(bCancel_);
  connect(bBack_, &QPushButton::clicked, this, [this] { Back(); });
  connect(bNext_, &QPushButton::clicked, this, [this] { Next(); });
  // Cancel ends with 2 directly; the close box reaches done as Rejected and is mapped to 2 there.
  connect(bCancel_, &QPushButton::clicked, this, [this] { done(2); });

  wizardPage_ = 0;
  ShowPage(0);
  resize(520, 380);
}

// Out-of-range indexes leave the page unchanged and return false, so callers change wizardPage_
// only on success.
bool TfrmWizard::ShowPage(int index) {
  if (index < 0 || index >= pages_->count()) return false;
  pages_->setCurrentIndex(index);
  pTitle_->setText(kWizardPageTitles[static_cast<size_t>(index)]);
  return true;
}

int TfrmWizard::exec() {
  cbShowWizard_->setChecked(ShowWizard);
  eUrl_->setText("http://");
  eUrl_->setCursorPosition(static_cast<int>(eUrl_->text().size()));
  eName_->clear();
  udLimit_->setValue(1);
  rbType1_->setChecked(true);
  // Called directly because rbType2_ may already be unchecked and then emits no toggled signal,
  // which would leave the panel enabled on the first run.
  EnablePanelControls(p21_, false);
  rbLoad_[0]->setChecked(true);
  rbNext_[0]->setChecked(true);
  UpdateButtons();
  caretAtEnd_ = true;
  eUrl_->setFocus();
  return QDialog::exec();
}

// Rejected (0) becomes 2, so the close box and Cancel give the same code; Finish passes its code
// through unchanged.
void TfrmWizard::done(int result) {
  // The close box, Cancel or Finish: the start-up choice is kept in every case.
  ShowWizard = cbShowWizard_->isChecked();
  QDialog::done(result == QDialog::Rejected ? 2 : result);
}

void TfrmWizard::UpdateButtons() {
  // Next stays enabled on every page but page 0, where it needs a valid address; the last page's
  // Next runs Finish.
  bBack_->setEnabled(wizardPage_ > 0);
  bNext_->setEnabled(wizardPage_ < pages_->count() &&
                     (wizardPage_ != 0 || IsValidProjectUrl(eUrl_->text().toStdString())));
}

void TfrmWizard::UrlExit() {
  const std::string url = eUrl_->text().toStdString();
  const TUrlComponent parts = SplitUrl(WithLowerScheme(url));
  lLoad1_->setText(QString::fromStdString(parts.Protocol + "://" + parts.Host + parts.Path));
  lLoad2_->setText(QString::fromStdString(parts.Protocol + "://" + parts.Host));
  // A default name is derived only while the name is empty, so a typed name is never overwritten.
  if (eName_->text().isEmpty()) eName_->setText(QString::fromStdString(WizardNameFromUrl(url)));
  // "Next >" stays disabled for such an address: this says why.
  if (IsHttpsUrl(url))
    QMessageBox::warning(
        this, windowTitle(),
        QString::fromUtf8(kHttpsNotSupportedText.data(), static_cast<int>(kHttpsNotSupportedText.size())));
}

bool TfrmWizard::eventFilter(QObject* watched, QEvent* event) {
  if (watched == eUrl_ && event->type() == QEvent::FocusIn && caretAtEnd_) {
    // The dialog hands its first focus over as if by Tab, which would select
    // the whole "http://" for the first key to replace: the address is meant
    // to be typed on after it.
    caretAtEnd_ = false;
    // QLineEdit does not select its text for this focus reason. caretAtEnd_ is cleared first
    // because sendEvent passes through this filter again. The original event is swallowed by
    // returning true.
    QFocusEvent focus(QEvent::FocusIn, Qt::OtherFocusReason);
    QCoreApplication::sendEvent(eUrl_, &focus);
    eUrl_->end(false);
    return true;
  }
  // Only single printable ASCII characters (0x20 to 0x7F) are checked. A refused one beeps and
  // never reaches the edit, while control keys and non-ASCII text pass through.
  if (watched == eName_ && event->type() == QEvent::KeyPress) {
    const QString text = static_cast<QKeyEvent*>(event)->text();
    if (text.size() == 1 && text[0].unicode() < 0x80 && text[0].unicode() >= 0x20 &&
        IsRefusedNameChar(static_cast<char>(text[0].unicode()))) {
      QApplication::beep();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TfrmWizard::Next() {
  // Refreshes the labels and name even if editingFinished did not fire before the click.
  if (wizardPage_ == 0) UrlExit();
  if (wizardPage_ == pages_->count() - 1) {
    Finish();
    return;
  }
  if (ShowPage(wizardPage_ + 1)) ++wizardPage_;
  UpdateButtons();
}

void TfrmWizard::Back() {
  if (wizardPage_ > 0 && ShowPage(wizardPage_ - 1)) --wizardPage_;
  UpdateButtons();
}

// Gathers every control's value. Level is the spin box text, and Load and Next are the indexes of
// the checked radio buttons. Skip flags are copied even when SkipTypes is false.
TWizardAnswers TfrmWizard::Answers() const {
  TWizardAnswers answers;
  answers.Url = eUrl_->text().toStdString();
  answers.RootPath = RootPath;
  answers.Name = eName_->text().toStdString();
  answers.Level = udLimit_->cleanText().toStdString();
  answers.SkipTypes = rbType2_->isChecked();
  for (size_t i = 0; i < cbType_.size(); ++i) answers.Skip[i] = cbType_[i]->isChecked();
  for (size_t i = 0; i < rbLoad_.size(); ++i) {
    if (rbLoad_[i]->isChecked()) answers.Load = static_cast<int32_t>(i);
  }
  answers.ImagesAnywhere = cbLoad4_->isChecked();
  for (size_t i = 0; i < rbNext_.size(); ++i) {
    if (rbNext_[i]->isChecked()) answers.Next = static_cast<int32_t>(i);
  }
  return answers;
}

// A non-empty error from WizardExitError keeps the dialog open on page 0 with focus on the name.
// Otherwise, FinishWizard's return value becomes the dialog result through done.
void TfrmWizard::Finish() {
  const TWizardAnswers answers = Answers();
  const std::string error = WizardExitError(answers);
  if (!error.empty()) {
    QMessageBox::warning(this, windowTitle(), QString::fromStdString(error));
    // Back to the page where the address and the name are typed.
    wizardPage_ = 0;
    ShowPage(0);
    UpdateButtons();
    eName_->setFocus();
    return;
  }
  done(FinishWizard(answers, WizardOptions));
}

}  // namespace quarrion
