/*
 * These tests cover TContentTree, the project's node tree. Reset makes a single root with the root
 * images and retires every earlier id. AddChild links a node under a known parent and maps its
 * item id to the node. DisplayOrder lists (depth, node) pairs in pre-order without the root.
 * Remove and RemoveDescendants drop whole subtrees deepest-first and return their item ids, even
 * for chains far deeper than a recursive walk could reach.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/ContentTree.h"

namespace quarrion {
namespace {

TEST(ContentTree, ResetMakesTheProjectRoot) {
  TContentTree tree;
  const TNodeId root = tree.Reset("Project");
  const TContentNode* node = tree.Find(root);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Text, "Project");
  EXPECT_EQ(node->ImageIndex, kRootImage);
  EXPECT_EQ(node->SelectedIndex, kRootSelectedImage);
  EXPECT_EQ(node->StateIndex, kNoImage);
  EXPECT_EQ(node->Item, kNoItem);
  EXPECT_EQ(tree.Count(), 1u);
  // A second reset forgets everything and never gives an old id again.
  tree.AddChild(root, 7, "x", 1, 1);
  const TNodeId again = tree.Reset("Other");
  // Ids are not reused across Reset, so an id kept from the old tree cannot find a node in the new
  // one.
  EXPECT_NE(again, root);
  EXPECT_EQ(tree.Find(root), nullptr);
  EXPECT_EQ(tree.NodeOfItem(7), kNoNode);
  EXPECT_EQ(tree.Count(), 1u);
}

TEST(ContentTree, KeepsParentsChildrenAndDisplayOrder) {
  TContentTree tree;
  const TNodeId root = tree.Reset("P");
  const TNodeId a = tree.AddChild(root, 1, "a", 39, 39);
  const TNodeId b = tree.AddChild(root, 2, "b", 39, 39);
  const TNodeId a1 = tree.AddChild(a, 3, "a1", 40, 40);
  const TNodeId a2 = tree.AddChild(a, 4, "a2", 40, 40);
  const TNodeId a1x = tree.AddChild(a1, 5, "a1x", 40, 40);
  // An unknown parent id adds nothing and returns kNoNode.
  EXPECT_EQ(tree.AddChild(999, 6, "lost", 0, 0), kNoNode);
  EXPECT_EQ(tree.ParentOf(a1), a);
  EXPECT_EQ(tree.ParentOf(root), kNoNode);
  EXPECT_EQ(tree.NodeOfItem(3), a1);
  EXPECT_EQ(tree.ItemOf(a2), 4u);
  EXPECT_EQ(tree.Find(a)->Children, (std::vector<TNodeId>{a1, a2}));
  // Children of the root are at depth 1. a's whole subtree comes before its sibling b.
  const std::vector<std::pair<int32_t, TNodeId>> order = {{1, a}, {2, a1}, {3, a1x}, {2, a2}, {1, b}};
  EXPECT_EQ(tree.DisplayOrder(), order);
}

TEST(ContentTree, RemovesSubtreesDeepestFirst) {
  TContentTree tree;
  const TNodeId root = tree.Reset("P");
  const TNodeId a = tree.AddChild(root, 1, "a", 0, 0);
  const TNodeId a1 = tree.AddChild(a, 2, "a1", 0, 0);
  tree.AddChild(a1, 3, "a1x", 0, 0);
  tree.AddChild(a, 4, "a2", 0, 0);
  const TNodeId b = tree.AddChild(root, 5, "b", 0, 0);
  // a itself stays; a1, a1x and a2 (items 2, 3 and 4) are dropped.
  const std::vector<TItemId> dropped = tree.RemoveDescendants(a);
  ASSERT_EQ(dropped.size(), 3u);
  const auto position = [&](TItemId item) {
    return std::find(dropped.begin(), dropped.end(), item) - dropped.begin();
  };
  EXPECT_LT(position(3), position(2));  // a1 after its child
  // a2's item is among the three returned.
  EXPECT_LT(position(4), 3);
  EXPECT_TRUE(tree.Find(a)->Children.empty());
  EXPECT_EQ(tree.NodeOfItem(3), kNoNode);
  // Remove also drops the node itself and returns its own item, 1.
  EXPECT_EQ(tree.Remove(a), std::vector<TItemId>{1});
  EXPECT_EQ(tree.Find(root)->Children, std::vector<TNodeId>{b});
  // The root cannot be removed. The 2 nodes left are the root and b.
  EXPECT_TRUE(tree.Remove(root).empty());
  EXPECT_EQ(tree.Count(), 2u);
}

TEST(ContentTree, HandlesChainsDeeperThanTheCallStack) {
  TContentTree tree;
  TNodeId node = tree.Reset("P");
  const TNodeId first = tree.AddChild(node, 1, "n", 0, 0);
  node = first;
  // A chain of 100000 nodes, each the only child of the one before.
  for (TItemId item = 2; item <= 100000; ++item) node = tree.AddChild(node, item, "n", 0, 0);
  // The last node in display order is at depth 100000.
  EXPECT_EQ(tree.DisplayOrder().back().first, 100000);
  EXPECT_EQ(tree.Remove(first).size(), 100000u);
}

}  // namespace
}  // namespace quarrion
