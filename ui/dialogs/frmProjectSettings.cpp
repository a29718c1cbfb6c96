/*
 * Shows the project settings dialog, and in new mode the new-project dialog, as a tree of pages on
 * the left beside a titled stack of pages. exec calls LoadControls, which fills the widgets from
 * LoadSettingsForm(Settings) and keeps that form in form_. form_ also holds what no widget stores,
 * namely the extension lists and the schedule copy. ReadControls lays the widget values over a
 * copy of form_. Accept checks the result with SettingsExitError, writes Settings with
 * SaveSettingsForm and ends with 1 (OK) or 6 (Run Now); Cancel ends with 2. The loading_ flag
 * stops the item-changed handlers from writing back while lists are refilled.
 */
#include "ui/dialogs/frmProjectSettings.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QVBoxLayout>
#include <algorithm>

#include "foundation/JX_const.h"
#include "ui/dialogs/DialogParts.h"
#include "ui/dialogs/FolderPicker.h"
#include "ui/dialogs/JX_scheduler.h"
#include "ui/views/MyLabel.h"
#include "ui/views/uTreeView.h"

namespace quarrion {
namespace {

// QString::fromStdString reads the bytes as UTF-8, and toStdString below writes UTF-8.
QString Q(const std::string& s) {
  return QString::fromStdString(s);
}
std::string S(const QString& s) {
  return s.toStdString();
}

// The row of the file-type list whose extensions cannot be edited and whose marks follow its own
// box.
constexpr int kOtherCategory = 7;
constexpr int kPageRole = Qt::UserRole + 1;      // the node's notebook page
constexpr int kPositionRole = Qt::UserRole + 2;  // its place among its siblings

// A radio group of the captions in order, ids 0..n-1, in a box of its own.
QButtonGroup* RadioGroup(QWidget* owner, QVBoxLayout* into, const std::vector<QString>& captions) {
  // The group belongs to `owner`, and the buttons go into the layout. Button ids match positions,
  // so checkedId gives the stored value, or -1 when none is checked.
  auto* group = new QButtonGroup(owner);
  for (size_t i = 0; i < captions.size(); ++i) {
    auto* button = new QRadioButton(captions[i]);
    group->addButton(button, static_cast<int>(i));
    into->addWidget(button);
  }
  return group;
}

// Checks the button of `value`, none when there is no such button.
void CheckButton(QButtonGroup* group, int value) {
  // An exclusive group will not let every button go unchecked, so exclusivity is dropped while the
  // buttons are set. A value with no button, such as 5 on a four-button group, then leaves none
  // checked.
  group->setExclusive(false);
  for (QAbstractButton* button : group->buttons()) button->setChecked(group->id(button) == value);
  group->setExclusive(true);
}

QLabel* Caption(const QString& text, QWidget* buddy) {
  auto* label = new QLabel(text);
  label->setBuddy(buddy);
  // The screen-reader name drops colons and trims blanks: "Project Name:" gives "Project Name".
  buddy->setAccessibleName(QString(text).remove(':').trimmed());
  return label;
}

QPushButton* Button(const QString& text, QWidget* owner) {
  auto* button = new QPushButton(text, owner);
  // With auto-default off, Enter in a field does not press this button; OK is made the default
  // separately.
  button->setAutoDefault(false);
  return button;
}

// A key that changes the text of a line edit: a character (refused ones
// too, as the person meant to type), Backspace, Delete, cut, paste, undo.
bool IsTypingKey(const QKeyEvent& key) {
  // Backspace, Delete and the standard paste, cut, undo and redo shortcuts count as typing even
  // though they carry no printable text.
  if (key.key() == Qt::Key_Backspace || key.key() == Qt::Key_Delete) return true;
  for (QKeySequence::StandardKey edit :
       {QKeySequence::Paste, QKeySequence::Cut, QKeySequence::Undo, QKeySequence::Redo}) {
    if (key.matches(edit)) return true;
  }
  const QString text = key.text();
  return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c.isPrint(); });
}

QSpinBox* SizeBox(int max) {
  auto* box = new QSpinBox;
  // The spin box clamps any loaded value into 0..max.
  box->setRange(0, max);
  return box;
}

}  // namespace

TTitleBar::TTitleBar(QWidget* parent) : QWidget(parent) {
  // The bar is one line of text tall plus 12 pixels, which leaves room for the one-pixel shadow.
  setMinimumHeight(fontMetrics().height() + 12);
}

void TTitleBar::SetTitle(const QString& title) {
  title_ = title;
  // The title is painted, so a screen reader has only this to read.
  setAccessibleName(title);
  update();
}

void TTitleBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // 256 equal bands from the shadow colour to the face colour.
  const QColor from = palette().color(QPalette::Dark);
  const QColor to = palette().color(QPalette::Button);
  for (int band = 0; band < 256; ++band) {
    // Each band's edges come from the full width, so the bands meet with no gap or overlap at any
    // width. mix runs from `from` at band 0 to `to` at band 255.
    const int left = width() * band / 256;
    const int right = width() * (band + 1) / 256;
    auto mix = [band](int a, int b) { return a + (b - a) * band / 255; };
    painter.fillRect(
        QRect(left, 0, right - left, height()),
        QColor(mix(from.red(), to.red()), mix(from.green(), to.green()), mix(from.blue(), to.blue())));
  }
  QFont font = painter.font();
  font.setBold(true);
  painter.setFont(font);
  const QRect text = rect().adjusted(8, 0, -8, 0);
  painter.setPen(Qt::black);
  // A black copy one pixel down and right, drawn under the white text, gives it a shadow.
  painter.drawText(text.translated(1, 1), Qt::AlignVCenter | Qt::AlignLeft, title_);
  painter.setPen(Qt::white);
  painter.drawText(text, Qt::AlignVCenter | Qt::AlignLeft, title_);
}

TfrmNewProject::TfrmNewProject(QWidget* owner, const std::string& initialUrl, bool isNew)
    : QDialog(owner), initialUrl_(initialUrl), isNew_(isNew) {
  // The record starts from the built-in defaults with the saved defaults over them. exec loads the
  // controls from Settings, so whatever Settings holds at exec is what the dialog shows.
  Settings = DefaultProjectOption;
  LoadProjectDefaults(Settings);
  setWindowTitle(isNew ? "New Project Settings" : "Project Settings");

  const TDialogFrame frame = MakeDialogFrame(this);
  QVBoxLayout* layout = frame.Body;
  auto* splitter = new QSplitter(this);
  pageTree_ = new TajTreeView(splitter);
  pageTree_->setAccessibleName("Pages");
  pageTree_->setHeaderHidden(true);
  pageTree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  auto* right = new QWidget(splitter);
  auto* rightLayout = new QVBoxLayout(right);
  rightLayout->setContentsMargins(0, 0, 0, 0);
  titleBar_ = new TTitleBar(right);
  pages_ = new QStackedWidget(right);
  rightLayout->addWidget(titleBar_);
  rightLayout->addWidget(pages_, 1);
  splitter->setStretchFactor(1, 1);
  splitter->setSizes({180, 580});
  layout->addWidget(splitter, 1);

  // Page positions in the stack are the page numbers kept in the tree's kPageRole. Page 2 only
  // holds the hint shown for the URL Filters parent.
  std::array<QWidget*, 8> page{};
  for (QWidget*& p : page) {
    p = new QWidget;
    pages_->addWidget(p);
  }
  BuildProjectPage(page[0]);
  BuildFileTypePage(page[1]);
  auto* hint = new QVBoxLayout(page[2]);
  hint->addWidget(new QLabel("Select a sub category to display..."));
  hint->addStretch(1);
  BuildFilterPage(page[3], true);
  BuildFilterPage(page[4], false);
  BuildConversionPage(page[5]);
  BuildAdvancedPage(page[6]);
  BuildLocationPage(page[7]);
  // The tree is built after every page exists, because selecting a node switches the stack to its
  // page.
  BuildPageTree();

  QHBoxLayout* row = frame.Buttons;
  bSaveDefault_ = Button("Save As Default", this);
  bCancel_ = Button("Cancel", this);
  bRunNow_ = Button("Run Now", this);
  bOk_ = Button("OK", this);
  bOk_->setAutoDefault(true);
  bOk_->setDefault(true);
  row->addWidget(bSaveDefault_);
  row->addStretch(1);
  row->addWidget(bCancel_);
  row->addWidget(bRunNow_);
  row->addWidget(bOk_);
  // OK and Run Now both pass the checks in Accept and differ only in the result. Cancel ends with
  // 2 and checks nothing.
  connect(bOk_, &QPushButton::clicked, this, [this] { Accept(1); });
  connect(bRunNow_, &QPushButton::clicked, this, [this] { Accept(6); });
  connect(bCancel_, &QPushButton::clicked, this, [this] { done(2); });
  // Saving as default takes the controls as they stand, without the checks that Accept makes.
  connect(bSaveDefault_, &QPushButton::clicked, this,
          [this] { SaveProjectDefaults(SaveSettingsForm(ReadControls())); });

  // When editing an existing project, the name and folder cannot change. Their boxes take the
  // window colour so they read as fixed.
  bRunNow_->setVisible(isNew);
  eProjectName_->setReadOnly(!isNew);
  eFolder_->setReadOnly(!isNew);
  bFolder_->setEnabled(isNew);
  if (!isNew) {
    for (QLineEdit* edit : {eProjectName_, eFolder_}) {
      QPalette palette = edit->palette();
      palette.setColor(QPalette::Base, palette.color(QPalette::Window));
      edit->setPalette(palette);
    }
  }
  // The Existing files group is hidden, but its buttons are still loaded and read back, so the
  // stored method is kept.
  pFileCheck_->hide();
  resize(760, 520);
}

