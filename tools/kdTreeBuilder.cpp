// The host-side kd-tree builder. One permutation array of 0-based point
// indices is partitioned in place, node by node, so that every node owns a
// contiguous range of it; nodes are numbered in preorder (a left child is
// always its parent's number plus one). Every point without NaN ends in
// exactly one leaf, and every point lies inside the box of each node above it.
#include "kdTreeBuilder.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

namespace kdtree {

namespace {

struct PendingNode {
    size_t begin;    // range of the permutation array owned by the node
    size_t end;
    size_t parent;   // 0-based node index of the parent; unused for the root
    bool isRight;    // which child of the parent this node is
    uint8_t buffer;  // which of the two point buffers holds the node's range
};

// Spread of one coordinate. Equal extremes have none, even when both are the
// same infinity: Inf - Inf would be NaN, which no comparison can rank.
inline double spreadOf(double lo, double hi) { return lo == hi ? 0.0 : hi - lo; }

template <typename T>
bool columnHasNaN(const T* column, uint32_t D) {
    for (uint32_t j = 0; j < D; ++j)
        if (std::isnan(column[j])) return true;
    return false;
}

// A point is a handful of values: a plain loop beats a library copy call.
template <typename T>
inline void copyPoint(const T* from, uint32_t D, T* to) {
    for (uint32_t j = 0; j < D; ++j) to[j] = from[j];
}

// Sets extent (D lower values, then D upper values) to that of `count`
// points. One dimension at a time, so the running minimum and maximum stay in
// registers instead of being stored and reloaded for every point.
template <typename T>
void extentOf(const T* points, size_t count, uint32_t D, double* extent) {
    for (uint32_t j = 0; j < D; ++j) {
        double lo = std::numeric_limits<double>::infinity();
        double hi = -lo;
        for (const T* x = points + j, *xEnd = x + count * D; x != xEnd; x += D) {
            const double v = static_cast<double>(*x);
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        extent[j] = lo;
        extent[D + j] = hi;
    }
}

// The nearest coordinate to a cut on one side: the first seen of the side's
// extreme values (std::max and std::min keep the earlier of equals).
template <typename T>
struct Nearest {
    T value;  // what an empty side would report
    bool seen = false;
    void takeMax(T v) {
        value = seen ? std::max(value, v) : v;
        seen = true;
    }
    void takeMin(T v) {
        value = seen ? std::min(value, v) : v;
        seen = true;
    }
};

void appendNode(KdTree& tree, uint32_t D) {
    tree.cutDim.push_back(0);
    tree.cutVal.push_back(0);
    tree.leftChildren.push_back(0);
    tree.rightChildren.push_back(0);
    tree.leafNode.push_back(0);
    tree.idx.emplace_back();
    tree.lowerBounds.resize(tree.lowerBounds.size() + D);
    tree.upperBounds.resize(tree.upperBounds.size() + D);
}

}  // namespace

template <typename T>
KdTree buildKdTree(const T* X, uint32_t D, uint32_t nx, const BuildOptions& options) {
    const size_t bucket = std::max<uint32_t>(options.bucketSize, 1);
    const double inf = std::numeric_limits<double>::infinity();

    KdTree tree;
    tree.dim = D;

    std::vector<uint32_t> perm;
    perm.reserve(nx);
    for (uint32_t i = 0; i < nx; ++i)
        if (!columnHasNaN(X + size_t(i) * D, D)) perm.push_back(i);
    tree.nxNoNaN = static_cast<double>(perm.size());

    if (perm.empty()) {
        // Nothing to search: one empty leaf whose box is everything, so the
        // arrays keep their usual shapes.
        appendNode(tree, D);
        std::fill(tree.lowerBounds.begin(), tree.lowerBounds.end(), -inf);
        std::fill(tree.upperBounds.begin(), tree.upperBounds.end(), inf);
        tree.leafNode[0] = 1;
        return tree;
    }

    // The points are copied once, in permutation order, and each split moves
    // whole points along with their numbers: a node's points then lie
    // contiguously, so partitions read memory in sequence instead of chasing
    // indices. A split moves its range from one of two buffers to the same
    // range of the other (ranges of pending nodes never overlap), so nothing
    // is copied back, and the children's extents are gathered on the way.
    const size_t total = perm.size();
    std::vector<T> pts[2] = {std::vector<T>(total * D), std::vector<T>(total * D)};
    std::vector<uint32_t> nums[2] = {std::vector<uint32_t>(total), std::vector<uint32_t>(total)};
    for (size_t k = 0; k < total; ++k) copyPoint(X + size_t(perm[k]) * D, D, pts[0].data() + k * D);
    nums[0] = std::move(perm);
    std::vector<T> keys(total);

    // Extents of the pending nodes, lower then upper (2 * D values per
    // entry), kept in step with the stack.
    std::vector<double> extents(2 * size_t(D));
    extentOf(pts[0].data(), total, D, extents.data());

    // Depth-first with the right child pushed first, so nodes come off the
    // stack in preorder and a node's number is known the moment it is popped.
    std::vector<PendingNode> stack;
    stack.push_back({0, total, 0, false, 0});
    std::vector<double> lo(D), hi(D);
    std::vector<double> cellLower, cellUpper;  // D values per node, like the boxes
    while (!stack.empty()) {
        const PendingNode node = stack.back();
        stack.pop_back();
        std::copy_n(extents.end() - 2 * std::ptrdiff_t(D), D, lo.begin());
        std::copy_n(extents.end() - std::ptrdiff_t(D), D, hi.begin());
        extents.resize(extents.size() - 2 * size_t(D));

        const size_t self = tree.cutDim.size();
        appendNode(tree, D);
        if (self != 0) {
            auto& link = node.isRight ? tree.rightChildren : tree.leftChildren;
            link[node.parent] = static_cast<double>(self + 1);
        }

        // The cell: the region the cuts above select. Every node's box starts
        // as its cell; a leaf's box must contain its cell, since a search stops
        // after its start leaf when the ball lies inside that leaf's box, which
        // presumes the query lies inside it.
        cellLower.resize(cellLower.size() + D);
        cellUpper.resize(cellUpper.size() + D);
        double* lower = cellLower.data() + self * D;
        double* upper = cellUpper.data() + self * D;
        if (self == 0) {
            std::fill(lower, lower + D, -inf);
            std::fill(upper, upper + D, inf);
        } else {
            const double* pLower = cellLower.data() + node.parent * D;
            const double* pUpper = cellUpper.data() + node.parent * D;
            std::copy(pLower, pLower + D, lower);
            std::copy(pUpper, pUpper + D, upper);
            const size_t cut = static_cast<size_t>(tree.cutDim[node.parent]) - 1;
            (node.isRight ? lower : upper)[cut] = tree.cutVal[node.parent];
        }
        std::copy(lower, lower + D, tree.lowerBounds.data() + self * D);
        std::copy(upper, upper + D, tree.upperBounds.data() + self * D);

        uint32_t splitDim = 0;
        double widest = 0;
        for (uint32_t j = 0; j < D; ++j) {
            const double s = spreadOf(lo[j], hi[j]);
            if (s > widest) {
                widest = s;
                splitDim = j;
            }
        }

        const size_t count = node.end - node.begin;
        const uint32_t* from = nums[node.buffer].data() + node.begin;
        // Points that are all equal cannot be separated by any cut, so such a
        // node stays a leaf whatever its size.
        if (count <= bucket || !(widest > 0)) {
            tree.leafNode[self] = 1;
            std::vector<double>& numbers = tree.idx[self];
            numbers.reserve(count);
            for (size_t k = 0; k < count; ++k) numbers.push_back(static_cast<double>(from[k]) + 1);
            continue;
        }

        if (options.boxes == BoxKind::TightBounds) {
            // An internal node's box only prunes, so it may shrink to the
            // points' bounding box within the cell.
            double* boxLower = tree.lowerBounds.data() + self * D;
            double* boxUpper = tree.upperBounds.data() + self * D;
            for (uint32_t j = 0; j < D; ++j) {
                boxLower[j] = std::max(boxLower[j], lo[j]);
                boxUpper[j] = std::min(boxUpper[j], hi[j]);
            }
        }

        const T* fromPts = pts[node.buffer].data() + node.begin * D;
        const size_t half = count / 2;
        // The median by selection on the split coordinate alone; the points
        // themselves then move in one sequential pass.
        for (size_t k = 0; k < count; ++k) keys[k] = fromPts[k * D + splitDim];
        std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(half),
                         keys.begin() + static_cast<std::ptrdiff_t>(count));
        const T median = keys[half];
        // Points equal to the median all go to one side, the side that leaves
        // the split closer to even, and the cut lies midway between the two
        // sides' nearest coordinates. So equal coordinates never straddle a
        // cut, and points (and queries) on the data's own coordinates never
        // lie on one: on data with many equal coordinates a search then does
        // not have to visit every cell that touches the query's point.
        // One pass gathers what either placement of the equal points needs:
        // the two counts, and each side's nearest coordinate to the cut under
        // both placements, each the first seen among equals (so which of -0
        // and +0 is kept depends only on the points' order).
        size_t less = 0, lessOrEqual = 0;
        Nearest<T> below{median}, atOrBelow{median}, above{median}, atOrAbove{median};
        for (size_t k = 0; k < count; ++k) {
            const T v = keys[k];
            if (v < median) {
                ++less;
                ++lessOrEqual;
                below.takeMax(v);
                atOrBelow.takeMax(v);
            } else if (v == median) {
                ++lessOrEqual;
                atOrBelow.takeMax(v);
                atOrAbove.takeMin(v);
            } else {
                above.takeMin(v);
                atOrAbove.takeMin(v);
            }
        }
        const auto imbalance = [half](size_t n) { return n > half ? n - half : half - n; };
        // The widest spread is positive, so at least one of the two splits
        // leaves both sides non-empty.
        const bool equalsLeft = less == 0 || (lessOrEqual < count && imbalance(lessOrEqual) < imbalance(less));
        const size_t leftCount = equalsLeft ? lessOrEqual : less;
        const T leftMax = (equalsLeft ? atOrBelow : below).value;
        const T rightMin = (equalsLeft ? above : atOrAbove).value;
        // The midpoint in T, halves first so that it cannot overflow; with an
        // infinite side (where it is NaN or lands outside) the left side's
        // largest coordinate serves.
        T cut = static_cast<T>(leftMax / 2 + rightMin / 2);
        if (!(cut >= leftMax && cut <= rightMin)) cut = leftMax;

        const uint8_t to = node.buffer ^ 1;
        uint32_t* toNums = nums[to].data() + node.begin;
        T* toPts = pts[to].data() + node.begin * D;
        // Stable: each side keeps the points in the order they had.
        size_t left = 0, right = leftCount;
        for (size_t k = 0; k < count; ++k) {
            // Branch-free: the side of a point is a coin flip to the predictor.
            const T v = fromPts[k * D + splitDim];
            const size_t goesLeft =
                static_cast<size_t>(v < median) | (static_cast<size_t>(v == median) & static_cast<size_t>(equalsLeft));
            const size_t slot = goesLeft ? left : right;
            left += goesLeft;
            right += 1 - goesLeft;
            toNums[slot] = from[k];
            copyPoint(fromPts + k * D, D, toPts + slot * D);
        }
        // Right child's extent first: it is pushed first.
        const size_t base = extents.size();
        extents.resize(base + 4 * size_t(D));
        extentOf(toPts + leftCount * D, count - leftCount, D, extents.data() + base);
        extentOf(toPts, leftCount, D, extents.data() + base + 2 * size_t(D));

        tree.cutDim[self] = static_cast<double>(splitDim) + 1;
        tree.cutVal[self] = static_cast<double>(cut);
        const size_t mid = node.begin + leftCount;
        stack.push_back({mid, node.end, self, true, to});
        stack.push_back({node.begin, mid, self, false, to});
    }
    return tree;
}

template KdTree buildKdTree<double>(const double*, uint32_t, uint32_t, const BuildOptions&);
template KdTree buildKdTree<float>(const float*, uint32_t, uint32_t, const BuildOptions&);

std::vector<kv::Array> toHostArrays(const KdTree& tree) {
    const uint32_t n = tree.numNodes();
    std::vector<kv::Array> arrays;
    arrays.reserve(9);
    arrays.push_back(kv::makeDouble(n, 1, tree.cutDim));
    arrays.push_back(kv::makeDouble(n, 1, tree.cutVal));
    arrays.push_back(kv::makeDouble(tree.dim, n, tree.lowerBounds));
    arrays.push_back(kv::makeDouble(tree.dim, n, tree.upperBounds));
    arrays.push_back(kv::makeDouble(n, 1, tree.leftChildren));
    arrays.push_back(kv::makeDouble(n, 1, tree.rightChildren));
    arrays.push_back(kv::makeLogical(n, 1, tree.leafNode));
    std::vector<kv::Array> rows;
    rows.reserve(n);
    for (const auto& numbers : tree.idx)
        rows.push_back(kv::makeDouble(1, static_cast<uint32_t>(numbers.size()), numbers));
    arrays.push_back(kv::makeCell(n, 1, std::move(rows)));
    arrays.push_back(kv::makeScalar(tree.nxNoNaN));
    return arrays;
}

}  // namespace kdtree

