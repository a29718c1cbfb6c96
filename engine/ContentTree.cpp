/*
 * Keeps the tree in two deques addressed by offset: a node's slot sits at its id minus nodeBase_,
 * and an item's node at its item id minus itemBase_. Nodes are added only at the end, and removal
 * blanks slots and item mappings instead of erasing them, so every id stays a valid index until
 * Clear. Find is the one gate that turns an id into a node, rejecting blank or out-of-range slots.
 * Removal and DisplayOrder walk with explicit stacks.
 */
#include "engine/ContentTree.h"

#include <algorithm>
#include <utility>

namespace quarrion {

TNodeId TContentTree::Reset(std::string_view projectName) {
  Clear();
  // nextId_ is never reset by Clear, so a new root takes the next id after the last tree's, and
  // nodeBase_ moves up to it.
  root_ = nextId_++;
  nodeBase_ = root_;
  TContentNode& root = nodes_.emplace_back();
  ++count_;
  root.Id = root_;
  root.Text = projectName;
  root.ImageIndex = kRootImage;
  root.SelectedIndex = kRootSelectedImage;
  return root_;
}

void TContentTree::Clear() {
  nodes_.clear();
  count_ = 0;
  nodeOfItem_.clear();
  root_ = kNoNode;
}

TNodeId TContentTree::AddChild(TNodeId parent, TItemId item, std::string text, int32_t image,
                               int32_t selectedImage) {
  TContentNode* found = Find(parent);
  if (found == nullptr) return kNoNode;
  const TNodeId id = nextId_++;
  found->Children.push_back(id);
  // Slots only ever grow at the end here: the parent's reference stays good.
  nodes_.resize(static_cast<std::size_t>(id - nodeBase_) + 1);
  ++count_;
  TContentNode& node = nodes_.back();
  node.Id = id;
  node.Parent = parent;
  node.Item = item;
  node.Text = std::move(text);
  node.ImageIndex = image;
  node.SelectedIndex = selectedImage;
  // An item already mapped to a node is remapped to this new one.
  if (item != kNoItem) *NodeSlot(item, true) = id;
  return id;
}

TNodeId* TContentTree::NodeSlot(TItemId item, bool create) {
  if (item == kNoItem) return nullptr;
  if (nodeOfItem_.empty()) {
    if (!create) return nullptr;
    // The first item seen fixes the base; later lower ids prepend slots.
    itemBase_ = item;
  }
  if (item < itemBase_) {
    if (!create) return nullptr;
    // Base 10 and item 7 prepend 3 empty slots, leaving item 7 at offset 0.
    nodeOfItem_.insert(nodeOfItem_.begin(), static_cast<std::size_t>(itemBase_ - item), kNoNode);
    itemBase_ = item;
  }
  const auto at = static_cast<std::size_t>(item - itemBase_);
  if (at >= nodeOfItem_.size()) {
    if (!create) return nullptr;
    nodeOfItem_.resize(at + 1, kNoNode);
  }
  return &nodeOfItem_[at];
}

const TContentNode* TContentTree::Find(TNodeId id) const {
  // The offset is taken only after id >= nodeBase_ is checked, so the unsigned subtraction cannot
  // wrap.
  if (id == kNoNode || id < nodeBase_ || id - nodeBase_ >= nodes_.size()) return nullptr;
  const TContentNode& node = nodes_[static_cast<std::size_t>(id - nodeBase_)];
  return node.Id == kNoNode ? nullptr : &node;
}

TContentNode* TContentTree::Find(TNodeId id) {
  return const_cast<TContentNode*>(std::as_const(*this).Find(id));
}

TNodeId TContentTree::NodeOfItem(TItemId item) const {
  // With create false NodeSlot changes nothing, so the const method can call it.
  const TNodeId* slot = const_cast<TContentTree*>(this)->NodeSlot(item, false);
  return slot == nullptr ? kNoNode : *slot;
}

TItemId TContentTree::ItemOf(TNodeId id) const {
  const TContentNode* node = Find(id);
  return node == nullptr ? kNoItem : node->Item;
}

TNodeId TContentTree::ParentOf(TNodeId id) const {
  const TContentNode* node = Find(id);
  return node == nullptr ? kNoNode : node->Parent;
}

void TContentTree::RemoveSubtree(TNodeId id, std::vector<TItemId>& items) {
  // Pre-order without recursion (chains of links can be very deep), then
  // removed in reverse so that every node goes before its ancestors.
  std::vector<TNodeId> order;
  std::vector<TNodeId> stack{id};
  while (!stack.empty()) {
    const TNodeId current = stack.back();
    stack.pop_back();
    const TContentNode* node = Find(current);
    if (node == nullptr) continue;
    order.push_back(current);
    // Children are pushed in order and popped last first; every parent still precedes all its
    // descendants, which is what the reversed pass relies on.
    stack.insert(stack.end(), node->Children.begin(), node->Children.end());
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    TContentNode& node = *Find(*it);
    const TItemId item = node.Item;
    if (item != kNoItem) {
      items.push_back(item);
      TNodeId* mapped = NodeSlot(item, false);
      // The item may have been mapped to a newer node since; only a mapping to this node is
      // cleared.
      if (mapped != nullptr && *mapped == *it) *mapped = kNoNode;
    }
    node = TContentNode{};
    --count_;
  }
}

std::vector<TItemId> TContentTree::RemoveDescendants(TNodeId id) {
  std::vector<TItemId> items;
  TContentNode* node = Find(id);
  if (node == nullptr) return items;
  // The parent keeps its slot with no children; the moved-from vector is cleared before reuse.
  const std::vector<TNodeId> children = std::move(node->Children);
  node->Children.clear();
  for (const TNodeId child : children) RemoveSubtree(child, items);
  return items;
}

std::vector<TItemId> TContentTree::Remove(TNodeId id) {
  std::vector<TItemId> items;
  // The parent's child list is edited before RemoveSubtree, which never touches links from outside
  // the subtree.
  if (id == root_) return items;
  TContentNode* node = Find(id);
  if (node == nullptr) return items;
  if (TContentNode* parent = Find(node->Parent)) {
    auto& siblings = parent->Children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), id), siblings.end());
  }
  RemoveSubtree(id, items);
  return items;
}

std::vector<std::pair<int32_t, TNodeId>> TContentTree::DisplayOrder() const {
  std::vector<std::pair<int32_t, TNodeId>> order;
  const TContentNode* root = Find(root_);
  if (root == nullptr) return order;
  // An explicit stack: a crawl can make chains far deeper than the call stack allows.
  std::vector<std::pair<int32_t, TNodeId>> stack;
  // Reversed pushes make the first child pop first: root children A, B with C under A yield A(1),
  // C(2), B(1).
  for (auto it = root->Children.rbegin(); it != root->Children.rend(); ++it) stack.emplace_back(1, *it);
  while (!stack.empty()) {
    const auto [level, id] = stack.back();
    stack.pop_back();
    const TContentNode* node = Find(id);
    if (node == nullptr) continue;
    order.emplace_back(level, id);
    for (auto it = node->Children.rbegin(); it != node->Children.rend(); ++it)
      stack.emplace_back(level + 1, *it);
  }
  return order;
}

}  // namespace quarrion
