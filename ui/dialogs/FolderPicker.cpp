/*
 * Shows a dialog for picking, creating and renaming folders in a directory tree, and returns the
 * choice with a trailing slash. Each path becomes a byte list of sized items, one per component.
 * Stripping items one at a time from that list gives its ancestors, which the dialog expands in
 * turn before it selects the target. The file-system model reads folders in the background, so the
 * selected folder is kept and scrolled back into view after each read, until the person moves the
 * selection or scrolls. The tree reports when a rename starts and ends, so the dialog can stop
 * Enter from closing it during a rename.
 */
#include "ui/dialogs/FolderPicker.h"

#include <QApplication>
#include <QDir>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>
#include <cstring>
#include <filesystem>

#include "ui/dialogs/DialogParts.h"

namespace quarrion {
namespace {

// The size is copied out byte by byte because an item can start at any offset in the list. It is
// read in native byte order, the same order AppendItem writes it in.
uint16_t ItemSize(const uint8_t* item) {
  uint16_t size = 0;
  std::memcpy(&size, item, sizeof size);
  return size;
}

// The stored size counts the two size bytes, so the component "home" gives a size of 6.
void AppendItem(TPidl& pidl, std::string_view component) {
  const auto size = static_cast<uint16_t>(component.size() + 2);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&size);
  pidl.insert(pidl.end(), bytes, bytes + 2);
  pidl.insert(pidl.end(), component.begin(), component.end());
}

void Terminate(TPidl& pidl) {
  pidl.insert(pidl.end(), {0, 0});
}

}  // namespace

// Empty components are skipped, so leading, doubled and trailing slashes add no items. For
// example, "/home/a" gives "home" (size 6), then "a" (size 3), then the two zero bytes, 11 bytes
// in all. The loop runs while start <= size, so the last component is still read when there is no
// slash after it.
TPidl PathToPIDL(const std::string& path) {
  TPidl pidl;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    // An item's size must fit its 16 bits with the two size bytes.
    if (slash > start && slash - start <= 0xFFFD)
      AppendItem(pidl, std::string_view(path).substr(start, slash - start));
    start = slash + 1;
  }
  Terminate(pidl);
  return pidl;
}

std::string PIDLToPath(const uint8_t* pidl) {
  std::string path;
  // A null list and the list that holds only the end mark both give "/".
  for (const uint8_t* item = pidl; item != nullptr && ItemSize(item) != 0; item = NextPIDL(item)) {
    path += '/';
    path.append(reinterpret_cast<const char*>(item + 2), ItemSize(item) - 2);
  }
  return path.empty() ? "/" : path;
}

const uint8_t* NextPIDL(const uint8_t* pidl) {
  return pidl + ItemSize(pidl);
}

// The loop adds up the items' own sizes and stops at the zero size. The 2 added at the end counts
// that zero size, so "/home/a" gives 6 + 3 + 2 = 11.
size_t GetPIDLSize(const uint8_t* pidl) {
  if (pidl == nullptr) return 0;
  size_t size = 0;
  for (const uint8_t* item = pidl; ItemSize(item) != 0; item = NextPIDL(item)) size += ItemSize(item);
  return size + 2;
}

TPidl CopyPIDL(const uint8_t* pidl) {
  if (pidl == nullptr) return {};
  return TPidl(pidl, pidl + GetPIDLSize(pidl));
}

bool StripLastID(TPidl& pidl) {
  // With fewer than two bytes there is no size to read, so the list is treated as having nothing
  // to strip.
  if (pidl.size() < 2) return false;
  const uint8_t* last = nullptr;
  // The loop ends with last pointing at the final non-empty item. For "/home/a" that item starts
  // at offset 6, so the list is cut to 6 bytes and then ends with the new zero size, 8 bytes for
  // "/home".
  for (const uint8_t* item = pidl.data(); ItemSize(item) != 0; item = NextPIDL(item)) last = item;
  if (last == nullptr) return false;
  // A zero size over the last item ends the list there.
  pidl.resize(static_cast<size_t>(last - pidl.data()));
  Terminate(pidl);
  return true;
}

// For "/home/a", stripping gives "/home" and then the root. Each is inserted at the front, so the
// list ends up as [root, /home], in the order the tree has to be expanded.
std::vector<TPidl> CreatePIDLList(const uint8_t* pidl) {
  std::vector<TPidl> list;
  TPidl walk = CopyPIDL(pidl);
  while (StripLastID(walk)) list.insert(list.begin(), walk);
  return list;
}

bool SamePIDL(const uint8_t* a, const uint8_t* b) {
  const size_t size = GetPIDLSize(a);
  // Two null lists both have size 0 and compare equal without memcmp being given null pointers.
  return size == GetPIDLSize(b) && (size == 0 || std::memcmp(a, b, size) == 0);
}

std::string UniqueNewFolderName(const std::string& parent) {
  std::string name = "New Folder";
  std::error_code error;
  // The first taken name moves the counter straight to 2. If the existence check fails, the name
  // counts as free.
  for (int counter = 1; std::filesystem::exists(std::filesystem::path(parent) / name, error);) {
    name = "New Folder (" + std::to_string(++counter) + ")";
  }
  return name;
}

