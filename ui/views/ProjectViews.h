// The project views of the main window: the content tree, the download list
// and the connection list with their models, their mouse and key rules and
// context menus, and the item commands behind them. The window places the three
// views, hands in its menus, forwards the crawl controller's view reports
// here, and runs the item actions through Commands() on TargetOf(tag).
#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <vector>

#include "engine/ICrawlView.h"
#include "ui/views/ItemCommands.h"
#include "ui/views/uReportView.h"
#include "ui/views/uTreeView.h"

namespace quarrion {

class TCrawlController;
class TContentTreeModel;
class TDownloadListModel;
class TConnectionListModel;

// The window's menus the views show. The sub-menus and actions stay the window's.
struct TViewMenus {
  QMenu* ProjectDownloadMenu = nullptr;  // "Start Download": the project's start modes
  QMenu* ItemDownloadMenu = nullptr;     // "Start Download": the item's start modes
  QMenu* ContentMenu = nullptr;          // the item menu; the sub-menu in force goes first
  QMenu* ConnectionMenu = nullptr;       // its first action stops the connection of its tag - 1
};

class TProjectViews : public QObject {
  Q_OBJECT

 public:
  TProjectViews(TCrawlController& controller, TItemCommandHost host, QWidget* parentWidget = nullptr);
  ~TProjectViews() override;

  TajTreeView* ContentTree() const { return tree_; }
  TajReportView* DownloadList() const { return list_; }
  TajReportView* ConnectionList() const { return connections_; }
  TContentTreeModel& ContentModel() const { return *treeModel_; }
  TDownloadListModel& ListModel() const { return *listModel_; }
  TConnectionListModel& ConnectionModel() const { return *connectionModel_; }
  TItemCommands& Commands() { return commands_; }

  void SetMenus(const TViewMenus& menus) { menus_ = menus; }
  // Row colours from the program options and the stored list colours.
  void ApplyListColors(const TJXoptions& options);

  // What an item action acts on: the download list's selected row for tag 1,
  // the content tree's selected node otherwise.
  TItemTarget TargetOf(int tag) const;
  // The view tag every action reached from `menu` carries (1 the download
  // list, 0 the content tree), and reading it back.
  static void SetMenuActionTags(QMenu* menu, int tag);
  static int ActionTag(const QAction* action);

  // Opening and closing content nodes: the only ways besides a click on a branch sign.
  void ExpandContentNode(TNodeId node);
  void CollapseContentNode(TNodeId node);

  // Whether a connection slot serves an item now; the download manager's answer unless set.
  std::function<bool(int32_t slot)> SlotBusy;
  // The menu shown last and where (tests look at it; the window need not).
  QMenu* LastPopup() const { return lastPopup_; }

  // The crawl controller's view reports, forwarded by the window.
  void ItemAdded(TItemId item);
  void ItemUpdated(TItemId item);
  void ItemRemoved(TItemId item);
  void ContentAboutToBeReset();
  void ContentReset(TNodeId root);
  void ContentNodesAboutToBeRemoved(TNodeId parent, const std::vector<TNodeId>& children);
  void ContentNodesRemoved(TNodeId parent);
  void ContentNodeAdded(TNodeId node);
  void ContentNodeUpdated(TNodeId node);
  void ContentNodeExpanded(TNodeId node);
  void SlotRowsChanged(int32_t slotCount);
  void SlotRowChanged(const TSlotRow& row);
  // Shows everything collected so far in all three views.
  void Flush();

 private:
  // A view's menu, asked for by a right release or by the Menu key or Shift+F10.
  void TreePopup(const QModelIndex& node, const QPoint& globalPos);
  void ListPopup(const QPoint& globalPos);
  void ConnectionPopup(const QPoint& globalPos);
  void TreeDoubleClick();
  void ListDoubleClick();
  // Puts the sub-menu in force first in the item menu, sets the tags, shows it.
  void PopupContentMenu(const TItemTarget& target, int tag, const QPoint& globalPos);
  void Popup(QMenu* menu, const QPoint& globalPos);

  TCrawlController& controller_;
  TItemCommands commands_;
  TViewMenus menus_;
  TContentTreeModel* treeModel_ = nullptr;
  TDownloadListModel* listModel_ = nullptr;
  TConnectionListModel* connectionModel_ = nullptr;
  QPointer<TajTreeView> tree_;
  QPointer<TajReportView> list_;
  QPointer<TajReportView> connections_;
  QPointer<QMenu> lastPopup_;
};

}  // namespace quarrion