extern "C" KV_API int kvBuildKdTree(const kvArray* X, uint32_t bucketSize, int tightBounds, kvArray** out) {
    if (X == nullptr || out == nullptr) return 1;
    try {
        const kvClassID cls = kvStoredClassID(X);
        if ((cls != kvDOUBLE_CLASS && cls != kvSINGLE_CLASS) || kvIsSparse(X) || X->complexFlag != 0 ||
            kvGetNumberOfDimensions(X) != 2)
            return 2;
        const uint32_t D = kvGetM(X);
        const uint32_t nx = kvGetN(X);
        if (D != 0 && nx != 0 && kvGetData(X) == nullptr) return 2;
        kdtree::BuildOptions options;
        options.bucketSize = bucketSize;
        options.boxes = tightBounds ? kdtree::BoxKind::TightBounds : kdtree::BoxKind::CellBounds;
        const kdtree::KdTree tree =
            cls == kvDOUBLE_CLASS
                ? kdtree::buildKdTree(static_cast<const double*>(kvGetData(X)), D, nx, options)
                : kdtree::buildKdTree(static_cast<const float*>(kvGetData(X)), D, nx, options);
        std::vector<kv::Array> arrays = kdtree::toHostArrays(tree);
        // Only now, with every array made, does the caller get anything.
        for (size_t i = 0; i < arrays.size(); ++i) out[i] = arrays[i].release();
        return 0;
    } catch (...) {
        return 3;
    }
}
