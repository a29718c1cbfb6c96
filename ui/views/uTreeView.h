// TajTreeView: the tree of the project views. Its nodes open and close only
// when its owner says so (ExpandNode / CollapseNode) or through a click on a
// node's branch sign, never by the keyboard or a double-click; it reports
// double-clicks on a node and right-button releases over one, Enter and the
// context-menu keys on the current node, shows every name whole (scrolling
// sideways when names are wider than the tree, and to the current node's
// name when the keys move to it), and it can show a tiled background picture
// that scrolls with the nodes.
#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QPixmap>
#include <QTimer>
#include <QTreeView>
#include <array>
#include <functional>

namespace quarrion {

class TajTreeView : public QTreeView {
  Q_OBJECT

 public:
  explicit TajTreeView(QWidget* parent = nullptr);

  void ExpandNode(const QModelIndex& index);
  void CollapseNode(const QModelIndex& index);

  // The point lies on the branch sign of the node shown there.
  bool OnBranchSign(const QPoint& pos) const;
  // The node under the last right press (not on its branch sign), or the
  // current node while the Menu key or Shift+F10 is handled; cleared by every
  // right release.
  QModelIndex PopupNode() const { return QModelIndex(popupNode_); }
  // The last left or right press.
  QPoint ClickPoint() const { return clickPoint_; }

  bool UseBackground() const { return useBackground_; }
  void SetUseBackground(bool use);
  const QPixmap& BackgroundImage() const { return background_; }
  void SetBackgroundImage(const QPixmap& picture);
  bool BackgroundInForce() const { return useBackground_ && !background_.isNull(); }
  // The tree's own colour; it comes back whenever no picture is shown, also
  // when it was changed while one was.
  QColor Color() const { return color_; }
  void SetColor(const QColor& color);

  // A click on a node's branch sign: the owner opens or closes the node.
  std::function<void(const QModelIndex& index)> OnExpandRequest;
  std::function<void(const QModelIndex& index)> OnCollapseRequest;
  std::function<void(const QModelIndex& index)> OnDoubleClick;
  std::function<void(const QModelIndex& popupNode, const QPoint& globalPos)> OnRightButtonUp;
  // Enter on the current node.
  std::function<void(const QModelIndex& index)> OnEnter;
  // The Menu key and Shift+F10 ask for the current node's menu, at the node,
  // through OnRightButtonUp as a right release over it would.
  // Where a menu opened by the keyboard for `index` appears: at the node's
  // text, below its top edge.
  QPoint MenuPoint(const QModelIndex& index) const;

  // The column is fitted to what was measured at most this often.
  static constexpr int kFitIntervalMs = 200;
  // A change of more rows at once is measured where it is in view.
  static constexpr int kManyRows = 256;
  // Rows measured since the view was made: a run must measure each new or
  // changed row once, never the whole tree for one change.
  long long RowsMeasured() const { return rowsMeasured_; }
  // A fit of the column is waiting for its turn.
  bool FitPending() const { return fitTimer_.isActive(); }

  void setModel(QAbstractItemModel* model) override;
  void reset() override;
  // Besides Qt's own scrolling up or down, scrolls sideways just enough that
  // the node's icon and name show, their start first when they are wider
  // than the tree.
  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
  void scrollContentsBy(int dx, int dy) override;
  void resizeEvent(QResizeEvent* event) override;
  void updateGeometries() override;
  void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                   const QList<int>& roles = QList<int>()) override;
  void rowsInserted(const QModelIndex& parent, int first, int last) override;
  void rowsAboutToBeRemoved(const QModelIndex& parent, int first, int last) override;
  void changeEvent(QEvent* event) override;

 private:
  // The one column is as wide as the widest name measured, and never
  // narrower than the tree, so a whole row takes clicks. Names are measured
  // as they come or change, each at its own depth; the rows in view are
  // measured again after the tree was opened, closed or scrolled. Forgetting
  // the widest name is lazy: a collapse, a removal or a reset measures only
  // the rows then in view, and a wider name further off widens the column
  // again when it is scrolled into view.
  void ApplyWidth();
  void ScheduleFit();
  void Fit();
  // The room a row's name needs, from the column's left edge, at its depth.
  int RowExtent(const QModelIndex& index, int level);
  // A name's width in the tree's font, rounded up, with room for kerning.
  int TextWidth(const QString& text);
  void Widen(int extent);
  // Rows first..last below `parent`, when that is open and shown.
  void MeasureRows(const QModelIndex& parent, int first, int last);
  void MeasureRowsInView();
  // Marks the rows in view to be measured at the next fit; `forget` drops
  // the widest measured before.
  void RemeasureView(bool forget);
  // The depth of the rows below `parent` (0 at the top), -1 when they are
  // not shown because a node above them is closed.
  int LevelBelow(const QModelIndex& parent) const;
  void KeyboardPopup();
  void ApplyColors();
  // True when the press was a click on a branch sign and was acted on.
  bool BranchClick(QMouseEvent* event);

  QPersistentModelIndex popupNode_;
  bool fitting_ = false;
  int widest_ = 0;
  // What a row needs besides its name's text (icon, margins), -1 until known.
  int rowExtra_ = -1;
  int rowExtraNoIcon_ = -1;
  // The advance of each letter below the combining marks, -1 until measured.
  std::array<qreal, 0x300> advances_{};
  // The widest measured since a collapse, removal or reset asked to forget.
  int sinceForget_ = 0;
  bool viewPending_ = false;
  bool forgetPending_ = false;
  long long rowsMeasured_ = 0;
  QTimer fitTimer_;
  QElapsedTimer sinceFit_;
  QPoint clickPoint_;
  bool useBackground_ = false;
  QPixmap background_;
  QColor color_;
};

}  // namespace quarrion