void TfrmNewProject::BuildProjectPage(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  auto* form = new QFormLayout;
  eProjectName_ = new QLineEdit(page);
  // The filter both refuses characters a name cannot hold and notes when the name has been typed.
  eProjectName_->installEventFilter(this);
  eUrl_ = new QLineEdit(page);
  form->addRow(Caption("Project Name:", eProjectName_), eProjectName_);
  form->addRow(Caption("URL Address:", eUrl_), eUrl_);
  layout->addLayout(form);
  // textEdited fires only for the person's own edits, not for setText, so loading the controls
  // does not rename the project.
  connect(eUrl_, &QLineEdit::textEdited, this, [this] { UpdateNameFromUrl(); });
  // A paste from the box's menu types a name as much as a key does.
  connect(eProjectName_, &QLineEdit::textEdited, this, [this] { nameTyped_ = true; });

  auto* authBox = new QGroupBox("Authentication", page);
  auto* authLayout = new QVBoxLayout(authBox);
  auth_ =
      RadioGroup(this, authLayout,
                 {"Use this user name and password", "Prompt for user name and password on protected sites",
                  "Ignore protected sites and continue download", "Stop download if site is protected"});
  pAuth_ = new QWidget(authBox);
  auto* authForm = new QFormLayout(pAuth_);
  eUsername_ = new QLineEdit(pAuth_);
  ePassword_ = new QLineEdit(pAuth_);
  ePassword_->setEchoMode(QLineEdit::Password);
  authForm->addRow(Caption("User name:", eUsername_), eUsername_);
  authForm->addRow(Caption("Password:", ePassword_), ePassword_);
  // Inserted just below the first button, whose choice is the only one that enables these fields.
  authLayout->insertWidget(1, pAuth_);
  layout->addWidget(authBox);
  connect(auth_, &QButtonGroup::idToggled, this, [this] { UpdateEnabling(); });

  auto* folderRow = new QHBoxLayout;
  eFolder_ = new QLineEdit(page);
  bFolder_ = Button("...", page);
  // "..." says nothing when read out: the button takes the words of what it opens.
  bFolder_->setAccessibleName("Select folder to save project");
  // The width fits the "..." text plus 24 pixels of padding.
  bFolder_->setFixedWidth(bFolder_->fontMetrics().horizontalAdvance("...") + 24);
  folderRow->addWidget(Caption("Save to folder ", eFolder_));
  folderRow->addWidget(eFolder_, 1);
  folderRow->addWidget(bFolder_);
  layout->addLayout(folderRow);
  layout->addStretch(1);
  connect(bFolder_, &QPushButton::clicked, this, [this] {
    std::string folder = S(eFolder_->text());
    // The box changes only when the picker reports a choice.
    if (SelectFolder("Select folder to save project", folder, this)) eFolder_->setText(Q(folder));
  });
}

