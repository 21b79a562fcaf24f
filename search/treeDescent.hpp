// Descent to a query's start leaf and the two box tests that bound a search.
// Radii are in accumulated form; boxes come rounded to the element type, so
// every comparison is between values of the element type. Dim is the
// dimension fixed at compile time (the loops then unroll, doing the same
// operations in the same order), or 0 for the tree's own.
#pragma once

#include <cstdint>

#include "search/treeView.hpp"

namespace kdsearch {

template <uint32_t Dim>
inline uint32_t dimensionOf(uint32_t runtimeDim) noexcept {
    return Dim != 0 ? Dim : runtimeDim;
}

// The child of an internal node on the query's side of its cut: left when the
// query coordinate is at most the cut value, right otherwise (also when
// either is NaN).
template <typename T>
inline bool goesLeft(const TreeNode<T>& node, const T* q) noexcept {
    return q[node.cutDim] <= node.cutValue;
}

// The child on the query's side, and the other one, chosen by arithmetic
// rather than a branch: on most descents the comparison is a coin toss, which
// a branch would mispredict every other level.
template <typename T>
inline uint32_t nearChild(const TreeNode<T>& node, const T* q) noexcept {
    const uint32_t mask = 0u - static_cast<uint32_t>(goesLeft(node, q));
    return node.right ^ ((node.left ^ node.right) & mask);
}

template <typename T>
inline uint32_t otherChild(const TreeNode<T>& node, uint32_t child) noexcept {
    return node.left ^ node.right ^ child;
}

// A view that checks its nodes as they are reached bounds the descent by the
// node count, so a cycle in the children ends in its error.
template <typename T, typename Tree>
inline uint32_t findLeaf(const Tree& tree, const T* q) {
    uint32_t n = 0;
    for (uint32_t steps = 0;; ++steps) {
        // The searches test the boxes of these nodes next, and scan the leaf.
        if constexpr (Tree::kChecksWalk) tree.prefetchNode(n);
        const TreeNode<T> node = tree.node(n);
        if (node.leaf) return n;
        if constexpr (Tree::kChecksWalk) {
            if (steps >= tree.numNodes()) tree.walkOverrun();
        }
        n = nearChild(node, q);
    }
}

// True when, in every coordinate, both faces of the box lie farther than r
// from the query: the ball of radius r lies inside the box. A face at exactly
// r makes it false; a NaN term never does.
template <uint32_t Dim, typename T, typename Metric>
inline bool ballWithinBounds(const T* q, BoxRef<T> box, T r, uint32_t runtimeDim, const Metric& metric) noexcept {
    const uint32_t D = dimensionOf<Dim>(runtimeDim);
    for (uint32_t i = 0; i < D; ++i) {
        if (metric.term(q[i] - box.lower[i]) <= r) return false;
        if (metric.term(q[i] - box.upper[i]) <= r) return false;
    }
    return true;
}

// True when the box comes within r of the query: the accumulated distance to
// the box's nearest point, checked after every coordinate, never exceeds r.
// A box at exactly r overlaps; NaN never rejects.
template <uint32_t Dim, typename T, typename Metric>
inline bool boundsOverlapBall(const T* q, BoxRef<T> box, T r, uint32_t runtimeDim, const Metric& metric) noexcept {
    const uint32_t D = dimensionOf<Dim>(runtimeDim);
    T acc = 0;
    for (uint32_t i = 0; i < D; ++i) {
        const T lo = box.lower[i];
        const T hi = box.upper[i];
        if (lo > q[i]) {
            acc = metric.accumulate(acc, metric.term(q[i] - lo));
        } else if (hi < q[i]) {
            acc = metric.accumulate(acc, metric.term(q[i] - hi));
        }
        if (acc > r) return false;
    }
    return true;
}

}  // namespace kdsearch
