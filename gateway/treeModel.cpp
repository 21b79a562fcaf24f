// Builds the call's eager TreeView from the caller's node arrays. Leaf lists
// are converted for every node flagged as a leaf, in node order, into one
// flat array; then the nodes reached from the root are walked once to check
// that they form a tree the searches can descend without leaving the arrays.
// Single precision also rounds every box bound to float here, once, rather
// than at every box test; whether the (rounded) boxes nest, and whether
// siblings' boxes lie apart, is noted for the searches' walks.
#include "gateway/treeModel.hpp"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "gateway/largePages.hpp"
#include "search/conversions.hpp"

namespace kdsearch {
namespace {

// The size from which the flat leaf list asks for 2 MiB pages.
constexpr size_t kLargeListBytes = size_t(16) << 20;

// The leaf cells are the caller's arrays, each in memory of its own: read
// one after another, each cell's handle and then its values would miss the
// cache in turn. So the conversion asks for the handle of the cell
// kHandleAhead nodes on, and for the first values of the cell kValuesAhead
// nodes on (whose handle has come by then): enough lines for a leaf of 56
// double point numbers; a longer cell is read in order and its rest follows.
// The asks are written in the loop itself: in a function of their own, which
// does nothing else, the compiler drops the call. Measured on 10^7 uniform
// 3-D points (200,000 leaves), K = 1 in spatial order, module alone: calls
// 6.5-7.5 % faster.
constexpr uint32_t kHandleAhead = 16;
constexpr uint32_t kValuesAhead = 8;
constexpr uint32_t kValueLinesAsked = 7;
constexpr size_t kCacheLineBytes = 64;

// The walk of buildTreeModel in ascending node order instead of depth
// first: where every internal node reached numbers its children above
// itself (as builders number them, depth or breadth first), each node is
// met after its parent, so the same nodes are reached, each from the same
// parent, and converted to the same records, reading the node arrays front
// to back without a stack. Returns false at the first node that does not
// fit (a child numbered at or below its parent or reached before, a cut
// dimension or child number the walk would refuse), having written only
// records and parent links the walk writes alike; the walk then runs from
// the start and raises what it raises.
template <typename T>
bool convertInNodeOrder(const NodeArrays& a, TreeView<T>& tree, uint8_t* reached, uint64_t& pointsHeld) {
    const uint32_t numNodes = a.numNodes;
    reached[0] = 1;
    for (uint32_t n = 0; n < numNodes; ++n) {
        if (reached[n] == 0) continue;
        TreeNode<T>& node = tree.nodes[n];
        if (node.leaf) {
            pointsHeld += tree.leafStart[n + 1] - tree.leafStart[n];
            continue;
        }
        const uint32_t cutDim = numberIndex(a.cutDim[n], tree.dim);
        const uint32_t left = numberIndex(a.leftChildren[n], numNodes);
        const uint32_t right = numberIndex(a.rightChildren[n], numNodes);
        if (cutDim == tree.dim || left == numNodes || right == numNodes) return false;
        if (left <= n || right <= n || left == right || reached[left] != 0 || reached[right] != 0) return false;
        node.cutDim = cutDim;
        node.cutValue = toElement<T>(a.cutVal[n]);
        node.left = left;
        node.right = right;
        reached[left] = 1;
        reached[right] = 1;
        tree.parents[left] = n;
        tree.parents[right] = n;
    }
    return true;
}

// The boxes as the searches read them (single precision rounds each bound
// once, here), and whether they nest and lie apart; returns pointsHeld.
template <typename T>
uint64_t finishBoxes(const NodeArrays& a, const std::vector<uint8_t>& reached, TreeView<T>& tree,
                     uint64_t pointsHeld) {
    const uint32_t numNodes = a.numNodes;
    if constexpr (std::is_same_v<T, double>) {
        tree.lowerBounds = a.lowerBounds;
        tree.upperBounds = a.upperBounds;
    } else {
        const size_t count = size_t(numNodes) * tree.dim;
        tree.lowerRounded.resize(count);
        tree.upperRounded.resize(count);
        for (size_t i = 0; i < count; ++i) {
            tree.lowerRounded[i] = toElement<T>(a.lowerBounds[i]);
            tree.upperRounded[i] = toElement<T>(a.upperBounds[i]);
        }
        tree.lowerBounds = tree.lowerRounded.data();
        tree.upperBounds = tree.upperRounded.data();
    }

    tree.boxesNest = true;
    for (uint32_t c = 1; c < numNodes && tree.boxesNest; ++c) {
        if (reached[c] == 0 || tree.nodes[c].leaf) continue;
        const BoxRef<T> inner = tree.box(c);
        const BoxRef<T> outer = tree.box(tree.parents[c]);
        for (uint32_t i = 0; i < tree.dim; ++i) {
            tree.boxesNest &= outer.lower[i] <= inner.lower[i] && inner.upper[i] <= outer.upper[i];
        }
    }
    tree.boxesApart = tree.boxesNest;
    for (uint32_t n = 0; n < numNodes && tree.boxesApart; ++n) {
        const TreeNode<T>& node = tree.nodes[n];
        if (reached[n] == 0 || node.leaf) continue;
        tree.boxesApart = tree.box(node.left).upper[node.cutDim] <= tree.box(node.right).lower[node.cutDim];
    }
    return pointsHeld;
}

}  // namespace

template <typename T>
uint64_t buildTreeModel(const NodeArrays& a, uint32_t nx, TreeView<T>& tree) {
    const uint32_t numNodes = a.numNodes;
    tree.nodes.assign(numNodes, TreeNode<T>{T(0), 0, 0, 0, false});
    tree.leafStart.assign(size_t(numNodes) + 1, 0);
    tree.parents.assign(numNodes, 0);
    tree.leafPoints.clear();
    // The flat list takes room for every column of X at once, left unset
    // (pages never written are never touched), and each cell's values are
    // converted straight into their place; it is cut to the points listed
    // at the end. Only a tree whose cells list more points than X has
    // columns, which no well-formed tree does, makes it grow.
    tree.leafPoints.resize(nx);
    // The scans that read X in place follow the list leaf by leaf in no
    // sequential order; a list beyond the translation cache's reach of
    // 4 KiB pages is worth 2 MiB ones (measured on 10^7 uniform 3-D
    // points: 40 MB, calls 0-8 % faster). Below it they only add the
    // cost of asking.
    const size_t bytes = tree.leafPoints.size() * sizeof(uint32_t);
    if (bytes >= kLargeListBytes) askForLargePages(tree.leafPoints.data(), bytes);
    size_t filled = 0;
    for (uint32_t n = 0; n < numNodes; ++n) {
        if (n + kHandleAhead < numNodes && a.idx[n + kHandleAhead] != nullptr) {
            __builtin_prefetch(a.idx[n + kHandleAhead]);
        }
        if (n + kValuesAhead < numNodes && a.idx[n + kValuesAhead] != nullptr) {
            const char* values = static_cast<const char*>(kvGetData(a.idx[n + kValuesAhead]));
            for (uint32_t line = 0; line < kValueLinesAsked; ++line) __builtin_prefetch(values + line * kCacheLineBytes);
        }
        tree.leafStart[n] = filled;
        if (a.leafNode[n] != 0) {
            tree.nodes[n].leaf = true;
            tree.nodes[n].left = n;
            tree.nodes[n].right = n;
            readLeaf(a.idx[n], nx, [&](uint32_t count) {
                if (count > tree.leafPoints.size() - filled) tree.leafPoints.resize(filled + count);
                uint32_t* room = tree.leafPoints.data() + filled;
                filled += count;
                return room;
            });
        }
    }
    tree.leafPoints.resize(filled);
    tree.leafStart[numNodes] = tree.leafPoints.size();

    // Walk what the searches can reach; a node met a second time means the
    // children do not form a tree (a cycle would otherwise never end).
    std::vector<uint8_t> reached(numNodes, 0);
    uint64_t pointsHeld = 0;
    if (convertInNodeOrder(a, tree, reached.data(), pointsHeld)) return finishBoxes(a, reached, tree, pointsHeld);
    std::fill(reached.begin(), reached.end(), uint8_t(0));
    pointsHeld = 0;
    std::vector<uint32_t> pending{0};
    reached[0] = 1;
    while (!pending.empty()) {
        const uint32_t n = pending.back();
        pending.pop_back();
        TreeNode<T>& node = tree.nodes[n];
        if (node.leaf) {
            pointsHeld += tree.leafStart[n + 1] - tree.leafStart[n];
            continue;
        }
        node.cutDim = cutDimIndex(a.cutDim[n], tree.dim);
        node.cutValue = toElement<T>(a.cutVal[n]);
        node.left = childIndex(a.leftChildren[n], numNodes);
        node.right = childIndex(a.rightChildren[n], numNodes);
        for (const uint32_t child : {node.left, node.right}) {
            if (reached[child] != 0) raise<msg::BadTreeStructure>();
            reached[child] = 1;
            tree.parents[child] = n;
            pending.push_back(child);
        }
    }
    return finishBoxes(a, reached, tree, pointsHeld);
}

template uint64_t buildTreeModel<double>(const NodeArrays&, uint32_t, TreeView<double>&);
template uint64_t buildTreeModel<float>(const NodeArrays&, uint32_t, TreeView<float>&);

}  // namespace kdsearch
