// Builds the call's TreeView from the caller's node arrays. Leaf lists are
// converted for every node flagged as a leaf, in node order, into one flat
// array; then the nodes reached from the root are walked once to check that
// they form a tree the searches can descend without leaving the arrays.
#include "gateway/treeModel.hpp"

#include <vector>

#include "gateway/hostArrays.hpp"
#include "gateway/raise.hpp"
#include "search/conversions.hpp"

namespace kdsearch {
namespace {

// Appends the 0-based point indices of one leaf cell, read as elements of
// type E: each value truncated, then checked to name a column of X.
template <typename E>
void appendLeafPoints(const kvArray* cell, uint32_t nx, std::vector<uint32_t>& points) {
    const E* values = dataOf<E>(cell);
    const uint32_t count = kvGetNumberOfElements(cell);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t number = truncToUint32(static_cast<double>(values[i]));
        if (number == 0 || number > nx) raise<msg::BadIdxValue>();
        points.push_back(number - 1);
    }
}

void appendLeaf(const kvArray* cell, uint32_t nx, std::vector<uint32_t>& points) {
    if (cell == nullptr || kvIsSparse(cell)) raise<msg::BadIdxCell>();
    switch (kvStoredClassID(cell)) {
        case kvDOUBLE_CLASS: return appendLeafPoints<double>(cell, nx, points);
        case kvSINGLE_CLASS: return appendLeafPoints<float>(cell, nx, points);
        case kvINT8_CLASS: return appendLeafPoints<int8_t>(cell, nx, points);
        case kvUINT8_CLASS: return appendLeafPoints<uint8_t>(cell, nx, points);
        case kvINT16_CLASS: return appendLeafPoints<int16_t>(cell, nx, points);
        case kvUINT16_CLASS: return appendLeafPoints<uint16_t>(cell, nx, points);
        case kvINT32_CLASS: return appendLeafPoints<int32_t>(cell, nx, points);
        case kvUINT32_CLASS: return appendLeafPoints<uint32_t>(cell, nx, points);
        case kvINT64_CLASS: return appendLeafPoints<int64_t>(cell, nx, points);
        case kvUINT64_CLASS: return appendLeafPoints<uint64_t>(cell, nx, points);
        default: raise<msg::BadIdxCell>();
    }
}

// A 1-based node number as a 0-based index, checked against numNodes.
uint32_t childIndex(double number, uint32_t numNodes) {
    const uint32_t n = truncToUint32(number);
    if (n == 0 || n > numNodes) raise<msg::BadChildrenValue>();
    return n - 1;
}

}  // namespace

template <typename T>
uint64_t buildTreeModel(const NodeArrays& a, uint32_t nx, TreeView<T>& tree) {
    const uint32_t numNodes = a.numNodes;
    tree.nodes.assign(numNodes, TreeNode<T>{T(0), 0, 0, 0, false});
    tree.leafStart.assign(size_t(numNodes) + 1, 0);
    tree.leafPoints.clear();
    for (uint32_t n = 0; n < numNodes; ++n) {
        tree.leafStart[n] = tree.leafPoints.size();
        if (a.leafNode[n] != 0) {
            tree.nodes[n].leaf = true;
            appendLeaf(a.idx[n], nx, tree.leafPoints);
        }
    }
    tree.leafStart[numNodes] = tree.leafPoints.size();

    // Walk what the searches can reach; a node met a second time means the
    // children do not form a tree (a cycle would otherwise never end).
    std::vector<uint8_t> reached(numNodes, 0);
    std::vector<uint32_t> pending{0};
    reached[0] = 1;
    uint64_t pointsHeld = 0;
    while (!pending.empty()) {
        const uint32_t n = pending.back();
        pending.pop_back();
        TreeNode<T>& node = tree.nodes[n];
        if (node.leaf) {
            pointsHeld += tree.leafStart[n + 1] - tree.leafStart[n];
            continue;
        }
        const uint32_t cutDim = truncToUint32(a.cutDim[n]);
        if (cutDim == 0 || cutDim > tree.dim) raise<msg::BadCutDimValue>();
        node.cutDim = cutDim - 1;
        node.cutValue = toElement<T>(a.cutVal[n]);
        node.left = childIndex(a.leftChildren[n], numNodes);
        node.right = childIndex(a.rightChildren[n], numNodes);
        for (const uint32_t child : {node.left, node.right}) {
            if (reached[child] != 0) raise<msg::BadTreeStructure>();
            reached[child] = 1;
            pending.push_back(child);
        }
    }
    return pointsHeld;
}

template uint64_t buildTreeModel<double>(const NodeArrays&, uint32_t, TreeView<double>&);
template uint64_t buildTreeModel<float>(const NodeArrays&, uint32_t, TreeView<float>&);

}  // namespace kdsearch
