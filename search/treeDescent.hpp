// Descent to a query's start leaf and the two box tests that bound a search.
// Radii are in accumulated form. Boxes are double; the single-precision
// search rounds each bound to float before it is compared or subtracted, so
// every comparison is between values of the element type.
#pragma once

#include <cstdint>

#include "search/conversions.hpp"
#include "search/treeView.hpp"

namespace kdsearch {

// The child of an internal node on the query's side of its cut: left when the
// query coordinate is at most the cut value, right otherwise (also when
// either is NaN).
template <typename T>
inline bool goesLeft(const TreeNode<T>& node, const T* q) noexcept {
    return q[node.cutDim] <= node.cutValue;
}

template <typename T>
inline uint32_t findLeaf(const TreeView<T>& tree, const T* q) noexcept {
    uint32_t n = 0;
    while (!tree.nodes[n].leaf) {
        const TreeNode<T>& node = tree.nodes[n];
        n = goesLeft(node, q) ? node.left : node.right;
    }
    return n;
}

// True when, in every coordinate, both faces of the box lie farther than r
// from the query: the ball of radius r lies inside the box. A face at exactly
// r makes it false; a NaN term never does.
template <typename T, typename Metric>
inline bool ballWithinBounds(const T* q, const double* lower, const double* upper, T r, uint32_t D,
                             const Metric& metric) noexcept {
    for (uint32_t i = 0; i < D; ++i) {
        if (metric.term(q[i] - toElement<T>(lower[i])) <= r) return false;
        if (metric.term(q[i] - toElement<T>(upper[i])) <= r) return false;
    }
    return true;
}

// True when the box comes within r of the query: the accumulated distance to
// the box's nearest point, checked after every coordinate, never exceeds r.
// A box at exactly r overlaps; NaN never rejects.
template <typename T, typename Metric>
inline bool boundsOverlapBall(const T* q, const double* lower, const double* upper, T r, uint32_t D,
                              const Metric& metric) noexcept {
    T acc = 0;
    for (uint32_t i = 0; i < D; ++i) {
        const T lo = toElement<T>(lower[i]);
        const T hi = toElement<T>(upper[i]);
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
