// The content tree as an item model mirroring the crawl controller's tree:
// nodes are read from the controller while painted, and this model keeps only
// which nodes the view has been shown (their row and how many children),
// so a node's insertion can be announced after the fact, many at once. Nodes
// that go away and resets are announced at once, inside the controller's
// before/after pairs, while the old nodes can still be read.
#pragma once

#include <QAbstractItemModel>
#include <QTimer>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/ContentTree.h"

namespace quarrion {

class TCrawlController;

class TContentTreeModel : public QAbstractItemModel {
  Q_OBJECT

 public:
  static constexpr int kImageRole = Qt::UserRole + 1;
  static constexpr int kNodeIdRole = Qt::UserRole + 2;
  static constexpr int kItemIdRole = Qt::UserRole + 3;
  static constexpr int kFlushIntervalMs = 250;

  explicit TContentTreeModel(const TCrawlController& controller, QObject* parent = nullptr);

  // The controller's reports.
  void ContentAboutToBeReset();
  void ContentReset(TNodeId root);
  void ContentNodesAboutToBeRemoved(TNodeId parent, const std::vector<TNodeId>& children);
  void ContentNodesRemoved(TNodeId parent);
  void ContentNodeAdded(TNodeId node);
  void ContentNodeUpdated(TNodeId node);
  void ContentNodeExpanded(TNodeId node);
  // Shows every change collected so far, then asks for the expansions.
  void Flush();

  QModelIndex IndexOf(TNodeId node) const;
  TNodeId NodeAt(const QModelIndex& index) const;
  bool IsRoot(const QModelIndex& index) const;

  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

 signals:
  // The controller expanded a node: the view opens it.
  void ExpandRequested(const QModelIndex& index);

 private:
  struct TShown {
    TNodeId Parent = kNoNode;
    int32_t Row = 0;    // position among the parent's children
    int32_t Shown = 0;  // children the view knows of: the first ones
    // The name last shown, so a new image alone is told apart from a new
    // name, which the view must measure again.
    std::size_t NameHash = 0;
  };
  void Schedule();
  // Marks a node and its whole subtree as known to the view.
  void Reveal(TNodeId node, TNodeId parent, int32_t row);
  void Forget(TNodeId node);
  // The changed nodes in the order the view shows them, so that the view
  // finds each one near the one before.
  std::vector<TNodeId> UpdatedInViewOrder() const;

  const TCrawlController& controller_;
  TNodeId root_ = kNoNode;
  std::unordered_map<TNodeId, TShown> shown_;
  std::vector<TNodeId> added_;
  std::unordered_set<TNodeId> updated_;
  std::vector<TNodeId> expanded_;
  bool resetting_ = false;
  bool removing_ = false;
  QTimer timer_;
};

}  // namespace quarrion