TXShellTreeView::TXShellTreeView(QWidget* parent) : QTreeView(parent) {}

bool TXShellTreeView::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
  const bool started = QTreeView::edit(index, trigger, event);
  // The editing-state check makes sure an editor is really open before it is hooked. The filter on
  // the editor lets this view catch Enter before the dialog does.
  if (started && state() == EditingState) {
    if (QWidget* editor = indexWidget(index)) editor->installEventFilter(this);
    if (OnEditStart) OnEditStart();
  }
  return started;
}

void TXShellTreeView::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
  QTreeView::closeEditor(editor, hint);
  if (OnEditEnd) OnEditEnd();
}

bool TXShellTreeView::eventFilter(QObject* watched, QEvent* event) {
  // Enter ends the rename here; left to travel on it would reach the dialog.
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && watched->isWidgetType()) {
      auto* editor = static_cast<QWidget*>(watched);
      // Committing first saves the typed name before the editor closes. closeEditor then fires
      // OnEditEnd, which makes OK the default again.
      commitData(editor);
      closeEditor(editor, QAbstractItemDelegate::NoHint);
      return true;
    }
  }
  return QTreeView::eventFilter(watched, event);
}

TfrmSelectFolder::TfrmSelectFolder(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Browse for Folder");
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint & ~Qt::WindowCloseButtonHint);
  const TDialogFrame frame = MakeDialogFrame(this);
  QVBoxLayout* layout = frame.Body;
  pCaption_ = new QLabel(this);
  pCaption_->setWordWrap(true);
  layout->addWidget(pCaption_);

  model_ = new QFileSystemModel(this);
  // Only folders are listed, hidden ones included. Without the read-only flag cleared, the model
  // would not let the person rename them in place.
  model_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Hidden);
  model_->setReadOnly(false);
  model_->setRootPath("/");
  tree_ = new TXShellTreeView(this);
  tree_->setModel(model_);
  // Every column after the name column is hidden, so the tree shows folder names alone.
  for (int column = 1; column < model_->columnCount(); ++column) tree_->hideColumn(column);
  tree_->header()->hide();
  // Renaming starts with the platform's edit key or with a click on an item that is already
  // selected.
  tree_->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
  // While a rename runs, OK stops being the default button, so Enter does not end the dialog.
  tree_->OnEditStart = [this] {
    bOk_->setDefault(false);
    bOk_->setAutoDefault(false);
  };
  tree_->OnEditEnd = [this] {
    bOk_->setAutoDefault(true);
    bOk_->setDefault(true);
  };
  layout->addWidget(tree_, 1);

  QHBoxLayout* row = frame.Buttons;
  bNewFolder_ = new QPushButton("New Folder", this);
  bOk_ = new QPushButton("OK", this);
  bCancel_ = new QPushButton("Cancel", this);
  bNewFolder_->setAutoDefault(false);
  bCancel_->setAutoDefault(false);
  bOk_->setDefault(true);
  row->addWidget(bNewFolder_);
  row->addStretch(1);
  row->addWidget(bOk_);
  row->addWidget(bCancel_);
  connect(bNewFolder_, &QPushButton::clicked, this, &TfrmSelectFolder::CreateNewFolder);
  connect(bOk_, &QPushButton::clicked, this, [this] {
    if (SelectedPath().isEmpty()) return;
    Folder = SelectedPath();
    done(1);
  });
  connect(bCancel_, &QPushButton::clicked, this, [this] { done(2); });
  // A selection change made by ExpandToPIDL (which raises Selecting) keeps the preselected folder.
  // Any other change drops it.
  connect(tree_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] {
    if (!tree_->Selecting()) preselected_ = QPersistentModelIndex();
    UpdateButtons();
  });
  // The folders are read in the background: each folder read may push the
  // preselected one down and out of sight.
  connect(model_, &QFileSystemModel::directoryLoaded, this, [this] { ScrollToPreselected(); });
  // A scroll by the person drops the preselected folder, so later background reads no longer pull
  // the view back.
  connect(tree_->verticalScrollBar(), &QScrollBar::actionTriggered, this,
          [this] { preselected_ = QPersistentModelIndex(); });

  // The width makes room for the frame on both sides, the three buttons and the gaps between them,
  // and is never under 290.
  const int minWidth =
      std::max(290, 2 * style()->pixelMetric(QStyle::PM_DefaultFrameWidth) + bNewFolder_->sizeHint().width() +
                        bOk_->sizeHint().width() + bCancel_->sizeHint().width() + 3 * layout->spacing());
  setMinimumSize(minWidth, 250);
  resize(std::max(minWidth, 360), 420);
  // At the bottom right of the work area.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.right() - width(), area.bottom() - height());
  }
  SetCaptionText("Select folder");
  UpdateButtons();
}

void TfrmSelectFolder::SetCaptionText(const QString& text) {
  // captionText_ starts empty, so an empty caption on a new dialog changes nothing.
  if (text == captionText_) return;
  captionText_ = text;
  pCaption_->setText(text);
  // The words above the tree say what it is for.
  tree_->setAccessibleName(text);
}

