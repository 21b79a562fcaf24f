// Whether a converted tree's boxes bound its points the way a kd-tree's do:
// every node's box holds every point listed below it; at every cut, the
// boxes of the leaves on one side reach no further across the cut dimension
// than the points of the other side begin; and every point is finite and
// listed once. A caller may pass any boxes, so this is checked, not assumed.
//
// Over such a tree, with a metric whose box distances bound the distances of
// the points inside (kBoxBoundsPoints) and a finite query inside its start
// leaf's box, no distance is NaN, pruning never passes over a point within
// the bound, and the early stop after the start leaf misses none (a point of
// another leaf lies on or beyond one of its faces): every search then finds
// exactly the points its bound admits, however the bound evolves.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "search/distance.hpp"
#include "search/leafBlocks.hpp"
#include "search/treeDescent.hpp"
#include "search/treeView.hpp"

namespace kdsearch {

// The extent of one leaf's points, into lo and hi (D values each); false
// when a coordinate is infinite or NaN. With Dim fixed the running values
// are held in locals, which the loads of the points cannot alias. A
// coordinate times zero is zero unless it is infinite or NaN, so a sum of
// those products per coordinate finds them without a test per value (and
// without NaN, the extents below are exact).
template <uint32_t Dim, typename T>
bool leafExtent(const TreeView<T>& tree, const T* copy, LeafRange points, uint32_t D, T* lo, T* hi) {
    constexpr uint32_t kHeld = Dim != 0 ? Dim : 1;
    T heldLo[kHeld];
    T heldHi[kHeld];
    T heldZero[kHeld];
    T* runLo = Dim != 0 ? heldLo : lo;
    T* runHi = Dim != 0 ? heldHi : hi;
    T* zero = Dim != 0 ? heldZero : nullptr;
    const T inf = std::numeric_limits<T>::infinity();
    std::fill(runLo, runLo + D, inf);
    std::fill(runHi, runHi + D, -inf);
    if constexpr (Dim != 0) std::fill(zero, zero + D, T(0));
    T zeroSum = 0;
    const size_t count = size_t(points.end - points.begin);
    size_t at = 0;
    if constexpr (Dim != 0) {
        // The copy's whole blocks a coordinate row at a time, in lanes (the
        // same minima, maxima and verdict: an order of the points is all
        // that changes, and without NaN the extents are order-free).
        if (copy != nullptr && count >= kPointBlock) {
            Lanes<T> rowLo[Dim], rowHi[Dim], rowZero[Dim];
            for (uint32_t i = 0; i < Dim; ++i) {
                rowLo[i] = Lanes<T>{} + inf;
                rowHi[i] = Lanes<T>{} - inf;
                rowZero[i] = Lanes<T>{};
            }
            for (; at + kPointBlock <= count; at += kPointBlock) {
                const T* rows = copiedPoint(copy, count, at, D).first;  // coordinate i's row at i * kPointBlock
                for (uint32_t i = 0; i < Dim; ++i) {
                    for (uint32_t v = 0; v < kBlockVectors<T>; ++v) {
                        const Lanes<T> x = loadLanes(rows + i * kPointBlock + v * kLanes<T>);
                        rowZero[i] += x * T(0);
                        rowLo[i] = x < rowLo[i] ? x : rowLo[i];
                        rowHi[i] = x > rowHi[i] ? x : rowHi[i];
                    }
                }
            }
            for (uint32_t i = 0; i < Dim; ++i) {
                for (uint32_t l = 0; l < kLanes<T>; ++l) {
                    zero[i] += rowZero[i][l];
                    runLo[i] = rowLo[i][l] < runLo[i] ? rowLo[i][l] : runLo[i];
                    runHi[i] = rowHi[i][l] > runHi[i] ? rowHi[i][l] : runHi[i];
                }
            }
        }
    }
    for (const uint32_t* p = points.begin + at; p != points.end; ++p) {
        const CopiedPoint<T> x = copy != nullptr ? copiedPoint(copy, count, size_t(p - points.begin), D)
                                                 : CopiedPoint<T>{tree.point(*p), 1};
        for (uint32_t i = 0; i < D; ++i) {
            const T v = x.first[i * x.stride];
            if constexpr (Dim != 0) {
                zero[i] += v * T(0);
            } else {
                zeroSum += v * T(0);
            }
            runLo[i] = v < runLo[i] ? v : runLo[i];
            runHi[i] = v > runHi[i] ? v : runHi[i];
        }
    }
    if constexpr (Dim != 0) {
        for (uint32_t i = 0; i < D; ++i) zeroSum += zero[i];
        std::copy(heldLo, heldLo + D, lo);
        std::copy(heldHi, heldHi + D, hi);
    }
    return zeroSum == T(0);
}

// Dim as for the searches: the dimension fixed at compile time, or 0.
template <uint32_t Dim, typename T>
bool boxesBoundPoints(const TreeView<T>& tree, uint32_t nx) {
    const uint32_t D = dimensionOf<Dim>(tree.dim);
    // The nodes reached from the root, each after its parent (the eager view
    // reaches each node once); taken in reverse, children come first.
    std::vector<uint32_t> order{0};
    order.reserve(tree.numNodes());
    for (size_t at = 0; at < order.size(); ++at) {
        const TreeNode<T>& node = tree.node(order[at]);
        if (!node.leaf) {
            order.push_back(node.left);
            order.push_back(node.right);
        }
    }
    // Per node: the extent of the points below it, and of the leaf boxes
    // below it. Every comparison is written so that a NaN bound fails it.
    constexpr size_t kPointLo = 0, kPointHi = 1, kLeafLo = 2, kLeafHi = 3;
    std::vector<T> extents(size_t(tree.numNodes()) * 4 * D);
    auto extent = [&](uint32_t n, size_t which) { return extents.data() + (size_t(n) * 4 + which) * D; };
    std::vector<uint8_t> listed(nx, 0);
    for (size_t j = order.size(); j-- > 0;) {
        const uint32_t n = order[j];
        const TreeNode<T>& node = tree.node(n);
        const BoxRef<T> box = tree.box(n);
        T* pointLo = extent(n, kPointLo);
        T* pointHi = extent(n, kPointHi);
        T* leafLo = extent(n, kLeafLo);
        T* leafHi = extent(n, kLeafHi);
        if (node.leaf) {
            const LeafRange points = tree.leaf(n);
            // Without a branch per point: the verdict is taken per leaf. The
            // flags are bytes, whose stores may alias anything, so they are
            // set in a loop of their own, away from the extents.
            bool twice = false;
            for (const uint32_t* p = points.begin; p != points.end; ++p) {
                twice |= listed[*p] != 0;
                listed[*p] = 1;
            }
            if (twice) return false;
            // The leaf-ordered copy, where there is one, is read in order.
            const T* copy = tree.leafCopy(n);
            if (!leafExtent<Dim>(tree, copy, points, D, pointLo, pointHi)) return false;
            std::copy(box.lower, box.lower + D, leafLo);
            std::copy(box.upper, box.upper + D, leafHi);
        } else {
            const uint32_t c = node.cutDim;
            if (!(extent(node.left, kLeafHi)[c] <= extent(node.right, kPointLo)[c])) return false;
            if (!(extent(node.left, kPointHi)[c] <= extent(node.right, kLeafLo)[c])) return false;
            for (uint32_t i = 0; i < D; ++i) {
                pointLo[i] = std::min(extent(node.left, kPointLo)[i], extent(node.right, kPointLo)[i]);
                pointHi[i] = std::max(extent(node.left, kPointHi)[i], extent(node.right, kPointHi)[i]);
                leafLo[i] = std::min(extent(node.left, kLeafLo)[i], extent(node.right, kLeafLo)[i]);
                leafHi[i] = std::max(extent(node.left, kLeafHi)[i], extent(node.right, kLeafHi)[i]);
            }
        }
        for (uint32_t i = 0; i < D; ++i) {
            if (!(box.lower[i] <= pointLo[i] && pointHi[i] <= box.upper[i])) return false;
        }
    }
    return true;
}

}  // namespace kdsearch
