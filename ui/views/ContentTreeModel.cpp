/*
 * Shows the controller's content tree as a one-column tree whose single top row is the root, with
 * each node's id as its index's internal id. shown_ records, for each node the view knows, its
 * parent, its row, how many children the view has been told of and a hash of its name; rowCount
 * answers from that count, not from the tree, so children reach the view only through an insert.
 * Additions, updates and expansions are queued and handled together by Flush when the single-shot
 * timer fires, while resets and removals pass on at once as begin/end pairs.
 */
#include "ui/views/ContentTreeModel.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "engine/CrawlController.h"
#include "ui/views/ViewImages.h"
#include "ui/views/ViewText.h"

namespace quarrion {

namespace {

std::size_t NameHash(const TContentNode& node) {
  // Only the hash is kept, so Flush can tell a rename from an image change without storing the
  // text.
  return std::hash<std::string_view>{}(node.Text);
}

}  // namespace

TContentTreeModel::TContentTreeModel(const TCrawlController& controller, QObject* parent)
    : QAbstractItemModel(parent), controller_(controller) {
  timer_.setSingleShot(true);
  timer_.setInterval(kFlushIntervalMs);
  connect(&timer_, &QTimer::timeout, this, &TContentTreeModel::Flush);
}

void TContentTreeModel::Schedule() {
  if (!timer_.isActive()) timer_.start();
}

void TContentTreeModel::Reveal(TNodeId node, TNodeId parent, int32_t row) {
  // A loop rather than recursion: chains of pages can be deeper than the call stack.
  std::vector<std::pair<TNodeId, std::pair<TNodeId, int32_t>>> todo{{node, {parent, row}}};
  while (!todo.empty()) {
    const auto [id, place] = todo.back();
    todo.pop_back();
    const TContentNode* found = controller_.ContentTree.Find(id);
    if (found == nullptr) continue;
    const auto count = static_cast<int32_t>(found->Children.size());
    // Every child the node has now counts as shown, so its whole subtree enters the view with it;
    // each entry carries its own place, so the stack's order does not matter.
    shown_[id] = TShown{place.first, place.second, count, NameHash(*found)};
    for (int32_t i = 0; i < count; ++i)
      todo.push_back({found->Children[static_cast<std::size_t>(i)], {id, i}});
  }
}

void TContentTreeModel::Forget(TNodeId node) {
  std::vector<TNodeId> todo{node};
  while (!todo.empty()) {
    const TNodeId id = todo.back();
    todo.pop_back();
    const auto it = shown_.find(id);
    if (it == shown_.end()) continue;
    const TContentNode* found = controller_.ContentTree.Find(id);
    if (found != nullptr) {
      const auto known =
          std::min<std::size_t>(static_cast<std::size_t>(it->second.Shown), found->Children.size());
      for (std::size_t i = 0; i < known; ++i) todo.push_back(found->Children[i]);
    }
    shown_.erase(it);
    // A forgotten node must not reach dataChanged in the next Flush.
    updated_.erase(id);
  }
}

void TContentTreeModel::ContentAboutToBeReset() {
  // A second notice is ignored, so beginResetModel runs once.
  if (resetting_) return;
  resetting_ = true;
  beginResetModel();
}

void TContentTreeModel::ContentReset(TNodeId root) {
  // A reset with no notice before it still opens its own begin.
  if (!resetting_) beginResetModel();
  resetting_ = false;
  shown_.clear();
  added_.clear();
  updated_.clear();
  expanded_.clear();
  root_ = controller_.ContentTree.Find(root) != nullptr ? root : kNoNode;
  // What the tree holds already (a project read in one piece) is shown at once.
  if (root_ != kNoNode) Reveal(root_, kNoNode, 0);
  endResetModel();
}

void TContentTreeModel::ContentNodesAboutToBeRemoved(TNodeId parent, const std::vector<TNodeId>& children) {
  const auto it = shown_.find(parent);
  if (it == shown_.end() || it->second.Shown == 0 || children.empty()) return;
  removing_ = true;
  // The view loses every row the parent shows, 0 to Shown - 1, whichever children are listed;
  // children added to it later come back through Flush.
  beginRemoveRows(IndexOf(parent), 0, it->second.Shown - 1);
  for (const TNodeId child : children) Forget(child);
  shown_[parent].Shown = 0;
}

void TContentTreeModel::ContentNodesRemoved(TNodeId) {
  // Removals skipped above have no begin, so nothing is ended.
  if (!removing_) return;
  removing_ = false;
  endRemoveRows();
}

void TContentTreeModel::ContentNodeAdded(TNodeId node) {
  added_.push_back(node);
  Schedule();
}

void TContentTreeModel::ContentNodeUpdated(TNodeId node) {
  // A node not shown yet is read fresh when revealed, so its updates are dropped.
  if (shown_.count(node) == 0) return;
  updated_.insert(node);
  Schedule();
}

void TContentTreeModel::ContentNodeExpanded(TNodeId node) {
  expanded_.push_back(node);
  Schedule();
}

void TContentTreeModel::Flush() {
  timer_.stop();
  for (const TNodeId id : added_) {
    // A node already revealed in this loop, with a sibling or its parent, is skipped.
    if (shown_.count(id) != 0) continue;
    const TContentNode* node = controller_.ContentTree.Find(id);
    if (node == nullptr) continue;
    const auto parent = shown_.find(node->Parent);
    // A node whose parent is not shown yet comes with its parent.
    if (parent == shown_.end()) continue;
    const TContentNode* parentNode = controller_.ContentTree.Find(node->Parent);
    const auto first = parent->second.Shown;
    // All children past the shown count come in one insert: with 3 shown and 7 children, rows 3 to
    // 6.
    const auto last = static_cast<int32_t>(parentNode->Children.size()) - 1;
    if (last < first) continue;
    beginInsertRows(IndexOf(node->Parent), first, last);
    for (int32_t row = first; row <= last; ++row)
      Reveal(parentNode->Children[static_cast<std::size_t>(row)], node->Parent, row);
    // The count is set before endInsertRows, since the view reads rowCount once the insert ends.
    shown_[node->Parent].Shown = last + 1;
    endInsertRows();
  }
  added_.clear();
  static const QList<int> kImageRoles = {Qt::DecorationRole, kImageRole};
  static const QList<int> kNameRoles = {Qt::DisplayRole, Qt::ToolTipRole, Qt::DecorationRole, kImageRole};
  for (const TNodeId id : UpdatedInViewOrder()) {
    const TContentNode* node = controller_.ContentTree.Find(id);
    const auto it = shown_.find(id);
    if (node == nullptr || it == shown_.end()) continue;
    const std::size_t name = NameHash(*node);
    const bool renamed = name != it->second.NameHash;
    it->second.NameHash = name;
    const QModelIndex at = IndexOf(id);
    // A rename refreshes the text and tooltip as well; otherwise only the image roles change.
    emit dataChanged(at, at, renamed ? kNameRoles : kImageRoles);
  }
  updated_.clear();
  // Additions run first, so expansions can reach nodes revealed in this same Flush.
  std::vector<TNodeId> expanded;
  expanded.swap(expanded_);
  // A crawl opens the same page once for each link it adds there: once is enough.
  std::sort(expanded.begin(), expanded.end());
  expanded.erase(std::unique(expanded.begin(), expanded.end()), expanded.end());
  for (const TNodeId id : expanded) {
    const TContentNode* node = controller_.ContentTree.Find(id);
    const QModelIndex at = IndexOf(id);
    if (node != nullptr && node->Expanded && at.isValid()) emit ExpandRequested(at);
  }
}

std::vector<TNodeId> TContentTreeModel::UpdatedInViewOrder() const {
  // Each node's rows from the root down: their order is the view's.
  std::vector<std::pair<std::vector<int32_t>, TNodeId>> keyed;
  keyed.reserve(updated_.size());
  for (const TNodeId id : updated_) {
    std::vector<int32_t> rows;
    // Example: the root's row-2 child's row-1 child gets {0, 2, 1}; sorting these keys puts
    // parents before children and siblings in row order.
    for (auto it = shown_.find(id); it != shown_.end(); it = shown_.find(it->second.Parent)) {
      rows.push_back(it->second.Row);
      if (it->second.Parent == kNoNode) break;
    }
    std::reverse(rows.begin(), rows.end());
    keyed.emplace_back(std::move(rows), id);
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<TNodeId> ordered;
  ordered.reserve(keyed.size());
  for (auto& entry : keyed) ordered.push_back(entry.second);
  return ordered;
}

QModelIndex TContentTreeModel::IndexOf(TNodeId node) const {
  const auto it = shown_.find(node);
  if (it == shown_.end()) return {};
  // The stored Row gives the index without searching the parent's children.
  return createIndex(it->second.Row, 0, static_cast<quintptr>(node));
}

TNodeId TContentTreeModel::NodeAt(const QModelIndex& index) const {
  return index.isValid() ? static_cast<TNodeId>(index.internalId()) : kNoNode;
}

bool TContentTreeModel::IsRoot(const QModelIndex& index) const {
  return index.isValid() && NodeAt(index) == root_;
}

QModelIndex TContentTreeModel::index(int row, int column, const QModelIndex& parent) const {
  if (row < 0 || column != 0) return {};
  if (!parent.isValid())
    return row == 0 && root_ != kNoNode ? createIndex(0, 0, static_cast<quintptr>(root_)) : QModelIndex();
  const auto it = shown_.find(NodeAt(parent));
  // Rows past the shown count do not exist for the view yet.
  if (it == shown_.end() || row >= it->second.Shown) return {};
  const TContentNode* node = controller_.ContentTree.Find(NodeAt(parent));
  if (node == nullptr || static_cast<std::size_t>(row) >= node->Children.size()) return {};
  return createIndex(row, 0, static_cast<quintptr>(node->Children[static_cast<std::size_t>(row)]));
}

QModelIndex TContentTreeModel::parent(const QModelIndex& child) const {
  const auto it = shown_.find(NodeAt(child));
  // The root has no Parent, so it sits at the top level.
  if (it == shown_.end() || it->second.Parent == kNoNode) return {};
  return IndexOf(it->second.Parent);
}

int TContentTreeModel::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid()) return root_ != kNoNode ? 1 : 0;
  if (parent.column() != 0) return 0;
  const auto it = shown_.find(NodeAt(parent));
  return it == shown_.end() ? 0 : it->second.Shown;
}

int TContentTreeModel::columnCount(const QModelIndex&) const {
  return 1;
}

bool TContentTreeModel::hasChildren(const QModelIndex& parent) const {
  // A node shows an expander only once its children are revealed.
  return rowCount(parent) > 0;
}

QVariant TContentTreeModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return QVariant();
  const TNodeId id = NodeAt(index);
  // Nodes outside shown_, such as ones just forgotten, answer nothing.
  const TContentNode* node = shown_.count(id) != 0 ? controller_.ContentTree.Find(id) : nullptr;
  if (node == nullptr) return QVariant();
  switch (role) {
    case Qt::DisplayRole:
    // The whole name again, where the pane is too narrow to show it all.
    case Qt::ToolTipRole:
      return ViewText(node->Text);
    case Qt::DecorationRole:
      return ContentImage(node->ImageIndex);
    case kImageRole:
      return node->ImageIndex;
    case kNodeIdRole:
      return QVariant::fromValue<qulonglong>(id);
    case kItemIdRole:
      return QVariant::fromValue<qulonglong>(node->Item);
    default:
      return QVariant();
  }
}

}  // namespace quarrion