QString TfrmSelectFolder::SelectedPath() const {
  const QModelIndex current = tree_->currentIndex();
  // An index that is invalid or not a folder gives an empty string. Callers treat that as "nothing
  // chosen".
  if (!current.isValid() || !model_->isDir(current)) return {};
  return model_->filePath(current);
}

void TfrmSelectFolder::UpdateButtons() {
  // Only a folder can be chosen or hold a new folder.
  const bool folder = !SelectedPath().isEmpty();
  bOk_->setEnabled(folder);
  bNewFolder_->setEnabled(folder);
}

bool TfrmSelectFolder::Execute() {
  // The tree starts collapsed with the root selected. The home folder is then expanded and
  // selected, and a given Folder that exists replaces it. Only OK (result 1) returns true.
  tree_->collapseAll();
  const QModelIndex root = model_->index("/");
  tree_->expand(root);
  tree_->setCurrentIndex(root);
  // The home folder is open at once; a given folder that exists takes the selection.
  SelectPath(QDir::homePath());
  if (!Folder.isEmpty() && QFileInfo(Folder).isDir()) SelectPath(Folder);
  return exec() == 1;
}

void TfrmSelectFolder::SelectPath(const QString& path) {
  // Relative paths are resolved against the working directory and "." and ".." are removed, so the
  // items match the model's own paths.
  const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
  if (!QFileInfo(clean).isDir()) return;
  ExpandToPIDL(PathToPIDL(clean.toStdString()));
}

void TfrmSelectFolder::ExpandToPIDL(const TPidl& pidl) {
  const TPidl current = PathToPIDL(SelectedPath().toStdString());
  // If the target is already selected, nothing is expanded or scrolled again.
  if (!SelectedPath().isEmpty() && SamePIDL(current.data(), pidl.data())) return;
  // While Selecting is raised, the currentChanged handler keeps preselected_. Updates are switched
  // off so the expansions are drawn only once.
  tree_->SetSelecting(true);
  tree_->setUpdatesEnabled(false);
  for (const TPidl& ancestor : CreatePIDLList(pidl.data())) {
    const QModelIndex node = model_->index(QString::fromStdString(PIDLToPath(ancestor.data())));
    // Ancestors the model does not know yet are skipped. The later directoryLoaded handler scrolls
    // once they are read.
    if (node.isValid()) tree_->expand(node);
  }
  const QModelIndex target = model_->index(QString::fromStdString(PIDLToPath(pidl.data())));
  if (target.isValid()) {
    tree_->setCurrentIndex(target);
    preselected_ = target;
  }
  tree_->setUpdatesEnabled(true);
  tree_->SetSelecting(false);
  ScrollToPreselected();
  UpdateButtons();
}

void TfrmSelectFolder::ScrollToPreselected() {
  // The scroll happens only while the person has not moved the selection away from the preselected
  // folder.
  if (!preselected_.isValid() || tree_->currentIndex() != preselected_) return;
  tree_->scrollTo(preselected_, QAbstractItemView::PositionAtCenter);
}

void TfrmSelectFolder::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Before the window is shown the tree has no height to scroll in.
  QMetaObject::invokeMethod(
      this, [this] { ScrollToPreselected(); }, Qt::QueuedConnection);
}

void TfrmSelectFolder::CreateNewFolder() {
  const QString parent = SelectedPath();
  if (parent.isEmpty()) return;
  // The wait cursor is shown only around the file-system calls and is restored before any early
  // return.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const std::string name = UniqueNewFolderName(parent.toStdString());
  const std::filesystem::path made = std::filesystem::path(parent.toStdString()) / name;
  std::error_code error;
  std::filesystem::create_directories(made, error);
  QApplication::restoreOverrideCursor();
  // If the folder cannot be made, or the model does not know it yet, the dialog quietly leaves the
  // selection as it was.
  if (error) return;
  const QModelIndex node = model_->index(QString::fromStdString(made.string()));
  if (!node.isValid()) return;
  tree_->expand(node.parent());
  tree_->setCurrentIndex(node);
  tree_->setFocus();
  // The view's protected edit override hides the public edit(index), so the call goes through the
  // base class. It still reaches the override, which fires OnEditStart.
  static_cast<QAbstractItemView*>(tree_)->edit(node);
}

bool SelectFolderAt(const QString& caption, std::string& folder, int left, int top, QWidget* parent) {
  TfrmSelectFolder form(parent);
  // Each move changes one coordinate and keeps the other, so -1 leaves that axis where the
  // constructor placed it.
  if (top >= 0) form.move(form.x(), top);
  if (left >= 0) form.move(left, form.y());
  form.SetCaptionText(caption);
  form.Folder = QString::fromStdString(folder);
  if (!form.Execute()) return false;
  std::string chosen = form.Folder.toStdString();
  // The root "/" already ends in a slash and is left as it is.
  if (!chosen.empty() && chosen.back() != '/') chosen += '/';
  folder = chosen;
  return true;
}

bool SelectFolder(const QString& caption, std::string& folder, QWidget* parent) {
  return SelectFolderAt(caption, folder, -1, -1, parent);
}

}  // namespace quarrion
