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
//
// The nodes are taken depth first, each after its children, so that only
// the extents of the nodes on the current path and their children are held
// at once (two per level: the left child's, kept while the right subtree is
// taken, and the right one's), and the points' flags are bits: what the
// check holds stays small beside the copy and the tree that the searches
// read next. Held for every node, with a byte per point, they pushed those
// out of cache (measured: ties calls on a 2-D grid with duplicates, 10^5
// points, 10^4 queries, 3-4 % slower in double, up to 1 % in single).
template <uint32_t Dim, typename T>
bool boxesBoundPoints(const TreeView<T>& tree, uint32_t nx) {
    const uint32_t D = dimensionOf<Dim>(tree.dim);
    // Per level and side: the extent of the points below a node, and of the
    // leaf boxes below it. Every comparison is written so that a NaN bound
    // fails it.
    constexpr size_t kPointLo = 0, kPointHi = 1, kLeafLo = 2, kLeafHi = 3;
    std::vector<T> extents(8 * size_t(D));
    auto extent = [&](size_t level, size_t side, size_t which) {
        return extents.data() + ((level * 2 + side) * 4 + which) * D;
    };
    std::vector<uint64_t> listed((size_t(nx) + 63) / 64, 0);
    // The path from the root: each node with the side it hangs on and how
    // many of its children are done (the eager view reaches each node once).
    struct Step {
        uint32_t node;
        uint8_t side;
        uint8_t childrenDone;
    };
    // Each step is written field by field into its slot of storage that
    // only grows: built whole and pushed, it was stored in its three parts
    // and loaded back as one, a load the stores cannot be forwarded to (a
    // stall on every node).
    std::vector<Step> path(1, Step{0, 0, 0});
    size_t depth = 1;
    while (depth != 0) {
        const size_t level = depth - 1;
        Step& step = path[level];
        const TreeNode<T>& node = tree.node(step.node);
        if (!node.leaf && step.childrenDone < 2) {
            const uint8_t side = step.childrenDone++;
            if (depth == path.size()) path.resize(2 * depth);
            Step& next = path[depth++];
            next.node = side == 0 ? node.left : node.right;
            next.side = side;
            next.childrenDone = 0;
            if (extents.size() < (level + 2) * 8 * size_t(D)) extents.resize((level + 2) * 8 * size_t(D));
            continue;
        }
        const BoxRef<T> box = tree.box(step.node);
        T* pointLo = extent(level, step.side, kPointLo);
        T* pointHi = extent(level, step.side, kPointHi);
        T* leafLo = extent(level, step.side, kLeafLo);
        T* leafHi = extent(level, step.side, kLeafHi);
        if (node.leaf) {
            const LeafRange points = tree.leaf(step.node);
            // Without a branch per point: the verdict is taken per leaf. The
            // flags are set in a loop of their own, away from the extents.
            uint64_t twice = 0;
            for (const uint32_t* p = points.begin; p != points.end; ++p) {
                const uint64_t bit = uint64_t(1) << (*p % 64);
                twice |= listed[*p / 64] & bit;
                listed[*p / 64] |= bit;
            }
            if (twice != 0) return false;
            // The leaf-ordered copy, where there is one, is read in order.
            const T* copy = tree.leafCopy(step.node);
            if (!leafExtent<Dim>(tree, copy, points, D, pointLo, pointHi)) return false;
            std::copy(box.lower, box.lower + D, leafLo);
            std::copy(box.upper, box.upper + D, leafHi);
        } else {
            auto child = [&](size_t side, size_t which) { return extent(level + 1, side, which); };
            const uint32_t c = node.cutDim;
            if (!(child(0, kLeafHi)[c] <= child(1, kPointLo)[c])) return false;
            if (!(child(0, kPointHi)[c] <= child(1, kLeafLo)[c])) return false;
            for (uint32_t i = 0; i < D; ++i) {
                pointLo[i] = std::min(child(0, kPointLo)[i], child(1, kPointLo)[i]);
                pointHi[i] = std::max(child(0, kPointHi)[i], child(1, kPointHi)[i]);
                leafLo[i] = std::min(child(0, kLeafLo)[i], child(1, kLeafLo)[i]);
                leafHi[i] = std::max(child(0, kLeafHi)[i], child(1, kLeafHi)[i]);
            }
        }
        for (uint32_t i = 0; i < D; ++i) {
            if (!(box.lower[i] <= pointLo[i] && pointHi[i] <= box.upper[i])) return false;
        }
        --depth;
    }
    return true;
}

}  // namespace kdsearch