void TfrmNewProject::BuildFileTypePage(QWidget* page) {
  auto* layout = new QHBoxLayout(page);
  cbFileType_ = new QListWidget(page);
  cbFileType_->setAccessibleName("File types");
  // One checkable row per default file type, in order, so a row number is a group index into
  // form_.Groups.
  for (const TFileType& type : DefaultFileTypes) {
    auto* item = new QListWidgetItem(Q(type.Name), cbFileType_);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Checked);
  }
  layout->addWidget(cbFileType_);
  auto* extensions = new QVBoxLayout;
  cbExtension_ = new QListWidget(page);
  cbExtension_->setAccessibleName("Extensions");
  eExtension_ = new QLineEdit(page);
  eExtension_->setAccessibleName("Extension");
  bExtAdd_ = Button("Add", page);
  bExtRemove_ = Button("Remove", page);
  bExtAll_ = Button("All", page);
  bExtNone_ = Button("None", page);
  extensions->addWidget(cbExtension_, 1);
  auto* addRow = new QHBoxLayout;
  addRow->addWidget(eExtension_, 1);
  addRow->addWidget(bExtAdd_);
  addRow->addWidget(bExtRemove_);
  extensions->addLayout(addRow);
  auto* allRow = new QHBoxLayout;
  allRow->addWidget(bExtAll_);
  allRow->addWidget(bExtNone_);
  allRow->addStretch(1);
  extensions->addLayout(allRow);
  layout->addLayout(extensions, 1);

  connect(cbFileType_, &QListWidget::currentRowChanged, this, [this](int row) { SelectCategory(row); });
  // LoadControls sets these check states with loading_ raised, so they do not count as clicks.
  connect(cbFileType_, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
    if (!loading_) CategoryChecked(cbFileType_->row(item));
  });
  connect(cbExtension_, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
    // ShowExtensions fills the list in group order, so an item's row is its index in Enabled.
    if (loading_ || lastCategory_ < 0) return;
    form_.Groups[static_cast<size_t>(lastCategory_)].Enabled[static_cast<size_t>(cbExtension_->row(item))] =
        item->checkState() == Qt::Checked;
  });
  connect(cbExtension_, &QListWidget::currentRowChanged, this, [this] { UpdateEnabling(); });
  connect(eExtension_, &QLineEdit::textChanged, this, [this] { UpdateEnabling(); });
  // Enter in the box adds the extension, as Add does, rather than reaching OK.
  eExtension_->installEventFilter(this);
  connect(bExtAdd_, &QPushButton::clicked, this, [this] { AddExtensionClick(); });
  connect(bExtRemove_, &QPushButton::clicked, this, [this] { RemoveExtensionClick(); });
  connect(bExtAll_, &QPushButton::clicked, this, [this] { SetAllExtensions(true); });
  connect(bExtNone_, &QPushButton::clicked, this, [this] { SetAllExtensions(false); });
}

void TfrmNewProject::BuildFilterPage(QWidget* page, bool include) {
  // Side 0 is the include list and side 1 the exclude list, in filterList_ and in filterEdit_.
  const size_t side = include ? 0 : 1;
  auto* layout = new QVBoxLayout(page);
  auto* label =
      new QLabel(include ? "URL's MUST contain one of the following characters, words or phrases"
                         : "URL's MUST NOT contain any of the following characters, words or phrases",
                 page);
  label->setWordWrap(true);
  layout->addWidget(label);
  filterList_[side] = new QListWidget(page);
  filterList_[side]->setAccessibleName(label->text());
  layout->addWidget(filterList_[side], 1);
  auto* row = new QHBoxLayout;
  filterEdit_[side] = new QLineEdit(page);
  filterEdit_[side]->setAccessibleName(include ? "Include filter" : "Exclude filter");
  auto* add = Button("Add", page);
  auto* remove = Button("Remove", page);
  row->addWidget(filterEdit_[side], 1);
  row->addWidget(add);
  row->addWidget(remove);
  layout->addLayout(row);
  // Enter in the box adds what was typed, as Add does, rather than reaching OK.
  filterEdit_[side]->installEventFilter(this);
  connect(add, &QPushButton::clicked, this, [this, include] { FilterAdd(include); });
  connect(remove, &QPushButton::clicked, this, [this, include] { FilterRemove(include); });
}

void TfrmNewProject::BuildConversionPage(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  auto* followedBox = new QGroupBox("Followed links", page);
  followed_ =
      RadioGroup(this, new QVBoxLayout(followedBox),
                 {"Do NOT convert any followed links", "Convert all followed links to relative links"});
  auto* unfollowedBox = new QGroupBox("Unfollowed links", page);
  unfollowed_ =
      RadioGroup(this, new QVBoxLayout(unfollowedBox),
                 {"Do NOT convert any unfollowed links", "Convert unfollowed links to absolute links",
                  "Convert unfollowed links within current website to relative links",
                  "Convert all unfollowed links to relative links",
                  "Convert all unfollowed links to message that explain why not followed"});
  layout->addWidget(followedBox);
  layout->addWidget(unfollowedBox);
  layout->addStretch(1);
}

