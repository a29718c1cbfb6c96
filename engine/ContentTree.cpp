#include "engine/ContentTree.h"

#include <algorithm>

namespace quarrion {

TNodeId TContentTree::Reset(std::string_view projectName) {
  Clear();
  root_ = nextId_++;
  TContentNode& root = nodes_[root_];
  root.Id = root_;
  root.Text = projectName;
  root.ImageIndex = kRootImage;
  root.SelectedIndex = kRootSelectedImage;
  return root_;
}

void TContentTree::Clear() {
  nodes_.clear();
  nodeOfItem_.clear();
  root_ = kNoNode;
}

TNodeId TContentTree::AddChild(TNodeId parent, TItemId item, std::string text, int32_t image,
                               int32_t selectedImage) {
  const auto found = nodes_.find(parent);
  if (found == nodes_.end()) return kNoNode;
  const TNodeId id = nextId_++;
  found->second.Children.push_back(id);
  TContentNode& node = nodes_[id];
  node.Id = id;
  node.Parent = parent;
  node.Item = item;
  node.Text = std::move(text);
  node.ImageIndex = image;
  node.SelectedIndex = selectedImage;
  if (item != kNoItem) nodeOfItem_[item] = id;
  return id;
}

const TContentNode* TContentTree::Find(TNodeId id) const {
  const auto found = nodes_.find(id);
  return found == nodes_.end() ? nullptr : &found->second;
}

TContentNode* TContentTree::Find(TNodeId id) {
  const auto found = nodes_.find(id);
  return found == nodes_.end() ? nullptr : &found->second;
}

TNodeId TContentTree::NodeOfItem(TItemId item) const {
  const auto found = nodeOfItem_.find(item);
  return found == nodeOfItem_.end() ? kNoNode : found->second;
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
    stack.insert(stack.end(), node->Children.begin(), node->Children.end());
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const auto found = nodes_.find(*it);
    const TItemId item = found->second.Item;
    if (item != kNoItem) {
      items.push_back(item);
      const auto mapped = nodeOfItem_.find(item);
      if (mapped != nodeOfItem_.end() && mapped->second == *it) nodeOfItem_.erase(mapped);
    }
    nodes_.erase(found);
  }
}

std::vector<TItemId> TContentTree::RemoveDescendants(TNodeId id) {
  std::vector<TItemId> items;
  TContentNode* node = Find(id);
  if (node == nullptr) return items;
  const std::vector<TNodeId> children = std::move(node->Children);
  node->Children.clear();
  for (const TNodeId child : children) RemoveSubtree(child, items);
  return items;
}

std::vector<TItemId> TContentTree::Remove(TNodeId id) {
  std::vector<TItemId> items;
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
