// Conversion of the caller's node arrays into the search's eager TreeView,
// with the checks that keep every later read inside the arrays: each leaf's
// Idx cell holds point numbers of columns of X, and the nodes reached from
// the root form a tree (each reached once) whose internal nodes name a
// dimension below D and children below numNodes.
#pragma once

#include <cstdint>

#include "gateway/nodeReads.hpp"
#include "search/treeView.hpp"

namespace kdsearch {

// Fills tree.nodes, tree.leafStart, tree.leafPoints and the boxes (tree.dim
// and tree.points are set by the caller) and returns the number of leaf
// points reachable from the root. Raises on a malformed tree.
template <typename T>
uint64_t buildTreeModel(const NodeArrays& arrays, uint32_t nx, TreeView<T>& tree);

}  // namespace kdsearch