void TfrmNewProject::BuildAdvancedPage(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  auto* limits = new QGroupBox("Limits", page);
  auto* grid = new QGridLayout(limits);
  cbLevel_ = new QCheckBox("Level Limit:", limits);
  udLevelLimit_ = SizeBox(kLevelLimitMax);
  udLevelLimit_->setAccessibleName("Level Limit");
  cbMax_ = new QCheckBox("Maximum size", limits);
  udMaxSize_ = SizeBox(kFileSizeLimitMax);
  udMaxSize_->setSuffix(" KB");
  udMaxSize_->setAccessibleName("Maximum size");
  cbMin_ = new QCheckBox("Minimum size", limits);
  udMinSize_ = SizeBox(kFileSizeLimitMax);
  udMinSize_->setSuffix(" KB");
  udMinSize_->setAccessibleName("Minimum size");
  grid->addWidget(cbLevel_, 0, 0);
  grid->addWidget(udLevelLimit_, 0, 1);
  grid->addWidget(cbMax_, 1, 0);
  grid->addWidget(udMaxSize_, 1, 1);
  grid->addWidget(cbMin_, 2, 0);
  grid->addWidget(udMinSize_, 2, 1);
  grid->setColumnStretch(2, 1);
  layout->addWidget(limits);
  for (QCheckBox* box : {cbLevel_, cbMax_, cbMin_})
    connect(box, &QCheckBox::toggled, this, [this] { UpdateEnabling(); });

  pFileCheck_ = new QGroupBox("Existing files", page);
  fileCheck_ =
      RadioGroup(this, new QVBoxLayout(pFileCheck_),
                 {"Download only modified files", "Download all files", "Do not download existing file"});
  layout->addWidget(pFileCheck_);

  auto* scheduleBox = new QGroupBox("Schedule", page);
  auto* scheduleLayout = new QVBoxLayout(scheduleBox);
  rbSchedule1_ = new QRadioButton("Do not schedule", scheduleBox);
  rbSchedule2_ = new QRadioButton("At", scheduleBox);
  pScheduleAt_ = new QWidget(scheduleBox);
  auto* atRow = new QHBoxLayout(pScheduleAt_);
  atRow->setContentsMargins(0, 0, 0, 0);
  eAt_ = new QLineEdit(pScheduleAt_);
  eAt_->setReadOnly(true);
  eAt_->setAccessibleName("At");
  eThen_ = new QLineEdit(pScheduleAt_);
  eThen_->setReadOnly(true);
  eThen_->setAccessibleName("At");
  auto* bSchedule = Button("Schedule...", pScheduleAt_);
  atRow->addWidget(eAt_);
  atRow->addWidget(eThen_, 1);
  atRow->addWidget(bSchedule);
  scheduleLayout->addWidget(rbSchedule1_);
  auto* atLine = new QHBoxLayout;
  atLine->addWidget(rbSchedule2_);
  atLine->addWidget(pScheduleAt_, 1);
  scheduleLayout->addLayout(atLine);
  layout->addWidget(scheduleBox);
  layout->addStretch(1);
  connect(rbSchedule2_, &QRadioButton::toggled, this, [this] { UpdateEnabling(); });
  connect(bSchedule, &QPushButton::clicked, this, [this] { EditSchedule(); });
}

void TfrmNewProject::BuildLocationPage(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  // Both groups share the captions, so both store 0, 1 or 2.
  const std::vector<QString> captions = {"Within current directory", "Within current site", "Anywhere"};
  auto* pagesBox = new QGroupBox("Pages", page);
  pageLocation_ = RadioGroup(this, new QVBoxLayout(pagesBox), captions);
  auto* mediaBox = new QGroupBox("Images and other files", page);
  mediaLocation_ = RadioGroup(this, new QVBoxLayout(mediaBox), captions);
  layout->addWidget(pagesBox);
  layout->addWidget(mediaBox);
  layout->addStretch(1);
}

void TfrmNewProject::BuildPageTree() {
  pageModel_ = new QStandardItemModel(this);
  struct TNode {
    const char* text;
    // A parent must appear in kNodes before its children, because it is looked up among the top
    // rows already added. Node 4, URL Filters, is top row 4 when its children arrive.
    int parent;  // row of the parent among the top nodes, -1 none
    int page;
  };
  static constexpr TNode kNodes[] = {
      {"Project", -1, 0},         {"File Filters", -1, 1}, {"Download Location", -1, 7},
      {"Link Conversion", -1, 5}, {"URL Filters", -1, 2},  {"Include Filter", 4, 3},
      {"Exclude Filter", 4, 4},   {"Advanced", -1, 6},
  };
  for (const TNode& node : kNodes) {
    auto* item = new QStandardItem(node.text);
    item->setData(node.page, kPageRole);
    QStandardItem* parent = node.parent < 0 ? pageModel_->invisibleRootItem() : pageModel_->item(node.parent);
    // The row among siblings, which PageTreeChange compares to tell a move down from a move up.
    item->setData(parent->rowCount(), kPositionRole);
    parent->appendRow(item);
  }
  pageTree_->setModel(pageModel_);
  pageTree_->expandAll();
  pageTree_->setMinimumWidth(150);
  connect(pageTree_->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& node) { PageTreeChange(node); });
}

