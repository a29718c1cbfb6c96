// The folder picker: a tree of the file system from "/" (the home folder
// opened at once) with "New Folder" and renaming in place, returning the
// chosen folder with a trailing separator.
//
// Folders are named in the tree's walk by item identifier lists of our own
// layout: each item is a 16-bit size (the two size bytes included) followed
// by one path component, and a zero size ends the list. The empty list is
// the root.
#pragma once

#include <QDialog>
#include <QPersistentModelIndex>
#include <QString>
#include <QTreeView>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QFileSystemModel;
class QLabel;
class QPushButton;

namespace quarrion {

using TPidl = std::vector<uint8_t>;

TPidl PathToPIDL(const std::string& path);
std::string PIDLToPath(const uint8_t* pidl);
// The item after `pidl`'s first one.
const uint8_t* NextPIDL(const uint8_t* pidl);
// The bytes of the whole list with its ending zero; 0 for none.
size_t GetPIDLSize(const uint8_t* pidl);
TPidl CopyPIDL(const uint8_t* pidl);
// Cuts the last item; false for the empty list.
bool StripLastID(TPidl& pidl);
// Copies of every ancestor of `pidl`, the root's empty list first, down to its parent.
std::vector<TPidl> CreatePIDLList(const uint8_t* pidl);
bool SamePIDL(const uint8_t* a, const uint8_t* b);

// "New Folder", or "New Folder (n)" with the first n from 2 not present in `parent`.
std::string UniqueNewFolderName(const std::string& parent);

// The tree: it reports the start and the end of renaming a node in place.
class TXShellTreeView : public QTreeView {
  Q_OBJECT
 public:
  explicit TXShellTreeView(QWidget* parent = nullptr);
  std::function<void()> OnEditStart;
  std::function<void()> OnEditEnd;
  bool Selecting() const { return selecting_; }
  void SetSelecting(bool on) { selecting_ = on; }

 protected:
  bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
  void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool selecting_ = false;
};

class TfrmSelectFolder : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmSelectFolder(QWidget* parent = nullptr);

  QString Folder;
  void SetCaptionText(const QString& text);
  // Opens the tree at `Folder` (when it exists) and runs the dialog; true on OK.
  bool Execute();
  void SelectPath(const QString& path);
  // Makes a unique new folder below the selected one and starts renaming it.
  void CreateNewFolder();
  QString SelectedPath() const;

  TXShellTreeView* Tree() const { return tree_; }
  QPushButton* NewFolderButton() const { return bNewFolder_; }
  QPushButton* OkButton() const { return bOk_; }

 private:
  void ExpandToPIDL(const TPidl& pidl);
  void UpdateButtons();
  void ScrollToPreselected();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // The folder selected for the person, kept in view while the tree around
  // it is still being read; forgotten once the person moves or scrolls.
  QPersistentModelIndex preselected_;

  QString captionText_;
  QLabel* pCaption_ = nullptr;
  QFileSystemModel* model_ = nullptr;
  TXShellTreeView* tree_ = nullptr;
  QPushButton* bNewFolder_ = nullptr;
  QPushButton* bOk_ = nullptr;
  QPushButton* bCancel_ = nullptr;
};

// The picker at (left, top) (-1 keeps its own place) starting at `folder`;
// on OK `folder` becomes the choice ending in "/" and the result is true.
bool SelectFolderAt(const QString& caption, std::string& folder, int left, int top,
                    QWidget* parent = nullptr);
bool SelectFolder(const QString& caption, std::string& folder, QWidget* parent = nullptr);

}  // namespace quarrion
