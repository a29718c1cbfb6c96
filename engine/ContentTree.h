// The project's content tree as model data: the root stands for the project,
// every other node for one download item, with its parent, its children in
// display order, its caption and its image indexes. The crawl controller
// drives it, the project file stores it and the window mirrors it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarrion {

// Stable identities. 0 is never given out and means "none".
using TItemId = uint64_t;
using TNodeId = uint64_t;
inline constexpr TItemId kNoItem = 0;
inline constexpr TNodeId kNoNode = 0;

// Image indexes of the content tree (the window's image list).
inline constexpr int32_t kRootImage = 8;
inline constexpr int32_t kRootSelectedImage = 9;
inline constexpr int32_t kDownloadingImage = 10;
inline constexpr int32_t kSavedImageBase = 14;
inline constexpr int32_t kErrorImageBase = 22;
inline constexpr int32_t kCanceledImageBase = 30;
inline constexpr int32_t kQueuedImageBase = 38;
inline constexpr int32_t kFilteredImageBase = 46;
inline constexpr int32_t kUpdateImageBase = 54;
inline constexpr int32_t kNoImage = -1;

struct TContentNode {
  TNodeId Id = kNoNode;
  TNodeId Parent = kNoNode;       // kNoNode for the root
  std::vector<TNodeId> Children;  // display order
  TItemId Item = kNoItem;         // kNoItem for the root
  std::string Text;
  int32_t ImageIndex = kNoImage;
  int32_t SelectedIndex = kNoImage;
  int32_t StateIndex = kNoImage;
  bool Expanded = false;
};

class TContentTree {
 public:
  // Empties the tree and makes a new root captioned with the project name.
  TNodeId Reset(std::string_view projectName);
  // Empties the tree, root included.
  void Clear();

  TNodeId Root() const { return root_; }
  std::size_t Count() const { return count_; }

  // A new last child of `parent` for `item`; kNoNode when the parent is unknown.
  TNodeId AddChild(TNodeId parent, TItemId item, std::string text, int32_t image, int32_t selectedImage);

  const TContentNode* Find(TNodeId id) const;
  TContentNode* Find(TNodeId id);
  TNodeId NodeOfItem(TItemId item) const;
  TItemId ItemOf(TNodeId id) const;
  // Parent of a node, kNoNode for the root or an unknown node.
  TNodeId ParentOf(TNodeId id) const;

  // Removes every descendant of `id` (not `id` itself) and returns their items,
  // deepest first.
  std::vector<TItemId> RemoveDescendants(TNodeId id);
  // Removes a node with its descendants; the root cannot be removed this way.
  std::vector<TItemId> Remove(TNodeId id);

  // Every node but the root, depth first with parents before children, and
  // the depth of each (1 for the root's children): the order of the project file.
  std::vector<std::pair<int32_t, TNodeId>> DisplayOrder() const;

 private:
  void RemoveSubtree(TNodeId id, std::vector<TItemId>& items);

  // One slot per node id from nodeBase_ on: ids are handed out rising, so a
  // node costs its own bytes and no hash entry. A removed node leaves an
  // empty slot (Id kNoNode) until the tree is emptied.
  std::deque<TContentNode> nodes_;
  TNodeId nodeBase_ = 0;
  std::size_t count_ = 0;
  // The node of each item, one slot per item id from itemBase_ on: item ids
  // too are handed out rising.
  std::deque<TNodeId> nodeOfItem_;
  TItemId itemBase_ = 0;
  TNodeId* NodeSlot(TItemId item, bool create);
  TNodeId root_ = kNoNode;
  TNodeId nextId_ = 1;
};

}  // namespace quarrion