void TfrmNewProject::PageTreeChange(const QModelIndex& node) {
  if (!node.isValid()) return;
  // Coming down onto a parent from above opens its first child once.
  if (pageModel_->hasChildren(node) && firstDescent_ && prevPageNode_.isValid() &&
      prevPageNode_.data(kPositionRole).toInt() < node.data(kPositionRole).toInt()) {
    firstDescent_ = false;
    const QPersistentModelIndex child(pageModel_->index(0, 0, node));
    pageTree_->setCurrentIndex(child);
    // A mouse press selects its row only after it has made the row current,
    // so the highlight would land back on the parent: it is moved onto the
    // child once the press is over.
    QMetaObject::invokeMethod(
        this,
        [this, child] {
          if (child.isValid() && pageTree_->currentIndex() == child) {
            pageTree_->selectionModel()->select(
                child, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
          }
        },
        Qt::QueuedConnection);
    return;
  }
  // Only a node whose page is actually shown becomes the previous node; a parent passed over by
  // the redirect is not recorded.
  prevPageNode_ = node;
  pages_->setCurrentIndex(node.data(kPageRole).toInt());
  QString title = node.data().toString();
  // A child's title names its parent too, as in "Include Filter - URL Filters".
  if (node.parent().isValid()) title += " - " + node.parent().data().toString();
  titleBar_->SetTitle(title);
}

QString TfrmNewProject::Title() const {
  return titleBar_->Title();
}

int TfrmNewProject::exec() {
  // Every exec starts again on the top node with the descent re-armed. lastCategory_ is reset to
  // -1 so that SelectCategory(0) in LoadControls refills the extensions even if row 0 was current
  // before.
  firstDescent_ = true;
  lastCategory_ = -1;
  prevPageNode_ = QModelIndex();
  const QModelIndex top = pageModel_->index(0, 0);
  pageTree_->setCurrentIndex(top);
  PageTreeChange(top);
  // Re-armed after PageTreeChange, since moving to the top node may already have run the handler
  // through the selection signal.
  firstDescent_ = true;
  LoadControls();
  eUrl_->setFocus();
  return QDialog::exec();
}

void TfrmNewProject::LoadControls() {
  // While this is raised, the check-state changes below do not write into form_ or react as
  // clicks.
  loading_ = true;
  form_ = LoadSettingsForm(Settings, isNew_, initialUrl_);
  for (int i = 0; i < kFileTypeCount; ++i) {
    cbFileType_->item(i)->setCheckState(form_.Groups[static_cast<size_t>(i)].Checked ? Qt::Checked
                                                                                     : Qt::Unchecked);
  }
  eProjectName_->setText(Q(form_.ProjectName));
  eUrl_->setText(Q(form_.Url));
  CheckButton(auth_, form_.Authentication);
  eUsername_->setText(Q(form_.Username));
  ePassword_->setText(Q(form_.Password));
  eFolder_->setText(Q(form_.RootPath));
  cbLevel_->setChecked(form_.LevelChecked);
  udLevelLimit_->setValue(form_.LevelPosition);
  CheckButton(fileCheck_, form_.FileCheckMethod);
  cbMax_->setChecked(form_.MaxChecked);
  udMaxSize_->setValue(form_.MaxPosition);
  cbMin_->setChecked(form_.MinChecked);
  udMinSize_->setValue(form_.MinPosition);
  for (size_t side = 0; side < 2; ++side) {
    filterList_[side]->clear();
    for (const std::string& entry : side == 0 ? form_.Include : form_.Exclude)
      filterList_[side]->addItem(Q(entry));
    filterEdit_[side]->clear();
  }
  eExtension_->clear();
  CheckButton(followed_, form_.ConvertFollowed);
  CheckButton(unfollowed_, form_.ConvertUnfollowed);
  CheckButton(pageLocation_, form_.FollowedPageLocation);
  CheckButton(mediaLocation_, form_.FollowedMediaLocation);
  loading_ = false;
  // These steps run after loading_ drops, because selecting a category and showing the schedule
  // are meant to take effect.
  ShowSchedule();
  cbFileType_->setCurrentRow(0);
  SelectCategory(0);
  UpdateEnabling();
}

TProjectSettingsForm TfrmNewProject::ReadControls() const {
  // Starting from form_ carries over the extension lists and the schedule copy, which no widget
  // holds. Each group's Checked is then taken from its row.
  TProjectSettingsForm form = form_;
  form.ProjectName = S(eProjectName_->text());
  form.Url = S(eUrl_->text());
  // A group with no button checked reads as -1, which is how a stored value without a button
  // round-trips.
  form.Authentication = auth_->checkedId();
  form.Username = S(eUsername_->text());
  form.Password = S(ePassword_->text());
  form.RootPath = S(eFolder_->text());
  form.LevelChecked = cbLevel_->isChecked();
  form.LevelPosition = udLevelLimit_->value();
  form.FileCheckMethod = fileCheck_->checkedId();
  form.MaxChecked = cbMax_->isChecked();
  form.MaxPosition = udMaxSize_->value();
  form.MinChecked = cbMin_->isChecked();
  form.MinPosition = udMinSize_->value();
  for (size_t i = 0; i < form.Groups.size(); ++i) {
    form.Groups[i].Checked = cbFileType_->item(static_cast<int>(i))->checkState() == Qt::Checked;
  }
  for (size_t side = 0; side < 2; ++side) {
    std::vector<std::string>& items = side == 0 ? form.Include : form.Exclude;
    items.clear();
    for (int row = 0; row < filterList_[side]->count(); ++row)
      items.push_back(S(filterList_[side]->item(row)->text()));
  }
  form.ConvertFollowed = followed_->checkedId();
  form.ConvertUnfollowed = unfollowed_->checkedId();
  form.FollowedPageLocation = pageLocation_->checkedId();
  form.FollowedMediaLocation = mediaLocation_->checkedId();
  form.ScheduleOn = rbSchedule2_->isChecked();
  return form;
}

void TfrmNewProject::UpdateEnabling() {
  // The user name and password are open only for the first authentication choice. Add and Remove
  // follow the extension list, which ShowExtensions enables or disables.
  EnablePanelControls(pAuth_, auth_->checkedId() == 0);
  udLevelLimit_->setEnabled(cbLevel_->isChecked());
  udMaxSize_->setEnabled(cbMax_->isChecked());
  udMinSize_->setEnabled(cbMin_->isChecked());
  EnablePanelControls(pScheduleAt_, rbSchedule2_->isChecked());
  const bool extensions = cbExtension_->isEnabled();
  bExtAdd_->setEnabled(extensions && !eExtension_->text().isEmpty());
  bExtRemove_->setEnabled(extensions && cbExtension_->currentRow() >= 0);
}

void TfrmNewProject::UpdateNameFromUrl() {
  // The name follows the address only in new mode and only until the person types in the name box.
  if (!isNew_ || nameTyped_) return;
  eProjectName_->setText(Q(SettingsNameFromUrl(S(eUrl_->text()))));
}

bool TfrmNewProject::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == filterEdit_[0] || watched == filterEdit_[1] || watched == eExtension_) &&
      event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    // Enter is consumed even when Add is disabled, so it never reaches the OK default button.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      if (watched != eExtension_) {
        FilterAdd(watched == filterEdit_[0]);
      } else if (bExtAdd_->isEnabled()) {
        AddExtensionClick();
      }
      return true;
    }
  }
  if (watched == eProjectName_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Only a key that types ends the name's following of the address: Tab,
    // the arrows, Home and End merely pass through or move the caret.
    if (IsTypingKey(*key)) nameTyped_ = true;
    const QString text = key->text();
    // Only a single printable ASCII character is tested: a refused one beeps and is not typed.
    if (text.size() == 1 && text[0].unicode() < 0x80 && text[0].unicode() >= 0x20 &&
        IsRefusedNameChar(static_cast<char>(text[0].unicode()))) {
      QApplication::beep();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TfrmNewProject::SelectCategory(int index) {
  // Picking the current category again does nothing; exec resets lastCategory_ so the first pick
  // always shows.
  if (index < 0 || index == lastCategory_) return;
  lastCategory_ = index;
  ShowExtensions();
}

void TfrmNewProject::ShowExtensions() {
  if (lastCategory_ < 0) return;
  const TExtensionGroup& group = form_.Groups[static_cast<size_t>(lastCategory_)];
  // Refilling the list fires itemChanged for each row, and loading_ keeps those calls from writing
  // back into form_.
  loading_ = true;
  cbExtension_->clear();
  for (size_t i = 0; i < group.Extensions.size(); ++i) {
    auto* item = new QListWidgetItem(Q(group.Extensions[i]), cbExtension_);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(group.Enabled[i] ? Qt::Checked : Qt::Unchecked);
  }
  loading_ = false;
  const bool on =
      cbFileType_->item(lastCategory_)->checkState() == Qt::Checked && lastCategory_ != kOtherCategory;
  for (QWidget* w : std::initializer_list<QWidget*>{cbExtension_, eExtension_}) EnableControlColored(w, on);
  for (QWidget* w : std::initializer_list<QWidget*>{bExtAll_, bExtNone_}) w->setEnabled(on);
  UpdateEnabling();
}

void TfrmNewProject::CategoryChecked(int index) {
  if (index < 0) return;
  auto& group = form_.Groups[static_cast<size_t>(index)];
  const bool checked = cbFileType_->item(index)->checkState() == Qt::Checked;
  group.Checked = checked;
  if (index == kOtherCategory) {
    // "Other" has no choice of its own: its extensions follow the group.
    std::fill(group.Enabled.begin(), group.Enabled.end(), checked);
  }
  // Making the row current can switch the shown category. The list is then refreshed so its
  // enabling follows the new check.
  cbFileType_->setCurrentRow(index);
  if (lastCategory_ == index) ShowExtensions();
}

void TfrmNewProject::AddExtensionClick() {
  if (lastCategory_ < 0) return;
  std::string error;
  // AddExtension finds an existing extension in any case and returns its index. Either way the
  // list is refilled and the entry selected.
  const int index =
      AddExtension(form_.Groups[static_cast<size_t>(lastCategory_)], S(eExtension_->text()), error);
  if (index < 0) {
    QMessageBox::warning(this, windowTitle(), Q(error));
    return;
  }
  ShowExtensions();
  cbExtension_->setCurrentRow(index);
}

void TfrmNewProject::RemoveExtensionClick() {
  const int row = cbExtension_->currentRow();
  if (lastCategory_ < 0 || row < 0) return;
  auto& group = form_.Groups[static_cast<size_t>(lastCategory_)];
  // The removed extension goes back into the box, so Add can restore it. Enabled is erased in step
  // so both vectors stay the same length.
  eExtension_->setText(Q(group.Extensions[static_cast<size_t>(row)]));
  group.Extensions.erase(group.Extensions.begin() + row);
  group.Enabled.erase(group.Enabled.begin() + row);
  ShowExtensions();
}

void TfrmNewProject::SetAllExtensions(bool on) {
  if (lastCategory_ < 0) return;
  auto& group = form_.Groups[static_cast<size_t>(lastCategory_)];
  std::fill(group.Enabled.begin(), group.Enabled.end(), on);
  ShowExtensions();
}

void TfrmNewProject::FilterAdd(bool include) {
  const size_t side = include ? 0 : 1;
  // AddFilter works on a copy of the list's texts. An index equal to the old count means the entry
  // was appended, and a lower one means a match already there, which is only selected.
  std::vector<std::string> items;
  for (int row = 0; row < filterList_[side]->count(); ++row)
    items.push_back(S(filterList_[side]->item(row)->text()));
  std::string error;
  const int index = AddFilter(items, S(filterEdit_[side]->text()), error);
  // On an error the typed text stays in the box; a -1 without an error only clears the box.
  if (!error.empty()) {
    QMessageBox::warning(this, windowTitle(), Q(error));
    return;
  }
  filterEdit_[side]->clear();
  if (index < 0) return;
  if (index == filterList_[side]->count()) filterList_[side]->addItem(Q(items.back()));
  filterList_[side]->setCurrentRow(index);
}

void TfrmNewProject::FilterRemove(bool include) {
  const size_t side = include ? 0 : 1;
  const int row = filterList_[side]->currentRow();
  if (row < 0) return;
  // As with extensions, the removed entry returns to the box. takeItem hands over the item, so it
  // is deleted here.
  filterEdit_[side]->setText(filterList_[side]->item(row)->text());
  delete filterList_[side]->takeItem(row);
}

void TfrmNewProject::ShowSchedule() {
  // Kind 0 means no schedule. The At boxes then keep whatever text they last showed.
  const bool on = form_.ScheduleCopy.Kind != 0;
  rbSchedule1_->setChecked(!on);
  rbSchedule2_->setChecked(on);
  if (!on) return;
  std::string at, then;
  ScheduleDisplay(form_.ScheduleCopy, at, then);
  eAt_->setText(Q(at));
  eThen_->setText(Q(then));
}

void TfrmNewProject::EditSchedule() {
  TfrmSchedule editor(this);
  editor.SetSchedule(form_.ScheduleCopy);
  // Only a result of 1 from the editor replaces the schedule copy; it reaches Settings only when
  // the dialog is accepted.
  if (editor.exec() == 1) form_.ScheduleCopy = editor.Schedule();
  ShowSchedule();
  UpdateEnabling();
}

void TfrmNewProject::Accept(int result) {
  const TProjectSettingsForm form = ReadControls();
  // An empty address keeps the dialog open with no message.
  if (form.Url.empty()) return;  // stays open, as with OK
  const std::string error = SettingsExitError(form, isNew_);
  if (!error.empty()) {
    QMessageBox::warning(this, windowTitle(), Q(error));
    // Focus goes to the name because, with the empty address already handled, the remaining errors
    // concern the name and folder.
    eProjectName_->setFocus();
    return;
  }
  // Settings changes only here, after every check has passed, so Cancel leaves it as loaded.
  Settings = SaveSettingsForm(form);
  done(result);
}

}  // namespace quarrion
