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
};

// Spread of one coordinate. Equal extremes give 0 even when both are the same
// infinity (Inf - Inf would be NaN and could never lose a comparison).
inline double spreadOf(double lo, double hi) { return lo == hi ? 0.0 : hi - lo; }

template <typename T>
bool columnHasNaN(const T* column, uint32_t D) {
    for (uint32_t j = 0; j < D; ++j)
        if (std::isnan(column[j])) return true;
    return false;
}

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

    std::vector<double> lo(D), hi(D);
    // Depth-first with the right child pushed first, so nodes come off the
    // stack in preorder and a node's number is known the moment it is popped.
    std::vector<PendingNode> stack;
    stack.push_back({0, perm.size(), 0, false});
    while (!stack.empty()) {
        const PendingNode node = stack.back();
        stack.pop_back();
        const size_t self = tree.cutDim.size();
        appendNode(tree, D);
        if (self != 0) {
            auto& link = node.isRight ? tree.rightChildren : tree.leftChildren;
            link[node.parent] = static_cast<double>(self + 1);
        }

        // Extent of the node's points, for the split and the tight box.
        std::fill(lo.begin(), lo.end(), inf);
        std::fill(hi.begin(), hi.end(), -inf);
        for (size_t k = node.begin; k < node.end; ++k) {
            const T* x = X + size_t(perm[k]) * D;
            for (uint32_t j = 0; j < D; ++j) {
                const double v = static_cast<double>(x[j]);
                if (v < lo[j]) lo[j] = v;
                if (v > hi[j]) hi[j] = v;
            }
        }

        double* lower = tree.lowerBounds.data() + self * D;
        double* upper = tree.upperBounds.data() + self * D;
        if (options.boxes == BoxKind::TightBounds) {
            std::copy(lo.begin(), lo.end(), lower);
            std::copy(hi.begin(), hi.end(), upper);
        } else if (self == 0) {
            std::fill(lower, lower + D, -inf);
            std::fill(upper, upper + D, inf);
        } else {
            const double* pLower = tree.lowerBounds.data() + node.parent * D;
            const double* pUpper = tree.upperBounds.data() + node.parent * D;
            std::copy(pLower, pLower + D, lower);
            std::copy(pUpper, pUpper + D, upper);
            const size_t cut = static_cast<size_t>(tree.cutDim[node.parent]) - 1;
            (node.isRight ? lower : upper)[cut] = tree.cutVal[node.parent];
        }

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
        // Points that are all equal cannot be separated by any cut, so such a
        // node stays a leaf whatever its size.
        if (count <= bucket || !(widest > 0)) {
            tree.leafNode[self] = 1;
            std::vector<double>& numbers = tree.idx[self];
            numbers.reserve(count);
            for (size_t k = node.begin; k < node.end; ++k) numbers.push_back(static_cast<double>(perm[k]) + 1);
            continue;
        }

        const auto first = perm.begin() + static_cast<std::ptrdiff_t>(node.begin);
        const auto middle = first + static_cast<std::ptrdiff_t>(count / 2);
        const auto last = perm.begin() + static_cast<std::ptrdiff_t>(node.end);
        std::nth_element(first, middle, last, [X, D, splitDim](uint32_t a, uint32_t b) {
            return X[size_t(a) * D + splitDim] < X[size_t(b) * D + splitDim];
        });
        // The cut is the largest coordinate on the left, so left points are
        // <= cut and right points (all >= the median) are >= cut.
        T cut = X[size_t(*first) * D + splitDim];
        for (auto it = first; it != middle; ++it) cut = std::max(cut, X[size_t(*it) * D + splitDim]);

        tree.cutDim[self] = static_cast<double>(splitDim) + 1;
        tree.cutVal[self] = static_cast<double>(cut);
        const size_t mid = node.begin + count / 2;
        stack.push_back({mid, node.end, self, true});
        stack.push_back({node.begin, mid, self, false});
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
