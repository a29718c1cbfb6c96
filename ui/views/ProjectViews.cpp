/*
 * TProjectViews owns the models of the content tree, the download list and the connection list,
 * and builds the three views under the window's widget. Controller reports are forwarded to the
 * models, which collect them until Flush shows them. Right releases, the Menu key and double
 * clicks on a view reach the private popup and double-click handlers through callbacks set here.
 * Each action in a shown menu carries a tag property: 1 for the download list, 0 for the content
 * tree. The window reads the tag with ActionTag and passes it to TargetOf to find what the action
 * acts on.
 */
#include "ui/views/ProjectViews.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <utility>

#include "engine/CrawlController.h"
#include "foundation/JX_const.h"
#include "ui/views/ConnectionListModel.h"
#include "ui/views/ContentTreeModel.h"
#include "ui/views/DownloadListModel.h"

namespace quarrion {

namespace {

// The name of the QAction property that holds a view tag; an action without it reads as tag 0.
constexpr const char* kTagProperty = "tag";
// The connection list's own colour.
constexpr int32_t kConnectionListColor = 0x00FAFFFA;

const std::vector<TajReportView::TColumnLayout> kConnectionColumns = {
    {"Thread", Qt::AlignLeft, 100, 120},
    {"Progress", Qt::AlignLeft, 80, 80},
    {"Downloaded", Qt::AlignRight, 50, 80},
    {"File Size", Qt::AlignRight, 50, 80},
    {"Status", Qt::AlignLeft, 50, 150, "Wait for new download... (99)"},
};

const std::vector<TajReportView::TColumnLayout> kListColumns = {
    {"Status", Qt::AlignLeft, 18, 60},   {"Title", Qt::AlignLeft, 50, 150},
    {"URL", Qt::AlignLeft, 150, 200},    {"Type", Qt::AlignLeft, 50, 50},
    {"Size", Qt::AlignRight, 50, 80},    {"Last Modified", Qt::AlignLeft, 50, 80},
    {"Level", Qt::AlignRight, 20, 40},   {"Referer", Qt::AlignLeft, 100, 200},
    {"Save As", Qt::AlignLeft, 50, 150},
};

// QPalette::setColor without a group sets the role in every colour group, so the colours also hold
// while the view is inactive or disabled.
void SetBase(QWidget* view, const QColor& base, const QColor* text = nullptr) {
  QPalette p = view->palette();
  p.setColor(QPalette::Base, base);
  if (text != nullptr) p.setColor(QPalette::Text, *text);
  view->setPalette(p);
}

}  // namespace

namespace {

// Unless the window answers itself: a beep and an error box with OK.
TItemCommandHost WithErrorBox(TItemCommandHost host, QWidget* parent) {
  // A host that brings its own ShowError keeps it; only a missing one gets the box, whose title is
  // the program name.
  if (!host.ShowError) {
    host.ShowError = [parent](const std::string& text) {
      QApplication::beep();
      QMessageBox::critical(parent, QString::fromLatin1(kProgramName.data(), kProgramName.size()),
                            QString::fromStdString(text), QMessageBox::Ok);
    };
  }
  return host;
}

}  // namespace

// commands_ is built from the host after it has gained its error box, so every command failure has
// somewhere to go.
TProjectViews::TProjectViews(TCrawlController& controller, TItemCommandHost host, QWidget* parentWidget)
    : QObject(parentWidget),
      controller_(controller),
      commands_(controller, WithErrorBox(std::move(host), parentWidget)) {
  // The models are children of this object, while the views are children of parentWidget. Hence
  // the destructor deletes the views itself.
  treeModel_ = new TContentTreeModel(controller, this);
  listModel_ = new TDownloadListModel(controller, this);
  connectionModel_ = new TConnectionListModel(this);
  // The manager made its slots with the controller, before any view was there
  // to hear of it: a list that waited for the next change would stay empty for
  // the whole first run.
  connectionModel_->SlotRowsChanged(controller.Manager().SlotCount());

  tree_ = new TajTreeView(parentWidget);
  tree_->setObjectName("tvContent");
  tree_->setAccessibleName("Project Content");
  tree_->setModel(treeModel_);
  // The Enter key on the tree does the same as a double click.
  tree_->OnExpandRequest = [this](const QModelIndex& i) { ExpandContentNode(treeModel_->NodeAt(i)); };
  tree_->OnCollapseRequest = [this](const QModelIndex& i) { CollapseContentNode(treeModel_->NodeAt(i)); };
  tree_->OnDoubleClick = [this](const QModelIndex&) { TreeDoubleClick(); };
  tree_->OnRightButtonUp = [this](const QModelIndex& node, const QPoint& at) { TreePopup(node, at); };
  tree_->OnEnter = [this](const QModelIndex&) { TreeDoubleClick(); };
  // The tree model can ask the view to expand one of its nodes, as happens when the controller
  // reports a node expanded.
  connect(treeModel_, &TContentTreeModel::ExpandRequested, tree_, &TajTreeView::ExpandNode);

  connections_ = new TajReportView(parentWidget);
  connections_->setObjectName("lvConnection");
  connections_->setAccessibleName("Connections");
  connections_->setModel(connectionModel_);
  connections_->SetColumns(kConnectionColumns);
  connections_->setItemDelegateForColumn(TConnectionListModel::kColProgress,
                                         new TProgressDelegate(connections_));
  connections_->setFrameShape(QFrame::NoFrame);
  // The connection list's base colour is converted from its stored form by ColorOfStored.
  SetBase(connections_, ColorOfStored(kConnectionListColor));
  connections_->OnRightButtonUp = [this](const QPoint& at) { ConnectionPopup(at); };
  connections_->OnMenuKey = [this](const QPoint& at) { ConnectionPopup(at); };

  list_ = new TajReportView(parentWidget);
  list_->setObjectName("lvList");
  list_->setAccessibleName("Download List");
  list_->setModel(listModel_);
  list_->SetColumns(kListColumns);
  list_->setFrameShape(QFrame::NoFrame);
  list_->SetGridLines(true);
  list_->OnRightButtonUp = [this](const QPoint& at) { ListPopup(at); };
  list_->OnMenuKey = [this](const QPoint& at) { ListPopup(at); };
  list_->OnDoubleClick = [this](int) { ListDoubleClick(); };

  // The manager's answer is an integer, and only a value of exactly 1 counts as busy.
  SlotBusy = [this](int32_t slot) { return controller_.Manager().IsSlotBusy(slot) == 1; };
  ApplyListColors(controller_.ProgramOptions);
}

TProjectViews::~TProjectViews() {
  // The views read the models while they go: they go first.
  delete tree_.data();
  // A view that parentWidget has already destroyed leaves its QPointer null, and deleting null
  // does nothing.
  delete list_.data();
  delete connections_.data();
}

// The model gets both whole colour tables and the two option switches, each on only when its
// option equals 1. The first entry of each table sets the list's own font and base colour.
void TProjectViews::ApplyListColors(const TJXoptions& options) {
  TListColors text{};
  TListColors back{};
  LoadListColors(text, back);
  listModel_->SetListColors(text, back, options.ListTextColor == 1, options.ListBackColor == 1);
  const QColor font = ColorOfStored(text[0]);
  SetBase(list_, ColorOfStored(back[0]), &font);
}

// For a nonzero tag, the selected list row is mapped to an item. An item missing from DownloadList
// yields an empty target. For tag 0, the first selected tree index is used. A root node keeps no
// item, and a non-root node whose item is missing from DownloadList yields an empty target.
TItemTarget TProjectViews::TargetOf(int tag) const {
  TItemTarget target;
  if (tag != 0) {
    const TItemId id = listModel_->ItemAt(list_->SelectedRow());
    if (controller_.DownloadList.Find(id) == nullptr) return target;
    target.Item = id;
    target.Node = controller_.ContentTree.NodeOfItem(id);
    return target;
  }
  const QModelIndexList selected = tree_->selectionModel()->selectedIndexes();
  if (selected.isEmpty()) return target;
  target.Node = treeModel_->NodeAt(selected.front());
  target.Root = treeModel_->IsRoot(selected.front());
  if (!target.Root) target.Item = controller_.ContentTree.ItemOf(target.Node);
  if (!target.Root && controller_.DownloadList.Find(target.Item) == nullptr) return TItemTarget{};
  return target;
}

// Sub-menus are tagged recursively, so an action nested inside one carries the same tag as the
// top-level actions.
void TProjectViews::SetMenuActionTags(QMenu* menu, int tag) {
  if (menu == nullptr) return;
  for (QAction* action : menu->actions()) {
    action->setProperty(kTagProperty, tag);
    if (action->menu() != nullptr) SetMenuActionTags(action->menu(), tag);
  }
}

// A null action gives 0, the content tree's tag.
int TProjectViews::ActionTag(const QAction* action) {
  return action != nullptr ? action->property(kTagProperty).toInt() : 0;
}

void TProjectViews::ExpandContentNode(TNodeId node) {
  controller_.ExpandContentNode(node);
  // Asked for by a person: shown now, not with the next batch.
  treeModel_->Flush();
}

// An unknown node is ignored. Otherwise the controller's node is marked collapsed before the view
// closes it.
void TProjectViews::CollapseContentNode(TNodeId node) {
  TContentNode* found = controller_.ContentTree.Find(node);
  if (found == nullptr) return;
  found->Expanded = false;
  tree_->CollapseNode(treeModel_->IndexOf(node));
}

// lastPopup_ is a QPointer, so it becomes null once the menu is destroyed. popup() returns at once
// without waiting for a choice.
void TProjectViews::Popup(QMenu* menu, const QPoint& globalPos) {
  if (menu == nullptr) return;
  lastPopup_ = menu;
  menu->popup(globalPos);
}

// Both download sub-menus are removed first, so the menu never holds more than the one in force.
// The chosen one goes before the first action, or is appended to an empty menu. Example: for a
// right click on the list, the choice's menu is placed first, enabled as the choice says, and
// every action, nested ones included, is tagged 1.
void TProjectViews::PopupContentMenu(const TItemTarget& target, int tag, const QPoint& globalPos) {
  QMenu* content = menus_.ContentMenu;
  if (content == nullptr) return;
  const TDownloadMenuChoice choice = commands_.DownloadMenuFor(target);
  QMenu* shown = choice.Menu == TDownloadMenu::Project ? menus_.ProjectDownloadMenu
                 : choice.Menu == TDownloadMenu::Item  ? menus_.ItemDownloadMenu
                                                       : nullptr;
  for (QMenu* sub : {menus_.ProjectDownloadMenu, menus_.ItemDownloadMenu})
    if (sub != nullptr) content->removeAction(sub->menuAction());
  if (shown != nullptr) {
    const QList<QAction*> actions = content->actions();
    content->insertMenu(actions.isEmpty() ? nullptr : actions.front(), shown);
    shown->menuAction()->setEnabled(choice.Enabled);
  }
  SetMenuActionTags(content, tag);
  Popup(content, globalPos);
}

// The target comes from the index under the pointer, not from the selection, and its item is not
// checked against DownloadList the way TargetOf checks it.
void TProjectViews::TreePopup(const QModelIndex& node, const QPoint& globalPos) {
  TItemTarget target;
  target.Node = treeModel_->NodeAt(node);
  target.Root = treeModel_->IsRoot(node);
  if (!target.Root) target.Item = controller_.ContentTree.ItemOf(target.Node);
  PopupContentMenu(target, 0, globalPos);
}

void TProjectViews::ListPopup(const QPoint& globalPos) {
  // With no selected row no menu opens; TargetOf(1) then reads the same selected row.
  if (list_->SelectedRow() < 0) return;
  PopupContentMenu(TargetOf(1), 1, globalPos);
}

void TProjectViews::ConnectionPopup(const QPoint& globalPos) {
  const int row = connections_->SelectedRow();
  // An idle connection has nothing to stop: no menu.
  if (row < 0 || !SlotBusy || !SlotBusy(row) || menus_.ConnectionMenu == nullptr) return;
  const QList<QAction*> actions = menus_.ConnectionMenu->actions();
  // The tag is the row plus one, so row 0 gives tag 1 and tag 0 still means none; for example, row
  // 2 gives tag 3.
  if (!actions.isEmpty()) actions.front()->setProperty(kTagProperty, row + 1);
  Popup(menus_.ConnectionMenu, globalPos);
}

void TProjectViews::TreeDoubleClick() {
  // A root node, or an empty target from an unknown item, opens nothing.
  const TItemTarget target = TargetOf(0);
  if (!target.Root && target.Item != kNoItem) commands_.OpenItem(target);
}

// An item with no node in the tree, or an empty target, gives an invalid index and nothing
// happens. Otherwise the node is selected and made current, its parent is expanded only if
// collapsed, and the tree scrolls to it.
void TProjectViews::ListDoubleClick() {
  const TItemTarget target = TargetOf(1);
  const QModelIndex node = treeModel_->IndexOf(target.Node);
  if (!node.isValid()) return;
  tree_->setCurrentIndex(node);
  tree_->selectionModel()->select(node, QItemSelectionModel::ClearAndSelect);
  const QModelIndex parent = node.parent();
  if (parent.isValid() && !tree_->isExpanded(parent)) ExpandContentNode(treeModel_->NodeAt(parent));
  tree_->scrollTo(node);
}

void TProjectViews::ItemAdded(TItemId item) {
  // The list and tree reports are only collected by the models; they show at the next Flush, or at
  // once for a node that a person expanded.
  listModel_->ItemAdded(item);
}
void TProjectViews::ItemUpdated(TItemId item) {
  listModel_->ItemUpdated(item);
}
void TProjectViews::ItemRemoved(TItemId item) {
  listModel_->ItemRemoved(item);
}
void TProjectViews::ContentAboutToBeReset() {
  treeModel_->ContentAboutToBeReset();
}
void TProjectViews::ContentReset(TNodeId root) {
  treeModel_->ContentReset(root);
}
void TProjectViews::ContentNodesAboutToBeRemoved(TNodeId parent, const std::vector<TNodeId>& children) {
  treeModel_->ContentNodesAboutToBeRemoved(parent, children);
}
void TProjectViews::ContentNodesRemoved(TNodeId parent) {
  treeModel_->ContentNodesRemoved(parent);
}
void TProjectViews::ContentNodeAdded(TNodeId node) {
  treeModel_->ContentNodeAdded(node);
}
void TProjectViews::ContentNodeUpdated(TNodeId node) {
  treeModel_->ContentNodeUpdated(node);
}
void TProjectViews::ContentNodeExpanded(TNodeId node) {
  treeModel_->ContentNodeExpanded(node);
}
void TProjectViews::SlotRowsChanged(int32_t slotCount) {
  connectionModel_->SlotRowsChanged(slotCount);
}
void TProjectViews::SlotRowChanged(const TSlotRow& row) {
  connectionModel_->SlotRowChanged(row);
}

// Each model shows what it collected since its last flush.
void TProjectViews::Flush() {
  listModel_->Flush();
  treeModel_->Flush();
  connectionModel_->Flush();
}

}  // namespace quarrion
